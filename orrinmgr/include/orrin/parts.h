// Services of the manager's memory-manager client, submission, surfaces, transfers and blit client that
// bring-up and teardown call.
#pragma once
#include "orrin/records.h"

// ---- memory-manager client and kernel services ----
struct KernelServicesTable {
  ULONG size;     // 116
  ULONG version;  // 4
  void* slots[27];
};
static_assert(sizeof(KernelServicesTable) == 116);
constexpr ULONG kKernelServicesId = 0x11010;

struct OrrinKernelBinding {
  ULONG hDevice;
  ULONG bringUpValue;
  ULONG optionWord;  // "CqFlags"
  ULONG open;
  void* mmContext;
  ULONG queueIdentity;
  KernelServicesTable services;
};

BOOL bOrrinCreateKernelBindings(ULONG hDevice, OrrinAdapterRoot* root);
void vOrrinFreeKernelBindings(ULONG hDevice, OrrinAdapterRoot* root);
OrrinKernelBinding* pOrrinScopeBinding(const OrrinCallScope* scope);
BOOL bOrrinOpenKernelServices(OrrinCallScope* scope, ULONG flags[2]);
void vOrrinCloseKernelServices(OrrinCallScope* scope);
void vOrrinProbeOptionalMmOperation(OrrinCallScope* scope);
ULONG ulOrrinRefreshPools(OrrinCallScope* scope);
ULONG ulOrrinQueryPoolSizes(OrrinCallScope* scope, void* a, void* b);
ULONG ulOrrinFetchAdapterIdentifier(OrrinCallScope* scope);
void* pOrrinAllocateMemoryBlock(OrrinCallScope* scope, ULONG size, ULONG alignment);
void vOrrinFreeMemoryBlock(OrrinCallScope* scope, void* block);
void vOrrinReleaseContextClient(OrrinCallScope* scope, OrrinContext* context);
ULONG ulOrrinReleaseMapping(OrrinCallScope* scope, OrrinAllocation* allocation);

// ---- submission ----
BOOL bOrrinCreateSubmission(ULONG hDevice, OrrinAdapterRoot* root);
void vOrrinFreeSubmission(ULONG hDevice, OrrinAdapterRoot* root);
ULONG* pOrrinSubmissionFlags(OrrinAdapterRoot* root);  // "CvFlags", "CvFlagsEx"
BOOL bOrrinSelectPatchWriter(OrrinCallScope* scope);
ULONG ulOrrinPlacementQuery(OrrinCallScope* scope, OrrinAllocation* allocation);

// ---- surfaces ----
BOOL bOrrinCreateSurfaceSupport(ULONG hDevice, OrrinAdapterRoot* root);
void vOrrinFreeSurfaceSupport(ULONG hDevice, OrrinAdapterRoot* root);
ULONG ulOrrinLayoutBringUp(OrrinCallScope* scope);
void vOrrinReleaseLayout(OrrinCallScope* scope);
ULONG ulOrrinReleaseAllocationStorage(OrrinCallScope* scope, OrrinAllocation* allocation, ULONG owner);
ULONG ulOrrinEnsureBackingCopy(OrrinCallScope* scope, OrrinAllocation* allocation);

// ---- transfers and residency ----
BOOL bOrrinCreateCopyEngineObject(ULONG hDevice, OrrinAdapterRoot* root);
void vOrrinFreeCopyEngineObject(ULONG hDevice, OrrinAdapterRoot* root);
BOOL bOrrinCopyEngineSetup(OrrinCallScope* scope);
BOOL bOrrinCopyEngineRelease(OrrinCallScope* scope);
ULONG* pOrrinCopyEngineStateWord(OrrinAdapterRoot* root);
void vOrrinCopyEngineFlush(OrrinCallScope* scope);
ULONG ulOrrinTransfer(OrrinCallScope* scope, OrrinAllocation* allocation, ULONG kind);
ULONG ulOrrinReleasePlacement(OrrinCallScope* scope, OrrinAllocation* allocation);
ULONG ulOrrinPlaceAllocation(OrrinCallScope* scope, OrrinAllocation* allocation);

// ---- blit-library client ----
BOOL bOrrinCreateBltClient(ULONG hDevice, OrrinAdapterRoot* root);
void vOrrinFreeBltClient(ULONG hDevice, OrrinAdapterRoot* root);
BOOL bOrrinBltSetup(OrrinCallScope* scope);
void vOrrinBltRelease(OrrinCallScope* scope);

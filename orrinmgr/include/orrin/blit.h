// The manager's client of its blit-library build (families 6 to 8): the per-adapter client record,
// the library's callbacks, the growable command buffer behind them, and per-device set-up.
#pragma once

#include "orrin/records.h"
#include "orrin/surface.h"
#include "orrin/transfer.h"

#include "blit/bltlib.h"

struct OrrinBltClient {
  OrrinAllocation cmdBuf;  // the memory-manager client's buffer description; all zero when none is held
  ULONG* pCmdBase;
  ULONG ulCmdCapacity;  // dwords
  ULONG ulCmdFree;      // dwords; written = capacity - free
  ALIGNED_ULONGLONG ullLastFence;
  ULONG ulValue2;
  ULONG registerSlots[6];
  ULONG ulValue1;
  OrrinBltTransferRoutine pfnBltTransfer;
  OrrinTileCopyRoutine pfnBltTileCopy;
  ULONG reserved[3];
};

// The library entries the client calls; the real ones by default, so tests can record requests.
struct OrrinBltLibEntries {
  uint32_t(STDCALL* pfnCreateDevice)(const BltLibCreateInfo*, BltLibDeviceInfo*);
  uint32_t(FASTCALL* pfnDestroyDevice)(BltLibHandle);
  BltLibHandle(FASTCALL* pfnCreateContext)(BltLibHandle, const BltClientCmdBufPair*);
  uint32_t(FASTCALL* pfnDestroyContext)(BltLibHandle);
  uint32_t(FASTCALL* pfnCopy)(BltLibHandle, BltCopyDesc*);
  uint32_t(FASTCALL* pfnDepthCopy)(BltLibHandle, BltBufferCopyRequest*);
  uint32_t(FASTCALL* pfnEmitContextState)(BltLibHandle);
  uint32_t(FASTCALL* pfnEmitShortState)(BltLibHandle);
};
extern OrrinBltLibEntries g_OrrinBltLib;
OrrinBltLibEntries OrrinBltLibDefaults();

constexpr ULONG kOrrinBltVersion = 0x00190001;
constexpr ULONG kOrrinBltMinDwords = 16384;
constexpr ULONG kOrrinBltStepDwords = 4096;

// Callback statuses.
constexpr ULONG kBltClientOk = 0, kBltClientLookup = 1, kBltClientNull = 3, kBltClientNoMemory = 5;

BOOL bOrrinBltClientCreate(OrrinCallScope* scope);
BOOL bOrrinBltClientFree(OrrinCallScope* scope);
OrrinBltClient* pOrrinBltClient(const OrrinCallScope* scope);
BOOL bOrrinBltFillRegs(OrrinBltClient* client, ULONG family);
void vOrrinBltRefreshValue2(OrrinCallScope* scope, BOOL stallFirst);
BltLibHandle pOrrinBltCreateDevice(OrrinCallScope* scope);
void vOrrinBltFillCreateInfo(const OrrinCallScope* scope, BltLibCreateInfo* info);
BOOL bOrrinBltDestroyContext(OrrinCallScope* scope);
BOOL bOrrinBltDestroyDevice(OrrinCallScope* scope);

// The capacity in dwords that holds n more: at least the minimum, then whole 4096-dword steps past
// it; 0 when that passes the largest buffer.
ULONG ulOrrinBltGrownCapacity(ULONG capacity, ULONG used, ULONG n);
BOOL bOrrinBltNewCmdBuf(OrrinCallScope* scope, ULONG bytes);
BOOL bOrrinBltGrowCmdBuf(OrrinCallScope* scope, ULONG dwords);
BOOL bOrrinBltReleaseCmdBuf(OrrinCallScope* scope);
BOOL bOrrinBltSubmitCmdBuf(OrrinCallScope* scope, const ULONG* header, ULONGLONG* fence);

// The callbacks, in the library's order, with the library build's types (the free and unlock
// slots return nothing to the library).
void* STDCALL pOrrinBltSysAlloc(const BltSysAllocRecord* request);
void STDCALL vOrrinBltSysFree(void* p);
ULONG ulOrrinBltSysFree(void* p);  // 0 after freeing, 3 for null
uint32_t STDCALL ulOrrinBltVidAlloc(void* handle, const BltVidAllocRequest* request, BltVidAllocation* reply);
uint32_t STDCALL ulOrrinBltVidFree(void* handle, void* allocation);
void* STDCALL pOrrinBltLock(void* handle, const BltLockRecord* request);
void STDCALL vOrrinBltUnlock(void* handle, void* allocation);
uint32_t STDCALL ulOrrinBltEnsureSpace(void* handle, const BltCmdSpaceRecord* request);
void STDCALL vOrrinBltNoOp(void*, const BltRelocRequest*);
uint32_t* STDCALL pOrrinBltReserve(void* handle, uint32_t dwords);
uint32_t STDCALL ulOrrinBltDwordsLeft(void* handle);

// The transfer and tiling routines the set-up installs once the context exists (blt_transfer.cpp).
OrrinBltTransferRoutine pfnOrrinBltTransferRoutine();
OrrinTileCopyRoutine pfnOrrinBltTileRoutine();

// The layout object's alignment and descriptor routines with the call scope; 0 when the object or the
// routine is missing.
ULONG ulOrrinQueryAlignment(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind,
                            ULONG tilingIndex, ULONG slices, ULONG samples, ULONG ignored);
ULONG ulOrrinQueryDescriptor(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind,
                             ULONG tilingIndex, ULONG slices, ULONG samples, ULONG ignored,
                             OrrinSurfaceDescriptor* out);

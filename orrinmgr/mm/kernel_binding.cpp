// Kernel-services bindings and the memory-manager client as far as bring-up needs them: the two
// bindings, the kernel-services query, and memory blocks taken through the driver's allocation call.
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"

namespace {
struct BindingPair {
  OrrinKernelBinding bindings[2];
};
}  // namespace

BOOL bOrrinCreateKernelBindings(ULONG hDevice, OrrinAdapterRoot* root) {
  auto* block = static_cast<BindingPair*>(OrrinAllocate(hDevice, 0, sizeof(BindingPair)));
  if (!block) return FALSE;
  std::memset(block, 0, sizeof *block);
  root->bindings[0] = &block->bindings[0];
  root->bindings[1] = &block->bindings[1];
  return TRUE;
}

void vOrrinFreeKernelBindings(ULONG hDevice, OrrinAdapterRoot* root) {
  OrrinFree(hDevice, 0, root->bindings[0]);
  root->bindings[0] = root->bindings[1] = nullptr;
}

OrrinKernelBinding* pOrrinScopeBinding(const OrrinCallScope* scope) {
  const int slot = OrrinScopeSlot(scope);
  return slot < 0 ? nullptr : scope->root->bindings[slot];
}

BOOL bOrrinOpenKernelServices(OrrinCallScope* scope, ULONG flags[2]) {
  OrrinKernelBinding* binding = pOrrinScopeBinding(scope);
  if (!binding) return FALSE;
  KernelServicesTable table{};
  table.size = sizeof table;
  table.version = 4;
  if (OrrinQueryKernelServices(binding->hDevice, &table, kKernelServicesId) != 0) return FALSE;
  binding->services = table;
  binding->open = 1;
  flags[0] = flags[1] = 0;
  return TRUE;
}

void vOrrinCloseKernelServices(OrrinCallScope* scope) {
  if (OrrinKernelBinding* binding = pOrrinScopeBinding(scope)) binding->open = 0;
}

void vOrrinProbeOptionalMmOperation(OrrinCallScope* scope) { scope->root->adapterFlags &= ~kRootOptionalMmOp; }

ULONG ulOrrinRefreshPools(OrrinCallScope*) { return kOrrinOk; }

ULONG ulOrrinQueryPoolSizes(OrrinCallScope*, void*, void*) { return kOrrinOk; }

ULONG ulOrrinFetchAdapterIdentifier(OrrinCallScope*) { return kOrrinFailure; }

void* pOrrinAllocateMemoryBlock(OrrinCallScope* scope, ULONG size, ULONG alignment) {
  if (alignment == 0) alignment = 1;
  // The alignment word comes from the display driver: take only powers of two up to a page.
  if ((alignment & (alignment - 1)) || alignment > 4096 || size > 0x7FFFF000u) return nullptr;
  auto* raw = static_cast<BYTE*>(OrrinAllocate(scope->pair[0], scope->pair[1], size + alignment));
  if (!raw) return nullptr;
  auto* block = reinterpret_cast<BYTE*>((reinterpret_cast<ULONG>(raw) + alignment - 1) & ~(alignment - 1));
  if (!pOrrinNewMemoryBlockRecord(scope, nullptr, block, reinterpret_cast<ULONG>(raw))) {
    OrrinFree(scope->pair[0], scope->pair[1], raw);
    return nullptr;
  }
  return block;
}

void vOrrinFreeMemoryBlock(OrrinCallScope* scope, void* block) {
  ULONG raw = 0;
  if (ulOrrinReleaseMemoryBlockRecord(scope, block, &raw) == kOrrinOk) {
    OrrinFree(scope->pair[0], scope->pair[1], reinterpret_cast<void*>(raw));
  }
}

void vOrrinReleaseContextClient(OrrinCallScope*, OrrinContext* context) {
  if (!context) return;
  context->clientObject = nullptr;
  context->queueIdentity = 0;
}

ULONG ulOrrinReleaseMapping(OrrinCallScope*, OrrinAllocation* allocation) {
  allocation->stateFlags &= ~kAllocMapping;
  return kOrrinOk;
}

// Default context and heaps. For now: the default context and the adapter's own allocation (index 0);
// the heaps themselves come with their own work.
#include <cstring>

#include "orrin/core.h"

BOOL bOrrinCreateDefaultContext(OrrinCallScope* scope, ULONG, ULONG) {
  OrrinAdapterRoot* root = scope->root;
  if (root->defaultContext) return TRUE;
  const OrrinContextRequest request{sizeof(OrrinContextRequest), kContextDefault, 0};
  OrrinContext* context = pOrrinNewContext(scope, &request);
  if (!context) return FALSE;
  root->defaultContext = context;
  root->defaultContextHandle = context->handle;
  scope->context = context;
  BYTE own[128] = {};
  const ULONG words[3] = {128, 0, 0x80000000u};  // adapter-owned
  std::memcpy(own, words, sizeof words);
  OrrinAllocation* a = pOrrinNewAllocation(scope->pair, own, 8);
  if (!a) return FALSE;
  root->directory->ownAllocation = a;
  return TRUE;
}

BOOL bOrrinDestroyDefaultContext(OrrinCallScope* scope) {
  OrrinAdapterRoot* root = scope->root;
  if (!root || !root->directory) return FALSE;
  if (OrrinAllocation* own = root->directory->ownAllocation) {
    const OrrinReleaseRequest request{sizeof(OrrinReleaseRequest), 0, own->handle};
    ulOrrinReleaseAllocation(scope, &request);
    root->directory->ownAllocation = nullptr;
  }
  if (!root->defaultContext) return TRUE;
  const ULONG handle = root->defaultContextHandle;
  const ULONG status = ulOrrinReleaseContext(scope, handle);
  root->defaultContext = nullptr;
  root->defaultContextHandle = 0;
  scope->context = nullptr;
  return status == kOrrinOk;
}

void vOrrinDestroyHeap(OrrinCallScope*, ULONG) {}

BOOL bOrrinEnsureHeaps(OrrinCallScope*) { return TRUE; }

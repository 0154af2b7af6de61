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
  // The adapter's own table object holds index 0, as its own allocation does.
  const OrrinTableObjectRequest ownObject{sizeof(OrrinTableObjectRequest), 0, 0x2, 0};
  root->directory->ownTableObject = pOrrinNewTableObject(scope, &ownObject);
  return root->directory->ownTableObject != nullptr;
}

BOOL bOrrinDestroyDefaultContext(OrrinCallScope* scope) {
  OrrinAdapterRoot* root = scope->root;
  if (!root || !root->directory) return FALSE;
  if (OrrinAllocation* own = root->directory->ownAllocation) {
    const OrrinReleaseRequest request{sizeof(OrrinReleaseRequest), 0, own->handle};
    ulOrrinReleaseAllocation(scope, &request);
    root->directory->ownAllocation = nullptr;
  }
  if (auto* own = static_cast<OrrinTableObject*>(root->directory->ownTableObject)) {
    const ULONG index = own->index;
    OrrinFree(scope->pair[0], scope->pair[1], own);
    bOrrinTableRelease(scope->pair, root->tableObjectTable, index);
    root->directory->ownTableObject = nullptr;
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

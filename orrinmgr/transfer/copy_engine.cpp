// The copy-engine object and residency services as far as bring-up and the display events need them.
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"

struct OrrinCopyEngineObject {
  ULONG stateWord;
  ULONG bcFlags;
};

BOOL bOrrinCreateCopyEngineObject(ULONG hDevice, OrrinAdapterRoot* root) {
  root->copyEngine = static_cast<OrrinCopyEngineObject*>(OrrinAllocate(hDevice, 0, sizeof(OrrinCopyEngineObject)));
  if (root->copyEngine) std::memset(root->copyEngine, 0, sizeof(OrrinCopyEngineObject));
  return root->copyEngine != nullptr;
}

void vOrrinFreeCopyEngineObject(ULONG hDevice, OrrinAdapterRoot* root) {
  OrrinFree(hDevice, 0, root->copyEngine);
  root->copyEngine = nullptr;
}

BOOL bOrrinCopyEngineSetup(OrrinCallScope*) { return TRUE; }

BOOL bOrrinCopyEngineRelease(OrrinCallScope*) { return TRUE; }

ULONG* pOrrinCopyEngineStateWord(OrrinAdapterRoot* root) {
  return root->copyEngine ? &root->copyEngine->stateWord : nullptr;
}

void vOrrinCopyEngineFlush(OrrinCallScope*) {}

ULONG ulOrrinTransfer(OrrinCallScope*, OrrinAllocation*, ULONG) { return kOrrinFailure; }

ULONG ulOrrinReleasePlacement(OrrinCallScope*, OrrinAllocation* allocation) {
  allocation->stateFlags &= ~kAllocPlaced;
  allocation->pool = 0;
  return kOrrinOk;
}

ULONG ulOrrinPlaceAllocation(OrrinCallScope*, OrrinAllocation*) { return kOrrinPlacementFailed; }

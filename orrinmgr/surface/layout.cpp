// The surface support object and the layout bring-up, as far as bring-up needs them.
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"

struct OrrinSurfaceSupport {
  ULONG state;
};

BOOL bOrrinCreateSurfaceSupport(ULONG hDevice, OrrinAdapterRoot* root) {
  root->surfaceSupport = static_cast<OrrinSurfaceSupport*>(OrrinAllocate(hDevice, 0, sizeof(OrrinSurfaceSupport)));
  if (root->surfaceSupport) std::memset(root->surfaceSupport, 0, sizeof(OrrinSurfaceSupport));
  return root->surfaceSupport != nullptr;
}

void vOrrinFreeSurfaceSupport(ULONG hDevice, OrrinAdapterRoot* root) {
  OrrinFree(hDevice, 0, root->surfaceSupport);
  root->surfaceSupport = nullptr;
}

ULONG ulOrrinLayoutBringUp(OrrinCallScope*) { return kOrrinOk; }

void vOrrinReleaseLayout(OrrinCallScope*) {}

ULONG ulOrrinReleaseAllocationStorage(OrrinCallScope*, OrrinAllocation*, ULONG) { return kOrrinOk; }

ULONG ulOrrinEnsureBackingCopy(OrrinCallScope*, OrrinAllocation*) { return kOrrinFailure; }

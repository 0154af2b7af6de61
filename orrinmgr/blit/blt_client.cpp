// The blit-library client object as far as bring-up needs it.
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

struct OrrinBltClient {
  ULONG state;
};

BOOL bOrrinCreateBltClient(ULONG hDevice, OrrinAdapterRoot* root) {
  root->bltClient = static_cast<OrrinBltClient*>(OrrinAllocate(hDevice, 0, sizeof(OrrinBltClient)));
  if (root->bltClient) std::memset(root->bltClient, 0, sizeof(OrrinBltClient));
  return root->bltClient != nullptr;
}

void vOrrinFreeBltClient(ULONG hDevice, OrrinAdapterRoot* root) {
  OrrinFree(hDevice, 0, root->bltClient);
  root->bltClient = nullptr;
}

BOOL bOrrinBltSetup(OrrinCallScope*) { return TRUE; }

void vOrrinBltRelease(OrrinCallScope* scope) {
  scope->binding[1] = scope->binding[2] = nullptr;
}

// The client's tiling routine comes with the blit library's transfers; until then tiled processor
// copies of the library's layouts are refused.
OrrinTileCopyRoutine pfnOrrinBltTileCopy(const OrrinCallScope*) { return nullptr; }

// The client's transfer routine arrives with the blit-library transfers; until then the second-engine
// path goes to the copy-engine record's engine routine.
OrrinBltTransferRoutine pfnOrrinBltTransfer(const OrrinCallScope*) { return nullptr; }

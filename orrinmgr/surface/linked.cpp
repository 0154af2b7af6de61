// Linked-adapter address translation, as far as the allocation operations need it: whether the link
// is valid and whether this adapter is its member 0.
#include "orrin/core.h"
#include "orrin/parts.h"

BOOL ulOrrinLinkValid(const OrrinAdapterRoot* root) { return root && root->link && root->link->valid; }

BOOL bOrrinIsFirstAdapter(const OrrinAdapterRoot* root) {
  return ulOrrinLinkValid(root) && root->link->memberRoots[0] == root;
}

// Peer switching comes with the linked-adapter translation; until then the scope stays where it is.
BOOL bOrrinSwitchToPeer(OrrinCallScope*, ULONG, ULONG, ULONG) { return FALSE; }
BOOL bOrrinSwitchBack(OrrinCallScope*) { return FALSE; }

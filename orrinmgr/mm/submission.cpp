// The submission object as far as bring-up needs it: its settings words and the patch-writer choice.
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

struct OrrinSubmission {
  ULONG cvFlags[2];  // "CvFlags", "CvFlagsEx"
};

BOOL bOrrinCreateSubmission(ULONG hDevice, OrrinAdapterRoot* root) {
  root->submission = static_cast<OrrinSubmission*>(OrrinAllocate(hDevice, 0, sizeof(OrrinSubmission)));
  if (root->submission) std::memset(root->submission, 0, sizeof(OrrinSubmission));
  return root->submission != nullptr;
}

void vOrrinFreeSubmission(ULONG hDevice, OrrinAdapterRoot* root) {
  OrrinFree(hDevice, 0, root->submission);
  root->submission = nullptr;
}

ULONG* pOrrinSubmissionFlags(OrrinAdapterRoot* root) { return root->submission ? root->submission->cvFlags : nullptr; }

BOOL bOrrinSelectPatchWriter(OrrinCallScope*) { return TRUE; }

// The placement as the memory manager describes it now: the context's surface query.
ULONG ulOrrinPlacementQuery(OrrinCallScope* scope, OrrinAllocation* allocation) {
  return ulOrrinRequerySurface(scope, allocation);
}

// Moving an allocation out of the write-combined aperture needs the residency lists; until then it
// stays where it is (0).
ULONG ulOrrinReplaceOutOfKind3(OrrinCallScope*, OrrinAllocation*) { return 0; }

// No fence ring exists yet: every slot number answers as none.
OrrinRingSlot* pOrrinRingSlot(OrrinCallScope*, ULONG, ULONG) { return nullptr; }

ULONG ulOrrinSubmitBody(OrrinCallScope*, const BYTE*, BYTE*, ULONG, OrrinAllocation*) { return kOrrinFailure; }

// The adapter's submission state: settings words, patch writer, the two fence rings.
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

struct OrrinSubmissionState {
  OrrinArray items;
  OrrinArray splits;
  ULONG cvFlags[2];  // "CvFlags" (options), "CvFlagsEx" (options 2)
  ULONG patchedSubmissions;
  OrrinFenceSlot rings[2][kOrrinFenceSlots];
  ULONG fenceCounter;
  OrrinMemoryBlock staging;
  OrrinPatchWriter writer;
  OrrinFencePosition positions[2];
};

BOOL bOrrinCreateSubmission(ULONG hDevice, OrrinAdapterRoot* root) {
  root->submission = static_cast<OrrinSubmissionState*>(OrrinAllocate(hDevice, 0, sizeof(OrrinSubmissionState)));
  if (root->submission) std::memset(root->submission, 0, sizeof(OrrinSubmissionState));
  return root->submission != nullptr;
}

void vOrrinFreeSubmission(ULONG hDevice, OrrinAdapterRoot* root) {
  OrrinFree(hDevice, 0, root->submission);
  root->submission = nullptr;
}

ULONG* pOrrinSubmissionFlags(OrrinAdapterRoot* root) { return root->submission ? root->submission->cvFlags : nullptr; }

BOOL bOrrinSelectPatchWriter(OrrinCallScope* scope) {
  OrrinSubmissionState* state = scope && scope->root ? scope->root->submission : nullptr;
  if (!state) return FALSE;
  const OrrinAdapterInfo* info = scope->root->info;
  state->writer = info && (info->familyFlags & 1) ? ulOrrinPatchWord64 : ulOrrinPatchWord32;
  return TRUE;
}

OrrinPatchWriter pOrrinPatchWriter(OrrinCallScope* scope) {
  return scope && scope->root && scope->root->submission ? scope->root->submission->writer : nullptr;
}

void vOrrinRecordFence(OrrinCallScope* scope, OrrinSubmissionState* state, ULONG ring, ULONG stampLow,
                       ULONG stampHigh, OrrinFencePosition* out, ULONG allocationHandle) {
  if (!state || ring > 1) return;
  OrrinFencePosition& at = state->positions[ring];
  ULONG slot = at.slot + 1;
  if (slot >= kOrrinFenceSlots) {
    ++at.generation;
    slot = 1;
  }
  OrrinFenceSlot& s = state->rings[ring][slot];
  if ((s.flags & 1) && !(s.flags & 4)) bOrrinBufferFenceReachedEx(scope, ring, s.stamp);
  const OrrinWorkQueue* q = scope && scope->root ? scope->root->workQueue : nullptr;
  s.stamp = stampLow | static_cast<ULONGLONG>(stampHigh) << 32;
  s.generation = at.generation;
  s.time = q && (q->stateWord & 1) ? q->counters[0] : 0;
  s.flags = 1;
  s.allocationHandle = allocationHandle;
  ++state->fenceCounter;
  at.slot = slot;
  if (out) *out = OrrinFencePosition{slot, at.generation};
}

ULONGLONG ullOrrinLastFenceSlot(OrrinCallScope* scope) {
  const OrrinSubmissionState* state = scope && scope->root ? scope->root->submission : nullptr;
  if (!state) return 0;
  return state->positions[0].slot | static_cast<ULONGLONG>(state->positions[0].generation) << 32;
}

OrrinFenceSlot* pOrrinRingSlot(OrrinCallScope* scope, ULONG ring, ULONG number) {
  OrrinSubmissionState* state = scope && scope->root ? scope->root->submission : nullptr;
  if (!state || ring > 1 || number == 0 || number >= kOrrinFenceSlots) return nullptr;
  return &state->rings[ring][number];
}

OrrinFenceSlot* pOrrinFenceSlot(OrrinCallScope* scope, ULONG slot) { return pOrrinRingSlot(scope, 0, slot); }

// The placement as the memory manager describes it now: the context's surface query.
ULONG ulOrrinPlacementQuery(OrrinCallScope* scope, OrrinAllocation* allocation) {
  return ulOrrinRequerySurface(scope, allocation);
}

// Moving an allocation out of the write-combined aperture needs the residency lists; until then it
// stays where it is (0).
ULONG ulOrrinReplaceOutOfKind3(OrrinCallScope*, OrrinAllocation*) { return 0; }

ULONG ulOrrinSubmitBody(OrrinCallScope*, const BYTE*, BYTE*, ULONG, OrrinAllocation*) { return kOrrinFailure; }

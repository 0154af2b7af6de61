// The submission state and the steps of a submission that the piecewise submission shares.
#pragma once
#include "orrin/parts.h"

struct OrrinSubmissionState {
  OrrinArray items;
  OrrinArray splits;
  ULONG cvFlags[2];  // "CvFlags" (options), "CvFlagsEx" (options 2)
  ULONG patchedSubmissions;
  OrrinFenceSlot rings[2][kOrrinFenceSlots];
  ULONG fenceCounter;
  OrrinMemoryBlock staging;  // CPU-only copy of the commands still to send in pieces
  OrrinPatchWriter writer;
  OrrinFencePosition positions[2];
};

// Records the fence of a submission in the ring of its kind and writes it and the next buffer's address
// into the reply.
void vOrrinSubmissionReply(OrrinCallScope* scope, OrrinSubmissionState* state, ULONG kind, ULONGLONG stamp,
                           BYTE* reply, ULONG replySize, OrrinAllocation* buffer);
ULONG ulOrrinSubmitCopied(OrrinCallScope* scope, const ULONG* flags, OrrinAllocation* buffer, const void* commands,
                          ULONG bytes, ULONGLONG* stamp);
BYTE* pOrrinCommandBytes(const OrrinAllocation* buffer);
BYTE* pOrrinPatchListBytes(const OrrinAllocation* buffer);

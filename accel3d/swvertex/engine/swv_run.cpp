// Batch run: the batch records of the parts, the fork-join over the worker threads, the padded remainder
// group, and the reduction of the lanes' clip codes and boxes.
#include "swvertex/swv_run.h"

#include <cstdint>
#include <cstring>

#include "eng/eng.h"
#include "swvertex/swv_draw_binding.h"
#include "swvertex/swv_fetch.h"
#include "swvertex/swv_output.h"
#include "swvertex/swv_stage.h"

namespace {

// Runs one batch of vertices through a compiled program and reduces the clip codes and boxes it
// leaves per lane to one result in the context. dSwvRunBatch selects the program, fills batch
// record 0 with the stream, output and side-buffer pointers, then copies its shared bytes to the
// other parts' records and moves those to their first vertices. vSwvForkJoin runs vSwvRunJob over
// the parts, and dRunRemainder pads what is left to a full group. The parts share the context but
// write to their own records, so the reduction must wait for the join. vSwvSetClipState writes its
// constants to record 0, the source of those copies.
template <typename T>
T& At(BYTE* pbRecord, LONG off) {
  return *reinterpret_cast<T*>(pbRecord + off);
}
// The pointers sit four bytes apart from the record's start, stream 3 at byte 12, so this layout
// needs 32-bit pointers; wider ones would overlap.
BYTE*& InPtr(BYTE* r, DWORD s) { return At<BYTE*>(r, static_cast<LONG>(4 * s)); }
DWORD& InStride(BYTE* r, DWORD s) { return At<DWORD>(r, SWV_BR_IN_STRIDES + static_cast<LONG>(4 * s)); }
DWORD& GroupStride(BYTE* r, DWORD s) { return At<DWORD>(r, SWV_BR_GROUP_STRIDES + static_cast<LONG>(4 * s)); }
BYTE*& OutPtr(BYTE* r, DWORD o) { return At<BYTE*>(r, SWV_BR_OUT_POINTERS + static_cast<LONG>(4 * o)); }
DWORD& OutStride(BYTE* r, DWORD o) { return At<DWORD>(r, SWV_BR_OUT_STRIDES + static_cast<LONG>(4 * o)); }

// Run parameters carry addresses as 32-bit words; a zero word comes back as a null pointer, which
// the callers test for.
template <typename T>
T* FromWord(DWORD w) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(w));
}

// 17 becomes 32 and 16 stays 16; a value above 0xFFFFFFF0 wraps to 0, so sizes must be bounded
// beforehand.
DWORD RoundUp16(DWORD v) { return (v + 15) & ~15u; }

// Kinds 6, 8, 10 and 12 are strips (their gather routines advance one primitive at a time).
bool bStripKind(DWORD ulKind) { return ulKind < 13 && ulKind >= 6 && (ulKind & 1) == 0; }

// What one run needs of the program: its entry, its fetch routine and its byte needs.
struct Program {
  const SwvCompiledVariant* pCompiled = nullptr;
  const SwvBoundVariant* pBound = nullptr;  // null for the second stage
  PFN_SwvProgram pfnEntry = nullptr;
  const BYTE* pbFetch = nullptr;
};

// On success a null pBound identifies the second stage, because a first-stage index without a
// bound variant already fails here. An error can leave the result partly filled, so callers must
// drop it.
DWORD dSelectProgram(SwvExecContext* c, DWORD ulVariant, Program* p) {
  *p = Program{};
  if (ulVariant < SWV_VARIANT_SECOND_STAGE) {
    const auto* pDraw = FromWord<const SwvDrawRecord>(c->aulRunParams[SWV_RP_BINDING]);
    p->pBound = pDraw ? pDraw->apBound[ulVariant] : nullptr;
    p->pCompiled = p->pBound ? p->pBound->pCompiled : nullptr;
  } else {
    p->pCompiled = FromWord<const SwvCompiledVariant>(c->aulRunParams[SWV_RP_SECOND_STAGE]);
  }
  if (!p->pCompiled) return SWV_ERR_INVALID;
  p->pfnEntry = reinterpret_cast<PFN_SwvProgram>(const_cast<BYTE*>(p->pCompiled->pCode));
  // Interpreted runs return before the native entry and fetch routine are checked, which leaves
  // pbFetch null; later code tests ulInterpreter before it uses either.
  if (c->ulInterpreter) return SWV_OK;
  if (!p->pfnEntry) return SWV_ERR_INVALID;
  LONG lOffset;
  if (p->pBound) {
    lOffset = p->pBound->lRoutineOffset;
  } else {
    // Four input routines exist per second-stage program: 32-bit indices add 1 and strips add 2. A
    // strip of kind 6 with 16-bit indices takes routine 2, and a non-strip kind with 32-bit
    // indices takes routine 1.
    const DWORD ulForm = (c->aulRunParams[SWV_RP_INDEX_SIZE] == 4 ? 1 : 0) +
                         (bStripKind(c->aulRunParams[SWV_RP_KIND]) ? 2 : 0);
    lOffset = p->pCompiled->alInputRoutines[ulForm];
  }
  // Routines are held as offsets from the start of the code buffer. A negative offset, or one at
  // or past the used bytes, means there is nothing to call.
  if (lOffset < 0 || !c->routineCode.pbData || static_cast<DWORD>(lOffset) >= c->routineCode.cjUsed)
    return SWV_ERR_MISSING;
  p->pbFetch = c->routineCode.pbData + lOffset;
  return SWV_OK;
}

// Input pointers of the bound streams from vertex ulFirst on, with the zero input standing in for a stream
// that is missing or shorter than the variant reads.
DWORD dBindInputs(SwvExecContext* c, const Program& p, BYTE* r, DWORD ulFirst) {
  const DWORD ulBase = c->aulRunParams[SWV_RP_BASE_VERTEX];
  // Clearing comes first so that a stream missing from the active list shows as null and gets the
  // zero input in the second loop, whatever stride its slot still holds.
  for (DWORD s = 0; s < SWV_MAX_BINDINGS; ++s) InPtr(r, s) = nullptr;
  c->cjInputStride = 0;
  for (DWORD k = 0; k < c->ulActiveInputs; ++k) {
    const DWORD s = c->aulActiveInputs[k];
    if (s >= SWV_MAX_BINDINGS) continue;
    const SwvStreamBinding& b = c->aInputs[s];
    DWORD cjStride = 0;
    // A constant stream gives all vertices the same address: neither the base vertex nor cjOffset
    // is applied, and the stride stays 0.
    if (b.ulConstant) {
      InPtr(r, s) = const_cast<BYTE*>(b.pbBase);
    } else {
      // With stride 12, base vertex 10 and ulFirst 4 the pointer starts 168 bytes past the base,
      // plus cjOffset.
      InPtr(r, s) = const_cast<BYTE*>(b.pbBase) + b.cjStride * (ulBase + ulFirst) + b.cjOffset;
      cjStride = (c->ulContextFlags & SWV_CTX_INPUT_STRIDE_0) ? 0 : b.cjStride;
    }
    InStride(r, s) = cjStride;
    GroupStride(r, s) = SWV_LANES * cjStride;
    c->cjInputStride += b.cjStride;
  }
  for (DWORD s = 0; s < SWV_MAX_BINDINGS; ++s) {
    // The byte needs come from the bound variant, so this function is for the first stage; the
    // second stage has no pBound to read.
    const DWORD n = p.pBound->acjStreamBytes[s];
    if (n == 0) continue;
    const DWORD cjStride = InStride(r, s);
    // A nonzero stride below n would make neighbouring vertices overlap and counts as too short: n
    // of 16 with stride 12 is replaced. Stride 0 passes, since all vertices then read the same
    // bytes.
    if (!((cjStride != 0 && cjStride < n) || !InPtr(r, s))) continue;
    // The zero input has a fixed size, and a variant that reads more than that would run past its
    // end.
    if (n > SWV_ZERO_INPUT_BYTES) return SWV_ERR_INVALID;
    InPtr(r, s) = c->abZeroInput;
    InStride(r, s) = 0;
    GroupStride(r, s) = 0;
  }
  return SWV_OK;
}

// The position output is bound as well under run flag 0x04 when the active list lacks it.
DWORD ulExtraPositionOutput(const SwvExecContext* c) {
  // SWV_MAX_BINDINGS is the answer for no extra output. The search of the active list keeps the
  // position register from being bound twice.
  if (!(c->ulRunFlags & SWV_RUN_BIND_POSITION) || c->ulPositionOutput >= SWV_MAX_BINDINGS) return SWV_MAX_BINDINGS;
  for (DWORD k = 0; k < c->ulActiveOutputs; ++k)
    if (c->aulActiveOutputs[k] == c->ulPositionOutput) return SWV_MAX_BINDINGS;
  return c->ulPositionOutput;
}

// The flag passed to fn marks place 0 of the active list, or the extra position output when that
// list is empty; dBindOutputs takes the record's common base and stride from it.
template <typename Fn>
void ForEachOutput(const SwvExecContext* c, Fn fn) {
  for (DWORD k = 0; k < c->ulActiveOutputs; ++k)
    if (c->aulActiveOutputs[k] < SWV_MAX_BINDINGS) fn(c->aulActiveOutputs[k], k == 0);
  const DWORD ulExtra = ulExtraPositionOutput(c);
  if (ulExtra < SWV_MAX_BINDINGS) fn(ulExtra, c->ulActiveOutputs == 0);
}

// Output pointers of the bound output streams from vertex ulFirst on (run flag 0x01).
DWORD dBindOutputs(SwvExecContext* c, BYTE* r, DWORD ulFirst) {
  DWORD ulStatus = SWV_OK;
  ForEachOutput(c, [&](DWORD o, bool bFirst) {
    const SwvStreamBinding& b = c->aOutputs[o];
    // An excessive stride sets the status but the loop goes on, so the record is filled even on
    // failure and the caller must not run it.
    if (b.cjStride > SWV_MAX_OUTPUT_STRIDE) ulStatus = SWV_ERR_INVALID;
    BYTE* pbBase = const_cast<BYTE*>(b.pbBase) + b.cjStride * ulFirst;
    if (bFirst) {
      At<BYTE*>(r, SWV_BR_OUT_BASE) = pbBase;
      At<DWORD>(r, SWV_BR_OUT_STRIDE) = (c->ulContextFlags & SWV_CTX_OUTPUT_STRIDE_0) ? 0 : b.cjStride;
    }
    // Direct output goes to the bound buffer at the vertex's place. Otherwise the program writes
    // to the record's own local area, where ulFirst plays no part.
    OutPtr(r, o) = ((c->ulOutputDirect & SWV_CTX_OUTPUT_DIRECT) ? pbBase : r + SWV_BR_LOCAL_OUTPUT) + b.cjOffset;
    OutStride(r, o) = b.cjStride;
  });
  return ulStatus;
}

// Packed outputs (run flag 0x40): every output of the variant, 4 bytes each, into the packed buffer.
DWORD dBindPackedOutputs(SwvExecContext* c, const Program& p, BYTE* r, DWORD a) {
  const uint64_t cjStride = uint64_t{4} * p.pCompiled->ulOutputMapCount;
  // The count is rounded up to whole groups because the program writes four lanes at a time. Five
  // vertices with three outputs need 8 * 12 = 96 bytes.
  const uint64_t cjNeed = (uint64_t{a} + SWV_LANES - 1) / SWV_LANES * SWV_LANES * cjStride;
  if (cjNeed > 0xFFFFFFFFull) return SWV_ERR_INVALID;
  if (dSwvBufReserve(static_cast<DWORD>(cjNeed ? cjNeed : 1), &c->packedOutput)) return SWV_ERR_NOMEMORY;
  c->cjPackedStride = static_cast<DWORD>(cjStride);
  const auto* pMap = p.pCompiled->pOutputMap;
  // A register that fills several neighbouring map entries is bound once, at its first entry:
  // registers 0, 0, 0, 0, 1 put output 0 at byte 0 and output 1 at byte 16. Entries of one
  // register must therefore stand together in the map.
  DWORD ulPrevious = ~0u;
  for (DWORD k = 0; pMap && k < p.pCompiled->ulOutputMapCount; ++k) {
    const DWORD o = pMap[k].ucRegister;
    if (o == ulPrevious || o >= SWV_MAX_BINDINGS) continue;
    ulPrevious = o;
    OutPtr(r, o) = c->packedOutput.pbData + 4 * k;
    OutStride(r, o) = (c->ulContextFlags & SWV_CTX_OUTPUT_STRIDE_0) ? 0 : c->cjPackedStride;
  }
  At<BYTE*>(r, SWV_BR_OUT_BASE) = nullptr;
  return SWV_OK;
}

// Moves part i's record to its first vertex H (record 0's words already copied in).
void vAdvancePart(SwvExecContext* c, BYTE* r, DWORD H) {
  for (DWORD k = 0; k < c->ulActiveInputs; ++k) {
    const DWORD s = c->aulActiveInputs[k];
    // Constant and zero-input streams have stride 0 and so stay where they are in all parts.
    if (s < SWV_MAX_BINDINGS) InPtr(r, s) += InStride(r, s) * H;
  }
  if (c->ulRunFlags & SWV_RUN_OUTPUTS) {
    const DWORD cjStride = At<DWORD>(r, SWV_BR_OUT_STRIDE);
    At<BYTE*>(r, SWV_BR_OUT_BASE) += cjStride * H;
    const bool bDirect = (c->ulOutputDirect & SWV_CTX_OUTPUT_DIRECT) != 0;
    ForEachOutput(c, [&](DWORD o, bool) {
      // The local pointers copied from record 0 still point into record 0's area. They are rebuilt
      // from this record's address, or the parts would overwrite each other's output.
      OutPtr(r, o) = bDirect ? OutPtr(r, o) + cjStride * H : r + SWV_BR_LOCAL_OUTPUT + c->aOutputs[o].cjOffset;
    });
  } else if (c->ulRunFlags & SWV_RUN_PACKED) {
    for (DWORD o = 0; o < SWV_MAX_BINDINGS; ++o)
      if (OutPtr(r, o)) OutPtr(r, o) += OutStride(r, o) * H;
  }
  At<BYTE*>(r, SWV_BR_CLIP_CODES) += 4 * H;
  // The aux stride covers a group of four positions, so a stride of 64 moves 16 bytes per vertex
  // and H = 8 gives 128. Stride 0 leaves the pointer on the single scratch group.
  At<BYTE*>(r, SWV_BR_AUX) += At<DWORD>(r, SWV_BR_AUX_STRIDE) / SWV_LANES * H;
  // This has to follow the move of the aux pointer, which output 0 then shares.
  if (c->ulContextFlags & SWV_CTX_OUTPUT0_AUX) OutPtr(r, 0) = At<BYTE*>(r, SWV_BR_AUX);
}

// Running clip-code and box reduction; lanes enter one by one.
struct Reduction {
  // These are the neutral values of AND and OR, and they are also what a batch without vertices
  // reports.
  DWORD ulAnd = ~0u, ulOr = 0;
  float afMin[3], afMax[3];
  Reduction() {
    for (DWORD k = 0; k < 3; ++k) {
      std::memcpy(&afMin[k], &SWV_BOX_START_MIN, 4);
      std::memcpy(&afMax[k], &SWV_BOX_START_MAX, 4);
    }
  }
  // ulLanes is the number of lanes holding real vertices; for the padded remainder it is below
  // four, which keeps the padding out of the result.
  void Take(BYTE* r, DWORD ulLanes, bool bBox) {
    for (DWORD l = 0; l < ulLanes; ++l) {
      ulAnd &= At<DWORD>(r, SWV_BR_CLIP_AND + static_cast<LONG>(4 * l));
      ulOr |= At<DWORD>(r, SWV_BR_CLIP_OR + static_cast<LONG>(4 * l));
      if (!bBox) continue;
      for (DWORD k = 0; k < 3; ++k) {
        // The box has a 16-byte row per axis with four bytes per lane, so axis 2 in lane 3 lies at
        // byte 44.
        const float fMin = At<float>(r, SWV_BR_BOX_MIN + static_cast<LONG>(16 * k + 4 * l));
        const float fMax = At<float>(r, SWV_BR_BOX_MAX + static_cast<LONG>(16 * k + 4 * l));
        // A NaN on either side replaces the running value.
        if (!(afMin[k] < fMin)) afMin[k] = fMin;
        if (!(afMax[k] > fMax)) afMax[k] = fMax;
      }
    }
  }
};

// The one to three vertices past the whole groups, run on the calling thread as one padded group of
// record R through the staging copy.
DWORD dRunRemainder(SwvExecContext* c, Program p, BYTE* R, DWORD G, DWORD rem, Reduction* pRed) {
  // The tail changes to variant 0, which can read its streams differently, so the program and the
  // pointers are set up again from vertex G. Without the flag the record's pointers are used as
  // the last part's run left them.
  if (c->ulRunFlags & SWV_RUN_REBIND_TAIL) {
    c->ulVariantIndex = 0;
    if (DWORD s = dSelectProgram(c, 0, &p)) return s;
    if (!c->ulInterpreter) At<const BYTE*>(R, SWV_BR_FETCH) = p.pbFetch;
    if (DWORD s = dBindInputs(c, p, R, G)) return s;
    if (c->ulRunFlags & SWV_RUN_OUTPUTS)
      if (DWORD s = dBindOutputs(c, R, G)) return s;
  }
  // Each stream gets room for the four lanes it reads, so no stream's copy overlaps the next.
  DWORD acjNeed[SWV_MAX_BINDINGS] = {};
  uint64_t cjTotal = 0;
  for (DWORD k = 0; k < c->ulActiveInputs; ++k) {
    const DWORD s = c->aulActiveInputs[k];
    if (s >= SWV_MAX_BINDINGS) continue;
    const DWORD n = p.pBound ? p.pBound->acjStreamBytes[s] : InStride(R, s);
    const DWORD cjStride = InStride(R, s);
    // The last vertex needs just the n bytes the variant reads, not a full stride. Three vertices
    // of stride 12 with n = 8 copy 32 bytes, which avoids reading past the end of the stream,
    // while the staging reserves 48 for four lanes.
    acjNeed[s] = cjStride ? (rem - 1) * cjStride + n : n;
    const DWORD cjLanes = SWV_LANES * cjStride > n ? SWV_LANES * cjStride : n;
    cjTotal += RoundUp16(cjLanes);
  }
  if (cjTotal > 0xFFFFFFFFull - 16) return SWV_ERR_INVALID;
  // The full size is reserved before the copy loop because that loop stores pointers into the
  // buffer, which a later growth could move.
  if (dSwvBufReserve(static_cast<DWORD>(cjTotal) + 16, &c->tailStaging)) return SWV_ERR_NOMEMORY;
  DWORD cjAt = 0;
  for (DWORD k = 0; k < c->ulActiveInputs; ++k) {
    const DWORD s = c->aulActiveInputs[k];
    if (s >= SWV_MAX_BINDINGS) continue;
    BYTE* pbTo = c->tailStaging.pbData + cjAt;
    if (acjNeed[s] && InPtr(R, s)) std::memcpy(pbTo, InPtr(R, s), acjNeed[s]);
    InPtr(R, s) = pbTo;
    const DWORD cjStride = InStride(R, s);
    const DWORD n = p.pBound ? p.pBound->acjStreamBytes[s] : cjStride;
    // This step must match the size summed in the first loop, or the copies would outgrow the
    // reservation.
    cjAt += RoundUp16(SWV_LANES * cjStride > n ? SWV_LANES * cjStride : n);
  }
  // The program runs a full group here. The padding lanes hold whatever the staging had, and
  // passing rem to Take drops their codes and boxes.
  if (!c->ulInterpreter) p.pfnEntry(c->apbCopy[0], SWV_LANES, R);
  pRed->Take(R, rem, (c->ulRunFlags & SWV_RUN_BOX) != 0);
  return SWV_OK;
}

}  // namespace

// The clip codes and box in the context are written at the very end, so after an error they still
// hold the values of an earlier run.
DWORD dSwvRunBatch(SwvExecContext* c) {
  if (!c || !c->apbBatch[0]) return SWV_ERR_INVALID;
  const DWORD a = c->ulVertexCount;
  Program p;
  if (DWORD s = dSelectProgram(c, c->ulVariantIndex, &p)) return s;
  const bool bSecond = p.pBound == nullptr;
  // Ten vertices split into G = 8 and rem = 2 in the first stage; in the second stage G is 10 and
  // rem is 0.
  const DWORD rem = bSecond ? 0 : a % SWV_LANES;
  const DWORD G = a - rem;
  if (!bSecond) {
    const auto* pDraw = FromWord<const SwvDrawRecord>(c->aulRunParams[SWV_RP_BINDING]);
    if (pDraw->pProgram) c->ulPositionOutput = pDraw->pProgram->ulPositionRegister;
  }
  // Bounds the vertex count so that the marker size 4 * a + 16 further down cannot wrap in 32
  // bits.
  if (uint64_t{a} * 4 + 16 > 0xFFFFFFFFull) return SWV_ERR_INVALID;

  if (DWORD s = dSwvLoadProgramLiterals(c)) return s;
  if (DWORD s = dSwvLoadProgramTable(c)) return s;

  BYTE* r0 = c->apbBatch[0];
  if (bSecond) {
    for (DWORD s = 0; s < SWV_MAX_BINDINGS; ++s) InPtr(r0, s) = nullptr;
    c->cjInputStride = 0;
    // The second stage reads the packed output of an earlier run as stream 0, so a run with
    // SWV_RUN_PACKED must have set the buffer and its stride before.
    const DWORD cjStride = (c->ulContextFlags & SWV_CTX_INPUT_STRIDE_0) ? 0 : c->cjPackedStride;
    InPtr(r0, 0) = c->packedOutput.pbData;
    InStride(r0, 0) = cjStride;
    GroupStride(r0, 0) = SWV_LANES * cjStride;
    At<DWORD>(r0, SWV_BR_INDEX_PTR) = c->aulRunParams[SWV_RP_INDEX_DATA];
    At<DWORD>(r0, SWV_BR_INDEX_SPAN) = c->aulRunParams[SWV_RP_LAST_VERTEX] - c->aulRunParams[SWV_RP_FIRST_VERTEX];
    At<DWORD>(r0, SWV_BR_BASE_VERTEX) = c->aulRunParams[SWV_RP_BASE_VERTEX];
  } else if (DWORD s = dBindInputs(c, p, r0, 0)) {
    return s;
  }

  if (c->ulRunFlags & SWV_RUN_OUTPUTS) {
    if (DWORD s = dBindOutputs(c, r0, 0)) return s;
  } else if (c->ulRunFlags & SWV_RUN_PACKED) {
    if (DWORD s = dBindPackedOutputs(c, p, r0, a)) return s;
  }

  // Positions of every vertex, or one scratch group the program writes over and over.
  DWORD cjAuxStride = 0;
  uint64_t cjAux = SWV_LANES * 16;
  if (c->ulRunFlags & (SWV_RUN_BIND_POSITION | SWV_RUN_AUX_POSITIONS)) {
    if (!(c->ulContextFlags & SWV_CTX_OUTPUT_STRIDE_0)) {
      cjAuxStride = SWV_LANES * 16;
      // Each group takes 64 bytes, so five vertices reserve two groups, 128 bytes.
      cjAux = (uint64_t{a} + SWV_LANES - 1) / SWV_LANES * cjAuxStride;
    }
  }
  if (cjAux > 0xFFFFFFFFull) return SWV_ERR_INVALID;
  if (dSwvBufReserve(static_cast<DWORD>(cjAux ? cjAux : 1), &c->auxOutput)) return SWV_ERR_NOMEMORY;
  At<BYTE*>(r0, SWV_BR_AUX) = c->auxOutput.pbData;
  At<DWORD>(r0, SWV_BR_AUX_STRIDE) = cjAuxStride;
  At<DWORD>(r0, SWV_BR_RUN_FLAGS) =
      c->ulRunFlags | ((c->aulRunParams[SWV_RP_DRAW_FLAGS] & SWV_DRAW_VIEWPORT) ? SWV_RUN_VIEWPORT : 0);
  // Placed after the output binding because it replaces the pointer that output 0 was given there.
  if (c->ulContextFlags & SWV_CTX_OUTPUT0_AUX) {
    OutPtr(r0, 0) = c->auxOutput.pbData;
    OutStride(r0, 0) = cjAuxStride;
  }
  if (!c->ulInterpreter) At<const BYTE*>(r0, SWV_BR_FETCH) = p.pbFetch;

  DWORD n = 1;
  // With 256 vertices per part and G = 1000, n is 3. S is then 333 rounded down to 332, and the
  // last part takes the remaining 336. Rounding S keeps the start of each part on a group
  // boundary.
  if (c->ulSplit && c->ulVerticesPerPart && G >= c->ulVerticesPerPart) {
    n = G / c->ulVerticesPerPart;
    if (n > c->ulCopies) n = c->ulCopies;
    if (n > SWV_MAX_COPIES) n = SWV_MAX_COPIES;
  }
  const DWORD S = (G / n) & ~(SWV_LANES - 1);

  // The extra 16 bytes hold the padded group's codes: five vertices reserve 36 bytes, and the two
  // groups they run as use 32.
  for (DWORD i = 0; i < c->ulCopies && i < SWV_MAX_COPIES; ++i)
    if (dSwvBufReserve(4 * a + 16, &c->aMarkers[i])) return SWV_ERR_NOMEMORY;
  At<BYTE*>(r0, SWV_BR_CLIP_CODES) = c->aMarkers[0].pbData;
  At<DWORD>(r0, SWV_BR_SPECIAL_INPUT) = c->aulRunParams[SWV_RP_SPECIAL_INPUT];

  for (DWORD i = 0; i < n; ++i) {
    if (i > 0) {
      // Record 0 must be complete at this point, since whatever is set in it later would not reach
      // the other parts.
      std::memcpy(c->apbBatch[i], r0, SWV_BATCH_SHARED_BYTES);
      vAdvancePart(c, c->apbBatch[i], i * S);
    }
    c->aJobs[i].ulVertexCount = i + 1 < n ? S : G - (n - 1) * S;
  }

  Reduction red;
  const bool bBox = (c->ulRunFlags & SWV_RUN_BOX) != 0;
  // A second-stage run has no remainder: its whole count, fewer than four included, goes to the parts.
  if (G > 0) {
    // A job carries no program of its own; vSwvRunJob picks the entry up from the context, so it
    // has to be stored before the fork.
    if (!c->ulInterpreter) c->pProgramEntry = reinterpret_cast<void*>(p.pfnEntry);
    vSwvForkJoin(n, &c->aJobs[0], c, vSwvRunJob, sizeof(SwvJob));
    // A part without vertices never called the program, so its lanes hold nothing from this run
    // and are left out.
    for (DWORD i = 0; i < n; ++i)
      if (c->aJobs[i].ulVertexCount) red.Take(c->apbBatch[i], SWV_LANES, bBox);
  }
  // The last part's record is used because its vertices end right where the remainder begins.
  // Under SWV_RUN_BIND_POSITION the remainder is not run.
  if (rem > 0 && !(c->ulRunFlags & SWV_RUN_BIND_POSITION))
    if (DWORD s = dRunRemainder(c, p, c->apbBatch[n - 1], G, rem, &red)) return s;

  c->ulClipAnd = red.ulAnd;
  c->ulClipOr = red.ulOr;
  if (bBox)
    for (DWORD k = 0; k < 3; ++k) {
      c->afBox[k] = red.afMin[k];
      c->afBox[3 + k] = red.afMax[k];
    }
  return SWV_OK;
}

// Returns once all parts are done. Workers take parts from the top and the calling thread takes
// them from 0: with four parts and two workers, the workers get 3 and 2 and the caller runs 0 and
// 1.
void vSwvForkJoin(DWORD ulParts, SwvJob* pFirstJob, SwvExecContext* pContext, PFN_WORKER_JOB pfnRoutine,
                  DWORD cjJobStride) {
  auto job = [&](DWORD i) { return reinterpret_cast<SwvJob*>(reinterpret_cast<BYTE*>(pFirstJob) + cjJobStride * i); };
  const WorkerSetEntry* pSet = pContext->pWorkerTable;
  if (ulParts <= 1 || !pSet || !pSet->pRecords || pSet->lFirst < 0) {
    for (DWORD i = 0; i < (ulParts ? ulParts : 1); ++i) pfnRoutine(job(i));
    return;
  }
  WorkerRecord* pWorkers = pSet->pRecords + pSet->lFirst;
  // Parts beyond the set's workers run on the calling thread too.
  const DWORD ulWorkers = ulParts - 1 < pSet->ulCount ? ulParts - 1 : pSet->ulCount;
  for (DWORD k = 0; k < ulWorkers; ++k) {
    WorkerRecord& w = pWorkers[k];
    // The worker may still be busy with an earlier job, so its job fields must not be touched
    // before it reports idle.
    EngWaitForSingleObject(w.pIdleEvent, nullptr);
    SwvJob* pJob = job(ulParts - 1 - k);
    pJob->ulBusy = 1;
    w.pfnJob = pfnRoutine;
    w.pvJobArgument = pJob;
    // The wake comes after the job fields are written, since the worker may read them at once.
    EngSetEvent(w.pWakeEvent);
  }
  for (DWORD i = 0; i < ulParts - ulWorkers; ++i) pfnRoutine(job(i));
  for (DWORD k = 0; k < ulWorkers; ++k) {
    EngWaitForSingleObject(pWorkers[k].pIdleEvent, nullptr);
    // Setting the idle event again lets the next fork's first wait on this worker pass.
    EngSetEvent(pWorkers[k].pIdleEvent);
  }
}

void APIENTRY vSwvRunJob(PVOID pvJob) {
  auto* pJob = static_cast<SwvJob*>(pvJob);
  SwvExecContext* c = pJob->pContext;
  // ulPart picks both the program copy and the batch record, which keeps parallel parts apart. An
  // empty or interpreted job just clears its busy mark.
  if (pJob->ulVertexCount && c->pProgramEntry && !c->ulInterpreter)
    reinterpret_cast<PFN_SwvProgram>(c->pProgramEntry)(c->apbCopy[pJob->ulPart], pJob->ulVertexCount,
                                                        c->apbBatch[pJob->ulPart]);
  pJob->ulBusy = 0;
}

DWORD vSwvSetClipState(const SwvOutputState* pState, SwvExecContext* pContext) {
  if (!pState || !pContext || !pContext->apbBatch[0]) return SWV_ERR_INVALID;
  // Planes past the sixth would land on the clip-code AND row behind the plane rows.
  if (pState->ulUserPlanes > SWV_MAX_USER_PLANES) return SWV_ERR_INVALID;
  BYTE* r = pContext->apbBatch[0];
  // Repeats one value across the four lanes, so that the program can use a row as one vector; k
  // steps by 16 bytes.
  auto row = [&](LONG off, DWORD k, float v) {
    for (DWORD l = 0; l < SWV_LANES; ++l) At<float>(r, off + static_cast<LONG>(16 * k + 4 * l)) = v;
  };
  // The program gets reciprocals, so the guard-band values must not be 0; vSwvFillViewportState
  // stores 1.0 where there is no band.
  for (DWORD k = 0; k < 4; ++k) row(SWV_BR_GUARD_BAND, k, 1.0f / pState->afGuardBand[k]);
  for (DWORD k = 0; k < 6; ++k) row(SWV_BR_VIEWPORT, k, pState->afViewport[k]);
  // A plane takes four rows, 64 bytes: component 1 of plane 2 starts at byte 144.
  for (DWORD p = 0; p < pState->ulUserPlanes; ++p)
    for (DWORD j = 0; j < 4; ++j) row(SWV_BR_USER_PLANES + static_cast<LONG>(64 * p), j, pState->aafUserPlanes[p][j]);
  At<DWORD>(r, SWV_BR_PLANE_COUNT) = pState->ulUserPlanes;

  SwvClipper& clip = pContext->clipper;
  const float gR = pState->afGuardBand[0], gL = pState->afGuardBand[1], gT = pState->afGuardBand[2],
              gB = pState->afGuardBand[3];
  // Rounds up to the next 16-byte boundary inside the area, 0x1004 to 0x1010 for example, and is
  // done once per context.
  if (!clip.pfQ) clip.pfQ = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(clip.afQArea) + 15) & ~uintptr_t(15));
  {
    const float q[8] = {-1.0f / gL, 1.0f / gR, -1.0f / gB, 1.0f / gT, gL, gR, gB, gT};
    // These are bit patterns of the float sign bit, copied as raw bytes behind the eight factors
    // because a numeric conversion would change them.
    const DWORD masks[4] = {0x80000000u, 0, 0x80000000u, 0};
    std::memcpy(clip.pfQ, q, sizeof q);
    std::memcpy(clip.pfQ + 8, masks, sizeof masks);
  }
  clip.pvUser = pState->pvContext;
  clip.pfnRange = pState->pfnDrawInternal;
  clip.pfnPolygon = pState->pfnDrawClipped;
  pContext->pfnClipIndexed = pState->pfnClipIndexed;
  At<DWORD>(r, SWV_BR_RESERVED) = pState->aulReserved[0];
  At<DWORD>(r, SWV_BR_RESERVED + 4) = pState->aulReserved[1];
  clip.ulUserPlanes = pState->ulUserPlanes;
  std::memcpy(clip.aafUserPlanes, pState->aafUserPlanes, sizeof clip.aafUserPlanes);
  pContext->ulOutputMode = pState->ulOutputMode;
  return SWV_OK;
}

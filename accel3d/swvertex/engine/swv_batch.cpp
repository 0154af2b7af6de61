// Batch processors by primitive kind: each runs the program over the draw's vertices, then rejects, culls
// and writes the kept primitives' indices, hands crossing ones to the clipper and reports the output.
#include "swvertex/swv_batch.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "swvertex/swv_create.h"
#include "swvertex/swv_draw_binding.h"
#include "swvertex/swv_pregen.h"
#include "swvertex/swv_run.h"

namespace {

// Word positions in aulRunParams. The two result words lie just past the SWV_RUN_PARAM_WORDS
// request words: RP_RESULT0 receives the kept primitive count and RP_RESULT1 the clipped count.
constexpr DWORD RP_COUNT = 5, RP_OUT = 10, RP_BYTES_IN = 11, RP_BYTES_OUT = 12, RP_RUN_FIRST = 16,
                RP_RUN_LAST = 17, RP_RESULT0 = SWV_RUN_PARAM_WORDS, RP_RESULT1 = SWV_RUN_PARAM_WORDS + 1;
// Bits of the draw flags word. DF_KEEP_ONLY writes the surviving indices in the caller's own
// numbering and skips the clipper; DF_EXTERNAL leaves the triangle reduction to the output state's
// callback.
constexpr DWORD DF_CULL = 0x1, DF_CULL_NEGATIVE = 0x2, DF_REJECT = 0x4, DF_COUNT_CLIPPED = 0x8, DF_SCAN = 0x40,
                DF_KEEP_ONLY = 0x80, DF_EXTERNAL = 0x100;
constexpr DWORD CTX_NOTHING_RUN = 0x1000, CTX_RUN_ONLY = 0x200;
constexpr DWORD MODE_NO_BOX_CULL = 0x1000000, MODE_SPLIT = 0x40000;
constexpr DWORD PROGRAM_TWO_PASS = 0x2;
// Draws under 32 vertices are not worth splitting or timing. After every candidate strategy has a
// cost, 25 draws reuse the best one before another trial is timed.
constexpr DWORD SMALL_DRAW = 32, STRATEGY_DRAWS = 25;

template <typename T>
T* FromWord(DWORD w) {
  // The request carries pointers in DWORD words, so this holds only where addresses fit in 32
  // bits.
  return reinterpret_cast<T*>(static_cast<uintptr_t>(w));
}
template <typename T>
DWORD ToWord(T* p) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p));
}

DWORD& Rp(SwvExecContext* c, DWORD k) { return c->aulRunParams[k]; }
DWORD Flags(SwvExecContext* c) { return c->aulRunParams[SWV_RP_DRAW_FLAGS]; }
SwvDrawRecord* Draw(SwvExecContext* c) { return FromWord<SwvDrawRecord>(c->aulRunParams[SWV_RP_BINDING]); }
// Two passes need a program flagged for it and both bound variants: 1 for the first run and 2 for
// the run that follows primitive selection.
bool TwoPassCapable(SwvExecContext* c) {
  const SwvDrawRecord* d = Draw(c);
  return d && d->pProgram && (d->pProgram->flFlags & PROGRAM_TWO_PASS) && d->apBound[1] && d->apBound[2];
}

// Any size other than 4 is read as 16-bit, so the size must have been checked first, as
// dCheckIndexed and dPointListSetup do.
DWORD ReadIndex(const void* pv, DWORD ulSize, DWORD k) {
  return ulSize == 4 ? static_cast<const DWORD*>(pv)[k] : static_cast<const WORD*>(pv)[k];
}
void WriteIndex(void* pv, DWORD ulSize, DWORD k, DWORD v) {
  if (ulSize == 4) static_cast<DWORD*>(pv)[k] = v;
  else static_cast<WORD*>(pv)[k] = static_cast<WORD>(v);
}

using PFN_Routine = void(__attribute__((fastcall)) *)(void* pvRecord);
// Turns a routine number into an address inside the generated code buffer. A negative offset, or
// one past the bytes used, gives null, so callers must either fall back to portable code or return
// SWV_ERR_MISSING.
PFN_Routine Routine(const SwvExecContext* c, DWORD k) {
  if (k >= SWV_ROUTINE_COUNT) return nullptr;
  const LONG l = c->alRoutineOffsets[k];
  if (l < 0 || !c->routineCode.pbData || static_cast<DWORD>(l) >= c->routineCode.cjUsed) return nullptr;
  return reinterpret_cast<PFN_Routine>(c->routineCode.pbData + l);
}

// The external index-list callback of the output state (copy mode's reduction).
using PFN_SwvIndexedClip = void (*)(void* pvUser, const BYTE* pbPositions, const DWORD* pulCodes, void* pvOut,
                                    const void* pvIndices, DWORD* pulOutCount, DWORD ulIndices, DWORD ulLast,
                                    DWORD cjStride);

// What the common set-up leaves: the run's range, its vertex count and the rebase of written indices.
struct Range {
  DWORD ulFirst;
  DWORD ulLast;
  DWORD ulVertices;
  // Added to a source index to get a vertex number within the run, in wrapping DWORD arithmetic.
  // With base 0 and first vertex 100 it is -100 modulo 2^32, so index 105 becomes 5.
  DWORD ulRebase;
};

// The draw's request checked where the processors read it: 2 for anything they could not honour safely.
DWORD dCheckIndexed(SwvExecContext* c, DWORD ulPerPrimitive, DWORD* pulIndices) {
  const DWORD ulSize = Rp(c, SWV_RP_INDEX_SIZE);
  // The product is formed in 64 bits so that a huge primitive count cannot wrap past the limit
  // below. At most 0x3FFFFFFF indices also keeps four bytes per index within 32 bits.
  const uint64_t n = uint64_t{ulPerPrimitive} * Rp(c, RP_COUNT);
  if (n > 0x3FFFFFFFu || (ulSize != 2 && ulSize != 4)) return SWV_ERR_INVALID;
  // An empty draw may come without index or output pointers; any other draw needs both.
  if (n && (!Rp(c, SWV_RP_INDEX_DATA) || !Rp(c, RP_OUT))) return SWV_ERR_INVALID;
  *pulIndices = static_cast<DWORD>(n);
  return SWV_OK;
}

DWORD dCommonSetup(SwvExecContext* c, DWORD ulPerPrimitive, Range* r) {
  // The results are cleared before any check, so a request refused here reports zero kept and zero
  // clipped.
  Rp(c, RP_RESULT0) = Rp(c, RP_RESULT1) = 0;
  DWORD ulIndices = 0;
  if (DWORD s = dCheckIndexed(c, ulPerPrimitive, &ulIndices)) return s;
  // Taken before the scan may overwrite the base word, because the rebase must use the base the
  // caller gave.
  const DWORD ulBaseGiven = Rp(c, SWV_RP_BASE_VERTEX);
  DWORD ulFirst = Rp(c, SWV_RP_FIRST_VERTEX), ulLast = Rp(c, SWV_RP_LAST_VERTEX);
  if (ulLast < ulFirst) return SWV_ERR_INVALID;
  if ((Flags(c) & DF_SCAN) && ulIndices) {
    DWORD ulMin = ulFirst, ulMax = ulLast;
    if (DWORD s = dSwvScanIndexRange(ulIndices, FromWord<const void>(Rp(c, SWV_RP_INDEX_DATA)), c,
                                     Rp(c, SWV_RP_INDEX_SIZE), &ulMin, &ulMax))
      return s;
    // Only a minimum above the requested first vertex moves the start of the run. For base 0,
    // range 0-99 and indices spanning 40-60, the base word becomes 40, the run has 21 vertices and
    // the rebase is -40, so index 45 names vertex 5.
    if (ulMin > Rp(c, SWV_RP_FIRST_VERTEX)) {
      Rp(c, SWV_RP_BASE_VERTEX) = ulMin - Rp(c, SWV_RP_FIRST_VERTEX);
      ulFirst = ulMin;
    }
    ulLast = ulMax;
    if (ulLast < ulFirst) return SWV_ERR_INVALID;
  }
  // Keeps the vertex count from wrapping to zero and lets one DWORD code per vertex fit in a
  // 32-bit byte count.
  if (ulLast - ulFirst >= 0x3FFFFFFFu) return SWV_ERR_INVALID;
  *r = {ulFirst, ulLast, ulLast - ulFirst + 1, ulBaseGiven - ulFirst};
  return SWV_OK;
}

// Every run's size, variant and flags go into the context here, replacing those of the previous
// run. bSwvCullDrawByBox calls dSwvRunBatch directly and so depends on the caller having set the
// variant and flags.
DWORD dRun(SwvExecContext* c, DWORD ulVertices, DWORD ulVariant, DWORD flRun) {
  c->ulVertexCount = ulVertices;
  c->ulVariantIndex = ulVariant;
  c->ulRunFlags = flRun;
  return dSwvRunBatch(c);
}

// Sixteen bytes per vertex plus three spare entries. The floor of eight vertices leaves room for
// the corner run of bSwvCullDrawByBox even when the draw is smaller: one vertex reserves (8 + 3) *
// 16 = 176 bytes.
DWORD dReserveAux(SwvExecContext* c, DWORD ulVertices) {
  const uint64_t cj = (uint64_t{ulVertices < 8 ? 8 : ulVertices} + 3) * 16;
  if (cj > 0xFFFFFFFFu) return SWV_ERR_INVALID;
  return dSwvBufReserve(static_cast<DWORD>(cj), &c->auxOutput) ? SWV_ERR_NOMEMORY : SWV_OK;
}

// The shared clip codes, one DWORD per vertex of the run. Marker buffers 1 and up hold the private
// copies of the parallel jobs.
DWORD* Codes(SwvExecContext* c) { return reinterpret_cast<DWORD*>(c->aMarkers[0].pbData); }
bool BatchRejected(SwvExecContext* c) { return (c->ulClipAnd & SWV_CLIP_REJECT_MASK) != 0; }

void vPrimitiveCallback(SwvExecContext* c, DWORD ulClass, DWORD ulCount) {
  if (c->clipper.pfnRange) c->clipper.pfnRange(c->clipper.pvUser, ulClass, 0, ulCount);
}

// The position output of the current run: base of its vertex 0 and its stride.
const SwvStreamBinding* PositionOutput(SwvExecContext* c) {
  // Null means no usable position output. The returned base does not include cjOffset: the list
  // processor adds it to read positions, while dSwvEmitPoints leaves it out because it moves whole
  // strides.
  const DWORD o = c->ulPositionOutput;
  if (o >= SWV_MAX_BINDINGS || !c->aOutputs[o].ulBound || !c->aOutputs[o].pbBase) return nullptr;
  return &c->aOutputs[o];
}

// Looks at the first active input alone. The binding is stored even when the answer is false for a
// constant input, so callers must go by the return value and not by the pointer.
bool FirstInputWithBox(SwvExecContext* c, SwvStreamBinding** ppBinding) {
  if (!c->ulActiveInputs || c->aulActiveInputs[0] >= SWV_MAX_BINDINGS) return false;
  SwvStreamBinding* b = &c->aInputs[c->aulActiveInputs[0]];
  *ppBinding = b;
  return !b->ulConstant;
}

DWORD dClip(SwvExecContext* c) { return dSwvClipPrimitives(c, &c->clipper, Codes(c)); }

// ---- triangle lists at the SSE levels ----

struct Strategy {
  bool bTwoPass = false;
  bool bSplit = false;
  bool bMeasure = false;
  // Index into the draw record's cost slots. Bit 0 clear asks for two passes and bit 1 clear asks
  // for splitting, so 0 is both, 1 split only, 2 two passes only and 3 neither.
  DWORD ulCode = 0;
};

// Picks two-pass and split modes from the draw's size, the mode flags and the costs recorded by
// earlier draws. Branches with an empty body leave both modes off.
Strategy ChooseStrategy(SwvExecContext* c, DWORD t, bool bCapable) {
  Strategy st;
  const DWORD fl = Flags(c), mode = c->ulModeFlags;
  SwvDrawRecord* d = Draw(c);
  auto apply = [&](DWORD code) {
    st.ulCode = code;
    // A code asking for two passes is quietly reduced to one when the binding lacks the variants.
    st.bTwoPass = bCapable && !(code & 1);
    st.bSplit = !(code & 2);
  };
  if (fl & (DF_EXTERNAL | DF_KEEP_ONLY)) {
    st.bSplit = t >= SMALL_DRAW && c->ulOutputMode <= 2;
    st.bTwoPass = bCapable;
  } else if (t < SMALL_DRAW || c->ulOutputMode > 2) {
  } else if (mode & SWV_MODE_FIXED_STRATEGY) {
    st.bTwoPass = bCapable && (mode & SWV_MODE_TWO_PASS);
    st.bSplit = (mode & MODE_SPLIT) != 0;
  } else if (!d) {
  } else if (!bCapable) {
    st.bSplit = !(d->ulBest & 2);
  } else if (d->ulCountdown) {
    // While the countdown lasts, the best known code is reused without timing.
    --d->ulCountdown;
    // The best code may have both modes off, which is the case for code 3.
    apply(d->ulBest);
  } else if (uint64_t{t} > uint64_t{c->ulVerticesPerPart} * c->ulCopies) {
    // Only draws larger than one full part for each copy are timed. The trial code rotates in
    // vRecordMeasurement, so successive large draws try the candidates in turn.
    apply(d->ulTrial & 3);
    st.bMeasure = true;
  } else {
    apply(d->ulBest);
  }
  return st;
}

void vRecordMeasurement(SwvExecContext* c, const Strategy& st, ULONGLONG ullElapsed, DWORD t) {
  SwvDrawRecord* d = Draw(c);
  if (!d || !ullElapsed || !t) return;
  // Cost is elapsed time per vertex, which makes draws of different sizes comparable. It is kept
  // at 1 or more because a zero slot means not yet measured.
  const ULONGLONG ullCost = ullElapsed / t;
  const DWORD cost = ullCost > 0xFFFFFFFFull ? 0xFFFFFFFFu : ullCost ? static_cast<DWORD>(ullCost) : 1;
  DWORD& slot = d->aulCost[st.ulCode];
  // A running average that gives the new sample a quarter of the weight: an old cost of 100 and a
  // new one of 60 give (60 + 300) / 4 = 90.
  slot = slot ? static_cast<DWORD>((uint64_t{cost} + 3ull * slot) / 4) : cost;
  // With fewer than two copies only codes 0 and 1 take part, which differ just in the number of
  // passes.
  const DWORD n = c->ulCopies >= 2 ? 4 : 2;
  d->ulTrial = (d->ulTrial + 1) % n;
  bool bAll = true;
  DWORD best = d->ulBest, bestCost = 0;
  for (DWORD k = 0; k < n; ++k) {
    if (!d->aulCost[k]) {
      bAll = false;
      continue;
    }
    // On equal costs the higher code wins, because the comparison accepts equality.
    if (!bestCost || d->aulCost[k] <= bestCost) best = k, bestCost = d->aulCost[k];
  }
  d->ulBest = best;
  // The countdown starts only once every candidate has a cost; until then each large draw is
  // another trial.
  if (bAll) d->ulCountdown = STRATEGY_DRAWS;
}

// Job 0 from the request, its routine selected.
DWORD dFillFirstJob(SwvExecContext* c, SwvPrimJob* j, DWORD ulRebase, DWORD t, bool bMark) {
  const DWORD fl = Flags(c);
  *j = SwvPrimJob{};
  // Positions come from the auxiliary buffer, so dReserveAux and a run that fills it must come
  // before this. The job covers the whole draw; dRunPrimJobs later narrows it when there are
  // several jobs.
  j->flDrawFlags = fl;
  j->ulRebase = ulRebase;
  j->pvIndices = FromWord<const void>(Rp(c, SWV_RP_INDEX_DATA));
  j->pvOutIndices = FromWord<void>(Rp(c, RP_OUT));
  j->pbPrimBytes = FromWord<const BYTE>(Rp(c, RP_BYTES_IN));
  j->pbOutPrimBytes = FromWord<BYTE>(Rp(c, RP_BYTES_OUT));
  j->pulCodes = Codes(c);
  j->pfPositions = reinterpret_cast<const float*>(c->auxOutput.pbData);
  j->ulLast = t - 1;
  j->ulCullDirection = (fl & DF_CULL_NEGATIVE) ? 1 : 0;
  j->ulRunFlags = c->ulRunFlags;
  j->ulCount = Rp(c, RP_COUNT);
  j->ulIndexSize = Rp(c, SWV_RP_INDEX_SIZE);
  j->pContext = c;
  j->ulMark = bMark ? 1 : 0;
  // Per-primitive bytes are compacted along with the indices, so an input array without somewhere
  // to write is refused.
  if (j->pbPrimBytes && !j->pbOutPrimBytes) return SWV_ERR_INVALID;
  return dSwvSelectTriRoutine(j);
}

void APIENTRY vRunPrimJob(PVOID pvJob) { ulSwvRunPrimJob(pvJob); }

// The primitive jobs over the worker parts; their outputs merged behind job 0's: the kept and clipped totals.
DWORD dRunPrimJobs(SwvExecContext* c, DWORD ulRebase, DWORD t, bool bMark, DWORD* pulKept, DWORD* pulClipped,
                   DWORD* pulJobs) {
  SwvPrimJob* jobs = c->aPrimJobs;
  if (DWORD s = dFillFirstJob(c, &jobs[0], ulRebase, t, bMark)) return s;
  const DWORD count = Rp(c, RP_COUNT), isz = Rp(c, SWV_RP_INDEX_SIZE);
  // One job for each full part of primitives, bounded by the copies available and by the job
  // array, and never below one.
  DWORD m = c->ulPrimitivesPerPart ? count / c->ulPrimitivesPerPart : 1;
  if (m > c->ulCopies) m = c->ulCopies;
  if (m > SWV_MAX_COPIES) m = SWV_MAX_COPIES;
  if (m < 1) m = 1;
  // The last job takes the remainder: 1000 primitives over 3 jobs give 333, 333 and 334.
  const DWORD per = count / m;
  for (DWORD k = 1; k < m; ++k) {
    SwvPrimJob& j = jobs[k];
    // Copies 71 words and leaves the first word of each job as it was. The count is tied to the
    // layout of SwvPrimJob and must change with it.
    std::memcpy(reinterpret_cast<DWORD*>(&j) + 1, reinterpret_cast<const DWORD*>(&jobs[0]) + 1, 71 * 4);
    const DWORD first = k * per;
    j.ulCount = k + 1 < m ? per : count - first;
    // Each job reads and writes at its own first primitive, so the jobs' output areas cannot
    // overlap while they run.
    j.pvIndices = static_cast<const BYTE*>(jobs[0].pvIndices) + uint64_t{first} * 3 * isz;
    j.pvOutIndices = static_cast<BYTE*>(jobs[0].pvOutIndices) + uint64_t{first} * 3 * isz;
    if (j.pbPrimBytes) {
      j.pbPrimBytes += first;
      j.pbOutPrimBytes += first;
    }
    if (j.ulMark) {
      // A marking job changes vertex codes, and a vertex may be shared by triangles of different
      // jobs. Each job therefore marks a private copy, and dSwvBatchTriList merges the marks
      // afterwards.
      std::memcpy(c->aMarkers[k].pbData, Codes(c), uint64_t{t} * 4);
      j.pulCodes = reinterpret_cast<DWORD*>(c->aMarkers[k].pbData);
    }
  }
  if (m > 1) jobs[0].ulCount = per;
  // The merge below reads every job's counts and output, so all jobs must have finished when this
  // returns.
  vSwvForkJoin(m, reinterpret_cast<SwvJob*>(jobs), c, vRunPrimJob, sizeof(SwvPrimJob));

  // Merging in ascending job order matters: the kept total never exceeds the next job's first
  // primitive, so a move cannot overwrite output still to be merged. With 100 primitives per job
  // and 80 kept by job 0, job 1's output moves from position 100 to 80. Source and destination may
  // overlap, hence memmove.
  DWORD kept = jobs[0].ulKept, clipped = jobs[0].ulClipped;
  for (DWORD k = 1; k < m; ++k) {
    const SwvPrimJob& j = jobs[k];
    // Each job wrote at its own first primitive; the later ones close up behind the earlier.
    std::memmove(static_cast<BYTE*>(jobs[0].pvOutIndices) + uint64_t{kept} * 3 * isz, j.pvOutIndices,
                 uint64_t{j.ulKept} * 3 * isz);
    if (j.pbOutPrimBytes) std::memmove(jobs[0].pbOutPrimBytes + kept, j.pbOutPrimBytes, j.ulKept);
    kept += j.ulKept;
    clipped += j.ulClipped;
  }
  *pulKept = kept;
  *pulClipped = clipped;
  *pulJobs = m;
  return SWV_OK;
}

}  // namespace

// Replaces the given range with the smallest and largest index actually used. The result is not
// limited to the range passed in, so callers must check it again.
DWORD dSwvScanIndexRange(DWORD ulCount, const void* pvIndices, SwvExecContext* pContext, DWORD ulIndexSize,
                         DWORD* pulFirst, DWORD* pulLast) {
  if (!pvIndices || !pContext || !pulFirst || !pulLast || (ulIndexSize != 2 && ulIndexSize != 4))
    return SWV_ERR_INVALID;
  // With more indices than vertices in the range, or nothing to scan, the given range is left as
  // it is and the call still succeeds.
  if (*pulLast < *pulFirst || ulCount == 0 || ulCount > *pulLast - *pulFirst + 1) return SWV_OK;
  DWORD ulMin, ulMax = 0;
  if (PFN_Routine r = Routine(pContext, ulIndexSize == 4 ? SWV_ROUTINE_SCAN32 : SWV_ROUTINE_SCAN16)) {
    SwvScanJob job{&ulMin, &ulMax, pvIndices, ulCount};
    r(&job);
  } else {
    // Starts at the largest value of the index width, so the first index read always lowers or
    // equals it.
    ulMin = ulIndexSize == 4 ? 0xFFFFFFFFu : 0xFFFFu;
    for (DWORD k = 0; k < ulCount; ++k) {
      const DWORD v = ReadIndex(pvIndices, ulIndexSize, k);
      if (v < ulMin) ulMin = v;
      if (v > ulMax) ulMax = v;
    }
  }
  *pulLast = ulMax;
  *pulFirst = ulMin;
  return SWV_OK;
}

// Runs the program on the eight corners of the cached input box in place of the draw's vertices,
// and reports the draw culled when the combined clip code has a reject bit. Variant, run flags and
// auxiliary buffer must be ready beforehand. The codes and clip totals are overwritten, so a
// surviving draw needs its own run afterwards.
BOOL bSwvCullDrawByBox(SwvExecContext* c) {
  SwvDrawRecord* d = Draw(c);
  SwvStreamBinding* b = nullptr;
  if ((c->ulModeFlags & MODE_NO_BOX_CULL) || !(Flags(c) & DF_KEEP_ONLY) || !d || !(d->flFlags & 1) ||
      !FirstInputWithBox(c, &b) || !b->pfCachedBox || !b->pulCullHistory)
    return FALSE;
  const float* box = b->pfCachedBox;
  float corners[8][3];
  for (DWORD k = 0; k < 8; ++k) {
    // The bits of k choose between the two ends of the box on each axis: corner 5 takes box[3],
    // box[1] and box[5].
    corners[k][0] = box[(k & 1) ? 3 : 0];
    corners[k][1] = box[(k & 2) ? 4 : 1];
    corners[k][2] = box[(k & 4) ? 5 : 2];
  }
  // The binding is borrowed for the corner run, and its base, stride and offset, together with the
  // base vertex and count, are put back before the status is looked at, so a failed run leaves the
  // draw intact.
  const SwvStreamBinding saved = *b;
  const DWORD ulVertices = c->ulVertexCount, ulBase = Rp(c, SWV_RP_BASE_VERTEX);
  b->pbBase = reinterpret_cast<const BYTE*>(corners);
  b->cjStride = 12;
  b->cjOffset = 0;
  Rp(c, SWV_RP_BASE_VERTEX) = 0;  // the corners are vertices 0-7 whatever the draw's base
  c->ulVertexCount = 8;
  const DWORD s = dSwvRunBatch(c);
  b->pbBase = saved.pbBase;
  b->cjStride = saved.cjStride;
  b->cjOffset = saved.cjOffset;
  Rp(c, SWV_RP_BASE_VERTEX) = ulBase;
  c->ulVertexCount = ulVertices;
  // A failed corner run counts as not culled, so the draw goes on through the ordinary path.
  if (s != SWV_OK) return FALSE;
  // The outcome is shifted into a per-binding history word whose lowest bit is the latest result.
  const bool bCulled = (c->ulClipAnd & SWV_CLIP_REJECT_MASK) != 0;
  *b->pulCullHistory = *b->pulCullHistory * 2 + (bCulled ? 1 : 0);
  return bCulled ? TRUE : FALSE;
}

DWORD dSwvSelectTriRoutine(SwvPrimJob* j) {
  // Indexed by the six-bit key below. Entries of -1 are keep-only requests with neither culling
  // nor rejection and end in SWV_ERR_MISSING. Keep-only entries are the same with and without
  // marking.
  static constexpr signed char kRoutine[64] = {
      6,  -1, 4,  1,  5,  2,  3,  0,  10, -1, 8,  1,  9,  2,  7,  0,  28, -1, 26, 23, 27, 24,
      25, 22, 32, -1, 30, 23, 31, 24, 29, 22, 17, -1, 15, 12, 16, 13, 14, 11, 21, -1, 19, 12,
      20, 13, 18, 11, 39, -1, 37, 34, 38, 35, 36, 33, 43, -1, 41, 34, 42, 35, 40, 33};
  if (!j || !j->pContext) return SWV_ERR_MISSING;
  const DWORD fl = j->flDrawFlags;
  // For example, cull and reject with 16-bit indices, no marking and no primitive bytes give 2 + 4
  // + 8 = 14, which selects routine 7.
  const DWORD key = ((fl & DF_KEEP_ONLY) ? 1 : 0) | ((fl & DF_CULL) ? 2 : 0) | ((fl & DF_REJECT) ? 4 : 0) |
                    (j->ulMark ? 0 : 8) | (j->pbPrimBytes ? 16 : 0) | (j->ulIndexSize == 4 ? 32 : 0);
  const int n = kRoutine[key];
  PFN_Routine r = n < 0 ? nullptr : Routine(j->pContext, static_cast<DWORD>(n));
  if (!r) return SWV_ERR_MISSING;
  j->pvRoutine = reinterpret_cast<void*>(r);
  return SWV_OK;
}

DWORD ulSwvRunPrimJob(PVOID pvJob) {
  auto* j = static_cast<SwvPrimJob*>(pvJob);
  reinterpret_cast<PFN_Routine>(j->pvRoutine)(j);
  // Cleared last, so a job that is no longer busy already has its counts and output written.
  j->ulBusy = 0;
  return 0;
}

DWORD vSwvRunLineRoutine(DWORD ulIndexSize, DWORD ulSelector, SwvExecContext* c, SwvPrimJob* j) {
  const DWORD fl = Flags(c);
  // Routines are laid out by selector, index size, clip counting and rejection: selector 0 with
  // 32-bit indices and rejection alone is the base plus 9.
  PFN_Routine r = Routine(c, SWV_ROUTINE_LINE + 4 * ulSelector + (ulIndexSize == 4 ? 8 : 0) +
                                 ((fl & DF_COUNT_CLIPPED) ? 2 : 0) + ((fl & DF_REJECT) ? 1 : 0));
  if (!r) return SWV_ERR_MISSING;
  r(j);
  Rp(c, RP_RESULT1) = j->ulClipped;
  Rp(c, RP_RESULT0) = j->ulKept;
  return SWV_OK;
}

// Runs the vertices, then filters the triangles, and with two passes runs again for the vertices
// that kept triangles use before handing over to the clipper. The early exits along the way each
// set the kept count themselves.
DWORD dSwvBatchTriList(SwvExecContext* c) {
  Range rg;
  if (DWORD s = dCommonSetup(c, 3, &rg)) return s;
  const DWORD fl = Flags(c), count = Rp(c, RP_COUNT), isz = Rp(c, SWV_RP_INDEX_SIZE);
  const bool bCapable = TwoPassCapable(c);
  // A scanned range is the run's; otherwise the draw path's run range, which may be widened to groups.
  DWORD first = rg.ulFirst, last = rg.ulLast, rebase = rg.ulRebase;
  if (!(fl & DF_SCAN)) {
    first = Rp(c, RP_RUN_FIRST);
    last = Rp(c, RP_RUN_LAST);
    if (last < first || last - first >= 0x3FFFFFFFu) return SWV_ERR_INVALID;
    // The run now starts at a different vertex than dCommonSetup assumed, so the rebase has to be
    // worked out again from it.
    rebase = Rp(c, SWV_RP_BASE_VERTEX) - first;
  }
  const DWORD t = last - first + 1;
  Rp(c, SWV_RP_FIRST_VERTEX) = first;
  Rp(c, SWV_RP_LAST_VERTEX) = last;

  const Strategy st = ChooseStrategy(c, t, bCapable);
  c->ulSplit = st.bSplit ? 1 : 0;
  // Must precede the box test and the first run, since both may write positions there.
  if (DWORD s = dReserveAux(c, t)) return s;
  DWORD flRun = 0x09, ulVariant = 0;
  // Without a position-only variant, variant 0 writes every output: they must be bound. A copy-mode
  // binding builds only the position-only variant, without the second stage of two passes.
  const bool bPositionOnly = bCapable || (Draw(c) && Draw(c)->apBound[1]);
  if (fl & (DF_KEEP_ONLY | DF_EXTERNAL)) flRun = bPositionOnly ? 0x08 : 0x09, ulVariant = bPositionOnly ? 1 : 0;
  else if (st.bTwoPass) flRun = 0x0A, ulVariant = 1;
  // dRun sets these again, but the box test comes first and runs with whatever the context holds.
  c->ulVariantIndex = ulVariant;
  c->ulRunFlags = flRun;

  if (c->ulContextFlags & CTX_NOTHING_RUN) {
    Rp(c, RP_RESULT0) = count;
    return SWV_OK;
  }
  if (bSwvCullDrawByBox(c)) {
    Rp(c, RP_RESULT0) = 0;
    return SWV_OK;
  }
  // Stays set only when the coming run is asked to compute a bounding box and there is somewhere
  // to keep it; otherwise it is reset so that no stale box is stored.
  SwvStreamBinding* pBox = nullptr;
  SwvDrawRecord* d = Draw(c);
  if (d && (d->flFlags & 1) && FirstInputWithBox(c, &pBox) && pBox->pfRunBox && pBox->pulBoxValid)
    flRun |= SWV_RUN_BOX;
  else
    pBox = nullptr;

  ULONGLONG ullElapsed = 0;
  ULONGLONG ullStart = st.bMeasure ? pfnSwvReadTimeStamp() : 0;
  if (DWORD s = dRun(c, t, ulVariant, flRun)) return s;
  // Only the vertex runs are timed; index writing and clipping are left out.
  if (st.bMeasure) ullElapsed += pfnSwvReadTimeStamp() - ullStart;
  if (c->ulContextFlags & CTX_RUN_ONLY) {
    Rp(c, RP_RESULT0) = count;
    return SWV_OK;
  }
  // Stored ahead of the rejection exits, so even a draw that is thrown away leaves its box for
  // later draws.
  if (pBox) {
    std::memcpy(pBox->pfRunBox, c->afBox, sizeof c->afBox);
    *pBox->pulBoxValid = 1;
  }

  // The callback indexes with the caller's own numbers, so both arrays are passed shifted back by
  // the first vertex: with first = 100, index 100 lands on entry 0. A rejected batch still makes
  // the call, with zero indices. The output count is in indices and is divided by 3 for triangles.
  if (fl & DF_EXTERNAL) {
    auto pfn = reinterpret_cast<PFN_SwvIndexedClip>(c->pfnClipIndexed);
    DWORD ulOut = 0;
    if (pfn)
      pfn(c->clipper.pvUser, c->auxOutput.pbData - uint64_t{first} * 16, Codes(c) - first,
          FromWord<void>(Rp(c, RP_OUT)), FromWord<const void>(Rp(c, SWV_RP_INDEX_DATA)), &ulOut,
          BatchRejected(c) ? 0 : 3 * count, last, 16);
    Rp(c, RP_RESULT0) = ulOut / 3;
    return SWV_OK;
  }
  if (BatchRejected(c)) {
    Rp(c, RP_RESULT0) = 0;
    return SWV_OK;
  }

  DWORD kept = 0, clipped = 0, m = 1;
  // With no clip bit on any vertex and no culling, every triangle survives and the indices need
  // only be rebased, without the generated routines.
  if (!(c->ulClipOr & SWV_CLIP_CLIP_MASK) && !(fl & DF_CULL)) {
    const void* in = FromWord<const void>(Rp(c, SWV_RP_INDEX_DATA));
    void* out = FromWord<void>(Rp(c, RP_OUT));
    // Bounded as the routines bound them: an index past the run must not name a vertex it did not write.
    for (DWORD k = 0; k < 3 * count; ++k) {
      const DWORD i = ReadIndex(in, isz, k);
      // An index below the run wraps to a large number and is caught by the same upper bound. For
      // a run of 100-149 at base 0, index 120 gives 20, while 90 and 200 both give 49.
      DWORD v = i + rebase;
      if (v > t - 1) v = t - 1;
      // Keep-only output stays in the caller's numbering and is bounded by the last vertex instead
      // of being rebased.
      WriteIndex(out, isz, k, (fl & DF_KEEP_ONLY) ? (i > last ? last : i) : v);
    }
    const BYTE* pbIn = FromWord<const BYTE>(Rp(c, RP_BYTES_IN));
    BYTE* pbOut = FromWord<BYTE>(Rp(c, RP_BYTES_OUT));
    if (pbIn && pbOut) std::memcpy(pbOut, pbIn, count);
    // No job has marked anything on this path, so every vertex is marked for the second run.
    if (st.bTwoPass) std::memset(Codes(c), 0xFF, uint64_t{t} * 4);
    if (d) d->ulKeptPerMille = 1000;
    kept = count;
  } else {
    // Marks serve only the second run, which keep-only draws do not make.
    const bool bMark = st.bTwoPass && !(fl & DF_KEEP_ONLY);
    if (DWORD s = dRunPrimJobs(c, rebase, t, bMark, &kept, &clipped, &m)) return s;
    // Share of triangles kept in thousandths, for instance 100 of 400 gives 250. An empty draw
    // divides by 1.
    if (d && !(fl & DF_KEEP_ONLY)) d->ulKeptPerMille = static_cast<DWORD>(uint64_t{kept} * 1000 / (count ? count : 1));
  }
  Rp(c, RP_RESULT1) = (fl & DF_COUNT_CLIPPED) ? clipped : 0;
  Rp(c, RP_RESULT0) = kept;

  // With nothing kept, no vertex needs its remaining outputs and the second run is skipped.
  if (st.bTwoPass && kept && !(fl & DF_KEEP_ONLY)) {
    DWORD* pulCodes = Codes(c);
    // Only the marker bit is taken from the private copies; the clip bits in the shared codes are
    // already right.
    for (DWORD k = 1; k < m; ++k)
      if (c->aPrimJobs[k].ulMark) {
        const DWORD* pulJob = reinterpret_cast<const DWORD*>(c->aMarkers[k].pbData);
        for (DWORD v = 0; v < t; ++v) pulCodes[v] |= pulJob[v] & SWV_CLIP_MARKER;
      }
    ullStart = st.bMeasure ? pfnSwvReadTimeStamp() : 0;
    if (DWORD s = dRun(c, t, 2, 0x05)) return s;
    if (st.bMeasure) ullElapsed += pfnSwvReadTimeStamp() - ullStart;
  }
  if (!(fl & DF_KEEP_ONLY))
    if (DWORD s = dClip(c)) return s;
  // Draws that returned earlier record nothing, so their trial code comes up again at the next
  // timed draw.
  if (st.bMeasure) vRecordMeasurement(c, st, ullElapsed, t);
  return SWV_OK;
}

// ---- the portable list processor ----

namespace {

// Handles triangles and lines in plain C++, with ulPer giving the indices per primitive. Clipping
// is left to the callers, which also decide which flags apply.
DWORD dSwvProcessListPortable(SwvExecContext* c, DWORD ulPer) {
  Range rg;
  if (DWORD s = dCommonSetup(c, ulPer, &rg)) return s;
  const DWORD fl = Flags(c), count = Rp(c, RP_COUNT), isz = Rp(c, SWV_RP_INDEX_SIZE);
  const bool bTwoPass = TwoPassCapable(c) && !(fl & DF_KEEP_ONLY);
  Rp(c, SWV_RP_FIRST_VERTEX) = rg.ulFirst;
  Rp(c, SWV_RP_LAST_VERTEX) = rg.ulLast;
  c->ulSplit = 0;
  if (DWORD s = dRun(c, rg.ulVertices, TwoPassCapable(c) ? 1 : 0, SWV_RUN_OUTPUTS)) return s;
  if (BatchRejected(c)) {
    Rp(c, RP_RESULT0) = 0;
    return SWV_OK;
  }
  const SwvStreamBinding* pos = PositionOutput(c);
  const BYTE* pbPos = pos ? pos->pbBase + pos->cjOffset : nullptr;
  const DWORD cjPos = pos ? pos->cjStride : 0;
  const void* in = FromWord<const void>(Rp(c, SWV_RP_INDEX_DATA));
  if ((fl & DF_EXTERNAL) && ulPer == 3) {
    auto pfn = reinterpret_cast<PFN_SwvIndexedClip>(c->pfnClipIndexed);
    DWORD ulOut = 0;
    if (pfn && pbPos)
      pfn(c->clipper.pvUser, pbPos - uint64_t{rg.ulFirst} * cjPos, Codes(c) - rg.ulFirst,
          FromWord<void>(Rp(c, RP_OUT)), in, &ulOut, 3 * count, rg.ulLast, cjPos);
    Rp(c, RP_RESULT0) = ulOut / 3;
    return SWV_OK;
  }
  // Culling reads positions from the bound output, so it cannot go ahead without one.
  if ((fl & DF_CULL) && !pbPos) return SWV_ERR_INVALID;
  DWORD* codes = Codes(c);
  void* out = FromWord<void>(Rp(c, RP_OUT));
  const BYTE* pbIn = FromWord<const BYTE>(Rp(c, RP_BYTES_IN));
  BYTE* pbOut = FromWord<BYTE>(Rp(c, RP_BYTES_OUT));
  const DWORD ulLastRun = rg.ulVertices - 1;
  DWORD kept = 0, clipped = 0;
  for (DWORD p = 0; p < count; ++p) {
    DWORD v[3], a[3], ulAnd = ~0u, ulOr = 0;
    for (DWORD k = 0; k < ulPer; ++k) {
      const DWORD i = ReadIndex(in, isz, ulPer * p + k);
      // Two numberings are kept side by side: v is the bounded vertex within the run, used for
      // codes and positions, and a is the caller's index for keep-only output.
      v[k] = i + rg.ulRebase;
      if (v[k] > ulLastRun) v[k] = ulLastRun;
      a[k] = i > rg.ulLast ? rg.ulLast : i;
      ulAnd &= codes[v[k]];
      ulOr |= codes[v[k]];
    }
    // A primitive is dropped only when all its corners share a reject bit; corners outside
    // different planes may still span the view.
    if ((fl & DF_REJECT) && (ulAnd & SWV_CLIP_REJECT_MASK)) continue;
    if (fl & DF_CULL) {
      const float* p0 = reinterpret_cast<const float*>(pbPos + uint64_t{v[0]} * cjPos);
      const float* p1 = reinterpret_cast<const float*>(pbPos + uint64_t{v[1]} * cjPos);
      const float* p2 = reinterpret_cast<const float*>(pbPos + uint64_t{v[2]} * cjPos);
      // Determinant of the corners' x, y and w, whose sign gives the facing without dividing by w.
      // With every w at 1, the corners (0,0), (1,0), (0,1) give +1.
      const float area = p0[3] * (p1[0] * p2[1] - p2[0] * p1[1]) + p1[3] * (p2[0] * p0[1] - p0[0] * p2[1]) +
                         p2[3] * (p0[0] * p1[1] - p1[0] * p0[1]);
      // Negative zero does not count as negative. A zero-area triangle is therefore culled when
      // DF_CULL_NEGATIVE is clear and kept when it is set.
      const bool bNegative = std::signbit(area) && !(area == 0.0f);
      if (bNegative == ((fl & DF_CULL_NEGATIVE) != 0)) continue;
    }
    if ((fl & DF_COUNT_CLIPPED) && (ulOr & SWV_CLIP_CLIP_MASK)) ++clipped;
    if (bTwoPass)
      for (DWORD k = 0; k < ulPer; ++k) codes[v[k]] |= SWV_CLIP_MARKER;
    // The write position never passes the primitive just read, as kept is at most p and its
    // indices are already in v and a.
    for (DWORD k = 0; k < ulPer; ++k) WriteIndex(out, isz, ulPer * kept + k, (fl & DF_KEEP_ONLY) ? a[k] : v[k]);
    if (pbIn && pbOut) pbOut[kept] = pbIn[p];
    ++kept;
  }
  Rp(c, RP_RESULT0) = kept;
  Rp(c, RP_RESULT1) = clipped;
  if (bTwoPass)
    if (DWORD s = dRun(c, rg.ulVertices, 2, SWV_RUN_OUTPUTS)) return s;
  return SWV_OK;
}

}  // namespace

DWORD dSwvBatchTriListPortable(SwvExecContext* c) {
  if (DWORD s = dSwvProcessListPortable(c, 3)) return s;
  // In these modes the result is the index list itself, so there is nothing for the clipper to do.
  if (Flags(c) & (DF_KEEP_ONLY | DF_EXTERNAL)) return SWV_OK;
  return dClip(c);
}

DWORD dSwvBatchLineListPortable(SwvExecContext* c) {
  const DWORD fl = Flags(c);
  // Lines have no facing, and the cull test would read a third corner that a line never fills in.
  // The caller's flags are restored before the status is checked, so an error does not leave them
  // changed.
  Rp(c, SWV_RP_DRAW_FLAGS) = fl & ~DF_CULL;
  const DWORD s = dSwvProcessListPortable(c, 2);
  Rp(c, SWV_RP_DRAW_FLAGS) = fl;
  if (s) return s;
  return (fl & DF_KEEP_ONLY) ? SWV_OK : dClip(c);
}

// ---- lines and points at the SSE levels ----

DWORD dSwvBatchLineList(SwvExecContext* c) {
  Range rg;
  if (DWORD s = dCommonSetup(c, 2, &rg)) return s;
  const DWORD fl = Flags(c);
  Rp(c, SWV_RP_FIRST_VERTEX) = rg.ulFirst;
  Rp(c, SWV_RP_LAST_VERTEX) = rg.ulLast;
  c->ulSplit = 0;
  if (DWORD s = dRun(c, rg.ulVertices, 0, SWV_RUN_OUTPUTS)) return s;
  // The whole batch is dropped only if the draw asked for rejection, unlike the triangle path,
  // which tests it regardless.
  if ((fl & DF_REJECT) && BatchRejected(c)) {
    Rp(c, RP_RESULT0) = 0;
    return SWV_OK;
  }
  SwvPrimJob& j = c->aPrimJobs[0];
  j = SwvPrimJob{};
  j.ulRebase = rg.ulRebase;
  j.pvIndices = FromWord<const void>(Rp(c, SWV_RP_INDEX_DATA));
  j.pvOutIndices = FromWord<void>(Rp(c, RP_OUT));
  j.pulCodes = Codes(c);
  j.ulLast = rg.ulVertices - 1;  // the line routines bound index + rebase by it
  j.ulCount = Rp(c, RP_COUNT);
  if (DWORD s = vSwvRunLineRoutine(Rp(c, SWV_RP_INDEX_SIZE), 0, c, &j)) return s;
  return (fl & DF_KEEP_ONLY) ? SWV_OK : dClip(c);
}

namespace {

// Keep-only points need positions in the auxiliary buffer, which is reserved before the run. A
// capable binding runs the position-only variant; otherwise variant 0 writes the ordinary outputs
// as well.
DWORD dPointRun(SwvExecContext* c, DWORD ulVertices) {
  const bool bKeepOnly = (Flags(c) & DF_KEEP_ONLY) != 0;
  c->ulSplit = 0;
  if (bKeepOnly)
    if (DWORD s = dReserveAux(c, ulVertices)) return s;
  const bool bPositionOnly = bKeepOnly && TwoPassCapable(c);
  return dRun(c, ulVertices, bPositionOnly ? 1 : 0,
              bPositionOnly ? SWV_RUN_AUX_POSITIONS : bKeepOnly ? SWV_RUN_AUX_POSITIONS | SWV_RUN_OUTPUTS : SWV_RUN_OUTPUTS);
}

// There is no index list here: the count is the number of vertices. Zero is therefore an error,
// whereas indexed draws accept an empty count.
DWORD dPointListSetup(SwvExecContext* c, DWORD* pulCount) {
  Rp(c, RP_RESULT0) = Rp(c, RP_RESULT1) = 0;
  const DWORD count = Rp(c, RP_COUNT);
  if (count == 0 || count >= 0x3FFFFFFFu || !Rp(c, RP_OUT)) return SWV_ERR_INVALID;
  const DWORD isz = Rp(c, SWV_RP_INDEX_SIZE);
  if (isz != 2 && isz != 4) return SWV_ERR_INVALID;
  *pulCount = count;
  return SWV_OK;
}

}  // namespace

DWORD dSwvBatchPointList(SwvExecContext* c) {
  DWORD count;
  if (DWORD s = dPointListSetup(c, &count)) return s;
  const DWORD fl = Flags(c);
  if (DWORD s = dPointRun(c, count)) return s;
  // Points are tested against the clip mask where other lists use the reject mask. The kept count
  // is still zero from the set-up.
  if ((fl & DF_REJECT) && (c->ulClipAnd & SWV_CLIP_CLIP_MASK)) return SWV_OK;
  PFN_Routine r = Routine(c, SWV_ROUTINE_POINT_LIST + (Rp(c, SWV_RP_INDEX_SIZE) == 4 ? 2 : 0) + ((fl & DF_REJECT) ? 1 : 0));
  if (!r) return SWV_ERR_MISSING;
  // Filled by position. The null index pointer, zero rebase and last vertex count - 1 describe
  // vertices taken in sequence.
  SwvPointJob j{nullptr, FromWord<void>(Rp(c, RP_OUT)), Codes(c), 0, count, 0, count - 1};
  r(&j);
  Rp(c, RP_RESULT0) = j.ulResult;
  Rp(c, RP_RESULT1) = 0;
  return (fl & DF_KEEP_ONLY) ? SWV_OK : dSwvEmitPoints(c, &c->clipper);
}

DWORD dSwvBatchIndexedPoints(SwvExecContext* c) {
  Range rg;
  if (DWORD s = dCommonSetup(c, 1, &rg)) return s;
  const DWORD fl = Flags(c), count = Rp(c, RP_COUNT);
  Rp(c, SWV_RP_FIRST_VERTEX) = rg.ulFirst;
  Rp(c, SWV_RP_LAST_VERTEX) = rg.ulLast;
  if (DWORD s = dPointRun(c, rg.ulVertices)) return s;
  if ((fl & DF_REJECT) && (c->ulClipAnd & SWV_CLIP_CLIP_MASK)) return SWV_OK;
  PFN_Routine r =
      Routine(c, SWV_ROUTINE_INDEXED_POINT + (Rp(c, SWV_RP_INDEX_SIZE) == 4 ? 2 : 0) + ((fl & DF_REJECT) ? 1 : 0));
  if (!r) return SWV_ERR_MISSING;
  SwvPointJob j{FromWord<const void>(Rp(c, SWV_RP_INDEX_DATA)), FromWord<void>(Rp(c, RP_OUT)), Codes(c),
                rg.ulRebase, count, 0, rg.ulVertices - 1};
  r(&j);
  Rp(c, RP_RESULT0) = j.ulResult;
  // Indexed points are reported as class 3 and keep using the index list; their vertices are not
  // moved, unlike those of dSwvEmitPoints.
  if (!(fl & DF_KEEP_ONLY)) vPrimitiveCallback(c, 3, j.ulResult);
  return SWV_OK;
}

DWORD dSwvBatchPointListPortable(SwvExecContext* c) {
  DWORD count;
  if (DWORD s = dPointListSetup(c, &count)) return s;
  const DWORD fl = Flags(c), isz = Rp(c, SWV_RP_INDEX_SIZE);
  c->ulSplit = 0;
  if (DWORD s = dRun(c, count, 0, SWV_RUN_OUTPUTS)) return s;
  if ((fl & DF_REJECT) && BatchRejected(c)) return SWV_OK;
  const DWORD* codes = Codes(c);
  void* out = FromWord<void>(Rp(c, RP_OUT));
  DWORD kept = 0;
  for (DWORD i = 0; i < count; ++i) {
    // A point is one vertex, so any clip bit in its code drops it.
    if ((fl & DF_REJECT) && (codes[i] & SWV_CLIP_CLIP_MASK)) continue;
    WriteIndex(out, isz, kept++, i);
  }
  Rp(c, RP_RESULT0) = kept;
  return (fl & DF_KEEP_ONLY) ? SWV_OK : dSwvEmitPoints(c, &c->clipper);
}

DWORD dSwvBatchIndexedPointsPortable(SwvExecContext* c) {
  Range rg;
  if (DWORD s = dCommonSetup(c, 1, &rg)) return s;
  const DWORD fl = Flags(c), count = Rp(c, RP_COUNT), isz = Rp(c, SWV_RP_INDEX_SIZE);
  Rp(c, SWV_RP_FIRST_VERTEX) = rg.ulFirst;
  Rp(c, SWV_RP_LAST_VERTEX) = rg.ulLast;
  c->ulSplit = 0;
  if (DWORD s = dRun(c, rg.ulVertices, 0, SWV_RUN_OUTPUTS)) return s;
  if ((fl & DF_REJECT) && BatchRejected(c)) return SWV_OK;
  const DWORD* codes = Codes(c);
  const void* in = FromWord<const void>(Rp(c, SWV_RP_INDEX_DATA));
  void* out = FromWord<void>(Rp(c, RP_OUT));
  DWORD kept = 0;
  for (DWORD k = 0; k < count; ++k) {
    DWORD v = ReadIndex(in, isz, k) + rg.ulRebase;
    // As in the triangle path, this bound also catches indices below the run, which wrap to large
    // values.
    if (v > rg.ulVertices - 1) v = rg.ulVertices - 1;
    if ((fl & DF_REJECT) && (codes[v] & SWV_CLIP_CLIP_MASK)) continue;
    WriteIndex(out, isz, kept++, v);
  }
  Rp(c, RP_RESULT0) = kept;
  if (!(fl & DF_KEEP_ONLY)) vPrimitiveCallback(c, 3, kept);
  return SWV_OK;
}

// Reports the points as one range starting at vertex 0, first closing the gaps left by dropped
// points in the position output. RP_RESULT0 and the index list must already be written.
DWORD dSwvEmitPoints(SwvExecContext* c, SwvClipper* pClipper) {
  if (!c || !pClipper) return SWV_ERR_MISSING;
  const DWORD count = Rp(c, RP_COUNT), kept = Rp(c, RP_RESULT0);
  auto report = [&](DWORD n) {
    if (pClipper->pfnRange) pClipper->pfnRange(pClipper->pvUser, 2, 0, n);
  };
  if (kept == count) {
    report(count);
    return SWV_OK;
  }
  // Nothing is reported when no point survived.
  if (!kept) return SWV_OK;
  if (const SwvStreamBinding* pos = PositionOutput(c)) {
    BYTE* pb = const_cast<BYTE*>(pos->pbBase);
    const DWORD isz = Rp(c, SWV_RP_INDEX_SIZE);
    const void* idx = FromWord<const void>(Rp(c, RP_OUT));
    for (DWORD j = 0; j < kept; ++j) {
      const DWORD v = ReadIndex(idx, isz, j);
      // Indices from the portable point list ascend, so the source is never before its target and
      // no unread vertex is overwritten. With 0, 2 and 5 kept, vertex 2 moves to place 1 and
      // vertex 5 to place 2.
      if (v != j && v < count) std::memmove(pb + uint64_t{j} * pos->cjStride, pb + uint64_t{v} * pos->cjStride, pos->cjStride);
    }
  }
  report(kept);
  return SWV_OK;
}

DWORD dSwvBatchNoKind(SwvExecContext*) { return SWV_ERR_INVALID; }

// Fills the nine kinds that a table refuses; each one answers SWV_ERR_INVALID.
#define SWV_NO_KINDS_4_TO_12                                                                              \
  dSwvBatchNoKind, dSwvBatchNoKind, dSwvBatchNoKind, dSwvBatchNoKind, dSwvBatchNoKind, dSwvBatchNoKind, \
      dSwvBatchNoKind, dSwvBatchNoKind, dSwvBatchNoKind

// Entries go by primitive kind: 0 triangles, 1 lines, 2 points, 3 indexed points. This table uses
// no generated primitive routines, although the index scan may still call one.
const SwvBatchTable SwvBatchTableBasic = {{dSwvBatchTriListPortable, dSwvBatchLineListPortable,
                                           dSwvBatchPointListPortable, dSwvBatchIndexedPointsPortable,
                                           SWV_NO_KINDS_4_TO_12},
                                          "basic"};
const SwvBatchTable SwvBatchTableFourKind = {
    {dSwvBatchTriList, dSwvBatchLineList, dSwvBatchPointList, dSwvBatchIndexedPoints, SWV_NO_KINDS_4_TO_12},
    "four-kind"};
// Differs from the four-kind table only in kinds 4 to 12, which all go to dSwvBatchConverted
// instead of being refused.
const SwvBatchTable SwvBatchTableFull = {{dSwvBatchTriList, dSwvBatchLineList, dSwvBatchPointList,
                                          dSwvBatchIndexedPoints, dSwvBatchConverted, dSwvBatchConverted,
                                          dSwvBatchConverted, dSwvBatchConverted, dSwvBatchConverted,
                                          dSwvBatchConverted, dSwvBatchConverted, dSwvBatchConverted,
                                          dSwvBatchConverted},
                                         "full"};

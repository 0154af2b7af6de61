// Primitive list conversion: kinds 4-12 (strips, adjacency, restart indices, non-indexed forms) become one of
// the four list kinds the batch processors read, written into the execution context's index-list buffer.
#include "swvertex/swv_list_convert.h"

#include <cstdint>

#include "swvertex/swv_batch.h"
#include "swvertex/swv_engine.h"
#include "swvertex/swv_exec_context.h"
#include "swvertex/swv_program.h"
#include "swvertex/swv_run.h"

namespace {

constexpr DWORD RP_SECOND = 4, RP_COUNT = 5, RP_INDICES = 6, RP_VERTICES = 7, RP_RUN_FIRST = 16, RP_RUN_LAST = 17;

// The constant table of kinds and classes (class: 0 point, 1 line, 2 triangle, 3 line with adjacency, 4
// triangle with adjacency).
struct SwvKindTable {
  BYTE abPerByClass[5];       // vertices per primitive
  BYTE abAdvanceByClass[5];   // strip advance
  BYTE abClass[13];           // by kind
  BYTE abStrip[13];
  BYTE abAdjacency[13];
  BYTE abListKind[13];        // the list kind after conversion
  BYTE abWithoutAdjacency[13];
  signed char aacAdjStrip[3][6];  // triangle strip with adjacency: first, middle and last primitives
  BYTE abSkipTriangles[6];    // adjacency skip masks
  BYTE abSkipLines[4];
};
constexpr SwvKindTable kKinds = {
    {1, 2, 3, 4, 6},
    {1, 1, 1, 1, 2},
    {2, 1, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4},
    {0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1},
    {0, 1, 2, 3, 3, 1, 1, 0, 0, 1, 1, 0, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8},
    {{0, 1, 2, 6, 4, 3}, {0, -2, 2, 6, 4, 3}, {0, -2, 2, 5, 4, 3}},
    {0, 1, 0, 1, 0, 1},
    {1, 0, 0, 1},
};

DWORD* Rp(SwvExecContext* c) { return c->aulRunParams; }
template <typename T>
T* FromWord(DWORD w) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(w));
}
DWORD Word(const void* p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

struct Walk {
  DWORD kind, cls, per, advance;
  bool bStrip, bDrop;
  // Source: indices (null for a non-indexed draw, whose index k is k itself), their size and count.
  const BYTE* pbIn;
  DWORD isz, n;
  // Output: 32-bit or 16-bit values, the count written and their range.
  BYTE* pbOut;
  DWORD osz, written = 0, primitives = 0, lo = 0xFFFFFFFFu, hi = 0;

  DWORD At(DWORD k) const {
    if (!pbIn) return k;
    return isz == 4 ? reinterpret_cast<const DWORD*>(pbIn)[k] : reinterpret_cast<const WORD*>(pbIn)[k];
  }
  bool Restart(DWORD k) const { return pbIn && At(k) == (isz == 4 ? 0xFFFFFFFFu : 0xFFFFu); }
  bool Skipped(DWORD p) const {
    if (!bDrop) return false;
    return cls == 4 ? kKinds.abSkipTriangles[p] != 0 : cls == 3 ? kKinds.abSkipLines[p] != 0 : false;
  }
  LONG Position(DWORD pattern, DWORD p) const { return cls == 4 && bStrip ? kKinds.aacAdjStrip[pattern][p] : LONG(p); }
  // One primitive from its first index; false when one of its positions lies outside [lo, end) or on a
  // restart index (it is then not drawn).
  bool Emit(DWORD start, DWORD begin, DWORD end, DWORD pattern) {
    DWORD v[6];
    for (DWORD p = 0; p < per; ++p) {
      const LONG at = static_cast<LONG>(start) + Position(pattern, p);
      if (at < static_cast<LONG>(begin) || static_cast<DWORD>(at) >= end || Restart(static_cast<DWORD>(at)))
        return false;
      v[p] = At(static_cast<DWORD>(at));
    }
    for (DWORD p = 0; p < per; ++p) {
      if (Skipped(p)) continue;
      if (osz == 4) reinterpret_cast<DWORD*>(pbOut)[written] = v[p];
      else reinterpret_cast<WORD*>(pbOut)[written] = static_cast<WORD>(v[p]);
      ++written;
      if (v[p] < lo) lo = v[p];
      if (v[p] > hi) hi = v[p];
    }
    ++primitives;
    return true;
  }
  bool RestartWithin(DWORD from, DWORD count) const {
    for (DWORD k = from; k < from + count && k < n; ++k)
      if (Restart(k)) return true;
    return false;
  }
  void Run() {
    if (!bStrip) {
      for (DWORD k = 0; k + per <= n; k += per) Emit(k, k, k + per, 0);
      return;
    }
    // Strips restart just after a restart index; a strip with adjacency takes its first pattern after a
    // start and its last one where no further primitive follows.
    DWORD segment = 0, pos = 0;
    while (pos + per <= n) {
      DWORD r = pos;
      bool bRestart = false;
      for (; r < pos + per; ++r)
        if (Restart(r)) {
          bRestart = true;
          break;
        }
      if (bRestart) {
        pos = segment = r + 1;
        continue;
      }
      const DWORD next = pos + advance;
      const bool bLast = next + per > n || RestartWithin(next, per);
      const DWORD pattern = pos == segment ? 0 : bLast ? 2 : 1;
      Emit(pos, segment, n, pattern);
      pos = next;
    }
  }
};

}  // namespace

DWORD dSwvConvertToList(SwvExecContext* c) {
  if (!c) return SWV_ERR_INVALID;
  DWORD* w = Rp(c);
  const DWORD kind = w[SWV_RP_KIND];
  if (kind >= 13) return SWV_ERR_INVALID;
  c->ulIndexListReplaced = 0;
  const BYTE* pbIn = FromWord<const BYTE>(w[SWV_RP_INDEX_DATA]);
  const bool bIndexed = pbIn && w[RP_INDICES];
  if (pbIn && w[RP_COUNT]) return SWV_OK;
  const DWORD isz = w[SWV_RP_INDEX_SIZE] == 4 ? 4 : 2;
  Walk k{};
  k.kind = kind;
  k.cls = kKinds.abClass[kind];
  k.per = kKinds.abPerByClass[k.cls];
  k.advance = kKinds.abAdvanceByClass[k.cls];
  k.bStrip = kKinds.abStrip[kind] != 0;
  k.bDrop = kKinds.abAdjacency[kind] && !w[RP_SECOND];
  k.pbIn = bIndexed ? pbIn : nullptr;
  k.isz = isz;
  k.n = bIndexed ? w[RP_INDICES] : w[RP_VERTICES];
  if (!k.n) return SWV_OK;
  // A triangle strip with adjacency of 7 indices or vertices or fewer draws nothing.
  if (kind == 12 && k.n <= 7) {
    w[RP_COUNT] = 0;
    return SWV_OK;
  }
  const DWORD outPer = k.bDrop ? (k.cls == 4 ? 3 : 2) : k.per;
  if (bIndexed) {
    DWORD lo = 0xFFFFFFFFu, hi = 0;
    for (DWORD i = 0; i < k.n; ++i) {
      const DWORD v = k.At(i);
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    w[SWV_RP_BASE_VERTEX] = w[SWV_RP_FIRST_VERTEX] = w[RP_RUN_FIRST] = lo;
    w[SWV_RP_LAST_VERTEX] = w[RP_RUN_LAST] = hi;
    const bool bRestartInRange = isz == 4 ? (lo == 0xFFFFFFFFu || hi == 0xFFFFFFFFu) : hi == 0xFFFF;
    if (!k.bStrip && !k.bDrop) {
      w[RP_COUNT] = k.n / k.per;
      return SWV_OK;
    }
    if (k.bStrip && w[RP_SECOND] && (kind == 6 || kind == 8 || kind == 10) && !bRestartInRange) {
      w[RP_COUNT] = k.n < k.per ? 0 : (k.n - k.per) / k.advance + 1;
      return SWV_OK;
    }
  }
  // Every primitive advances at least one index: the count bounds the output.
  k.osz = bIndexed ? isz : 4;
  const uint64_t cj = uint64_t{k.n} * outPer * k.osz;
  if (cj > 0xFFFFFFFFu) return SWV_ERR_NOMEMORY;
  if (dSwvBufReserve(cj ? static_cast<DWORD>(cj) : 4, &c->indexList)) return SWV_ERR_NOMEMORY;
  k.pbOut = c->indexList.pbData;
  k.Run();
  if (!k.written) k.lo = k.hi = 0;
  w[SWV_RP_BASE_VERTEX] = w[SWV_RP_FIRST_VERTEX] = w[RP_RUN_FIRST] = bIndexed ? k.lo : 0;
  w[SWV_RP_LAST_VERTEX] = w[RP_RUN_LAST] = bIndexed ? k.hi : k.n - 1;
  w[SWV_RP_INDEX_SIZE] = k.osz;
  w[RP_INDICES] = k.written;
  w[RP_COUNT] = k.primitives;
  if (k.bDrop) w[SWV_RP_KIND] = kKinds.abWithoutAdjacency[kind];
  w[SWV_RP_INDEX_DATA] = Word(c->indexList.pbData);
  c->ulIndexListReplaced = 1;
  return SWV_OK;
}

namespace {

// The class the second-stage program gathers: the vertices-per-primitive code its input routines were made
// for (the value its opcode 120 declared).
bool SecondStageClass(const SwvExecContext* c, const SwvCompiledVariant* v, DWORD* pClass) {
  if (!v || !c->inputRoutines.pbData) return false;
  const auto* e = reinterpret_cast<const SwvInputRoutineEntry*>(c->inputRoutines.pbData);
  const DWORD n = c->inputRoutines.cjUsed / sizeof(SwvInputRoutineEntry);
  for (DWORD i = 0; i < n; ++i)
    if (e[i].ulIndexForm < SWV_INPUT_ROUTINES && e[i].lOffset == v->alInputRoutines[e[i].ulIndexForm]) {
      *pClass = e[i].ulValue;
      return true;
    }
  return false;
}

// Variant 3 over the vertex range into the packed outputs, then the second-stage program once per
// primitive into the bound output streams; the draw's results stay 0.
DWORD dRunTwoStages(SwvExecContext* c, DWORD kind) {
  DWORD* w = Rp(c);
  DWORD cls;
  const auto* pSecond = FromWord<const SwvCompiledVariant>(w[RP_SECOND]);
  if (!SecondStageClass(c, pSecond, &cls) || cls != kKinds.abClass[kind]) return SWV_ERR_MISSING;
  if (DWORD s = dSwvConvertToList(c)) return s;
  w[SWV_RUN_PARAM_WORDS] = w[SWV_RUN_PARAM_WORDS + 1] = 0;
  if (!w[RP_COUNT]) return SWV_OK;
  // A walked strip is a list of whole primitives now: its gather routine must be the list form.
  if (c->ulIndexListReplaced && kKinds.abStrip[kind]) w[SWV_RP_KIND] = kind - 1;
  if (w[SWV_RP_LAST_VERTEX] < w[SWV_RP_FIRST_VERTEX]) return SWV_ERR_INVALID;
  c->ulVariantIndex = 3;
  c->ulVertexCount = w[SWV_RP_LAST_VERTEX] - w[SWV_RP_FIRST_VERTEX] + 1;
  c->ulRunFlags = SWV_RUN_PACKED;
  if (DWORD s = dSwvRunBatch(c)) return s;
  c->ulVariantIndex = SWV_VARIANT_SECOND_STAGE;
  c->ulVertexCount = w[RP_COUNT];
  c->ulRunFlags = SWV_RUN_OUTPUTS;
  const DWORD s = dSwvRunBatch(c);
  w[SWV_RUN_PARAM_WORDS] = w[SWV_RUN_PARAM_WORDS + 1] = 0;
  return s;
}

}  // namespace

DWORD dSwvBatchConverted(SwvExecContext* c) {
  if (!c) return SWV_ERR_INVALID;
  DWORD* w = Rp(c);
  if (!w[RP_COUNT] && !w[RP_INDICES] && !w[RP_VERTICES]) return SWV_OK;
  const DWORD kind = w[SWV_RP_KIND];
  if (kind >= 13) return SWV_ERR_INVALID;
  if (w[RP_SECOND]) return dRunTwoStages(c, kind);
  if (DWORD s = dSwvConvertToList(c)) return s;
  w[SWV_RP_KIND] = kKinds.abListKind[kind];
  if (!w[RP_COUNT] || !c->pBatchTable) return SWV_OK;
  return c->pBatchTable->apfnKind[kKinds.abListKind[kind]](c);
}

// Compile driver steps.
#include "swvertex/swv_compile.h"

#include "swvertex/swv_operands.h"

namespace {

struct Entry {
  DWORD a, b;
};
constexpr DWORD kIfCompare = 2, kIfBool = 1;
constexpr DWORD kBreak = 1, kContinue = 2, kLoop = 3, kWhile = 4;

DWORD Count(const SwvBuffer& l) { return l.cjUsed / sizeof(Entry); }
Entry* At(SwvBuffer& l, DWORD i) { return reinterpret_cast<Entry*>(l.pbData) + i; }
bool Push(SwvBuffer& l, DWORD a, DWORD b) {
  if (uint64_t{l.cjUsed} + sizeof(Entry) > 0x7FFFFFFF || dSwvBufReserve(l.cjUsed + sizeof(Entry), &l) != SWV_OK)
    return false;
  *At(l, Count(l)) = {a, b};
  l.cjUsed += sizeof(Entry);
  return true;
}
DWORD LabelOf(const SwvIlInstr& in, DWORD k) { return ulSwvIlSourceReg(pSwvIlSource(in, k)); }

// The function table's entry for the label, or null.
Entry* Function(SwvEmitter* e, DWORD label) {
  SwvBuffer& f = e->aSideLists[SWV_SIDE_FUNCTIONS];
  for (DWORD i = 0; i < Count(f); ++i)
    if (At(f, i)->a == label) return At(f, i);
  return nullptr;
}

// A body scan: the function's start records whether a nesting level encloses a call of it.
DWORD RecordFunction(SwvEmitter* e, const SwvIlInstr* list, DWORD n, DWORD label, DWORD depth) {
  for (DWORD i = 0; i < n; ++i) {
    if (ulSwvIlOpcode(list[i]) != 50 || LabelOf(list[i], 0) != label) continue;
    const DWORD flag = depth > 0 ? 1 : 0;
    if (Entry* f = Function(e, label)) {
      f->b |= flag;
    } else if (!Push(e->aSideLists[SWV_SIDE_FUNCTIONS], label, flag)) {
      return SWV_ERR_NOMEMORY;
    }
  }
  return SWV_OK;
}

}  // namespace

DWORD dSwvScanBranchNesting(SwvEmitter* pEmitter, const SwvIlInstr* pList, DWORD ulCount, DWORD ulLabel, DWORD ulDepth) {
  if (!pEmitter || (ulCount && !pList)) return SWV_ERR_MISSING;
  if (ulLabel != static_cast<DWORD>(SWV_LABEL_MAIN)) return RecordFunction(pEmitter, pList, ulCount, ulLabel, ulDepth);
  SwvBuffer& ifs = pEmitter->aSideLists[SWV_SIDE_IF_STACK];
  SwvBuffer& loops = pEmitter->aSideLists[SWV_SIDE_LOOP_STACK];
  DWORD depth = ulDepth, status = SWV_OK;
  for (DWORD i = 0; i < ulCount && status == SWV_OK; ++i) {
    const SwvIlInstr& in = pList[i];
    const DWORD op = ulSwvIlOpcode(in);
    if (op == 50) break;  // the function bodies follow
    switch (op) {
      case 52: case 53: case 111: case 112: {
        const DWORD kind = op == 53 ? kIfBool : kIfCompare;
        if (!Push(ifs, 0, kind)) status = SWV_ERR_NOMEMORY;
        if (kind == kIfCompare) ++depth;
        break;
      }
      case 41:
        if (Count(ifs)) {
          if (At(ifs, Count(ifs) - 1)->b == kIfCompare && depth) --depth;
          ifs.cjUsed -= sizeof(Entry);
        }
        break;
      case 6: case 7: case 101: case 102:
      case 16: case 17: case 106: case 107:
        if (!Push(loops, 0, (op == 6 || op == 7 || op == 101 || op == 102) ? kBreak : kContinue)) status = SWV_ERR_NOMEMORY;
        ++depth;
        break;
      case 62: case 113:
        if (!Push(loops, 0, op == 62 ? kLoop : kWhile)) status = SWV_ERR_NOMEMORY;
        break;
      case 42:
        while (Count(loops)) {
          const DWORD kind = At(loops, Count(loops) - 1)->b;
          loops.cjUsed -= sizeof(Entry);
          if (kind == kLoop || kind == kWhile) break;
          if (depth) --depth;
        }
        break;
      case 115: case 116: case 117:
        ++depth;
        break;
      case 8: case 9: {
        const DWORD label = LabelOf(in, op == 8 ? 0 : 1);
        const Entry* f = Function(pEmitter, label);
        if (!f || !(f->b & 1)) status = RecordFunction(pEmitter, pList, ulCount, label, depth);
        break;
      }
      default: break;
    }
  }
  ifs.cjUsed = loops.cjUsed = 0;
  return status;
}

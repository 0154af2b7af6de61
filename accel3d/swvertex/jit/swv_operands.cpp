// IL register addressing, instruction queries, source loads with their constants and modifiers, and the
// relative offsets with their cache.
#include "swvertex/swv_operands.h"

#include <cstring>
#include <utility>

#include "swvertex/swv_stage.h"
#include "swvertex/swv_x86.h"

namespace {

SwvExecContext* Ctx(SwvCodegen* r) { return static_cast<SwvExecContext*>(r->ops.apSlot[SWV_CG_CONTEXT]); }
SwvRegAlloc* Alloc(SwvCodegen* r) { return static_cast<SwvRegAlloc*>(r->ops.apSlot[SWV_CG_REGALLOC]); }
SwvEmitter* Em(SwvCodegen* r) { return static_cast<SwvEmitter*>(r->ops.apSlot[SWV_CG_EMITTER]); }
// Maps a generic operation to the instruction number for the emitter's instruction-set level. It
// dereferences the emitter unchecked, so callers test Ready first.
DWORD LevelOp(SwvCodegen* r, DWORD op) { return Em(r)->levelOps.aulOp[op]; }
// The slot holds the flag word itself, cast to a pointer type, not an address. Bit 0x20 turns off
// the literal-list lookup in vSwvLoadSource, and bit 0 leaves a pending negation on the slot.
DWORD ModeWord(SwvCodegen* r) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(r->ops.apSlot[SWV_CG_MODE]));
}
bool Ready(SwvCodegen* r) { return r && Em(r) && Em(r)->ulStatus == SWV_EMIT_READY; }
// The first failure wins: once the status has left SWV_EMIT_READY, a later call changes nothing,
// and entry points that test Ready return without emitting.
void Fail(SwvCodegen* r, DWORD ulStatus) {
  if (Ready(r)) Em(r)->ulStatus = ulStatus;
}
bool IsReg(const SwvOperand& op) { return ulSwvMode(op) == SWV_AM_REG; }
// A key from ulSwvRegisterAddress is also a byte displacement from the register-file base, so a
// cache key converts directly to a memory operand.
SwvOperand SlotForm(DWORD key) { return SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(key)); }
const SwvOperand kEax = SwvRegOperand(SWV_REG_GP32 | 0);
constexpr DWORD kMemDisp32SibBase = SWV_AM_SIB1 + 2;  // [base + index + disp32]
constexpr DWORD kEdxSlot = 4;  // the allocator's fixed slot of edx
enum : DWORD {
  kMovdXmm = 116, kPcmpgtd = 126, kPand = 135, kPandn = 136, kPor = 137, kPxor = 138, kPaddd = 141,
  kPslld = 143, kMovdqa = 151
};

using PFN_Splat = void (*)(SwvCodegenOps*, SwvOperand, SwvOperand);
using PFN_Compare = void (*)(SwvCodegenOps*, SwvOperand, SwvOperand, DWORD);

// Slot numbers count from SWV_CG_PRIMITIVES. The gather and compare users below treat a null entry
// as an unsupported operation.
constexpr DWORD kSlotSplat = 5, kSlotCompare = 13;
void* Primitive(SwvCodegen* r, DWORD slot) { return r->ops.apSlot[SWV_CG_PRIMITIVES + slot]; }

bool HasSse2(SwvCodegen* r) { return (Em(r)->ulIsaLevel & SWV_ISA_SSE2) != 0; }

constexpr DWORD kIndexLoopBit = 1u << 10;
// Register number in bits 0-6, component in bits 7-8; bit 10 selects the loop counter, whose
// number is forced to 0. For example 0x083 gives address register 3, component 1, and 0x483 gives
// loop register 0, component 1.
DWORD IndexRegister(DWORD ulRelAddr) {
  if (ulRelAddr & kIndexLoopBit) return ulSwvIlReg(SWV_RT_LOOP, 0, (ulRelAddr >> 7) & 3);
  return ulSwvIlReg(SWV_RT_ADDRESS, ulRelAddr & 0x7F, (ulRelAddr >> 7) & 3);
}

}  // namespace

// ---- addressing ----

LONG lSwvFindInputRemap(const SwvExecContext* pContext, DWORD ulIlReg) {
  // The result is a position in the list, not a register; -1 means not listed, which is also the
  // answer while the switch is off. ulSwvRegisterAddress turns position k into pool entry
  // SWV_POOL_BROADCAST + k.
  if (!pContext || !pContext->pBroadcastList || !pContext->ulBroadcastSwitch) return -1;
  const DWORD N = ulSwvIlRegNumber(ulIlReg), C = ulSwvIlRegComponent(ulIlReg);
  for (DWORD i = 0; i < pContext->ulBroadcastCount; ++i) {
    const DWORD e = pContext->pBroadcastList[i];
    // An entry packs the register number in bits 0-15 and the component in bits 16-17, so 0x20005
    // stands for component 2 of register 5.
    if ((e & 0xFFFF) == N && ((e >> 16) & 3) == C) return static_cast<LONG>(i);
  }
  return -1;
}

// Returns a byte offset into the register file, which serves both as the allocator's cache key and
// as a displacement. SWV_KEY_NONE means the register has no slot, and callers must test for it
// before building an operand.
DWORD ulSwvRegisterAddress(const SwvExecContext* pContext, DWORD ulIlReg) {
  if (!pContext) return SWV_KEY_NONE;
  const DWORD T = ulSwvIlRegType(ulIlReg), N = ulSwvIlRegNumber(ulIlReg), C = ulSwvIlRegComponent(ulIlReg);
  if (T == SWV_RT_NUMBER) return N;
  if (T == 31 || T == SWV_RT_LITERAL || T == 35) {
    // Types 31 and 35 live in the literal region too; a reference past the region has no slot.
    const LONG lLit = pContext->alRegionOffset[SWV_RT_LITERAL];
    // Literals are 16-byte rows with one 4-byte word per component: register 3, component 2 is at
    // byte 56. Such a word is one scalar and needs a broadcast before it can be used in all four
    // lanes.
    const DWORD cjOff = 16 * N + 4 * C;
    if (lLit < 0 || cjOff >= SWV_LITERAL_REGION_BYTES) return SWV_KEY_NONE;
    return static_cast<DWORD>(lLit) + cjOff;
  }
  const LONG lBase = pContext->alRegionOffset[T];
  // A negative region offset marks a file that this context does not have.
  if (lBase < 0) return SWV_KEY_NONE;
  const DWORD B = static_cast<DWORD>(lBase);
  const DWORD* L = pContext->aulLimits;
  switch (T) {
    case SWV_RT_POOL: return N < SWV_POOL_ENTRIES ? B + 16 * N : SWV_KEY_NONE;
    case SWV_RT_INT: return N < L[SWV_L_INT_CONSTS] ? B + 16 * N + 4 * C : SWV_KEY_NONE;
    case SWV_RT_BOOL: return N < L[SWV_L_BOOL_CONSTS] ? B + 4 * N : SWV_KEY_NONE;
    // The 32-byte stride must agree with the shift by 5 in vSwvLoadRelativeSource, which computes
    // the same address at run time.
    case SWV_RT_LOOP: return N < L[SWV_L_LOOPS] ? B + 32 * N + 4 * C : SWV_KEY_NONE;
    case SWV_RT_FLOAT: {
      const LONG k = lSwvFindInputRemap(pContext, ulIlReg);
      // The remap is tried before the limit test, so a listed constant resolves to its pool entry
      // whatever its number. This key counts from the start of the register file, without the
      // float region's base.
      if (k >= 0) return (SWV_POOL_BROADCAST + static_cast<DWORD>(k)) * 16;
      if (N >= L[SWV_L_FLOAT_CONSTS]) return SWV_KEY_NONE;
      // Banks lie one after another, each as long as the limit. With a limit of 256, bank 1,
      // register 3 and component 2, the offset past B is 16 * (256 + 3) + 8 = 4152.
      return B + 16 * (pContext->ulFloatBank * L[SWV_L_FLOAT_CONSTS] + N) + 4 * C;
    }
    case SWV_RT_ADDRESS:
    case SWV_RT_TEMP:
    case SWV_RT_INPUT:
    case SWV_RT_OUTPUT: {
      // Here a component has a whole vector of lanes, not one word. With 64-byte entries and a
      // shift of 4, register 5, component 2 is at 5 * 64 + 32 = 352 past B. With the switch on,
      // the component does not change the address.
      const DWORD ulComponent = pContext->ulComponentOffsetSwitch ? 0 : C << pContext->ulComponentShift;
      DWORD a = B + N * pContext->cjEntry + ulComponent;
      // With a bank limit of zero, the sub-index steps over whole copies of the input file.
      if (T == SWV_RT_INPUT && L[SWV_L_BANKS] == 0)
        a += ulSwvIlRegSubIndex(ulIlReg) * L[SWV_L_INPUTS] * pContext->cjEntry;
      return a;
    }
    default:
      return SWV_KEY_NONE;
  }
}

// ---- instruction queries ----

DWORD ulSwvSourceCount(const SwvIlInstr* pInstr) {
  if (!pInstr) return 0;
  const DWORD op = ulSwvIlOpcode(*pInstr);
  // The source count of opcode 69 depends on its control field, so this case is settled before the
  // table lookup; an unknown control value counts as no sources.
  if (op == 69) {
    switch (ulSwvIlControl(*pInstr)) {
      case 0: case 2: return 5;
      case 1: case 3: return 4;
      case 4: return 3;
      default: return 0;
    }
  }
  if (op >= SWV_IL_OPCODES) return 0;
  const SwvOpInfo& info = SwvOpInfoTable[op];
  // The optional source counts only if the table allows it and bit 13 of word 2 is set in this
  // instruction.
  return info.ulSources + ((info.flFlags & SWV_OPF_EXTRA_SOURCE) && (pInstr->aulWord[2] & 0x2000) ? 1 : 0);
}

// Word 1 holds a two-bit code per component in its low byte, x lowest; 0 means the component is
// not written. A null instruction or a component past 3 also gives 0.
DWORD ulSwvWriteCode(const SwvIlInstr* pInstr, DWORD c) {
  return pInstr && c < 4 ? (pInstr->aulWord[1] >> (2 * c)) & 3 : 0;
}

// Folds the write codes into one bit per component. Opcode 69 is special: in some forms code 1 in
// z or w does not count as a write. In form 4, codes 2, 2, 1, 1 for x to w first give 1111b, then
// 0011b once w and z are removed.
DWORD ulSwvWrittenMask(const SwvIlInstr* pInstr) {
  if (!pInstr) return 0;
  DWORD m = 0;
  for (DWORD c = 0; c < 4; ++c) m |= ulSwvWriteCode(pInstr, c) ? 1u << c : 0;
  if (ulSwvIlOpcode(*pInstr) == 69) {
    const DWORD form = ulSwvIlControl(*pInstr);
    if ((form == 1 || form == 3) && ulSwvWriteCode(pInstr, 3) == 1) m &= ~8u;
    if (form == 4) {
      if (ulSwvWriteCode(pInstr, 3) == 1) m &= ~8u;
      if (ulSwvWriteCode(pInstr, 2) == 1) m &= ~4u;
    }
  }
  return m;
}

// ulMask names the components to keep; the codes of the others become 0. With a low byte of 0xAA
// and mask 0101b, y and w are cleared and 0x22 is left.
void vSwvClearWriteCodes(SwvIlInstr* pInstr, DWORD ulMask) {
  if (!pInstr) return;
  for (DWORD c = 0; c < 4; ++c)
    if (!(ulMask & (1u << c))) pInstr->aulWord[1] &= ~(3u << (2 * c));
}

// Selectors 4 and 5 are constants and read no register, so they add no bit; selectors 0, 0, 1, 3
// give 1011b. The destination's write mask is not considered, so the result may include components
// the instruction does not need.
DWORD ulSwvSourceReadMask(DWORD k, const SwvIlInstr* pInstr) {
  if (!pInstr) return 0;
  // For opcode 69, every source after the first is described by the words of source 1.
  if (ulSwvIlOpcode(*pInstr) == 69 && k > 0) k = 1;
  if (k >= SWV_IL_SOURCES) return 0;
  const DWORD* src = pSwvIlSource(*pInstr, k);
  DWORD m = 0;
  for (DWORD c = 0; c < 4; ++c) {
    const DWORD sel = ulSwvIlSelector(src, c);
    if (sel < 4) m |= 1u << sel;
  }
  return m;
}

// ---- source loads ----

namespace {

// A value in a fresh register: the slot keeps what it held before in memory.
void LoadIntoFreshReg(SwvCodegen* r, SwvOpSlot* s) {
  if (IsReg(s->op)) return;
  // The operand is copied first because the allocation replaces s->op, and the move still needs
  // the old location.
  const SwvOperand mem = s->op;
  ulSwvAllocReg(Alloc(r), s, SWV_KEY_NONE);
  dSwvEmit(Em(r), LevelOp(r, SWV_OP_MOVE), s->op, mem);
}

// Required before an instruction changes the value in place. The register may be shared with a
// cached copy of some key, and later readers of that key must not see the changed value.
void MakePrivateReg(SwvCodegen* r, SwvOpSlot* s) {
  LoadIntoFreshReg(r, s);
  vSwvUnshareReg(Alloc(r), s);
}

// A value's bits compared with the first lane of pool entries 72 to 190.
LONG FindPoolEntry(const SwvExecContext* ctx, DWORD ulBits) {
  // The comparison is on bits, so negative zero does not match positive zero; the lowest matching
  // entry wins. The scan stops at 190 because entries from 191 on hold relative constants loaded
  // at run time, not fixed values.
  if (!ctx || !ctx->apbCopy[0]) return -1;
  for (DWORD i = 72; i <= 190; ++i) {
    DWORD lane;
    memcpy(&lane, ctx->apbCopy[0] + 16 * i, 4);
    if (lane == ulBits) return static_cast<LONG>(i);
  }
  return -1;
}

// Constant code from the program's literal list: 1 zero, 2 one, 3 minus one.
DWORD LiteralCode(SwvCodegen* r, DWORD reg, DWORD sel, bool& bInteger) {
  // A list entry is five words: the register, then its four component values. The first entry for
  // the register decides, even if its value has no code. Code 0 means the value must be read in
  // the normal way.
  const SwvEmitter* e = Em(r);
  const DWORD T = ulSwvIlRegType(reg);
  if (!e->pLiterals || (T != SWV_RT_BOOL && T != SWV_RT_FLOAT && T != SWV_RT_INT)) return 0;
  const auto* lit = static_cast<const DWORD*>(e->pLiterals);
  for (DWORD i = 0; i < e->ulLiteralCount; ++i, lit += 5) {
    if (ulSwvIlRegType(lit[0]) != T || ulSwvIlRegNumber(lit[0]) != ulSwvIlRegNumber(reg)) continue;
    const DWORD bits = lit[1 + sel];
    if (T == SWV_RT_FLOAT) {
      float f;
      memcpy(&f, &bits, 4);
      // This is a float comparison, so negative zero also gets the code for zero.
      return f == 0.0f ? 1 : f == 1.0f ? 2 : f == -1.0f ? 3 : 0;
    }
    bInteger = true;
    return bits == 0 ? 1 : bits == 1 ? 2 : 0;
  }
  return 0;
}

// Component 0 of a register-file word broadcast into a fresh register that mirrors it.
void BroadcastInto(SwvCodegen* r, SwvOpSlot* s, DWORD key) {
  if (key == SWV_KEY_NONE) {
    Fail(r, SWV_ERR_UNSUPPORTED);
    return;
  }
  // A register that already mirrors this key is reused, so repeated reads of one constant cost one
  // broadcast.
  if (bSwvFindCachedReg(s, Alloc(r), key, TRUE)) return;
  auto* pfn = reinterpret_cast<PFN_Splat>(Primitive(r, kSlotSplat));
  ulSwvAllocReg(Alloc(r), s, SWV_KEY_NONE);
  if (pfn) pfn(&r->ops, s->op, SlotForm(key));
  // Bound clean: the word at key is one scalar, and storing the four-lane register there would
  // overwrite the words beside it.
  dSwvBindReg(Alloc(r), s, key, FALSE);
}

// Literal register values that the pool already holds are read from the pool.
DWORD LiteralPoolCode(SwvCodegen* r, SwvOpSlot* s, DWORD reg, DWORD sel, bool& bInteger, bool& bDone) {
  const SwvEmitter* e = Em(r);
  const DWORD N = ulSwvIlRegNumber(reg);
  // The table begins with register 1, so register N is row N - 1 and register 0 has no row.
  if (!e->pLiteralTable || N == 0 || N > e->ulLiteralRegs) return 0;
  DWORD bits;
  memcpy(&bits, static_cast<const BYTE*>(e->pLiteralTable) + (N - 1) * 16 + 4 * sel, 4);
  // There are three outcomes: a constant code, a direct pool operand reported through bDone, or 0
  // with bDone unset, after which the caller broadcasts the value from memory.
  const LONG lEntry = FindPoolEntry(Ctx(r), bits);
  switch (lEntry) {
    case -1: return 0;
    case SWV_POOL_MINUS_ONE: return 3;
    case SWV_POOL_ZERO: return 1;
    case SWV_POOL_ONE: return 2;
    // All bits set is minus one as an integer, so it shares code 3 with -1.0 and bInteger tells
    // them apart.
    case SWV_POOL_ONES: bInteger = true; return 3;
    case SWV_POOL_INT_ONE: bInteger = true; return 2;
    default:
      s->ulIlReg = ulSwvIlReg(SWV_RT_POOL, static_cast<DWORD>(lEntry));
      s->op = SwvPoolOperand(static_cast<DWORD>(lEntry));
      bDone = true;
      return 0;
  }
}

// The inverse of the literal codes. Callers pass a nonzero code, so the default case stands for
// code 3.
DWORD CodeEntry(DWORD code, bool bInteger) {
  switch (code) {
    case 1: return SWV_POOL_ZERO;
    case 2: return bInteger ? SWV_POOL_INT_ONE : SWV_POOL_ONE;
    default: return bInteger ? SWV_POOL_ONES : SWV_POOL_MINUS_ONE;
  }
}

using PFN_Gather = LONG (*)(SwvCodegenOps*, SwvOpSlot*, DWORD);
constexpr DWORD kSlotGather = 4, kSlotGatherVec4 = 6, kRelConstPool = 191;

// Component sel of c[index + N + offset] through primitive 4, kept in the relative-constant cache (pool entry
// 191 + n) so that a later read through the same index finds it; loop-counter indices are not cached.
bool SameIndex(const SwvRelConstLoad& e, DWORD I) {
  // Matches the index register by name, not by its current value. An entry is therefore valid only
  // until that register is written, when vSwvForgetRegister has to drop it.
  return e.ulIndexType == ulSwvIlRegType(I) && e.ulIndexNumber == ulSwvIlRegNumber(I) &&
         e.ulIndexComponent == ulSwvIlRegComponent(I);
}

}  // namespace

// The loaded vector is kept in the entry's pool slot: the register is bound dirty to it.
void vSwvNoteRelConstLoad(SwvCodegen* r, DWORD N, DWORD c, DWORD I, SwvOpSlot* pSlot) {
  if (!Ready(r) || !pSlot || ulSwvIlRegType(I) == SWV_RT_LOOP) return;
  for (DWORD n = 0; n < SWV_LOAD_CACHE_ENTRIES; ++n) {
    SwvRelConstLoad& e = r->aConstLoads[n];
    // Takes the first free entry and evicts nothing. When the cache is full the load goes
    // unrecorded, and a later read gathers the constant again.
    if (e.ulInUse) continue;
    e = {1, 0, SWV_RT_FLOAT, N, c, ulSwvIlRegType(I), ulSwvIlRegNumber(I), ulSwvIlRegComponent(I),
         (kRelConstPool + n) * 16, ulSwvIrCount(Em(r)->pIrList)};
    // Bound dirty because the pool slot in memory does not hold the value yet; the allocator must
    // store the register before giving it up. Entry n = 2 uses pool entry 193, which is key 3088.
    dSwvBindReg(Alloc(r), pSlot, e.ulKey, TRUE);
    return;
  }
}

// Returns how many instructions ago the constant was loaded, or -1 if it is not cached. A distance
// of 0 is a hit, so callers test for >= 0. With bPeek or no slot it reports the distance and emits
// nothing.
LONG lSwvReuseRelConstLoad(SwvCodegen* r, DWORD ulLoaded, DWORD I, SwvOpSlot* pSlot, BOOL bPeek) {
  if (!Ready(r)) return -1;
  for (SwvRelConstLoad& e : r->aConstLoads) {
    if (!e.ulInUse || e.ulType != ulSwvIlRegType(ulLoaded) || e.ulNumber != ulSwvIlRegNumber(ulLoaded) ||
        e.ulComponent != ulSwvIlRegComponent(ulLoaded) || !SameIndex(e, I))
      continue;
    const LONG lDistance = static_cast<LONG>(ulSwvIrCount(Em(r)->pIrList) - e.ulListPos);
    if (bPeek || !pSlot) return lDistance;
    e.ulUsed = 1;
    // The value may have lost its register since it was loaded; it is then read back from its pool
    // slot.
    if (!bSwvFindCachedReg(pSlot, Alloc(r), e.ulKey, TRUE)) {
      ulSwvAllocReg(Alloc(r), pSlot, SWV_KEY_NONE);
      dSwvEmit(Em(r), LevelOp(r, SWV_OP_MOVE), pSlot->op, SlotForm(e.ulKey));
    }
    return lDistance;
  }
  return -1;
}

namespace {

// Components of c[N] that the sources relative through I read, from the current instruction up to the next
// control flow or write of I's component.
DWORD ComponentsRead(const SwvCodegen* r, DWORD N, DWORD I) {
  DWORD mask = 0;
  for (DWORD i = r->ulIndex; r->pList && i < r->ulCount; ++i) {
    const SwvIlInstr& in = r->pList[i];
    const DWORD op = ulSwvIlOpcode(in);
    // Control flow ends the scan because the index may differ beyond it. The current instruction
    // is exempt, as its own sources are being loaded now.
    if (i > r->ulIndex && (op == 43 || op == 83 || ulSwvOpClass(op) == SWV_OPC_FLOW)) break;
    for (DWORD k = 0; k < ulSwvSourceCount(&in) && k < 4; ++k) {
      const DWORD* s = pSwvIlSource(in, k);
      // Register number and offset are compared as a sum, so register 2 with offset 1 and register
      // 3 with offset 0 count as the same constant.
      if (ulSwvIlSourceRelMode(s) == 1 && IndexRegister(ulSwvIlSourceRelAddr(s)) == I &&
          ulSwvIlRegType(s[0]) == SWV_RT_FLOAT && ulSwvIlRegNumber(s[0]) + ulSwvIlSourceOffset(s) == N)
        mask |= ulSwvSourceReadMask(k, &in);
    }
    // The destination is tested after the sources because an instruction reads its index before it
    // overwrites it.
    const DWORD d = in.aulWord[0];
    if (ulSwvIlRegType(d) == ulSwvIlRegType(I) && ulSwvIlRegNumber(d) == ulSwvIlRegNumber(I) &&
        ulSwvWriteCode(&in, ulSwvIlRegComponent(I)))
      break;
  }
  return mask;
}

// Tries the cheapest way first: a cached load, then one gather of the whole register if enough
// components are needed, then a gather of this component alone. Loop-counter indices go directly
// to the last way, since their loads are not cached.
void LoadRelativeConstant(SwvCodegen* r, const DWORD* pSource, DWORD sel, SwvOpSlot* pSlot) {
  const DWORD ulRel = ulSwvIlSourceRelAddr(pSource);
  const DWORD I = IndexRegister(ulRel);
  const DWORD N = ulSwvIlRegNumber(pSource[0]) + ulSwvIlSourceOffset(pSource);
  const bool bCached = ulSwvIlRegType(I) != SWV_RT_LOOP;
  if (bCached && lSwvReuseRelConstLoad(r, ulSwvIlReg(SWV_RT_FLOAT, N, sel), I, pSlot, FALSE) >= 0) return;
  auto* pfn = reinterpret_cast<PFN_Gather>(Primitive(r, kSlotGather));
  if (!pfn) return Fail(r, SWV_ERR_UNSUPPORTED);
  // The slot's register carries number plus offset to the gather primitive, whose remaining
  // argument is just the relative-address word.
  pSlot->ulIlReg = ulSwvIlReg(SWV_RT_FLOAT, N, sel);
  ulSwvAllocReg(Alloc(r), pSlot, SWV_KEY_NONE);
  // On success the whole-register gather has already filled pSlot and recorded all four
  // components, so nothing is left to note here.
  if (bCached && bSwvGatherRelConst(r, pSource, sel, pSlot)) return;
  pfn(&r->ops, pSlot, ulRel);
  if (bCached) vSwvNoteRelConstLoad(r, N, sel, I, pSlot);
}

}  // namespace

// Resolves component c of a source into pSlot in stages: constant codes from the selector or
// literal list, then a load chosen by register type, then a cache lookup for what is still
// unresolved, and last the source modifiers. The slot may end as a memory operand; callers that
// need a register must ask for one. On failure the emitter's status is set and the slot must not
// be used.
void vSwvLoadSource(SwvCodegen* pRecord, const DWORD* pSource, DWORD c, SwvOpSlot* pSlot, DWORD ulKind) {
  if (!Ready(pRecord) || !pSource || !pSlot || c > 3) return;
  SwvCodegen* r = pRecord;
  const DWORD R = pSource[0];
  const DWORD sel = ulSwvIlSelector(pSource, c);
  const bool bNegate = bSwvIlNegate(pSource, c);
  const DWORD M = ulSwvIlSourceRelMode(pSource);
  if (sel > 5) return;
  bool bInteger = false;
  // Selectors 4 and 5 are the constants zero and one, so the register named in the source is not
  // read.
  DWORD code = sel == 4 ? 1 : sel == 5 ? 2 : 0;
  // The literal list describes the register named in the source, not the one an index would reach,
  // so relative sources are left out.
  if (!code && !(ModeWord(r) & 0x20) && M == 0) code = LiteralCode(r, R, sel, bInteger);

  // The unresolved mode marks an operand that no case below has set; the cache lookup near the end
  // depends on it.
  pSlot->op = {0, SWV_AM_UNRESOLVED, 0};
  pSlot->ulExtra = 0;
  // Bits 22-23 hold the component. The selected one replaces them, so the slot names exactly the
  // scalar to be read.
  pSlot->ulIlReg = (R & ~(3u << 22)) | (sel & 3) << 22;
  const DWORD T = ulSwvIlRegType(R);
  const SwvExecContext* ctx = Ctx(r);
  bool bDone = false;
  if (!code) {
    switch (T) {
      case SWV_RT_FLOAT:
        if (M == 1) {
          LoadRelativeConstant(r, pSource, sel & 3, pSlot);
          bDone = true;
          break;
        }
        if (M == 2) {
          vSwvGatherIndexedSource(r, pSource, &pSlot->op, c);
          bDone = true;
          break;
        }
        if (M != 0) {
          Fail(r, SWV_ERR_UNSUPPORTED);
          return;
        }
        // A constant on the broadcast list is not splatted here; it stays unresolved and is looked
        // up through its own pool entry.
        if (lSwvFindInputRemap(ctx, pSlot->ulIlReg) < 0) {
          BroadcastInto(r, pSlot, ulSwvRegisterAddress(ctx, pSlot->ulIlReg));
          bDone = true;
        }
        break;
      case SWV_RT_TEMP:
        if (M == 2 || M == 1) {  // per lane, through a temporary or the address register
          vSwvGatherIndexedSource(r, pSource, &pSlot->op, c);
          bDone = true;
        } else if (M != 0) {
          Fail(r, SWV_ERR_UNSUPPORTED);
          return;
        }
        break;
      case SWV_RT_INPUT:
        if (M == 1) {
          SwvOpSlot& edx = Alloc(r)->aSlots[kEdxSlot];
          const DWORD ulBase = ulSwvIlRegNumber(R) + ulSwvIlSourceOffset(pSource);
          // edx receives the byte offset of the input register, already kept inside the file. The
          // component is added through the displacement, 16 bytes each, so selector 2 reads at
          // region + edx + 32.
          vSwvLoadRelativeSource(r, ulSwvIlSourceRelAddr(pSource), ulBase, SWV_RT_INPUT, &edx);
          SwvOperand mem;
          vSwvSetOperand(&mem, SWV_REG_FILE_BASE, 2, kMemDisp32SibBase,
                         ctx->alRegionOffset[SWV_RT_INPUT] + static_cast<LONG>(sel & 3) * 16);
          ulSwvAllocReg(Alloc(r), pSlot, SWV_KEY_NONE);
          dSwvEmit(Em(r), LevelOp(r, SWV_OP_MOVE), pSlot->op, mem);
          bDone = true;
        } else if (M == 2) {
          vSwvGatherIndexedSource(r, pSource, &pSlot->op, c);
          bDone = true;
        }
        break;
      case SWV_RT_LITERAL:
      case 31:
      case 35:
        if (M == 2) {
          vSwvGatherIndexedSource(r, pSource, &pSlot->op, c);
          bDone = true;
          break;
        }
        if (M != 0) {
          Fail(r, SWV_ERR_UNSUPPORTED);
          return;
        }
        if (T == SWV_RT_LITERAL) code = LiteralPoolCode(r, pSlot, R, sel & 3, bInteger, bDone);
        if (!code && !bDone) {
          BroadcastInto(r, pSlot, ulSwvRegisterAddress(ctx, pSlot->ulIlReg));
          bDone = true;
        }
        break;
      default:
        break;
    }
  }
  // Negation is only recorded here. It is applied after the other modifiers, or just before the
  // clamp if the source has one.
  if (bNegate) pSlot->ulExtra |= SWV_SLOT_NEGATE;
  if (code) {
    const DWORD entry = CodeEntry(code, bInteger);
    pSlot->ulIlReg = ulSwvIlReg(SWV_RT_POOL, entry);
    pSlot->op = SwvPoolOperand(entry);
  } else if (!bDone && ulSwvMode(pSlot->op) == SWV_AM_UNRESOLVED) {
    bSwvUseCachedReg(pSlot, Alloc(r));
  }
  // The code stays with the slot so that later steps can recognise zero, one or minus one without
  // examining the operand.
  pSlot->ulExtra |= code << SWV_SLOT_CONST_SHIFT;
  vSwvApplySourceModifiers(pSlot, r, pSource, ulKind);
}

void vSwvApplyNegate(SwvCodegen* pRecord, SwvOpSlot* pSlot, DWORD ulKind) {
  // The flag is cleared once the negation is emitted, so a second call does nothing.
  // vSwvApplySourceModifiers relies on this, as it can call here twice for one source.
  if (!Ready(pRecord) || !pSlot || !(pSlot->ulExtra & SWV_SLOT_NEGATE)) return;
  SwvCodegen* r = pRecord;
  MakePrivateReg(r, pSlot);
  if (ulKind == SWV_VALUE_INT) {
    if (!HasSse2(r)) return Fail(r, SWV_ERR_UNSUPPORTED);
    // Two's complement negation: invert, then add one. For 5 the inversion gives -6 and the
    // addition gives -5.
    dSwvEmit(Em(r), LevelOp(r, SWV_OP_XOR), pSlot->op, SwvPoolOperand(SWV_POOL_ONES));
    dSwvEmit(Em(r), 141, pSlot->op, SwvPoolOperand(SWV_POOL_INT_ONE));  // paddd
  } else {
    dSwvEmit(Em(r), LevelOp(r, SWV_OP_XOR), pSlot->op, SwvPoolOperand(SWV_POOL_SIGN));
  }
  pSlot->ulExtra &= ~SWV_SLOT_NEGATE;
}

void vSwvApplyAbs(SwvCodegen* pRecord, SwvOpSlot* pSlot, DWORD ulKind) {
  if (!Ready(pRecord) || !pSlot || ulSwvSlotConstCode(*pSlot)) return;
  SwvCodegen* r = pRecord;
  MakePrivateReg(r, pSlot);
  if (ulKind != SWV_VALUE_INT) {
    dSwvEmit(Em(r), LevelOp(r, SWV_OP_AND), pSlot->op, SwvPoolOperand(SWV_POOL_ABS_MASK));
    return;
  }
  if (!HasSse2(r)) return Fail(r, SWV_ERR_UNSUPPORTED);
  // t becomes a mask of the negative lanes. For x = -5 it is all ones, the xor turns x into 4, and
  // adding t reduced to 1 gives 5. For x = 5 it is zero and x stays as it is. 0x80000000 has no
  // positive counterpart and comes out unchanged.
  SwvOpSlot t{};
  ulSwvAllocReg(Alloc(r), &t, SWV_KEY_NONE);
  SwvEmitter* e = Em(r);
  dSwvEmit(e, 151, t.op, pSlot->op);                        // movdqa t, x
  dSwvEmit(e, 135, t.op, SwvPoolOperand(SWV_POOL_SIGN));     // pand: the sign
  dSwvEmit(e, 127, t.op, SwvPoolOperand(SWV_POOL_SIGN));     // pcmpeqd: all ones where negative
  dSwvEmit(e, 138, pSlot->op, t.op);                         // pxor: ones' complement there
  dSwvEmit(e, 135, t.op, SwvPoolOperand(SWV_POOL_INT_ONE));  // pand: 1 there
  dSwvEmit(e, 141, pSlot->op, t.op);                         // paddd
  vSwvReleaseReg(&t, Alloc(r));
}

void vSwvApplySourceModifiers(SwvOpSlot* pSlot, SwvCodegen* pRecord, const DWORD* pSource, DWORD ulKind) {
  if (!Ready(pRecord) || !pSlot || !pSource) return;
  SwvCodegen* r = pRecord;
  const DWORD m = pSource[1];
  // Bits 0-1 and 18-24. If none is set, the value keeps its shared register or memory operand and
  // no private copy is made.
  const DWORD kAny = 0x3 | 0x7Fu << 18;
  if (m & kAny) {
    MakePrivateReg(r, pSlot);
    SwvEmitter* e = Em(r);
    // After 1 - x or x - 0.5 a zero is no longer zero, so its constant code must go; otherwise
    // later steps would still take the slot for zero.
    auto clearZero = [&] {
      if (ulSwvSlotConstCode(*pSlot) == 1) pSlot->ulExtra &= ~(3u << SWV_SLOT_CONST_SHIFT);
    };
    if (m & 0x1) {  // 1 - x
      // Computed as -x + 1, which needs no second register: 0.25 becomes -0.25, then 0.75.
      dSwvEmit(e, LevelOp(r, SWV_OP_XOR), pSlot->op, SwvPoolOperand(SWV_POOL_SIGN));
      dSwvEmit(e, LevelOp(r, SWV_OP_ADD), pSlot->op, SwvPoolOperand(SWV_POOL_ONE));
      clearZero();
    }
    if (m & 0x2) {  // x - 0.5
      dSwvEmit(e, LevelOp(r, SWV_OP_ADD), pSlot->op, SwvPoolOperand(SWV_POOL_MINUS_HALF));
      clearZero();
    }
    if ((m & (1u << 18)) && !ulSwvSlotConstCode(*pSlot)) dSwvEmit(e, LevelOp(r, SWV_OP_ADD), pSlot->op, pSlot->op);
    if ((m & (1u << 19)) && !ulSwvSlotConstCode(*pSlot)) {
      auto* pfn = reinterpret_cast<PFN_Compare>(Primitive(r, kSlotCompare));
      if (!pfn) return Fail(r, SWV_ERR_UNSUPPORTED);
      // The compare leaves a mask in the register. Where it is all ones, the and gives -1.0, and
      // the or with 1.0 changes no bit (0xBF800000 | 0x3F800000 = 0xBF800000). Where it is zero,
      // the or gives 1.0.
      pfn(&r->ops, pSlot->op, SwvPoolOperand(SWV_POOL_ZERO), 5);
      dSwvEmit(e, LevelOp(r, SWV_OP_AND), pSlot->op, SwvPoolOperand(SWV_POOL_MINUS_ONE));
      dSwvEmit(e, LevelOp(r, SWV_OP_OR), pSlot->op, SwvPoolOperand(SWV_POOL_ONE));
    }
    if (m & (1u << 20)) vSwvApplyAbs(r, pSlot, ulKind);
    // The pending negation must come before the clamp to 0..1: a negated 0.5 has to become 0,
    // whereas negating after the clamp would give -0.5.
    if (m & (1u << 24)) {
      vSwvApplyNegate(r, pSlot, ulKind);
      dSwvEmit(e, LevelOp(r, SWV_OP_MIN), pSlot->op, SwvPoolOperand(SWV_POOL_ONE));
      dSwvEmit(e, LevelOp(r, SWV_OP_MAX), pSlot->op, SwvPoolOperand(SWV_POOL_ZERO));
    }
  }
  // With mode bit 0 set, the negation stays pending in ulExtra and the caller has to deal with it.
  if (!(ModeWord(r) & 1)) vSwvApplyNegate(r, pSlot, ulKind);
}

// Prepares a two-operand instruction that overwrites its first operand: pOutA ends in a private
// register, while pOutB may stay in memory. For a commutative operation the two may be exchanged,
// so pOutA can come from pB; callers must use the outputs, not the slots' order.
void vSwvPrepareOperands(SwvCodegen* pRecord, SwvOpSlot* pA, SwvOpSlot* pB, SwvOperand* pOutA, SwvOperand* pOutB,
                         DWORD flFlags) {
  if (!Ready(pRecord) || !pA || !pB || !pOutA || !pOutB) return;
  SwvCodegen* r = pRecord;
  SwvRegAlloc* a = Alloc(r);
  const bool bComm = (flFlags & SWV_PREP_COMMUTATIVE) != 0;
  SwvOpSlot* A = pA;
  SwvOpSlot* B = pB;
  auto toRegister = [&](SwvOpSlot* s) {
    if (IsReg(s->op)) return;
    if (bSwvHasCachedReg(s, a)) return;
    const SwvOperand mem = s->op;
    ulSwvAllocReg(a, s, SWV_KEY_NONE);
    // Zero is made by xoring the register with itself, which saves the read from the pool.
    if (bSwvSameOperand(mem, SwvPoolOperand(SWV_POOL_ZERO)))
      dSwvEmit(Em(r), LevelOp(r, SWV_OP_XOR), s->op, s->op);
    else
      dSwvEmit(Em(r), LevelOp(r, SWV_OP_MOVE), s->op, mem);
  };
  // The order of the tests avoids loads: A in a register, then B in one if the operands may be
  // exchanged, then a cached copy of A, then one of B. Only when all of these fail is A loaded.
  if (!IsReg(A->op)) {
    if (bComm && IsReg(B->op)) {
      std::swap(A, B);
    } else if (bSwvHasCachedReg(A, a)) {
    } else if (bComm && bSwvHasCachedReg(B, a)) {
      std::swap(A, B);
    } else {
      toRegister(A);
    }
  }
  if ((flFlags & SWV_PREP_B_IN_REGISTER)) toRegister(B);
  // The instruction will overwrite A, so the register must not remain the cached copy of another
  // value.
  vSwvUnshareReg(a, A);
  *pOutA = A->op;
  *pOutB = B->op;
}

// Loads components 0 and 1 and interleaves them into pairs. From x0 x1 x2 x3 and y0 y1 y2 y3, pLo
// becomes x0 y0 x1 y1 and pHi becomes x2 y2 x3 y3. Returns 0 if the arguments or the emitter are
// not usable, otherwise 1.
LONG lSwvLoadWideSources(SwvCodegen* pRecord, const DWORD* pSource, SwvOpSlot* pLo, SwvOpSlot* pHi,
                         SwvOperand* pOutLo, SwvOperand* pOutHi) {
  if (!Ready(pRecord) || !pSource || !pLo || !pHi || !pOutLo || !pOutHi) return 0;
  SwvCodegen* r = pRecord;
  vSwvLoadSource(r, pSource, 0, pLo, SWV_VALUE_FLOAT);
  vSwvLoadSource(r, pSource, 1, pHi, SWV_VALUE_FLOAT);
  MakePrivateReg(r, pLo);
  MakePrivateReg(r, pHi);
  SwvOpSlot t{};
  ulSwvAllocReg(Alloc(r), &t, SWV_KEY_NONE);
  SwvEmitter* e = Em(r);
  // The copy must be made before the low unpack overwrites pLo, since the high unpack needs its
  // upper lanes. For the same reason pHi is replaced last, after both unpacks have read it.
  dSwvEmit(e, LevelOp(r, SWV_OP_MOVE), t.op, pLo->op);
  dSwvEmit(e, SWV_X86_UNPCKLPS, pLo->op, pHi->op);  // lanes 0 and 1 of x and y: vertices 0 and 1
  dSwvEmit(e, SWV_X86_UNPCKHPS, t.op, pHi->op);
  dSwvEmit(e, LevelOp(r, SWV_OP_MOVE), pHi->op, t.op);
  vSwvReleaseReg(&t, Alloc(r));
  *pOutLo = pLo->op;
  *pOutHi = pHi->op;
  return 1;
}

// Reads one entry from each of two arrays in the batch: stream 3 takes eax from 0x4C and the
// pointer register from 0x0C. Both are fixed registers, so whatever they held is lost.
void vSwvEmitStreamLoad(DWORD ulStream, SwvEmitter* pEmitter) {
  if (!pEmitter || ulStream >= SWV_MAX_BINDINGS) return;
  const LONG s = static_cast<LONG>(ulStream);
  dSwvEmit(pEmitter, SWV_X86_MOV, kEax, SwvMemOperand(SWV_REG_BATCH, 0x40 + 4 * s));
  dSwvEmit(pEmitter, SWV_X86_MOV, SwvRegOperand(SWV_REG_PTR | 2), SwvMemOperand(SWV_REG_BATCH, 4 * s));
}

// ---- relative offsets ----

namespace {

// A virtual register counts as XMM whatever its class bits say.
bool XmmTarget(const SwvOpSlot* pTarget) {
  return (pTarget->op.ulValue & SWV_REG_CLASS_MASK) == SWV_REG_XMM || (pTarget->op.ulValue & SWV_REG_VIRTUAL);
}

bool SameIndexLoad(const SwvIndexLoad& e, DWORD ulLane, DWORD ulIndexReg, DWORD ulOffsetKey) {
  return e.ulInUse && e.ulLane == ulLane && e.ulOffset == ulOffsetKey && e.ulIndexType == ulSwvIlRegType(ulIndexReg) &&
         e.ulIndexNumber == ulSwvIlRegNumber(ulIndexReg) && e.ulIndexComponent == ulSwvIlRegComponent(ulIndexReg);
}

// An XMM offset takes an aligned group of four entries, lanes 0-3; a general one any entry of lane 0 (the
// first entry of a group holds lane 0's offset too).
SwvIndexLoad* FindIndexLoad(SwvCodegen* r, DWORD ulIndexReg, DWORD ulOffsetKey, bool bXmm) {
  for (DWORD n = 0; n < SWV_LOAD_CACHE_ENTRIES; n += bXmm ? 4 : 1) {
    bool bMatch = true;
    for (DWORD k = 0; k < (bXmm ? 4u : 1u) && bMatch; ++k)
      bMatch = SameIndexLoad(r->aRegLoads[n + k], k, ulIndexReg, ulOffsetKey);
    if (bMatch) return &r->aRegLoads[n];
  }
  return nullptr;
}

}  // namespace

// Returns 0 for a miss, otherwise the distance in instructions since the offset was stored. The
// target's register class decides whether one lane or all four are looked for. With bPeek nothing
// is emitted and no entry is marked as used.
DWORD ulSwvReuseCachedLoad(DWORD ulIndexReg, SwvOpSlot* pTarget, SwvCodegen* pRecord, DWORD ulOffsetKey,
                           BOOL bPeek) {
  if (!pRecord || !pTarget || ulSwvIlRegType(ulIndexReg) == SWV_RT_LOOP) return 0;
  const bool bXmm = XmmTarget(pTarget);
  SwvIndexLoad* e = FindIndexLoad(pRecord, ulIndexReg, ulOffsetKey, bXmm);
  if (!e) return 0;
  const DWORD ulHere = ulSwvIrCount(Em(pRecord)->pIrList);
  // Raised to at least 1, because a distance of 0 would read as a miss.
  const DWORD ulDistance = ulHere > e->ulListPos ? ulHere - e->ulListPos : 1;
  if (!bPeek) {
    const DWORD ulMove = bXmm ? LevelOp(pRecord, SWV_OP_MOVE) : static_cast<DWORD>(SWV_X86_MOV);
    dSwvEmit(Em(pRecord), ulMove, pTarget->op, SlotForm(e->ulKey));
    for (DWORD k = 0; k < (bXmm ? 4u : 1u); ++k) e[k].ulUsed = 1;
  }
  return ulDistance;
}

void vSwvNoteIndexLoad(SwvCodegen* pRecord, DWORD ulIndexReg, DWORD ulOffsetKey, const SwvOpSlot* pTarget) {
  if (!pRecord || !pTarget || ulSwvIlRegType(ulIndexReg) == SWV_RT_LOOP) return;
  const bool bXmm = XmmTarget(pTarget);
  const DWORD ulSpan = bXmm ? 4 : 1;
  // An XMM offset needs four free entries beginning at a multiple of four, so that their 4-byte
  // slots form one 16-byte store: n = 4 covers 0x1400 to 0x140F. If nothing is free, the offset
  // goes unrecorded and is computed again when next needed.
  for (DWORD n = 0; n < SWV_LOAD_CACHE_ENTRIES; n += ulSpan) {
    bool bFree = true;
    for (DWORD k = 0; k < ulSpan; ++k) bFree = bFree && !pRecord->aRegLoads[n + k].ulInUse;
    if (!bFree) continue;
    for (DWORD k = 0; k < ulSpan; ++k)
      pRecord->aRegLoads[n + k] = {1, 0, k, ulOffsetKey, ulSwvIlRegType(ulIndexReg), ulSwvIlRegNumber(ulIndexReg),
                                   ulSwvIlRegComponent(ulIndexReg), 0x13F0 + 4 * (n + k),
                                   ulSwvIrCount(Em(pRecord)->pIrList)};
    const DWORD ulMove = bXmm ? LevelOp(pRecord, SWV_OP_MOVE) : static_cast<DWORD>(SWV_X86_MOV);
    // The offset is written to its slot at once, not bound to a register, so the target register
    // can be released or reused straight afterwards.
    dSwvEmit(Em(pRecord), ulMove, SlotForm(0x13F0 + 4 * n), pTarget->op);
    return;
  }
}

// The byte offset of register (base + index) of the addressed file, with base + index kept inside the file:
// an index at or past its end reads the file's last register (for float constants the spare zero register).
namespace {

DWORD RelativeLimit(const SwvExecContext* ctx, DWORD ulType) {
  const DWORD* L = ctx->aulLimits;
  return ulType == SWV_RT_FLOAT    ? L[SWV_L_FLOAT_CONSTS]
         : ulType == SWV_RT_INPUT  ? L[SWV_L_INPUTS]
         : ulType == SWV_RT_OUTPUT ? L[SWV_L_OUTPUTS]
                                   : L[SWV_L_FLOAT_CONSTS];
}

// D := v in every lane, through edx.
void SplatImm(SwvEmitter* e, SwvOperand D, DWORD v) {
  // edx is used as the way into the XMM register, so its earlier contents are lost.
  const SwvOperand edx = SwvRegOperand(SWV_REG_GP32 | 2);
  vSwvEmitImm(e, SWV_X86_MOV_REG_IMM, edx, v, 0);
  dSwvEmit(e, kMovdXmm, D, edx);
  dSwvEmit3(e, SWV_X86_PSHUFD, D, D, 0, 0);
}

// The four lanes' clamped offsets in an XMM register (SSE2): an offset at or past the file's end, as an
// unsigned value (so a negative one too), becomes the last register's, as the general-register form does.
// A loop-counter index is the same in every lane: its general-register offset is broadcast. Not cached.
void RelativeOffsetsXmm(SwvCodegen* r, DWORD ulRelAddr, DWORD ulBase, DWORD ulType, SwvOperand G) {
  SwvEmitter* e = Em(r);
  const SwvExecContext* ctx = Ctx(r);
  if (!HasSse2(r)) return Fail(r, SWV_ERR_UNSUPPORTED);
  const DWORD I = IndexRegister(ulRelAddr);
  if (ulSwvIlRegType(I) == SWV_RT_LOOP) {
    SwvOpSlot& edx = Alloc(r)->aSlots[kEdxSlot];
    vSwvLoadRelativeSource(r, ulRelAddr, ulBase, ulType, &edx);
    dSwvEmit(e, kMovdXmm, G, edx.op);
    dSwvEmit3(e, SWV_X86_PSHUFD, G, G, 0, 0);
    return;
  }
  const DWORD ulLimit = RelativeLimit(ctx, ulType);
  if (ulLimit == 0) return Fail(r, SWV_ERR_INVALID);
  SwvOpSlot idx{I, SwvNoOperand(), 0};
  // The load below reads the index from memory, so a newer value still in a register has to be
  // stored first.
  if (bSwvHasCachedReg(&idx, Alloc(r))) {
    vSwvWriteBackReg(idx.op.ulValue & 0xFFFF, Alloc(r));
    vSwvReleaseReg(&idx, Alloc(r));
  }
  SwvOpSlot h{}, t{};
  ulSwvAllocReg(Alloc(r), &h, SWV_KEY_NONE);
  ulSwvAllocReg(Alloc(r), &t, SWV_KEY_NONE);
  dSwvEmit(e, kMovdqa, G, SlotForm(ulSwvRegisterAddress(ctx, I)));
  if (ulBase) {
    SplatImm(e, h.op, ulBase * 16);
    dSwvEmit(e, kPaddd, G, h.op);
  }
  // pcmpgtd is signed; flipping the top bit on both sides makes it an unsigned test. With a limit
  // of 256 the bound is 4096: offset 48 becomes 0x80000030, below 0x80001000, and is inside.
  // Offset -16 becomes 0x7FFFFFF0, above the bound, and is outside.
  SplatImm(e, t.op, (ulLimit * 16) ^ 0x80000000u);
  dSwvEmit(e, kMovdqa, h.op, G);
  dSwvEmit(e, kPxor, h.op, SwvPoolOperand(SWV_POOL_SIGN));
  dSwvEmit(e, kPcmpgtd, t.op, h.op);  // lanes inside the file
  // h is free again after the compare and now holds the last register's offset. The and, andn and
  // or then take G where the mask is set and h elsewhere.
  SplatImm(e, h.op, (ulLimit - 1) * 16);
  dSwvEmit(e, kPand, G, t.op);
  dSwvEmit(e, kPandn, t.op, h.op);
  dSwvEmit(e, kPor, G, t.op);
  // Offsets so far are 16 bytes per register, which already suits float constants. Other files
  // have wider entries: a component shift of 4 gives a further shift of 2, so 16 becomes 64.
  // Clamping comes first because the limits above are in 16-byte units.
  const LONG lShift = ulType == SWV_RT_FLOAT ? 0 : static_cast<LONG>(ctx->ulComponentShift) - 2;
  if (lShift > 0) vSwvEmitImm(e, kPslld, G, static_cast<DWORD>(lShift), 0);
  vSwvReleaseReg(&t, Alloc(r));
  vSwvReleaseReg(&h, Alloc(r));
}

}  // namespace

// Puts the byte offset of the addressed register into pTarget, which must already be a register: a
// general one receives a single offset, an XMM one the offsets of all four lanes. Offsets through
// an address register are cached under the index register, file type and base. The general form
// also overwrites eax.
void vSwvLoadRelativeSource(SwvCodegen* pRecord, DWORD ulRelAddr, DWORD ulBase, DWORD ulType, SwvOpSlot* pTarget) {
  if (!Ready(pRecord) || !pTarget) return;
  SwvCodegen* r = pRecord;
  SwvEmitter* e = Em(r);
  const SwvExecContext* ctx = Ctx(r);
  if (!IsReg(pTarget->op)) return Fail(r, SWV_ERR_UNSUPPORTED);
  const DWORD I = IndexRegister(ulRelAddr);
  const DWORD ulKey = ulSwvIndexCacheKey(ulType, ulBase);
  if (ulSwvReuseCachedLoad(I, pTarget, r, ulKey, FALSE)) return;
  if (XmmTarget(pTarget)) {
    RelativeOffsetsXmm(r, ulRelAddr, ulBase, ulType, pTarget->op);
    // The computation can fail, and an offset that was not produced must not enter the cache.
    if (Ready(r)) vSwvNoteIndexLoad(r, I, ulKey, pTarget);
    return;
  }
  const DWORD ulLimit = RelativeLimit(ctx, ulType);
  if (ulLimit == 0) return Fail(r, SWV_ERR_INVALID);
  const SwvOperand G = SwvRegOperand(pTarget->op.ulValue & ~SWV_REG_CLASS_MASK);
  if (ulSwvIlRegType(I) == SWV_RT_LOOP) {
    // The counter of the innermost loop holds a plain register number.
    dSwvEmit(e, SWV_X86_MOV, G, SwvMemOperand(SWV_REG_BATCH, 0x960));
    // The batch field counts from 1, so one is subtracted before scaling: a value of 2 addresses
    // loop register 1, at byte 32.
    vSwvEmitImm(e, SWV_X86_SUB_IMM, G, 1, 0);
    vSwvEmitImm(e, 22, G, 5, 0);  // shl: 32 bytes per loop register
    SwvOperand counter;
    vSwvSetOperand(&counter, SWV_REG_FILE_BASE, G.ulValue & 7, kMemDisp32SibBase,
                   static_cast<LONG>(ulSwvRegisterAddress(ctx, I)));
    dSwvEmit(e, SWV_X86_MOV, G, counter);
    // Scales the plain counter by 16, the unit of address registers, so that the code below serves
    // both kinds of index.
    vSwvEmitImm(e, 22, G, 4, 0);
  } else {
    // Address registers hold register numbers times 16; a value the allocator still holds is stored first.
    SwvOpSlot idx{I, SwvNoOperand(), 0};
    if (bSwvHasCachedReg(&idx, Alloc(r))) {
      vSwvWriteBackReg(idx.op.ulValue & 0xFFFF, Alloc(r));
      vSwvReleaseReg(&idx, Alloc(r));
    }
    dSwvEmit(e, SWV_X86_MOV, G, SlotForm(ulSwvRegisterAddress(ctx, I)));
  }
  if (ulBase) vSwvEmitImm(e, SWV_X86_ADD_IMM, G, ulBase * 16, 0);
  // The conditional move takes no immediate, so the last register's offset waits in eax. With a
  // limit of 256, an offset of 4800 is not below 4096 and becomes 4080; a negative offset is a
  // large unsigned value and ends there too.
  vSwvEmitImm(e, SWV_X86_MOV_REG_IMM, kEax, (ulLimit - 1) * 16, 0);
  vSwvEmitImm(e, SWV_X86_CMP_IMM, G, ulLimit * 16, 0);
  dSwvEmit3(e, 20, G, kEax, SWV_CC_AE, 0);  // cmovae: past the end reads the last register
  const LONG lShift = ulType == SWV_RT_FLOAT ? 0 : static_cast<LONG>(ctx->ulComponentShift) - 2;
  if (lShift > 0) vSwvEmitImm(e, 22, G, static_cast<DWORD>(lShift), 0);
  // Recorded after the final shift, so a cached offset can be used without further work.
  vSwvNoteIndexLoad(r, I, ulKey, pTarget);
}

// After a write of an address register component: the XMM offsets that the coming sources relative to it
// will ask for are computed here, once, into the index cache (up to the next control flow, or through the
// next instruction that writes the component again).
void vSwvPrecomputeIndices(SwvCodegen* pRecord, DWORD ulWritten) {
  if (!Ready(pRecord) || !HasSse2(pRecord) || !pRecord->pList) return;
  if (ulSwvIlRegType(ulWritten) == SWV_RT_LOOP) return;  // loop-counter offsets are never cached
  SwvCodegen* r = pRecord;
  auto Matches = [&](DWORD I) {
    return ulSwvIlRegType(I) == ulSwvIlRegType(ulWritten) && ulSwvIlRegNumber(I) == ulSwvIlRegNumber(ulWritten) &&
           ulSwvIlRegComponent(I) == ulSwvIlRegComponent(ulWritten);
  };
  for (DWORD i = r->ulIndex + 1; i < r->ulCount; ++i) {
    const SwvIlInstr& in = r->pList[i];
    const DWORD op = ulSwvIlOpcode(in);
    if (op == 43 || op == 83 || ulSwvOpClass(op) == SWV_OPC_FLOW) break;
    for (DWORD k = 0; k < ulSwvSourceCount(&in) && k < 4; ++k) {
      const DWORD* s = pSwvIlSource(in, k);
      const DWORD T = ulSwvIlRegType(s[0]);
      // Just these two files are read through such offsets; other sources with this index are left
      // alone.
      if (ulSwvIlSourceRelMode(s) != 1 || (T != SWV_RT_FLOAT && T != SWV_RT_INPUT)) continue;
      const DWORD ulRel = ulSwvIlSourceRelAddr(s);
      if (!Matches(IndexRegister(ulRel))) continue;
      const DWORD ulBase = ulSwvIlRegNumber(s[0]) + ulSwvIlSourceOffset(s);
      SwvOpSlot t{};
      ulSwvAllocReg(Alloc(r), &t, SWV_KEY_NONE);
      // Peeks first, so an offset that several sources share is computed once.
      if (!ulSwvReuseCachedLoad(IndexRegister(ulRel), &t, r, ulSwvIndexCacheKey(T, ulBase), TRUE)) {
        DWORD free = 0;
        for (DWORD n = 0; n + 3 < SWV_LOAD_CACHE_ENTRIES; n += 4)
          free += !r->aRegLoads[n].ulInUse && !r->aRegLoads[n + 1].ulInUse && !r->aRegLoads[n + 2].ulInUse &&
                  !r->aRegLoads[n + 3].ulInUse;
        // Without a free group of four the result could not be kept, and computing it now would be
        // wasted work; the search ends here.
        if (free == 0) {
          vSwvReleaseReg(&t, Alloc(r));
          return;
        }
        vSwvLoadRelativeSource(r, ulRel, ulBase, T, &t);
      }
      // The register can go at once, because the offset now lives in the cache's memory slot.
      vSwvReleaseReg(&t, Alloc(r));
      if (!Ready(r)) return;
    }
    // Tested after the sources: the instruction that rewrites the component still reads the old
    // value.
    const DWORD d = in.aulWord[0];
    if (ulSwvIlRegType(d) == ulSwvIlRegType(ulWritten) && ulSwvIlRegNumber(d) == ulSwvIlRegNumber(ulWritten) &&
        ulSwvWriteCode(&in, ulSwvIlRegComponent(ulWritten)))
      break;
  }
}

// ---- load caches ----

namespace {

constexpr DWORD kAllNumbers = 0xFFFFFFFF;

template <typename Entry>
void Forget(Entry* pEntries, SwvRegAlloc* pAlloc, DWORD ulType, DWORD ulNumber, DWORD ulComponent) {
  for (DWORD n = 0; n < SWV_LOAD_CACHE_ENTRIES; ++n) {
    Entry& e = pEntries[n];
    if (!e.ulInUse) continue;
    // Type SWV_RT_POOL matches every entry in use. Otherwise the entry's index register must
    // match, and kAllNumbers accepts any number and component of the type.
    const bool bMatch = ulType == SWV_RT_POOL ||
                        (e.ulIndexType == ulType &&
                         (ulNumber == kAllNumbers || (e.ulIndexNumber == ulNumber && e.ulIndexComponent == ulComponent)));
    if (!bMatch) continue;
    // The allocator's copy is dropped before the entry is erased, because the key is lost with it.
    // Otherwise a register still bound to that key could be taken for the value of a later load
    // that reuses the slot.
    vSwvInvalidateKey(pAlloc, e.ulKey);
    memset(&e, 0, sizeof e);
  }
}

}  // namespace

// To be called when an index register changes. It drops entries by the register they were indexed
// through, not by the constant they hold, in both caches.
void vSwvForgetRegister(SwvCodegen* pRecord, DWORD ulType, DWORD ulNumber, DWORD ulComponent) {
  if (!pRecord) return;
  auto* pAlloc = static_cast<SwvRegAlloc*>(pRecord->ops.apSlot[SWV_CG_REGALLOC]);
  Forget(pRecord->aConstLoads, pAlloc, ulType, ulNumber, ulComponent);
  Forget(pRecord->aRegLoads, pAlloc, ulType, ulNumber, ulComponent);
}

// More than two components of one relatively addressed constant read before the index changes: one load
// of the whole register per lane (primitive 6) fills all four, each kept in the cache.
bool bSwvGatherRelConst(SwvCodegen* pRecord, const DWORD* pSource, DWORD ulComponent, SwvOpSlot* pSlot) {
  // Each false return comes before anything is allocated or emitted, so the caller can simply fall
  // back to the one-component gather with its slot unchanged.
  if (!Ready(pRecord) || !pSource || !pSlot || ulComponent > 3) return false;
  SwvCodegen* r = pRecord;
  auto* pfn = reinterpret_cast<PFN_SwvGenGatherVec4>(Primitive(r, kSlotGatherVec4));
  const DWORD ulRel = ulSwvIlSourceRelAddr(pSource);
  const DWORD I = IndexRegister(ulRel);
  if (!pfn || ulSwvIlRegType(pSource[0]) != SWV_RT_FLOAT || ulSwvIlRegType(I) == SWV_RT_LOOP) return false;
  DWORD free = 0;
  for (const SwvRelConstLoad& e : r->aConstLoads) free += !e.ulInUse;
  // All four components are recorded below, and each needs a cache entry of its own.
  if (free < 4) return false;
  const DWORD N = ulSwvIlRegNumber(pSource[0]) + ulSwvIlSourceOffset(pSource);
  // The requested component is always counted: if the coming reads cover x and y and z is
  // requested, the mask is 0111b, and three components justify the full gather.
  const DWORD mask = ComponentsRead(r, N, I) | 1u << ulComponent;
  if (__builtin_popcount(mask) <= 2) return false;
  SwvOpSlot four[4] = {};
  for (DWORD c = 0; c < 4; ++c) {
    if (c == ulComponent) {
      // The caller has already given this slot a register; the copy makes the gather write the
      // requested component directly into it.
      four[c] = *pSlot;
      continue;
    }
    four[c].ulIlReg = ulSwvIlReg(SWV_RT_FLOAT, N, c);
    ulSwvAllocReg(Alloc(r), &four[c], SWV_KEY_NONE);
  }
  pfn(&r->ops, four, ulRel);
  for (DWORD c = 0; c < 4; ++c) {
    vSwvNoteRelConstLoad(r, N, c, I, c == ulComponent ? pSlot : &four[c]);
    // The releases come after the values are bound to their cache keys, so a later read can still
    // find them through lSwvReuseRelConstLoad. The requested component's register stays with the
    // caller.
    if (c != ulComponent) vSwvReleaseReg(&four[c], Alloc(r));
  }
  return true;
}

// Compile driver steps.
#include "swvertex/swv_compile.h"

#include <cstring>

#include "swvertex/swv_analysis.h"
#include "swvertex/swv_exec_context.h"
#include "swvertex/swv_output.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_passes.h"
#include "swvertex/swv_regalloc.h"
#include "swvertex/swv_stage.h"
#include "swvertex/swv_x86.h"

namespace {

// One pair layout serves three side lists: the function table keeps a label in a and a flag in b,
// while the if and loop stacks leave a at 0 and keep the block kind in b.
struct Entry {
  DWORD a, b;
};
// The kinds differ in one way: a compare-type if raises the nesting depth, a bool-type if is
// stacked but leaves the depth alone.
constexpr DWORD kIfCompare = 2, kIfBool = 1;
constexpr DWORD kBreak = 1, kContinue = 2, kLoop = 3, kWhile = 4;

DWORD Count(const SwvBuffer& l) { return l.cjUsed / sizeof(Entry); }
Entry* At(SwvBuffer& l, DWORD i) { return reinterpret_cast<Entry*>(l.pbData) + i; }
// The sum is made in 64 bits so it can't wrap before the limit test. The slot address is taken
// after the reserve, from whatever pbData is then, and cjUsed grows last, so a failed push leaves
// the list's contents as they were.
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
  // The result points into the list's storage, so don't hold it across a Push to the same list.
  SwvBuffer& f = e->aSideLists[SWV_SIDE_FUNCTIONS];
  for (DWORD i = 0; i < Count(f); ++i)
    if (At(f, i)->a == label) return At(f, i);
  return nullptr;
}

// A body scan: the function's start records whether a nesting level encloses a call of it.
DWORD RecordFunction(SwvEmitter* e, const SwvIlInstr* list, DWORD n, DWORD label, DWORD depth) {
  // Looks for the opcode 50 record that carries this label. When none matches, no entry is made
  // and the result is still SWV_OK.
  for (DWORD i = 0; i < n; ++i) {
    if (ulSwvIlOpcode(list[i]) != 50 || LabelOf(list[i], 0) != label) continue;
    const DWORD flag = depth > 0 ? 1 : 0;
    if (Entry* f = Function(e, label)) {
      // The flag is sticky: one enclosed call sets it, and a later call at depth 0 doesn't clear
      // it.
      f->b |= flag;
    } else if (!Push(e->aSideLists[SWV_SIDE_FUNCTIONS], label, flag)) {
      return SWV_ERR_NOMEMORY;
    }
  }
  return SWV_OK;
}

}  // namespace

// Works in two modes. With the main label it walks main, tracking depth and recording the
// functions it calls; with another label it just records that function at the given depth.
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
        // Must mirror the decrement at opcode 41, which looks at the stacked kind to decide
        // whether this block had raised the depth.
        if (kind == kIfCompare) ++depth;
        break;
      }
      case 41:
        // A closing record with no open block is ignored, and depth is tested before each
        // decrement, so an unbalanced list can't wrap it below zero.
        if (Count(ifs)) {
          if (At(ifs, Count(ifs) - 1)->b == kIfCompare && depth) --depth;
          ifs.cjUsed -= sizeof(Entry);
        }
        break;
      case 6: case 7: case 101: case 102:
      case 16: case 17: case 106: case 107:
        // These entries sit on top of their loop's own entry, and the depth they add lasts until
        // that loop closes, since later instructions in the loop no longer run for all lanes
        // alike.
        if (!Push(loops, 0, (op == 6 || op == 7 || op == 101 || op == 102) ? kBreak : kContinue)) status = SWV_ERR_NOMEMORY;
        ++depth;
        break;
      case 62: case 113:
        if (!Push(loops, 0, op == 62 ? kLoop : kWhile)) status = SWV_ERR_NOMEMORY;
        break;
      case 42:
        // Unwinds to the innermost loop entry. For a loop holding one break the stack is kLoop,
        // kBreak with depth 1: the first pop brings depth to 0, the second meets kLoop and stops.
        while (Count(loops)) {
          const DWORD kind = At(loops, Count(loops) - 1)->b;
          loops.cjUsed -= sizeof(Entry);
          if (kind == kLoop || kind == kWhile) break;
          if (depth) --depth;
        }
        break;
      case 115: case 116: case 117:
        // Nothing is stacked here, so no closing record takes this level back: calls later in main
        // count as enclosed.
        ++depth;
        break;
      case 8: case 9: {
        // The label is source 0 for opcode 8 but source 1 for opcode 9.
        const DWORD label = LabelOf(in, op == 8 ? 0 : 1);
        const Entry* f = Function(pEmitter, label);
        // Once the flag is set another scan could add nothing, so the search of the list is
        // skipped.
        if (!f || !(f->b & 1)) status = RecordFunction(pEmitter, pList, ulCount, label, depth);
        break;
      }
      default: break;
    }
  }
  // Both stacks are emptied on failure too, so the next scan starts clean; the function table is
  // kept as the result.
  ifs.cjUsed = loops.cjUsed = 0;
  return status;
}

// ---- set-up, special inputs, the driver and encoding ----


namespace {

// Standard x86 register numbers. In the emitted code EBX is the base for registers and constants,
// and ESI the base for the per-batch fields.
constexpr DWORD EAX = 0, ECX = 1, EDX = 2, EBX = 3, ESI = 6;
constexpr DWORD kCallRm = 15, kOrImm = 35, kPaddd = 141, kAlign = SWV_X86_NOP;
constexpr DWORD kPoolZero = 74, kPoolOne = 78, kPoolBroadcast = 7, kPoolIndices = 181, kPoolLanes = 190;
constexpr LONG kBrVertexIndex = 0x830, kBrFetch = 0x858, kBrSpecial11 = 0x95C, kBrMin = 0x780, kBrMax = 0x7B0;
constexpr DWORD kBoxMin = 0x7DCCCCCE, kBoxMax = 0xFDCCCCCE;
constexpr DWORD kSpecialVertexId = 9, kSpecialInstance = 10, kSpecialBatch = 11;
constexpr DWORD kWorkCompiled = 0x200, kWorkOneMatrix = 0x400;

SwvOperand Gp(DWORD n) { return SwvRegOperand(SWV_REG_GP32 | n); }
SwvOperand P(DWORD n) { return SwvRegOperand(SWV_REG_PTR | n); }
SwvOperand M(DWORD base, LONG d) { return SwvMemOperand(SWV_REG_PTR | base, d); }

// A short-lived view of the compile state that owns nothing. w is bound to the current variant
// when Make runs, so build a new Driver after changing ulCurrentVariant.
struct Driver {
  SwvCompileState* s;
  SwvVariantWork& w;
  SwvCodegen* rec;
  SwvEmitter* e;
  SwvRegAlloc* a;
  SwvExecContext* x;
  void* prim(DWORD slot) const { return rec->ops.apSlot[SWV_CG_PRIMITIVES + slot]; }
  void emit(DWORD op, SwvOperand d, SwvOperand src = SwvNoOperand()) { dSwvEmit(e, op, d, src); }
  void imm(DWORD op, SwvOperand d, DWORD v) { vSwvEmitImm(e, op, d, v, 0); }
  // Does no range check; call fits first where the reference comes from shader data.
  SwvOperand reg(DWORD ref) const {
    const DWORD k = ulSwvRegisterAddress(x, ref);
    return M(EBX, static_cast<LONG>(k));
  }
  bool fits(DWORD ref) const {
    const DWORD k = ulSwvRegisterAddress(x, ref);
    // A register component takes 16 bytes. Testing cjCopy against 16 first keeps the subtraction
    // from wrapping; with cjCopy 64 the highest accepted offset is 48.
    return k != SWV_KEY_NONE && x->cjCopy >= 16 && k <= x->cjCopy - 16;
  }
};

}  // namespace

namespace {

Driver Make(SwvCompileState* s) {
  return Driver{s, s->aWork[s->ulCurrentVariant < SWV_VARIANTS ? s->ulCurrentVariant : 0], s->pCodegen, s->pEmitter,
                s->pAlloc, s->pContext};
}
// Call before Make, which dereferences the state and copies these pointers unchecked.
bool Ready(const SwvCompileState* s) {
  return s && s->pCodegen && s->pEmitter && s->pAlloc && s->pContext && s->ulCurrentVariant < SWV_VARIANTS;
}

}  // namespace

namespace {

constexpr DWORD kMov = 71, kNoOp = 15;

// Drops the component bits at 22 and 23, so writes to different components of one output compare
// equal and the write masks decide whether they overlap.
DWORD OutputKey(DWORD reg) { return reg & 0x3FFFFF & ~(3u << 22); }

// Moves of a constant into an output, made once per batch here; each becomes a no-op record in the list.
// Only moves that run for every vertex qualify: at the top level, before the end of main and any
// lane-masked return, with no other write of the same output components anywhere (an earlier write would
// then run after the hoisted move and win, whatever its source) and no output written relatively.
DWORD HoistConstantOutputs(Driver& d, SwvIlInstr* pList, DWORD ulCount) {
  // Covers the whole list, function bodies included, because a relative write there could also
  // reach the output being hoisted.
  for (DWORD i = 0; i < ulCount; ++i)
    if (ulSwvIlRegType(ulSwvIlDest(pList[i])) == SWV_RT_OUTPUT && ulSwvIlDestRelMode(pList[i]) &&
        ulSwvWrittenMask(&pList[i]))
      return SWV_OK;
  DWORD depth = 0;
  for (DWORD i = 0; i < ulCount; ++i) {
    SwvIlInstr& in = pList[i];
    const DWORD op = ulSwvIlOpcode(in);
    // Unlike the nesting scan, bool ifs and loops count here as well: a move inside one might run
    // not at all or more than once.
    if (op == 52 || op == 53 || op == 111 || op == 112 || op == 62 || op == 113) ++depth;
    if ((op == 41 || op == 42) && depth) --depth;
    if (op == 43 || op == 50 || op == 115 || op == 116 || op == 117) break;
    const DWORD* src = pSwvIlSource(in, 0);
    const DWORD w = ulSwvWrittenMask(&in);
    if (depth || op != kMov || !w || ulSwvIlRegType(ulSwvIlDest(in)) != SWV_RT_OUTPUT || ulSwvIlDestRelMode(in) ||
        ulSwvIlRegType(ulSwvIlSourceReg(src)) != SWV_RT_FLOAT || ulSwvIlSourceRelMode(src))
      continue;
    bool bConflict = false;
    // A move writing x and y doesn't conflict with a write of z to the same output, but does with
    // a write of y. The search also looks past the end of main and into nested blocks.
    for (DWORD j = 0; j < ulCount && !bConflict; ++j)
      bConflict = j != i && OutputKey(ulSwvIlDest(pList[j])) == OutputKey(ulSwvIlDest(in)) &&
                  (ulSwvWrittenMask(&pList[j]) & w) != 0;
    if (bConflict) continue;
    void* pGen = d.rec->ops.apSlot[SWV_CG_OPCODE + kMov];
    // Without a generator the move stays in the list and is handled with the rest of the body.
    if (!pGen) continue;
    // The generator is called outside dSwvGenerateInstructions here, so the record's list, count
    // and position are set by hand.
    d.rec->pList = pList;
    d.rec->ulCount = ulCount;
    d.rec->ulIndex = i;
    reinterpret_cast<PFN_SwvOpGen>(pGen)(&d.rec->ops, &in);
    vSwvRegAllocFlush(d.a);
    if (d.e->ulStatus != SWV_EMIT_READY) return d.e->ulStatus;
    // Puts opcode 15 in the 14-bit field at bit 10 and clears the low byte. The record stays in
    // place, so the count and the indexes of later instructions don't change.
    in.aulWord[1] = (in.aulWord[1] & ~(0x3FFFu << 10) & ~0xFFu) | kNoOp << 10;
  }
  return SWV_OK;
}

}  // namespace

// Emits the code that runs once per batch, ahead of the loop top. The steps share EAX, ECX and
// EDX, so their order matters.
DWORD dSwvEmitVariantSetup(SwvCompileState* pState, const DWORD* pulDescription, BOOL bHoist) {
  if (!Ready(pState) || !pulDescription) return SWV_ERR_MISSING;
  Driver d = Make(pState);
  // Until the variant's body starts, constants are read from their file, not from the broadcast copies.
  d.x->ulBroadcastSwitch = 0;
  const DWORD type = d.w.parse.ulShaderType;
  SwvOpSlot t0{}, t1{};
  if (type == 0) {
    vSwvRegAllocReset(d.a);
    ulSwvAllocReg(d.a, &t0, SWV_KEY_NONE);
    ulSwvAllocReg(d.a, &t1, SWV_KEY_NONE);
    d.emit(SWV_X86_MOVAPS, t0.op, SwvPoolOperand(kPoolZero));
    d.emit(SWV_X86_MOVAPS, t1.op, SwvPoolOperand(kPoolOne));
    // Gives the selected inputs a default of zero in components 0 to 2 and one in component 3. For
    // i = 7 that is register 1, component 3, which gets t1.
    for (DWORD i = 0; i < SWV_DECL_REGISTERS * 4; ++i) {
      const SwvInputDecl& in = d.w.aInputDecl[i];
      if (!in.ucCode || !(in.ucUse & 0x2)) continue;
      const DWORD ref = ulSwvIlReg(SWV_RT_INPUT, i / 4, i % 4);
      if (!d.fits(ref)) return SWV_ERR_INVALID;
      d.emit(SWV_X86_MOVAPS, d.reg(ref), (i % 4 == 3 ? t1 : t0).op);
    }
    vSwvReleaseReg(&t0, d.a);
    vSwvReleaseReg(&t1, d.a);
  }
  // The most-read constant components, broadcast once per batch.
  const DWORD n = pulDescription[SWV_DESC_CONST_USE_COUNT];
  if (n > SWV_CONST_USE_MAX) return SWV_ERR_INVALID;
  for (DWORD i = 0; i < n; ++i) {
    // The low 16 bits hold the constant's register number and bits 16 and 17 its component.
    const DWORD item = pulDescription[SWV_DESC_CONST_USE + i];
    // Read from the constant file itself: the broadcast copy is what this fills.
    const DWORD ref = ulSwvIlReg(SWV_RT_FLOAT, item & 0xFFFF, (item >> 16) & 3);
    const DWORD file = ulSwvRegisterFileAddress(ref, d.x);
    if (file == SWV_KEY_NONE || (item & 0xFFFF) >= d.x->aulLimits[SWV_L_FLOAT_CONSTS]) return SWV_ERR_INVALID;
    // For item 0x00020005 this is the file's start plus 80 plus 8. The sum is 64-bit so that the
    // bounds test below sees the true end of the 4-byte read.
    const uint64_t k = uint64_t{file} + 16 * (item & 0xFFFF) + 4 * ((item >> 16) & 3);
    if (k + 4 > d.x->cjCopy) return SWV_ERR_INVALID;
    d.emit(SWV_X86_MOV, Gp(EAX), M(EBX, static_cast<LONG>(k)));
    // The slot follows the position in the use list: entry 2 fills slot 9, bytes 144 to 159.
    // dSwvCompileVariant hands the same list to the emitter, so the order must stay the same in
    // both.
    for (LONG l = 0; l < 4; ++l)
      d.emit(SWV_X86_MOV, M(EBX, static_cast<LONG>((kPoolBroadcast + i) * 16) + 4 * l), Gp(EAX));
  }
  if (bHoist) {
    SwvBuffer& lb = d.w.aBuffers[SWV_VW_INSTRUCTIONS];
    const DWORD have = lb.cjUsed / sizeof(SwvIlInstr);
    const DWORD n = d.w.ulInstructionCount < have ? d.w.ulInstructionCount : have;
    const DWORD st = HoistConstantOutputs(d, reinterpret_cast<SwvIlInstr*>(lb.pbData), n);
    if (st != SWV_OK) return st;
  }
  // Per-batch words.
  d.emit(SWV_X86_XOR, Gp(EDX), Gp(EDX));
  // OR with all ones gives 0xFFFFFFFF whatever ECX held. ECX and EDX must then survive until the
  // stores below are done.
  d.imm(kOrImm, Gp(ECX), 0xFFFFFFFF);
  // Variant 2 is the one dSwvCompileVariant gives a group skip, so its skipped word is zeroed at
  // the start of the batch.
  if (type == 0 && pState->ulCurrentVariant == 2) d.emit(SWV_X86_MOV, M(ESI, SWV_BR_SKIPPED), Gp(EDX));
  if (type == 0 || type == 2)
    for (LONG l = 0; l < 4; ++l) {
      d.emit(SWV_X86_MOV, M(ESI, 0x760 + 4 * l), Gp(ECX));
      d.emit(SWV_X86_MOV, M(ESI, 0x770 + 4 * l), Gp(EDX));
    }
  ulSwvAllocReg(d.a, &t0, SWV_KEY_NONE);
  d.emit(SWV_X86_MOVAPS, t0.op, SwvPoolOperand(kPoolIndices));
  d.emit(SWV_X86_MOVAPS, M(ESI, kBrVertexIndex), t0.op);
  vSwvReleaseReg(&t0, d.a);
  d.imm(SWV_X86_MOV_REG_IMM, Gp(EAX), kBoxMin);
  d.imm(SWV_X86_MOV_REG_IMM, Gp(ECX), kBoxMax);
  // Twelve words take 48 bytes, so the block at 0x780 ends exactly where the one at 0x7B0 begins;
  // a larger count would make them overlap.
  for (LONG k = 0; k < 12; ++k) {
    d.emit(SWV_X86_MOV, M(ESI, kBrMin + 4 * k), Gp(EAX));
    d.emit(SWV_X86_MOV, M(ESI, kBrMax + 4 * k), Gp(ECX));
  }
  vSwvRegAllocFlush(d.a);
  vSwvEmitNoOperand(d.e, kAlign, 64, 0);
  return d.e->ulStatus;
}

// Phase 1 is emitted before the loop top and runs once per batch; phase 0 is emitted inside the
// loop and also advances the stored index for the next pass.
DWORD dSwvEmitSpecialInputs(SwvCompileState* pState, DWORD ulPhase) {
  if (!Ready(pState)) return SWV_ERR_MISSING;
  Driver d = Make(pState);
  // The packed integer add used in phase 0 needs SSE2 on XMM registers.
  if (!(d.e->ulIsaLevel & SWV_ISA_SSE2)) return d.e->ulStatus;
  const SwvSpecialInput* sp = d.w.aSpecialInputs;
  auto eachComponent = [&](const SwvSpecialInput& in, auto&& store) -> bool {
    for (DWORD c = 0; c < 4; ++c) {
      if (!(in.ucMask & (1u << c))) continue;
      // Replaces the component bits of the register reference with c, giving one address per
      // masked component.
      const DWORD ref = (in.ulReg & 0x3FFFFF & ~(3u << 22)) | c << 22;
      if (!d.fits(ref)) return false;
      store(d.reg(ref));
    }
    return true;
  };
  if (ulPhase == 1) {
    if (!sp[kSpecialBatch].ucPresent) return d.e->ulStatus;
    d.emit(SWV_X86_MOV, Gp(EAX), M(ESI, kBrSpecial11));
    if (!eachComponent(sp[kSpecialBatch], [&](SwvOperand r) {
          for (LONG l = 0; l < 4; ++l) d.emit(SWV_X86_MOV, SwvMemOperand(r.ulValue, r.lDisp + 4 * l), Gp(EAX));
        }))
      return SWV_ERR_INVALID;
    return d.e->ulStatus;
  }
  // One entry is served per pass: when both are present, 10 is taken and 9 is left unwritten.
  const SwvSpecialInput* in = sp[kSpecialInstance].ucPresent ? &sp[kSpecialInstance]
                              : sp[kSpecialVertexId].ucPresent ? &sp[kSpecialVertexId]
                                                               : nullptr;
  if (!in) return d.e->ulStatus;
  SwvOpSlot t{};
  ulSwvAllocReg(d.a, &t, SWV_KEY_NONE);
  d.emit(SWV_X86_MOVAPS, t.op, M(ESI, kBrVertexIndex));
  const bool bOk = eachComponent(*in, [&](SwvOperand r) { d.emit(SWV_X86_MOVAPS, r, t.op); });
  // The add comes after the stores, so this pass sees the current indexes and the next pass the
  // advanced ones.
  d.emit(kPaddd, t.op, SwvPoolOperand(kPoolLanes));
  d.emit(SWV_X86_MOVAPS, M(ESI, kBrVertexIndex), t.op);
  vSwvReleaseReg(&t, d.a);
  // The stores above went to memory without the allocator's knowledge, so a value it still held
  // for this register would be stale.
  vSwvInvalidateKey(d.a, ulSwvRegisterAddress(d.x, in->ulReg & 0x3FFFFF & ~(3u << 22)));
  return bOk ? d.e->ulStatus : SWV_ERR_INVALID;
}

// Builds the variant's IR in order: prologue, batch set-up, loop top, fetch call, body, output
// writes, loop end, then the IR passes. Machine code is made separately by dSwvEncodeProgram.
DWORD dSwvCompileVariant(SwvCompileState* pState) {
  if (!Ready(pState)) return SWV_ERR_MISSING;
  Driver d = Make(pState);
  const DWORD v = pState->ulCurrentVariant;
  SwvBuffer& irList = d.w.aBuffers[SWV_VW_IR];
  const DWORD count = d.w.ulInstructionCount;
  const DWORD have = d.w.aBuffers[SWV_VW_INSTRUCTIONS].cjUsed / sizeof(SwvIlInstr);
  if (count > have) return SWV_ERR_INVALID;
  const auto* list = reinterpret_cast<const SwvIlInstr*>(d.w.aBuffers[SWV_VW_INSTRUCTIONS].pbData);
  d.rec->ops.apSlot[SWV_CG_PROGRAM_ID] = reinterpret_cast<void*>(uintptr_t{d.w.ulId});
  // Reserves 1024 bytes of IR per instruction, and 1024 for an empty list. The product is 64-bit:
  // 4194304 instructions would reach 2^32 and are refused.
  const uint64_t cjIr = uint64_t{count} * 1024;
  if (cjIr > 0xFFFFFFFFu || dSwvBufReserve(static_cast<DWORD>(cjIr ? cjIr : 1024), &irList) != SWV_OK)
    return SWV_ERR_NOMEMORY;
  // Literals are read from variant 0 whichever variant is being compiled, while the literal table
  // belongs to the current one.
  const SwvVariantWork& w0 = pState->aWork[0];
  const SwvBuffer& lits = w0.aBuffers[SWV_VW_LITERALS];
  DWORD st = dSwvEmitterInit(count, d.e, &irList, lits.cjUsed ? lits.pbData : nullptr, lits.cjUsed / sizeof(SwvLiteralRecord),
                             &d.w.aBuffers[SWV_VW_LITERAL_TABLE], &d.w.aulDescription[SWV_DESC_CONST_USE],
                             d.w.aulDescription[SWV_DESC_CONST_USE_COUNT]);
  if (st != SWV_OK) return st;
  vSwvRegAllocReset(d.a);
  for (LONG& l : d.e->alCfState) l = 0;
  d.e->alCfState[SWV_CF_FUNCTION_LABEL] = SWV_LABEL_MAIN;
  const DWORD mode = static_cast<DWORD>(reinterpret_cast<uintptr_t>(d.rec->ops.apSlot[SWV_CG_MODE]));
  // The slot holds an integer stored as a pointer. The variant goes in from bit 8, so variant 2
  // sets 0x200, and the other mode bits are kept.
  d.rec->ops.apSlot[SWV_CG_MODE] = reinterpret_cast<void*>(uintptr_t{(mode & ~SWV_CGM_VARIANT_MASK) | v << 8});
  // Runs before any code is generated, so the function table is already filled when the prologue
  // and body generators run.
  if ((st = dSwvScanBranchNesting(d.e, list, count, static_cast<DWORD>(SWV_LABEL_MAIN), 0)) != SWV_OK) return st;
  reinterpret_cast<PFN_SwvGenPrologue>(d.prim(SWV_ST_PROLOGUE))(&d.rec->ops);
  if (d.e->ulStatus != SWV_EMIT_READY) return d.e->ulStatus;
  if ((st = dSwvEmitVariantSetup(pState, d.w.aulDescription, TRUE)) != SWV_OK) return st;
  if ((st = dSwvEmitSpecialInputs(pState, 1)) != SWV_OK) return st;
  // The loop top is the IR position between the two phases: moving it up would repeat the batch
  // code on each pass, moving it down would leave the index advance out of the loop.
  d.e->alCfState[SWV_CF_LOOP_TOP] = static_cast<LONG>(ulSwvIrCount(&irList));
  if ((st = dSwvEmitSpecialInputs(pState, 0)) != SWV_OK) return st;
  // The body reads the constant-use list's components from their broadcast copies.
  d.x->ulBroadcastSwitch = 1;
  DWORD skip = 0;
  // The branch's target doesn't exist yet, so its IR id is kept and linked once the loop end has
  // been generated.
  if (v == 2) skip = reinterpret_cast<PFN_SwvGenGroupSkip>(d.prim(SWV_ST_GROUP_SKIP))(&d.rec->ops);
  d.emit(SWV_X86_MOV, P(EAX), M(ESI, kBrFetch));
  dSwvEmitDst(d.e, kCallRm, P(EAX));
  if ((st = dSwvGenerateInstructions(d.rec, list, count)) != SWV_OK) return st;
  for (DWORD i = 0; i < d.w.ulOutputWriteCount && i < SWV_DECL_REGISTERS * 4; ++i) {
    const SwvOutputWrite& ow = d.w.aOutputWrites[i];
    // The kind indexes the generator slots, so it is checked before the lookup.
    if (ow.ulKind > SWV_OW_POSITION) return SWV_ERR_INVALID;
    reinterpret_cast<PFN_SwvWriter>(d.rec->ops.apSlot[SWV_CG_OUTPUT + ow.ulKind])(&d.rec->ops, &ow);
    if (d.e->ulStatus != SWV_EMIT_READY) return d.e->ulStatus;
  }
  vSwvRegAllocFlush(d.a);
  const DWORD cont = reinterpret_cast<PFN_SwvGenLoopEnd>(d.prim(SWV_ST_LOOP_END))(
      &d.rec->ops, d.w.aulUsedSlots, d.w.ulUsedSlotCount < SWV_DECL_REGISTERS ? d.w.ulUsedSlotCount : SWV_DECL_REGISTERS);
  vSwvRegAllocFlush(d.a);
  if (d.e->ulStatus != SWV_EMIT_READY) return d.e->ulStatus;
  // An id of 0 means there is no branch to link. Otherwise it goes to the record the loop end
  // returned, so a skipped group still reaches the loop's continuation.
  if (v == 2 && skip)
    if (SwvIrInstr* p = pSwvFindIrInstr(&irList, skip)) vSwvSetIrLink(p, cont, 1);
  vSwvRunIrPasses(&d.e->passWork, d.x->ulContextFlags);
  // Reached after the earlier steps have succeeded; an early return leaves the flags as they were.
  // The second flag is recomputed each time, for a list of exactly one instruction with opcode 69.
  d.w.flFlags = (d.w.flFlags & ~kWorkOneMatrix) | kWorkCompiled;
  if (count == 1 && ulSwvIlOpcode(list[0]) == 69) d.w.flFlags |= kWorkOneMatrix;
  return d.e->ulStatus;
}

DWORD dSwvEncodeProgram(SwvBuffer* pOut, SwvCompileState* pState, SwvBuffer* pIrList) {
  if (!pOut || !pState || !pState->pEmitter || !pIrList) return SWV_ERR_MISSING;
  // With the interpreter active there is nothing to encode, and pOut is left untouched.
  if (pState->pContext && pState->pContext->ulInterpreter) return SWV_OK;
  // An x86 instruction is at most 15 bytes long, so this covers the worst case plus 1024 bytes:
  // 100 records reserve 2524.
  const uint64_t cj = uint64_t{ulSwvIrCount(pIrList)} * 15 + 1024;
  if (cj > 0xFFFFFFFFu || dSwvBufReserve(static_cast<DWORD>(cj), pOut) != SWV_OK) return SWV_ERR_NOMEMORY;
  pOut->cjUsed = 0;
  SwvEmitter* e = pState->pEmitter;
  if (e->ulStatus != SWV_EMIT_READY) return e->ulStatus;
  const DWORD n = dSwvEncodeList(pOut, e, pIrList);
  if (e->ulStatus != SWV_EMIT_READY) return e->ulStatus;
  // Zero bytes is a valid result for an empty list but a failure for one that has records.
  if (!n && ulSwvIrCount(pIrList)) return SWV_ERR_NOMEMORY;
  // Must follow the encoding, since distances between records aren't known until each has its
  // final length.
  vSwvFixBranches(pIrList, e);
  pState->cjCode += n;
  if (pState->cjCode > pState->cjCodePeak) pState->cjCodePeak = pState->cjCode;
  return e->ulStatus;
}

// Finds or generates one gather routine per index form and puts their offsets in the variant's
// description. The routines are cached on the context, so variants with the same inputs share
// them.
DWORD dSwvRegisterInputRoutines(SwvCompileState* pState) {
  if (!pState || !pState->pContext || pState->ulCurrentVariant >= SWV_VARIANTS) return SWV_ERR_MISSING;
  SwvVariantWork& w = pState->aWork[pState->ulCurrentVariant];
  if (w.parse.ulShaderType != 2) return SWV_OK;
  SwvExecContext* x = pState->pContext;
  SwvInputRoutineEntry key{};
  const DWORD n = w.ulInputMapCount < SWV_DECL_REGISTERS * 4 ? w.ulInputMapCount : SWV_DECL_REGISTERS * 4;
  for (DWORD i = 0; i < n; ++i) {
    const DWORD r = ulSwvIlRegNumber(w.aInputMap[i].ulReg), c = (w.aInputMap[i].ulReg >> 22) & 3;
    if (r >= SWV_DECL_REGISTERS) return SWV_ERR_INVALID;
    // One bit per component: register 9, component 2 is bit 38, which is bit 6 of word 1.
    key.aulRegMask[(4 * r + c) / 32] |= 1u << ((4 * r + c) % 32);
  }
  key.ulValue = w.parse.aulDeclValue[0];
  // The input map has been checked by now, but no offsets are written for the interpreter.
  if (x->ulInterpreter) return SWV_OK;
  if (!pState->pCodegen) return SWV_ERR_MISSING;
  SwvBuffer& list = x->inputRoutines;
  if (!list.pCallbacks) list = {nullptr, 0, 0, SWV_BUF_ALIGN, 0, x->pCallbacks};
  LONG* out = reinterpret_cast<LONG*>(&w.aulDescription[192]);
  for (DWORD k = 0; k < SWV_INPUT_ROUTINES; ++k) {
    // Read again for each form, because the reserve below can move the list's storage.
    const auto* e = reinterpret_cast<const SwvInputRoutineEntry*>(list.pbData);
    const DWORD count = list.pbData ? list.cjUsed / sizeof(SwvInputRoutineEntry) : 0;
    LONG found = -1;
    for (DWORD i = 0; i < count && found < 0; ++i)
      if (e[i].aulRegMask[0] == key.aulRegMask[0] && e[i].aulRegMask[1] == key.aulRegMask[1] &&
          e[i].ulValue == key.ulValue && e[i].ulIndexForm == k)
        found = e[i].lOffset;
    if (found < 0) {
      // Room for the entry is secured first, so a routine isn't generated and then left
      // unrecorded.
      if (dSwvBufReserve(list.cjUsed + sizeof(SwvInputRoutineEntry), &list) != SWV_OK) return SWV_ERR_NOMEMORY;
      found = lSwvGenGatherRoutine(key.ulValue, k, &pState->pCodegen->ops, key.aulRegMask, &pState->fetchIr,
                                   &pState->fetchCode);
      // Offset 0 is valid, so failure is signalled by a negative value, which is never cached.
      if (found < 0) return SWV_ERR_MISSING;
      SwvInputRoutineEntry added = key;
      added.lOffset = found;
      added.ulIndexForm = k;
      memcpy(list.pbData + list.cjUsed, &added, sizeof added);
      list.cjUsed += sizeof added;
    }
    out[k] = found;
  }
  return SWV_OK;
}

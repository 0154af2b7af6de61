// The routine frame (entry, group loop end and exit, the variant-2 group skip) and the output primitives
// (four vectors stored as four vertices, packed bytes, splat and sign mask) of both levels.
#include "swvertex/swv_flow.h"

#include "swv_gen_util.h"

namespace {

using namespace swvgen;

bool VariantRest(SwvCodegenOps* o) { return (ModeWord(o) & SWV_CGM_VARIANT_MASK) == SWV_CGM_VARIANT_REST; }
// Without a context this yields false, so callers then take the staged path.
bool OutputDirect(SwvCodegenOps* o) { return Ctx(o) && (Ctx(o)->ulOutputDirect & SWV_CTX_OUTPUT_DIRECT); }

LONG OutPtr(DWORD o) { return SWV_BR_OUT_POINTERS + 4 * static_cast<LONG>(o); }
LONG OutStride(DWORD o) { return SWV_BR_OUT_STRIDES + 4 * static_cast<LONG>(o); }

// The output pointer moves on four vertices.
void AdvanceOutput(Emit& x, DWORD o) {
  // EAX is overwritten: a stride of 32 becomes 128 bytes, the size of four vertices.
  x(SWV_X86_MOV, Gp(EAX), M(ESI, OutStride(o)));
  x.imm(kShl, Gp(EAX), 2);
  x(SWV_X86_ADD, M(ESI, OutPtr(o)), Gp(EAX));
}

void AdvanceAux(Emit& x) {
  // EDI is overwritten. The prefetch address is taken from the pointer already moved, so it lies
  // 64 bytes into the next group's data.
  x(SWV_X86_MOV, Gp(EDI), M(ESI, SWV_BR_AUX_STRIDE));
  x(SWV_X86_ADD, Gp(EDI), M(ESI, SWV_BR_AUX));
  x(kPrefetchnta, M(EDI, 64));
  x(SWV_X86_MOV, M(ESI, SWV_BR_AUX), Gp(EDI));
}

// ecx := the output stride when the vertex's flag word has bit 0, else 0.
void FlaggedBytes(Emit& x, LONG flagDisp) {
  // Expects the flag word address in EDX and the stride in EAX. Negating bit 0 gives either 0 or
  // all ones, so the AND keeps the whole stride or nothing.
  x(SWV_X86_MOV, Gp(ECX), M(EDX, flagDisp));
  x.imm(kAndImm, Gp(ECX), 1);
  x(kNeg, Gp(ECX));
  x(kAnd, Gp(ECX), Gp(EAX));
}

// Copies the group's needed vertices from the local output area to their places in the output.
void StagedCopy(Emit& x) {
  x(SWV_X86_PUSH, P(EBP));
  // The string copy takes ESI as its source, so the block pointer waits in EBP and is put back
  // after each vertex.
  x(SWV_X86_MOV, P(EBP), P(ESI));
  x(SWV_X86_MOV, Gp(EDI), M(ESI, SWV_BR_OUT_BASE));
  x(SWV_X86_MOV, Gp(EDX), M(ESI, SWV_BR_FLAGS));
  x.imm(SWV_X86_SUB_IMM, Gp(EDX), 16);  // back to this group's flag words
  x(SWV_X86_MOV, Gp(EAX), M(ESI, SWV_BR_OUT_STRIDE));
  FlaggedBytes(x, 0);
  for (DWORD k = 0; k < 4; ++k) {
    // Bytes become dwords: a needed vertex with stride 32 copies 8, and an unneeded one has count
    // 0, for which the string copy moves nothing.
    x.imm(kShr, Gp(ECX), 2);
    const SwvOperand src = k == 0 ? M(ESI, SWV_BR_LOCAL_OUTPUT) : MI(ESI, EAX, k == 1 ? 1 : 2, SWV_BR_LOCAL_OUTPUT);
    x(SWV_X86_LEA, P(ESI), src);
    // An index cannot be scaled by 3, so the fourth source address is two strides plus one more.
    if (k == 3) x(SWV_X86_ADD, P(ESI), P(EAX));
    x.bare(kRepMovsd);
    x(SWV_X86_MOV, P(ESI), P(EBP));
    // The base moves on for unneeded vertices too, which keeps each copied vertex at its own index
    // in the output.
    x(SWV_X86_ADD, M(ESI, SWV_BR_OUT_BASE), Gp(EAX));
    if (k < 3) {
      x(SWV_X86_MOV, Gp(ECX), M(EDX, 4 * static_cast<LONG>(k + 1)));
      // EDI is reloaded because a copy of zero dwords leaves it at the previous vertex's slot.
      x(SWV_X86_MOV, Gp(EDI), M(ESI, SWV_BR_OUT_BASE));
      x.imm(kAndImm, Gp(ECX), 1);
      x(kNeg, Gp(ECX));
      x(kAnd, Gp(ECX), Gp(EAX));
    }
  }
  x(SWV_X86_POP, P(EBP));
}

}  // namespace

void vSwvGenPrologue(SwvCodegenOps* pOps) {
  if (!Ready(pOps)) return;
  SwvEmitter* e = Em(pOps);
  if (e->ulIsaLevel & SWV_ISA_TARGET64) {
    e->ulStatus = SWV_ERR_UNSUPPORTED;  // the 64-bit frame is not offered
    return;
  }
  Emit x{e};
  x(SWV_X86_PUSH, P(EBP));
  x(SWV_X86_MOV, P(EBP), P(ESP));
  x(SWV_X86_PUSH, P(EBX));
  x(SWV_X86_PUSH, P(ESI));
  x(SWV_X86_PUSH, P(EDI));
  // ECX must be saved before EDX replaces it. From here EBX holds the first register argument and
  // ESI the block passed on the stack, which the other emitters here use as their base.
  x(SWV_X86_MOV, P(EBX), P(ECX));
  x(SWV_X86_MOV, Gp(ECX), Gp(EDX));
  x(SWV_X86_MOV, P(ESI), M(EBP, 8));
  // Vertices are counted in groups of four, and a remainder is dropped: 10 gives 2. The loop tests
  // its count only after a group has run, so at least one full group is required.
  x.imm(kShr, Gp(ECX), 2);
  x(SWV_X86_MOV, M(ESI, SWV_BR_GROUPS), Gp(ECX));
  if (!Sse2(pOps)) x.bare(SWV_X86_EMMS);
  // Round to nearest; MXCSR is written only when the caller's rounding differs.
  x(SWV_X86_XOR, Gp(EAX), Gp(EAX));
  x(SWV_X86_MOV, M(ESI, SWV_BR_MXCSR_CHANGED), Gp(EAX));
  x(SWV_X86_STMXCSR, M(ESI, SWV_BR_SAVED_MXCSR));
  x(SWV_X86_MOV, Gp(EAX), M(ESI, SWV_BR_SAVED_MXCSR));
  x(SWV_X86_MOV, M(EBX, 0), Gp(EAX));
  // These are the two rounding control bits, and both are zero for round to nearest. A value of
  // 0x1F80 takes the branch; 0x7F80 (truncate) falls through and is loaded as 0x1F80. The first
  // dword at EBX serves as scratch memory.
  x.imm(kTestImm, M(EBX, 0), 0x6000);
  const DWORD je = x.branch(SWV_X86_JCC, SWV_CC_E);
  x.imm(SWV_X86_MOV_REG_IMM, Gp(EAX), 1);
  x(SWV_X86_MOV, M(ESI, SWV_BR_MXCSR_CHANGED), Gp(EAX));
  x(SWV_X86_MOV, Gp(EAX), M(EBX, 0));
  x.imm(kAndImm, Gp(EAX), 0xFFFF9FFF);
  x(SWV_X86_MOV, M(EBX, 0), Gp(EAX));
  x(SWV_X86_LDMXCSR, M(EBX, 0));
  x.link(je, x.label());
  // The loop top is also reached from the loop end, so no register contents known here may be
  // assumed after it.
  vSwvRegAllocFlush(Alloc(pOps));
  e->alCfState[SWV_CF_LOOP_TOP] = static_cast<LONG>(ulSwvIrCount(e->pIrList));
}

// Returns the instruction index where a skipped group rejoins the loop, or 0 on failure or when
// neither output path below applies. The output list may be null only when the count is 0.
DWORD ulSwvGenLoopEnd(SwvCodegenOps* pOps, const DWORD* pulOutputs, DWORD ulCount) {
  if (!Ready(pOps) || (ulCount && !pulOutputs)) return 0;
  vSwvGenFlowEnd(pOps);
  if (!Ready(pOps)) return 0;
  SwvEmitter* e = Em(pOps);
  Emit x{e};
  const bool bRest = VariantRest(pOps);
  DWORD ulContinue = 0;
  if (OutputDirect(pOps)) {
    // The label precedes the pointer updates, so a skipped group passes over its four slots in
    // every listed output as well.
    ulContinue = x.label();
    bool bPosition = false;
    const DWORD p = Ctx(pOps)->ulPositionOutput;
    for (DWORD i = 0; i < ulCount; ++i) {
      if (pulOutputs[i] >= SWV_MAX_BINDINGS) continue;
      AdvanceOutput(x, pulOutputs[i]);
      bPosition |= pulOutputs[i] == p;
    }
    // ulSwvGenGroupSkip writes the position output itself in this variant, so its pointer must
    // advance even if the list omits it, but not twice if it is listed.
    if (bRest && !bPosition && p < SWV_MAX_BINDINGS) AdvanceOutput(x, p);
  } else if (bRest) {
    // Both ways round end with the output base four strides further on: the copy adds one stride
    // per vertex, the skipped path adds all four at once.
    StagedCopy(x);
    const DWORD jmp = x.branch(SWV_X86_JMP, 0);
    // A skipped group leaves its four vertex slots in the output empty.
    ulContinue = x.label();
    x(SWV_X86_MOV, Gp(EAX), M(ESI, SWV_BR_OUT_STRIDE));
    x.imm(kShl, Gp(EAX), 2);
    x(SWV_X86_ADD, M(ESI, SWV_BR_OUT_BASE), Gp(EAX));
    x.link(jmp, x.label());
  }
  if (bRest) AdvanceAux(x);
  // Lanes that returned early run again in the next group.
  if (e->alCfState[SWV_CF_MAIN_MASKED_RETURN]) lSwvGenReturnLanes(pOps, nullptr, 0);
  // Matches the flush before the loop top, so that both ways into it agree on the register state.
  vSwvRegAllocFlush(Alloc(pOps));
  x(SWV_X86_DEC, M(ESI, SWV_BR_GROUPS));
  x.link(x.branch(SWV_X86_JCC, SWV_CC_NE), static_cast<DWORD>(e->alCfState[SWV_CF_LOOP_TOP]));
  x.imm(kTestImm, M(ESI, SWV_BR_MXCSR_CHANGED), 1);
  const DWORD je = x.branch(SWV_X86_JCC, SWV_CC_E);
  x(SWV_X86_LDMXCSR, M(ESI, SWV_BR_SAVED_MXCSR));
  x.link(je, x.label());
  // MMX instructions occupy the x87 registers, which must be released before the caller can use
  // them for floating point.
  if (!Sse2(pOps)) x.bare(SWV_X86_EMMS);
  x(SWV_X86_POP, P(EDI));
  x(SWV_X86_POP, P(ESI));
  x(SWV_X86_POP, P(EBX));
  x(SWV_X86_POP, P(EBP));
  // The return also removes the one stack argument, the block pointer.
  x.bare(SWV_X86_RET_IMM, 4);
  return ulContinue;
}

// Emits nothing and returns 0 outside this variant. Otherwise it returns the forward branch taken
// by groups to be skipped, which still has to be linked to its target.
DWORD ulSwvGenGroupSkip(SwvCodegenOps* pOps) {
  if (!Ready(pOps) || !VariantRest(pOps)) return 0;
  Emit x{Em(pOps)};
  x(SWV_X86_MOV, P(EDI), M(ESI, SWV_BR_FLAGS));
  x(SWV_X86_MOV, Gp(EAX), M(EDI, 0));
  x(SWV_X86_MOV, Gp(EDX), M(EDI, 4));
  // The flag pointer moves before the branch, so skipped and processed groups both advance it.
  // StagedCopy therefore steps back 16 bytes. The offsets -8 and -4 read the third and fourth
  // words.
  x.imm(SWV_X86_ADD_IMM, P(EDI), 16);
  x(kOr, Gp(EAX), M(EDI, -8));
  x(kOr, Gp(EDX), M(EDI, -4));
  x(SWV_X86_MOV, M(ESI, SWV_BR_FLAGS), P(EDI));
  // Flag words 0, 0, 1, 0 combine to 1 and invert to 0, so the group runs; only four clear bits
  // give 1, which is also what the skip counter adds.
  x(kOr, Gp(EAX), Gp(EDX));
  x.imm(kAndImm, Gp(EAX), 1);
  x.imm(kXorImm, Gp(EAX), 1);  // 1 when no vertex of the group is needed
  x(SWV_X86_ADD, M(ESI, SWV_BR_SKIPPED), Gp(EAX));
  vSwvRegAllocFlush(Alloc(pOps));
  // The addition above set the processor flags from the running total, so EAX needs its own test.
  x(kTest, Gp(EAX), Gp(EAX));
  const DWORD jne = x.branch(SWV_X86_JCC, SWV_CC_NE);
  // The positions variant 1 left in the auxiliary buffer go to the position output.
  const DWORD p = Ctx(pOps)->ulPositionOutput & 0xF;
  const SwvOperand x0 = SwvRegOperand(SWV_REG_XMM | 0);
  x(SWV_X86_MOV, P(EDI), M(ESI, OutPtr(p)));
  x(SWV_X86_MOV, Gp(EAX), M(ESI, OutStride(p)));
  x(SWV_X86_MOV, P(EDX), M(ESI, SWV_BR_AUX));
  for (DWORD k = 0; k < 4; ++k) {
    // The auxiliary buffer must be 16-byte aligned for this load, while the output may have any
    // alignment.
    x(SWV_X86_MOVAPS, x0, M(EDX, 16 * static_cast<LONG>(k)));
    if (k == 3) x(SWV_X86_ADD, P(EDI), P(EAX));
    const SwvOperand dst = k == 0 ? M(EDI, 0) : MI(EDI, EAX, k == 1 ? 1 : 2, 0);
    x(SWV_X86_MOVUPS, dst, x0);
  }
  return jne;
}

// Takes one component of four vertices per register and transposes them. X, Y and Z are
// overwritten; W is only read.
void vSwvGenStoreVec4(SwvCodegenOps* pOps, DWORD ulDesc, SwvOperand X, SwvOperand Y, SwvOperand Z, SwvOperand W) {
  if (!Ready(pOps)) return;
  SwvEmitter* e = Em(pOps);
  Emit x{e};
  // The low four bits select the output and the upper half is a byte offset: 0x00100002 means
  // output 2 at offset 16.
  const DWORD o = ulDesc & 0xF;
  const LONG off = static_cast<LONG>(ulDesc >> 16);
  SwvOpSlot t1{}, t2{};
  ulSwvAllocReg(Alloc(pOps), &t1, SWV_KEY_NONE);
  ulSwvAllocReg(Alloc(pOps), &t2, SWV_KEY_NONE);
  const SwvOperand T1 = t1.op, T2 = t2.op;
  const DWORD mv = SWV_X86_MOVAPS, sh = SWV_X86_SHUFPS;
  x(mv, T1, X);
  x(mv, T2, Z);
  // X becomes x0 x1 y0 y1 and Z becomes z0 z1 w0 w1, while T1 and T2 take the same pairs for
  // vertices 2 and 3. The 0x88 shuffles then pick the even lanes, giving x0 y0 z0 w0, and the 0xDD
  // shuffles the odd lanes, giving x1 y1 z1 w1.
  x.imm3(sh, X, Y, 0x44);
  x.imm3(sh, Z, W, 0x44);
  x.imm3(sh, T1, Y, 0xEE);
  x.imm3(sh, T2, W, 0xEE);
  x(mv, Y, X);
  x.imm3(sh, X, Z, 0x88);
  x.imm3(sh, Y, Z, 0xDD);
  x(mv, Z, T1);
  x.imm3(sh, T1, T2, 0x88);
  x.imm3(sh, Z, T2, 0xDD);
  // X, Y, T1 and Z now hold vertices 0 to 3.
  const DWORD mode = ModeWord(pOps);
  const bool bVariant0 = (mode & SWV_CGM_VARIANT_MASK) == 0;
  const bool bAux = (mode & SWV_CGM_AUX_POSITIONS) != 0;
  // With auxiliary positions on, only variant 0 writes the output as well; other variants write
  // just the auxiliary buffer.
  if (!bAux || bVariant0) {
    x(SWV_X86_MOV, P(EDI), M(ESI, OutPtr(o)));
    x(SWV_X86_MOV, Gp(EAX), M(ESI, OutStride(o)));
    x(SWV_X86_MOVUPS, M(EDI, off), X);
    x(SWV_X86_MOVUPS, MI(EDI, EAX, 1, off), Y);
    x(SWV_X86_MOVUPS, MI(EDI, EAX, 2, off), T1);
    // EAX becomes three strides, for the last vertex.
    x(SWV_X86_LEA, Gp(EAX), MI(EAX, EAX, 2, 0));
    x(SWV_X86_MOVUPS, MI(EDI, EAX, 1, off), Z);
  }
  if (bAux) {
    x(SWV_X86_MOV, P(EDI), M(ESI, SWV_BR_AUX));
    x(SWV_X86_MOVAPS, M(EDI, 0), X);
    x(SWV_X86_MOVAPS, M(EDI, 16), Y);
    x(SWV_X86_MOV, Gp(EAX), M(ESI, SWV_BR_AUX_STRIDE));
    x(SWV_X86_MOVAPS, M(EDI, 32), T1);
    x(SWV_X86_MOVAPS, M(EDI, 48), Z);
    x(SWV_X86_ADD, P(EDI), P(EAX));
    x(SWV_X86_MOV, M(ESI, SWV_BR_AUX), P(EDI));
  }
  if (bVariant0 && bAux && !OutputDirect(pOps)) {
    // The staged group is complete: copy it to the output.
    x(SWV_X86_MOV, P(EAX), P(ESI));
    x(SWV_X86_MOV, P(EDI), M(ESI, SWV_BR_OUT_BASE));
    // The stride in bytes equals the dword count of four vertices: with stride 32 the group is 128
    // bytes, or 32 dwords.
    x(SWV_X86_MOV, Gp(ECX), M(ESI, SWV_BR_OUT_STRIDE));
    x(SWV_X86_LEA, P(ESI), M(ESI, SWV_BR_LOCAL_OUTPUT));
    if (e->ulTuning & SWV_TUNE_COPY16) {
      x(SWV_X86_MOV, Gp(EDX), Gp(ECX));
      // Four dwords go in each pass, so 32 dwords take 8 passes; up to three left over go to the
      // string copy below. The loop tests at the end and needs at least one pass. T1 is free, its
      // vertex being stored already.
      x.imm(kShr, Gp(ECX), 2);
      const DWORD top = x.label();
      x(SWV_X86_MOVAPS, T1, M(ESI, 0));
      x.imm(SWV_X86_ADD_IMM, P(ESI), 16);
      x.imm(SWV_X86_ADD_IMM, P(EDI), 16);
      x(SWV_X86_MOVUPS, M(EDI, -16), T1);
      x(SWV_X86_DEC, Gp(ECX));
      x.link(x.branch(SWV_X86_JCC, SWV_CC_NE), top);
      x(SWV_X86_MOV, Gp(ECX), Gp(EDX));
      x.imm(kAndImm, Gp(ECX), 3);
    }
    x.bare(kRepMovsd);
    x(SWV_X86_MOV, P(ESI), P(EAX));
    // EDI has ended just past the copied group, which is where the next one starts.
    x(SWV_X86_MOV, M(ESI, SWV_BR_OUT_BASE), P(EDI));
  }
  vSwvReleaseReg(&t1, Alloc(pOps));
  vSwvReleaseReg(&t2, Alloc(pOps));
}

void vSwvGenPackBytesSse(SwvCodegenOps* pOps, DWORD ulDesc, SwvOperand A, SwvOperand B, SwvOperand C, SwvOperand D) {
  if (!Ready(pOps)) return;
  Emit x{Em(pOps)};
  const DWORD o = ulDesc & 0xF;
  const LONG off = static_cast<LONG>(ulDesc >> 16);
  x(SWV_X86_MOV, P(EDI), M(ESI, OutPtr(o)));
  const SwvOperand R[4] = {A, B, C, D};
  for (DWORD n = 0; n < 4; ++n) {
    // Each conversion handles two lanes and rounds by MXCSR, which vSwvGenPrologue set to nearest.
    // The upper two lanes are then moved down for the second round, so the inputs are destroyed.
    x(kCvtps2pi, Mm(n), R[n]);
    x(SWV_X86_MOVHLPS, R[n], R[n]);
  }
  x(kCvtps2pi, Mm(4), A);
  // Saturating packs clamp the results to 0 to 255, so 300 stores 255 and -5 stores 0. The word
  // unpacks turn a0 a1 b0 b1 and c0 c1 d0 d1 into a0 b0 c0 d0 and a1 b1 c1 d1.
  x(kPackssdwMm, Mm(0), Mm(1));
  x(kCvtps2pi, Mm(5), B);
  x(kPackssdwMm, Mm(2), Mm(3));
  x(kCvtps2pi, Mm(6), C);
  x(kMovqMm, Mm(1), Mm(0));
  x(kCvtps2pi, Mm(7), D);
  x(kPunpcklwdMm, Mm(0), Mm(2));
  x(kPunpckhwdMm, Mm(1), Mm(2));
  x(kMovqMm, Mm(2), Mm(0));
  x(kPunpcklwdMm, Mm(0), Mm(1));
  x(kPunpckhwdMm, Mm(2), Mm(1));
  x(kPackuswbMm, Mm(0), Mm(2));  // vertices 0 and 1
  x(kPackssdwMm, Mm(4), Mm(5));
  x(kPackssdwMm, Mm(6), Mm(7));
  x(kMovqMm, Mm(5), Mm(4));
  x(kPunpcklwdMm, Mm(4), Mm(6));
  x(SWV_X86_MOV, Gp(EAX), M(ESI, OutStride(o)));
  x(kMovdMm, M(EDI, off), Mm(0));
  // Brings the second vertex's dword down to where the next store reads it.
  x(kPunpckhdqMm, Mm(0), Mm(0));
  x(SWV_X86_ADD, P(EDI), P(EAX));
  x(kMovdMm, M(EDI, off), Mm(0));
  x(kPunpckhwdMm, Mm(5), Mm(6));
  x(kMovqMm, Mm(6), Mm(4));
  x(kPunpcklwdMm, Mm(4), Mm(5));
  x(kPunpckhwdMm, Mm(6), Mm(5));
  x(kPackuswbMm, Mm(4), Mm(6));  // vertices 2 and 3
  x(SWV_X86_ADD, P(EDI), P(EAX));
  x(kMovdMm, M(EDI, off), Mm(4));
  x(kPunpckhdqMm, Mm(4), Mm(4));
  x(SWV_X86_ADD, P(EDI), P(EAX));
  x(kMovdMm, M(EDI, off), Mm(4));
}

void vSwvGenPackBytesSse2(SwvCodegenOps* pOps, DWORD ulDesc, SwvOperand A, SwvOperand B, SwvOperand C,
                          SwvOperand D) {
  if (!Ready(pOps)) return;
  Emit x{Em(pOps)};
  const DWORD o = ulDesc & 0xF;
  const LONG off = static_cast<LONG>(ulDesc >> 16);
  x(SWV_X86_MOV, P(EDI), M(ESI, OutPtr(o)));
  x(kCvtps2dq, A, A);
  x(kCvtps2dq, B, B);
  x(kCvtps2dq, C, C);
  x(kCvtps2dq, D, D);
  // Same packing and clamping as the MMX form, but for all four vertices at once. All four input
  // registers are overwritten.
  x(kPackssdw, A, B);
  x(kPackssdw, C, D);
  x(kMovdqa, B, A);
  x(kPunpcklwd, A, C);
  x(kPunpckhwd, B, C);
  x(kMovdqa, C, A);
  x(kPunpcklwd, A, B);
  x(kPunpckhwd, C, B);
  x(kPackuswb, A, C);  // the four vertices' words in lanes 0 to 3
  x(SWV_X86_MOV, Gp(EAX), M(ESI, OutStride(o)));
  x(kMovdXmm, M(EDI, off), A);
  for (DWORD k = 1; k < 4; ++k) {
    // Moves every dword down one lane, so the next vertex is in lane 0 for the store.
    x.imm3(SWV_X86_PSHUFD, A, A, 0xF9);
    x(SWV_X86_ADD, P(EDI), P(EAX));
    x(kMovdXmm, M(EDI, off), A);
  }
}

void vSwvGenSplat(SwvCodegenOps* pOps, SwvOperand D, SwvOperand S) {
  if (!Ready(pOps)) return;
  Emit x{Em(pOps)};
  x(kMovss, D, S);
  // Lane 0 is copied to all four lanes, so whatever the scalar move left in the upper ones does
  // not matter.
  x.imm3(SWV_IR_SWIZZLE, D, D, 0x00);
}

LONG lSwvGenSignMask(SwvCodegenOps* pOps, SwvOperand S) {
  if (!Ready(pOps)) return 0;
  Emit x{Em(pOps)};
  // The generated code leaves the mask in EAX, bit n being the sign of lane n: negative lanes 0
  // and 2 give 5. The C++ return value is 0 in every case.
  x(kMovmskps, Gp(EAX), S);
  return 0;
}

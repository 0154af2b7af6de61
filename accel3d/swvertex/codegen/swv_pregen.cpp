// The routines generated once per engine: primitive walks over an index list, index range scans, and the
// clipper's plane distances, interpolations and outcode. Each takes its argument record in ecx.
#include "swvertex/swv_pregen.h"

#include <cstdint>
#include <initializer_list>

#include "swv_gen_util.h"
#include "swvertex/swv_batch.h"
#include "swvertex/swv_codegen.h"

using namespace swvgen;

namespace {

// These numbers are handed to the emitter just like the SWV_X86 names, so each must agree with the
// encoder's row for its instruction. A wrong one would still compile here and emit something else.
constexpr DWORD kMovzx16 = 3, kCallIndirect = 15, kCmov = 20, kSetcc = 21, kCmpImm = 41, kOrImm = 35,
                kOpSize = 51, kSubss = 83, kDivss = 85, kCmpss = 87, kMovq = 118, kPunpcklbw = 120,
                kPshuflw = 148, kMovdqu = 152, kPaddw = 163, kPsubw = 164, kPmullw = 165, kPmulhw = 166;
// Condition numbers follow the x86 encoding: above and below-or-equal are the unsigned tests.
// Predicate 6 is "not less or equal", which also holds when either operand is NaN.
constexpr DWORD kCcA = 7, kCcBe = 6, kCcLe = SWV_CC_LE, kCmpNle = 6;
// The reject mask is applied to the AND of a primitive's codes, the clip mask to the OR. Bits
// 7-10, the guard planes of the outcode routine, are only in the clip mask. Bits 1-4, the plain x
// and y planes, are only in the reject mask, so crossing one of those alone does not count as
// clipped.
constexpr DWORD kRejectMask = 0x1F87E, kClipMask = 0x1FFE0;

SwvOperand X(DWORD n) { return SwvRegOperand(SWV_REG_XMM | n); }
SwvOperand Idx4(DWORD base, DWORD index) { return MI(base, index, 4, 0); }

bool bSse2(const SwvExecContext* c) { return (c->pEmitter->ulIsaLevel & SWV_ISA_SSE2) != 0; }

// The per-primitive byte of a kept triangle: no byte move is among the encoder's rows, and a wider
// read-modify-write could touch a neighbouring part's bytes.
void __attribute__((fastcall)) vSwvCopyPrimByte(BYTE* pbTo, const BYTE* pbFrom) { *pbTo = *pbFrom; }

// A 16-bit store of the low half of a register.
void Store16(Emit& x, SwvOperand m, DWORD reg) {
  // The operand-size prefix applies to the instruction right after it, so nothing may be emitted
  // between these two lines. Without it the store would write four bytes and overrun a 16-bit
  // slot.
  x.bare(kOpSize);
  x(SWV_X86_MOV, m, Gp(reg));
}

// reg := min(reg, bound), unsigned.
void ClampTo(Emit& x, DWORD reg, SwvOperand bound) {
  // The unsigned compare also catches sums that went below zero: index 2 with rebase -5 gives
  // 0xFFFFFFFD, which is above the bound and becomes the bound.
  x(SWV_X86_CMP, Gp(reg), bound);
  const DWORD skip = x.branch(SWV_X86_JCC, kCcBe);
  x(SWV_X86_MOV, Gp(reg), bound);
  x.link(skip, x.label());
}

// ---- triangles ----
// Local frame: job words 0-19, then the job pointer, the clipped and kept counts, the three vertex
// numbers, the OR of their codes, both byte pointers and the output pointer.
constexpr LONG kJob = 80, kClipped = 84, kKept = 88, kV0 = 92, kOrSave = 104, kInBytes = 108, kOutBytes = 112,
               kOut = 116;
// Byte offsets of the job words, valid both in the caller's job and in its copy at the bottom of
// the frame.
constexpr LONG kRebase = 8, kIndices = 12, kOutList = 16, kPrimIn = 20, kPrimOut = 24, kCodes = 28,
               kPositions = 32, kLast = 36, kCullDir = 40, kCount = 48;

// Loads the 16-byte position of the vertex number held in a frame slot, so vertex 3 is read at
// byte 48. It overwrites eax and does no bounding, so the slot must already hold a clamped number.
void LoadPosition(Emit& x, DWORD xmm, LONG slot) {
  x(SWV_X86_MOV, Gp(EAX), M(ESP, slot));
  x.imm(kShl, Gp(EAX), 4);
  x(SWV_X86_ADD, Gp(EAX), M(ESP, kPositions));
  x(SWV_X86_MOVUPS, X(xmm), M(EAX, 0));
}
// With both SHUFPS operands the same register, the selector becomes a free permutation of one
// vector. Its lowest two bits choose lane 0: 0x07 gives (w, y, x, x).
void Shuffle(Emit& x, DWORD d, DWORD s, DWORD imm) {
  if (d != s) x(SWV_X86_MOVAPS, X(d), X(s));
  x.imm3(SWV_X86_SHUFPS, X(d), X(d), imm);
}

// Emits the whole triangle walk. The flags are settled while generating, so an unwanted step costs
// nothing at run time. Loop state lives in the frame, with edi on the indices and esi on the clip
// codes, which leaves eax, ebx, ecx and edx free in each round.
void EmitTriangleBody(Emit& x, DWORD ulIndexSize, bool bCull, bool bDrop, bool bKeepOnly, bool bBytes, bool bMark) {
  // The job pointer is saved just past the 20 copied words, at byte 80, before ecx becomes the
  // repeat count. It is needed again at the end to return the counts.
  x(SWV_X86_MOV, M(ESP, kJob), P(ECX));
  x(SWV_X86_MOV, P(ESI), P(ECX));
  x(SWV_X86_MOV, P(EDI), P(ESP));
  x.imm(SWV_X86_MOV_REG_IMM, Gp(ECX), 20);
  x.bare(kRepMovsd);
  x.imm(SWV_X86_MOV_IMM, M(ESP, kClipped), 0);
  x.imm(SWV_X86_MOV_IMM, M(ESP, kKept), 0);
  x(SWV_X86_MOV, Gp(EAX), M(ESP, kOutList));
  x(SWV_X86_MOV, M(ESP, kOut), Gp(EAX));
  if (bBytes) {
    x(SWV_X86_MOV, Gp(EAX), M(ESP, kPrimIn));
    x(SWV_X86_MOV, M(ESP, kInBytes), Gp(EAX));
    x(SWV_X86_MOV, Gp(EAX), M(ESP, kPrimOut));
    x(SWV_X86_MOV, M(ESP, kOutBytes), Gp(EAX));
  }
  x(SWV_X86_MOV, P(EDI), M(ESP, kIndices));
  x(SWV_X86_MOV, P(ESI), M(ESP, kCodes));
  // A count of zero or less jumps past the loop to the write-back, so the caller still gets two
  // zero counts.
  x.imm(kCmpImm, M(ESP, kCount), 0);
  const DWORD none = x.branch(SWV_X86_JCC, kCcLe);
  x.bare(kLabel, 64);
  const DWORD loop = x.label();

  // One dword read yields the first two indices: 0x00050002 splits into 2 and 5. The third is read
  // as a word, so nothing beyond the triangle's six bytes is touched.
  if (ulIndexSize == 2) {
    x(SWV_X86_MOV, Gp(EAX), M(EDI, 0));
    x(SWV_X86_MOV, Gp(EBX), Gp(EAX));
    x.imm(kAndImm, Gp(EAX), 0xFFFF);
    x.imm(kShr, Gp(EBX), 16);
    x(kMovzx16, Gp(EDX), M(EDI, 4));
  } else {
    x(SWV_X86_MOV, Gp(EAX), M(EDI, 0));
    x(SWV_X86_MOV, Gp(EBX), M(EDI, 4));
    x(SWV_X86_MOV, Gp(EDX), M(EDI, 8));
  }
  // Rebasing and clamping come before any use as a subscript, so the code and position lookups
  // stay within the last vertex. The results are saved because the registers are about to be
  // reused for the codes.
  x(SWV_X86_MOV, Gp(ECX), M(ESP, kLast));
  const DWORD regs[3] = {EAX, EBX, EDX};
  for (DWORD k = 0; k < 3; ++k) {
    x(SWV_X86_ADD, Gp(regs[k]), M(ESP, kRebase));
    ClampTo(x, regs[k], Gp(ECX));
    x(SWV_X86_MOV, M(ESP, kV0 + 4 * static_cast<LONG>(k)), Gp(regs[k]));
  }
  x.imm(SWV_X86_ADD_IMM, P(EDI), 3 * ulIndexSize);
  // Each register is replaced by its vertex's clip code. Then eax gathers the AND, bits common to
  // all three, and ecx the OR, bits set in at least one.
  for (DWORD r : regs) x(SWV_X86_MOV, Gp(r), Idx4(ESI, r));
  x(SWV_X86_MOV, Gp(ECX), Gp(EAX));
  x(kAnd, Gp(EAX), Gp(EBX));
  x(kOr, Gp(ECX), Gp(EBX));
  x(kAnd, Gp(EAX), Gp(EDX));
  x(kOr, Gp(ECX), Gp(EDX));
  DWORD skips[3];
  DWORD nSkips = 0;
  if (bDrop) {
    // A bit left in the AND means all three vertices are outside the same plane, so no part can be
    // visible. Codes 2, 6 and 2 share bit 1 and are dropped; 2, 4 and 8 share none and go on.
    x.imm(kTestImm, Gp(EAX), kRejectMask);
    skips[nSkips++] = x.branch(SWV_X86_JCC, SWV_CC_NE);
  }
  // The cull test below overwrites ecx, so the OR is kept for the clip test.
  x(SWV_X86_MOV, M(ESP, kOrSave), Gp(ECX));
  if (bCull) {
    LoadPosition(x, 0, kV0);
    LoadPosition(x, 1, kV0 + 4);
    LoadPosition(x, 2, kV0 + 8);
    // A = (w0 y0 x0 x0)(x1 w1 y1 y1)(y2 x2 w2 w2), B = (y0 x0 w0 w0)(x1 w1 y1 y1)(w2 y2 x2 x2).
    Shuffle(x, 3, 0, 0x07);
    Shuffle(x, 4, 1, 0x5C);
    Shuffle(x, 5, 2, 0xF1);
    x(SWV_X86_MULPS, X(3), X(4));
    x(SWV_X86_MULPS, X(3), X(5));
    Shuffle(x, 0, 0, 0xF1);
    Shuffle(x, 2, 2, 0x07);
    x(SWV_X86_MULPS, X(0), X(4));
    x(SWV_X86_MULPS, X(0), X(2));
    x(SWV_X86_SUBPS, X(3), X(0));
    // Adds lanes 2, 0 and 1 into the low lane of x(6). The upper lanes hold leftovers.
    x(SWV_X86_MOVHLPS, X(6), X(3));
    x(kAddss, X(6), X(3));
    Shuffle(x, 7, 3, 0x01);
    x(kAddss, X(6), X(7));
    // Only bit 0, the sign of the sum, is meaningful, hence the mask of 1. The triangle stays when
    // sign xor cull word is odd: (0,0), (1,0), (0,1) with w = 1 sum to +1, sign 0, and are kept
    // for a cull word of 1 and dropped for 0. A sum of +0 counts as positive.
    x(kMovmskps, Gp(ECX), X(6));
    x(SWV_X86_XOR, Gp(ECX), M(ESP, kCullDir));
    x.imm(kTestImm, Gp(ECX), 1);
    skips[nSkips++] = x.branch(SWV_X86_JCC, SWV_CC_E);
  }
  if (!bKeepOnly) {
    // SETcc writes only the low byte, so ecx is cleared first, and before the test, because XOR
    // changes the flags. The moves that follow SETcc would not disturb them.
    x(SWV_X86_XOR, Gp(ECX), Gp(ECX));
    x.imm(kTestImm, M(ESP, kOrSave), kClipMask);
    x.imm3(kSetcc, Gp(ECX), SwvNoOperand(), SWV_CC_NE);
    for (DWORD k = 0; k < 3; ++k) x(SWV_X86_MOV, Gp(regs[k]), M(ESP, kV0 + 4 * static_cast<LONG>(k)));
    // Sets bit 0 in the code of each vertex that a kept triangle uses. This bit is in neither
    // mask, so marking does not affect later reject or clip tests.
    if (bMark)
      for (DWORD r : regs) x.imm(kOrImm, Idx4(ESI, r), 1);
    x(SWV_X86_ADD, M(ESP, kClipped), Gp(ECX));
  } else {
    // Keep-only output goes back to the caller's numbering by subtracting the rebase again. This
    // path does no clip counting, so the clipped count returned is zero.
    for (DWORD k = 0; k < 3; ++k) {
      x(SWV_X86_MOV, Gp(regs[k]), M(ESP, kV0 + 4 * static_cast<LONG>(k)));
      x(SWV_X86_SUB, Gp(regs[k]), M(ESP, kRebase));
    }
  }
  x(SWV_X86_MOV, P(ECX), M(ESP, kOut));
  // The first two numbers are packed into one dword, which needs the first to fit in 16 bits or it
  // would spill into the second. The third is stored as a word, so exactly six bytes are written.
  if (ulIndexSize == 2) {
    x.imm(kShl, Gp(EBX), 16);
    x(kOr, Gp(EAX), Gp(EBX));
    x(SWV_X86_MOV, M(ECX, 0), Gp(EAX));
    Store16(x, M(ECX, 4), EDX);
  } else {
    x(SWV_X86_MOV, M(ECX, 0), Gp(EAX));
    x(SWV_X86_MOV, M(ECX, 4), Gp(EBX));
    x(SWV_X86_MOV, M(ECX, 8), Gp(EDX));
  }
  x.imm(SWV_X86_ADD_IMM, M(ESP, kOut), 3 * ulIndexSize);
  x.imm(SWV_X86_ADD_IMM, M(ESP, kKept), 1);
  // The fastcall helper takes its pointers in ecx and edx and may destroy eax, ecx and edx.
  // Nothing live is in those by now; esi and edi survive the call by convention.
  if (bBytes) {
    x(SWV_X86_MOV, P(ECX), M(ESP, kOutBytes));
    x(SWV_X86_MOV, P(EDX), M(ESP, kInBytes));
    x.imm(SWV_X86_MOV_REG_IMM, Gp(EAX), static_cast<DWORD>(reinterpret_cast<uintptr_t>(&vSwvCopyPrimByte)));
    x(kCallIndirect, P(EAX));
    x.imm(SWV_X86_ADD_IMM, M(ESP, kOutBytes), 1);
  }
  // Dropped triangles land here, past the output steps but before the input byte pointer moves.
  // That pointer therefore advances for every triangle and the output one only for kept ones,
  // which keeps bytes and triangles paired.
  const DWORD next = x.label();
  for (DWORD k = 0; k < nSkips; ++k) x.link(skips[k], next);
  if (bBytes) x.imm(SWV_X86_ADD_IMM, M(ESP, kInBytes), 1);
  x(SWV_X86_DEC, M(ESP, kCount));
  x.link(x.branch(SWV_X86_JCC, SWV_CC_G), loop);
  x.link(none, x.label());
  // Only now is the caller's job written: kept count at byte 68, clipped count at byte 64.
  x(SWV_X86_MOV, P(ECX), M(ESP, kJob));
  x(SWV_X86_MOV, Gp(EAX), M(ESP, kKept));
  x(SWV_X86_MOV, M(ECX, 68), Gp(EAX));
  x(SWV_X86_MOV, Gp(EAX), M(ESP, kClipped));
  x(SWV_X86_MOV, M(ECX, 64), Gp(EAX));
}

// ---- lines ----
// Local frame: job words 0-71 (words 16 and 17 count there), the index pointer, the OR, the job pointer.
constexpr LONG kLineIndexSave = 288, kLineOr = 292, kLineJob = 296, kLineClipped = 64, kLineKept = 68;

// Emits the line walk on the same plan as the triangles, with edi as the output pointer. Here esi
// serves both the indices and the clip codes, so the index pointer is parked in the frame during
// each round.
void EmitLineBody(Emit& x, DWORD ulIndexSize, bool bMark, bool bCountClipped, bool bDrop) {
  x(SWV_X86_MOV, M(ESP, kLineJob), P(ECX));
  x(SWV_X86_MOV, P(ESI), P(ECX));
  x(SWV_X86_MOV, P(EDI), P(ESP));
  x.imm(SWV_X86_MOV_REG_IMM, Gp(ECX), 72);
  x.bare(kRepMovsd);
  // The two counters lie inside the copied job words, so they must be cleared after the copy.
  x.imm(SWV_X86_MOV_IMM, M(ESP, kLineClipped), 0);
  x.imm(SWV_X86_MOV_IMM, M(ESP, kLineKept), 0);
  x(SWV_X86_MOV, P(ESI), M(ESP, kIndices));
  x(SWV_X86_MOV, P(EDI), M(ESP, kOutList));
  x.imm(kCmpImm, M(ESP, kCount), 0);
  const DWORD none = x.branch(SWV_X86_JCC, kCcLe);
  x.bare(kLabel, 64);
  const DWORD loop = x.label();
  if (ulIndexSize == 2) {
    x(kMovzx16, Gp(EAX), M(ESI, 0));
    x(kMovzx16, Gp(EBX), M(ESI, 2));
  } else {
    x(SWV_X86_MOV, Gp(EAX), M(ESI, 0));
    x(SWV_X86_MOV, Gp(EBX), M(ESI, 4));
  }
  x.imm(SWV_X86_ADD_IMM, P(ESI), 2 * ulIndexSize);
  x(SWV_X86_MOV, M(ESP, kLineIndexSave), P(ESI));
  // Bounded like the triangles, so no index reaches past the run's clip codes.
  x(SWV_X86_MOV, Gp(ECX), M(ESP, kLast));
  for (DWORD r : {EAX, EBX}) {
    x(SWV_X86_ADD, Gp(r), M(ESP, kRebase));
    ClampTo(x, r, Gp(ECX));
  }
  x(SWV_X86_MOV, P(ESI), M(ESP, kCodes));
  // The 16-bit pair is stored before the line is known to be kept. If it is dropped, edi does not
  // move and the next line overwrites it. Since fewer lines have been kept than visited, the store
  // stays within room for the full count.
  if (ulIndexSize == 2) {
    Store16(x, M(EDI, 0), EAX);
    Store16(x, M(EDI, 2), EBX);
  }
  x(SWV_X86_MOV, Gp(EDX), Idx4(ESI, EAX));
  x(SWV_X86_MOV, Gp(ECX), Gp(EDX));
  x(kAnd, Gp(EDX), Idx4(ESI, EBX));
  x(kOr, Gp(ECX), Idx4(ESI, EBX));
  x(SWV_X86_MOV, M(ESP, kLineOr), Gp(ECX));
  DWORD drop = 0;
  if (bDrop) {
    x.imm(kTestImm, Gp(EDX), kRejectMask);
    drop = x.branch(SWV_X86_JCC, SWV_CC_NE);
  }
  // A line counts as clipped when either end has a clip bit. Lines dropped above never get this
  // far.
  if (bCountClipped) {
    x.imm(kTestImm, Gp(ECX), kClipMask);
    const DWORD inside = x.branch(SWV_X86_JCC, SWV_CC_E);
    x.imm(SWV_X86_ADD_IMM, M(ESP, kLineClipped), 1);
    x.link(inside, x.label());
  }
  if (bMark) {
    x.imm(kOrImm, Idx4(ESI, EAX), 1);
    x.imm(kOrImm, Idx4(ESI, EBX), 1);
  }
  if (ulIndexSize == 4) {
    x(SWV_X86_MOV, M(EDI, 0), Gp(EAX));
    x(SWV_X86_MOV, M(EDI, 4), Gp(EBX));
  }
  x.imm(SWV_X86_ADD_IMM, P(EDI), 2 * ulIndexSize);
  x.imm(SWV_X86_ADD_IMM, M(ESP, kLineKept), 1);
  const DWORD next = x.label();
  if (bDrop) x.link(drop, next);
  // Both the kept and the dropped path must restore the index pointer, because esi still points at
  // the clip codes.
  x(SWV_X86_MOV, P(ESI), M(ESP, kLineIndexSave));
  x.imm(SWV_X86_SUB_IMM, M(ESP, kCount), 1);
  x.link(x.branch(SWV_X86_JCC, SWV_CC_G), loop);
  x.link(none, x.label());
  x(SWV_X86_MOV, P(ECX), M(ESP, kLineJob));
  x(SWV_X86_MOV, Gp(EAX), M(ESP, kLineKept));
  x(SWV_X86_MOV, M(ECX, 68), Gp(EAX));
  x(SWV_X86_MOV, Gp(EAX), M(ESP, kLineClipped));
  x(SWV_X86_MOV, M(ECX, 64), Gp(EAX));
}

// ---- points ----
constexpr LONG kPtIndices = 0, kPtOut = 4, kPtCodes = 8, kPtRebase = 12, kPtCount = 16, kPtResult = 20,
               kPtLast = 24;

// Stores at edi without advancing it, so the caller can decide afterwards whether the entry stays.
void StoreIndex(Emit& x, DWORD ulIndexSize, DWORD reg) {
  if (ulIndexSize == 2)
    Store16(x, M(EDI, 0), reg);
  else
    x(SWV_X86_MOV, M(EDI, 0), Gp(reg));
}

}  // namespace

// Expects ebp on the argument record, edi on the output and esi on the clip codes, as the point
// routine sets them, and a count above zero. It counts down in the caller's own record and adds to
// the result already there.
DWORD ulSwvGenIndexedPointBody(Emit& x, DWORD ulIndexSize) {
  x(SWV_X86_MOV, P(EBX), M(EBP, kPtIndices));
  const DWORD loop = x.label();
  if (ulIndexSize == 2)
    x(kMovzx16, Gp(EAX), M(EBX, 0));
  else
    x(SWV_X86_MOV, Gp(EAX), M(EBX, 0));
  x(SWV_X86_ADD, Gp(EAX), M(EBP, kPtRebase));
  ClampTo(x, EAX, M(EBP, kPtLast));
  // Any set bit skips the point, including the mark that keeping a point sets below. A repeated
  // index is thus emitted once: indices 4, 4, 7 with zero codes give 4, 7 and add 2 to the result.
  x(SWV_X86_MOV, Gp(ECX), Idx4(ESI, EAX));
  x(kTest, Gp(ECX), Gp(ECX));
  const DWORD skip = x.branch(SWV_X86_JCC, SWV_CC_NE);
  StoreIndex(x, ulIndexSize, EAX);
  x.imm(SWV_X86_ADD_IMM, P(EDI), ulIndexSize);
  x.imm(kOrImm, Idx4(ESI, EAX), 1);
  x.imm(SWV_X86_ADD_IMM, M(EBP, kPtResult), 1);
  x.link(skip, x.label());
  x.imm(SWV_X86_ADD_IMM, P(EBX), ulIndexSize);
  x.imm(SWV_X86_SUB_IMM, M(EBP, kPtCount), 1);
  x.link(x.branch(SWV_X86_JCC, SWV_CC_G), loop);
  return loop;
}

// Walks the codes in order and writes each vertex's running number instead of reading an index.
// The same registers must be set up as for the indexed body.
DWORD ulSwvGenListPointBody(Emit& x, DWORD ulIndexSize, bool bDrop) {
  x(SWV_X86_XOR, Gp(EBX), Gp(EBX));
  const DWORD loop = x.label();
  x(SWV_X86_MOV, Gp(EAX), M(ESI, 0));
  x.imm(SWV_X86_ADD_IMM, P(ESI), 4);
  // Written ahead of the test; a dropped point leaves edi where it is, so the next number replaces
  // it.
  StoreIndex(x, ulIndexSize, EBX);
  x.imm(SWV_X86_ADD_IMM, Gp(EBX), 1);
  DWORD skip = 0;
  if (bDrop) {
    x.imm(kTestImm, Gp(EAX), kClipMask);
    skip = x.branch(SWV_X86_JCC, SWV_CC_NE);
  }
  // esi has already moved on to the next code, so this vertex's own code is at -4.
  x.imm(kOrImm, M(ESI, -4), 1);
  x.imm(SWV_X86_ADD_IMM, P(EDI), ulIndexSize);
  x.imm(SWV_X86_ADD_IMM, M(EBP, kPtResult), 1);
  if (bDrop) x.link(skip, x.label());
  x.imm(SWV_X86_SUB_IMM, M(EBP, kPtCount), 1);
  x.link(x.branch(SWV_X86_JCC, SWV_CC_G), loop);
  return loop;
}

// ---- frame ----

void vSwvPregenPushRegs(SwvPregenWork* w, SwvEmitter* e) {
  Emit x{e};
  const struct {
    DWORD bit, reg;
  } kOrder[] = {{SWV_SAVE_EBX, EBX}, {SWV_SAVE_EBP, EBP}, {SWV_SAVE_ESI, ESI}, {SWV_SAVE_EDI, EDI}};
  // The order here must be the exact reverse of the one in vSwvPregenPopRegs. Each push is added
  // to cjPushed, from which the local size is worked out.
  for (const auto& r : kOrder)
    if (w->flSave & r.bit) {
      x(SWV_X86_PUSH, P(r.reg));
      w->cjPushed += 4;
    }
}

void vSwvPregenAlignStack(SwvPregenWork* w, SwvEmitter* e) {
  if (!(w->flSave & SWV_SAVE_ALIGN_MASK)) return;
  Emit x{e};
  // The old stack pointer is stored at the aligned address. Taking off 4 first guarantees a free
  // slot even when esp is already aligned: 0x1000 goes to 0xFF0, not onto the last saved register.
  // This uses eax but leaves the argument in ecx alone.
  x(SWV_X86_MOV, P(EAX), P(ESP));
  x.imm(SWV_X86_SUB_IMM, P(ESP), 4);
  x.imm(kAndImm, P(ESP), 0xFFFFFFF0u);
  x(SWV_X86_MOV, M(ESP, 0), P(EAX));
  // The stack is aligned from here on, so the frame size is counted afresh from zero.
  w->cjPushed = 0;
}

void vSwvPregenRestoreStack(SwvPregenWork* w, SwvEmitter* e) {
  Emit x{e};
  // The locals must go first, because the saved stack pointer lies directly above them.
  if (w->cjLocal) x.imm(SWV_X86_ADD_IMM, P(ESP), w->cjLocal);
  if (w->flSave & SWV_SAVE_ALIGN_MASK) x(SWV_X86_MOV, P(ESP), M(ESP, 0));
}

void vSwvPregenPopRegs(SwvPregenWork* w, SwvEmitter* e) {
  Emit x{e};
  const struct {
    DWORD bit, reg;
  } kOrder[] = {{SWV_SAVE_EDI, EDI}, {SWV_SAVE_ESI, ESI}, {SWV_SAVE_EBP, EBP}, {SWV_SAVE_EBX, EBX}};
  for (const auto& r : kOrder)
    if (w->flSave & r.bit) x(SWV_X86_POP, P(r.reg));
}

// Rewinds the instruction buffer, starts the emitter and emits the prologue. w->flSave must be set
// beforehand, and the chosen local size stays in the work record for the epilogue.
DWORD dSwvPregenBegin(SwvPregenWork* w, SwvExecContext* c, DWORD cjLocal) {
  if (!w || !c || !c->pEmitter) return SWV_ERR_MISSING;
  SwvEmitter* e = c->pEmitter;
  w->ir.cjUsed = 0;
  if (DWORD s = dSwvEmitterInit(0, e, &w->ir, nullptr, 0, nullptr, nullptr, 0)) return s;
  if (e->ulStatus != SWV_EMIT_READY) return e->ulStatus;
  ++w->ulSerial;
  w->cjPushed = 4;  // the return address
  vSwvPregenPushRegs(w, e);
  vSwvPregenAlignStack(w, e);
  // Rounds pushes and locals together to 16 bytes. Four registers and the return address make 20,
  // so a request of 292 becomes 320 in all and 300 bytes of locals; the line frame uses these up
  // to its last word at 296.
  const DWORD cjRound = (w->cjPushed + cjLocal + 15) / 16 * 16;
  w->cjLocal = cjRound - w->cjPushed;
  if (w->cjLocal) vSwvEmitImm(e, SWV_X86_SUB_IMM, P(ESP), w->cjLocal, 0);
  return e->ulStatus;
}

// Emits the epilogue, encodes the list, fixes the branches and appends the bytes to the routine
// data. The status is checked between stages so that a failed routine returns -1 before anything
// is appended.
LONG lSwvPregenEnd(SwvPregenWork* w, SwvExecContext* c) {
  SwvEmitter* e = c->pEmitter;
  if (e->ulStatus != SWV_EMIT_READY) return -1;
  vSwvPregenRestoreStack(w, e);
  vSwvPregenPopRegs(w, e);
  vSwvEmitNoOperand(e, SWV_X86_RET, 0, 0);
  if (e->ulStatus != SWV_EMIT_READY) return -1;
  w->code.cjUsed = 0;
  const DWORD cj = dSwvEncodeList(&w->code, e, &w->ir);
  if (!cj) return -1;
  vSwvFixBranches(&w->ir, e);
  if (e->ulStatus != SWV_EMIT_READY) return -1;
  return lSwvAppendRoutineData(c, w->code.pbData, cj);
}

// ---- generators ----
namespace {

template <typename Body>
LONG lGenerate(SwvExecContext* c, SwvPregenWork* w, DWORD flSave, DWORD cjLocal, Body body) {
  // The prologue reads this mask, so it must be set before dSwvPregenBegin.
  w->flSave = flSave;
  if (dSwvPregenBegin(w, c, cjLocal) != SWV_OK) return -1;
  Emit x{c->pEmitter};
  body(x);
  return lSwvPregenEnd(w, c);
}

}  // namespace

LONG lSwvGenTriRoutine(SwvExecContext* c, SwvPregenWork* w, DWORD ulIndexSize, DWORD bCull, DWORD bDrop,
                       DWORD bKeepOnly, DWORD bPrimBytes, DWORD bMark) {
  if (ulIndexSize != 2 && ulIndexSize != 4) return -1;
  // ebp is not saved because the triangle body never uses it; a body change that does must add it
  // here.
  return lGenerate(c, w, SWV_SAVE_EBX | SWV_SAVE_ESI | SWV_SAVE_EDI | SWV_SAVE_ALIGN, 292, [&](Emit& x) {
    EmitTriangleBody(x, ulIndexSize, bCull != 0, bDrop != 0, bKeepOnly != 0, bPrimBytes != 0, bMark != 0);
  });
}

LONG lSwvGenLineRoutine(SwvExecContext* c, SwvPregenWork* w, DWORD bIndex32, DWORD bMark, DWORD bCountClipped,
                        DWORD bDrop) {
  return lGenerate(c, w, SWV_SAVE_EBX | SWV_SAVE_EBP | SWV_SAVE_ESI | SWV_SAVE_EDI, 292, [&](Emit& x) {
    EmitLineBody(x, bIndex32 ? 4 : 2, bMark != 0, bCountClipped != 0, bDrop != 0);
  });
}

LONG lSwvGenPointRoutine(SwvExecContext* c, SwvPregenWork* w, DWORD bList, DWORD bIndex32, DWORD bDrop) {
  const DWORD ulSize = bIndex32 ? 4 : 2;
  return lGenerate(c, w, SWV_SAVE_EBX | SWV_SAVE_EBP | SWV_SAVE_ESI | SWV_SAVE_EDI, 0, [&](Emit& x) {
    // The record is used in place, not copied, since ebp can hold it through the loop. With a
    // count of zero or less the result word stays untouched.
    x(SWV_X86_MOV, P(EBP), P(ECX));
    x(SWV_X86_MOV, P(EDI), M(EBP, kPtOut));
    x(SWV_X86_MOV, P(ESI), M(EBP, kPtCodes));
    x.imm(kCmpImm, M(EBP, kPtCount), 0);
    const DWORD none = x.branch(SWV_X86_JCC, kCcLe);
    // Only the list body looks at bDrop. The indexed body always skips points with a nonzero code.
    if (bList)
      ulSwvGenListPointBody(x, ulSize, bDrop != 0);
    else
      ulSwvGenIndexedPointBody(x, ulSize);
    x.link(none, x.label());
  });
}

// Indices compare unsigned: each lane is biased by 2^31 before the signed vector compare.
LONG lSwvGenIndexScanRoutine(SwvExecContext* c, SwvPregenWork* w, DWORD ulIndexSize) {
  if (!bSse2(c) || (ulIndexSize != 2 && ulIndexSize != 4)) return -1;
  return lGenerate(c, w, SWV_SAVE_EBP | SWV_SAVE_ESI | SWV_SAVE_ALIGN, 32, [&](Emit& x) {
    // x(1) minimum, x(2) maximum, x(7) the bias, all biased.
    // Lane-wise: min := value > min ? min : value; max := max > value ? max : value.
    auto select = [&](DWORD keep, DWORD value, bool bMin) {
      // Builds a mask of the lanes where the old value loses nothing by staying, then merges keep
      // and value through it. x(3) and x(4) are scratch.
      x(kMovdqa, X(3), X(bMin ? value : keep));
      x(kPcmpgtd, X(3), X(bMin ? keep : value));
      x(kMovdqa, X(4), X(keep));
      x(kPand, X(4), X(3));
      x(kPandn, X(3), X(value));
      x(kPor, X(3), X(4));
      x(kMovdqa, X(keep), X(3));
    };
    auto fold = [&](DWORD value) {
      select(1, value, true);
      select(2, value, false);
    };
    x(SWV_X86_MOV, M(ESP, 16), P(ECX));
    // The start values are made from all-ones registers: the bias 0x80000000, a minimum of
    // 0x7FFFFFFF and a maximum of 0x80000000. Unbiased these are 0xFFFFFFFF and 0, which is what
    // an empty list returns.
    x(kPcmpeqd, X(7), X(7));
    x.imm(kPslld, X(7), 31);
    x(kPcmpeqd, X(1), X(1));
    x.imm(kPsrld, X(1), 1);
    x(kMovdqa, X(2), X(7));
    x(kPxor, X(6), X(6));
    x(SWV_X86_MOV, P(ESI), M(ECX, 8));
    x(SWV_X86_MOV, Gp(EDX), M(ECX, 12));
    const DWORD loop = x.label();
    // Four indices are folded per round while at least four remain, so no load runs past the list.
    // Sixteen-bit ones are widened with the zeros in x(6).
    x.imm(kCmpImm, Gp(EDX), 4);
    const DWORD tail = x.branch(SWV_X86_JCC, SWV_CC_B);
    if (ulIndexSize == 2) {
      x(kMovq, X(0), M(ESI, 0));
      x(kPunpcklwd, X(0), X(6));
    } else {
      x(kMovdqu, X(0), M(ESI, 0));
    }
    x(kPxor, X(0), X(7));
    fold(0);
    x.imm(SWV_X86_ADD_IMM, P(ESI), 4 * ulIndexSize);
    x.imm(SWV_X86_SUB_IMM, Gp(EDX), 4);
    x.link(x.branch(SWV_X86_JMP, 0), loop);
    x.link(tail, x.label());
    // Lanes 2-3 onto 0-1, then lane 1 onto 0.
    for (DWORD sel : {0x0Eu, 0x01u}) {
      x.imm3(SWV_X86_PSHUFD, X(0), X(1), sel);
      x.imm3(SWV_X86_PSHUFD, X(5), X(2), sel);
      select(1, 0, true);
      select(2, 5, false);
    }
    // Removes the bias before the scalar loop, which compares unsigned directly. It handles the
    // last zero to three indices: for 5, 2, 9, 7, 1 the vectors give 2 and 9, and the leftover 1
    // lowers the minimum.
    x(kPxor, X(1), X(7));
    x(kPxor, X(2), X(7));
    x(kMovdXmm, Gp(EAX), X(1));
    x(kMovdXmm, Gp(EBP), X(2));
    const DWORD rest = x.label();
    x(kTest, Gp(EDX), Gp(EDX));
    const DWORD done = x.branch(SWV_X86_JCC, SWV_CC_E);
    if (ulIndexSize == 2)
      x(kMovzx16, Gp(ECX), M(ESI, 0));
    else
      x(SWV_X86_MOV, Gp(ECX), M(ESI, 0));
    x(SWV_X86_CMP, Gp(ECX), Gp(EAX));
    x.imm3(kCmov, Gp(EAX), Gp(ECX), SWV_CC_B);
    x(SWV_X86_CMP, Gp(ECX), Gp(EBP));
    x.imm3(kCmov, Gp(EBP), Gp(ECX), kCcA);
    x.imm(SWV_X86_ADD_IMM, P(ESI), ulIndexSize);
    x(SWV_X86_DEC, Gp(EDX));
    x.link(x.branch(SWV_X86_JMP, 0), rest);
    x.link(done, x.label());
    // The scalar loop used ecx for indices, so the record pointer comes back from the frame. Its
    // first two words point to where minimum and maximum go.
    x(SWV_X86_MOV, P(ECX), M(ESP, 16));
    x(SWV_X86_MOV, P(EDX), M(ECX, 0));
    x(SWV_X86_MOV, M(EDX, 0), Gp(EAX));
    x(SWV_X86_MOV, P(EDX), M(ECX, 4));
    x(SWV_X86_MOV, M(EDX, 0), Gp(EBP));
  });
}

LONG lSwvGenDepthDistRoutine(SwvExecContext* c, SwvPregenWork* w, DWORD bFar) {
  if (!bSse2(c)) return -1;
  return lGenerate(c, w, SWV_SAVE_EBX | SWV_SAVE_EBP | SWV_SAVE_ALIGN, 0, [&](Emit& x) {
    // The fraction from a to b is a's plane distance over the difference of both distances. Near
    // uses z: -1 and 3 give 0.25. Far uses z - w: with w = 1 and z of 3 and 0 it is 2 / (1 + 2).
    // The two distances must differ, or the divisor is zero.
    x(SWV_X86_MOV, P(EAX), M(ECX, 0));
    x(SWV_X86_MOV, P(EDX), M(ECX, 4));
    x(kMovss, X(0), M(EAX, 8));
    if (!bFar) {
      x(kMovss, X(1), X(0));
      x(kSubss, X(1), M(EDX, 8));  // a.z - b.z
    } else {
      x(kSubss, X(0), M(EAX, 12));  // a.z - a.w
      x(kMovss, X(1), M(EDX, 12));
      x(kSubss, X(1), M(EDX, 8));  // b.w - b.z
      x(kAddss, X(1), X(0));
    }
    x(kDivss, X(0), X(1));
    x(SWV_X86_MOV, P(EAX), M(ECX, 12));
    x(kMovss, M(EAX, 0), X(0));
  });
}

LONG lSwvGenGuardDistRoutine(SwvExecContext* c, SwvPregenWork* w, DWORD ulAxis, DWORD ulSide) {
  if (!bSse2(c) || (ulAxis != 1 && ulAxis != 2) || ulSide > 1) return -1;
  static const DWORD kSelector[2][2] = {{0x00, 0x55}, {0xAA, 0xFF}};  // gL gR / gB gT
  const LONG cjCoord = ulAxis == 1 ? 0 : 4;
  return lGenerate(c, w, SWV_SAVE_EBX | SWV_SAVE_EBP | SWV_SAVE_ALIGN, 0, [&](Emit& x) {
    x(SWV_X86_MOV, P(EAX), M(ECX, 0));
    x(SWV_X86_MOV, P(EDX), M(ECX, 4));
    x(SWV_X86_MOV, P(EBX), M(ECX, 8));
    x(SWV_X86_MOVUPS, X(2), M(EBX, 0));
    // Spreads the one guard factor g this routine needs. The distance is w x g + c for side 0 and
    // w x g - c for side 1.
    x.imm3(SWV_X86_PSHUFD, X(2), X(2), kSelector[ulAxis - 1][ulSide]);
    // (a.w, b.w) and (a.c, b.c) side by side.
    x(kMovss, X(0), M(EAX, 12));
    x(kMovss, X(1), M(EDX, 12));
    x(SWV_X86_UNPCKLPS, X(0), X(1));
    x(kMovss, X(3), M(EAX, cjCoord));
    x(kMovss, X(4), M(EDX, cjCoord));
    x(SWV_X86_UNPCKLPS, X(3), X(4));
    x(SWV_X86_MULPS, X(0), X(2));
    x(ulSide ? SWV_X86_SUBPS : SWV_X86_ADDPS, X(0), X(3));
    // Lane 0 holds a's distance and lane 1 b's, giving a / (a - b). With g = 2, w = 1 and x from 1
    // to 4, the right side has distances 1 and -2, hence 1/3, where x is 2.
    Shuffle(x, 1, 0, 0x55);
    x(SWV_X86_MOVAPS, X(4), X(0));
    x(kSubss, X(4), X(1));
    x(kDivss, X(0), X(4));
    x(SWV_X86_MOV, P(EAX), M(ECX, 12));
    x(kMovss, M(EAX, 0), X(0));
  });
}

LONG lSwvGenColourLerpRoutine(SwvExecContext* c, SwvPregenWork* w) {
  if (!bSse2(c)) return -1;
  return lGenerate(c, w, SWV_SAVE_EBP | SWV_SAVE_ALIGN, 0, [&](Emit& x) {
    x(kPxor, X(7), X(7));
    x(kMovdXmm, X(0), M(ECX, 0));
    x(kMovdXmm, X(1), M(ECX, 4));
    x(kPunpcklbw, X(0), X(7));
    x(kPunpcklbw, X(1), X(7));
    x(kPsubw, X(1), X(0));  // b - a per channel
    // The factor is a signed word with 15 fraction bits, 0x4000 being one half. It must not exceed
    // 0x7FFF, since 0x8000 would multiply as a negative.
    x(kMovdXmm, X(2), M(ECX, 8));
    x.imm3(kPshuflw, X(2), X(2), 0);
    x(kMovdqa, X(3), X(1));
    x(kPmullw, X(3), X(2));
    x(kPmulhw, X(1), X(2));
    // Low and high product halves join into full 32-bit products before the shift. From 100 to 50
    // at 0x4000: -50 x 16384 >> 15 is -25, giving 75. The shift rounds down, so 0 to 255 at 0x7FFF
    // ends at 254.
    x(kPunpcklwd, X(3), X(1));  // (b - a) x f, 32 bits
    x.imm(kPsrad, X(3), 15);
    x(kPackssdw, X(3), X(3));
    x(kPaddw, X(3), X(0));
    x(kPackuswb, X(3), X(3));
    x(SWV_X86_MOV, P(EAX), M(ECX, 12));
    x(kMovdXmm, M(EAX, 0), X(3));
  });
}

LONG lSwvGenPositionLerpRoutine(SwvExecContext* c, SwvPregenWork* w) {
  return lGenerate(c, w, SWV_SAVE_EBX | SWV_SAVE_EBP | SWV_SAVE_ALIGN, 0, [&](Emit& x) {
    // This record has the destination first, then a, b and the factor, unlike the other
    // interpolations. The result a + (b - a) x f is stored after both inputs are read. SSE alone
    // is enough, so there is no SSE2 test.
    x(SWV_X86_MOV, P(EAX), M(ECX, 4));
    x(SWV_X86_MOV, P(EDX), M(ECX, 8));
    x(SWV_X86_MOVUPS, X(0), M(EAX, 0));
    x(SWV_X86_MOVUPS, X(1), M(EDX, 0));
    x(SWV_X86_SUBPS, X(1), X(0));
    x(kMovss, X(2), M(ECX, 12));
    x.imm3(SWV_X86_SHUFPS, X(2), X(2), 0);
    x(SWV_X86_MULPS, X(1), X(2));
    x(SWV_X86_ADDPS, X(1), X(0));
    x(SWV_X86_MOV, P(EAX), M(ECX, 0));
    x(SWV_X86_MOVUPS, M(EAX, 0), X(1));
  });
}

LONG lSwvGenOutcodeRoutine(SwvExecContext* c, SwvPregenWork* w) {
  if (!bSse2(c)) return -1;
  return lGenerate(c, w, SWV_SAVE_EBX | SWV_SAVE_EBP | SWV_SAVE_ALIGN, 0, [&](Emit& x) {
    x(SWV_X86_MOV, P(EAX), M(ECX, 4));
    x(SWV_X86_MOV, P(EDX), M(ECX, 8));
    x(SWV_X86_MOVUPS, X(0), M(EAX, 0));
    Shuffle(x, 1, 0, 0xFF);  // W
    Shuffle(x, 2, 0, 0x50);  // (x, x, y, y)
    x(SWV_X86_MOVAPS, X(3), X(2));
    x(SWV_X86_MOVUPS, X(4), M(EDX, 0));
    x(SWV_X86_MULPS, X(2), X(4));
    x(SWV_X86_MOVUPS, X(5), M(EDX, 32));
    x(SWV_X86_XORPS, X(3), X(5));  // (-x, x, -y, y)
    // Greater than w, true for NaN operands.
    x.imm3(kCmpps, X(2), X(1), kCmpNle);
    x.imm3(kCmpps, X(3), X(1), kCmpNle);
    // The guard comparisons become bits 7-10.
    x(kMovmskps, Gp(EAX), X(2));
    x.imm(kShl, Gp(EAX), 7);
    x(kMovmskps, Gp(EDX), X(3));
    // Only lane 0 is compared, so the other mask bits are just signs of z and are masked off. With
    // the shifts here and below, z > w becomes bit 6 and the plain x and y tests bits 1-4: x = 3
    // with w = 1 sets lane 1, mask 2, code 4.
    Shuffle(x, 6, 0, 0xAA);
    x.imm3(kCmpss, X(6), X(1), kCmpNle);
    x(kMovmskps, Gp(EBX), X(6));
    x.imm(kAndImm, Gp(EBX), 1);
    x.imm(kShl, Gp(EBX), 5);
    x(kOr, Gp(EDX), Gp(EBX));
    x.imm(kShl, Gp(EDX), 1);
    x(kOr, Gp(EAX), Gp(EDX));
    x(SWV_X86_MOV, P(ECX), M(ECX, 0));
    // The bits are ORed in, so whatever the code word already held remains.
    x(kOr, M(ECX, 0), Gp(EAX));
  });
}

// ---- the set ----
namespace {

// Switches for one triangle routine. The position in kTri is part of the routine's slot number, so
// reordering the rows would make slots hold different routines.
struct TriVariant {
  BYTE cull, drop, keepOnly, mark;
};
constexpr TriVariant kTri[11] = {{1, 1, 1, 0}, {1, 0, 1, 0}, {0, 1, 1, 0}, {1, 1, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1},
                                 {0, 0, 0, 1}, {1, 1, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}};

void vFreeScratch(SwvPregenWork* w) {
  vSwvBufFree(&w->ir);
  vSwvBufFree(&w->code);
}

}  // namespace

// Fills the offset table with one routine per slot. The emitter's level and allocator are changed
// for the duration, so every return after that point goes through finish, which restores them and
// frees the buffers.
DWORD dSwvPregenRoutines(SwvExecContext* c) {
  if (!c || !c->pEmitter || !c->pCallbacks) return SWV_ERR_MISSING;
  SwvEmitter* e = c->pEmitter;
  const DWORD ulSavedLevel = e->ulIsaLevel;
  SwvRegAlloc* const pSavedAlloc = e->pRegAlloc;
  e->ulIsaLevel &= ~SWV_ISA_NO_GENERATION_BIT;
  e->pRegAlloc = nullptr;  // raw registers throughout: nothing for the allocator to note
  auto finish = [&](DWORD s, SwvPregenWork* w) {
    vFreeScratch(w);
    e->ulIsaLevel = ulSavedLevel;
    e->pRegAlloc = pSavedAlloc;
    return s;
  };
  // Zeroed because finish frees both buffers even if setting up the first one fails.
  SwvPregenWork w{};
  if (dSwvBufInit(&w.ir, c->pCallbacks, 0) || dSwvBufReserve(SWV_PREGEN_RESERVE, &w.ir) ||
      dSwvBufInit(&w.code, c->pCallbacks, 0) || dSwvBufReserve(SWV_PREGEN_RESERVE, &w.code))
    return finish(SWV_ERR_NOMEMORY, &w);
  // A negative offset means no routine. Without SSE every slot keeps it, and a failed generation
  // stores it too.
  for (LONG& l : c->alRoutineOffsets) l = -1;
  if (e->ulIsaLevel & SWV_ISA_SSE) {
    LONG* t = c->alRoutineOffsets;
    for (DWORD k = 0; k < 44; ++k) {
      // The slot is the variant plus 11 for 32-bit indices plus 22 for primitive bytes. Slot 27 is
      // variant 5 with 16-bit indices and bytes.
      const TriVariant& v = kTri[k % 11];
      t[k] = lSwvGenTriRoutine(c, &w, (k / 11) & 1 ? 4 : 2, v.cull, v.drop, v.keepOnly, k >= 22, v.mark);
    }
    for (DWORD k = 0; k < 16; ++k)
      t[SWV_ROUTINE_LINE + k] = lSwvGenLineRoutine(c, &w, (k >> 3) & 1, (k >> 2) & 1, (k >> 1) & 1, k & 1);
    for (DWORD k = 0; k < 4; ++k) {
      t[SWV_ROUTINE_INDEXED_POINT + k] = lSwvGenPointRoutine(c, &w, 0, (k >> 1) & 1, k & 1);
      t[SWV_ROUTINE_POINT_LIST + k] = lSwvGenPointRoutine(c, &w, 1, (k >> 1) & 1, k & 1);
    }
    t[SWV_ROUTINE_SCAN16] = lSwvGenIndexScanRoutine(c, &w, 2);
    t[SWV_ROUTINE_SCAN32] = lSwvGenIndexScanRoutine(c, &w, 4);
    t[SWV_ROUTINE_LERP_COLOR] = lSwvGenColourLerpRoutine(c, &w);
    t[SWV_ROUTINE_LERP_POSITION] = lSwvGenPositionLerpRoutine(c, &w);
    t[SWV_ROUTINE_OUTCODE] = lSwvGenOutcodeRoutine(c, &w);
    t[SWV_ROUTINE_CLIP_NEAR] = lSwvGenDepthDistRoutine(c, &w, 0);
    t[SWV_ROUTINE_CLIP_NEAR + 1] = lSwvGenDepthDistRoutine(c, &w, 1);
    for (DWORD k = 0; k < 4; ++k)
      t[SWV_ROUTINE_CLIP_NEAR + 2 + k] = lSwvGenGuardDistRoutine(c, &w, 1 + k / 2, k & 1);
  }
  DWORD ulStatus = SWV_OK;
  // Only the first SWV_ROUTINE_MANDATORY slots decide the status. A later slot may stay negative
  // while the call still succeeds.
  for (DWORD k = 0; k < SWV_ROUTINE_MANDATORY; ++k)
    if (c->alRoutineOffsets[k] < 0) ulStatus = SWV_ERR_MISSING;
  return finish(ulStatus, &w);
}

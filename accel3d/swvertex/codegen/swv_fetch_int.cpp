// Fetch generators of the integer element types: colours and four bytes, two and four shorts, three 10-bit
// fields. The SSE level does its integer work in mm0-mm7 and converts two lanes per cvtpi2ps; the SSE2
// level converts four lanes per cvtdq2ps.
#include <initializer_list>

#include "swv_fetch_regs.h"
#include "swv_gen_util.h"
#include "swvertex/swv_fetch.h"

namespace {

using namespace swvgen;

// Emits x86 code that reads one packed integer element for four vertices at once and leaves one
// float register per component. Each entry point checks the emitter state and the entry, lets
// Staged emit plain loads for data already converted, and otherwise runs the generator of its
// level. A generator emits the stream load, takes registers through FetchRegs, interleaves bytes
// or words until equal components sit together, widens them to 32 bits, converts, scales the
// normalised slots and binds the results. The mm registers are used directly, outside FetchRegs,
// so instruction order alone keeps their reuse correct.
enum : DWORD {
  kPunpcklbwMm = 94, kPunpckldqMm = 96, kPcmpgtwMm = 99, kPunpckhbwMm = 103, kPandMm = 107, kPsradMm = 113,
  kPunpcklbw = 120, kPcmpgtw = 125, kPunpckhdq = 132
};
enum : DWORD { kPoolOne = 78, kPool1Over255 = 127, kPool1Over32767 = 128, kPool1Over65535 = 129,
               kPool1Over511 = 130, kPoolMask10 = 132 };

DWORD SlotOf(const SwvBindingEntry* p) { return p->ulType & SWV_ELEMENT_SLOT_MASK; }
LONG OffsetOf(const SwvBindingEntry* p) { return static_cast<LONG>(p->cjOffset); }

// The colour slot reads its bytes as b, g, r, a: x and z trade places.
void BindBytes(FetchRegs& R, DWORD slot, DWORD x, DWORD y, DWORD z, DWORD w) {
  R.Bind(w, 3);
  R.Bind(y, 1);
  // The swap happens in the binding, with no shuffle emitted: for colour bytes 10 20 30 40,
  // register z (30) becomes component 0 and register x (10) component 2. The arguments are indexes
  // into R, not component numbers.
  R.Bind(slot == SWV_FETCH_COLOR ? z : x, 0);
  R.Bind(slot == SWV_FETCH_COLOR ? x : z, 2);
}

// Staged rows of the colour slot come in its byte order too.
const DWORD (&StagedByteOrder(const SwvBindingEntry* p))[4] {
  // Row k is bound to component order[k], so row 0 of a colour becomes component 2. The arrays are
  // static because the function returns a reference to one of them.
  static constexpr DWORD kColour[4] = {2, 1, 0, 3}, kBytes[4] = {0, 1, 2, 3};
  return SlotOf(p) == SWV_FETCH_COLOR ? kColour : kBytes;
}

void Ubyte4Sse(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  const DWORD slot = SlotOf(p);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 5);
  const SwvOperand X = R[0], Y = R[1], P = R[2], S = R[3], U = R[4];
  vSwvEmitLoad4Mm(Em(o), OffsetOf(p));
  x(kPxorMm, Mm(7), Mm(7));
  // Byte transpose: mm0 = bytes 0 and 1 of vertices 0-3, mm3 = bytes 2 and 3.
  x(kPunpcklbwMm, Mm(0), Mm(1));
  x(kPunpcklbwMm, Mm(2), Mm(3));
  x(kMovqMm, Mm(3), Mm(0));
  // With vertices a to d, mm0 is now a0 b0 a1 b1 a2 b2 a3 b3 and mm2 the same for c and d.
  // Interleaving words gives a0 b0 c0 d0 a1 b1 c1 d1; the copy in mm3 yields bytes 2 and 3.
  x(kPunpcklwdMm, Mm(0), Mm(2));
  x(kPunpckhwdMm, Mm(3), Mm(2));
  x(kMovqMm, Mm(1), Mm(0));
  // mm7 stays zero throughout, so each unpack against it zero-extends, first bytes to words, then
  // words to dwords. After the byte step mm0 to mm3 hold bytes 0 to 3 of the four vertices.
  x(kPunpcklbwMm, Mm(0), Mm(7));
  x(kPunpckhbwMm, Mm(1), Mm(7));
  x(kMovqMm, Mm(2), Mm(3));
  x(kPunpckhbwMm, Mm(3), Mm(7));
  x(kPunpcklbwMm, Mm(2), Mm(7));
  x(kMovqMm, Mm(4), Mm(0));
  x(kPunpcklwdMm, Mm(0), Mm(7));
  x(kPunpckhwdMm, Mm(4), Mm(7));
  x(kMovqMm, Mm(5), Mm(1));
  x(kCvtpi2ps, X, Mm(0));
  x(kPunpcklwdMm, Mm(1), Mm(7));
  x(kCvtpi2ps, P, Mm(4));
  x(kPunpckhwdMm, Mm(5), Mm(7));
  x(kMovqMm, Mm(6), Mm(2));
  x(kCvtpi2ps, Y, Mm(1));
  x(kPunpcklwdMm, Mm(2), Mm(7));
  x(kCvtpi2ps, S, Mm(5));
  x(kPunpckhwdMm, Mm(6), Mm(7));
  // cvtpi2ps writes just the low two lanes, so vertices 0-1 and 2-3 are converted apart and joined
  // by movlhps. P and S carry the upper pairs of bytes 0 and 1 and may be reloaded for bytes 2 and
  // 3 only after their joins.
  x(SWV_X86_MOVLHPS, X, P);
  x(kMovqMm, Mm(0), Mm(3));
  x(kCvtpi2ps, P, Mm(2));
  x(kPunpcklwdMm, Mm(3), Mm(7));
  x(kCvtpi2ps, U, Mm(6));
  x(kPunpckhwdMm, Mm(0), Mm(7));
  x(SWV_X86_MOVLHPS, Y, S);
  x(kCvtpi2ps, S, Mm(3));
  x(SWV_X86_MOVLHPS, P, U);
  x(kCvtpi2ps, U, Mm(0));
  x(SWV_X86_MOVLHPS, S, U);
  if (slot == SWV_FETCH_UBYTE4) {
    // Byte 3 has to end in register 4 on both paths, because the bind below names index 4 for w.
    x(SWV_X86_MOVAPS, U, S);
  } else {
    x(SWV_X86_MOVAPS, U, Pool(kPool1Over255));
    x(SWV_X86_MULPS, X, U);
    x(SWV_X86_MULPS, Y, U);
    x(SWV_X86_MULPS, P, U);
    // The scale register receives the last product itself, so this must follow the three
    // multiplications that still read the scale.
    x(SWV_X86_MULPS, U, S);
  }
  BindBytes(R, slot, 0, 1, 2, 4);
}

void Ubyte4Sse2(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  const DWORD slot = SlotOf(p);
  const LONG a = OffsetOf(p);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 5);
  const SwvOperand r[4] = {R[0], R[1], R[2], R[3]};
  const SwvOperand T = R[4];
  // Spreads the low four bytes of each register over its four dwords, which needs T to be zero.
  // The first call splits a vertex into its bytes, the second splits a gathered component into its
  // vertices.
  auto widen = [&] {
    for (const SwvOperand& q : r) x(kPunpcklbw, q, T);
    for (const SwvOperand& q : r) x(kPunpcklwd, q, T);
  };
  vSwvEmitLoad4Dword(Em(o), a, r);
  x(kPxor, T, T);
  widen();
  // Lane k of r0 gathers byte k of the four vertices, then each register takes one lane.
  x.imm(kPslld, r[1], 8);
  x.imm(kPslld, r[2], 16);
  x.imm(kPslld, r[3], 24);
  // If byte 0 of the four vertices is 1, 2, 3 and 4, lane 0 of r[0] becomes 0x04030201.
  x(kPor, r[0], r[1]);
  x(kPor, r[3], r[2]);
  x(kPor, r[0], r[3]);
  // The second widen reads the low dword of each register, so lanes 1 to 3 are broadcast down to
  // it; r[0] already has lane 0 there. All three shuffles must read r[0] before it is widened.
  x.imm3(SWV_X86_PSHUFD, r[1], r[0], 0x55);
  x.imm3(SWV_X86_PSHUFD, r[2], r[0], 0xAA);
  x.imm3(SWV_X86_PSHUFD, r[3], r[0], 0xFF);
  widen();
  const bool bSigned = slot == SWV_FETCH_BYTE4 || slot == SWV_FETCH_BYTE4N;
  for (const SwvOperand& q : r) {
    if (bSigned) {
      // Moving the byte to the top and back arithmetically extends its sign: 0xFE becomes
      // 0xFE000000, then -2.
      x.imm(kPslld, q, 24);
      x.imm(kPsrad, q, 24);
    }
    x(kCvtdq2ps, q, q);
  }
  if (slot == SWV_FETCH_COLOR || slot == SWV_FETCH_UBYTE4N || slot == SWV_FETCH_BYTE4N) {
    // T served as the zero of widen and can take the scale only now that both calls are done.
    x(SWV_X86_MOVAPS, T, Pool(kPool1Over255));
    for (const SwvOperand& q : r) {
      if (slot == SWV_FETCH_BYTE4N) {
        // Computes (2c + 1) / 255, so -128 gives -1, 127 gives 1 and 0 gives 1/255 rather than 0.
        x(SWV_X86_ADDPS, q, q);
        x(SWV_X86_ADDPS, q, Pool(kPoolOne));
      }
      x(SWV_X86_MULPS, q, T);
    }
  }
  BindBytes(R, slot, 0, 1, 2, 3);
}

bool ShortSigned(DWORD slot) {
  // Signed is the default: a slot that is not listed here gets sign extension.
  return slot != SWV_FETCH_USHORT2N && slot != SWV_FETCH_USHORT4N && slot != SWV_FETCH_USHORT2 &&
         slot != SWV_FETCH_USHORT4;
}
// The reciprocal a slot scales by, or 0.
DWORD ShortScale(DWORD slot) {
  switch (slot) {
    case SWV_FETCH_SHORT2N:
    case SWV_FETCH_SHORT4N: return kPool1Over32767;
    case SWV_FETCH_USHORT2N:
    case SWV_FETCH_USHORT4N: return kPool1Over65535;
    // Callers take 0 as "emit no multiplication", so a plain short of 300 stays 300.0.
    default: return 0;
  }
}
// The two-short slot of a four-short one, for the x-and-y shortcut.
DWORD TwoShortSlot(DWORD slot) {
  switch (slot) {
    case SWV_FETCH_SHORT4: return SWV_FETCH_SHORT2;
    case SWV_FETCH_SHORT4N: return SWV_FETCH_SHORT2N;
    case SWV_FETCH_USHORT4N: return SWV_FETCH_USHORT2N;
    // Whatever is not listed, USHORT4 included, is read as unsigned and unscaled.
    default: return SWV_FETCH_USHORT2;
  }
}

void Short2Sse(SwvCodegenOps* o, const SwvBindingEntry* p, DWORD slot) {
  Emit x{Em(o)};
  const bool bSigned = ShortSigned(slot);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 3);
  const SwvOperand X = R[0], Y = R[1], T = R[2];
  vSwvEmitLoad4Mm(Em(o), OffsetOf(p));
  x(kPxorMm, Mm(7), Mm(7));
  // For unsigned slots mm6 and mm7 stay zero and the unpacks zero-extend. For signed slots each
  // becomes the sign words of one vertex pair.
  x(kPxorMm, Mm(6), Mm(6));
  x(kPunpcklwdMm, Mm(0), Mm(1));
  x(kPunpcklwdMm, Mm(2), Mm(3));
  // Zero compared greater than a negative word gives 0xFFFF, so 0xFFFE unpacks to 0xFFFFFFFE,
  // which is -2. The compare must come before the unpack that overwrites mm0.
  if (bSigned) x(kPcmpgtwMm, Mm(7), Mm(0));
  x(kMovqMm, Mm(1), Mm(0));
  if (bSigned) x(kPcmpgtwMm, Mm(6), Mm(2));
  x(kPunpcklwdMm, Mm(0), Mm(7));
  x(kMovqMm, Mm(3), Mm(2));
  x(kPunpckhwdMm, Mm(1), Mm(7));
  x(kCvtpi2ps, X, Mm(0));
  x(kPunpcklwdMm, Mm(2), Mm(6));
  x(kCvtpi2ps, Y, Mm(1));
  x(kPunpckhwdMm, Mm(3), Mm(6));
  x(kCvtpi2ps, T, Mm(2));
  x(SWV_X86_MOVLHPS, X, T);
  x(kCvtpi2ps, T, Mm(3));
  x(SWV_X86_MOVLHPS, Y, T);
  if (const DWORD scale = ShortScale(slot)) {
    x(SWV_X86_MULPS, X, Pool(scale));
    x(SWV_X86_MULPS, Y, Pool(scale));
  }
  R.Bind(0, 0);
  R.Bind(1, 1);
}

void Short2Sse2(SwvCodegenOps* o, const SwvBindingEntry* p, DWORD slot) {
  Emit x{Em(o)};
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 4);
  const SwvOperand r[4] = {R[0], R[1], R[2], R[3]};
  const SwvOperand A = r[0], B = r[1], C = r[2], D = r[3];
  vSwvEmitLoad4Dword(Em(o), OffsetOf(p), r);
  x(kPunpcklwd, C, D);
  x(kPunpcklwd, A, B);
  // Vertex 3 has already been merged into C, which frees D to hold zeros or sign words.
  x(kPxor, D, D);
  x(kPunpckldq, A, C);  // x of vertices 0-3, then y of vertices 0-3, as words
  if (ShortSigned(slot)) x(kPcmpgtw, D, A);
  // The low half of A is x and the high half y, so B needs its copy before the next unpack
  // replaces A.
  x(kMovdqa, B, A);
  x(kPunpcklwd, A, D);
  x(kPunpckhwd, B, D);
  x(kCvtdq2ps, A, A);
  x(kCvtdq2ps, B, B);
  if (const DWORD scale = ShortScale(slot)) {
    x(SWV_X86_MULPS, A, Pool(scale));
    x(SWV_X86_MULPS, B, Pool(scale));
  }
  R.Bind(0, 0);
  R.Bind(1, 1);
}

void Short4Sse(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  const DWORD slot = SlotOf(p);
  const bool s = ShortSigned(slot);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 5);
  const SwvOperand X = R[0], Y = R[1], Z = R[2], W = R[3], T = R[4];
  vSwvEmitLoad4MmQword(Em(o), OffsetOf(p));
  x(kMovqMm, Mm(4), Mm(0));
  x(kPunpcklwdMm, Mm(0), Mm(1));
  if (s) x(kPcmpgtwMm, Mm(7), Mm(0));
  x(kPunpckhwdMm, Mm(4), Mm(1));
  x(kMovqMm, Mm(1), Mm(0));
  x(kPunpcklwdMm, Mm(0), Mm(7));
  x(kPunpckhwdMm, Mm(1), Mm(7));
  // mm7 may still hold the sign words of the previous group, and pcmpgtw compares against its own
  // destination, so it is cleared before each further group.
  x(kPxorMm, Mm(7), Mm(7));
  x(kMovqMm, Mm(5), Mm(2));
  x(kCvtpi2ps, X, Mm(0));
  x(kPunpcklwdMm, Mm(2), Mm(3));
  x(kCvtpi2ps, Y, Mm(1));
  if (s) x(kPcmpgtwMm, Mm(7), Mm(2));
  x(kPunpckhwdMm, Mm(5), Mm(3));
  x(kMovqMm, Mm(0), Mm(2));
  x(kPunpcklwdMm, Mm(2), Mm(7));
  x(kPunpckhwdMm, Mm(0), Mm(7));
  x(kPxorMm, Mm(7), Mm(7));
  x(kMovqMm, Mm(1), Mm(4));
  x(kPxorMm, Mm(6), Mm(6));
  if (s) x(kPcmpgtwMm, Mm(7), Mm(4));
  x(kCvtpi2ps, Z, Mm(2));
  x(kPunpcklwdMm, Mm(4), Mm(7));
  if (s) x(kPcmpgtwMm, Mm(6), Mm(5));
  x(kCvtpi2ps, W, Mm(0));
  x(kPunpckhwdMm, Mm(1), Mm(7));
  x(kMovqMm, Mm(0), Mm(5));
  x(kPunpcklwdMm, Mm(5), Mm(6));
  // Z and W have carried x and y of vertices 2 and 3 so far. Both joins must read them before they
  // are reloaded with z and w of vertices 0 and 1.
  x(SWV_X86_MOVLHPS, X, Z);
  x(kPunpckhwdMm, Mm(0), Mm(6));
  x(SWV_X86_MOVLHPS, Y, W);
  x(kCvtpi2ps, Z, Mm(4));
  x(kCvtpi2ps, T, Mm(5));
  x(kCvtpi2ps, W, Mm(1));
  x(SWV_X86_MOVLHPS, Z, T);
  x(kCvtpi2ps, T, Mm(0));
  x(SWV_X86_MOVLHPS, W, T);
  if (const DWORD scale = ShortScale(slot)) {
    x(SWV_X86_MOVAPS, T, Pool(scale));
    for (DWORD k = 0; k < 4; ++k) x(SWV_X86_MULPS, R[k], T);
  }
  for (DWORD k = 0; k < 4; ++k) R.Bind(k, k);
}

void Short4Sse2(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  const DWORD slot = SlotOf(p);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 6);
  const SwvOperand r[4] = {R[0], R[1], R[2], R[3]};
  const SwvOperand A = r[0], B = r[1], C = r[2], D = r[3], S1 = R[4], S2 = R[5];
  vSwvEmitLoad4Qword(Em(o), OffsetOf(p), r);
  x(kPunpcklwd, A, B);
  x(kPunpcklwd, C, D);
  // D's vertex is already inside C, so D can keep a copy of A, from which z and w are taken after
  // A is overwritten.
  x(kMovdqa, D, A);
  x(kPunpckldq, A, C);  // x and y of vertices 0-3 as words
  x(kPunpckhdq, D, C);  // z and w
  x(kPxor, S1, S1);
  x(kPxor, S2, S2);
  x(kMovdqa, B, A);
  x(kMovdqa, C, D);
  if (ShortSigned(slot)) {
    x(kPcmpgtw, S1, A);
    x(kPcmpgtw, S2, D);
  }
  x(kPunpcklwd, A, S1);
  x(kPunpckhwd, B, S1);
  x(kPunpcklwd, C, S2);
  x(kPunpckhwd, D, S2);
  for (const SwvOperand& q : r) x(kCvtdq2ps, q, q);
  if (const DWORD scale = ShortScale(slot)) {
    // S1 is free for the scale once the unpacks have used its sign words.
    x(SWV_X86_MOVAPS, S1, Pool(scale));
    for (const SwvOperand& q : r) x(SWV_X86_MULPS, q, S1);
  }
  for (DWORD k = 0; k < 4; ++k) R.Bind(k, k);
}

void Dec3Sse(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  const bool bNorm = SlotOf(p) == SWV_FETCH_DEC3N;
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 5);
  const SwvOperand X = R[0], Y = R[1], Z = R[2], T = R[3], S = R[4];
  vSwvEmitLoad4Mm(Em(o), OffsetOf(p));
  if (bNorm) x(SWV_X86_MOVAPS, S, Pool(kPool1Over511));
  x(kMovqMm, Mm(7), Pool(kPoolMask10));
  x(kPunpckldqMm, Mm(0), Mm(1));  // vertices 0 and 1
  x(kPunpckldqMm, Mm(2), Mm(3));  // vertices 2 and 3
  // One copy per field: mm0 and mm2 will give x, mm1 and mm3 y, mm4 and mm5 z.
  x(kMovqMm, Mm(1), Mm(0));
  x(kMovqMm, Mm(4), Mm(0));
  x(kMovqMm, Mm(3), Mm(2));
  x(kMovqMm, Mm(5), Mm(2));
  const DWORD order[6] = {0, 1, 4, 2, 3, 5};
  if (bNorm) {
    // Each left shift puts the field's top bit at bit 31: y lies in bits 10-19, so it moves by 12.
    // The arithmetic shift back by 22 extends the sign, so 0x1FF gives 511, scaled to about 1, and
    // 0x3FF gives -1.
    const DWORD up[6] = {22, 12, 2, 22, 12, 2};
    for (DWORD i = 0; i < 6; ++i) x.imm(kPslldMm, Mm(order[i]), up[i]);
    for (DWORD m : order) x.imm(kPsradMm, Mm(m), 22);
  } else {
    for (DWORD m : {1u, 3u}) x.imm(kPsrldMm, Mm(m), 10);
    for (DWORD m : {4u, 5u}) x.imm(kPsrldMm, Mm(m), 20);
    // The plain slot is unsigned, 0 to 1023; the mask removes the higher fields and, for z, bits
    // 30 and 31.
    for (DWORD m = 0; m < 6; ++m) x(kPandMm, Mm(m), Mm(7));
  }
  x(kCvtpi2ps, X, Mm(0));
  x(kCvtpi2ps, Y, Mm(1));
  x(kCvtpi2ps, Z, Mm(2));
  x(kCvtpi2ps, T, Mm(3));
  x(SWV_X86_MOVLHPS, X, Z);
  x(kCvtpi2ps, Z, Mm(4));
  x(SWV_X86_MOVLHPS, Y, T);
  x(kCvtpi2ps, T, Mm(5));
  x(SWV_X86_MOVLHPS, Z, T);
  if (bNorm)
    for (DWORD k = 0; k < 3; ++k) x(SWV_X86_MULPS, R[k], S);
  for (DWORD k = 0; k < 3; ++k) R.Bind(k, k);
}

void Dec3Sse2(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  const bool bNorm = SlotOf(p) == SWV_FETCH_DEC3N;
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 4);
  const SwvOperand r[4] = {R[0], R[1], R[2], R[3]};
  const SwvOperand A = r[0], B = r[1], C = r[2], D = r[3];
  vSwvEmitLoad4Dword(Em(o), OffsetOf(p), r);
  // Pairing vertices 0 with 2 and 1 with 3 lets the last interleave produce the order 0 1 2 3.
  x(kPunpckldq, A, C);
  x(kPunpckldq, B, D);
  x(kPunpckldq, A, B);  // the words of vertices 0-3
  x(kMovdqa, B, A);
  x(kMovdqa, C, A);
  if (bNorm) {
    x.imm(kPslld, A, 22);
    x.imm(kPslld, B, 12);
    x.imm(kPslld, C, 2);
    x(kMovdqa, D, Pool(kPool1Over511));
    for (DWORD k = 0; k < 3; ++k) x.imm(kPsrad, r[k], 22);
    for (DWORD k = 0; k < 3; ++k) x(kCvtdq2ps, r[k], r[k]);
    for (DWORD k = 0; k < 3; ++k) x(SWV_X86_MULPS, r[k], D);
  } else {
    // The arithmetic shift can bring in copies of bit 31, but the mask below clears everything
    // above the ten bits. x is already at bit 0 and needs no shift.
    x.imm(kPsrad, B, 10);
    x.imm(kPsrad, C, 20);
    for (DWORD k = 0; k < 3; ++k) x(kPand, r[k], Pool(kPoolMask10));
    for (DWORD k = 0; k < 3; ++k) x(kCvtdq2ps, r[k], r[k]);
  }
  for (DWORD k = 0; k < 3; ++k) R.Bind(k, k);
}

}  // namespace

void vSwvFetchUbyte4Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  // The null test must come first, since StagedByteOrder and Staged both read the entry. Staged
  // returns true after emitting the loads itself, and then the generator must not run.
  if (Ready(pOps) && pEntry && !Staged(pOps, pEntry, 4, StagedByteOrder(pEntry))) Ubyte4Sse(pOps, pEntry);
}
void vSwvFetchUbyte4Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (RequireSse2(pOps) && pEntry && !Staged(pOps, pEntry, 4, StagedByteOrder(pEntry))) Ubyte4Sse2(pOps, pEntry);
}
void vSwvFetchShort2Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (Ready(pOps) && pEntry && !Staged(pOps, pEntry, 2)) Short2Sse(pOps, pEntry, SlotOf(pEntry));
}
void vSwvFetchShort2Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (RequireSse2(pOps) && pEntry && !Staged(pOps, pEntry, 2)) Short2Sse2(pOps, pEntry, SlotOf(pEntry));
}
void vSwvFetchShort4Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (!Ready(pOps) || !pEntry) return;
  // True when neither z nor w is in the mask: 3 takes the two-component path, 4 (z alone) the full
  // one. On the short path z and w are left unbound.
  const bool bTwo = (pEntry->ucMask & 0xF) <= 3;
  if (Staged(pOps, pEntry, bTwo ? 2 : 4)) return;
  if (bTwo) return Short2Sse(pOps, pEntry, TwoShortSlot(SlotOf(pEntry)));
  Short4Sse(pOps, pEntry);
}
void vSwvFetchShort4Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (!RequireSse2(pOps) || !pEntry) return;
  const bool bTwo = (pEntry->ucMask & 0xF) <= 3;
  if (Staged(pOps, pEntry, bTwo ? 2 : 4)) return;
  if (bTwo) return Short2Sse2(pOps, pEntry, TwoShortSlot(SlotOf(pEntry)));
  Short4Sse2(pOps, pEntry);
}
void vSwvFetchDec3Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (Ready(pOps) && pEntry && !Staged(pOps, pEntry, 3)) Dec3Sse(pOps, pEntry);
}
void vSwvFetchDec3Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (RequireSse2(pOps) && pEntry && !Staged(pOps, pEntry, 3)) Dec3Sse2(pOps, pEntry);
}

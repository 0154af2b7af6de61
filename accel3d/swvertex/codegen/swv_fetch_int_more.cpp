// Fetch generators of the further integer element formats of the SSE2 level: one and two bytes, one
// short, and one to four 32-bit integers or raw words; each vertex is read with 4-, 8- or 16-byte loads.
#include <initializer_list>

#include "swv_fetch_regs.h"
#include "swv_gen_util.h"
#include "swvertex/swv_fetch.h"

namespace {

using namespace swvgen;

// Emits SSE2 code that gathers small integer or 32-bit elements of four vertices into one register
// per component. Each entry point checks for SSE2 and a non-null entry, then runs a generator that
// loads the vertices, packs equal components together, converts and binds. The slot number,
// compared with literal values, selects sign extension and scaling; the 32-bit formats share
// ConvertDwords, and the signed normalised ones SignedNorm. Dword4 addresses the vertices itself
// through EDX and EAX, while the others use the shared four-vertex loads.
enum : DWORD { kPunpcklbw = 120, kPcmpgtw = 125, kPunpckhdq = 132 };
enum : DWORD { kPoolOne = 78, kPoolLow31 = 95, kPoolSign = 96, kPool1Over255 = 127, kPool1Over65535 = 129,
               kPool2PowMinus32 = 179, kPool2Pow31 = 180 };

DWORD SlotOf(const SwvBindingEntry* p) { return p->ulType & SWV_ELEMENT_SLOT_MASK; }
LONG OffsetOf(const SwvBindingEntry* p) { return static_cast<LONG>(p->cjOffset); }

// Vertex v of the element at offset a (vertices 2 and 3 after the two adds).
SwvOperand V(DWORD v, LONG a) {
  // Vertices 2 and 3 use the same operands as 0 and 1, so the caller has to emit Advance between
  // the two pairs.
  switch (v) {
    case 0: return M(EDX, a);
    case 1: return MI(EDX, EAX, 1, a);
    case 2: return M(EDX, a);
    default: return MI(EDX, EAX, 1, a);
  }
}
void Advance(Emit& x) {
  // Leaves EDX two strides (EAX) further on for good; a later load from EDX sees the moved base.
  x(SWV_X86_ADD, P(EDX), P(EAX));
  x(SWV_X86_ADD, P(EDX), P(EAX));
}

// (2c + 1) x scale, the signed normalised forms.
void SignedNorm(Emit& x, SwvOperand r, SwvOperand scale) {
  // With a scale of 1/255, -128 becomes -255/255 = -1 and 127 becomes 1, while 0 gives 1/255. The
  // register is changed in place, the scale is left intact for the next one.
  x(SWV_X86_ADDPS, r, r);
  x(SWV_X86_ADDPS, r, Pool(kPoolOne));
  x(SWV_X86_MULPS, r, scale);
}

void Byte1(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  const DWORD slot = SlotOf(p);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 5);
  const SwvOperand r[4] = {R[0], R[1], R[2], R[3]};
  const SwvOperand E = R[4];
  vSwvEmitLoad4Dword(Em(o), OffsetOf(p), r);
  const bool bSigned = slot == 30 || slot == 53;
  for (const SwvOperand& v : r) {
    // The load brings four bytes but the element is one. Shifting it to the top drops the other
    // three, and the shift back fills with sign or zero: 0x80 gives -128 or 128.
    x.imm(kPslld, v, 24);
    x.imm(bSigned ? kPsrad : kPsrld, v, 24);
  }
  x(kPunpckldq, r[0], r[1]);
  x(kPunpckldq, r[2], r[3]);
  x(kPunpcklqdq, r[0], r[2]);
  x(kCvtdq2ps, r[0], r[0]);
  if (slot == 57 || slot == 53) x(SWV_X86_MOVAPS, E, Pool(kPool1Over255));
  if (slot == 57) x(SWV_X86_MULPS, r[0], E);
  if (slot == 53) SignedNorm(x, r[0], E);
  R.Bind(0, 0);
}

void Byte2(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  const DWORD slot = SlotOf(p);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 5);
  const SwvOperand r[4] = {R[0], R[1], R[2], R[3]};
  const SwvOperand A = r[0], B = r[1], C = r[2], D = r[3], Z = R[4];
  vSwvEmitLoad4Dword(Em(o), OffsetOf(p), r);
  x(kPxor, Z, Z);
  const bool bSigned = slot == 31 || slot == 54;
  for (const SwvOperand& v : r) {
    // Z must be zero through this loop; it turns the loaded bytes into dwords, of which lanes 0
    // and 1 are the element.
    x(kPunpcklbw, v, Z);
    x(kPunpcklwd, v, Z);
    if (bSigned) {
      x.imm(kPslld, v, 24);
      x.imm(kPsrad, v, 24);
    }
  }
  x(kPunpckldq, A, B);
  x(kPunpckldq, C, D);
  // A is x0 x1 y0 y1 and C is x2 x3 y2 y3 here. B, already merged, keeps a copy of A so that the
  // high halves can form y after A has become x.
  x(kMovdqa, B, A);
  x(kPunpcklqdq, A, C);
  x(kPunpckhqdq, B, C);
  x(kCvtdq2ps, A, A);
  x(kCvtdq2ps, B, B);
  if (slot == 58 || slot == 54) x(SWV_X86_MOVAPS, Z, Pool(kPool1Over255));
  for (const SwvOperand& v : {A, B}) {
    if (slot == 58) x(SWV_X86_MULPS, v, Z);
    if (slot == 54) SignedNorm(x, v, Z);
  }
  R.Bind(0, 0);
  R.Bind(1, 1);
}

void Short1(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  const DWORD slot = SlotOf(p);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 4);
  const SwvOperand r[4] = {R[0], R[1], R[2], R[3]};
  const SwvOperand A = r[0], B = r[1], C = r[2], D = r[3];
  vSwvEmitLoad4Dword(Em(o), OffsetOf(p), r);
  // The interleaves leave x0 x1 x2 x3 in the low four words. The other two bytes of each load end
  // in the high half, which the last unpack ignores.
  x(kPunpcklwd, C, D);
  x(kPunpcklwd, A, B);
  x(kPxor, D, D);
  x(kPunpckldq, A, C);
  // Negative words get 0xFFFF as their upper half; for the other slots D stays zero and the unpack
  // zero-extends.
  if (slot == 37 || slot == 60) x(kPcmpgtw, D, A);
  x(kPunpcklwd, A, D);
  x(kCvtdq2ps, A, A);
  if (slot == 60) SignedNorm(x, A, Pool(kPool1Over65535));
  if (slot == 62) x(SWV_X86_MULPS, A, Pool(kPool1Over65535));
  R.Bind(0, 0);
}

// The conversion of one register of 32-bit values by slot; H is a free register.
void ConvertDwords(Emit& x, DWORD slot, SwvOperand r, SwvOperand h) {
  const bool bRaw = slot >= 73;
  const bool bSigned = slot == 43 || slot == 44 || slot == 46;
  const bool bSignedNorm = slot == 64 || slot == 65 || slot == 67;
  const bool bUnsignedNorm = slot == 68 || slot == 69 || slot == 71;
  // Raw words keep their bit patterns, so no conversion may touch them.
  if (bRaw) return;
  if (bSigned || bSignedNorm) {
    x(kCvtdq2ps, r, r);
    if (bSignedNorm) SignedNorm(x, r, Pool(kPool2PowMinus32));
    return;
  }
  // Unsigned: bits 0-30 converted, plus 2^31 where bit 31 was set.
  x(SWV_X86_MOVAPS, h, r);
  // cvtdq2ps reads its input as signed, so bit 31 is handled apart. For 0xC0000000 the low bits
  // give 1073741824.0, the sign becomes a full mask that selects 2^31, and the sum is
  // 3221225472.0, or 0.75 after the normalising scale.
  x(SWV_X86_ANDPS, h, Pool(kPoolSign));
  x(SWV_X86_ANDPS, r, Pool(kPoolLow31));
  x(kCvtdq2ps, r, r);
  x.imm(kPsrad, h, 31);
  x(SWV_X86_ANDPS, h, Pool(kPool2Pow31));
  x(SWV_X86_ADDPS, r, h);
  if (bUnsignedNorm) x(SWV_X86_MULPS, r, Pool(kPool2PowMinus32));
}

void Dword12(SwvCodegenOps* o, const SwvBindingEntry* p, DWORD n) {
  Emit x{Em(o)};
  const DWORD slot = SlotOf(p);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 4);
  const SwvOperand r[4] = {R[0], R[1], R[2], R[3]};
  const SwvOperand A = r[0], B = r[1], C = r[2], D = r[3];
  if (n == 1) vSwvEmitLoad4Dword(Em(o), OffsetOf(p), r);  // one word: no read past the element
  else vSwvEmitLoad4Qword(Em(o), OffsetOf(p), r);
  x(kPunpckldq, A, B);
  x(kPunpckldq, C, D);
  // B takes its copy while A still holds both components, before A is reduced to x.
  if (n == 2) x(kMovdqa, B, A);
  x(kPunpcklqdq, A, C);
  if (n == 2) x(kPunpckhqdq, B, C);
  // D is free as scratch after the first interleaves, and C once y has been formed.
  ConvertDwords(x, slot, A, D);
  if (n == 2) ConvertDwords(x, slot, B, C);
  R.Bind(0, 0);
  if (n == 2) R.Bind(1, 1);
}

// Four words per vertex: four 16-byte loads and a 4 x 4 transpose in registers.
void Dword4(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  const DWORD slot = SlotOf(p);
  const LONG a = OffsetOf(p);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 6);
  const SwvOperand A = R[0], B = R[1], C = R[2], D = R[3], E = R[4], F = R[5];
  x(SWV_X86_MOVUPS, A, V(0, a));
  x(SWV_X86_MOVUPS, B, V(1, a));
  // Has to stand between the loads of vertices 1 and 2, since V gives both pairs the same
  // addresses.
  Advance(x);
  x(SWV_X86_MOVUPS, C, V(2, a));
  x(SWV_X86_MOVUPS, D, V(3, a));
  x(kMovdqa, E, A);
  x(kPunpckldq, A, B);  // x0 x1 y0 y1
  x(kPunpckhdq, E, B);  // z0 z1 w0 w1
  x(kMovdqa, F, C);
  x(kPunpckldq, C, D);  // x2 x3 y2 y3
  x(kPunpckhdq, F, D);  // z2 z3 w2 w3
  x(kMovdqa, B, A);
  x(kPunpcklqdq, A, C);  // x
  x(kPunpckhqdq, B, C);  // y
  x(kMovdqa, C, E);
  x(kPunpcklqdq, C, F);  // z
  x(kMovdqa, D, E);
  x(kPunpckhqdq, D, F);  // w
  // E is usable as scratch because z and w were copied out of it into C and D.
  for (const SwvOperand& v : {A, B, C, D}) ConvertDwords(x, slot, v, E);
  for (DWORD k = 0; k < 4; ++k) R.Bind(k, k);
}

}  // namespace

void vSwvFetchByte1Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (RequireSse2(pOps) && pEntry) Byte1(pOps, pEntry);
}
void vSwvFetchByte2Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (RequireSse2(pOps) && pEntry) Byte2(pOps, pEntry);
}
void vSwvFetchShort1Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (RequireSse2(pOps) && pEntry) Short1(pOps, pEntry);
}
void vSwvFetchDword1Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  // The count of 1 selects the four-byte loads and binds x alone.
  if (RequireSse2(pOps) && pEntry) Dword12(pOps, pEntry, 1);
}
void vSwvFetchDword2Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (RequireSse2(pOps) && pEntry) Dword12(pOps, pEntry, 2);
}
void vSwvFetchDword4Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (RequireSse2(pOps) && pEntry) Dword4(pOps, pEntry);
}

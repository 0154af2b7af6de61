// Fetch generators of the half-precision element types: each half widened to a float with integer
// operations only (no infinities or NaNs: exponent 31 is one more binade, exponent 0 gives +0.0). The SSE
// level works in MMX registers and joins its two-lane halves through the worker copy's first 64 bytes; the
// SSE2 level works in XMM registers throughout.
#include "swv_fetch_regs.h"
#include "swv_gen_util.h"
#include "swvertex/swv_fetch.h"

namespace {

using namespace swvgen;

enum : DWORD { kPcmpeqdMm = 101, kPandMm = 107, kPorMm = 109, kPunpckhdq = 132 };
enum : DWORD { kPoolZero = 74, kPoolExponent = 90, kPoolAllOnes = 94, kPoolSign = 96, kPoolRebias = 133,
               kPoolHalfBits = 134 };

LONG OffsetOf(const SwvBindingEntry* p) { return static_cast<LONG>(p->cjOffset); }
// The scratch row of component k (SSE level), 16-byte aligned in the part's worker copy.
SwvOperand Row(DWORD k, LONG half = 0) { return M(EBX, static_cast<LONG>(16 * k) + half); }

// One pair of MMX lanes widened in place: v holds halves zero-extended to 32 bits, t is its temporary;
// the sign mask is in mm6 unless it serves as a temporary.
void ConvertMm(Emit& x, DWORD v, DWORD t, bool bSignInMm6) {
  x(kMovqMm, Mm(t), Mm(v));
  x.imm(kPslldMm, Mm(v), 16);
  x(kPandMm, Mm(t), Pool(kPoolHalfBits));
  x.imm(kPslldMm, Mm(t), 13);
  if (bSignInMm6) x(kPandMm, Mm(v), Mm(6));
  else x(kPandMm, Mm(v), Pool(kPoolSign));
  x(kPadddMm, Mm(t), Pool(kPoolRebias));
  x(kPorMm, Mm(v), Mm(t));
  x(kPandMm, Mm(t), Pool(kPoolExponent));
  x(kPcmpeqdMm, Mm(t), Pool(kPoolRebias));
  x(kPxorMm, Mm(t), Pool(kPoolAllOnes));
  x(kPandMm, Mm(v), Mm(t));
}

// The same on four XMM lanes.
void ConvertXmm(Emit& x, SwvOperand v, SwvOperand t) {
  x(kMovdqa, t, v);
  x.imm(kPslld, v, 16);
  x(kPand, t, Pool(kPoolHalfBits));
  x(kPand, v, Pool(kPoolSign));
  x.imm(kPslld, t, 13);
  x(kPaddd, t, Pool(kPoolRebias));
  x(kPor, v, t);
  x(kPand, t, Pool(kPoolExponent));
  x(kPcmpeqd, t, Pool(kPoolRebias));
  x(kPxor, t, Pool(kPoolAllOnes));
  x(kPand, v, t);
}

void Half2Sse(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 2);
  const SwvOperand X = R[0], Y = R[1];
  vSwvEmitLoad4Mm(Em(o), OffsetOf(p));
  x(kPxorMm, Mm(5), Mm(5));
  x(kPunpcklwdMm, Mm(0), Mm(1));
  x(kPunpcklwdMm, Mm(2), Mm(3));
  x(kMovqMm, Mm(1), Mm(0));
  x(kMovqMm, Mm(3), Mm(2));
  x(kPunpcklwdMm, Mm(0), Mm(5));  // x of vertices 0, 1
  x(kPunpckhwdMm, Mm(1), Mm(5));  // y of vertices 0, 1
  x(kPunpcklwdMm, Mm(2), Mm(5));  // x of vertices 2, 3
  x(kPunpckhwdMm, Mm(3), Mm(5));  // y of vertices 2, 3
  x(kMovqMm, Mm(6), Pool(kPoolSign));
  ConvertMm(x, 0, 4, true);
  ConvertMm(x, 1, 5, true);
  x(kMovqMm, Row(0), Mm(0));
  x(kMovqMm, Row(1), Mm(1));
  ConvertMm(x, 2, 4, true);
  ConvertMm(x, 3, 5, true);
  x(kMovqMm, Row(0, 8), Mm(2));
  x(kMovqMm, Row(1, 8), Mm(3));
  x(SWV_X86_MOVAPS, X, Row(0));
  x(SWV_X86_MOVAPS, Y, Row(1));
  R.Bind(0, 0);
  R.Bind(1, 1);
}

void Half4Sse(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 4);
  vSwvEmitLoad4MmQword(Em(o), OffsetOf(p));  // mm7 = 0
  x(kMovqMm, Mm(4), Mm(0));
  x(kPunpcklwdMm, Mm(0), Mm(1));  // x, y of vertices 0, 1 as interleaved words
  x(kPunpckhwdMm, Mm(4), Mm(1));  // z, w of vertices 0, 1
  x(kMovqMm, Mm(5), Mm(2));
  x(kPunpcklwdMm, Mm(2), Mm(3));  // x, y of vertices 2, 3
  x(kPunpckhwdMm, Mm(5), Mm(3));  // z, w of vertices 2, 3
  // Each source register holds two components of two vertices: widen, convert, store to the rows.
  const struct {
    DWORD src, row;
    LONG half;
  } kPairs[4] = {{0, 0, 0}, {4, 2, 0}, {2, 0, 8}, {5, 2, 8}};
  for (const auto& s : kPairs) {
    x(kMovqMm, Mm(1), Mm(s.src));
    x(kPunpcklwdMm, Mm(s.src), Mm(7));  // first component
    x(kPunpckhwdMm, Mm(1), Mm(7));      // second component
    ConvertMm(x, s.src, 3, false);
    ConvertMm(x, 1, 6, false);
    x(kMovqMm, Row(s.row, s.half), Mm(s.src));
    x(kMovqMm, Row(s.row + 1, s.half), Mm(1));
  }
  for (DWORD k = 0; k < 4; ++k) x(SWV_X86_MOVAPS, R[k], Row(k));
  for (DWORD k = 0; k < 4; ++k) R.Bind(k, k);
}

// Halves of vertices 0-3 as words in A: x words, then y words (two halves) or x words alone.
void LoadHalvesSse2(Emit& x, SwvCodegenOps* o, const SwvBindingEntry* p, const SwvOperand* r) {
  vSwvEmitLoad4Dword(Em(o), OffsetOf(p), r);
  x(kPunpcklwd, r[0], r[1]);
  x(kPunpcklwd, r[2], r[3]);
  x(kPunpckldq, r[0], r[2]);
}

void Half1Sse2(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 4);
  const SwvOperand r[4] = {R[0], R[1], R[2], R[3]};
  LoadHalvesSse2(x, o, p, r);
  x(kPunpcklwd, r[0], Pool(kPoolZero));
  ConvertXmm(x, r[0], r[2]);
  R.Bind(0, 0);
}

void Half2Sse2(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 4);
  const SwvOperand r[4] = {R[0], R[1], R[2], R[3]};
  LoadHalvesSse2(x, o, p, r);
  x(kMovdqa, r[1], r[0]);
  x(kPunpckhwd, r[1], Pool(kPoolZero));
  x(kPunpcklwd, r[0], Pool(kPoolZero));
  ConvertXmm(x, r[0], r[2]);
  ConvertXmm(x, r[1], r[3]);
  R.Bind(0, 0);
  R.Bind(1, 1);
}

void Half4Sse2(SwvCodegenOps* o, const SwvBindingEntry* p) {
  Emit x{Em(o)};
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 6);
  const SwvOperand A = R[0], B = R[1], C = R[2], D = R[3], E = R[4], F = R[5];
  const SwvOperand r[4] = {A, B, C, D};
  vSwvEmitLoad4Qword(Em(o), OffsetOf(p), r);
  x(kPunpcklwd, A, B);
  x(kPunpcklwd, C, D);
  x(kMovdqa, D, A);
  x(kPunpckldq, A, C);  // x and y words
  x(kPunpckhdq, D, C);  // z and w words
  x(kMovdqa, B, A);
  x(kMovdqa, C, D);
  x(kPunpcklwd, A, Pool(kPoolZero));
  x(kPunpckhwd, B, Pool(kPoolZero));
  x(kPunpcklwd, C, Pool(kPoolZero));
  x(kPunpckhwd, D, Pool(kPoolZero));
  ConvertXmm(x, A, E);
  ConvertXmm(x, B, F);
  ConvertXmm(x, C, E);
  ConvertXmm(x, D, F);
  for (DWORD k = 0; k < 4; ++k) R.Bind(k, k);
}

// A four-half element read as x and y at most reads only its first two halves.
bool OnlyXY(const SwvBindingEntry* p) { return (p->ucMask & 0xF) <= 3; }

}  // namespace

void vSwvFetchHalf2Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (Ready(pOps) && pEntry) Half2Sse(pOps, pEntry);
}
void vSwvFetchHalf4Sse(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (!Ready(pOps) || !pEntry) return;
  if (OnlyXY(pEntry)) return Half2Sse(pOps, pEntry);
  Half4Sse(pOps, pEntry);
}
void vSwvFetchHalf1Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (RequireSse2(pOps) && pEntry) Half1Sse2(pOps, pEntry);
}
void vSwvFetchHalf2Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (RequireSse2(pOps) && pEntry) Half2Sse2(pOps, pEntry);
}
void vSwvFetchHalf4Sse2(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (!RequireSse2(pOps) || !pEntry) return;
  if (OnlyXY(pEntry)) return Half2Sse2(pOps, pEntry);
  Half4Sse2(pOps, pEntry);
}

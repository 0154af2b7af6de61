// Fetch generators of the float elements, the packed and raw elements (SSE2 only), the shared loaders and
// the two fetch tables. Slots of element types without a generator at a level stay null.
#include "swvertex/swv_fetch.h"

#include <initializer_list>

#include "swv_fetch_regs.h"
#include "swv_gen_util.h"

namespace {

using namespace swvgen;

// Vertex v of the element at offset a; after the two adds vertex 2 is [edx + a] and vertex 3 [edx + eax + a].
SwvOperand V(DWORD v, LONG a) {
  // Before Advance, edx points at vertex 0 and eax holds the stride. Vertex 3 would need eax times
  // 3, a scale x86 addressing lacks, so v may only be 0, 1 or 2 here.
  switch (v) {
    case 0: return M(EDX, a);
    case 1: return MI(EDX, EAX, 1, a);
    default: return MI(EDX, EAX, 2, a);
  }
}
// Valid only in code emitted after Advance; before it the same operand is vertex 0.
SwvOperand V2After(LONG a) { return M(EDX, a); }
SwvOperand V3After(LONG a) { return MI(EDX, EAX, 1, a); }
// Moves edx on by two strides, after which V no longer names the right vertices. Every load
// through V must therefore be emitted first.
void Advance(Emit& x) {
  x(SWV_X86_ADD, P(EDX), P(EAX));
  x(SWV_X86_ADD, P(EDX), P(EAX));
}


// Both load 8 bytes into the low half. movsd also zeroes the high half, while movlps keeps it and
// so depends on the register's old contents; the callers overwrite that half with movhps in either
// case.
DWORD LowLoad(SwvCodegenOps* o) { return Sse2(o) ? kMovsd : kMovlps; }

void Float2(SwvCodegenOps* o, const SwvBindingEntry* p) {
  if (!Ready(o)) return;
  // An element of which only x is read takes the one-float fetch, which needs no y register.
  if ((p->ucMask & 3) == 1) return vSwvFetchFloat1(o, p);
  if (Staged(o, p, 2)) return;
  Emit x{Em(o)};
  const LONG a = static_cast<LONG>(p->cjOffset);
  const DWORD low = LowLoad(o);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 3);
  const SwvOperand A = R[0], Y = R[1], T = R[2];
  x(low, A, V(0, a));
  x(low, T, V(2, a));
  x(kMovhps, A, V(1, a));
  Advance(x);
  x(kMovhps, T, V3After(a));
  // A is x0 y0 x1 y1 and T is x2 y2 x3 y3. Y must copy A before the first shuffle overwrites it.
  // 0x88 picks lanes 0 and 2 of each source, giving x0 x1 x2 x3; 0xDD picks lanes 1 and 3, giving
  // y0 y1 y2 y3.
  x(SWV_X86_MOVAPS, Y, A);
  x.imm3(SWV_X86_SHUFPS, A, T, 0x88);
  x.imm3(SWV_X86_SHUFPS, Y, T, 0xDD);
  R.Bind(0, 0);
  R.Bind(1, 1);
}

// The per-lane minimum and maximum of x, y and z, when the run asks for the box.
void BoxUpdate(SwvCodegenOps* o, const SwvOperand* Rc, SwvOperand T) {
  Emit x{Em(o)};
  Temp m(o);
  // The flag is tested by the generated code on each run, so one piece of code serves runs with
  // and without the box.
  x.imm(kTestImm, M(ESI, SWV_BR_RUN_FLAGS), SWV_RUN_BOUNDING_BOX);
  const DWORD jz = x.branch(SWV_X86_JCC, SWV_CC_E);
  for (DWORD c = 0; c < 3; ++c) {
    // Each bound is a 16-byte row per component with one value per lane. The rows are read and
    // written with aligned accesses, so they must stay 16-byte aligned off esi.
    const LONG lo = SWV_BR_BOX_MIN + 16 * static_cast<LONG>(c), hi = SWV_BR_BOX_MAX + 16 * static_cast<LONG>(c);
    x(SWV_X86_MOVAPS, T, Rc[c]);
    // The stored bound is the second operand, which minps and maxps return when either input is a
    // NaN, so a NaN coordinate leaves the box as it was. Rc is only read; T and m are overwritten.
    x(SWV_X86_MINPS, T, M(ESI, lo));
    x(SWV_X86_MOVAPS, m, Rc[c]);
    x(SWV_X86_MAXPS, m, M(ESI, hi));
    x(SWV_X86_MOVAPS, M(ESI, lo), T);
    x(SWV_X86_MOVAPS, M(ESI, hi), m);
  }
  // Points the forward jump at the next instruction, past the whole update.
  x.link(jz, x.next());
}

void Float3(SwvCodegenOps* o, const SwvBindingEntry* p) {
  if (!Ready(o)) return;
  // Only masks that are exactly x or exactly xy take a narrower fetch; a mask with a gap, such as
  // x and z, loads all three components.
  switch (p->ucMask & 7) {
    case 1: return vSwvFetchFloat1(o, p);
    case 3: return Float2(o, p);
  }
  if (Staged(o, p, 3)) return;
  Emit x{Em(o)};
  const LONG a = static_cast<LONG>(p->cjOffset);
  const DWORD low = LowLoad(o);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 4);
  const SwvOperand X = R[0], Y = R[1], Z = R[2], T = R[3];
  x(low, X, V(0, a));
  x(kMovss, Z, V(0, a + 8));
  x(kMovhps, X, V(1, a));
  // Reads 8 bytes, z1 and the dword after it; the shuffle below drops the extra dword. Z is then
  // z0 0 z1 and that leftover.
  x(kMovhps, Z, V(1, a + 8));
  Advance(x);
  x(kMovss, T, V2After(a + 8));
  // Y is only borrowed here to carry z3 and gets its real contents further down. T becomes z2 0 z3
  // 0, so 0x88 on Z and T yields z0 z1 z2 z3.
  x(kMovss, Y, V3After(a + 8));
  x(SWV_X86_MOVLHPS, T, Y);
  x.imm3(SWV_X86_SHUFPS, Z, T, 0x88);
  // T has given up its z values and now takes x2 y2 x3 y3 for the same split as in Float2.
  x(low, T, V2After(a));
  x(kMovhps, T, V3After(a));
  x(SWV_X86_MOVAPS, Y, X);
  x.imm3(SWV_X86_SHUFPS, X, T, 0x88);
  x.imm3(SWV_X86_SHUFPS, Y, T, 0xDD);
  // X, Y and Z are final at this point and T is spare, so it can serve as the update's scratch
  // register.
  if (ModeWord(o) & SWV_CGM_BOUNDING_BOX) {
    const SwvOperand Rc[3] = {X, Y, Z};
    BoxUpdate(o, Rc, T);
  }
  for (DWORD k = 0; k < 3; ++k) R.Bind(k, k);
}

void Float4(SwvCodegenOps* o, const SwvBindingEntry* p) {
  if (!Ready(o)) return;
  switch (p->ucMask & 0xF) {
    case 1: return vSwvFetchFloat1(o, p);
    case 3: return Float2(o, p);
    case 7: return Float3(o, p);
  }
  if (Staged(o, p, 4)) return;
  Emit x{Em(o)};
  const LONG a = static_cast<LONG>(p->cjOffset);
  const DWORD low = LowLoad(o);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 5);
  const SwvOperand X = R[0], Y = R[1], Z = R[2], W = R[3], T = R[4];
  x(low, X, V(0, a));
  x(low, Z, V(0, a + 8));
  // W and T first hold vertices 2 and 3, as x2 y2 x3 y3 and z2 w2 z3 w3. They are loaded through V
  // and so must precede Advance.
  x(low, W, V(2, a));
  x(low, T, V(2, a + 8));
  x(kMovhps, X, V(1, a));
  x(kMovhps, Z, V(1, a + 8));
  Advance(x);
  x(kMovhps, W, V3After(a));
  x(kMovhps, T, V3After(a + 8));
  x(SWV_X86_MOVAPS, Y, X);
  x.imm3(SWV_X86_SHUFPS, X, W, 0x88);
  x.imm3(SWV_X86_SHUFPS, Y, W, 0xDD);
  // W's x and y pairs are used up by the two shuffles above, so it can now take the copy of z0 w0
  // z1 w1 before Z is overwritten. Five registers are enough this way.
  x(SWV_X86_MOVAPS, W, Z);
  x.imm3(SWV_X86_SHUFPS, Z, T, 0x88);
  x.imm3(SWV_X86_SHUFPS, W, T, 0xDD);
  for (DWORD k = 0; k < 4; ++k) R.Bind(k, k);
}

// The loaders' shape: vertices 0 and 1, edx on to vertex 2, vertices 2 and 3 (mm7 cleared for the MMX
// quadword form).
void Load4(SwvEmitter* pEmitter, DWORD op, LONG a, const SwvOperand* R, bool bClearMm7) {
  // Leaves edx two strides further on, so a second load from the same stream must begin with a new
  // stream load.
  Emit x{pEmitter};
  x(op, R[0], V(0, a));
  if (bClearMm7) x(kPxorMm, Mm(7), Mm(7));
  x(op, R[1], V(1, a));
  Advance(x);
  x(op, R[2], V2After(a));
  x(op, R[3], V3After(a));
}

// The element dword of vertices 0-3 in r0 (r1-r3 clobbered).
void GatherDwords(SwvCodegenOps* o, const SwvBindingEntry* p, const FetchRegs& R) {
  Emit x{Em(o)};
  const SwvOperand r[4] = {R[0], R[1], R[2], R[3]};
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  vSwvEmitLoad4Dword(Em(o), static_cast<LONG>(p->cjOffset), r);
  // With d0 to d3 as the vertices' dwords, r0 becomes d0 d1 and r2 becomes d2 d3; the quadword
  // unpack then joins them as d0 d1 d2 d3.
  x(kPunpckldq, r[0], r[1]);
  x(kPunpckldq, r[2], r[3]);
  x(kPunpcklqdq, r[0], r[2]);
}

// Pool entries of the packed fetches.
enum : DWORD {
  // These are indices for Pool, not the constants themselves, so they must follow any change in
  // the pool's order.
  kPool1Over1023 = 131, kPoolRebias = 133, kPool1023 = 182, kPool2047 = 183, kPool3 = 184,
  kPoolExp11 = 185, kPoolMant11 = 187, kPoolExp10 = 188, kPoolMant10 = 189, kPoolInf = 90
};

}  // namespace

// v := the small float (11- or 10-bit: 5-bit exponent, 6- or 5-bit mantissa) in v's low bits, as a float.
// The field's exponent lands at float bits 23-27 and its mantissa at the top of the float mantissa, so a
// normal field needs only the rebias; an all-ones exponent becomes the infinity exponent; a zero exponent
// (zero or denormal field) is m x 2^-14 / 2^n, computed as (2^-15 (1 + m / 2^n) - 2^-15) x 2.
void vSwvEmitSmallFloatConvert(SwvCodegenOps* pOps, DWORD ulKind, SwvOperand t, SwvOperand u, SwvOperand v) {
  if (!Ready(pOps)) return;
  Emit x{Em(pOps)};
  const bool b11 = ulKind == 11;
  // The shift is 17 for the 11-bit and 18 for the 10-bit form. An 11-bit 1.0 is 0x3C0: shifted by
  // 17 it is 0x07800000, and adding the rebias 0x38000000 gives 0x3F800000, which is 1.0f.
  const DWORD e = b11 ? kPoolExp11 : kPoolExp10, m = b11 ? kPoolMant11 : kPoolMant10, s = 28 - ulKind;
  x(kMovdqa, t, v);
  x(kPand, t, Pool(e));
  x.imm(kPslld, t, s);
  x(kMovdqa, u, t);
  x(kPaddd, t, Pool(kPoolRebias));
  {
    // 0x0F800000 (the exponent field all ones, shifted) is no pool entry: 1984 << 17 = 992 << 18.
    Temp k(pOps);
    x(kMovdqa, k, Pool(kPoolExp11));
    x.imm(kPslld, k, 17);
    // u is all ones in lanes whose exponent field is 31. The next steps invert it, keep t in the
    // other lanes and put the infinity exponent into these; the mantissa is added later, so a NaN
    // stays a NaN.
    x(kPcmpeqd, u, k);
  }
  x(kPxor, u, Pool(SWV_POOL_ONES));
  x(kPand, t, u);
  x(kPandn, u, Pool(kPoolInf));
  x(kPor, t, u);
  x(kMovdqa, u, t);
  x(kPcmpeqd, u, Pool(kPoolRebias));  // the exponent field was 0
  x(kPand, v, Pool(m));
  x.imm(kPslld, v, s);
  x(kPor, v, t);
  // Worked for every lane but kept only where the exponent field was 0. An 11-bit field of 1 gives
  // 2^-15 x (1 + 1/64) - 2^-15 = 2^-21, doubled to 2^-20, which is 2^-14 / 64; a field of 0 gives
  // 0.
  x(kMovdqa, t, v);
  x(SWV_X86_SUBPS, t, Pool(kPoolRebias));
  x(SWV_X86_ADDPS, t, t);
  // Selects by the mask u: t where the exponent field was 0, v elsewhere. On return v holds the
  // result, and t and u hold leftovers.
  x(kPand, t, u);
  x(kPandn, u, v);
  x(kMovdqa, v, u);
  x(kPor, v, t);
}

void dSwvFetchUnpack10Bit(SwvCodegenOps* o, const SwvBindingEntry* p) {
  if (!RequireSse2(o) || !p) return;
  Emit x{Em(o)};
  FetchRegs R(o, p, 4);
  GatherDwords(o, p, R);
  // w = bits 22-31, z = 12-21, y = 2-11, x = 0-1.
  static const struct {
    DWORD shift, mask;
  } kFields[4] = {{0, kPool3}, {2, kPool1023}, {12, kPool1023}, {22, 0}};
  // R[0] is the source of every field, so it is masked down to x only after the loop. The dword
  // 0xFFC00003 gives x = 3, y = 0, z = 0 and w = 1023.
  for (DWORD k = 3; k >= 1; --k) {
    x(SWV_X86_MOVAPS, R[k], R[0]);
    x.imm(kPsrld, R[k], kFields[k].shift);
    // The top field needs no mask because the shift by 22 already clears everything else.
    if (kFields[k].mask) x(kPand, R[k], Pool(kFields[k].mask));
    x(kCvtdq2ps, R[k], R[k]);
  }
  x(kPand, R[0], Pool(kPool3));
  x(kCvtdq2ps, R[0], R[0]);
  // Both table slots lead here, so the choice is made while generating and the emitted code has no
  // branch. In the scaled form x = 3 becomes 0.75.
  if ((p->ulType & SWV_ELEMENT_SLOT_MASK) == SWV_FETCH_UNPACK10_NORM) {
    for (DWORD k = 3; k >= 1; --k) x(SWV_X86_MULPS, R[k], Pool(kPool1Over1023));
    x(SWV_X86_MULPS, R[0], Pool(SWV_POOL_QUARTER));  // the 2-bit field's scale is 0.25, as the element says
  }
  for (DWORD k = 0; k < 4; ++k) R.Bind(k, k);
}

void dSwvFetchPackedSmallFloat(SwvCodegenOps* o, const SwvBindingEntry* p) {
  if (!RequireSse2(o) || !p) return;
  Emit x{Em(o)};
  FetchRegs R(o, p, 4);
  GatherDwords(o, p, R);
  x(SWV_X86_MOVAPS, R[2], R[0]);
  // The fields are bits 21-31, 10-20 and 0-9. The top one is isolated by its shift alone; R[0] is
  // masked last because the other two are copied from it.
  x.imm(kPsrld, R[2], 21);
  x(SWV_X86_MOVAPS, R[1], R[0]);
  x.imm(kPsrld, R[1], 10);
  x(kPand, R[1], Pool(kPool2047));
  x(kPand, R[0], Pool(kPool1023));
  {
    // One pair of temporaries serves all three conversions, since nothing in them is needed from
    // one call to the next.
    Temp t(o), u(o);
    vSwvEmitSmallFloatConvert(o, 11, t, u, R[2]);
    vSwvEmitSmallFloatConvert(o, 11, t, u, R[1]);
    vSwvEmitSmallFloatConvert(o, 10, t, u, R[0]);
  }
  // The highest bits are component 0 and the lowest are component 2, so the registers are bound in
  // reverse.
  R.Bind(2, 0);
  R.Bind(1, 1);
  R.Bind(0, 2);
}

void dSwvFetchDwordPair(SwvCodegenOps* o, const SwvBindingEntry* p) {
  if (!RequireSse2(o) || !p) return;
  Emit x{Em(o)};
  FetchRegs R(o, p, 4);
  const SwvOperand r[4] = {R[0], R[1], R[2], R[3]};
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  vSwvEmitLoad4Qword(Em(o), static_cast<LONG>(p->cjOffset), r);
  x(kPunpckldq, r[0], r[1]);
  x(kPunpckldq, r[2], r[3]);
  // With a and b as a vertex's first and second dword, r0 is a0 a1 b0 b1 and r2 is a2 a3 b2 b3. r1
  // is already merged into r0 and is free for the copy, from which the high unpack takes b0 to b3.
  x(SWV_X86_MOVAPS, r[1], r[0]);
  x(kPunpcklqdq, r[0], r[2]);  // first dwords of vertices 0-3
  x(kPunpckhqdq, r[1], r[2]);  // second dwords
  // The pair starts at the entry's own component rather than at x, and the second dword goes to
  // the one after it, wrapping from 3 to 0. The bits are passed on without conversion.
  const DWORD c = ulSwvIlRegComponent(p->ulRegister);
  R.Bind(0, c);
  R.Bind(1, (c + 1) & 3);
}

void dSwvFetchDwordQuad(SwvCodegenOps* o, const SwvBindingEntry* p) {
  if (!RequireSse2(o) || !p) return;
  dSwvFetchDwordPair(o, p);
  // The second half is fetched through a changed copy, 8 bytes further on and with the component
  // bits 22-23 set to 2; the caller's entry stays untouched. Each pair emits its own stream load,
  // so the first pair's advance of edx does not carry over.
  SwvBindingEntry upper = *p;
  upper.cjOffset += 8;
  upper.ulRegister = (upper.ulRegister & ~(3u << 22)) | 2u << 22;
  dSwvFetchDwordPair(o, &upper);
}

namespace {

template <typename Fn>
void* Slot(Fn* pfn) {
  // The cast hides the signature from the compiler. vSwvGenFetch casts back to PFN_SwvFetch, so
  // every function stored this way must have that type.
  return reinterpret_cast<void*>(pfn);
}

SwvFetchTable Table(void* f1, void* f2, void* f3, void* f4) {
  SwvFetchTable t{};
  t.apSlot[0] = f1;
  t.apSlot[1] = f2;
  t.apSlot[2] = f3;
  t.apSlot[3] = f4;
  return t;
}

}  // namespace

void vSwvEmitLoad4Mm(SwvEmitter* pEmitter, LONG lOffset) {
  const SwvOperand R[4] = {Mm(0), Mm(1), Mm(2), Mm(3)};
  Load4(pEmitter, kMovdMm, lOffset, R, false);
}

void vSwvEmitLoad4Dword(SwvEmitter* pEmitter, LONG lOffset, const SwvOperand* pR) {
  Load4(pEmitter, kMovdXmm, lOffset, pR, false);
}

void vSwvEmitLoad4MmQword(SwvEmitter* pEmitter, LONG lOffset) {
  const SwvOperand R[4] = {Mm(0), Mm(1), Mm(2), Mm(3)};
  Load4(pEmitter, kMovqMm, lOffset, R, true);
}

void vSwvEmitLoad4Qword(SwvEmitter* pEmitter, LONG lOffset, const SwvOperand* pR) {
  Load4(pEmitter, SWV_X86_MOVQ_LOAD, lOffset, pR, false);
}

void vSwvFetchFloat1(SwvCodegenOps* o, const SwvBindingEntry* p) {
  if (!Ready(o) || Staged(o, p, 1)) return;
  Emit x{Em(o)};
  const LONG a = static_cast<LONG>(p->cjOffset);
  vSwvEmitStreamLoad(p->ucStream, Em(o));
  FetchRegs R(o, p, 3);
  const SwvOperand A = R[0], B = R[1], C = R[2];
  x(kMovss, A, V(0, a));
  x(kMovss, B, V(2, a));
  // Reads x1 and the dword after it; the shuffle with 0x88 discards that dword along with the
  // zeros left by movss.
  x(kMovhps, A, V(1, a));
  Advance(x);
  x(kMovss, C, V3After(a));
  x(SWV_X86_MOVLHPS, B, C);
  x.imm3(SWV_X86_SHUFPS, A, B, 0x88);
  R.Bind(0, 0);
}

void vSwvFetchFloat1Sse2(SwvCodegenOps* o, const SwvBindingEntry* p) { vSwvFetchFloat1(o, p); }
void vSwvFetchFloat2Sse(SwvCodegenOps* o, const SwvBindingEntry* p) { Float2(o, p); }
void vSwvFetchFloat2Sse2(SwvCodegenOps* o, const SwvBindingEntry* p) { Float2(o, p); }
void vSwvFetchFloat3Sse(SwvCodegenOps* o, const SwvBindingEntry* p) { Float3(o, p); }
void vSwvFetchFloat3Sse2(SwvCodegenOps* o, const SwvBindingEntry* p) { Float3(o, p); }
void vSwvFetchFloat4Sse(SwvCodegenOps* o, const SwvBindingEntry* p) { Float4(o, p); }
void vSwvFetchFloat4Sse2(SwvCodegenOps* o, const SwvBindingEntry* p) { Float4(o, p); }

void vSwvGenFetch(SwvCodegenOps* pOps, const SwvBindingEntry* pEntry) {
  if (!Ready(pOps)) return;
  // A null entry gets the first slot number out of range. The check below must come before the
  // table is indexed.
  const DWORD slot = pEntry ? pEntry->ulType & SWV_ELEMENT_SLOT_MASK : SWV_CG_FETCH_COUNT;
  if (!pEntry || pEntry->ucStream >= SWV_MAX_BINDINGS || slot >= SWV_CG_FETCH_COUNT) return Fail(pOps, SWV_ERR_INVALID);
  void* pfn = pOps->apSlot[SWV_CG_FETCH + slot];
  // An empty slot means the type has no generator at the current level and is reported as
  // unsupported, unlike a malformed entry, which is invalid.
  if (!pfn) return Fail(pOps, SWV_ERR_UNSUPPORTED);
  reinterpret_cast<PFN_SwvFetch>(pfn)(pOps, pEntry);
}

namespace {

// Slot -> generator rows of the integer types at one level.
struct IntRow {
  DWORD ulSlot;
  void* pfn;
};
void Fill(SwvFetchTable& t, const IntRow* rows, DWORD n) {
  // Slots are not range-checked, so rows must stay within the table; if a slot is repeated, the
  // last row wins.
  for (DWORD i = 0; i < n; ++i) t.apSlot[rows[i].ulSlot] = rows[i].pfn;
}

SwvFetchTable SseTable() {
  SwvFetchTable t = Table(Slot(vSwvFetchFloat1), Slot(vSwvFetchFloat2Sse), Slot(vSwvFetchFloat3Sse),
                          Slot(vSwvFetchFloat4Sse));
  // Signed BYTE4, BYTE4N, unscaled USHORT2 and USHORT4, and HALF1 have no row at this level, so
  // vSwvGenFetch rejects them here though the SSE2 table accepts them.
  const IntRow rows[] = {
      {SWV_FETCH_COLOR, Slot(vSwvFetchUbyte4Sse)},     {SWV_FETCH_UBYTE4, Slot(vSwvFetchUbyte4Sse)},
      {SWV_FETCH_UBYTE4N, Slot(vSwvFetchUbyte4Sse)},   {SWV_FETCH_SHORT2, Slot(vSwvFetchShort2Sse)},
      {SWV_FETCH_SHORT2N, Slot(vSwvFetchShort2Sse)},   {SWV_FETCH_USHORT2N, Slot(vSwvFetchShort2Sse)},
      {SWV_FETCH_SHORT4, Slot(vSwvFetchShort4Sse)},    {SWV_FETCH_SHORT4N, Slot(vSwvFetchShort4Sse)},
      {SWV_FETCH_USHORT4N, Slot(vSwvFetchShort4Sse)},  {SWV_FETCH_UDEC3, Slot(vSwvFetchDec3Sse)},
      {SWV_FETCH_DEC3N, Slot(vSwvFetchDec3Sse)},       {SWV_FETCH_HALF2, Slot(vSwvFetchHalf2Sse)},
      {SWV_FETCH_HALF4, Slot(vSwvFetchHalf4Sse)},
  };
  Fill(t, rows, sizeof rows / sizeof rows[0]);
  return t;
}

}  // namespace

// Filled by a function call during static initialisation, so static initialisers in other source
// files cannot count on its contents.
const SwvFetchTable SwvFetchTableSse = SseTable();
namespace {

SwvFetchTable Sse2Table() {
  SwvFetchTable t = Table(Slot(vSwvFetchFloat1Sse2), Slot(vSwvFetchFloat2Sse2), Slot(vSwvFetchFloat3Sse2),
                          Slot(vSwvFetchFloat4Sse2));
  t.apSlot[SWV_FETCH_UNPACK10] = Slot(dSwvFetchUnpack10Bit);
  t.apSlot[SWV_FETCH_UNPACK10_NORM] = Slot(dSwvFetchUnpack10Bit);
  t.apSlot[SWV_FETCH_SMALL_FLOAT3] = Slot(dSwvFetchPackedSmallFloat);
  t.apSlot[SWV_FETCH_DWORD_PAIR] = Slot(dSwvFetchDwordPair);
  t.apSlot[SWV_FETCH_DWORD_QUAD] = Slot(dSwvFetchDwordQuad);
  const IntRow rows[] = {
      {SWV_FETCH_COLOR, Slot(vSwvFetchUbyte4Sse2)},    {SWV_FETCH_UBYTE4, Slot(vSwvFetchUbyte4Sse2)},
      {SWV_FETCH_UBYTE4N, Slot(vSwvFetchUbyte4Sse2)},  {SWV_FETCH_BYTE4, Slot(vSwvFetchUbyte4Sse2)},
      {SWV_FETCH_BYTE4N, Slot(vSwvFetchUbyte4Sse2)},   {SWV_FETCH_SHORT2, Slot(vSwvFetchShort2Sse2)},
      {SWV_FETCH_SHORT2N, Slot(vSwvFetchShort2Sse2)},  {SWV_FETCH_USHORT2N, Slot(vSwvFetchShort2Sse2)},
      {SWV_FETCH_USHORT2, Slot(vSwvFetchShort2Sse2)},  {SWV_FETCH_SHORT4, Slot(vSwvFetchShort4Sse2)},
      {SWV_FETCH_SHORT4N, Slot(vSwvFetchShort4Sse2)},  {SWV_FETCH_USHORT4N, Slot(vSwvFetchShort4Sse2)},
      {SWV_FETCH_USHORT4, Slot(vSwvFetchShort4Sse2)},  {SWV_FETCH_UDEC3, Slot(vSwvFetchDec3Sse2)},
      {SWV_FETCH_DEC3N, Slot(vSwvFetchDec3Sse2)},      {SWV_FETCH_HALF2, Slot(vSwvFetchHalf2Sse2)},
      {SWV_FETCH_HALF4, Slot(vSwvFetchHalf4Sse2)},     {SWV_FETCH_HALF1, Slot(vSwvFetchHalf1Sse2)},
  };
  Fill(t, rows, sizeof rows / sizeof rows[0]);
  const struct {
    void* pfn;
    std::initializer_list<DWORD> slots;
  } kFurther[] = {{Slot(vSwvFetchByte1Sse2), {30, 34, 53, 57}},
                  {Slot(vSwvFetchByte2Sse2), {31, 35, 54, 58}},
                  {Slot(vSwvFetchShort1Sse2), {37, 39, 60, 62}},
                  {Slot(vSwvFetchDword1Sse2), {43, 47, 64, 68, 73, 77}},
                  {Slot(vSwvFetchDword2Sse2), {44, 48, 65, 69, 74, 78}},
                  {Slot(vSwvFetchDword4Sse2), {46, 50, 67, 71, 76, 80}}};
  // Each generator serves four or six slots. This runs after Fill, so a slot listed in both places
  // would end up with the entry from here.
  for (const auto& f : kFurther)
    for (DWORD slot : f.slots) t.apSlot[slot] = f.pfn;
  return t;
}

}  // namespace

const SwvFetchTable SwvFetchTableSse2 = Sse2Table();

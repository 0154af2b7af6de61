// Output writers and the primitive gather routine generator.
#include "swvertex/swv_output.h"

#include "swvertex/swv_fetch.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_stage.h"
#include "swvertex/swv_x86.h"

namespace {

// Generates x86 code that writes vertices out four lanes at a time, and a routine that gathers
// indexed vertices into the input registers. In the emitted code esi holds the block with
// pointers, strides, viewport and clip state, ebx the worker copy with register lanes and pool,
// and edi the write pointer of the output code. Entries are checked and source addresses resolved
// before code is emitted for them. The position writer leaves its clip-space source in memory,
// because the clip code is computed from it after the viewport step has changed the registers.
constexpr DWORD EAX = 0, ECX = 1, EDX = 2, EBX = 3, ESP = 4, EBP = 5, ESI = 6, EDI = 7;
constexpr DWORD kMovzx16 = 3, kShl = 22, kTestImm = 31, kImul = 32, kOr = 6, kMovss = 86, kCcBe = 6;
constexpr DWORD kLabel = SWV_X86_NOP;
constexpr DWORD kRelGreater = 3, kRelLess = 5;
constexpr DWORD kPoolZero = 74, kPoolOne = 78, kPoolSign = 96, kPool255 = 126, kPoolClipBits = 158,
                kPoolPlaneBits = 168;
constexpr DWORD kGatherIrBytes = 4040;

SwvOperand Gp(DWORD n) { return SwvRegOperand(SWV_REG_GP32 | n); }
SwvOperand P(DWORD n) { return SwvRegOperand(SWV_REG_PTR | n); }
SwvOperand M(DWORD base, LONG disp) { return SwvMemOperand(SWV_REG_PTR | base, disp); }
SwvOperand MI(DWORD base, DWORD index, DWORD scale, LONG disp) {
  const DWORD mode = (scale == 1 ? SWV_AM_SIB1 : scale == 2 ? SWV_AM_SIB1 + 3 : SWV_AM_SIB1 + 6) + 2;
  SwvOperand op;
  vSwvSetOperand(&op, SWV_REG_PTR | base, index, mode, disp);
  return op;
}
SwvOperand Pool(DWORD entry) { return SwvPoolOperand(entry); }
SwvOperand Disp(SwvOperand op, LONG lMore) {
  op.lDisp += lMore;
  return op;
}
// Clip-code bit 0x2 << k.
SwvOperand ClipBit(DWORD k) { return Pool(kPoolClipBits + k); }

SwvEmitter* Em(SwvCodegenOps* o) { return static_cast<SwvEmitter*>(o->apSlot[SWV_CG_EMITTER]); }
SwvRegAlloc* Alloc(SwvCodegenOps* o) { return static_cast<SwvRegAlloc*>(o->apSlot[SWV_CG_REGALLOC]); }
SwvExecContext* Ctx(SwvCodegenOps* o) { return static_cast<SwvExecContext*>(o->apSlot[SWV_CG_CONTEXT]); }
DWORD ModeWord(SwvCodegenOps* o) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(o->apSlot[SWV_CG_MODE])); }
void SetModeWord(SwvCodegenOps* o, DWORD m) { o->apSlot[SWV_CG_MODE] = reinterpret_cast<void*>(uintptr_t{m}); }
bool Ready(SwvCodegenOps* o) { return o && Em(o) && Ctx(o) && Em(o)->ulStatus == SWV_EMIT_READY; }
void Fail(SwvCodegenOps* o, DWORD ulStatus) {
  if (Ready(o)) Em(o)->ulStatus = ulStatus;
}
DWORD ContextFlags(SwvCodegenOps* o) { return Ctx(o)->ulContextFlags; }
void* Prim(SwvCodegenOps* o, DWORD slot) { return o->apSlot[SWV_CG_PRIMITIVES + slot]; }

struct Emit {
  SwvEmitter* e;
  void operator()(DWORD op, SwvOperand d, SwvOperand s = SwvNoOperand()) { dSwvEmit(e, op, d, s); }
  void level(DWORD op, SwvOperand d, SwvOperand s) { dSwvEmit(e, e->levelOps.aulOp[op], d, s); }
  void imm(DWORD op, SwvOperand d, DWORD imm) { vSwvEmitImm(e, op, d, imm, 0); }
  void imm3(DWORD op, SwvOperand d, SwvOperand s, DWORD imm) { dSwvEmit3(e, op, d, s, imm, 0); }
  // Returns the index the branch will have in the instruction list: the count is read before it is
  // emitted. link() finds the branch by that index later, so forward jumps can be emitted before
  // their label exists.
  DWORD branch(DWORD op, DWORD cc) {
    const DWORD index = ulSwvIrCount(e->pIrList);
    dSwvEmitDst(e, op, SwvOperand{cc, SWV_AM_NONE, 0});
    return index;
  }
  DWORD label() {
    const DWORD index = ulSwvIrCount(e->pIrList);
    vSwvEmitNoOperand(e, kLabel, 0, 0);
    return index;
  }
  void link(DWORD branchIndex, DWORD target) {
    if (SwvIrInstr* p = pSwvFindIrInstr(e->pIrList, branchIndex)) vSwvSetIrLink(p, target, 0);
  }
};

// Vector registers of one writer, released together at its end.
template <DWORD N>
struct Vectors {
  SwvRegAlloc* a;
  SwvOpSlot s[N] = {};
  explicit Vectors(SwvCodegenOps* o) : a(Alloc(o)) {
    for (SwvOpSlot& slot : s) ulSwvAllocReg(a, &slot, SWV_KEY_NONE);
  }
  ~Vectors() {
    for (SwvOpSlot& slot : s) vSwvReleaseReg(&slot, a);
  }
  SwvOperand operator[](DWORD i) const { return s[i].op; }
};

// [R3 + reg.c], or false (status 2) when the four lanes do not lie inside the worker copy.
bool Component(SwvCodegenOps* o, DWORD ulReg, DWORD c, SwvOperand* pOp) {
  const DWORD key = ulSwvRegisterAddress(Ctx(o), (ulReg & ~(3u << 22)) | c << 22);
  // The size is tested against 16 first because cjCopy - 16 would wrap below that. A copy of 64
  // bytes takes keys up to 48.
  if (key == SWV_KEY_NONE || Ctx(o)->cjCopy < 16 || key > Ctx(o)->cjCopy - 16) {
    Fail(o, SWV_ERR_INVALID);
    return false;
  }
  *pOp = M(EBX, static_cast<LONG>(key));
  return true;
}
bool Components(SwvCodegenOps* o, DWORD ulReg, SwvOperand (&ops)[4]) {
  for (DWORD c = 0; c < 4; ++c)
    if (!Component(o, ulReg, c, &ops[c])) return false;
  return true;
}
bool ValidEntry(SwvCodegenOps* o, const SwvOutputWrite* p) {
  if (!Ready(o)) return false;
  if (!p || p->usSlot >= SWV_MAX_BINDINGS || p->ulOrder > 0xFFFF - 16) {
    Fail(o, SWV_ERR_INVALID);
    return false;
  }
  return true;
}
LONG OutPtr(DWORD s) { return SWV_BR_OUT_POINTERS + 4 * static_cast<LONG>(s); }
LONG OutStride(DWORD s) { return SWV_BR_OUT_STRIDES + 4 * static_cast<LONG>(s); }

// One component of four lanes to four vertices, lane v at [R7 + v * stride]; eax holds the stride.
void CopyComponentGp(Emit& x, SwvOperand src) {
  x(SWV_X86_MOV, Gp(EDX), src);
  x(SWV_X86_MOV, M(EDI, 0), Gp(EDX));
  x(SWV_X86_MOV, Gp(EBP), Disp(src, 4));
  x(SWV_X86_MOV, MI(EDI, EAX, 1, 0), Gp(EBP));
  x(SWV_X86_ADD, P(EDI), P(EAX));
  x(SWV_X86_MOV, Gp(EDX), Disp(src, 8));
  x(SWV_X86_MOV, MI(EDI, EAX, 1, 0), Gp(EDX));
  x(SWV_X86_MOV, Gp(EBP), Disp(src, 12));
  x(SWV_X86_MOV, MI(EDI, EAX, 2, 0), Gp(EBP));
}
void CopyComponentVector(SwvCodegenOps* o, Emit& x, SwvOperand src) {
  Vectors<1> t(o);
  const SwvOperand T = t[0];
  x.level(SWV_OP_MOVE, T, src);
  x(kMovss, M(EDI, 0), T);
  // Selector 0xF9 moves lanes 1 to 3 down by one, which brings the next lane into element 0 for
  // the scalar store.
  x.imm3(SWV_IR_SWIZZLE, T, T, 0xF9);
  x(kMovss, MI(EDI, EAX, 1, 0), T);
  x(SWV_X86_ADD, P(EDI), P(EAX));
  x.imm3(SWV_IR_SWIZZLE, T, T, 0xF9);
  x(kMovss, MI(EDI, EAX, 1, 0), T);
  x.imm3(SWV_IR_SWIZZLE, T, T, 0xF9);
  x(kMovss, MI(EDI, EAX, 2, 0), T);
}

}  // namespace

void dSwvWriteOutput(SwvCodegenOps* pOps, const SwvOutputWrite* pEntry) {
  if (!ValidEntry(pOps, pEntry) || (ContextFlags(pOps) & (SWV_CTX_NO_POSITION_STORE | SWV_CTX_NO_OUTPUT))) return;
  SwvOperand src[4];
  if (!Components(pOps, pEntry->ulReg, src)) return;
  Emit x{Em(pOps)};
  Vectors<4> v(pOps);
  const DWORD slot = pEntry->usSlot;
  // A full mask stores all four components through the primitive; a partial one writes the named
  // components alone, one after the other.
  if ((pEntry->ucMask & 0xF) == 0xF) {
    for (DWORD c = 0; c < 4; ++c) x.level(SWV_OP_MOVE, v[c], src[c]);
    reinterpret_cast<PFN_SwvGenStore4>(Prim(pOps, SWV_ST_STORE_VEC4))(
        pOps, SwvOutputDesc(slot, pEntry->ulOrder), v[0], v[1], v[2], v[3]);
    return;
  }
  x(SWV_X86_MOV, Gp(EAX), M(ESI, OutStride(slot)));
  const bool bVector = (Em(pOps)->ulTuning & SWV_TUNE_VECTOR_COPY) != 0;
  for (DWORD c = 0; c < 4; ++c) {
    if (!(pEntry->ucMask & (1u << c))) continue;
    // The copy routines leave edi moved, so the pointer is loaded anew for each component. An
    // order word of 16 and component 2 add 24 bytes.
    x(SWV_X86_MOV, P(EDI), M(ESI, OutPtr(slot)));
    const DWORD add = pEntry->ulOrder + 4 * c;
    if (add) x.imm(SWV_X86_ADD_IMM, P(EDI), add);
    if (bVector)
      CopyComponentVector(pOps, x, src[c]);
    else
      CopyComponentGp(x, src[c]);
  }
}

// Writes all four channels whatever the entry's mask says. The values are clamped between two pool
// entries before scaling, so the pack primitive gets bounded numbers.
void dSwvWriteColourOutput(SwvCodegenOps* pOps, const SwvOutputWrite* pEntry) {
  if (!ValidEntry(pOps, pEntry)) return;
  SwvOperand src[4];
  if (!Components(pOps, pEntry->ulReg, src)) return;
  Emit x{Em(pOps)};
  Vectors<4> v(pOps);
  static const DWORD kOrder[4] = {2, 1, 0, 3};  // blue, green, red, alpha
  for (DWORD k = 0; k < 4; ++k) {
    const SwvOperand V = v[k];
    x.level(SWV_OP_MOVE, V, src[kOrder[k]]);
    x.level(SWV_OP_MAX, V, Pool(kPoolZero));  // NaN takes the second operand: 0
    x.level(SWV_OP_MIN, V, Pool(kPoolOne));
    x.level(SWV_OP_MUL, V, Pool(kPool255));
  }
  reinterpret_cast<PFN_SwvGenStore4>(Prim(pOps, SWV_ST_PACK_BYTES))(
      pOps, SwvOutputDesc(pEntry->usSlot, pEntry->ulOrder), v[0], v[1], v[2], v[3]);
}

namespace {

// The clip code of the four lanes of P into A (clip space); W ends holding w. B, C, M, X, Y, Z are scratch;
// M keeps the sign mask.
void ClipCode(Emit& x, const SwvOperand (&p)[4], SwvOperand X, SwvOperand Y, SwvOperand Z, SwvOperand W,
              SwvOperand A, SwvOperand B, SwvOperand C, SwvOperand Mk, SwvCodegenOps* o) {
  // The compare leaves its mask in the first operand, so a coordinate that is tested twice is
  // copied first. The tests are strict: a lane with x equal to w gets no bit. The bits are 0x2 for
  // x below -w, 0x4 for x above w, 0x8 and 0x10 for y likewise, 0x20 for z below 0 and 0x40 for z
  // above w.
  auto cmp = reinterpret_cast<PFN_SwvGenCompare>(Prim(o, SWV_ST_COMPARE));
  x.level(SWV_OP_MOVE, W, p[3]);
  x.level(SWV_OP_MOVE, X, p[0]);
  x.level(SWV_OP_MOVE, A, X);
  cmp(o, A, W, kRelGreater);
  x.level(SWV_OP_AND, A, ClipBit(1));
  x.level(SWV_OP_MOVE, Y, p[1]);
  x.level(SWV_OP_MOVE, B, Y);
  cmp(o, B, W, kRelGreater);
  x.level(SWV_OP_AND, B, ClipBit(3));
  x.level(SWV_OP_MOVE, Z, p[2]);
  x.level(SWV_OP_MOVE, C, Z);
  cmp(o, C, W, kRelGreater);
  x.level(SWV_OP_AND, C, ClipBit(5));
  x.level(SWV_OP_MOVE, Mk, Pool(kPoolSign));
  // Flipping the sign gives the lower limit without another register; W has to be flipped back
  // before the next test against +w.
  x.level(SWV_OP_XOR, W, Mk);  // -w
  cmp(o, X, W, kRelLess);
  x.level(SWV_OP_OR, A, B);
  cmp(o, Y, W, kRelLess);
  x.level(SWV_OP_OR, A, C);
  x.level(SWV_OP_XOR, B, B);
  cmp(o, Z, B, kRelLess);  // z < 0
  x.level(SWV_OP_AND, X, ClipBit(0));
  x.level(SWV_OP_XOR, W, Mk);
  x.level(SWV_OP_AND, Y, ClipBit(2));
  x.level(SWV_OP_OR, A, X);
  x.level(SWV_OP_AND, Z, ClipBit(4));
  x.level(SWV_OP_OR, Y, Z);
  // edi takes the clip-code pointer here and must keep it through the plane loop until
  // dSwvWritePositionOutput stores the code.
  x(SWV_X86_MOV, P(EDI), M(ESI, SWV_BR_CLIP_CODES));
  x.level(SWV_OP_OR, A, Y);
  // Guard band, through the reciprocal rows 1/gR, 1/gL, 1/gT, 1/gB.
  x.level(SWV_OP_MOVE, B, p[0]);
  x.level(SWV_OP_MOVE, C, p[1]);
  x.level(SWV_OP_MOVE, Z, B);
  // Scaling the coordinate by the reciprocal replaces scaling w. With 1/gR at 0.5, x = 3 and w = 2
  // give 1.5, so the lane has the view bit 0x4 but not the guard bit 0x100.
  x.level(SWV_OP_MUL, B, M(ESI, SWV_BR_GUARD_BAND));
  x.level(SWV_OP_MOVE, Y, C);
  x.level(SWV_OP_MUL, C, M(ESI, SWV_BR_GUARD_BAND + 0x20));
  cmp(o, B, W, kRelGreater);
  x.level(SWV_OP_MUL, Z, M(ESI, SWV_BR_GUARD_BAND + 0x10));
  cmp(o, C, W, kRelGreater);
  x.level(SWV_OP_XOR, W, Mk);
  x.level(SWV_OP_MUL, Y, M(ESI, SWV_BR_GUARD_BAND + 0x30));
  x.level(SWV_OP_AND, B, ClipBit(7));
  cmp(o, Z, W, kRelLess);
  x.level(SWV_OP_AND, C, ClipBit(9));
  cmp(o, Y, W, kRelLess);
  x.level(SWV_OP_OR, B, C);
  x.level(SWV_OP_AND, Z, ClipBit(6));
  x.level(SWV_OP_XOR, W, Mk);
  x.level(SWV_OP_AND, Y, ClipBit(8));
  x.level(SWV_OP_OR, A, B);
  x.level(SWV_OP_OR, Y, Z);
  x.level(SWV_OP_OR, A, Y);
}

// User clip planes from the last to the first: the distance (d.w + c.z) + (a.x + b.y) below 0 sets 0x800 << p.
void UserPlanes(Emit& x, const SwvOperand (&p)[4], SwvOperand X, SwvOperand Y, SwvOperand Z, SwvOperand W,
                SwvOperand A, SwvOperand B, SwvCodegenOps* o) {
  auto cmp = reinterpret_cast<PFN_SwvGenCompare>(Prim(o, SWV_ST_COMPARE));
  x.level(SWV_OP_XOR, B, B);
  x(SWV_X86_MOV, Gp(EDX), M(ESI, SWV_BR_PLANE_COUNT));
  const DWORD top = x.label();
  x.imm(SWV_X86_CMP_IMM, Gp(EDX), 0);
  const DWORD done = x.branch(SWV_X86_JCC, SWV_CC_E);
  x.imm(SWV_X86_SUB_IMM, Gp(EDX), 1);
  // Each plane takes 64 bytes, four rows of 16, so plane 2 starts at byte 128 of the table.
  x(SWV_X86_MOV, Gp(EAX), Gp(EDX));
  x.imm(kShl, Gp(EAX), 6);
  const SwvOperand R[4] = {X, Y, Z, W};
  for (DWORD c = 0; c < 4; ++c) x.level(SWV_OP_MOVE, R[c], p[c]);
  for (DWORD c = 0; c < 4; ++c) x.level(SWV_OP_MUL, R[c], MI(ESI, EAX, 1, SWV_BR_USER_PLANES + 16 * static_cast<LONG>(c)));
  x.level(SWV_OP_ADD, Y, X);
  x.level(SWV_OP_ADD, W, Z);
  x.level(SWV_OP_ADD, W, Y);
  cmp(o, W, B, kRelLess);
  // The plane number times 16 picks this plane's bit from the pool in the worker copy; W is the
  // compare mask and keeps that bit where the distance was negative.
  x(SWV_X86_MOV, Gp(EAX), Gp(EDX));
  x.imm(kShl, Gp(EAX), 4);
  x.level(SWV_OP_AND, W, MI(EBX, EAX, 1, kPoolPlaneBits * 16));
  x.level(SWV_OP_OR, A, W);
  x.link(x.branch(SWV_X86_JMP, 0), top);
  x.link(done, x.label());
}

}  // namespace

// p stays in memory in clip space while X, Y, Z and W become the stored position. With
// SWV_CTX_NO_POSITION_STORE just the stores fall away: the clip-code pointer and the running AND
// and OR are still updated.
void dSwvWritePositionOutput(SwvCodegenOps* pOps, const SwvOutputWrite* pEntry) {
  if (!ValidEntry(pOps, pEntry) || (ContextFlags(pOps) & SWV_CTX_NO_OUTPUT)) return;
  SwvOperand p[4];
  if (!Components(pOps, pEntry->ulReg, p)) return;
  Emit x{Em(pOps)};
  const bool bStore = !(ContextFlags(pOps) & SWV_CTX_NO_POSITION_STORE);
  vSwvRegAllocFlush(Alloc(pOps));  // no cached value may cross the viewport branch
  Vectors<4> v(pOps);
  const SwvOperand X = v[0], Y = v[1], Z = v[2], W = v[3];
  for (DWORD c = 0; c < 4; ++c) x.level(SWV_OP_MOVE, v[c], p[c]);
  x.imm(kTestImm, M(ESI, SWV_BR_RUN_FLAGS), SWV_RUN_VIEWPORT);
  const DWORD skip = x.branch(SWV_X86_JCC, SWV_CC_E);
  // W becomes the reciprocal of w and is stored that way when the viewport is applied; without it
  // the position goes out as it is. x = 2 and w = 4 with scale 100 and offset 100 give 150.
  reinterpret_cast<PFN_SwvGenUnary>(Prim(pOps, SWV_ST_RCP))(pOps, W);
  for (DWORD c = 0; c < 3; ++c) x.level(SWV_OP_MUL, v[c], W);
  for (DWORD c = 0; c < 3; ++c) x.level(SWV_OP_MUL, v[c], M(ESI, SWV_BR_VIEWPORT + 16 * static_cast<LONG>(c)));
  for (DWORD c = 0; c < 3; ++c) x.level(SWV_OP_ADD, v[c], M(ESI, SWV_BR_VIEWPORT + 0x30 + 16 * static_cast<LONG>(c)));
  x.link(skip, x.label());
  if (bStore) {
    const DWORD mode = ModeWord(pOps);
    SetModeWord(pOps, mode | SWV_CGM_AUX_POSITIONS);
    reinterpret_cast<PFN_SwvGenStore4>(Prim(pOps, SWV_ST_STORE_VEC4))(
        pOps, SwvOutputDesc(pEntry->usSlot, pEntry->ulOrder), X, Y, Z, W);
    SetModeWord(pOps, mode);
  }
  Vectors<4> t(pOps);
  const SwvOperand A = t[0], B = t[1], C = t[2], Mk = t[3];
  ClipCode(x, p, X, Y, Z, W, A, B, C, Mk, pOps);
  UserPlanes(x, p, X, Y, Z, W, A, B, pOps);
  if (bStore) x.level(SWV_OP_MOVE, M(EDI, 0), A);
  // The copy is taken before the AND overwrites A. A bit left in the running AND means the lane's
  // vertices were all outside that plane since the two were set up; a bit in the running OR means
  // at least one was.
  x.level(SWV_OP_MOVE, Mk, A);
  x.imm(SWV_X86_ADD_IMM, P(EDI), 16);
  x.level(SWV_OP_AND, A, M(ESI, SWV_BR_CLIP_AND));
  x.level(SWV_OP_OR, Mk, M(ESI, SWV_BR_CLIP_OR));
  x(SWV_X86_MOV, M(ESI, SWV_BR_CLIP_CODES), P(EDI));
  x.level(SWV_OP_MOVE, M(ESI, SWV_BR_CLIP_AND), A);
  x.level(SWV_OP_MOVE, M(ESI, SWV_BR_CLIP_OR), Mk);
}

void dSwvCopyElementOutput(SwvCodegenOps* pOps, const SwvCopyElement* pElement, const SwvOutputWrite* pEntry) {
  if (!ValidEntry(pOps, pEntry)) return;
  // Size code n stands for n + 1 dwords. The offset limit keeps the last dword's displacement,
  // offset + 12, inside a positive LONG: 0x7FFFFFF0 gives 0x7FFFFFFC.
  if (!pElement || pElement->ucStream >= SWV_MAX_BINDINGS || pElement->ulSizeCode > 3 ||
      pElement->cjOffset > 0x7FFFFFF0u) {
    Fail(pOps, SWV_ERR_INVALID);
    return;
  }
  SwvEmitter* e = Em(pOps);
  Emit x{e};
  const DWORD s = pElement->ucStream, slot = pEntry->usSlot;
  const LONG in = static_cast<LONG>(pElement->cjOffset), out = static_cast<LONG>(pEntry->ulOrder);
  x(SWV_X86_MOV, P(EDX), M(ESI, 4 * static_cast<LONG>(s)));
  x(SWV_X86_MOV, P(EDI), M(ESI, OutPtr(slot)));
  const DWORD lanes = 4;
  const bool bVector = (e->ulIsaLevel & SWV_ISA_SSE) && pElement->ulSizeCode == 3 && (pEntry->ucMask & 0xF) == 0xF;
  const bool b64 = (e->ulIsaLevel & SWV_ISA_TARGET64) != 0;
  Vectors<1> t(pOps);
  for (DWORD v = 0; v < lanes; ++v) {
    if (bVector) {
      x(SWV_X86_MOVUPS, t[0], M(EDX, in));
      x(SWV_X86_MOVUPS, M(EDI, out), t[0]);
    } else {
      for (DWORD i = 0; i <= pElement->ulSizeCode; ++i) {
        x(SWV_X86_MOV, Gp(EAX), M(EDX, in + 4 * static_cast<LONG>(i)));
        x(SWV_X86_MOV, M(EDI, out + 4 * static_cast<LONG>(i)), Gp(EAX));
      }
    }
    const SwvOperand inStride = M(ESI, SWV_BR_IN_STRIDES + 4 * static_cast<LONG>(s));
    const SwvOperand outStride = M(ESI, OutStride(slot));
    // Strides are 32-bit and pointers 64-bit here, so the stride goes through eax, whose load
    // clears the upper half; a 64-bit add straight from memory would take in the neighbouring
    // stride too.
    if (b64) {
      x(SWV_X86_MOV, Gp(EAX), inStride);
      x(SWV_X86_ADD, P(EDX), P(EAX));
      x(SWV_X86_MOV, Gp(EAX), outStride);
      x(SWV_X86_ADD, P(EDI), P(EAX));
    } else {
      x(SWV_X86_ADD, Gp(EDX), inStride);
      x(SWV_X86_ADD, Gp(EDI), outStride);
    }
  }
}

// Emits a routine that fills the input registers for four primitives, one per lane, and returns
// what lSwvAppendRoutineData gives, or -1 on failure. Vertex code 2 means 3 vertices: form 0 reads
// 16-bit indices and steps 3 of them, 6 bytes, per primitive; form 2 steps one index, 2 bytes, as
// in a strip.
LONG lSwvGenGatherRoutine(DWORD ulVertexCode, DWORD ulIndexForm, SwvCodegenOps* pOps, const DWORD* pulRegMask,
                          SwvBuffer* pIrScratch, SwvBuffer* pCodeScratch) {
  if (!pOps || !Em(pOps) || !Ctx(pOps) || !pulRegMask || !pIrScratch || !pCodeScratch || ulVertexCode > 4 ||
      ulIndexForm > 3)
    return -1;
  static const DWORD kVertices[5] = {1, 2, 3, 4, 6}, kStripAdvance[5] = {1, 1, 1, 1, 2};
  const DWORD n = kVertices[ulVertexCode];
  const DWORD b = (ulIndexForm & 1) ? 4 : 2;
  const DWORD a = ulIndexForm < 2 ? kVertices[ulVertexCode] : kStripAdvance[ulVertexCode];
  SwvEmitter* e = Em(pOps);
  SwvExecContext* pContext = Ctx(pOps);
  vSwvRegAllocReset(Alloc(pOps));
  if (dSwvBufReserve(kGatherIrBytes, pIrScratch) != SWV_OK) return -1;
  pIrScratch->cjUsed = 0;
  if (dSwvEmitterInit(0, e, pIrScratch, nullptr, 0, nullptr, nullptr, 0) != SWV_OK) return -1;
  Emit x{e};
  const bool b64 = (e->ulIsaLevel & SWV_ISA_TARGET64) != 0;
  if (b64) x.imm(SWV_X86_SUB_IMM, P(ESP), 12);
  x(SWV_X86_MOV, P(EDI), M(ESI, SWV_BR_INDEX_PTR));
  x(SWV_X86_MOV, P(EDX), M(ESI, 0));
  for (DWORD i = 0; i < 4; ++i) {
    for (DWORD j = 0; j < n; ++j) {
      if (b == 2)
        x(kMovzx16, Gp(EAX), M(EDI, static_cast<LONG>(2 * j)));
      else
        x(SWV_X86_MOV, Gp(EAX), M(EDI, static_cast<LONG>(4 * j)));
      // index := min(index + base vertex, index span), unsigned, so a stray index reads the last vertex
      x(SWV_X86_MOV, Gp(ECX), M(ESI, SWV_BR_INDEX_SPAN));
      x(SWV_X86_ADD, Gp(EAX), M(ESI, SWV_BR_BASE_VERTEX));
      x(SWV_X86_CMP, Gp(EAX), Gp(ECX));
      // Index 5 with base vertex 10 and span 9 gives 15, above 9, so 9 is used. A sum below zero
      // is a large unsigned number and ends at the span as well.
      const DWORD jbe = x.branch(SWV_X86_JCC, kCcBe);
      x(SWV_X86_MOV, Gp(EAX), Gp(ECX));
      x.link(jbe, x.label());
      x(kImul, Gp(EAX), M(ESI, SWV_BR_IN_STRIDES));
      x(SWV_X86_ADD, P(EAX), P(EDX));
      // Bit k stands for component k % 4 of input register k / 4 and for the dword at byte 4 * k
      // of the vertex: bit 6 is register 1, component 2, byte 24. The vertex number j goes into
      // bits 24 and up, and lane i lies 4 * i bytes behind the component's address.
      for (DWORD k = 0; k < 64; ++k) {
        if (!(pulRegMask[k / 32] & (1u << (k % 32)))) continue;
        const DWORD reg = ulSwvIlReg(SWV_RT_INPUT, k / 4, k % 4) | j << 24;
        const DWORD key = ulSwvRegisterAddress(pContext, reg);
        if (key == SWV_KEY_NONE || pContext->cjCopy < 16 || key > pContext->cjCopy - 16) return -1;
        x(SWV_X86_MOV, Gp(ECX), M(EAX, static_cast<LONG>(4 * k)));
        x(SWV_X86_MOV, M(EBX, static_cast<LONG>(key + 4 * i)), Gp(ECX));
      }
    }
    x.imm(SWV_X86_ADD_IMM, P(EDI), b * a);
  }
  // The advanced pointer is written back so that the next call goes on behind the four primitives
  // just read.
  x(SWV_X86_MOV, M(ESI, SWV_BR_INDEX_PTR), P(EDI));
  vSwvRegAllocFlush(Alloc(pOps));
  vSwvRegAllocReset(Alloc(pOps));
  if (b64) x.imm(SWV_X86_ADD_IMM, P(ESP), 12);
  vSwvEmitNoOperand(e, SWV_X86_RET, 0, 0);
  if (e->ulStatus != SWV_EMIT_READY) return -1;
  pCodeScratch->cjUsed = 0;
  const DWORD cj = dSwvEncodeList(pCodeScratch, e, pIrScratch);
  if (!cj) return -1;
  vSwvFixBranches(pIrScratch, e);
  if (e->ulStatus != SWV_EMIT_READY) return -1;
  return lSwvAppendRoutineData(pContext, pCodeScratch->pbData, cj);
}

// Per-component base-2 exponential and logarithm. The exponential is generated directly (clamp, exponent
// split, three quadratics in the fraction); the logarithm rewrites each component into a copy, the
// logarithm split form and a final copy through the engine's first two scratch temporaries.
#include "swv_gen_skeleton.h"

using namespace swvgen;

namespace {

constexpr DWORD kExpScale = 135, kCopyModeBit = 0x80000000;
constexpr DWORD kWriteZ = 0x10, kWriteW = 0x40, kLogControl = 2;
constexpr DWORD kSelectorBits = 0x3FFFC;  // the four selector and negate nibbles of a swizzle word

void SetModeWord(SwvCodegenOps* o, DWORD m) {
  o->apSlot[SWV_CG_MODE] = reinterpret_cast<void*>(static_cast<uintptr_t>(m));
}

// in with destination reg (component bits cleared), write-code word codes and every word between the
// write-code word and source 0 cleared.
SwvIlInstr Rewritten(const SwvIlInstr& i, DWORD reg, DWORD codes) {
  SwvIlInstr in = i;
  SetDest(in, reg);
  in.aulWord[0] &= ~(3u << 22);
  in.aulWord[1] = codes;
  for (DWORD w = 2; w < 7; ++w) in.aulWord[w] = 0;
  return in;
}

// Every slot of the swizzle takes slot c's selector and negate bit, so the copy reads what the
// instruction's own swizzle selects for c.
DWORD SwizzleOfComponent(DWORD swizzle, DWORD c) {
  const DWORD nibble = (swizzle >> (2 + 4 * c)) & 0xF;
  DWORD s = swizzle & ~kSelectorBits;
  for (DWORD k = 0; k < 4; ++k) s |= nibble << (2 + 4 * k);
  return s;
}

void Log2Component(SwvCodegenOps* o, const SwvIlInstr* i, DWORD c, DWORD saved) {
  const DWORD ta = ScratchTemp(o, 0);
  SwvIlInstr copy = Rewritten(*i, ta, kWriteW);
  DWORD* s0 = pSwvIlSource(copy, 0);
  s0[1] = SwizzleOfComponent(s0[1], c);
  SetModeWord(o, saved & ~kCopyModeBit);
  dSwvGenMov(o, &copy);

  // The logarithm lands in TA.z beside the input in TA.w: the parser's scratch (the second temporary) may
  // be this instruction's destination and must keep the components already written.
  SwvIlInstr log = Rewritten(*i, ta, kWriteZ);
  log.aulWord[2] = kLogControl;
  SetSource(log, 0, ta, kSwzW);
  SetModeWord(o, saved);
  dSwvGenLogParts(o, &log);

  SwvIlInstr last = *i;
  SetWriteCodes(last, 1u << (2 * c));
  SetSource(last, 0, ta, kSwzZ);
  SetModeWord(o, saved & ~kCopyModeBit);
  dSwvGenMov(o, &last);
}

}  // namespace

SWV_OPGEN(dSwvGenExp2) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) {
    SwvOpSlot x = g.load(0, c);
    g.alone(x);
    g.min(x.op, Pool(kPool2p24));
    g.max(x.op, Pool(kPoolMinus2p24));
    SwvOpSlot t1 = g.fresh(), t2 = g.fresh(), t3 = g.fresh(), f = g.fresh();
    Split(pOps, SWV_ST_EXP_SPLIT, x.op, f.op, t1.op, t2.op);
    // 2^f ~ C (f^2 + A1 f + B1)(f^2 + A2 f + B2)(f^2 + A3 f + B3)
    const SwvOperand t[3] = {t1.op, t2.op, t3.op};
    for (DWORD k = 0; k < 3; ++k) g.mov(t[k], Pool(137 + 2 * k));
    for (DWORD k = 0; k < 3; ++k) g.add(t[k], f.op);
    for (DWORD k = 0; k < 3; ++k) g.mul(t[k], f.op);
    for (DWORD k = 0; k < 3; ++k) g.add(t[k], Pool(136 + 2 * k));
    g.mul(t1.op, Pool(kExpScale));
    g.mul(t2.op, t3.op);
    g.mul(t1.op, t2.op);
    g.mul(x.op, t1.op);
    for (SwvOpSlot* s : {&t1, &t2, &t3, &f}) g.release(*s);
    g.store(x, 1u << c);
  });
}

SWV_OPGEN(dSwvGenLog2) {
  if (!Ready(pOps) || !pInstr) return;
  const DWORD saved = ModeWord(pOps);
  Gen g(pOps, pInstr);
  for (DWORD c = 0; c < 4 && g.ok(); ++c) {
    if (g.code(c) == 1) Log2Component(pOps, pInstr, c, saved);
    else g.constants(c);
  }
  SetModeWord(pOps, saved);
  ClearRefs(pOps);
}

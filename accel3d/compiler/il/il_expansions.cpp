// Expansions of IL operations that have no single IR instruction on every target: the unsigned
// divide and modulo, and the derivatives of targets without a derivative instruction.
#include "il_emit.h"

namespace {

constexpr uint32_t kIrUtof = 246, kIrRcpZeroInf = 62, kIrFmul = 183, kIrFtou = 290, kIrRcpUint = 255, kIrUmul = 252,
                   kIrUmulHi = 253, kIrIsub = 204, kIrUge = 209, kIrAnd = 195, kIrCmov = 256, kIrUdivKeep = 434,
                   kIrUmodKeep = 435, kIrLaneIndex = 365, kIrNeighbourRead = 472, kIrDerivX = 153, kIrDerivY = 155;
constexpr uint32_t kRcpScale = 0x4F7FFFFFu;  // 4294967040.0, just below 2^32
constexpr uint32_t kDerivativeAreaBytes = 256;

// One operand of a per-component step: a register read through a selector, or an integer literal.
struct Term {
  VirtualReg* reg;
  uint32_t sel;
  int32_t literal;
};
Term R(VirtualReg* r, uint32_t sel = kSelIdentity) { return Term{r, sel, 0}; }
Term Lit(int32_t v) { return Term{nullptr, 0, v}; }

uint32_t LaneOf(uint32_t sel, uint32_t k) { return (sel >> (8 * k)) & 0xFF; }

struct Steps {
  IlEmit e;
  // d ← op(terms) made per component: lane k of d from lane k of each term.
  void Per(uint32_t op, VirtualReg* d, std::initializer_list<Term> terms) const {
    for (uint32_t k = 0; k < 4; ++k) {
      IrInst* i = IrInst::Create(op, e.C());
      i->BindOperandReg(0, d);
      i->ops[0].SetSelector(OnlyLane(k));
      uint32_t slot = 1;
      for (const Term& t : terms) {
        if (t.reg) {
          i->BindOperandReg(slot, t.reg);
          i->SetOperandSwizzle(slot, Splat(LaneOf(t.sel, k)));
        }
        ++slot;
      }
      i->sourceCount = slot - 1;
      slot = 1;
      for (const Term& t : terms) {
        if (!t.reg) e.SetInt(i, slot, t.literal);
        ++slot;
      }
      e.Put(i);
    }
  }
};

}  // namespace

void ShaderGraph::ExpandUnsignedDivide(VirtualReg* dest, uint32_t destMask, VirtualReg* dividend, uint32_t nSel,
                                       VirtualReg* divisor, uint32_t dSel, bool quotient, IrBlock* block) {
  CompileContext& c = *context;
  Steps s{IlEmit{this, nullptr, block}};
  Term n = R(dividend, nSel), d = R(divisor, dSel);
  VirtualReg *q = TakeFresh(), *p = TakeFresh(), *h = TakeFresh(), *m = TakeFresh(), *r = TakeFresh(),
             *g = TakeFresh();
  // 1. The reciprocal estimate Q of 2^32 / divisor.
  if (c.OptionOn(162)) {
    VirtualReg* f = TakeFresh();
    s.Per(kIrUtof, f, {d});
    s.Per(kIrRcpZeroInf, f, {R(f)});
    IrInst* scale = IrInst::CreateDestSrc2(kIrFmul, f, kMaskAll, f, kSelIdentity, nullptr, kSelIdentity, c);
    s.e.SetFloat(scale, 2, kRcpScale);
    s.e.Put(scale);
    s.Per(kIrFtou, q, {R(f)});
  } else {
    s.Per(kIrRcpUint, q, {d});
  }
  // 2 to 5. One refinement step from the error of divisor × Q against 2^32.
  s.Per(kIrUmul, p, {d, R(q)});
  s.Per(kIrUmulHi, h, {d, R(q)});
  IrInst* negate = IrInst::CreateDestSrc2(kIrIsub, m, kMaskAll, nullptr, kSelIdentity, p, kSelIdentity, c);
  s.e.SetInt(negate, 1, 0);
  s.e.Put(negate);
  s.Per(kIrCmov, p, {R(h), R(m), R(p)});
  s.Per(kIrUmulHi, p, {R(p), R(q)});
  s.Per(kIrIsub, m, {R(q), R(p)});
  s.Per(kIrIadd, p, {R(p), R(q)});
  s.Per(kIrCmov, p, {R(h), R(p), R(m)});
  // 6 and 7. The quotient estimate and its remainder.
  s.Per(kIrUmulHi, q, {R(p), n});
  s.Per(kIrUmul, p, {R(q), d});
  s.Per(kIrIsub, r, {n, R(p)});
  s.Per(kIrUge, g, {n, R(p)});
  // 8. Correct by one either way.
  VirtualReg* result = m;
  if (quotient) {
    s.Per(kIrIadd, h, {R(q), Lit(1)});
    s.Per(kIrUge, m, {R(r), d});
    s.Per(kIrAnd, m, {R(g), R(m)});
    s.Per(kIrCmov, m, {R(m), R(q), R(h)});
    s.Per(kIrIadd, h, {R(q), Lit(-1)});
    s.Per(kIrCmov, m, {R(g), R(h), R(m)});
  } else {
    s.Per(kIrIsub, h, {R(r), d});
    s.Per(kIrUge, p, {R(r), d});
    s.Per(kIrAnd, p, {R(p), R(g)});
    s.Per(kIrCmov, q, {R(p), R(r), R(h)});
    s.Per(kIrIadd, h, {R(q), d});
    s.Per(kIrCmov, q, {R(g), R(h), R(q)});
    result = q;
  }
  // 9. A zero divisor gives all bits set.
  s.Per(kIrCmov, result, {d, Lit(-1), R(result)});
  // 10. The result, with both operands kept for the target when it asks.
  if (c.OptionOn(9)) {
    s.Per(kIrMov, r, {n});
    s.Per(kIrMov, g, {d});
    s.e.Put(IrInst::CreateDestSrc3(quotient ? kIrUdivKeep : kIrUmodKeep, dest, destMask, r, kSelIdentity, g,
                                   kSelIdentity, result, kSelIdentity, c));
  } else {
    s.e.Put(IrInst::CreateDestSrc(kIrMov, dest, destMask, result, kSelIdentity, c));
  }
}

void ShaderGraph::PostTranslatePass(CompileContext& c) {
  ChipInfo& t = *c.target;
  if (t.SupportsOpcode(kIrDerivX) && !(shaderType == 1 && c.OptionOn(176))) return;
  for (IrListNode* bn = blocks.head.next; bn && bn->next; bn = bn->next) {
    auto* block = static_cast<IrBlock*>(bn);
    if (!block->startMarker) continue;
    for (IrListNode* n = block->startMarker->next; n && n != block->endMarker;) {
      auto* deriv = static_cast<IrInst*>(n);
      n = n->next;
      uint32_t op = deriv->Opcode();
      if (op != kIrDerivX && op != kIrDerivY) continue;
      // a. One area for every derivative of the shader.
      if (derivativeArea < 0) {
        uint32_t offset = (scratchMemorySize + 15u) & ~15u;
        scratchMemorySize = offset + kDerivativeAreaBytes;
        if (uint64_t(t.ScratchSizeWords()) * 4 < scratchMemorySize) c.Fail(kIcScratchOverflow, -1);
        derivativeArea = int32_t(offset);
      }
      bool inX = op == kIrDerivX;
      bool fine = deriv->word & kIrWordFineDerivative;
      InstrList list;
      list.Init();
      IlEmit e{this, &list, nullptr};
      // b to d. The lane's slot in the area, the slot of its quad and of the neighbour.
      VirtualReg *a = TakeFresh(), *h = TakeFresh(), *tn = TakeFresh();
      IrInst* lane = IrInst::CreateDestSrc(kIrLaneIndex, a, kMaskX, nullptr, kSelIdentity, c);
      e.SetInt(lane, 1, -1);
      e.Put(lane);
      e.Op2Int(kIrIshl, a, kMaskX, a, kSelXXXX, 2);
      e.Op2Int(kIrIadd, a, kMaskX, a, kSelXXXX, derivativeArea);
      e.Op2Int(kIrAnd, h, kMaskX, a, kSelXXXX, fine ? (inX ? -8 : -12) : -16);
      e.Op2Int(kIrIadd, tn, kMaskX, h, kSelXXXX, inX ? 4 : 8);
      // e. One neighbour read per written component.
      VirtualReg* src = deriv->OperandReg(1);
      uint32_t srcSel = deriv->GetOperandSwizzle(1);
      VirtualReg* parts[4] = {};
      for (uint32_t k = 0; k < 4; ++k) {
        if (!deriv->DestWritesComponent(k)) continue;
        parts[k] = TakeFresh();
        VirtualReg* regs[4] = {src, a, h, tn};
        IrInst* read = IrInst::CreateDestSrc3(kIrNeighbourRead, parts[k], kMaskX, regs[0], Splat(LaneOf(srcSel, k)),
                                              a, kSelXXXX, h, kSelXXXX, c);
        read->AppendSourceReg(regs[3]);
        read->SetOperandSwizzle(4, kSelXXXX);
        e.Put(read);
      }
      // f. The moves into the derivative's destination, with its clamp and scale.
      VirtualReg* dest = deriv->OperandReg(0);
      IrInst* before = deriv->PrevInst();
      bool chain = deriv->TestFlag(kInstTrailingSource) ||
                   (before && before->Opcode() != kIrOpStartMarker && before->OperandReg(0) == dest);
      for (uint32_t k = 0; k < 4; ++k) {
        if (!parts[k]) continue;
        IrInst* mov = IrInst::CreateDestSrc(kIrMov, dest, OnlyLane(k), parts[k], kSelXXXX, c);
        mov->clamp = deriv->clamp;
        mov->outputScale = deriv->outputScale;
        if (chain) mov->AppendSourceReg(dest);
        e.Put(mov);
      }
      while (!list.IsEmpty()) {
        auto* i = static_cast<IrInst*>(list.head.next);
        i->Unlink();
        block->InsertInstrBefore(deriv, i);
        BindInstrRegisters(i);
      }
      // g.
      block->DeleteInstrAndUses(deriv);
    }
  }
}

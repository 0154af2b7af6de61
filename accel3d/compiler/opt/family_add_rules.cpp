// The float add, multiply and multiply-add rules: the literal fold, the scaled compare pair, mad
// formation, scale transfer, the product of exponentials and the multiply-add by one.
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "family_rules.h"
#include "family_support.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "output_scale.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

using namespace family_support;

constexpr uint32_t kOpAdd = 17, kOpAdd50 = 50, kOpMul = 18, kOpMad = 19, kOpMov = 48, kOpExp = 53;
constexpr uint32_t kOpDp3 = 27, kOpDp4 = 28, kOpMulVariant = 183, kOpMadVariant = 262, kOpAnd = 195;
constexpr uint32_t kOptionRules = 37, kOptionInPlaceMad = 127, kOptionNoMadVariant = 168;
constexpr uint32_t kOpDot2Add = 29, kOpMul52 = 52, kOptionProductDot = 131;
constexpr uint32_t kOpDotAdd = 158, kOptionNestedMad = 128, kOptionNestedMadToo = 27, kOptionDotAdd = 81;
constexpr uint32_t kOptionPlusMinusOne = 55, kOptionDotOnes = 129, kOptionExpProduct = 130, kOptionHorizontalSum = 126;
constexpr uint32_t kOneBits = 0x3F800000u, kHalfBits = 0x3F000000u, kQuarterBits = 0x3E800000u;
constexpr int32_t kRegTypeConstCopy = 54;

struct Operand {
  IrInst* def;
  bool neg, abs;
  uint32_t sel;
};

Operand OperandOf(const IrInst* i, uint32_t slot) {
  return {i->SourceDef(slot), i->SourceNeg(slot), i->SourceAbs(slot), i->GetOperandSwizzle(slot)};
}

// Slot of i reads the operand; the use moves to its definition.
void Bind(IrInst* i, uint32_t slot, const Operand& o) {
  i->SetSourceDef(slot, o.def, true);
  if (o.def) i->SetOperandNumberType(slot, o.def->OperandRegNumber(0), o.def->OperandRegType(0));
  i->SetOperandSwizzle(slot, o.sel);
  i->SetSourceNeg(slot, o.neg);
  i->SetSourceAbs(slot, o.abs);
}

// The components slot of i reads (as its written components pick them) are exactly those def writes.
bool ReadsExactlyWritten(const IrInst* i, uint32_t slot, const IrInst* def) {
  uint32_t read = 0, written = 0;
  const uint32_t sel = i->GetOperandSwizzle(slot);
  for (uint32_t p = 0; p < 4; ++p) {
    if (def->DestWritesComponent(p)) written |= 1u << p;
    if (!i->DestWritesComponent(p)) continue;
    const uint32_t b = (sel >> (8 * p)) & 0xFFu;
    if (b > 3) return false;
    read |= 1u << b;
  }
  return read != 0 && read == written;
}

bool ThreadId(const IrInst* i) { return i && i->IsThreadIdCopy(); }

// The target takes every operand of an instruction of the opcode built like d.
bool TargetTakes(uint32_t opcode, const IrInst* d, const Operand* ops, uint32_t n, CompileContext& c) {
  IrInst* trial = IrInst::Create(opcode, c);
  trial->SetOperandSwizzle(0, d->DestMask());
  trial->SetOperandNumberType(0, d->OperandRegNumber(0), d->OperandRegType(0));
  for (uint32_t k = 0; k < n; ++k)
    if (!trial->SetSourceChecked(k + 1, ops[k].def, ops[k].neg, ops[k].abs, ops[k].sel)) return false;
  return true;
}

// d becomes the three-source opcode reading the operands in place: its position, identity, uses,
// destination, output modifiers and trailing source stay.
void RebuildAsMad(IrInst* d, uint32_t opcode, const Operand* ops) {
  d->ChangeOpcode(opcode);
  // The new third slot first, so that a definition read before and after keeps its count.
  Bind(d, 3, ops[2]);
  Bind(d, 1, ops[0]);
  Bind(d, 2, ops[1]);
}

// Slot k of d reads its constant-class definition through a copy of it made just before d.
void ReadConstantThroughCopy(IrInst* d, uint32_t k, CompileContext& c) {
  IrInst* s = d->SourceDef(k);
  if (!s || !s->IsConstantClass()) return;
  IrInst* copy = IrInst::Clone(s, c, false);
  copy->SetOperandNumberType(0, int32_t(copy->id), kRegTypeConstCopy);
  copy->counter = c.graph->passCounter;
  for (uint32_t j = 1; j <= copy->sourceCount; ++j) {
    IrInst* dd = copy->SourceDef(j);
    copy->SetSourceDefRaw(j, nullptr);
    copy->SetSourceDef(j, dd, true);
  }
  d->block->InsertInstrBefore(d, copy);
  copy->SetFlag(kInstLinked);
  Operand o = OperandOf(d, k);
  o.def = copy;
  Bind(d, k, o);
}

// A constant-class source of d that the surviving product also reads gets its own copy before d.
void CopyConstantSources(IrInst* d, CompileContext& c) {
  for (uint32_t k = 1; k <= 2; ++k) ReadConstantThroughCopy(d, k, c);
}

// The product's operands as the add reads them through its link.
void ProductOperands(const IrInst* d, uint32_t ps, const IrInst* p, Operand* out) {
  const Operand link = OperandOf(d, ps);
  for (uint32_t k = 0; k < 2; ++k) {
    out[k] = OperandOf(p, k + 1);
    out[k].sel = Swizzle::Compose(out[k].sel, link.sel);
  }
  if (link.abs) {
    // |a b| is |a| |b|; the link's negation goes to the first factor.
    out[0].abs = out[1].abs = true;
    out[0].neg = link.neg;
    out[1].neg = false;
  } else {
    out[0].neg = out[0].neg != link.neg;
  }
  out[2] = OperandOf(d, 3 - ps);
}

bool IsProduct(const IrInst* i, uint32_t op) { return i && i->Opcode() == op; }

// An add of a product becomes a multiply-add.
bool MadFormation(IrInst* d, CompileContext& c) {
  if (d->sourceCount < 2 || !c.target) return false;
  const bool variant = c.target->AllowsMadVariant(d->outputScale, !c.OptionOn(kOptionNoMadVariant));
  IrInst* s[3] = {nullptr, d->SourceDef(1), d->SourceDef(2)};
  uint32_t ps = IsProduct(s[1], kOpMul) ? 1 : IsProduct(s[2], kOpMul) ? 2 : 0;
  if (!ps && variant) ps = IsProduct(s[1], kOpMulVariant) ? 1 : IsProduct(s[2], kOpMulVariant) ? 2 : 0;
  if (!ps || !s[1] || !s[2] || ThreadId(s[1]) || ThreadId(s[2])) return false;
  const uint32_t pop = s[ps]->Opcode();
  if (ps == 1 && s[2]->Opcode() == pop && s[1]->PendingUses() > 1 && s[2]->PendingUses() < s[1]->PendingUses()) ps = 2;
  auto qualifies = [&](uint32_t k) {
    const IrInst* p = s[k];
    const IrInst* addend = s[3 - k];
    if (!ReadsExactlyWritten(d, k, p) || p->HasOutputModifier()) return false;
    if (p->PendingUses() >= 2 && (p->TestFlag(17) || (d->IsVisitedOrPinned() && addend->IsAllocatableDef())))
      return false;
    if (addend->IsConstantClass())
      for (uint32_t j = 1; j <= 2; ++j)
        if (p->SourceDef(j) && p->SourceDef(j)->IsConstantClass()) return false;
    return true;
  };
  if (!qualifies(ps)) {
    const uint32_t o = 3 - ps;
    if (s[o]->Opcode() != pop || s[o]->PendingUses() != 1 || !ReadsExactlyWritten(d, o, s[o]) ||
        s[o]->HasOutputModifier())
      return false;
    ps = o;
  }
  IrInst* p = s[ps];
  if (!p->IsVisitedOrPinned() && !s[3 - ps]->IsVisitedOrPinned()) return false;
  Operand ops[3];
  ProductOperands(d, ps, p, ops);
  const uint32_t opcode = pop == kOpMulVariant ? kOpMadVariant : kOpMad;
  if (!TargetTakes(opcode, d, ops, 3, c)) return false;
  RebuildAsMad(d, opcode, ops);
  ++c.graph->madFormationCount;
  p->RemoveIfDead(c, false);
  if (p->TestFlag(kInstLinked)) CopyConstantSources(d, c);
  return true;
}

// Option 127: the add object itself becomes the multiply-add of a single-use product.
bool InPlaceMadFormation(IrInst* d, CompileContext& c) {
  if (d->sourceCount < 2) return false;
  for (uint32_t ps = 1; ps <= 2; ++ps) {
    IrInst* p = d->SourceDef(ps);
    if (!p || !d->SourceDef(3 - ps)) continue;
    const uint32_t op = p->Opcode();
    if (op != kOpMul && op != kOpMulVariant) continue;
    if (d->SourceAbs(ps) || !d->SourceReadsOnlyWrittenBy(ps, p, c.graph) || ThreadId(p) || p->HasOutputModifier() ||
        !p->IsVisitedOrPinned())
      continue;
    if (op == kOpMulVariant &&
        !(c.target && c.target->AllowsMadVariant(d->outputScale, !c.OptionOn(kOptionNoMadVariant))))
      continue;
    Operand ops[3];
    ProductOperands(d, ps, p, ops);
    RebuildAsMad(d, op == kOpMulVariant ? kOpMadVariant : kOpMad, ops);
    ++c.graph->madFormationCount;
    p->RemoveIfDead(c, false);
    return true;
  }
  return false;
}

// An add of a scaled move becomes a multiply-add by the scale.
bool ScaleTransfer(IrInst* d, CompileContext& c) {
  if (d->outputScale != 0 || d->sourceCount < 2 || !c.target || !c.graph) return false;
  for (uint32_t ms = 1; ms <= 2; ++ms) {
    IrInst* m = d->SourceDef(ms);
    if (!m || !m->IsMoveLike() || m->clamp || m->TestFlag(kInstTrailingSource) || m->outputScale == 0 ||
        m->outputScale < -3 || m->outputScale > 3 || ThreadId(m) || !m->SourceDef(1) || !d->SourceDef(3 - ms))
      continue;
    const float scale = m->outputScale > 0 ? float(1u << m->outputScale) : 1.0f / float(1u << -m->outputScale);
    ComponentValues values{};
    for (uint32_t p = 0; p < 4; ++p) {
      uint32_t bits;
      std::memcpy(&bits, &scale, 4);
      values.values[p] = bits;
      values.flags[p] = d->DestWritesComponent(p) ? 0 : 1;
    }
    uint32_t sel = WrittenOnly(kSelIdentity, d->DestMask());
    IrInst* literal = c.target->MaterializeConstant(c.graph, &values, &sel);
    if (!literal) continue;
    const Operand link = OperandOf(d, ms);
    const Operand inner = OperandOf(m, 1);
    Operand ops[3];
    ops[0] = inner;
    ops[0].sel = Swizzle::Compose(inner.sel, link.sel);
    // Under the link's absolute flag the move's own negation is gone.
    ops[0].neg = link.abs ? link.neg : link.neg != inner.neg;
    ops[0].abs = link.abs || inner.abs;
    ops[1] = {literal, false, false, WrittenOnly(sel, d->DestMask())};
    ops[2] = OperandOf(d, 3 - ms);
    if (!TargetTakes(kOpMad, d, ops, 3, c)) continue;
    RebuildAsMad(d, kOpMad, ops);
    ++c.graph->scaleTransferCount;
    if (inner.def->IsConstantClass() && m->PendingUses() > 0) CopyConstantSources(d, c);
    m->RemoveIfDead(c, false);
    return true;
  }
  return false;
}

// The float set compare a mask compare gives as 1.0 or 0.0: only the ordered relations, whose
// mask compares decide on the values as the set compares do (eq and ne compare bit patterns).
uint32_t SetCompareOf(uint32_t maskCompare) {
  switch (maskCompare) {
    case 187: return 39;
    case 188: return 40;
    default: return 0;
  }
}

// A source of the scaled compare pair: and(mask compare, 0.25) or a halving move of a 1.0/0.0
// set compare. *compare is the compare it stands for.
bool PairSource(const IrInst* d, uint32_t slot, IrInst** compare, CompileContext& c) {
  IrInst* s = d->SourceDef(slot);
  if (!s || d->SourceAbs(slot)) return false;
  if (s->Opcode() == kOpAnd && s->sourceCount >= 2 && !s->TestFlag(kInstTrailingSource) && !s->HasOutputModifier()) {
    IrInst* m = s->SourceDef(1);
    if (!m || !m->desc || !m->desc->IsMaskCompare() || !SetCompareOf(m->Opcode()) || s->SourceHasModifier(1) ||
        c.OpPropHasAny(m->Opcode(), 0x4000) || !m->IsVisitedInPass() || m->HasOutputModifier() ||
        m->TestFlag(kInstTrailingSource) || !s->SourceReadsOnlyWrittenBy(1, m, c.graph))
      return false;
    if (!UniformInt(s, 2, kQuarterBits)) return false;
    *compare = m;
    return true;
  }
  if (s->Opcode() == kOpMov && s->outputScale == -1 && !s->clamp && !s->TestFlag(kInstTrailingSource) &&
      !s->SourceHasModifier(1)) {
    IrInst* r = s->SourceDef(1);
    // 89-92 yield all ones, not 1.0.
    if (!r || !r->desc || !r->desc->IsSetRelop() || r->Opcode() < 38 || r->Opcode() > 41) return false;
    *compare = r;
    return true;
  }
  return false;
}

bool ScaledComparePair(IrInst* d, CompileContext& c) {
  // An add already scaled is left alone: halving it again would need a code below the target's.
  if (d->sourceCount < 2 || d->outputScale != 0 || !c.graph) return false;
  IrInst* cmp[2] = {nullptr, nullptr};
  for (uint32_t k = 0; k < 2; ++k)
    if (!PairSource(d, k + 1, &cmp[k], c)) return false;
  ++c.graph->addFoldCount;
  for (uint32_t k = 0; k < 2; ++k) {
    IrInst* s = d->SourceDef(k + 1);
    if (s->Opcode() == kOpAnd) {
      IrInst* m = cmp[k];
      m->ChangeOpcode(SetCompareOf(m->Opcode()));
      m->outputScale = -1;
      IrInst::TurnIntoMovOfSource(s, 1, false, c);
      s->outputScale = -1;
    }
    Operand o = OperandOf(d, k + 1);
    // The move read the compare in place through its selector.
    o.sel = Swizzle::Compose(s->GetOperandSwizzle(1), o.sel);
    o.def = cmp[k];
    Bind(d, k + 1, o);
    s->RemoveIfDead(c, false);
  }
  d->outputScale = -1;
  return true;
}

// The exponentials' product is the exponential of their exponents' sum.
bool ExponentialProduct(IrInst* d, CompileContext& c) {
  if (d->sourceCount < 2 || d->TestFlag(kInstTrailingSource) || !c.graph) return false;
  IrInst* e[2];
  uint32_t comp[2];
  for (uint32_t k = 0; k < 2; ++k) {
    e[k] = d->SourceDef(k + 1);
    if (!e[k] || e[k]->Opcode() != kOpExp || !e[k]->IsVisitedOrPinned() || e[k]->TestFlag(kInstTrailingSource) ||
        e[k]->HasOutputModifier() || !e[k]->SourceDef(1) || !d->SourceReadsOnlyWrittenBy(k + 1, e[k], c.graph))
      return false;
    // Every written component of the exponential holds the same value.
    const int32_t r = Swizzle::ReplicatedComponent(WrittenOnly(e[k]->GetOperandSwizzle(1), e[k]->DestMask()));
    if (r < 0 || r > 3) return false;
    comp[k] = uint32_t(r);
  }
  if (e[0] == e[1]) return false;
  auto fresh = [&](uint32_t opcode) {
    IrInst* i = IrInst::Create(opcode, c);
    i->defFlag = 1;
    i->SetOperandNumberType(0, int32_t(i->id), 0);
    i->SetOperandSwizzle(0, MakeSelector(1, 1, 1, 0));
    i->counter = c.graph->passCounter;
    return i;
  };
  IrInst* sum = fresh(kOpAdd);
  sum->sourceCount = 2;
  for (uint32_t k = 0; k < 2; ++k) {
    Operand o = OperandOf(e[k], 1);
    o.sel = comp[k] * 0x01010101u;
    Bind(sum, k + 1, o);
  }
  d->block->InsertInstrBefore(d, sum);
  sum->SetFlag(kInstLinked);
  const Operand w = {sum, false, false, kSelReplicateW};
  d->SetSourceDef(2, nullptr, true);
  if (d->SourceNeg(1) == d->SourceNeg(2)) {
    d->SetOpcodeAndTrim(kOpExp);
    Bind(d, 1, w);
  } else {
    IrInst* exp = fresh(kOpExp);
    exp->sourceCount = 1;
    Bind(exp, 1, w);
    d->block->InsertInstrBefore(d, exp);
    exp->SetFlag(kInstLinked);
    d->SetOpcodeAndTrim(kOpMov);
    Bind(d, 1, {exp, true, false, kSelReplicateW});
  }
  for (IrInst* x : e) x->RemoveIfDead(c, false);
  return true;
}

// mad(a, 1.0, b) is a + b; mad(a, -1.0, b) is b - a.
bool MadByOne(IrInst* d, CompileContext& c) {
  if (d->sourceCount < 3 || !c.graph) return false;
  const IrInst* l = d->SourceDef(2);
  uint32_t kind = 0, value = 0;
  // The literal as read, modifiers applied: 1.0 or -1.0.
  if (!l || !l->IsLiteralDef() || !d->SourceUniformLiteral(2, &kind, &value, d->DestMask()) ||
      (value & 0x7FFFFFFFu) != kOneBits)
    return false;
  const IrInst* l3 = d->SourceDef(3);
  uint32_t kind3 = 0, value3 = 0;
  if (d->outputScale == 1 && l3 && l3->IsLiteralDef() && d->SourceUniformLiteral(3, &kind3, &value3, d->DestMask()) &&
      value3 == kHalfBits)
    return false;
  Operand a = OperandOf(d, 1);
  a.neg = a.neg != (value >> 31 != 0);
  const Operand b = OperandOf(d, 3);
  IrInst* one = d->SourceDef(2);
  // The literal's slot takes the addend; the third slot goes.
  Bind(d, 1, a);
  Bind(d, 2, b);
  d->SetSourceDef(3, nullptr, true);
  d->ChangeOpcode(kOpAdd);
  one->RemoveIfDead(c, false);
  ++c.graph->addFoldCount;
  return true;
}

uint32_t FirstWritten(const IrInst* i) {
  for (uint32_t p = 0; p < 4; ++p)
    if (i->DestWritesComponent(p)) return p;
  return 4;
}

uint32_t ByteAt(uint32_t sel, uint32_t p) { return (sel >> (8 * p)) & 0xFFu; }

// Option 126: (v.a + v.b) + v.c of one value becomes a three-component dot product with 1.0.
bool HorizontalSum(IrInst* d, CompileContext& c) {
  if (d->sourceCount < 2 || d->DestWriteCount() != 1 || !c.target || !c.graph) return false;
  const uint32_t pd = FirstWritten(d);
  for (uint32_t as = 1; as <= 2; ++as) {
    IrInst* a = d->SourceDef(as);
    const uint32_t os = 3 - as;
    IrInst* other = d->SourceDef(os);
    if (!a || !other || (a->Opcode() != kOpAdd && a->Opcode() != kOpAdd50) || a->sourceCount < 2) continue;
    if (!a->IsVisitedOrPinned() || ThreadId(a) || a->DestWriteCount() != 1 || a->HasOutputModifier() ||
        a->TestFlag(kInstTrailingSource))
      continue;
    // A negated or absolute link to the inner add would be lost in the dot product.
    if (d->SourceHasModifier(as)) continue;
    IrInst* v = a->SourceDef(1);
    // A shared constant would need its mask widened; left as it is.
    if (!v || v->IsConstantClass() || !IrInst::SameValue(other, v) || !IrInst::SameValue(a->SourceDef(2), v)) continue;
    if (a->SourceAbs(1) || a->SourceAbs(2) || d->SourceAbs(os)) continue;
    const bool neg = d->SourceNeg(os);
    if (a->SourceNeg(1) != neg || a->SourceNeg(2) != neg) continue;
    const uint32_t pa = FirstWritten(a);
    if (ByteAt(d->GetOperandSwizzle(as), pd) != pa) continue;
    const uint32_t k[3] = {ByteAt(a->GetOperandSwizzle(1), pa), ByteAt(a->GetOperandSwizzle(2), pa),
                           ByteAt(d->GetOperandSwizzle(os), pd)};
    bool ok = true;
    for (uint32_t x : k) ok = ok && x <= 3 && v->DestWritesComponent(x);
    if (!ok) continue;
    static const uint8_t kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    uint32_t sel = 0;
    bool found = false;
    for (uint32_t alt = 0; alt < 2 && !found; ++alt)
      for (const auto& o : kOrders) {
        const uint32_t s = MakeSelector(uint8_t(k[o[0]]), uint8_t(k[o[1]]), uint8_t(k[o[2]]), 4);
        if (alt ? c.target->AcceptsTripleSelectAlt(s) : c.target->AcceptsTripleSelect(s)) {
          sel = s;
          found = true;
          break;
        }
      }
    if (!found) return false;
    const uint32_t ones[4] = {kOneBits, kOneBits, kOneBits, kOneBits};
    uint32_t litSel = 0;
    IrInst* one = MakeLiteral(ones, kLitFloat, kSelAllWritten, c, &litSel);
    if (!one) return false;
    d->ChangeOpcode(kOpDp3);
    Bind(d, 1, {v, neg, false, sel});
    BindLiteral(d, 2, one, litSel);
    a->RemoveIfDead(c, false);
    return true;
  }
  return false;
}

uint32_t PutByte(uint32_t sel, uint32_t p, uint32_t b) { return (sel & ~(0xFFu << (8 * p))) | (b << (8 * p)); }

// (a b + c d) + e becomes a b + (c d + e): the inner product takes the addend, and the add is left
// a copy of the multiply-add.
bool NestedMad(IrInst* d, CompileContext& c) {
  if (d->clamp || d->sourceCount < 2 || !c.graph) return false;
  for (uint32_t fs = 1; fs <= 2; ++fs) {
    IrInst* f = d->SourceDef(fs);
    const uint32_t es = 3 - fs;
    IrInst* e = d->SourceDef(es);
    if (!f || !e || f == e || d->SourceHasModifier(fs) || !d->SourceReadsOnlyWrittenBy(fs, f, c.graph)) continue;
    if (f->Opcode() != kOpMad || f->sourceCount < 3 || !f->IsVisitedOrPinned() || ThreadId(f) || f->HasOutputModifier())
      continue;
    IrInst* g = f->SourceDef(3);
    if (!g || g == e || f->SourceAbs(3) || !f->SourceReadsOnlyWrittenBy(3, g, c.graph)) continue;
    if (g->Opcode() != kOpMul || g->sourceCount < 2 || !g->IsVisitedOrPinned() || g->HasOutputModifier()) continue;
    const uint32_t link = d->GetOperandSwizzle(fs);
    uint32_t seen = 0;
    bool twice = false;
    for (uint32_t k = 0; k < 4; ++k) {
      if (!d->DestWritesComponent(k)) continue;
      const uint32_t j = ByteAt(link, k);
      if (j > 3 || (seen >> j & 1)) twice = true;
      seen |= 1u << (j & 3);
    }
    if (twice || !IrInst::Precedes(e, g)) continue;
    // Component by component: the add reads F at j for k, F reads G at i for j.
    uint32_t s1 = kSelNoneRead, s2 = kSelNoneRead, s3 = kSelNoneRead, fs3 = kSelNoneRead;
    const uint32_t eSel = d->GetOperandSwizzle(es), fSel = f->GetOperandSwizzle(3);
    for (uint32_t k = 0; k < 4; ++k) {
      if (!d->DestWritesComponent(k)) continue;
      const uint32_t j = ByteAt(link, k), i = ByteAt(fSel, j);
      s1 = PutByte(s1, j, ByteAt(g->GetOperandSwizzle(1), i));
      s2 = PutByte(s2, j, ByteAt(g->GetOperandSwizzle(2), i));
      s3 = PutByte(s3, j, ByteAt(eSel, k));
      fs3 = PutByte(fs3, j, j);
    }
    ++c.graph->nestedMadCount;
    Operand addend = OperandOf(d, es);
    addend.neg = addend.neg != f->SourceNeg(3);
    addend.sel = s3;
    g->ChangeOpcode(kOpMad);
    g->SetOperandSwizzle(0, f->DestMask());
    g->SetOperandSwizzle(1, s1);
    g->SetOperandSwizzle(2, s2);
    Bind(g, 3, addend);
    f->SetOperandSwizzle(3, fs3);
    const Operand copy = OperandOf(d, fs);
    d->SetSourceDef(es, nullptr, true);
    if (fs == 2) {
      Bind(d, 1, copy);
      d->SetSourceDef(2, nullptr, true);
    }
    d->ChangeOpcode(kOpMov);
    return true;
  }
  return false;
}

// dp3(a, b) + s of a replicated s is one dot product with an addend.
bool DotProductAdd(IrInst* d, CompileContext& c) {
  if (d->sourceCount < 2 || !c.graph) return false;
  if (!Swizzle::IsReplicated(d->GetOperandSwizzle(1)) || !Swizzle::IsReplicated(d->GetOperandSwizzle(2))) return false;
  for (uint32_t ds = 1; ds <= 2; ++ds) {
    IrInst* dot = d->SourceDef(ds);
    const uint32_t os = 3 - ds;
    IrInst* other = d->SourceDef(os);
    // The link must read a lane the dot product writes.
    if (!dot || !other || dot == other || dot->Opcode() != kOpDp3 || dot->sourceCount < 2 ||
        !IrInst::IsChainLink(d, ds, dot, c.graph) || !d->SourceReadsOnlyWrittenBy(ds, dot, c.graph))
      continue;
    if (ThreadId(dot) || ThreadId(other)) return false;
    Operand addend = OperandOf(d, os);
    addend.sel = Swizzle::FillUnusedWithFirst(addend.sel);
    const Operand a = OperandOf(dot, 1), b = OperandOf(dot, 2);
    d->ChangeOpcode(kOpDotAdd);
    // The addend's slot first: a definition read twice keeps its count.
    Bind(d, 3, addend);
    Bind(d, 1, a);
    Bind(d, 2, b);
    dot->RemoveIfDead(c, false);
    return true;
  }
  return false;
}

// Each source defined by the opcode takes the other source's constant where it can.
void ExchangeNested(IrInst* d, uint32_t op, bool allowAbs, bool allowNeg, CompileContext& c) {
  for (uint32_t s = 1; s <= 2 && s <= d->sourceCount; ++s)
    if (IrInst* n = d->SourceDef(s); n && n->Opcode() == op) family_rules::ExchangeNestedOperand(d, s, allowAbs, allowNeg, c);
}

uint32_t AddRule(IrInst* u, uint32_t i, IrInst* d, CompileContext& c) {
  const uint32_t pair = ScaledComparePair(d, c) ? 1 : 0;
  if (!c.OptionOn(kOptionRules) || d->TestFlag(kInstPinned) || pair) return pair;
  if (!c.CanUseFeature106For(d) && d->sourceCount >= i) {
    if ((!u || u->Opcode() != d->Opcode()) &&
        family_rules::CombineChainConstants(const_cast<OpcodeInfo*>(d->desc), u, d, c))
      return 1;
    if (!d->TestFlag(kInstLinked) || (d->Opcode() != kOpAdd && d->Opcode() != kOpAdd50)) return 0;
    ExchangeNested(d, d->Opcode(), false, true, c);
  }
  if (!d->TestFlag(kInstLinked) || (d->Opcode() != kOpAdd && d->Opcode() != kOpAdd50)) return 0;
  if (MadFormation(d, c)) return 0;
  if (c.OptionOn(kOptionInPlaceMad) && InPlaceMadFormation(d, c)) return 0;
  if (c.OptionOn(kOptionHorizontalSum) && HorizontalSum(d, c)) return 0;
  if (ScaleTransfer(d, c)) return 0;
  if (c.OptionOn(kOptionNestedMad) && c.OptionOn(kOptionNestedMadToo) && NestedMad(d, c))
    return d->TestFlag(kInstTrailingSource) ? 2 : 3;
  if (c.OptionOn(kOptionDotAdd)) DotProductAdd(d, c);
  return 0;
}

// x (y + 1) is y x + x, x (y - 1) is y x - x.
bool PlusMinusOneProduct(IrInst* d, CompileContext& c) {
  if (d->sourceCount < 2 || !c.graph) return false;
  for (uint32_t ys = 1; ys <= 2; ++ys) {
    IrInst* a = d->SourceDef(ys);
    const uint32_t xs = 3 - ys;
    if (!a || !d->SourceDef(xs) || a->Opcode() != kOpAdd || a->HasOutputModifier() || a->TestFlag(kInstTrailingSource) ||
        a->sourceCount < 2 || d->SourceAbs(ys) || !d->SourceReadsOnlyWrittenBy(ys, a, c.graph))
      continue;
    for (uint32_t j = 1; j <= 2; ++j) {
      const IrInst* l = a->SourceDef(j);
      uint32_t kind = 0, value = 0;
      if (!l || !l->IsLiteralDef() || !a->SourceUniformLiteral(j, &kind, &value, a->DestMask()) ||
          (value & 0x7FFFFFFFu) != kOneBits || !a->SourceDef(3 - j))
        continue;
      const Operand link = OperandOf(d, ys);
      Operand y = OperandOf(a, 3 - j);
      y.sel = Swizzle::Compose(y.sel, link.sel);
      y.neg = y.neg != link.neg;
      Operand x = OperandOf(d, xs);
      Operand xTerm = x;
      xTerm.neg = (x.neg != link.neg) != (value >> 31 != 0);
      Operand ops[3];
      ops[ys - 1] = y;
      ops[xs - 1] = x;
      ops[2] = xTerm;
      if (!TargetTakes(kOpMad, d, ops, 3, c)) return false;
      RebuildAsMad(d, kOpMad, ops);
      // A constant is copied next to each new reader rather than given a further use: y for the
      // slot that read the add, x for its second read as the addend.
      ReadConstantThroughCopy(d, ys, c);
      ReadConstantThroughCopy(d, 3, c);
      ++c.graph->madPlusMinusOneCount;
      a->RemoveIfDead(c, false);
      return true;
    }
  }
  return false;
}

// dp(v, 1.0) s of a replicated s is dp(v, s).
bool DotWithOnesProduct(IrInst* d, CompileContext& c) {
  if (d->sourceCount < 2 || d->HasOutputModifier() || d->TestFlag(kInstTrailingSource) || !c.graph) return false;
  for (uint32_t ds = 1; ds <= 2; ++ds) {
    IrInst* dot = d->SourceDef(ds);
    const uint32_t ss = 3 - ds;
    if (!dot || (dot->Opcode() != kOpDp3 && dot->Opcode() != kOpDp4) || dot->clamp || !dot->IsVisitedOrPinned() ||
        dot->TestFlag(kInstTrailingSource) || dot->sourceCount < 2 || !d->SourceDef(ss) ||
        !d->SourceReadsOnlyWrittenBy(ds, dot, c.graph))
      continue;
    // A negated or absolute link would be lost in the dot product.
    if (d->SourceHasModifier(ds)) continue;
    const int32_t r = Swizzle::ReplicatedComponent(WrittenOnly(d->GetOperandSwizzle(ss), d->DestMask()));
    if (r < 0 || r > 3) continue;
    for (uint32_t one = 1; one <= 2; ++one) {
      const IrInst* l = dot->SourceDef(one);
      uint32_t kind = 0, value = 0;
      const uint32_t v = 3 - one;
      if (!l || !l->IsLiteralDef() || !dot->SourceUniformLiteral(one, &kind, &value, 0) || value != kOneBits ||
          !dot->SourceDef(v) || dot->SourceHasModifier(v))
        continue;
      uint32_t sel = uint32_t(r) * 0x01010101u;
      if (dot->Opcode() == kOpDp3) sel = (sel & 0x00FFFFFFu) | (4u << 24);
      const Operand scalar = {d->SourceDef(ss), d->SourceNeg(ss), d->SourceAbs(ss), sel};
      const Operand vec = OperandOf(dot, v);
      ++c.graph->dotScaleCount;
      d->ChangeOpcode(dot->Opcode());
      d->clamp = dot->clamp;
      d->outputScale = dot->outputScale;
      Bind(d, ds, vec);
      Bind(d, ss, scalar);
      dot->RemoveIfDead(c, false);
      return true;
    }
  }
  return false;
}

uint32_t MulRule(IrInst* u, uint32_t i, IrInst* d, CompileContext& c) {
  if (!c.OptionOn(kOptionRules) || d->TestFlag(kInstPinned)) return 0;
  if (!c.CanUseFeature106For(d) && d->sourceCount >= i) {
    if ((!u || (u->Opcode() != kOpMul && u->Opcode() != kOpMad)) &&
        family_rules::CombineChainConstants(const_cast<OpcodeInfo*>(d->desc), u, d, c))
      return 0;
    if (!d->TestFlag(kInstLinked) || d->Opcode() != kOpMul) return 0;
    ExchangeNested(d, kOpMul, true, false, c);
  }
  if (!d->TestFlag(kInstLinked) || d->Opcode() != kOpMul) return 0;
  if (!c.CanUseFeature106For(d) && c.OptionOn(kOptionPlusMinusOne) && PlusMinusOneProduct(d, c)) return 1;
  if (c.OptionOn(kOptionDotOnes) && DotWithOnesProduct(d, c)) return 1;
  if (c.OptionOn(kOptionExpProduct) && ExponentialProduct(d, c)) return 1;
  return 0;
}

// mad(a + n, 0.5, n) of one n: half of (a, n) with the signs the table gives.
bool MadIntoScaledAdd(IrInst* d, CompileContext& c) {
  static const uint8_t kEntries[32] = {0, 9, 9, 0, 11, 0, 0, 11, 3, 0, 0, 3, 0, 15, 15, 0,
                                       0, 3, 3, 0, 15, 0, 0, 15, 9, 0, 0, 9, 0, 11, 11, 0};
  if (d->sourceCount < 3 || d->SourceAbs(3) || !d->SourceDef(3) || !c.target || !c.graph) return false;
  const int32_t code = d->outputScale - 1;
  for (uint32_t ls = 1; ls <= 2; ++ls) {
    IrInst* a = d->SourceDef(ls);
    const uint32_t ks = 3 - ls;
    if (!a || d->SourceAbs(ls) || d->OperandAllocValue(ls) != 0 ||
        !Swizzle::Compatible(d->GetOperandSwizzle(ls), kSelIdentity))
      continue;
    const uint32_t op = a->Opcode();
    if ((op != kOpAdd && op != 149 && op != 150) || a->TestFlag(kInstTrailingSource) || !a->IsVisitedInPass() ||
        a->sourceCount < 2 || a->SourceAbs(1) || a->SourceAbs(2) || a->HasOutputModifier() ||
        !ReadsExactlyWritten(d, ls, a))
      continue;
    const IrInst* l = d->SourceDef(ks);
    uint32_t kind = 0, value = 0;
    if (!l || !l->IsLiteralDef() || !d->SourceUniformLiteral(ks, &kind, &value, d->DestMask()) ||
        (value & 0x7FFFFFFFu) != kHalfBits)
      continue;
    if (!c.target->AcceptsOutputScale(code, kOpMad, c)) return false;
    uint32_t n = 0;
    for (uint32_t j = 2; j >= 1 && !n; --j)
      if (a->SourceDef(j) == d->SourceDef(3) && a->OperandAllocValue(j) == d->OperandAllocValue(3) &&
          Swizzle::Compatible(d->GetOperandSwizzle(3), a->GetOperandSwizzle(j)))
        n = j;
    if (!n) continue;
    const uint32_t as = 3 - n;
    const uint32_t dn = a->SourceNeg(n), e = a->SourceNeg(as) || (op == 149 && as == 2);
    const uint32_t h = d->SourceNeg(3), g = d->SourceNeg(ls), f = value >> 31;
    const uint32_t entry = kEntries[e * 16 + dn * 8 + h * 4 + g * 2 + f];
    if (!(entry & 1)) continue;
    const uint32_t link = d->GetOperandSwizzle(ls);
    Operand first = OperandOf(a, entry & 2 ? as : n), second = OperandOf(a, entry & 2 ? n : as);
    first.sel = Swizzle::Compose(first.sel, link);
    second.sel = Swizzle::Compose(second.sel, link);
    first.neg = (entry & 4) != 0;
    second.neg = (entry & 8) != 0;
    IrInst* half = d->SourceDef(ks);
    Bind(d, 1, first);
    Bind(d, 2, second);
    d->SetSourceDef(3, nullptr, true);
    d->ChangeOpcode(kOpAdd);
    d->outputScale = code;
    half->RemoveIfDead(c, false);
    a->RemoveIfDead(c, false);
    ++c.graph->addFoldCount;
    return true;
  }
  return false;
}

// mad(p, 2^k, c) is p scaled by k plus c, the scale moved into p's producers.
bool ScaleIntoFirstFactor(IrInst* d, CompileContext& c) {
  if (d->sourceCount < 3 || !c.graph || !d->SourceDef(1) || !d->SourceDef(3)) return false;
  const IrInst* l = d->SourceDef(2);
  uint32_t kind = 0, value = 0;
  int32_t code = 0;
  if (!l || !l->IsLiteralDef() || !d->SourceUniformLiteral(2, &kind, &value, d->DestMask()) ||
      !OutputScaleCodeChecked(value & 0x7FFFFFFFu, &code) || code == 0)
    return false;
  IrInst* p = d->SourceDef(1);
  const uint32_t flags = Swizzle::ToComponentFlags(d->GetOperandSwizzle(1));
  if (!IrInst::CanMoveScaleInto(p, code, flags, c.graph)) return false;
  ++c.graph->scaleTransferCount;
  IrInst::MoveScaleInto(d, p, code, flags, c.graph);
  IrInst::PushOutputScaleDown(p, c.graph);
  IrInst* k = d->SourceDef(2);
  d->SetSourceNeg(1, d->SourceNeg(1) != (value >> 31 != 0));
  Bind(d, 2, OperandOf(d, 3));
  d->SetSourceDef(3, nullptr, true);
  d->ChangeOpcode(kOpAdd);
  k->RemoveIfDead(c, false);
  return true;
}

// The product of a multiply-add joins chain combining as a multiply; the addend rejoins afterwards.
bool MadProductChain(IrInst* u, IrInst* d, CompileContext& c) {
  if (d->sourceCount < 3 || !d->SourceDef(3)) return false;
  const IrInst* l = d->SourceDef(2);
  uint32_t kind = 0, value = 0;
  if (l && l->IsLiteralDef() && d->SourceUniformLiteral(2, &kind, &value, d->DestMask())) return false;
  const IrOperand addend = *d->Operand(3);
  const uint32_t clamp = d->clamp;
  const int32_t scale = d->outputScale;
  d->clamp = 0;
  d->outputScale = 0;
  // The addend's slot goes without its use: it comes back below.
  d->ChangeOpcode(kOpMul);
  const bool changed = family_rules::CombineChainConstants(const_cast<OpcodeInfo*>(d->desc), u, d, c);
  d->clamp = clamp;
  d->outputScale = scale;
  if (d->IsMoveLike()) {
    d->ChangeOpcode(kOpAdd);
    d->SetOperand(2, addend);
  } else {
    d->ChangeOpcode(kOpMad);
    d->SetOperand(3, addend);
  }
  return changed;
}

uint32_t UsedBytes(uint32_t sel) {
  uint32_t n = 0;
  for (uint32_t p = 0; p < 4; ++p) n += ByteAt(sel, p) <= 3;
  return n;
}

// Option 131: a one-lane mad(a, b, c d) whose factors pair up is a two-product dot; with
// dp2add(c, d, 0) in place of the product, a three-term dot.
bool ProductDot(IrInst* d, CompileContext& c) {
  // No extra sources: exactly the three, no trailing one.
  if (d->sourceCount != 3 || d->TestFlag(kInstTrailingSource) || d->DestWriteCount() != 1 || !c.graph) return false;
  IrInst* p = d->SourceDef(3);
  if (!p || !d->SourceDef(1) || !d->SourceDef(2) || d->SourceHasModifier(3) || p->HasOutputModifier() ||
      p->DestWriteCount() != 1 || p->sourceCount < 2 || !d->SourceReadsOnlyWrittenBy(3, p, c.graph))
    return false;
  const uint32_t op = p->Opcode();
  uint32_t to = 0;
  if (op == kOpMul || op == kOpMul52) {
    to = kOpDot2Add;
  } else if (op == kOpDot2Add && p->sourceCount >= 3 && !p->TestFlag(kInstTrailingSource)) {
    const IrInst* z = p->SourceDef(3);
    uint32_t kind = 0, value = 0;
    // The dot's own products are the bytes x and y of its selectors; its addend must be a zero.
    if (!z || !z->IsLiteralDef() || !p->SourceUniformLiteral(3, &kind, &value, p->DestMask()) ||
        (value & 0x7FFFFFFFu) != 0 || kind != kLitFloat)
      return false;
    for (uint32_t k = 1; k <= 2; ++k)
      if (ByteAt(p->GetOperandSwizzle(k), 0) > 3 || ByteAt(p->GetOperandSwizzle(k), 1) > 3) return false;
    to = kOpDp3;
  } else {
    return false;
  }
  const uint32_t zeros[4] = {0, 0, 0, 0};
  uint32_t zeroSel = 0;
  IrInst* zero = to == kOpDot2Add ? MakeLiteral(zeros, kLitFloat, kSelAllWritten, c, &zeroSel) : nullptr;
  if (to == kOpDot2Add && !zero) return false;
  // The selectors are concatenated from their used bytes: lanes neither instruction writes go first.
  d->ClearUnwrittenSourceSelects();
  if (op != kOpDot2Add) p->ClearUnwrittenSourceSelects();
  if (UsedBytes(d->GetOperandSwizzle(1)) != 1 || UsedBytes(d->GetOperandSwizzle(2)) != 1) return false;
  uint32_t s1 = 0, s2 = 0;
  bool straight = true;
  if (!IrInst::MatchOperandPairs(d, p, c.graph, &s1, &s2, &straight)) return false;
  const uint32_t needed = to == kOpDp3 ? 3 : 2;
  if (UsedBytes(s1) < needed || UsedBytes(s2) < needed) return false;
  ++c.graph->dotProductCount;
  for (uint32_t k = 1; k <= 2; ++k) {
    IrInst* mine = d->SourceDef(k);
    IrInst* partner = p->SourceDef(straight ? k : 3 - k);
    if (mine != partner && partner) IrInst::MergeConstInto(mine, partner);
  }
  d->SetOperandSwizzle(1, s1);
  d->SetOperandSwizzle(2, s2);
  if (to == kOpDot2Add) {
    d->ChangeOpcode(kOpDot2Add);
    BindLiteral(d, 3, zero, zeroSel);
  } else {
    d->SetSourceDef(3, nullptr, true);
    d->ChangeOpcode(kOpDp3);
  }
  p->RemoveIfDead(c, false);
  return true;
}

uint32_t MadRule(IrInst* u, IrInst* d, uint32_t i, CompileContext& c) {
  if (!c.OptionOn(kOptionRules) || d->TestFlag(kInstPinned)) return 0;
  if (!c.CanUseFeature106For(d) && d->sourceCount >= i) {
    if (ScaleIntoFirstFactor(d, c)) return 3;
    if (MadProductChain(u, d, c)) return 1;
    if (!d->TestFlag(kInstLinked) || d->Opcode() != kOpMad) return 0;
    ExchangeNested(d, kOpMul, true, false, c);
  }
  if (MadIntoScaledAdd(d, c) || MadByOne(d, c)) return 1;
  return c.OptionOn(kOptionProductDot) && ProductDot(d, c) ? 1 : 0;
}

// Operand slot of i reads def through the selector, counting the use.
void ReadDef(IrInst* i, uint32_t slot, IrInst* def, bool neg, bool abs, uint32_t selector) {
  i->EnsureOperand(slot);
  if (i->sourceCount < slot) i->sourceCount = slot;
  Bind(i, slot, {def, neg, abs, selector});
}

// IR 472: a 374 of its first two sources, two 371 reads of the others through it, and their
// difference in its component.
uint32_t Rule472(IrInst* d, CompileContext& c) {
  const int32_t cw = WriteMask::FirstWritten(d->DestMask());
  if (d->sourceCount < 4 || cw < 0 || cw > 3 || !d->block || !c.graph) return 0;
  uint32_t comp[5] = {};
  for (uint32_t k = 1; k <= 4; ++k) {
    if (!d->SourceDef(k)) return 0;  // a source without its definition: nothing to rebuild from
    const uint32_t sel = d->GetOperandSwizzle(k);
    int32_t b = int32_t(ByteAt(sel, uint32_t(cw)));
    if (b > 3) b = Swizzle::FirstUsed(sel);
    if (b < 0 || b > 3) return 0;
    comp[k] = uint32_t(b);
  }
  auto fresh = [&](uint32_t opcode, int32_t number, int32_t type) {
    IrInst* i = IrInst::Create(opcode, c);
    i->defFlag = 1;
    i->SetOperandNumberType(0, number < 0 ? int32_t(i->id) : number, type);
    i->SetOperandSwizzle(0, MakeSelector(0, 1, 1, 1));
    i->counter = c.graph->passCounter;
    return i;
  };
  auto x = [](uint32_t b) { return MakeSelector(uint8_t(b), 4, 4, 4); };
  IrInst* pair = fresh(374, 0, 91);
  ReadDef(pair, 1, d->SourceDef(2), d->SourceNeg(2), d->SourceAbs(2), x(comp[2]));
  ReadDef(pair, 2, d->SourceDef(1), d->SourceNeg(1), d->SourceAbs(1), x(comp[1]));
  d->block->InsertInstrBefore(d, pair);
  pair->SetFlag(kInstLinked);
  IrInst* reads[2];
  for (uint32_t k = 0; k < 2; ++k) {
    const uint32_t slot = 3 + k;
    IrInst* r = fresh(371, -1, 0);
    ReadDef(r, 1, d->SourceDef(slot), d->SourceNeg(slot), d->SourceAbs(slot), x(comp[slot]));
    r->AppendSourceBeforeTrailing(pair);
    const uint32_t extra = r->TestFlag(kInstTrailingSource) ? r->sourceCount - 1 : r->sourceCount;
    r->SetSourceDefRaw(extra, nullptr);
    Bind(r, extra, {pair, false, false, kSelNoneRead});
    d->block->InsertInstrBefore(d, r);
    r->SetFlag(kInstLinked);
    reads[k] = r;
  }
  const uint32_t inC = WrittenOnly(kSelReplicateX, d->DestMask());
  // The old sources let go of their definitions; slots 3 and 4 go, a trailing source moving down.
  d->SetSourceDef(3, nullptr, true);
  d->SetSourceDef(4, nullptr, true);
  Bind(d, 1, {reads[1], false, false, inC});
  Bind(d, 2, {reads[0], true, false, inC});
  d->SetOpcode(kOpAdd);
  d->RemoveOperand(4);
  d->RemoveOperand(3);
  return 1;
}

}  // namespace

namespace family_rules {

bool AddMulLiteralFold(IrInst* d, CompileContext& c) {
  const uint32_t op = d->Opcode();
  if (op != kOpAdd && op != kOpAdd50 && op != kOpMul) return false;
  // The move would lose what a trailing source supplies for the unwritten components.
  if (d->TestFlag(kInstTrailingSource) || d->sourceCount < 2) return false;
  uint32_t v[2][4];
  for (uint32_t s = 0; s < 2; ++s) {
    const IrInst* l = d->SourceDef(s + 1);
    // Absolute, then negate, as the source reads the literal.
    if (!l || !l->IsLiteralDef() || !d->SourceLiteralValues(s + 1, d->DestMask(), false, v[s])) return false;
  }
  uint32_t result[4] = {0, 0, 0, 0};
  int32_t first = -1;
  for (uint32_t p = 0; p < 4; ++p) {
    if (!d->DestWritesComponent(p)) continue;
    const uint32_t src[5] = {0, v[0][p], v[1][p], 0, 0};
    if (!const_cast<OpcodeInfo*>(d->desc)->FoldComponent(&result[p], src, c)) return false;
    if (first < 0) first = int32_t(p);
  }
  if (first < 0) return false;
  for (uint32_t p = 0; p < 4; ++p)
    if (!d->DestWritesComponent(p)) result[p] = result[first];
  uint32_t sel = 0;
  IrInst* lit = MakeLiteral(result, kLitFloat, d->DestMask(), c, &sel);
  if (!lit) return false;
  IrInst* old[2] = {d->SourceDef(1), d->SourceDef(2)};
  d->SetSourceDef(2, nullptr, true);
  d->SetOpcodeAndTrim(kOpMov);
  BindLiteral(d, 1, lit, sel);
  for (IrInst* o : old)
    if (o && o != lit) o->RemoveIfDead(c, false);
  return true;
}

bool ArithUseLinkRule(IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits) {
  switch (d->Opcode()) {
    case kOpAdd: case kOpAdd50: *bits = AddRule(u, i, d, c); return true;
    case kOpMul: *bits = MulRule(u, i, d, c); return true;
    case kOpMad: *bits = MadRule(u, d, i, c); return true;
    case 472: *bits = Rule472(d, c); return true;
    default: return false;
  }
}

}  // namespace family_rules

bool IrInst::IsThreadIdCopy() const {
  const int32_t t = OperandRegType(0);
  return t == kRegTypeSr || (t == kRegTypeSbi && IsMoveLike());
}

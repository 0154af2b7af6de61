// Integer rules of the simplifier: multiplications by one and by powers of two, unsigned division
// and remainder by a constant (shifts, masks or a multiply-high sequence), add chains.
#include <cstring>

#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "swizzle.h"
#include "value_context.h"
#include "virtual_reg.h"

DivisionMagicResult DivisionMagic(uint32_t d, uint32_t precision) {
  DivisionMagicResult r{};
  r.l = Log2Ceil(d);
  if (d != 0 && r.l < 32 && (uint64_t(1) << r.l) == d) {
    r.powerOfTwo = true;
    return r;
  }
  if (d == 0 || r.l >= 32 || precision == 0 || precision > 32) {
    // Above 2^31 the multiplier would need 2^64: the quotient is x >= d, 0 or 1.
    r.compareOnly = d != 0 && r.l >= 32;
    return r;
  }
  // 32 + l is at most 63 here, and the sum at most 2^63 + 2^62: both fit in 64 bits.
  const uint64_t base = uint64_t(1) << (32 + r.l);
  uint64_t low = base / d;
  uint64_t high = (base + (uint64_t(1) << (32 + r.l - precision))) / d;
  uint32_t shift = r.l;
  while (low / 2 < high / 2 && shift > 0) {
    low /= 2;
    high /= 2;
    --shift;
  }
  r.low = uint32_t(high);
  r.high = uint32_t(high >> 32);
  r.postShift = shift;
  return r;
}

namespace {

constexpr uint32_t kNoWrite = 0x01010101u;

uint32_t MaskOf(uint32_t c) { return kNoWrite & ~(0xFFu << (8 * c)); }

// A value the sequences read: a register outside SSA form, a definition in it.
struct Val {
  VirtualReg* reg = nullptr;
  IrInst* def = nullptr;
};

// Builds the division sequences. Outside SSA form each step writes a register and goes after the
// instruction; in SSA form each step is a definition of its own and goes before the instruction,
// which then takes the result, because the numbering walk has already passed it and its readers
// name it.
struct Emitter {
  ValueContext* v;
  IrInst* last;  // outside SSA form new instructions go after it; in SSA form before the instruction
  bool ssa;

  CompileContext& C() { return *v->context; }
  ShaderGraph* G() { return v->context->graph; }
  // Outside SSA form a fresh register; in SSA form the step names its own result.
  Val Temp() { return ssa ? Val{} : Val{G()->regTable->Create(0, C().freshCounter++, 0), nullptr}; }

  IrInst* New(uint32_t opcode, const Val& dest, uint32_t mask) {
    IrInst* i = IrInst::Create(opcode, C());
    if (ssa) {
      i->defFlag = 1;
      i->SetOperandNumberType(0, int32_t(i->id), 0);
      i->counter = G()->passCounter;
    } else {
      i->BindOperandReg(0, dest.reg);
    }
    i->ops[0].SetSelector(mask);
    return i;
  }
  void Read(IrInst* i, uint32_t slot, const Val& s, uint32_t sel) {
    i->EnsureOperand(slot);
    if (ssa) {
      const bool keep = G()->KeepsUseLists();
      i->SetSourceDef(slot, s.def, keep);
      if (!keep) s.def->BumpUseMark(G()->passCounter);
      i->SetOperandNumberType(slot, s.def->ops[0].number, s.def->ops[0].type);
    } else {
      i->BindOperandReg(slot, s.reg);
    }
    i->SetOperandSwizzle(slot, sel);
    if (slot > i->sourceCount) i->sourceCount = slot;
  }
  void Trailing(IrInst* i, const Val& previous) {
    if (ssa) {
      const bool keep = G()->KeepsUseLists();
      i->SetTrailingSource(previous.def, keep);
      if (!keep) previous.def->BumpUseMark(G()->passCounter);
      i->SetOperandNumberType(i->sourceCount, previous.def->ops[0].number, previous.def->ops[0].type);
      return;
    }
    AppendTrailing(i, previous.reg);
  }
  Val Place(IrInst* i) {
    if (ssa) {
      v->instruction->block->InsertInstrBefore(v->instruction, i);
      i->SetFlag(kInstLinked);
      v->EnsureDefContext(i);
      return Val{nullptr, i};
    }
    last->block->InsertInstrAfter(last, i);
    G()->BindInstrRegisters(i);
    last = i;
    return Val{i->OperandReg(0), nullptr};
  }
  static void AppendTrailing(IrInst* i, VirtualReg* r) {
    uint32_t slot = i->sourceCount + 1;
    i->BindOperandReg(slot, r);
    i->SetOperandSwizzle(slot, kSelIdentity);
    i->sourceCount = slot;
    i->SetFlag(kInstTrailingSource);
  }
  // One instruction per written component: dest.c = op(src.sel[c], value); each after the first
  // passes the components before it through.
  Val PerComponent(uint32_t opcode, const Val& dest, const Val& src, uint32_t sel, uint32_t value) {
    Val out = dest;
    bool first = true;
    for (uint32_t c = 0; c < 4; ++c) {
      if (!v->Written(c)) continue;
      uint32_t b = (sel >> (8 * c)) & 0xFFu;
      IrInst* i = New(opcode, dest, MaskOf(c));
      Read(i, 1, src, MakeSelector(b, b, b, b));
      const uint32_t lit[4] = {value, value, value, value};
      i->EnsureOperand(2);
      i->sourceCount = 2;
      i->SetOperandSwizzle(2, kSelIdentity);
      i->SetSourceLiteralInt(G(), 2, lit);
      if (!first) Trailing(i, out);
      first = false;
      out = Place(i);
    }
    return out;
  }
  // One instruction over the whole mask of two values.
  Val Whole(uint32_t opcode, const Val& dest, uint32_t mask, const Val& a, uint32_t selA, const Val& b, uint32_t selB) {
    IrInst* i = New(opcode, dest, mask);
    Read(i, 1, a, selA);
    Read(i, 2, b, selB);
    return Place(i);
  }
};

bool IsPowerOfTwo(uint32_t d) { return d && !(d & (d - 1)); }

}  // namespace

bool ValueContext::UdivByZeroOrOne() {
  uint32_t d;
  if (!context->OptionOn(19) || !SourceUniformConst(2, &d) || d > 1) return false;
  if (d == 0) {
    const uint32_t all[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    return ReplaceByMovOfLiteral(all, 3) != nullptr;
  }
  ReplaceByMovOfSource(1);
  return true;
}

bool ValueContext::UremByZeroOrOne() {
  uint32_t d;
  if (!context->OptionOn(19) || !SourceUniformConst(2, &d) || d > 1) return false;
  const uint32_t v = d == 0 ? 0xFFFFFFFFu : 0;
  const uint32_t lit[4] = {v, v, v, v};
  return ReplaceByMovOfLiteral(lit, 3) != nullptr;
}

namespace {
// The instruction gets another opcode with source 2 an integer literal; a trailing source stays last.
void RewriteWithIntLiteral(ValueContext* v, uint32_t opcode, uint32_t value) {
  IrInst* I = v->instruction;
  IrOperand trailing;
  bool had = I->TestFlag(kInstTrailingSource) && I->sourceCount > 0;
  if (had) trailing = *I->Operand(I->sourceCount);
  I->SetOpcode(opcode);
  I->sourceCount = 2;
  I->ClearFlag(kInstTrailingSource);
  const uint32_t lit[4] = {value, value, value, value};
  I->SetOperandSwizzle(2, kSelIdentity);
  I->SetSourceNeg(2, false);
  I->SetSourceAbs(2, false);
  I->SetSourceLiteralInt(v->context->graph, 2, lit);
  if (had) {
    *I->EnsureOperand(3) = trailing;
    I->sourceCount = 3;
    I->SetFlag(kInstTrailingSource);
  }
  v->RebuildKey();
}
}  // namespace

bool ValueContext::IntMulByOne() {
  ConstValue* one = ConstValueRecord(*context, 1);
  if (!one) return false;
  for (uint32_t i = 1; i <= 2; ++i) {
    if (!SourceIsConstOnWritten(one->number, i)) continue;
    uint32_t o = 3 - i;
    if (DestHoldsSource(o)) MakeDeadWrite();
    else ReplaceByMovOfSource(o);
    return true;
  }
  return false;
}

bool ValueContext::IntMulByPowerOfTwo() {
  uint32_t d;
  if (!SourceUniformConst(2, &d) || !IsPowerOfTwo(d)) return false;
  RewriteWithIntLiteral(this, 249, Log2Ceil(d));
  return true;
}

bool ValueContext::UremByPowerOfTwo() {
  uint32_t d;
  if (!context->OptionOn(19) || !SourceUniformConst(2, &d) || !IsPowerOfTwo(d)) return false;
  RewriteWithIntLiteral(this, 195, d - 1);
  return true;
}

namespace {

// Where the division sequences read the dividend; false when they cannot.
bool Dividend(ValueContext* v, Val* x, uint32_t* sel) {
  IrInst* I = v->instruction;
  ShaderGraph* g = v->context->graph;
  if (!g || !g->regTable || !I->block || I->SourceHasModifier(1)) return false;
  const IrOperand* op = I->Operand(1);
  if (!op) return false;
  *sel = op->Selector();
  if (g->InSsa()) {
    x->def = I->SourceDef(1);
    return x->def != nullptr;
  }
  // The instruction still writes its destination before the sequence reads x.
  x->reg = op->reg;
  return x->reg && x->reg != I->OperandReg(0);
}

// In SSA form the instruction becomes a move of the result, keeping its trailing source; its
// read of the dividend goes to the sequence.
void TakeResult(ValueContext* v, const Val& result, uint32_t mask) {
  IrInst* I = v->instruction;
  ShaderGraph* g = v->context->graph;
  if (g->KeepsUseLists()) I->SetSourceDef(1, nullptr, true);
  v->ReplaceByMovOfDef(result.def, Swizzle::DefaultForMask(mask), false);
}

}  // namespace

bool ValueContext::UdivByMagic() {
  uint32_t d;
  IrInst* I = instruction;
  if (!context->OptionOn(19) || !SourceUniformConst(2, &d) || d <= 1) return false;
  Val x;
  uint32_t xsel = 0;
  if (!Dividend(this, &x, &xsel)) return false;
  const bool ssa = context->graph->InSsa();
  Emitter e{this, I, ssa};
  const bool trailing = I->TestFlag(kInstTrailingSource);
  const Val dest = ssa || trailing ? e.Temp() : Val{I->OperandReg(0), nullptr};
  const uint32_t mask = I->DestMask();
  const uint32_t def = Swizzle::DefaultForMask(mask);
  DivisionMagicResult m = DivisionMagic(d, 32);
  uint32_t e2 = 0;
  if (!m.compareOnly && !m.powerOfTwo && m.high != 0 && !(d & 1)) {
    e2 = Log2Ceil(d & (0u - d));
    DivisionMagicResult odd = DivisionMagic(d >> e2, 32 - e2);
    if (odd.high == 0 && !odd.powerOfTwo && !odd.compareOnly) m = odd;
    else e2 = 0;
  }
  // The add-back form needs one shift; refused before anything is emitted.
  if (!m.compareOnly && !m.powerOfTwo && m.high != 0 && m.postShift == 0) return false;
  Val result;
  if (m.compareOnly) {
    // d > 2^31: the quotient is 1 exactly when x >= d.
    const Val t = e.PerComponent(209, e.Temp(), x, xsel, d);
    result = e.PerComponent(195, dest, t, def, 1);
  } else if (m.powerOfTwo) {
    result = e.PerComponent(248, dest, x, xsel, m.l);
  } else if (m.high == 0) {
    Val src = x;
    uint32_t sel = xsel;
    if (e2) {
      src = e.PerComponent(248, e.Temp(), x, xsel, e2);
      sel = def;
    }
    if (m.postShift == 0) {
      result = e.PerComponent(253, dest, src, sel, m.low);
    } else {
      const Val q = e.PerComponent(253, e.Temp(), src, sel, m.low);
      result = e.PerComponent(248, dest, q, def, m.postShift);
    }
  } else {
    const Val t1 = e.PerComponent(253, e.Temp(), x, xsel, m.low);
    const Val t2 = e.Whole(204, e.Temp(), mask, x, xsel, t1, def);
    const Val t3 = e.PerComponent(248, e.Temp(), t2, def, 1);
    const Val t4 = e.Whole(199, e.Temp(), mask, t3, def, t1, def);
    result = e.PerComponent(248, dest, t4, def, m.postShift - 1);
  }
  if (ssa) {
    TakeResult(this, result, mask);
    return true;
  }
  if (trailing) {
    IrInst* mov = IrInst::CreateDestSrc(48, I->OperandReg(0), mask, result.reg, def, *context);
    Emitter::AppendTrailing(mov, I->Operand(I->sourceCount)->reg);
    e.Place(mov);
  }
  RebuildKey();
  return true;
}

bool ValueContext::UremByConst() {
  uint32_t d;
  IrInst* I = instruction;
  if (!context->OptionOn(19) || !SourceUniformConst(2, &d) || d <= 1 || IsPowerOfTwo(d)) return false;
  Val x;
  uint32_t xsel = 0;
  if (!Dividend(this, &x, &xsel)) return false;
  ShaderGraph* g = context->graph;
  const bool ssa = g->InSsa();
  Emitter e{this, I, ssa};
  const uint32_t mask = I->DestMask();
  const uint32_t def = Swizzle::DefaultForMask(mask);
  const uint32_t lit[4] = {d, d, d, d};
  IrInst* div = e.New(434, e.Temp(), mask);
  e.Read(div, 1, x, xsel);
  div->EnsureOperand(2);
  div->sourceCount = 2;
  div->SetOperandSwizzle(2, kSelIdentity);
  div->SetSourceLiteralInt(g, 2, lit);
  const Val q = e.Place(div);
  if (ssa) {
    // The numbering walk has passed this point, so the divide is simplified here; a divisor the
    // multiply-high rule refuses leaves the divide itself, which is exact.
    ValueContext* inner = EnsureDefContext(div);
    if (inner) inner->UdivByMagic();
  }
  const Val p = e.PerComponent(252, e.Temp(), q, def, d);
  if (ssa) {
    // The remainder becomes x - p in place, keeping its dividend, destination and trailing source.
    IrOperand trailing;
    const bool had = I->TestFlag(kInstTrailingSource) && I->sourceCount > 0;
    if (had) trailing = *I->Operand(I->sourceCount);
    const bool keep = g->KeepsUseLists();
    const uint32_t n = I->sourceCount;
    for (uint32_t k = 2; k <= n; ++k) {
      // The trailing read moves to its new slot with its use.
      if (!(had && k == n)) I->SetSourceDef(k, nullptr, keep);
      *I->Operand(k) = IrOperand{};
    }
    I->SetOpcode(204);
    I->sourceCount = 1;
    I->ClearFlag(kInstTrailingSource);
    e.Read(I, 2, p, def);
    if (had) {
      *I->EnsureOperand(3) = trailing;
      I->sourceCount = 3;
      I->SetFlag(kInstTrailingSource);
    }
    RebuildKey();
    return true;
  }
  IrInst* sub = e.New(204, Val{I->OperandReg(0), nullptr}, mask);
  e.Read(sub, 1, x, xsel);
  e.Read(sub, 2, p, def);
  if (I->TestFlag(kInstTrailingSource)) Emitter::AppendTrailing(sub, I->Operand(I->sourceCount)->reg);
  e.Place(sub);
  RebuildKey();
  return true;
}

// ---- Add chains ----

// x op c with c constant in every written component and x computed: the record of each component
// names the constant, the base value and where the base is read.
bool ValueContext::MarkChainForm(bool multiplicative) {
  CompileContext& c = *context;
  for (uint32_t i = 1; i <= 2; ++i) {
    uint32_t o = 3 - i;
    bool fits = true, any = false;
    for (uint32_t k = 0; k < 4 && fits; ++k) {
      if (!Written(k)) continue;
      any = true;
      fits = IsConst(values[i][k]) && values[o][k] >= 1 && !IsConst(values[o][k]);
    }
    if (!fits || !any) continue;
    constSlot = int32_t(i);
    baseSlot = int32_t(o);
    for (uint32_t k = 0; k < 4; ++k) {
      if (!Written(k)) continue;
      if (!knownValue[k]) {
        knownValue[k] = multiplicative
                            ? ComponentValue(c, k, this)
                            : static_cast<ValueRecord*>(c.PassArena()->AllocZeroed(1, sizeof(ValueRecord)));
      }
      ValueRecord* r = knownValue[k];
      if (!r) return false;
      if (multiplicative) {
        r->multiplicative = 1;
        r->factor = values[i][k];
      } else {
        r->additive = 1;
        r->addend = values[i][k];
      }
      r->baseValue = values[o][k];
      r->baseComponent = instruction->Operand(o)->selector[k];
      r->baseDef = sourceDefs[o];
    }
    return true;
  }
  return false;
}

bool ValueContext::MarkAdditiveForm() { return MarkChainForm(false); }

// (x + c2) + c1 becomes x + (c1 + c2). The inner add is read from its own instruction: outside
// SSA form it is the only definition of the register the base slot reads.
bool ValueContext::MergeAddChain() {
  CompileContext& c = *context;
  IrInst* I = instruction;
  if (constSlot < 1 || baseSlot < 1) return false;
  const IrOperand* b = I->Operand(uint32_t(baseSlot));
  IrInst* D = b ? b->def : nullptr;
  if (!D && b && b->reg && b->reg->defs && b->reg->defs->size == 1) D = reinterpret_cast<IrInst*>(b->reg->defs->data[0]);
  if (!D || D == I || D->Opcode() != 199 || D->TestFlag(kInstTrailingSource) || D->HasOutputModifier()) return false;
  ValueContext* inner = ValueContext::Create(D, kSelIdentity, c);
  if (!inner) return false;
  inner->RebuildKey();
  if (!inner->MarkAdditiveForm()) return false;
  uint32_t sums[4] = {0, 0, 0, 0};
  uint32_t sel = b->Selector();
  const IrOperand* db = D->Operand(uint32_t(inner->baseSlot));
  if (!db || db->modifiers || !db->reg) return false;
  uint32_t newSel = kSelNoneRead;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!Written(k)) continue;
    uint32_t at = (sel >> (8 * k)) & 0xFFu;
    if (at > 3 || !inner->Written(at) || !knownValue[k] || !knownValue[k]->additive) return false;
    sums[k] = Pattern(knownValue[k]->addend) + inner->Pattern(inner->values[inner->constSlot][at]);
    newSel = (newSel & ~(0xFFu << (8 * k))) | (uint32_t(db->selector[at]) << (8 * k));
  }
  // The base slot reads x; the constant slot becomes the sums.
  IrOperand* bo = I->Operand(uint32_t(baseSlot));
  bool neg = bo->modifiers;
  if (neg) return false;
  if (c.graph->InSsa() && db->def) I->SetSourceDef(uint32_t(baseSlot), db->def, c.graph->KeepsUseLists());
  else I->BindOperandReg(uint32_t(baseSlot), db->reg);
  I->SetOperandSwizzle(uint32_t(baseSlot), newSel);
  for (uint32_t k = 0; k < 4; ++k)
    if (!Written(k)) sums[k] = sums[0];
  I->SetOperandSwizzle(uint32_t(constSlot), kSelIdentity);
  I->SetSourceLiteralInt(c.graph, uint32_t(constSlot), sums);
  I->ClearUnwrittenSourceSelects();
  for (ValueRecord*& r : knownValue) r = nullptr;
  RebuildKey();
  return true;
}

bool ValueContext::MarkMultiplicativeForm() { return MarkChainForm(true); }

// (x + c2) * c1 becomes x * c1 + c1 * c2 (option 13). Outside SSA form the add of the products
// follows the multiply and writes its register again; in SSA form readers name the instruction, so
// a new multiply goes before it and the instruction becomes the add.
bool ValueContext::MergeMulChain() {
  CompileContext& c = *context;
  IrInst* I = instruction;
  ShaderGraph* g = c.graph;
  if (!c.OptionOn(13) || constSlot < 1 || baseSlot < 1) return false;
  if (!g || !g->regTable || !I->block || I->HasOutputModifier()) return false;
  if (I->Opcode() != 250 && I->Opcode() != 252) return false;
  const bool ssa = g->InSsa();
  IrOperand* bo = I->Operand(uint32_t(baseSlot));
  if (!bo || bo->modifiers || (ssa ? !bo->def : !bo->reg)) return false;
  IrInst* A = bo->def;
  if (!A && bo->reg->defs && bo->reg->defs->size == 1) A = reinterpret_cast<IrInst*>(bo->reg->defs->data[0]);
  if (!A || A == I || A->Opcode() != 199 || A->TestFlag(kInstTrailingSource) || A->HasOutputModifier()) return false;
  if (A->DescHas(kFb2, 0x08 | 0x10 | 0x40) || A->DescHas(kFb1, 0x80) || A->DescHas(kFb4, 0x04)) return false;
  const IrInst* base = nullptr;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!Written(k)) continue;
    if (!knownValue[k] || !knownValue[k]->multiplicative) return false;
    if (base && knownValue[k]->baseDef != base) return false;
    base = knownValue[k]->baseDef;
  }
  ValueContext* inner = ValueContext::Create(A, kSelIdentity, c);
  inner->RebuildKey();
  if (!inner->MarkAdditiveForm()) return false;
  const IrOperand* db = A->Operand(uint32_t(inner->baseSlot));
  if (!db || db->modifiers || (ssa ? !db->def : !db->reg)) return false;
  VirtualReg* dest = I->OperandReg(0);
  if (!ssa) {
    // x must still hold what the add read when the multiply runs: the add comes first in the same
    // block and nothing between them writes x; the multiply's register is not x.
    if (!dest || db->reg == dest || bo->reg == dest || A->block != I->block) return false;
    IrInst* at = A->NextInst();
    while (at && at != I && at != I->block->endMarker && at->OperandReg(0) != db->reg) at = at->NextInst();
    if (at != I) return false;
  }
  uint32_t products[4] = {0, 0, 0, 0};
  const uint32_t sel = bo->Selector();
  uint32_t newSel = kSelNoneRead;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!Written(k)) continue;
    const uint32_t at = (sel >> (8 * k)) & 0xFFu;
    if (at > 3 || !inner->Written(at)) return false;
    const uint32_t addend = inner->Pattern(inner->values[inner->constSlot][at]);
    const uint32_t factor = Pattern(knownValue[k]->factor);
    if (addend == kNoPattern || factor == kNoPattern) return false;
    products[k] = factor * addend;
    newSel = (newSel & ~(0xFFu << (8 * k))) | (uint32_t(db->selector[at]) << (8 * k));
  }
  const uint32_t mask = I->DestMask();
  const uint32_t def = Swizzle::DefaultForMask(mask);
  for (uint32_t k = 0; k < 4; ++k)
    if (!Written(k)) products[k] = products[0];
  for (ValueRecord*& r : knownValue) r = nullptr;
  if (ssa) {
    const bool keep = g->KeepsUseLists();
    auto read = [&](IrInst* i, uint32_t slot, IrInst* d, uint32_t selector, bool negate) {
      i->EnsureOperand(slot);
      i->SetSourceDef(slot, d, keep);
      if (!keep) d->BumpUseMark(g->passCounter);
      i->SetOperandNumberType(slot, d->ops[0].number, d->ops[0].type);
      i->SetOperandSwizzle(slot, selector);
      i->SetSourceNeg(slot, negate);
    };
    IrInst* cd = I->SourceDef(uint32_t(constSlot));
    if (!cd) return false;
    // x * c1 before the instruction, with the factor read as the instruction reads it.
    IrInst* m = IrInst::Create(I->Opcode(), c);
    m->defFlag = 1;
    m->SetOperandNumberType(0, int32_t(m->id), 0);
    m->ops[0].SetSelector(mask);
    m->counter = g->passCounter;
    read(m, uint32_t(baseSlot), db->def, newSel, false);
    read(m, uint32_t(constSlot), cd, I->GetOperandSwizzle(uint32_t(constSlot)), I->SourceNeg(uint32_t(constSlot)));
    m->SetSourceAbs(uint32_t(constSlot), I->SourceAbs(uint32_t(constSlot)));
    m->sourceCount = 2;
    m->ClearUnwrittenSourceSelects();
    I->block->InsertInstrBefore(I, m);
    m->SetFlag(kInstLinked);
    EnsureDefContext(m);
    // The instruction becomes m + c1 * c2, its trailing source kept last.
    IrOperand trailing;
    const bool had = I->TestFlag(kInstTrailingSource) && I->sourceCount > 2;
    if (had) trailing = *I->Operand(I->sourceCount);
    I->SetSourceDef(1, nullptr, keep);
    I->SetSourceDef(2, nullptr, keep);
    *I->Operand(1) = IrOperand{};
    *I->Operand(2) = IrOperand{};
    I->SetOpcode(199);
    I->ClearFlag(kInstTrailingSource);
    read(I, 1, m, def, false);
    I->SetOperandSwizzle(2, def);
    I->SetSourceLiteralInt(g, 2, products);
    I->sourceCount = 2;
    if (had) {
      *I->EnsureOperand(3) = trailing;
      I->sourceCount = 3;
      I->SetFlag(kInstTrailingSource);
    }
    RebuildKey();
    return true;
  }
  I->BindOperandReg(uint32_t(baseSlot), db->reg);
  I->SetOperandSwizzle(uint32_t(baseSlot), newSel);
  I->ClearUnwrittenSourceSelects();
  RebuildKey();
  // The add of the products after it, over the same register and mask.
  IrInst* add = IrInst::CreateDestSrc2(199, dest, mask, dest, def, nullptr, 0, c);
  add->SetOperandSwizzle(2, def);
  add->SetSourceLiteralInt(g, 2, products);
  if (I->TestFlag(kInstTrailingSource) && I->sourceCount) {
    const IrOperand* t = I->Operand(I->sourceCount);
    if (t && t->reg) {
      const uint32_t slot = add->sourceCount + 1;
      add->BindOperandReg(slot, t->reg);
      add->SetOperandSwizzle(slot, t->Selector());
      add->sourceCount = slot;
      add->SetFlag(kInstTrailingSource);
    }
  }
  I->block->InsertInstrAfter(I, add);
  g->BindInstrRegisters(add);
  return true;
}

// ---- Per-component forms: split component c off, then the whole rule on what remains ----

namespace {
bool DivisorIn(const ValueContext* v, uint32_t c, uint32_t* d) {
  if (c > 3 || !v->Written(c) || !v->IsConst(v->values[2][c])) return false;
  *d = v->Pattern(v->values[2][c]);
  return true;
}
// In SSA form readers name the instruction, so component c goes to a clone before it, which the
// rule then rewrites; the instruction keeps the other components over the clone as its trailing
// value.
bool SplitBeforeAndApply(ValueContext* v, uint32_t c, bool (ValueContext::*rule)()) {
  IrInst* I = v->instruction;
  ShaderGraph* g = v->context->graph;
  if (!I->block || I->DestWriteCount() < 2 || !I->DestWritesComponent(c)) return false;
  const bool had = I->TestFlag(kInstTrailingSource) && I->sourceCount > 0;
  if (had && !I->TrailingSourceDef()) return false;
  const bool keep = g->KeepsUseLists();
  IrInst* part = IrInst::Clone(I, *v->context, false);
  part->SetOperandNumberType(0, int32_t(part->id), 0);
  part->SetOperandSwizzle(0, MaskOf(c));
  part->counter = g->passCounter;
  part->uses = keep ? GrowArray::Create(v->context->PassArena(), 2) : nullptr;
  part->valueContexts[0] = part->valueContexts[1] = nullptr;
  for (uint32_t k = 1; k <= part->sourceCount; ++k)
    if (IrInst* d = part->SourceDef(k)) {
      d->AddUse();
      if (keep && d->uses) d->uses->Append(reinterpret_cast<uintptr_t>(part));
    }
  I->block->InsertInstrBefore(I, part);
  part->SetFlag(kInstLinked);
  // The instruction: every written component but c, the rest from the part.
  I->ops[0].selector[c] = 1;
  if (had) {
    I->SetSourceDef(I->sourceCount, part, keep);
    if (!keep) part->AddUse();
  } else {
    I->SetTrailingSource(part, keep);
    if (!keep) part->AddUse();
  }
  I->SetOperandNumberType(I->sourceCount, part->OperandRegNumber(0), part->OperandRegType(0));
  I->SetOperandSwizzle(I->sourceCount, kSelNoneRead);
  ValueContext* own = v->EnsureDefContext(part);
  const bool applied = own && (own->*rule)();
  v->RebuildKey();
  return applied;
}

bool SplitAndApply(ValueContext* v, uint32_t c, bool (ValueContext::*rule)()) {
  ShaderGraph* g = v->context->graph;
  if (g && g->InSsa() && v->instruction->DestWriteCount() > 1) return SplitBeforeAndApply(v, c, rule);
  v->SplitComponent(c);
  if (v->instruction->DestWriteCount() != 1) return false;  // not split: the divisors differ
  return (v->*rule)();
}
}  // namespace

bool ValueContext::UdivByConstComponent(uint32_t c) {
  uint32_t d;
  if (!context->OptionOn(19) || !DivisorIn(this, c, &d) || d > 1) return false;
  return SplitAndApply(this, c, &ValueContext::UdivByZeroOrOne);
}

bool ValueContext::UdivMagicComponent(uint32_t c) {
  uint32_t d;
  if (!context->OptionOn(19) || !DivisorIn(this, c, &d)) return false;
  return SplitAndApply(this, c, d <= 1 ? &ValueContext::UdivByZeroOrOne : &ValueContext::UdivByMagic);
}

bool ValueContext::IntMulPowerOfTwoComponent(uint32_t c) {
  uint32_t d;
  if (!DivisorIn(this, c, &d) || !IsPowerOfTwo(d)) return false;
  return SplitAndApply(this, c, &ValueContext::IntMulByPowerOfTwo);
}

bool ValueContext::UremByConstComponent(uint32_t c) {
  uint32_t d;
  if (!context->OptionOn(19) || !DivisorIn(this, c, &d) || d > 1) return false;
  return SplitAndApply(this, c, &ValueContext::UremByZeroOrOne);
}

bool ValueContext::UremPowerOfTwoComponent(uint32_t c) {
  uint32_t d;
  if (!context->OptionOn(19) || !DivisorIn(this, c, &d) || !IsPowerOfTwo(d)) return false;
  return SplitAndApply(this, c, &ValueContext::UremByPowerOfTwo);
}

bool ValueContext::UremGeneralComponent(uint32_t c) {
  uint32_t d;
  if (!context->OptionOn(19) || !DivisorIn(this, c, &d)) return false;
  return SplitAndApply(this, c, &ValueContext::UremByConst);
}

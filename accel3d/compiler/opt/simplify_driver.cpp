// The per-instruction simplifier: driver, rule pass, constant-result step, the operand tests the
// rules share, the in-place rebuilds and constant evaluation of instruction results.
#include <cmath>
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "swizzle.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kOne = 0x3F800000u;
constexpr int32_t kMaxRuleRuns = 16;

bool BelowLimit(const CompileContext& c) { return !c.graph || c.graph->simplifyCount < c.simplifyLimit; }

}  // namespace

// ---- Operand and constant tests ----

bool ValueContext::SourceIsConstOnWritten(int32_t v, uint32_t j) const {
  if (j >= kValueSlots) return false;
  for (uint32_t c = 0; c < 4; ++c)
    if (Written(c) && values[j][c] != v) return false;
  return true;
}

bool ValueContext::SourceIsUniform(uint32_t j) const {
  if (j >= kValueSlots) return false;
  int32_t first = 0;
  bool seen = false;
  for (uint32_t c = 0; c < 4; ++c) {
    if (!readMask[j][c]) continue;
    if (seen && values[j][c] != first) return false;
    first = values[j][c];
    seen = true;
  }
  return true;
}

bool ValueContext::SourceUniformConst(uint32_t j, uint32_t* pattern) const {
  if (j >= kValueSlots) return false;
  int32_t v = 0;
  bool seen = false;
  for (uint32_t c = 0; c < 4; ++c) {
    if (!Written(c)) continue;
    if (seen && values[j][c] != v) return false;
    v = values[j][c];
    seen = true;
  }
  if (!seen || !IsConst(v)) return false;
  *pattern = Pattern(v);
  return true;
}

bool ValueContext::ScalarSourceConst(uint32_t j, uint32_t* pattern) const {
  if (j == 0 || j > 3) return false;
  uint32_t c = 0;
  if (context->InstrOpPropBits(instruction)) c = j == 1 ? 3 : j == 2 ? 0 : 1;
  if (!IsConst(values[j][c])) return false;
  *pattern = Pattern(values[j][c]);
  return true;
}

bool ValueContext::ScalarSourcesConst() const {
  uint32_t p;
  for (uint32_t j = 1; j <= instruction->SourceCount() && j < kValueSlots; ++j)
    if (!ScalarSourceConst(j, &p)) return false;
  return true;
}

bool ValueContext::DotSourceConst(uint32_t j, uint32_t* pattern) const {
  if (j == 0 || j > 3) return false;
  const int32_t* v = values[j];
  int32_t common;
  switch (instruction->Opcode()) {
    case 23: case 28:
      if (v[0] != v[3] || v[1] != v[3] || v[2] != v[3]) return false;
      common = v[3];
      break;
    case 27:
      if (v[0] != v[2] || v[1] != v[2]) return false;
      common = v[2];
      break;
    case 29:
      if (j == 3) common = v[2];
      else if (v[1] != v[0]) return false;
      else common = v[0];
      break;
    default: return false;
  }
  if (!IsConst(common)) return false;
  *pattern = Pattern(common);
  return true;
}

bool ValueContext::DotSourcesConst() const {
  uint32_t n = instruction->Opcode();
  auto all = [&](uint32_t j, uint32_t count) {
    for (uint32_t c = 0; c < count; ++c)
      if (!IsConst(values[j][c])) return false;
    return true;
  };
  if (n == 23 || n == 28) return all(1, 4) && all(2, 4) && (instruction->SourceCount() < 3 || all(3, 4));
  if (n == 27) return all(1, 3) && all(2, 3);
  if (n == 29) return all(1, 2) && all(2, 2) && IsConst(values[3][2]);
  return false;
}

bool ValueContext::SourcesEqualOnWritten(uint32_t a, uint32_t b) const {
  if (a >= kValueSlots || b >= kValueSlots) return false;
  for (uint32_t c = 0; c < 4; ++c)
    if (Written(c) && values[a][c] != values[b][c]) return false;
  return true;
}

// Two unknown values (number 0) are not the same value, so the result would not be passed through.
// A computed source's number does not carry its negate or abs, nor the result its clamp or scale:
// through any of them the destination does not hold what the instruction writes.
bool ValueContext::DestHoldsSource(uint32_t j) const {
  if (j == 0 || j >= kValueSlots) return false;
  if (instruction->HasOutputModifier() || instruction->SourceHasModifier(j)) return false;
  bool any = false;
  for (uint32_t c = 0; c < 4; ++c) {
    if (!Written(c)) continue;
    if (values[0][c] == 0 || values[0][c] != values[j][c]) return false;
    any = true;
  }
  return any;
}

// The numbered context of the definition behind source j.
const ValueContext* SourceContext(const ValueContext* v, uint32_t j) {
  const IrInst* I = v->instruction;
  const IrInst* d = j < v->slotCapacity && v->sourceDefs[j] ? v->sourceDefs[j] : I->SourceDef(j);
  if (!d) return nullptr;
  const GrowArray* list = d->valueContexts[v->context->UseAltValueLists() ? 1 : 0];
  const auto* p = list && list->size && list->data[0] ? reinterpret_cast<const ValueContext*>(list->data[0]) : nullptr;
  return p && p->numbered ? p : nullptr;
}

// A constant source is compared as its definition holds it, before the slot's modifiers: the rules
// asking look at the modifier flags themselves.
bool ValueContext::SameValueInComponent(uint32_t c, uint32_t a, uint32_t b) const {
  if (c > 3 || a >= kValueSlots || b >= kValueSlots) return false;
  auto raw = [&](uint32_t slot) {
    const int32_t v = values[slot][c];
    if (slot == 0 || !IsConst(v) || instruction->IsPhi() || !instruction->Operand(slot)) return v;
    const ValueContext* P = SourceContext(this, slot);
    // A register read without a definition: the register's last value context.
    const IrOperand* op = instruction->Operand(slot);
    if (!P && !op->def && !(slot < slotCapacity && sourceDefs[slot]) && op->reg) {
      const auto* last = reinterpret_cast<const ValueContext*>(op->reg->NewestValue());
      if (last && last->numbered) P = last;
    }
    const uint32_t s = op->selector[c];
    return P && s < 4 && IsConst(P->dest.value[s]) ? P->dest.value[s] : v;
  };
  const int32_t va = raw(a), vb = raw(b);
  return va != 0 && vb != 0 && va == vb;
}

bool ValueContext::AllComponentsSame(uint32_t a, uint32_t b) const {
  for (uint32_t c = 0; c < 4; ++c)
    if (Written(c) && !SameValueInComponent(c, a, b)) return false;
  return true;
}

bool ValueContext::ComponentSourcesConst(uint32_t c) const {
  uint32_t n = instruction->SourceCount();
  if (n == 0) return false;
  for (uint32_t j = 1; j <= n; ++j)
    if (j >= kValueSlots || !IsConst(values[j][c])) return false;
  return true;
}

namespace {
// The sources an instruction carries, its trailing source aside.
uint32_t CarriedSources(const IrInst* I) {
  uint32_t n = I->sourceCount;
  return I->TestFlag(kInstTrailingSource) && n ? n - 1 : n;
}
}  // namespace

bool ValueContext::LitInputs(uint32_t* slot, uint32_t* comp) const {
  if (instruction->Opcode() != 49) return false;
  if (CarriedSources(instruction) >= 3) {
    slot[0] = 1, slot[1] = 2, slot[2] = 3;
    comp[0] = comp[1] = comp[2] = 0;
  } else {
    slot[0] = slot[1] = slot[2] = 1;
    comp[0] = 0, comp[1] = 1, comp[2] = 3;
  }
  return true;
}

bool ValueContext::LitComponentFoldable(uint32_t c) const {
  uint32_t s[3], k[3];
  if (!LitInputs(s, k)) return false;
  if (c == 0 || c == 3) return true;
  if (c == 1) return IsConst(values[s[0]][k[0]]);
  if (c == 2) return IsConst(values[s[0]][k[0]]) && IsConst(values[s[1]][k[1]]) && IsConst(values[s[2]][k[2]]);
  return false;
}

bool ValueContext::LitSourceConst(uint32_t j, uint32_t* pattern) const {
  if (instruction->Opcode() != 49 || j == 0 || j > 3) return false;
  int32_t v;
  if (CarriedSources(instruction) >= 3) {
    v = values[j][j == 1 ? 0 : j == 2 ? 1 : 3];
  } else {
    if (values[1][0] != values[1][1] || values[1][2] != values[1][3]) return false;
    v = values[1][0];
  }
  if (!IsConst(v)) return false;
  *pattern = Pattern(v);
  return true;
}

bool ValueContext::StripDoubleNegation() {
  IrInst* I = instruction;
  if (I->IsPhi() || I->sourceCount < 2 || !I->SourceNeg(1) || !I->SourceNeg(2)) return false;
  I->SetSourceNeg(1, false);
  I->SetSourceNeg(2, false);
  RebuildKey();
  return true;
}

bool CompareConstPatterns(const IrInst* instruction, uint32_t a, uint32_t b) {
  float x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  switch (IrInst::CompareCode(instruction)) {
    case 0: return x == y;
    case 1: return x != y;
    case 2: return x > y;
    case 3: return x >= y;
    case 4: return x < y;
    case 5: return x <= y;
    case 6: return a == b;  // the integer forms compare the bits
    case 7: return a != b;
    default: return false;
  }
}

uint32_t ClampToUnitIfClamped(const IrInst* instruction, uint32_t p) {
  if (!instruction->clamp) return p;
  float f;
  std::memcpy(&f, &p, 4);
  if (f > 1.0f) return kOne;
  if (f < 0.0f) return 0;
  if (std::isnan(f)) return 0;  // a clamped NaN reads as 0 on the hardware
  return p;
}

uint32_t Log2Ceil(uint32_t a) {
  for (uint32_t i = 0; i < 32; ++i)
    if ((uint64_t(1) << i) >= a) return i;
  return 32;
}

// ---- Rebuilds ----

namespace {

// The numbering walk binds sources without counting their uses (dead-code removal counts them
// afterwards), so a rebuild there must not release the sources it drops: their counters know
// nothing of this read, and releasing would take a use some other reader holds.
bool CountsUses(const CompileContext& c) { return c.graph && c.graph->KeepsUseLists(); }

// The trailing source (flag 0x100), taken off the instruction; false when it has none. Kept in SSA
// form too: there it is the previous value's definition, which the unwritten components read.
bool SavePreviousValueSource(IrInst* I, IrOperand* out) {
  if (!I->TestFlag(kInstTrailingSource) || I->sourceCount == 0) return false;
  *out = *I->Operand(I->sourceCount);
  // Off the instruction with its use: a rebuild that lets the other sources go must not let go
  // of the previous value, which comes back behind the new sources.
  *I->Operand(I->sourceCount) = IrOperand{};
  --I->sourceCount;
  I->ClearFlag(kInstTrailingSource);
  return true;
}

void RestorePreviousValueSource(IrInst* I, const IrOperand& saved) {
  uint32_t k = I->sourceCount + 1;
  *I->EnsureOperand(k) = saved;
  I->sourceCount = k;
  I->SetFlag(kInstTrailingSource);
}

}  // namespace

namespace {

void BindLiteralDef(IrInst* I, uint32_t j, IrInst* l, uint32_t sel, CompileContext& c) {
  ShaderGraph* g = c.graph;
  I->EnsureOperand(j);
  if (g->InSsa()) {
    const bool keep = g->KeepsUseLists();
    I->SetSourceDef(j, l, keep);
    if (!keep) l->BumpUseMark(g->passCounter);  // the use dead-code removal counts
    I->SetOperandNumberType(j, l->ops[0].number, l->ops[0].type);
  } else {
    I->BindOperandReg(j, l->OperandReg(0));
    if (I->OperandReg(j)) I->OperandReg(j)->AddUse(j, I, c);
  }
  I->SetOperandSwizzle(j, sel);
}

}  // namespace

bool BindLiteralSource(IrInst* I, uint32_t j, const uint32_t* patterns, uint32_t kind, uint32_t selector,
                       CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g) return false;
  uint32_t sel = selector;
  IrInst* l = g->FindOrCreateLiteralDef(patterns, kind, &sel);
  if (!l) return false;
  BindLiteralDef(I, j, l, sel, c);
  return true;
}

IrInst* ValueContext::SetSourceLiteralFloat(uint32_t slot, const uint32_t* patterns) {
  IrInst* I = instruction;
  if (!I || slot < 1 || slot > I->sourceCount || !BindLiteralSource(I, slot, patterns, kLitFloat, kSelIdentity, *context))
    return nullptr;
  // Outside SSA form the operand still names the old source's definition: the literal register's
  // own definition is the one to ensure.
  const bool ssa = context->graph && context->graph->InSsa();
  if (!ssa) I->SetSourceDefRaw(slot, nullptr);
  IrInst* d = SourceDefEnsured(slot);
  if (d && !ssa) I->SetSourceDefRaw(slot, d);
  return d;
}

IrInst* ValueContext::ReplaceByMovOfSource(uint32_t source) {
  IrInst* I = instruction;
  IrOperand trailing;
  bool had = SavePreviousValueSource(I, &trailing);
  IrInst::TurnIntoMovOfSource(I, source, !CountsUses(*context), *context);
  I->ClearFlag(kInstTrailingSource);
  if (had) RestorePreviousValueSource(I, trailing);
  RebuildKey();
  return I;
}

IrInst* ValueContext::ReplaceByScaledMov(uint32_t source, int32_t outputScale) {
  ReplaceByMovOfSource(source);
  instruction->outputScale = outputScale;
  return instruction;
}

IrInst* ValueContext::ReplaceByMovOfComponent(uint32_t source, uint32_t component, int32_t outputScale) {
  uint32_t b = component & 3;
  ReplaceByMovOfSource(source);
  instruction->SetOperandSwizzle(1, MakeSelector(b, b, b, b));
  instruction->outputScale = outputScale;
  RebuildKey();
  return instruction;
}

IrInst* ValueContext::ReplaceByBinary(uint32_t opcode, uint32_t a, uint32_t b) {
  IrInst* I = instruction;
  IrOperand oa = *I->Operand(a), ob = *I->Operand(b), trailing;
  bool had = SavePreviousValueSource(I, &trailing);
  I->ChangeOpcode(opcode);
  I->SetOperand(1, oa);
  I->SetOperand(2, ob);
  I->sourceCount = 2;
  I->ClearFlag(kInstTrailingSource);
  if (had) RestorePreviousValueSource(I, trailing);
  RebuildKey();
  return I;
}

IrInst* ValueContext::ReplaceByMovOfLiteral(const uint32_t* patterns, uint32_t kind) {
  IrInst* I = instruction;
  uint32_t sel = kSelIdentity;
  for (uint32_t c = 0; c < 4; ++c)
    if (!Written(c)) sel = (sel & ~(0xFFu << (8 * c))) | (4u << (8 * c));
  // The literal first: without one the instruction stays as it is.
  IrInst* l = context->graph ? context->graph->FindOrCreateLiteralDef(patterns, kind, &sel) : nullptr;
  if (!l) return nullptr;
  IrOperand trailing;
  bool had = SavePreviousValueSource(I, &trailing);
  IrInst::TurnIntoMovOfSource(I, 1, !CountsUses(*context), *context);
  I->ClearFlag(kInstTrailingSource);
  IrOperand* op = I->Operand(1);
  std::memset(op, 0, sizeof(*op));
  BindLiteralDef(I, 1, l, sel, *context);
  if (had) RestorePreviousValueSource(I, trailing);
  for (uint32_t c = 0; c < 4; ++c)
    if (!Written(c)) foldedConst[c] = nullptr;
  RebuildKey();
  return I;
}

// Source 1 reads definition afresh: through its value in SSA form (counting the use), else its register.
static void BindSourceOneToDef(IrInst* I, IrInst* definition, uint32_t selector, bool negate, ShaderGraph* g) {
  IrOperand* op = I->Operand(1);
  std::memset(op, 0, sizeof(*op));
  if (g && g->InSsa()) {
    const bool keep = g->KeepsUseLists();
    I->SetSourceDef(1, definition, keep);
    if (!keep) definition->BumpUseMark(g->passCounter);
    I->SetOperandNumberType(1, definition->ops[0].number, definition->ops[0].type);
  } else {
    I->BindOperandReg(1, definition->OperandReg(0));
  }
  I->SetOperandSwizzle(1, selector);
  I->SetSourceNeg(1, negate);
}

IrInst* ValueContext::ReplaceByMovOfDef(IrInst* definition, uint32_t selector, bool negate) {
  IrInst* I = instruction;
  IrOperand trailing;
  bool had = SavePreviousValueSource(I, &trailing);
  IrInst::TurnIntoMovOfSource(I, 1, !CountsUses(*context), *context);
  I->ClearFlag(kInstTrailingSource);
  BindSourceOneToDef(I, definition, selector, negate, context->graph);
  if (had) RestorePreviousValueSource(I, trailing);
  RebuildKey();
  return I;
}

IrInst* ValueContext::ReplaceByMovOfConstRef(const ConstValue* r) {
  if (!r || !r->literalDef || !r->literalDef->TestFlag(kInstLinked) || r->component > 3) return nullptr;
  return ReplaceByMovOfDef(r->literalDef, r->component * 0x01010101u, r->negate != 0);
}

IrInst* ValueContext::ReplaceMadByAdd(IrInst* definition, uint32_t selector, bool negate) {
  IrInst* I = instruction;
  EnsureDefContext(definition);
  ReplaceByBinary(17, 1, 3);
  BindSourceOneToDef(I, definition, selector, negate, context->graph);
  RebuildKey();
  return I;
}

IrInst* ValueContext::MakeDeadWrite() {
  IrInst* I = instruction;
  if (!I->TestFlag(kInstTrailingSource)) I->AppendSourceReg(I->OperandReg(0));
  // Only computed components stop being written: a component that writes 0.0 or 1.0 (modes 2
  // and 3) still writes it, as the register does not hold that constant already.
  for (uint32_t c = 0; c < 4; ++c)
    if (I->ops[0].selector[c] == 0) I->ops[0].selector[c] = 1;
  RebuildKey();
  return I;
}

// ---- Component splitting ----

// Outside SSA form only: the instruction keeps component c in a new register and a clone after it
// computes the other components over that register.
IrInst* ValueContext::SplitComponent(uint32_t c) {
  IrInst* I = instruction;
  ShaderGraph* g = context->graph;
  if (c > 3 || !Written(c) || I->DestWriteCount() <= 1 || !g || g->InSsa() || !g->regTable || !I->block) return I;
  const int32_t t = I->OperandRegType(0);
  if (t == kRegTypeSr || (t == kRegTypeSbi && I->IsMoveLike())) return I;
  VirtualReg* old = I->OperandReg(0);
  if (!old) return I;
  IrInst* clone = IrInst::Clone(I, *context, false);
  VirtualReg* fresh = g->regTable->Create(0, context->freshCounter++, 0);
  // The instruction: the new register, component c alone.
  I->BindOperandReg(0, fresh);
  I->ops[0].SetSelector(0x01010101u & ~(0xFFu << (8 * c)));
  // The clone: the old register with c unwritten, the new register as its previous value.
  clone->ops[0].selector[c] = 1;
  if (clone->TestFlag(kInstTrailingSource) && clone->sourceCount > 0) {
    clone->BindOperandReg(clone->sourceCount, fresh);
    clone->SetOperandSwizzle(clone->sourceCount, kSelIdentity);
  } else {
    uint32_t slot = clone->sourceCount + 1;
    clone->BindOperandReg(slot, fresh);
    clone->SetOperandSwizzle(slot, kSelIdentity);
    clone->sourceCount = slot;
    clone->SetFlag(kInstTrailingSource);
  }
  I->block->InsertInstrAfter(I, clone);
  g->BindInstrRegisters(I);
  g->BindInstrRegisters(clone);
  RebuildKey();
  return I;
}

// ---- Constant evaluation ----

namespace {

uint32_t ScaleAndClamp(const IrInst* I, uint32_t p, uint8_t* clampChanged) {
  uint32_t scaled;
  IrInst::ApplyOutputScale(&scaled, I, p);
  uint32_t clamped = ClampToUnitIfClamped(I, scaled);
  if (clamped != scaled && clampChanged) *clampChanged = 1;
  return clamped;
}

}  // namespace

bool ValueContext::EvaluateComponentConst(uint32_t c, uint32_t* out, uint8_t* clampChanged) {
  const OpcodeInfo* d = instruction->desc;
  if (!d) return false;
  uint32_t src[kValueSlots] = {};
  for (uint32_t j = 1; j <= instruction->SourceCount() && j < kValueSlots; ++j) src[j] = Pattern(values[j][c]);
  uint32_t r = kNoPattern;  // a fold may succeed without writing (a root of a negative word)
  if (!const_cast<OpcodeInfo*>(d)->FoldComponent(&r, src, *context)) return false;
  *out = ScaleAndClamp(instruction, r, clampChanged);
  return true;
}

bool ValueContext::EvaluateScalarConst(uint32_t* out, uint8_t* clampChanged) {
  const OpcodeInfo* d = instruction->desc;
  if (!d) return false;
  uint32_t src[kValueSlots] = {};
  for (uint32_t j = 1; j <= instruction->SourceCount() && j < 4; ++j)
    if (!ScalarSourceConst(j, &src[j])) return false;
  uint32_t r = kNoPattern;  // a fold may succeed without writing (a root of a negative word)
  if (!const_cast<OpcodeInfo*>(d)->FoldComponent(&r, src, *context)) return false;
  *out = ScaleAndClamp(instruction, r, clampChanged);
  return true;
}

bool ValueContext::EvaluateDotConst(uint32_t* out, uint8_t* clampChanged) {
  const OpcodeInfo* d = instruction->desc;
  if (!d) return false;
  uint32_t rec[3][5] = {};
  for (uint32_t j = 1; j <= 3; ++j) {
    uint32_t flags = 0;
    for (uint32_t c = 0; c < 4; ++c) {
      bool k = j <= instruction->SourceCount() && IsConst(values[j][c]);
      rec[j - 1][c] = k ? Pattern(values[j][c]) : 0;
      if (!k) flags |= uint32_t(1) << (8 * c);
    }
    rec[j - 1][4] = flags;
  }
  uint32_t r = 0;
  if (!const_cast<OpcodeInfo*>(d)->FoldDotProduct(&r, rec[0], rec[1], rec[2], *context)) return false;
  *out = ScaleAndClamp(instruction, r, clampChanged);
  return true;
}

bool ValueContext::EvaluateLitComponent(uint32_t c, uint32_t* out) {
  uint32_t s[3], k[3];
  if (!LitInputs(s, k) || !LitComponentFoldable(c)) return false;
  if (c == 0 || c == 3) {
    *out = kOne;
    return true;
  }
  float x, y, w;
  uint32_t px = Pattern(values[s[0]][k[0]]);
  std::memcpy(&x, &px, 4);
  if (c == 1) {
    *out = x > 0.0f ? px : 0;
    return true;
  }
  uint32_t py = Pattern(values[s[1]][k[1]]), pw = Pattern(values[s[2]][k[2]]);
  std::memcpy(&y, &py, 4);
  std::memcpy(&w, &pw, 4);
  if (!(x > 0.0f && y > 0.0f)) {
    *out = 0;
    return true;
  }
  if (w < -128.0f) w = -128.0f;
  if (w > 128.0f) w = 128.0f;
  long double l = std::log((long double)y) / std::log(2.0L);
  float r = float(std::pow(2.0L, (long double)w * l));
  std::memcpy(out, &r, 4);
  return true;
}

int32_t ValueContext::EvaluateConstantResult(ComponentValues* frame, uint8_t* clampChanged) {
  IrInst* I = instruction;
  CompileContext& c = *context;
  uint32_t n = I->Opcode();
  if (n == 272) return 0;
  auto record = [&](uint32_t k, uint32_t p) {
    frame->Set(k, p);
    foldedConst[k] = ConstValueRecord(c, p);
  };
  auto unfolded = [&]() {
    bool any = false;
    for (uint32_t k = 0; k < 4; ++k) {
      if (!Written(k)) continue;
      any = true;
      if (frame->flags[k] & 1) return 1;
    }
    return any ? 0 : 1;
  };
  if (n == 30 || n == 49 || n == 162 || n == 163) {
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t p;
      // The scale and clamp apply here as on every other route, so the folded values are the result.
      if (n == 49 && LitComponentFoldable(k) && EvaluateLitComponent(k, &p)) record(k, ScaleAndClamp(I, p, clampChanged));
      else frame->flags[k] |= 1;
    }
    return unfolded();
  }
  if (c.OpPropBit7(n) && c.OpHasScalarResult(n)) {
    uint32_t p;
    if (!DotSourcesConst() || !EvaluateDotConst(&p, clampChanged)) return 1;
    for (uint32_t k = 0; k < 4; ++k) record(k, p);
    return 0;
  }
  if (!c.OpIsTransUnit(n)) {
    if (c.OpUnitClass(n) == 10) {
      uint32_t src[kValueSlots * 4];
      for (uint32_t k = 0; k < kValueSlots * 4; ++k) src[k] = kNoPattern;
      bool xy = I->SourceCount() > 0;
      for (uint32_t j = 1; j <= I->SourceCount() && j < kValueSlots; ++j)
        for (uint32_t k = 0; k < 4; ++k) {
          if (IsConst(values[j][k])) src[j * 4 + k] = Pattern(values[j][k]);
          else if (k < 2) xy = false;
        }
      for (uint32_t k = 0; k < 4; ++k) frame->flags[k] |= 1;
      if (xy)
        for (uint32_t k = 0; k < 4; ++k) {
          if (!Written(k)) continue;
          uint32_t p = kNoPattern;
          if (const_cast<OpcodeInfo*>(I->desc)->FoldDoubleWord(&p, src, c, k) && p != kNoPattern)
            record(k, ScaleAndClamp(I, p, clampChanged));
        }
      return unfolded();
    }
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t p;
      uint8_t changed = 0;
      if (ComponentSourcesConst(k) && EvaluateComponentConst(k, &p, &changed)) {
        record(k, p);
        if (Written(k) && changed) *clampChanged = 1;
      } else {
        frame->flags[k] |= 1;
      }
    }
    return unfolded();
  }
  uint32_t p = kNoPattern;
  uint8_t changed = 0;
  if (!ScalarSourcesConst() || !EvaluateScalarConst(&p, &changed) || p == kNoPattern) return 1;
  *clampChanged = changed;
  for (uint32_t k = 0; k < 4; ++k) record(k, p);
  return 0;
}

// ---- Materialisation and the constant-result step ----

IrInst* ValueContext::MaterialiseConstantResult(ComponentValues* frame) {
  CompileContext& c = *context;
  uint32_t selector = kSelIdentity;
  for (uint32_t k = 0; k < 4; ++k)
    if (!Written(k)) selector = (selector & ~(0xFFu << (8 * k))) | (4u << (8 * k));
  if (selector == kSelNoneRead) return nullptr;
  // The address conversions give integers: their literal says so, for the readers of the index.
  // As a float literal the integer reads as a denormal, which no index load takes as a whole index.
  if (instruction->Opcode() == 243 || instruction->Opcode() == 244)
    return ReplaceByMovOfLiteral(frame->values, kLitInt);
  ChipInfo* t = c.target;
  uint32_t sel = selector;
  if (t)
    if (IrInst* d = t->MaterializeConstant(c.graph, frame, &sel)) return ReplaceByMovOfDef(d, sel, false);
  ComponentValues negated = *frame;
  for (uint32_t k = 0; k < 4; ++k)
    if (Written(k)) negated.values[k] ^= 0x80000000u;
  sel = selector;
  if (t)
    if (IrInst* d = t->MaterializeConstant(c.graph, &negated, &sel)) return ReplaceByMovOfDef(d, sel, true);
  // One pattern in every written component: the constant's own record says how it is written.
  uint32_t h = 0;
  bool one = true, first = true;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!Written(k)) continue;
    if (!first && frame->values[k] != h) one = false;
    h = frame->values[k];
    first = false;
  }
  if (one && !first) {
    ConstValue* r = ConstValueRecord(c, h);
    IrInst* made = nullptr;
    if (r && r->availability && (r->derivation & 0xF)) {
      ConstValue* base = ConstValueRecord(c, r->literalPattern);
      if (base && (base->availability & 1)) {
        const uint32_t all[4] = {base->literalPattern, base->literalPattern, base->literalPattern, base->literalPattern};
        made = ReplaceByMovOfLiteral(all);
      } else {
        made = ReplaceByMovOfConstRef(base);
      }
      if (made && (r->derivation & 1)) made->SetSourceNeg(1, !made->SourceNeg(1));
      if (made && (r->derivation & 2)) made->outputScale = r->outputScale;
    } else if (r && r->availability == 2) {
      made = ReplaceByMovOfConstRef(r);
    }
    if (made) {
      RebuildKey();
      return made;
    }
  }
  // Every target reads a literal register, so the folded values become one.
  return ReplaceByMovOfLiteral(frame->values);
}

bool ValueContext::FoldConstantResult(ComponentValues* frame) {
  IrInst* I = instruction;
  CompileContext& c = *context;
  uint8_t clampChanged = 0;
  bool all = EvaluateConstantResult(frame, &clampChanged) == 0;
  if (all && I->clamp && !clampChanged) {
    I->clamp = 0;
    RebuildKey();
  }
  if (I->IsMoveLike()) return false;
  if (all) {
    // The folded values include the output scale and clamp: the move gets neither again.
    const int32_t scale = I->outputScale;
    const uint32_t clamp = I->clamp;
    I->outputScale = 0;
    I->clamp = 0;
    if (MaterialiseConstantResult(frame)) {
      RebuildKey();
      return true;
    }
    I->outputScale = scale;
    I->clamp = clamp;
    return false;
  }
  // A partly constant instruction is split outside SSA form under option 72 or 96: the first folded
  // component stays with the instruction and becomes a move of a literal.
  ShaderGraph* g = c.graph;
  if (!g || g->InSsa() || !(c.OptionOn(72) || c.OptionOn(96))) return false;
  for (uint32_t k = 0; k < 4; ++k)
    if (Written(k) && !(frame->flags[k] & 1)) {
      SplitComponent(k);
      break;
    }
  for (uint32_t k = 0; k < 4; ++k)
    if (Written(k) && (frame->flags[k] & 1)) return false;
  const int32_t scale = I->outputScale;
  const uint32_t clamp = I->clamp;
  I->outputScale = 0;
  I->clamp = 0;
  if (!MaterialiseConstantResult(frame)) {
    I->outputScale = scale;
    I->clamp = clamp;
    return false;
  }
  ++g->simplifyCount;
  RebuildKey();
  return true;
}

// ---- Driver ----

bool ValueContext::RuleRun() {
  IrInst* I = instruction;
  CompileContext& c = *context;
  if (I->DestMask() == 0x01010101u) return false;
  ComponentValues frame;
  ComponentValues::Clear(&frame);
  if (I->Opcode() != 272 && FoldConstantResult(&frame)) return false;
  const OpcodeInfo* d = c.OpcodeInfoOf(I->Opcode());
  if (d) {
    int32_t hook = const_cast<OpcodeInfo*>(d)->SimplifyHook(this, &frame, c);
    if (hook == 0 || hook == 2) return false;
    if (hook == 1) return true;
  }
  const uint32_t n = I->Opcode();
  const bool strict = (n == 183 || n == 262) && c.CanUseFeature106For(I);
  switch (n) {
    case 18: case 183:
      StripDoubleNegation();
      if (!strict && MulByZero()) return false;
      if (MulByOne()) return false;
      if (c.OptionOn(16) && MulByPowerOfTwo()) return false;
      for (uint32_t k = 0; k < 4 && BelowLimit(c); ++k) {
        if (!Written(k) || !(frame.flags[k] & 1)) continue;
        if (!strict && MulByZeroComponent(k)) continue;
        if (MulByOneComponent(k)) continue;
        if (c.OptionOn(16)) MulByPowerOfTwoComponent(k);
      }
      break;
    case 19: case 262:
      StripDoubleNegation();
      if (!strict) {
        if (MadByZero()) return false;
        if (MadAddZero()) return true;
      }
      if (MadByOne()) return true;
      if (MadOfConstants()) return true;
      for (uint32_t k = 0; k < 4 && BelowLimit(c); ++k) {
        if (!Written(k) || !(frame.flags[k] & 1)) continue;
        if (strict) {
          MadByOneComponent(k);
          continue;
        }
        if (MadByZeroComponent(k) || MadAddZeroComponent(k)) continue;
        MadByOneComponent(k);
      }
      break;
    case 22: case 24: {
      const bool max = n == 22;
      if ((max ? MaxBySignClass() : MinBySignClass()) || MaxMinOfSame() || MaxMinOfOpposites(max)) return false;
      for (uint32_t k = 0; k < 4 && BelowLimit(c); ++k) {
        if (!Written(k) || !(frame.flags[k] & 1)) continue;
        if (MaxMinOfSameComponent(k)) continue;
        if (max) MaxOfOppositesComponent(k);
        else MinOfOppositesComponent(k);
      }
      break;
    }
    case 27:
      StripDoubleNegation();
      if (Dp3BasisVector()) return false;
      if (DotByPowerOfTwo()) return true;
      break;
    case 28:
      StripDoubleNegation();
      if (Dp4BasisVector()) return false;
      if (DotByPowerOfTwo() || Dp4ToDp3()) return true;
      break;
    case 35: case 36: case 37: case 256: case 257: case 258:
      if (SelectBySignClass(-1) || SelectOfSame() || SelectOfAbs()) return false;
      for (uint32_t k = 0; k < 4 && BelowLimit(c); ++k) {
        if (!Written(k) || !(frame.flags[k] & 1)) continue;
        if (!SelectBySignClass(int32_t(k))) SelectOfSameComponent(k);
      }
      break;
    case 134:
      if (FoldIfOfTwo() || FoldIfOfSame()) return false;
      RefineIfCompareCode();
      break;
    case 135:
      if (FoldIfOnZero()) return false;
      RecordBranchFacts();
      break;
    default: break;
  }
  for (uint32_t k = 0; k < 4 && BelowLimit(c); ++k)
    if (!(frame.flags[k] & 1)) foldedConst[k] = ConstValueRecord(c, frame.values[k]);
  return false;
}

bool ValueContext::Simplify() {
  if (!context || !instruction || !context->OptionOn(11)) return false;
  RebuildKey();
  if (FoldConstantIndices()) RebuildKey();
  if (CanonicaliseSelectors()) RebuildKey();
  ForwardStoredValues();
  ReassociateIndexAddress();
  int32_t runs = 0;
  while (runs < kMaxRuleRuns) {
    ++runs;
    if (!RuleRun()) break;
  }
  lastRuleRuns = runs;
  if (CleanMoveAndClamp()) RebuildKey();
  if (PlaceLiteralConstants()) RebuildKey();
  if (SimplifyModifiersAndConstants()) RebuildKey();
  instruction->EnsureValueContext(*context);
  return true;
}

// The record of a literal definition's component: available as a literal of that definition
// unless it already is one of its own or was derived.
ConstValue* ValueContext::ConstBroadcastResult(uint32_t c) {
  IrInst* I = instruction;
  if (!I || !context || c > 3) return nullptr;
  const auto* words = reinterpret_cast<const LiteralWords*>(I->classData);
  const uint32_t pattern = words->pairs[c].value;
  ConstValue* r = ConstValueRecord(*context, pattern);
  if (!r || (r->availability && !r->derivation)) return r;
  r->availability = 2;
  r->reg = I->OperandRegNumber(0);
  r->literalDef = I;
  r->component = c;
  r->literalPattern = pattern;
  r->derivation = 0;
  r->negate = 0;
  r->outputScale = 0;
  context->TargetValueHook(r);
  return r;
}

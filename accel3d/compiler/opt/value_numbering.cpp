// Value numbering of one instruction during SSA renaming: its result, previous and destination
// values, and the reuse of an earlier instruction of a dominating block that leaves the same
// values, so that the later one is removed and its readers take the earlier one.
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
template <typename T>
T* As(uintptr_t w) { return reinterpret_cast<T*>(w); }

uint32_t OperationHash(uintptr_t e) { return As<ValueContext>(e)->KeyHash(); }
int32_t OperationEqual(uintptr_t e, uintptr_t k) { return !ValueContext::KeyEqual(As<ValueContext>(e), As<ValueContext>(k)); }
uint32_t DestValueHash(uintptr_t e) {
  const int32_t v = As<ValueContext>(e)->dest.value[0];
  return uint32_t(v < 0 ? -int64_t(v) : v);
}
int32_t DestValueEqual(uintptr_t e, uintptr_t k) { return !ValueContext::DestValuesEqual(As<ValueContext>(e), As<ValueContext>(k)); }
uint32_t PermutedHash(uintptr_t e) {
  uint32_t m = 0;
  for (int32_t v : As<ValueContext>(e)->dest.value) {
    const uint32_t a = uint32_t(v < 0 ? -int64_t(v) : v);
    if (a > m) m = a;
  }
  return m;
}
int32_t PermutedEqual(uintptr_t e, uintptr_t k) {
  return ValueContext::ComponentPermutation(As<ValueContext>(k), As<ValueContext>(e)) == 0x04040404u;
}

ScopeTables* ScopeAt(ValueTables* t, int32_t i) {
  return t && i >= 0 && uint32_t(i) < t->scopes->size ? As<ScopeTables>(t->scopes->data[i]) : nullptr;
}

bool Live(const IrInst* i) { return i && i->TestFlag(kInstLinked) && i->block; }

bool FreshResult(const IrInst* I) {
  const uint32_t op = I->Opcode();
  const int32_t t = I->OperandRegType(0);
  if (op == 131 || op == 175) return true;
  if (I->DescHas(kFb4, 0x02) && (t == 47 || t == 77 || t == 43 || t == 63 || t == 95)) return true;
  return I->DescHas(kFb1, 0x40) || I->DescHas(kFb3, 0x10);
}

// A phi is numbered only over sources that all have numbered definitions.
bool PhiComplete(const ValueContext* v) {
  const IrInst* I = v->instruction;
  if (!I->sourceCount) return false;
  for (uint32_t j = 1; j <= I->sourceCount; ++j) {
    const IrInst* d = I->SourceDef(j);
    if (!d || j >= v->slotCapacity) return false;
    const ValueContext* dv = d->ValueContextAt(0);
    if (!dv || !dv->numbered) return false;
  }
  return true;
}

bool IsLiteralResult(const IrInst* I) {
  const int32_t t = I->OperandRegType(0);
  return I->IsLiteralDef() && (t == 2 || t == kRegTypeLiteral || t == 56);
}

// Only free definitions of allocatable registers are merged: a physical register or a fixed write
// may be written again on a path between the two.
bool MergeCandidate(const ValueContext* v) {
  const IrInst* I = v->instruction;
  const int32_t t = I->OperandRegType(0);
  if (!RegTypeIsAllocatable(t) || I->TestFlag(kInstFixedA) || I->TestFlag(kInstNotAllocatable) ||
      I->TestFlag(kInstFixedB) || I->DescHas(kFb4, 0x04) || I->DescHas(kFb1, 0x20 | 0x40))
    return false;
  if (!I->OperandReg(0) || v->key.destType || v->key.tag) return false;
  // Every written component must stand for a value, not a marker.
  for (uint32_t k = 0; k < 4; ++k) {
    if (!I->DestWritesComponent(k)) continue;
    const int32_t x = v->dest.value[k];
    if (x > kFirstConstValue && x < kFirstComputedValue) return false;
  }
  return true;
}

}  // namespace

// ---- result, previous and destination values ----

int32_t ValueContext::PhiCommonValue(uint32_t c) const {
  if (!instruction || c > 3 || slotCount < 2) return 0;
  const int32_t v = values[1][c];
  for (uint32_t j = 2; j < slotCount; ++j)
    if (values[j][c] != v) return 0;
  return v >= kFirstComputedValue || v <= kFirstConstValue ? v : 0;
}

int32_t ValueContext::SourceComponentValue(uint32_t s, uint32_t c) {
  IrInst* I = instruction;
  CompileContext& cc = *context;
  if (s >= slotCount || c > 3) return 0;
  const int32_t v = values[s][c];
  if (v <= kFirstConstValue) {
    uint32_t p = Pattern(v);
    if (p == kNoPattern) return 0;
    IrInst::ApplyOutputScale(&p, I, p);
    const uint32_t scaled = p;
    p = ClampToUnitIfClamped(I, p);
    if (Written(c)) clampNotes |= uint8_t(p == scaled ? 1u << c : 0x10u << c);
    ConstValue* r = ConstValueRecord(cc, p);
    return r ? r->number : 0;
  }
  if (!I->HasOutputModifier() && !I->SourceHasModifier(s)) {
    knownValue[c] = FindValueByNumber(cc, v);
    return v;
  }
  ValueRecord* r = ComponentValue(cc, c, this);
  knownValue[c] = r;
  return r ? r->number : 0;
}

// A select whose condition is a constant in component c is the value of the source it picks.
// The condition's patterns that the float compare and the bitwise test read differently (-0.0,
// NaN), and the selects that may compare as integers, are left to the general numbering.
int32_t ValueContext::ConstantConditionValue(uint32_t c) {
  IrInst* I = instruction;
  const uint32_t op = I->Opcode();
  if (!(op >= 35 && op <= 37) && op != 256) return 0;
  if (slotCount < 4 || c > 3 || !IsConst(values[1][c])) return 0;
  const uint32_t p = Pattern(values[1][c]);
  if (p == kNoPattern || p == 0x80000000u || ((p & 0x7F800000u) == 0x7F800000u && (p & 0x7FFFFFu))) return 0;
  return SourceComponentValue(CompareConstPatterns(I, p, 0) ? 2 : 3, c);
}

void ValueContext::StoreComponentProperties(uint32_t c, const ValueRecord* r) {
  if (!r || c > 3) return;
  result.sign[c] = r->signClass;
  result.range[c] = r->rangeClass;
  result.additive[c] = r->additive;
  result.addend[c] = r->addend;
  result.multiplicative[c] = r->multiplicative;
  result.factor[c] = r->factor;
  result.baseValue[c] = r->baseValue;
  result.baseComponent[c] = int32_t(r->baseComponent);
  result.baseDef[c] = r->baseDef;
}

bool ValueContext::DropNeedlessClamp() {
  IrInst* I = instruction;
  if (!I->clamp || !context->graph || context->graph->InSsa() || (clampNotes & 0xF0u)) return false;
  for (uint32_t k = 0; k < 4; ++k)
    if (Written(k) && (!(clampNotes & (1u << k)) || !IsConst(result.value[k]))) return false;
  I->clamp = 0;
  key.clamp = 0;
  return true;
}

void ValueContext::ComputeResult() {
  IrInst* I = instruction;
  CompileContext& c = *context;
  const bool phi = I->IsPhi();
  clampNotes = 0;
  if ((phi && !PhiComplete(this)) || FreshResult(I)) {
    for (uint32_t k = 0; k < 4; ++k) {
      ValueRecord* r = ValueByNumber(c, c.NextValueNumber());
      if (r) r->owner = this;
      result.value[k] = r ? r->number : 0;
      knownValue[k] = r;
    }
    return;
  }
  if (I->DescHas(kFb3, 0x20)) {
    for (uint32_t k = 0; k < 4; ++k) {
      result.value[k] = 2;
      if (!Written(k)) continue;
      for (uint32_t j = 1; j < slotCount; ++j) {
        const IrOperand* op = I->Operand(j);
        if (!op || op->selector[k] == 4) continue;
        // A modified source or scaled result is a value of its own.
        if (I->HasOutputModifier() || I->SourceHasModifier(j)) {
          ValueRecord* r = ComponentValue(c, k, this);
          result.value[k] = r ? r->number : 0;
        } else {
          result.value[k] = values[j][k];
        }
        break;
      }
    }
    return;
  }
  if (I->DescHas(kFb4, 0x04)) {
    for (int32_t& v : result.value) v = 1;
    return;
  }
  if (IsLiteralResult(I)) {
    const auto* words = reinterpret_cast<const LiteralWords*>(I->classData);
    for (uint32_t k = 0; k < 4; ++k) {
      if (I->OperandRegType(0) == kRegTypeLiteral && ((words->mask >> k) & 1u)) {
        ConstValue* r = ConstBroadcastResult(k);
        result.value[k] = r ? r->number : 0;
      } else {
        ValueRecord* r = ComponentValue(c, k, this);
        knownValue[k] = r;
        result.value[k] = r ? r->number : 0;
      }
    }
    ResultSignClasses();
    ResultRangeClasses();
    return;
  }
  const uint32_t op = I->Opcode();
  const bool one = (c.OpIsTransUnit(op) && !c.OpIsDoubleFamily(op)) || c.OpHasScalarResult(op) ||
                   I->AllSourcesReplicated() || AllSourcesUniform();
  uint32_t first = 0;
  while (first < 4 && !Written(first)) ++first;
  if (first == 4) first = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    if (one && k != first) continue;
    int32_t v = 0;
    if (phi) v = PhiCommonValue(k);
    if (v == 0 && !phi && (I->IsMoveLike() || op == 327 || (I->DescHas(kFb4, 0x02) && I->OperandRegType(0) == 94)))
      v = SourceComponentValue(1, k);
    if (v == 0 && !phi) v = ConstantConditionValue(k);
    if (v == 0 && foldedConst[k]) v = foldedConst[k]->number;
    if (v == 0) {
      ValueRecord* r = ComponentValue(c, k, this);
      knownValue[k] = r;
      v = r ? r->number : 0;
      // A new record takes the classes its sources give it; an earlier equal one has them.
      if (r && r->owner == this && r->component == int32_t(k)) {
        r->signClass = ComponentSignClass(k);
        r->rangeClass = ComponentRangeClass(k, nullptr);
      }
    }
    result.value[k] = v;
    if (v >= kFirstComputedValue && !knownValue[k]) knownValue[k] = FindValueByNumber(c, v);
  }
  if (one)
    for (uint32_t k = 0; k < 4; ++k) {
      if (k == first) continue;
      result.CopyComponent(result, k, first);
      knownValue[k] = knownValue[first];
      const uint32_t notes = clampNotes >> first & 0x11u;
      clampNotes = uint8_t((clampNotes & ~(0x11u << k)) | (notes << k));
    }
  DropNeedlessClamp();
  PrepareProperties();
  for (uint32_t k = 0; k < 4; ++k)
    if (result.value[k] >= kFirstComputedValue && !phi && knownValue[k]) StoreComponentProperties(k, knownValue[k]);
  ResultSignClasses();
  ResultRangeClasses();
}

ValueContext* ValueContext::FindOrComputeResult(ShaderGraph* g, bool compute) {
  IrInst* I = instruction;
  ValueTables* t = context ? ValueTablesOf(*context) : nullptr;
  const bool searchable = !IsNotReusable() && IsNumberable(I) && (!I->IsPhi() || PhiComplete(this));
  if (searchable && t) {
    for (int32_t s = scopeIndex; s >= lowestScope && s >= 0; --s) {
      ScopeTables* scope = ScopeAt(t, s);
      if (!scope) continue;
      auto* hit = As<ValueContext>(scope->operation.Find(W(this)));
      if (!hit || (I->IsPhi() && hit->instruction->block != I->block)) continue;
      result.CopyFrom(hit->result);
      std::memcpy(knownValue, hit->knownValue, sizeof(knownValue));
      return hit;
    }
  }
  if (!compute) return nullptr;
  ComputeResult();
  (void)g;
  if (searchable)
    if (ScopeTables* own = ScopeAt(t, scopeIndex)) own->operation.Insert(W(this));
  return nullptr;
}

void ValueContext::ComputePreviousValues() {
  IrInst* I = instruction;
  if (!I->TestFlag(kInstTrailingSource) || !I->sourceCount) {
    for (int32_t& v : prev.value) v = 1;
    return;
  }
  const uint32_t n = I->sourceCount;
  const IrInst* d = I->SourceDef(n);
  const ValueContext* v = d ? d->ValueContextAt(0) : nullptr;
  if (v && v->numbered && Live(d)) {
    prev.CopyFrom(v->dest);
    return;
  }
  // The trailing register's values as the key saw them (the identity selector reads each one).
  for (uint32_t k = 0; k < 4; ++k) prev.value[k] = n < slotCapacity ? values[n][k] : 2;
}

void ValueContext::StoreDestValues() {
  IrInst* I = instruction;
  const bool all = I->DescHas(kFb3, 0x08) || (I->DescHas(kFb4, 0x02) && I->OperandRegType(0) == 94) ||
                   I->Opcode() == 327 || (I->IsMoveLike() && I->OperandRegType(0) == 77);
  if (all) {
    dest.CopyFrom(result);
  } else {
    const bool trailing = I->TestFlag(kInstTrailingSource);
    // Numbering runs during renaming, where the graph is in SSA form already.
    const bool literal = I->IsLiteralDef() && ((context->graph && context->graph->InSsa()) || scopeIndex >= 0);
    for (uint32_t k = 0; k < 4; ++k) {
      if (Written(k) || literal) {
        dest.CopyComponent(result, k, k);
      } else if (trailing) {
        dest.CopyComponent(prev, k, k);
      } else {
        ValueSet blank;
        blank.Init();
        dest.CopyComponent(blank, k, k);
        dest.value[k] = 2;
      }
    }
  }
  numbered = true;
  GrowArray* list = I->EnsureValueContext(*context);
  *list->At(0) = W(this);
}

// ---- binding ----

ValueContext* ValueContext::EnsureDefContext(IrInst* d) {
  if (!d || !context) return nullptr;
  CompileContext& c = *context;
  const bool ssa = c.graph && c.graph->InSsa();
  ValueContext* v = d->ValueContextAt(0);
  VirtualReg* r = d->OperandReg(0);
  const bool registerKnows = ssa || !r || (r->values && r->values->size);
  if (v && v->numbered && registerKnows) return v;
  v = Create(d, kSelIdentity, c);
  v->Init(d, c);
  v->RebuildKey();
  v->ComputeResult();
  v->ComputePreviousValues();
  v->StoreDestValues();
  if (!ssa && r && d->block) r->PushBlockValue(d->block, W(v), c);
  return v;
}

namespace {

void BindSource(IrInst* I, uint32_t j, IrInst* d, CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (g && g->InSsa()) {
    I->SetSourceDef(j, d, g->KeepsUseLists());
    I->SetOperandNumberType(j, d->ops[0].number, d->ops[0].type);
  } else {
    I->BindOperandReg(j, d->OperandReg(0));
  }
}

}  // namespace

IrInst* ValueContext::SourceDefEnsured(uint32_t j) {
  IrInst* I = instruction;
  if (!I || !context || j < 1 || j > I->sourceCount) return nullptr;
  IrInst* d = I->SourceDef(j);
  const bool ssa = context->graph && context->graph->InSsa();
  if (!ssa && !d) {
    const VirtualReg* r = I->OperandReg(j);
    if (r && r->defs && r->defs->size) d = As<IrInst>(r->defs->data[0]);
  }
  if (!d) return nullptr;
  EnsureDefContext(d);
  const uint32_t selector = I->GetOperandSwizzle(j);
  BindSource(I, j, d, *context);
  I->SetOperandSwizzle(j, selector);
  if (j < slotCapacity) sourceDefs[j] = d;
  return d;
}

void ValueContext::SetSourceDefWithSelector(uint32_t j, IrInst* d, uint32_t selector, bool negate, bool absolute) {
  IrInst* I = instruction;
  if (!I || !context || !d || j < 1) return;
  EnsureDefContext(d);
  BindSource(I, j, d, *context);
  I->SetOperandSwizzle(j, selector);
  I->SetSourceNeg(j, negate);
  I->SetSourceAbs(j, absolute);
  if (j < slotCapacity) sourceDefs[j] = d;
}

// ---- tests ----

bool ValueContext::IsNotReusable() const {
  const IrInst* I = instruction;
  for (uint32_t j = 1; j <= I->sourceCount; ++j)
    if (!I->SourceDef(j)) return false;
  const uint32_t op = I->Opcode();
  return I->DescHas(kFb2, 0x02 | 0x04) || I->DescHas(kFb1, 0x20 | 0x40) || I->DescHas(kFb3, 0x10) ||
         I->DescHas(kFb4, 0x02 | 0x40) || I->OperandRegType(0) == 77 || op == 131 || op == 175;
}

bool ValueContext::AllSourcesUniform() const {
  const IrInst* I = instruction;
  if (!I || !context || !I->sourceCount || context->OpPropBit7(I->Opcode())) return false;
  for (uint32_t j = 1; j <= I->sourceCount; ++j) {
    if (j >= slotCount || !SourceIsUniform(j)) return false;
    // Markers and missing values name no value two components could share.
    for (uint32_t k = 0; k < 4; ++k)
      if (readMask[j][k] && values[j][k] < kFirstComputedValue && values[j][k] > kFirstConstValue) return false;
  }
  return true;
}

bool ValueContext::ReadsAddrOrTri() const {
  const int32_t t = instruction->OperandRegType(1);
  return instruction->DescHas(kFb4, 0x02) && (t == 47 || t == 77);
}


// The earlier move must be the register's last value, made in this block with no write of TRI
// between: a write of the register in a block between the two that does not dominate this one
// leaves no value on the register's stack here (nothing places a phi for a register that is only
// written), and a write through another TRI register may reach the same element.
bool ValueContext::CheckTriReuse(const ValueContext* earlier) const {
  const IrInst* I = instruction;
  const VirtualReg* d = I->OperandReg(0);
  const IrInst* E = earlier ? earlier->instruction : nullptr;
  if (!d || !E || d->NewestValue() != W(earlier) || E->block != I->block) return false;
  uint32_t steps = 0;
  for (const IrInst* i = E->NextInst(); i != I; i = i->NextInst()) {
    if (!i || i == I->block->endMarker || ++steps > 256) return false;
    if (i->TestFlag(kInstLinked) && i->OperandRegType(0) == 77) return false;
  }
  return true;
}

// A write of nothing, or a fixed write of a shader-model input that no source flag asks for.
bool ValueContext::RemoveDeadWrite() {
  IrInst* I = instruction;
  ShaderGraph* g = context->graph;
  if (!g || !Live(I)) return false;
  if (I->Opcode() == 116) {
    for (uint32_t k = 0; k < 4; ++k)
      if (I->DestWritesComponent(k)) return false;
    I->ClearFlag(kInstPinnedDef);
  } else if (I->TestFlag(kInstFixedA) && I->OperandRegType(0) == 64 && !g->sourceFlagByte) {
    I->ClearFlag(kInstInFixedList);
    if (g->shaderType != 2) g->RemoveFixedDef(I);
  } else {
    return false;
  }
  if (VirtualReg* d = I->OperandReg(0)) d->RemoveDef(I);
  I->Remove(*context);
  return true;
}

// A memory access whose last address component reads a known 0.0 or -0.0 takes the base form,
// which does not read it; three opcodes keep their address's third part in w there.
bool ValueContext::DropZeroAddressComponent() {
  IrInst* I = instruction;
  if (!I || !context || !context->target || I->sourceCount < 1 || slotCount < 2) return false;
  const uint32_t op = I->Opcode();
  const uint32_t base = IrOpcodeBaseMemOp(op);
  if (!context->target->HasHardwareOpcode(base, *context)) return false;
  const int32_t w = values[1][3];
  if (!IsConst(w) || (Pattern(w) & 0x7FFFFFFFu) != 0) return false;
  uint32_t sel = I->GetOperandSwizzle(1);
  if (op == 282 || op == 303 || op == 318) sel = (sel & 0x0000FFFFu) | ((sel & 0x00FF0000u) << 8) | (4u << 16);
  else sel = (sel & 0x00FFFFFFu) | (4u << 24);
  I->SetOperandSwizzle(1, sel);
  I->SetOpcode(base);
  RebuildKey();
  return true;
}

// ---- scopes ----

ScopeTables* NewScopeTables(CompileContext& c, uint32_t buckets) {
  BumpArena* a = c.ShaderArena();
  auto* s = static_cast<ScopeTables*>(a->AllocZeroed(1, sizeof(ScopeTables)));
  s->operation.Construct(a, OperationEqual, OperationHash, buckets);
  s->destValues.Construct(a, DestValueEqual, DestValueHash, buckets);
  s->permuted.Construct(a, PermutedEqual, PermutedHash, buckets);
  return s;
}

void ShaderGraph::EnterValueScope(IrBlock* b) {
  CompileContext& c = *context;
  if (!c.OptionOn(9)) return;
  ValueTables* t = ValueTablesOf(c);
  if (!t) return;
  uint32_t n = 0;
  for (IrInst* i = b->startMarker ? b->startMarker->NextInst() : nullptr; i && i != b->endMarker; i = i->NextInst()) ++n;
  BumpArena* a = c.ShaderArena();
  auto* s = static_cast<ScopeTables*>(a->AllocZeroed(1, sizeof(ScopeTables)));
  s->operation.Construct(a, OperationEqual, OperationHash, n);
  s->destValues.Construct(a, DestValueEqual, DestValueHash, n);
  s->permuted.Construct(a, PermutedEqual, PermutedHash, n);
  t->scopes->Append(W(s));
}

void ShaderGraph::LeaveValueScope() {
  if (!context->OptionOn(9) || !valueTables || !valueTables->scopes->size) return;
  valueTables->scopes->RemoveAt(valueTables->scopes->size - 1);
}

// ---- numbering one instruction ----

namespace {

// The earlier context takes over: the destination register's value in the block is the earlier
// one, and the instruction goes.
bool ReuseEqual(ShaderGraph* g, ValueContext* v, ValueContext* earlier) {
  IrInst* I = v->instruction;
  IrInst* E = earlier->instruction;
  if (!Live(E) || E == I) return false;
  if (I->TestFlag(kInstPinnedDef) || I->TestFlag(kInstInFixedList) || I->TestFlag(kInstPinned)) return false;
  VirtualReg* d = I->OperandReg(0);
  IrBlock* b = I->block;
  if (!d || !b) return false;
  ValueTables* t = g->valueTables;
  if (I->IsPhi()) ++t->phiMerges;
  else ++t->merges;
  if (I->DescHas(kFb3, 0x02)) E->flags[1] |= 0x80;
  b->AddLiveReg(d, earlier);
  d->RemoveDef(I);
  I->Remove(*g->context);
  if (!E->IsMoveLike()) E->BumpUseMark(g->passCounter);
  return true;
}

}  // namespace

namespace {

// The numbering walk binds each source before an instruction is numbered, so its rewrites are
// made in SSA form although the graph is flagged so only when renaming ends.
struct SsaFlagDuringNumbering {
  ShaderGraph* g;
  uint32_t saved;
  explicit SsaFlagDuringNumbering(ShaderGraph* graph) : g(graph), saved(graph->flags[0]) { g->flags[0] |= kGraphSsa; }
  ~SsaFlagDuringNumbering() { g->flags[0] = (g->flags[0] & ~kGraphSsa) | (saved & kGraphSsa); }
};

// AR and SBI writes are numbered for their register alone: compared only with its last value.
bool NumberedOnlyAsIndexWrite(const IrInst* I) {
  const int32_t t = I->OperandRegType(0);
  if (t != 93 && t != 94) return false;
  return !(RegTypeIsAllocatable(t) && !I->TestFlag(kInstFixedA) && !I->TestFlag(kInstNotAllocatable) &&
           !I->DescHas(kFb4, 0x04));
}

bool BelowLimit(const ShaderGraph* g) { return g->simplifyCount < g->context->simplifyLimit; }

bool WritesEvery(const IrInst* earlier, const IrInst* I) {
  for (uint32_t k = 0; k < 4; ++k)
    if (I->DestWritesComponent(k) && !earlier->DestWritesComponent(k)) return false;
  return true;
}

// The instruction a move may read for the values of v that hit holds through selector: hit's own
// when it is still live, else the current definition of its register (hit may have been merged
// away since it was entered), which must then hold those values itself.
IrInst* DefinitionHolding(const ValueContext* hit, const ValueContext* v, uint32_t selector) {
  IrInst* I = v->instruction;
  IrInst* E = hit->instruction;
  if (Live(E)) return E;
  VirtualReg* r = E ? E->OperandReg(0) : nullptr;
  const ValueContext* now = r ? As<ValueContext>(r->NewestValue()) : nullptr;
  E = now ? now->instruction : nullptr;
  if (!Live(E) || E == I) return nullptr;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!I->DestWritesComponent(k)) continue;
    const uint32_t m = (selector >> (8 * k)) & 0xFFu;
    if (m > 3 || now->dest.value[m] != v->dest.value[k]) return nullptr;
  }
  return E;
}

// The first context of the destination-value tables, from the own scope down, that leaves the
// probe's values; the search ends at the nearest scope with a hit.
ValueContext* FindEqualDestValues(ValueTables* t, ValueContext* probe, int32_t scope, int32_t lowestScope) {
  for (int32_t s = scope; s >= lowestScope && s >= 0; --s) {
    ScopeTables* st = ScopeAt(t, s);
    if (auto* hit = st ? As<ValueContext>(st->destValues.Find(W(probe))) : nullptr) return hit;
  }
  return nullptr;
}

// Option 10: the same values in other components make the instruction a swizzled move.
bool ReusePermuted(ShaderGraph* g, ValueContext* v, int32_t scope, int32_t lowestScope) {
  ValueTables* t = g->valueTables;
  IrInst* I = v->instruction;
  for (int32_t s = scope; s >= lowestScope && s >= 0; --s) {
    ScopeTables* st = ScopeAt(t, s);
    auto* hit = st ? As<ValueContext>(st->permuted.Find(W(v))) : nullptr;
    if (!hit || hit->instruction == I) continue;
    const uint32_t selector = ValueContext::ComponentPermutation(v, hit);
    if (selector == 0x04040404u) continue;
    IrInst* E = DefinitionHolding(hit, v, selector);
    if (!E) continue;
    v->ReplaceByMovOfDef(E, selector, false);
    ++g->simplifyCount;
    ++t->permutedMerges;
    return true;
  }
  return false;
}

// Option 11: an earlier instruction that leaves the same values in what this one writes.
bool MergeWithWildcards(ShaderGraph* g, ValueContext* v, int32_t scope, int32_t lowestScope) {
  ValueTables* t = g->valueTables;
  IrInst* I = v->instruction;
  ValueContext* probe = v->CloneFull();
  for (uint32_t k = 0; k < 4; ++k)
    if (!I->DestWritesComponent(k)) probe->dest.value[k] = 3;
  for (int32_t s = scope; s >= lowestScope && s >= 0; --s) {
    ScopeTables* st = ScopeAt(t, s);
    auto* hit = st ? As<ValueContext>(st->destValues.Find(W(probe))) : nullptr;
    if (!hit || hit->instruction == I) continue;
    IrInst* E = DefinitionHolding(hit, v, kSelIdentity);
    if (!E || !WritesEvery(E, I)) continue;
    v->ReplaceByMovOfDef(E, kSelIdentity, false);
    ++g->simplifyCount;
    ++t->wildcardMerges;
    return true;
  }
  return false;
}

// Option 11: the same operation whose destination differs only in what it does not write.
bool ReusePartial(ShaderGraph* g, ValueContext* v, ValueContext* sameOperation) {
  IrInst* I = v->instruction;
  if (!sameOperation || !Live(sameOperation->instruction) || sameOperation->instruction == I ||
      !WritesEvery(sameOperation->instruction, I))
    return false;
  v->ReplaceByMovOfDef(sameOperation->instruction, kSelIdentity, false);
  ++g->simplifyCount;
  ++g->valueTables->partialMerges;
  return true;
}

}  // namespace

int32_t ShaderGraph::ValueNumberInstr(int32_t scope, int32_t lowestScope, ValueContext** value) {
  ValueContext* v = value ? *value : nullptr;
  if (!v || !v->instruction) return 0;
  v->scopeIndex = scope;
  v->lowestScope = lowestScope;
  CompileContext& c = *context;
  if (!c.OptionOn(9)) return 0;
  SsaFlagDuringNumbering ssa(this);
  IrInst* I = v->instruction;
  IrBlock* b = I->block;
  v->Init(I, c);
  v->scopeIndex = scope;
  v->lowestScope = lowestScope;
  v->PreRules();
  v->RebuildKey();
  if (v->OrderCommutativeSources()) v->RebuildKey();
  auto copied = [&]() {
    if (!b || !PropagateCopy(I, b)) return false;
    VirtualReg* d = I->OperandReg(0);
    if (d && d->NewestValue()) *value = As<ValueContext>(d->NewestValue());
    return true;
  };
  if (!I->IsPhi() && v->Simplify()) {
    if (copied()) return 1;
    v->RebuildKey();
    if (v->OrderCommutativeSources()) v->RebuildKey();
  }
  if (!Live(I)) return 0;
  if (!I->IsPhi() && v->RemoveDeadWrite()) return 1;
  ValueContext* sameOperation = v->FindOrComputeResult(this, true);
  v->ComputePreviousValues();
  v->StoreDestValues();
  ValueTables* t = valueTables;
  if (I->IsMoveLike() && I->OperandRegType(0) == 77) {
    if (I->sourceCount < 2) return 0;
    ValueContext* hit = FindEqualDestValues(t, v, scope, lowestScope);
    if (hit && v->CheckTriReuse(hit) && ReuseEqual(this, v, hit)) {
      *value = hit;
      return 1;
    }
    if (ScopeTables* own = ScopeAt(t, scope)) own->destValues.Insert(W(v));
    return 0;
  }
  if (NumberedOnlyAsIndexWrite(I)) {
    auto* last = I->OperandReg(0) ? As<ValueContext>(I->OperandReg(0)->NewestValue()) : nullptr;
    // Same block only: these registers get no phis, so the newest value on the register's stack
    // is not what a write in a branch between the two left there.
    if (last && last->instruction && last->instruction->block == b && ValueContext::DestValuesEqual(last, v) &&
        ReuseEqual(this, v, last)) {
      *value = last;
      return 1;
    }
    return 0;
  }
  if (!MergeCandidate(v)) return 0;
  ValueContext* hit = FindEqualDestValues(t, v, scope, lowestScope);
  if (hit && ReuseEqual(this, v, hit)) {
    *value = hit;
    return 1;
  }
  ScopeTables* own = ScopeAt(t, scope);
  // A kept instruction is not rewritten into a move either.
  if (!I->IsMoveLike() && !I->DescHas(kFb1, 0x20 | 0x40) && !v->ReadsAddrOrTri() && !I->IsPhi() &&
      !I->TestFlag(kInstPinned)) {
    bool rewritten = false;
    if (c.OptionOn(10) && BelowLimit(this)) {
      rewritten = ReusePermuted(this, v, scope, lowestScope);
      if (rewritten && copied()) return 1;
      if (!rewritten && own) own->permuted.Insert(W(v));
    }
    // The same operation first, then any earlier instruction that leaves the written values.
    if (!rewritten && c.OptionOn(11) && BelowLimit(this)) {
      rewritten = ReusePartial(this, v, sameOperation) || MergeWithWildcards(this, v, scope, lowestScope);
      if (rewritten && copied()) return 1;
    }
  }
  if (own) own->destValues.Insert(W(v));
  return 0;
}

// Constant-operand rewrites: the hashed value pass hands each instruction it settles to this step,
// which uses the value numbers to drop indirections that known constants make unnecessary. Also
// the small operand tests the rule sets share.
#include <cmath>
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "value_context.h"
#include "virtual_reg.h"
#include "walk_bound.h"
#include "worklist.h"

namespace {

constexpr uint32_t kIrMov = 48;
constexpr uint32_t kIrLiteral = 118;
constexpr int32_t kRegTypeTemp = 0;
constexpr int32_t kRegTypeFile = 2;
constexpr int32_t kRegTypeAddress = 19;
constexpr int32_t kRegTypeAddressRegister = 42;
constexpr int32_t kRegTypeLoop = 43;
constexpr int32_t kRegTypeSmb = 63;
constexpr int32_t kRegTypeTri = 77;
constexpr uint32_t kEntryIsBeyond = 0x20000000u;

bool Live(const IrInst* i) { return i && i->TestFlag(kInstLinked); }
bool IsIndexSetter(const IrInst* d) { return d && d->DescHas(kFb4, 0x02); }

uint8_t ClassByte(const IrInst* x, uint32_t n) {
  uint8_t bytes[sizeof(x->classData)];
  std::memcpy(bytes, x->classData, sizeof(bytes));
  return bytes[n];
}

// Whether an address index is the translation's integer conversion of the address register (IR
// 243, 244), through moves: the scheduler marks such a read integer only later, and a folded
// conversion is a move of a float-kind literal whose pattern is the integer (a 2 read as a float
// named element 0).
bool IsConvertedAddress(const IrInst* base) {
  for (uint32_t depth = 0; base && depth < 16; ++depth) {
    const uint32_t op = base->Opcode();
    if (op == 243 || op == 244) return true;
    if (op != kIrMov && op != 131) return false;
    const IrInst* s = base->SourceDef(1);
    if (s && s->IsLiteralDef()) return (s->classData[0] & 0xFu) != 0;
    base = s;
  }
  return false;
}

// The components of the definition that source i reads where the instruction writes (one byte per
// component, 1 for not read), and whether it reads any.
uint32_t ReadMask(const IrInst* i, uint32_t s, bool* any) {
  uint32_t mask = MakeSelector(1, 1, 1, 1);
  *any = false;
  const uint32_t sel = i->GetOperandSwizzle(s);
  for (uint32_t p = 0; p < 4; ++p) {
    const uint32_t c = (sel >> (8 * p)) & 0xFFu;
    if (c > 3 || (i->defFlag && !i->DestWritesComponent(p))) continue;
    mask &= ~(0xFFu << (8 * c));
    *any = true;
  }
  return mask;
}

// Source s reads d now, with a use; register, number and type follow d's destination.
void Rebind(IrInst* user, uint32_t s, IrInst* d) {
  user->SetSourceDef(s, d, true);
  IrOperand* op = user->Operand(s);
  op->reg = d->OperandReg(0);
  op->number = d->OperandRegNumber(0);
  op->type = d->OperandRegType(0);
}

bool IsSimpleDef(const IrInst* i) {
  for (uint32_t s = 1; s <= i->sourceCount; ++s)
    if (i->SourceHasModifier(s)) return false;
  return !i->HasOutputModifier() && !i->DestHasSpecialSelect() && i->OperandRegTypeClass(0) == 0;
}

using IndexPhis = PhisEntered<32>;

// Whether a value comes through copies and phis from the address conversions (IR 243, 244) alone,
// also once the constant step folded one into its integer literal. Bounded: too many joins count
// as not an integer.
bool IsConvertedIndex(const IrInst* v, uint32_t depth, IndexPhis& entered) {
  if (!v || depth > 64) return false;
  const uint32_t op = v->Opcode();
  if (op == 243 || op == 244) return true;
  if (v->IsLiteralDef()) {
    const auto* words = reinterpret_cast<const LiteralWords*>(v->classData);
    return (words->mask & 0xFu) != 0 && words->pairs[0].kind == kLitInt;
  }
  if (op == kIrMov || op == 131) return IsConvertedIndex(v->SourceDef(1), depth + 1, entered);
  if (!v->IsPhi() || v->SourceCount() == 0) return false;
  if (entered.Has(v)) return true;
  if (entered.n == IndexPhis::kMax) return false;
  entered.at[entered.n++] = v;
  for (uint32_t s = 1; s <= v->SourceCount(); ++s)
    if (!IsConvertedIndex(v->SourceDef(s), depth + 1, entered)) return false;
  return true;
}

// Whether an index setter loads an integer: the scheduler's integer mark, the address register
// mova writes, or a converted index.
bool LoadsInteger(const IrInst* x) {
  if (ClassByte(x, 1) != 0 || x->OperandRegType(1) == kRegTypeAddressRegister) return true;
  IndexPhis entered;
  return IsConvertedIndex(x->SourceDef(1), 0, entered);
}

// The integer a constant index pattern names: the float rounded (up from .5 with the half-offset
// byte) and converted with saturation, NaN giving 0.
int64_t IndexOfPattern(uint32_t p, bool integer, bool halfOffset) {
  if (integer) return int32_t(p);
  float f;
  std::memcpy(&f, &p, 4);
  if (std::isnan(f)) return 0;
  // The half offset is added in double precision: in single precision 0.49999997 + 0.5 rounds up to 1.
  const double d = halfOffset ? std::floor(double(f) + 0.5) : FloorOfFloat(f);
  if (d <= -2147483648.0) return INT32_MIN;
  if (d >= 2147483647.0) return INT32_MAX;
  return int64_t(d);
}

}  // namespace

double FloorOfFloat(float x) { return std::floor(double(x)); }

// ---- value numbers ----

int32_t IrInst::ComponentValueAt(uint32_t c) const {
  const ValueContext* v = c > 3 ? nullptr : ValueContextAt(0);
  return v ? v->dest.value[c] : 0;
}

bool IrInst::UniformConstValue(const IrInst* d, uint32_t* value, uint32_t mask, CompileContext& c) {
  if (!d) return false;
  int32_t number = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    if ((mask >> (8 * k)) & 0xFFu) continue;
    const int32_t n = d->ComponentValueAt(k);
    if (n >= 0 || (number && n != number)) return false;
    number = n;
  }
  if (!number) return false;
  const ConstValue* v = ConstByNumber(c, number);
  if (!v) return false;
  *value = v->pattern;
  return true;
}

// ---- the step ----

void ShaderGraph::FoldConstantOperands(IrInst* I, uint32_t* lastBaseSet) {
  if (!Live(I)) return;
  const uint32_t n = I->SourceCount() < I->sourceCount ? I->SourceCount() : I->sourceCount;
  for (uint32_t i = 1; i <= n; ++i) {
    const IrInst* d = I->SourceDef(i);
    if (IsIndexSetter(d) && !Live(d)) I->BypassDeadSelect(i);
  }
  MaterializeIndexConstants(I);
  if (I->IsMoveLike() && I->OperandRegType(0) == kRegTypeTri) {
    if (IrInst* m = I->ResolveConstRegisterIndex()) *lastBaseSet = m->id + 1;
    return;
  }
  if (IsIndexSetter(I) && I->sourceCount >= 1 && I->SourceDef(1) && I->SourceDef(1)->id + 1 == *lastBaseSet) {
    I->Remove(*context);
    return;
  }
  const uint32_t op = I->Opcode();
  if (op >= 256 && op <= 258) {
    I->FoldConstantCondition();
  } else if (op == 294 && IsSimpleDef(I) && !I->TestFlag(kInstTrailingSource)) {
    I->FoldConstantTableRead(this);
  } else if (op == 403 || op == 404) {
    context->target->CollectInstr403(I);
  } else if (I->IsOpcodeGroup276() || I->IsOpcode311To324()) {
    I->FoldConstantOffsets();
  }
}

bool IrInst::BypassDeadSelect(uint32_t i) {
  IrInst* d = SourceDef(i);
  // Each step moves to an earlier definition; the bound only guards against a malformed cycle.
  for (uint32_t steps = 0; d && !Live(d) && steps <= context->nextInstrId; ++steps) {
    IrInst* first = d->sourceCount >= 1 ? d->SourceDef(1) : nullptr;
    if (first && d->OperandReg(0) && d->OperandReg(0) == first->OperandReg(0)) d = first;
    else if (!first && d->OperandReg(0) && d->sourceCount >= 1 && d->OperandReg(0) == d->OperandReg(1)) break;
    else d = d->sourceCount >= 2 ? d->SourceDef(2) : nullptr;
  }
  if (!Live(d) || d == SourceDef(i)) return false;
  Rebind(this, i, d);
  return true;
}

void IrInst::RemoveSourceOf(const IrInst* d) {
  for (uint32_t s = 1; s <= sourceCount; ++s) {
    if (SourceDef(s) != d) continue;
    SetSourceDef(s, nullptr, true);
    RemoveOperand(s);
    return;
  }
}

IrInst* IrInst::ResolveConstRegisterIndex() {
  IrInst* s = sourceCount >= 2 ? SourceDef(2) : nullptr;
  const int32_t c = sourceCount >= 1 ? Swizzle::FirstUsed(GetOperandSwizzle(1)) : -1;
  if (!IsIndexSetter(s) || c < 0 || s->sourceCount < 1) return nullptr;
  const IrInst* base = s->SourceDef(1);
  const int32_t number = base ? base->ComponentValueAt(uint32_t(c)) : 0;
  if (number >= 0) return nullptr;
  const ConstValue* v = ConstByNumber(*context, number);
  // A register number from the shader's constants: one outside the register file stays indexed.
  if (!v || v->pattern >= context->target->UsableRegisterCount(*context)) return nullptr;
  SetOperandNumberType(0, int32_t(v->pattern), kRegTypeTemp);
  SetFlag(kInstFixedB);
  RemoveSourceOf(s);
  if (!TestFlag(kInstInFixedList) && context->graph) {
    context->graph->AddFixedDef(this);
    SetFlag(kInstInFixedList);
  }
  return this;
}

// ---- index constants ----

namespace {

// The search for a writer of the index register. For type 63 a writer of only some of the needed
// components gets a move of them placed before the user, and the search goes on for the rest.
struct IndexSearch {
  ShaderGraph* graph;
  IrInst* user;
  int32_t type;
  int64_t value;
  uint32_t needed;  // mask bytes: 0 still needed
  IrInst* fallback = nullptr;
  GrowArray* moves = nullptr;  // the partial moves, in the order made
};

void NumberNew(ShaderGraph& g, IrInst* i);

// A move of the components w writes that are still needed, placed before the user.
void AddPartialMove(IndexSearch* s, IrInst* w) {
  CompileContext& c = *s->graph->context;
  uint32_t mask = MakeSelector(1, 1, 1, 1);
  for (uint32_t k = 0; k < 4; ++k)
    if (!((s->needed >> (8 * k)) & 0xFFu) && w->DestWritesComponent(k)) {
      mask &= ~(0xFFu << (8 * k));
      s->needed |= 1u << (8 * k);
    }
  IrInst* m = IrInst::Create(kIrMov, c);
  m->defFlag = 1;
  m->SetOperandNumberType(0, int32_t(m->id), kRegTypeTemp);
  m->SetOperandSwizzle(0, mask);
  m->sourceCount = 1;
  m->SetOperandNumberType(1, w->OperandRegNumber(0), w->OperandRegType(0));
  m->Operand(1)->reg = w->OperandReg(0);
  m->SetOperandSwizzle(1, kSelIdentity);
  m->SetSourceDef(1, w, true);
  s->user->block->InsertInstrBefore(s->user, m);
  m->SetFlag(kInstLinked);
  if (!s->moves) s->moves = GrowArray::Create(c.PassArena(), 2);
  s->moves->Append(reinterpret_cast<uintptr_t>(m));
}

// Whether w writes the index register in every component still needed; a writer of only some of
// them is taken apart for type 63 and passed over otherwise.
bool Candidate(IrInst* w, IndexSearch* s) {
  if (!Live(w) || w == s->user) return false;
  const int32_t t = w->OperandRegType(0);
  const bool typeOk = s->type == kRegTypeLoop ? t == kRegTypeFile
                                              : t == kRegTypeAddress || (t == kRegTypeTemp && w->TestFlag(kInstFixedB));
  if (!typeOk) return false;
  bool some = false, all = true;
  for (uint32_t k = 0; k < 4; ++k) {
    if ((s->needed >> (8 * k)) & 0xFFu) continue;
    some |= w->DestWritesComponent(k);
    all &= w->DestWritesComponent(k);
  }
  if (!some) return false;
  if (w->OperandRegNumber(0) != s->value) {
    if (s->type == kRegTypeSmb && t == kRegTypeTemp && w->OperandRegNumber(0) == 0 && !s->fallback) s->fallback = w;
    return false;
  }
  if (all) return true;
  if (s->type == kRegTypeSmb) AddPartialMove(s, w);
  return false;
}

IrInst* SearchBlock(IrBlock* b, IrInst* from, IndexSearch* s) {
  if (!b || !b->startMarker) return nullptr;
  IrListNode* n = from ? from->prev : b->endMarker->prev;
  for (; n && n != b->startMarker; n = n->prev)
    if (Candidate(static_cast<IrInst*>(n), s)) return static_cast<IrInst*>(n);
  return nullptr;
}

// The partial moves cover what is needed: each takes the one before it as its trailing source
// and the last is the value source a reads.
IrInst* ChainPartialMoves(IndexSearch* s) {
  if (!s->moves || !s->moves->size) return nullptr;
  for (uint32_t k = 1; k < s->moves->size; ++k) {
    auto* m = reinterpret_cast<IrInst*>(s->moves->data[k]);
    m->SetTrailingSource(reinterpret_cast<IrInst*>(s->moves->data[k - 1]), true);
  }
  for (uint32_t k = 0; k < s->moves->size; ++k) NumberNew(*s->graph, reinterpret_cast<IrInst*>(s->moves->data[k]));
  return reinterpret_cast<IrInst*>(s->moves->data[s->moves->size - 1]);
}

void DropPartialMoves(IndexSearch* s) {
  for (uint32_t k = 0; s->moves && k < s->moves->size; ++k) {
    auto* m = reinterpret_cast<IrInst*>(s->moves->data[k]);
    m->SetSourceDef(1, nullptr, true);
    m->Remove(*s->graph->context);
  }
  if (s->moves) s->moves->size = 0;
}

void NumberNew(ShaderGraph& g, IrInst* i) {
  if (g.hashedValueState) g.hashedValueState->NumberInstr(i);
}

}  // namespace

void ShaderGraph::MaterializeIndexConstants(IrInst* I) {
  CompileContext& c = *context;
  for (uint32_t a = 1; a <= I->sourceCount; ++a) {
    IrInst* x = I->SourceDef(a);
    if (!Live(x) || !IsIndexSetter(x) || x->sourceCount < 1) continue;
    const int32_t type = x->OperandRegType(0);
    const IrInst* base = x->SourceDef(1);
    if ((type != kRegTypeLoop && type != kRegTypeSmb) || !base || base->TestFlag(kInstTrailingSource)) continue;
    bool any = false;
    const uint32_t baseMask = ReadMask(x, 1, &any);
    uint32_t pattern = 0;
    if (!any || !IrInst::UniformConstValue(base, &pattern, baseMask, c)) continue;
    // The shader's constant becomes a register number: whatever lies outside [0, limit) after the
    // saturating conversion names register 0. A read through a0 (type 43) names a register of the
    // constant file, whose size bounds it, not the temporaries' count.
    const bool integer = LoadsInteger(x) || (type == kRegTypeLoop && IsConvertedAddress(base));
    int64_t value = IndexOfPattern(pattern, integer, ClassByte(x, 0) != 0) + x->OperandAllocValue(0);
    const int64_t limit = type == kRegTypeLoop ? c.target->floatConstLimit : c.target->RegisterIndexLimit(c);
    if (value < 0 || value >= limit) value = 0;
    bool reads = false;
    const uint32_t needed = ReadMask(I, a, &reads);
    if (!reads) continue;
    IndexSearch search{this, I, type, value, needed};
    const uint32_t wanted = needed;
    auto covered = [&] { return search.needed == MakeSelector(1, 1, 1, 1) && search.moves && search.moves->size; };
    IrInst* found = nullptr;
    if (type == kRegTypeSmb) {
      found = SearchBlock(I->block, I, &search);
      for (IrBlock* b = I->block; !found && !covered() && b && !b->IsEntry();) {
        b = OuterRegionHeader(b);
        if (b) found = SearchBlock(b, nullptr, &search);
      }
      if (!found && !covered() && I->block != entryBlock) found = SearchBlock(entryBlock, nullptr, &search);
    } else {
      found = SearchBlock(entryBlock, nullptr, &search);
    }
    if (found && search.moves && search.moves->size) {
      AddPartialMove(&search, found);
      found = nullptr;
    }
    if (!found && covered()) {
      IrInst* last = ChainPartialMoves(&search);
      Rebind(I, a, last);
      x->RemoveIfDead(c, false);
      continue;
    }
    // Moves short of the whole value are not used: the fallback or nothing takes their place.
    DropPartialMoves(&search);
    search.needed = wanted;
    IrInst* to = found ? found : type == kRegTypeSmb ? search.fallback : nullptr;
    if (to) {
      Rebind(I, a, to);
      uint32_t sel = I->GetOperandSwizzle(a);
      for (uint32_t p = 0; p < 4; ++p) {
        const uint32_t k = (sel >> (8 * p)) & 0xFFu;
        if (k < 4 && !to->DestWritesComponent(k)) sel = (sel & ~(0xFFu << (8 * p))) | 4u << (8 * p);
      }
      I->SetOperandSwizzle(a, sel);
      if (!found) I->SetOperandNumberType(a, 0, to->OperandRegType(0));
      x->RemoveIfDead(c, false);
      continue;
    }
    if (type != kRegTypeLoop || !entryBlock) continue;
    IrInst* literal = IrInst::Create(kIrLiteral, c);
    literal->defFlag = 1;
    literal->SetOperandNumberType(0, int32_t(value), kRegTypeFile);
    literal->SetOperandSwizzle(0, kSelAllWritten);
    entryBlock->AppendInstr(literal);
    literal->SetFlag(kInstLinked);
    NumberNew(*this, literal);
    Rebind(I, a, literal);
    x->RemoveIfDead(c, false);
  }
}

// ---- conditions, tables and offsets ----

bool IrInst::FoldConstantCondition() {
  CompileContext& c = *context;
  if (sourceCount < 3 || SourceHasModifier(1)) return false;
  bool any = false;
  const uint32_t mask = ReadMask(this, 1, &any);
  uint32_t bits = 0;
  if (!any || !UniformConstValue(SourceDef(1), &bits, mask, c)) return false;
  const int32_t v = int32_t(bits);
  const uint32_t op = Opcode();
  const bool second = (op == 257 && v > 0) || (op == 258 && v >= 0) || (op == 256 && v == 0);
  const uint32_t keep = second ? 2 : 3, drop = second ? 3 : 2;
  SetSourceDef(drop, nullptr, true);
  SetSourceDef(1, nullptr, true);
  IrOperand kept = *Operand(keep);
  SetOpcode(kIrMov);
  *Operand(1) = kept;
  ClearOperand(2);
  ClearOperand(3);
  sourceCount = 1;
  return true;
}

bool IrInst::FoldConstantTableRead(ShaderGraph* g) {
  CompileContext& c = *context;
  if (sourceCount < 2 || !block) return false;
  bool any = false;
  const uint32_t mask = ReadMask(this, 1, &any);
  uint32_t n = 0;
  if (!any || !UniformConstValue(SourceDef(1), &n, mask, c)) return false;
  // The table: its entry count, then four words per entry; a count the list cannot hold is
  // clipped to what it holds.
  const IrInst* holder = SourceDef(2);
  const GrowArray* table = holder ? holder->records : nullptr;
  if (!table || !table->size) return false;
  uint32_t count = uint32_t(table->data[0]);
  if (count > (table->size - 1) / 4) count = (table->size - 1) / 4;
  uint32_t values[4] = {0, 0, 0, 0};
  if (!(n & kEntryIsBeyond) && n < count)
    for (uint32_t k = 0; k < 4; ++k) values[k] = uint32_t(table->data[1 + 4 * n + k]);
  // Rebuilt in place as the move, so that its readers, its destination and its kept mark stay;
  // the hashed pass numbers it next.
  SetSourceDef(1, nullptr, true);
  SetSourceDef(2, nullptr, true);
  ClearOperand(2);
  SetOpcode(kIrMov);
  sourceCount = 1;
  SetOperandSwizzle(1, kSelIdentity);
  SetSourceLiteralBits(g, 1, values);
  uint32_t sel = GetOperandSwizzle(1);
  for (uint32_t p = 0; p < 4; ++p)
    if (!DestWritesComponent(p)) sel = (sel & ~(0xFFu << (8 * p))) | 4u << (8 * p);
  SetOperandSwizzle(1, sel);
  return true;
}

// The offsets' immediate variants need the resource record copies of the memory opcodes; until
// they come, the offsets stay in their registers.
bool IrInst::FoldConstantOffsets() { return false; }

// ---- operand tests ----

bool IrInst::SourceIsFloatConst(uint32_t i, float x) const {
  if (std::isnan(x)) return false;
  uint32_t kind = 0, value = 0;
  if (!SourceUniformLiteral(i, &kind, &value, DestMask()) || kind != kLitFloat) return false;
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  return value == bits || (x == 0.0f && (value & 0x7FFFFFFFu) == 0);
}

bool IrInst::SourceIsIntConst(uint32_t i, int32_t v) const {
  uint32_t kind = 0, value = 0;
  if (!SourceUniformLiteral(i, &kind, &value, DestMask())) return false;
  if (v == 0) return (value & 0x7FFFFFFFu) == 0 && (kind == kLitInt || kind == kLitFloat);
  return kind == kLitInt && value == uint32_t(v);
}

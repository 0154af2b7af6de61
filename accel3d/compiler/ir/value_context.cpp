/*
 * Numbers the values that instructions read and write, so that equal computations can be found by
 * comparing numbers. BuildKey turns an instruction's sources into numbers, KeyHash and KeyEqual
 * compare such keys, and ComponentValue finds or creates the record for one destination component.
 * Records live in the graph's ValueTables, made on first use; some lookups go on to a fallback set
 * of tables. Number 0 stands for no value, 1 to 3 are markers, constants count downward from
 * kFirstConstValue and computed values start at kFirstComputedValue. A key must be rebuilt after
 * its sources change, because its hash is cached.
 */
#include "value_context.h"

#include <cstring>

#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kNotHashed = 0xFFFFFFFFu;
constexpr uint32_t kContextBuckets = 1024;

uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
template <typename T>
T* As(uintptr_t w) { return reinterpret_cast<T*>(w); }

uint32_t RotateLeft(int32_t v, uint32_t r) {
  uint32_t u = uint32_t(v);
  // A rotation by 0 must skip the formula, since shifting a 32-bit word by 32 is undefined.
  return r ? (u << r) | (u >> (32 - r)) : u;
}

// The literal definition behind source i (its bound definition or its register's only one).
const IrInst* LiteralBehind(const IrInst* inst, uint32_t i) {
  const IrInst* d = inst->SourceDef(i);
  if (!d) {
    const VirtualReg* r = inst->OperandReg(i);
    // With several definitions the value read may come from any of them, so only a single one is
    // accepted.
    if (r && r->defs && r->defs->size == 1) d = reinterpret_cast<const IrInst*>(r->defs->data[0]);
  }
  // Only K literals keep their values as pairs; other literal-like definitions (constant
  // registers) hold values the compiler does not know.
  return d && d->IsLiteralDef() && d->OperandRegType(0) == kRegTypeLiteral ? d : nullptr;
}

// Numbers of sources whose definition has no numbered context: four per definition.
struct UnnumberedEntry {
  const void* key;
  // First of four consecutive numbers; component k of the key has base + k.
  int32_t base;
  const void* via;  // the index definition of a read through the loop counter, else null
};

// ---- table functions ----

uint32_t ConstNumberHash(uintptr_t e) { return uint32_t(As<ConstValue>(e)->number); }
// Like memcmp, the equality callbacks return 0 for a match.
int32_t ConstNumberEqual(uintptr_t e, uintptr_t k) { return As<ConstValue>(e)->number != As<ConstValue>(k)->number; }
uint32_t ConstPatternHash(uintptr_t e) {
  const int32_t p = int32_t(As<ConstValue>(e)->pattern);
  // The shifted term brings high bits down: patterns such as 0x3F800000 and 0x40000000 have only
  // zeros in their low bits, and the multiply keeps them zero.
  return uint32_t(p) * 37u + uint32_t(p >> 18);
}
int32_t ConstPatternEqual(uintptr_t e, uintptr_t k) { return As<ConstValue>(e)->pattern != As<ConstValue>(k)->pattern; }
uint32_t ValueNumberHash(uintptr_t e) { return uint32_t(As<ValueRecord>(e)->number); }
}  // namespace

int32_t ValueRecord::NumberEqual(uintptr_t e, uintptr_t k) {
  const int32_t n = As<ValueRecord>(k)->number;
  // A key number of 0 matches nothing, not even a record numbered 0.
  return !(n != 0 && As<ValueRecord>(e)->number == n);
}
uint32_t ValueRecord::Hash(uintptr_t e) { return As<ValueRecord>(e)->hash; }
int32_t ValueRecord::Equal(uintptr_t e, uintptr_t k) {
  const ValueRecord* a = As<ValueRecord>(e);
  const ValueRecord* b = As<ValueRecord>(k);
  // Lengths must agree before the compare, which reads operationWords words from both. Records
  // that were kept out of the search have no operation and never match.
  if (a->hash != b->hash || a->operationWords != b->operationWords || !a->operation || !b->operation) return 1;
  return std::memcmp(a->operation, b->operation, a->operationWords * 4) != 0;
}

namespace {

uint32_t UnnumberedHash(uintptr_t e) {
  const UnnumberedEntry* u = As<UnnumberedEntry>(e);
  return HashModPrime(W(u->key) ^ (W(u->via) * 31u));
}
int32_t UnnumberedEqual(uintptr_t e, uintptr_t k) {
  const UnnumberedEntry* a = As<UnnumberedEntry>(e);
  const UnnumberedEntry* b = As<UnnumberedEntry>(k);
  return a->key != b->key || a->via != b->via;
}

ValueTables* MakeTables(CompileContext& c) {
  BumpArena* a = c.ShaderArena();
  // Zeroed memory leaves fallback, branchFacts and factReaders null. The marker records are not
  // added here; EnsureSpecialValues does that once the graph points to the tables.
  auto* t = static_cast<ValueTables*>(a->AllocZeroed(1, sizeof(ValueTables)));
  t->constsByNumber.Construct(a, ConstNumberEqual, ConstNumberHash, kContextBuckets);
  t->constsByPattern.Construct(a, ConstPatternEqual, ConstPatternHash, kContextBuckets);
  t->valuesByNumber.Construct(a, ValueRecord::NumberEqual, ValueNumberHash, kContextBuckets);
  t->valuesByOperation.Construct(a, ValueRecord::Equal, ValueRecord::Hash, kContextBuckets);
  t->unnumbered.Construct(a, UnnumberedEqual, UnnumberedHash, kContextBuckets);
  t->constList = GrowArray::Create(a, 16);
  t->scopes = GrowArray::Create(a, 16);
  return t;
}


int32_t NextConstNumber(CompileContext& c) {
  // Brings a counter still above the constant range down to its edge, so the first number handed
  // out is kFirstConstValue and each new one is 1 lower.
  if (c.constNumberCounter > kFirstConstValue + 1) c.constNumberCounter = kFirstConstValue + 1;
  return --c.constNumberCounter;
}

// A record starts without an operation; -1 and 4 mean no component, since 0 would name x.
ValueRecord* NewRecord(CompileContext& c, int32_t number) {
  auto* r = static_cast<ValueRecord*>(c.ShaderArena()->AllocZeroed(1, sizeof(ValueRecord)));
  r->number = number;
  r->component = -1;
  r->baseComponent = 4;
  r->hash = kNotHashed;
  return r;
}

bool IsFixedDef(const IrInst* i) {
  return i->TestFlag(kInstFixedA) || i->TestFlag(kInstNotAllocatable) || i->TestFlag(kInstFixedB) ||
         i->DescHas(kFb4, 0x04);
}

}  // namespace

// ---- value sets ----

void ValueSet::Init() {
  std::memset(this, 0, sizeof(*this));
  for (int32_t& b : baseComponent) b = 4;
}

void ValueSet::CopyFrom(const ValueSet& other) { std::memcpy(this, &other, sizeof(*this)); }

// Component indexes above 3 are ignored. A per-component array added to the set needs a line here,
// while CopyFrom picks it up by itself.
void ValueSet::CopyComponent(const ValueSet& o, uint32_t to, uint32_t from) {
  if (to > 3 || from > 3) return;
  value[to] = o.value[from];
  sign[to] = o.sign[from];
  range[to] = o.range[from];
  additive[to] = o.additive[from];
  addend[to] = o.addend[from];
  multiplicative[to] = o.multiplicative[from];
  factor[to] = o.factor[from];
  baseValue[to] = o.baseValue[from];
  baseComponent[to] = o.baseComponent[from];
  baseDef[to] = o.baseDef[from];
}

// ---- tables ----

ValueTables* ValueTablesOf(CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g) return nullptr;
  if (!g->valueTables) {
    // The graph must point to the tables first, because EnsureSpecialValues reads them from there.
    g->valueTables = MakeTables(c);
    ValueContext::EnsureSpecialValues(c);
  }
  return g->valueTables;
}

ValueTables* NewValueTables(CompileContext& c) { return MakeTables(c); }

ValueTables* StartValueTables(CompileContext& c) {
  if (!c.graph) return nullptr;
  // Replaces tables the graph already has, so numbers recorded before are no longer found through
  // it.
  c.graph->valueTables = MakeTables(c);
  ValueContext::EnsureSpecialValues(c);
  return c.graph->valueTables;
}

// The markers 1 to 3 have records of their own, so that every non-zero number finds one.
void ValueContext::EnsureSpecialValues(CompileContext& c) {
  ValueTables* t = c.graph ? c.graph->valueTables : nullptr;
  if (!t) return;
  for (int32_t n = 1; n <= 3; ++n) {
    t->lookupValue.number = n;
    if (t->valuesByNumber.Find(W(&t->lookupValue))) continue;
    t->valuesByNumber.Insert(W(NewRecord(c, n)));
  }
}

ConstValue* ConstValueRecord(CompileContext& c, uint32_t pattern) {
  ValueTables* t = ValueTablesOf(c);
  if (!t) return nullptr;
  // Constants are kept in the fallback tables when there are any, so both sets give one pattern
  // the same number.
  if (t->fallback) t = t->fallback;
  // The key is the bit pattern, so 0.0 and -0.0 (0x80000000) are different constants.
  t->lookupConst.pattern = pattern;
  if (uintptr_t hit = t->constsByPattern.Find(W(&t->lookupConst))) return As<ConstValue>(hit);
  auto* r = static_cast<ConstValue*>(c.ShaderArena()->AllocZeroed(1, sizeof(ConstValue)));
  r->pattern = pattern;
  r->number = NextConstNumber(c);
  r->component = 4;
  r->literalPattern = kNoPattern;
  // Both tables need the record: this lookup goes by pattern, ConstByNumber by number.
  t->constsByPattern.Insert(W(r));
  t->constsByNumber.Insert(W(r));
  t->constList->Append(W(r));
  return r;
}

ConstValue* ConstByNumber(CompileContext& c, int32_t number) {
  ValueTables* t = ValueTablesOf(c);
  if (t && t->fallback) t = t->fallback;
  if (!t || number > kFirstConstValue) return nullptr;
  t->lookupConst.number = number;
  return As<ConstValue>(t->constsByNumber.Find(W(&t->lookupConst)));
}

ValueRecord* FindValueByNumber(CompileContext& c, int32_t number) {
  ValueTables* t = ValueTablesOf(c);
  if (!t || number < 1) return nullptr;
  t->lookupValue.number = number;
  if (uintptr_t hit = t->valuesByNumber.Find(W(&t->lookupValue))) return As<ValueRecord>(hit);
  if (!t->fallback) return nullptr;
  t->fallback->lookupValue.number = number;
  return As<ValueRecord>(t->fallback->valuesByNumber.Find(W(&t->fallback->lookupValue)));
}

ValueRecord* ValueByNumber(CompileContext& c, int32_t number) {
  if (ValueRecord* r = FindValueByNumber(c, number)) return r;
  ValueTables* t = ValueTablesOf(c);
  // Only computed numbers get a record on demand; for 0, constants and markers not found the
  // answer is null.
  if (!t || number < kFirstComputedValue) return nullptr;
  ValueRecord* r = NewRecord(c, number);
  t->valuesByNumber.Insert(W(r));
  return r;
}

ValueRecord* ComponentValue(CompileContext& c, uint32_t a, ValueContext* v) {
  ValueTables* t = ValueTablesOf(c);
  if (!t || !v || !v->instruction || a > 3) return nullptr;
  const IrInst* I = v->instruction;
  const uint32_t n = v->slotCount ? v->slotCount - 1 : 0;
  // Opcode, clamp, scale, block (phis), the twelve class words, then value, allocation value and
  // modifiers of every source slot for this component.
  constexpr uint32_t kHead = 16, kPerSlot = 4, kInlineSlots = 8;
  // One word list per component: two sources make 16 + 4 * 2 = 24 words.
  const uint32_t words = kHead + kPerSlot * n;
  int32_t inlineWords[kHead + kPerSlot * kInlineSlots];
  int32_t* op = n <= kInlineSlots ? inlineWords
                                  : static_cast<int32_t*>(c.ShaderArena()->AllocZeroed(words, sizeof(int32_t)));
  const bool phi = I->IsPhi();
  // Only phis and plain ALU operations may share a record; other instructions get a new number on
  // each call.
  bool search = phi || c.InstrIsPlainAluOp(I);
  op[0] = int32_t(I->Opcode());
  op[1] = int32_t(I->clamp);
  op[2] = I->outputScale;
  // Phis in different blocks choose by different incoming edges, so equal sources alone do not
  // make them equal.
  op[3] = phi && I->block ? int32_t(I->block->id) : 0;
  for (uint32_t w = 0; w < 12; ++w) op[4 + w] = phi ? 0 : int32_t(I->classData[w]);
  uint32_t h = I->Opcode(), r = 0;
  for (uint32_t j = 1; j <= n; ++j) {
    int32_t* s = op + kHead + kPerSlot * (j - 1);
    s[0] = v->values[j][a];
    s[1] = v->allocValues[j];
    s[2] = v->modifiers[j][a];
    s[3] = v->modifiers[j][4 + a];
    // An unknown source proves nothing about equality, so the component gets a number of its own.
    if (s[0] == 0) search = false;
    // The rotation depends on the slot, so swapped sources usually hash apart.
    r = (r + 1) % 32;
    h ^= RotateLeft(s[0], r);
  }
  h /= 3;
  if (search) {
    ValueRecord& probe = t->lookupValue;
    probe.hash = h;
    // The probe borrows op, which may be on the stack; it is set back to null before returning so
    // that no later lookup follows it.
    probe.operation = op;
    probe.operationWords = words;
    uintptr_t hit = t->valuesByOperation.Find(W(&probe));
    if (!hit && t->fallback) {
      ValueRecord& back = t->fallback->lookupValue;
      back.hash = h;
      back.operation = op;
      back.operationWords = words;
      hit = t->fallback->valuesByOperation.Find(W(&back));
      back.operation = nullptr;
    }
    probe.operation = nullptr;
    if (hit) return As<ValueRecord>(hit);
  }
  ValueRecord* rec = NewRecord(c, c.NextValueNumber());
  rec->owner = v;
  rec->component = int32_t(a);
  rec->hash = h;
  t->valuesByNumber.Insert(W(rec));
  if (search) {
    // The record outlives this call and op may not, so the table keeps its own copy.
    auto* kept = static_cast<int32_t*>(c.ShaderArena()->AllocZeroed(words, sizeof(int32_t)));
    std::memcpy(kept, op, words * 4);
    rec->operation = kept;
    rec->operationWords = words;
    t->valuesByOperation.Insert(W(rec));
  }
  return rec;
}

namespace {

// A number that stays the same for one definition's (or register's) component, and for a read
// through the loop counter, for one register's component under one index definition.
int32_t UnnumberedValue(CompileContext& c, const void* key, uint32_t component, const void* via = nullptr) {
  ValueTables* t = ValueTablesOf(c);
  if (!t || !key || component > 3) return 0;
  UnnumberedEntry probe{key, 0, via};
  if (uintptr_t hit = t->unnumbered.Find(W(&probe))) return As<UnnumberedEntry>(hit)->base + int32_t(component);
  auto* e = static_cast<UnnumberedEntry*>(c.ShaderArena()->AllocZeroed(1, sizeof(UnnumberedEntry)));
  e->key = key;
  e->via = via;
  // The counter is moved on by 3 more so that base to base + 3 belong to this entry: with base
  // 100, z is 102.
  e->base = c.NextValueNumber();
  c.valueNumberCounter += 3;
  t->unnumbered.Insert(W(e));
  return e->base + int32_t(component);
}

const IrInst* IndexDefinitionOfRead(const IrInst* I, uint32_t j) {
  const IrOperand* op = I->Operand(j);
  if (!op || !op->def || !op->reg || (op->reg->type != 62 && op->reg->type != 63)) return nullptr;
  // A definition that writes the same register type is the read's real definition, not an index.
  return op->def->OperandRegType(0) != op->reg->type ? op->def : nullptr;
}

// The numbered entry-0 context of a live definition.
const ValueContext* NumberedContext(const IrInst* d, const CompileContext&) {
  if (!d || !d->TestFlag(kInstLinked)) return nullptr;
  const ValueContext* v = d->ValueContextAt(0);
  return v && v->numbered ? v : nullptr;
}

}  // namespace

bool IsNumberable(const IrInst* I) {
  const int32_t t = I->OperandRegType(0);
  if (RegTypeIsAllocatable(t) && !I->TestFlag(kInstFixedA) && !I->TestFlag(kInstNotAllocatable) &&
      !I->DescHas(kFb4, 0x04))
    return true;
  // These types count even when the definition failed the test above, for example through a fixed
  // flag.
  return t == 63 || t == 77 || t == 93 || t == 94;
}

bool IrInst::AllSourcesReplicated() const {
  // An instruction without sources gives false, not a vacuous true.
  if (!context || !sourceCount || context->OpPropBit7(Opcode())) return false;
  for (uint32_t j = 1; j <= sourceCount; ++j)
    if (!Swizzle::IsReplicated(GetOperandSwizzle(j))) return false;
  return true;
}

bool IsCommutativeOp(const IrInst* I) {
  const uint32_t n = I->Opcode();
  // Opcodes 176 and 177 keep their source order whatever the operation table says.
  return I->context && I->context->OpIsCommutative(n) && n != 176 && n != 177;
}

// ---- contexts ----

namespace {

void AllocSlots(ValueContext* v, uint32_t need, BumpArena* a) {
  const uint32_t n = need < kValueSlots ? kValueSlots : need;
  // Read before slotCapacity changes, since it bounds the copy of the old array below.
  const uint32_t had = v->sourceContexts ? v->slotCapacity : 0;
  v->slotCapacity = n;
  v->values = static_cast<int32_t(*)[4]>(a->AllocZeroed(n, sizeof(int32_t[4])));
  v->modifiers = static_cast<uint8_t(*)[8]>(a->AllocZeroed(n, sizeof(uint8_t[8])));
  v->allocValues = static_cast<int32_t*>(a->AllocZeroed(n, sizeof(int32_t)));
  v->readMask = static_cast<uint8_t(*)[4]>(a->AllocZeroed(n, sizeof(uint8_t[4])));
  v->sourceDefs = static_cast<IrInst**>(a->AllocZeroed(n, sizeof(IrInst*)));
  // Branch-fact overrides outlive key rebuilds, so a larger context keeps them.
  ValueContext** facts = v->sourceContexts;
  v->sourceContexts = static_cast<ValueContext**>(a->AllocZeroed(n, sizeof(ValueContext*)));
  if (facts) std::memcpy(v->sourceContexts, facts, (had < n ? had : n) * sizeof(ValueContext*));
}

void ClearKey(ValueContext* v) {
  // KeyEqual compares the whole struct with memcmp, so every byte, padding included, must start at
  // zero.
  std::memset(&v->key, 0, sizeof(v->key));
  const uint32_t n = v->slotCapacity;
  std::memset(v->values, 0, n * sizeof(v->values[0]));
  std::memset(v->modifiers, 0, n * sizeof(v->modifiers[0]));
  std::memset(v->allocValues, 0, n * sizeof(int32_t));
  std::memset(v->readMask, 0, n * sizeof(v->readMask[0]));
  std::memset(v->sourceDefs, 0, n * sizeof(IrInst*));
  v->slotCount = 0;
  v->keyHash = kNotHashed;
}

}  // namespace

ValueContext* ValueContext::Create(IrInst* instruction, uint32_t selector, CompileContext& c) {
  auto* v = static_cast<ValueContext*>(c.PassArena()->AllocZeroed(1, sizeof(ValueContext)));
  v->instruction = instruction;
  v->selector = selector;
  v->context = &c;
  v->dest.Init();
  v->result.Init();
  v->prev.Init();
  v->constSlot = v->baseSlot = -1;
  v->scopeIndex = v->lowestScope = -1;
  v->keyHash = kNotHashed;
  // Room for slot 0, the sources and one more; AllocSlots raises small counts to kValueSlots. The
  // key is still empty afterwards and needs RebuildKey or BuildKey.
  AllocSlots(v, instruction ? instruction->sourceCount + 2 : 0, c.PassArena());
  return v;
}

void ValueContext::Init(IrInst* I, CompileContext& c) {
  instruction = I;
  context = &c;
  if (!values || (I && I->sourceCount + 2 > slotCapacity)) AllocSlots(this, I ? I->sourceCount + 2 : 0, c.PassArena());
  dest.Init();
  result.Init();
  prev.Init();
  writeMask = 0;
  full = true;
  numbered = false;
  scopeIndex = lowestScope = -1;
  constSlot = baseSlot = -1;
  for (uint32_t k = 0; k < 4; ++k) {
    foldedConst[k] = nullptr;
    knownValue[k] = nullptr;
  }
  ClearKey(this);
  // Must come after ClearKey, which zeroes the read masks.
  ComputeReadMasks();
  if (I) I->EnsureValueContext(c);
}

ValueContext* ValueContext::CloneFull() const {
  if (!context) return nullptr;
  ValueContext* v = Create(instruction, selector, *context);
  ValueContext keep = *v;
  *v = *this;
  // The struct copy made both contexts point to the same arrays; the clone gets its own back, so
  // that changing one does not change the other.
  v->values = keep.values;
  v->modifiers = keep.modifiers;
  v->allocValues = keep.allocValues;
  v->readMask = keep.readMask;
  v->sourceDefs = keep.sourceDefs;
  v->sourceContexts = keep.sourceContexts;
  if (slotCapacity > v->slotCapacity) AllocSlots(v, slotCapacity, context->PassArena());
  else v->slotCapacity = keep.slotCapacity;
  const uint32_t n = slotCapacity;
  std::memcpy(v->values, values, n * sizeof(values[0]));
  std::memcpy(v->modifiers, modifiers, n * sizeof(modifiers[0]));
  std::memcpy(v->allocValues, allocValues, n * sizeof(int32_t));
  std::memcpy(v->readMask, readMask, n * sizeof(readMask[0]));
  std::memcpy(v->sourceDefs, sourceDefs, n * sizeof(IrInst*));
  if (sourceContexts) std::memcpy(v->sourceContexts, sourceContexts, n * sizeof(ValueContext*));
  return v;
}

void ValueContext::ComputeReadMasks() {
  const IrInst* I = instruction;
  if (!I) return;
  // Slot 0 belongs to the destination, so at most slotCapacity - 1 sources fit.
  const uint32_t n = I->sourceCount < slotCapacity ? I->sourceCount : slotCapacity - 1;
  for (uint32_t j = 1; j <= n; ++j) std::memset(readMask[j], 0, sizeof(readMask[j]));
  // A phi with a source still undefined keeps empty read masks.
  if (I->IsPhi() && !I->AllSourcesDefined()) return;
  // By the opcode's read class: a dot product writing x still reads x, y and z of its sources.
  const ShaderGraph* g = context ? context->graph : nullptr;
  for (uint32_t j = 1; j <= n; ++j) {
    if (!I->Operand(j)) continue;
    const uint32_t read = I->SourceReadMask(j, g, I->DestMask());
    for (uint32_t k = 0; k < 4; ++k) readMask[j][k] = ((read >> (8 * k)) & 0xFFu) ? 1 : 0;
  }
}

void ValueContext::RebuildKey() {
  IrInst* I = instruction;
  if (!I || !context) return;
  if (!values || I->sourceCount + 2 > slotCapacity) AllocSlots(this, I->sourceCount + 2, context->PassArena());
  // BuildKey writes only the parts that apply, so leftovers of the previous key must go first.
  ClearKey(this);
  ComputeReadMasks();
  BuildKey();
}

// The key: constants (K literals, the 0 and 1 selectors, numbered constants) by their pattern
// after the source's modifiers; other sources by their definition's destination values, or a
// number of the definition's own when it has no numbered context.
void ValueContext::BuildKey() {
  IrInst* I = instruction;
  if (!I || !context) return;
  CompileContext& c = *context;
  const uint32_t n = I->sourceCount < slotCapacity ? I->sourceCount : slotCapacity - 1;
  slotCount = n + 1;
  const uint32_t opcode = I->Opcode();
  key.opcode = int32_t(opcode);
  const int32_t destType = I->OperandRegType(0);
  // An ordinary allocatable destination stays out of the key, so the same computation into two
  // registers still matches; a fixed or special one is part of it.
  if (!RegTypeIsAllocatable(destType) || IsFixedDef(I)) {
    key.destType = destType;
    key.destNumber = destType == 63 ? I->OperandAllocValue(0) : I->OperandRegNumber(0);
  }
  // The tag narrows matching: the instruction id makes a key match nothing but its own
  // instruction, a block id limits it to one block.
  if (I->DescHas(kFb4, 0x01) || (I->DescHas(kFb4, 0x02) && (I->OperandRegType(1) == 47 || I->OperandRegType(1) == 77)) ||
      opcode == 175 || opcode == 179 || opcode == 180 || opcode == 270 || opcode == 367 || opcode == 368)
    key.tag = int32_t(I->id);
  else if (opcode == 159)
    key.tag = int32_t(I->classData[2]);
  else if (I->DescHas(kFb5, 0x04) && I->block)
    key.tag = int32_t(I->block->id);
  key.clamp = int32_t(I->clamp);
  key.outputScale = I->outputScale;
  key.destMask = I->ops[0].Selector();
  // The class words hold the resource pointer too, so different resource records never match.
  if (!I->IsPhi()) std::memcpy(key.classWords, I->classData, sizeof(key.classWords));
  const bool phi = I->IsPhi();
  const bool dbl = c.OpIsDoubleFamily(opcode);
  for (uint32_t j = 1; j <= n; ++j) {
    const IrOperand* op = I->Operand(j);
    if (!op) continue;
    sourceDefs[j] = op->def;
    allocValues[j] = I->OperandAllocValue(j);
    const IrInst* lit = LiteralBehind(I, j);
    // A constant or input read through the loop counter is bound to its index derivation, which
    // writes another register: that definition's values are the index, not what the read gives.
    const IrInst* index = IndexDefinitionOfRead(I, j);
    const ValueContext* src = index ? nullptr : FactContext(j);
    if (!src && !index) src = NumberedContext(op->def, c);
    const void* own = op->def ? static_cast<const void*>(op->def) : static_cast<const void*>(op->reg);
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t sel = op->selector[k];
      int32_t v = 0;
      bool constant = false;
      uint32_t p = 0;
      if (sel == 5) {
        constant = true;
      } else if (sel == 6) {
        constant = true;
        p = 0x3F800000u;
      } else if (sel < 4 && lit && ((reinterpret_cast<const LiteralWords*>(lit->classData)->mask >> sel) & 1u)) {
        constant = true;
        p = reinterpret_cast<const LiteralWords*>(lit->classData)->pairs[sel].value;
      } else if (sel < 4 && index) {
        v = UnnumberedValue(c, op->reg, sel, index);
      } else if (sel < 4) {
        // Constant numbers are turned back into patterns so that the source's modifiers can be
        // applied below.
        v = src ? src->dest.value[sel] : 0;
        if (v <= kFirstConstValue) {
          ConstValue* r = ConstByNumber(c, v);
          if (r) {
            constant = true;
            p = r->pattern;
          } else {
            v = 0;
          }
        }
        // Markers and missing values stand for nothing comparable: a number of the definition's own.
        if (!constant && v < kFirstComputedValue) v = UnnumberedValue(c, own, sel);
      }
      if (constant) {
        if (!dbl && !phi) {
          // Absolute value comes first, then the sign: -2.0 with both becomes 2.0 and then -2.0.
          IrInst::ApplySourceAbs(&p, I, j, p);
          IrInst::ApplySourceNeg(&p, I, j, p);
        }
        // The modified pattern gets its own number, so a negated 1.0 matches a literal -1.0; that
        // is why no modifiers are recorded for it.
        ConstValue* r = ConstValueRecord(c, p);
        v = r ? r->number : 0;
      } else if (v && !phi) {
        modifiers[j][k] = I->SourceNeg(j) ? 1 : 0;
        modifiers[j][4 + k] = I->SourceAbs(j) ? 1 : 0;
      }
      values[j][k] = v;
    }
  }
  // A memory operand beyond the operands (the access it is ordered after) is read through no
  // component, so alone it would leave zeros: its value keeps reads after different accesses apart.
  const uint32_t last = I->TestFlag(kInstTrailingSource) ? n - 1 : n;
  if (I->DescHas(kFb5, 0x40) && last > I->SourceCount()) {
    const IrOperand* op = I->Operand(last);
    if (op) {
      const ValueContext* src = FactContext(last);
      if (!src) src = NumberedContext(op->def, c);
      int32_t v = src ? src->dest.value[0] : 0;
      if (v > kFirstConstValue && v < kFirstComputedValue) {
        const void* own = op->def ? static_cast<const void*>(op->def) : static_cast<const void*>(op->reg);
        v = UnnumberedValue(c, own, 0);
      }
      for (uint32_t k = 0; k < 4; ++k) values[last][k] = v;
    }
  }
  // Slot 0: what the destination held before, through the trailing source.
  if (I->TestFlag(kInstTrailingSource) && n >= 1)
    for (uint32_t k = 0; k < 4; ++k) values[0][k] = values[n][k];
  // A move into TRI writes the element that source 2 names: that one value is the destination's
  // number, so moves into different elements never compare equal.
  if (I->IsMoveLike() && destType == 77 && n >= 2) {
    int32_t element = 0;
    // The first numbered component stands for the element.
    for (uint32_t k = 0; k < 4 && !element; ++k) element = values[2][k];
    for (uint32_t k = 0; k < 4; ++k) values[2][k] = element;
    key.destNumber = element;
  }
}

const ValueContext* ValueContext::FactContext(uint32_t j) const {
  if (!sourceContexts || !instruction || j == 0 || j >= slotCapacity) return nullptr;
  const ValueContext* f = sourceContexts[j];
  // A fact is used only while the source still has the definition it was recorded for; after
  // rebinding it is ignored.
  return f && f->numbered && f->instruction && f->instruction == instruction->SourceDef(j) ? f : nullptr;
}

// ---- branch facts during renaming ----

void TakeBranchFacts(IrBlock* b, CompileContext& c) {
  ValueTables* t = c.graph ? c.graph->valueTables : nullptr;
  if (!t || !t->branchFacts) return;
  // The list holds groups of three: block, register, and the context that holds in that block.
  for (uint32_t k = 0; k + 2 < t->branchFacts->size; k += 3) {
    if (t->branchFacts->data[k] != W(b)) continue;
    auto* reg = As<VirtualReg>(t->branchFacts->data[k + 1]);
    b->AddLiveReg(reg, As<ValueContext>(t->branchFacts->data[k + 2]));
  }
}

// Outside the walk an instruction may leave the branch its fact holds in (hoisting, sinking), so
// no later key or class lookup reads one.
void EndBranchFacts(CompileContext& c) {
  ValueTables* t = c.graph ? c.graph->valueTables : nullptr;
  if (!t) return;
  for (uint32_t k = 0; t->factReaders && k < t->factReaders->size; ++k) {
    ValueContext* v = As<ValueContext>(t->factReaders->data[k]);
    // Must be zeroed here because RebuildKey and AllocSlots carry the overrides along.
    if (v && v->sourceContexts) std::memset(v->sourceContexts, 0, v->slotCapacity * sizeof(ValueContext*));
  }
  t->branchFacts = nullptr;
  t->factReaders = nullptr;
}

// Covers only the opcode and the source numbers; modifiers, masks and slot 0 are left to KeyEqual.
// The result is cached until ClearKey.
uint32_t ValueContext::KeyHash() {
  if (keyHash != kNotHashed) return keyHash;
  uint32_t h = uint32_t(key.opcode), r = 0;
  for (uint32_t j = 1; j < slotCount; ++j)
    for (uint32_t k = 0; k < 4; ++k) {
      r = (r + 1) % 32;
      h ^= RotateLeft(values[j][k], r);
    }
  // Dividing by 3 keeps the hash at or below 0x55555555, so it cannot equal kNotHashed.
  keyHash = h / 3;
  return keyHash;
}

bool ValueContext::KeyEqual(ValueContext* a, ValueContext* b) {
  // Equal slot counts come first, because the compares below read slotCount entries of both, slot
  // 0 included.
  if (a->KeyHash() != b->KeyHash() || a->slotCount != b->slotCount) return false;
  const uint32_t n = a->slotCount;
  return std::memcmp(&a->key, &b->key, sizeof(a->key)) == 0 &&
         std::memcmp(a->values, b->values, n * sizeof(a->values[0])) == 0 &&
         std::memcmp(a->modifiers, b->modifiers, n * sizeof(a->modifiers[0])) == 0 &&
         std::memcmp(a->allocValues, b->allocValues, n * sizeof(int32_t)) == 0;
}

bool ValueContext::DestValuesEqual(const ValueContext* a, const ValueContext* b) {
  for (uint32_t k = 0; k < 4; ++k) {
    const int32_t x = a->dest.value[k], y = b->dest.value[k];
    // Marker 3 matches anything: (10, 3, 12, 3) equals (10, 11, 12, 13).
    if (x != y && x != 3 && y != 3) return false;
  }
  return a->key.destType == b->key.destType && a->key.destNumber == b->key.destNumber && a->key.tag == b->key.tag;
}

// Builds the selector that reads the probe's written components from the stored result: a probe
// writing x = 20 and y = 21 against stored (21, 20) gives 0x04040001. One component that is not
// found makes the whole word unused.
uint32_t ValueContext::ComponentPermutation(const ValueContext* probe, const ValueContext* stored) {
  uint32_t word = 0x04040404u;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!probe->instruction || !probe->instruction->DestWritesComponent(k)) continue;
    uint32_t at = 4;
    for (uint32_t m = 0; m < 4 && at == 4; ++m)
      if (stored->dest.value[m] == probe->dest.value[k]) at = m;
    if (at == 4) return 0x04040404u;
    word = (word & ~(0xFFu << (8 * k))) | (at << (8 * k));
  }
  return word;
}

bool ValueContext::OrderCommutativeSources() {
  IrInst* I = instruction;
  if (!I || I->sourceCount < 2 || slotCount < 3 || !IsCommutativeOp(I)) return false;
  // The first read component whose numbers differ decides, lower number first, so a + b and b + a
  // get the same key. Numbers 9 and 5 are swapped, 5 and 9 stay.
  for (uint32_t k = 0; k < 4; ++k) {
    if (!readMask[1][k]) continue;
    const int32_t a = values[1][k], b = values[2][k];
    if (a == b) continue;
    if (a < b) return false;
    // This method does not touch values or the cached hash itself, so a true result calls for
    // RebuildKey.
    IrInst::SwapOperands(I, 1, 2);
    return true;
  }
  return false;
}

bool ValueContext::Written(uint32_t c) const { return instruction && instruction->DestWritesComponent(c); }

// A result of kNoPattern means the number is not a known constant.
uint32_t ValueContext::Pattern(int32_t v) const {
  ConstValue* r = context ? ConstByNumber(*context, v) : nullptr;
  return r ? r->pattern : kNoPattern;
}

// An instruction has two lists; the context says which is in use, and without a context it is the
// first.
GrowArray* IrInst::ValueContextList() const { return valueContexts[context && context->UseAltValueLists() ? 1 : 0]; }

ValueContext* IrInst::ValueContextAt(uint32_t n) const {
  const GrowArray* list = ValueContextList();
  return list && n < list->size ? As<ValueContext>(list->data[n]) : nullptr;
}

GrowArray* IrInst::EnsureValueContext(CompileContext& c) {
  GrowArray*& list = valueContexts[c.UseAltValueLists() ? 1 : 0];
  if (!list) list = GrowArray::Create(c.PassArena(), 2);
  const bool ssa = c.graph && c.graph->InSsa();
  // Entry 0 is made only outside SSA; within SSA the list may come back empty.
  if (!ssa && (!list->size || !list->data[0])) *list->At(0) = W(ValueContext::Create(this, kSelIdentity, c));
  return list;
}

/*
 * Implements the compiler's instruction node: slot 0 is the destination, sources start at slot 1,
 * and slots past the inline array live in an overflow array grown on demand. Before SSA a source
 * names a register; in SSA it points at the instruction that defines it. Uses are tracked twice on
 * the definition, in a use list and in a counter read relative to the graph's pass counter, so
 * code that rebinds or removes a source has to keep both in step. Create builds a node, the
 * binding methods fill it, and the removal methods release its uses and mend the surrounding list
 * before unlinking it.
 */
#include "ir_inst.h"
#include "reg_table.h"

#include <cmath>
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "shader_graph.h"
#include "virtual_reg.h"

// ---- IrOperand ----

uint32_t IrOperand::Selector() const {
  // Copying through memcpy avoids aliasing and alignment trouble. On a little-endian host
  // component c lands at bits 8*c, which is how the swizzle readers below take the word apart.
  uint32_t w;
  std::memcpy(&w, selector, 4);
  return w;
}

void IrOperand::SetSelector(uint32_t word) { std::memcpy(selector, &word, 4); }

// Differs from plain assignment in the modifiers: negate and absolute come from the other operand,
// while the remaining modifier bits of this one survive.
void IrOperand::CopyFrom(const IrOperand& other) {
  reg = other.reg;
  def = other.def;
  number = other.number;
  type = other.type;
  std::memcpy(selector, other.selector, 4);
  modifiers = (modifiers & ~(kModNegate | kModAbsolute)) | (other.modifiers & (kModNegate | kModAbsolute));
}

// Changes how the value is read but not which value is read: register, definition, number and type
// stay.
void IrOperand::CopyModifiersAndSwizzle(const IrOperand& other) {
  modifiers = (modifiers & ~(kModNegate | kModAbsolute)) | (other.modifiers & (kModNegate | kModAbsolute));
  std::memcpy(selector, other.selector, 4);
}

// ---- graph state ----

ShaderGraph* IrInst::Graph() const { return context ? context->graph : nullptr; }
// Without a graph the pass counter reads as 0, so a counter above 0 then counts as used.
uint32_t IrInst::PassCounter() const { ShaderGraph* g = Graph(); return g ? g->passCounter : 0; }
bool IrInst::GraphKeepsUses() const { ShaderGraph* g = Graph(); return g && g->KeepsUseLists(); }
bool IrInst::GraphInSsa() const { ShaderGraph* g = Graph(); return g && g->InSsa(); }

// ---- construction ----

// The list outlives the pass that fills it (the emitter reads it), so it comes from the shader arena.
void IrRecord::AppendToLazyList(GrowArray** list, uintptr_t item, CompileContext& c) {
  // A null list address is ignored. A null list behind a valid address is created on the first
  // append, so owners pay nothing until they have an item.
  if (!list) return;
  if (!*list) *list = GrowArray::Create(c.ShaderArena(), 2);
  (*list)->Append(item);
}

IrInst* IrInst::Create(uint32_t opcode, CompileContext& c) {
  IrInst* instruction = ArenaNew<IrInst>(c.ShaderArena());
  instruction->Construct(opcode, c);
  return instruction;
}

// Pairs with NoteMadeInstr in Construct, so that the graph does not go on holding a destroyed
// instruction.
IrInst::~IrInst() {
  if (ShaderGraph* g = Graph()) g->ForgetMadeInstr(this);
}

// The order matters. The context must be set before SetOpcode, which looks the descriptor up
// through it, and the operands and block must be zeroed before ResetOperands, whose ClearOperand
// would otherwise follow garbage definitions and release uses that were never taken.
void IrInst::Construct(uint32_t opcode, CompileContext& c) {
  prev = next = nullptr;
  context = &c;
  std::memset(auxSetBytes, 0, sizeof(auxSetBytes));
  std::memset(spareBytes, 0, sizeof(spareBytes));
  records = nullptr;
  std::memset(spare, 0, sizeof(spare));
  flags[0] = flags[1] = 0;
  overflow = nullptr;
  block = nullptr;
  valueContexts[0] = valueContexts[1] = nullptr;
  counter = 0;
  word = 0;
  allocValue = 0;
  std::memset(words2, 0, sizeof(words2));
  std::memset(operandWords, 0, sizeof(operandWords));
  std::memset(ops, 0, sizeof(ops));
  id = c.nextInstrId++;
  desc = nullptr;
  SetOpcode(opcode);
  SetFlag(kInstLinked);
  ResetOperands();
  // Construction needs a descriptor: SetOpcode has failed on the unbuilt entries.
  const_cast<OpcodeInfo*>(desc)->SetUpInstr(this, c);
  ShaderGraph* g = c.graph;
  if (g) g->NoteMadeInstr(this);
  // This has to follow ResetOperands, which nulls the pointer. The list comes from the pass arena
  // although the instruction itself is in the shader arena, so the two do not share a lifetime.
  if (g && g->KeepsUseLists()) uses = GrowArray::Create(c.PassArena(), 2);
  // At most one of the two graph flags is set per instruction, and the move test wins when both
  // would match.
  if (g && (DescHas(kFb0, 0x01) || opcode == kIrOpMove2)) g->flags[0] |= kGraphHasMove2;
  else if (g && (DescHas(kFb3, 0x0A) || opcode == kIrOpDataBlock)) g->flags[0] |= kGraphHasDataBlock;
}

// Selectors are written after the clearing loop because ClearOperand leaves them alone. The use
// list pointer is dropped, not emptied.
void IrInst::ResetOperands() {
  resetWord = 0;
  sourceCount = 0;
  uses = nullptr;
  for (uint32_t i = 0; i < kInlineOperands; ++i) ClearOperand(i);
  defFlag = 0;
  ops[0].SetSelector(kSelAllWritten);
  // With a replicating descriptor source 1 starts by reading W in every lane and the later inline
  // sources start by reading X; otherwise they all start as identity.
  bool replicate = desc && desc->replicateSources;
  for (uint32_t i = 1; i < kInlineOperands; ++i)
    ops[i].SetSelector(replicate ? (i == 1 ? kSelReplicateW : kSelReplicateX) : kSelIdentity);
  clamp = 0;
  outputScale = 0;
  selectorWord = kSelIdentity;
  std::memset(classData, 0, sizeof(classData));
}

// Swaps the descriptor alone; operands and source count are untouched. Use ChangeOpcode or
// SetOpcodeAndTrim when the new opcode may take a different number of sources.
void IrInst::SetOpcode(uint32_t n) {
  const OpcodeInfo* d = context->OpcodeInfoOf(n);
  if (!d) context->Fail(kIcInternalCheck);
  desc = d;
}

// Resizes the source list in the middle so that a trailing source stays behind the opcode's own
// sources. The count must be read on both sides of SetOpcode, since it depends on the descriptor.
void IrInst::ChangeOpcode(uint32_t n) {
  uint32_t before = SourceCount();
  SetOpcode(n);
  uint32_t after = SourceCount();
  uint32_t total = sourceCount;  // sources and anything after them
  if (after > before) {
    // Going from 2 to 3 sources with a trailing one in slot 3: the trailing source moves to slot
    // 4, slot 3 is blanked, and sourceCount goes from 3 to 4. Copying runs from the top down so no
    // slot is overwritten before it has moved.
    for (uint32_t k = 0; k < after - before; ++k) {
      // Open a slot at the end of the sources, moving what follows them up by one.
      for (uint32_t s = total + k + 1; s > before + 1 + k; --s) *EnsureOperand(s) = *Operand(s - 1);
      IrOperand* slot = EnsureOperand(before + 1 + k);
      std::memset(slot, 0, sizeof(*slot));
      InitOverflowRecord(slot, before + 1 + k);
    }
    sourceCount += after - before;
  } else if (after < before) {
    // The same index is removed repeatedly because each removal shifts the next operand into it.
    // From 3 sources to 1, slot 2 is removed twice.
    for (uint32_t k = 0; k < before - after; ++k) RemoveOperand(after + 1);
  }
}

// Cuts from the end without shifting, so a trailing source beyond the new count is lost.
// ClearOperand releases the uses of the slots it clears. For an opcode with a variable count
// nothing is cut, yet the trailing flag is still cleared.
void IrInst::SetOpcodeAndTrim(uint32_t n) {
  SetOpcode(n);
  uint32_t keep = SourceCount();
  for (uint32_t i = keep + 1; i <= sourceCount; ++i) ClearOperand(i);
  if (sourceCount > keep) sourceCount = keep;
  ClearFlag(kInstTrailingSource);
}

// The clone keeps the id it got in Create. With giveBackId the id counter steps back, so the next
// instruction created receives the same id as this clone; the caller must not depend on the
// clone's id being unique.
IrInst* IrInst::Clone(const IrInst* instruction, CompileContext& c, bool giveBackId) {
  IrInst* clone = Create(instruction->Opcode(), c);
  clone->CopyFrom(*instruction);
  if (giveBackId) --c.nextInstrId;
  return clone;
}

// Source definitions are copied without telling them about the new user. The caller has to account
// for those uses, as CloneNextTo does for the counters.
void IrInst::CopyFrom(const IrInst& other) {
  // The links, block and use list stay this instruction's own: sharing them would corrupt lists.
  IrListNode* keepPrev = prev;
  IrListNode* keepNext = next;
  IrBlock* keepBlock = block;
  GrowArray* keepUses = uses;
  GrowArray* keepOverflow = overflow;
  uint32_t keepId = id;
  uint32_t keepCounter = counter;
  // The linked flag sits inside the flag words copied below, so it is saved here and put back
  // afterwards; it describes this node's list membership, not the other's.
  uint32_t keepLinked = TestFlag(kInstLinked);
  resetWord = other.resetWord;
  std::memcpy(auxSetBytes, other.auxSetBytes, sizeof(auxSetBytes));
  std::memcpy(spareBytes, other.spareBytes, sizeof(spareBytes));
  // Both instructions point at the same record list from here on, so an append through one is seen
  // by the other.
  records = other.records;
  std::memcpy(spare, other.spare, sizeof(spare));
  std::memcpy(classData, other.classData, sizeof(classData));
  std::memcpy(flags, other.flags, sizeof(flags));
  defFlag = other.defFlag;
  sourceCount = other.sourceCount;
  desc = other.desc;
  std::memcpy(ops, other.ops, sizeof(ops));
  std::memcpy(operandWords, other.operandWords, sizeof(operandWords));
  word = other.word;
  clamp = other.clamp;
  outputScale = other.outputScale;
  allocValue = other.allocValue;
  std::memcpy(words2, other.words2, sizeof(words2));
  selectorWord = other.selectorWord;
  valueContexts[0] = other.valueContexts[0];
  valueContexts[1] = other.valueContexts[1];
  prev = keepPrev;
  next = keepNext;
  block = keepBlock;
  uses = keepUses;
  overflow = keepOverflow;
  id = keepId;
  counter = keepCounter;
  if (keepLinked) SetFlag(kInstLinked); else ClearFlag(kInstLinked);
  // Overflow operands are copied by value into this instruction's own records. Copying the array
  // pointer would let a change to one instruction alter the other.
  if (other.overflow) {
    for (uint32_t i = 0; i < other.overflow->size; ++i)
      *EnsureOperand(kInlineOperands + i) = *reinterpret_cast<const IrOperand*>(other.overflow->data[i]);
  }
}

// ---- operand access ----

void IrInst::InitOverflowRecord(IrOperand* op, uint32_t i) const {
  // A blank operand has number -1 and the no-source type, so it cannot be mistaken for register 0.
  op->reg = nullptr;
  op->def = nullptr;
  op->number = -1;
  op->type = kRegTypeNoSource;
  op->SetSelector(i == 0 ? kSelAllWritten : kSelIdentity);
  op->modifiers = 0;
}

// Returns null for a slot that was never created, and readers must allow for that; writers go
// through EnsureOperand.
IrOperand* IrInst::Operand(uint32_t i) {
  if (i < kInlineOperands) return &ops[i];
  if (!overflow || i - kInlineOperands >= overflow->size) return nullptr;
  return reinterpret_cast<IrOperand*>(overflow->data[i - kInlineOperands]);
}

const IrOperand* IrInst::Operand(uint32_t i) const { return const_cast<IrInst*>(this)->Operand(i); }

IrOperand* IrInst::EnsureOperand(uint32_t i) {
  if (i < kInlineOperands) return &ops[i];
  BumpArena* arena = context->ShaderArena();
  if (!overflow) overflow = GrowArray::Create(arena, 2);
  // Fills every gap up to i: with no overflow yet and i equal to kInlineOperands + 2, three
  // records are appended. Records are allocated one by one and the array holds pointers, so an
  // operand pointer taken earlier stays valid when the array grows.
  while (overflow->size <= i - kInlineOperands) {
    auto* op = static_cast<IrOperand*>(arena->AllocZeroed(1, sizeof(IrOperand)));
    InitOverflowRecord(op, kInlineOperands + overflow->size);
    overflow->Append(reinterpret_cast<uintptr_t>(op));
  }
  return reinterpret_cast<IrOperand*>(overflow->data[i - kInlineOperands]);
}

VirtualReg* IrInst::OperandReg(uint32_t i) const { const IrOperand* op = Operand(i); return op ? op->reg : nullptr; }
// A slot that does not exist reads as number 0, whereas a blank slot that does exist holds -1.
// Test the type, not the number, to tell whether a source is there.
int32_t IrInst::OperandRegNumber(uint32_t i) const { const IrOperand* op = Operand(i); return op ? op->number : 0; }
int32_t IrInst::OperandRegType(uint32_t i) const { const IrOperand* op = Operand(i); return op ? op->type : kRegTypeNoSource; }
IrInst* IrInst::SourceDef(uint32_t i) const { const IrOperand* op = Operand(i); return op ? op->def : nullptr; }

// A slot that does not exist answers with the same defaults InitOverflowRecord would give it, so
// reading never has to create it.
uint32_t IrInst::GetOperandSwizzle(uint32_t i) const {
  const IrOperand* op = Operand(i);
  if (op) return op->Selector();
  return i == 0 ? kSelAllWritten : kSelIdentity;
}

void IrInst::SetOperandSwizzle(uint32_t i, uint32_t w) { EnsureOperand(i)->SetSelector(w); }

// On a phi the modifier bit is ignored even when set, as it is for absolute below.
bool IrInst::SourceNeg(uint32_t i) const {
  const IrOperand* op = Operand(i);
  return op && !IsPhi() && (op->modifiers & kModNegate);
}
void IrInst::SetSourceNeg(uint32_t i, bool on) { EnsureOperand(i)->SetFlags(kModNegate, on); }
bool IrInst::SourceAbs(uint32_t i) const {
  const IrOperand* op = Operand(i);
  return op && !IsPhi() && (op->modifiers & kModAbsolute);
}
void IrInst::SetSourceAbs(uint32_t i, bool on) { EnsureOperand(i)->SetFlags(kModAbsolute, on); }

// Looks up the selector of the first component alone, so the table must have an entry for whatever
// byte that can hold.
uint32_t IrInst::SourceSelectByte(uint32_t i, const uint8_t* table) const {
  return table[GetOperandSwizzle(i) & 0xFF];
}

// With no sources the record gets a null definition and the none-read selector, the same state
// SetTrailingSource leaves when given null.
void IrInst::GetLastSourceInfo(IrSourceInfo* record) const {
  uint32_t last = sourceCount;
  record->def = last ? SourceDef(last) : nullptr;
  record->selector = last ? GetOperandSwizzle(last) : kSelNoneRead;
}

// The defining instruction's value takes precedence over the register's, because in SSA the slot
// may have no register bound. With neither, the answer is 0.
int32_t IrInst::OperandAllocValue(uint32_t i) const {
  if (i == 0) return allocValue;
  if (IrInst* d = SourceDef(i)) return d->allocValue;
  VirtualReg* r = OperandReg(i);
  return r ? r->allocValue : 0;
}

// The trailing source is by convention the last slot, so its index is sourceCount itself.
IrInst* IrInst::TrailingSourceDef() const {
  return TestFlag(kInstTrailingSource) && sourceCount ? SourceDef(sourceCount) : nullptr;
}

// A negative answer from the descriptor means the count is not fixed by the opcode, and the stored
// count is used. Otherwise this can be smaller than sourceCount, which also includes a trailing
// source.
uint32_t IrInst::SourceCount() const {
  int32_t n = desc ? desc->SourceCount(this) : -1;
  return n >= 0 ? uint32_t(n) : sourceCount;
}

// Returns a source slot counted from 1, or -1 when every source has selector byte 4 in this
// component. For component 2 a swizzle of 0x03040100 is passed over, since its third byte is 4.
int32_t IrInst::FirstNonConstSource(uint32_t c) const {
  if (c > 3) return -1;
  uint32_t n = SourceCount();
  for (uint32_t i = 1; i <= n; ++i)
    if (((GetOperandSwizzle(i) >> (8 * c)) & 0xFF) != 4) return int32_t(i);
  return -1;
}

// The type is taken from the defining instruction's destination, so a source bound by register
// alone is not found. Zero can mean none because slot 0 is the destination.
uint32_t IrInst::FindSourceOfType101() const {
  uint32_t n = SourceCount();
  for (uint32_t i = 1; i <= n; ++i) {
    IrInst* d = SourceDef(i);
    if (d && d->OperandRegType(0) == kRegTypeLdsQ) return i;
  }
  return 0;
}

// ---- binding ----

void IrInst::BindOperandReg(uint32_t i, VirtualReg* r) {
  // Number and type are cached from the register at this moment, so a later change to the register
  // needs a new bind. The slot's definition pointer is left as it was.
  IrOperand* op = EnsureOperand(i);
  op->reg = r;
  op->number = r ? r->number : -1;
  op->type = r ? r->type : (i == 0 ? kRegTypeNone : kRegTypeNoSource);
  // The destination's allocation value also lives on the instruction, where OperandAllocValue
  // reads it.
  if (i == 0 && r && r->HasAllocValue()) allocValue = r->allocValue;
}

void IrInst::AppendSourceReg(VirtualReg* r) {
  uint32_t slot = sourceCount + 1;
  BindOperandReg(slot, r);
  ++sourceCount;
  // A source beyond the opcode's own count that is also the destination register carries the
  // destination's previous value. For a two-source opcode, a third append of the destination
  // register is marked trailing. With a variable count the two counts are equal and no mark is
  // set.
  if (defFlag && r && r == ops[0].reg && SourceCount() < sourceCount) {
    SetFlag(kInstTrailingSource);
    SetOperandSwizzle(slot, kSelIdentity);
  }
}

// No use is released or taken here; the caller balances the lists and counters.
void IrInst::SetSourceDefRaw(uint32_t i, IrInst* definition) { EnsureOperand(i)->def = definition; }

// Overwrites the whole slot, modifiers included, without any use bookkeeping.
void IrInst::SetOperand(uint32_t i, const IrOperand& operand) { *EnsureOperand(i) = operand; }

static void RemoveUseFrom(IrInst* definition, IrInst* user) {
  if (definition->uses) definition->uses->RemoveValue(reinterpret_cast<uintptr_t>(user));
}

static void AppendUseTo(IrInst* definition, IrInst* user) {
  if (definition->uses) definition->uses->Append(reinterpret_cast<uintptr_t>(user));
}

// The old definition must be released before the slot is overwritten, since the slot is the only
// place it is read from. A null definition just empties the slot. With keepUses false neither side
// is adjusted.
void IrInst::SetSourceDef(uint32_t i, IrInst* definition, bool keepUses) {
  if (keepUses) {
    if (IrInst* old = SourceDef(i)) {
      RemoveUseFrom(old, this);
      old->DropUse();
    }
  }
  SetSourceDefRaw(i, definition);
  if (keepUses && definition) {
    AppendUseTo(definition, this);
    definition->AddUse();
  }
}

void IrInst::SetSourceDefByKind(IrInst* definition, bool keepUses) {
  SetSourceDef(DescHas(kFb5, 0x40) ? 2 : 1, definition, keepUses);
}

// In SSA the slot's former definition is not released, so the slot should be empty. Before SSA the
// link runs through the register, which is told that the instruction defines it.
void IrInst::SetSourceFromInstr(uint32_t i, IrInst* instruction) {
  if (GraphInSsa()) {
    SetSourceDefRaw(i, instruction);
    if (GraphKeepsUses()) AppendUseTo(instruction, this);
    instruction->AddUse();
    return;
  }
  BindOperandReg(i, instruction->ops[0].reg);
  if (instruction->ops[0].reg) instruction->ops[0].reg->AddDef(instruction, *context);
}

// The target is asked before anything is written, so a refusal leaves the operand untouched.
// Without a context or target the answer is also a refusal. On success the uses are still the
// caller's to record.
bool IrInst::SetSourceChecked(uint32_t i, IrInst* definition, bool negate, bool absolute, uint32_t selector) {
  ChipInfo* t = context ? context->target : nullptr;
  if (!t || !t->AcceptsSource(this, i, definition, negate, absolute, *context)) return false;
  IrOperand* op = EnsureOperand(i);
  op->def = definition;
  op->SetFlags(kModNegate, negate);
  op->SetFlags(kModAbsolute, absolute);
  op->SetSelector(selector);
  return true;
}

// Reuses the existing trailing slot or opens one. With 2 ordinary sources the first call makes
// slot 3 and a second call replaces its definition. The selector is reset to none read, so a
// caller that needs components sets the swizzle afterwards.
void IrInst::SetTrailingSource(IrInst* instruction, bool keepUses) {
  uint32_t slot = sourceCount;
  if (!TestFlag(kInstTrailingSource) || !slot) {
    slot = ++sourceCount;
    SetFlag(kInstTrailingSource);
  }
  SetSourceDef(slot, instruction, keepUses);
  SetOperandSwizzle(slot, kSelNoneRead);
}

// Takes just the definition from the record; its selector is not applied.
void IrInst::SetTrailingSourceFrom(const IrSourceInfo* record, bool keepUses) {
  SetTrailingSource(record ? record->def : nullptr, keepUses);
}

// Keeps the trailing source last. With sources 1 and 2 and a trailing one in slot 3, the trailing
// operand moves to slot 4, the new source takes slot 3, and the count becomes 4. Phis, component
// selects and constants are refused, and no use is recorded for the new definition.
bool IrInst::AppendSourceBeforeTrailing(IrInst* definition) {
  if (IsPhi() || IsComponentSelect() || IsConstantClass()) return false;
  uint32_t slot = sourceCount + 1;
  if (TestFlag(kInstTrailingSource) && sourceCount) {
    slot = sourceCount;
    *EnsureOperand(slot + 1) = *Operand(slot);
  }
  IrOperand* op = EnsureOperand(slot);
  InitOverflowRecord(op, slot);
  op->def = definition;
  ++sourceCount;
  return true;
}

bool IrInst::AppendSourceRegBeforeTrailing(VirtualReg* r) {
  if (!AppendSourceBeforeTrailing(nullptr)) return false;
  // The count has already grown by one, so with a trailing source present the new slot is the one
  // before the last.
  uint32_t slot = TestFlag(kInstTrailingSource) ? sourceCount - 1 : sourceCount;
  BindOperandReg(slot, r);
  return true;
}

// Shifts all stored operands, not just those counted, then blanks the last one, because storage
// never shrinks. The removed definition's use is not released here.
void IrInst::RemoveOperand(uint32_t i) {
  uint32_t last = kInlineOperands - 1 + (overflow ? overflow->size : 0);
  for (uint32_t s = i; s < last; ++s) *Operand(s) = *Operand(s + 1);
  InitOverflowRecord(Operand(last), last);
  if (sourceCount) --sourceCount;
}

void IrInst::ClearOperand(uint32_t i) {
  IrOperand* op = Operand(i);
  if (!op) return;
  // Uses are released only for an instruction that has a block; the requirement also keeps
  // construction from touching any definition.
  if (op->def && block && GraphKeepsUses()) {
    RemoveUseFrom(op->def, this);
    op->def->DropUse();
  }
  op->type = (i == 0 || GraphInSsa()) ? kRegTypeNone : kRegTypeNoSource;
  op->modifiers = 0;
  op->reg = nullptr;
  op->def = nullptr;
  op->number = -1;
}

// If the other instruction has no such slot, this one's operand keeps its old contents.
void IrInst::CopyOperandFrom(uint32_t a, const IrInst* other, uint32_t b) {
  const IrOperand* src = other->Operand(b);
  if (src) *EnsureOperand(a) = *src;
}

// Register and definition pointers stay as they are, which lets an SSA source keep the register
// name beside its definition.
void IrInst::SetOperandNumberType(uint32_t i, int32_t number, int32_t type) {
  IrOperand* op = EnsureOperand(i);
  op->number = number;
  op->type = type;
}

// ---- use bookkeeping ----

void IrInst::AddUse() {
  // A count at or below the pass counter is stale and restarts at one use. With the pass counter
  // at 10, a counter of 7 becomes 11 and then 12. Raising the pass counter thus resets the uses of
  // all instructions without visiting them.
  uint32_t pass = PassCounter();
  counter = counter > pass ? counter + 1 : pass + 1;
}

void IrInst::AddToSourceUseLists() {
  if (!GraphKeepsUses()) return;
  // Walks sourceCount, so a trailing source counts as a use too. A definition read through two
  // slots is added once for each.
  for (uint32_t i = 1; i <= sourceCount; ++i) {
    if (IrInst* d = SourceDef(i)) {
      AppendUseTo(d, this);
      d->AddUse();
    }
  }
}

// Touches the lists alone; DropSourceCounters is the other half, and DropUses does both.
void IrInst::RemoveFromSourceUseLists() {
  if (!GraphKeepsUses()) return;
  for (uint32_t i = 1; i <= sourceCount; ++i)
    if (IrInst* d = SourceDef(i)) RemoveUseFrom(d, this);
}

void IrInst::DropSourceCounters() {
  if (!GraphKeepsUses()) return;
  for (uint32_t i = 1; i <= sourceCount; ++i)
    if (IrInst* d = SourceDef(i)) d->DropUse();
}

void IrInst::DropUses() {
  RemoveFromSourceUseLists();
  DropSourceCounters();
}

void IrInst::DropSourceUse(uint32_t i) {
  IrInst* d = SourceDef(i);
  if (!d) return;
  // Before SSA the list is what records this use, and in SSA this call adjusts the counter, so a
  // caller that needs both uses DropUses instead.
  if (GraphInSsa()) d->DropUse();
  else RemoveUseFrom(d, this);
}

// The kept mark keeps the rules that rewrite a single-use value in place away. The flag bits above
// it (continued by a partial write, branch relation, phi copy) say nothing of the value's uses.
bool IrInst::IsVisitedOrPinned() const { return !TestFlag(kInstPinned) && IsVisitedInPass(); }

// The result tells whether this was the first mark above a. With a at 10, a counter of 7 becomes
// 11 and 7 is returned; a counter of 12 becomes 13 and 13 is returned. A result not above a
// therefore means first.
uint32_t IrInst::BumpUseMark(uint32_t a) {
  if (a < counter) return ++counter;
  uint32_t old = counter;
  counter = a + 1;
  return old;
}

// Mask bit 1 selects the counter and bit 2 the id. Restore with the same mask, or a value that was
// never saved is written back.
void IrInst::SaveIdAndMark(uint32_t mask, uint32_t* savedId, uint32_t* savedCounter) const {
  if ((mask & 1) && savedCounter) *savedCounter = counter;
  if ((mask & 2) && savedId) *savedId = id;
}

void IrInst::RestoreIdAndMark(uint32_t mask, uint32_t savedId, uint32_t savedCounter) {
  if (mask & 1) counter = savedCounter;
  if (mask & 2) id = savedId;
}

// ---- removal ----

// The entry block's insertion point must not point at a removed instruction, and the ALU groups
// around it stay as they were, less the instruction: the mark joins an instruction to the next
// one's group, so a removed last member ends its group at the one before it, and the group after
// keeps its chain (split, its members would no longer read their sources before the group writes).
static void LeaveNeighbours(IrInst* instruction) {
  ShaderGraph* g = instruction->context ? instruction->context->graph : nullptr;
  // Whatever the instruction is: a removed point passes to the next instruction, so a move can be
  // the point too, and an entry instruction linked after a removed one would be lost from the
  // block. At the block's end the point steps back, since nothing may follow the end marker.
  if (g && g->entryBlock && g->entryBlock->insertionPoint == instruction) {
    IrInst* after = instruction->NextInst();
    const bool atEnd = !after || after == g->entryBlock->endMarker ||
                       (instruction->block && after == instruction->block->endMarker);
    g->entryBlock->insertionPoint = atEnd ? instruction->PrevInst() : after;
  }
  // Inside a block the node before a real instruction is an instruction: at least the start marker.
  IrInst* before = instruction->prev && instruction->prev->prev ? instruction->PrevInst() : nullptr;
  // With A and B marked in a group A, B, C, removing C clears B's mark so the group ends at B.
  // Removing B changes nothing, since A's mark then joins it to C.
  if (before && before->TestFlag(kInstNeighbourMark) && !instruction->TestFlag(kInstNeighbourMark))
    before->ClearFlag(kInstNeighbourMark);
}

void IrInst::Remove(CompileContext& c) {
  if (IsLiteralDef()) {
    RemoveLiteralDef(c);
    return;
  }
  // The declaration's array index belongs to the graph and is handed back while the class word can
  // still be read.
  if (Opcode() == kIrOpIndexedDecl && OperandRegType(0) == kRegTypeIndexed && c.graph)
    c.graph->ReleaseArrayIndex(classData[kArrayDeclIndexWord]);
  if (GraphKeepsUses()) DropUses();
  // Must run before Unlink, because it finds the neighbours through this instruction's own links.
  LeaveNeighbours(this);
  ClearFlag(kInstLinked);
  Unlink();
}

void IrInst::RemoveLiteralDef(CompileContext&) {
  int32_t type = OperandRegType(0);
  // The register table has to forget the literal, or a later lookup could return an instruction
  // that is no longer in the block.
  if (type == kRegTypeLiteral && context->graph && context->graph->regTable)
    context->graph->regTable->UnindexLiteral(this);
  // Definitions of these two types stay linked, so after Remove the caller cannot assume the
  // instruction has left its block.
  if (type == kRegTypeConst || type == kRegTypeEnc) return;
  LeaveNeighbours(this);
  ClearFlag(kInstLinked);
  Unlink();
}

// Like Remove, but the counters of the source definitions are left alone; just their use lists
// lose this instruction.
void IrInst::RemoveFromBlock(CompileContext& c) {
  if (IsLiteralDef()) {
    RemoveLiteralDef(c);
    return;
  }
  if (Opcode() == kIrOpIndexedDecl && OperandRegType(0) == kRegTypeIndexed && c.graph)
    c.graph->ReleaseArrayIndex(classData[kArrayDeclIndexWord]);
  RemoveFromSourceUseLists();
  LeaveNeighbours(this);
  ClearFlag(kInstLinked);
  Unlink();
}

// A bare unlink: uses, the entry insertion point and group marks stay as they were, so it fits an
// instruction that will be linked in again.
void IrInst::UnlinkFromBlock() {
  Unlink();
  ClearFlag(kInstLinked);
}

void IrInst::RemoveIfDead(CompileContext& c, bool keepCounters) {
  // A counter not above the pass counter means no use in this pass.
  if (counter > PassCounter() || TestFlag(4)) return;
  uint32_t n = sourceCount;
  if (!keepCounters)
    for (uint32_t i = 1; i <= n; ++i)
      if (IrInst* d = SourceDef(i)) d->DropUse();
  // Constants and component selects left without uses go too, along with constants that fed them.
  // The search stops at that depth, and other dead sources stay for their own call. The linked
  // test stops a definition that sits in two slots from being removed twice.
  for (uint32_t i = 1; i <= n; ++i) {
    IrInst* d = SourceDef(i);
    if (!d || !(d->IsConstantClass() || d->IsComponentSelect()) || d->PendingUses() || !d->TestFlag(kInstLinked))
      continue;
    for (uint32_t j = 1; j <= d->sourceCount; ++j) {
      IrInst* dd = d->SourceDef(j);
      if (!dd) continue;
      dd->DropUse();
      if (dd->IsConstantClass() && !dd->PendingUses() && dd->TestFlag(kInstLinked)) {
        for (uint32_t k = 1; k <= dd->sourceCount; ++k)
          if (IrInst* ddd = dd->SourceDef(k)) ddd->DropUse();
        dd->Remove(c);
      }
    }
    d->Remove(c);
  }
  Remove(c);
}

void IrInst::ReleaseUseAndRemoveIfDead(CompileContext& c) {
  // The caller's own use has to go first, or the count would still keep the instruction alive.
  DropUse();
  RemoveIfDead(c, false);
}

// ---- flags and per-component words ----

// Flag 0.0 keeps the slot in class word 0, otherwise it is class word 1; each has its own set byte.
void IrInst::SetResourceSlot(uint32_t slot) {
  uint32_t w = DescHas(0, 0x01) ? 0 : 1;
  classData[w] = slot;
  auxSetBytes[w] = 0;
}

void IrInst::SetChannelWord(uint32_t c, uint8_t mid8, uint16_t value16) {
  // The top byte is preserved. A word of 0x02AA1234 with mid8 0x05 and value16 0x0010 becomes
  // 0x02050010. Components past 3 are ignored.
  if (c > 3) return;
  classData[c] = (classData[c] & 0xFF000000u) | uint32_t(mid8) << 16 | value16;
}

void IrInst::SetChannelWordFull(uint32_t c, uint8_t top8, uint8_t third8, uint16_t value16) {
  if (c > 3) return;
  classData[c] = uint32_t(top8) << 24 | uint32_t(third8) << 16 | value16;
}

// Turns the top byte of each channel word into a selector byte: 1 gives 5, 2 gives 6, and anything
// else gives 4. Top bytes 0, 1, 2, 0 give 0x04060504.
uint32_t IrInst::ChannelSwizzle() const {
  uint32_t sel = 0;
  for (uint32_t c = 0; c < 4; ++c) {
    uint32_t top = ChannelTopByte(c);
    uint32_t b = top == 1 ? 5 : top == 2 ? 6 : 4;
    sel |= b << (8 * c);
  }
  return sel;
}

// By the export kind (class word 5); kind 41 only when a written component carries a semantic
// code outside the ordinary ones.
bool IrInst::NeedsSpecialExport() const {
  if (!DescHas(kFb2, 0x10)) return false;
  const uint32_t kind = classData[5];
  if (kind >= 23 && kind <= 26) return true;
  if (kind == 27) return context && context->target && context->target->SpecialExportForKind27();
  if (kind != 41) return false;
  for (uint32_t c = 0; c < 4; ++c) {
    // Codes in unwritten components are ignored, since they may be left over; one written
    // component with an unusual code is enough.
    if (!DestWritesComponent(c)) continue;
    const uint32_t code = ChannelThirdByte(c);
    const bool ordinary = code == 0 || code == 5 || code == 9 || (code >= 17 && code <= 21) || code == 25;
    if (!ordinary) return true;
  }
  return false;
}

void IrInst::SetDestRegFixed(ShaderGraph* graph, int32_t type, int32_t number) {
  // Ties the destination to a given register. Both the fixed flag and the cleared defFlag make
  // IsAllocatableDef fail, so the allocator's choice no longer applies. The register pointer is
  // not updated.
  ops[0].type = type;
  ops[0].number = number;
  SetFlag(kInstFixedA);
  SetFlag(kInstFixedB);
  defFlag = 0;
  // The flag guards against a second entry when the destination is fixed again; the later call
  // still changes type and number.
  if (graph && !TestFlag(kInstInFixedList)) {
    if (!graph->fixedRegList) graph->fixedRegList = GrowArray::Create(context->ShaderArena(), 2);
    graph->fixedRegList->Append(reinterpret_cast<uintptr_t>(this));
    SetFlag(kInstInFixedList);
  }
}

// Clamps to a signed range whose lower end is -2^(a-1), then keeps b fraction bits, truncating
// toward zero. With a = 3 and b = 4, 1.3 scales to 20.8 and gives 20, -1.3 gives -20, and -10
// clamps to -4 and gives -64.
int32_t FloatToFixed(float x, int32_t a, int32_t b) {
  float lo = -std::ldexp(1.0f, a - 1);
  float hi = std::ldexp(1.0f, a - 1) - std::ldexp(1.0f, 1 - b);
  if (!(x >= lo)) x = lo;  // NaN clamps low
  if (x > hi) x = hi;
  return int32_t(std::trunc(std::ldexp(x, b)));
}

void IrInst::SetFixedPoint34(float value) {
  // The fixed-point class keeps a pointer to a record whose first 16-bit field takes the value.
  auto* record = reinterpret_cast<int16_t*>(classData[0]);
  if (record) *record = int16_t(FloatToFixed(value, 3, 4));
}

void IrInst::NoResource(uint32_t* out, uint32_t* out2, uint32_t* out3) const {
  if (out) *out = uint32_t(-1);
  if (out2) *out2 = 0;
  if (out3) *out3 = 4;
}

bool IrInst::Precedes(const IrInst* a, const IrInst* b) {
  if (!a || !b) return false;
  // Within a block the walk goes back from b, so an instruction precedes itself and the cost grows
  // with the distance. Across blocks the test is dominance: an earlier block that does not
  // dominate gives false.
  if (a->block == b->block) {
    for (const IrListNode* p = b; p; p = p->prev)
      if (p == a) return true;
    return false;
  }
  return a->block && b->block && a->block->Dominates(b->block);
}

IrInst* IrInst::CloneNextTo(CompileContext& c) {
  if (!IsConstantClass()) return nullptr;
  IrInst* clone = Clone(this, c, false);
  // The copied number names the original's value, so the clone takes its own id as a new value
  // number.
  clone->ops[0].number = int32_t(clone->id);
  // Starts the clone with one use in the current pass, held for the reader the caller will point
  // at it; at zero it would look dead.
  clone->counter = PassCounter() + 1;
  for (uint32_t i = 1; i <= clone->sourceCount; ++i)
    if (IrInst* d = clone->SourceDef(i)) d->AddUse();
  clone->block = block;
  IrListNode::LinkAfter(clone, this);
  clone->SetFlag(kInstLinked);
  return clone;
}

// ---- predicates ----

namespace {
// Both ends are inclusive, so a single opcode is a range with equal ends.
struct OpRange {
  uint16_t first, last;
};
bool InRanges(uint32_t op, const OpRange* ranges, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (op >= ranges[i].first && op <= ranges[i].last) return true;
  return false;
}
template <size_t N>
bool InRanges(uint32_t op, const OpRange (&ranges)[N]) { return InRanges(op, ranges, N); }

// These tables hold raw opcode numbers, so renumbering the opcodes means changing them as well.
constexpr OpRange kAddOps[] = {{17, 17}, {50, 50}, {199, 199}};
constexpr OpRange kCompareSelectOps[] = {{35, 37}, {152, 152}, {166, 168}, {256, 258}, {264, 266}};
constexpr OpRange kIntCompareOps[] = {{186, 189}, {205, 210}};
constexpr OpRange kSetRelOps[] = {{38, 41}, {89, 92}};
constexpr OpRange k311To324[] = {{311, 324}};
constexpr OpRange kGroup276[] = {{276, 276}, {286, 286}, {292, 292}, {329, 329}, {331, 331}};
constexpr OpRange k282Group[] = {{282, 282}, {303, 303}, {318, 318}};
}  // namespace

bool IrInst::IsAddOp() const { return InRanges(Opcode(), kAddOps); }
bool IrInst::IsCompareSelectOp() const { return InRanges(Opcode(), kCompareSelectOps); }
bool IrInst::IsIntCompareOp() const { return InRanges(Opcode(), kIntCompareOps); }
bool IrInst::IsSetRelOp() const { return InRanges(Opcode(), kSetRelOps); }
bool IrInst::IsOpcode311To324() const { return InRanges(Opcode(), k311To324); }
bool IrInst::IsMemOpcode() const {
  const uint32_t op = Opcode();
  return op == 277 || op == 280 || (op >= 282 && op <= 284) || (op >= 301 && op <= 305) || (op >= 316 && op <= 320);
}
bool IrInst::IsOpcodeGroup276() const { return InRanges(Opcode(), kGroup276); }
bool IrInst::IsOpcode282Group() const { return InRanges(Opcode(), k282Group); }
bool IrInst::IsOpcode181WithOri() const { return Opcode() == kIrOpIndexedDecl && OperandRegType(0) == 76; }

// In SSA the definition's destination type is the reliable one, since the slot's own type may
// never have been filled in. The slot is consulted when there is no definition.
int32_t IrInst::SourceType(uint32_t i) const {
  if (IrInst* d = SourceDef(i)) return d->OperandRegType(0);
  return OperandRegType(i);
}

bool IrInst::IsSource1OliOrOri() const {
  int32_t t = SourceType(1);
  return DescHas(kFb4, 0x02) && (t == 47 || t == 77);
}
bool IrInst::IsDestLoopCounterType() const {
  int32_t t = OperandRegType(0);
  return DescHas(kFb4, 0x02) && (t == 43 || t == 63 || t == 77 || t == 94 || t == 95);
}
bool IrInst::IsSource1Type91() const { return DescHas(kFb4, 0x02) && SourceType(1) == 91; }
bool IrInst::IsFirstSourceType92() const { return DescHas(kFb4, 0x02) && SourceType(1) == 92; }
bool IrInst::IsDestType91() const { return OperandRegType(0) == 91; }
bool IrInst::IsDestType97() const { return DescHas(kFb4, 0x02) && OperandRegType(0) == 97; }
bool IrInst::IsDestTypeGroup49() const {
  int32_t t = OperandRegType(0);
  // An instruction without sources fails whatever its destination type.
  return SourceCount() > 0 && (t == 49 || t == 64 || t == 80 || t == 81 || t == 91 || t == 96);
}
bool IrInst::IsMoveToType95() const { return IsMoveLike() && OperandRegType(0) == kRegTypeSbi; }
bool IrInst::IsDestSrType() const {
  int32_t t = OperandRegType(0);
  // The second type qualifies just when a move writes it; other opcodes with that destination do
  // not count.
  return t == kRegTypeSr || (t == kRegTypeSbi && IsMoveLike());
}

// Every opcode not listed maps to 279, with no error for an unsuitable one, so the caller must
// check the opcode first.
uint32_t IrOpcodeBaseMemOp(uint32_t n) {
  switch (n) {
    case 282: return 280;
    case 299: return 300;
    case 303: return 302;
    case 314: return 315;
    default: return 279;
  }
}

uint32_t IrInst::OperandRegTypeClass(uint32_t i) const {
  return RegTypeClassWord(i == 0 ? OperandRegType(0) : SourceType(i));
}

bool IrInst::IsAllocatableDef() const {
  // A definition may take an allocated register when it has a real destination of an allocatable
  // type and nothing has fixed or excluded it, either on the instruction or in its descriptor.
  return defFlag && RegTypeIsAllocatable(OperandRegType(0)) && !TestFlag(kInstFixedA) &&
         !TestFlag(kInstNotAllocatable) && !DescHas(kFb4, 0x04);
}

bool IrInst::DestHasSpecialSelect() const {
  int32_t t = OperandRegType(0);
  if (!IsAllocatableDef() && t != kRegTypeSr && !(t == kRegTypeSbi && IsMoveLike())) return false;
  // The selector bytes of a destination are per-component write states, not source components, so
  // 2 and 3 here do not mean Z and W.
  for (uint8_t b : ops[0].selector)
    if (b == 2 || b == 3) return true;
  return false;
}

bool IrInst::IsMoveWithoutSr() const {
  return IsMoveLike() && IsAllocatableDef() && OperandRegType(0) != kRegTypeSr && SourceType(1) != kRegTypeSr;
}

// ---- creation with operands ----

static IrInst* CreateWithSources(uint32_t opcode, VirtualReg* dest, uint32_t destMask, uint32_t n,
                                 VirtualReg* const* regs, const uint32_t* sels, CompileContext& c) {
  IrInst* i = IrInst::Create(opcode, c);
  i->BindOperandReg(0, dest);
  i->ops[0].SetSelector(destMask);
  for (uint32_t k = 0; k < n; ++k) {
    i->BindOperandReg(k + 1, regs[k]);
    i->SetOperandSwizzle(k + 1, sels[k]);
  }
  // The count is set directly instead of through AppendSourceReg, so a source equal to the
  // destination register is never taken for a trailing one.
  i->sourceCount = n;
  return i;
}

IrInst* IrInst::CreateDestSrc3(uint32_t opcode, VirtualReg* dest, uint32_t destMask, VirtualReg* s1, uint32_t sel1,
                               VirtualReg* s2, uint32_t sel2, VirtualReg* s3, uint32_t sel3, CompileContext& c) {
  VirtualReg* regs[3] = {s1, s2, s3};
  const uint32_t sels[3] = {sel1, sel2, sel3};
  return CreateWithSources(opcode, dest, destMask, 3, regs, sels, c);
}

IrInst* IrInst::CreateDestSrc2(uint32_t opcode, VirtualReg* dest, uint32_t destMask, VirtualReg* s1, uint32_t sel1,
                               VirtualReg* s2, uint32_t sel2, CompileContext& c) {
  VirtualReg* regs[2] = {s1, s2};
  const uint32_t sels[2] = {sel1, sel2};
  return CreateWithSources(opcode, dest, destMask, 2, regs, sels, c);
}

IrInst* IrInst::CreateDestSrc(uint32_t opcode, VirtualReg* dest, uint32_t destMask, VirtualReg* s1, uint32_t sel1,
                              CompileContext& c) {
  return CreateWithSources(opcode, dest, destMask, 1, &s1, &sel1, c);
}

void IrInst::SetSourceRegOrLiteral(uint32_t i, int32_t type, int32_t number) {
  ShaderGraph* g = context->graph;
  if (!g || !g->regTable) context->Fail(kIcInternalCheck, int32_t(i));
  // For this opcode the number is the literal value itself and the type is ignored: 5 becomes the
  // vector 5, 5, 5, 5, read through X.
  if (Opcode() == kIrOpMove2) {
    const uint32_t values[4] = {uint32_t(number), uint32_t(number), uint32_t(number), uint32_t(number)};
    SetSourceLiteralInt(g, i, values);
    SetOperandSwizzle(i, kSelReplicateX);
    return;
  }
  VirtualReg* r = g->regTable->FindOrCreate(type, number, 0);
  // In SSA the source must point at the register's current definition. A register that has none
  // yet is bound by name, as before SSA.
  if (g->InSsa() && r->currentDef) {
    SetSourceDef(i, r->currentDef, g->KeepsUseLists());
    // SetSourceDef writes just the definition pointer, so the register's name is stored
    // separately.
    SetOperandNumberType(i, number, type);
    return;
  }
  BindOperandReg(i, r);
}

// True when the sources pass through unmodified: each lane reads itself or has selector 4. Bytes
// 0, 1, 4, 3 pass, while 1, 0, 2, 3 fail at the first lane. Clamping, output scaling or a special
// destination select also rules it out.
bool IrInst::IsPlainIdentityDef() const {
  for (uint32_t i = 1; i <= sourceCount; ++i) {
    const IrOperand* op = Operand(i);
    if (op->modifiers & (kModNegate | kModAbsolute)) return false;
    for (uint32_t lane = 0; lane < 4; ++lane)
      if (op->selector[lane] != lane && op->selector[lane] != 4) return false;
  }
  if (clamp || outputScale || DestHasSpecialSelect()) return false;
  return !defFlag || RegTypeClassWord(OperandRegType(0)) == 0;
}

bool IrInst::IsSrCopy() const {
  int32_t t = OperandRegType(0);
  if (t != kRegTypeSr && t != kRegTypeSbi) return false;
  // Compares cached type and number, not register pointers, so it also matches operands set by
  // SetOperandNumberType without a register.
  for (uint32_t i = 1; i <= sourceCount; ++i)
    if (OperandRegType(i) == t && OperandRegNumber(i) == OperandRegNumber(0)) return true;
  return false;
}

void IrInst::SetAuxWord(uint32_t value) {
  classData[0] = value;
  auxSetBytes[DescHas(kFb0, 0x01) ? 0 : 1] = 0;
}

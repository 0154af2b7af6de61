// The physical register file of a graph: used and allocatable sets, the register classes, the
// value tables of allocation, spill-slot reloads, bit-vector scans and ALU-group navigation.
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_assigner.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr int32_t kRegTypeKi = 13;
constexpr int32_t kRegTypeCallRsc = 60;

// Filling the bytes with 0xFF makes every entry -1, which is what Entry also answers for an index
// outside a table, so an unset value and an impossible one look the same to callers.
int32_t* NewTable(BumpArena* arena, uint32_t n) {
  auto* t = static_cast<int32_t*>(arena->Alloc(n * sizeof(int32_t)));
  std::memset(t, 0xFF, n * sizeof(int32_t));
  return t;
}

// Table entries are read only inside the capacity; anything else has no entry.
int32_t Entry(const int32_t* table, int32_t capacity, int32_t i) {
  return table && i >= 0 && i < capacity ? table[i] : -1;
}

// Follows parents without shortening the paths. The step limit ends the walk even if the links
// form a loop, and a v outside the table comes back unchanged for Entry to turn into -1.
int32_t UnionRoot(const int32_t* parents, int32_t capacity, int32_t v) {
  for (int32_t steps = 0; v >= 0 && v < capacity && parents[v] != v && steps < capacity; ++steps) v = parents[v];
  return v;
}

}  // namespace

int32_t ValueOf(const IrInst* definition) { return definition ? definition->ops[0].number : -1; }

// ---- bit vectors ----

int32_t BitVector::FindFirstSet() const { return bitCount ? (Test(0) ? 0 : FindNextSet(0)) : -1; }

// The search starts strictly behind after. With after = 33 it looks at word 1 shifted right by 2.
// The position is 64 bits wide so that adding 1 to the largest uint32_t can't wrap to 0.
int32_t BitVector::FindNextSet(uint32_t after) const {
  uint64_t p = uint64_t(after) + 1;
  while (p < bitCount) {
    uint32_t w = words[p / 32] >> (p % 32);
    if (w) {
      uint64_t q = p + uint32_t(__builtin_ctz(w));
      // Only the last word can hold bits at or above bitCount, so a hit out there means no valid
      // bit is left.
      return q < bitCount ? int32_t(q) : -1;
    }
    p = (p / 32 + 1) * 32;
  }
  return -1;
}

int32_t BitVector::FindLastClear() const {
  for (uint32_t p = bitCount; p-- > 0;)
    if (!Test(p)) return int32_t(p);
  return -1;
}

// Works on whole words up to the shorter vector: extra words of other are ignored, and bits above
// this vector's bitCount may become set in its last word.
void BitVector::OrWith(const BitVector* other) {
  if (!other) return;
  uint32_t n = other->wordCount < wordCount ? other->wordCount : wordCount;
  for (uint32_t w = 0; w < n; ++w) words[w] |= other->words[w];
}

// Grows only inside the words already owned. With 40 bits in 2 words, k = 24 succeeds and k = 25
// returns false with nothing changed.
bool BitVector::Extend(uint32_t k) {
  uint64_t grown = uint64_t(bitCount) + k;
  if (grown > uint64_t(wordCount) * 32) return false;
  // Whole-word operations such as OrWith can leave bits set above the old bitCount, so the added
  // range is cleared before it counts.
  for (uint32_t p = bitCount; p < grown; ++p) Clear(p);
  bitCount = uint32_t(grown);
  return true;
}

// Adds to in the bits that are live out and not defined in the block. It never removes one, so
// repeated calls reach a fixed point. With in = 0001, out = 0110 and def = 0010, in becomes 0101
// and the answer is true; the same call again answers false.
bool BitVector::UpdateLiveIn(const BitVector* out, BitVector* in, const BitVector* def) {
  bool changed = false;
  uint32_t n = out->wordCount;
  if (in->wordCount < n) n = in->wordCount;
  if (def->wordCount < n) n = def->wordCount;
  for (uint32_t w = 0; w < n; ++w) {
    uint32_t next = in->words[w] | (out->words[w] & ~def->words[w]);
    changed = changed || next != in->words[w];
    in->words[w] = next;
  }
  return changed;
}

// ---- register sets ----

void ShaderGraph::MarkPhysRegUnused(uint32_t n) {
  if (unusedRegs && n < unusedRegs->bitCount) unusedRegs->Set(n);
}

void ShaderGraph::UnreservePhysReg(uint32_t n) {
  if (allocatableRegs && n < allocatableRegs->bitCount) allocatableRegs->Set(n);
}

bool ShaderGraph::IsPhysRegAllocatable(uint32_t n) const {
  // A graph without the set has reserved nothing.
  return !allocatableRegs || (n < allocatableRegs->bitCount && allocatableRegs->Test(n));
}

// The answer counts from the start of the class: for a class covering 64 to 95 whose highest used
// register is 70 it is 6. An empty class, an unused one and a k out of range give -1.
int32_t ShaderGraph::HighestUsedPhysReg(uint32_t k) const {
  if (k >= kRegClassCount || classStart[k] >= classEnd[k]) return -1;
  for (int32_t r = classEnd[k]; r-- > classStart[k];)
    if (r >= 0 && !IsPhysRegUnused(uint32_t(r))) return r - classStart[k];
  return -1;
}

uint32_t ShaderGraph::CountUsedPhysRegs(uint32_t k) const {
  if (k >= kRegClassCount) return 0;
  uint32_t used = 0;
  for (int32_t r = classStart[k] > 0 ? classStart[k] : 0; r < classEnd[k]; ++r) used += IsPhysRegUnused(uint32_t(r)) ? 0 : 1;
  return used;
}

uint32_t ShaderGraph::CountUsedRegsInFile() const {
  if (!unusedRegs) return 0;
  int32_t limit = context->target->RegisterIndexLimit(*context);
  if (limit <= 0) return 0;
  uint32_t used = 0;
  for (uint32_t r = 0; r < uint32_t(limit); ++r) used += IsPhysRegUnused(r) ? 0 : 1;
  return used;
}

// A clear bit in unusedRegs means used, so the last clear bit is the highest used register. This
// is a register number of the whole file, not relative to a class as in HighestUsedPhysReg.
int32_t ShaderGraph::HighestUsedPhysRegAll() const { return unusedRegs ? unusedRegs->FindLastClear() : -1; }

// ---- value tables ----

int32_t RegisterClassEnd(uint32_t k, CompileContext& c) {
  if (k >= kRegClassCount) return -1;
  int32_t counts[kRegClassCount] = {};
  c.target->RegisterClassRange(counts, 0, c);
  int32_t end = 0;
  // Classes lie one behind the other and a negative count adds nothing. Counts of 32, 0, 64, 0
  // give the ends 32, 32, 96, 96, so class 1 is empty there.
  for (uint32_t i = 0; i <= k; ++i) end += counts[i] > 0 ? counts[i] : 0;
  return end;
}

// Starts the value numbering afresh: fixed values come first, one for each used register, and the
// virtual values follow. All three tables are new and hold -1, so whatever an earlier allocation
// stored is no longer reachable through them.
void ShaderGraph::ResetRegisterTables() {
  CompileContext& c = *context;
  for (uint32_t k = 0; k < kRegClassCount; ++k) {
    classEnd[k] = RegisterClassEnd(k, c);
    classStart[k] = k ? classEnd[k - 1] : 0;
  }
  virtualValueCount = c.highestVirtualValue + 1;
  fixedValueCount = fixedValueBase = int32_t(CountUsedRegsInFile());
  int64_t n = int64_t(fixedValueCount) + virtualValueCount;
  int32_t limit = c.target->RegisterIndexLimit(c);
  if (limit <= 0) c.Fail(kIcInternalCheck);  // a register file without registers
  // Strategy 1 numbers every component of a value apart (value keys 4v + c), so its tables are
  // sized for four times the values.
  const int64_t sized = c.registerStrategy == 1 ? 4 * n : n;
  // Rounds to whole multiples of limit and leaves more than one limit of spare entries for values
  // added later. With limit = 128 and 300 sized entries, 300 / 128 is 2, plus 2 gives 4, so the
  // capacity is 512.
  int64_t capacity = int64_t(limit) * (sized / limit + 2);
  // The bound keeps the counts within int32_t and the byte size of a table of 4-byte entries
  // within 32 bits.
  if (n > 0x3FFFFFFF || capacity > 0x3FFFFFFF) c.Fail(kIcOutOfMemory);
  valueCount = int32_t(n);
  tableCapacity = int32_t(capacity);
  BumpArena* arena = c.ShaderArena();
  physRegTable = NewTable(arena, uint32_t(capacity));
  classTable = NewTable(arena, uint32_t(capacity));
  indexInClass = NewTable(arena, uint32_t(capacity));
  // An old union-find array would have the size of the old tables. Null means that no values are
  // merged until InitUnionFind runs.
  unionFind = nullptr;
}

// Makes index i valid, growing in steps of ten register limits: with limit 128 and capacity 512, i
// = 600 leads to 1792. The tables move when they grow, so a pointer to one taken before the call
// refers to the old copy.
void ShaderGraph::GrowPhysRegTables(uint32_t i) {
  if (int64_t(i) < tableCapacity) return;
  CompileContext& c = *context;
  int64_t step = int64_t(c.target->RegisterIndexLimit(c)) * 10;
  if (step <= 0) c.Fail(kIcInternalCheck);
  int64_t grown = tableCapacity;
  while (grown <= int64_t(i)) grown += step;
  if (grown > 0x3FFFFFFF) c.Fail(kIcOutOfMemory);
  BumpArena* arena = c.ShaderArena();
  auto copy = [&](int32_t* old, bool ownParent) {
    int32_t* t = NewTable(arena, uint32_t(grown));
    if (old) std::memcpy(t, old, size_t(tableCapacity) * sizeof(int32_t));
    // New union-find entries must be their own parents. Left at -1, UnionRoot would answer -1 for
    // a new value instead of the value itself.
    if (ownParent)
      for (int64_t k = tableCapacity; k < grown; ++k) t[k] = int32_t(k);
    return t;
  };
  physRegTable = copy(physRegTable, false);
  classTable = copy(classTable, false);
  if (unionFind) unionFind = copy(unionFind, true);
  // Set last, because the copies above still need the old capacity to know how much to take over.
  tableCapacity = int32_t(grown);
}

// Uses the number of used registers in the class as the next register, so they must be packed from
// its first one: three used in class 0 give register 3, three used in class 1 give 35. If that
// register is already taken the compile fails. The result is the table entry, not the register.
int32_t ShaderGraph::AllocNextPhysReg(uint32_t k) {
  int32_t r = int32_t(CountUsedPhysRegs(k)) + (k == 1 ? 32 : 0);
  if (!IsPhysRegUnused(uint32_t(r))) context->Fail(kIcInternalCheck);
  MarkPhysRegUsed(uint32_t(r));
  GrowPhysRegTables(uint32_t(nextEntry));
  physRegTable[nextEntry] = r;
  classTable[nextEntry] = int32_t(k);
  return nextEntry++;
}

// The new value goes behind all others, so no existing number changes. Both counts rise together,
// which keeps valueCount equal to the fixed plus the virtual values.
int32_t ShaderGraph::NewValueSlot() {
  int32_t v = valueCount;
  GrowPhysRegTables(uint32_t(v));
  ++valueCount;
  ++virtualValueCount;
  return v;
}

// Covers the whole capacity and not just valueCount, so a value from NewValueSlot starts out as a
// set of its own.
void ShaderGraph::InitUnionFind() {
  unionFind = static_cast<int32_t*>(context->ShaderArena()->Alloc(uint32_t(tableCapacity) * sizeof(int32_t)));
  for (int32_t k = 0; k < tableCapacity; ++k) unionFind[k] = k;
}

// The operand number is the answer itself where it already names a register; otherwise it is a
// value number to look up in physRegTable. A destination that writes no component gives 0, while a
// value without a register yet gives -1.
int32_t ShaderGraph::AssignedRegister(const IrInst* i) const {
  const int32_t type = i->OperandRegType(0);
  if (type == kRegTypeKi) return i->ops[0].number;
  if (i->DescHas(kFb4, 0x04)) return 0;
  bool writes = false;
  for (uint32_t k = 0; k < 4; ++k) writes = writes || i->DestWritesComponent(k);
  if (!writes) return 0;
  if (type == kRegTypeCallRsc) return i->ops[0].number;
  if (!i->IsAllocatableDef()) return i->ops[0].number;
  const uint32_t strategy = context->registerStrategy;
  int32_t v = ValueOf(i);
  // Strategies 1 and 2 write the registers into the destinations when they finish.
  if (!(flags[0] & kGraphAllocating) && (i->TestFlag(kInstPrecoloured) || strategy == 1 || strategy == 2))
    return i->ops[0].number;
  // Under strategy 2 merged values share one entry, the one of their root, so the lookup has to go
  // through the union-find first.
  if ((flags[0] & kGraphAllocating) && strategy == 2 && unionFind) v = UnionRoot(unionFind, tableCapacity, v);
  return Entry(physRegTable, tableCapacity, v);
}

// A null definition yields -1: ValueOf answers -1 for it, UnionRoot passes that through and Entry
// rejects it.
int32_t ShaderGraph::AssignedClass(const IrInst* i) const {
  int32_t v = ValueOf(i);
  if (context->registerStrategy == 2 && unionFind) v = UnionRoot(unionFind, tableCapacity, v);
  return Entry(classTable, tableCapacity, v);
}

int32_t ShaderGraph::ValueClass(const IrInst* i, const ShaderGraph* g, CompileContext&) {
  const uint32_t type = i->OperandRegType(0);
  if (type == 1) return 1;
  // A fixed input (any allocatable input type) arrives in the physical register it names, so it
  // belongs to that register's class like a precoloured temporary.
  if (i->TestFlag(kInstPrecoloured)) {
    // The ranges are half-open and don't overlap, so at most one class matches and an empty class
    // matches none. With class 0 ending at 32, register 32 belongs to the next class that isn't
    // empty.
    for (uint32_t k = 0; k < kRegClassCount; ++k)
      if (i->ops[0].number >= g->classStart[k] && i->ops[0].number < g->classEnd[k]) return int32_t(k);
    return -1;
  }
  return type == 0 ? 0 : -1;
}

// ---- spill slots ----

IrInst* ShaderGraph::CreateSpillLoad(IrInst* definition, IrInst* array) {
  // Answers the load that brings back a spilled definition. An allocatable value gets one load,
  // remembered in spillLoads by value number, so a second request returns the same instruction. A
  // null argument or a definition of neither kind below gives null.
  CompileContext& c = *context;
  if (!definition || !array) return nullptr;
  const uint32_t arrayId = array->classData[kArrayDeclIndexWord];
  if (definition->IsAllocatableDef()) {
    int32_t v = ValueOf(definition);
    if (!spillLoads) spillLoads = GrowArray::Create(c.ShaderArena(), 8);
    if (v >= 0)
      if (uintptr_t* known = spillLoads->AtOrNull(uint32_t(v)); known && *known) return reinterpret_cast<IrInst*>(*known);
    // Every slot taken: nothing can hold the value.
    int32_t slot = spareSlots ? spareSlots->FindFirstSet() : -1;
    if (slot < 0) c.Fail(kIcInternalCheck);
    IrInst* load = CreateSlotLoad(arrayId, uint32_t(slot));
    // The array must hold slot + 1 entries for the slot to be inside it: slot 5 needs a size of 6.
    if (uint32_t(slot) >= array->classData[kArrayDeclSizeWords[0]]) SetInstrSlot(array, uint32_t(slot) + 1);
    // spillReloads has four entries to a slot, one per component: component 2 of slot 3 is entry
    // 14. Components the definition doesn't write keep their entry.
    if (array == spareArrayDecl && spillReloads && uint32_t(slot) < kSpillSlotCount)
      for (uint32_t k = 0; k < 4; ++k)
        if (definition->DestWritesComponent(k)) spillReloads[uint32_t(slot) * 4 + k] = load;
    if (v >= 0) *spillLoads->At(uint32_t(v)) = reinterpret_cast<uintptr_t>(load);
    return load;
  }
  // This kind already names its own slot in class word 1, so no spare slot is taken and nothing is
  // remembered in spillLoads.
  if (definition->DescHas(kFb2, 0x08) && definition->OperandRegType(0) != kRegTypeNotLiteral &&
      (definition->classData[0] & 1))
    return CreateSlotLoad(uint32_t(array->ops[0].number), definition->classData[1]);
  return nullptr;
}

// ---- ALU-group navigation ----

namespace {

// The instruction before i in its block; null at the start marker.
IrInst* Before(const IrInst* i) {
  // An instruction outside any block has no neighbours here, which lets the group walks below stop
  // at null alone.
  IrInst* p = i->PrevInst();
  return p && i->block && p != i->block->startMarker ? p : nullptr;
}

// The instruction after i in its block; null at the end marker.
IrInst* After(const IrInst* i) {
  IrInst* n = i->NextInst();
  return n && i->block && n != i->block->endMarker ? n : nullptr;
}

bool Live(const IrInst* i) { return i->TestFlag(kInstLinked); }

}  // namespace

// The answer can depend on the instructions in front, so inserting or removing one there may
// change it. A flagged run that reaches the start of the block without meeting a barrier is none.
bool IrInst::IsGroupBarrier() const {
  const IrInst* i = this;
  // A run of flag-20.02 instructions behind a barrier is a barrier; the walk is bounded by the block.
  for (uint32_t steps = 0; i && steps < 100000; ++steps) {
    if (i->DescHas(kFb0, 0x08 | 0x01 | 0x40) || i->DescHas(kFb3, 0x04) || i->DescHas(kFb4, 0xB0) ||
        i->DescHas(kFb5, 0x02) || i->DescHas(kFb6, 0x04) || i->Opcode() == kIrOpMove2)
      return true;
    if (!i->DescHas(kFb4, 0x02)) return false;
    i = Before(i);
  }
  return false;
}

bool IrInst::IsMemoryOrFlagged() const {
  if (!desc) return false;
  if (desc->descriptorWord & 0x2) return true;
  // A memory operation counts only on targets that have this capability bit; without a context or
  // target it doesn't count.
  return desc->IsMemoryOp() && context && context->target && (context->target->capabilityFlags & 0x800000);
}

bool IrInst::IsFlaggedNot274Marked() const { return IsFlaggedNot274() && TestFlag(kInstMarkedB40); }

// A fixed instruction ends the group walk at itself. GroupHead and GroupTail test different bits
// of the first flag byte, so an instruction can be fixed for one walk and not for the other.
bool IrInst::IsFixedKind(bool forTail) const {
  return DescHas(kFb1, forTail ? 0x10 : 0x08) || DescHas(kFb3, 0x08) || DescHas(kFb5, 0x01) || IsFlaggedNot274Marked();
}

IrInst* IrInst::GroupHead(IrInst* i) {
  if (i->IsFixedKind(false)) return i;
  if (i->IsGroupBarrier()) {
    if (i->TestFlag(kInstGroupHead)) return i;
    IrInst* h = i;
    // Walks back over the barrier run and stops on the first member marked as head, which is
    // included; what lies before it is another group.
    for (IrInst* p = Before(h); p && p->IsGroupBarrier(); p = Before(h)) {
      h = p;
      if (h->TestFlag(kInstGroupHead)) break;
    }
    return h;
  }
  IrInst* h = i;
  if (i->TestFlag(kInstFixedA)) {
    for (IrInst* p = Before(h); p && p->TestFlag(kInstFixedA) && !h->TestFlag(kInstGroupHead); p = Before(h)) h = p;
    return h;
  }
  // In a plain group the link sits on the earlier instruction: if a and b carry kInstGroupNext and
  // c doesn't, the walk from c goes to b and then a.
  for (IrInst* p = Before(h); p && p->TestFlag(kInstGroupNext); p = Before(h)) h = p;
  return h;
}

IrInst* IrInst::GroupTailRaw(IrInst* i) {
  IrInst* t = i;
  for (IrInst* n = After(t); t->TestFlag(kInstGroupNext) && n; n = After(t)) t = n;
  return t;
}

IrInst* IrInst::GroupTail(IrInst* i) {
  if (i->IsFixedKind(true)) return i;
  if (i->IsGroupBarrier()) {
    IrInst* t = i;
    // A barrier marked as head begins the next group, so the walk stops in front of it.
    for (IrInst* n = After(t); n && n->IsGroupBarrier() && !n->TestFlag(kInstGroupHead); n = After(t)) t = n;
    return t;
  }
  return GroupTailRaw(i);
}

// Unlike After, this may answer the end marker of the block.
IrInst* IrInst::AfterGroup(IrInst* i) { return GroupTail(i)->NextInst(); }

// Searches from head onwards only, so head must be the first member; earlier ones aren't found. A
// member that is no longer linked answers false.
bool IrInst::IsInGroupOf(const IrInst* x, IrInst* head) {
  IrInst* tail = GroupTail(head);
  for (IrInst* m = head; m; m = m == tail ? nullptr : After(m))
    if (m == x) return Live(m);
  return false;
}

bool IrInst::GroupHasHead(IrInst* i) {
  IrInst* tail = GroupTail(i);
  for (IrInst* m = GroupHead(i); m; m = m == tail ? nullptr : After(m))
    if (Live(m) && m->TestFlag(kInstGroupHead)) return true;
  return false;
}

// Leaves the head flag on the first linked member alone. Tail and head are both found before a
// flag changes, because in a barrier run those walks read the very flags being rewritten.
void IrInst::NormaliseGroupHead(IrInst* i) {
  IrInst* tail = GroupTail(i);
  bool first = true;
  for (IrInst* m = GroupHead(i); m; m = m == tail ? nullptr : After(m)) {
    if (!Live(m)) continue;
    if (first) m->SetFlag(kInstGroupHead);
    else m->ClearFlag(kInstGroupHead);
    first = false;
  }
}

// Once the flags are gone, a barrier run no longer stops the walk of a barrier group right in
// front of it.
void IrInst::ClearGroupHeads(IrInst* i) {
  IrInst* tail = GroupTail(i);
  for (IrInst* m = GroupHead(i); m; m = m == tail ? nullptr : After(m))
    if (Live(m)) m->ClearFlag(kInstGroupHead);
}

// Call it while i is still in its block, since it needs both neighbours. In a group a, b, c,
// detaching b changes nothing, detaching a clears its link, and detaching c clears the link on b
// and hands b the head flag if c had it.
void IrInst::DetachFromGroup(IrInst* i) {
  IrInst* p = Before(i);
  if (i->TestFlag(kInstGroupNext)) {
    // Inside its group the member before stays joined, to the one after once this one goes.
    if (!(p && p->TestFlag(kInstGroupNext))) i->ClearFlag(kInstGroupNext);
  } else if (p && p->TestFlag(kInstGroupNext)) {
    p->ClearFlag(kInstGroupNext);
    if (i->TestFlag(kInstGroupHead)) {
      i->ClearFlag(kInstGroupHead);
      p->SetFlag(kInstGroupHead);
    }
  } else if (i->TestFlag(kInstGroupHead)) {
    // Here i had no link on either side, so the head flag it carried passes to the first linked
    // member of the group behind it.
    if (IrInst* n = After(GroupTail(i))) NormaliseGroupHead(n);
  }
}

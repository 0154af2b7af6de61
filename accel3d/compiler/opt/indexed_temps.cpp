// Indexable temporary arrays: index and size bookkeeping, the spare array and its slot loads, and
// the placement of whole arrays into the register file when the target addresses registers
// relatively.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kIrMov = 48;
constexpr uint32_t kIrFixedRead = 119;
constexpr uint32_t kIrRelative = 129;
constexpr uint32_t kIrSlotLoad = 295;
constexpr int32_t kRegTypeAddress = 35;     // A
constexpr int32_t kRegTypeRelative = 63;    // TBI
constexpr int32_t kRegTypeRelativeOut = 77; // ORI
constexpr int32_t kRegTypeSlot = 65;        // SMI
constexpr uint32_t kInstPlacedFixed = 28;   // 0x10000000
constexpr uint32_t kInstAddressLoad = 2;    // 0x4, with 0x400
constexpr uint32_t kInstTransUnit = 11;     // 0x800
constexpr uint32_t kTargetRelativeRegisters = 0x8000;
constexpr uint32_t kSelXOnly = MakeSelector(0, 1, 1, 1);  // lane x written; as a skip word, y z w skipped

// The old contents are copied word by word into a new vector and the old one is left to the arena.
// A null old vector just yields the new one, so first creation and growth share this path.
BitVector* CopyGrown(const BitVector* old, uint32_t length, BumpArena* arena) {
  BitVector* v = BitVector::Create(length, arena);
  if (old)
    for (uint32_t w = 0; w < old->wordCount && w < v->wordCount; ++w) v->words[w] = old->words[w];
  return v;
}

// The number compared here is the array's index, not a physical register. Once PlaceStore has
// turned the instruction into a plain mov, its destination no longer carries that index.
bool IsStoreTo(const IrInst* i, uint32_t a) {
  return i->IsFlaggedDestType64() && i->OperandRegNumber(0) == int32_t(a);
}

bool IsLoadFrom(const IrInst* i, uint32_t a) {
  return i->IsFlaggedNot274() && i->OperandRegType(1) == kRegTypeIndexed && i->OperandRegNumber(1) == int32_t(a);
}

// The literal index of an access (lane x of source 2), when it is one.
bool LiteralIndex(const IrInst* i, int32_t* k) {
  uint32_t v[4] = {};
  if (!i->SourceLiteralValues(2, kSelXOnly, false, v)) return false;
  *k = int32_t(v[0]);
  return true;
}

template <class F>
void ForEachInstr(ShaderGraph& g, F f) {
  for (IrListNode* n = g.blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    IrListNode* m = b->startMarker ? b->startMarker->next : nullptr;
    while (m && m != b->endMarker) {
      IrListNode* next = m->next;  // the body may insert before the instruction, never after it
      f(static_cast<IrInst*>(m));
      m = next;
    }
  }
}

// A literal index outside the array would reach other arrays' registers or past the file.
bool LiteralIndicesInside(ShaderGraph& g, uint32_t a, uint32_t size) {
  // Runtime indices are not judged here; accesses without a literal index pass. With size 4,
  // literals 0 to 3 are accepted while 4 and -1 clear the flag, the negative test coming before
  // the unsigned comparison.
  bool inside = true;
  ForEachInstr(g, [&](IrInst* i) {
    if (!IsStoreTo(i, a) && !IsLoadFrom(i, a)) return;
    int32_t k;
    if (LiteralIndex(i, &k) && (k < 0 || uint32_t(k) >= size)) inside = false;
  });
  return inside;
}

// The definition is unlinked through SetSourceDef before the operand is cleared, so the use is
// given up while the link is still there to follow.
void DropSource(IrInst* i, uint32_t k) {
  if (i->SourceDef(k)) i->SetSourceDef(k, nullptr, true);
  i->ClearOperand(k);
}

void SetFixedDest(IrInst* i, int32_t number) {
  i->ops[0].reg = nullptr;
  i->ops[0].type = 0;
  i->ops[0].number = number;
  i->SetFlag(kInstFixedB);
}

// Source k of user reads definition, which writes (type, number), with the selector.
void ReadDef(IrInst* user, uint32_t k, IrInst* definition, int32_t type, int32_t number, uint32_t selector) {
  // Number, type, modifiers and selector are all overwritten after linking, so nothing of the
  // operand's former contents survives. A caller that wants the old selector has to save it first,
  // as PlaceLoad does.
  user->SetSourceDef(k, definition, true);
  IrOperand* op = user->Operand(k);
  op->reg = nullptr;
  op->type = type;
  op->number = number;
  op->modifiers = 0;
  op->SetSelector(selector);
}

// The address-register load of the access's index and the relative read through it, inserted
// before the access; the index's use moves to the load. Answers the relative read.
IrInst* InsertRelativeAccess(IrInst* access, uint32_t base, CompileContext& c) {
  ChipInfo& t = *c.target;
  uint32_t opcode = t.AddressLoadOpcode();
  IrInst* load = IrInst::Create(opcode, c);
  // Copied by value because DropSource below clears the access's operand, while the load still
  // needs its register, type and modifiers.
  IrOperand index = *access->Operand(2);
  // A selector that names no lane falls back to lane x. Lane z, for example, gives 2 and a
  // replicated selector of z, z, z, z.
  uint8_t x = index.selector[0] < 4 ? index.selector[0] : 0;
  uint32_t replicate = MakeSelector(x, x, x, x);
  IrInst* indexDef = index.def;
  DropSource(access, 2);
  // The copy must not bring the definition along: DropSource has already given up that use, and
  // SetSourceDef below takes a new one for the load.
  index.def = nullptr;
  index.SetSelector(replicate);
  load->SetOperand(1, index);
  load->SetSourceDef(1, indexDef, true);
  load->sourceCount = 1;
  load->ops[0].type = kRegTypeAddress;
  load->ops[0].number = 0;
  load->ops[0].SetSelector(kSelXOnly);
  load->SetFlag(kInstAddressLoad);
  load->SetFlag(kInstExemptFrom174);
  if (c.OpIsTransUnit(opcode)) load->SetFlag(kInstTransUnit);
  IrInst* relative = IrInst::Create(kIrRelative, c);
  relative->ops[0].type = kRegTypeRelative;
  relative->ops[0].number = 0;
  ReadDef(relative, 1, load, kRegTypeAddress, 0, replicate);
  relative->sourceCount = 1;
  // The address register holds the bare index. The array's first register travels in this word, so
  // the same index value works wherever the array is placed.
  relative->classData[kRelativeBaseWord] = base;
  // Both go directly before the access, so the order becomes address load, relative read, access,
  // with each definition ahead of its reader.
  access->block->InsertInstrBefore(access, load);
  access->block->InsertInstrBefore(access, relative);
  return relative;
}

// A literal index turns the store into a mov to a fixed register: base 20 and index 3 write
// register 23. Otherwise the destination becomes relative, and source 2, emptied by
// InsertRelativeAccess, is refilled with the relative read.
void PlaceStore(IrInst* store, uint32_t base, CompileContext& c) {
  int32_t k;
  if (LiteralIndex(store, &k)) {
    DropSource(store, 2);
    store->SetOpcode(kIrMov);
    store->sourceCount = 1;
    SetFixedDest(store, int32_t(base) + k);
    store->SetFlag(kInstPlacedFixed);
    return;
  }
  IrInst* relative = InsertRelativeAccess(store, base, c);
  store->SetOpcode(kIrMov);
  store->ops[0].reg = nullptr;
  store->ops[0].type = kRegTypeRelativeOut;
  store->ops[0].number = 0;
  ReadDef(store, 2, relative, kRegTypeRelative, 0, kSelIdentity);
  store->sourceCount = 2;
  // The store's destination is relative too, so it needs the base itself; the copy held by the
  // relative read covers just that instruction.
  store->classData[kRelativeBaseWord] = base;
  store->ClearFlag(kInstExemptFrom174);
}

void PlaceLoad(IrInst* load, uint32_t base, CompileContext& c) {
  IrInst* before = load->PrevInst();
  if (before && before != load->block->startMarker && before->DescHas(kFb0, 0x20))
    before->SetFlag(kInstExemptFrom174);
  // Saved now because ReadDef replaces source 1 completely, and the mov must still pick the same
  // lanes of the element as the load did.
  uint32_t selector = load->GetOperandSwizzle(1);
  int32_t k;
  IrInst* source;
  int32_t type = kRegTypeRelative, number = 0;
  // Both branches leave a definition in source and then share the mov below. A literal index reads
  // the fixed register base + k through a new definition; any other goes through the address
  // register, where InsertRelativeAccess drops source 2 itself.
  if (LiteralIndex(load, &k)) {
    source = IrInst::Create(kIrFixedRead, c);
    number = int32_t(base) + k;
    type = 0;
    SetFixedDest(source, number);
    load->block->InsertInstrBefore(load, source);
    DropSource(load, 2);
    load->SetFlag(kInstPlacedFixed);
  } else {
    source = InsertRelativeAccess(load, base, c);
  }
  load->SetOpcode(kIrMov);
  ReadDef(load, 1, source, type, number, selector);
  load->sourceCount = 1;
  load->ClearFlag(kInstExemptFrom174);
}

}  // namespace

// ---- run search ----

int32_t BitVector::FindClearRun(uint32_t n, uint32_t step, uint32_t offset) const {
  // Leading full words are skipped before the bit search starts. Candidates are then a multiple of
  // step plus offset, with step 0 allowing every position: step 4 and offset 1 try 1, 5, 9 and so
  // on. The result includes the offset, and -1 means no run was found.
  uint32_t w = 0;
  while (w < wordCount && words[w] == 0xFFFFFFFFu) ++w;
  // Positions are 64 bits wide so that adding offset and n near the end of a large vector cannot
  // wrap round and pass the length test.
  for (uint64_t p = uint64_t(w) * 32; p < bitCount; ++p) {
    if (step && p % step) continue;
    uint64_t q = p + offset;
    if (q + n > bitCount) continue;
    bool clear = true;
    for (uint64_t b = q; b < q + n && clear; ++b) clear = !Test(uint32_t(b));
    if (clear) return int32_t(q);
  }
  return -1;
}

// ---- bookkeeping ----

void ShaderGraph::GrowArraySets(uint32_t n) {
  uint32_t length = arrayIndexSet ? arrayIndexSet->bitCount : 0;
  if (!arrayIndexSet || n >= length) {
    // The length doubles until n fits: from 32, a request for index 70 goes through 64 to 128. The
    // first allocation starts from spareRegSetSize, or 32 when that is zero.
    uint64_t grown = length ? length : (spareRegSetSize ? spareRegSetSize : 32);
    while (grown <= n) grown *= 2;
    if (grown > 0x7FFFFFFFu) context->Fail(kIcOutOfMemory);
    BumpArena* arena = context->ShaderArena();
    // The three sets grow together and keep one length, so an index reserved in the first can be
    // set in the others without a test, as SpillInputsToArray does with the excluded set.
    arrayIndexSet = CopyGrown(arrayIndexSet, uint32_t(grown), arena);
    arrayExcludedSet = CopyGrown(arrayExcludedSet, uint32_t(grown), arena);
    arrayGrownSet = CopyGrown(arrayGrownSet, uint32_t(grown), arena);
  }
  // This runs even when nothing grew. The set is now long enough for n, so ReserveArrayIndex does
  // not call back here a second time.
  ReserveArrayIndex(n);
}

void ShaderGraph::ReserveArrayIndex(uint32_t n) {
  if (!arrayIndexSet || n >= arrayIndexSet->bitCount) {
    GrowArraySets(n);  // reserves n
    return;
  }
  // Reserving also resets the recorded size to 0, so a reused index starts empty, and reserving an
  // index already in use would lose its size.
  arrayIndexSet->Set(n);
  if (!arraySizes) arraySizes = GrowArray::Create(context->ShaderArena(), 4);
  *arraySizes->At(n) = 0;
}

// An index that was never reserved is accepted and changes nothing. The zero size makes
// SumSlotSizes add nothing for the array and MapIndexedTemps pass over it.
void ShaderGraph::ReleaseArrayIndex(uint32_t n) {
  if (arrayIndexSet && n < arrayIndexSet->bitCount) arrayIndexSet->Clear(n);
  if (uintptr_t* size = arraySizes ? arraySizes->AtOrNull(n) : nullptr) *size = 0;
}

uint32_t ShaderGraph::NewArrayIndex() {
  int32_t free = arrayIndexSet ? arrayIndexSet->FindClearRun(1, 0, 0) : 0;
  // A full set has no clear bit, so its length becomes the new index and forces GrowArraySets to
  // double it. The search can answer -1 only when the set exists, so the pointer is not null here.
  uint32_t n = free >= 0 ? uint32_t(free) : arrayIndexSet->bitCount;
  GrowArraySets(n);
  return n;
}

// The sum of the sizes below n is where array n starts when arrays lie end to end. Sizes 4, 0 and
// 8 put array 3 at slot 12; indices past the recorded sizes add nothing.
uint32_t ShaderGraph::SumSlotSizes(uint32_t n) const {
  uint32_t sum = 0;
  for (uint32_t a = 0; arraySizes && a < n && a < arraySizes->size; ++a) sum += uint32_t(arraySizes->data[a]);
  return sum;
}

// The size is kept both in the declaration and in arraySizes, and this keeps the two equal. The
// index is read from the declaration, so CreateArrayDecl must have filled it in first.
void ShaderGraph::SetInstrSlot(IrInst* declaration, uint32_t size) {
  declaration->classData[kArrayDeclSizeWords[0]] = size;
  declaration->classData[kArrayDeclSizeWords[1]] = size;
  if (!arraySizes) arraySizes = GrowArray::Create(context->ShaderArena(), 4);
  *arraySizes->At(declaration->classData[kArrayDeclIndexWord]) = size;
}

// The declaration gets an index and a base but no size; SetInstrSlot supplies that later. It is
// appended to the entry block, which therefore has to exist.
IrInst* ShaderGraph::CreateArrayDecl(uint32_t index, uint32_t base) {
  if (!entryBlock) context->Fail(kIcInternalCheck);
  IrInst* decl = IrInst::Create(kIrOpIndexedDecl, *context);
  decl->SetOperandNumberType(0, int32_t(index), kRegTypeIndexed);
  decl->classData[kArrayDeclIndexWord] = index;
  decl->classData[kArrayDeclBaseWord] = base;
  entryBlock->AppendInstr(decl);
  return decl;
}

// Created at most once per graph and returned unchanged afterwards. The new index has size 0 until
// a size is recorded for it.
IrInst* ShaderGraph::EnsureSpareRegister() {
  if (spareArrayDecl) return spareArrayDecl;
  uint32_t index = NewArrayIndex();
  spareArrayDecl = CreateArrayDecl(index, SumSlotSizes(index));
  return spareArrayDecl;
}

IrInst* ShaderGraph::CreateSlotLoad(uint32_t arrayIndex, uint32_t slot) {
  if (!entryBlock) context->Fail(kIcInternalCheck);
  IrInst* load = IrInst::Create(kIrSlotLoad, *context);
  load->SetOperandNumberType(0, int32_t(slot), kRegTypeSlot);
  load->classData[0] = arrayIndex;
  load->classData[1] = slot;
  load->counter = passCounter;
  // Prepending puts the load ahead of what the entry block already holds, including declarations,
  // so its value is available to the whole block.
  entryBlock->PrependInstr(load);
  // The slot bit is cleared just for loads from the spare array, since spareSlots describes that
  // array alone; a slot beyond the set is ignored.
  if (spareArrayDecl && spareArrayDecl->classData[kArrayDeclIndexWord] == arrayIndex && spareSlots &&
      slot < spareSlots->bitCount)
    spareSlots->Clear(slot);
  return load;
}

// ---- placement in the register file ----

bool ShaderGraph::MapIndexedTemps() {
  CompileContext& c = *context;
  ChipInfo& t = *c.target;
  if (!c.retry.s121 || !(t.capabilityFlags & kTargetRelativeRegisters) || !arraySizes || !arraySizes->size) return false;
  // Arrays are stacked from the first register past those in use. With 128 registers and 100 used,
  // the limit is 124: an array of 16 takes 100 to 115, and a second of 16 would end at 132 and
  // stays in memory.
  int64_t base = CountUsedRegsInFile();
  int64_t limit = int64_t(t.RegisterFileSize(c)) - 4;
  // Registers past the graph's sets could be neither marked nor kept out of allocation.
  int64_t sets = unusedRegs ? int64_t(unusedRegs->bitCount) : 0;
  if (limit > sets) limit = sets;
  bool changed = false;
  for (uint32_t a = 0; a < arraySizes->size; ++a) {
    uint32_t size = uint32_t(arraySizes->data[a]);
    // Size 0 marks a released or still unsized index. The excluded set holds arrays that must stay
    // in memory, such as the one SpillInputsToArray builds.
    if (!size || (arrayExcludedSet && a < arrayExcludedSet->bitCount && arrayExcludedSet->Test(a))) continue;
    int64_t end = base + size;
    // Skipping leaves base where it is, so a smaller array later in the list can still take the
    // room. Both tests come before any register is marked or any access rewritten, so an array is
    // placed whole or not at all.
    if (end > limit || !LiteralIndicesInside(*this, a, size)) continue;  // stays in memory
    for (int64_t r = base; r < end; ++r) {
      MarkPhysRegUsed(uint32_t(r));
      ReservePhysReg(uint32_t(r));
    }
    uint32_t b = uint32_t(base);
    ForEachInstr(*this, [&](IrInst* i) {
      if (IsStoreTo(i, a)) PlaceStore(i, b, c);
      else if (IsLoadFrom(i, a)) PlaceLoad(i, b, c);
    });
    base = end;
    changed = true;
  }
  return changed;
}

// ---- fixed inputs near the top of the register file ----

namespace {

constexpr uint32_t kIrArrayStore = 177;
constexpr uint32_t kIrArrayLoad = 176;
constexpr uint32_t kInstCopiedInput = kInstInFixedList;  // 0x10
constexpr uint32_t kInstSharedLoad = 7;                  // 0x80
constexpr uint32_t kGraphInputsSpilled = 0x800000;
constexpr uint32_t kChunk = 16;
constexpr uint32_t kStoreChunkWord = 4;

bool IsFixedInput(const IrInst* i) {
  if (!i->TestFlag(kInstLinked) || !(i->DescHas(kFb2, 0x58) || i->DescHas(kFb1, 0x80)) || i->DescHas(kFb4, 0x04))
    return false;
  int32_t type = i->OperandRegType(0);
  return type >= 0 && RegTypeIsAllocatable(type) && i->TestFlag(kInstFixedB) && !i->TestFlag(kInstFixedA) &&
         !i->TestFlag(kInstNotAllocatable);
}

// A shared load by what it reads: an index definition with its selector, or a literal index.
struct SharedLoadKey {
  // Null for a literal index. The field that does not apply is kept at 0, literal or selector, so
  // two equal requests cannot differ in a value nobody reads.
  const IrInst* index;
  int32_t literal;
  uint32_t selector;
  // The answer rather than part of the key: hash and comparison both skip it, so a probe with a
  // null load finds the stored entry.
  IrInst* load;
};
constexpr uint32_t kSharedLoadBuckets = 128;

// Mixes exactly the three fields SharedLoadEqual compares. A field added to one must be added to
// the other, or equal keys could land in different buckets.
uint32_t SharedLoadHash(uintptr_t k) {
  auto* key = reinterpret_cast<const SharedLoadKey*>(k);
  return HashModPrime(reinterpret_cast<uintptr_t>(key->index) ^ uint32_t(key->literal) * 2654435761u ^ key->selector);
}

// Answers 0 for equal and 1 for different, in the manner of strcmp rather than of a bool.
int32_t SharedLoadEqual(uintptr_t a, uintptr_t b) {
  auto* x = reinterpret_cast<const SharedLoadKey*>(a);
  auto* y = reinterpret_cast<const SharedLoadKey*>(b);
  return x->index == y->index && x->literal == y->literal && x->selector == y->selector ? 0 : 1;
}

// The value is repeated in all four lanes, so the source reads the same index whichever lane its
// selector names.
void SetIntLiteral(ShaderGraph& g, IrInst* i, uint32_t k, int32_t value) {
  const uint32_t v[4] = {uint32_t(value), uint32_t(value), uint32_t(value), uint32_t(value)};
  i->SetSourceLiteralInt(&g, k, v);
}

}  // namespace

void ShaderGraph::SpillInputsToArray() {
  CompileContext& c = *context;
  ChipInfo& t = *c.target;
  if (!(t.capabilityFlags & kTargetRelativeRegisters) || !entryBlock || (shaderType != 0 && shaderType != 1)) return;
  int32_t fileSize = t.RegisterFileSize(c);
  GrowArray* inputs = GrowArray::Create(c.PassArena(), 8);
  int64_t e = fileSize, h = -1;
  ForEachInstr(*this, [&](IrInst* i) {
    if (i->block != entryBlock || !IsFixedInput(i)) return;
    inputs->Append(reinterpret_cast<uintptr_t>(i));
    int32_t n = i->OperandRegNumber(0);
    if (n < e) e = n;
    h = n;
  });
  // With no fixed inputs h is still -1 and e still the file size, so the pass ends here before
  // anything has been changed.
  if (h < e || e < 0) return;
  int64_t highest = h + 1, count = h - e + 1, first = e, next = h + 1;
  bool renumber = shaderType == 0 && (flags[0] & 1);
  if (renumber) {
    // The input range the build recorded (range 1) gives the numbers.
    first = ranges[0].first;
    next = int64_t(ranges[0].last) + 1;
    if (first == 0) {
      first += t.InputBase();
      next += t.InputBase();
    }
  }
  // The pass acts only when the inputs reach the top 16 registers. In a file of 128, a last input
  // in register 110 gives highest 111 and returns, while register 111 gives 112 and goes on.
  if (highest <= 0 || highest < int64_t(fileSize) - 16) return;
  if (int64_t(fileSize) < count) c.Fail(kIcRegisterRange, int32_t(count));
  // The array holds registers 0 to next - 1; an input's register number is its index.
  if (next <= 0 || next > int64_t(unusedRegs ? unusedRegs->bitCount : 0) || first < 0) return;
  for (uint32_t k = 0; k < inputs->size; ++k) {
    auto* i = reinterpret_cast<IrInst*>(inputs->data[k]);
    int32_t old = i->OperandRegNumber(0);
    // Renumbered inputs take consecutive registers from first, in list order. The old register is
    // given up before the new one is marked, so an input that keeps its number ends up marked as
    // used. Both branches drop the reservation.
    if (renumber) {
      int32_t now = int32_t(first) + int32_t(k);
      MarkPhysRegUnused(uint32_t(old));
      UnreservePhysReg(uint32_t(old));
      if (IsPhysRegUnused(uint32_t(now))) MarkPhysRegUsed(uint32_t(now));
      i->ops[0].number = now;
    } else {
      UnreservePhysReg(uint32_t(old));
      if (IsPhysRegUnused(uint32_t(old))) MarkPhysRegUsed(uint32_t(old));
    }
  }
  ++inputSpills;
  flags[0] |= kGraphInputsSpilled;
  // 3. The array and the stores that fill it at the start of the block after the entry.
  uint32_t index = NewArrayIndex();
  IrInst* decl = CreateArrayDecl(index, SumSlotSizes(index));
  SetInstrSlot(decl, uint32_t(next));
  BindInstrRegisters(decl);
  // Keeps MapIndexedTemps from moving this array back into the register file that it is meant to
  // relieve.
  arrayExcludedSet->Set(index);
  auto* after = static_cast<IrBlock*>(entryBlock->next);
  // A block without a successor in the list is the list's end and holds no code, so the entry
  // block takes the stores instead.
  if (!after || !after->next) after = entryBlock;
  IrInst* at = nullptr;
  // Each store writes up to 16 consecutive elements and records its length less one. Twenty inputs
  // starting at register 100 give a store of 16 at element 100 (word 15) and one of 4 at element
  // 116 (word 3).
  for (uint32_t k = 0; k < inputs->size; k += kChunk) {
    uint32_t length = inputs->size - k < kChunk ? inputs->size - k : kChunk;
    IrInst* store = IrInst::Create(kIrArrayStore, c);
    store->SetOperandNumberType(0, int32_t(index), kRegTypeIndexed);
    auto* input = reinterpret_cast<IrInst*>(inputs->data[k]);
    store->SetSourceDef(1, input, true);
    store->SetOperandNumberType(1, input->OperandRegNumber(0), input->OperandRegType(0));
    SetIntLiteral(*this, store, 2, int32_t(first) + int32_t(k));
    store->sourceCount = 2;
    store->classData[kStoreChunkWord] = length - 1;
    input->SetFlag(kInstCopiedInput);
    for (uint32_t m = 1; m < length; ++m) {
      auto* more = reinterpret_cast<IrInst*>(inputs->data[k + m]);
      store->AppendSourceBeforeTrailing(more);
      more->AddUse();
      store->SetOperandNumberType(store->sourceCount, more->OperandRegNumber(0), more->OperandRegType(0));
      more->SetFlag(kInstCopiedInput);
    }
    // The first store opens the block and later ones follow it in order. When the entry block
    // itself is used, the store goes to its end, because the inputs and the declaration it reads
    // are defined there.
    if (at) after->InsertInstrAfter(at, store);
    else if (after == entryBlock) after->AppendInstr(store);
    else after->PrependInstr(store);
    at = store;
  }
  // 4. Readers of the inputs, and of relative reads through TBI, load from the array instead;
  // equal loads of a block (same index source and selector) are shared.
  HashTable shared{};
  IrBlock* current = nullptr;
  auto loadFor = [&](IrInst* user, IrInst* indexDef, uint32_t indexSel, int32_t literal) {
    SharedLoadKey probe{indexDef, indexDef ? 0 : literal, indexDef ? indexSel : 0, nullptr};
    if (uintptr_t found = shared.Find(reinterpret_cast<uintptr_t>(&probe)))
      return reinterpret_cast<const SharedLoadKey*>(found)->load;
    IrInst* load = IrInst::Create(kIrArrayLoad, c);
    load->SetOperandNumberType(0, int32_t(load->id), 0);
    load->SetSourceDef(1, decl, true);
    load->SetOperandNumberType(1, int32_t(index), kRegTypeIndexed);
    if (indexDef) {
      load->SetSourceDef(2, indexDef, true);
      load->SetOperandNumberType(2, indexDef->OperandRegNumber(0), indexDef->OperandRegType(0));
      load->SetOperandSwizzle(2, indexSel);
    } else {
      SetIntLiteral(*this, load, 2, literal);
    }
    load->sourceCount = 2;
    load->SetFlag(kInstSharedLoad);
    user->block->InsertInstrBefore(user, load);
    // The probe lives on the stack and the table keeps a pointer, so the stored key needs its own
    // memory from the pass arena.
    auto* key = static_cast<SharedLoadKey*>(c.PassArena()->AllocZeroed(1, sizeof(SharedLoadKey)));
    *key = probe;
    key->load = load;
    shared.Insert(reinterpret_cast<uintptr_t>(key));
    return load;
  };
  ForEachInstr(*this, [&](IrInst* i) {
    // The table starts afresh in each block, because a load made in one block need not have run
    // before another. Within a block the walk goes forward, so a shared load stands before its
    // later users.
    if (i->block != current) {
      current = i->block;
      shared.Construct(c.PassArena(), SharedLoadEqual, SharedLoadHash, kSharedLoadBuckets);
    }
    // Stores to arrays keep their sources; otherwise the stores that fill the new array would be
    // made to load from it. Array loads are passed over so that their own sources stay as built.
    if (!i->TestFlag(kInstLinked) || i->IsFlaggedDestType64() || i->Opcode() == kIrArrayLoad) return;
    uint32_t n = i->SourceCount();
    uint32_t last = i->IsOpcode272() && i->TestFlag(kInstTrailingSource) ? i->sourceCount : n;
    for (uint32_t k = 1; k <= last && k <= i->sourceCount; ++k) {
      // Ordinary sources run from 1 to n and a trailing source sits at sourceCount; any position
      // between the two is skipped.
      if (k > n && k != i->sourceCount) continue;
      IrInst* d = i->SourceDef(k);
      if (!d) continue;
      IrInst* load = nullptr;
      if (d->TestFlag(kInstCopiedInput) && d->block == entryBlock && IsFixedInput(d)) {
        load = loadFor(i, nullptr, 0, d->OperandRegNumber(0));
      } else if (d->OperandRegType(0) == kRegTypeRelative && d->SourceDef(1)) {
        uint8_t comp = i->Operand(k)->selector[1] < 4 ? i->Operand(k)->selector[1] : 0;
        load = loadFor(i, d->SourceDef(1), MakeSelector(comp, comp, comp, comp), 0);
      }
      if (!load) continue;
      i->SetSourceDef(k, load, true);
      i->SetOperandNumberType(k, load->OperandRegNumber(0), 0);
      // Relinking source k may have taken the relative read's last use. It is removed only once no
      // other reader is left.
      if (d->OperandRegType(0) == kRegTypeRelative && !d->PendingUses()) d->Remove(c);
    }
  });
}

// ---- addresses of indexed loads ----

namespace {

constexpr uint32_t kIrIntAdd = 199;
constexpr uint32_t kIrAnchor = 285;
constexpr uint32_t kIrIndexedLoad = 374;
constexpr uint32_t kIrPairedLoad = 375;
constexpr int32_t kPairReach = 256;

// Answers which source holds the address, or 0 for an opcode not handled here. A paired load gives
// 0, so the address queries below reject it.
uint32_t AddressSource(const IrInst* i) {
  uint32_t op = i->Opcode();
  return op == kIrIndexedLoad ? 1 : (op == 349 || op == 350) ? 2 : 0;
}

// The definition source k reads: its own, or outside SSA the one definition of its register.
const IrInst* DefOf(const IrInst* user, uint32_t k) {
  if (const IrInst* d = user->SourceDef(k)) return d;
  const VirtualReg* r = user->OperandReg(k);
  return r && r->defs && r->defs->size == 1 ? reinterpret_cast<const IrInst*>(r->defs->data[0]) : nullptr;
}

// Lane c of a literal read through source k of user, when known and of a flag-7 type.
bool LiteralLane(const IrInst* user, uint32_t k, uint32_t lane, int32_t* value) {
  const IrInst* d = DefOf(user, k);
  const IrOperand* op = user->Operand(k);
  if (!d || !op || lane > 3 || !d->IsLiteralDef() || !RegTypeFlagBit7(d->OperandRegType(0))) return false;
  // The literal's component comes from the reader's selector: if lane 0 selects component 1, the
  // literal's second value is returned.
  uint32_t c = op->selector[lane];
  if (c > 3 || !d->HasLiteralComponent(c)) return false;
  *value = int32_t(reinterpret_cast<const LiteralWords*>(d->classData)->pairs[c].value);
  return true;
}

// The bound on the chains below: a malformed cycle of moves ends as "not constant".
constexpr uint32_t kAddressSteps = 64;

}  // namespace

// Accepts a literal only where the address source reads it directly; ConstAddressValue also looks
// through moves.
bool IrInst::HasConstIndexSource() const {
  uint32_t k = AddressSource(this);
  if (!k || !SourceRegTypeFlagBit7(k)) return false;
  int32_t v;
  return LiteralLane(this, k, 0, &v);
}

bool IrInst::ConstAddressValue(int32_t* out) const {
  uint32_t k = AddressSource(this);
  if (!k) return false;
  const IrInst* user = this;
  uint32_t lane = 0;
  for (uint32_t steps = 0; steps < kAddressSteps; ++steps) {
    const IrInst* d = DefOf(user, k);
    // A modifier on either side would change the value on its way, so the literal further up would
    // no longer be the address.
    if (!d || d->HasOutputModifier() || user->SourceHasModifier(k)) return false;
    if (d->IsLiteralDef()) return LiteralLane(user, k, lane, out);
    // Lanes are translated at each step. If the access reads the mov's y and the mov's source
    // selects z for y, the search goes on with lane z.
    uint32_t c = user->Operand(k)->selector[lane];
    if (!d->IsMoveLike() || c > 3) return false;
    // The mov's lane c holds what its source reads there.
    user = d;
    k = 1;
    lane = c;
  }
  return false;
}

// Walks back from the address, adding up literals until it meets something it cannot split. For (r
// + 16) + 32 the sum is 48 and the base is r; a wholly literal address ends with a null base.
bool IrInst::AddressBaseAndOffset(IndexedAddressState* state, int32_t* offset) const {
  uint32_t k = AddressSource(this);
  if (!k || !state) return false;
  const IrInst* user = this;
  uint32_t lane = 0;
  int64_t sum = 0;
  const IrInst *base = nullptr, *anchor = nullptr;
  uint32_t baseComponent = 0, anchorComponent = 0;
  for (uint32_t steps = 0;; ++steps) {
    if (steps >= kAddressSteps) return false;
    const IrInst* d = DefOf(user, k);
    if (!d || d->HasOutputModifier() || user->SourceHasModifier(k)) return false;
    uint32_t c = user->Operand(k)->selector[lane];
    if (c > 3) return false;
    int32_t v;
    if (d->IsLiteralDef()) {
      if (!LiteralLane(user, k, lane, &v)) return false;
      sum += v;
      break;
    }
    if (d->Opcode() == kIrAnchor) {
      anchor = d;
      anchorComponent = user == this ? 0 : c;
      break;
    }
    if (d->IsMoveLike()) {
      user = d;
      k = 1;
      lane = c;
      continue;
    }
    if (d->Opcode() == kIrIntAdd) {
      uint32_t literal = LiteralLane(d, 2, c, &v) ? 2 : LiteralLane(d, 1, c, &v) ? 1 : 0;
      if (literal) {
        sum += v;
        user = d;
        // Sources 1 and 2 are the two addends, so 3 less the literal's position is the one to
        // follow: a literal in source 2 continues with source 1.
        k = 3 - literal;
        lane = c;
        continue;
      }
    }
    if (d->TestFlag(kInstTrailingSource) && !d->DestWritesComponent(c) && d->sourceCount) {
      user = d;  // the partial write's unwritten lane holds what its trailing source holds there
      k = d->sourceCount;
      continue;
    }
    base = d;
    baseComponent = c;
    break;
  }
  if (sum < INT32_MIN || sum > INT32_MAX) return false;
  *offset = int32_t(sum);
  // The first call records base and anchor, and later calls succeed only if they match. Addresses
  // to be compared must therefore share one state. The offset is written before this test, so a
  // false answer can still have changed it.
  if (!state->set) {
    *state = {base, baseComponent, anchor, anchorComponent, true};
    return true;
  }
  // Offsets only compare over one base and one anchor: two different bases would make a
  // difference of offsets mean nothing.
  return state->base == base && state->baseComponent == baseComponent && state->anchor == anchor &&
         (!anchor || state->anchorComponent == anchorComponent);
}

// A null base is filled in from an add with a literal in source 2; a base already set is compared.
// A plain address matches only a base already known, so for r + 16 and r the add must be asked
// first.
bool IrInst::IndexBaseOf(const IrInst** base) const {
  uint32_t k = AddressSource(this);
  const IrInst* d = k ? SourceDef(k) : nullptr;
  if (!d || !base) return false;
  uint32_t lane = Operand(k)->selector[0];
  int32_t v;
  if (d->Opcode() == kIrIntAdd && lane < 4 && LiteralLane(d, 2, lane, &v) && d->SourceDef(1)) {
    if (!*base) *base = d->SourceDef(1);
    return *base == d->SourceDef(1);
  }
  return *base && d == *base;
}

// Each call starts with an unset state, so any base is accepted and the result may be an offset
// whose base is not reported.
int32_t IrInst::ConstAddressOrMinus1() const {
  IndexedAddressState fresh;
  return ConstAddressOrMinus1Multi(&fresh);
}

int32_t IrInst::ConstAddressOrMinus1Multi(IndexedAddressState* state) const {
  int32_t v;
  // A constant address returns before state is touched, so it neither sets the shared base nor is
  // checked against it.
  if (ConstAddressValue(&v)) return v;
  if (AddressBaseAndOffset(state, &v)) return v;
  return -1;
}

namespace {

// The constant offset of an address over its index base (0 when the address is the base).
int32_t OffsetOverBase(const IrInst* load, const IrInst* base) {
  uint32_t k = AddressSource(load);
  const IrInst* d = load->SourceDef(k);
  int32_t v = 0;
  if (d && d != base && d->Opcode() == kIrIntAdd) LiteralLane(d, 2, load->Operand(k)->selector[0], &v);
  return v;
}

void MoveSource(IrInst* to, uint32_t t, const IrInst* from, uint32_t f) {
  IrOperand op = *from->Operand(f);
  IrInst* d = op.def;
  // The link is taken out of the copy so that SetSourceDef alone makes it. The from instruction
  // keeps its own link, which the caller has to drop.
  op.def = nullptr;
  if (to->SourceDef(t)) to->SetSourceDef(t, nullptr, true);
  to->SetOperand(t, op);
  to->SetSourceDef(t, d, true);
}

}  // namespace

bool IrInst::TryPairIndexedLoads(IrInst* load, ShaderGraph* graph) {
  if (!load || !graph || load->Opcode() != kIrIndexedLoad) return false;
  uint32_t fa = load->FetchAddressIndex();
  IrInst* second = load->SourceDef(fa);
  if (!second || second->Opcode() != kIrIndexedLoad || second->block != load->block || !second->IsVisitedInPass() ||
      !Precedes(load, second))
    return false;
  // The check covers both loads and everything between them; one instruction with this property
  // refuses the pair.
  for (IrInst* i = load; i && i != second->NextInst(); i = i->NextInst())
    if (i->DescHas(kFb5, 0x40)) return false;
  int32_t a1, a2;
  int64_t diff = 0;  // second's address less the first's
  bool pair = false;
  if (load->ConstAddressValue(&a1) && second->ConstAddressValue(&a2)) {
    diff = int64_t(a2) - a1;
    pair = diff > -kPairReach && diff < kPairReach;
  }
  // Without two constants, the loads must share an index base. Addresses r + 32 and r + 40 give a
  // difference of 8, and the base itself cancels out.
  const IrInst* base = nullptr;
  if (!pair && load->IndexBaseOf(&base) && second->IndexBaseOf(&base)) {
    diff = int64_t(OffsetOverBase(second, base)) - OffsetOverBase(load, base);
    pair = diff > -kPairReach && diff < kPairReach;
  }
  if (!pair) {
    const IrInst* own = nullptr;
    int32_t offset = 0;
    if (load->IndexBaseOf(&own) && own == second->SourceDef(1)) {
      offset = OffsetOverBase(load, own);
      if (offset >= 0 && offset < kPairReach) {
        diff = -int64_t(offset);
        pair = true;
      }
    }
  }
  if (!pair) return false;
  CompileContext& c = *graph->context;
  // Every refusal returns before this point, so a load that cannot be paired is left unchanged.
  load->SetOpcode(kIrPairedLoad);
  // Moves the sources from 3 upwards one place to make room for the second load's offset. Going
  // from the top down keeps each operand from being overwritten before it is copied.
  for (uint32_t k = load->sourceCount; k >= 3; --k) *load->EnsureOperand(k + 1) = *load->Operand(k);
  ++load->sourceCount;
  uint32_t secondFetch = second->FetchAddressIndex();
  if (diff < 0) {
    // The pair starts at the second load's address; the first's source 2 moves up with its use.
    *load->Operand(3) = *load->Operand(2);
    // The use now belongs to source 3. Left in place, this link would make MoveSource give that
    // use up a second time.
    load->Operand(2)->def = nullptr;
    MoveSource(load, 1, second, 1);
    MoveSource(load, 2, second, 2);
  } else {
    // Source 3 is still a raw copy of what moved to source 4, so its link is cleared without
    // giving up the use that source 4 now holds.
    load->Operand(3)->def = nullptr;
    MoveSource(load, 3, second, 2);
  }
  // The distance is stored without sign in units of 4, since the branch above already put the
  // lower address first. Differences of 16 and -16 both store 4.
  load->classData[0] = uint32_t((diff < 0 ? -diff : diff) / 4);
  // Source 4 read the second load; it now reads what the second load read there.
  if (second->SourceDef(secondFetch)) {
    MoveSource(load, 4, second, secondFetch);
  } else {
    load->SetSourceDef(4, nullptr, true);
    load->ClearOperand(4);
  }
  // MoveSource only copied from the second load, so its remaining uses are given up here before it
  // is removed.
  for (uint32_t k = 1; k <= second->sourceCount; ++k)
    if (second->SourceDef(k)) second->SetSourceDef(k, nullptr, true);
  second->Remove(c);
  return true;
}

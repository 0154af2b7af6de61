// Indexable temporary arrays: index and size bookkeeping, the spare array and its slot loads, and
// the placement of whole arrays into the register file when the target addresses registers
// relatively.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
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

BitVector* CopyGrown(const BitVector* old, uint32_t length, BumpArena* arena) {
  BitVector* v = BitVector::Create(length, arena);
  if (old)
    for (uint32_t w = 0; w < old->wordCount && w < v->wordCount; ++w) v->words[w] = old->words[w];
  return v;
}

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
  bool inside = true;
  ForEachInstr(g, [&](IrInst* i) {
    if (!IsStoreTo(i, a) && !IsLoadFrom(i, a)) return;
    int32_t k;
    if (LiteralIndex(i, &k) && (k < 0 || uint32_t(k) >= size)) inside = false;
  });
  return inside;
}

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
  IrOperand index = *access->Operand(2);
  uint8_t x = index.selector[0] < 4 ? index.selector[0] : 0;
  uint32_t replicate = MakeSelector(x, x, x, x);
  IrInst* indexDef = index.def;
  DropSource(access, 2);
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
  relative->classData[kRelativeBaseWord] = base;
  access->block->InsertInstrBefore(access, load);
  access->block->InsertInstrBefore(access, relative);
  return relative;
}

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
  store->classData[kRelativeBaseWord] = base;
  store->ClearFlag(kInstExemptFrom174);
}

void PlaceLoad(IrInst* load, uint32_t base, CompileContext& c) {
  IrInst* before = load->PrevInst();
  if (before && before != load->block->startMarker && before->DescHas(kFb0, 0x20))
    before->SetFlag(kInstExemptFrom174);
  uint32_t selector = load->GetOperandSwizzle(1);
  int32_t k;
  IrInst* source;
  int32_t type = kRegTypeRelative, number = 0;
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
  uint32_t w = 0;
  while (w < wordCount && words[w] == 0xFFFFFFFFu) ++w;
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
    uint64_t grown = length ? length : (spareRegSetSize ? spareRegSetSize : 32);
    while (grown <= n) grown *= 2;
    if (grown > 0x7FFFFFFFu) context->Fail(kIcOutOfMemory);
    BumpArena* arena = context->ShaderArena();
    arrayIndexSet = CopyGrown(arrayIndexSet, uint32_t(grown), arena);
    arrayExcludedSet = CopyGrown(arrayExcludedSet, uint32_t(grown), arena);
    arrayGrownSet = CopyGrown(arrayGrownSet, uint32_t(grown), arena);
  }
  ReserveArrayIndex(n);
}

void ShaderGraph::ReserveArrayIndex(uint32_t n) {
  if (!arrayIndexSet || n >= arrayIndexSet->bitCount) {
    GrowArraySets(n);  // reserves n
    return;
  }
  arrayIndexSet->Set(n);
  if (!arraySizes) arraySizes = GrowArray::Create(context->ShaderArena(), 4);
  *arraySizes->At(n) = 0;
}

void ShaderGraph::ReleaseArrayIndex(uint32_t n) {
  if (arrayIndexSet && n < arrayIndexSet->bitCount) arrayIndexSet->Clear(n);
  if (uintptr_t* size = arraySizes ? arraySizes->AtOrNull(n) : nullptr) *size = 0;
}

uint32_t ShaderGraph::NewArrayIndex() {
  int32_t free = arrayIndexSet ? arrayIndexSet->FindClearRun(1, 0, 0) : 0;
  uint32_t n = free >= 0 ? uint32_t(free) : arrayIndexSet->bitCount;
  GrowArraySets(n);
  return n;
}

uint32_t ShaderGraph::SumSlotSizes(uint32_t n) const {
  uint32_t sum = 0;
  for (uint32_t a = 0; arraySizes && a < n && a < arraySizes->size; ++a) sum += uint32_t(arraySizes->data[a]);
  return sum;
}

void ShaderGraph::SetInstrSlot(IrInst* declaration, uint32_t size) {
  declaration->classData[kArrayDeclSizeWords[0]] = size;
  declaration->classData[kArrayDeclSizeWords[1]] = size;
  if (!arraySizes) arraySizes = GrowArray::Create(context->ShaderArena(), 4);
  *arraySizes->At(declaration->classData[kArrayDeclIndexWord]) = size;
}

IrInst* ShaderGraph::CreateArrayDecl(uint32_t index, uint32_t base) {
  if (!entryBlock) context->Fail(kIcInternalCheck);
  IrInst* decl = IrInst::Create(kIrOpIndexedDecl, *context);
  decl->SetOperandNumberType(0, int32_t(index), kRegTypeIndexed);
  decl->classData[kArrayDeclIndexWord] = index;
  decl->classData[kArrayDeclBaseWord] = base;
  entryBlock->AppendInstr(decl);
  return decl;
}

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
  entryBlock->PrependInstr(load);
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
  int64_t base = CountUsedRegsInFile();
  int64_t limit = int64_t(t.RegisterFileSize(c)) - 4;
  // Registers past the graph's sets could be neither marked nor kept out of allocation.
  int64_t sets = unusedRegs ? int64_t(unusedRegs->bitCount) : 0;
  if (limit > sets) limit = sets;
  bool changed = false;
  for (uint32_t a = 0; a < arraySizes->size; ++a) {
    uint32_t size = uint32_t(arraySizes->data[a]);
    if (!size || (arrayExcludedSet && a < arrayExcludedSet->bitCount && arrayExcludedSet->Test(a))) continue;
    int64_t end = base + size;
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

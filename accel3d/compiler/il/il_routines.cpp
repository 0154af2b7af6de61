// The opcode routines of IL rows of category 0 and 1: declarations that fill the graph's
// description, functions and calls, switches, emit and cut, local storage and barriers. Every
// size that comes from the IL is computed in 64 bits and held to its limit before it is stored.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "il_emit.h"
#include "il_translate.h"
#include "il_translator.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_classes.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kIcLateStreamDecl = 21;   // IL 348 first met after an output declaration
constexpr uint32_t kIcSecondStorage = 28;    // the second storage class past its limit
constexpr int32_t kRegTypeLocalStore = 91, kRegTypeBarrier = 90;
constexpr uint32_t kIrLocalStoreInit = 181, kIrLocalStoreWrite = 347, kIrBarrier = 348, kIrWait = 129;
constexpr uint32_t kIrCallSite = 271, kIrCallSite398 = 288;

uint32_t Bits(uint32_t word, uint32_t low, uint32_t count) { return (word >> low) & ((1u << count) - 1); }

struct Routines {
  Translator& t;
  ShaderGraph* g;
  CompileContext& c;
  IlReader* r;
  const IlOpRow& row;

  Routines(Translator& tr, const IlOpRow& ilRow) : t(tr), g(tr.g), c(tr.c), r(tr.r), row(ilRow) {}

  [[noreturn]] void Bad(uint32_t code = kIcTranslate) { c.Fail(code, int32_t(t.Opcode())); }
  // Extra word k: the k-th word after the instruction's operands.
  uint32_t Extra(uint32_t k) {
    if (k >= r->trailingCount || r->trailingIndex + k >= kIlSlotCount) Bad();
    return r->slots[r->trailingIndex + k];
  }
  uint64_t StorageLimitBytes() const { return 4ull * c.target->LocalStorageLimit(); }

  // Functions.
  SubrEntryBlock* Function(uint32_t label);
  void Call();
  void FunctionStart();
  void FunctionEnd();
  void MergeInto(SubrEntryBlock* entry, SubrEntryBlock* same);
  void EndMain();
  void InlineEnd();
  // Declarations.
  void DataBlock();
  void TypedResource(uint32_t number, uint32_t kind, uint32_t flags, uint32_t format, uint32_t form, uint32_t stride);
  void ResourceEntry(uint32_t number, uint32_t kind, uint32_t format, uint32_t dimension, uint32_t stride);
  void DefaultEntries();
  // Local storage and groups.
  void GroupSize();
  void SecondGroupSize();
  void LocalDwords();
  void LocalBlock(uint32_t table, uint64_t bytes, uint32_t unit, uint32_t error);
  void LocalWrite();
  void Barrier();
  // Streams, calls and the rest.
  void Emit();
  void CallSite(uint32_t irOpcode, bool count);
  void EntryInstrs();
  void FunctionTable(uint32_t table, uint32_t key);
  void ResourceInstr(uint32_t irOpcode);
  IrInst* Plain(uint32_t irOpcode, IrBlock* block);
  void WidenBounds(uint32_t pair);
  void RegisterRange();
  void OutputDeclaration();
  void PixelInputDeclaration();
  void Declaration();
  void EntryWord();
  void SourceInstr();
  void BufferLoad();
  void TargetOp(uint32_t sources);
  void LiteralDef(uint32_t count);
  void LiteralDeclaration();
  void UsageModes();
  void RegisterDeclaration();
};

// The values a literal register was given, by component, for the check of IL 28 and 29.
struct LiteralRecord {
  uint32_t defined;  // bit c: component c has a value
  uint32_t values[4];
};

// IL 28 (four values) and IL 29 (a boolean): a component already defined keeps its value.
void Routines::LiteralDef(uint32_t count) {
  const uint32_t* d = r->destPtrs[0];
  if (!d) Bad();
  const uint32_t ilType = IlToken::RegType(*d);
  const int32_t number = IlToken::RegisterNumber(*d, &c);
  uint32_t values[4] = {};
  for (uint32_t k = 0; k < count; ++k) values[k] = Extra(k);
  for (uint32_t k = count; k < 4; ++k) values[k] = values[0];
  KeyedTable* table = g->translationTables1024[0];
  const uintptr_t key = uintptr_t(ilType) << 16 | (uint32_t(number) & 0xFFFF);
  auto* record = reinterpret_cast<LiteralRecord*>(table->Find(key));
  if (!record) {
    record = ArenaNew<LiteralRecord>(c.PassArena());
    table->Insert(key, reinterpret_cast<uintptr_t>(record));
  }
  for (uint32_t k = 0; k < 4; ++k)
    if (((record->defined >> k) & 1) && record->values[k] != values[k]) Bad(kIcNoTableEntry);
  for (uint32_t k = 0; k < 4; ++k) record->values[k] = values[k];
  record->defined = 0xF;
  g->SetLiteralDef(ilType, number, count, values, true);
}

// IL 121: up to four extra words, the missing ones zero, as the integer-kind pairs of the
// destination's literal.
void Routines::LiteralDeclaration() {
  const uint32_t* d = r->destPtrs[0];
  if (!d) Bad();
  uint32_t values[4] = {};
  const uint32_t count = r->trailingCount < 4 ? r->trailingCount : 4;
  for (uint32_t k = 0; k < count; ++k) values[k] = Extra(k);
  g->SetLiteralDef(IlToken::RegType(*d), IlToken::RegisterNumber(*d, &c), 4, values, true);
}

// IL 21: the usage mode of each component of the destination's register type.
void Routines::UsageModes() {
  const uint32_t* d = r->destPtrs[0];
  if (!d) Bad();
  for (uint32_t k = 0; k < 4; ++k)
    g->SetComponentCode(int32_t(IlToken::RegType(*d)), k, Bits(t.Token(), 16 + 2 * k, 2));
}

// IL 22 and 24 of a pixel shader: the destination register's declaration record takes the
// component modes of control bits 16-23 and the flags of token bits 24-27. A register declared
// again keeps one record, the latest declaration's.
void Routines::RegisterDeclaration() {
  const uint32_t* d = r->destPtrs[0];
  if (!d) Bad();
  const uint32_t ilType = IlToken::RegType(*d);
  const int32_t number = IlToken::RegisterNumber(*d, &c);
  auto* record = const_cast<IlRegisterDeclaration*>(g->FindRegisterDeclaration(ilType, number));
  if (!record) {
    record = ArenaNew<IlRegisterDeclaration>(c.ShaderArena());
    record->ilType = ilType;
    record->number = number;
    if (!g->registerDeclarations) g->registerDeclarations = GrowArray::Create(c.ShaderArena(), 8);
    g->registerDeclarations->Append(reinterpret_cast<uintptr_t>(record));
  }
  const uint32_t token = t.Token();
  for (uint32_t k = 0; k < 4; ++k) record->modes[k] = uint8_t(Bits(token, 16 + 2 * k, 2));
  static constexpr uint32_t kFlagOfBit[4] = {0x1, 0x10, 0x20, 0x40};
  record->flags = 0;
  for (uint32_t k = 0; k < 4; ++k)
    if (Bits(token, 24 + k, 1)) record->flags |= kFlagOfBit[k];
}

// IL 23, 26 and 27: the destination's register number widens a pair of register bounds.
void Routines::WidenBounds(uint32_t pair) {
  const uint32_t* d = r->destPtrs[0];
  if (!d) Bad();
  const int32_t n = IlToken::RegisterNumber(*d, &c);
  int32_t* bounds = g->registerBounds[pair];
  if (n < bounds[0]) bounds[0] = n;
  if (n > bounds[1]) bounds[1] = n;
  if (pair == 0) g->rangeRegType = 41;
}

// IL 23: an interpolated input of pixel shader 3.0, by its semantic kind (control bits 16-20) and
// its usage and usage index (bits 21-28), which the driver's input controls are written from.
void Routines::PixelInputDeclaration() {
  const uint32_t* d = r->destPtrs[0];
  if (!d) Bad();
  const int32_t n = IlToken::RegisterNumber(*d, &c);
  if (n >= 0 && n < 32) {
    g->pixelInputKind[n] = uint8_t(Bits(t.Token(), 16, 5));
    g->pixelInputUsage[n] = uint8_t(Bits(t.Token(), 21, 8));
  }
  WidenBounds(0);
}

// IL 20: a declared range of registers, first and last from the two sources. The ranges of types
// 24 and 41 are the first range. Types 23 and 29 go to the first or the second range by a condition
// of the graph that nothing defines, so they stop the translation rather than pick one. The set
// marks stay with the ranges: the flag-word bits the ranges would take are already other flags.
void Routines::RegisterRange() {
  const uint32_t* low = r->srcPtrs[0];
  const uint32_t* high = r->srcPtrs[1];
  if (!low || !high) Bad();
  const uint32_t ilType = IlToken::RegType(*low);
  if (ilType == 48 || ilType == 49 || ilType == 51) return;
  const int32_t type = g->TargetTableEntry(ilType);
  if (type == 23 || type == 29) Bad(kIcNoTableEntry);
  if (type != 24 && type != 41) return;
  const int32_t first = IlToken::RegisterNumber(*low, &c), last = IlToken::RegisterNumber(*high, &c);
  if (first < 0 || last < first) Bad();
  g->registerRanges[0][0] = first;
  g->registerRanges[0][1] = last;
  g->registerRangeSet[0] = true;
  g->rangeRegType = type;
}

// IL 27: the vertex outputs declared as position and point size are the PIVO numbers that the
// register table turns into EP 0 and ES 0, so that writes to them become those exports.
void Routines::OutputDeclaration() {
  const uint32_t* d = r->destPtrs[0];
  if (!d) Bad();
  const int32_t n = IlToken::RegisterNumber(*d, &c);
  const uint32_t kind = Bits(t.Token(), 16, 5);
  if (kind <= 1 && !g->PivoNumbersShifted()) {
    RegTable* table = g->regTable;
    (kind == 0 ? table->pivoEp0 : table->pivoEs0) = n;
  }
  WidenBounds(0);
}

// IL 26 and 67: the target declares the register; each component's mode (written, not written,
// written with 0.0 or 1.0) becomes the select code the target reads.
void Routines::Declaration() {
  const uint32_t* d = r->destPtrs[0];
  if (!d) Bad();
  const uint32_t modes = (*d & IlToken::kModifier) ? d[1] : 0x55;
  uint8_t selects[4];
  for (uint32_t k = 0; k < 4; ++k) {
    static const uint8_t kCodeOfMode[4] = {4, 0, 5, 6};
    const uint32_t mode = (modes >> (2 * k)) & 3;
    selects[k] = mode == 1 ? uint8_t(k) : kCodeOfMode[mode];
  }
  c.target->DeclareRegister(g, *d, selects, c);
}

// IL 202: the word after source 0's token, kept as a graph word and carried by an entry instruction.
void Routines::EntryWord() {
  const uint32_t* s = r->srcPtrs[0];
  const uint32_t* end = r->slots + r->tokenCount;
  if (!s || s + 1 >= end) Bad();
  g->descriptionWords[11] = s[1];
  IrInst* i = IrInst::Create(row.irOpcode, c);
  i->classData[0] = s[1];
  g->AppendInstrToBlock(i, g->entryBlock);
}

// IL 207: an instruction reading source 0 through the register of its IL type; token bit 24 flags it.
void Routines::SourceInstr() {
  // The instruction is the row's; a row without one has nothing to build.
  if (!row.irOpcode) Bad(kIcNoTableEntry);
  IrInst* i = IrInst::Create(row.irOpcode, c);
  IlExpansion::EmitTemplate(g, 0, 0, i, r, t.current, nullptr);
  IlExpansion::EmitTemplate(g, 5, 1, i, r, t.current, nullptr);
  if ((t.Token() >> 24) & 1) i->SetFlag(3);
  t.AppendBefore();
  g->AppendInstrToBlock(i, t.current);
}

// IL 260 and 261: a load from a typed buffer by byte address, or by index and byte offset.
void Routines::BufferLoad() {
  const uint32_t n = t.Control();
  if (n >= c.target->TypedResourceCount()) Bad();
  IlEmit e{g, nullptr, t.current};
  auto source = [&](uint32_t row0) {
    VirtualReg* v = g->TakeFresh();
    IrInst* mov = IrInst::Create(kIrMov, c);
    mov->BindOperandReg(0, v);
    mov->ops[0].SetSelector(kMaskAll);
    IlExpansion::EmitTemplate(g, row0, 1, mov, r, t.current, nullptr);
    g->AppendInstrToBlock(mov, t.current);
    return v;
  };
  t.AppendBefore();
  VirtualReg* address = g->TakeFresh();
  if (t.Opcode() == 260) {
    VirtualReg* bytes = source(5);
    e.Op2Int(kIrIshr, address, kMaskX, bytes, kSelXXXX, 2);
    if (c.OptionOn(170)) e.MisalignedToInvalid(address, bytes, g->TakeFresh());
  } else {
    if (!r->srcPtrs[1]) Bad();
    e.Op2Int(kIrImul, address, kMaskX, source(5), kSelXXXX, int32_t(g->typedResources[n].stride));
    VirtualReg* offset = g->TakeFresh();
    e.Op2Int(kIrIshr, offset, kMaskX, source(10), kSelXXXX, 2);
    e.Op2(kIrIadd, address, kMaskX, address, kSelXXXX, offset, kSelXXXX);
  }
  // The loads read like the category-9 reads when the row names no opcode of its own.
  IrInst* load = IrInst::Create(row.irOpcode ? row.irOpcode : 349u, c);
  load->SetAuxWord(n);
  IrInst* extra = IlExpansion::EmitTemplate(g, 4, 0, load, r, t.current, nullptr);
  load->BindOperandReg(1, address);
  load->SetOperandSwizzle(1, kSelXXXX);
  load->sourceCount = 1;
  g->AppendInstrToBlock(load, t.current);
  if (extra) g->AppendInstrToBlock(extra, t.current);
}

// IL 337-339: the row's opcode on one or two prepared sources, bound like a plain instruction.
void Routines::TargetOp(uint32_t sources) {
  IrInst* i = IrInst::Create(row.irOpcode, c);
  IlExpansion::EmitTemplate(g, 0, 0, i, r, t.current, nullptr);
  IlExpansion::EmitTemplate(g, 5, 1, i, r, t.current, nullptr);
  if (sources == 2) IlExpansion::EmitTemplate(g, 10, 2, i, r, t.current, nullptr);
  t.AppendBefore();
  g->AppendInstrToBlock(i, t.current);
}

IrInst* Routines::Plain(uint32_t irOpcode, IrBlock* block) {
  IrInst* i = IrInst::Create(irOpcode, c);
  g->AppendInstrToBlock(i, block);
  return i;
}

// ---- functions ----

SubrEntryBlock* Routines::Function(uint32_t label) {
  if (!g->functionList) g->functionList = GrowArray::Create(c.ShaderArena(), 4);
  for (uint32_t k = 0; k < g->functionList->size; ++k) {
    auto* e = reinterpret_cast<SubrEntryBlock*>(g->functionList->data[k]);
    if (e->label != label) continue;
    // A merged function is reached through the one that stands for it; merges never chain
    // further than the list is long.
    for (uint32_t hops = 0; e->mergedInto && hops <= g->functionList->size; ++hops) e = e->mergedInto;
    return e;
  }
  SubrEntryBlock* e = SubrEntryBlock::Construct(c, label);
  e->callers = GrowArray::Create(c.ShaderArena(), 2);
  g->functionList->Append(reinterpret_cast<uintptr_t>(e));
  return e;
}

void Routines::Call() {
  const uint32_t label = Extra(0);
  CallBlock* call = CallBlock::ConstructWithId(label, c);
  t.Continue(call);
  if (IfHeaderBlock* header = t.InnermostIf()) header->byteB = 0;
  SubrEntryBlock* entry = Function(label);
  call->callee = entry;
  entry->callers->Append(reinterpret_cast<uintptr_t>(call));
  t.Continue(IrBlock::New<IrBlock>(c));
}

void Routines::FunctionStart() {
  SubrEntryBlock* entry = Function(Extra(0));
  // A body placed twice would link the block into the layout twice.
  if (entry->next) Bad(kIcDuplicateLabel);
  t.Place(entry);
  g->subroutineList->Append(reinterpret_cast<uintptr_t>(entry));
  g->currentFunction = entry;
  t.current = entry;
  t.Continue(IrBlock::New<IrBlock>(c));
}

void Routines::FunctionEnd() {
  auto* entry = static_cast<SubrEntryBlock*>(g->currentFunction);
  if (!entry) Bad();
  g->currentFunction = nullptr;
  if (entry->partner) return;
  IrBlock* last = t.current;
  SubrExitBlock* exit = SubrExitBlock::Construct(c);
  entry->partner = exit;
  t.Place(exit);
  if (c.OptionOn(61)) {
    auto* same = reinterpret_cast<SubrEntryBlock*>(g->hashTable->Find(reinterpret_cast<uintptr_t>(entry)));
    if (same && same != entry) return MergeInto(entry, same);
    g->hashTable->Insert(reinterpret_cast<uintptr_t>(entry));
  }
  IrBlock::AddSuccessor(last, exit);
  t.current = exit;
}

// An equal function already exists: its callers take over this one's, and this one's blocks
// leave the layout.
void Routines::MergeInto(SubrEntryBlock* entry, SubrEntryBlock* same) {
  entry->mergedInto = same;
  for (uint32_t k = 0; entry->callers && k < entry->callers->size; ++k) {
    auto* call = reinterpret_cast<CallBlock*>(entry->callers->data[k]);
    call->callee = same;
    same->callers->Append(reinterpret_cast<uintptr_t>(call));
  }
  if (entry->callers) entry->callers->size = 0;
  IrListNode* before = entry->prev;
  IrListNode* end = entry->partner->next;
  for (IrListNode* n = entry; n && n != end;) {
    IrListNode* next = n->next;
    IrListNode::Unlink(n);
    n = next;
  }
  g->subroutineList->RemoveValue(reinterpret_cast<uintptr_t>(entry));
  t.chain = t.current = static_cast<IrBlock*>(before);
}

void Routines::EndMain() {
  IrBlock::AddSuccessor(t.current, g->exitBlock);
  t.chain = g->exitBlock;
  t.current = g->exitBlock;
  t.mainEnded = true;
}

void Routines::InlineEnd() {
  t.Continue(InlineFuncEndBlock::ConstructFor(Extra(0), c));
  t.Continue(IrBlock::New<IrBlock>(c));
}

// ---- declarations ----

void Routines::TypedResource(uint32_t number, uint32_t kind, uint32_t flags, uint32_t format, uint32_t form,
                             uint32_t stride) {
  if (number >= c.target->TypedResourceCount()) Bad();
  IlTypedResource& e = g->typedResources[number];
  e.kind = kind;
  e.flags = flags;
  e.format = format;
  e.form = form;
  e.stride = stride;
  e.declared = true;
}

void Routines::ResourceEntry(uint32_t number, uint32_t kind, uint32_t format, uint32_t dimension, uint32_t stride) {
  if (!g->resourceTable || int64_t(number) > int64_t(c.target->HighestResourceIndex())) Bad();
  IlResourceEntry& e = g->resourceTable[number];
  e.kind = kind;
  e.format = format;
  e.dimension = dimension;
  e.stride = stride;
}

// IL 230: the raw entry 8 and the typed entries 9 and 10, where nothing was declared yet.
void Routines::DefaultEntries() {
  if ((t.Control() & 0x3FF) == 0x3FF) Bad(kIcNoTableEntry);
  if (!g->resourceTable || c.target->HighestResourceIndex() < 10) Bad();
  if (!g->resourceTable[8].kind) ResourceEntry(8, 1, 0, 0, 0);
  for (uint32_t n : {9u, 10u})
    if (!g->resourceTable[n].kind) ResourceEntry(n, 3, 7, 5, 0);
}

// ---- local storage and groups ----

void Routines::GroupSize() {
  const uint32_t count = t.Control();
  if (count > 3) Bad();
  uint64_t product = 1;
  for (uint32_t k = 0; k < 3; ++k) {
    g->groupSize[k] = k < count ? Extra(k) : 1;
    product *= g->groupSize[k];
  }
  if (product > 0xFFFFFFFFu) Bad(kIcScratchOverflow);
  g->threadsPerGroup = uint32_t(product);
  if (!c.target->KeepsLocalStorage() && g->localDwords && !g->localStorageSize) {
    const uint64_t bytes = uint64_t(g->localDwords) * product * 4;
    if (bytes > StorageLimitBytes()) Bad(kIcScratchOverflow);
    g->localStorageSize = uint32_t(bytes);
  }
}

void Routines::SecondGroupSize() {
  const uint32_t count = t.Control();
  if (count > 3) Bad();
  uint64_t product = 1;
  for (uint32_t k = 0; k < 3; ++k) {
    g->secondGroupSize[k] = k < count ? Extra(k) : 1;
    product *= g->secondGroupSize[k];
  }
  if (product > 0xFFFFFFFFu) Bad(kIcScratchOverflow);
  g->secondGroupTotal = uint32_t(product);
}

void Routines::LocalDwords() {
  g->localDwords = t.Control();
  IrInst* init = IrInst::Create(kIrLocalStoreInit, c);
  init->BindOperandReg(0, g->Reg(kRegTypeLocalStore, 0));
  init->ops[0].SetSelector(kMaskAll);
  g->AppendInstrToBlock(init, g->entryBlock);
  if (c.target->KeepsLocalStorage()) return;
  const uint64_t group = g->threadsPerGroup ? g->threadsPerGroup : 1;
  LocalBlock(0, uint64_t(g->localDwords) * 4 * group, g->localDwords * 4, kIcScratchOverflow);
}

// A label of byte size bytes in the table of the storage class; its size counts against the limit.
void Routines::LocalBlock(uint32_t table, uint64_t bytes, uint32_t unit, uint32_t error) {
  const uint32_t id = t.Opcode() == 214 ? 0 : t.Control();
  GrowArray* labels = g->labelTables[table];
  for (uint32_t k = 0; k < labels->size; ++k)
    if (reinterpret_cast<const IlLabelEntry*>(labels->data[k])->id == id && t.Opcode() != 214) return;
  uint32_t& size = table == 0 ? g->localStorageSize : g->secondLocalStorageSize;
  const uint64_t total = uint64_t(size) + bytes;
  if (total > StorageLimitBytes()) Bad(error);
  auto* e = ArenaNew<IlLabelEntry>(c.PassArena());
  *e = {id, unit, uint32_t(bytes)};
  labels->Append(reinterpret_cast<uintptr_t>(e));
  size = uint32_t(total);
}

void Routines::LocalWrite() {
  if (g->localDwords < 4 || !g->threadsPerGroup) Bad(kIcNoTableEntry);
  IrInst* w = IrInst::Create(kIrLocalStoreWrite, c);
  w->classData[0] = Bits(t.Token(), 16, 2);
  w->classData[1] = Bits(t.Token(), 18, 6);
  // The IL destination gives only the mask: the write goes to the local store.
  IlExpansion::EmitTemplate(g, 0, 0, w, r, t.current, nullptr);
  const uint32_t mask = w->DestMask();
  w->BindOperandReg(0, g->Reg(kRegTypeLocalStore, 0));
  w->ops[0].SetSelector(mask);
  IlExpansion::EmitTemplate(g, 5, 1, w, r, t.current, nullptr);
  t.AppendBefore();
  g->AppendInstrToBlock(w, t.current);
  g->localStoreWrite = true;
}

void Routines::Barrier() {
  const uint32_t token = t.Token();
  const bool group = (token >> 16) & 1;
  IrBlock* into = t.current;
  const bool alone = group && c.target->ThreadGroupGranule(c) < g->threadsPerGroup;
  IrInst* barrier = g->CreateBarrierInstr();
  if (alone) {
    // Empty at first: the barrier goes in once, below, with its sources.
    auto* b = BarrierBlock::ConstructWithInstr(nullptr, c);
    b->SetBarrierInstr(barrier);
    t.Continue(b);
    into = b;
  } else {
    // A group within the granule runs as one wave: its barrier carries no count.
    barrier->classData[0] = 0;
  }
  uint32_t slot = 1;
  auto addSource = [&](int32_t type, int32_t number) {
    barrier->BindOperandReg(slot, g->Reg(type, number));
    barrier->SetOperandSwizzle(slot, kSelIdentity);
    barrier->sourceCount = slot++;
  };
  if ((token >> 17) & 1) addSource(kRegTypeLocalStore, 0);
  if ((token >> 18) & 1 || (token >> 20) & 1 || (token >> 21) & 1)
    for (uint32_t n = 0; g->resourceTable && n <= 8 && int32_t(n) <= c.target->HighestResourceIndex(); ++n)
      if (g->resourceTable[n].kind) addSource(96, int32_t(n));
  if ((token >> 19) & 1) addSource(83, 0);
  g->AppendInstrToBlock(barrier, into);
  for (uint32_t k = 1; k < slot; ++k)
    g->AppendInstrToBlock(IrInst::CreateDestSrc(kIrWait, g->Reg(kRegTypeBarrier, 0), kMaskAll,
                                                g->Reg(kRegTypeBarrier, 0), kSelIdentity, c),
                          into);
  if (alone) t.Continue(IrBlock::New<IrBlock>(c));
}

// ---- streams, calls and the rest ----

void Routines::Emit() {
  const uint32_t op = t.Opcode();
  ++g->emitCount;
  if (op == 129 && g->TestFlag(20)) return;
  if (t.InnermostLoop()) g->flags[0] |= 0x80000;
  if (t.InnermostIf()) g->flags[0] |= 0x40000;
  Plain(row.irOpcode, t.current);
  if (g->TestFlag(20)) t.Continue(IrBlock::New<IrBlock>(c));
}

void Routines::CallSite(uint32_t irOpcode, bool count) {
  IrInst* i = IrInst::Create(irOpcode, c);
  if (count) i->classData[0] = Extra(0);
  g->AppendInstrToBlock(i, t.current);
  if (!g->callSites) g->callSites = GrowArray::Create(c.ShaderArena(), 4);
  g->callSites->Append(reinterpret_cast<uintptr_t>(i));
}

// IL 209: as many instructions in the entry block as source 0's register number says. The
// number comes from the IL, so it is held to what one instruction can describe.
void Routines::EntryInstrs() {
  const uint32_t* s = r->srcPtrs[0];
  if (!s) Bad();
  const int32_t n = IlToken::RegisterNumber(*s, &c);
  if (n < 0 || n > int32_t(kIlSlotCount)) Bad();
  g->descriptionWords[10] = uint32_t(n);
  for (int32_t k = 0; k < n; ++k) Plain(row.irOpcode, g->entryBlock);
}

// IL 314 and 315: a count and that many label ids after the operands, all inside the instruction.
void Routines::FunctionTable(uint32_t table, uint32_t key) {
  const uint32_t count = Extra(0);
  if (uint64_t(count) + 1 > r->trailingCount) Bad();
  GrowArray* ids = GrowArray::Create(c.PassArena(), count ? count : 1);
  for (uint32_t k = 0; k < count; ++k) ids->Append(Extra(k + 1));
  g->functionTables[table]->Insert(key, reinterpret_cast<uintptr_t>(ids));
}

void Routines::ResourceInstr(uint32_t irOpcode) {
  IrInst* i = IrInst::Create(irOpcode, c);
  i->SetResourceSlot(Bits(t.Token(), 16, 8));
  t.AppendBefore();
  g->AppendInstrToBlock(i, t.current);
}

// IL 118 with bit 31: the immediate-constant block. The reader has checked that its words lie in
// the IL and left the position of its count word in the slot after the count; the holder keeps a
// pointer to that word, through which the icb registers read their values.
void Routines::DataBlock() {
  const uint32_t position = r->slots[2];
  if (r->tokenCount < 3 || position < 1 || position >= uint32_t(r->streamEnd - r->first)) Bad();
  IrInst* holder = IrInst::Create(kIrOpDataBlock, c);
  holder->SetOperandNumberType(0, -1, 73);  // icb
  SetIcbBlock(holder, r->first + position);
  g->SpecialWord(12) = holder;
}

}  // namespace

IrInst* ShaderGraph::CreateBarrierInstr() {
  IrInst* barrier = IrInst::Create(kIrBarrier, *context);
  barrier->BindOperandReg(0, Reg(kRegTypeBarrier, 0));
  barrier->ops[0].SetSelector(kMaskAll);
  barrier->classData[0] = 1;
  return barrier;
}

void Translator::Routine(const IlOpRow& row) {
  Routines x(*this, row);
  const uint32_t token = Token();
  const uint32_t control = Control();
  switch (Opcode()) {
    case 8: return x.Call();
    case 118:
      if (token >> 31) return x.DataBlock();
      break;
    case 21: return x.UsageModes();
    case 22: case 24:
      // A register declaration of pixel shaders; the other types have nothing to record.
      if (g->shaderType != 1) return;
      return x.RegisterDeclaration();
    case 28: return x.LiteralDef(4);
    case 121: return x.LiteralDeclaration();
    case 29: return x.LiteralDef(1);
    case 313: return;  // the reader keeps its effect: reading goes on past the main program
    case 20: return x.RegisterRange();
    case 23: return x.PixelInputDeclaration();
    case 27: return x.OutputDeclaration();
    case 26:
      x.WidenBounds(1);
      return x.Declaration();
    case 67: return x.Declaration();
    case 190:
      if (control) {
        IrInst* i = IrInst::Create(175, c);
        i->classData[0] = 1;
        g->AppendInstrToBlock(i, current);
      }
      return;
    case 202: return x.EntryWord();
    case 207: return x.SourceInstr();
    case 260: case 261: return x.BufferLoad();
    case 337: case 338: return x.TargetOp(2);
    case 339: return x.TargetOp(1);
    case 25: return x.TypedResource(Bits(token, 16, 8), Bits(token, 27, 2), Bits(token, 29, 1), 0, 3, 0);
    case 43: return x.EndMain();
    case 50: return x.FunctionStart();
    case 83: return x.FunctionEnd();
    case 110: return x.InlineEnd();
    case 114: AppendBefore(); return SwitchRoutine();
    case 115: return x.CallSite(kIrCallSite, true);
    case 398: return x.CallSite(kIrCallSite398, false);
    case 120: g->descriptionWords[0] = control; return;
    case 122: g->descriptionWords[1] = control; return;
    case 124: g->descriptionWords[2] = control; return;
    case 125:
      g->outputDeclSeen = true;
      return;
    case 128: return x.TypedResource(Bits(token, 16, 8), (token >> 31) ? 2 : 1, 0, 0, 3, 0);
    case 129: case 132: case 133: return x.Emit();
    case 135: return x.ResourceInstr(row.irOpcode);
    case 200: return x.ResourceInstr(row.irOpcode);
    case 209: return x.EntryInstrs();
    case 212: return x.GroupSize();
    case 213: return x.SecondGroupSize();
    case 214: return x.LocalDwords();
    case 215: g->singleStreamWord = control; return;
    case 217: return x.LocalWrite();
    case 218: return x.Barrier();
    case 221: {
      const uint32_t format = Bits(token, 24, 6), dimension = Bits(token, 20, 4);
      x.ResourceEntry(Bits(token, 16, 4), 3, format, dimension, 0);
      g->resourceTable[Bits(token, 16, 4)].directFormOff = !(format == 7 && dimension >= 3 && dimension <= 5);
      return;
    }
    case 222: return x.ResourceEntry(control, 1, 0, 0, 0);
    case 223: return x.ResourceEntry(control, 2, 0, 0, x.Extra(0) / 4);
    case 230: return x.DefaultEntries();
    case 258: return x.TypedResource(control, 1, 0, 7, 1, 0);
    case 259: return x.TypedResource(control, 1, 0, 7, 2, x.Extra(0) / 4);
    case 262: return x.LocalBlock(0, x.Extra(0), 4, kIcScratchOverflow);
    case 263: case 355: {
      const uint32_t table = Opcode() == 263 ? 0 : 1;
      const uint64_t size = x.Extra(0), count = x.Extra(1);
      x.LocalBlock(table, size * count, uint32_t(size), table ? kIcSecondStorage : kIcScratchOverflow);
      if (table == 0) {
        const uint64_t dwords = uint64_t(g->localDwords) + size / 4;
        if (dwords > c.target->LocalStorageLimit()) c.Fail(kIcScratchOverflow, int32_t(Opcode()));
        g->localDwords = uint32_t(dwords);
      }
      return;
    }
    case 354: return x.LocalBlock(1, x.Extra(0), 4, kIcSecondStorage);
    case 289: case 290: case 291: return x.Emit();
    case 302: g->descriptionWords[3] = x.Extra(0); return;
    case 303: g->descriptionWords[4] = x.Extra(0); return;
    case 305: g->outputKindWord = 1; return;
    case 309: case 310: case 311: g->descriptionWords[5 + Opcode() - 309] = control; return;
    case 312: g->descriptionWords[8] = 1; return;
    case 314: return x.FunctionTable(0, c.nextInstrId);
    case 315: return x.FunctionTable(1, Bits(token, 16, 13));
    case 348:
      if (!g->streamDeclSeen && g->outputDeclSeen) c.Fail(kIcLateStreamDecl, int32_t(Opcode()));
      g->streamDeclSeen = true;
      g->descriptionWords[9] = control;
      g->SetFlag(28);
      return;
    case 349:
      if (!((token >> 17) & 1) && ((token >> 16) & 1)) g->SetFlag(31);
      return;
    case 352: {
      const uint64_t unit = c.target->ThreadGroupGranule(c);
      const uint64_t size = unit ? (uint64_t(x.Extra(0)) + unit - 1) / unit * unit : x.Extra(0);
      if (size > 0xFFFFFFFFu) c.Fail(kIcScratchOverflow, int32_t(Opcode()));
      g->threadsPerGroup = uint32_t(size);
      return;
    }
    case 353:
      if (g->TestFlag(31)) componentMask = Bits(token, 16, 3);
      return;
    default:
      break;
  }
  // Category 0 holds IL 79, which builds nothing; any other opcode without a routine would be
  // translated to nothing.
  if (row.category == 0) return;
  c.Fail(kIcNoTableEntry, int32_t(Opcode()));
}

// IL 114: the switch value goes into a fresh temporary that every case compares with.
void Translator::SwitchRoutine() {
  VirtualReg* value = g->TakeFresh();
  IrInst* copy = IrInst::Create(kIrMov, c);
  copy->BindOperandReg(0, value);
  copy->ops[0].SetSelector(kMaskAll);
  IlExpansion::EmitTemplate(g, 5, 1, copy, r, current, nullptr);
  g->AppendInstrToBlock(copy, current);
  auto* record = ArenaNew<IlSwitchRecord>(c.PassArena());
  record->value = value;
  g->openSwitches->Append(reinterpret_cast<uintptr_t>(record));
}

// The position fix-up flags (0x10, 0x20, 0x40) of each pixel-shader declaration record reach the
// declaration instruction of its register, in the qualifier word where the target's window-position
// fix-up reads them. Done once translation is over: a register is declared before its first read
// makes it, and the record holds the latest declaration. Flag 0x1 stays with the record.
void Translator::MarkDeclaredPositionFixes() {
  constexpr uint8_t kPositionFixes = 0x70;
  const ChipInfo* target = c.target;
  if (g->shaderType != 1 || !g->registerDeclarations || !g->regTable || !g->entryBlock || !target ||
      !target->ilRegTypeMap)
    return;
  for (uint32_t k = 0; k < g->registerDeclarations->size; ++k) {
    auto* d = reinterpret_cast<const IlRegisterDeclaration*>(g->registerDeclarations->data[k]);
    if (d->ilType >= kIlRegTypeRows || target->ilRegTypeMap[d->ilType].regType == -1) continue;
    VirtualReg* reg = g->regTable->Find(target->ilRegTypeMap[d->ilType].regType, d->number, 0);
    IrInst* decl = reg ? g->InputDeclarationOf(reg) : nullptr;
    if (!decl) continue;
    decl->spareBytes[0] = uint8_t((decl->spareBytes[0] & ~kPositionFixes) | (d->flags & kPositionFixes));
  }
}

const IlRegisterDeclaration* ShaderGraph::FindRegisterDeclaration(uint32_t ilType, int32_t number) const {
  for (uint32_t k = 0; registerDeclarations && k < registerDeclarations->size; ++k) {
    auto* d = reinterpret_cast<const IlRegisterDeclaration*>(registerDeclarations->data[k]);
    if (d->ilType == ilType && d->number == number) return d;
  }
  return nullptr;
}

// A call whose label no function body defined cannot be linked.
void Translator::CheckFunctions() {
  for (uint32_t k = 0; g->functionList && k < g->functionList->size; ++k) {
    auto* e = reinterpret_cast<SubrEntryBlock*>(g->functionList->data[k]);
    if (!e->next) c.Fail(kIcUndefinedLabel, int32_t(e->label));
  }
}

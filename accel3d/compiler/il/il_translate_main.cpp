// The translator's driver: one pass over the reader's instructions, dispatched by the category of
// the target's IL opcode row. Categories 5 and 8 are translated here directly; the opcode routines
// (categories 0 and 1), the expansion programs (6) and the memory accesses (9) have files of their own.
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "il_reader.h"
#include "il_translate.h"
#include "il_translator.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ir_list.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kIlDivideHint = 82;      // sets graph flag 0x80
constexpr uint32_t kIlStreamEnd = 132;      // ends the translation under graph flag bit 17 or 21
constexpr uint32_t kIlComponentMask = 353;  // its mask is kept for the next instruction
constexpr uint32_t kIrMove = 48;
constexpr uint32_t kIrCopyToBarrier = 438;
constexpr uint32_t kIrStreamStore = 177;
constexpr uint32_t kIrStreamLoad = 176;
constexpr int32_t kRegTypeBarrierSource = 117;
constexpr int32_t kRegTypeSecondStream = 64;
constexpr int32_t kRegTypeRelativeOutput = 77;
constexpr uint32_t kFlagSecondStream = 1u << 29;
constexpr uint32_t kSecondStreamFirst = 32;

int32_t SameKey(uintptr_t a, uintptr_t b) { return a == b ? 0 : 1; }

KeyedTable* NewWordTable(BumpArena* arena, uint32_t buckets) {
  auto* t = ArenaNew<KeyedTable>(arena);
  t->Construct(arena, SameKey, HashModPrime, buckets);
  return t;
}

uint32_t OnlyComponent(uint32_t c) { return 0x01010101u & ~(0xFFu << (8 * c)); }

bool Written(uint32_t mask, uint32_t c) { return ((mask >> (8 * c)) & 0xFF) == 0; }

int32_t FirstWritten(uint32_t mask) {
  for (uint32_t c = 0; c < 4; ++c)
    if (Written(mask, c)) return int32_t(c);
  return -1;
}

uint32_t WrittenCount(uint32_t mask) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < 4; ++c) n += Written(mask, c);
  return n;
}

}  // namespace

void Translator::AppendBefore() { g->AppendInstrList(&before, current); }
void Translator::AppendAfter() { g->AppendInstrList(&after, current); }

void Translator::SetUp() {
  before.Init();
  after.Init();
  BumpArena* pass = c.PassArena();
  // One bit more than the typed resources: indexed resources are recorded under the slot after them.
  const uint32_t typedCount = c.target->TypedResourceCount();
  g->translationResources = BitVector::Create(typedCount + 1, pass);
  g->resourcesUsed = BitVector::Create(128, pass);
  g->secondResourcesUsed = BitVector::Create(128, pass);
  // The declarations fill the two resource tables; a graph that already has them keeps them.
  // Component liveness reads the typed resources' dimensions long after the pass arena that
  // translation uses is rewound, so that table lives as long as the graph.
  if (!g->typedResources)
    g->typedResources =
        static_cast<IlTypedResource*>(c.ShaderArena()->AllocZeroed(typedCount + 1, sizeof(IlTypedResource)));
  const int32_t highest = c.target->HighestResourceIndex();
  if (highest >= 0 && !g->resourceTable)
    g->resourceTable = static_cast<IlResourceEntry*>(pass->AllocZeroed(uint32_t(highest) + 1, sizeof(IlResourceEntry)));
  g->openLoops = GrowArray::Create(pass, 2);
  g->openIfs = GrowArray::Create(pass, 2);
  g->openSwitches = GrowArray::Create(pass, 2);
  for (uint32_t k = 0; k < 2; ++k) {
    g->labelTables[k] = GrowArray::Create(pass, 2);
    g->functionTables[k] = NewWordTable(pass, 32);
    g->translationTables32[k] = NewWordTable(pass, 32);
    g->translationTables1024[k] = NewWordTable(pass, 1024);
  }
  if (c.OptionOn(58) && !g->continueBlocks) g->continueBlocks = GrowArray::Create(c.ShaderArena(), 2);
  if (!r->outputSet) r->outputSet = BitVector::Create(0x10000, pass);

  IrBlock* first = IrBlock::New<IrBlock>(c);
  g->InsertBlockAfter(g->entryBlock, first);
  IrBlock::AddSuccessor(g->entryBlock, first);
  current = chain = first;

  g->translationFlags = 0;
  for (auto& bounds : g->registerBounds) {
    bounds[0] = 99999;
    bounds[1] = -1;
  }
  g->translationWord = -1;
  std::memset(g->pixelInputKind, 0xFF, sizeof g->pixelInputKind);
  std::memset(g->pixelInputUsage, 0xFF, sizeof g->pixelInputUsage);
  g->LoadDriverConstants(r);
}

// A BARRIER block holding the copy of source 1 after the chain block, and a fresh SIMPLE block
// after it that becomes current; answers the temporary the instruction then reads.
IrInst* Translator::NewBarrierBlock(IrInst* instruction) {
  VirtualReg* temp = g->TakeFresh();
  IrInst* copy = IrInst::Create(kIrCopyToBarrier, c);
  copy->BindOperandReg(0, temp);
  copy->ops[0].SetSelector(0x01010000u);  // x and y
  copy->CopyOperandFrom(1, instruction, 1);
  copy->sourceCount = 1;
  copy->flags[0] |= 0x18;
  // The block starts empty: the copy goes in once, through the append that binds its registers.
  auto* barrier = BarrierBlock::ConstructWithInstr(nullptr, c);
  barrier->SetBarrierInstr(copy);
  g->InsertBlockAfter(chain, barrier);
  IrBlock::AddSuccessor(current, barrier);
  g->AppendInstrToBlock(copy, barrier);
  IrBlock* next = IrBlock::New<IrBlock>(c);
  g->InsertBlockAfter(barrier, next);
  IrBlock::AddSuccessor(barrier, next);
  current = chain = next;
  instruction->BindOperandReg(1, temp);
  return copy;
}

void Translator::Direct(const IlOpRow& row) {
  const uint32_t token = r->slots[0];
  const bool perComponent = row.category == 8;
  const uint32_t* end = r->slots + r->tokenCount;
  IrInst* i = g->NewInstrForIlOp(token);
  const bool scalarLane = c.InstrOpPropBits(i);

  // Destination.
  VirtualReg* dest = nullptr;
  if ((row.operandWord >> 16) & 0xF) {
    uint32_t* d = r->destPtrs[0];
    if (!d) c.Fail(kIcTranslate, int32_t(IlToken::Opcode(token)));
    if (IlToken::IsConstantRegType(IlToken::RegType(*d))) c.Fail(kIcTranslate, int32_t(IlToken::Opcode(token)));
    if (IlToken::RegType(*d) == 4) {
      int32_t n = IlToken::RegisterNumber(*d, &c);
      if (n >= 0 && n < 0x10000) r->outputSet->Set(uint32_t(n));
    }
    g->LowerDestination(&after, r->slots, d, i);
    dest = i->OperandReg(0);
  }

  // Sources.
  const uint32_t sources = row.operandWord & 0xFFFF;
  if (sources > 6) c.Fail(kIcTranslate, int32_t(IlToken::Opcode(token)));
  for (uint32_t j = 1; j <= sources; ++j) {
    uint32_t* s = r->srcPtrs[j - 1];
    if (!s) c.Fail(kIcTranslate, int32_t(IlToken::Opcode(token)));
    VirtualReg* reg = g->TranslateSourceOperand(&before, s, end, g->openLoops, token, j);
    if (!reg) reg = g->Reg(g->TargetTableEntry(IlToken::RegType(*s)), IlToken::RegisterNumber(*s, &c));
    i->BindOperandReg(j, reg);
    uint32_t preset = kSelIdentity;
    if (!perComponent && scalarLane) preset = j == 1 ? 0x03030303u : 0u;
    IlReader::ApplySourceModifiers(&preset, s, j, i);
  }
  if (i->sourceCount < sources) i->sourceCount = sources;

  // Category 8: one instruction per written component, through a fresh temporary.
  if (perComponent && dest) {
    VirtualReg* temp = g->TakeFresh();
    i->BindOperandReg(0, temp);
    const uint32_t mask = i->DestMask();
    const int32_t first = FirstWritten(mask);
    auto narrow = [&](IrInst* x, uint32_t comp) { IlExpansion::NarrowToComponent(x, comp, scalarLane, sources); };
    for (uint32_t comp = uint32_t(first) + 1; first >= 0 && comp < 4; ++comp) {
      if (!Written(mask, comp)) continue;
      IrInst* clone = IrInst::Clone(i, c, false);
      clone->clamp = i->clamp;
      narrow(clone, comp);
      before.Append(clone);
    }
    if (first >= 0) narrow(i, uint32_t(first));
    IrInst* mov = IrInst::CreateDestSrc(kIrMove, dest, mask, temp, kSelIdentity, c);
    // The move goes first among the pending-after instructions: they finish the IL destination.
    IrListNode::LinkAfter(mov, &after.head);
  }

  // The target computes one component and copies it to the others.
  IrInst* broadcast = nullptr;
  if (!perComponent && dest && WrittenCount(i->DestMask()) >= 2 && c.target->NeedsScalarBroadcast(i, c)) {
    uint32_t mask = i->DestMask();
    uint32_t f = uint32_t(FirstWritten(mask));
    VirtualReg* written = i->OperandReg(0);
    i->ops[0].SetSelector(OnlyComponent(f));
    broadcast = IrInst::CreateDestSrc(kIrMove, written, mask, written, 0x01010101u * f, c);
  }

  AppendBefore();
  if (i->IsMoveLike() && i->OperandRegType(1) == kRegTypeBarrierSource) {
    NewBarrierBlock(i);
    g->AppendInstrToBlock(i, current);
  } else {
    g->SplitWriteByComponents(i, componentMask, current);
    g->AppendInstrToBlock(i, current);
  }
  if (broadcast) g->AppendInstrToBlock(broadcast, current);
  AppendAfter();
}

// Raw and structured stores were emitted in both forms while the entry's flag was open; the flag
// now says which form stays.
void Translator::DropRuledOutStores() {
  const int32_t highest = c.target->HighestResourceIndex();
  for (int32_t n = 0; g->resourceTable && n <= highest; ++n) {
    IlResourceEntry& e = g->resourceTable[n];
    if (e.kind != 1 && e.kind != 2) continue;
    GrowArray* ruledOut = e.directFormOff ? e.directStores : e.componentStores;
    for (uint32_t k = 0; ruledOut && k < ruledOut->size; ++k) {
      auto* store = reinterpret_cast<IrInst*>(ruledOut->data[k]);
      if (!store->TestFlag(kInstLinked)) continue;
      // A store is a fixed definition: left on the list it would stay a root after it is gone.
      if (store->TestFlag(kInstInFixedList)) g->RemoveFixedDef(store);
      store->RemoveFromSourceUseLists();
      store->Remove(c);
    }
    if (ruledOut) ruledOut->size = 0;
  }
}

// A group of several waves that both writes and reads the local store waits for all its waves
// before it ends: a wave that ended early would give up the storage another still reads. Where
// the barrier goes is decided after scheduling (ShaderGraph::InsertBarrierBlock).
void Translator::CloseLocalStoreGroup() {
  if (!g->localStoreRead || !g->localStoreWrite || c.target->SynchronisesGroups(c)) return;
  if (c.target->ThreadGroupGranule(c) >= g->threadsPerGroup) return;
  IrInst* barrier = g->CreateBarrierInstr();
  g->AppendInstrToBlock(barrier, g->exitBlock);
  g->pendingBarrier = barrier;
}

// The first register bounds are range 1 of the IR build: a pixel shader that declared inputs of that
// kind has them pinned in declaration order, so the driver can tell where each one lands.
void Translator::NoteDeclaredPixelInputs() {
  const int32_t* bounds = g->registerBounds[0];
  if (g->shaderType != 1 || bounds[1] < bounds[0]) return;
  g->ranges[0] = {bounds[0], bounds[1]};
  g->outputFlags |= 0x10;
}

void Translator::Finish() {
  g->ApplyDriverConstantLiterals();
  CheckFunctions();
  if (!mainEnded && (!g->subroutineList || g->subroutineList->size == 0)) IrBlock::AddSuccessor(current, g->exitBlock);
  DropRuledOutStores();
  MarkDeclaredPositionFixes();
  CloseLocalStoreGroup();
  NoteDeclaredPixelInputs();
  g->localStorageSize = (g->localStorageSize + 15) & ~15u;
  const bool lateDeclarations = g->flags[0] & (1u << 20);
  g->flags[0] |= 1u;
  if (lateDeclarations) c.target->LateDeclarations(g);
  g->InsertRegionPadBlocks();
}

void ShaderGraph::BeginSecondStream(IrBlock* block) {
  CompileContext& c = *context;
  // The live fixed definitions that write an output kind.
  GrowArray* collected = GrowArray::Create(c.PassArena(), 2);
  for (uint32_t k = 0; fixedRegList && k < fixedRegList->size; ++k) {
    auto* i = reinterpret_cast<IrInst*>(fixedRegList->data[k]);
    if (i->TestFlag(kInstLinked) && i->DescHas(kFb1, 0x60)) collected->Append(reinterpret_cast<uintptr_t>(i));
  }
  auto slotOf = [&](const IrInst* i) {
    int32_t n = i->OperandRegNumber(1);
    // The second-stream table has 32 entries, for register numbers 32 to 63.
    if (n < int32_t(kSecondStreamFirst) || n >= int32_t(kSecondStreamFirst + kSecondStreamInputs))
      c.Fail(kIcRegisterRange, n);
    return uint32_t(n) - kSecondStreamFirst;
  };
  auto takeOut = [&](IrInst* i) {
    RemoveFixedDef(i);
    i->Remove(c);
  };

  if ((flags[0] & kFlagSecondStream) || indexedOutputs) {
    int32_t number = c.freshCounter++;
    MarkRegisterKind(number, 32);
    flags[0] &= ~0x21u;
    flags[0] |= kFlagSecondStream;
    VirtualReg* out = Reg(kRegTypeSecondStream, number);
    for (IrListNode* n = blocks.head.next; n != &blocks.tail; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker;) {
        IrInst* next = i->NextInst();
        if (i->TestFlag(kInstLinked) && i->defFlag && i->OperandRegType(0) == kRegTypeRelativeOutput) {
          VirtualReg* t = TakeFresh();
          uint32_t last = i->sourceCount;
          IrInst* mov = IrInst::CreateDestSrc(kIrMove, t, kMaskAll, i->OperandReg(last), i->GetOperandSwizzle(last), c);
          IrInst* store = IrInst::CreateDestSrc2(kIrStreamStore, out, i->DestMask(), i->OperandReg(1),
                                                 i->GetOperandSwizzle(1), t, kSelXXXX, c);
          b->InsertInstrBefore(i, mov);
          b->InsertInstrBefore(i, store);
          BindInstrRegisters(mov);
          BindInstrRegisters(store);
          takeOut(i);
        }
        i = next;
      }
    }
    for (uint32_t k = 0; k < collected->size; ++k) {
      auto* i = reinterpret_cast<IrInst*>(collected->data[k]);
      VirtualReg* reg = i->OperandReg(1);
      uint32_t slot = slotOf(i);
      if (reg && reg->defs && reg->defs->size) {
        IrInst* store = IrInst::CreateDestSrc2(kIrStreamStore, out, kMaskAll, reg, kSelIdentity, nullptr, kSelXXXX, c);
        const uint32_t values[4] = {slot, slot, slot, slot};
        store->SetSourceLiteralInt(this, 2, values);
        AppendInstrToBlock(store, block);
      }
      takeOut(i);
    }
    for (uint32_t j = 0; j < kSecondStreamInputs; ++j) {
      IrInst* load = IrInst::CreateDestSrc2(kIrStreamLoad, TakeFresh(), kMaskAll, out, kSelIdentity, nullptr, kSelXXXX, c);
      const uint32_t values[4] = {j, j, j, j};
      load->SetSourceLiteralInt(this, 2, values);
      secondStreamInputs[j] = load;
    }
  } else {
    for (uint32_t k = 0; k < collected->size; ++k) {
      auto* i = reinterpret_cast<IrInst*>(collected->data[k]);
      uint32_t slot = slotOf(i);
      VirtualReg* reg = i->OperandReg(1);
      secondStreamInputs[slot] = IrInst::CreateDestSrc(kIrMove, reg, 0x01010101u, reg, kSelIdentity, c);
      takeOut(i);
    }
  }
  c.target->BeginSecondStream(this);
}

void ShaderGraph::TranslateIl(IlReader* reader) {
  CompileContext& c = *context;
  if (!reader || !entryBlock || !exitBlock) c.Fail(kIcInternalCheck);
  Translator t(this, c, reader);
  t.SetUp();
  bool more = reader->NextInstruction();
  while (more) {
    c.scratchCounter = 0;
    scratchDefBits = 0;
    if (reader->streamMode == 3) {
      reader->streamMode = 0;
      BeginSecondStream(t.current);
      more = reader->NextInstruction();
      continue;
    }
    divideFlag = false;
    const uint32_t op = reader->CurrentOpcode();
    if (op == kIlDivideHint) flags[0] |= 0x80;
    if (op == kIlStreamEnd && (flags[0] & (1u << 17 | 1u << 21))) break;
    // The reader refuses opcodes past the table; this keeps the row read in bounds on its own.
    const IlOpRow* row = c.target->IlRow(op);
    if (!row) c.Fail(kIcNoTableEntry, int32_t(op));
    switch (row->category) {
      case 5:
      case 8: t.Direct(*row); break;
      case 2:
      case 4:
      case 7: break;
      case 3: c.Fail(kIcBadIlCategory, int32_t(op));
      case 0:
      case 1: t.Routine(*row); break;
      case 6: t.Expand(*row); break;
      case 9: t.MemoryAccess(*row); break;
      default: break;
    }
    if (op != kIlComponentMask) t.componentMask = 0;
    more = reader->NextInstruction();
  }
  t.Finish();
}

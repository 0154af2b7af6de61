// The IR build of one sub-shader: register area and records, entry and exit, translation, the
// outputs the shader type needs, loop lowering, implicit operands, pinning and function marks.
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "il_reader.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

// Turns one shader's IL into IR and prepares it for the passes that follow. BuildFromIl drives the
// work: it sets up register sets, records and the entry and exit blocks, has the IL translated,
// then lowers control flow, adds implicit operands and pins inputs and outputs to physical
// registers. The later steps talk through outputFlags, ranges and slotOffsets: each pinning step
// places its range after the earlier ones and records how far it moved, and ApplySlotOffsets
// finally carries those distances into the instructions. That makes their order binding.
constexpr uint32_t kIrMov47 = 47, kIrMov = 48, kIrMul = 18, kIrMad = 19, kIrMax = 22, kIrIndexedWrite = 129;
constexpr uint32_t kSlotRecordWords = 6, kResourceRecordWords = 13;
// Byte of an export's class data that makes the export step fold it as a masked export.
constexpr uint32_t kMaskedExportWord = 6;

// The build's steps reach the context's step log under "build:", apart from the pipeline's own.
void Note(CompileContext& c, const char* step) {
  if (c.noteStep) c.noteStep(c, step);
}

bool IsMarker(const IrInst* i) { return i->Opcode() == kIrOpStartMarker || i->Opcode() == kIrOpEndMarker; }

// Calls f on every instruction of the block in order; f may insert around the instruction.
template <class F>
void ForEachInstr(IrBlock* b, F f) {
  IrListNode* n = b->startMarker ? b->startMarker->next : b->instrs.head.next;
  // The list ends in a sentinel whose next is null, so a node without a successor is not an
  // instruction.
  while (n && n->next && n != b->endMarker) {
    // Read before f runs, so instructions that f inserts behind i, such as the writes made by
    // ExpandIndexedOutput, are not visited in the same walk.
    IrListNode* next = n->next;
    auto* i = static_cast<IrInst*>(n);
    if (!IsMarker(i)) f(i);
    n = next;
  }
}

template <class F>
void ForEachBlockInstr(ShaderGraph& g, F f) {
  for (IrListNode* n = g.blocks.head.next; n && n->next; n = n->next) ForEachInstr(static_cast<IrBlock*>(n), f);
}

BitVector* AllOnes(uint32_t n, BumpArena* arena) {
  BitVector* v = BitVector::Create(n, arena);
  for (uint32_t k = 0; k < n; ++k) v->Set(k);
  return v;
}

// Fixes the register's number but does not claim it; the callers pair this with TakePhysReg so
// that nothing else is given the same number.
void Pin(VirtualReg* r, int32_t p) {
  r->flags |= kRegFixed;
  r->allocValue = p;
}

// Every live definition of the register becomes a fixed definition.
template <class F>
void ListDefinitions(ShaderGraph& g, VirtualReg* r, F each) {
  for (uint32_t k = 0; r->defs && k < r->defs->size; ++k) {
    auto* d = reinterpret_cast<IrInst*>(*r->defs->At(k));
    // A definition without a block is no longer part of the program.
    if (!d->block) continue;
    d->SetFlag(kInstInFixedList);
    g.AddFixedDef(d);
    each(d);
  }
}

// The descriptors that set the definition flag come with the opcode table; the bound register is
// what the build can rely on.
bool HasDest(const IrInst* i) {
  const IrOperand* d = i->Operand(0);
  return d && d->reg && d->type != kRegTypeNone;
}

bool LeavesComponentUnwritten(const IrInst* i) {
  for (uint32_t c = 0; c < 4; ++c)
    if (!i->DestWritesComponent(c)) return true;
  return false;
}

uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

void SetLiteral4(ShaderGraph* g, IrInst* i, uint32_t slot, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  const uint32_t bits[4] = {x, y, z, w};
  i->SetSourceLiteralBits(g, slot, bits);
}

}  // namespace

// ---- the build ----

void ShaderGraph::BuildFromIl(IlReader* reader) {
  CompileContext& c = *context;
  ChipInfo& t = *c.target;
  BumpArena* arena = c.ShaderArena();
  // 1. The physical-register area.
  uint32_t n = t.PhysRegisterCount();
  // The sets hold at least 32 entries: a target reporting 16 gets 32, one reporting 128 keeps 128.
  if (n < 32) n = 32;
  unusedRegs = AllOnes(n, arena);
  allocatableRegs = AllOnes(n, arena);
  spareRegs = BitVector::Create(32, arena);
  // 2. Slot and resource records.
  uint32_t slots = uint32_t(t.slotRecordLimit) + 1;
  slotRecordWords = static_cast<uint32_t*>(arena->AllocZeroed(slots * kSlotRecordWords, 4));
  int32_t resources = t.resourceRecordLimit + 1;
  if (resources > 0) {
    // A limit of 7 gives 8 records, or 11 with option 165, of 13 words each. A limit of -1
    // allocates none.
    uint32_t count = uint32_t(resources) + (c.OptionOn(165) ? 3 : 0);
    resourceRecordWords = static_cast<uint32_t*>(arena->AllocZeroed(count * kResourceRecordWords, 4));
    t.AfterResourceRecords(this);
  }
  // 3. Entry at the head, exit at the tail; no edge between them yet.
  entryBlock = IrBlock::New<EntryBlock>(c);
  InsertBlockAfter(&blocks.head, entryBlock);
  exitBlock = IrBlock::New<ExitBlock>(c);
  InsertBlockBefore(&blocks.tail, exitBlock);
  if (!breakList) breakList = GrowArray::Create(arena, 2);
  // 4. The register table.
  regTable->Init(shaderType == 0 ? 1 : 0);
  // 5. Translation.
  Note(c, "build:PatchIlTables");
  t.PatchIlTables(c);
  Note(c, "build:TranslateIl");
  c.translateIl(*this, reader);
  Note(c, "build:AfterTranslate");
  t.AfterTranslate(shaderType, c);
  // No stage after translation binds an indexed temporary's element read through the loop
  // counter to its address: unrolling, SSA renaming and emission would leave it unread.
  if (readsLoopIndexedTemp) c.Fail(kIcNotImplemented, -1);
  // 6. The outputs the shader type needs.
  if (shaderType == 0 || shaderType == 2 || shaderType == 5) {
    Note(c, "build:CompleteSpecialOutput");
    t.CompleteSpecialOutput(SpecialWord(13), this, c);
  } else if (shaderType == 1) {
    Note(c, "build:EnsurePixelOutput");
    EnsurePixelOutput();
  }
  // 7 to 9. Exit exports, breaks, subroutines and loops.
  Note(c, "build:SplitExitExports");
  SplitExitExports();
  Note(c, "build:LowerPendingExits");
  LowerPendingExits();
  Note(c, "build:OrderSubroutines");
  OrderSubroutines();
  bool o57 = c.OptionOn(57), o58 = c.OptionOn(58), o59 = c.OptionOn(59);
  if (o58) {
    Note(c, "build:LowerContinues");
    LowerContinues();
  }
  if (o57) {
    Note(c, "build:LowerBreaks");
    LowerBreaks();
  }
  Note(c, "build:RestructureIfLoops");
  RestructureIfLoops();
  Note(c, "build:UnrollLoops");
  // UnrollLoops stands first in the condition so that it runs whatever the options are. When it
  // reports a change, breaks are lowered once more, given options 57 and 59.
  if (UnrollLoops() && o57 && o59) {
    Note(c, "build:LowerBreaks");
    LowerBreaks();
  }
  // 10 to 13.
  Note(c, "build:BindImplicitOperands");
  // Comes before the pinning steps because expanding an indexed output settles ranges[2], and
  // PinCountedOutputs and PinVertexOutputs place their registers behind that range.
  BindImplicitOperands();
  Note(c, "build:PinPixelInputs");
  PinPixelInputs();
  Note(c, "build:PinCountedOutputs");
  PinCountedOutputs();
  Note(c, "build:PinVertexOutputs");
  PinVertexOutputs();
  Note(c, "build:ApplySlotOffsets");
  ApplySlotOffsets();
  if (shaderType == 1) {
    Note(c, "build:AfterPixelPinning");
    t.AfterPixelPinning(this);
  }
  Note(c, "build:PostTranslatePass");
  PostTranslatePass(c);
  Note(c, "build:MarkFunctionsAndGlobals");
  MarkFunctionsAndGlobals();
}

void ChipInfo::CompleteSpecialOutput(IrInst* instruction, ShaderGraph* graph, CompileContext& c) {
  if (!instruction) c.Fail(kIcMissingInstr, -1);
  graph->CompletePartialWrite(c, instruction);
}

// Makes a partial write whole by supplying defaults for the components it leaves out, then opening
// its mask to all four. Nothing happens if it is already whole, is in no block or has no source
// register.
void ShaderGraph::CompletePartialWrite(CompileContext& c, IrInst* instruction) {
  if (!LeavesComponentUnwritten(instruction) || !instruction->block) return;
  VirtualReg* r = instruction->OperandReg(1);
  if (!r) return;
  uint32_t mask = 0;
  // In a mask a byte of 0 means written and 1 means skipped, so marking the components the
  // instruction writes makes the fill cover the others. An instruction writing x and y gives
  // 0x00000101, and the fill sets z to 0 and w to 1.0.
  for (uint32_t k = 0; k < 4; ++k) mask |= uint32_t(instruction->DestWritesComponent(k) ? 1 : 0) << (8 * k);
  IrInst* fill = IrInst::CreateDestSrc(kIrMov, r, mask, nullptr, kSelIdentity, c);
  SetLiteral4(this, fill, 1, 0, 0, 0, FloatBits(1.0f));
  // At the head of the block the defaults precede the block's other writes to the register, which
  // therefore still win.
  instruction->block->PrependInstr(fill);
  BindInstrRegisters(fill);
  instruction->ops[0].SetSelector(kMaskAll);
}

// ---- resource use ----

void ShaderGraph::RecordResourceUse(IrInst* i) {
  CompileContext& c = *context;
  // Instructions whose descriptor lacks this bit use no resource and leave no record.
  if (!i->desc || !(i->desc->descriptorWord & 1)) return;
  ChipInfo& t = *c.target;
  const int32_t slot = i->ResourceSlotIndex();
  const uint32_t index = i->ResourceId(this);
  uint32_t op = i->Opcode();
  // Without a resource-table entry there is no slot bit to mark.
  if (slot >= 0 && op != 275 && op != 276 && op != 432 && op != 433)
    t.MarkFuncUsageBitIndexed(uint32_t(slot), index, c);
  // The use is counted even when there was no slot to mark. The loop below then marks the
  // components received: a write of x and z marks 0 and 2.
  t.CountFuncUsage(index, c);
  for (uint32_t k = 0; k < 4; ++k)
    if (i->DestWritesComponent(k)) t.MarkFuncUsageBitIndexed2(k, index, c);
}

// ---- implicit operands ----

void ShaderGraph::BindImplicitOperands() {
  CompileContext& c = *context;
  // Dependences that the IL leaves unsaid become extra sources with recorded uses. The main case
  // is a partial write: the components it skips keep their old contents, so the old value has to
  // appear as an input or later passes could drop or move its writer.
  ForEachBlockInstr(*this, [&](IrInst* i) {
    if (i->Opcode() == kIrOp116) {
      VirtualReg* r = regTable->FindOrCreate(53, 0, 0);
      // Bound before operand 0 is examined, so the tests below already see this destination.
      i->BindOperandReg(0, r);
      i->SetFlag(kInstInFixedList);
      r->AddDef(i, c);
      AddFixedDef(i);
    }
    IrOperand* d = i->Operand(0);
    bool hasDest = HasDest(i);
    int32_t dt = hasDest ? d->type : -1;
    auto readsOwnDest = [&] {
      i->AppendSourceReg(d->reg);
      // The append comes first, since sourceCount then gives the index of the new operand.
      d->reg->AddUse(i->sourceCount, i, c);
    };
    auto readsReg = [&](int32_t type) {
      VirtualReg* r = regTable->FindOrCreate(type, 0, 0);
      i->AppendSourceReg(r);
      r->AddUse(i->sourceCount, i, c);
    };
    if (i->DescHas(kFb5, 0x08) && hasDest && RegTypeIsAllocatable(dt) && !i->TestFlag(kInstFixedA) &&
        !i->TestFlag(kInstNotAllocatable) && !i->DescHas(kFb4, 0x04))
      readsReg(91);
    if (!hasDest) return;
    if (dt == 47 || dt == 77) {
      ExpandIndexedOutput(i);
    } else if ((dt == 49 || dt == 64 || dt == 80 || dt == 81 || dt == 91 || dt == 96) && i->sourceCount >= 1) {
      readsOwnDest();
    } else if (dt == kRegTypeSr) {
      i->SetFlag(kInstInFixedList);
      AddFixedDef(i);
      if (LeavesComponentUnwritten(i) && !i->DescHas(kFb2, 0x10)) readsOwnDest();
    } else if (dt == kRegTypeSbi && i->DescHas(kFb3, 0x40)) {
      // Nothing: the write replaces the whole register.
    } else if (i->DescHas(kFb4, 0x20)) {
      readsOwnDest();
    } else if (i->DescHas(kFb6, 0x04)) {
      readsReg(92);
    } else if (LeavesComponentUnwritten(i) && !i->DescHas(kFb2, 0x10)) {
      VirtualReg* r = d->reg;
      bool live = false;
      // The old value matters if an unwritten component may be read. For a write of x and y, a
      // read mask of 0x3 adds nothing, while 0x4 means z is read and the old value becomes a
      // source. Without kRegRead the mask is not relied on and the value counts as live.
      for (uint32_t k = 0; k < 4; ++k)
        if (!i->DestWritesComponent(k) && (!(r->flags & kRegRead) || (r->readMask & (1u << k)))) live = true;
      if (live) readsOwnDest();
    }
  });
}

// An indexed write may land on any register of the range, so each register gets a
// conditional-looking pair of inputs: the written value and its own old contents. A range of 2 to
// 4 puts three indexed writes behind the instruction, carrying the numbers 2, 3 and 4 in that
// order.
void ShaderGraph::ExpandIndexedOutput(IrInst* i) {
  CompileContext& c = *context;
  ChipInfo& t = *c.target;
  // The range is copied once and the flag bit records it. PinPixelInputs makes the same test, so
  // whichever comes first settles the range for both.
  if (!(outputFlags & 0x1)) {
    ranges[2] = ranges[0];
    outputFlags |= 0x1;
  }
  slotOffsets[0] = 0;
  i->allocValue = i->OperandAllocValue(0);
  uint32_t mask = i->DestMask();
  VirtualReg* written = i->OperandReg(0);
  IrInst* previous = i;
  int32_t j = ranges[2].first > 0 ? ranges[2].first : 0;
  for (int32_t k = ranges[2].first; k <= ranges[2].last; ++k) {
    VirtualReg* r = regTable->FindOrCreate(rangeRegType, k, 0);
    VirtualReg* v = r->AccessFor(mask, this);
    if (!v) v = r;
    IrInst* n = IrInst::CreateDestSrc2(kIrIndexedWrite, v, mask, written, kSelIdentity, v, kSelIdentity, c);
    n->allocValue = k;
    // On targets that allocate exports the registers are pinned to consecutive numbers as they are
    // expanded.
    if (t.AllocatesExports()) {
      Pin(v, j);
      TakePhysReg(j);
      ++j;
    }
    written->AddUse(1, n, c);
    v->AddUse(2, n, c);
    v->AddDef(n, c);
    i->block->InsertInstrAfter(previous, n);
    // Moving the insertion point along keeps the writes in ascending order.
    previous = n;
    if (IrInst* e = v->InterfaceInstr()) e->classData[kMaskedExportWord] |= 1;
  }
}

// ---- pinning ----

void ShaderGraph::ReservePhysReg(uint32_t n) {
  // Numbers past the set are ignored. This merely withholds the register from allocation, whereas
  // TakePhysReg also marks it used and fails on a number out of range.
  if (allocatableRegs && n < allocatableRegs->bitCount) allocatableRegs->Clear(n);
}

void ShaderGraph::TakePhysReg(int32_t n) {
  CompileContext& c = *context;
  // A register number from the IL can lie past the sets: never mark outside them.
  if (n < 0 || !unusedRegs || uint32_t(n) >= unusedRegs->bitCount) c.Fail(kIcInternalCheck, n);
  // With this capability, and outside the s120 retry, the number must also fit the target's
  // register file, which can be smaller than the sets.
  if ((c.target->capabilityFlags & 0x8000) && !c.retry.s120 && n >= c.target->RegisterFileSize(c))
    c.Fail(kIcInternalCheck, n);
  MarkPhysRegUsed(uint32_t(n));
  ReservePhysReg(uint32_t(n));
}

// Lays the pixel inputs out in ascending order from the larger of the range's start and the
// target's first input register. With a range of 0 to 2, all present, and a first register of 1,
// they land in 1, 2 and 3, and slotOffsets[0] becomes 1.
void ShaderGraph::PinPixelInputs() {
  if (shaderType != 1 || !(outputFlags & 0x30)) return;
  ChipInfo& t = *context->target;
  if (!(outputFlags & 0x1)) {
    ranges[2] = ranges[0];
    outputFlags |= 0x1;
  }
  NumberRange r3 = ranges[2];
  int32_t p = r3.first > t.FirstPixelInputRegister() ? r3.first : t.FirstPixelInputRegister();
  slotOffsets[0] = p - r3.first;
  for (int32_t k = r3.first; k <= r3.last; ++k) {
    VirtualReg* r = regTable->Find(TargetTableEntry(12), k, 0);
    if (!r) r = regTable->Find(TargetTableEntry(17), k, 0);
    if (!r) continue;
    int32_t at = p;
    bool told = false;
    ListDefinitions(*this, r, [&](IrInst* d) {
      t.OnPixelInputPinned(d, at);
      told = true;
    });
    // An input read before any write has only its declaration in the entry block to stand for it.
    if (!told)
      if (IrInst* d = InputDeclarationOf(r)) t.OnPixelInputPinned(d, at);
    // A target that leaves pixel inputs unpinned still has the number taken, so nothing else can
    // be placed there.
    if (!t.PixelInputsUnpinned()) Pin(r, p);
    TakePhysReg(p);
    if (p > highestOutputSlot) highestOutputSlot = p;
    // The mask has 32 bits and wraps: register 33 sets bit 1.
    usedSlotMask |= 1u << (uint32_t(p) % 32);
    ++p;
  }
}

// Takes one unbroken run of registers for the sum of the counts, starting behind the ranges[2]
// registers or at the target's minimum for the shader type. Counts of 4 and 2 with a start of 3
// take registers 3 to 8, make ranges[4] run from 0 to 5 and leave 3 in slotOffsets[1].
void ShaderGraph::PinCountedOutputs() {
  ChipInfo& t = *context->target;
  if (!(t.capabilityFlags & 0x80000) || !countList) return;
  // Summed in 64 bits so that large counts cannot wrap around and slip under the bound check
  // below.
  int64_t s = 0;
  for (uint32_t k = 0; k < countList->size; ++k) s += int32_t(*countList->At(k));
  int32_t p = (outputFlags & 0x1) ? ranges[2].Size() : 0;
  if (shaderType == 1 && t.FirstPixelInputRegister() > p) p = t.FirstPixelInputRegister();
  if (shaderType == 0 && t.InputBase() > p) p = t.InputBase();
  ranges[4].first = 0;
  if (s <= 0) return;
  // A count past the register sets fails in TakePhysReg; bound it so the loop stays short.
  if (s > int64_t(unusedRegs->bitCount)) context->Fail(kIcInternalCheck, int32_t(s));
  ranges[4].last = int32_t(s) - 1;
  slotOffsets[1] = p;
  for (int32_t k = 0; k <= ranges[4].last; ++k) TakePhysReg(p++);
}

// Places its range behind those of ranges[2] and ranges[4], so it has to run after both are
// settled. With ranges[2] at 0 to 3 and six counted registers it starts at 4 + 6 = 10, unless the
// target's input base or the range's own start is higher.
void ShaderGraph::PinVertexOutputs() {
  if (shaderType != 0 || !(outputFlags & 0xC)) return;
  ChipInfo& t = *context->target;
  if (!(outputFlags & 0x2)) {
    ranges[3] = ranges[1];
    outputFlags |= 0x2;
  }
  NumberRange r4 = ranges[3];
  bool unpinned = t.capabilityFlags & 0x2000;
  int32_t cReg = 0;
  if (!unpinned) {
    cReg = (outputFlags & 0x1) ? ranges[2].last + 1 : 0;
    if (ranges[4].last >= 0) cReg += ranges[4].Size();
    if (t.InputBase() > cReg) cReg = t.InputBase();
    if (r4.first > cReg) cReg = r4.first;
    slotOffsets[2] = cReg - r4.first;
  }
  int32_t type = TargetTableEntry(5);
  for (int32_t k = r4.first; k <= r4.last; ++k) {
    VirtualReg* r = regTable->Find(type, k, 0);
    if (!r) continue;
    // The callback is empty because marking the definitions as fixed is the whole purpose here;
    // that is needed even when the registers stay unpinned.
    ListDefinitions(*this, r, [](IrInst*) {});
    if (unpinned) continue;
    Pin(r, cReg);
    TakePhysReg(cReg);
    ++cReg;
  }
}

// Carries the distances found by the pinning steps into the instructions' allocValue, so it has to
// follow them. Pixel shaders use slotOffsets[0] for the inputs read; vertex shaders use
// slotOffsets[2] for those and slotOffsets[0] for destinations. The counted range has its own
// offset in both.
void ShaderGraph::ApplySlotOffsets() {
  int32_t a = 0, cOff = 0, b = slotOffsets[1];
  if (shaderType == 1 && (outputFlags & 0x1)) {
    a = slotOffsets[0];
  } else if (shaderType == 0 && (outputFlags & 0x2)) {
    a = slotOffsets[2];
    cOff = slotOffsets[0];
  }
  if (!a && !cOff && !b) return;
  ForEachBlockInstr(*this, [&](IrInst* i) {
    for (uint32_t k = 1; k <= i->sourceCount; ++k) {
      uint32_t cls = i->OperandRegTypeClass(k);
      if (cls != 513 && cls != 769 && cls != 770) continue;
      VirtualReg* r = i->OperandReg(k);
      if (!r || !r->defs || !r->defs->size) continue;
      auto* first = reinterpret_cast<IrInst*>(*r->defs->At(0));
      // A source is resolved through its register's first definition, which receives the operand's
      // number plus the offset of its class.
      first->allocValue = i->OperandAllocValue(k) + (cls == 769 ? b : a);
    }
    if (!HasDest(i)) return;
    uint32_t cls = i->OperandRegTypeClass(0);
    // Added in place, so a second run of this pass would shift the destinations twice.
    if (cls == 257 || cls == 258) i->allocValue += cOff;
    else if (cls == 769) i->allocValue += b;
  });
}

// ---- pixel output ----

void ShaderGraph::EnsurePixelOutput() {
  CompileContext& c = *context;
  ChipInfo& t = *c.target;
  t.BeforePixelOutputDefaults(this);
  // A pixel shader that recorded none of these outputs gets a move of zeros as its export. It goes
  // to depth when the target asks for that and the first resource record is in use, otherwise to
  // colour.
  if (!SpecialWord(5) && !SpecialWord(6) && !SpecialWord(7) && !SpecialWord(8) && !SpecialWord(11)) {
    bool depth = t.WantsDepthDefaultOutput() && t.resourceRecordLimit > 0 && resourceRecordWords &&
                 resourceRecordWords[0] != 0;
    int32_t type = depth ? 8 : 10;
    uint32_t mask = depth ? *t.DepthExportMask(8) : kMaskAll;
    IrInst* mov = IrInst::CreateDestSrc(kIrMov47, regTable->FindOrCreate(type, 0, 0), mask, nullptr, kSelIdentity, c);
    SetLiteral4(this, mov, 1, 0, 0, 0, 0);
    mov->classData[4] = uint32_t(type);
    mov->classData[5] = 0;
    if (depth) {
      SpecialWord(6) = mov;
    } else {
      SpecialWord(5) = mov;
      t.OnColorExport(mov);
    }
    // The move must be in its block before AdjustPixelOutput is called, since that does nothing
    // for an instruction without one.
    AppendInstrToBlock(mov, exitBlock);
  }
  if (SpecialWord(6) && (t.capabilityFlags & 0x4000)) AdjustPixelOutput();
}

// Replaces the export's source v by a value computed just ahead of it. With L1 the literal of the
// max and L2 that of the other two, ra is max(v, L1) and rb is v * L2, both clamped, and rc is ra
// * L2 + rb. The export then reads rc unswizzled.
void ShaderGraph::AdjustPixelOutput() {
  CompileContext& c = *context;
  IrInst* x = SpecialWord(6);
  if (!x || !x->block) return;
  VirtualReg* v = x->OperandReg(1);
  uint32_t sel = x->GetOperandSwizzle(1);
  auto temp = [&] { return regTable->FindOrCreate(0, c.markC++, 0); };
  // Inserting directly before x keeps the three instructions in the order they are made, so ra and
  // rb are defined when the last one reads them.
  auto put = [&](IrInst* i) {
    x->block->InsertInstrBefore(x, i);
    BindInstrRegisters(i);
    return i;
  };
  VirtualReg* ra = temp();
  IrInst* a = IrInst::CreateDestSrc2(kIrMax, ra, kMaskAll, v, sel, nullptr, kSelIdentity, c);
  SetLiteral4(this, a, 2, 0x3F000001u, 0, 0, 0);
  a->clamp = 1;
  put(a);
  VirtualReg* rb = temp();
  IrInst* b = IrInst::CreateDestSrc2(kIrMul, rb, kMaskAll, v, sel, nullptr, kSelIdentity, c);
  SetLiteral4(this, b, 2, 0x3F7FFFFFu, 0, 0, 0);
  b->clamp = 1;
  put(b);
  VirtualReg* rc = temp();
  IrInst* m = IrInst::CreateDestSrc3(kIrMad, rc, kMaskAll, ra, kSelReplicateX, nullptr, kSelIdentity, rb,
                                     kSelReplicateX, c);
  SetLiteral4(this, m, 2, 0x3F7FFFFFu, 0, 0, 0);
  put(m);
  // The old use goes while operand 1 still names the old register; the new instructions keep their
  // own uses of it.
  if (VirtualReg* old = x->OperandReg(1)) old->RemoveUse(x);
  x->BindOperandReg(1, rc);
  x->SetOperandSwizzle(1, kSelIdentity);
  rc->AddUse(1, x, c);
}

// ---- exit exports ----

void ShaderGraph::SplitExitExports() {
  CompileContext& c = *context;
  bool o71 = c.OptionOn(71), o73 = c.OptionOn(73);
  // Two ways of splitting share this pass, and option 71 wins if both are on: it separates xyz
  // from w, while option 73 leaves one component per export.
  if (!exitBlock || (!o71 && !o73)) return;
  const OpcodeHwRow* table = c.target->OpcodeHwTable();
  ForEachInstr(exitBlock, [&](IrInst* i) {
    if (!i->DescHas(kFb1, 0x60) || !HasDest(i)) return;
    int32_t dt = i->OperandRegType(0);
    uint32_t op = i->Opcode();
    if (dt == 7 || !table || op >= kOpcodeHwRows || table[op].unitClass != 0) return;
    auto insertCopy = [&](uint32_t mask) {
      // The copy's definition and uses are entered by hand so that the registers' lists know about
      // it. It stands before i and is therefore not visited again by the walk.
      IrInst* copy = IrInst::Clone(i, c, false);
      copy->ops[0].SetSelector(mask);
      i->block->InsertInstrBefore(i, copy);
      if (VirtualReg* r = copy->OperandReg(0)) r->AddDef(copy, c);
      for (uint32_t k = 1; k <= copy->sourceCount; ++k)
        if (VirtualReg* r = copy->OperandReg(k)) r->AddUse(k, copy, c);
      return copy;
    };
    if (o71) {
      if (dt == 6 || dt == 49) return;
      const uint8_t* m = i->ops[0].selector;
      // A selector byte of 0 means written, so there is nothing to split if w is skipped or if x,
      // y and z all are.
      if (m[3] != 0 || (m[0] != 0 && m[1] != 0 && m[2] != 0)) return;
      uint32_t mask = i->DestMask();
      // The copy keeps the xyz part and skips w; the original is cut down to w. An export of x, z
      // and w becomes one of x and z followed by one of w.
      insertCopy((mask & 0x00FFFFFFu) | 0x01000000u);
      i->ops[0].SetSelector(MakeSelector(1, 1, 1, 0));
      return;
    }
    uint32_t left = i->DestWriteCount();
    for (uint32_t k = 0; k < 4 && left > 1; ++k) {
      if (!i->DestWritesComponent(k)) continue;
      // For k = 1 the mask is 0x01010001, which writes y alone. Stopping at one component left
      // keeps the original as the last export: x, y and w give copies for x and y, and the
      // original writes w.
      AddFixedDef(insertCopy(0x01010101u & ~(0xFFu << (8 * k))));
      --left;
      i->ops[0].selector[k] = 1;
    }
  });
}

// The hardware assembler's state, program start, block event, clause flush with the merge into
// the previous ALU clause, and the output of the finished program.
#include "hw_assembler.h"

#include <cstring>

#include "arena.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "inst_word_codec.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_assigner.h"
#include "reg_table.h"
#include "shader_graph.h"

// ---- Word buffers ----

void WordBuffer::Init(BumpArena* a, uint32_t items, uint32_t itemBytes) {
  arena = a;
  // Item sizes are kept in 32-bit words: the 8-byte ALU and CF words give 2, the 16-byte fetch
  // words give 4.
  itemWords = itemBytes / 4;
  capacity = items;
  count = 0;
  // The storage is left uncleared here; AppendSlot zeroes each slot as it hands it out.
  data = static_cast<uint32_t*>(a->Alloc(items * itemBytes));
}

namespace {

// Doubles the capacity until index fits, starting from 1 when the buffer has none: capacity 128
// with index 128 gives 256.
void GrowBuffer(WordBuffer& b, uint32_t index) {
  uint32_t cap = b.capacity ? b.capacity : 1;
  while (cap <= index) cap *= 2;
  auto* fresh = static_cast<uint32_t*>(b.arena->Alloc(cap * b.itemWords * 4));
  // Only the count items in use are copied, and the old block goes back to the arena. A pointer
  // taken from Item before an append may therefore be stale after it.
  if (b.data) {
    std::memcpy(fresh, b.data, b.count * b.itemWords * 4);
    b.arena->Free(b.data);
  }
  b.data = fresh;
  b.capacity = cap;
}

}  // namespace

void WordBuffer::Grow8(uint32_t index) { GrowBuffer(*this, index); }
void WordBuffer::Grow16(uint32_t index) { GrowBuffer(*this, index); }

// Returns a zeroed slot, so a caller may set just the fields it needs. The pointer holds until the
// next append that grows the buffer.
uint32_t* WordBuffer::AppendSlot() {
  if (count >= capacity) {
    if (itemWords == 4) Grow16(count);
    else Grow8(count);
  }
  uint32_t* w = Item(count++);
  std::memset(w, 0, itemWords * 4);
  return w;
}

void WordBuffer::Push(uint32_t lo, uint32_t hi) {
  uint32_t* w = AppendSlot();
  w[0] = lo;
  w[1] = hi;
}

// Closes the gap by moving the later items down one place, so their indices change. An index past
// the end is ignored, and removing the last item moves nothing.
void WordBuffer::RemoveAt(uint32_t i) {
  if (i >= count) return;
  std::memmove(Item(i), Item(i + 1), (count - i - 1) * itemWords * 4);
  --count;
}

// ---- Construction and program start ----

AsmEmitter* ChipInfoGen1::CreateEmitter(CompileContext& c) { return ArenaNew<HwAssembler>(c.PassArena(), this); }

HwAssembler::HwAssembler(ChipInfoGen1* t) : target(t) {}

// Fails the compile when no codec has been selected, so callers use the result without testing it.
const InstWordCodec& HwAssembler::Codec() const {
  if (!target || !target->codec) context->Fail(kIcInternalCheck);
  return *target->codec;
}

// Takes the code generator's graph in preference to the context's, for callers that cannot go on
// without one. Routines that can tolerate a null graph read the pointers themselves instead.
ShaderGraph& HwAssembler::Graph() {
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  if (!g) context->Fail(kIcInternalCheck);
  return *g;
}

void HwAssembler::Missing() const { context->Fail(kIcNotImplemented); }

void HwAssembler::Begin(CodeGenContext* g, uint32_t, CompileContext* c) {
  context = c;
  codeGen = g;
  indexedArrayTotal = 0;
  BumpArena* a = c->PassArena();
  // 128 items is a starting size, not a limit; the buffers grow on append.
  aluWords.Init(a, 128, 8);
  cfWords.Init(a, 128, 8);
  fetchWords.Init(a, 128, 16);
  ShaderGraph* graph = g ? g->graph : c->graph;
  // Shader type 2 produces a second, copy program with buffers of its own. WriteOutput tests the
  // same type before it reads them.
  if (graph && graph->shaderType == 2) {
    copyAluWords.Init(a, 128, 8);
    copyCfWords.Init(a, 128, 8);
    copyFetchWords.Init(a, 128, 16);
  }
  for (GrowArray** list : {&loopStack, &regionStack, &ifStack, &switchJumps, &switchExits, &jumpsToHere,
                           &literalPatchList})
    *list = GrowArray::Create(a, 2);
  // The bottom entry 0 stands for being outside a region: EmitBlock applies no predicate for it,
  // and EmitInstrList opens no predicate clause.
  regionStack->Append(0);
  TakeArrayBases(graph);
  stats = statsStore;
  std::memset(stats, 0, kStatsWords * 4);
  literalCount = 0;
  for (HwLiteralSlot& s : literalSlots) s.reserved = 0;
  // The context's target replaces the one given at construction when there is one. The codec has
  // to be selected before StartProgram, which may already encode words through Codec().
  if (auto* t = static_cast<ChipInfoGen1*>(c->target)) target = t;
  target->SelectCodec(*c);
}

// Each indexable array starts where the ones before it end. The bases are kept here rather than
// written over the graph's size table, so emitting the same graph again finds the sizes unchanged.
void HwAssembler::TakeArrayBases(const ShaderGraph* graph) {
  emitWords.arrayBase = nullptr;
  emitWords.arrayBaseCount = 0;
  const GrowArray* sizes = graph ? graph->arraySizes : nullptr;
  if (!sizes || !sizes->size) return;
  auto* bases = static_cast<int32_t*>(context->PassArena()->Alloc(sizes->size * sizeof(int32_t)));
  // The sum is 64 bits wide so that adding a 32-bit size cannot wrap before the range check. Sizes
  // 4, 8 and 2 give bases 0, 4 and 12 and a total of 14.
  uint64_t sum = 0;
  for (uint32_t k = 0; k < sizes->size; ++k) {
    bases[k] = int32_t(sum);
    sum += uint32_t(sizes->data[k]);
    if (sum > 0x7FFFFFFF) context->Fail(kIcInternalCheck);
  }
  emitWords.arrayBase = bases;
  emitWords.arrayBaseCount = sizes->size;
  indexedArrayTotal = int32_t(sum);
}

// The field holds 12 bits; a size it cannot hold, or a scratch access without arrays, would address
// the wrong memory.
uint32_t HwAssembler::ScratchArraySizeField() const {
  if (indexedArrayTotal < 1 || indexedArrayTotal > 4096) context->Fail(kIcInternalCheck, indexedArrayTotal);
  // The field stores the size less one: a total of 1 is written as 0 and 4096 as 4095, the largest
  // value 12 bits hold.
  return uint32_t(indexedArrayTotal - 1);
}

// Resets the state that belongs to one program, then emits what must stand before the first block:
// an optional CF word and, under option 118, a clause that initialises input registers.
void HwAssembler::StartProgram() {
  aluWords.Clear();
  cfWords.Clear();
  jumpsToHere->size = 0;
  literalPatchList->size = 0;
  pendingKind = kPendingNone;
  // Both counters hold the index of the last entry rather than a number of entries, so -1 is an
  // empty clause and 0 is one entry. The CF count fields use the same form, and totals add 1.
  clauseWordCount = clauseInstrCount = -1;
  declWordEmitted = scalarLaneVector = 0;
  laneUseMask = fetchInGroup = 0;
  clauseUsesWaterfall = fetchBlocksValidPixel = clauseIndexedConst = prevClauseIndexedConst = 0;
  for (uint32_t k = 0; k < 4; ++k) kcacheMode[k] = kcacheIndexMode[k] = 0;
  for (HwLiteralSlot& s : literalSlots) s.reserved = 0;
  constReadCount = 0;
  stackMax = stackDepth = pushDepth = stackReserve = pushDepthMax = callDepthMax = loopCostMax = 0;
  usesCalls = 0;
  cfMarkA = cfMarkB = cfMarkC = cfMarkD = -1;
  curInstrMask.Clear();
  prevInstrMask.Clear();
  // -1 means no register is recorded for the lane.
  for (uint32_t j = 0; j < 5; ++j) prevGroupRegs[j] = curGroupRegs[j] = -1;
  regionStack->size = 0;
  regionStack->Append(0);
  loopStack->size = 0;
  memExportBase = -1;
  ShaderGraph* graph = codeGen ? codeGen->graph : context->graph;
  if (!graph) return;
  // The input split and the program-start word need the instruction and CF-word routines.
  if (graph->flags[0] & 0x100000) Missing();
  if (graph->flags[0] & 0x1000000) {
    uint32_t w[2] = {};
    Codec().SetCfInst(w, uint32_t(HwOpcode(287)));
    Codec().SetCfCond(w, 0);
    Codec().SetCfBarrier(w, 1);
    AppendCfWord(w[0], w[1]);
  }
  // Everything below depends on this option: it gives each declared input in the entry block a
  // known value in all four channels of its register.
  if (!context->OptionOn(118)) return;
  IrBlock* entry = graph->entryBlock;
  if (!entry) return;
  bool found = false;
  for (IrListNode* n = entry->instrs.head.next; n && n != &entry->instrs.tail; n = n->next) {
    auto* inst = static_cast<IrInst*>(n);
    if (inst->Opcode() == kIrOpStartMarker || inst->Opcode() == kIrOpEndMarker) continue;
    if (!inst->DescHas(kFb2, 0x40)) continue;
    const int32_t reg = CheckedRegister(graph->AssignedRegister(inst));
    // One group of four words per register, one word per channel. Channels 0 to 2 read selector
    // 248 and channel 3 reads 249, and the last-bit on the fourth word closes the group.
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t w[2] = {};
      const InstWordCodec& cd = Codec();
      cd.SetAluInst(w, uint32_t(HwOpcode(48)));
      cd.SetAluSrc0Sel(w, k < 3 ? 248 : 249);
      cd.SetAluDstGpr(w, uint32_t(reg));
      cd.SetAluDstChan(w, k);
      cd.SetAluWriteMask(w, 1);
      cd.SetAluLast(w, k == 3);
      AppendAluWord(w[0], w[1], true);
    }
    // The four words form one group and count as one instruction. After two registers
    // clauseWordCount is 7 and clauseInstrCount is 1.
    ++clauseInstrCount;
    found = true;
  }
  // Flushed here so that the initialisation has its CF word before any block is emitted. A later
  // ALU clause may still be merged into it.
  if (found) {
    pendingKind = kPendingAlu;
    FlushPending();
  }
}

void HwAssembler::AppendAluWord(uint32_t lo, uint32_t hi, bool instruction) {
  // The first word of a clause fixes the clause's start address, so clauseWordCount must be -1
  // again before a new clause begins.
  if (clauseWordCount < 0) aluAddress = int32_t(aluWords.count);
  aluWords.Push(lo, hi);
  ++clauseWordCount;
  ++aluWordTotal;
  // The mask records which offsets in the clause hold instructions. Literal words are left
  // unmarked, so later passes do not decode or rewrite them as instructions.
  if (instruction) curInstrMask.Set(uint32_t(clauseWordCount));
}

// The driver's substitution flags ask for some instructions to be replaced by others;
// a row without an instruction stays without one.
int32_t HwAssembler::HwOpcode(uint32_t irOpcode) const {
  const int32_t op = context->OpHwOpcode(irOpcode);
  const uint32_t flags = ChipInfo::StateRecord(*context).opcodeSubstFlags;
  // A negative value passes through untouched, which lets callers detect a missing row, as the
  // lane filler in CloseGroup does.
  if (op < 0 || !flags || !target || !target->codec) return op;
  return int32_t(target->codec->ApplyOpcodeSubstitutions(flags, uint32_t(op)));
}

int32_t HwAssembler::CheckedRegister(int32_t reg) const {
  if (reg < 0 || reg > 127) context->Fail(kIcInternalCheck, reg);
  return reg;
}

// ---- Blocks ----

void HwAssembler::SetBlockPredicate(InstrList* list, int32_t value) {
  // Stamps the region's predicate select on the block's instructions, leaving out phis and two
  // classes given by descriptor flags. An instruction that updates the predicate gets select 0,
  // which IsPredicated reads as unpredicated.
  for (IrListNode* n = list->head.next; n && n != &list->tail; n = n->next) {
    auto* inst = static_cast<IrInst*>(n);
    const uint32_t op = inst->Opcode();
    if (op == kIrOpPhi || inst->DescHas(kFb3, 0x20) || inst->DescHas(kFb4, 0x01)) continue;
    inst->SetPredicateSelect(OpUpdatesPredicate(op) ? 0 : value);
  }
}

void HwAssembler::EmitBlock(IrBlock* block) {
  // The select must be stamped before the block is emitted below, because emission reads it from
  // the instructions.
  if (regionStack->size && int32_t(regionStack->data[regionStack->size - 1]) != 0)
    SetBlockPredicate(&block->instrs, int32_t(regionStack->data[regionStack->size - 1]));
  if (block->HasPredecessors()) {
    IrBlock* p = block->Predecessor(0);
    if (p && p->IsJumpTable() && switchJumps->size) {
      // The most recent jump is popped first, so with nested switches the inner one is resolved
      // before the outer one.
      const uint32_t index = uint32_t(switchJumps->data[--switchJumps->size]);
      PatchJumpToHere(index);
    }
  }
  const bool any = block->IsAny();
  // Whole quad mode is a field of the clause's CF word, so clauses must not straddle the change.
  // The flush before keeps earlier work out of the mode, and the one after keeps later work out.
  if (any) {
    FlushPending();
    wholeQuadMode = 1;
  }
  if (context->OptionOn(178)) {
    ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
    if (target->ExportModeIsOne(*context) || target->StreamFlagsIsOne(*context) || (g && g->shaderType == 2)) {
      // Only the first matching instruction in the block is marked; the walk stops there.
      for (IrListNode* n = block->instrs.head.next; n && n != &block->instrs.tail; n = n->next) {
        auto* inst = static_cast<IrInst*>(n);
        if (inst->DescHas(kFb1, 0x20) || inst->DescHas(kFb1, 0x40)) {
          inst->word |= 0x2000;
          break;
        }
      }
    }
  }
  if (codeGen) block->Accept(*codeGen);
  if (any) {
    FlushPending();
    wholeQuadMode = 0;
  }
  if (block->IsExit()) EmitProgramEnd(false);
  // The jump's final address is not known yet, so the index of its CF word is kept in switchExits
  // for patching later.
  if (block->SuccessorCount() && block->Successor(0) && block->Successor(0)->IsJumpTableFooter())
    switchExits->Append(uint32_t(EmitJumpWord()));
}

namespace {

constexpr int32_t kRegTypeMixed = 58;  // the predicate-and-mask destination of the region's compare
constexpr uint32_t kInstMarkedReadsFlag = 36;  // flag word B 0x10: reads of the preceding group marked

// Views the class data as literal pairs. This is meaningful just for literal definitions, which
// EmitTargetHandled picks out by descriptor flag before calling.
const LiteralWords& LiteralWordsOf(const IrInst* inst) {
  return *reinterpret_cast<const LiteralWords*>(inst->classData);
}

// Work a predicated region cannot run under the predicate: the region's predicate clause ends first.
// A kill runs as ALU lanes, so it stays predicated: unpredicated it would discard pixels the
// region does not run for.
bool EndsPredicateClause(const IrInst* i, CompileContext* c) {
  if (HwAssembler::IsKill(i)) return false;
  return i->DescHas(kFb0, 0x20) || i->DescHas(kFb1, 0x60) || i->Opcode() == 350 || c->OpUnitClass(i->Opcode()) == 7;
}

// Tells whether an instruction makes its clause need the predicate setup group in front. It must
// be predicable or a kill, carry a nonzero select, have flags 19 and 25 clear and not belong to
// unit class 7.
bool IsPredicated(const IrInst* i, CompileContext* c) {
  return (i->DescHas(kFb0, 0x80) || HwAssembler::IsKill(i)) && !i->TestFlag(19) && !i->TestFlag(25) && i->PredicateSelect() &&
         c->OpUnitClass(i->Opcode()) != 7;
}

}  // namespace

IrInst* HwAssembler::PredicateSetupInstr() {
  // Built on first use and then shared by the clauses that need a lead group, so its operands must
  // not be changed by a caller.
  if (predicateSetupInstr) return predicateSetupInstr;
  // scratch.w, where the region keeps its state, is tested against 0 into the predicate.
  IrInst* s = GetScratchInstr();
  IrInst* i = IrInst::Create(88, *context);
  i->ClearFlags();
  i->sourceCount = 0;
  i->defFlag = 1;
  i->SetOperandNumberType(0, s->ops[0].number, 0);
  i->ops[0].SetSelector(MakeSelector(1, 1, 1, 0));
  i->SetFlag(kInstPrecoloured);
  AuxScratchSource(i, 1);
  predicateSetupInstr = i;
  return i;
}

// Opens a region's predicate clause: a compare of the scratch value with literal 0 is emitted as a
// group of its own and flushed, and the resulting CF word is then turned into the kind that the
// region needs.
void HwAssembler::EmitRegionPredicate(int32_t region, const IrInst* first) {
  OpenGroup();
  IrInst* p = NewAuxInstr(region == 3 ? 81 : 82, true);
  p->SetOperandNumberType(0, 0, kRegTypeMixed);
  p->ops[0].SetSelector(MakeSelector(0, 1, 1, 1));
  AuxScratchSource(p, 1);
  AuxLiteralSource(p, 2, 0);
  EmitAluOp(p);
  ++Graph().controlOpCount;
  pendingKind = kPendingAlu;
  CloseGroup();
  FlushPending();
  // The flush must come first, since only then is the last CF word the one holding the compare.
  // Its instruction changes from 8 to 9, and TryMergeAluClause accepts both, so the region's first
  // groups can still join this clause.
  Codec().SetCfAluInst(LastCfWord(), 9);
  PushStackEntries(int32_t(target->emitParamA), first->block && first->block->nestLevel > 0);
}

// Takes the instructions carrying flag 16, which bypass the opcode table. They mostly record
// inputs, constants and literals in the target or the emitter, and the cases are tested in order,
// so the first match decides.
void HwAssembler::EmitTargetHandled(IrInst* i) {
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  if (i->Opcode() == 293) {
    CopyImmediateConstants(i);
  } else if (i->DescHas(kFb2, 0x10)) {
    target->RecordSystemInput(i, g);
  } else if (i->DescHas(kFb2, 0x40)) {
    if (!g) context->Fail(kIcInternalCheck);
    // As the IL target's pass: the second class word is the slot, the first the input register,
    // which the driver's semantic map is indexed by.
    target->AddKind6Declaration(i->classData[1], i->classData[0], g->AssignedRegister(i), i->ops[0].Selector());
    // One declaration word serves all such inputs of a program; StartProgram clears the mark.
    if (!declWordEmitted) {
      declWordEmitted = 1;
      uint32_t w[2] = {};
      Codec().SetCfInst(w, CheckedHwOpcode(182));
      AppendCfWord(w[0], w[1]);
      // The declaration word takes one stack entry while it runs.
      AddStackDepth(int32_t(target->emitParamA));
      AddStackDepth(-int32_t(target->emitParamA));
    }
  } else if (i->DescHas(kFb2, 0x08) && i->OperandRegType(0) != 65) {
    // A type 13 destination is recorded as a definition only if one of its pairs is a reference;
    // with plain values alone it just gets its constant use marked. Other types reaching this
    // point are recorded either way.
    bool refers = false;
    for (const LiteralPair& p : LiteralWordsOf(i).pairs) refers = refers || p.kind == kLitRef;
    if (i->OperandRegType(0) != 13 || refers) {
      RecordLiteralDefinition(i, this, *context);
      ++literalDefCount;
    }
    MarkConstantUse(i);
  }
}

// Called after each wide operation has filled its own lanes, to put the companion word in lane t.
// The caller passes last when the next instruction of the group is not of the same opcode.
void HwAssembler::EmitWideLaneT(bool last) {
  const InstWordCodec& cd = Codec();
  uint32_t* t = groupWords[4];
  cd.SetAluInst(t, cd.GetSpecialAluOpcode());
  cd.SetAluSrc0Sel(t, 3);
  laneUseMask |= 0x10;
  if (!last) return;
  // The operation's second half runs alone in lane x of the following group.
  CloseGroup();
  uint32_t* x = groupWords[0];
  cd.SetAluInst(x, cd.GetSpecialAluOpcode());
  cd.SetAluSrc0Sel(x, 0);
  curGroupRegs[0] = curGroupChans[0] = -1;
  laneUseMask = 1;
}

void HwAssembler::CopyMarkedGroupReads(InstrList* list) {
  // Heads first: the copies go in front of their groups while the list is walked.
  IrInst* heads[256];
  uint32_t count = 0;
  bool start = true, marked = false;
  IrInst* head = nullptr;
  for (IrListNode* n = list->head.next; n && n != &list->tail; n = n->next) {
    auto* i = static_cast<IrInst*>(n);
    if (i->Opcode() == kIrOpStartMarker || i->Opcode() == kIrOpEndMarker) continue;
    if (start) head = i, marked = false;
    marked = marked || i->TestFlag(kInstMarkedReadsFlag);
    // A clear flag 2 ends the group, so the next instruction is taken as the head of a new one.
    start = !i->TestFlag(2);
    if (!start) continue;
    if (marked) {
      // A full batch is processed in the middle of the walk. Its groups all lie behind the current
      // instruction or end at it, so the part of the list still to be walked has not been reached.
      if (count >= 256) {
        for (uint32_t k = 0; k < count; ++k) IrInst::CopyPreviousGroupReads(heads[k], *context);
        count = 0;
      }
      heads[count++] = head;
    }
  }
  for (uint32_t k = 0; k < count; ++k) IrInst::CopyPreviousGroupReads(heads[k], *context);
}

// A compute program on the alternate encoding with many resident waves gives each texture fetch a
// clause of its own, except the fetches whose descriptor or fetch flag bytes exempt them.
bool HwAssembler::ShortensTextureClause(const IrInst* i, const ShaderGraph* g) {
  // Only an open texture clause can be cut short, so a fetch that begins a clause does not ask for
  // a split on this account.
  if (pendingKind != kPendingTex && pendingKind != kPendingTexType91) return false;
  if (!g || g->shaderType != 3 || !target->UsesAltEncoding() || g->type3Count <= 0) return false;
  if (i->DescHas(kFb4, 0x20)) return false;
  if (i->DescHas(kFb4, 0x10) && (i->auxSetBytes[0] || i->auxSetBytes[1])) return false;
  return ResidentWaveCount() >= 16;
}

// Works group by group: collect the instructions, decide whether they need a new clause, flush and
// set up predication if so, then let each instruction fill the lanes or the fetch word and close
// the group. All splitting must happen before OpenGroup, because a flush covers whole groups.
void HwAssembler::EmitInstrList(InstrList* list, bool) {
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  // Index of the region's predicate clause opened in this list, or -1.
  int32_t predicateClause = -1;
  // Runs before any group is collected, since it inserts copies into the list being walked.
  if (context->OptionOn(99)) CopyMarkedGroupReads(list);
  IrListNode* n = list->head.next;
  // Target-handled instructions (the entry block's constants and declarations) may chain into
  // one group of any length, so the group's instructions go into a growable list.
  GrowArray* group = GrowArray::Create(context->PassArena(), 64);
  auto M = [group](uint32_t k) { return reinterpret_cast<IrInst*>(group->data[k]); };
  while (n && n != &list->tail) {
    IrInst* first = static_cast<IrInst*>(n);
    group->size = 0;
    uint32_t count = 0;
    // A group runs while an instruction carries the group-continues flag.
    for (;;) {
      IrInst* i = static_cast<IrInst*>(n);
      const uint32_t op = i->Opcode();
      // Markers are left out of the group, but their group-continues flag is still honoured.
      if (op != kIrOpStartMarker && op != kIrOpEndMarker) {
        group->Append(uintptr_t(i));
        ++count;
      }
      n = n->next;
      if (!i->TestFlag(2) || !n || n == &list->tail) break;
    }
    // Nothing but markers was found, so there is no group to emit.
    if (!count) continue;
    // Only a group consisting of one instruction is considered here: dropping a member of a larger
    // group would disturb the group flags of its neighbours.
    if (count == 1 && first == M(0) && !first->TestFlag(2) && !first->TestFlag(10) && !first->TestFlag(28) &&
        target->IsRedundantMove(first, g)) {
      if (codeGen) ++codeGen->droppedMoveCount;
      continue;
    }
    // Predicable and target-handled heads split on a head flag anywhere in their group.
    bool split = M(0)->TestFlag(10);
    if (M(0)->DescHas(kFb0, 0x80) || M(0)->TestFlag(16))
      for (uint32_t k = 1; k < count && !split; ++k) split = M(k)->TestFlag(10);
    // Work of unit class 7 starts a new clause wherever it stands in the group.
    for (uint32_t k = 0; k < count && !split; ++k)
      split = context->OpUnitClass(M(k)->Opcode()) == 7;
    // Fewer than five word slots left: the group opens a clause of its own.
    if (pendingKind == kPendingAlu && clauseWordCount + 1 + 5 >= 128) {
      IrInst::NormaliseGroupHead(M(0));
      split = true;
    }
    // A group that needs another clause kind, or a fetch clause at its size limit, starts a clause.
    for (uint32_t k = 0; k < count && pendingKind != kPendingNone && !split; ++k) {
      IrInst* i = M(k);
      int32_t need = ClauseKindOf(pendingKind, i, false);
      if (need == kPendingNone) need = kPendingAlu;
      // The counter is the index of the last instruction. With a limit of 8, a GDS clause at
      // clauseInstrCount 6 takes one more group, while at 7 it is already full and the group
      // starts a new clause.
      const int32_t limit = int32_t(target->ClauseGroupParam());
      const uint32_t op = i->Opcode();
      // These opcodes reserve one slot beyond their own fetch words.
      const int32_t extra = (op >= 296 && op <= 305) || op == 307 ? 1 : 0;
      if (need != pendingKind) split = true;
      else if ((pendingKind == kPendingTex || pendingKind == kPendingTexType91) &&
               int32_t(FetchWordsNeeded(i)) + clauseInstrCount + 1 + extra >= limit)
        split = true;
      else if (pendingKind == kPendingGds && clauseInstrCount + 1 >= limit)
        split = true;
      else if (ShortensTextureClause(i, g))
        split = true;
    }
    if (split) {
      // A new clause starts with no neighbouring group recorded, so nothing in it is matched
      // against registers of the clause before.
      for (uint32_t j = 0; j < 5; ++j) prevGroupRegs[j] = curGroupRegs[j] = prevGroupChans[j] = curGroupChans[j] = -1;
      FlushPending();
      if (const int32_t region = RegionTop()) {
        bool ends = false;
        for (uint32_t k = 0; k < count; ++k) ends = ends || EndsPredicateClause(M(k), context);
        // One instruction that cannot run under the predicate is enough to end the region's clause
        // for the whole group. Resetting the index to -1 makes a later ordinary group that splits
        // open a new one.
        if (ends) {
          if (predicateClause >= 0) EndPredicatedClause(1);
          predicateClause = -1;
        } else if (predicateClause < 0) {
          EmitRegionPredicate(region, first);
          // The flush in EmitRegionPredicate has just produced or extended the last CF word, so
          // that word is the region's clause.
          predicateClause = int32_t(cfWords.count) - 1;
        }
      }
      // One predicated instruction in the group is enough. The setup then goes out as a separate
      // group, so that the predicate is computed before the group that depends on it.
      for (uint32_t k = 0; k < count && !clauseLeadWord; ++k)
        if (IsPredicated(M(k), context)) clauseLeadWord = 1;
      if (clauseLeadWord) {
        OpenGroup();
        IrInst* setup = PredicateSetupInstr();
        context->opcodeTable[setup->Opcode()]->Accept(setup, this, 0, *context);
        CloseGroup();
        ++Graph().controlOpCount;
      }
    }
    OpenGroup();
    for (uint32_t k = 0; k < count; ++k) {
      IrInst* i = M(k);
      if (i->TestFlag(16)) {
        EmitTargetHandled(i);
        continue;
      }
      context->opcodeTable[i->Opcode()]->Accept(i, this, 0, *context);
      // Looks one instruction ahead so that the second half is emitted once, after the last wide
      // operation in a run.
      if (target->IsOpcode259(i->Opcode()))
        EmitWideLaneT(k + 1 >= count || !target->IsOpcode259(M(k + 1)->Opcode()));
    }
    CloseGroup();
  }
  // Pending words still belong to the region, so they are flushed before its clause is ended.
  if (predicateClause >= 0) {
    FlushPending();
    EndPredicatedClause(1);
  }
  for (uint32_t j = 0; j < 5; ++j) prevGroupRegs[j] = curGroupRegs[j] = prevGroupChans[j] = curGroupChans[j] = -1;
  context->PassArena()->Free(group);
}

// ---- Groups ----

void HwAssembler::OpenGroup() {
  // Lanes start as zero words, so fields an instruction does not set are encoded as 0.
  std::memset(groupWords, 0, sizeof groupWords);
  laneUseMask = 0;
  scalarLaneVector = 0;
}

void HwAssembler::CloseGroup() {
  // A fetch word and ALU lanes in one group: the group goes into an ALU clause and the fetch word
  // would belong to no clause at all, so the image would silently lose it.
  if (fetchInGroup && laneUseMask) context->Fail(kIcInternalCheck);
  // A whole ALU group counts as one instruction here, however many lanes it uses, while
  // clauseWordCount counts its words.
  if (fetchInGroup || laneUseMask) ++clauseInstrCount;
  if (laneUseMask) {
    const InstWordCodec& cd = Codec();
    BindLiterals();
    AssignBankSwizzles();
    // A vector operation pushed into lane t leaves its own lane free: that lane gets the NOP.
    int32_t nopLane = -1;
    // For example, a vector operation writing channel 2 from lane t gives a = 2. If bit 2 of
    // laneUseMask is clear, lane 2 receives the NOP.
    if ((laneUseMask & 0x10) && scalarLaneVector) {
      const int32_t a = int32_t(cd.GetAluDstChan(groupWords[4]));
      if (!((laneUseMask >> a) & 1)) nopLane = a;
    }
    const bool fillers = context->OptionOn(158);
    uint32_t counted = 0;
    int32_t last = -1;
    for (uint32_t j = 0; j < 5; ++j) {
      uint32_t* w = groupWords[j];
      if ((laneUseMask >> j) & 1) {
        ++counted;
      } else {
        curGroupRegs[j] = curGroupChans[j] = -1;
        // With option 158 every empty lane gets a harmless-looking filler word, making five words
        // per group. Fillers are not added to counted, unlike the single NOP of the other branch.
        if (fillers) {
          w[0] = w[1] = 0;
          cd.SetAluSrc0Sel(w, 248);
          cd.SetAluSrc1Sel(w, 248);
          cd.SetAluDstChan(w, j == 4 ? 0 : j);
          const int32_t op = HwOpcode(25);
          if (op < 0) context->Fail(kIcNoTableEntry, 25);
          cd.SetAluInst(w, uint32_t(op));
        } else if (int32_t(j) == nopLane) {
          const uint64_t nop = cd.GetNopTemplate(j);
          w[0] = uint32_t(nop), w[1] = uint32_t(nop >> 32);
          ++counted;
        } else {
          continue;
        }
      }
      AppendAluWord(w[0], w[1], true);
      last = int32_t(aluWords.count) - 1;
    }
    ++Graph().groupSizeCount[counted];
    ++aluGroupTotal;
    // The closing bit belongs on the last lane actually written, which is known only after the
    // loop. Literal words follow it and carry no such bit.
    if (last >= 0) cd.SetAluLast(aluWords.Item(uint32_t(last)), 1);
    for (int32_t k = 0; k < literalCount; k += 2) {
      // Patch positions are 32-bit word indices and must be taken before the append below advances
      // the count. With aluAddress 10 and clauseWordCount 4 the literal pair lands in word 15, so
      // its halves are at 30 and 31.
      for (int32_t h = 0; h < 2 && k + h < literalCount; ++h)
        if (literalSlots[k + h].reserved)
          literalPatchList->Append(uint32_t(2 * (aluAddress + clauseWordCount) + 2 + h));
      // Literals go out in pairs; an odd last one is padded with 0, so three literals take two
      // words.
      const uint32_t hi = k + 1 < literalCount ? literalSlots[k + 1].value : 0;
      AppendAluWord(literalSlots[k].value, hi, false);
    }
    pendingKind = kPendingAlu;
  }
  if (fetchInGroup) {
    std::memcpy(fetchWords.AppendSlot(), fetchWord, 16);
    fetchInGroup = 0;
  }
  // The group just closed becomes the previous one for the next group.
  for (uint32_t j = 0; j < 5; ++j) prevGroupRegs[j] = curGroupRegs[j], prevGroupChans[j] = curGroupChans[j];
  literalCount = 0;
  for (HwLiteralSlot& s : literalSlots) s.reserved = 0;
  constReadCount = 0;
  OpenGroup();
}

// The operation gets a group to itself, closing any open one first, and the flush makes that group
// the end of its clause. The mode must be set after Accept has filled lane x and before CloseGroup
// copies the word out.
void HwAssembler::EmitMaskOpGroup(IrInst* inst, bool isContinue) {
  CloseGroup();
  OpenGroup();
  context->opcodeTable[inst->Opcode()]->Accept(inst, this, 0, *context);
  Codec().SetAluWord1Mode(groupWords[0], isContinue ? 2 : 1);
  CloseGroup();
  FlushPending();
  ++Graph().controlOpCount;
}

// ---- Control-flow words ----

void HwAssembler::AppendCfWord(uint32_t lo, uint32_t hi) {
  // The list holds the jumps that land on the next CF word. Once a word is appended that position
  // is taken, so later code is no longer their landing point.
  jumpsToHere->size = 0;
  cfWords.Push(lo, hi);
}

void HwAssembler::PatchJumpToHere(uint32_t index) {
  if (index >= cfWords.count) context->Fail(kIcInternalCheck, int32_t(index));
  // The count is the index the next CF word will get, so the jump lands on whatever is emitted
  // next.
  Codec().SetCfAddr(cfWords.Item(index), cfWords.count);
  jumpsToHere->Append(index);
}

// ---- Flush ----

bool HwAssembler::KcacheRangesOverlap(int32_t modeA, int32_t bankA, int32_t addrA, int32_t modeB, int32_t bankB,
                                      int32_t addrB) {
  // Reports only partial overlap. With both ranges 32 long, starts 0 and 16 overlap; a range of 16
  // starting at 16 inside 0 to 32 is contained and gives false. Equal starts also give false.
  if (!modeA || !modeB || bankA != bankB || addrA == addrB) return false;
  int32_t loAddr = addrA, loSize = KcacheLockSize(modeA), hiAddr = addrB, hiSize = KcacheLockSize(modeB);
  if (addrB < addrA) {
    loAddr = addrB, loSize = KcacheLockSize(modeB), hiAddr = addrA, hiSize = KcacheLockSize(modeA);
  }
  const int32_t loEnd = loAddr + loSize;
  return hiAddr < loEnd && loEnd < hiAddr + hiSize;
}

// Works out how the current clause's constant locks fit into those of the previous clause. The
// result goes into plan alone, so a refusal leaves the CF words and the current locks as they
// were.
bool HwAssembler::PlanConstantCacheMerge(const uint32_t* prev, const uint32_t* ext, KcachePlan& plan) const {
  const InstWordCodec& cd = Codec();
  const uint32_t n = target->ConstantCacheSetCount() > 4 ? 4 : target->ConstantCacheSetCount();
  if (prevClauseIndexedConst)
    for (uint32_t k = 0; k < n; ++k)
      if (kcacheMode[k] && kcacheIndexMode[k]) return false;
  plan = KcachePlan{};
  for (uint32_t k = 0; k < 2; ++k) {
    plan.mode[k] = int32_t(cd.GetCfAluKcacheMode(prev, k));
    plan.bank[k] = int32_t(cd.GetCfAluKcacheBank(prev, k));
    // The CF field counts in units of 16 constants, while the plan uses constants: a field of 3
    // becomes 48.
    plan.addr[k] = int32_t(cd.GetCfAluKcacheAddr(prev, k)) * 16;
  }
  if (ext) {
    // The extension word holds sets 2 and 3, as well as the index modes of all four sets. Without
    // it those stay zero in the plan.
    for (uint32_t k = 2; k < 4; ++k) {
      plan.mode[k] = int32_t(cd.GetCfAluKcacheMode(ext, k));
      plan.bank[k] = int32_t(cd.GetCfAluKcacheBank(ext, k));
      plan.addr[k] = int32_t(cd.GetCfAluKcacheAddr(ext, k)) * 16;
    }
    for (uint32_t k = 0; k < 4; ++k) plan.indexMode[k] = int32_t(cd.GetCfAluKcacheIndexMode(ext, k));
  }
  const uint32_t kind = target->targetKind;
  if (kind == 5 || kind == 6 || kind == 9)
    for (uint32_t j = 0; j < 2; ++j)
      for (uint32_t i = 0; i < 2; ++i)
        if (KcacheRangesOverlap(plan.mode[j], plan.bank[j], plan.addr[j], kcacheMode[i], kcacheBank[i], kcacheAddr[i]))
          return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!kcacheMode[i]) continue;
    bool matched = false;
    for (uint32_t j = 0; j < n && !matched; ++j) {
      if (!plan.mode[j] || plan.bank[j] != kcacheBank[i] || plan.indexMode[j] != kcacheIndexMode[i]) continue;
      // A mode 3 lock can share a set only with an identical one, since its range is not widened.
      if (kcacheMode[i] == 3) {
        if (plan.mode[j] != 3 || plan.addr[j] != kcacheAddr[i]) continue;
        plan.offset[i] = kKcacheBase[j] - kKcacheBase[i];
        matched = true;
        continue;
      }
      // The lock must fit in the 32 constants starting at the planned address. A lock at 48
      // against a plan at 32 adds 16 to the selector offset and raises the plan to mode 2.
      const int32_t lo = kcacheAddr[i], hi = lo + KcacheLockSize(kcacheMode[i]);
      if (lo < plan.addr[j] || hi > plan.addr[j] + 32) continue;
      plan.offset[i] = kKcacheBase[j] - kKcacheBase[i];
      if (!(lo == plan.addr[j] && kcacheMode[i] == 1)) {
        plan.offset[i] += lo - plan.addr[j];
        plan.mode[j] = 2;
      }
      matched = true;
    }
    if (matched) continue;
    // No planned set covers this lock, so it takes a free one; when all are in use the clauses
    // cannot be merged.
    uint32_t k = 0;
    while (k < n && plan.mode[k]) ++k;
    if (k == n) return false;
    plan.mode[k] = kcacheMode[i];
    plan.bank[k] = kcacheBank[i];
    plan.addr[k] = kcacheAddr[i];
    plan.indexMode[k] = kcacheIndexMode[i];
    plan.offset[i] = kKcacheBase[k] - kKcacheBase[i];
  }
  return true;
}

// Looks for an exec mask update in the previous clause. The current clause was built to run after
// such an update, so it is not joined to a clause that contains one.
bool HwAssembler::PrevClauseBlocksMerge(const uint32_t* prev) const {
  const InstWordCodec& cd = Codec();
  const int32_t words = int32_t(cd.GetCfAluCount(prev)) + 1;
  // The previous clause lies directly before the current one. With aluAddress 40 and a count field
  // of 9 it has 10 words and starts at 30.
  const int32_t first = aluAddress - words;
  if (first < 0) return false;
  const int32_t updateExecOp = HwOpcode(348);
  for (int32_t d = words - 1; d >= 0; --d) {
    const uint32_t* w = aluWords.Item(uint32_t(first + d));
    // Literal words are skipped through the mask, since their bits could look like an update.
    if (cd.GetAluFormatBits(w) != 0 || !prevInstrMask.Test(uint32_t(d))) continue;
    if (cd.GetAluUpdateExecMask(w) || int32_t(cd.GetAluInst(w)) == updateExecOp) return true;
  }
  return false;
}

namespace {

// Moves a selector that falls in the 32-wide window of a shifted set and returns at once, so a
// selector is moved only once even if it lands in another shifted window. Other selectors are
// returned unchanged.
int32_t Rebase(int32_t sel, const int32_t* offset) {
  for (uint32_t k = 0; k < 4; ++k)
    if (sel >= kKcacheBase[k] && sel < kKcacheBase[k] + 32 && offset[k]) return sel + offset[k];
  return sel;
}

}  // namespace

// Returns true when the current clause has been absorbed by the last ALU CF word. All refusals
// come before the first change, so on false the caller can still emit the clause separately.
bool HwAssembler::TryMergeAluClause() {
  // A pending jump landing here forbids merging: the clause would move in front of the place the
  // jump goes to.
  if (!context->OptionOn(104) || !cfWords.count || jumpsToHere->size) return false;
  GrowArray* starts = codeGen ? codeGen->loopBodyStarts : nullptr;
  // The same holds for a loop body that starts at this CF position: its first clause must not slip
  // out in front of the loop.
  if (starts && starts->size && starts->data[starts->size - 1] == cfWords.count) return false;
  const InstWordCodec& cd = Codec();
  uint32_t prevIndex = cfWords.count - 1;
  uint32_t* prev = cfWords.Item(prevIndex);
  auto isAluWord = [&](const uint32_t* w, uint32_t inst1, uint32_t inst2) {
    const uint32_t kb = cd.GetCfKindBits(w), op = cd.GetCfAluInst(w);
    return (kb == 2 || kb == 3) && (op == inst1 || op == inst2);
  };
  if (!isAluWord(prev, 8, 9)) return false;
  int32_t extIndex = -1;
  if (cfWords.count >= 2 && isAluWord(cfWords.Item(prevIndex - 1), 12, 12)) extIndex = int32_t(prevIndex - 1);
  // Both counts are one less than the number of words, hence the 2. Counts 99 and 27 make 128
  // words and fit; 99 and 28 do not.
  if (int32_t(cd.GetCfAluCount(prev)) + clauseWordCount + 2 > 128) return false;
  if (cd.GetCfAluUsesWaterfall(prev) != clauseUsesWaterfall || cd.GetCfWholeQuadMode(prev) != wholeQuadMode)
    return false;
  KcachePlan plan;
  if (!PlanConstantCacheMerge(prev, extIndex >= 0 ? cfWords.Item(uint32_t(extIndex)) : nullptr, plan)) return false;
  if (PrevClauseBlocksMerge(prev)) return false;
  if (plan.offset[0] || plan.offset[1] || plan.offset[2] || plan.offset[3]) {
    for (int32_t d = 0; d <= clauseWordCount; ++d) {
      // Offsets here are those before a lead word is dropped, so the rewrite has to precede the
      // removal below.
      if (!curInstrMask.Test(uint32_t(d))) continue;
      uint32_t* w = aluWords.Item(uint32_t(aluAddress + d));
      cd.SetAluSrc0Sel(w, uint32_t(Rebase(int32_t(cd.GetAluSrc0Sel(w)), plan.offset)));
      cd.SetAluSrc1Sel(w, uint32_t(Rebase(int32_t(cd.GetAluSrc1Sel(w)), plan.offset)));
      if (cd.GetAluFormatBits(w)) cd.SetAluSrc2Sel(w, uint32_t(Rebase(int32_t(cd.GetAluSrc2Sel(w)), plan.offset)));
    }
  }
  const bool needsExt = plan.mode[2] || plan.mode[3] || plan.indexMode[0] || plan.indexMode[1] || plan.indexMode[2] ||
                        plan.indexMode[3];
  if (extIndex < 0 && needsExt) {
    // The extension must stand directly before its ALU word, so that word is copied to the end and
    // its old slot becomes the extension. The halves are saved first because the append may move
    // the buffer, which is also why prev is fetched again afterwards.
    const uint32_t lo = prev[0], hi = prev[1];
    AppendCfWord(lo, hi);
    uint32_t* old = cfWords.Item(prevIndex);
    old[0] = old[1] = 0;
    cd.SetCfAluInst(old, 12);
    extIndex = int32_t(prevIndex);
    prevIndex = cfWords.count - 1;
  }
  prev = cfWords.Item(prevIndex);
  uint32_t* ext = extIndex >= 0 ? cfWords.Item(uint32_t(extIndex)) : nullptr;
  bool dropped = false;
  if (context->OptionOn(92) && clauseLeadWord) {
    // This index is the clause's first word: 50 words in the buffer and a clauseWordCount of 9
    // give 40.
    aluWords.RemoveAt(aluWords.count - uint32_t(clauseWordCount) - 1);
    --clauseWordCount;
    --clauseInstrCount;
    --aluWordTotal;
    dropped = true;
  }
  // Every word after a dropped lead word moved down one place; its mark moves with it.
  const uint32_t base = cd.GetCfAluCount(prev) + 1;
  // Marks are appended after those of the previous clause. If that had 10 words and a lead word
  // was dropped, offset 1 of the current clause becomes offset 10. The base must be read before
  // the count field is raised.
  for (int32_t d = 0; d <= clauseWordCount; ++d)
    if (curInstrMask.Test(uint32_t(dropped ? d + 1 : d))) prevInstrMask.Set(base + uint32_t(d));
  curInstrMask.Clear();
  cd.SetCfAluBarrier(prev, 1);
  clauseUsesWaterfall = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!plan.mode[k]) continue;
    uint32_t* w = k < 2 ? prev : ext;
    if (!w) continue;
    cd.SetCfAluKcacheMode(w, uint32_t(plan.mode[k]), k);
    cd.SetCfAluKcacheBank(w, uint32_t(plan.bank[k]), k);
    cd.SetCfAluKcacheAddr(w, uint32_t(plan.addr[k] / 16), k);
  }
  for (uint32_t k = 0; k < 4; ++k)
    if (plan.indexMode[k] && ext) cd.SetCfAluKcacheIndexMode(ext, uint32_t(plan.indexMode[k]), k);
  // Adding two counts that are each one short needs one more: 9 and 4 give 14, which stands for 15
  // words.
  cd.SetCfAluCount(prev, cd.GetCfAluCount(prev) + uint32_t(clauseWordCount) + 1);
  lastClauseInstrCount += clauseInstrCount + 1;
  // The merged words already follow the previous clause in the buffer, so only the start of the
  // next clause moves.
  aluAddress += clauseWordCount + 1;
  stats[8] += uint32_t(clauseInstrCount + 1);
  clauseLeadWord = 0;
  prevClauseIndexedConst = clauseIndexedConst;
  clauseIndexedConst = 0;
  for (int32_t& m : kcacheMode) m = 0;
  return true;
}

void HwAssembler::EmitSeparateAluClause() {
  const InstWordCodec& cd = Codec();
  const bool needsExt = kcacheMode[2] || kcacheMode[3] || kcacheIndexMode[0] || kcacheIndexMode[1] ||
                        kcacheIndexMode[2] || kcacheIndexMode[3];
  // The extension is needed for sets 2 and 3 or any index mode, and it has to be appended before
  // the ALU word it extends.
  if (needsExt) {
    uint32_t e[2] = {};
    cd.SetCfAluInst(e, 12);
    for (uint32_t k = 2; k < 4; ++k) {
      if (!kcacheMode[k]) continue;
      cd.SetCfAluKcacheMode(e, uint32_t(kcacheMode[k]), k);
      cd.SetCfAluKcacheBank(e, uint32_t(kcacheBank[k]), k);
      cd.SetCfAluKcacheAddr(e, uint32_t(kcacheAddr[k] / 16), k);
    }
    for (uint32_t k = 0; k < 4; ++k)
      if (kcacheIndexMode[k]) cd.SetCfAluKcacheIndexMode(e, uint32_t(kcacheIndexMode[k]), k);
    AppendCfWord(e[0], e[1]);
  }
  uint32_t w[2] = {};
  cd.SetCfAluInst(w, 8);
  cd.SetCfAluUsesWaterfall(w, clauseUsesWaterfall);
  cd.SetCfAluBarrier(w, 1);
  cd.SetCfWholeQuadMode(w, wholeQuadMode);
  cd.SetCfAluAddr(w, uint32_t(aluAddress));
  for (uint32_t k = 0; k < 2; ++k) {
    if (!kcacheMode[k]) continue;
    cd.SetCfAluKcacheMode(w, uint32_t(kcacheMode[k]), k);
    cd.SetCfAluKcacheBank(w, uint32_t(kcacheBank[k]), k);
    cd.SetCfAluKcacheAddr(w, uint32_t(kcacheAddr[k] / 16), k);
  }
  // clauseWordCount is already one less than the number of words, as the field expects.
  cd.SetCfAluCount(w, uint32_t(clauseWordCount));
  clauseUsesWaterfall = 0;
  aluAddress += clauseWordCount + 1;
  AppendCfWord(w[0], w[1]);
  ++aluClauseCount;
  stats[8] += uint32_t(clauseInstrCount + 1);
  lastClauseInstrCount = clauseInstrCount;
  clauseLeadWord = 0;
  prevClauseIndexedConst = clauseIndexedConst;
  clauseIndexedConst = 0;
  for (uint32_t k = 0; k < 4; ++k) kcacheMode[k] = kcacheIndexMode[k] = 0;
  // The marks are kept for the next flush, where PrevClauseBlocksMerge needs them to tell
  // instructions from literals.
  prevInstrMask = curInstrMask;
  curInstrMask.Clear();
}

// Turns the pending clause into CF words and leaves nothing pending, so a second call in a row has
// no effect. Emission code must call it before changing any state that the clause's CF word
// records.
void HwAssembler::FlushPending() {
  ShaderGraph* graph = codeGen ? codeGen->graph : context->graph;
  switch (pendingKind) {
    case kPendingAlu:
      if (clauseWordCount >= 0 && !TryMergeAluClause()) EmitSeparateAluClause();
      break;
    case kPendingTex:
    case kPendingTexType91:
    case kPendingVtx:
    case kPendingGds: {
      const InstWordCodec& cd = Codec();
      uint32_t w[2] = {};
      cd.SetCfBarrier(w, 1);
      cd.SetCfInst(w, pendingKind == kPendingVtx   ? cd.GetCfVtxClauseOpcode()
                      : pendingKind == kPendingGds ? cd.GetCfGdsClauseOpcode()
                                                   : cd.GetCfTexClauseOpcode());
      // Valid pixel mode is set only for shader type 1, outside vertex clauses, and when no fetch
      // in the clause has blocked it.
      if (pendingKind != kPendingVtx && !fetchBlocksValidPixel && graph && graph->shaderType == 1 &&
          context->OptionOn(84))
        cd.SetCfValidPixelMode(w, 1);
      cd.SetCfCount(w, uint32_t(clauseInstrCount));
      cd.SetCfAddr(w, uint32_t(fetchAddress));
      // The fetch address advances by instructions, not bytes or 32-bit words.
      fetchAddress += clauseInstrCount + 1;
      fetchBlocksValidPixel = 0;
      AppendCfWord(w[0], w[1]);
      stats[9] += uint32_t(clauseInstrCount + 1);
      for (uint32_t k = 0; k < 4; ++k) kcacheMode[k] = kcacheIndexMode[k] = 0;
      break;
    }
    case kPendingAuxAlu: {
      const InstWordCodec& cd = Codec();
      uint32_t w[2] = {};
      cd.SetCfAluInst(w, 8);
      cd.SetCfAluBarrier(w, 1);
      cd.SetCfAluAddr(w, uint32_t(aluAddress));
      cd.SetCfAluCount(w, uint32_t(clauseWordCount));
      aluAddress += clauseWordCount + 1;
      // The auxiliary clause is not offered for merging. For shader type 2 its CF word goes to the
      // copy program, and the main program's clause and group totals are left alone.
      if (graph && graph->shaderType == 2) {
        copyCfWords.Push(w[0], w[1]);
      } else {
        AppendCfWord(w[0], w[1]);
        ++aluClauseCount;
        stats[8] += uint32_t(clauseInstrCount + 1);
      }
      break;
    }
    default: break;
  }
  // Back to the empty form, so the next appended word sets a new clause address.
  clauseWordCount = clauseInstrCount = -1;
  pendingKind = kPendingNone;
}

// ---- Finish and output ----

uint32_t HwAssembler::CodeSize() { return cfWords.count * 8 + aluWords.count * 8 + fetchWords.count * 12; }

// Lays out one program in a single buffer: CF words from the start, and the ALU and fetch sections
// each placed so that they finish at their given end.
void HwAssembler::CopyProgram(uint32_t* outputSlot, bool second) {
  const WordBuffer& cf = second ? copyCfWords : cfWords;
  const WordBuffer& alu = second ? copyAluWords : aluWords;
  const WordBuffer& fetch = second ? copyFetchWords : fetchWords;
  const uint32_t* end = programSize[second ? 1 : 0];
  // The program information reports the section ends of both programs.
  uint32_t* ends = second ? &target->info.cfEndB : &target->info.cfEnd;
  // All three ends are written through the address of the first, so these fields must stay
  // consecutive in the program information.
  for (uint32_t i = 0; i < 3; ++i) ends[i] = end[i];
  uint32_t size = end[0];
  if (end[1] > size) size = end[1];
  if (end[2] > size) size = end[2];
  // A section end below its own words would write before the buffer.
  if (end[0] < cf.count * 8 || end[1] < alu.count * 8 || end[2] < fetch.count * 16) context->Fail(kIcInternalCheck);
  auto* mem = static_cast<uint8_t*>(target->AllocProgramBuffer(size, 0, second, *context));
  if (!mem) context->Fail(kIcOutOfMemory);
  // Clears the gaps between sections, which are not written below.
  std::memset(mem, 0, size);
  if (cf.count) std::memcpy(mem, cf.data, cf.count * 8);
  // With an ALU end of 256 and 20 words of 8 bytes, the section starts at byte 96.
  if (alu.count) std::memcpy(mem + end[1] - alu.count * 8, alu.data, alu.count * 8);
  if (fetch.count) std::memcpy(mem + end[2] - fetch.count * 16, fetch.data, fetch.count * 16);
  // The size is reported in 32-bit words: 512 bytes give 128.
  if (outputSlot) *outputSlot = size / 4;
}

void HwAssembler::WriteOutput(uint32_t* outputSlot, uint32_t) {
  target->stats.cfBytes = cfWords.count * 8;
  // The two counts the program information scores the program by: the main program's ALU
  // groups (word 8) and fetch instructions (word 9), final once the program is laid out.
  target->info.aluCount = stats[8];
  target->info.fetchCount = stats[9];
  // With calls the depth comes from the call and push maxima instead of stackMax: 3 and 2 give 3 +
  // 32 * 2 = 67. The loop cost and the target's fixed amount are added in both cases.
  target->stats.stackSize = uint32_t((usesCalls ? callDepthMax + 32 * pushDepthMax : stackMax) + loopCostMax) +
                            target->emitParamF;
  CopyProgram(outputSlot, false);
  ShaderGraph* graph = codeGen ? codeGen->graph : context->graph;
  if (graph && graph->shaderType == 2) {
    target->stats.copyCfBytes = copyCfWords.count * 8;
    // No slot is passed for the copy program, so the caller's slot keeps the main program's size.
    CopyProgram(nullptr, true);
  }
}

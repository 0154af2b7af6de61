// The export step: export-allocation instructions placed as early as the program allows, every
// export of the exit block tied to them, and exports folded into the instructions that compute
// their values where the target lets those write the export register themselves.
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

// Ties the program's exports to allocation instructions and, where the target permits, lets the
// instruction that computes a value write the export register itself. FinishProgram gathers the
// exit block's exports, places the allocations and then folds; placement comes first because it
// sets the block flag kBlockExportWriters that CanWriteExportDirectly requires. Two words with one
// byte per component run through the code: write masks (0 writes the result, 1 leaves the
// component, 2 writes zero, 3 writes one) and selector codes (0 to 3 pick a source component, 4
// none, 5 zero, 6 one). Extra sources tie the export writers to their allocation.
constexpr uint32_t kIrMov = 48;
constexpr uint32_t kIrAllocSecond = 142;
constexpr uint32_t kIrAllocPixel = 144;
constexpr uint32_t kIrAllocOther = 145;
constexpr int32_t kRegTypeAllocMain = 50;
constexpr int32_t kRegTypeAllocSecond = 51;
constexpr int32_t kRegTypePosition = 6;
constexpr int32_t kRegTypeSecondPosition = 7;
constexpr uint32_t kExportTypeWord = 4;
constexpr uint32_t kMaskedExportWord = 6;
constexpr uint32_t kBlockHoistBarriers = 0x1 | 0x2;
// The extra 0x4 counts in its own block alone: PropagateHoistBarriers spreads only 0x1 and 0x2 to
// the blocks that lead there.
constexpr uint32_t kBlockStopsHoist = 0x1 | 0x2 | 0x4;
constexpr uint32_t kBlockExportWriters = 0x8;
constexpr uint32_t kGraphExportsDone = 0x800;
constexpr uint32_t kWordMainAlloc = 2, kWordSecondAlloc = 3, kWordEnd = 4;
constexpr uint8_t kCodeNone = 4, kCodeZero = 5, kCodeOne = 6;
constexpr uint32_t kCodesNone = MakeSelector(4, 4, 4, 4);
constexpr uint32_t kOneBits = 0x3F800000u;

uint8_t Byte(uint32_t w, uint32_t j) { return uint8_t(w >> (8 * j)); }
uint32_t Put(uint32_t w, uint32_t j, uint8_t v) { return (w & ~(0xFFu << (8 * j))) | uint32_t(v) << (8 * j); }
bool AllNone(uint32_t codes) { return codes == kCodesNone; }
uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }

bool Live(const IrInst* i) { return i && i->TestFlag(kInstLinked); }
bool IsExport(const IrInst* i) { return Live(i) && (i->DescHas(kFb1, 0x20) || i->DescHas(kFb1, 0x40)); }

template <class F>
void ForEachInstr(IrBlock* b, F f) {
  IrListNode* n = b->startMarker ? b->startMarker->next : nullptr;
  while (n && n != b->endMarker) {
    IrListNode* next = n->next;
    f(static_cast<IrInst*>(n));
    n = next;
  }
}

// The exit block's exports, collected before folding removes any.
GrowArray* ExitExports(ShaderGraph& g) {
  GrowArray* list = GrowArray::Create(g.context->PassArena(), 8);
  if (g.exitBlock) ForEachInstr(g.exitBlock, [&](IrInst* i) { if (IsExport(i)) list->Append(W(i)); });
  return list;
}

IrInst* At(const GrowArray* list, uint32_t k) { return reinterpret_cast<IrInst*>(list->data[k]); }

// Source k reads definition's result, with a use counted.
void ReadResult(IrInst* user, uint32_t k, IrInst* definition, uint32_t selector) {
  user->SetSourceDef(k, definition, true);
  IrOperand* op = user->Operand(k);
  op->reg = definition->OperandReg(0);
  op->type = definition->OperandRegType(0);
  op->number = definition->OperandRegNumber(0);
  op->modifiers = 0;
  op->SetSelector(selector);
}

// Source k reads definition instead of old; the counts have been settled by the caller.
void Rebind(IrInst* user, uint32_t k, IrInst* old, IrInst* definition) {
  if (old->uses) old->uses->RemoveValue(W(user));
  if (definition->uses) definition->uses->Append(W(user));
  IrOperand* op = user->Operand(k);
  op->def = definition;
  op->reg = definition->OperandReg(0);
  op->type = definition->OperandRegType(0);
  op->number = definition->OperandRegNumber(0);
}

void AddExtraSource(IrInst* user, IrInst* definition) {
  if (!user->AppendSourceBeforeTrailing(nullptr)) return;
  // A trailing source must stay last, so the new one goes in front of it: with two sources, the
  // second trailing, the count becomes 3 and the new source lands in slot 2.
  uint32_t slot = user->TestFlag(kInstTrailingSource) ? user->sourceCount - 1 : user->sourceCount;
  ReadResult(user, slot, definition, kSelIdentity);
}

IrInst* NewAllocation(uint32_t opcode, int32_t type, CompileContext& c) {
  IrInst* a = IrInst::Create(opcode, c);
  a->SetOperandNumberType(0, 0, type);
  a->SetAuxWord(0);
  return a;
}

// The word holds one less than the number of exports: three are stored as 2, while none and one
// both give 0.
void SetCount(IrInst* allocation, uint32_t tied) { allocation->SetAuxWord(tied ? tied - 1 : 0); }

// Unlinks an export, phi or move that folding made redundant; no graph word keeps naming it. Its
// sources keep their counts: what it read now goes to the export register by the definitions
// themselves, and the later pass checks see those as still read once.
void Discard(ShaderGraph& g, IrInst* i) {
  if (i->TestFlag(kInstInFixedList) && g.fixedRegList) g.RemoveFixedDef(i);
  for (IrInst*& w : g.special)
    if (w == i) w = nullptr;
  i->RemoveFromBlock(*g.context);
}

// Per-instruction stamps by id: the instruction layout is pinned and has no word for them.
struct Stamps {
  uint32_t* words;
  uint32_t count;
  uint32_t stamp;
  // The table covers ids up to nextInstrId at the time of this call. For an id beyond it Mark does
  // nothing and Has answers false, so instructions created during a walk cannot index past the
  // array.
  static Stamps Make(ShaderGraph& g) {
    uint32_t n = g.context->nextInstrId + 1;
    auto* w = static_cast<uint32_t*>(g.context->PassArena()->AllocZeroed(n, 4));
    return {w, n, uint32_t(++g.traversalStamp)};
  }
  bool Has(const IrInst* i) const { return i->id < count && words[i->id] == stamp; }
  void Mark(const IrInst* i) { if (i->id < count) words[i->id] = stamp; }
};

// The selector codes of an export: per component its source-1 selector byte, or 4 / 5 / 6 for an
// unwritten component / one written with 0 / one written with 1.
uint32_t ExportCodes(const IrInst* x) {
  uint32_t codes = 0;
  for (uint32_t j = 0; j < 4; ++j) {
    uint8_t m = x->ops[0].selector[j];
    uint8_t code = m == 1 ? kCodeNone : m == 2 ? kCodeZero : m == 3 ? kCodeOne : x->Operand(1)->selector[j];
    codes = Put(codes, j, code);
  }
  return codes;
}

void SetZeroLiteral(ShaderGraph& g, IrInst* i) {
  const uint32_t zeros[4] = {0, 0, 0, 0};
  i->SetOperandSwizzle(1, kSelIdentity);
  i->SetSourceLiteralBits(&g, 1, zeros);
  i->SetOperandSwizzle(1, kSelIdentity);
}

// A mov of (0, 0, 0, 0) into the export register, for the components that write zero where
// others stay unwritten.
IrInst* NewZeroMove(ShaderGraph& g, IrInst* allocation, int32_t type, int32_t number, uint32_t mask) {
  IrInst* z = IrInst::Create(kIrMov, *g.context);
  z->SetDestRegFixed(&g, type, number);
  z->ops[0].SetSelector(mask);
  z->sourceCount = 1;
  SetZeroLiteral(g, z);
  AddExtraSource(z, allocation);
  return z;
}

bool IsLiteralDefinition(const IrInst* d) { return d && d->DescHas(kFb2, 0x08) && d->OperandRegType(0) != 65; }

// The definition source k reads: its own, or outside SSA the one definition of its register.
const IrInst* DefOf(const IrInst* user, uint32_t k) {
  if (const IrInst* d = user->SourceDef(k)) return d;
  const VirtualReg* r = user->OperandReg(k);
  return r && r->defs && r->defs->size == 1 ? reinterpret_cast<const IrInst*>(r->defs->data[0]) : nullptr;
}

}  // namespace

// ---- target questions ----

bool ShaderGraph::IsSimpleAluDef(const IrInst* d, CompileContext& c) {
  uint32_t op = d->Opcode();
  return c.InstrIsPlainAluOp(d) || (c.OpIsTransUnit(op) && !c.OpIsDoubleFamily(op)) || c.OpHasScalarResult(op);
}

// Looks through a component select to its source 1, then asks for a definition the target accepts,
// in a block marked for export writers. The value must also land in its own component: codes (0,
// 1, 4, 4) pass for any accepted writer, while (1, 0, 4, 4) need IsSimpleAluDef as well. Codes 4
// to 6 read nothing and do not count.
bool ShaderGraph::CanWriteExportDirectly(IrInst* d, uint32_t selector, CompileContext& c) {
  if (!d) return false;
  if (d->IsComponentSelect()) {
    if (!d->IsVisitedInPass() || !IrInst::CanFoldIntoUser(d, c)) return false;
    d = d->SourceDef(1);
    if (!d) return false;
  }
  if (!d->IsVisitedInPass() || !c.target->AcceptsExportWriter(d) || !d->block ||
      !(d->block->flags & kBlockExportWriters))
    return false;
  bool identity = true;
  for (uint32_t j = 0; j < 4; ++j) {
    uint8_t code = Byte(selector, j);
    if (code < 4 && code != j) identity = false;
  }
  return identity || IsSimpleAluDef(d, c);
}

// ---- the step ----

int32_t ShaderGraph::FinishProgram() {
  CompileContext& c = *context;
  ChipInfo& t = *c.target;
  FinishOutputs();
  if (c.retry.s120) SpillInputsToArray();
  GrowArray* exports = ExitExports(*this);
  if (!t.AllocatesExports()) {
    PlaceExportAllocAtEntry();
    IrInst* e = SpecialWord(kWordMainAlloc);
    for (uint32_t k = 0; k < exports->size; ++k) {
      IrInst* x = At(exports, k);
      if (x->classData[kMaskedExportWord] & 1) FoldMaskedExport(e, x);
      else FoldExport(e, x);
    }
  } else if (t.WantsSecondExportAlloc()) {
    IrInst* main = NewAllocation(shaderType == 1 ? kIrAllocPixel : kIrAllocOther, kRegTypeAllocMain, c);
    IrInst* second = NewAllocation(kIrAllocSecond, kRegTypeAllocSecond, c);
    exitBlock->InsertAfterPhis(second);
    exitBlock->InsertInstrAfter(second, main);
    SpecialWord(kWordMainAlloc) = main;
    SpecialWord(kWordSecondAlloc) = second;
    uint32_t tiedMain = 0, tiedSecond = 0;
    for (uint32_t k = 0; k < exports->size; ++k) {
      IrInst* x = At(exports, k);
      bool exportLike = RegTypeIsExportLike(x->OperandRegType(0));
      AddExtraSource(x, exportLike ? second : main);
      ++(exportLike ? tiedSecond : tiedMain);
    }
    SetCount(main, tiedMain);
    SetCount(second, tiedSecond);
  } else {
    // Has to precede PlaceExportAlloc, whose climb looks only at the flags of each dominator and
    // relies on barriers further down having been spread up to it.
    PropagateHoistBarriers();
    IrInst *position = nullptr, *second = nullptr;
    GrowArray* others = GrowArray::Create(c.PassArena(), 8);
    for (uint32_t k = 0; k < exports->size; ++k) {
      IrInst* x = At(exports, k);
      uint32_t type = x->classData[kExportTypeWord];
      if (type == uint32_t(kRegTypePosition) && !position) position = x;
      else if (type == uint32_t(kRegTypeSecondPosition) && !second) second = x;
      else others->Append(W(x));
    }
    if (position) MergePositionExports(position, second);
    IrInst* pixelDefault = nullptr;
    if (t.CountsDefaultPixelOutput() && shaderType == 1)
      for (uint32_t w : {5u, 6u}) {
        IrInst* d = SpecialWord(w);
        if (!pixelDefault && Live(d) && (d->Opcode() == 179 || d->Opcode() == 180)) pixelDefault = d;
      }
    // The count must be final before placement, because PlaceExportAlloc weighs it against the
    // target's limit. The pixel default adds one although it is not in the list.
    PlaceExportAlloc(others->size + (pixelDefault ? 1 : 0));
    if (IrInst* e = SpecialWord(kWordMainAlloc)) {
      for (uint32_t k = 0; k < others->size; ++k) FoldExport(e, At(others, k));
      if (pixelDefault) {
        pixelDefault->SetFlag(kInstFixedA);
        FoldExport(e, pixelDefault);
      }
    }
  }
  flags[0] |= kGraphExportsDone;
  return t.AfterExportStep(this);
}

void ShaderGraph::PlaceExportAllocAtEntry() {
  IrInst* e = NewAllocation(kIrAllocSecond, kRegTypeAllocMain, *context);
  entryBlock->PrependInstr(e);
  SpecialWord(kWordMainAlloc) = e;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) static_cast<IrBlock*>(n)->flags |= kBlockExportWriters;
}

void ShaderGraph::PropagateHoistBarriers() {
  IrBlock** order = ReverseLayoutOrder();
  uint32_t n = orderCount;
  // Repeats until no flags change, and ends because bits are only added. With A leading to B, B to
  // C, and C carrying 0x1, both A and B end up with 0x1; back edges can make a further pass
  // necessary.
  for (bool changed = true; changed;) {
    changed = false;
    for (uint32_t k = 1; k <= n; ++k) {
      IrBlock* b = order[k];
      if (!b || b->IsExit()) continue;
      uint32_t before = b->flags;
      for (uint32_t s = 0; s < b->successors->size; ++s)
        if (auto* succ = reinterpret_cast<IrBlock*>(b->successors->data[s])) b->flags |= succ->flags & kBlockHoistBarriers;
      changed |= b->flags != before;
    }
  }
}

// Chooses the allocation by shader type, climbs the dominators of the exit block until a barrier
// stops it, and marks the blocks that run after the allocation as export writers. Type 3 returns
// without touching the main allocation word, so the caller tests that word before folding.
void ShaderGraph::PlaceExportAlloc(uint32_t count) {
  CompileContext& c = *context;
  IrInst* e;
  if (shaderType == 0 || shaderType == 2) e = NewAllocation(kIrAllocOther, kRegTypeAllocMain, c);
  else if (shaderType == 1) e = NewAllocation(kIrAllocPixel, kRegTypeAllocMain, c);
  else if (shaderType == 3) return;
  else e = SpecialWord(kWordMainAlloc);
  if (!e || !exitBlock) return;
  e->SetOperandNumberType(0, 0, kRegTypeAllocMain);
  SetCount(e, count);
  SpecialWord(kWordMainAlloc) = e;
  if (Live(e) && e->block) e->Unlink();  // an allocation the graph held moves to its new place
  exitBlock->flags |= kBlockExportWriters;
  // With more exports than the limit the allocation is not hoisted: it stays at the front of the
  // exit block, the only block marked on this path.
  if (count > c.target->exportLimit) {
    exitBlock->PrependInstr(e);
    e->SetFlag(kInstLinked);
    return;
  }
  IrBlock* stop = exitBlock;
  // The chain is bounded by the block count, so a malformed dominator cycle still ends.
  for (uint32_t steps = 0; steps <= c.blockCounter; ++steps) {
    stop->flags |= kBlockExportWriters;
    IrBlock* d = stop->immediateDominator;
    if (!d) break;
    if (d->flags & kBlockStopsHoist) {
      // A single predecessor is also the immediate dominator, so the allocation may still move
      // into d. A join keeps it, and the climb ends either way.
      if (stop->predecessors->size == 1) stop = d;
      break;
    }
    stop = d;
  }
  IrInst* before = stop->endMarker;
  for (IrInst* i = stop->startMarker->NextInst(); i && i != stop->endMarker; i = i->NextInst())
    if (Live(i) && !i->IsPhi() && !i->DescHas(kFb1, 0x08)) {
      before = i;
      break;
    }
  stop->InsertInstrBefore(before, e);
  e->SetFlag(kInstLinked);
  stop->flags |= kBlockExportWriters;
  if (IrInst* end = SpecialWord(kWordEnd)) AddExtraSource(e, end);
  GrowArray* queue = GrowArray::Create(c.PassArena(), 8);
  queue->Append(W(stop));
  // Marks the whole dominator subtree of the allocation's block, since the allocation has run
  // whenever one of those blocks does. The bound on k keeps a cycle in the tree from looping for
  // ever.
  for (uint32_t k = 0; k < queue->size && k <= c.blockCounter; ++k) {
    auto* b = reinterpret_cast<IrBlock*>(queue->data[k]);
    b->flags |= kBlockExportWriters;
    for (uint32_t m = 0; b->dominatorChildren && m < b->dominatorChildren->size; ++m) queue->Append(b->dominatorChildren->data[m]);
  }
}

namespace {

// Option 45's chains: instructions that compute a position export write it themselves.
struct PositionChains {
  ShaderGraph& g;
  IrInst* allocation;
  CompileContext& c;

  // A counter at or below passCounter counts as no reads; 12 against a passCounter of 10 means
  // two.
  uint32_t Pending(const IrInst* i) const { return i->counter > g.passCounter ? i->counter - g.passCounter : 0; }
  // Retargeting takes the value out of its old register, so a member may have one pending read at
  // most. It must also sit in the chain's block, where the allocation stands at the top.
  bool Member(const IrInst* i, const IrBlock* block) const {
    return i && !i->IsPhi() && c.InstrIsPlainAluOp(i) && Pending(i) <= 1 && i->block == block &&
           !i->DescHas(kFb0, 0x20) && i->sourceCount >= 1;
  }
  void Retarget(IrInst* i, int32_t type) {
    AddExtraSource(i, allocation);
    i->SetDestRegFixed(&g, type, 0);
  }
  // Follows the partial writes below p; with dropTrailing each trailing source goes before its
  // definition is tested.
  void Follow(IrInst* p, uint32_t mask, int32_t type, bool dropTrailing) {
    Retarget(p, type);
    uint32_t remaining = WriteMask::RemoveWritten(mask, p->DestMask());
    IrInst* last = p;
    for (uint32_t steps = 0; steps <= c.nextInstrId; ++steps) {
      if (!last->TestFlag(kInstTrailingSource) || !last->sourceCount) return;
      uint32_t k = last->sourceCount;
      IrInst* m = last->SourceDef(k);
      if (dropTrailing) {
        if (m) last->SetSourceDef(k, nullptr, true);
        last->ClearOperand(k);
        --last->sourceCount;
        last->ClearFlag(kInstTrailingSource);
      }
      if (!m) return;
      if (Member(m, p->block)) {
        Retarget(m, type);
        remaining = WriteMask::RemoveWritten(remaining, m->DestMask());
        last = m;
        continue;
      }
      if (remaining == MakeSelector(1, 1, 1, 1)) return;
      IrInst* mov = IrInst::Create(kIrMov, c);
      mov->sourceCount = 1;
      ReadResult(mov, 1, m, kSelIdentity);
      mov->ops[0].SetSelector(remaining);
      Retarget(mov, type);
      last->block->InsertInstrBefore(last, mov);
      return;
    }
  }
};

void DropExport(ShaderGraph& g, IrInst* x) {
  if (x->TestFlag(kInstInFixedList) && g.fixedRegList) g.RemoveFixedDef(x);
  Discard(g, x);
}

}  // namespace

// Without option 45, shader type 0 only ties the exports to the allocation. With it, two exports
// whose values come from one block, or a lone export that reads its chain unswizzled, disappear
// and the definitions write the registers. The remaining cases tie the exports to an allocation
// placed after the phis.
void ShaderGraph::MergePositionExports(IrInst* position, IrInst* second) {
  CompileContext& c = *context;
  IrInst* e = NewAllocation(kIrAllocSecond, kRegTypeAllocSecond, c);
  SpecialWord(kWordSecondAlloc) = e;
  if (second) SetCount(e, 2);
  if (shaderType == 0 && !c.OptionOn(45)) {
    position->block->PrependInstr(e);
    AddExtraSource(position, e);
    if (second) AddExtraSource(second, e);
    return;
  }
  PositionChains chains{*this, e, c};
  IrInst* p = position->SourceDef(1);
  if (shaderType == 0 && second) {
    IrInst* q = second->SourceDef(1);
    // P and Q may be read by their exports alone.
    if (p && q && p->block == q->block && !p->IsPhi() && !q->IsPhi() && p->sourceCount && q->sourceCount &&
        chains.Pending(p) <= 1 && chains.Pending(q) <= 1 && !p->DescHas(kFb0, 0x20) && !q->DescHas(kFb0, 0x20)) {
      uint32_t maskP = position->DestMask(), maskQ = second->DestMask();
      DropExport(*this, position);
      DropExport(*this, second);
      p->block->PrependInstr(e);
      chains.Follow(p, maskP, kRegTypePosition, false);
      chains.Follow(q, maskQ, kRegTypeSecondPosition, false);
      return;
    }
  } else if (shaderType == 0 && Swizzle::IsIdentity(position->GetOperandSwizzle(1)) && chains.Member(p, p ? p->block : nullptr)) {
    uint32_t mask = position->DestMask();
    DropExport(*this, position);
    p->block->PrependInstr(e);
    chains.Follow(p, mask, kRegTypePosition, true);
    return;
  }
  position->block->InsertAfterPhis(e);
  AddExtraSource(position, e);
  if (second) AddExtraSource(second, e);
}

// ---- folding ----

IrInst* ShaderGraph::InsertExportCopy(IrInst* v, IrInst* e, int32_t type, int32_t number, uint32_t codes) {
  CompileContext& c = *context;
  IrInst* m = IrInst::Create(kIrMov, c);
  m->sourceCount = 1;
  ReadResult(m, 1, v, kSelNoneRead);
  m->SetDestRegFixed(this, type, number);
  AddExtraSource(m, e);
  uint32_t mask = MakeSelector(1, 1, 1, 1), selector = kSelNoneRead;
  bool zero = false, none = false;
  for (uint32_t j = 0; j < 4; ++j) {
    uint8_t code = Byte(codes, j);
    if (code < 4) {
      mask = Put(mask, j, 0);
      selector = Put(selector, j, code);
    } else if (code == kCodeOne) {
      mask = Put(mask, j, 3);
    } else if (code == kCodeZero) {
      mask = Put(mask, j, 2);
      zero = true;
    } else {
      none = true;
    }
  }
  m->SetOperandSwizzle(1, selector);
  IrInst* z = nullptr;
  if (zero && none) {
    // With no component read from v, the mov itself can carry the zeros: it swaps its source for a
    // zero literal, so codes (5, 4, 4, 4) need one instruction and not two.
    if (selector == kSelNoneRead) {
      m->SetSourceDef(1, nullptr, true);
      SetZeroLiteral(*this, m);
      for (uint32_t j = 0; j < 4; ++j)
        if (Byte(mask, j) == 2) mask = Put(mask, j, 0);
    } else {
      uint32_t zeroMask = MakeSelector(1, 1, 1, 1);
      for (uint32_t j = 0; j < 4; ++j)
        if (Byte(mask, j) == 2) {
          zeroMask = Put(zeroMask, j, 0);
          mask = Put(mask, j, 1);
        }
      z = NewZeroMove(*this, e, type, number, zeroMask);
    }
  }
  m->ops[0].SetSelector(mask);
  IrInst* anchor;
  // The copy needs both the value and the allocation ahead of it. In one block that means after
  // the later of the two. Otherwise a marked block of v already runs after the allocation, and for
  // an unmarked one the copy goes behind e.
  if (v->block == e->block) anchor = IrInst::Precedes(v, e) ? e : v;
  else anchor = (v->block && (v->block->flags & kBlockExportWriters)) ? v : e;
  IrBlock* b = anchor->block;
  // A copy anchored in a loop header goes behind the loop, after the phis of postFooter, and so
  // does not run in each iteration.
  if (b->IsLoopHeader() && static_cast<LoopHeaderBlock*>(b)->postFooter) {
    static_cast<LoopHeaderBlock*>(b)->postFooter->InsertAfterPhis(m);
  } else if (anchor->IsPhi()) {
    b->InsertAfterPhis(m);
  } else {
    b->InsertInstrAfter(anchor, m);
  }
  if (z) m->block->InsertInstrAfter(m, z);
  return m;
}

// Replaces a literal by 1.0 and a scale on the result. Components that read nothing from source 1
// are skipped, so for mask (0, 0, 1, 2) just x and y must hold the same constant. If the target
// can encode it, the source becomes 1.0 and outputScale the encoding; on false x is unchanged.
bool ShaderGraph::ExportByOutputScale(IrInst* x) {
  uint32_t skip = 0;
  for (uint32_t j = 0; j < 4; ++j) skip = Put(skip, j, x->ops[0].selector[j] != 0 ? 1 : 0);
  uint32_t kind = 0, value = 0;
  if (skip == MakeSelector(1, 1, 1, 1) || !x->SourceUniformLiteral(1, &kind, &value, skip)) return false;
  float constant;
  std::memcpy(&constant, &value, 4);
  int32_t encoding = 0;
  if (!context->target->OutputScaleEncoding(x->Opcode(), constant, &encoding)) return false;
  const uint32_t ones[4] = {kOneBits, kOneBits, kOneBits, kOneBits};
  x->SetSourceDef(1, nullptr, true);
  x->SetOperandSwizzle(1, kSelIdentity);
  x->SetSourceLiteralBits(this, 1, ones);
  x->outputScale = encoding;
  return true;
}

// Works down from the export's definition with a stack of (definition, codes) pairs: a definition
// is retargeted, passed over or given a copy. x is dropped at the end, as other instructions then
// write its components. When the definition does not qualify, x stays and is only tied to e.
void ShaderGraph::FoldExport(IrInst* e, IrInst* x) {
  CompileContext& c = *context;
  uint32_t codes = ExportCodes(x);
  bool hasZero = false;
  for (uint32_t j = 0; j < 4; ++j) hasZero |= Byte(codes, j) == kCodeZero;
  // Zeroed and unwritten components are kept out of one mask, so the unwritten ones of x write one
  // instead. The codes were taken before and still say unwritten, so this matters only if x stays.
  if (hasZero)
    for (uint32_t j = 0; j < 4; ++j)
      if (x->ops[0].selector[j] == 1) x->ops[0].selector[j] = 3;
  IrInst* d = x->SourceDef(1);
  bool tried = !x->TestFlag(kInstPinnedDef) && x->desc && x->desc->row && x->desc->row->setUpDests <= 1 && x->sourceCount >= 1 &&
               (x->DescHas(kFb1, 0x20) || x->DescHas(kFb1, 0x40) || x->DescHas(kFb3, 0x40)) &&
               !x->SourceHasModifier(1) && CanWriteExportDirectly(d, codes, c);
  if (!tried) {
    AddExtraSource(x, e);
    return;
  }
  if (d->IsComponentSelect()) {
    IrInst* select = d;
    d = IrInst::PushSwizzleIntoSources(select, c);
    Rebind(x, 1, select, d);
  }
  int32_t type = x->OperandRegType(0), number = x->OperandRegNumber(0);
  Stamps stamps = Stamps::Make(*this);
  GrowArray* work = GrowArray::Create(c.PassArena(), 8);  // pairs (V, S)
  work->Append(W(d));
  work->Append(codes);
  // Each pass either finishes a pair or rewrites an instruction for good; the bound only guards
  // against a malformed graph.
  for (uint32_t guard = 0; work->size >= 2 && guard < 16u * c.nextInstrId + 64; ++guard) {
    uint32_t s = uint32_t(work->data[--work->size]);
    auto* v = reinterpret_cast<IrInst*>(work->data[--work->size]);
    if (!v) continue;
    bool direct = CanWriteExportDirectly(v, s, c);
    if (direct && v->IsComponentSelect()) v = IrInst::PushSwizzleIntoSources(v, c);
    if (!direct) {
      if (!v->IsVisitedInPass() && !v->DescHas(kFb4, 0x04)) {
        InsertExportCopy(v, e, type, number, s);
        continue;
      }
    }
    if (v->IsPhi() && stamps.Has(v)) continue;
    stamps.Mark(v);
    // Splits s: a is what v writes itself, b what its trailing source must still supply. With
    // codes (0, 1, 2, 5) and v writing components 0 and 1, a is (0, 1, 4, 4) and b is (4, 4, 2,
    // 5). Constants travel with b down the chain; if v covers all the components read, a takes the
    // whole of s.
    uint32_t a = 0, b = 0;
    bool complete = true;
    for (uint32_t j = 0; j < 4; ++j) {
      uint8_t cj = Byte(codes, j), sj = Byte(s, j);
      if (cj < 4) {
        if (v->DestWritesComponent(cj)) {
          a = Put(a, j, sj);
          b = Put(b, j, kCodeNone);
        } else {
          a = Put(a, j, kCodeNone);
          b = Put(b, j, sj);
          complete = false;
        }
      } else if (cj == kCodeZero || cj == kCodeOne) {
        a = Put(a, j, kCodeNone);
        b = Put(b, j, sj);
      } else {
        a = Put(a, j, sj);
        b = Put(b, j, sj);
      }
    }
    if (v->DescHas(kFb4, 0x04)) {
      if (!AllNone(b)) InsertExportCopy(v, e, type, number, b);
      continue;
    }
    if (complete) a = s;
    else if (IrInst* trailing = v->TrailingSourceDef()) {
      work->Append(W(trailing));
      work->Append(b);
    }
    if (AllNone(a)) continue;
    if (!CanWriteExportDirectly(v, a, c)) {
      InsertExportCopy(v, e, type, number, s);
      continue;
    }
    if (v->IsPhi()) {
      // A phi folds only if each source is a non-phi that can write the register itself: then
      // every path into the block has written it and the phi can go. Otherwise one copy of the phi
      // is exported.
      bool all = true;
      for (uint32_t k = 1; k <= v->sourceCount && all; ++k) {
        IrInst* p = v->SourceDef(k);
        all = p && !p->IsPhi() && CanWriteExportDirectly(p, a, c);
      }
      if (!all) {
        InsertExportCopy(v, e, type, number, s);
        continue;
      }
      // Pushed in reverse so that the sources are taken in source order.
      for (uint32_t k = v->sourceCount; k >= 1; --k) {
        work->Append(W(v->SourceDef(k)));
        work->Append(s);
      }
      Discard(*this, v);
      continue;
    }
    // What the trailing source supplied is either on the stack by now or not wanted, so v no
    // longer has to merge with it.
    if (v->TestFlag(kInstTrailingSource)) {
      if (v->sourceCount && v->SourceDef(v->sourceCount)) v->SetSourceDef(v->sourceCount, nullptr, true);
      v->ClearOperand(v->sourceCount);
      --v->sourceCount;
      v->ClearFlag(kInstTrailingSource);
    }
    if (v->IsMoveWithoutSr() && CanWriteExportDirectly(v->SourceDef(1), a, c)) {
      work->Append(W(v->SourceDef(1)));
      work->Append(a);
      Discard(*this, v);
      continue;
    }
    v->SetDestRegFixed(this, type, number);
    AddExtraSource(v, e);
    uint32_t mask = 0;
    bool zero = false, none = false;
    for (uint32_t j = 0; j < 4; ++j) {
      uint8_t code = Byte(a, j);
      uint8_t m = code < 4 ? 0 : code == kCodeOne ? 3 : code == kCodeZero ? 2 : 1;
      zero |= code == kCodeZero;
      none |= code == kCodeNone;
      mask = Put(mask, j, m);
      if (code == kCodeZero || code == kCodeOne) a = Put(a, j, kCodeNone);
    }
    if (zero && none) {
      uint32_t zeroMask = MakeSelector(1, 1, 1, 1);
      for (uint32_t j = 0; j < 4; ++j)
        if (Byte(mask, j) == 2) {
          zeroMask = Put(zeroMask, j, 0);
          mask = Put(mask, j, 1);
        }
      v->block->InsertInstrAfter(v, NewZeroMove(*this, e, type, number, zeroMask));
    }
    v->ops[0].SetSelector(mask);
    // The result now lands in other components, so each source is reordered to match: with a of
    // (1, 0, 4, 4), component 0 computes what component 1 did before.
    if (!Swizzle::IsIdentity(a) && c.InstrIsPlainAluOp(v)) {
      uint32_t n = v->SourceCount();
      for (uint32_t k = 1; k <= n; ++k) v->SetOperandSwizzle(k, Swizzle::Compose(v->GetOperandSwizzle(k), a));
    }
    if (v->IsMoveLike() && v->IsPlainIdentityDef() && IsLiteralDefinition(DefOf(v, 1))) {
      const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
      if (c.target->AcceptFloatLiteral(ones, this, kSelIdentity, c)) ExportByOutputScale(v);
    }
  }
  Discard(*this, x);
}

namespace {

// The components an instruction's write mask writes (mask byte other than 1), as four bits. No
// "(a[j] != 1 ? 1 : 0) << j" here: under -fsanitize=bounds,shift GCC 12 evaluates the saved index
// of a subscript in a shifted conditional only on the report path, so every component read as
// written in the undefined-behaviour build.
uint32_t Written(const IrInst* i) {
  uint32_t w = 0;
  for (uint32_t j = 0; j < 4; ++j)
    if (i->ops[0].selector[j] != 1) w |= 1u << j;
  return w;
}

uint32_t MaskOfBits(uint32_t bits) {
  uint32_t m = 0;
  for (uint32_t j = 0; j < 4; ++j) m = Put(m, j, (bits >> j & 1u) ? 0 : 1);
  return m;
}

// The walk's per-instruction word of components it still supplies in its own register, by id.
struct Supplied {
  uint8_t* words;
  uint32_t count;
  uint32_t Of(const IrInst* i) const { return i && i->id < count ? words[i->id] : 0; }
  void Set(const IrInst* i, uint32_t bits) { if (i && i->id < count) words[i->id] = uint8_t(bits & 0xF); }
};

}  // namespace

// Walks the definitions behind x depth first, through phis, compare-selects and trailing sources,
// and notes for each which components its own register still supplies. Where some inputs have gone
// to the export register and others have not, the joining instruction is retargeted and copies
// fill in the rest. x then keeps just the components still supplied, or goes if there are none.
void ShaderGraph::FoldMaskedExport(IrInst* e, IrInst* x) {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  int32_t type = x->OperandRegType(0), number = x->OperandRegNumber(0);
  Stamps stamps = Stamps::Make(*this);
  Supplied supplied{static_cast<uint8_t*>(arena->AllocZeroed(stamps.count, 1)), stamps.count};
  GrowArray* stack = GrowArray::Create(arena, 8);   // pairs (instruction, source being followed)
  GrowArray* copies = GrowArray::Create(arena, 8);  // pairs (instruction, source index)
  auto finish = [&](IrInst* p) {
    uint32_t w = Written(p);
    if (p->IsSource1OliOrOri()) {
      p->SetDestRegFixed(this, type, number);
      supplied.Set(p, 0);
      if (supplied.Of(p->SourceDef(p->sourceCount)) & w) {
        copies->Append(W(p));
        copies->Append(p->sourceCount);
      }
      return;
    }
    if (p->IsPhi()) {
      bool short_ = false;
      // A phi whose sources all still supply its components stays an ordinary value. If one falls
      // short, the phi moves to the export register, and the sources that still hold components in
      // their own registers are queued for a copy.
      for (uint32_t k = 1; k <= p->sourceCount; ++k) short_ |= (supplied.Of(p->SourceDef(k)) & w) != w;
      if (!short_) return;
      p->SetDestRegFixed(this, type, number);
      supplied.Set(p, 0);
      for (uint32_t k = 1; k <= p->sourceCount; ++k)
        if (supplied.Of(p->SourceDef(k)) & w) {
          copies->Append(W(p));
          copies->Append(k);
        }
      return;
    }
    if (p->IsCompareSelectOp()) {
      // Kind 3 is used when source 2 no longer supplies everything, else kind 2 when source 3 does
      // not; with both complete the select is left as it is.
      uint32_t kind = (supplied.Of(p->SourceDef(2)) & w) != w ? 3 : (supplied.Of(p->SourceDef(3)) & w) != w ? 2 : 0;
      if (kind) {
        IrInst::ReduceCompareSelect(p, kind, c);
        p->SetDestRegFixed(this, type, number);
        supplied.Set(p, 0);
        copies->Append(W(p));
        copies->Append(3);
      }
    }
    if (p->TestFlag(kInstTrailingSource) && p->sourceCount) {
      IrInst* t = p->SourceDef(p->sourceCount);
      supplied.Set(p, w | supplied.Of(t));
      if (t && t->OperandRegType(0) == type) {
        if (t) p->SetSourceDef(p->sourceCount, nullptr, true);
        p->ClearOperand(p->sourceCount);
        --p->sourceCount;
        p->ClearFlag(kInstTrailingSource);
      }
    }
  };
  // Descends into d; answers whether the walk pushed it (else it goes back up).
  auto descend = [&](IrInst* d) {
    if (!d || stamps.Has(d)) return false;
    stamps.Mark(d);
    supplied.Set(d, Written(d));
    // Picks the first source to follow: a phi's first, a compare-select's second, or the trailing
    // one. Anything else is a leaf and counts as supplying what it writes.
    uint32_t from = 0;
    if (d->IsPhi()) from = 1;
    else if (d->IsCompareSelectOp()) from = 2;
    else if (d->TestFlag(kInstTrailingSource) && d->sourceCount) from = d->sourceCount;
    if (!from || from > d->sourceCount) return false;
    stack->Append(W(d));
    stack->Append(from);
    return true;
  };
  stamps.Mark(x);
  stack->Append(W(x));
  stack->Append(1);
  // `next` is the definition being entered (down) or the one just left (going up); a finished
  // instruction is the one just left for its parent, so the parent goes on with its next source.
  IrInst* next = x->SourceDef(1);
  bool down = true;
  // Every instruction is pushed at most once per stamp and each push visits its sources once.
  for (uint32_t guard = 0; stack->size >= 2 && guard < 8u * stamps.count + 64; ++guard) {
    if (down && next && descend(next)) {
      auto* top = reinterpret_cast<IrInst*>(stack->data[stack->size - 2]);
      next = top->SourceDef(uint32_t(stack->data[stack->size - 1]));
      continue;
    }
    auto* p = reinterpret_cast<IrInst*>(stack->data[stack->size - 2]);
    uint32_t d = uint32_t(stack->data[stack->size - 1]);
    if (!next || d >= p->sourceCount) {
      stack->size -= 2;
      finish(p);
      next = p;
      down = false;
      continue;
    }
    stack->data[stack->size - 1] = d + 1;
    next = p->SourceDef(d + 1);
    down = true;
  }
  uint32_t wx = Written(x);
  // Copies are made only now, because they change the source links the walk followed.
  while (copies->size >= 2) {
    uint32_t j = uint32_t(copies->data[--copies->size]);
    auto* p = reinterpret_cast<IrInst*>(copies->data[--copies->size]);
    IrInst* l = p->SourceDef(j);
    if (!l || l->OperandRegType(0) == type || l->DescHas(kFb4, 0x04)) continue;
    IrBlock* pred = nullptr;
    // Source j of a phi is the value arriving from predecessor j - 1, so its copy goes to the end
    // of that block and not in front of the phi.
    if (p->IsPhi() && !p->IsSource1OliOrOri()) {
      if (!p->block || j - 1 >= p->block->predecessors->size) continue;  // malformed: leave the phi
      pred = reinterpret_cast<IrBlock*>(p->block->predecessors->data[j - 1]);
    }
    IrInst* m = IrInst::Create(kIrMov, c);
    m->sourceCount = 1;
    ReadResult(m, 1, l, kSelIdentity);
    m->SetDestRegFixed(this, type, number);
    // Limited to components that x exports and l still holds: with wx 0b0111 and l supplying
    // 0b1100, only bit 2 is copied.
    m->ops[0].SetSelector(MaskOfBits(wx & supplied.Of(l)));
    m->TrimSourceSwizzle(1, this);
    if (p->IsSource1OliOrOri()) {
      l->block->InsertInstrAfter(l, m);
      p->SetTrailingSource(m, true);
    } else if (pred) {
      pred->AppendInstr(m);
      ReadResult(p, j, m, p->GetOperandSwizzle(j));
    } else {
      p->block->InsertInstrBefore(p, m);
      ReadResult(p, j, m, p->GetOperandSwizzle(j));
    }
  }
  // With wx 0b1111 and 0b0011 still supplied, x goes on to FoldExport with mask (0, 0, 1, 1),
  // since the other two components no longer come through its source.
  uint32_t keep = wx & supplied.Of(x->SourceDef(1));
  x->ops[0].SetSelector(MaskOfBits(keep));
  x->TrimSourceSwizzle(1, this);
  if (keep) FoldExport(e, x);
  else Discard(*this, x);
}

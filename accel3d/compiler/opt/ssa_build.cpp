// SSA construction: phis at the iterated dominance frontiers of each global name's definitions,
// then one walk over the dominator tree that binds every source to the definition reaching it.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kBlockDominatesExit = 0x40;
constexpr uint32_t kBlockPhisMade = 0x200;
constexpr uint32_t kGraphRenamed = 0x2;
constexpr uint32_t kIrOpCounterIndex = 127;

template <class F>
void ForEachBlock(const ShaderGraph& g, F f) {
  for (IrListNode* n = g.blocks.head.next; n && n->next; n = n->next) f(static_cast<IrBlock*>(n));
}

uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
IrBlock* BlockAt(const GrowArray* a, uint32_t i) { return reinterpret_cast<IrBlock*>(a->data[i]); }
bool Live(const IrInst* i) { return i->TestFlag(kInstLinked) && i->block; }

bool IsFixedDef(const IrInst* i) {
  return i->TestFlag(kInstFixedA) || i->TestFlag(kInstNotAllocatable) || i->TestFlag(kInstFixedB) ||
         i->DescHas(kFb4, 0x04);
}

// The instruction's own context, entry 0 of its context list.
ValueContext* OwnContext(IrInst* i, CompileContext& c) {
  if (!i->valueContexts[0]) i->valueContexts[0] = GrowArray::Create(c.PassArena(), 2);
  GrowArray* list = i->valueContexts[0];
  if (!list->size || !list->data[0]) *list->At(0) = W(ValueContext::Create(i, kSelIdentity, c));
  return reinterpret_cast<ValueContext*>(list->data[0]);
}

// A constant or input read through the loop counter (value types 62 and 63) has no definition
// of its own: the translator derives its index into the address register of the same number
// (types 45 and 46, IR 127 from the loop counter). That derivation is what the read depends on;
// bound to an entry value instead, the read would look loop-invariant and leave its loop.
VirtualReg* LoopIndexAddress(const ShaderGraph* g, const VirtualReg* r) {
  const int32_t address = r->type == 62 ? 45 : r->type == 63 ? 46 : -1;
  if (address < 0 || (r->defs && r->defs->size) || !g || !g->regTable) return nullptr;
  VirtualReg* a = g->regTable->Find(address, r->number, r->ownerKey);
  return a && a->defs && a->defs->size ? a : nullptr;
}

// The value a source reads when the walk reaches it: a bound definition's own context, a
// literal's one definition, the loop's index derivation, or the register's reaching value.
ValueContext* SourceValue(IrInst* i, uint32_t s, IrBlock* b, CompileContext& c) {
  if (IrInst* d = i->SourceDef(s)) return OwnContext(d, c);
  VirtualReg* r = i->OperandReg(s);
  if (!r) return nullptr;
  if (r->type == kRegTypeLiteral && r->defs && r->defs->size == 1)
    return OwnContext(reinterpret_cast<IrInst*>(r->defs->data[0]), c);
  if (VirtualReg* a = LoopIndexAddress(c.graph, r)) return a->ReachingValue(b, c);
  return r->ReachingValue(b, c);
}

bool IsDotProduct(uint32_t op) { return op == 27 || op == 28 || op == 29 || op == 240 || op == 241 || op == 261; }

// Destination renaming: allocatable registers become temporaries numbered by their definition.
void RenameDestination(IrInst* i) {
  VirtualReg* r = i->OperandReg(0);
  if (!r || !RegTypeIsAllocatable(i->OperandRegType(0))) return;
  if (r->flags & kRegFixed) {
    i->SetOperandNumberType(0, r->allocValue, 0);
    i->SetFlag(kInstFixedB);
    return;
  }
  const bool countedInput = (r->type == 25 || r->type == 26) && !i->DescHas(kFb2, 0x08 | 0x10 | 0x40) &&
                            !i->DescHas(kFb4, 0x04) && !i->DescHas(kFb1, 0x20 | 0x40 | 0x80);
  if (r->IsTemporary() || countedInput) i->SetOperandNumberType(0, int32_t(i->id), 0);
}

void RecordBlockFlags(IrBlock* b, const IrInst* i) {
  if (i->DescHas(kFb0, 0x20)) b->flags |= 0x1;
  switch (i->OperandRegType(0)) {
    case 81: b->flags |= 0x2; break;
    case 36: b->flags |= 0x4; break;
    case 53: b->flags |= 0x10; break;
    default: break;
  }
}

// Option 8: a source read through a move of a constant-like register reads that register
// itself, with the selectors composed and the modifiers combined. False when the move cannot
// be folded, which ends folding for the instruction's later sources.
bool FoldCopyIntoUse(IrInst* use, uint32_t s, IrInst* move, ShaderGraph* g) {
  if (!move->IsMoveLike() || !RegTypeIsAllocatable(move->OperandRegType(0))) return false;
  VirtualReg* d = move->OperandReg(0);
  if ((d && (d->flags & kRegFixed)) || move->TestFlag(kInstFixedB) || move->HasOutputModifier()) return false;
  if (move->OperandRegTypeClass(0) != 0) return false;
  const int32_t sourceType = move->OperandRegType(1);
  if (!RegTypeFlagBit7(sourceType) && !RegTypeFlagBit8(sourceType)) return false;
  if (RegTypeClassWord(sourceType) != 0) return false;
  IrInst* source = move->SourceDef(1);
  if (!source || !use->SourceReadsOnlyWrittenBy(s, move, g)) return false;
  const bool abs = use->SourceAbs(s) || move->SourceAbs(1);
  const bool neg = use->SourceAbs(s) ? use->SourceNeg(s) : use->SourceNeg(s) != move->SourceNeg(1);
  const uint32_t useSel = use->GetOperandSwizzle(s), moveSel = move->GetOperandSwizzle(1);
  uint32_t composed = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    uint32_t c = (useSel >> (8 * k)) & 0xFF;
    if (c < 4) c = (moveSel >> (8 * c)) & 0xFF;
    composed |= c << (8 * k);
  }
  // A trailing source passes the components the use leaves unwritten in place, in its register:
  // only a move that writes each of them and passes its source unchanged folds.
  const bool trailing = use->TestFlag(kInstTrailingSource) && s == use->sourceCount;
  if (trailing && (composed != useSel || move->SourceAbs(1) || move->SourceNeg(1))) return false;
  for (uint32_t k = 0; trailing && k < 4; ++k)
    if (!use->DestWritesComponent(k) && !move->DestWritesComponent(k)) return false;
  ++g->copyFoldCount;
  use->SetOperandSwizzle(s, composed);
  use->SetSourceAbs(s, abs);
  use->SetSourceNeg(s, neg);
  if (VirtualReg* r = move->OperandReg(1)) {
    use->BindOperandReg(s, r);
    r->AddUse(s, use, *g->context);
  }
  return true;
}

// True when the register's live definitions and uses lie in more than one function.
bool RegisterSpansSubroutines(const VirtualReg* r) {
  const IrBlock* first = nullptr;
  for (const GrowArray* list : {r->defs, r->uses})
    for (uint32_t k = 0; list && k < list->size; ++k) {
      auto* i = reinterpret_cast<const IrInst*>(list->data[k]);
      if (!i || !Live(i) || !i->block->functionEntry) continue;
      if (!first) first = i->block->functionEntry;
      else if (i->block->functionEntry != first) return true;
    }
  return false;
}

// A subroutine that calls itself, directly or through others (null when none). Its values after
// the inner call are the ones its own exit has not produced yet, which one renaming walk cannot
// bind. Iterative colouring over the call graph of the functions in layout.
// Options 9 and 11: each constant component of the value that a loop header's phi takes over the
// edge from b, unless a literal definition writes it already, is written again from a literal at
// the end of b (of its predecessor when b is a loop footer whose only predecessor is no CONTINUE),
// over the reaching value as trailing source, so the loop's entry reads the constant there.
// Returns the value the phi takes: the last such move, or the reaching definition.
IrInst* MoveLoopEntryConstants(ShaderGraph& g, IrBlock* b, IrInst* reaching) {
  CompileContext& c = *g.context;
  if (!reaching || IsFixedDef(reaching) || !reaching->valueContexts[0] ||
      !reaching->valueContexts[0]->size)
    return reaching;
  auto* v = reinterpret_cast<ValueContext*>(reaching->valueContexts[0]->data[0]);
  VirtualReg* r = reaching->OperandReg(0);
  if (!v || !v->numbered || !r) return reaching;
  IrBlock* at = b;
  if (b->IsLoopFooter() && b->PredecessorCount() == 1) {
    IrBlock* p = b->Predecessor(0);
    if (p && !p->IsContinue()) at = p;
  }
  if (!at->startMarker) return reaching;
  const bool keepUses = g.KeepsUseLists();
  IrInst* value = reaching;
  for (uint32_t k = 0; k < 4; ++k) {
    const int32_t number = v->dest.value[k];
    if (number > kFirstConstValue) continue;
    const ConstValue* constant = ConstByNumber(c, number);
    if (!constant) continue;
    uint32_t from = 4;
    IrInst* writer = IrInst::FindChannelDef(reaching, k, &from);
    if (writer && writer->IsLiteralDef()) continue;
    uint32_t mask = 0x01010101u & ~(0xFFu << (8 * k));
    const uint32_t selector = k * 0x01010101u;
    IrInst* mov = IrInst::CreateDestSrc(48, r, mask, r, selector, c);
    mov->SetSourceDef(1, value, keepUses);
    at->AppendInstr(mov);
    ValueContext* own = OwnContext(mov, c);
    own->Init(mov, c);
    ComponentValues frame;
    for (uint32_t j = 0; j < 4; ++j) frame.values[j] = 0, frame.flags[j] = 1;
    frame.values[k] = constant->pattern;
    frame.flags[k] = 0;
    const uint32_t saved = g.flags[0];
    g.flags[0] |= kGraphSsa;
    IrInst* made = own->MaterialiseConstantResult(&frame);
    g.flags[0] = (g.flags[0] & ~kGraphSsa) | (saved & kGraphSsa);
    if (!made) {
      mov->Remove(c);
      continue;
    }
    made->SetTrailingSource(value, keepUses);
    made->SetOperandNumberType(0, int32_t(made->id), 0);
    r->AddDef(made, c);
    // The same values as the reaching definition: the phi's numbering sees no change.
    own->dest.CopyFrom(v->dest);
    own->numbered = true;
    value = made;
  }
  return value;
}

SubrEntryBlock* BlockAtAs(const GrowArray* a, uint32_t i) { return reinterpret_cast<SubrEntryBlock*>(a->data[i]); }

SubrEntryBlock* FindRecursiveSubroutine(ShaderGraph& g) {
  BumpArena* arena = g.context->PassArena();
  GrowArray* entries = GrowArray::Create(arena, 4);
  ForEachBlock(g, [&](IrBlock* b) {
    if (b->IsSubrEntry()) entries->Append(W(b));
  });
  const uint32_t n = entries->size;
  if (!n) return nullptr;
  auto indexOf = [&](const IrBlock* e) -> int32_t {
    for (uint32_t k = 0; k < n; ++k)
      if (entries->data[k] == W(e)) return int32_t(k);
    return -1;
  };
  // callees[k]: the subroutines that function k calls, as indices.
  auto* callees = static_cast<GrowArray**>(arena->AllocZeroed(n, sizeof(GrowArray*)));
  ForEachBlock(g, [&](IrBlock* b) {
    if (!b->IsCall() || !b->functionEntry || !b->functionEntry->IsSubrEntry()) return;
    const int32_t from = indexOf(b->functionEntry);
    const int32_t to = indexOf(static_cast<CallBlock*>(b)->callee);
    if (from < 0 || to < 0) return;
    if (!callees[from]) callees[from] = GrowArray::Create(arena, 2);
    callees[from]->Append(uint32_t(to));
  });
  // 0 unseen, 1 on the path, 2 done; the stack holds (function, next callee) pairs.
  auto* colour = static_cast<uint8_t*>(arena->AllocZeroed(n, 1));
  GrowArray* stack = GrowArray::Create(arena, 8);
  for (uint32_t root = 0; root < n; ++root) {
    if (colour[root]) continue;
    colour[root] = 1;
    stack->Append(root), stack->Append(0);
    while (stack->size) {
      const uint32_t f = uint32_t(stack->data[stack->size - 2]);
      const uint32_t next = uint32_t(stack->data[stack->size - 1]);
      GrowArray* out = callees[f];
      if (!out || next >= out->size) {
        colour[f] = 2;
        stack->size -= 2;
        continue;
      }
      stack->data[stack->size - 1] = next + 1;
      const uint32_t to = uint32_t(out->data[next]);
      if (colour[to] == 1) return BlockAtAs(entries, to);
      if (colour[to] == 0) {
        colour[to] = 1;
        stack->Append(to), stack->Append(0);
      }
    }
  }
  return nullptr;
}

// Blocks with no live instruction but the given one (nullptr: none at all).
// A source whose register value in this block is a branch fact reads the fact's context for
// the key and the classes; any other value clears what an earlier walk left in the slot.
void ReadThroughFact(ValueContext* own, uint32_t s, ValueContext* v, const IrInst* def, ValueTables* t) {
  if (!own || !own->sourceContexts || s >= own->slotCapacity || !t || !t->branchFacts) return;
  own->sourceContexts[s] = nullptr;
  if (v->instruction != def) return;
  for (uint32_t k = 2; k < t->branchFacts->size; k += 3)
    if (t->branchFacts->data[k] == W(v)) {
      own->sourceContexts[s] = v;
      t->factReaders->Append(W(own));
      return;
    }
}

bool OnlyLiveInstr(const IrBlock* b, const IrInst* allowed) {
  for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst())
    if (i->TestFlag(kInstLinked) && i != allowed) return false;
  return true;
}

bool Contains(const GrowArray* a, const IrBlock* b) {
  for (uint32_t k = 0; a && k < a->size; ++k)
    if (BlockAt(a, k) == b) return true;
  return false;
}

// With options 9, 11 and 17 an if header whose condition numbering decided loses its untaken arm
// while the walk stands at it, so nothing of that arm is numbered or read through the join. Only
// the plain shape is folded here: neither arm leaves its run, the header holds only its condition,
// the footer is still empty and the header hangs below the block the walk came from. Anything
// else keeps the literal condition. Returns the block in front of the header after the fold.
IrBlock* FoldDecidedHeader(ShaderGraph& g, IrBlock* b, IrInst* i, IrBlock* parent) {
  CompileContext& c = *g.context;
  if (!b->IsIfHeader() || !c.OptionOn(9) || !c.OptionOn(11) || !c.OptionOn(17)) return nullptr;
  auto* h = static_cast<IfHeaderBlock*>(b);
  IrBlock* f = h->footer;
  if (!h->decidedArm || h->condition != i || !Live(i) || h->SuccessorCount() != 2 || !f) return nullptr;
  IrBlock* front = h->FirstPlainPredecessor();
  if (!front || front != parent || front != h->immediateDominator || front->SuccessorCount() != 1) return nullptr;
  if (h->PredecessorCount() != 1 || !OnlyLiveInstr(h, i) || !OnlyLiveInstr(f, nullptr)) return nullptr;
  IrBlock* taken = h->Successor(h->decidedArm == 1 ? 0 : 1);
  IrBlock* dead = h->Successor(h->decidedArm == 1 ? 1 : 0);
  if (!taken || !dead || taken == f || dead == f || taken->PredecessorCount() != 1 || dead->PredecessorCount() != 1)
    return nullptr;
  bool takenLeaves = false, deadLeaves = false;
  IrBlock* r = IrBlock::FindRunEnd(taken, &takenLeaves);
  IrBlock* d = IrBlock::FindRunEnd(dead, &deadLeaves);
  if (!r || !d || takenLeaves || deadLeaves || !f->FirstPlainSuccessor()) return nullptr;
  if (r->SuccessorCount() != 1 || r->Successor(0) != f || d->SuccessorCount() != 1 || d->Successor(0) != f) return nullptr;
  GrowArray* hKids = h->dominatorChildren;
  for (uint32_t k = 0; hKids && k < hKids->size; ++k) {
    IrBlock* kid = BlockAt(hKids, k);
    if (kid != taken && kid != dead && kid != f) return nullptr;
  }
  GrowArray* fronts = front->dominatorChildren;
  if (!Contains(fronts, h)) return nullptr;

  // What the footer dominated hangs below the taken arm's last block from now on.
  for (IrListNode* n = g.blocks.head.next; n && n->next; n = n->next) {
    auto* blk = static_cast<IrBlock*>(n);
    if (blk->immediateDominator == f) blk->immediateDominator = r;
  }
  GrowArray* fKids = f->dominatorChildren;
  if (!r->dominatorChildren) r->dominatorChildren = GrowArray::Create(c.ShaderArena(), 2);
  for (uint32_t k = 0; fKids && k < fKids->size; ++k)
    if (!Contains(r->dominatorChildren, BlockAt(fKids, k))) r->dominatorChildren->Append(fKids->data[k]);
  for (uint32_t k = 0; k < fronts->size; ++k)
    if (BlockAt(fronts, k) == h) fronts->data[k] = W(taken);

  // The walk marks visited blocks with the stamp; the clean-ups raise it, so the marks move on.
  const int32_t walkStamp = g.traversalStamp;
  h->PopRegisterValues();
  g.StripRegion(dead, d);
  g.FoldDecidedIf(h, f);
  const int32_t stamp = ++g.traversalStamp;
  for (IrListNode* n = g.blocks.head.next; n && n->next; n = n->next) {
    auto* blk = static_cast<IrBlock*>(n);
    if (blk->visitStamp == walkStamp) blk->visitStamp = stamp;
  }
  return front;
}

}  // namespace

bool ShaderGraph::RegisterNeedsPhis(const ShaderGraph* g, const VirtualReg* r) {
  if (r->globalNameBit >= 0 && g->globalNames && uint32_t(r->globalNameBit) < g->globalNames->bitCount &&
      g->globalNames->Test(uint32_t(r->globalNameBit)))
    return true;
  switch (r->type) {
    case 64: case 81: case 83: case 91: case 92: case 96: return true;
    case 49: return (g->globalNameFlags & 1) != 0;
    default: return false;
  }
}

void ShaderGraph::PlacePhis() {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  const uint32_t universe = c.blockCounter + 1;
  SparseSet entered, hasPhi, onList;
  entered.Construct(universe, arena);
  hasPhi.Construct(universe, arena);
  onList.Construct(universe, arena);
  GrowArray* work = GrowArray::Create(arena, 8);
  // Registers in the order their first definition appears, each once.
  GrowArray* regs = GrowArray::Create(arena, 8);
  BitVector* seen = BitVector::Create(c.registerCounter + 1, arena);
  ForEachBlock(*this, [&](IrBlock* b) {
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst()) {
      VirtualReg* r = i->OperandReg(0);
      if (!r || r->serial > c.registerCounter || seen->Test(r->serial)) continue;
      seen->Set(r->serial);
      if (RegisterNeedsPhis(this, r)) regs->Append(W(r));
    }
  });
  for (uint32_t k = 0; k < regs->size; ++k) {
    auto* r = reinterpret_cast<VirtualReg*>(regs->data[k]);
    entered.Clear();
    hasPhi.Clear();
    for (uint32_t d = 0; r->defs && d < r->defs->size; ++d) {
      auto* def = reinterpret_cast<IrInst*>(r->defs->data[d]);
      if (!def || !Live(def)) continue;
      entered.Insert(def->block->id);
      if (!onList.Contains(def->block->id)) {
        work->Append(W(def->block));
        onList.Insert(def->block->id);
      }
    }
    const bool spans = RegisterSpansSubroutines(r);
    while (work->size) {
      IrBlock* d = BlockAt(work, --work->size);
      onList.Remove(d->id);
      if (!d->functionEntry) continue;
      // A definition inside a subroutine is a definition at each of its calls.
      if (spans && d->functionEntry->IsSubrEntry()) {
        GrowArray* callers = static_cast<SubrEntryBlock*>(d->functionEntry)->callers;
        for (uint32_t k = 0; callers && k < callers->size; ++k) {
          IrBlock* call = BlockAt(callers, k);
          if (!call || call->id >= universe || entered.Contains(call->id)) continue;
          entered.Insert(call->id);
          if (!onList.Contains(call->id)) {
            work->Append(W(call));
            onList.Insert(call->id);
          }
        }
      }
      for (uint32_t f = 0; f < d->dominanceFrontier->size; ++f) {
        IrBlock* front = BlockAt(d->dominanceFrontier, f);
        if (hasPhi.Contains(front->id)) continue;
        if (!front->pendingPhis) front->pendingPhis = GrowArray::Create(arena, 2);
        front->pendingPhis->Append(W(r));
        if (!entered.Contains(front->id)) {
          entered.Insert(front->id);
          if (!onList.Contains(front->id)) {
            work->Append(W(front));
            onList.Insert(front->id);
          }
        }
        hasPhi.Insert(front->id);
      }
    }
  }
}

void ShaderGraph::MakePendingPhis(IrBlock* b) {
  CompileContext& c = *context;
  while (b->pendingPhis && b->pendingPhis->size) {
    auto* r = reinterpret_cast<VirtualReg*>(b->pendingPhis->data[--b->pendingPhis->size]);
    IrInst* phi = IrInst::Create(kIrOpPhi, c);
    phi->BindOperandReg(0, r);
    if (r->type == 49) phi->ops[0].SetSelector(MakeSelector(0, 1, 1, 1));
    const uint32_t n = b->PredecessorCount();
    for (uint32_t s = 1; s <= n; ++s) phi->EnsureOperand(s)->def = nullptr;
    phi->sourceCount = n;
    r->AddDef(phi, c);
    b->PrependInstr(phi);
    OwnContext(phi, c);
  }
  b->flags |= kBlockPhisMade;
}

bool ShaderGraph::PropagateCopy(IrInst* i, IrBlock* b) {
  CompileContext& c = *context;
  if (!c.OptionOn(7) || !i->IsSimpleMoveForAlloc() || i->TestFlag(kInstInFixedList)) return false;
  VirtualReg* d = i->OperandReg(0);
  if (!d || !RegTypeIsAllocatable(i->OperandRegType(0))) return false;
  IrInst* def = i->SourceDef(1);
  const int32_t sourceType = def ? def->OperandRegType(0) : i->OperandRegType(1);
  if (RegTypeFlagBit6(sourceType) || sourceType == 54) return false;
  // A move into an allocatable physical register is the only way that register gets its value.
  if (d->flags & kRegFixed) return false;
  if (int32_t(copyCount) >= c.copyLimit) return false;
  ValueContext* v = SourceValue(i, 1, b, c);
  if (!v || !v->instruction) return false;
  // A move of a read through the loop counter is the read: its source stands for the index
  // derivation, which a reader of the move's register (a loop phi, say) would take for the value.
  if (v->instruction->Opcode() == kIrOpCounterIndex) return false;
  // In a subroutine a copy of a value from outside it stays: the register would otherwise seem to
  // hold its caller's value, and each later call would take it from that call's own register.
  const IrBlock* from = v->instruction->block;
  if (b->functionEntry && b->functionEntry->IsSubrEntry() && from && from->functionEntry != b->functionEntry)
    return false;
  b->AddLiveReg(d, v);
  if (i->TestFlag(kInstPinned)) {
    AppendPendingItem(W(v->instruction));
    v->instruction->SetFlag(kInstPinned);
  }
  d->RemoveDef(i);
  i->Remove(c);
  ++copyCount;
  return true;
}

// A phi all of whose edges bring one value defined in the same subroutine (or both in the main
// program) is that value: every walk of the block sees the same definition on every edge.
bool ShaderGraph::RemovePhiOfOneValue(IrInst* phi, IrBlock* b) {
  CompileContext& c = *context;
  if (int32_t(phiRemoveCount) >= c.phiLimit || !phi->AllPhiSourcesSame()) return false;
  IrInst* d = phi->SourceDef(1);
  VirtualReg* r = phi->OperandReg(0);
  if (!r || !d->block || d->block->functionEntry != b->functionEntry) return false;
  ValueContext* v = nullptr;
  if (phi->valueContexts[0] && phi->valueContexts[0]->size > 1)
    v = reinterpret_cast<ValueContext*>(*phi->valueContexts[0]->At(1));
  if (!v || v->instruction != d) v = OwnContext(d, c);
  if (!v) return false;
  b->AddLiveReg(r, v);
  r->RemoveDef(phi);
  phi->Remove(c);
  ++phiRemoveCount;
  return true;
}

void ShaderGraph::RenameSsa() {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  ++traversalStamp;
  passCounter += 5 * c.nextInstrId;
  sourceFlagByte = 0;
  const bool keepUses = KeepsUseLists();
  // Frames of the walk: the block, the children taken so far, the block's caller index before
  // the frame, the frame of the innermost call the block is walked under (-1: none), the number
  // of calls it is under, and whether the frame is a call that enters its subroutine. The walk
  // goes from an entered call into its subroutine, and from the subroutine's exit on to the call's
  // dominator-tree children, so everything after a call is walked inside the call's frames.
  GrowArray* fBlock = GrowArray::Create(arena, 16);
  GrowArray* fTaken = GrowArray::Create(arena, 16);
  GrowArray* fPrevCaller = GrowArray::Create(arena, 16);
  GrowArray* fCall = GrowArray::Create(arena, 16);
  GrowArray* fDepth = GrowArray::Create(arena, 16);
  GrowArray* fEnters = GrowArray::Create(arena, 16);
  // Per block id: the value-numbering scope a SUBR_ENTRY's body looks no further down than.
  const uint32_t universe = c.blockCounter + 1;
  auto* entryScope = static_cast<int32_t*>(arena->AllocZeroed(universe, sizeof(int32_t)));
  const bool numbering = c.OptionOn(9);
  if (numbering) {
    StartValueTables(c);
    valueTables->branchFacts = GrowArray::Create(arena, 16);
    valueTables->factReaders = GrowArray::Create(arena, 16);
    if (c.target) {
      c.target->CreateLiteralRegisters(c);
      c.target->InitLiteralRegisters(c);
    }
  }
  // Subroutine bodies are walked once per call; a budget keeps many calls of calls finite.
  const uint64_t budget = uint64_t(universe) * 64 + 1024;
  uint64_t steps = 0;

  const bool constantMoves = numbering && c.OptionOn(11);
  auto fillSuccessorPhis = [&](IrBlock* b) {
    for (uint32_t k = 0; k < b->successors->size; ++k) {
      IrBlock* s = BlockAt(b->successors, k);
      if (!s) continue;
      int32_t p = s->PredecessorIndex(b);
      if (p < 0) continue;
      MakePendingPhis(s);
      for (IrInst* phi = s->startMarker->NextInst(); phi && phi != s->endMarker && phi->IsPhi();
           phi = phi->NextInst()) {
        VirtualReg* r = phi->OperandReg(0);
        if (!phi->TestFlag(kInstLinked) || !r) continue;
        ValueContext* v = r->ReachingValue(b, c);
        if (v && v->instruction && constantMoves && s->IsLoopHeader()) {
          IrInst* moved = MoveLoopEntryConstants(*this, b, v->instruction);
          if (moved != v->instruction) v = OwnContext(moved, c);
        }
        if (uint32_t(p) + 1 > phi->sourceCount) phi->sourceCount = uint32_t(p) + 1;
        phi->SetSourceDefRaw(uint32_t(p) + 1, v ? v->instruction : nullptr);
        OwnContext(phi, c);
        *phi->valueContexts[0]->At(uint32_t(p) + 1) = W(v);
        if (RegTypeIsAllocatable(phi->OperandRegType(0)) && !IsFixedDef(phi))
          phi->SetOperandNumberType(0, int32_t(phi->id), 0);
      }
    }
  };

  // Returns the block in front of b when b was a decided if header that is gone.
  auto visit = [&](IrBlock* b, bool entersCall, IrBlock* parent) -> IrBlock* {
    b->visitStamp = traversalStamp;
    MakePendingPhis(b);
    if (numbering) TakeBranchFacts(b, c);
    int32_t lowest = 0;
    if (b->functionEntry && b->functionEntry->IsSubrEntry() && b->functionEntry->id < universe)
      lowest = entryScope[b->functionEntry->id];
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker;) {
      IrInst* next = i->NextInst();
      if (!i->TestFlag(kInstLinked) || i->DescHas(kFb1, 0x08 | 0x10)) {
        i = next;
        continue;
      }
      RecordBlockFlags(b, i);
      ValueContext* own = OwnContext(i, c);
      RenameDestination(i);
      if (i->IsPhi() && numbering && RemovePhiOfOneValue(i, b)) {
        i = next;
        continue;
      }
      if (!i->IsPhi()) {
        if (PropagateCopy(i, b)) {
          i = next;
          continue;
        }
        bool fold = c.OptionOn(8);
        for (uint32_t s = 1; s <= i->sourceCount; ++s) {
          ValueContext* v = SourceValue(i, s, b, c);
          if (!v || !v->instruction) continue;
          IrInst* def = v->instruction;
          if (fold && (fold = FoldCopyIntoUse(i, s, def, this))) def = def->SourceDef(1);
          i->SetSourceDef(s, def, keepUses);
          if (numbering) ReadThroughFact(own, s, v, def, valueTables);
          if (def->DescHas(kFb3, 0x02)) sourceFlagByte = 1;
        }
      }
      // Option 18 expands a dot product in place into pieces after it, which the walk then reaches.
      IrListNode* before = i->prev;
      const bool dot = IsDotProduct(i->Opcode());
      auto expanded = [&] { return dot && !IsDotProduct(i->Opcode()); };
      if (numbering && ValueNumberInstr(int32_t(valueTables->scopes->size) - 1, lowest, &own) == 1) {
        i = expanded() ? static_cast<IrInst*>(before->next) : next;
        continue;
      }
      if (IrBlock* front = numbering ? FoldDecidedHeader(*this, b, i, parent) : nullptr) return front;
      if (VirtualReg* d = i->OperandReg(0)) b->AddLiveReg(d, own);
      i = expanded() ? i->NextInst() : next;
    }
    // An entered call's successors take their values after the subroutine has run.
    if (!b->IsExit() && !b->IsSubrExit() && !entersCall) fillSuccessorPhis(b);
    if (b->functionEntry && b->functionEntry->IsSubrEntry()) b->CollectRegisterValues();
    return nullptr;
  };

  // The position of the call of frame f in its subroutine's caller list (-1 outside calls).
  auto positionOf = [&](const IrBlock* b) -> int32_t {
    auto* call = static_cast<const CallBlock*>(b);
    GrowArray* callers = call->callee ? call->callee->callers : nullptr;
    for (uint32_t k = 0; callers && k < callers->size; ++k)
      if (callers->data[k] == W(call)) return int32_t(k);
    return -1;
  };
  auto callerPosition = [&](int32_t f) { return f < 0 ? -1 : positionOf(BlockAt(fBlock, uint32_t(f))); };

  auto enter = [&](IrBlock* b, int32_t call, uint32_t depth) {
    if (++steps > budget) c.Fail(kIcNotImplemented, int32_t(skippedCalls));
    const int32_t prev = b->callerIndex;
    b->callerIndex = callerPosition(call);
    EnterValueScope(b);
    if (b->IsSubrEntry()) {
      b->dominatorDepth = 0;
      if (b->id < universe && numbering) entryScope[b->id] = int32_t(valueTables->scopes->size) - 1;
    } else {
      b->dominatorDepth = b->immediateDominator ? b->immediateDominator->dominatorDepth + 1 : 0;
    }
    SubrEntryBlock* callee = b->IsCallBlock() ? static_cast<CallBlock*>(b)->callee : nullptr;
    const bool enters = callee && callee->partner && callee->immediateDominator && depth < 32 && positionOf(b) >= 0;
    IrBlock* parent = fBlock->size ? BlockAt(fBlock, fBlock->size - 1) : nullptr;
    IrBlock* front = nullptr;
    if (b->visitStamp == traversalStamp) b->PushRegisterValues();
    else front = visit(b, enters, parent);
    if (front) {
      // The header is gone: its parent takes the taken arm in the same child slot, next.
      LeaveValueScope();
      fillSuccessorPhis(front);
      --fTaken->data[fBlock->size - 1];
      return;
    }
    fBlock->Append(W(b));
    fTaken->Append(0);
    fPrevCaller->Append(uintptr_t(uint32_t(prev)));
    fCall->Append(uintptr_t(uint32_t(call)));
    fDepth->Append(depth);
    fEnters->Append(enters ? 1 : 0);
    // The call word counts the walks inside the call: values of the subroutine are its own while
    // it is above zero, and leave through a copy after the call once it is back to zero.
    if (enters) ++static_cast<CallBlock*>(b)->word;
    if (b->IsSubrExit() && call >= 0) --static_cast<CallBlock*>(BlockAt(fBlock, uint32_t(call)))->word;
    if (callee && !enters) ++skippedCalls;
    // A subroutine walked before takes this call's values into its entry's phis here; on its
    // first walk its reads make those phis themselves.
    if (enters && callee->visitStamp == traversalStamp) {
      const int32_t at = positionOf(b);
      for (IrInst* phi = callee->startMarker->NextInst(); phi && phi != callee->endMarker && phi->IsPhi();
           phi = phi->NextInst()) {
        VirtualReg* r = phi->OperandReg(0);
        if (!phi->TestFlag(kInstLinked) || !r) continue;
        ValueContext* v = r->ReachingValue(b, c);
        phi->EnsureOperand(uint32_t(at) + 1);
        if (phi->sourceCount < callee->callers->size) phi->sourceCount = callee->callers->size;
        phi->SetSourceDefRaw(uint32_t(at) + 1, v ? v->instruction : nullptr);
        if (RegTypeIsAllocatable(phi->OperandRegType(0)) && !IsFixedDef(phi))
          phi->SetOperandNumberType(0, int32_t(phi->id), 0);
      }
    }
  };

  if (entryBlock) enter(entryBlock, -1, 0);
  while (fBlock->size) {
    const uint32_t f = fBlock->size - 1;
    IrBlock* b = BlockAt(fBlock, f);
    const uint32_t k = uint32_t(fTaken->data[f]);
    const int32_t call = int32_t(uint32_t(fCall->data[f]));
    const uint32_t depth = uint32_t(fDepth->data[f]);
    IrBlock* child = nullptr;
    int32_t childCall = call;
    uint32_t childDepth = depth;
    if (fEnters->data[f]) {
      if (k == 0) child = static_cast<CallBlock*>(b)->callee;
      childCall = int32_t(f);
      childDepth = depth + 1;
    } else if (b->IsSubrExit() && call >= 0) {
      // Back from the subroutine: on below the call, in the call's own function.
      auto* from = BlockAt(fBlock, uint32_t(call));
      if (k == 0) fillSuccessorPhis(from);
      GrowArray* children = from->dominatorChildren;
      const uint32_t n = children ? children->size : 0;
      if (k < n) child = BlockAt(children, k == 0 ? 0 : n - k);
      childCall = int32_t(uint32_t(fCall->data[uint32_t(call)]));
      childDepth = uint32_t(fDepth->data[uint32_t(call)]);
    } else if (!b->IsExit() && !b->IsSubrExit()) {
      GrowArray* children = b->dominatorChildren;
      const uint32_t n = children ? children->size : 0;
      // The first child, then the others from the last to the second.
      if (k < n) child = BlockAt(children, k == 0 ? 0 : n - k);
    }
    if (child) {
      fTaken->data[f] = k + 1;
      enter(child, childCall, childDepth);
      continue;
    }
    b->PopRegisterValues();
    LeaveValueScope();
    b->callerIndex = int32_t(uint32_t(fPrevCaller->data[f]));
    if (fEnters->data[f]) --static_cast<CallBlock*>(b)->word;
    if (b->IsSubrExit() && call >= 0) ++static_cast<CallBlock*>(BlockAt(fBlock, uint32_t(call)))->word;
    for (GrowArray* a : {fBlock, fTaken, fPrevCaller, fCall, fDepth, fEnters}) a->RemoveAt(f);
  }
  // A subroutine no walked call reaches keeps unbound sources, and an unwalked call leaves its
  // slot of the entry phis empty: both count as calls not entered.
  ForEachBlock(*this, [&](IrBlock* b) {
    if (b->visitStamp == traversalStamp) return;
    if (b->IsSubrEntry() || (b->IsCallBlock() && static_cast<CallBlock*>(b)->callee)) ++skippedCalls;
  });
  if (numbering) EndBranchFacts(c);
  flags[0] |= kGraphRenamed | kGraphSsa;
  if (entryBlock && exitBlock) InsertRegionPadBlocks(entryBlock, exitBlock);
}

namespace {

bool IsCounterType(int32_t type) { return (RegTypeClassWord(type) & 0xF) == 1; }

// In SSA form a source's register type is its definition's destination type.
bool ReadsCounterRegister(const IrInst* i) {
  if (i->Opcode() == kIrOpLoopControl) return false;
  for (uint32_t s = 0; s <= i->sourceCount; ++s) {
    if (IsCounterType(i->OperandRegType(s)) || (i->OperandReg(s) && IsCounterType(i->OperandReg(s)->type))) return true;
    if (const IrInst* d = s ? i->SourceDef(s) : nullptr; d && IsCounterType(d->OperandRegType(0))) return true;
  }
  return false;
}

bool HoistCandidate(const IrInst* i) {
  const VirtualReg* d = i->OperandReg(0);
  if (!i->TestFlag(kInstLinked) || i->IsPhi() || !i->sourceCount || !d || !RegTypeIsAllocatable(d->type)) return false;
  if (IsFixedDef(i) || i->TestFlag(kInstPinnedDef) || IsCounterType(d->type)) return false;
  // Moves stay where they are: they are the copies that allocation joins with their sources.
  if (i->IsMoveLike() || i->DescHas(kFb1, 0x08 | 0x10)) return false;
  return !ReadsCounterRegister(i);
}

bool PhiOfReads(const IrBlock* header, const IrInst* i) {
  for (IrInst* p = header->startMarker->NextInst(); p && p != header->endMarker && p->IsPhi(); p = p->NextInst())
    for (uint32_t s = 1; s <= p->sourceCount; ++s)
      if (p->SourceDef(s) == i) return true;
  return false;
}

}  // namespace

void ShaderGraph::HoistLoopInvariants() {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  GrowArray* stack = GrowArray::Create(arena, 16);
  GrowArray* headers = GrowArray::Create(arena, 8);
  if (entryBlock) stack->Append(W(entryBlock));
  uint32_t steps = 0;
  while (stack->size) {
    IrBlock* b = BlockAt(stack, --stack->size);
    if (++steps > c.blockCounter + 1) c.Fail(kIcInternalCheck);
    for (uint32_t k = b->dominatorChildren->size; k-- > 0;) stack->Append(b->dominatorChildren->data[k]);
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker;) {
      IrInst* next = i->NextInst();
      if (!HoistCandidate(i)) {
        i = next;
        continue;
      }
      // Up the dominator tree to the first block that defines a source, or a call.
      headers->size = 0;
      IrBlock* below = b;
      IrBlock* target = b;
      for (IrBlock* x = b; x; below = x, x = x->immediateDominator) {
        bool defines = false;
        for (uint32_t s = 1; s <= i->sourceCount && !defines; ++s)
          defines = i->SourceDef(s) && i->SourceDef(s)->block == x;
        // A subroutine's instructions stay in it: above its entry lies the caller's exit chain.
        if (defines || x->IsCallBlock() || x->IsSubrEntry()) {
          target = x->IsLoopHeader() ? below : x;
          break;
        }
        if (x->IsLoopHeader()) headers->Append(W(x));
        target = x;
      }
      bool readByPhi = false;
      for (uint32_t h = 0; h < headers->size && !readByPhi; ++h) readByPhi = PhiOfReads(BlockAt(headers, h), i);
      if (target != b && !readByPhi && target->nestLevel < b->nestLevel) {
        i->Unlink();
        target->AppendInstr(i);
        i->SetFlag(kInstLinked);
        ++hoistCount;
      }
      i = next;
    }
  }
}

void ShaderGraph::EnterSsa() {
  if (!entryBlock) return;
  if (!globalNames) MarkFunctionsAndGlobals();
  // Subroutines hang below the exit through the chain, so that the dominator walk numbers them.
  if (subroutineList && subroutineList->size && exitBlock) EnsureSubroutineChain();
  // Calls kept in the IR (the reader inlines only under option 5's attempt switch) cannot recurse.
  if (SubrEntryBlock* r = FindRecursiveSubroutine(*this)) context->Fail(kIcTranslate, int32_t(r->label));
  RemoveUnreachableBlocks();
  ComputeDominators();
  for (IrBlock* b = exitBlock; b; b = b->immediateDominator) b->flags |= kBlockDominatesExit;
  PlacePhis();
  globalNames->ClearAll();
  RenameSsa();
  if (context->retry.s20) {
    ComputeNestLevels();
    HoistLoopInvariants();
  }
  ResetSourceBindings();
  if (context->target) context->target->AfterSsaEntry(this);
  // A call left unwalked (recursion, or calls nested past 32) leaves its entry phis without
  // this caller's values; compiling on would read garbage.
  if (skippedCalls) context->Fail(kIcNotImplemented, int32_t(skippedCalls));
}

void ShaderGraph::RemoveRedundantPhis() {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  GrowArray* work = GrowArray::Create(arena, 16);
  BitVector* queued = BitVector::Create(c.nextInstrId + 1, arena);
  ForEachBlock(*this, [&](IrBlock* b) {
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst()) {
      if (!i->IsPhi() || !i->TestFlag(kInstLinked) || i->id > c.nextInstrId) continue;
      work->Append(W(i));
      queued->Set(i->id);
    }
  });
  while (work->size && int32_t(redundantPhiCount) < c.redundantPhiLimit) {
    auto* f = reinterpret_cast<IrInst*>(work->data[--work->size]);
    queued->Clear(f->id);
    IrInst* d = f->UniquePhiSource();
    // The users are found through the use list; without one the phi cannot be replaced safely.
    if (!f->TestFlag(kInstLinked) || !d || !f->uses) continue;
    while (f->uses->size) {
      auto* u = reinterpret_cast<IrInst*>(f->uses->data[0]);
      bool rebound = false;
      for (uint32_t s = 1; s <= u->sourceCount; ++s) {
        if (u->SourceDef(s) != f) continue;
        u->SetSourceDef(s, d, true);
        rebound = true;
      }
      // A user that does not read the phi any more leaves the list all the same.
      if (!rebound || (f->uses->size && f->uses->data[0] == W(u))) f->uses->RemoveValue(W(u));
      if (u->IsPhi() && u != f && u->id <= c.nextInstrId && !queued->Test(u->id)) {
        work->Append(W(u));
        queued->Set(u->id);
      }
    }
    if (VirtualReg* r = f->OperandReg(0)) r->RemoveDef(f);
    f->Remove(c);
    ++redundantPhiCount;
  }
}

// Hashed value numbering over the block components: a loop's blocks are numbered with optimistic
// tables until nothing changes, then once more with the valid tables; the elimination then removes
// instructions equal to one in a dominating block.
#include <algorithm>
#include <cstring>
#include <new>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "value_context.h"
#include "worklist.h"

namespace {

// Works in two halves that meet in the value numbers stored on each instruction's context.
// HashedValuePass sorts a component's blocks into reverse postorder and gives them to
// NumberComponent, which goes through NumberBlock to NumberInstr. EliminateRedundant comes
// afterwards: it walks the dominator tree and compares the stored numbers, so an instruction
// without a numbered context is never replaced. graph->valueTables decides which tables a lookup
// uses and must point at the valid ones again once the optimistic iterations end. A removed
// instruction keeps a pointer to its replacement in ops[0].def, and later readers are rebound
// through it.
uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
template <typename T>
T* As(uintptr_t w) { return reinterpret_cast<T*>(w); }

// Sources can still point at removed instructions, so a non-null definition alone does not mean
// the instruction is in a block.
bool Live(const IrInst* i) { return i && i->TestFlag(kInstLinked) && i->block; }

template <typename F>
void ForEachInstr(IrBlock* b, F f) {
  for (IrInst* in = b->startMarker ? b->startMarker->NextInst() : nullptr; in && in != b->endMarker;) {
    // The successor is read before f runs, since f may unlink the instruction.
    IrInst* next = in->NextInst();
    if (Live(in)) f(in);
    in = next;
  }
}

ValueContext* EntryContext(const IrInst* I, const CompileContext& c) {
  (void)c;
  return I->ValueContextAt(0);
}

void ClearContextLists(IrBlock* b) {
  ForEachInstr(b, [](IrInst* in) {
    for (GrowArray* list : in->valueContexts)
      if (list) list->size = 0;
  });
}

// In an optimistic iteration a phi source whose definition is not numbered yet (a back edge seen
// first) may still turn out equal to the others: the phi takes the value its numbered sources
// agree on in every component.
bool OptimisticPhiValue(ValueContext* v, const CompileContext& c) {
  IrInst* I = v->instruction;
  int32_t common[4] = {0, 0, 0, 0};
  const ValueContext* from[4] = {};
  uint32_t fromComponent[4] = {};
  for (uint32_t j = 1; j <= I->sourceCount && j < v->slotCount; ++j) {
    const IrInst* d = I->SourceDef(j);
    const ValueContext* dv = d && d->TestFlag(kInstLinked) ? EntryContext(d, c) : nullptr;
    // A source without a number is passed over, not counted as a difference. With one source
    // numbered n and a back edge not yet numbered, the phi takes n; if a later iteration numbers
    // the back edge m, the comparison below fails and the phi goes through the ordinary lookup.
    if (!dv || !dv->numbered) continue;
    for (uint32_t k = 0; k < 4; ++k) {
      const int32_t x = v->values[j][k];
      // Zero stands for "no source seen yet" in this component, and the first numbered source also
      // supplies the register and component to copy from.
      if (common[k] == 0) {
        common[k] = x;
        from[k] = dv;
        const uint8_t s = I->Operand(j)->selector[k];
        fromComponent[k] = s < 4 ? s : k;
      } else if (common[k] != x) {
        return false;
      }
    }
  }
  // A component that no source filled, or whose number lies strictly between the two limits,
  // rejects the whole phi. The result is written only after all four components pass, so a false
  // return leaves it untouched.
  for (uint32_t k = 0; k < 4; ++k)
    if (common[k] == 0 || (common[k] > kFirstConstValue && common[k] < kFirstComputedValue)) return false;
  for (uint32_t k = 0; k < 4; ++k) {
    v->result.CopyComponent(from[k]->dest, k, fromComponent[k]);
    v->result.value[k] = common[k];
    v->knownValue[k] = common[k] >= kFirstComputedValue ? FindValueByNumber(*v->context, common[k]) : nullptr;
  }
  return true;
}

}  // namespace

// ---- state ----

HashedValueState::HashedValueState(ShaderGraph* g)
    : optimisticOps(nullptr), validOps(nullptr), valid(nullptr), optimistic(nullptr), bucketCount(0), mode(0),
      graph(g), context(g->context), foldWord(0), block(nullptr), optimisticIteration(false),
      iterationCap(0), optimisticIterations(0), maxIterations(0), cappedComponents(0), blocksNumbered(0), removed(0) {
  CompileContext& c = *context;
  c.ResetValueNumbering();
  valid = StartValueTables(c);
  if (c.target) {
    c.target->CreateLiteralRegisters(c);
    c.target->InitLiteralRegisters(c);
  }
  bucketCount = g->CountInstrs();
  validOps = NewScopeTables(c, bucketCount);
  // Scopes left by StartValueTables are dropped, which makes validOps the single scope at index 0,
  // the index NumberInstr gives every context.
  valid->scopes->size = 0;
  valid->scopes->Append(W(validOps));
  g->hashedValueState = this;
}

// Called at the start of each optimistic iteration: fresh tables forget the guesses entered by the
// previous one, while the numbers on the instruction contexts remain and are what the next
// iteration is compared with.
void HashedValueState::MakeOptimisticTables() {
  CompileContext& c = *context;
  optimistic = NewValueTables(c);
  optimistic->fallback = valid;
  optimisticOps = NewScopeTables(c, bucketCount);
  optimistic->scopes->Append(W(optimisticOps));
  graph->valueTables = optimistic;
}

void HashedValueState::UseValidTables() {
  graph->valueTables = valid;
  optimistic = nullptr;
  optimisticOps = nullptr;
}

// A component that does not settle within its block count plus two iterations is numbered by the
// valid iteration alone: its loop-carried phis then get values of their own, which is sound.
void HashedValueState::NumberComponent(GrowArray* blocks) {
  CompileContext& c = *context;
  if (blocks->size == 1) {
    NumberBlock(As<IrBlock>(blocks->data[0]));
    return;
  }
  // Every iteration restarts the counter here. Without that, an unchanged loop would get new
  // numbers each time and the comparison in NumberInstr would never report it as settled.
  const int32_t c0 = c.valueNumberCounter;
  int32_t cmax = c0;
  // A component of 3 blocks gets at most 5 iterations unless iterationCap is set.
  const uint32_t cap = iterationCap ? iterationCap : blocks->size + 2;
  uint32_t iterations = 0;
  bool settled = false;
  optimisticIteration = true;
  while (iterations < cap && !settled) {
    MakeOptimisticTables();
    c.valueNumberCounter = c0;
    bool changed = false;
    // The compound assignment does not short-circuit, so the remaining blocks are still numbered
    // after the first change.
    for (uint32_t i = 0; i < blocks->size; ++i) changed |= NumberBlock(As<IrBlock>(blocks->data[i]));
    ++iterations;
    cmax = std::max(cmax, c.valueNumberCounter);
    settled = !changed;
  }
  optimisticIteration = false;
  optimisticIterations += iterations;
  maxIterations = std::max(maxIterations, iterations);
  UseValidTables();
  // Numbering goes on from the highest count any iteration reached, so new values cannot share a
  // number with an optimistic one. If the counter started at 100 and two iterations ended at 130
  // and 124, it continues from 130.
  c.valueNumberCounter = cmax;
  if (!settled) {
    ++cappedComponents;
    // Numbers from an unfinished iteration are guesses; they are cleared so that the valid
    // iteration does not find them on the contexts.
    for (uint32_t i = 0; i < blocks->size; ++i) ClearContextLists(As<IrBlock>(blocks->data[i]));
  }
  for (uint32_t i = 0; i < blocks->size; ++i) NumberBlock(As<IrBlock>(blocks->data[i]));
}

bool HashedValueState::NumberBlock(IrBlock* b) {
  block = b;
  ++blocksNumbered;
  bool changed = false;
  // Folding operands changes the code itself, so it waits until the numbers are no longer guesses.
  const bool fold = !optimisticIteration && !context->UseAltValueLists() && !graph->KeepsUseLists();
  ForEachInstr(b, [&](IrInst* in) {
    if (fold) graph->FoldConstantOperands(in, &foldWord);
    // Tested again because the fold just above may have unlinked the instruction.
    if (Live(in)) changed |= NumberInstr(in);
  });
  return changed;
}

// Builds the key, simplifies, looks the value up and stores it. True means that the instruction
// had no number before or that one of its four component numbers changed, which is what keeps the
// optimistic loop going.
bool HashedValueState::NumberInstr(IrInst* I) {
  CompileContext& c = *context;
  if (!Live(I) || I->DescHas(kFb1, 0x08 | 0x10)) return false;
  ValueContext* v = ValueContext::Create(I, kSelIdentity, c);
  v->Init(I, c);
  v->scopeIndex = v->lowestScope = 0;
  const bool phi = I->IsPhi();
  if (I->Opcode() != 131) {
    for (uint32_t j = 1; j <= I->sourceCount; ++j) {
      const IrInst* d = I->SourceDef(j);
      if (d && d->DescHas(kFb4, 0x02) && !Live(d)) I->BypassDeadSelect(j);
    }
    // The key is derived from the sources, so it is rebuilt after the dead selects are bypassed
    // and again after each step that reports a change.
    v->RebuildKey();
    if (v->OrderCommutativeSources()) v->RebuildKey();
    // Rewriting simplification is limited to valid iterations; an optimistic one takes the
    // evaluating branch below instead.
    const bool light = !optimisticIteration && c.retry.sWorklist && !c.UseAltValueLists();
    if (light && LightSimplify(v)) v->RebuildKey();
    ComponentValues frame;
    std::memset(&frame, 0, sizeof(frame));
    for (uint8_t& f : frame.flags) f = 1;
    if (!phi) {
      if (light) {
        v->FoldConstantResult(&frame);
      } else {
        uint8_t clampChanged = 0;
        v->EvaluateConstantResult(&frame, &clampChanged);
      }
    }
  } else {
    v->RebuildKey();
  }
  if (!Live(I)) return false;
  if (optimisticIteration) {
    // The order matters: first the phi guess, then the optimistic tables, then the valid ones,
    // each without forcing an entry. The forced call comes last, after valueTables is back on the
    // optimistic tables, so a guess does not land in the valid ones.
    if (!(phi && OptimisticPhiValue(v, c)) && !v->FindOrComputeResult(graph, false)) {
      // An operation the valid tables already know keeps its valid value.
      graph->valueTables = valid;
      ValueContext* hit = v->FindOrComputeResult(graph, false);
      graph->valueTables = optimistic;
      if (!hit) v->FindOrComputeResult(graph, true);
    }
  } else {
    v->FindOrComputeResult(graph, true);
  }
  const ValueContext* before = EntryContext(I, c);
  int32_t old[4];
  const bool had = before && before->numbered;
  // Copied out before StoreDestValues, which may overwrite the context these numbers are read
  // from.
  if (had) std::memcpy(old, before->dest.value, sizeof(old));
  v->ComputePreviousValues();
  v->StoreDestValues();
  return !had || std::memcmp(old, v->dest.value, sizeof(old)) != 0;
}

bool HashedValueState::LightSimplify(ValueContext* v) {
  bool changed = v->CleanMoveAndClamp();
  changed |= v->ForwardStoredValues();
  if (!v->instruction->IsPhi()) changed |= v->SimplifyModifiersAndConstants();
  return changed;
}

// Follows ops[0].def from a removed instruction to its replacement: if a gave way to b and b later
// to c, a leads to c. The chain can end at null or at an instruction that is not live, so callers
// check the result.
IrInst* HashedValueState::LiveReplacement(IrInst* R) {
  // A replacement chain is acyclic by construction; the bound only guards a corrupted one.
  for (uint32_t guard = 0; R && !Live(R) && R->ops[0].def && guard < 1u << 20; ++guard) R = R->ops[0].def;
  return R;
}

// Searches X and then its dominators upwards. In X itself the list holds just the instructions
// already walked, so a match there comes before I.
IrInst* HashedValueState::FindDominatingEqual(IrInst* I, IrBlock* X, GrowArray** numbered) {
  CompileContext& c = *context;
  const ValueContext* v = EntryContext(I, c);
  const uint32_t op = I->Opcode();
  if (!v || !v->numbered || I->DescHas(kFb1, 0x20 | 0x40) || op == 270 || op == 287) return nullptr;
  const bool phi = I->IsPhi();
  for (IrBlock* b = X; b; b = b->immediateDominator) {
    const GrowArray* list = numbered[b->id];
    for (uint32_t i = 0; list && i < list->size; ++i) {
      IrInst* R = As<IrInst>(list->data[i]);
      const ValueContext* r = EntryContext(R, c);
      if (!r || !r->numbered) continue;
      if (!ValueContext::DestValuesEqual(r, v)) continue;
      // A phi is not replaced by a phi of another block, even when their numbers agree.
      if (phi && R->IsPhi() && R->block != I->block) return nullptr;
      return R;
    }
    // Tested after the block's own list, so a subroutine entry or call block still offers its
    // instructions but nothing above it does. A phi looks no further than its own block.
    if (phi || b->IsSubrEntry() || b->IsCallBlock()) return nullptr;
    if (b->immediateDominator == b) break;
  }
  return nullptr;
}

namespace {

void RebindDeadSources(IrInst* I, CompileContext& c) {
  const bool keep = c.graph->KeepsUseLists();
  for (uint32_t j = 1; j <= I->sourceCount; ++j) {
    IrInst* d = I->SourceDef(j);
    if (!d || Live(d)) continue;
    IrInst* r = HashedValueState::LiveReplacement(d);
    if (!r || r == d || !Live(r)) continue;
    // A trailing source has its own setter; the other slots go through SetSourceDef.
    if (j == I->sourceCount && I->TestFlag(kInstTrailingSource)) I->SetTrailingSource(r, keep);
    else I->SetSourceDef(j, r, keep);
  }
}

// Equal numbers are not enough for removal: these instructions stay even when a dominating equal
// exists.
bool Removable(const IrInst* I) {
  const uint32_t op = I->Opcode();
  if (I->IsMoveLike() && I->SourceDef(1) && I->SourceDef(1)->DescHas(kFb4, 0x02)) return false;
  if (I->DescHas(kFb2, 0x08) && I->OperandRegType(0) != 65) return false;
  return !(op >= 400 && op <= 402) && !I->TestFlag(kInstPinned);
}

}  // namespace

// Dominator-tree children in reverse postorder, each list rebuilt once per call: an if footer goes
// last so that both arms come before the code after the join, any other child goes first.
void HashedValueState::BuildDomChildren() {
  ShaderGraph* g = graph;
  g->InvalidateOrders();
  g->EnsureOrders();
  // The dominators of the graph as it is now, not as an earlier pass left it.
  g->ComputeDominators();
  const int32_t stamp = ++g->traversalStamp;
  // Walking the postorder array from its end gives reverse postorder.
  for (uint32_t i = g->orderCount; i >= 1; --i) {
    IrBlock* b = g->postorder[i];
    IrBlock* d = b->immediateDominator;
    if (b == g->entryBlock || !d || d == b || d->IsExit() || d->IsSubrExit()) continue;
    GrowArray* list = d->dominatorChildren;
    if (d->visitStamp != stamp) {
      d->visitStamp = stamp;
      list->size = 0;
    }
    // For a header whose arms T and E and footer F arrive in that order, the list grows as T, then
    // E T, then E T F.
    if (b->IsIfFooter() || !list->size) list->Append(W(b));
    else *list->InsertAt(0) = W(b);
  }
}

// Phi sources that read instructions removed after the phi was reached (along back edges).
void HashedValueState::RebindLoopPhis(IrBlock* header) {
  ForEachInstr(header, [&](IrInst* I) {
    if (I->IsPhi()) RebindDeadSources(I, *context);
  });
}

void HashedValueState::EliminateRedundant() {
  CompileContext& c = *context;
  ShaderGraph* g = graph;
  BuildDomChildren();
  uint32_t maxId = 0;
  for (IrListNode* n = g->blocks.head.next; n && n != &g->blocks.tail; n = n->next)
    maxId = std::max(maxId, static_cast<IrBlock*>(n)->id);
  BumpArena* a = c.PassArena();
  // The numbered instructions of each block, by block id.
  auto** numbered = static_cast<GrowArray**>(a->AllocZeroed(maxId + 1, sizeof(GrowArray*)));
  // A new stamp is needed because BuildDomChildren has already marked blocks with the previous
  // one.
  const int32_t stamp = ++g->traversalStamp;
  // Loop headers from a block's immediate dominator up to (not including) an ancestor.
  auto rebindUpTo = [&](IrBlock* from, const IrBlock* stop) {
    for (IrBlock* b = from; b && b != stop; b = b->immediateDominator) {
      if (b->IsLoopHeader()) RebindLoopPhis(b);
      if (b->immediateDominator == b) break;
    }
  };
  GrowArray* stack = GrowArray::Create(a, 16);
  IrBlock* X = g->entryBlock;
  while (X) {
    if (X->id <= maxId && X->visitStamp != stamp) {
      GrowArray*& own = numbered[X->id];
      own = GrowArray::Create(a, 8);
      ForEachInstr(X, [&](IrInst* I) {
        if (I->DescHas(kFb1, 0x08 | 0x10) || I->Opcode() == 131) return;
        // Sources come first, so that a surviving instruction does not keep reading a removed one.
        RebindDeadSources(I, c);
        IrInst* R = FindDominatingEqual(I, X, numbered);
        if (R && R != I && Removable(I)) {
          // The link is set before removal; RebindDeadSources follows it when it later meets a
          // reader of I.
          I->ops[0].def = LiveReplacement(R);
          I->Remove(c);
          ++removed;
          return;
        }
        if (EntryContext(I, c)) own->Append(W(I));
      });
      X->visitStamp = stamp;
    }
    const GrowArray* kids = X->IsExit() ? nullptr : X->dominatorChildren;
    if (kids && kids->size) {
      // Pushed in reverse so that the second child is popped first; the walk then keeps the list
      // order, with the footer after the arms.
      for (uint32_t i = kids->size; i-- > 1;) stack->Append(kids->data[i]);
      X = As<IrBlock>(kids->data[0]);
      continue;
    }
    if (stack->size) {
      IrBlock* next = As<IrBlock>(stack->data[stack->size - 1]);
      stack->RemoveAt(stack->size - 1);
      // Moving to next leaves the subtrees between X and next's dominator. Loops headed there have
      // been fully walked, so their phis can now be rebound along the back edges.
      rebindUpTo(X->immediateDominator, next->immediateDominator);
      X = next;
      continue;
    }
    // BuildDomChildren attaches nothing below an exit, so the walk crosses to an unvisited
    // successor here.
    if ((X->IsExit() || X->IsSubrExit()) && X->SuccessorCount()) {
      IrBlock* s = X->Successor(0);
      if (s && s->visitStamp != stamp) {
        rebindUpTo(X->immediateDominator, nullptr);
        X = s;
        continue;
      }
    }
    // The loops the walk leaves at its end have back edges too.
    rebindUpTo(X->immediateDominator, nullptr);
    X = nullptr;
  }
}

// ---- the pass ----

HashedValuePass::HashedValuePass(ShaderGraph* g) : BlockWorklistPass(g) {
  void* at = context->PassArena()->AllocZeroed(1, sizeof(HashedValueState));
  state = new (at) HashedValueState(g);
}

int32_t BlockRpoLess(uintptr_t left, uintptr_t right) {
  // Compared rather than subtracted, as the positions are unsigned. Unreached blocks share one
  // position and compare equal.
  const uint32_t l = As<IrBlock>(left)->rpoPosition, r = As<IrBlock>(right)->rpoPosition;
  return l < r ? -1 : l > r ? 1 : 0;
}

void HashedValuePass::Reset() {
  componentCounter = 0;
  graph->InvalidateOrders();
  graph->EnsureOrders();
  // A block the orders do not reach sorts after every reached one.
  for (IrListNode* n = graph->blocks.head.next; n && n != &graph->blocks.tail; n = n->next)
    static_cast<IrBlock*>(n)->rpoPosition = 0x7FFFFFFFu;
  // The postorder array counts from 1: with 5 blocks, entry 5 gets position 1 and entry 1 gets
  // position 5.
  for (uint32_t i = 1; i <= graph->orderCount; ++i)
    if (IrBlock* b = graph->postorder[i]) b->rpoPosition = graph->orderCount + 1 - i;
  for (IrListNode* n = graph->blocks.head.next; n && n != &graph->blocks.tail; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    SetNumber(W(b), 0);
    ClearContextLists(b);
    ++componentCounter;
  }
}

void HashedValuePass::VisitComponent() {
  // Reverse postorder puts a definition before its uses except along back edges, the case
  // OptimisticPhiValue handles.
  members->ShellSort(BlockRpoLess);
  for (uint32_t i = 0; i < members->size; ++i) ClearContextLists(As<IrBlock>(members->data[i]));
  state->NumberComponent(members);
}

/*
 * Holds a shader's block list, the block orders derived from it, the lists of special instructions
 * and the binding of operands to registers. The orders are built on demand: a depth-first walk
 * over successors numbers the blocks, and its preorder becomes the layout order from which others
 * are derived. Linking a block into the list drops the cached layout orders, so pointers to them
 * must not be held across an insertion. Registers come from the graph's register table, which has
 * to be initialised before operands are bound. Results that outlive a pass sit in the shader
 * arena, while work arrays come from the pass arena.
 */
#include "shader_graph.h"

#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "compile_handle.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

uintptr_t Word(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// UsageCodeA answers -1 both for an entry of -1 and for an index past the end, so its callers
// can't tell the two apart. The other three tables hold no -1, so there it means an index out of
// range.
constexpr int32_t kUsageA[61] = {
    4, -1, 1, 0, 2, 15, 14, 13, 26, 27, 25, -1, -1, -1, -1, -1, 8, 9, 10, -1, -1, 7, -1, 15, 17, 18, 19, 16,
    -1, -1, 21, 20, -1, -1, 6, -1, -1, -1, 22, 23, 24, 11, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, 5,
};
constexpr int32_t kUsageB[26] = {0, 1, 2, 3, 4, 5, 6, 14, 15, 16, 6, 6, 17, 6, 6, 6, 6, 12, 13, 6, 18, 6, 6, 6, 6, 0};
constexpr int32_t kUsageC[30] = {6, 6, 6, 6, 6, 6, 6, 21, 6, 6, 6, 6, 6, 1, 0,
                                 6, 4, 6, 7, 8, 10, 9, 10, 19, 20, 6, 6, 6, 6, 0};
constexpr int32_t kUsageD[22] = {0, 1, 2, 3, 4, 5, 6, 2, 2, 6, 6, 0, 17, 18, 7, 8, 9, 12, 20, 6, 6, 6};

template <class F>
void ForEachBlock(const ShaderGraph& g, F f) {
  // The list ends at a node whose next is null, which is not a block. The step to the next node is
  // read after f returns, so f must not unlink or delete the block it is given.
  for (IrListNode* n = g.blocks.head.next; n && n->next; n = n->next) f(static_cast<IrBlock*>(n));
}

}  // namespace

void ShaderGraph::Construct(CompileContext& c) {
  context = &c;
  BumpArena* arena = c.ShaderArena();
  for (GrowArray*& list : builderLists) list = GrowArray::Create(arena, 2);
  for (InstrList& list : specialLists) list.Init();
  blocks.Init();
  fixedRegList = GrowArray::Create(arena, 2);
  pendingList = GrowArray::Create(arena, 2);
  exportList = GrowArray::Create(arena, 2);
  subroutineList = GrowArray::Create(arena, 2);
  // The region hash table lives in the pass arena, unlike the lists and the register table around
  // it, so it lasts no longer than that arena's contents.
  hashTable = static_cast<HashTable*>(c.PassArena()->AllocZeroed(1, sizeof(HashTable)));
  hashTable->Construct(c.PassArena(), BlockRegionEqual, BlockRegionHash, 256);
  regTable = new (arena->AllocZeroed(1, sizeof(RegTable))) RegTable();
  regTable->Construct(c, this);
}

void ShaderGraph::Destroy() {
  if (regTable) {
    regTable->Destroy();
    context->ShaderArena()->Free(regTable);
    regTable = nullptr;
  }
  InvalidateOrders();
  FreeOrder(depthFirstOrder);
  IrListNode* n = blocks.head.next;
  while (n && n->next) {
    // The link is read before the deletion, because the node's memory may not be touched
    // afterwards.
    IrListNode* next = n->next;
    ArenaDelete(n);
    n = next;
  }
  blocks.Init();
  for (InstrList& list : specialLists) list.Init();
  entryBlock = exitBlock = nullptr;
}

uint32_t ContextBlockCounter(const ShaderGraph* graph) { return graph->context->blockCounter; }

// ---- blocks ----

void ShaderGraph::InsertBlockAfter(IrListNode* position, IrBlock* block) {
  IrListNode::LinkAfter(block, position);
  block->graph = this;
  InvalidateOrders();
}

void ShaderGraph::InsertBlockBefore(IrListNode* position, IrBlock* block) {
  IrListNode::LinkBefore(block, position);
  block->graph = this;
  InvalidateOrders();
}

// Counts each node of the instruction lists without testing kInstLinked, so the result can exceed
// the number of live instructions.
uint32_t ShaderGraph::CountInstrs() const {
  uint32_t n = 0;
  ForEachBlock(*this, [&](IrBlock* b) {
    for (IrListNode* i = b->instrs.head.next; i && i->next; i = i->next) ++n;
  });
  return n;
}

bool ShaderGraph::HasJoinOrBranch() const {
  bool found = false;
  ForEachBlock(*this, [&](IrBlock* b) {
    if (b->PredecessorCount() > 1 || b->SuccessorCount() > 1) found = true;
  });
  return found;
}

// ---- orders ----

IrBlock** ShaderGraph::CopyOrder(IrBlock* const* order, uint32_t n) {
  // Orders have n + 1 slots because blocks are numbered from 1. With a null order the slots stay
  // zeroed for the caller to fill; otherwise the source must have n + 1 elements too.
  auto** copy = static_cast<IrBlock**>(context->ShaderArena()->AllocZeroed(n + 1, sizeof(IrBlock*)));
  if (order) std::memcpy(copy, order, (n + 1) * sizeof(IrBlock*));
  return copy;
}

void ShaderGraph::FreeOrder(IrBlock**& order) {
  if (order && context) context->ShaderArena()->Free(order);
  order = nullptr;
}

void ShaderGraph::InvalidateOrders() {
  FreeOrder(layoutOrder);
  FreeOrder(reverseLayoutOrder);
  FreeOrder(nestLevelOrder);
  FreeOrder(spareOrder);
  FreeOrder(postorder);
}

void ShaderGraph::SetLayoutOrder(IrBlock* const* order, uint32_t n) {
  orderCount = n;
  // The old array is released before the new one is copied, so order must not be the graph's own
  // layoutOrder.
  FreeOrder(layoutOrder);
  layoutOrder = CopyOrder(order, n);
}

void ShaderGraph::SetReverseOrder(IrBlock* const* order, uint32_t n) {
  FreeOrder(postorder);
  postorder = CopyOrder(order, n);
}

IrBlock** ShaderGraph::LayoutOrder() {
  if (!layoutOrder) EnsureOrders();
  return layoutOrder;
}

// One walk yields both orders, so they are rebuilt together when either is missing. Without an
// entry block the walk does nothing, and the published orders hold zero blocks.
IrBlock** ShaderGraph::EnsureOrders() {
  if (layoutOrder && postorder) return postorder;
  DfsOrder walker;
  walker.Construct(this);
  walker.Walk(entryBlock);
  walker.Publish(this);
  walker.Destroy();
  return postorder;
}

IrBlock** ShaderGraph::ReverseLayoutOrder() {
  if (reverseLayoutOrder) return reverseLayoutOrder;
  IrBlock** layout = LayoutOrder();
  reverseLayoutOrder = CopyOrder(nullptr, orderCount);
  reverseLayoutOrder[0] = layout[0];
  // Slot 0 is not part of the reversal. With three blocks, slots 1, 2 and 3 take layout slots 3, 2
  // and 1.
  for (uint32_t i = 1; i <= orderCount; ++i) reverseLayoutOrder[i] = layout[orderCount + 1 - i];
  return reverseLayoutOrder;
}

// Postorder of a depth-first walk from the entry: reversed, every block follows its predecessors
// but for loop back edges. Successors are taken latest in layout first, so that where the layout
// already has that property the reversed order is the layout's. Element 0 holds the count.
IrBlock** ShaderGraph::DepthFirstOrder() {
  if (depthFirstOrder) return depthFirstOrder;
  // Skipping slot 0 makes the indices here run from 0 to n - 1, one less than a block's dfsNumber.
  // That leaves n free to mean that there is no successor to take.
  IrBlock** layout = LayoutOrder() + 1;
  const uint32_t n = orderCount;
  IrBlock** order = CopyOrder(nullptr, n);
  order[0] = reinterpret_cast<IrBlock*>(uintptr_t(n));
  if (n == 0) return depthFirstOrder = order;
  BumpArena* arena = context->PassArena();
  auto* seen = static_cast<uint8_t*>(arena->AllocZeroed(n + 1, 1));
  auto* stack = static_cast<uint32_t*>(arena->AllocZeroed(n + 1, sizeof(uint32_t)));
  auto* below = static_cast<uint32_t*>(arena->AllocZeroed(n + 1, sizeof(uint32_t)));
  // The unseen successor of b latest in layout before index limit; n when none.
  auto unseenBefore = [&](uint32_t b, uint32_t limit) {
    uint32_t best = n;
    for (uint32_t s = 0; s < layout[b]->SuccessorCount(); ++s) {
      const IrBlock* to = layout[b]->Successor(s);
      if (!to) continue;
      // The layout walk numbered its blocks; a number another walk left is searched past.
      uint32_t at = uint32_t(to->dfsNumber - 1);
      // A dfsNumber of 0 wraps to a huge index and so falls into the search as well. A block that
      // the search does not find ends with at equal to n, which the limit test below rejects.
      if (at >= n || layout[at] != to) {
        at = 0;
        while (at < n && layout[at] != to) ++at;
      }
      if (at < limit && !seen[at] && (best == n || at > best)) best = at;
    }
    return best;
  };
  uint32_t depth = 0, post = 0;
  stack[depth++] = 0;
  below[0] = n;
  seen[0] = 1;
  while (depth > 0) {
    const uint32_t b = stack[depth - 1];
    const uint32_t s = unseenBefore(b, below[b]);
    if (s == n) {
      order[++post] = layout[b];
      --depth;
      continue;
    }
    // Lowering the limit to the successor just taken lets b resume where it stopped. With
    // successors at 2 and 5, the first scan takes 5, the next one 2 if it is still unseen, and the
    // one after finds none, which puts b into the postorder.
    below[b] = s;
    seen[s] = 1;
    below[s] = n;
    stack[depth++] = s;
  }
  // Freed in reverse order of allocation, because the arena takes back only its newest block.
  arena->Free(below);
  arena->Free(stack);
  arena->Free(seen);
  // The layout holds what the entry reaches: a block left out means the two walks disagree.
  if (post != n) context->Fail(kIcInternalCheck);
  return depthFirstOrder = order;
}

uint32_t ShaderGraph::DepthFirstCount() {
  return uint32_t(reinterpret_cast<uintptr_t>(DepthFirstOrder()[0]));
}

// Stamps every block the exit is reached from, walking predecessors; returns the stamp.
int32_t ShaderGraph::WalkFromExit() {
  // A fresh stamp makes the marks of earlier walks stale without clearing them. Blocks that this
  // walk doesn't reach keep a different value, which is how a caller tells them apart.
  const int32_t stamp = ++traversalStamp;
  if (!exitBlock) return stamp;
  GrowArray* work = GrowArray::Create(context->PassArena(), 8);
  exitBlock->visitStamp = stamp;
  work->Append(Word(exitBlock));
  while (work->size) {
    auto* b = reinterpret_cast<IrBlock*>(work->data[work->size - 1]);
    work->RemoveAt(work->size - 1);
    for (uint32_t p = 0; p < b->PredecessorCount(); ++p) {
      IrBlock* from = b->Predecessor(p);
      if (!from || from->visitStamp == stamp) continue;
      // Stamped when queued rather than when taken out, so a block with several successors on the
      // way to the exit enters the work list once.
      from->visitStamp = stamp;
      work->Append(Word(from));
    }
  }
  context->PassArena()->Free(work->data);
  context->PassArena()->Free(work);
  return stamp;
}

// Spreads levels breadth first, and the first predecessor to reach a block decides its level. A
// level of 0 means not yet set, so blocks that already carry another level are passed over. From a
// block at level 5, a successor in a deeper loop gets 7 and a successor of an if header gets 4; an
// if footer reached from that branch is back at 5. A post-loop footer returns to its loop header's
// level.
void ShaderGraph::ComputeNestLevels() {
  if (!entryBlock) return;
  GrowArray* work = GrowArray::Create(context->PassArena(), 2);
  entryBlock->nestLevel = kNestLevelEntry;
  work->Append(Word(entryBlock));
  for (uint32_t head = 0; head < work->size; ++head) {
    auto* b = reinterpret_cast<IrBlock*>(work->data[head]);
    for (uint32_t i = 0; i < b->successors->size; ++i) {
      auto* s = reinterpret_cast<IrBlock*>(b->successors->data[i]);
      if (!s || s->nestLevel != 0) continue;
      uint32_t level;
      if (b->loopDepth < s->loopDepth) level = b->nestLevel + 2;
      else if (s->IsPostLoopFooter()) {
        LoopHeaderBlock* h = static_cast<PostLoopFooterBlock*>(s)->header;
        level = h ? h->nestLevel : b->nestLevel;
      } else if (b->IsIfHeader()) level = b->nestLevel ? b->nestLevel - 1 : 0;
      else if (s->IsIfFooter()) level = b->nestLevel + 1;
      else level = b->nestLevel;
      s->nestLevel = level < kNestLevelMax ? level : kNestLevelMax;
      work->Append(Word(s));
    }
  }
}

// Sorts by bucket, highest level first and within a level in reverse list order. Blocks A, B and C
// at levels 2, 5 and 5 come out as C, B, A, starting at slot 1.
IrBlock** ShaderGraph::OrderBlocksByNestLevel() {
  GrowArray* levels[kNestLevelMax + 1];
  for (GrowArray*& l : levels) l = GrowArray::Create(context->PassArena(), 2);
  uint32_t count = 0;
  ForEachBlock(*this, [&](IrBlock* b) {
    uint32_t level = b->nestLevel <= kNestLevelMax ? b->nestLevel : kNestLevelMax;
    levels[level]->Append(Word(b));
    ++count;
  });
  FreeOrder(nestLevelOrder);
  nestLevelOrder = CopyOrder(nullptr, count);
  uint32_t out = 1;
  for (uint32_t level = kNestLevelMax + 1; level-- > 0;)
    for (uint32_t i = levels[level]->size; i-- > 0;)
      nestLevelOrder[out++] = reinterpret_cast<IrBlock*>(levels[level]->data[i]);
  return nestLevelOrder;
}

// ---- special-instruction lists ----

void ShaderGraph::AddFixedDef(IrInst* instruction) {
  // Instruction set-ups record here, also in graphs made before their lists.
  if (!fixedRegList) fixedRegList = GrowArray::Create(context->ShaderArena(), 2);
  // An id above the highest one recorded can't be in the list yet, so the search is needed only
  // for lower or equal ids. RemoveFixedDef leaves the mark where it is, which merely sends a later
  // re-entry through the search.
  if (instruction->id > highestFixedDefId) {
    highestFixedDefId = instruction->id;
  } else {
    for (uint32_t i = 0; i < fixedRegList->size; ++i)
      if (fixedRegList->data[i] == Word(instruction)) return;
  }
  fixedRegList->Append(Word(instruction));
}

void ShaderGraph::RemoveFixedDef(IrInst* instruction) {
  if (fixedRegList->RemoveValue(Word(instruction))) instruction->ClearFlag(kInstInFixedList);
}

IrInst* ShaderGraph::FindLiveMovToType49() const {
  for (uint32_t i = 0; i < fixedRegList->size; ++i) {
    auto* inst = reinterpret_cast<IrInst*>(fixedRegList->data[i]);
    if (inst->TestFlag(kInstLinked) && inst->Opcode() == 47 && inst->OperandRegType(0) == 49) return inst;
  }
  return nullptr;
}

void ShaderGraph::AppendPendingItem(uintptr_t item) { pendingList->Append(item); }
void ShaderGraph::AddExport(IrInst* instruction) { exportList->Append(Word(instruction)); }

void ShaderGraph::MarkRegisterKind(int32_t number, uint32_t kind) {
  // Negative numbers are ignored, since the number serves as an unsigned index into the list.
  if (number < 0) return;
  if (!registerKinds) registerKinds = GrowArray::Create(context->ShaderArena(), 2);
  *registerKinds->At(uint32_t(number)) = kind;
}

void ShaderGraph::AddListedInstr(IrInst* instruction) {
  if (!listedInstrs) listedInstrs = GrowArray::Create(context->ShaderArena(), 2);
  listedInstrs->Append(Word(instruction));
}

// Unbinds the sources of live instructions other than phis, while destinations keep their
// registers. The value contexts are cleared on dead instructions and phis as well, and the graph
// flag records that sources have to be bound again.
void ShaderGraph::ResetSourceBindings() {
  ForEachBlock(*this, [](IrBlock* b) {
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst()) {
      if (i->TestFlag(kInstLinked) && !i->IsPhi()) {
        for (uint32_t s = 1; s <= i->sourceCount; ++s) {
          if (IrOperand* op = i->Operand(s)) {
            op->reg = nullptr;
            op->number = -1;
            op->type = kRegTypeNoSource;
          }
        }
      }
      i->valueContexts[0] = i->valueContexts[1] = nullptr;
    }
  });
  flags[0] |= kGraphSourcesUnbound;
}

void ShaderGraph::NoteMadeInstr(IrInst* instruction) {
  if (!madeInstrs) madeInstrs = GrowArray::Create(context->ShaderArena(), 64);
  madeInstrs->Append(Word(instruction));
}

// Only the newest block of the arena goes back to it on deletion, and the newest instruction is
// the last one noted: any other deleted instruction keeps its memory until the arena is reset.
void ShaderGraph::ForgetMadeInstr(const IrInst* instruction) {
  if (madeInstrs && madeInstrs->size && madeInstrs->data[madeInstrs->size - 1] == Word(instruction))
    --madeInstrs->size;
}

// Clears the instructions' pointers to data of the pass arena, so that none of them dangles once
// that arena is reset. The lists themselves are not freed one by one, and madeInstrs keeps its
// entries.
void ShaderGraph::DropPassLists() {
  BumpArena* pass = context->PassArena();
  for (uint32_t k = 0; madeInstrs && k < madeInstrs->size; ++k) {
    auto* i = reinterpret_cast<IrInst*>(madeInstrs->data[k]);
    i->valueContexts[0] = i->valueContexts[1] = nullptr;
    // Use lists made while the graph kept them; those of the shader arena stay.
    if (i->uses && i->uses->arena == pass) i->uses = nullptr;
  }
}

// ---- tables ----

int32_t ShaderGraph::UsageCodeA(uint32_t i) { return i < 61 ? kUsageA[i] : -1; }
int32_t ShaderGraph::UsageCodeB(uint32_t i) { return i < 26 ? kUsageB[i] : -1; }
int32_t ShaderGraph::UsageCodeC(uint32_t i) { return i < 30 ? kUsageC[i] : -1; }
int32_t ShaderGraph::ConstTableWord(uint32_t i) { return i < 22 ? kUsageD[i] : -1; }

// The return reads the table without a further test, so it depends on Fail not coming back.
int32_t ShaderGraph::TargetTableEntry(uint32_t i) const {
  const ChipInfo* t = context ? context->target : nullptr;
  // An index beyond the table is as missing as an entry of -1.
  if (!t || !t->ilRegTypeMap || i >= kIlRegTypeRows || t->ilRegTypeMap[i].regType == -1)
    context->Fail(kIcNoTableEntry, -1);
  return t->ilRegTypeMap[i].regType;
}

// True when the mode flags are set and at least one of inputs 1 to 3 differs from input 0.
// PivoNumbersShifted requires the same flags to be clear, so the two are never true together.
bool ShaderGraph::UsesShiftedInputs() const {
  const ScCompiler* h = context ? context->handle : nullptr;
  if (!h || !(flags[0] & kGraphShiftedInputModes)) return false;
  for (uint32_t i = 1; i < 4; ++i)
    if (h->inputs[i] != h->inputs[0]) return true;
  return false;
}

bool ShaderGraph::PivoNumbersShifted() const {
  const ScCompiler* h = context ? context->handle : nullptr;
  if (!h || h->inputs[1] == h->inputs[2]) return false;
  return !(flags[0] & kGraphShiftedInputModes);
}

// ---- depth-first walker ----

void DfsOrder::Construct(ShaderGraph* g) {
  graph = g;
  context = g->context;
  n = 0;
  // The count of listed blocks sizes the arrays. Numbers start at 1, hence the extra slot, and 0
  // is left to mean no parent or no ancestor.
  ForEachBlock(*g, [&](IrBlock*) { ++n; });
  BumpArena* arena = g->context->PassArena();
  preorder = static_cast<IrBlock**>(arena->AllocZeroed(n + 1, sizeof(IrBlock*)));
  postorder = static_cast<IrBlock**>(arena->AllocZeroed(n + 1, sizeof(IrBlock*)));
  uint32_t** words[] = {&parent, &semi, &label, &ancestor, &idom, &chain};
  for (uint32_t** w : words) *w = static_cast<uint32_t*>(arena->AllocZeroed(n + 1, sizeof(uint32_t)));
  buckets = static_cast<BucketNode**>(arena->AllocZeroed(n + 1, sizeof(BucketNode*)));
  count = 0;
}

// Walks with an explicit stack instead of recursion, so deep graphs don't use up the call stack.
// For A with successors B and C, and B with successor C, the preorder is A, B, C and the postorder
// C, B, A.
void DfsOrder::Walk(IrBlock* entry) {
  if (!entry) return;
  int32_t stamp = ++graph->traversalStamp;
  BumpArena* arena = graph->context->PassArena();
  GrowArray* stack = GrowArray::Create(arena, 8);   // blocks
  GrowArray* next = GrowArray::Create(arena, 8);    // next successor index of each
  uint32_t post = 0;
  auto enter = [&](IrBlock* b, uint32_t from) {
    // The block list bounds the arrays; a block reached but not listed is a broken graph.
    if (count >= n) graph->context->Fail(kIcInternalCheck);
    b->visitStamp = stamp;
    b->dfsNumber = int32_t(++count);
    preorder[count] = b;
    parent[count] = from;
    semi[count] = label[count] = count;
    ancestor[count] = 0;
    stack->Append(Word(b));
    next->Append(0);
  };
  enter(entry, 0);
  while (stack->size) {
    auto* b = reinterpret_cast<IrBlock*>(stack->data[stack->size - 1]);
    // This refers into the list's storage, which enter may move when it appends. That is why the
    // loop continues right after entering a child and does not use i again.
    uintptr_t& i = next->data[next->size - 1];
    IrBlock* child = nullptr;
    while (i < b->successors->size && !child) {
      auto* s = reinterpret_cast<IrBlock*>(b->successors->data[i++]);
      if (s && s->visitStamp != stamp) child = s;
    }
    if (child) {
      enter(child, uint32_t(b->dfsNumber));
      continue;
    }
    postorder[++post] = b;
    stack->RemoveAt(stack->size - 1);
    next->RemoveAt(next->size - 1);
  }
  arena->Free(next->data);
  arena->Free(next);
  arena->Free(stack->data);
  arena->Free(stack);
}

// The graph copies both arrays into its own arena, so the walker may be destroyed afterwards but
// not before.
void DfsOrder::Publish(ShaderGraph* g) {
  g->SetLayoutOrder(preorder, count);
  g->SetReverseOrder(postorder, count);
}

void DfsOrder::Destroy() {
  BumpArena* arena = graph->context->PassArena();
  for (uint32_t i = 0; buckets && i <= n; ++i) {
    for (BucketNode* b = buckets[i]; b;) {
      BucketNode* next = b->next;
      arena->Free(b);
      b = next;
    }
  }
  // The arrays go back in the reverse order of their allocation in Construct, since the arena
  // reclaims only its newest block. The bucket nodes, made after the arrays, are therefore freed
  // first.
  for (void* p : {static_cast<void*>(buckets), static_cast<void*>(chain), static_cast<void*>(idom),
                  static_cast<void*>(ancestor), static_cast<void*>(label), static_cast<void*>(semi),
                  static_cast<void*>(parent)})
    if (p) arena->Free(p);
  arena->Free(postorder);
  arena->Free(preorder);
}

// ---- exported literal outputs ----

namespace {
// Literal view of the opcode-class data: mask, then {kind, value} per component.
uint32_t LiteralKind(const IrInst* i, uint32_t c) { return i->classData[1 + 2 * c]; }
}  // namespace

void ShaderGraph::PlaceExportedOutputs(CompileContext& c) {
  if (!c.target) return;
  for (uint32_t e = 0; e < exportList->size; ++e) {
    auto* inst = reinterpret_cast<IrInst*>(exportList->data[e]);
    if (!inst->TestFlag(kInstLinked) || !inst->block) continue;
    // Only exported literals whose first component is a reference, kind 1, get a slot here.
    if (inst->OperandRegType(0) != kRegTypeLiteral || LiteralKind(inst, 0) != 1) continue;
    int32_t location = c.target->AllocFreeSlot(kRegTypeLiteral, 1, inst->OperandRegNumber(0), 0, c);
    inst->ops[0].number = location;
    if (!c.target->IntConstBufferUsed()) continue;
    // The slot number fills all four components, so a user reads it whatever its selector: slot 5
    // gives 5, 5, 5, 5. It is passed only to kIrOpMove2 users, as their source 2.
    const uint32_t values[4] = {uint32_t(location), uint32_t(location), uint32_t(location), uint32_t(location)};
    for (uint32_t u = 0; inst->uses && u < inst->uses->size; ++u) {
      auto* user = reinterpret_cast<IrInst*>(inst->uses->data[u]);
      if (user->Opcode() == kIrOpMove2) user->SetSourceLiteralInt(this, 2, values);
    }
    inst->SetFlag(kInstInFixedList);
  }
}

void ShaderGraph::FixupExportRegisters(CompileContext& c) {
  if (!c.target) return;
  for (uint32_t e = 0; e < exportList->size; ++e) {
    auto* inst = reinterpret_cast<IrInst*>(exportList->data[e]);
    if (!inst->TestFlag(kInstLinked) || !inst->IsLiteralDef() || inst->OperandRegType(0) != kRegTypeLiteral) continue;
    // Bit 0 of the mask says that component 0 is known, and the next line passes that component's
    // kind to the allocator.
    if (!(inst->classData[0] & 1u)) continue;
    inst->ops[0].number = c.target->AllocFreeSlot(kRegTypeLiteral, LiteralKind(inst, 0), inst->OperandRegNumber(0), 0, c);
  }
}

// ---- register binding ----

namespace {
constexpr int32_t kRegTypeNumberedTemp = 31;  // takes a fresh number when bound
}

// A set bit marks a free register. Without a set, or for a number beyond its end, the register
// counts as unused.
bool ShaderGraph::IsPhysRegUnused(uint32_t n) const { return !unusedRegs || n >= unusedRegs->bitCount || unusedRegs->Test(n); }

// Connects an instruction's operands to register objects and records the definition and uses
// there. The destination goes first, then the sources in order. AccessFor may name another
// register that stands in for the one asked for; the operand and the def or use entry must both go
// to that one, or the lists would disagree with the code.
uint32_t ShaderGraph::BindInstrRegisters(IrInst* instruction) {
  CompileContext& c = *context;
  IrOperand* d = instruction->Operand(0);
  if (d && !d->reg && d->type != kRegTypeNone && d->type != kRegTypeNoSource) d->reg = regTable->FindOrCreate(d->type, d->number, 0);
  if (d && d->reg) {
    VirtualReg* first = d->reg;
    VirtualReg* target = first->AccessFor(d->Selector(), this);
    if (target && target != first) {
      instruction->BindOperandReg(0, target);
      target->AddDef(instruction, c);
      // The export follows the write; it leaves whatever list it stood in first.
      IrInst* exportInstr = shaderType == 2 ? first->InterfaceInstr() : nullptr;
      // The export is moved only if the write is itself linked into a list, as it needs a place to
      // follow.
      if (exportInstr && exportInstr != instruction && instruction->next) {
        IrListNode::Unlink(exportInstr);
        IrListNode::LinkAfter(exportInstr, instruction);
      }
    } else {
      instruction->BindOperandReg(0, first);
      first->AddDef(instruction, c);
    }
  }
  for (uint32_t i = 1; i <= instruction->sourceCount; ++i) {
    IrOperand* s = instruction->Operand(i);
    if (!s || s->type == kRegTypeNone || s->type == kRegTypeNoSource) continue;
    // Literals come bound from when they were set; an unbound type-13 source names a declared input.
    if (s->type == kRegTypeLiteral && !s->reg && s->number >= 0) {
      int32_t number = s->number;
      // With an inputNumberOffset of 3, source number 2 looks up declared input 6. The offset is
      // applied to a local copy, so the operand's own number is not shifted.
      if (UsesShiftedInputs()) number += inputNumberOffset + 1;
      const DeclaredInput* in = FindDeclaredInput(number);
      if (!in) c.Fail(kIcUndeclaredInput, number);
      instruction->BindOperandReg(i, in->reg);
      // The input may sit in other components of its register than the source names, so the
      // operand's swizzle is combined with the selector given at the declaration.
      instruction->SetOperandSwizzle(i, Swizzle::Compose(instruction->GetOperandSwizzle(i), in->selector));
      in->reg->AddUse(i, instruction, c);
      continue;
    }
    if (s->type == kRegTypeLiteral) continue;  // its use was recorded when it was set
    // The fresh number has to be set before the table lookup, or an unbound source would share a
    // register with others that carry its old number.
    if (s->type == kRegTypeNumberedTemp) s->number = c.freshCounter++;
    VirtualReg* r = s->reg ? s->reg : regTable->FindOrCreate(s->type, s->number, 0);
    if (VirtualReg* other = r->AccessFor(MakeSelector(1, 1, 1, 1), this)) r = other;
    instruction->BindOperandReg(i, r);
    r->AddUse(i, instruction, c);
  }
  return instruction->sourceCount;
}

// Duplicates are not checked. FindDeclaredInput returns the first match, so a second declaration
// of the same number has no effect on lookups.
void ShaderGraph::DeclareInput(int32_t number, VirtualReg* reg, uint32_t selector) {
  if (!declaredInputs) declaredInputs = GrowArray::Create(context->ShaderArena(), 4);
  auto* in = ArenaNew<DeclaredInput>(context->ShaderArena());
  *in = {number, reg, selector};
  declaredInputs->Append(reinterpret_cast<uintptr_t>(in));
}

const DeclaredInput* ShaderGraph::FindDeclaredInput(int32_t number) const {
  for (uint32_t k = 0; declaredInputs && k < declaredInputs->size; ++k) {
    auto* in = reinterpret_cast<const DeclaredInput*>(*declaredInputs->At(k));
    if (in->number == number) return in;
  }
  return nullptr;
}

IrInst* ShaderGraph::InputDeclarationOf(const VirtualReg* reg) const {
  if (!reg) return nullptr;
  // The first recorded definition is taken as the declaration. Only a register without definitions
  // needs the scan of the entry block for a live declaring instruction that writes it.
  if (reg->defs && reg->defs->size) return reinterpret_cast<IrInst*>(reg->defs->data[0]);
  const IrBlock* b = entryBlock;
  if (!b || !b->startMarker) return nullptr;
  for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst())
    if (i->TestFlag(kInstLinked) && i->DescHas(kFb2, 0x10) && i->OperandReg(0) == reg) return i;
  return nullptr;
}

// Uses Find rather than FindOrCreate, so an unknown number fails instead of adding an empty
// register. Find also applies the table's number mapping, so callers pass the number as the
// operand holds it.
IrInst* ShaderGraph::LiteralRecordOfNumber(int32_t number) {
  VirtualReg* r = regTable ? regTable->Find(kRegTypeLiteral, number, 0) : nullptr;
  if (!r || !r->defs || !r->defs->size) context->Fail(kIcNoTableEntry, -1);
  return reinterpret_cast<IrInst*>(r->defs->data[0]);
}

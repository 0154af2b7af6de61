// The interference graph of one allocation iteration: a triangle of value pairs with adjacency
// lists, union-find representatives from coalescing, copy groups, and the base interference and
// coalescing operations.
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ra_walk.h"
#include "reg_assigner.h"
#include "shader_graph.h"
#include "virtual_reg.h"

using namespace regalloc;

namespace {

constexpr uint32_t kIrOpCopy = 48;
// Set on a block when the move that opened the clause at the end of a predecessor was removed and
// no instruction behind it could take over its group-head flag.
constexpr uint32_t kBlockHeadPending = 0x4000;

uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }




// Components that m does not write itself but hands on from its tied definition. Selector 1 marks
// an unwritten destination component, so with selectors 0,1,1,1 on m and a tied chain that writes
// x and y the result is 0b0010: only y passes through.
uint32_t TiedComponents(const IrInst* m, const IrInst* tied) {
  uint32_t mask = 0;
  for (uint32_t k = 0; k < 4; ++k)
    if (m->ops[0].selector[k] == 1 && IrInst::ComponentWrittenOnChain(tied, k)) mask |= 1u << k;
  return mask;
}

// The defining instruction decides the type; the type recorded in the operand counts only for a
// source without a definition.
int32_t SourceRegType(const IrInst* i, uint32_t s) {
  const IrInst* d = i->SourceDef(s);
  return d ? d->OperandRegType(0) : i->OperandRegType(s);
}

}  // namespace

// ---- nodes ----

void RaNode::Construct(int32_t v, uint32_t capacity, RegAssigner* a) {
  BumpArena* arena = a->context->PassArena();
  value = v;
  width = 1;
  leader = -1;
  adjacency = GrowArray::Create(arena, capacity > 8 ? capacity : 8);
  degree = 0;
  preferences = GrowArray::Create(arena, 2);
  noSpill = spillAnyway = 0;
  cost = 0;
  ratio = 0.0f;
  // Each value starts as its own representative, so the reps array must exist and cover v before a
  // node is constructed.
  a->reps[v] = v;
}

// Takes over the neighbours of other. Only this node's list and the triangle change: the
// neighbours' own lists go on naming other, which resolves to this value once the caller links the
// two in reps.
void RaNode::MergeAdjacency(RegAssigner* a, int32_t other) {
  RaNode* o = a->Node(other);
  const int32_t self = a->FindRep(value);
  for (uint32_t k = 0; k < o->adjacency->size; ++k) {
    int32_t r = a->FindRep(int32_t(o->adjacency->data[k]));
    // The triangle doubles as the duplicate check, so a neighbour both values already had is not
    // listed here a second time.
    if (r == self || a->Interferes(self, r)) continue;
    adjacency->Append(uintptr_t(r));
    a->triangle.Insert(a->PairIndex(self, r));
  }
  o->adjacency->size = 0;
}

// Drops the first entry that resolves to v, which must itself be a representative. The last entry
// fills the gap, so list order is not kept, and the list of v is left to the caller.
void RaNode::RemoveNeighbour(RegAssigner* a, int32_t v) {
  for (uint32_t k = 0; k < adjacency->size; ++k)
    if (a->FindRep(int32_t(adjacency->data[k])) == v) {
      adjacency->data[k] = adjacency->data[adjacency->size - 1];
      --adjacency->size;
      return;
    }
}

// Counts list entries, not distinct values: a neighbour that ProcessCopyGroups listed several
// times weighs that many times.
uint32_t RaNode::CountSameClassNeighbours(RegAssigner* a, int32_t v, const int32_t* classTable) {
  uint32_t n = 0;
  for (uint32_t k = 0; k < adjacency->size; ++k)
    if (classTable[a->FindRep(int32_t(adjacency->data[k]))] == classTable[v]) ++n;
  return n;
}

// ---- the assigner ----

void RegAssigner::MakeTriangle(uint64_t pairs) {
  // Pair indexes are computed in 64 bits; a triangle the set cannot address is out of memory.
  if (pairs > 0xFFFFFFFFull) context->Fail(kIcOutOfMemory);
  pairCount = pairs;
  triangle.Construct(uint32_t(pairs), context->PassArena());
}

// With no values nothing is allocated and built is not set, and Destroy and GrowBy do nothing
// while it is unset.
void RegAssigner::Construct(ShaderGraph* g, CompileContext& c) {
  graph = g;
  context = &c;
  fixedCount = g->fixedValueCount;
  valueCount = g->valueCount;
  if (valueCount <= 0) return;
  BumpArena* arena = c.PassArena();
  const uint32_t n = uint32_t(valueCount);
  // Checked before the per-value nodes are allocated, so an oversized shader fails early. The
  // limit is reached at 92682 values, which make 4294930221 pairs; one more value exceeds 32 bits.
  if (uint64_t(n) * (n - 1) / 2 > 0xFFFFFFFFull) c.Fail(kIcOutOfMemory);
  // Allocated ahead of the nodes because constructing a node writes its entry here.
  reps = static_cast<int32_t*>(arena->Alloc(n * sizeof(int32_t)));
  nodes = GrowArray::Create(arena, n);
  for (uint32_t v = 0; v < n; ++v) {
    auto* node = static_cast<RaNode*>(arena->Alloc(sizeof(RaNode)));
    node->Construct(int32_t(v), 0, this);
    nodes->Append(W(node));
  }
  MakeTriangle(uint64_t(n) * (n - 1) / 2);
  classFirst = static_cast<int32_t*>(arena->AllocZeroed(kRegClassCount, sizeof(int32_t)));
  c.target->ReservedRegisterRange(classFirst, 0, c);
  fixedCounts = static_cast<int32_t*>(arena->AllocZeroed(kRegClassCount, sizeof(int32_t)));
  virtualCounts = static_cast<int32_t*>(arena->AllocZeroed(kRegClassCount, sizeof(int32_t)));
  spillSet = BitVector::Create(n, arena);
  built = true;
}

void RegAssigner::Destroy() {
  if (!built) return;
  BumpArena* arena = context->PassArena();
  arena->Free(virtualCounts);
  arena->Free(fixedCounts);
  arena->Free(classFirst);
  for (uint32_t v = nodes->size; v-- > 0;) {
    RaNode* node = Node(int32_t(v));
    arena->Free(node->preferences);
    arena->Free(node->adjacency);
    arena->Free(node);
  }
  arena->Free(nodes);
  arena->Free(reps);
  built = false;
}

// Two passes: the first climbs to the root, the second points every value on the way straight at
// it. With 5 -> 3 -> 1 the answer is 1, and afterwards both 5 and 3 name 1 directly. The argument
// is not range checked, so callers test it against valueCount first.
int32_t RegAssigner::FindRep(int32_t v) {
  int32_t root = v;
  for (int32_t steps = 0; reps[root] != root && steps <= valueCount; ++steps) root = reps[root];
  while (reps[v] != root) {
    int32_t next = reps[v];
    reps[v] = root;
    v = next;
  }
  return root;
}

// Pairs are numbered by their higher value: (0,1) is 0, (0,2) is 1, (1,2) is 2, (0,3) is 3, (1,3)
// is 4. Adding values therefore leaves existing indexes unchanged, which GrowBy relies on. The two
// values must differ: (3,3) would give 6, the index of (0,4).
uint32_t RegAssigner::PairIndex(int32_t a, int32_t b) const {
  uint64_t lo = uint64_t(a < b ? a : b), hi = uint64_t(a < b ? b : a);
  return uint32_t(lo + hi * (hi - 1) / 2);
}

// Looks at the numbers as given, without resolving representatives, so callers pass
// representatives. A value outside the graph interferes with nothing.
bool RegAssigner::Interferes(int32_t a, int32_t b) const {
  if (a == b || a < 0 || b < 0 || a >= valueCount || b >= valueCount) return false;
  return triangle.Contains(PairIndex(a, b));
}

// Triangle and lists are updated together and a pair is entered once, so the counter counts
// distinct pairs. Values the graph has not grown to yet are silently ignored.
void RegAssigner::AddInterference(int32_t a, int32_t b) {
  if (a == b || a < 0 || b < 0 || a >= valueCount || b >= valueCount || Interferes(a, b)) return;
  triangle.Insert(PairIndex(a, b));
  Node(a)->adjacency->Append(uintptr_t(b));
  Node(b)->adjacency->Append(uintptr_t(a));
  ++graph->interferenceCount[0];
}

// Empties the lists only. The triangle has to be cleared along with them, since AddInterference
// skips a pair still in it and the pair would not get back into the lists.
void RegAssigner::ResetDegrees() {
  for (int32_t v = 0; v < valueCount; ++v) Node(v)->adjacency->size = 0;
}

// Both arguments must be representatives. The lower number survives, so a virtual value merged
// with a fixed one takes on the fixed value; two fixed values cannot merge because
// BuildInterference makes them all interfere.
bool RegAssigner::Coalesce(int32_t a, int32_t b) {
  if (a == b) return true;
  if (Interferes(a, b)) return false;
  int32_t lo = a < b ? a : b, hi = a < b ? b : a;
  Node(lo)->MergeAdjacency(this, hi);
  reps[hi] = lo;
  return true;
}

// A cautious test: neighbours shared by both values count twice and register classes are not told
// apart. With a limit of 10, lists of 4 and 5 entries fit, while 5 and 5 do not.
bool RegAssigner::FitsTogether(int32_t a, int32_t b) const {
  return int64_t(Node(a)->adjacency->size) + Node(b)->adjacency->size < context->target->TempRegisterLimit(*context);
}

// One-sided, and it stores the node pointer of b, whereas adjacency lists store value numbers.
void RegAssigner::AddPreference(int32_t a, int32_t b) { Node(a)->preferences->Append(W(Node(b))); }

// Asks whether the move's destination could share a register with every definition that reaches a
// component the move reads. Nothing is merged here; each definition is compared with the
// destination but not with the others.
bool RegAssigner::CanShareMoveRegs(IrInst* move, bool checkFit, bool compress) {
  const int32_t m = RepOf(ValueOf(move), compress);
  const uint32_t mask = ReadMask(move, 1);
  for (uint32_t k = 0; k < 4; ++k) {
    if (!(mask >> k & 1)) continue;
    uint32_t component = 0;
    IrInst* d = IrInst::FindChannelDef(move->SourceDef(1), k, &component);
    if (!d || d->DescHas(kFb4, 0x04)) continue;
    if (!d->IsAllocatableDef()) return false;
    int32_t r = RepOf(ValueOf(d), compress);
    if (graph->classTable[r] != graph->classTable[m]) return false;
    if (r != m && Interferes(r, m)) return false;
    // Values that differ in noSpill are kept apart, as a merge would force one spill rule on both.
    if (checkFit && (!FitsTogether(r, m) || Node(r)->noSpill != Node(m)->noSpill)) return false;
  }
  return true;
}

// Asks whether the definitions that feed the components of one source could all share a register,
// so they are compared pairwise. Each of the four components adds at most one entry, hence the
// array of four.
bool RegAssigner::CanShareSourceRegs(IrInst* instruction, uint32_t source, bool checkFit, bool compress) {
  int32_t defs[4];
  uint32_t count = 0;
  const uint32_t mask = ReadMask(instruction, source);
  for (uint32_t k = 0; k < 4; ++k) {
    if (!(mask >> k & 1)) continue;
    uint32_t component = 0;
    IrInst* d = IrInst::FindChannelDef(instruction->SourceDef(source), k, &component);
    if (!d || d->DescHas(kFb4, 0x04)) continue;
    if (!d->IsAllocatableDef()) return false;
    defs[count++] = RepOf(ValueOf(d), compress);
  }
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t j = i + 1; j < count; ++j) {
      int32_t a = defs[i], b = defs[j];
      if (a == b) continue;
      if (graph->classTable[a] != graph->classTable[b] || Interferes(a, b)) return false;
      if (checkFit && (!FitsTogether(a, b) || Node(a)->noSpill != Node(b)->noSpill)) return false;
    }
  return true;
}

void RegAssigner::GrowBy(uint32_t k) {
  if (!built || k == 0) return;
  BumpArena* arena = context->PassArena();
  const uint64_t n = uint64_t(valueCount) + k;
  // The largest number whose four component bits can still be indexed in 32 bits: 4 * 0x3FFFFFFF
  // is 0xFFFFFFFC.
  if (n > 0x3FFFFFFF) context->Fail(kIcOutOfMemory);
  // Keeps hold of the old set's storage while MakeTriangle gives the member a new one.
  SparseSet old = triangle;
  MakeTriangle(n * (n - 1) / 2);
  // The set is held either as a bit vector or as a dense list of members. Both are copied index by
  // index without translation, because PairIndex does not depend on the number of values.
  if (old.bits) {
    for (int32_t p = old.bits->FindFirstSet(); p >= 0; p = old.bits->FindNextSet(uint32_t(p))) triangle.Insert(uint32_t(p));
  } else {
    for (uint32_t i = 0; i < old.count; ++i) triangle.Insert(old.dense[i]);
  }
  // The enlarged array must be in place before the loop below, since each new node writes its own
  // entry.
  auto* grownReps = static_cast<int32_t*>(arena->Alloc(uint32_t(n) * sizeof(int32_t)));
  std::memcpy(grownReps, reps, size_t(valueCount) * sizeof(int32_t));
  reps = grownReps;
  BitVector* grownSpill = BitVector::Create(uint32_t(n), context->ShaderArena());
  for (uint32_t w = 0; w < spillSet->wordCount; ++w) grownSpill->words[w] = spillSet->words[w];
  spillSet = grownSpill;
  for (uint64_t v = uint64_t(valueCount); v < n; ++v) {
    auto* node = static_cast<RaNode*>(arena->Alloc(sizeof(RaNode)));
    node->Construct(int32_t(v), 0, this);
    nodes->Append(W(node));
  }
  valueCount = int32_t(n);
}

// Registers a fresh value of class 0 with no physical register in the graph's tables. The
// assigner's own nodes, representatives and triangle do not cover it until they are grown, as
// SplitCopy does.
int32_t RegAssigner::NewTempValue(ShaderGraph* g) {
  CompileContext& c = *g->context;
  ++c.highestVirtualValue;
  int64_t v = int64_t(g->fixedValueBase) + c.highestVirtualValue;
  if (v > 0x3FFFFFFF) c.Fail(kIcOutOfMemory);
  g->GrowPhysRegTables(uint32_t(v));
  g->classTable[v] = 0;
  // -1 stands for no register assigned yet.
  g->physRegTable[v] = -1;
  ++g->valueCount;
  ++g->virtualValueCount;
  if (virtualCounts) ++virtualCounts[0];
  return int32_t(v);
}

// Unties two values that cannot be merged: a copy of tied goes in front of position under a new
// value and becomes the user's trailing source. The user is then tied to the copy's value, which
// is free to merge with it.
void RegAssigner::SplitCopy(IrInst* user, IrInst* tied, IrInst* position, IrBlock* block, ShaderGraph* g) {
  CompileContext& c = *context;
  int32_t v = NewTempValue(g);
  IrInst* copy = IrInst::Create(kIrOpCopy, c);
  copy->SetOperandNumberType(0, v, user->OperandRegType(0));
  copy->ops[0].SetSelector(kSelAllWritten);
  copy->EnsureOperand(1);
  copy->sourceCount = 1;
  copy->SetSourceDefRaw(1, tied);
  copy->SetOperandNumberType(1, tied->OperandRegNumber(0), tied->OperandRegType(0));
  copy->SetOperandSwizzle(1, kSelIdentity);
  copy->defFlag = 1;
  copy->SetFlag(kInstLinked);
  copy->SetFlag(kInstInsertedCopy);
  block->InsertInstrBefore(position, copy);
  user->SetTrailingSource(copy, true);
  // Has to precede the AddInterference calls at the end, which would ignore a value the graph does
  // not hold yet.
  GrowByOne();
  ++g->splitCopies;
  // Live-out vectors take the new value's four bits.
  const uint32_t bits = uint32_t(g->valueCount) * 4;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    auto* out = static_cast<BitVector*>(b->liveOut);
    // A vector that is already long enough or can be extended in place is kept; otherwise a larger
    // copy replaces it.
    if (!out || out->bitCount >= bits || out->Extend(bits - out->bitCount)) continue;
    BitVector* grown = BitVector::Create(bits, c.PassArena());
    for (uint32_t w = 0; w < out->wordCount; ++w) grown->words[w] = out->words[w];
    b->liveOut = grown;
  }
  // The graph was built before the copy existed, so until the next rebuild the new value is given
  // edges to everything live at the end of its block.
  if (auto* out = static_cast<BitVector*>(block->liveOut))
    for (int32_t p = out->FindFirstSet(); p >= 0; p = out->FindNextSet(uint32_t(p)))
      if (p / 4 < valueCount) AddInterference(v, RepOf(p / 4, true));
}

// Creates a copy of definition under a new value and returns it. The user's source is not
// redirected here, so that is left to the caller.
IrInst* RegAssigner::InsertCopyBefore(IrInst* user, IrInst* definition, ShaderGraph* g) {
  CompileContext& c = *context;
  const int32_t v = NewTempValue(g);
  IrInst* copy = IrInst::Create(kIrOpCopy, c);
  copy->ClearFlags();
  copy->SetOperandNumberType(0, v, definition->OperandRegType(0));
  copy->ops[0].SetSelector(kSelAllWritten);
  copy->EnsureOperand(1);
  copy->sourceCount = 1;
  copy->SetSourceDefRaw(1, definition);
  copy->SetOperandNumberType(1, definition->OperandRegNumber(0), definition->OperandRegType(0));
  copy->SetOperandSwizzle(1, kSelIdentity);
  copy->defFlag = 1;
  copy->SetFlag(kInstLinked);
  copy->SetFlag(kInstInsertedCopy);
  IrBlock* home = definition->block;
  // For such a user the copy sits right behind the definition's group, in the definition's own
  // block, and is recorded in that block's list. Other users get it in front of their own group.
  if (user->IsMemoryOrFlagged() && home && home->IsAny()) {
    home->AppendUniqueToListB(W(copy));
    home->InsertInstrAfter(IrInst::GroupTail(definition), copy);
    return copy;
  }
  IrInst* head = IrInst::GroupHead(user);
  IrBlock* b = user->block;
  IrInst* before = PrevIn(b, head);
  b->InsertInstrBefore(head, copy);
  // A full clause cannot take the copy in, so the copy opens a new one.
  if (before && c.target->ClauseIsFull(before)) copy->SetFlag(kInstGroupHead);
  return copy;
}

// A value numbered past the end of the set, such as one created after it was made, counts as not
// spilled.
bool RegAssigner::IsSpilled(int32_t v) const {
  return spillSet && v >= 0 && uint32_t(v) < spillSet->bitCount && spillSet->Test(uint32_t(v));
}

uint32_t RegAssigner::SpillCount() const { return spillSet ? spillSet->PopCount() : 0; }

// Each value owns four bits, so a word holds eight values: value 10 lies in word 1 at bits 8 to
// 11. A value past the vector counts as dead.
bool RegAssigner::AnyComponentLive(const BitVector* live, int32_t v) const {
  if (v < 0 || uint64_t(v) * 4 + 3 >= live->bitCount) return false;
  return (live->words[uint32_t(v) / 8] >> (uint32_t(v) % 8 * 4) & 0xF) != 0;
}

// ---- copy groups ----

void RegAssigner::ProcessCopyGroups(GrowArray* groups) {
  // The first pass folds each group's members into its leader; the second weights the leader's
  // neighbours by its width. Members are not joined in reps: they keep their own number and are
  // marked by width 0 and their leader.
  for (uint32_t g = 0; g < groups->size; ++g) {
    auto* group = reinterpret_cast<const CopyGroup*>(groups->data[g]);
    if (!group->count || group->count > kCopyGroupMax || int32_t(group->values[0]) >= valueCount) continue;
    RaNode* leader = Node(FindRep(int32_t(group->values[0])));
    leader->preferences->size = 0;
    for (uint32_t m = 1; m < group->count; ++m) {
      if (int32_t(group->values[m]) >= valueCount) continue;
      int32_t a = FindRep(leader->value), c = FindRep(int32_t(group->values[m]));
      if (a == c) continue;
      // An edge between leader and member would bar the group from being placed as a unit, so it
      // is taken out of both lists and the triangle.
      if (Interferes(a, c)) {
        leader->RemoveNeighbour(this, c);
        Node(c)->RemoveNeighbour(this, a);
        triangle.Remove(PairIndex(a, c));
      }
      leader->MergeAdjacency(this, c);
      ++leader->width;
      RaNode* member = Node(c);
      member->width = 0;
      member->leader = a;
      member->preferences->size = 0;
    }
  }
  for (uint32_t g = 0; g < groups->size; ++g) {
    auto* group = reinterpret_cast<const CopyGroup*>(groups->data[g]);
    if (!group->count || group->count > kCopyGroupMax || int32_t(group->values[0]) >= valueCount) continue;
    RaNode* leader = Node(FindRep(int32_t(group->values[0])));
    // The size is taken before appending, so only the original entries are repeated. A leader of
    // width 3 with 5 neighbours ends with 15 entries and thus weighs three times as much in degree
    // counts.
    const uint32_t size = leader->adjacency->size;
    for (int32_t copy = 1; copy < leader->width; ++copy)
      for (uint32_t k = 0; k < size; ++k) leader->adjacency->Append(uintptr_t(FindRep(int32_t(leader->adjacency->data[k]))));
  }
}

// ---- moves ----

bool IrInst::IsSimpleMoveForAlloc() const {
  // A trailing source rules a move out because part of its result then comes from a second value,
  // so it is more than a renaming of its source.
  if (!DescHas(kFb3, 0x40) || !IsPlainIdentityDef() || TestFlag(kInstFixedA) || TestFlag(kInstTrailingSource)) return false;
  if (sourceCount < 1) return false;
  for (int32_t t : {OperandRegType(0), SourceRegType(this, 1)})
    if (t == kRegTypeSr || t == kRegTypeSbi) return false;
  return true;
}

// ---- interference ----

void ChipInfo::BuildInterference(RegAssigner* a, ShaderGraph* g, bool compress, CompileContext& c) {
  // Walks each block backwards, one group at a time, with four live bits per value. Within a group
  // the order is definitions, kills, dead definitions, uses: members act together, so every
  // definition is held against what is live behind the whole group before any bit is cleared.
  g->interferenceCount[0] = 0;
  const int32_t n = a->valueCount;
  // Fixed values all interfere with each other, so no two of them can be merged.
  for (int32_t j = 1; j < a->fixedCount && j < n; ++j)
    for (int32_t i = 0; i < j; ++i) a->AddInterference(i, j);
  BumpArena* arena = c.PassArena();
  BitVector* live = BitVector::Create(uint32_t(n) * 4, arena);
  GrowArray* pending = GrowArray::Create(arena, 8);
  GrowArray* defs = GrowArray::Create(arena, 8);
  auto inRange = [&](const IrInst* d) { return ValueOf(d) >= 0 && ValueOf(d) < n; };
  for (IrListNode* node = g->blocks.head.next; node && node->next; node = node->next) {
    auto* b = static_cast<IrBlock*>(node);
    live->ClearAll();
    if (auto* out = static_cast<BitVector*>(b->liveOut))
      for (int32_t p = out->FindFirstSet(); p >= 0; p = out->FindNextSet(uint32_t(p)))
        if (p / 4 < n) live->Set(uint32_t(a->RepOf(p / 4, compress)) * 4 + uint32_t(p) % 4);
    if (!b->startMarker) continue;
    IrInst* tail = PrevIn(b, b->endMarker);
    while (tail) {
      IrInst* head = tail;
      // A member flagged as having a successor in its group pulls the start of the group back by
      // one.
      for (IrInst* p = PrevIn(b, head); p && p->TestFlag(kInstGroupNext); p = PrevIn(b, head)) head = p;
      IrInst* before = PrevIn(b, head);
      defs->size = 0;
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m))
        if (m->TestFlag(kInstLinked) && !m->IsPhi() && m->IsAllocatableDef() && inRange(m)) defs->Append(W(m));
      // Definitions.
      for (uint32_t k = 0; k < defs->size; ++k) {
        auto* m = reinterpret_cast<IrInst*>(defs->data[k]);
        const int32_t e = a->RepOf(ValueOf(m), compress);
        // A plain move may share a register with its source even while the source lives on,
        // because both hold the same contents; that edge is left out.
        int32_t exempt = -1;
        if (m->IsSimpleMoveForAlloc())
          if (IrInst* s = m->SourceDef(1); s && s->IsAllocatableDef() && inRange(s)) exempt = a->RepOf(ValueOf(s), compress);
        // Nothing reads this result behind the group. Its edges are added after the kills, because
        // it still overwrites a register.
        if (!a->AnyComponentLive(live, e)) {
          pending->Append(uintptr_t(e));
          continue;
        }
        IrInst* tied = m->TrailingSourceDef();
        const bool hasTied = tied && tied->IsAllocatableDef() && inRange(tied);
        const int32_t h = hasTied ? a->RepOf(ValueOf(tied), compress) : -1;
        const uint32_t written = WrittenMask(m);
        for (int32_t p = live->FindFirstSet(); p >= 0; p = live->FindNextSet(uint32_t(p))) {
          const int32_t other = a->RepOf(p / 4, false);
          if (other == exempt) continue;
          const uint32_t l = uint32_t(p) % 4;
          // Without a tie only values live in a written component conflict: a write of x does not
          // clash with a value live only in y. With a tie the other components are carried along,
          // so every live value conflicts, except the tied one, which conflicts only where this
          // instruction overwrites it.
          if (!hasTied ? (written >> l & 1) : (other != h || (written >> l & 1))) a->AddInterference(e, other);
        }
        // These instructions must not write over their first source, so the two get an edge even
        // if the source dies here.
        const bool readsSource = (m->Opcode() == 49 || (m->DescHas(kFb0, 0x08) && m->sourceCount)) && m->sourceCount;
        if (IrInst* s = readsSource ? m->SourceDef(1) : nullptr; s && s->IsAllocatableDef() && inRange(s))
          a->AddInterference(e, a->RepOf(ValueOf(s), compress));
      }
      // Kills.
      for (uint32_t k = 0; k < defs->size; ++k) {
        auto* m = reinterpret_cast<IrInst*>(defs->data[k]);
        const uint32_t e = uint32_t(a->RepOf(ValueOf(m), compress));
        uint32_t mask = WrittenMask(m);
        // Components carried over from the tied value end here too; the use step below makes them
        // live again under the tied value.
        if (IrInst* tied = m->TrailingSourceDef()) mask |= TiedComponents(m, tied);
        for (uint32_t q = 0; q < 4; ++q)
          if (mask >> q & 1) live->Clear(e * 4 + q);
      }
      // Dead definitions meet everything live.
      while (pending->size) {
        const int32_t e = int32_t(pending->data[--pending->size]);
        for (int32_t p = live->FindFirstSet(); p >= 0; p = live->FindNextSet(uint32_t(p))) a->AddInterference(e, a->RepOf(p / 4, false));
      }
      // Uses.
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m)) {
        if (!m->TestFlag(kInstLinked) || m->IsPhi() || !WrittenMask(m) || m->DescHas(kFb1, 0x18) || m->DescHas(kFb3, 0x20) ||
            m->DescHas(kFb4, 0x01))
          continue;
        for (uint32_t k = 1; k <= m->sourceCount; ++k) {
          IrInst* d = m->SourceDef(k);
          // A source produced inside the same group does not need its register in front of the
          // group, so it is not made live.
          if (!d || !d->IsAllocatableDef() || !inRange(d) || IsSourceFromOwnGroup(m, k)) continue;
          const bool trailing = m->TestFlag(kInstTrailingSource) && k == m->sourceCount;
          // The trailing source is read only for the components it passes through, not by a
          // swizzle.
          const uint32_t mask = trailing ? TiedComponents(m, d) : ReadMask(m, k);
          const uint32_t r = uint32_t(a->RepOf(ValueOf(d), compress));
          for (uint32_t q = 0; q < 4; ++q)
            if (mask >> q & 1) live->Set(r * 4 + q);
        }
      }
      tail = before;
    }
  }
  arena->Free(defs);
  arena->Free(pending);
  arena->Free(live);
}

// ---- coalescing ----

void ChipInfo::CoalesceRegisters(RegAssigner* a, ShaderGraph* g, bool retry, GrowArray* removedA, GrowArray* removedB,
                                 IrBlock** order, CompileContext& c) {
  // Each round rebuilds the graph, then merges tied values and plain moves block by block. Rounds
  // repeat while one changed something and the iteration limit allows it. On retry, merges must
  // also pass FitsTogether.
  const int32_t* classes = g->classTable;
  bool changedBefore = false, lastChanged = false, atLimit = false;
  for (bool first = true;; first = false) {
    if (!first && !(changedBefore && g->coalesceIterations < c.coalesceIterationLimit)) break;
    g->failedCoalesces = 0;
    if (g->coalesceIterations > 0) {
      a->ResetDegrees();
      a->ClearInterference();
    }
    BuildInterference(a, g, changedBefore, c);
    if (g->coalesceIterations == 0) g->interferenceCount[1] = g->interferenceCount[0];
    else g->interferenceCount[2] = g->interferenceCount[0] - g->interferenceCount[1];
    bool changed = false;
    auto visit = [&](IrBlock* b) {
      if (!b->startMarker) return;
      bool headPending = false;
      for (IrInst* i = NextIn(b, b->startMarker); i;) {
        IrInst* next = NextIn(b, i);
        if (!i->TestFlag(kInstLinked) || i->IsPhi()) {
          i = next;
          continue;
        }
        // Takes over the group-head flag of a removed move, so the clause still has an opening
        // instruction.
        if (headPending && !i->TestFlag(kInstAuxiliary)) {
          i->SetFlag(kInstGroupHead);
          headPending = false;
        }
        const bool mine = i->IsAllocatableDef() && ValueOf(i) >= 0 && ValueOf(i) < a->valueCount;
        IrInst* tied = i->TrailingSourceDef();
        if (mine && tied && tied->TestFlag(kInstLinked) && tied->IsAllocatableDef() && ValueOf(tied) >= 0 &&
            ValueOf(tied) < a->valueCount) {
          int32_t f = a->FindRep(ValueOf(i)), t = a->FindRep(ValueOf(tied));
          if (f != t) {
            if (i->TestFlag(kInstPrecoloured) && tied->TestFlag(kInstPrecoloured)) {
              a->SplitCopy(i, tied, IrInst::GroupHead(i), b, g);
              // Creating the value may have moved the class table, so the pointer is fetched
              // again.
              classes = g->classTable;
              // The copy's tie is coalesced in the next iteration; without one the tied parts
              // would end in different registers.
              changed = true;
            } else if (classes[f] != classes[t] || (retry && !a->FitsTogether(f, t))) {
              ++g->failedCoalesces;
            } else if (a->Coalesce(f, t)) {
              ++g->coalescedTies;
              changed = true;
            } else {
              ++g->failedCoalesces;
            }
          }
        }
        IrInst* s = i->SourceDef(1);
        if (mine && i->IsSimpleMoveForAlloc() && !i->TestFlag(kInstInsertedCopy) && s && s->IsAllocatableDef() &&
            ValueOf(s) >= 0 && ValueOf(s) < a->valueCount) {
          const int32_t f = a->FindRep(ValueOf(i)), h = a->FindRep(ValueOf(s));
          // Coalesce comes last because it merges as soon as it is asked; every limit and class
          // check must have passed by then. An iteration limit of 0 turns off move merging but not
          // the merging of ties.
          if (c.coalesceIterationLimit > 0 && g->coalescedMoves < c.coalescedMoveLimit && classes[f] == classes[h] &&
              (!retry || a->FitsTogether(f, h)) && a->Coalesce(f, h)) {
            ++g->coalescedMoves;
            if (i->TestFlag(kInstGroupHead)) {
              if (i->TestFlag(kInstGroupNext) && next) next->SetFlag(kInstGroupHead);
              else headPending = true;
            }
            // A spill iteration renumbers the values and forgets this merge: the move must come
            // back then, so the driver removes it for good only after an iteration that colours.
            // The group keeps its chain: a removed last member ends it at the one before.
            IrInst* before = PrevIn(b, i);
            if (!i->TestFlag(kInstGroupNext) && before && before->TestFlag(kInstGroupNext)) before->ClearFlag(kInstGroupNext);
            if (removedA && removedB) {
              // Unlinked but left in the block, so the driver can restore it from one of the two
              // lists. Without the lists it is removed at once.
              i->ClearFlag(kInstLinked);
              (i->TestFlag(kInstPhiCopy) ? removedA : removedB)->Append(reinterpret_cast<uintptr_t>(i));
            } else {
              IrInst::RemoveGrouped(i, c);
            }
            changed = true;
          } else if (f >= a->fixedCount && classes[f] == classes[h]) {
            // The move stays, so its source is noted as a preferred partner for the destination.
            a->AddPreference(f, h);
          }
        }
        i = next;
      }
      // No instruction was left to take the flag, so it passes to the successor blocks; a loop
      // footer hands it on to its partner.
      if (headPending)
        for (uint32_t k = 0; k < b->SuccessorCount(); ++k) {
          IrBlock* succ = b->Successor(k);
          if (succ && succ->IsLoopFooter() && succ->Partner()) succ = succ->Partner();
          if (succ) succ->flags |= kBlockHeadPending;
        }
    };
    if (order) {
      // The nesting order holds every block of the list, from index 1.
      uint32_t count = 0;
      for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) ++count;
      for (uint32_t k = 1; k <= count && order[k]; ++k) visit(order[k]);
    } else {
      for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) visit(static_cast<IrBlock*>(n));
    }
    ++g->coalesceIterations;
    lastChanged = changed;
    if (!changed) break;
    // Afterwards every entry of reps names its representative directly.
    for (int32_t v = 0; v < a->valueCount; ++v) a->FindRep(v);
    if (g->coalesceIterations >= c.coalesceIterationLimit) {
      atLimit = true;
      break;
    }
    changedBefore = changed;
  }
  g->allocPhase = 5;
  // The last round's graph predates the merges it made, so it is built once more. A round without
  // changes leaves the graph up to date and needs no rebuild.
  if (atLimit && lastChanged) {
    a->ResetDegrees();
    a->ClearInterference();
    BuildInterference(a, g, false, c);
  }
}

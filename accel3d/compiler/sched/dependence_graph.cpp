// The dependence graph of a block: nodes, data edges per source and component, ordering edges for
// fixed locations, fetch, fence, thread-id and loop-counter chains, and the long-block windows.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "list_scheduler.h"
#include "sched_internal.h"
#include "shader_graph.h"
#include "swizzle.h"

namespace {

// n / kWindow counts full windows only: 5,120 nodes, the smallest block that is windowed, make one
// window over nodes 0 to 4,095, and 9,000 nodes make two.
constexpr uint32_t kWindow = 4096;
constexpr uint32_t kWindowedFrom = 5120;

// Register types that are fixed locations besides physical registers and thread ids.
bool FixedLocationType(int32_t t) {
  switch (t) {
    case 35: case 37: case 64: case 81: case 90: case 91: case 92: case 93: case 94: case 96: case 97:
      return true;
    default:
      return false;
  }
}

// The key is an instruction, but only the number and type of its destination count, so two writes
// of one location meet in the same entry. Number 2 of type 35 hashes to (35 << 16) + 2 = 2293762.
// LocationEqual must compare the same two fields, or equal keys could land in different buckets.
uint32_t LocationHash(uintptr_t key) {
  const auto* i = reinterpret_cast<const IrInst*>(key);
  return uint32_t(i->ops[0].number) + (uint32_t(i->OperandRegType(0)) << 16);
}
// Works like a three-way compare: 0 means the same location, anything else means different.
int32_t LocationEqual(uintptr_t element, uintptr_t key) {
  const auto* a = reinterpret_cast<const IrInst*>(element);
  const auto* b = reinterpret_cast<const IrInst*>(key);
  return a->ops[0].number == b->ops[0].number && a->OperandRegType(0) == b->OperandRegType(0) ? 0 : -1;
}

// Looks for an edge of any kind, so an ordering edge is left out where a data edge already links
// the pair. The cost grows with the number of out edges.
bool HasEdgeTo(const SchedNode* from, const SchedNode* to) {
  for (uint32_t i = 0; i < from->out.count; ++i)
    if (from->out.data[i]->to == to) return true;
  return false;
}

// Operand 0 is the destination, so sources are counted from 1 up to and including sourceCount.
bool Reads(const IrInst* user, const IrInst* def) {
  for (uint32_t k = 1; k <= user->sourceCount; ++k)
    if (user->SourceDef(k) == def) return true;
  return false;
}

}  // namespace

// BuildGraph makes no node for these. Their index word stays at 0xFFFFFFFF, NodeOf answers null,
// and a reader gets its edge from an OutsideNode instead.
bool IrInst::IsUnscheduledKind() const {
  const IrInst* i = this;
  uint32_t op = i->Opcode();
  if (op == kIrOpPhi || op == 159) return true;
  return (i->flags[0] & kIfNoLane) && !i->DescHas(kFb0, 0x40) && i->sourceCount == 0;
}

// The test for uses comes first: a definition without any is not a fixed write here, even when it
// has a register or one of the listed types.
bool IrInst::WritesFixedLocation() const {
  const IrInst* i = this;
  if (!SchedHasUses(i)) return false;
  if (i->DescHas(kFb0, 0x40) || (i->flags[0] & kIfHasRegister) || i->IsDestThreadIdType()) return true;
  return FixedLocationType(i->OperandRegType(0));
}

// Capacity goes 0, 2, 4, 8 and so on. Growing replaces data and frees the old array, so a loop
// that may add edges has to fetch data[i] again on each turn; the edges themselves do not move.
void SchedEdgeArray::Append(SchedEdge* e, BumpArena* arena) {
  if (count == capacity) {
    uint32_t n = capacity ? capacity * 2 : 2;
    auto* d = static_cast<SchedEdge**>(arena->Alloc(n * sizeof(SchedEdge*)));
    for (uint32_t i = 0; i < count; ++i) d[i] = data[i];
    if (data) arena->Free(data);
    data = d;
    capacity = n;
  }
  data[count++] = e;
}

uint32_t ListScheduler::NodeCount() const { return nodes ? nodes->size : 0; }
SchedNode* ListScheduler::NodeAt(uint32_t i) const { return reinterpret_cast<SchedNode*>(nodes->data[i]); }

// The block's node of an instruction, or null when it has none.
SchedNode* ListScheduler::NodeOf(const IrInst* i) const {
  // The index word alone proves nothing. An instruction without a node holds 0xFFFFFFFF and fails
  // the range check, and a word left from elsewhere is caught by comparing the node's instruction
  // at the end.
  if (!i || i->block != block) return nullptr;
  uint32_t k = SchedNodeIndexWord(i);
  if (k >= NodeCount()) return nullptr;
  SchedNode* n = NodeAt(k);
  return n->inst == i ? n : nullptr;
}

// The order of the tests decides. Ordering kinds are settled first, then the model may answer for
// a data edge, and only when it declines do the zero-latency pairs and finally the default apply.
int32_t ListScheduler::EdgeLatency(const IrInst* from, const IrInst* to, int32_t operand, int32_t kind) const {
  if (kind == kEdgeOrderedWrite) return 1;
  if (kind != kEdgeData) return 0;
  int32_t v = 0;
  if (model->EdgeLatency(from, to, uint32_t(operand), &v)) return v;
  if (from->DescHas(kFb0, 0x40)) return 0;
  if (to->DescHas(kFb4, 0x02) && !to->IsDestLoopCounterType()) return 0;
  if (to->DescHas(kFb4, 0x01) && from->DescHas(kFb0, 0x20)) return 0;
  if (to->DescHas(kFb3, 0x20)) return 0;
  if (from->IsDestKcAlOrCk()) return 0;
  return model->DefaultLatency();
}

// Records the edge at both ends and nothing more. predsLeft and usesLeft stay as they are, so a
// caller that needs them to include the new edge has to raise them, as AddEdge does.
SchedEdge* ListScheduler::Link(SchedNode* from, SchedNode* to, int32_t kind, int32_t latency) {
  auto* e = ArenaNew<SchedEdge>(Arena());
  e->from = from;
  e->to = to;
  e->kind = kind;
  e->latency = latency;
  from->out.Append(e, Arena());
  to->in.Append(e, Arena());
  return e;
}

// Adds a data edge and counts it at once: predsLeft of the reader rises by one for the edge,
// usesLeft of the producer by one for each component set. A mask of {1, 0, 1, 0} raises
// usesLeft[0] and usesLeft[2]. The mask must hold four bytes.
SchedEdge* ListScheduler::AddEdge(SchedNode* from, SchedNode* to, int32_t operand, int32_t subOperand,
                                  const uint8_t* mask) {
  SchedEdge* e = Link(from, to, kEdgeData, EdgeLatency(from->inst, to->inst, operand, kEdgeData));
  e->operand = operand;
  e->subOperand = subOperand;
  e->fromFetch = policy->IsFetch(from->inst);
  for (uint32_t c = 0; c < 4; ++c) {
    e->mask[c] = mask[c];
    if (mask[c]) ++from->usesLeft[c];
  }
  ++to->predsLeft;
  return e;
}

// Stands in for a value that has no node in this block, with one node per instruction. Cycle 0
// marks it as already available, and BuildGraph tests for that value to leave such nodes out of
// ordering. Its index counts within outsideNodes, so it must not be compared with indices of block
// nodes.
SchedNode* ListScheduler::OutsideNode(IrInst* i) {
  for (uint32_t k = 0; k < outsideNodes->size; ++k) {
    auto* n = reinterpret_cast<SchedNode*>(outsideNodes->data[k]);
    if (n->inst == i) return n;
  }
  auto* n = ArenaNew<SchedNode>(Arena());
  n->inst = i;
  n->index = int32_t(outsideNodes->size);
  n->cycle = 0;
  outsideNodes->Append(uintptr_t(n));
  return n;
}

// Adds a node to the existing graph. The ranking fields come from t, so the new node competes at
// the same rank as the node it serves; without t they keep their defaults. It gets no edges and
// joins no list here: the caller does both. CountReady is matched by the UncountReady made when
// the node is placed.
SchedNode* ListScheduler::NewNode(IrInst* i, const SchedNode* t, int32_t earliest) {
  auto* n = ArenaNew<SchedNode>(Arena());
  n->inst = i;
  n->index = int32_t(NodeCount());
  SchedSetNodeIndexWord(i, uint32_t(n->index));
  n->unitKind = model->UnitKind(i);
  n->earliest = earliest;
  if (t) {
    n->fetchDepth = t->fetchDepth;
    n->position = t->position;
    n->height = t->height;
    n->nearSuccFlagged = t->nearSuccFlagged;
    n->nearSuccClass1 = t->nearSuccClass1;
    n->nearSuccClass2 = t->nearSuccClass2;
  }
  nodes->Append(uintptr_t(n));
  model->CountReady(n);
  return n;
}

// With b == 0, m is the node's own instruction and source a is linked. With b > 0, m is an
// instruction the node reads through: a is still the node's operand, while b picks the source of
// m. An operand number out of range or without a definition adds nothing.
void ListScheduler::AddDataEdges(SchedNode* node, IrInst* m, uint32_t a, uint32_t b) {
  uint32_t k = b > 0 ? b : a;
  if (k == 0 || k > m->sourceCount) return;
  IrInst* l = m->SourceDef(k);
  if (!l) return;
  auto nodeFor = [&](IrInst* d) -> SchedNode* {
    // Only a node earlier in the block may be a producer; a null result makes the caller drop the
    // edge or end its walk.
    if (SchedNode* n = NodeOf(d)) return n->index < node->index ? n : nullptr;
    if (d->block == block && !d->IsUnscheduledKind() && !d->DescHas(kFb1, 0x18)) return nullptr;  // later in the block
    return OutsideNode(d);
  };
  SchedNode* ln = nodeFor(l);
  if (!ln) return;
  // The trailing source ties an older partial write of the same value.
  if ((m->flags[0] & 0x100) && k == m->sourceCount) {
    if (context->OptionOn(48) && assignRegisters && !(m->flags[0] & kIfBeyondBlock)) return;
    // The direct allocator reads the chain in list order, and a group's members are listed by
    // lane: the older write must come a cycle before, not beside it in a later lane.
    SchedEdge* e = Link(ln, node, kEdgePartialTie, context->registerStrategy == 2 ? 1 : 0);
    for (uint32_t c = 0; c < 4; ++c) e->mask[c] = m->DestWritesComponent(c) ? 1 : 0;
    return;
  }
  // The flags hold one byte per component; the loop packs them into four bits. 0x01000100 has
  // bytes 1 and 3 set and becomes 0xA.
  uint32_t wanted = Swizzle::ToComponentFlags(m->GetOperandSwizzle(k));
  uint32_t want = 0;
  for (uint32_t c = 0; c < 4; ++c) want |= ((wanted >> (8 * c)) & 1u) << c;
  // viaBits decides only whether there is a read at all: with none, no edge is made, and with at
  // least one component, want is kept whole.
  if (b > 0 && node->inst != m) {
    uint32_t via = Swizzle::ToComponentFlags(node->inst->GetOperandSwizzle(a));
    uint32_t viaBits = 0;
    for (uint32_t c = 0; c < 4; ++c) viaBits |= ((via >> (8 * c)) & 1u) << c;
    // Only the components of m the node reads through operand a.
    if (!viaBits) want = 0;
  }
  SchedEdge* made[8];
  uint32_t madeCount = 0;
  bool first = true;
  // Walks from the newest partial write to older ones until each wanted component has a producer.
  // With want 0xF, a newest write of 0x3 gives an edge with mask 0x3, and an older write of 0xF
  // then gives one with mask 0xC. The walk also ends where flag 0x100 is clear or the older value
  // has no usable node.
  for (uint32_t guard = 0; want && ln && guard < 64; ++guard) {
    uint32_t writes = SchedWriteBits(l);
    uint32_t got = want & writes;
    if (got) {
      uint8_t mask[4];
      for (uint32_t c = 0; c < 4; ++c) mask[c] = (got >> c) & 1u;
      SchedEdge* e = Link(ln, node, kEdgeData, EdgeLatency(l, m, int32_t(a), kEdgeData));
      e->operand = int32_t(a);
      e->subOperand = int32_t(b);
      for (uint32_t c = 0; c < 4; ++c) e->mask[c] = mask[c];
      // When the newest definition supplies none of the wanted components, the operand is pointed
      // straight at the first one that does, so building the graph changes the instruction too. A
      // flag 0x01 instruction that is only read through keeps its sources.
      if (first && l != m->SourceDef(k) && (!SchedDescFlag(m, 0x01) || b == 0))
        m->SetSourceDefRaw(k, l);
      first = false;
      if (!(node->inst->flags[0] & kIfNoLane)) e->fromFetch = policy->IsFetch(l);
      // Each edge clears at least one of the four bits in want, so no more than four are made and
      // the array cannot fill up.
      if (madeCount < 8) made[madeCount++] = e;
      want &= ~got;
    }
    if (!want || !(l->flags[0] & 0x100)) break;
    IrInst* older = l->TrailingSourceDef();
    if (!older || older->DescHas(kFb4, 0x04)) break;
    l = older;
    ln = nodeFor(l);
  }
  // Older partial writes stay before newer ones where they overlap.
  for (uint32_t i = 0; i < madeCount; ++i)
    for (uint32_t j = i + 1; j < madeCount; ++j) {
      // made runs from newest to oldest, so j is the older write and the edge goes from j to i.
      // For writes of 0x3 and 0xF the overlap is 0x3. Producers outside the block have cycle 0 and
      // need no ordering.
      uint32_t overlap = SchedWriteBits(made[i]->from->inst) & SchedWriteBits(made[j]->from->inst);
      if (!overlap || made[j]->from->cycle == 0) continue;
      SchedEdge* e = Link(made[j]->from, made[i]->from, kEdgePartialTie, 0);
      for (uint32_t c = 0; c < 4; ++c) e->mask[c] = (overlap >> c) & 1u;
    }
}

// Works in three steps. A forward pass gives each schedulable instruction a node, numbered in
// program order, and its data edges; a backward pass adds the ordering edges for locations, fences
// and thread ids; long blocks then get window barriers. Later steps compare node indices to tell
// which instruction came first, so the numbering has to follow the instruction list.
void ListScheduler::BuildGraph(IrBlock* b) {
  CompileContext& c = *context;
  ChipInfo* t = Target();
  const uint32_t reorderLimit = c.OptionOn(46) ? 0x7FFFFFFFu : 0u;
  block = b;
  model->ClearReadyCounters();
  // The single index slot of a block writing SMB or UAV is that block's alone.
  constState[kConstSlotsInUse] = -1;
  GrowArray* markers = GrowArray::Create(Arena(), 2);
  GrowArray* fixedNodes = GrowArray::Create(Arena(), 2);
  GrowArray* fences = GrowArray::Create(Arena(), 2);
  GrowArray* smbWriters = GrowArray::Create(Arena(), 2);
  bool needLocations = false;
  SchedNode* threadIdWriter = nullptr;
  for (IrListNode* p = SchedFirstInstr(b); !SchedAtEnd(b, p); p = p->next) {
    auto* i = static_cast<IrInst*>(p);
    i->SetFlag(kInstLinked);
    i->flags[0] &= ~kIfClauseStart;
    // Reset before the tests that skip an instruction, so one that gets no node cannot be found
    // through an index left from earlier.
    SchedSetNodeIndexWord(i, 0xFFFFFFFFu);
    if (i->DescHas(kFb1, 0x18)) continue;
    if (i->IsUnscheduledKind()) {
      if (i->IsAllocatableDef() && !(i->flags[0] & kIfHasRegister) && ((i->flags[0] & kIfBeyondBlock) || !assignRegisters))
        SchedGiveFreshNumber(c, i);
      continue;
    }
    // A single such instruction turns on the whole backward pass below; a block with none skips
    // it.
    needLocations |= i->WritesFixedLocation() || policy->ExtraOrderBarrier(i) || policy->ExtraOrderChain(i);
    int32_t type = i->OperandRegType(0);
    if (type == kRtSmb || type == kRtUav) constState[kConstSlotsInUse] = 1;
    auto* n = ArenaNew<SchedNode>(Arena());
    n->inst = i;
    n->index = int32_t(NodeCount());
    SchedSetNodeIndexWord(i, uint32_t(n->index));
    // n joins nodes only at the end of this turn, so the nodes NodeOf can find meanwhile all come
    // earlier in the block.
    for (uint32_t k = 1; k <= i->sourceCount; ++k) {
      AddDataEdges(n, i, k, 0);
      IrInst* d = i->SourceDef(k);
      if (!d) continue;
      // n also depends on the inputs of a definition it reads through, so those get edges straight
      // to n. Where d has the kFb3 0x20 bit and its first source is a flag 0x01 instruction, the
      // inputs of that source are taken instead.
      bool through = SchedDescFlag(d, 0x01) || d->DescHas(kFb3, 0x20) ||
                     (d->IsDestLoopCounterType() && t->SchedulerQueryC());
      if (!through) continue;
      IrInst* look = d;
      if (d->DescHas(kFb3, 0x20)) {
        IrInst* s1 = d->SourceDef(1);
        if (s1 && SchedDescFlag(s1, 0x01)) look = s1;
      }
      for (uint32_t j = 1; j <= look->sourceCount; ++j) AddDataEdges(n, look, k, j);
    }
    // Thread-id values keep their order.
    bool readsThreadId = false;
    for (uint32_t k = 1; k <= i->sourceCount; ++k)
      if (IrInst* d = i->SourceDef(k)) readsThreadId |= d->IsDestThreadIdType();
    // The link comes before threadIdWriter is updated: an instruction that both reads and writes a
    // thread id must follow the previous writer, and in the other order it would be linked to
    // itself.
    if (readsThreadId && threadIdWriter) Link(threadIdWriter, n, kEdgeThreadId, 0);
    if (i->IsDestThreadIdType()) threadIdWriter = n;
    // A loop-counter read orders the other inputs before the counter's definition.
    if ((i->OperandRegTypeClass(0) & 0xF) == 2 && !SchedDescFlag(i, 0x02)) {
      SchedNode* counter = nullptr;
      for (uint32_t k = 0; k < n->in.count && !counter; ++k)
        if (n->in.data[k]->from->inst->IsDestLoopCounterType()) counter = n->in.data[k]->from;
      if (counter) {
        uint32_t inCount = n->in.count;
        for (uint32_t k = 0; k < inCount; ++k) {
          SchedNode* f = n->in.data[k]->from;
          if (f != counter && f->cycle != 0) Link(f, counter, kEdgeLoopCounter, 0);
        }
      }
    }
    if (i->DescHas(kFb0, 0x40)) markers->Append(uintptr_t(n));
    if (i->flags[0] & kIfFixedA) fixedNodes->Append(uintptr_t(n));
    if (SchedIsFence(i)) fences->Append(uintptr_t(n));
    // Program-order chain when reordering is off.
    uint32_t count = NodeCount();
    // With option 46 on, the limit is out of reach and no chain is made. With it off the limit is
    // 0: the first node finds nothing to link, and each later one is tied to the node just before
    // it with latency 1, unless that one has the kFb0 0x40 bit.
    if (count == reorderLimit) {
      for (uint32_t k = 0; k < count; ++k) {
        SchedNode* e = NodeAt(k);
        if (!(e->inst->flags[0] & kIfFixedA) && !e->inst->DescHas(kFb0, 0x40)) Link(e, n, kEdgeOrderedWrite, 1);
      }
    } else if (count > reorderLimit && count > 0) {
      SchedNode* before = NodeAt(count - 1);
      if (!before->inst->DescHas(kFb0, 0x40)) Link(before, n, kEdgeOrderedWrite, 1);
    }
    nodes->Append(uintptr_t(n));
  }

  const uint32_t n = NodeCount();
  if (needLocations) {
    HashTable writers;
    writers.Construct(Arena(), &LocationEqual, &LocationHash, 16);
    SchedNode* latestThreadId = nullptr;
    SchedNode* latestChain = nullptr;
    SchedNode* latestBarrier = nullptr;
    // Going backwards, writers holds the nearest later write of each location, and the latest
    // pointers hold the nearest later member of their chain.
    for (uint32_t k = n; k-- > 0;) {
      SchedNode* x = NodeAt(k);
      IrInst* i = x->inst;
      // The policy's ordered chains, and the nodes that must stay before their next member.
      const bool chain = policy->ExtraOrderChain(i), barrier = policy->ExtraOrderBarrier(i);
      // Links are made before x takes over as the latest member, or x would link to itself.
      // Neighbours are enough: for members A, B, C the edges are B to C and then A to B, which
      // also keeps A before C.
      if (chain && latestChain) Link(x, latestChain, kEdgeFetchFence, 0);
      if (barrier && latestBarrier) Link(x, latestBarrier, kEdgeFetchFence, 0);
      if (latestBarrier && !barrier && i->DescHas(kFb0, 0x20)) Link(x, latestBarrier, kEdgeFetchFence, 0);
      if (latestChain && !chain && i->DescHas(kFb0, 0x80) && !(i->flags[0] & kIfFixedA)) Link(x, latestChain, kEdgeFetchFence, 0);
      if (chain) latestChain = x;
      if (barrier) latestBarrier = x;
      if (i->WritesFixedLocation()) {
        // Only the nearest later write is linked. Writes at nodes 3, 7 and 9 give 7 to 9 and then
        // 3 to 7, and the entry is replaced each time.
        if (auto* w = reinterpret_cast<IrInst*>(writers.Find(uintptr_t(i)))) {
          // An address or TRI write takes effect through the value it is made from.
          IrInst* target = w;
          const int32_t wt = w->OperandRegType(0);
          if (wt == kRtAddr || wt == kRtTri) {
            IrInst* s1 = w->SourceDef(1);
            IrInst* s2 = s1 ? s1->SourceDef(2) : nullptr;
            target = s2 && s2->OperandRegType(0) == kRtSmb ? s2 : s1;
          }
          SchedNode* wn = target ? NodeOf(target) : nullptr;
          // The value may come before this write: ordering against it would close a cycle.
          if (!wn || wn->index <= x->index) {
            target = w;
            wn = NodeOf(w);
          }
          // Where the target reads this value, the data edge already keeps the order.
          if (wn && !Reads(target, i) && !HasEdgeTo(x, wn)) Link(x, wn, kEdgeOrderedWrite, 1);
          writers.Remove(uintptr_t(i));
        }
        writers.Insert(uintptr_t(i));
        // x joins smbWriters only after this loop, so the list holds later writers alone.
        if (i->OperandRegType(0) == 0 && (i->flags[0] & kIfHasRegister))
          for (SchedNode* s : SchedNodes(smbWriters))
            if (!HasEdgeTo(x, s)) Link(x, s, kEdgeOrderedWrite, 1);
      }
      if (i->OperandRegType(0) == kRtSmb) smbWriters->Append(uintptr_t(x));
      // Reads of a fixed location come before its next write.
      for (uint32_t s = 1; s <= i->sourceCount; ++s) {
        IrInst* d = i->SourceDef(s);
        // A read through such a move counts as a read of the opcode 327 value beneath it, so that
        // value's location is the one looked up.
        if (d && SchedDescFlag(d, 0x02))
          if (IrInst* a = d->SourceDef(1))
            if (a->Opcode() == 327) d = a;
        if (!d || !d->WritesFixedLocation()) continue;
        auto* v = reinterpret_cast<IrInst*>(writers.Find(uintptr_t(d)));
        // x has already entered its own write, so an instruction that reads and writes one
        // location finds itself here. It needs no further edge, since its write was ordered
        // against the next one above.
        if (!v || v == i || v == d) continue;
        SchedNode* vn = NodeOf(v);
        // A later move-like write waits on the value it copies: the read goes before that.
        if (SchedDescFlag(v, 0x02) && v->OperandRegType(0) != kRtSbi)
          if (IrInst* sv = v->SourceDef(1))
            if (sv != i)
              if (SchedNode* sn = NodeOf(sv))
                if (sn->index > x->index) vn = sn;
        if (vn && vn->index > x->index) Link(x, vn, kEdgeReadBeforeWrite, 0);
      }
      // markers was filled by the forward pass and covers the whole block, so the index test picks
      // out those after the fetch.
      if (policy->IsFetch(i))
        for (SchedNode* m : SchedNodes(markers))
          if (m != x && m->index > x->index) Link(x, m, kEdgeFetchFence, 0);
      if (t->SchedulerQueryA() && SchedIsFence(i))
        for (SchedNode* f : SchedNodes(fixedNodes))
          if (f->index > x->index) Link(x, f, kEdgeOrderedWrite, 1);
      // A fixed write that is no export stays before the graph's designated barrier.
      if (IrInst* barrier = graph->designatedBarrier)
        if (c.OptionOn(109) && (i->flags[0] & kIfFixedA) && !model->WritesExportRegister(i) && barrier->DescHas(kFb0, 0x40))
          if (SchedNode* bn = barrier->block == b ? NodeOf(barrier) : nullptr)
            if (bn->index > x->index && !HasEdgeTo(x, bn)) Link(x, bn, kEdgeReadBeforeWrite, 0);
      if (i->IsDestThreadIdType()) {
        if (latestThreadId && !HasEdgeTo(x, latestThreadId)) Link(x, latestThreadId, kEdgeThreadId, 0);
        latestThreadId = x;
      } else if (latestThreadId && latestThreadId != x) {
        // A thread-id read stays before the next thread-id write (the last source is not a read).
        bool reads = false;
        for (uint32_t s = 1; s + 1 <= i->sourceCount && !reads; ++s)
          if (IrInst* d = i->SourceDef(s)) reads = d->IsDestThreadIdType();
        if (reads && !HasEdgeTo(x, latestThreadId)) Link(x, latestThreadId, kEdgeThreadId, 0);
      }
      // Runs after the edges above are added, because those count as paths too. Successors later
      // in the block have been visited already, so looking one edge ahead is enough to learn
      // whether they lead to a fence.
      x->reachesFence = SchedIsFence(i);
      for (uint32_t e = 0; e < x->out.count && !x->reachesFence; ++e) x->reachesFence = x->out.data[e]->to->reachesFence;
      // A fetch with no path to a fence is held behind each earlier fence; one that leads to a
      // fence gets no such edge.
      if (policy->IsFetch(i) && !x->reachesFence)
        for (SchedNode* f : SchedNodes(fences))
          if (f->index < x->index) Link(f, x, kEdgeReadBeforeWrite, 0);
    }
    writers.FreeBuckets();
  }
  for (GrowArray* a : {markers, fixedNodes, fences, smbWriters}) SchedFreeArray(a);

  // Long blocks: windows of 4,096 nodes between barrier nodes.
  if (c.OptionOn(46) && n >= kWindowedFrom) {
    const uint32_t windows = n / kWindow;
    SchedNode* previous = nullptr;
    for (uint32_t w = 0; w < windows; ++w) {
      IrInst* barrier = IrInst::Create(130, c);
      barrier->SetOperandNumberType(0, int32_t(barrier->id), 0);
      barrier->ops[0].SetSelector(MakeSelector(1, 1, 1, 1));
      barrier->sourceCount = 0;
      // NodeOf accepts only instructions of the current block, so the barrier needs this although
      // it is not put into the instruction list here.
      barrier->block = b;
      auto* bn = ArenaNew<SchedNode>(Arena());
      bn->inst = barrier;
      // Must equal the barrier's place in nodes, since NodeOf uses it as the subscript. With 9,000
      // nodes the two barriers take 9000 and 9001.
      bn->index = int32_t(n + w);
      SchedSetNodeIndexWord(barrier, uint32_t(bn->index));
      nodes->Append(uintptr_t(bn));
      const uint32_t lo = w * kWindow, hi = lo + kWindow;
      for (uint32_t k = lo; k < hi; ++k) {
        SchedNode* x = NodeAt(k);
        bool innerPred = false, innerSucc = false;
        // Nodes outside the block are numbered in their own list and could reach lo by chance, so
        // cycle 0 rules them out.
        for (uint32_t e = 0; e < x->in.count && !innerPred; ++e) innerPred = uint32_t(x->in.data[e]->from->index) >= lo && x->in.data[e]->from->cycle != 0;
        for (uint32_t e = 0; e < x->out.count && !innerSucc; ++e) {
          uint32_t to = uint32_t(x->out.data[e]->to->index);
          innerSucc = to >= lo && to < hi;
        }
        // Only nodes without a predecessor in the window wait on the previous barrier, and only
        // those without a successor in it hold back the new one. The rest follow through the edges
        // between them, which saves two edges per node.
        if (!innerPred && previous) Link(previous, x, kEdgeOrderedWrite, 1);
        if (!innerSucc) Link(x, bn, kEdgeOrderedWrite, 1);
      }
      previous = bn;
    }
  }
}

// One backward pass of priorities per block, the ready-list order, and the release of nodes.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "list_scheduler.h"
#include "sched_internal.h"
#include "shader_graph.h"
#include "swizzle.h"

bool ListScheduler::IsFetchNode(const SchedNode* n) const { return policy->IsFetch(n->inst) || policy->IsOtherClause(n->inst); }

namespace {
bool Frees(const IrInst* i) { return SchedHasUses(i) && i->IsAllocatableDef() && !SchedIsFixed(i); }
}  // namespace

// Visits nodes from last to first. Height is pulled from successors, while fetchDepth, critical
// and usesLeft are pushed to producers, so a consumer has to be handled before the nodes that feed
// it.
void ListScheduler::ComputePriorities(int32_t outsideCount) {
  CompileContext& c = *context;
  ChipInfo* t = Target();
  const uint32_t n = NodeCount();
  uint32_t resources[8] = {};
  int32_t h[4] = {};
  int32_t firstKind = 0, secondKind = 0;
  bool deepFetch = false;
  heightMax = 0;
  int32_t levelMax = 0;
  auto* near = static_cast<uint32_t*>(Arena()->AllocZeroed(n + 1, sizeof(uint32_t)));
  model->ClearReadyCounters();
  // The limit is clamped before the conversion, as a larger unsigned value would turn negative and
  // make the depth check fail at once.
  const int32_t depthLimit = int32_t(t->FetchDepthLimit > 0x7FFFFFFFu ? 0x7FFFFFFFu : t->FetchDepthLimit);
  for (uint32_t k = n; k-- > 0;) {
    SchedNode* node = NodeAt(k);
    IrInst* i = node->inst;
    node->choosesComponents = c.OptionOn(50) && model->MayChooseComponents(node);
    node->unitKind = model->UnitKind(i);
    node->flexible = model->HasFreeComponents(i);
    model->NoteNodeCreated(node);
    model->PrepareNode(node);
    // A kRtSmb destination with this descriptor bit takes its register out of regFree, except on
    // targets with capability bit 24 set and bit 25 clear. Numbers outside the range are skipped.
    if (i->DescHas(kFb4, 0x02) && i->OperandRegType(0) == kRtSmb && !((t->capabilityFlags >> 24 & 1) && !(t->capabilityFlags >> 25 & 1))) {
      int32_t r = i->ops[0].number;
      if (regFree && r >= 0 && r < regRange) regFree->Clear(uint32_t(r));
    }
    // Counted under the unitKind and choosesComponents set above; MakeReady must uncount before it
    // changes either.
    model->CountReady(node);
    for (uint32_t e = 0; e < node->out.count; ++e) {
      SchedEdge* edge = node->out.data[e];
      SchedNode* s = edge->to;
      // Counted once per edge, parallel edges included, which matches the decrement per edge in
      // ReleaseSuccessors.
      ++s->predsLeft;
      // Height is the longest latency path below the node. Successors of height 3 at latency 4 and
      // height 5 at latency 1 offer 7 and 6, so the node gets 7.
      if (s->height + edge->latency > node->height) node->height = s->height + edge->latency;
      int32_t d = s->index - node->index;
      if (d > 0 && uint32_t(s->index) < n) {
        // Both counts modulo 32: far successors alias into the near window by design.
        near[k] |= near[s->index] << (uint32_t(d) & 31u);
        // Bit b stands for the node at k + b + 1. For k = 10 and a successor at 12, d is 2 and bit
        // 1 is set, while the successor's own bit 0, node 13, has been shifted to bit 2.
        near[k] |= 1u << (uint32_t(d - 1) & 31u);
      }
    }
    if (node->fetchDepth > levelMax) levelMax = node->fetchDepth;
    if (levelMax >= depthLimit) c.Fail(11);
    const bool fetch = IsFetchNode(node);
    if (fetch) {
      if (node->fetchDepth < 4) ++h[node->fetchDepth];
      if (node->fetchDepth > 0) deepFetch = true;
      if (!i->DescHas(kFb1, 0x20) && !i->DescHas(kFb1, 0x40)) ++firstKind;
      else ++secondKind;
      if (i->DescHas(kFb0, 0x01)) {
        int32_t r = int32_t(i->classData[0]);
        if (r >= 256) c.Fail(5);
        if (r >= 0) resources[r / 32] |= 1u << (r % 32);
      }
    }
    node->position = int32_t(k);
    // The node may already be critical through a consumer. The mark goes on to its data producers
    // below, so it climbs the whole data chain.
    if (!node->critical)
      node->critical = (!c.OptionOn(109) && graph->shaderType == 0 && (i->flags[0] & 0x2000)) ||
                       (i->DescHas(kFb2, 0x01) && i->OperandRegType(0) == kRtMfn);
    for (uint32_t e = 0; e < node->in.count; ++e) {
      SchedEdge* edge = node->in.data[e];
      SchedNode* p = edge->from;
      if (edge->kind != kEdgeData) continue;
      for (uint32_t q = 0; q < 4; ++q)
        if (edge->mask[q]) ++p->usesLeft[q];
      p->critical |= node->critical;
      // Depth counts the fetches still to come along the data path. An ALU node feeding a depth 0
      // fetch gets depth 1, and so does a fetch feeding that ALU node; the largest demand wins.
      int32_t want = fetch && !policy->IsOtherClause(p->inst) ? node->fetchDepth + 1 : node->fetchDepth;
      if (want > p->fetchDepth) p->fetchDepth = want;
    }
    for (uint32_t b = 0; b < 32; ++b) {
      if (!(near[k] >> b & 1u)) continue;
      // An aliased far successor can set a bit that points past the last node, so the index is
      // checked before NodeAt.
      uint32_t at = k + b + 1;
      if (at >= n) continue;
      const SchedNode* s = NodeAt(at);
      if (s->choosesComponents) ++node->nearSuccFlagged;
      else if (s->unitKind == 1) ++node->nearSuccClass1;
      else if (s->unitKind == 2) ++node->nearSuccClass2;
    }
    if (node->height > heightMax) heightMax = node->height;
  }
  Arena()->Free(near);
  groupEstimate = model->GroupEstimate();
  // When the estimated groups are at least as many as the longest path, latency is not the
  // bottleneck, and ComparePriority ranks weight and fetch depth ahead of height.
  depthOrder = groupEstimate >= heightMax;
  // Every target's fetch-depth limit is above 4, so the batch is the clause capacity or the
  // model's pressure batch.
  int32_t most = 0;
  // The widest of fetch levels 0 to 3; deeper fetches were not counted in h.
  for (int32_t v : h) most = v > most ? v : most;
  fetchBatch = int32_t(t->ClauseGroupParam());
  int32_t out = 0;
  pressureMode = model->PreferPressureOrder(most, heightMax, groupEstimate, outsideCount, firstKind, &out);
  if (pressureMode) {
    fetchBatch = model->PressureFetchBatch();
    if (fetchBatch <= 0) fetchBatch = 4;
  }
  (void)deepFetch;
  // These totals carry over between calls, so a second call for the same block would count its
  // fetches twice.
  totalFetchA += firstKind;
  totalFetchB += secondKind;
  shortProgram = model->IsShortProgram(totalCycles + groupEstimate, totalFetchA, totalFetchB);
}

// A positive result puts a ahead of b. Position is the last key in all three orders, so ties fall
// back to the earlier node and two different nodes do not compare equal.
int32_t ListScheduler::ComparePriority(const SchedNode* a, const SchedNode* b) const {
  auto crit = [&]() { return a->critical == b->critical ? 0 : (a->critical ? 1 : -1); };
  int32_t v;
  if (pressureMode) {
    // Pressure mode ignores critical and height altogether.
    if ((v = a->regGain - b->regGain)) return v;
    return b->position - a->position;
  }
  if (depthOrder) {
    if ((v = crit())) return v;
    if ((v = model->NodeWeight(a) - model->NodeWeight(b))) return v;
    if ((v = a->fetchDepth - b->fetchDepth)) return v;
    if ((v = a->height - b->height)) return v;
    if ((v = a->regGain - b->regGain)) return v;
    return b->position - a->position;
  }
  if ((v = crit())) return v;
  if ((v = a->height - b->height)) return v;
  // A node that may choose its components goes behind one that may not.
  if (a->choosesComponents != b->choosesComponents) return a->choosesComponents ? -1 : 1;
  if ((v = model->SuccessorWeight(a) - model->SuccessorWeight(b))) return v;
  if ((v = a->fetchDepth - b->fetchDepth)) return v;
  if ((v = a->regGain - b->regGain)) return v;
  return b->position - a->position;
}

// Components written minus components whose last read this is, so a negative result means
// registers are released. Writing 1 and ending 3 gives -2.
int32_t ListScheduler::RegGain(SchedNode* node) {
  IrInst* i = node->inst;
  int32_t own = Frees(i) ? int32_t(i->DestWriteCount()) : 0;
  int32_t freed = 0;
  for (uint32_t e = 0; e < node->in.count; ++e) {
    SchedEdge* edge = node->in.data[e];
    if (edge->kind != kEdgeData) continue;
    // The counts are really decremented, so two operands reading the same component, with usesLeft
    // at 2, together reach zero and free it once.
    for (uint32_t c = 0; c < 4; ++c)
      if (edge->mask[c] && --edge->from->usesLeft[c] == 0 && Frees(edge->from->inst)) ++freed;
  }
  // Puts back what the loop above took. Both loops must use the same edge and mask tests, or
  // usesLeft drifts and later nodes look dead.
  for (uint32_t e = 0; e < node->in.count; ++e) {
    SchedEdge* edge = node->in.data[e];
    if (edge->kind != kEdgeData) continue;
    for (uint32_t c = 0; c < 4; ++c)
      if (edge->mask[c]) ++edge->from->usesLeft[c];
  }
  return own - freed;
}

// Follows the first successor of the other-clause kind that waits for at most one predecessor. The
// node itself counts, so the answer is at least 1, and the guard bounds the walk by the node
// count.
int32_t ListScheduler::FetchChainLength(const SchedNode* node) const {
  int32_t length = 1;
  for (int32_t guard = 0; node && guard < int32_t(NodeCount()) + 1; ++guard) {
    const SchedNode* next = nullptr;
    for (uint32_t e = 0; e < node->out.count && !next; ++e) {
      const SchedNode* s = node->out.data[e]->to;
      if (s->predsLeft <= 1 && policy->IsOtherClause(s->inst)) next = s;
    }
    if (!next) break;
    node = next;
    ++length;
  }
  return length;
}

void ListScheduler::MarkDeferredFixed() {
  deferredCount = 0;
  for (SchedNode* n : SchedNodes(nodes))
    if (n->inst->flags[0] & kIfFixedA) {
      n->deferredMark = true;
      ++deferredCount;
    }
}

// Uses the model as scratch space to find fixed instructions that can share a group. Those with a
// partner are marked deferred, and a lone one is left to normal scheduling.
void ListScheduler::GroupFixedRuns() {
  SchedList ordered;
  for (SchedNode* n : SchedNodes(nodes)) {
    for (uint32_t e = 0; e < n->in.count; ++e) {
      const SchedEdge* edge = n->in.data[e];
      if (edge->from->cycle == 0) continue;  // outside value
      int32_t d = edge->from->topDepth + edge->latency;
      if (d > n->topDepth) n->topDepth = d;
    }
    if (!(n->inst->flags[0] & kIfFixedA)) continue;
    // The scan passes nodes of equal or greater topDepth, so a tie leaves the earlier node in
    // front.
    SchedNode* at = ordered.first;
    while (at && at->topDepth >= n->topDepth) at = SchedList::Next(at);
    if (at) ordered.InsertAfter(SchedList::Prev(at), n);
    else ordered.Append(n);
  }
  deferredCount = 0;
  while (!ordered.Empty()) {
    model->Reset();
    SchedNode* f = ordered.first;
    ordered.Remove(f);
    model->Place(f->inst);
    bool joined = false;
    // Greedy fill: f is in the group and each later node joins if it still fits beside those
    // already placed. With two joiners deferredCount grows by 3, with none it does not change.
    for (SchedNode* g = ordered.first; g;) {
      SchedNode* next = SchedList::Next(g);
      if (model->Fits(g->inst)) {
        model->Place(g->inst);
        g->deferredMark = true;
        ++deferredCount;
        ordered.Remove(g);
        joined = true;
      }
      g = next;
    }
    if (joined) {
      f->deferredMark = true;
      ++deferredCount;
    }
  }
  // Drops the last trial group, so the model does not start real scheduling with leftovers.
  model->Reset();
}

bool ListScheduler::IsReady(const SchedNode* node) const {
  if (cycle < node->earliest) return false;
  // A queue result is read out only while its producer heads the queue.
  if (uint32_t k = node->inst->FindSourceOfType101()) {
    if (!barrierQueue || !barrierQueue->size) return false;
    if (reinterpret_cast<SchedNode*>(barrierQueue->data[0])->inst != node->inst->SourceDef(k)) return false;
  }
  if (!IsFetchNode(node)) return true;
  // A producer at or after lastFetchSwitchCycle belongs to the current run, so its reader has to
  // wait. Cycle 0 marks a value from outside the block and does not hold the reader back.
  for (uint32_t e = 0; e < node->in.count; ++e) {
    const SchedEdge* edge = node->in.data[e];
    const SchedNode* p = edge->from;
    // Dependent fetches never share a fetch run.
    if (edge->kind == kEdgeData && edge->fromFetch && p->cycle > 0 && IsFetchNode(p) && p->cycle >= lastFetchSwitchCycle)
      return false;
  }
  return true;
}

void ListScheduler::MakeReady(SchedNode* node) {
  if (model->WantsRecount()) {
    int32_t kind = model->UnitKind(node->inst);
    bool chooses = context->OptionOn(50) && model->MayChooseComponents(node);
    // The node must leave the counters under its old kind before the fields change, or the old
    // bucket would keep it for good.
    if (kind != node->unitKind || chooses != node->choosesComponents) {
      model->UncountReady(node);
      node->unitKind = kind;
      node->choosesComponents = chooses;
      model->CountReady(node);
    }
  }
  // Turns the gain around and clamps it, so a higher regGain means more registers released. A
  // RegGain of -2 is stored as 2, while 3 is stored as 0, ranking growing nodes equal.
  int32_t g = -RegGain(node);
  node->regGain = g > 0 ? g : 0;
  if (IsReady(node)) InsertReady(node);
  else pending.Append(node);
}

// Keeps the best node first. The search starts at the back and passes strictly worse nodes, so an
// equal one stays ahead of the newcomer.
void ListScheduler::InsertSorted(SchedList* list, SchedNode* node) {
  SchedNode* at = list->last;
  while (at && ComparePriority(node, at) > 0) at = SchedList::Prev(at);
  if (at) list->InsertAfter(at, node);
  else list->Prepend(node);
}

namespace {
// A partial write that a later write of the same value names as its trailing source is still read
// through that source: on the IL target, whose records keep every tie, dropping it would leave the
// later write naming a removed instruction.
bool TiedIntoLaterWrite(const SchedNode* node) {
  for (uint32_t k = 0; k < node->out.count; ++k)
    if (node->out.data[k]->kind == kEdgePartialTie && node->out.data[k]->to->inst->TrailingSourceDef() == node->inst)
      return true;
  return false;
}
}  // namespace

// The order of the tests matters: a deferred node is held back before it could be placed at once
// or dropped, and the dead test comes before the node can enter a ready list.
void ListScheduler::InsertReady(SchedNode* node) {
  IrInst* i = node->inst;
  if (node->deferredMark) {
    deferred.Append(node);
    return;
  }
  const bool fetch = IsFetchNode(node);
  if (!fetch && node->unitKind == 0 && !i->IsDestLoopCounterType()) {
    PlaceAtOnce(node);
    return;
  }
  // PrepareGraph's beyond-block mark protects a value here. Without it, a result read in another
  // block has no uses left in this one and would be dropped.
  if (!(i->flags[0] & (kIfBeyondBlock | kIfKeptLive)) && i->IsAllocatableDef() && !node->HasUsesLeft() &&
      !(model->IsIlModel() && TiedIntoLaterWrite(node))) {
    PlaceDead(node);
    return;
  }
  if (!fetch)
    if (uint32_t k = i->FindSourceOfType101()) {
      // Remembers the first ready queue reader of each sort, those with component flags exactly
      // 0x1 and the rest. The node still enters aluReady below.
      if (Swizzle::ToComponentFlags(i->GetOperandSwizzle(k)) == 0x1u) {
        if (!paramReaderX) paramReaderX = node;
      } else if (!paramReaderY) {
        paramReaderY = node;
      }
    }
  InsertSorted(fetch ? &fetchReady : &aluReady, node);
}

// Retires an unread node without issuing it. The cycle is set first because ReleaseSuccessors
// computes the successors' earliest cycles from it.
void ListScheduler::PlaceDead(SchedNode* node) {
  node->earliest = node->cycle = cycle;
  model->UncountReady(node);
  node->inst->ClearFlag(kInstLinked);
  CommitNode(node);
  ReleaseSuccessors(node);
  if (IsFetchNode(node) && node->fetchDepth >= fetchRunLevel) ++fetchRunCount;
}

namespace {
// A producer's z or w result read by a single-component consumer may go in the same cycle.
bool SameCycle(const SchedEdge* e, CompileContext& c, int32_t producerKind) {
  if (!c.OptionOn(97) || e->kind != kEdgeData || producerKind != 1) return false;
  const IrInst* p = e->from->inst;
  const IrInst* q = e->to->inst;
  uint32_t d = uint32_t(e->operand);
  if (p->HasOutputModifier() || d == 0 || d > q->sourceCount || q->SourceHasModifier(d) || (p->flags[0] & kIfScalarLane)) return false;
  // The producer must write z or w and neither x nor y: bits 0x4 pass, 0x5 do not. The consumer
  // must write exactly one component.
  uint32_t w = SchedWriteBits(p);
  if (!w || (w & 3u) || __builtin_popcount(SchedWriteBits(q)) != 1) return false;
  uint32_t po = p->Opcode(), qo = q->Opcode();
  if ((qo == 19 || qo == 262) && d == 3) return true;
  if (qo == 17 && (d == 1 || d == 2)) return true;
  return (qo == 18 || qo == 183) && (d == 1 || d == 2) && (po == 18 || po == 183);
}
}  // namespace

// Successors may be placed from inside this call, since MakeReady can reach PlaceDead, which
// releases in turn. The node's cycle must therefore be final on entry.
void ListScheduler::ReleaseSuccessors(SchedNode* node) {
  const int32_t t = node->cycle;
  for (uint32_t e = 0; e < node->out.count; ++e) {
    SchedEdge* edge = node->out.data[e];
    SchedNode* s = edge->to;
    --s->predsLeft;
    int32_t at = SameCycle(edge, *context, node->unitKind) ? t : t + edge->latency;
    // The latest producer decides. One at cycle 5 with latency 2 allows 7, another at 6 with
    // latency 3 raises it to 9.
    if (at > s->earliest) s->earliest = at;
    // Goes on once the last edge is released, and skips nodes already placed or held in a list, so
    // none is queued twice.
    if (s->predsLeft == 0 && s->cycle < 0 && !s->list) MakeReady(s);
  }
}

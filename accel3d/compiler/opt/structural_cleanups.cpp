// Structural clean-ups at fixed points of the pipeline: the barrier block after the last block
// that needs the pending barrier, the resources behind the w of colour exports, the counter chain
// of shader type 2 with its padding, and index loads shared within a block.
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

constexpr uint32_t kBlockNeedsBarrier = 0x20000;
constexpr uint32_t kIrRelative = 129;
constexpr int32_t kRegTypeIndexLoad = 37;

uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
bool Live(const IrInst* i) { return i && i->TestFlag(kInstLinked); }

// The successor is read before f runs, so f may unlink or move the instruction it is given. The
// two markers are not passed to f, and a block without a start marker yields nothing.
template <class F>
void ForEachInstr(IrBlock* b, F f) {
  IrListNode* n = b->startMarker ? b->startMarker->next : nullptr;
  while (n && n != b->endMarker) {
    IrListNode* next = n->next;
    f(static_cast<IrInst*>(n));
    n = next;
  }
}

IrBlock* FirstPredecessor(const IrBlock* b) {
  return b && b->predecessors && b->predecessors->size ? reinterpret_cast<IrBlock*>(b->predecessors->data[0]) : nullptr;
}

// The block before which the walk up from the exit ends: the last one that needs the barrier.
IrBlock* LastBlockNeedingBarrier(ShaderGraph& g) {
  IrBlock* b = FirstPredecessor(g.exitBlock);
  // Each step moves to a predecessor; more steps than blocks made means a cycle of plain edges.
  for (uint32_t steps = 0; b && steps <= g.context->blockCounter; ++steps) {
    if (b->IsBarrier()) return nullptr;
    if (b->flags & kBlockNeedsBarrier) return b;
    // From a footer the walk jumps to the header and leaves the body unvisited. The header's bit
    // stands in for the body, so when it is set the footer is returned and the barrier lands after
    // the whole region, not inside it.
    if (b->IsPostLoopFooter()) {
      IrBlock* header = static_cast<PostLoopFooterBlock*>(b)->header;
      if (!header) return nullptr;
      if (header->flags & kBlockNeedsBarrier) return b;
      b = header->FirstPlainPredecessor();
    } else if (b->IsIfFooter()) {
      IrBlock* header = static_cast<IfFooterBlock*>(b)->header;
      if (!header) return nullptr;
      if (header->flags & kBlockNeedsBarrier) return b;
      b = FirstPredecessor(header);
    } else {
      b = FirstPredecessor(b);
    }
  }
  return nullptr;
}

bool IsIndexLoadCandidate(const IrInst* i) {
  if (!Live(i) || !i->DescHas(kFb0, 0x20) || !i->DescHas(kFb0, 0x08) || i->sourceCount < 1) return false;
  int32_t t = i->OperandRegType(1);
  return t == 16 || t == 17 || t == 18 || t == 34;
}

}  // namespace

// ---- the barrier block ----

void ShaderGraph::InsertBarrierBlock() {
  IrInst* pending = pendingBarrier;
  if (!pending) return;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!(b->flags & kBlockNeedsBarrier)) continue;
    // The mark spreads to the enclosing region headers first, because the walk up from the exit
    // looks at headers in place of bodies. The climb may stop at a marked header: the climb from
    // that header does the rest.
    IrBlock* outer = b;
    for (uint32_t steps = 0; steps <= context->blockCounter; ++steps) {
      outer = OuterRegionHeader(outer);
      if (!outer || (outer->flags & kBlockNeedsBarrier)) break;
      outer->flags |= kBlockNeedsBarrier;
    }
  }
  // The pending instruction goes in as a clone, in a new block. Without an exit block or a block
  // that needs the barrier nothing is inserted, yet the original still loses its linked flag
  // below.
  if (IrBlock* last = exitBlock ? LastBlockNeedingBarrier(*this) : nullptr) {
    IrInst* copy = IrInst::Clone(pending, *context, false);
    auto* barrier = BarrierBlock::ConstructWithInstr(copy, *context);
    auto* following = static_cast<IrBlock*>(last->next);
    InsertBlockAfter(last, barrier);
    ++barrierCount;
    // A null following->next marks the list's tail node, which is no block. The edge is split only
    // where the layout neighbour is also a successor of last.
    if (following && following->next && IrBlock::HasEdge(last, following)) IrBlock::SplitEdge(last, following, barrier);
  }
  pending->ClearFlag(kInstLinked);
}

// ---- index-load sharing ----

void ShaderGraph::ShareIndexLoads() {
  // Within a block, the first load of a group is redirected to one shared register, a copy
  // restores its old destination, and the other members get the shared register as an extra last
  // source.
  CompileContext& c = *context;
  VirtualReg* shared = regTable ? regTable->FindOrCreate(kRegTypeIndexLoad, 0, 0) : nullptr;
  if (!shared) return;
  GrowArray* group = GrowArray::Create(c.PassArena(), 8);
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    // A group shares the source-1 register type and selector and the resource query's answer
    // (no base, offset 0 and range 4 for every candidate).
    auto sameResource = [](const IrInst* a, const IrInst* b) {
      uint32_t qa[3], qb[3];
      a->NoResource(&qa[0], &qa[1], &qa[2]);
      b->NoResource(&qb[0], &qb[1], &qb[2]);
      return qa[0] == qb[0] && qa[1] == qb[1] && qa[2] == qb[2];
    };
    // Each round handles one group and then scans the block afresh. With candidates A, B, C where
    // A and C match, round one gives A, copy, C, B and round two gives B its own copy. This ends
    // because a handled load either writes the shared register or has it as last source, and both
    // are skipped.
    while (true) {
      group->size = 0;
      IrInst* first = nullptr;
      ForEachInstr(b, [&](IrInst* i) {
        if (!IsIndexLoadCandidate(i) || i->OperandRegType(0) == kRegTypeIndexLoad) return;
        if (i->sourceCount && i->OperandReg(i->sourceCount) == shared) return;  // already sharing
        if (!first) first = i;
        if (i->OperandRegType(1) == first->OperandRegType(1) && i->GetOperandSwizzle(1) == first->GetOperandSwizzle(1) &&
            sameResource(i, first))
          group->Append(W(i));
      });
      if (!first) break;
      IrInst* m = first;
      VirtualReg* formerReg = m->OperandReg(0);
      // Taken by value before operand 0 is bound to the shared register, so that the copy writes
      // what the load used to write, with the same selector.
      IrOperand former = *m->Operand(0);
      IrInst* copy = IrInst::Create(kIrRelative, c);
      copy->SetOperand(0, former);
      copy->sourceCount = 1;
      copy->BindOperandReg(1, shared);
      copy->SetOperandSwizzle(1, kSelIdentity);
      if (formerReg) {
        formerReg->RemoveDef(m);
        formerReg->AddDef(copy, c);
      }
      m->BindOperandReg(0, shared);
      m->ops[0].SetSelector(kSelAllWritten);
      shared->AddDef(m, c);
      shared->AddUse(1, copy, c);
      b->InsertInstrAfter(m, copy);
      IrInst* at = copy;
      for (uint32_t k = 1; k < group->size; ++k) {
        auto* other = reinterpret_cast<IrInst*>(group->data[k]);
        // Members are lined up right behind the copy in their former order. The shared register
        // serves one group after another, so its readers have to stand before the next group's
        // load overwrites it.
        other->Unlink();
        b->InsertInstrAfter(at, other);
        at = other;
        other->AppendSourceReg(shared);
        shared->AddUse(other->sourceCount, other, c);
      }
    }
  }
}

// ---- resource marking behind the w of colour exports ----

void ShaderGraph::GroupExportWrites() {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  GrowArray* work = GrowArray::Create(arena, 8);  // pairs (instruction, component)
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next)
    ForEachInstr(static_cast<IrBlock*>(n), [&](IrInst* i) {
      if (Live(i) && (i->DescHas(kFb1, 0x20) || i->DescHas(kFb1, 0x40)) && i->OperandRegType(0) == 10 &&
          i->DestWritesW()) {
        work->Append(W(i));
        work->Append(3);
      }
    });
  if (!work->size) {
    traversalStamp += 15;
    return;
  }
  // Visit words by id: components already followed for this run.
  uint32_t ids = c.nextInstrId + 1;
  // One byte per instruction id, with bit n for component n. A source's pair is pushed only while
  // its bit is clear, which ends the walk even where phis form a cycle. An id at or beyond ids has
  // no byte and is left out.
  auto* visited = static_cast<uint8_t*>(arena->AllocZeroed(ids, 1));
  while (work->size >= 2) {
    uint32_t comp = uint32_t(work->data[--work->size]);
    auto* i = reinterpret_cast<IrInst*>(work->data[--work->size]);
    if (i->desc && (i->desc->descriptorWord & 1)) {
      int32_t slot = i->ResourceSlotIndex();
      if (slot >= 0) c.target->MarkShaderUsageBit(uint32_t(slot), c);
    }
    // An instruction that fails this test ends the path: its own slot has been marked above, but
    // its sources are not looked at.
    bool follows = i->IsPhi() || (i->DescHas(kFb0, 0x80) && !i->DescHas(kFb5, 0x08)) || i->DescHas(kFb3, 0x0A);
    if (!follows) continue;
    uint32_t n = i->SourceCount();
    uint32_t first = i->IsCompareSelectOp() ? 2 : 1;
    if (i->DescHas(kFb3, 0x08) || i->DescHas(kFb3, 0x02)) n = n < 1 ? n : 1;
    int32_t cls = i->desc ? i->desc->InstrClass(i, c) : 0;
    uint32_t op = i->Opcode();
    for (uint32_t k = first; k <= n; ++k) {
      uint32_t sel = i->GetOperandSwizzle(k);
      uint32_t comps = 0;  // bit per component read
      if (cls == 3 || cls == 4 || cls == 5 || op == 333) {
        uint32_t f = Swizzle::ToComponentFlags(sel);
        for (uint32_t j = 0; j < 4; ++j) comps |= ((f >> (8 * j)) & 1u) << j;
      } else if (cls == 16) {
        for (uint32_t j = 0; j < (op == 337 ? 2u : 1u); ++j)
          if (((sel >> (8 * j)) & 0xFF) < 4) comps |= 1u << ((sel >> (8 * j)) & 0xFF);
      } else if (c.OpIsTransUnit(op)) {
        int32_t r = Swizzle::ReplicatedComponent(sel);
        if (r >= 0 && r < 4) comps |= 1u << r;
      } else {
        // Byte comp of the selector names the component read. With comp 3 and selector 0x00020103,
        // byte 3 is 0, so comps becomes 1 and component 0 is followed; a byte of 4 or more names
        // no component.
        uint32_t b = (sel >> (8 * comp)) & 0xFF;
        if (b < 4) comps |= 1u << b;
      }
      IrInst* d = i->SourceDef(k);
      for (uint32_t j = 0; d && j < 4; ++j) {
        if (!(comps >> j & 1u)) continue;
        uint32_t defComp = 0;
        IrInst* def = IrInst::FindChannelDef(d, j, &defComp);
        if (!def || def->id >= ids || defComp > 3 || (visited[def->id] >> defComp & 1u)) continue;
        visited[def->id] |= uint8_t(1u << defComp);
        work->Append(W(def));
        work->Append(defComp);
      }
    }
  }
  traversalStamp += 15;
}

// ---- the counter chain of shader type 2 ----

namespace {

constexpr uint32_t kIrCounterAdd = 270, kIrCounterAddOther = 289, kIrCounterPass = 287, kIrCounterSelect = 214;
constexpr uint32_t kIrInterface = 272;
constexpr uint32_t kGraphCounterIncomplete = 0x1000000;

// The argument must not be null, as the opcode is read before Live tests the pointer. An add or
// phi that is no longer linked does not count, so the chain walks step over it.
bool IsCounterNode(const IrInst* d) {
  uint32_t op = d->Opcode();
  return Live(d) && (op == kIrOpPhi || op == kIrCounterAdd || op == kIrCounterAddOther);
}

// The definition a chain step follows from d: the last source through 214 and 272, else source 1.
IrInst* ChainNext(const IrInst* d) {
  uint32_t op = d->Opcode();
  return (op == kIrCounterSelect || op == kIrInterface) ? d->SourceDef(d->sourceCount) : d->SourceDef(1);
}

// Users that read old read replacement instead.
void RedirectReaders(ShaderGraph& g, IrInst* old, IrInst* replacement) {
  // The whole graph is scanned. Register number and type change along with the definition, so that
  // the operand and its definition keep naming the same register.
  for (IrListNode* n = g.blocks.head.next; n && n->next; n = n->next)
    ForEachInstr(static_cast<IrBlock*>(n), [&](IrInst* i) {
      for (uint32_t k = 1; k <= i->sourceCount; ++k) {
        if (i->SourceDef(k) != old) continue;
        i->SetSourceDef(k, replacement, true);
        if (replacement) i->SetOperandNumberType(k, replacement->OperandRegNumber(0), replacement->OperandRegType(0));
      }
    });
}

// Both sources 1 and 2 of the instruction read the definition.
void ReadTwice(IrInst* i, IrInst* d) {
  for (uint32_t k = 1; k <= 2; ++k) {
    i->SetSourceDef(k, d, true);
    i->SetOperandNumberType(k, d->OperandRegNumber(0), d->OperandRegType(0));
  }
  if (i->sourceCount < 2) i->sourceCount = 2;
}

// Depth-first walk down the counter chain. For a node, low and high are the smallest and largest
// number of adds (opcodes 270 and 289) on the ways from it to a definition without sources;
// comparing them with threshold decides what is cut. Setting stopped ends the walk at every level,
// and changes already made remain.
struct CounterWalk {
  ShaderGraph& g;
  uint32_t* low;
  uint32_t* high;
  int32_t* stamp;  // by id: 1 entered, 2 done
  uint32_t ids;
  uint32_t threshold;
  bool changed = false;
  bool stopped = false;
  uint32_t depth = 0;

  // The arrays are sized before the walk, so a larger id must not index them. The visitors take
  // the counts of an untracked node as 0.
  bool Tracked(const IrInst* i) const { return i && i->id < ids; }

  void Visit(IrInst* node) {
    if (!Tracked(node) || stamp[node->id] || stopped) return;
    // A chain deeper than the instructions made is a cycle; what was found so far stands.
    if (++depth > ids) {
      stopped = true;
      return;
    }
    stamp[node->id] = 1;
    low[node->id] = high[node->id] = 0;
    if (!node->sourceCount) {
      stamp[node->id] = 2;
      --depth;
      return;
    }
    if (node->IsPhi()) VisitPhi(node);
    else if (node->Opcode() == kIrCounterAdd || node->Opcode() == kIrCounterAddOther) VisitAdd(node);
    else VisitOther(node);
    stamp[node->id] = 2;
    --depth;
  }

  void VisitPhi(IrInst* phi) {
    // At a loop header the chain may run through the back edge, where low and high would have no
    // fixed value. The graph is flagged and the whole walk is given up.
    if (phi->block && phi->block->IsLoopHeader()) {
      g.flags[0] |= kGraphCounterIncomplete;
      stopped = true;
      return;
    }
    uint32_t n = phi->sourceCount;
    // The sources are visited before their counts are read, and the nodes are fetched again in the
    // loop below, because a visit can remove the node it was given.
    for (uint32_t k = 1; k <= n && !stopped; ++k) Visit(g.NextCounterNode(phi, k));
    if (stopped) return;
    uint32_t lo = 0xFFFFFFFFu, hi = 0;
    bool uniform = true, oneNode = true;
    IrInst* common = nullptr;
    for (uint32_t k = 1; k <= n; ++k) {
      IrInst* node = g.NextCounterNode(phi, k);
      uint32_t l = Tracked(node) ? low[node->id] : 0, h = Tracked(node) ? high[node->id] : 0;
      if (l < lo) lo = l;
      if (h > hi) hi = h;
      if (k == 1) common = node;
      else if (node != common) oneNode = false;
      // Below the threshold the instructions between phi and node stay, and are folded when low
      // equals high. From the threshold on they are dropped and the phi reads the node directly:
      // with threshold 4, a source with low 4 is cut short, one with low 3 is not.
      if (l < threshold) {
        if (node != phi->SourceDef(k)) {
          uniform = false;
          if (l == h) {
            g.FoldCounterSelect(phi, k);
            changed = true;
          }
        }
      } else if (node) {
        g.RemoveCopyChain(phi, k);
        if (phi->SourceDef(k) != node) {
          phi->SetSourceDef(k, node, true);
          phi->SetOperandNumberType(k, node->OperandRegNumber(0), node->OperandRegType(0));
        }
        changed = true;
      }
    }
    if (!n) lo = 0;
    low[phi->id] = lo;
    high[phi->id] = hi;
    // One way into the phi passes no add while another does: source counts 0 and 3 give lo 0 and
    // hi 3.
    if (lo == 0 && hi != 0) g.flags[0] |= kGraphCounterIncomplete;
    if (n && oneNode && uniform && common) {
      for (uint32_t k = 1; k <= n; ++k) g.RemoveCopyChain(phi, k);
      // The phi's readers keep their value: they read the one node behind it.
      RedirectReaders(g, phi, common);
      phi->Remove(*g.context);
      changed = true;
    }
  }

  void VisitAdd(IrInst* add) {
    Visit(g.NextCounterNode(add, 1));
    if (stopped) return;
    IrInst* below = g.NextCounterNode(add, 1);
    uint32_t l = (Tracked(below) ? low[below->id] : 0) + 1, h = (Tracked(below) ? high[below->id] : 0) + 1;
    low[add->id] = l;
    high[add->id] = h;
    // An add stays while high is within the threshold, goes when low exceeds it, and is left as it
    // is in between. With threshold 4 and a straight run of six adds, the lowest four count 1 to
    // 4. The fifth gets 5 and is removed, so the sixth finds the fourth below it, gets 5 as well
    // and goes too.
    if (threshold >= h) {
      IrInst* d = add->SourceDef(1);
      if (d && d->Opcode() == kIrCounterSelect && d->sourceCount) {
        IrInst* behind = d->SourceDef(d->sourceCount);
        if (behind) {
          ReadTwice(add, behind);
          if (!d->PendingUses()) d->Remove(*g.context);
          changed = true;
        }
      }
      if (l == h) {
        g.FoldCounterSelect(add, 1);
        changed = true;
      }
    } else if (threshold < l && below) {
      g.RemoveCopyChain(add, 1);
      // The readers move first, since they are found by their link to the add.
      RedirectReaders(g, add, below);
      add->Remove(*g.context);
      changed = true;
    }
  }

  void VisitOther(IrInst* i) {
    Visit(g.NextCounterNode(i, 1));
    IrInst* node = g.NextCounterNode(i, 1);  // the visit may have removed the node it started at
    if (stopped || !node || i->SourceDef(1) == node) return;
    ReadTwice(i, node);
    changed = true;
  }
};

}  // namespace

// Pure lookup: it follows ChainNext from the source until an add, a phi or a definition without
// sources. Null means that the chain breaks off or that the step limit was hit.
IrInst* ShaderGraph::NextCounterNode(IrInst* instruction, uint32_t source) {
  IrInst* d = instruction ? instruction->SourceDef(source) : nullptr;
  for (uint32_t steps = 0; d && steps <= context->nextInstrId; ++steps) {
    if (!d->sourceCount || IsCounterNode(d)) return d;
    d = ChainNext(d);
  }
  return nullptr;
}

// Removes the live instructions that NextCounterNode steps over; the node at the end stays.
// Visitors that still need that node look it up before calling this.
void ShaderGraph::RemoveCopyChain(IrInst* instruction, uint32_t source) {
  IrInst* d = instruction ? instruction->SourceDef(source) : nullptr;
  for (uint32_t steps = 0; d && steps <= context->nextInstrId; ++steps) {
    if (!d->sourceCount || IsCounterNode(d)) return;
    IrInst* next = ChainNext(d);
    if (Live(d)) d->Remove(*context);
    d = next;
  }
}

// Goes down the chain without removing anything. On a 272 with three sources, a source 2 that is a
// plain move of a literal is replaced by the literal itself.
void ShaderGraph::FoldCounterSelect(IrInst* instruction, uint32_t source) {
  IrInst* d = instruction ? instruction->SourceDef(source) : nullptr;
  for (uint32_t steps = 0; d && steps <= context->nextInstrId; ++steps) {
    uint32_t op = d->Opcode();
    if (!d->sourceCount || op == kIrCounterAdd || op == kIrCounterAddOther || op == kIrOpPhi) return;
    if (op == kIrInterface && d->sourceCount == 3) {
      IrInst* s = d->SourceDef(2);
      bool allocatableMove = s && RegTypeIsAllocatable(s->OperandRegType(0)) && !s->TestFlag(kInstFixedA) &&
                             !s->TestFlag(kInstNotAllocatable) && !s->DescHas(kFb4, 0x04) && s->DescHas(kFb3, 0x40);
      IrInst* literal = allocatableMove ? s->SourceDef(1) : nullptr;
      // The move has to read component 0, and the literal has to define it; otherwise reading past
      // the move could give another value.
      if (literal && s->Operand(1)->selector[0] == 0 && literal->IsLiteralDef() && literal->HasLiteralComponent(0)) {
        d->SetSourceDef(2, literal, true);
        d->SetOperandNumberType(2, literal->OperandRegNumber(0), literal->OperandRegType(0));
      }
      d = d->SourceDef(d->sourceCount);
      continue;
    }
    d = op == kIrCounterSelect ? d->SourceDef(d->sourceCount) : d->SourceDef(1);
  }
}

bool ShaderGraph::SimplifyCounterChain() {
  IrInst* mov = fixedRegList ? FindLiveMovToType49() : nullptr;
  if (!mov) return false;
  bool changed = false;
  // Each round bypasses one 287 directly behind the mov, so a run of them disappears; the step
  // limit guards against a cycle.
  for (uint32_t steps = 0; steps <= context->nextInstrId; ++steps) {
    IrInst* d = mov->SourceDef(1);
    if (!d || d->Opcode() != kIrCounterPass) break;
    IrInst* behind = d->SourceDef(1);
    if (!behind) break;
    ReadTwice(mov, behind);
    if (!d->PendingUses()) d->Remove(*context);
    changed = true;
  }
  if (IrInst* d = mov->SourceDef(1); d && d->Opcode() == kIrCounterAddOther) {
    d->ChangeOpcode(kIrCounterAdd);
    changed = true;
  }
  ++traversalStamp;
  // Cleared so that the flag tells about this walk alone, which sets it again where a count is
  // incomplete.
  flags[0] &= ~kGraphCounterIncomplete;
  BumpArena* arena = context->PassArena();
  uint32_t ids = context->nextInstrId + 1;
  CounterWalk walk{*this,
                   static_cast<uint32_t*>(arena->AllocZeroed(ids, 4)),
                   static_cast<uint32_t*>(arena->AllocZeroed(ids, 4)),
                   static_cast<int32_t*>(arena->AllocZeroed(ids, 4)),
                   ids,
                   thresholdWord};
  walk.Visit(mov);
  return changed || walk.changed;
}

void ShaderGraph::PadRegionsForType2() {
  // A chain that needed no change gets no padding, just like other shader types. Otherwise
  // definitions left without readers are cleared away before the pad blocks go in.
  if (shaderType != 2 || !SimplifyCounterChain()) return;
  RemoveDeadCode(false);
  InvalidateOrders();
  InsertRegionPadBlocks(entryBlock, exitBlock);
}

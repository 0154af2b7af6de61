// Register assignment: dense numbering by class, spill costs and marks, colouring with a growing
// colour budget, the release of fixed registers between spill iterations, and the redundant-move
// test of the emitters.
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_assigner.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

// The successor is read before f runs, so f may unlink or move the instruction it is given.
// Unlinked instructions are not filtered out here; callers that care test kInstLinked themselves.
template <class F>
void EachInstr(ShaderGraph* g, F f) {
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker;) {
      IrInst* next = i->NextInst();
      f(b, i);
      i = next;
    }
  }
}

bool LiveDef(const IrInst* i) { return i->TestFlag(kInstLinked) && i->IsAllocatableDef(); }

bool WritesSomething(const IrInst* i) {
  for (uint32_t k = 0; k < 4; ++k)
    if (i->DestWritesComponent(k)) return true;
  return false;
}

int32_t SourceRegType(const IrInst* i, uint32_t s) {
  const IrInst* d = i->SourceDef(s);
  return d ? d->OperandRegType(0) : i->OperandRegType(s);
}

}  // namespace

// ---- numbering ----

int32_t ShaderGraph::FindHighestVirtualValue() const {
  int32_t highest = -1;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst())
      if (LiveDef(i) && !i->TestFlag(kInstPrecoloured) && i->ops[0].number > highest) highest = i->ops[0].number;
  }
  return highest;
}

// The value numbers that reach allocation are register numbers, some far apart (numbers of 0x10000
// and up stand beside small ones): every table of the assigner, the interference triangle above
// all, is sized by the highest. Numbering the values by rank keeps their order and so every choice
// made by number, and sizes the tables by the values that exist.
void ShaderGraph::CompactVirtualValues() {
  const int32_t highest = FindHighestVirtualValue();
  if (highest < 0) return;
  BumpArena* arena = context->PassArena();
  const uint32_t n = uint32_t(highest) + 1;
  BitVector* used = BitVector::Create(n, arena);
  EachInstr(this, [&](IrBlock*, IrInst* i) {
    if (LiveDef(i) && !i->TestFlag(kInstPrecoloured) && i->ops[0].number >= 0) used->Set(uint32_t(i->ops[0].number));
  });
  auto* rank = static_cast<int32_t*>(arena->Alloc(n * sizeof(int32_t)));
  int32_t next = 0;
  for (uint32_t v = 0; v < n; ++v) rank[v] = used->Test(v) ? next++ : -1;
  if (next < highest + 1) {
    EachInstr(this, [&](IrBlock*, IrInst* i) {
      if (LiveDef(i) && !i->TestFlag(kInstPrecoloured) && i->ops[0].number >= 0) i->ops[0].number = rank[i->ops[0].number];
    });
  }
  arena->Free(rank);
  arena->Free(used);
}

// Puts the fixed values first, class by class, and the virtual ones behind them. The first pass
// counts distinct numbers, since the offsets must be known before the second can rewrite any. With
// registers 5 and 2 met in class 0 and 40 in class 1, the offsets are 0 and 2, so 5, 2 and 40
// become 0, 1 and 2, and physRegTable leads back to the registers. With fixedValueCount at 3,
// virtual value 4 becomes 7.
void ShaderGraph::NumberValuesByClass(bool retry, CompileContext& c) {
  RegAssigner* a = assigner;
  BumpArena* arena = c.PassArena();
  const int64_t size = int64_t(HighestUsedPhysRegAll()) + virtualValueCount + 1;
  if (size > 0x3FFFFFFF || !a || !a->built) c.Fail(kIcInternalCheck);
  BitVector* fixedSeen[kRegClassCount];
  BitVector* virtualSeen[kRegClassCount];
  for (uint32_t k = 0; k < kRegClassCount; ++k) {
    fixedSeen[k] = BitVector::Create(uint32_t(size), arena);
    virtualSeen[k] = BitVector::Create(uint32_t(size), arena);
  }
  auto classOf = [&](const IrInst* i) {
    int32_t k = ValueClass(i, this, c);
    // Every allocatable value needs a class; one without could not be given a register.
    if (k < 0 || k >= int32_t(kRegClassCount)) c.Fail(kIcInternalCheck);
    return uint32_t(k);
  };
  EachInstr(this, [&](IrBlock*, IrInst* i) {
    if (!LiveDef(i)) return;
    const uint32_t k = classOf(i);
    const int32_t number = i->ops[0].number;
    if (number < 0 || number >= size) c.Fail(kIcInternalCheck);
    BitVector* seen = i->TestFlag(kInstPrecoloured) ? fixedSeen[k] : virtualSeen[k];
    if (seen->Test(uint32_t(number))) return;
    seen->Set(uint32_t(number));
    ++(i->TestFlag(kInstPrecoloured) ? a->fixedCounts : a->virtualCounts)[k];
  });
  int32_t offset[kRegClassCount] = {};
  int32_t nextIndex[kRegClassCount] = {};
  for (uint32_t k = 1; k < kRegClassCount; ++k) offset[k] = offset[k - 1] + a->fixedCounts[k - 1];
  EachInstr(this, [&](IrBlock*, IrInst* i) {
    if (!LiveDef(i)) return;
    const uint32_t k = classOf(i);
    int32_t dense;
    if (i->TestFlag(kInstPrecoloured)) {
      const int32_t r = i->ops[0].number;
      if (r < 0 || r >= tableCapacity) c.Fail(kIcInternalCheck);
      if (indexInClass[r] < 0) indexInClass[r] = nextIndex[k]++;
      dense = offset[k] + indexInClass[r];
      // A fixed register the used set does not hold would collide with the virtual values.
      if (dense >= fixedValueCount) c.Fail(kIcInternalCheck);
      physRegTable[dense] = r;
    } else {
      // On a retry the virtual numbers still hold the offset added in the first round, and adding
      // it again would shift them twice. Fixed values differ: ReleaseFixedValues has put their
      // register numbers back.
      dense = retry ? i->ops[0].number : i->ops[0].number + fixedValueCount;
      if (dense < fixedValueCount || dense >= valueCount) c.Fail(kIcInternalCheck);
      physRegTable[dense] = -1;
    }
    i->ops[0].number = dense;
    classTable[dense] = int32_t(k);
  });
  for (uint32_t k = kRegClassCount; k-- > 0;) {
    arena->Free(virtualSeen[k]);
    arena->Free(fixedSeen[k]);
  }
  allocPhase = 4;
}

// ---- reload chains and marks ----

bool IrInst::IsReloadChain(uint32_t depth, const IrInst* i, CompileContext& c) {
  // The depth limit also ends the recursion where definitions form a cycle, as no visited set is
  // kept. Starting at depth 1 with a limit of 4, definitions at depths 2 and 3 are examined and
  // one at depth 4 gives false.
  if (int64_t(depth) >= c.reloadChainLimit) return false;
  if (i->IsFlaggedNot274() && !i->TestFlag(kInstMarkedB40) && i->sourceCount >= 2 && RegTypeFlagBit7(SourceRegType(i, 2)))
    if (const IrInst* d = i->SourceDef(2); d && d->HasLiteralComponent(0)) return true;
  if (!i->DescHas(kFb0, 0x80) || i->DescHas(kFb5, 0x40)) return false;
  for (uint32_t s = 1; s <= i->sourceCount; ++s) {
    const int32_t t = SourceRegType(i, s);
    const IrInst* d = i->SourceDef(s);
    if (RegTypeFlagBit7(t) || RegTypeFlagBit6(t)) {
      if (i->OperandRegTypeClass(s) == 0) continue;
      if (d && d->IsDestKcAlOrCk()) continue;
      return false;
    }
    if (!i->IsAllocatableDef()) continue;
    if (i->TestFlag(30)) return false;
    if (!d || !IsReloadChain(depth + 1, d, c)) return false;
  }
  return true;
}

void ShaderGraph::MarkReloadableGroups() {
  CompileContext& c = *context;
  if (!(c.target->capabilityFlags & 0x8000)) return;
  EachInstr(this, [&](IrBlock*, IrInst* i) {
    if (i->TestFlag(kInstLinked) && IrInst::IsReloadChain(1, i, c)) i->SetFlag(kInstReloadable);
  });
}

// The mark lands on the representative, so one definition flagged as spill code marks its whole
// coalesced set. Because merging can change representatives, the driver calls this before
// coalescing and again after the copy groups are processed.
void RegAssigner::MarkUnspillable() {
  EachInstr(graph, [&](IrBlock*, IrInst* i) {
    if (!i->TestFlag(kInstLinked) || (!i->IsPhi() && i->TestFlag(kInstAuxiliary))) return;
    if (i->IsFlaggedNot274() && i->TestFlag(kInstMarkedB40)) i->SetFlag(kInstSpillCode);
    if (i->IsAllocatableDef() && i->TestFlag(kInstSpillCode) && ValueOf(i) >= 0 && ValueOf(i) < valueCount)
      Node(FindRep(ValueOf(i)))->noSpill = 1;
  });
}

// A write costs 128 times the block's nestLevel and a read costs nestLevel once; the sum is then
// divided by the length of the neighbour list, so values that crowd many others look cheaper. One
// write and two reads at nestLevel 1 give 130, and with 5 neighbours 26. The cost of a merged set
// gathers on its representative.
void RegAssigner::ComputeSpillCosts(CompileContext&) {
  auto add = [](RaNode* n, int64_t w) {
    int64_t sum = int64_t(n->cost) + w;
    n->cost = sum >= kSpillCostMax ? kSpillCostMax : int32_t(sum);
  };
  EachInstr(graph, [&](IrBlock* b, IrInst* i) {
    if (!i->TestFlag(kInstLinked) || !WritesSomething(i)) return;
    const int64_t w = b->nestLevel;
    if (i->IsAllocatableDef() && ValueOf(i) >= 0 && ValueOf(i) < valueCount) {
      RaNode* n = Node(FindRep(ValueOf(i)));
      if (i->TestFlag(kInstReloadable)) n->spillAnyway = 1;
      if (n->cost != kSpillCostMax) {
        if (n->noSpill) n->cost = kSpillCostMax;
        else if (i->TestFlag(kInstReloadable)) {
        } else if (i->TestFlag(kInstPrecoloured) && !i->DescHas(kFb2, 0x58) && !i->DescHas(kFb1, 0x80) &&
                   !i->DescHas(kFb4, 0x04))
          n->cost = kSpillCostMax;
        else
          add(n, 128 * w);
      }
    }
    for (uint32_t s = 1; s <= i->sourceCount; ++s) {
      const IrInst* d = i->SourceDef(s);
      if (!d || !d->IsAllocatableDef() || ValueOf(d) < 0 || ValueOf(d) >= valueCount) continue;
      RaNode* n = Node(FindRep(ValueOf(d)));
      if (!n->noSpill) add(n, w);
    }
  });
  // The division also lowers kSpillCostMax, so a maximal cost ranks a value late for spilling but
  // does not forbid it; keeping it out of spillSet is the work of noSpill.
  for (int32_t v = 0; v < valueCount; ++v) {
    RaNode* n = Node(v);
    if (reps[v] == v && n->adjacency->size > 1) n->cost = int32_t(uint32_t(n->cost) / n->adjacency->size);
  }
}

// The degree has to be counted first. A low ratio means a value that is cheap to spill and stands
// in the way of many others: cost 30 with degree 10 gives 3.0, cost 40 with degree 4 gives 10.0.
void RegAssigner::ComputeSpillRatios(int32_t v) {
  RaNode* n = Node(v);
  n->ratio = n->degree ? float(n->cost) / float(n->degree) : 0.0f;
}

// ---- colouring ----

bool RegAssigner::AssignRegisters(bool retry) {
  // Each class is handled in two steps: its values are moved onto a stack, then popped and
  // coloured, so the last one pushed chooses first. The result is true when some value found no
  // register, and the driver then runs another round.
  ShaderGraph* g = graph;
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  int32_t* table = g->physRegTable;
  const int32_t* classes = g->classTable;
  spillSet->ClearAll();
  int32_t budget[kRegClassCount], regs[kRegClassCount] = {}, nodeCount[kRegClassCount] = {};
  GrowArray* work[kRegClassCount];
  GrowArray* stack[kRegClassCount];
  c.target->RegisterClassRange(regs, 0, c);
  for (uint32_t k = 0; k < kRegClassCount; ++k) {
    // The budget only decides the order on the stack; the registers a value may really take are
    // bounded by regs.
    budget[k] = fixedCounts[k] > 1 ? fixedCounts[k] : 1;
    work[k] = GrowArray::Create(arena, 8);
    stack[k] = GrowArray::Create(arena, 8);
    if (regs[k] < 0) regs[k] = 0;
  }
  // Until the matching loop at the end, table holds numbers relative to the first register of the
  // class, so they can index taken directly. Calls that need the real register, such as
  // MarkPhysRegUsed, add classFirst.
  for (int32_t v = 0; v < fixedCount; ++v)
    if (classes[v] >= 0 && table[v] >= 0) table[v] -= classFirst[classes[v]];
  auto candidate = [&](int32_t v) {
    return classes[v] >= 0 && classes[v] < int32_t(kRegClassCount) && reps[v] == v && Node(v)->width >= 1;
  };
  for (int32_t v = fixedCount; v < valueCount; ++v) {
    if (!candidate(v)) continue;
    const uint32_t k = uint32_t(classes[v]);
    ++nodeCount[k];
    RaNode* n = Node(v);
    n->degree = int32_t(n->CountSameClassNeighbours(this, v, classes));
    if (n->degree == 0) stack[k]->Append(uintptr_t(v));
    else if (n->degree < budget[k] && !(retry && k == 0)) work[k]->Append(uintptr_t(v));
  }
  g->simplifySteps = 0;
  int32_t spills = 0;
  const bool maySpill = (c.target->capabilityFlags & 0x8000) && c.OptionOn(99);
  for (uint32_t k = 0; k < kRegClassCount; ++k) {
    GrowArray* wl = work[k];
    GrowArray* st = stack[k];
    // In a spill round class 0 is ordered by spill ratio. The lowest ratio is pushed early and so
    // coloured late, when fewer registers remain, which steers the spills to cheap values. The
    // ratios are computed once and not updated as values leave.
    if (retry && k == 0) {
      for (int32_t v = fixedCount; v < valueCount; ++v)
        if (classes[v] == 0 && reps[v] == v) {
          wl->Append(uintptr_t(v));
          ComputeSpillRatios(v);
        }
      while (wl->size) {
        uint32_t best = 0;
        for (uint32_t j = 0; j < wl->size; ++j) {
          RaNode* n = Node(int32_t(wl->data[j]));
          if (n->degree == 0) {
            best = j;
            break;
          }
          if (n->ratio < Node(int32_t(wl->data[best]))->ratio) best = j;
        }
        const int32_t v = int32_t(wl->data[best]);
        wl->RemoveAt(best);
        Node(v)->degree = 0;
        st->Append(uintptr_t(v));
      }
    } else {
      // When no value is left with fewer neighbours than the budget, the budget grows by one and
      // the values that now fit follow, until all are on the stack. Three values that all
      // interfere have degree 2 each: budgets 1 and 2 admit none, budget 3 admits all three.
      while (int32_t(st->size) < nodeCount[k]) {
        ++g->simplifySteps;
        while (wl->size) {
          const int32_t v = int32_t(wl->data[--wl->size]);
          RaNode* n = Node(v);
          n->degree = 0;
          st->Append(uintptr_t(v));
          for (uint32_t e = 0; e < n->adjacency->size; ++e) {
            const int32_t r = FindRep(int32_t(n->adjacency->data[e]));
            RaNode* m = Node(r);
            if (r < fixedCount || classes[r] != int32_t(k) || m->degree <= 0) continue;
            // Testing for equality queues a neighbour once, at the moment it drops below the
            // budget; a less-than test would queue it again at each later removal.
            if (--m->degree == budget[k] - 1) wl->Append(uintptr_t(r));
          }
        }
        if (int32_t(st->size) >= nodeCount[k]) break;
        ++budget[k];
        for (int32_t v = fixedCount; v < valueCount; ++v)
          if (candidate(v) && classes[v] == int32_t(k) && Node(v)->degree == budget[k] - 1) wl->Append(uintptr_t(v));
      }
    }
    wl->size = 0;
    g->preferenceHits = 0;
    BitVector* taken = BitVector::Create(uint32_t(regs[k]), arena);
    while (st->size) {
      const int32_t v = int32_t(st->data[--st->size]);
      RaNode* n = Node(v);
      if (n->width < 1) continue;  // copy-group members take their leader's run
      taken->ClearAll();
      // Registers that are not allocatable are joined by those of coloured neighbours. A neighbour
      // still at -1 blocks nothing, since it will avoid this value when its own turn comes.
      for (int32_t r = 0; r < regs[k]; ++r)
        if (!g->IsPhysRegAllocatable(uint32_t(classFirst[k] + r))) taken->Set(uint32_t(r));
      for (uint32_t e = 0; e < n->adjacency->size; ++e) {
        const int32_t r = FindRep(int32_t(n->adjacency->data[e]));
        if (classes[r] == int32_t(k) && table[r] >= 0 && table[r] < regs[k]) taken->Set(uint32_t(table[r]));
      }
      int32_t b = -1;
      // The register of a preferred partner is tried before any free search, and the first one
      // that fits wins; an uncoloured partner is passed over.
      for (uint32_t p = 0; p < n->preferences->size && b < 0; ++p) {
        const int32_t partner = FindRep(reinterpret_cast<RaNode*>(n->preferences->data[p])->value);
        const int32_t r = table[partner];
        bool free = r >= 0 && r + n->width <= regs[k];
        // A copy-group leader needs its whole run free, not just the partner's register.
        for (int32_t w = 0; free && w < n->width; ++w) free = !taken->Test(uint32_t(r + w));
        if (free) {
          b = r;
          ++g->preferenceHits;
        }
      }
      if (b < 0) b = regs[k] >= n->width ? taken->FindClearRun(uint32_t(n->width), 0, 0) : -1;
      // The value keeps -1 and colouring goes on, so one round can gather several spills. A
      // noSpill value without spillAnyway stays out of spillSet but is still counted, so the
      // result is true and another round follows.
      if (b < 0) {
        if (!maySpill) c.Fail(kIcInternalCheck);
        ++spills;
        if (!(n->noSpill && !n->spillAnyway)) spillSet->Set(uint32_t(v));
        continue;
      }
      // The members of a group are numbered consecutively from the leader and get consecutive
      // registers: width 3 at value 20 with b at 4 gives registers 4, 5 and 6 to values 20, 21 and
      // 22.
      for (int32_t i = 0; i < n->width && v + i < valueCount; ++i) {
        table[v + i] = b + i;
        g->MarkPhysRegUsed(uint32_t(classFirst[k] + b + i));
      }
    }
    arena->Free(taken);
  }
  g->nextEntry = valueCount;
  // This has to come after the last class is coloured and before the class bases are added, as it
  // copies class-relative numbers that the next loop then shifts.
  for (int32_t v = fixedCount; v < valueCount; ++v)
    if (reps[v] != v) table[v] = table[FindRep(v)];
  for (int32_t v = 0; v < valueCount; ++v)
    if (classes[v] >= 0 && classes[v] < int32_t(kRegClassCount) && table[v] >= 0) table[v] += classFirst[classes[v]];
  g->allocPhase = 6;
  for (uint32_t k = kRegClassCount; k-- > 0;) {
    arena->Free(stack[k]);
    arena->Free(work[k]);
  }
  return spills > 0;
}

// ---- between spill iterations ----

void ShaderGraph::PlaceSpillPartners(CompileContext& c) {
  // Instructions with bit 0x02 of kFb3 sink below those with bit 0x08, and the latter rise towards
  // the definition of their source 1. An exchange stops where that source is the other
  // instruction, so it stays defined before it is read. Each move clears kInstGroupNext, as the
  // instructions that the flag tied together have changed places.
  if (!(c.target->capabilityFlags & 0x8000)) return;
  auto detach = [](IrInst* i) { i->ClearFlag(kInstGroupNext); };
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst()) {
      // Each move only passes a partner, so a block bounds the steps.
      for (uint32_t steps = 0; steps < 64; ++steps) {
        IrInst* next = i->NextInst();
        if (!i->DescHas(kFb3, 0x02) || next == b->endMarker || !next->DescHas(kFb3, 0x08) || next->SourceDef(1) == i)
          break;
        i->Unlink();
        b->InsertInstrAfter(next, i);
        detach(i);
        detach(next);
      }
      if (i->DescHas(kFb3, 0x08) && i->sourceCount >= 2 && RegTypeFlagBit7(SourceRegType(i, 2))) {
        IrInst* d = i->SourceDef(1);
        if (d && d->block == b && d->TestFlag(kInstLinked)) {
          IrInst* after = IrInst::AfterGroup(d);
          if (after != i && after) {
            c.target->MarkPreviousGroupReads(this);
            i->Unlink();
            b->InsertInstrBefore(after, i);
            detach(i);
            if (IrInst* n2 = i->NextInst(); n2 && n2 != b->endMarker) n2->SetFlag(kInstGroupHead);
          }
        }
      }
      for (uint32_t steps = 0; steps < 64; ++steps) {
        IrInst* p = i->PrevInst();
        if (!i->DescHas(kFb3, 0x08) || p == b->startMarker || !p->DescHas(kFb3, 0x02) || i->SourceDef(1) == p) break;
        i->Unlink();
        b->InsertInstrBefore(p, i);
        detach(i);
        detach(p);
      }
    }
  }
}

void ShaderGraph::ReleaseFixedValues(RegAssigner* a, bool anySpilled, int32_t* threshold) {
  CompileContext& c = *context;
  // Registers are released only when the fixed values of class 0 fill the target's temporary
  // limit, or when nothing was spilled. Each such round lowers the threshold, for example 20, 10,
  // 5, 0, and eligible dense numbers from there up lose their register. Class 0 starts at dense
  // number 0, so these are the registers met last. The driver restores the register sets before
  // this call and resets the tables after it, since both are read here.
  const bool due = c.target->TempRegisterLimit(c) == a->FixedClassCount(0) || !anySpilled;
  if (due && *threshold > 0) *threshold = *threshold > 8 ? *threshold / 2 : 0;
  EachInstr(this, [&](IrBlock*, IrInst* i) {
    if (!LiveDef(i) || !i->TestFlag(kInstPrecoloured)) return;
    const int32_t v = i->ops[0].number;
    const int32_t r = v >= 0 && v < tableCapacity ? physRegTable[v] : -1;
    const int32_t k = v >= 0 && v < tableCapacity ? classTable[v] : -1;
    if (due && !i->DescHas(kFb2, 0x78) && !i->DescHas(kFb1, 0x80) && !i->DescHas(kFb4, 0x04) && v >= *threshold &&
        k == 0 && r >= 0 && IsPhysRegAllocatable(uint32_t(r))) {
      i->ops[0].number = a->NewTempValue(this);
      i->ClearFlag(kInstPrecoloured);
    } else if (r >= 0) {
      // NumberValuesByClass expects a register number in a precoloured definition, so the dense
      // number is undone here.
      i->ops[0].number = r;
    }
  });
}

// Ties registers that instructions name directly to explicit definitions. Each register below the
// limit has at most one pin, a precoloured result, and instructions with bit 0x80 of kFb0 that
// read the register get the pin as an extra source. A register written in a group is noted in
// current, passes to pending when a group closes, and becomes a source of the next such
// instruction that defines an allocatable value and reads a pinned or virtual one.
void ShaderGraph::PinClassRegisterValues() {
  CompileContext& c = *context;
  const int32_t limit = c.target->TempRegisterLimit(c);
  if (limit <= 0) return;
  constexpr uint32_t kPinOpcode = 119, kDestClass = 258, kSourceClass = 770;
  const uint32_t n = uint32_t(limit);
  BumpArena* arena = c.PassArena();
  auto** pins = static_cast<IrInst**>(arena->AllocZeroed(n, sizeof(IrInst*)));
  BitVector* inserted = BitVector::Create(n, arena);
  BitVector* pending = BitVector::Create(n, arena);
  BitVector* current = BitVector::Create(n, arena);
  auto pinOf = [&](uint32_t r) {
    if (!pins[r]) {
      IrInst* pin = IrInst::Create(kPinOpcode, c);
      pin->SetOperandNumberType(0, int32_t(r), 0);
      pin->ops[0].SetSelector(kSelAllWritten);
      pin->defFlag = 1;
      pin->SetFlag(kInstPrecoloured);
      pin->SetFlag(kInstLinked);
      pins[r] = pin;
    }
    return pins[r];
  };
  // Appended pins are in the program once, after the phis of the first block that reads one.
  auto append = [&](IrInst* m, uint32_t r) {
    IrInst* pin = pinOf(r);
    if (!inserted->Test(r)) {
      MarkPhysRegUsed(r);
      m->block->InsertAfterPhis(pin);
      inserted->Set(r);
    }
    m->AppendSourceBeforeTrailing(pin);
  };
  for (IrListNode* node = blocks.head.next; node && node->next; node = node->next) {
    auto* b = static_cast<IrBlock*>(node);
    if (!b->startMarker) continue;
    for (IrInst* head = b->startMarker->NextInst(); head && head != b->endMarker;) {
      IrInst* tail = IrInst::GroupTailRaw(head);
      IrInst* after = tail->NextInst();
      bool closed = false;
      for (IrInst* m = head; m; m = m == tail ? nullptr : m->NextInst()) {
        if (!m->TestFlag(kInstLinked)) continue;
        const int32_t d = m->ops[0].number;
        if (m->defFlag && RegTypeClassWord(m->OperandRegType(0)) == kDestClass && !m->TestFlag(kInstAuxiliary) &&
            d >= 0 && uint32_t(d) < n) {
          pinOf(uint32_t(d));
          current->Set(uint32_t(d));
        }
        bool extra = false, readPinned = false, readVirtual = false;
        if (m->DescHas(kFb0, 0x80)) {
          // Appending a pin adds a source to m, so the count is taken beforehand; otherwise the
          // loop would run on into the pins.
          const uint32_t sources = m->sourceCount;
          for (uint32_t s = 1; s <= sources; ++s) {
            const int32_t r = m->Operand(s)->number;
            if (RegTypeClassWord(SourceRegType(m, s)) == kSourceClass && r >= 0 && uint32_t(r) < n) {
              append(m, uint32_t(r));
              extra = readPinned = true;
            } else if (const IrInst* def = m->SourceDef(s); def && !def->TestFlag(kInstPrecoloured)) {
              readVirtual = true;
            }
          }
          if (m->IsAllocatableDef() && (readPinned || readVirtual))
            for (int32_t r = pending->FindFirstSet(); r >= 0; r = pending->FindNextSet(uint32_t(r))) {
              append(m, uint32_t(r));
              extra = true;
            }
          if (m->IsAllocatableDef() && (readPinned || readVirtual)) pending->ClearAll();
        }
        const bool move = m->DescHas(kFb3, 0x40);
        if (move && extra) {
          m->SetFlag(kInstInsertedCopy);
          closed = true;
        } else if (!m->IsPhi() && !m->TestFlag(kInstAuxiliary)) {
          // Plain identity moves that keep clear of kRegTypeSr and kRegTypeSbi do not close a
          // group, so current keeps collecting across them.
          const bool passes = move && m->IsPlainIdentityDef() && !m->TestFlag(kInstFixedA) &&
                              m->OperandRegType(0) != kRegTypeSr && m->OperandRegType(0) != kRegTypeSbi &&
                              SourceRegType(m, 1) != kRegTypeSr && SourceRegType(m, 1) != kRegTypeSbi;
          if (!passes) closed = true;
        }
      }
      if (closed) {
        for (uint32_t w = 0; w < pending->wordCount; ++w) pending->words[w] = current->words[w];
        current->ClearAll();
      }
      head = after;
    }
  }
}

// ---- redundant moves ----

bool IrInst::IsScalarResultOfThreadId() const {
  // What is tested is a plain identity move with neither side of type kRegTypeSr or kRegTypeSbi.
  // The source count comes first so that source 1 exists when its type is read.
  if (!IsMoveLike() || sourceCount < 1 || !IsPlainIdentityDef()) return false;
  for (int32_t t : {OperandRegType(0), SourceType(1)})
    if (t == kRegTypeSr || t == kRegTypeSbi) return false;
  return true;
}

// The answer depends on the assigned registers, so it has meaning only after colouring. A plain
// move with source and result both in register 3 is redundant; with the source in 5 it has to
// stay. A source definition with bit 0x04 of kFb4 makes the move redundant whatever its register.
bool ChipInfo::IsRedundantMove(const IrInst* i, const ShaderGraph* g) const {
  // A partial write leaves the components it keeps to the trailing source, so dropping the move
  // requires that they already sit in the result register.
  if (const IrInst* tied = i->TrailingSourceDef(); tied && !tied->DescHas(kFb4, 0x04))
    if (!tied->IsAllocatableDef() || g->AssignedRegister(tied) != g->AssignedRegister(i)) return false;
  if (!i->IsScalarResultOfThreadId() || !i->IsAllocatableDef()) return false;
  const IrInst* s = i->SourceDef(1);
  if (!s) return false;
  return s->DescHas(kFb4, 0x04) || (s->IsAllocatableDef() && g->AssignedRegister(s) == g->AssignedRegister(i));
}

// Only the hardware generations have scratch memory to spill to.
bool ChipInfo::InsertSpillCode(ShaderGraph*, RegAssigner*) { return false; }

// Register webs, occupancy per component, and the registers values take while they are scheduled.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "list_scheduler.h"
#include "sched_internal.h"
#include "shader_graph.h"
#include "virtual_reg.h"

// Values take registers while their nodes are placed. GatherWebs first ties the partial writers of
// a value together; AssignGroupRegisters then picks a register per value or web, and CommitNode
// counts down the uses of a node's sources and settles a source's final number when they run out.
// The occupant tables, indexed by component and register, name the latest writer, whose usesLeft
// tells whether the component is still live. A web's reg carries the choice made for one member to
// the others.
void RegWeb::AddMember(const uint8_t* flags) {
  ++memberCount;
  for (uint32_t c = 0; c < 4; ++c)
    if (flags[c]) {
      ++writerCount[c];
      componentMask[c] = 1;
    }
}

// Takes the same flags that AddMember was given. A component leaves the mask with its last writer:
// two writers of x count 2, the first removal leaves 1 and keeps the bit, the second clears it.
// The web's reg, owner and earliestFree are not reset, so a web can be reused this way only while
// those are still untouched, as in GatherWebs.
void RegWeb::RemoveMember(const uint8_t* flags) {
  --memberCount;
  for (uint32_t c = 0; c < 4; ++c)
    if (flags[c] && --writerCount[c] <= 0) {
      writerCount[c] = 0;
      componentMask[c] = 0;
    }
}

uint32_t RegWeb::MaskBits() const {
  uint32_t m = 0;
  for (uint32_t c = 0; c < 4; ++c) m |= uint32_t(componentMask[c] != 0) << c;
  return m;
}

namespace {
void WriteFlags(const IrInst* i, uint8_t* f) {
  for (uint32_t c = 0; c < 4; ++c) f[c] = i->DestWritesComponent(c) ? 1 : 0;
}
}  // namespace

// A result that is unread, fixed or of a type that is not allocatable keeps the number it has; the
// register steps below pass over it.
bool ListScheduler::IsRegisterCandidate(const IrInst* i) const {
  return SchedHasUses(i) && RegTypeIsAllocatable(i->OperandRegType(0)) && !SchedIsFixed(i);
}

RegWeb* ListScheduler::NewWeb() {
  // The spare was left by its only member, and so holds no member's components.
  if (RegWeb* w = spareWeb) {
    spareWeb = nullptr;
    return w;
  }
  return ArenaNew<RegWeb>(Arena());
}

// Flood fill over data edges: from a member to its consumers, then back to the other writers that
// feed the same operand and sub-operand. If A writes x and B writes y and both feed operand 1 of
// C, starting at A pulls in B and gives a web of two members with mask x and y. Writers found this
// way are pushed in turn, so the web closes over chains of shared reads.
void ListScheduler::GatherWebs() {
  const uint32_t n = NodeCount();
  GrowArray* work = GrowArray::Create(Arena(), 2);
  for (uint32_t k = 0; k < n; ++k) {
    SchedNode* node = NodeAt(k);
    IrInst* i = node->inst;
    if (node->web || !IsRegisterCandidate(i) || (i->flags[0] & (kIfBeyondBlock | kIfHasRegister))) continue;
    RegWeb* w = NewWeb();
    uint8_t f[4];
    WriteFlags(i, f);
    node->web = w;
    w->AddMember(f);
    work->size = 0;
    work->Append(uintptr_t(node));
    while (work->size) {
      auto* m = reinterpret_cast<SchedNode*>(work->data[--work->size]);
      for (uint32_t e = 0; e < m->out.count; ++e) {
        SchedEdge* out = m->out.data[e];
        if (out->kind != kEdgeData) continue;
        SchedNode* consumer = out->to;
        for (uint32_t j = 0; j < consumer->in.count; ++j) {
          SchedEdge* other = consumer->in.data[j];
          if (other == out || other->kind != kEdgeData || other->operand != out->operand ||
              other->subOperand != out->subOperand)
            continue;
          SchedNode* writer = other->from;
          // Cycle 0 marks a value from outside. The cast turns a negative index into a huge one,
          // so the range test rejects it before NodeAt is asked, and the last comparison makes
          // sure the index really leads back to this writer.
          if (writer->web || writer->cycle == 0 || uint32_t(writer->index) >= n || NodeAt(uint32_t(writer->index)) != writer)
            continue;
          uint8_t g[4];
          WriteFlags(writer->inst, g);
          writer->web = w;
          w->AddMember(g);
          work->Append(uintptr_t(writer));
        }
      }
    }
    // A web of one is no web: its member leaves it, cleared for the next candidate.
    if (w->memberCount == 1) {
      w->RemoveMember(f);
      node->web = nullptr;
      spareWeb = w;
    }
  }
  SchedFreeArray(work);
  if (spareWeb) {
    ArenaDelete(spareWeb);
    spareWeb = nullptr;
  }
}

// Starts from the node's own cycle, which is the answer when nothing reads the component. A
// consumer not yet placed has cycle -1 and cannot raise the result, so it covers placed readers
// only.
int32_t ListScheduler::LastUseCycle(const SchedNode* node, uint32_t c) const {
  int32_t last = node->cycle;
  for (uint32_t e = 0; e < node->out.count; ++e) {
    const SchedEdge* edge = node->out.data[e];
    if (edge->kind == kEdgeData && c < 4 && edge->mask[c] && edge->to->cycle > last) last = edge->to->cycle;
  }
  return last;
}

// Asks whether the node can write its web's register now without destroying a live value. Nothing
// is counted down here; CommitNode does that once the node is placed.
bool ListScheduler::WebRegisterFree(const SchedNode* node) const {
  const RegWeb* w = node->web;
  if (!w || w->reg < 0 || !assignRegisters) return true;
  if (node->inst->IsDestThreadIdType()) return false;
  // A register past the tables has no recorded occupant to disturb.
  if (w->reg >= occupantCount) return true;
  for (uint32_t c = 0; c < 4; ++c) {
    if (!node->inst->DestWritesComponent(c)) continue;
    const SchedNode* o = occupant[c][w->reg];
    if (!o || o == node) continue;
    int32_t left = o->usesLeft[c];
    // Uses this node itself satisfies.
    for (uint32_t e = 0; e < node->in.count; ++e) {
      const SchedEdge* edge = node->in.data[e];
      // An occupant with one use of x left, read by this very node, drops to 0 here, so the node
      // may overwrite the value it consumes.
      if (edge->kind == kEdgeData && edge->from == o && edge->mask[c]) --left;
    }
    if (left > 0) return false;
  }
  return true;
}

// Best fit: among free registers up to the highest one used so far, it takes the one that leaves
// the fewest idle components outside the mask. For mask 0x3, an empty register wastes 2 and one
// whose z and w are busy wastes 0, so the second wins. Returns -1 when nothing fits, and the
// caller must then find a place itself.
int32_t ListScheduler::ChooseRegister(int32_t registerType, uint32_t mask) {
  CompileContext& c = *context;
  const int32_t general = Target()->TempRegisterLimit(c);
  int32_t lo = 0, hi = general, bound = maxGeneral;
  if (registerType == kRtC) {
    lo = general;
    hi = regRange;
    bound = general + maxSecond;
  }
  if (hi > regRange) hi = regRange;
  int32_t best = -1, bestWaste = 4;
  for (int32_t r = lo < 0 ? 0 : lo; r < hi; ++r) {
    if (!regFree->Test(uint32_t(r))) continue;
    // The first free register above the high-water mark is taken only if none below it fits, which
    // keeps the register count low.
    if (r > bound) {
      if (best < 0) best = r;
      break;
    }
    bool usable = true;
    int32_t waste = 0;
    for (uint32_t k = 0; k < 4; ++k) {
      bool busy = false;
      for (uint32_t q = 0; q < 4 && !busy; ++q) {
        const SchedNode* o = occupant[q][r];
        // A live member blocks the components of its whole web, including those a later partial
        // writer has yet to fill. The test of own below covers live values that have no web.
        if (o && o->HasUsesLeft() && o->web && o->web->componentMask[k]) busy = true;
      }
      const SchedNode* own = occupant[k][r];
      if (own && own->usesLeft[k] > 0) busy = true;
      if (mask >> k & 1u) {
        if (busy) usable = false;
      } else if (!busy) {
        ++waste;
      }
    }
    if (!usable) continue;
    if (best < 0 || waste < bestWaste) {
      best = r;
      bestWaste = waste;
    }
  }
  if (best < 0) return -1;
  if (registerType == kRtC) {
    // The second bank's mark is kept relative to its start, as bound above adds general back.
    if (best - general > maxSecond) maxSecond = best - general;
  } else if (best > maxGeneral) {
    maxGeneral = best;
  }
  return best;
}

// Picks a register after the fact, for a value that was born at t and dies in the current cycle.
// The slack is how long the register had been free at t, and the smallest one wins: for t = 10,
// registers free since 4 and 9 give 6 and 1, so the second is taken and the longer gap stays open
// for values born earlier. Returns -1 when the bank has no table or nothing fits.
int32_t ListScheduler::ChooseByFreeTime(uint32_t mask, int32_t t, bool extraBank) {
  CompileContext& c = *context;
  int32_t count = extraBank ? Target()->DriverReservedRegisters(c) : regRange;
  int32_t& bound = extraBank ? maxExtra : maxGeneralSeen;
  int32_t* const* table = extraBank ? extraFreeTime : freeTime;
  if (!table[0]) return -1;
  int32_t best = -1, bestSlack = 0x7FFFFFFF;
  for (int32_t r = 0; r < count; ++r) {
    if (!extraBank && !regFree->Test(uint32_t(r))) continue;
    if (r > bound) {
      if (best < 0) best = r;
      break;
    }
    int32_t slack = 0x7FFFFFFF;
    for (uint32_t k = 0; k < 4; ++k)
      if (mask >> k & 1u) {
        int32_t s = t - table[k][r];
        if (s < slack) slack = s;
      }
    // Negative slack means a needed component was still held when the value was born.
    if (slack < 0) continue;
    if (slack < bestSlack) {
      best = r;
      bestSlack = slack;
    }
  }
  if (best < 0) return -1;
  if (best > bound) bound = best;
  // The value's last use is now, so the components it covered count as free from this cycle.
  for (uint32_t k = 0; k < 4; ++k)
    if (mask >> k & 1u) table[k][best] = cycle;
  return best;
}

void ListScheduler::SetRegister(SchedNode* node, int32_t reg) {
  IrInst* i = node->inst;
  i->ops[0].number = reg;
  i->flags[0] |= kIfHasRegister;
}

// Capacity goes 4, 8, 16 and so on. The four component tables share one capacity, so they grow
// together, and new entries start null, meaning unoccupied.
void ListScheduler::GrowOccupants() {
  int32_t capacity = occupantCapacity ? occupantCapacity * 2 : 4;
  for (uint32_t k = 0; k < 4; ++k) {
    auto* t = static_cast<SchedNode**>(Arena()->AllocZeroed(uint32_t(capacity) + 1, sizeof(SchedNode*)));
    for (int32_t r = 0; r < occupantCapacity; ++r) t[r] = occupant[k][r];
    Arena()->Free(occupant[k]);
    occupant[k] = t;
  }
  occupantCapacity = capacity;
}

namespace {
// The trailing source is the last operand, so sourceCount is its index and must be at least 1. The
// count drops after both calls that use it as an index.
void DropTrailingSource(IrInst* i, bool keep) {
  i->SetSourceDef(i->sourceCount, nullptr, keep);
  i->ClearOperand(i->sourceCount);
  --i->sourceCount;
  i->ClearFlag(kInstTrailingSource);
}
}  // namespace

// First the sources lose the uses this node satisfies, then the node's own result takes its web's
// register and the node becomes the web's owner. The node's cycle and its web's register must be
// settled before this runs.
void ListScheduler::CommitNode(SchedNode* node) {
  IrInst* i = node->inst;
  const bool extra = Target()->DriverReservedRegisters(*context) > 0;
  // Constant reads waiting for a lock go into this group with it.
  for (uint32_t e = 0; e < node->in.count; ++e) {
    SchedNode* p = node->in.data[e]->from;
    if (node->in.data[e]->kind == kEdgeData && p->list == &constLockList) LockConstRead(p);
  }
  for (uint32_t e = 0; e < node->in.count; ++e) {
    SchedEdge* edge = node->in.data[e];
    if (edge->kind != kEdgeData) continue;
    SchedNode* p = edge->from;
    if (i->DescHas(kFb3, 0x20) && p->inst->DescHas(kFb4, 0x01) && p->list) p->list->Remove(p);
    for (uint32_t c = 0; c < 4; ++c) {
      // Acts at the moment a component's count reaches zero. Other components may still be live:
      // with x at 1 and y at 2, reading both triggers the call for x, which returns early because
      // y still has a use.
      if (!edge->mask[c] || --p->usesLeft[c] != 0) continue;
      IrInst* pi = p->inst;
      if (!assignRegisters || !IsRegisterCandidate(pi)) continue;
      if (!((pi->flags[0] & kIfHasRegister) || !(pi->flags[0] & kIfBeyondBlock))) continue;
      if (extra) AssignAtLastUse(p);
      else if (pi->ops[0].number >= regRange) RenumberAtLastUse(p);
    }
  }
  const bool keep = graph && graph->KeepsUseLists();
  const bool chains = context->OptionOn(48) && assignRegisters;
  if (chains) {
    // Partial writes placed so far are chained through their destination links: a read names
    // the newest of them.
    const uint32_t bound = NodeCount() + 1;
    for (uint32_t k = 1; k <= i->sourceCount; ++k) {
      IrInst* d = i->SourceDef(k);
      IrInst* end = d;
      // Stops before i so that the node does not become its own source; bound ends the walk if the
      // links should form a ring.
      for (uint32_t n = 0; end && end->ops[0].def && end->ops[0].def != i && n < bound; ++n) end = end->ops[0].def;
      if (end && end != d) Rebind(i, k, end);
    }
  } else if (i->TestFlag(kInstTrailingSource) && i->sourceCount) {
    // An older partial write dropped from the block hands its own tie on, or the tie goes.
    const uint32_t bound = NodeCount() + 1;
    IrInst* t = i->TrailingSourceDef();
    for (uint32_t n = 0; t && !t->TestFlag(kInstLinked) && n < bound; ++n)
      t = t->TestFlag(kInstTrailingSource) ? t->TrailingSourceDef() : nullptr;
    if (t != i->TrailingSourceDef()) {
      if (t) i->SetTrailingSource(t, keep);
      else DropTrailingSource(i, keep);
    }
  }
  RegWeb* w = node->web;
  if (assignRegisters && w && w->reg >= 0) {
    SetRegister(node, w->reg);
    for (uint32_t c = 0; c < 4; ++c) {
      if (!i->DestWritesComponent(c) || w->reg >= occupantCount) continue;
      occupant[c][w->reg] = node;
      // The huge free time gives ChooseByFreeTime a negative slack, which shields the register
      // until AssignAtLastUse writes the real cycle.
      if (freeTime[c] && w->earliestFree == 0 && w->reg < regRange) freeTime[c][w->reg] = 0x7FFFFFFF;
    }
  }
  if (w && node->cycle < w->earliestFree) w->earliestFree = node->cycle;
  if ((i->flags[0] & kIfBeyondBlock) || !IsRegisterCandidate(i)) return;
  if (chains) {
    if (w && w->owner && w->owner != node) {
      w->owner->inst->ops[0].def = i;
      i->SetTrailingSource(w->owner->inst, keep);
    } else if (i->TestFlag(kInstTrailingSource) && i->sourceCount) {
      IrInst* t = i->TrailingSourceDef();
      if (!t || !t->DescHas(kFb4, 0x04)) DropTrailingSource(i, keep);
    }
  }
  if (!w || !SchedWriteBits(i)) return;
  // Writers in one cycle add up. For x and y written together the flags end as {0, 0, 1, 1}; with
  // y one cycle later they restart and end as {1, 0, 1, 1}.
  if (w->owner && w->owner->cycle == cycle) {
    for (uint32_t c = 0; c < 4; ++c)
      if (i->DestWritesComponent(c)) w->writeFlags[c] = 0;
  } else {
    for (uint32_t c = 0; c < 4; ++c) w->writeFlags[c] = i->DestWritesComponent(c) ? 0 : 1;
  }
  w->owner = node;
}

void ListScheduler::AssignGroupRegisters(SchedGroup* g) {
  CompileContext& c = *context;
  auto each = [&](auto fn) {
    for (SchedNode* m : g->lane)
      if (m) fn(m);
    if (g->members)
      for (SchedNode* m : SchedNodes(g->members)) fn(m);
  };
  // A lone x or y member of the second bank takes a general register.
  if ((g->lane[kLaneX] != nullptr) != (g->lane[kLaneY] != nullptr)) {
    SchedNode* m = g->lane[kLaneX] ? g->lane[kLaneX] : g->lane[kLaneY];
    if (!m->isSourceCopy && !m->web && m->inst->OperandRegType(0) == kRtC) m->inst->ops[0].type = 0;
  }
  // Members that already have a register are entered first, so that ChooseRegister sees them as
  // occupants when the next pass looks for room for the rest of the group.
  each([&](SchedNode* m) {
    IrInst* i = m->inst;
    int32_t r = i->ops[0].number;
    if (!IsRegisterCandidate(i) || !(i->flags[0] & kIfHasRegister) || r < 0 || r >= occupantCount) return;
    for (uint32_t k = 0; k < 4; ++k)
      if (i->DestWritesComponent(k)) occupant[k][r] = m;
  });
  each([&](SchedNode* m) {
    IrInst* i = m->inst;
    if (!IsRegisterCandidate(i)) return;
    const bool has = i->flags[0] & kIfHasRegister;
    if (assignRegisters && !has && !(i->flags[0] & kIfBeyondBlock)) {
      // An instruction the target does not allow as it stands may be rewritten to write every
      // component: it asks for a whole register.
      const uint32_t wanted = !Target()->AllowsInstr(i) ? 0xFu : m->web ? m->web->MaskBits() : SchedWriteBits(i);
      int32_t r = m->web && m->web->reg >= 0 ? m->web->reg : ChooseRegister(i->OperandRegType(0), wanted);
      if (r < 0) {
        // Nothing fits, so the value takes a new entry at the end of the tables. With 128 entries
        // it becomes number 128 and the count 129, and its occupancy is tracked like that of other
        // registers.
        r = occupantCount;
        if (occupantCount >= occupantCapacity) GrowOccupants();
        ++occupantCount;
      }
      for (uint32_t k = 0; k < 4; ++k)
        if (i->DestWritesComponent(k) && r < occupantCapacity) occupant[k][r] = m;
      // Later members of the web find this number and skip the search.
      if (m->web) m->web->reg = r;
      SetRegister(m, r);
      return;
    }
    if (has) {
      if (m->web) m->web->reg = i->ops[0].number;
    } else if (!(i->flags[0] & kIfBeyondBlock)) {
      SchedGiveFreshNumber(c, i);
    }
  });
}

// Runs when a component's uses run out, and returns while other components of the value or web are
// still awaited. After that the lifetime is known, from its first cycle to the current one, and a
// final register can be chosen to fit it.
void ListScheduler::AssignAtLastUse(SchedNode* node) {
  CompileContext& c = *context;
  ChipInfo* t = Target();
  RegWeb* w = node->web;
  IrInst* i = node->inst;
  if (w) {
    if (w->reg >= 0 && w->reg < occupantCount)
      for (uint32_t k = 0; k < 4; ++k) {
        const SchedNode* o = occupant[k][w->reg];
        if (o && o->web == w && o->usesLeft[k] > 0) return;
      }
  } else if (node->HasUsesLeft()) {
    return;
  }
  int32_t r = (i->flags[0] & kIfHasRegister) ? i->ops[0].number : -1;
  if (w && w->reg >= 0) r = w->reg;
  if (r >= 0 && r < regRange) {
    bool inFree = regFree->Test(uint32_t(r));
    bool settle = w ? (w->earliestFree == 0 || !inFree) : (node->cycle == 0 || !inFree);
    // A value live from cycle 0, or one in a register outside the free set, keeps its place; for a
    // free-set register the cycle at which it becomes available is recorded.
    if (settle) {
      if (inFree && freeTime[0])
        for (uint32_t k = 0; k < 4; ++k)
          if ((w ? w->componentMask[k] : i->DestWritesComponent(k)) != 0) freeTime[k][r] = cycle;
      return;
    }
  }
  SchedNode* owner = w && w->owner ? w->owner : node;
  const uint32_t mask = w ? w->MaskBits() : SchedWriteBits(i);
  const int32_t a = w ? w->earliestFree : node->cycle;
  auto give = [&](int32_t reg) {
    // The owner's trailing-source chain takes the same register.
    IrInst* x = owner->inst;
    for (int32_t guard = 0; x && guard < 64; ++guard) {
      if (reg >= 0) {
        x->ops[0].number = reg;
        x->flags[0] |= kIfHasRegister;
      } else {
        SchedGiveFreshNumber(c, x);
      }
      x = (x->flags[0] & 0x100) ? x->TrailingSourceDef() : nullptr;
    }
  };
  // Born since the clause began and finished now, the value lives within one clause and may use
  // the registers beyond regRange. If it also lives within the current group, it may take one of
  // the top two numbers: with a limit of 128, 127 for the scalar lane and 126 otherwise.
  if (a >= policy->ClauseStart()) {
    if (a >= groupStartCycle && t->ClauseTempRegisters() == 2 && !t->IsOpcode259(owner->inst->Opcode())) {
      const int32_t top = t->RegisterIndexLimit(c);
      give((owner->inst->flags[0] & kIfScalarLane) ? top - 1 : top - 2);
      return;
    }
    int32_t e = ChooseByFreeTime(mask, a, true);
    if (e >= 0) {
      give(regRange + e);
      return;
    }
  }
  // The general bank is the fallback; a result of -1 makes give hand out fresh virtual numbers
  // instead.
  int32_t g = ChooseByFreeTime(mask, a, false);
  give(g);
}

// Makes the same check for remaining uses as AssignAtLastUse, but then walks the owner's
// trailing-source chain giving out virtual numbers, so that the register allocator decides.
void ListScheduler::RenumberAtLastUse(SchedNode* node) {
  RegWeb* w = node->web;
  if (w) {
    if (w->reg >= 0 && w->reg < occupantCount)
      for (uint32_t k = 0; k < 4; ++k) {
        const SchedNode* o = occupant[k][w->reg];
        if (o && o->web == w && o->usesLeft[k] > 0) return;
      }
  } else if (node->HasUsesLeft()) {
    return;
  }
  IrInst* x = (w && w->owner ? w->owner : node)->inst;
  for (int32_t guard = 0; x && guard < 64; ++guard) {
    SchedGiveFreshNumber(*context, x);
    x = (x->flags[0] & 0x100) ? x->TrailingSourceDef() : nullptr;
  }
}

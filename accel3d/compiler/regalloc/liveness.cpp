// Per-component liveness: three vectors per block (live-out, live-in, defined) over 4 bits per
// value, filled by a backward fixed point; with calls a second phase carries the subroutines'
// sets to their call sites and return points.
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ra_walk.h"
#include "reg_assigner.h"
#include "shader_graph.h"

using namespace regalloc;

namespace {

BitVector* Vec(void* p) { return static_cast<BitVector*>(p); }



bool TakesPart(const IrInst* m) {
  return m->TestFlag(kInstLinked) && !m->IsPhi() && !m->DescHas(kFb1, 0x18) && !m->DescHas(kFb3, 0x20) &&
         !m->DescHas(kFb4, 0x01);
}

bool IsTrailing(const IrInst* m, uint32_t s) { return m->TestFlag(kInstTrailingSource) && s == m->sourceCount; }

// Components the member leaves unwritten and its tied chain writes.
uint32_t TiedComponents(const IrInst* m, const IrInst* tied) {
  uint32_t mask = 0;
  for (uint32_t k = 0; k < 4; ++k)
    if (m->ops[0].selector[k] == 1 && IrInst::ComponentWrittenOnChain(tied, k)) mask |= 1u << k;
  return mask;
}


struct Sets {
  BitVector* out;
  BitVector* in;
  BitVector* def;
};

Sets Of(IrBlock* b) { return {Vec(b->liveOut), Vec(b->liveIn), Vec(b->defined)}; }

// The entry whose exit this is: the exit's function entry, or else the nearest entry above it in
// the layout that names it.
SubrEntryBlock* EntryOfExit(IrBlock* exit) {
  if (!exit->IsSubrExit()) return nullptr;
  IrBlock* f = exit->functionEntry;
  if (f && f->IsSubrEntry() && f->Partner() == exit) return static_cast<SubrEntryBlock*>(f);
  for (IrListNode* n = exit->prev; n && n->prev; n = n->prev) {
    auto* b = static_cast<IrBlock*>(n);
    if (b->IsSubrEntry() && b->Partner() == exit) return static_cast<SubrEntryBlock*>(b);
  }
  return nullptr;
}

}  // namespace

bool ChipInfo::IsSourceFromOwnGroup(const IrInst* instruction, uint32_t s) const {
  const IrInst* d = instruction->SourceDef(s);
  if (!d) return false;
  if (d == instruction) return d->TestFlag(kInstLinked);
  const IrBlock* b = instruction->block;
  for (const IrInst* p = instruction->PrevInst(); b && p && p != b->startMarker && p->TestFlag(kInstGroupNext);
       p = p->PrevInst())
    if (p == d) return p->TestFlag(kInstLinked);
  return false;
}

bool IrInst::ComponentWrittenOnChain(const IrInst* definition, uint32_t c) {
  // Tied chains are short; the bound keeps a malformed cycle from looping.
  for (uint32_t steps = 0; definition && steps < 4096; ++steps) {
    if (definition->DestWritesComponent(c)) return true;
    definition = definition->TrailingSourceDef();
  }
  return false;
}

IrInst* IrInst::FindChannelDef(IrInst* definition, uint32_t c, uint32_t* component) {
  IrInst* d = definition;
  uint32_t k = c;
  for (uint32_t steps = 0; d && k < 4 && steps < 4096; ++steps) {
    if (d->ops[0].selector[k] != 0) {
      if (d->DescHas(kFb3, 0x08) && d->sourceCount >= 3) d = d->SourceDef(3);
      else if (d->TestFlag(kInstTrailingSource)) d = d->TrailingSourceDef();
      else return nullptr;
      continue;
    }
    if (d->TestFlag(kInstLinked)) {
      *component = k;
      return d;
    }
    // A removed writer that is not a move has no live answer.
    if (!d->DescHas(kFb3, 0x40) || d->sourceCount < 1) return nullptr;
    k = d->Operand(1)->selector[k];
    d = d->SourceDef(1);
  }
  return nullptr;
}

void ShaderGraph::FreeBlockLiveSets() {
  BumpArena* arena = context->PassArena();
  IrBlock* last = nullptr;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) last = static_cast<IrBlock*>(n);
  for (IrListNode* n = last; n && n != &blocks.head; n = n->prev) {
    auto* b = static_cast<IrBlock*>(n);
    for (void** p : {&b->defined, &b->liveIn, &b->liveOut}) {
      if (*p) arena->Free(*p);
      *p = nullptr;
    }
  }
  flags[0] &= ~kGraphLiveSets;
}

// The base has no strategy of its own for raw numbers: the value liveness over the graph's count.
void ChipInfo::ComputeLivenessByNumber(ShaderGraph* g, CompileContext& c, int32_t) { ComputeLiveness(nullptr, g, 0, c); }

void ChipInfo::ComputeLiveness(RegAssigner*, ShaderGraph* g, int32_t, CompileContext& c) {
  g->flags[0] |= kGraphLiveSets;
  const int64_t values = g->valueCount;
  const int64_t bits = values * 4;
  if (bits > 0x7FFFFFFF) c.Fail(kIcOutOfMemory);
  BumpArena* arena = c.PassArena();
  auto bit = [&](const IrInst* d, uint32_t k) -> uint32_t {
    int32_t v = ValueOf(d);
    if (v < 0 || v >= values) c.Fail(kIcInternalCheck);  // numbering left a value outside the tables
    return uint32_t(v) * 4 + k;
  };
  bool hasCalls = false;
  uint32_t blockCount = 0;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    ++blockCount;
    b->liveOut = BitVector::Create(uint32_t(bits), arena);
    b->liveIn = BitVector::Create(uint32_t(bits), arena);
    b->defined = BitVector::Create(uint32_t(bits), arena);
    Sets s = Of(b);
    if (b->IsCallBlock()) hasCalls = true;
    if (!b->startMarker) continue;
    for (IrInst* head = NextIn(b, b->startMarker); head;) {
      IrInst* tail = IrInst::GroupTailRaw(head);
      IrInst* after = NextIn(b, tail);
      if (!head->IsPhi()) {
        // Every read of the group counts before any write of the group.
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m)) {
          if (!TakesPart(m)) continue;
          for (uint32_t k = 1; k <= m->sourceCount; ++k) {
            IrInst* d = m->SourceDef(k);
            if (!d || !d->IsAllocatableDef() || IsSourceFromOwnGroup(m, k)) continue;
            uint32_t mask = IsTrailing(m, k) ? TiedComponents(m, d) : ReadMask(m, k);
            for (uint32_t q = 0; q < 4; ++q)
              if ((mask >> q & 1) && !s.def->Test(bit(d, q))) s.in->Set(bit(d, q));
          }
        }
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m)) {
          if (!TakesPart(m) || !m->IsAllocatableDef()) continue;
          uint32_t mask = WrittenMask(m);
          IrInst* tied = m->TrailingSourceDef();
          if (tied && tied->IsAllocatableDef()) mask |= TiedComponents(m, tied);
          for (uint32_t q = 0; q < 4; ++q)
            if (mask >> q & 1) s.def->Set(bit(m, q));
        }
      }
      head = after;
    }
    // Values the mirrored region reads or defines are live where it is mirrored.
    if (b->IsMirror()) IrBlock::AddRegionLiveValues(b);
    IrBlock* entry = b->functionEntry;
    if (entry && entry != b && entry->IsSubrEntry() && entry->defined) Vec(entry->defined)->OrWith(s.def);
  }
  SolveBlockLiveness(g, uint64_t(bits), blockCount, hasCalls);
}

void regalloc::SolveBlockLiveness(ShaderGraph* g, uint64_t bits, uint32_t blockCount, bool hasCalls) {
  // Reverse layout order: the list walked from its end.
  IrBlock* last = nullptr;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) last = static_cast<IrBlock*>(n);
  for (uint32_t phase = 1; phase <= 2; ++phase) {
    // Each pass either changes a bit or ends; the bound only guards against a broken lattice.
    for (uint64_t pass = 0, changed = 1; changed && pass <= uint64_t(bits) * blockCount + 2; ++pass) {
      changed = 0;
      for (IrListNode* n = last; n && n != &g->blocks.head; n = n->prev) {
        auto* b = static_cast<IrBlock*>(n);
        if (b->IsExit()) continue;
        Sets s = Of(b);
        s.out->ClearAll();
        if (!b->IsSubrExit()) {
          for (uint32_t k = 0; k < b->SuccessorCount(); ++k)
            if (IrBlock* succ = b->Successor(k); succ && succ->liveIn) s.out->OrWith(Vec(succ->liveIn));
        } else if (SubrEntryBlock* entry = phase == 2 ? EntryOfExit(b) : nullptr; entry && entry->callers) {
          // The subroutine returns to the block after each of its calls.
          GrowArray* calls = entry->callers;
          for (uint32_t k = 0; k < calls->size; ++k) {
            auto* call = reinterpret_cast<IrBlock*>(calls->data[k]);
            IrBlock* ret = call && call->SuccessorCount() ? call->Successor(0) : nullptr;
            if (ret && ret->liveIn) s.out->OrWith(Vec(ret->liveIn));
          }
        }
        if (phase == 2 && b->IsSubrEntry()) continue;
        if (b->IsCallBlock()) {
          // The call runs the whole subroutine: what it writes is written here, what it reads
          // is live here.
          if (SubrEntryBlock* callee = static_cast<CallBlock*>(b)->callee; callee && callee->defined && callee->liveIn) {
            s.def->OrWith(Vec(callee->defined));
            s.out->OrWith(Vec(callee->liveIn));
          }
        }
        if (BitVector::UpdateLiveIn(s.out, s.in, s.def)) changed = 1;
      }
    }
    if (!hasCalls) break;
  }
}

// ---- region values of MIRROR blocks ----

namespace {

bool ListHas(const GrowArray* list, const IrInst* i) {
  for (uint32_t k = 0; list && k < list->size; ++k)
    if (reinterpret_cast<const IrInst*>(list->data[k]) == i) return true;
  return false;
}

void AppendOnce(GrowArray* list, IrInst* i) {
  if (list && !ListHas(list, i)) list->Append(reinterpret_cast<uintptr_t>(i));
}

// Drops what is no longer a live allocatable definition; answers whether anything went.
bool Prune(GrowArray* list) {
  if (!list) return false;
  uint32_t keep = 0;
  for (uint32_t k = 0; k < list->size; ++k) {
    auto* i = reinterpret_cast<IrInst*>(list->data[k]);
    if (i && i->TestFlag(kInstLinked) && i->IsAllocatableDef()) list->data[keep++] = list->data[k];
  }
  const bool removed = keep != list->size;
  list->size = keep;
  return removed;
}

// The footer of the if whose arm holds the header, walking up over whole regions.
IrBlock* RegionEnd(IrBlock* header) {
  uint32_t left = header->context ? header->context->blockCounter + 1 : 0x10000;
  for (IrBlock* b = header->PredecessorCount() ? header->Predecessor(0) : nullptr; b && left--;) {
    if (b->IsIfHeader()) return static_cast<IfHeaderBlock*>(b)->footer;
    IrBlock* from = b;
    if (b->IsIfFooter()) from = b->RegionHeader();
    else if (b->IsPostLoopFooter() && b->RegionHeader()) {
      b = b->RegionHeader()->FirstPlainPredecessor();
      continue;
    } else if (b->IsLoopHeader()) {
      b = b->FirstPlainPredecessor();
      continue;
    }
    b = from && from->PredecessorCount() ? from->Predecessor(0) : nullptr;
  }
  return nullptr;
}

}  // namespace

bool IrBlock::RefreshRegionValues(IrBlock* header) {
  if (!header) return false;
  GrowArray* first = header->childList;
  GrowArray* second = header->secondList;
  const bool removedFirst = Prune(first);
  const bool removedSecond = Prune(second);
  for (uint32_t k = 0; second && k < second->size; ++k) {
    auto* i = reinterpret_cast<IrInst*>(second->data[k]);
    IrInst* tied = i->TestFlag(kInstTrailingSource) ? i->TrailingSourceDef() : nullptr;
    if (tied && tied->block == header) AppendOnce(second, tied);
  }
  if (!removedFirst && !removedSecond) return false;
  IrBlock* end = RegionEnd(header);
  uint32_t left = header->context ? header->context->blockCounter + 1 : 0x10000;
  for (IrBlock* b = header->SuccessorCount() ? header->Successor(0) : nullptr;
       b && b != end && !b->IsBreak() && !b->IsContinue() && left--;) {
    if (b->IsIfHeader()) {
      IrBlock* footer = static_cast<IfHeaderBlock*>(b)->footer;
      b = footer && footer->SuccessorCount() ? footer->Successor(0) : nullptr;
      continue;
    }
    if (b->IsLoopHeader()) {
      b = static_cast<LoopHeaderBlock*>(b)->postFooter;
      continue;
    }
    for (IrInst* i = b->startMarker ? NextIn(b, b->startMarker) : nullptr; i; i = NextIn(b, i)) {
      if (!i->TestFlag(kInstLinked) || !i->IsMemoryOrFlagged()) continue;
      for (uint32_t s = 1; s <= i->sourceCount; ++s) {
        IrInst* d = i->SourceDef(s);
        if (!d || !d->IsAllocatableDef() || !d->block) continue;
        if (d->block == header) AppendOnce(second, d);
        else if (d->block->Dominates(header)) AppendOnce(first, d);
      }
    }
    b = b->SuccessorCount() ? b->Successor(0) : nullptr;
  }
  return true;
}

void IrBlock::AddRegionLiveValues(IrBlock* mirror) {
  IrBlock* header = mirror ? mirror->Partner() : nullptr;
  if (!header || !mirror->liveIn) return;
  RefreshRegionValues(header);
  auto* in = static_cast<BitVector*>(mirror->liveIn);
  IrBlock* outer = EnclosingHeader(mirror);
  auto* outerDefined = outer ? static_cast<BitVector*>(outer->defined) : nullptr;
  auto mark = [&](GrowArray* list, BitVector* into) {
    for (uint32_t k = 0; list && into && k < list->size; ++k) {
      auto* i = reinterpret_cast<IrInst*>(list->data[k]);
      if (!i->TestFlag(kInstLinked) || i->DescHas(kFb3, 0x20)) continue;
      const int32_t v = ValueOf(i);
      for (uint32_t c = 0; v >= 0 && c < 4; ++c)
        if (i->DestWritesComponent(c) && uint64_t(v) * 4 + c < into->bitCount) into->Set(uint32_t(v) * 4 + c);
    }
  };
  mark(header->childList, in);
  mark(header->secondList, in);
  mark(header->secondList, outerDefined);
}

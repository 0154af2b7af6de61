// Liveness and interference of the hardware generations: per ALU group rather than per
// instruction, since every source of a group is read before any destination of the group is
// written; per component, so values whose live components never collide may share a register.
#include "chip_gen.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ra_walk.h"
#include "reg_assigner.h"
#include "shader_graph.h"

using namespace regalloc;

namespace {

constexpr uint32_t kIrOpPhiOrigin = 49;

bool InGroup(const IrInst* x, const IrInst* head, const IrInst* tail, const IrBlock* b) {
  for (const IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m))
    if (m == x) return true;
  return false;
}

// Members that read and write in liveness: live, not a phi, not a declaration-like or select
// opcode, not auxiliary.
bool TakesPart(const IrInst* m) {
  return m->TestFlag(kInstLinked) && !m->IsPhi() && !m->DescHas(kFb1, 0x18) && !m->DescHas(kFb3, 0x20) &&
         !m->TestFlag(kInstAuxiliary);
}

uint32_t ReadSourceCount(const IrInst* m) {
  return m->TestFlag(kInstTrailingSource) && m->sourceCount ? m->sourceCount - 1 : m->sourceCount;
}

// Calls f(definition, component) for every component that source s reads, at its real writer.
template <typename F>
void ForEachReadChannel(IrInst* m, uint32_t s, F f) {
  IrInst* d = m->SourceDef(s);
  if (!d || !d->IsAllocatableDef()) return;
  const uint32_t mask = ReadMask(m, s);
  for (uint32_t k = 0; k < 4; ++k) {
    if (!(mask >> k & 1)) continue;
    uint32_t c = 0;
    IrInst* w = IrInst::FindChannelDef(d, k, &c);
    if (w && w->IsAllocatableDef()) f(w, c);
  }
}

template <typename F>
void ForEachMember(const SparseSet& s, F f) {
  if (s.bits) {
    for (int32_t p = s.bits->FindFirstSet(); p >= 0; p = s.bits->FindNextSet(uint32_t(p))) f(uint32_t(p));
    return;
  }
  for (uint32_t k = 0; k < s.count; ++k) f(s.dense[k]);
}

bool AnyLive(const SparseSet& s, int32_t v) {
  for (uint32_t c = 0; c < 4; ++c)
    if (s.Contains(uint32_t(v) * 4 + c)) return true;
  return false;
}

}  // namespace

IrInst* IrInst::PrevGroupHead(IrInst* i) {
  IrInst* h = GroupHead(i);
  IrInst* p = h->PrevInst();
  if (!p || !h->block || p == h->block->startMarker) return nullptr;
  return GroupHead(p);
}

IrInst* IrInst::FindGroupWriter(IrInst* head, const IrInst* definition, uint32_t c) {
  if (!head || !definition) return nullptr;
  for (IrInst* m = head; m; m = m->TestFlag(kInstGroupNext) ? m->NextInst() : nullptr) {
    if (m->block && m == m->block->endMarker) break;
    if (!m->TestFlag(kInstLinked) || m->id != definition->id) continue;
    if (c < 4 ? m->ops[0].selector[c] != 1 : WrittenMask(m) != 0) return m;
  }
  return nullptr;
}

namespace {

// The local sets per ALU group and the block fixed point, shared by the coalescing strategy
// (values through their representatives) and strategy 1 (raw register numbers, no assigner).
void FillLiveSets(ShaderGraph* g, int64_t values, RegAssigner* a, bool compress, bool byNumber, CompileContext& c) {
  g->flags[0] |= kGraphLiveSets;
  const int64_t bits = values * 4;
  if (bits > 0x7FFFFFFF) c.Fail(kIcOutOfMemory);
  BumpArena* arena = c.PassArena();
  auto bit = [&](const IrInst* d, uint32_t k) -> uint32_t {
    int32_t v = ValueOf(d);
    if (v < 0 || v >= values) c.Fail(kIcInternalCheck);  // numbering left a value outside the tables
    if (a && v < a->valueCount) v = a->RepOf(v, compress);
    return uint32_t(v) * 4 + k;
  };
  // Strategy 1 still counts an auxiliary instruction's write when its opcode stores, reads
  // memory or may not be allocated, and every phi.
  auto defines = [&](const IrInst* m) {
    if (!m->TestFlag(kInstLinked) || !m->IsAllocatableDef()) return false;
    if (TakesPart(m)) return true;
    if (!byNumber || !m->TestFlag(kInstAuxiliary)) return false;
    return m->IsPhi() || m->DescHas(kFb2, 0x58) || m->DescHas(kFb1, 0x80) || m->DescHas(kFb4, 0x04);
  };
  bool hasCalls = false;
  uint32_t blockCount = 0;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    ++blockCount;
    auto* out = BitVector::Create(uint32_t(bits), arena);
    auto* in = BitVector::Create(uint32_t(bits), arena);
    auto* def = BitVector::Create(uint32_t(bits), arena);
    b->liveOut = out;
    b->liveIn = in;
    b->defined = def;
    if (b->IsCallBlock()) hasCalls = true;
    if (!b->startMarker) continue;
    for (IrInst* head = NextIn(b, b->startMarker); head;) {
      IrInst* tail = IrInst::GroupTailRaw(head);
      IrInst* after = NextIn(b, tail);
      if (!head->IsPhi()) {
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m)) {
          if (!TakesPart(m)) continue;
          for (uint32_t s = 1; s <= ReadSourceCount(m); ++s)
            ForEachReadChannel(m, s, [&](IrInst* w, uint32_t k) {
              if (InGroup(w, head, tail, b)) return;
              if (!def->Test(bit(w, k))) in->Set(bit(w, k));
            });
        }
        for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m)) {
          if (!defines(m)) continue;
          for (uint32_t k = 0; k < 4; ++k)
            if (m->DestWritesComponent(k)) def->Set(bit(m, k));
        }
      }
      head = after;
    }
    // Values the mirrored region reads or defines are live where it is mirrored.
    if (b->IsMirror()) IrBlock::AddRegionLiveValues(b);
    IrBlock* entry = b->functionEntry;
    if (entry && entry != b && entry->IsSubrEntry() && entry->defined)
      static_cast<BitVector*>(entry->defined)->OrWith(def);
  }
  SolveBlockLiveness(g, uint64_t(bits), blockCount, hasCalls);
}

}  // namespace

void ChipInfoGen1::ComputeLiveness(RegAssigner* a, ShaderGraph* g, int32_t mode, CompileContext& c) {
  FillLiveSets(g, g->valueCount, a, mode != 0, false, c);
}

void ChipInfoGen1::ComputeLivenessByNumber(ShaderGraph* g, CompileContext& c, int32_t bitCount) {
  FillLiveSets(g, bitCount / 4, nullptr, false, true, c);
}

void ChipInfoGen1::BuildInterference(RegAssigner* a, ShaderGraph* g, bool compress, CompileContext& c) {
  g->interferenceCount[0] = 0;
  const int32_t n = a->valueCount;
  for (int32_t i = 1; i < a->fixedCount && i < n; ++i)
    for (int32_t j = 0; j < i; ++j) a->AddInterference(i, j);
  BumpArena* arena = c.PassArena();
  auto* live = static_cast<SparseSet*>(arena->Alloc(sizeof(SparseSet)));
  live->Construct(uint32_t(n) * 4, arena);
  GrowArray* dead = GrowArray::Create(arena, 2);
  auto valueOf = [&](const IrInst* d) -> int32_t {
    const int32_t v = ValueOf(d);
    return v >= 0 && v < n ? a->RepOf(v, false) : -1;
  };
  for (IrListNode* node = g->blocks.head.next; node && node->next; node = node->next) {
    auto* b = static_cast<IrBlock*>(node);
    live->Clear();
    if (auto* out = static_cast<BitVector*>(b->liveOut))
      for (int32_t p = out->FindFirstSet(); p >= 0; p = out->FindNextSet(uint32_t(p)))
        if (p / 4 < n) live->Insert(uint32_t(a->RepOf(p / 4, compress)) * 4 + uint32_t(p) % 4);
    if (!b->startMarker) continue;
    const bool phiKeepsSpill = b->IsIfFooter() || b->IsPostLoopFooter();
    for (IrInst* tail = PrevIn(b, b->endMarker); tail;) {
      IrInst* head = tail;
      for (IrInst* p = PrevIn(b, head); p && p->TestFlag(kInstGroupNext); p = PrevIn(b, head)) head = p;
      IrInst* before = PrevIn(b, head);
      bool clauseHead = false;
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m))
        if (m->TestFlag(kInstGroupHead)) clauseHead = true;
      // Definitions against what is live after the group.
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m)) {
        if (!m->TestFlag(kInstLinked)) continue;
        if (m->IsPhi()) {
          if (!phiKeepsSpill) m->SetFlag(kInstSpillCode);
          continue;
        }
        const int32_t v = m->IsAllocatableDef() ? valueOf(m) : -1;
        if (v < 0) continue;
        if (!AnyLive(*live, v)) {
          dead->Append(uintptr_t(v));
          continue;
        }
        ForEachMember(*live, [&](uint32_t p) {
          if (m->DestWritesComponent(p % 4)) a->AddInterference(v, int32_t(p / 4));
        });
        if (m->Opcode() == kIrOpPhiOrigin && m->sourceCount)
          if (IrInst* s = m->SourceDef(1); s && s->IsAllocatableDef() && valueOf(s) >= 0) a->AddInterference(v, valueOf(s));
      }
      // A definition nobody reads still occupies its register while its group writes.
      while (dead->size) {
        const int32_t v = int32_t(dead->data[--dead->size]);
        ForEachMember(*live, [&](uint32_t p) { a->AddInterference(v, int32_t(p / 4)); });
      }
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m)) {
        if (!m->TestFlag(kInstLinked) || m->IsPhi() || !m->IsAllocatableDef()) continue;
        const int32_t v = valueOf(m);
        for (uint32_t k = 0; v >= 0 && k < 4; ++k)
          if (m->DestWritesComponent(k)) live->Remove(uint32_t(v) * 4 + k);
      }
      IrInst* previous = IrInst::PrevGroupHead(head);
      for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(b, m)) {
        if (!TakesPart(m) || !WrittenMask(m)) continue;
        for (uint32_t s = 1; s <= ReadSourceCount(m); ++s)
          ForEachReadChannel(m, s, [&](IrInst* w, uint32_t k) {
            if (InGroup(w, head, tail, b)) return;
            const int32_t v = valueOf(w);
            if (v < 0) return;
            live->Insert(uint32_t(v) * 4 + k);
            // The group reads this move as the preceding group's result inside the clause; the
            // move must stay for that read.
            if (w->IsMoveLike() && !clauseHead && previous && IrInst::FindGroupWriter(previous, w, k))
              w->SetFlag(kInstInsertedCopy);
          });
      }
      tail = before;
    }
    // The mirrored region's values are written where the region is mirrored: at this block's start.
    if (IrBlock* header = b->IsMirror() ? b->Partner() : nullptr)
      for (GrowArray* list : {header->childList, header->secondList})
        for (uint32_t k = 0; list && k < list->size; ++k) {
          auto* i = reinterpret_cast<IrInst*>(list->data[k]);
          const int32_t v = i->TestFlag(kInstLinked) && i->IsAllocatableDef() ? valueOf(i) : -1;
          if (v < 0) continue;
          ForEachMember(*live, [&](uint32_t p) {
            if (i->DestWritesComponent(p % 4)) a->AddInterference(v, int32_t(p / 4));
          });
          for (uint32_t q = 0; q < 4; ++q)
            if (i->DestWritesComponent(q)) live->Remove(uint32_t(v) * 4 + q);
        }
  }
  arena->Free(dead);
  arena->Free(live);
}

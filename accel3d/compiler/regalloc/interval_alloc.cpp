// Register strategy 1: ranges, one interval scan, spill code by the target, again until a scan
// places every range.
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "live_ranges.h"
#include "reg_assigner.h"
#include "shader_graph.h"

namespace {

// Start order, ranges without segments first; an insertion sort keeps equal starts in list order.
void SortByStart(GrowArray* ranges) {
  uintptr_t* d = ranges->data;
  for (uint32_t i = 1; i < ranges->size; ++i)
    for (uint32_t j = i; j > 0 && reinterpret_cast<LiveRange*>(d[j - 1])->Start() > reinterpret_cast<LiveRange*>(d[j])->Start(); --j)
      std::swap(d[j - 1], d[j]);
}

void FreeArray(BumpArena* a, GrowArray* g) {
  if (!g) return;
  a->Free(g->data);
  a->Free(g);
}

bool Keeps(const IrInst* i) { return (i->flags[1] & 0x1u) || i->TestFlag(kInstPrecoloured); }

// Whether the spill walk rewrites source s of reader i (it skips these readers and the trailing
// source, so a value they read cannot leave its register).
bool WalkRewrites(const IrInst* i, uint32_t s) {
  const uint32_t read = i->TestFlag(kInstTrailingSource) && i->sourceCount ? i->sourceCount - 1 : i->sourceCount;
  return !i->IsPhi() && !i->DescHas(kFb4, 0x02) && !i->DescHas(kFb3, 0x20) && !i->TestFlag(kInstAuxiliary) &&
         !(i->DescHas(kFb1, 0x40) && i->classData[kBurstCountWord] >= 1) && s <= read;
}

// Values made of one phi and the copies that feed it, whose readers the spill walk all rewrites:
// when nothing else can give way such a value goes to a slot as a whole, a store after each copy
// and a reload in front of each reader.
BitVector* WholeSpillValues(ShaderGraph* g, LiveRange* const* byKey, int32_t count, BumpArena* arena) {
  const uint32_t values = uint32_t(count / 4);
  BitVector* whole = BitVector::Create(values + 1, arena);
  auto** phis = static_cast<IrInst**>(arena->AllocZeroed(values + 1, sizeof(IrInst*)));
  for (uint32_t v = 0; v < values; ++v) {
    IrInst* phi = nullptr;
    bool ok = true;
    uint32_t copies = 0;
    for (uint32_t c = 0; c < 4 && ok; ++c) {
      const LiveRange* r = byKey[4 * v + c];
      if (!r) continue;
      ok = !r->fixed;
      uint32_t here = 0;
      for (uint32_t m = 0; m < r->members->size && ok; ++m) {
        auto* i = reinterpret_cast<IrInst*>(r->members->data[m]);
        ok = !Keeps(i) && (i->IsPhi() ? !phi || phi == i : i->TestFlag(kInstPhiCopy));
        if (i->IsPhi()) phi = i;
        else ++here;
      }
      copies = here > copies ? here : copies;
    }
    if (!ok || !phi || !phi->sourceCount) continue;
    // Every incoming definition is one of the value's copies, and every copy feeds the phi.
    for (uint32_t k = 1; k <= phi->sourceCount && ok; ++k) {
      const IrInst* d = phi->SourceDef(k);
      ok = d && d->TestFlag(kInstPhiCopy) && d->ops[0].number == int32_t(v) && !d->DescHas(kFb4, 0x04);
    }
    if (!ok || copies > phi->sourceCount) continue;
    whole->Set(v);
    phis[v] = phi;
  }
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst()) {
      if (!i->TestFlag(kInstLinked)) continue;
      for (uint32_t s = 1; s <= i->sourceCount; ++s) {
        const IrInst* d = i->SourceDef(s);
        const int32_t v = d && d->IsPhi() ? d->ops[0].number : -1;
        if (v < 0 || uint32_t(v) >= values || phis[v] != d || WalkRewrites(i, s)) continue;
        whole->Clear(uint32_t(v));
      }
    }
  }
  arena->Free(phis);
  return whole;
}

}  // namespace

void ShaderGraph::WriteRangeRegisters(GrowArray* ranges) {
  for (uint32_t k = 0; k < ranges->size; ++k) {
    auto* r = reinterpret_cast<LiveRange*>(ranges->data[k]);
    if (r->reg < 0) continue;
    for (uint32_t m = 0; m < r->members->size; ++m) reinterpret_cast<IrInst*>(r->members->data[m])->ops[0].number = r->reg;
  }
}

// The slot tables live with the graph: the reloads made in one round are read in the next.
void ShaderGraph::EnsureIterativeSpillTables() {
  CompileContext& c = *context;
  if (!spareSlots) {
    spareSlots = BitVector::Create(kSpillSlotCount, c.ShaderArena());
    std::memset(spareSlots->words, 0xFF, spareSlots->wordCount * sizeof(uint32_t));
  }
  if (!spillReloads) spillReloads = static_cast<IrInst**>(c.ShaderArena()->AllocZeroed(kSpillSlotCount * 4, sizeof(IrInst*)));
  flags[0] |= kGraphSpillTables;
}

bool ShaderGraph::AllocateRegistersIterative() {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  const int32_t limit = c.target->TempRegisterLimit(c);
  // The bank ranges: the program's register count and the emitter's scratch register read them.
  ResetRegisterTables();
  for (int32_t iteration = 0;; ++iteration) {
    // Spill code that changes nothing would repeat the same scan for ever.
    if (iteration >= c.spillIterationLimit) c.Fail(kIcInternalCheck);
    if (iteration == 0) MakeRangeCopies();
    GrowArray* ranges = GrowArray::Create(arena, 8);
    GrowArray* fixedRanges = GrowArray::Create(arena, 2);
    const int32_t count = BuildLiveRanges(ranges, fixedRanges);
    valueCount = count / 4;
    c.target->ComputeLivenessByNumber(this, c, count);
    BuildSegments(ranges, count);
    auto** byKey = static_cast<LiveRange**>(arena->AllocZeroed(uint32_t(count) + 1, sizeof(LiveRange*)));
    BitVector* present = BitVector::Create(uint32_t(count) + 1, arena);
    BitVector* grouped = BitVector::Create(uint32_t(count / 4) + 1, arena);
    for (uint32_t k = 0; k < ranges->size; ++k) {
      auto* r = reinterpret_cast<LiveRange*>(ranges->data[k]);
      byKey[r->key] = r;
      present->Set(uint32_t(r->key));
    }
    // One destination register per instruction: a value written in several components keeps
    // them in one register.
    for (int32_t v = 0; v < count / 4; ++v) {
      uint32_t n = 0;
      for (uint32_t i = 0; i < 4; ++i) n += present->Test(uint32_t(4 * v) + i);
      if (n > 1) grouped->Set(uint32_t(v));
    }
    GrowArray* fixedDefs = GrowArray::Create(arena, 2);
    for (uint32_t k = 0; k < fixedRanges->size; ++k) {
      auto* r = reinterpret_cast<LiveRange*>(fixedRanges->data[k]);
      // Only the precoloured ones: a member that a partial write tied to the register keeps
      // this round's value number, which is its own; the register's number would be another
      // value's next round and join it to the register.
      for (uint32_t m = 0; m < r->members->size; ++m) {
        if (!reinterpret_cast<IrInst*>(r->members->data[m])->TestFlag(kInstPrecoloured)) continue;
        fixedDefs->Append(r->members->data[m]);
        fixedDefs->Append(uintptr_t(r->reg));
      }
    }
    SortByStart(ranges);
    liveRanges = ranges;
    IntervalScan scan;
    scan.Construct(c, ranges, limit);
    scan.groupedValues = grouped;
    scan.presentComponents = present;
    scan.byKey = byKey;
    scan.keyCount = count;
    BitVector* whole = WholeSpillValues(this, byKey, count, arena);
    scan.wholeValues = whole;
    const bool spilled = scan.ScanAssign();
    if (!spilled) {
      for (int32_t r = 0; r < limit; ++r)
        if (scan.usedRegisters->Test(uint32_t(r))) MarkPhysRegUsed(uint32_t(r));
      WriteRangeRegisters(ranges);
    } else {
      EnsureIterativeSpillTables();
      c.target->InsertSpillCodeIterative(this);
      c.target->LegaliseAluClauses(this, nullptr, 0, 0);
      // The next round numbers afresh: fixed definitions get their registers back, also those
      // that a cut took out of their range's members.
      for (uint32_t k = 0; k + 1 < fixedDefs->size; k += 2)
        reinterpret_cast<IrInst*>(fixedDefs->data[k])->ops[0].number = int32_t(fixedDefs->data[k + 1]);
    }
    scan.Destroy();
    liveRanges = nullptr;
    FreeBlockLiveSets();
    for (uint32_t k = 0; k < ranges->size; ++k) LiveRange::Destroy(reinterpret_cast<LiveRange*>(ranges->data[k]));
    arena->Free(whole);
    arena->Free(grouped);
    arena->Free(present);
    arena->Free(byKey);
    FreeArray(arena, fixedDefs);
    FreeArray(arena, fixedRanges);
    FreeArray(arena, ranges);
    if (!spilled) return true;
  }
}

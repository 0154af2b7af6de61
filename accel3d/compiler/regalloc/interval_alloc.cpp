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
  for (int32_t iteration = 0;; ++iteration) {
    // Spill code that changes nothing would repeat the same scan for ever.
    if (iteration >= c.spillIterationLimit) c.Fail(kIcInternalCheck);
    if (iteration == 0) MakeRangeCopies();
    GrowArray* ranges = GrowArray::Create(arena, 8);
    GrowArray* fixedRanges = GrowArray::Create(arena, 2);
    const int32_t count = BuildLiveRanges(ranges, fixedRanges);
    valueCount = count / 4;
    c.target->ComputeLiveness(nullptr, this, 0, c);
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
      for (uint32_t m = 0; m < r->members->size; ++m) {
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
    const bool spilled = scan.Run();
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
    arena->Free(grouped);
    arena->Free(present);
    arena->Free(byKey);
    FreeArray(arena, fixedDefs);
    FreeArray(arena, fixedRanges);
    FreeArray(arena, ranges);
    if (!spilled) return true;
  }
}

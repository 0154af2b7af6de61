// Scalar lane balancing just before scheduling: a value that occupies one component moves to the
// lane least used at its definition, so that allocation can pack scalars of different lanes into
// one register. Values that must share a register (partial-write chains, phi operands, plain
// copies) are joined first and move together, or not at all.
#include "chip_info.h"
#include "compile_context.h"
#include "component_passes.h"
#include "virtual_reg.h"

using namespace component_passes;

namespace {

// One entry per instruction id. Once sets are joined, only the entry at the set's root is current,
// so read it through SetOf or Find.
struct ValueRange {
  uint32_t mask;
  // Stays -1 until Assign reaches the set's first member that may move.
  int32_t lane;
  // Nonzero pins the whole set to the components it already writes.
  uint32_t fixed;
  // Walk positions of the earliest definition and the latest read, not instruction ids.
  uint32_t first;
  uint32_t last;
};
static_assert(sizeof(ValueRange) == 20);

struct LaneBalancer {
  CompileContext& c;
  ShaderGraph* g;
  uint32_t idCount;
  ValueRange* ranges;
  uint32_t* parent;
  uint32_t* released;  // stamp of the position at which a set's lanes were last given back
  // How many live sets hold each lane at the current point of Assign's walk.
  int32_t lanes[4] = {};

  bool Known(const IrInst* i) const { return i && i->id < idCount; }

  uint32_t Find(uint32_t x) {
    while (parent[x] != x) {
      // Halves the path on the way up, so later lookups get shorter.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  ValueRange& SetOf(const IrInst* i) { return ranges[Find(i->id)]; }

  void Join(const IrInst* a, const IrInst* b) {
    if (!Known(a) || !Known(b)) return;
    uint32_t ra = Find(a->id), rb = Find(b->id);
    if (ra == rb) return;
    ValueRange& x = ranges[ra];
    ValueRange& y = ranges[rb];
    // Members writing components 0 and 2 give bits 1 | 4 = 5. That is no longer a single
    // component, so the set stays where it is.
    uint32_t mask = MaskOfBits(WrittenBits(x.mask) | WrittenBits(y.mask));
    x.mask = y.mask = mask;
    x.fixed = y.fixed = x.fixed | y.fixed;
    x.first = y.first = x.first < y.first ? x.first : y.first;
    x.last = y.last = x.last > y.last ? x.last : y.last;
    // The smaller id becomes the root; both entries were updated above, so either could serve.
    if (ra < rb) parent[rb] = ra;
    else parent[ra] = rb;
  }

  bool Movable(const IrInst* x) const {
    return x->DescHas(kFb0, 0x80) && IsTrackedValue(x) && !x->TestFlag(kInstFixedB) &&
           !c.OpIsDoubleFamily(x->Opcode()) && WrittenBits(x->DestMask()) != 0;
  }

  static bool FixesSources(const IrInst* x) {
    uint32_t op = x->Opcode();
    if (op == 176 || op == 177 || op == 272 || x->DescHas(kFb5, 0x01)) return true;
    // The export marker (spareBytes[1]) is set by the target on its reserved export.
    return (x->DescHas(kFb1, 0x20) || x->DescHas(kFb1, 0x40)) && x->spareBytes[1] == 0;
  }

  template <class F>
  void Walk(F f) {
    IrBlock** order = g->LayoutOrder();
    uint32_t p = 0;
    for (uint32_t k = 1; k <= g->orderCount; ++k)
      ForEachInst(order[k], [&](IrInst* i) {
        if (Live(i) && Known(i)) f(i, p++);
      });
  }

  void Ranges() {
    Walk([&](IrInst* x, uint32_t p) {
      parent[x->id] = x->id;
      ranges[x->id] = {x->DestMask(), -1, Movable(x) ? 0u : 1u, p, p};
    });
    // A second walk is needed because a phi can read a value defined later in the layout, whose
    // entry the first walk would still overwrite.
    Walk([&](IrInst* x, uint32_t p) {
      const bool fixes = FixesSources(x);
      for (uint32_t k = 1; k <= x->sourceCount; ++k) {
        IrInst* d = x->SourceDef(k);
        if (!Known(d) || !Live(d)) continue;
        if (ranges[d->id].last < p) ranges[d->id].last = p;
        if (fixes) ranges[d->id].fixed = 1;
      }
    });
  }

  void JoinSets() {
    Walk([&](IrInst* x, uint32_t) {
      if (IrInst* t = x->TrailingSourceDef()) Join(x, t);
      if (x->IsPhi()) {
        for (uint32_t k = 1; k <= x->sourceCount; ++k) Join(x, x->SourceDef(k));
        return;
      }
      const int32_t vt = x->OperandRegType(0), st = x->SourceType(1);
      if (x->IsMoveLike() && x->IsPlainIdentityDef() && !x->TestFlag(kInstFixedA) &&
          !x->TestFlag(kInstTrailingSource) && vt != kRegTypeSr && vt != kRegTypeSbi && st != kRegTypeSr &&
          st != kRegTypeSbi)
        Join(x, x->SourceDef(1));
    });
  }

  uint32_t LeastUsedLane(uint32_t n) const {
    // Ties go to the lowest lane: counts {2, 1, 1, 3} give lane 1. With n = 3, lane 3 is not
    // considered.
    uint32_t best = 0;
    for (uint32_t l = 1; l < n; ++l)
      if (lanes[l] < lanes[best]) best = l;
    return best;
  }

  void MoveTo(IrInst* x, uint32_t lane, uint32_t old) {
    x->SetOperandSwizzle(0, SingleLaneMask(lane));
    // One byte per lane: lane 2 gives 0x10000.
    x->NeededWord() = 1u << (8 * lane);
    // For a nonzero class the source selectors stay as they are; otherwise each source's selector
    // byte moves along with the result's lane.
    if (x->desc && x->desc->InstrClass(x, c) != 0) return;
    const uint32_t n = DescSourceCount(x);
    for (uint32_t k = 1; k <= n; ++k) {
      const uint32_t sel = x->GetOperandSwizzle(k);
      const uint32_t byte = (sel >> (8 * old)) & 0xFF;
      x->SetOperandSwizzle(k, (kSelNoneRead & ~(0xFFu << (8 * lane))) | byte << (8 * lane));
    }
  }

  void Assign() {
    const bool fourLanes = c.target && c.target->UsesFourLaneRanges();
    Walk([&](IrInst* x, uint32_t p) {
      // Sources are released before the result is placed, so a result can take the lane of a value
      // that dies in the same instruction.
      for (uint32_t k = 1; k <= x->sourceCount; ++k) {
        IrInst* d = x->SourceDef(k);
        if (!Known(d) || !Live(d) || !IsTrackedValue(d)) continue;
        const uint32_t root = Find(d->id);
        // The stamp is p + 1 because zero means never released. It stops an instruction that reads
        // one set through two sources from giving its lanes back twice.
        if (ranges[root].last != p || released[root] == p + 1) continue;
        // The value dies here: the lanes it held are free again.
        released[root] = p + 1;
        const uint32_t bits = ranges[root].lane >= 0 && !ranges[root].fixed ? 1u << ranges[root].lane
                                                                              : WrittenBits(ranges[root].mask);
        for (uint32_t l = 0; l < 4; ++l)
          if (bits & (1u << l)) --lanes[l];
      }
      ValueRange& r = SetOf(x);
      const int32_t comp = SingleComponent(r.mask);
      const bool starts = p == r.first && IsTrackedValue(x);
      if (!r.fixed && comp >= 0) {
        // The lane is chosen once per set; later members follow it.
        if (r.lane < 0) {
          const uint32_t n = fourLanes ? 4 : (c.OpIsTransUnit(x->Opcode()) ? 3 : 4);
          r.lane = int32_t(LeastUsedLane(n));
        }
        if (starts) ++lanes[r.lane];
        if (r.lane == comp) {
          // Already in the right lane: pinning it makes later members and RewriteUsers leave it
          // alone, and its release through the mask frees the same lane.
          r.fixed = 1;
          return;
        }
        // The set's mask keeps the old component on purpose: later members and RewriteUsers need
        // it to know what to replace.
        MoveTo(x, uint32_t(r.lane), uint32_t(comp));
        return;
      }
      if (starts)
        for (uint32_t l = 0; l < 4; ++l)
          if (x->DestWritesComponent(l)) ++lanes[l];
    });
  }

  // Runs after every definition has its lane, since a reader may precede the definition in layout.
  // Moving a value from component 0 to lane 2 turns selector 0x00000000 into 0x02020202; bytes
  // naming anything else are kept.
  void RewriteUsers() {
    Walk([&](IrInst* x, uint32_t) {
      const uint32_t n = DescSourceCount(x);
      for (uint32_t k = 1; k <= n; ++k) {
        IrInst* d = x->SourceDef(k);
        if (!Known(d)) continue;
        const ValueRange& r = SetOf(d);
        const int32_t comp = SingleComponent(r.mask);
        if (r.fixed || comp < 0 || r.lane < 0 || r.lane == comp) continue;
        uint32_t sel = x->GetOperandSwizzle(k);
        for (uint32_t l = 0; l < 4; ++l)
          if (((sel >> (8 * l)) & 0xFF) == uint32_t(comp))
            sel = (sel & ~(0xFFu << (8 * l))) | uint32_t(r.lane) << (8 * l);
        x->SetOperandSwizzle(k, sel);
      }
    });
  }
};

}  // namespace

void ShaderGraph::ValueRangesPass() {
  BumpArena* arena = context->PassArena();
  const uint32_t n = context->nextInstrId + 1;
  LaneBalancer b{*context, this, n,
                 static_cast<ValueRange*>(arena->AllocZeroed(n, sizeof(ValueRange))),
                 static_cast<uint32_t*>(arena->AllocZeroed(n, sizeof(uint32_t))),
                 static_cast<uint32_t*>(arena->AllocZeroed(n, sizeof(uint32_t)))};
  // Find stops at an id that is its own parent; left zeroed, every id would fall into set 0.
  for (uint32_t i = 0; i < n; ++i) b.parent[i] = i;
  b.Ranges();
  // Must follow Ranges, which resets each parent and fills the ranges that Join merges.
  b.JoinSets();
  b.Assign();
  b.RewriteUsers();
}

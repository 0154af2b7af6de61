// Live ranges of register strategy 1: one range per value component, made of segments over a
// numbering of the ALU groups, and the active set that the interval scan keeps in end order.
#pragma once

#include <cstdint>

#include "arena.h"

struct CompileContext;
struct IrInst;

struct LiveSegment {
  int32_t start;
  int32_t end;
  IrInst* instruction;
};

struct VictimQuery;

struct LiveRange {
  IrInst* definition;
  GrowArray* segments;  // LiveSegment pointers, ascending
  GrowArray* members;   // instructions whose destination carries the register, the definition first
  int32_t reg;
  int32_t key;  // value x 4 + component
  int32_t segmentIndex;
  int32_t spillFrom;
  bool noSpill;
  bool fixed;
  bool spilled;
  CompileContext* context;

  // A range with a definition starts with the point segment [position, position].
  static LiveRange* Construct(CompileContext& context, IrInst* definition, int32_t position);
  static void Destroy(LiveRange* range);
  void AddSegment(int32_t start, int32_t end, IrInst* instruction);
  LiveSegment* SegmentAt(uint32_t i) const;
  uint32_t SegmentCount() const { return segments ? segments->size : 0; }
  int32_t Start() const;    // of the first segment; -1 without one
  int32_t LastEnd() const;  // of the last segment; -1 without one
  static LiveRange* LookupByKey(GrowArray* ranges, int32_t key);
  static bool Overlaps(const LiveRange* a, const LiveRange* b);
  // Sorted by start and end; fixed ranges keep their holes, others become one segment.
  void NormaliseSegments();
  void MergeSegments();
  void CollapseSegments();
  static void Absorb(LiveRange* source, LiveRange* target);
  // The range that gives up its register component to the query's range, or that range itself
  // (regalloc/interval_scan.cpp).
  static LiveRange* ChooseVictim(const VictimQuery& q);
  static bool ComponentLive(const LiveRange* range, uint32_t i, const BitVector* grouped, const BitVector* present);
  // Marks the range spilled and cuts it at its segment index. A fixed range's later writes keep
  // the register: each becomes a value of its own (numbered from *nextValue, its ranges appended
  // to ranges) so that only what the range holds from the cut goes to the slot.
  static void SplitAt(LiveRange* range, GrowArray* ranges = nullptr, int32_t* nextValue = nullptr);
  static int32_t CompareEnd(const LiveRange* a, const LiveRange* b);
};

struct ActiveCell {
  LiveRange* range;
  ActiveCell* prev;
  ActiveCell* next;
};

// Ranges in ascending order of their last segment's end.
struct ActiveSet {
  ActiveCell head{};
  ActiveCell tail{};
  int32_t count = 0;
  BumpArena* arena = nullptr;

  void Construct(BumpArena* a);
  void Clear();
  ActiveCell* Insert(LiveRange* range);
  void Remove(ActiveCell* cell);
  ActiveCell* First() const { return head.next != &tail ? head.next : nullptr; }
  ActiveCell* Last() const { return tail.prev != &head ? tail.prev : nullptr; }
};

// The registers of one scan: per register component its occupant and active-set cell.
struct Occupant {
  LiveRange* range;
  ActiveCell* cell;
};

// The spill choice: which range gives up its register component to r, or r itself.
struct VictimQuery {
  const ActiveSet* active;
  LiveRange* range;
  int32_t limit;  // registers at or past it are never taken
  bool firstPass;
  bool mustKeep;  // r may not be the answer
  bool grouped;
  const Occupant* occupants;
  int32_t occupantCount;
  const BitVector* groupedValues;
  const BitVector* presentComponents;
  // The last resort: values that may go to a slot as a whole (a phi with its copies) are
  // candidates too.
  const BitVector* wholeValues = nullptr;
  // A victim's register where a fixed range comes back inside the range's life cannot be handed
  // over: the fixed range would find its component taken.
  const struct IntervalScan* scan = nullptr;
};
// Whether the range belongs to a value that the last resort may send to a slot as a whole.
bool SpillsWhole(const LiveRange* r, const BitVector* wholeValues);

// One interval scan over ranges sorted by start (ranges without segments first), for values whose
// components are placed independently; answers whether some range had to be spilled. A range in
// need that must keep a register and finds no victim ends the compile with code 3.
struct IntervalScan {
  CompileContext* context;
  GrowArray* ranges;
  int32_t registers;  // L / 4
  BitVector* freeComponents;  // register x 4 + component
  BitVector* usedRegisters;
  ActiveSet active;
  ActiveSet inactive;
  Occupant* occupants;
  bool spilled;
  // Values whose components share one register, the components that exist, and the ranges by
  // key (null: all values placed per component).
  const BitVector* groupedValues = nullptr;
  const BitVector* presentComponents = nullptr;
  LiveRange* const* byKey = nullptr;
  int32_t keyCount = 0;
  // Values with several definitions that can still go to a slot as a whole (null: none).
  const BitVector* wholeValues = nullptr;
  // The next value number: a cut fixed range's later writes are numbered from it.
  int32_t nextValue = 0;
  // The start of the range being placed.
  int32_t now = -1;

  void Construct(CompileContext& c, GrowArray* sortedRanges, int32_t registerCount);
  void Destroy();
  // One scan over the sorted ranges; true when it spilled.
  bool ScanAssign();
  void ExpireActive(int32_t s);
  void ReviveInactive(int32_t s);
  void Take(LiveRange* r, int32_t reg);
  void SpillForRange(LiveRange* r, int32_t mode);
  bool IsGrouped(const LiveRange* r) const;
  bool Brief(const LiveRange* r) const;
  LiveRange* ComponentRange(const LiveRange* r, uint32_t i) const;
  bool ComponentFree(const LiveRange* r, int32_t reg) const;
  // The register of a fixed component of r's value, -1 when it has none.
  int32_t FixedHome(const LiveRange* r) const;
  // Whether a fixed range on the register's component of r (other than the victim's own value,
  // which its cut renumbers) has a segment starting or ending inside r's first segment.
  bool FixedComesBack(const LiveRange* r, int32_t reg, int32_t component, const LiveRange* victim) const;
  // Whether a later component of a placed grouped value (other than the victim's) holds the
  // register's component for a life that overlaps r's.
  bool ReservedLater(const LiveRange* r, int32_t reg, int32_t component, const LiveRange* victim) const;
  bool IsReservation(const LiveRange* f) const;
  void Release(LiveRange* o);
  void Cut(LiveRange* o);
  void SpillGroup(LiveRange* r);
  void SpillForGroup(LiveRange* r, bool brief);
  // A grouped victim gives way with every component of its value: they share one register.
  void TransferRegister(LiveRange* victim);
  // The last resort for a range that must keep a register: a value of wholeValues gives way, or
  // r's own value goes to its slot when it lives no shorter.
  LiveRange* ChooseWholeVictim(LiveRange* r, bool grouped);
  void CutWhole(LiveRange* r);
};

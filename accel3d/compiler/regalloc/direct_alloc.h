// Direct register allocation on SSA form: the next-use distances that choose what leaves the
// register file, and the picture of the register file as R four-component entries.
#pragma once

#include <cstdint>

struct BumpArena;
struct IrInst;
struct ShaderGraph;

constexpr int32_t kNoNextUse = 0x7FFFFFFF;
// Leaving a loop makes a use look this many groups further away per loop level.
constexpr int32_t kLoopExitDistance = 5000;

// One block's reads and definitions of elements (4 x value + component), by ALU-group position.
struct NextUseEvent {
  int32_t element;
  int32_t position;
  int32_t isDef;  // a definition of the element ends the current value's uses
};

struct NextUseBlock {
  NextUseEvent* events;  // in position order; reads of a group before its definitions
  int32_t eventCount;
  int32_t groupCount;
  int32_t loopDepth;
  int32_t* successors;  // indexes into the table's blocks
  int32_t successorCount;
  int32_t* liveIn;   // per element: groups from the block start to the next use, kNoNextUse for none
  int32_t* liveOut;  // per element: groups from the block end
  int32_t* nextSame;  // per event: the next event of the same element in the block, -1 none (Solve)
  // Solved with live sets: liveIn and liveOut hold one distance per element of these sets, in
  // element order; the ranks count, per 32-bit word of a set, its elements before that word.
  const uint32_t* inSet = nullptr;
  const uint32_t* outSet = nullptr;
  int32_t* inRank = nullptr;
  int32_t* outRank = nullptr;

  int32_t InDistance(int32_t element) const;
  int32_t OutDistance(int32_t element) const;
};

// Distances count ALU groups. Built from the blocks' events, then solved to a fixed point over the
// blocks' successors; a walk of one block asks for distances from its current group.
struct NextUseTable {
  NextUseBlock* blocks = nullptr;
  int32_t blockCount = 0;
  int32_t elementCount = 0;
  const NextUseBlock* current = nullptr;
  int32_t cursor = 0;  // the current group of the walk
  int32_t eventIndex = 0;
  // Per element, its next event in the current block (-1 none): a distance is found without
  // searching the block. Made by Solve.
  mutable int32_t* pending = nullptr;
  // Optional, per block: bit sets of the elements live into and out of it. With them the solve
  // visits only those, every other distance being kNoNextUse.
  uint32_t* const* liveInSets = nullptr;
  uint32_t* const* liveOutSets = nullptr;

  // The blocks' events, group counts, loop depths and successors must be filled in already.
  void Solve(BumpArena* arena);
  void SolveLive(BumpArena* arena);
  void MakePending(BumpArena* arena);
  void EnterBlock(int32_t block);
  void Advance();
  int32_t Distance(int32_t element) const;
};

// An element the walk kept in its register up to instruction at, though no source reads it
// there: its class must stay live that long.
struct HeldElement {
  IrInst* at;
  int32_t element;
};

// Per block, live-in, live-out and defined sets of 4 x the graph's value count bits (element
// 4v + c: component c of value v) in the blocks' vectors, and graph flag 0x1000. Only allocatable
// definitions count; a phi operand is live out of the predecessor it comes from unless
// skipPhiEdges (phis already lowered to copies).
void ComputeLivenessDirect(ShaderGraph& graph, bool skipPhiEdges);
// The same, the held elements (heldCount, sorted by instruction) read where they were held.
void ComputeLivenessDirect(ShaderGraph& graph, bool skipPhiEdges, const HeldElement* held, uint32_t heldCount);

struct IrBlock;
// A block's next-use events from its ALU groups, one position per group: the elements each group
// reads (not phis, not trailing sources) before those it defines; a phi group only defines. Fills
// events, their count, the group count and the loop depth; the successors are the caller's.
void CollectNextUseEvents(IrBlock* block, NextUseBlock* out, BumpArena* arena);

// One entry of the register file: a four-component register that the walk fills.
struct RegEntry {
  int32_t mask;        // bit c: component c occupied
  int32_t element[4];  // the element in each component, -1 none
  int32_t owner;       // the union-find class that holds the entry, -1 none
};
static_assert(sizeof(RegEntry) == 24);

// A request to place elements of one value: the components it needs and which element each holds.
struct PlaceRequest {
  int32_t mask;
  int32_t element[4];
  int32_t owner;  // the value
};

// The register file at a block's entry or exit, sorted by element: which entry holds each element
// and the reload instruction that provides it there (null: the value's own definition).
struct BlockSnapshot {
  int32_t count = 0;
  int32_t* elements = nullptr;
  int32_t* entries = nullptr;
  IrInst** reloads = nullptr;
  uint8_t valid = 0;  // taken: the block has been walked

  // The index of element, -1 when the snapshot does not hold it.
  int32_t Find(int32_t element) const;
  void Release(BumpArena* arena);
};

// The register-file part of the direct allocator: entries, the live elements they hold, and the
// union-find classes of values that shared an entry (one class, one register in the end).
struct DirectRegisterState {
  RegEntry* entries = nullptr;
  int32_t entryCount = 0;    // R
  int32_t highestEntry = -1;
  int32_t* unionFind = nullptr;
  int32_t valueCount = 0;
  const NextUseTable* nextUse = nullptr;
  int32_t evictions = 0;
  // The elements the last placement evicted: the caller spills their values.
  int32_t evicted[4] = {};
  int32_t evictedCount = 0;
  // Elements defined by the group being placed: they count as used now.
  const int32_t* groupDefs = nullptr;
  int32_t groupDefCount = 0;
  // Per value the value it reloads (itself for a value of the program): distances are the
  // original's. Null: every value is its own.
  const int32_t* origin = nullptr;
  // Per element, set: the element must stay (a loop keeps it through its back edge).
  const uint8_t* pinned = nullptr;

  int32_t Logical(int32_t element) const { return origin && element >= 0 ? 4 * origin[element >> 2] + (element & 3) : element; }

  void Construct(int32_t r, int32_t values, int32_t* parents, const NextUseTable* table, BumpArena* arena);
  void Clear();
  int32_t ClassOf(int32_t value) const;
  void Join(int32_t value, int32_t intoClass);
  // Smallest next-use distance of the entry's elements in mask; elements without a further use
  // are released on the way.
  int32_t EntryNextUse(int32_t entry, int32_t mask);
  int32_t ChooseEntry(const PlaceRequest& request, int32_t preferredOwner, bool anyComponent);
  // Answers the entry used, or -1 when, comparing, the request's own use is the farther one.
  int32_t PlaceInRegister(const PlaceRequest& request, bool compare, int32_t preferredOwner, bool anyComponent);
  // The entry holding element, -1 none.
  int32_t FindElement(int32_t element) const;

  // reloadOf: per element (4 x values) the reload instruction that provides it, null for none.
  void TakeSnapshot(BlockSnapshot* snapshot, IrInst* const* reloadOf, BumpArena* arena) const;
  // One predecessor: its exit picture comes back as it was, entries, classes and reloads.
  void Restore(const BlockSnapshot& snapshot, IrInst** reloadOf);
  // Several predecessors: a live-in element is a candidate only when every walked predecessor
  // holds it with the same reload instruction; phis are always candidates. Candidates are placed
  // compared, nearest next use first, so a far one may stay out and be reloaded at its use. The
  // phi values left holding none of their components are written to unplacedPhis; answers their
  // number.
  int32_t EnterFromPredecessors(const BlockSnapshot* const* predecessors, int32_t predecessorCount, const int32_t* liveIn,
                                int32_t liveInCount, const PlaceRequest* phis, int32_t phiCount, IrInst** reloadOf,
                                int32_t* unplacedPhis, BumpArena* arena);
};

struct CompileContext;
struct GrowArray;
struct IrBlock;
struct IrInst;

// A value spilled by the direct allocator: its slot's reload instruction and the store that fills
// the slot after the value's definition group.
struct SpillRecord {
  int32_t value;
  IrInst* definition;
  IrInst* slotLoad;  // the slot instruction of the spare register (ShaderGraph::CreateSpillLoad)
  IrInst* store;     // opcode 177, placed by PlaceSpillStores
  IrInst* storeAfter;  // the last member of the definition's group
  uint8_t reloadNeeded;
};

// The spill side of the direct allocator: records, stores and reloads.
struct DirectSpiller {
  CompileContext* context = nullptr;
  ShaderGraph* graph = nullptr;
  GrowArray* records = nullptr;  // SpillRecord pointers

  void Construct(ShaderGraph* g);
  void Destroy();
  SpillRecord* RecordOf(int32_t value) const;
  // Makes the value's slot and store on first need; a program out of slots ends with code 3.
  SpillRecord* SpillValue(int32_t value, IrInst* definition);
  // A reload of one element in front of position, reading the value's slot, into a new value
  // numbered number (-1: a new value slot of the graph); answers it.
  IrInst* ReloadElement(IrInst* position, int32_t element, IrInst* definition, int32_t number = -1);
  // A reload of the components in mask into a new value numbered number.
  IrInst* ReloadComponents(IrInst* position, int32_t value, IrInst* definition, uint32_t mask, int32_t number);
  // Every recorded store goes in after its definition's group.
  void PlaceSpillStores();
  // What source (read through selector, the components in mask) holds goes to a slot of its own
  // by a store appended to block at; answers the reload from that slot into register reg, not yet
  // placed. key is a number no value has: the slot is found by it.
  IrInst* SaveThroughSlot(IrBlock* at, IrInst* source, uint32_t selector, uint32_t mask, int32_t reg, int32_t key);
};

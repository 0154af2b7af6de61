// Graph-colouring register allocation: the interference graph of one iteration, its nodes, copy
// groups and the marks the allocation passes share.
#pragma once

#include <cstdint>

#include "arena.h"

struct CompileContext;
struct IrBlock;
struct IrInst;
struct ShaderGraph;

// The spill code's IR opcodes: a scratch read (reload) and a scratch store.
constexpr uint32_t kIrOpScratchRead = 176;
constexpr uint32_t kIrOpScratchStore = 177;

// Instruction flag bits (bit n of the instruction's two flag words).
constexpr uint32_t kInstGroupNext = 2;       // 0x4: the next instruction is in the same ALU group
constexpr uint32_t kInstPrecoloured = 6;     // 0x40: the destination names a physical register
constexpr uint32_t kInstGroupHead = 10;      // 0x400
constexpr uint32_t kInstAuxiliary = 16;      // 0x10000
constexpr uint32_t kInstInsertedCopy = 28;   // 0x10000000: never coalesced again
constexpr uint32_t kInstSpillCode = 32;      // flag word B 0x01
constexpr uint32_t kInstReloadable = 33;     // flag word B 0x02
constexpr uint32_t kInstMarkedB40 = 38;      // flag word B 0x40

// Graph flag bits (word 0).
constexpr uint32_t kGraphAllocating = 0x200;
constexpr uint32_t kGraphSpillTables = 0x400;
constexpr uint32_t kGraphLiveSets = 0x1000;
constexpr uint32_t kGraphRegsChanged = 0x2000;

constexpr uint32_t kRegClassCount = 4;
constexpr uint32_t kSpillSlotCount = 8096;
constexpr uint32_t kCopyGroupMax = 16;
// Class word of an export or indexed write: the registers a burst covers beyond the first.
constexpr uint32_t kBurstCountWord = 10;
constexpr int32_t kSpillCostMax = 0x7FFFFFFF;

// Values that must receive consecutive registers; the first is the leader.
struct CopyGroup {
  uint32_t values[kCopyGroupMax];
  uint32_t count;
  // The moves that define the values, when a hook made them: the values follow them when the
  // virtual numbers are compacted.
  const IrInst* defs[kCopyGroupMax];
};

// One register of a burst export, as the export emission writes it: the channel byte and the
// export slot of the export it came from. A burst's records are in register order.
struct ExportRecord {
  uint32_t channel;
  uint32_t slot;
};

struct RegAssigner;

struct RaNode {
  int32_t value;
  int32_t width;         // registers the node needs; a copy-group member has 0
  int32_t leader;        // -1, or for a member the representative of its leader
  GrowArray* adjacency;  // value numbers, as recorded (resolve through representatives)
  int32_t degree;        // same-class degree, filled during assignment
  GrowArray* preferences;  // RaNode pointers of move partners
  uint8_t noSpill;
  uint8_t spillAnyway;
  int32_t cost;
  float ratio;

  void Construct(int32_t value, uint32_t capacity, RegAssigner* assigner);
  void MergeAdjacency(RegAssigner* assigner, int32_t other);
  void RemoveNeighbour(RegAssigner* assigner, int32_t v);
  uint32_t CountSameClassNeighbours(RegAssigner* assigner, int32_t v, const int32_t* classTable);
};

struct RegAssigner {
  SparseSet triangle;      // value pairs, index min + max (max - 1) / 2
  GrowArray* nodes = nullptr;
  int32_t fixedCount = 0;  // values below it are fixed registers
  int32_t valueCount = 0;
  int32_t* classFirst = nullptr;    // per class: first register
  int32_t* fixedCounts = nullptr;   // per class: distinct fixed registers seen when numbering
  int32_t* virtualCounts = nullptr;  // per class: virtual values
  int32_t* reps = nullptr;           // union-find parents
  BitVector* spillSet = nullptr;
  uint64_t pairCount = 0;
  ShaderGraph* graph = nullptr;
  CompileContext* context = nullptr;
  bool built = false;

  RegAssigner() = default;
  virtual ~RegAssigner() = default;
  virtual bool CanShareMoveRegs(IrInst* move, bool checkFit, bool compress);
  virtual bool Coalesce(int32_t a, int32_t b);
  virtual bool AssignRegisters(bool retry);
  virtual void ProcessCopyGroups(GrowArray* groups);
  virtual void Reserved() {}

  void Construct(ShaderGraph* graph, CompileContext& context);
  void Destroy();
  RaNode* Node(int32_t v) const { return reinterpret_cast<RaNode*>(nodes->data[v]); }
  int32_t FindRep(int32_t v);
  int32_t RepOf(int32_t v, bool compress) { return compress ? FindRep(v) : reps[v]; }
  uint32_t PairIndex(int32_t a, int32_t b) const;
  bool Interferes(int32_t a, int32_t b) const;
  void AddInterference(int32_t a, int32_t b);
  void ClearInterference() { triangle.Clear(); }
  void ResetDegrees();
  bool FitsTogether(int32_t a, int32_t b) const;
  void AddPreference(int32_t a, int32_t b);
  bool CanShareSourceRegs(IrInst* instruction, uint32_t source, bool checkFit, bool compress);
  void GrowBy(uint32_t k);
  void GrowByOne() { GrowBy(1); }
  int32_t NewTempValue(ShaderGraph* graph);
  void SplitCopy(IrInst* user, IrInst* tied, IrInst* position, IrBlock* block, ShaderGraph* graph);
  IrInst* InsertCopyBefore(IrInst* user, IrInst* definition, ShaderGraph* graph);
  void MarkUnspillable();
  void ComputeSpillCosts(CompileContext& context);
  void ComputeSpillRatios(int32_t v);
  bool IsSpilled(int32_t v) const;
  uint32_t SpillCount() const;
  bool AnyComponentLive(const BitVector* live, int32_t v) const;
  int32_t FixedClassCount(uint32_t k) const { return fixedCounts ? fixedCounts[k] : 0; }

 private:
  void MakeTriangle(uint64_t pairs);
};

// After the virtual numbers are compacted: each group whose moves are known takes their new numbers.
void RenumberCopyGroups(ShaderGraph* g, GrowArray* groups);
// The value number of an allocatable definition's destination.
int32_t ValueOf(const IrInst* definition);
// Exclusive end of register class k (running sums of the class counts); -1 outside 0-3.
int32_t RegisterClassEnd(uint32_t k, CompileContext& context);

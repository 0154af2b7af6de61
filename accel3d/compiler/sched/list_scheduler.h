// The list scheduler's driver: the whole-graph run, the per-block driver and the preparation
// passes before the first block.
#pragma once

#include <cstdint>

#include "sched_node.h"

struct GrowArray;
struct ConstLockSlot;

struct BitVector;
struct BumpArena;
struct ChipInfo;
struct CompileContext;
struct IrBlock;
struct ShaderGraph;

// Words of ListScheduler::constState.
constexpr int32_t kConstIndexSlots = 4;
constexpr int32_t kConstPendingTemplate = 4;
constexpr int32_t kConstSlotsInUse = 5;
constexpr int32_t kConstFirstLock = 6;
constexpr int32_t kConstLockSlots = 4;

// A group marker: the cycle and the last instruction of a group with free lanes, with the
// model's free-lane answer for it.
struct GroupMarker {
  uint32_t mask = 0;      // bit c: vector lane c (x, y, z, w) is free
  uint8_t flags[2] = {};  // lane t is free; every occupied vector lane could move to lane t
  int32_t index = -1;
  int32_t value = 0;
  int32_t cycle = 0;
  IrInst* last = nullptr;
};

struct ListScheduler {
  CompileContext* context = nullptr;
  ShaderGraph* graph = nullptr;
  AluGroupModel* model = nullptr;
  SchedPolicy* policy = nullptr;
  IrBlock* block = nullptr;
  GrowArray* outsideNodes = nullptr;
  GrowArray* nodes = nullptr;
  bool pressureMode = false;
  bool depthOrder = false;
  int32_t regBudget = 0;
  bool shortProgram = false;
  int32_t minAluPosition = 0x10000000, minFetchPosition = 0x10000000;
  int32_t fetchBatch = 8;
  int32_t groupStartCycle = 0;
  int32_t cycle = 1;
  SchedGroup* group = nullptr;
  SchedList fetchReady, aluReady, pending, waiting, placedSpecial, splitCandidates[3], deferred;
  int32_t deferredCount = 0;
  GrowArray* barrierQueue = nullptr;
  SchedNode* paramReaderX = nullptr;
  SchedNode* paramReaderY = nullptr;
  int32_t heightMax = 0;
  int32_t groupEstimate = 0;
  bool preferFetch = true;
  int32_t aluLevelMax = -1, fetchLevelMax = -1;
  int32_t lastFetchSwitchCycle = 0;
  int32_t fetchRunLevel = -1;
  int32_t fetchRunCount = 0;
  BitVector* regFree = nullptr;
  SchedNode** occupant[4] = {};
  int32_t* freeTime[4] = {};
  int32_t* extraFreeTime[4] = {};
  int32_t regRange = 0;
  int32_t occupantCount = 0;
  int32_t occupantCapacity = 0;
  int32_t constState[10] = {};
  SchedList constLockList;
  bool lockWait = false;  // a read waited for a lock slot this cycle
  GrowArray* markers = nullptr;  // group markers the model accepted
  int32_t constUseCount = 0;
  int32_t* constUse = nullptr;
  int32_t totalCycles = 0;
  int32_t totalFetchA = 0, totalFetchB = 0;
  int32_t maxGeneral = -1, maxSecond = -1, maxGeneralSeen = -1, maxExtra = -1;
  int32_t splitCount = 0, forwardCount = 0;
  // In-scheduler register assignment: the context's switch, read at construction.
  bool assignRegisters = false;
  // Cycles a block may take before the compile fails with code 3 (0: from the block's size).
  int32_t cycleBound = 0;
  RegWeb* spareWeb = nullptr;
  SchedList immediate;  // lane-less nodes placed as soon as they are ready
  bool draining = false;

  void Construct(ShaderGraph* graph);
  void Destroy();
  void Run(ShaderGraph* graph);
  void ScheduleBlock(IrBlock* block);
  void ReleaseNodes();

  // Register tables of the run from the pass arena, and their release.
  void CreateTables();
  void ReleaseTables();
  void MarkUsedRegisters();

  void PrepareGraph();
  void ComputeBlockLiveRegisters();
  void MarkRegisterRead(IrInst* definition, uint32_t components, IrBlock* block, int32_t phiOperand);
  void MarkFetchAddresses();
  void SplitQueueResult(IrInst* instruction);
  void FoldEntryAndExit();
  void ResetBlockState(IrBlock* block);
  int32_t SeedOutsideValues();

  // Dependence graph.
  void BuildGraph(IrBlock* block);
  int32_t EdgeLatency(const IrInst* from, const IrInst* to, int32_t operand, int32_t kind) const;
  void AddDataEdges(SchedNode* node, IrInst* instruction, uint32_t operand, uint32_t subOperand);
  SchedNode* OutsideNode(IrInst* instruction);
  SchedNode* NewNode(IrInst* instruction, const SchedNode* templateNode, int32_t earliest);
  SchedEdge* AddEdge(SchedNode* from, SchedNode* to, int32_t operand, int32_t subOperand, const uint8_t* mask);
  SchedEdge* Link(SchedNode* from, SchedNode* to, int32_t kind, int32_t latency);
  SchedNode* NodeAt(uint32_t i) const;
  uint32_t NodeCount() const;
  SchedNode* NodeOf(const IrInst* instruction) const;

  // Priorities and lists.
  void ComputePriorities(int32_t outsideCount);
  int32_t ComparePriority(const SchedNode* a, const SchedNode* b) const;
  int32_t RegGain(SchedNode* node);
  int32_t FetchChainLength(const SchedNode* node) const;
  void MarkDeferredFixed();
  void GroupFixedRuns();
  bool IsReady(const SchedNode* node) const;
  void MakeReady(SchedNode* node);
  void InsertReady(SchedNode* node);
  void InsertSorted(SchedList* list, SchedNode* node);
  void ReleaseSuccessors(SchedNode* node);
  void PlaceDead(SchedNode* node);
  bool IsFetchNode(const SchedNode* node) const;

  // Cycle loop.
  bool RunCycle();
  SchedNode* SelectNext(int32_t limit);
  // Targets without operand forwarding: the model's register choice for r, or for the group's lone member.
  bool PlaceByRegister(SchedNode* r);
  SchedNode* SelectAndGather(int32_t limit);
  void PlaceNode(SchedNode* node);
  void PlaceAtOnce(SchedNode* node);
  int32_t AdvanceCycle();
  void UpdateFetchPreference(int32_t chainSum, int32_t fetchHeight);
  // At a fresh clause: the queue's results are read out in queue order, in the previous cycle.
  void PlaceParamReaders();
  // The ready reader of an LDS_PARAM value taken first (x, then another component), or null.
  SchedNode* TakeParamReader(bool xReader);
  IrInst* EmitGroup();
  // Options 107 and 108: reads after a memory access in the clause before wait for it.
  void MarkWaits(IrInst* before);
  void ExpandPassThroughSources(IrInst* instruction);
  bool ConstLocksFit(const SchedNode* node) const;

  // Constant-cache locks.
  void LockConstRead(SchedNode* read);
  uint32_t LockSlotCount() const;
  SchedNode* LockNode(uint32_t slot) const;
  void SnapshotLocks(ConstLockSlot* out) const;
  // Clause breaks: slots and locks of earlier cycles go; reads still needed are issued again.
  void ReleaseSlots();
  void ReissueLockUsers(SchedNode* lock);
  // A node for clone that takes over user's unplaced consumers (edges, counts and operands).
  SchedNode* CloneForConsumers(SchedNode* user, IrInst* clone);
  // Index slots for loop-counter-type definitions.
  uint32_t IndexSlotCount() const;
  SchedNode* IndexSlotNode(uint32_t slot) const;
  bool TakeIndexSlot(SchedNode* node, int32_t mode);
  // Only loop-counter-type nodes ready and no slot free: the slots' users move to copies.
  SchedNode* IndexSlotFallback();
  // Reads waiting for more buffers than there are lock slots (at most n of them move).
  void ResolveMarkers(int32_t n);

  // Registers.
  void GatherWebs();
  RegWeb* NewWeb();
  void CommitNode(SchedNode* node);
  void AssignGroupRegisters(SchedGroup* group);
  int32_t ChooseRegister(int32_t registerType, uint32_t mask);
  int32_t ChooseByFreeTime(uint32_t mask, int32_t t, bool extraBank);
  void AssignAtLastUse(SchedNode* node);
  void RenumberAtLastUse(SchedNode* node);
  int32_t LastUseCycle(const SchedNode* node, uint32_t component) const;
  bool WebRegisterFree(const SchedNode* node) const;
  bool IsRegisterCandidate(const IrInst* instruction) const;
  void SetRegister(SchedNode* node, int32_t reg);
  void GrowOccupants();

  // ---- Node rewriting (node_rewrites.cpp) ----
  SchedNode* NewCopyNode(IrInst* source, uint32_t writeBits, int32_t earliest, const SchedNode* templateNode);
  SchedNode* SplitToCopy(SchedNode* node);
  SchedNode* CopyOut(SchedNode* node, uint32_t maskBits, int32_t indexSlot);
  SchedNode* SourceCopy(SchedNode* node);
  SchedNode* CopySourceForNode(SchedNode* node, uint32_t operand);
  void MoveComponent(SchedNode* from, SchedNode* to, uint32_t component);
  SchedNode* SplitOperation(SchedNode* node, int32_t position);
  // The four-lane dot products' split: the part's product leaves its lane and comes back in
  // lane `position` as that lane's first source times 1.0.
  SchedNode* SplitFourLaneDot(SchedNode* node, int32_t position);
  SchedNode* ForwardThroughCopy(SchedNode* node);
  SchedNode* MaterialisePassThrough();
  int32_t SameCycleProducers(const SchedNode* node, int32_t* component, int32_t* operand) const;
  // Option 97: a node reading the z or w result of one producer of this cycle takes lane x or y
  // behind it and is marked as forwarded; true when the model placed it there.
  bool ForwardOperand(SchedNode* node);
  // A one-value move merged into the IR 371 placed last in this cycle: its readers read the
  // head's y. True when merged (the node is placed and leaves the program).
  bool TryMergeIntoGroupHead(SchedNode* node);
  // Takes a node out of the model's ready counts and puts it back with fresh answers.
  void Untrack(SchedNode* node);
  void Retrack(SchedNode* node);
  // The consumer's source reads the new definition, with its register.
  void Rebind(IrInst* user, uint32_t operand, IrInst* definition);
  // Moves every unplaced consumer of from to to (edges, rebinding, look-through clones, uses).
  void MoveConsumers(SchedNode* from, SchedNode* to, bool unplacedOnly);
  // A consumer that reads from through a component select which still reads from gets a clone
  // of the select reading to, with a node of its own between to and the consumer.
  void CloneLookThroughs(SchedNode* from, SchedNode* to);
  // Whether a reader through a pass-through definition could not follow node's value to a copy.
  bool HasUnclonableReaders(const SchedNode* node, bool unplacedOnly) const;
  int32_t copyCount = 0;
  // Called after every rewrite and every cycle when set (the tests check the graph there).
  void (*stepObserver)(const ListScheduler*, void*) = nullptr;
  void* stepObserverData = nullptr;
  void NoteStep() const {
    if (stepObserver) stepObserver(this, stepObserverData);
  }
  // ---- end of node rewriting ----

 private:
  BumpArena* Arena() const;
  ChipInfo* Target() const;
};

// The target's ALU-group model and clause policy. The target creates and frees them; the
// scheduler (sched) and the emitter ask them. Bodies live in sched; this header stays here so the
// targets can build them.
#pragma once

#include <cstdint>

struct ChipInfo;
struct ChipInfoGen1;
struct CompileContext;
struct IrInst;
struct ShaderGraph;
struct SchedNode;
struct SchedGroup;
struct ListScheduler;

// Lanes of one group: the four vector lanes and the scalar lane t.
enum AluLane : uint32_t { kLaneX = 0, kLaneY, kLaneZ, kLaneW, kLaneT, kLaneCount };

// Driver-owned record behind the compile input: the component mask table and the two values of
// the pressure order (0 picks the defaults).
struct ShaderControlRecord {
  uint32_t maskTableFollows;
  uint32_t maskWords[16];
  uint32_t pressureFetchBatch;
  uint32_t pressureRegisterLimit;
};

// The group's constant and literal reads; fixed arrays so trials neither copy nor allocate.
constexpr uint32_t kMaxConstReads = 15;
constexpr uint32_t kMaxLiterals = 4;
struct LiteralSlot {
  int32_t value;
  bool sharedZero;
};

// Read slots of one tentative group: 3c + k is the k-th register on channel c; 12 and 13 the
// LDS_PARAM reads of x and of another component; -1 no register read.
constexpr int32_t kSlotParamX = 12;
constexpr int32_t kSlotParamOther = 13;
struct ReadSlotRecord {
  int32_t vecSlot[4][3];
  int32_t scalarSlot[3];
  int32_t scalarConstCount;
  bool scalarForwarded[3];
};

// Read cycle of source positions 0-2 per bank-swizzle option.
extern const uint8_t kVectorSwizzleCycles[6][3];
extern const uint8_t kScalarSwizzleCycles[4][3];

struct FreeLaneRecord {
  bool laneFree[4];
  bool scalarFree;
  bool allMayUseScalar;
};

// A constant-cache lock as the lock check sees it.
struct ConstLockSlot {
  int32_t buffer = -1;  // -1: free
  int32_t first = 0;    // a multiple of 16
  int32_t length = 0;   // 16 or 32
  int32_t kind = 0;     // 1: kc_al read, 2: CK read
  const IrInst* resource = nullptr;
};

// A constant-cache read's buffer: its destination register number.
int32_t ConstReadBuffer(const IrInst* read);
// The resource a read goes through (its first source when that is IR opcode 327), else null.
const IrInst* ConstReadResource(const IrInst* read);

// Instructions of the current block the model can hand out again instead of an equal new one.
struct GroupInstrTable {
  static constexpr uint32_t kEntries = 32;
  IrInst* entries[kEntries] = {};
  // An equal stored instruction, else inst (stored when an entry is free).
  static IrInst* FindOrAdd(GroupInstrTable* table, IrInst* inst);
};

struct AluGroupModel {
  // The group's operand-read state; the hardware models keep one.
  struct OperandReadState {
    int32_t constReadCount;
    int32_t constReg[kMaxConstReads];
    int32_t constComp[kMaxConstReads];
    bool constHasLiteral[kMaxConstReads];
    int32_t constLiteral[kMaxConstReads];
    int32_t literalCount;
    LiteralSlot literal[kMaxLiterals];
  };

  CompileContext* context;
  explicit AluGroupModel(CompileContext& c) : context(&c) {}
  AluGroupModel(const AluGroupModel&) = delete;
  AluGroupModel& operator=(const AluGroupModel&) = delete;

  // ---- The 51 operations of the base, in slot order ----
  virtual ~AluGroupModel() = default;
  virtual void SetForwarding(bool) {}
  virtual void Reset() {}
  virtual bool Fits(IrInst* inst) = 0;
  virtual void Place(IrInst* inst) = 0;
  virtual void Remove(IrInst*) {}
  virtual void CloseGroup() {}
  virtual bool FreeLaneInfo(FreeLaneRecord*) { return false; }
  virtual bool ClauseHasRoom(int32_t) const { return false; }
  virtual void AddClauseSlots(int32_t) {}
  virtual bool AtFreshClause() const { return false; }
  virtual void ForceClauseBreak() {}
  virtual bool IsGroupFull() const { return false; }
  virtual bool IsGroupEmpty() const { return true; }
  virtual bool WritesExportRegister(const IrInst* inst) const;
  virtual bool PlaceChoosingRegister(SchedNode*, int32_t, void*) { return false; }
  // The scheduler hands its occupant tables and node creation along.
  virtual SchedNode* PlaceChoosingComponents(SchedNode*, ListScheduler*, int32_t) { return nullptr; }
  virtual bool PlaceInLane(SchedNode*, uint32_t) { return false; }
  virtual bool TryMergeMove(SchedNode*, SchedNode*) { return false; }
  virtual bool HasFreeComponents(const IrInst*) const { return false; }
  virtual bool MayChooseComponents(const SchedNode*) const { return false; }
  virtual void NoteNodeChanged(SchedNode*) {}
  virtual int32_t SplitWidth(const IrInst*) const { return 0; }
  virtual IrInst* SplitInstruction(IrInst*, int32_t*, int32_t*) { return nullptr; }
  virtual void PrepareNode(SchedNode*) {}
  virtual void NoteNodeCreated(SchedNode*) {}
  virtual int32_t UnitKind(const IrInst*) const { return 0; }
  virtual bool WantsRecount() const { return false; }
  virtual bool EdgeLatency(const IrInst*, const IrInst*, uint32_t, int32_t*) const { return false; }
  virtual bool PreferPressureOrder(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t*) const { return false; }
  virtual bool IsShortProgram(int32_t, int32_t, int32_t) const { return false; }
  virtual int32_t PressureFetchBatch() const { return 0; }
  virtual int32_t RegisterBudget() const { return 0; }
  virtual bool ReadyOverflow() const { return false; }
  virtual void CountReady(const SchedNode* node);
  virtual void UncountReady(const SchedNode* node);
  virtual void CountInstruction(const IrInst* inst);
  virtual int32_t GroupEstimate() const { return 0; }
  virtual int32_t SuccessorWeight(const SchedNode*) const { return 0; }
  virtual int32_t NodeWeight(const SchedNode*) const { return 0; }
  virtual void ExtraSourceCycles(const IrInst*, int32_t* out) const { *out = 0; }
  virtual bool LegalizeInstruction(IrInst*) { return false; }
  virtual void BeginGraph(ShaderGraph*) {}
  virtual void AssignToGroupRecord(SchedNode*, SchedGroup*) {}
  virtual int32_t DefaultLatency() const { return 1; }
  virtual bool IsHardwareModel() const { return false; }
  virtual IrInst* MakeAddressLoad(IrInst* inst, bool a, bool b, bool c);
  virtual bool IsIlModel() const { return false; }
  virtual int32_t PressureRegisterLimit() const { return 0; }
  virtual bool HasDriverMask() const { return false; }
  virtual bool DriverMaskBit(uint32_t, uint32_t) const { return false; }
  // Fits a constant-cache read into count lock slots, updating them.
  bool SimulateLock(const IrInst* read, uint32_t count, ConstLockSlot* slots) const;

  // Operand-read checks that work on the caller's lists and records (sched/operand_reads.cpp); the
  // emitter reuses CheckConstReads and FindBankSwizzle on what it gathered itself.
  static bool CheckConstReads(OperandReadState* state, const ChipInfoGen1* target);
  static bool AssignReadSlots(IrInst* const* lanes, IrInst* const* prevLane, const IrInst* prevScalar,
                              ReadSlotRecord* out);
  static bool FindBankSwizzle(const ReadSlotRecord* record, int32_t* out);
  static bool CheckBankSwizzle(int32_t scalarOption, const ReadSlotRecord* record, const int32_t* vectorOptions);
  static bool ScalarConstOperandNeedsLiteral(const IrInst* def, const IrInst* scalar, uint32_t c);

  // ---- Operand legalisation before scheduling (sched/operand_legalise.cpp) ----
  // A copy of source i placed before inst (an identical earlier copy in the block is reused).
  IrInst* InsertSourceCopy(IrInst* inst, uint32_t i);
  // As above, with the source's selector moved into the copy.
  IrInst* InsertSourceCopyWithSwizzle(IrInst* inst, uint32_t i);
  // Splits a write of n components into single-component pieces tied by trailing sources.
  IrInst* SplitByComponent(IrInst* inst, uint32_t n);
  // Rewrites a dot product as the four-lane form in place (IR opcode 268 or 269).
  void ExpandDotProduct(IrInst* inst);
  // Steps of the graph walk after the per-instruction rules (the IL model skips the index sources).
  void LegaliseAfterRules(IrInst* inst, bool indexSources);

  // Ready counters, cleared before each count.
  int32_t vectorReady = 0;
  int32_t scalarReady = 0;
  int32_t flexibleReady = 0;
  int32_t componentReady[4] = {};
  void ClearReadyCounters();

 protected:
  // Adds sign (+1 or -1) times what a ready instruction contributes, by the base rules.
  void AddReadyBase(const IrInst* inst, int32_t kind, bool flexible, int32_t sign);
  void AddComponentReady(const IrInst* inst, int32_t sign, bool hardware);
};

// First and second generation (kinds 5-12); the third generation replaces twelve operations.
struct AluGroupModelHw : AluGroupModel {
  bool forwarding = false;  // switched on by construction
  IrInst* prevLane[4] = {};
  IrInst* prevScalar = nullptr;
  bool hasIndexWriter = false;
  uint32_t classWord = 0;
  IrInst* indexSource = nullptr;
  bool hasQueueOp = false;
  bool clauseOpen = false;
  int32_t clauseSlots = 0;
  bool breakClause = false;
  int32_t pendingReads = 0;
  IrInst* lane[kLaneCount] = {};
  ChipInfoGen1* target;
  OperandReadState reads = {};
  // Fits refusals by reason over the model's life (figures; nothing reads them to decide).
  enum : uint32_t { kRefuseClause, kRefuseLanes, kRefuseIndexing, kRefuseReads, kRefuseReasons };
  uint32_t refusals[kRefuseReasons] = {};
  // Where the compile input's control record will be read; null gives the defaults.
  const ShaderControlRecord* control = nullptr;

  AluGroupModelHw(CompileContext& c, ChipInfoGen1* target);

  void SetForwarding(bool on) override { forwarding = on; }
  void Reset() override;
  bool Fits(IrInst* inst) override;
  void Place(IrInst* inst) override;
  void Remove(IrInst* inst) override;
  void CloseGroup() override;
  bool FreeLaneInfo(FreeLaneRecord* record) override;
  bool ClauseHasRoom(int32_t n) const override { return clauseSlots + pendingReads + n <= 128; }
  void AddClauseSlots(int32_t n) override { clauseSlots += n; }
  bool AtFreshClause() const override { return clauseOpen && clauseSlots == 0; }
  void ForceClauseBreak() override { breakClause = true; }
  bool IsGroupFull() const override;
  bool IsGroupEmpty() const override;
  int32_t UnitKind(const IrInst* inst) const override;
  bool EdgeLatency(const IrInst* def, const IrInst* user, uint32_t operand, int32_t* out) const override;
  bool PreferPressureOrder(int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t* out) const override;
  bool IsShortProgram(int32_t cycles, int32_t fetchA, int32_t fetchB) const override;
  int32_t PressureFetchBatch() const override;
  int32_t RegisterBudget() const override;
  int32_t GroupEstimate() const override;
  int32_t SuccessorWeight(const SchedNode* node) const override;
  int32_t NodeWeight(const SchedNode* node) const override;
  void AssignToGroupRecord(SchedNode* node, SchedGroup* group) override;
  bool IsHardwareModel() const override { return true; }
  IrInst* MakeAddressLoad(IrInst* inst, bool a, bool b, bool c) override;
  int32_t PressureRegisterLimit() const override;
  void CountReady(const SchedNode* node) override;
  void UncountReady(const SchedNode* node) override;
  void CountInstruction(const IrInst* inst) override;
  bool HasDriverMask() const override;
  bool DriverMaskBit(uint32_t i, uint32_t b) const override;

  // Operand legalisation (sched/operand_legalise.cpp).
  bool LegalizeInstruction(IrInst* inst) override;
  void BeginGraph(ShaderGraph* graph) override;

  // ---- The five operations of the hardware classes ----
  virtual int32_t LaneClass(const IrInst* inst) const;
  virtual bool IsComponentSplittable(const IrInst* inst) const;
  virtual bool IsHalfDouble(const IrInst* inst) const;
  virtual bool CanUseScalarLane(const IrInst* inst) const;

  // ---- Component choice and operation splits (sched/component_choice.cpp) ----
  bool HasFreeComponents(const IrInst* inst) const override;
  bool MayChooseComponents(const SchedNode* node) const override;
  SchedNode* PlaceChoosingComponents(SchedNode* node, ListScheduler* scheduler, int32_t nodeCount) override;
  bool PlaceInLane(SchedNode* node, uint32_t lane) override;
  // A second one-value move joins a placed IR 371 head as its y (IR 373).
  bool TryMergeMove(SchedNode* head, SchedNode* node) override;
  void PrepareNode(SchedNode* node) override;
  // The start a zero-latency chain with a neighbour asks for, or -1 (option 97).
  int32_t ChainStart(SchedNode* node, uint32_t n, uint32_t limit, int32_t* best) const;
  int32_t SplitWidth(const IrInst* inst) const override;
  IrInst* SplitInstruction(IrInst* inst, int32_t* part, int32_t* component) override;
  // mask: one byte per component, non-zero = may be chosen.
  void ComponentAvailability(const SchedNode* node, uint8_t* mask) const;
  virtual int32_t ChooseStartLane(IrInst* inst, const uint8_t* mask);
  void CommitComponents(SchedNode* node, int32_t start);
  // ---- end of component choice ----

  // The checks that read the group's own state; the state-free ones are the base's.
  bool TryOperandReads(IrInst* inst, bool trial);
  bool GatherConstReads(IrInst* inst);
  bool CheckIndexing(const IrInst* inst) const;

 protected:
  // Lanes [first, last] of a class that takes a run; empty when first > last.
  void LaneRange(const IrInst* inst, int32_t cls, int32_t* first, int32_t* last) const;
  bool TrialInLanes(IrInst* inst, uint32_t laneMask);
  uint32_t WrittenLaneMask(const IrInst* inst) const;
  void ClearGroupState();
  void AddReadyHw(const IrInst* inst, int32_t kind, bool flexible, int32_t sign);
};

// The pixel-shader scoring rule of the pressure order, summed in double precision (> 0: prefer).
double PressureScore(int32_t a1, int32_t a2, int32_t a3, int32_t a4);

// Third generation: no usable scalar lane; scalar-lane operations are replicated across x..z(w).
struct AluGroupModelHw3 : AluGroupModelHw {
  using AluGroupModelHw::AluGroupModelHw;
  bool FreeLaneInfo(FreeLaneRecord* record) override;
  bool IsGroupFull() const override;
  bool IsGroupEmpty() const override;
  int32_t GroupEstimate() const override;
  int32_t SuccessorWeight(const SchedNode*) const override { return vectorReady; }
  int32_t NodeWeight(const SchedNode*) const override { return (flexibleReady + 4 * vectorReady) / 4; }
  void AssignToGroupRecord(SchedNode* node, SchedGroup* group) override;
  int32_t LaneClass(const IrInst* inst) const override;
  bool CanUseScalarLane(const IrInst*) const override { return false; }
  void CountReady(const SchedNode* node) override;
  void UncountReady(const SchedNode* node) override;
  void CountInstruction(const IrInst* inst) override;

 private:
  void AddReadyHw3(const IrInst* inst, bool flexible, int32_t sign);
};

// The IL-output target: one IL instruction forms one group.
struct AluGroupModelIl : AluGroupModel {
  IrInst* lane[4] = {};
  ChipInfo* target;
  AluGroupModelIl(CompileContext& c, ChipInfo* target);

  void Reset() override;
  bool Fits(IrInst* inst) override;
  void Place(IrInst* inst) override;
  void CloseGroup() override { Reset(); }
  bool IsGroupFull() const override;
  bool IsGroupEmpty() const override;
  int32_t UnitKind(const IrInst* inst) const override;
  bool PreferPressureOrder(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t*) const override { return true; }
  int32_t PressureFetchBatch() const override { return 8; }
  int32_t RegisterBudget() const override { return 1024; }
  bool ReadyOverflow() const override { return vectorReady - scalarReady > flexibleReady; }
  int32_t GroupEstimate() const override;
  int32_t SuccessorWeight(const SchedNode* node) const override;
  int32_t NodeWeight(const SchedNode* node) const override;
  void AssignToGroupRecord(SchedNode* node, SchedGroup* group) override;
  IrInst* MakeAddressLoad(IrInst* inst, bool a, bool b, bool c) override;
  bool IsIlModel() const override { return true; }
  int32_t PressureRegisterLimit() const override { return 10000; }
  // Operand legalisation (sched/operand_legalise.cpp).
  void BeginGraph(ShaderGraph* graph) override;
};

// Clause policy: which instructions are fetches, which need a clause of their own, and where
// clauses start (instruction flag 0x400).
struct SchedPolicy {
  int32_t clauseStart = 1;
  int32_t lastFetchCycle = 0;
  CompileContext* context;
  int32_t clauseKind = 0;  // 0 none or a clause of its own, 1 fetch, 2 ALU
  explicit SchedPolicy(CompileContext& c) : context(&c) {}
  SchedPolicy(const SchedPolicy&) = delete;
  SchedPolicy& operator=(const SchedPolicy&) = delete;

  // ---- Twelve operations in slot order ----
  virtual ~SchedPolicy() = default;
  virtual void SetUseInEdges(bool) {}
  virtual void Reset() {
    clauseKind = 0;
    clauseStart = 1;
    lastFetchCycle = 0;
  }
  virtual bool MayIssue(const IrInst*) const { return true; }
  virtual void NoteScheduled(SchedNode*) {}
  virtual void NoteCycle(void*) {}
  virtual int32_t ClauseStart() const { return clauseStart; }
  virtual bool AtLimit() const { return lastFetchCycle >= clauseStart; }
  virtual bool IsFetch(const IrInst* inst) const;
  virtual bool IsOtherClause(const IrInst*) const { return false; }
  virtual bool ExtraOrderChain(const IrInst*) const { return false; }
  virtual bool ExtraOrderBarrier(const IrInst*) const { return false; }
};

struct SchedPolicyHw : SchedPolicy {
  bool useInEdges = true;
  using SchedPolicy::SchedPolicy;
  void SetUseInEdges(bool on) override { useInEdges = on; }
  void NoteScheduled(SchedNode* node) override;
  bool IsFetch(const IrInst* inst) const override;
  bool IsOtherClause(const IrInst* inst) const override;

 private:
  void StartClause(IrInst* inst, int32_t t);
};

struct SchedPolicyIl : SchedPolicy {
  using SchedPolicy::SchedPolicy;
  bool IsFetch(const IrInst* inst) const override;
};

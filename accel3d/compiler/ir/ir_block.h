// Basic blocks and their kinds. A block's kind is known only through its virtual predicates.
#pragma once

#include <cstdint>

#include "compile_context.h"
#include "ir_list.h"

struct CodeGenContext;
struct CompileContext;
struct GrowArray;
struct IrInst;
struct ShaderGraph;
struct ValueContext;
struct VirtualReg;

constexpr uint32_t kIrOpStartMarker = 132;
constexpr uint32_t kIrOpEndMarker = 133;
constexpr uint32_t kIrOp116 = 116;
constexpr uint32_t kIrOpLoopControl = 126;
constexpr uint32_t kIrOpBarrierSpecial = 214;

constexpr uint32_t kBlockHasOpcode116 = 0x4;
constexpr uint32_t kBlockIsLoopClone = 0x20;
constexpr uint32_t kBlockInLoop = 0x2000;
constexpr uint32_t kBlockEmitFlag = 0x4000;  // handed to the emitter with a plain block's list
constexpr int32_t kDfsUnset = 0x7FFFFFFF;

struct IrBlock : IrListNode {
  InstrList instrs;
  uint32_t flags = 0;
  CompileContext* context = nullptr;
  ShaderGraph* graph = nullptr;
  uint32_t id = 0;
  uint32_t loopDepth = 0;
  int32_t regionPosition = -1;  // loop unrolling: the block's position in the body being copied
  uint32_t dominatorDepth = 0;
  IrBlock* functionEntry = nullptr;
  int32_t callerIndex = -1;
  GrowArray* trackedRegs = nullptr;
  GrowArray* trackedValues = nullptr;
  GrowArray* renameStack = nullptr;
  IrInst* startMarker = nullptr;
  IrInst* endMarker = nullptr;
  GrowArray* successors = nullptr;
  GrowArray* predecessors = nullptr;
  GrowArray* childList = nullptr;
  GrowArray* secondList = nullptr;
  int32_t dfsNumber = kDfsUnset;
  int32_t savedDfsNumber = kDfsUnset;
  IrBlock* immediateDominator = nullptr;
  GrowArray* dominatorChildren = nullptr;
  GrowArray* dominanceFrontier = nullptr;
  void* liveIn = nullptr;
  void* liveOut = nullptr;
  void* defined = nullptr;
  void* used = nullptr;
  uint32_t passWords[6] = {};
  uint32_t nestLevel = 0;
  int32_t visitStamp = -1;
  uint32_t valueNumbering[4] = {};
  uint32_t workWords[2] = {};
  uint32_t rpoPosition = 0;  // reverse-postorder position (1 the entry), set by the hashed value pass
  IrInst* insertionPoint = nullptr;  // entry blocks only; kept here so the IR core can reach it
  GrowArray* pendingPhis = nullptr;  // registers that still need a phi here (SSA construction)

  // Construction. Blocks are made in the shader arena.
  explicit IrBlock(CompileContext& context);
  IrBlock(const IrBlock& model, int);  // copy construction of the base
  ~IrBlock() override;
  template <class T, class... Args>
  static T* New(CompileContext& context, Args&&... args);

  // Kind operations.
  virtual IrBlock* Clone() const;
  virtual void InsertSpecialInstr(IrInst*) {}
  virtual IrBlock* AsInlineFuncEnd() { return nullptr; }
  // The second kind list: the case list of a JUMP_TABLE, the second item list of an ANY.
  virtual GrowArray* SecondKindList() const { return nullptr; }
  virtual bool IsAny() const { return false; }
  virtual bool IsMirror() const { return false; }
  virtual bool IsEntry() const { return false; }
  virtual bool IsExit() const { return false; }
  virtual bool IsIfHeader() const { return false; }
  virtual bool IsIfFooter() const { return false; }
  virtual bool IsJumpTable() const { return false; }
  virtual bool IsJumpTableFooter() const { return false; }
  virtual bool IsLoopHeader() const { return false; }
  virtual bool IsLoopFooter() const { return false; }
  virtual bool IsPostLoopFooter() const { return false; }
  virtual bool IsBreak() const { return false; }
  virtual bool IsContinue() const { return false; }
  virtual bool IsBarrier() const { return false; }
  virtual bool IsSVariant() const { return false; }
  virtual bool IsCallBlock() const { return false; }
  virtual bool IsSubrEntry() const { return false; }
  virtual bool IsSubrExit() const { return false; }
  virtual bool IsInlineFuncEnd() const { return false; }
  virtual bool CheckEdges() const { return true; }
  virtual const char* KindName() const { return "SIMPLE"; }
  // Hands the block to the code emitter by its kind (block_visitor.cpp).
  virtual int32_t Accept(CodeGenContext& codeGen);
  // The block that closes the region this block opens; null for a block without a partner.
  virtual IrBlock* Partner() const { return nullptr; }
  bool IsSimple() const;
  bool IsShortForm() const { return IsSVariant(); }
  bool IsCall() const { return IsCallBlock(); }

  // Navigation over the structured regions (opt/regions.cpp). Forward walks follow successor 0
  // and jump from a header to its closing block; backward walks follow predecessor 0 and jump
  // from a closing block to its header. A missing partner or a walk longer than the graph has
  // blocks ends the attempt with internal code 3.
  static IrBlock* FindRegionEnd(bool skipMarkers, int32_t function, IrBlock* start, bool* thenArm);
  static IrBlock* FindRegionEndWithLast(bool skipMarkers, int32_t function, IrBlock* start, IrBlock** last);
  static IrBlock* FindEnclosingJumpTable(IrBlock* block, uint32_t* index);
  static IrBlock* FindSubroutineEntry(IrBlock* block);
  static IrBlock* FindEnclosingHeader(IrBlock* block, bool* thenArm);
  static bool IsInsideIfArm(IrBlock* block, IrBlock* stop);  // opt/arm_sinking.cpp
  static IrBlock* EnclosingHeader(IrBlock* block);
  // The nearest if or loop header around the block; null at the top of a program or subroutine.
  IrBlock* EnclosingIfOrLoop();
  static IrBlock* BlockBeforeOuterRegion(int32_t function, IrBlock* block);
  static IrBlock* FindRunEnd(IrBlock* block, bool* leaves);
  // The block that opens the region this closing block ends; null for any other block.
  IrBlock* RegionHeader() const;
  // The block that closes the region this header opens; null for any other block.
  IrBlock* RegionClose() const;
  // Region values of a header (its first and second lists) and their liveness at a MIRROR block
  // (regalloc/liveness.cpp).
  static bool RefreshRegionValues(IrBlock* header);
  static void AddRegionLiveValues(IrBlock* mirror);

  // Instruction list.
  void InitInstrList();
  void AppendInstr(IrInst* instruction);
  void PrependInstr(IrInst* instruction);
  void InsertInstrAfter(IrInst* position, IrInst* instruction);
  void InsertInstrBefore(IrInst* position, IrInst* instruction);
  void DeleteInstr(IrInst* instruction);
  bool HasMoreThanTwoInstrs() const;
  uint32_t CountExportLike() const;
  bool HasOpcode116() const;
  IrInst* FirstNonPhi() const;
  void InsertAfterPhis(IrInst* instruction);
  uint32_t CountPlainInstrs() const;

  // Edge queries.
  IrBlock* Successor(uint32_t i);
  IrBlock* Predecessor(uint32_t i);
  uint32_t SuccessorCount() const;
  uint32_t PredecessorCount() const;
  bool HasSuccessors() const { return SuccessorCount() >= 1; }
  bool HasPredecessors() const { return PredecessorCount() >= 1; }
  bool HasSeveralSuccessors() const { return SuccessorCount() > 1; }
  int32_t SuccessorIndex(const IrBlock* b) const;
  int32_t PredecessorIndex(const IrBlock* b) const;
  int32_t PredecessorNumber(const IrBlock* b) const;
  static bool HasEdge(const IrBlock* a, const IrBlock* b);
  IrBlock* FirstPlainPredecessor() const;
  IrBlock* FirstPlainSuccessor() const;
  int32_t FirstNonBreakPredecessor() const;
  IrBlock* SuccessorWithOtherLevel(int32_t stamp) const;

  // Edge changes.
  static void AddSuccessor(IrBlock* a, IrBlock* b);
  static void RemoveSuccessor(IrBlock* a, IrBlock* b);
  void RemoveSuccessorAt(uint32_t i);
  void RemovePredecessorAt(uint32_t i);
  void RemoveSuccessorBlock(IrBlock* b);
  void ReplacePredecessor(IrBlock* a, IrBlock* b);
  void ReplaceSuccessor(IrBlock* a, IrBlock* b);
  static void SplitEdge(IrBlock* a, IrBlock* b, IrBlock* c);
  static void MovePredecessorEdge(IrBlock* a, IrBlock* b, IrBlock* c);
  static void MoveSuccessorEdge(IrBlock* a, IrBlock* b, IrBlock* c);
  static void MoveSuccessorEdgeAndLink(IrBlock* a, IrBlock* b, IrBlock* c, IrBlock* d);
  static bool ReplaceInPredecessor(IrBlock* a, IrBlock* b, IrBlock* c);
  static bool Unsplice(IrBlock* a, IrBlock* b, IrBlock* c);
  static void Delete(IrBlock* block);

  // Registers tracked during SSA renaming, with the value each has in this block.
  void AddLiveReg(VirtualReg* reg, ValueContext* value);
  int32_t AddRegisterWithValue(VirtualReg* reg, ValueContext* value);
  void PushRegisterValues();
  void PopRegisterValues();
  void CollectRegisterValues();

  IrBlock* AuxListAt(uint32_t i) const;
  void SetAuxListAt(uint32_t i, IrBlock* b);
  int32_t IndexInList(const void* p) const;
  void AppendUniqueToListA(uintptr_t item);
  void AppendUniqueToListB(uintptr_t item);
  void RemoveFromListA(uintptr_t item);

  // Instruction services.
  bool HasBarrierOrSpecialDest() const;
  bool HasThreadIdDest() const;
  static bool RegionHasPhiUse(const IrBlock* ifHeader);
  void DeleteInstrAndUses(IrInst* instruction);
  // Register number of the counter of the first live IR opcode 126 instruction; -1 when none.
  int32_t LoopCounterSource() const;

  // Dominator chain.
  bool Dominates(const IrBlock* other) const;
  // a dominates b: b's immediate-dominator chain (b included) reaches a.
  static bool IsInsideRegion(const IrBlock* a, const IrBlock* b) { return a && b && a->Dominates(b); }
  static IrBlock* NearestCommonDominator(IrBlock* a, IrBlock* b);
  IrBlock* DominatingIfOrLoop() const;

 protected:
  void InitLists();
};

struct EntryBlock : IrBlock {
  explicit EntryBlock(CompileContext& c);
  bool IsEntry() const override { return true; }
  const char* KindName() const override { return "ENTRY"; }
  void InsertSpecialInstr(IrInst* instruction) override;
};

struct ExitBlock : IrBlock {
  using IrBlock::IrBlock;
  bool IsExit() const override { return true; }
  const char* KindName() const override { return "EXIT"; }
};

struct AnyBlock : IrBlock {
  GrowArray* listA = nullptr;
  GrowArray* listB = nullptr;
  explicit AnyBlock(CompileContext& c);
  GrowArray* SecondKindList() const override { return listB; }
  bool IsAny() const override { return true; }
  const char* KindName() const override { return "ANY"; }
};

struct MirrorBlock : IrBlock {
  using IrBlock::IrBlock;
  IrBlock* partner = nullptr;  // the ANY block it mirrors: its region header
  IrBlock* Partner() const override { return partner; }
  bool IsMirror() const override { return true; }
  const char* KindName() const override { return "MIRROR"; }
};

struct SubrExitBlock : IrBlock {
  using IrBlock::IrBlock;
  static SubrExitBlock* Construct(CompileContext& c) { return New<SubrExitBlock>(c); }
  bool IsSubrExit() const override { return true; }
  const char* KindName() const override { return "SUBR_EXIT"; }
  int32_t Accept(CodeGenContext& codeGen) override;
};

struct SubrEntryBlock : IrBlock {
  IrBlock* partner = nullptr;
  GrowArray* callers = nullptr;
  uint32_t words[3] = {};
  uint32_t label = 0;
  SubrEntryBlock* mergedInto = nullptr;  // an equal function that stands for this one (option 61)
  int32_t subroutineIndex = -1;  // position in the graph's subroutine list, set by the ordering
  // One successor block, not a call, that leads straight to the exit and holds at most eight list
  // nodes (its markers included) and no IR opcode 127 (opt/subroutines.cpp).
  static bool IsSingleSmallBlock(const SubrEntryBlock* entry);
  SubrEntryBlock(CompileContext& c, uint32_t label) : IrBlock(c), label(label) {}
  static SubrEntryBlock* Construct(CompileContext& c, uint32_t label) { return New<SubrEntryBlock>(c, label); }
  IrBlock* Partner() const override { return partner; }
  bool IsSubrEntry() const override { return true; }
  const char* KindName() const override { return "SUBR_ENTRY"; }
  int32_t Accept(CodeGenContext& codeGen) override;
};

struct LoopFooterBlock;
struct PostLoopFooterBlock;

struct LoopHeaderBlock : IrBlock {
  IrBlock* partner = nullptr;
  IrBlock* Partner() const override { return partner; }
  uint32_t unsetWords[4] = {};
  GrowArray* pending = nullptr;
  uint8_t flagByte = 0;
  uint8_t repByte = 0;
  uint8_t secondByte = 0;
  uint32_t breakCount = 0;
  uint32_t continueCount = 0;
  uint8_t flagByte2 = 0;
  uint8_t intLiteralControl = 0;
  IrInst* control = nullptr;
  uint32_t start = 0;
  uint32_t step = 1;
  uint32_t tripKind = 1;
  uint32_t extraWord = 0;
  uint32_t countWord = 0;
  LoopFooterBlock* footer = nullptr;
  PostLoopFooterBlock* postFooter = nullptr;
  // What the translator records when it opens the loop.
  LoopHeaderBlock* enclosingLoop = nullptr;
  int32_t counterNumber = 0;
  uint8_t whileForm = 0;
  uint8_t repeatB = 0;             // the second repeat flag, set with the REP byte
  uint8_t unconditionalBreak = 0;  // option 57: a BREAK outside every IF of the loop
  uint32_t openedAtId = 0;         // the instruction id current when the loop was opened
  uint8_t noPartialUnroll = 0;     // the loop may be unrolled fully or not at all
  uint8_t counterIndexing = 0;     // the counter indexes registers: its last value must stay in range
  // The exit test that lowered exits share (opt/exit_lowering.cpp): its BREAK, the move that
  // starts the merge of several flags and the merge temporary's number (-1 before the first).
  IrBlock* exitFlagBreak = nullptr;
  IrInst* exitFlagMerge = nullptr;
  int32_t mergeTemp = -1;

  // The header with its two footers and no control instruction.
  static LoopHeaderBlock* Make(CompileContext& c, bool rep);
  // A LOOP_HEADER whose control reads the counter register, or the -1 literal when intLiteral is set.
  static LoopHeaderBlock* ConstructWithCounter(CompileContext& c, int32_t counterNumber, uint32_t countWord,
                                               uint8_t intLiteral);
  // A REP_HEADER counting to count.
  static LoopHeaderBlock* ConstructCounted(CompileContext& c, uint32_t count);
  IrInst* ControlLiteral() const;
  uint32_t CountValue() const;
  // A run of blocks from the body's start that always ends in a BREAK: its first and last
  // blocks (opt/region_cleanup.cpp). False when the loop can run a second iteration.
  bool FindFirstIterationExit(IrBlock** first, IrBlock** last);
  void SetCountLiteral(uint32_t count);
  int32_t StartConstant() const;
  int32_t StepConstant() const;
  int32_t FinalCounterValue() const;
  bool HasIntegerControl() const;
  explicit LoopHeaderBlock(CompileContext& c) : IrBlock(c) {}
  LoopHeaderBlock(const LoopHeaderBlock& model, int);
  IrBlock* Clone() const override;
  bool IsLoopHeader() const override { return true; }
  const char* KindName() const override { return repByte == 1 ? "REP_HEADER" : "LOOP_HEADER"; }
  int32_t Accept(CodeGenContext& codeGen) override;
  void SetTripInfo(uint32_t step, uint32_t start, uint32_t extra);
  uint32_t ExtraWord() const { return extraWord; }
  void MarkLoopBlocks();
  // A further lowered flag joins the loop's exit test: the test reads the sum of the flags.
  static void MergeExitFlag(LoopHeaderBlock* loop, int32_t flag, CompileContext& c);
};

struct LoopFooterBlock : IrBlock {
  LoopHeaderBlock* header = nullptr;
  LoopFooterBlock(CompileContext& c, LoopHeaderBlock* h) : IrBlock(c), header(h) {}
  LoopFooterBlock(const LoopFooterBlock& model, int) : IrBlock(model, 0) { flags |= kBlockIsLoopClone; }
  IrBlock* Clone() const override;
  bool IsLoopFooter() const override { return true; }
  const char* KindName() const override { return "LOOP_FOOTER"; }
  int32_t Accept(CodeGenContext& codeGen) override;
};

struct PostLoopFooterBlock : IrBlock {
  LoopHeaderBlock* header = nullptr;
  PostLoopFooterBlock(CompileContext& c, LoopHeaderBlock* h) : IrBlock(c), header(h) {}
  PostLoopFooterBlock(const PostLoopFooterBlock& model, int) : IrBlock(model, 0) { flags |= kBlockIsLoopClone; }
  IrBlock* Clone() const override;
  bool IsPostLoopFooter() const override { return true; }
  const char* KindName() const override { return "POST_LOOP_FOOTER"; }
  int32_t Accept(CodeGenContext& codeGen) override;
};

struct IfFooterBlock;

struct IfHeaderBlock : IrBlock {
  IrInst* condition = nullptr;
  IrBlock* thenArm = nullptr;
  IrBlock* elseArm = nullptr;
  IrBlock* footer = nullptr;
  IrBlock* enclosing = nullptr;
  uint8_t byteA = 1;
  uint8_t byteB = 1;
  uint32_t translatorWord = 0;
  uint8_t chainByte = 0;
  uint32_t chainWord = 0;
  uint32_t decidedArm = 0;  // 0 undecided, 1 the then arm always runs, else the else arm
  uint8_t alwaysTrue = 0;  // the translator built it on a condition that always holds

  // A header with a new SIMPLE then-arm joined by an edge, no footer.
  static IfHeaderBlock* Construct(CompileContext& c);
  // A header with its condition, then-arm (given or new) and a new IF_FOOTER.
  static IfHeaderBlock* ConstructWithCondition(CompileContext& c, IrInst* condition, IrBlock* enclosing, IrBlock* thenArm);
  explicit IfHeaderBlock(CompileContext& c) : IrBlock(c) {}
  IfHeaderBlock(const IfHeaderBlock& model, int);
  IrBlock* Clone() const override;
  bool IsIfHeader() const override { return true; }
  const char* KindName() const override { return "IF_HEADER"; }
  int32_t Accept(CodeGenContext& codeGen) override;
  void LinkCaseChain(uint32_t word) { chainByte = 1; chainWord = word; }
  bool IsShortBreakOrContinueIf(uint32_t* isContinue) const;
  void SetLoopDepth(uint32_t depth);
  bool HasSingleEdgeFooter() const;
  IrBlock* ThenArmEnd() const;
  IrBlock* ElseArmEnd() const;
  static bool ContainsBreakOrContinue(IfHeaderBlock* header);
  // Exchanges the arms, moves the old then arm's blocks before the footer and negates the
  // condition's relation (opt/region_cleanup.cpp).
  static IfHeaderBlock* SwapArms(IfHeaderBlock* header);
  // Block flag 0x400 (plain region) or 0x800 (a fetch-dependent condition over arms that fetch
  // nothing) from a walk back from the condition (opt/control_flow_pipeline.cpp).
  static void Classify(IfHeaderBlock* header, GrowArray* scratch, int32_t stamp);
  static void ConvertToSelects(IfHeaderBlock* header, ShaderGraph* graph, CompileContext& context);
};

struct IfHeaderSBlock : IfHeaderBlock {
  static IfHeaderSBlock* ConstructWithCondition(CompileContext& c, IrInst* condition, IrBlock* enclosing);
  explicit IfHeaderSBlock(CompileContext& c) : IfHeaderBlock(c) {}
  IfHeaderSBlock(const IfHeaderSBlock& model, int) : IfHeaderBlock(model, 0) {}
  IrBlock* Clone() const override;
  bool IsSVariant() const override { return true; }
  const char* KindName() const override { return "IF_HEADER_S"; }
  int32_t Accept(CodeGenContext& codeGen) override;
};

struct IfFooterBlock : IrBlock {
  IfHeaderBlock* header = nullptr;
  IfFooterBlock(CompileContext& c, IfHeaderBlock* h) : IrBlock(c), header(h) {}
  IfFooterBlock(const IfFooterBlock& model, int) : IrBlock(model, 0) {}
  IrBlock* Clone() const override;
  bool IsIfFooter() const override { return true; }
  const char* KindName() const override { return "IF_FOOTER"; }
  int32_t Accept(CodeGenContext& codeGen) override;
};

struct IfFooterSBlock : IfFooterBlock {
  using IfFooterBlock::IfFooterBlock;
  IfFooterSBlock(const IfFooterSBlock& model, int) : IfFooterBlock(model, 0) {}
  IrBlock* Clone() const override;
  bool IsSVariant() const override { return true; }
  const char* KindName() const override { return "IF_FOOTER_S"; }
  int32_t Accept(CodeGenContext& codeGen) override;
};

struct JumpTableFooterBlock;

struct JumpTableBlock : IrBlock {
  IrInst* control = nullptr;
  GrowArray* cases = nullptr;
  JumpTableFooterBlock* footer = nullptr;
  JumpTableBlock(CompileContext& c, IrInst* control);
  JumpTableBlock(const JumpTableBlock& model, int);
  GrowArray* SecondKindList() const override { return cases; }
  IrBlock* Clone() const override;
  bool IsJumpTable() const override { return true; }
  const char* KindName() const override { return "JUMP_TABLE"; }
  int32_t Accept(CodeGenContext& codeGen) override;
};

struct JumpTableFooterBlock : IrBlock {
  JumpTableBlock* table = nullptr;
  JumpTableFooterBlock(CompileContext& c, JumpTableBlock* t) : IrBlock(c), table(t) {}
  static JumpTableFooterBlock* ConstructFor(JumpTableBlock* partner, CompileContext& c) {
    return New<JumpTableFooterBlock>(c, partner);
  }
  IrBlock* Partner() const override { return table; }
  JumpTableFooterBlock(const JumpTableFooterBlock& model, int) : IrBlock(model, 0) {}
  IrBlock* Clone() const override;
  bool IsJumpTableFooter() const override { return true; }
  const char* KindName() const override { return "JUMP_TABLE_FOOTER"; }
  int32_t Accept(CodeGenContext& codeGen) override;
};

struct InlineFuncEndBlock : IrBlock {
  uint32_t callDepth = 0;
  InlineFuncEndBlock(CompileContext& c, uint32_t depth) : IrBlock(c), callDepth(depth) {}
  static InlineFuncEndBlock* ConstructFor(uint32_t depth, CompileContext& c) { return New<InlineFuncEndBlock>(c, depth); }
  InlineFuncEndBlock(const InlineFuncEndBlock& model, int) : IrBlock(model, 0), callDepth(model.callDepth) {}
  IrBlock* Clone() const override;
  IrBlock* AsInlineFuncEnd() override { return this; }
  bool IsInlineFuncEnd() const override { return true; }
  const char* KindName() const override { return "INLINE_FUNC_END"; }
};

struct BreakBlock : IrBlock {
  IrBlock* target = nullptr;
  uint32_t value = 0;  // level count: 1 for the exit test's BREAK
  BreakBlock(CompileContext& c, IrBlock* t, uint32_t v) : IrBlock(c), target(t), value(v) {}
  static BreakBlock* Construct(IrBlock* target, uint32_t value, CompileContext& c) {
    return New<BreakBlock>(c, target, value);
  }
  BreakBlock(const BreakBlock& m, int) : IrBlock(m, 0), target(m.target), value(m.value) {}
  IrBlock* Clone() const override;
  bool IsBreak() const override { return true; }
  const char* KindName() const override { return "BREAK"; }
  int32_t Accept(CodeGenContext& codeGen) override;
};

struct ContinueBlock : IrBlock {
  IrBlock* target = nullptr;
  uint32_t value = 0;
  ContinueBlock(CompileContext& c, IrBlock* t, uint32_t v) : IrBlock(c), target(t), value(v) {}
  static ContinueBlock* ConstructWithTarget(IrBlock* target, uint32_t value, CompileContext& c) {
    return New<ContinueBlock>(c, target, value);
  }
  ContinueBlock(const ContinueBlock& m, int) : IrBlock(m, 0), target(m.target), value(m.value) {}
  IrBlock* Clone() const override;
  bool IsContinue() const override { return true; }
  const char* KindName() const override { return "CONTINUE"; }
  int32_t Accept(CodeGenContext& codeGen) override;
};

struct BarrierBlock : IrBlock {
  IrInst* barrier = nullptr;
  BarrierBlock(CompileContext& c, IrInst* instruction);
  static BarrierBlock* ConstructWithInstr(IrInst* instruction, CompileContext& c) {
    return New<BarrierBlock>(c, instruction);
  }
  BarrierBlock(const BarrierBlock& m, int) : IrBlock(m, 0), barrier(m.barrier) {}
  IrBlock* Clone() const override;
  bool IsBarrier() const override { return true; }
  const char* KindName() const override { return "BARRIER"; }
  int32_t Accept(CodeGenContext& codeGen) override;
  virtual void SetBarrierInstr(IrInst* instruction) { barrier = instruction; }
  virtual IrInst* BarrierInstr() const { return barrier; }
};

struct CallBlock : IrBlock {
  SubrEntryBlock* callee = nullptr;
  uint32_t word = 0;
  uint8_t flagByte = 0;
  int32_t index = -1;
  uint32_t word2 = 0;
  uint32_t count = 1;
  uint32_t label = 0;
  uint32_t nesting = 0;  // raised by the caller's when its subroutine is inlined
  CallBlock(CompileContext& c, uint32_t l) : IrBlock(c), label(l) {}
  static CallBlock* ConstructWithId(uint32_t label, CompileContext& c) { return New<CallBlock>(c, label); }
  CallBlock(const CallBlock& m, int) : IrBlock(m, 0), callee(m.callee), label(m.label) {}
  IrBlock* Clone() const override;
  bool IsCallBlock() const override { return true; }
  const char* KindName() const override { return "CALL_BLOCK"; }
  int32_t Accept(CodeGenContext& codeGen) override;
};

template <class T, class... Args>
T* IrBlock::New(CompileContext& c, Args&&... args) {
  return ArenaNew<T>(c.ShaderArena(), c, std::forward<Args>(args)...);
}

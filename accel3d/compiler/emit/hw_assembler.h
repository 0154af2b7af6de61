// The machine-code emitter of the three hardware generations: three code streams (control flow,
// ALU, fetch), the pending clause, its flush with the merge into the previous ALU clause, and the
// ALU operand encoding. Every field of a word goes through the target's codec.
#pragma once

#include <cstdint>

#include "asm_emitter.h"

struct BumpArena;
struct ChipInfoGen1;
struct InstWordCodec;
struct LoopHeaderBlock;

// Growable array of 8- or 16-byte instruction words in an arena.
struct WordBuffer {
  BumpArena* arena = nullptr;
  uint32_t* data = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint32_t itemWords = 2;  // 32-bit words per item

  void Init(BumpArena* a, uint32_t items, uint32_t itemBytes);
  uint32_t* Item(uint32_t i) { return data + i * itemWords; }
  const uint32_t* Item(uint32_t i) const { return data + i * itemWords; }
  void Grow8(uint32_t index);
  void Grow16(uint32_t index);
  // Room for item `count`; answers it.
  uint32_t* AppendSlot();
  void Push(uint32_t lo, uint32_t hi);
  void RemoveAt(uint32_t i);
  void Clear() { count = 0; }
};

// Pending clause kinds.
enum PendingKind : int32_t {
  kPendingNone = 0,
  kPendingAlu = 1,
  kPendingTex = 2,
  kPendingTexType91 = 3,
  kPendingVtx = 4,
  kPendingAuxAlu = 5,
  kPendingGds = 6,
};

// 128 bits: which words of an ALU clause are instruction words.
struct InstrMask {
  uint32_t bits[4] = {};
  void Clear() { bits[0] = bits[1] = bits[2] = bits[3] = 0; }
  bool Test(uint32_t i) const { return i < 128 && ((bits[i / 32] >> (i % 32)) & 1u); }
  void Set(uint32_t i) { if (i < 128) bits[i / 32] |= 1u << (i % 32); }
};

struct HwLiteralSlot {
  uint32_t value;
  int32_t reserved;  // 1: the 0.0 of the graph's fixed-value instruction
};

constexpr uint32_t kConstReadMax = 15;
constexpr uint32_t kStatsWords = 20;
constexpr int32_t kKcacheBase[4] = {128, 160, 256, 288};

struct KcachePlan {
  int32_t mode[4] = {};
  int32_t bank[4] = {};
  int32_t addr[4] = {};
  int32_t indexMode[4] = {};
  int32_t offset[4] = {};
};

struct HwAssembler : AsmEmitter {
  CompileContext* context = nullptr;
  uint8_t wholeQuadMode = 0;
  IrInst* scratchInstr = nullptr;
  IrInst* predicateSetupInstr = nullptr;
  uint32_t groupWords[5][2] = {};
  uint32_t fetchWord[4] = {};
  InstrMask curInstrMask;
  InstrMask prevInstrMask;
  uint8_t declWordEmitted = 0;
  int32_t indexedArrayTotal = 0;
  int32_t prevGroupRegs[5] = {-1, -1, -1, -1, -1};
  int32_t curGroupRegs[5] = {-1, -1, -1, -1, -1};
  int32_t prevGroupChans[5] = {-1, -1, -1, -1, -1};
  int32_t curGroupChans[5] = {-1, -1, -1, -1, -1};
  int32_t fetchInGroup = 0;
  int32_t laneUseMask = 0;
  uint8_t scalarLaneVector = 0;
  int32_t clauseWordCount = -1;
  int32_t clauseInstrCount = -1;
  int32_t aluAddress = 0;
  int32_t fetchAddress = 0;
  uint8_t fetchBlocksValidPixel = 0;
  uint8_t clauseUsesWaterfall = 0;
  int32_t kcacheBank[4] = {};
  int32_t kcacheAddr[4] = {};
  int32_t kcacheMode[4] = {};
  int32_t kcacheIndexMode[4] = {};
  int32_t lastClauseInstrCount = 0;
  int32_t clauseLeadWord = 0;
  uint8_t clauseIndexedConst = 0;
  uint8_t prevClauseIndexedConst = 0;
  int32_t stackMax = 0;
  int32_t stackDepth = 0;
  int32_t pushDepth = 0;
  int32_t stackReserve = 0;
  int32_t pushDepthMax = 0;
  int32_t callDepthMax = 0;
  uint8_t usesCalls = 0;
  int32_t loopCostMax = 0;
  int32_t constReadCount = 0;
  int32_t constReadSel[kConstReadMax] = {};
  int32_t constReadChan[kConstReadMax] = {};
  uint8_t constReadIsValue[kConstReadMax] = {};
  float constReadValue[kConstReadMax] = {};
  int32_t literalCount = 0;
  HwLiteralSlot literalSlots[4] = {};
  int32_t cfMarkA = -1, cfMarkB = -1, cfMarkC = -1, cfMarkD = -1;
  GrowArray* loopStack = nullptr;
  GrowArray* regionStack = nullptr;
  GrowArray* ifStack = nullptr;
  GrowArray* switchJumps = nullptr;
  GrowArray* switchExits = nullptr;
  WordBuffer aluWords, cfWords, fetchWords;
  WordBuffer copyFetchWords, copyAluWords, copyCfWords;
  GrowArray* jumpsToHere = nullptr;
  int32_t pendingKind = kPendingNone;
  uint32_t* stats = nullptr;
  ChipInfoGen1* target = nullptr;
  GrowArray* literalPatchList = nullptr;
  int32_t memExportBase = -1;
  // Where stats points until the compile-output record carries its own block.
  uint32_t statsStore[kStatsWords] = {};
  // Graph counts the program information reads.
  uint32_t aluClauseCount = 0;
  uint32_t aluWordTotal = 0;
  uint32_t aluGroupTotal = 0;

  explicit HwAssembler(ChipInfoGen1* t);
  ~HwAssembler() override = default;
  const InstWordCodec& Codec() const;

  // Interface events.
  bool NeedsRetry() override { return false; }
  void Finish() override;
  void Begin(CodeGenContext* codeGen, uint32_t subShaderIndex, CompileContext* context) override;
  void StartProgram() override;
  void AfterFinish() override {}
  uint32_t CodeSize() override;
  void WriteOutput(uint32_t* outputSlot, uint32_t subShaderIndex) override;
  void EmitJumpTable(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitBufferAccess(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitMemRead(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitMemBarrier(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitDataShareRead(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitDataShareWrite(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitTypedWrite(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitTypedAtomic(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitBufferLoad(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitGlobalDataShare(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitReadLaneMask(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitMemExport(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitBlock(IrBlock* block) override;
  void EmitInstrList(InstrList* list, bool flag) override;
  void EmitInstr(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitRingWrite(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitRingExport(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitInstrA(IrInst* i, uint32_t p, CompileContext& c) override { EmitInstr(i, p, c); }
  void EmitInstrB(IrInst* i, uint32_t p, CompileContext& c) override { EmitInstr(i, p, c); }
  void ReservedInstrEventC(IrInst*, uint32_t, CompileContext&) override {}
  void EmitInstrC(IrInst* i, uint32_t p, CompileContext& c) override { EmitInstr(i, p, c); }
  void EmitVertexFetch(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitSample(IrInst* inst, uint32_t, CompileContext&) override;
  void BeginLoop(IrBlock* block, InstrList* list, CompileContext* context) override;
  void BeginIf(IrBlock* block, InstrList* list, CompileContext* context) override;
  bool EmitShortIf(IrBlock* header, InstrList* list, uint32_t* isContinue, CodeGenContext*, CompileContext*) override;
  void EndIf(IrBlock* block, InstrList* list, CompileContext* context) override;
  void EndIfS() override;
  void BeginSwitch(IrBlock* block, InstrList* list, CompileContext* context) override;
  void EndSwitch(IrBlock* block, InstrList* list, CompileContext* context) override;
  void EndLoop(IrBlock* block, InstrList* list, CompileContext* context) override;
  void AfterLoop(IrBlock* block, InstrList* list, CompileContext* context) override;
  void Break(IrBlock* block, InstrList* list, CompileContext* context) override;
  void Continue(IrBlock* block, InstrList* list, CompileContext* context) override;
  void Barrier(IrBlock* block, InstrList* list, CompileContext* context) override;
  void Call(IrBlock* block, InstrList* list, CompileContext* context) override;
  void SubroutineEntry(IrBlock* block, InstrList* list, CompileContext* context) override;
  void SubroutineExit(IrBlock* block, InstrList* list, CompileContext* context) override;
  void MarkConstantUse(IrInst* inst) override;
  void BeginElse(IrBlock* block, InstrList* list, CompileContext* context) override;
  void ReservedHookA() override {}
  int32_t EmitCondJump(bool invert, int32_t condReg, bool always) override;
  void ReservedHookB() override {}
  void ReservedHookC() override {}
  void ReservedHookD() override {}
  void ReservedHookE() override {}

  // Clause handling.
  void FlushPending();
  void AppendCfWord(uint32_t lo, uint32_t hi);
  void PatchJumpToHere(uint32_t index);
  bool PlanConstantCacheMerge(const uint32_t* prev, const uint32_t* ext, KcachePlan& plan) const;
  static bool KcacheRangesOverlap(int32_t modeA, int32_t bankA, int32_t addrA, int32_t modeB, int32_t bankB,
                                  int32_t addrB);
  static int32_t KcacheLockSize(int32_t mode) { return mode == 0 ? 0 : mode == 1 ? 16 : 32; }
  bool PrevClauseBlocksMerge(const uint32_t* prev) const;
  int32_t HwOpcode(uint32_t irOpcode) const;
  void SetBlockPredicate(InstrList* list, int32_t value);
  // Appends one word to the pending ALU clause (instruction or literal word).
  void AppendAluWord(uint32_t lo, uint32_t hi, bool instruction);

  // Operand encoding.
  int32_t DestRegister(const IrInst* inst);
  void SourceOperand(const IrInst* inst, uint32_t srcIndex, uint32_t channel, int32_t* select, int32_t* outChannel,
                     int32_t* negate);
  bool SourceIndexMode(const IrInst* inst, uint32_t i, int32_t* mode, bool* waterfall);
  void NoteLaneWrite(uint32_t lane, int32_t reg, int32_t chan);
  // Takes the group's lanes for the operation's words, or internal error 3 when one is taken.
  void ClaimLanes(uint32_t lanes, uint32_t op);
  bool WriteLaneDest(uint32_t* w, IrInst* inst, uint32_t lane, bool twoSource, int32_t reserved, bool nameUnwritten);
  static int32_t ReadPortSlot(int32_t* slots, int32_t reg, int32_t chan);
  void AssignBankSwizzles();
  void BindLiterals();
  static bool OpUpdatesPredicate(uint32_t op);
  static bool OpUpdatesExecMask(uint32_t op);
  // A register number the 7-bit field holds, or internal error 3.
  int32_t CheckedRegister(int32_t reg) const;
  // The array-size field of scratch reads and writes: the total of the indexable arrays less one.
  uint32_t ScratchArraySizeField() const;
  void TakeArrayBases(const ShaderGraph* graph);
  // A fresh literal slot for value (reserved 0 or 1), reusing an equal one; -1 when all four are taken.
  int32_t TakeLiteralSlot(uint32_t value, int32_t reserved);
  void RecordConstRead(int32_t select, int32_t chan, bool known, float value);
  // Writes the open group's lane words, fillers and literal words into the pending ALU clause
  // and empties the group; a second close emits nothing.
  void CloseGroup();
  void OpenGroup();
  // One break (1) or continue (2) operation as a group and clause of its own.
  void EmitMaskOpGroup(IrInst* inst, bool isContinue);

  // ALU instruction emission into the open group's lanes.
  void EmitAluOp(IrInst* inst);
  // A reduction over the four vector lanes.
  void EmitDotProduct(IrInst* inst);
  // A pixel kill (IR 116) as compare-kill lanes (kill_emit.cpp); it runs in an ALU clause.
  static bool IsKill(const IrInst* inst);
  void EmitKill(IrInst* inst);
  // 64-bit operations over lane pairs.
  void EmitDoubleOp(IrInst* inst);
  // A source operand into slot 0-2 of word w; abs bits only where the form has them.
  void WriteAluSource(uint32_t* w, uint32_t slot, const IrInst* inst, uint32_t operand, uint32_t component,
                      bool absBits, int32_t* indexMode);
  int32_t OutputModifier(const IrInst* inst) const;
  uint32_t PredicateSelectOf(const IrInst* inst) const;
  // The hardware opcode of an IR opcode, or internal error 13 when the target's row has none.
  uint32_t CheckedHwOpcode(uint32_t irOpcode) const;

  // ---- Control-flow words and stack accounting (cf_words.cpp) ----
  // Case values of one jump table stay below this bound; the tables are sized by them.
  static constexpr uint32_t kMaxCaseValue = 1024;
  void AddStackDepth(int32_t n);
  // Returns the per-loop cost charged for the push.
  int32_t PushStackEntries(int32_t n, bool nested);
  bool StackNearLimit() const;
  void LowerStack(int32_t n);
  int32_t LoopConstant(const LoopHeaderBlock* header);
  uint32_t* LastCfWord();
  int32_t AppendCf(const uint32_t* w);
  int32_t EmitJumpWord();
  void EmitLoopStart(int32_t condReg, bool flagA, bool flagB, bool validPixel);
  int32_t EmitPushWord(bool nested);
  int32_t EndPredicatedClause(int32_t n);
  int32_t EmitElseWord();
  void EmitWaitWord();
  uint32_t MaxPopCount(const uint32_t* word) const;
  void EmitLoopControlWord(uint32_t popCount, bool isContinue);
  int32_t CaseValue(const IrBlock* table, uint32_t i) const;
  int32_t ResidentWaveCount();
  // The graph being emitted; its statistics words count what the emitters produce.
  ShaderGraph& Graph();
  bool ShortensTextureClause(const IrInst* i, const ShaderGraph* g);

  // ---- Structured control flow (cf_emit.cpp) ----
  int32_t RegionTop() const;
  void PopRegion();
  // ceil((stackDepth + stackReserve) / threadsPerGroupUnit).
  int32_t DepthMeasure() const;
  // Fails with `code` at the stack's limit, flattens the region one level below it.
  void DepthCheck(IrBlock* header, uint32_t code);
  void ValidPixelRule(uint32_t* word, const IrBlock* header);
  void ClearGroup();
  void EmitAlone(IrInst* inst);
  void FoldIntoLastClause(uint32_t aluInst);
  void SetCfPatch(uint32_t index, uint32_t target);
  uint32_t TakeLoopBodyStart();
  // Auxiliary instructions writing scratch.w (or pred.x) and reading scratch.w or literals.
  IrInst* NewAuxInstr(uint32_t op, bool toPredicate);
  void AuxScratchSource(IrInst* i, uint32_t k);
  void AuxLiteralSource(IrInst* i, uint32_t k, uint32_t bits);
  IrInst* ReleaseInstr(float f);
  IrInst* CounterInstr(uint32_t op, bool fromScratch);
  IrInst* ExitCountInstr(float v);
  void RemoveCondition(struct IfHeaderBlock* header);
  IrInst* BuildPredicateSet(IrInst* cond, IrBlock* block);
  IrInst* BuildPredicateSetFor(IrInst* cond, IrBlock* block, uint32_t code);
  bool HoistIntoBlock(IrBlock* block, IrInst* inst);
  bool IsShortBlock(IrBlock* block) const;
  IrBlock* ShortIfElseShape(IrBlock* footer);
  IrBlock* ShortIfThenShape(IrBlock* block);
  uint32_t CountLoopBreakBlocks(IrBlock* block);
  int32_t EmitPredicateMove(int32_t r);
  void EmitSpinBarrier(IrInst* barrier);
  // A unit-class-7 operation as one control-flow word.
  void EmitCfOp(IrInst* inst);
  // The scratch register's instruction, made on first use (alu_operands.cpp).
  IrInst* GetScratchInstr();

  // Section ends of the laid-out program in bytes: control flow, ALU, fetch.
  uint32_t sectionEnd[3] = {};

  // ---- Fetch, export, program end and layout ----
  static constexpr uint32_t kFetchWord3 = 0x0DEADFEC;
  // Compiler-core words these emitters read, kept here until the graph carries them.
  struct EmitGraphWords {
    int32_t reductionSize = 0;       // array size of reduction reads
    int32_t gArraySize = 0;          // array size of G-kind memory exports
    uint32_t indexedSlotCount = 0;   // slots a repeated data-share write runs over
    uint32_t ringSize = 0;           // ring-size word of indexed ring exports
    uint8_t markFlag = 0;            // memory exports carry the mark bit
    uint8_t hasMemWrites = 0;
    uint32_t memExportSize = 0;
    uint32_t scratchSize = 0;
    uint32_t resourceWriteMask = 0, resourceWriteMask2 = 0;
    uint32_t residentWaves = 0;
    const int32_t* arrayBase = nullptr;   // base of each indexable array, by register - 1 (set by Begin)
    uint32_t arrayBaseCount = 0;
    const uint32_t* resourceFormat = nullptr;  // format word of each fetch resource record
    uint32_t resourceFormatCount = 0;
    const uint32_t* resourceFlag = nullptr;    // flag word of each random-access resource record
    uint32_t resourceFlagCount = 0;
  } emitWords;
  uint32_t paramExportCount = 0;   // the target's parameter-export count
  int32_t nextParamNumber = 0;     // the compile's next parameter number
  int32_t nextExportSlot = 0;      // the target's next export slot
  uint32_t usedConstBuffers = 0;   // statistics word of constant buffers used
  uint32_t clipMask[2] = {};
  uint32_t fetchClauseStat = 0;    // statistics word 10: vertex fetches counted at classification
  // Immediate-constant memory from the output's allocate callback.
  uint32_t* immConsts = nullptr;
  uint32_t immConstWords = 0;
  // Program sizes: [0] main program, [1] copy program; control flow, ALU end, fetch end.
  uint32_t programSize[2][3] = {};

  int32_t ClauseKindOf(int32_t currentKind, const IrInst* inst, bool count = true);
  int32_t FetchSourceSelect(const IrInst* inst, uint32_t i, uint32_t comp) const;
  int32_t FetchDestSelect(const IrInst* inst, uint32_t i, uint32_t comp) const;
  static uint32_t FetchComponentCount(int32_t sx, int32_t sy, int32_t sz, int32_t sw);
  int32_t ResourceSlot(const IrInst* inst) const;
  void SetMegaFetch(uint32_t* word, uint32_t on, uint32_t count) const;
  uint32_t FetchWordsNeeded(const IrInst* inst) const;
  void TexDestSwizzle(IrInst* inst) const;
  void SetTexIndexModes(const IrInst* inst);
  uint32_t RatInstCode(const IrInst* inst) const;
  static bool IsGradientOpcode(uint32_t op) { return op == 284 || op == 305 || op == 320; }
  static bool IsGatherOpcode(uint32_t op) { return (op >= 306 && op <= 310) || (op >= 321 && op <= 324); }
  // Resource numbers of 256 and more: internal error 5.
  void CheckResource(uint32_t resource) const;
  // Clears fetchWord, sets its fourth word and marks a fetch in the group.
  void StartFetchWord();
  void NoteValidPixelRule(const IrInst* inst);
  int32_t IndexModeOf(const IrInst* inst, uint32_t operand);
  void EmitTexDefaultWord(IrInst* inst, uint32_t src);
  void EmitGradientFetch(IrInst* inst, uint32_t src);
  void EmitSpecialTexFetch(IrInst* inst, uint32_t src);
  void EmitIndexedResourceLoop(IrInst* inst, const uint32_t* word);
  void EmitBufferFetch(IrInst* inst);

  // Exports.
  void BeginExport();
  void AppendExportWord(const uint32_t* w) { AppendCfWord(w[0], w[1]); }
  void EmitExportSelects(uint32_t* w, uint32_t selector, const uint8_t* defaults, bool position);
  void EmitBufferExport(IrInst* inst);
  void EmitStreamOutDecls(int32_t outputReg, int32_t reg, int32_t stream, WordBuffer& cf, WordBuffer& alu);
  // One group of four moves as an ALU clause of its own: component (by + k) % 4 into k.
  void RotateComponents(int32_t reg, uint32_t by, WordBuffer& alu);
  // An output declared on the way goes to the target's output records (the program information's
  // output rows, the geometry copy program's input, the ring item size).
  void AppendOutputDecl(uint32_t index, uint32_t kindWord, uint32_t reg, uint32_t mask, uint32_t index2);
  // The instruction a memory export writes through, or null when the walk reaches none.
  IrInst* MemExportTarget(IrInst* start);

  // Program end.
  void EmitProgramEnd(bool isCopy);
  void EmitZeroPositionExport(bool isCopy);
  void EmitDefaultParamExport(bool isCopy);
  void EmitEmptyMemExport();
  void EmitMemAckWords();
  void EmitComponentMove(int32_t srcSel, int32_t srcChan, int32_t dstReg, int32_t dstChan, bool last,
                         WordBuffer& buffer);
  void CopyImmediateConstants(IrInst* inst);
  // Scalar-lane move of the fog register after IR 179 (kinds 5, 6, 7, 9); IR 365 and 366 on a lane pair.
  int32_t fogRegister = -1;
  void EmitFogMove();
  void EmitPairOp(IrInst* inst);
  // An output the copy program exports: kind, register, component mask and order key.
  struct ExportRecord {
    int32_t kind;
    int32_t reg;
    uint32_t mask;
    int32_t orderKey;
  };
  uint8_t specialPosition[2] = {};
  uint8_t specialPositionsUsed = 0;
  void SortExportRecords(const ExportRecord* records, uint32_t count, bool reorder, bool* hasKind0, bool* hasOther,
                         ExportRecord* sorted);
  // Copy-program pieces.
  void EmitStreamSelect(bool split, uint32_t stream);
  void PatchStreamBranch(uint32_t pushIndex, uint32_t jumpIndex, uint32_t popIndex, uint32_t target);
  void EmitCopyFetchClause(const uint32_t* offsets, uint32_t count, int32_t firstReg, WordBuffer* cfBuffer);
  void EmitCopyPositionExports(const ExportRecord* records, uint32_t count, const int32_t* regs);
  void AppendToCopyCf(const WordBuffer& list);
  // The copy program's streams, position-type exports, parameter exports and their declarations
  // (copy_program.cpp); records are the target's 14-word output declarations.
  static constexpr uint32_t kCopyRecordWords = 14;
  void EmitCopyStream(const uint32_t (*records)[kCopyRecordWords], uint32_t n, uint32_t stream, bool active, bool split);
  void EmitCopyExport(const uint32_t* record, int32_t reg, uint32_t clipIndex, uint32_t stream);
  void EmitCopyStreamOut(const uint32_t* slots, uint32_t count, uint32_t paramBase, int32_t firstReg, uint32_t burst,
                         uint32_t stream, WordBuffer& cfBuffer);
  void EmitCopyOutputs(uint32_t (*records)[kCopyRecordWords], uint32_t count, int32_t firstReg, uint32_t paramIndex,
                       uint32_t distinct, uint32_t stream);

  // ---- Instruction lists inside predicated regions, target-handled and wide operations ----
  // Literal definitions recorded in the compile output, until the graph keeps the count.
  uint32_t literalDefCount = 0;
  // The instruction that sets the predicate from scratch.w at the head of a predicated clause.
  IrInst* PredicateSetupInstr();
  // The region's compare into the predicate as an ALU clause of its own, with its push.
  void EmitRegionPredicate(int32_t region, const IrInst* first);
  void EmitTargetHandled(IrInst* inst);
  // Lane t of a wide operation; after the last of a run its second half goes into lane x alone.
  void EmitWideLaneT(bool last);
  // The two-source opcode: the swapped forms' own, IR 327's by destination, else the row's.
  uint32_t AluOpcodeOf(const IrInst* inst, int32_t destReg);
  // A local-data-share operation in lane x.
  void EmitLdsOp(IrInst* inst);
  // A read of an input parameter (IR 180, 400-402): interpolation across the vector lanes.
  void EmitParamOp(IrInst* inst);
  // The parameter a parameter read names, checked against the select range.
  uint32_t ParamIndexOf(const IrInst* inst);
  // The 64-bit forms on lane pairs other than dmul.
  void EmitDoublePairs(IrInst* inst);
  // Option 99: groups with marked reads of the preceding group read copies made in front of them.
  void CopyMarkedGroupReads(InstrList* list);

  // Layout.
  void LayOutProgram(bool copy);
  void BuildCopyProgram();
  // Gives the region and loop stacks back to their arena, then the assembler when flags bit 0 is set.
  void Destroy(uint32_t flags) override;


 private:
  [[noreturn]] void Missing() const;
  void EmitSeparateAluClause();
  bool TryMergeAluClause();
  void CopyProgram(uint32_t* outputSlot, bool second);
};

// The hardware generations and the IL-output target. Kinds 5-10 are the first generation, 11 and 12
// the second, 13 the third (a second-generation object with its own operations), 14 IL output.
#pragma once

#include <cstdint>

#include "chip_info.h"
#include "program_info.h"

struct InstWordCodec;
struct IrInst;
struct VirtualReg;
struct LiteralPair;
struct IrBlock;

// The program statistics the per-compile reset starts; the rest of the record arrives with the
// program information.
struct ProgramStats {
  uint32_t retryWord;
  int32_t maxInputReg;
  int32_t maxOutputReg;
  int32_t usage4Reg;
  uint32_t maskWord;
  int32_t activeStream;
  uint32_t cfBytes;      // written by the emitter's output step
  uint32_t stackSize;
  uint32_t copyCfBytes;  // the geometry copy program's control flow
};

using DeclRecord = uint32_t[kDeclWords];

struct ChipInfoGen1 : ChipInfo {
  InstWordCodec* codec = nullptr;  // of the program being emitted, in the pass arena; valid only then
  ProgramStats stats{};
  uint32_t exportPairs[16] = {};
  IrInst* exportTable[8] = {};
  // Wavefront-derived emission parameters; the wavefront-64 values until a reset sets them.
  uint32_t threadsPerGroupUnit = 4;
  uint32_t emitParamA = 1;
  uint32_t emitParamB = 4;
  uint32_t emitParamC = 4;
  uint32_t groupsPerUnit = 1;
  uint32_t emitParamD = 2;
  uint32_t emitParamE = 2;
  uint32_t emitParamF = 0;
  uint8_t typedInputUsed = 0;
  uint8_t typedInputUsedX = 0;
  uint8_t shaderFlag = 0;

  // Construction without the tables; the holder loads them once the object is in its slots.
  explicit ChipInfoGen1(CompileContext* c = nullptr);
  virtual void LoadTables(CompileContext& c);

  // Kind tests.
  bool KindIs8Or10() const { return targetKind == 8 || targetKind == 10; }
  bool KindIsBaseFirstGen() const { return targetKind == 5 || targetKind == 6 || targetKind == 7 || targetKind == 9; }
  uint32_t ShaderTypeOf(const CompileContext& c) const;

  // Base operations the hardware answers.
  int32_t StateFlagsAndWidth(int32_t* width, CompileContext& c) override;
  // The ALU word's two-bit result scale holds x0.5, x2 and x4 only (codes -1 to 2).
  bool AcceptsOutputScale(int32_t code, uint32_t irOpcode, CompileContext& c) const override;
  bool OutputScaleEncoding(uint32_t irOpcode, float constant, int32_t* encoding) const override;
  int32_t DriverValueA(CompileContext& c) override;
  int32_t DriverValueB(CompileContext& c) override;
  int32_t DriverSpecialCbSlot(CompileContext& c) override;
  uint32_t ConstBufferCount() const override { return 16; }
  void CheckIlOpcode(uint32_t ilOpcode, CompileContext& c) override;
  void PatchIlTables(CompileContext& c) override;
  void CreateModelAndPolicy(CompileContext& c) override;
  // The hardware assembler (emit/hw_assembler.cpp).
  AsmEmitter* CreateEmitter(CompileContext& c) override;
  void InputDeclWriteMask(uint32_t* mask) const override { *mask = kMaskOnlyX; }
  bool HasReplicatedResult(const IrInst* inst) const override;
  uint32_t OpcodeRowCount() const override { return kOpcodeHwRows; }
  bool InstrQueryA(const IrInst*) const override { return false; }
  bool TakeMaskBit() override;
  void NoteExportSlot(uint32_t slot) override;
  void ResetForCompile(CompileContext& c) override;
  void FirstAttemptReset() override { stats.retryWord = 0; }
  uint32_t WavefrontSize(const ScShaderState* state, CompileContext& c) const override;
  uint32_t RingItemLimit(CompileContext& c) const override;
  int32_t ThreadFlagSelector(uint32_t* selector, uint32_t regKind) const override;
  bool UsesAltEncoding() const override { return KindIs8Or10(); }
  bool HasAltLoadForm() const override {
    return targetKind == 8 || targetKind == 10 || targetKind == 11 || targetKind == 12;
  }
  uint32_t DefaultInstrTag() const override { return 147; }
  bool SupportsInstrClass(uint32_t) const override { return true; }
  bool SupportsIntegerOps() const override { return true; }
  void ReservedHookD() override {}
  void ReservedHookE() override {}
  // Each declaration class gets its own copy of what list 0's declarations read.
  void AfterSsaEntry(ShaderGraph* graph) override;
  bool CapabilityQueryC() const override { return false; }
  bool FoldsConstantsEarly() const override { return false; }
  void IndexedInputSelector(uint32_t* selector, uint32_t index) const override;
  int32_t TypedInputSelector(uint32_t* selector, CompileContext& c) override;
  int32_t FixedInputSelector(uint32_t* selector, CompileContext& c) const override;
  bool UsesFourLaneRanges() const override { return true; }
  bool AllowsOptionalRewrite() const override { return true; }
  bool EmitsProgramEnd() const override { return true; }
  bool SimplifierQueryA() const override { return false; }
  bool SchedulerQueryA() const override { return true; }
  bool SchedulerQueryC() const override { return true; }
  float TrigArgumentScale(float x) const override;
  int32_t FirstFixedRegister() const override { return 1; }
  bool LiteralFitsInline(uint32_t) const override { return false; }
  bool CapabilityQueryD() const override { return false; }
  int32_t CapabilityQueryE() const override { return 0; }
  bool CanApplyClamp(uint32_t opcode) const override;
  // The rewrite hooks the three generations share (chip_rewrite_hooks.cpp).
  void RewriteInstruction(IrInst* instruction, ShaderGraph* graph) override;
  bool RewriteUseLink(IrInst* user, uint32_t slot, IrInst* definition, ShaderGraph* graph) override;
  // The control-flow sub-pipeline's hook: small approved if regions become selects.
  void ControlFlowHook(CompileContext& c) override;
  // Unrolling and if-conversion weigh a block by its memory accesses and its ALU lanes.
  uint32_t BlockCost(const IrBlock* block) const override;
  bool SimplifyIfCondition(IrInst* instruction, ShaderGraph* graph) override;
  void LowerConstIndexedMove(IrInst* user, IrInst* move, ShaderGraph* graph) override;
  int32_t IndexedConstBufferLimit() const override { return 16; }
  bool AcceptsLiteralOperand(uint32_t) const override { return true; }
  bool AcceptsSourceModifier(const IrInst*, uint32_t, uint32_t) const override { return true; }
  // Operand rules (ir_hooks.cpp).
  bool AcceptsSource(const IrInst* inst, uint32_t i, const IrInst* def, bool negate, bool absolute,
                     CompileContext& c) const override;
  bool AcceptsSourceSwizzle(const IrInst* inst, uint32_t i, uint32_t selector) const override;
  bool AllowsInstr(const IrInst* inst) const override;
  void OutputWriteMaskA(uint32_t* mask) const override { *mask = kMaskOnlyX; }
  void OutputWriteMaskB(uint32_t* mask) const override { *mask = kMaskOnlyZ; }
  void OutputWriteMaskC(uint32_t* mask) const override { *mask = kMaskOnlyY; }
  bool ExportModeIsOne(CompileContext& c) const override;
  void TargetValueHook(ConstValue*, CompileContext&) override {}
  bool AllowsConstSourceRebind() const override { return false; }
  bool AllowsConstSourceRebindFixed() const override { return false; }
  // The constants the hardware reads inline get their value records before numbering starts.
  void CreateLiteralRegisters(CompileContext& c) override;
  void InitLiteralRegisters(CompileContext& c) override;
  void RegisterClassRange(int32_t* range, uint32_t regClass, CompileContext& c) override;
  void ReservedRegisterRange(int32_t* range, uint32_t regClass, CompileContext& c) override;
  int32_t HighestExportRegister() const override { return stats.maxOutputReg + 1; }
  int32_t TempRegisterFileSize() const override { return 128; }
  int32_t SecondaryRegisterFileSize() const override { return KindIs8Or10() ? 128 : 0; }
  int32_t DriverReservedRegisters(CompileContext& c) const override;
  int32_t ClauseTempRegisters() const override { return 2; }
  int32_t AllocFreeSlot(int32_t kind, uint32_t restrict, int32_t fallback, bool mayFail, CompileContext& c) override;
  bool SplitBlockAt(ShaderGraph*, IrInst*) override { return false; }
  const OpcodeHwRow* BuiltinOpcodeHwTable(uint32_t* size) const override;
  uint32_t ConstantCacheSetCount() const override { return 2; }
  uint32_t ConstantCacheLineSize() const override { return 32; }
  bool CapabilityQueryF() const override { return true; }
  bool CapabilityQueryG() const override { return true; }
  bool CapabilityQueryH() const override { return KindIs8Or10(); }
  uint32_t GprPoolSize() const override { return KindIs8Or10() ? 4096 : 0; }
  uint32_t IndexedTempOpcode() const override;
  uint32_t StreamCount() const override { return 1; }
  bool HasStreamOutput(CompileContext& c) const override;
  void SetShaderFlagByte(uint8_t value) override { shaderFlag = value; }
  bool ShaderFlagByte() const override { return shaderFlag != 0; }
  void LoadIlOpTable() override;
  // Register allocation of the three generations (regalloc: hw_liveness.cpp, hw_coalesce.cpp,
  // hw_clauses.cpp).
  int32_t TempRegisterLimit(CompileContext& c) const override;
  // A vertex input arrives in a register the fetch program writes: its value is a declaration
  // (IR 159) that PreSchedulePassC gives that register, not a fetch of the shader's own.
  IrInst* CreateVertexFetch(int32_t number, int32_t, CompileContext& c) override;
  // Gives the entry block's fixed-register declarations and input definitions that the IR build
  // left without a register their own physical registers, from FirstFixedRegister up. With a
  // scalar lane it first narrows replicated scalar results to one component.
  void PreSchedulePassC(ShaderGraph* graph) override;
  void ComputeLiveness(RegAssigner* assigner, ShaderGraph* graph, int32_t mode, CompileContext& c) override;
  void BuildInterference(RegAssigner* assigner, ShaderGraph* graph, bool compress, CompileContext& c) override;
  void ComputeLivenessByNumber(ShaderGraph* graph, CompileContext& c, int32_t bitCount) override;
  void CoalesceRegisters(RegAssigner* assigner, ShaderGraph* graph, bool retry, GrowArray* removedA,
                         GrowArray* removedB, IrBlock** blocks, CompileContext& c) override;
  using ChipInfo::MarkPreviousGroupReads;
  void MarkPreviousGroupReads(IrInst* instruction, CompileContext& c) override;
  int32_t LegaliseAluClauses(ShaderGraph* graph, RegAssigner* assigner, int32_t, int32_t) override;
  bool ClauseIsFull(const IrInst* instruction) const override;
  bool InsertSpillCode(ShaderGraph* graph, RegAssigner* assigner) override;
  void InsertSpillCodeIterative(ShaderGraph* graph) override;
  void PairExportWrites(GrowArray* copyGroups, CompileContext& c) override;
  void GroupPixelExports(GrowArray* copyGroups, CompileContext& c) override;
  void GroupIndexedWrites(GrowArray* copyGroups, CompileContext& c) override;
  bool IsRedundantMove(const IrInst* instruction, const ShaderGraph* graph) const override;

  // Operations the generations add.
  virtual bool IsBaseFirstGenKind() const { return KindIsBaseFirstGen(); }
  virtual bool IsLaterKind() const { return targetKind == 8 || targetKind >= 10; }
  virtual void PatchResourceEntries(CompileContext&) {}
  virtual bool NotBaseFirstGenKind() const { return !KindIsBaseFirstGen(); }
  virtual bool HasAluExecMaskOps() const { return false; }
  virtual int32_t SingleActiveStream(ShaderGraph*) { return 0; }
  virtual bool StreamMaskBit(uint32_t, uint32_t) const { return false; }
  virtual void DefineStreamSlots(CompileContext&) {}
  virtual void RecordExportDecl(const uint32_t* words);
  virtual void AddKind6Declaration(uint32_t slot, uint32_t reg, int32_t index, uint32_t writeMask);
  virtual void FixUpPixelInputs(ShaderGraph* graph);
  virtual void AdjustPixelInputA(ShaderGraph*) {}
  virtual void TypedInputSelectorX(uint32_t* selector) { typedInputUsedX = 1; *selector = kSelXXXX; }
  virtual void ReplayStreamOutputs(ShaderGraph*) {}
  virtual const DeclRecord* StreamTable(uint32_t) const { return nullptr; }
  virtual uint32_t StreamEntryCount(uint32_t) const { return 0; }
  virtual int32_t DriverParamA(CompileContext& c) const;
  virtual int32_t DriverParamB(CompileContext& c) const;
  virtual uint32_t MaxPopCount() const { return 7; }
  virtual void DefaultSelectorWord(uint32_t* selector) const { *selector = 0x03000201u; }
  virtual bool PairsConstantReads() const { return targetKind == 10; }
  virtual bool AllowsTwoIndexWriters() const { return KindIsBaseFirstGen(); }
  virtual bool IsKind5Or6Or9() const { return targetKind == 5 || targetKind == 6 || targetKind == 9; }
  virtual bool IsBaseFirstGenKindC() const { return KindIsBaseFirstGen(); }
  virtual void SelectCodec(CompileContext& c);
  virtual bool ExportsSemantic(uint32_t usage) const;
  // A system-value input's register and usage codes into the program statistics (program_info.cpp).
  virtual void RecordSystemInput(IrInst* input, ShaderGraph* graph);
  virtual void FixReplicatedSelector(IrInst*) {}
  virtual void PrepareStreams(CompileContext&) { stats.activeStream = 0; }
  virtual bool HasMegaFetch() const { return true; }
  virtual void ScoreParams(float* params) const;
  virtual bool HasZeroLatencyChain() const { return false; }

  // ---- Program information (program_info.cpp) ----
  ProgramInfoStats info{};
  void WriteProgramInfo(ScCompileOutput* out, uint32_t word, CompileContext& c) override;
  // The usage marks: each sets its bit (or counts) in the usage fields of the compile output.
  void MarkTempUsed(uint32_t n) override;
  void MarkShaderUsageMask(uint32_t n, CompileContext& c) override;
  void MarkFuncUsageBitIndexed(uint32_t index, uint32_t n, CompileContext& c) override;
  void CountFuncUsage(uint32_t k, CompileContext& c) override;
  void MarkFuncUsageBitIndexed2(uint32_t index, uint32_t n, CompileContext& c) override;
  void MarkShaderUsageBit(uint32_t n, CompileContext& c) override;
  void MarkExportPair(uint32_t i, uint32_t j) override;
  void RecordExportDecl(uint32_t index, uint32_t kind, uint32_t reg, uint32_t flag, uint32_t e, uint32_t f,
                        uint32_t g, uint32_t mask, uint32_t index2, uint32_t sel2);
  using ChipInfo::DeclareOutput;
  void DeclareOutput(uint32_t index, uint32_t kind, uint32_t reg, uint32_t mask, uint32_t index2, CompileContext& c);
  // A pinned pixel input gets its input record here: the driver writes the input control of the
  // register it lands in from it.
  void OnPixelInputPinned(IrInst* definition, int32_t physical) override;
  // Below 3.0 a pixel program's interpolated inputs (the fog, the texture coordinates, the two
  // colours) have no declaration that is pinned: each one the program reads gets its input record
  // when it is emitted, in the register the allocator gave it.
  void RecordPlainPixelInput(IrInst* input, ShaderGraph* graph);
  // The pixel-export step's declaration of a special export: a pixel shader's goes to the export
  // records, with the four flag bits as the flag and the words e, f and g.
  void DeclareExport(uint32_t index, int32_t kindWord, uint32_t value, uint32_t selector, uint32_t flagBits,
                     uint32_t mask, uint32_t exportWord, uint32_t channelSelector, ShaderGraph* graph) override;
  // The common step of every hardware generation; answers the record's size for the shader type.
  void CommonProgramInfo(ScCompileOutput* out, uint32_t size, CompileContext& c);
  uint8_t RegCountByte(CompileContext& c) const;
  uint8_t StackUnits(uint32_t depth) const;
  uint32_t MemExportWord(bool memoryBits) const;
  bool ExportsThroughMemory(const ScShaderState* state, CompileContext& c) const override;

  // ---- Fetch-run marking after allocation (fetch_runs.cpp); later kinds only ----
  void LatePassB(ShaderGraph* graph) override;
  // Selection 0 looks at the plain memory path, 1 at the resources that take the memory path.
  bool FetchRunBreakTest(const IrInst* inst, uint32_t selection, const ShaderGraph* graph) const;
  void FetchRunMark(ShaderGraph* graph, uint32_t selection);
  void FetchRunMarkIterative(ShaderGraph* graph, uint32_t selection);
  static void MergeBlockSets(GrowArray* into, const GrowArray* from);

  // ---- IR rules (ir_hooks.cpp) ----
  bool CanApplyOutputShift(int32_t shift, uint32_t opcode, CompileContext& c) const override;
  uint32_t DeclarationOpcode(CompileContext& c) const override;
  // The build's interface instructions are the declarations: their opcode routes an output to the
  // export emission.
  uint32_t InterfaceOpcode(CompileContext& c) const override { return DeclarationOpcode(c); }
  bool SplitLiteral(const uint32_t* values, const void** group, uint32_t selector, CompileContext& c) override;
  // From the driver's state flag byte: the input split, the declaration copies and two state flags.
  void ApplyStateFlags(ShaderGraph* graph) override;
  // The state record's input bases, of the second input view for which 0, the third for which 2.
  int32_t InputBaseA(CompileContext& c, uint32_t which) const override;
  int32_t InputBaseB(CompileContext& c, uint32_t which) const override;
  int32_t InputBaseC(CompileContext& c, uint32_t which) const override;
  uint32_t ExportWriteCount(const ShaderGraph* graph) const override;
  // None for a selector that reads nothing; otherwise the graph's literal, made when missing.
  IrInst* FindLiteralOperand(ShaderGraph* graph, const uint32_t* values, uint32_t* selector) override;
  // The compares of an IL comparison, as the IL-output target builds them: the integer branch
  // carries auxiliary word 6, the float one 0.
  IrInst* BuildIntCompareBranch(uint32_t relation, int32_t reg, uint32_t tableIndex, uint32_t literal, IrBlock* block,
                                CompileContext& c) override;
  using ChipInfo::BuildIntCompareBranch;
  IrInst* BuildFloatCompareBranch(uint32_t relation, int32_t reg1, uint32_t tableIndex1, const uint32_t* token1,
                                  int32_t reg2, uint32_t tableIndex2, const uint32_t* token2, IrBlock* block,
                                  CompileContext& c) override;
  using ChipInfo::BuildFloatCompareBranch;
  void RecordExportInstr(IrInst* inst) override;
  // A colour export, the default one included, takes the export slot of its target and raises the
  // graph's highest render target: the pixel record's export fields name each target from these.
  void OnColorExport(IrInst* inst) override;
  void EnterExportSlot(IrInst* inst, uint32_t slot);
  // The exit block's exports of usage codes 1, 12 and 13 into the program statistics.
  void PreSchedulePassB(ShaderGraph* graph) override;

  // ---- Special pixel inputs (pixel_inputs.cpp); they use none of the target's state ----
  static IrInst* FindUsageDeclaration(uint32_t usage, ShaderGraph* graph, uint8_t* flags);
  static void RedirectRegisterUses(VirtualReg* old, VirtualReg* reg, ShaderGraph* graph, CompileContext& c);
  static void SetUseSelectors(VirtualReg* old, VirtualReg* reg, uint32_t selector, ShaderGraph* graph,
                              CompileContext& c);
  static void SplitDeclaredComponents(IrInst* declaration, VirtualReg* reg, uint32_t mask, uint32_t selector,
                                      ShaderGraph* graph, CompileContext& c);
  static void FixUpWindowPosition(ShaderGraph* graph, CompileContext& c);

  // ---- Prologue and epilogue (prologue_epilogue.cpp) ----
  // The IR build's hook after the IL translation runs the prologue and epilogue work.
  void AfterTranslate(uint32_t shaderType, CompileContext& c) override { BuildPrologueEpilogue(shaderType, c); }
  void BuildPrologueEpilogue(uint32_t kind, CompileContext& c) override;
  void BuildEpilogueHook(ShaderGraph* graph) override;
  void CombinePixelInputs(ShaderGraph* graph);
  // Sets the graph's side-effect flags and binds the resource buffers to the memory exports.
  void ScanSideEffects(CompileContext& c);
  // A pixel shader's usage-18 component leaves its declaration for an input read of its own.
  void SplitUsage18Export(CompileContext& c);

 protected:
  void PatchShiftFlags();
  void PatchWideKindRows();
  void PatchOption9Off(CompileContext& c);
  static int32_t DriverCbEntry(uint32_t i, CompileContext& c);
};

struct ChipInfoGen2 : ChipInfoGen1 {
  static constexpr uint32_t kStreams = 4;
  void RecordSystemInput(IrInst* input, ShaderGraph* graph) override;
  int32_t streamMaxReg[kStreams] = {-1, -1, -1, -1};
  uint32_t streamRegMask[kStreams] = {};
  uint32_t streamsUsed = 0;
  uint32_t streamTables[kStreams][kOutputDeclCount][kDeclWords] = {};
  uint32_t streamEntryCount[kStreams] = {};
  IrInst* streamCounterInstr = nullptr;
  uint8_t intConstBufferUsed = 0;
  uint8_t shaderFlagB = 0;
  uint32_t streamMode = 0;
  GrowArray* lateList = nullptr;  // per compile, in the shader arena

  explicit ChipInfoGen2(CompileContext* c = nullptr);
  void LoadTables(CompileContext& c) override;

  bool KeepsIntConstsInRegisters() const override { return false; }
  void NoteIntConstBufferUsed() override { intConstBufferUsed = 1; }
  bool IntConstBufferUsed() const override { return intConstBufferUsed != 0; }
  int32_t IntConstBufferSlot(CompileContext& c) override;
  int32_t DriverCbSlot0(CompileContext& c) override { return DriverCbEntry(0, c); }
  int32_t DriverCbSlot1(CompileContext& c) override { return DriverCbEntry(1, c); }
  int32_t DriverCbSlot2(CompileContext& c) override { return DriverCbEntry(2, c); }
  int32_t DriverCbSlot3(CompileContext& c) override { return DriverCbEntry(3, c); }
  int32_t DriverCbSlot4(CompileContext& c) override { return DriverCbEntry(3, c); }  // entry 4 is read by none
  int32_t DriverCbSlot5(CompileContext& c) override { return DriverCbEntry(5, c); }
  int32_t DriverCbSlot6(CompileContext& c) override { return DriverCbEntry(6, c); }
  int32_t DriverCbSlot7(CompileContext& c) override { return DriverCbEntry(7, c); }
  int32_t DriverCbSlot8(CompileContext& c) override { return DriverCbEntry(8, c); }
  int32_t DriverCbSlot9(CompileContext& c) override { return DriverCbEntry(9, c); }
  int32_t DriverCbSlot10(CompileContext& c) override { return DriverCbEntry(10, c); }
  int32_t DriverCbSlot11(CompileContext& c) override { return DriverCbEntry(11, c); }
  int32_t DriverCbSlot12(CompileContext& c) override { return DriverCbEntry(12, c); }
  int32_t DriverCbSlot13(CompileContext& c) override { return DriverCbEntry(13, c); }
  int32_t DriverCbSlot14(CompileContext& c) override { return DriverCbEntry(14, c); }
  int32_t DriverCbSlot15(CompileContext& c) override { return DriverCbEntry(15, c); }
  int32_t DriverCbSlot16(CompileContext& c) override { return DriverCbEntry(16, c); }
  void PatchIlTables(CompileContext& c) override;
  void ResetForCompile(CompileContext& c) override;
  uint32_t DriverSlotCount(CompileContext& c) const override;
  bool HasResourceTable() const override { return true; }
  int32_t ThreadFlagSelector(uint32_t* selector, uint32_t regKind) const override;
  bool ThreadFlagUsesThreeComponents() const override { return true; }
  bool UsesAltEncoding() const override { return false; }
  bool HasAltLoadForm() const override { return true; }
  bool SkipsRingReservation() const override { return true; }
  uint32_t ScratchSizeForShader(const ShaderGraph* graph) const override;
  uint32_t ReservedQueryC() const override { return 32; }
  uint32_t ConstBufferWidth() const override { return 256; }
  int32_t FixedInputSelector(uint32_t* selector, CompileContext& c) const override;
  int32_t DefaultLiteralSelectors(uint8_t* bytes) const override;
  int32_t SplatLiteralSelectors(uint8_t* bytes) const override;
  bool BlockBuilderQuery() const override { return true; }
  bool SpecialExportForKind27() const override { return true; }
  float TrigArgumentScale(float x) const override;
  int32_t RegisterQueryA() const override { return 3; }
  bool AcceptsModifierPair(uint32_t a, uint32_t b) const override { return a == 0 && b != 0; }
  bool ExportModeIsThree(CompileContext& c) const override;
  bool StreamFlagsIsOne(CompileContext& c) const override;
  int32_t SecondaryRegisterFileSize() const override { return 128; }
  int32_t RegisterQueryB() const override { return 33; }
  const OpcodeHwRow* BuiltinOpcodeHwTable(uint32_t* size) const override;
  uint32_t ClauseGroupParam() const override { return 16; }
  uint32_t ConstantCacheSetCount() const override { return 4; }
  bool CapabilityQueryH() const override { return true; }
  uint32_t GprPoolSize() const override { return 8192; }
  void AppendLateList(uintptr_t item) override;
  uint32_t LateListCount() const override;
  uint32_t StreamCount() const override { return kStreams; }
  void MarkStreamUsed(uint32_t stream) override { if (stream < 32) streamsUsed |= 1u << stream; }
  bool StreamUsed(uint32_t stream) const override { return stream < 32 && ((streamsUsed >> stream) & 1u); }
  void SetShaderFlagByteB(uint8_t value) override { shaderFlagB = value; }
  bool IsOpcode259(uint32_t opcode) const override { return opcode == 259; }
  uint32_t SpecialComponentIndex() const override { return 3; }

  bool IsBaseFirstGenKind() const override { return false; }
  bool IsLaterKind() const override { return true; }
  bool StreamMaskBit(uint32_t stream, uint32_t bit) const override;
  const DeclRecord* StreamTable(uint32_t stream) const override;
  uint32_t StreamEntryCount(uint32_t stream) const override;
  bool PairsConstantReads() const override { return true; }
  bool AllowsTwoIndexWriters() const override { return false; }
  bool IsKind5Or6Or9() const override { return false; }
  bool IsBaseFirstGenKindC() const override { return false; }
  void SelectCodec(CompileContext& c) override;
  bool ExportsSemantic(uint32_t usage) const override;
  void ScoreParams(float* params) const override;
  bool HasZeroLatencyChain() const override { return true; }
  virtual int32_t InputSourceRegNumber(uint32_t a, uint32_t b, uint32_t c);
  // Loads the components (one flag byte each) of an input into dest before the instruction; the
  // last load made (input_loads.cpp).
  virtual IrInst* BuildInputLoad(VirtualReg* dest, VirtualReg* input, VirtualReg* source, uint32_t components,
                                 bool fixed, IrInst* before, CompileContext& c);
  // The pipeline does not call it (stream_slots.cpp).
  virtual void BuildGeometryEpilogue(CompileContext& c);
  // A pinned pixel input that needs the special path is loaded at the end of the entry block
  // (input_loads.cpp). Not yet called by the pinning step: until the input's uses are moved to
  // the loads, reads in the entry block and after it would see different values.
  void LoadSpecialInput(IrInst* declaration, int32_t value, CompileContext& c) override;

  // ---- Program information (program_info.cpp) ----
  void WriteProgramInfo(ScCompileOutput* out, uint32_t word, CompileContext& c) override;
  uint32_t FpModeWord(CompileContext& c) const;
  void WriteResourceSlotWords(uint32_t* slots, uint32_t* copied, CompileContext& c) const;

  // ---- IR rules (ir_hooks.cpp) ----
  bool CanApplyOutputShift(int32_t shift, uint32_t opcode, CompileContext& c) const override;
  int32_t SingleActiveStream(ShaderGraph* graph) override;
  int32_t StreamRegister(uint32_t stream, CompileContext& c) const override;
  void ResetStreamTable(CompileContext& c) override;
  // The later generations' own pixel-input form (input_loads.cpp).
  void FixUpPixelInputs(ShaderGraph* graph) override;
  // The exit block's memory-type exports become stores into the data share (stream_slots.cpp).
  void DefineStreamSlots(CompileContext& c) override;
  // The reset has chosen the active stream from the state record; the stream preparation keeps it.
  void PrepareStreams(CompileContext&) override {}
};

struct ChipInfoGen3 : ChipInfoGen2 {
  explicit ChipInfoGen3(CompileContext* c = nullptr);

  void PatchIlTables(CompileContext& c) override;
  void CreateModelAndPolicy(CompileContext& c) override;
  void ResetForCompile(CompileContext& c) override;
  bool ReservedCapabilityA() const override { return true; }
  bool UsesFourLaneRanges() const override { return false; }
  bool IsOpcode259(uint32_t) const override { return false; }
  bool CapabilityQueryI() const override { return true; }
  uint32_t SpecialComponentIndex() const override { return 2; }
  bool HasAluExecMaskOps() const override { return true; }
  uint32_t MaxPopCount() const override { return 3; }
  void SelectCodec(CompileContext& c) override;
  bool HasMegaFetch() const override { return false; }
};

// The IL-output target (target/chip_il.cpp): the optimised, allocated IR goes back out as IL
// records, one instruction per group, with no codec and no program-information record.
struct ChipInfoIl : ChipInfo {
  explicit ChipInfoIl(CompileContext* c = nullptr);
  // The holder loads the tables once the object is in its slots.
  void LoadTables(CompileContext& c);
  void ResetForCompile(CompileContext& c) override;
  bool LitHasOneSource() const override { return true; }
  // The IL target's rewrite hooks: fewer rules than the hardware ones (chip_rewrite_hooks.cpp).
  void RewriteInstruction(IrInst* instruction, ShaderGraph* graph) override;
  bool RewriteUseLink(IrInst* user, uint32_t slot, IrInst* definition, ShaderGraph* graph) override;
  bool ScaleFoldOfMulAllowed() const override { return true; }
  // One class of 4,096 registers from register 0: the IL consumer assigns the real ones.
  int32_t TempRegisterLimit(CompileContext&) const override { return kIlRegisterCount; }
  int32_t TempRegisterFileSize() const override { return kIlRegisterCount; }
  uint32_t UsableRegisterCount(CompileContext&) const override { return kIlRegisterCount; }
  // The IL consumer places constants itself: a literal keeps the number it has.
  int32_t AllocFreeSlot(int32_t, uint32_t, int32_t fallback, bool, CompileContext&) override { return fallback; }
  // IL output carries no program-information record.
  void WriteProgramInfo(ScCompileOutput*, uint32_t, CompileContext&) override {}
  static constexpr int32_t kIlRegisterCount = 4096;

  void CreateModelAndPolicy(CompileContext& c) override;
  void LoadIlOpTable() override;
  const OpcodeHwRow* BuiltinOpcodeHwTable(uint32_t* size) const override;
  // The IL emitter (emit/il_emitter.cpp).
  AsmEmitter* CreateEmitter(CompileContext& c) override;
  void InputDeclWriteMask(uint32_t* mask) const override { *mask = kMaskOnlyX; }
  void OutputWriteMaskA(uint32_t* mask) const override { *mask = kMaskOnlyX; }
  bool HasReplicatedResult(const IrInst* inst) const override;
  uint32_t OpcodeRowCount() const override { return kOpcodeHwRows; }
  bool InstrQueryA(const IrInst* inst) const override;
  void NoteExportSlot(uint32_t slot) override;
  bool SupportsInstrClass(uint32_t) const override { return true; }
  bool AcceptsLiteralOperand(uint32_t) const override { return true; }
  bool AcceptsSourceModifier(const IrInst*, uint32_t, uint32_t) const override { return true; }
  bool AllowsInstr(const IrInst* inst) const override;
  bool SupportsIntegerOps() const override { return true; }
  bool AllowsOptionalRewrite() const override { return true; }
  bool SchedulerQueryA() const override { return true; }
  bool SchedulerQueryB() const override { return true; }
  bool OpcodeTableQuery() const override { return true; }
  bool MarksExportsFinal() const override { return false; }
  bool CapabilityQueryD() const override { return false; }
  bool CapabilityQueryC() const override { return false; }
  bool SplitBlockAt(ShaderGraph*, IrInst*) override { return false; }
  int32_t CreateSpecialInputReg(uint32_t index, CompileContext&) override { return index >= 3 && index <= 5; }
  void IndexedInputSelector(uint32_t* selector, uint32_t index) const override;
  int32_t TypedInputSelector(uint32_t* selector, CompileContext&) override { *selector = kSelZZZZ; return 0; }
  int32_t FixedInputSelector(uint32_t* selector, CompileContext&) const override { *selector = kSelWWWW; return 0; }
  void EnsureDefaultExport(void*, ShaderGraph*, CompileContext&) override {}
  void ReservedHookD() override {}
  void ReservedHookE() override {}
  void TargetValueHook(ConstValue*, CompileContext&) override {}
  void PreSchedulePassA(ShaderGraph*) override {}
  void PreSchedulePassB(ShaderGraph*) override {}
  // The entry block's IR 159 declarations become kind-6 export declarations.
  void PreSchedulePassC(ShaderGraph* graph) override;
  // Kind 0 shares index loads under option 68; kind 2 guards the emits of a geometry program whose
  // emits stand inside an if or a loop with the running output offset.
  void BuildPrologueEpilogue(uint32_t kind, CompileContext& c) override;
  // The IR build's hook after translation: the prologue and epilogue work.
  void AfterTranslate(uint32_t shaderType, CompileContext& c) override { BuildPrologueEpilogue(shaderType, c); }
  // The emit-limit rewrite of stream-output geometry programs (target/emit_limit.cpp).
  void EmitLimitRewrite(uint32_t stride, CompileContext& c);
  IrBlock* GuardEmit(IrInst* emit, IrBlock* block, VirtualReg* offset, VirtualReg* reached, uint32_t stride,
                     uint32_t limit, CompileContext& c);
  void CreateLiteralRegisters(CompileContext&) override {}
  void InitLiteralRegisters(CompileContext& c) override;
  bool LiteralFitsInline(uint32_t) const override { return false; }
  int32_t CapabilityQueryE() const override { return 0; }
  int32_t FirstFixedRegister() const override { return 1; }
  bool CanApplyOutputShift(int32_t shift, uint32_t opcode, CompileContext& c) const override;
  bool AcceptsSourceSwizzle(const IrInst* inst, uint32_t i, uint32_t selector) const override;
  bool ConstantFoldHook(IrInst*, CompileContext&) override { return false; }
  bool AcceptsSource(const IrInst* inst, uint32_t i, const IrInst* def, bool negate, bool absolute,
                     CompileContext& c) const override;
  bool ExportModeIsOne(CompileContext& c) const override;
  bool HasStreamOutput(CompileContext& c) const override;
  uint32_t DeclarationOpcode(CompileContext& c) const override { return ExportModeIsOne(c) ? 272 : 47; }
  // The records come from the driver's allocate callback and go to the caller through its record.
  void* AllocProgramBuffer(uint32_t size, uint32_t kind, bool secondProgram, CompileContext& c) override;
  // Outputs are written by the declaration's move, which the IR-to-IL table turns back into IL.
  uint32_t InterfaceOpcode(CompileContext& c) const override { return DeclarationOpcode(c); }

  // The target's own operations. The appends fail the compile with 13 once their table is full.
  void AppendExportDecl(uint32_t index, uint32_t kind, uint32_t reg, uint32_t flag, uint32_t e, uint32_t f,
                        uint32_t mask, uint32_t index2, uint32_t sel2, CompileContext& c);
  void AppendOutputDecl(uint32_t index, uint32_t kind, uint32_t reg, uint32_t flag, uint32_t mask, uint32_t index2,
                        CompileContext& c);
  void AddKind6Declaration(uint32_t slot, uint32_t reg, uint32_t index, uint32_t writeMask, CompileContext& c);
  // A special export's declaration: the export records for a pixel shader, the output records otherwise.
  void DeclareExport(uint32_t index, int32_t kindWord, uint32_t value, uint32_t selector, uint32_t flagBits,
                     uint32_t mask, uint32_t exportWord, uint32_t channelSelector, ShaderGraph* graph) override;
  // Whether the literal needs no constant: all used components the same float 0.0 or 1.0.
  bool SplitLiteral(const LiteralPair* pairs, int32_t* inlineValue, uint32_t selector) const;
  // No literal groups: every float literal is an ordinary constant, which the emitter pools or
  // turns into the constant 0.0 and 1.0 sources.
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  // None for a selector that reads nothing; otherwise the graph's literal, made when missing.
  IrInst* FindLiteralOperand(ShaderGraph* graph, const uint32_t* values, uint32_t* selector) override;
  bool TranslatesComparesToBranches() const override { return true; }
  // An integer compare of a register with a literal into a new temporary's x, appended to the
  // block, and the branch on it (returned, not inserted). Relations 2 and 3 swap the operands.
  IrInst* BuildIntCompareBranch(uint32_t relation, int32_t reg, uint32_t tableIndex, uint32_t literal, IrBlock* block,
                                CompileContext& c) override;
  using ChipInfo::BuildIntCompareBranch;
  // The float form: two registers, each with the IL source token's modifiers (null: none), the
  // result in w and the branch reading .wwww.
  IrInst* BuildFloatCompareBranch(uint32_t relation, int32_t reg1, uint32_t tableIndex1, const uint32_t* token1,
                                  int32_t reg2, uint32_t tableIndex2, const uint32_t* token2, IrBlock* block,
                                  CompileContext& c) override;
  using ChipInfo::BuildFloatCompareBranch;
};

// The limit fields a target's constructor sets, as one row per target.
struct TargetLimits {
  uint32_t registerBankCount, schedLaneParam, boolConstLimit, emitBlockLimit, depthBound, intConstLimit;
  uint32_t slotRegLimit, retryBudget, maxInputRegs, FetchDepthLimit;
  int32_t outputShiftMin, outputShiftMax;
};
void ApplyLimits(ChipInfo& target, const TargetLimits& limits);

// The compare-and-branch bodies every target shares: the compare (relations 0-5; 2 and 3 swap the
// operands) is appended to the block into a new temporary, the ifc on it is returned, not inserted.
IrInst* BuildIntCompareAndBranch(uint32_t relation, int32_t reg, uint32_t tableIndex, uint32_t literal,
                                 uint32_t branchWord, IrBlock* block, CompileContext& c);
IrInst* BuildFloatCompareAndBranch(uint32_t relation, int32_t reg1, uint32_t tableIndex1, const uint32_t* token1,
                                   int32_t reg2, uint32_t tableIndex2, const uint32_t* token2, IrBlock* block,
                                   CompileContext& c);

// The hardware targets' model and policy, stored in the target as each is made.
void CreateGen1ModelAndPolicy(ChipInfo& target, CompileContext& c, bool gen3Model);

// Before scheduling on targets with a scalar lane (scalar_writes.cpp): a scalar-lane result
// replicated to several components is written to its first one, and its readers read that one.
void NarrowReplicatedScalarWrites(ShaderGraph* graph, CompileContext& c);
// 0.0 and 1.0 become literals of their own for value numbering (both hardware and IL targets).
void MarkOwnLiteralConstants(CompileContext& c);

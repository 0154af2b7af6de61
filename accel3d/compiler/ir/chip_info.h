// The target description base: every machine question of the compiler goes through one of these
// operations, a feature bit, a capability flag or a limit field. The generations, their holders and
// the opcode tables live in the target stage; the base stays here because every stage asks it.
#pragma once

#include <cstdint>

#include "compile_context.h"

struct ScShaderState;
struct ShaderGraph;
struct ComponentValues;
struct IrInst;
struct ConstValue;
struct AluGroupModel;
struct SchedPolicy;
struct AsmEmitter;
struct IlExpansionProgram;
struct IrBlock;
struct RegAssigner;
struct GrowArray;

constexpr uint32_t kOpcodeHwRows = 473;  // one per IR opcode
constexpr uint32_t kIlOpRows = 399;      // one per IL opcode
constexpr uint32_t kIlRegTypeRows = 64;  // IL register types 0-63
constexpr uint32_t kExportDeclCount = 64;
constexpr uint32_t kOutputDeclCount = 48;
constexpr uint32_t kDeclWords = 14;

// Opcode property row: what the hardware does with one IR opcode.
struct OpcodeHwRow {
  uint32_t flags;
  uint32_t extra;
  uint32_t irOpcode;
  int32_t hwOpcode;  // -1: no single instruction
  uint32_t unitClass;
};
static_assert(sizeof(OpcodeHwRow) == 20);

// Property flag bits the compiler reads by name.
enum OpcodeHwFlag : uint32_t {
  kHwCommutative = 1u << 0,
  kHwAlu = 1u << 1,
  kHwScalarLane = 1u << 2,
  kHwDotFamily = 1u << 6,
  kHwNotPlainAlu = 1u << 7,
  kHwReplicated = 1u << 8,
  kHwDouble = 1u << 9,
  kHwIntegerResult = 1u << 14,
  kHwConversionResult = 1u << 15,
  kHwFloatMode = 1u << 18,
};

// Target flag-word (capabilityFlags) bit: results of scalar-lane opcodes must come from one lane.
constexpr uint32_t kTargetFlagScalarLane = 0x10;

// IL opcode row: how the IL reader turns one IL opcode into IR.
struct IlOpRow {
  uint32_t irOpcode;     // direct translations (category 5)
  uint32_t operandWord;  // bits 0-15 source count, bit 16 destination, bits 20-22 operand flags
  uint32_t category;     // 5 direct, 6 expansion program, others the reader's own code
  const IlExpansionProgram* expansion;
};

enum IlCategory : uint32_t { kIlCatDirect = 5, kIlCatExpansion = 6 };

// One {IL register type, register type} pair of an activation map; -1: not accepted.
struct IlRegTypePair {
  int32_t ilType;
  int32_t regType;
};

// Selector words, byte i = position i.
constexpr uint32_t kSelXXXX = 0x00000000u;
constexpr uint32_t kSelYYYY = 0x01010101u;
constexpr uint32_t kSelZZZZ = 0x02020202u;
constexpr uint32_t kSelWWWW = 0x03030303u;
// Write-mask words (0 written, 1 not).
constexpr uint32_t kMaskOnlyX = 0x01010100u;
constexpr uint32_t kMaskOnlyY = 0x01010001u;
constexpr uint32_t kMaskOnlyZ = 0x01000101u;
constexpr uint32_t kMaskOnlyW = 0x00010101u;
constexpr uint32_t kMaskAll = 0x00000000u;

struct ChipInfo {
  const IlRegTypePair* ilRegTypeMap = nullptr;  // of the active shader type; null until one is activated
  uint32_t capabilityFlags = 0;
  // Feature word: 0x8 constant buffers are read as buffers, 0x10 scalar-lane narrowing applies.
  uint32_t featureWord = 0;
  IlOpRow ilOpTable[kIlOpRows] = {};
  OpcodeHwRow* opcodeHwTable = nullptr;  // working copy from the driver's allocator
  uint32_t registerBankCount = 1;
  uint32_t schedLaneParam = 0;
  uint32_t depthBound = 0;
  uint32_t intConstLimit = 0;
  uint32_t slotRegLimit = 0;
  uint32_t boolConstLimit = 0;
  uint32_t retryBudget = 512;  // also the program size limit of one unrolling pass
  int32_t highestCounterValue = 255;  // of loops whose counter indexes registers
  uint32_t emitBlockLimit = 0;
  uint32_t maxInputRegs = 0;
  uint32_t FetchDepthLimit = 0;
  int32_t outputShiftMin = 0;
  int32_t outputShiftMax = 0;
  uint32_t resourceSlotCount = 0;
  struct AluGroupModel* aluGroupModel = nullptr;
  struct SchedPolicy* schedPolicy = nullptr;
  uint32_t exportDecls[kExportDeclCount][kDeclWords] = {};
  uint32_t outputDecls[kOutputDeclCount][kDeclWords] = {};
  uint32_t outputDeclCount = 0;
  uint32_t exportDeclCount = 0;
  uint32_t exportSlotMask = 0;
  uint32_t freeBoolSlots[8] = {};
  uint32_t freeSlotRegs[8] = {};
  uint32_t freeIntSlots[8] = {};
  int32_t nextSlotCursorSlot = 0;
  int32_t nextSlotCursorBool = 0;
  int32_t nextSlotCursorInt = 0;
  uint32_t featureBits[(kOptionCount + 31) / 32] = {};
  uint32_t targetKind = 0;
  // The create record's limits; stored for the driver, read by no phase.
  uint32_t vertexLimit = 0;
  uint32_t pixelLimit = 0;
  // The compile context of the handle, for the operations that must fail without one in hand.
  CompileContext* context = nullptr;

  ChipInfo() = default;
  explicit ChipInfo(CompileContext& c) : context(&c) {}
  ChipInfo(const ChipInfo&) = delete;
  ChipInfo& operator=(const ChipInfo&) = delete;
  virtual ~ChipInfo() = default;

  // ---- Non-virtual members ----
  void InitFeatures();
  void SetFeature(uint32_t n, bool on = true);
  void ClearFeature(uint32_t n) { SetFeature(n, false); }
  bool FeatureOn(uint32_t n) const { return n < kOptionCount && ((featureBits[n / 32] >> (n % 32)) & 1u); }
  // The scheduling policy's special group definitions: its fetch-like instructions, whose phi
  // copies start an ALU group (sched/sched_policy.cpp). False without a policy.
  bool IsSpecialGroupDef(const IrInst* instruction) const;
  void ClearRegKindBit(uint32_t kind, uint32_t n, CompileContext& c);
  static int32_t FindNextSetBit(const uint32_t* set, int32_t start, int32_t step);
  static bool CompileInputBit(uint32_t n, CompileContext& c);
  // The driver's state record of the compile (third input view); a zeroed record when there is none.
  static const ScShaderState& StateRecord(const CompileContext& c);
  // Word w (0-4) of the state record's stream-output declaration i; 0 beyond the count.
  static uint32_t StreamOutDeclWord(uint32_t i, uint32_t w, const CompileContext& c);
  // Row n of the working property table, null beyond the table or before it is loaded.
  const OpcodeHwRow* HwRow(uint32_t opcode) const;
  const IlOpRow* IlRow(uint32_t ilOpcode) const { return ilOpcode < kIlOpRows ? &ilOpTable[ilOpcode] : nullptr; }
  void SetIlRow(uint32_t ilOpcode, uint32_t category, uint32_t irOpcode, const IlExpansionProgram* program);
  void SetIlProgram(uint32_t ilOpcode, const IlExpansionProgram* program);
  // An operation whose body the selected target does not have: internal code 14.
  [[noreturn]] void Unimplemented() const;

  // ---- Virtual operations, in the order of the base table ----
  // Driver state and constant buffers.
  virtual int32_t StateFlagsAndWidth(int32_t* width, CompileContext&) { *width = -1; return -1; }
  virtual int32_t DriverValueA(CompileContext&) { return -1; }
  virtual int32_t DriverValueB(CompileContext&) { return -1; }
  virtual int32_t DriverSpecialCbSlot(CompileContext&) { return -1; }
  virtual bool KeepsIntConstsInRegisters() const { return true; }
  virtual void NoteIntConstBufferUsed() {}
  virtual bool IntConstBufferUsed() const { return false; }
  virtual int32_t IntConstBufferSlot(CompileContext&) { return -1; }
  virtual uint32_t ConstBufferCount() const { return 0; }
  virtual int32_t DriverCbSlot0(CompileContext&) { return -1; }
  virtual int32_t DriverCbSlot1(CompileContext&) { return -1; }
  virtual int32_t DriverCbSlot2(CompileContext&) { return -1; }
  virtual int32_t DriverCbSlot3(CompileContext&) { return 0; }
  virtual int32_t DriverCbSlot4(CompileContext&) { return 0; }
  virtual int32_t DriverCbSlot5(CompileContext&) { return 0; }
  virtual int32_t DriverCbSlot6(CompileContext&) { return 1; }
  virtual int32_t DriverCbSlot7(CompileContext&) { return -1; }
  virtual int32_t DriverCbSlot8(CompileContext&) { return -1; }
  virtual int32_t DriverCbSlot9(CompileContext&) { return -1; }
  virtual int32_t DriverCbSlot10(CompileContext&) { return -1; }
  virtual int32_t DriverCbSlot11(CompileContext&) { return -1; }
  virtual int32_t DriverCbSlot12(CompileContext&) { return -1; }
  virtual int32_t DriverCbSlot13(CompileContext&) { return -1; }
  virtual int32_t DriverCbSlot14(CompileContext&) { return -1; }
  virtual int32_t DriverCbSlot15(CompileContext&) { return -1; }
  virtual int32_t DriverCbSlot16(CompileContext&) { return -1; }
  virtual uint32_t ReservedQueryA() const { return 32; }
  virtual bool ReservedQueryB(uint32_t, uint32_t, uint32_t) const { return false; }
  virtual void ReservedHookA(uint32_t, uint32_t, uint32_t, uint32_t) {}
  // IL translation and IR building.
  virtual void CheckIlOpcode(uint32_t /*ilOpcode*/, CompileContext&) {}
  virtual void PatchIlTables(CompileContext&) {}
  virtual void BuildPrologueEpilogue(uint32_t /*kind*/, CompileContext&) {}
  virtual void ExpandIlMacro(IrInst*, CompileContext&) {}
  // A fixed input declaration that needs the special path is loaded into a temporary pinned to value.
  virtual void LoadSpecialInput(IrInst* /*declaration*/, int32_t /*value*/, CompileContext&) {}
  virtual void AfterDominators(ShaderGraph*) {}
  virtual void CreateModelAndPolicy(CompileContext&) { Unimplemented(); }
  virtual void InputDeclWriteMask(uint32_t* mask) const { *mask = kMaskOnlyW; }
  virtual int32_t BuildFloatCompareBranch(IrInst*, CompileContext& c);
  virtual int32_t BuildIntCompareBranch(IrInst*, CompileContext& c);
  // The compare-and-branch of an IL if from its operand registers (IL register number, IL type
  // and source token each): the compare goes to the end of the block and the branch comes back.
  // None on a target without its own builder.
  virtual IrInst* BuildFloatCompareBranch(uint32_t /*relation*/, int32_t, uint32_t, const uint32_t*, int32_t, uint32_t,
                                          const uint32_t*, IrBlock*, CompileContext&) {
    return nullptr;
  }
  virtual IrInst* BuildIntCompareBranch(uint32_t /*relation*/, int32_t, uint32_t, uint32_t /*literal*/, IrBlock*,
                                        CompileContext&) {
    return nullptr;
  }
  // Whether the translator turns an IL comparison into this target's compare-and-branch. Only the
  // IL-output target does: its records carry the compare and the ifc back as IL, while the
  // hardware targets' control flow and passes work on the one compare test IfCompareOpcode names.
  virtual bool TranslatesComparesToBranches() const { return false; }
  virtual bool AcceptsRegisterNumber(int32_t) const { return true; }
  virtual int32_t CanonicalRegisterNumber(int32_t n, int32_t) const { return n; }
  virtual bool HasReplicatedResult(const IrInst*) const { return false; }
  virtual void AfterEmitCode(CompileContext&) {}
  virtual void ReservedHookB() {}
  virtual uint32_t OpcodeRowCount() const { return kOpcodeHwRows; }
  virtual bool InstrQueryA(const IrInst*) const { Unimplemented(); }
  virtual bool TakeMaskBit() { return false; }
  virtual bool InstrQueryB(const IrInst*) const { return false; }
  virtual void TranslateDeclaration(IrInst*, CompileContext& c) { c.Fail(kIcNoTableEntry); }
  virtual IrInst* CreateDeclInstr(uint32_t number, CompileContext& c);
  virtual void ReservedHookC() {}
  virtual void DeclareOutput(IrInst*, int32_t /*reg*/, CompileContext&) {}
  virtual void RecordStreamOutput(IrInst*, CompileContext&) {}
  virtual uint32_t IlTokenShaderType(const void*, uint32_t token) const { return (token >> 16) & 0xFFu; }
  virtual uint32_t IlTokenShaderTypeDefault(uint32_t token) const { return IlTokenShaderType(nullptr, token); }
  virtual void NoteExportSlot(uint32_t) {}
  // The per-compile reset, run for each sub-shader.
  virtual void ResetForCompile(CompileContext& c);
  virtual void AfterFinishProgram(CompileContext&) {}
  virtual AsmEmitter* CreateEmitter(CompileContext&) { Unimplemented(); }
  // Program memory from the driver's program-allocation callback; null when refused. The handle
  // has no such callback yet, so the base refuses.
  // Two constant-cache banks whose locked ranges meet in one clause (program information).
  virtual void MarkExportPair(uint32_t, uint32_t) {}
  // The machine code's memory, from the driver's program-allocation callback (program_buffer.cpp).
  virtual void* AllocProgramBuffer(uint32_t size, uint32_t, bool secondProgram, CompileContext& c);
  virtual struct AluGroupModel* AluGroupModel() const { return aluGroupModel; }
  // The rewrite hooks of the control-flow sub-pipeline; every concrete target binds its own
  // bodies of the first two (hardware ones in opt/target_hooks.cpp).
  virtual void RewriteInstruction(IrInst*, ShaderGraph*) { Unimplemented(); }
  virtual bool RewriteUseLink(IrInst* /*user*/, uint32_t /*slot*/, IrInst* /*definition*/, ShaderGraph*) {
    Unimplemented();
  }
  virtual bool SimplifyIfCondition(IrInst*, ShaderGraph*) { return false; }
  virtual void LowerConstIndexedMove(IrInst* /*user*/, IrInst* /*move*/, ShaderGraph*) {}
  // Selector and constant questions of the rewrite rules: every target takes every selector and
  // knows no constant-class stand-in for a value.
  virtual bool AcceptSwizzle(uint32_t /*selector*/, bool /*constantVariant*/) const { return true; }
  virtual IrInst* FindEquivalentConst(const IrInst*, ShaderGraph*) const { return nullptr; }
  virtual bool ScaleFoldOfMulAllowed() const { return false; }
  // Whether min/max of a clamp pattern may become a clamped move, and max(-x, x) a magnitude.
  virtual bool SupportsClamp() const { return true; }
  virtual bool SupportsAbsMinMax() const { return true; }
  // The opcode has a single hardware instruction in the working property table.
  bool HasHardwareOpcode(uint32_t opcode, CompileContext&) const { return HasHwOpcode(opcode); }
  // Three-component selectors of a dot-product operand: every target takes them.
  bool AcceptsTripleSelect(uint32_t) const { return true; }
  bool AcceptsTripleSelectAlt(uint32_t) const { return true; }
  // A multiply of IR 183 may fuse into IR 262: second and third generation only, unscaled and
  // with option 168 off.
  bool AllowsMadVariant(int32_t outputScale, bool option168Off) const {
    return targetKind >= 11 && targetKind <= 13 && outputScale == 0 && option168Off;
  }
  // Register numbers of type 66 below this may be lowered to constant-indexed loads.
  virtual int32_t IndexedConstBufferLimit() const { return 0; }
  // A register number of the type for a new literal; negative when none is left.
  virtual int32_t ReserveRegister(int32_t type, uint32_t restrict, int32_t fallback, uint32_t mode, CompileContext& c);
  // The if-arm swap every target runs after allocation (target/if_arm_swap.cpp).
  virtual void LatePassA(ShaderGraph* graph);
  virtual uint32_t WavefrontSize(const ScShaderState*, CompileContext&) const { return 0; }
  virtual uint32_t DriverSlotCount(CompileContext&) const { return 1; }
  virtual void ControlFlowHook(CompileContext&) {}
  virtual void ControlFlowHookPixel(ShaderGraph*) {}
  virtual void ControlFlowHookType3(ShaderGraph*) {}
  virtual uint32_t RingItemLimit(CompileContext&) const { return 0; }
  virtual bool HasResourceTable() const { return false; }
  virtual void LoadResourceMask(CompileContext&) {}
  virtual void LatePassB(ShaderGraph*) {}
  virtual void NumberExportSlots(CompileContext&) {}
  virtual void RecordExportInstr(IrInst*) {}
  virtual int32_t ThreadFlagSelector(uint32_t* /*selector*/, uint32_t /*regKind*/) const { return -1; }
  virtual bool ThreadFlagUsesThreeComponents() const { return false; }
  virtual bool UsesAltEncoding() const { return false; }
  virtual bool SkipsRingReservation() const { return false; }
  virtual uint32_t DefaultInstrTag() const { return 0; }
  virtual uint32_t ScratchSizeForShader(const ShaderGraph*) const { return 0; }
  virtual uint32_t ReservedQueryC() const { return 0; }
  virtual uint32_t ConstBufferWidth() const { return 0; }
  virtual bool CanEncodeOperand(const IrInst*, uint32_t, CompileContext&) const { return false; }
  virtual bool SupportsInstrClass(uint32_t) const { Unimplemented(); }
  virtual bool AllowsInstr(const IrInst*) const { Unimplemented(); }
  virtual bool SupportsIntegerOps() const { Unimplemented(); }
  virtual bool HasHwOpcode(uint32_t opcode) const;
  virtual bool CapabilityQueryA() const { return true; }
  virtual bool CapabilityQueryB() const { return true; }
  // Program information of a sub-shader into the compile output, with its per-sub-shader word.
  virtual void WriteProgramInfo(ScCompileOutput*, uint32_t /*word*/, CompileContext&) { Unimplemented(); }
  virtual void ReservedHookD() { Unimplemented(); }
  virtual void ReservedHookE() { Unimplemented(); }
  virtual bool CapabilityQueryC() const { Unimplemented(); }
  virtual bool FoldsConstantsEarly() const { return true; }
  virtual int32_t CreateSpecialInputReg(uint32_t, CompileContext&) { return 0; }
  virtual void AfterSsaEntry(ShaderGraph*) {}
  virtual void IndexedInputSelector(uint32_t* selector, uint32_t /*index*/) const { *selector = kSelXXXX; }
  virtual int32_t TypedInputSelector(uint32_t*, CompileContext&) { return 0; }
  virtual int32_t FixedInputSelector(uint32_t*, CompileContext&) const { return 0; }
  virtual int32_t DefaultLiteralSelectors(uint8_t*) const { return 0; }
  virtual int32_t SplatLiteralSelectors(uint8_t*) const { return 0; }
  virtual void EnsureDefaultExport(void* table, ShaderGraph*, CompileContext& c);
  virtual bool UsesProgramEndCounts() const { return false; }
  virtual void ReservedHookF() {}
  virtual void ReservedHookG() {}
  // The first-attempt reset.
  virtual void FirstAttemptReset() {}
  // Capability queries named after the phase that asks them.
  virtual bool ReservedCapabilityA() const { return false; }
  virtual bool UsesFourLaneRanges() const { return false; }
  // Whether an instruction's write mask may shrink to the components its readers need (opt);
  // a partial write of IR 176 would lose its clamp and output scale.
  virtual bool CanNarrowWriteMask(const IrInst* instruction) const;
  virtual bool AllowsOptionalRewrite() const { return false; }
  virtual bool ReadsExtraSourceFlag() const { return false; }
  virtual bool EmitsProgramEnd() const { return false; }
  virtual bool SimplifierQueryA() const { return true; }
  virtual bool SimplifierQueryB() const { return false; }
  virtual bool ValueNumberingQueryA() const { return false; }
  virtual bool DominatorQuery() const { return false; }
  virtual bool ValueNumberingQueryB() const { return false; }
  virtual bool SchedulerQueryA() const { return false; }
  virtual bool SchedulerQueryB() const { return false; }
  virtual bool OpcodeTableQuery() const { return false; }
  virtual bool SchedulerQueryC() const { return false; }
  virtual bool MarksExportsFinal() const { return true; }
  virtual bool TranslatorQuery() const { return true; }
  virtual float TrigArgumentScale(float x) const { return x; }
  virtual bool BlockBuilderQuery() const { return false; }
  virtual bool SpecialExportForKind27() const { return false; }
  virtual bool SsaQuery() const { return false; }
  // Registers and operands.
  virtual int32_t FirstFixedRegister() const { return 0; }
  virtual int32_t RegisterQueryA() const { return 0; }
  // Whether four float values may live in a float literal read with the selector; the target may
  // put another literal group in *group.
  virtual bool SplitLiteral(const uint32_t* /*values*/, const void** /*group*/, uint32_t /*selector*/,
                            CompileContext&) {
    Unimplemented();
  }
  virtual bool IsFoldableBranch(const IrInst*) const { return false; }
  virtual bool AcceptsModifierPair(uint32_t, uint32_t) const { return false; }
  virtual bool LiteralFitsInline(uint32_t) const { Unimplemented(); }
  virtual bool CapabilityQueryD() const { return true; }
  virtual int32_t CapabilityQueryE() const { Unimplemented(); }
  virtual bool CanApplyOutputShift(int32_t shift, uint32_t /*opcode*/, CompileContext&) const {
    return shift >= outputShiftMin && shift <= outputShiftMax;
  }
  virtual bool CanApplyClamp(uint32_t) const { return true; }
  // Final acceptance of a literal selector.
  virtual bool AcceptsLiteralOperand(uint32_t /*selector*/) const { Unimplemented(); }
  virtual bool AcceptsSourceSwizzle(const IrInst*, uint32_t, uint32_t) const { Unimplemented(); }
  virtual bool AcceptsSourceModifier(const IrInst*, uint32_t, uint32_t) const { Unimplemented(); }
  virtual bool ConstantFoldHook(IrInst*, CompileContext&) { Unimplemented(); }
  virtual void ControlFlowPrepass(ShaderGraph*) {}
  virtual bool ShouldMergeRegions(IrInst*, IrInst*, CompileContext&) { return false; }
  virtual uint32_t ExportWriteCount(const ShaderGraph* graph) const;
  virtual void IfConversionHook(ShaderGraph*) {}
  virtual void OutputWriteMaskA(uint32_t* mask) const { *mask = kMaskOnlyW; }
  virtual void OutputWriteMaskB(uint32_t* mask) const { *mask = kMaskOnlyW; }
  virtual void OutputWriteMaskC(uint32_t* mask) const { *mask = kMaskAll; }
  // Whether operand i may take the definition with these modifiers.
  virtual bool AcceptsSource(const IrInst*, uint32_t /*i*/, const IrInst* /*def*/, bool /*negate*/, bool /*absolute*/,
                             CompileContext&) const {
    Unimplemented();
  }
  virtual bool ExportsThroughMemory(const ScShaderState*, CompileContext&) const { return false; }
  virtual bool ExportModeIsOne(CompileContext&) const { return false; }
  virtual bool ExportModeIsThree(CompileContext&) const { return false; }
  virtual bool StreamFlagsIsOne(CompileContext&) const { return false; }
  // Value-numbering set-up: records of the constants the target reads inline, and the ones it
  // writes as literals of their own; the base target knows neither.
  virtual void CreateLiteralRegisters(CompileContext&) {}
  virtual void InitLiteralRegisters(CompileContext&) {}
  virtual void TargetValueHook(ConstValue*, CompileContext&) { Unimplemented(); }
  // On a double's bit pattern: a floating-point return would quiet a signalling NaN on this ABI.
  virtual uint64_t FlushDenormal(uint64_t bits, CompileContext& c) const;
  // Graph-colouring allocation with spill-and-retry (regalloc).
  virtual void AllocateRegisters(ShaderGraph* graph);
  // Registers of the four classes: general, scratch, driver-reserved, clause temporaries.
  virtual void RegisterClassRange(int32_t* range, uint32_t /*regClass*/, CompileContext& c) {
    range[0] = TempRegisterLimit(c);
    range[1] = ScratchRegisters();
    range[2] = DriverReservedRegisters(c);
    range[3] = ClauseTempRegisters();
  }
  virtual void ReservedRegisterRange(int32_t* range, uint32_t /*regClass*/, CompileContext&) {
    range[0] = range[1] = range[2] = range[3] = 0;
  }
  virtual int32_t HighestExportRegister() const { return 0; }
  virtual int32_t TempRegisterLimit(CompileContext&) const { return 0; }
  virtual int32_t TempRegisterFileSize() const { return 0; }
  virtual int32_t SecondaryRegisterFileSize() const { return 0; }
  virtual int32_t DriverReservedRegisters(CompileContext&) const { return 0; }
  virtual int32_t ScratchRegisters() const { return 0; }
  virtual int32_t ClauseTempRegisters() const { return 0; }
  int32_t RegisterFileTotal(CompileContext& c) const {
    return ClauseTempRegisters() + ScratchRegisters() + DriverReservedRegisters(c) + TempRegisterFileSize();
  }
  int32_t RegisterIndexLimit(CompileContext& c) const {
    return ClauseTempRegisters() + ScratchRegisters() + DriverReservedRegisters(c) + TempRegisterLimit(c);
  }
  virtual int32_t RegisterQueryB() const { return 0; }
  // Register allocation and the passes after it: the default strategy until the allocator arrives.
  // Whether source s of the instruction reads the instruction itself or a live earlier member of
  // its ALU group (regalloc).
  virtual bool IsSourceFromOwnGroup(const IrInst* instruction, uint32_t s) const;
  // The base and IL-output forms of liveness, interference and coalescing (regalloc).
  virtual void ComputeLiveness(RegAssigner* assigner, ShaderGraph* graph, int32_t mode, CompileContext& c);
  virtual void BuildInterference(RegAssigner* assigner, ShaderGraph* graph, bool compress, CompileContext& c);
  virtual void CoalesceRegisters(RegAssigner* assigner, ShaderGraph* graph, bool retry, GrowArray* removedA,
                                 GrowArray* removedB, IrBlock** blocks, CompileContext& c);
  virtual void InsertSpillCodeIterative(ShaderGraph*) {}
  // Rewrites the program so the spill set lives in spill slots; the base has no spill code.
  virtual bool InsertSpillCode(ShaderGraph* graph, RegAssigner* assigner);
  // Register strategy 1: liveness over raw register numbers, no assigner (regalloc).
  virtual void ComputeLivenessByNumber(ShaderGraph* graph, CompileContext& c, int32_t bitCount);
  virtual void MarkPreviousGroupReads(ShaderGraph*) {}
  // Marks the reads of the instruction's group that the preceding group of the clause feeds.
  virtual void MarkPreviousGroupReads(IrInst*, CompileContext&) {}
  virtual int32_t LegaliseAluClauses(ShaderGraph*, RegAssigner*, int32_t, int32_t) { return 0; }
  virtual bool ClauseIsFull(const IrInst*) const { return false; }
  virtual void PairExportWrites(GrowArray*, CompileContext&) {}
  virtual void GroupPixelExports(GrowArray*, CompileContext&) {}
  virtual void GroupIndexedWrites(GrowArray*, CompileContext&) {}
  virtual void MergeIndexedLoads(GrowArray*, CompileContext&) {}
  virtual IrInst* FindLiteralOperand(ShaderGraph*, const uint32_t*, uint32_t*) { Unimplemented(); }
  virtual int32_t AllocFreeSlot(int32_t kind, uint32_t restrict, int32_t fallback, bool mayFail, CompileContext& c);
  virtual void PreSchedulePassA(ShaderGraph*) { Unimplemented(); }
  virtual void PreSchedulePassB(ShaderGraph*) { Unimplemented(); }
  virtual void PreSchedulePassC(ShaderGraph*) { Unimplemented(); }
  virtual bool SplitBlockAt(ShaderGraph*, IrInst*) { Unimplemented(); }
  virtual OpcodeHwRow* OpcodeHwTable() const { return opcodeHwTable; }
  virtual const OpcodeHwRow* BuiltinOpcodeHwTable(uint32_t* /*size*/) const { Unimplemented(); }
  virtual void BuildPrologueHook(ShaderGraph*) {}
  virtual void BuildEpilogueHook(ShaderGraph*) {}
  virtual void* AllocInArena(uint32_t size, uint32_t, CompileContext& c);
  virtual uint32_t DeclarationOpcode(CompileContext&) const { return 47; }
  virtual void ApplyStateFlags(ShaderGraph*) {}
  virtual int32_t InputBaseA(CompileContext&, uint32_t) const { return 0; }
  virtual int32_t InputBaseB(CompileContext&, uint32_t) const { return 0; }
  virtual int32_t InputBaseC(CompileContext&, uint32_t) const { return 0; }
  virtual uint32_t ClauseGroupParam() const { return 8; }
  virtual uint32_t ConstantCacheSetCount() const { return 0; }
  virtual uint32_t ConstantCacheLineSize() const { return 0; }
  // The move may be dropped: its source already sits in its register (regalloc).
  virtual bool IsRedundantMove(const IrInst* instruction, const ShaderGraph* graph) const;
  virtual bool CapabilityQueryF() const { return false; }
  virtual bool CapabilityQueryG() const { return false; }
  virtual bool CapabilityQueryH() const { return false; }
  virtual uint32_t GprPoolSize() const { return 0; }
  virtual uint32_t IndexedTempOpcode() const { return 193; }
  virtual void ControlFlowPassHook(ShaderGraph*) {}
  virtual void LowerSpecialInputs(CompileContext&) {}
  // Streams and the late list.
  virtual void AppendLateList(uintptr_t) {}
  virtual uint32_t LateListCount() const { return 0; }
  virtual void InsertStreamCut(IrInst*, CompileContext&) {}
  virtual uint32_t StreamCount() const { return 0; }
  virtual void ResetStreamTable(CompileContext&) {}
  virtual int32_t StreamRegister(uint32_t, CompileContext&) const { return 0; }
  virtual bool HasStreamOutput(CompileContext&) const { return false; }
  virtual void MarkStreamUsed(uint32_t) {}
  virtual bool StreamUsed(uint32_t) const { return false; }
  virtual IrInst* StreamCounterInstr(CompileContext&) const { return nullptr; }
  virtual void SetShaderFlagByte(uint8_t) {}
  virtual bool ShaderFlagByte() const { return false; }
  virtual void SetShaderFlagByteB(uint8_t) {}
  virtual bool IsOpcode259(uint32_t) const { return false; }
  virtual bool CapabilityQueryI() const { return false; }
  // The extra component that IR opcode 361 reads.
  virtual uint32_t SpecialComponentIndex() const { return 0; }
  // Tables.
  virtual void LoadIlOpTable() { Unimplemented(); }
  virtual void LoadOpcodeHwTable(CompileContext& c);
  virtual void ReservedHookH() {}
  virtual void ReservedHookI() {}

  // What the register classes ask of the target. The generations give their own answers; these
  // defaults describe a target without the special hardware registers.
  int32_t floatConstLimit = 256;
  virtual uint32_t InterfaceOpcode(CompileContext&) const { return 31; }
  virtual const uint32_t* DepthExportMask(int32_t) const { return &kDepthMask; }
  virtual const uint32_t* EzsExportMask(int32_t) const { return &kDepthMask; }
  virtual const uint32_t* OmskExportMask(int32_t) const { return &kDepthMask; }
  virtual const uint32_t* InfogMask(int32_t) const { return &kDepthMask; }
  virtual void OnColorExport(IrInst*) {}
  virtual void OnEpsfogExport(IrInst*) {}
  // Hardware register index of a system value with the selector that reads it; negative when none.
  virtual int32_t PrimRegister(uint32_t* selector, CompileContext&) const { return NoRegister(selector); }
  virtual int32_t GsInstanceRegister(uint32_t* selector, CompileContext&) const { return NoRegister(selector); }
  virtual int32_t DomainRegister(uint32_t* selector, CompileContext&) const { return NoRegister(selector); }
  virtual int32_t OcpIdRegister(uint32_t* selector, CompileContext&) const { return NoRegister(selector); }
  virtual int32_t ThreadIdRegister(uint32_t* selector, int32_t, CompileContext&) const { return NoRegister(selector); }
  virtual bool HasVectorThreadIds() const { return false; }
  virtual uint32_t ThreadGroupGranule(CompileContext&) const { return 64; }
  virtual uint32_t DispatchInfoSlot() const { return 0; }
  virtual IrInst* CreateVertexFetch(int32_t number, int32_t, CompileContext& context);
  virtual bool ReadsLiteralRefs() const { return true; }
  virtual void OnLiteralRefHelper(CompileContext&) {}
  virtual uint32_t NextConstBufferSlot(CompileContext&) { return 0; }
  virtual bool AcceptsKeyedOutputs(const ShaderGraph*, CompileContext&) const { return false; }
  virtual uint32_t PhysRegisterCount() const { return 128; }

  // What the IL translation asks of the target; neutral answers until the generations give theirs.
  virtual bool RegTypeAcceptsClamp(int32_t /*irRegType*/) const { return true; }
  virtual bool SupportsInstrClamp() const { return true; }
  virtual bool OpcodeAcceptsClamp(uint32_t /*irOpcode*/) const { return true; }
  // Whether a result scale by the constant stays on an instruction of the opcode, and its encoding;
  // by default the six shift factors keep their scale codes.
  virtual bool OutputScaleEncoding(uint32_t irOpcode, float constant, int32_t* encoding) const;
  // The simplifier's target questions. The literal definition that supplies the patterns through
  // the selector (updated to the one the literal needs); null when the selector supplies nothing.
  virtual IrInst* MaterializeConstant(ShaderGraph* graph, const ComponentValues* values, uint32_t* selector);
  virtual bool AcceptsOutputScale(int32_t code, uint32_t irOpcode, CompileContext& c) const;
  virtual bool SupportsAbsModifier() const { return true; }
  // Whether a source may read through the selector (the canonicalised one of the simplifier), and
  // whether it may be bound to the definition with these modifiers (chip_info.cpp).
  virtual bool AcceptSelector(const IrInst* user, uint32_t slot, uint32_t* selector, const IrInst* definition) const;
  virtual bool AcceptSourceRebind(const IrInst* user, uint32_t slot, const IrInst* definition, bool absolute,
                                  bool negate, CompileContext& c) const;
  // Whether a constant source may be rebound to a literal when its definition is no free register,
  // and when the user is a fixed-register definition: the hardware says no to both.
  virtual bool AllowsConstSourceRebind() const { return true; }
  // Whether a constant is to be read from a literal slot of its own; no target asks for one.
  virtual bool WantsLiteralSlot(uint32_t /*pattern*/) const { return false; }
  virtual bool AllowsConstSourceRebindFixed() const { return true; }
  // Whether an if comparing with zero may keep its compare code, and the code it takes instead for
  // a source of the given sign class.
  virtual bool CompareCodeSupported(uint32_t) const { return true; }
  virtual uint32_t RefineCompareCode(uint32_t code, int32_t) const { return code; }
  virtual bool ClampAllowed(uint32_t irOpcode, CompileContext& c) const;
  virtual bool SplitsBlock(const IrInst*) const { return false; }
  virtual int32_t RegisterOffsetA(uint32_t /*argument*/) const { return 0; }
  virtual int32_t RegisterOffsetB(uint32_t /*argument*/) const { return 0; }
  virtual int32_t RegisterOffsetC(uint32_t /*argument*/) const { return 0; }
  virtual void MarkTempUsed(uint32_t /*n*/) {}
  virtual void MarkShaderUsageMask(uint32_t /*n*/, CompileContext&) {}
  virtual bool NeedsNoIndexMove() const { return false; }
  virtual void NoteIlRegisterType(uint32_t /*ilType*/) {}
  virtual uint32_t ConstBufferSlotLimit() const { return 16; }
  virtual uint32_t PsbBufferNumber() const { return 0; }
  virtual bool Dim0HasW() const { return false; }
  virtual bool AcceptsIndexedSource(const IrInst*, uint32_t /*source*/) const { return true; }
  // Driver parameters of ring and buffer addressing: a constant-buffer slot, element and component.
  virtual uint32_t DriverParamSlot() const { return 0; }
  virtual uint32_t ParamAElement() const { return 0; }
  virtual uint32_t ParamAComponent() const { return 0; }
  virtual uint32_t ParamBElement() const { return 0; }
  virtual uint32_t ParamBComponent() const { return 0; }
  virtual uint32_t ParamCElement() const { return 0; }
  virtual uint32_t ParamCComponent() const { return 0; }
  virtual uint32_t ParamDElement() const { return 0; }
  virtual uint32_t ParamDComponent() const { return 0; }
  virtual uint32_t ParamEElement() const { return 0; }
  virtual uint32_t ParamEComponent() const { return 0; }
  virtual uint32_t ParamFElement() const { return 0; }
  virtual uint32_t ParamFComponent() const { return 0; }
  virtual uint32_t ParamGElement() const { return 0; }
  virtual uint32_t ParamGComponent() const { return 0; }
  virtual uint32_t ThreadIndexMultiplier(uint32_t /*resource*/) const { return 1; }
  virtual bool ThreadGroupInstrSourceless() const { return false; }
  virtual int32_t BaseRegisterNumber(int32_t /*base*/) const { return 0; }
  virtual uint32_t BaseRegisterSelector(int32_t /*base*/) const { return kSelXXXX; }
  virtual void NoteIndexedInputRead(uint32_t) {}
  virtual bool InputsUseStream0() const { return false; }
  // Words the resource-size and offset expansions record in IR opcode 285, and the
  // constant-buffer slot whose element 0 bounds buffer offsets.
  virtual uint32_t DispatchWordA() const { return 0; }
  virtual uint32_t DispatchWordB() const { return 0; }
  virtual uint32_t DispatchWordC() const { return 0; }
  virtual uint32_t BufferBoundSlot() const { return 0; }
  // Usage bookkeeping of resource-using instructions in the current function record.
  virtual void MarkFuncUsageBitIndexed(uint32_t /*index*/, uint32_t /*n*/, CompileContext&) {}
  virtual void CountFuncUsage(uint32_t /*k*/, CompileContext&) {}
  virtual void MarkFuncUsageBitIndexed2(uint32_t /*index*/, uint32_t /*n*/, CompileContext&) {}

  // What the IR build and the pass pipeline ask of the target; neutral answers until the
  // generations give theirs.
  int32_t slotRecordLimit = 0;       // slot records made per graph: this + 1
  int32_t resourceRecordLimit = -1;  // resource records made per graph: this + 1 when positive
  virtual void AfterTranslate(uint32_t /*shaderType*/, CompileContext&) {}
  virtual void AfterResourceRecords(ShaderGraph*) {}
  // Completes the special output of shader types 0, 2 and 5 (defined with the IR build).
  virtual void CompleteSpecialOutput(IrInst* instruction, ShaderGraph* graph, CompileContext& c);
  virtual void OnPixelInputPinned(IrInst* /*definition*/, int32_t /*physical*/) {}
  virtual bool PixelInputsUnpinned() const { return false; }
  virtual bool AllocatesExports() const { return false; }
  // The export step's questions; neutral answers until the generations give theirs.
  virtual bool WantsSecondExportAlloc() const { return false; }
  virtual bool CountsDefaultPixelOutput() const { return false; }
  virtual bool AcceptsExportWriter(const IrInst*) const { return false; }
  virtual bool AcceptFloatLiteral(const float* /*values*/, ShaderGraph*, uint32_t /*selector*/, CompileContext&) {
    return false;
  }
  virtual int32_t AfterExportStep(ShaderGraph*) { return 0; }
  // Output finishing by shader type.
  virtual void FinishVertexExports(ShaderGraph*) {}
  virtual void FinishExports(ShaderGraph*) {}
  // The hardware body gives pixel exports their registers (opt/pixel_exports.cpp).
  virtual uint32_t AssignPixelExports(ShaderGraph* graph);
  virtual void PrepareSpecialExports(GrowArray* /*kind103*/, CompileContext&) {}
  virtual bool HasIndexedExports() const { return false; }
  virtual uint32_t FixedExportIndexCount() const { return 0; }
  virtual uint32_t SpecialExportLimit(CompileContext&) const { return 0; }
  virtual uint32_t UsableRegisterCount(CompileContext&) const { return PhysRegisterCount(); }
  // Records one special export for the program information; the flag bits are bits 0, 3, 2 and 1
  // of the export's flag word, in that order from bit 0.
  virtual void DeclareExport(uint32_t /*index*/, int32_t /*kindWord*/, uint32_t /*value*/, uint32_t /*selector*/,
                             uint32_t /*flagBits*/, uint32_t /*mask*/, uint32_t /*exportWord*/,
                             uint32_t /*channelSelector*/, ShaderGraph*) {}
  // If-conversion: the target's consent and its cost of a block (opt/if_conversion.cpp).
  virtual bool ApproveIfConversion(struct IfHeaderBlock*, CompileContext&) { return false; }
  virtual uint32_t BlockCost(const IrBlock* block) const;
  // Instructions of IR opcodes 403 and 404 the constant-operand step meets.
  virtual void CollectInstr403(IrInst*) {}
  // Sets the resource's bit in the current output view's usage set.
  virtual void MarkShaderUsageBit(uint32_t /*resource*/, CompileContext&) {}
  uint32_t exportLimit = 0xFFFFFFFFu;  // counted exports above it keep the allocation in the exit block
  virtual bool WantsDepthDefaultOutput() const { return false; }
  virtual void BeforePixelOutputDefaults(ShaderGraph*) {}
  virtual void AfterPixelPinning(ShaderGraph*) {}
  virtual int32_t InputBase() const { return 0; }
  virtual int32_t FirstPixelInputRegister() const { return 0; }
  // The register limit of the pinning steps.
  virtual int32_t RegisterFileSize(CompileContext& c) const { return RegisterFileTotal(c); }
  // The IR opcode of the address-register load before a relative register access.
  virtual uint32_t AddressLoadOpcode() const { Unimplemented(); }
  virtual bool SupportsOpcode(uint32_t irOpcode) const { return HasHwOpcode(irOpcode); }
  virtual uint32_t ScratchSizeWords() const { return 0; }
  virtual void BeginSubShader(uint32_t /*subShader*/, CompileContext&) {}

  // What the opcode set-ups and the translator driver ask of the target.
  virtual bool LitHasOneSource() const { return false; }
  virtual bool HasAltLoadForm() const { return false; }
  // A directly translated instruction computes one component that is copied to the others.
  virtual bool NeedsScalarBroadcast(const IrInst*, CompileContext&) const { return false; }
  virtual void BeginSecondStream(ShaderGraph*) {}
  virtual void LateDeclarations(ShaderGraph*) {}
  virtual bool SynchronisesGroups(CompileContext&) const { return false; }
  virtual uint32_t TypedResourceCount() const { return 128; }
  virtual int32_t HighestResourceIndex() const { return -1; }

  // What the expansion programs and the opcode routines ask of the target; neutral answers until
  // the generations give theirs. A null table set means the standard sub-program tables.
  const struct IlSubprogramTables* subprograms = nullptr;
  // Codes 84, 89 and 90: whether the target has the variant that the row's own word serves.
  virtual bool HasExpansionVariant(uint32_t /*row*/, CompileContext&) const { return false; }
  // The compare opcode of an IF region on a relation (0-7); the code goes into class word 0.
  virtual uint32_t IfCompareOpcode(uint32_t /*relation*/) const { return 134; }
  // The resource and sampler numbers of a fetch, from the IL instruction token.
  virtual uint32_t FetchResourceNumber(uint32_t ilToken, uint32_t /*fetchFlags*/) const { return (ilToken >> 16) & 0xFF; }
  // The declaration operation of IL 26 and 67: the destination token and its per-component select
  // codes (the component index, 4 for an unwritten component, 5 for 0.0, 6 for 1.0).
  virtual void DeclareRegister(ShaderGraph*, uint32_t /*destToken*/, const uint8_t* /*selects*/, CompileContext&) {}
  // Whether IL 201's result gives its two values in y, x order.
  virtual bool LodResultSwapped() const { return false; }
  virtual uint32_t FetchSamplerNumber(uint32_t ilToken) const { return (ilToken >> 16) & 0xFF; }
  // Local storage: whether the target allocates it itself, and its limit in dwords.
  virtual bool KeepsLocalStorage() const { return false; }
  virtual uint32_t LocalStorageLimit() const { return 8192; }
  // Compile-input modes the roots pass of dead-code marking reads; none holds in the base class.
  virtual bool InputFlagSet() const { return false; }
  virtual bool InputModeIs1() const { return false; }
  virtual bool InputModeIs3() const { return false; }
  virtual bool Type5InputModeIs1() const { return false; }

 private:
  static constexpr uint32_t kDepthMask = 0x01010100;  // x written
  static int32_t NoRegister(uint32_t* selector) {
    if (selector) *selector = 0x03020100;
    return -1;
  }
};

// Group numbers as the shader-type activation and the output views use them.
enum ShaderGroupSlot : uint32_t { kSlotPixel = 0, kSlotVertexLike = 1, kSlotType2 = 2, kSlotType3 = 3 };
uint32_t ShaderGroupOfType(uint32_t shaderType);  // 4 for an unknown type

// Per-handle compiler state: callbacks, arenas, option bits, the selected target, the counters,
// the error exit and the retry policy.
#pragma once

#include <cstdint>

#include "arena.h"
#include "compiler/sc_interface.h"

struct ChipInfo;
struct ChipHolder;
struct ShaderGraph;
struct OpcodeInfo;
struct IrInst;
struct ConstValue;
struct ScCompiler;
struct AluGroupModel;
struct SchedPolicy;
struct IlReader;

// Internal result codes of a compile.
enum ScInternalCode : uint32_t {
  kIcOk = 0,
  kIcLimitReached = 1,
  kIcOutOfMemory = 2,
  kIcInternalCheck = 3,
  kIcEmitFailed = 4,
  kIcTranslate = 5,
  kIcTargetLimit = 6,
  kIcConstLimitA = 7,
  kIcConstLimitB = 8,
  kIcConstLimitC = 9,
  kIcNoResourceSlot = 10,
  kIcRegAlloc = 11,
  kIcBadTargetKind = 12,
  kIcNoTableEntry = 13,
  kIcNotImplemented = 14,
  kIcMissingInstr = 16,
  kIcNoSystemValueSlot = 17,
  kIcBadIlCategory = 18,
  kIcScratchOverflow = 19,
  kIcRegisterRange = 20,
  kIcRetryRequested = 22,
  kIcUndeclaredInput = 24,
  kIcUndefinedLabel = 25,
  kIcDuplicateLabel = 26,
  kIcUnsupportedIlOpcode = 27,
};

// The one non-local exit: thrown by CompileContext::Fail, caught only by the compile loop and by
// the creation entry. The code and value travel in the context, not in the exception.
struct CompileExit {};

constexpr uint32_t kOptionCount = 184;
constexpr uint32_t kOptionBytes = kOptionCount / 8;
constexpr uint32_t kSubShaderSlots = 20;
constexpr uint32_t kLimitCount = 38;
constexpr uint32_t kLimitFoldIntoUser = 6;  // seventh limit
constexpr uint32_t kLimitRetry = 31;
constexpr uint32_t kArenaCount = 3;
enum ArenaIndex : uint32_t { kCallArena = 0, kShaderArena = 1, kPassArena = 2 };

struct RetryState {
  CompileContext* context;
  uint32_t attemptCount;
  bool retry;
  bool s51;
  bool s52;
  bool s5;
  bool sWorklist;
  bool s120;
  bool sNot53;
  bool s121;
  bool s47;
  bool s20;
  int32_t countdown;
  int32_t budget;
  int32_t perAttemptCounter;

  void Init();
  void OnError(uint32_t code);
};

struct CompileContext {
  uint32_t resultCode;
  int32_t resultValue;
  RetryState retry;
  ChipInfo* target;          // consulted by the phases
  ChipHolder* holder;        // owns the targets of the handle (target stage)
  ChipInfo* provisional;     // made at construction, freed when the target is selected
  uint32_t word0;
  uint32_t word1;
  uint32_t nextInstrId;
  uint32_t blockCounter;
  uint32_t shaderCounter1;       // value counter of the value registers (1 at the start)
  uint32_t shaderCounters[4];    // index-register families: CLI, VLI, OLI and ORI, TRI
  int32_t markA;
  int32_t markB;
  int32_t markC;                 // the next invented temporary (type R), from -32768
  uint32_t scratchCounter;      // scratch registers of the current IL instruction count down from 0
  int32_t freshCounter;          // fresh registers (type 0), counting up for the whole attempt
  uint32_t loopConstCounter;     // loop-indexed constants, inputs, temporaries; address-indexed
  uint32_t loopInputCounter;
  uint32_t loopTempCounter;
  uint32_t addrIndexedCounter;
  uint32_t relOutputCounter;
  uint32_t indexedCounter;       // registers of type 63 made for indexed reads
  int32_t threadGroupLocation;   // AllocFreeSlot(14, 3, -1), -2 until asked
  uint32_t registerCounter;  // serial of the next register object
  uint32_t constCounter;      // constant registers made for the sub-shader
  int32_t loopLiteralNumber;  // location of the -1 loop-control literal, made once (-1 until then)
  bool hasLoopLiteralNumber;
  int32_t loopIntConst;        // integer constant counting constant-form and barrier loops (-1 until then)
  ScFreeFn free;
  ScAllocateFn allocate;
  void* userData;
  ScServiceFn service1, service2, service3, service4, service5;
  ScReadSettingFn service0;
  BumpArena* arenas[kArenaCount];
  ScCompiler* handle;
  uint32_t emitResult[kSubShaderSlots];
  uint32_t programInfoWord[kSubShaderSlots];
  uint32_t subShaderWord3[kSubShaderSlots];
  ScCompileOutput* output;
  uint32_t subShaderIndex;
  uint8_t OptionBits[kOptionBytes];
  uint32_t compileMode;
  uint32_t registerStrategy;
  int32_t limits[kLimitCount];
  ShaderGraph* graph;
  OpcodeInfo** opcodeTable;  // 473 entries; the unbuilt ones null
  uint8_t useAltValueLists;  // selects the alternate value-context lists
  // The pipeline of one attempt; tests put a step of their own in its place.
  void (*runPipeline)(CompileContext& context);
  // The IL-to-IR translation of the IR build; tests supply IR through a step of their own.
  void (*translateIl)(ShaderGraph& graph, IlReader* reader);
  // Told the name of each pipeline step as it starts; null unless a test listens.
  void (*noteStep)(CompileContext& context, const char* step);
  struct ShaderInputRecord* inputRecord;  // of the current attempt
  // Budgets of SSA construction's copy propagation, phi removal and redundant-phi clean-up.
  int32_t copyLimit;
  int32_t phiLimit;
  int32_t redundantPhiLimit;
  // Register allocation: the highest virtual value number (-1 for none), its limits and the most
  // values spilled in one iteration over the compile.
  int32_t highestVirtualValue;
  int32_t spillIterationLimit;
  int32_t coalesceIterationLimit;
  int32_t coalescedMoveLimit;
  int32_t reloadChainLimit;
  int32_t burstLimit;  // registers one export, write or load burst may cover
  int32_t maxSpilledValues;
  int32_t simplifyLimit;  // rewrites the simplifier may apply to one graph
  int32_t literalSlotLimit;   // literal-slot rows one graph may hold
  int32_t literalRowCounter;  // register number of the next literal-slot row (counts down)
  int32_t copyPropLimit;  // copy propagations of the use-link rules
  int32_t combineLimit;   // partial writes rebuilt as one component combine
  int32_t chainLengthThreshold;  // associative chains this long are rebalanced
  int32_t compareFoldLimit;      // nested-select and branch-compare folds of the compare rules
  int32_t ssaUnrollLimit;        // loops unrolled in SSA form
  // Loop unrolling: a full or partial unroll of this size breaks the target's or the retry's limits.
  bool UnrollExceedsLimits(const struct LoopHeaderBlock* loop, int64_t size, int64_t total, int64_t bodyCost) const;
  int32_t ifConversionLimit;     // regions the if-conversion may flatten per graph
  bool schedulerAssignsRegisters;  // the list scheduler gives values their registers itself
  int32_t splitLimit;  // operation splits the list scheduler may make
  int32_t valueNumberCounter;  // the last computed value number given (4 after the reset)
  int32_t constNumberCounter;  // the last constant number given (-2 after the reset)

  // Construction and per-call state.
  void Construct(void* userData, ScAllocateFn allocate, ScFreeFn free, uint32_t word0, uint32_t word1,
                 ScServiceFn service1, ScServiceFn service2, ScServiceFn service3, ScServiceFn service4,
                 ScServiceFn service5, ScReadSettingFn service0);
  void Reset();
  void ClearPerCall();
  void CreateArena(uint32_t i);
  void FreeArenas();
  void Release(bool freeTargets);
  void ResetShaderCounters();
  void ResetValueNumbering();
  int32_t NextValueNumber() { return valueNumberCounter < 4 ? (valueNumberCounter = 5) : ++valueNumberCounter; }

  // Options.
  void SetOptionDefaults();
  void ApplyCompileFlags(const uint32_t* flags);
  void SetOption(uint32_t n);
  void ClearOption(uint32_t n);
  bool OptionBit(uint32_t n) const;
  bool OptionOn(uint32_t n) const;
  bool IsModeSelected(uint32_t which, uint32_t value) const;
  bool CanUseFeature106() const;
  bool CanUseExtendedOpcodesFor(const IrInst* instruction) const;
  // Opcode property queries on the current target's working table, read afresh each call (a target
  // may swap its table between compiles). Beyond the table's rows the answers are neutral: false,
  // hardware opcode -1, unit class 0.
  bool OpPropHasAny(uint32_t n, uint32_t mask) const;
  bool OpIsCommutative(uint32_t n) const;
  bool OpIsTransUnit(uint32_t n) const;      // flag bit 2, scalar lane only
  // Hands a constant's record to the target once it is made available.
  void TargetValueHook(ConstValue* r);
  bool OpPropBit6(uint32_t n) const;         // dot-product family and lit
  bool OpPropBit7(uint32_t n) const;         // not a plain vector-lane operation
  bool OpHasScalarResult(uint32_t n) const;  // flag bit 8, one result replicated
  bool OpIsDoubleFamily(uint32_t n) const;   // flag bit 9
  int32_t OpHwOpcode(uint32_t n) const;
  uint32_t OpUnitClass(uint32_t n) const;
  // Flag bit 2 of the instruction's opcode, only on targets with the scalar-lane restriction.
  bool InstrNeedsScalarLane(const IrInst* instruction) const;
  bool InstrOpPropBits(const IrInst* instruction) const;  // flag bit 2 on every target
  bool InstrIsPlainAluOp(const IrInst* instruction) const;  // flag bit 1 without bit 7
  bool CanUseFeature106For(const IrInst* instruction) const;  // strict arithmetic

  // The opcode descriptors of the attempt (opcode_table.cpp); entry n, null past the table or unbuilt.
  void BuildOpcodeTable();
  const OpcodeInfo* OpcodeInfoOf(uint32_t n) const;

  // Targets. The holders and generations belong to the target stage, which defines these four.
  void SelectTarget(uint32_t kind);
  void MakeProvisionalTarget();
  void ReleaseTargets();
  // The holder's target for a shader type's group; null without a holder or an empty slot.
  ChipInfo* TargetOfShaderType(uint32_t shaderType) const;
  // Makes the type's group target current and runs the holder's activation for the group; without
  // a holder only the target changes.
  void ActivateShaderGroup(uint32_t shaderType);
  void* AllocOrFail(uint32_t n);
  void FreeBlock(void* block) { if (block) free(userData, block); }
  AluGroupModel* AluGroupModelOf() const;
  SchedPolicy* SchedPolicyOf() const;
  uint32_t UseAltValueLists() const { return useAltValueLists; }
  void SetUseAltValueLists(bool flag) { useAltValueLists = flag ? 1 : 0; }

  // Error exit.
  [[noreturn]] void Fail(uint32_t code, int32_t value = -1);

  // Compile output.
  ScCompileOutput* OutputForShaderType() const;
  // Whether some stream-output declaration of the driver's state record names register `key`.
  bool InputTableHasKey(uint32_t key) const;
  void MarkOutputMask1(uint32_t n);
  void MarkOutputMask2(uint32_t n);
  // The used-slot mask of the compile output of the graph's shader type.
  void MarkOutputSlotUsed(uint32_t n);
  void MarkOutputMask3(uint32_t n);
  void MarkOutputMask4(uint32_t n);
  void MarkSourceSlotUsed(const IrInst* instruction, uint32_t i, uint32_t classWord);

  BumpArena* CallArena() const { return arenas[kCallArena]; }
  BumpArena* ShaderArena() const { return arenas[kShaderArena]; }
  BumpArena* PassArena() const { return arenas[kPassArena]; }

  // The compile loop and the default pipeline belong to the pipeline driver (src).
  uint32_t Compile(ScCompileOutput* output, const ScCompileInput* input, ScCompiler* handle);
  static void RunPipeline(CompileContext& context);
};

// Default option bytes, written at the start of every attempt.
extern const uint8_t kDefaultOptionBits[kOptionBytes];

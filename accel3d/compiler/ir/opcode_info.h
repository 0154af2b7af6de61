// Opcode descriptors: one per IR opcode, built into the 473-entry table at the start of every
// compile attempt (CompileContext::BuildOpcodeTable). A descriptor answers every opcode-dependent
// question: counts and set-up of new instructions, emitter dispatch, folding and rule hooks, read
// classes and the flag bytes the passes test. The rows are data (opcode_rows.inc); the operations
// read them, so descriptors that share a row kind share their behaviour. The rule hooks' bodies
// belong to the optimiser (opt/opcode_rules.cpp).
#pragma once

#include <cstdint>

struct AsmEmitter;
struct CompileContext;
struct ComponentValues;
struct IrInst;
struct ValueContext;

constexpr uint32_t kIrOpcodeCount = 473;
constexpr uint32_t kIrOpPhi = 137;
constexpr uint32_t kIrOpIndexedDecl = 181;
constexpr uint32_t kIrOpMove2 = 274;
constexpr uint32_t kIrOpDataBlock = 293;

// Flag byte k holds the flags k.0 to k.7.
enum OpcodeFlagByte : uint32_t { kFb0 = 0, kFb1, kFb2, kFb3, kFb4, kFb5, kFb6, kFb7 };

// Target flag-word bits the set-ups read.
constexpr uint32_t kTargetFlagLoadForm42 = 0x80000;
constexpr uint32_t kTargetFlagResourceAlu = 0x200000;
constexpr uint32_t kTargetFlagTwoSourceForm = 0x400000;

// The fetch parameters attached to fetch-class instructions; the emitters read them.
struct FetchControl {
  uint16_t entries[18];
};
static_assert(sizeof(FetchControl) == 36);

// Per-component constants exchanged by folds and rules; flag bit 0 set: the component has no value.
struct ComponentValues {
  uint32_t values[4];
  uint8_t flags[4];
  void Fill(uint32_t value) {
    for (uint32_t c = 0; c < 4; ++c) {
      values[c] = value;
      flags[c] &= 0xFE;
    }
  }
  void Set(uint32_t c, uint32_t value) {
    if (c >= 4) return;
    values[c] = value;
    flags[c] &= 0xFE;
  }
  // All four values 0 and every component not yet resolved.
  static void Clear(ComponentValues* record);
};

// How a row's operations behave; the builder copies them from the rows.
enum OpcodeEmitKind : uint8_t {
  kEmitNothing = 0, kEmitInstr, kEmitFetchRecord, kEmitInstrOrFetch, kEmitKind101, kEmitKind367, kEmitKind350,
  kEmitKind31, kEmitMova, kEmitKind76, kEmitMov47, kEmitMov48, kEmitKind348, kEmitKind349, kEmitLoad176,
  kEmitKind177, kEmitKind272, kEmitKind274, kEmitKind346, kEmitKind347, kEmitKind369, kEmitKind436, kEmitKind439,
};
enum OpcodeSetUpKind : uint8_t {
  kSetUpNone = 0, kSetUpCounts, kSetUpCountsFixedDef, kSetUpFixedDefAux0, kSetUpClassWordFixedDef,
  kSetUpClassWordNotListed, kSetUpAux0, kSetUpFetch, kSetUpFetch3, kSetUpListed, kSetUpLiteral, kSetUpDestType,
  kSetUpImport, kSetUpPhi, kSetUpSourceless, kSetUpDeclaration, kSetUpFixedDef, kSetUpFixedDefKeepMask,
  kSetUpMove2, kSetUpLit, kSetUpTwoForm, kSetUpResourceAlu, kSetUpLoad176, kSetUpStore177,
};
enum OpcodeCountKind : uint8_t {
  kCountOwn = 0, kCountOwnNumber, kCountFixed, kCountExtraWord, kCountLoad176, kCountLessTrailing, kCountFetch,
  kCountFetch3, kCountListed, kCountResourceAlu,
};
enum OpcodeBoolForm : uint8_t { kBoolNone = 0, kBoolOne, kBoolMask };

// One row of the built-in descriptor table.
struct OpcodeRow {
  bool built;
  int16_t index;  // the table entry, which the opcode-number rules read
  int16_t reportedOpcode;
  int8_t classNumber;
  uint8_t descriptorWord;
  uint8_t flags[8];
  OpcodeEmitKind emit;
  OpcodeSetUpKind setUp;
  uint8_t setUpDests;
  uint8_t setUpSources;
  uint32_t setUpFlags;  // instruction flag word bits
  OpcodeCountKind count;
  int8_t countValue;
  uint8_t readClass;
  OpcodeBoolForm boolForm;
  bool hasExtraWord;
  int32_t extraWordInit;
};
// Row n of the built-in table; null past the table.
const OpcodeRow* OpcodeRowOf(uint32_t n);

struct OpcodeInfo {
  int32_t opcode;          // the IR opcode it reports (entry 437 reports 62)
  int32_t classNumber;     // scheduling class 0-26
  uint32_t descriptorWord;  // bit 0 reports resource use, bit 1 memory access keeping the auxiliary word
  uint8_t flags[8];
  int32_t extraWord;       // only where the row has one (49, 81-84, 86, 176, 177)
  const OpcodeRow* row;
  // Source 1 replicate w, sources 2 to 5 replicate x after a reset; no descriptor asks it yet.
  bool replicateSources;
  // Components every class-9 source reads besides its dimension's (bit c for component c); no row
  // sets any.
  uint8_t readMask;

  explicit OpcodeInfo(const OpcodeRow* row);
  virtual ~OpcodeInfo() = default;

  bool Has(uint32_t byte, uint8_t mask) const { return byte < 8 && (flags[byte] & mask) != 0; }
  void SetFlag(uint32_t byte, uint8_t mask) { flags[byte] |= mask; }
  void ClearFlag(uint32_t byte, uint8_t mask) { flags[byte] &= uint8_t(~mask); }
  bool HasExtraWord() const { return row && row->hasExtraWord; }
  // Memory loads and stores: memory accesses on targets that mark them by opcode.
  bool IsMemoryOp() const {
    switch (opcode) {
      case 169: case 278: case 282: case 299: case 303: case 314: case 318: return true;
      default: return false;
    }
  }

  // The sixteen operations, in the order of the virtual table.
  virtual void Accept(IrInst* instruction, AsmEmitter* emitter, uint32_t word, CompileContext& c);
  virtual void SetUpInstr(IrInst* instruction, CompileContext& c);
  virtual bool IsMaskCompare() const;
  virtual bool IsSetRelop() const;
  virtual bool FoldComponent(uint32_t* result, const uint32_t* sourceValues, CompileContext& c);
  virtual bool FoldDotProduct(uint32_t* result, const uint32_t* source1, const uint32_t* source2,
                              const uint32_t* source3, CompileContext& c);
  virtual void EncodeBool(uint32_t* result, bool value) const;
  virtual bool FoldDoubleWord(uint32_t* result, const uint32_t* sourceValues, CompileContext& c, uint32_t half);
  // 1 changed, 0 or 2 end the pass without change, 3 did not apply.
  virtual int32_t SimplifyHook(ValueContext* value, ComponentValues* frame, CompileContext& c);
  virtual bool RewriteInstr(IrInst* instruction, CompileContext& c);
  virtual bool FoldIntoUser(IrInst* instruction, CompileContext& c);
  // Bit 0 run again on the (possibly new) opcode, bit 1 changed, bit 2 hand on to the extras.
  virtual uint32_t UseLinkRule(IrInst* user, uint32_t operand, IrInst* instruction, CompileContext& c);
  virtual int32_t ReadClass() const;
  // Negative: the instruction's own count applies.
  virtual int32_t SourceCount(const IrInst* instruction) const;
  virtual bool IsAddressLoadClass() const;
  virtual bool ExtraUseLinkRule(IrInst* instruction, CompileContext& c);

  // The scheduling class, with the target's scalar-lane answer for class 0 and class 15.
  int32_t InstrClass(const IrInst* instruction, const CompileContext& c) const;

 private:
  void SetUpFetchLike(IrInst* instruction, CompileContext& c, uint32_t sources, bool opcode116Flag);
  void SetUpListed(IrInst* instruction, CompileContext& c);
  void SetUpFixedDef(IrInst* instruction, CompileContext& c, bool clearMask);
  void StoreCounts(IrInst* instruction) const;
};

// Value records of value numbering and SSA renaming, and the per-instruction view the simplifier
// works on (source values per operand slot and component, folded constants, known values).
#pragma once

#include <cstdint>

struct CompileContext;
struct ComponentValues;
struct IrInst;
struct ShaderGraph;

// Value numbers: 5 upward computed values, -3 downward constants, 0 none, 1 to 3 markers.
constexpr int32_t kFirstComputedValue = 5;
constexpr int32_t kFirstConstValue = -3;
constexpr uint32_t kNoPattern = 0x7FFFFFFEu;
constexpr uint32_t kValueSlots = 5;  // destination and up to four sources

struct ConstValue {
  uint32_t pattern;
  int32_t number;
  uint8_t availability;  // bit 0: may be written as a literal of its own
  uint8_t derivation;
  int32_t reg;
  IrInst* literalDef;
  uint32_t component;
  uint32_t literalPattern;
  uint8_t negate;
  int32_t outputScale;
};

struct ValueRecord {
  int32_t number;
  int32_t signClass;
  int32_t rangeClass;
  uint8_t additive;
  int32_t addend;
  uint8_t multiplicative;
  int32_t factor;
  int32_t baseValue;
  uint32_t baseComponent;  // 4 = none
  IrInst* baseDef;
};

// The constants and computed values of one graph, by number (arena records, linear lists).
struct ValueTables {
  ConstValue** consts = nullptr;
  uint32_t constCount = 0, constCapacity = 0;
  const void** keys = nullptr;  // computed values: definition (or register) per four numbers
  uint32_t keyCount = 0, keyCapacity = 0;
  ValueRecord** records = nullptr;  // by (number - 5)
  uint32_t recordCapacity = 0;
};

struct ValueContext {
  IrInst* instruction = nullptr;
  uint32_t selector = 0;
  CompileContext* context = nullptr;
  // The key's source-value array (slot 0 the destination) and read masks.
  int32_t values[kValueSlots][4];
  uint8_t readMask[kValueSlots][4];
  IrInst* sourceDefs[kValueSlots];
  ConstValue* foldedConst[4];
  ValueRecord* knownValue[4];
  int32_t resultSign[4];
  int32_t resultRange[4];
  int32_t constSlot;
  int32_t baseSlot;
  int32_t lastRuleRuns;  // rule-pass runs of the last Simplify

  static ValueContext* Create(IrInst* instruction, uint32_t selector, CompileContext& context);
  // Reads the instruction's sources afresh.
  void RebuildKey();

  // The simplifier (opt/simplify_*.cpp).
  bool Simplify();
  bool RuleRun();
  bool FoldConstantResult(ComponentValues* frame);
  IrInst* MaterialiseConstantResult(ComponentValues* frame);
  IrInst* SplitComponent(uint32_t component);
  bool SplitForComponent(uint32_t component);
  int32_t EvaluateConstantResult(ComponentValues* frame, uint8_t* clampChanged);
  bool EvaluateComponentConst(uint32_t c, uint32_t* out, uint8_t* clampChanged);
  bool EvaluateScalarConst(uint32_t* out, uint8_t* clampChanged);
  bool EvaluateDotConst(uint32_t* out, uint8_t* clampChanged);
  bool EvaluateLitComponent(uint32_t c, uint32_t* out);
  // Phases 1-7 of the driver (operand and memory phases).
  bool FoldConstantIndices();
  bool CanonicaliseSelectors();
  bool ForwardStoredValues();
  bool ReassociateIndexAddress();
  bool CleanMoveAndClamp();
  bool PlaceLiteralConstants();
  bool SimplifyModifiersAndConstants();

  // Operand and constant tests.
  bool Written(uint32_t c) const;
  bool IsConst(int32_t v) const { return v <= kFirstConstValue; }
  uint32_t Pattern(int32_t v) const;
  bool SourceIsConstOnWritten(int32_t v, uint32_t j) const;
  bool SourceIsUniform(uint32_t j) const;
  bool SourceUniformConst(uint32_t j, uint32_t* pattern) const;
  bool ScalarSourceConst(uint32_t j, uint32_t* pattern) const;
  bool ScalarSourcesConst() const;
  bool DotSourceConst(uint32_t j, uint32_t* pattern) const;
  bool DotSourcesConst() const;
  bool SourcesEqualOnWritten(uint32_t a, uint32_t b) const;
  // The destination already holds source j's value in every written component (known values only).
  bool DestHoldsSource(uint32_t j) const;
  bool SameValueInComponent(uint32_t c, uint32_t a, uint32_t b) const;
  bool AllComponentsSame(uint32_t a, uint32_t b) const;
  bool ComponentSourcesConst(uint32_t c) const;
  bool LitInputs(uint32_t* slot, uint32_t* comp) const;
  bool LitComponentFoldable(uint32_t c) const;
  bool LitSourceConst(uint32_t j, uint32_t* pattern) const;
  bool StripDoubleNegation();

  // Rebuilds and rewrites.
  IrInst* ReplaceByMovOfSource(uint32_t source);
  IrInst* ReplaceByMovOfComponent(uint32_t source, uint32_t component, int32_t outputScale);
  IrInst* ReplaceByScaledMov(uint32_t source, int32_t outputScale);
  IrInst* ReplaceByBinary(uint32_t opcode, uint32_t a, uint32_t b);
  IrInst* ReplaceByMovOfLiteral(const uint32_t* patterns, uint32_t kind = 2);
  IrInst* ReplaceByMovOfDef(IrInst* definition, uint32_t selector, bool negate);
  IrInst* MakeDeadWrite();

  // Arithmetic rules.
  bool MulByZero();
  bool MulByOne();
  bool MulByPowerOfTwo();
  bool MadByZero();
  bool MadAddZero();
  bool MadByOne();
  bool MadOfConstants();
  bool MaxMinOfSame();
  bool MaxMinOfOpposites(bool isMax);
  bool MaxMinBySignClass(bool isMax);
  bool Dp4BasisVector();
  bool Dp3BasisVector();
  bool Dp4ToDp3();
  bool DotByPowerOfTwo();
  bool FloatAddZero();
  bool IntAddZero();
  bool ShiftByZero();
  bool AddOppositeIsZero();
  bool AddSameIsDouble();
  bool MulByZeroComponent(uint32_t c);
  bool MulByOneComponent(uint32_t c);
  bool MadByZeroComponent(uint32_t c);
  bool MulByPowerOfTwoComponent(uint32_t c);
  bool MadAddZeroComponent(uint32_t c);
  bool MadByOneComponent(uint32_t c);

  // Integer rules.
  bool IntMulByOne();
  bool IntMulByPowerOfTwo();
  bool UdivByZeroOrOne();
  bool UremByZeroOrOne();
  bool UremByPowerOfTwo();
  bool UdivByMagic();
  bool UremByConst();
  bool MarkAdditiveForm();
  bool UdivByConstComponent(uint32_t c);
  bool UdivMagicComponent(uint32_t c);
  bool IntMulPowerOfTwoComponent(uint32_t c);
  bool UremByConstComponent(uint32_t c);
  bool UremPowerOfTwoComponent(uint32_t c);
  bool UremGeneralComponent(uint32_t c);
  bool MergeAddChain();

  // Sign and range classes of a source component and of a result component.
  int32_t SourceSignClass(uint32_t j, uint32_t c, bool* ok) const;
  int32_t SourceRangeClass(uint32_t j, uint32_t c, bool* ok) const;
  int32_t ComponentSignClass(uint32_t c);
  int32_t ComponentRangeClass(uint32_t c, uint8_t* clampNeeded);
};

// Value tables of the compile context's graph (found or created on first use).
ValueTables* ValueTablesOf(CompileContext& c);
ConstValue* ConstValueRecord(CompileContext& c, uint32_t pattern);
ConstValue* ConstByNumber(CompileContext& c, int32_t number);
ValueRecord* ValueByNumber(CompileContext& c, int32_t number);

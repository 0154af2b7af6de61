// Value records of value numbering and SSA renaming, and the per-instruction view the simplifier
// works on (source values per operand slot and component, folded constants, known values).
#pragma once

#include <cstdint>

#include "arena.h"

struct CompileContext;
struct ComponentValues;
struct IrBlock;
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
  int32_t further;
};

struct ValueRecord {
  int32_t number;
  struct ValueContext* owner;
  int32_t component;  // -1 when made by number
  int32_t signClass;
  int32_t rangeClass;
  uint8_t additive;
  int32_t addend;
  uint8_t multiplicative;
  int32_t factor;
  int32_t baseValue;
  uint32_t baseComponent;  // 4 = none
  IrInst* baseDef;
  uint8_t further0;
  int32_t further1, further2;
  uint8_t further3;
  int32_t further4;
  uint8_t further5;
  int32_t further6;
  uint32_t hash;  // 0xFFFFFFFF until computed
  // What the operation reads for this component, compared by the values-by-operation table.
  const int32_t* operation;
  uint32_t operationWords;

  // Table functions: by number (a zero number finds nothing) and by operation; 0 when equal.
  static int32_t NumberEqual(uintptr_t element, uintptr_t key);
  static uint32_t Hash(uintptr_t element);
  static int32_t Equal(uintptr_t element, uintptr_t key);
};

// Per-component values of one role in a context, with the simplifier's property words.
struct ValueSet {
  int32_t value[4];
  int32_t sign[4];
  int32_t range[4];
  int32_t extra;
  uint8_t additive[4];
  int32_t addend[4];
  uint8_t multiplicative[4];
  int32_t factor[4];
  int32_t baseValue[4];
  int32_t baseComponent[4];
  IrInst* baseDef[4];

  void Init();
  void CopyFrom(const ValueSet& other);
  // The ten attributes of component from of other into component to.
  void CopyComponent(const ValueSet& other, uint32_t to, uint32_t from);
};

// The compared head of an operation key; the modifier, source-value and allocation-value arrays
// of the context follow it in the comparison.
struct OperationKey {
  int32_t opcode;
  int32_t destType;
  int32_t destNumber;
  int32_t tag;
  int32_t clamp;
  int32_t outputScale;
  // The destination's write mask: a scalar-lane result is computed from the first written
  // component, so the same sources under another mask may be another value.
  uint32_t destMask;
  uint32_t classWords[12];
  uint32_t resourceWords[9];
};

// Hash tables of one block, stacked along the dominator tree during renaming.
struct ScopeTables {
  HashTable operation;
  HashTable destValues;
  HashTable permuted;
};

// The value tables of one renaming walk (or of the simplifier used on its own).
struct ValueTables {
  HashTable constsByNumber;
  HashTable constsByPattern;
  HashTable valuesByNumber;
  HashTable valuesByOperation;
  GrowArray* constList;
  ConstValue lookupConst;
  ValueRecord lookupValue;
  // Numbers of sources whose definition has no numbered context, by definition (or register).
  HashTable unnumbered;
  GrowArray* scopes;  // ScopeTables*, the current block's last
  uint32_t merges, phiMerges, permutedMerges, partialMerges, wildcardMerges;
  // Optimistic tables of the hashed pass: lookups that miss continue here, and constants live here.
  ValueTables* fallback;
  // Branch facts waiting for their block (pairs: block, context), and the contexts that read one.
  GrowArray* branchFacts;
  GrowArray* factReaders;
};

struct ValueContext {
  IrInst* instruction = nullptr;
  uint32_t selector = 0;
  CompileContext* context = nullptr;
  ValueSet dest, result, prev;
  uint32_t writeMask;  // four bytes, 0 = written
  bool full;
  bool numbered;  // the destination values are stored
  // The key: its compared head, then per operand slot (slot 0 the destination) the source values,
  // the negate and absolute-value flags and the allocation value; read masks and definitions.
  OperationKey key;
  uint32_t slotCapacity;
  uint32_t slotCount;  // compared slots
  int32_t (*values)[4];
  uint8_t (*modifiers)[8];
  int32_t* allocValues;
  uint8_t (*readMask)[4];
  IrInst** sourceDefs;
  uint32_t keyHash;  // 0xFFFFFFFF until computed
  int32_t scopeIndex, lowestScope;
  ConstValue* foldedConst[4];
  ValueRecord* knownValue[4];
  int32_t resultSign[4];
  int32_t resultRange[4];
  int32_t constSlot;
  int32_t baseSlot;
  int32_t lastRuleRuns;  // rule-pass runs of the last Simplify
  // The result's constants through the clamp: bit k component k passed unchanged, bit 4 + k changed.
  uint8_t clampNotes;
  // Per operand slot, a context standing for the source's value where a branch fact knows more
  // than its definition's own; the key and the class lookups prefer it while it names that
  // definition.
  ValueContext** sourceContexts;

  // The short form, outside value numbering.
  static ValueContext* Create(IrInst* instruction, uint32_t selector, CompileContext& context);
  // The full form: sets initialised, scope words -1, key cleared, read masks computed.
  void Init(IrInst* instruction, CompileContext& context);
  ValueContext* CloneFull() const;
  // Clears the key, recomputes the read masks and builds the key again.
  void RebuildKey();
  void ComputeReadMasks();
  void BuildKey();
  uint32_t KeyHash();
  static bool KeyEqual(ValueContext* a, ValueContext* b);
  bool OrderCommutativeSources();
  // Numbering one instruction (opt/value_numbering.cpp).
  void ComputeResult();
  ValueContext* FindOrComputeResult(ShaderGraph* graph, bool compute);
  void ComputePreviousValues();
  void StoreDestValues();
  int32_t SourceComponentValue(uint32_t slot, uint32_t c);
  int32_t PhiCommonValue(uint32_t c) const;
  int32_t ConstantConditionValue(uint32_t c);
  void StoreComponentProperties(uint32_t c, const ValueRecord* record);
  // Outside SSA form, a clamp that changes none of the written constants goes.
  bool DropNeedlessClamp();
  void PrepareProperties();
  // Component c's own value record takes sign class 5 (not negative) or range class 4 ([0, 1]).
  void MarkNonNegative(uint32_t c);
  void MarkUnitRange(uint32_t c);
  void ResultSignClasses();
  void ResultRangeClasses();
  ConstValue* ConstBroadcastResult(uint32_t c);
  bool IsNotReusable() const;
  // A plain lane-wise opcode each of whose sources reads one value number in what it reads.
  bool AllSourcesUniform() const;
  bool ReadsAddrOrTri() const;
  bool PreRules();
  bool ExpandDotProduct();
  bool SplitLastComponent();
  bool RemoveDeadWrite();
  bool DropZeroAddressComponent();
  // A move into TRI may stand for an earlier equal one only while the register still holds it.
  bool CheckTriReuse(const ValueContext* earlier) const;
  static void EnsureSpecialValues(CompileContext& context);
  // A definition's numbered context, made when missing (outside SSA form also its register's
  // value in its block); rebinding a source to a definition that has one.
  ValueContext* EnsureDefContext(IrInst* definition);
  IrInst* SourceDefEnsured(uint32_t slot);
  // Source slot becomes a four-component float literal of the patterns read through the identity
  // selector, bound as SourceDefEnsured binds; the literal's definition, or null without one.
  IrInst* SetSourceLiteralFloat(uint32_t slot, const uint32_t* patterns);
  void SetSourceDefWithSelector(uint32_t slot, IrInst* definition, uint32_t selector, bool negate, bool absolute);
  static bool DestValuesEqual(const ValueContext* a, const ValueContext* b);
  static uint32_t ComponentPermutation(const ValueContext* probe, const ValueContext* stored);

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
  bool NarrowKill();
  uint32_t SingleValueComponent(uint32_t slot, uint32_t readFlags) const;
  bool ForwardStoredValues();
  bool ReassociateIndexAddress();
  bool ReassociateAddress(uint32_t slot);
  bool CleanMoveAndClamp();
  bool PlaceLiteralConstants();
  IrInst* CreateLiteralSlotRow(uint32_t slot);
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
  IrInst* ReplaceByMovOfConstRef(const ConstValue* constant);
  IrInst* ReplaceMadByAdd(IrInst* definition, uint32_t selector, bool negate);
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
  bool MaxMinOfSameComponent(uint32_t c);
  bool MaxMinOfOppositesComponent(uint32_t c, bool isMax);
  bool MaxMinBySignClass(bool isMax);
  // The max and min forms of the two rules above, by their own names.
  bool MaxBySignClass() { return MaxMinBySignClass(true); }
  bool MinBySignClass() { return MaxMinBySignClass(false); }
  bool MaxOfOppositesComponent(uint32_t c) { return MaxMinOfOppositesComponent(c, true); }
  bool MinOfOppositesComponent(uint32_t c) { return MaxMinOfOppositesComponent(c, false); }
  bool Dp4BasisVector();
  bool Dp3BasisVector();
  bool Dp4ToDp3();
  bool DotByPowerOfTwo();
  bool FloatAddZero();
  bool IntAddZero();
  bool ShiftByZero();
  bool AddOppositeIsZero();
  bool AddSameIsDouble();
  bool IsAddZeroPerComponent(uint32_t c, bool integer);
  bool AddOppositeIsZeroComponent(uint32_t c);
  bool AddSameIsDoubleComponent(uint32_t c);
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
  bool MarkChainForm(bool multiplicative);
  bool MarkAdditiveForm();
  bool MarkMultiplicativeForm();
  bool MergeMulChain();
  bool UdivByConstComponent(uint32_t c);
  bool UdivMagicComponent(uint32_t c);
  bool IntMulPowerOfTwoComponent(uint32_t c);
  bool UremByConstComponent(uint32_t c);
  bool UremPowerOfTwoComponent(uint32_t c);
  bool UremGeneralComponent(uint32_t c);
  bool MergeAddChain();

  // Selects, compares and if conditions (opt/simplify_selects.cpp).
  bool SelectBySignClass(int32_t component);
  bool SelectOfSame();
  bool SelectOfSameComponent(uint32_t c);
  bool SelectOfAbs();
  bool FoldCompareByClasses();
  bool FoldCompareOfSame();
  bool CompareConstSources(uint32_t c);
  bool CompareOfSameComponent(uint32_t c);
  bool FoldIfOnZero();
  bool FoldIfOfTwo();
  bool FoldIfOfSame();
  bool RefineIfCompareCode();
  bool SetIfConditionConst(const uint32_t* patterns);
  bool FinishIfFold(const uint32_t* patterns);
  void FoldIfBranch(uint32_t value);
  // Branch facts (option 12): what an if on zero tells its branches about the compared value.
  bool RecordBranchFacts();
  // mode: bits 0-3 the compared components, bit 4 an integer compare.
  static void PropagateBranchFact(IrInst* instruction, int32_t scopeIndex, int32_t lowestScope, uint32_t mode,
                                  IrBlock* block, uint32_t fact, CompileContext& context);
  static void ApplyPhiBranchFact(IrInst* phi, IrBlock* block, uint32_t mode, uint32_t fact, uint32_t depth,
                                 CompileContext& context);
  // The branch-fact context slot j's source is read through here, or null.
  const ValueContext* FactContext(uint32_t j) const;

  // Sign and range classes of a source component and of a result component.
  int32_t SourceSignClass(uint32_t j, uint32_t c, bool* ok) const;
  int32_t SourceRangeClass(uint32_t j, uint32_t c, bool* ok) const;
  int32_t ComponentSignClass(uint32_t c);
  int32_t ComponentRangeClass(uint32_t c, uint8_t* clampNeeded);
};

// Value tables of the compile context's graph (found or created on first use); StartValueTables
// makes them afresh for a renaming walk.
ValueTables* ValueTablesOf(CompileContext& c);
ValueTables* StartValueTables(CompileContext& c);
ValueTables* NewValueTables(CompileContext& c);
ScopeTables* NewScopeTables(CompileContext& c, uint32_t buckets);
ConstValue* ConstValueRecord(CompileContext& c, uint32_t pattern);
ConstValue* ConstByNumber(CompileContext& c, int32_t number);
ValueRecord* ValueByNumber(CompileContext& c, int32_t number);
ValueRecord* FindValueByNumber(CompileContext& c, int32_t number);
// The value of component a of context v: an equal earlier operation's, else a fresh one.
ValueRecord* ComponentValue(CompileContext& c, uint32_t a, ValueContext* v);
bool IsNumberable(const IrInst* instruction);
// COND[a][code][b] of two sign classes: 1 always holds, 2 never, 0 open.
int32_t ConditionByClasses(int32_t a, uint32_t code, int32_t b);
bool IsCommutativeOp(const IrInst* instruction);
// Renaming: a block's queued branch facts become its registers' values when the walk enters it;
// after the walk no source reads one any more.
void TakeBranchFacts(IrBlock* block, CompileContext& c);
void EndBranchFacts(CompileContext& c);

// IR instructions and operands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ir_list.h"
#include "opcode_info.h"

struct CompileContext;
struct GrowArray;
struct IrBlock;
struct ShaderGraph;
struct VirtualReg;

// Selector words: byte 0 is component x.
constexpr uint32_t MakeSelector(uint8_t x, uint8_t y, uint8_t z, uint8_t w) {
  return uint32_t(x) | uint32_t(y) << 8 | uint32_t(z) << 16 | uint32_t(w) << 24;
}
constexpr uint32_t kSelIdentity = MakeSelector(0, 1, 2, 3);
constexpr uint32_t kSelAllWritten = MakeSelector(0, 0, 0, 0);
constexpr uint32_t kSelReplicateW = MakeSelector(3, 3, 3, 3);
constexpr uint32_t kSelReplicateX = MakeSelector(0, 0, 0, 0);
constexpr uint32_t kSelNoneRead = MakeSelector(4, 4, 4, 4);

constexpr uint32_t kModNegate = 0x1;
constexpr uint32_t kModAbsolute = 0x2;

struct IrOperand {
  VirtualReg* reg;
  IrInst* def;
  int32_t number;
  int32_t type;
  uint8_t selector[4];
  uint32_t modifiers;

  uint32_t Selector() const;
  void SetSelector(uint32_t word);
  void CopyFrom(const IrOperand& other);
  void CopyModifiersAndSwizzle(const IrOperand& other);
  void SetFlags(uint32_t bits, bool on) { modifiers = on ? (modifiers | bits) : (modifiers & ~bits); }
  // Bit 3 of an operand's flag word: the scheduler's forwarded-read mark.
  static void SetFlagBit3(IrInst* inst, uint32_t operand, bool on);
  static bool FlagBit3(const IrInst* inst, uint32_t operand);
};
static_assert(sizeof(IrOperand) == 24);

// Instruction flag bits (the two flag words, bit n of the pair).
constexpr uint32_t kInstLinked = 0;           // 0x1
constexpr uint32_t kInstFixedA = 1;           // 0x2
constexpr uint32_t kInstNeighbourMark = 2;    // 0x4
constexpr uint32_t kInstPinnedDef = 3;        // 0x8
constexpr uint32_t kInstInFixedList = 4;      // 0x10
constexpr uint32_t kInstFixedB = 6;           // 0x40
constexpr uint32_t kInstTrailingSource = 8;   // 0x100
constexpr uint32_t kInstExemptFrom174 = 10;   // 0x400
constexpr uint32_t kInstPinned = 13;          // 0x2000
constexpr uint32_t kInstDeeperRight = 14;     // 0x4000: a chain node's longer side is source 2
constexpr uint32_t kInstContinued = 22;       // 0x400000: a later partial write reads the value as its trailing source
constexpr uint32_t kInstBranchRelation = 25;  // 0x2000000: computes the condition of the branch after its block
constexpr uint32_t kInstCombineMove = 28;     // 0x10000000: a move made for a combine
constexpr uint32_t kInstNotAllocatable = 29;  // 0x20000000
constexpr uint32_t kInstPhiCopy = 30;         // 0x40000000: a copy SSA destruction made

constexpr uint32_t kInlineOperands = 6;

struct IrSourceInfo {
  IrInst* def;
  uint32_t selector;
};

struct IrInst : IrListNode {
  uint32_t resetWord;
  GrowArray* uses;
  CompileContext* context;  // the compile context that made it
  uint8_t auxSetBytes[2];   // the fetch view's flag bytes (the first under flag 0.0): set, the index names a resource-table entry
  uint8_t spareBytes[2];
  GrowArray* records;       // a burst export's export records (regalloc), made on first use
  uint32_t spare[2];        // word 0: a split phi's sibling (opt), then the scheduler's node index; word 1: the emitter's predicate select
  uint32_t classData[12];   // opcode-class data, meaning by class
  uint32_t flags[2];
  uint32_t defFlag;
  uint32_t sourceCount;
  const OpcodeInfo* desc;
  IrOperand ops[kInlineOperands];
  uint32_t operandWords[kInlineOperands];
  GrowArray* overflow;      // IrOperand records for slots 6 and up
  uint32_t word;
  uint32_t clamp;
  int32_t outputScale;
  int32_t allocValue;
  uint32_t id;
  uint32_t words2[2];
  uint32_t selectorWord;
  IrBlock* block;
  GrowArray* valueContexts[2];
  uint32_t counter;         // use/visit counter, relative to the graph's pass counter

  int32_t PredicateSelect() const { return int32_t(spare[1]); }
  void SetPredicateSelect(int32_t value) { spare[1] = uint32_t(value); }
  IrInst* NextInst() const { return static_cast<IrInst*>(next); }
  IrInst* PrevInst() const { return static_cast<IrInst*>(prev); }

  // Construction and copying.
  ~IrInst() override;
  static IrInst* Create(uint32_t opcode, CompileContext& context);
  void Construct(uint32_t opcode, CompileContext& context);
  void ResetOperands();
  static IrInst* Clone(const IrInst* instruction, CompileContext& context, bool giveBackId);
  // Destination and one to three register sources (a null source is left for a literal setter).
  static IrInst* CreateDestSrc(uint32_t opcode, VirtualReg* dest, uint32_t destMask, VirtualReg* s1, uint32_t sel1,
                               CompileContext& context);
  static IrInst* CreateDestSrc2(uint32_t opcode, VirtualReg* dest, uint32_t destMask, VirtualReg* s1, uint32_t sel1,
                                VirtualReg* s2, uint32_t sel2, CompileContext& context);
  static IrInst* CreateDestSrc3(uint32_t opcode, VirtualReg* dest, uint32_t destMask, VirtualReg* s1, uint32_t sel1,
                                VirtualReg* s2, uint32_t sel2, VirtualReg* s3, uint32_t sel3, CompileContext& context);
  void CopyFrom(const IrInst& other);
  void SetOpcode(uint32_t n);
  void ChangeOpcode(uint32_t n);
  void SetOpcodeAndTrim(uint32_t n);
  uint32_t Opcode() const { return desc ? desc->opcode : 0; }

  // Operand access.
  IrOperand* Operand(uint32_t i);
  const IrOperand* Operand(uint32_t i) const;
  IrOperand* EnsureOperand(uint32_t i);
  VirtualReg* OperandReg(uint32_t i) const;
  int32_t OperandRegNumber(uint32_t i) const;
  int32_t OperandRegType(uint32_t i) const;
  IrInst* SourceDef(uint32_t i) const;
  uint32_t GetOperandSwizzle(uint32_t i) const;
  void SetOperandSwizzle(uint32_t i, uint32_t word);
  bool SourceNeg(uint32_t i) const;
  void SetSourceNeg(uint32_t i, bool on);
  bool SourceAbs(uint32_t i) const;
  void SetSourceAbs(uint32_t i, bool on);
  bool SourceHasModifier(uint32_t i) const { return SourceNeg(i) || SourceAbs(i); }
  uint32_t SourceSelectByte(uint32_t i, const uint8_t* table) const;
  void GetLastSourceInfo(IrSourceInfo* record) const;
  int32_t OperandAllocValue(uint32_t i) const;
  uint32_t OperandRegTypeClass(uint32_t i) const;
  IrInst* TrailingSourceDef() const;
  uint32_t SourceCount() const;
  int32_t FirstNonConstSource(uint32_t c) const;
  uint32_t FindSourceOfType101() const;
  uint32_t FetchAddressIndex() const { return Opcode() == 441 ? 2 : 3; }
  uint32_t FetchResourceIndex() const { return (Opcode() == 374 || Opcode() == 441) ? 1 : 2; }
  IrInst* FetchAddressDef() const { return SourceDef(FetchAddressIndex()); }
  // A read's memory operand: its reads carry the chain where the stores do.
  IrInst* MemAddressDef() const { return FetchAddressDef(); }
  // The earlier memory operation that supplies the wanted components of a load (bits 0-3), or null;
  // the cursor ends where the walk stopped (opt/simplify_memory.cpp).
  static IrInst* FindForwardingStore(IrInst* load, IrInst** cursor, uint32_t wanted, CompileContext& context);
  VirtualReg* FetchResourceReg() const { return OperandReg(FetchResourceIndex()); }

  // Binding and rebinding.
  void BindOperandReg(uint32_t i, VirtualReg* reg);
  void AppendSourceReg(VirtualReg* reg);
  void SetSourceDefRaw(uint32_t i, IrInst* definition);
  void SetOperand(uint32_t i, const IrOperand& operand);
  void SetSourceDef(uint32_t i, IrInst* definition, bool keepUses);
  void SetSourceDefByKind(IrInst* definition, bool keepUses);
  void SetSource3Def(IrInst* definition, bool keepUses) { SetSourceDef(3, definition, keepUses); }
  void SetSourceFromInstr(uint32_t i, IrInst* instruction);
  bool SetSourceChecked(uint32_t i, IrInst* definition, bool negate, bool absolute, uint32_t selector);
  void SetTrailingSource(IrInst* instruction, bool keepUses);
  // Source i read through a dead select is rebound to the live value behind it.
  bool BypassDeadSelect(uint32_t i);
  void SetTrailingSourceFrom(const IrSourceInfo* record, bool keepUses);
  bool AppendSourceBeforeTrailing(IrInst* definition);
  bool AppendSourceRegBeforeTrailing(VirtualReg* reg);
  void RemoveOperand(uint32_t i);
  void ClearOperand(uint32_t i);
  void CopyOperandFrom(uint32_t a, const IrInst* other, uint32_t b);
  void SetOperandNumberType(uint32_t i, int32_t number, int32_t type);
  // Source i reads a literal holding these four (kind, value) pairs; see the literal pool.
  void SetSourceLiteral(ShaderGraph* graph, uint32_t i, const uint32_t* kinds, const uint32_t* values);
  void SetSourceLiteralBits(ShaderGraph* graph, uint32_t i, const uint32_t* bits);
  void SetSourceLiteralInt(ShaderGraph* graph, uint32_t i, const uint32_t* values);
  void SetSourceLiteralRef(ShaderGraph* graph, uint32_t i, const uint32_t* refs);
  // Opcode 274 takes the number as an integer literal; in SSA form the register's current definition.
  void SetSourceRegOrLiteral(uint32_t i, int32_t type, int32_t number);
  // Queries on a source whose definition is a literal; false for any other definition. Skip and
  // flag words hold one byte per position.
  bool SourceLiteralValues(uint32_t i, uint32_t skip, bool firstUsed, uint32_t* values) const;
  bool SourceUniformLiteral(uint32_t i, uint32_t* kind, uint32_t* value, uint32_t skip) const;
  bool SourceIsLiteralMatch(uint32_t i, uint32_t skip, const uint32_t* wanted, uint32_t componentFlags) const;
  bool SourceIsNonNegativeLiteral(uint32_t i) const;
  // Every component the user writes reads a literal value the target takes inline, and the user's
  // opcode takes inline constants.
  static bool SourceLiteralFitsTarget(uint32_t i, const IrInst* user, const ShaderGraph* graph);

  // Use bookkeeping.
  void AddUse();
  // Never below the base: a counter there already counts no use.
  void DropUse() { if (counter > PassCounter()) --counter; }
  void AddToSourceUseLists();
  void RemoveFromSourceUseLists();
  void DropSourceCounters();
  void DropUses();
  void DropSourceUse(uint32_t i);
  bool IsVisitedInPass() const { return counter == PassCounter() + 1; }
  bool IsVisitedOrPinned() const;
  bool IsNotVisited() const { return counter <= PassCounter(); }
  uint32_t PendingUses() const { return counter > PassCounter() ? counter - PassCounter() : 0; }
  uint32_t BumpUseMark(uint32_t a);
  // The value-context list the compile context's alternate-list flag selects, and its entry n
  // (entry 0 the instruction's own result; a phi's entries 1 to n the contexts its sources read).
  GrowArray* ValueContextList() const;
  struct ValueContext* ValueContextAt(uint32_t n) const;
  // The active value-context list, made when missing (outside SSA form with a short context).
  GrowArray* EnsureValueContext(CompileContext& context);
  // Classes of component c of a context's destination values (opt/simplify_classes.cpp).
  static bool IsAbsFoldable(const struct ValueContext* value, uint32_t c);
  static bool IsNonNegativeClass(const struct ValueContext* value, uint32_t c);
  static bool IsUnitRangeClass(const struct ValueContext* value, uint32_t c);
  // The kind of the value source j (0: the result) holds in component c, found at the instruction
  // that produced it through moves: 1 integer, 2 float, 0 no answer.
  static int32_t ValueKind(const IrInst* instruction, uint32_t j, uint32_t c, const CompileContext& context);
  void SaveIdAndMark(uint32_t mask, uint32_t* savedId, uint32_t* savedCounter) const;
  void RestoreIdAndMark(uint32_t mask, uint32_t savedId, uint32_t savedCounter);

  // Removal.
  void Remove(CompileContext& context);
  void RemoveLiteralDef(CompileContext& context);
  void RemoveFromBlock(CompileContext& context);
  void UnlinkFromBlock();
  void RemoveIfDead(CompileContext& context, bool keepCounters);
  void ReleaseUseAndRemoveIfDead(CompileContext& context);
  // Unlinks from the block list and answers the next node; the instruction's own links stay.
  IrListNode* Unlink() { return IrListNode::Unlink(this); }

  // Flags and per-component words.
  bool TestFlag(uint32_t n) const { return n < 64 && ((flags[n / 32] >> (n % 32)) & 1u); }
  void SetFlag(uint32_t n) { if (n < 64) flags[n / 32] |= 1u << (n % 32); }
  void ClearFlag(uint32_t n) { if (n < 64) flags[n / 32] &= ~(1u << (n % 32)); }
  void ClearFlags() { flags[0] = flags[1] = 0; }
  // The branch relation record; its word is words2[1], which otherwise only fetches use.
  void SetBranchRelation(bool on, uint32_t code) {
    if (on) {
      words2[1] = code;
      SetFlag(kInstBranchRelation);
    } else {
      ClearFlag(kInstBranchRelation);
    }
  }
  uint32_t BranchRelation() const { return words2[1]; }
  void SetChannelWord(uint32_t c, uint8_t mid8, uint16_t value16);
  // Class word 0; clears the set byte that flag 0.0 chooses.
  void SetAuxWord(uint32_t value);
  void SetChannelWordFull(uint32_t c, uint8_t top8, uint8_t third8, uint16_t value16);
  uint32_t ChannelValue(uint32_t c) const { return c < 4 ? classData[c] & 0xFFFFu : 0; }
  uint32_t ChannelTopByte(uint32_t c) const { return c < 4 ? classData[c] >> 24 : 0; }
  uint32_t ChannelThirdByte(uint32_t c) const { return c < 4 ? (classData[c] >> 16) & 0xFFu : 0; }
  uint32_t ChannelSwizzle() const;
  void SetDestRegFixed(ShaderGraph* graph, int32_t type, int32_t number);
  bool HasOutputModifier() const { return clamp != 0 || outputScale != 0; }
  void SetFixedPoint34(float value);
  void NoResource(uint32_t* out, uint32_t* out2, uint32_t* out3) const;
  static bool Precedes(const IrInst* a, const IrInst* b);
  IrInst* CloneNextTo(CompileContext& context);
  // The log behind *slot that writes just component c, followed through trailing sources; stored
  // into *slot (opt/family_power_rules.cpp).
  static bool FindLogForComponent(IrInst** slot, uint32_t c, CompileContext& context);
  // The index narrowing of the indexed accesses (opt/family_index_rules.cpp): the definition the
  // index source should read, so that the value it reads in x is computed in x; users of the
  // narrowed instruction reading only the component, and their reads moved to x.
  static IrInst* NarrowIndexChain(IrInst* definition, CompileContext& context);
  static bool UsersReadOnlyComponent(const IrInst* instruction, const IrInst* link, uint32_t component,
                                     CompileContext& context, bool allowAnyAlu);
  static void ClearUserSelectsOf(IrInst* instruction, uint32_t component);

  // Destination masks and source reads; flag words hold one byte per position.
  uint32_t DestMask() const { return ops[0].Selector(); }
  uint32_t DestWriteCount() const;
  bool DestWritesComponent(uint32_t c) const { return c < 4 && ops[0].selector[c] != 1; }
  bool DestWritesNothingSome() const;
  bool DestWritesW() const { return ops[0].selector[3] == 0; }
  bool DestMaskIsReplicate() const;
  bool SourceSwizzleIsIdentity(uint32_t i) const;
  bool SourceReadsWritten(uint32_t i) const;
  bool SourceReadsOnlyUnwritten(uint32_t i) const;
  void ClearUnwrittenSourceSelects();
  uint32_t SourceReadMask(uint32_t i, const ShaderGraph* graph, uint32_t mask) const;
  uint32_t SourceReadComponents(uint32_t i, uint32_t flags, const ShaderGraph* graph) const;
  void TrimSourceSwizzle(uint32_t i, const ShaderGraph* graph);
  bool SourceReadsOnlyWrittenBy(uint32_t i, const IrInst* other, const ShaderGraph* graph) const;
  uint32_t FetchResultComponents(const ShaderGraph* graph) const;
  // The fetch view: class words 0 and 1 are its two index fields and auxSetBytes its two flag
  // bytes. A set flag byte says the index names a resource-table entry rather than a slot record.
  uint8_t FetchFlagByte() const { return auxSetBytes[DescHas(kFb0, 0x01) ? 0 : 1]; }
  // The resource-table entry a fetch-class instruction uses; -1 when it names none.
  int32_t ResourceSlotIndex() const;
  // The dimension code of the instruction's resource: its own class word 1 for 311-324, else the
  // record the fetch view names; 0 without one.
  uint32_t ResourceId(const ShaderGraph* graph) const;
  bool SourceRegTypeFlagBit7(uint32_t i) const;
  static void MergeDestMask(IrInst* into, const IrInst* a, const IrInst* b);
  void DropDuplicateComponents();
  static bool MasksOverlapAsDest(const IrInst* a, const IrInst* b);

  // Special instructions.
  bool IsArrayDecl() const;
  bool IsOpcode295() const { return Opcode() == 295; }
  bool IsFlaggedNot274() const { return DescHas(kFb3, 0x02) && Opcode() != 274; }
  bool IsFlaggedDestType64() const { return DescHas(kFb3, 0x08) && OperandRegType(0) == 64; }
  bool IsFlaggedSource1Type64() const { return DescHas(kFb3, 0x02) && OperandRegType(1) == 64; }
  bool IsOpcode272() const { return Opcode() == 272; }
  bool IsMovToType10() const { return Opcode() == 47 && OperandRegType(0) == 10; }
  bool IsSource3FromType81() const;

  // Descriptor and register-type predicates.
  bool DescHas(uint32_t byte, uint8_t mask) const { return desc && desc->Has(byte, mask); }
  bool IsPhi() const { return Opcode() == kIrOpPhi; }
  bool IsComponentSelect() const { return DescHas(kFb3, 0x20); }
  bool IsMoveLike() const { return DescHas(kFb3, 0x40); }
  // Move-like, without clamp, output scale or a modifier on source 1 (opt/phi_loop_rewrite.cpp).
  bool IsPlainMove() const;
  bool IsConstantClass() const { return DescHas(kFb4, 0x01); }
  bool IsLiteralDef() const { return DescHas(kFb2, 0x08) && OperandRegType(0) != 65; }
  bool HasLiteralComponent(uint32_t c) const { return IsLiteralDef() && c < 4 && ((classData[0] >> c) & 1u); }
  // Stores the resource slot and clears the set byte of its class word.
  void SetResourceSlot(uint32_t slot);
  int32_t SourceType(uint32_t i) const;
  bool IsAddOp() const;
  bool IsCompareSelectOp() const;
  bool IsIntCompareOp() const;
  bool IsSetRelOp() const;
  bool IsOpcode311To324() const;
  // The samples that return one value, the depth compares among them.
  bool IsMemOpcode() const;
  bool IsOpcodeGroup276() const;
  bool IsOpcode282Group() const;
  bool IsOpcode181WithOri() const;
  bool IsSource1OliOrOri() const;
  // LOOP, SMB, TRI, SBI, UAV written by an index-register load: the hardware reads them through an
  // index register's component, which scheduling and operand legalisation must respect.
  bool IsDestLoopCounterType() const;
  // A thread-id register: I_TID, or UAV written by a move-like instruction.
  bool IsDestThreadIdType() const {
    const int32_t t = OperandRegType(0);
    return t == 83 || (t == 95 && DescHas(kFb3, 0x40));
  }
  // The dependence graph's tests (sched): an instruction that gets no node, and one whose value
  // must stay where it is written.
  bool IsUnscheduledKind() const;
  bool WritesFixedLocation() const;
  // A constant read: its destination is a constant-cache register (kc_al or CK).
  bool IsDestKcAlOrCk() const {
    const int32_t t = OperandRegType(0);
    return t == 74 || t == 75;
  }
  bool IsSource1Type91() const;
  bool IsFirstSourceType92() const;
  bool IsDestType91() const;
  // The one definition a phi's sources read, itself aside; null for none or several (opt).
  IrInst* UniquePhiSource() const;
  bool AllSourcesDefined() const;
  bool AllPhiSourcesSame() const;
  // A plain lane-wise opcode whose every source selector repeats one component: one result value.
  bool AllSourcesReplicated() const;
  bool IsDestType97() const;
  bool IsDestTypeGroup49() const;
  bool IsMoveToType95() const;
  bool IsDestSrType() const;
  bool IsAllocatableDef() const;
  bool DestHasSpecialSelect() const;
  bool IsMoveWithoutSr() const;
  bool IsPlainIdentityDef() const;
  // No source modifier, no clamp or output scale, no special destination select, register class 0
  // (opt/family_dot_rules.cpp).
  bool IsSimpleDef() const;
  bool IsSrCopy() const;
  // The destination is a thread-id register: type Sr, or a move into type Sbi (opt/family_add_rules.cpp).
  bool IsThreadIdCopy() const;
  // A full, unmodified, identity-selector move that allocation may join with its source
  // (regalloc; least form until the register file arrives).
  bool IsSimpleMoveForAlloc() const;

  // Shared predicates and small rewrites (ir_rewrites.cpp).
  static void ApplyOutputScale(uint32_t* out, const IrInst* instruction, uint32_t bits);
  static void ApplySourceNeg(uint32_t* out, const IrInst* instruction, uint32_t i, uint32_t bits);
  static void ApplySourceAbs(uint32_t* out, const IrInst* instruction, uint32_t i, uint32_t bits);
  static bool NegatePatternAllowsFold(const IrInst* instruction);
  static void OperandValueYielding(uint32_t* out, const IrInst* instruction, uint32_t position, uint32_t value);
  static uint32_t CompareCode(const IrInst* instruction);
  static void SetCompareCode(IrInst* instruction, uint32_t code);
  static void SwapOperands(IrInst* instruction, uint32_t a, uint32_t b);
  static void CanonicalizeCommutative(IrInst* instruction, CompileContext& context);
  static void TurnIntoMovOfSource(IrInst* instruction, uint32_t k, bool keepOthers, CompileContext& context);
  static void LowerToAddOrMad(IrInst* instruction, CompileContext& context);
  static void RewriteWithSourceFold(IrInst* instruction, IrInst* condition, uint32_t c, CompileContext& context);
  // Only for comparison codes 0 to 7; anything else is left as it is.
  static void RewriteAsOpcodePair(IrInst* instruction, CompileContext& context);
  // The source index (0 none) whose type-56 literal holds value in a selected component, stored in out.
  static uint32_t FindSourceWithLiteral(const IrInst* instruction, uint32_t value, uint32_t* outComponent);
  static void DropConstZeroSources(IrInst* instruction, CompileContext& context);
  // Every written lane of source i leads, through move-like definitions, to a literal +0.0 or -0.0.
  static bool SourceReadsLiteralZero(const IrInst* instruction, uint32_t i);
  // Source 1's definition may be merged into the instruction; a constant-class one is lowered first.
  static bool CanFoldIntoUser(IrInst* instruction, CompileContext& context);
  // Reads past a component select behind source i; answers the selector source i then needs.
  static uint32_t SourceThroughSelect(IrInst* instruction, uint32_t i, ShaderGraph* graph);
  // A component select of count (2 or 3) sources reading definition and the literal value; the
  // caller fills the source selectors.
  // Source c becomes the replicated literal value, read by nothing yet, and the last source.
  // Literal-slot rows (opt/simplify_literal_slots.cpp): the row operand 2-4 holding the pattern, reused or
  // taken; 0 when the row is full. Whether the opcode may take constants into unwritten components.
  static uint32_t PlaceConstInSlot(IrInst* row, uint32_t pattern, CompileContext& context);
  bool LiteralSlotsAllowed() const;
  static void SetTrailingLiteralSource(IrInst* instruction, uint32_t c, uint32_t value, CompileContext& context);
  // The instruction takes other's content in place, keeping its id, uses and position; other is
  // removed unless fixed.
  static void ReplaceWithCopy(IrInst* instruction, IrInst* other, ShaderGraph* graph);
  // A clone of a constant-class instruction placed right before it; any other is returned as is.
  static IrInst* MaterializeCopy(IrInst* instruction, ShaderGraph* graph, bool withUseList);
  // Loop unrolling (opt/loop_unroll.cpp): a copy's reads of the loop counter as the value it has
  // there.
  void ReplaceCounterOperands(int64_t value, ShaderGraph* graph);
  static IrInst* CreateOpcode157(uint32_t count, uint32_t selector, IrInst* definition, ShaderGraph* graph,
                                 CompileContext& context, uint32_t value);
  // Compare-and-select (35 to 37) to its two-source form; kind 3 keeps source 2, kind 2 source 3.
  static void ReduceCompareSelect(IrInst* instruction, uint32_t kind, CompileContext& context);
  // The user reads the value behind a component mix of a value and ENC literals directly.
  static void BypassCopy(IrInst* copy, IrInst* user, CompileContext& context);
  static bool LiteralsAcceptedByTarget(const IrInst* literal, uint32_t selector, CompileContext& context);
  // Makes the definition behind a move-like instruction produce the move's result itself; the
  // definition gains the use the move had and is returned, the move loses it.
  static IrInst* PushSwizzleIntoSources(IrInst* move, CompileContext& context);
  // The instruction and component that define component c of the definition's value (regalloc).
  static IrInst* FindChannelDef(IrInst* definition, uint32_t c, uint32_t* component);
  // Elements (4 x value + component) of the direct allocator (regalloc/direct_elements.cpp). out
  // holds four per source; only allocatable definitions count. SourceElements packs them without
  // repeats, SourceComponentElements keeps each at its component index (-1 none).
  static uint32_t SourceElements(int32_t* out, IrInst* instruction, uint32_t s);
  static uint32_t SourceComponentElements(int32_t* out, IrInst* instruction, uint32_t s);
  static uint32_t DefElements(int32_t* out, const IrInst* instruction);
  static uint32_t AllSourceElements(int32_t* out, IrInst* instruction);
  static IrInst* ChainWriterOf(IrInst* definition, uint32_t mask);
  static IrInst* FindChannelDefThroughSplits(IrInst* definition, uint32_t c, uint32_t* component);
  static bool SourceHasNoAllocatableDef(IrInst* instruction, uint32_t s);

  // Addresses of indexed loads (IR 374 in source 1, 349 and 350 in source 2; opt/indexed_temps.cpp).
  bool HasConstIndexSource() const;
  bool ConstAddressValue(int32_t* out) const;
  bool AddressBaseAndOffset(struct IndexedAddressState* state, int32_t* offset) const;
  bool IndexBaseOf(const IrInst** base) const;
  int32_t ConstAddressOrMinus1() const;
  int32_t ConstAddressOrMinus1Multi(struct IndexedAddressState* state) const;
  static bool TryPairIndexedLoads(IrInst* load, ShaderGraph* graph);
  // Both or neither of two adds reads a multiply (false unless both are adds).
  static bool AddsShareMulForm(const IrInst* first, const IrInst* second);

  // ALU-group navigation and the chain queries of register allocation (regalloc).
  bool IsGroupBarrier() const;
  bool IsFixedKind(bool forTail) const;
  static IrInst* GroupHead(IrInst* i);
  static IrInst* GroupTail(IrInst* i);
  static IrInst* GroupTailRaw(IrInst* i);
  static IrInst* AfterGroup(IrInst* i);
  static bool IsInGroupOf(const IrInst* x, IrInst* head);
  static bool GroupHasHead(IrInst* i);
  static void NormaliseGroupHead(IrInst* i);
  static void ClearGroupHeads(IrInst* i);
  static void DetachFromGroup(IrInst* i);
  // The head of the ALU group before i's group in its block, or null.
  static IrInst* PrevGroupHead(IrInst* i);
  // The live member of the group at head that is definition and writes component c (4: any).
  static IrInst* FindGroupWriter(IrInst* head, const IrInst* definition, uint32_t c);
  // Operand flag 0x4 reads are copied in front of the group (hardware emission loop).
  static uint32_t CopyPreviousGroupReads(IrInst* head, CompileContext& context);
  static bool ComponentWrittenOnChain(const IrInst* definition, uint32_t c);
  static bool IsReloadChain(uint32_t depth, const IrInst* instruction, CompileContext& context);
  bool IsFlaggedNot274Marked() const;
  // A memory access: descriptor attribute 0x2, or a memory opcode on a target with capability 0x800000.
  bool IsMemoryOrFlagged() const;
  bool HasTrackedComponents() const;  // opt/component_liveness.cpp
  IrBlock* SinkTargetBlock();  // opt/arm_sinking.cpp
  // A move the emitter may drop once its source sits in its register: neither side a thread-id or
  // SBI register, and passing its source unchanged (a swizzled or modified move is no copy).
  bool IsScalarResultOfThreadId() const;
  // Component passes (opt): gen and kill of block liveness; a split phi's link to the phi of the
  // next lower component (kept in the spare words); the needed-components word (words2[0], byte c
  // 1 when component c is needed).
  void AddGenKill();
  IrInst* PhiSibling() const;
  void SetPhiSibling(IrInst* sibling);
  uint32_t& NeededWord() { return words2[0]; }
  // Bit c set when some reader selects component c; 0 when a phi or a continuation reads it, or
  // when the use list does not name every use (opt/add_packing.cpp).
  static uint32_t UserComponentMask(const IrInst* x);
  // Whether b may move to directly after a, the earlier instruction of its block (opt/add_packing.cpp).
  static bool CanMoveUpTo(const IrInst* a, const IrInst* b);
  bool IsCombinableStore(int32_t slot) const;  // opt/store_combining.cpp

  // Operand matching and chain analysis of the rewrite rules (opt/operand_match.cpp).
  static uint32_t DeeperSource(const IrInst* node) { return node->TestFlag(kInstDeeperRight) ? 2 : 1; }
  static uint32_t ShallowerSource(const IrInst* node) { return node->TestFlag(kInstDeeperRight) ? 1 : 2; }
  static void MarkDeeperRight(IrInst* node) { node->SetFlag(kInstDeeperRight); }
  static void MarkDeeperLeft(IrInst* node) { node->ClearFlag(kInstDeeperRight); }
  static bool IsChainLink(const IrInst* user, uint32_t slot, const IrInst* definition, const ShaderGraph* graph);
  static int32_t ChainDepth(IrInst* node, int32_t depth, ShaderGraph* graph, IrInst** bestNode, int32_t* bestDepth);
  static int32_t IntAddChainDepth(IrInst* node, int32_t depth, ShaderGraph* graph, IrInst** bestNode,
                                  int32_t* bestDepth);
  static bool SameConstOp(const IrInst* a, const IrInst* b);
  static bool SameValue(const IrInst* a, const IrInst* b);
  static bool OperandsMatch(IrInst* a, uint32_t slotA, IrInst* b, uint32_t slotB, ShaderGraph* graph, bool apply,
                            bool* forced);
  static bool MatchOperandPairs(IrInst* a, IrInst* b, ShaderGraph* graph, uint32_t* selector1, uint32_t* selector2,
                                bool* straight);
  static void MergeConstInto(IrInst* a, const IrInst* b);
  static uint32_t ConcatUsedSelectors(const IrInst* a, uint32_t slotA, const IrInst* b, uint32_t slotB);
  static bool AcceptSelectorFor(uint32_t selector, const IrInst* definition, bool force, CompileContext& context);

  // Use-link rewrite rules (opt/use_link_rules.cpp): D is a definition read by user U through slot i.
  static IrInst* SourceDefOrDefault(const IrInst* user, uint32_t slot, IrInst* fallback);
  static bool IsPlainSource(const IrInst* instruction);
  static bool PropagateCopyAtLink(IrInst* user, uint32_t slot, IrInst* definition, ShaderGraph* graph, bool* changed);
  static bool PropagateCopy(IrInst* user, uint32_t slot, IrInst* move, uint32_t* selector, CompileContext& context);
  static bool CleanUpMove(IrInst* definition, ShaderGraph* graph, bool* changed);
  static void PushOutputModifiersDown(IrInst* definition, ShaderGraph* graph);
  static bool PushSourceModifiersDown(IrInst* definition, ShaderGraph* graph);
  static void FoldReplicatedRead(IrInst* definition, ShaderGraph* graph);
  static bool FoldSwizzleIntoDef(IrInst* user, uint32_t slot, ShaderGraph* graph);
  static bool MoveToCopy(IrInst* definition, ShaderGraph* graph, bool* changed);
  static bool MergePartialWrite(IrInst* definition, ShaderGraph* graph);
  static bool MergeTiedSameOp(IrInst* definition, bool skipShapeTest, ShaderGraph* graph);
  static void IsolateKcAlPhiSource(IrInst* phi, uint32_t slot, IrInst* definition, ShaderGraph* graph);
  static bool IsOutsideIfRegions(const IrInst* definition, const ShaderGraph* graph);
  static bool SameWOnlyShape(const IrInst* a, const IrInst* b, const ShaderGraph* graph);
  static bool IsMergeAdd(const IrInst* a);
  static bool CanTakeSourceModifier(const IrInst* a);
  static bool TiedReadsAllWritten(const IrInst* user, const IrInst* tied);
  // The first extra source of the user (past its descriptor count, before its trailing source)
  // that reads the old definition reads the new one, without use bookkeeping.
  static void ReplaceExtraSourceDef(IrInst* user, const IrInst* oldDef, IrInst* newDef, CompileContext& context);

  // Per-instruction rewrite rules (opt/rewrite_rules.cpp). A position is an instruction and the
  // source slot (1 or 2) through which it reads a subexpression of its own opcode.
  struct Position {
    IrInst* instruction;
    uint32_t slot;
  };
  // One operand of a rotation triple: definition, modifiers and selector as the position reads it.
  struct TripleEntry {
    IrInst* def;
    bool neg;
    bool abs;
    uint32_t sel;
  };
  static void RewireRotation(const Position& p, const TripleEntry& e1, const TripleEntry& e2, const TripleEntry& e3,
                             ShaderGraph* graph);
  static IrInst* FoldScaleIntoOutput(IrInst* instruction, CompileContext& context);
  static void MergeEqualAddMul(IrInst* instruction, ShaderGraph* graph);
  static void MergeEqualInstr(IrInst* survivor, IrInst* duplicate, ShaderGraph* graph);
  static void PlaceMergedInstr(IrInst* instruction, ShaderGraph* graph);
  static bool Reassociate(IrInst* instruction, ShaderGraph* graph);
  static bool FindReassocPartner(const Position& p, Position* partner, ShaderGraph* graph);
  static void ApplyReassoc(const Position& q, const Position& p, ShaderGraph* graph);
  static bool RotateOneSide(const Position& p1, const Position& p2, ShaderGraph* graph, bool apply, bool merge);
  static bool RotateBothSides(const Position& p1, const Position& p2, ShaderGraph* graph, bool apply, bool merge);
  static bool IsRotatableSide(const Position& p, const ShaderGraph* graph);
  static void SwapIntoSubexpr(const Position& p1, const Position& p2, ShaderGraph* graph);
  static bool CanSinkBetween(const IrInst* a, const IrInst* b, const ShaderGraph* graph);
  static void MergeFixedWriteAmongUsers(IrInst* fixedWrite, ShaderGraph* graph);
  static void MergeFixedWriteAmongRoots(IrInst* fixedWrite, ShaderGraph* graph);

  // Output-scale push-down and partial-write combining (opt/scale_pushdown.cpp).
  static bool PushOutputScaleDown(IrInst* definition, ShaderGraph* graph);
  static bool CanMoveScaleInto(IrInst* start, int32_t scale, uint32_t componentFlags, ShaderGraph* graph);
  static void MoveScaleInto(IrInst* giver, IrInst* start, int32_t scale, uint32_t componentFlags, ShaderGraph* graph);
  static void MoveMulScale(IrInst* multiply, uint32_t a, uint32_t b, ShaderGraph* graph);
  static bool CombineTiedDef(IrInst* user, uint32_t slot, IrInst* definition, ShaderGraph* graph);
  static bool CombineTiedSource(IrInst* user, uint32_t slot, IrInst* definition, ShaderGraph* graph);

  // Rules of the target rewrite hooks (opt/compare_rewrites.cpp).
  static bool CompareToSetRelation(IrInst* compare, ShaderGraph* graph);

  // Constant-operand rewrites and the small operand tests (opt/constant_operand_rewrites.cpp).
  // Mask words hold one byte per component, 1 for a component not asked for.
  int32_t ComponentValueAt(uint32_t c) const;
  static bool UniformConstValue(const IrInst* definition, uint32_t* value, uint32_t mask, CompileContext& context);
  void RemoveSourceOf(const IrInst* definition);
  IrInst* ResolveConstRegisterIndex();
  bool FoldConstantOffsets();
  bool FoldConstantCondition();
  bool FoldConstantTableRead(ShaderGraph* graph);
  bool SourceIsFloatConst(uint32_t i, float x) const;
  bool SourceIsIntConst(uint32_t i, int32_t v) const;
  // An instruction whose sources all read literals in the components it writes becomes a move of
  // a literal of its folded values (opt/constant_folds.cpp); it keeps its id, destination, users
  // and any trailing source. False, with nothing changed, when a value is not fully known.
  static bool FoldConstantSources(IrInst* instruction, CompileContext& context);
  uint32_t ComponentWord1() const { return classData[1]; }
  // A written component of the export carries a semantic (its channel top byte is set).
  bool NeedsSpecialExport() const;
  // The interpolation qualifier bits (0-5) of an input declaration, which the prologue code reads
  // back; the instructions of IL ops 131 and 132, never declarations, keep a mark of their own there.
  uint32_t QualifierBits() const { return spareBytes[0] & 0x3Fu; }
  bool HasQualifierBit(uint32_t bit) const { return bit < 6 && ((spareBytes[0] >> bit) & 1u); }
  // If-conversion (opt/if_conversion.cpp).
  static void ApplyRelationToSelect(const IrInst* compare, IrInst* select, CompileContext& context);
  static bool DefinedOutsideIf(const IrInst* definition, const IrBlock* header, const IrBlock* a, const IrBlock* b);

  // The compare folding of the use-link walk (opt/control_flow_pipeline.cpp).
  static bool FoldCompareOfSelect(IrInst* instruction, IrInst* user, uint32_t slot, ShaderGraph* graph);
  static void InvertCompare(IrInst* compare, CompileContext& context);

 private:
  ShaderGraph* Graph() const;
  uint32_t PassCounter() const;
  bool GraphKeepsUses() const;
  bool GraphInSsa() const;
  void InitOverflowRecord(IrOperand* op, uint32_t i) const;
};
#if defined(__i386__)
static_assert(sizeof(IrInst) == 82 * 4);
#endif

// The IL translator records an input declaration's interpolation qualifiers through these.
namespace CompileInputFlags {
inline void SetBits(IrInst* decl, uint32_t bits, uint32_t flag) {
  if (decl && flag) decl->spareBytes[0] = uint8_t(decl->spareBytes[0] | bits);
}
inline void Set1(IrInst* decl, uint32_t flag) { SetBits(decl, 1, flag); }
inline void Set2(IrInst* decl, uint32_t flag) { SetBits(decl, 2, flag); }
inline void Set4(IrInst* decl, uint32_t flag) { SetBits(decl, 4, flag); }
inline void Set8(IrInst* decl, uint32_t flag) { SetBits(decl, 8, flag); }
}  // namespace CompileInputFlags

// What a search over several indexed loads' addresses keeps from its first call.
// Lists an instruction keeps only when something is put in them.
struct IrRecord {
  static void AppendToLazyList(GrowArray** list, uintptr_t item, CompileContext& context);
};

struct IndexedAddressState {
  const IrInst* base = nullptr;
  uint32_t baseComponent = 0;
  const IrInst* anchor = nullptr;
  uint32_t anchorComponent = 0;
  bool set = false;
};

int32_t FloatToFixed(float x, int32_t a, int32_t b);
// floor of a float, in double precision (opt/constant_operand_rewrites.cpp).
double FloorOfFloat(float x);
// The register number an IL operand token names; context may be null.
int32_t IlOperandRegisterNumber(uint32_t token, const CompileContext* context);
uint32_t IrOpcodeBaseMemOp(uint32_t n);
inline bool SwizzleIsKind1(uint32_t code) { return (code & 0xF) == 1; }
inline bool SwizzleIsKind2(uint32_t code) { return (code & 0xF) == 2; }
inline bool SwizzleIsKind2Or1536(uint32_t code) { return SwizzleIsKind2(code) || code == 1536; }

inline void IrOperand::SetFlagBit3(IrInst* inst, uint32_t operand, bool on) { inst->Operand(operand)->SetFlags(0x8, on); }
inline bool IrOperand::FlagBit3(const IrInst* inst, uint32_t operand) { return (inst->Operand(operand)->modifiers & 0x8) != 0; }

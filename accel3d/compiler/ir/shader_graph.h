// The IR of one shader: blocks, entry and exit, cached block orders and special-instruction lists.
#pragma once

#include <cstdint>

#include "arena.h"
#include "ir_block.h"
#include "ir_list.h"
#include "program_words.h"

struct CompileContext;
struct IrInst;
struct IrOperand;
struct IlReader;
struct RegTable;
struct VirtualReg;
struct IlLoopRecord;
struct IlOperandParts;
struct PressureRecord;
struct ChainRecord;
struct ChainPass;
struct LoopHeaderBlock;
struct CallBlock;

constexpr uint32_t kGraphKeepExitEdges = 0x1;
constexpr uint32_t kGraphSsa = 0x4;
constexpr uint32_t kGraphSourcesUnbound = 0x8;
constexpr uint32_t kGraphUseLists = 0x40;
constexpr uint32_t kGraphDuplicateDeclarations = 0x200000;
constexpr uint32_t kGraphHasMove2 = 0x400000;
constexpr uint32_t kGraphHasDataBlock = 0x2000000;
constexpr uint32_t kGraphShiftedInputModes = 0x20000 | 0x100000 | 0x200000;

constexpr uint32_t kNestLevelMax = 24;
constexpr uint32_t kNestLevelEntry = 4;
constexpr uint32_t kSpecialInstrWords = 15;

// Class words of an array declaration (IR opcode 181 writing type 64) and the base word of the
// relative accesses that register placement makes.
constexpr uint32_t kArrayDeclIndexWord = 0;
constexpr uint32_t kArrayDeclBaseWord = 1;
constexpr uint32_t kArrayDeclSizeWords[2] = {2, 3};
constexpr uint32_t kRelativeBaseWord = 7;

// A resource slot's record: kind (1 buffer, 3 raw) and texture-dimension code.
struct ResourceRecord {
  uint32_t kind;
  uint32_t dimension;
};

// A declared memory resource (raw 1, structured 2, typed 3) and the stores emitted on it in the
// direct (four-component) and the per-component form.
struct IlResourceEntry {
  uint32_t kind;
  uint32_t format;
  uint32_t dimension;
  uint32_t stride;
  bool directFormOff;
  GrowArray* directStores;
  GrowArray* componentStores;
};

// A typed resource by its number: kind, format, flags, stride, form and dimension code.
struct IlTypedResource {
  uint32_t kind;
  uint32_t format;
  uint32_t flags;
  uint32_t stride;
  uint32_t form;
  uint32_t dimension;
  bool declared;
};

// A pixel shader's declaration of one register (IL 22 and 24): the four component modes and the
// flags 0x1, 0x10, 0x20 and 0x40 of the declaration token.
struct IlRegisterDeclaration {
  uint32_t ilType;
  int32_t number;
  uint8_t modes[4];
  uint32_t flags;
};

struct DeclaredInput {
  int32_t number;
  VirtualReg* reg;
  uint32_t selector;
};

uint32_t PartnerOpcodeForType91(uint32_t opcode);
uint32_t PartnerOpcodeForType92(uint32_t opcode);

struct ShaderGraph {
  CompileContext* context = nullptr;
  uint32_t shaderType = 0;
  uint32_t flags[2] = {};
  GrowArray* builderLists[5] = {};
  InstrList specialLists[4];
  int32_t firstSlotWord = -1;
  int32_t highestOutputSlot = -1;
  uint32_t usedSlotMask = 0;
  uint32_t slotCounter = 0;
  IrInst* special[kSpecialInstrWords] = {};
  BlockList blocks;
  IrBlock** layoutOrder = nullptr;
  IrBlock** reverseLayoutOrder = nullptr;
  IrBlock** depthFirstOrder = nullptr;
  IrBlock** spareOrder = nullptr;
  IrBlock** postorder = nullptr;
  IrBlock** nestLevelOrder = nullptr;
  uint32_t orderCount = 0;
  IrBlock* entryBlock = nullptr;
  IrBlock* exitBlock = nullptr;
  GrowArray* fixedRegList = nullptr;
  uint32_t highestFixedDefId = 0;
  GrowArray* pendingList = nullptr;
  GrowArray* exportList = nullptr;
  GrowArray* subroutineList = nullptr;
  HashTable* hashTable = nullptr;
  uint32_t thresholdWord = 1;
  int32_t literalBase = 0;
  RegTable* regTable = nullptr;  // literal numbering base of linked compiles, set by the IR build
  IrInst* pendingBarrier = nullptr;
  // The barrier that fixed writes other than exports are scheduled before (option 109).
  IrInst* designatedBarrier = nullptr;
  uint32_t barrierCount = 0;
  uint32_t spareRegSetSize = 32;
  int32_t traversalStamp = 0;
  uint32_t passCounter = 0;
  uint32_t sourceFoldMoves = 0;    // two-source choices settled by a known condition
  uint32_t sourceFoldSelects = 0;  // and those turned into a compare-and-select
  uint32_t opcodePairRewrites = 0;  // comparisons rewritten as set_relop
  uint32_t literalSlotCount = 0;    // literal-slot rows placed by the simplifier
  uint32_t opcode157Made = 0;       // component selects made by folding, held to a context limit

  void Construct(CompileContext& context);
  void Destroy();

  // Resource and slot records by slot number (ResourceRecord pointers); a slot without one is null.
  GrowArray* resourceRecords = nullptr;
  GrowArray* slotRecords = nullptr;
  const ResourceRecord* ResourceAt(int32_t slot) const;
  const ResourceRecord* SlotAt(int32_t slot) const;
  uint32_t ResourceComponentMask(int32_t slot) const;
  IrInst* FindOrCreateLiteral(const uint32_t* values, uint32_t selector);
  // A K literal holding the patterns the selector reads (kind of every entry as given); the
  // selector becomes the one that reads them from the literal. Null when it reads nothing.
  IrInst* FindOrCreateLiteralDef(const uint32_t* patterns, uint32_t kind, uint32_t* selector);
  // Packs n probe components into free trailing components of a K literal from first on.
  IrInst* PackIntoLiteral(IrInst* first, uint32_t n, const struct LiteralWords& probe);
  bool TestFlag(uint32_t n) const { return n < 64 && ((flags[n / 32] >> (n % 32)) & 1u); }
  void SetFlag(uint32_t n) { if (n < 64) flags[n / 32] |= 1u << (n % 32); }
  void ClearFlag(uint32_t n) { if (n < 64) flags[n / 32] &= ~(1u << (n % 32)); }
  bool IsPixelShader() const { return shaderType == 1; }
  bool InSsa() const { return flags[0] & kGraphSsa; }
  bool KeepsUseLists() const { return flags[0] & kGraphUseLists; }

  // Blocks and counts.
  void InsertBlockAfter(IrListNode* position, IrBlock* block);
  void InsertBlockBefore(IrListNode* position, IrBlock* block);
  uint32_t CountInstrs() const;
  bool HasJoinOrBranch() const;
  uint32_t NextSlotNumber() { return slotCounter++; }

  // Block orders: arrays of orderCount + 1 entries, blocks at 1..n.
  void InvalidateOrders();
  void SetLayoutOrder(IrBlock* const* order, uint32_t n);
  void SetReverseOrder(IrBlock* const* order, uint32_t n);
  IrBlock** LayoutOrder();
  IrBlock** EnsureOrders();
  IrBlock** ReverseLayoutOrder();
  // Kept through InvalidateOrders; element 0 holds the count.
  IrBlock** DepthFirstOrder();
  uint32_t DepthFirstCount();
  int32_t WalkFromExit();
  void ComputeNestLevels();
  IrBlock** OrderBlocksByNestLevel();

  // Special-instruction lists.
  void AddFixedDef(IrInst* instruction);
  void RemoveFixedDef(IrInst* instruction);
  IrInst* FindLiveMovToType49() const;
  void AppendPendingItem(uintptr_t item);
  void AddExport(IrInst* instruction);
  // The instructions of the listed set-up (IR opcodes 101, 285, 286, 294, 330, 331), in order.
  void AddListedInstr(IrInst* instruction);
  GrowArray* listedInstrs = nullptr;
  uint32_t phiCount = 0;
  void ResetSourceBindings();
  // Every instruction made for the graph, in the order made, whether or not a block holds it:
  // its value-context lists come from the pass arena, and a rewind of that arena must reach each
  // definition a later pass may look up through a source.
  GrowArray* madeInstrs = nullptr;
  void NoteMadeInstr(IrInst* instruction);
  void ForgetMadeInstr(const IrInst* instruction);
  void DropPassLists();

  // Exported literal outputs: placed before scheduling, renumbered after register allocation.
  void PlaceExportedOutputs(CompileContext& context);
  void FixupExportRegisters(CompileContext& context);

  // Tables and modes.
  static int32_t UsageCodeA(uint32_t i);
  static int32_t UsageCodeB(uint32_t i);
  static int32_t UsageCodeC(uint32_t i);
  static int32_t ConstTableWord(uint32_t i);
  static int32_t UsageCodeCOfA(uint32_t i) { return UsageCodeC(uint32_t(UsageCodeA(i))); }
  bool UsesShiftedInputs() const;
  // True when the register table moves PIVO numbers up by 32: the translator then leaves the
  // position and point-size numbers unset.
  bool PivoNumbersShifted() const;
  // Second word of entry i of the target's index table; a missing entry ends the attempt (code 13).
  int32_t TargetTableEntry(uint32_t i) const;

  // Indexable temporary arrays (opt/indexed_temps.cpp). The three sets share one length, which
  // starts at spareRegSetSize and doubles: the indices in use, those kept out of register
  // placement, and a third set grown with them. Sizes are in registers, by array index.
  BitVector* arrayIndexSet = nullptr;
  BitVector* arrayExcludedSet = nullptr;
  BitVector* arrayGrownSet = nullptr;
  GrowArray* arraySizes = nullptr;
  IrInst* spareArrayDecl = nullptr;        // made at most once
  BitVector* spareSlots = nullptr;         // slots of the spare array; a slot load clears its bit
  void SetInstrSlot(IrInst* declaration, uint32_t size);
  void ReserveArrayIndex(uint32_t n);
  void ReleaseArrayIndex(uint32_t n);
  void GrowArraySets(uint32_t n);
  uint32_t NewArrayIndex();
  uint32_t SumSlotSizes(uint32_t n) const;
  IrInst* CreateArrayDecl(uint32_t index, uint32_t base);
  IrInst* EnsureSpareRegister();
  IrInst* CreateSlotLoad(uint32_t arrayIndex, uint32_t slot);
  // Places whole arrays in the register file above the used registers; answers whether any moved.
  bool MapIndexedTemps();
  // Used registers among the first RegisterFileSize registers (regalloc).
  uint32_t CountUsedRegsInFile() const;
  uint32_t inputSpills = 0;                // fixed inputs moved into an array

  // Words of the register classes. Special-instruction word w (1 to 15) is special[w - 1].
  IrInst*& SpecialWord(uint32_t w) { return special[w - 1]; }
  uint8_t exportFlags[3] = {};             // EF export, (spare), ES export (point size)
  GrowArray* hardwareImports = nullptr;    // per hardware register index: its import instruction
  uint8_t defaultKinds[4] = {};            // per component: 0 undefined, 1 zero, 2 one
  IrInst* defaultValue = nullptr;
  uint32_t groupSize[3] = {};              // declared thread-group size
  uint32_t threadsPerGroup = 0;
  uint32_t groupCount[3] = {};             // group counts; 0x10000 when undeclared
  uint32_t threadIdStrategy = 0;           // 0 until chosen
  // The local data share the emitter's wave count reads (threadsPerGroup is the thread count; the
  // ring flags and reserved temporaries are in programWords).
  uint32_t dataShareStride = 0;            // per-thread data-share words; 0 without a data share
  uint32_t dataShareMode = 0;
  // Positive: a compute program's texture clauses stay short while many waves are resident. No
  // pass of this compiler sets it.
  int32_t type3Count = 0;
  // Emission statistics the assembler counts into: pushes, elses, pops, breaks and continues folded
  // into an ALU clause's control word; flattening and predicate instructions; barrier sequences;
  // closed ALU groups by the words they produced (0-5).
  uint32_t cfFoldCount = 0;
  uint32_t controlOpCount = 0;
  uint32_t emittedBarrierCount = 0;
  uint32_t groupSizeCount[6] = {};
  VirtualReg* dispatchAux[2] = {};         // dispatch information: group counts, group sizes
  BitVector* unusedRegs = nullptr;         // bit set: physical register not used
  // The value of a value register read before any write.
  struct ValueContext* EnsureDefaultValue(IrBlock* block, VirtualReg* reg);
  void MarkPhysRegUsed(uint32_t n);
  bool IsPhysRegUnused(uint32_t n) const;
  void MarkPhysRegUnused(uint32_t n);
  void UnreservePhysReg(uint32_t n);
  // Finds or creates each operand's register; it records the definition and the uses.
  uint32_t BindInstrRegisters(IrInst* instruction);
  void DeclareInput(int32_t number, VirtualReg* reg, uint32_t selector);
  const struct DeclaredInput* FindDeclaredInput(int32_t number) const;
  // The declaration of an input register: its defining instruction, or else the entry block's
  // import-like definition (descriptor flag 2.4) that writes it, which enters no definition list.
  IrInst* InputDeclarationOf(const VirtualReg* reg) const;

  // ---- IL translation (defined in il) ----
  uint32_t scratchDefBits = 0;             // per IL instruction: scratch numbers -1 .. -32 defined
  VirtualReg* zeroLiteral = nullptr;       // integer zero, type 13, made once
  uint8_t componentCodes[2][4] = {};
  int32_t highestTemp = -1;
  // Declared inputs by number, which register binding reads, and the number offset of shifted inputs.
  GrowArray* declaredInputs = nullptr;  // DeclaredInput records
  int32_t inputNumberOffset = 0;
  int32_t rememberedInputType = -1;        // IR type of an input read through the loop counter
  // An input (IL type 5) was read through the loop counter. Kept apart from the flag word, whose
  // bit 0x4 means "in SSA form": set by the read, it made every later step of the build treat
  // register-named sources as definitions.
  bool readsLoopIndexedInput = false;
  // An indexed temporary was read through the loop counter. Kept apart from the flag word, whose
  // bit 0x40 means "use lists kept": set by the read, it gave every later instruction a use list
  // in the pass arena, which the next step rewinds.
  bool readsLoopIndexedTemp = false;
  int32_t rememberedOutputType = -1;       // IR type of a relative output
  uint32_t usedBuffers = 0;                // buffers 0-31 read through register type 64
  uint32_t resourceWord = 0;
  bool projection = false;
  // Stage inputs: the set-up words and the ring sizes the declarations set.
  VirtualReg* ringBase[3] = {};            // A, B, C
  VirtualReg* threadBase = nullptr;        // D
  IrInst* vertexCountMove = nullptr;       // M
  VirtualReg* paramReg = nullptr;          // P
  IrInst* primitiveInputs = nullptr;
  IrInst* inputFetches[33] = {};           // dclv per stream
  uint32_t ringElementSize = 0, ringVertexCount = 0, ringVertexSize = 0;
  uint32_t threadLayout = 0, threadBaseKind = 0;
  uint32_t threadGroupSize = 0, threadGroupMultiplier = 1, threadGroupMode = 0;
  uint32_t stageWord = 0, inputKind = 0, primitiveKind = 0;
  int32_t positionElement = -1;
  VirtualReg* inputArray = nullptr;

  // The translator driver's state (il_translate_main.cpp).
  BitVector* translationResources = nullptr;  // typed resources seen, by number
  GrowArray* openLoops = nullptr;
  GrowArray* openIfs = nullptr;
  GrowArray* openSwitches = nullptr;
  GrowArray* continueBlocks = nullptr;     // CONTINUE blocks, under option 58
  // Local-storage labels {id, unit size, byte size}, one list per storage class; function tables
  // from a table id to its label ids; and the four tables the routines and expansions key by word.
  GrowArray* labelTables[2] = {};
  KeyedTable* functionTables[2] = {};
  KeyedTable* translationTables32[2] = {};
  KeyedTable* translationTables1024[2] = {};
  uint32_t translationFlags = 0;
  int32_t registerBounds[2][2] = {};       // two pairs of lowest and highest register numbers
  int32_t registerRanges[2][2] = {{0, -1}, {0, -1}};  // IL 20's two declared ranges {low, high}
  bool registerRangeSet[2] = {};                        // each range was declared
  int32_t translationWord = -1;
  bool divideFlag = false;                 // a source of IL 93 carries the divide modifier
  bool indexedOutputs = false;
  uint32_t localStorageSize = 0;           // bytes
  GrowArray* registerKinds = nullptr;      // kind mark by register number
  static constexpr uint32_t kSecondStreamInputs = 32;
  IrInst* secondStreamInputs[kSecondStreamInputs] = {};
  void MarkRegisterKind(int32_t number, uint32_t kind);
  // The description the opcode routines fill and the expansion programs read (il_routines.cpp).
  // The group size is groupSize / threadsPerGroup above.
  uint32_t secondGroupSize[3] = {1, 1, 1};
  uint32_t secondGroupTotal = 1;
  uint32_t localDwords = 0;               // per-item local dwords (L)
  uint32_t singleStreamWord = 0;
  uint32_t secondLocalStorageSize = 0;    // bytes of the second storage class
  uint32_t descriptionWords[16] = {};     // single values the declarations record, by routine
  uint32_t outputKindWord = 0, outputCountWord = 0, chunkWord = 0;
  uint32_t emitCount = 0;
  VirtualReg* sharedSpecialConst = nullptr;  // IR register type 13, made on first use
  int32_t highestResourceId = -1;
  BitVector* resourcesUsed = nullptr;      // resource ids below 128 that instructions read
  BitVector* secondResourcesUsed = nullptr;
  uint32_t samplerUsage[4] = {};           // samplers 0-127
  struct IlResourceEntry* resourceTable = nullptr;     // HighestResourceIndex() + 1 entries
  struct IlTypedResource* typedResources = nullptr;    // TypedResourceCount() entries
  GrowArray* functionList = nullptr;       // SUBR_ENTRY blocks of the IL functions
  GrowArray* callSites = nullptr;           // the pending exits, IR 271 and 288
  GrowArray* registerDeclarations = nullptr;  // IlRegisterDeclaration records, one per register
  // IL 23 of the first 32 interpolated inputs: the semantic kind and the usage byte (usage | index
  // << 4), 0xFF while undeclared; the target's input records name the inputs by them.
  uint8_t pixelInputKind[32], pixelInputUsage[32];
  const IlRegisterDeclaration* FindRegisterDeclaration(uint32_t ilType, int32_t number) const;
  IrBlock* currentFunction = nullptr;
  bool localStoreRead = false;            // expansion code 133 bound the local store
  bool localStoreWrite = false;           // IL 217 or 220 wrote it
  bool outputDeclSeen = false;
  bool streamDeclSeen = false;
  // A 3-bit addressing or filter code of a sampler-state token as the fetch-state record keeps it.
  static uint32_t MapSamplerCode(uint32_t code);
  // The IF header and arms of IF kinds 109 and 110 around their test (il_control_flow.cpp).
  struct IfHeaderBlock* BuildRegionFromCondition(IrInst* condition, IrBlock* enclosing);
  // The start of the second token stream: the output writes become second-stream inputs.
  void BeginSecondStream(IrBlock* block);
  // A group barrier (IR 348, count word 1) on the barrier register, in no block yet (il_routines.cpp).
  IrInst* CreateBarrierInstr();
  void InsertRegionPadBlocks();
  // Region clean-ups (opt/region_cleanup.cpp). The pad walk runs from first until last (null: the
  // end of the layout).
  void InsertRegionPadBlocks(IrBlock* first, IrBlock* last);
  bool MergeSimplePair(IrBlock* a, IrBlock* b);
  void RemoveUnreachableBlocks();
  bool IsRegionEmpty(IrBlock* header, IrBlock* close);
  void StripRegion(IrBlock* header, IrBlock* close);
  void DeleteRegion(IrBlock* header, IrBlock* close);
  // Keeps only the arm the header's decided-arm word names.
  void FoldDecidedIf(struct IfHeaderBlock* header, IrBlock* footer);
  void DropWhileLoopExitEdges();
  uint32_t unreachableBlocksRemoved = 0;
  uint32_t restructuredLoops = 0;
  GraphProgramWords programWords;  // read by the target's program information

  // Appends to the block and binds the registers; BREAK and CONTINUE blocks take nothing.
  int32_t AppendInstrToBlock(IrInst* instruction, IrBlock* block);
  void AppendInstrList(InstrList* list, IrBlock* block);
  IrInst* NewInstrForIlOp(uint32_t ilToken);
  // Registers the translation invents: scratch (type 0, negative, per IL instruction) and fresh.
  VirtualReg* TakeScratch();
  VirtualReg* TakeFresh();
  VirtualReg* Reg(int32_t type, int32_t number);
  VirtualReg* ZeroLiteral();
  IrOperand* BindZeroLiteralOperand(IrInst* instruction, uint32_t operand);
  void BindSpecialSources(IrInst* instruction, VirtualReg* first, VirtualReg* second, IrBlock* block);
  IrInst* MoveToSpecialRegister(VirtualReg* value, uint32_t swizzle, int32_t number, IrInst** first);
  static void SwapPairedDefinitions(IrInst** instructions, uint32_t count);
  void SplitWriteByComponents(IrInst* instruction, uint32_t componentBits, IrBlock* block);
  IrInst* LiteralRecordOfNumber(int32_t number);
  void SetComponentCode(int32_t regType, uint32_t component, uint32_t code);
  int32_t AdjustSlotNumber194(int32_t n);
  int32_t AdjustSlotNumber195(int32_t n);
  int32_t AdjustSlotNumber196(int32_t n);
  void NoteTempNumber(int32_t n);
  static uint32_t NoteDistinctValue(uint32_t* record, uint32_t v);
  // Lowers what an IR destination cannot carry (il_destination.cpp); destToken may be rewritten.
  // An indexed destination is parsed up to end (the IL instruction's last word); without it,
  // such a destination fails the translation.
  void LowerDestination(InstrList* list, const uint32_t* ilInstr, uint32_t* destToken, IrInst* instruction,
                        const uint32_t* end = nullptr);
  // Clamps the components of the write mask (0: every one) of reg to [0, 1].
  IrInst* EmitClamp01(VirtualReg* reg, InstrList* list, uint32_t mask = 0);
  void StoreIndexed(struct IlEmit& e, uint32_t ilType, VirtualReg* dest, uint32_t written, VirtualReg* result,
                    uint32_t rel, const struct IlIndexTerm& index, int32_t number);
  void ExportOutput(struct IlEmit& e, uint32_t written, VirtualReg* result, const struct IlIndexTerm* index,
                    int32_t number);
  void WriteRingOutput(struct IlEmit& e, VirtualReg* dest, uint32_t written, VirtualReg* result,
                       const struct IlIndexTerm* index, int32_t number);
  void ApplyDestModifiers(const uint32_t* destToken, IrInst* instruction, const uint8_t* overrides, bool onlyUnwritten);
  static void SetSwizzleFromIlSelects(uint32_t* token, uint32_t operand, IrInst* instruction);
  // Words past end (the instruction's last slot) are not the operand's: internal code 5.
  static uint32_t* ParseIlOperand(uint32_t* token, const uint32_t* end, IlOperandParts* out, CompileContext& context);

  // Expansions (il_expansions.cpp).
  uint32_t scratchMemorySize = 0;          // bytes of scratch memory the shader uses
  int32_t derivativeArea = -1;             // offset of the 256-byte derivative area, -1 until made
  void ExpandUnsignedDivide(VirtualReg* dest, uint32_t destMask, VirtualReg* dividend, uint32_t dividendSel,
                            VirtualReg* divisor, uint32_t divisorSel, bool quotient, IrBlock* block);
  // Sampling expansions (il_sample_expansions.cpp); the gradient registers are indexed by gradA, gradB.
  void ExpandCubeCoords(uint32_t ilOpcode, VirtualReg* coord, VirtualReg* const* gradients, uint32_t gradA,
                        uint32_t gradB, IrBlock* block);
  void LowerGradientSample(IrInst* sample);
  VirtualReg* ClampToResourceSize(VirtualReg* value, VirtualReg* index, uint32_t resource, IrBlock* block);
  VirtualReg* BufferOffsetAdjust(VirtualReg* reg, uint32_t selector, uint32_t resourceIndex, IrBlock* block);
  IrInst* EmitResourceConst(VirtualReg* dest, VirtualReg* source, uint32_t word, uint32_t selectorWord,
                            IrBlock* block);
  VirtualReg* ClampLodToResource(VirtualReg* reg, int32_t first, int32_t second, IrBlock* block);
  void SplitSampleOffsets(VirtualReg* dest, VirtualReg* source, uint32_t flag, VirtualReg* value, IrBlock* block,
                          VirtualReg* base);

  // Constants.
  void LoadDriverConstants(IlReader* reader);
  int32_t SetLiteralDef(uint32_t ilType, int32_t number, uint32_t count, const uint32_t* values, bool create);
  void ApplyDriverConstantLiterals();
  VirtualReg* LoadConstRegister(InstrList* list, uint32_t* token, const uint32_t* relative);

  // Source operands.
  // Lowers what an IR operand cannot carry into the list and rewrites the token in place; answers
  // the register the operand now reads (an IR-only register the token cannot name included).
  VirtualReg* TranslateSourceOperand(InstrList* list, uint32_t* token, const uint32_t* end, GrowArray* loops,
                                     uint32_t ilInstr, uint32_t position);
  VirtualReg* TranslateIndexedOperand(InstrList* list, uint32_t* token, const uint32_t* end, GrowArray* loops);
  VirtualReg* MoveIndexToSpecialRegister(InstrList* list, VirtualReg* index, uint32_t selector);
  VirtualReg* EmitIndexedLoad(InstrList* list, const IlOperandParts* parts, uint32_t indexPart, int32_t buffer,
                              uint32_t bufferType, GrowArray* loops);
  VirtualReg* ScaleIndex(uint32_t ilType, VirtualReg* index, uint32_t selector, InstrList* list, int32_t offset);
  VirtualReg* ReadIndexedTemp(InstrList* list, const IlOperandParts* parts);

  // Stage inputs.
  VirtualReg* ReadRingInput(InstrList* list, const IlOperandParts* parts, bool flag);
  VirtualReg* ReadRingInputIndexed(InstrList* list, const IlOperandParts* parts);
  VirtualReg* ReadBufferInput(InstrList* list, const IlOperandParts* parts);
  VirtualReg* ReadStageInput(InstrList* list, const IlOperandParts* parts);
  void SetupRingType4();
  void SetupRingType5();
  void SetupThreadBase(IrBlock* block);
  VirtualReg* SetupPrimitiveInputs(InstrList* list, const IlOperandParts* parts, uint32_t primitiveKind,
                                   VirtualReg* destination);
  int32_t LaneIndexRegister();
  IrInst* ThreadGroupInstr(VirtualReg* reg);
  VirtualReg* SetupResourceThreadIndex(uint32_t resource);
  int32_t ThreadIndexScratch(uint32_t resourceWord, IrBlock* block);

  // ---- IR build (src/build_driver.cpp) ----
  // Output flags: 0x1 range 3 taken from range 1, 0x2 range 4 from range 2; the translator sets
  // 0x4/0x8 (outputs counted by range 2) and 0x10/0x20 (inputs or outputs counted by range 1).
  uint32_t outputFlags = 0;
  // Ranges 1 to 5 at index 0 to 4: lowest and highest register number.
  struct NumberRange {
    int32_t first;
    int32_t last;
    int32_t Size() const { return last >= first ? last - first + 1 : 0; }
  };
  NumberRange ranges[5] = {{0x7FFFFFFF, -1}, {0x7FFFFFFF, -1}, {0x7FFFFFFF, -1}, {0x7FFFFFFF, -1}, {0x7FFFFFFF, -1}};
  int32_t rangeRegType = -1;         // register type of the range-1 kind
  int32_t slotOffsets[3] = {};       // offsets A, B, C of the pinning steps
  GrowArray* countList = nullptr;    // counts summed by PinCountedOutputs
  BitVector* allocatableRegs = nullptr;
  BitVector* spareRegs = nullptr;
  uint32_t* slotRecordWords = nullptr;      // (limit A + 1) records of six words
  uint32_t* resourceRecordWords = nullptr;  // (limit B + 1) records of thirteen words, or null
  GrowArray* breakList = nullptr;           // work list of the break lowering
  void BuildFromIl(IlReader* reader);
  void BindImplicitOperands();
  void ExpandIndexedOutput(IrInst* instruction);
  void PinPixelInputs();
  void PinCountedOutputs();
  void PinVertexOutputs();
  void ApplySlotOffsets();
  void EnsurePixelOutput();
  void AdjustPixelOutput();
  void SplitExitExports();
  void CompletePartialWrite(CompileContext& context, IrInst* instruction);
  // Tells the target which resource an emitted instruction reads and which components it writes.
  void RecordResourceUse(IrInst* instruction);
  void ReservePhysReg(uint32_t n);
  // Checks the register against the sets and the target's limit, marks it used and reserves it.
  void TakePhysReg(int32_t n);

  // ---- Pass pipeline phases ----
  // Translation (il), break and loop lowering and the optimisation passes (opt), scheduling and
  // allocation (regalloc), emission (emit); graph phases of the IR core (ir).
  void TranslateIl(IlReader* reader);
  // Exit, break and continue lowering (opt/exit_lowering.cpp): a jump out of the middle of a
  // region becomes a flag set, guard ifs over the rest of each region up to the target, and for a
  // loop an exit test at the top of its body. The pending exits are callSites (IR 271 and 288),
  // the pending continues continueBlocks, a loop's listed breaks its `pending` list.
  void LowerPendingExits();
  void LowerBreaks();
  void OrderSubroutines();
  void LowerContinues();
  IrInst* CreateZeroConstant();
  IrInst* CreateOneConstant();
  int32_t AppendFlagReset(IrBlock* block);
  void GuardRegionTails(IrBlock* stop, IrBlock* start, int32_t flag, bool conditional, int32_t function,
                        bool continueMode);
  void AddLoopExitTest(IrBlock* end, int32_t flag, const IrInst* reference, CompileContext& c, bool continueMode);
  IrBlock* ReplaceWithJumpToFooter(CompileContext& c, IrBlock* block);
  void HoistBreakPastFooter(IrBlock* block, IrBlock* footer);
  // The flag test of a guard or exit test: true while the flag is zero.
  IrInst* BuildFlagTest(int32_t flag, const IrInst* reference);
  IrInst* exitZeroConstant = nullptr;  // the movs of 0 and 1.0 that the current lowering reads
  IrInst* exitOneConstant = nullptr;
  bool RestructureIfLoops();
  bool UnrollLoops();
  bool RunPhiLoopRewrite();
  // Loop unrolling (opt/loop_unroll.cpp). A body is the blocks after the header in layout up to
  // the loop footer's predecessor 0, kept in a pass-arena list by position.
  bool UnrollLoop(LoopHeaderBlock* loop);
  int32_t ChooseUnrollCount(LoopHeaderBlock* loop, int64_t bodyCost, bool* full);
  // In SSA form previous and current map body instructions (by id) to their values in the
  // previous and in this iteration; without previous, reads of the header phis stay.
  IrBlock* CopyLoopIteration(LoopHeaderBlock* loop, GrowArray* body, IrBlock* after, int64_t counter,
                             GrowArray* previous, GrowArray* current);
  // The steps of one copy; copies holds the copy of each body position.
  void NumberLoopBody(GrowArray* body);
  void CopyBlockInstrs(LoopHeaderBlock* loop, IrBlock* model, IrBlock* copy, int64_t counter, GrowArray* current);
  void CopyBodyEdges(GrowArray* body, GrowArray* copies, IrBlock* after);
  void CopyBodyDominators(GrowArray* body, GrowArray* copies, IrBlock* after);
  void CopyRegionLinks(LoopHeaderBlock* loop, GrowArray* body, GrowArray* copies, IrBlock* after,
                       GrowArray* previous, GrowArray* current);
  void RemapCopiedSources(LoopHeaderBlock* loop, GrowArray* copies, int64_t counter, GrowArray* previous,
                          GrowArray* current);
  void AddCallSitePhiInputs(LoopHeaderBlock* loop, const CallBlock* model, const CallBlock* copy,
                            GrowArray* previous, GrowArray* current);
  void AddExitPhis(LoopHeaderBlock* loop, GrowArray* body);
  void ExtendExitPhis(LoopHeaderBlock* loop, const IrBlock* model, GrowArray* previous, GrowArray* current);
  void FinishFirstIteration(LoopHeaderBlock* loop, GrowArray* body, GrowArray* last, bool full);
  void ResolveHeaderPhisAfterUnroll(LoopHeaderBlock* loop, GrowArray* last);
  void RemoveZeroTripLoop(LoopHeaderBlock* loop, GrowArray* body);
  void RemoveLoopShell(LoopHeaderBlock* loop, IrBlock* next);
  void SpliceOutLoopShell(LoopHeaderBlock* loop, GrowArray* body, IrBlock* last);
  void LowerBodyDepth(LoopHeaderBlock* loop, GrowArray* body);
  void CopyBackEdgeValues(LoopHeaderBlock* loop, GrowArray* body);
  // Each write of register type TRI from first up to end reads the one before it, so they stay in order.
  void ChainTriWrites(IrBlock* first, IrBlock* end);
  int32_t loopCount = 0;          // loop headers, counted by the first unrolling walk
  uint32_t unrolledLoops = 0;     // outside SSA form
  uint32_t ssaUnrolledLoops = 0;  // in SSA form, bounded by CompileContext::ssaUnrollLimit
  // Counted-loop recognition (opt/phi_loop_rewrite.cpp).
  uint32_t convertedLoops = 0;
  uint32_t runtimeCountLoops = 0;  // of those, counts read at run time
  void PostTranslatePass(CompileContext& context);
  void MarkFunctionsAndGlobals();
  void LiveValuesPass();
  void EnterSsa();
  void SplitChannelsPass(bool option72, bool option70);
  void Pass21b();
  void AddChainPass();
  // Folds a partial move of an addition's operand into the addition; true while it can still pair.
  bool FoldMovIntoAdd(IrInst* x);
  void RewireMulUsers();
  // Recounts live uses from the fixed definitions and deletes what no root reaches; with check,
  // answers whether every compared use count was already right (opt/dead_code.cpp).
  bool RemoveDeadCode(bool check);
  void MarkRootsPass();
  // Carries an instruction mark bit back through sources and into the deciding blocks; both
  // lists come back empty.
  void PropagateMark(GrowArray* instrs, uint32_t markBit, GrowArray* blocks, uint32_t blockMask);
  uint32_t deadCodeRuns = 0;
  uint32_t deadCodeRemovals[32] = {};
  // Structural clean-ups (opt/structural_cleanups.cpp).
  void GroupExportWrites();
  bool SimplifyCounterChain();
  IrInst* NextCounterNode(IrInst* instruction, uint32_t source);
  void RemoveCopyChain(IrInst* instruction, uint32_t source);
  void FoldCounterSelect(IrInst* instruction, uint32_t source);
  void ShareIndexLoads();
  // The control-flow sub-pipeline of option 35 (opt/control_flow_pipeline.cpp). The walks share
  // an id-indexed stamp map while the outermost of them runs.
  void ControlFlowPipeline();
  void InstructionWalk();
  void UseLinkWalk();
  void VisitUseLink(IrInst* definition, IrInst* user, uint32_t sourceHint);
  void DropUnusedSmiWrite();
  void PackPartialDeclarations();
  struct InstrStampMap* walkStamps = nullptr;
  uint8_t smiWriteKept = 0;  // set when a flagged instruction keeps the SMI write
  // If-conversion and merging of ifs on one condition (opt/if_conversion.cpp); conversions are
  // counted against the context's if-conversion limit.
  void RelinkRegionEdges();
  void MergeEqualConditionIfs();
  uint32_t ifConversionCount = 0;
  // Hoisting of memory reads ahead of the sinking pass (opt/arm_sinking.cpp).
  void HoistMemoryReadsPass();
  void PadRegionsForType2();
  void MergeBlocks();
  void Pass24();
  // The export step (opt/export_step.cpp): answers the target's AfterExportStep.
  int32_t FinishProgram();
  void FinishOutputs();
  void PlaceExportAllocAtEntry();
  void PropagateHoistBarriers();
  void PlaceExportAlloc(uint32_t count);
  void MergePositionExports(IrInst* position, IrInst* second);
  void FoldExport(IrInst* allocation, IrInst* exportInstr);
  void FoldMaskedExport(IrInst* allocation, IrInst* exportInstr);
  bool ExportByOutputScale(IrInst* exportInstr);
  // Codes: one byte per export component, 0-3 a component of the definition, 4 none, 5 zero, 6 one.
  IrInst* InsertExportCopy(IrInst* definition, IrInst* allocation, int32_t type, int32_t number, uint32_t codes);
  bool CanWriteExportDirectly(IrInst* definition, uint32_t selector, CompileContext& context);
  static bool IsSimpleAluDef(const IrInst* definition, CompileContext& context);
  void SpillInputsToArray();
  void ValueRangesPass();
  // Component passes (opt/block_liveness.cpp, lane_balance.cpp, channel_split.cpp) and dead-store
  // removal of the control-flow sub-pipeline (opt/store_passes.cpp). Block liveness keeps gen in a
  // block's `used` vector and kill in its `defined` vector, beside live-in and live-out.
  void ComputeBlockLiveness(IrBlock* block);
  void RemoveDeadStoresPass();
  void CombineStoresPass();  // opt/store_combining.cpp
  void SinkIntoArmsPass();  // opt/arm_sinking.cpp
  uint32_t liveValueIterations = 0;  // passes of the last block-liveness run
  uint32_t memoryRewrites = 0;
  uint32_t packedPairs = 0;  // additions packed into one register (opt/add_packing.cpp)
  uint32_t pairedMerges = 0;  // instruction pairs merged into one (opt/alu_pairing.cpp)
  void Schedule();
  // Block-local passes before list scheduling (sched/pressure_order.cpp, chain_balance.cpp).
  void ReorderForPressure();
  void ReorderBlockForPressure(IrBlock* block);
  IrInst* InsertByPressureKey(const PressureRecord* records, IrInst* inst, IrBlock* block, IrInst* regionStart,
                              IrInst* regionEnd);
  void BalanceChains();
  void BalanceBlockChains(ChainPass& pass, IrBlock* block);
  void MeasureChains(ChainPass& pass, int32_t* maxDepth, int32_t* estimate);
  bool RebalanceChain(ChainPass& pass, IrInst* root);
  void InsertBarrierBlock();
  void LeaveSsa();
  void AllocateRegisters();
  // Register strategy 1's ranges (regalloc/interval_ranges.cpp): LiveRange pointers; the answer
  // is 4 x the values numbered. Block live sets by those numbers must exist for the segments.
  int32_t BuildLiveRanges(GrowArray* ranges, GrowArray* fixedRanges);
  void BuildSegments(GrowArray* ranges, int32_t count);
  void MakeRangeCopies();
  // Register strategy 1 (regalloc/interval_alloc.cpp); the ranges of the current scan are in
  // liveRanges while the target inserts spill code.
  bool AllocateRegistersIterative();
  void WriteRangeRegisters(GrowArray* ranges);
  void EnsureIterativeSpillTables();
  // Register strategy 2 on SSA form (regalloc/direct_driver.cpp); registers end in the destinations.
  static void AllocateRegistersDirect(CompileContext& c, ShaderGraph* g);
  GrowArray* liveRanges = nullptr;
  void RunLateTargetPass();
  // Region navigation (opt/regions.cpp).
  static IrBlock* OuterRegionHeader(IrBlock* block);
  IrBlock* EnsureEmptySuccessor(IrBlock* block);
  void RunTargetLatePass2();
  void EmitCode(uint32_t* resultWord, uint32_t subShader);
  // Immediate dominators, dominator-tree children and dominance frontiers (opt/dominators.cpp).
  void ComputeDominators();
  // Declaration lists 0-3: entry b is the declaration of input b in that class, or null; after
  // SSA form the hardware targets copy list 0's feeding definitions per class (graph flag 0x200000).
  GrowArray* declarationLists[4] = {};
  void DuplicateDeclarationTrees();
  // Subroutine ordering and inlining (opt/subroutines.cpp).
  void EnsureSubroutineChain();
  void InlineSubroutine(struct SubrEntryBlock* entry, struct CallBlock* call);
  void CopySmallSubroutine(struct SubrEntryBlock* entry);
  // SSA construction (opt/ssa_build.cpp) and destruction (opt/ssa_leave.cpp).
  static bool RegisterNeedsPhis(const ShaderGraph* graph, const VirtualReg* reg);
  void PlacePhis();
  void MakePendingPhis(IrBlock* block);
  void RenameSsa();
  bool PropagateCopy(IrInst* instruction, IrBlock* block);
  bool RemovePhiOfOneValue(IrInst* phi, IrBlock* block);
  // Value numbering of one instruction during renaming (opt/value_numbering.cpp): 1 when the
  // instruction was removed in favour of the earlier context left in *value.
  int32_t ValueNumberInstr(int32_t scope, int32_t lowestScope, struct ValueContext** value);
  void EnterValueScope(IrBlock* block);
  void LeaveValueScope();
  // Phis whose sources read one definition besides themselves give way to it (option 30).
  void RemoveRedundantPhis();
  // Moves loop-invariant definitions up the dominator tree out of their loops (option 20).
  void HoistLoopInvariants();
  void SequentializePhiCopies(IrBlock* block, struct PhiCopyArrays& arrays);
  IrInst* EmitPhiCopy(struct PhiCopyArrays& arrays, int32_t number, uint32_t mask, bool fixed, uint32_t sourceSlot,
                      uint32_t edgeSource, bool record, uint32_t destSlot);
  // Marks the global names: registers read in some block before that block writes them (regalloc).
  void FindConstantReads();
  void MarkConstantReads(IrInst* instruction, BitVector* written);
  BitVector* globalNames = nullptr;
  uint8_t globalNameFlags = 0;    // 1: some IC_RSC register is read before it is written in a block
  uint8_t sourceFlagByte = 0;
  uint32_t copyCount = 0;
  uint32_t phiRemoveCount = 0;
  uint32_t copyFoldCount = 0;
  uint32_t hoistCount = 0;
  uint32_t redundantPhiCount = 0;
  uint32_t phiCopyCount = 0;
  uint32_t phiCopyCycles = 0;     // cycle temporaries among them
  uint32_t ssaLeaveInstrId = 0;   // the instruction-id counter when SSA form was left
  uint32_t skippedCalls = 0;      // calls the renaming walk did not enter
  // Rewrite rules of the control-flow sub-pipeline: copy propagation and combining are bounded by
  // the context's budgets; the other counters are statistics.
  uint32_t copyPropCount = 0;
  uint32_t combineCount = 0;
  uint32_t chainFoldCount = 0;  // chain literal folds and rebalances
  uint32_t compareSelectCount = 0;
  uint32_t dotFactorCount = 0;  // scalar factors moved out of dot products
  uint32_t clampCount = 0;      // min/max pairs made clamped moves
  uint32_t magnitudeCount = 0;  // selects and min/max of opposites made magnitudes
  uint32_t addFoldCount = 0;        // scaled compare pairs, products of exponentials, multiply-adds by one
  uint32_t madFormationCount = 0;
  uint32_t scaleTransferCount = 0;
  uint32_t madPlusMinusOneCount = 0;  // products with a sum of one made multiply-adds
  uint32_t dotScaleCount = 0;         // products of a dot product with ones made dot products
  uint32_t nestedMadCount = 0;        // sums of two products regrouped into nested multiply-adds
  uint32_t dotProductCount = 0;       // multiply-adds of products made dot products
  uint32_t nestedExchangeCount = 0;   // constants moved into a nested like instruction
  uint32_t nestedCompareCount = 0;  // with branchCompareCount bounded by the compare-fold limit
  uint32_t branchCompareCount = 0;
  uint32_t modifierPushCount = 0;
  uint32_t replicatedReadFolds = 0;
  uint32_t moveToCopyCount = 0;
  uint32_t partialMergeCount = 0;
  uint32_t kcAlCopyCount = 0;
  uint32_t scalePushCount = 0;
  uint32_t scaleFoldCount = 0;
  uint32_t equalMergeCount = 0;
  uint32_t reassocCount = 0;
  uint32_t fixedWriteMerges = 0;
  uint32_t compareToSetCount = 0;

  // ---- Register allocation state (regalloc) ----
  // Class k's physical registers are [classStart[k], classEnd[k]). Value tables are indexed by
  // dense value number (fixed registers first); the index-in-class table by physical register.
  int32_t fixedValueBase = 0;
  int32_t classStart[4] = {};
  int32_t classEnd[4] = {};
  int32_t spillStoreCounter = 0;
  int32_t* classTable = nullptr;
  int32_t tableCapacity = 0;
  int32_t* physRegTable = nullptr;
  int32_t nextEntry = 0;
  int32_t* unionFind = nullptr;
  int32_t* indexInClass = nullptr;
  int32_t valueCount = 0;
  int32_t virtualValueCount = 0;
  int32_t fixedValueCount = 0;
  IrInst** spillReloads = nullptr;  // kSpillSlotCount x 4, by slot and component; spareSlots is the free set
  GrowArray* spillLoads = nullptr;  // by value number: the reload made for a spilled definition
  struct RegAssigner* assigner = nullptr;
  int32_t spillIterations = 0;
  int32_t spillSlotCount = 0;
  uint8_t spilledProgram = 0;
  int32_t allocPhase = 0;
  int32_t simplifySteps = 0;
  int32_t simplifyCount = 0;                  // rewrites applied by the simplifier
  struct ValueTables* valueTables = nullptr;  // constants and values by number
  // Constant-operand rewrites of one instruction before the hashed pass numbers it.
  void FoldConstantOperands(IrInst* instruction, uint32_t* stateWord);
  void MaterializeIndexConstants(IrInst* instruction);
  // Pixel-shader export registers (opt/pixel_exports.cpp): the block the scheduler records before
  // the entry (null: the entry), the highest export register and the mask of those used.
  IrBlock* leadingBlock = nullptr;
  int32_t highestExportRegister = -1;
  uint32_t exportRegisterMask = 0;
  int32_t preferenceHits = 0;
  int32_t failedCoalesces = 0;
  int32_t coalescedMoves = 0;
  int32_t coalescedTies = 0;
  int32_t splitCopies = 0;
  int32_t coalesceIterations = 0;
  int32_t interferenceCount[3] = {};  // current, first iteration, difference

  bool IsPhysRegAllocatable(uint32_t n) const;
  int32_t HighestUsedPhysReg(uint32_t k) const;
  uint32_t CountUsedPhysRegs(uint32_t k) const;
  int32_t HighestUsedPhysRegAll() const;
  void ResetRegisterTables();
  void GrowPhysRegTables(uint32_t i);
  int32_t AllocNextPhysReg(uint32_t k);
  int32_t NewValueSlot();
  void InitUnionFind();
  int32_t AssignedRegister(const IrInst* instruction) const;
  int32_t AssignedClass(const IrInst* instruction) const;
  static int32_t ValueClass(const IrInst* instruction, const ShaderGraph* graph, CompileContext& context);
  IrInst* CreateSpillLoad(IrInst* definition, IrInst* array);
  void NumberValuesByClass(bool retry, CompileContext& context);
  void MarkReloadableGroups();
  void PlaceSpillPartners(CompileContext& context);
  void ReleaseFixedValues(struct RegAssigner* assigner, bool anySpilled, int32_t* threshold);
  void PinClassRegisterValues();
  void FreeBlockLiveSets();
  void RunTargetRegisterHooks(GrowArray* copyGroups);
  // The highest value number of a virtual allocatable definition; -1 when there is none.
  int32_t FindHighestVirtualValue() const;
  void CompactVirtualValues();
  struct HashedValueState* hashedValueState = nullptr;  // while a hashed value pass runs

 private:
  IrBlock** CopyOrder(IrBlock* const* order, uint32_t n);
  void FreeOrder(IrBlock**& order);
};

uint32_t ContextBlockCounter(const ShaderGraph* graph);

// Hash and equality of the instructions of a block region (a block through its partner), for the
// graph's region table.
uint32_t BlockRegionHash(uintptr_t block);
int32_t BlockRegionEqual(uintptr_t a, uintptr_t b);

// Depth-first walker over the blocks reachable from the entry, with the working arrays of the
// dominator computation (opt/dominators.cpp). Arrays hold n + 1 entries, indexed by preorder number.
// The order in which the use-link walk visits an instruction's sources: a plain next-source index,
// or (top byte set) up to four source indices by falling pending uses, 0xFF once taken.
struct SourceVisitOrder {
  static uint32_t Build(const IrInst* instruction);
  static bool IsDone(uint32_t word, const IrInst* instruction);
  static uint32_t Next(uint32_t* word);
};

struct DfsOrder {
  ShaderGraph* graph;
  IrBlock** preorder;   // the vertex array: the block of each preorder number
  IrBlock** postorder;
  uint32_t count;       // blocks numbered by the walk
  uint32_t* parent = nullptr;
  uint32_t* semi = nullptr;
  uint32_t* label = nullptr;
  uint32_t* ancestor = nullptr;
  uint32_t* idom = nullptr;
  struct BucketNode {
    uint32_t block;
    BucketNode* next;
  };
  BucketNode** buckets = nullptr;
  uint32_t n = 0;
  CompileContext* context = nullptr;
  uint32_t* chain = nullptr;  // path-compression stack

  void Construct(ShaderGraph* graph);
  void Walk(IrBlock* entry);
  void Publish(ShaderGraph* graph);
  void Destroy();
  void ComputeDominators();
  void Eval(uint32_t v);
  void ComputeFrontiers();
};

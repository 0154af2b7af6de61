// The IR of one shader: blocks, entry and exit, cached block orders and special-instruction lists.
#pragma once

#include <cstdint>

#include "arena.h"
#include "ir_block.h"
#include "ir_list.h"

struct CompileContext;
struct IrInst;
struct RegTable;
struct VirtualReg;

constexpr uint32_t kGraphKeepExitEdges = 0x1;
constexpr uint32_t kGraphSsa = 0x4;
constexpr uint32_t kGraphSourcesUnbound = 0x8;
constexpr uint32_t kGraphUseLists = 0x40;
constexpr uint32_t kGraphHasMove2 = 0x400000;
constexpr uint32_t kGraphHasDataBlock = 0x2000000;
constexpr uint32_t kGraphShiftedInputModes = 0x20000 | 0x100000 | 0x200000;

constexpr uint32_t kNestLevelMax = 24;
constexpr uint32_t kNestLevelEntry = 4;
constexpr uint32_t kSpecialInstrWords = 15;

// A resource slot's record: kind (1 buffer, 3 raw) and texture-dimension code.
struct ResourceRecord {
  uint32_t kind;
  uint32_t dimension;
};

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
  uint32_t barrierCount = 0;
  uint32_t spareRegSetSize = 32;
  int32_t traversalStamp = 0;
  uint32_t passCounter = 0;

  void Construct(CompileContext& context);
  void Destroy();

  // Resource and slot records by slot number (ResourceRecord pointers); a slot without one is null.
  GrowArray* resourceRecords = nullptr;
  GrowArray* slotRecords = nullptr;
  const ResourceRecord* ResourceAt(int32_t slot) const;
  const ResourceRecord* SlotAt(int32_t slot) const;
  uint32_t ResourceComponentMask(int32_t slot) const;
  IrInst* FindOrCreateLiteral(const uint32_t* values, uint32_t selector);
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
  void ComputeNestLevels();
  IrBlock** OrderBlocksByNestLevel();

  // Special-instruction lists.
  void AddFixedDef(IrInst* instruction);
  void RemoveFixedDef(IrInst* instruction);
  IrInst* FindLiveMovToType49() const;
  void AppendPendingItem(uintptr_t item);
  void AddExport(IrInst* instruction);
  void ResetSourceBindings();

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
  // Second word of entry i of the target's index table; a missing entry ends the attempt (code 13).
  int32_t TargetTableEntry(uint32_t i) const;

  void ReleaseArrayIndex(const IrInst* declaration);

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
  VirtualReg* dispatchAux[2] = {};         // dispatch information: group counts, group sizes
  BitVector* unusedRegs = nullptr;         // bit set: physical register not used
  // The value of a value register read before any write.
  struct ValueContext* EnsureDefaultValue(IrBlock* block, VirtualReg* reg);
  void MarkPhysRegUsed(uint32_t n);

 private:
  IrBlock** CopyOrder(IrBlock* const* order, uint32_t n);
  void FreeOrder(IrBlock**& order);
};

uint32_t ContextBlockCounter(const ShaderGraph* graph);

// Depth-first walker over the blocks reachable from the entry.
struct DfsOrder {
  ShaderGraph* graph;
  IrBlock** preorder;
  IrBlock** postorder;
  uint32_t count;

  void Construct(ShaderGraph* graph);
  void Walk(IrBlock* entry);
  void Publish(ShaderGraph* graph);
  void Destroy();
};

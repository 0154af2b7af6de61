// The list scheduler's driver: the whole-graph run, the per-block driver and the preparation
// passes before the first block.
#pragma once

#include <cstdint>

#include "sched_node.h"

struct BitVector;
struct BumpArena;
struct ChipInfo;
struct CompileContext;
struct IrBlock;
struct ShaderGraph;

// Words of ListScheduler::constState.
constexpr int32_t kConstIndexSlots = 4;
constexpr int32_t kConstPendingTemplate = 4;
constexpr int32_t kConstSlotsInUse = 5;
constexpr int32_t kConstFirstLock = 6;
constexpr int32_t kConstLockSlots = 4;

struct ListScheduler {
  CompileContext* context = nullptr;
  ShaderGraph* graph = nullptr;
  AluGroupModel* model = nullptr;
  SchedPolicy* policy = nullptr;
  IrBlock* block = nullptr;
  int32_t regBudget = 0;
  bool shortProgram = false;
  int32_t groupStartCycle = 0;
  int32_t cycle = 1;
  SchedGroup* group = nullptr;
  BitVector* regFree = nullptr;
  SchedNode** occupant[4] = {};
  int32_t* freeTime[4] = {};
  int32_t* extraFreeTime[4] = {};
  int32_t regRange = 0;
  int32_t occupantCount = 0;
  int32_t occupantCapacity = 0;
  int32_t constState[10] = {};
  int32_t constUseCount = 0;
  int32_t* constUse = nullptr;
  int32_t totalCycles = 0;
  int32_t maxGeneral = -1, maxSecond = -1, maxGeneralSeen = -1, maxExtra = -1;
  int32_t splitCount = 0, forwardCount = 0;
  // In-scheduler register assignment; nothing in the compile turns it on yet.
  bool assignRegisters = false;

  void Construct(ShaderGraph* graph);
  void Destroy();
  void Run(ShaderGraph* graph);
  void ScheduleBlock(IrBlock* block);

  // Register tables of the run from the pass arena, and their release.
  void CreateTables();
  void ReleaseTables();
  void MarkUsedRegisters();

  void PrepareGraph();
  void ComputeBlockLiveRegisters();
  void MarkRegisterRead(IrInst* definition, uint32_t components, IrBlock* block, int32_t phiOperand);
  void MarkFetchAddresses();
  void SplitQueueResult(IrInst* instruction);
  void FoldEntryAndExit();
  void ResetBlockState(IrBlock* block);

 private:
  BumpArena* Arena() const;
  ChipInfo* Target() const;
};

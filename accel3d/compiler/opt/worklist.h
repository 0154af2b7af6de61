// Passes over the strongly connected components of a dependence graph (instructions on their
// sources' definitions, or blocks on their predecessors), handed out definitions first; and the
// hashed value numbering that runs over the block components.
#pragma once

#include <cstdint>

#include "arena.h"

struct CompileContext;
struct IrBlock;
struct IrInst;
struct ShaderGraph;
struct ValueContext;
struct ValueTables;

struct WorklistPass {
  ShaderGraph* graph;
  CompileContext* context;
  GrowArray* componentStack;  // items in visit order
  GrowArray* boundaryStack;   // preorder numbers
  GrowArray* members;         // the component being visited
  GrowArray* numberMap;       // by item id: 0 unvisited, preorder number, then component number
  int32_t componentCounter;
  GrowArray* walkStack;       // the walk's own stack, so that deep graphs use no native one

  explicit WorklistPass(ShaderGraph* graph);
  virtual ~WorklistPass() = default;

  virtual void Walk(uintptr_t root);
  virtual void RunAll();
  virtual void VisitComponent() = 0;
  virtual bool AcceptEdge(uintptr_t, uint32_t) { return true; }
  virtual void Seed() = 0;
  virtual uint32_t FirstNeighbour(uintptr_t item) = 0;
  virtual int32_t LastNeighbour(uintptr_t item) = 0;
  virtual uintptr_t Neighbour(uintptr_t item, uint32_t k) = 0;
  virtual void Reset();
  virtual uint32_t ItemId(uintptr_t item) const = 0;

  uint32_t NumberOf(uintptr_t item) const;
  void SetNumber(uintptr_t item, uint32_t n);
  void SeedInstrs();
  // The live definition of source k of an instruction item; 0 when there is none.
  static uintptr_t SourceNeighbour(uintptr_t item, uint32_t k);
};

// Instructions, on the definitions of their sources.
struct InstrWorklistPass : WorklistPass {
  using WorklistPass::WorklistPass;
  void Seed() override { SeedInstrs(); }
  uint32_t FirstNeighbour(uintptr_t) override { return 1; }
  int32_t LastNeighbour(uintptr_t item) override;
  uintptr_t Neighbour(uintptr_t item, uint32_t k) override { return SourceNeighbour(item, k); }
  uint32_t ItemId(uintptr_t item) const override;
};

// Blocks, on their predecessors: a loop forms one component.
struct BlockWorklistPass : WorklistPass {
  using WorklistPass::WorklistPass;
  void Seed() override { SeedBlocks(); }
  void SeedBlocks();
  int32_t LastPredIndex(uintptr_t item);
  uint32_t FirstNeighbour(uintptr_t) override { return 0; }
  int32_t LastNeighbour(uintptr_t item) override { return LastPredIndex(item); }
  static uintptr_t PredNeighbour(uintptr_t item, uint32_t k);
  uintptr_t Neighbour(uintptr_t item, uint32_t k) override { return PredNeighbour(item, k); }
  uint32_t ItemId(uintptr_t item) const override;
};

// Orders blocks by their reverse-postorder position (IrBlock::rpoPosition), for GrowArray::ShellSort.
int32_t BlockRpoLess(uintptr_t left, uintptr_t right);

struct HashedValueState {
  struct ScopeTables* optimisticOps;
  struct ScopeTables* validOps;
  ValueTables* valid;
  ValueTables* optimistic;  // null outside an optimistic iteration
  uint32_t bucketCount;
  uint8_t mode;
  ShaderGraph* graph;
  CompileContext* context;
  uint32_t foldWord;
  IrBlock* block;  // the block being numbered
  bool optimisticIteration;
  uint32_t iterationCap;  // optimistic iterations of one component; 0: its block count plus two
  // What the numbering cost, for the pass report and the benchmark.
  uint32_t optimisticIterations;  // over every component
  uint32_t maxIterations;         // of one component
  uint32_t cappedComponents;
  uint32_t blocksNumbered;
  uint32_t removed;

  explicit HashedValueState(ShaderGraph* graph);
  void MakeOptimisticTables();
  void UseValidTables();
  void NumberComponent(GrowArray* blocks);
  bool NumberBlock(IrBlock* block);
  bool NumberInstr(IrInst* instruction);
  // Phases 5, 3 and (not for phis) 7 of the simplifier, in the valid iteration; true when one of
  // them changed the instruction.
  bool LightSimplify(ValueContext* value);
  void EliminateRedundant();
  void BuildDomChildren();
  void RebindLoopPhis(IrBlock* header);
  IrInst* FindDominatingEqual(IrInst* instruction, IrBlock* block, GrowArray** numbered);
  static IrInst* LiveReplacement(IrInst* instruction);
};

struct HashedValuePass : BlockWorklistPass {
  HashedValueState* state;

  explicit HashedValuePass(ShaderGraph* graph);
  void Reset() override;
  void VisitComponent() override;
};

// Counted-loop recognition: an open-ended loop (count 255 or 65535, or a while loop) whose one
// break is guarded by a compare of an induction variable against a literal becomes a REP loop of
// the trip count, and the exit test, the break and an otherwise unused counter go.
#pragma once

#include <cstdint>

#include "worklist.h"

struct IfHeaderBlock;
struct LoopHeaderBlock;

struct PhiLoopRewritePass : InstrWorklistPass {
  // Per component.
  LoopHeaderBlock* loop = nullptr;
  IrInst* phi = nullptr;  // the header phi: the induction value
  uint32_t traced = 0;    // the one component the phi writes
  uint32_t backComponent = 0;
  IrInst* increment = nullptr;
  int32_t step = 0x7FFFFFFE;
  uint8_t stepKind = 0;  // 1 integer, 2 float
  uint8_t knownStart = 0;
  uint32_t start = 0;  // bits of the start literal
  uint32_t startComponent = 0;
  // A start read at run time: its register (for the indexed constant buffer the load's allocation
  // value), the buffer slot (-1 for a register) and the slot byte.
  int32_t startRegister = -1;
  int32_t startSlot = -1;
  uint8_t startSlotByte = 0;
  uint8_t literalLimit = 0;
  uint32_t limit = 0;  // bits of the limit literal
  int32_t limitRegister = -1;  // a limit read at run time
  uint32_t limitComponent = 0;
  uint32_t limitSide = 0;  // the compare source (1 or 2) that holds the limit
  uint32_t compareOpcode = 0;
  uint8_t invert = 0;
  uint8_t testReadsIncrement = 0;  // the compare sees the value after this iteration's step
  IrInst* conversion = nullptr;    // an integer counter compared as a float through IR 245
  IrInst* limitConversion = nullptr;  // the limit read through IR 245 as well
  IrInst* startAlu = nullptr;      // a start computed at run time, met again in a start + literal limit
  uint8_t usedElsewhere = 0;
  IrInst* compare = nullptr;
  IfHeaderBlock* exitIf = nullptr;
  IrBlock* breakBlock = nullptr;
  IrInst* loopInstr = nullptr;
  GrowArray* increments = nullptr;
  // Option 60: a second phi (or a select) in the cycle that picks between two increments.
  IrInst* secondPhi = nullptr;
  uint8_t equalSteps = 0;
  // Pass-wide.
  bool changed = false;
  GrowArray* candidates = nullptr;  // member lists of the components seen, converted after the walk

  explicit PhiLoopRewritePass(ShaderGraph* graph);
  void RunAll() override;
  void VisitComponent() override;
  bool AcceptEdge(uintptr_t item, uint32_t k) override;

  void ResetState();
  bool VisitMembers(GrowArray* list);
  bool MatchInductionCycle(GrowArray* list);
  bool MatchLoop(LoopHeaderBlock* header);
  bool FindStep();
  bool FindStart();
  bool MatchExitTest(IrInst* condition, IfHeaderBlock* exitHeader, bool* breakInElse);
  // The iterations after which the exit test takes the break, found by running the test as the
  // loop would; -1 when it does not within 4096 iterations.
  int32_t TripCount(bool breakInElse) const;
  bool ConvertToCountedLoop(bool breakInElse);
  bool IsMember(const IrInst* i, GrowArray* list) const;
  bool IsInvariant(IrInst* definition) const;
};

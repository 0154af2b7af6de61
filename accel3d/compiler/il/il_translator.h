// The translator's working state, shared by the driver loop, the expansion interpreter, the
// structured control flow, the fetch expansions and the opcode routines (all in this folder).
#pragma once

#include <cstdint>

#include "il_reader.h"
#include "ir_list.h"

struct CompileContext;
struct IlExpansionProgram;
struct IlOpRow;
struct IrBlock;
struct IrInst;
struct LoopHeaderBlock;
struct IfHeaderBlock;
struct ShaderGraph;
struct VirtualReg;
struct GrowArray;

// A saved interpreter position: the caller's program, the position of its calling word, and the
// block that becomes current again on return (null: the current block stays).
struct ExpansionFrame {
  const IlExpansionProgram* program;
  int32_t position;
  IrBlock* block;
};

// A local-storage label: its id, the unit size of one element and its byte size.
struct IlLabelEntry {
  uint32_t id;
  uint32_t unitSize;
  uint32_t byteSize;
};

// One open switch: the temporary holding its value and the exits taken so far.
struct IlSwitchRecord {
  VirtualReg* value = nullptr;
  uint32_t exits = 0;
};

struct Translator {
  ShaderGraph* g;
  CompileContext& c;
  IlReader* r;
  IrBlock* current = nullptr;
  IrBlock* chain = nullptr;
  InstrList before;
  InstrList after;
  uint32_t componentMask = 0;
  uint32_t depth = 0;           // loops open around the current block
  bool mainEnded = false;       // IL 43 joined the main program to the EXIT block

  Translator(ShaderGraph* graph, CompileContext& context, IlReader* reader) : g(graph), c(context), r(reader) {}
  void SetUp();
  void Direct(const IlOpRow& row);
  void Finish();
  void NoteDeclaredPixelInputs();
  void DropRuledOutStores();
  void CloseLocalStoreGroup();
  void AppendBefore();
  void AppendAfter();
  IrInst* NewBarrierBlock(IrInst* source);

  uint32_t Token() const { return r->slots[0]; }
  uint32_t Control() const { return IlToken::Control(r->slots[0]); }
  uint32_t Opcode() const { return r->CurrentOpcode(); }

  // Blocks: a new block takes the depth, goes after the chain block and may become current.
  void Place(IrBlock* block);
  void Continue(IrBlock* block);  // placed, edge from the current block, current and chain

  // Category 6 (il_interpreter.cpp).
  void Expand(const IlOpRow& row);
  void MoveModifiersToCopiedValue();
  // Categories 0 and 1 (il_routines.cpp) and 9 (il_memory.cpp).
  void Routine(const IlOpRow& row);
  void MarkDeclaredPositionFixes();
  void SwitchRoutine();
  void CheckFunctions();
  void MemoryAccess(const IlOpRow& row);

  // Structured control flow (il_control_flow.cpp); the expansion codes that build blocks.
  IfHeaderBlock* InnermostIf() const;
  LoopHeaderBlock* InnermostLoop() const;
  IlSwitchRecord* InnermostSwitch() const;
  void OpenIf(IfHeaderBlock* header);
  void OpenIfOfKind(uint32_t kind, IrInst* current);
  struct CompareOperand;
  bool CompareBranchOperand(const uint32_t* token, CompareOperand* out);
  void Else();
  void EndIf();
  void OpenLoop();
  LoopHeaderBlock* OpenCountedLoop(uint32_t trips);
  void CloseLoop();
  void Break();
  void ContinueLoop();
  // The end of one arm: single successors from its first block, regions stepped over.
  static IrBlock* ArmEnd(IrBlock* first);
};


// The code emitter interface that the driver, the blocks and the opcode descriptors hand a
// scheduled, allocated graph to, and the code-generation context every event receives. The
// defaults marked "empty" are events a target may have no code for; the rest each emitter writes.
#pragma once

#include <cstdint>

struct CompileContext;
struct CodeGenContext;
struct GrowArray;
struct InstrList;
struct IrInst;
struct IrBlock;
struct ShaderGraph;
struct LiteralPair;

struct AsmEmitter {
  // Set by each implementation's Begin; the shared IF_HEADER_S handler pushes onto its jump stack.
  CodeGenContext* codeGen = nullptr;

  // Allocated from the pass arena with the arena word in front; CodeGenContext::Destroy calls
  // Destroy(1), which runs the destructor and gives the memory back.
  virtual void Destroy(uint32_t flags);
  virtual bool NeedsRetry() = 0;
  virtual void Finish() = 0;
  virtual void Begin(CodeGenContext* codeGen, uint32_t subShaderIndex, CompileContext* context) = 0;
  virtual void StartProgram() = 0;
  virtual void AfterFinish() = 0;
  virtual uint32_t CodeSize() = 0;
  virtual void WriteOutput(uint32_t* outputSlot, uint32_t subShaderIndex) = 0;
  // Instruction events of the descriptors (instruction, list position, context).
  virtual void EmitJumpTable(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitBufferAccess(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitMemRead(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitMemBarrier(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitDataShareRead(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitDataShareWrite(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitTypedWrite(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitTypedAtomic(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitBufferLoad(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitGlobalDataShare(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitReadLaneMask(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitMemExport(IrInst*, uint32_t, CompileContext&) {}
  virtual void ReservedInstrEventA(IrInst*, uint32_t, CompileContext&) {}
  virtual void ReservedInstrEventB(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitBlock(IrBlock* block) = 0;
  virtual void EmitInstrList(InstrList* list, bool flag) = 0;
  virtual void EmitInstr(IrInst* inst, uint32_t pos, CompileContext& context) = 0;
  virtual void EmitRingWrite(IrInst*, uint32_t, CompileContext&) = 0;
  virtual void EmitRingExport(IrInst*, uint32_t, CompileContext&) {}
  virtual void EmitInstrA(IrInst*, uint32_t, CompileContext&) = 0;
  virtual void EmitInstrB(IrInst*, uint32_t, CompileContext&) = 0;
  virtual void ReservedInstrEventC(IrInst*, uint32_t, CompileContext&) = 0;
  virtual void EmitInstrC(IrInst*, uint32_t, CompileContext&) = 0;
  virtual void EmitVertexFetch(IrInst*, uint32_t, CompileContext&) = 0;
  virtual void EmitSample(IrInst*, uint32_t, CompileContext&) = 0;
  // Block events (block, its instruction list, its context).
  virtual void BeginLoop(IrBlock*, InstrList*, CompileContext*) = 0;
  virtual void BeginIf(IrBlock*, InstrList*, CompileContext*) = 0;
  // Shared by both emitters (emit/code_gen.cpp).
  virtual void BeginIfS(IrBlock* block, InstrList* list, CompileContext* context);
  virtual bool EmitShortIf(IrBlock*, InstrList*, uint32_t* isContinue, CodeGenContext*, CompileContext*) = 0;
  virtual void EndIf(IrBlock*, InstrList*, CompileContext*) = 0;
  virtual void EndIfS() = 0;
  virtual void BeginSwitch(IrBlock*, InstrList*, CompileContext*) = 0;
  virtual void EndSwitch(IrBlock*, InstrList*, CompileContext*) = 0;
  virtual void EndLoop(IrBlock*, InstrList*, CompileContext*) = 0;
  virtual void AfterLoop(IrBlock*, InstrList*, CompileContext*) = 0;
  virtual void Break(IrBlock*, InstrList*, CompileContext*) = 0;
  virtual void Continue(IrBlock*, InstrList*, CompileContext*) = 0;
  virtual void Barrier(IrBlock*, InstrList*, CompileContext*) {}
  virtual void Call(IrBlock*, InstrList*, CompileContext*) {}
  virtual void SubroutineEntry(IrBlock*, InstrList*, CompileContext*) {}
  virtual void SubroutineExit(IrBlock*, InstrList*, CompileContext*) {}
  // Literal definitions (emit/code_gen.cpp).
  virtual void MarkConstantUse(IrInst* inst);
  virtual uint32_t LiteralValue(const LiteralPair& pair);
  virtual void BeginElse(IrBlock* header, InstrList* list, CompileContext* context) = 0;
  virtual void ReservedHookA() = 0;
  virtual int32_t EmitCondJump(bool invert, int32_t condReg, bool always) = 0;
  virtual void ReservedHookB() = 0;
  virtual void ReservedHookC() = 0;
  virtual void ReservedHookD() = 0;
  virtual void ReservedHookE() = 0;

 protected:
  virtual ~AsmEmitter() = default;
};

// One per EmitCode call, a local of the driver (emit/code_gen.cpp).
struct CodeGenContext {
  CompileContext* context = nullptr;
  AsmEmitter* emitter = nullptr;
  GrowArray* ifJumpStack = nullptr;     // CF indices of the IF_HEADER_S conditional jumps
  GrowArray* loopBodyStarts = nullptr;  // CF index of the first word of each loop body
  int32_t scratchRegister = -1;
  ShaderGraph* graph = nullptr;
  uint32_t droppedMoveCount = 0;        // lone moves left out: their source already sits in the register

  void Construct(ShaderGraph* graph, uint32_t subShaderIndex);
  void Destroy();
  // Before the IL emitter writes the group that starts at `first`: moves (and in the hardest case
  // a split) so that every trailing-source tie holds within one register (emit/trailing_ties.cpp).
  // Answers an inserted instruction or null; `changed` asks emission to restart from it.
  IrInst* ResolveTrailingTies(InstrList* list, IrInst* first, bool* changed);
};

// Writes a literal definition into the compile output of the graph's shader type.
void RecordLiteralDefinition(IrInst* inst, AsmEmitter* emitter, CompileContext& context);

// The code emitter interface that blocks hand themselves to, and the code-generation context.
#pragma once

#include <cstdint>

struct CompileContext;
struct InstrList;
struct IrInst;
struct IrBlock;

// The hardware assembler or the IL re-emitter. Each method answers what emission of the block
// gave; an emitter that has nothing to do for a kind keeps the default, which answers 0.
struct AsmEmitter {
  virtual ~AsmEmitter() = default;
  virtual int32_t EmitInstrList(InstrList*, bool /*flag*/) { return 0; }
  virtual int32_t EmitLoopHeader(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitIfHeader(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitIfHeaderS(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitIfFooter(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitIfFooterS() { return 0; }
  virtual int32_t EmitJumpTable(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitJumpTableFooter(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitLoopFooter(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitPostLoopFooter(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitBreak(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitContinue(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitBarrier(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitCall(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitSubrEntry(IrBlock*, InstrList*, CompileContext*) { return 0; }
  virtual int32_t EmitSubrExit(IrBlock*, InstrList*, CompileContext*) { return 0; }
  // Instruction emitters that the opcode descriptors dispatch to (instruction, word, context).
  virtual int32_t EmitInstr(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitFetch(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind101(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind367(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind350(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind31(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitMova(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind76(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitMov47(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitMov48(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind348(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind349(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind274(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitLoad176Form42(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitLoad176Form43(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind177(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind177Alt(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind272(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind346(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind347(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind369(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind436(IrInst*, uint32_t, CompileContext&) { return 0; }
  virtual int32_t EmitKind439(IrInst*, uint32_t, CompileContext&) { return 0; }
};

// What code emission carries from block to block; the visitor reads only the emitter.
struct CodeGenContext {
  AsmEmitter* emitter = nullptr;
};

// An emitter whose events do nothing, for tests that log or count the events they care about.
#pragma once

#include "asm_emitter.h"
#include "ir_block.h"

// Gives each event a body that emits no code, while keeping the two paths a derived test relies
// on. Begin stores the generator and EmitBlock passes it to the block's Accept, so Begin has to
// run before blocks are emitted. EmitInstrA, EmitInstrB and EmitInstrC go on to the virtual
// EmitInstr, so one override there sees those three as well.
struct EmptyEmitter : AsmEmitter {
  bool NeedsRetry() override { return false; }
  void Finish() override {}
  void Begin(CodeGenContext* g, uint32_t, CompileContext*) override { codeGen = g; }
  void StartProgram() override {}
  void AfterFinish() override {}
  uint32_t CodeSize() override { return 0; }
  void WriteOutput(uint32_t*, uint32_t) override {}
  // Accept takes the generator by reference, so after a Begin with a null one the block is
  // skipped.
  void EmitBlock(IrBlock* block) override {
    if (codeGen) block->Accept(*codeGen);
  }
  void EmitInstrList(InstrList*, bool) override {}
  void EmitInstr(IrInst*, uint32_t, CompileContext&) override {}
  // Does not pass through EmitInstr, and neither do vertex fetches and samples; a test that counts
  // them overrides each one.
  void EmitRingWrite(IrInst*, uint32_t, CompileContext&) override {}
  // Overriding this form without calling EmitInstr takes its instructions out of a count kept
  // there.
  void EmitInstrA(IrInst* i, uint32_t p, CompileContext& c) override { EmitInstr(i, p, c); }
  void EmitInstrB(IrInst* i, uint32_t p, CompileContext& c) override { EmitInstr(i, p, c); }
  void ReservedInstrEventC(IrInst*, uint32_t, CompileContext&) override {}
  void EmitInstrC(IrInst* i, uint32_t p, CompileContext& c) override { EmitInstr(i, p, c); }
  void EmitVertexFetch(IrInst*, uint32_t, CompileContext&) override {}
  void EmitSample(IrInst*, uint32_t, CompileContext&) override {}
  void BeginLoop(IrBlock*, InstrList*, CompileContext*) override {}
  void BeginIf(IrBlock*, InstrList*, CompileContext*) override {}
  bool EmitShortIf(IrBlock*, InstrList*, uint32_t*, CodeGenContext*, CompileContext*) override { return false; }
  void EndIf(IrBlock*, InstrList*, CompileContext*) override {}
  void EndIfS() override {}
  void BeginSwitch(IrBlock*, InstrList*, CompileContext*) override {}
  void EndSwitch(IrBlock*, InstrList*, CompileContext*) override {}
  void EndLoop(IrBlock*, InstrList*, CompileContext*) override {}
  void AfterLoop(IrBlock*, InstrList*, CompileContext*) override {}
  void Break(IrBlock*, InstrList*, CompileContext*) override {}
  void Continue(IrBlock*, InstrList*, CompileContext*) override {}
  void BeginElse(IrBlock*, InstrList*, CompileContext*) override {}
  void ReservedHookA() override {}
  int32_t EmitCondJump(bool, int32_t, bool) override { return 0; }
  void ReservedHookB() override {}
  void ReservedHookC() override {}
  void ReservedHookD() override {}
  void ReservedHookE() override {}
};

// A hardware assembler on a chosen target kind over a test graph, with helpers that fill the
// pending ALU clause word by word and read the code back through the disassembler.
#pragma once

#include <string>
#include <vector>

#include "asm_emitter.h"
#include "compile_handle.h"
#include "reg_assigner.h"
#include "hw_assembler.h"
#include "inst_word_codec.h"
#include "isa_disasm.h"
#include "sched_fixture.h"
#include "shader_graph.h"

struct EmitFixture : SchedFixture {
  CodeGenContext codeGen;
  HwAssembler* hw = nullptr;

  void Start(uint32_t kind) {
    UseKind(kind);
    regOp = 0;
    context->graph = g;
    codeGen.Construct(g, 0);
    hw = static_cast<HwAssembler*>(codeGen.emitter);
    hw->StartProgram();
  }
  // A state record the target reads (stream-out, export modes), through a handle of the test's own.
  ScCompiler handle{};
  ScCompileInput input{};
  ScShaderState state{};
  void UseState() {
    input.shaderState = &state;
    for (auto& view : handle.inputs) view = &input;
    context->handle = &handle;
  }
  // A definition precoloured to register n, written by an opcode of its own shape.
  uint32_t regOp = 0;
  IrInst* Reg(int32_t n, int32_t type = 0) {
    if (!regOp) regOp = NewOp(kHwAlu);
    IrInst* d = Inst(regOp, 0xF, {}, type);
    d->SetOperandNumberType(0, n, type);
    d->SetFlag(kInstPrecoloured);
    return d;
  }
  void TearDown() override {
    if (context->handle == &handle) context->handle = nullptr;
    if (hw) codeGen.Destroy();
    context->graph = nullptr;
    SchedFixture::TearDown();
  }
  void On(uint32_t n) {
    context->SetOption(n);
    context->target->featureBits[n / 32] |= 1u << (n % 32);
  }
  void Off(uint32_t n) { context->ClearOption(n); }
  const InstWordCodec& Codec() { return hw->Codec(); }

  // One ALU group of one word reading src0 (select, channel); literal words follow it unmarked.
  void Group(uint32_t src0, uint32_t chan = 0, std::vector<uint32_t> literals = {}, bool updatesExec = false) {
    uint32_t w[2] = {};
    const InstWordCodec& cd = Codec();
    cd.SetAluInst(w, 2);
    cd.SetAluSrc0Sel(w, src0);
    cd.SetAluSrc0Chan(w, chan);
    cd.SetAluSrc1Sel(w, 1);
    cd.SetAluDstGpr(w, 3);
    cd.SetAluWriteMask(w, 1);
    cd.SetAluLast(w, 1);
    if (updatesExec) cd.SetAluUpdateExecMask(w, 1);
    hw->AppendAluWord(w[0], w[1], true);
    for (size_t k = 0; k < literals.size(); k += 2)
      hw->AppendAluWord(literals[k], k + 1 < literals.size() ? literals[k + 1] : 0, false);
    ++hw->clauseInstrCount;
    hw->pendingKind = kPendingAlu;
  }
  // A pending clause of n one-word groups reading register 1, then its flush.
  void Clause(uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) Group(1);
    hw->FlushPending();
  }
  void Set(uint32_t k, int32_t mode, int32_t bank, int32_t addr, int32_t indexMode = 0) {
    hw->kcacheMode[k] = mode;
    hw->kcacheBank[k] = bank;
    hw->kcacheAddr[k] = addr;
    hw->kcacheIndexMode[k] = indexMode;
  }
  std::vector<std::string> Cf() { return DisasmCfWords(Codec(), hw->cfWords.data, hw->cfWords.count); }
  std::vector<std::string> Alu() { return DisasmAluWords(Codec(), hw->aluWords.data, hw->aluWords.count); }
};

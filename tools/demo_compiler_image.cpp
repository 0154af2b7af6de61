// Demonstration step: the hardware assembler turns a small vertex shader (one position output)
// and a small pixel shader (one sample, one colour output) into machine-code images for a
// first-generation and a third-generation target, and the image disassembler prints them with
// their sizes and register count. The IR is built here until the IL chain reaches the emitter.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "asm_emitter.h"
#include "chip_holder.h"
#include "chip_info.h"
#include "compile_context.h"
#include "demo.h"
#include "hw_assembler.h"
#include "inst_word_codec.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "isa_disasm.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"

namespace {

void* Allocate(void*, uint32_t bytes) { return std::calloc(1, bytes ? bytes : 1); }
uint32_t Free(void*, void* block) {
  std::free(block);
  return 0;
}
uint32_t ReadSetting(void*, const char*, uint32_t*) { return 1; }
uint32_t Service(void*, ...) { return 0; }

// The first opcode whose descriptor has (byte, mask) and none of `without` in byte 0, and a
// hardware opcode on the target.
uint32_t FindOpcode(CompileContext& c, uint32_t byte, uint8_t mask, uint8_t without) {
  for (uint32_t op = 13; op < 470; ++op) {
    const OpcodeInfo* d = c.OpcodeInfoOf(op);
    if (d && d->Has(byte, mask) && !d->Has(0, without) && c.OpHwOpcode(op) >= 0) return op;
  }
  return 0;
}

// A definition already in physical register n (an input of the program).
IrInst* Input(CompileContext& c, uint32_t op, int32_t n) {
  IrInst* d = IrInst::Create(op, c);
  d->sourceCount = 0;
  d->defFlag = 1;
  d->SetOperandNumberType(0, n, 0);
  d->ops[0].SetSelector(kSelAllWritten);
  d->SetFlag(6);  // precoloured
  return d;
}

IrInst* Output(CompileContext& c, uint32_t op, int32_t type, IrInst* src) {
  IrInst* o = IrInst::Create(op, c);
  o->sourceCount = 1;
  o->EnsureOperand(1);
  o->SetSourceDefRaw(1, src);
  o->SetOperandNumberType(1, src->ops[0].number, 0);
  o->SetOperandSwizzle(1, kSelIdentity);
  o->SetOperandNumberType(0, 0, type);
  o->ops[0].SetSelector(kSelAllWritten);
  return o;
}

int CompileImage(uint32_t kind, bool pixel) {
  auto* c = static_cast<CompileContext*>(std::calloc(1, sizeof(CompileContext)));
  if (!c) return 1;
  c->Construct(nullptr, &Allocate, &Free, 0, 0, &Service, &Service, &Service, &Service, &Service, &ReadSetting);
  int result = 1;
  CodeGenContext codeGen{};
  try {
    c->SelectTarget(kind);
    c->SetOptionDefaults();
    c->BuildOpcodeTable();
    auto* g = static_cast<ShaderGraph*>(c->ShaderArena()->AllocZeroed(1, sizeof(ShaderGraph)));
    new (g) ShaderGraph();
    g->Construct(*c);
    g->shaderType = pixel ? 1 : 0;
    c->graph = g;
    g->entryBlock = IrBlock::New<EntryBlock>(*c);
    g->InsertBlockAfter(&g->blocks.head, g->entryBlock);
    g->exitBlock = IrBlock::New<ExitBlock>(*c);
    g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
    codeGen.Construct(g, 0);
    auto* hw = static_cast<HwAssembler*>(codeGen.emitter);
    hw->StartProgram();
    const uint32_t plain = 48;  // a move
    IrInst* r0 = Input(*c, plain, 0);
    if (pixel) {
      const uint32_t sample = FindOpcode(*c, 0, 0x01, 0x04);
      if (!sample) throw CompileExit{};
      IrInst* s = Output(*c, sample, 0, r0);
      s->defFlag = 1;
      s->SetOperandNumberType(0, 1, 0);
      s->SetFlag(6);
      for (uint32_t& w : s->classData) w = 0;  // resource 0, sampler 0, no offsets
      hw->EmitSample(s, 0, *c);
      hw->CloseGroup();
      hw->EmitRingWrite(Output(*c, plain, 79, s), 0, *c);
    } else {
      hw->EmitRingWrite(Output(*c, plain, 6, r0), 0, *c);
    }
    hw->EmitBlock(g->exitBlock);
    hw->Finish();
    const InstWordCodec& cd = hw->Codec();
    const uint32_t* size = hw->programSize[0];
    const uint32_t bytes = std::max(size[0], std::max(size[1], size[2]));
    std::string image(bytes, '\0');
    auto* words = reinterpret_cast<uint32_t*>(image.data());
    std::copy(hw->cfWords.data, hw->cfWords.data + hw->cfWords.count * 2, words);
    if (hw->aluWords.count)
      std::copy(hw->aluWords.data, hw->aluWords.data + hw->aluWords.count * 2,
                words + (size[1] - hw->aluWords.count * 8) / 4);
    if (hw->fetchWords.count)
      std::copy(hw->fetchWords.data, hw->fetchWords.data + hw->fetchWords.count * 4,
                words + (size[2] - hw->fetchWords.count * 16) / 4);
    std::printf("   %s shader, target kind %u (codec %c): control flow %u bytes, ALU end %u, fetch end %u, %u registers\n",
                pixel ? "pixel" : "vertex", unsigned(kind), cd.letter, unsigned(size[0]), unsigned(size[1]),
                unsigned(size[2]), unsigned(hw->stats[1]));
    for (const std::string& line : DisasmImage(cd, words, bytes / 4, size[0])) std::printf("     %s\n", line.c_str());
    result = 0;
  } catch (CompileExit&) {
    std::printf("   %s shader, target kind %u: emission failed, code %u\n", pixel ? "pixel" : "vertex", unsigned(kind),
                unsigned(c->resultCode));
  }
  if (codeGen.emitter) codeGen.Destroy();
  c->graph = nullptr;
  c->Release(true);
  std::free(c);
  return result;
}

int RunCompilerImageStep(const demo::Options&) {
  std::printf("== shader compiler: machine-code images\n");
  int result = 0;
  for (uint32_t kind : {7u, 13u})
    for (bool pixel : {false, true}) result |= CompileImage(kind, pixel);
  return result;
}

}  // namespace

DEMO_STEP(96, "compiler-image", RunCompilerImageStep);

// The program image: control flow at byte 0, ALU code at the next multiple of 256 bytes, fetch code
// at the next multiple of 128; clause addresses are rewritten from stream indices into 8-byte
// units, jumps and pushes fold the pops they land on, and the statistics are filled.
#include <cstdint>

#include "arena.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "hw_assembler.h"
#include "inst_word_codec.h"
#include "shader_graph.h"

namespace {

uint64_t RoundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

// Whether the main program holds an emit, cut or emit-then-cut word.
bool HasVertexCfWord(const HwAssembler& hw) {
  const InstWordCodec& cd = hw.Codec();
  for (uint32_t k = 0; k < hw.cfWords.count; ++k) {
    const uint32_t* w = hw.cfWords.Item(k);
    if (cd.GetCfKindBits(w) != 0) continue;
    for (uint32_t op : {270u, 287u, 289u})
      if (hw.HwOpcode(op) >= 0 && cd.GetCfInst(w) == uint32_t(hw.HwOpcode(op))) return true;
  }
  return false;
}

}  // namespace

void HwAssembler::LayOutProgram(bool copy) {
  const InstWordCodec& cd = Codec();
  WordBuffer& cf = copy ? copyCfWords : cfWords;
  const WordBuffer& alu = copy ? copyAluWords : aluWords;
  const WordBuffer& fetch = copy ? copyFetchWords : fetchWords;
  for (int32_t mark : {cfMarkA, cfMarkB, cfMarkC})
    if (mark >= 0 && uint32_t(mark) < cf.count && cd.GetCfKindBits(cf.Item(uint32_t(mark))) == 1)
      cd.MarkExportDone(cf.Item(uint32_t(mark)));
  // Sizes in 64 bits: the counts come from the shader and the image must fit the size words.
  const uint64_t c = uint64_t(cf.count) * 8;
  const uint64_t a0 = alu.count ? RoundUp(c, 256) : c;
  const uint64_t aluEnd = a0 + uint64_t(alu.count) * 8;
  const uint64_t f0 = fetch.count ? RoundUp(aluEnd, 128) : aluEnd;
  const uint64_t fetchEnd = f0 + uint64_t(fetch.count) * 16;
  if (fetchEnd > 0x7FFFFFFFu) context->Fail(kIcOutOfMemory);
  uint32_t* size = programSize[copy ? 1 : 0];
  size[0] = uint32_t(c);
  size[1] = alu.count ? uint32_t(aluEnd) : 0;
  size[2] = fetch.count ? uint32_t(fetchEnd) : 0;
  for (uint32_t k = 0; k < cf.count; ++k) {
    uint32_t* w = cf.Item(k);
    switch (cd.GetCfKindBits(w)) {
      case 0: {
        const uint32_t op = cd.GetCfInst(w);
        if (op == cd.GetCfTexClauseOpcode() || op == cd.GetCfVtxClauseOpcode() || cd.IsGdsClause(w))
          cd.SetCfAddr(w, uint32_t((f0 + 16 * uint64_t(cd.GetCfAddr(w))) / 8));
        break;
      }
      case 1: break;
      default: {
        const uint32_t op = cd.GetCfAluInst(w);
        if (op >= 8 && op <= 15 && op != 12)
          cd.SetCfAluAddr(w, uint32_t((a0 + 8 * uint64_t(cd.GetCfAluAddr(w))) / 8));
        break;
      }
    }
  }
  if (copy) return;
  const uint32_t jump = uint32_t(HwOpcode(15));
  const uint32_t pop = cd.GetCfPopOpcode();
  auto opOf = [&](const uint32_t* w) { return cd.GetCfKindBits(w) == 0 ? cd.GetCfInst(w) : 0xFFFFFFFFu; };
  for (uint32_t k = cf.count; k-- > 0;) {
    uint32_t* d = cf.Item(k);
    const uint32_t op = opOf(d);
    if (op != jump && op != cd.GetCfPushOpcode() && op != cd.GetCfElseOpcode()) continue;
    const uint32_t max = MaxPopCount(d);
    uint32_t t = cd.GetCfAddr(d);
    while (t < cf.count && opOf(cf.Item(t)) == pop) {
      const uint32_t* j = cf.Item(t);
      const uint32_t sum = cd.GetCfPopCount(j) + cd.GetCfPopCount(d);
      if (max < sum || cd.GetCfAddr(j) != t + 1) break;
      cd.SetCfPopCount(d, sum);
      cd.SetCfAddr(d, ++t);
    }
    if (t >= cf.count) continue;
    const uint32_t* j = cf.Item(t);
    const uint32_t sum = cd.GetCfPopCount(j) + cd.GetCfPopCount(d);
    if (opOf(j) == jump && cd.GetCfConst(j) == cd.GetCfConst(d) && cd.GetCfCond2(j) == cd.GetCfCond2(d) &&
        max >= sum) {
      cd.SetCfPopCount(d, sum);
      cd.SetCfAddr(d, cd.GetCfAddr(j));
    }
  }
}

void HwAssembler::Finish() {
  if (pendingKind != kPendingNone) FlushPending();
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  // A geometry program whose emits and cuts all vanished before emission would hand the driver
  // an image that writes no vertex: fail instead of reporting it compiled.
  if (g && g->shaderType == 2 && g->emitCount && !HasVertexCfWord(*this)) context->Fail(kIcNotImplemented, 270);
  stats[12] = cfWords.count;
  LayOutProgram(false);
  if (g && g->shaderType == 2) {
    paramExportCount = 0;
    aluAddress = 0;
    BuildCopyProgram();
    LayOutProgram(true);
  }
  if (g && g->shaderType == 3 && target->UsesAltEncoding()) {
    emitWords.residentWaves = uint32_t(ResidentWaveCount());
    const uint32_t width = target->WavefrontSize(&ChipInfo::StateRecord(*context), *context);
    const uint32_t groups = width ? (g->threadsPerGroup + width - 1) / width : 0;
    const uint32_t resident = groups == 0 ? 1 : emitWords.residentWaves / groups;
    for (uint32_t k = 0; k < literalPatchList->size; ++k) {
      const uint32_t pos = uint32_t(literalPatchList->data[k]);
      if (pos / 2 < aluWords.count) aluWords.data[pos] = resident - 1;
    }
  }
  if (g) {
    stats[1] = uint32_t(g->HighestUsedPhysReg(0) + 1);
    stats[2] = uint32_t(g->HighestUsedPhysReg(2) + 1);
  }
  stats[0] = stats[12] + stats[9] + stats[8];
  stats[3] = uint32_t(target->TempRegisterLimit(*context));
  // The record's exported parameter count, which the layers program the export control from.
  target->info.emitterWordA = paramExportCount;
}

void HwAssembler::Destroy(uint32_t flags) {
  for (GrowArray** list : {&regionStack, &loopStack}) {
    if (*list && (*list)->arena) {
      BumpArena* a = (*list)->arena;
      a->Free((*list)->data);
      a->Free(*list);
    }
    *list = nullptr;
  }
  AsmEmitter::Destroy(flags);
}

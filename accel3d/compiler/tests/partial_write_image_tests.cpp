// Values assembled from partial writes, through ScCompilerCompile onto the hardware kinds: the
// blit library's text programs accumulate one dot product per component of a temporary for each
// sampler. The image the driver receives is run by a small interpreter of its words and must give
// what the IL means.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "compile_context.h"
#include "il/il_tokens.h"
#include "inst_word_codec.h"
#include "sc_compiler_internal.h"
#include "test_support.h"

namespace {

using Vec = std::array<float, 4>;

// IL words as the blit library's writer puts them: a modifier word only where it is not neutral.
struct IlWords {
  std::vector<uint32_t> w{il::kLanguageDefault, il::kVersionPixel};
  void Instr(uint32_t op, uint32_t control = 0) { w.push_back(il::Instr(op, control)); }
  void Operand(uint32_t type, int32_t n, uint32_t modifier, uint32_t neutral) {
    w.push_back(il::Operand(type, n) | (modifier != neutral ? il::kOpndModifier : 0));
    if (modifier != neutral) w.push_back(modifier);
  }
  void Dst(uint32_t type, int32_t n, uint32_t modes = il::kModesAll) { Operand(type, n, modes, il::kModesAll); }
  void Src(uint32_t type, int32_t n) { Operand(type, n, il::kSelIdentity, il::kSelIdentity); }
};

constexpr uint32_t kRows = 3;  // constant rows: the result's x, y and z

// r0 = 0; per sampler s: r2 = sample s; r1.c = dp4(r2, c[c]) for each row; r0 += r1. The second
// and later samplers read coordinate set 1. r1.w is never written.
std::vector<uint32_t> TextProgram(uint32_t samplers) {
  IlWords p;
  for (uint32_t s = 0; s < samplers; ++s) p.Instr(il::kOpDclSampler, s | il::kSamplerDim2D << il::kSamplerDimShift);
  for (int32_t k = 0; k < (samplers > 1 ? 2 : 1); ++k) {
    p.Instr(il::kOpDclPsInput, il::kModesAll | il::kPsInputInterpolate);
    p.w.push_back(il::Operand(il::kRegTexCoord, k));
  }
  p.Instr(il::kOpLiteral);
  p.Dst(il::kRegLiteral, 0);
  p.w.insert(p.w.end(), 4, 0u);
  p.Instr(il::kOpMov);
  p.Dst(il::kRegTemp, 0);
  p.Src(il::kRegLiteral, 0);
  for (uint32_t s = 0; s < samplers; ++s) {
    p.Instr(il::kOpSample, s);
    p.Dst(il::kRegTemp, 2);
    p.Src(il::kRegTexCoord, s > 0 ? 1 : 0);
    for (uint32_t c = 0; c < kRows; ++c) {
      p.Instr(il::kOpDp4);
      p.Dst(il::kRegTemp, 1, il::WithMode(0, c, il::kModeWrite));
      p.Src(il::kRegTemp, 2);
      p.Src(il::kRegConstFloat, int32_t(c));
    }
    p.Instr(il::kOpAdd);
    p.Dst(il::kRegTemp, 0);
    p.Src(il::kRegTemp, 0);
    p.Src(il::kRegTemp, 1);
  }
  p.Instr(il::kOpMov);
  p.Dst(il::kRegPColor, 0);
  p.Src(il::kRegTemp, 0);
  p.Instr(il::kOpEnd);
  return p.w;
}

// Every sampler answers its own texel wherever it samples; small integers keep every sum exact.
Vec Texel(uint32_t s) { return {float(1 + s), float(2 + 3 * s), float(-1 - s), float(4 + 2 * s)}; }
Vec Constant(uint32_t n) { return {float(n + 1), float(-2 * int(n)), 3.0f, float(1 + 2 * n)}; }

// What the IL computes in x, y and z.
Vec Expected(uint32_t samplers) {
  Vec out{};
  for (uint32_t s = 0; s < samplers; ++s)
    for (uint32_t c = 0; c < kRows; ++c)
      for (uint32_t k = 0; k < 4; ++k) out[c] += Texel(s)[k] * Constant(c)[k];
  return out;
}

struct Image {
  std::vector<uint32_t> words;
  ScProgramInfoPrefix info{};
};

bool CompileText(uint32_t kind, uint32_t samplers, Image* out) {
  std::vector<uint32_t> il = TextProgram(samplers);
  CountingAllocator alloc;
  ScCreateInfo info = MakeCreateInfo(alloc, kind);
  ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0);
  if (!h) return false;
  ScShaderState state{};
  state.hwParamA = 192;
  state.wavefrontSize = 64;
  ScCompileInput in{};
  in.ilTokens = il.data();
  in.ilByteSize = uint32_t(il.size() * 4);
  in.ilTokenCount = uint32_t(il.size());
  in.shaderState = &state;
  const uint32_t size = uint32_t(std::max(sizeof(ScPixelInfo1), sizeof(ScPixelInfo2)));
  std::vector<uint32_t> record(size / 4);
  auto* prefix = reinterpret_cast<ScProgramInfoPrefix*>(record.data());
  prefix->head.recordSize = size;
  const ScResult result = ScCompilerCompile(h, &in, &prefix->head);
  ScCompilerDestroy(h);
  if (result != kScOk || alloc.programs.size() != 1) return false;
  const std::vector<uint8_t>& bytes = alloc.programs.back().bytes;
  out->words.resize(bytes.size() / 4);
  std::memcpy(out->words.data(), bytes.data(), out->words.size() * 4);
  std::memcpy(&out->info, prefix, sizeof out->info);
  return true;
}

// The hardware opcodes the text programs use, by kind.
struct AluOps {
  uint32_t kind, add, dot4;
};
constexpr AluOps kOps[] = {{6, 0, 80}, {11, 0, 190}};

// Runs the image's fetch clause, then its ALU clause, then reads the colour its last control-flow
// word exports: the order of the text programs' three control-flow words.
struct Interpreter {
  Interpreter(const InstWordCodec& codec, AluOps opcodes) : cd(codec), ops(opcodes) {}
  const InstWordCodec& cd;
  AluOps ops;
  std::array<Vec, 128> r{};
  Vec pv{};
  float ps = 0;
  std::string fault;

  float Read(uint32_t sel, uint32_t chan, bool neg, bool abs, const uint32_t* literals) {
    float v = 0;
    if (sel < 128) v = r[sel][chan];
    else if (sel < 192) v = Constant((sel - 128) % 32)[chan];
    else if (sel == 248) v = 0;
    else if (sel == 249) v = 1;
    else if (sel == 252) v = 0.5f;
    else if (sel == 253 && literals) std::memcpy(&v, &literals[chan], 4);
    else if (sel == 254) v = pv[chan];
    else if (sel == 255) v = ps;
    else if (sel >= 256 && sel < 288) v = Constant(sel - 256)[chan];
    else fault = "source select " + std::to_string(sel);
    if (abs) v = v < 0 ? -v : v;
    return neg ? -v : v;
  }

  void Fetch(const uint32_t* w) {
    const uint32_t dst = cd.GetTexDstGpr(w), res = cd.GetTexResourceId(w);
    const uint32_t sel[4] = {cd.GetTexDstSelX(w), cd.GetTexDstSelY(w), cd.GetTexDstSelZ(w), cd.GetTexDstSelW(w)};
    for (uint32_t k = 0; k < 4; ++k) {
      if (sel[k] < 4) r[dst & 127][k] = Texel(res)[sel[k]];
      else if (sel[k] == 4 || sel[k] == 5) r[dst & 127][k] = float(sel[k] - 4);
    }
  }

  // One ALU group (words [0, n)), its literals after it; every source read before any write.
  void Group(const uint32_t* words, uint32_t n, const uint32_t* literals) {
    struct Result {
      uint32_t gpr, chan, lane;
      bool write;
      float v;
    };
    std::vector<Result> results;
    float dot = 0;
    int32_t prevLane = -1;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t* w = words + 2 * i;
      const uint32_t chan = cd.GetAluDstChan(w);
      const uint32_t lane = int32_t(chan) > prevLane && prevLane < 4 ? chan : 4;
      prevLane = int32_t(lane);
      if (cd.GetAluFormatBits(w) || cd.GetAluSrc0Rel(w) || cd.GetAluSrc1Rel(w) || cd.GetAluOmod(w) || cd.GetAluClamp(w)) {
        fault = "an ALU word outside the interpreter's forms";
        return;
      }
      const float a = Read(cd.GetAluSrc0Sel(w), cd.GetAluSrc0Chan(w), cd.GetAluSrc0Neg(w), cd.GetAluSrc0Abs(w), literals);
      const float b = Read(cd.GetAluSrc1Sel(w), cd.GetAluSrc1Chan(w), cd.GetAluSrc1Neg(w), cd.GetAluSrc1Abs(w), literals);
      const uint32_t op = cd.GetAluInst(w);
      float v = 0;
      if (op == ops.add) v = a + b;
      else if (op == ops.dot4) dot += a * b;
      else fault = "ALU opcode " + std::to_string(op);
      results.push_back({cd.GetAluDstGpr(w), chan, lane, cd.GetAluWriteMask(w) != 0, op == ops.dot4 ? 0.0f : v});
    }
    for (uint32_t i = 0; i < n; ++i)
      if (cd.GetAluInst(words + 2 * i) == ops.dot4) results[i].v = dot;
    for (const Result& x : results) {
      if (x.write) r[x.gpr & 127][x.chan] = x.v;
      if (x.lane < 4) pv[x.lane] = x.v;
      else ps = x.v;
    }
  }

  bool Run(const Image& image, Vec* colour) {
    const uint32_t cfEnd = image.info.cfSize * 8, aluEnd = image.info.aluSize * 8, fetchEnd = image.info.fetchSize * 8;
    const uint32_t aluStart = (cfEnd + 255) / 256 * 256, fetchStart = (std::max(cfEnd, aluEnd) + 127) / 128 * 128;
    const size_t bytes = image.words.size() * 4;
    if (cfEnd < 8 || aluEnd > bytes || fetchEnd > bytes || aluEnd < aluStart || fetchEnd < fetchStart) {
      fault = "sections outside the image";
      return false;
    }
    const uint32_t* base = image.words.data();
    for (uint32_t at = fetchStart; at + 16 <= fetchEnd; at += 16) Fetch(base + at / 4);
    const uint32_t* alu = base + aluStart / 4;
    const uint32_t count = (aluEnd - aluStart) / 8;
    for (uint32_t first = 0; first < count && fault.empty();) {
      uint32_t n = 0, literalSlots = 0;
      while (first + n < count) {
        const uint32_t* w = alu + 2 * (first + n++);
        for (const auto& [sel, chan] : {std::pair{cd.GetAluSrc0Sel(w), cd.GetAluSrc0Chan(w)}, {cd.GetAluSrc1Sel(w), cd.GetAluSrc1Chan(w)}})
          if (sel == 253) literalSlots = std::max(literalSlots, chan + 1);
        if (cd.GetAluLast(w)) break;
      }
      const uint32_t literalWords = (literalSlots + 1) / 2;
      Group(alu + 2 * first, n, literalWords ? alu + 2 * (first + n) : nullptr);
      first += n + literalWords;
    }
    const uint32_t* exportWord = base + (cfEnd / 8 - 1) * 2;
    if (!cd.GetExportEndOfProgram(exportWord)) fault = "the last control-flow word is no final export";
    if (!fault.empty()) return false;
    const Vec& from = r[cd.GetExportRwGpr(exportWord) & 127];
    const uint32_t sel[4] = {cd.GetExportSelX(exportWord), cd.GetExportSelY(exportWord), cd.GetExportSelZ(exportWord),
                             cd.GetExportSelW(exportWord)};
    for (uint32_t k = 0; k < 4; ++k) (*colour)[k] = sel[k] < 4 ? from[sel[k]] : float(sel[k] == 5);
    return true;
  }
};

// The first sampler's sum stays live while the second sampler's dot products are written over the
// same IL temporary: the allocator gives such partial writes registers of their own, and every
// lane must read its component where it was written.
TEST(PartialWriteImage, TextProgramsExportWhatTheirIlComputes) {
  InstWordCodecA first;
  InstWordCodecC second;
  for (const AluOps& ops : kOps) {
    const InstWordCodec& cd = ops.kind == 6 ? static_cast<const InstWordCodec&>(first) : second;
    for (uint32_t samplers = 1; samplers <= 3; ++samplers) {
      SCOPED_TRACE("kind " + std::to_string(ops.kind) + ", samplers " + std::to_string(samplers));
      Image image;
      ASSERT_TRUE(CompileText(ops.kind, samplers, &image));
      Interpreter run(cd, ops);
      Vec colour{};
      ASSERT_TRUE(run.Run(image, &colour)) << run.fault;
      const Vec want = Expected(samplers);
      for (uint32_t c = 0; c < kRows; ++c) EXPECT_EQ(colour[c], want[c]) << "component " << c;
    }
  }
}

}  // namespace

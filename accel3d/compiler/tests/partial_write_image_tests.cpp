// Values assembled from partial writes, through ScCompilerCompile onto the hardware kinds: the
// blit library's text programs accumulate one dot product per component of a temporary for each
// sampler, and its encode programs build a lookup coordinate from two writes. The image the driver
// receives is run by a small interpreter of its words and must give what the IL means.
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

// The encode programs' curve lookup: r4.x from the coordinate, r4.y one row, sample; r4.y the other
// row, sample again. The coordinate's second half of each sample comes from a later partial write
// than its first, and the first half stays live for the second sample.
std::vector<uint32_t> TwoRowLookup() {
  IlWords p;
  p.Instr(il::kOpDclSampler, 0 | il::kSamplerDim2D << il::kSamplerDimShift);
  p.Instr(il::kOpDclPsInput, il::kModesAll | il::kPsInputInterpolate);
  p.w.push_back(il::Operand(il::kRegTexCoord, 0));
  p.Instr(il::kOpMad);
  p.Dst(il::kRegTemp, 4, il::Modes(1, 0, 0, 0));
  p.Src(il::kRegTexCoord, 0);
  p.Operand(il::kRegConstFloat, 0, il::SelReplicate(il::kSelX), il::kSelIdentity);
  p.Operand(il::kRegConstFloat, 0, il::SelReplicate(il::kSelY), il::kSelIdentity);
  for (uint32_t row = 0; row < 2; ++row) {
    p.Instr(il::kOpMov);
    p.Dst(il::kRegTemp, 4, il::Modes(0, 1, 0, 0));
    p.Operand(il::kRegConstFloat, 1, il::SelReplicate(row), il::kSelIdentity);
    p.Instr(il::kOpSample, 0);
    p.Dst(il::kRegTemp, 5 + int32_t(row));
    p.Src(il::kRegTemp, 4);
  }
  p.Instr(il::kOpSub);
  p.Dst(il::kRegTemp, 0);
  p.Src(il::kRegTemp, 6);
  p.Src(il::kRegTemp, 5);
  p.Instr(il::kOpMov);
  p.Dst(il::kRegPColor, 0);
  p.Src(il::kRegTemp, 0);
  p.Instr(il::kOpEnd);
  return p.w;
}

// A sampler's texel depends on where it samples (x and y); small integers and halves keep every
// sum exact.
Vec Texel(uint32_t s, float x = 0, float y = 0) {
  const float at = 4 * x + 16 * y;
  return {float(1 + s) + at, float(2 + 3 * s) - at, float(-1 - s) + 2 * at, float(4 + 2 * s) + at};
}
Vec Constant(uint32_t n) { return {float(n + 1), float(-2 * int(n)), 3.0f, float(1 + 2 * n)}; }
Vec Coordinate(uint32_t set) { return {0.5f + float(set), 1.5f, 0.25f, 1.0f}; }

// The lookup's colour: the two rows' texels at the same x, subtracted.
Vec LookupExpected() {
  const float x = Coordinate(0)[0] * Constant(0)[0] + Constant(0)[1];
  const Vec a = Texel(0, x, Constant(1)[0]), b = Texel(0, x, Constant(1)[1]);
  return {b[0] - a[0], b[1] - a[1], b[2] - a[2], b[3] - a[3]};
}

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

bool CompileIl(uint32_t kind, std::vector<uint32_t> il, Image* out) {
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
  const ScResult result = CompileRecordingImages(alloc, h, &in, &prefix->head);
  ScCompilerDestroy(h);
  if (result != kScOk || alloc.programs.size() != 1) return false;
  const std::vector<uint8_t>& bytes = alloc.programs.back().bytes;
  out->words.resize(bytes.size() / 4);
  std::memcpy(out->words.data(), bytes.data(), out->words.size() * 4);
  std::memcpy(&out->info, prefix, sizeof out->info);
  return true;
}

// The hardware opcodes the programs use, by kind.
struct AluOps {
  uint32_t kind, add, mul, mov, dot4, muladd;
};
constexpr AluOps kOps[] = {{6, 0, 1, 25, 80, 16}, {11, 0, 1, 25, 190, 20}};

// Runs the image's clauses in control-flow order from the interpolated coordinates in R0 and R1,
// and answers the colour of the export that ends the program.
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
    const Vec& at = r[cd.GetTexSrcGpr(w) & 127];
    const Vec texel = Texel(res, at[cd.GetTexSrcSelX(w) & 3], at[cd.GetTexSrcSelY(w) & 3]);
    const uint32_t sel[4] = {cd.GetTexDstSelX(w), cd.GetTexDstSelY(w), cd.GetTexDstSelZ(w), cd.GetTexDstSelW(w)};
    for (uint32_t k = 0; k < 4; ++k) {
      if (sel[k] < 4) r[dst & 127][k] = texel[sel[k]];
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
      const bool op3 = cd.GetAluFormatBits(w) != 0;
      if (cd.GetAluSrc0Rel(w) || cd.GetAluSrc1Rel(w) || (op3 && cd.GetAluSrc2Rel(w)) || (!op3 && cd.GetAluOmod(w)) ||
          cd.GetAluClamp(w)) {
        fault = "an ALU word outside the interpreter's forms";
        return;
      }
      const float a = Read(cd.GetAluSrc0Sel(w), cd.GetAluSrc0Chan(w), cd.GetAluSrc0Neg(w), !op3 && cd.GetAluSrc0Abs(w), literals);
      const float b = Read(cd.GetAluSrc1Sel(w), cd.GetAluSrc1Chan(w), cd.GetAluSrc1Neg(w), !op3 && cd.GetAluSrc1Abs(w), literals);
      const float c = op3 ? Read(cd.GetAluSrc2Sel(w), cd.GetAluSrc2Chan(w), cd.GetAluSrc2Neg(w), false, literals) : 0;
      const bool dot4 = !op3 && cd.GetAluInst(w) == ops.dot4;
      float v = 0;
      if (op3 && cd.GetAluOp3Inst(w) == ops.muladd) v = a * b + c;
      else if (op3) fault = "ALU opcode op3." + std::to_string(cd.GetAluOp3Inst(w));
      else if (dot4) dot += a * b;
      else if (cd.GetAluInst(w) == ops.add) v = a + b;
      else if (cd.GetAluInst(w) == ops.mul) v = a * b;
      else if (cd.GetAluInst(w) == ops.mov) v = a;
      else fault = "ALU opcode op2." + std::to_string(cd.GetAluInst(w));
      results.push_back({cd.GetAluDstGpr(w), chan, lane, op3 || cd.GetAluWriteMask(w) != 0, v});
    }
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t* w = words + 2 * i;
      if (!cd.GetAluFormatBits(w) && cd.GetAluInst(w) == ops.dot4) results[i].v = dot;
    }
    for (const Result& x : results) {
      if (x.write) r[x.gpr & 127][x.chan] = x.v;
      if (x.lane < 4) pv[x.lane] = x.v;
      else ps = x.v;
    }
  }

  void Alu(const uint32_t* alu, uint32_t count) {
    for (uint32_t first = 0; first < count && fault.empty();) {
      uint32_t n = 0, literalSlots = 0;
      while (first + n < count) {
        const uint32_t* w = alu + 2 * (first + n++);
        const bool op3 = cd.GetAluFormatBits(w) != 0;
        for (const auto& [sel, chan] : {std::pair{cd.GetAluSrc0Sel(w), cd.GetAluSrc0Chan(w)},
                                        {cd.GetAluSrc1Sel(w), cd.GetAluSrc1Chan(w)},
                                        {op3 ? cd.GetAluSrc2Sel(w) : 0u, cd.GetAluSrc2Chan(w)}})
          if (sel == 253) literalSlots = std::max(literalSlots, chan + 1);
        if (cd.GetAluLast(w)) break;
      }
      const uint32_t literalWords = (literalSlots + 1) / 2;
      Group(alu + 2 * first, n, literalWords ? alu + 2 * (first + n) : nullptr);
      first += n + literalWords;
    }
  }

  bool Run(const Image& image, Vec* colour) {
    for (uint32_t set = 0; set < 2; ++set) r[set] = Coordinate(set);
    const uint32_t* base = image.words.data();
    const size_t dwords = image.words.size();
    const uint32_t cfWords = std::min<uint32_t>(image.info.cfSize, uint32_t(dwords / 2));
    for (uint32_t i = 0; i < cfWords && fault.empty(); ++i) {
      const uint32_t* w = base + 2 * i;
      const uint32_t kind = cd.GetCfKindBits(w);
      size_t first = 0, count = 0, unit = 0;
      if (kind >= 2 && cd.GetCfAluInst(w) != 12) {
        first = size_t(cd.GetCfAluAddr(w)) * 2, count = cd.GetCfAluCount(w) + 1, unit = 2;
      } else if (kind == 0 && cd.GetCfInst(w) == cd.GetCfTexClauseOpcode()) {
        first = size_t(cd.GetCfAddr(w)) * 2, count = cd.GetField(kFieldCfCount, w) + 1, unit = 4;
      } else if (kind == 1 && cd.GetExportEndOfProgram(w)) {
        const Vec& from = r[cd.GetExportRwGpr(w) & 127];
        const uint32_t sel[4] = {cd.GetExportSelX(w), cd.GetExportSelY(w), cd.GetExportSelZ(w), cd.GetExportSelW(w)};
        for (uint32_t k = 0; k < 4; ++k) (*colour)[k] = sel[k] < 4 ? from[sel[k]] : float(sel[k] == 5);
        return true;
      } else {
        continue;
      }
      if (first + count * unit > dwords) {
        fault = "a clause outside the image";
        break;
      }
      if (unit == 2) Alu(base + first, uint32_t(count));
      else
        for (size_t k = 0; k < count; ++k) Fetch(base + first + 4 * k);
    }
    if (fault.empty()) fault = "no export ends the program";
    return false;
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
      ASSERT_TRUE(CompileIl(ops.kind, TextProgram(samplers), &image));
      Interpreter run(cd, ops);
      Vec colour{};
      ASSERT_TRUE(run.Run(image, &colour)) << run.fault;
      const Vec want = Expected(samplers);
      for (uint32_t c = 0; c < kRows; ++c) EXPECT_EQ(colour[c], want[c]) << "component " << c;
    }
  }
}

}  // namespace

namespace {

TEST(PartialWriteImage, AFetchCoordinateAssembledFromPartialWritesReadsEachHalfWhereItWasWritten) {
  InstWordCodecA first;
  InstWordCodecC second;
  for (const AluOps& ops : kOps) {
    SCOPED_TRACE("kind " + std::to_string(ops.kind));
    const InstWordCodec& cd = ops.kind == 6 ? static_cast<const InstWordCodec&>(first) : second;
    Image image;
    ASSERT_TRUE(CompileIl(ops.kind, TwoRowLookup(), &image));
    Interpreter run(cd, ops);
    Vec colour{};
    ASSERT_TRUE(run.Run(image, &colour)) << run.fault;
    const Vec want = LookupExpected();
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(colour[c], want[c]) << "component " << c;
  }
}

}  // namespace

namespace {

// r3 = the coordinate; r3.x written over itself as 0 - r3.x (sub), or as r3 x 0 + -r3 (mad).
// Before the write r3.x holds the value the instruction reads negated, which is not what it writes.
std::vector<uint32_t> NegatedOverItself(bool mad) {
  IlWords p;
  p.Instr(il::kOpDclPsInput, il::kModesAll | il::kPsInputInterpolate);
  p.w.push_back(il::Operand(il::kRegTexCoord, 0));
  p.Instr(il::kOpLiteral);
  p.Dst(il::kRegLiteral, 0);
  p.w.insert(p.w.end(), {0x3F000000u, 0x3F800000u, 0u, 0u});
  p.Instr(il::kOpMov);
  p.Dst(il::kRegTemp, 3);
  p.Src(il::kRegTexCoord, 0);
  p.Instr(mad ? il::kOpMad : il::kOpSub);
  p.Dst(il::kRegTemp, 3, il::Modes(1, 0, 0, 0));
  if (mad) {
    p.Src(il::kRegTemp, 3);
    p.Operand(il::kRegLiteral, 0, il::SelReplicate(il::kSelZ), il::kSelIdentity);
    p.Operand(il::kRegTemp, 3, il::kSelIdentity | il::kSelNegateAll, il::kSelIdentity);
  } else {
    p.Operand(il::kRegLiteral, 0, il::SelReplicate(il::kSelZ), il::kSelIdentity);
    p.Src(il::kRegTemp, 3);
  }
  p.Instr(il::kOpMov);
  p.Dst(il::kRegPColor, 0);
  p.Src(il::kRegTemp, 3);
  p.Instr(il::kOpEnd);
  return p.w;
}

// An add or mad by zero whose other operand is the destination's old value keeps its write when
// that operand is negated: the blit library's destination key reads 0 - d this way.
TEST(PartialWriteImage, AComponentNegatedOverItselfKeepsItsWrite) {
  InstWordCodecA first;
  InstWordCodecC second;
  for (const AluOps& ops : kOps)
    for (bool mad : {false, true}) {
      SCOPED_TRACE("kind " + std::to_string(ops.kind) + (mad ? ", mad" : ", sub"));
      const InstWordCodec& cd = ops.kind == 6 ? static_cast<const InstWordCodec&>(first) : second;
      Image image;
      ASSERT_TRUE(CompileIl(ops.kind, NegatedOverItself(mad), &image));
      Interpreter run(cd, ops);
      Vec colour{};
      ASSERT_TRUE(run.Run(image, &colour)) << run.fault;
      const Vec at = Coordinate(0);
      const Vec want = {-at[0], at[1], at[2], at[3]};
      for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(colour[c], want[c]) << "component " << c;
    }
}

}  // namespace

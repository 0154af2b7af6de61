// Differential runs of vertex shaders through the engine: each shader's tokens translated to IL as the
// layers translate them, registered, its whole-program variant run over four vertices with the seeded
// inputs and constants the GPU model's runs use, and every output compared with the reference evaluator
// of the tokens. The shader compiler's runs on the model meet the same values, so the two compilers
// check each other.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corpus.h"
#include "differential_inputs.h"
#include "eng/eng.h"
#include "il/il_translate.h"
#include "shader_generator.h"
#include "swv_frame_rig.h"
#include "swvertex/swv_analysis.h"
#include "swvertex/swv_compile.h"
#include "swvertex/swv_engine_block.h"
#include "swvertex/swv_register.h"

using namespace swvtest;

namespace {

using difftest::kLanes;

// Refusals and programs the reference can't evaluate are kept apart from kDiffers, so the corpus
// and generated tests print them and go on, while a difference fails the test. The default kind is
// kSame, so an empty Outcome means a match.
struct Outcome {
  enum Kind { kSame, kRefused, kNotEvaluated, kDiffers } kind = kSame;
  std::string text;
};

// The engine's output slots of the translated legacy outputs, and the reference slot each holds.
unsigned ReferenceSlot(const SwvOutputDecl& d, bool three) {
  // From version 3.0 outputs map one to one by register number. Below that the numbers are fixed:
  // 0 is position, 3 and 5 the two colours, 8 to 15 the texture coordinates, so register 10 gives
  // kSlotT0 + 2.
  if (three) return shadertest::kSlotO0 + d.ucRegister;
  if (d.ucRegister == 0) return shadertest::kSlotPos;
  if (d.ucRegister == 3 || d.ucRegister == 5) return shadertest::kSlotD0 + (d.ucRegister == 5 ? 1 : 0);
  if (d.ucRegister >= 8 && d.ucRegister < 16) return shadertest::kSlotT0 + d.ucRegister - 8;
  // Stands for "no reference slot"; Check skips such an output instead of indexing with it.
  return shadertest::kSlotCount;
}

bool ReadsTextures(const std::vector<DWORD>& tokens) {
  bool reads = false;
  difftest::ForEachInstruction(tokens, [&](size_t p, size_t) {
    const DWORD op = d3ds::Opcode(tokens[p]);
    reads |= op == d3ds::kOpTexLdl || op == d3ds::kOpTex;
  });
  return reads;
}

class SwvDifferential : public ::testing::TestWithParam<Level>, public CodegenRig {
 protected:
  static constexpr DWORD kSlots = 16;

  void SetUp() override {
    Init(GetParam().caps);
    ctx->ulOutputDirect = SWV_CTX_OUTPUT_DIRECT;  // colours packed into bytes, as the driver runs the engine
    engine = std::make_unique<SwvEngine>();
    // The compile state receives the address of the analysis state, so the analysis is initialised
    // first and TearDown frees the two in the opposite order.
    memset(engine.get(), 0, sizeof(SwvEngine));
    ASSERT_EQ(dSwvAnalysisInit(0, &an, &cb), SWV_OK);
    cs = std::make_unique<SwvCompileState>();
    memset(cs.get(), 0, sizeof(SwvCompileState));
    ASSERT_EQ(dSwvCompileStateInit(cs.get(), 0, rec, &e, ctx, &ra, &an), SWV_OK);
  }
  void TearDown() override {
    dSwvCompileStateFree(cs.get());
    vSwvAnalysisDestroy(&an);
    Free();
  }

  // The shader translated and registered, its variant run and its outputs compared.
  Outcome Compare(const std::vector<DWORD>& tokens, uint32_t seed) {
    Outcome o;
    if (ReadsTextures(tokens)) return {Outcome::kNotEvaluated, "reads textures"};
    IlTokenBuffer b{};
    if (!bIlBufferInit(&b)) return {Outcome::kRefused, "no IL buffer"};
    IlVsOptions options{};
    const IlShaderCode code{ULONG(tokens.size() * 4), tokens.data()};
    const DWORD translated = dIlTranslateVertexShader(&code, &options, &b);
    // A failed translation copies zero tokens, which the empty check below turns into a refusal.
    // The copy lets the translator's buffer be freed at once on either path.
    std::vector<DWORD> il(b.pBegin, b.pBegin + (translated == 1 ? b.cUsed : 0));
    if (b.pBegin) EngFreeMem(b.pBegin);
    if (il.empty()) return {Outcome::kRefused, "the translator refused"};
    SwvProgramDesc d{};
    d.pEngine = engine.get();
    d.pTokens = il.data();
    // Sizes are passed in bytes, four to a token, here as for the translator's input.
    d.cjTokens = DWORD(il.size() * 4);
    if (const DWORD st = dSwvRegisterProgram(cs.get(), &d))
      return {Outcome::kRefused, "registration refused, status " + std::to_string(st)};
    SwvProgramRecord* r = d.pRecord;
    Run(tokens, r, seed);
    // Check walks the record's output map, so the program is released after it.
    o = Check(tokens, r, seed);
    SwvReleaseDesc rel{engine.get(), r};
    EXPECT_EQ(vSwvReleaseProgram(&rel, cs.get()), SWV_OK);
    return o;
  }

 private:
  // Each declared input register holds the seeded vector of its usage; the constant file the seeded
  // constants with the shader's own definitions over them, as the layers upload them.
  void Run(const std::vector<DWORD>& tokens, SwvProgramRecord* r, uint32_t seed) {
    using namespace d3ds;
    std::vector<std::pair<DWORD, uint32_t>> inputs;  // register, key
    difftest::ForEachInstruction(tokens, [&](size_t p, size_t end) {
      // A declaration is three tokens long: opcode, usage, register. Anything else is passed over.
      if (Opcode(tokens[p]) != kOpDcl || end != p + 3) return;
      const DWORD usage = tokens[p + 1], reg = tokens[p + 2];
      if (RegType(reg) == kRegInput && RegNumber(reg) < 16)
        inputs.push_back({RegNumber(reg), difftest::VertexElementKey(DclUsage(usage), DclUsageIndex(usage))});
    });
    // Each input takes 64 bytes: four components, each a row of four lanes of floats.
    const DWORD stride = DWORD(64 * inputs.size());
    // The four spare floats keep the stream's pointer valid for a shader that declares no inputs.
    in.assign(stride / 4 + 4, 0.0f);
    for (size_t k = 0; k < inputs.size(); ++k)
      for (ULONG l = 0; l < kLanes; ++l) {
        float f[4];
        difftest::InputVector(seed, l, inputs[k].second, f);
        // Component rows come first, lanes within them. Input 1, y, lane 2 lands at float 16 + 4 +
        // 2 = 22, byte 88, which is where the fetch's load from 64 + 16 = 80 finds its third lane.
        for (DWORD c = 0; c < 4; ++c) in[16 * k + 4 * c + l] = f[c];
      }
    const difftest::SeededConstants seeded(seed);
    BYTE* file = ctx->apbCopy[0] + ulSwvRegisterFileAddress(ulSwvIlReg(SWV_RT_FLOAT, 0), ctx);
    for (DWORD n = 0; n < 256 && n < ctx->aulLimits[SWV_L_FLOAT_CONSTS]; ++n)
      for (DWORD c = 0; c < 4; ++c) {
        const float f = float(seeded.constants[n][c]);
        memcpy(file + 16 * n + 4 * c, &f, 4);
      }
    // Runs after the seeded fill so that a def wins over the seeded value. The six tokens are
    // opcode, register and four values, whose bits are copied unchanged as 16 bytes.
    difftest::ForEachInstruction(tokens, [&](size_t p, size_t end) {
      if (Opcode(tokens[p]) == kOpDef && end == p + 6 && RegNumber(tokens[p + 1]) < ctx->aulLimits[SWV_L_FLOAT_CONSTS])
        memcpy(file + 16 * RegNumber(tokens[p + 1]), &tokens[p + 2], 16);
    });
    BYTE* ints = ctx->apbCopy[0] + ulSwvRegisterAddress(ctx, ulSwvIlReg(SWV_RT_INT, 0));
    // Integer registers without a defi are zero, matching the all-zero array Check hands the
    // reference.
    memset(ints, 0, 16 * ctx->aulLimits[SWV_L_INT_CONSTS]);
    difftest::ForEachInstruction(tokens, [&](size_t p, size_t end) {
      if (Opcode(tokens[p]) == kOpDefi && end == p + 6 && RegNumber(tokens[p + 1]) < ctx->aulLimits[SWV_L_INT_CONSTS])
        memcpy(ints + 16 * RegNumber(tokens[p + 1]), &tokens[p + 2], 16);
    });
    for (DWORD n = 0; n < 16 && n < ctx->aulLimits[SWV_L_BOOL_CONSTS]; ++n) {
      const DWORD b = seeded.boolValues[n] ? 1 : 0;
      memcpy(ctx->apbCopy[0] + ulSwvRegisterAddress(ctx, ulSwvIlReg(SWV_RT_BOOL, n)), &b, 4);
    }

    // The fetch: every declared input of one group, structure of arrays.
    SwvBuffer fetchIr{}, fetchCode{};
    ASSERT_EQ(dSwvBufInit(&fetchIr, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&fetchCode, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvEmitterInit(0, &e, &fetchIr, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
    // Register 6 addresses the batch, whose first field holds the stream pointer set below. The
    // loads that follow go through register 2, so this move has to come first.
    dSwvEmit(&e, SWV_X86_MOV, Ptr(2), Mem(6, 0));
    for (size_t k = 0; k < inputs.size(); ++k)
      for (DWORD c = 0; c < 4; ++c) {
        // The unaligned load is needed because a vector of floats promises no 16-byte alignment.
        // The store is an aligned one and would fault if the register file's address were not a
        // multiple of 16.
        dSwvEmit(&e, SWV_X86_MOVUPS, Xmm(0), Mem(2, LONG(64 * k + 16 * c)));
        dSwvEmit(&e, SWV_X86_MOVAPS, Mem(3, LONG(ulSwvRegisterAddress(ctx, ulSwvIlReg(SWV_RT_INPUT, inputs[k].first, c)))),
                 Xmm(0));
      }
    // Moves the stream pointer in the batch on by one group of four vertices.
    vSwvEmitImm(&e, SWV_X86_ADD_IMM, Mem(6, 0), LONG(stride), 0);
    vSwvEmitNoOperand(&e, SWV_X86_RET, 0, 0);
    ASSERT_GT(dSwvEncodeList(&fetchCode, &e, &fetchIr), 0u);
    BYTE* batch = ctx->apbBatch[0];
    // Writes as many bytes as the value's type has, so the casts and DWORD{} at the calls decide
    // the width of the field written. Output pointers are spaced four bytes apart, which fits
    // 32-bit pointers.
    auto set = [&](LONG off, auto val) { memcpy(batch + off, &val, sizeof val); };
    for (DWORD s = 0; s < kSlots; ++s) {
      // The fill of -7 makes a component the engine failed to write stand out in the comparison,
      // rather than pass as a zero. Each slot holds four floats per vertex, hence the stride of 16
      // bytes.
      out[s].assign(4 * kLanes, -7.0f);
      set(SWV_BR_OUT_POINTERS + 4 * LONG(s), static_cast<void*>(out[s].data()));
      set(SWV_BR_OUT_STRIDES + 4 * LONG(s), DWORD{16});
    }
    clip.assign(kLanes, 0);
    aux.assign(16, 0.0f);
    set(0x000, static_cast<const void*>(in.data()));
    set(0x860, static_cast<void*>(clip.data()));
    set(SWV_BR_AUX, static_cast<void*>(aux.data()));
    set(SWV_BR_AUX_STRIDE, DWORD{64});
    set(0x858, static_cast<const void*>(fetchCode.pbData));
    set(SWV_BR_SKIPPED, DWORD{0});
    const SwvCompiledVariant* v = r->apVariants[0];
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->pCode, nullptr);
    // The variant gets the register file, the vertex count and the batch. The batch points at the
    // fetch code, so both buffers are freed after this call.
    reinterpret_cast<Routine>(const_cast<BYTE*>(v->pCode))(ctx->apbCopy[0], kLanes, batch);
    vSwvBufFree(&fetchIr);
    vSwvBufFree(&fetchCode);
  }

  Outcome Check(const std::vector<DWORD>& tokens, const SwvProgramRecord* r, uint32_t seed) {
    const bool three = d3ds::VersionCode(tokens[0]) >= 0x300;
    const double tolerance = difftest::UsesTranscendentals(tokens) ? shadertest::RefTolerance::kTranscendental
                                                                   : shadertest::RefTolerance::kArithmetic;
    // The same seed as in Run rebuilds the same constants, so engine and reference work from equal
    // values.
    const difftest::SeededConstants seeded(seed);
    const int ints[16][4] = {};
    for (ULONG l = 0; l < kLanes; ++l) {
      shadertest::RefShader ref;
      difftest::FillReferenceInputs(tokens, false, seed, l, &ref);
      ref.c = seeded.constants;
      ref.i = ints;
      ref.b = seeded.boolValues;
      shadertest::RunReference(tokens, &ref);
      if (!ref.ok) return {Outcome::kNotEvaluated, "reference: " + ref.why};
      // The fog rides in the second colour's w, saturated.
      if (!three && (ref.written[shadertest::kSlotFog] & 1)) {
        // Done before the outputs are walked, since they consult the written mask. A fog of 1.5
        // becomes 1.0 in w, and bit 8 marks w as written.
        ref.out[shadertest::kSlotD1][3] = std::clamp(ref.out[shadertest::kSlotFog][0], 0.0, 1.0);
        ref.written[shadertest::kSlotD1] |= 8;
      }
      for (DWORD i = 0; i < r->ulOutputMapCount; ++i) {
        const SwvOutputDecl& d = r->pOutputMap[i];
        const unsigned slot = ReferenceSlot(d, three);
        const DWORD c = ulSwvIlRegComponent(d.ulReg);
        // Components the reference never wrote have no defined value to compare. With a written
        // mask of 5, x and z are checked while y and w are skipped.
        if (slot >= shadertest::kSlotCount || d.ucRegister >= kSlots || !((ref.written[slot] >> c) & 1)) continue;
        if (d.ucUsage == 2 || d.ucUsage == 3) {
          // A colour packed as blue, green, red, alpha bytes holds the reference saturated.
          DWORD packed;
          // The packed colour sits in the first float of the vertex's 16 bytes; copying the bits
          // avoids a float conversion.
          memcpy(&packed, &out[d.ucRegister][4 * l], 4);
          // NaN is replaced first because clamp would let it through, and every comparison with it
          // would then fail.
          const double want = std::clamp(std::isnan(ref.out[slot][c]) ? 0.0 : ref.out[slot][c], 0.0, 1.0) * 255;
          // Red, green, blue and alpha are taken with shifts of 16, 8, 0 and 24.
          const DWORD got = (packed >> (8 * (c == 3 ? 3 : 2 - c))) & 0xFF;
          // One step of slack absorbs rounding: a reference of 0.5 wants 127.5, so both 127 and
          // 128 pass.
          if (std::fabs(double(got) - want) <= 1.0) continue;
          char line[160];
          std::snprintf(line, sizeof line, "colour %u lane %lu component %lu: engine %lu/255, reference %.9g",
                        unsigned(d.ucRegister), (unsigned long)l, (unsigned long)c, (unsigned long)got, want / 255);
          return {Outcome::kDiffers, line};
        }
        const float got = out[d.ucRegister][4 * l + c];
        if (!difftest::Close(got, ref.out[slot][c], tolerance)) {
          char line[160];
          std::snprintf(line, sizeof line, "output %u lane %lu component %lu: engine %.9g, reference %.9g",
                        unsigned(d.ucRegister), (unsigned long)l, (unsigned long)c, double(got), ref.out[slot][c]);
          return {Outcome::kDiffers, line};
        }
      }
    }
    return {};
  }

  std::unique_ptr<SwvEngine> engine;
  std::unique_ptr<SwvCompileState> cs;
  SwvAnalysisState an{};
  // Held as members because the batch stores their raw addresses, and because Check reads the
  // outputs after Run has returned.
  std::vector<float> in, aux, out[kSlots];
  std::vector<DWORD> clip;
};

TEST_P(SwvDifferential, CorpusVertexShadersMatchTheReference) {
  DWORD compared = 0;
  std::vector<corpus::Shader> shaders = corpus::All();
  shaders.push_back(corpus::TwoCalls());
  for (const corpus::Shader& s : shaders) {
    if (s.pixel) continue;
    const Outcome o = Compare(s.tokens, 0x5EED0000u);
    if (o.kind == Outcome::kSame) ++compared;
    else if (o.kind == Outcome::kDiffers) ADD_FAILURE() << s.name << ": " << o.text;
    else std::printf("  %s: %s\n", s.name, o.text.c_str());
  }
  // Keeps the test from passing when every shader was refused or left unevaluated.
  EXPECT_GT(compared, 0u);
}

// A fixed set of generated vertex programs (no texture reads: the engine's sampler is not bound here).
TEST_P(SwvDifferential, GeneratedVertexProgramsMatchTheReference) {
  constexpr uint32_t kSeed = 0x5EED0148u;
  shadergen::Features features;
  features.textures = false;
  DWORD compared = 0, tried = 0;
  // Pixel programs use up an index but don't count as tried, so the loop runs until 48 vertex
  // programs have been met.
  for (uint32_t index = 0; tried < 48; ++index) {
    const shadergen::Program p = shadergen::Generate(kSeed, index, features);
    if (p.pixel) continue;
    ++tried;
    // The odd multiplier, wrapping at 32 bits, gives each index its own input seed. Index 0 keeps
    // kSeed itself, and any run can be repeated from the printed index.
    const Outcome o = Compare(p.tokens, kSeed ^ (index * 0x9E3779B9u));
    const std::string where = "seed 0x5EED0148 index " + std::to_string(index) + " (" + p.Describe() + ")";
    if (o.kind == Outcome::kSame) ++compared;
    else if (o.kind == Outcome::kDiffers) ADD_FAILURE() << where << ": " << o.text;
    else std::printf("  %s: %s\n", where.c_str(), o.text.c_str());
  }
  // At least 41 of the 48 must match, so refusals can't quietly hollow out the test.
  EXPECT_GT(compared, 40u);
}

// The smallest programs of the differences mended. A move into a0 whose only reader is a relative read
// was removed as dead: the read's address word was taken for a register reference.
TEST_P(SwvDifferential, SmallestProgramsMatchTheReference) {
  using namespace asmt;
  // The second constant is the bit pattern of 1.0f. In the first row it puts 1 in a0.x, so the
  // relative read fetches c[11].
  const DWORD vs20 = VsVersion(2, 0), one = 0x3F800000u;
  const struct {
    const char* what;
    std::vector<DWORD> tokens;
  } rows[] = {
      {"mova of a defined 1.0, then c[a0.x + 10]",
       Asm(vs20)(kOpDef, {D(c(20)), one, 0, 0, 0})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpMova, {D(a0, "x"), S(c(20), "x")})(kOpMov, {D(oT(0)), Rel(S(c(10))), S(a0, "x")}).End()},
      {"mova of a blend index, then a matrix through a0",
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageBlendIndices), D(v(2))})
           (kOpMova, {D(a0, "x"), S(v(2), "x")})(kOpM4x3, {D(oPos, "xyz"), S(v(0)), Rel(S(c(10))), S(a0, "x")}).End()},
  };
  for (const auto& row : rows) {
    const Outcome o = Compare(row.tokens, 0x5EED0000u);
    // Stricter than the tests above: a refusal or an unevaluated program fails here too.
    EXPECT_EQ(o.kind, Outcome::kSame) << row.what << ": " << o.text;
  }
}

// Runs each test once per entry of kLevels, whose caps SetUp passes to Init.
INSTANTIATE_TEST_SUITE_P(Levels, SwvDifferential, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace

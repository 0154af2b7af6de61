// The texture sampler by direct calls over host textures: face selection and the cube's neighbour taps,
// addressing modes, mip selection, the comparison, resource queries, and inputs that must never lead a read
// outside a mapped level (each level ends at a guard page).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "swv_host_textures.h"
#include "swvertex/swv_texture.h"

using namespace swvtest;

namespace {

constexpr DWORD kDim1 = 1, kDim2 = 2, kVolume = 3, kCube = 4, kDim4 = 6, kOffsetDim = 8;
enum : DWORD { kNever, kLess, kEqual, kLessEqual, kGreater, kNotEqual, kGreaterEqual, kAlways };
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Vec {
  float v[4];
};

SwvIlInstr Instr(DWORD op, DWORD dim, DWORD res = 0, DWORD sampler = 0, DWORD offsets = 0, DWORD formats = 0) {
  SwvIlInstr in{};
  in.aulWord[1] = 0x55 | op << 10;
  in.aulWord[2] = sampler << 8 | (op != 135 ? 0x2000u : 0u);  // the sample opcodes' extra source
  in.aulWord[3] = offsets;
  in.aulWord[4] = res | dim << 8 | formats << 12;
  return in;
}
// Signed 4-bit texel offsets.
constexpr DWORD Offsets(int x, int y = 0, int z = 0) {
  return (static_cast<DWORD>(x) & 0xF) | (static_cast<DWORD>(y) & 0xF) << 4 | (static_cast<DWORD>(z) & 0xF) << 8;
}

class SwvSampler : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearHostTextures();
    Filters(SWV_TEX_FILTER_POINT, SWV_TEX_FILTER_POINT, SWV_TEX_FILTER_NONE);
    state().fMinLod = -1000.0f;
    state().fMaxLod = 1000.0f;
    state().ulCompare = kEqual;
  }
  void TearDown() override {
    EXPECT_EQ(hostTextures().open, 0) << "every mapped level is unmapped";
    ClearHostTextures();
  }
  static SwvSamplerState& state(DWORD s = 0) { return hostTextures().states[s]; }
  static void Filters(DWORD min, DWORD mag, DWORD mip) {
    state().ulMinFilter = min;
    state().ulMagFilter = mag;
    state().ulMipFilter = mip;
  }
  static void Modes(DWORD u, DWORD v = SWV_TEX_CLAMP, DWORD w = SWV_TEX_CLAMP) {
    state().aulAddress[0] = u;
    state().aulAddress[1] = v;
    state().aulAddress[2] = w;
  }
  // The four result words of one vertex and the components written.
  DWORD Call(const SwvIlInstr& in, std::initializer_list<Vec> sources, DWORD* r) {
    float src[3][4] = {};
    DWORD n = 0;
    for (const Vec& s : sources) memcpy(src[n++], s.v, 16);
    const SwvTextureServices svc = HostServices();
    return ulSwvSampleVertex(&svc, &in, src, n, r);
  }
  float Sample(const SwvIlInstr& in, std::initializer_list<Vec> sources) {
    DWORD r[4];
    EXPECT_EQ(Call(in, sources, r), 0xFu);
    float f[4];
    memcpy(f, r, 16);
    for (DWORD c = 1; c < 4; ++c) EXPECT_EQ(std::memcmp(&f[c], &f[0], 4), 0) << "every component the same";
    return f[0];
  }
};

float FaceValue(DWORD L, DWORD face, DWORD x, DWORD y) {
  return static_cast<float>(1000 * L + 100 * face + 10 * y + x);
}

// The reference and the LOD are both the second source's x: a texel value v is read at LOD v only when the
// LOD clamps to a level, so these tests pin the level with the LOD clamps and pass v as the second source.
class SwvSamplerCompare : public SwvSampler {
 protected:
  // Point sample at level 0 (LOD clamped to [0, 0]) comparing with ref.
  float At(DWORD dim, Vec coords, float ref, DWORD offsets = 0) {
    state().fMinLod = state().fMaxLod = 0.0f;
    return Sample(Instr(139, dim, 0, 0, offsets), {coords, Vec{{ref, 0, 0, 0}}});
  }
};

TEST_F(SwvSamplerCompare, CubeFaceSelection) {
  AddHostTexture(0, 4, 4, 1, 1, true, [](DWORD, DWORD f, DWORD x, DWORD y) { return FaceValue(0, f, x, y); });
  struct Row {
    Vec coords;
    DWORD face, x, y;
  };
  const Row rows[] = {
      {{{1.0f, 1.0f, 0.5f}}, 2, 3, 3},     // |x| = |y| > |z|: the y face (s = 1 clamps to texel 3)
      {{{-1.0f, -1.0f, 0.5f}}, 3, 0, 1},   // -y: sc = x, tc = -z
      {{{1.0f, 1.0f, 1.0f}}, 4, 3, 0},     // |x| = |y| = |z|: the z face
      {{{-1.0f, -1.0f, -1.0f}}, 5, 3, 3},  // -z: sc = -x, tc = -y
      {{{1.0f, 0.2f, 0.3f}}, 0, 1, 1},     // +x: sc = -z, tc = -y
      {{{-1.0f, 0.2f, 0.3f}}, 1, 2, 1},
      {{{0.0f, 0.0f, 0.0f}}, 4, 2, 2},     // ma = 0: the z face, s = t = 0.5
  };
  for (const Row& r : rows)
    EXPECT_EQ(At(kCube, r.coords, FaceValue(0, r.face, r.x, r.y)), 1.0f)
        << r.coords.v[0] << " " << r.coords.v[1] << " " << r.coords.v[2];
}

// A linear tap on the face corner gets weight 0 and a third of it goes to each other tap; the two taps off the
// face's edges land on the neighbouring faces by the table.
TEST_F(SwvSamplerCompare, CubeCornerTapSharesItsWeight) {
  AddHostTexture(0, 4, 4, 1, 1, true, [](DWORD, DWORD f, DWORD x, DWORD y) { return FaceValue(0, f, x, y); });
  Filters(SWV_TEX_FILTER_LINEAR, SWV_TEX_FILTER_LINEAR, SWV_TEX_FILTER_NONE);
  // +z face at s = t = 1/16: p = -0.25 on both axes, weights 0.25 (texel -1) and 0.75 (texel 0).
  const Vec c{{-0.875f, 0.875f, 1.0f}};
  const float corner = 0.25f * 0.25f, share = corner / 3.0f;
  EXPECT_FLOAT_EQ(At(kCube, c, FaceValue(0, 4, 0, 0)), 0.75f * 0.75f + share);
  // (0, -1) goes up to +y at (0, 3); (-1, 0) left to -x at (3, 0).
  EXPECT_FLOAT_EQ(At(kCube, c, FaceValue(0, 2, 0, 3)), 0.75f * 0.25f + share);
  EXPECT_FLOAT_EQ(At(kCube, c, FaceValue(0, 1, 3, 0)), 0.25f * 0.75f + share);
  // Nothing reads the corner texel's place any more than its share says.
  state().ulCompare = kAlways;
  EXPECT_FLOAT_EQ(At(kCube, c, 0.0f), 1.0f);
}

TEST_F(SwvSamplerCompare, AddressingModesOnWidthThree) {
  AddHostTexture(0, 3, 1, 1, 1, false, [](DWORD, DWORD, DWORD x, DWORD) { return static_cast<float>(x); });
  state().afBorder[0] = 0.5f;
  struct Row {
    DWORD mode;
    int texel;  // the unaddressed texel, from the offset (c = 0.1 gives texel 0)
    float read;
  };
  const Row rows[] = {
      {SWV_TEX_WRAP, -1, 2},        {SWV_TEX_WRAP, 3, 0},         {SWV_TEX_WRAP, -4, 2},
      {SWV_TEX_MIRROR, -1, 0},      {SWV_TEX_MIRROR, -4, 2},      {SWV_TEX_MIRROR, 3, 2},
      {SWV_TEX_MIRROR, 5, 0},       {SWV_TEX_CLAMP, -8, 0},       {SWV_TEX_CLAMP, 7, 2},
      {SWV_TEX_MIRROR_ONCE, -3, 2}, {SWV_TEX_MIRROR_ONCE, -1, 0}, {SWV_TEX_MIRROR_ONCE, 7, 2},
      {SWV_TEX_BORDER, -1, 0.5f},   {SWV_TEX_BORDER, 3, 0.5f},    {SWV_TEX_BORDER, 1, 1},
  };
  for (const Row& r : rows) {
    Modes(r.mode);
    EXPECT_EQ(At(kDim1, Vec{{0.1f}}, r.read, Offsets(r.texel)), 1.0f) << r.mode << " " << r.texel;
  }
}

// A border tap compares the border colour clamped by the resource word's channel format.
TEST_F(SwvSamplerCompare, BorderColourIsClampedByChannelFormat) {
  AddHostTexture(0, 2, 2, 1, 1, false, [](DWORD, DWORD, DWORD, DWORD) { return 9.0f; });
  Modes(SWV_TEX_BORDER, SWV_TEX_BORDER);
  state().fMinLod = state().fMaxLod = 0.0f;
  const struct {
    DWORD format;
    float border, seen;
  } rows[] = {{1, -3.0f, -1.0f}, {2, 3.0f, 1.0f}, {6, -0.5f, 0.0f}, {0, 3.0f, 3.0f}};
  for (const auto& r : rows) {
    state().afBorder[0] = r.border;
    EXPECT_EQ(Sample(Instr(139, kDim2, 0, 0, 0, r.format), {Vec{{2.0f, 0.5f}}, Vec{{r.seen}}}), 1.0f) << r.format;
  }
}

// LOD below 0 after the bias: the magnification filter (linear here, minification point) on level 0 only.
// Level 0 holds -1 at texel 0 and 5 elsewhere, level 1 only -1; the reference (the LOD, -0.5) passes
// "greater" only against -1.
TEST_F(SwvSampler, NegativeLodMagnifiesLevelZeroOnly) {
  AddHostTexture(0, 4, 1, 1, 2, false,
                 [](DWORD L, DWORD, DWORD x, DWORD) { return L == 0 && x != 0 ? 5.0f : -1.0f; });
  state().ulCompare = kGreater;
  for (DWORD mip : {SWV_TEX_FILTER_LINEAR, SWV_TEX_FILTER_POINT}) {
    Filters(SWV_TEX_FILTER_POINT, SWV_TEX_FILTER_LINEAR, mip);
    hostTextures().mapped.clear();
    // c = 0.3: p = 0.7, texels 0 and 1 with weights 0.3 and 0.7 (a point tap would read texel 1 alone).
    EXPECT_FLOAT_EQ(Sample(Instr(139, kDim1), {Vec{{0.3f}}, Vec{{-0.5f}}}), 0.3f) << mip;
    EXPECT_EQ(hostTextures().mapped, std::vector<DWORD>{0}) << mip;
  }
  // Bias pushing a positive LOD below 0 counts too.
  state().fLodBias = -2.0f;
  Filters(SWV_TEX_FILTER_POINT, SWV_TEX_FILTER_LINEAR, SWV_TEX_FILTER_LINEAR);
  EXPECT_FLOAT_EQ(Sample(Instr(139, kDim1), {Vec{{0.3f}}, Vec{{1.0f}}}), 0.3f);
}

TEST_F(SwvSampler, MipSelection) {
  AddHostTexture(0, 8, 1, 1, 4, false, [](DWORD L, DWORD, DWORD, DWORD) { return static_cast<float>(L); });
  state().ulCompare = kAlways;
  struct Row {
    DWORD mip;
    float lod, bias, minLod, maxLod;
    std::vector<DWORD> levels;
  };
  const Row rows[] = {
      {SWV_TEX_FILTER_POINT, 0.6f, 0, -1000, 1000, {1}},  // 0.6 + 0.5 rounds down to 1
      {SWV_TEX_FILTER_POINT, 0.4f, 0, -1000, 1000, {0}},
      {SWV_TEX_FILTER_NONE, 2.7f, 0, -1000, 1000, {2}},   // none does not force level 0
      {SWV_TEX_FILTER_LINEAR, 1.25f, 0, -1000, 1000, {1, 2}},
      {SWV_TEX_FILTER_LINEAR, 2.0f, 0, -1000, 1000, {2}},  // weight 1 is 0: one level
      {SWV_TEX_FILTER_LINEAR, 3.5f, 0, -1000, 1000, {3}},  // level 1 clamps onto level 0: one level
      {SWV_TEX_FILTER_LINEAR, 0.5f, 1.0f, -1000, 1000, {1, 2}},
      {SWV_TEX_FILTER_POINT, 9.0f, 0, -1000, 1.0f, {1}},   // highest LOD
      {SWV_TEX_FILTER_POINT, 0.0f, 0, 2.0f, 1000, {2}},    // lowest LOD
      {SWV_TEX_FILTER_POINT, 1e30f, 0, -1000, 1000, {3}},
      {SWV_TEX_FILTER_LINEAR, kInf, 0, -kInf, kInf, {3}},
      {SWV_TEX_FILTER_LINEAR, -kInf, 0, -kInf, kInf, {0}},
      {SWV_TEX_FILTER_LINEAR, kNaN, 0, -kInf, kInf, {0}},
  };
  for (const Row& r : rows) {
    state().ulMipFilter = r.mip;
    state().fLodBias = r.bias;
    state().fMinLod = r.minLod;
    state().fMaxLod = r.maxLod;
    hostTextures().mapped.clear();
    EXPECT_FLOAT_EQ(Sample(Instr(139, kDim1), {Vec{{0.5f}}, Vec{{r.lod}}}), 1.0f) << r.lod;
    EXPECT_EQ(hostTextures().mapped, r.levels) << r.mip << " lod " << r.lod << " bias " << r.bias;
  }
}

// With "always" the result is the sum of the tap weights: 1 for bilinear and trilinear alike; "never" 0.
TEST_F(SwvSampler, AlwaysSumsTheTapWeights) {
  AddHostTexture(0, 4, 4, 4, 2, false, [](DWORD, DWORD, DWORD, DWORD) { return 0.0f; });
  Filters(SWV_TEX_FILTER_LINEAR, SWV_TEX_FILTER_LINEAR, SWV_TEX_FILTER_LINEAR);
  Modes(SWV_TEX_WRAP, SWV_TEX_WRAP, SWV_TEX_WRAP);
  for (DWORD dim : {kDim1, kDim2, kVolume, kCube, kDim4}) {
    state().ulCompare = kAlways;
    EXPECT_NEAR(Sample(Instr(139, dim), {Vec{{0.37f, 0.81f, 0.13f, 1}}, Vec{{0.4f}}}), 1.0f, 1e-6f) << dim;
    state().ulCompare = kNever;
    EXPECT_EQ(Sample(Instr(139, dim), {Vec{{0.37f, 0.81f, 0.13f, 1}}, Vec{{0.4f}}}), 0.0f) << dim;
  }
}

TEST_F(SwvSampler, ComparisonFunctions) {
  AddHostTexture(0, 1, 1, 1, 1, false, [](DWORD, DWORD, DWORD, DWORD) { return 0.5f; });
  state().fMinLod = state().fMaxLod = 0.0f;
  const float refs[] = {0.25f, 0.5f, 0.75f, kNaN};
  // Per function, the result for each reference (compared with the texel 0.5).
  const float expect[8][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0},
                              {0, 0, 1, 0}, {1, 0, 1, 1}, {0, 1, 1, 0}, {1, 1, 1, 1}};
  for (DWORD f = 0; f < 8; ++f)
    for (DWORD k = 0; k < 4; ++k) {
      state().ulCompare = f;
      EXPECT_EQ(Sample(Instr(139, kDim1), {Vec{{0.5f}}, Vec{{refs[k]}}}), expect[f][k]) << f << " " << refs[k];
    }
}

// The gradient sample's LOD: log2 of the larger scaled gradient, so a gradient of 2 texels picks level 1.
TEST_F(SwvSampler, GradientLod) {
  AddHostTexture(0, 16, 16, 1, 5, false, [](DWORD, DWORD, DWORD, DWORD) { return 1.0f; });
  state().ulCompare = kAlways;
  state().ulMipFilter = SWV_TEX_FILTER_POINT;
  const struct {
    Vec dx, dy;
    DWORD level;
  } rows[] = {{{{2.0f / 16, 0}}, {{0, 1.0f / 16}}, 1},
              {{{0, 0}}, {{0, 8.0f / 16}}, 3},
              {{{0, 0}}, {{0, 0}}, 0},
              {{{kInf, 0}}, {{0, 0}}, 4},
              {{{kNaN, 0}}, {{0, 0}}, 0}};
  for (const auto& r : rows) {
    hostTextures().mapped.clear();
    // The reference is the x gradient's x; "always" passes whatever it is.
    Sample(Instr(138, kDim2), {Vec{{0.5f, 0.5f}}, r.dx, r.dy});
    EXPECT_EQ(hostTextures().mapped, std::vector<DWORD>{r.level}) << r.level;
  }
  // A cube map: gradients in face terms, 0.5 / |ma| per unit (here +z, ma = 2: 0.5 x 2 x 16 / 2 = 8 texels).
  AddHostTexture(1, 16, 16, 1, 5, true, [](DWORD, DWORD, DWORD, DWORD) { return 1.0f; });
  hostTextures().mapped.clear();
  Sample(Instr(138, kCube, 1), {Vec{{0.3f, -0.2f, 2.0f}}, Vec{{2.0f, 0, 0}}, Vec{{0, 0, 0}}});
  EXPECT_EQ(hostTextures().mapped, std::vector<DWORD>{3});
  // The explicit-LOD sample keeps its LOD on a cube map.
  hostTextures().mapped.clear();
  Sample(Instr(139, kCube, 1), {Vec{{0.3f, -0.2f, 2.0f}}, Vec{{2.0f}}});
  EXPECT_EQ(hostTextures().mapped, std::vector<DWORD>{2});
}

TEST_F(SwvSampler, NoTextureNoLevelsAndUnknownDimensions) {
  DWORD r[4];
  const DWORD one = 0x3F800000;
  EXPECT_EQ(Call(Instr(139, kDim2, 5), {Vec{{0.5f}}, Vec{{0}}}, r), 0xFu);
  EXPECT_EQ(r[0] | r[1] | r[2], 0u);
  EXPECT_EQ(r[3], one);
  AddHostTexture(1, 4, 4, 1, 1, false, [](DWORD, DWORD, DWORD, DWORD) { return 1.0f; });
  hostTextures().textures[1].desc.ulLevels = 0;
  state().ulCompare = kAlways;
  EXPECT_EQ(Call(Instr(139, kDim2, 1), {Vec{{0.5f}}, Vec{{0}}}, r), 0xFu);
  EXPECT_EQ(r[0] | r[1] | r[2] | r[3], 0u) << "a texture without levels gives 0";
  EXPECT_TRUE(hostTextures().mapped.empty());
  hostTextures().textures[1].desc.ulLevels = 1;
  for (DWORD dim : {0u, 12u, 15u}) {
    EXPECT_EQ(Call(Instr(139, dim, 1), {Vec{{0.5f}}, Vec{{0}}}, r), 0xFu);
    EXPECT_EQ(r[3], one) << dim;
  }
}

TEST_F(SwvSampler, ResourceInformation) {
  AddHostTexture(0, 16, 8, 4, 3, false, [](DWORD, DWORD, DWORD, DWORD) { return 0.0f; });
  struct Row {
    DWORD dim;
    float level;
    DWORD mask, x, y, z;
  };
  const Row rows[] = {{1, 0, 0xF, 16, 0, 0}, {2, 1, 0xF, 8, 4, 0}, {kVolume, 2, 0xF, 4, 2, 1},
                      {kOffsetDim, 0, 0xF, 16, 4, 0}, {kCube, 0, 0x8, 0, 0, 0}, {2, 3, 0xF, 0, 0, 0},
                      {2, -1.0f, 0xF, 0, 0, 0}, {2, kNaN, 0xF, 0, 0, 0}, {2, 1e30f, 0xF, 0, 0, 0}};
  for (const Row& r : rows) {
    DWORD out[4];
    SwvIlInstr in = Instr(135, r.dim);
    in.aulWord[2] = 1 << 8;  // integers
    ASSERT_EQ(Call(in, {Vec{{r.level}}}, out), r.mask) << r.dim;
    const DWORD expect[4] = {r.x, r.y, r.z, 3};
    for (DWORD c = 0; c < 4; ++c) {
      if (r.mask >> c & 1) {
        EXPECT_EQ(out[c], expect[c]) << r.dim << " level " << r.level << " component " << c;
      }
    }
    // Sampler-number bits 0: the same values as floats.
    in.aulWord[2] = 0;
    ASSERT_EQ(Call(in, {Vec{{r.level}}}, out), r.mask);
    for (DWORD c = 0; c < 4; ++c) {
      float f;
      memcpy(&f, &out[c], 4);
      if (r.mask >> c & 1) {
        EXPECT_EQ(f, static_cast<float>(expect[c]));
      }
    }
  }
}

// Coordinates, gradients and LODs at their extremes, level counts and sizes of 0, and a depth word far past
// the level: every read stays inside its mapped level (a read past one faults on its guard page).
TEST_F(SwvSampler, ExtremeInputsReadOnlyInsideTheMappedLevels) {
  AddHostTexture(0, 5, 3, 2, 3, false, [](DWORD, DWORD, DWORD x, DWORD) { return static_cast<float>(x); });
  AddHostTexture(1, 4, 4, 1, 3, true, [](DWORD, DWORD f, DWORD, DWORD) { return static_cast<float>(f); });
  AddHostTexture(2, 0, 0, 0, 2, false, [](DWORD, DWORD, DWORD, DWORD) { return 1.0f; });
  AddHostTexture(3, 7, 1, 1, 1, false, [](DWORD, DWORD, DWORD, DWORD) { return 1.0f; });
  hostTextures().textures[3].desc.ulDepth = 0x7FFFFFF0;  // the offset of dimension 8 past the level
  hostTextures().textures[3].desc.ulLevels = 0xFFFFFFFF;  // more levels than mapped
  const float specials[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 1e9f, -1e9f, 0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 9.99f};
  std::mt19937 rng(7);
  auto pick = [&] { return specials[rng() % (sizeof specials / sizeof specials[0])]; };
  const DWORD dims[] = {kDim1, kDim2, kVolume, kCube, 5, kDim4, 7, kOffsetDim, 9, 10, 11};
  for (int i = 0; i < 4000; ++i) {
    SwvSamplerState& s = state(i & 15);
    s = SwvSamplerState{};
    s.ulMinFilter = rng() % 3;
    s.ulMagFilter = rng() % 3;
    s.ulMipFilter = rng() % 3;
    for (DWORD& m : s.aulAddress) m = rng() % 6;
    s.fMinLod = pick();
    s.fMaxLod = pick();
    s.fLodBias = pick();
    s.ulCompare = rng() % 9;
    s.afBorder[0] = pick();
    const DWORD op = 138 + rng() % 2 - (rng() % 4 == 0 ? 3 : 0);
    const SwvIlInstr in = Instr(op, dims[rng() % (sizeof dims / sizeof dims[0])], rng() % 4, i & 15,
                                rng() & 0xFFF, rng() & 0xFFF);
    DWORD r[4];
    ASSERT_NE(Call(in, {Vec{{pick(), pick(), pick(), pick()}}, Vec{{pick(), pick(), pick(), pick()}},
                        Vec{{pick(), pick(), pick(), pick()}}},
                   r),
              0u);
  }
}

}  // namespace

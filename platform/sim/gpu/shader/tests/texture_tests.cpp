// Texture fetches through resources and samplers laid out as the layers program them: point and
// linear filtering, address modes, mip selection, the resource's selects and block formats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "address_library.h"
#include "image_builder.h"
#include "sim/gpu/surface_layout.h"

namespace {

using namespace sim::gpu;
using namespace shadertest;

// Runs one-fetch shader programs through the shader model and compares the exported texels with
// values worked out from a known byte pattern. TexRun builds a program, resource words, sampler
// words and a small two-level texture, and its Go loads coordinates into register 0, runs the
// lanes and returns four floats for each. Tests may change the words or texel bytes between
// constructing a TexRun and calling Go, which is how the fault and block-format cases are made.
// CheckTiled follows the same path for tiled surfaces, but the address library decides where each
// element is written, so the model's addressing is checked against a second source.
constexpr ULONG kFetch = 64;
// Both addresses must be multiples of 256, because the resource words hold them shifted right by
// 8.
constexpr ULONGLONG kBase = 0x200000, kMip = 0x300000;
// Four 3-bit selects, one per result component from the lowest bits up. Values 0 to 3 pick a texel
// component; the first test also uses 5, which gives constant one.
constexpr ULONG kXyzw = 0 | (1 << 3) | (2 << 6) | (3 << 9);

// Backs two separate 4096-byte windows, one per mip level. A read must lie wholly inside one
// window; one that runs past an end or falls between them returns false, which reaches the test as
// a kMemoryRead fault.
struct Memory : ShaderMemory {
  std::vector<unsigned char> level0 = std::vector<unsigned char>(4096), level1 = std::vector<unsigned char>(4096);
  bool Read(ULONGLONG a, void* out, ULONG n) override {
    if (a >= kBase && a + n <= kBase + level0.size()) return std::memcpy(out, &level0[a - kBase], n), true;
    if (a >= kMip && a + n <= kMip + level1.size()) return std::memcpy(out, &level1[a - kMip], n), true;
    return false;
  }
};

// Pitch is in texels and must be a multiple of 8 and at least 8, since the words store pitch / 8 -
// 1. TexRun's fill covers 16 rows of 16 texels, so a pitch above 64 would write past level0: at 64
// the last texel starts at byte (15 * 64 + 15) * 4 = 3900 of 4096.
struct Tex {
  ULONG width = 4, height = 4, pitch = 8, format = 26, lastLevel = 0, selects = kXyzw, layout = 0;
  ULONG dimension = 1, depth = 1;
};

// Packs the same description into either word layout: seven words when G1 holds, eight otherwise.
// Sizes are stored less one, so the default 4x4 texture with pitch 8 gives width field 3, height
// field 3 and pitch field 0; a zero size would wrap and spill into the neighbouring fields.
std::vector<ULONG> ResourceWords(ShaderEncoding enc, const Tex& t) {
  std::vector<ULONG> w(8, 0);
  const ULONG comp = t.selects << 16;
  if (G1(enc)) {
    w[0] = t.dimension | (t.layout << 3) | ((t.pitch / 8 - 1) << 8) | ((t.width - 1) << 19);
    w[1] = (t.height - 1) | ((t.depth - 1) << 13) | (t.format << 26);
  } else {
    w[0] = t.dimension | ((t.pitch / 8 - 1) << 6) | ((t.width - 1) << 18);
    w[1] = (t.height - 1) | ((t.depth - 1) << 14) | (t.layout << 28);
    // The top two bits of the last word are the resource type, 2 for a texture here. The fault
    // test overwrites this word with 3 in those bits to get a buffer.
    w[7] = t.format | (2u << 30);
  }
  w[2] = ULONG(kBase >> 8);
  w[3] = ULONG(kMip >> 8);
  w[4] = comp;
  w[5] = t.lastLevel;
  // The shorter layout must really end at word 6, because the fault test reaches the type word
  // through res.back().
  if (G1(enc)) w.resize(7);
  return w;
}

// The defaults are clamp on both axes with point filtering and no mip filter. For mag and min, 1
// is linear; for mip, 1 is point and 2 is linear.
struct Smp {
  ULONG clampU = 2, clampV = 2, mag = 0, min = 0, mip = 0, border = 0;
  float maxLod = 8, bias = 0;
};

// Packs the sampler as sixteen words with a field in each, or as three words of bit fields. The
// third coordinate's address mode is left 0, which is wrap, in both layouts; the volume test
// depends on that.
std::vector<ULONG> SamplerWords(ShaderEncoding enc, const Smp& s) {
  if (G1(enc)) {
    std::vector<ULONG> w(16, 0);
    w[0] = s.clampU;
    w[1] = s.clampV;
    w[3] = s.min;
    w[4] = s.mag;
    w[5] = s.mip;
    w[7] = ULONG(s.maxLod * 64);
    // Bias is signed fixed point with 6 fraction bits, cut to 12 bits: -1 becomes -64, stored as
    // 0xFC0. The step through LONG is needed because converting a negative float straight to an
    // unsigned type is undefined.
    w[8] = ULONG(LONG(s.bias * 64)) & 0xFFF;
    w[9] = s.border;
    return w;
  }
  std::vector<ULONG> w(3, 0);
  w[0] = s.clampU | (s.clampV << 3) | (s.mag << 9) | (s.min << 11) | (s.mip << 15) | (s.border << 20);
  w[1] = ULONG(s.maxLod * 256);
  // Here the bias has 8 fraction bits in a 14-bit field, so -1 becomes -256, stored as 0x3F00.
  w[2] = ULONG(LONG(s.bias * 256)) & 0x3FFF;
  return w;
}

// Holds everything a run points at, so it must outlive the call to Go. The words and memory are
// open to the tests, which patch them after construction.
struct TexRun {
  Image img;
  std::vector<ULONG> res, smp;
  Memory mem;
  // Not owned. Left null, a macro-tiled layout ends in a fault instead of a result, which two
  // tests rely on.
  const TilingConfig* tiling = nullptr;
  // Opcode 16 takes the mip level from the quad's coordinates, 17 takes it from coordinate w, and
  // 18 adds w as a bias to the computed level. A cleared bit in `normalised` makes that coordinate
  // count in texels, so 0xC does so for x and y.
  TexRun(ShaderEncoding enc, ULONG op, const Tex& t, const Smp& s, ULONG normalised = 0xF)
      : img(enc), res(ResourceWords(enc, t)), smp(SamplerWords(enc, s)) {
    img.Cf(0, 1, kFetch);
    // The export type must match the stage Go selects: 2 with the vertex stage for encoding A, 0
    // with the pixel stage for the others.
    img.FinalExport(1, enc == ShaderEncoding::A ? 2 : 0, 0, 1);
    img.TexFetch(kFetch, op, 0, 0, 0, 1, {0, 1, 2, 3}, {0, 1, 2, 3}, normalised);
    // Level 0 texel (x, y): bytes x*16 + y, 100 + x, 200 + y, 255. Level 1: 50 + x, 60 + y, 0, 255.
    for (ULONG y = 0; y < 16; ++y)
      for (ULONG x = 0; x < 16; ++x) {
        // Rows must be filled in rising order. With pitch 8, texels 8 to 15 of a row land on
        // texels 0 to 7 of the next one, and writing that next row afterwards puts the right
        // values back.
        unsigned char* p = &mem.level0[(y * t.pitch + x) * 4];
        p[0] = (unsigned char)(x * 16 + y), p[1] = (unsigned char)(100 + x), p[2] = (unsigned char)(200 + y), p[3] = 255;
        if (x >= 4) continue;
        // Level 1 of a 4x4 texture: 2x2 texels, its pitch the level-0 pitch halved.
        unsigned char* q = &mem.level1[(y * 4 + x) * 4];
        q[0] = (unsigned char)(50 + x), q[1] = (unsigned char)(60 + y), q[2] = 0, q[3] = 255;
      }
  }
  // Runs `lanes` lanes with coordinates (u, v, 0, w) per lane; returns the result of each lane.
  bool Go(ULONG lanes, const float (*coord)[4], std::vector<float>* out, ShaderFault* fault = nullptr) {
    // A fresh Runner for each call means that one TexRun can be run repeatedly without state
    // carried over in the registers.
    Runner r(img, lanes);
    r.run.stage = img.enc == ShaderEncoding::A ? ShaderStage::kVertex : ShaderStage::kPixel;
    for (ULONG l = 0; l < lanes; ++l)
      for (ULONG c = 0; c < 4; ++c) r.Reg(l, 0, c) = Fl(coord[l][c]);
    r.run.resourceWords = res.data();
    r.run.resourceCount = 1;
    r.run.samplerWords = smp.data();
    // An emptied sampler vector is passed as a count of zero, so the fetch finds no sampler and
    // reports kNoResource.
    r.run.samplerCount = smp.empty() ? 0 : 1;
    r.run.memory = &mem;
    r.run.tiling = tiling;
    const bool ok = r.Go();
    // The fault is copied before the early return, so a failed run still tells the caller why. On
    // failure `out` keeps what it held before.
    if (fault) *fault = r.result.fault;
    if (!ok) return false;
    const ShaderExport& e = r.result.exports.at(0);
    out->clear();
    // Values come lane by lane, so component k of lane l is out[l * 4 + k].
    for (ULONG i = 0; i < lanes * 4; ++i) out->push_back(Fv(e.values[i]));
    return true;
  }
};

// The float an 8-bit normalised component reads as: 0 gives 0.0 and 255 gives 1.0.
float B(int v) { return float(v) / 255.0f; }

TEST(TextureFetch, PointSampleAndTheResourceSelectsOnBothLayouts) {
  for (ShaderEncoding enc : {ShaderEncoding::A, ShaderEncoding::C}) {
    Tex t;
    // Red and blue trade places, so texel (1, 2), stored as 18, 101, 202, 255, must come back as
    // 202, 101, 18 and one.
    t.selects = 2 | (1 << 3) | (0 << 6) | (5 << 9);  // the layers' ZYX1 order
    TexRun tr(enc, 16, t, Smp{});
    const float coord[1][4] = {{1.5f / 4, 2.5f / 4, 0, 0}};
    std::vector<float> out;
    ASSERT_TRUE(tr.Go(1, coord, &out)) << int(enc);
    EXPECT_FLOAT_EQ(out[0], B(202)) << int(enc);
    EXPECT_FLOAT_EQ(out[1], B(101));
    EXPECT_FLOAT_EQ(out[2], B(1 * 16 + 2));
    EXPECT_FLOAT_EQ(out[3], 1.0f);
  }
}

TEST(TextureFetch, LinearFilterBlendsTheFourNeighbours) {
  Smp s;
  s.mag = s.min = 1;
  TexRun tr(ShaderEncoding::C, 16, Tex{}, s);
  // Halfway between texel columns 1 and 2, a quarter of the way from row 0 to row 1.
  const float coord[1][4] = {{2.0f / 4, 0.75f / 4, 0, 0}};
  std::vector<float> out;
  ASSERT_TRUE(tr.Go(1, coord, &out));
  // Texel centres lie at half positions: u is 2.0 texels, less 0.5 is 1.5, so columns 1 and 2
  // weigh equally. In the same way v gives 0.75 - 0.5 = 0.25 towards row 1.
  const float row0 = (B(16) + B(32)) / 2, row1 = (B(17) + B(33)) / 2;
  EXPECT_NEAR(out[0], row0 * 0.75f + row1 * 0.25f, 1e-6f);
  EXPECT_NEAR(out[1], (B(101) + B(102)) / 2, 1e-6f);
  EXPECT_NEAR(out[2], B(200) * 0.75f + B(201) * 0.25f, 1e-6f);
}

TEST(TextureFetch, AddressModesOutsideTheTexture) {
  // Coordinates in texels: texel column -1 and column 4 of row 0.
  const struct { ULONG mode; float u; int column; } cases[] = {
      {0, -0.5f, 3}, {0, 4.5f, 0},   // wrap
      {1, -0.5f, 0}, {1, 4.5f, 3},   // mirror
      {2, -0.5f, 0}, {2, 4.5f, 3},   // clamp
      {3, -0.5f, 0}, {3, -1.5f, 1},  // mirror once
      {6, -0.5f, -1}, {6, 4.5f, -1}, // border: opaque white
  };
  for (ShaderEncoding enc : {ShaderEncoding::B, ShaderEncoding::D})
    for (const auto& c : cases) {
      Smp s;
      s.clampU = c.mode;
      s.border = 2;
      // Only U gets the mode under test. V keeps clamp and sits at the centre of row 0, so it
      // cannot affect the result.
      TexRun tr(enc, 16, Tex{}, s, 0xC);  // x and y in texels
      const float coord[1][4] = {{c.u, 0.5f, 0, 0}};
      std::vector<float> out;
      ASSERT_TRUE(tr.Go(1, coord, &out));
      // Green holds 100 + column, which shows directly which column was picked. Wrap, for example,
      // takes -0.5 to 3.5 and so to column 3, while mirror once takes -1.5 to 1.5 and so to column
      // 1.
      const float want = c.column < 0 ? 1.0f : B(100 + c.column);
      EXPECT_FLOAT_EQ(out[1], want) << "mode " << c.mode << " u " << c.u << " encoding " << int(enc);
    }
}

TEST(TextureFetch, MipLevelFromAnExplicitLevelABiasAndTheQuad) {
  Tex t;
  t.lastLevel = 1;
  // Explicit level (coordinate w): point mip filter picks level 1 for 0.6, level 0 for 0.4;
  // the linear mip filter blends them.
  const struct { ULONG mip; float lod; float wantX; } explicitCases[] = {
      {1, 0.6f, B(50)}, {1, 0.4f, B(0)}, {2, 0.5f, (B(0) + B(50)) / 2}, {0, 1.0f, B(0)},
  };
  for (const auto& c : explicitCases) {
    Smp s;
    s.mip = c.mip;
    // Coordinate 0.1 falls in texel 0 on both levels (0.4 of 4 texels, 0.2 of 2), so red is 0 from
    // level 0 and 50 from level 1. With mip filter 0 even level 1.0 reads level 0.
    TexRun tr(ShaderEncoding::C, 17, t, s);
    const float coord[1][4] = {{0.1f, 0.1f, 0, c.lod}};
    std::vector<float> out;
    ASSERT_TRUE(tr.Go(1, coord, &out));
    EXPECT_NEAR(out[0], c.wantX, 1e-6f) << "mip " << c.mip << " lod " << c.lod;
  }
  // A pixel quad two texels apart has level 1; a bias of -1 (coordinate w) brings it back to 0.
  const float quad[4][4] = {{0.1f, 0.1f, 0, -1}, {0.6f, 0.1f, 0, -1}, {0.1f, 0.6f, 0, -1}, {0.6f, 0.6f, 0, -1}};
  Smp s;
  s.mip = 1;
  std::vector<float> out;
  // The same quad, with w at -1, is used here, but opcode 16 does not take w as a bias. Neighbours
  // are 0.5 * 4 = 2 texels apart, which gives log2(2) = level 1, and lane 1 at 0.6 * 2 = 1.2 reads
  // texel 1 there.
  TexRun computed(ShaderEncoding::C, 16, t, s);
  ASSERT_TRUE(computed.Go(4, quad, &out));
  EXPECT_FLOAT_EQ(out[0], B(50));
  EXPECT_FLOAT_EQ(out[4], B(51));
  TexRun biased(ShaderEncoding::C, 18, t, s);
  ASSERT_TRUE(biased.Go(4, quad, &out));
  EXPECT_FLOAT_EQ(out[0], B(0));
  // Back on level 0, lane 1 lies at 0.6 * 4 = 2.4, so it reads column 2 of row 0.
  EXPECT_FLOAT_EQ(out[4], B(2 * 16));
  // The sampler's own bias moves the level the same way.
  s.bias = -1;
  TexRun samplerBias(ShaderEncoding::C, 16, t, s);
  ASSERT_TRUE(samplerBias.Go(4, quad, &out));
  EXPECT_FLOAT_EQ(out[0], B(0));
}

TEST(TextureFetch, BlockCompressedColourAndAlpha) {
  for (ULONG format : {49u, 51u}) {
    Tex t;
    t.width = 8;
    t.format = format;
    TexRun tr(ShaderEncoding::C, 16, t, Smp{});
    unsigned char* blk = &tr.mem.level0[0];
    // Clears the constructor's byte pattern from the blocks. Without this the unset index and
    // alpha bytes would hold leftover texel values.
    std::memset(&tr.mem.level0[0], 0, 64);
    // Format 49 has 8-byte blocks of colour alone; format 51 has 16-byte blocks with the alpha
    // half first.
    unsigned char* colour = format == 49 ? blk : blk + 8;
    // Colour 0 red, colour 1 blue, texels 0-3 of row 0 take indices 0, 1, 2, 3.
    colour[0] = 0x00, colour[1] = 0xF8, colour[2] = 0x1F, colour[3] = 0x00, colour[4] = 0xE4;
    // The first alpha end is larger than the second, which selects the mode with six blended
    // values. Index 2 is then 6/7 of 255 and index 1 is the second end, 0.
    if (format == 51) blk[0] = 255, blk[1] = 0, blk[2] = 2 | (1 << 3);  // alpha texel 0: index 2, texel 1: index 1
    std::vector<float> out;
    const float coord[4][4] = {{0.5f / 8, 0.1f, 0, 0}, {1.5f / 8, 0.1f, 0, 0}, {2.5f / 8, 0.1f, 0, 0}, {3.5f / 8, 0.1f, 0, 0}};
    ASSERT_TRUE(tr.Go(4, coord, &out)) << format;
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[4 + 2], 1.0f);
    // Colour 0 (0xF800) is greater than colour 1 (0x001F), so the block has four colours: index 2
    // is two thirds red and one third blue, and index 3 the reverse.
    EXPECT_NEAR(out[8], 2.0f / 3, 1e-6f);
    EXPECT_NEAR(out[8 + 2], 1.0f / 3, 1e-6f);
    EXPECT_NEAR(out[12], 1.0f / 3, 1e-6f);
    if (format == 49) {
      EXPECT_FLOAT_EQ(out[3], 1.0f);
    } else {
      EXPECT_NEAR(out[3], 6.0f / 7, 1e-6f);
      EXPECT_FLOAT_EQ(out[4 + 3], 0.0f);
    }
  }
}

TEST(TextureFetch, VolumeLinearFilterBlendsTheTwoNearestSlicesAndWrapsInDepth) {
  // Slices of 4 rows follow one another, so texel (x, y) of slice 1 holds the pattern's row y + 4.
  Tex t;
  t.dimension = 2;
  t.depth = 2;
  Smp s;
  s.mag = s.min = 1;
  // At texel (1, 2)'s centre: w a quarter of the way from slice 0 to slice 1, then 0.05, which
  // lies below slice 0's centre and blends with slice 1 through the wrap.
  const struct { float w, slice1; } cases[] = {{0.375f, 0.25f}, {0.05f, 0.4f}};
  for (ShaderEncoding enc : {ShaderEncoding::A, ShaderEncoding::C})
    for (const auto& c : cases) {
      TexRun tr(enc, 16, t, s);
      const float coord[1][4] = {{1.5f / 4, 2.5f / 4, c.w, 0}};
      std::vector<float> out;
      ASSERT_TRUE(tr.Go(1, coord, &out));
      // Texel (1, 2) holds 1 * 16 + 2 = 18 in slice 0, and row 2 + 4 = 6 gives 22 in slice 1.
      EXPECT_NEAR(out[0], B(18) * (1 - c.slice1) + B(22) * c.slice1, 1e-6f) << int(enc) << " w " << c.w;
      EXPECT_NEAR(out[2], B(202) * (1 - c.slice1) + B(206) * c.slice1, 1e-6f) << int(enc) << " w " << c.w;
    }
}

TEST(TextureFetch, PackedFloatTexelsReadTheirSmallFloats) {
  // Format 22: red and green 11-bit floats at bits 0 and 11, blue a 10-bit float at bit 22; the
  // words below are worked out by hand (1.0 = exponent 15; the largest 11-bit value 0x7BF).
  Tex t;
  t.format = 22;
  // The 11-bit values have 6 mantissa bits: 0x420 is exponent 16, mantissa 32, so 2 * 1.5 = 3.
  // Blue has 5: 0x1B0 is exponent 13, mantissa 16, so 0.25 * 1.5 = 0.375. The second texel covers
  // exponent 0, where 32 means 32/64 * 2^-14 = 2^-15, and the largest finite value.
  const struct { ULONG r, g, b; float want[3]; } texels[] = {
      {0x3C0, 0x420, 0x1B0, {1.0f, 3.0f, 0.375f}},
      {32, 0x7BF, 1, {std::ldexp(1.0f, -15), 65024.0f, std::ldexp(1.0f, -19)}},
  };
  for (ShaderEncoding enc : {ShaderEncoding::A, ShaderEncoding::D}) {
    TexRun tr(enc, 16, t, Smp{});
    for (ULONG x = 0; x < 2; ++x) {
      const ULONG word = texels[x].r | (texels[x].g << 11) | (texels[x].b << 22);
      std::memcpy(&tr.mem.level0[x * 4], &word, 4);
    }
    const float coord[2][4] = {{0.5f / 4, 0.1f, 0, 0}, {1.5f / 4, 0.1f, 0, 0}};
    std::vector<float> out;
    ASSERT_TRUE(tr.Go(2, coord, &out)) << int(enc);
    for (ULONG x = 0; x < 2; ++x) {
      // These values are exactly representable in float, so the comparison allows no tolerance.
      for (ULONG k = 0; k < 3; ++k) EXPECT_EQ(out[x * 4 + k], texels[x].want[k]) << int(enc) << " texel " << x << " component " << k;
      EXPECT_EQ(out[x * 4 + 3], 1.0f);
    }
  }
}

TEST(TextureFetch, FaultsNameTheFetch) {
  std::vector<float> out;
  const float coord[1][4] = {{0.1f, 0.1f, 0, 0}};
  ShaderFault f;
  Tex tiled;
  tiled.layout = 4;
  TexRun a(ShaderEncoding::C, 16, tiled, Smp{});
  EXPECT_FALSE(a.Go(1, coord, &out, &f));
  EXPECT_EQ(f.code, ShaderFaultCode::kNotModelled);
  // The program counts its fetch position in 8-byte units, while the fault reports bytes: 64 * 8 =
  // 512.
  EXPECT_EQ(f.byteOffset, kFetch * 8);
  Tex unknown;
  unknown.format = 63;
  TexRun b(ShaderEncoding::A, 16, unknown, Smp{});
  EXPECT_FALSE(b.Go(1, coord, &out, &f));
  EXPECT_EQ(f.code, ShaderFaultCode::kNotModelled);
  TexRun c(ShaderEncoding::C, 16, Tex{}, Smp{});
  c.res[2] = 0x900000 >> 8;  // nothing placed there
  EXPECT_FALSE(c.Go(1, coord, &out, &f));
  EXPECT_EQ(f.code, ShaderFaultCode::kMemoryRead);
  // Coordinate 0.1 picks texel (0, 0), so the failing address is the base itself.
  EXPECT_EQ(f.address, 0x900000u + 0);
  TexRun d(ShaderEncoding::C, 16, Tex{}, Smp{});
  d.smp.clear();
  EXPECT_FALSE(d.Go(1, coord, &out, &f));
  EXPECT_EQ(f.code, ShaderFaultCode::kNoResource);
  // A buffer resource in the fetch's slot, on both layouts: its type is in the last word.
  for (ShaderEncoding enc : {ShaderEncoding::A, ShaderEncoding::C}) {
    TexRun e(enc, 16, Tex{}, Smp{});
    e.res.back() = 0xC0000000;
    EXPECT_FALSE(e.Go(1, coord, &out, &f));
    EXPECT_EQ(f.code, ShaderFaultCode::kNotModelled);
    EXPECT_NE(std::string(f.text).find("buffer resource"), std::string::npos) << f.text;
  }
}

// ---- tiled textures ----

// A texture laid out by the drivers' address library, its texels written where the library puts
// them and its resource words written as the layers write them: every texel must read back at its
// own coordinates, through the model's layouts, the base word's swizzle and the tile fields.
struct TiledCase {
  const char* what;
  test::Board board;
  ULONG mode, format, width, height, slices;  // more than one slice: a volume
  ULONG pipeSwizzle, bankSwizzle;
  ULONG order;  // 0 displayable, 1 non-displayable (family 8), 2 depth
};

// Covers one surface at `base`. A read that is not wholly inside it fails, so a wrongly computed
// address beyond the surface ends the run with a fault.
struct TiledMemory : ShaderMemory {
  ULONGLONG base = 0;
  std::vector<unsigned char> bytes;
  bool Read(ULONGLONG a, void* out, ULONG n) override {
    if (a < base || a + n > base + bytes.size()) return false;
    std::memcpy(out, &bytes[a - base], n);
    return true;
  }
};

// For format 49 this is the size of a 4x4 block, not of a texel. The sizes must agree with the
// number of bytes TexelOf writes for the format.
ULONG ElementBits(ULONG format) { return format == 1 ? 8 : format == 31 || format == 49 ? 64 : format == 35 ? 128 : 32; }

// The element a test writes at element (x, y, z) (a block's for format 49) and the texel a point
// sample of (x, y, z) reads back through the xyzw selects.
void TexelOf(ULONG format, ULONG x, ULONG y, ULONG z, unsigned char* b, float want[4]) {
  // Components the format lacks read as 0, and a missing alpha as 1. The cases below overwrite
  // only what they store.
  want[0] = want[1] = want[2] = 0.0f, want[3] = 1.0f;
  switch (format) {
    case 1:
      b[0] = static_cast<unsigned char>(x * 7 + y * 13 + z * 29);
      want[0] = float(b[0]) / 255.0f;
      break;
    case 26: {
      const unsigned char v[4] = {static_cast<unsigned char>(x), static_cast<unsigned char>(y),
                                  static_cast<unsigned char>(z * 16 + (x >> 8) + (y >> 8) * 4),
                                  static_cast<unsigned char>(x * 3 + y * 5)};
      for (int k = 0; k < 4; ++k) b[k] = v[k], want[k] = float(v[k]) / 255.0f;
      break;
    }
    case 31:
      for (ULONG k = 0; k < 4; ++k) {
        // The factors are odd, so along its own axis a component does not repeat within 65536
        // steps, even after the cut to 16 bits.
        const ULONG v = (k == 0 ? x * 311 : k == 1 ? y * 173 : k == 2 ? z * 4099 : x * 17 + y * 19) & 0xFFFF;
        b[2 * k] = static_cast<unsigned char>(v), b[2 * k + 1] = static_cast<unsigned char>(v >> 8);
        want[k] = float(v) / 65535.0f;
      }
      break;
    case 35: {
      const float v[4] = {float(x), float(y), float(z), float(x) + float(y) / 128.0f};
      std::memcpy(b, v, 16);
      for (int k = 0; k < 4; ++k) want[k] = v[k];
      break;
    }
    default: {
      // One colour for the whole block: both end colours alike, every index 0.
      const ULONG r = (x * 5 + z) & 31, g = (y * 7) & 63, bl = (x + y) & 31;
      const ULONG c = r << 11 | g << 5 | bl;
      // Equal end colours select the three-colour mode, but index 0 still means colour 0 and is
      // opaque, so the texels of the block all read the same colour.
      b[0] = b[2] = static_cast<unsigned char>(c), b[1] = b[3] = static_cast<unsigned char>(c >> 8);
      b[4] = b[5] = b[6] = b[7] = 0;
      want[0] = float(r) / 31.0f, want[1] = float(g) / 63.0f, want[2] = float(bl) / 31.0f;
      break;
    }
  }
}

// Lets the library lay out the surface, writes a pattern through the library's addresses, then has
// the model sample each texel and compares. Being a void function, it returns at the first failed
// ASSERT, so the caller has to test HasFatalFailure.
void CheckTiled(const TiledCase& c) {
  const bool family6 = c.board.family == 6, block = c.format == 49;
  const ULONG bits = ElementBits(c.format);
  test::Library lib(c.board);
  ASSERT_TRUE(lib.calc);
  SurfAddrTileInfo tile{};
  SurfAddrSurfaceIn in{};
  in.tileMode = c.mode, in.bitsPerElement = bits, in.numSamples = 1;
  // The library works in elements, and for block formats an element is a 4x4 block: 128x64 texels
  // become 32x16.
  in.width = block ? c.width / 4 : c.width, in.height = block ? c.height / 4 : c.height, in.numSlices = c.slices;
  in.flags = ULONG{c.order == 2 ? SURFADDR_SF_DEPTH : SURFADDR_SF_COLOR} | (c.slices > 1 ? ULONG{SURFADDR_SF_VOLUME} : 0u);
  in.tileIndex = -1;
  SurfAddrSurfaceOut out{};
  // SurfaceInfo fills this tile description, and the address, swizzle and code calls below read
  // it, so it must come first.
  out.pTileInfo = &tile;
  ASSERT_EQ(0u, lib.calc->SurfaceInfo(&in, &out)) << c.what;
  // The library may choose a different mode from the one asked for. The case would then no longer
  // cover the layout it names, so this is fatal.
  ASSERT_EQ(c.mode, out.tileMode) << c.what << ": the library chose another mode";

  TiledMemory mem;
  mem.base = 0x4000000;
  ASSERT_EQ(0u, mem.base % (out.baseAlign ? out.baseAlign : 1)) << c.what;
  // The filler shows up as a mismatch if the model reads padding, because the loops below write
  // only the elements inside the surface's real size.
  mem.bytes.assign(static_cast<size_t>(out.surfSize), 0xCD);
  for (ULONG z = 0; z < c.slices; ++z)
    for (ULONG y = 0; y < in.height; ++y)
      for (ULONG x = 0; x < in.width; ++x) {
        SurfAddrElemAddrIn a{};
        a.x = x, a.y = y, a.slice = z, a.bitsPerElement = bits;
        // Pitch, height and depth are the padded sizes the library returned, not the requested
        // ones; addresses worked out from the requested sizes would differ wherever padding was
        // added.
        a.pitch = out.pitch, a.height = out.height, a.numSlices = out.depth, a.numSamples = 1;
        a.tileMode = c.mode, a.isDepth = c.order == 2, a.pipeSwizzle = c.pipeSwizzle, a.bankSwizzle = c.bankSwizzle;
        a.microTileType = c.order, a.pTileInfo = &tile;
        SurfAddrElemAddrOut ao{};
        ASSERT_EQ(0u, dSurfAddrElemAddrFromCoord(lib.calc, &a, &ao)) << c.what;
        // Must stay ahead of the write below, which has no bounds check of its own.
        ASSERT_LE(ao.addr + bits / 8, mem.bytes.size()) << c.what;
        float unused[4];
        TexelOf(c.format, x, y, z, &mem.bytes[static_cast<size_t>(ao.addr)], unused);
      }

  SurfAddrCombineSwizzleIn ci{};
  ci.size = sizeof ci, ci.bankSwizzle = c.bankSwizzle, ci.pipeSwizzle = c.pipeSwizzle, ci.baseAddr = mem.base;
  ci.pTileInfo = &tile, ci.tileIndex = -1;
  SurfAddrCombineSwizzleOut co{};
  co.size = sizeof co;
  ASSERT_EQ(0u, lib.calc->CombineSwizzle(&ci, &co)) << c.what;
  // The swizzle goes into the low bits of the base word, which the base leaves zero: 0x4000000 >>
  // 8 is 0x40000.
  const ULONG baseWord = static_cast<ULONG>(mem.base >> 8) | (co.swizzle & 0xFFFFFF);

  // The resource words as the layers write them; the pitch field counts pairs of blocks.
  const ULONG dim = c.slices > 1 ? 2 : 1, pitchField = (block ? out.pitch * 4 : out.pitch) / 8 - 1;
  std::vector<ULONG> res(8, 0);
  if (family6) {
    res[0] = dim | c.mode << 3 | (c.order == 2 ? 1u : 0u) << 7 | pitchField << 8 | (c.width - 1) << 19;
    res[1] = (c.height - 1) | (c.slices - 1) << 13 | c.format << 26;
  } else {
    SurfAddrTileInfo codes{};
    SurfAddrTileInfoIn ti{};
    SurfAddrTileInfoOut to{};
    ti.size = sizeof ti, to.size = sizeof to;
    // Direction 0 turns the tile description's values into the codes stored in words 6 and 7. The
    // description itself cannot be packed there.
    ti.direction = 0, ti.pTileInfo = &tile, to.pTileInfo = &codes, ti.tileIndex = -1;
    ASSERT_EQ(0u, lib.calc->TileInfoEntry(&ti, &to)) << c.what;
    res[0] = dim | (c.order == 1 ? 1u : 0u) << 4 | (c.order == 2 ? 1u : 0u) << 5 | pitchField << 6 | (c.width - 1) << 18;
    res[1] = (c.height - 1) | (c.slices - 1) << 14 | c.mode << 28;
    res[6] = 4 | (codes.tileSplit & 7) << 29;
    res[7] = c.format | (codes.macroAspect & 3) << 6 | (codes.bankWidth & 3) << 8 | (codes.bankHeight & 3) << 10 |
             (c.order == 2 ? 1u : 0u) << 15 | (codes.banks & 3) << 16 | 2u << 30;
  }
  res[2] = baseWord;
  res[4] = kXyzw << 16;
  const ShaderEncoding enc = family6 ? ShaderEncoding::A : ShaderEncoding::C;
  if (family6) res.resize(7);
  const std::vector<ULONG> smp = SamplerWords(enc, Smp{});

  TilingConfig tiling;
  // The model must get the same pipes, banks and interleaves as the library's board, or the two
  // would compute different addresses.
  tiling.pipes = c.board.pipes, tiling.banks = c.board.banks, tiling.interleave = c.board.interleave;
  tiling.bankInterleave = c.board.bankInterleave, tiling.sampleSplit = 2048, tiling.rowBytes = 2048;

  // A sample at an explicit level 0 of every texel's centre, 64 texels a run.
  Image img(enc);
  img.Cf(0, 1, kFetch);
  img.FinalExport(1, family6 ? 2 : 0, 0, 1);
  img.TexFetch(kFetch, 17, 0, 0, 0, 1, {0, 1, 2, 3}, {0, 1, 2, 3}, 0xF);
  const ULONG texels = c.width * c.height * c.slices;
  for (ULONG first = 0; first < texels; first += kShaderMaxLanes) {
    // The last run takes what is left: 70x50 is 3500 texels, so after 54 runs of 64 it has 44
    // lanes.
    const ULONG lanes = std::min<ULONG>(kShaderMaxLanes, texels - first);
    Runner r(img, lanes);
    r.run.stage = family6 ? ShaderStage::kVertex : ShaderStage::kPixel;
    for (ULONG l = 0; l < lanes; ++l) {
      // Splits the running index with x fastest, then y, then slice. In a 32x32 volume, index 1100
      // is x 12, y 2, slice 1. The checking loop below must split it the same way.
      const ULONG i = first + l, x = i % c.width, y = i / c.width % c.height, z = i / c.width / c.height;
      r.Reg(l, 0, 0) = Fl((float(x) + 0.5f) / float(c.width));
      r.Reg(l, 0, 1) = Fl((float(y) + 0.5f) / float(c.height));
      r.Reg(l, 0, 2) = Fl((float(z) + 0.5f) / float(c.slices));
    }
    r.run.resourceWords = res.data(), r.run.resourceCount = 1;
    r.run.samplerWords = smp.data(), r.run.samplerCount = 1;
    r.run.memory = &mem;
    r.run.tiling = &tiling;
    ASSERT_TRUE(r.Go()) << c.what << ": " << r.result.fault.text;
    const ShaderExport& e = r.result.exports.at(0);
    for (ULONG l = 0; l < lanes; ++l) {
      const ULONG i = first + l, x = i % c.width, y = i / c.width % c.height, z = i / c.width / c.height;
      unsigned char b[16];
      float want[4];
      // The function that wrote the surface now gives the expected value; its bytes go to a
      // scratch buffer. For blocks, the coordinates are divided by 4 as the 16 texels share one
      // element.
      TexelOf(c.format, block ? x / 4 : x, block ? y / 4 : y, z, b, want);
      for (ULONG k = 0; k < 4; ++k)
        ASSERT_EQ(want[k], Fv(e.values[l * 4 + k])) << c.what << ": texel (" << x << ", " << y << ", " << z
                                                    << ") component " << k;
    }
  }
}

constexpr test::Board k6x4{6, 4, 8, 1, 256}, k6x2{6, 2, 4, 1, 512};
// The second board of this family is the one with a bank interleave of 2, for the case that names
// it.
constexpr test::Board k8x4{8, 4, 8, 1, 256}, k8x8{8, 8, 16, 2, 256};

TEST(TextureFetch, TiledTexelsReadFromWhereTheAddressLibraryPlacesThem) {
  // Modes 2, 4 and 7 are 1D, 2D and thick 2D tiling. The swizzles stay below the board's pipe and
  // bank counts, and the 1D cases use none.
  const TiledCase cases[] = {
      {"family 6, 1D tiling", k6x4, 2, 26, 40, 20, 1, 0, 0, 0},
      {"family 6, 2D, height not whole macro tiles, swizzled", k6x4, 4, 26, 70, 50, 1, 3, 5, 0},
      {"family 6, 2D, 8-bit", k6x2, 4, 1, 64, 32, 1, 1, 2, 0},
      {"family 6, 2D, 128-bit", k6x4, 4, 35, 32, 32, 1, 2, 1, 0},
      {"family 6, 2D, depth order", k6x4, 4, 26, 64, 40, 1, 0, 3, 2},
      {"family 6, 2D, block-compressed", k6x4, 4, 49, 128, 64, 1, 1, 1, 0},
      {"family 6, thick 2D volume", k6x4, 7, 26, 32, 32, 5, 1, 0, 0},
      {"family 8, 1D tiling", k8x4, 2, 26, 40, 24, 1, 0, 0, 0},
      {"family 8, 2D, height not whole macro tiles, swizzled", k8x4, 4, 26, 70, 70, 1, 2, 5, 0},
      {"family 8, 2D, 64-bit, bank interleave", k8x8, 4, 31, 128, 64, 1, 3, 1, 0},
      {"family 8, 2D, non-displayable order", k8x4, 4, 26, 64, 64, 1, 1, 2, 1},
      {"family 8, 2D, depth order", k8x4, 4, 26, 64, 64, 1, 0, 1, 2},
      {"family 8, 2D, block-compressed", k8x4, 4, 49, 128, 128, 1, 0, 3, 0},
      {"family 8, thick 2D volume", k8x4, 7, 26, 32, 32, 6, 0, 0, 0},
  };
  for (const TiledCase& c : cases) {
    CheckTiled(c);
    // A fatal failure inside CheckTiled only leaves that function, so without this the remaining
    // cases would still run.
    if (HasFatalFailure()) return;
  }
}

// What a tiled texture's words give no layout for is a fault naming it, never a read elsewhere.
TEST(TextureFetch, TiledLayoutsTheModelCannotPlaceAreFaultsThatNameThem) {
  TilingConfig tiling;
  tiling.pipes = 4;
  // The w of 1.0 matters for the row with opcode 17, where it asks for mip level 1.
  const float coord[1][4] = {{0.1f, 0.1f, 0, 1.0f}};
  const struct {
    const char* what;
    ShaderEncoding enc;
    ULONG layout, pitch, op;
    bool withTiling;
    const char* named;
  } rows[] = {
      {"no tiling handed over", ShaderEncoding::C, 4, 64, 16, false, "without the board's tiling"},
      {"pitch not whole macro tiles", ShaderEncoding::C, 4, 40, 16, true, "whole macro tiles"},
      {"a layout of the other family", ShaderEncoding::C, 5, 64, 16, true, "not a family-8 layout"},
      {"a tiled mip level", ShaderEncoding::C, 2, 64, 17, true, "mip level 1"},
  };
  for (const auto& r : rows) {
    Tex t;
    // A pitch of 40 is five 8-texel tiles, which does not divide evenly among 4 pipes, while 64
    // does. Two levels are declared so that level 1 can be reached.
    t.layout = r.layout, t.pitch = r.pitch, t.width = t.height = 16, t.lastLevel = 1;
    Smp s;
    s.mip = 1;
    TexRun tr(r.enc, r.op, t, s);
    if (r.withTiling) tr.tiling = &tiling;
    std::vector<float> out;
    ShaderFault f;
    EXPECT_FALSE(tr.Go(1, coord, &out, &f)) << r.what;
    EXPECT_EQ(f.code, ShaderFaultCode::kNotModelled) << r.what;
    // The text is checked as well as the code, since the rows share kNotModelled and only the
    // wording tells their causes apart.
    EXPECT_NE(nullptr, std::strstr(f.text, r.named)) << r.what << ": " << f.text;
  }
}

}  // namespace

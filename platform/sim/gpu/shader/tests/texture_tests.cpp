// Texture fetches through resources and samplers laid out as the layers program them: point and
// linear filtering, address modes, mip selection, the resource's selects and block formats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "image_builder.h"

namespace {

using namespace sim::gpu;
using namespace shadertest;

constexpr ULONG kFetch = 64;
constexpr ULONGLONG kBase = 0x200000, kMip = 0x300000;
constexpr ULONG kXyzw = 0 | (1 << 3) | (2 << 6) | (3 << 9);

struct Memory : ShaderMemory {
  std::vector<unsigned char> level0 = std::vector<unsigned char>(4096), level1 = std::vector<unsigned char>(4096);
  bool Read(ULONGLONG a, void* out, ULONG n) override {
    if (a >= kBase && a + n <= kBase + level0.size()) return std::memcpy(out, &level0[a - kBase], n), true;
    if (a >= kMip && a + n <= kMip + level1.size()) return std::memcpy(out, &level1[a - kMip], n), true;
    return false;
  }
};

struct Tex {
  ULONG width = 4, height = 4, pitch = 8, format = 26, lastLevel = 0, selects = kXyzw, layout = 0;
  ULONG dimension = 1, depth = 1;
};

std::vector<ULONG> ResourceWords(ShaderEncoding enc, const Tex& t) {
  std::vector<ULONG> w(8, 0);
  const ULONG comp = t.selects << 16;
  if (G1(enc)) {
    w[0] = t.dimension | (t.layout << 3) | ((t.pitch / 8 - 1) << 8) | ((t.width - 1) << 19);
    w[1] = (t.height - 1) | ((t.depth - 1) << 13) | (t.format << 26);
  } else {
    w[0] = t.dimension | ((t.pitch / 8 - 1) << 6) | ((t.width - 1) << 18);
    w[1] = (t.height - 1) | ((t.depth - 1) << 14) | (t.layout << 28);
    w[7] = t.format | (2u << 30);
  }
  w[2] = ULONG(kBase >> 8);
  w[3] = ULONG(kMip >> 8);
  w[4] = comp;
  w[5] = t.lastLevel;
  if (G1(enc)) w.resize(7);
  return w;
}

struct Smp {
  ULONG clampU = 2, clampV = 2, mag = 0, min = 0, mip = 0, border = 0;
  float maxLod = 8, bias = 0;
};

std::vector<ULONG> SamplerWords(ShaderEncoding enc, const Smp& s) {
  if (G1(enc)) {
    std::vector<ULONG> w(16, 0);
    w[0] = s.clampU;
    w[1] = s.clampV;
    w[3] = s.min;
    w[4] = s.mag;
    w[5] = s.mip;
    w[7] = ULONG(s.maxLod * 64);
    w[8] = ULONG(LONG(s.bias * 64)) & 0xFFF;
    w[9] = s.border;
    return w;
  }
  std::vector<ULONG> w(3, 0);
  w[0] = s.clampU | (s.clampV << 3) | (s.mag << 9) | (s.min << 11) | (s.mip << 15) | (s.border << 20);
  w[1] = ULONG(s.maxLod * 256);
  w[2] = ULONG(LONG(s.bias * 256)) & 0x3FFF;
  return w;
}

struct TexRun {
  Image img;
  std::vector<ULONG> res, smp;
  Memory mem;
  TexRun(ShaderEncoding enc, ULONG op, const Tex& t, const Smp& s, ULONG normalised = 0xF)
      : img(enc), res(ResourceWords(enc, t)), smp(SamplerWords(enc, s)) {
    img.Cf(0, 1, kFetch);
    img.FinalExport(1, enc == ShaderEncoding::A ? 2 : 0, 0, 1);
    img.TexFetch(kFetch, op, 0, 0, 0, 1, {0, 1, 2, 3}, {0, 1, 2, 3}, normalised);
    // Level 0 texel (x, y): bytes x*16 + y, 100 + x, 200 + y, 255. Level 1: 50 + x, 60 + y, 0, 255.
    for (ULONG y = 0; y < 16; ++y)
      for (ULONG x = 0; x < 16; ++x) {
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
    Runner r(img, lanes);
    r.run.stage = img.enc == ShaderEncoding::A ? ShaderStage::kVertex : ShaderStage::kPixel;
    for (ULONG l = 0; l < lanes; ++l)
      for (ULONG c = 0; c < 4; ++c) r.Reg(l, 0, c) = Fl(coord[l][c]);
    r.run.resourceWords = res.data();
    r.run.resourceCount = 1;
    r.run.samplerWords = smp.data();
    r.run.samplerCount = smp.empty() ? 0 : 1;
    r.run.memory = &mem;
    const bool ok = r.Go();
    if (fault) *fault = r.result.fault;
    if (!ok) return false;
    const ShaderExport& e = r.result.exports.at(0);
    out->clear();
    for (ULONG i = 0; i < lanes * 4; ++i) out->push_back(Fv(e.values[i]));
    return true;
  }
};

float B(int v) { return float(v) / 255.0f; }

TEST(TextureFetch, PointSampleAndTheResourceSelectsOnBothLayouts) {
  for (ShaderEncoding enc : {ShaderEncoding::A, ShaderEncoding::C}) {
    Tex t;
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
      TexRun tr(enc, 16, Tex{}, s, 0xC);  // x and y in texels
      const float coord[1][4] = {{c.u, 0.5f, 0, 0}};
      std::vector<float> out;
      ASSERT_TRUE(tr.Go(1, coord, &out));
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
  TexRun computed(ShaderEncoding::C, 16, t, s);
  ASSERT_TRUE(computed.Go(4, quad, &out));
  EXPECT_FLOAT_EQ(out[0], B(50));
  EXPECT_FLOAT_EQ(out[4], B(51));
  TexRun biased(ShaderEncoding::C, 18, t, s);
  ASSERT_TRUE(biased.Go(4, quad, &out));
  EXPECT_FLOAT_EQ(out[0], B(0));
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
    std::memset(&tr.mem.level0[0], 0, 64);
    unsigned char* colour = format == 49 ? blk : blk + 8;
    // Colour 0 red, colour 1 blue, texels 0-3 of row 0 take indices 0, 1, 2, 3.
    colour[0] = 0x00, colour[1] = 0xF8, colour[2] = 0x1F, colour[3] = 0x00, colour[4] = 0xE4;
    if (format == 51) blk[0] = 255, blk[1] = 0, blk[2] = 2 | (1 << 3);  // alpha texel 0: index 2, texel 1: index 1
    std::vector<float> out;
    const float coord[4][4] = {{0.5f / 8, 0.1f, 0, 0}, {1.5f / 8, 0.1f, 0, 0}, {2.5f / 8, 0.1f, 0, 0}, {3.5f / 8, 0.1f, 0, 0}};
    ASSERT_TRUE(tr.Go(4, coord, &out)) << format;
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[4 + 2], 1.0f);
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
      EXPECT_NEAR(out[0], B(18) * (1 - c.slice1) + B(22) * c.slice1, 1e-6f) << int(enc) << " w " << c.w;
      EXPECT_NEAR(out[2], B(202) * (1 - c.slice1) + B(206) * c.slice1, 1e-6f) << int(enc) << " w " << c.w;
    }
}

TEST(TextureFetch, PackedFloatTexelsReadTheirSmallFloats) {
  // Format 22: red and green 11-bit floats at bits 0 and 11, blue a 10-bit float at bit 22; the
  // words below are worked out by hand (1.0 = exponent 15; the largest 11-bit value 0x7BF).
  Tex t;
  t.format = 22;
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
  EXPECT_EQ(f.address, 0x900000u + 0);
  TexRun d(ShaderEncoding::C, 16, Tex{}, Smp{});
  d.smp.clear();
  EXPECT_FALSE(d.Go(1, coord, &out, &f));
  EXPECT_EQ(f.code, ShaderFaultCode::kNoResource);
}

}  // namespace

// Texture content tests: the uniform test over every texel of every level, the mip-chain consistency
// test with its per-format sums (packed and block formats), and the "MAS" shortcut.
#include <cstring>
#include <vector>

#include "d3d/d3d_surfaces.h"
#include "d3d_fixture.h"

namespace d3dtest {
namespace {

// A 2D texture in host memory: level l of face 0 is levels[l].
struct HostTexture {
  TexRecord tex{};
  std::vector<SurfRecord> levels;
  std::vector<std::vector<BYTE>> texels;
  HostTexture(ULONG width, ULONG height, ULONG count, ULONG format, ULONG bytesPerTexel)
      : levels(count), texels(count) {
    tex.ulLevelCount = count;
    for (ULONG l = 0; l < count; ++l) {
      SurfRecord& s = levels[l];
      // Each side halves on its own and stops at 1, so an 8 x 2 texture has a 2 x 1 level 2 rather
      // than one of height 0.
      s.ulWidth = std::max<ULONG>(width >> l, 1);
      s.ulHeight = std::max<ULONG>(height >> l, 1);
      s.ulFormatCode = format;
      const ULONG block = ulBlockFormatBytes(format);
      // Block formats count the pitch in rows of 4 x 4 blocks, rounded up to whole blocks, and
      // ignore bytesPerTexel. A 4 x 4 DXT1 level has a pitch of (4 + 3) / 4 * 8 = 8 bytes and one
      // row, so 8 bytes in all.
      s.ulPitch = block ? (s.ulWidth + 3) / 4 * block : s.ulWidth * bytesPerTexel;
      const ULONG rows = block ? (s.ulHeight + 3) / 4 : s.ulHeight;
      s.ulSize = s.ulPitch * rows;
      texels[l].assign(s.ulSize, 0);
      s.Alloc.pvDriver = texels[l].data();
      s.pTexRecord = &tex;
      tex.apLevel[l] = &s;
    }
  }
  template <typename T>
  void Fill(ULONG level, T value) {
    for (size_t i = 0; i + sizeof(T) <= texels[level].size(); i += sizeof(T)) std::memcpy(&texels[level][i], &value, sizeof(T));
  }
  // Addresses a texel by pitch and sizeof(T), so T must be as wide as the format's texel. This
  // suits packed formats only, and the coordinates are not checked.
  template <typename T>
  void Set(ULONG level, ULONG x, ULONG y, T value) {
    std::memcpy(&texels[level][y * levels[level].ulPitch + x * sizeof(T)], &value, sizeof(T));
  }
  template <typename T>
  T Get(ULONG level, ULONG x, ULONG y) const {
    T v;
    std::memcpy(&v, &texels[level][y * levels[level].ulPitch + x * sizeof(T)], sizeof(T));
    return v;
  }
  SurfRecord* top() { return &levels[0]; }
};

// Lends the context a mip-check table for each test and puts back the table, its entry count and
// the width limit afterwards.
class D3dTexContentTest : public D3dContextFixture {
 protected:
  void SetUp() override {
    D3dContextFixture::SetUp();
    savedTable = ctx->pMipCheck;
    savedEntries = ctx->ulMipCheckEntries;
    savedWidth = device->D3d.Caps.MaxTextureWidth;
    device->D3d.Caps.MaxTextureWidth = 1024;
    // Four floats for each of the 256 entries; ulMipCheckEntries counts entries, not floats.
    table.assign(16 * 16 * 4, 0.0f);
    ctx->pMipCheck = table.data();
    ctx->ulMipCheckEntries = 16 * 16;
    // With 1 here the consistency test answers TRUE without looking at a texel, so the tests need
    // 0 to reach the analysis.
    ctx->Settings.ulMas = 0;
    ctx->Settings.ulCMipLevel = 5;
  }
  void TearDown() override {
    // pMipCheck points into a vector that dies with the fixture, so the saved pointer goes back
    // before the base class tears down.
    ctx->pMipCheck = savedTable;
    ctx->ulMipCheckEntries = savedEntries;
    device->D3d.Caps.MaxTextureWidth = savedWidth;
    D3dContextFixture::TearDown();
  }
  // A 64 x 64 chain of format 21 whose every level is the 2 x 2 box filter of the one above.
  static HostTexture BoxFiltered() {
    HostTexture t(64, 64, 7, 21, 4);
    ULONG seed = 12345;
    for (ULONG y = 0; y < 64; ++y) {
      for (ULONG x = 0; x < 64; ++x) {
        // The fixed seed gives the same texels on every run. The shift drops the generator's low
        // bits, which repeat after short periods, and leaves the top byte at 0x1F or less.
        seed = seed * 1103515245 + 12345;
        t.Set<ULONG>(0, x, y, seed >> 3);
      }
    }
    // Runs from the top down, since each level is computed from the finished one above it.
    for (ULONG l = 1; l < 7; ++l) {
      for (ULONG y = 0; y < t.levels[l].ulHeight; ++y) {
        for (ULONG x = 0; x < t.levels[l].ulWidth; ++x) {
          ULONG out = 0;
          for (ULONG c = 0; c < 32; c += 8) {
            ULONG sum = 0;
            // k & 1 picks the column and k >> 1 the row of the 2 x 2 source texels. Each byte is
            // summed alone so that no carry reaches its neighbour.
            for (ULONG k = 0; k < 4; ++k) sum += (t.Get<ULONG>(l - 1, 2 * x + (k & 1), 2 * y + (k >> 1)) >> c) & 0xFF;
            // Adding 2 rounds to nearest: a sum of 10 gives 3. The largest sum, 1020, gives 255
            // and still fits the byte.
            out |= ((sum + 2) / 4) << c;
          }
          t.Set<ULONG>(l, x, y, out);
        }
      }
    }
    return t;
  }
  std::vector<FLOAT> table;
  PVOID savedTable = nullptr;
  ULONG savedEntries = 0, savedWidth = 0;
};

TEST_F(D3dTexContentTest, UniformMeansEveryTexelOfEveryLevel) {
  HostTexture one(1, 1, 1, 21, 4);
  one.Fill<ULONG>(0, 0x12345678);
  EXPECT_TRUE(bTexIsUniform(ctx, one.top()));

  HostTexture chain(64, 64, 7, 23, 2);
  for (ULONG l = 0; l < 7; ++l) chain.Fill<WORD>(l, 0xF81F);
  EXPECT_TRUE(bTexIsUniform(ctx, chain.top()));
  // A single bit changes in the last level, so a scan that stopped at any earlier level would miss
  // it.
  chain.Set<WORD>(6, 0, 0, 0xF81E);  // the 1 x 1 level
  EXPECT_FALSE(bTexIsUniform(ctx, chain.top()));

  // Format 24 keeps 15 bits: bit 15 is not compared.
  HostTexture x555(8, 8, 1, 24, 2);
  x555.Fill<WORD>(0, 0x1234);
  x555.Set<WORD>(0, 5, 5, 0x9234);
  EXPECT_TRUE(bTexIsUniform(ctx, x555.top()));
  x555.Set<WORD>(0, 6, 5, 0x1235);
  EXPECT_FALSE(bTexIsUniform(ctx, x555.top()));

  HostTexture noTest(8, 8, 1, 70, 2);  // a format without a row test
  EXPECT_FALSE(bTexIsUniform(ctx, noTest.top()));
  chain.tex.ulFlags |= TEX_FLAG_CUBE;
  EXPECT_FALSE(bTexIsUniform(ctx, chain.top()));
  SurfRecord bare{};
  bare.ulWidth = bare.ulHeight = 1;
  EXPECT_FALSE(bTexIsUniform(ctx, &bare));  // no texture record
}

TEST_F(D3dTexContentTest, ALevelOutsideItsMemoryIsNotUniform) {
  HostTexture t(8, 8, 2, 21, 4);
  // Level 1 is 4 x 4 with a pitch of 16 and needs 64 bytes. All texels are zero, so only the size
  // can make the answer FALSE.
  t.levels[1].ulSize = 4;  // rows past what the level holds
  EXPECT_FALSE(bTexIsUniform(ctx, t.top()));
}

TEST_F(D3dTexContentTest, ABoxFilteredChainIsConsistentSolidDifferentLevelsAreNot) {
  HostTexture box = BoxFiltered();
  EXPECT_TRUE(bTexMipChainConsistent(box.top(), ctx));

  HostTexture solid(64, 64, 7, 21, 4);
  // Even levels are 0xFFFFFFFF and odd ones 0xFF000000: each is uniform in itself, but every
  // neighbouring pair differs in the lower three bytes.
  for (ULONG l = 0; l < 7; ++l) solid.Fill<ULONG>(l, l % 2 ? 0xFF000000 : 0xFFFFFFFF);
  EXPECT_FALSE(bTexMipChainConsistent(solid.top(), ctx));
  // The first pair already differs.
  FLOAT colour = 0, alpha = 0, maxima[4];
  ULONG shift = 0;
  // Besides returning the format's routine, the call fills in the tolerances, maxima and shift
  // that the tile check below takes as arguments.
  PFN_TEX_SUM sum = pTexSumRoutine(&colour, &alpha, maxima, &shift, solid.top());
  ASSERT_NE(sum, nullptr);
  EXPECT_FALSE(bTexTileLevelsConsistent(ctx, &solid.tex, 0, 0, 7, 16, 16, 0, 0, 1, 0, maxima, shift, colour, alpha, sum,
                                        FALSE, FALSE));

  ctx->Settings.ulMas = 1;  // the default: consistent without analysis
  EXPECT_TRUE(bTexMipChainConsistent(solid.top(), ctx));
}

TEST_F(D3dTexContentTest, ConsistencyNeedsASumRoutineAndTwoLevels) {
  // A single level has no neighbour to disagree with, so it counts as consistent.
  HostTexture single(64, 64, 1, 21, 4);
  EXPECT_TRUE(bTexMipChainConsistent(single.top(), ctx));
  HostTexture x555(64, 64, 7, 24, 2);  // no sum routine
  EXPECT_FALSE(bTexMipChainConsistent(x555.top(), ctx));
  // With this flag set, even the box-filtered chain that passes elsewhere is refused. TearDown
  // does not restore the flag, so the test clears it itself.
  device->AppDetect.aEntry[0].ulFlags = 1;
  HostTexture box = BoxFiltered();
  EXPECT_FALSE(bTexMipChainConsistent(box.top(), ctx));
  device->AppDetect.aEntry[0].ulFlags = 0;
}

TEST_F(D3dTexContentTest, AveragesAreCloseBelowBothTolerances) {
  const FLOAT previous[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  struct Row {
    FLOAT current[4];
    BOOL close;
  };
  const Row rows[] = {{{0.5f, 0.5f, 0.5f, 0.5f}, TRUE},
                      {{0.55f, 0.45f, 0.5f, 0.5f}, TRUE},
                      {{0.6f, 0.5f, 0.5f, 0.5f}, FALSE},  // exactly the tolerance is not below it
                      {{0.5f, 0.5f, 0.5f, 0.69f}, TRUE},
                      {{0.5f, 0.5f, 0.5f, 0.71f}, FALSE}};
  // The first tolerance covers components 0 to 2 and the second covers component 3: a difference
  // of 0.19 passes there, while 0.1 already fails in component 0.
  for (const Row& r : rows) EXPECT_EQ(bLevelAveragesClose(0.1f, 0.2f, r.current, previous), r.close) << r.current[0];
}

TEST_F(D3dTexContentTest, ColourBlocksDecodeTheirPaletteInFloatingPoint) {
  struct Row {
    WORD c0, c1;
    ULONG indices;
    FLOAT red, blue, alpha;  // sums over the 16 texels
  };
  // Each texel takes two index bits, so 0xAAAAAAAA selects entry 2 everywhere and 0xFFFFFFFF entry
  // 3. The order of c0 and c1 chooses the palette: with c0 greater, entry 2 has red 62 / 3, kept
  // as a fraction; otherwise it is the midpoint, 15.5.
  const Row rows[] = {
      {0xF800, 0x001F, 0x00000000, 16 * 31.0f, 0, 16},                    // all c0
      {0xF800, 0x001F, 0xAAAAAAAA, 16 * 62.0f / 3, 16 * 31.0f / 3, 16},  // (2 c0 + c1) / 3
      {0x001F, 0xF800, 0xFFFFFFFF, 0, 0, 0},                              // c0 <= c1: transparent black
      {0x001F, 0xF800, 0xAAAAAAAA, 16 * 15.5f, 16 * 15.5f, 16},          // (c0 + c1) / 2
  };
  HostTexture dxt(4, 4, 1, FOURCC_DXT1, 0);
  FLOAT colour = 0, alpha = 0, maxima[4];
  ULONG shift = 0;
  PFN_TEX_SUM sum = pTexSumRoutine(&colour, &alpha, maxima, &shift, dxt.top());
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(shift, 2u);
  EXPECT_EQ(alpha, 0.25f);
  // Green has six bits in a 5:6:5 colour, hence 63, where red and blue reach 31.
  EXPECT_EQ(maxima[1], 63.0f);
  for (const Row& r : rows) {
    BYTE* b = dxt.texels[0].data();
    // A DXT1 block is 8 bytes: c0, c1, then 32 bits of indices.
    std::memcpy(b, &r.c0, 2);
    std::memcpy(b + 2, &r.c1, 2);
    std::memcpy(b + 4, &r.indices, 4);
    FLOAT sums[4] = {};
    EXPECT_EQ(sum(b, 8, 0, 0, 4, 4, sums), 16u);
    EXPECT_NEAR(sums[0], r.red, 1e-3) << r.indices;
    EXPECT_NEAR(sums[2], r.blue, 1e-3) << r.indices;
    EXPECT_NEAR(sums[3], r.alpha, 1e-3) << r.indices;
  }
  // A 2 x 2 rectangle adds only its texels.
  FLOAT sums[4] = {};
  // Reads the block left by the last row; the return value is the number of texels covered, 2 * 2
  // = 4.
  EXPECT_EQ(sum(dxt.texels[0].data(), 8, 0, 0, 2, 2, sums), 4u);
}

}  // namespace
}  // namespace d3dtest

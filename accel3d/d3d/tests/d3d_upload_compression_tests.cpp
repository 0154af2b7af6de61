// Upload-time texture compression through texture blits: which textures qualify, the budget, the
// DXTn format each one gets, the blocks that reach the layer's upload, and the switch back that
// decodes the old content before a partial upload writes its rectangle. A fake upload slot copies
// what it is handed into the destination's memory, so switching back reads real blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <tuple>
#include <vector>

#include "core/blt.h"
#include "ddi/ddraw_blt.h"
#include "core/exports.h"
#include "core/obj_pool.h"
#include "core/surf_create.h"
#include "d3d_fixture.h"
#include "d3d_private.h"
#include "dp2_private.h"
#include "dxt_encoder.h"
#include "eng/eng_test.h"
#include "tex_compress.h"

namespace d3dtest {
namespace {

constexpr ULONG kSysMem = 0x800, kVidMem = 0x4000, kTarget = 0x2000;
constexpr ULONG kBackingBytes = 120;

DDPIXELFORMAT Format(ULONG bits, ULONG red, ULONG green, ULONG blue, ULONG alpha) {
  DDPIXELFORMAT f{};
  f.dwSize = sizeof(f);
  f.dwFlags = DDPF_RGB | (alpha ? DDPF_ALPHAPIXELS : 0);
  f.dwRGBBitCount = bits;
  f.dwRBitMask = red, f.dwGBitMask = green, f.dwBBitMask = blue, f.dwRGBAlphaBitMask = alpha;
  return f;
}
const DDPIXELFORMAT kX888 = Format(32, 0xFF0000, 0xFF00, 0xFF, 0);
const DDPIXELFORMAT k8888 = Format(32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000);
const DDPIXELFORMAT k565 = Format(16, 0xF800, 0x7E0, 0x1F, 0);
const DDPIXELFORMAT k1555 = Format(16, 0x7C00, 0x3E0, 0x1F, 0x8000);
const DDPIXELFORMAT k4444 = Format(16, 0xF00, 0xF0, 0xF, 0xF000);

struct Seen {
  std::vector<DdUploadRequest> uploads;
  std::vector<ULONG> uploadFirstWord;  // the first source word of each upload, read during the call
  std::vector<SurfRecord*> checks, swaps;
  std::vector<ULONG> checkFourcc;  // level 0's FourCC when slot 55 ran
};
Seen* g_seen = nullptr;

extern "C" {
// Copies the rectangle into the destination's memory, in the request's bytes per pixel (8 bits for
// blocks, whose x is already in bytes).
LONG APIENTRY CpuUpload(DeviceRecord*, PVOID p) {
  const DdUploadRequest& u = *static_cast<DdUploadRequest*>(p);
  g_seen->uploads.push_back(u);
  ULONG first;
  std::memcpy(&first, u.pbSrc + u.ulSrcTop * u.ulSrcPitch + u.ulSrcLeft * (u.ulBpp / 8), 4);
  g_seen->uploadFirstWord.push_back(first);
  SurfRecord* d = u.pDst;
  BYTE* to = static_cast<BYTE*>(d->Alloc.pvDriver) + u.ulDstOffset;
  const ULONG bytes = u.ulBpp / 8;
  for (ULONG r = 0; r < u.ulHeight; ++r) {
    std::memcpy(to + (u.ulDstTop + r) * d->ulPitch + u.ulDstLeft * bytes,
                u.pbSrc + (u.ulSrcTop + r) * u.ulSrcPitch + u.ulSrcLeft * bytes, u.ulWidth * bytes);
  }
  return S_OK;
}
HRESULT APIENTRY RecordCheck(DeviceRecord*, SurfRecord* top) {
  g_seen->checks.push_back(top);
  g_seen->checkFourcc.push_back(top->PixelFormat.dwFourCC);
  return S_OK;
}
HRESULT APIENTRY RecordSwap(DeviceRecord*, SurfRecord* top) {
  g_seen->swaps.push_back(top);
  return S_OK;
}
// Internal surfaces for reading levels the CPU cannot reach: block rows of the level's format, the
// second one refused.
ULONG g_internalCreates = 0;
std::vector<BYTE> g_internalMemory;
HRESULT APIENTRY BlockSurfaceCreate(DeviceRecord*, SurfRecord* s, PVOID, PVOID request) {
  if (++g_internalCreates == 2) return E_OUTOFMEMORY;
  auto* r = static_cast<SurfCreateRequest*>(request);
  r->ulPitch = ulTexScratchPitch(s->PixelFormat.dwFourCC, s->ulWidth);
  r->ulRows = (s->ulHeight + 3) / 4;
  r->ulSize = r->ulPitch * r->ulRows;
  g_internalMemory.assign(r->ulSize, 0);
  s->Alloc.pvDriver = g_internalMemory.data();
  return S_OK;
}
HRESULT APIENTRY BlockSurfaceFinish(DeviceRecord*, SurfRecord*, LONG) { return S_OK; }
HRESULT APIENTRY BlockSurfaceDestroy(DeviceRecord*, SurfRecord*) { return S_OK; }
// The GPU copy of a whole level: block rows, pitch to pitch.
LONG APIENTRY RowCopy(DeviceRecord*, DdRectRequest* r) {
  const SurfRecord* from = r->pSrc;
  SurfRecord* to = r->pDst;
  const ULONG bytes = std::min(from->ulPitch, to->ulPitch);
  for (LONG y = r->rSrc.top; y < r->rSrc.bottom; ++y) {
    std::memcpy(static_cast<BYTE*>(to->Alloc.pvDriver) + y * to->ulPitch,
                static_cast<const BYTE*>(from->Alloc.pvDriver) + y * from->ulPitch, bytes);
  }
  return S_OK;
}
}

// A texture with its mip chain and memory behind every level.
struct Texture {
  std::deque<SurfRecord> levels;
  std::vector<std::vector<BYTE>> memory;
  std::unique_ptr<TexRecord> tex = std::make_unique<TexRecord>();
  Texture(ULONG width, ULONG height, ULONG count, ULONG caps, const DDPIXELFORMAT& pf) {
    for (ULONG l = 0; l < count; ++l) {
      SurfRecord& s = levels.emplace_back();
      s.cjRecord = sizeof(SurfRecord);
      s.ulRecordKind = SURF_KIND_TEXTURE;
      s.ulCaps = caps;
      s.ulWidth = std::max(width >> l, 1u);
      s.ulHeight = std::max(height >> l, 1u);
      s.PixelFormat = pf;
      s.ulBpp = pf.dwRGBBitCount;
      s.ulFormatCode = 21 + l;  // any code: it must come back
      s.ulPitch = s.ulWidth * s.ulBpp / 8;
      s.ulSize = s.ulSlicePitch = s.ulPitch * s.ulHeight;
      s.ulTileParams = 0x100 + l;
      s.ulKind = (caps & kVidMem) ? PLACEMENT_LOCAL : 0;
      memory.emplace_back(s.ulSize, 0xEE);
      s.Alloc.pvDriver = memory.back().data();
      s.pTexRecord = tex.get();
      s.pChainTop = &levels.front();
      tex->apLevel[l] = &s;
    }
    tex->ulLevelCount = count;
    tex->ulFlags = ((caps & kVidMem) ? TEX_FLAG_VIDMEM : 0) | ((pf.dwFlags & DDPF_ALPHAPIXELS) ? TEX_FLAG_ALPHA : 0);
  }
  SurfRecord* top() { return &levels.front(); }
  ULONG* Pixels(ULONG l) { return reinterpret_cast<ULONG*>(memory[l].data()); }
  ULONG Flags() const { return levels.front().ulSurfFlags2; }
};

// 32-bit levels of flat 4 x 4 blocks in colours that survive 5-6-5 exactly: they encode well and
// their smooth-tile measure is 0, so they pass the pre-test and the post-encode limits.
void FillBlocks(Texture& t, ULONG seed) {
  for (ULONG l = 0; l < t.levels.size(); ++l) {
    SurfRecord& s = t.levels[l];
    for (ULONG y = 0; y < s.ulHeight; ++y) {
      for (ULONG x = 0; x < s.ulWidth; ++x) {
        ULONG h = (x / 4) * 7919u + (y / 4) * 104729u + seed * 31u + l;
        h = h * 2654435761u;
        const ULONG r5 = 4 + (h >> 8) % 24, g6 = 8 + (h >> 16) % 48, b5 = 4 + (h >> 24) % 24;
        const ULONG r = r5 << 3 | r5 >> 2, g = g6 << 2 | g6 >> 4, b = b5 << 3 | b5 >> 2;
        t.Pixels(l)[y * s.ulWidth + x] = 0xFF000000 | r << 16 | g << 8 | b;
      }
    }
  }
}

// Independent noise in every texel: no smooth tile (the pre-test passes) and no good fit.
void FillNoise(Texture& t) {
  ULONG v = 12345;
  for (ULONG l = 0; l < t.levels.size(); ++l) {
    for (ULONG i = 0; i < t.levels[l].ulWidth * t.levels[l].ulHeight; ++i) {
      v = v * 1103515245u + 12345u;
      t.Pixels(l)[i] = 0xFF000000 | (v >> 8);
    }
  }
}

// A smooth gradient everywhere: the pre-test measure is high.
void FillGradient(Texture& t) {
  SurfRecord& s = t.levels[0];
  for (ULONG y = 0; y < s.ulHeight; ++y) {
    for (ULONG x = 0; x < s.ulWidth; ++x) t.Pixels(0)[y * s.ulWidth + x] = 0xFF000000 | (x * 3) << 16 | (y * 3) << 8 | 64;
  }
}

int ChannelDiff(ULONG a, ULONG b) {
  int worst = 0;
  for (int shift = 0; shift < 24; shift += 8) worst = std::max(worst, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
  return worst;
}

class UploadCompressionTest : public D3dContextFixture {
 protected:
  void SetUp() override {
    D3dContextFixture::SetUp();
    g_seen = &seen;
    HwlDispatchTable& t = device->Hwl;
    t.pfnUploadFromSysMem = reinterpret_cast<PFN_HWL_DEVICE_PTR>(&CpuUpload);
    t.cjSurfaceBacking = kBackingBytes;
    t.pfnSurfaceBackingCheck = reinterpret_cast<HwlOp>(&RecordCheck);
    t.pfnSurfaceBackingSwap = reinterpret_cast<HwlOp>(&RecordSwap);
    device->D3d.Caps.MaxTextureWidth = device->D3d.Caps.MaxTextureHeight = 512;
    Setting(SET_tcflag) = 0x5007;  // content rule, 32 and 16 bits, quality 0, budget 5 x 20
    ASSERT_NE(g_pfnDxtEncodeBlock, nullptr);
    baseline = LiveAllocations();
  }
  void TearDown() override {
    g_seen = nullptr;
    D3dContextFixture::TearDown();
  }
  ULONG Enter(Texture& t) {
    const ULONG handle = nextHandle++;
    t.top()->ulHandle = handle;
    EXPECT_TRUE(bHandleTableSet(static_cast<SurfHandleNode*>(ctx->pSurfNode), handle, t.top()));
    return handle;
  }
  // Op 38 {destination, source, x, y, rectangle, flags}.
  HRESULT TexBlt(Texture& src, Texture& dst, LONG x, LONG y, RECTL r) {
    std::vector<ULONG> w = {38u | 1u << 16, dst.top()->ulHandle, src.top()->ulHandle, ULONG(x), ULONG(y),
                            ULONG(r.left), ULONG(r.top), ULONG(r.right), ULONG(r.bottom), 0};
    BYTE* begin = reinterpret_cast<BYTE*>(w.data());
    BYTE* current = begin;
    return dDp2Parse(ctx, &current, begin + w.size() * 4, nullptr);
  }
  HRESULT Upload(Texture& src, Texture& dst) {
    return TexBlt(src, dst, 0, 0, {0, 0, LONG(src.top()->ulWidth), LONG(src.top()->ulHeight)});
  }
  Seen seen;
  ULONG nextHandle = 1;
  size_t baseline = 0;
};

TEST_F(UploadCompressionTest, OnlyPowerOfTwoRgbTexturesOfAtLeast64QualifyAndTheScratchBufferIsMadeOnce) {
  struct Row {
    const char* what;
    ULONG width, height, caps, caps2, caps3;
    const DDPIXELFORMAT* format;
    ULONG tcflag;
    BOOL forced;
    bool eligible;
  } rows[] = {
      {"64 x 64", 64, 64, kVidMem, 0, 0, &kX888, 0x5007, FALSE, true},
      {"63 x 256", 63, 256, kVidMem, 0, 0, &kX888, 0x5007, FALSE, false},
      {"256 x 32", 256, 32, kVidMem, 0, 0, &kX888, 0x5007, FALSE, false},
      {"96 x 64", 96, 64, kVidMem, 0, 0, &kX888, 0x5007, FALSE, false},
      {"render target", 64, 64, kVidMem | kTarget, 0, 0, &kX888, 0x5007, FALSE, false},
      {"cube map", 64, 64, kVidMem, 0x200, 0, &kX888, 0x5007, FALSE, false},
      {"mips on request", 64, 64, kVidMem, 0, 0x800, &kX888, 0x5007, FALSE, false},
      {"16 bits", 64, 64, kVidMem, 0, 0, &k565, 0x5007, FALSE, true},
      {"16 bits not allowed", 64, 64, kVidMem, 0, 0, &k565, 0x5003, FALSE, false},
      {"32 bits not allowed", 64, 64, kVidMem, 0, 0, &kX888, 0x5005, FALSE, false},
      {"32 bits not allowed, forced", 64, 64, kVidMem, 0, 0, &kX888, 0x5005, TRUE, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Setting(SET_tcflag) = r.tcflag;
    Texture t(r.width, r.height, 1, r.caps, *r.format);
    t.top()->ulCaps2 = r.caps2, t.top()->ulCaps3 = r.caps3;
    EXPECT_EQ(bTexCompressEligible(ctx, r.forced, t.top()) != FALSE, r.eligible);
    // Refused for good, or free to go on.
    EXPECT_EQ((t.Flags() & SURF_FLAG2_COMPRESS_DONE) != 0, !r.eligible);
  }
  EXPECT_EQ(device->D3d.ulCompressScratchBytes, 512u * 512u);
  EXPECT_EQ(LiveAllocations(), baseline + 1);
  // A format that is not RGB, 8 bits, or a layer without slot 55 or a backing size never qualifies.
  Setting(SET_tcflag) = 0x5007;
  Texture eight(64, 64, 1, kVidMem, Format(8, 0xE0, 0x1C, 0x3, 0));
  EXPECT_FALSE(bTexCompressEligible(ctx, TRUE, eight.top()));
  DDPIXELFORMAT notRgb = kX888;
  notRgb.dwFlags &= ~DDPF_RGB;
  Texture other(64, 64, 1, kVidMem, notRgb);
  EXPECT_FALSE(bTexCompressEligible(ctx, TRUE, other.top()));
  Texture fine(64, 64, 1, kVidMem, kX888);
  device->Hwl.cjSurfaceBacking = 0;
  EXPECT_FALSE(bTexCompressEligible(ctx, TRUE, fine.top()));
  device->Hwl.cjSurfaceBacking = kBackingBytes;
  device->Hwl.pfnSurfaceBackingCheck = nullptr;
  EXPECT_FALSE(bTexCompressEligible(ctx, TRUE, fine.top()));
}

TEST_F(UploadCompressionTest, EachFormatGetsItsBlocksAndSwitchingBackRestoresEveryLevel) {
  struct Row {
    const DDPIXELFORMAT* format;
    ULONG fourcc;
  } rows[] = {{&kX888, FOURCC_DXT1}, {&k565, FOURCC_DXT1}, {&k8888, FOURCC_DXT5}, {&k4444, FOURCC_DXT3}, {&k1555, FOURCC_DXT3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fourcc);
    seen = {};
    Texture t(128, 64, 3, kVidMem, *r.format);
    Texture before(128, 64, 3, kVidMem, *r.format);
    vTexSwitchToCompressed(ctx, t.top());
    for (ULONG l = 0; l < 3; ++l) {
      const SurfRecord& s = t.levels[l];
      EXPECT_EQ(s.PixelFormat.dwFlags, ULONG(DDPF_FOURCC));
      EXPECT_EQ(s.PixelFormat.dwFourCC, r.fourcc);
      EXPECT_EQ(s.PixelFormat.dwRGBBitCount, 0u);
      EXPECT_EQ(s.ulFormatCode, r.fourcc);
      EXPECT_TRUE(s.ulSurfFlags2 & SURF_FLAG2_COMPRESSED);
      EXPECT_NE(t.tex->apBacking[l], nullptr);
    }
    ASSERT_EQ(seen.checks.size(), 1u);
    EXPECT_EQ(seen.checks[0], t.top());
    EXPECT_EQ(seen.checkFourcc[0], r.fourcc);
    EXPECT_EQ(LiveAllocations(), baseline + 3);
    // What the layer changes while the levels are compressed is put back.
    for (SurfRecord& s : t.levels) s.ulPitch = 7, s.ulSize = 9, s.ulTileParams = 0, s.ullSurfGpuAddr = 0x1234;
    EXPECT_TRUE(bSurfSwapBacking(device, t.top(), FALSE));
    ASSERT_EQ(seen.swaps.size(), 1u);
    for (ULONG l = 0; l < 3; ++l) {
      const SurfRecord& s = t.levels[l];
      const SurfRecord& b = before.levels[l];
      EXPECT_EQ(std::memcmp(&s.PixelFormat, &b.PixelFormat, sizeof(DDPIXELFORMAT)), 0);
      EXPECT_EQ(s.ulFormatCode, b.ulFormatCode);
      EXPECT_EQ(s.ulPitch, b.ulPitch);
      EXPECT_EQ(s.ulSize, b.ulSize);
      EXPECT_EQ(s.ulTileParams, b.ulTileParams);
      EXPECT_EQ(s.ullSurfGpuAddr, 0u);
      EXPECT_FALSE(s.ulSurfFlags2 & (SURF_FLAG2_COMPRESSED | SURF_FLAG2_PRETEST_RAN));
    }
    EXPECT_EQ(LiveAllocations(), baseline);
    // An uncompressed texture has nothing to switch back.
    EXPECT_TRUE(bSurfSwapBacking(device, t.top(), TRUE));
    EXPECT_EQ(seen.swaps.size(), 1u);
  }
}

TEST_F(UploadCompressionTest, ALevelWithoutABackingRecordLeavesTheTextureUncompressedAndDecided) {
  Texture t(64, 64, 3, kVidMem, kX888);
  EngTestFailAllocation(kTag, 1);  // level 0 gets its record, level 1 does not
  vTexSwitchToCompressed(ctx, t.top());
  EngTestClearAllocationFailure();
  for (const SurfRecord& s : t.levels) {
    EXPECT_FALSE(s.ulSurfFlags2 & SURF_FLAG2_COMPRESSED);
    EXPECT_EQ(std::memcmp(&s.PixelFormat, &kX888, sizeof(DDPIXELFORMAT)), 0);
  }
  EXPECT_TRUE(t.Flags() & SURF_FLAG2_COMPRESS_DONE);
  EXPECT_TRUE(seen.checks.empty());
  EXPECT_EQ(LiveAllocations(), baseline);
}

TEST_F(UploadCompressionTest, ReleasingACompressedTextureFreesItsBackingRecords) {
  Texture t(64, 64, 3, kVidMem, kX888);
  auto* record = static_cast<TexRecord*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(TexRecord), kTag));
  ASSERT_NE(record, nullptr);
  *record = *t.tex;
  for (SurfRecord& s : t.levels) s.pTexRecord = record;
  vTexSwitchToCompressed(ctx, t.top());
  ASSERT_TRUE(t.Flags() & SURF_FLAG2_COMPRESSED);
  EXPECT_EQ(LiveAllocations(), baseline + 4);
  vTexRecordRelease(nullptr, t.top());
  EXPECT_EQ(LiveAllocations(), baseline);
}

TEST_F(UploadCompressionTest, AWholeUploadSendsBlocksAndAPartialOneDecodesTheOldContentFirst) {
  Texture src(64, 64, 2, kSysMem, kX888), dst(64, 64, 2, kVidMem, kX888), patch(64, 64, 2, kSysMem, kX888);
  FillBlocks(src, 1);
  FillBlocks(patch, 2);
  Enter(src), Enter(dst), Enter(patch);
  const size_t live = LiveAllocations();
  // A first upload of part of the texture leaves the rest as it is, uncompressed and undecided.
  ASSERT_EQ(TexBlt(src, dst, 4, 0, {0, 0, 60, 64}), S_OK);
  EXPECT_TRUE(seen.checks.empty());
  EXPECT_EQ(dst.Flags() & 0xE, 0u);
  seen = {};
  ASSERT_EQ(Upload(src, dst), S_OK);
  ASSERT_EQ(seen.checks.size(), 1u);
  EXPECT_EQ(device->D3d.ulCompressedTextures, 1u);
  EXPECT_EQ(dst.Flags() & 0xE, SURF_FLAG2_COMPRESSED | SURF_FLAG2_COMPRESS_DONE | SURF_FLAG2_PRETEST_RAN);
  ASSERT_EQ(seen.uploads.size(), 2u);
  for (ULONG l = 0; l < 2; ++l) {
    const DdUploadRequest& u = seen.uploads[l];
    const ULONG blocksWide = (64 >> l) / 4;
    EXPECT_EQ(u.ulBpp, 8u);
    EXPECT_EQ(u.ulSrcPitch, 8 * blocksWide);
    EXPECT_EQ(u.ulWidth, 8 * blocksWide);
    EXPECT_EQ(u.ulHeight, blocksWide);
    EXPECT_EQ(u.ulD3dFormat, FOURCC_DXT1);
    EXPECT_EQ(u.pbSrc, device->D3d.pbCompressScratch);
  }
  // A flat block has equal ends and every index 1.
  EXPECT_EQ(seen.uploadFirstWord[0] & 0xFFFF, seen.uploadFirstWord[0] >> 16);

  // A 16 x 16 rectangle in the corner: the texture goes back to its own format with the old content
  // decoded into it, then the rectangle arrives.
  // Stage 2 of the owner samples the texture: it reads it anew in its own format.
  dst.top()->pOwnerContext = ctx;
  ctx->aulSampler[2][SS_HANDLE] = dst.top()->ulHandle;
  ctx->ulSamplerDirtyMask = ctx->aulSamplerDirty[2] = 0;
  seen = {};
  ASSERT_EQ(TexBlt(patch, dst, 0, 0, {0, 0, 16, 16}), S_OK);
  ASSERT_EQ(seen.swaps.size(), 1u);
  EXPECT_EQ(ctx->ulSamplerDirtyMask, 1u << 2);
  EXPECT_EQ(ctx->aulSamplerDirty[2], 1u);
  EXPECT_TRUE(seen.checks.empty());
  EXPECT_EQ(dst.Flags() & 0xE, SURF_FLAG2_COMPRESS_DONE);
  EXPECT_EQ(dst.top()->PixelFormat.dwRGBBitCount, 32u);
  EXPECT_EQ(seen.uploads.at(0).ulBpp, 32u);
  for (ULONG l = 0; l < 2; ++l) {
    const ULONG w = 64 >> l, edge = 16 >> l;
    int worst = 0;
    for (ULONG y = 0; y < w; ++y) {
      for (ULONG x = 0; x < w; ++x) {
        const ULONG got = dst.Pixels(l)[y * w + x] & 0xFFFFFF;
        const bool inside = x < edge && y < edge;
        const ULONG want = (inside ? patch : src).Pixels(l)[y * w + x] & 0xFFFFFF;
        if (inside) {
          EXPECT_EQ(got, want) << l << " " << x << "," << y;
        } else {
          worst = std::max(worst, ChannelDiff(got, want));
        }
      }
    }
    EXPECT_LE(worst, 2) << "level " << l;
  }
  EXPECT_EQ(LiveAllocations(), live + 1);  // the scratch buffer alone
}

// Levels in video memory the CPU cannot reach are decoded into one system buffer and uploaded from
// it; when reading a level fails part-way, the levels decoded before it still go up, and so do the rest.
TEST_F(UploadCompressionTest, AnInvisibleTextureUploadsEveryLevelAfterKeepingStopsPartWay) {
  Texture src(64, 64, 3, kSysMem, kX888), dst(64, 64, 3, kVidMem, kX888);
  FillBlocks(src, 3);
  Enter(src), Enter(dst);
  ASSERT_EQ(Upload(src, dst), S_OK);
  ASSERT_TRUE(dst.Flags() & SURF_FLAG2_COMPRESSED);
  for (SurfRecord& s : dst.levels) s.ulKind = PLACEMENT_LOCAL_INVISIBLE;
  ObjPool pool{};
  vPoolInit(FALSE, sizeof(SurfRecord), &pool, 0);
  device->pSurfPool = &pool;
  HwlDispatchTable& t = device->Hwl;
  t.pfnSurfaceCreate = BlockSurfaceCreate;
  t.pfnSurfaceFinish = BlockSurfaceFinish;
  t.pfnSurfaceDestroy = BlockSurfaceDestroy;
  t.pfnBlt = reinterpret_cast<PFN_HWL_DEVICE_PTR>(&RowCopy);
  g_internalCreates = 0;
  seen = {};
  // Levels are read from the last: level 2 is read, level 1's internal surface is refused.
  EXPECT_TRUE(bSurfSwapBacking(device, dst.top(), TRUE));
  EXPECT_EQ(g_internalCreates, 2u);
  ASSERT_EQ(seen.uploads.size(), 3u);
  for (ULONG l = 0; l < 3; ++l) {
    const DdUploadRequest& u = seen.uploads[l];
    EXPECT_EQ(u.pDst, &dst.levels[l]);
    EXPECT_EQ(u.ulBpp, 32u);
    EXPECT_EQ(u.ulWidth, 64u >> l);
  }
  const ULONG w = 16;
  int worst = 0;
  for (ULONG i = 0; i < w * w; ++i) worst = std::max(worst, ChannelDiff(dst.Pixels(2)[i], src.Pixels(2)[i]));
  EXPECT_LE(worst, 2) << "level 2 was decoded before keeping stopped";
  EXPECT_EQ(dst.Flags() & SURF_FLAG2_COMPRESSED, 0u);
  EXPECT_EQ(pool.ulCount, 0u) << "the internal surface went";
  device->pSurfPool = nullptr;
  vPoolDestroy(&pool);
}

// A DirectDraw blit of a compressed texture sees it in its own format with its content.
TEST_F(UploadCompressionTest, ADirectDrawBlitSwitchesBothSurfacesBackWithTheirTexels) {
  Texture src(64, 64, 1, kSysMem, kX888), dst(64, 64, 1, kVidMem, kX888), other(64, 64, 1, kVidMem, kX888);
  FillBlocks(src, 4);
  Enter(src), Enter(dst), Enter(other);
  ASSERT_EQ(Upload(src, dst), S_OK);
  ASSERT_EQ(Upload(src, other), S_OK);
  ASSERT_TRUE(dst.Flags() & SURF_FLAG2_COMPRESSED);
  ASSERT_TRUE(other.Flags() & SURF_FLAG2_COMPRESSED);
  device->Hwl.pfnBlt = reinterpret_cast<PFN_HWL_DEVICE_PTR>(&RowCopy);
  DD_SURFACE_GLOBAL gFrom{}, gTo{};
  DD_SURFACE_LOCAL lFrom{}, lTo{};
  for (auto [g, l, t] : {std::tuple{&gFrom, &lFrom, &dst}, std::tuple{&gTo, &lTo, &other}}) {
    g->wWidth = g->wHeight = 64;
    g->ddpfSurface = kX888;
    g->dwReserved1 = reinterpret_cast<ULONG_PTR>(t->top());
    l->lpGbl = g;
    l->ddsCaps.dwCaps = DDSCAPS_TEXTURE | DDSCAPS_VIDEOMEMORY;
  }
  seen = {};
  DD_BLTDATA b{};
  b.lpDD = &ddGlobal;
  b.lpDDSrcSurface = &lFrom, b.lpDDDestSurface = &lTo;
  b.rSrc = b.rDest = {0, 0, 64, 64};
  b.dwFlags = DDBLT_ROP;
  b.bltFX.dwROP = 0xCC0020;
  EXPECT_EQ(DdBlt(&b), DWORD{DDHAL_DRIVER_HANDLED});
  EXPECT_EQ(b.ddRVal, S_OK);
  EXPECT_EQ(seen.swaps.size(), 2u);
  for (Texture* t : {&dst, &other}) {
    EXPECT_EQ(t->Flags() & SURF_FLAG2_COMPRESSED, 0u);
    EXPECT_EQ(t->top()->ulBpp, 32u);
    int worst = 0;
    for (ULONG i = 0; i < 64 * 64; ++i) worst = std::max(worst, ChannelDiff(t->Pixels(0)[i], src.Pixels(0)[i]));
    EXPECT_LE(worst, 2);
  }
}

TEST_F(UploadCompressionTest, APreTestAndAnEncodeThatFailDecideDifferently) {
  // A smooth gradient fails the pre-test: nothing is compressed and the texture may be tried again.
  Texture gradient(64, 64, 1, kSysMem, kX888), a(64, 64, 1, kVidMem, kX888);
  FillGradient(gradient);
  Enter(gradient), Enter(a);
  ASSERT_EQ(Upload(gradient, a), S_OK);
  EXPECT_TRUE(seen.checks.empty());
  EXPECT_EQ(a.Flags() & 0xE, SURF_FLAG2_PRETEST_RAN);
  EXPECT_EQ(seen.uploads.at(0).ulBpp, 32u);
  EXPECT_EQ(device->D3d.ulCompressedTextures, 0u);
  // A source that cannot be locked fails the pre-test; one that is not 32 bits needs none.
  Texture locked(64, 64, 1, kSysMem, kX888), sixteen(64, 64, 1, kSysMem, k565);
  FillBlocks(locked, 7);
  EXPECT_TRUE(bTexCompressPretest(locked.top(), device));
  locked.top()->Alloc.pvDriver = nullptr;
  EXPECT_FALSE(bTexCompressPretest(locked.top(), device));
  sixteen.top()->Alloc.pvDriver = nullptr;
  EXPECT_TRUE(bTexCompressPretest(sixteen.top(), device));

  // Noise passes the pre-test but fits no block: the level-0 encode fails, the texture goes back to
  // its own format, is decided, and still counts.
  Texture noise(64, 64, 1, kSysMem, kX888), b(64, 64, 1, kVidMem, kX888);
  FillNoise(noise);
  Enter(noise), Enter(b);
  seen = {};
  ASSERT_EQ(Upload(noise, b), S_OK);
  EXPECT_EQ(seen.checks.size(), 1u);
  EXPECT_EQ(seen.swaps.size(), 1u);
  EXPECT_EQ(b.Flags() & 0xE, SURF_FLAG2_COMPRESS_DONE);
  ASSERT_EQ(seen.uploads.size(), 1u);
  EXPECT_EQ(seen.uploads[0].ulBpp, 32u);
  EXPECT_EQ(std::memcmp(b.Pixels(0), noise.Pixels(0), 64 * 64 * 4), 0);
  EXPECT_EQ(device->D3d.ulCompressedTextures, 1u);

  // Without the pre-test (bit 8) the same noise stays compressed: nothing checks it.
  Setting(SET_tcflag) = 0x5107;
  Texture c(64, 64, 1, kVidMem, kX888);
  Enter(c);
  seen = {};
  ASSERT_EQ(Upload(noise, c), S_OK);
  EXPECT_EQ(c.Flags() & 0xE, SURF_FLAG2_COMPRESSED | SURF_FLAG2_COMPRESS_DONE);
  EXPECT_EQ(seen.uploads.at(0).ulBpp, 8u);
  EXPECT_EQ(device->D3d.ulCompressedTextures, 2u);
}

TEST_F(UploadCompressionTest, TheBudgetRefusesOnlyOnceTheCountExceedsIt) {
  Setting(SET_tcflag) = 0x5107;  // no pre-test, budget 5 x 20 = 100
  Texture src(64, 64, 1, kSysMem, kX888);
  FillBlocks(src, 3);
  Enter(src);
  std::deque<Texture> textures;
  for (ULONG i = 0; i < 102; ++i) {
    Texture& t = textures.emplace_back(64, 64, 1, kVidMem, kX888);
    Enter(t);
    ASSERT_EQ(Upload(src, t), S_OK);
    EXPECT_EQ((t.Flags() & SURF_FLAG2_COMPRESSED) != 0, i < 101) << i;
  }
  EXPECT_EQ(seen.checks.size(), 101u);
  EXPECT_EQ(device->D3d.ulCompressedTextures, 101u);
  // The content rule forces past the budget.
  Texture forcedOne(64, 64, 1, kVidMem, kX888);
  EXPECT_TRUE(bTexCompressEligible(ctx, TRUE, forcedOne.top()));
  // Freeing compressed textures frees their backing records.
  const size_t live = LiveAllocations();
  for (Texture& t : textures) vTexFreeBackings(t.tex.get());
  EXPECT_EQ(live - LiveAllocations(), 101u);
}

TEST_F(UploadCompressionTest, TheContentRuleRecognisesItsTexturesByFingerprint) {
  // Fingerprint of one value v followed by zeros: v, then one more for each repeated zero.
  auto Plant = [](Texture& t, ULONG level, ULONG fingerprint) {
    const ULONG n = t.levels[level].ulWidth * t.levels[level].ulHeight;
    std::memset(t.Pixels(level), 0, n * 4);
    t.Pixels(level)[0] = fingerprint - (n - 2);
  };
  Setting(SET_tcflag) = 0x1;  // the rule alone: no bit depth allowed, no budget
  ctx->ulAppId = 33;
  struct Row {
    ULONG level4, level0;
    ULONG app;
    bool forced;
  } rows[] = {
      {0x00202029, 0x00E5BF2A, 33, true},
      {0x00646457, 0x0070AF15, 33, true},
      {0x00646457, 0x00E5BF2A, 33, false},  // the pairs' order matters
      {0x00202028, 0x00E5BF2A, 33, false},
      {0x00202029, 0x00E5BF2A, 34, false},
  };
  Texture src(512, 512, 10, kSysMem, kX888);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.level4);
    Plant(src, 4, r.level4);
    Plant(src, 0, r.level0);
    ASSERT_EQ(ulTexFingerprint(32, 32, src.memory[4].data(), 128), r.level4);
    ctx->ulAppId = r.app;
    seen = {};
    Texture dst(512, 512, 10, kVidMem, kX888);
    vTexUploadCompressDecide(ctx, src.top(), dst.top(), 0, 0, 0, 0, 512, 512);
    EXPECT_EQ(seen.checks.size(), r.forced ? 1u : 0u);
    EXPECT_EQ((dst.Flags() & SURF_FLAG2_COMPRESSED) != 0, r.forced);
    vTexFreeBackings(dst.tex.get());
  }
}

TEST_F(UploadCompressionTest, ALevelThatCannotBeEncodedNeverSendsBlocks) {
  Setting(SET_tcflag) = 0x5107;
  Texture src(64, 64, 2, kSysMem, kX888), dst(64, 64, 2, kVidMem, kX888);
  FillBlocks(src, 6);
  Enter(src), Enter(dst);
  src.levels[1].Alloc.pvDriver = nullptr;  // level 1 cannot be locked
  EXPECT_EQ(Upload(src, dst), D3DERR_LOCKFAILED);
  // Level 0 went up as blocks and came back decoded; no block of level 1 was sent.
  ASSERT_EQ(seen.uploads.size(), 1u);
  EXPECT_EQ(seen.uploads[0].ulBpp, 8u);
  EXPECT_EQ(seen.swaps.size(), 1u);
  EXPECT_EQ(dst.Flags() & 0xE, SURF_FLAG2_COMPRESS_DONE);
  EXPECT_EQ(dst.levels[1].PixelFormat.dwRGBBitCount, 32u);
  int worst = 0;
  for (ULONG i = 0; i < 64 * 64; ++i) worst = std::max(worst, ChannelDiff(dst.Pixels(0)[i], src.Pixels(0)[i]));
  EXPECT_LE(worst, 2);
}

TEST_F(UploadCompressionTest, TheScratchBufferIsZeroedOnlyAfterItsBlocksWereUploaded) {
  Setting(SET_tcflag) = 0x510F;  // bit 3: zero the scratch buffer after each level
  Texture src(64, 64, 1, kSysMem, kX888), dst(64, 64, 1, kVidMem, kX888);
  FillBlocks(src, 4);
  Enter(src), Enter(dst);
  ASSERT_EQ(Upload(src, dst), S_OK);
  ASSERT_EQ(seen.uploads.size(), 1u);
  EXPECT_NE(seen.uploadFirstWord[0], 0u);
  const BYTE* scratch = device->D3d.pbCompressScratch;
  EXPECT_TRUE(std::all_of(scratch, scratch + 64 * 64 * 4, [](BYTE b) { return b == 0; }));
  // The blocks the layer received decode to the source.
  std::vector<ULONG> back(64 * 64);
  // The fake upload keeps block rows at the level's own pitch.
  vTexDecodeLevel(64, &kX888, 64, dst.memory[0].data(), reinterpret_cast<BYTE*>(back.data()), 256, FOURCC_DXT1, 256);
  int worst = 0;
  for (ULONG i = 0; i < back.size(); ++i) worst = std::max(worst, ChannelDiff(back[i], src.Pixels(0)[i]));
  EXPECT_LE(worst, 2);
}

TEST_F(UploadCompressionTest, CopiesThatAreNotUploadsSwitchBackKeepingWhatTheyDoNotWrite) {
  Setting(SET_tcflag) = 0x5107;
  Texture src(64, 64, 1, kSysMem, kX888), dst(64, 64, 1, kVidMem, kX888), other(64, 64, 1, kVidMem, kX888);
  FillBlocks(src, 5);
  Enter(src), Enter(dst), Enter(other);
  ASSERT_EQ(Upload(src, dst), S_OK);
  ASSERT_TRUE(dst.Flags() & SURF_FLAG2_COMPRESSED);
  // A video-memory copy of one corner into the compressed texture.
  seen = {};
  ASSERT_EQ(TexBlt(other, dst, 0, 0, {0, 0, 8, 8}), S_OK);
  ASSERT_EQ(seen.swaps.size(), 1u);
  EXPECT_FALSE(dst.Flags() & SURF_FLAG2_COMPRESSED);
  int worst = 0;
  for (ULONG i = 0; i < 64 * 64; ++i) {
    if (i % 64 >= 8 || i / 64 >= 8) worst = std::max(worst, ChannelDiff(dst.Pixels(0)[i], src.Pixels(0)[i]));
  }
  EXPECT_LE(worst, 2);
}

// A lock of a mip sub-level switches the whole texture back too: the application reads that level's
// texels under its own format.
TEST_F(UploadCompressionTest, ALockOfAMipLevelSwitchesTheTextureBack) {
  Texture src(64, 64, 2, kSysMem, kX888), dst(64, 64, 2, kVidMem, kX888);
  dst.levels[1].pTexRecord = nullptr;  // as the front end makes them: only the top carries the record
  FillBlocks(src, 5);
  Enter(src), Enter(dst);
  ASSERT_EQ(Upload(src, dst), S_OK);
  ASSERT_TRUE(dst.levels[1].ulSurfFlags2 & SURF_FLAG2_COMPRESSED);
  DD_SURFACE_GLOBAL global{};
  global.dwReserved1 = reinterpret_cast<ULONG_PTR>(&dst.levels[1]);
  global.ddpfSurface = kX888;
  global.lPitch = LONG(dst.levels[1].ulPitch);
  DD_SURFACE_LOCAL local{};
  local.lpGbl = &global;
  DD_LOCKDATA lock{};
  lock.lpDD = &ddGlobal;
  lock.lpDDSurface = &local;
  DdLock(&lock);
  ASSERT_EQ(lock.ddRVal, S_OK);
  EXPECT_FALSE(dst.levels[1].ulSurfFlags2 & SURF_FLAG2_COMPRESSED);
  EXPECT_EQ(dst.levels[1].PixelFormat.dwFourCC, 0u);
  EXPECT_EQ(lock.lpSurfData, static_cast<PVOID>(dst.Pixels(1)));
  int worst = 0;
  for (ULONG i = 0; i < 32 * 32; ++i) {
    const ULONG at = (i / 32) * (dst.levels[1].ulPitch / 4) + i % 32;
    worst = std::max(worst, ChannelDiff(dst.Pixels(1)[at], src.Pixels(1)[at]));
  }
  EXPECT_LE(worst, 2) << "the lock sees the level's texels";
  DD_UNLOCKDATA unlock{};
  unlock.lpDD = &ddGlobal;
  unlock.lpDDSurface = &local;
  DdUnlock(&unlock);
  EXPECT_EQ(unlock.ddRVal, S_OK);
}

TEST_F(UploadCompressionTest, ACpuLockSwitchesTheTextureBackWithItsTexels) {
  Texture src(64, 64, 1, kSysMem, kX888), dst(64, 64, 1, kVidMem, kX888);
  FillBlocks(src, 9);
  Enter(src), Enter(dst);
  ASSERT_EQ(Upload(src, dst), S_OK);
  ASSERT_TRUE(dst.Flags() & SURF_FLAG2_COMPRESSED);
  DD_SURFACE_GLOBAL global{};
  global.dwReserved1 = reinterpret_cast<ULONG_PTR>(dst.top());
  global.ddpfSurface = kX888;
  DD_SURFACE_LOCAL local{};
  local.lpGbl = &global;
  DD_LOCKDATA lock{};
  lock.lpDD = &ddGlobal;
  lock.lpDDSurface = &local;
  seen = {};
  DdLock(&lock);
  EXPECT_EQ(seen.swaps.size(), 1u);
  EXPECT_FALSE(dst.Flags() & SURF_FLAG2_COMPRESSED);
  EXPECT_EQ(dst.top()->PixelFormat.dwFourCC, 0u);
  int worst = 0;
  for (ULONG i = 0; i < 64 * 64; ++i) worst = std::max(worst, ChannelDiff(dst.Pixels(0)[i], src.Pixels(0)[i]));
  EXPECT_LE(worst, 2) << "the lock sees the texels, not the blocks";
  EXPECT_EQ(lock.ddRVal, S_OK);
  EXPECT_EQ(lock.lpSurfData, static_cast<PVOID>(dst.Pixels(0)));
  DD_UNLOCKDATA unlock{};
  unlock.lpDD = &ddGlobal;
  unlock.lpDDSurface = &local;
  DdUnlock(&unlock);
  EXPECT_EQ(unlock.ddRVal, S_OK);
}

}  // namespace
}  // namespace d3dtest

// DrawPrimitives2 surface operations: what reaches the layer's copy, upload, fill, clear and mip slots
// (recorded by fake slots), and the checks of rectangles, boxes and byte ranges before any copy.
#include <bit>

#include "core/blt.h"
#include "core/surf_side.h"
#include "d3d_fixture.h"
#include "dp2_private.h"
#include "hwl/helpers.h"
#include "mgpu/afr.h"
#include "mgpu/app.h"
#include "mgpu/sync.h"

namespace d3dtest {
namespace {

// DirectDraw's caps bits for system memory and video memory.
constexpr ULONG kSysMem = 0x800, kVidMem = 0x4000;

struct Seen {
  std::vector<DdRectRequest> copies;
  std::vector<DdUploadRequest> uploads;
  std::vector<DdFillRequest> fills;
  struct Clear {
    ULONG flags, colour, stencil;
    FLOAT depth;
    std::vector<RECTL> rects;
  };
  std::vector<Clear> clears;
  std::vector<HwSurfaceCopyRequest> mips;
  std::vector<ULONG> masks;  // the GPU mask on top of the stack at each call
};
// The fake slots are plain functions that capture nothing, so they reach the running test's log
// through this pointer. It is set in SetUp and cleared in TearDown.
Seen* g_seen = nullptr;
void SeeMask(const DeviceRecord* device) {
  const GpuMaskStack& m = device->MaskStack;
  // A depth of -1 means that the stack is empty, which is logged as mask 0.
  g_seen->masks.push_back(m.lDepth >= 0 ? m.aulEntry[m.lDepth] : 0);
}

extern "C" {
LONG APIENTRY FakeBlt(DeviceRecord* device, PVOID r) {
  SeeMask(device);
  // The request is copied because it is read after the call that passed it has returned.
  g_seen->copies.push_back(*static_cast<DdRectRequest*>(r));
  return S_OK;
}
LONG APIENTRY FakeUpload(DeviceRecord* device, PVOID r) {
  SeeMask(device);
  g_seen->uploads.push_back(*static_cast<DdUploadRequest*>(r));
  return S_OK;
}
LONG APIENTRY FakeFill(DeviceRecord* device, PVOID r) {
  SeeMask(device);
  g_seen->fills.push_back(*static_cast<DdFillRequest*>(r));
  return S_OK;
}
HRESULT APIENTRY FakeClear(D3dContext* ctx, ULONG flags, ULONG colour, FLOAT depth, ULONG stencil, const RECTL* rects,
                           ULONG count) {
  SeeMask(ctx->pDevice);
  // The rectangles are copied out of the caller's array for the same reason, so the test can
  // compare them later.
  g_seen->clears.push_back({flags, colour, stencil, depth, std::vector<RECTL>(rects, rects + count)});
  return S_OK;
}
// Answers 1 whenever it is asked, so a wait for the flip never sees it finish.
HRESULT APIENTRY FlipNeverDone(DeviceRecord*, SurfRecord*, ULONG) { return 1; }
HRESULT APIENTRY FakeSurfaceCopy(DeviceRecord* device, HwSurfaceCopyRequest* r) {
  SeeMask(device);
  g_seen->mips.push_back(*r);
  return S_OK;
}
}

// A surface or a texture with its mip chain, entered in the local's table under a handle.
struct Chain {
  // A deque, since tex and pChainTop keep the addresses of levels while more of them are added.
  std::deque<SurfRecord> levels;
  TexRecord tex{};
  Chain(ULONG width, ULONG height, ULONG count, ULONG caps, ULONG slices = 1) {
    for (ULONG l = 0; l < count; ++l) {
      SurfRecord& s = levels.emplace_back();
      s.cjRecord = sizeof(SurfRecord);
      s.ulRecordKind = SURF_KIND_TEXTURE;
      s.ulCaps = caps;
      // Each dimension halves per level and stops at 1, so 64 x 16 has 8 x 2 at level 3 and 2 x 1
      // at level 5.
      s.ulWidth = std::max(width >> l, 1u);
      s.ulHeight = std::max(height >> l, 1u);
      s.ulSlices = std::max(slices >> l, 1u);
      s.ulBpp = 32;
      s.ulPitch = s.ulWidth * 4;
      s.ulSlicePitch = s.ulPitch * s.ulHeight;
      // The levels point at this object's own texture record, so a chain must stay where it was
      // built.
      s.pTexRecord = &tex;
      s.pChainTop = &levels.front();
      tex.apLevel[l] = &s;
    }
    tex.ulLevelCount = count;
    // The texture record repeats the memory kind of the caps. More than one slice also makes it a
    // volume.
    tex.ulFlags = (caps & kVidMem) ? TEX_FLAG_VIDMEM : 0;
    if (slices > 1) tex.ulFlags |= TEX_FLAG_VOLUME;
  }
  SurfRecord* top() { return &levels.front(); }
  SurfRecord* level(ULONG l) { return &levels[l]; }
  void Fourcc(ULONG f) {
    for (SurfRecord& s : levels) s.PixelFormat.dwFlags = DDPF_FOURCC, s.PixelFormat.dwFourCC = f;
  }
};

class Words {
 public:
  // A command starts with one dword: the operation in the low byte and the record count in the
  // upper 16 bits. The records follow as plain dwords.
  void Header(BYTE op, WORD count) { w_.push_back(op | ULONG{count} << 16); }
  void Word(ULONG v) { w_.push_back(v); }
  void Rect(LONG l, LONG t, LONG r, LONG b) { Word(ULONG(l)), Word(ULONG(t)), Word(ULONG(r)), Word(ULONG(b)); }
  std::vector<ULONG>& words() { return w_; }

 private:
  std::vector<ULONG> w_;
};

class D3dSurfaceOpTest : public D3dContextFixture {
 protected:
  void SetUp() override {
    D3dContextFixture::SetUp();
    // The log is in place before the slots are, as every fake slot writes through the pointer.
    g_seen = &seen;
    HwlDispatchTable& t = device->Hwl;
    t.pfnBlt = reinterpret_cast<PFN_HWL_DEVICE_PTR>(&FakeBlt);
    t.pfnUploadFromSysMem = reinterpret_cast<PFN_HWL_DEVICE_PTR>(&FakeUpload);
    t.pfnColorFill = reinterpret_cast<PFN_HWL_DEVICE_PTR>(&FakeFill);
    t.pfnClear = reinterpret_cast<HwlOp>(&FakeClear);
    t.pfnSurfaceCopy = reinterpret_cast<HwlOp>(&FakeSurfaceCopy);
  }
  void TearDown() override {
    g_seen = nullptr;
    D3dContextFixture::TearDown();
  }
  void Enter(ULONG handle, SurfRecord* s) {
    // The surface and the table both have to know the handle. The assertion leaves just this
    // helper when it fails, not the calling test.
    s->ulHandle = handle;
    ASSERT_TRUE(bHandleTableSet(static_cast<SurfHandleNode*>(ctx->pSurfNode), handle, s));
  }
  HRESULT Run(Words& c) {
    BYTE* begin = reinterpret_cast<BYTE*>(c.words().data());
    BYTE* current = begin;
    // The parser gets the start and the end of the words in bytes and moves its own pointer
    // forward. The words stay as they are, so one command can be run several times.
    return dDp2Parse(ctx, &current, begin + c.words().size() * 4, nullptr);
  }
  // Op 81 {source, rectangle, level, destination, rectangle, level, flags}.
  HRESULT Blt(ULONG src, RECTL s, ULONG dst, RECTL d, ULONG flags, BYTE op = 81) {
    Words c;
    c.Header(op, 1);
    // The third field is the source level. Here and for the destination it is 0, so these blits
    // work on the top levels.
    c.Word(src), c.Rect(s.left, s.top, s.right, s.bottom), c.Word(0);
    c.Word(dst), c.Rect(d.left, d.top, d.right, d.bottom), c.Word(0);
    c.Word(flags);
    return Run(c);
  }
  Seen seen;
};

TEST_F(D3dSurfaceOpTest, BlitsChooseUploadCopyAndFilter) {
  std::vector<ULONG> pixels(64 * 64);
  Chain sys(64, 64, 1, kSysMem), vid(64, 64, 1, kVidMem), vidSmall(32, 32, 1, kVidMem), sysDst(64, 64, 1, kSysMem);
  // Only the upload source gets pixels, since the fake slots never touch the memory of the others.
  sys.top()->Alloc.pvDriver = pixels.data();
  Enter(1, sys.top()), Enter(2, vid.top()), Enter(3, vidSmall.top()), Enter(4, sysDst.top());
  const RECTL whole{0, 0, 64, 64}, half{0, 0, 32, 32};
  // The last column is read as the stretch mark of an upload or the filter of a copy. Sizes decide
  // it when the flags are 0: 64 x 64 onto 32 x 32 stretches. Flag 2 asks for linear even where
  // both rectangles are 32 x 32, and with flags 3, which set both bits, point is taken.
  struct Case {
    const char* name;
    ULONG src;
    RECTL s;
    ULONG dst;
    RECTL d;
    ULONG flags;
    size_t uploads, copies;
    ULONG stretchOrFilter;
  } cases[] = {
      {"upload of another size stretches", 1, whole, 3, half, 0, 1, 0, 1},
      {"upload of the same size", 1, whole, 2, whole, 0, 1, 0, 0},
      {"into system memory: nothing", 2, whole, 4, whole, 0, 0, 0, 0},
      {"copy of the same size: no filter", 2, whole, 2, whole, 0, 0, 1, RECT_FILTER_NONE},
      {"copy of another size: linear", 2, whole, 3, half, 0, 0, 1, RECT_FILTER_STRETCH},
      {"flag 2 forces linear", 2, half, 3, half, 2, 0, 1, RECT_FILTER_STRETCH},
      {"flags 3: point wins", 2, whole, 3, half, 3, 0, 1, RECT_FILTER_STAGED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The log is emptied for each case, so index 0 below is this case's own request.
    seen = {};
    ASSERT_EQ(Blt(k.src, k.s, k.dst, k.d, k.flags), S_OK);
    ASSERT_EQ(seen.uploads.size(), k.uploads);
    ASSERT_EQ(seen.copies.size(), k.copies);
    if (k.uploads) {
      // For an upload the stretch mark travels in ulReserved.
      EXPECT_EQ(seen.uploads[0].ulReserved, k.stretchOrFilter);
    }
    if (k.copies) {
      EXPECT_EQ(seen.copies[0].ulFilter, k.stretchOrFilter);
      EXPECT_EQ(seen.copies[0].ulRop, ROP_SRCCOPY);
      EXPECT_EQ(seen.copies[0].ulFlags, 0x10000u);
    }
  }
  // Op 96 is taken with flags 0 whatever its record says.
  seen = {};
  // Flags of 1 would ask for point on op 81. Op 96 drops them, so the differing sizes choose
  // linear.
  ASSERT_EQ(Blt(2, whole, 3, half, 1, 96), S_OK);
  ASSERT_EQ(seen.copies.size(), 1u);
  EXPECT_EQ(seen.copies[0].ulFilter, RECT_FILTER_STRETCH);
}

TEST_F(D3dSurfaceOpTest, BlitRectanglesAreCheckedAgainstTheirSurfaces) {
  Chain a(64, 64, 1, kVidMem), b(32, 32, 1, kVidMem), cmd(16, 16, 1, kVidMem);
  // A surface of this format takes commands, not pixels, and a blit onto it answers S_OK without a
  // copy.
  cmd.Fourcc(MakeFourcc('Z', 'Y', 'N', 'C'));
  Enter(1, a.top()), Enter(2, b.top()), Enter(3, cmd.top());
  // Each bad rectangle breaks one edge: 20 + 16 = 36 runs past a width of 32, and a bottom of 33
  // past a height of 32. In the last case the source is far too large, yet the command surface is
  // recognised before the rectangles are checked.
  struct Case {
    const char* name;
    ULONG src;
    RECTL s;
    ULONG dst;
    RECTL d;
    HRESULT want;
  } cases[] = {
      {"destination past the right edge", 1, {0, 0, 16, 16}, 2, {20, 0, 36, 16}, E_INVALIDARG},
      {"destination above the top", 1, {0, 0, 16, 16}, 2, {0, -1, 16, 15}, E_INVALIDARG},
      {"source past the bottom", 2, {0, 0, 16, 33}, 1, {0, 0, 16, 33}, E_INVALIDARG},
      {"inverted source", 1, {16, 0, 0, 16}, 2, {0, 0, 16, 16}, E_INVALIDARG},
      {"unknown handle", 9, {0, 0, 1, 1}, 2, {0, 0, 1, 1}, E_INVALIDARG},
      {"command surface: skipped", 1, {0, 0, 100, 100}, 3, {0, 0, 1, 1}, S_OK},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    seen = {};
    EXPECT_EQ(Blt(k.src, k.s, k.dst, k.d, 0), k.want);
    // Whatever the answer, none of these cases may reach the copy slot.
    EXPECT_TRUE(seen.copies.empty());
  }
}

TEST_F(D3dSurfaceOpTest, OnePixelPackedYuvBlitCopiesTwoPixels) {
  // One pixel wide, which is half of what this format can address: two neighbouring pixels share
  // one 4-byte group. Both rectangles therefore have to be widened to 2.
  Chain a(1, 8, 1, kVidMem), b(1, 8, 1, kVidMem);
  a.Fourcc(MakeFourcc('Y', 'U', 'Y', '2'));
  b.Fourcc(MakeFourcc('Y', 'U', 'Y', '2'));
  Enter(1, a.top()), Enter(2, b.top());
  ASSERT_EQ(Blt(1, {0, 0, 1, 8}, 2, {0, 0, 1, 8}, 0), S_OK);
  ASSERT_EQ(seen.copies.size(), 1u);
  EXPECT_EQ(seen.copies[0].rDst.right - seen.copies[0].rDst.left, 2);
  EXPECT_EQ(seen.copies[0].rSrc.right - seen.copies[0].rSrc.left, 2);
}

TEST_F(D3dSurfaceOpTest, TextureBlitCopiesMatchingLevelsOfTwoChains) {
  Chain big(256, 256, 9, kVidMem), small(64, 64, 7, kVidMem);
  Enter(1, big.top()), Enter(2, small.top());
  Words c;
  c.Header(38, 1);
  // The record holds the destination handle, the source handle and the destination point; the
  // source rectangle and the flags come next.
  c.Word(2), c.Word(1), c.Word(0), c.Word(0);
  c.Rect(0, 0, 256, 256);
  c.Word(0);
  ASSERT_EQ(Run(c), S_OK);
  // Levels are paired by size. The 256-wide chain is 64 wide at level 2, so source level j + 2
  // goes to destination level j for the seven levels of the smaller chain.
  ASSERT_EQ(seen.copies.size(), 7u);
  for (ULONG j = 0; j < 7; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(seen.copies[j].pSrc, big.level(j + 2));
    EXPECT_EQ(seen.copies[j].pDst, small.level(j));
    EXPECT_EQ(seen.copies[j].rDst.right, LONG(64 >> j));
  }
  // A destination point that pushes the copy out of the destination copies nothing.
  seen = {};
  Words out;
  out.Header(38, 1);
  // The point x = 200 lies beyond the destination's width of 64.
  out.Word(2), out.Word(1), out.Word(200), out.Word(0);
  out.Rect(0, 0, 256, 256);
  out.Word(0);
  EXPECT_EQ(Run(out), E_INVALIDARG);
  EXPECT_TRUE(seen.copies.empty());
  // Profiling bits 31 of "HwProfiling" and 22 of "HwTProfiling" leave uploads out.
  Setting(SET_HwProfiling) = 0x80000000;
  Setting(SET_HwTProfiling) = 0x400000;
  ASSERT_EQ(Run(c), S_OK);
  EXPECT_TRUE(seen.copies.empty());
  Setting(SET_HwProfiling) = Setting(SET_HwTProfiling) = 0;
  // Destination handle 0 does nothing.
  Words none;
  none.Header(38, 1);
  // One whole record of op 38 is nine dwords: two handles, a point of two, a rectangle of four and
  // the flags.
  for (ULONG i = 0; i < 9; ++i) none.Word(0);
  EXPECT_EQ(Run(none), S_OK);
}

// Op 38: the whole of a 64 x 64 system-memory chain into a video-memory one.
struct Upload {
  Chain sys{64, 64, 7, kSysMem}, vid{64, 64, 7, kVidMem};
  std::vector<ULONG> pixels = std::vector<ULONG>(64 * 64 * 2);
  Upload() {
    // All levels share one block. The top level needs 64 * 64 dwords, so the smaller ones fit as
    // well.
    for (SurfRecord& s : sys.levels) s.Alloc.pvDriver = pixels.data();
  }
  static Words Command(LONG right, LONG bottom) {
    // Destination handle 2 and source handle 1 are fixed, so each test must enter its chains under
    // those two.
    Words c;
    c.Header(38, 1);
    c.Word(2), c.Word(1), c.Word(0), c.Word(0);
    c.Rect(0, 0, right, bottom);
    c.Word(0);
    return c;
  }
};

// Content fingerprints: the upload reads the source's first 32 dwords through a CPU lock, so the
// second upload of a 256 x 256 texture holding content table 5 names the application.
TEST_F(D3dSurfaceOpTest, TextureUploadsReadTheirFirstTexelsForTheContentFingerprints) {
  Setting(SET_ESP) = 1;
  Chain sys(256, 256, 1, kSysMem), vid(256, 256, 1, kVidMem);
  std::vector<ULONG> pixels(256 * 256);
  sys.top()->Alloc.pvDriver = pixels.data();
  Enter(1, sys.top()), Enter(2, vid.top());
  Words c = Upload::Command(256, 256);
  // The fingerprint tables are global. They are saved here and put back at the end, so later tests
  // see their own values.
  const AppFingerprints kept = AppFingerprintData;
  // Known values, none of them zero, so the zeroed pixels of the first upload cannot match by
  // chance.
  for (ULONG i = 0; i < 32; ++i) AppFingerprintData.aulContent5[i] = 0x5000 + i;
  ASSERT_EQ(Run(c), S_OK);
  EXPECT_EQ(ctx->ulAppId, 0u) << "the first upload is not examined for this table";
  std::memcpy(pixels.data(), AppFingerprintData.aulContent5, sizeof(AppFingerprintData.aulContent5));
  // The match has to hold although this dword differs, which shows that the comparison ends at
  // index 31.
  pixels[32] = 0xDEADBEEF;  // beyond the 32 dwords compared
  ASSERT_EQ(Run(c), S_OK);
  EXPECT_EQ(ctx->ulAppId, 5u);
  EXPECT_EQ(sys.top()->Alloc.ulLockCount, 0u) << "the lock is released again";
  AppFingerprintData = kept;
}

TEST_F(D3dSurfaceOpTest, AFullUploadSetsTheFilterMarksAndDirtiesTheStagesThatSampleIt) {
  Upload u;
  Enter(1, u.sys.top()), Enter(2, u.vid.top());
  // Stage 3 samples the upload's destination. Stage 4 samples handle 7, which no upload here
  // touches, and must stay clean.
  ctx->aulSampler[3][SS_HANDLE] = 2;
  ctx->aulSampler[4][SS_HANDLE] = 7;
  Setting(SET_CCTexDetect) = 2;  // every full upload is uniform
  Setting(SET_SorrelAI) = 1;
  ctx->Settings.ulCMipLevel = 2;
  ctx->Settings.ulMas = 1;  // every chain is consistent
  const ULONG kUniform = 0x20000000, kConsistent = 0x400, kKnown = 0x200;
  // Cleared after the setup, so a bit found later comes from the upload alone.
  ctx->ulSamplerDirtyMask = 0;
  ctx->aulSamplerDirty[3] = ctx->aulSamplerDirty[4] = 0;
  Words full = Upload::Command(64, 64);
  ASSERT_EQ(Run(full), S_OK);
  // A full upload takes one request per level, seven for 64 x 64 down to 1 x 1.
  EXPECT_EQ(seen.uploads.size(), 7u);
  EXPECT_EQ(u.vid.top()->ulSurfFlags2 & (kUniform | kConsistent), kUniform | kConsistent);
  EXPECT_TRUE(u.vid.top()->ulSurfFlags2 & kKnown);
  EXPECT_EQ(ctx->ulSamplerDirtyMask, 1u << 3) << "only the stage sampling the texture";
  EXPECT_EQ(ctx->aulSamplerDirty[3], 1u);

  // The same marks again change nothing; a part of the texture sets no marks.
  ctx->ulSamplerDirtyMask = 0;
  Words part = Upload::Command(32, 32);
  ASSERT_EQ(Run(part), S_OK);
  EXPECT_EQ(ctx->ulSamplerDirtyMask, 0u);
  // The uniform mark of the full upload survives an upload of a part.
  EXPECT_TRUE(u.vid.top()->ulSurfFlags2 & kUniform);

  // Mode 3 takes only textures whose size is not a power of two: the mark goes, the stage is told.
  Setting(SET_CCTexDetect) = 3;
  // 64 is a power of two, so this texture no longer qualifies. Losing a mark changes how it is
  // filtered, so the stage is dirtied just as when the mark was gained.
  ASSERT_EQ(Run(full), S_OK);
  EXPECT_FALSE(u.vid.top()->ulSurfFlags2 & kUniform);
  EXPECT_EQ(ctx->ulSamplerDirtyMask, 1u << 3);

  // Without the settings nothing is marked.
  Setting(SET_SorrelAI) = 0;
  Setting(SET_CCTexDetect) = 2;
  ctx->ulSamplerDirtyMask = 0;
  // The uniform mark went with the mode 3 upload, so this one has nothing to change and dirties no
  // stage.
  ASSERT_EQ(Run(full), S_OK);
  EXPECT_FALSE(u.vid.top()->ulSurfFlags2 & kUniform);
  EXPECT_EQ(ctx->ulSamplerDirtyMask, 0u);
}

TEST_F(D3dSurfaceOpTest, TextureUploadsCountTheirLevelsByTheRectanglesShare) {
  Upload u;
  for (ULONG l = 0; l < 7; ++l) u.vid.level(l)->ulSize = 16384 >> (2 * l);
  Enter(1, u.sys.top()), Enter(2, u.vid.top());
  // Bytes are counted while a capture is running; both fields are set here to start one.
  device->Capture.bOn = 1;
  device->Capture.bContinuous = 1;
  ULONGLONG& counted = device->D3d.ullTextureUploadBytes;
  counted = 0;
  Words full = Upload::Command(64, 64);
  ASSERT_EQ(Run(full), S_OK);
  // The full chain counts 16384 + 8192 + ... + 256 = 32512 bytes.
  const ULONGLONG levels = 16384 + 8192 + 4096 + 2048 + 1024 + 512 + 256;
  EXPECT_EQ(counted, levels);
  // 32 x 32 is a quarter of the area of 64 x 64, so this upload adds 32512 / 4 = 8128.
  Words quarter = Upload::Command(32, 32);
  ASSERT_EQ(Run(quarter), S_OK);
  EXPECT_EQ(counted, levels + levels / 4);
  device->Capture.bOn = 0;
  ASSERT_EQ(Run(full), S_OK);
  EXPECT_EQ(counted, levels + levels / 4) << "outside the capture nothing is counted";
}

TEST_F(D3dSurfaceOpTest, VolumeBlitChecksTheBoxAgainstTheSourceDepth) {
  // Both volumes have four slices of 8 x 8 pixels: a pitch of 32 bytes and a slice pitch of 256.
  Chain src(8, 8, 1, kVidMem, 4), dst(8, 8, 1, kVidMem, 4);
  Enter(1, src.top()), Enter(2, dst.top());
  auto volume = [&](ULONG front, ULONG back, ULONG z) {
    Words c;
    c.Header(63, 1);
    c.Word(2), c.Word(1), c.Word(0), c.Word(0), c.Word(z);
    c.Rect(0, 0, 8, 8);
    c.Word(front), c.Word(back), c.Word(0);
    return Run(c);
  };
  EXPECT_EQ(volume(5, 6, 0), E_INVALIDARG) << "front beyond the source depth";
  EXPECT_EQ(volume(2, 2, 0), E_INVALIDARG) << "empty box";
  // Four slices starting at z = 1 would end at 5, one past the destination's depth of 4.
  EXPECT_EQ(volume(0, 4, 1), E_INVALIDARG) << "slices past the destination";
  EXPECT_TRUE(seen.copies.empty());
  ASSERT_EQ(volume(1, 3, 2), S_OK);
  // The copy is made slice by slice. Source slices 1 and 2 go to slices 2 and 3, so the first
  // request reads at 1 * 256 and writes at 2 * 256.
  ASSERT_EQ(seen.copies.size(), 2u);
  EXPECT_EQ(seen.copies[0].ulSrcOffset, src.top()->ulSlicePitch);
  EXPECT_EQ(seen.copies[0].ulDstOffset, 2 * dst.top()->ulSlicePitch);
  EXPECT_EQ(seen.copies[1].ulSrcOffset, 2 * src.top()->ulSlicePitch);
}

TEST_F(D3dSurfaceOpTest, BufferBlitCopiesOnlyARangeInsideBothBuffers) {
  // Source bytes hold their own index and the destination starts as 0xEE, so each byte shows where
  // it came from or that it was left alone.
  std::vector<BYTE> from(64), to(64, 0xEE);
  for (ULONG i = 0; i < 64; ++i) from[i] = BYTE(i);
  std::vector<BYTE> shadow(64, 0xEE);
  ASSERT_NE(EnterUserBuffer(11, from.data(), 64, 0), nullptr);
  BufRecord* dst = EnterUserBuffer(12, to.data(), 64, 0);
  ASSERT_NE(dst, nullptr);
  // A destination that keeps a system-memory copy gets the bytes there too.
  dst->ulFlags |= BUF_FLAG_SHADOW;
  dst->pbShadow = shadow.data();
  dst->ulShadowBytes = 64;
  auto blt = [&](ULONG srcOffset, ULONG dstOffset, ULONG bytes) {
    Words c;
    c.Header(64, 1);
    // The record gives the destination before the source, for the handles and again for the
    // offsets.
    c.Word(12), c.Word(11), c.Word(dstOffset), c.Word(srcOffset), c.Word(bytes), c.Word(0);
    return Run(c);
  };
  EXPECT_EQ(blt(1, 0, 64), E_INVALIDARG) << "one byte beyond the source";
  // 0xFFFFFFF0 + 0x20 wraps to 0x10, which would look like a range inside the 64 bytes. The end
  // must be checked without the wrap.
  EXPECT_EQ(blt(0, 0xFFFFFFF0, 0x20), E_INVALIDARG) << "an offset that wraps in 32 bits";
  EXPECT_EQ(to, std::vector<BYTE>(64, 0xEE));
  EXPECT_EQ(shadow, std::vector<BYTE>(64, 0xEE));
  // Bytes 3 to 9 go to offsets 10 to 16. Offsets 9 and 17 guard both ends.
  ASSERT_EQ(blt(3, 10, 7), S_OK);
  EXPECT_EQ(shadow[10], 3);
  EXPECT_EQ(shadow[17], 0xEE);
  EXPECT_EQ(to[9], 0xEE);
  EXPECT_EQ(to[10], 3);
  EXPECT_EQ(to[16], 9);
  EXPECT_EQ(to[17], 0xEE);
  // The shadow is a local vector, so the buffer has to let go of it before the fixture cleans up.
  dst->ulFlags &= ~BUF_FLAG_SHADOW;
  dst->pbShadow = nullptr;
}

// Alternate frames on two GPUs, in frame 1 (GPU 1's): the stack's base is the frame's mask 2 and the
// all-GPU mask is 3.
void UseAlternateFrames(DeviceRecord* device) {
  device->ulAfrMode = 1;
  device->ulGpuCount = 2;
  device->ulGpusPerFrame = 1;
  device->ulFrameSlots = 2;
  device->aulFrameMask[0] = 1;
  device->aulFrameMask[1] = 2;
  device->ulFrameIndex = 1;
  // Comes after the masks and the frame are set; the base entry 2 is the mask of frame 1.
  vMgpuStackReset(device, 2);
}
void LeaveAlternateFrames(DeviceRecord* device) {
  device->ulAfrMode = device->ulFrameIndex = 0;
  device->ulGpuCount = 1;
  // Back to an empty stack, as tests on one GPU expect.
  device->MaskStack.lDepth = -1;
}
// True when each mask pushed by an operation was popped again. A mask left behind would steer all
// later commands to the wrong GPUs.
bool StackIsBase(const DeviceRecord* device) { return device->MaskStack.lDepth == 0 && device->MaskStack.aulEntry[0] == 2; }

TEST_F(D3dSurfaceOpTest, AlternateFramesRunEachOperationOnItsGpus) {
  UseAlternateFrames(device);
  std::vector<ULONG> pixels(64 * 64);
  Chain sys(64, 64, 1, kSysMem), src(64, 64, 1, kVidMem), dst(64, 64, 1, kVidMem);
  sys.top()->Alloc.pvDriver = pixels.data();
  Enter(1, sys.top()), Enter(2, src.top()), Enter(3, dst.top());
  SurfRecord* d = dst.top();
  d->ulKind = PLACEMENT_LOCAL;
  const RECTL whole{0, 0, 64, 64};
  // A source texture another GPU wrote (valid on GPU 0 only, this frame is GPU 1's): its kind says
  // whether the copy follows the destination onto every GPU.
  constexpr ULONG kVolume = TEX_FLAG_VIDMEM | TEX_FLAG_VOLUME, kKeyed = TEX_FLAG_VIDMEM | TEX_FLAG_COLOR_KEY;
  // The first columns describe the source and then the destination before the blit. The last two
  // give the mask that the copy must run under and the destination's flags afterwards. A valid
  // mask of 3 means that both GPUs hold the surface and 2 that just this frame's GPU does.
  struct Row {
    const char* name;
    ULONG srcFlags, srcTex, srcCaps, dstFlags, dstValid, dstCaps;
    ULONG wantMask, wantDstFlags;
  } rows[] = {
      {"a destination every GPU holds", 0, TEX_FLAG_VIDMEM, kVidMem, 0, 0x3, kVidMem, 3, 0},
      {"a destination only this GPU holds", 0, TEX_FLAG_VIDMEM, kVidMem, 0, 0x2, kVidMem, 2, 0},
      {"a volume texture stays on this frame's GPU", 0, kVolume, kVidMem, 0, 0x3, kVidMem, 2, 0},
      {"so does a colour-keyed texture", 0, kKeyed, kVidMem, 0, 0x3, kVidMem, 2, 0},
      {"unless it is an offscreen surface", 0, kKeyed, kVidMem | DDSCAPS_OFFSCREENPLAIN, 0, 0x3, kVidMem, 3, 0},
      {"a surface without a texture follows the destination", 0, 0, kVidMem, 0, 0x3, kVidMem, 3, 0},
      {"a one-GPU source onto a one-GPU destination", MGPU_SURF_ONE_GPU, TEX_FLAG_VIDMEM, kVidMem, MGPU_SURF_ONE_GPU,
       0x2, kVidMem, 3, MGPU_SURF_ONE_GPU},
      {"a one-GPU source makes the destination one", MGPU_SURF_ONE_GPU, kVolume, kVidMem, 0, 0x2, kVidMem, 3,
       MGPU_SURF_ONE_GPU},
      {"unless the destination refuses", MGPU_SURF_ONE_GPU, TEX_FLAG_VIDMEM, kVidMem, 0x80000000, 0x2, kVidMem, 3,
       0x80000000},
      {"or is in a flip chain", MGPU_SURF_ONE_GPU, TEX_FLAG_VIDMEM, kVidMem, 0, 0x3, kVidMem | DDSCAPS_FLIP, 2, 0},
  };
  SurfRecord* s = src.top();
  s->ulMgpuValid = 0x1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    seen.masks.clear();
    s->ulMgpuFlags = r.srcFlags;
    src.tex.ulFlags = r.srcTex;
    // A row with no texture flags stands for a plain surface, which has no texture record at all.
    s->pTexRecord = r.srcTex ? &src.tex : nullptr;
    s->ulCaps = r.srcCaps;
    d->ulMgpuFlags = r.dstFlags;
    d->ulMgpuValid = r.dstValid;
    d->ulCaps = r.dstCaps;
    ASSERT_EQ(Blt(2, whole, 3, whole, 0), S_OK);
    // Comparing the whole list also checks that the blit made one call and no more.
    EXPECT_EQ(seen.masks, std::vector<ULONG>{r.wantMask});
    EXPECT_EQ(d->ulMgpuFlags, r.wantDstFlags);
    EXPECT_TRUE(StackIsBase(device));
  }
  // The rows changed the source's texture link and the destination's caps, so both are put back
  // before the upload and the fills.
  s->pTexRecord = &src.tex;
  d->ulCaps = kVidMem;
  seen.masks.clear();
  ASSERT_EQ(Blt(1, whole, 3, whole, 0), S_OK);
  EXPECT_EQ(seen.masks, std::vector<ULONG>{3}) << "an upload reaches every GPU";

  auto fill = [&](ULONG flags, ULONG lastWrite) {
    // A last write of 0 means that the surface was never written. Otherwise the one-GPU flag
    // decides between all GPUs and the frame's own.
    d->ulMgpuFlags = flags;
    d->ulMgpuLastWrite = lastWrite;
    seen.masks.clear();
    Words c;
    c.Header(82, 1);
    c.Word(3), c.Rect(0, 0, 8, 8), c.Word(0);
    EXPECT_EQ(Run(c), S_OK);
    return seen.masks;
  };
  EXPECT_EQ(fill(0, 0), std::vector<ULONG>{3}) << "never written: every GPU";
  EXPECT_EQ(fill(0, 5), std::vector<ULONG>{2});
  EXPECT_EQ(fill(MGPU_SURF_ONE_GPU, 5), std::vector<ULONG>{3});
  EXPECT_TRUE(StackIsBase(device));
  LeaveAlternateFrames(device);
}

std::vector<MgpuBufferCopyRequest> g_broadcasts;
extern "C" HRESULT APIENTRY RecordBroadcast(DeviceRecord*, MgpuBufferCopyRequest* r) {
  // Kept by value, since the request is looked at after the copy has returned.
  g_broadcasts.push_back(*r);
  return S_OK;
}

// A buffer copy the CPU makes under alternate frames lands in GPU 0's copy: the written pages go over
// to the other GPU, except for a destination in non-local memory, which every GPU reads.
TEST_F(D3dSurfaceOpTest, ACpuBufferCopyUnderAlternateFramesReachesTheOtherGpus) {
  UseAlternateFrames(device);
  device->Mgpu.ulP2PFlags = 0x8;  // broadcasts on, copied directly
  device->Hwl.pfnMgpuPresentCopy = reinterpret_cast<HwlOp>(&RecordBroadcast);
  // The source is all 7 and the destination all 0, so a single byte tells whether the CPU copy
  // took place.
  std::vector<BYTE> from(0x3000, 7), to(0x3000, 0);
  ASSERT_NE(EnterUserBuffer(11, from.data(), 0x3000, 0), nullptr);
  BufRecord* dst = EnterUserBuffer(12, to.data(), 0x3000, 0);
  ASSERT_NE(dst, nullptr);
  auto blt = [&](ULONG dstOffset, ULONG bytes) {
    Words c;
    c.Header(64, 1);
    c.Word(12), c.Word(11), c.Word(dstOffset), c.Word(0), c.Word(bytes), c.Word(0);
    return Run(c);
  };
  // Copies work in whole pages of 0x1000 bytes. Writing 0x1010 to 0x102F touches the page at
  // 0x1000 alone, while 0xFF0 to 0x100F touches the pages at 0 and 0x1000.
  struct Row {
    const char* name;
    ULONG placement, dstOffset, bytes;
    std::vector<std::pair<ULONG, ULONG>> want;  // start offset and pages of each copy
  };
  const Row rows[] = {
      {"within one page", dst->ulPlacement, 0x1010, 0x20, {{0x1000, 1}}},
      {"across a page boundary", dst->ulPlacement, 0xFF0, 0x20, {{0, 2}}},
      {"non-local memory", PLACEMENT_NONLOCAL, 0x1010, 0x20, {}},
  };
  Setting(SET_AGPEnable) = 2;  // non-local destinations are written by the CPU
  const ULONG placement = dst->ulPlacement;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_broadcasts.clear();
    dst->ulPlacement = dst->Alloc.ulPlacement = r.placement;
    // The dirty range starts empty for each row, so pages written in an earlier row are not sent
    // again.
    dst->ulDirtyStart = dst->ulDirtyEnd = 0;
    ASSERT_EQ(blt(r.dstOffset, r.bytes), S_OK);
    // The CPU copy is made in all rows; what differs is whether pages are sent on afterwards.
    EXPECT_EQ(to[r.dstOffset], 7);
    std::vector<std::pair<ULONG, ULONG>> got;
    for (const MgpuBufferCopyRequest& b : g_broadcasts) {
      got.emplace_back(b.ulStartOffset, b.ulPages);
      EXPECT_EQ(b.pBuffer, dst);
      // Mask 2 is GPU 1. GPU 0 has the bytes already and needs no copy.
      EXPECT_EQ(b.ulTargetMask, 2u);
    }
    EXPECT_EQ(got, r.want);
    std::fill(to.begin(), to.end(), 0);
  }
  // The buffer gets back the placement it was entered with before the fixture releases it.
  dst->ulPlacement = dst->Alloc.ulPlacement = placement;
  device->Hwl.pfnMgpuPresentCopy = nullptr;
  LeaveAlternateFrames(device);
}

extern "C" HRESULT APIENTRY EngineBufferCopy(DeviceRecord* device, SurfRecord* source, SurfRecord* target,
                                             ULONG srcOffset, ULONG dstOffset, ULONG bytes, ULONG) {
  SeeMask(device);
  // The bytes are really moved, so the test can check the offsets and the length passed to the
  // slot as well as the mask.
  std::memcpy(static_cast<BYTE*>(target->Alloc.pvDriver) + dstOffset,
              static_cast<const BYTE*>(source->Alloc.pvDriver) + srcOffset, bytes);
  return S_OK;
}

// Under alternate frames a copy into a buffer in local video memory goes through the engine on every
// GPU; one the engine refuses answers invalid argument and leaves the buffer as it was.
TEST_F(D3dSurfaceOpTest, AGpuBufferCopyUnderAlternateFramesGoesThroughTheEngine) {
  UseAlternateFrames(device);
  std::vector<BYTE> from(0x100), to(0x100, 0);
  // The range read below, offsets 0x10 to 0x4F, holds 0x11 to 0x50. It has no zeros, so copied
  // bytes differ from the cleared destination.
  for (ULONG i = 0; i < from.size(); ++i) from[i] = BYTE(i + 1);
  ASSERT_NE(EnterUserBuffer(11, from.data(), 0x100, 0), nullptr);
  BufRecord* dst = EnterUserBuffer(12, to.data(), 0x100, 0);
  ASSERT_NE(dst, nullptr);
  const ULONG placement = dst->ulPlacement, allocPlacement = dst->Alloc.ulPlacement;
  // The memory is still the test's vector; it is just declared to be local video memory so that
  // the engine path is chosen.
  dst->ulPlacement = dst->Alloc.ulPlacement = PLACEMENT_LOCAL;
  Setting(SET_VBHostBltUseSurfHostBlt) = 0;  // the layer's buffer copy slot makes the upload
  auto blt = [&] {
    Words c;
    c.Header(64, 1);
    c.Word(12), c.Word(11), c.Word(0x20), c.Word(0x10), c.Word(0x40), c.Word(0);
    return Run(c);
  };
  // With no slot to call, the copy has to fail before the buffer is marked busy, and the mask it
  // pushed has to come off again.
  device->Hwl.pfnBufferCopy = nullptr;
  EXPECT_EQ(blt(), E_INVALIDARG) << "the engine has no copy";
  EXPECT_EQ(to, std::vector<BYTE>(0x100, 0));
  EXPECT_EQ(dst->ulFlags & BUF_FLAG_BUSY, 0u);
  EXPECT_TRUE(StackIsBase(device));

  device->Hwl.pfnBufferCopy = reinterpret_cast<PFN_HWL_DEVICE_PTR>(reinterpret_cast<void*>(&EngineBufferCopy));
  seen.masks.clear();
  ASSERT_EQ(blt(), S_OK);
  EXPECT_EQ(seen.masks, std::vector<ULONG>{3}) << "every GPU";
  // The copy covers 0x20 to 0x5F. The bytes on either side must stay 0.
  EXPECT_EQ(to[0x1F], 0);
  EXPECT_EQ(to[0x20], from[0x10]);
  EXPECT_EQ(to[0x5F], from[0x4F]);
  EXPECT_EQ(to[0x60], 0);
  // After a successful copy the buffer is marked as in use and as written by the GPU, so a later
  // CPU access knows it has to wait.
  EXPECT_EQ(dst->ulFlags & (BUF_FLAG_BUSY | BUF_FLAG_GPU_WRITE), BUF_FLAG_BUSY | BUF_FLAG_GPU_WRITE);
  EXPECT_TRUE(StackIsBase(device));
  device->Hwl.pfnBufferCopy = nullptr;
  // No GPU work is really pending, so the marks are taken off before the fixture frees the buffer.
  dst->ulFlags &= ~(BUF_FLAG_BUSY | BUF_FLAG_GPU_WRITE);
  dst->ulPlacement = placement, dst->Alloc.ulPlacement = allocPlacement;
  LeaveAlternateFrames(device);
}

TEST_F(D3dSurfaceOpTest, ACompatibleChainCopyReadsThePreviousFramesBackBuffer) {
  UseAlternateFrames(device);
  constexpr ULONG kFlip = kVidMem | DDSCAPS_FLIP;
  Chain front(64, 64, 1, kFlip), back(64, 64, 1, kFlip), dst(64, 64, 1, kVidMem | 0x40);
  // The chain must exist before surfaces are stored in it, and both must be stored before the
  // slots and the ring are made from them.
  ASSERT_TRUE(bAfrAllocChain(device, 2));
  ASSERT_TRUE(bAfrChainStore(device, 0, front.top()));
  ASSERT_TRUE(bAfrChainStore(device, 1, back.top()));
  ASSERT_TRUE(bAfrSetupSlots(device));
  lAfrInitRing(device);
  device->Mgpu.ulAfrSlot = 1;  // renders into the back buffer; the slot before rendered it on GPU 0
  device->Mgpu.ulP2PFlags = 0x7;  // every class of surface may go between the GPUs
  // Handle 1 names the front buffer in both rows. Reading the back buffer instead is the choice of
  // the blit.
  Enter(1, front.top()), Enter(2, dst.top());
  SurfRecord* d = dst.top();
  d->ulKind = PLACEMENT_LOCAL;
  const RECTL whole{0, 0, 64, 64};
  struct Row {
    const char* name;
    ULONG compat;
    SurfRecord* read;
    ULONG mask, validAfter;
  } rows[] = {
      {"normal alternate frames copy the named surface on the frame's GPU, which alone holds it", 0, front.top(), 2,
       0x2},
      {"compatible ones read the previous back buffer where it was rendered", 1, back.top(), 1, 0x3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    device->Mgpu.ulCompatAfr = r.compat;
    // Each row starts with the content on GPU 0 alone, so the mask checked afterwards comes from
    // this blit.
    d->ulMgpuValid = 0x1;
    seen.copies.clear();
    seen.masks.clear();
    ASSERT_EQ(Blt(1, whole, 2, whole, 0), S_OK);
    ASSERT_EQ(seen.copies.size(), 1u);
    EXPECT_EQ(seen.copies[0].pSrc, r.read);
    EXPECT_EQ(seen.masks, std::vector<ULONG>{r.mask});
    // The low byte is the mask of GPUs with current content. In the compatible case the copy runs
    // on GPU 0, which gives 1, and bringing the result to this frame's GPU 1 makes it 3.
    EXPECT_EQ(d->ulMgpuValid & 0xFF, r.validAfter) << "where the copy wrote it, or brought to this frame's GPU";
    EXPECT_TRUE(StackIsBase(device));
  }
  device->Mgpu.ulCompatAfr = device->Mgpu.ulP2PFlags = 0;
  // The chain tables are freed while alternate frames are still on and the surfaces still exist.
  vAfrFreeTables(device);
  LeaveAlternateFrames(device);
}

TEST_F(D3dSurfaceOpTest, AlternateFrameMipsRunWhereTheContentIs) {
  UseAlternateFrames(device);
  Chain target(16, 16, 3, kVidMem | DDSCAPS_TEXTURE | DDSCAPS_3DDEVICE), plain(16, 16, 3, kVidMem | DDSCAPS_TEXTURE);
  for (Chain* c : {&target, &plain}) {
    for (SurfRecord& s : c->levels) s.ulCaps3 = 0x800;
    // The content is on GPU 0 alone, although this frame belongs to GPU 1.
    c->top()->ulMgpuValid = 0x1;
  }
  Enter(1, target.top()), Enter(2, plain.top());
  auto mips = [&](ULONG handle) {
    seen.masks.clear();
    Words c;
    c.Header(89, 1);
    c.Word(handle), c.Word(2);
    EXPECT_EQ(Run(c), S_OK);
    return seen.masks;
  };
  // Three levels need two copies, each logged with its mask. The render-target texture runs on GPU
  // 0, where its content is; the plain texture below runs on both GPUs.
  EXPECT_EQ(mips(1), (std::vector<ULONG>{1, 1})) << "a render-target texture on the GPUs that hold it";
  // The second byte of the valid word is the mask of GPUs that need the content, apart from the
  // low byte that says who holds it.
  EXPECT_EQ(target.top()->ulMgpuValid >> 8 & 0xFF, 0x3u) << "needed again on every GPU";
  EXPECT_EQ(mips(2), (std::vector<ULONG>{3, 3}));
  EXPECT_EQ(plain.top()->ulMgpuValid >> 8 & 0xFF, 0x3u) << "the stack's top: the all-GPU mask still pushed";
  EXPECT_TRUE(StackIsBase(device));
  LeaveAlternateFrames(device);
}

class D3dClearTest : public D3dSurfaceOpTest {
 protected:
  void SetUp() override {
    D3dSurfaceOpTest::SetUp();
    // The base fixture's context is replaced by one created with a depth target, which the clear
    // tests need.
    Destroy(ctx);
    // Set before the context is created, so it sees a depth target that has stencil from the
    // start.
    depth.record.PixelFormat.dwRBitMask = 8;  // a stencil of 8 bits
    ctx = Create(nullptr, 5, &depth);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->pDepth, &depth.record);
    // Position 10, 20 and size 100 x 50, so a clear of the whole viewport covers 10, 20 to 110,
    // 70.
    ctx->Viewport = {10, 20, 100, 50, 0.0f, 1.0f};
  }
  HRESULT Clear(ULONG flags, ULONG stencil, std::initializer_list<RECTL> rects) {
    Words c;
    c.Header(42, WORD(rects.size()));
    // The fixed part is the flags, the colour, the bits of the depth as a float and the stencil
    // value. The rectangles follow, counted in the header.
    c.Word(flags), c.Word(0xFF00FF00), c.Word(std::bit_cast<ULONG>(0.5f)), c.Word(stencil);
    for (const RECTL& r : rects) c.Rect(r.left, r.top, r.right, r.bottom);
    return Run(c);
  }
  TestSurface depth{0x201, 320, 240};
};

TEST_F(D3dClearTest, ViewportClearsAndWhatEachPassKeeps) {
  // Flag bits 1, 2 and 4 stand for colour, depth and stencil, while 8 ties the clear to the
  // viewport. A rectangle 0, 0 to 50, 50 is cut by the viewport to 10, 20 to 50, 50.
  struct Case {
    const char* name;
    ULONG flags;
    std::vector<RECTL> rects;
    std::vector<RECTL> passes;
    std::vector<ULONG> passFlags;
  } cases[] = {
      {"flag 8 without rectangles clears the viewport", 8 | 1, {}, {{10, 20, 110, 70}}, {1}},
      {"rectangles are clamped to the viewport", 8 | 1, {{0, 0, 50, 50}}, {{10, 20, 50, 50}}, {1}},
      {"wider than the depth target: colour only", 8 | 3, {{0, 0, 400, 300}}, {{0, 0, 400, 300}}, {1}},
      {"without flag 8 one pass of all rectangles", 1, {{0, 0, 4, 4}, {5, 5, 6, 6}}, {{0, 0, 4, 4}, {5, 5, 6, 6}}, {1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    seen = {};
    // The last two names begin with w and take this larger viewport. It lets a rectangle of 400 x
    // 300 through unclipped, which then exceeds the 320 x 240 depth target and loses the depth
    // part of its flags.
    if (k.name[0] == 'w') ctx->Viewport = {0, 0, 640, 480, 0.0f, 1.0f};
    Words c;
    c.Header(42, WORD(k.rects.size()));
    c.Word(k.flags), c.Word(0xFF00FF00), c.Word(std::bit_cast<ULONG>(0.5f)), c.Word(7);
    for (const RECTL& r : k.rects) c.Rect(r.left, r.top, r.right, r.bottom);
    ASSERT_EQ(Run(c), S_OK);
    ASSERT_EQ(seen.clears.size(), k.passFlags.size());
    // Masked to the colour, depth and stencil bits, so other flags that go along do not matter
    // here.
    EXPECT_EQ(seen.clears[0].flags & 7, k.passFlags[0]);
    ASSERT_EQ(seen.clears[0].rects.size(), k.passes.size());
    for (size_t i = 0; i < k.passes.size(); ++i) {
      const RECTL& got = seen.clears[0].rects[i];
      EXPECT_EQ(got.left, k.passes[i].left);
      EXPECT_EQ(got.top, k.passes[i].top);
      EXPECT_EQ(got.right, k.passes[i].right);
      EXPECT_EQ(got.bottom, k.passes[i].bottom);
    }
  }
}

// A target that carries the alternate-height flag is held to that height: a viewport pass taller
// than it clears depth only.
TEST_F(D3dClearTest, ATargetWithAnAlternateHeightDropsColourFromTallerPasses) {
  SurfRecord* target = ctx->apTarget[0];
  ASSERT_NE(target, nullptr);
  ctx->Viewport = {0, 0, 64, 48, 0.0f, 1.0f};
  // TRUE makes the side record when there is none, so it has to be freed at the end.
  SurfSideRecord* side = pSurfSide(target, TRUE);
  ASSERT_NE(side, nullptr);
  side->ulAltHeight = 40;
  struct Row {
    ULONG flag, height, passFlags;
  };
  // The viewport is 48 high. Without the flag the 40 is ignored and both parts are cleared. With
  // it, 48 exceeds 40 and depth alone is left, while an alternate height of 48 fits again.
  const Row rows[] = {{0, 40, 3}, {1, 40, 2}, {1, 48, 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "flag " << r.flag << ", alternate height " << r.height);
    side->bAltHeight = r.flag, side->ulAltHeight = r.height;
    seen = {};
    depth.record.ulSurfFlags2 |= 0x80;  // stencil written: depth stays depth only
    ASSERT_EQ(Clear(8 | 3, 0, {}), S_OK);
    ASSERT_EQ(seen.clears.size(), 1u);
    EXPECT_EQ(seen.clears[0].flags, r.passFlags);
  }
  vSurfSideFree(target);
}

TEST_F(D3dClearTest, AClearThatNeedsEveryGpuRunsOnAll) {
  UseAlternateFrames(device);
  ASSERT_EQ(Clear(8 | 2, 0, {}), S_OK);
  device->Mgpu.ulCompatAfrFlags = 0x80;  // depth clears need every GPU
  // The same depth clear goes from mask 2 to mask 3 once the flag is set, and the colour clear
  // after it stays on the frame's GPU.
  ASSERT_EQ(Clear(8 | 2, 0, {}), S_OK);
  ASSERT_EQ(Clear(8 | 1, 0, {}), S_OK);
  EXPECT_EQ(seen.masks, (std::vector<ULONG>{2, 3, 2}));
  EXPECT_TRUE(StackIsBase(device));
  device->Mgpu.ulCompatAfrFlags = 0;
  LeaveAlternateFrames(device);
}

TEST_F(D3dClearTest, DepthOnlyClearOfUnwrittenStencilClearsStencilToo) {
  ASSERT_EQ(Clear(8 | 4, 0x5A, {}), S_OK);  // a stencil clear remembers its value
  seen = {};
  // The command passes stencil 0, but the added stencil clear must use the remembered 0x5A.
  // Clearing to the passed value would change stencil contents that the caller did not ask to
  // touch.
  ASSERT_EQ(Clear(8 | 2, 0, {}), S_OK);
  ASSERT_EQ(seen.clears.size(), 1u);
  // 6 is depth, 2, together with stencil, 4.
  EXPECT_EQ(seen.clears[0].flags, 6u);
  EXPECT_EQ(seen.clears[0].stencil, 0x5Au);
  // Once draws wrote stencil, a depth-only clear stays one.
  depth.record.ulSurfFlags2 |= 0x80;
  seen = {};
  ASSERT_EQ(Clear(8 | 2, 0, {}), S_OK);
  ASSERT_EQ(seen.clears.size(), 1u);
  EXPECT_EQ(seen.clears[0].flags, 2u);
}

TEST_F(D3dSurfaceOpTest, ColorFillAndMipGeneration) {
  Chain t(16, 16, 5, kVidMem), cmd(4, 4, 1, kVidMem);
  for (SurfRecord& s : t.levels) s.ulCaps3 = 0x800;
  // Like the other command format, this one accepts a fill with S_OK and writes nothing.
  cmd.Fourcc(MakeFourcc('T', 'E', 'S', '1'));
  Enter(1, t.top()), Enter(2, cmd.top());
  auto fill = [&](ULONG handle, RECTL r) {
    Words c;
    c.Header(82, 1);
    c.Word(handle), c.Rect(r.left, r.top, r.right, r.bottom), c.Word(0x12345678);
    return Run(c);
  };
  ASSERT_EQ(fill(1, {2, 2, 10, 6}), S_OK);
  ASSERT_EQ(seen.fills.size(), 1u);
  // The request takes a size, not corners: 10 - 2 = 8 wide and 6 - 2 = 4 high.
  EXPECT_EQ(seen.fills[0].ulWidth, 8u);
  EXPECT_EQ(seen.fills[0].ulHeight, 4u);
  EXPECT_EQ(seen.fills[0].ulColour, 0x12345678u);
  EXPECT_EQ(seen.fills[0].pDst, t.top());
  EXPECT_EQ(fill(2, {0, 0, 4, 4}), S_OK);
  EXPECT_EQ(fill(1, {0, 0, 17, 4}), E_INVALIDARG);
  // Still the single fill from before: neither the command surface nor the rectangle reaching 17
  // on a width of 16 got through.
  EXPECT_EQ(seen.fills.size(), 1u);

  auto mips = [&](ULONG handle, ULONG filter) {
    Words c;
    c.Header(89, 1);
    c.Word(handle), c.Word(filter);
    return Run(c);
  };
  // These filters are refused before the first level is made, so no copy may be logged.
  for (ULONG filter : {0u, 4u, 5u, 8u}) EXPECT_EQ(mips(1, filter), E_INVALIDARG) << filter;
  EXPECT_TRUE(seen.mips.empty());
  ASSERT_EQ(mips(1, 2), S_OK);
  // Five levels need four copies. Each level is made from the one above it, so they have to run
  // from the top down.
  ASSERT_EQ(seen.mips.size(), 4u);
  for (ULONG i = 0; i < 4; ++i) {
    EXPECT_EQ(seen.mips[i].pSrc, t.level(i));
    EXPECT_EQ(seen.mips[i].pDst, t.level(i + 1));
    EXPECT_EQ(seen.mips[i].ulKind, 2u);
  }
  EXPECT_EQ(t.top()->ulSurfFlags2 & 0x400, 0x400u);
}

// A user-memory mirror stops being current when the blit, the texture blit or the fill writes the
// surface it mirrors; a surface that keeps no mirror, or has no mirror surface, is left alone, and so
// is the source.
TEST_F(D3dSurfaceOpTest, WritesLeaveAKeptUserMemoryMirrorStale) {
  Chain src(16, 16, 1, kVidMem), dst(16, 16, 1, kVidMem), mirror(16, 16, 1, kSysMem);
  Enter(1, src.top()), Enter(2, dst.top());
  // Sets the mirror marks anew before each operation, with the mirror current, so that a cleared
  // mark can be traced to that one operation.
  auto keep = [&](SurfRecord* s, ULONG keeps, SurfRecord* m) {
    SurfSideRecord* side = pSurfSide(s, TRUE);
    ASSERT_NE(side, nullptr);
    side->bKeepsMirror = keeps, side->pMirror = m, side->bMirrorCurrent = 1;
  };
  // Both commands are built once and run for each row, which works because running a command does
  // not change its words.
  Words texBlt;
  texBlt.Header(38, 1);
  texBlt.Word(2), texBlt.Word(1), texBlt.Word(0), texBlt.Word(0), texBlt.Rect(0, 0, 16, 16), texBlt.Word(0);
  Words fill;
  fill.Header(82, 1);
  fill.Word(2), fill.Rect(0, 0, 4, 4), fill.Word(0);
  struct Row {
    const char* name;
    ULONG keeps;
    SurfRecord* mirror;
    bool stale;
  };
  const Row rows[] = {
      {"a kept mirror", 1, mirror.top(), true},
      {"no keep mark", 0, mirror.top(), false},
      {"no mirror surface", 1, nullptr, false},
  };
  for (const Row& r : rows) {
    for (const char* op : {"blit", "texture blit", "fill"}) {
      SCOPED_TRACE(testing::Message() << r.name << ", " << op);
      keep(dst.top(), r.keeps, r.mirror);
      // The source also keeps a current mirror. It is just read, so its mark has to survive.
      keep(src.top(), 1, mirror.top());
      // The first letter of the name picks the operation: b for the blit, t for the texture blit,
      // and the fill for what is left.
      HRESULT hr = op[0] == 'b' ? Blt(1, {0, 0, 16, 16}, 2, {0, 0, 16, 16}, 0) : Run(op[0] == 't' ? texBlt : fill);
      ASSERT_EQ(hr, S_OK);
      EXPECT_EQ(pSurfSide(dst.top(), FALSE)->bMirrorCurrent, r.stale ? 0u : 1u);
      EXPECT_EQ(pSurfSide(src.top(), FALSE)->bMirrorCurrent, 1u);
    }
  }
  // Two of the three operations are copies, so three rows give 6 copies and 3 fills. The writes
  // happened even where no mirror was touched.
  EXPECT_EQ(seen.copies.size(), 6u);
  EXPECT_EQ(seen.fills.size(), 3u);
  // The side records made by the lambda are freed while the surfaces they belong to still exist.
  vSurfSideFree(src.top()), vSurfSideFree(dst.top());
}

// A flip that never leaves the destination: the wait gives up and nothing is written.
TEST_F(D3dSurfaceOpTest, AWaitForASurfaceAFlipNeverLeavesEnds) {
  Chain t(16, 16, 1, kVidMem);
  Enter(1, t.top());
  device->Hwl.pfnSurfaceNotify = &FlipNeverDone;
  // A pending flip that names this surface makes the fill wait, and the slot set above never
  // reports the flip as done.
  device->ulFlipPending = 1;
  device->pSurfFlipAway = t.top();
  Words c;
  c.Header(82, 1);
  c.Word(1), c.Rect(0, 0, 4, 4), c.Word(0);
  // The wait has to end by itself with an error. One that went on until the flip was done would
  // hang here.
  EXPECT_EQ(Run(c), MakeDdHresult(0x827));
  EXPECT_TRUE(seen.fills.empty());
  // The surface is a local of this test, so the device must forget it and the pending flip before
  // teardown.
  device->ulFlipPending = 0;
  device->pSurfFlipAway = nullptr;
  device->Hwl.pfnSurfaceNotify = nullptr;
}

}  // namespace
}  // namespace d3dtest

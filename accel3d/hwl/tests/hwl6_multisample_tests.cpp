// Family-6 multisampling: slot 49's layout words and refusals, slot 50's resolve modes, retry and
// private depth copy, and slot 51, with the blit library's resolve and decompress recorded.
#include <cstring>
#include <vector>

#include "core/device_core.h"
#include "core/surf_internal.h"
#include "hwl/helpers.h"
#include "hwl6/context_state.h"
#include "hwl6/multisample.h"
#include "hwl6_blits_fixture.h"

namespace {
using namespace hwl6test;

// What the slots are expected to return when the blit library reports a failure they cannot
// recover from.
constexpr HRESULT kInternalError = MakeDdHresult(0x827);

struct ResolveLog {
  std::vector<BltResolveRequest> resolves;
  std::vector<BltDecompressRequest> transfers;
  std::vector<ULONG> answers;  // the library's answers in turn; 0 once used up
};
// The recorders are lambdas without captures, as a plain function pointer needs, so they reach the
// log through this function and not through the fixture.
ResolveLog& Log() {
  static ResolveLog log;
  return log;
}

class Hwl6Multisample : public Hwl6Blits {
 protected:
  void SetUp() override {
    Hwl6Blits::SetUp();
    // A new log drops the scripted answers as well as the recorded requests, so a failure scripted
    // in one test cannot reach the next.
    Log() = ResolveLog{};
    g_Hwl6Blt.pfnResolve = [](BltLibHandle, const BltResolveRequest* r) -> ULONG {
      ResolveLog& log = Log();
      log.resolves.push_back(*r);
      // The request is stored first, so its index is also the number of this call. With answers
      // {4, 0} the first call fails with 4, and the second and later ones succeed.
      const size_t k = log.resolves.size() - 1;
      return k < log.answers.size() ? log.answers[k] : 0;
    };
    g_Hwl6Blt.pfnDecompress = [](BltLibHandle, const BltDecompressRequest* r) -> ULONG {
      Log().transfers.push_back(*r);
      return 0;
    };
    // The mode for tests that set none. With four samples it reaches the library as mode 3.
    currentCtx.ulResolveMode = 2;
    // A depth resolve makes a private surface record, so the device needs a pool for the records
    // and one for their hardware parts. The flag below asks for records that have such a part.
    device->pSurfPool = pPoolCreate(HWL6_SURFACE_BYTES, 0, 0, 0);
    device->pSurfHwPool = pPoolCreate(HWL6_SURFACE_HW_BYTES, 0, 0, 0);
    device->Surf.bWantHwRecords = 1;
  }
  void TearDown() override {
    vSurfPoolDestroy(static_cast<ObjPool*>(device->pSurfPool), device.get());
    vDevicePoolDestroy(device->pSurfHwPool);
    // The pointers are cleared so that the base teardown does not find pools that are already
    // destroyed.
    device->pSurfPool = device->pSurfHwPool = nullptr;
    Hwl6Blits::TearDown();
  }
  D3dContext* c() { return &currentCtx; }
  ResolveLog& log() { return Log(); }
  // A four-sample D24S8 depth surface, translated and laid out.
  void MsDepth(Surf& ms) {
    // The sample count and format code are set first because translation and layout work from
    // them.
    ms.Msaa(4);
    ms.s()->ulFormatCode = 75;
    vHwl6TranslateFormat(device.get(), ms.s());
    Lay(ms, 4);
  }
};

// Frees the private record a resolve gave a test's multisampled surface, when it goes: declared after
// the surface, it goes first, while the surface and the device's pools are there. (The fixture's
// teardown comes after the test's surfaces are gone, so it cannot read their words.)
struct PrivateFreed {
  DeviceRecord* device;
  Surf& ms;
  ~PrivateFreed() { vHwl6MsaaFreePrivate(device, ms.s()); }
};

TEST_F(Hwl6Multisample, SampleCountsTheChipCannotLayOutAreRefusedBeforeAnyChange) {
  struct Case {
    ULONG chip, revision, samples;
    bool ok;
  };
  // Eight samples depend on the revision as well as the chip: chip 72 takes them at revision 30
  // but not at 10 or 70, and chip 82 at 30 but not at 50. On chip 70, counts of 3 and 16 are
  // refused.
  const Case cases[] = {
      {75, 30, 8, false}, {75, 30, 4, true},  {72, 10, 8, false}, {72, 30, 8, true},  {72, 70, 8, false},
      {82, 50, 8, false}, {82, 30, 8, true},  {85, 1, 8, false},  {70, 30, 3, false}, {70, 30, 16, false},
      {70, 30, 2, true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(bHwl6SampleCountSupported(k.chip, k.revision, k.samples), k.ok ? TRUE : FALSE)
        << k.chip << " rev " << k.revision << " x" << k.samples;
  }
  // By the first two rows of the table this chip refuses eight samples and takes four, so the same
  // surfaces can show both outcomes.
  device->ulChipFamily = 75;
  Surf single(64, 64, DDSCAPS_3DDEVICE), ms(64, 64, DDSCAPS_3DDEVICE);
  ms.Msaa(8);
  // A marker value: the refusal must come before the surface's words or the output array are
  // written.
  ms.w()->ulColorSize = 0x12345678;
  ULONG out[9] = {};
  EXPECT_EQ(dHwl6MsaaSurfaceCreate(c(), single.s(), ms.s(), nullptr, out), E_NOTIMPL);
  EXPECT_EQ(ms.w()->ulColorSize, 0x12345678u);
  EXPECT_EQ(out[0], 0u);
  ms.Msaa(4);
  EXPECT_EQ(dHwl6MsaaSurfaceCreate(c(), single.s(), ms.s(), nullptr, out), S_OK);
  EXPECT_EQ(out[0], 64u);
  EXPECT_EQ(out[8], 64u);
  EXPECT_EQ(out[5], out[4] * out[3] * 4) << "size: pitch in bytes x height x samples";
  // The create gave the single-sample surface metadata, which the test frees itself while the
  // surface is still there.
  dHwl6SurfaceFreeMetadata(device.get(), single.s());
}

TEST_F(Hwl6Multisample, AColourSurfaceGetsItsSizeWordFromTheLibraryPitchAndHeight) {
  Surf single(1024, 768, DDSCAPS_3DDEVICE), ms(1024, 768, DDSCAPS_3DDEVICE);
  ms.Msaa(4);
  // The top two bits are not part of the size and must survive, while the old low bits must be
  // replaced in full.
  ms.w()->ulColorSize = 0xC0000000 | 0x12345;
  ms.w()->ulColorView = 0xFFFFFFFF;
  ULONG out[9] = {};
  ASSERT_EQ(dHwl6MsaaSurfaceCreate(c(), single.s(), ms.s(), nullptr, out), S_OK);
  const ULONG p = ms.w()->ulLibPitch, h = ms.w()->ulLibHeight;
  ASSERT_EQ(p, 1024u);
  ASSERT_EQ(h, 768u);
  // The pitch field is 1024 / 8 - 1 = 127. The field from bit 10 counts blocks of 64 pixels, 1024
  // x 768 / 64 - 1 = 12287.
  EXPECT_EQ(ms.w()->ulColorSize, 0xC0000000 | 12287u << 10 | 127u);
  // Starting from all ones shows which bits are written: 0 to 10 and 13 to 23 are cleared, while
  // 11, 12 and 24 to 31 keep their value.
  EXPECT_EQ(ms.w()->ulColorView, 0xFF001800u);
  EXPECT_EQ((ms.w()->ulColorInfo >> 8) & 15, ms.w()->ulLibTileMode & 15);
  dHwl6SurfaceFreeMetadata(device.get(), single.s());
}

TEST_F(Hwl6Multisample, ResolveModesBySizeAndSamples) {
  // The first three numbers go in, the last three must reach the library. Mode 6 depends on both
  // size and samples: at 64 it picks filter 3 for four samples and filter 0 for two. Mode 1 passes
  // a sample count of 1. Mode 9, which has no handling of its own, ends up as the default does.
  struct Case {
    ULONG mode, size, samples;
    ULONG wantMode, wantFilter, wantSamples;
  };
  const Case cases[] = {
      {6, 32, 4, 3, 0, 4},  // small: the default mode 2, which with 4 samples is mode 3
      {6, 64, 4, 2, 3, 4}, {6, 64, 2, 2, 0, 2}, {2, 64, 2, 2, 0, 2}, {0, 64, 4, 1, 0, 4},
      {1, 64, 4, 2, 0, 1}, {4, 64, 4, 2, 1, 4}, {5, 64, 4, 2, 2, 4}, {9, 64, 4, 3, 0, 4},
  };
  for (const Case& k : cases) {
    Surf single(k.size, k.size, DDSCAPS_3DDEVICE), ms(k.size, k.size, DDSCAPS_3DDEVICE);
    ms.Msaa(k.samples);
    currentCtx.ulResolveMode = k.mode;
    log().resolves.clear();
    EXPECT_EQ(dHwl6MsaaResolve(c(), single.s(), ms.s()), S_OK);
    ASSERT_EQ(log().resolves.size(), 1u) << k.mode;
    const BltResolveRequest& r = log().resolves[0];
    EXPECT_EQ(r.Mode, k.wantMode) << "resolve mode " << k.mode << " at " << k.size;
    EXPECT_EQ(r.SubMode, k.wantFilter) << "resolve mode " << k.mode << " at " << k.size;
    EXPECT_EQ(r.SampleCount, k.wantSamples) << "resolve mode " << k.mode;
  }
  EXPECT_TRUE(current.ulReemit & HWL6_EMIT_FULL);
}

TEST_F(Hwl6Multisample, AFailedResolveIsRetriedOnceAsAPlainResolve) {
  Surf single(64, 64, DDSCAPS_3DDEVICE), ms(64, 64, DDSCAPS_3DDEVICE);
  ms.Msaa(4);
  // The first attempt goes out as mode 3 and fails. The second must be the plain form, mode 2 with
  // filter 0, and its success is what the caller sees.
  log().answers = {4, 0};
  EXPECT_EQ(dHwl6MsaaResolve(c(), single.s(), ms.s()), S_OK);
  ASSERT_EQ(log().resolves.size(), 2u);
  EXPECT_EQ(log().resolves[1].Mode, 2u);
  EXPECT_EQ(log().resolves[1].SubMode, 0u);
  log() = ResolveLog{};
  log().answers = {4, 4};
  EXPECT_EQ(dHwl6MsaaResolve(c(), single.s(), ms.s()), kInternalError);
  EXPECT_EQ(log().resolves.size(), 2u);
  log() = ResolveLog{};
  currentCtx.ulResolveMode = 3;  // already mode 2, filter 0: no second try
  // A second call would be answered with success, so the error returned shows that none was made.
  log().answers = {4, 0};
  EXPECT_EQ(dHwl6MsaaResolve(c(), single.s(), ms.s()), kInternalError);
  EXPECT_EQ(log().resolves.size(), 1u);
}

TEST_F(Hwl6Multisample, ASecondDepthResolveReusesThePrivateRecord) {
  Surf single(64, 64, DDSCAPS_ZBUFFER), ms(64, 64, DDSCAPS_ZBUFFER);
  MsDepth(ms);
  const PrivateFreed freed{device.get(), ms};
  // The single-sample surface must start out compressed, or the check that it is written expanded
  // would prove nothing.
  ASSERT_TRUE(bHwl6DepthCompressed(single.s()));
  ASSERT_EQ(dHwl6MsaaResolve(c(), single.s(), ms.s()), S_OK);
  ASSERT_EQ(log().resolves.size(), 1u);
  EXPECT_EQ(log().resolves[0].Dst.IsDepth, 0u) << "the destination is written expanded";
  // Kept to compare after the second resolve, which must find this same record on the surface and
  // not make another.
  SurfRecord* priv = ms.w()->pPrivateMsaa;
  ASSERT_NE(priv, nullptr);
  EXPECT_NE(priv->Alloc.pvDriver, nullptr);
  EXPECT_NE(pHwl6Hw(priv)->Meta.pvDriver, nullptr);
  EXPECT_NE(pHwl6Hw(priv)->Fmask.pvDriver, nullptr);
  EXPECT_EQ(pHwl6Words(priv)->ulColorInfo >> 18 & 3, 2u) << "the second metadata's mode last";
  ASSERT_EQ(dHwl6MsaaResolve(c(), single.s(), ms.s()), S_OK);
  EXPECT_EQ(ms.w()->pPrivateMsaa, priv);
  // One transfer for each resolve: the record is reused, but its contents are expanded from the
  // surface again every time.
  ASSERT_EQ(log().transfers.size(), 2u);
  EXPECT_EQ(log().transfers[1].Kind, 2u);
  EXPECT_EQ(log().transfers[1].Flags, 2u);
  ASSERT_EQ(log().resolves.size(), 2u);
  const BltResolveRequest& r = log().resolves[1];
  // Depth does not follow the context's resolve mode, which would give mode 3 here. It is always
  // sent as mode 2 with one sample.
  EXPECT_EQ(r.Mode, 2u);
  EXPECT_EQ(r.SubMode, 0u);
  EXPECT_EQ(r.SampleCount, 1u);
  EXPECT_EQ(r.Src.Allocation, static_cast<void*>(&priv->Alloc)) << "read from the expanded copy";
  EXPECT_EQ(single.w()->ulFormatMarks & 0x4100u, 0x4100u);
  EXPECT_EQ(current.ulResolveCount, 2u);
  // The guard still runs when the test ends and then finds no record, so freeing has to accept a
  // surface without one.
  dHwl6SurfaceDestroy(device.get(), ms.s());
  EXPECT_EQ(ms.w()->pPrivateMsaa, nullptr) << "slot 13 frees it";
}

// A depth resolve's private record goes back with its memory when the surface's guard goes, not at a
// teardown that would find the surface gone.
TEST_F(Hwl6Multisample, APrivateRecordGoesWithItsSurface) {
  // Memory whose free is still queued counts as given back, because it can remain in the
  // allocation list until then.
  auto held = [&] { return ks.memory.allocations.size() - ks.memory.pendingFrees.size(); };
  Surf single(64, 64, DDSCAPS_ZBUFFER), ms(64, 64, DDSCAPS_ZBUFFER);
  MsDepth(ms);
  const size_t before = held();
  {
    const PrivateFreed freed{device.get(), ms};
    ASSERT_EQ(dHwl6MsaaResolve(c(), single.s(), ms.s()), S_OK);
    ASSERT_NE(ms.w()->pPrivateMsaa, nullptr);
    // Without this, the equality at the end would also hold for a resolve that allocated nothing.
    ASSERT_GT(held(), before);
  }
  EXPECT_EQ(ms.w()->pPrivateMsaa, nullptr);
  EXPECT_EQ(held(), before) << "the private record's memory and metadata are freed";
}

// In alternate-frame mode a depth resolve leaves the single-sample surface expanded on the GPUs on
// top of the mask stack: marked expanded there, and no longer waiting for an expand there.
TEST_F(Hwl6Multisample, ADepthResolveUnderAlternateFramesLeavesTheCurrentGpusExpanded) {
  Surf single(64, 64, DDSCAPS_ZBUFFER), ms(64, 64, DDSCAPS_ZBUFFER);
  MsDepth(ms);
  const PrivateFreed freed{device.get(), ms};
  const GpuMaskStack kept = device->MaskStack;
  device->Mgpu.ulHwAfrMode = 1;
  device->MaskStack.lDepth = 0;
  // Depth 0 makes this entry the top of the stack, and mask 2 selects GPU 1 alone.
  device->MaskStack.aulEntry[0] = 2;
  // The GPUs still waiting for an expand are kept from bit 8 up. Resolving on GPU 1 takes its bit
  // out of 3 and leaves 1.
  single.s()->ulMgpuValid = 0x3u << 8;  // both GPUs still to expand
  ASSERT_EQ(dHwl6MsaaResolve(c(), single.s(), ms.s()), S_OK);
  EXPECT_EQ(single.w()->ulGpuExpanded & 3u, 2u);
  EXPECT_EQ(ulHwlGpuExpand(single.s()), 1u) << "GPU 1 expanded, GPU 0 still waits";
  device->Mgpu.ulHwAfrMode = 0;
  device->MaskStack = kept;
}

TEST_F(Hwl6Multisample, APrivateRecordThatCannotBeMadeWholeIsUndoneAndTheSurfaceIsReadDirectly) {
  Surf single(64, 64, DDSCAPS_ZBUFFER), ms(64, 64, DDSCAPS_ZBUFFER);
  MsDepth(ms);
  device->Surf.bWantHwRecords = 0;  // records without a hardware part: no metadata can be made
  // The failed create must also undo the record it had begun, so that the surface does not point
  // at one without metadata.
  EXPECT_EQ(lHwl6MsaaCreatePrivate(c(), ms.s()), MakeDdHresult(0x17C));
  EXPECT_EQ(ms.w()->pPrivateMsaa, nullptr);
  // The resolve does not pass that failure on. It skips the expand and gives the library the
  // multisampled surface itself as source.
  EXPECT_EQ(dHwl6MsaaResolve(c(), single.s(), ms.s()), S_OK);
  EXPECT_TRUE(log().transfers.empty());
  ASSERT_EQ(log().resolves.size(), 1u);
  EXPECT_EQ(log().resolves[0].Src.Allocation, static_cast<void*>(&ms.s()->Alloc));
}

TEST_F(Hwl6Multisample, TargetCopyOfADepthSourceDoesNothing) {
  Surf depth(64, 64, DDSCAPS_ZBUFFER), colour(64, 32, DDSCAPS_3DDEVICE), dst(128, 64, DDSCAPS_3DDEVICE);
  EXPECT_EQ(dHwl6TargetCopy(c(), dst.s(), depth.s()), S_OK);
  EXPECT_TRUE(rec().copies.empty());
  // Checked before the colour copy, which sets this flag.
  EXPECT_FALSE(current.ulReemit & HWL6_EMIT_FULL);
  colour.s()->ulSurfFlags |= 0x800000;
  EXPECT_EQ(dHwl6TargetCopy(c(), dst.s(), colour.s()), S_OK);
  ASSERT_EQ(rec().copies.size(), 1u);
  EXPECT_EQ(rec().copies[0].WriteMask, 15u);
  // The target rectangle covers the whole 128 x 64 destination, so the 64 x 32 source is stretched
  // to fit.
  EXPECT_EQ(rec().copyDstRects[0].right, 128);
  EXPECT_EQ(rec().copyDstRects[0].bottom, 64);
  EXPECT_FALSE(colour.s()->ulSurfFlags & 0x800000u);
  EXPECT_TRUE(current.ulReemit & HWL6_EMIT_FULL);
  // Any nonzero library status would do; the caller gets the internal error, not the status
  // itself.
  rec().status = 3;
  EXPECT_EQ(dHwl6TargetCopy(c(), dst.s(), colour.s()), kInternalError);
}

TEST_F(Hwl6Multisample, TheFillInstallsSlotsFortyNineToFiftyOne) {
  // The table holds its entries as one generic function type, so the addresses are cast to it
  // before they are compared.
  EXPECT_EQ(device->Hwl.pfnMsaaSurfaceCreate, reinterpret_cast<HwlOp>(&dHwl6MsaaSurfaceCreate));
  EXPECT_EQ(device->Hwl.pfnMsaaResolve, reinterpret_cast<HwlOp>(&dHwl6MsaaResolve));
  EXPECT_EQ(device->Hwl.pfnTargetCopy, reinterpret_cast<HwlOp>(&dHwl6TargetCopy));
  EXPECT_EQ(device->Hwl.pfnQueryMsaaLevels, nullptr);
}

}  // namespace

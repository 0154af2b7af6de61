// Family-6 surface slots 11 to 15, 100 and 101 and the blit surface descriptor filler.
#include <gtest/gtest.h>

#include <vector>

#include "blit/bltlib.h"
#include "d3d/d3d_context.h"
#include "hwl6/hwl6.h"
#include "hwl6_slots_fixture.h"

using namespace hwl6test;

namespace {

// ---- slot 11 ----

TEST_F(Hwl6Slots, Chip75PutsCpuVisibleMemoryFirstForApplicationSurfacesOnly) {
  // Kind 1 is the one moved to the front: {4, 1, 2} becomes {1, 4, 2}, with the others keeping
  // their order. A list without kind 1, or with it already first, comes back unchanged, as does a
  // request flagged internal and one on chip 72.
  struct Case {
    ULONG chip, descFlags;
    std::vector<ULONG> in, out;
  } cases[] = {
      {75, 0, {4, 1, 2}, {1, 4, 2}},
      {75, HWL6_DESC_INTERNAL, {4, 1, 2}, {4, 1, 2}},
      {75, 0, {4}, {4}},
      {75, 0, {1, 4, 2}, {1, 4, 2}},
      {72, 0, {4, 1, 2}, {4, 1, 2}},
  };
  for (const Case& c : cases) {
    device->ulChipFamily = c.chip;
    Surf s(64, 64, DDSCAPS_OFFSCREENPLAIN);
    // The create call edits this list in place, so the result is read back from the same object,
    // count included; a kind dropped from the list would show up as a shorter vector.
    PlacementList list{static_cast<ULONG>(c.in.size()), {}};
    for (size_t i = 0; i < c.in.size(); ++i) list.aulKind[i] = c.in[i];
    SurfCreateRequest desc{};
    desc.ulFlags = c.descFlags;
    EXPECT_EQ(dHwl6SurfaceCreate(device.get(), s.s(), &list, &desc), S_OK);
    EXPECT_EQ(std::vector<ULONG>(list.aulKind, list.aulKind + list.ulCount), c.out) << "chip " << c.chip;
  }
}

TEST_F(Hwl6Slots, AnEmptyPlacementListIsOutOfVideoMemory) {
  Surf s(64, 64, DDSCAPS_TEXTURE);
  SurfCreateRequest desc{};
  PlacementList none{0, {}};
  EXPECT_EQ(dHwl6SurfaceCreate(device.get(), s.s(), &none, &desc), kOutOfVideoMemory);
  // A displacement map cannot live in memory the CPU cannot reach: its only kind goes.
  s.s()->ulCaps3 |= HWL6_CAPS3_DMAP;
  PlacementList hidden{1, {PLACEMENT_LOCAL_INVISIBLE}};
  EXPECT_EQ(dHwl6SurfaceCreate(device.get(), s.s(), &hidden, &desc), kOutOfVideoMemory);
  // A count one past the array's capacity must be refused. The test asks only for some failure
  // code, not for the out-of-video-memory one.
  PlacementList bad{ALLOC_MAX_KINDS + 1, {}};
  EXPECT_NE(dHwl6SurfaceCreate(device.get(), s.s(), &bad, &desc), S_OK);
}

// ---- slot 12 ----

TEST_F(Hwl6Slots, SmallTiledSurfacesAreMarkedForLinearCopyWithoutTheMemoryManager) {
  // The sizes 256 and 4096 lie on either side of the limit for a small surface. Bit 0x8 of the
  // work-around word overrides the memory manager but not the size limit, so the 4096-byte row
  // stays unmarked even with the bit set.
  struct Case {
    ULONG orrin, misc, size, tileCode;
    bool marked;
  } cases[] = {
      {0, 0, 256, 4, true},      // no memory manager: small surfaces always
      {1, 0, 256, 4, false},
      {1, 0x8, 256, 4, true},    // the work-around bit asks for it with the manager too
      {1, 0x8, 4096, 4, false},
      {0, 0, 256, 0, false},     // linear surfaces never
  };
  for (const Case& c : cases) {
    word(SET_Orrin) = c.orrin;
    tail()->ulMiscWorkArounds = c.misc;
    // A new record for each row starts with its format marks at zero, so a mark found afterwards
    // comes from this finish call and not from the row before.
    Surf s(8, 8, DDSCAPS_TEXTURE);
    s.s()->ulSize = c.size;
    // Direct access is granted up front so that its removal can be seen; an unmarked surface must
    // still have it afterwards.
    s.s()->ulSurfFlags |= HWL6_SURF_CPU_DIRECT;
    vSurfSetFormatIndex(s.s(), c.tileCode);
    EXPECT_EQ(dHwl6SurfaceFinish(device.get(), s.s(), 0), S_OK);
    const bool marked = (s.w()->ulFormatMarks & HWL6_MARK_LINEAR_COPY) != 0;
    EXPECT_EQ(marked, c.marked) << "Orrin " << c.orrin << " misc " << c.misc << " size " << c.size;
    // A marked surface loses direct CPU access to its tiled memory.
    EXPECT_EQ((s.s()->ulSurfFlags & HWL6_SURF_CPU_DIRECT) == 0, c.marked);
  }
}

TEST_F(Hwl6Slots, PrimarySurfacesTakeTheirTargetWordsFromTheFinalPitch) {
  struct Case {
    // Both fields hold a count less one: 1920 / 8 - 1 = 239, and 1920 * 1088 / 64 - 1 = 32639.
    // With a pitch of 0 both must be 0, where a plain subtraction would wrap round and fill the
    // field with ones.
    ULONG pitch, height, pitchField, sliceField;
  } cases[] = {{1920, 1088, 239, 32639}, {0, 1088, 0, 0}};
  for (const Case& c : cases) {
    Surf p(1920, 1080, DDSCAPS_PRIMARYSURFACE);
    vSurfSetFormatIndex(p.s(), 4);
    p.s()->ulPitchPixels = c.pitch;
    // The slice field is computed from this library height of 1088, not from the 1080 rows the
    // surface was created with.
    p.w()->ulLibHeight = c.height;
    // The size word packs ten bits of pitch, twenty of slice and two more on top. Those two are
    // set beforehand to show that the finish call replaces only the lower thirty.
    p.w()->ulColorSize = 0xC0000000;
    dHwl6SurfaceFinish(device.get(), p.s(), 0);
    EXPECT_EQ(p.w()->ulLibTileMode, 2u);
    EXPECT_EQ((p.w()->ulColorInfo >> 8) & 0xF, 2u);
    EXPECT_EQ(p.w()->ulLibPitch, c.pitch);
    EXPECT_EQ(p.w()->ulColorSize & 0x3FF, c.pitchField) << c.pitch;
    EXPECT_EQ((p.w()->ulColorSize >> 10) & 0xFFFFF, c.sliceField) << c.pitch;
    EXPECT_EQ(p.w()->ulColorSize >> 30, 3u) << "the top bits are kept";
  }
}

TEST_F(Hwl6Slots, TwentyFourBitDepthBuffersAreMarked) {
  // Formats 1 and 6 are the negative cases: they must come out without the mark.
  for (ULONG format : {1u, 2u, 3u, 5u, 6u}) {
    Surf z(64, 64, DDSCAPS_ZBUFFER);
    z.w()->ulRenderFormat = format;
    dHwl6SurfaceFinish(device.get(), z.s(), 0);
    EXPECT_EQ((z.w()->ulFormatMarks & HWL6_MARK_DEPTH24) != 0, format == 2 || format == 3 || format == 5) << format;
  }
}

// ---- slot 100: colour metadata ----

TEST_F(Hwl6Slots, MultisampledTargetOnChip85Revision5GetsNoColourMetadata) {
  // SetUp has already started the device as chip 72, and Start runs the base SetUp again. The
  // layer, the command buffers and the base fixture therefore have to be taken down first, in the
  // same order as in TearDown.
  dHwl6Disable(device.get());
  vCmdBufTeardown(device.get());
  MemoryTest::TearDown();
  Start(85, 5);
  Surf s(256, 256, DDSCAPS_3DDEVICE);
  s.Msaa(4);
  Lay(s, 4);
  // Going without metadata on this chip is a success, unlike the linear multisampled target below,
  // where the same call fails.
  EXPECT_EQ(dHwl6SurfaceAllocMetadata(device.get(), s.s()), S_OK);
  EXPECT_EQ(s.s()->ulSurfFlags & (HWL6_SURF_METADATA | HWL6_SURF_FMASK), 0u);
  EXPECT_EQ(s.hw.Meta.pvDriver, nullptr);
  EXPECT_EQ(s.hw.Fmask.pvDriver, nullptr);
}

TEST_F(Hwl6Slots, MultisampledTargetGetsCmaskAndFmaskFilled) {
  Surf s(256, 256, DDSCAPS_3DDEVICE);
  s.Msaa(4);
  Lay(s, 4);
  ASSERT_EQ(dHwl6SurfaceAllocMetadata(device.get(), s.s()), S_OK);
  EXPECT_NE(s.s()->ulSurfFlags & HWL6_SURF_METADATA, 0u);
  EXPECT_NE(s.s()->ulSurfFlags & HWL6_SURF_FMASK, 0u);
  // Bits 18 and 19 of both colour words carry the metadata mode. It is 2 when CMASK and FMASK are
  // both present; the single-sampled test below expects 1 or 0 in the first word.
  EXPECT_EQ((s.w()->ulColorInfo >> 18) & 3, 2u);
  EXPECT_EQ((s.w()->ulColorInfo2 >> 18) & 3, 2u);
  EXPECT_EQ(s.hw.Fmask.ulSize % 2048, 0u);
  EXPECT_TRUE(Reemitted()) << "the CMASK fill went to the blit library";
  // Freeing clears the pointers and the flags together, and a second free of the same surface must
  // still succeed.
  dHwl6SurfaceFreeMetadata(device.get(), s.s());
  EXPECT_EQ(s.hw.Meta.pvDriver, nullptr);
  EXPECT_EQ(s.hw.Fmask.pvDriver, nullptr);
  EXPECT_EQ(s.s()->ulSurfFlags & (HWL6_SURF_METADATA | HWL6_SURF_FMASK), 0u);
  // The device core runs slot 101 again in the list free.
  EXPECT_EQ(dHwl6SurfaceFreeMetadata(device.get(), s.s()), S_OK);
}

TEST_F(Hwl6Slots, MultisampledLinearTargetCannotHaveColourMetadata) {
  Surf s(256, 256, DDSCAPS_3DDEVICE);
  s.Msaa(2);
  Lay(s, 1);
  // Library mode 1 is the linear layout. The refusal must leave no half-made allocation behind,
  // hence the check of the CMASK pointer after the error.
  EXPECT_EQ(dHwl6SurfaceAllocMetadata(device.get(), s.s()), kOutOfVideoMemory);
  EXPECT_EQ(s.hw.Meta.pvDriver, nullptr);
}

TEST_F(Hwl6Slots, SingleSampledTargetGetsAnUnfilledCmaskInMetadataModeOne) {
  struct Case {
    // Chip 81 at revision 1 still gets its CMASK allocated and its surface flag set, but the mode
    // field in the colour word stays 0.
    ULONG chip, rev, mode;
  } cases[] = {{72, 30, 1}, {81, 1, 0}};
  for (const Case& c : cases) {
    dHwl6Disable(device.get());
    vCmdBufTeardown(device.get());
    MemoryTest::TearDown();
    Start(c.chip, c.rev);
    // Start loads the settings anew, so the CMASK switch has to be set after it in each round.
    word(SET_CMaskEnable) = 1;
    Surf s(256, 256, DDSCAPS_3DDEVICE);
    Lay(s, 4);
    ASSERT_EQ(dHwl6SurfaceAllocMetadata(device.get(), s.s()), S_OK);
    EXPECT_NE(s.s()->ulSurfFlags & HWL6_SURF_METADATA, 0u);
    EXPECT_EQ(s.s()->ulSurfFlags & HWL6_SURF_FMASK, 0u);
    EXPECT_EQ((s.w()->ulColorInfo >> 18) & 3, c.mode) << "chip " << c.chip;
    EXPECT_FALSE(Reemitted()) << "a single-sampled CMASK is not filled";
    dHwl6SurfaceFreeMetadata(device.get(), s.s());
  }
}

TEST_F(Hwl6Slots, CmaskSizeIsRoundedUpTo2048Bytes) {
  word(SET_CMaskEnable) = 1;
  Surf s(64, 64, DDSCAPS_3DDEVICE);
  Lay(s, 4);
  SurfAddrTileInfo tile{};
  SurfAddrCmaskIn in{};
  SurfAddrCmaskOut out{};
  // The expected size comes from the address library itself, asked with the pitch and rows that
  // Lay stored. Those can be larger than the 64 by 64 of the request, so the plain dimensions
  // would not do here.
  in.pitch = s.s()->ulPitchPixels, in.height = s.s()->ulRows, in.numSlices = 1, in.pTileInfo = &tile;
  auto* calc = static_cast<SurfAddrCalc*>(pHwl6Private(device.get())->hSurfAddr);
  ASSERT_EQ(calc->CmaskInfo(&in, &out), SURFADDR_OK);
  ASSERT_NE(out.cmaskBytes % 2048, 0u) << "a size that needs rounding";
  ASSERT_EQ(dHwl6SurfaceAllocMetadata(device.get(), s.s()), S_OK);
  // Adding 2047 before the division rounds up: 2049 bytes would become 4096, while 2048 would stay
  // 2048. The assertion above makes sure that the size really needs rounding, as otherwise this
  // check would prove nothing.
  EXPECT_EQ(s.hw.Meta.ulSize, (out.cmaskBytes + 2047) / 2048 * 2048);
  EXPECT_EQ(s.hw.ulCmaskSlice, out.blockMax);
  dHwl6SurfaceFreeMetadata(device.get(), s.s());
}

TEST_F(Hwl6Slots, SharedFmaskOnChip70IsTwoMegabytesAndCountsItsUsers) {
  dHwl6Disable(device.get());
  vCmdBufTeardown(device.get());
  MemoryTest::TearDown();
  Start(70, 30);
  word(SET_CMaskEnable) = 0;
  tail()->ulCbWorkArounds = 0x8;
  Hwl6SharedMetadata shared{};
  hwl6::ContextState state{};
  // The shared buffers hang off the context block, and the allocation reaches them through each
  // surface's owner context. That is why both surfaces are given the same owner before the call.
  state.pSharedMetadata = &shared;
  D3dContext ctx{};
  ctx.pHwlState = &state;
  ctx.pDevice = device.get();
  Surf a(128, 128, DDSCAPS_3DDEVICE), b(128, 128, DDSCAPS_3DDEVICE);
  for (Surf* s : {&a, &b}) {
    s->s()->ulSampleCount = 4;  // counted, though without the multisampled flag
    s->s()->pOwnerContext = &ctx;
    Lay(*s, 4);
    ASSERT_EQ(dHwl6SurfaceAllocMetadata(device.get(), s->s()), S_OK);
  }
  EXPECT_EQ(shared.Hw.Fmask.ulSize, 0x200000u);
  EXPECT_NE(shared.Hw.Meta.pvDriver, nullptr);
  EXPECT_EQ(shared.Hw.ulUseCount, 2u);
  // The surfaces themselves get nothing.
  EXPECT_EQ(a.s()->ulSurfFlags & HWL6_SURF_METADATA, 0u);
  EXPECT_EQ(a.hw.Meta.pvDriver, nullptr);
  // The destruction of multisampled targets gives the buffers back with the last user.
  a.s()->ulSurfFlags3 |= HWL6_SURF3_MSAA;
  b.s()->ulSurfFlags3 |= HWL6_SURF3_MSAA;
  // The use count stands at 2 here. The first destruction must leave the buffers in place for the
  // other surface, and the second, taking the count to 0, frees the FMASK and the CMASK together.
  dHwl6SurfaceDestroy(device.get(), a.s());
  EXPECT_NE(shared.Hw.Fmask.pvDriver, nullptr);
  dHwl6SurfaceDestroy(device.get(), b.s());
  EXPECT_EQ(shared.Hw.Fmask.pvDriver, nullptr);
  EXPECT_EQ(shared.Hw.Meta.pvDriver, nullptr);
}

// ---- slot 100: depth metadata ----

TEST_F(Hwl6Slots, DepthBufferGetsHtileAndItsControlWords) {
  Surf z(256, 256, DDSCAPS_ZBUFFER);
  Lay(z, 4);
  ASSERT_EQ(dHwl6SurfaceAllocMetadata(device.get(), z.s()), S_OK);
  EXPECT_NE(z.s()->ulSurfFlags & HWL6_SURF_METADATA, 0u);
  EXPECT_NE(z.w()->ulDepthInfo & HWL6_DEPTH_INFO_HTILE, 0u);
  EXPECT_NE(z.hw.Meta.pvDriver, nullptr);
  // The window is kept in units of 32 pixels as the index of the last unit: 255 >> 5 = 7 for a
  // side of 256.
  EXPECT_EQ(z.w()->abPreloadWindow[2], (256 - 1) >> 5);
  dHwl6SurfaceFreeMetadata(device.get(), z.s());
}

TEST_F(Hwl6Slots, DepthBufferGoesWithoutHtileWhenNoneCanBeHad) {
  struct Case {
    const char* what;
    ULONG width, backends, swClear;
  } cases[] = {
      {"past the extent limit", 0x2100, 1, 0},
      {"no render back end", 256, 0, 0},
      {"CPU clears", 256, 1, 2},
  };
  for (const Case& c : cases) {
    tail()->ulRenderBackendCount = c.backends;
    tail()->ulSwClear = c.swClear;
    tail()->ulHtileUsePreloadWin = 0;
    // This surface never goes through Lay, so its pitch and rows are filled in by hand. In each
    // row the call must still return S_OK, since a depth buffer can work without HTILE.
    Surf z(c.width, 16, DDSCAPS_ZBUFFER);
    z.s()->ulPitchPixels = c.width;
    z.s()->ulRows = 16;
    EXPECT_EQ(dHwl6SurfaceAllocMetadata(device.get(), z.s()), S_OK) << c.what;
    EXPECT_EQ(z.s()->ulSurfFlags & HWL6_SURF_METADATA, 0u) << c.what;
    EXPECT_EQ(z.hw.Meta.pvDriver, nullptr) << c.what;
  }
}

TEST_F(Hwl6Slots, HtileWordsFollowTheSizeScale) {
  struct Case {
    ULONG htss, cacheSelect, pitch, rows;
    // The surface has 256 * 256 = 65536 pixels: a sixteenth of the 1 << 20 scale and half of
    // 0x20000. A scale of 0 turns the comparison off and gives the largest blocks.
    ULONG blockBits, fits, cache;
  } cases[] = {
      {0, 0, 256, 256, 3, 0, 1},           // no scale: 8x8 blocks, not cache-fitting, cache selected
      {0, 2, 256, 256, 3, 0, 0},           // the setting's bit 1 clears the cache select
      {1u << 20, 0, 256, 256, 0, 1, 0},    // a small surface: 4x4 blocks fit the cache
      {0x20000, 0, 256, 256, 1, 1, 1},     // between a quarter and a half of the scale
  };
  for (const Case& c : cases) {
    tail()->ulHTSS = c.htss;
    tail()->ulHtileCacheSelect = c.cacheSelect;
    tail()->ulHTDO = 0;
    tail()->ulDbWorkArounds = 0;
    Surf z(c.pitch, c.rows, DDSCAPS_ZBUFFER);
    z.s()->ulPitchPixels = c.pitch, z.s()->ulRows = c.rows;
    vHwl6SetHtileWords(device.get(), z.s());
    // Bits 0 and 1 of the word give the block size, bit 2 says that the HTILE fits the cache and
    // bit 3 selects the cache.
    const ULONG h = z.w()->ulHtileWord;
    EXPECT_EQ(h & 3, c.blockBits) << c.htss;
    EXPECT_EQ((h >> 2) & 1, c.fits) << c.htss;
    EXPECT_EQ((h >> 3) & 1, c.cache) << c.htss;
  }
}

// ---- slot 13, 14 and 15 ----

TEST_F(Hwl6Slots, DestroyReleasesTheContextsResolveSurfaceOnlyForMultisampledSurfaces) {
  hwl6::ContextState state{};
  D3dContext ctx{};
  ctx.pHwlState = &state;
  state.ulResolveWord = 0x10;
  Surf plain(64, 64, DDSCAPS_3DDEVICE);
  plain.s()->pOwnerContext = &ctx;
  dHwl6SurfaceDestroy(device.get(), plain.s());
  EXPECT_EQ(state.ulResolveWord, 0x10u);
  Surf ms(64, 64, DDSCAPS_3DDEVICE);
  ms.Msaa(4);
  // The multisampled path is observed through this bit, set here so that the destruction can clear
  // it. The context's resolve word stays as it was because the zeroed state holds no surface to
  // release.
  ms.s()->ulSurfFlags2 = 0x10;
  ms.s()->pOwnerContext = &ctx;
  dHwl6SurfaceDestroy(device.get(), ms.s());
  EXPECT_EQ(ms.s()->ulSurfFlags2 & 0x10, 0u);
  EXPECT_EQ(state.ulResolveWord, 0x10u) << "no resolve surface was held";
}

TEST_F(Hwl6Slots, CpuAccessOfADepthBufferExpandsOnceAndRecompressesAfter) {
  Surf z(64, 64, DDSCAPS_ZBUFFER);
  Lay(z, 4);
  ASSERT_EQ(dHwl6SurfaceBeginCpuAccess(device.get(), z.s()), S_OK);
  EXPECT_NE(z.w()->ulFormatMarks & HWL6_MARK_DEPTH_EXPANDED, 0u);
  EXPECT_FALSE(bHwl6DepthExpand(device.get(), z.s())) << "expanded already";
  // The record has no owner context, so the rule tested further down, that only a context's
  // current depth buffer is recompressed, does not hold this call back.
  ASSERT_EQ(dHwl6SurfaceEndCpuAccess(device.get(), z.s()), S_OK);
  EXPECT_EQ(z.w()->ulFormatMarks & HWL6_MARK_DEPTH_EXPANDED, 0u);
  EXPECT_TRUE(bHwl6DepthExpand(device.get(), z.s()));
}

TEST_F(Hwl6Slots, AlternateFrameExpandsTrackWhichGpusHoldPlainDepth) {
  device->ulAfrMode = 1;
  Surf z(64, 64, DDSCAPS_ZBUFFER);
  Lay(z, 4);
  vMgpuPushMask(device.get(), 3);
  // Taken after mask 3 (GPUs 0 and 1) is pushed, so an operation that pushes its own mask writes
  // it at depth + 1. Popping lowers the depth but leaves the entry readable.
  const LONG depth = device->MaskStack.lDepth;
  // The entry just above the top is the one the last push of an operation stored.
  auto pushed = [&] { return device->MaskStack.aulEntry[depth + 1]; };
  // GPU 0 counts as expanded already. Of the current mask 3 that leaves 3 & ~1 = 2, so only GPU 1
  // has work to do, and afterwards the record reads 3.
  z.w()->ulGpuExpanded = 1;
  ASSERT_TRUE(bHwl6DepthExpand(device.get(), z.s()));
  EXPECT_TRUE(Reemitted());
  EXPECT_EQ(pushed(), 2u) << "only the GPU that had not expanded it";
  EXPECT_EQ(z.w()->ulGpuExpanded, 3u);
  EXPECT_EQ(device->MaskStack.lDepth, depth) << "what it pushes it pops";
  EXPECT_FALSE(bHwl6DepthExpand(device.get(), z.s())) << "both GPUs expanded it";
  EXPECT_FALSE(Reemitted());

  // With one more mask on the stack, the recompress pushes its own at depth + 2. It covers GPU 0
  // alone and takes its bit from the record: 3 & ~1 = 2.
  vMgpuPushMask(device.get(), 1);
  vHwl6DepthRecompress(device.get(), z.s());
  EXPECT_TRUE(Reemitted());
  EXPECT_EQ(device->MaskStack.aulEntry[depth + 2], 1u);
  EXPECT_EQ(z.w()->ulGpuExpanded, 2u) << "GPU 1 keeps its expanded copy";
  z.w()->ulGpuExpanded = 2;
  vHwl6DepthRecompress(device.get(), z.s());
  EXPECT_FALSE(Reemitted()) << "GPU 0 has nothing expanded";
  ulMgpuPopMask(device.get());

  // The kind-1 decompress runs for the current GPUs whose expand byte is set, and for none else.
  z.s()->ulMgpuValid = 0;
  vHwl6DepthDecompressForGpus(z.s(), device.get());
  EXPECT_FALSE(Reemitted());
  // The second byte holds a GPU mask, here 6 for GPUs 1 and 2. Only GPU 1 is also in the current
  // mask 3, so the pushed mask is 6 & 3 = 2.
  z.s()->ulMgpuValid = 0x600;
  vHwl6DepthDecompressForGpus(z.s(), device.get());
  EXPECT_TRUE(Reemitted());
  EXPECT_EQ(pushed(), 2u);
  EXPECT_EQ(device->MaskStack.lDepth, depth);
  ulMgpuPopMask(device.get());
  device->ulAfrMode = 0;
}

TEST_F(Hwl6Slots, DepthIsPreparedForReadingOnce) {
  word(SET_ZCompressionMode) = 1;
  struct Case {
    // Format 1 is decompressed only when its metadata is dirty, while format 2 is expanded even
    // when clean. The two leave different marks.
    ULONG depthFormat;
    bool metaDirty;
    ULONG mark;  // the mark that records the expand, 0 for none
  } cases[] = {
      {1, true, HWL6_MARK_DEPTH_DECOMPRESSED},
      {1, false, 0},  // nothing compressed
      {2, false, HWL6_MARK_DEPTH_EXPANDED},
  };
  for (const Case& c : cases) {
    Surf z(64, 64, DDSCAPS_ZBUFFER, 16);
    Lay(z, 4);
    // Lay translates the format of a depth buffer, so the render format under test is set after
    // it.
    z.w()->ulRenderFormat = c.depthFormat;
    if (c.metaDirty) z.s()->ulSurfFlags |= HWL6_SURF_META_DIRTY;
    vHwl6DepthPrepareForRead(device.get(), z.s());
    EXPECT_EQ(Reemitted(), c.mark != 0) << c.depthFormat;
    EXPECT_EQ(z.w()->ulFormatMarks & (HWL6_MARK_DEPTH_DECOMPRESSED | HWL6_MARK_DEPTH_EXPANDED), c.mark);
    // The second call must submit nothing, because the mark left by the first one records that the
    // work is done. Reemitted cleared the request in between, so a new one would be seen.
    vHwl6DepthPrepareForRead(device.get(), z.s());
    EXPECT_FALSE(Reemitted()) << "done once: " << c.depthFormat;
  }
}

TEST_F(Hwl6Slots, OnlyTheContextsCurrentDepthBufferIsRecompressed) {
  D3dContext ctx{};
  Surf z(64, 64, DDSCAPS_ZBUFFER), other(64, 64, DDSCAPS_ZBUFFER);
  Lay(z, 4);
  z.s()->pOwnerContext = &ctx;
  ctx.pDepth = other.s();
  // Expanding does not depend on which depth buffer is bound; only the way back does. An unbound
  // buffer stays expanded until it is the context's own when CPU access ends.
  ASSERT_TRUE(bHwl6DepthExpand(device.get(), z.s()));
  dHwl6SurfaceEndCpuAccess(device.get(), z.s());
  EXPECT_NE(z.w()->ulFormatMarks & HWL6_MARK_DEPTH_EXPANDED, 0u) << "not the context's depth buffer";
  ctx.pDepth = z.s();
  dHwl6SurfaceEndCpuAccess(device.get(), z.s());
  EXPECT_EQ(z.w()->ulFormatMarks & HWL6_MARK_DEPTH_EXPANDED, 0u);
}

TEST_F(Hwl6Slots, WithTheMemoryManagerALayoutUnlikeTheLinearOneIsMarked) {
  word(SET_Orrin) = 1;
  tail()->ulReduceCaps = 0x20;
  Surf same(64, 64, DDSCAPS_TEXTURE), tiled(64, 64, DDSCAPS_TEXTURE);
  Lay(same, 1);
  vSurfSetFormatIndex(same.s(), 4);  // a tiled code over words that match the linear layout
  // A base alignment of 1 MB alone must not earn the mark. The other surface keeps its tiled
  // layout and has its library height moved by 8 rows as well.
  same.s()->ulAlignment = 1u << 20;
  Lay(tiled, 4);
  tiled.w()->ulLibHeight += 8;
  for (Surf* s : {&same, &tiled}) dHwl6SurfaceFinish(device.get(), s->s(), 0);
  EXPECT_EQ(same.w()->ulFormatMarks & HWL6_MARK_LINEAR_COPY, 0u);
  EXPECT_NE(tiled.w()->ulFormatMarks & HWL6_MARK_LINEAR_COPY, 0u);
}

// Under the command manager its relocation mode replaces a set relocation-tag word, for the layer
// and the device core's writers alike; without the manager, or with the word clear, nothing changes.
TEST_F(Hwl6Slots, UnderTheCommandManagerItsRelocationModeReplacesTheTagWord) {
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  const ULONG savedMode = cb->ulRelocMode, savedKmm = device->Ks.bKmmInUse;
  struct Case {
    // Rows one and two show the manager's mode taken over as 0 and as 1. Row three has no manager,
    // so the word stays 1 although the mode is 0; in row four a clear word stays clear although
    // the mode is 1.
    ULONG word, kmm, mode, want;
  } cases[] = {{1, 1, 0, 0}, {1, 1, 1, 1}, {1, 0, 0, 1}, {0, 1, 1, 0}};
  for (const Case& c : cases) {
    tail()->ulHighPartRelocs = device->Regs.ulHighPartRelocs = c.word;
    device->Ks.bKmmInUse = c.kmm;
    cb->ulRelocMode = c.mode;
    vHwl6TakeManagerRelocMode(device.get());
    EXPECT_EQ(tail()->ulHighPartRelocs, c.want) << c.word << c.kmm << c.mode;
    EXPECT_EQ(device->Regs.ulHighPartRelocs, c.want);
  }
  device->Ks.bKmmInUse = savedKmm;
  cb->ulRelocMode = savedMode;
  tail()->ulHighPartRelocs = device->Regs.ulHighPartRelocs = 0;
}

TEST_F(Hwl6Slots, RowFillLeavesSmallBuffersAlone) {
  AllocRecord small{}, large{};
  // These sizes pin the limit only loosely: 2047 bytes must be skipped and 4 MB must be filled.
  PlacedAlloc(&small, 2047);
  PlacedAlloc(&large, 1u << 22);
  vHwl6FillMetadataRows(0, device.get(), &small);
  EXPECT_FALSE(Reemitted());
  vHwl6FillMetadataRows(0, device.get(), &large);
  EXPECT_TRUE(Reemitted());
}

TEST_F(Hwl6Slots, AlternateFrameCpuAccessPopsWhatItPushes) {
  device->ulAfrMode = 1;
  word(SET_CMaskEnable) = 1;
  Surf t(64, 64, DDSCAPS_3DDEVICE), z(64, 64, DDSCAPS_ZBUFFER);
  Surf ms(64, 64, DDSCAPS_3DDEVICE);
  ms.Msaa(4);
  Lay(t, 4), Lay(z, 4), Lay(ms, 4);
  // The top of the stack is the mask for the work that follows, so a push left behind by any of
  // these calls would keep later work on the wrong GPUs.
  const LONG depth = device->MaskStack.lDepth;
  for (Surf* s : {&t, &z}) {
    dHwl6SurfaceBeginCpuAccess(device.get(), s->s());
    EXPECT_EQ(device->MaskStack.lDepth, depth);
    dHwl6SurfaceEndCpuAccess(device.get(), s->s());
    EXPECT_EQ(device->MaskStack.lDepth, depth);
  }
  // The metadata fills and the HTILE clear bracket their work the same way.
  ASSERT_EQ(dHwl6SurfaceAllocMetadata(device.get(), ms.s()), S_OK);
  ASSERT_EQ(dHwl6SurfaceAllocMetadata(device.get(), z.s()), S_OK);
  EXPECT_EQ(device->MaskStack.lDepth, depth);
  dHwl6SurfaceFreeMetadata(device.get(), ms.s());
  dHwl6SurfaceFreeMetadata(device.get(), z.s());
  device->ulAfrMode = 0;
}

TEST_F(Hwl6Slots, TheSlotsAreInTheTable) {
  const HwlDispatchTable& t = device->Hwl;
  // Several slots share a signature, so the compiler would accept two of them swapped; comparing
  // addresses catches that.
  EXPECT_EQ(t.pfnSurfaceCreate, &dHwl6SurfaceCreate);
  EXPECT_EQ(t.pfnSurfaceFinish, &dHwl6SurfaceFinish);
  EXPECT_EQ(t.pfnSurfaceDestroy, &dHwl6SurfaceDestroy);
  EXPECT_EQ(t.pfnSurfaceBeginCpuAccess, &dHwl6SurfaceBeginCpuAccess);
  EXPECT_EQ(t.pfnSurfaceEndCpuAccess, &dHwl6SurfaceEndCpuAccess);
  EXPECT_EQ(t.pfnTiledLinearCopy, &dHwl6TiledLinearCopy);
  EXPECT_EQ(t.pfnSurfaceAllocMetadata, &dHwl6SurfaceAllocMetadata);
  EXPECT_EQ(t.pfnSurfaceFreeMetadata, &dHwl6SurfaceFreeMetadata);
}

// ---- the blit surface descriptor ----

std::vector<std::pair<int, int>> Points(const BltPoint* p, ULONG n) {
  std::vector<std::pair<int, int>> v;
  // A null table gives an empty list, so a missing pattern fails the comparison instead of
  // crashing the test.
  for (ULONG i = 0; p && i < n; ++i) v.push_back({p[i].x, p[i].y});
  return v;
}

TEST_F(Hwl6Slots, FourSampleTargetDescriptorCarriesBothMetadataAndThePlainPositions) {
  Surf s(256, 256, DDSCAPS_3DDEVICE);
  s.Msaa(4);
  Lay(s, 4);
  ASSERT_EQ(dHwl6SurfaceAllocMetadata(device.get(), s.s()), S_OK);
  BltSurfaceDesc d;
  vHwl6FillBltSurfaceDesc(s.s(), &d, device.get(), 0, 0);
  EXPECT_NE(d.Flags & BLT_DESC_BOTH_META, 0u);
  EXPECT_EQ(d.SampleCount, 4u);
  EXPECT_EQ(d.SampleCode, 6u);
  EXPECT_EQ(Points(d.SamplePattern[0], 4), (std::vector<std::pair<int, int>>{{-6, -2}, {-2, 6}, {2, -6}, {6, 2}}));
  // The second pattern starts right after the first four points, so both are read from one
  // continuous table.
  EXPECT_EQ(d.SamplePattern[1], d.SamplePattern[0] + 4);
  EXPECT_EQ(d.MetaAllocation, &s.hw.Meta);
  EXPECT_EQ(d.Meta2Allocation, &s.hw.Fmask);
  EXPECT_EQ(d.Meta2Size, s.hw.ulFmaskSlice);
  EXPECT_EQ(d.TileMode, Hwl6BltArrayMode[4]);
  dHwl6SurfaceFreeMetadata(device.get(), s.s());
  // Without its FMASK a multisampled target does not claim both.
  vHwl6FillBltSurfaceDesc(s.s(), &d, device.get(), 0, 0);
  EXPECT_EQ(d.Flags & BLT_DESC_BOTH_META, 0u);
}

TEST_F(Hwl6Slots, SuperSampledTwoSampleDescriptorUsesTheGemelPositions) {
  word(SET_GemelSuperAA2XSS) = 1;
  Surf s(64, 64, DDSCAPS_3DDEVICE);
  s.Msaa(2);
  s.s()->ulSurfFlags2 |= HWL6_SURF2_SUPERSAMPLE;
  BltSurfaceDesc d;
  vHwl6FillBltSurfaceDesc(s.s(), &d, device.get(), 0, 0);
  EXPECT_EQ(d.SampleCode, 6u);
  EXPECT_EQ(Points(d.SamplePattern[0], 2), (std::vector<std::pair<int, int>>{{-4, 4}, {4, -4}}));
  EXPECT_EQ(Points(d.SamplePattern[1], 2), (std::vector<std::pair<int, int>>{{4, 4}, {-4, -4}}));
  word(SET_GemelSuperAA2XSS) = 0;
  vHwl6FillBltSurfaceDesc(s.s(), &d, device.get(), 0, 0);
  // Without the setting the second pattern is the last two of the four-sample positions checked in
  // the test above.
  EXPECT_EQ(Points(d.SamplePattern[1], 2), (std::vector<std::pair<int, int>>{{2, -6}, {6, 2}}));
}

TEST_F(Hwl6Slots, SampleCountsOutsideTheTablesGetNoCodeAndNoPositions) {
  for (ULONG n : {3u, 9u, 16u}) {
    Surf s(64, 64, DDSCAPS_3DDEVICE);
    s.Msaa(n);
    BltSurfaceDesc d;
    vHwl6FillBltSurfaceDesc(s.s(), &d, device.get(), 0, 0);
    EXPECT_EQ(d.SamplePattern[0], nullptr) << n;
    EXPECT_EQ(d.SamplePattern[1], nullptr) << n;
    // For 3 samples only the missing positions are checked; the zero code is required just for
    // counts above 8.
    if (n > 8) {
      EXPECT_EQ(d.SampleCode, 0u) << n;
    }
  }
}

TEST_F(Hwl6Slots, DepthDescriptorCarriesHtileAndClearValues) {
  Surf z(256, 256, DDSCAPS_ZBUFFER);
  Lay(z, 4);
  ASSERT_EQ(dHwl6SurfaceAllocMetadata(device.get(), z.s()), S_OK);
  z.w()->ulHtileWord &= ~3u;
  z.w()->aulLastClear[0] = 0x3F800000;
  // This packs 3 into the low byte and 3 - 7 = -4, cut to eight bits as 252, into bits 16 to 23,
  // making 0x00FC0003. The filler must split it again into clear values 1 and 2, while value 0 is
  // the bit pattern of 1.0f.
  z.w()->aulLastClear[1] = 3 | ((3 - 7) & 0xFF) << 16;
  BltSurfaceDesc d;
  vHwl6FillBltSurfaceDesc(z.s(), &d, device.get(), 0, 0);
  EXPECT_EQ(d.IsDepth, 1u) << "compressed";
  EXPECT_EQ(d.MetaAllocation, &z.hw.Meta);
  EXPECT_EQ(d.MetaPitch, z.hw.Meta.ulSize / 4);
  EXPECT_EQ(d.MetaBlockWidth, 4u);
  EXPECT_EQ(d.MetaBlockHeight, 4u);
  EXPECT_EQ(d.ClearValue[0], 0x3F800000u);
  EXPECT_EQ(d.ClearValue[1], 3u);
  EXPECT_EQ(d.ClearValue[2], 252u);
  // Once expanded the surface is no longer in the non-display order, its HTILE still described.
  z.w()->ulFormatMarks |= HWL6_MARK_DEPTH_EXPANDED;
  vHwl6FillBltSurfaceDesc(z.s(), &d, device.get(), 0, 0);
  EXPECT_EQ(d.IsDepth, 0u);
  EXPECT_EQ(d.MetaAllocation, &z.hw.Meta);
  dHwl6SurfaceFreeMetadata(device.get(), z.s());
}

TEST_F(Hwl6Slots, VolumeSliceComesFromTheOffset) {
  Surf v(64, 64, DDSCAPS_TEXTURE);
  v.s()->ulCaps2 |= DDSCAPS2_VOLUME;
  // The slice is the offset divided by this word: 0xC000 / 0x4000 = 3. When the word is 0 there is
  // nothing to divide by and the filler must answer slice 0.
  v.s()->ulSliceWord = 0x4000;
  BltSurfaceDesc d;
  vHwl6FillBltSurfaceDesc(v.s(), &d, device.get(), 0xC000, 0);
  EXPECT_EQ(d.SliceIndex, 3u);
  v.s()->ulSliceWord = 0;
  vHwl6FillBltSurfaceDesc(v.s(), &d, device.get(), 0xC000, 0);
  EXPECT_EQ(d.SliceIndex, 0u);
}

}  // namespace

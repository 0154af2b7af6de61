// Family-8 surfaces: format rows, tile codes, layouts, swizzles, the enable steps, the metadata and
// the linear image around CPU access, on a device with the board's memory and the real libraries.
#include "d3d/d3d_msaa.h"
#include "eng/eng_test.h"
#include "hwl8_surface_fixture.h"

namespace {
using namespace hwl8test;

// ---- format translation ----

TEST_F(Hwl8Surfaces, FormatRowsWriteTheirWords) {
  // A row holds the chip and surface format going in, then the fields expected after translation,
  // already shifted down to bit 0 except for the marks and infoBits, which are compared in place.
  struct Row {
    ULONG chip, revision, code, fourcc, pfFlags;
    ULONG render, texture, layout, colorFormat, numberType, swap;
    ULONG selects;  // bits 16-27 of the component word
    ULONG marks;
    ULONG depthFormat, stencilBit;
    ULONG infoBits;  // colour-information bits that must be set
    // bits3031 counts only where bHwl8IsChip100Variant accepts the chip and revision. On other
    // chips the two top bits seeded before the call must survive, so 3 is expected whatever the
    // row says.
    ULONG bits2425, bits3031;
  };
  // Four 3-bit selectors are packed from the low end: 0 to 3 pick X, Y, Z and W, 4 gives constant
  // zero and 5 constant one. ZYXW is 2 + 8 + 0 + 1536 = 0x60A.
  constexpr ULONG ZYXW = 2 | 1 << 3 | 0 << 6 | 3 << 9, XXXX = 0, ZYX1 = 2 | 1 << 3 | 0 << 6 | 5 << 9;
  // The constants show up as 4 and 5 in the upper places: XY01 is 0 + 8 + 256 + 2560 = 0xB08.
  constexpr ULONG XY01 = 0 | 1 << 3 | 4 << 6 | 5 << 9, X001 = 0 | 4 << 3 | 4 << 6 | 5 << 9;
  constexpr ULONG XY11 = 0 | 1 << 3 | 5 << 6 | 5 << 9, X111 = 0 | 5 << 3 | 5 << 6 | 5 << 9;
  // Format 22 appears with and without the alpha flag, and format 74 with and without a fourcc,
  // because those inputs change the selectors for the same format code. Formats 34 and 114 are
  // repeated on a second revision because their top colour bits depend on it.
  const Row rows[] = {
      {100, 30, 21, 0, DDPF_ALPHAPIXELS, 26, 26, 26, 26, 0, 1, ZYXW, HWL8_MARK_8888, 0, 0, 1u << 19, 1, 0},
      {100, 30, 22, 0, 0, 26, 26, 26, 26, 0, 1, ZYX1, HWL8_MARK_8888, 0, 0, 1u << 19, 1, 0},
      {100, 30, 22, 0, DDPF_ALPHAPIXELS, 26, 26, 26, 26, 0, 1, ZYXW, HWL8_MARK_8888, 0, 0, 0, 1, 0},
      {100, 30, 74, 0, 0, 3, 17, 17, 17, 0, 0, XY01, 0, 2, 1, 1u << 20, 1, 0},
      {100, 30, 74, Fcc("INTZ"), 0, 3, 17, 17, 17, 0, 0, XXXX, 0, 2, 1, 1u << 20, 1, 0},
      {100, 30, 82, 0, 0, 6, 14, 14, 14, 7, 0, X001, 0, 3, 0, 1u << 22, 1, 0},
      {100, 30, 999, 0, 0, 1, 1, 0, 1, 0, 0, X001, 0, 0, 0, 1u << 19, 1, 0},  // unknown: the default row
      {100, 30, 34, 0, 0, 15, 15, 15, 15, 0, 0, XY11, 0, 0, 0, 0, 0, 0},
      {100, 19, 34, 0, 0, 15, 15, 15, 15, 0, 0, XY11, 0, 0, 0, 0, 1, 2},
      {100, 30, 114, 0, 0, 14, 14, 14, 14, 7, 0, X111, 0, 0, 0, 1u << 22, 0, 0},
      {100, 19, 114, 0, 0, 14, 14, 14, 14, 7, 0, X111, 0, 0, 0, 1u << 22, 3, 0},
  };
  for (const Row& r : rows) {
    // Only the identity fields change between rows. The device is not enabled again, so the
    // translation has to read the family and revision at the time of the call.
    device->ulChipFamily = r.chip, device->ulChipRevision = r.revision;
    // A new record for each row starts with zeroed hardware words, so a field left unwritten
    // cannot pass on a value from the row before.
    Surf s(16, 16, DDSCAPS_TEXTURE, r.code);
    // The constructor fills only the size and bit count of the pixel format, so the flags and
    // fourcc have to be in place before the translation reads them.
    s.s()->PixelFormat.dwFlags = r.pfFlags;
    s.s()->PixelFormat.dwFourCC = r.fourcc;
    s.w()->ulColorInfo = 0xC0000000u;  // variant bits the reset clears on the variant chips only
    vHwl8TranslateFormat(s.s(), device.get());
    const Hwl8SurfWords* w = s.w();
    SCOPED_TRACE(testing::Message() << r.code << " on " << r.chip << "/" << r.revision);
    EXPECT_EQ(w->ulRenderFormat, r.render);
    EXPECT_EQ(w->ulTexFormat, r.texture);
    EXPECT_EQ(w->ulLayoutFormat, r.layout);
    EXPECT_EQ((w->ulColorInfo >> 2) & 0x3F, r.colorFormat);
    EXPECT_EQ((w->ulColorInfo >> 12) & 7, r.numberType);
    EXPECT_EQ((w->ulColorInfo >> 15) & 3, r.swap);
    EXPECT_EQ((w->ulTexComponent >> 16) & 0xFFF, r.selects);
    EXPECT_EQ(w->ulFormatMarks & HWL8_MARK_8888, r.marks);
    EXPECT_EQ(w->ulDepthInfo & 3, r.depthFormat);
    EXPECT_EQ(w->ulStencilInfo & 1, r.stencilBit);
    // This checks only that the named bits are set. A row with infoBits 0 asks nothing here, and
    // other bits of the word may differ freely.
    EXPECT_EQ(w->ulColorInfo & r.infoBits, r.infoBits);
    EXPECT_EQ((w->ulColorInfo >> 24) & 3, r.bits2425);
    const ULONG expect3031 = bHwl8IsChip100Variant(r.chip, r.revision) ? r.bits3031 : 3;
    EXPECT_EQ(w->ulColorInfo >> 30, expect3031);
    EXPECT_EQ(w->ulHwFormat, ulD3dToBltFormat(r.code));
  }
}

TEST_F(Hwl8Surfaces, RemappingFollowsTheSettingsAndTheApplication) {
  Surf target(16, 16, DDSCAPS_3DDEVICE, 113);
  // With 2 the half-float target is remapped without asking the profile, and the render format
  // follows the remapped code instead of 113.
  tail()->ulF16F11 = 2;
  vHwl8TranslateFormat(target.s(), device.get());
  EXPECT_EQ(target.w()->ulRemappedFormat, Fcc("FP11"));
  EXPECT_EQ(target.w()->ulRenderFormat, 22u);
  // The same record is translated again, so this also shows that an earlier remapping is
  // overwritten: the remapped code must go back to 113.
  tail()->ulF16F11 = 1;  // only for listed applications; the profile answers none here
  vHwl8TranslateFormat(target.s(), device.get());
  EXPECT_EQ(target.w()->ulRemappedFormat, 113u);
}

// ---- enable ----

TEST_F(Hwl8Surfaces, EnableReadsTheTilingRegistersAndTheReferenceAlignments) {
  // SetUp has already enabled the device and a second enable is refused, so it is disabled first.
  // The registers are then changed before the enable that copies them.
  dHwl8Disable(device.get());
  ASSERT_EQ(dHwl8FillDispatch(&device->Hwl, device.get()), S_OK);
  // The second value is expected from the upper half of its register: 0x00AB0000 becomes 0xAB. The
  // last register is split in two: 6 is binary 110, giving 2 from the low two bits and 1 from the
  // bit above.
  regs[0x263E] = 0x12, regs[0x263D] = 0x00AB0000, regs[0x263F] = 0x77, regs[0x9D8] = 0x6;
  ASSERT_EQ(dHwl8Enable(device.get()), S_OK);
  const ULONG* t = priv()->aulTilingConfig;
  EXPECT_EQ(t[0], 0x12u);
  EXPECT_EQ(t[1], 0xABu);
  EXPECT_EQ(t[2], 0x77u);
  EXPECT_EQ(t[3], 2u);
  EXPECT_EQ(t[4], 1u);
  // The reference alignments are the library's for a 1D-tiled 32-bit surface.
  SurfAddrTileInfo tile{};
  // A surface of one pixel and one slice is enough, because only the alignments of the answer are
  // compared. Input and output share one tile record, which must stay alive through the call.
  SurfAddrSurfaceIn in{};
  SurfAddrSurfaceOut out{};
  in.tileMode = 2, in.format = 14, in.bitsPerElement = 32, in.numSamples = 1;
  in.width = in.height = in.numSlices = 1;
  in.pTileInfo = out.pTileInfo = &tile;
  ASSERT_EQ(static_cast<SurfAddrCalc*>(priv()->hSurfAddr)->SurfaceInfo(&in, &out), SURFADDR_OK);
  EXPECT_EQ(priv()->ulTiledPitchAlign, out.pitchAlign);
  EXPECT_EQ(priv()->ulTiledHeightAlign, out.heightAlign);
  EXPECT_EQ(priv()->ulTiledBaseAlign, out.baseAlign);
}

TEST_F(Hwl8Surfaces, ASecondEnableIsRefusedAndRecreatingTheLibrariesKeepsTheCount) {
  // Live allocations under this tag are counted on both sides of the recreation. A higher count
  // would mean the old objects were kept, a lower one that something was not built again.
  constexpr ULONG kTag = MakePoolTag("DZYN");
  EXPECT_NE(priv()->hSurfAddr, nullptr);
  EXPECT_NE(priv()->pScratchPage, nullptr);
  EXPECT_NE(priv()->hBltContext, nullptr);
  EXPECT_EQ(dHwl8Enable(device.get()), kInternalError);
  size_t live = EngTestLiveAllocations(kTag);
  EXPECT_EQ(dHwl8RecreateLibraryObjects(device.get()), S_OK);
  EXPECT_EQ(EngTestLiveAllocations(kTag), live);
  EXPECT_NE(priv()->hBltContext, nullptr);
}

TEST_F(Hwl8Surfaces, WithoutALibraryEveryCreationFails) {
  // The calculator is released before its handle is cleared, since the handle is the only way to
  // reach it here. Clearing it also keeps a stale handle from the disable in TearDown.
  vHwReleaseSurfAddrCalc(device.get(), priv()->hSurfAddr);
  priv()->hSurfAddr = nullptr;
  Surf s(1, 1, DDSCAPS_TEXTURE);
  SurfCreateRequest desc{};
  EXPECT_EQ(Create(s, desc), kInternalError);
}

TEST_F(Hwl8Surfaces, TheEngineSyncBlockComesWithTheSecondCommandBuffer) {
  EXPECT_EQ(priv()->bEngineSyncValid, 0u);  // no second buffer here
  EXPECT_EQ(device->ulDmaAvailable, 0u);
  // The flag alone stands for the second buffer. The sync writes are looked for in the current
  // command buffer, whose position is noted before the libraries are recreated.
  device->CmdBufs.bSecondCmdBuf = 1;
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  // This may be null when nothing has been recorded yet, which is why the start of the packets is
  // worked out in two ways further down.
  const ULONG* before = cb->pulCur;
  ASSERT_EQ(dHwl8RecreateLibraryObjects(device.get()), S_OK);
  ASSERT_EQ(priv()->bEngineSyncValid, 1u);
  EXPECT_EQ(device->ulDmaAvailable, 1u);
  const AllocRecord& a = priv()->EngineSyncAlloc;
  // The writes reach up to offset 36 from this address, and the block has to start on a 16-byte
  // boundary.
  EXPECT_EQ(a.ullGpuAddr % 16, 0u);
  // Six end-of-pipe writes: offsets 0, 4, 16, 20, 32, 36 with 1 at offset 16.
  const ULONG* p = before ? before : cb->pulCur - 36;
  // The expected packets are six dwords long, so six of them take the 36 dwords counted back
  // above. Dword 0 carries the opcode in bits 8 to 15, dword 2 the low half of the address and
  // dword 4 the value.
  const ULONG offsets[6] = {0, 4, 16, 20, 32, 36}, values[6] = {0, 0, 1, 0, 0, 0};
  for (ULONG i = 0; i < 6; ++i, p += 6) {
    EXPECT_EQ(p[0] >> 8 & 0xFF, PKT3_EVENT_WRITE_EOP) << i;
    EXPECT_EQ(p[2], static_cast<ULONG>(a.ullGpuAddr) + offsets[i]) << i;
    EXPECT_EQ(p[4], values[i]) << i;
  }
  // Slot 117 frees the block and makes it again.
  ASSERT_EQ(dHwl8RecreateLibraryObjects(device.get()), S_OK);
  // The flag has to be valid again after the old block was freed; a recreation that only released
  // it would leave both this and the DMA flag at zero.
  EXPECT_EQ(priv()->bEngineSyncValid, 1u);
  EXPECT_EQ(device->ulDmaAvailable, 1u);
}

// ---- tile codes and layouts ----

TEST_F(Hwl8Surfaces, DxtMipLevelsAreLaidOutFromTheRoundedTop) {
  // The top is not a power of two in either direction, so rounding before or after the division by
  // four can be told apart from no rounding: 100 x 60 gives 25 x 15 at level 2.
  Surf top(100, 60, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP, 0, 4);
  top.Fourcc(FOURCC_DXT1);
  Surf level2(25, 15, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP, 0, 4);
  level2.Fourcc(FOURCC_DXT1);
  // This link is the only thing tying the level to its top surface; no level number is set on the
  // record.
  level2.s()->pMemOwner = top.s();
  ULONG w = 0, h = 0;
  vHwl8LayoutSize(level2.s(), device.get(), &w, &h);
  EXPECT_EQ(w, 25u);
  EXPECT_EQ(h, 15u);
  // With the setting on, the top counts as 128 x 64, and two halvings give 32 x 16. Rounding 25 up
  // to a whole 4-texel block would have given 28.
  tail()->ulTCworkarounds = 1;
  vHwl8LayoutSize(level2.s(), device.get(), &w, &h);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 16u);
}

TEST_F(Hwl8Surfaces, VolumesTakeTheThickCodes) {
  SurfCreateRequest desc{};
  desc.ulTilingFlags = HWL8_TILE_1D_THICK | HWL8_TILE_2D_THICK;
  Surf small(8, 8, DDSCAPS_TEXTURE);
  small.s()->ulCaps2 = DDSCAPS2_VOLUME, small.s()->ulSlices = 4;
  vHwl8TranslateFormat(small.s(), device.get());
  // The expected code is taken from the same fit test the chooser should obey, and the check after
  // it pins that answer to false. The small volume therefore has to fall back from 27 to 21.
  const bool fits = bHwl8Tile2dFits(TileCodeToAddrMode[27], small.s(), device.get());
  EXPECT_EQ(ulHwl8ChooseTileCode(device.get(), &desc, small.s(), PLACEMENT_LOCAL), fits ? 27u : 21u);
  EXPECT_FALSE(fits) << "an 8 x 8 x 4 volume is below the 2D thick alignments";
  // Both thick layouts are still allowed in the request, so the larger extent is what makes 27
  // acceptable this time.
  Surf large(256, 256, DDSCAPS_TEXTURE);
  large.s()->ulCaps2 = DDSCAPS2_VOLUME, large.s()->ulSlices = 8;
  vHwl8TranslateFormat(large.s(), device.get());
  EXPECT_EQ(ulHwl8ChooseTileCode(device.get(), &desc, large.s(), PLACEMENT_LOCAL), 27u);
}

TEST_F(Hwl8Surfaces, VideoFourccsStayLinear) {
  // Tiling of plain offscreen surfaces is switched on so that a linear result comes from the
  // fourcc. The internal AYUV row proves it, as it must come out tiled.
  word(SET_OffscreenPlainTiling) = 1;
  struct Row {
    ULONG fourcc, descFlags;
    bool linear;
  } rows[] = {{Fcc("AYUV"), 0, true}, {Fcc("AYUV"), HWL8_DESC_INTERNAL, false}, {Fcc("YUY2"), HWL8_DESC_INTERNAL, true},
              {Fcc("NV12"), 0, true}};
  for (const Row& r : rows) {
    Surf s(256, 256, DDSCAPS_OFFSCREENPLAIN);
    s.Fourcc(r.fourcc);
    SurfCreateRequest desc{};
    desc.ulFlags = r.descFlags;
    // Both tiled layouts are offered, so code 0, the linear one, is a choice and not the only
    // option left.
    desc.ulTilingFlags = HWL8_TILE_1D | HWL8_TILE_2D;
    vHwl8TranslateFormat(s.s(), device.get());
    const ULONG code = ulHwl8ChooseTileCode(device.get(), &desc, s.s(), PLACEMENT_LOCAL);
    EXPECT_EQ(code == 0, r.linear) << std::hex << r.fourcc << " flags " << r.descFlags;
  }
}

TEST_F(Hwl8Surfaces, APrimaryFlipChainOnlyInNonLocalMemoryIsRefused) {
  Surf s(64, 64, DDSCAPS_PRIMARYSURFACE | DDSCAPS_FLIP);
  SurfCreateRequest desc{};
  // Create builds a list with this single kind, so there is no local placement to fall back on and
  // the request has to fail outright.
  EXPECT_EQ(Create(s, desc, PLACEMENT_NONLOCAL), kOutOfVideoMemory);
}

TEST_F(Hwl8Surfaces, ARenderTargetGetsItsLayoutAndWords) {
  Surf s(256, 128, DDSCAPS_3DDEVICE);
  SurfCreateRequest desc{};
  desc.ulTilingFlags = HWL8_TILE_1D | HWL8_TILE_2D;
  ASSERT_EQ(Create(s, desc), S_OK);
  const Hwl8SurfWords* w = s.w();
  // The tile code on the record and the address mode in the hardware words are stored separately,
  // and the table must lead from one to the other. The next check excludes the linear code.
  EXPECT_EQ(ulHwl8TileCode(s.s()), AddrModeToTileCode[w->ulAddrMode]);
  EXPECT_NE(ulHwl8TileCode(s.s()), 0u);
  EXPECT_EQ(desc.ulAllocate, 1u);
  EXPECT_GE(desc.ulPitchPixels, 256u);
  EXPECT_EQ(desc.ulPitch, desc.ulPitchPixels * 4);
  EXPECT_GE(desc.ulSize, desc.ulPitch * 128);
  EXPECT_EQ(desc.ulAlignment, w->ulBaseAlign);
  // The pitch field counts units of 8 pixels less one, so a pitch of 256 is stored as 31.
  EXPECT_EQ(w->ulColorPitch & 0x7FF, desc.ulPitchPixels / 8 - 1);
  // The slice field counts 8 x 8 tiles less one: 256 x 128 pixels would be 512 tiles, stored as
  // 511. The padded pitch and row count are used, not the size asked for.
  EXPECT_EQ(w->ulColorSlice & 0x3FFFFF, desc.ulPitchPixels * desc.ulRows / 64 - 1);
  EXPECT_EQ((w->ulColorInfo >> 8) & 0xF, Hwl8ArrayModeTable[w->ulAddrMode][0]);
  // The colour attribute word and the blit descriptor name the parameters the library laid the
  // target out with (a split of 64 << code, banks 2 << code, the others 1 << code).
  ASSERT_EQ(TileCodeToAddrMode[ulHwl8TileCode(s.s())], 4u) << "a 2D-tiled target";
  const SurfAddrTileInfo& t = w->TileInfo;
  const ULONG a = w->ulColorAttrib;
  // The fields hold codes, not sizes: a split of 1024 is code 4, and 8 banks are code 2. An
  // encoding off by one would make the hardware address a different layout from the one that was
  // allocated.
  EXPECT_EQ(64u << ((a >> 5) & 0xF), t.tileSplit);
  EXPECT_EQ(2u << ((a >> 10) & 3), t.banks);
  EXPECT_EQ(1u << ((a >> 13) & 3), t.bankWidth);
  EXPECT_EQ(1u << ((a >> 16) & 3), t.bankHeight);
  EXPECT_EQ(1u << ((a >> 19) & 3), t.macroAspect);
  BltSurfaceDesc d;
  // The blit library gets the same codes through its own array. Its copies and fills must use the
  // layout the colour block uses, so both are decoded against one tile record.
  vHwl8FillBltSurfaceDesc(&d, device.get(), s.s(), 0, 0);
  EXPECT_EQ(64u << d.TilingParams[0], t.tileSplit);
  EXPECT_EQ(2u << d.TilingParams[2], t.banks);
  EXPECT_EQ(1u << d.TilingParams[3], t.bankWidth);
  EXPECT_EQ(1u << d.TilingParams[4], t.bankHeight);
  EXPECT_EQ(1u << d.TilingParams[6], t.macroAspect);
}

TEST_F(Hwl8Surfaces, ADepthBufferWithStencilGetsItsPlane) {
  Surf s(128, 128, DDSCAPS_ZBUFFER, 74);
  s.s()->PixelFormat.dwFlags = HWL8_DDPF_STENCILBUFFER;
  SurfCreateRequest desc{};
  desc.ulTilingFlags = HWL8_TILE_1D | HWL8_TILE_2D;
  ASSERT_EQ(Create(s, desc), S_OK);
  const Hwl8SurfWords* w = s.w();
  EXPECT_EQ(w->ulDepthInfo & 3, 2u);
  EXPECT_NE(w->ulDepthInfo & (1u << 31), 0u);
  // The stencil plane may not begin before the depth layout ends, and the total size must reach
  // past its start. Together these keep the planes apart and the stencil inside the allocation.
  EXPECT_GE(w->ulStencilOffset, w->ulLayoutSize);
  EXPECT_GT(desc.ulSize, w->ulStencilOffset);
  // Pitch and rows are both stored in units of 8 less one, in neighbouring 11-bit fields; 128
  // becomes 15.
  EXPECT_EQ(w->ulDepthSize & 0x7FF, desc.ulPitchPixels / 8 - 1);
  EXPECT_EQ((w->ulDepthSize >> 11) & 0x7FF, desc.ulRows / 8 - 1);
}

// ---- swizzles ----

TEST_F(Hwl8Surfaces, SuccessiveTexturesWalkTheBankTable) {
  tail()->ulBankPipeSwizzle = 1;
  SurfAddrCalc* calc = static_cast<SurfAddrCalc*>(priv()->hSurfAddr);
  // The bank moves on with each creation, in steps of 3 modulo 8: 0, 3, 6, then 9 - 8 = 1. The
  // position lives with the device, so another swizzled texture created before the loop would
  // shift the sequence.
  const ULONG expected[] = {0, 3, 6, 1};
  for (ULONG bank : expected) {
    Surf s(512, 512, DDSCAPS_TEXTURE);
    SurfCreateRequest desc{};
    desc.ulTilingFlags = HWL8_TILE_1D | HWL8_TILE_2D;
    ASSERT_EQ(Create(s, desc), S_OK);
    ASSERT_EQ(s.w()->ulAddrMode, 4u) << "2D thin";
    // The expected sequence holds for 8 banks only, so a different layout stops the test here
    // instead of failing on the bank numbers.
    ASSERT_EQ(s.w()->TileInfo.banks, 8u);
    SurfAddrSplitSwizzleIn in{};
    SurfAddrSplitSwizzleOut out{};
    // The record keeps the swizzle as one combined word. The library splits it using the tile
    // parameters of this same surface.
    in.swizzle = s.s()->ulTileWord;
    in.pTileInfo = &s.w()->TileInfo;
    ASSERT_EQ(calc->SplitSwizzleEntry(&in, &out), SURFADDR_OK);
    EXPECT_EQ(out.bankSwizzle, bank);
  }
}

TEST_F(Hwl8Surfaces, ABankCountOutsideTheTableGivesNoSwizzle) {
  tail()->ulBankPipeSwizzle = 1;
  Surf s(512, 512, DDSCAPS_TEXTURE);
  // No layout has run on this record, so the mode and bank count are set by hand: a 2D mode that
  // would normally take a swizzle, with a bank count the table does not cover.
  s.w()->ulAddrMode = 4;
  s.w()->TileInfo.banks = 32;
  s.s()->ulTileParams = 7;  // no such bank code
  // The start value is nonzero so that the zero below has to be written by the call. An
  // unsupported bank count is answered with success and no swizzle, not with an error.
  ULONG swizzle = 0xFFFF;
  ASSERT_EQ(dHwl8ChooseSwizzle(s.s(), device.get(), nullptr, &swizzle), S_OK);
  EXPECT_EQ(swizzle, 0u);
}

// ---- depth metadata words ----

TEST_F(Hwl8Surfaces, HtileWindowAndPrefetch) {
  Surf s(2048, 2048, DDSCAPS_ZBUFFER);
  // The words are derived from the padded pitch and rows, which a creation would normally fill in;
  // here they are set by hand before the call.
  s.s()->ulPitchPixels = s.s()->ulRows = 2048;
  vHwl8SetHtileWords(device.get(), s.s());
  const BYTE* win = s.w()->abPreloadWindow;
  EXPECT_EQ(win[0], 21);
  EXPECT_EQ(win[1], 21);
  EXPECT_EQ(win[2], 43);
  EXPECT_EQ(win[3], 43);
  EXPECT_EQ(s.w()->ulHtileSurface & 0x10, 0u);
  // The HTILE call also writes the depth word: bit 29 has to be set there along with the HTILE
  // surface word.
  EXPECT_EQ(s.w()->ulDepthInfo & (1u << 29), 1u << 29);
  tail()->ulHtilePrefetchOverride = 1;
  // Width and height go into two 6-bit fields side by side from bit 6, and 63 is the largest value
  // each can hold: 63 + (63 << 6) = 0xFFF.
  tail()->ulHtilePrefetchWidth = tail()->ulHtilePrefetchHeight = 63;
  Surf small(64, 64, DDSCAPS_ZBUFFER);
  small.s()->ulPitchPixels = small.s()->ulRows = 64;
  vHwl8SetHtileWords(device.get(), small.s());
  EXPECT_EQ((small.w()->ulHtileSurface >> 6) & 0xFFF, 0xFFFu);
  EXPECT_EQ(small.w()->abPreloadWindow[2], 1);  // a small surface's window is the whole surface
}

// ---- metadata memory ----

TEST_F(Hwl8Metadata, CmaskFillFollowsTheClearColourAndSamples) {
  struct Row {
    ULONG format, samples;
    BYTE fill;
    ULONG bit17, bit18;
  } rows[] = {{21, 1, 0x00, 1, 0}, {116, 1, 0xFF, 0, 0}, {116, 4, 0xCC, 0, 1}};  // 116 packs no clear colour
  for (const Row& r : rows) {
    SurfRecord* s = Target(256, 256, DDSCAPS_3DDEVICE);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(ulHwl8TileCode(s), 0u);
    // The target was laid out with one sample and its own format. Both are changed afterwards, so
    // only the metadata allocation sees them, and the FMASK follows from the sample count.
    s->ulSampleCount = r.samples;
    pHwl8Words(s)->ulRemappedFormat = r.format;
    ASSERT_EQ(dHwl8SurfaceAllocMetadata(device.get(), s), S_OK) << r.format;
    EXPECT_EQ((s->ulSurfFlags & HWL8_SURF_FMASK) != 0, r.samples > 1);
    ASSERT_NE(s->ulSurfFlags & HWL8_SURF_METADATA, 0u);
    // The bytes are copied out, which works because the fixture asks for CPU fills. The first and
    // last are compared below, so a fill that stops short is noticed.
    const std::vector<BYTE> cmask = Bytes(pHwl8Hw(s)->Meta.Color.Cmask);
    ASSERT_FALSE(cmask.empty());
    EXPECT_EQ(cmask.front(), r.fill) << r.format;
    EXPECT_EQ(cmask.back(), r.fill) << r.format;
    EXPECT_EQ((pHwl8Words(s)->ulColorInfo >> 17) & 1, r.bit17) << r.format;
    EXPECT_EQ((pHwl8Words(s)->ulColorInfo >> 18) & 1, r.bit18) << r.format;
    EXPECT_EQ(dHwl8SurfaceFreeMetadata(device.get(), s), S_OK);
    EXPECT_EQ(dHwl8SurfaceFreeMetadata(device.get(), s), S_OK) << "a second free is harmless";
    EXPECT_EQ(pHwl8Hw(s)->Meta.Color.Cmask.pvDriver, nullptr);
  }
}

TEST_F(Hwl8Metadata, DepthMetadataIsClearedAndNeedsARenderBackendCount) {
  tail()->ulGenOpts = 1;  // the HTILE fast clear
  SurfRecord* z = Target(256, 256, DDSCAPS_ZBUFFER);
  ASSERT_NE(z, nullptr);
  // With no render backends the HTILE cannot be sized. The call still succeeds and the surface
  // just goes without metadata, so callers must look at the flag and not only at the result.
  priv()->ulRenderBackendCount = 0;
  EXPECT_EQ(dHwl8SurfaceAllocMetadata(device.get(), z), S_OK);
  EXPECT_EQ(z->ulSurfFlags & HWL8_SURF_METADATA, 0u);
  priv()->ulRenderBackendCount = 1;
  ASSERT_EQ(dHwl8SurfaceAllocMetadata(device.get(), z), S_OK);
  ASSERT_NE(z->ulSurfFlags & HWL8_SURF_METADATA, 0u);
  const std::vector<BYTE> htile = Bytes(pHwl8Hw(z)->Meta.Htile);
  ASSERT_FALSE(htile.empty());
  EXPECT_EQ(htile.size(), pHwl8Hw(z)->ulMetaSize);
  // Depth 0.0 without a stencil part: every HTILE dword is (0 << 18) | 0xF0.
  for (size_t i = 0; i < htile.size(); i += 4) ASSERT_EQ(htile[i] | htile[i + 1] << 8 | htile[i + 2] << 16 | htile[i + 3] << 24, 0xF0) << i;
  EXPECT_EQ(pHwl8Words(z)->ulHtileSurface & 3, 3u);
}

TEST_F(Hwl8Metadata, HeapSelectWithoutNonLocalMemoryEndsInKindOne) {
  Surf s(64, 64, DDSCAPS_3DDEVICE);
  // The heap selection below asks for a placement that is not available with this setting off, so
  // the allocation has to end in local memory instead of failing.
  word(SET_AGPEnable) = 0;
  tail()->ulResourceHeapSelect = 2 << 8;
  AllocRecord a{};
  ASSERT_EQ(dHwl8AllocMetadataBuffer(s.s(), device.get(), 256, 4096, &a), S_OK);
  EXPECT_EQ(a.ulPlacement, PLACEMENT_LOCAL);
  bAllocFree(&a, device.get(), nullptr);
  tail()->ulResourceHeapSelect = 0;
  // SetUp had turned on the CPU fills, which need memory the CPU can reach. With that off and no
  // heap selected, the buffer goes to the invisible part.
  tail()->ulSwClear = 0;
  ASSERT_EQ(dHwl8AllocMetadataBuffer(s.s(), device.get(), 256, 4096, &a), S_OK);
  EXPECT_EQ(a.ulPlacement, PLACEMENT_LOCAL_INVISIBLE);
  bAllocFree(&a, device.get(), nullptr);
}

TEST_F(Hwl8Metadata, FillShapesFollowTheReferenceAlignments) {
  struct Row {
    ULONG pitch, height, base, size;
    LONG w, h;
    ULONG mode;
  } rows[] = {{16, 8, 512, 1 << 20, 4096, 64, 2}, {1, 1, 512, 1 << 20, 1 << 18, 1, 0}, {0, 0, 0, 4096, 1024, 1, 0}};
  for (const Row& r : rows) {
    // The reference alignments read at enable time are replaced here, because they decide the
    // shape of the fill. The shapes cover the buffer in 4-byte pixels: 4096 x 64 x 4 and 262144 x
    // 1 x 4 are both 1 MiB, and 1024 x 1 x 4 is 4096. Alignments of 1 or 0 lead to a single linear
    // row.
    priv()->ulTiledPitchAlign = r.pitch, priv()->ulTiledHeightAlign = r.height, priv()->ulTiledBaseAlign = r.base;
    Surf s(64, 64, DDSCAPS_3DDEVICE);
    AllocRecord a{};
    ASSERT_EQ(dHwl8AllocMetadataBuffer(s.s(), device.get(), 4096, r.size, &a), S_OK);
    // A different byte is written first, so a part the fill does not reach shows up in the
    // comparison of the whole buffer.
    std::memset(a.pvDriver, 0x5A, a.ulSize);
    ASSERT_EQ(dHwl8FillMetadata(device.get(), &a, 0x11), S_OK);
    // The fill leaves its request in the device's scratch memory, so it is read before another
    // operation can reuse that memory.
    const auto* request = static_cast<const BltFillRequest*>(device->pScratchRequest);
    EXPECT_EQ(request->Rect.right, r.w) << r.pitch;
    EXPECT_EQ(request->Rect.bottom, r.h) << r.pitch;
    EXPECT_EQ(request->Desc.Color.TileMode, r.mode) << r.pitch;
    EXPECT_EQ(Bytes(a), std::vector<BYTE>(r.size, 0x11)) << r.pitch;
    bAllocFree(&a, device.get(), nullptr);
  }
}

// ---- CPU access through the linear image ----

TEST_F(Hwl8Metadata, LockedLinearCopySurfacesShowTheLinearImage) {
  word(SET_TCoreDxFlags) = 1;  // CPU access through the linear layout
  tail()->ulSWBlt = 0x10;      // the blit library's CPU copies
  SurfRecord* s = Target(128, 64, DDSCAPS_TEXTURE);
  ASSERT_NE(s, nullptr);
  // Without a tiled layout and the linear-copy mark there would be nothing to convert, and the
  // round trip below would pass without testing anything.
  ASSERT_NE(ulHwl8TileCode(s), 0u);
  ASSERT_NE(pHwl8Words(s)->ulFormatMarks & HWL8_MARK_LINEAR_COPY, 0u);
  auto* mem = static_cast<ULONG*>(s->Alloc.pvDriver);
  ASSERT_NE(mem, nullptr);
  const ULONG pitch = s->ulPitchPixels;
  // The row sits in the upper half and x + 1 in the lower, so each pixel of the 128 x 64 image has
  // its own nonzero value; (3, 2) gives 0x20004.
  auto pattern = [](ULONG x, ULONG y) { return 0x10000u * y + x + 1; };
  // Write the image the CPU sees while the surface is locked.
  ASSERT_EQ(dHwl8SurfaceBeginCpuAccess(device.get(), s), S_OK);
  for (ULONG y = 0; y < 64; ++y) {
    for (ULONG x = 0; x < 128; ++x) mem[y * pitch + x] = pattern(x, y);
  }
  ASSERT_EQ(dHwl8SurfaceEndCpuAccess(device.get(), s), S_OK);
  // The snapshot takes the whole surface, padding included, to be compared after the second lock.
  const std::vector<ULONG> tiled(mem, mem + s->ulSize / 4);
  // One displaced pixel is enough to prove the conversion. Some pixels may sit at the same place
  // in both layouts, so they cannot all be expected to move.
  bool moved = false;
  for (ULONG y = 0; y < 64 && !moved; ++y) {
    for (ULONG x = 0; x < 128 && !moved; ++x) moved = mem[y * pitch + x] != pattern(x, y);
  }
  EXPECT_TRUE(moved) << "the memory holds the tiled image after the lock";
  ASSERT_EQ(dHwl8SurfaceBeginCpuAccess(device.get(), s), S_OK);
  for (ULONG y = 0; y < 64; ++y) {
    for (ULONG x = 0; x < 128; ++x) ASSERT_EQ(mem[y * pitch + x], pattern(x, y)) << x << "," << y;
  }
  EXPECT_EQ(pHwl8Words(s)->ulAddrMode, TileCodeToAddrMode[ulHwl8TileCode(s)]) << "the record stays tiled";
  ASSERT_EQ(dHwl8SurfaceEndCpuAccess(device.get(), s), S_OK);
  // The second lock wrote nothing, so converting to linear and back must reproduce the tiled
  // memory exactly.
  EXPECT_EQ(std::vector<ULONG>(mem, mem + s->ulSize / 4), tiled);
}

}  // namespace

namespace {

TEST_F(Hwl8Metadata, FinishMarksLinearCopySurfacesAndDestroyFreesMultisampleMetadata) {
  Surf plain(64, 64, DDSCAPS_TEXTURE);
  vSurfSetFormatIndex(plain.s(), 18);
  // The flag is set beforehand so that its removal can be seen once the surface is marked for the
  // linear copy.
  plain.s()->ulSurfFlags |= HWL8_SURF_CPU_DIRECT;
  ASSERT_EQ(dHwl8SurfaceFinish(device.get(), plain.s(), -1), S_OK);
  EXPECT_EQ(plain.w()->ulFormatMarks & HWL8_MARK_LINEAR_COPY, 0u) << "direct CPU access by default";
  word(SET_TCoreDxFlags) = 1;
  ASSERT_EQ(dHwl8SurfaceFinish(device.get(), plain.s(), -1), S_OK);
  EXPECT_NE(plain.w()->ulFormatMarks & HWL8_MARK_LINEAR_COPY, 0u);
  EXPECT_EQ(plain.s()->ulSurfFlags & HWL8_SURF_CPU_DIRECT, 0u);
  // The setting is still on here. This record differs from the first in having no format index
  // set, which leaves it linear.
  Surf linear(64, 64, DDSCAPS_TEXTURE);
  ASSERT_EQ(dHwl8SurfaceFinish(device.get(), linear.s(), -1), S_OK);
  EXPECT_EQ(linear.w()->ulFormatMarks & HWL8_MARK_LINEAR_COPY, 0u) << "a linear surface needs no copy";

  word(SET_TCoreDxFlags) = 0;
  SurfRecord* s = Target(128, 128, DDSCAPS_3DDEVICE);
  ASSERT_NE(s, nullptr);
  // The sample count is raised before the allocation so that an FMASK is made as well and the
  // destroy has both kinds of metadata to free.
  s->ulSampleCount = 4;
  ASSERT_EQ(dHwl8SurfaceAllocMetadata(device.get(), s), S_OK);
  ASSERT_NE(s->ulSurfFlags & (HWL8_SURF_METADATA | HWL8_SURF_FMASK), 0u);
  s->ulSurfFlags2 |= 0x10;
  // The companion record it belongs to: its single-sample surface loses the mark, the record is
  // left as it was.
  Surf single(128, 128, DDSCAPS_3DDEVICE);
  // The extra low bit must survive: the destroy may clear only 0x10 on the single-sample surface.
  single.s()->ulSurfFlags2 = 0x10 | 0x1;
  MsaaCompanion companion{};
  companion.pMsaaSurface = s;
  companion.pSingle = single.s();
  companion.ulRefCount = 1;
  const MsaaCompanion before = companion;
  s->pMsaaCompanion = &companion;
  EXPECT_EQ(dHwl8SurfaceDestroy(device.get(), s), S_OK);
  // The companion and its single surface live on this stack frame, while the target stays in the
  // fixture's list and is destroyed again in TearDown. The link has to be cut before they go out
  // of scope.
  s->pMsaaCompanion = nullptr;
  EXPECT_EQ(s->ulSurfFlags & (HWL8_SURF_METADATA | HWL8_SURF_FMASK), 0u);
  EXPECT_EQ(s->ulSurfFlags2 & 0x10, 0u);
  EXPECT_EQ(single.s()->ulSurfFlags2, 0x1u);
  EXPECT_EQ(std::memcmp(&companion, &before, sizeof(companion)), 0) << "the companion record is not a surface";
  EXPECT_EQ(pHwl8Hw(s)->Fmask.pvDriver, nullptr);
}

}  // namespace

// HAL set-up: the caps the layer gives and the front end's adjustments, the lists, the global data,
// the driver-information GUIDs and the driver-state codes.
#include "d3d_fixture.h"

namespace d3dtest {
namespace {

// A shader version token carries the stage in its high word, 0xFFFF for pixel and 0xFFFE for
// vertex, then the major and minor numbers in one byte each, so 0xFFFF0104 is pixel shader 1.4.
constexpr DWORD kPs30 = 0xFFFF0300, kPs20 = 0xFFFF0200, kPs14 = 0xFFFF0104;
constexpr DWORD kVs30 = 0xFFFE0300, kVs20 = 0xFFFE0200, kVs11 = 0xFFFE0101;

class D3dHalTest : public D3dFixture {};

// One row of the clamp test: the versions the layer reports, the versions wanted after set-up, and
// which of the version-dependent caps words must survive. A word that is not kept is expected to
// be zero.
struct VersionCase {
  DWORD ps, vs;
  DWORD wantPs, wantVs;
  bool ps30SlotsKept, vs30SlotsKept, ps20Kept, vs20Kept;
};

TEST_F(D3dHalTest, ShaderVersionsAreClampedToWhatBothStagesSupport) {
  // A 3.0 stage paired with a 2.0 stage comes down to 2.0, whichever side is the lower, and then
  // both 3.0 slot counts go to zero while both 2.0 words stay. With 1.4 and 1.1 the versions stay
  // as reported, but the 2.0 words are cleared as well.
  const VersionCase cases[] = {
      {kPs30, kVs20, kPs20, kVs20, false, false, true, true},
      {kPs20, kVs30, kPs20, kVs20, false, false, true, true},
      {kPs30, kVs30, kPs30, kVs30, true, true, true, true},
      {kPs14, kVs11, kPs14, kVs11, false, false, false, false},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.ps << " " << c.vs);
    // Ends the set-up of the row before, so each HalInit builds its caps from this row's script
    // alone.
    vD3dHalExit(device);
    script.caps = {};
    script.caps.PixelShaderVersion = c.ps;
    script.caps.VertexShaderVersion = c.vs;
    script.caps.MaxPixelShader30InstructionSlots = 512;
    script.caps.MaxVertexShader30InstructionSlots = 512;
    // The two stages get different values, 7 and 9, so that a swap between the pixel and vertex
    // words would show.
    script.caps.PS20Caps.aulWord[0] = 7;
    script.caps.VS20Caps.aulWord[0] = 9;
    ASSERT_EQ(HalInit(), S_OK);
    const D3dCaps9& caps = device->D3d.Caps;
    EXPECT_EQ(caps.PixelShaderVersion, c.wantPs);
    EXPECT_EQ(caps.VertexShaderVersion, c.wantVs);
    EXPECT_EQ(caps.MaxPixelShader30InstructionSlots, c.ps30SlotsKept ? 512u : 0u);
    EXPECT_EQ(caps.MaxVertexShader30InstructionSlots, c.vs30SlotsKept ? 512u : 0u);
    EXPECT_EQ(caps.PS20Caps.aulWord[0], c.ps20Kept ? 7u : 0u);
    EXPECT_EQ(caps.VS20Caps.aulWord[0], c.vs20Kept ? 9u : 0u);
  }
}

TEST_F(D3dHalTest, CapsWordsTakeTheSettingsTheHalInfoAndTheSlots) {
  // Of these three bits only 0x1000 is expected back. The 0xA000 and 0x100000 in the result are
  // not in the script, so the front end adds them itself.
  script.caps.DevCaps = 0x20000 | 0x1000 | 0x2000000;
  script.caps.VertexProcessingCaps = 0x80 | 0x4;
  Setting(SET_SysMemBlts) = 0;
  Setting(SET_LVB) = 0;
  Setting(SET_PureDevice) = 1;
  Setting(SET_AGPEnable) = 1;
  DWORD halCaps = 0x11, halCaps2 = 0x22;
  // The two caps words are planted by byte offset in the HAL info, at 84 and 88. The set-up must
  // carry them into Caps and Caps2: 0x11 comes back as it is, 0x22 with further bits added.
  std::memcpy(reinterpret_cast<BYTE*>(&halInfo) + 84, &halCaps, 4);
  std::memcpy(reinterpret_cast<BYTE*>(&halInfo) + 88, &halCaps2, 4);
  script.capsFlagAnswer = 0;  // the video image allows the Caps2 bits
  device->Hwl.pfnSurfaceCopy = reinterpret_cast<HwlOp>(&ScriptSurfaceCopy);
  ASSERT_EQ(HalInit(), S_OK);
  const D3dCaps9& caps = device->D3d.Caps;
  EXPECT_EQ(caps.DevCaps, 0x1000u | 0xA000u | 0x100000u);
  EXPECT_EQ(caps.Caps, 0x11u);
  EXPECT_EQ(caps.Caps2, 0x22u | 0x20000000u | 0x120000u | 0x40000000u);
  EXPECT_EQ(caps.VertexProcessingCaps, 0x4u);
  EXPECT_EQ(caps.DevCaps2, 0x41u);
  EXPECT_EQ(caps.NumSimultaneousRTs, 1u);
}

// The counterpart of the test above. The layer reports the bits itself this time, so they must be
// removed and not merely left unset. capsFlagAnswer is not changed here, so the result relies on
// the fixture's own value being a refusal.
TEST_F(D3dHalTest, NonLocalCapsGoWithoutAgpAndVideoImageBitsWithoutItsConsent) {
  script.caps.DevCaps = 0x21000;
  script.caps.Caps2 = 0x120000;
  Setting(SET_AGPEnable) = 0;
  ASSERT_EQ(HalInit(), S_OK);
  EXPECT_EQ(device->D3d.Caps.DevCaps & 0x21000, 0u);
  EXPECT_EQ(device->D3d.Caps.Caps2 & (0x120000u | 0x40000000u), 0u);
}

TEST_F(D3dHalTest, ListsBAndCFollowTheLayerAndTheSettings) {
  D3dDisplayMode modes[2] = {{1280, 1024, 60, 22}, {2048, 1536, 60, 22}};
  script.modes = modes;
  script.modeCount = 2;
  // The cut to five comes before duplicates are dropped: 8, 9, 8, 10, 4 are taken, the second 8
  // goes, and four types remain. Dropping duplicates first would have let 5 in as a fifth.
  script.queryTypes = {8, 9, 8, 10, 4, 5, 6};  // more than the record's five slots
  ASSERT_EQ(HalInit(), S_OK);
  const D3dDeviceData& d = device->D3d;
  EXPECT_EQ(d.ulListBCount, 2u);
  // The device keeps the layer's own pointer, not a copy, so the mode array must outlive the
  // set-up.
  EXPECT_EQ(d.pListB, modes);
  ASSERT_EQ(d.ulListCCount, 4u);
  EXPECT_EQ(d.aulListC[0], 8u);
  EXPECT_EQ(d.aulListC[1], 9u);
  EXPECT_EQ(d.aulListC[2], 10u);
  EXPECT_EQ(d.aulListC[3], 4u);

  vD3dHalExit(device);
  // The modes are still scripted, so the empty list and null pointer below come from the setting
  // alone.
  Setting(SET_ExtModes) = 0;
  ASSERT_EQ(HalInit(), S_OK);
  EXPECT_EQ(device->D3d.ulListBCount, 0u);
  EXPECT_EQ(device->D3d.pListB, nullptr);
}

TEST_F(D3dHalTest, MultisampleListComesFromTheRecordOrTheFormatMasks) {
  // The layer claims ten sample counts, but eight are filled in and eight are kept. They run from
  // 2 to 9, so the last slot holds 9.
  script.msaaCount = 10;
  for (ULONG i = 0; i < 8; ++i) script.msaaSamples[i] = i + 2;
  ASSERT_EQ(HalInit(), S_OK);
  EXPECT_EQ(device->D3d.ulMsaaCount, 8u);
  EXPECT_EQ(device->D3d.aulMsaaSamples[7], 9u);

  vD3dHalExit(device);
  script.msaaCount = 0;
  // Bit n of a format's mask stands for n + 1 samples. Format 21 gives 2 and 4 from bits 1 and 3,
  // and 22 gives 6 from bit 5. Format 23 lacks the 0x800 operation bit and 24 lacks mask bit 0, so
  // their 8 and 7 samples must not appear. The list is the union over the formats, in rising
  // order.
  script.formats = {LayerFormat(21, 0x800, 32, 0x1 | 0x2 | 0x8), LayerFormat(22, 0x800, 32, 0x1 | 0x20),
                    LayerFormat(23, 0x000, 16, 0x1 | 0x80), LayerFormat(24, 0x800, 16, 0x40)};  // no op bit; no bit 0
  ASSERT_EQ(HalInit(), S_OK);
  const std::vector<ULONG> want = {2, 4, 6};
  ASSERT_EQ(device->D3d.ulMsaaCount, want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(device->D3d.aulMsaaSamples[i], want[i]);
}

TEST_F(D3dHalTest, DisableD3DBuildsOnlyTheCallbacks) {
  Setting(SET_DisableD3D) = 1;
  // Caps and a depth format are scripted so that the zeros checked below show that the layer's
  // data was not used, not that there was none.
  script.caps.DevCaps = 0xFFFF;
  script.formats = {LayerFormat(80, 0x40, 16)};
  ASSERT_EQ(HalInit(), S_OK);
  EXPECT_EQ(script.capsCalls, 0u);
  // The extended caps record still gets its size in this mode, although the device caps and the
  // global data stay zero.
  EXPECT_EQ(device->D3d.ExtCaps.dwSize, 116u);
  EXPECT_EQ(device->D3d.Caps.DevCaps, 0u);
  EXPECT_EQ(device->D3d.GlobalData.dwSize, 0u);
  EXPECT_EQ(device->D3d.ulZFormatCount, 0u);
  EXPECT_EQ(device->D3d.ulMsaaCount, 0u);
  EXPECT_EQ(device->D3d.Callbacks.dwSize, 140u);
  EXPECT_EQ(halInfo.lpD3DHALCallbacks, &device->D3d.Callbacks);
}

TEST_F(D3dHalTest, FailingCapsSlotFailsTheSetUpWithoutLeakingTheLayersList) {
  script.capsResult = E_OUTOFMEMORY;
  // Gives the failing set-up a format list to release; without one, the count of live allocations
  // at the end would prove little.
  script.formats = {LayerFormat(21, 0x1, 32)};
  EXPECT_EQ(HalInit(), E_OUTOFMEMORY);
  EXPECT_EQ(halInfo.lpD3DHALCallbacks, nullptr);
  // The callbacks record must still be empty after the failure, and the HAL info must not point to
  // it.
  EXPECT_EQ(device->D3d.Callbacks.dwSize, 0u);
  EXPECT_EQ(LiveAllocations(), 0u);
}

TEST_F(D3dHalTest, GlobalDataDescribesTheDeviceAndExitFreesEveryList) {
  script.caps.DevCaps = D3DDEVCAPS_HWTRANSFORMANDLIGHT;
  script.caps.VertexProcessingCaps = 0x18;
  script.caps.PrimitiveMiscCaps = 0x7F;
  script.caps.MaxTextureWidth = script.caps.MaxTextureHeight = 4096;
  // The second argument holds the operation bits: 0x1 offers a format as a texture, 0x40 as a
  // depth format. Format 71 has both and goes to the depth list only; format 0 has both and goes
  // to neither list.
  script.formats = {LayerFormat(21, 0x1 | 0x10, 32), LayerFormat(23, 0x1 | 0x8, 16), LayerFormat(51, 0x1, 16),
                    LayerFormat(80, 0x40, 16),       LayerFormat(71, 0x40 | 0x1, 32), LayerFormat(0, 0x41, 0),
                    LayerFormat(FOURCC_DXT1, 0x1, 0), LayerFormat(113, 0x1, 64), LayerFormat(77, 0x40, 32, 0x00050005)};
  ASSERT_EQ(HalInit(), S_OK);
  const D3dDeviceData& d = device->D3d;
  const D3dDeviceDesc& desc = d.GlobalData.hwCaps;
  EXPECT_EQ(d.GlobalData.dwSize, 192u);
  EXPECT_EQ(desc.dwSize, 172u);
  EXPECT_EQ(desc.dwFlags, 511u);
  EXPECT_EQ(desc.dlcLightingCaps[1], 7u);
  EXPECT_EQ(desc.dpcTriCaps.dwMiscCaps, 0x7Fu);
  // Lines keep only the low four of the seven misc bits that triangles report.
  EXPECT_EQ(desc.dpcLineCaps.dwMiscCaps, 0x0Fu);
  EXPECT_EQ(desc.dpcTriCaps.dwTextureBlendCaps, 0xCFu);
  EXPECT_EQ(desc.dwDeviceRenderBitDepth, 0x500u);
  EXPECT_EQ(desc.dwDeviceZBufferBitDepth, 0x500u);
  // Texture formats are the table's pixel formats: 21, 23 and DXT1 (51 never, 71 is a depth format,
  // 0 and 113 have no pixel format). Each reads back as its code.
  const ULONG wantTextures[] = {21, 23, FOURCC_DXT1};
  ASSERT_EQ(d.ulTexFormatCount, 3u);
  EXPECT_EQ(d.GlobalData.dwNumTextureFormats, 3u);
  for (ULONG i = 0; i < 3; ++i) {
    EXPECT_EQ(d.pTexFormats[i].dwFlags, 0x1001u);
    EXPECT_EQ(ulPixelFormatToD3dFormat(&d.pTexFormats[i].ddpfPixelFormat), wantTextures[i]) << i;
  }
  EXPECT_EQ(d.pTexFormats[0].ddpfPixelFormat.dwRGBAlphaBitMask, 0xFF000000u);
  EXPECT_EQ(d.pTexFormats[1].ddpfPixelFormat.dwGBitMask, 0x7E0u);
  // Depth formats: 80 and 71 as the table writes them; 77 carries the entry's multisample masks.
  ASSERT_EQ(d.ulZFormatCount, 3u);
  EXPECT_EQ(ulPixelFormatToD3dFormat(&d.pZFormats[0]), 80u);
  EXPECT_EQ(ulPixelFormatToD3dFormat(&d.pZFormats[1]), 71u);
  // Format 77 is checked field by field because its green mask holds the entry's multisample word
  // in place of the table's depth mask, so it would not map back to 77.
  EXPECT_EQ(d.pZFormats[2].dwFlags, 0x400u);
  EXPECT_EQ(d.pZFormats[2].dwRGBBitCount, 32u);
  EXPECT_EQ(d.pZFormats[2].dwGBitMask, 0x00050005u);
  EXPECT_EQ(d.ExtCaps.dwMaxTextureWidth, 4096u);
  EXPECT_EQ(d.ExtCaps.dwMaxStippleWidth, 32u);
  // Shows that the set-up did allocate, which gives the zero after the exit its meaning.
  EXPECT_GT(LiveAllocations(), 0u);
  vD3dHalExit(device);
  EXPECT_EQ(LiveAllocations(), 0u);
  EXPECT_EQ(device->D3d.CapsTail.pFormatBase, nullptr);
}

TEST_F(D3dHalTest, VersionEightCapsClearTheNewerBits) {
  D3dCaps9 caps{};
  auto* w = reinterpret_cast<DWORD*>(&caps);
  // These 53 words are the part that the version 8 record shares with the version 9 one. With
  // every bit set, any bit the conversion clears shows up in the output.
  for (ULONG i = 0; i < 53; ++i) w[i] = 0xFFFFFFFF;
  caps.DeclTypes = 0;
  caps.PixelShaderVersion = kPs20;
  caps.VertexShaderVersion = kVs20;
  BYTE out[D3D_CAPS8_BYTES];
  pD3dCapsDx8(&caps, out);
  auto word = [&](ULONG i) {
    DWORD v;
    std::memcpy(&v, out + 4 * i, 4);
    return v;
  };
  // Each wanted value names the exact bits that must go and requires the rest of the word to stay.
  // Words 49 and 51 are the shader versions, lowered from 2.0 to 1.1 and 1.4. Word 7 is the
  // control that must pass through unchanged.
  const struct {
    ULONG word;
    DWORD want;
  } rows[] = {{8, ~0x4000u},  {9, ~0x3000000u}, {11, ~0x2000u}, {12, ~0x2000u},   {15, ~0x200000u},
              {21, ~0x20u},   {34, ~0x100u},    {39, ~0x300u},  {49, kVs11},       {51, kPs14},
              {7, 0xFFFFFFFF}};
  for (const auto& r : rows) EXPECT_EQ(word(r.word), r.want) << "word " << r.word;
}

// ---- driver information ----

DD_GETDRIVERINFODATA InfoRequest(const GUID& guid, void* buffer, DWORD expected) {
  DD_GETDRIVERINFODATA data{};
  data.dwSize = sizeof(data);
  data.guidInfo = guid;
  data.lpvData = buffer;
  data.dwExpectedSize = expected;
  return data;
}

TEST_F(D3dHalTest, CallbacksRecordIsCutToWhatTheCallerExpects) {
  ASSERT_EQ(HalInit(), S_OK);
  BYTE buffer[24];
  std::memset(buffer, 0xEE, sizeof(buffer));
  // Only 10 of the record's 24 bytes are asked for. Bytes 0 to 9 are written, ending inside the
  // third word, and byte 10 keeps its 0xEE, while dwActualSize still reports the full 24.
  DD_GETDRIVERINFODATA data = InfoRequest(GUID_D3DCallbacks3, buffer, 10);
  EXPECT_TRUE(bD3dGetDriverInfo(&data, device));
  EXPECT_EQ(data.ddRVal, S_OK);
  EXPECT_EQ(data.dwActualSize, 24u);
  DWORD size, flags;
  std::memcpy(&size, buffer, 4);
  std::memcpy(&flags, buffer + 4, 4);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(flags, 12u);
  EXPECT_EQ(buffer[9], 0);
  EXPECT_EQ(buffer[10], 0xEE);

  D3dHalCallbacks3 whole{};
  data = InfoRequest(GUID_D3DCallbacks3, &whole, sizeof(whole));
  bD3dGetDriverInfo(&data, device);
  EXPECT_EQ(whole.DrawPrimitives2, reinterpret_cast<PFN_D3D_CALLBACK>(&dD3dDrawPrimitives2));
}

TEST_F(D3dHalTest, ZPixelFormatsCopyTheCountAndWhatFits) {
  script.formats = {LayerFormat(80, 0x40, 16), LayerFormat(75, 0x40, 32)};
  ASSERT_EQ(HalInit(), S_OK);
  BYTE buffer[4 + 64];
  std::memset(buffer, 0xEE, sizeof(buffer));
  // Three bytes cannot hold the count, so nothing is written, yet the full size is reported: 4 + 2
  // * 32 = 68.
  DD_GETDRIVERINFODATA data = InfoRequest(GUID_ZPixelFormats, buffer, 3);
  bD3dGetDriverInfo(&data, device);
  EXPECT_EQ(data.dwActualSize, 68u);
  EXPECT_EQ(buffer[0], 0xEE);

  // Room for the count, the first format and 8 bytes of the second: the copy stops in the middle
  // of a format, not at the last whole one.
  data = InfoRequest(GUID_ZPixelFormats, buffer, 4 + 32 + 8);
  bD3dGetDriverInfo(&data, device);
  DWORD count, second;
  std::memcpy(&count, buffer, 4);
  std::memcpy(&second, buffer + 4 + 32, 4);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(second, 32u);           // the second format's size word, partly copied
  EXPECT_EQ(buffer[4 + 32 + 8], 0xEE);
}

TEST_F(D3dHalTest, UnknownGuidIsNotAvailableAndTheParseCallbackIsRemembered) {
  ASSERT_EQ(HalInit(), S_OK);
  GUID other = GUID_D3DCallbacks3;
  // Only the last byte differs from a known GUID, so a comparison that stops short of all 16 bytes
  // would wrongly match.
  other.Data4[7] = 0x77;
  DD_GETDRIVERINFODATA data = InfoRequest(other, nullptr, 0);
  EXPECT_TRUE(bD3dGetDriverInfo(&data, device));
  EXPECT_EQ(data.ddRVal, DDERR_CURRENTLYNOTAVAIL);
  int marker = 0;
  // For this GUID the buffer pointer is itself the callback, so it is stored even with an expected
  // size of 0. The marker only lends a unique address and is never called here.
  data = InfoRequest(GUID_D3DParseUnknownCommandCallback, &marker, 0);
  bD3dGetDriverInfo(&data, device);
  EXPECT_EQ(data.ddRVal, S_OK);
  EXPECT_EQ(reinterpret_cast<void*>(device->D3d.pfnParseUnknown), &marker);
}

// ---- driver state ----

struct StateRequest {
  // 80 words are 320 bytes, enough for the largest answer checked, the 304 bytes of code 16. The
  // data member points into this array, so a request must be used in place: a copy would still
  // point at the original's words.
  DWORD words[80] = {};
  DD_GETDRIVERINFODATA data{};
  StateRequest(DWORD code, DWORD value, DWORD sixth = 0, DWORD expected = sizeof(words)) {
    words[1] = D3D_DRIVER_STATE_MARKER;
    words[2] = code;
    words[4] = value;
    words[5] = sixth;
    data = InfoRequest(GUID_GetDriverState, words, expected);
    // Set after InfoRequest, which returns a zeroed size. A handler that reports no size leaves
    // this value, and the tests look for it.
    data.dwActualSize = 0xAAAA;
  }
};

class D3dDriverStateTest : public D3dFixture {
 protected:
  // The whole script must be in place before HalInit, which builds the lists that the driver-state
  // codes answer from.
  void SetUp() override {
    D3dFixture::SetUp();
    script.caps.MaxTextureWidth = 2048;
    script.formats = {LayerFormat(21, 0x800, 32, 0x1 | 0x8), LayerFormat(22, 0x1, 32)};
    script.msaaCount = 2;
    script.msaaSamples[0] = 2;
    script.msaaSamples[1] = 6;
    script.queryTypes = {9};
    // Static because the device keeps the pointer to this array after SetUp has returned.
    static D3dDisplayMode modes[1] = {{1600, 1200, 60, 22}};
    script.modes = modes;
    script.modeCount = 1;
    script.msaaLevelsAnswer = 3;
    device->Hwl.pfnQueryMsaaLevels = reinterpret_cast<HwlOp>(&ScriptMsaaLevels);
    ASSERT_EQ(HalInit(), S_OK);
  }
};

TEST_F(D3dDriverStateTest, EveryCodeAnswersItsWordsAndSize) {
  struct Row {
    DWORD code, value, sixth;
    HRESULT result;
    DWORD actual;      // 0xAAAA: left alone
    ULONG answerWord;  // where the answer's first word lies
    DWORD answer;
  };
  // In code 3's multisample word, n samples set bit n - 1, so the list of 2 and 6 gives 0x2 | 0x20
  // = 0x22, repeated in the high half. Code 16 lays the caps record over the request from word 0,
  // so MaxTextureWidth sits at its own index, 22. For code 22 the sixth word is the type shifted
  // left by one, with bit 0 marking the maskable kind. One query type is scripted, yet code 33
  // counts two and 9 has index 1: the set-up puts an entry ahead of it.
  const Row rows[] = {
      {2, 0, 0, S_OK, 24, 4, 2},
      {3, 0, 0x800, S_OK, 52, 7, 21},            // the entry's format code
      {3, 0, 0x800, S_OK, 52, 10, 0x20 | 0x2 | (0x22u << 16)},  // multisample word from the list
      {3, 0, 0x900, S_OK, 52, 10, 0x9},          // newer runtimes get the layer's word
      {3, 2, 0, S_OK, 0xAAAA, 5, 0},             // index equal to the format count: nothing
      {16, 0, 0, S_OK, 304, 22, 2048},           // MaxTextureWidth
      {17, 0, 0, S_OK, 24, 4, 1},
      {18, 0, 0, S_OK, 36, 5, 1600},
      {18, 1, 0, E_INVALIDARG, 0xAAAA, 5, 0},
      {22, 21, 1 << 1, S_OK, 28, 6, 2},          // non-maskable type: the list count
      {22, 21, (4 << 1) | 1, S_OK, 28, 6, 3},    // the layer's answer
      {24, 0, 0, S_OK, 0xAAAA, 5, 0},
      {33, 0, 0, S_OK, 20, 4, 2},
      {34, 1, 0, S_OK, 20, 4, 9},
      {34, 2, 0, E_INVALIDARG, 0xAAAA, 4, 2},
      {35, 0, 0, S_OK, 24, 5, 4},
      {99, 0, 0, DDERR_CURRENTLYNOTAVAIL, 0xAAAA, 5, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "code " << r.code << " value " << r.value);
    StateRequest req(r.code, r.value, r.sixth);
    EXPECT_TRUE(bD3dGetDriverState(device, &req.data));
    EXPECT_EQ(req.data.ddRVal, r.result);
    EXPECT_EQ(req.data.dwActualSize, r.actual);
    // A failed row is checked only when it names an answer: for code 34 with index 2, word 4 must
    // still hold the 2 that was sent.
    if (r.answer || r.result == S_OK) {
      EXPECT_EQ(req.words[r.answerWord], r.answer);
    }
  }
  StateRequest msaa(22, 21, (4 << 1) | 1);
  bD3dGetDriverState(device, &msaa.data);
  // The layer must receive the format and the type with its low bit shifted off: (4 << 1) | 1 is
  // 9, which goes down as 4.
  EXPECT_EQ(script.msaaLevelsRequest[0], 21u);
  EXPECT_EQ(script.msaaLevelsRequest[1], 0xFFFFFFFFu);
  EXPECT_EQ(script.msaaLevelsRequest[2], 4u);
}

TEST_F(D3dDriverStateTest, ShortRequestsAndSmallBuffersGetNothing) {
  const struct {
    // Several sizes fall just short: code 2 needs 24 bytes, code 3 needs 52 and code 22 needs 28.
    // With 8 bytes even the code, in bytes 8 to 11, is outside the buffer.
    DWORD code, expected;
  } rows[] = {{2, 8}, {2, 20}, {3, 48}, {16, 200}, {22, 24}, {4, 16}, {1, 100}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "code " << r.code << " size " << r.expected);
    StateRequest req(r.code, 0, 0, r.expected);
    // The whole array is compared afterwards, so even a partial answer before the refusal would be
    // noticed.
    DWORD before[80];
    std::memcpy(before, req.words, sizeof(before));
    EXPECT_TRUE(bD3dGetDriverState(device, &req.data));
    EXPECT_EQ(req.data.ddRVal, E_INVALIDARG);
    EXPECT_EQ(std::memcmp(before, req.words, sizeof(before)), 0);
    EXPECT_EQ(req.data.dwActualSize, 0xAAAAu);
  }
  // Without the marker the request counts as unavailable, not as invalid, although its code and
  // size are good.
  StateRequest noMarker(2, 0);
  noMarker.words[1] = 0;
  bD3dGetDriverState(device, &noMarker.data);
  EXPECT_EQ(noMarker.data.ddRVal, DDERR_CURRENTLYNOTAVAIL);
}

TEST_F(D3dDriverStateTest, SizeCodeKeepsTheValueWithoutTouchingTheEscapeHandle) {
  // A known handle is planted so that a size stored in the wrong device field would show.
  device->hDev2D = kDevHandle;
  StateRequest req(4, 1234);
  bD3dGetDriverState(device, &req.data);
  EXPECT_EQ(req.data.ddRVal, S_OK);
  EXPECT_EQ(device->D3d.ulDriverStateSize, 1234u);
  EXPECT_EQ(device->hDev2D, kDevHandle);
}

}  // namespace
}  // namespace d3dtest

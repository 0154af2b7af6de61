// Helpers shared by both layers and the format list they fill.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/blt_requests.h"
#include "core/device_core.h"
#include "core/surf_record.h"
#include "eng/eng.h"
#include "hwl/d3d_caps_request.h"
#include "hwl/helpers.h"

namespace {

// Checks the small conversion, lookup and list functions that both layers call, mostly as tables
// of inputs with the results expected. The tests share no state. The depth test builds a zeroed
// device record with its own settings, and the format-list test relies on ListOwner to free the
// entries its list grows.
TEST(HwlHelpers, ColourConversions) {
  // Channels pack as alpha, red, green, blue from the top byte, clamped to 0..1 first: 2.0 gives
  // 0xFF, and 0.5 * 255 = 127.5 rounds to 0x80. NAN and negatives pack as 0.
  EXPECT_EQ(ulHwlPackFloat4(1.0f, 0.5f, 0.0f, 2.0f), 0xFFFF8000u);
  EXPECT_EQ(ulHwlPackFloat4(-1.0f, NAN, 0.502f, 0.0f), 0x00000080u);
  EXPECT_EQ(std::bit_cast<ULONG>(eHwlLinearToSrgb(0.5f)), std::bit_cast<ULONG>(0.73536056f));
  EXPECT_FLOAT_EQ(eHwlLinearToSrgb(0.001f), 0.01292f);
  EXPECT_EQ(eHwlLinearToSrgb(1.0f), 0.99999994f);
  EXPECT_EQ(eHwlSrgb5ToLinear(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(eHwlSrgb5ToLinear(31.0f), 1.0f);
}

TEST(HwlHelpers, RoundUpPow2) {
  // Zero rounds to 1, and above 0x80000000 the next power would be 2^32, which does not fit, so
  // the result is 0.
  const ULONG cases[][2] = {{0, 1}, {1, 1}, {5, 8}, {8, 8}, {0x80000000u, 0x80000000u}, {0x80000001u, 0}, {~0u, 0}};
  for (const auto& c : cases) EXPECT_EQ(ulHwlRoundUpPow2(c[0]), c[1]) << c[0];
}

TEST(HwlHelpers, UnpackPixel) {
  struct Case {
    ULONG value, format;
    FLOAT out[4];
  } cases[] = {
      {0xF81F, 23, {1.0f, 0.0f, 1.0f, -1.0f}},  // R5G6B5 leaves alpha alone
      {0x8000 | 31 << 10, 25, {1.0f, 0.0f, 0.0f, 1.0f}},
      {0xF0F0, 26, {0.0f, 1.0f, 0.0f, 1.0f}},
      {0xFF, 50, {1.0f, 1.0f, 1.0f, 1.0f}},
      {0x33FF, 51, {1.0f, 1.0f, 1.0f, 0.2f}},
      {0xF0, 52, {0.0f, 0.0f, 0.0f, 1.0f}},
      {0xFF00FF00, 21, {0.0f, 1.0f, 0.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    // Starts at -1, a value outside the unpacked range, so a channel the function leaves alone is
    // visible.
    FLOAT out[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    vHwlUnpackPixel(c.value, c.format, out);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]) << c.format << " channel " << i;
  }
}

TEST(HwlHelpers, DepthCompressionByDepthAndSetting) {
  struct Freer {
    void operator()(DeviceRecord* d) const { ::operator delete(d); }
  };
  std::unique_ptr<DeviceRecord, Freer> device(static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord))));
  std::memset(device.get(), 0, sizeof(DeviceRecord));
  auto settings = std::make_unique<HwlSettings>();
  device->pSettings = settings.get();
  // The mode has a bit per depth layout: 0x1 for 16 bits, 0x2 for 32 bits with a partial mask, 0x4
  // for 32 bits with a full one; 24 bits match none of them. Cap 0x1000 rules the 16-bit surface
  // out unless bit 31 of the mode is set.
  struct Case {
    ULONG mode, bpp, depthMask, caps;
    BOOL expected;
  } cases[] = {
      {0x1, 16, 0xFFFF, 0, TRUE},         {0x6, 16, 0xFFFF, 0, FALSE},
      {0x1, 16, 0xFFFF, 0x1000, FALSE},   {0x80000001, 16, 0xFFFF, 0x1000, TRUE},
      {0x2, 32, 0xFFFFFF00, 0, TRUE},     {0x2, 32, 0x00FFFFFF, 0, TRUE},
      {0x2, 32, 0xFFFFFFFF, 0, FALSE},    {0x4, 32, 0xFFFFFFFF, 0, TRUE},
      {0x7, 24, 0xFFFFFF, 0, FALSE},
  };
  for (const Case& c : cases) {
    settings->aulWord[SET_ZCompressionMode] = c.mode;
    SurfRecord s{};
    s.ulBpp = c.bpp;
    s.PixelFormat.dwGBitMask = c.depthMask;
    s.ulCaps = c.caps;
    EXPECT_EQ(bHwl6FormatSupported(&s, device.get()), c.expected) << std::hex << c.mode << " " << c.bpp;
    // The device core's depth descriptor asks the same test (bit 0 of its flags).
    s.ulCaps |= DDSCAPS_ZBUFFER;
    s.ulSurfFlags |= 0x200000;
    BltSurfaceDesc d{};
    vHwFillSurfInfo(device.get(), &d, &s);
    EXPECT_EQ((d.Flags & 1) != 0, c.expected != FALSE) << std::hex << c.mode << " " << c.bpp;
  }
  device->pSettings = nullptr;
}

struct ListOwner {
  ListOwner() {
    list.ulMarker = HWL_D3D_FORMAT_LIST_MARKER;
    list.ulStride = HWL_D3D_FORMAT_ENTRY_BYTES;
  }
  ~ListOwner() {
    if (list.pEntries) EngFreeMem(list.pEntries);
  }
  HwlD3dFormatList list{};
};

TEST(HwlFormatList, AddRules) {
  // Four adds make five entries, because 70 brings an 80 ahead of it. Masks that are kept gain
  // their lowest bit, 10 | 1 = 11 and 2 | 1 = 3, in the low and high halves.
  ListOwner o;
  HwlD3dFormatList* l = &o.list;
  ASSERT_EQ(pFormatListAdd(l, 70, 0xC1, 16, 10, 10), l);
  ASSERT_EQ(pFormatListAdd(l, 82, 0xC1, 32, 10, 0), l);
  ASSERT_EQ(pFormatListAdd(l, 76, 0x800000C1, 32, 2, 2), l);
  ASSERT_EQ(pFormatListAdd(l, MakeFourcc('D', 'X', 'T', '1'), 0x82E007, 0, 0, 0), l);
  ASSERT_EQ(l->ulEntryCount, 5u);
  const HwlD3dFormatEntry* e = l->pEntries;
  struct Want {
    ULONG format, bits, ops, masks;
  } want[] = {
      {80, 16, 0xC0, 11 | 11 << 16},  // the D16 ahead of 70 keeps the masks, loses TEXTURE
      {70, 16, 0xC0, 0},
      {82, 32, 0xC1, 0},
      {76, 32, 0xC1, 3 | 3 << 16},    // keep-texture mark taken and dropped
      {MakeFourcc('D', 'X', 'T', '1'), 8, 0x82F007, 0},  // block formats count 8 bits
  };
  for (ULONG i = 0; i < 5; ++i) {
    EXPECT_EQ(e[i].dwSize, 32u);
    EXPECT_EQ(e[i].dwFlags, 0x200000u);
    EXPECT_EQ(e[i].dwFormat, want[i].format) << i;
    EXPECT_EQ(e[i].dwBitCount, want[i].bits) << i;
    EXPECT_EQ(e[i].dwOperations, want[i].ops) << i;
    EXPECT_EQ(e[i].dwMultisample, want[i].masks) << i;
  }
  // A shallow copy that shares the entries of `o`, which stays their only owner; the wrong stride
  // makes the add return null.
  HwlD3dFormatList odd = o.list;
  odd.ulStride = 16;
  EXPECT_EQ(pFormatListAdd(&odd, 21, 1, 32, 0, 0), nullptr);
  EXPECT_EQ(pFormatListAdd(nullptr, 21, 1, 32, 0, 0), nullptr);
}

TEST(HwlPlacementNibble, KindsOneToSevenAndNoneForTheNegativeNibbles) {
  // The nibble counts as signed: 0x70 at shift 4 gives 7, but 0x80 gives 0. A shift past the
  // 32-bit word, 40, also gives 0.
  struct Row {
    ULONG word, shift, kind;
  } rows[] = {{0x0, 4, 0}, {0x10, 4, 1}, {0x70, 4, 7}, {0x80, 4, 0}, {0xF0, 4, 0},
              {0x20000, 16, 2}, {0x90000, 16, 0}, {0x30, 16, 0}, {0xFFFFFFFF, 40, 0}};
  for (const Row& r : rows) EXPECT_EQ(ulHwlPlacementNibble(r.word, r.shift), r.kind) << std::hex << r.word;
}

}  // namespace

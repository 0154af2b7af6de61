// Family-8 surface layout: the enable-time library set-up, format translation, the tile-code choice,
// the layout through the address library, the swizzle and the per-kind completions of slot 11.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "addrlib/surfaddr_calc.h"
#include "core/alloc.h"
#include "core/library_client.h"
#include "core/numeric.h"
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "hwl/helpers.h"
#include "hwl8/surface.h"
#include "surface_internal.h"
#include "hwl8/writers.h"
#include "win/status.h"

using namespace hwl8;

namespace {
bool bIsBlockFourcc(ULONG f) { return ulBlockFormatBytes(f) != 0; }
// Taking an array of exactly five characters makes a literal of any other length a compile error:
// four letters plus the terminator.
constexpr ULONG Fcc(const char (&s)[5]) { return MakeFourcc(s[0], s[1], s[2], s[3]); }
// Replaces one field and leaves the word's other bits alone. Excess value bits are masked off, so
// a too-large value cannot spill into the next field. Shift 12 and width 3 give the mask 0x7000.
// The width test avoids a shift by 32, which C++ leaves undefined.
void vSetBits(ULONG* word, ULONG shift, ULONG width, ULONG value) {
  const ULONG mask = (width >= 32 ? ~0u : ((1u << width) - 1)) << shift;
  *word = (*word & ~mask) | ((value << shift) & mask);
}
// Works for steps that are not powers of two, and a step of 0 or 1 returns the value as it is. 100
// rounded to 32 gives 128. The sum must stay below 2^32 or it wraps.
ULONG ulRoundUp(ULONG v, ULONG a) { return a > 1 ? (v + a - 1) / a * a : v; }

// ---- translation rows ----
enum : ULONG {
  // These notes are the row's exceptions. vHwl8TranslateFormat applies them after the plain
  // columns, so a note wins over the column it touches.
  kMark8888 = 1u << 0,
  kWAlpha = 1u << 1,      // W select 1 when the pixel format has no alpha
  kSecondColor = 1u << 2,
  // Undoes the 1 that the translation first puts in bits 24-25 of ulColorInfo.
  kBits2425Zero = 1u << 3,
  // Makes the two variant columns count, on variant chips alone; they are written after
  // kBits2425Zero and so replace its zero.
  kHasVariant = 1u << 4,
  kBit20 = 1u << 5,
  kBit22 = 1u << 6,
  kStencil = 1u << 7,
  kIntz = 1u << 8,        // selects XXXX for "INTZ"
};
// One row carries what a format code contributes to the surface's register words. The numeric
// columns go into bit fields as they stand, so each value must fit the width that
// vHwl8TranslateFormat gives it.
struct FormatRow {
  ULONG code;
  BYTE render, texture, layout, color, numberType, swap;
  // Character i lands in bit 2*i of the component word, so "1100" gives 0x5.
  const char* signs;    // X, Y, Z, W: '1' signed
  BYTE numberFormat;
  const char* selects;  // X, Y, Z, W, '0', '1'
  ULONG notes;
  BYTE depthFormat;
  BYTE variant2425, variant3031;
};
// The key is either a small format number or a packed four-character code. RowOf takes the first
// match, so a second row with the same key would have no effect.
constexpr FormatRow kRows[] = {
    {21, 26, 26, 26, 26, 0, 1, "0000", 0, "ZYXW", kMark8888, 0, 0, 0},
    {22, 26, 26, 26, 26, 0, 1, "0000", 0, "ZYXW", kMark8888 | kWAlpha, 0, 0, 0},
    {23, 8, 8, 8, 8, 0, 2, "0000", 0, "ZYX1", 0, 0, 0, 0},
    {24, 10, 10, 10, 10, 0, 1, "0000", 0, "ZYX1", 0, 0, 0, 0},
    {25, 10, 10, 10, 10, 0, 1, "0000", 0, "ZYXW", 0, 0, 0, 0},
    {26, 11, 11, 11, 11, 0, 1, "0000", 0, "ZYXW", 0, 0, 0, 0},
    {28, 1, 1, 1, 1, 0, 3, "0000", 0, "000X", 0, 0, 0, 0},
    {31, 25, 25, 25, 25, 0, 0, "0000", 0, "XYZW", 0, 0, 0, 0},
    {32, 26, 26, 26, 26, 0, 0, "0000", 0, "XYZW", kMark8888, 0, 0, 0},
    {33, 26, 26, 26, 26, 0, 0, "0000", 0, "XYZ1", kMark8888, 0, 0, 0},
    {34, 15, 15, 15, 15, 0, 0, "0000", 0, "XY11", kSecondColor | kBits2425Zero | kHasVariant, 0, 1, 2},
    {35, 25, 25, 25, 25, 0, 1, "0000", 0, "ZYXW", 0, 0, 0, 0},
    {36, 31, 31, 31, 31, 0, 0, "0000", 0, "XYZW", kBits2425Zero | kHasVariant, 0, 1, 2},
    {41, 1, 1, 1, 1, 0, 0, "0000", 0, "XXX1", 0, 0, 0, 0},
    {50, 1, 1, 1, 1, 0, 0, "0000", 0, "XXX1", 0, 0, 0, 0},
    {51, 7, 7, 7, 7, 0, 1, "0000", 0, "XXXY", 0, 0, 0, 0},
    {52, 2, 2, 2, 2, 0, 1, "0000", 0, "XXXY", 0, 0, 0, 0},
    {60, 7, 7, 7, 7, 1, 0, "1100", 0, "XY11", 0, 0, 0, 0},
    {61, 9, 9, 9, 9, 0, 0, "1100", 0, "XYZ1", 0, 0, 0, 0},
    {62, 26, 26, 26, 26, 0, 0, "1100", 0, "XYZ1", 0, 0, 0, 0},
    {63, 26, 26, 26, 26, 1, 0, "1111", 0, "XYZW", 0, 0, 0, 0},
    {64, 15, 15, 15, 15, 1, 0, "1100", 0, "XY11", 0, 0, 0, 0},
    {67, 25, 25, 25, 25, 0, 0, "1110", 0, "XYZW", 0, 0, 0, 0},
    {70, 1, 5, 5, 5, 0, 0, "0000", 0, "X001", kBit20, 1, 0, 0},
    {74, 3, 17, 17, 17, 0, 0, "0000", 0, "XY01", kBit20 | kStencil | kIntz, 2, 0, 0},
    {76, 2, 17, 17, 17, 0, 0, "0000", 0, "XY01", kBit20, 2, 0, 0},
    {80, 1, 5, 5, 5, 0, 0, "0000", 0, "X001", kBit20, 1, 0, 0},
    {81, 5, 5, 5, 5, 0, 0, "0000", 0, "XXX1", kHasVariant, 0, 3, 0},
    {82, 6, 14, 14, 14, 7, 0, "0000", 0, "X001", kBit22, 3, 0, 0},
    {110, 31, 31, 31, 31, 1, 0, "1111", 0, "XYZW", kHasVariant, 0, 1, 3},
    {111, 6, 6, 6, 6, 7, 0, "1000", 0, "X111", kBit22, 0, 0, 0},
    {112, 16, 16, 16, 16, 7, 0, "1100", 0, "XY11", kBit22, 0, 0, 0},
    {113, 32, 32, 32, 32, 7, 0, "1111", 0, "XYZW", kBit22, 0, 0, 0},
    {114, 14, 14, 14, 14, 7, 0, "1000", 0, "X111", kSecondColor | kBit22 | kBits2425Zero | kHasVariant, 0, 3, 0},
    {115, 30, 30, 30, 30, 7, 0, "1100", 0, "XY11", kBit22 | kBits2425Zero | kHasVariant, 0, 2, 0},
    {116, 35, 35, 35, 35, 7, 0, "1111", 0, "XYZW", kBit22 | kBits2425Zero, 0, 0, 0},
    {Fcc("FP11"), 22, 22, 22, 22, 7, 0, "1110", 0, "XYZ1", kBit22, 0, 0, 0},
    {Fcc("FX11"), 23, 23, 23, 23, 0, 0, "0000", 0, "XYZ1", 0, 0, 0, 0},
    {Fcc("DXT1"), 1, 49, 49, 1, 0, 0, "0000", 0, "XYZW", 0, 0, 0, 0},
    {Fcc("DXT2"), 1, 50, 50, 1, 0, 0, "0000", 0, "XYZW", 0, 0, 0, 0},
    {Fcc("DXT3"), 1, 50, 50, 1, 0, 0, "0000", 0, "XYZW", 0, 0, 0, 0},
    {Fcc("DXT4"), 1, 51, 51, 1, 0, 0, "0000", 0, "XYZW", 0, 0, 0, 0},
    {Fcc("DXT5"), 1, 51, 51, 1, 0, 0, "0000", 0, "XYZW", 0, 0, 0, 0},
    {Fcc("ZYN1"), 1, 52, 52, 1, 0, 0, "0000", 0, "XYZW", 0, 0, 0, 0},
    {Fcc("ZYN2"), 1, 53, 53, 1, 0, 0, "0000", 0, "YX11", 0, 0, 0, 0},
    {Fcc("S8X1"), 1, 1, 1, 1, 1, 0, "1000", 0, "X111", 0, 0, 0, 0},
    {Fcc("U8X1"), 1, 1, 1, 1, 0, 0, "0000", 0, "X111", 0, 0, 0, 0},
    {Fcc("S6X1"), 5, 5, 5, 5, 1, 0, "1000", 0, "X111", 0, 0, 0, 0},
    {Fcc("U6X1"), 5, 5, 5, 5, 0, 0, "0000", 0, "X111", 0, 0, 0, 0},
    {Fcc("S8X2"), 7, 7, 7, 7, 1, 0, "1100", 0, "XY11", 0, 0, 0, 0},
    {Fcc("U8X2"), 7, 7, 7, 7, 0, 0, "0000", 0, "XY11", 0, 0, 0, 0},
    {Fcc("S6X2"), 15, 15, 15, 15, 1, 0, "1100", 0, "XY11", 0, 0, 0, 0},
    {Fcc("S8X4"), 26, 26, 26, 26, 1, 0, "1111", 0, "XYZW", 0, 0, 0, 0},
    {Fcc("S6X4"), 31, 31, 31, 31, 1, 0, "1111", 0, "XYZW", 0, 0, 0, 0},
    {Fcc("YUY2"), 7, 7, 7, 7, 0, 0, "0000", 0, "YX01", 0, 0, 0, 0},
    {Fcc("UYVY"), 7, 7, 7, 7, 0, 0, "0000", 0, "XY01", 0, 0, 0, 0},
    {Fcc("AYUV"), 26, 26, 26, 26, 0, 1, "0000", 0, "ZYXW", 0, 0, 0, 0},
    {Fcc("GRGB"), 0, 39, 0, 0, 0, 0, "0000", 2, "XYZ1", 0, 0, 0, 0},
    {Fcc("RGBG"), 0, 40, 0, 0, 0, 0, "0000", 2, "XYZ1", 0, 0, 0, 0},
    {Fcc("NV12"), 1, 1, 1, 1, 0, 0, "0000", 0, "X001", 0, 0, 0, 0},
    {Fcc("NV21"), 1, 1, 1, 1, 0, 0, "0000", 0, "X001", 0, 0, 0, 0},
    {Fcc("YV12"), 1, 1, 1, 1, 0, 0, "0000", 0, "X001", 0, 0, 0, 0},
    {Fcc("TES1"), 1, 1, 1, 1, 0, 0, "0000", 0, "X001", 0, 0, 0, 0},
    {Fcc("TESS"), 1, 1, 1, 1, 0, 0, "0000", 0, "X001", 0, 0, 0, 0},
    {Fcc("NULL"), 26, 26, 26, 26, 0, 1, "0000", 0, "ZYXW", kMark8888, 0, 0, 0},
    {Fcc("ZYNP"), 1, 1, 1, 1, 0, 0, "0000", 0, "X111", 0, 0, 0, 0},
    {Fcc("SEMA"), 1, 1, 1, 1, 0, 0, "0000", 0, "X111", 0, 0, 0, 0},
};
// Its address doubles as the "not found" mark: RowOf returns a reference, and a caller can compare
// it with this object.
constexpr FormatRow kDefaultRow = {0, 1, 1, 0, 1, 0, 0, "0000", 0, "X001", 0, 0, 0, 0};

const FormatRow& RowOf(ULONG code) {
  for (const FormatRow& r : kRows) {
    if (r.code == code) return r;
  }
  return kDefaultRow;
}

bool bAppIn(ULONG id, std::initializer_list<ULONG> ids) {
  for (ULONG v : ids) {
    if (v == id) return true;
  }
  return false;
}

// Fills a surface-information input from the surface's own dimensions and format.
void vFillSurfaceIn(SurfRecord* s, DeviceRecord* device, ULONG mode, SurfAddrTileInfo* tile, SurfAddrSurfaceIn* in) {
  // Callers pass an uninitialised record, so this clear is what gives the fields not set below a
  // defined value of 0.
  std::memset(in, 0, sizeof(*in));
  ULONG flags = 0;
  vHwSurfFlagsToAddrCalcFlags(&flags, s);
  in->tileMode = mode;
  // The layout format comes from the surface's words, so vHwl8TranslateFormat has to run on the
  // surface before any layout query.
  in->format = pHwl8Words(s)->ulLayoutFormat;
  in->bitsPerElement = s->ulBpp;
  // A surface that is not multisampled counts as one sample, whatever its ulSampleCount holds.
  in->numSamples = bHwl8Msaa(s) ? s->ulSampleCount : 1;
  // May give padded power-of-two sizes instead of the surface's own; see vHwl8LayoutSize.
  vHwl8LayoutSize(s, device, &in->width, &in->height);
  in->numSlices = s->ulSlices ? s->ulSlices : 1;
  in->mipLevel = ulSurfMipLevelOffset(s);
  in->flags = flags;
  // The pointer is stored, not the contents, so the tile record must outlive the library call.
  // Callers aim the output record at the same place.
  in->pTileInfo = tile;
}

bool bIsCubeNegZBelowTop(const SurfRecord* s, ULONG level) {
  return (s->ulCaps2 & DDSCAPS2_CUBEMAP) && (s->ulCaps2 & HWL8_CAPS2_CUBEMAP_NEGATIVEZ) && level >= 1;
}
bool bNoAlloc(const SurfRecord* s) { return (s->ulCaps & DDSCAPS_MIPMAP) || (s->ulCaps2 & DDSCAPS2_CUBEMAP); }

}  // namespace

// Indexed by a five-bit tile code, which is why readers mask with 31 where the code comes from a
// request. Code 18 gives mode 4, code 4 gives mode 2 and code 0 gives mode 1.
const BYTE TileCodeToAddrMode[32] = {1, 0, 4, 0, 2, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 4, 5, 0, 3, 0, 9, 12, 13, 6, 7, 14, 15, 10, 11};
// Going from mode to code and back returns the same mode, but the reverse does not hold for every
// code: code 2 gives mode 4, which comes back as code 18. Keep it in step with TileCodeToAddrMode.
const BYTE AddrModeToTileCode[16] = {16, 0, 4, 21, 18, 19, 26, 27, 6, 23, 30, 31, 24, 25, 28, 29};
// Indexed by address mode. The completions below read column 0 and fall back to row 0 for a mode
// of 19 or more.
const BYTE Hwl8ArrayModeTable[19][2] = {{0, 1},  {1, 1},  {2, 1},  {3, 1},  {4, 1},  {5, 0},  {6, 0},
                                        {7, 1},  {8, 0},  {9, 0},  {10, 0}, {11, 0}, {12, 1}, {13, 1},
                                        {14, 0}, {15, 0}, {8, 1},  {14, 1}, {15, 1}};
// Row k serves 2 << k banks, and the entries past that count are zero filler. Within its used part
// a row names each bank once, so consecutive counter values go through all banks before one
// repeats.
const BYTE BankSwizzleTable[4][16] = {{0, 1},
                                      {0, 1, 2, 3},
                                      {0, 3, 6, 1, 4, 7, 2, 5},
                                      {0, 7, 14, 5, 12, 3, 10, 1, 8, 15, 6, 13, 4, 11, 2, 9}};

// A surface without an owner is its own top, so callers compare the result with s to tell a
// chain's first surface from the rest.
SurfRecord* pHwl8ChainTop(SurfRecord* s) { return s->pMemOwner ? s->pMemOwner : s; }

// ---- enable-time steps ----

HRESULT dHwl8ReadTilingConfig(DeviceRecord* device, ULONG* words) {
  ULONG v263E = 0, v263F = 0, v263D = 0, v9D8 = 0;
  bHwReadReg(device, &v263E, 0x263E);
  bHwReadReg(device, &v263F, 0x263F);
  bHwReadReg(device, &v263D, 0x263D);
  bHwReadReg(device, &v9D8, 0x9D8);
  // Five words are written, so the caller's buffer must hold at least that many.
  // dHwl8CreateAddrLib passes room for seven, and its last two stay 0.
  words[0] = v263E;
  words[1] = (v263D >> 16) & 0xFF;
  words[2] = v263F;
  words[3] = v9D8 & 3;
  // One register fills two words: bits 0-1 here and bit 2 in the next. A value of 6 gives 2 and 1.
  words[4] = (v9D8 >> 2) & 1;
  return S_OK;
}

HRESULT dHwl8CreateAddrLib(DeviceRecord* device) {
  Hwl8Private* priv = pHwl8Private(device);
  // A second call is an error, not a reuse, so the existing instance is neither replaced nor
  // leaked.
  if (priv->hSurfAddr) return kInternalError;
  // Provisional alignments. They remain in force if a later step returns early, and the probe
  // below replaces them.
  priv->ulTiledPitchAlign = 16;
  priv->ulTiledHeightAlign = 8;
  priv->ulTiledBaseAlign = 512;
  // The creation record: the creation flags (none: no size checks), then the seven tiling words.
  ULONG record[8] = {};
  dHwl8ReadTilingConfig(device, record + 1);
  HANDLE handle = nullptr;
  if (dHwCreateSurfAddrCalc(device, record, 8, &handle) != S_OK || !handle) return kInternalError;
  // The configuration is recorded once the library has accepted it, so a failed creation leaves
  // the old words in place.
  std::memcpy(priv->aulTilingConfig, record + 1, sizeof(priv->aulTilingConfig));
  // Stored before the probe, so the instance stays reachable through pCalc even when the probe
  // fails.
  priv->hSurfAddr = handle;
  SurfAddrSurfaceIn in{};
  SurfAddrSurfaceOut out{};
  SurfAddrTileInfo tile{};
  // Probes with a 1x1x1 single-sample surface of 32 bits. The size does not matter here: the
  // answer is read for its three alignments. Mode 2 is what tile code 4 maps to.
  in.tileMode = 2;
  in.format = 14;
  in.bitsPerElement = 32;
  in.numSamples = 1;
  in.width = in.height = in.numSlices = 1;
  in.pTileInfo = &tile;
  out.pTileInfo = &tile;
  if (static_cast<SurfAddrCalc*>(handle)->SurfaceInfo(&in, &out) != SURFADDR_OK) return kInternalError;
  priv->ulTiledPitchAlign = out.pitchAlign;
  priv->ulTiledHeightAlign = out.heightAlign;
  priv->ulTiledBaseAlign = out.baseAlign;
  return S_OK;
}

void vHwl8InitSyncBlock(DeviceRecord* device) {
  Hwl8Private* priv = pHwl8Private(device);
  // The block goes with the second command buffer; the DMA copy path is available only with both.
  if (priv)
    vHwlInitEngineSyncBlock(device, &priv->EngineSyncAlloc, &priv->bEngineSyncValid, HWL8_SYNC_BLOCK_ALIGN,
                            ulRoundUp(48, HWL8_SYNC_BLOCK_ALIGN));
}

void vHwl8FreeSyncBlock(DeviceRecord* device) {
  Hwl8Private* priv = pHwl8Private(device);
  // Takes the same allocation and validity flag that vHwl8InitSyncBlock handed out, so the two
  // calls must stay a pair.
  if (priv) vHwlFreeEngineSyncBlock(device, &priv->EngineSyncAlloc, &priv->bEngineSyncValid);
}

// ---- format remapping and translation ----

void vHwl8RemapHalfFloatTarget(DeviceRecord* device, SurfRecord*, ULONG* format) {
  // A setting of 2 replaces the format for every application, 1 does so for the listed profiles,
  // and other values leave it alone. Without a settings tail the value is 0.
  const ULONG f16 = ulTail(device, &Hwl8Settings::ulF16F11);
  if (f16 == 2 || (f16 == 1 && bAppIn(ulAppProfileGet(device, nullptr), {46, 99, 114, 272, 275, 295, 360, 362}))) {
    *format = Fcc("FP11");
  }
}

// Changes the code in place, and the rules run in order on the current value: once 76 has become
// 80, the next test for 76 no longer matches.
void vHwl8RemapFormat(ULONG* format, SurfRecord* s, DeviceRecord* device) {
  const bool texture = (s->ulCaps & DDSCAPS_TEXTURE) != 0;
  if (texture && (*format == 74 || *format == 75 || *format == 76 || *format == 114)) {
    const ULONG app = ulAppProfileGet(device, nullptr);
    if (*format == 76 && app == 134) *format = 80;
    if (*format == 76 && (app == 281 || app == 351)) *format = 82;
    if (*format == 114 && ulSettingOf(device, SET_EnableCoDOpt) && bAppIn(app, {163, 164, 335})) *format = 111;
  }
  // Stands outside the texture test, so a render target of format 113 is considered whether or not
  // it is also a texture.
  if (*format == 113 && (s->ulCaps & DDSCAPS_3DDEVICE)) vHwl8RemapHalfFloatTarget(device, s, format);
}

void vHwl8TranslateFormat(SurfRecord* s, DeviceRecord* device) {
  Hwl8SurfWords* w = pHwl8Words(s);
  const bool variant = bVariant(device);
  // The derived fields are cleared first so that translating a surface again does not mix the old
  // format's bits with the new one's.
  w->ulFormatMarks &= ~HWL8_MARK_8888;
  w->ulRenderFormat = w->ulTexFormat = w->ulLayoutFormat = 0;
  // Clears bits 2-7 and 12-16, the places of the colour format, number type and swap written
  // below, plus bits 22 and 25, and starts bits 24-25 at 1.
  w->ulColorInfo = (w->ulColorInfo & ~(0xFCu | 0x1F000u | (1u << 22) | (1u << 25))) | (1u << 24);
  if (variant) w->ulColorInfo &= ~0xC0000000u;
  w->ulDepthInfo &= ~3u;
  w->ulStencilInfo &= ~1u;
  w->ulTexComponent = (w->ulTexComponent & 0xC000) | 0x6880000;

  ULONG code = s->ulFormatCode;
  // Works on a copy: s->ulFormatCode keeps the requested format, while the replaced one is kept in
  // ulRemappedFormat. Later code that tests ulFormatCode therefore sees the request.
  vHwl8RemapFormat(&code, s, device);
  w->ulRemappedFormat = code;
  w->ulHwFormat = ulD3dToBltFormat(code);

  const FormatRow& r = RowOf(code);
  w->ulRenderFormat = r.render;
  w->ulTexFormat = r.texture;
  w->ulLayoutFormat = r.layout;
  if (&r == &kDefaultRow && (code == Fcc("NV12") || code == Fcc("NV21") || code == Fcc("YV12") ||
                             code == Fcc("TES1") || code == Fcc("TESS"))) {
    w->ulLayoutFormat = 1;
  }
  vSetBits(&w->ulColorInfo, 2, 6, r.color);
  vSetBits(&w->ulColorInfo, 12, 3, r.numberType);
  vSetBits(&w->ulColorInfo, 15, 2, r.swap);
  // Bits 14 and 15 are the part of the old component word that survives; the rest is rebuilt from
  // the row.
  ULONG comp = w->ulTexComponent & 0xC000;
  for (ULONG i = 0; i < 4; ++i) comp |= (r.signs[i] == '1' ? 1u : 0u) << (2 * i);
  comp |= ULONG{r.numberFormat} << 8;
  ULONG selects = ulHwlTexSelects(r.selects);
  // Overwrites the W select in bits 25-27, so it has to follow the conversion of the select
  // string.
  if ((r.notes & kWAlpha) && !bFormatHasAlpha(&s->PixelFormat)) vSetBits(&selects, 25, 3, 5);
  // "INTZ" replaces the whole select string, because it shares row 74 with surfaces that keep
  // "XY01".
  if ((r.notes & kIntz) && s->PixelFormat.dwFourCC == Fcc("INTZ")) selects = ulHwlTexSelects("XXXX");
  w->ulTexComponent = comp | selects;
  if (r.notes & kMark8888) w->ulFormatMarks |= HWL8_MARK_8888;
  // The mask clears one set of bits and the OR sets a different set, so a repeated translation
  // gives the same word.
  if (r.notes & kSecondColor) w->ulColorInfo2 = (w->ulColorInfo2 & 0xFDBE8F6B) | 0x1088068;
  if (r.notes & kBits2425Zero) vSetBits(&w->ulColorInfo, 24, 2, 0);
  // Must come after the zeroing above. For code 34, bits 24-25 go from 1 to 0 and then, on a
  // variant chip, back to 1, with 2 in bits 30-31. Other chips stop at 0 and leave bits 30-31
  // alone.
  if ((r.notes & kHasVariant) && variant) {
    vSetBits(&w->ulColorInfo, 24, 2, r.variant2425);
    vSetBits(&w->ulColorInfo, 30, 2, r.variant3031);
  }
  if (r.notes & kBit20) w->ulColorInfo |= 1u << 20;
  if (r.notes & kBit22) w->ulColorInfo |= 1u << 22;
  if (r.depthFormat) vSetBits(&w->ulDepthInfo, 0, 2, r.depthFormat);
  if (r.notes & kStencil) w->ulStencilInfo |= 1;
  // Reads back the number type just written, so this step must stay below the vSetBits call for
  // bit 12. Types 0 and 1 set bit 19; the table's remaining type, 7, clears it.
  const ULONG numberType = (w->ulColorInfo >> 12) & 7;
  if (numberType <= 1) {
    w->ulColorInfo |= 1u << 19;
  } else {
    w->ulColorInfo &= ~(1u << 19);
  }
}

// ---- tile code ----

ULONG ulHwl8FixedTileCode(ULONG code, DeviceRecord* device) {
  // The mask protects the look-up, but an accepted code is returned unmasked. Code 19 maps to mode
  // 5 and is replaced by 18 in flip mode or 0 otherwise, while code 18 maps to mode 4 and passes
  // through.
  switch (TileCodeToAddrMode[code & 31]) {
    case 5: case 6: case 8: case 9: case 10: case 11: case 14: case 15:
      return device->ulFlipModeOn ? 18 : 0;
    default:
      return code;
  }
}

void vHwl8TargetTileCodes(SurfCreateRequest* desc, DeviceRecord* device, ULONG* c1, ULONG* c2, SurfRecord* s) {
  *c1 = *c2 = 0;
  // With a fixed tile the request's ulFormatIndex carries a tile code. Both candidates get the
  // same value, so it makes no difference which one the caller settles on.
  if (desc->ulFlags & HWL8_DESC_FIXED_TILE) {
    *c1 = *c2 = ulHwl8FixedTileCode(desc->ulFormatIndex, device);
    return;
  }
  ULONG enabled = 0;
  // Primary is tested first, so a primary surface that is also a render target follows the primary
  // setting.
  if (s->ulCaps & DDSCAPS_PRIMARYSURFACE) {
    enabled = ulSettingOf(device, SET_PrimaryTiling);
  } else if (s->ulCaps & (DDSCAPS_3DDEVICE | DDSCAPS_BACKBUFFER)) {
    enabled = ulSettingOf(device, SET_BackBufTiling);
  }
  // Leaves both candidates 0, which ulHwl8ChooseTileCode reads as "use neither".
  if (!enabled) return;
  if (HWL8_TILING_CAPS & HWL8_TILE_1D) *c1 = 4;
  if (HWL8_TILING_CAPS & HWL8_TILE_2D) *c2 = 18;
}

void vHwl8LayoutSize(SurfRecord* s, DeviceRecord* device, ULONG* width, ULONG* height) {
  *width = s->ulWidth;
  *height = s->ulHeight;
  SurfRecord* top = pHwl8ChainTop(s);
  const ULONG f = ulFourccOf(s);
  // Without all three conditions the surface keeps its own size. The flag is read from the chain's
  // top, so the levels of one chain are treated alike.
  if (!(ulTail(device, &Hwl8Settings::ulTCworkarounds) & 1) || !bIsBlockFourcc(f) || (top->ulSurfFlags & (1u << 24))) {
    return;
  }
  const ULONG level = ulSurfMipLevelOffset(s);
  // Each level is derived from the rounded top size, not from its own: a top width of 300 becomes
  // 512, and level 2 is then 128 wide where plain halving gives 75. The level test avoids an
  // undefined shift, and the result is at least 1.
  const ULONG pw = ulHwlRoundUpPow2(top->ulWidth), ph = ulHwlRoundUpPow2(top->ulHeight);
  *width = level < 32 && (pw >> level) ? pw >> level : 1;
  *height = level < 32 && (ph >> level) ? ph >> level : 1;
}

BOOL bHwl8Tile2dFits(ULONG m, SurfRecord* s, DeviceRecord* device) {
  SurfAddrCalc* calc = pCalc(device);
  if (m < 4 || m > 17 || !calc) return FALSE;
  // A scratch record, so that this trial does not disturb the surface's own TileInfo.
  SurfAddrTileInfo tile{};
  SurfAddrSurfaceIn in;
  vFillSurfaceIn(s, device, m, &tile, &in);
  SurfAddrSurfaceOut out{};
  out.pTileInfo = &tile;
  if (calc->SurfaceInfo(&in, &out) != SURFADDR_OK) return FALSE;
  // Compares the size sent to the library, padding included. With a pitch alignment of 128, a
  // width of 64 fails and the caller falls back to its first candidate.
  return in.width >= out.pitchAlign && in.height >= out.heightAlign;
}

ULONG ulHwl8ChooseTileCode(DeviceRecord* device, SurfCreateRequest* desc, SurfRecord* s, ULONG firstKind) {
  SurfRecord* top = pHwl8ChainTop(s);
  // Lower levels and other dependants take the top's code, so a chain is decided once, and the top
  // must have its code first.
  if (top != s) return ulHwl8TileCode(top);
  const ULONG p = desc->ulTilingFlags;
  // Two candidates are prepared, c1 and c2, with switches u1 and u2 that say whether each may be
  // used. The branches below adjust them, and the last lines pick c2 over c1 over the starting
  // result.
  ULONG c1 = (p & HWL8_TILE_1D) ? 4 : 0;
  ULONG c2 = (p & HWL8_TILE_2D) ? 18 : 0;
  ULONG result = 0;
  // Volumes below 8x8x4 keep the ordinary candidates even when the request allows the thick ones.
  if ((s->ulCaps2 & DDSCAPS2_VOLUME) && s->ulWidth >= 8 && s->ulHeight >= 8 && s->ulSlices >= 4) {
    if (p & HWL8_TILE_1D_THICK) c1 = 21;
    if (p & HWL8_TILE_2D_THICK) c2 = 27;
  }
  const ULONG fourcc = ulFourccOf(s);
  ULONG u1 = 0, u2 = 0;
  // Depth and multisampled surfaces skip the settings, though a candidate the request's tiling
  // flags leave out is still 0.
  if ((s->ulCaps & DDSCAPS_ZBUFFER) || bHwl8Msaa(s)) {
    u1 = u2 = 1;
  } else if (s->ulCaps & DDSCAPS_TEXTURE) {
    if (firstKind == PLACEMENT_NONLOCAL) {
      u1 = ulSettingOf(device, SET_AGPTextureMicroTiling);
      u2 = ulSettingOf(device, SET_AGPTextureTiling);
    } else {
      u1 = ulSettingOf(device, SET_LocalTextureMicroTiling);
      u2 = ulSettingOf(device, SET_LocalTextureTiling);
    }
    // Block formats get code 4 even if the request or the settings leave it out, and it also
    // replaces a volume's 21. Whether c2 is used stays with the setting.
    if (bIsBlockFourcc(fourcc)) c1 = 4, u1 = 1;
  } else if (s->ulCaps & (DDSCAPS_3DDEVICE | DDSCAPS_PRIMARYSURFACE | DDSCAPS_BACKBUFFER)) {
    // Replaces the candidates made from the request's flags, so for these targets the settings
    // decide. A zero candidate turns its switch off.
    vHwl8TargetTileCodes(desc, device, &c1, &c2, s);
    u1 = c1 != 0;
    u2 = c2 != 0;
  } else if ((desc->ulFlags & HWL8_DESC_DISPLAY) && !(s->ulCaps2 & DDSCAPS2_NOTUSERLOCKABLE)) {
    u1 = u2 = 0;
  } else {
    u1 = u2 = ulSettingOf(device, SET_OffscreenPlainTiling);
  }
  const bool internal = (desc->ulFlags & HWL8_DESC_INTERNAL) != 0;
  // Runs after the choice by kind and overrides it, for internal depth surfaces too.
  if (internal) {
    u1 = u2 = ulSettingOf(device, SET_InternalSurfTiling);
    // Setting result as well keeps the fixed code even when both switches end up 0.
    if (desc->ulFlags & HWL8_DESC_FIXED_TILE) c1 = c2 = result = desc->ulFormatIndex;
    if (firstKind == PLACEMENT_CACHED) u1 = u2 = 0;
  }
  if (!(desc->ulFlags & HWL8_DESC_FIXED_TILE)) {
    // Result 16 stands on its own because both switches are off.
    if (s->ulCaps3 & HWL8_CAPS3_DMAP) u1 = u2 = 0, result = 16;
    if (s->ulFormatCode == 41) u1 = u2 = 0;
    // These formats leave with 0, or 16 if the line above applied, before a candidate can be
    // taken. AYUV is let through for internal surfaces.
    if (fourcc == Fcc("SEMA") || fourcc == Fcc("YV12") || fourcc == Fcc("NV21") || fourcc == Fcc("NV12") ||
        fourcc == Fcc("YUY2") || fourcc == Fcc("UYVY") || fourcc == Fcc("ZYNP") ||
        (fourcc == Fcc("AYUV") && !internal)) {
      return result;
    }
  }
  if (u1) result = c1;
  // Runs last so that c2 wins where it is usable; multisampled surfaces skip the size test. With
  // c1 = 4 and c2 = 18, a surface too small for mode 4 ends with 4.
  if (u2 && (bHwl8Msaa(s) || bHwl8Tile2dFits(TileCodeToAddrMode[c2 & 31], s, device))) result = c2;
  return result;
}

// ---- layout ----

HRESULT dHwl8PackTileParams(const SurfAddrTileInfo* tileInfo, ULONG* word, DeviceRecord* device) {
  SurfAddrCalc* calc = pCalc(device);
  if (!calc) return kInternalError;
  // Receives the small codes that go into the word: banks in bits 0-2, bank width in 3-5, bank
  // height in 6-8, macro aspect in 9-11 and tile split in 12-15. Codes 2, 1, 0, 1 and 5 pack to
  // 0x520A. The upper half of the word is kept, since s->ulTileParams holds the stencil split
  // there.
  SurfAddrTileInfo codes{};
  SurfAddrTileInfo values = *tileInfo;
  SurfAddrTileInfoIn in{};
  SurfAddrTileInfoOut out{};
  // Direction 0 turns values into codes; dHwl8ComputeLayout uses 1 for the way back.
  in.direction = 0;
  in.pTileInfo = &values;
  out.pTileInfo = &codes;
  if (calc->TileInfoEntry(&in, &out) != SURFADDR_OK) return kInternalError;
  *word = (*word & 0xFFFF0000) | (codes.banks & 7) | (codes.bankWidth & 7) << 3 | (codes.bankHeight & 7) << 6 |
          (codes.macroAspect & 7) << 9 | (codes.tileSplit & 15) << 12;
  return S_OK;
}

HRESULT dHwl8ComputeLayout(SurfCreateRequest* desc, DeviceRecord* device, SurfRecord* s) {
  Hwl8SurfWords* w = pHwl8Words(s);
  SurfRecord* top = pHwl8ChainTop(s);
  const ULONG level = ulSurfMipLevelOffset(s);
  // The mode comes from the chain's top, so each level starts from the same request even if the
  // library then answers with another mode.
  const ULONG m0 = TileCodeToAddrMode[ulHwl8TileCode(top)];
  SurfAddrCalc* calc = pCalc(device);
  if (!calc) return kInternalError;
  std::memset(&w->TileInfo, 0, sizeof(w->TileInfo));
  if (desc->ulFlags & HWL8_DESC_PACKED_TILE) {
    const ULONG t = desc->ulTileParams;
    // Same shifts as dHwl8PackTileParams. At this point the fields hold codes, and the library
    // call below turns them into values in place.
    w->TileInfo = {t & 7, (t >> 3) & 7, (t >> 6) & 7, (t >> 9) & 7, (t >> 12) & 15, 0};
    SurfAddrTileInfoIn in{};
    SurfAddrTileInfoOut out{};
    in.direction = 1;
    in.pTileInfo = &w->TileInfo;
    out.pTileInfo = &w->TileInfo;
    if (calc->TileInfoEntry(&in, &out) != SURFADDR_OK) return kInternalError;
    s->ulTileParams = desc->ulTileParams;
  } else if (level > 0 && top != s) {
    // A lower level starts from the top's parameters, so the top must be laid out first.
    w->TileInfo = pHwl8Words(top)->TileInfo;
  }
  if (ulSettingOf(device, SET_IFH) && device->ulFlipModeOn) {
    // Edits the caller's request, so the completion steps that later read these flags see them
    // cleared as well.
    desc->ulFlags &= ~(HWL8_DESC_FIXED_TILE | HWL8_DESC_WHOLE_LAYOUT);
    if (desc->ulFlags & HWL8_DESC_PACKED_TILE) {
      // The unpacked parameters are dropped along with their flag; otherwise the library would
      // still start from them.
      std::memset(&w->TileInfo, 0, sizeof(w->TileInfo));
      desc->ulFlags &= ~HWL8_DESC_PACKED_TILE;
    }
  }
  // The request describes the whole layout, so its numbers are copied and the library is not
  // asked. TileInfo and ulPitchAlign are not updated on this path.
  if ((desc->ulFlags & HWL8_DESC_WHOLE_LAYOUT) && (desc->ulFlags & HWL8_DESC_FIXED_TILE)) {
    w->ulAddrMode = TileCodeToAddrMode[desc->ulFormatIndex & 31];
    w->ulLibPitch = desc->ulPitchPixels;
    w->ulLibDepth = 1;
    w->ulLayoutSize = desc->ulSize;
    w->ulBaseAlign = desc->ulAlignment;
    return S_OK;
  }
  SurfAddrSurfaceIn in;
  vFillSurfaceIn(s, device, m0, &w->TileInfo, &in);
  // The aspect search is withheld from overlays, display surfaces and single-sample flip surfaces.
  // A multisampled flip surface still gets it.
  if (!(s->ulCaps & DDSCAPS_OVERLAY) && !(desc->ulFlags & HWL8_DESC_DISPLAY) &&
      (bHwl8Msaa(s) || !(s->ulCaps & DDSCAPS_FLIP))) {
    in.flags |= SURFADDR_SF_ASPECT_SEARCH;
  }
  if ((in.flags & SURFADDR_SF_DEPTH) && bHwl6FormatSupported(s, device)) in.flags |= SURFADDR_SF_SPLIT_TABLE;
  SurfAddrSurfaceOut out{};
  // Input and output share the surface's TileInfo, so what the library settles on lands there
  // directly.
  out.pTileInfo = &w->TileInfo;
  if (calc->SurfaceInfo(&in, &out) != SURFADDR_OK) return kInternalError;
  w->ulLibPitch = out.pitch;
  w->ulLibDepth = out.depth;
  w->ulPitchAlign = out.pitchAlign;
  w->ulBaseAlign = out.baseAlign;
  w->ulAddrMode = out.tileMode;
  w->ulLayoutSize = static_cast<ULONG>(out.surfSize);
  // ulLayoutSize has 32 bits, so a layout of 4 GB or more is refused here instead of continuing
  // with a cut-off size.
  if (out.surfSize >> 32) return kInternalError;
  HRESULT hr = dHwl8PackTileParams(&w->TileInfo, &s->ulTileParams, device);
  if (hr != S_OK) return hr;
  // Records the code of the mode the library answered with, which can differ from the one asked
  // for: mode 2 is stored as code 4. A fixed tile keeps the caller's code.
  if (!(desc->ulFlags & HWL8_DESC_FIXED_TILE)) vSurfSetFormatIndex(s, AddrModeToTileCode[out.tileMode & 15]);
  // From here on the request is rewritten, so a caller that supplied the whole layout leaves
  // first.
  if (desc->ulFlags & HWL8_DESC_WHOLE_LAYOUT) return S_OK;
  const ULONG block = ulBlockFormatBytes(ulFourccOf(s));
  // For block formats this becomes a byte count: a library pitch of 64 with 8-byte blocks gives
  // 512.
  desc->ulPitchPixels = block ? out.pitch * block : out.pitch;
  desc->ulRows = out.height;
  desc->ulSize = w->ulLayoutSize;
  desc->ulAlignment = out.baseAlign;
  // A block row's bytes are the pitch itself: bits per pixel below 8 would make it 0.
  desc->ulPitch = block ? desc->ulPitchPixels : (s->ulBpp / 8) * desc->ulPitchPixels;
  if ((s->ulCaps3 & HWL8_CAPS3_DMAP) && ulHwl8TileCode(s) == 16 && (desc->ulAlignment & 0xFF)) desc->ulAlignment = 256;
  if (bIsCubeNegZBelowTop(s, level)) desc->ulSize = 3 * w->ulLayoutSize;
  // Pads a mip level so that what follows it starts at an offset suited to the next level's base
  // alignment, which can differ from this one's.
  if ((s->ulCaps & DDSCAPS_MIPMAP) && desc->ulAlignment && desc->ulSize % desc->ulAlignment) {
    SurfAddrSurfaceIn next = in;
    next.tileMode = out.tileMode;
    // Predicts the next level from the aligned pitch and height, not the surface's own: a pitch of
    // 96 halves to 48 and rounds up to 64.
    next.width = ulHwlRoundUpPow2(out.pitch / 2);
    next.height = ulHwlRoundUpPow2(out.height / 2);
    if (s->ulCaps2 & DDSCAPS2_VOLUME) next.numSlices = ulHwlRoundUpPow2(in.numSlices / 2);
    next.mipLevel = level + 1;
    SurfAddrSurfaceOut nextOut{};
    nextOut.pTileInfo = &w->TileInfo;
    if (dSurfAddrSurfaceInfo(calc, &next, &nextOut) != SURFADDR_OK) return kInternalError;
    desc->ulSize = ulRoundUp(desc->ulSize, nextOut.baseAlign);
  }
  return S_OK;
}

// ---- swizzle ----

HRESULT dHwl8ChooseSwizzle(SurfRecord* s, DeviceRecord* device, SurfCreateRequest* desc, ULONG* swizzle) {
  // A swizzle fixed by the request outranks the rules below, and no bank counter moves.
  if (desc && (desc->ulFlags & HWL8_DESC_FIXED_SWIZZLE)) {
    *swizzle = ulHwl8DescSwizzle(desc);
    return S_OK;
  }
  constexpr ULONG kKinds =
      DDSCAPS_ZBUFFER | DDSCAPS_3DDEVICE | DDSCAPS_TEXTURE | DDSCAPS_PRIMARYSURFACE | DDSCAPS_BACKBUFFER;
  if (!(s->ulCaps & kKinds)) {
    *swizzle = 0;
    return S_OK;
  }
  Hwl8SurfWords* w = pHwl8Words(s);
  SurfAddrCalc* calc = pCalc(device);
  ULONG f = 0;
  vHwSurfFlagsToAddrCalcFlags(&f, s);
  const ULONG level = ulSurfMipLevelOffset(s);
  // The positive X face at levels 0 and 1 falls through to choose its own swizzle. The remaining
  // cube surfaces derive theirs from a base swizzle and their face number.
  if ((f & SURFADDR_SF_CUBE) && !((s->ulCaps2 & HWL8_CAPS2_CUBEMAP_POSITIVEX) && level <= 1)) {
    if (!calc) return kInternalError;
    SurfAddrSurfaceSwizzleIn in{};
    SurfAddrSurfaceSwizzleOut out{};
    in.tileMode = TileCodeToAddrMode[ulHwl8TileCode(s)];
    in.baseSwizzle = ulSurfCubeBaseSwizzle(s, level);
    in.slice = ulCubeFaceFromCaps(s->ulCaps2);
    in.pTileInfo = &w->TileInfo;
    if (calc->SurfaceSwizzle(&in, &out) != SURFADDR_OK) return kInternalError;
    *swizzle = out.swizzle;
    return S_OK;
  }
  // Levels from 2 down reuse the level 1 swizzle, so level 1 must have been chosen before them.
  if ((f & SURFADDR_SF_ASPECT_RULE) && level > 1) {
    *swizzle = ulSurfMip1Swizzle(s);
    return S_OK;
  }
  ULONG bank = 0;
  Hwl8Private* priv = pHwl8Private(device);
  const ULONG setting = ulTail(device, &Hwl8Settings::ulBankPipeSwizzle);
  if (priv && (w->ulAddrMode == 4 || w->ulAddrMode == 7)) {
    const ULONG banks = w->TileInfo.banks;
    // Here k is the packed code and banks the real count. They are checked apart because k selects
    // the table row while banks wraps the counter.
    const ULONG k = s->ulTileParams & 7;
    // A bank code or count outside the table gives no swizzle.
    const bool inTable = k < 4 && banks >= 1 && banks <= 16 && (banks & (banks - 1)) == 0;
    const bool texture = (s->ulCaps & DDSCAPS_TEXTURE) != 0, target = (s->ulCaps & DDSCAPS_3DDEVICE) != 0;
    ULONG* counter = nullptr;
    // The setting enables rotation by kind: bit 0 for level 0 of plain textures, bit 1 for their
    // level 1, bit 2 for level 0 of textures that are also targets and bit 3 for depth surfaces
    // that are not textures.
    if (texture && !target && (((setting & 1) && level == 0) || ((setting & 2) && level == 1))) {
      counter = &priv->aulBankSwizzleCounter[0];
    } else if ((texture && target && (setting & 4) && level == 0) ||
               ((s->ulCaps & DDSCAPS_ZBUFFER) && !texture && (setting & 8))) {
      // A primary surface restarts the shared target counter, so it takes index 0 and the targets
      // after it count on from there.
      if (s->ulCaps & DDSCAPS_PRIMARYSURFACE) priv->aulBankSwizzleCounter[1] = 0;
      counter = &priv->aulBankSwizzleCounter[1];
    }
    if (counter) {
      // The mask acts as a remainder because accepted counts are powers of two. With 8 banks, k =
      // 2 and a counter of 11, the index is 3 and the table gives bank 1.
      const ULONG index = *counter & (banks - 1);
      bank = inTable && index < (2u << k) ? BankSwizzleTable[k][index] : 0;
      // Advances even if the bank is rejected here or zeroed below, so creation order alone sets
      // the sequence.
      ++*counter;
    }
  }
  // These overrides follow the rotation so that they win over it; bit 4 of the setting lets
  // display surfaces keep their bank.
  if (desc && (desc->ulFlags & HWL8_DESC_DISPLAY) && !(setting & 0x10)) bank = 0;
  if (s->ulSurfFlags2 & (1u << 16)) bank = 0;
  *swizzle = 0;
  // Without the library the result is swizzle 0 and success, whereas the cube path above fails,
  // since it cannot work out a face's value.
  if (!calc) return S_OK;
  SurfAddrCombineSwizzleIn in{};
  SurfAddrCombineSwizzleOut out{};
  in.bankSwizzle = bank;
  in.pipeSwizzle = 0;
  in.pTileInfo = &w->TileInfo;
  if (calc->CombineSwizzle(&in, &out) != SURFADDR_OK) return kInternalError;
  *swizzle = out.swizzle;
  return S_OK;
}

// ---- completions ----

BOOL bHwl8NonDisplayOrder(SurfRecord* s, DeviceRecord* device, BOOL linearResult) {
  const Hwl8SurfWords* w = pHwl8Words(s);
  // Modes 0 and 1 have no tile order to judge, so the caller supplies the answer for them.
  if (w->ulAddrMode <= 1) return linearResult;
  if (!bVariant(device)) return FALSE;
  const ULONG block = ulBlockFormatBytes(s->ulFormatCode);
  // Block formats are measured by the whole block: 16 bytes count as 128 bits and pass the test.
  const ULONG bits = block ? block * 8 : s->ulBpp;
  return bits >= 128 || bHwAaModeInSet(w->ulAddrMode);
}

namespace {
void vHwl8ApplyDisplayPitch(SurfRecord* s, SurfCreateRequest* desc, DeviceRecord* device) {
  const ULONG f = ulFourccOf(s);
  if (bHwl8Msaa(s) || f == Fcc("SEMA") || f == Fcc("ZYN1") || f == Fcc("ZYN2") || f == Fcc("ZYNP") ||
      (f && bIsYuvFourCC(f))) {
    return;
  }
  const bool primary = (s->ulCaps & DDSCAPS_PRIMARYSURFACE) != 0;
  if (!primary && !((s->ulCaps & DDSCAPS_FLIP) && !(s->ulCaps & DDSCAPS_OVERLAY))) return;
  ULONG displayBpp, displayPitch;
  // The test for 8 bits per pixel also keeps the last division below from dividing by zero.
  if (!bHwlDisplayPitch(device, &displayBpp, &displayPitch) || s->ulBpp < 8) return;
  // The display decides the pitch in bytes, which is then re-expressed in the surface's pixels. At
  // 32 bits and 1920 pixels it is 7680 bytes, or 3840 pixels for a 16-bit surface.
  desc->ulPitch = displayBpp / 8 * displayPitch;
  desc->ulSize = desc->ulRows * desc->ulPitch;
  desc->ulPitchPixels = desc->ulPitch / (s->ulBpp / 8);
}
}  // namespace

HRESULT dHwl8FinishColorTarget(DeviceRecord* device, SurfRecord* s, PlacementList* list, SurfCreateRequest* desc) {
  Hwl8SurfWords* w = pHwl8Words(s);
  if (s->ulCaps & (DDSCAPS_FLIP | DDSCAPS_PRIMARYSURFACE)) {
    // Flip and primary surfaces may not be placed in non-local memory. If that was the sole
    // choice, the list is empty and creation fails.
    vListRemoveValue(&list->ulCount, PLACEMENT_NONLOCAL);
    if (list->ulCount == 0) return kOutOfVideoMemory;
  }
  if (s->ulCaps & DDSCAPS_PRIMARYSURFACE) {
    vHwl8SetHeadsFlipMode(device, s);
  } else {
    desc->ulAllocate = 1;
  }
  // Must precede the register fields below, which are computed from the pitch and rows it may
  // change.
  vHwl8ApplyDisplayPitch(s, desc, device);
  // dHwl8FinishTexture puts the real slice count back after this returns.
  s->ulSlices = 1;
  const ULONG array = Hwl8ArrayModeTable[w->ulAddrMode < 19 ? w->ulAddrMode : 0][0];
  vSetBits(&w->ulColorInfo, 8, 4, array);
  vSetBits(&w->ulColorInfo2, 8, 4, array);
  // Stored as units of 8 pixels minus one: 1920 gives 239. The slice field counts 64-pixel tiles
  // the same way, so 1920 by 1088 gives 32639.
  vSetBits(&w->ulColorPitch, 0, 11, desc->ulPitchPixels / 8 - 1);
  vSetBits(&w->ulColorSlice, 0, 22, desc->ulPitchPixels * desc->ulRows / 64 - 1);
  // Moves the low two bits of each packed field up by 10, so banks go to bits 10-11, bank width to
  // 13-14, bank height to 16-17 and aspect to 19-20. The split goes to bits 5-8, and the mask
  // clears exactly these places first.
  const ULONG t = s->ulTileParams;
  w->ulColorAttrib = (w->ulColorAttrib & 0xFFE4921F) | ((t & 0x3) << 10) | ((t & 0x18) << 10) | ((t & 0xC0) << 10) |
                     ((t & 0x600) << 10) | (((t >> 12) & 0xF) << 5);
  if (bHwl8NonDisplayOrder(s, device, TRUE)) w->ulColorAttrib |= 0x10;
  w->ulColorInfo &= ~0x3C000000u;
  w->ulColorView &= 0xFF001800;
  if (bVariant(device) && !bFormatHasAlpha(&s->PixelFormat)) w->ulColorAttrib |= 0x80000000u;
  return S_OK;
}

HRESULT dHwl8FinishStencil(SurfRecord* s, DeviceRecord* device, SurfCreateRequest* desc) {
  Hwl8SurfWords* w = pHwl8Words(s);
  SurfAddrCalc* calc = pCalc(device);
  if (!calc) return kInternalError;
  // Works on a copy so the depth layout's parameters survive, with the split zeroed so that the
  // depth split is not passed on.
  SurfAddrTileInfo tile = w->TileInfo;
  tile.tileSplit = 0;
  SurfAddrSurfaceIn in;
  vFillSurfaceIn(s, device, TileCodeToAddrMode[ulHwl8TileCode(pHwl8ChainTop(s))], &tile, &in);
  in.flags |= SURFADDR_SF_STENCIL;
  const ULONG z = ulSettingOf(device, SET_ZCompressionMode);
  // Bit 30 of the setting is needed in each case, and a texture needs bit 31 as well.
  if ((!(s->ulCaps & DDSCAPS_TEXTURE) || (z & (1u << 31))) && (z & (1u << 30))) in.flags |= SURFADDR_SF_SPLIT_TABLE;
  // Replaces the depth format that vFillSurfaceIn set, so the query describes a separate 8-bit
  // plane.
  in.format = 1;
  in.bitsPerElement = 8;
  SurfAddrSurfaceOut out{};
  out.pTileInfo = &tile;
  if (calc->SurfaceInfo(&in, &out) != SURFADDR_OK) return kInternalError;
  ULONG word = 0;
  if (dHwl8PackTileParams(&tile, &word, device) != S_OK) return kInternalError;
  HRESULT hr = dHwl8ChooseSwizzle(s, device, desc, &w->ulStencilSwizzle);
  if (hr != S_OK) return hr;
  // Of the packed word just the split is used. Three bits go to the stencil register and all four
  // to bits 16-19 of ulTileParams, above the depth surface's own parameters.
  vSetBits(&w->ulStencilInfo, 8, 3, (word >> 12) & 7);
  if (bVariant(device)) w->ulStencilInfo &= ~(1u << 29);
  vSetBits(&s->ulTileParams, 16, 4, (word >> 12) & 15);
  // The stencil plane follows the depth plane at its own alignment: a depth size of 70000 with
  // alignment 4096 puts it at 73728. The total size then covers both planes.
  w->ulStencilOffset = ulRoundUp(w->ulLayoutSize, out.baseAlign);
  desc->ulSize = w->ulStencilOffset + static_cast<ULONG>(out.surfSize);
  return S_OK;
}

HRESULT dHwl8FinishDepthTarget(DeviceRecord* device, SurfRecord* s, PlacementList*, SurfCreateRequest* desc) {
  Hwl8SurfWords* w = pHwl8Words(s);
  s->ulSlices = 1;
  if (!bNoAlloc(s)) desc->ulAllocate = 1;
  vSetBits(&w->ulDepthInfo, 28, 1, ulTail(device, &Hwl8Settings::ulDbReadSize) & 1);
  const ULONG t = s->ulTileParams;
  const ULONG array = Hwl8ArrayModeTable[w->ulAddrMode < 19 ? w->ulAddrMode : 0][0];
  // The mask clears the places filled here: array mode in bits 4-7, split in 8-10, banks in 12-13,
  // bank width in 16-17, bank height in 20-21 and aspect in 24-25.
  w->ulDepthInfo = (w->ulDepthInfo & 0xFCCCC80F) | array << 4 | ((t >> 12) & 7) << 8 | (t & 3) << 12 |
                   ((t >> 3) & 3) << 16 | ((t >> 6) & 3) << 20 | ((t >> 9) & 3) << 24;
  const ULONG chip = ulChipCode(device), rev = ulChipRevision(device);
  if (chip == 90 || chip == 91 || (chip == 95 && rev >= 1 && rev <= 254) || (chip == 100 && rev >= 20 && rev <= 79)) {
    w->ulDepthInfo &= ~(1u << 30);
  }
  w->ulDepthInfo = (w->ulDepthInfo & ~(1u << 29)) | (1u << 31);
  vSetBits(&w->ulDepthSlice, 0, 22, desc->ulPitchPixels * desc->ulRows / 64 - 1);
  vSetBits(&w->ulDepthSize, 0, 11, desc->ulPitchPixels / 8 - 1);
  vSetBits(&w->ulDepthSize, 11, 11, desc->ulRows / 8 - 1);
  w->ulDepthView &= 0xFF001800;
  // Comes last because the stencil step extends desc->ulSize past the depth plane and adds to the
  // finished ulTileParams. It clears bit 29 on variant chips, where the path without stencil sets
  // it.
  if (s->PixelFormat.dwFlags & HWL8_DDPF_STENCILBUFFER) return dHwl8FinishStencil(s, device, desc);
  if (bVariant(device)) w->ulStencilInfo |= 1u << 29;
  return S_OK;
}

HRESULT dHwl8FinishTexture(DeviceRecord* device, SurfRecord* s, PlacementList* list, SurfCreateRequest* desc) {
  HRESULT hr = (s->ulCaps & DDSCAPS_ZBUFFER) ? dHwl8FinishDepthTarget(device, s, list, desc)
                                              : dHwl8FinishColorTarget(device, s, list, desc);
  if (hr != S_OK) return hr;
  // Overrides the choice made by the completion above: mip levels and cube faces are not allocated
  // on their own.
  desc->ulAllocate = bNoAlloc(s) ? 0 : 1;
  // Both completions set the slice count to 1, so the depth found by the library has to be
  // restored after them.
  s->ulSlices = pHwl8Words(s)->ulLibDepth;
  return S_OK;
}

HRESULT dHwl8FinishFourccSurface(DeviceRecord* device, SurfRecord* s, PlacementList* list,
                                 SurfCreateRequest* desc) {
  const ULONG f = ulFourccOf(s);
  Hwl8SurfWords* w = pHwl8Words(s);
  if (f == Fcc("NV12") || f == Fcc("NV21") || f == Fcc("YV12")) {
    const ULONG a = w->ulBaseAlign;
    // With the doubled step for YV12, half the pitch is still a multiple of ulPitchAlign.
    const ULONG q = f == Fcc("YV12") ? 2 * w->ulPitchAlign : w->ulPitchAlign;
    desc->ulAllocate = 1;
    if (!(desc->ulFlags & HWL8_DESC_WHOLE_LAYOUT)) {
      desc->ulPitchPixels = ulRoundUp(s->ulWidth, q);
      // Rounds the height to 32 rows and adds half again for the chroma rows: 1080 becomes 1088,
      // then 1632.
      ULONG h = ulRoundUp(s->ulHeight, 32);
      h += h / 2;
      desc->ulRows = h;
      // Formats below 8 bits per pixel count as one byte, since the division would otherwise make
      // the pitch 0.
      desc->ulPitch = desc->ulPitchPixels * (s->ulBpp / 8 ? s->ulBpp / 8 : 1);
      desc->ulSize = desc->ulPitch * h;
    }
    desc->ulAlignment = 2 * a;
    // Called after the sizes are set, because the colour fields are computed from ulPitchPixels
    // and ulRows.
    return dHwl8FinishColorTarget(device, s, list, desc);
  }
  if (f == Fcc("ZYN1") || f == Fcc("ZYN2") || f == Fcc("AYUV")) return dHwl8FinishTexture(device, s, list, desc);
  if (f == Fcc("TES1") || f == Fcc("TESS")) {
    if (Hwl8Settings* t = device->pSettings ? const_cast<Hwl8Settings*>(pHwl8Settings(device)) : nullptr) {
      // Changes the device's settings, not the surface: creating one such surface clears bit 2 for
      // whatever reads ulGenOpts afterwards. The surface itself then goes on as a colour target.
      t->ulGenOpts &= ~4u;
    }
  }
  return dHwl8FinishColorTarget(device, s, list, desc);
}

ULONG ulHwl8SetLinearMode(SurfRecord* s, DeviceRecord* device) {
  Hwl8SurfWords* w = pHwl8Words(s);
  // Returned on each path so that a caller can put the old mode back. Without the library the mode
  // is left as it was.
  const ULONG previous = w->ulAddrMode;
  SurfAddrCalc* calc = pCalc(device);
  if (!calc) return previous;
  SurfAddrTileInfo tile = w->TileInfo;
  SurfAddrSurfaceIn in;
  vFillSurfaceIn(s, device, 1, &tile, &in);
  SurfAddrSurfaceOut out{};
  out.pTileInfo = &tile;
  // A zero alignment counts as failure, which also protects the remainder below from dividing by
  // zero.
  const bool ok = calc->SurfaceInfo(&in, &out) == SURFADDR_OK && out.pitchAlign;
  // Mode 1 needs the existing pitch to meet the library's alignment; otherwise mode 0 is used.
  // With an alignment of 64, a pitch of 128 gives 1 and a pitch of 100 gives 0.
  w->ulAddrMode = ok && w->ulLibPitch % out.pitchAlign == 0 ? 1 : 0;
  return previous;
}

void vHwl8RequestFullEmit(DeviceRecord* device) {
  D3dContext* context = device->D3d.pCurrentContext;
  // With no current context there is nothing to mark, and the request is dropped, not kept for
  // later.
  if (context) vHwl8SetFullEmit(context);
}

// A surface's sRGB state is bit 1 of a state word that nothing writes: no creation or format path
// marks a surface as sRGB, so no surface is one and the sRGB clear and gamma-correct resolve stay off.
BOOL bHwl8SurfaceSrgb(const SurfRecord*) { return FALSE; }

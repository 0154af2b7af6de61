// Family-6 surface layout: format remapping and translation, the tile-mode choice, the layout
// through the address library, the swizzle and the per-kind completions that slot 11 calls.
#include <initializer_list>

#include "addrlib/surfaddr_calc.h"
#include "core/alloc.h"
#include "core/library_client.h"
#include "core/numeric.h"
#include "hwl/helpers.h"
#include "hwl6/surface.h"
#include "hwl6/writers.h"
#include "win/status.h"

namespace {

// Returned by dRun whenever the library instance is absent, refuses the request or reports a size
// that needs more than 32 bits.
constexpr HRESULT kInternalError = MakeDdHresult(0x827);
// Returned by the colour-target completion when dropping non-local placement leaves the list
// empty.
constexpr HRESULT kOutOfVideoMemory = MakeDdHresult(0x17C);
// The array reference of five accepts just a four-character literal plus its terminator, so a code
// of the wrong length fails to compile.
constexpr ULONG Fcc(const char (&s)[5]) { return MakeFourcc(s[0], s[1], s[2], s[3]); }

constexpr ULONG K20 = 1u << 20, K22 = 1u << 22, K23 = 1u << 23, K25 = 1u << 25;
constexpr ULONG K27 = 1u << 27;
// Row notes tested while a format is translated. kIntz is also part of the lookup key in RowOf, so
// it must be set on the "INTZ" row and nowhere else.
enum : ULONG {
  kMark = 1u << 0,
  kWAlpha = 1u << 1,  // W select 1 when the pixel format has no alpha
  kThird = 1u << 2,   // the third colour information word is set
  kIntz = 1u << 3,    // code 74 viewed through the "INTZ" FourCC
};

// vApplyColor packs these into a colour information word: format at bits 2-7, numberType at bits
// 12-14, swap at bits 16-17, and bits ORed in where they stand.
struct ColorWord {
  BYTE format, numberType, swap;
  ULONG bits;
};
// One row describes a format twice. The plain members fill the surface's main words and the
// members ending in 2 fill its second set. A zero render2 or texture2 makes vHwl6TranslateFormat
// copy the main value instead, and a zero depthFormat means the row has no depth use.
struct FormatRow {
  ULONG code;
  BYTE render, texture;
  ColorWord color;
  // ulSigns reads exactly four characters, so a shorter string would be read past its end.
  const char* signs;  // X, Y, Z, W: '1' signed
  BYTE numberFormat;
  const char* selects;  // X, Y, Z, W, '0', '1'
  BYTE render2;
  ColorWord color2;
  BYTE texture2;
  const char* selects2;
  BYTE numberFormat2;
  ULONG notes;
  BYTE depthFormat, depthFormat2, depthInfoFormat2;
};
// RowOf scans this in order and takes the first match; code 74 is the one code listed twice, told
// apart by kIntz. As an example, row 21 has colour {26, 0, 1, K20}, which packs to 26 << 2 | 1 <<
// 16 | 1 << 20 = 0x110068.
constexpr FormatRow kRows[] = {
    {21, 26, 26, {26, 0, 1, K20}, "0000", 0, "ZYXW", 26, {26, 0, 1, K20}, 26, "ZYXW", 0, kMark, 0, 0, 0},
    {22, 26, 26, {26, 0, 1, K20}, "0000", 0, "ZYXW", 26, {26, 0, 1, K20}, 26, "ZYXW", 0, kMark|kWAlpha, 0, 0, 0},
    {23, 8, 8, {8, 0, 2, K20}, "0000", 0, "ZYX1", 8, {8, 0, 2, K20}, 8, "ZYX1", 0, 0, 0, 0, 0},
    {24, 10, 10, {10, 0, 1, K20}, "0000", 0, "ZYX1", 10, {10, 0, 1, K20}, 10, "ZYXW", 0, 0, 0, 0, 0},
    {25, 10, 10, {10, 0, 1, K20}, "0000", 0, "ZYXW", 10, {10, 0, 1, K20}, 10, "ZYXW", 0, 0, 0, 0, 0},
    {26, 11, 11, {11, 0, 1, K20}, "0000", 0, "ZYXW", 11, {11, 0, 1, K20}, 11, "ZYXW", 0, 0, 0, 0, 0},
    {28, 1, 1, {1, 0, 3, K20}, "0000", 0, "000X", 1, {1, 0, 3, K20}, 1, "000X", 0, 0, 0, 0, 0},
    {30, 11, 11, {11, 0, 1, K20}, "0000", 0, "ZYX1", 11, {11, 0, 1, K20}, 11, "ZYXW", 0, 0, 0, 0, 0},
    {31, 25, 25, {25, 0, 0, K20}, "0000", 0, "XYZW", 25, {25, 0, 0, K20}, 25, "XYZW", 0, 0, 0, 0, 0},
    {32, 26, 26, {26, 0, 0, K20}, "0000", 0, "XYZW", 26, {26, 0, 0, K20}, 26, "XYZW", 0, kMark, 0, 0, 0},
    {33, 26, 26, {26, 0, 0, K20}, "0000", 0, "XYZ1", 26, {26, 0, 0, K20}, 26, "XYZW", 0, kMark, 0, 0, 0},
    {34, 15, 15, {15, 0, 0, K20|K23}, "0000", 0, "XY11", 15, {15, 0, 0, K20|K23}, 15, "XY11", 0, kThird, 0, 0, 0},
    {35, 25, 25, {25, 0, 1, K20}, "0000", 0, "ZYXW", 25, {25, 0, 1, K20}, 25, "ZYXW", 0, 0, 0, 0, 0},
    {36, 31, 31, {31, 0, 0, K20|K23}, "0000", 0, "XYZW", 31, {31, 0, 0, K20|K23}, 31, "XYZW", 0, 0, 0, 0, 0},
    {41, 1, 1, {1, 0, 0, K20}, "0000", 0, "XXX1", 1, {1, 0, 0, K20}, 1, "XXX1", 0, 0, 0, 0, 0},
    {50, 1, 1, {1, 0, 0, K20}, "0000", 0, "XXX1", 1, {1, 0, 0, K20}, 1, "XXX1", 0, 0, 0, 0, 0},
    {51, 7, 7, {7, 0, 1, K20}, "0000", 0, "XXXY", 8, {8, 0, 2, 0}, 8, "ZYX1", 0, 0, 0, 0, 0},
    {52, 2, 2, {2, 0, 1, K20}, "0000", 0, "XXXY", 2, {2, 0, 1, K20}, 2, "XXXY", 0, 0, 0, 0, 0},
    {60, 7, 7, {7, 1, 0, K20}, "1100", 0, "XY11", 8, {8, 0, 2, 0}, 8, "ZYX1", 0, 0, 0, 0, 0},
    {61, 9, 9, {9, 0, 0, K20}, "1100", 0, "XYZ1", 8, {8, 0, 2, 0}, 8, "ZYX1", 0, 0, 0, 0, 0},
    {62, 26, 26, {26, 0, 0, K20}, "1100", 0, "XYZ1", 26, {26, 0, 0, K20}, 26, "XYZW", 0, 0, 0, 0, 0},
    {63, 26, 26, {26, 1, 0, K20}, "1111", 0, "XYZW", 26, {26, 1, 0, K20}, 26, "XYZW", 0, 0, 0, 0, 0},
    {64, 15, 15, {15, 1, 0, K20|K23}, "1100", 0, "XY11", 15, {15, 1, 0, K20|K23}, 15, "XY11", 0, 0, 0, 0, 0},
    {65, 23, 23, {23, 1, 0, K20}, "1110", 0, "XYZ1", 23, {23, 1, 0, K20}, 23, "XYZ1", 0, 0, 0, 0, 0},
    {67, 25, 25, {25, 0, 0, K20}, "1110", 0, "XYZW", 25, {25, 0, 0, K20}, 25, "XYZW", 0, 0, 0, 0, 0},
    {70, 1, 5, {5, 0, 0, K20|K22|K23}, "0000", 0, "X001", 5, {5, 0, 0, K20|K22|K23}, 5, "X001", 0, 0, 1, 1, 1},
    {74, 3, 17, {17, 0, 0, K20|K22|K23}, "0000", 0, "XY01", 17, {17, 0, 0, K22|K23}, 17, "XY01", 0, 0, 3, 3, 3},
    {74, 7, 28, {28, 0, 0, K20|K22|K23}, "0000", 0, "XXXX", 28, {28, 0, 0, K22|K23}, 28, "XXXX", 0, kIntz, 7, 7, 7},
    {76, 2, 17, {17, 0, 0, K20|K22|K23}, "0000", 0, "XY01", 17, {17, 0, 0, K22|K23}, 17, "XY01", 0, 0, 2, 3, 3},
    {80, 1, 5, {5, 0, 0, K20|K22|K23}, "0000", 0, "X001", 5, {5, 0, 0, K20|K22|K23}, 5, "X001", 0, 0, 1, 1, 1},
    {81, 5, 5, {5, 0, 0, K20|K23}, "0000", 0, "XXX1", 5, {5, 0, 0, K20|K23}, 5, "XXX1", 0, 0, 0, 0, 0},
    {82, 6, 14, {14, 7, 0, K23|K25}, "0000", 0, "X001", 14, {14, 7, 0, K23|K25}, 14, "X001", 0, 0, 6, 6, 6},
    {83, 5, 18, {18, 7, 0, K22|K23|K25}, "0000", 0, "XY01", 17, {17, 0, 0, K22|K23}, 17, "XY01", 0, 0, 5, 3, 3},
    {110, 31, 31, {31, 1, 0, K20|K23}, "1111", 0, "XYZW", 31, {31, 1, 0, K20|K23}, 31, "XYZW", 0, 0, 0, 0, 0},
    {111, 6, 6, {6, 7, 0, K25}, "1000", 0, "X111", 6, {6, 7, 0, K25}, 6, "X111", 0, 0, 0, 0, 0},
    {112, 16, 16, {16, 7, 0, K25}, "1100", 0, "XY11", 16, {16, 7, 0, K25}, 16, "XY11", 0, 0, 0, 0, 0},
    {113, 32, 32, {32, 7, 0, K25}, "1111", 0, "XYZW", 32, {32, 7, 0, K25}, 32, "XYZW", 0, 0, 0, 0, 0},
    {114, 14, 14, {14, 7, 0, K23|K25}, "1000", 0, "X111", 14, {14, 7, 0, K23|K25}, 14, "X111", 0, kThird, 0, 0, 0},
    {115, 30, 30, {30, 7, 0, K23|K25}, "1100", 0, "XY11", 30, {30, 7, 0, K23|K25}, 30, "XY11", 0, 0, 0, 0, 0},
    {116, 35, 35, {35, 7, 0, K23|K25}, "1111", 0, "XYZW", 35, {35, 7, 0, K23|K25}, 35, "XYZW", 0, 0, 0, 0, 0},
    {Fcc("FP11"), 22, 22, {22, 7, 0, K25}, "1110", 0, "XYZ1", 22, {22, 7, 0, K25}, 22, "XYZW", 0, 0, 0, 0, 0},
    {Fcc("FX11"), 23, 23, {23, 0, 0, K20}, "0000", 0, "XYZ1", 23, {23, 0, 0, K20}, 23, "XYZW", 0, 0, 0, 0, 0},
    {Fcc("DXT1"), 1, 49, {1, 0, 0, K20}, "0000", 0, "XYZW", 29, {29, 4, 0, K22|K23}, 29, "XYZW", 1, kMark, 0, 0, 0},
    {Fcc("DXT2"), 1, 50, {1, 0, 0, K20}, "0000", 0, "XYZW", 34, {34, 4, 0, K22|K23}, 34, "XYZW", 1, kMark, 0, 0, 0},
    {Fcc("DXT3"), 1, 50, {1, 0, 0, K20}, "0000", 0, "XYZW", 34, {34, 4, 0, K22|K23}, 34, "XYZW", 1, kMark, 0, 0, 0},
    {Fcc("DXT4"), 1, 51, {1, 0, 0, K20}, "0000", 0, "XYZW", 34, {34, 4, 0, K22|K23}, 34, "XYZW", 1, kMark, 0, 0, 0},
    {Fcc("DXT5"), 1, 51, {1, 0, 0, K20}, "0000", 0, "XYZW", 34, {34, 4, 0, K22|K23}, 34, "XYZW", 1, kMark, 0, 0, 0},
    {Fcc("ZYN1"), 1, 52, {1, 0, 0, K20}, "0000", 0, "XYZW", 29, {29, 4, 0, K22|K23}, 29, "XYZW", 1, kMark, 0, 0, 0},
    {Fcc("ZYN2"), 1, 53, {1, 0, 0, K20}, "0000", 0, "YX11", 34, {34, 4, 0, K22|K23}, 34, "XYZW", 1, kMark, 0, 0, 0},
    {Fcc("S8X1"), 1, 1, {1, 1, 0, K20}, "1000", 0, "X111", 1, {1, 0, 0, 0}, 1, "X111", 0, 0, 0, 0, 0},
    {Fcc("U8X1"), 1, 1, {1, 0, 0, K20}, "0000", 0, "X111", 1, {1, 0, 0, K20}, 1, "X111", 0, 0, 0, 0, 0},
    {Fcc("S6X1"), 5, 5, {5, 1, 0, K20|K23}, "1000", 0, "X111", 5, {5, 0, 0, K23}, 5, "X111", 0, 0, 0, 0, 0},
    {Fcc("U6X1"), 5, 5, {5, 0, 0, K20|K23}, "0000", 0, "X111", 5, {5, 0, 0, K20|K23}, 5, "X111", 0, 0, 0, 0, 0},
    {Fcc("S8X2"), 7, 7, {7, 1, 0, K20}, "1100", 0, "XY11", 7, {7, 0, 0, 0}, 7, "XY11", 0, 0, 0, 0, 0},
    {Fcc("U8X2"), 7, 7, {7, 0, 0, K20}, "0000", 0, "XY11", 7, {7, 0, 0, K20}, 7, "XY11", 0, 0, 0, 0, 0},
    {Fcc("S6X2"), 15, 15, {15, 1, 0, K20|K23}, "1100", 0, "XY11", 15, {15, 0, 0, K23}, 15, "XY11", 0, 0, 0, 0, 0},
    {Fcc("S8X4"), 26, 26, {26, 1, 0, K20}, "1111", 0, "XYZW", 26, {26, 0, 0, 0}, 26, "XYZW", 0, 0, 0, 0, 0},
    {Fcc("S6X4"), 31, 31, {31, 1, 0, K20|K23}, "1111", 0, "XYZW", 31, {31, 0, 0, K23}, 31, "XYZW", 0, 0, 0, 0, 0},
    {Fcc("YUY2"), 7, 7, {7, 0, 0, K20}, "0000", 0, "YX01", 8, {8, 0, 0, 0}, 8, "XYZ1", 0, 0, 0, 0, 0},
    {Fcc("UYVY"), 7, 7, {7, 0, 0, K20}, "0000", 0, "XY01", 8, {8, 0, 0, 0}, 8, "XYZ1", 0, 0, 0, 0, 0},
    {Fcc("AYUV"), 26, 26, {26, 0, 1, K20}, "0000", 0, "ZYXW", 26, {26, 0, 1, K20}, 26, "ZYXW", 0, 0, 0, 0, 0},
    {Fcc("GRGB"), 0, 39, {0, 0, 0, K20}, "0000", 2, "XYZ1", 0, {0, 0, 0, K20}, 39, "XYZ1", 2, 0, 0, 0, 0},
    {Fcc("RGBG"), 0, 40, {0, 0, 0, K20}, "0000", 2, "XYZ1", 0, {0, 0, 0, K20}, 40, "XYZ1", 2, 0, 0, 0, 0},
    {Fcc("NV12"), 1, 1, {1, 0, 0, K20}, "0000", 0, "X001", 1, {1, 0, 0, K20}, 1, "X001", 0, 0, 0, 0, 0},
    {Fcc("NV21"), 1, 1, {1, 0, 0, K20}, "0000", 0, "X001", 1, {1, 0, 0, K20}, 1, "X001", 0, 0, 0, 0, 0},
    {Fcc("YV12"), 1, 1, {1, 0, 0, K20}, "0000", 0, "X001", 1, {1, 0, 0, K20}, 1, "X001", 0, 0, 0, 0, 0},
    {Fcc("NULL"), 26, 26, {26, 0, 1, K20}, "0000", 0, "ZYXW", 26, {26, 0, 1, K20}, 26, "ZYXW", 0, kMark, 0, 0, 0},
    {Fcc("ZYNP"), 1, 1, {1, 0, 0, K20}, "0000", 0, "X111", 1, {1, 0, 0, K20}, 1, "X111", 0, 0, 0, 0, 0},
    {Fcc("SEMA"), 1, 1, {1, 0, 0, K20}, "0000", 0, "X111", 1, {1, 0, 0, K20}, 1, "X111", 0, 0, 0, 0, 0},
};
// Stands in for a code without a row. Its render2 and texture2 are 0, so the second set of words
// ends up as a copy of the first.
constexpr FormatRow kDefaultRow = {0, 1, 1, {1, 0, 0, 0}, "0000", 0, "X001", 0, {0, 0, 0, 0}, 0, "X001", 0, 0, 0, 0, 0};

// Row i: the library tile mode of tile code i (-1 invalid), and for i below 16 the tile code of
// library tile mode i.
struct Hwl6TileRow {
  LONG lMode;
  BYTE bCode;
};
// The two columns answer opposite questions, so the halves of one row are unrelated. Mode 4 finds
// code 18 in row 4, and row 18 leads back to mode 4. Each of the 16 modes makes this round trip,
// and an edit to one column needs the matching edit in the other.
constexpr Hwl6TileRow Hwl6TileTable[32] = {
    {1, 16},  {-1, 0},  {-1, 4},  {-1, 21}, {2, 18},  {-1, 19}, {8, 26},  {-1, 27}, {-1, 6},  {-1, 23}, {-1, 30},
    {-1, 31}, {-1, 24}, {-1, 25}, {-1, 28}, {-1, 29}, {0, 0},   {-1, 0},  {4, 0},   {5, 0},   {-1, 0},  {3, 0},
    {-1, 0},  {9, 0},   {12, 0},  {13, 0},  {6, 0},   {7, 0},   {14, 0},  {15, 0},  {10, 0},  {11, 0}};

// The surface is needed because code 74 alone does not say whether the "INTZ" view was asked for.
// The returned reference points into a constant table, so it stays valid after the call.
const FormatRow& RowOf(ULONG code, const SurfRecord* s) {
  const bool intz = code == 74 && s->PixelFormat.dwFourCC == Fcc("INTZ");
  for (const FormatRow& r : kRows) {
    // Both sides must agree: an ordinary 74 skips the kIntz row, and an "INTZ" surface skips the
    // ordinary one.
    if (r.code == code && ((r.notes & kIntz) != 0) == intz) return r;
  }
  return kDefaultRow;
}

// Gives each component two bits, X lowest, and sets the low one for '1'. "1100" becomes 1 | 4 = 5
// and "1111" becomes 0x55.
ULONG ulSigns(const char* s) {
  ULONG w = 0;
  for (ULONG i = 0; i < 4; ++i) w |= (s[i] == '1' ? 1u : 0u) << (2 * i);
  return w;
}
// Replaces one field and leaves the other bits alone; a value too wide for the field is cut to it.
// The width must stay below 32, because shifting a 32-bit one by 32 is undefined.
void vSetBits(ULONG* word, ULONG shift, ULONG width, ULONG value) {
  const ULONG mask = ((1u << width) - 1) << shift;
  *word = (*word & ~mask) | ((value << shift) & mask);
}
// The three fields are replaced, but c.bits is only added, so flag bits already in the word stay
// set.
void vApplyColor(ULONG* word, const ColorWord& c) {
  vSetBits(word, 2, 6, c.format);
  vSetBits(word, 12, 3, c.numberType);
  vSetBits(word, 16, 2, c.swap);
  *word |= c.bits;
}
// Divides rather than masks, so the alignment need not be a power of two: 100 aligned to 64 gives
// 163 / 64 * 64 = 128. An alignment of 0 or 1 returns the value unchanged, which also avoids a
// division by zero. The sum v + a - 1 must fit 32 bits.
ULONG ulRoundUp(ULONG v, ULONG a) { return a > 1 ? (v + a - 1) / a * a : v; }

bool bIn(ULONG v, std::initializer_list<ULONG> set) {
  for (ULONG x : set) {
    if (x == v) return true;
  }
  return false;
}
bool bDxtn(ULONG f) { return bIn(f, {FOURCC_DXT1, FOURCC_DXT2, FOURCC_DXT3, FOURCC_DXT4, FOURCC_DXT5}); }
// Wider than bDxtn by the two ZYN codes. The forced non-local placement in dHwl6FinishTexture uses
// the narrower test, while tiling and pitch units use this one.
bool bBlockFourcc(ULONG f) { return bDxtn(f) || f == FOURCC_ZYN1 || f == FOURCC_ZYN2; }
// The FourCC member counts only while DDPF_FOURCC is set; the 0 returned otherwise matches none of
// the codes compared against it.
ULONG ulFourccOf(const SurfRecord* s) { return (s->PixelFormat.dwFlags & DDPF_FOURCC) ? s->PixelFormat.dwFourCC : 0; }
bool bLate(const DeviceRecord* d) { return bHwl6LateChip(ulChipCode(d), ulChipRevision(d)); }
ULONG ulApp(DeviceRecord* d) { return ulAppProfileGet(d, nullptr); }
// Can be null when there is no private block or no library instance yet, so callers test the
// result before using it.
SurfAddrCalc* pCalc(DeviceRecord* d) {
  Hwl6Private* p = pHwl6Private(d);
  return p ? static_cast<SurfAddrCalc*>(p->hSurfAddr) : nullptr;
}
Hwl6Settings* pTail(DeviceRecord* d) { return pHwl6Settings(d); }
template <typename T>
T tail(DeviceRecord* d, T Hwl6Settings::*field) {
  // Without a settings tail each field reads as zero, which switches off the work-arounds and
  // remaps that depend on a nonzero value.
  const Hwl6Settings* t = pTail(d);
  return t ? t->*field : T{};
}
ULONG ulTileModeOf(ULONG code) {
  const LONG m = lHwl6TileCodeMode(code);
  return m < 0 ? 1 : static_cast<ULONG>(m);  // an invalid fixed code lays the surface out linearly
}
// The chain top as the front end's mip queries see it.
SurfRecord* pTop(SurfRecord* s) { return s->pChainTop ? s->pChainTop : s->pMemOwner ? s->pMemOwner : s; }
// Mip levels and cube faces: vLayOut does not set ulAllocate in the request for these.
bool bNoAlloc(const SurfRecord* s) { return (s->ulCaps & DDSCAPS_MIPMAP) || (s->ulCaps2 & DDSCAPS2_CUBEMAP); }
// Counts of 0 and 1 both mean a single sample.
ULONG ulSamples(const SurfRecord* s) { return s->ulSampleCount > 1 ? s->ulSampleCount : 1; }

// Colour size word: pitch / 8 - 1 in bits 0-9, pitch x height / 64 - 1 in bits 10-29, bits 30-31 kept.
// A failed layout (no pitch or rows) leaves both fields 0 rather than wrapping them to all ones.
void vColorSize(Hwl6SurfWords* w, ULONG pitch, ULONG height) {
  // For pitch 1024 and height 768 the slice is 786432 / 64 = 12288, so the fields become 127 and
  // 12287. The pitch counts elements, not bytes.
  const ULONG slice = pitch * height / 64;
  if (pitch < 8 || slice == 0) {
    w->ulColorSize &= 0xC0000000;
    return;
  }
  // Both fields hold the count minus one and are cut to their width. A pitch of 8192 gives 1023,
  // the largest value ten bits can hold.
  w->ulColorSize = (w->ulColorSize & 0xC0000000) | ((pitch / 8 - 1) & 0x3FF) | ((slice - 1) & 0xFFFFF) << 10;
}

void vExportBit(DeviceRecord* device, Hwl6SurfWords* w) {
  // Leaving here keeps bit 27 as the format translation set it. Going on replaces that bit in both
  // colour words.
  if (!tail(device, &Hwl6Settings::ulAEN) || !(w->ulColorInfo & (K20 | K22))) return;
  SurfAddrCalc* calc = pCalc(device);
  const ULONG ci = w->ulColorInfo;
  // Reads back the format, number type and swap from the positions vApplyColor wrote, so
  // translation must have run before this. Without a library instance the channels count as out of
  // range.
  const ULONG inRange = calc ? bSurfAddrChannelsInRange(calc->FormatDecoder(), (ci >> 2) & 0x3F, (ci >> 12) & 7,
                                                        (ci >> 16) & 3)
                             : 0;
  // Reduced to one bit so that the shift by 27 cannot disturb the bits above it.
  const ULONG bit = ulHwl6ColorExportBit(inRange, device, w->ulRemappedFormat) & 1;
  w->ulColorInfo = (w->ulColorInfo & ~K27) | bit << 27;
  w->ulColorInfo2 = (w->ulColorInfo2 & ~K27) | bit << 27;
}

// The mode sits in bits 8-11 of the first and third colour words. vHwl6TranslateFormat preserves
// those bits in both, but it copies the first word into the second before this call, so the second
// keeps the older mode.
void vArrayMode(Hwl6SurfWords* w, ULONG mode) {
  vSetBits(&w->ulColorInfo, 8, 4, mode);
  vSetBits(&w->ulColorInfo3, 8, 4, mode);
}

// Swaps from both ends inwards, so with an odd count the middle entry stays in place.
void vReverse(PlacementList* list) {
  // The count is capped at the array's capacity, so an oversized ulCount cannot index past
  // aulKind.
  const ULONG n = list->ulCount < ALLOC_MAX_KINDS ? list->ulCount : ALLOC_MAX_KINDS;
  for (ULONG i = 0; i < n / 2; ++i) {
    const ULONG t = list->aulKind[i];
    list->aulKind[i] = list->aulKind[n - 1 - i];
    list->aulKind[n - 1 - i] = t;
  }
}

void vFillIn(SurfAddrSurfaceIn* in, ULONG flags, ULONG tileMode, ULONG format, ULONG bpp, ULONG samples, ULONG width,
             ULONG height, ULONG depth, ULONG mipLevel, SurfAddrTileInfo* tile) {
  *in = {};
  in->flags = flags;
  in->tileMode = tileMode;
  in->format = format;
  in->bitsPerElement = bpp;
  in->numSamples = samples;
  in->width = width;
  in->height = height;
  // A depth of zero is laid out as one slice.
  in->numSlices = depth ? depth : 1;
  in->mipLevel = mipLevel;
  in->pTileInfo = tile;
}

// Every library layout in this unit passes through here. On failure the output is all zeros, which
// lets dHwl6ComputeLayout ignore the result and report zero sizes.
HRESULT dRun(DeviceRecord* device, SurfAddrSurfaceIn* in, SurfAddrSurfaceOut* out) {
  SurfAddrCalc* calc = pCalc(device);
  SurfAddrTileInfo tile{};  // family 6 keeps no tile parameters of its own
  in->pTileInfo = &tile;
  *out = {};
  out->pTileInfo = &tile;
  // The library is called only if an instance exists. Sizes of 4 GiB and more are refused because
  // callers store the size in a 32-bit word and would otherwise keep just its low part.
  const bool ok = calc && calc->SurfaceInfo(in, out) == SURFADDR_OK && !(out->surfSize >> 32);
  // The tile block lives on this stack frame, so both pointers to it are cleared before the
  // structures go back to the caller.
  in->pTileInfo = nullptr;
  if (!ok) *out = {};
  out->pTileInfo = nullptr;
  return ok ? S_OK : kInternalError;
}

}  // namespace

// ---- tables ----

LONG lHwl6TileCodeMode(ULONG code) { return code < 32 ? Hwl6TileTable[code].lMode : HWL6_TILE_INVALID; }
// A mode outside the table yields code 15 instead of reading past its end.
ULONG ulHwl6ModeTileCode(ULONG mode) { return mode < 16 ? Hwl6TileTable[mode].bCode : 15; }

namespace {
struct Hwl6BlockFormat {
  ULONG ulFourcc, ulTexFormat;
};
constexpr Hwl6BlockFormat Hwl6BlockFormatTable[] = {{FOURCC_DXT1, 49}, {FOURCC_DXT2, 50}, {FOURCC_DXT3, 50},
                                                    {FOURCC_DXT4, 51}, {FOURCC_DXT5, 51}, {FOURCC_ZYN1, 52},
                                                    {FOURCC_ZYN2, 53}};
}  // namespace

// The 0 for other formats tells vHwl6TranslateFormat to keep the texture format of the table row.
ULONG ulHwl6BlockTexFormat(ULONG f) {
  for (const Hwl6BlockFormat& row : Hwl6BlockFormatTable)
    if (row.ulFourcc == f) return row.ulTexFormat;
  return 0;
}

// ---- remapping and translation ----

void vHwl6RemapHalfFloatTarget(DeviceRecord* device, SurfRecord* s, ULONG* format) {
  // Surfaces that are not 3D targets keep the format they came with.
  if (!(s->ulCaps & DDSCAPS_3DDEVICE)) return;
  const ULONG f16 = tail(device, &Hwl6Settings::ulF16F11);
  const ULONG app = ulApp(device), chip = ulChipCode(device);
  // Setting 2 applies to every application, while setting 1 applies only to the listed profiles.
  // Profile 158 is not in that list, so under setting 1 it reaches the next branch and gets "FX11"
  // on four chip codes; on other chips its format stays unchanged.
  if (f16 == 2 || (f16 == 1 && bIn(app, {46, 99, 114, 272, 275, 295, 360, 362}))) {
    *format = Fcc("FP11");
  } else if (f16 == 1 && app == 158 && bIn(chip, {70, 71, 72, 75})) {
    *format = Fcc("FX11");
  }
}

bool bHwl6DepthTextureTo16(DeviceRecord* device, SurfRecord* s, ULONG code) {
  const ULONG vom = tail(device, &Hwl6Settings::ulVOM);
  if (!vom || (code != 76 && code != 77) || !(s->ulCaps & DDSCAPS_TEXTURE)) return false;
  // The exemption for profile 304 holds only when the setting is exactly 1; other nonzero values
  // convert for it too.
  return !(vom == 1 && ulApp(device) == 304);
}

// Works in two stages, profile substitutions first and general ones after, so one code can change
// twice. A texture with code 74 under profile 119 becomes 76 and then 82, or finally 80 when
// bHwl6DepthTextureTo16 agrees. The surface's own ulFormatCode is not altered.
void vHwl6RemapFormat(ULONG* format, DeviceRecord* device, SurfRecord* s) {
  const bool texture = (s->ulCaps & DDSCAPS_TEXTURE) != 0;
  ULONG code = *format;
  if (texture && bIn(code, {74, 75, 76, 114})) {
    const ULONG app = ulApp(device);
    if (code == 76 && app == 134) {
      code = 80;
    } else if ((code == 74 || code == 75) && bIn(app, {119, 163, 164, 169, 254, 275, 280, 291, 299, 335}) &&
               s->PixelFormat.dwFourCC != Fcc("INTZ")) {
      code = 76;
    }
  }
  // Kept because the next step turns 76 and 77 into 82, while the 16-bit test further down looks
  // for 76 or 77.
  const ULONG afterApps = code;
  if (texture && (code == 76 || code == 77)) {
    code = 82;
  } else if (code == 113) {
    vHwl6RemapHalfFloatTarget(device, s, &code);
  } else if (texture && code == 114 && ulSettingOf(device, SET_EnableCoDOpt) && bIn(ulApp(device), {163, 164, 335})) {
    code = 111;
  }
  // Comes last so that 80 wins over the 82 chosen above.
  if (bHwl6DepthTextureTo16(device, s, afterApps)) code = 80;
  *format = code;
}

// Must run before any layout of the surface, since dHwl6SurfaceLayout takes its format from
// ulTexFormat. The fields are reset, filled from the table row, adjusted for the chip, and only
// then copied into second words that are still empty, so those copies carry the chip adjustments.
void vHwl6TranslateFormat(DeviceRecord* device, SurfRecord* s) {
  Hwl6SurfWords* w = pHwl6Words(s);
  w->ulFormatMarks &= ~HWL6_MARK_COPY_AS_32;
  w->ulRenderFormat = w->ulRenderFormat2 = w->ulDepthFormat2 = w->ulTexFormat2 = w->ulTexFormat = 0;
  // Clears the format, number type and swap fields and bit 25. Bits 8-11, which vArrayMode writes,
  // and bit 15 are kept.
  w->ulColorInfo &= 0xFDFC8F03;
  w->ulColorInfo2 = w->ulColorInfo;
  w->ulDepthInfo &= ~7u;
  w->ulDepthInfo2 = w->ulDepthInfo;
  const ULONG request = (tail(device, &Hwl6Settings::ulTXReqSize) & 3) << 14;
  w->ulTexComponent = w->ulTexComponent2 = 0x6880000 | request;

  ULONG code = s->ulFormatCode;
  vHwl6RemapFormat(&code, device, s);
  w->ulRemappedFormat = code;
  const FormatRow& r = RowOf(code, s);
  // "INTZ" shares code 74 with another format, so its blit format cannot be derived from the code
  // and is given directly.
  w->ulHwFormat = (r.notes & kIntz) ? 15 : ulD3dToBltFormat(code);

  w->ulRenderFormat = r.render;
  w->ulTexFormat = r.texture;
  // Block formats take their texture format from the block table.
  if (const ULONG block = ulHwl6BlockTexFormat(code)) w->ulTexFormat = block;
  vApplyColor(&w->ulColorInfo, r.color);
  ULONG selects = ulHwlTexSelects(r.selects);
  // Bits 25-27 hold the W select. Code 22 therefore reads W as one when the pixel format has no
  // alpha, even though its row says "ZYXW". The second view keeps the select from the row.
  if ((r.notes & kWAlpha) && !bFormatHasAlpha(&s->PixelFormat)) vSetBits(&selects, 25, 3, 5);
  w->ulTexComponent = request | ulSigns(r.signs) | ULONG{r.numberFormat} << 8 | selects;
  w->ulRenderFormat2 = r.render2;
  vApplyColor(&w->ulColorInfo2, r.color2);
  w->ulTexFormat2 = r.texture2;
  // No sign bits are added here, so the second view reads all components as unsigned.
  w->ulTexComponent2 = request | ULONG{r.numberFormat2} << 8 | ulHwlTexSelects(r.selects2);
  if (r.notes & kMark) w->ulFormatMarks |= HWL6_MARK_COPY_AS_32;
  // The constant 0x8110068 is format 26 (26 << 2 = 0x68) with swap 1 and bits 20 and 27, and the
  // mask removes what would disturb those fields. The third word thus describes format 26 whatever
  // the surface's own format is, and keeps its array mode.
  if (r.notes & kThird) w->ulColorInfo3 = (w->ulColorInfo3 & 0xFDFD8F6B) | 0x8110068;
  // Rows without a depth format leave the field at the 0 set above. Code 76 shows how the two
  // views can differ: 2 in the first depth word, 3 in the second.
  if (r.depthFormat) {
    vSetBits(&w->ulDepthInfo, 0, 3, r.depthFormat);
    w->ulDepthFormat2 = r.depthFormat2;
    vSetBits(&w->ulDepthInfo2, 0, 3, r.depthInfoFormat2);
  }

  const ULONG type = (w->ulColorInfo >> 12) & 7;
  if (bLate(device)) {
    w->ulColorInfo &= ~K23;
    w->ulColorInfo2 &= ~K23;
    // This bit is provisional: for colour and texture targets vExportBit may decide it again
    // later.
    if (bIn(code, {26, 30, 111, 112, 113, Fcc("FP11")})) {
      w->ulColorInfo |= K27;
      w->ulColorInfo2 |= K27;
    }
    // The first word's bit 20 is recomputed here rather than taken from the table. Code 70 has
    // number type 0 but also bit 22, so it loses bit 20 on these chips and keeps it on the others.
    const bool clamp = !(w->ulColorInfo & K22) && (type == 0 || type == 1 || type == 6);
    w->ulColorInfo = (w->ulColorInfo & ~K20) | (clamp ? K20 : 0);
  } else {
    w->ulColorInfo = (w->ulColorInfo & ~K20) | (type <= 1 ? K20 : 0);
  }

  // The fallback uses the colour format from bits 2-7, not the row's render value, and copies the
  // whole word after the chip adjustments.
  if (w->ulRenderFormat2 == 0) {
    w->ulRenderFormat2 = (w->ulColorInfo >> 2) & 0x3F;
    w->ulColorInfo2 = w->ulColorInfo;
  }
  // Applies to depth surfaces whose row has no depth format: they reuse the render format chosen
  // above.
  if ((s->ulCaps & DDSCAPS_ZBUFFER) && w->ulDepthFormat2 == 0) {
    w->ulDepthFormat2 = w->ulRenderFormat;
    w->ulDepthInfo2 = w->ulDepthInfo;
  }
  if (w->ulTexFormat2 == 0) {
    w->ulTexFormat2 = w->ulTexFormat;
    w->ulTexComponent2 = w->ulTexComponent;
  }
}

// ---- tile-mode choice ----

void vHwl6TargetTileModes(DeviceRecord* device, SurfCreateRequest* desc, ULONG* m1, ULONG* m2, SurfRecord* s) {
  *m1 = *m2 = 1;
  // A fixed tile code bypasses the tiling settings and fills both candidates with the same mode.
  if (desc && (desc->ulFlags & HWL6_DESC_FIXED_TILE)) {
    *m1 = *m2 = ulTileModeOf(desc->ulFormatIndex);
    return;
  }
  // Without a request the family's full set of tiling modes is assumed to be on offer.
  const ULONG p = desc ? desc->ulTilingFlags : HWL6_TILING_CAPS;
  bool enabled = false;
  if (s->ulCaps & DDSCAPS_PRIMARYSURFACE) {
    enabled = ulSettingOf(device, SET_PrimaryTiling) != 0;
  } else if (s->ulCaps & (DDSCAPS_3DDEVICE | DDSCAPS_BACKBUFFER)) {
    enabled = ulSettingOf(device, SET_BackBufTiling) != 0;
    // Stereo flip chains stay linear while the stereo tiling work-around is on.
    if ((s->ulCaps & DDSCAPS_FLIP) && ulSettingOf(device, SET_StereoSupport) &&
        tail(device, &Hwl6Settings::ulStereoTileWorkaround)) {
      enabled = false;
    }
  }
  // Both outputs are still 1 here, which the caller reads as no tiling allowed.
  if (!enabled) return;
  if (p & HWL6_TILE_1D) *m1 = 2;
  if (p & HWL6_TILE_2D) *m2 = 4;
}

// Two candidates are kept, m1 for 1D and m2 for 2D tiling, with u1 and u2 saying whether each may
// be used. Later steps override earlier ones, and 2D wins over 1D if its trial layout fits. The
// surface must already be translated, because both the format 37 test and the trial read
// ulTexFormat.
ULONG ulHwl6ChooseTileMode(DeviceRecord* device, SurfCreateRequest* desc, SurfRecord* s, ULONG firstKind) {
  const ULONG p = desc ? desc->ulTilingFlags : HWL6_TILING_CAPS;
  ULONG m1 = (p & HWL6_TILE_1D) ? 2 : 1, m2 = (p & HWL6_TILE_2D) ? 4 : 1, result = 1;
  // Thick modes need at least 8 x 8 x 4 texels: a volume of 8 x 8 x 2 keeps the thin candidates.
  if ((s->ulCaps2 & DDSCAPS2_VOLUME) && s->ulWidth >= 8 && s->ulHeight >= 8 && s->ulSlices >= 4) {
    if (p & HWL6_TILE_1D_THICK) m1 = 3;
    if (p & HWL6_TILE_2D_THICK) m2 = 7;
  }
  const ULONG caps = s->ulCaps, chip = ulChipCode(device), rev = ulChipRevision(device);
  bool u1 = false, u2 = false;
  // Depth and multisampled surfaces may be tiled regardless of the tiling settings.
  if ((caps & DDSCAPS_ZBUFFER) || s->ulSampleCount > 1) {
    u1 = u2 = true;
    const Hwl6Settings* t = pTail(device);
    if ((caps & DDSCAPS_ZBUFFER) && (chip == 71 || chip == 72) && bHwl6Rev(rev, 41, 60) && t && t->ulBankCount == 8 &&
        t->ulMaxBackends == 4) {
      if (t->ulPipeCount == 8) {
        if (p & HWL6_TILE_2D_BANKS8) m2 = 5;
      } else if (p & HWL6_TILE_2D_PIPES) {
        m2 = 6;
      }
    }
  } else if (caps & DDSCAPS_TEXTURE) {
    // The first placement kind decides which pair of settings applies, so the list must be in its
    // final order before this call.
    const bool agp = firstKind == PLACEMENT_NONLOCAL;
    u1 = ulSettingOf(device, agp ? SET_AGPTextureMicroTiling : SET_LocalTextureMicroTiling) != 0;
    u2 = ulSettingOf(device, agp ? SET_AGPTextureTiling : SET_LocalTextureTiling) != 0;
    if (bBlockFourcc(ulFourccOf(s)) && bLate(device)) {
      u1 = true;
      // Replaces the candidate even if the request did not offer 1D tiling or a thick mode had
      // been picked.
      m1 = 2;
    }
  } else if (caps & (DDSCAPS_3DDEVICE | DDSCAPS_PRIMARYSURFACE | DDSCAPS_BACKBUFFER)) {
    // Overwrites both candidates, including thick modes chosen above, and permission follows from
    // whether a mode other than 1 came back.
    vHwl6TargetTileModes(device, desc, &m1, &m2, s);
    u1 = m1 != 1;
    u2 = m2 != 1;
  } else if (!(caps & DDSCAPS_PRIMARYSURFACE) && desc && (desc->ulFlags & HWL6_DESC_DISPLAY) &&
             !(s->ulCaps2 & DDSCAPS2_NOTUSERLOCKABLE)) {
    u1 = u2 = false;
  } else {
    u1 = u2 = ulSettingOf(device, SET_OffscreenPlainTiling) != 0;
  }
  if (desc && !(desc->ulFlags & HWL6_DESC_FIXED_TILE)) {
    const ULONG texFormat = pHwl6Words(s)->ulTexFormat, code = s->ulFormatCode;
    if (texFormat == 37) u2 = false;
    if (s->ulCaps3 & HWL6_CAPS3_DMAP) {
      u1 = u2 = false;
      m2 = 1;
    }
    if (code == 41) u1 = u2 = false;
    if (code == 50 && (caps & DDSCAPS_TEXTURE) && s->ulWidth == 64 && s->ulHeight == 64 &&
        bIn(ulApp(device), {163, 164})) {
      u1 = u2 = false;
    }
  }
  const ULONG flags = desc ? desc->ulFlags : 0;
  // Comes after the format and profile exclusions, so for internal surfaces this setting alone
  // decides.
  if (flags & HWL6_DESC_INTERNAL) u1 = u2 = ulSettingOf(device, SET_InternalSurfTiling) != 0;
  if (flags & HWL6_DESC_FIXED_TILE) {
    const ULONG m = ulTileModeOf(desc->ulFormatIndex);
    // The fixed mode is also stored as the result, so it stands even if the 2D trial below fails.
    result = m1 = m2 = m;
    u1 = u2 = m != 1;
  }
  // With cached placement first, these requests skip the trial: an internal surface stays at mode
  // 1 and a fixed one keeps its mode.
  if ((flags & (HWL6_DESC_INTERNAL | HWL6_DESC_FIXED_TILE)) && firstKind == PLACEMENT_CACHED) return result;
  if (u1) result = m1;
  if (u2) {
    SurfAddrSurfaceOut out{};
    BOOL fits = FALSE;
    // Lays out level 0 with the 2D mode and accepts it only if the surface reaches the alignment
    // in both directions. With a pitch alignment of 64, a surface 32 wide falls back to m1 if 1D
    // is allowed, otherwise to 1.
    if (dHwl6SurfaceLayout(s, &out, device, m2, s->ulSlices, 0, &fits) == S_OK && fits) result = m2;
  }
  return result;
}

// ---- layout ----

HRESULT dHwl6SurfaceLayout(SurfRecord* s, SurfAddrSurfaceOut* out, DeviceRecord* device, ULONG tileMode, ULONG depth,
                           ULONG mipLevel, BOOL* fits) {
  ULONG flags = 0;
  vHwSurfFlagsToAddrCalcFlags(&flags, s);
  SurfAddrSurfaceIn in;
  vFillIn(&in, flags, tileMode, pHwl6Words(s)->ulTexFormat, s->ulBpp, ulSamples(s), s->ulWidth, s->ulHeight, depth,
          mipLevel, nullptr);
  const HRESULT hr = dRun(device, &in, out);
  // The result is tested first because a failed run zeroes the output, and any size would pass
  // against alignments of zero.
  if (fits) *fits = hr == S_OK && in.width >= out->pitchAlign && in.height >= out->heightAlign;
  return hr;
}

// Lays out bare dimensions with no surface record behind them, so the surface flags and bits per
// element are passed as 0.
HRESULT dHwl6LayoutRaw(SurfAddrSurfaceOut* out, DeviceRecord* device, ULONG format, ULONG width, ULONG height,
                       ULONG depth, ULONG samples, ULONG tileMode, ULONG mipLevel) {
  SurfAddrSurfaceIn in;
  vFillIn(&in, 0, tileMode, format, 0, samples ? samples : 1, width, height, depth, mipLevel, nullptr);
  return dRun(device, &in, out);
}

// Fills r for the completions and also records the resulting mode and tile code on the surface. It
// reports S_OK even when the library fails, so callers cannot use the return value to detect that.
HRESULT dHwl6ComputeLayout(ULONG* r, SurfRecord* s, DeviceRecord* device, SurfCreateRequest* desc, ULONG firstKind) {
  for (ULONG i = 0; i < L6_WORDS; ++i) r[i] = 0;
  SurfRecord* top = pTop(s);
  // A texture level below the top reuses the top's mode so that the chain shares one tiling; the
  // top must therefore be laid out first.
  const ULONG mode = (s->ulCaps & DDSCAPS_TEXTURE) && top != s ? pHwl6Words(top)->ulLibTileMode
                                                                  : ulHwl6ChooseTileMode(device, desc, s, firstKind);
  SurfAddrSurfaceOut out{};
  // A library failure leaves zero sizes; the device core's allocation then fails.
  dHwl6SurfaceLayout(s, &out, device, mode, s->ulSlices, ulSurfMipLevelOffset(s), nullptr);
  // From here on the mode the library returned is used, not the one requested.
  r[L6_TILE_MODE] = out.tileMode;
  r[L6_LIB_PITCH] = out.pitch;
  r[L6_LIB_HEIGHT] = out.height;
  r[L6_DEPTH] = out.depth;
  r[L6_SIZE] = static_cast<ULONG>(out.surfSize);
  r[L6_ALIGN] = out.baseAlign;
  // Raises an alignment that is not a multiple of 256: 64 becomes 256, while 512 stays.
  if ((s->ulCaps3 & HWL6_CAPS3_DMAP) && out.tileMode == 0 && (out.baseAlign & 0xFF)) r[L6_ALIGN] = 256;
  r[L6_BPP] = out.bitsPerElement;
  ULONG pitch = out.pitch;
  // The request dictates pitch and rows here, but size, alignment and the library pitch still come
  // from the computed layout.
  if (desc && (desc->ulFlags & HWL6_DESC_WHOLE_LAYOUT)) {
    r[L6_PITCH_BYTES] = desc->ulPitch;
    pitch = desc->ulPitchPixels;
    r[L6_HEIGHT] = desc->ulRows;
  } else {
    r[L6_PITCH_BYTES] = out.bitsPerElement / 8 * out.pitch;
    r[L6_HEIGHT] = out.height;
  }
  const ULONG f = ulFourccOf(s);
  if (bBlockFourcc(f)) {
    // For block formats the caller's pitch is in bytes: 64 bits per element and a pitch of 64 give
    // 512. The last branch hands out the pitch in elements.
    r[L6_CALLER_PITCH] = out.bitsPerElement / 8 * pitch;
  } else if (pHwl6Words(s)->ulTexFormat == 37) {
    r[L6_CALLER_PITCH] = pitch * 8;
  } else {
    r[L6_CALLER_PITCH] = pitch;
  }
  // Read later by the lower levels of the chain and by the cube padding step in
  // dHwl6FinishTexture.
  pHwl6Words(s)->ulLibTileMode = out.tileMode;
  vSurfSetFormatIndex(s, ulHwl6ModeTileCode(out.tileMode));
  return S_OK;
}

// ---- swizzle ----

void vHwl6ChooseSwizzle(DeviceRecord* device, SurfCreateRequest* desc, SurfRecord* s, const ULONG* layout) {
  // A swizzle given by the request is taken as it is and does not advance the counters.
  if (desc && (desc->ulFlags & HWL6_DESC_FIXED_SWIZZLE)) {
    s->ulTileWord = ulHwl6DescSwizzle(desc);
    return;
  }
  s->ulTileWord = 0;
  constexpr ULONG kKinds =
      DDSCAPS_ZBUFFER | DDSCAPS_3DDEVICE | DDSCAPS_TEXTURE | DDSCAPS_PRIMARYSURFACE | DDSCAPS_BACKBUFFER;
  if (!(s->ulCaps & kKinds)) return;
  const ULONG level = ulSurfMipLevelOffset(s);
  ULONG bank = 0, pipe = 0;
  Hwl6Settings* t = pTail(device);
  const ULONG caps = s->ulCaps;
  const bool texture = (caps & DDSCAPS_TEXTURE) != 0, target = (caps & DDSCAPS_3DDEVICE) != 0;
  if (t) {
    const ULONG setting = t->ulBankPipeSwizzle;
    // The counts are used as masks after subtracting one, which works only for powers of two; the
    // defaults of 4 and 1 keep to that.
    const ULONG banks = t->ulBankCount ? t->ulBankCount : 4;
    const ULONG n1 = t->ulMaxBackends ? t->ulMaxBackends : 1;
    // Setting bits 0 and 1 enable rotation for plain textures at levels 0 and 1. Bit 2 covers
    // textures that are also targets, at level 0, and bit 3 covers depth surfaces that are not
    // textures.
    if (texture && !target && (((setting & 1) && level == 0) || ((setting & 2) && level == 1))) {
      const ULONG c = t->ulTexSwizzleCounter;
      pipe = c & (n1 - 1);
      // Stepping by 3 spreads successive surfaces over the banks. With 8 banks the counter values
      // 0 to 7 give 0, 3, 6, 1, 4, 7, 2, 5, so each bank comes up once before the counter wraps.
      bank = (3 * c) & (banks - 1);
      t->ulTexSwizzleCounter = (c + 1) & 7;
    } else if ((texture && target && level == 0 && (setting & 4)) ||
               ((caps & DDSCAPS_ZBUFFER) && !texture && (setting & 8))) {
      // A primary surface restarts the rotation, so it gets bank 0 and the targets after it follow
      // in a fixed order.
      if (caps & DDSCAPS_PRIMARYSURFACE) t->ulTargetSwizzleCounter = 0;
      const ULONG c = t->ulTargetSwizzleCounter;
      bank = (3 * c) & (banks - 1);
      t->ulTargetSwizzleCounter = (c + 1) & 7;
    }
    // Drops the rotation for display surfaces unless setting bit 4 is on, for tile modes below 4
    // and for flagged surfaces. The counter has already moved on by then.
    if ((desc && (desc->ulFlags & HWL6_DESC_DISPLAY) && !(setting & 0x10)) || layout[L6_TILE_MODE] < 4 ||
        (s->ulSurfFlags2 & (1u << 16))) {
      bank = pipe = 0;
    }
  }
  SurfAddrCalc* calc = pCalc(device);
  if (!calc) return;
  SurfAddrTileInfo tile{};
  auto combine = [&](ULONG b, ULONG q) {
    SurfAddrCombineSwizzleIn in{};
    SurfAddrCombineSwizzleOut out{};
    in.bankSwizzle = b;
    in.pipeSwizzle = q;
    in.pTileInfo = &tile;
    return calc->CombineSwizzle(&in, &out) == SURFADDR_OK ? out.swizzle : 0;
  };
  if (s->ulCaps2 & DDSCAPS2_CUBEMAP) {
    // The positive X face makes its own swizzle at levels 0 and 1. Other faces, and its deeper
    // levels, derive theirs from a base swizzle with the face number as the slice.
    if ((s->ulCaps2 & HWL6_CAPS2_CUBEMAP_POSITIVEX) && level <= 1) {
      s->ulTileWord = combine(bank, pipe);
      return;
    }
    SurfAddrSurfaceSwizzleIn in{};
    SurfAddrSurfaceSwizzleOut out{};
    in.tileMode = layout[L6_TILE_MODE];
    in.baseSwizzle = ulSurfCubeBaseSwizzle(s, level);
    in.slice = ulCubeFaceFromCaps(s->ulCaps2);
    in.pTileInfo = &tile;
    s->ulTileWord = calc->SurfaceSwizzle(&in, &out) == SURFADDR_OK ? out.swizzle : 0;
    return;
  }
  // Levels from 2 downwards take over the level 1 swizzle instead of combining a new one.
  s->ulTileWord = level > 1 ? ulSurfMip1Swizzle(s) : combine(bank, pipe);
  Hwl6SurfWords* w = pHwl6Words(s);
  // The second swizzle word follows the surface's auxiliary offset word and flag byte, which the
  // device core's surface record does not carry: no surface asks for a second swizzle.
  w->ulSwizzle2 = 0;
}

// ---- completions ----

HRESULT dHwl6FinishColorTarget(DeviceRecord* device, SurfRecord* s, PlacementList* list, SurfCreateRequest* desc) {
  Hwl6SurfWords* w = pHwl6Words(s);
  vHwl6TranslateFormat(device, s);
  const bool primary = (s->ulCaps & DDSCAPS_PRIMARYSURFACE) != 0, flip = (s->ulCaps & DDSCAPS_FLIP) != 0;
  if (primary || flip) {
    // Must happen before aulKind[0] is read below, since removal can change which kind comes
    // first.
    vListRemoveValue(&list->ulCount, PLACEMENT_NONLOCAL);
    if (list->ulCount == 0) return kOutOfVideoMemory;
  }
  ULONG layout[L6_WORDS];
  dHwl6ComputeLayout(layout, s, device, desc, list->aulKind[0]);
  if (primary) {
    if (flip) {
      const ULONG immediate = ulSettingOf(device, SET_VSync) ? 1 : 0;
      const ULONG heads = ulHwl6ActiveHeads(device);
      for (ULONG head = 0; head < 2; ++head) {
        if (heads & (1u << head)) ulHwl6SetFlipMode(device, head, immediate);
      }
    }
  } else {
    // Primary surfaces leave the allocation flag as the request had it.
    desc->ulAllocate = 1;
  }
  ULONG displayBpp = 0, displayPitch = 0;
  // The surface takes over the display's pitch. A 32-bit display 2048 pixels wide gives 8192
  // bytes, which is 4096 pixels for a 16-bit surface. The test for at least 8 bits keeps the
  // division by ulBpp / 8 from dividing by zero.
  if ((primary || (flip && !(s->ulCaps & DDSCAPS_OVERLAY))) && s->ulBpp >= 8 &&
      bHwlDisplayPitch(device, &displayBpp, &displayPitch)) {
    desc->ulPitch = displayBpp / 8 * displayPitch;
    desc->ulPitchPixels = desc->ulPitch / (s->ulBpp / 8);
    desc->ulRows = layout[L6_HEIGHT];
    desc->ulAlignment = layout[L6_ALIGN];
    const ULONG whole = desc->ulPitch * layout[L6_HEIGHT];
    // The larger size is kept, so neither the display pitch nor the library's own layout runs past
    // the allocation.
    desc->ulSize = whole > layout[L6_SIZE] ? whole : layout[L6_SIZE];
    w->ulLibPitch = desc->ulPitchPixels;
    w->ulLibHeight = desc->ulRows;
  } else {
    desc->ulPitch = layout[L6_PITCH_BYTES];
    desc->ulPitchPixels = layout[L6_CALLER_PITCH];
    desc->ulRows = layout[L6_HEIGHT];
    desc->ulAlignment = layout[L6_ALIGN];
    desc->ulSize = layout[L6_SIZE];
    w->ulLibPitch = layout[L6_LIB_PITCH];
    w->ulLibHeight = layout[L6_LIB_HEIGHT];
  }
  vArrayMode(w, layout[L6_TILE_MODE]);
  w->ulLibBpp = layout[L6_BPP];
  s->ulSlices = 1;
  vColorSize(w, w->ulLibPitch, w->ulLibHeight);
  vExportBit(device, w);
  // Keeps bits 11, 12 and 24-31 of the view word and clears the rest.
  w->ulColorView &= 0xFF001800;
  vHwl6ChooseSwizzle(device, desc, s, layout);
  if (bLate(device)) {
    w->ulColorInfo &= ~(1u << 15);
    w->ulColorInfo3 &= ~(1u << 15);
  } else {
    vSetBits(&w->ulColorInfo, 15, 1, tail(device, &Hwl6Settings::ulCBReqSize) & 1);
    vSetBits(&w->ulColorInfo3, 15, 1, tail(device, &Hwl6Settings::ulCBReqSize) & 1);
  }
  return S_OK;
}

// Translation and layout, and the request and library words the depth and texture completions take
// from the layout as it stands.
static void vLayOut(DeviceRecord* device, SurfRecord* s, PlacementList* list, SurfCreateRequest* desc,
                    ULONG (&layout)[L6_WORDS]) {
  Hwl6SurfWords* w = pHwl6Words(s);
  vHwl6TranslateFormat(device, s);
  // An empty placement list is passed on as kind 0.
  dHwl6ComputeLayout(layout, s, device, desc, list->ulCount ? list->aulKind[0] : 0);
  if (!bNoAlloc(s)) desc->ulAllocate = 1;
  desc->ulPitch = layout[L6_PITCH_BYTES];
  desc->ulPitchPixels = layout[L6_CALLER_PITCH];
  desc->ulRows = layout[L6_HEIGHT];
  w->ulLibPitch = layout[L6_LIB_PITCH];
  w->ulLibHeight = layout[L6_LIB_HEIGHT];
  w->ulLibBpp = layout[L6_BPP];
  // Replaces the requested depth with the library's, so later steps see the laid-out slice count.
  s->ulSlices = layout[L6_DEPTH];
}

HRESULT dHwl6FinishDepthTarget(DeviceRecord* device, SurfRecord* s, PlacementList* list, SurfCreateRequest* desc) {
  Hwl6SurfWords* w = pHwl6Words(s);
  ULONG layout[L6_WORDS];
  vLayOut(device, s, list, desc, layout);
  desc->ulSize = layout[L6_SIZE];
  desc->ulAlignment = layout[L6_ALIGN];
  // Replaces the mode in bits 15-18 and the request size in bit 3, clears bit 25 and sets bit 31.
  // Mode 4 adds 4 << 15 = 0x20000. The format in bits 0-2 survives from the translation.
  w->ulDepthInfo = (w->ulDepthInfo & 0xFDF87FF7) | (layout[L6_TILE_MODE] & 15) << 15 |
                   (tail(device, &Hwl6Settings::ulDBReqSize) & 1) << 3 | 1u << 31;
  vColorSize(w, w->ulLibPitch, w->ulLibHeight);
  w->ulColorView &= 0xFF001800;
  vHwl6ChooseSwizzle(device, desc, s, layout);
  return S_OK;
}

HRESULT dHwl6FinishTexture(DeviceRecord* device, SurfRecord* s, PlacementList* list, SurfCreateRequest* desc) {
  Hwl6SurfWords* w = pHwl6Words(s);
  const ULONG f = ulFourccOf(s);
  const bool plainTexture = !(s->ulCaps & (DDSCAPS_3DDEVICE | DDSCAPS_ZBUFFER));
  const bool forceNonLocal = tail(device, &Hwl6Settings::ulForceDXTToNonlocal) && bDxtn(f);
  if ((forceNonLocal || ulSettingOf(device, SET_AGPEnable)) && plainTexture && list->ulCount &&
      list->aulKind[0] != PLACEMENT_NONLOCAL) {
    // Has to precede vLayOut, which uses the first kind to choose between the AGP and local tiling
    // settings.
    vReverse(list);
  }
  ULONG layout[L6_WORDS];
  vLayOut(device, s, list, desc, layout);
  const ULONG level = ulSurfMipLevelOffset(s);
  ULONG extra = 0;
  if (bLate(device) && (s->ulCaps2 & DDSCAPS2_CUBEMAP) && (s->ulCaps2 & HWL6_CAPS2_CUBEMAP_NEGATIVEZ) && level >= 1) {
    SurfAddrSurfaceOut six{};
    // The library may pad six faces to more slices, and the last face then carries the padding. If
    // 65536 bytes come back for depth 8, one slice is 8192 and the extra is 2 * 8192 = 16384.
    if (dHwl6SurfaceLayout(s, &six, device, pHwl6Words(pTop(s))->ulLibTileMode, 6, level, nullptr) == S_OK &&
        six.depth > 6) {
      extra = static_cast<ULONG>(six.surfSize) / six.depth * (six.depth - 6);
    }
  }
  desc->ulSize = layout[L6_SIZE] + extra;
  desc->ulAlignment = layout[L6_ALIGN];
  // A level whose size is not a multiple of its own alignment is padded to the alignment of the
  // next smaller level. With 4096 there, 5000 bytes grow to 8192. If that layout fails, the size
  // stays as it was.
  if ((s->ulCaps & DDSCAPS_MIPMAP) && desc->ulAlignment && desc->ulSize % desc->ulAlignment) {
    ULONG depth = s->ulSlices;
    if (s->ulCaps2 & DDSCAPS2_VOLUME) depth = ulHwlRoundUpPow2(depth / 2);
    SurfAddrSurfaceOut next{};
    if (dHwl6LayoutRaw(&next, device, w->ulTexFormat, ulHwlRoundUpPow2(w->ulLibPitch / 2),
                       ulHwlRoundUpPow2(w->ulLibHeight / 2), depth, ulSamples(s), layout[L6_TILE_MODE], 1) == S_OK) {
      desc->ulSize = ulRoundUp(desc->ulSize, next.baseAlign);
    }
  }
  if (s->ulCaps & DDSCAPS_ZBUFFER) {
    vSetBits(&w->ulDepthInfo, 15, 4, layout[L6_TILE_MODE]);
    vColorSize(w, w->ulLibPitch, w->ulLibHeight);
  } else {
    vArrayMode(w, layout[L6_TILE_MODE]);
    vColorSize(w, w->ulLibPitch, w->ulLibHeight);
    // Needed only where the texture can also be rendered to.
    if (s->ulCaps & DDSCAPS_3DDEVICE) vExportBit(device, w);
  }
  vHwl6ChooseSwizzle(device, desc, s, layout);
  if (bBlockFourcc(f) && !(s->ulSurfFlags & HWL6_SURF_DXT_FIXED_TILE) && (s->ulCaps2 & DDSCAPS2_HINTDYNAMIC)) {
    s->ulSurfFlags |= HWL6_SURF_DYNAMIC_BC;
    s->ulSurfFlags2 |= HWL6_SURF2_DYNAMIC_BC;
  }
  return S_OK;
}

HRESULT dHwl6FinishFourccSurface(DeviceRecord* device, SurfRecord* s, PlacementList* list, SurfCreateRequest* desc) {
  const ULONG f = ulFourccOf(s);
  ULONG align = 0, rows = s->ulHeight, granule = 256;
  // Height rounded up to a multiple of 32, times one and a half for the chroma rows: 1080 gives 34
  // * 48 = 1632, which is 1088 * 1.5.
  const ULONG planarRows = ((s->ulHeight + 31) >> 5) * 48;
  if (f == Fcc("NV12") || f == Fcc("NV21")) {
    align = 256, rows = planarRows, granule = 512;
  } else if (f == Fcc("YV12")) {
    align = 512, rows = planarRows, granule = 512;
  } else if (f == Fcc("YUY2") || f == Fcc("UYVY")) {
    align = 128;
  } else if (f == Fcc("SEMA") || f == Fcc("ZYNP")) {
    align = 256;
  } else if (f == Fcc("AYUV")) {
    // Takes the tiled texture path only for internal surfaces with the setting on and a first
    // placement other than cached; otherwise AYUV is laid out linearly like the formats above.
    const bool internalTiled = desc && (desc->ulFlags & HWL6_DESC_INTERNAL) && ulSettingOf(device, SET_InternalSurfTiling) &&
                               list->ulCount && list->aulKind[0] != PLACEMENT_CACHED;
    if (internalTiled) return dHwl6FinishTexture(device, s, list, desc);
    align = 64;
  } else if (f == FOURCC_ZYN1 || f == FOURCC_ZYN2) {
    return dHwl6FinishTexture(device, s, list, desc);
  } else {
    if (f == Fcc("TESS")) {
      // This changes the device-wide settings, so the cleared bit affects more than the surface
      // being created.
      if (Hwl6Settings* t = pTail(device)) t->ulShaderWorkArounds &= ~0x8u;
    }
    return dHwl6FinishColorTarget(device, s, list, desc);
  }
  Hwl6SurfWords* w = pHwl6Words(s);
  vHwl6TranslateFormat(device, s);
  // The formats left here are laid out without the library. NV12 at width 1920 gets a pitch of
  // 2048, and with 1632 rows at one byte per pixel that makes 3342336 bytes.
  const ULONG pitch = ulRoundUp(s->ulWidth, align);
  desc->ulPitchPixels = pitch;
  desc->ulRows = rows;
  desc->ulAllocate = 1;
  desc->ulPitch = pitch * (s->ulBpp / 8);
  desc->ulSize = desc->ulPitch * rows;
  desc->ulAlignment = granule;
  // Tile code 0 stands for library mode 1 in the tile table, matching the mode stored just below.
  vSurfSetFormatIndex(s, 0);
  w->ulLibBpp = s->ulBpp;
  w->ulLibTileMode = 1;
  s->ulSlices = 1;
  w->ulLibPitch = pitch;
  w->ulLibHeight = rows;
  // Clears bits 9-11 and sets bit 8, which makes the array mode 1 in the first colour word.
  w->ulColorInfo = (w->ulColorInfo & ~0xE00u) | 0x100;
  vColorSize(w, pitch, rows);
  return S_OK;
}

// Gives code outside this unit the same packing as the completions, including the zero fields for
// an empty layout.
void vHwl6SetColorSize(Hwl6SurfWords* w, ULONG pitch, ULONG height) { vColorSize(w, pitch, height); }
void vHwl6SetExportBit(DeviceRecord* device, Hwl6SurfWords* w) { vExportBit(device, w); }

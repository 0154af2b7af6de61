// The copy module's format tables: element sizes, tiling words, the texture-unit, colour-buffer and
// fragment-output words, the inline-data block parameter, and two rectangle helpers. Compressed
// formats are plain elements here: "DXT1" pairs with format 23, "DXT2".."DXT5" with format 50.
#include "bc_private.h"

namespace {

constexpr ULONG kDxt1 = BcFourCc('D', 'X', 'T', '1'), kDxt2 = BcFourCc('D', 'X', 'T', '2'),
                kDxt3 = BcFourCc('D', 'X', 'T', '3'), kDxt4 = BcFourCc('D', 'X', 'T', '4'),
                kDxt5 = BcFourCc('D', 'X', 'T', '5');
constexpr ULONG kYuy2 = BcFourCc('Y', 'U', 'Y', '2'), kUyvy = BcFourCc('U', 'Y', 'V', 'Y'),
                kRgbg = BcFourCc('R', 'G', 'B', 'G'), kGrgb = BcFourCc('G', 'R', 'G', 'B');

// A row with all 16 slots used needs no zero, because Find also stops at the array's end. The
// first four-byte row of kBytes is full in this way, so further formats of that size have to go in
// another row.
struct Row {
  ULONG value;
  ULONG formats[16];  // zero-terminated
};

// The first match wins, so a format listed in two rows of one table would get the earlier value.
// Zero can't be looked up, as it marks the unused slots.
template <size_t N>
const Row* Find(const Row (&table)[N], ULONG format) {
  if (format == 0) return nullptr;
  for (const Row& r : table) {
    for (ULONG f : r.formats) {
      if (f == 0) break;
      if (f == format) return &r;
    }
  }
  return nullptr;
}

constexpr Row kBytes[] = {
    {1, {27, 28, 41, 50, 52, 200, 205, kDxt2, kDxt3, kDxt4, kDxt5}},
    {2, {23, 24, 25, 26, 29, 30, 40, 51, 60, 61, 70, 72, 73, 80, 81}},
    {2, {101, 111, 117, 201, 202, 207, kDxt1, kYuy2, kUyvy}},
    {3, {20}},
    {4, {21, 22, 31, 32, 33, 34, 35, 62, 63, 64, 65, 67, 71, 74, 75, 76}},
    {4, {77, 78, 79, 82, 83, 102, 112, 114, 203, 204, 206, 208, kRgbg, kGrgb}},
    {8, {36, 110, 113, 115, 209, 211}},
    {16, {116, 210, 212}},
};

constexpr Row kTextureWords[] = {
    {0xA60C, {21, 203, 208, BcFourCc('A', 'Y', 'U', 'V')}},
    {0xAA0C, {22}},
    {0xAA06, {23, 202, 207, kDxt1}},
    {0xAA0B, {24}},
    {0xA60B, {25, 201}},
    {0xA60A, {26, 206}},
    {0xAA05, {27, 200, 205}},
    {0xAA0A, {30}},
    {0x8860C, {32}},
    {0xA60D, {35, 204}},
    {0x8860E, {36, 209, 211}},
    {0xA00,
     {41, 50, kDxt2, kDxt3, kDxt4, kDxt5, BcFourCc('N', 'V', '1', '1'), BcFourCc('N', 'V', '1', '2'),
      BcFourCc('N', 'V', '2', '1'), BcFourCc('Y', 'V', '1', '2'), BcFourCc('I', 'F', '0', '9'),
      BcFourCc('Y', 'V', 'U', '9'), BcFourCc('I', 'M', 'C', '4'), BcFourCc('X', 'E', 'N', 'C'),
      BcFourCc('V', 'B', 'I', 'D')}},
    {0x8861D, {116, 210, 212}},
    {0x40A614, {kYuy2}},
    {0x40A615, {kUyvy}},
};

// Kept apart from kColorFormats because their code depends on the chip; ulBcColorFormat tries this
// list first.
constexpr ULONG kWideColorFormats[] = {31, 35, 204};
constexpr Row kColorFormats[] = {
    {3, {24, 25, 201}},
    {4, {23, 202, 207, kDxt1}},
    {6, {21, 22, 32, 203, 208}},
    {7, {116, 210, 212}},
    {9, {28, 41, 50, 200, 205, kDxt2, kDxt3, kDxt4, kDxt5}},
    {10, {36, 209, 211}},
    {11, {kYuy2}},
    {12, {kUyvy}},
    {15, {26, 30, 206}},
};

struct Pair {
  ULONG format, word;
};
constexpr Pair kOutputWords[] = {
    {28, 0x1},       {31, 0x390D},    {32, 0x3901},   {34, 0x3904},   {35, 0x1B0D},   {36, 0x3905},
    {63, 0xF3900},   {64, 0x33904},   {65, 0xF390B},  {110, 0xF3905}, {111, 0x3910}, {112, 0x3911},
    {113, 0x3912},   {114, 0x3913},   {115, 0xA514},  {116, 0x3915},
};
// Formats without an entry above get this word, so ulBcOutputFormatWord has no way to report an
// unknown format.
constexpr ULONG kDefaultOutputWord = 0x1B01;

constexpr Row kBlockParams[] = {
    {2, {200, 205, kDxt2, kDxt3, kDxt4, kDxt5}},
    {3, {201}},
    {4, {202, 206, 207, kDxt1}},
    {6, {203, 204, 208}},
};

struct TilingWords {
  ULONG tiling, macro, micro;
};
// Values not listed, such as 0, 5 and 6, are refused by ulBcTilingWords.
constexpr TilingWords kTilingWords[] = {{1, 0, 0}, {2, 1, 0}, {3, 0, 1}, {4, 1, 1}, {7, 0, 2}, {8, 1, 2}};

}  // namespace

// A result of 0 means the format is unknown, so test it before using it as a size. "DXT1" gives 2
// and "DXT5" gives 1.
ULONG ulBcFormatBytes(ULONG format) {
  const Row* r = Find(kBytes, format);
  return r ? r->value : 0;
}

// Either output pointer may be null, and neither output is written when the tiling is refused.
// Tiling 7 gives micro mode 2 and macro flag 0; tiling 8 gives 2 and 1.
ULONG ulBcTilingWords(ULONG* microMode, ULONG* macroFlag, ULONG tiling) {
  for (const TilingWords& t : kTilingWords) {
    if (t.tiling != tiling) continue;
    if (microMode) *microMode = t.micro;
    if (macroFlag) *macroFlag = t.macro;
    return kBcOk;
  }
  return kBcBadTiling;
}

ULONG ulBcTextureFormatWord(ULONG format, ULONG* word) {
  // Success is returned here with the caller's word left as it was, so a caller that reads it
  // afterwards must have set it beforehand.
  if (format == kRgbg || format == kGrgb) return kBcOk;  // known, but they have no word
  const Row* r = Find(kTextureWords, format);
  if (!r) return kBcUnknownFormat;
  if (word) *word = r->value;
  return kBcOk;
}

ULONG ulBcColorFormat(ULONG* code, ULONG format, const BcChipCaps* caps) {
  for (ULONG f : kWideColorFormats) {
    if (f != format) continue;
    // Null caps count as a chip without secondShaderGen and give 6.
    if (code) *code = caps && caps->secondShaderGen ? 5 : 6;
    return kBcOk;
  }
  const Row* r = Find(kColorFormats, format);
  if (!r) return kBcUnknownFormat;
  if (code) *code = r->value;
  return kBcOk;
}

ULONG ulBcOutputFormatWord(ULONG format) {
  for (const Pair& p : kOutputWords) {
    if (p.format == format) return p.word;
  }
  return kDefaultOutputWord;
}

// A null parameter pointer turns this into a plain test of whether the format has a block
// parameter.
ULONG ulBcBlockParam(ULONG format, ULONG* parameter) {
  const Row* r = Find(kBlockParams, format);
  if (!r) return kBcUnknownFormat;
  if (parameter) *parameter = r->value;
  return kBcOk;
}

// Moves a by the distance from b to c, edge by edge: a left edge of 10 with b at 4 and c at 100
// becomes 106. The size of a is kept only if b and c are equally large; otherwise it changes by
// their difference. Each output edge reads just the same edge of the inputs, so out may be one of
// them.
void vBcOffsetRect(BcRect* out, const BcRect* a, const BcRect* b, const BcRect* c) {
  out->left = a->left + c->left - b->left;
  out->top = a->top + c->top - b->top;
  out->right = a->right + c->right - b->right;
  out->bottom = a->bottom + c->bottom - b->bottom;
}

BOOL bBcRectsIntersect(const BcRect* a, const BcRect* b) {
  // Edges count as part of the rectangle: one ending at 10 and one starting at 10 intersect. An
  // empty rectangle can therefore intersect as well.
  if (a->right < b->left || b->right < a->left) return FALSE;
  if (a->bottom < b->top || b->bottom < a->top) return FALSE;
  return TRUE;
}

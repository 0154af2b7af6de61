#include "target_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace sim::gpu::draw {
namespace {

// Number types: 0 unsigned normalised, 4 unsigned integer, 7 float.
constexpr TargetFormat kFormats[] = {
    {26, 0, 4, 4, true, {8, 8, 8, 8}},  // 8_8_8_8
    {8, 0, 2, 3, true, {5, 6, 5, 0}},   // 5_6_5
    {10, 0, 2, 4, true, {5, 5, 5, 1}},  // 5_5_5_1
    {11, 0, 2, 4, true, {4, 4, 4, 4}},  // 4_4_4_4
    {12, 0, 2, 4, true, {1, 5, 5, 5}},  // 1_5_5_5
    // A depth buffer bound as colour, as the blit library's depth expands bind it: 24_8 (depth 24
    // low, stencil 8 high) and 16, the layers' colour formats of their depth formats.
    {17, 0, 4, 2, true, {24, 8, 0, 0}},
    {5, 0, 2, 1, true, {16, 0, 0, 0}},
    {14, 7, 4, 1, false},  // 32 float
    {14, 4, 4, 1, false},  // 32 unsigned integer
    {13, 4, 4, 1, false},  // 32, one integer word: family 6's copies of 32-bit elements
    {5, 4, 2, 1, false},   // 16, one integer word: family 6's copies of 16-bit elements
    {1, 4, 1, 1, false},   // 8 unsigned integer: the byte copies of unaligned spans
    {34, 4, 16, 4, false}, // 32_32_32_32 unsigned integer: the byte copies of 16-byte spans
    {35, 7, 16, 4, false}, // 32_32_32_32 float, each word as written: the metadata-buffer fills of 16-byte runs
};

// The component swap exchanges which fields the channels (red, green, blue, alpha) take, by the
// number of fields the format has: up to three exchanges a code, in order.
constexpr signed char kSwapExchanges[4][4][3][2] = {
    {{}, {{0, 1}}, {{0, 2}}, {{0, 3}}},
    {{}, {{1, 3}}, {{0, 1}}, {{0, 1}, {1, 3}}},
    {{}, {{2, 3}}, {{0, 2}}, {{0, 3}, {0, 2}}},
    {{}, {{0, 2}}, {{0, 3}, {1, 2}}, {{0, 3}, {0, 2}, {0, 1}}},
};

// Where channel `c` lies in a normalised element: its shift and width (0: the format has no field
// for it).
void FieldOf(const TargetFormat& f, ULONG swap, ULONG c, ULONG* shift, ULONG* width) {
  ULONG fields = 0;
  while (fields < 4 && f.bits[fields]) ++fields;
  int field[4] = {0, 1, 2, 3};
  for (const auto& e : kSwapExchanges[fields - 1][swap & 3])
    if (e[0] != e[1]) std::swap(field[e[0]], field[e[1]]);
  *shift = 0, *width = 0;
  if (field[c] >= int(fields)) return;
  for (int k = 0; k < field[c]; ++k) *shift += f.bits[k];
  *width = f.bits[field[c]];
}

// The linear array modes: 0 linear general, 1 linear aligned.
constexpr ULONG kLinearModes = 2;

float Float(ULONG u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// A float's bits as an unsigned normalised field of `width` bits, rounded to nearest or truncated.
ULONG ToUnorm(ULONG bits, ULONG width, bool truncate) {
  const ULONG most = (1u << width) - 1u;
  const float v = Float(bits);
  if (!(v > 0.0f)) return 0;  // NaN and negatives
  if (v >= 1.0f) return most;
  return truncate ? static_cast<ULONG>(v * float(most)) : static_cast<ULONG>(std::lround(v * float(most)));
}

}  // namespace

const TargetFormat* FindTargetFormat(const ColourTarget& t, std::string* why) {
  for (const TargetFormat& f : kFormats)
    if (f.format == t.format && f.numberType == t.numberType) return &f;
  *why = "colour format " + std::to_string(t.format) + " with number type " + std::to_string(t.numberType) +
         " has no meaning in the model's table";
  return nullptr;
}

bool PlaceTarget(const ColourTarget& t, const TargetFormat& f, ULONG family, const TilingConfig& tiling,
                 TargetPlace* place, std::string* why, bool depth) {
  *place = TargetPlace{};
  place->base = (ULONGLONG{t.baseWord} << 8) + t.byteOffset;
  if (t.arrayMode < kLinearModes) return true;
  SurfaceDesc& s = place->layout;
  s.family = family;
  s.tiling = tiling;
  s.tileMode = t.arrayMode;
  s.bitsPerElement = f.bytes * 8;
  s.pitch = t.pitch, s.height = t.height, s.samples = t.samples;
  s.microTileType = t.nonDisplayOrder ? 1 : 0;
  s.depth = depth;
  if (depth && family == 8) s.microTileType = 2;
  s.tileSplit = t.tileSplit, s.tileBanks = t.tileBanks, s.bankWidth = t.bankWidth, s.bankHeight = t.bankHeight;
  s.macroAspect = t.macroAspect;
  place->base = SplitSwizzledBase(t.baseWord, &s);
  place->tiled = true;
  // The first element tells whether the layout has a meaning at all, before any pixel is drawn.
  ULONGLONG offset;
  std::string fault;
  if (!ElementOffset(s, 0, 0, 0, 0, &offset, &fault)) {
    *why = "array mode " + std::to_string(t.arrayMode) + ": " + fault;
    return false;
  }
  return true;
}

bool TargetAddress(const ColourTarget& t, const TargetFormat& f, const TargetPlace& place, ULONG x, ULONG y,
                   ULONG sample, ULONGLONG* offset, std::string* why) {
  if (!place.tiled) {
    *offset = ((ULONGLONG{sample} * t.height + y) * t.pitch + x) * f.bytes;
    return true;
  }
  if (ElementOffset(place.layout, x, y, 0, sample, offset, why)) return true;
  *why = "array mode " + std::to_string(t.arrayMode) + ": " + *why;
  return false;
}

const DepthFormat* FindDepthFormat(ULONG family, const DepthTarget& z, std::string* why) {
  struct Row {
    ULONG family, code;
    DepthFormat format;
  };
  // Family 8: 1 16-bit, 2 24-bit, 3 32-bit float (its stencil in a plane of its own). Family 6:
  // 1 16-bit, 2 24-bit, 3 24-bit with stencil, 4 24-bit float, 5 24-bit float with stencil,
  // 6 32-bit float, 7 32-bit float with an 8-bit stencil (the depth read as a texture of two
  // channels, 32 and 8 bits), whose stencil lies outside the element.
  static constexpr Row kRows[] = {
      {8, 1, {DepthFormat::kUnorm16, 2, false}}, {8, 2, {DepthFormat::kUnorm24, 4, false}},
      {8, 3, {DepthFormat::kFloat32, 4, false}}, {6, 1, {DepthFormat::kUnorm16, 2, false}},
      {6, 2, {DepthFormat::kUnorm24, 4, false}}, {6, 3, {DepthFormat::kUnorm24, 4, true}},
      {6, 4, {DepthFormat::kFloat24, 4, false}}, {6, 5, {DepthFormat::kFloat24, 4, true}},
      {6, 6, {DepthFormat::kFloat32, 4, false}}, {6, 7, {DepthFormat::kFloat32, 4, false, true}},
  };
  for (const Row& r : kRows)
    if (r.family == family && r.code == z.format) return &r.format;
  *why = "depth format " + std::to_string(z.format) + " has no meaning in the model's table";
  return nullptr;
}

ULONG PackDepth(const DepthFormat& f, float depth, ULONG old) {
  // A float target keeps any value it is given: the blit library clears colour surfaces through
  // a float view of them, the colour's bits as the depth. Only the fixed-point forms saturate.
  if (f.kind == DepthFormat::kFloat32) {
    ULONG u;
    std::memcpy(&u, &depth, 4);
    return u;
  }
  const double d = std::clamp<double>(depth, 0.0, 1.0);
  switch (f.kind) {
    case DepthFormat::kUnorm16: return static_cast<ULONG>(std::lround(d * 65535.0));
    case DepthFormat::kUnorm24: return (old & 0xFF000000) | static_cast<ULONG>(std::lround(d * 16777215.0));
    case DepthFormat::kFloat24: {
      // The float's exponent rebased and its mantissa cut to 20 bits, as the address library packs
      // a clear value, so that a draw and a clear of one depth store one element.
      if (!(d > 0.0)) return old & 0xFF000000;
      if (d >= 1.0) return (old & 0xFF000000) | 0xF00000;
      float v = float(d);
      ULONG u;
      std::memcpy(&u, &v, 4);
      if ((u >> 23) <= 112) {  // below 2^-14: the denormal range
        v *= 0x1p-112f;
        std::memcpy(&u, &v, 4);
      }
      return (old & 0xFF000000) | (u & 0x7FFFFFF) >> 3;
    }
    default: {
      ULONG u;
      const float v = float(d);
      std::memcpy(&u, &v, 4);
      return u;
    }
  }
}

float UnpackDepth(const DepthFormat& f, ULONG element) {
  switch (f.kind) {
    case DepthFormat::kUnorm16: return float((element & 0xFFFF) / 65535.0);
    case DepthFormat::kUnorm24: return float((element & 0xFFFFFF) / 16777215.0);
    case DepthFormat::kFloat24: {
      const ULONG e = (element >> 20) & 0xF, m = element & 0xFFFFF;
      return e ? std::ldexp(float(m | 0x100000), int(e) - 35) : std::ldexp(float(m), -34);
    }
    default: return Float(element);
  }
}

ULONG PackColour(const ColourTarget& t, const TargetFormat& f, const ULONG rgba[4], ULONG old) {
  if (!f.unorm) return (t.writeMask & 1) ? rgba[0] : old;
  ULONG v = old;
  for (ULONG c = 0; c < 4; ++c) {
    ULONG shift, width;
    FieldOf(f, t.swap, c, &shift, &width);
    if (!((t.writeMask >> c) & 1) || !width) continue;
    const ULONG mask = ((1u << width) - 1u) << shift;
    v = (v & ~mask) | ToUnorm(rgba[c], width, t.truncate) << shift;
  }
  return v;
}

void UnpackColour(const ColourTarget& t, const TargetFormat& f, ULONG element, float rgba[4]) {
  if (!f.unorm) {
    rgba[0] = Float(element), rgba[1] = rgba[2] = 0.0f, rgba[3] = 1.0f;
    return;
  }
  for (ULONG c = 0; c < 4; ++c) {
    ULONG shift, width;
    FieldOf(f, t.swap, c, &shift, &width);
    // A channel without a field reads as 0, alpha as 1.
    rgba[c] = width ? float((element >> shift) & ((1u << width) - 1u)) / float((1u << width) - 1u) : c == 3 ? 1.0f : 0.0f;
  }
}

namespace {

// Factor codes as the layers' tables write them: code n is the Direct3D blend n + 1. Codes 19 and
// 20 weigh by the constant colour's alpha and by one minus it, as the blit library's constant-alpha
// copies write them with that alpha in the constant. Codes 11 and 12 (both-alpha forms, which the
// layers never write) and 15 to 18 (the second colour output among them) have no meaning here.
constexpr ULONG kFactors = 21;
bool Factor(ULONG code, ULONG c, const float s[4], const float d[4], const float k[4], float* out) {
  switch (code) {
    case 0: *out = 0.0f; return true;
    case 1: *out = 1.0f; return true;
    case 2: *out = s[c]; return true;
    case 3: *out = 1.0f - s[c]; return true;
    case 4: *out = s[3]; return true;
    case 5: *out = 1.0f - s[3]; return true;
    case 6: *out = d[3]; return true;
    case 7: *out = 1.0f - d[3]; return true;
    case 8: *out = d[c]; return true;
    case 9: *out = 1.0f - d[c]; return true;
    case 10: *out = c == 3 ? 1.0f : std::min(s[3], 1.0f - d[3]); return true;
    case 13: *out = k[c]; return true;
    case 14: *out = 1.0f - k[c]; return true;
    case 19: *out = k[3]; return true;
    case 20: *out = 1.0f - k[3]; return true;
    default: return false;
  }
}

// Functions: 0 add, 1 subtract (source - destination), 2 minimum, 3 maximum, 4 reverse subtract.
bool Combine(ULONG func, float a, float b, float* out) {
  switch (func) {
    case 0: *out = a + b; return true;
    case 1: *out = a - b; return true;
    case 2: *out = std::min(a, b); return true;
    case 3: *out = std::max(a, b); return true;
    case 4: *out = b - a; return true;
    default: return false;
  }
}

}  // namespace

bool BlendColour(const Blend& b, const TargetFormat& f, const float constant[4], const ULONG source[4],
                 const float destination[4], ULONG out[4], std::string* why) {
  if (!f.unorm) {
    *why = "blending into colour format " + std::to_string(f.format) + " is not modelled";
    return false;
  }
  float s[4];
  for (ULONG c = 0; c < 4; ++c) s[c] = std::clamp(Float(source[c]), 0.0f, 1.0f);
  for (ULONG c = 0; c < 4; ++c) {
    // Without separate alpha the alpha channel blends with the colour's factors and function.
    const bool alpha = c == 3 && b.separateAlpha;
    const ULONG src = alpha ? b.alphaSrc : b.colourSrc, dst = alpha ? b.alphaDst : b.colourDst;
    const ULONG func = alpha ? b.alphaFunc : b.colourFunc;
    float fs, fd, v;
    if (src >= kFactors || dst >= kFactors || !Factor(src, c, s, destination, constant, &fs) ||
        !Factor(dst, c, s, destination, constant, &fd)) {
      *why = "blend factor " + std::to_string(src) + " / " + std::to_string(dst) + " has no meaning in the model";
      return false;
    }
    // Minimum and maximum take the colours themselves, not the weighted ones.
    const bool plain = func == 2 || func == 3;
    if (!Combine(func, plain ? s[c] : s[c] * fs, plain ? destination[c] : destination[c] * fd, &v)) {
      *why = "blend function " + std::to_string(func) + " has no meaning in the model";
      return false;
    }
    const float clamped = std::clamp(v, 0.0f, 1.0f);
    std::memcpy(&out[c], &clamped, 4);
  }
  return true;
}

}  // namespace sim::gpu::draw

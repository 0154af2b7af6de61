// Numeric and format helpers: no state, no failure.
#include "core/numeric.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/surf_record.h"

namespace {

// Converts fixed-point and half-float numbers, 4x4 matrices, packed colors and format codes from
// one representation to another. The matrix routines steer by the kind word stored beside the
// elements: dClassifyMatrix adds its projective flags, and product and inverse choose their route
// from the flags, not from the elements. Code that edits elements must therefore keep the kind
// word in step. Format codes go through small pair tables, where a code without an entry gets the
// fallback passed to the lookup.
constexpr ULONG Fcc(const char (&s)[5]) { return MakeFourcc(s[0], s[1], s[2], s[3]); }

// Reads the flag alone, so a matrix that merely holds identity elements still takes the full
// computation.
bool bIdentity(const Matrix4* m) { return m->ulKind & MATRIX_IDENTITY; }

}  // namespace

// Clamps, scales by 2^fractionBits and truncates toward zero; NaN becomes 0. The sign counts as
// one of integerBits, so 16 of them give a lower bound of -32768. With 16 and 16 bits, 1.5 becomes
// 98304.
LONG lFloatToFixed(ULONG integerBits, ULONG fractionBits, FLOAT value) {
  if (std::isnan(value)) return 0;
  const double top = std::ldexp(1.0, static_cast<int>(integerBits) - 1);
  const double lo = -top;
  const double hi = top - std::ldexp(1.0, 1 - static_cast<int>(fractionBits));
  double v = value < lo ? lo : (value > hi ? hi : static_cast<double>(value));
  v = std::trunc(std::ldexp(v, static_cast<int>(fractionBits)));
  // Converting a double outside the LONG range is undefined in C++, so both ends are caught before
  // the cast. With 16 and 16 bits, -32768 scales to exactly -2147483648 and leaves through the
  // second test.
  if (v >= 2147483647.0) return 0x7FFFFFFF;
  if (v <= -2147483648.0) return static_cast<LONG>(0x80000000u);
  return static_cast<LONG>(v);
}

// Element i of the result is row i of the matrix times v.
void vTransformPlane(const Matrix4* m, FLOAT* out, const FLOAT* v) {
  FLOAT r[4];
  for (int i = 0; i < 4; ++i) {
    r[i] = m->e[4 * i] * v[0] + m->e[4 * i + 1] * v[1] + m->e[4 * i + 2] * v[2] + m->e[4 * i + 3] * v[3];
  }
  // The sum is built in r and copied last, so out and v may be the same array.
  std::memcpy(out, r, sizeof(r));
}

// Only adds flags and never clears one, so the kind word has to be right beforehand; both callers
// here pass a matrix that started zeroed. A last row of 0 0 0 1 leaves the word untouched.
HRESULT dClassifyMatrix(Matrix4* m) {
  const FLOAT* p = m->e + 12;
  if (p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f && p[3] == 1.0f) return 0;
  m->ulKind |= MATRIX_PROJECTIVE;
  // Compares bit patterns, not values, so 0.0 and -0.0 count as different. A last row of 0 0 0 2
  // is projective but not uneven, while 0 0 1 0 gets both flags.
  const ULONG a = std::bit_cast<ULONG>(p[0]), b = std::bit_cast<ULONG>(p[1]), c = std::bit_cast<ULONG>(p[2]);
  if (a != b || b != c) m->ulKind |= MATRIX_UNEVEN_PROJECTIVE;
  return 0;
}

void vMatrixIdentity(Matrix4* m) {
  std::memset(m, 0, sizeof(*m));
  m->e[0] = m->e[5] = m->e[10] = m->e[15] = 1.0f;
  m->ulKind = MATRIX_IDENTITY;
}

// Computes b times a with rows stored one after another: applied to a column as in
// vTransformPlane, the result acts as a first and b second. Swapping the arguments changes the
// result.
HRESULT dMatrixMultiply(const Matrix4* a, Matrix4* out, const Matrix4* b) {
  // The shortcuts copy the whole matrix, so the kind word of the other operand comes along.
  if (bIdentity(a)) {
    *out = *b;
    return 0;
  }
  if (bIdentity(b)) {
    *out = *a;
    return 0;
  }
  // A local result lets out be the same matrix as a or b, and its zeroed kind word gives
  // dClassifyMatrix a clean start.
  Matrix4 r{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      FLOAT s = 0.0f;
      for (int k = 0; k < 4; ++k) s += b->e[4 * i + k] * a->e[4 * k + j];
      r.e[4 * i + j] = s;
    }
  }
  dClassifyMatrix(&r);
  *out = r;
  return 0;
}

namespace {

// Inverse by cofactors in double precision; false for a determinant of exactly 0.
bool bInverseGeneral(const FLOAT* m, double* inv) {
  double a[16];
  for (int k = 0; k < 16; ++k) a[k] = m[k];
  // Holds the cofactors already transposed, so dividing by the determinant gives the inverse
  // without another transposition.
  double c[16];
  c[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] + a[9] * a[7] * a[14] + a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
  c[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] - a[8] * a[7] * a[14] - a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
  c[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] + a[8] * a[7] * a[13] + a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
  c[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] - a[8] * a[6] * a[13] - a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
  c[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] - a[9] * a[3] * a[14] - a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
  c[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] + a[8] * a[3] * a[14] + a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
  c[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] - a[8] * a[3] * a[13] - a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
  c[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] + a[8] * a[2] * a[13] + a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
  c[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] + a[5] * a[3] * a[14] + a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
  c[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] - a[4] * a[3] * a[14] - a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
  c[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] + a[4] * a[3] * a[13] + a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
  c[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] - a[4] * a[2] * a[13] - a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
  c[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] - a[5] * a[3] * a[10] - a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
  c[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] + a[4] * a[3] * a[10] + a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
  c[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] - a[4] * a[3] * a[9] - a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
  c[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] + a[4] * a[2] * a[9] + a[8] * a[1] * a[6] - a[8] * a[2] * a[5];
  // Expands along the first row and reuses the cofactors just computed. Only an exact 0 is
  // rejected, so a nearly singular matrix passes and yields very large elements.
  const double det = a[0] * c[0] + a[1] * c[4] + a[2] * c[8] + a[3] * c[12];
  if (det == 0.0) return false;
  for (int k = 0; k < 16; ++k) inv[k] = c[k] / det;
  return true;
}

// Inverse of [R t; 0 0 0 1]: [R^-1, -R^-1 t; 0 0 0 1].
bool bInverseAffine(const FLOAT* m, double* inv) {
  const double r[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
  // The transposed cofactors of the 3x3 part, laid out by rows like r.
  const double c[9] = {r[4] * r[8] - r[5] * r[7], r[2] * r[7] - r[1] * r[8], r[1] * r[5] - r[2] * r[4],
                       r[5] * r[6] - r[3] * r[8], r[0] * r[8] - r[2] * r[6], r[2] * r[3] - r[0] * r[5],
                       r[3] * r[7] - r[4] * r[6], r[1] * r[6] - r[0] * r[7], r[0] * r[4] - r[1] * r[3]};
  const double det = r[0] * c[0] + r[1] * c[3] + r[2] * c[6];
  if (det == 0.0) return false;
  const double t[3] = {m[3], m[7], m[11]};
  for (int i = 0; i < 3; ++i) {
    // Sums row i of the inverted 3x3 part times the translation. For a uniform scale of 2 with a
    // translation of 6 along x, the first row becomes 0.5 0 0 -3.
    double tr = 0.0;
    for (int j = 0; j < 3; ++j) {
      inv[4 * i + j] = c[3 * i + j] / det;
      tr += inv[4 * i + j] * t[j];
    }
    inv[4 * i + 3] = -tr;
  }
  inv[12] = inv[13] = inv[14] = 0.0;
  inv[15] = 1.0;
  return true;
}

}  // namespace

// Writes the transpose of the inverse, the form that carries plane coefficients when the matrix
// itself carries points. For a singular matrix out becomes the identity and the result is -1, so a
// caller that ignores the code still has usable elements.
HRESULT dMatrixInverse(Matrix4* out, const Matrix4* m) {
  if (bIdentity(m)) {
    vMatrixIdentity(out);
    return 0;
  }
  double inv[16];
  // The affine route never reads the last row, so a projective matrix must carry its flag before
  // it gets here.
  const bool ok = (m->ulKind & MATRIX_PROJECTIVE) ? bInverseGeneral(m->e, inv) : bInverseAffine(m->e, inv);
  if (!ok) {
    vMatrixIdentity(out);
    return -1;
  }
  Matrix4 r{};
  for (int i = 0; i < 4; ++i) {
    // The swapped indices do the transposition. An inverse translation of -5 along z sits in
    // inv[11] and lands in e[14], so the last row becomes 0 0 -5 1 and the result is classified as
    // projective.
    for (int j = 0; j < 4; ++j) r.e[4 * i + j] = static_cast<FLOAT>(inv[4 * j + i]);
  }
  // The result is a matrix of its own: a kind word carried over from `out` would mark it falsely.
  dClassifyMatrix(&r);
  *out = r;
  return 0;
}

// Takes alpha from the top byte, then red, green and blue, but stores red first and alpha last:
// 0xFF00FF00 gives 0, 1, 0, 1.
void vColorToFloat4(ULONG c, FLOAT* out) {
  out[0] = static_cast<FLOAT>(((c >> 16) & 0xFF) / 255.0);
  out[1] = static_cast<FLOAT>(((c >> 8) & 0xFF) / 255.0);
  out[2] = static_cast<FLOAT>((c & 0xFF) / 255.0);
  out[3] = static_cast<FLOAT>(((c >> 24) & 0xFF) / 255.0);
}

namespace {

// The float times 2^-112 in single precision, rounded to nearest even as the multiplication would be,
// but from the bits alone, so that no flush-to-zero mode can change it.
ULONG ulHalfOf(FLOAT f) {
  const ULONG bits = std::bit_cast<ULONG>(f);
  const ULONG sign = (bits >> 16) & 0x8000;
  const LONG exponent = static_cast<LONG>((bits >> 23) & 0xFF);
  const ULONG mantissa = bits & 0x7FFFFF;
  // Each NaN becomes the same half NaN and loses its sign and payload; infinity keeps its sign.
  if (exponent == 255) return mantissa ? 0xFE00 : sign | 0x7C00;
  ULONG scaled;  // the bits of |f| x 2^-112
  // Zero and subnormal floats lie far below the smallest half step, so only the sign is left of
  // them.
  if (exponent == 0) {
    scaled = 0;
  } else if (exponent - 112 >= 1) {
    scaled = static_cast<ULONG>(exponent - 112) << 23 | mantissa;
  } else {
    // The scaled value is subnormal here, so the implicit leading bit is made explicit and shifted
    // down. For 2^-24 the exponent field is 103, the shift 10 and the result 0x2000, which ends as
    // half 0x0001.
    const ULONG full = 0x800000 | mantissa;
    const ULONG shift = static_cast<ULONG>(1 - (exponent - 112));
    // The 24-bit mantissa would be shifted out entirely, with less than half a unit remaining, so
    // it rounds to 0.
    if (shift > 24) {
      scaled = 0;
    } else {
      scaled = full >> shift;
      const ULONG rest = full & ((1u << shift) - 1), half = 1u << (shift - 1);
      // A carry out of the mantissa runs into the exponent field, which correctly gives the
      // smallest normal number.
      if (rest > half || (rest == half && (scaled & 1))) ++scaled;
    }
  }
  const ULONG e = scaled >> 23;
  // A finite value too large for a half stops at 65504 instead of turning into infinity: 65536.0
  // has e = 31 and becomes 0x7BFF.
  if (e >= 31) return sign | 0x7BFF;
  // The low 13 mantissa bits are cut off, not rounded: 0.1f gives 0x2E66.
  return sign | e << 10 | ((scaled >> 13) & 0x3FF);
}

}  // namespace

// Packs two halves per word with the earlier one in the low 16 bits: 0, 0, 0, 1 gives 0 and
// 0x3C000000.
void vFloat4ToHalf4(const FLOAT* in, ULONG* out) {
  out[0] = ulHalfOf(in[0]) | ulHalfOf(in[1]) << 16;
  out[1] = ulHalfOf(in[2]) | ulHalfOf(in[3]) << 16;
}

BOOL bHwAaModeInSet(ULONG mode) {
  switch (mode) {
    case 3: case 7: case 11: case 13: case 15: case 16: case 17:
      return TRUE;
    default:
      return FALSE;
  }
}

void vLinearToSrgb3(FLOAT* rgb) {
  for (int k = 0; k < 3; ++k) {
    const FLOAT v = rgb[k];
    // Negative input takes the linear branch, so std::pow never gets a negative base. Nothing is
    // clamped, so values above 1 stay above 1.
    rgb[k] = v < 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 0.41666f) - 0.055f;
  }
}

namespace {
// Repeats the top bits in the low ones so that the full range is reached: 31 gives 248 + 7 = 255,
// where a plain shift would stop at 248.
ULONG ulWiden5(ULONG x) { return (x << 3) + (x >> 2); }
ULONG ulWiden6(ULONG x) { return (x << 2) + (x >> 4); }
ULONG ulFloatBits(FLOAT f) { return std::bit_cast<ULONG>(f); }
// With alphaOn the top bit is ignored and the color is opaque: 0x7C00 gives 0xFFFF0000, without it
// 0x00FF0000.
ULONG ulArgb1555(ULONG v, bool alphaOn) {
  const ULONG a = (alphaOn || (v & 0x8000)) ? 0xFF : 0;
  return a << 24 | ulWiden5((v >> 10) & 0x1F) << 16 | ulWiden5((v >> 5) & 0x1F) << 8 | ulWiden5(v & 0x1F);
}
ULONG ulArgb4444(ULONG v, bool alphaOn) {
  // Multiplying by 0x11 repeats the hex digit, so 0xA becomes 0xAA and 0xF becomes 0xFF.
  const ULONG a = alphaOn ? 0xFF : ((v >> 12) & 0xF) * 0x11;
  return a << 24 | ((v >> 8) & 0xF) * 0x11 << 16 | ((v >> 4) & 0xF) * 0x11 << 8 | (v & 0xF) * 0x11;
}
}  // namespace

// Widens a packed clear value to 8 bits per channel, or returns the bits of a float between 0 and
// 1 for the codes scaled below; 0xFFFF under code 80 gives 0x3F800000. Other codes pass the value
// through unchanged.
ULONG ulClearValueToArgb(ULONG fmt, ULONG v) {
  switch (fmt) {
    case 23:
      return 0xFF000000u + (ulWiden5((v >> 11) & 0x1F) << 16) + (ulWiden6((v >> 5) & 0x3F) << 8) + ulWiden5(v & 0x1F);
    case 24: return ulArgb1555(v, true);
    case 25: return ulArgb1555(v, false);
    case 26: return ulArgb4444(v, false);
    case 30: return ulArgb4444(v, true);
    case 70:
    case 80: return ulFloatBits(static_cast<FLOAT>(v & 0xFFFF) * (1.0f / 65535.0f));
    case 74:
    case 76:
    case 83: return ulFloatBits(static_cast<FLOAT>(v & 0xFFFFFF) * (1.0f / 16777215.0f));
    // Goes through double because a float cannot hold all 32 bits; the only rounding is in the
    // last cast. 0x80000000 gives the bits of 0.5f.
    case 82: return ulFloatBits(static_cast<FLOAT>(std::ldexp(static_cast<double>(v), -32)));
    default: return v;
  }
}

// Reduces each channel to the bits the format keeps before dividing, so the floats match what the
// format can store: red 0x87 under code 23 becomes 16 / 31.
void vColorUnpack(ULONG c, ULONG fmt, FLOAT* out) {
  const ULONG r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF, a = c >> 24;
  switch (fmt) {
    case 23:
      out[0] = (r >> 3) / 31.0f, out[1] = (g >> 2) / 63.0f, out[2] = (b >> 3) / 31.0f, out[3] = a / 255.0f;
      return;
    case 24:
    case 25:
      out[0] = (r >> 3) / 31.0f, out[1] = (g >> 3) / 31.0f, out[2] = (b >> 3) / 31.0f, out[3] = static_cast<FLOAT>(c >> 31);
      return;
    case 26:
    case 30:
      out[0] = (r >> 4) / 15.0f, out[1] = (g >> 4) / 15.0f, out[2] = (b >> 4) / 15.0f, out[3] = (a >> 4) / 15.0f;
      return;
    case 31:
    case 35:
      // For these codes c is read as three 10-bit fields below a 2-bit alpha, not as four bytes.
      out[0] = ((c >> 20) & 0x3FF) / 1023.0f, out[1] = ((c >> 10) & 0x3FF) / 1023.0f, out[2] = (c & 0x3FF) / 1023.0f;
      out[3] = (c >> 30) / 3.0f;
      return;
    case 41:
    case 52:
    case 67:
      out[0] = b / 255.0f, out[1] = out[2] = out[3] = 0.0f;
      return;
    case 61:
      out[0] = ((c >> 18) & 0x3F) / 63.0f, out[1] = ((c >> 11) & 0x1F) / 31.0f, out[2] = ((c >> 3) & 0x1F) / 31.0f;
      out[3] = a / 255.0f;
      return;
    default:
      vColorToFloat4(c, out);
  }
}

namespace {
struct FormatPair {
  ULONG from, to;
};
constexpr FormatPair kD3dToBlt[] = {
    {21, 81},  {Fcc("NULL"), 81}, {22, 82},   {23, 77},   {61, 77},   {24, 79},   {25, 78},   {26, 96},
    {28, 54},  {30, 97},   {31, 18},   {67, 18},   {32, 25},   {33, 83},   {62, 83},   {34, 30},
    {35, 20},  {36, 8},    {41, 56},   {50, 56},   {51, 114},  {52, 113},  {60, 40},   {63, 28},
    {64, 33},  {65, 118},  {70, 45},   {80, 45},   {74, 38},   {76, 38},   {81, 57},   {82, 34},
    {83, 112}, {110, 11},  {111, 44},  {112, 29},  {113, 7},   {114, 35},  {115, 12},  {116, 1},
    {Fcc("FP11"), 24}, {Fcc("FX11"), 120}, {Fcc("NV21"), 150}, {Fcc("ZYN1"), 13}, {Fcc("DXT1"), 13},
    {Fcc("NV12"), 149}, {Fcc("YV12"), 147}, {Fcc("ZYN2"), 2}, {Fcc("DXT2"), 2}, {Fcc("DXT3"), 2},
    {Fcc("DXT4"), 2}, {Fcc("DXT5"), 2}, {Fcc("YUY2"), 145}, {Fcc("GRGB"), 68}, {Fcc("RGBG"), 69},
    {Fcc("AYUV"), 153}, {Fcc("UYVY"), 146},
};
constexpr FormatPair kBlockCodes[] = {{Fcc("ZYN1"), 73}, {Fcc("DXT1"), 70}, {Fcc("ZYN2"), 75},
                                      {Fcc("DXT2"), 71}, {Fcc("DXT3"), 71}, {Fcc("DXT4"), 72}, {Fcc("DXT5"), 72}};
constexpr FormatPair kBltToD3d[] = {{1, 116}, {18, 31}, {20, 35}, {25, 32}, {28, 63}, {29, 112}, {30, 34},
                                    {35, 114}, {56, 50}, {57, 81}, {77, 23}, {82, 22}, {83, 33}};
// Codes in this list come back unchanged from ulBltFormatForBpp, whatever the bit count.
constexpr ULONG kKeptForBpp[] = {2, 13, 24, 68, 69, 119, 120, 145, 146, 147, 149, 150, 153};
constexpr FormatPair kBltForBpp[] = {{1, 55}, {8, 50}, {16, 40}, {32, 25}, {64, 13}, {96, 5}, {128, 2}};

template <size_t N>
ULONG ulLookup(const FormatPair (&table)[N], ULONG key, ULONG otherwise) {
  // The first match wins, so a repeated key would hide the later entry.
  for (const FormatPair& p : table) {
    if (p.from == key) return p.to;
  }
  return otherwise;
}
}  // namespace

ULONG ulD3dToBltFormat(ULONG f) { return ulLookup(kD3dToBlt, f, 0); }
// The block table is asked first because it overrides the general one: DXT1 gives 70 here but 13
// from ulD3dToBltFormat.
ULONG ulBltFormatBlockCode(ULONG f) { return ulLookup(kBlockCodes, f, ulD3dToBltFormat(f)); }
// Not a full inverse of ulD3dToBltFormat, which maps several codes to one: 31 and 67 both become
// 18, and 18 comes back as 31.
ULONG ulBltFormatToD3d(ULONG f) { return ulLookup(kBltToD3d, f, 21); }

// A bit count without an entry returns f: code 81 becomes 25 at 32 bits but stays 81 at 24.
ULONG ulBltFormatForBpp(ULONG bits, ULONG f) {
  for (ULONG kept : kKeptForBpp) {
    if (kept == f) return f;
  }
  return ulLookup(kBltForBpp, bits, f);
}

// The base-2 logarithm of the block size in bytes, with 0 for every size other than 8 or 16.
ULONG ulBlockShift(const SurfRecord* s) {
  switch (ulBlockFormatBytes(s->ulFormatCode)) {
    case 8: return 3;
    case 16: return 4;
    default: return 0;
  }
}

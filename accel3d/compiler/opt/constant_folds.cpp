// Constant folding by opcode. Sources are raw words, the application's constants, so every NaN,
// infinity, denormal and out-of-range integer has a defined answer here and nothing reaches a C++
// undefined conversion. Float arithmetic runs in double precision, narrowed once when stored, with
// the rounding mode fixed to nearest and every exception masked.
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"

namespace {

// These words are IEEE-754 single-precision bit patterns. Comparing a source with one of them is a
// test on bits, not on value: s1 == 0 matches +0.0 but not -0.0, and IsZero is the test that takes
// both.
constexpr uint32_t kSign = 0x80000000u;
constexpr uint32_t kFoldNan = 0xFFFFFFFFu;  // a NaN source folds to this word
constexpr uint32_t kOne = 0x3F800000u;
constexpr uint32_t kMinusOne = 0xBF800000u;
constexpr uint32_t kInfinity = 0x7F800000u;
constexpr uint32_t kPi = 0x40490FDBu;
constexpr uint32_t kHalfPi = 0x3FC90FDBu;

// The caller's floating-point state is put back whatever the fold did.
class FoldFpEnvironment {
 public:
  FoldFpEnvironment() {
    // The caller's state must be saved before the rounding mode is changed; the other way round,
    // the destructor would restore round-to-nearest instead of the caller's mode.
    std::feholdexcept(&saved_);
    std::fesetround(FE_TONEAREST);
  }
  ~FoldFpEnvironment() { std::fesetenv(&saved_); }
  FoldFpEnvironment(const FoldFpEnvironment&) = delete;
  FoldFpEnvironment& operator=(const FoldFpEnvironment&) = delete;

 private:
  std::fenv_t saved_;
};

float FloatOf(uint32_t w) { return std::bit_cast<float>(w); }
double Wide(uint32_t w) { return double(FloatOf(w)); }
// The one narrowing of a fold, to nearest even.
uint32_t Narrow(double d) { return std::bit_cast<uint32_t>(float(d)); }

// Exponent bits all set with a nonzero fraction: 0x7F800001 is a NaN, 0x7F800000 is infinity and
// is not. The sign bit plays no part.
bool IsNan(uint32_t w) { return (w & kInfinity) == kInfinity && (w & 0x007FFFFFu) != 0; }
bool IsZero(uint32_t w) { return (w & ~kSign) == 0; }
// False for denormals, infinities and NaN: 0x00000001 fails, 0x80000000 (-0.0) passes. The folds
// that call this leave such operands unfolded.
bool IsNormalOrZero(uint32_t w) {
  uint32_t e = w & kInfinity;
  return IsZero(w) || (e != 0 && e != kInfinity);
}

// Toward zero into 64 bits, low 32 kept; NaN and values outside the 64-bit range give 0.
int64_t TruncateWide(double t) {
  // The bounds are lopsided because -2^63 fits in int64_t and 2^63 does not. Without the test the
  // cast would be undefined.
  if (std::isnan(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) return 0;
  return int64_t(t);
}

// floor through the truncating conversion.
uint32_t FloorToInt(double t) {
  int64_t r = TruncateWide(t);
  // Truncation rounds a negative fraction up, so one is taken off when anything was cut: -2.5
  // truncates to -2 and becomes -3, while -2.0 equals its truncation and stays.
  if (t < 0.0 && t != double(r)) --r;
  return uint32_t(uint64_t(r));
}

// Saturates at both ends and truncates between them: 3e9 gives 0x7FFFFFFF, -2.7 gives -2. The
// range tests must precede the cast, which is undefined outside int32_t.
uint32_t FloatToInt(uint32_t s1) {
  if (IsNan(s1)) return 0;
  double a = Wide(s1);
  if (a >= 2147483648.0) return 0x7FFFFFFFu;
  if (a <= -2147483648.0) return kSign;
  return uint32_t(int32_t(a));
}

uint32_t FloatToUnsigned(uint32_t s1) {
  // Testing the sign bit sends -0.0, every negative number and negative infinity to 0 together, so
  // only the upper limit is left to check.
  if ((s1 & kSign) || IsNan(s1)) return 0;
  double a = Wide(s1);
  if (a >= 4294967296.0) return 0xFFFFFFFFu;
  return uint32_t(uint64_t(a));
}

// Both zero: -0.0 when both (max) or either (min) are -0.0.
uint32_t MaxOf(uint32_t s1, uint32_t s2) {
  if (IsZero(s1) && IsZero(s2)) return (s1 & s2 & kSign) ? kSign : 0;
  // A compare with NaN is false, so a NaN on either side returns s2. Opcodes 184 and 185 need
  // another answer and sort out NaN before they call MaxOf or MinOf.
  return Wide(s1) >= Wide(s2) ? s1 : s2;
}

uint32_t MinOf(uint32_t s1, uint32_t s2) {
  if (IsZero(s1) && IsZero(s2)) return ((s1 | s2) & kSign) ? kSign : 0;
  return Wide(s1) < Wide(s2) ? s1 : s2;
}

uint32_t Bits(int32_t v) { return uint32_t(v); }
int32_t Signed(uint32_t w) { return int32_t(w); }

// Adds the absolute differences of the four byte pairs: 0x0105 and 0x0203 give 2 + 1 = 3. The sum
// is at most 4 * 255 = 1020, so it still fits when opcode 419 shifts it left by 16.
uint32_t ByteAbsDiffSum(uint32_t s1, uint32_t s2) {
  uint32_t sum = 0;
  for (uint32_t k = 0; k < 32; k += 8) {
    uint32_t a = (s1 >> k) & 0xFF, b = (s2 >> k) & 0xFF;
    sum += a > b ? a - b : b - a;
  }
  return sum;
}

// A zero shift gives s1: the right shift that would bring s2 in is by 32, which moves nothing.
uint32_t AlignBytes(uint32_t s1, uint32_t s2, uint32_t k) {
  // k counts bits and must stay below 32. With k = 8, 0x11223344 and 0xAABBCCDD give 0x223344AA:
  // s1 moves up a byte and the top byte of s2 fills the gap.
  uint32_t low = k == 0 ? 0 : s2 >> (32 - k);
  return low | (s1 << k);
}

uint32_t BitFieldExtract(uint32_t s1, uint32_t s2, uint32_t s3, bool signedField) {
  // Offset and width are taken modulo 32, so a width of 32 counts as 0 and yields 0.
  uint32_t o = s2 & 31, w = s3 & 31;
  if (w == 0) return 0;
  // A field that reaches or passes bit 31 needs only the right shift. Leaving here also keeps the
  // shift count 32 - o - w below positive for the remaining cases.
  if (o + w >= 32) return signedField ? Bits(Signed(s1) >> o) : s1 >> o;
  // The field is pushed to the top so that the second shift can fill with its sign bit. With o =
  // 4, w = 8 and s1 = 0xAB0, up is 0xAB000000, giving 0xAB unsigned or 0xFFFFFFAB signed.
  uint32_t up = s1 << (32 - o - w);
  return signedField ? Bits(Signed(up) >> (32 - w)) : up >> (32 - w);
}

uint32_t ReverseBits(uint32_t v) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < 32; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

double Product(uint32_t x, uint32_t y, bool zeroRule) {
  // Under the zero rule a zero factor wins over infinity and NaN, and the product is +0.0 whatever
  // the signs. Plain multiplication would give NaN for zero times infinity.
  if (zeroRule && (Wide(x) == 0.0 || Wide(y) == 0.0)) return 0.0;
  return Wide(x) * Wide(y);
}

// The fifth word of a source carries one byte per component; a set low bit there marks the
// component as not known.
bool Known(const uint32_t* source, uint32_t c) { return !((source[4] >> (8 * c)) & 1); }

// An operand is two words, low word first. It passes through the target's FlushDenormal before any
// arithmetic sees it.
double DoubleOf(const uint32_t* operand, const ChipInfo& target, CompileContext& c) {
  uint64_t bits = uint64_t(operand[1]) << 32 | operand[0];
  return std::bit_cast<double>(target.FlushDenormal(bits, c));
}

double Flushed(double d, const ChipInfo& target, CompileContext& c) {
  return std::bit_cast<double>(target.FlushDenormal(std::bit_cast<uint64_t>(d), c));
}

}  // namespace

// The float table: arithmetic, functions of one source, rounding.
static bool FoldFloat(uint32_t n, uint32_t* result, uint32_t s1, uint32_t s2, uint32_t s3, CompileContext& c) {
  const bool nan = IsNan(s1) || IsNan(s2);
  const double a = Wide(s1), b = Wide(s2);
  switch (n) {
    // The NaN test replaces a source NaN with the one fixed word, so no payload of a source
    // reaches the result.
    case 17: case 50: *result = nan ? kFoldNan : Narrow(a + b); return true;
    case 18:
      // +0.0 times infinity or NaN is 0 for this opcode, while 52 and 183 give NaN. All other
      // operands fall through to the ordinary product.
      if (s1 == 0 || s2 == 0) {
        *result = 0;
        return true;
      }
      [[fallthrough]];
    case 52: case 183: *result = nan ? kFoldNan : Narrow(a * b); return true;
    // The product of two floats is exact in double, so rounding happens only in the addition and
    // in the final narrowing.
    case 19: *result = Narrow(Wide(s3) + Product(s1, s2, true)); return true;
    case 262: {
      if (!IsNormalOrZero(s1) || !IsNormalOrZero(s2) || !IsNormalOrZero(s3)) return false;
      uint32_t r = Narrow(a * b + Wide(s3));
      // The result is tested after narrowing because only then does overflow show: 2^100 * 2^100
      // is finite in double but infinite as a float. *result is still unwritten when the fold is
      // refused.
      if (!IsNormalOrZero(r)) return false;
      *result = r;
      return true;
    }
    case 22: *result = MaxOf(s1, s2); return true;
    case 24: *result = MinOf(s1, s2); return true;
    // A NaN source gives way to the other one; only when both are NaN does a NaN come out.
    case 184: *result = IsNan(s1) ? s2 : IsNan(s2) ? s1 : MaxOf(s1, s2); return true;
    case 185: *result = IsNan(s1) ? s2 : IsNan(s2) ? s1 : MinOf(s1, s2); return true;
    case 48: *result = s1; return true;
    case 53: *result = IsNan(s1) ? kFoldNan : s1 == 0 ? kOne : Narrow(std::exp2(a)); return true;
    case 56: case 57:
      // NaN has to be tested before the sign, since the next test reads the word as an integer.
      // That single compare covers +0.0, -0.0 and all negative numbers, which stay unfolded.
      if (s1 == kOne) *result = 0;
      else if (IsNan(s1)) *result = kFoldNan;
      else if (Signed(s1) <= 0) return false;
      else *result = Narrow(std::log2(a));
      return true;
    case 60: case 61:
      if (IsNan(s1)) *result = kFoldNan;
      else if (s1 == 0) return false;
      else *result = Narrow(1.0 / a);
      return true;
    case 62: case 437:
      // The infinity takes the sign of the zero: -0.0 gives 0xFF800000.
      if (IsNan(s1)) *result = kFoldNan;
      else if (IsZero(s1)) *result = kInfinity | (s1 & kSign);
      else *result = Narrow(1.0 / a);
      return true;
    case 63: case 64: case 65:
      // The square root is taken in double and only the quotient is narrowed: 4.0 gives 0.5,
      // infinity gives 0. Zeros and negative numbers stay unfolded.
      if (s1 == kOne) *result = kOne;
      else if (IsNan(s1)) *result = kFoldNan;
      else if (a > 0.0) *result = Narrow(1.0 / std::sqrt(a));
      else return false;
      return true;
    // With the sign bit set, -0.0 included, this answers true without writing *result. A caller
    // has to preset the word to notice, as FoldConstantSources does with kUnfolded.
    case 66:
      if (IsNan(s1)) *result = kFoldNan;
      else if (s1 == kOne || s1 == 0) *result = s1;
      else if (!(s1 & kSign)) *result = Narrow(std::sqrt(a));
      return true;  // a set sign bit leaves the caller's preset
    case 74: case 75: {
      if (IsNan(s1)) {
        *result = kFoldNan;
        return true;
      }
      // The scale of the angle belongs to the target, so without one there is no answer.
      if (!c.target) return false;
      const float angle = c.target->TrigArgumentScale(FloatOf(s1));
      const uint32_t bits = std::bit_cast<uint32_t>(angle), magnitude = bits & ~kSign;
      const bool sine = n == 74;
      // The float nearest pi is not pi: its sine in double is about -8.7e-8, not 0. Matching the
      // words of pi and pi/2 gives exact 0, 1 and -1 there, and a zero angle keeps its sign for
      // the sine.
      if (magnitude == 0) *result = sine ? bits : kOne;
      else if (magnitude == kPi) *result = sine ? 0 : kMinusOne;
      else if (magnitude == kHalfPi) *result = sine ? (angle > 0.0f ? kOne : kMinusOne) : 0;
      else *result = Narrow(sine ? std::sin(double(angle)) : std::cos(double(angle)));
      return true;
    }
    case 20: *result = Narrow(std::floor(a)); return true;
    // The fraction is measured from the floor, so it is not negative for negative input: -1.25 -
    // (-2) = 0.75.
    case 21: *result = Narrow(a - std::floor(a)); return true;
    case 25: {
      // Rounds toward zero by choosing ceil for negatives: -1.5 has floor -2, so ceil gives -1.
      // For -0.5 the result is -0.0.
      const float f = float(std::floor(a));
      *result = f < 0.0f ? Narrow(std::ceil(a)) : std::bit_cast<uint32_t>(f);
      return true;
    }
    default: return false;
  }
}

static bool FoldConversion(uint32_t n, uint32_t* result, uint32_t s1) {
  switch (n) {
    case 242: *result = FloatToInt(s1); return true;
    // Rounds to nearest with halves going up: 2.5 gives 3, -2.5 gives -2. The sum must be in
    // double; in float, 0x3EFFFFFF (just under 0.5) plus 0.5 would round to 1.0 and give 1 instead
    // of 0.
    case 243: *result = FloorToInt(Wide(s1) + 0.5); return true;
    case 244: *result = FloorToInt(Wide(s1)); return true;
    case 290: *result = FloatToUnsigned(s1); return true;
    // Every 32-bit integer is exact in double, so the value is rounded once, in Narrow.
    case 245: *result = Narrow(double(Signed(s1))); return true;
    case 246: *result = Narrow(double(s1)); return true;
    // The opcode picks the byte, 411 the lowest and 414 the highest: 413 on 0x00800000 reads byte
    // 2 and gives 128.0.
    case 411: case 412: case 413: case 414: *result = Narrow(double((s1 >> (8 * (n - 411))) & 0xFF)); return true;
    default: return false;
  }
}

static bool FoldInteger(uint32_t n, uint32_t* result, uint32_t s1, uint32_t s2, uint32_t s3) {
  switch (n) {
    case 199: *result = s1 + s2; return true;
    case 204: *result = s1 - s2; return true;
    case 250: case 252: *result = s1 * s2; return true;
    // High word of the signed 64-bit product; 253 is the unsigned one. For 0xFFFFFFFF and 1 this
    // gives 0xFFFFFFFF (the top of -1), and 253 gives 0.
    case 251: *result = uint32_t(uint64_t(int64_t(Signed(s1)) * int64_t(Signed(s2))) >> 32); return true;
    case 253: *result = uint32_t((uint64_t(s1) * uint64_t(s2)) >> 32); return true;
    case 410: *result = s1 * s2 + s3; return true;
    case 405: *result = (s1 & 0xFFFFFFu) * (s2 & 0xFFFFFFu); return true;
    case 406: *result = (s1 & 0xFFFFFFu) * (s2 & 0xFFFFFFu) + s3; return true;
    // Division by zero is undefined in C++, so quotient and remainder both get a fixed answer, all
    // ones.
    case 407: case 434: *result = s2 == 0 ? 0xFFFFFFFFu : s1 / s2; return true;
    case 409: case 435: *result = s2 == 0 ? 0xFFFFFFFFu : s1 % s2; return true;
    case 200: *result = Signed(s1) >= Signed(s2) ? s1 : s2; return true;
    case 201: *result = Signed(s1) <= Signed(s2) ? s1 : s2; return true;
    case 202: *result = s1 >= s2 ? s1 : s2; return true;
    case 203: *result = s1 <= s2 ? s1 : s2; return true;
    case 195: *result = s1 & s2; return true;
    case 196: *result = s1 | s2; return true;
    case 197: *result = s1 ^ s2; return true;
    case 198: *result = ~s1; return true;
    // Shift counts use their low five bits, so 33 shifts by 1. The mask also keeps the C++ shift
    // defined.
    case 247: *result = Bits(Signed(s1) >> (s2 & 31)); return true;
    case 248: case 408: *result = s1 >> (s2 & 31); return true;
    case 249: *result = s1 << (s2 & 31); return true;
    default: return false;
  }
}

static bool FoldBits(uint32_t n, uint32_t* result, uint32_t s1, uint32_t s2, uint32_t s3) {
  switch (n) {
    case 229: *result = uint32_t(std::popcount(s1)); return true;
    // Gives the distance from the top to the first bit that differs from the sign bit: 0x00FF0000
    // and 0xFF000000 both give 8. Zero and all ones have no such bit and are answered separately.
    case 230:
      if (s1 == 0) *result = 0xFFFFFFFFu;
      else if (s1 == 0xFFFFFFFFu) *result = 0;
      else *result = uint32_t(Signed(s1) > 0 ? std::countl_zero(s1) : std::countl_one(s1));
      return true;
    case 231: *result = s1 == 0 ? 0xFFFFFFFFu : Signed(s1) < 0 ? 0 : uint32_t(std::countl_zero(s1)); return true;
    case 232: *result = s1 == 0 ? 0xFFFFFFFFu : uint32_t(std::countr_zero(s1)); return true;
    // The carry of s1 + s2: ~s1 is the room left above s1, so the sum overflows exactly when s2
    // exceeds it. For 0xFFFFFFFF and 1, 0 < 1 gives 1.
    case 233: *result = ~s1 < s2 ? 1 : 0; return true;
    // The borrow of s1 - s2.
    case 234: *result = s1 < s2 ? 1 : 0; return true;
    case 235: *result = BitFieldExtract(s1, s2, s3, true); return true;
    case 236: *result = BitFieldExtract(s1, s2, s3, false); return true;
    case 237: *result = ReverseBits(s1); return true;
    // s1 is a bit mask: where it is 1 the bit comes from s2, elsewhere from s3.
    case 238: *result = (s1 & s2) | (s3 & ~s1); return true;
    // Builds a mask from a width in s1 and an offset in s2: 4 and 8 give 0xF00.
    case 239: *result = ((1u << (s1 & 31)) - 1) << (s2 & 31); return true;
    // Here s3 counts bytes, in 416 it counts bits. Any count other than the four whole-byte
    // positions is left unfolded.
    case 415:
      if (s3 > 3) return false;
      *result = AlignBytes(s1, s2, 8 * s3);
      return true;
    case 416:
      if (s3 != 0 && s3 != 8 && s3 != 16 && s3 != 24) return false;
      *result = AlignBytes(s1, s2, s3);
      return true;
    // Averages each byte pair, with the low bit of the matching byte of s3 as rounding: 1 and 2
    // give 1, or 2 when that bit is set. The most a byte can reach is (255 + 255 + 1) >> 1 = 255,
    // so nothing spills into its neighbour.
    case 417: {
      uint32_t r = 0;
      for (uint32_t k = 0; k < 32; k += 8) r |= ((((s1 >> k) & 0xFF) + ((s2 >> k) & 0xFF) + ((s3 >> k) & 1)) >> 1) << k;
      *result = r;
      return true;
    }
    case 418: *result = ByteAbsDiffSum(s1, s2) + s3; return true;
    case 419: *result = (ByteAbsDiffSum(s1, s2) << 16) + s3; return true;
    default: return false;
  }
}

// Selects give one of the source words unchanged.
static bool FoldSelect(uint32_t n, uint32_t* result, uint32_t s1, uint32_t s2, uint32_t s3) {
  switch (n) {
    case 35: case 256: *result = s1 == 0 ? s2 : s3; return true;
    // A NaN condition takes s3, and so does one below zero; -0.0 compares equal to 0.0 and takes
    // s2.
    case 36: *result = !IsNan(s1) && Wide(s1) >= 0.0 ? s2 : s3; return true;
    case 37: *result = !IsNan(s1) && Wide(s1) > 0.0 ? s2 : s3; return true;
    case 257: *result = Signed(s1) < 1 ? s3 : s2; return true;
    case 258: *result = Signed(s1) < 0 ? s3 : s2; return true;
    default: return false;
  }
}

// The outcome of a compare opcode; false when n is none.
static bool CompareOutcome(uint32_t n, uint32_t s1, uint32_t s2, bool* outcome) {
  // A NaN source makes every float compare below false except 189, which it makes true. The
  // integer compares, from 205 on, ignore it.
  const bool nan = IsNan(s1) || IsNan(s2);
  const double a = Wide(s1), b = Wide(s2);
  switch (n) {
    case 38: *outcome = !nan && a == b; return true;
    case 39: case 90: case 187: *outcome = !nan && a > b; return true;
    case 40: case 91: case 188: *outcome = !nan && a >= b; return true;
    case 41: case 92: *outcome = !nan && a != b; return true;
    case 89: case 186: *outcome = !nan && s1 == s2; return true;
    case 189: *outcome = nan || s1 != s2; return true;
    case 205: *outcome = s1 == s2; return true;
    case 210: *outcome = s1 != s2; return true;
    case 206: *outcome = Signed(s1) > Signed(s2); return true;
    case 207: *outcome = Signed(s1) >= Signed(s2); return true;
    case 208: *outcome = s1 > s2; return true;
    case 209: *outcome = s1 >= s2; return true;
    default: return false;
  }
}

// Folds one component. Sources sit at indices 1 to 3 and index 0 is not read. The tables share no
// opcode, so when one declines an operand the later ones cannot match, and the answer is false:
// the instruction must stay.
bool OpcodeInfo::FoldComponent(uint32_t* result, const uint32_t* sourceValues, CompileContext& c) {
  if (!result || !sourceValues || !row) return false;
  const uint32_t n = uint32_t(row->index);
  const uint32_t s1 = sourceValues[1], s2 = sourceValues[2], s3 = sourceValues[3];
  FoldFpEnvironment environment;
  bool outcome = false;
  // True here means only that n is a compare; the outcome comes back separately, to be encoded as
  // this opcode writes its booleans.
  if (CompareOutcome(n, s1, s2, &outcome)) {
    EncodeBool(result, outcome);
    return true;
  }
  if (FoldInteger(n, result, s1, s2, s3) || FoldBits(n, result, s1, s2, s3) || FoldSelect(n, result, s1, s2, s3))
    return true;
  return FoldConversion(n, result, s1) || FoldFloat(n, result, s1, s2, s3, c);
}

// Folds a whole dot product into one word. Each source is four component words followed by the
// word that Known reads.
bool OpcodeInfo::FoldDotProduct(uint32_t* result, const uint32_t* source1, const uint32_t* source2,
                                const uint32_t* source3, CompileContext&) {
  if (!result || !source1 || !source2 || !row) return false;
  const uint32_t n = uint32_t(row->index);
  const bool zeroRule = n == 27 || n == 28 || n == 29;
  uint32_t needed;
  switch (n) {
    case 27: needed = 3; break;
    case 28: case 240: needed = 4; break;
    case 29: case 261: needed = 2; break;
    default: return false;
  }
  // Only the components that enter the sum have to be known; an unknown fourth one does not stop a
  // three-component product.
  for (uint32_t k = 0; k < needed; ++k)
    if (!Known(source1, k) || !Known(source2, k)) return false;
  const bool threeSources = n == 29 || n == 261;
  // The two-component forms add a third source, read at component 2 alone.
  if (threeSources && (!source3 || !Known(source3, 2))) return false;
  FoldFpEnvironment environment;
  double p[4];
  for (uint32_t k = 0; k < needed; ++k) p[k] = Product(source1[k], source2[k], zeroRule);
  // The products are exact but the additions round, so the order of summing is part of the result.
  // With products 1, 2^60 and -2^60, opcode 27 adds the last two first and gives 1; starting from
  // the front would lose the 1 and give 0.
  double sum;
  if (n == 27) sum = (p[2] + p[1]) + p[0];
  else if (needed == 4) sum = ((p[3] + p[2]) + p[1]) + p[0];
  else if (n == 29) sum = p[0] + (p[1] + Wide(source3[2]));
  else sum = (p[1] + p[0]) + Wide(source3[2]);
  *result = Narrow(sum);
  return true;
}

// Gives one 32-bit half of a double result, low for half 0 and high for half 1, so a full result
// takes two calls. The operands start at words 4 and 8 of sourceValues.
bool OpcodeInfo::FoldDoubleWord(uint32_t* result, const uint32_t* sourceValues, CompileContext& c, uint32_t half) {
  if (!result || !sourceValues || !row || !c.target || half > 1) return false;
  const uint32_t n = uint32_t(row->index);
  const ChipInfo& target = *c.target;
  const uint32_t* op1 = sourceValues + 4;
  const uint32_t* op2 = sourceValues + 8;
  FoldFpEnvironment environment;
  double r;
  switch (n) {
    case 334: r = Flushed(DoubleOf(op2, target, c) + DoubleOf(op1, target, c), target, c); break;
    case 335: r = Flushed(DoubleOf(op2, target, c) * DoubleOf(op1, target, c), target, c); break;
    // The result is a single float, so this returns before the split and the half makes no
    // difference.
    case 336: *result = Narrow(DoubleOf(op1, target, c)); return true;
    case 337:
      // The source is one float in the first word of the operand. Denormals, infinities and NaN
      // are not folded.
      if (!IsNormalOrZero(op1[0])) return false;
      r = Wide(op1[0]);
      break;
    case 344: case 345: {
      const double x = DoubleOf(op1, target, c), y = DoubleOf(op2, target, c);
      // A NaN operand gives way to the other; NaN comes out only when both are.
      if (std::isnan(x)) r = y;
      else if (std::isnan(y)) r = x;
      else if (n == 344) r = x > y ? x : y;
      else r = x < y ? x : y;
      break;
    }
    case 422: {
      const double x = DoubleOf(op1, target, c);
      if (x < 0.0) return false;
      r = Flushed(std::sqrt(x), target, c);
      break;
    }
    default: return false;
  }
  const uint64_t bits = std::bit_cast<uint64_t>(r);
  *result = half == 0 ? uint32_t(bits) : uint32_t(bits >> 32);
  return true;
}

namespace {

constexpr uint32_t kOpMove = 48;
constexpr uint32_t kUnfolded = 0x7FFFFFFEu;  // a fold that answers without writing leaves this

// The sources the instruction computes from, its trailing source aside.
uint32_t ComputedSources(const IrInst* i) {
  // The count is tested too, so that an instruction without sources cannot wrap around below zero.
  return i->TestFlag(kInstTrailingSource) && i->sourceCount ? i->sourceCount - 1 : i->sourceCount;
}

// Only plain lane-wise operations fold here: the scalar-unit, replicated, dot-product and double
// forms read their sources at positions of their own.
bool FoldsPerComponent(const IrInst* i, const CompileContext& c) {
  const uint32_t n = i->Opcode();
  return !c.OpIsTransUnit(n) && !c.OpPropBit7(n) && !c.OpHasScalarResult(n) && !c.OpIsDoubleFamily(n);
}

// The literal kind that source k reads in every written component: one kind, float or integer,
// and a modifier only on a float.
bool SourceLiteralKind(const IrInst* i, uint32_t k, uint32_t* kind) {
  // kind is shared by all sources of an instruction: the caller starts it at 0, meaning none yet,
  // the first component read sets it, and any later component of the other kind refuses the fold.
  const IrInst* l = i->SourceDef(k);
  if (!l || !l->IsLiteralDef()) return false;
  const auto* words = reinterpret_cast<const LiteralWords*>(l->classData);
  const uint32_t sel = i->GetOperandSwizzle(k);
  for (uint32_t p = 0; p < 4; ++p) {
    if (!i->DestWritesComponent(p)) continue;
    // Byte p of the swizzle names the literal component that position p reads. Values above 3 name
    // no component and refuse the fold.
    const uint32_t c = (sel >> (8 * p)) & 0xFFu;
    if (c > 3 || !l->HasLiteralComponent(c)) return false;
    const uint32_t own = words->pairs[c].kind;
    if ((own != kLitFloat && own != kLitInt) || (*kind && own != *kind)) return false;
    *kind = own;
  }
  return *kind == kLitFloat || (!i->SourceNeg(k) && !i->SourceAbs(k));
}

}  // namespace

// Turns an instruction whose sources are all literals into a move of one literal, computed with
// FoldComponent. Each refusal comes before the first edit of the instruction or of any use count,
// so false leaves it as it was.
bool IrInst::FoldConstantSources(IrInst* i, CompileContext& c) {
  ShaderGraph* g = c.graph;
  const uint32_t sources = ComputedSources(i);
  // Clamp and output scale stay with instructions that compute: how they treat -0.0 and
  // denormals is the unit's, not the fold table's. A special register (an address, an output)
  // takes its value from its own opcode, not from a move.
  if (!g || !g->InSsa() || !i->desc || !i->IsAllocatableDef() || i->IsMoveLike() || i->IsPhi() ||
      i->IsLiteralDef() || i->HasOutputModifier() || i->TestFlag(kInstPinned) || sources == 0 || sources > 3 ||
      sources != i->SourceCount() || i->DestMask() == 0x01010101u || !FoldsPerComponent(i, c))
    return false;
  uint32_t kind = 0;
  uint32_t values[3][4] = {};
  for (uint32_t k = 1; k <= sources; ++k)
    if (!SourceLiteralKind(i, k, &kind) || !i->SourceLiteralValues(k, i->DestMask(), false, values[k - 1]))
      return false;
  uint32_t result[4] = {0, 0, 0, 0};
  for (uint32_t p = 0; p < 4; ++p) {
    if (!i->DestWritesComponent(p)) continue;
    // Laid out as FoldComponent reads it, sources from index 1; those the instruction does not
    // have are 0.
    const uint32_t in[5] = {0, values[0][p], values[1][p], values[2][p], 0};
    result[p] = kUnfolded;
    // An untouched preset counts as a refusal. A true result that happens to be 0x7FFFFFFE is
    // refused as well, which costs a fold but never gives a wrong value.
    if (!const_cast<OpcodeInfo*>(i->desc)->FoldComponent(&result[p], in, c) || result[p] == kUnfolded) return false;
  }
  // Positions the instruction does not write get selector 4 instead of a component: writing only
  // components 0 and 2 puts 4 in bytes 1 and 3. The move below uses this same variable as its
  // swizzle.
  uint32_t sel = kSelIdentity;
  for (uint32_t p = 0; p < 4; ++p)
    if (!i->DestWritesComponent(p)) sel = (sel & ~(0xFFu << (8 * p))) | (4u << (8 * p));
  // The address conversions give integers: their literal says so, for the readers of the index.
  if (i->Opcode() == 243 || i->Opcode() == 244) kind = kLitInt;
  IrInst* literal = g->FindOrCreateLiteralDef(result, kind, &sel);
  if (!literal) return false;

  // The sources give their uses back and the literal gains one; nothing is removed here, so a
  // caller walking the blocks can go on.
  const bool keepUses = g->KeepsUseLists();
  // Runs once per operand, so a literal read by two sources gives back two uses. It stops before
  // the trailing source, which keeps its use.
  for (uint32_t k = 1; k <= sources; ++k) {
    IrInst* d = i->SourceDef(k);
    if (!d) continue;
    if (keepUses && d->uses) d->uses->RemoveValue(reinterpret_cast<uintptr_t>(i));
    if (d->PendingUses()) d->DropUse();
  }
  if (keepUses && !literal->uses) literal->uses = GrowArray::Create(c.ShaderArena(), 2);
  if (keepUses) literal->uses->Append(reinterpret_cast<uintptr_t>(i));
  literal->AddUse();
  const bool trailing = i->TestFlag(kInstTrailingSource) && i->sourceCount > sources;
  // Copied by value, because the loop below clears every operand, the trailing one included.
  const IrOperand previous = trailing ? *i->Operand(i->sourceCount) : IrOperand{};
  for (uint32_t k = 1; k <= i->sourceCount; ++k) {
    if (IrOperand* op = i->Operand(k)) op->def = nullptr;  // the uses are settled above
    i->ClearOperand(k);
  }
  // The instruction is rewritten in place, so those that read its value need no change.
  i->SetOpcode(kOpMove);
  i->SetSourceDefRaw(1, literal);
  i->SetOperandNumberType(1, literal->OperandRegNumber(0), literal->OperandRegType(0));
  i->SetOperandSwizzle(1, sel);
  i->sourceCount = 1;
  if (trailing) {
    // The previous value still supplies what the move does not write; its use stays as it was.
    *i->EnsureOperand(2) = previous;
    // The carried value is now operand 2, still the last one, as ComputedSources expects of a
    // trailing source.
    i->sourceCount = 2;
  }
  return true;
}

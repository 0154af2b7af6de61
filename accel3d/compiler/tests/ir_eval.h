// A reference evaluator of translated IR: runs a graph's instructions in block order over
// four-lane registers of raw 32-bit words. Each opcode means what its constant fold says; where the
// fold refuses (a zero operand of rcp, rsq or log) the opcode's own name decides. It is written
// apart from the compiler's folds so that it can check them.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace ir_eval {

inline float F(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
inline uint32_t B(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline bool IsNan(uint32_t w) { return (w & 0x7F800000u) == 0x7F800000u && (w & 0x7FFFFFu); }
inline bool IsZero(uint32_t w) { return (w & 0x7FFFFFFFu) == 0; }
// One narrowing of an extended result, to nearest even.
inline uint32_t Narrow(double d) { return B(float(d)); }
inline double D(uint32_t w) { return double(F(w)); }

constexpr uint32_t kFold = 0xFFFFFFFFu;  // the NaN a fold writes for a NaN source
constexpr uint32_t kLiteralDef = 118;
constexpr uint32_t kIndexFromCounter = 127;
constexpr int32_t kRegTypeCounterConst = 62;
constexpr uint32_t kFltMax = 0x7F7FFFFFu, kInf = 0x7F800000u, kOne = 0x3F800000u;

inline uint32_t Rsq(uint32_t a, uint32_t zero) {
  if (a == kOne) return kOne;
  if (IsNan(a)) return kFold;
  if (!(a & 0x80000000u) && !IsZero(a)) return Narrow(1.0 / std::sqrt(D(a)));
  if (IsZero(a)) return zero;
  return 0x7FC00000u;  // a negative operand has no root
}
inline uint32_t Rcp(uint32_t a, uint32_t plusZero) {
  if (IsNan(a)) return kFold;
  if (a == 0) return plusZero;
  return Narrow(1.0 / D(a));
}

// Whether sin and cos (IR 74, 75) read their angle in turns, as kinds 8, 10 and later do.
inline bool& TrigTurns() {
  static bool turns = false;
  return turns;
}

// Value of one component of an ordinary opcode; false when the evaluator does not know it.
inline bool Component(uint32_t op, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t* out) {
  const bool nan = IsNan(s1) || IsNan(s2);
  switch (op) {
    case 17: *out = nan ? kFold : Narrow(D(s1) + D(s2)); return true;
    case 20: *out = Narrow(std::floor(D(s1))); return true;
    // The constant-class forms, as their lowering to an add or mad computes them.
    case 148: *out = IsNan(s1) ? kFold : Narrow(2.0 * (0.5 - D(s1))); return true;
    case 149: *out = nan ? kFold : Narrow(D(s1) - D(s2)); return true;
    case 150: *out = nan ? kFold : Narrow(D(s1) + D(s2)); return true;
    case 151: *out = IsNan(s1) ? kFold : Narrow(1.0 - D(s1)); return true;
    case 21: *out = Narrow(D(s1) - std::floor(D(s1))); return true;
    case 18:
      if (s1 == 0 || s2 == 0) {
        *out = 0;
        return true;
      }
      [[fallthrough]];
    case 52: case 183: *out = nan ? kFold : Narrow(D(s1) * D(s2)); return true;
    case 19: {  // the product's zero rule of the fold, then one rounding
      // Which of several NaNs comes out depends on the floating-point unit's operand order: not run.
      if (nan || IsNan(s3)) return false;
      const double p = D(s1) == 0.0 || D(s2) == 0.0 ? 0.0 : D(s1) * D(s2);
      *out = Narrow(D(s3) + p);
      return true;
    }
    case 184: case 185:
      if (IsNan(s1)) *out = s2;
      else if (IsNan(s2)) *out = s1;
      else return Component(op == 184 ? 22 : 24, s1, s2, s3, out);
      return true;
    case 22:
      if (IsZero(s1) && IsZero(s2)) *out = (s1 & s2 & 0x80000000u) ? 0x80000000u : 0;
      else *out = D(s1) >= D(s2) ? s1 : s2;
      return true;
    case 24:
      if (IsZero(s1) && IsZero(s2)) *out = ((s1 | s2) & 0x80000000u) ? 0x80000000u : 0;
      else *out = D(s1) < D(s2) ? s1 : s2;
      return true;
    case 35: *out = s1 == 0 ? s2 : s3; return true;
    case 36: *out = !IsNan(s1) && D(s1) >= 0.0 ? s2 : s3; return true;
    case 37: *out = !IsNan(s1) && D(s1) > 0.0 ? s2 : s3; return true;
    // The half select: source 3 when source 1 is at most 0.5, else (NaN too) source 2.
    case 152: *out = !IsNan(s1) && D(s1) <= 0.5 ? s3 : s2; return true;
    case 38: *out = !nan && D(s1) == D(s2) ? kOne : 0; return true;
    case 39: *out = !nan && D(s1) > D(s2) ? kOne : 0; return true;
    case 40: *out = !nan && D(s1) >= D(s2) ? kOne : 0; return true;
    case 41: *out = !nan && D(s1) != D(s2) ? kOne : 0; return true;
    // The tests of the float mask compares, giving the compare's mask.
    case 32: *out = !nan && D(s1) > D(s2) ? 0xFFFFFFFFu : 0; return true;
    case 33: *out = !nan && D(s1) >= D(s2) ? 0xFFFFFFFFu : 0; return true;
    case 34: *out = nan || s1 != s2 ? 0xFFFFFFFFu : 0; return true;
    case 89: *out = !nan && s1 == s2 ? 0xFFFFFFFFu : 0; return true;
    case 90: *out = !nan && D(s1) > D(s2) ? 0xFFFFFFFFu : 0; return true;
    case 91: *out = !nan && D(s1) >= D(s2) ? 0xFFFFFFFFu : 0; return true;
    case 92: *out = !nan && D(s1) != D(s2) ? 0xFFFFFFFFu : 0; return true;
    case 48: case 157: case 127: case 131: *out = s1; return true;
    case 53:
      if (IsNan(s1)) *out = kFold;
      else *out = s1 == 0 ? kOne : Narrow(std::exp2(D(s1)));
      return true;
    case 56: case 57:
      if (s1 == kOne) *out = 0;
      else if (IsNan(s1)) *out = kFold;
      else if (IsZero(s1)) *out = 0xFF800000u;  // log of zero: -infinity
      else if (s1 & 0x80000000u) *out = 0x7FC00000u;
      else *out = Narrow(std::log2(D(s1)));
      return true;
    case 60: *out = Rcp(s1, kFltMax); return true;
    case 61: *out = Rcp(s1, 0); return true;
    case 62: *out = IsNan(s1) ? kFold : IsZero(s1) ? (kInf | (s1 & 0x80000000u)) : Narrow(1.0 / D(s1)); return true;
    case 63: *out = Rsq(s1, kFltMax); return true;
    case 64: *out = Rsq(s1, 0); return true;
    case 65: *out = Rsq(s1, kInf); return true;
    case 74: case 75: {
      if (IsNan(s1)) {
        *out = kFold;
        return true;
      }
      // Where the target reads turns the angle becomes radians through a single-precision 2 pi.
      if (TrigTurns()) s1 = Narrow(D(s1) * double(6.28318548f));
      const uint32_t m = s1 & 0x7FFFFFFFu;
      const bool sine = op == 74;
      if (m == 0) *out = sine ? s1 : kOne;
      else if (m == 0x40490FDBu) *out = sine ? 0 : 0xBF800000u;
      else if (m == 0x3FC90FDBu) *out = sine ? (D(s1) > 0 ? kOne : 0xBF800000u) : 0;
      else *out = Narrow(sine ? std::sin(D(s1)) : std::cos(D(s1)));
      return true;
    }
    case 243: case 244: {  // floor(a + 0.5), floor(a) through the truncating conversion
      const double t = op == 243 ? D(s1) + 0.5 : D(s1);
      // NaN and values beyond 64 bits truncate to 0; a negative one still takes floor's step below it.
      int64_t r = std::isnan(t) || std::fabs(t) >= 9223372036854775808.0 ? 0 : int64_t(t);
      if (t < 0.0 && t != double(r)) --r;
      *out = uint32_t(uint64_t(r));
      return true;
    }
    case 245: *out = Narrow(double(int32_t(s1))); return true;  // itof
    case 246: *out = Narrow(double(s1)); return true;  // utof
    case 66:  // sqrt: a set sign bit (-0.0 too) leaves the fold's absent-value marker
      if (IsNan(s1)) *out = kFold;
      else if (s1 == kOne || s1 == 0) *out = s1;
      else if (s1 & 0x80000000u) *out = 0x7FFFFFFEu;
      else *out = Narrow(std::sqrt(D(s1)));
      return true;
    case 190: *out = B(std::ceil(F(s1))); return true;  // no fold: single precision
    // Comparisons writing 0xFFFFFFFF or 0; 187, 206 and 208 test source 1 greater than source 2.
    case 186: *out = !nan && s1 == s2 ? 0xFFFFFFFFu : 0; return true;
    case 187: *out = !nan && D(s1) > D(s2) ? 0xFFFFFFFFu : 0; return true;
    case 188: *out = !nan && D(s1) >= D(s2) ? 0xFFFFFFFFu : 0; return true;
    case 189: *out = nan || s1 != s2 ? 0xFFFFFFFFu : 0; return true;
    case 205: *out = s1 == s2 ? 0xFFFFFFFFu : 0; return true;
    case 206: *out = int32_t(s1) > int32_t(s2) ? 0xFFFFFFFFu : 0; return true;
    case 207: *out = int32_t(s1) >= int32_t(s2) ? 0xFFFFFFFFu : 0; return true;
    case 208: *out = s1 > s2 ? 0xFFFFFFFFu : 0; return true;
    case 209: *out = s1 >= s2 ? 0xFFFFFFFFu : 0; return true;
    case 210: *out = s1 != s2 ? 0xFFFFFFFFu : 0; return true;
    case 256: *out = s1 == 0 ? s2 : s3; return true;  // cmov_logical
    case 257: *out = int32_t(s1) > 0 ? s2 : s3; return true;
    case 258: *out = int32_t(s1) >= 0 ? s2 : s3; return true;
    case 195: *out = s1 & s2; return true;
    case 196: *out = s1 | s2; return true;
    case 197: *out = s1 ^ s2; return true;
    case 198: *out = ~s1; return true;
    case 253: *out = uint32_t((uint64_t(s1) * s2) >> 32); return true;
    case 199: *out = s1 + s2; return true;
    case 204: *out = s1 - s2; return true;
    case 250: case 252: *out = s1 * s2; return true;  // the low word of the product
    case 247: *out = uint32_t(int32_t(s1) >> (s2 & 31)); return true;
    case 248: *out = s1 >> (s2 & 31); return true;
    case 249: *out = s1 << (s2 & 31); return true;
    case 407: case 434: *out = s2 ? s1 / s2 : 0xFFFFFFFFu; return true;
    case 409: case 435: *out = s2 ? s1 % s2 : 0xFFFFFFFFu; return true;
    default: return false;
  }
}

// The dot products read whole sources; the zero rule keeps 0 x infinity at 0.
inline uint32_t Dot(const uint32_t* a, const uint32_t* b, int n) {
  double p[4];
  for (int c = 0; c < n; ++c) p[c] = IsZero(a[c]) || IsZero(b[c]) ? 0.0 : D(a[c]) * D(b[c]);
  return Narrow(n == 3 ? (p[2] + p[1]) + p[0] : ((p[3] + p[2]) + p[1]) + p[0]);
}

// One component of lit from its inputs x, y and w: 1.0 in x and w, x when positive in y, and in z
// y to the power w (w limited to [-128, 128]) when x and y are positive, in extended precision.
inline uint32_t Lit(uint32_t x, uint32_t y, uint32_t w, uint32_t c) {
  if (c == 0 || c == 3) return kOne;
  const bool xPositive = !IsNan(x) && F(x) > 0.0f;
  if (c == 1) return xPositive ? x : 0;
  if (!xPositive || IsNan(y) || !(F(y) > 0.0f)) return 0;
  float e = F(w);  // a NaN stays NaN
  if (e < -128.0f) e = -128.0f;
  if (e > 128.0f) e = 128.0f;
  return B(float(std::pow(2.0L, (long double)e * (std::log((long double)F(y)) / std::log(2.0L)))));
}

struct Machine {
  std::map<std::pair<int32_t, int32_t>, uint32_t[4]> regs;  // by IR register type and number
  std::string unknown;                                      // opcodes met that it cannot run
  // SSA form: a source reads its defining instruction's destination, and the components an
  // instruction with a trailing source does not write come from that source's value.
  bool followDefs = false;
  // A small buffer model for SSA runs: IR 177 stores its written components of source 1 at the
  // element source 2 names (lane x), IR 176 reads them back.
  std::map<uint32_t, uint32_t[4]> memory;
  // Buffer words by element: IR 350 stores each component whose source-1 selector is not 4 at the
  // address (source 2, x) plus component x spacing / 4; IR 439 carries the address in w.
  std::map<uint32_t, uint32_t> words;
  // Constants read through the loop counter outside SSA form (register type 62, number k): the
  // constant number that address register k stands for, filled by the caller.
  std::map<int32_t, int32_t> loopIndexBase;
  // An opcode refused only for a NaN operand (mad: which NaN comes out is the unit's choice) gives
  // kFold, for comparisons that take every NaN as one.
  bool anyNan = false;
  // When set, a fetch (descriptor flag 0.0) returns these four channels, each written component
  // taking the channel its result selector names, whatever its coordinates.
  const uint32_t* fetchTexel = nullptr;

  uint32_t* Reg(const IrOperand* op) { return regs[{op->type, op->number}]; }
  void Set(int32_t type, int32_t number, const uint32_t (&v)[4]) { std::memcpy(regs[{type, number}], v, 16); }
  const uint32_t* Get(int32_t type, int32_t number) { return regs[{type, number}]; }

  // A source whose definition derives an index from the loop counter (IR 127) reads the constant
  // register the index names: the number the address register stands for plus the counter.
  uint32_t ConstThroughCounter(const IrInst* index, uint32_t c) {
    const VirtualReg* address = index->OperandReg(0);
    const int32_t n = (address ? address->recordedNumber : 0) + int32_t(Reg(index->Operand(0))[0]);
    return regs[{kRegTypeConst, n}][c];
  }

  // The scalar unit reads sources 1 to 4 at selector positions w, x, z and y whatever the lane, as
  // the emitter encodes it; trimming leaves 4 (nothing read) in the other bytes. A lane whose own
  // byte names something keeps the lane-wise reading of the unsplit vector forms.
  static uint32_t ReadPosition(const IrInst* i, uint32_t k, uint32_t lane) {
    static constexpr uint8_t kScalarPosition[5] = {0, 3, 0, 2, 1};
    const CompileContext* c = i->context;
    if (i->Operand(k)->selector[lane] != 4 || k < 1 || k > 4 || !c || !c->InstrOpPropBits(i) ||
        c->OpUnitClass(i->Opcode()) == 11)
      return lane;
    return kScalarPosition[k];
  }

  uint32_t Read(const IrInst* i, uint32_t k, uint32_t lane) {
    const IrOperand* op = i->Operand(k);
    const uint32_t sel = op->selector[ReadPosition(i, k, lane)];
    uint32_t v;
    if (sel == 5) v = 0;
    else if (sel == 6) v = kOne;
    else if (op->type == kRegTypeLiteral ||
             (op->def && op->def->IsLiteralDef() &&
              (op->def->OperandRegType(0) == kRegTypeEnc || op->def->OperandRegType(0) == kRegTypeLiteral))) {
      // In SSA form a literal source names its definition directly, a K literal as well as an ENC
      // one (a constant register's definition is read through its register).
      auto* def = op->def ? op->def : reinterpret_cast<const IrInst*>(op->reg->defs->data[0]);
      v = reinterpret_cast<const LiteralWords*>(def->classData)->pairs[sel & 3].value;
    } else if (!followDefs && op->type == kRegTypeCounterConst && loopIndexBase.count(op->number)) {
      // Outside SSA form the read names the value register; its address register (type 45, same
      // number) holds the counter.
      v = regs[{kRegTypeConst, loopIndexBase[op->number] + int32_t(regs[{45, op->number}][0])}][sel & 3];
    } else if (followDefs && op->def && op->def->Opcode() == kIndexFromCounter) {
      v = ConstThroughCounter(op->def, sel & 3);
    } else if (followDefs && op->def) {
      v = Reg(op->def->Operand(0))[sel & 3];
    } else {
      v = Reg(op)[sel & 3];
    }
    if (i->SourceAbs(k)) v &= 0x7FFFFFFFu;
    if (i->SourceNeg(k)) v ^= 0x80000000u;
    return v;
  }

  void Step(const IrInst* i) {
    const uint32_t op = i->Opcode();
    if (op == kIrOpStartMarker || op == kIrOpEndMarker || op == kLiteralDef) return;
    uint32_t src[3][4] = {};
    for (uint32_t k = 1; k <= i->sourceCount && k <= 3; ++k)
      for (uint32_t c = 0; c < 4; ++c) src[k - 1][c] = Read(i, k, c);
    if (followDefs && (op == 176 || op == 177)) {
      uint32_t* cell = memory[src[1][0]];
      uint32_t* d = Reg(i->Operand(0));
      // A load passes its previous value through where it does not write, and clamps what it reads.
      const IrInst* previous = op == 176 ? i->TrailingSourceDef() : nullptr;
      for (uint32_t c = 0; c < 4; ++c) {
        if (i->ops[0].selector[c] != 0) {
          if (previous) d[c] = Reg(previous->Operand(0))[c];
          continue;
        }
        if (op == 177) cell[c] = src[0][c];
        else if (i->clamp) d[c] = IsNan(cell[c]) || D(cell[c]) <= 0.0 ? 0 : D(cell[c]) >= 1.0 ? kOne : cell[c];
        else d[c] = cell[c];
      }
      return;
    }
    if (followDefs && (op == 350 || op == 439)) {
      const uint32_t step = i->classData[5] / 4;
      const uint32_t address = op == 350 ? src[1][0] : src[0][3];
      for (uint32_t c = 0; c < (op == 350 ? 4u : 3u); ++c)
        if (i->Operand(1)->selector[c] != 4) words[address + c * step] = src[0][c];
      return;
    }
    uint32_t out[4];
    // The four-lane forms: lane k multiplies sources 2k + 1 and 2k + 2 at component k; 268 sums as
    // the dot products do, 269 in single precision with each step rounded, from lane w down.
    const bool fourLane = (op == 268 || op == 269) && i->sourceCount >= 8;
    if (fourLane) {
      uint32_t a[4], b[4];
      for (uint32_t k = 0; k < 4; ++k) {
        a[k] = Read(i, 2 * k + 1, k);
        b[k] = Read(i, 2 * k + 2, k);
      }
      uint32_t r = Dot(a, b, 4);
      if (op == 269) r = B(((F(a[3]) * F(b[3]) + F(a[2]) * F(b[2])) + F(a[1]) * F(b[1])) + F(a[0]) * F(b[0]));
      out[0] = out[1] = out[2] = out[3] = r;
    }
    for (uint32_t c = 0; c < 4 && !fourLane; ++c) {
      if (followDefs && op == kIrOpPhi) {  // straight-line runs take the first predecessor's value
        out[c] = src[0][c];
      } else if (op == 49) {  // one source: its x, y and w; three: the x of each
        const bool three = i->sourceCount >= 3;
        out[c] = Lit(src[0][0], three ? src[1][0] : src[0][1], three ? src[2][0] : src[0][3], c);
      } else if (op == 27 || op == 28) {
        out[c] = Dot(src[0], src[1], op == 27 ? 3 : 4);
      } else if (op == 29) {  // two products and source 3's z, as the fold sums them
        const double p0 = IsZero(src[0][0]) || IsZero(src[1][0]) ? 0.0 : D(src[0][0]) * D(src[1][0]);
        const double p1 = IsZero(src[0][1]) || IsZero(src[1][1]) ? 0.0 : D(src[0][1]) * D(src[1][1]);
        out[c] = Narrow(p0 + (p1 + D(src[2][2])));
      } else if (op == 158) {  // dp3, then source 3's w added, as the emitter writes it
        out[c] = Narrow(D(Dot(src[0], src[1], 3)) + D(src[2][3]));
      } else if (op == 240) {  // plain products
        out[c] = Narrow(((D(src[0][3]) * D(src[1][3]) + D(src[0][2]) * D(src[1][2])) + D(src[0][1]) * D(src[1][1])) +
                        D(src[0][0]) * D(src[1][0]));
      } else if (op == 261) {  // plain products, narrowed once
        out[c] = Narrow((D(src[0][1]) * D(src[1][1]) + D(src[0][0]) * D(src[1][0])) + D(src[2][2]));
      } else if (op == 241) {  // no fold: single precision, each step rounded
        out[c] = B((F(src[0][2]) * F(src[1][2]) + F(src[0][1]) * F(src[1][1])) + F(src[0][0]) * F(src[1][0]));
      } else if (fetchTexel && i->DescHas(kFb0, 0x01)) {
        const uint32_t word = i->selectorWord;  // 0 is .xxxx: every instruction starts at the identity
        out[c] = fetchTexel[(word >> (8 * c)) & 3];
      } else if (op == 157) {  // a component select takes each lane from the first source naming it
        uint32_t k = 1;
        while (k < i->sourceCount && k < 3 && i->Operand(k)->selector[c] == 4) ++k;
        out[c] = src[k - 1][c];
      } else if (!Component(op, src[0][c], src[1][c], src[2][c], &out[c])) {
        // A lane the destination does not write gives no value: whatever its sources hold there
        // (another value's register components after allocation) decides nothing.
        out[c] = 0;
        if (i->ops[0].selector[c] != 0) continue;
        if (anyNan && (IsNan(src[0][c]) || IsNan(src[1][c]) || IsNan(src[2][c]))) {
          out[c] = kFold;
          continue;
        }
        unknown += std::to_string(op) + " ";
        return;
      }
    }
    static const double kScale[7] = {0.125, 0.25, 0.5, 1, 2, 4, 8};
    if (i->outputScale >= -3 && i->outputScale <= 3 && i->outputScale)
      for (uint32_t& o : out) o = Narrow(D(o) * kScale[i->outputScale + 3]);
    if (i->clamp)
      for (uint32_t& o : out) o = IsNan(o) || D(o) <= 0.0 ? 0 : D(o) >= 1.0 ? kOne : o;
    uint32_t* d = Reg(i->Operand(0));
    // An unwritten component takes the trailing source's value (the previous value passed through);
    // in SSA mode the value is read through the trailing source's definition.
    const bool viaDef = followDefs && i->TrailingSourceDef();
    if (viaDef) {
      const uint32_t* t = Reg(i->TrailingSourceDef()->Operand(0));
      for (uint32_t c = 0; c < 4; ++c)
        if (i->ops[0].selector[c] == 1) d[c] = t[c];
    }
    uint32_t passed[4];
    const bool trailing =
        !viaDef && i->TestFlag(kInstTrailingSource) && i->sourceCount > 0 && i->Operand(i->sourceCount)->reg;
    if (trailing)
      for (uint32_t c = 0; c < 4; ++c) passed[c] = Read(i, i->sourceCount, c);
    for (uint32_t c = 0; c < 4; ++c) {
      const uint8_t mode = i->ops[0].selector[c];
      if (mode == 1 && trailing) d[c] = passed[c];
      if (mode == 0) d[c] = out[c];
      else if (mode == 2) d[c] = 0;
      else if (mode == 3) d[c] = kOne;
    }
  }

  // Whether the condition of an if header holds: IR 134 compares sources 1 and 2, IR 135 tests
  // source 1 against zero, both on lane x with the instruction's relation code.
  bool Holds(const IrInst* cond) {
    const uint32_t a = Read(cond, 1, 0), b = cond->Opcode() == 134 ? Read(cond, 2, 0) : 0;
    const bool nan = IsNan(a) || IsNan(b);
    switch (cond->classData[0]) {
      case 0: return !nan && D(a) == D(b);
      case 1: return nan || D(a) != D(b);
      case 2: return !nan && D(a) > D(b);
      case 3: return !nan && D(a) >= D(b);
      case 4: return !nan && D(a) < D(b);
      case 5: return !nan && D(a) <= D(b);
      case 6: return a == b;
      default: return a != b;
    }
  }

  // Runs the program along its edges from the entry block: an if header goes to its then block
  // when its condition holds, every other block to successor 0, so a loop runs until a BREAK
  // leaves it. An exit instruction not yet lowered (IR 271) goes on at the INLINE_FUNC_END of the
  // inlined body it leaves, IR 288 at the end of its switch case. False when the walk passes more than limit blocks or stops short of
  // the exit block.
  bool RunFlow(const ShaderGraph& g, uint32_t limit) {
    const IrBlock* b = g.entryBlock;
    for (uint32_t steps = 0; b && steps < limit; ++steps) {
      if (b->IsExit()) return true;
      const IrBlock* jump = nullptr;
      for (const IrListNode* m = b->startMarker ? b->startMarker->next : nullptr; m && m != b->endMarker && !jump;
           m = m->next) {
        auto* i = static_cast<const IrInst*>(m);
        const uint32_t op = i->Opcode();
        if (op == 271) jump = InlineEnd(b, int32_t(i->classData[0]));
        else if (op == 288) jump = CaseEnd(b);
        else if (op != 126 && op != 273 && op != 134 && op != 135) Step(i);
      }
      if (jump) {
        b = jump;
        continue;
      }
      uint32_t k = 0;
      if (b->IsIfHeader()) k = Holds(static_cast<const IfHeaderBlock*>(b)->condition) ? 0 : 1;
      b = b->successors && k < b->successors->size ? reinterpret_cast<const IrBlock*>(b->successors->data[k]) : nullptr;
    }
    return false;
  }
  // Along the edges with counted loops: a block's phis take, all at once, the sources of the
  // predecessor the walk came from; a loop header with a known count runs its body that many
  // times, its control's destination holding the counter (start, start + step, ...) that IR 127
  // derives indices from; an if header goes to its then block when its condition holds. False
  // when the walk passes more than limit blocks or stops short of the exit block.
  // A call goes on at its subroutine's entry, whose phis take the source of the call's place in
  // the caller list, and the subroutine's exit returns to the block after the call.
  bool RunCountedFlow(const ShaderGraph& g, uint32_t limit) {
    std::map<const IrBlock*, uint32_t> trips;
    std::vector<const IrBlock*> calls;
    const IrBlock* from = nullptr;
    const IrBlock* b = g.entryBlock;
    for (uint32_t steps = 0; b && steps < limit; ++steps) {
      TakePhis(b, from);
      uint32_t k = 0;
      if (b->IsLoopHeader()) {
        auto* loop = static_cast<const LoopHeaderBlock*>(b);
        uint32_t& t = trips[b];
        t = from == loop->footer ? t + 1 : 0;
        if (t >= loop->CountValue()) k = 1;
        else if (loop->control) {
          const int32_t counter = loop->StartConstant() + int32_t(t) * loop->StepConstant();
          const uint32_t v[4] = {uint32_t(counter), uint32_t(counter), uint32_t(counter), uint32_t(counter)};
          std::memcpy(Reg(loop->control->Operand(0)), v, 16);
        }
      }
      for (const IrListNode* m = b->startMarker ? b->startMarker->next : nullptr; m && m != b->endMarker; m = m->next) {
        auto* i = static_cast<const IrInst*>(m);
        const uint32_t op = i->Opcode();
        if (i->IsPhi() || !i->TestFlag(kInstLinked) || op == 126 || op == 273 || (op >= 134 && op <= 136)) continue;
        Step(i);
      }
      if (b->IsExit()) return true;
      if (b->IsCallBlock() && static_cast<const CallBlock*>(b)->callee) {
        calls.push_back(b);
        from = b;
        b = static_cast<const CallBlock*>(b)->callee;
        continue;
      }
      if (b->IsSubrExit()) {
        if (calls.empty()) return false;
        from = calls.back();
        calls.pop_back();
        b = from->successors && from->successors->size ? reinterpret_cast<const IrBlock*>(from->successors->data[0]) : nullptr;
        continue;
      }
      if (b->IsIfHeader()) k = Holds(static_cast<const IfHeaderBlock*>(b)->condition) ? 0 : 1;
      from = b;
      b = b->successors && k < b->successors->size ? reinterpret_cast<const IrBlock*>(b->successors->data[k]) : nullptr;
    }
    return false;
  }
  static int32_t CallerPosition(const IrBlock* entry, const IrBlock* call) {
    const GrowArray* callers = static_cast<const SubrEntryBlock*>(entry)->callers;
    for (uint32_t k = 0; callers && k < callers->size; ++k)
      if (reinterpret_cast<const IrBlock*>(callers->data[k]) == call) return int32_t(k);
    return -1;
  }
  // A phi whose destination is of this register type moves nothing: its sources must already have
  // written that register (a phi bound to a fixed register after the export step).
  int32_t phiInPlaceType = -1;
  void TakePhis(const IrBlock* b, const IrBlock* from) {
    const int32_t p = !from ? -1 : b->IsSubrEntry() ? CallerPosition(b, from) : b->PredecessorIndex(from);
    std::map<const IrInst*, std::array<uint32_t, 4>> values;
    for (const IrListNode* m = b->startMarker ? b->startMarker->next : nullptr; m && m != b->endMarker; m = m->next) {
      auto* phi = static_cast<const IrInst*>(m);
      if (!phi->IsPhi() || !phi->TestFlag(kInstLinked) || p < 0 || uint32_t(p) + 1 > phi->sourceCount) continue;
      if (phi->OperandRegType(0) == phiInPlaceType) continue;
      const IrInst* d = phi->SourceDef(uint32_t(p) + 1);
      if (!d) continue;
      auto& v = values[phi];
      std::memcpy(v.data(), Reg(d->Operand(0)), 16);
    }
    for (auto& [phi, v] : values) std::memcpy(Reg(phi->Operand(0)), v.data(), 16);
  }

  // A break out of an if inside a switch case (IR 288) leaves the case: the footer of the nearest
  // enclosing if of the switch's chain.
  static const IrBlock* CaseEnd(const IrBlock* from) {
    IrBlock* h = const_cast<IrBlock*>(from);
    while ((h = IrBlock::FindEnclosingHeader(h, nullptr)) && !static_cast<IfHeaderBlock*>(h)->chainByte) {
    }
    return h ? static_cast<IfHeaderBlock*>(h)->footer : nullptr;
  }
  static const IrBlock* InlineEnd(const IrBlock* from, int32_t function) {
    for (const IrListNode* n = from->next; n && n->next; n = n->next)
      if (auto* e = static_cast<const IrBlock*>(n); e->IsInlineFuncEnd() &&
                                                     int32_t(static_cast<const InlineFuncEndBlock*>(e)->callDepth) == function)
        return e;
    return nullptr;
  }

  void Run(const ShaderGraph& g) {
    for (const IrListNode* n = g.blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<const IrBlock*>(n);
      if (!b->startMarker) continue;
      for (const IrListNode* m = b->startMarker->next; m && m != b->endMarker; m = m->next)
        Step(static_cast<const IrInst*>(m));
    }
  }
};

}  // namespace ir_eval

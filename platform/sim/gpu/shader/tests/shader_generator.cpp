// The generator of shader token programs (see shader_generator.h for the rules it keeps).
#include "shader_generator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace shadergen {

namespace {

using namespace d3ds;

constexpr double kBound = 16;    // every temporary stays within [-16, 16]
// A float has 24 significant bits. A magnitude below 16 takes four of them before the binary
// point, so 19 fraction bits still fit. Once a result needs more, Norm stops calling it exact.
constexpr int kExactBits = 19;   // fraction bits a value of that size keeps exact in a float
constexpr double kAway = 0.125;  // transcendentals read values at least this far from 0

// What the generator knows of a value, over all its components.
struct Val {
  // The bounds cover all four components at once, so picking another swizzle never changes what is
  // known of a value.
  double lo = 0, hi = 0;
  // While exact holds, the value is a multiple of 2^-bits: 6 bits means steps of 1/64.
  int bits = 0;  // fraction bits of a dyadic value
  // Exact means that no rounding has entered the value, so it can decide a comparison or a branch.
  // Integral implies exact.
  bool exact = false, integral = false;
};

Val Exact(double lo, double hi, int bits) { return {lo, hi, bits, true, bits == 0}; }
// The 30 is deliberately above kExactBits, so no sum, product or join with such a value can come
// out exact.
Val Inexact(double lo, double hi) { return {lo, hi, 30, false, false}; }
// Applies the exactness rule after each operation. Three 6-bit factors need 18 bits and stay
// exact; a fourth makes 24, which is over 19, so both flags drop.
Val Norm(Val v) {
  if (v.bits > kExactBits) v.exact = false, v.integral = false;
  if (!v.exact) v.integral = false;
  return v;
}
// Covers a value that may be either a or b: the hull of the ranges, the finer step, and only those
// flags that both share.
Val Join(const Val& a, const Val& b) {
  return Norm({std::min(a.lo, b.lo), std::max(a.hi, b.hi), std::max(a.bits, b.bits), a.exact && b.exact,
               a.integral && b.integral});
}
Val Add(const Val& a, const Val& b) {
  return Norm({a.lo + b.lo, a.hi + b.hi, std::max(a.bits, b.bits), a.exact && b.exact, a.integral && b.integral});
}
Val Neg(const Val& a) { return {-a.hi, -a.lo, a.bits, a.exact, a.integral}; }
// A range that straddles zero starts at 0 afterwards: [-0.5, 0.75] becomes [0, 0.75]. One wholly
// below zero is mirrored instead.
Val AbsOf(const Val& a) {
  Val v = a;
  if (a.lo >= 0) return v;
  if (a.hi <= 0) return Neg(a);
  v.lo = 0, v.hi = std::max(-a.lo, a.hi);
  return v;
}
// With signed ranges any pair of ends can give an extreme, so all four are tried. An input in
// [0.125, 1] times a constant in [-0.5, 0.75] gives [-0.5, 0.75], and 6 + 6 = 12 fraction bits.
Val Mul(const Val& a, const Val& b) {
  const double p[4] = {a.lo * b.lo, a.lo * b.hi, a.hi * b.lo, a.hi * b.hi};
  return Norm({*std::min_element(p, p + 4), *std::max_element(p, p + 4), a.bits + b.bits, a.exact && b.exact,
               a.integral && b.integral});
}
// Stands for a sum of k terms with the same range. k has to be a positive whole number, since the
// ends are not swapped and the fraction bits are not raised.
Val Scale(const Val& a, double k) { return Norm({a.lo * k, a.hi * k, a.bits, a.exact, a.integral}); }
bool Fits(const Val& v) { return v.lo >= -kBound && v.hi <= kBound; }
// The whole range must lie on one side of zero: [0.125, 1] passes and [-1, 1] fails, although most
// of its values are far from 0.
bool AwayFromZero(const Val& v) { return v.lo >= kAway || v.hi <= -kAway; }

// A splitmix64 stream held in one word of state, so the choices do not depend on a library's
// distributions.
struct Rng {
  uint64_t s;
  uint32_t Next() {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return uint32_t((z ^ (z >> 31)) >> 16);
  }
  // For n = 0 this returns 0 without advancing the stream.
  uint32_t Below(uint32_t n) { return n ? Next() % n : 0; }
  bool Chance(uint32_t num, uint32_t den) { return Below(den) < num; }
  // Both ends are included, and lo must not exceed hi.
  int Range(int lo, int hi) { return lo + int(Below(uint32_t(hi - lo + 1))); }
};

// Copies the bit pattern, because a token stream carries float constants as raw words.
DWORD F(float f) {
  DWORD d;
  std::memcpy(&d, &f, 4);
  return d;
}
// The write mask sits at bit 16 and up; mods, such as saturate, must already be shifted into
// place.
DWORD Dst(DWORD type, DWORD n, DWORD mask, DWORD mods = 0) { return Param(type, n) | mask << 16 | mods; }
DWORD Src(DWORD type, DWORD n, DWORD swz = kIdentitySwizzle, DWORD mod = kModNone) {
  return Param(type, n) | swz << 16 | mod << 24;
}
// Repeats a two-bit component index in all four swizzle fields: k = 2 gives 0xAA, which reads z
// four times.
DWORD Replicate(unsigned k) { return k * 0x55u; }

// A source operand with what it holds.
struct Operand {
  // rel is the address register token that has to follow token in the stream when the operand is
  // relative.
  DWORD token = 0, rel = 0;
  bool hasRel = false;
  // The range after any source modifier in the token, so callers must not apply the modifier
  // again.
  Val val;
};

// Builds one program by emitting random statements while tracking the range and exactness of each
// temporary. A statement is emitted only if its result stays in bounds, and whatever decides
// control flow or discards a pixel uses exact values or constants. Run is called once per object,
// since the state it consumes is set up by the constructor.
class Generator {
 public:
  Generator(uint32_t seed, uint32_t index, const Features& f) : f_(f) {
    // The multiplier is odd, so different pairs of seed and index start from different states.
    rng_.s = (uint64_t(seed) << 32 | index) * 0x2545F4914F6CDD1Dull + 0x1234567u;
    // The four forms are 0 for vs 2.0, 1 for vs 3.0, 2 for ps 2.0 and 3 for ps 3.0. The features
    // are then cut down in the private copy f_, so later code mostly tests a flag and not the
    // profile as well.
    const uint32_t form = rng_.Below(4);
    pixel_ = form >= 2;
    three_ = form & 1;
    version_ = three_ ? 0x300 : 0x200;
    if (!three_) f_.predication = false;   // setp and predicates are 3.0 here (2.0 is the base profile)
    if (pixel_ && !three_) f_.flow = f_.loops = f_.calls = false;  // ps 2.0 has no flow control
    if (pixel_) f_.relative = false;       // no a0; aL indexes only inputs in ps 3.0
    if (!pixel_) f_.textures = false;
    const uint32_t maxTemps = three_ ? 24 : 12;
    temps_ = uint32_t(rng_.Range(3, int(maxTemps)));
    // Constants 16-31 are the compiler's for its literals (the request's free slots): no program
    // reads them. Pixel: uploaded c0-c7, definitions c8-c15; vertex: uploaded c32-c199, then the
    // definitions.
    uploadedBase_ = pixel_ ? 0 : 32;
    uploaded_ = pixel_ ? 8 : 168;
    // Eight rows follow from here: four general ones, the integer row, two for sincos and the
    // projection row. That is c8 to c15 for pixel programs and c200 to c207 for vertex programs.
    defBase_ = pixel_ ? 8 : 200;
    intRow_ = defBase_ + 4;
    sinCos_ = intRow_ + 1;
    projectRow_ = sinCos_ + 2;
    // One budget serves the whole program. Subroutines are generated first and spend from it
    // before the main body does.
    budget_ = std::max(4, int(rng_.Below(uint32_t(f_.statements) + 1)));
    if (pixel_ && !three_) budget_ = std::min(budget_, 30);  // ps 2.0: 64 arithmetic instructions
    r_.assign(temps_, Val{});
    written_.assign(temps_, false);
  }

  Program Run() {
    Program p;
    p.pixel = pixel_;
    p.version = version_;
    p.temps = temps_;
    std::vector<DWORD> head;
    head.push_back(pixel_ ? PsVersion(version_ >> 8, 0) : VsVersion(version_ >> 8, 0));
    Declarations(&head);
    // Subroutines first, so each call knows what its callee writes; sub k may call subs above k.
    const uint32_t subs = f_.calls ? rng_.Below(3) : 0;
    // Sized before any body is generated, because Callable takes the number of subroutines from
    // it.
    subWrites_.assign(subs, std::vector<bool>(temps_, false));
    std::vector<std::vector<DWORD>> subCode(subs);
    // Runs from the last subroutine to the first, so subWrites_ is already filled for every callee
    // that sub k can choose.
    for (uint32_t k = subs; k-- > 0;) {
      inSub_ = true;
      subIndex_ = k;
      code_.clear();
      std::vector<Val> saved = r_;
      // A subroutine can be called from many places, so its body may assume only that each
      // temporary is within the bound.
      WidenAll();
      const std::vector<bool> outer = written_;
      // Cleared so that written_ records this body's writes alone. Clobber adds those of its
      // callees, which makes the set stored in subWrites_ cover the whole call chain.
      std::fill(written_.begin(), written_.end(), false);
      Block(rng_.Range(2, 6));
      subWrites_[k] = written_;
      written_ = outer;
      r_ = saved;
      subCode[k] = code_;
    }
    inSub_ = false;
    // An index past the last subroutine marks the main body; the first half of the test in
    // Callable is then false.
    subIndex_ = subs;
    code_.clear();
    // Has to come before the main block: it gives every temporary a value, and sets a0 and the
    // predicate where those features are on. Subroutines rely on this too, as they run only when
    // called from the main block.
    Prologue();
    Block(rng_.Range(pixel_ && !three_ ? 4 : 6, pixel_ && !three_ ? 16 : 28));
    Epilogue();
    // Integer constants, now that the loops have chosen them.
    for (uint32_t n = 0; n < ints_.size(); ++n)
      head.insert(head.end(), {kOpDefi, Dst(kRegConstInt, n, 0xF), DWORD(ints_[n][0]), DWORD(ints_[n][1]),
                               DWORD(ints_[n][2]), 0});
    // Definitions and declarations come first, then the main body. With subroutines, a ret ends
    // the main body so that execution does not run on into the first label.
    p.tokens = head;
    p.tokens.insert(p.tokens.end(), code_.begin(), code_.end());
    if (subs) {
      p.tokens.push_back(kOpRet);
      // Labels are numbered from 1, so sub k is label k + 1 here and in Call.
      for (uint32_t k = 0; k < subs; ++k) {
        p.tokens.insert(p.tokens.end(), {kOpLabel, Src(kRegLabel, k + 1)});
        p.tokens.insert(p.tokens.end(), subCode[k].begin(), subCode[k].end());
        p.tokens.push_back(kOpRet);
      }
    }
    p.tokens.push_back(kEndToken);
    return p;
  }

 private:
  // ---- declarations and the fixed parts ----
  void Declarations(std::vector<DWORD>* h) {
    // General definitions: multiples of 1/64 in [-1, 1]; a row of small integers for mova; the
    // sincos constants of 2.0.
    for (DWORD n = 0; n < 4; ++n) {
      // Pick and Prologue describe these rows as Exact(-1, 1, 6), so a change to the range or the
      // 1/64 step must be made there as well.
      h->insert(h->end(), {kOpDef, Dst(kRegConst, defBase_ + n, 0xF)});
      for (int k = 0; k < 4; ++k) h->push_back(F(float(rng_.Range(-64, 64)) / 64.0f));
    }
    h->insert(h->end(), {kOpDef, Dst(kRegConst, intRow_, 0xF)});
    // Mova may load any component of this row, and Pick leaves room for offsets up to 3, so these
    // values must stay within [-1, 3].
    for (int k = 0; k < 4; ++k) h->push_back(F(float(rng_.Range(0, 3))));
    h->insert(h->end(), {kOpDef, Dst(kRegConst, sinCos_, 0xF), F(-1.5500992e-6f), F(-2.1701389e-5f), F(0.0026041667f),
                         F(0.00026041668f)});
    h->insert(h->end(), {kOpDef, Dst(kRegConst, sinCos_ + 1, 0xF), F(-0.020833334f), F(-0.125f), F(1.0f), F(0.5f)});
    // A projected read divides by w, which the compile may round (a reciprocal and a multiply): its
    // coordinate's w takes a factor of 1025/1024, so no quotient lands on a texel edge, where the
    // rounding alone would pick the texel.
    if (pixel_ && f_.textures)
      h->insert(h->end(), {kOpDef, Dst(kRegConst, projectRow_, 0xF), F(1.0f), F(1.0f), F(1.0f), F(1025.0f / 1024.0f)});
    inputs_ = 4;
    if (!pixel_) {
      const DWORD usage[4] = {kUsagePosition, kUsageNormal, kUsageTexCoord, kUsageColor};
      for (DWORD n = 0; n < inputs_; ++n)
        h->insert(h->end(), {kOpDcl, kParamTokenBit | usage[n], Dst(kRegInput, n, 0xF)});
      if (three_) {
        // What outputs_ counts depends on the form: registers after the position for vs 3.0, oD0
        // plus the texture coordinates for vs 2.0, and the extra colour target for pixel programs.
        outputs_ = uint32_t(rng_.Range(1, 4));
        h->insert(h->end(), {kOpDcl, kParamTokenBit | kUsagePosition, Dst(kRegOutput, 0, 0xF)});
        for (DWORD n = 1; n <= outputs_; ++n)
          h->insert(h->end(), {kOpDcl, kParamTokenBit | kUsageTexCoord | (n - 1) << 16, Dst(kRegOutput, n, 0xF)});
      } else {
        outputs_ = uint32_t(rng_.Range(1, 4));  // oD0, then oT0...
      }
    } else if (three_) {
      for (DWORD n = 0; n < inputs_; ++n)
        h->insert(h->end(), {kOpDcl, kParamTokenBit | kUsageTexCoord | n << 16, Dst(kRegInput, n, 0xF)});
      outputs_ = uint32_t(rng_.Range(0, 1));  // oC1
      // The draw above happens even when the feature is off, so switching it off does not shift
      // the choices made for the program's body.
      if (!f_.colourTargets) outputs_ = 0;
    } else {
      for (DWORD n = 0; n < inputs_; ++n) h->insert(h->end(), {kOpDcl, kParamTokenBit, Dst(kRegTexture, n, 0xF)});
      outputs_ = uint32_t(rng_.Range(0, 1));
      if (!f_.colourTargets) outputs_ = 0;
    }
    if (f_.textures)
      for (DWORD n = 0; n < 2; ++n)
        h->insert(h->end(), {kOpDcl, kParamTokenBit | kTexType2D << 27, Dst(kRegSampler, n, 0xF)});
  }

  DWORD InputType() const { return pixel_ && !three_ ? kRegTexture : kRegInput; }

  void Prologue() {
    // Writes all four components of each temporary, so no later read, partial write or predicated
    // write meets an undefined value.
    for (uint32_t t = 0; t < temps_; ++t) {
      const DWORD in = Src(InputType(), rng_.Below(inputs_), RandomSwizzle());
      // These ranges are assumptions about the data the program is run on: inputs in [0.125, 1]
      // and uploaded constants in [-0.5, 0.75], both in steps of 1/64. All later bounds rest on
      // them, and Pick repeats the same numbers.
      const Val iv = Exact(0.125, 1, 6), cv = Exact(-0.5, 0.75, 6);
      switch (rng_.Below(3)) {
        case 0: Put({kOpMov, Dst(kRegTemp, t, 0xF), in}); r_[t] = iv; break;
        case 1:
          Put({kOpMul, Dst(kRegTemp, t, 0xF), in, Src(kRegConst, uploadedBase_ + rng_.Below(uploaded_), RandomSwizzle())});
          r_[t] = Mul(iv, cv);
          break;
        default:
          Put({kOpAdd, Dst(kRegTemp, t, 0xF), in, Src(kRegConst, defBase_ + rng_.Below(4), RandomSwizzle())});
          // An input in [0.125, 1] plus a definition in [-1, 1] lies in [-0.875, 2].
          r_[t] = Add(iv, Exact(-1, 1, 6));
          break;
      }
    }
    if (!pixel_ && f_.relative) Mova();
    if (f_.predication) Setp();
  }

  // Every temporary into an output, so all of them stay live from the prologue to here.
  void Epilogue() {
    // Folds every other temporary into acc, each scaled by an uploaded constant. The ranges in r_
    // are not updated here, so nothing that consults them may be emitted after this.
    const uint32_t acc = rng_.Below(temps_);
    for (uint32_t t = 0; t < temps_; ++t)
      if (t != acc)
        Put({kOpMad, Dst(kRegTemp, acc, 0xF), Src(kRegTemp, t, RandomSwizzle()),
             Src(kRegConst, uploadedBase_ + rng_.Below(uploaded_), RandomSwizzle()), Src(kRegTemp, acc)});
    auto other = [&] { return Src(kRegTemp, rng_.Below(temps_), RandomSwizzle()); };
    if (pixel_) {
      Put({kOpMov, Dst(kRegColorOut, 0, 0xF), Src(kRegTemp, acc)});
      if (outputs_) {
        // There are at least three temporaries, so t differs from acc. The sum goes through a
        // temporary because ps 2.0 writes colour outputs only with mov.
        const uint32_t t = (acc + 1) % temps_;
        Put({kOpAdd, Dst(kRegTemp, t, 0xF), other(), other()});
        Put({kOpMov, Dst(kRegColorOut, 1, 0xF), Src(kRegTemp, t)});
      }
      return;
    }
    if (three_) {
      Put({kOpMov, Dst(kRegOutput, 0, 0xF), Src(kRegTemp, acc)});
      for (DWORD n = 1; n <= outputs_; ++n) Put({kOpAdd, Dst(kRegOutput, n, 0xF), other(), other()});
      return;
    }
    Put({kOpMov, Dst(kRegRastOut, kRastOutPosition, 0xF), Src(kRegTemp, acc)});
    Put({kOpAdd, Dst(kRegAttrOut, 0, 0xF), other(), other()});
    for (DWORD n = 1; n < outputs_; ++n) Put({kOpAdd, Dst(kRegTexCrdOut, n - 1, 0xF), other(), other()});
  }

  // ---- emission ----
  void Put(std::initializer_list<DWORD> words) { code_.insert(code_.end(), words.begin(), words.end()); }
  void Put(const std::vector<DWORD>& words) { code_.insert(code_.end(), words.begin(), words.end()); }
  static void Push(std::vector<DWORD>* w, const Operand& o) {
    w->push_back(o.token);
    if (o.hasRel) w->push_back(o.rel);
  }

  DWORD RandomSwizzle() {
    if (rng_.Chance(1, 2)) return kIdentitySwizzle;
    DWORD s = 0;
    for (unsigned k = 0; k < 4; ++k) s |= rng_.Below(4) << (2 * k);
    return s;
  }
  DWORD RandomMask() {
    if (rng_.Chance(2, 3)) return 0xF;
    // Draws from 1 to 15, so the mask is never empty.
    return 1 + rng_.Below(15);
  }

  // Joining with an inexact value also drops exactness, so afterwards no temporary can feed a
  // comparison until it is written again.
  void WidenAll() {
    for (Val& v : r_) v = Join(v, Inexact(-kBound, kBound));
  }
  // What a region (loop body, callee) wrote may hold anything in range afterwards.
  void Clobber(const std::vector<bool>& w) {
    // Marking the temporaries as written passes the region's writes on to the enclosing body's own
    // record, which a caller or an outer loop will need.
    for (uint32_t t = 0; t < temps_; ++t)
      if (w[t]) r_[t] = Inexact(-kBound, kBound), written_[t] = true;
  }

  // A subroutine counts as conditional throughout, since its call may be.
  bool Conditional() const { return ifDepth_ > 0 || loopDepth_ > 0 || inSub_; }

  // A source: a temporary, an input, a constant, or a constant through a0 or aL. `scalar` gives a
  // replicate swizzle; `exact` takes only values exact in float.
  Operand Pick(bool exact, bool scalar, bool modifiers = true) {
    // With exact set, the result is always exact: only the temporary branch can be turned down,
    // every other source is exact to 6 bits, and the modifiers keep that.
    Operand o;
    const DWORD swz = scalar ? Replicate(rng_.Below(4)) : RandomSwizzle();
    for (int tries = 0; tries < 8; ++tries) {
      const uint32_t what = rng_.Below(10);
      if (what < 5) {
        const uint32_t t = rng_.Below(temps_);
        if (exact && !r_[t].exact) continue;
        o.token = Src(kRegTemp, t, swz), o.val = r_[t];
      } else if (what < 7) {
        o.token = Src(InputType(), rng_.Below(inputs_), swz), o.val = Exact(0.125, 1, 6);
      } else if (what < 8 && f_.relative && !pixel_) {
        // c[a0.x + n] or, inside a loop of this body, c[aL + n]: within the uploaded constants.
        // a0.x lies in [-1, 3] (see Mova), aL in [0, its loop's last value].
        const bool viaLoop = !aLMax_.empty() && rng_.Chance(1, 2);
        const uint32_t below = viaLoop ? 0 : 1;
        const int reach = viaLoop ? aLMax_.back() : 3;
        // For a0 the base skips one row and leaves three above: uploaded c32 to c199 give bases 33
        // to 196, and adding -1 to 3 stays inside. For an aL that reaches 14, bases run from 32 to
        // 185, and 185 + 14 = 199.
        o.token = Src(kRegConst, uploadedBase_ + below + rng_.Below(uploaded_ - below - uint32_t(reach)), swz) |
                  kParamRelative;
        o.rel = viaLoop ? Src(kRegLoop, 0, Replicate(0)) : Src(kRegAddr, 0, Replicate(0));
        o.hasRel = true;
        o.val = Exact(-0.5, 0.75, 6);
      } else if (what < 9) {
        o.token = Src(kRegConst, uploadedBase_ + rng_.Below(uploaded_), swz), o.val = Exact(-0.5, 0.75, 6);
      } else {
        o.token = Src(kRegConst, defBase_ + rng_.Below(4), swz), o.val = Exact(-1, 1, 6);
      }
      if (modifiers && rng_.Chance(1, 6)) {
        const bool abs = f_.absolute && three_ && rng_.Chance(1, 2);
        o.token |= (abs ? kModAbs : kModNeg) << 24;
        // The range has to follow the modifier, or the bounds of the statement using this operand
        // would be wrong.
        o.val = abs ? AbsOf(o.val) : Neg(o.val);
      }
      return o;
    }
    o.token = Src(InputType(), rng_.Below(inputs_), swz), o.val = Exact(0.125, 1, 6);
    return o;
  }

  // Writes `val` to temporary t under `mask`; a partial or predicated write keeps the old value
  // in the components it leaves.
  void Written(uint32_t t, DWORD mask, Val val, bool predicated) {
    // A full, unpredicated write is the only one that can narrow a range or regain exactness.
    // After a partial one the old range still counts, because a Val speaks for all components.
    r_[t] = (mask != 0xF || predicated) ? Join(r_[t], val) : val;
    written_[t] = true;
  }

  // ---- statements ----
  void Block(int statements) {
    // The budget is charged before the statement is built, so nested blocks see what is left and
    // the recursion ends. A block may come out empty once it is used up.
    for (int s = 0; s < statements && budget_ > 0; ++s) --budget_, Statement();
  }

  void Statement() {
    const bool deep = ifDepth_ + loopDepth_ >= 4;
    const bool topLevel = !Conditional();
    // Choices are weighted, and those not allowed at this point are left out of the list. Arith is
    // always in it, so the total is never zero.
    struct Choice { int weight; void (Generator::*fn)(); };
    std::vector<Choice> c = {{12, &Generator::Arith}};
    if (f_.flow && !deep) c.push_back({2, &Generator::IfBool});
    if (f_.flow && three_ && !deep) c.push_back({2, &Generator::IfCompare});
    if (f_.predication && !deep) c.push_back({1, &Generator::IfPredicate});
    if (f_.predication) c.push_back({1, &Generator::Setp});
    // In 3.0, two loops in main and one in each of two subroutines can nest four deep through
    // calls. In 2.0 only main has loops, one deep, and the test for Call below keeps calls out of
    // them.
    const int loopLimit = inSub_ ? (three_ ? 1 : 0) : (three_ ? 2 : 1);
    if (f_.loops && !deep && loopDepth_ < loopLimit) c.push_back({2, &Generator::Loop});
    if (f_.loops && three_ && loopDepth_ > 0) c.push_back({2, &Generator::Break});
    if (f_.calls && Callable() && !(loopDepth_ > 0 && !three_)) c.push_back({2, &Generator::Call});
    if (f_.textures && topLevel) c.push_back({3, &Generator::Texture});
    if (f_.textures && three_ && !topLevel) c.push_back({1, &Generator::Texture});
    if (f_.textures && topLevel) c.push_back({1, &Generator::Kill});
    if (!pixel_ && f_.relative) c.push_back({1, &Generator::Mova});
    int total = 0;
    for (const Choice& x : c) total += x.weight;
    int pick = int(rng_.Below(uint32_t(total)));
    for (const Choice& x : c) {
      if (pick < x.weight) return (this->*x.fn)();
      pick -= x.weight;
    }
  }

  bool Callable() const {
    // vs 2.0 calls nest one deep; 3.0 up to four (main, sub 0, sub 1 here).
    if (inSub_ && !three_) return false;
    return subIndex_ + 1 < subWrites_.size() || (!inSub_ && !subWrites_.empty());
  }

  // A failed try emits nothing but does consume random draws.
  void Arith() {
    for (int tries = 0; tries < 12; ++tries)
      if (TryArith()) return;
    // Nothing fitted: a saturated move of an input always does.
    const uint32_t t = rng_.Below(temps_);
    Put({kOpMov, Dst(kRegTemp, t, 0xF, kDstSaturate), Src(InputType(), rng_.Below(inputs_))});
    Written(t, 0xF, Exact(0.125, 1, 6), false);
  }

  bool TryArith() {
    // The order matters: everything from kRcp on counts as transcendental and is skipped when that
    // feature is off, so a new operation belongs on the matching side.
    enum { kMov, kAdd, kSub, kMul, kMad, kDp3, kDp4, kMin, kMax, kAbs, kFrc, kLrp, kSlt, kSge, kCmp, kDp2Add, kCrs,
           kM4x4, kM3x3, kDst, kRcp, kRsq, kExp, kLog, kPow, kNrm, kSinCos, kCount };
    const int op = int(rng_.Below(kCount));
    const bool trans = op >= kRcp;
    if (trans && !f_.transcendentals) return false;
    if ((op == kSlt || op == kSge || op == kDst) && pixel_) return false;
    if ((op == kCmp || op == kDp2Add) && !pixel_) return false;
    const uint32_t t = rng_.Below(temps_);
    DWORD mask = RandomMask();
    DWORD sat = rng_.Chance(1, 8) ? kDstSaturate : 0;
    std::vector<DWORD> w;
    Operand a, b, c;
    Val v;
    DWORD code = 0;
    switch (op) {
      case kMov: code = kOpMov, a = Pick(false, false), v = a.val; break;
      case kAdd: case kSub:
        code = op == kAdd ? kOpAdd : kOpSub, a = Pick(false, false), b = Pick(false, false);
        v = Add(a.val, op == kAdd ? b.val : Neg(b.val));
        break;
      case kMul: code = kOpMul, a = Pick(false, false), b = Pick(false, false), v = Mul(a.val, b.val); break;
      case kMad:
        code = kOpMad, a = Pick(false, false), b = Pick(false, false), c = Pick(false, false);
        v = Add(Mul(a.val, b.val), c.val);
        break;
      case kDp3: case kDp4:
        code = op == kDp3 ? kOpDp3 : kOpDp4, a = Pick(false, false), b = Pick(false, false);
        // Each of the three or four products has the same range, so the sum is that range scaled:
        // [-0.5, 0.75] gives [-2, 3] for dp4.
        v = Scale(Mul(a.val, b.val), op == kDp3 ? 3 : 4);
        break;
      case kMin: case kMax:
        code = op == kMin ? kOpMin : kOpMax, a = Pick(false, false), b = Pick(false, false);
        v = op == kMin ? Val{std::min(a.val.lo, b.val.lo), std::min(a.val.hi, b.val.hi), 0, false, false}
                       : Val{std::max(a.val.lo, b.val.lo), std::max(a.val.hi, b.val.hi), 0, false, false};
        v.bits = std::max(a.val.bits, b.val.bits), v.exact = a.val.exact && b.val.exact;
        v.integral = a.val.integral && b.val.integral;
        break;
      case kAbs:
        if (!f_.absolute) return false;
        code = kOpAbs, a = Pick(false, false), v = AbsOf(a.val);
        break;
      case kFrc:
        // frc jumps at whole numbers: a value just under 1 gives almost 1, and 1 itself gives 0.
        // Only an exact operand makes the result independent of rounding.
        code = kOpFrc, a = Pick(true, false);
        if (!a.val.exact) return false;
        v = a.val.integral ? Exact(0, 0, 0) : Val{0, 1, a.val.bits, true, false};
        break;
      case kLrp:
        code = kOpLrp, a = Pick(false, false), b = Pick(false, false), c = Pick(false, false);
        // The two uses of a are bounded as if independent, which is wider than the truth. With a
        // in [0, 1] and b and c in [-16, 16] this gives [-32, 32], so such a lrp passes only when
        // saturated.
        v = Add(Mul(a.val, b.val), Mul(Add(Exact(1, 1, 0), Neg(a.val)), c.val));
        break;
      case kSlt: case kSge:
        // The result is a step, so the operands must be exact; otherwise a rounding difference
        // could turn 0 into 1.
        code = op == kSlt ? kOpSlt : kOpSge, a = Pick(true, false), b = Pick(true, false);
        if (!a.val.exact || !b.val.exact) return false;
        v = Exact(0, 1, 0);
        break;
      case kCmp:
        // Only the selector has to be exact. The result is one of b or c, hence the join.
        code = kOpCmp, a = Pick(true, false), b = Pick(false, false), c = Pick(false, false);
        if (!a.val.exact) return false;
        v = Join(b.val, c.val);
        break;
      case kDp2Add:
        code = kOpDp2Add, a = Pick(false, false), b = Pick(false, false), c = Pick(false, true);
        v = Add(Scale(Mul(a.val, b.val), 2), c.val);
        break;
      case kCrs: {
        code = kOpCrs, a = Pick(false, false, false), b = Pick(false, false, false);
        // Replaces only the swizzle bits, leaving the register and any relative addressing as
        // picked.
        a.token = (a.token & ~0x00FF0000u) | kIdentitySwizzle << 16;
        b.token = (b.token & ~0x00FF0000u) | kIdentitySwizzle << 16;
        const Val p = Mul(a.val, b.val);
        // Each component is the difference of two products: with products in [-0.5, 0.75] the
        // result lies in [-1.25, 1.25].
        v = Norm({p.lo - p.hi, p.hi - p.lo, p.bits, p.exact, p.integral});
        // A cross product has no w, so the mask is a non-empty subset of xyz.
        mask = 1 + rng_.Below(7);
        sat = 0;
        break;
      }
      case kM4x4: case kM3x3: {
        code = op == kM4x4 ? kOpM4x4 : kOpM3x3, a = Pick(false, false, false);
        a.token = (a.token & ~0x00FF0000u) | kIdentitySwizzle << 16;
        // The instruction reads consecutive rows from this one. Of the 8 pixel constants the first
        // row is 0 to 3, so the fourth is at most row 6.
        b.token = Src(kRegConst, uploadedBase_ + rng_.Below(uploaded_ - 4));
        b.val = Exact(-0.5, 0.75, 6);
        v = Scale(Mul(a.val, b.val), op == kM4x4 ? 4 : 3);
        mask = op == kM4x4 ? 0xF : 0x7;
        break;
      }
      case kDst:
        code = kOpDst, a = Pick(false, false), b = Pick(false, false);
        // The components of dst are 1, a product, a component of a and one of b, so the range must
        // cover all four kinds.
        v = Join(Join(Exact(1, 1, 0), Mul(a.val, b.val)), Join(a.val, b.val));
        break;
      case kRcp: case kRsq: case kExp: case kLog: {
        code = op == kRcp ? kOpRcp : op == kRsq ? kOpRsq : op == kExp ? kOpExp : kOpLog;
        a = Pick(false, true);
        const Val m = AbsOf(a.val);
        if (op == kRcp) {
          if (!AwayFromZero(a.val)) return false;
          // On one side of zero a reciprocal reverses the order of the ends: [0.125, 1] becomes
          // [1, 8].
          v = Inexact(std::min(1 / a.val.lo, 1 / a.val.hi), std::max(1 / a.val.lo, 1 / a.val.hi));
        } else if (op == kRsq || op == kLog) {
          // rsq and log work on the magnitude, so a negative operand is fine if it is far enough
          // from 0. At 0.125 rsq gives about 2.83 and log gives -3.
          if (m.lo < kAway) return false;
          v = op == kRsq ? Inexact(1 / std::sqrt(m.hi), 1 / std::sqrt(m.lo)) : Inexact(std::log2(m.lo), std::log2(m.hi));
        } else {
          // Exponents up to 4 give at most 16, which is exactly the bound.
          if (a.val.lo < -4 || a.val.hi > 4) return false;
          v = Inexact(std::exp2(a.val.lo), std::exp2(a.val.hi));
        }
        break;
      }
      case kPow: {
        code = kOpPow, a = Pick(false, true), b = Pick(false, true);
        const Val m = AbsOf(a.val);
        if (m.lo < kAway || m.hi > 4 || b.val.lo < -1 || b.val.hi > 1) return false;
        // pow is monotonic in each argument over this domain, so the extremes are at the corners.
        // The largest result is 0.125 to the power -1, which is 8.
        const double p[4] = {std::pow(m.lo, b.val.lo), std::pow(m.lo, b.val.hi), std::pow(m.hi, b.val.lo),
                             std::pow(m.hi, b.val.hi)};
        v = Inexact(*std::min_element(p, p + 4), *std::max_element(p, p + 4));
        break;
      }
      case kNrm:
        code = kOpNrm, a = Pick(false, false);
        // Keeps the vector's length well away from zero, so the division in the normalisation is
        // well defined.
        if (!AwayFromZero(a.val)) return false;
        v = Inexact(-1, 1), mask = 0x7;
        break;
      case kSinCos:
        code = kOpSinCos, a = Pick(false, true);
        if (a.val.lo < -3.14 || a.val.hi > 3.14) return false;
        // sincos writes only x and y, so the mask is 1, 2 or 3.
        v = Inexact(-1, 1), mask = 1 + rng_.Below(3), sat = 0;
        break;
      default: return false;
    }
    // Saturation is applied before the bound check, so an operation that would overflow can still
    // be used: [-32, 32] becomes [0, 1]. The join with 0 also means a saturated result never
    // passes AwayFromZero.
    if (sat) v = Join(Val{std::clamp(v.lo, 0.0, 1.0), std::clamp(v.hi, 0.0, 1.0), v.bits, v.exact, v.integral},
                      Exact(0, 0, 0));
    if (!Fits(v)) return false;
    // Predicated in 3.0 now and then.
    const bool predicated = f_.predication && rng_.Chance(1, 6);
    // Tokens go in the order the format needs: instruction, destination, predicate if there is
    // one, then the sources.
    w.push_back(code | (predicated ? kInstrPredicated : 0));
    w.push_back(Dst(kRegTemp, t, mask, sat));
    if (predicated)
      w.push_back(Src(kRegPredicate, 0, rng_.Chance(1, 2) ? kIdentitySwizzle : Replicate(rng_.Below(4)),
                      rng_.Chance(1, 3) ? kModNot : kModNone));
    Push(&w, a);
    // These operations take a single source. A new unary operation must be added here, or an empty
    // operand token would be emitted as its second source.
    if (code != kOpMov && code != kOpAbs && code != kOpFrc && code != kOpNrm && code != kOpRcp && code != kOpRsq &&
        code != kOpExp && code != kOpLog && code != kOpSinCos)
      Push(&w, b);
    if (code == kOpMad || code == kOpLrp || code == kOpCmp || code == kOpDp2Add) Push(&w, c);
    // In 2.0 sincos takes two more operands, the constant rows defined in Declarations; 3.0 takes
    // none.
    if (code == kOpSinCos && !three_) {
      w.push_back(Src(kRegConst, sinCos_));
      w.push_back(Src(kRegConst, sinCos_ + 1));
    }
    Put(w);
    Written(t, mask, v, predicated);
    return true;
  }

  // A comparison of two exact scalars.
  void Compare(DWORD op) {
    // Both sides must be exact, as a rounding difference could send the program down another path.
    const Operand a = Pick(true, true), b = Pick(true, true);
    // The comparison codes run from 1 to 6 and go into the instruction token at bit 16.
    const DWORD cmp = 1 + rng_.Below(6);
    std::vector<DWORD> w{op | cmp << 16};
    Operand x = a.val.exact ? a : Operand{Src(InputType(), 0, Replicate(rng_.Below(4))), 0, false, {}};
    Operand y = b.val.exact ? b : Operand{Src(kRegConst, uploadedBase_ + rng_.Below(uploaded_), Replicate(rng_.Below(4))), 0, false, {}};
    Push(&w, x);
    Push(&w, y);
    Put(w);
  }

  void Setp() {
    const Operand a = Pick(true, false), b = Pick(true, false);
    // All four predicate components are written at once. Their values are not tracked; a
    // predicated write is instead treated as one that may or may not happen.
    std::vector<DWORD> w{kOpSetp | (1 + rng_.Below(6)) << 16, Dst(kRegPredicate, 0, 0xF)};
    Push(&w, a.val.exact ? a : Operand{Src(InputType(), 1, RandomSwizzle()), 0, false, {}});
    Push(&w, b.val.exact ? b : Operand{Src(kRegConst, uploadedBase_ + rng_.Below(uploaded_), RandomSwizzle()), 0, false, {}});
    Put(w);
  }

  // The two arms of an if: the state after is what either left.
  void Arms() {
    // Both arms start from this state. Without an else, the path that skips the if leaves it
    // unchanged, so it is joined with the result of the first arm. written_ is not reset, so it
    // gathers the writes of both arms.
    const std::vector<Val> before = r_;
    ++ifDepth_, ++ifInLoop_;
    Block(rng_.Range(1, 4));
    if (rng_.Chance(1, 2)) {
      const std::vector<Val> first = r_;
      r_ = before;
      Put({kOpElse});
      Block(rng_.Range(1, 3));
      for (uint32_t t = 0; t < temps_; ++t) r_[t] = Join(r_[t], first[t]);
    } else {
      for (uint32_t t = 0; t < temps_; ++t) r_[t] = Join(r_[t], before[t]);
    }
    --ifDepth_, --ifInLoop_;
    Put({kOpEndIf});
  }

  void IfBool() {
    Put({kOpIf, Src(kRegConstBool, rng_.Below(4))});
    Arms();
  }
  void IfCompare() {
    Compare(kOpIfc);
    Arms();
  }
  void IfPredicate() {
    Put({kOpIf, Src(kRegPredicate, 0, Replicate(rng_.Below(4)), rng_.Chance(1, 3) ? kModNot : kModNone)});
    Arms();
  }

  // loop aL, i# or rep i#: counts 1-4, aL from 0-8 in steps of 0-2.
  void Loop() {
    const bool rep = rng_.Chance(1, 3);
    DWORD n;
    // At most four integer constants are made. Later loops may reuse a row, so a row must not
    // change once it is added.
    if (ints_.size() < 4 && (ints_.empty() || rng_.Chance(2, 3))) {
      ints_.push_back({rng_.Range(1, 4), rng_.Range(0, 8), rng_.Range(0, 2)});
      n = DWORD(ints_.size() - 1);
    } else {
      n = rng_.Below(uint32_t(ints_.size()));
    }
    if (rep) Put({kOpRep, Src(kRegConstInt, n)});
    else Put({kOpLoop, Src(kRegLoop, 0), Src(kRegConstInt, n)});
    const std::vector<Val> before = r_;
    const std::vector<bool> outer = written_;
    std::fill(written_.begin(), written_.end(), false);
    // A pass can start with whatever the previous one left, so the body may not rely on the ranges
    // from before the loop.
    WidenAll();
    ++loopDepth_;
    const int savedIfs = ifInLoop_;
    // Ifs opened outside this loop must not count, because Break needs an if inside the innermost
    // loop.
    ifInLoop_ = 0;
    // The last value aL takes: 3 trips from 5 by 2 give 5 + 2 * 2 = 9. Pick uses it to keep
    // indexed constants in range.
    if (!rep) aLMax_.push_back(ints_[n][1] + ints_[n][2] * (ints_[n][0] - 1));
    else aLMax_.push_back(aLMax_.empty() ? -1 : aLMax_.back());
    if (aLMax_.back() < 0) aLMax_.pop_back(), pushedAL_.push_back(false);
    else pushedAL_.push_back(true);
    Block(rng_.Range(1, 5));
    if (pushedAL_.back()) aLMax_.pop_back();
    pushedAL_.pop_back();
    ifInLoop_ = savedIfs;
    --loopDepth_;
    const std::vector<bool> inner = written_;
    // Temporaries the body left alone get their old ranges back; those it wrote could hold any
    // value in bounds, whichever pass or break ended the loop.
    r_ = before;
    written_ = outer;
    Clobber(inner);
    Put({rep ? kOpEndRep : kOpEndLoop});
  }

  // break inside an if of the loop, breakc on exact scalars, or breakp on the predicate.
  void Break() {
    const uint32_t form = rng_.Below(f_.predication ? 3 : 2);
    // Outside an if, a plain break would end every first pass, so that draw falls through to a
    // breakc.
    if (form == 0 && ifInLoop_ > 0) Put({kOpBreak});
    else if (form == 2) Put({kOpBreakp, Src(kRegPredicate, 0, Replicate(rng_.Below(4)))});
    else Compare(kOpBreakc);
  }

  void Call() {
    const uint32_t first = inSub_ ? subIndex_ + 1 : 0;
    // Callable has already made sure that this range is not empty. A subroutine calls only those
    // with higher numbers, so there is no recursion.
    const uint32_t k = first + rng_.Below(uint32_t(subWrites_.size()) - first);
    const uint32_t form = rng_.Below(f_.predication ? 3 : 2);
    if (form == 0) Put({kOpCall, Src(kRegLabel, k + 1)});
    else if (form == 1) Put({kOpCallNz, Src(kRegLabel, k + 1), Src(kRegConstBool, rng_.Below(4))});
    else Put({kOpCallNz, Src(kRegLabel, k + 1), Src(kRegPredicate, 0, Replicate(rng_.Below(4)))});
    // Also right for a conditional call that is not taken, since the old values lie within the
    // bound too.
    Clobber(subWrites_[k]);
  }

  // Texture reads at input coordinates (exact, so the texel chosen is the same; a projected one's w
  // scaled first, see the definitions); with implicit gradients only outside flow control.
  void Texture() {
    const uint32_t t = rng_.Below(temps_);
    const DWORD coord = Src(InputType(), rng_.Below(inputs_)), sampler = Src(kRegSampler, rng_.Below(2));
    DWORD op = kOpTex;
    // ps 2.0 has no flow control here, so this branch is reached only in 3.0.
    if (Conditional()) op = kOpTexLdl;
    else if (rng_.Chance(1, 4)) op = kOpTex | kInstrTexldProject;
    else if (rng_.Chance(1, 4)) op = kOpTex | kInstrTexldBias;
    else if (three_ && rng_.Chance(1, 4)) op = kOpTexLdl;
    if (op == (kOpTex | kInstrTexldProject)) {
      // Input registers cannot be written, so the scaled coordinate goes into t, which the read
      // then overwrites.
      Put({kOpMul, Dst(kRegTemp, t, 0xF), coord, Src(kRegConst, projectRow_)});
      Put({op, Dst(kRegTemp, t, 0xF), Src(kRegTemp, t), sampler});
    } else {
      Put({op, Dst(kRegTemp, t, 0xF), coord, sampler});
    }
    // Counts on texels in [0, 1]; filtering or format conversion may round, so the value is not
    // exact.
    Written(t, 0xF, Inexact(0, 1), false);
  }

  void Kill() {
    std::vector<uint32_t> exact;
    for (uint32_t t = 0; t < temps_; ++t)
      if (r_[t].exact) exact.push_back(t);
    // texkill tests the sign of its components, so it needs an exact value. With none at hand the
    // statement is dropped, though its share of the budget is spent.
    if (exact.empty()) return;
    Put({kOpTexKill, Dst(kRegTemp, exact[rng_.Below(uint32_t(exact.size()))], 0xF)});
  }

  // a0.x from the row of small integers, an exact integral temporary in [0, 3], or an uploaded
  // constant (in [-0.5, 0.75], so rounded to -1, 0 or 1): a float that no definition makes an
  // integer, which the compile must round itself.
  void Mova() {
    std::vector<uint32_t> ok;
    // The range covers all components, so any of the four can be picked afterwards.
    for (uint32_t t = 0; t < temps_; ++t)
      if (r_[t].integral && r_[t].lo >= 0 && r_[t].hi <= 3) ok.push_back(t);
    DWORD src;
    if (!ok.empty() && rng_.Chance(1, 2)) src = Src(kRegTemp, ok[rng_.Below(uint32_t(ok.size()))], Replicate(rng_.Below(4)));
    else if (rng_.Chance(1, 3)) src = Src(kRegConst, uploadedBase_ + rng_.Below(uploaded_), Replicate(rng_.Below(4)));
    else src = Src(kRegConst, intRow_, Replicate(rng_.Below(4)));
    Put({kOpMova, Dst(kRegAddr, 0, 0x1), src});
  }

  Features f_;
  Rng rng_{};
  bool pixel_ = false, three_ = false;
  DWORD version_ = 0x200;
  uint32_t temps_ = 0, inputs_ = 0, outputs_ = 0;
  DWORD uploadedBase_ = 0, uploaded_ = 0, defBase_ = 0, intRow_ = 0, sinCos_ = 0, projectRow_ = 0;
  std::vector<Val> r_;
  // Temporaries that the body or loop now being generated may have written, directly or through
  // calls.
  std::vector<bool> written_;
  std::vector<std::vector<bool>> subWrites_;
  std::vector<std::vector<int>> ints_;  // defi rows: count, start, step
  std::vector<int> aLMax_;              // the largest aL of each enclosing loop of this body
  // For each open loop or rep, whether it added an entry to aLMax_, so that leaving it removes
  // only its own.
  std::vector<bool> pushedAL_;
  std::vector<DWORD> code_;
  // ifInLoop_ counts only the ifs opened since the innermost loop began; ifDepth_ counts all those
  // open in this body.
  int ifDepth_ = 0, loopDepth_ = 0, ifInLoop_ = 0;
  int budget_ = 0;
  bool inSub_ = false;
  uint32_t subIndex_ = 0;
};

}  // namespace

std::string Program::Describe() const {
  return std::string(pixel ? "ps " : "vs ") + (version >= 0x300 ? "3.0" : "2.0") + ", " +
         std::to_string(tokens.size()) + " tokens, " + std::to_string(temps) + " live temporaries";
}

Program Generate(uint32_t seed, uint32_t index, const Features& features) {
  return Generator(seed, index, features).Run();
}

}  // namespace shadergen

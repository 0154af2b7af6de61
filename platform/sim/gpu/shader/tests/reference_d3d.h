// A reference evaluator of Direct3D shader tokens, vertex and pixel shaders 1.1 to 3.0: it runs
// one vertex or pixel in double precision from the shader's own tokens, independent of the
// translators, the compiler and the model. Each input register has its own vector, as the caller
// gives them; textures are read through a sampler that the caller supplies. A token it does not
// evaluate clears `ok` with the reason.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ddi/d3d_shader_tokens.h"

namespace shadertest {

// Where each output register lands in RefShader::out.
enum RefSlot : unsigned {
  // Pixel slots reuse the low numbers of the vertex slots, so a slot means something only together
  // with the kind and version of the shader that ran.
  kSlotPos = 0, kSlotFog = 1, kSlotPts = 2, kSlotD0 = 3, kSlotD1 = 4, kSlotT0 = 5,  // below 3.0: oT0-oT7 at 5-12
  kSlotO0 = 16,                                                                      // vertex 3.0: o0-o11 at 16-27
  kSlotC0 = 0, kSlotDepth = 4,                                                       // pixel: oC0-oC3, oDepth
  kSlotCount = 28,
};

// How a texture read was asked for: plain, projected, biased, at an explicit level, with gradients.
enum class RefSample { kPlain, kProject, kBias, kLod, kGrad };
using RefSampler = std::function<void(unsigned sampler, const double coord[4], RefSample how, double out[4])>;

// The caller fills the inputs, runs once, and uses the results only if `ok` is still true. Nothing
// here is reset by a run: `written`, `killed` and `steps` accumulate, so each run needs a fresh
// object. `c` has no null case, unlike `i` and `b`, and must be set if the shader reads a float
// constant it does not define.
struct RefShader {
  double v[16][4] = {};              // input registers v#: vertex inputs, pixel colours or 3.0 inputs
  double t[8][4] = {};               // pixel shaders below 3.0: texture coordinates t#
  double pos[4] = {};                // pixel shaders: the window position of the pixel centre (vPos)
  double face = 1;                   // pixel shaders: the face sign (vFace)
  const double (*c)[4] = nullptr;    // float constants c0-c255 (the shader's def overrides them)
  const int (*i)[4] = nullptr;       // integer constants i0-i15 (null: all zero)
  const bool* b = nullptr;           // bool constants b0-b15 (null: all false)
  RefSampler sample;
  double out[kSlotCount][4] = {};
  // Bit k stands for component k, which tells a written zero from a component that was left alone.
  unsigned written[kSlotCount] = {};  // components written per slot
  bool killed = false;
  bool ok = true;
  std::string why;                    // what stopped the evaluation when !ok
  unsigned long long steps = 0;       // instructions executed (declarations excluded)
  unsigned long long stepLimit = 1u << 20;
};

// Where Direct3D leaves the bits open, the comparison allows this much, by operation class.
struct RefTolerance {
  static constexpr double kArithmetic = 1e-5;   // add, mul, mad, dot products: float rounding
  static constexpr double kTranscendental = 2e-3;  // rcp, rsq, exp, log, pow, sin, cos, nrm: relative
  static constexpr double kTexel = 1e-4;        // one texel of eight-bit channels, normalised
  // A NaN matches a NaN of either sign; infinities must match in sign.
};

namespace refimpl {

using namespace d3ds;

// Tokens are kept raw and decoded at each read, because a relative address can change between two
// passes of a loop.
struct Source {
  DWORD token = 0, rel = 0;
  bool hasRel = false;
};

struct Instr {
  DWORD op = 0, token = 0;
  DWORD dst = 0, pred = 0;
  bool hasDst = false, hasPred = false, dstRel = false;
  DWORD dstRelToken = 0;
  std::vector<Source> src;
  size_t at = 0;                 // token offset
  // These are indexes into the instruction list, unlike `at`. Match fills them for if, else, loop
  // and rep; a break finds its target in the running loop's frame instead.
  size_t partner = 0, end = 0;   // if: else or endif; else: endif; loop/rep: end; break: loop end
  DWORD raw[4] = {};             // def, defi, defb
};

// Parse takes the first parameter as a destination unless the opcode is listed here. An opcode
// with sources alone must be in the list, or its first source would be lost as a destination.
// texkill is listed because it tests its register and does not write it.
inline bool HasDst(DWORD op) {
  switch (op) {
    case kOpNop: case kOpCall: case kOpCallNz: case kOpLoop: case kOpRet: case kOpEndLoop: case kOpLabel:
    case kOpRep: case kOpEndRep: case kOpIf: case kOpIfc: case kOpElse: case kOpEndIf: case kOpBreak:
    case kOpBreakc: case kOpBreakp: case kOpTexKill:
      return false;
    default:
      return true;
  }
}

// Parse cuts the tokens into `code_`, Match pairs the blocks, and Exec walks the list, handing
// value instructions to Arith, which fetches with Read and stores through Write. The first failure
// clears `ok`, and Exec stops at its next check. The object refers to the caller's tokens and
// RefShader, so both must outlive it, and it is meant for one Run, since its registers and lists
// are not cleared.
class Evaluator {
 public:
  Evaluator(const std::vector<DWORD>& tokens, RefShader* s) : t_(tokens), s_(s) {
    version_ = tokens.empty() ? 0 : VersionCode(tokens[0]);
    pixel_ = !tokens.empty() && VersionTag(tokens[0]) == kPixelVersionTag;
    // `cdef_` is the one register array declared without an initialiser.
    for (auto& row : cdef_) std::fill(row, row + 4, 0.0);
  }

  void Run() {
    if (!Parse() || !Match()) return;
    Exec(0, 0);
    if (!pixel_ || !s_->ok) return;
    if (version_ < 0x200) {  // the colour of a 1.x pixel shader is r0, saturated on its way out
      for (unsigned k = 0; k < 4; ++k) s_->out[kSlotC0][k] = std::isnan(r_[0][k]) ? 0.0 : std::clamp(r_[0][k], 0.0, 1.0);
      s_->written[kSlotC0] = 0xF;
    }
  }

 private:
  bool Fail(const std::string& why) {
    // The first reason is kept, as later failures are often its consequences. The false result
    // lets a caller fail and return in one statement.
    if (s_->ok) s_->ok = false, s_->why = why;
    return false;
  }

  bool Parse() {
    if (t_.empty()) return Fail("empty");
    size_t p = 1;
    while (p < t_.size() && t_[p] != kEndToken) {
      const DWORD tok = t_[p], op = Opcode(tok);
      // A comment's words can hold any bits, even those of an end token, so they are jumped by
      // length before anything looks at them.
      if (op == kCommentOpcode) { p += 1 + CommentLength(tok); continue; }
      if (op == kPhaseOpcode) { ++p; continue; }
      Instr in;
      in.op = op, in.token = tok, in.at = p;
      size_t q = p + 1;
      // Definitions are cut by a fixed count because their literals are raw values, not parameter
      // tokens. The scan for the parameter bit below would stop at 1.0 (0x3F800000, top bit clear)
      // yet run on through -1.0 (0xBF800000, top bit set).
      if (op == kOpDef || op == kOpDefi || op == kOpDefb) {
        const size_t n = op == kOpDefb ? 1 : 4;
        if (q + 1 + n > t_.size()) return Fail("short definition");
        in.dst = t_[q];
        for (size_t k = 0; k < n; ++k) in.raw[k] = t_[q + 1 + k];
        p = q + 1 + n;
        code_.push_back(in);
        continue;
      }
      size_t end = q;
      while (end < t_.size() && (t_[end] & kParamTokenBit)) ++end;
      // Declarations stay in the list without operands: inputs are found by register number, so
      // Exec passes over them.
      if (op == kOpDcl) { code_.push_back(in); p = end; continue; }
      // Takes one source and, from 2.0 up, the address token that follows a relative one. Below
      // 2.0 the stream has no such token, so one is made up to let Read treat both alike.
      auto take = [&](Source* s) {
        if (q >= end) return false;
        s->token = t_[q++];
        if (s->token & kParamRelative) {
          if (version_ >= 0x200 && q < end) s->rel = t_[q++], s->hasRel = true;
          else s->rel = Param(kRegAddr, 0), s->hasRel = true;  // 1.1: a0.x is implied
        }
        return true;
      };
      if (HasDst(op)) {
        if (q >= end) return Fail("no destination");
        in.hasDst = true;
        in.dst = t_[q++];
        if (in.dst & kParamRelative) {
          in.dstRel = true;
          in.dstRelToken = (version_ >= 0x200 && q < end) ? t_[q++] : Param(kRegAddr, 0);
        }
      }
      if (op == kOpTexKill && q < end) in.dst = t_[q++];
      // The predicate sits after the destination and its address token and before the sources.
      // Reading it later would make it the first source and shift the others.
      if (tok & kInstrPredicated) {
        if (q >= end) return Fail("no predicate");
        in.hasPred = true, in.pred = t_[q++];
      }
      while (q < end) {
        Source s;
        if (!take(&s)) break;
        in.src.push_back(s);
      }
      code_.push_back(in);
      p = end;
    }
    return true;
  }

  // Pairs each flow-control instruction with the one that closes it, and finds the labels: an if's
  // partner is its else or its endif, an else's and a loop's end the instruction that closes it.
  bool Match() {
    // Holds the indexes of blocks not yet closed, innermost last.
    std::vector<size_t> open;
    for (size_t k = 0; k < code_.size(); ++k) {
      Instr& in = code_[k];
      switch (in.op) {
        case kOpIf: case kOpIfc: case kOpLoop: case kOpRep: open.push_back(k); break;
        case kOpElse:
          if (open.empty() || (code_[open.back()].op != kOpIf && code_[open.back()].op != kOpIfc)) return Fail("stray else");
          code_[open.back()].partner = k;
          // The else takes the if's place on the stack, so the endif closes the else. With if at
          // 3, else at 5 and endif at 8, the if gets partner 5 and the else gets end 8: a false
          // condition goes on at 6, and a taken arm that reaches 5 goes on at 9.
          open.back() = k;
          break;
        case kOpEndIf: case kOpEndLoop: case kOpEndRep: {
          if (open.empty()) return Fail("stray end");
          Instr& o = code_[open.back()];
          const bool isIf = o.op == kOpIf || o.op == kOpIfc || o.op == kOpElse;
          if (isIf != (in.op == kOpEndIf)) return Fail("mismatched block end");
          // An if still on top here had no else, so a false condition goes straight past the
          // endif.
          if (o.op == kOpIf || o.op == kOpIfc) o.partner = k;
          o.end = k;
          open.pop_back();
          break;
        }
        case kOpLabel: labels_.push_back({RegNumber(in.src.empty() ? 0 : in.src[0].token), k}); break;
        default: break;
      }
    }
    // Exec jumps through `partner` and `end` without checking them, so an unclosed block has to be
    // refused before anything runs.
    if (!open.empty()) return Fail("unclosed block");
    return true;
  }

  // A def in the shader wins over the caller's array. An index outside 0-255, which a relative
  // address can produce, stops the evaluation.
  double Const(LONG n, unsigned k) {
    if (n < 0 || n > 255) { Fail("constant index " + std::to_string(n) + " out of range"); return 0; }
    double x = defined_[n] ? cdef_[n][k] : s_->c[n][k];
    if (pixel_ && version_ < 0x200) x = std::clamp(x, -1.0, 1.0);  // 1.x pixel constants lie in [-1, 1]
    return x;
  }
  // An index above 15 reads as zero, and so does a register with neither a defi nor a caller's
  // array. BoolConst follows the same order and gives false.
  int IntConst(DWORD n, unsigned k) {
    if (n > 15) return 0;
    if (idefined_[n]) return idef_[n][k];
    return s_->i ? s_->i[n][k] : 0;
  }
  bool BoolConst(DWORD n) {
    if (n > 15) return false;
    if (bdefined_[n]) return bdef_[n];
    return s_->b ? s_->b[n] : false;
  }

  // The lowest two swizzle bits choose the component of a0, so a .y swizzle, 0x55, gives a0_[1].
  // In a pixel shader the same register type means t#, which cannot be an address, hence the test
  // of `pixel_`.
  LONG RelOffset(DWORD rel) {
    const DWORD type = RegType(rel);
    if (type == kRegAddr && !pixel_) return a0_[SwizzleOrMask(rel) & 3];
    if (type == kRegLoop) return aL_;
    Fail("relative address through register type " + std::to_string(type));
    return 0;
  }

  // Fetches the whole register first, then swizzles, then applies the modifier to each component.
  // The separate `val` is needed because a swizzle may take any component for any place.
  void Read(const Source& s, double out[4]) {
    const DWORD t = s.token, type = RegType(t);
    LONG n = LONG(RegNumber(t));
    if (s.hasRel) n += RelOffset(s.rel);
    double val[4] = {};
    for (unsigned k = 0; k < 4; ++k) {
      switch (type) {
        case kRegTemp:
          if (n < 0 || n >= 32) { Fail("temporary out of range"); break; }
          val[k] = r_[n][k];
          break;
        case kRegInput:
          if (n < 0 || n >= 16) { Fail("input out of range"); break; }
          val[k] = s_->v[n][k];
          break;
        case kRegConst: val[k] = Const(n, k); break;
        // This bank starts at 2048, past the 256 constants the caller supplies, so a plain read
        // from it ends in Const's range failure.
        case kRegConst2: val[k] = Const(n + 2048, k); break;
        case kRegAddr:  // a0 in vertex shaders, t# in pixel shaders
          // Before 1.4, t# is a register that texture instructions write, so it is read from
          // `tex_`; from 1.4 on it is the interpolated coordinate itself.
          if (pixel_) val[k] = version_ < 0x104 ? tex_[n & 7][k] : s_->t[n & 7][k];
          else val[k] = a0_[k];
          break;
        case kRegConstInt: val[k] = IntConst(DWORD(n), k); break;
        case kRegConstBool: val[k] = BoolConst(DWORD(n)) ? 1 : 0; break;
        case kRegLoop: val[k] = aL_; break;
        case kRegPredicate: val[k] = p_[k] ? 1 : 0; break;
        case kRegMiscType:
          val[k] = n == kMiscFace ? s_->face : s_->pos[k];
          break;
        default: Fail("source register type " + std::to_string(type)); break;
      }
    }
    const DWORD sw = SwizzleOrMask(t);
    // Two bits per component, lowest first: 0x1B gives 3, 2, 1, 0, which is .wzyx.
    for (unsigned k = 0; k < 4; ++k) out[k] = val[(sw >> (2 * k)) & 3];
    for (unsigned k = 0; k < 4; ++k) {
      double& x = out[k];
      switch (SourceModifier(t)) {
        case kModNone: break;
        case kModNeg: x = -x; break;
        case kModBias: x = x - 0.5; break;
        case kModBiasNeg: x = -(x - 0.5); break;
        case kModSign: x = 2 * x - 1; break;
        case kModSignNeg: x = -(2 * x - 1); break;
        case kModComp: x = 1 - x; break;
        case kModX2: x = 2 * x; break;
        case kModX2Neg: x = -2 * x; break;
        case kModAbs: x = std::fabs(x); break;
        case kModAbsNeg: x = -std::fabs(x); break;
        case kModNot: x = x != 0 ? 0 : 1; break;
        default: Fail("source modifier " + std::to_string(SourceModifier(t))); break;
      }
    }
  }

  // The predicate has its own swizzle, so component k may be governed by another predicate
  // component. An instruction without a predicate writes all that its mask allows.
  bool PredicateLane(const Instr& in, unsigned k) {
    if (!in.hasPred) return true;
    const bool lane = p_[(SwizzleOrMask(in.pred) >> (2 * k)) & 3];
    return SourceModifier(in.pred) == kModNot ? !lane : lane;
  }

  // Each component that passes both the mask and the predicate is scaled, rounded to float,
  // saturated if asked, and then stored by register type. The others keep their old value and get
  // no `written` bit.
  void Write(const Instr& in, const double val[4]) {
    const DWORD t = in.dst, type = RegType(t);
    LONG n = LONG(RegNumber(t));
    if (in.dstRel) n += RelOffset(in.dstRelToken);
    const DWORD mask = WriteMask(t);
    const DWORD shift = ResultShift(t);
    double scale = 1;
    // The field is a signed four-bit power of two: 1 to 3 multiply by 2, 4 and 8, while 15, 14 and
    // 13 stand for -1, -2 and -3. So 15 gives 1 / (1 << 1) = 0.5 and 13 gives 0.125.
    if (shift >= 1 && shift <= 3) scale = double(1u << shift);
    else if (shift >= 13) scale = 1.0 / double(1u << (16 - shift));
    else if (shift != 0) { Fail("result shift"); return; }
    for (unsigned k = 0; k < 4; ++k) {
      if (!((mask >> k) & 1) || !PredicateLane(in, k)) continue;
      // Registers hold floats: each result is rounded once, as the hardware's are.
      double x = double(float(val[k] * scale));
      // NaN needs its own test, because std::clamp compares and would hand a NaN back unchanged.
      if (t & kDstSaturate) x = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
      auto slot = [&](unsigned sl, double v) { s_->out[sl][k] = v, s_->written[sl] |= 1u << k; };
      switch (type) {
        case kRegTemp:
          if (n < 0 || n >= 32) { Fail("temporary out of range"); return; }
          r_[n][k] = x;
          break;
        // One register type serves two files: t# in pixel shaders, stored as a value, and a0 in
        // vertex shaders, stored as an integer. For -1.5, mova gives floor(-1.0) = -1 and mov
        // gives -2.
        case kRegAddr:
          if (pixel_) { tex_[n & 7][k] = x; break; }
          // mova rounds to the nearest; a 1.1 mov to a0 takes the floor.
          a0_[k] = LONG(std::floor(in.op == kOpMova ? x + 0.5 : x));
          break;
        case kRegPredicate: p_[k] = x != 0; break;
        case kRegRastOut:
          if (n == kRastOutPosition) slot(kSlotPos, x);
          else if (n == kRastOutFog) slot(kSlotFog, x);
          else slot(kSlotPts, x);
          break;
        case kRegAttrOut:
          if (n > 1) { Fail("colour output"); return; }
          slot(kSlotD0 + n, std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0));  // vertex colours saturate
          break;
        case kRegOutput:  // oT# below 3.0, o# in 3.0
          if (version_ < 0x300) { if (n > 7) { Fail("texture output"); return; } slot(kSlotT0 + n, x); }
          else { if (n < 0 || n > 11) { Fail("output out of range"); return; } slot(kSlotO0 + n, x); }
          break;
        case kRegColorOut:
          if (n > 3) { Fail("colour target"); return; }
          slot(kSlotC0 + n, x);
          break;
        case kRegDepthOut: slot(kSlotDepth, x); break;
        default: Fail("destination register type " + std::to_string(type)); return;
      }
    }
  }

  // With a NaN on either side, not-equal is the one comparison that holds.
  bool Compare(DWORD cmp, double a, double b) {
    switch (cmp) {
      case kCmpGt: return a > b;
      case kCmpEq: return a == b;
      case kCmpGe: return a >= b;
      case kCmpLt: return a < b;
      case kCmpNe: return a != b;
      case kCmpLe: return a <= b;
      default: Fail("comparison"); return false;
    }
  }

  // A condition of if, callnz and breakp: a bool constant or a predicate component (with not).
  bool Condition(const Source& s) {
    const DWORD type = RegType(s.token);
    if (type == kRegConstBool) return BoolConst(RegNumber(s.token));
    if (type == kRegPredicate) {
      const bool v = p_[SwizzleOrMask(s.token) & 3];
      return SourceModifier(s.token) == kModNot ? !v : v;
    }
    Fail("condition register type " + std::to_string(type));
    return false;
  }

  // Projection divides x, y and z by w and leaves w, so (2, 4, 6, 2) becomes (1, 2, 3, 2). The
  // callback still receives kProject and must not divide again. For the bias and explicit-level
  // forms, w passes through untouched.
  void Sample(unsigned sampler, const double coord[4], RefSample how, double out[4]) {
    if (!s_->sample) { Fail("no sampler"); return; }
    double c[4] = {coord[0], coord[1], coord[2], coord[3]};
    if (how == RefSample::kProject)
      for (unsigned k = 0; k < 3; ++k) c[k] /= coord[3];
    s_->sample(sampler, c, how, out);
  }

  // On failure the result is one past the last instruction, and the caller checks `ok` before it
  // uses it.
  size_t FindLabel(DWORD label) {
    for (auto& [n, at] : labels_)
      if (n == label) return at;
    Fail("no label " + std::to_string(label));
    return code_.size();
  }

  // One running loop or rep: `start` is the first instruction of the body, `end` the closing one,
  // and `left` counts the passes still to run, the current one included. `savedAL` is the
  // enclosing loop's aL, restored on leaving; a rep has `loop` false and does not touch aL.
  struct Frame { size_t start, end; int left, step; LONG savedAL; bool loop; };

  // Runs from instruction `pc` until a ret at this call depth or the end.
  void Exec(size_t pc, unsigned depth) {
    // Each shader call is a recursive call of Exec, so this bound also stops a subroutine that
    // calls itself.
    if (depth > 16) { Fail("calls nested deeper than 16"); return; }
    // Frames below this count belong to the callers: a break may not leave them, and a ret drops
    // those above.
    const size_t framesAtEntry = frames_.size();
    while (pc < code_.size() && s_->ok) {
      const Instr& in = code_[pc];
      if (in.op != kOpDcl && in.op != kOpDef && in.op != kOpDefi && in.op != kOpDefb && in.op != kOpLabel)
        if (++s_->steps > s_->stepLimit) { Fail("step limit"); return; }
      size_t next = pc + 1;
      double a[4] = {}, b[4] = {}, c[4] = {}, res[4] = {};
      auto src = [&](size_t n, double* out) {
        if (n >= in.src.size()) { Fail("missing source"); return; }
        Read(in.src[n], out);
      };
      switch (in.op) {
        case kOpNop: case kOpDcl: case kOpEndIf: break;
        case kOpDef: {
          const DWORD n = RegNumber(in.dst);
          if (n > 255) { Fail("definition"); break; }
          // The literal is the bit pattern of a float, so it is copied and then widened, which is
          // exact.
          for (unsigned k = 0; k < 4; ++k) { float f; std::memcpy(&f, &in.raw[k], 4); cdef_[n][k] = f; }
          defined_[n] = true;
          break;
        }
        case kOpDefi: {
          const DWORD n = RegNumber(in.dst) & 15;
          for (unsigned k = 0; k < 4; ++k) idef_[n][k] = int(LONG(in.raw[k]));
          idefined_[n] = true;
          break;
        }
        case kOpDefb: bdef_[RegNumber(in.dst) & 15] = in.raw[0] != 0, bdefined_[RegNumber(in.dst) & 15] = true; break;
        case kOpLabel:
          if (depth == 0) return;  // the main program ends at the first label
          break;
        case kOpRet:
          // A ret from inside a loop leaves that loop's frames behind. Cutting back to the count
          // at entry lets the caller's loop end find its own frame, and the min keeps the resize
          // from adding frames.
          frames_.resize(std::min(frames_.size(), framesAtEntry));
          return;
        case kOpCall: case kOpCallNz: {
          if (in.src.empty()) { Fail("call"); break; }
          if (in.op == kOpCallNz && (in.src.size() < 2 || !Condition(in.src[1]))) break;
          const size_t at = FindLabel(RegNumber(in.src[0].token));
          if (!s_->ok) break;
          // Starts just after the label. When the ret comes, this Exec goes on with the
          // instruction after the call.
          Exec(at + 1, depth + 1);
          break;
        }
        case kOpIf: case kOpIfc: {
          bool cond;
          if (in.op == kOpIf) {
            if (in.src.empty()) { Fail("if"); break; }
            cond = Condition(in.src[0]);
          } else {
            src(0, a), src(1, b);
            cond = Compare(InstrComparison(in.token), a[0], b[0]);
          }
          if (!cond) next = in.partner + 1;  // past the else, or past the endif
          break;
        }
        case kOpElse: next = in.end + 1; break;  // the taken arm ends here
        case kOpLoop: case kOpRep: {
          // A loop names aL first and its integer constant second, while a rep has the constant
          // alone. In that constant x is the pass count, y the first aL and z the step.
          const Source& is = in.src[in.op == kOpLoop ? 1 : 0];
          const DWORD n = RegNumber(is.token);
          // The frame takes the old aL before the next lines overwrite it. With (3, 0, 2) the body
          // runs with aL at 0, 2 and 4.
          Frame f{pc + 1, in.end, IntConst(n, 0), IntConst(n, 2), aL_, in.op == kOpLoop};
          // A count of zero or less skips the body with no frame pushed and aL unchanged.
          if (f.left <= 0) { next = in.end + 1; break; }
          if (f.loop) aL_ = IntConst(n, 1);
          frames_.push_back(f);
          break;
        }
        case kOpEndLoop: case kOpEndRep: {
          if (frames_.empty()) { Fail("loop end"); break; }
          Frame& f = frames_.back();
          // The count drops before the test. Starting from 3, it reaches 2 and 1 and jumps back
          // each time, then reaches 0 and leaves.
          if (--f.left > 0) {
            if (f.loop) aL_ += f.step;
            next = f.start;
          } else {
            if (f.loop) aL_ = f.savedAL;
            frames_.pop_back();
          }
          break;
        }
        case kOpBreak: case kOpBreakc: case kOpBreakp: {
          bool go = true;
          if (in.op == kOpBreakc) src(0, a), src(1, b), go = Compare(InstrComparison(in.token), a[0], b[0]);
          if (in.op == kOpBreakp) go = !in.src.empty() && Condition(in.src[0]);
          if (!go) break;
          if (frames_.size() <= framesAtEntry) { Fail("break outside a loop"); break; }
          // A copy, because the pop below destroys the frame while its `end` is still needed. An
          // if pushes no frame, so a break from within one needs no further unwinding.
          const Frame f = frames_.back();
          if (f.loop) aL_ = f.savedAL;
          frames_.pop_back();
          next = f.end + 1;
          break;
        }
        case kOpTexKill: {
          Source s{in.dst, 0, false};
          // The register was encoded as a destination, whose mask lies where a source has its
          // swizzle. Read as it stands, a full mask 0x0F would select .wwxx, so the identity
          // swizzle replaces it.
          s.token = (s.token & ~0x00FF0000u) | (kIdentitySwizzle << 16);
          Read(s, a);
          const unsigned n = version_ < 0x200 ? 3 : 4;  // 1.x tests x, y and z
          // The test is strictly below zero, so zero and NaN do not kill. A killed pixel keeps
          // running and its outputs are still written.
          for (unsigned k = 0; k < n; ++k) s_->killed |= a[k] < 0;
          break;
        }
        default: Arith(in, a, b, c, res); break;
      }
      pc = next;
    }
    // A subroutine leaves through the ret case; getting here with `ok` set means that it ran off
    // the end of the program.
    if (depth > 0 && s_->ok) Fail("subroutine without ret");
  }

  // Works out all four components of `res` and leaves the choice of components to Write. `res`
  // arrives zeroed, so components an operation does not set, such as w of crs or z and w of
  // sincos, are written as 0 if the mask names them.
  void Arith(const Instr& in, double* a, double* b, double* c, double* res) {
    auto src = [&](size_t n, double* out) {
      if (n >= in.src.size()) { Fail("missing source"); return; }
      Read(in.src[n], out);
    };
    const DWORD op = in.op;
    auto all = [&](double x) { for (unsigned k = 0; k < 4; ++k) res[k] = x; };
    switch (op) {
      case kOpMov: case kOpMova: case kOpAbs: case kOpFrc: case kOpSgn:
        src(0, a);
        for (unsigned k = 0; k < 4; ++k)
          res[k] = op == kOpAbs ? std::fabs(a[k]) : op == kOpFrc ? a[k] - std::floor(a[k])
                 : op == kOpSgn ? double((a[k] > 0) - (a[k] < 0)) : a[k];
        break;
      case kOpAdd: case kOpSub: case kOpMul: case kOpMin: case kOpMax: case kOpSlt: case kOpSge:
        src(0, a), src(1, b);
        for (unsigned k = 0; k < 4; ++k) {
          switch (op) {
            case kOpAdd: res[k] = a[k] + b[k]; break;
            case kOpSub: res[k] = a[k] - b[k]; break;
            case kOpMul: res[k] = a[k] * b[k]; break;
            // Written as comparisons so that the NaN case is fixed: if either operand is NaN, both
            // min and max give the second one.
            case kOpMin: res[k] = a[k] < b[k] ? a[k] : b[k]; break;
            case kOpMax: res[k] = a[k] >= b[k] ? a[k] : b[k]; break;
            case kOpSlt: res[k] = a[k] < b[k] ? 1 : 0; break;
            default: res[k] = a[k] >= b[k] ? 1 : 0; break;
          }
        }
        break;
      case kOpMad: case kOpLrp: case kOpCmp: case kOpCnd:
        src(0, a), src(1, b), src(2, c);
        for (unsigned k = 0; k < 4; ++k) {
          switch (op) {
            case kOpMad: res[k] = a[k] * b[k] + c[k]; break;
            case kOpLrp: res[k] = a[k] * b[k] + (1 - a[k]) * c[k]; break;
            // cmp takes the second source at zero, negative zero included, while cnd below needs
            // strictly more than 0.5. A NaN selects the third source in both.
            case kOpCmp: res[k] = a[k] >= 0 ? b[k] : c[k]; break;
            default: res[k] = a[k] > 0.5 ? b[k] : c[k]; break;
          }
        }
        break;
      case kOpDp3: case kOpDp4:
        src(0, a), src(1, b);
        all(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + (op == kOpDp4 ? a[3] * b[3] : 0.0));
        break;
      case kOpDp2Add:
        src(0, a), src(1, b), src(2, c);
        all(a[0] * b[0] + a[1] * b[1] + c[0]);
        break;
      // Scalar operations read the fourth component after the swizzle. A replicate swizzle such as
      // .x puts the same value in all four places, so this is the chosen component, and a source
      // without one gives w.
      case kOpRcp: src(0, a); all(1.0 / a[3]); break;
      case kOpRsq: src(0, a); all(1.0 / std::sqrt(std::fabs(a[3]))); break;
      case kOpExp: src(0, a); all(std::exp2(a[3])); break;
      case kOpLog: src(0, a); all(std::log2(std::fabs(a[3]))); break;
      case kOpExpp:
        src(0, a);
        if (version_ >= 0x200) { all(std::exp2(a[3])); break; }
        // Below 2.0 the result has separate parts: for w = 2.5 they are 4, 0.5, about 5.657 and 1.
        res[0] = std::exp2(std::floor(a[3])), res[1] = a[3] - std::floor(a[3]), res[2] = std::exp2(a[3]), res[3] = 1;
        break;
      case kOpLogp: {
        src(0, a);
        const double x = std::fabs(a[3]);
        if (version_ >= 0x200) { all(std::log2(x)); break; }
        // Zero is set apart because the general path would divide 0 by exp2 of minus infinity,
        // which is 0 / 0. For x = 10 that path gives exponent 3, mantissa 10 / 8 = 1.25, the full
        // logarithm of about 3.32, and 1.
        if (x == 0) { res[0] = res[2] = -HUGE_VAL, res[1] = 1, res[3] = 1; break; }
        const double e = std::floor(std::log2(x));
        res[0] = e, res[1] = x / std::exp2(e), res[2] = std::log2(x), res[3] = 1;
        break;
      }
      case kOpPow: src(0, a), src(1, b); all(std::pow(std::fabs(a[3]), b[3])); break;
      case kOpLit: {
        src(0, a);
        const double power = std::clamp(a[3], -128.0, 128.0);
        res[0] = 1, res[1] = 0, res[2] = 0, res[3] = 1;
        if (a[0] > 0) {
          res[1] = a[0];
          // The specular term needs both x and y above zero; otherwise it stays 0, even when the
          // power is 0.
          if (a[1] > 0) res[2] = std::pow(a[1], power);
        }
        break;
      }
      case kOpDst:
        src(0, a), src(1, b);
        res[0] = 1, res[1] = a[1] * b[1], res[2] = a[2], res[3] = b[3];
        break;
      case kOpCrs:
        src(0, a), src(1, b);
        res[0] = a[1] * b[2] - a[2] * b[1], res[1] = a[2] * b[0] - a[0] * b[2], res[2] = a[0] * b[1] - a[1] * b[0];
        break;
      case kOpNrm: {
        src(0, a);
        // The length comes from x, y and z, but the loop below scales w by the same factor.
        const double inv = 1.0 / std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        for (unsigned k = 0; k < 4; ++k) res[k] = a[k] * inv;
        break;
      }
      case kOpSinCos:
        src(0, a);
        res[0] = std::cos(a[3]), res[1] = std::sin(a[3]);
        break;
      case kOpM4x4: case kOpM4x3: case kOpM3x4: case kOpM3x3: case kOpM3x2: {
        src(0, a);
        if (in.src.size() < 2) { Fail("matrix"); return; }
        // The first digit of the name is the number of components in each dot product, the second
        // the number of rows: m4x3 makes three four-component products.
        const unsigned cols = (op == kOpM4x4 || op == kOpM4x3) ? 4 : 3;
        const unsigned rows = op == kOpM4x4 || op == kOpM3x4 ? 4 : op == kOpM3x2 ? 2 : 3;
        Source row = in.src[1];
        for (unsigned j = 0; j < rows; ++j) {
          double m[4];
          Read(row, m);
          double sum = 0;
          for (unsigned k = 0; k < cols; ++k) sum += a[k] * m[k];
          res[j] = sum;
          // Steps the register number in the low eleven bits and keeps the swizzle, modifier and
          // relative address, so a matrix at c4 is read from c4, c5 and on. `row` is a copy, so
          // the instruction is unchanged when a loop runs it again.
          row.token = (row.token & ~0x7FFu) | ((RegNumber(row.token) + 1) & 0x7FF);
        }
        break;
      }
      case kOpSetp: {
        src(0, a), src(1, b);
        for (unsigned k = 0; k < 4; ++k) res[k] = Compare(InstrComparison(in.token), a[k], b[k]) ? 1 : 0;
        break;
      }
      case kOpTexCoord:
        if (version_ >= 0x104) { src(0, a); for (unsigned k = 0; k < 4; ++k) res[k] = a[k]; res[3] = 1; break; }
        // Before 1.4 the instruction has no source: the destination's own number picks the
        // coordinate, clamped to [0, 1].
        for (unsigned k = 0; k < 4; ++k) res[k] = std::clamp(s_->t[RegNumber(in.dst) & 7][k], 0.0, 1.0);
        res[3] = 1;
        break;
      case kOpTex: case kOpTexLdl: case kOpTexLdd: {
        if (pixel_ && version_ < 0x104) {  // tex t#: stage # at texture coordinate #
          Sample(RegNumber(in.dst), s_->t[RegNumber(in.dst) & 7], RefSample::kPlain, res);
          break;
        }
        src(0, a);
        if (pixel_ && version_ < 0x200) {  // 1.4 texld r#, t#: stage # of the destination
          Sample(RegNumber(in.dst), a, RefSample::kPlain, res);
          break;
        }
        if (in.src.size() < 2) { Fail("texture read"); return; }
        // The explicit-level and gradient reads have opcodes of their own; projection and bias are
        // flags in the token of the plain read.
        const RefSample how = op == kOpTexLdl ? RefSample::kLod : op == kOpTexLdd ? RefSample::kGrad
                            : (in.token & kInstrTexldProject) ? RefSample::kProject
                            : (in.token & kInstrTexldBias) ? RefSample::kBias : RefSample::kPlain;
        Sample(RegNumber(in.src[1].token), a, how, res);
        break;
      }
      default:
        Fail("opcode " + std::to_string(op));
        return;
    }
    // The one place where results are stored. After a failure nothing is written, so a
    // half-computed value does not reach a register.
    if (s_->ok) Write(in, res);
  }

  const std::vector<DWORD>& t_;
  RefShader* s_;
  DWORD version_ = 0;
  bool pixel_ = false;
  std::vector<Instr> code_;
  std::vector<std::pair<DWORD, size_t>> labels_;
  std::vector<Frame> frames_;
  double r_[32][4] = {}, tex_[8][4] = {}, cdef_[256][4];
  bool defined_[256] = {};
  int idef_[16][4] = {};
  bool idefined_[16] = {}, bdef_[16] = {}, bdefined_[16] = {};
  bool p_[4] = {};
  LONG a0_[4] = {}, aL_ = 0;
};

}  // namespace refimpl

// Does not clear `s` first, so the caller passes a newly made one with its inputs set.
inline void RunReference(const std::vector<DWORD>& tokens, RefShader* s) {
  refimpl::Evaluator(tokens, s).Run();
}

// The vertex form the first corpus checks use: every input register holds `in`; o0 is the
// position, o1 the first colour.
struct RefVertex {
  double in[4];
  const double (*c)[4];
  double out[8][4] = {};
  bool ok = true;
  unsigned long long steps = 0;
};

// Needs at least the version token, which is read again after the run. It fills out[0] and out[1]
// and leaves the other rows as they were.
inline void RunReferenceVs(const std::vector<DWORD>& tokens, RefVertex* v) {
  RefShader s;
  for (auto& reg : s.v) std::memcpy(reg, v->in, sizeof reg);
  s.c = v->c;
  RunReference(tokens, &s);
  v->ok = s.ok;
  v->steps = s.steps;
  // In 3.0 the outputs are plain o# registers, so o0 and o1 are taken by position whatever the
  // shader declares them to be; below that, position and first colour have registers of their own.
  const bool three = d3ds::VersionCode(tokens[0]) >= 0x300;
  for (unsigned k = 0; k < 4; ++k) {
    v->out[0][k] = three ? s.out[kSlotO0][k] : s.out[kSlotPos][k];
    v->out[1][k] = three ? s.out[kSlotO0 + 1][k] : s.out[kSlotD0][k];
  }
}

}  // namespace shadertest

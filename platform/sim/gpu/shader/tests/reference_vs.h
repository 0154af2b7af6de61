// A reference evaluator of vertex-shader tokens for the subset the generated corpus shaders use:
// arithmetic, dot products and matrix forms, compare branches, counted loops and repeats with
// the loop counter, relative constants. It runs one vertex in double precision from the shader's
// own tokens, independent of the compiler and of the model.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ddi/d3d_shader_tokens.h"

namespace shadertest {

// Interprets a vertex shader's token stream for a single vertex and leaves the results in the same
// struct that supplied the inputs. The caller fills in the input vector and the constant array;
// the evaluator then walks the tokens with its own registers, address values and stacks for calls,
// loops and branches. Operands are decoded through one shared reader and results stored through
// one shared writer. Anything unsupported clears ok, which ends the walk, so outputs mean
// something only while ok is still true.
struct RefVertex {
  double in[4];                 // every input register holds this vector
  const double (*c)[4];         // float constants, overridden by the shader's own definitions
  double out[8][4] = {};        // o0..o7
  bool ok = true;               // false when the shader uses something outside the subset
  unsigned long long steps = 0; // instructions executed (declarations excluded)
};

// Neither ok nor steps is reset here, so start from a fresh RefVertex: with ok already false, no
// instruction runs.
inline void RunReferenceVs(const std::vector<DWORD>& tokens, RefVertex* v) {
  using namespace d3ds;
  double r[32][4] = {}, cdef[256][4];
  bool defined[256] = {};
  int idef[16][4] = {};
  double aL = 0;
  LONG a0[4] = {};
  std::vector<size_t> calls;
  // A constant defined in the shader hides the caller's value. Other indices, relative ones
  // included, go straight to v->c, so that array must cover them.
  auto getC = [&](LONG n, unsigned k) { return (n >= 0 && n < 256 && defined[n]) ? cdef[n][k] : v->c[n][k]; };
  // start is the first token of the body, and left counts the passes still owed, including the
  // current one.
  struct Frame { size_t start; int left; int step; double savedAL; bool loop; };
  std::vector<Frame> loops;
  std::vector<bool> ifs;  // true: this arm runs
  auto running = [&] { return std::all_of(ifs.begin(), ifs.end(), [](bool b) { return b; }); };
  // Token 0 is the version, so instructions begin at 1.
  size_t p = 1;
  // Advances q past the operand and its relative-address token, if present, so calls must follow
  // the token order of the operands.
  auto src = [&](size_t* q, double out[4]) {
    const DWORD t = tokens[(*q)++];
    const DWORD type = RegType(t);
    LONG n = LONG(RegNumber(t));
    if (t & kParamRelative) {
      // Shader model 1.1 has no relative-address token: a0.x is implied.
      const bool implied = (tokens[0] & 0xFFFF) < 0x200;
      const DWORD rel = implied ? 0 : tokens[(*q)++];
      if (implied || RegType(rel) == kRegAddr) n += a0[implied ? 0 : (SwizzleOrMask(rel) & 3)];
      else if (RegType(rel) == kRegLoop) n += LONG(aL);
      else v->ok = false;
    }
    double val[4];
    for (unsigned k = 0; k < 4; ++k) {
      if (type == kRegTemp) val[k] = r[n][k];
      else if (type == kRegInput) val[k] = v->in[k];
      else if (type == kRegConst) val[k] = getC(n, k);
      else if (type == kRegLoop) val[k] = aL;
      else v->ok = false, val[k] = 0;
    }
    const DWORD sw = SwizzleOrMask(t);
    // Each output component picks its source with two bits. 0xE4 gives x, y, z, w in order; 0x00
    // copies x to all four.
    for (unsigned k = 0; k < 4; ++k) out[k] = val[(sw >> (2 * k)) & 3];
    if (SourceModifier(t) == 1)
      for (unsigned k = 0; k < 4; ++k) out[k] = -out[k];
    else if (SourceModifier(t) != 0)
      v->ok = false;
  };
  auto dst = [&](DWORD t, const double val[4]) {
    const DWORD type = RegType(t), n = RegNumber(t), mask = WriteMask(t);
    for (unsigned k = 0; k < 4; ++k) {
      if (!((mask >> k) & 1)) continue;
      double x = val[k];
      if (t & kDstSaturate) x = std::clamp(x, 0.0, 1.0);
      if (type == kRegTemp) r[n][k] = x;
      else if (type == kRegOutput && n < 8) v->out[n][k] = x;
      else if (type == kRegRastOut && n == 0) v->out[0][k] = x;  // oPos
      else if (type == kRegAttrOut && n < 2) v->out[1 + n][k] = std::clamp(x, 0.0, 1.0);  // oD0, oD1: colours saturate
      else if (type == kRegAddr) a0[k] = LONG(std::floor(x + 0.5));
      else v->ok = false;
    }
  };
  while (p < tokens.size() && v->ok) {
    const DWORD ins = tokens[p];
    if (ins == kEndToken) break;
    const DWORD op = Opcode(ins);
    // Parameter tokens carry the parameter bit; the constant definitions carry four raw words.
    size_t next = p + 1;
    // Raw words can't be scanned for the parameter bit: 1.0f is 0x3F800000, with the top bit
    // clear, and would end the scan early. Six tokens are the instruction, the register and four
    // values.
    if (op == kOpDef || op == kOpDefi) next = p + 6;
    else
      while (next < tokens.size() && (tokens[next] & kParamTokenBit)) ++next;
    size_t q = p + 1;
    const bool run = running();
    // Counts each visit, so loop bodies add up per pass, and instructions in an arm that isn't
    // running count too.
    if (op != kOpDcl && op != kOpDef && op != kOpDefi) ++v->steps;
    double a[4], b[4], c[4], res[4];
    switch (op) {
      case kOpDcl: break;
      case kOpDef:
        for (unsigned k = 0; k < 4; ++k) {
          float f;
          // The token holds the float's bit pattern, so it is copied, not converted as an integer.
          std::memcpy(&f, &tokens[p + 2 + k], 4);
          cdef[RegNumber(tokens[p + 1])][k] = f;
        }
        defined[RegNumber(tokens[p + 1])] = true;
        break;
      case kOpDefi:
        for (unsigned k = 0; k < 4; ++k) idef[RegNumber(tokens[p + 1]) & 15][k] = int(tokens[p + 2 + k]);
        break;
      case kOpMov: case kOpAdd: case kOpMul: case kOpMad: case kOpDp3: case kOpDp4: case kOpMin: case kOpMax: {
        if (!run) break;
        const DWORD d = tokens[q++];
        src(&q, a);
        if (op != kOpMov) src(&q, b);
        if (op == kOpMad) src(&q, c);
        for (unsigned k = 0; k < 4; ++k) {
          switch (op) {
            case kOpMov: res[k] = a[k]; break;
            case kOpAdd: res[k] = a[k] + b[k]; break;
            case kOpMul: res[k] = a[k] * b[k]; break;
            case kOpMad: res[k] = a[k] * b[k] + c[k]; break;
            case kOpMin: res[k] = std::min(a[k], b[k]); break;
            case kOpMax: res[k] = std::max(a[k], b[k]); break;
            // Dot products give every component the same scalar; the write mask then selects which
            // are kept.
            default: res[k] = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + (op == kOpDp4 ? a[3] * b[3] : 0.0); break;
          }
        }
        // Written only after all sources are read, so a destination may also be a source.
        dst(d, res);
        break;
      }
      case kOpMova: {
        if (!run) break;
        const DWORD d = tokens[q++];
        src(&q, a);
        dst(d, a);
        break;
      }
      case kOpRsq: {
        if (!run) break;
        const DWORD d = tokens[q++];
        src(&q, a);
        // Takes w after the swizzle, which a replicating swizzle makes equal to the chosen
        // component. -4 gives 0.5, and zero gives infinity.
        for (unsigned k = 0; k < 4; ++k) res[k] = 1.0 / std::sqrt(std::fabs(a[3]));
        dst(d, res);
        break;
      }
      case kOpCall: {
        const DWORD label = RegNumber(tokens[p + 1]);
        size_t at = 1;
        while (at < tokens.size() && !(Opcode(tokens[at]) == kOpLabel && RegNumber(tokens[at + 1]) == label)) ++at;
        // Nine calls can be nested; a tenth, or a label that isn't found, ends the evaluation.
        if (at >= tokens.size() || calls.size() > 8) {
          v->ok = false;
          break;
        }
        calls.push_back(next);
        // Skips the label instruction and its operand. The continue keeps p from being overwritten
        // by next.
        p = at + 2;
        continue;
      }
      case kOpRet:
        if (calls.empty()) return;  // the end of the main program
        p = calls.back();
        calls.pop_back();
        continue;
      case kOpLabel: break;
      case kOpM4x4: case kOpM4x3: {
        if (!run) break;
        const DWORD d = tokens[q++];
        src(&q, a);
        const DWORD m = tokens[q];
        // Only the register number is used, as the first of consecutive rows: with base 4, m4x4
        // reads c4 to c7 and m4x3 reads c4 to c6.
        LONG base = LONG(RegNumber(m));
        if (m & kParamRelative) {
          const DWORD rel = tokens[q + 1];
          base += RegType(rel) == kRegAddr ? a0[SwizzleOrMask(rel) & 3] : LONG(aL);
        }
        for (unsigned row = 0; row < 4; ++row) {
          if (op == kOpM4x3 && row == 3) {
            res[row] = 0;
            break;
          }
          double s = 0;
          for (unsigned k = 0; k < 4; ++k) s += a[k] * getC(base + LONG(row), k);
          res[row] = s;
        }
        dst(d, res);
        break;
      }
      case kOpIfc: {
        src(&q, a);
        src(&q, b);
        bool t = false;
        switch (InstrComparison(ins)) {
          case kCmpGt: t = a[0] > b[0]; break;
          case kCmpEq: t = a[0] == b[0]; break;
          case kCmpGe: t = a[0] >= b[0]; break;
          case kCmpLt: t = a[0] < b[0]; break;
          case kCmpNe: t = a[0] != b[0]; break;
          case kCmpLe: t = a[0] <= b[0]; break;
          default: v->ok = false;
        }
        // Pushed even inside an arm that isn't running, so that the matching else and endif find
        // their own entry.
        ifs.push_back(t);
        break;
      }
      // Flips the innermost entry only; a false outer entry still keeps both arms from running.
      case kOpElse: ifs.back() = !ifs.back(); break;
      case kOpEndIf: ifs.pop_back(); break;
      case kOpLoop: case kOpRep: {
        const DWORD it = tokens[op == kOpLoop ? p + 2 : p + 1];
        const int* iv = idef[RegNumber(it) & 15];
        // The integer constant holds count, initial aL and step. aL must be saved here, before the
        // next line replaces it. With 3, 2, 2 the body sees aL as 2, 4, 6, and then the saved
        // value returns.
        Frame f{next, run ? iv[0] : 0, iv[2], aL, op == kOpLoop};
        if (op == kOpLoop) aL = iv[1];
        loops.push_back(f);
        if (f.left <= 0) v->ok = false;  // the corpus loops all run
        break;
      }
      case kOpEndLoop: case kOpEndRep: {
        Frame& f = loops.back();
        // The test comes after the body, so a count of 1 runs it once and falls through.
        if (--f.left > 0) {
          if (f.loop) aL += f.step;
          p = f.start;
          continue;
        }
        if (f.loop) aL = f.savedAL;
        loops.pop_back();
        break;
      }
      default: v->ok = false; break;
    }
    p = next;
  }
}

}  // namespace shadertest

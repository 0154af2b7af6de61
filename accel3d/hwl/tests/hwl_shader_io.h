// Shaders whose compiled programs' records the layers turn into hardware words, and what those
// words must carry by the shaders' own tokens: vertex shaders that write position, two colours, fog
// and texture coordinates out of their declared order, with the semantics of their output ids; pixel
// shaders below 3.0 that read colours and texture coordinates, with the semantics of their input
// controls. And shaders with loops and calls, whose programs need a branch stack, with a reader of
// the context registers a buffer writes, to see what reaches the registers.
#pragma once
#include <map>
#include <set>
#include <vector>

#include "shader_asm.h"
#include "win/types.h"

namespace hwlvo {
using namespace asmt;

// 2.0: oT3, oD1, oFog, oT0.xy, oD0 and oPos, in that order.
inline std::vector<DWORD> Vs20Outputs() {
  return Asm(VsVersion(2, 0))(kOpDcl, {Dcl(0), D(v(0))})(kOpMov, {D(oT(3)), S(v(0))})(kOpMov, {D(oD(1)), S(v(0))})(
             kOpMov, {D(oFog, "x"), S(v(0), "y")})(kOpMov, {D(oT(0), "xy"), S(v(0))})(kOpMov, {D(oD(0)), S(v(0))})(
             kOpMov, {D(oPos), S(v(0))})
      .End();
}
// 3.0: the declarations name TEXCOORD3, COLOR1, FOG (o3.x beside TEXCOORD2 in o3.yz), TEXCOORD0.xy
// and COLOR0, written from the last register to the first.
inline std::vector<DWORD> Vs30Outputs() {
  return Asm(VsVersion(3, 0))(kOpDcl, {Dcl(0), D(v(0))})(kOpDcl, {Dcl(0), D(o(0))})(kOpDcl, {Dcl(5, 3), D(o(1))})(
             kOpDcl, {Dcl(10, 1), D(o(2))})(kOpDcl, {Dcl(11), D(o(3), "x")})(kOpDcl, {Dcl(5, 2), D(o(3), "yz")})(
             kOpDcl, {Dcl(5, 0), D(o(4), "xy")})(kOpDcl, {Dcl(10, 0), D(o(5))})(kOpMov, {D(o(5)), S(v(0))})(
             kOpMov, {D(o(4), "xy"), S(v(0))})(kOpMov, {D(o(3), "xyz"), S(v(0))})(kOpMov, {D(o(2)), S(v(0))})(
             kOpMov, {D(o(1)), S(v(0))})(kOpMov, {D(o(0)), S(v(0))})
      .End();
}

// Semantic byte (usage | index << 4) to the components that carry it.
using Semantics = std::map<unsigned, unsigned>;

// From the tokens: below 3.0 each written colour and texture coordinate register on the components
// written, and the fog, a scalar that its export repeats in every component; from 3.0 each declared
// output but the position, on the components declared and written.
inline Semantics Written(const std::vector<DWORD>& t) {
  const bool three = (t[0] & 0xFFFF) >= 0x300;
  std::map<unsigned, std::vector<std::pair<unsigned, unsigned>>> declared;  // o# -> (semantic, mask)
  std::map<unsigned, unsigned> writes;                                       // o# -> mask
  Semantics s;
  // The shaders hold only declarations and moves: two parameter tokens each.
  for (size_t p = 1; p + 2 < t.size() && t[p] != 0xFFFF; p += 3) {
    const DWORD op = t[p] & 0xFFFF;
    const DWORD dst = t[p + (op == kOpDcl ? 2 : 1)];
    const DWORD type = ((dst >> 28) & 7) | ((dst >> 8) & 0x18), number = dst & 0x7FF, mask = (dst >> 16) & 0xF;
    if (op == kOpDcl && type == kRegOutput) {
      const DWORD usage = t[p + 1] & 0xF, index = (t[p + 1] >> 16) & 0xF;
      if (usage != 0) declared[number].push_back({usage | index << 4, mask});
    } else if (op != kOpDcl && three && type == kRegOutput) {
      writes[number] |= mask;
    } else if (op != kOpDcl && type == kRegAttrOut) {
      s[10 | number << 4] |= mask;
    } else if (op != kOpDcl && type == kRegTexCrdOut) {
      s[5 | number << 4] |= mask;
    } else if (op != kOpDcl && type == kRegRastOut && number == 1) {
      s[11] = 0xF;
    }
  }
  for (const auto& [reg, list] : declared)
    for (const auto& [semantic, mask] : list)
      if (mask & writes[reg]) s[semantic] |= mask & writes[reg];
  return s;
}

// From the ten output-id words: each semantic byte with the components it sits on.
inline Semantics Carried(const ULONG* ids) {
  Semantics s;
  for (unsigned k = 0; k < 10; ++k)
    for (unsigned c = 0; c < 4; ++c) {
      const unsigned b = (ids[k] >> (8 * c)) & 0xFF;
      if (b != 0xFF) s[b] |= 1u << c;
    }
  return s;
}

// The parameter exports the output-id words name.
inline unsigned Exports(const ULONG* ids) {
  unsigned n = 0;
  for (unsigned k = 0; k < 10; ++k) n += ids[k] != 0xFFFFFFFFu;
  return n;
}

// 2.0: v1, t3, t0 and v0 read in that order; 1.1: v1, the sample of t2 and v0.
inline std::vector<DWORD> Ps20Inputs() {
  return Asm(PsVersion(2, 0))(kOpDcl, {Dcl(0), D(v(0))})(kOpDcl, {Dcl(0), D(v(1))})(kOpDcl, {Dcl(0), D(t(3))})(
             kOpDcl, {Dcl(0), D(t(0))})(kOpAdd, {D(r(0)), S(v(1)), S(t(3))})(kOpAdd, {D(r(0)), S(r(0)), S(t(0))})(
             kOpAdd, {D(r(0)), S(r(0)), S(v(0))})(kOpMov, {D(oC(0)), S(r(0))})
      .End();
}
inline std::vector<DWORD> Ps11Inputs() {
  return Asm(PsVersion(1, 1))(kOpTex, {D(t(2))})(kOpAdd, {D(r(0)), S(v(1)), S(t(2))})(
             kOpAdd, {D(r(0)), S(r(0)), S(v(0))})
      .End();
}

// The semantic bytes of the colours and texture coordinates a pixel shader below 3.0 reads: colour
// n gives 10 | n << 4, texture coordinate n 5 | n << 4. The shaders hold declarations, samples of a
// texture register (one parameter token) and additions and moves.
inline std::multiset<unsigned> Read(const std::vector<DWORD>& t) {
  std::set<unsigned> s;
  auto take = [&](DWORD reg) {
    const DWORD type = ((reg >> 28) & 7) | ((reg >> 8) & 0x18), number = reg & 0x7FF;
    if (type == kRegInput) s.insert(10 | number << 4);
    if (type == kRegTexture) s.insert(5 | number << 4);
  };
  for (size_t p = 1; p < t.size() && t[p] != 0xFFFF;) {
    const DWORD op = t[p] & 0xFFFF;
    const size_t params = op == kOpTex ? 1 : op == kOpAdd ? 3 : 2;
    if (op == kOpTex) take(t[p + 1]);
    if (op == kOpAdd || op == kOpMov)
      for (size_t k = 2; k <= params; ++k) take(t[p + k]);
    p += 1 + params;
  }
  return {s.begin(), s.end()};
}

// The semantic bytes of the input controls a program has (the low six bits of its input word).
inline std::multiset<unsigned> Controlled(ULONG inputWord, const ULONG* controls) {
  std::multiset<unsigned> s;
  for (ULONG i = 0; i < (inputWord & 0x3F); ++i) s.insert(controls[i] & 0xFF);
  return s;
}

// 2.0: a counted loop that calls a subroutine, which branches on a boolean constant.
inline std::vector<DWORD> Vs20LoopsAndCalls() {
  return Asm(VsVersion(2, 0))(kOpDefi, {D(i(0)), 3, 0, 1, 0})(kOpDcl, {Dcl(0), D(v(0))})(kOpMov, {D(r(0)), S(v(0))})(
             kOpLoop, {S(aL), S(i(0))})(kOpCall, {S(l(1))})(kOpEndLoop)(kOpMov, {D(oPos), S(r(0))})(kOpRet)(
             kOpLabel, {S(l(1))})(kOpIf, {S(b(0))})(kOpAdd, {D(r(0)), S(r(0)), S(c(1))})(kOpEndIf)(kOpRet)
      .End();
}
// 3.0: the same flow in a pixel shader, writing its colour; the branch compares an interpolated
// coordinate, so it does not fold away.
inline std::vector<DWORD> Ps30LoopsAndCalls() {
  return Asm(PsVersion(3, 0))(kOpDefi, {D(i(0)), 4, 0, 1, 0})(kOpDcl, {Dcl(5), D(v(0), "x")})(
             kOpMov, {D(r(0)), S(c(0))})(kOpLoop, {S(aL), S(i(0))})(kOpCall, {S(l(1))})(kOpEndLoop)(
             kOpMov, {D(oC(0)), S(r(0))})(kOpRet)(kOpLabel, {S(l(1))})(kOpIfc | kCmpGt << 16, {S(v(0), "x"), S(c(2), "x")})(
             kOpMul, {D(r(0)), S(r(0)), S(c(1))})(kOpEndIf)(kOpRet)
      .End();
}
// 3.0: loops and calls around a branch on a boolean constant only.
inline std::vector<DWORD> Ps30StaticLoopsAndCalls() {
  return Asm(PsVersion(3, 0))(kOpDefi, {D(i(0)), 4, 0, 1, 0})(kOpMov, {D(r(0)), S(c(0))})(kOpLoop, {S(aL), S(i(0))})(
             kOpCall, {S(l(1))})(kOpEndLoop)(kOpMov, {D(oC(0)), S(r(0))})(kOpRet)(kOpLabel, {S(l(1))})(
             kOpIf, {S(b(0))})(kOpMul, {D(r(0)), S(r(0)), S(c(1))})(kOpEndIf)(kOpRet)
      .End();
}

// The last value each context register took in the type-3 packets from `from` to `to`; type-2
// fillers are passed over.
inline std::map<ULONG, ULONG> ContextRegs(const ULONG* from, const ULONG* to, ULONG setContextReg) {
  std::map<ULONG, ULONG> regs;
  for (const ULONG* p = from; p && p < to;) {
    if (p[0] == 0x80000000) {
      ++p;
      continue;
    }
    if (p[0] >> 30 != 3) break;
    const ULONG n = ((p[0] >> 16) & 0x3FFF) + 1;
    if (((p[0] >> 8) & 0xFF) == setContextReg)
      for (ULONG k = 1; k < n; ++k) regs[p[1] + k - 1] = p[1 + k];
    p += n + 1;
  }
  return regs;
}

}  // namespace hwlvo

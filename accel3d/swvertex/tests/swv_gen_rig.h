// The opcode generators' harness: a short IL program (decoded instructions, literals naming known constants)
// compiled between the routine's entry, a fetch of v0-v2 from stream 0 and o0's write to output stream 0,
// then run over one group of four lanes. Lanes are 32-bit words, so integer and double tests read and write
// them as they are; float helpers sit on top.
#pragma once
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "swv_frame_rig.h"
#include "swvertex/swv_opgen.h"
#include "swvertex/swv_parse.h"

namespace swvtest {

inline DWORD Bits(float f) {
  DWORD u;
  memcpy(&u, &f, 4);
  return u;
}
inline float Float(DWORD u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}
const float kInf = std::numeric_limits<float>::infinity(), kNaN = std::numeric_limits<float>::quiet_NaN();

// Register words and swizzles of the test programs.
inline DWORD V(DWORD n) { return ulSwvIlReg(SWV_RT_INPUT, n); }
inline DWORD C(DWORD n) { return ulSwvIlReg(SWV_RT_FLOAT, n); }
inline DWORD R(DWORD n) { return ulSwvIlReg(SWV_RT_TEMP, n); }
inline DWORD O(DWORD n) { return ulSwvIlReg(SWV_RT_OUTPUT, n); }
// Selectors x, y, z, w (0-3, 4 reads 0.0, 5 reads 1.0) and negate bits per component.
constexpr DWORD Swz(DWORD x, DWORD y, DWORD z, DWORD w, DWORD neg = 0) {
  DWORD s = x << 2 | y << 6 | z << 10 | w << 14;
  for (DWORD c = 0; c < 4; ++c)
    if (neg & (1u << c)) s |= 1u << (5 + 4 * c);
  return s;
}
constexpr DWORD kXyzw = Swz(0, 1, 2, 3);
// Write codes per component, 2 bits each (1 compute, 2 zero, 3 one).
constexpr DWORD Codes(DWORD x, DWORD y, DWORD z, DWORD w) { return x | y << 2 | z << 4 | w << 6; }
constexpr DWORD kAll = Codes(1, 1, 1, 1);

struct Il {
  SwvIlInstr in;
  Il(DWORD op, DWORD dest = O(0), DWORD codes = kAll, DWORD control = 0) {
    vSwvInitDefaultInstr(&in);
    in.aulWord[0] = dest;
    in.aulWord[1] = codes | op << 10;
    in.aulWord[2] = control;
  }
  Il& src(DWORD k, DWORD reg, DWORD swizzle = kXyzw) {
    DWORD* s = pSwvIlSource(in, k);
    s[0] = reg;
    s[1] = swizzle;
    s[2] = s[3] = 0;
    return *this;
  }
  operator const SwvIlInstr&() const { return in; }
};

class GenRig : public FrameRig {
 protected:
  static constexpr DWORD kInputs = 3;
  static constexpr DWORD kSentinel = 0x7F7F7F7F;

  void SetUp() override {
    FrameRig::SetUp();
    for (auto& r : in)
      for (auto& c : r)
        for (DWORD& l : c) l = 0;
  }
  // Component c of input v<reg> in the four lanes.
  void Input(DWORD reg, DWORD c, const DWORD (&lanes)[4]) { memcpy(in[reg][c], lanes, sizeof lanes); }
  void Input(DWORD reg, DWORD c, const float (&lanes)[4]) {
    for (DWORD l = 0; l < 4; ++l) in[reg][c][l] = Bits(lanes[l]);
  }
  // Every component of v<reg> in every lane.
  void Splat(DWORD reg, float x, float y, float z, float w) {
    const float v[4] = {x, y, z, w};
    for (DWORD c = 0; c < 4; ++c)
      for (DWORD l = 0; l < 4; ++l) in[reg][c][l] = Bits(v[c]);
  }
  // The double d in lane l of the component pair (lo, lo + 1) of v<reg>.
  void InputDouble(DWORD reg, DWORD lo, DWORD l, double d) {
    DWORD w[2];
    memcpy(w, &d, 8);
    in[reg][lo][l] = w[0];
    in[reg][lo + 1][l] = w[1];
  }
  double OutDouble(DWORD lo, DWORD l) const {
    const DWORD w[2] = {out[l][lo], out[l][lo + 1]};
    double d;
    memcpy(&d, w, 8);
    return d;
  }
  // Float constant c<n>; a literal makes its value known to the compiler as well.
  void Const(DWORD n, float x, float y, float z, float w, bool bLiteral = false) {
    const float v[4] = {x, y, z, w};
    for (DWORD c = 0; c < 4; ++c) memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_FLOAT, n, c)), &v[c], 4);
    if (!bLiteral) return;
    literals.push_back(C(n));
    for (float f : v) literals.push_back(Bits(f));
  }

  // Compiles the program between entry, fetch, o0's write and the loop end: the emitter's status.
  DWORD Compile(const std::vector<SwvIlInstr>& program) {
    EXPECT_EQ(dSwvEmitterInit(0, &e, &ir, literals.empty() ? nullptr : literals.data(),
                              static_cast<DWORD>(literals.size() / 5), nullptr, nullptr, 0),
              SWV_OK);
    vSwvRegAllocReset(&ra);
    rec->ops.apSlot[SWV_CG_MODE] = reinterpret_cast<void*>(static_cast<uintptr_t>(SWV_CG_MODE_FILLED));
    e.alCfState[SWV_CF_FUNCTION_LABEL] = SWV_LABEL_MAIN;
    Prologue();
    FetchInputs();
    if (beforeBody) beforeBody();
    const DWORD first = ulSwvIrCount(&ir);
    const DWORD status = dSwvGenerateInstructions(rec, program.data(), static_cast<DWORD>(program.size()));
    body.assign(pSwvIrAt(&ir, first), pSwvIrAt(&ir, ulSwvIrCount(&ir)));
    if (status != SWV_EMIT_READY) return status;
    if (afterBody) afterBody();
    WriteOutput0();
    LoopEnd();
    fn = FrameRig::Build();
    return e.ulStatus;
  }
  // Compiles and runs one group; o0 of each lane comes back in out[lane][component].
  void Run(const std::vector<SwvIlInstr>& program) {
    ASSERT_EQ(Compile(program), SWV_EMIT_READY);
    for (DWORD c = 0; c < 4; ++c) {
      const DWORD sentinel[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
      memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_OUTPUT, 0, c)), sentinel, 16);
    }
    memset(out, 0, sizeof out);
    Set<const void*>(0x000, in);
    Set<void*>(0x0C0, out);
    Set<DWORD>(0x100, 16);
    FrameRig::Run(fn, 4);
    if (GetParam().caps == kSse) {
      const std::vector<std::string> bad = Sse2Lines();
      EXPECT_TRUE(bad.empty()) << "SSE2 at the SSE level: " << bad[0];
    }
  }
  float Out(DWORD l, DWORD c) const { return Float(out[l][c]); }
  // IR rows of the program's own code with this opcode.
  DWORD Count(DWORD opcode) const {
    DWORD n = 0;
    for (const SwvIrInstr& i : body) n += i.usOpcode == opcode;
    return n;
  }
  // The routine's instructions that need SSE2, as the disassembler reads them.
  std::vector<std::string> Sse2Lines() {
    std::vector<std::string> bad;
    for (const std::string& line : Disassembly())
      if (NeedsSse2(line)) bad.push_back(line);
    return bad;
  }
  void Strict(bool bOn) {
    ctx->ulModeFlags = bOn ? ctx->ulModeFlags | SWV_MODE_STRICT_SPECIALS : ctx->ulModeFlags & ~SWV_MODE_STRICT_SPECIALS;
  }

  alignas(16) DWORD in[kInputs][4][4];
  alignas(16) DWORD out[4][4];
  std::vector<DWORD> literals;
  std::vector<SwvIrInstr> body;
  Routine fn = nullptr;
  // Raw code around the program's own (not part of body).
  std::function<void()> beforeBody, afterBody;

 private:
  // v0-v2 of one group from stream 0, structure of arrays, 64 bytes a register.
  void FetchInputs() {
    dSwvEmit(&e, SWV_X86_MOV, Ptr(2), Mem(6, 0));
    for (DWORD r = 0; r < kInputs; ++r)
      for (DWORD c = 0; c < 4; ++c) {
        dSwvEmit(&e, SWV_X86_MOVUPS, Xmm(0), Mem(2, static_cast<LONG>(64 * r + 16 * c)));
        dSwvEmit(&e, SWV_X86_MOVAPS, Mem(3, Key(ulSwvIlReg(SWV_RT_INPUT, r, c))), Xmm(0));
      }
    vSwvEmitImm(&e, SWV_X86_ADD_IMM, Mem(6, 0), 64 * kInputs, 0);
  }
};

}  // namespace swvtest

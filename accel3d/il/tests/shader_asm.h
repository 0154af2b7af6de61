// Test helpers: a small assembler of Direct3D shader tokens, and a disassembler that turns IL into one
// readable line per instruction, so that a mismatch shows which instruction differs.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ddi/d3d_shader_tokens.h"
#include "eng/eng.h"
#include "il/il_tokens.h"
#include "il/il_translate.h"

namespace asmt {

using namespace d3ds;

// The register helpers below only pair a type with a number; D and S turn the pair into a
// parameter token, so one R can serve as destination in one place and source in another.
struct R {
  DWORD type;
  DWORD n;
};
inline R r(DWORD n) { return {kRegTemp, n}; }
inline R v(DWORD n) { return {kRegInput, n}; }
inline R c(DWORD n) { return {kRegConst, n}; }
inline R i(DWORD n) { return {kRegConstInt, n}; }
inline R b(DWORD n) { return {kRegConstBool, n}; }
inline R t(DWORD n) { return {kRegTexture, n}; }
inline R s(DWORD n) { return {kRegSampler, n}; }
inline R l(DWORD n) { return {kRegLabel, n}; }
inline R o(DWORD n) { return {kRegOutput, n}; }
inline R oT(DWORD n) { return {kRegTexCrdOut, n}; }
inline R oD(DWORD n) { return {kRegAttrOut, n}; }
inline R oC(DWORD n) { return {kRegColorOut, n}; }
// oPos, oFog and oPts share one register type and differ only by number: 0, 1 and 2.
inline const R a0{kRegAddr, 0}, aL{kRegLoop, 0}, p0{kRegPredicate, 0}, oPos{kRegRastOut, 0}, oFog{kRegRastOut, 1},
    oPts{kRegRastOut, 2}, oDepth{kRegDepthOut, 0}, vPos{kRegMiscType, 0}, vFace{kRegMiscType, 1};

// Gives the component number 0 to 3; 'w', 'a' and every character not listed give 3.
inline DWORD Comp(char ch) {
  switch (ch) {
    case 'x': case 'r': return 0;
    case 'y': case 'g': return 1;
    case 'z': case 'b': return 2;
    default: return 3;
  }
}

// Destination: a write mask such as "xy", with saturate and result-shift bits ORed in `mods`.
inline DWORD D(R reg, const char* mask = "xyzw", DWORD mods = 0) {
  DWORD m = 0;
  // Letters set bits, so their order and repeats do not matter: "xz" gives 1 | 4 = 5, and an empty
  // mask writes nothing.
  for (const char* p = mask; *p; ++p) m |= 1u << Comp(*p);
  return Param(reg.type, reg.n) | m << 16 | mods;
}
// Source: a swizzle of one to four components (the last repeats) and a source modifier.
inline DWORD S(R reg, const char* swz = "xyzw", DWORD mod = kModNone) {
  size_t len = strlen(swz);
  DWORD sw = 0;
  // Two bits per component, x lowest: "xy" reads as x, y, y, y and gives 0x54. The string needs at
  // least one character, since len - 1 picks the one to repeat.
  for (size_t k = 0; k < 4; ++k) sw |= Comp(swz[k < len ? k : len - 1]) << (2 * k);
  return Param(reg.type, reg.n) | sw << 16 | mod << 24;
}
// Sets the flag alone; where the shader version wants an address register token, the caller passes
// it as the next parameter.
inline DWORD Rel(DWORD token) { return token | kParamRelative; }
constexpr DWORD kSat = kDstSaturate;
constexpr DWORD kPred = kInstrPredicated;

// The float's bit pattern, not its converted value: 1.0f gives 0x3F800000.
inline DWORD F(float f) {
  DWORD d;
  memcpy(&d, &f, 4);
  return d;
}

// Builds a token stream: version token, instructions, end token.
class Asm {
 public:
  explicit Asm(DWORD version) { w_.push_back(version); }
  // The instruction word is stored as given; no length is worked out from the parameters.
  Asm& operator()(DWORD instr, std::initializer_list<DWORD> params = {}) {
    w_.push_back(instr);
    w_.insert(w_.end(), params.begin(), params.end());
    return *this;
  }
  Asm& Raw(std::initializer_list<DWORD> words) {
    w_.insert(w_.end(), words.begin(), words.end());
    return *this;
  }
  // Works on a copy, so the builder can be extended and ended again.
  std::vector<DWORD> End() {
    std::vector<DWORD> out = w_;
    out.push_back(kEndToken);
    return out;
  }
  std::vector<DWORD> NoEnd() const { return w_; }

 private:
  std::vector<DWORD> w_;
};

// The index sits from bit 16 up: usage 5 with index 1 gives 0x10005 plus the token bit.
inline DWORD Dcl(DWORD usage, DWORD index = 0) { return kParamTokenBit | usage | index << 16; }
inline DWORD DclSampler(DWORD texType) { return kParamTokenBit | texType << 27; }

// ---- IL disassembly ----
inline std::string RegName(DWORD type) {
  switch (type) {
    case il::kRegConstBool: return "b";
    case il::kRegConstFloat: return "c";
    case il::kRegConstInt: return "i";
    case il::kRegAddr: return "a";
    case il::kRegTemp: return "r";
    case il::kRegVertex: return "v";
    case il::kRegVOutput: return "o";
    case il::kRegPsInput: return "in";
    case il::kRegSprite: return "sprite";
    case il::kRegPos: return "pos";
    case il::kRegFog: return "fog";
    case il::kRegTexCoord: return "tc";
    case il::kRegPriColor: return "pri";
    case il::kRegSecColor: return "sec";
    case il::kRegFace: return "face";
    case il::kRegWinCoord: return "wpos";
    case il::kRegPColor: return "pcol";
    case il::kRegDepth: return "depth";
    case il::kRegCoverage: return "cov";
    case il::kRegLiteral: return "lit";
    case il::kRegPointSize: return "psize";
    default: return "type" + std::to_string(type);
  }
}

inline std::string Hex(DWORD v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

// One IL program as lines: "opcode[/control][+modetoken] operands... #trailing". An operand reads
// "r4", with "(modifier)" in hex when a modifier token follows and "[relative]" for a relative token.
inline std::vector<std::string> Disassemble(const DWORD* p, ULONG count, bool* pOk = nullptr) {
  std::vector<std::string> lines;
  // Decoding starts behind the two leading words, which are not checked; a shorter stream fails at
  // once.
  ULONG k = 2;
  bool ok = count >= 2;
  // Every read past the first word of an instruction goes through here. At the end of the stream
  // it clears ok and leaves the output unset, so callers must test the result before using it.
  auto take = [&](DWORD* out) {
    if (k >= count) {
      ok = false;
      return false;
    }
    *out = p[k++];
    return true;
  };
  // The modifier word comes before the relative word, and reading them in the other order would
  // swap their meaning. A temp flagged as signed prints its low 16 bits as negative when bit 15 is
  // set: 0xFFFF reads "r-1".
  auto operand = [&](std::string* s) {
    DWORD tok, mod, rel;
    if (!take(&tok)) return;
    *s += " " + RegName(il::OperandRegType(tok)) +
          std::to_string(il::OperandRegType(tok) == il::kRegTemp && (tok & il::kOpndTempSigned)
                             ? static_cast<LONG>(static_cast<int16_t>(tok & 0xFFFF))
                             : static_cast<LONG>(tok & 0xFFFF));
    if (tok & il::kOpndModifier && take(&mod)) *s += "(" + Hex(mod) + ")";
    if (il::OperandRelative(tok) == 1 && take(&rel)) *s += "[" + Hex(rel) + "]";
    // These forms are not decoded, so the words after them could be misread; the stream is failed
    // instead.
    if (il::OperandRelative(tok) > 1 || tok & (il::kOpndTwoPart | il::kOpndImmediate)) ok = false;
  };
  // ok is tested between instructions only, so a truncated instruction still adds its partial line
  // before the loop stops.
  while (ok && k < count) {
    DWORD instr = p[k++];
    DWORD op = il::Opcode(instr);
    const il::OpInfo* info = il::FindOp(op);
    std::string s = std::to_string(op);
    if (il::Control(instr)) s += "/" + Hex(il::Control(instr));
    if (instr & il::kInstrExtraToken30) ok = false;
    DWORD mode;
    if (instr & il::kInstrModeToken && take(&mode)) s += "+" + Hex(mode);
    // Without a table entry the operand count is unknown and the next instruction cannot be found,
    // so the walk ends with a "?" line.
    if (!info) {
      s += " ?";
      lines.push_back(s);
      ok = false;
      break;
    }
    for (int d = 0; d < info->dests; ++d) operand(&s);
    for (int q = 0; q < info->sources; ++q) operand(&s);
    for (int q = 0; q < info->trailing; ++q) {
      DWORD w;
      if (take(&w)) s += " #" + Hex(w);
    }
    lines.push_back(s);
    if (op == il::kOpEnd) break;
  }
  // Catches words left behind the end opcode. A stream that runs out exactly after an instruction
  // passes even without that opcode.
  if (k != count) ok = false;
  if (pOk) *pOk = ok;
  return lines;
}

// A fresh buffer per test, freed at the end.
struct Buffer {
  IlTokenBuffer b{};
  // A constructor cannot return a value, which rules out the ASSERT macros; a failed init is
  // recorded and the test runs on.
  Buffer() { EXPECT_TRUE(bIlBufferInit(&b)); }
  ~Buffer() {
    if (b.pBegin) EngFreeMem(b.pBegin);
  }
  std::vector<std::string> Lines() const {
    bool ok = false;
    auto lines = Disassemble(b.pBegin, b.cUsed, &ok);
    EXPECT_TRUE(ok) << "IL stream does not decode";
    return lines;
  }
};

// Test names from the cases' own names.
template <class T>
std::string CaseName(const ::testing::TestParamInfo<T>& info) {
  std::string n;
  // Test names may hold only letters, digits and underscores. The cast keeps negative char values
  // out of isalnum, where they are undefined.
  for (const char* p = info.param.name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  // The index keeps names apart that become equal above, such as "a-b" and "a b".
  return n + "_" + std::to_string(info.index);
}

}  // namespace asmt

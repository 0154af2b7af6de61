// What every translator shares: the bounded reader of Direct3D tokens, the IL writer over the token
// buffer, and the conversions of Direct3D operand fields into IL modifier tokens.
#pragma once
#include "ddi/d3d_shader_tokens.h"
#include "il/il_buffer.h"
#include "il/il_tokens.h"

namespace ilw {

// Reads Direct3D tokens without ever passing the end of the stream.
class TokenReader {
 public:
  TokenReader(const DWORD* pBegin, const DWORD* pEnd) : p_(pBegin), end_(pEnd) {}
  bool AtEnd() const { return p_ >= end_; }
  const DWORD* Position() const { return p_; }
  ULONG Remaining() const { return static_cast<ULONG>(end_ - p_); }
  bool Take(DWORD* pToken) {
    if (p_ >= end_) return false;
    *pToken = *p_++;
    return true;
  }
  // A parameter token: present and marked as one.
  bool TakeParam(DWORD* pToken) { return Take(pToken) && (*pToken & d3ds::kParamTokenBit); }
  bool Skip(ULONG count) {
    if (count > Remaining()) return false;
    p_ += count;
    return true;
  }
  // Passes over the parameter tokens that follow an instruction token.
  void SkipParams() {
    while (p_ < end_ && (*p_ & d3ds::kParamTokenBit)) ++p_;
  }

 private:
  const DWORD* p_;
  const DWORD* end_;
};

// An IL operand before it is written: operand token fields, modifier word, relative token.
struct Operand {
  DWORD type = 0;
  LONG number = 0;
  DWORD modifier = 0;  // source: selection and bits; destination: modes, clamp and shift
  bool relative = false;
  DWORD relToken = 0;
};

constexpr DWORD kNeutralSource = il::kSelIdentity;
constexpr DWORD kNeutralDest = il::kModesAll;

inline Operand Src(DWORD type, LONG number, DWORD modifier = kNeutralSource) {
  Operand o;
  o.type = type;
  o.number = number;
  o.modifier = modifier;
  return o;
}
inline Operand Dst(DWORD type, LONG number, DWORD modifier = kNeutralDest) {
  Operand o;
  o.type = type;
  o.number = number;
  o.modifier = modifier;
  return o;
}

// Writes IL into an IlTokenBuffer. Every word goes through Put, which grows the buffer rather than
// write past its end; a failed growth leaves the buffer as it was and marks the writer failed.
class Writer {
 public:
  explicit Writer(IlTokenBuffer* pBuffer) : buf_(pBuffer), wp_(pBuffer->pBegin) {}
  bool Failed() const { return failed_; }
  bool Reserve() {
    if (failed_) return false;
    if (!bIlBufferReserve(buf_, &wp_)) failed_ = true;
    return !failed_;
  }
  void Put(DWORD word) {
    if (failed_) return;
    if (!buf_->pBegin || reinterpret_cast<BYTE*>(wp_) + sizeof(DWORD) > reinterpret_cast<BYTE*>(buf_->pEnd)) {
      ULONG cWritten = buf_->pBegin ? static_cast<ULONG>(wp_ - buf_->pBegin) : 0;
      buf_->cUsed = cWritten;
      if (!bIlBufferGrow(buf_)) {
        failed_ = true;
        return;
      }
      wp_ = buf_->pBegin + cWritten;
    }
    *wp_++ = word;
  }
  void Instr(DWORD opcode, DWORD control = 0) { Put(il::Instr(opcode, control)); }
  void PutSrc(const Operand& o) { PutOperand(o, kNeutralSource); }
  void PutDst(const Operand& o) { PutOperand(o, kNeutralDest); }
  // The bare operand token of opcodes 9, 53 and 62, and of declarations.
  void PutBare(DWORD type, LONG number) { Put(il::Operand(type, number)); }
  void Finish() {
    if (!failed_) buf_->cUsed = static_cast<ULONG>(wp_ - buf_->pBegin);
  }
  ULONG WordCount() const { return static_cast<ULONG>(wp_ - buf_->pBegin); }

 private:
  void PutOperand(const Operand& o, DWORD neutral) {
    DWORD token = il::Operand(o.type, o.number);
    bool mod = o.modifier != neutral;
    if (mod) token |= il::kOpndModifier;
    if (o.relative) token |= il::kOpndRelToken;
    Put(token);
    if (mod) Put(o.modifier);
    if (o.relative) Put(o.relToken);
  }

  IlTokenBuffer* buf_;
  DWORD* wp_;
  bool failed_ = false;
};

// ---- conversions of Direct3D parameter fields ----

inline DWORD SelectionFromSwizzle(DWORD param) {
  DWORD sel = 0;
  for (DWORD k = 0; k < 4; ++k) sel |= ((param >> (16 + 2 * k)) & 3) << (4 * k);
  return sel;
}

inline DWORD ModesFromMask(DWORD param) {
  DWORD modes = 0;
  for (DWORD k = 0; k < 4; ++k) {
    if (param & (1u << (16 + k))) modes |= il::kModeWrite << (2 * k);
  }
  return modes;
}

// Modifier bits of Direct3D source modifiers 0-13 (the negation is ORed into the selection).
inline constexpr DWORD kSourceModBits[16] = {
    0,         il::kSelNegateAll, il::kSrcBias, il::kSrcBias | il::kSelNegateAll,
    0x60000,   0x60000 | il::kSelNegateAll, il::kSrcComplement, il::kSrcTimesTwo,
    il::kSrcTimesTwo | il::kSelNegateAll, il::SrcDivide(2), il::SrcDivide(3), il::kSrcAbs,
    il::kSrcAbs | il::kSelNegateAll, 0, 0, 0,
};

inline DWORD SourceModifierWord(DWORD param) {
  return SelectionFromSwizzle(param) | kSourceModBits[d3ds::SourceModifier(param)];
}

inline DWORD ShiftCode(DWORD shift) {
  switch (shift) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 15: return 4;
    case 14: return 5;
    case 13: return 6;
    default: return 0;
  }
}

// Clamp and shift of a Direct3D destination; partial precision and centroid are not carried.
inline DWORD ResultModifierBits(DWORD param, bool withShift) {
  DWORD bits = (param & d3ds::kDstSaturate) ? il::kDstClamp : 0;
  if (withShift) bits |= ShiftCode(d3ds::ResultShift(param)) << il::kDstShiftShift;
  return bits;
}

// Reading a source as its absolute value drops every negation first.
inline DWORD AbsoluteSource(DWORD modifier) { return (modifier & ~il::kSelNegateAll) | il::kSrcAbs; }

// Exchanges the x and w selections (fog folded into the specular colour's w).
inline DWORD SwapXW(DWORD modifier) {
  DWORD x = modifier & 0xF, w = (modifier >> 12) & 0xF;
  return (modifier & ~0xF00Fu) | w | x << 12;
}

// Maps a Direct3D comparison (setp, ifc, breakc) to an IL relation; false for an unknown code.
inline bool RelationFromComparison(DWORD cmp, DWORD* pRelation) {
  static constexpr LONG kMap[8] = {-1, il::kRelGt, il::kRelEq, il::kRelGe, il::kRelLt, il::kRelNe, il::kRelLe, -1};
  if (kMap[cmp & 7] < 0) return false;
  *pRelation = static_cast<DWORD>(kMap[cmp & 7]);
  return true;
}

}  // namespace ilw

// Instruction-word codec: the one place that knows where each field of the machine-code words lies.
// A variant is a table of field descriptions; every field operation is a one-line accessor over it,
// generated from codec_ops.inc, so no bit position is written twice. Operations keep no state and
// touch only the caller's buffer.
#pragma once

#include <cstdint>

struct CompileContext;

// Layouts a field belongs to; two fields of one layout may share bits only where the formats say so.
enum CodecForm : uint32_t {
  kFormCf = 1u << 0,
  kFormCfAlu = 1u << 1,
  kFormCfAluExt = 1u << 2,
  kFormExportSwz = 1u << 3,
  kFormExportBuf = 1u << 4,
  kFormRat = 1u << 5,
  kFormAluOp2 = 1u << 6,
  kFormAluOp3 = 1u << 7,
  kFormAluLds = 1u << 8,
  kFormVtx = 1u << 9,
  kFormTex = 1u << 10,
  kFormMemRd = 1u << 11,
  kFormDsr = 1u << 12,
  kFormDsw = 1u << 13,
  kFormGds = 1u << 14,
  kFormAlu = kFormAluOp2 | kFormAluOp3 | kFormAluLds,
  kFormFetch = kFormVtx | kFormTex | kFormMemRd | kFormDsr | kFormDsw | kFormGds,
};

enum CodecField : uint32_t {
#define CODEC_FIELD(name, forms, a, b, c, d) kField##name,
#include "codec_fields.inc"
#undef CODEC_FIELD
  kCodecFieldCount
};

// Value bits [valueLow, valueLow + width) sit at bits [low, low + width) of dword `dword`.
struct FieldPiece {
  uint8_t dword, low, width, valueLow;
};

struct FieldLayout {
  uint8_t pieceCount;  // 0: the variant has no such field
  uint8_t flag;        // written from the truth of the value's low byte
  FieldPiece pieces[2];
};

enum CodecVariant : uint32_t { kCodecA, kCodecB, kCodecC, kCodecD, kCodecVariantCount };

struct FieldInfo {
  const char* name;
  uint32_t forms;
};
extern const FieldInfo kCodecFieldInfo[kCodecFieldCount];
const FieldLayout& CodecFieldLayout(CodecVariant variant, CodecField field);

void WriteFieldPieces(uint32_t* word, const FieldPiece* pieces, uint32_t count, uint32_t value);
uint32_t ReadFieldPieces(const uint32_t* word, const FieldPiece* pieces, uint32_t count);

// The constant queries: name and the value on A, B, C and D.
#define CODEC_CONSTANTS(X)              \
  X(GetReductionExportOpcode, 37, 37, 0, 0) \
  X(GetCfNopOpcode, 0, 0, 0, 0)         \
  X(GetCfTexClauseOpcode, 1, 1, 1, 1)   \
  X(GetCfVtxClauseOpcode, 2, 2, 2, 1)   \
  X(GetCfLoopStartOpcode, 4, 4, 4, 4)   \
  X(GetCfLoopStartOpcode2, 6, 6, 6, 6)  \
  X(GetCfLoopStartOpcode3, 7, 7, 7, 7)  \
  X(GetCfLoopContinueOpcode, 8, 8, 8, 0) \
  X(GetCfLoopBreakOpcode, 9, 9, 9, 0)   \
  X(GetCfPushOpcode, 11, 11, 11, 11)    \
  X(GetCfElseOpcode, 13, 13, 13, 13)    \
  X(GetCfPopOpcode, 14, 14, 14, 14)     \
  X(GetCfWaitOpcode, 26, 26, 26, 26)    \
  X(GetTexSpecialOpcode, 14, 14, 0, 0)  \
  X(GetAluNopOpcode, 26, 26, 26, 26)    \
  X(GetPairOpcode1Odd, 0, 0, 179, 179)  \
  X(GetPairOpcode1Even, 0, 0, 183, 183) \
  X(GetPairOpcode2Odd, 0, 0, 170, 170)  \
  X(GetPairOpcode2Even, 0, 0, 182, 182) \
  X(GetSpecialAluOpcode, 0, 0, 87, 87)  \
  X(GetSpareValue1, 0, 0, 0, 2)         \
  X(GetSpareValue2, 0, 0, 0, 1)         \
  X(GetTableOpcodeFix, 0, 0, 0, 161)    \
  X(GetRatWriteOpcode, 0, 0, 86, 86)    \
  X(GetRatWriteAltOpcode, 0, 0, 87, 87) \
  X(GetRatCombinedOpcode, 0, 0, 92, 92) \
  X(GetCfGdsClauseOpcode, 0, 0, 3, 3)   \
  X(GetCfJumpTableOpcode, 0, 0, 29, 29) \
  X(GetCfExportDoneOpcode, 40, 40, 40, 40) \
  X(GetCfEndOpcode, 0, 0, 0, 32)        \
  X(GetSpecialFetchCode, 0, 0, 2, 20)

// Lives in the pass arena with the arena word in front; made anew for every program.
struct InstWordCodec {
  const CodecVariant variant;
  const char letter;  // 'A' to 'D'

  explicit InstWordCodec(CodecVariant v) : variant(v), letter(char('A' + v)) {}
  virtual ~InstWordCodec() = default;

  const FieldLayout& Layout(CodecField f) const { return CodecFieldLayout(variant, f); }
  void SetField(CodecField f, uint32_t* word, uint32_t value) const;
  uint32_t GetField(CodecField f, const uint32_t* word) const;
  void WriteValue(CodecField f, uint32_t* word, int32_t value) const {
    if (value >= 0) SetField(f, word, uint32_t(value));
  }
  bool SecondGeneration() const { return variant >= kCodecC; }

#define CODEC_GETSET(op, field)                                                                       \
  void Set##op(uint32_t* word, uint32_t value) const { SetField(kField##field, word, value); }      \
  uint32_t Get##op(const uint32_t* word) const { return GetField(kField##field, word); }
#define CODEC_SET(op, field) \
  void Set##op(uint32_t* word, uint32_t value) const { SetField(kField##field, word, value); }
#define CODEC_GET(op, field) \
  uint32_t Get##op(const uint32_t* word) const { return GetField(kField##field, word); }
#define CODEC_WRITE(op, field, a, b, c, d) \
  void op(uint32_t* word) const { WriteValue(kField##field, word, PickValue(a, b, c, d)); }
#define CODEC_CHOOSE(op, field, ifTrue, ifFalse) \
  void Set##op(uint32_t* word, uint32_t truth) const { SetField(kField##field, word, (truth & 0xFF) ? ifTrue : ifFalse); }
#include "codec_ops.inc"
#undef CODEC_GETSET
#undef CODEC_SET
#undef CODEC_GET
#undef CODEC_WRITE
#undef CODEC_CHOOSE

#define CODEC_CONSTANT(op, a, b, c, d) \
  uint32_t op() const { return uint32_t(PickValue(a, b, c, d)); }
  CODEC_CONSTANTS(CODEC_CONSTANT)
#undef CODEC_CONSTANT

  // Constant-cache sets: a truth value on A and B, 0-3 on C and D (2 and 3 on the extension word).
  void SetCfAluKcacheBank(uint32_t* word, uint32_t value, uint32_t set) const;
  uint32_t GetCfAluKcacheBank(const uint32_t* word, uint32_t set) const;
  void SetCfAluKcacheMode(uint32_t* word, uint32_t value, uint32_t set) const;
  uint32_t GetCfAluKcacheMode(const uint32_t* word, uint32_t set) const;
  void SetCfAluKcacheAddr(uint32_t* word, uint32_t value, uint32_t set) const;
  uint32_t GetCfAluKcacheAddr(const uint32_t* word, uint32_t set) const;
  void SetCfAluKcacheIndexMode(uint32_t* word, uint32_t value, uint32_t set) const;
  uint32_t GetCfAluKcacheIndexMode(const uint32_t* word, uint32_t set) const;

  void SetLdsOp(uint32_t* word, uint32_t irOpcode) const;
  void SetLdsIdxOffset(uint32_t* word, uint32_t value) const;
  void SetAluSrcParam(uint32_t* word, uint32_t operand, uint32_t parameter) const;
  void SetAluSrcChanOf(uint32_t* word, uint32_t operand, uint32_t channel) const;

  uint64_t GetNopTemplate(uint32_t lane) const;
  uint32_t ApplyOpcodeSubstitutions(uint32_t flags, uint32_t opcode) const;
  uint32_t GetFetchMode(uint32_t flag, uint32_t count) const;
  uint32_t GetStreamOutOpcode(uint32_t stream, uint32_t buffer) const;
  uint32_t GetRingExportOpcode(uint32_t ring) const;
  uint32_t MapIrOpcodeToAlu(uint32_t irOpcode) const;
  bool IsInterpolationInst(const uint32_t* aluWord) const;
  bool IsGdsClause(const uint32_t* cfWord) const;

 private:
  int32_t PickValue(int32_t a, int32_t b, int32_t c, int32_t d) const {
    const int32_t v[] = {a, b, c, d};
    return v[variant];
  }
  // The set-0 or set-1 field of a constant-cache operation, or kCodecFieldCount for none.
  CodecField KcacheField(CodecField set0, CodecField set1, uint32_t set) const;
};

struct InstWordCodecA : InstWordCodec {
  InstWordCodecA() : InstWordCodec(kCodecA) {}
};
struct InstWordCodecB : InstWordCodec {
  InstWordCodecB() : InstWordCodec(kCodecB) {}
};
struct InstWordCodecC : InstWordCodec {
  InstWordCodecC() : InstWordCodec(kCodecC) {}
};
struct InstWordCodecD : InstWordCodec {
  InstWordCodecD() : InstWordCodec(kCodecD) {}
};

InstWordCodec* CreateInstWordCodecA(CompileContext& c);
InstWordCodec* CreateInstWordCodecB(CompileContext& c);
InstWordCodec* CreateInstWordCodecC(CompileContext& c);
InstWordCodec* CreateInstWordCodecD(CompileContext& c);

// The field operations as a table, in codec_ops.inc order, for the property checks and tools.
struct CodecFieldOp {
  const char* name;
  CodecField field;
  bool hasSet;
  bool hasGet;
};
extern const CodecFieldOp kCodecFieldOps[];
extern const uint32_t kCodecFieldOpCount;

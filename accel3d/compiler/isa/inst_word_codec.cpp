// Field tables of the four variants, the generic field access over them, the operations that are not
// plain fields, and the creators.
#include "inst_word_codec.h"

#include "arena.h"
#include "compile_context.h"

namespace {

// Bits hi down to lo of dword d, both ends included, as one piece starting at value bit 0. R(1, 9,
// 7) is three bits wide and starts at bit 7 of dword 1.
constexpr FieldLayout R(uint32_t d, uint32_t hi, uint32_t lo) {
  return FieldLayout{1, 0, {{uint8_t(d), uint8_t(lo), uint8_t(hi - lo + 1), 0}, {}}};
}
// A single bit marked as a flag, which makes SetField reduce the value to 0 or 1 before it is
// written.
constexpr FieldLayout F(uint32_t d, uint32_t bit) { return FieldLayout{1, 1, {{uint8_t(d), uint8_t(bit), 1, 0}, {}}}; }
// A field whose top bit lives elsewhere. SPLIT(0, 8, 0, 1, 5) keeps value bits 0 to 8 in dword 0
// and value bit 9 in bit 5 of dword 1.
constexpr FieldLayout SPLIT(uint32_t d, uint32_t hi, uint32_t lo, uint32_t d2, uint32_t bit2) {
  return FieldLayout{2, 0, {{uint8_t(d), uint8_t(lo), uint8_t(hi - lo + 1), 0}, {uint8_t(d2), uint8_t(bit2), 1, uint8_t(hi - lo + 1)}}};
}
// A field the variant does not have. With no pieces, writing it changes nothing and reading it
// gives 0.
constexpr FieldLayout NO{0, 0, {}};

// The field list is included four times, and each pass keeps one of the columns a to d. A field's
// position in the list is its index both here and in kCodecFieldInfo, so it must agree with
// CodecField.
constexpr FieldLayout kFieldLayouts[kCodecVariantCount][kCodecFieldCount] = {
#define CODEC_FIELD(name, forms, a, b, c, d) a,
    {
#include "codec_fields.inc"
    },
#undef CODEC_FIELD
#define CODEC_FIELD(name, forms, a, b, c, d) b,
    {
#include "codec_fields.inc"
    },
#undef CODEC_FIELD
#define CODEC_FIELD(name, forms, a, b, c, d) c,
    {
#include "codec_fields.inc"
    },
#undef CODEC_FIELD
#define CODEC_FIELD(name, forms, a, b, c, d) d,
    {
#include "codec_fields.inc"
    },
#undef CODEC_FIELD
};

// Shifting a 32-bit value by 32 is undefined in C++, so a full-width field gets its mask
// separately.
constexpr uint32_t Mask(uint32_t width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1; }

// The six scattered bits of the data-share index offset (second and third generation).
constexpr FieldPiece kLdsIdxOffsetPieces[] = {
    {1, 27, 1, 0}, {1, 12, 1, 1}, {1, 28, 1, 2}, {1, 31, 1, 3}, {0, 12, 1, 4}, {0, 25, 1, 5},
};

struct LdsOpRow {
  uint16_t irOpcode;
  uint8_t code;
};
// An opcode without a row, such as 377, is encoded as 0 by SetLdsOp.
constexpr LdsOpRow kLdsOps[] = {
    {371, 50}, {372, 51}, {373, 52}, {374, 13}, {375, 14}, {376, 15}, {378, 1},  {379, 2},
    {380, 5},  {381, 6},  {382, 7},  {383, 8},  {384, 9},  {385, 10}, {386, 11}, {387, 16},
    {388, 32}, {389, 33}, {390, 34}, {391, 37}, {392, 38}, {393, 39}, {394, 40}, {395, 41},
    {396, 42}, {397, 43}, {398, 45}, {399, 48},
};

// Substitution rows in precedence order: where two flags name one opcode, the winner comes first.
struct SubstitutionRow {
  uint8_t flag;
  uint16_t from, to;
};
// With flags 0x30, opcode 102 becomes 100 and not 101, because the 0x20 row stands above the 0x10
// row. Sorting the rows by flag would change that.
constexpr SubstitutionRow kSubstitutionsAB[] = {
    {0x01, 2, 1},     {0x02, 20, 16},   {0x02, 21, 17},   {0x02, 22, 18}, {0x02, 23, 19},
    {0x04, 81, 80},   {0x08, 99, 98},   {0x20, 102, 100}, {0x10, 102, 101},
    {0x80, 105, 103}, {0x40, 105, 104},
};
constexpr SubstitutionRow kSubstitutionsCD[] = {
    {0x01, 2, 1},     {0x02, 24, 20},   {0x04, 175, 208}, {0x04, 191, 190}, {0x08, 131, 130},
    {0x20, 134, 132}, {0x10, 134, 133}, {0x80, 137, 135}, {0x40, 137, 136},
};

// Indexed by lane, with 4 for the scalar lane. Dword 0 is common to all variants; dword 1 has one
// table for A and one for the others.
constexpr uint32_t kNopDword0[5] = {0x001FC0FE, 0x009FC4FE, 0x011FC8FE, 0x019FCCFE, 0x001FE0FF};
constexpr uint32_t kNopDword1A[5] = {0x00001A00, 0x20001A00, 0x40001A00, 0x60001A00, 0x00001A00};
constexpr uint32_t kNopDword1BCD[5] = {0x00000D00, 0x20000D00, 0x40000D00, 0x60000D00, 0x00000D00};

constexpr uint8_t kStreamOutOpcodes[16] = {64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79};

// The codec is placed in the pass arena, so it must not be deleted and must not be used after that
// arena's memory is released.
template <class T>
InstWordCodec* Create(CompileContext& c) {
  return ArenaNew<T>(c.PassArena());
}

}  // namespace

const FieldInfo kCodecFieldInfo[kCodecFieldCount] = {
#define CODEC_FIELD(name, forms, a, b, c, d) {#name, forms},
#include "codec_fields.inc"
#undef CODEC_FIELD
};

// Neither index is checked. kCodecFieldCount, which KcacheField returns for "no such field", must
// not get this far.
const FieldLayout& CodecFieldLayout(CodecVariant variant, CodecField field) { return kFieldLayouts[variant][field]; }

// One masked read-modify-write per dword touched.
void WriteFieldPieces(uint32_t* word, const FieldPiece* pieces, uint32_t count, uint32_t value) {
  // Changes are collected per dword first, so a dword that no piece touches is neither read nor
  // written. A two-dword instruction can therefore be passed as long as the field stays within it.
  uint32_t masks[4] = {}, bits[4] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const FieldPiece& p = pieces[i];
    uint32_t mask = Mask(p.width) << p.low;
    masks[p.dword] |= mask;
    // Value bits beyond the piece's width are cut off by the mask and cannot spill into
    // neighbouring fields: 0x1FF written to a 7-bit field stores 0x7F.
    bits[p.dword] |= ((value >> p.valueLow) << p.low) & mask;
  }
  for (uint32_t d = 0; d < 4; ++d)
    if (masks[d]) word[d] = (word[d] & ~masks[d]) | bits[d];
}

// The inverse of WriteFieldPieces: each piece is moved back to its place in the value. Bits that
// no piece covers read as 0.
uint32_t ReadFieldPieces(const uint32_t* word, const FieldPiece* pieces, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const FieldPiece& p = pieces[i];
    value |= ((word[p.dword] >> p.low) & Mask(p.width)) << p.valueLow;
  }
  return value;
}

void InstWordCodec::SetField(CodecField f, uint32_t* word, uint32_t value) const {
  const FieldLayout& s = Layout(f);
  // Only the low byte of a flag value counts, so 2 sets the bit while 0x100 clears it.
  if (s.flag) value = (value & 0xFF) != 0;
  WriteFieldPieces(word, s.pieces, s.pieceCount, value);
}

uint32_t InstWordCodec::GetField(CodecField f, const uint32_t* word) const {
  const FieldLayout& s = Layout(f);
  return ReadFieldPieces(word, s.pieces, s.pieceCount);
}

// Chooses the field by the parity of the set on C and D: sets 2 and 3 reuse the places of 0 and 1,
// so the caller must pass the extension word for them. Sets above 3 give kCodecFieldCount, which
// makes the setters do nothing and the getters return 0. On A and B any non-zero set means set 1.
CodecField InstWordCodec::KcacheField(CodecField set0, CodecField set1, uint32_t set) const {
  if (!SecondGeneration()) return set ? set1 : set0;
  if (set > 3) return kCodecFieldCount;
  return set & 1 ? set1 : set0;
}

#define KCACHE_ACCESSORS(name)                                                                   \
  void InstWordCodec::SetCfAluKcache##name(uint32_t* word, uint32_t value, uint32_t set) const { \
    CodecField f = KcacheField(kFieldCfAluKcache##name##0, kFieldCfAluKcache##name##1, set);     \
    if (f != kCodecFieldCount) SetField(f, word, value);                                         \
  }                                                                                              \
  uint32_t InstWordCodec::GetCfAluKcache##name(const uint32_t* word, uint32_t set) const {       \
    CodecField f = KcacheField(kFieldCfAluKcache##name##0, kFieldCfAluKcache##name##1, set);     \
    return f != kCodecFieldCount ? GetField(f, word) : 0;                                        \
  }
KCACHE_ACCESSORS(Bank)
KCACHE_ACCESSORS(Mode)
KCACHE_ACCESSORS(Addr)
#undef KCACHE_ACCESSORS

// Only the second and third generation have index modes; the fields are absent on A and B.
void InstWordCodec::SetCfAluKcacheIndexMode(uint32_t* word, uint32_t value, uint32_t set) const {
  // Adding set to the first field relies on the four index mode fields being consecutive in
  // CodecField.
  if (set <= 3) SetField(CodecField(kFieldCfAluKcacheIndexMode0 + set), word, value);
}
uint32_t InstWordCodec::GetCfAluKcacheIndexMode(const uint32_t* word, uint32_t set) const {
  return set <= 3 ? GetField(CodecField(kFieldCfAluKcacheIndexMode0 + set), word) : 0;
}

// The field is written even when the opcode is not in the table, so an earlier code is replaced by
// 0 and does not linger.
void InstWordCodec::SetLdsOp(uint32_t* word, uint32_t irOpcode) const {
  uint32_t code = 0;
  for (const LdsOpRow& row : kLdsOps)
    if (row.irOpcode == irOpcode) code = row.code;
  SetField(kFieldLdsOp, word, code);
}

void InstWordCodec::SetLdsIdxOffset(uint32_t* word, uint32_t value) const {
  // An offset of 0x12 has bits 1 and 4 set, which land in bit 12 of dword 1 and bit 12 of dword 0.
  // A and B leave the word as it is.
  if (SecondGeneration()) WriteFieldPieces(word, kLdsIdxOffsetPieces, 6, value);
}

void InstWordCodec::SetAluSrcParam(uint32_t* word, uint32_t operand, uint32_t parameter) const {
  // Parameters are selectors from 448 upwards, the range the disassembler prints as Param. Any
  // non-zero operand means source 1.
  if (SecondGeneration()) SetField(operand ? kFieldAluSrc1Sel : kFieldAluSrc0Sel, word, parameter + 448);
}

void InstWordCodec::SetAluSrcChanOf(uint32_t* word, uint32_t operand, uint32_t channel) const {
  if (SecondGeneration()) SetField(operand ? kFieldAluSrc1Chan : kFieldAluSrc0Chan, word, channel);
}

uint64_t InstWordCodec::GetNopTemplate(uint32_t lane) const {
  if (lane > 4) lane = 4;
  uint32_t high = variant == kCodecA ? kNopDword1A[lane] : kNopDword1BCD[lane];
  // Dword 1 is the upper half, so the low 32 bits are the first dword of the instruction.
  return uint64_t(high) << 32 | kNopDword0[lane];
}

// The first matching row decides and its result is not looked up again, so at most one
// substitution is made. An opcode that no set flag names comes back unchanged.
uint32_t InstWordCodec::ApplyOpcodeSubstitutions(uint32_t flags, uint32_t opcode) const {
  const SubstitutionRow* rows = SecondGeneration() ? kSubstitutionsCD : kSubstitutionsAB;
  uint32_t count = SecondGeneration() ? sizeof(kSubstitutionsCD) / sizeof(*rows) : sizeof(kSubstitutionsAB) / sizeof(*rows);
  for (uint32_t i = 0; i < count; ++i)
    if ((flags & rows[i].flag) && rows[i].from == opcode) return rows[i].to;
  return opcode;
}

// On C and D a flag with a non-zero low byte takes precedence over the count. Otherwise a count of
// exactly 16 gives 1 and any other count gives 2.
uint32_t InstWordCodec::GetFetchMode(uint32_t flag, uint32_t count) const {
  if (SecondGeneration() && (flag & 0xFF)) return 3;
  return count == 16 ? 1 : 2;
}

// Callers pass stream and buffer 0-3; anything else reads the first entry, never past the table.
uint32_t InstWordCodec::GetStreamOutOpcode(uint32_t stream, uint32_t buffer) const {
  // The stream plays no part on A and B; buffers 0 to 3 give 32 to 35.
  if (!SecondGeneration()) return buffer >= 1 && buffer <= 3 ? 32 + buffer : 32;
  if (stream > 3 || buffer > 3) return kStreamOutOpcodes[0];
  // Four buffers to a stream: stream 2, buffer 1 is entry 9, opcode 73.
  return kStreamOutOpcodes[4 * stream + buffer];
}

uint32_t InstWordCodec::GetRingExportOpcode(uint32_t ring) const {
  if (!SecondGeneration()) return 38;
  // Ring 0 and rings above 3 share 82, while rings 1 to 3 are 88 to 90.
  return ring >= 1 && ring <= 3 ? 87 + ring : 82;
}

// 0 means there is no direct ALU opcode, which is the answer for everything on A and B, so callers
// must treat it as "not mapped".
uint32_t InstWordCodec::MapIrOpcodeToAlu(uint32_t irOpcode) const {
  if (!SecondGeneration()) return 0;
  switch (irOpcode) {
    case 17: return 211;
    case 18: return 209;
    case 19: return 212;
    case 183: return 210;
    case 262: return 213;
    default: return 0;
  }
}

bool InstWordCodec::IsInterpolationInst(const uint32_t* aluWord) const {
  // The three-source form is ruled out first, because GetAluInst reads the two-source opcode field
  // and its bits mean something else there.
  if (!SecondGeneration() || GetAluFormatBits(aluWord)) return false;
  uint32_t op = GetAluInst(aluWord);
  return (op >= 214 && op <= 217) || (op >= 224 && op <= 226);
}

bool InstWordCodec::IsGdsClause(const uint32_t* cfWord) const {
  // Reads the opcode straight from bits 22 to 29 of dword 1, where 3 marks the clause on C and D.
  return SecondGeneration() && ((cfWord[1] >> 22) & 0xFF) == 3;
}

InstWordCodec* CreateInstWordCodecA(CompileContext& c) { return Create<InstWordCodecA>(c); }
InstWordCodec* CreateInstWordCodecB(CompileContext& c) { return Create<InstWordCodecB>(c); }
InstWordCodec* CreateInstWordCodecC(CompileContext& c) { return Create<InstWordCodecC>(c); }
InstWordCodec* CreateInstWordCodecD(CompileContext& c) { return Create<InstWordCodecD>(c); }

// Only the plain set and get operations become rows. CODEC_WRITE and CODEC_CHOOSE expand to
// nothing, so operations of those two kinds are not listed here.
const CodecFieldOp kCodecFieldOps[] = {
#define CODEC_GETSET(op, field) {#op, kField##field, true, true},
#define CODEC_SET(op, field) {#op, kField##field, true, false},
#define CODEC_GET(op, field) {#op, kField##field, false, true},
#define CODEC_WRITE(op, field, a, b, c, d)
#define CODEC_CHOOSE(op, field, ifTrue, ifFalse)
#include "codec_ops.inc"
#undef CODEC_GETSET
#undef CODEC_SET
#undef CODEC_GET
#undef CODEC_WRITE
#undef CODEC_CHOOSE
};
const uint32_t kCodecFieldOpCount = sizeof(kCodecFieldOps) / sizeof(kCodecFieldOps[0]);

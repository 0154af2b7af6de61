// Instruction-word codecs checked against the word formats' own numbers, not against the field tables.
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "arena.h"
#include "inst_word_codec.h"
#include "isa_disasm.h"
#include "test_support.h"

namespace {

using Word = std::array<uint32_t, 4>;

// The four codecs are used as const objects throughout, so what a check sees comes from its
// arguments and the local word buffer it passes in, not from an earlier test.
const InstWordCodecA kA;
const InstWordCodecB kB;
const InstWordCodecC kC;
const InstWordCodecD kD;
// Base-class pointers let one loop run the same check on each of the four variants. Expectations
// that differ by variant are chosen from the codec's variant value, not from the position in this
// array.
const InstWordCodec* const kCodecs[] = {&kA, &kB, &kC, &kD};

// An all-zero start exposes bits a setter turns on by mistake, and an all-ones start exposes bits
// it clears by mistake. The edge table picks between them depending on which kind of damage a row
// looks for.
constexpr Word kZero{};
constexpr Word kOnes{~0u, ~0u, ~0u, ~0u};

// Rebuilds each lane's template with the ordinary setters on a zeroed pair of dwords and compares
// the halves. Since a setter and a template could share the same wrong position, two templates are
// also compared with literal numbers at the end.
TEST(IsaCodec, NopTemplatesMatchTheirFieldByFieldBuild) {
  for (const InstWordCodec* c : kCodecs) {
    for (uint32_t lane = 0; lane < 5; ++lane) {
      SCOPED_TRACE(std::string(1, c->letter) + " lane " + std::to_string(lane));
      uint32_t w[2] = {};
      // Lanes 0 to 3 read selector 254 on their own channel. Lane 4 reads 255 on channel 0,
      // because a lane number of 4 does not name a channel. The disassembly test further down
      // prints these two selectors as PV and PS.
      uint32_t sel = lane == 4 ? 255 : 254, chan = lane == 4 ? 0 : lane;
      c->SetAluSrc0Sel(w, sel);
      c->SetAluSrc0Chan(w, chan);
      c->SetAluSrc1Sel(w, sel);
      c->SetAluSrc1Chan(w, chan);
      c->SetAluInst(w, 26);
      c->SetAluDstChan(w, chan);
      // The template packs both dwords into one 64-bit value: the low half is the first dword and
      // the high half the second.
      uint64_t t = c->GetNopTemplate(lane);
      EXPECT_EQ(uint32_t(t), w[0]);
      EXPECT_EQ(uint32_t(t >> 32), w[1]);
    }
  }
  // Selector 255 at bits 0 and 13 gives 0x001FE0FF, and instruction 26 sits at bit 8 on A, giving
  // 0x1A00. On B the instruction sits at bit 7, giving 0xD00, and lane 1 adds its channel at bits
  // 10 and 23 of the first dword and at bit 29 of the second.
  EXPECT_EQ(kA.GetNopTemplate(4), 0x00001A00001FE0FFull);
  EXPECT_EQ(kB.GetNopTemplate(1), 0x20000D00009FC4FEull);
}

// Bits a field operation changes: set to all ones on a zeroed word.
Word SetBits(const InstWordCodec& c, CodecField f) {
  // The word must start at zero, so that what remains after writing ones is exactly the field's
  // mask. The setter cuts the value to the field's width, and a field the variant lacks gives an
  // empty mask.
  Word w{};
  c.SetField(f, w.data(), ~0u);
  return w;
}

uint32_t Popcount(const Word& w) {
  // The count runs over the four dwords together because a field may be split. The LDS index
  // offset on C, for example, has two bits in the first dword and four in the second.
  uint32_t n = 0;
  for (uint32_t d : w) n += uint32_t(std::popcount(d));
  return n;
}

// Operation pairs the formats place on shared bits.
bool SharesBitsByDesign(const std::string& a, const std::string& b) {
  // Built once and kept for later calls. A new deliberate overlap between two operations of one
  // form has to be listed here, or the overlap check fails for that pair.
  static const std::set<std::pair<std::string, std::string>> pairs = {
      {"CfCond", "CfCond2"},           {"CfAddr", "CfJumpTableAddr"},   {"CfInst", "CfKindBits"},
      {"CfKindBits", "CfAluInst"},     {"CfKindBits", "ExportInst"},    {"CfCount", "CfCallCount"},
      {"AluFogMerge", "AluOmod"},      {"AluOmod", "AluWord1Mode"},     {"AluFogMerge", "AluWord1Mode"},
      {"AluInst", "AluFormatBits"},    {"AluFormatBits", "AluOp3Inst"}, {"VtxBufferId", "VtxAltBufferId"},
      {"VtxFetchType", "VtxAltFetchType"}, {"VtxDstSelX", "VtxAltDstSelX"}, {"VtxDstSelY", "VtxAltDstSelY"},
      {"VtxDstSelZ", "VtxAltDstSelZ"}, {"VtxDstSelW", "VtxAltDstSelW"}, {"VtxOffset", "VtxAltOffset"},
      {"VtxBufferIndexMode", "VtxAltBufferIndexMode"},
  };
  // Both orders are looked up, so the table can name a pair once, whichever of the two operations
  // comes first in the field table.
  return pairs.count({a, b}) || pairs.count({b, a});
}

// Works in two passes per codec. The first derives a mask for each field operation by writing
// through it and checks the getter against the mask's width; the second intersects the masks. The
// second pass needs the complete mask list, so it cannot be merged into the first loop.
TEST(IsaCodec, EveryFieldTouchesOnlyItsBitsAndFieldsOfOneFormDoNotOverlap) {
  for (const InstWordCodec* c : kCodecs) {
    SCOPED_TRACE(c->letter);
    std::vector<Word> masks(kCodecFieldOpCount);
    for (uint32_t i = 0; i < kCodecFieldOpCount; ++i) {
      const CodecFieldOp& op = kCodecFieldOps[i];
      SCOPED_TRACE(op.name);
      Word set = SetBits(*c, op.field);
      // Writing zero into a word of ones must clear the same bits that writing ones into a zeroed
      // word sets. A setter that only ORs its value in, or that clears too wide a range, fails
      // here.
      Word cleared = kOnes;
      c->SetField(op.field, cleared.data(), 0);
      for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(set[d], ~cleared[d]) << "dword " << d;
      // The mask is stored before the getter check can skip the rest of the iteration, so
      // operations without a getter still take part in the overlap pass.
      masks[i] = set;
      uint32_t width = Popcount(set);
      if (!op.hasGet) continue;
      Word w = kZero;
      c->SetField(op.field, w.data(), ~0u);
      // A 32-bit shift by 32 is undefined in C++, hence the separate case for full-dword fields.
      // For a 7-bit field the expected value is (1 << 7) - 1 = 0x7F.
      EXPECT_EQ(c->GetField(op.field, w.data()), width >= 32 ? ~0u : (1u << width) - 1);
      // Reading back from a zeroed word would give 0 even if the getter looked at some unrelated
      // bits. Reading from all ones shows that an absent field really ignores the word.
      if (width == 0) {
        EXPECT_EQ(c->GetField(op.field, kOnes.data()), 0u) << "an absent field reads 0";
      }
    }
    for (uint32_t i = 0; i < kCodecFieldOpCount; ++i)
      for (uint32_t j = i + 1; j < kCodecFieldOpCount; ++j) {
        // Starting the inner index at i + 1 visits each unordered pair once and keeps a field from
        // being compared with itself.
        const CodecFieldOp &a = kCodecFieldOps[i], &b = kCodecFieldOps[j];
        // The forms value is a bit set of word layouts. Fields with no layout in common may occupy
        // the same bits, since a given word is read as one layout at a time.
        if (!(kCodecFieldInfo[a.field].forms & kCodecFieldInfo[b.field].forms)) continue;
        bool overlap = false;
        for (uint32_t d = 0; d < 4; ++d) overlap |= (masks[i][d] & masks[j][d]) != 0;
        // The list is consulted only after an overlap was found, so a listed pair may be disjoint
        // on some variants. Fog merge and omod, for instance, collide on B but sit side by side on
        // A.
        if (overlap) {
          EXPECT_TRUE(SharesBitsByDesign(a.name, b.name)) << a.name << " and " << b.name;
        }
      }
  }
}

// Flag setters turn the low byte of the argument into 0 or 1, while numeric setters keep the low
// bits that fit. Both must leave neighbouring bits alone, which is why whole dwords are compared.
TEST(IsaCodec, FlagsTakeTheTruthOfTheLowByteAndWideValuesAreCut) {
  for (const InstWordCodec* c : kCodecs) {
    uint32_t w[2] = {};
    // The low byte of 0x100 is zero, so the flag stays clear even though the argument as a whole
    // is nonzero.
    c->SetAluSrc0Neg(w, 0x100);
    EXPECT_EQ(w[0], 0u);
    // Taking just bit 0 of the argument would turn 2 into 0. The expected result is the flag's
    // single bit, at position 12.
    c->SetAluSrc0Neg(w, 2);
    EXPECT_EQ(w[0], 1u << 12);
    c->SetAluSrc0Neg(w, 0xFF);
    EXPECT_EQ(c->GetAluSrc0Neg(w), 1u);
    uint32_t v[4] = {};
    c->SetVtxDstGpr(v, 0x7FF);  // 7-bit field
    EXPECT_EQ(v[1], 0x7Fu);
    EXPECT_EQ(c->GetVtxDstGpr(v), 0x7Fu);
  }
}

// One setter call and the exact four dwords it must leave. Trailing dwords left out of an
// initializer are zero, so a row such as {0, 1u << 10} also demands that the last two dwords stay
// untouched.
struct EdgeRow {
  const char* what;
  const InstWordCodec* codec;
  Word start;
  // The call is stored as a function taking the base codec, so setters with different argument
  // lists fit one table and the same call can be repeated against several variants.
  std::function<void(const InstWordCodec&, uint32_t*)> op;
  Word expected;
};

// Covers values that are split, remapped, cut or ignored depending on the variant. Count 9 is
// binary 1001: A loses the top bit and stores 1 at bit 10, B keeps that bit apart at bit 19, and C
// stores 9 whole at bit 10. Address 0x1000001 survives on A and B but is cut to 1 on C and D.
TEST(IsaCodec, EdgeCasesOfTheWordFormats) {
  // Starts with the memory operation field at 7. Setting a new operation must replace it with 4;
  // merely ORing 4 into 7 would leave 7.
  Word mem7{7u << 8, 0, 0, 0};
  // Some arguments are looked up or offset, not stored as given. LDS operation 371 becomes 50,
  // parameter 3 becomes selector 448 + 3 = 451, and a DSR memory operation of 1 becomes 5 while 0
  // becomes 7. Rows that expect the start word back pin down setters that do nothing on that
  // variant or for that argument, such as kcache set 5 on C.
  const EdgeRow rows[] = {
      {"SetCfCount 9", &kA, kZero, [](auto& c, uint32_t* w) { c.SetCfCount(w, 9); }, {0, 1u << 10}},
      {"SetCfCount 9", &kB, kZero, [](auto& c, uint32_t* w) { c.SetCfCount(w, 9); }, {0, 1u << 10 | 1u << 19}},
      {"SetCfCount 9", &kC, kZero, [](auto& c, uint32_t* w) { c.SetCfCount(w, 9); }, {0, 9u << 10}},
      {"SetCfAddr 2^24+1", &kA, kZero, [](auto& c, uint32_t* w) { c.SetCfAddr(w, 0x1000001); }, {0x1000001}},
      {"SetCfAddr 2^24+1", &kB, kZero, [](auto& c, uint32_t* w) { c.SetCfAddr(w, 0x1000001); }, {0x1000001}},
      {"SetCfAddr 2^24+1", &kC, kZero, [](auto& c, uint32_t* w) { c.SetCfAddr(w, 0x1000001); }, {1}},
      {"SetCfAddr 2^24+1", &kD, kZero, [](auto& c, uint32_t* w) { c.SetCfAddr(w, 0x1000001); }, {1}},
      {"kcache bank set 2", &kC, kZero, [](auto& c, uint32_t* w) { c.SetCfAluKcacheBank(w, 0xF, 2); }, {0xFu << 22}},
      {"kcache bank set 2", &kA, kZero, [](auto& c, uint32_t* w) { c.SetCfAluKcacheBank(w, 0xF, 2); }, {0xFu << 26}},
      {"kcache bank set 5", &kC, kZero, [](auto& c, uint32_t* w) { c.SetCfAluKcacheBank(w, 0xF, 5); }, kZero},
      {"kcache addr set 3", &kD, kZero, [](auto& c, uint32_t* w) { c.SetCfAluKcacheAddr(w, 0xAB, 3); }, {0, 0xABu << 10}},
      {"kcache index mode set 3", &kC, kZero, [](auto& c, uint32_t* w) { c.SetCfAluKcacheIndexMode(w, 2, 3); }, {2u << 10}},
      {"kcache index mode on A", &kA, kZero, [](auto& c, uint32_t* w) { c.SetCfAluKcacheIndexMode(w, 2, 0); }, kZero},
      {"SetAluInst 0x7FF", &kA, kZero, [](auto& c, uint32_t* w) { c.SetAluInst(w, 0x7FF); }, {0, 0x3FFu << 8}},
      {"SetAluInst 0x7FF", &kB, kZero, [](auto& c, uint32_t* w) { c.SetAluInst(w, 0x7FF); }, {0, 0x7FFu << 7}},
      {"SetAluOmod 3", &kA, kZero, [](auto& c, uint32_t* w) { c.SetAluOmod(w, 3); }, {0, 0xC0}},
      {"SetAluOmod 3", &kB, kZero, [](auto& c, uint32_t* w) { c.SetAluOmod(w, 3); }, {0, 0x60}},
      {"SetLdsIdxOffset 0x3F", &kC, kZero, [](auto& c, uint32_t* w) { c.SetLdsIdxOffset(w, 0x3F); },
       {1u << 12 | 1u << 25, 1u << 12 | 1u << 27 | 1u << 28 | 1u << 31}},
      {"SetLdsIdxOffset 0 keeps others", &kD, kOnes, [](auto& c, uint32_t* w) { c.SetLdsIdxOffset(w, 0); },
       {~(1u << 12 | 1u << 25), ~(1u << 12 | 1u << 27 | 1u << 28 | 1u << 31), ~0u, ~0u}},
      {"SetLdsIdxOffset on A", &kA, kZero, [](auto& c, uint32_t* w) { c.SetLdsIdxOffset(w, 0x3F); }, kZero},
      {"SetLdsOp 377", &kC, kOnes, [](auto& c, uint32_t* w) { c.SetLdsOp(w, 377); }, {~0u, ~(0x3Fu << 21), ~0u, ~0u}},
      {"SetLdsOp 371", &kC, kZero, [](auto& c, uint32_t* w) { c.SetLdsOp(w, 371); }, {0, 50u << 21}},
      {"SetLdsOp 399", &kD, kZero, [](auto& c, uint32_t* w) { c.SetLdsOp(w, 399); }, {0, 48u << 21}},
      {"SetVtxMegaFetchCount 15", &kD, kZero, [](auto& c, uint32_t* w) { c.SetVtxMegaFetchCount(w, 15); }, kZero},
      {"SetVtxMegaFetchCount 15", &kA, kZero, [](auto& c, uint32_t* w) { c.SetVtxMegaFetchCount(w, 15); }, {15u << 26}},
      {"SetMemRdOpReduction", &kC, kOnes, [](auto& c, uint32_t* w) { c.SetMemRdOpReduction(w); }, kOnes},
      {"SetMemRdOpReduction", &kA, kZero, [](auto& c, uint32_t* w) { c.SetMemRdOpReduction(w); }, {1u << 8}},
      {"SetMemRdOpScatter", &kC, kOnes, [](auto& c, uint32_t* w) { c.SetMemRdOpScatter(w); },
       {~(5u << 8), ~0u, ~0u, ~0u}},
      {"SetMemRdInstMem", &kB, kZero, [](auto& c, uint32_t* w) { c.SetMemRdInstMem(w); }, {2}},
      {"SetDsrMemOp 1", &kA, kZero, [](auto& c, uint32_t* w) { c.SetDsrMemOp(w, 1); }, {5u << 8}},
      {"SetDsrMemOp 0", &kA, kZero, [](auto& c, uint32_t* w) { c.SetDsrMemOp(w, 0); }, {7u << 8}},
      {"SetDsrMemOp 0x100", &kC, kZero, [](auto& c, uint32_t* w) { c.SetDsrMemOp(w, 0x100); }, {7u << 8}},
      {"SetDswMemOp 1 over 7", &kB, mem7, [](auto& c, uint32_t* w) { c.SetDswMemOp(w, 1); }, {4u << 8}},
      {"SetDswMemOp 0", &kD, kZero, [](auto& c, uint32_t* w) { c.SetDswMemOp(w, 0); }, {6u << 8}},
      {"SetTexDefaultInst", &kA, kZero, [](auto& c, uint32_t* w) { c.SetTexDefaultInst(w); }, kZero},
      {"SetTexDefaultInst", &kC, kZero, [](auto& c, uint32_t* w) { c.SetTexDefaultInst(w); }, {9}},
      {"SetGdsSrcGpr", &kA, kZero, [](auto& c, uint32_t* w) { c.SetGdsSrcGpr(w, 5); }, kZero},
      {"SetGdsOpTfWrite", &kD, kZero, [](auto& c, uint32_t* w) { c.SetGdsOpTfWrite(w); }, {5u << 8}},
      {"SetExportWholeQuadMode", &kC, kZero, [](auto& c, uint32_t* w) { c.SetExportWholeQuadMode(w, 1); }, kZero},
      {"SetExportWholeQuadMode", &kA, kZero, [](auto& c, uint32_t* w) { c.SetExportWholeQuadMode(w, 1); }, {0, 1u << 30}},
      {"SetAluSrcParam 1, 3", &kC, kZero, [](auto& c, uint32_t* w) { c.SetAluSrcParam(w, 1, 3); }, {451u << 13}},
      {"SetAluSrcParam 0, 3", &kD, kZero, [](auto& c, uint32_t* w) { c.SetAluSrcParam(w, 0, 3); }, {451}},
      {"SetAluSrcParam on A", &kA, kZero, [](auto& c, uint32_t* w) { c.SetAluSrcParam(w, 1, 3); }, kZero},
      {"SetAluSrcChanOf 1, 2", &kC, kZero, [](auto& c, uint32_t* w) { c.SetAluSrcChanOf(w, 1, 2); }, {2u << 23}},
      {"MarkExportDone", &kA, kZero, [](auto& c, uint32_t* w) { c.MarkExportDone(w); }, {0, 40u << 23}},
      {"MarkExportDone", &kC, kZero, [](auto& c, uint32_t* w) { c.MarkExportDone(w); }, {0, 84u << 22}},
      {"MarkLastControlFlow", &kD, kZero, [](auto& c, uint32_t* w) { c.MarkLastControlFlow(w); }, {0, 94u << 22}},
      {"MarkLastControlFlow", &kC, kZero, [](auto& c, uint32_t* w) { c.MarkLastControlFlow(w); }, kZero},
  };
  for (const EdgeRow& r : rows) {
    SCOPED_TRACE(std::string(r.what) + " on " + r.codec->letter);
    // The call works on a copy, so the row's start value stays intact and the comparison covers
    // both changed and preserved bits.
    Word w = r.start;
    r.op(*r.codec, w.data());
    for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(w[d], r.expected[d]) << "dword " << d;
  }
  // Omod on B fills two bits, and the fog merge getter reads one of them, so fog merge appears set
  // although it was not written. Code using both on B must account for the shared bit.
  uint32_t alu[2] = {};
  kB.SetAluOmod(alu, 3);
  EXPECT_EQ(kB.GetAluFogMerge(alu), 1u);
  // The kind bits are the upper two of the four instruction bits in an ALU clause word: 12 is
  // binary 1100, so they read 3. The disassembler relies on this to choose a layout.
  uint32_t cf[2] = {};
  kA.SetCfAluInst(cf, 12);
  EXPECT_EQ(kA.GetCfKindBits(cf), 3u);
}

// Compares the codecs' opcode and mode lookups, which mostly split into A and B against C and D. A
// few answers belong to D alone, so they are tested against that variant directly.
TEST(IsaCodec, QueriesByVariant) {
  for (const InstWordCodec* c : kCodecs) {
    SCOPED_TRACE(c->letter);
    bool later = c->variant >= kCodecC;
    // On C and D the first index moves the opcode by four and the second by one: 64 + 2 * 4 + 3 =
    // 75. On A and B the first index has no effect, giving 32 + 3 = 35.
    EXPECT_EQ(c->GetStreamOutOpcode(2, 3), later ? 75u : 35u);
    EXPECT_EQ(c->GetStreamOutOpcode(1, 0), later ? 68u : 32u);
    EXPECT_EQ(c->GetStreamOutOpcode(4, 9), later ? 64u : 32u) << "out-of-range indices stay inside the table";
    EXPECT_EQ(c->GetFetchMode(1, 16), later ? 3u : 1u);
    // As with the flag setters, the first argument counts by its low byte, so 0x100 behaves as
    // false and C and D give 1 here instead of 3.
    EXPECT_EQ(c->GetFetchMode(0x100, 16), 1u);
    EXPECT_EQ(c->GetFetchMode(0, 8), 2u);
    EXPECT_EQ(c->GetRingExportOpcode(2), later ? 89u : 38u);
    EXPECT_EQ(c->GetRingExportOpcode(0), later ? 82u : 38u);
    EXPECT_EQ(c->MapIrOpcodeToAlu(183), later ? 210u : 0u);
    // An opcode without a mapping gives 0, so callers have to treat 0 as no result.
    EXPECT_EQ(c->MapIrOpcodeToAlu(20), 0u);
    EXPECT_EQ(c->GetCfExportDoneOpcode(), 40u);
    EXPECT_EQ(c->GetTableOpcodeFix(), c->variant == kCodecD ? 161u : 0u);
    EXPECT_EQ(c->GetCfVtxClauseOpcode(), c->variant == kCodecD ? 1u : 2u);
    // With no substitution flags the opcode must come back unchanged, including 102 and 134, which
    // are replaced once flags are passed in the checks after this loop.
    for (uint32_t op : {2u, 24u, 102u, 134u}) EXPECT_EQ(c->ApplyOpcodeSubstitutions(0, op), op);
    uint32_t cf[2] = {};
    // The same instruction number 3 is a GDS clause only on C and D, so the question has to be put
    // to the codec and cannot be settled from the number alone.
    c->SetCfInst(cf, 3);
    EXPECT_EQ(c->IsGdsClause(cf), later);
    uint32_t alu[2] = {};
    c->SetAluInst(alu, 214);
    EXPECT_EQ(c->IsInterpolationInst(alu), later);
    c->SetAluInst(alu, 218);
    EXPECT_FALSE(c->IsInterpolationInst(alu));
    c->SetAluInst(alu, 226);
    // The format bits overlap the instruction field, so they must be written after it; in the
    // opposite order SetAluInst would overwrite them. Once they mark a three-source word, the
    // instruction bits no longer hold a two-source opcode and must not be tested as one.
    c->SetAluFormatBits(alu, 4);
    EXPECT_FALSE(c->IsInterpolationInst(alu)) << "a three-source word";
  }
  // Flag combinations pick different replacements for one opcode: 0x10 turns 102 into 101, while
  // 0x30 turns it into 100. The rows also depend on the variant, as opcode 21 with flag 0x02
  // becomes 17 on B and stays 21 on D.
  EXPECT_EQ(kA.ApplyOpcodeSubstitutions(0x30, 102), 100u);
  EXPECT_EQ(kA.ApplyOpcodeSubstitutions(0x10, 102), 101u);
  EXPECT_EQ(kB.ApplyOpcodeSubstitutions(0xC0, 105), 103u);
  EXPECT_EQ(kB.ApplyOpcodeSubstitutions(0x02, 21), 17u);
  EXPECT_EQ(kC.ApplyOpcodeSubstitutions(0x10, 134), 133u);
  EXPECT_EQ(kC.ApplyOpcodeSubstitutions(0x30, 134), 132u);
  EXPECT_EQ(kD.ApplyOpcodeSubstitutions(0x04, 191), 190u);
  EXPECT_EQ(kD.ApplyOpcodeSubstitutions(0x02, 21), 21u) << "the first generation's row only";
}

// Golden words: every field set to its own value; the hex is worked out from the format tables.
TEST(IsaCodec, GoldenAluWordsAndTheirText) {
  struct Case {
    const InstWordCodec* codec;
    uint32_t d1;
    const char* text;
  };
  // The instruction 87 sits at bit 8 on A (0x5700) and at bit 7 on C (0x2B80). Omod 2 gives 0x80
  // on A and 0x40 on C. With fog merge at 0x20 on A and the five low flags 0x1F, the low halves
  // come to 0x57BF and 0x2BDF.
  const Case cases[] = {
      {&kA, 0xB9B457BF,
       "y: op2.87 R77.y[rel], -|R5.z[rel]|, -|KC0[3].w[rel]| bs=5 omod=2 fog=1 upexec=1 uppred=1 idx=4 pred=1 "
       "clamp=1 last=1"},
      {&kC, 0xB9B42BDF,
       "y: op2.87 R77.y[rel], -|R5.z[rel]|, -|KC0[3].w[rel]| bs=5 omod=2 upexec=1 uppred=1 idx=4 pred=1 clamp=1 "
       "last=1"},
  };
  for (const Case& k : cases) {
    const InstWordCodec& c = *k.codec;
    SCOPED_TRACE(c.letter);
    uint32_t w[2] = {};
    c.SetAluSrc0Sel(w, 5);
    c.SetAluSrc0Rel(w, 1);
    c.SetAluSrc0Chan(w, 2);
    c.SetAluSrc0Neg(w, 1);
    // Selector 131 is entry 3 of the range that starts at 128, which the text shows as KC0[3].
    c.SetAluSrc1Sel(w, 131);
    c.SetAluSrc1Rel(w, 1);
    c.SetAluSrc1Chan(w, 3);
    c.SetAluSrc1Neg(w, 1);
    c.SetAluIndexMode(w, 4);
    c.SetAluPredSel(w, 1);
    c.SetAluLast(w, 1);
    c.SetAluSrc0Abs(w, 1);
    c.SetAluSrc1Abs(w, 1);
    c.SetAluUpdateExecMask(w, 1);
    c.SetAluUpdatePred(w, 1);
    // Without the write mask the text would end its operands with "nowrite", as the NOP templates
    // do.
    c.SetAluWriteMask(w, 1);
    c.SetAluOmod(w, 2);
    // Fog merge is set only for A, whose expected word and text contain it; the C row has neither.
    if (c.variant == kCodecA) c.SetAluFogMerge(w, 1);
    c.SetAluInst(w, 87);
    c.SetAluBankSwizzle(w, 5);
    c.SetAluDstGpr(w, 77);
    c.SetAluDstRel(w, 1);
    c.SetAluDstChan(w, 1);
    c.SetAluClamp(w, 1);
    // The first dword is the same on both variants, so one constant serves both rows. Source 0
    // contributes 0x1A05 in the low 13 bits, and source 1 repeats the same arrangement from bit 13
    // upwards.
    EXPECT_EQ(w[0], 0xB3D07A05u);
    EXPECT_EQ(w[1], k.d1);
    EXPECT_EQ(DisasmWord(c, WordKind::Alu, w), k.text);
  }
}

// Checks one control-flow word on B and one texture fetch on D, through the named setters, against
// both hex and text. The text prints numbers in decimal, so address 0x123456 reads 1193046.
TEST(IsaCodec, GoldenControlFlowAndFetchWordsAndTheirText) {
  uint32_t cf[2] = {};
  kB.SetCfAddr(cf, 0x123456);
  kB.SetCfPopCount(cf, 5);
  kB.SetCfConst(cf, 17);
  kB.SetCfCond(cf, 2);
  kB.SetCfCount(cf, 11);
  kB.SetCfCallCount(cf, 33);
  kB.SetCfValidPixelMode(cf, 1);
  kB.SetCfInst(cf, kB.GetCfPushOpcode());
  kB.SetCfWholeQuadMode(cf, 1);
  kB.SetCfBarrier(cf, 1);
  EXPECT_EQ(cf[0], 0x00123456u);
  // Count 11 is split on B: its low three bits, 3, go to bit 10 and its fourth bit to bit 19. The
  // push opcode contributes 11 << 23 = 0x05800000, and the two top bits are whole quad mode and
  // the barrier.
  EXPECT_EQ(cf[1], 0xC5CC2E8Du);
  EXPECT_EQ(DisasmCfWord(kB, cf), "PUSH addr=1193046 pop=5 const=17 cond=2 count=11 call=33 vpm=1 wqm=1 barrier=1");

  uint32_t t[4] = {};
  kD.SetTexInst(t, 16);
  kD.SetTexInstMod(t, 2);
  kD.SetTexFetchWholeQuad(t, 1);
  kD.SetTexResourceId(t, 156);
  kD.SetTexSrcGpr(t, 45);
  kD.SetTexSrcRel(t, 1);
  kD.SetTexResourceIndexMode(t, 1);
  kD.SetTexSamplerIndexMode(t, 3);
  kD.SetTexDstGpr(t, 99);
  kD.SetTexDstRel(t, 1);
  kD.SetTexDstSelX(t, 1);
  kD.SetTexDstSelY(t, 2);
  kD.SetTexDstSelZ(t, 3);
  kD.SetTexDstSelW(t, 5);
  kD.SetTexCoordTypeX(t, 1);
  kD.SetTexCoordTypeZ(t, 1);
  kD.SetTexOffsetX(t, 7);
  kD.SetTexOffsetY(t, 12);
  kD.SetTexOffsetZ(t, 21);
  kD.SetTexSamplerId(t, 17);
  kD.SetTexSrcSelX(t, 4);
  kD.SetTexSrcSelY(t, 6);
  kD.SetTexSrcSelZ(t, 1);
  kD.SetTexSrcSelW(t, 7);
  // The fourth dword is set as a whole and has no named parts here, so it appears unchanged in the
  // hex and as one decimal number, w3, in the text.
  kD.SetFetchWord3(t, 0x0DEADFEC);
  EXPECT_EQ(t[0], 0x1AAD9CD0u);
  EXPECT_EQ(t[1], 0x5015A2E3u);
  // The three offsets are packed five bits apart: 7 + (12 << 5) + (21 << 10) = 0x5587. The sampler
  // follows at bit 15, and the source selectors fill the word from bit 20.
  EXPECT_EQ(t[2], 0xE748D587u);
  EXPECT_EQ(t[3], 0x0DEADFECu);
  EXPECT_EQ(DisasmWord(kD, WordKind::Tex, t),
            "TFETCH op=16 mod=2 wq=1 res=156 src=45 srel=1 ridx=1 sidx=3 dst=99 drel=1 dselx=1 dsely=2 dselz=3 "
            "dselw=5 ctx=1 ctz=1 offx=7 offy=12 offz=21 samp=17 sselx=4 ssely=6 sselz=1 sselw=7 w3=233496556");
}

// Lays the five lane templates out as one group and reads them back. The fifth has channel 0 like
// the first, yet must print as lane t, because channel 0 cannot follow w within a group.
TEST(IsaDisasm, NopTemplatesReadAsTheNopOfTheirLane) {
  for (const InstWordCodec* c : kCodecs) {
    uint32_t words[10];
    for (uint32_t lane = 0; lane < 5; ++lane) {
      uint64_t t = c->GetNopTemplate(lane);
      words[2 * lane] = uint32_t(t);
      words[2 * lane + 1] = uint32_t(t >> 32);
    }
    // Word 8 starts the fifth template. The templates leave the last bit clear, so it has to be
    // added here to close the group.
    c->SetAluLast(words + 8, 1);
    std::vector<std::string> expected = {
        "x: NOP R0.x, PV.x, PV.x nowrite", "y: NOP R0.y, PV.y, PV.y nowrite", "z: NOP R0.z, PV.z, PV.z nowrite",
        "w: NOP R0.w, PV.w, PV.w nowrite", "t: NOP R0.x, PS.x, PS.x nowrite last=1"};
    EXPECT_EQ(DisasmAluWords(*c, words, 5), expected) << c->letter;
  }
}

TEST(IsaDisasm, GroupsEndAtTheLastBitAndCarryTheirLiteralWords) {
  uint32_t w[10] = {};
  // Lane z reads literal slot 2, so two literal words follow; then a lone lane-x group.
  kC.SetAluDstChan(w, 2);
  kC.SetAluWriteMask(w, 1);
  // Selector 253 reads a literal and the channel chooses the slot. Slot 2 needs three dwords, and
  // literals come in pairs, so four dwords are taken before the next instruction.
  kC.SetAluSrc0Sel(w, 253);
  kC.SetAluSrc0Chan(w, 2);
  kC.SetAluSrc1Sel(w, 7);
  kC.SetAluInst(w, 2);
  kC.SetAluDstChan(w + 2, 1);  // not after z: the scalar lane
  kC.SetAluWriteMask(w + 2, 1);
  kC.SetAluLast(w + 2, 1);
  // Literals start right after the word with the last bit. The fourth slot, w[7], is left at zero
  // and still printed as padding; decoding it as an instruction would shift everything after it.
  w[4] = 0x3F800000;
  w[5] = 0x40000000;
  w[6] = 0x40400000;
  kC.SetAluWriteMask(w + 8, 1);
  // Selector 300 is entry 12 of the range printed as KC3, which starts at 288, and 452 is
  // parameter 4 counted from 448.
  kC.SetAluSrc0Sel(w + 8, 300);
  kC.SetAluSrc1Sel(w + 8, 452);
  kC.SetAluLast(w + 8, 1);
  std::vector<std::string> expected = {
      "z: op2.2 R0.z, L.z, R7.x",
      "t: op2.0 R0.y, R0.x, R0.x last=1",
      "   literal 0x3F800000 0x40000000",
      "   literal 0x40400000 0x00000000",
      "x: op2.0 R0.x, KC3[12].x, Param4.x last=1",
  };
  // The count of 5 is in 64-bit words and includes the two literal pairs, not just the three
  // instructions.
  EXPECT_EQ(DisasmAluWords(kC, w, 5), expected);
}

// Builds ALU, RAT, export and jump table words side by side and expects each to be decoded by its
// own layout. Fields left at zero do not appear in the text, so a field read through the wrong
// layout shows up as an extra entry.
TEST(IsaDisasm, ControlFlowWordsTakeTheirLayoutFromTheKindBits) {
  uint32_t w[8] = {};
  kC.SetCfAluInst(w, 8);
  kC.SetCfAluAddr(w, 32);
  kC.SetCfAluCount(w, 9);
  kC.SetCfAluKcacheBank(w, 3, 1);
  kC.SetCfAluKcacheMode(w, 1, 1);
  kC.SetExportInst(w + 2, kC.GetRatWriteOpcode());
  kC.SetRatId(w + 2, 5);
  kC.SetExportCompMask(w + 2, 0xF);
  kC.SetExportInst(w + 4, 0x30);
  kC.SetExportSelY(w + 4, 1);
  kC.SetExportType(w + 4, 2);
  // Must replace the instruction 0x30 written above. On C the done opcode is 84, and ORing it into
  // 0x30 would give 116 instead.
  kC.MarkExportDone(w + 4);
  uint32_t ext[2] = {};
  // Instruction 12 turns the word into the extended form, which carries kcache sets 2 and 3. The
  // same dwords under instruction 8 would be read as sets 0 and 1.
  kD.SetCfAluInst(ext, 12);
  kD.SetCfAluKcacheBank(ext, 6, 3);
  kD.SetCfAluKcacheIndexMode(ext, 1, 2);
  EXPECT_EQ(DisasmCfWord(kD, ext), "ALU_EXT bank3=6 idx2=1");
  kC.SetCfInst(w + 6, kC.GetCfJumpTableOpcode());
  kC.SetCfAddr(w + 6, 12);
  kC.SetCfCount(w + 6, 3);
  std::vector<std::string> expected = {
      "ALU addr=32 count=9 bank1=3 mode1=1",
      "RAT op.86 rat=5 mask=15",
      "EXPORT EXPORT_DONE type=2 sely=1",
      "JUMP_TABLE addr=12 count=3",
  };
  EXPECT_EQ(DisasmCfWords(kC, w, 4), expected);
  uint32_t s[2] = {};
  // On A the opcode for indices 0 and 2 is 32 + 2 = 34, which the disassembler must recognise as a
  // memory export and so print the array size.
  kA.SetExportInst(s, kA.GetStreamOutOpcode(0, 2));
  kA.SetExportArraySize(s, 100);
  EXPECT_EQ(DisasmCfWord(kA, s), "MEM op.34 size=100");
}

using IsaCreators = ContextFixture;

// Each creator must return its own variant, with the object owned by the context's pass arena.
TEST_F(IsaCreators, CodecsLiveInThePassArenaBehindItsWord) {
  InstWordCodec* (*const creators[])(CompileContext&) = {CreateInstWordCodecA, CreateInstWordCodecB,
                                                          CreateInstWordCodecC, CreateInstWordCodecD};
  // The index doubles as the expected variant value, so the creators above have to stay in the
  // order of the enum.
  for (uint32_t v = 0; v < 4; ++v) {
    InstWordCodec* codec = creators[v](*context);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->variant, CodecVariant(v));
    EXPECT_EQ(ArenaOf(codec), context->PassArena());
    // The object came from an arena, so it is released through the arena's own delete and not with
    // a plain delete expression.
    ArenaDelete(codec);
  }
}

}  // namespace

namespace {

// One word per layout and variant, built field by field; the hex comes from the format tables by hand.
struct GoldenRow {
  const InstWordCodec* codec;
  WordKind kind;
  // Applied in the listed order and then read back, so each value has to fit its field and two
  // fields that share bits cannot both appear in one row.
  std::vector<std::pair<CodecField, uint32_t>> fields;
  Word hex;
  const char* text;
};

// Runs each row three ways: writing the fields must give the hex, reading the hex must give the
// values, and the disassembler must give the text. The two vertex rows show a layout change: A has
// mega count 15 at bit 26 and its flag at bit 19, while D drops both and puts buffer index mode 3
// at bit 21 of the third dword.
TEST(IsaCodec, GoldenWordsOfEveryLayout) {
  const GoldenRow rows[] = {
      {&kA, WordKind::Cf,
       {{kFieldCfAddr, 0x89ABCDEF}, {kFieldCfPopCount, 5}, {kFieldCfConst, 17}, {kFieldCfCond, 2},
        {kFieldCfCount, 3}, {kFieldCfCallCount, 33}, {kFieldCfValidPixelMode, 1}, {kFieldCfInst, 13},
        {kFieldCfWholeQuadMode, 1}, {kFieldCfBarrier, 1}},
       {0x89ABCDEF, 0xC6C42E8D}, 
       "ELSE addr=2309737967 pop=5 const=17 cond=2 count=3 call=33 vpm=1 "
       "wqm=1 barrier=1"},
      {&kC, WordKind::Cf,
       {{kFieldCfAddr, 0xABCDEF}, {kFieldCfJumpTableSel, 6}, {kFieldCfPopCount, 5}, {kFieldCfConst, 17},
        {kFieldCfCond, 2}, {kFieldCfCount, 44}, {kFieldCfValidPixelMode, 1}, {kFieldCfInst, 14},
        {kFieldCfWholeQuadMode, 1}, {kFieldCfBarrier, 1}},
       {0x06ABCDEF, 0xC390B28D}, 
       "POP addr=11259375 jts=6 pop=5 const=17 cond=2 count=44 vpm=1 wqm=1 "
       "barrier=1"},
      {&kA, WordKind::CfAlu,
       {{kFieldCfAluAddr, 0x2ABCD}, {kFieldCfAluKcacheBank0, 9}, {kFieldCfAluKcacheBank1, 11},
        {kFieldCfAluKcacheMode0, 2}, {kFieldCfAluKcacheMode1, 1}, {kFieldCfAluKcacheAddr0, 200},
        {kFieldCfAluKcacheAddr1, 77}, {kFieldCfAluCount, 100}, {kFieldCfAluUsesWaterfall, 1}, {kFieldCfAluInst, 9},
        {kFieldCfWholeQuadMode, 1}, {kFieldCfAluBarrier, 1}},
       {0xAE42ABCD, 0xE7913721}, 
       "ALU_PUSH_BEFORE addr=175053 count=100 bank0=9 mode0=2 kaddr0=200 "
       "bank1=11 mode1=1 kaddr1=77 waterfall=1 wqm=1 barrier=1"},
      {&kA, WordKind::CfExport,
       {{kFieldExportArrayBase, 4000}, {kFieldExportType, 2}, {kFieldExportRwGpr, 99}, {kFieldExportIndexGpr, 55},
        {kFieldExportElemSize, 3}, {kFieldExportSelX, 1}, {kFieldExportSelY, 2}, {kFieldExportSelZ, 4},
        {kFieldExportSelW, 7}, {kFieldExportBurstCount, 12}, {kFieldExportEndOfProgram, 1},
        {kFieldExportValidPixelMode, 1}, {kFieldExportInst, 39}, {kFieldExportWholeQuadMode, 1},
        {kFieldExportBarrier, 1}},
       {0xDBB1CFA0, 0xD3F80F11}, 
       "EXPORT op.39 type=2 base=4000 gpr=99 index=55 elem=3 selx=1 sely=2 "
       "selz=4 selw=7 burst=12 eop=1 vpm=1 wqm=1 barrier=1"},
      {&kC, WordKind::CfMemExport,
       {{kFieldExportArrayBase, 4000}, {kFieldExportType, 2}, {kFieldExportRwGpr, 99}, {kFieldExportIndexGpr, 55},
        {kFieldExportElemSize, 3}, {kFieldExportArraySize, 3000}, {kFieldExportCompMask, 10},
        {kFieldExportBurstCount, 12}, {kFieldExportValidPixelMode, 1}, {kFieldExportEndOfProgram, 1},
        {kFieldExportInst, 65}, {kFieldExportMark, 1}, {kFieldExportBarrier, 1}},
       {0xDBB1CFA0, 0xD07CABB8}, 
       "MEM op.65 type=2 base=4000 gpr=99 index=55 elem=3 size=3000 mask=10 "
       "burst=12 eop=1 vpm=1 mark=1 barrier=1"},
      {&kD, WordKind::RatExport,
       {{kFieldRatId, 9}, {kFieldRatInst, 37}, {kFieldRatIndexMode, 2}, {kFieldRatType, 1}, {kFieldRatRwGpr, 99},
        {kFieldRatRwRel, 1}, {kFieldRatIndexGpr, 55}, {kFieldRatElemSize, 3}, {kFieldExportArraySize, 3000},
        {kFieldExportCompMask, 10}, {kFieldExportBurstCount, 12}, {kFieldExportInst, 86}},
       {0xDBF1B259, 0x158CABB8}, 
       "RAT op.86 rat=9 ratop=37 ridx=2 type=1 gpr=99 rel=1 index=55 elem=3 "
       "size=3000 mask=10 burst=12"},
      {&kB, WordKind::Alu,
       {{kFieldAluSrc0Sel, 10}, {kFieldAluSrc0Chan, 1}, {kFieldAluSrc1Sel, 249}, {kFieldAluSrc1Chan, 2},
        {kFieldAluSrc2Sel, 254}, {kFieldAluSrc2Rel, 1}, {kFieldAluSrc2Chan, 3}, {kFieldAluSrc2Neg, 1},
        {kFieldAluOp3Inst, 17}, {kFieldAluBankSwizzle, 3}, {kFieldAluDstGpr, 64}, {kFieldAluDstChan, 2}},
       {0x011F240A, 0x480E3EFE}, "z: op3.17 R64.z, R10.y, 1.0.z, -PV.w[rel] bs=3"},
      {&kA, WordKind::Vtx,
       {{kFieldVtxInst, 3}, {kFieldVtxFetchType, 2}, {kFieldVtxBufferId, 160}, {kFieldVtxSrcGpr, 21},
        {kFieldVtxSrcRel, 1}, {kFieldVtxSrcSelX, 1}, {kFieldVtxMegaFetchCount, 15}, {kFieldVtxDstGpr, 66},
        {kFieldVtxDstSelX, 4}, {kFieldVtxDstSelY, 5}, {kFieldVtxDstSelZ, 7}, {kFieldVtxDstSelW, 2},
        {kFieldVtxUseConstFields, 1}, {kFieldVtxDataFormat, 48}, {kFieldVtxOffset, 40000}, {kFieldVtxMegaFetch, 1},
        {kFieldFetchWord3, 0x0DEADFEC}},
       {0x3D95A043, 0x0C2BD842, 0x00089C40, 0x0DEADFEC}, 
       "VFETCH op=3 type=2 buf=160 src=21 srel=1 ssel=1 megacount=15 dst=66 "
       "dselx=4 dsely=5 dselz=7 dselw=2 constfmt=1 fmt=48 off=40000 mega=1 w3=233496556"},
      {&kD, WordKind::Vtx,
       {{kFieldVtxInst, 3}, {kFieldVtxFetchType, 2}, {kFieldVtxBufferId, 160}, {kFieldVtxSrcGpr, 21},
        {kFieldVtxSrcRel, 1}, {kFieldVtxSrcSelX, 1}, {kFieldVtxDstGpr, 66}, {kFieldVtxDstSelX, 4},
        {kFieldVtxDstSelY, 5}, {kFieldVtxDstSelZ, 7}, {kFieldVtxDstSelW, 2}, {kFieldVtxUseConstFields, 1},
        {kFieldVtxDataFormat, 48}, {kFieldVtxOffset, 40000}, {kFieldVtxBufferIndexMode, 3},
        {kFieldFetchWord3, 0x0DEADFEC}},
       {0x0195A043, 0x0C2BD842, 0x00609C40, 0x0DEADFEC}, 
       "VFETCH op=3 type=2 buf=160 src=21 srel=1 ssel=1 dst=66 dselx=4 "
       "dsely=5 dselz=7 dselw=2 constfmt=1 fmt=48 off=40000 bidx=3 w3=233496556"},
      {&kA, WordKind::MemRead,
       {{kFieldMemRdInst, 2}, {kFieldMemRdElemSize, 3}, {kFieldMemRdMemOp, 1}, {kFieldMemRdUncached, 1},
        {kFieldMemRdIndexed, 1}, {kFieldMemRdMode, 1}, {kFieldMemRdSrcGpr, 50}, {kFieldMemRdSrcRel, 1},
        {kFieldMemRdSrcSelX, 2}, {kFieldMemRdBurstCount, 9}, {kFieldMemRdDstGpr, 70}, {kFieldMemRdDstRel, 1},
        {kFieldMemRdDstSelY, 1}, {kFieldMemRdDstSelZ, 2}, {kFieldMemRdDstSelW, 3}, {kFieldMemRdDataFormat, 35},
        {kFieldMemRdNumFormatAll, 2}, {kFieldMemRdFormatCompAll, 1}, {kFieldMemRdSrfModeAll, 1},
        {kFieldMemRdArrayBase, 5000}, {kFieldMemRdEndianSwap, 2}, {kFieldMemRdBit19, 1},
        {kFieldMemRdArraySize, 4000}},
       {0x26B23962, 0xE8CD10C6, 0xFA0A1388, 0}, 
       "MEM_READ op=2 elem=3 memop=1 uncached=1 indexed=1 mode=1 src=50 "
       "srel=1 ssel=2 burst=9 dst=70 drel=1 dsely=1 dselz=2 dselw=3 fmt=35 num=2 signed=1 srf=1 base=5000 endian=2 b19=1 size=4000"},
      {&kA, WordKind::DsRead,
       {{kFieldDsrInst, 2}, {kFieldDsrMemOp, 5}, {kFieldDsrSrcGpr, 90}, {kFieldDsrSrcRelMode, 3},
        {kFieldDsrSrcSelX, 6}, {kFieldDsrSrcSelY, 4}, {kFieldDsrWord0High, 41}, {kFieldDsrDstGpr, 33},
        {kFieldDsrDstRelMode, 2}, {kFieldDsrWriteX, 1}, {kFieldDsrWriteY, 1}, {kFieldDsrWriteZ, 1},
        {kFieldDsrWriteW, 1}, {kFieldDsrBit16, 1}, {kFieldDsrBit17, 1}, {kFieldDsrMode, 5}},
       {0xA66ED502, 0x00531F21}, 
       "DS_READ op=2 memop=5 src=90 srel=3 sselx=6 ssely=4 hi=41 dst=33 "
       "drel=2 wx=1 wy=1 wz=1 ww=1 b16=1 b17=1 mode=5"},
      {&kC, WordKind::DsWrite,
       {{kFieldDswInst, 2}, {kFieldDswMemOp, 4}, {kFieldDswSrcGpr, 90}, {kFieldDswSrcRelMode, 3},
        {kFieldDswSrcSelX, 6}, {kFieldDswSrcSelY, 4}, {kFieldDswSrcSelZ, 1}, {kFieldDswSrcSelW, 7},
        {kFieldDswWord1Low, 45}, {kFieldDswWord1Mid, 100}, {kFieldDswBit31, 1}},
       {0xE66ED402, 0x8064002D}, 
       "DS_WRITE op=2 memop=4 src=90 srel=3 sselx=6 ssely=4 sselz=1 sselw=7 "
       "low=45 mid=100 b31=1"},
      {&kC, WordKind::Gds,
       {{kFieldGdsInst, 2}, {kFieldGdsMemOp, 5}, {kFieldGdsSrcGpr, 90}, {kFieldGdsSrcRelMode, 3},
        {kFieldGdsSrcSelX, 6}, {kFieldGdsSrcSelY, 4}, {kFieldGdsSrcSelZ, 1}, {kFieldGdsDstGpr, 33},
        {kFieldGdsDstRelMode, 2}, {kFieldGdsOp, 50}, {kFieldGdsSrcGpr2, 100}, {kFieldGdsUavIndexMode, 1},
        {kFieldGdsUavId, 11}, {kFieldGdsAllocConsume, 1}, {kFieldGdsBcastFirstReq, 1}, {kFieldGdsDstSelX, 1},
        {kFieldGdsDstSelY, 2}, {kFieldGdsDstSelZ, 3}, {kFieldGdsDstSelW, 7}},
       {0x066ED502, 0xED646521, 0x00000ED1, 0}, 
       "GDS op=2 memop=5 src=90 srel=3 sselx=6 ssely=4 sselz=1 dst=33 drel=2 "
       "gdsop=50 src2=100 uidx=1 uav=11 alloc=1 bcast=1 dselx=1 dsely=2 dselz=3 dselw=7"},
  };
  for (const GoldenRow& r : rows) {
    Word w{};
    for (auto [field, value] : r.fields) r.codec->SetField(field, w.data(), value);
    SCOPED_TRACE(std::string(r.text) + " on " + r.codec->letter);
    for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(w[d], r.hex[d]) << "dword " << d;
    // Reading starts only after the last field was written, so a setter that damages a field
    // written earlier in the row is caught here and named by the trace.
    for (auto [field, value] : r.fields) EXPECT_EQ(r.codec->GetField(field, w.data()), value) << kCodecFieldInfo[field].name;
    EXPECT_EQ(DisasmWord(*r.codec, r.kind, w.data()), r.text);
  }
}

}  // namespace

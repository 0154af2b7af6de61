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

const InstWordCodecA kA;
const InstWordCodecB kB;
const InstWordCodecC kC;
const InstWordCodecD kD;
const InstWordCodec* const kCodecs[] = {&kA, &kB, &kC, &kD};

constexpr Word kZero{};
constexpr Word kOnes{~0u, ~0u, ~0u, ~0u};

TEST(IsaCodec, NopTemplatesMatchTheirFieldByFieldBuild) {
  for (const InstWordCodec* c : kCodecs) {
    for (uint32_t lane = 0; lane < 5; ++lane) {
      SCOPED_TRACE(std::string(1, c->letter) + " lane " + std::to_string(lane));
      uint32_t w[2] = {};
      uint32_t sel = lane == 4 ? 255 : 254, chan = lane == 4 ? 0 : lane;
      c->SetAluSrc0Sel(w, sel);
      c->SetAluSrc0Chan(w, chan);
      c->SetAluSrc1Sel(w, sel);
      c->SetAluSrc1Chan(w, chan);
      c->SetAluInst(w, 26);
      c->SetAluDstChan(w, chan);
      uint64_t t = c->GetNopTemplate(lane);
      EXPECT_EQ(uint32_t(t), w[0]);
      EXPECT_EQ(uint32_t(t >> 32), w[1]);
    }
  }
  EXPECT_EQ(kA.GetNopTemplate(4), 0x00001A00001FE0FFull);
  EXPECT_EQ(kB.GetNopTemplate(1), 0x20000D00009FC4FEull);
}

// Bits a field operation changes: set to all ones on a zeroed word.
Word SetBits(const InstWordCodec& c, CodecField f) {
  Word w{};
  c.SetField(f, w.data(), ~0u);
  return w;
}

uint32_t Popcount(const Word& w) {
  uint32_t n = 0;
  for (uint32_t d : w) n += uint32_t(std::popcount(d));
  return n;
}

// Operation pairs the formats place on shared bits.
bool SharesBitsByDesign(const std::string& a, const std::string& b) {
  static const std::set<std::pair<std::string, std::string>> pairs = {
      {"CfCond", "CfCond2"},           {"CfAddr", "CfJumpTableAddr"},   {"CfInst", "CfKindBits"},
      {"CfKindBits", "CfAluInst"},     {"CfKindBits", "ExportInst"},    {"CfCount", "CfCallCount"},
      {"AluFogMerge", "AluOmod"},      {"AluOmod", "AluWord1Mode"},     {"AluFogMerge", "AluWord1Mode"},
      {"AluInst", "AluFormatBits"},    {"AluFormatBits", "AluOp3Inst"}, {"VtxBufferId", "VtxAltBufferId"},
      {"VtxFetchType", "VtxAltFetchType"}, {"VtxDstSelX", "VtxAltDstSelX"}, {"VtxDstSelY", "VtxAltDstSelY"},
      {"VtxDstSelZ", "VtxAltDstSelZ"}, {"VtxDstSelW", "VtxAltDstSelW"}, {"VtxOffset", "VtxAltOffset"},
      {"VtxBufferIndexMode", "VtxAltBufferIndexMode"},
  };
  return pairs.count({a, b}) || pairs.count({b, a});
}

TEST(IsaCodec, EveryFieldTouchesOnlyItsBitsAndFieldsOfOneFormDoNotOverlap) {
  for (const InstWordCodec* c : kCodecs) {
    SCOPED_TRACE(c->letter);
    std::vector<Word> masks(kCodecFieldOpCount);
    for (uint32_t i = 0; i < kCodecFieldOpCount; ++i) {
      const CodecFieldOp& op = kCodecFieldOps[i];
      SCOPED_TRACE(op.name);
      Word set = SetBits(*c, op.field);
      Word cleared = kOnes;
      c->SetField(op.field, cleared.data(), 0);
      for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(set[d], ~cleared[d]) << "dword " << d;
      masks[i] = set;
      uint32_t width = Popcount(set);
      if (!op.hasGet) continue;
      Word w = kZero;
      c->SetField(op.field, w.data(), ~0u);
      EXPECT_EQ(c->GetField(op.field, w.data()), width >= 32 ? ~0u : (1u << width) - 1);
      if (width == 0) {
        EXPECT_EQ(c->GetField(op.field, kOnes.data()), 0u) << "an absent field reads 0";
      }
    }
    for (uint32_t i = 0; i < kCodecFieldOpCount; ++i)
      for (uint32_t j = i + 1; j < kCodecFieldOpCount; ++j) {
        const CodecFieldOp &a = kCodecFieldOps[i], &b = kCodecFieldOps[j];
        if (!(kCodecFieldInfo[a.field].forms & kCodecFieldInfo[b.field].forms)) continue;
        bool overlap = false;
        for (uint32_t d = 0; d < 4; ++d) overlap |= (masks[i][d] & masks[j][d]) != 0;
        if (overlap) {
          EXPECT_TRUE(SharesBitsByDesign(a.name, b.name)) << a.name << " and " << b.name;
        }
      }
  }
}

TEST(IsaCodec, FlagsTakeTheTruthOfTheLowByteAndWideValuesAreCut) {
  for (const InstWordCodec* c : kCodecs) {
    uint32_t w[2] = {};
    c->SetAluSrc0Neg(w, 0x100);
    EXPECT_EQ(w[0], 0u);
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

struct EdgeRow {
  const char* what;
  const InstWordCodec* codec;
  Word start;
  std::function<void(const InstWordCodec&, uint32_t*)> op;
  Word expected;
};

TEST(IsaCodec, EdgeCasesOfTheWordFormats) {
  Word mem7{7u << 8, 0, 0, 0};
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
    Word w = r.start;
    r.op(*r.codec, w.data());
    for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(w[d], r.expected[d]) << "dword " << d;
  }
  uint32_t alu[2] = {};
  kB.SetAluOmod(alu, 3);
  EXPECT_EQ(kB.GetAluFogMerge(alu), 1u);
  uint32_t cf[2] = {};
  kA.SetCfAluInst(cf, 12);
  EXPECT_EQ(kA.GetCfKindBits(cf), 3u);
}

TEST(IsaCodec, QueriesByVariant) {
  for (const InstWordCodec* c : kCodecs) {
    SCOPED_TRACE(c->letter);
    bool later = c->variant >= kCodecC;
    EXPECT_EQ(c->GetStreamOutOpcode(2, 3), later ? 75u : 35u);
    EXPECT_EQ(c->GetStreamOutOpcode(1, 0), later ? 68u : 32u);
    EXPECT_EQ(c->GetStreamOutOpcode(4, 9), later ? 64u : 32u) << "out-of-range indices stay inside the table";
    EXPECT_EQ(c->GetFetchMode(1, 16), later ? 3u : 1u);
    EXPECT_EQ(c->GetFetchMode(0x100, 16), 1u);
    EXPECT_EQ(c->GetFetchMode(0, 8), 2u);
    EXPECT_EQ(c->GetRingExportOpcode(2), later ? 89u : 38u);
    EXPECT_EQ(c->GetRingExportOpcode(0), later ? 82u : 38u);
    EXPECT_EQ(c->MapIrOpcodeToAlu(183), later ? 210u : 0u);
    EXPECT_EQ(c->MapIrOpcodeToAlu(20), 0u);
    EXPECT_EQ(c->GetCfExportDoneOpcode(), 40u);
    EXPECT_EQ(c->GetTableOpcodeFix(), c->variant == kCodecD ? 161u : 0u);
    EXPECT_EQ(c->GetCfVtxClauseOpcode(), c->variant == kCodecD ? 1u : 2u);
    for (uint32_t op : {2u, 24u, 102u, 134u}) EXPECT_EQ(c->ApplyOpcodeSubstitutions(0, op), op);
    uint32_t cf[2] = {};
    c->SetCfInst(cf, 3);
    EXPECT_EQ(c->IsGdsClause(cf), later);
    uint32_t alu[2] = {};
    c->SetAluInst(alu, 214);
    EXPECT_EQ(c->IsInterpolationInst(alu), later);
    c->SetAluInst(alu, 218);
    EXPECT_FALSE(c->IsInterpolationInst(alu));
    c->SetAluInst(alu, 226);
    c->SetAluFormatBits(alu, 4);
    EXPECT_FALSE(c->IsInterpolationInst(alu)) << "a three-source word";
  }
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
    c.SetAluWriteMask(w, 1);
    c.SetAluOmod(w, 2);
    if (c.variant == kCodecA) c.SetAluFogMerge(w, 1);
    c.SetAluInst(w, 87);
    c.SetAluBankSwizzle(w, 5);
    c.SetAluDstGpr(w, 77);
    c.SetAluDstRel(w, 1);
    c.SetAluDstChan(w, 1);
    c.SetAluClamp(w, 1);
    EXPECT_EQ(w[0], 0xB3D07A05u);
    EXPECT_EQ(w[1], k.d1);
    EXPECT_EQ(DisasmWord(c, WordKind::Alu, w), k.text);
  }
}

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
  kD.SetFetchWord3(t, 0x0DEADFEC);
  EXPECT_EQ(t[0], 0x1AAD9CD0u);
  EXPECT_EQ(t[1], 0x5015A2E3u);
  EXPECT_EQ(t[2], 0xE748D587u);
  EXPECT_EQ(t[3], 0x0DEADFECu);
  EXPECT_EQ(DisasmWord(kD, WordKind::Tex, t),
            "TFETCH op=16 mod=2 wq=1 res=156 src=45 srel=1 ridx=1 sidx=3 dst=99 drel=1 dselx=1 dsely=2 dselz=3 "
            "dselw=5 ctx=1 ctz=1 offx=7 offy=12 offz=21 samp=17 sselx=4 ssely=6 sselz=1 sselw=7 w3=233496556");
}

TEST(IsaDisasm, NopTemplatesReadAsTheNopOfTheirLane) {
  for (const InstWordCodec* c : kCodecs) {
    uint32_t words[10];
    for (uint32_t lane = 0; lane < 5; ++lane) {
      uint64_t t = c->GetNopTemplate(lane);
      words[2 * lane] = uint32_t(t);
      words[2 * lane + 1] = uint32_t(t >> 32);
    }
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
  kC.SetAluSrc0Sel(w, 253);
  kC.SetAluSrc0Chan(w, 2);
  kC.SetAluSrc1Sel(w, 7);
  kC.SetAluInst(w, 2);
  kC.SetAluDstChan(w + 2, 1);  // not after z: the scalar lane
  kC.SetAluWriteMask(w + 2, 1);
  kC.SetAluLast(w + 2, 1);
  w[4] = 0x3F800000;
  w[5] = 0x40000000;
  w[6] = 0x40400000;
  kC.SetAluWriteMask(w + 8, 1);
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
  EXPECT_EQ(DisasmAluWords(kC, w, 5), expected);
}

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
  kC.MarkExportDone(w + 4);
  uint32_t ext[2] = {};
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
  kA.SetExportInst(s, kA.GetStreamOutOpcode(0, 2));
  kA.SetExportArraySize(s, 100);
  EXPECT_EQ(DisasmCfWord(kA, s), "MEM op.34 size=100");
}

using IsaCreators = ContextFixture;

TEST_F(IsaCreators, CodecsLiveInThePassArenaBehindItsWord) {
  InstWordCodec* (*const creators[])(CompileContext&) = {CreateInstWordCodecA, CreateInstWordCodecB,
                                                          CreateInstWordCodecC, CreateInstWordCodecD};
  for (uint32_t v = 0; v < 4; ++v) {
    InstWordCodec* codec = creators[v](*context);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->variant, CodecVariant(v));
    EXPECT_EQ(ArenaOf(codec), context->PassArena());
    ArenaDelete(codec);
  }
}

}  // namespace

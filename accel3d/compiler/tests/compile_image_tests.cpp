// Corpus shaders through ScCompilerCompile on the hardware target kinds: the whole chain from IL to
// the image that the driver's program-allocation callback receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "chip_gen.h"
#include "corpus_compile.h"
#include "il/il_tokens.h"
#include "inst_word_codec.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "isa_disasm.h"
#include "sc_compiler_internal.h"
#include "shader_graph.h"
#include "test_support.h"

namespace {

const corpus::Shader& Named(const std::vector<corpus::Shader>& all, const char* name) {
  for (const corpus::Shader& sh : all)
    if (std::string(sh.name) == name) return sh;
  ADD_FAILURE() << "no corpus shader " << name;
  return all.front();
}

int gTagOwner;  // the address the driver's tag stands for

using Compiled = CorpusCompile;
Compiled Compile(uint32_t kind, const corpus::Shader& sh, bool refuse = false) {
  return CompileCorpusShader(sh, kind, nullptr, refuse, &gTagOwner);
}

using Lines = std::vector<std::string>;

Lines Disasm(uint32_t kind, const Compiled& c) {
  InstWordCodecA gen1;
  InstWordCodecB gen1Alt;
  InstWordCodecC gen2;
  InstWordCodecD gen3;
  const InstWordCodec& codec = kind == 13                ? static_cast<const InstWordCodec&>(gen3)
                               : kind >= 11              ? gen2
                               : kind == 8 || kind == 10 ? static_cast<const InstWordCodec&>(gen1Alt)
                                                         : gen1;
  return DisasmImage(codec, reinterpret_cast<const uint32_t*>(c.image.data()), c.image.size() / 4,
                     c.info.cfSize * 8);
}

bool Contains(const Lines& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The layout's invariants of one image: CF at 0, ALU and fetch at their alignments, all inside the
// image the record reports and the callback received with the record's tag. `maxBytes` bounds the
// image: the generated long shaders keep two loops and unroll the rest.
void ExpectWholeImage(const Compiled& c, uint32_t maxBytes = 64u * 1024u) {
  ASSERT_EQ(c.result, kScOk) << "internal code " << c.internalCode;
  EXPECT_EQ(c.leftBlocks, 0u);
  ASSERT_EQ(c.programs, 1u);
  EXPECT_EQ(c.tag, &gTagOwner);
  const uint32_t cfEnd = c.info.cfSize * 8, aluEnd = c.info.aluSize * 8, fetchEnd = c.info.fetchSize * 8;
  EXPECT_EQ(c.info.programSize, c.image.size());
  EXPECT_EQ(c.info.programSize, std::max({cfEnd, aluEnd, fetchEnd}));
  EXPECT_GT(cfEnd, 0u);
  EXPECT_LE(c.image.size(), maxBytes);
  EXPECT_EQ(c.image.size() % 8, 0u);
  if (aluEnd) {
    EXPECT_GE(aluEnd, (cfEnd + 255) / 256 * 256);
  }
  EXPECT_EQ(fetchEnd % 16, 0u);
}

// Every fetch word of the image belongs to a clause that a CF word names: the disassembly shows
// as many fetch lines as the fetch section holds 16-byte words.
void ExpectEveryFetchInAClause(const Compiled& c, const Lines& lines) {
  const uint32_t cfEnd = c.info.cfSize * 8, aluEnd = c.info.aluSize * 8, fetchEnd = c.info.fetchSize * 8;
  if (!fetchEnd) return;
  const uint32_t fetchStart = (std::max(cfEnd, aluEnd) + 127) / 128 * 128;
  ASSERT_GE(fetchEnd, fetchStart);
  const auto shown =
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("FETCH") != std::string::npos; });
  EXPECT_EQ(uint32_t(shown), (fetchEnd - fetchStart) / 16) << "a fetch word outside every clause";
}

// The program end as the generation marks it: the explicit end word on the third, the end bit on
// the last export before it.
void ExpectProgramEnd(uint32_t kind, const Lines& lines) {
  ASSERT_FALSE(lines.empty());
  EXPECT_FALSE(Contains(lines, "outside")) << "a clause the image does not hold";
  if (kind == 13) EXPECT_TRUE(Contains(lines, "END")) << "the third generation's explicit end word";
  else EXPECT_TRUE(Contains(lines, "eop=1")) << "the end-of-program bit";
}

constexpr const char* kPixelShaders[] = {"ps20 biased sample",      "ps11 texture combine",
                                         "ps14 texture combine",    "ps20 per-pixel lighting",
                                         "ps30 per-pixel lighting", "ps30 texture-heavy",
                                         "ps30 texture-heavy, long", "ps11 environment specular"};
constexpr const char* kVertexShaders[] = {"vs11 fog", "vs20 loops and ifs", "vs11 transform and lighting",
                                          "vs20 skinning"};

void CutInHalf(std::vector<uint32_t>& il) { il.resize(il.size() / 2); }

// Only the end token ends a program: IL cut off before it is refused, not compiled up to the cut.
TEST(CompileImage, CorpusShadersCutInHalfAreRefused) {
  for (const corpus::Shader& sh : corpus::All()) {
    for (uint32_t kind : {7u, 13u}) {
      SCOPED_TRACE(std::string(sh.name) + " on kind " + std::to_string(kind));
      const Compiled c = CompileCorpusShader(sh, kind, nullptr, false, &gTagOwner, CutInHalf);
      EXPECT_NE(c.result, kScOk);
      EXPECT_EQ(c.internalCode, uint32_t(kIcTranslate));
      EXPECT_EQ(c.programs, 0u) << "no image for a cut program";
      EXPECT_EQ(c.leftBlocks, 0u);
    }
  }
}

TEST(CompileImage, CorpusPixelShadersBecomeWholeImagesOnFamily8Kinds) {
  const std::vector<corpus::Shader> all = corpus::All();
  for (uint32_t kind : {11u, 13u}) {
    for (const char* name : kPixelShaders) {
      SCOPED_TRACE(std::string(name) + " on kind " + std::to_string(kind));
      const Compiled c = Compile(kind, Named(all, name));
      ExpectWholeImage(c);
      // Every shader here samples: its fetch clause follows the ALU code.
      EXPECT_GT(c.info.fetchSize, 0u);
      const Lines lines = Disasm(kind, c);
      EXPECT_TRUE(Contains(lines, "TEX")) << "the sample's fetch clause";
      EXPECT_TRUE(Contains(lines, "EXPORT")) << "the colour export";
      ExpectEveryFetchInAClause(c, lines);
      ExpectProgramEnd(kind, lines);
    }
  }
}

TEST(CompileImage, CorpusVertexShadersBecomeWholeImagesOnFamily8Kinds) {
  const std::vector<corpus::Shader> all = corpus::All();
  for (uint32_t kind : {11u, 13u}) {
    for (const char* name : kVertexShaders) {
      SCOPED_TRACE(std::string(name) + " on kind " + std::to_string(kind));
      const Compiled c = Compile(kind, Named(all, name));
      ExpectWholeImage(c);
      // The inputs arrive in registers the fetch program writes: no fetch of the shader's own.
      EXPECT_EQ(c.info.fetchSize, 0u);
      EXPECT_GT(c.info.aluSize, 0u);
      const Lines lines = Disasm(kind, c);
      EXPECT_TRUE(Contains(lines, "ALU"));
      EXPECT_TRUE(Contains(lines, "EXPORT")) << "the position export";
      ExpectProgramEnd(kind, lines);
    }
  }
}

// What an image's disassembly shows of constant reads through the address register: the
// address loads (row 194's integer move, 204 on both generations) with the register each loads
// from, and the rows read relative to it after each load. A read of one of `rows` without the
// index, or a relative read of any other constant, fails the test.
struct IndexedReads {
  std::vector<std::string> loadSources;
  std::vector<uint32_t> readsAfterLoad;
  std::vector<std::string> rows;
};

IndexedReads ScanIndexedReads(const Lines& lines, const std::vector<std::string>& rows) {
  IndexedReads r;
  for (const std::string& l : lines) {
    if (l.find("op2.204 ") != std::string::npos) {
      // "x: op2.204 R0.x, Rn.c, ...": the second operand is the register the index comes from.
      const size_t a = l.find(", ") + 2;
      r.loadSources.push_back(l.substr(a, l.find(',', a) - a));
      r.readsAfterLoad.push_back(0);
      continue;
    }
    bool known = false;
    for (const std::string& row : rows) {
      const size_t at = l.find(row + ".");
      if (at == std::string::npos) continue;
      known = true;
      EXPECT_EQ(l.compare(at + row.size() + 2, 5, "[rel]"), 0) << "a row read without the index: " << l;
      if (r.readsAfterLoad.empty()) {
        ADD_FAILURE() << "an indexed read before any address load: " << l;
        continue;
      }
      ++r.readsAfterLoad.back();
      r.rows.push_back(row);
    }
    if (!known && l.find("[rel]") != std::string::npos) ADD_FAILURE() << "an indexed read of another constant: " << l;
  }
  return r;
}

// The words themselves, as the codec reads them back: every relative ALU source selects one of
// the constants [first, last] through index mode 0 (the address register's x). Answers how many.
uint32_t CountRelativeSources(uint32_t kind, const Compiled& c, uint32_t first, uint32_t last) {
  InstWordCodecC gen2;
  InstWordCodecD gen3;
  const InstWordCodec& cd = kind == 13 ? static_cast<const InstWordCodec&>(gen3) : gen2;
  const uint32_t aluStart = (c.info.cfSize * 8 + 255) / 256 * 256, aluEnd = c.info.aluSize * 8;
  if (aluEnd > c.image.size()) {
    ADD_FAILURE() << "the ALU section runs past the image";
    return 0;
  }
  uint32_t relative = 0;
  for (uint32_t at = aluStart; at + 8 <= aluEnd; at += 8) {
    const auto* w = reinterpret_cast<const uint32_t*>(c.image.data() + at);
    for (const bool src1 : {false, true}) {
      if (!(src1 ? cd.GetAluSrc1Rel(w) : cd.GetAluSrc0Rel(w))) continue;
      ++relative;
      const uint32_t sel = src1 ? cd.GetAluSrc1Sel(w) : cd.GetAluSrc0Sel(w);
      EXPECT_GE(sel, 256 + first);
      EXPECT_LE(sel, 256 + last);
      EXPECT_EQ(cd.GetAluIndexMode(w), 0u);
    }
  }
  return relative;
}

// Two-bone skinning: each bone's three rows (an m4x3, so an expansion program) are read relative
// to the address register, loaded just before them from that bone's converted index; both bones
// read the same base constants c10-c12 and no row is read unindexed.
TEST(CompileImage, SkinningReadsTheBonesThroughTheAddressRegister) {
  const std::vector<corpus::Shader> all = corpus::All();
  for (uint32_t kind : {11u, 13u}) {
    SCOPED_TRACE(kind);
    const Compiled c = Compile(kind, Named(all, "vs20 skinning"));
    ExpectWholeImage(c);
    const IndexedReads r = ScanIndexedReads(Disasm(kind, c), {"KC2[10]", "KC2[11]", "KC2[12]"});
    ASSERT_EQ(r.loadSources.size(), 2u) << "one address load per bone";
    EXPECT_NE(r.loadSources[0], r.loadSources[1]) << "the bones' indices are different values";
    // Three dot products of four lanes per bone.
    EXPECT_EQ(r.readsAfterLoad, (std::vector<uint32_t>{12, 12}));
    for (const char* row : {"KC2[10]", "KC2[11]", "KC2[12]"})
      EXPECT_EQ(std::count(r.rows.begin(), r.rows.end(), row), 8) << row;
    EXPECT_EQ(CountRelativeSources(kind, c, 10, 12), 24u);
  }
}

// A relative read in a direct translation (dp4, no expansion program) whose index either arm of
// an if sets: the dot product reads the indexed value, and the joined index still loads through
// the integer move.
corpus::Shader IndexFromEitherArm() {
  using namespace corpus;
  return {"index from either arm", 0, false,
          Asm(VsVersion(2, 0))
              (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
              (kOpDcl, {Dcl(kUsageBlendIndices), D(v(2))})
              (kOpIf, {S(b(0))})
                (kOpMova, {D(a0, "x"), S(v(2), "x")})
              (kOpElse)
                (kOpMova, {D(a0, "x"), S(v(2), "y")})
              (kOpEndIf)
              (kOpDp4, {D(r(0), "x"), S(v(0)), Rel(S(c(10))), S(a0, "x")})
              (kOpMov, {D(r(0), "yzw"), S(v(0))})
              (kOpMov, {D(oPos), S(r(0))})
              .End()};
}

TEST(CompileImage, ADirectRelativeReadOfAJoinedIndexReadsThroughTheAddressRegister) {
  const corpus::Shader sh = IndexFromEitherArm();
  for (uint32_t kind : {11u, 13u}) {
    SCOPED_TRACE(kind);
    const Compiled c = Compile(kind, sh);
    ExpectWholeImage(c);
    const IndexedReads r = ScanIndexedReads(Disasm(kind, c), {"KC2[10]"});
    EXPECT_EQ(r.loadSources.size(), 1u);
    EXPECT_EQ(r.readsAfterLoad, (std::vector<uint32_t>{4}));
    EXPECT_EQ(CountRelativeSources(kind, c, 10, 10), 4u);
  }
}

// The first generation has no instruction for the address conversions: its address load takes
// the float and rounds it itself (instruction 21 to nearest for mova, 22 down for the legacy move
// into a0), also when an if's arms convert the index it reads. Each kind compiles the read whole;
// no conversion word and no unindexed row is left.
corpus::Shader LegacyAddressMove() {
  using namespace corpus;
  return {"legacy address move", 0, false,
          Asm(VsVersion(2, 0))
              (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
              (kOpDcl, {Dcl(kUsageBlendIndices), D(v(2))})
              (kOpMov, {D(a0, "x"), S(v(2), "x")})
              (kOpDp4, {D(oPos, "x"), S(v(0)), Rel(S(c(10))), S(a0, "x")})
              (kOpMov, {D(oPos, "yzw"), S(v(0))})
              .End()};
}

// a0.x from a constant the application uploads: no definition makes it an integer, so the load
// still rounds it (its bits as the index once read far outside the constant file).
corpus::Shader AddressFromUploadedConstant() {
  using namespace corpus;
  return {"address from an uploaded constant", 0, false,
          Asm(VsVersion(2, 0))
              (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
              (kOpMova, {D(a0, "x"), S(c(40), "x")})
              (kOpDp4, {D(oPos, "x"), S(v(0)), Rel(S(c(10))), S(a0, "x")})
              (kOpMov, {D(oPos, "yzw"), S(v(0))})
              .End()};
}

// a0.x from an uploaded constant, then in an if from a defined row: the join meets a conversion still
// to do and the integer the constant step folded. The folded one goes back to its float on its arm,
// so the one load after the join rounds either.
corpus::Shader UploadedIndexSetAgainFromADefinedRow() {
  using namespace corpus;
  return {"uploaded index set again from a defined row", 0, false,
          Asm(VsVersion(2, 0))
              (kOpDef, {D(c(204)), F(3), F(0), F(1), F(3)})
              (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
              (kOpMova, {D(a0, "x"), S(c(40), "x")})
              (kOpIf, {S(b(0))})
                (kOpMova, {D(a0, "x"), S(c(204), "z")})
              (kOpEndIf)
              (kOpDp4, {D(oPos, "x"), S(v(0)), Rel(S(c(10))), S(a0, "x")})
              (kOpMov, {D(oPos, "yzw"), S(v(0))})
              .End()};
}

// A loop whose break always leaves during its first iteration becomes that iteration's code, and
// the header that derived the counter's index registers goes with the loop: a constant read
// through the counter reads the constant at the counter's start, c133 + 2. (It once read through
// an index register nothing set, or refused with code 3.)
TEST(CompileImage, ALoopLeftInItsFirstIterationReadsTheConstantAtTheCounterStart) {
  using namespace corpus;
  const corpus::Shader sh = {"loop left in its first iteration", 0, false,
                             Asm(VsVersion(3, 0))
                                 (kOpDefi, {D(i(0)), 4, 2, 1, 0})
                                 (kOpDef, {D(c(203)), F(0.25f), F(0.5f), F(0.125f), F(-0.25f)})
                                 (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
                                 (kOpDcl, {Dcl(kUsagePosition), D(o(0))})
                                 (kOpMov, {D(r(8)), S(v(0))})
                                 (kOpLoop, {S(aL), S(i(0))})
                                   (kOpAdd, {D(r(8)), Rel(S(c(133))), S(aL, "x"), S(r(8))})
                                   (kOpBreakc | kCmpGt << 16, {S(c(203), "z"), S(c(203), "w")})
                                 (kOpEndLoop)
                                 (kOpMov, {D(o(0)), S(r(8))})
                                 .End()};
  for (uint32_t kind = 5; kind <= 10; ++kind) {
    SCOPED_TRACE(kind);
    const Compiled c = Compile(kind, sh);
    ExpectWholeImage(c);
    InstWordCodecA a;
    InstWordCodecB b;
    const InstWordCodec& codec = kind == 8 || kind == 10 ? static_cast<const InstWordCodec&>(b) : a;
    const Lines lines = DisasmImage(codec, reinterpret_cast<const uint32_t*>(c.image.data()), c.image.size() / 4,
                                    c.info.cfSize * 8);
    size_t start = 0, relative = 0;
    for (const std::string& l : lines) {
      start += l.find(" C135.") != std::string::npos;
      relative += l.find("[rel]") != std::string::npos;
    }
    EXPECT_EQ(start, 4u);
    EXPECT_EQ(relative, 0u);
  }
}

// The vertex inputs arrive where the fetch program writes them: each input declaration (IR 159) is
// placed before scheduling, from register 1 up in declaration order, since register 0 holds the
// vertex index. (Left to the allocator, the colour once took R0 and read the index.)
std::vector<int32_t> gInputRegisters;
void KeepInputRegisters(CompileContext& c, const char* step) {
  if (!c.graph || !c.graph->entryBlock || std::string(step) != "Schedule") return;
  const IrBlock* b = c.graph->entryBlock;
  for (const IrListNode* k = b->startMarker ? b->startMarker->next : nullptr; k && k != b->endMarker; k = k->next) {
    auto* i = static_cast<const IrInst*>(k);
    if (i->Opcode() == 159 && i->TestFlag(kInstLinked)) gInputRegisters.push_back(i->ops[0].number);
  }
}

TEST(CompileImage, VertexInputsArePlacedFromRegisterOne) {
  using namespace corpus;
  const corpus::Shader sh = {"position and colour", 0, false,
                             Asm(VsVersion(2, 0))
                                 (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
                                 (kOpDcl, {Dcl(kUsageColor), D(v(1))})
                                 (kOpMov, {D(oPos), S(v(0))})
                                 (kOpMov, {D(oD(0)), S(v(1))})
                                 .End()};
  for (uint32_t kind : {6u, 12u}) {
    SCOPED_TRACE(kind);
    gInputRegisters.clear();
    const Compiled c = CompileCorpusShader(sh, kind, &KeepInputRegisters, false, &gTagOwner);
    ExpectWholeImage(c);
    EXPECT_EQ(gInputRegisters, (std::vector<int32_t>{1, 2}));
  }
}

// The converted index read as a value too: the conversion has no first-generation instruction,
// so the compile stops with code 13 instead of giving that reader the float.
TEST(CompileImage, AConvertedIndexReadElsewhereStopsTheFirstGenerationCompile) {
  using namespace corpus;
  const corpus::Shader sh = {"index read as a value", 0, false,
                             Asm(VsVersion(2, 0))
                                 (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
                                 (kOpDcl, {Dcl(kUsageBlendIndices), D(v(2))})
                                 (kOpMova, {D(a0, "x"), S(v(2), "x")})
                                 (kOpDp4, {D(r(0), "x"), S(v(0)), Rel(S(c(10))), S(a0, "x")})
                                 (kOpMov, {D(r(0), "yzw"), S(a0, "x")})
                                 (kOpMov, {D(oPos), S(r(0))})
                                 .End()};
  const Compiled c = Compile(7, sh);
  EXPECT_EQ(c.internalCode, 13u);
  EXPECT_EQ(c.programs, 0u);
}

TEST(CompileImage, FirstGenerationAddressLoadsRoundTheFloatThemselves) {
  const std::vector<corpus::Shader> all = corpus::All();
  const corpus::Shader legacy = LegacyAddressMove();
  // direct: the index is a conversion of an input that only the load reads, so the load reads the
  // input's register itself (a move of it once took a slot before the load, read back as PV).
  struct Case {
    const corpus::Shader* shader;
    const char* load;
    size_t loads;
    size_t rowReads;
    bool direct;
  };
  const corpus::Shader eitherArm = IndexFromEitherArm();
  const corpus::Shader uploaded = AddressFromUploadedConstant();
  const corpus::Shader setAgain = UploadedIndexSetAgainFromADefinedRow();
  const Case cases[] = {{&Named(all, "vs20 skinning"), "op2.21 ", 2, 24, false},
                        {&legacy, "op2.22 ", 1, 4, true},
                        {&eitherArm, "op2.21 ", 1, 4, false},
                        {&uploaded, "op2.21 ", 1, 4, true},
                        {&setAgain, "op2.21 ", 1, 4, false}};
  for (const Case& k : cases) {
    for (uint32_t kind = 5; kind <= 10; ++kind) {
      SCOPED_TRACE(std::string(k.shader->name) + " on kind " + std::to_string(kind));
      const Compiled c = Compile(kind, *k.shader);
      ExpectWholeImage(c);
      InstWordCodecA a;
      InstWordCodecB b;
      const InstWordCodec& codec = kind == 8 || kind == 10 ? static_cast<const InstWordCodec&>(b) : a;
      const Lines lines = DisasmImage(codec, reinterpret_cast<const uint32_t*>(c.image.data()), c.image.size() / 4,
                                      c.info.cfSize * 8);
      size_t loads = 0, other = 0, rowReads = 0, unindexed = 0;
      for (const std::string& l : lines) {
        loads += l.find(k.load) != std::string::npos;
        if (k.direct && l.find(k.load) != std::string::npos) {
          EXPECT_EQ(l.find("PV."), std::string::npos) << l;
        }
        other += l.find(std::string(k.load) == "op2.21 " ? "op2.22 " : "op2.21 ") != std::string::npos;
        for (const char* row : {" C10.", " C11.", " C12."})
          for (size_t at = l.find(row); at != std::string::npos; at = l.find(row, at + 1)) {
            ++rowReads;
            unindexed += l.compare(at + std::strlen(row) + 1, 5, "[rel]") != 0;
          }
      }
      EXPECT_EQ(loads, k.loads);
      EXPECT_EQ(other, 0u) << "the other rounding";
      EXPECT_EQ(rowReads, k.rowReads);
      EXPECT_EQ(unindexed, 0u);
    }
  }
}

// The skinning shader's two m4x3 through the address register, as translated: their dot products
// read the indexed values, not the plain constants c10-c12.
std::vector<std::string> gTranslated;
void KeepTranslated(CompileContext& c, const char* step) {
  if (!c.graph || std::string(step) != "build:AfterTranslate") return;
  for (const IrListNode* bn = c.graph->blocks.head.next; bn && bn->next; bn = bn->next) {
    auto* b = static_cast<const IrBlock*>(bn);
    for (const IrListNode* k = b->startMarker ? b->startMarker->next : nullptr; k && k != b->endMarker; k = k->next) {
      auto* i = static_cast<const IrInst*>(k);
      if (i->Opcode() != 240) continue;
      for (uint32_t s = 1; s <= i->sourceCount; ++s)
        gTranslated.push_back(std::to_string(i->OperandRegType(s)) + ":" + std::to_string(i->OperandRegNumber(s)));
    }
  }
}

TEST(IlExpansionSources, RelativeConstantsReachTheExpansionAsTheirIndexedReads) {
  const std::vector<corpus::Shader> all = corpus::All();
  const corpus::Shader* sh = FindCorpusShader(all, "vs20 skinning");
  ASSERT_NE(sh, nullptr);
  gTranslated.clear();
  CompileCorpusShader(*sh, 13, KeepTranslated);
  ASSERT_EQ(gTranslated.size(), 12u) << "two m4x3, three dot products of two sources each";
  uint32_t indexed = 0;
  for (const std::string& r : gTranslated) {
    EXPECT_NE(r.rfind("2:1", 0), 0u) << "a plain constant " << r;
    indexed += r.rfind("43:", 0) == 0;
  }
  EXPECT_EQ(indexed, 6u);
}

// Version 3.0 vertex shaders write the position through an output declared with the position
// usage: the image exports it to the position array (base 60).
constexpr const char* kVertex30Shaders[] = {"vs30 loops and ifs", "vs30 arithmetic, 8 live",
                                            "vs30 arithmetic, 16 live", "vs30 arithmetic, 24 live",
                                            "vs30 arithmetic, 32 live", "vs30 branches", "vs30 branches, long",
                                            "vs30 nested loops", "vs30 nested loops, long", "vs30 displacement"};

TEST(CompileImage, Version3VertexShadersExportTheDeclaredPosition) {
  const std::vector<corpus::Shader> all = corpus::All();
  for (uint32_t kind : {11u, 13u}) {
    for (const char* name : kVertex30Shaders) {
      SCOPED_TRACE(std::string(name) + " on kind " + std::to_string(kind));
      const Compiled c = Compile(kind, Named(all, name));
      ExpectWholeImage(c, 128u * 1024u);
      const Lines lines = Disasm(kind, c);
      EXPECT_TRUE(Contains(lines, "type=1 base=60")) << "the position export";
      // Only the displacement reads a texture: its sample runs in a clause of its own.
      EXPECT_EQ(Contains(lines, "TEX"), std::string(name) == "vs30 displacement");
      ExpectEveryFetchInAClause(c, lines);
      ExpectProgramEnd(kind, lines);
    }
  }
}

TEST(CompileImage, BranchesGetTheirConditionalJumpsWithinTheStack) {
  const std::vector<corpus::Shader> all = corpus::All();
  const Compiled c = Compile(13, Named(all, "vs20 loops and ifs"));
  ExpectWholeImage(c);
  const Lines lines = Disasm(13, c);
  EXPECT_TRUE(Contains(lines, "cond=")) << "the IF's conditional jump";
}

// The shader's loop reads c[10 + aL] and c[20 + aL] three times: the unrolled image reads each
// iteration's own constants through the constant cache.
TEST(CompileImage, AnUnrolledLoopReadsEachIterationsConstants) {
  const std::vector<corpus::Shader> all = corpus::All();
  const Compiled c = Compile(13, Named(all, "vs20 loops and ifs"));
  ExpectWholeImage(c);
  const Lines lines = Disasm(13, c);
  for (int k = 0; k < 3; ++k)
    for (int base : {10, 20}) {
      const std::string index = "[" + std::to_string(base + k) + "]";
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("KC") != std::string::npos && l.find(index) != std::string::npos;
      })) << "constant " << base + k;
    }
}

// The discard of the environment shader: compare-kill lanes (0.0 > v, no register written) in an
// ALU clause; the two samples stay the only fetch words.
TEST(CompileImage, AKillBecomesCompareKillLanes) {
  const std::vector<corpus::Shader> all = corpus::All();
  for (uint32_t kind : {11u, 13u}) {
    SCOPED_TRACE(kind);
    const Compiled c = Compile(kind, Named(all, "ps11 environment specular"));
    ExpectWholeImage(c);
    const Lines lines = Disasm(kind, c);
    uint32_t kills = 0, fetches = 0;
    bool inAlu = false, killInAlu = true;
    for (const std::string& l : lines) {
      if (l.rfind("    ", 0) != 0) inAlu = l.find(": ALU") != std::string::npos;
      fetches += l.find("FETCH") != std::string::npos;
      if (l.find("op2.45 ") == std::string::npos) continue;
      ++kills;
      killInAlu = killInAlu && inAlu;
      EXPECT_NE(l.find(", 0.x, R"), std::string::npos) << l;
      EXPECT_NE(l.find("nowrite"), std::string::npos) << l;
    }
    EXPECT_GE(kills, 3u) << "the texture coordinate's x, y and z";
    EXPECT_TRUE(killInAlu);
    EXPECT_EQ(fetches, 2u);
  }
}

// The constant number of a constant-file select as the disassembly shows it (KC2 and KC3 are
// selects 256-319, constant-file registers 0-63), or -1.
int ConstantFileNumber(const std::string& operand) {
  const size_t at = operand.find("KC");
  if (at == std::string::npos || at + 3 >= operand.size()) return -1;
  const char set = operand[at + 2];
  if (set != '2' && set != '3') return -1;
  return (set == '3' ? 32 : 0) + std::atoi(operand.c_str() + at + 4);
}

// The long nested loops, compiled with unrolling off so that they stay loops, read c[20 + k + aL]
// with k below 40: every loop-relative constant read names its base constant, none the count of
// such reads.
void KeepLoops(CompileContext& c, const char*) {
  c.ClearOption(3);
  c.ClearOption(42);
}

TEST(CompileImage, LoopIndexedConstantsReadTheirBaseConstant) {
  const std::vector<corpus::Shader> all = corpus::All();
  for (uint32_t kind : {11u, 13u}) {
    SCOPED_TRACE(kind);
    const Compiled c = CompileCorpusShader(Named(all, "vs30 nested loops, long"), kind, KeepLoops, false, &gTagOwner);
    ExpectWholeImage(c, 128u * 1024u);
    uint32_t relative = 0;
    for (const std::string& line : Disasm(kind, c)) {
      for (size_t at = line.find("[rel]"); at != std::string::npos; at = line.find("[rel]", at + 1)) {
        const size_t start = line.rfind(' ', at);
        const int n = ConstantFileNumber(line.substr(start == std::string::npos ? 0 : start, at - start));
        EXPECT_GE(n, 20) << line;
        EXPECT_LT(n, 60) << line;
        ++relative;
      }
    }
    EXPECT_GT(relative, 0u) << "the kept loops read their constants through the loop index";
  }
}

TEST(CompileImage, ARefusedProgramAllocationFailsTheCompile) {
  const std::vector<corpus::Shader> all = corpus::All();
  const Compiled c = Compile(13, Named(all, "ps20 biased sample"), true);
  EXPECT_EQ(c.result, ScMapResult(kIcOutOfMemory));
  EXPECT_EQ(c.programs, 0u);
  EXPECT_EQ(c.leftBlocks, 0u);
}

// The images that the end of the tests runs on the GPU model: each distinct one once, with the kind
// and shader type it was compiled for.
TEST(CompileImage, EachDistinctImageIsKeptOnceForTheModelRun) {
  const std::vector<corpus::Shader> all = corpus::All();
  auto kept = [](uint32_t kind, uint32_t type, const std::vector<uint8_t>& bytes) {
    return std::count_if(CompiledImages().begin(), CompiledImages().end(), [&](const CompiledImage& i) {
      return i.targetKind == kind && i.shaderType == type && i.bytes == bytes;
    });
  };
  const Compiled pixel = Compile(11, Named(all, "ps20 biased sample"));
  const Compiled vertex = Compile(6, Named(all, "vs11 fog"));
  ASSERT_EQ(pixel.result, kScOk);
  ASSERT_EQ(vertex.result, kScOk);
  EXPECT_EQ(kept(11, 1, pixel.image), 1);
  EXPECT_EQ(kept(6, 0, vertex.image), 1);
  const size_t images = CompiledImages().size();
  EXPECT_EQ(Compile(11, Named(all, "ps20 biased sample")).image, pixel.image);
  EXPECT_EQ(CompiledImages().size(), images);
}

// The reader inlines calls only under option 5's attempt switch; without it they reach the IR.
void KeepCalls(CompileContext& c, const char* step) {
  if (std::strcmp(step, "build:PatchIlTables") == 0) c.retry.s5 = false;
}

TEST(CompileImage, ASubroutineKeptAfterInliningIsCalledFromBothSites) {
  const corpus::Shader sh = corpus::TwoCalls();
  for (uint32_t kind : {11u, 13u}) {
    SCOPED_TRACE(kind);
    const Compiled c = CompileCorpusShader(sh, kind, KeepCalls, false, &gTagOwner);
    ExpectWholeImage(c);
    const Lines lines = Disasm(kind, c);
    ExpectProgramEnd(kind, lines);
    // Both calls are control-flow words with an address, the same one: the subroutine's first
    // word, which lies after the main program's end.
    std::vector<std::string> calls;
    int end = -1, words = 0;
    for (const std::string& l : lines) {
      if (l.empty() || !std::isdigit(static_cast<unsigned char>(l[0]))) continue;  // a word's lines
      const int word = std::atoi(l.c_str());
      ++words;
      if (end < 0 && (l.find("eop=1") != std::string::npos || l.find(": END") != std::string::npos)) end = word;
      if (l.find(": cf.") != std::string::npos && l.find(" addr=") != std::string::npos)
        calls.push_back(l.substr(l.find(" addr=")));
    }
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], calls[1]);
    const int target = std::atoi(calls[0].c_str() + 6);
    EXPECT_GT(target, end) << "the subroutine follows the program end";
    EXPECT_LT(target, words) << "the call's address is a word of the image";
  }
}

// A subroutine that calls itself: the reader inlines it as 32 nested copies and drops the call in
// the last; with calls kept in the IR the compile fails with the phase code and the label.
TEST(CompileImage, ASelfCallingSubroutineIsInlinedOrRefused) {
  const corpus::Shader sh = corpus::SelfCall();
  ExpectWholeImage(CompileCorpusShader(sh, 13, nullptr, false, &gTagOwner));
  const Compiled kept = CompileCorpusShader(sh, 13, KeepCalls, false, &gTagOwner);
  EXPECT_EQ(kept.internalCode, uint32_t(kIcTranslate));
  EXPECT_EQ(kept.result, ScResult(6));
  EXPECT_EQ(kept.programs, 0u);
}

}  // namespace

namespace {

// A loop that leaves by a compare: written as a counted loop and made a while loop in the IL (the
// translators write none), so the header counts through the loop constant.
corpus::Shader WhileLoopShader() {
  using namespace asmt;
  Asm a(VsVersion(3, 0));
  a(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsagePosition), D(o(0))})
   (kOpDcl, {Dcl(kUsageColor), D(o(1))})
   (kOpMov, {D(r(0)), S(c(4))})
   (kOpLoop, {S(aL), S(i(2))})
     (kOpAdd, {D(r(0)), S(r(0)), S(c(5))})
     (kOpBreakc | kCmpGt << 16, {S(r(0), "x"), S(c(6), "x")})
   (kOpEndLoop)
   (kOpMov, {D(o(0)), S(v(0))})(kOpMov, {D(o(1)), S(r(0))});
  return {"vs30 while loop", 0, false, a.End()};
}

// The IL loop over i2 (opcode 62 and its one source token) becomes a while loop (113, no source).
void MakeWhileLoop(std::vector<uint32_t>& il) {
  const uint32_t loopToken = il::Instr(il::kOpLoop), whileToken = il::Instr(113);
  for (size_t k = 0; k + 1 < il.size(); ++k)
    if (il[k] == loopToken && (il[k + 1] >> 16 & 0x3F) == 2 && (il[k + 1] & 0xFFFF) == 2) {
      il[k] = whileToken;
      il.erase(il.begin() + std::ptrdiff_t(k + 1));
      return;
    }
  ADD_FAILURE() << "no loop over i2 in the IL";
}

}  // namespace

// The while loop's header names no counter: its words count through an integer constant the
// emitter takes on first need.
TEST(CompileImage, AWhileLoopCountsThroughTheLoopConstant) {
  const corpus::Shader sh = WhileLoopShader();
  for (uint32_t kind : {11u, 13u}) {
    SCOPED_TRACE(kind);
    const Compiled c = CompileCorpusShader(sh, kind, nullptr, false, &gTagOwner, MakeWhileLoop);
    ExpectWholeImage(c);
    const Lines lines = Disasm(kind, c);
    // Integer constant 16 is the first the compile input leaves free: the loop's start and end
    // words both name it.
    EXPECT_TRUE(Contains(lines, "LOOP_START_CONST addr=5 const=16")) << "the start skips past the end word";
    EXPECT_TRUE(Contains(lines, "04: cf.5 addr=3 const=16")) << "the end word returns to the body";
    const auto named = std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.find("const=") != std::string::npos; });
    EXPECT_EQ(named, 2);
  }
}

namespace {

// A loop over an integer constant the shader leaves to the driver (so it is not unrolled) whose
// body adds v[aL + 1].
corpus::Shader LoopIndexedInputShader() {
  using namespace asmt;
  Asm a(VsVersion(3, 0));
  a(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageNormal), D(v(1))})
   (kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(2))})(kOpDcl, {Dcl(kUsageTexCoord, 1), D(v(3))})
   (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageColor), D(o(1))})
   (kOpMov, {D(r(0)), S(c(4))})
   (kOpLoop, {S(aL), S(i(2))})
     (kOpAdd, {D(r(0)), S(r(0)), Rel(S(v(1))), S(aL, "x")})
   (kOpEndLoop)
   (kOpMov, {D(o(0)), S(v(0))})(kOpMov, {D(o(1)), S(r(0))});
  return {"vs30 loop-indexed inputs", 0, false, a.End()};
}

}  // namespace

// No register holds input n + aL for the loop index to reach (the inputs are fetched into
// registers of the allocator's choosing): the compile stops with a missing-entry status instead
// of reading another register, and leaves nothing allocated.
TEST(CompileImage, LoopIndexedInputsStopTheCompileCleanly) {
  const corpus::Shader sh = LoopIndexedInputShader();
  for (uint32_t kind : {11u, 13u}) {
    SCOPED_TRACE(kind);
    const Compiled c = Compile(kind, sh);
    EXPECT_NE(c.result, kScOk);
    EXPECT_EQ(c.internalCode, 13u);
    EXPECT_EQ(c.programs, 0u);
    EXPECT_EQ(c.leftBlocks, 0u);
  }
}

namespace {

// The texture fetch words of an image in order: opcode and source register (0 when not shown).
struct TexWord {
  int op, src;
};
std::vector<TexWord> TexWords(const Lines& lines) {
  std::vector<TexWord> out;
  for (const std::string& l : lines) {
    const size_t at = l.find("TFETCH op=");
    if (at == std::string::npos) continue;
    const size_t src = l.find(" src=");
    out.push_back({std::atoi(l.c_str() + at + 10), src == std::string::npos ? 0 : std::atoi(l.c_str() + src + 5)});
  }
  return out;
}

// ps_3_0 texldd samples: each is (coordinate input, sampler, x gradient input, y gradient input).
corpus::Shader GradientShader(std::vector<std::array<DWORD, 4>> samples) {
  using namespace corpus;
  Asm a(PsVersion(3, 0));
  for (DWORD k = 0; k < 4; ++k) a(kOpDcl, {Dcl(kUsageTexCoord, k), D(v(k))});
  for (DWORD k = 0; k < 2; ++k) a(kOpDcl, {DclSampler(kTexType2D), D(s(k))});
  for (DWORD k = 0; k < samples.size(); ++k) {
    const auto& t = samples[k];
    a(kOpTexLdd, {D(r(k)), S(v(t[0])), S(s(t[1])), S(v(t[2])), S(v(t[3]))});
  }
  a(kOpMov, {D(r(7)), S(r(0))});
  for (DWORD k = 1; k < samples.size(); ++k) a(kOpAdd, {D(r(7)), S(r(7)), S(r(k))});
  a(kOpMov, {D(oC(0)), S(r(7))});
  return {"ps30 gradients", 0, true, a.End()};
}

// A sample with explicit gradients sets the horizontal (11) and then the vertical (12) gradient
// from its second and third sources before the gradient sample (20) reads the coordinate: with the
// coordinate also given as one gradient, that set-up word reads the coordinate's register and the
// other does not. A following sample with the same gradients and sampler reuses them; one with
// another sampler sets them again.
TEST(CompileImage, GradientSamplesSetTheirGradientsFirst) {
  constexpr int kSetH = 11, kSetV = 12, kSampleG = 20;
  for (uint32_t kind = 5; kind <= 13; ++kind) {
    SCOPED_TRACE(kind);
    for (uint32_t same : {0u, 1u}) {
      SCOPED_TRACE(same ? "the y gradient is the coordinate" : "the x gradient is the coordinate");
      const Compiled c = Compile(kind, GradientShader({{0, 0, same ? 1u : 0u, same ? 0u : 1u}}));
      ExpectWholeImage(c);
      const Lines lines = Disasm(kind, c);
      ExpectEveryFetchInAClause(c, lines);
      const std::vector<TexWord> w = TexWords(lines);
      ASSERT_EQ(w.size(), 3u);
      EXPECT_EQ(w[0].op, kSetH);
      EXPECT_EQ(w[1].op, kSetV);
      EXPECT_EQ(w[2].op, kSampleG);
      EXPECT_EQ(w[same].src, w[2].src);
      EXPECT_NE(w[1 - same].src, w[2].src);
    }
    for (DWORD sampler : {0u, 1u}) {
      SCOPED_TRACE(sampler ? "another sampler" : "the same sampler");
      const Compiled c = Compile(kind, GradientShader({{0, 0, 1, 2}, {3, sampler, 1, 2}}));
      ExpectWholeImage(c);
      const std::vector<TexWord> w = TexWords(Disasm(kind, c));
      const auto count = [&](int op) { return std::count_if(w.begin(), w.end(), [&](const TexWord& t) { return t.op == op; }); };
      EXPECT_EQ(count(kSampleG), 2);
      EXPECT_EQ(count(kSetH), sampler ? 2 : 1);
      EXPECT_EQ(count(kSetV), sampler ? 2 : 1);
    }
  }
}


// The program information scores a program by its ALU groups and fetch instructions: the counts the
// target holds for it when the record is written are the groups and fetch words of the image.
ProgramInfoStats gCounts;
void KeepCounts(CompileContext& c, const char* step) {
  if (std::string(step) == "WriteProgramInfo") gCounts = static_cast<ChipInfoGen1*>(c.target)->info;
}

TEST(CompileImage, TheRecordedAluAndFetchCountsAreTheImagesGroupsAndFetches) {
  const std::vector<corpus::Shader> all = corpus::All();
  uint32_t allGroups = 0;
  for (uint32_t kind = 5; kind <= 13; ++kind)
    for (const char* name : {"ps20 biased sample", "ps30 texture-heavy", "ps11 environment specular", "vs11 fog",
                             "vs20 loops and ifs"}) {
      SCOPED_TRACE(std::string(name) + " on kind " + std::to_string(kind));
      gCounts = {};
      const Compiled c = CompileCorpusShader(Named(all, name), kind, KeepCounts, false, &gTagOwner);
      ExpectWholeImage(c);
      const Lines lines = Disasm(kind, c);
      const auto count = [&](const char* text) {
        return uint32_t(std::count_if(lines.begin(), lines.end(),
                                      [&](const std::string& l) { return l.find(text) != std::string::npos; }));
      };
      const uint32_t groups = count(" last=1"), fetches = count("FETCH");
      allGroups += groups;
      EXPECT_EQ(gCounts.aluCount, groups);
      EXPECT_EQ(gCounts.fetchCount, fetches);
    }
  EXPECT_GT(allGroups, 0u) << "ALU groups were counted";
}


// The usage marks fill the record's usage fields while the program is built: per resource kind how
// often it is read and into which components. Sampler 3 is sampled twice and sampler 1 once, all
// three as 2D textures (one kind), the third into .xy only.
TEST(CompileImage, TheUsageFieldsCountTheSamplesOfEachResourceKind) {
  using namespace corpus;
  Asm a(PsVersion(3, 0));
  a(kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(0))});
  for (DWORD k : {1u, 3u}) a(kOpDcl, {DclSampler(kTexType2D), D(s(k))});
  a(kOpTex, {D(r(2)), S(v(0)), S(s(3))});
  a(kOpTex, {D(r(5)), S(v(0)), S(s(1))});
  a(kOpTex, {D(r(6), "xy"), S(r(5)), S(s(3))});
  a(kOpAdd, {D(r(2)), S(r(2)), S(r(5))});
  a(kOpAdd, {D(r(2), "xy"), S(r(2)), S(r(6))});
  a(kOpMov, {D(oC(0)), S(r(2))});
  const corpus::Shader sh{"ps30 two samplers", 0, true, a.End()};
  const auto bit = [](const uint32_t* set, uint32_t n) { return ((set[n / 32] >> (n % 32)) & 1u) != 0; };
  for (uint32_t kind = 5; kind <= 13; ++kind) {
    SCOPED_TRACE(kind);
    const Compiled c = Compile(kind, sh);
    ExpectWholeImage(c);
    const ScUsageFields& u = c.info.usage;
    uint32_t counted = 0, kinds = 0, d = 0;
    for (uint32_t n = 0; n < 128; ++n)
      if (u.usageCounters[n]) counted += u.usageCounters[n], ++kinds, d = n;
    EXPECT_EQ(counted, 3u) << "three samples";
    ASSERT_EQ(kinds, 1u) << "of one resource kind";
    for (uint32_t k = 0; k < 4; ++k) EXPECT_TRUE(bit(u.componentUsage[k], d)) << "component " << k;
  }
}

}  // namespace

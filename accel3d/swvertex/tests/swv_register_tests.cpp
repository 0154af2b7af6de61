// Program registration keys: the CRC, the per-slot program key and the nine-word variant key.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/hash_cache.h"
#include "swvertex/swv_register.h"

namespace {

// Checks that registration keys depend on exactly the bytes they should. The first tests pin the
// CRC to known values and fold programs into a key held by the caller. The variant tests share a
// fixture that builds a small work area over its own arrays; its key helper first hashes the
// program data, then passes that hash to the key builder with the variant and level. Tests then
// alter the arrays or counts and compare keys byte for byte.
constexpr char kCheck[] = "123456789";
constexpr DWORD kCheckCrc = 0xCBF43926;  // the standard check value of the IEEE CRC-32

TEST(SwvCrc32, KnownValuesAndContinuation) {
  EXPECT_EQ(ulSwvCrc32(0, kCheck, 9), kCheckCrc);
  EXPECT_EQ(ulSwvCrc32(0, "a", 1), 0xE8B7BE43u);
  // The finished CRC of "1234" seeds the run over "56789", so data can be checksummed in pieces
  // without undoing any final inversion.
  EXPECT_EQ(ulSwvCrc32(ulSwvCrc32(0, kCheck, 4), kCheck + 4, 5), kCheckCrc);
  // Null data or zero length hands the seed back unchanged, while the lookup2 hash gives 0 for
  // both.
  EXPECT_EQ(ulSwvCrc32(0x12345678, nullptr, 9), 0x12345678u);
  EXPECT_EQ(ulSwvCrc32(0x12345678, kCheck, 0), 0x12345678u);
  EXPECT_EQ(ulSwvHashLookup2(kCheck, 0), 0u);
  EXPECT_EQ(ulSwvHashLookup2(nullptr, 9), 0u);
}

TEST(SwvProgramKey, FoldsXorAndSumOfBothHashes) {
  const DWORD h = ulHashJenkins(kCheck, 9);
  const DWORD tokens[3] = {0x11, 0x22, 0x33};
  const DWORD h2 = ulHashJenkins(tokens, sizeof tokens), c2 = ulSwvCrc32(0, tokens, sizeof tokens);
  SwvProgramKey key{};
  vSwvFoldProgramKey(&key, kCheck, 9);
  EXPECT_EQ(key.ulHashXor, h);
  EXPECT_EQ(key.ulCrcXor, kCheckCrc);
  EXPECT_EQ(key.ulHashSum, h);
  EXPECT_EQ(key.ulCrcSum, kCheckCrc);
  vSwvFoldProgramKey(&key, tokens, sizeof tokens);
  // The XOR words now hold h ^ h2 ^ h, which leaves h2 whatever the order of folding.
  vSwvFoldProgramKey(&key, kCheck, 9);
  // The same program twice cancels in the XOR words and doubles (mod 2^32) in the sums.
  EXPECT_EQ(key.ulHashXor, h2);
  EXPECT_EQ(key.ulCrcXor, c2);
  EXPECT_EQ(key.ulHashSum, 2 * h + h2);
  // Twice 0xCBF43926 is 0x197E8724C, and dropping the carry out of 32 bits leaves 0x97E8724C.
  EXPECT_EQ(key.ulCrcSum, 0x97E8724Cu + c2);
}

// A work area whose buffers point at the fixture's own arrays; the key reads nothing else.
class SwvVariantKeyTest : public ::testing::Test {
 public:
  // Also called in mid-test to undo changes, so it has to reset every array, buffer and count that
  // a test may alter.
  void SetUp() override {
    work = std::make_unique<SwvVariantWork>();
    std::memset(work.get(), 0, sizeof(SwvVariantWork));
    for (DWORD i = 0; i < 6; ++i) instrs[i] = 0x100 + i;
    literals[0] = {0x20001, {1, 2, 3, 4}};
    literals[1] = {0x20002, {5, 6, 7, 8}};
    values[0] = 0x3F800000;
    values[1] = 0x40000000;
    Point(SWV_VW_INSTRUCTIONS, instrs, sizeof instrs);
    Point(SWV_VW_LITERALS, literals, sizeof literals);
    Point(SWV_VW_BLOCK_VALUES, values, sizeof values);
    work->aInputMap[0] = {1, 0, 0, 0x10000};
    work->ulInputMapCount = 1;
    work->aOutputMap[0] = {0, 0, 0, 0, 0x40000};
    work->aOutputMap[1] = {5, 0, 0, 1, 0x40001};
    work->ulOutputMapCount = 2;
  }
  // The work area only borrows the pointer, so the array must outlive each key built from it.
  void Point(DWORD role, void* pv, DWORD cj) {
    work->aBuffers[role].pbData = static_cast<BYTE*>(pv);
    work->aBuffers[role].cjUsed = cj;
  }
  // The data hash is recomputed on each call; a stale one would hide changes to literals or block
  // values.
  SwvVariantKey Key(DWORD ulVariant = 1, DWORD ulLevel = 0x3) {
    SwvVariantKey k{};
    EXPECT_EQ(dSwvBuildVariantKey(work.get(), ulVariant, ulSwvProgramDataHash(work.get()), ulLevel, &k), SWV_OK);
    return k;
  }
  static bool Same(const SwvVariantKey& a, const SwvVariantKey& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

  std::unique_ptr<SwvVariantWork> work;
  DWORD instrs[6];
  SwvLiteralRecord literals[2];
  DWORD values[2];
};

TEST_F(SwvVariantKeyTest, WordsFromTheWorkArea) {
  const SwvVariantKey k = Key(2, 0xABC00003);
  // Only the entries in use are hashed, at 8 bytes each: one input entry here, two output entries
  // below.
  EXPECT_EQ(k.ulInputMapHash, ulHashJenkins(work->aInputMap, 8));
  EXPECT_EQ(k.ulInputMapCount, 1u);
  EXPECT_EQ(k.ulOutputMapHash, ulHashJenkins(work->aOutputMap, 16));
  EXPECT_EQ(k.ulListHash, ulHashJenkins(instrs, sizeof instrs));
  EXPECT_EQ(k.ulListCrc, ulSwvCrc32(0, instrs, sizeof instrs));
  EXPECT_EQ(k.cjList, sizeof instrs);
  EXPECT_EQ(k.ulVariant, 2u);
  // The level keeps its low 20 bits, so 0xABC00003 is stored as 0x00003.
  EXPECT_EQ(k.ulIsaLevel, 0x00003u);
  // Without constant-block values word 7 is the literal list's lookup2 alone.
  Point(SWV_VW_BLOCK_VALUES, nullptr, 0);
  EXPECT_EQ(Key().ulProgramDataHash, ulHashJenkins(literals, sizeof literals));
}

// Each row changes one thing a compiled variant depends on; every one must change the key.
TEST_F(SwvVariantKeyTest, EveryInputOfTheVariantChangesTheKey) {
  const SwvVariantKey base = Key();
  struct Row {
    const char* what;
    // The lambdas reach the fixture through a base-class reference, which is why its members are
    // public: protected ones would not be accessible that way.
    void (*change)(SwvVariantKeyTest&);
  };
  const Row rows[] = {
      {"constant-block value", [](SwvVariantKeyTest& t) { t.values[1] = 0x40400000; }},
      {"constant-block length", [](SwvVariantKeyTest& t) { t.Point(SWV_VW_BLOCK_VALUES, t.values, 4); }},
      {"literal value", [](SwvVariantKeyTest& t) { t.literals[1].aulValue[3] = 9; }},
      {"instruction word", [](SwvVariantKeyTest& t) { t.instrs[5] ^= 1; }},
      {"input map entry", [](SwvVariantKeyTest& t) { t.work->aInputMap[0].ulReg = 0x10001; }},
      {"input map count", [](SwvVariantKeyTest& t) { t.work->ulInputMapCount = 2; }},
      {"output map entry", [](SwvVariantKeyTest& t) { t.work->aOutputMap[1].ucRegister = 2; }},
  };
  for (const Row& r : rows) {
    // Starting afresh leaves each row exactly one change away from the base key.
    SetUp();
    r.change(*this);
    EXPECT_FALSE(Same(Key(), base)) << r.what;
  }
  SetUp();
  EXPECT_FALSE(Same(Key(0), base)) << "variant";
  EXPECT_FALSE(Same(Key(1, 0x4), base)) << "level";
  // Above bit 19 the level word does not take part.
  EXPECT_TRUE(Same(Key(1, 0x7FF00003), base));
}

TEST_F(SwvVariantKeyTest, MapCountsBeyondTheMapsAreRefused) {
  SwvVariantKey k{};
  const DWORD hData = ulSwvProgramDataHash(work.get());
  work->ulInputMapCount = SWV_DECL_REGISTERS * 4 + 1;
  EXPECT_EQ(dSwvBuildVariantKey(work.get(), 0, hData, 1, &k), SWV_ERR_INVALID);
  // The input count is made valid again so that the next refusal can come only from the output
  // count.
  work->ulInputMapCount = 1;
  work->ulOutputMapCount = 0xFFFFFFFF;
  EXPECT_EQ(dSwvBuildVariantKey(work.get(), 0, hData, 1, &k), SWV_ERR_INVALID);
  // The limit is inclusive: a completely full map is accepted, one entry more is not.
  work->ulOutputMapCount = SWV_DECL_REGISTERS * 4;
  EXPECT_EQ(dSwvBuildVariantKey(work.get(), 0, hData, 1, &k), SWV_OK);
}

}  // namespace

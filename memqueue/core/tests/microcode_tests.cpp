// The microcode pair of each chip class, the register sequence of a load and the version numbers.
#include <gtest/gtest.h>

#include <vector>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_microcode.h"
#include "device_fixture.h"

namespace {

// Checks how a chip's family and revision lead to a pair of microcode images, and how that pair
// reaches the chip. The first tests look only at the lookup, the image table and the version
// parser. The load tests build a chip by hand on a register array whose writes are logged, then
// compare the log with the looked-up images. The version test needs a whole device and creates one
// for each case.
struct Row {
  ULONG family, revision;
  ULONG generation, meNumber, pfpNumber, meDwords, pfpDwords;
};

// One row per loader, with the revision at a range's edge where the range splits a family.
constexpr Row kRows[] = {
    {70, 0, 1, 1, 1, 5376, 576},     {70, 1, 1, 2, 1, 5376, 576},     {71, 20, 1, 3, 3, 5376, 576},
    {72, 21, 1, 4, 4, 5376, 576},    {71, 60, 1, 5, 5, 5376, 576},    {72, 61, 1, 6, 6, 5376, 576},
    {71, 81, 1, 7, 7, 5376, 576},    {75, 3, 1, 8, 8, 5376, 576},     {81, 20, 2, 9, 9, 1360, 848},
    {82, 21, 2, 10, 10, 1360, 848},  {81, 61, 2, 10, 10, 1360, 848},  {82, 41, 2, 11, 11, 1360, 848},
    {85, 0, 2, 12, 12, 1360, 848},   {90, 19, 3, 13, 13, 1376, 1120}, {91, 20, 3, 14, 14, 1376, 1120},
    {90, 59, 3, 15, 15, 1376, 1120}, {91, 60, 3, 16, 16, 1376, 1120}, {95, 9, 3, 17, 17, 1376, 1120},
    {100, 19, 4, 18, 18, 2176, 2176}, {100, 20, 3, 19, 19, 1376, 1120}, {100, 59, 3, 20, 20, 1376, 1120},
    {100, 79, 3, 21, 21, 1376, 1120}, {100, 80, 4, 22, 22, 2176, 2176},
};

// A placeholder word names its program, its image and its index.
ULONG tagOf(bool me, ULONG number) { return (me ? 0x4Du : 0x50u) << 24 | number << 16; }

TEST(Microcode, EachClassLoadsItsPairOfItsGenerationsSizes) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(::testing::Message() << "family " << r.family << " revision " << r.revision);
    CmmqsMicrocodePair pair{};
    ASSERT_TRUE(bCmmqsMicrocodePair(eCmmqsSelectChipClass(r.family, r.revision), &pair));
    EXPECT_EQ(pair.generation, r.generation);
    EXPECT_EQ(pair.meDwords, r.meDwords);
    EXPECT_EQ(pair.pfpDwords, r.pfpDwords);
    // Word 0 has index 0, so it equals the bare tag: engine image 8 of family 75 starts with
    // 0x4D080000.
    EXPECT_EQ(pair.me[0], tagOf(true, r.meNumber));
    // Reading the last word checks pointer and length together. Parser image 8 has 576 words, so
    // its last one is 0x50080000 | 575 = 0x5008023F.
    EXPECT_EQ(pair.pfp[pair.pfpDwords - 1], tagOf(false, r.pfpNumber) | (r.pfpDwords - 1));
  }
}

TEST(Microcode, TheImagesLieBackToBackAndFamily75StoresItsParserFirst) {
  // There are 22 engine images but 21 parser images, because the two classes of family 70 share
  // one parser.
  ASSERT_EQ(g_ulCmmqsMicrocodeImageCount, 43u);
  ULONG next = 0, meImages = 0;
  for (ULONG i = 0; i < g_ulCmmqsMicrocodeImageCount; ++i) {
    // The running sum of the sizes has to meet each offset exactly, which rules out both gaps and
    // overlaps.
    EXPECT_EQ(g_pCmmqsMicrocodeImages[i].offset, next);
    next += g_pCmmqsMicrocodeImages[i].dwords;
    meImages += g_pCmmqsMicrocodeImages[i].program == CmmqsMicrocodeProgram::MicroEngine;
  }
  EXPECT_EQ(meImages, 22u);
  CmmqsMicrocodePair pair{};
  ASSERT_TRUE(bCmmqsMicrocodePair(CmmqsChipClass::Family75, &pair));
  // The parser ends where the engine image begins. Family 85 below has the opposite order, so code
  // must not derive one pointer from the other.
  EXPECT_EQ(pair.pfp + pair.pfpDwords, pair.me);
  ASSERT_TRUE(bCmmqsMicrocodePair(CmmqsChipClass::Family85, &pair));
  EXPECT_EQ(pair.me + pair.meDwords, pair.pfp);
}

TEST(Microcode, ParseVersionNumberReadsTheDigitsAfterTheFirstHash) {
  EXPECT_EQ(ParseVersionNumber(nullptr), 0u);
  // The digits of q19 do not count, as no hash comes before them. A result of 0 therefore also
  // stands for "no number found".
  EXPECT_EQ(ParseVersionNumber("q19_me.data"), 0u);
  EXPECT_EQ(ParseVersionNumber("#x12"), 0u);
  EXPECT_EQ(ParseVersionNumber("#"), 0u);
  // Parsing stops at the x and the second hash is never looked at, which gives 12 and not 1234 or
  // 34.
  EXPECT_EQ(ParseVersionNumber("abc#12x#34"), 12u);
  EXPECT_EQ(ParseVersionNumber("q19_pfp.data.temp.uc#67"), 67u);
}

// A chip on a logged register aperture.
class MicrocodeLoad : public ::testing::Test {
 protected:
  struct Write {
    ULONG address, value;
  };
  // The aperture hands back the context it was given, here the address of the fixture's write log.
  static void logged(void* context, ULONG address, ULONG value) {
    static_cast<std::vector<Write>*>(context)->push_back({address, value});
  }
  // The class decides the line, and the line decides both the operation table and its slot count,
  // so the order of these steps matters. The chip and the aperture keep pointers into the fixture,
  // which has to outlive them.
  void Make(ULONG family, ULONG revision) {
    chip.chipClass = eCmmqsSelectChipClass(family, revision);
    chip.line = eCmmqsChipLine(chip.chipClass);
    chip.ops = pCmmqsChipOps(static_cast<ULONG>(chip.line));
    chip.opCount = chip.line == CmmqsChipLine::A ? CMMQS_CHIP_SLOTS_LINE_A : CMMQS_CHIP_SLOTS;
    aperture = CmmqsRegisterAperture{registers.data(), ULONG(registers.size() * 4), logged, &writes};
    chip.registers = registers.data();
    chip.aperture = &aperture;
  }
  // The writes of the load, with the count of each run of one register.
  std::vector<std::pair<ULONG, ULONG>> Runs() const {
    std::vector<std::pair<ULONG, ULONG>> runs;
    for (const Write& w : writes) {
      // Writes outside the microcode registers are dropped before runs are formed, so another
      // register written between two data words does not split a run.
      if (w.address < CMMQS_REG_PFP_ADDRESS || w.address > CMMQS_REG_ME_DATA) continue;
      // An address write, 576 data writes and another address write become the counts 1, 576 and
      // 1.
      if (!runs.empty() && runs.back().first == w.address) ++runs.back().second;
      else runs.push_back({w.address, 1});
    }
    return runs;
  }
  std::vector<ULONG> registers = std::vector<ULONG>(0x10000);
  std::vector<Write> writes;
  CmmqsRegisterAperture aperture{};
  CmmqsChip chip{};
};

TEST_F(MicrocodeLoad, EachGenerationWritesTheParserThenTheEngineInImageOrder) {
  struct Case {
    ULONG family, revision, pfpDwords, meWrites;
  } cases[] = {{70, 1, 576, 5376}, {85, 0, 848, 1360}, {90, 0, 1120, 1376}, {100, 80, 2176, 2176}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    writes.clear();
    // A fresh chip clears the state left by the previous case. Otherwise an old quiesced flag
    // could satisfy the last check of this loop.
    chip = CmmqsChip{};
    Make(c.family, c.revision);
    ASSERT_EQ(ulCmmqsChipCall(&chip, kChipLoadMicrocode), 1u);
    const std::vector<std::pair<ULONG, ULONG>> expected = {
        {CMMQS_REG_PFP_ADDRESS, 1}, {CMMQS_REG_PFP_DATA, c.pfpDwords}, {CMMQS_REG_PFP_ADDRESS, 1},
        {CMMQS_REG_ME_ADDRESS, 1},  {CMMQS_REG_ME_DATA, c.meWrites},   {CMMQS_REG_ME_ADDRESS, 1}};
    EXPECT_EQ(Runs(), expected);
    CmmqsMicrocodePair pair{};
    ASSERT_TRUE(bCmmqsMicrocodePair(chip.chipClass, &pair));
    std::vector<ULONG> pfp, me;
    for (const Write& w : writes) {
      // The runs prove only order and number. The values are collected here to show that each
      // image arrives word for word, from its first word to its last.
      if (w.address == CMMQS_REG_PFP_DATA) pfp.push_back(w.value);
      if (w.address == CMMQS_REG_ME_DATA) me.push_back(w.value);
    }
    EXPECT_EQ(pfp, std::vector<ULONG>(pair.pfp, pair.pfp + pair.pfpDwords));
    EXPECT_EQ(me, std::vector<ULONG>(pair.me, pair.me + pair.meDwords));
    EXPECT_TRUE(chip.state & CMMQS_CHIP_QUIESCED);
  }
}

TEST_F(MicrocodeLoad, TheTwoFamily70ClassesShareTheParserImageButNotTheEngineImage) {
  auto load = [&](ULONG revision, std::vector<ULONG>* pfp, std::vector<ULONG>* me) {
    writes.clear();
    chip = CmmqsChip{};
    Make(70, revision);
    ulCmmqsChipCall(&chip, kChipLoadMicrocode);
    for (const Write& w : writes) {
      if (w.address == CMMQS_REG_PFP_DATA) pfp->push_back(w.value);
      if (w.address == CMMQS_REG_ME_DATA) me->push_back(w.value);
    }
  };
  std::vector<ULONG> pfp0, me0, pfp1, me1;
  load(0, &pfp0, &me0);
  load(1, &pfp1, &me1);
  // The shared parser gives equal logs, while engine images 1 and 2 differ in their tags alone,
  // which is enough to tell them apart.
  EXPECT_EQ(pfp0, pfp1);
  EXPECT_NE(me0, me1);
}

class MicrocodeVersions : public DeviceFixture {};

TEST_F(MicrocodeVersions, TheChipReportsItsLinesVersions) {
  struct Case {
    // Revisions 19 and 80 of family 100 load generation 4 images, 20 and 79 generation 3 ones, yet
    // they report the same 86 and 88. The numbers follow the chip line, not the image loaded.
    ULONG family, revision, me, pfp;
  } cases[] = {{70, 0, 187, 93}, {85, 0, 86, 67}, {100, 19, 86, 88}, {100, 20, 86, 88},
               {100, 79, 86, 88}, {100, 80, 86, 88}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.family << "/" << c.revision);
    // Family and revision have to be in place before Create, which builds the device from them.
    familyCode = c.family;
    revision = c.revision;
    Create();
    ULONG info[3] = {};
    ulCmmqsChipCall(device->chip, kChipGetMicrocodeInfo, reinterpret_cast<ULONG_PTR>(info));
    EXPECT_EQ(info[0], 64u);
    EXPECT_EQ(info[1], c.me);
    EXPECT_EQ(info[2], c.pfp);
    vCmmqsTeardownDevice(device, nullptr);
    device->ops->destroy(device, CMMQS_DESTROY_FREE);
    // The device is destroyed inside the loop, so the pointer is cleared to keep the fixture from
    // using it again.
    device = nullptr;
  }
}

}  // namespace

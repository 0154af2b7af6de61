// Chip selection by family code and revision, capability blocks and chip-record compatibility.
#include <gtest/gtest.h>

#include "cmmqs_chip.h"
#include "cmmqs_device.h"

namespace {

using C = CmmqsChipClass;

// Cases sit on both sides of each revision boundary, so moving a limit by one breaks a row.
// Families 71 and 72 share their limits, as do 81 and 82 and also 90 and 91. The upper limits are
// inclusive for 71 (20 is A, 21 is B), while 90 and 100 change at the round number itself (19 is
// A, 20 is B).
TEST(ChipSelection, ClassByFamilyAndRevision) {
  struct Case {
    ULONG family, revision;
    C expected;
  };
  const Case cases[] = {
      {70, 1, C::Family70Variant}, {70, 2, C::Family70Base},   {70, 0, C::Family70Base},
      {71, 20, C::Family71A},      {71, 21, C::Family71B},     {72, 40, C::Family71B},
      {72, 41, C::Family71C},      {71, 60, C::Family71C},     {71, 61, C::Family71D},
      {71, 80, C::Family71D},      {71, 81, C::Family71E},     {72, 0xFFFFFFFF, C::Family71E},
      {75, 0, C::Family75},        {75, 999, C::Family75},     {81, 20, C::Family81A},
      {81, 21, C::Family81B},      {82, 40, C::Family81B},     {81, 41, C::Family81C},
      {82, 60, C::Family81C},      {81, 61, C::Family81B},     {82, 500, C::Family81B},
      {85, 3, C::Family85},        {90, 19, C::Family90A},     {91, 20, C::Family90B},
      {90, 40, C::Family90C},      {91, 59, C::Family90C},     {90, 60, C::Family90D},
      {95, 0, C::Family95},        {100, 19, C::Family100A},   {100, 20, C::Family100B},
      {100, 40, C::Family100C},    {100, 79, C::Family100D},   {100, 80, C::Family100E},
      {73, 0, C::None},            {0, 0, C::None},            {69, 1, C::None},
      {101, 0, C::None},           {80, 30, C::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(eCmmqsSelectChipClass(c.family, c.revision), c.expected) << c.family << " r" << c.revision;
  // Above revision 60 the 81 group goes back to its B class instead of a fourth one.
  EXPECT_EQ(eCmmqsSelectChipClass(81, 61), eCmmqsSelectChipClass(81, 30));
  EXPECT_NE(eCmmqsSelectChipClass(71, 10), eCmmqsSelectChipClass(81, 10));  // family groups are distinct
}

// Bit 9 of the first word decides for block 1 and wins over everything else. Failing that, bit 2
// of the third word or bit 9 of the fifth gives block 2, otherwise 0. The last case sets only
// neighbouring bits, which must not count.
TEST(ChipSelection, ActiveCapabilityBlock) {
  struct Case {
    ULONG first, flags, fifth, block;
  };
  for (Case c : {Case{1u << 9, 0, 0, 1}, Case{1u << 9, 1u << 2, 1u << 9, 1}, Case{0, 0, 1u << 9, 2},
                 Case{0, 1u << 2, 0, 2}, Case{0, 0, 0, 0}, Case{1u << 8, 1u << 3, 1u << 8, 0}}) {
    ULONG adapter[8] = {c.first, 0, c.flags, 0, c.fifth};
    EXPECT_EQ(ulCmmqsActiveCapsBlock(adapter), c.block) << c.first << "/" << c.flags << "/" << c.fifth;
  }
  // Block 2 of an adapter with bit 9 of its first word: byte 6 set, byte 3 clear (bytes from 0).
  EXPECT_EQ(g_abCmmqsInitialCaps[1][6], 1);
  EXPECT_EQ(g_abCmmqsInitialCaps[1][3], 0);
}

TEST(ChipSelection, CreationRecordCapsAndCompatibility) {
  // Chosen so that six of the seven derived bytes are 1. Byte 2 is 1 because bit 15 of the fifth
  // word is clear.
  ULONG a[8] = {0, (1u << 23) | (1u << 14), 1u << 19, 0, (1u << 8) | (1u << 27), 0, 1u << 14, 0};
  CmmqsChipConfig x{};
  x.adapterInfo = a;
  vCmmqsChipConfigCaps(&x, a);
  const BYTE expected[7] = {1, 1, 1, 1, 1, 0, 1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(x.caps[i], expected[i]) << i;

  ULONG b[8];
  std::copy(a, a + 8, b);
  CmmqsChipConfig y{};
  y.adapterInfo = b;
  vCmmqsChipConfigCaps(&y, b);
  EXPECT_TRUE(bCmmqsChipConfigsCompatible(x, y));

  struct Change {
    int word;
    ULONG bit;
    bool compatible;
  };
  // Bytes 2, 4 and 6 (from 0) are compared: the inverse of bit 15 of the fifth word, bit 23 of the
  // second, bit 14 of the seventh.
  for (Change c : {Change{4, 1u << 15, false}, Change{1, 1u << 23, false}, Change{6, 1u << 14, false},
                   Change{1, 1u << 14, false}, Change{1, 1u << 26, false}, Change{6, 1u << 28, false},
                   Change{4, 1u << 8, true}, Change{4, 1u << 27, true}, Change{1, 1u << 22, true},
                   Change{2, 1u << 19, true}}) {
    // Starts again from the matching words, so that each case differs from the first record in a
    // single bit.
    std::copy(a, a + 8, b);
    b[c.word] ^= c.bit;
    // The bytes are derived from the words, so they have to be worked out again after the flip or
    // the comparison would see old ones.
    vCmmqsChipConfigCaps(&y, b);
    EXPECT_EQ(bCmmqsChipConfigsCompatible(x, y), c.compatible) << "word " << c.word << " bit " << c.bit;
  }
}

}  // namespace

/*
 * Checks the packed four-byte selector and write-mask helpers against plain reference loops over
 * every legal word. AllWords builds the word lists before the tests run; a test splits each word
 * into its bytes, lowest byte first, works out the expected bytes position by position, and joins
 * them again for the comparison. In selectors a byte of 0 to 3 names a component and 4 means
 * unused; in masks 0 means written and 1 unwritten, while 2 and 3 are constants. A few
 * hand-written words pin single cases.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "swizzle.h"

namespace {

using Bytes = std::array<uint32_t, 4>;

Bytes Split(uint32_t w) { return {w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, w >> 24}; }
uint32_t Join(const Bytes& b) { return b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24; }

// Every word whose bytes run over 0 .. top.
std::vector<uint32_t> AllWords(uint32_t top) {
  std::vector<uint32_t> out;
  // n counts through all (top + 1)^4 words, and its digits in base top + 1 become the bytes: with
  // top 4, n = 7 gives bytes 2, 1, 0, 0. The three lists below hold 625, 256 and 16 words.
  for (uint32_t n = 0; n < (top + 1) * (top + 1) * (top + 1) * (top + 1); ++n) {
    Bytes b;
    uint32_t k = n;
    for (uint32_t& v : b) {
      v = k % (top + 1);
      k /= top + 1;
    }
    out.push_back(Join(b));
  }
  return out;
}

const std::vector<uint32_t> kSelectors = AllWords(4);
const std::vector<uint32_t> kMasks = AllWords(3);
const std::vector<uint32_t> kFlags = AllWords(1);

constexpr int kUnusedValue = -1;

// Reads a vector through a selector: the meaning a selector word has for its users.
std::array<int, 4> Read(const std::array<int, 4>& v, uint32_t s) {
  std::array<int, 4> r{};
  Bytes b = Split(s);
  for (int i = 0; i < 4; ++i) r[i] = b[i] < 4 ? v[b[i]] : kUnusedValue;
  return r;
}

TEST(Swizzle, ComposeReadsTheSecondThroughTheFirst) {
  const std::array<int, 4> v = {10, 11, 12, 13};
  for (uint32_t a : kSelectors)
    for (uint32_t b : kSelectors) {
      uint32_t c = Swizzle::Compose(a, b);
      ASSERT_EQ(Read(Read(v, a), b), Read(v, c)) << std::hex << a << " " << b;
      // Read treats any byte above 3 as unused, so this extra check is what holds Compose to the
      // one proper unused value, 4.
      for (int i = 0; i < 4; ++i) ASSERT_LE(Split(c)[i], 4u);
    }
  EXPECT_EQ(Swizzle::Compose(0x02030001u, 0x04040000u), 0x04040101u);  // (y x w z) then (x x 4 4): y y 4 4
}

TEST(Swizzle, PairTestsAgainstPositionWiseReference) {
  for (uint32_t a : kSelectors)
    for (uint32_t b : kSelectors) {
      Bytes x = Split(a), y = Split(b);
      bool compatible = true, covers = true;
      Bytes filled = x;
      for (int i = 0; i < 4; ++i) {
        if (x[i] != 4 && y[i] != 4 && x[i] != y[i]) compatible = false;
        // Covers is one-sided: an unused byte in b asks for nothing, but a used one must be
        // matched exactly, so an unused byte in a fails there although the pair is still
        // compatible.
        if (y[i] != 4 && x[i] != y[i]) covers = false;
        if (x[i] == 4) filled[i] = y[i];
      }
      ASSERT_EQ(Swizzle::Compatible(a, b), compatible);
      ASSERT_EQ(Swizzle::Covers(a, b), covers);
      ASSERT_EQ(Swizzle::FillUnusedFrom(a, b), Join(filled));
      uint32_t inPlace = a;
      Swizzle::FillUnusedInPlace(&inPlace, b);
      ASSERT_EQ(inPlace, Join(filled));
    }
}

TEST(Swizzle, SingleSelectorQueriesAgainstReference) {
  for (uint32_t s : kSelectors) {
    Bytes b = Split(s);
    std::vector<uint32_t> used;
    for (uint32_t v : b)
      if (v != 4) used.push_back(v);
    // Stays true when nothing is used, so 0x04040404 counts as replicated while its replicated
    // component is still -1.
    bool same = true;
    for (uint32_t v : used) same = same && v == used.front();
    int32_t first = used.empty() ? -1 : int32_t(used.front());
    ASSERT_EQ(Swizzle::FirstUsed(s), first);
    ASSERT_EQ(Swizzle::IsReplicated(s), same);
    ASSERT_EQ(Swizzle::ReplicatedComponent(s), same && !used.empty() ? first : -1);
    ASSERT_EQ(Swizzle::SingleComponent(s), Swizzle::ReplicatedComponent(s));
    bool identity = true;
    Bytes unusedMask, usedFlags, comps{}, fillFirst = b, identityUsed, maskFromPos;
    for (uint32_t i = 0; i < 4; ++i) {
      identity = identity && (b[i] == 4 || b[i] == i);
      unusedMask[i] = b[i] < 4 ? 0 : 1;
      usedFlags[i] = b[i] < 4;
      // Indexed by the component read, not by position: bytes 2, 2, 4, 4 set only flag 2. That is
      // why comps starts zeroed while the other arrays are filled at each position.
      if (b[i] < 4) comps[b[i]] = 1;
      if (b[i] == 4 && first >= 0) fillFirst[i] = uint32_t(first);
      identityUsed[i] = b[i] != 4 ? i : 4;
      maskFromPos[i] = b[i] != 4 ? 0 : 1;
    }
    ASSERT_EQ(Swizzle::IsIdentity(s), identity);
    ASSERT_EQ(Swizzle::UnusedMask(s), Join(unusedMask));
    ASSERT_EQ(Swizzle::UsedFlags(s), Join(usedFlags));
    ASSERT_EQ(Swizzle::ToComponentFlags(s), Join(comps));
    ASSERT_EQ(Swizzle::FillUnusedWithFirst(s), Join(fillFirst));
    ASSERT_EQ(Swizzle::IdentityWhereUsed(s), Join(identityUsed));
    Bytes writes;
    for (int c = 0; c < 4; ++c) writes[c] = comps[c] ? 0 : 1;
    ASSERT_EQ(WriteMask::FromSwizzle(s), Join(writes));
    ASSERT_EQ(WriteMask::FromSelectors(s), Join(writes));
    ASSERT_EQ(WriteMask::FromUsedPositions(s), Join(maskFromPos));
    for (uint32_t code = 0; code < 5; ++code) {
      Bytes placed = {4, 4, 4, 4};
      int at = code == 1 ? 3 : code == 2 ? 0 : code == 3 ? 1 : -1;
      // With nothing used, first is -1 and the placed byte becomes 0xFF, not 4. Codes 0 and 4
      // place nothing at all.
      if (at >= 0) placed[at] = uint32_t(first) & 0xFF;
      ASSERT_EQ(Swizzle::PlaceFirstUsed(s, code), Join(placed));
    }
    for (uint32_t f : kFlags) {
      Bytes masked = b, fb = Split(f);
      for (int i = 0; i < 4; ++i)
        if (!fb[i]) masked[i] = 4;
      ASSERT_EQ(Swizzle::MaskUnused(s, f), Join(masked));
    }
  }
  EXPECT_EQ(Swizzle::FirstUsed(0x04040404u), -1);
}

TEST(Swizzle, ReplicateIndexNamesSingleComponentMasksOnly) {
  for (uint32_t m : kMasks) {
    Bytes b = Split(m);
    int32_t want = -1;
    for (int c = 0; c < 4; ++c) {
      bool only = true;
      // A constant byte, 2 or 3, rules the mask out just as a second written component does.
      for (int i = 0; i < 4; ++i) only = only && (b[i] == (i == c ? 0u : 1u));
      if (only) want = c;
    }
    ASSERT_EQ(Swizzle::ReplicateIndex(m), want) << std::hex << m;
    ASSERT_EQ(Swizzle::IsReplicateConst(m), want >= 0);
  }
  EXPECT_EQ(Swizzle::ReplicateIndex(0x01000101u), 2);
  EXPECT_EQ(Swizzle::ReplicateIndex(0x02020202u), -1);
  EXPECT_TRUE(Swizzle::HasThreeOrMore(0x00010101u));
  EXPECT_TRUE(Swizzle::HasThreeOrMore(0x00010101u | 0x00010100u));
  // Nonzero bytes are what count here, whatever their value: 1, 3 and 2 make three.
  EXPECT_TRUE(Swizzle::HasThreeOrMore(0x00020301u));
  EXPECT_FALSE(Swizzle::HasThreeOrMore(0x00000101u));
  EXPECT_FALSE(Swizzle::HasThreeOrMore(0x00000000u));
}

TEST(WriteMask, PairOperationsKeepConstantBytesAgainstReference) {
  for (uint32_t a : kMasks)
    for (uint32_t b : kMasks) {
      Bytes x = Split(a), y = Split(b);
      Bytes merged = x, unused = x, written = x, removed = x, picked, selected;
      for (int i = 0; i < 4; ++i) {
        // Bytes 2 and 3 resist the unused, written and remove operations below. Merge does not
        // spare them: a byte of b other than 1 replaces whatever a had.
        bool special = x[i] == 2 || x[i] == 3;
        if (y[i] != 1) merged[i] = y[i];
        if (y[i] == 1 && !special) unused[i] = 1;
        if (y[i] == 0 && !special) written[i] = 0;
        if (x[i] == y[i] && !special) removed[i] = 1;
        picked[i] = x[i] == 1 ? y[i] : 0;
        selected[i] = y[i] != 0 ? x[i] : 1;
      }
      uint32_t m = a;
      WriteMask::Merge(&m, b);
      ASSERT_EQ(m, Join(merged));
      ASSERT_EQ(WriteMask::SetUnusedFrom(a, b), Join(unused));
      ASSERT_EQ(WriteMask::SetWrittenFrom(a, b), Join(written));
      ASSERT_EQ(WriteMask::RemoveWritten(a, b), Join(removed));
      ASSERT_EQ(WriteMask::UnwrittenPick(a, b), Join(picked));
      ASSERT_EQ(WriteMask::Select(a, b), Join(selected));
    }
  EXPECT_EQ(WriteMask::SetWrittenFrom(0x01010103u, 0x00000000u), 0x00000003u);  // 1.0 byte stays
}

TEST(WriteMask, SingleMaskQueriesAgainstReference) {
  for (uint32_t m : kMasks) {
    Bytes b = Split(m);
    int32_t firstWritten = -1, firstUnwritten = -1;
    Bytes used, zero, fromFlags;
    // Counting down leaves the lowest matching index in both results. Written here includes the
    // constants 2 and 3, whereas ToFlags marks only 0.
    for (int i = 3; i >= 0; --i) {
      if (b[i] != 1) firstWritten = i;
      if (b[i] == 1) firstUnwritten = i;
      used[i] = b[i] != 1;
      zero[i] = b[i] == 0;
      fromFlags[i] = b[i] ? 0 : 1;
    }
    ASSERT_EQ(WriteMask::FirstWritten(m), firstWritten);
    ASSERT_EQ(WriteMask::FirstUnwritten(m), firstUnwritten);
    ASSERT_EQ(WriteMask::ToUsedFlags(m), Join(used));
    ASSERT_EQ(WriteMask::ToFlags(m), Join(zero));
    ASSERT_EQ(WriteMask::FromFlags(m), Join(fromFlags));
    Bytes dflt;
    for (uint32_t i = 0; i < 4; ++i) dflt[i] = b[i] == 0 ? i : 4;
    ASSERT_EQ(Swizzle::DefaultForMask(m), Join(dflt));
  }
  EXPECT_EQ(WriteMask::FirstWritten(0x01010101u), -1);
}

}  // namespace

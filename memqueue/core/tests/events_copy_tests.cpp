// Event wrappers by interface revision, event sharing, and the block copies against memcpy.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cmmqs_events.h"
#include "cmmqs_procedures.h"
#include "eng/eng_test.h"

namespace {

// The reduced-revision cases lower a global, so the fixture puts it back whatever a test leaves
// behind, including one that stops early at an ASSERT.
class Events : public ::testing::Test {
 protected:
  void TearDown() override { g_ulCmmqsInterfaceRevision = CMMQS_REVISION_FULL; }
};

TEST_F(Events, CreateAndDeleteAtTheFullRevisionOnly) {
  size_t live = EngTestLiveEvents();
  PEVENT cell = nullptr;
  ASSERT_TRUE(bCmmqsCreateEvent(&cell));
  EXPECT_NE(cell, nullptr);
  EXPECT_EQ(EngTestLiveEvents(), live + 1);
  g_ulCmmqsInterfaceRevision = CMMQS_REVISION_REDUCED;
  // A refused delete leaves the handle untouched, which is why the same event can still be deleted
  // once the full revision is back.
  EXPECT_FALSE(bCmmqsDeleteEvent(&cell));
  EXPECT_NE(cell, nullptr);
  PEVENT other = nullptr;
  EXPECT_FALSE(bCmmqsCreateEvent(&other));
  g_ulCmmqsInterfaceRevision = CMMQS_REVISION_FULL;
  EXPECT_TRUE(bCmmqsDeleteEvent(&cell));
  EXPECT_EQ(cell, nullptr);
  // The successful delete nulled the handle, so a second one fails and does not lower the live
  // count again.
  EXPECT_FALSE(bCmmqsDeleteEvent(&cell));
  EXPECT_EQ(EngTestLiveEvents(), live);
}

struct ShareSeen {
  ULONG request[6];
  ULONG answer[3];
  ULONG status;
};
ShareSeen g_share;
// Plays the miniport's side of the call: it records the six request words, then hands back the
// answer and status that the test put in g_share beforehand.
ULONG STDCALL shareEntry(void*, ULONG* request, ULONG* answer) {
  std::memcpy(g_share.request, request, sizeof g_share.request);
  std::memcpy(answer, g_share.answer, sizeof g_share.answer);
  return g_share.status;
}

TEST_F(Events, ShareSendsTheRequestAndKeepsTheAnswer) {
  CmmqsMiniportInterface mp{};
  void* entry = reinterpret_cast<void*>(&shareEntry);
  // The entry goes in at a byte offset of the table because the share call looks it up there;
  // memcpy stores the pointer without needing a typed field.
  std::memcpy(reinterpret_cast<BYTE*>(&mp.table) + 148, &entry, sizeof entry);
  CmmqsSharedEvent record{reinterpret_cast<PEVENT>(0x1234), {5, 6}, {}};

  g_share = {{}, {0, 0x77, 0x88}, 1};
  EXPECT_TRUE(bCmmqsShareEvent(&mp, &record, 0x9000, 64));
  // After the first word come the event pointer, the record's two request words and the last two
  // call arguments, in that order.
  const ULONG expected[6] = {24, 0x1234, 5, 6, 0x9000, 64};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(g_share.request[i], expected[i]) << i;
  EXPECT_EQ(record.answerWords[0], 0x77u);
  EXPECT_EQ(record.answerWords[1], 0x88u);

  // A zero status means failure, and the 0x77 answered with it must not reach the record. Both
  // answer words are pointed at one readable zero word instead, so code that follows them reads 0.
  g_share = {{}, {0, 0x77, 0}, 0};
  EXPECT_FALSE(bCmmqsShareEvent(&mp, &record, 0x9000, 64));
  EXPECT_NE(record.answerWords[0], 0u);
  EXPECT_EQ(record.answerWords[0], record.answerWords[1]);
  EXPECT_EQ(*reinterpret_cast<const ULONG*>(record.answerWords[0]), 0u);  // the image's zero word

  g_ulCmmqsInterfaceRevision = CMMQS_REVISION_REDUCED;
  EXPECT_FALSE(bCmmqsShareEvent(&mp, &record, 0, 0));
}

TEST(BlockCopy, EveryVariantMatchesMemcpy) {
  // The 64 spare bytes leave room for the offsets: the longest copy to the largest offset ends at
  // 4096 + 32 = 4128 of 4160.
  std::vector<unsigned char> src(4096 + 64), want, got;
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 3);
  for (CmmqsCopyRoutine copy : {pvCmmqsCopyPlain, pvCmmqsCopyVector16, pvCmmqsCopyVector32})
    for (size_t length : {0u, 1u, 255u, 256u, 257u, 512u, 513u, 1000u, 4096u})
      for (size_t srcOff : {0u, 1u, 16u, 17u})
        for (size_t dstOff : {0u, 3u, 16u, 32u}) {
          // Both buffers start with the same filler and are compared whole, so a write before or
          // after the requested range shows up as well as a wrong byte inside it.
          want.assign(src.size(), 0xEE);
          got.assign(src.size(), 0xEE);
          std::memcpy(want.data() + dstOff, src.data() + srcOff, length);
          EXPECT_EQ(copy(got.data() + dstOff, src.data() + srcOff, length), got.data() + dstOff);
          ASSERT_EQ(got, want) << "length " << length << " src+" << srcOff << " dst+" << dstOff;
        }
}

TEST(BlockCopy, SelectedByStartCapabilities) {
  struct Case {
    ULONG bits;
    CmmqsCopyRoutine expected;
  };
  // Bit 6 takes precedence over bit 4, bit 4 alone picks the 32 variant, and bit 5 has no
  // influence. The last case leaves the global routine at the plain copy.
  for (Case c : {Case{1u << 6, pvCmmqsCopyVector16}, Case{(1u << 6) | (1u << 4), pvCmmqsCopyVector16},
                 Case{1u << 4, pvCmmqsCopyVector32}, Case{0, pvCmmqsCopyPlain}, Case{1u << 5, pvCmmqsCopyPlain}}) {
    vCmmqsSelectBlockCopy(c.bits);
    EXPECT_EQ(g_pfnCmmqsBlockCopy, c.expected) << c.bits;
  }
}

}  // namespace

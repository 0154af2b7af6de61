// The queue state of a list (procedure 86): its stamps and submission state, and the update of
// the submission state from the caller's own surface.
#include "queue_server_fixture.h"

namespace {

// Checks what a queue state query answers and what its optional update changes. A test builds a
// request, plain or through Update, and a reply filled with a known pattern, passes both to the
// query and then compares the reply with the state of the server and the list. The pattern makes
// untouched reply words visible, which is how the tests tell a partial or refused answer from a
// complete one.
class QueueState : public QueueServerFixture {
 protected:
  // The third word is the update mask; 2 asks for the submission state update, and the table of
  // bad requests below shows mask 1 refused.
  CmmqsQueueStateRequest Update(ULONG surface, ULONG bytes, ULONG pitch, ULONG count, ULONG flags = 0) {
    return CmmqsQueueStateRequest{sizeof(CmmqsQueueStateRequest), list, 2, flags, surface, bytes, pitch, count};
  }
  // `size` is only what the reply claims to be. The storage behind it is always the full
  // structure, so a test can claim too little and still inspect every word.
  CmmqsQueueStateReply Reply(ULONG parts, ULONG size = sizeof(CmmqsQueueStateReply)) {
    CmmqsQueueStateReply rp{};
    std::memset(&rp, 0xCD, sizeof rp);
    rp.size = size;
    rp.parts = parts;
    return rp;
  }
};

TEST_F(QueueState, TheReplyCarriesTheIssuedStampItsDistanceAndTheListState) {
  // Puts the counter five past the base, so the expected distance is (base + 5) - base = 5.
  server->timestamps.counter = server->baseCount + 5;
  // Size 12 covers the first three words: size, list and update mask. That is enough while the
  // mask is 0; the surface and geometry words are not needed.
  CmmqsQueueStateRequest rq{12, list, 0, 0, 0, 0, 0, 0};
  // 7 is 1 + 2 + 4, all the parts accepted here; part 8 is refused further down.
  CmmqsQueueStateReply rp = Reply(7);
  ASSERT_EQ(ulCmmqsQueryQueueState(context, &rq, &rp), CMMQS_QS_DONE);
  EXPECT_EQ(rp.issued, server->timestamps.counter);
  EXPECT_EQ(rp.distance, 5);
  EXPECT_EQ(rp.empty, 1u);
  EXPECT_EQ(rp.count, 0u);
  EXPECT_EQ(rp.zero[0], 0u);
  EXPECT_EQ(rp.zero[1], 0u);
  EXPECT_EQ(rp.reserved[0], 0xCDCDCDCDu);

  // Reply 2 alone leaves the stamp words as they were.
  rp = Reply(2);
  // The reply was filled with the pattern again, so stamps from the first call cannot pass for an
  // answer to this one.
  ASSERT_EQ(ulCmmqsQueryQueueState(context, &rq, &rp), CMMQS_QS_DONE);
  EXPECT_EQ(static_cast<ULONGLONG>(rp.issued), 0xCDCDCDCDCDCDCDCDull);
  EXPECT_EQ(rp.empty, 1u);
  // Without a reply the call only checks the list.
  EXPECT_EQ(ulCmmqsQueryQueueState(context, &rq, nullptr), CMMQS_QS_DONE);
}

TEST_F(QueueState, AnUpdateTakesTheCallersSurfaceAndTheRequestsGeometry) {
  // Made the context's own client, because the update accepts only a surface belonging to that
  // client.
  OpenClient(context, true);
  const ULONG surface = Alloc(context->values[CMMQS_CTX_CLIENT]);
  ASSERT_NE(surface, 0u);
  // A marker in a word the request does not carry; finding it in the list afterwards shows where
  // that word came from.
  server->submissionState[6] = 0x77;

  CmmqsQueueStateRequest rq = Update(surface, 0x3000, 256, 2);
  CmmqsQueueStateReply rp = Reply(2);
  ASSERT_EQ(ulCmmqsQueryQueueState(context, &rq, &rp), CMMQS_QS_DONE);
  EXPECT_EQ(server->submissionState[CMMQS_SUBMIT_STATE_SURFACE], surface);
  EXPECT_EQ(List(list)->submissionState[6], 0x77u);  // the rest comes from the server's state
  EXPECT_EQ(rp.empty, 0u);
  EXPECT_EQ(rp.bytes, 0x3000u);
  EXPECT_EQ(rp.pitch, 256u);
  // The reply gives one more than the requested count: 2 comes back as 3, and the 0 requested
  // below comes back as 1.
  EXPECT_EQ(rp.count, 3u);
  EXPECT_EQ(rp.surface, surface);

  // A server that fixes the geometry keeps its own; flags bit 0 keeps the surface.
  server->fixedSubmissionGeometry = 1;
  server->submissionState[CMMQS_SUBMIT_STATE_BYTES] = 0x1000;
  server->submissionState[CMMQS_SUBMIT_STATE_PITCH] = 64;
  server->submissionState[CMMQS_SUBMIT_STATE_SURFACE] = 9;
  // Surface 0 passes here only because flags bit 0 is set; without the flag the next test sees it
  // refused.
  rq = Update(0, 0x8000, 512, 0, 1);
  ASSERT_EQ(ulCmmqsQueryQueueState(context, &rq, &rp), CMMQS_QS_DONE);
  EXPECT_EQ(rp.bytes, 0x1000u);
  EXPECT_EQ(rp.pitch, 64u);
  EXPECT_EQ(rp.count, 1u);
  EXPECT_EQ(rp.surface, 9u);
}

TEST_F(QueueState, ASurfaceOfAnotherClientIsRefusedWithNothingChanged) {
  OpenClient(context, true);
  const ULONG other = OpenClient(context);
  const ULONG foreign = Alloc(other);
  ASSERT_NE(foreign, 0u);
  const ULONG before = server->submissionState[CMMQS_SUBMIT_STATE_SURFACE];
  // Another client's surface, no surface at all and a handle that was not given out here must all
  // fail alike.
  for (ULONG surface : {foreign, 0u, 0x7FFFu}) {
    CmmqsQueueStateRequest rq = Update(surface, 0x3000, 256, 2);
    CmmqsQueueStateReply rp = Reply(2);
    EXPECT_EQ(ulCmmqsQueryQueueState(context, &rq, &rp), CMMQS_QS_BAD_ARGUMENT) << surface;
    EXPECT_EQ(server->submissionState[CMMQS_SUBMIT_STATE_SURFACE], before);
    EXPECT_EQ(List(list)->submissionState[CMMQS_SUBMIT_STATE_COUNT], 0u);
    // The pattern is still there, so a refused update leaves the reply unwritten too.
    EXPECT_EQ(rp.empty, 0xCDCDCDCDu);
  }
}

TEST_F(QueueState, BadRequestsRepliesListsAndAStoppedEngine) {
  struct Case {
    const char* what;
    ULONG requestSize, handle, updateMask, replySize, parts, expected;
  };
  const ULONG full = sizeof(CmmqsQueueStateReply);
  // A reply must be long enough for each part it asks for: 20 bytes are too few for part 1 and 48
  // for part 4, while 4 bytes, the size word alone, pass when no part is asked for. Handle 0 is a
  // bad argument, but 999 is well formed and merely unknown.
  const Case cases[] = {
      {"short request", 8, list, 0, full, 1, CMMQS_QS_BAD_ARGUMENT},
      {"handle 0", 12, 0, 0, full, 1, CMMQS_QS_BAD_ARGUMENT},
      {"update part 1", 32, list, 1, full, 0, CMMQS_QS_BAD_ARGUMENT},
      {"update without its words", 12, list, 2, full, 0, CMMQS_QS_BAD_ARGUMENT},
      {"reply size 3", 12, list, 0, 3, 0, CMMQS_QS_BAD_ARGUMENT},
      {"part 8", 12, list, 0, full, 8, CMMQS_QS_BAD_ARGUMENT},
      {"part 1 past the reply", 12, list, 0, 20, 1, CMMQS_QS_BAD_ARGUMENT},
      {"part 4 past the reply", 12, list, 0, 48, 4, CMMQS_QS_BAD_ARGUMENT},
      {"reply size 4", 12, list, 0, 4, 0, CMMQS_QS_DONE},
      {"unknown list", 12, 999, 0, full, 1, CMMQS_QS_UNKNOWN_LIST},
  };
  for (const Case& c : cases) {
    CmmqsQueueStateRequest rq{c.requestSize, c.handle, c.updateMask, 0, 0, 0, 0, 0};
    CmmqsQueueStateReply rp = Reply(c.parts, c.replySize);
    EXPECT_EQ(ulCmmqsQueryQueueState(context, &rq, &rp), c.expected) << c.what;
    // Holds for the accepted case as well, since that one asks for no part.
    EXPECT_EQ(static_cast<ULONGLONG>(rp.issued), 0xCDCDCDCDCDCDCDCDull) << c.what;
  }
  // Another context's list is unknown to this one.
  ASSERT_TRUE(ulCmmqsOpenContext(&request));
  CmmqsQueueStateRequest rq{12, list, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ulCmmqsQueryQueueState(request.context, &rq, nullptr), CMMQS_QS_UNKNOWN_LIST);
  EXPECT_EQ(ulCmmqsQueryQueueState(nullptr, &rq, nullptr), CMMQS_QS_BAD_ARGUMENT);

  // Comes last because the same request is answered normally while `ready` is set.
  server->ready = 0;
  EXPECT_EQ(ulCmmqsQueryQueueState(context, &rq, nullptr), CMMQS_QS_ENGINE_STOPPED);
}

}  // namespace

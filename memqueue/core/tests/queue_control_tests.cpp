// Queue-server control (procedure 71): the timed-wait switch, suspend and resume, the state
// query, flush after submit, engine notifications and the handle rules.
#include "cmmqs_context.h"
#include "cmmqs_escape.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Drives the queue server through its control entry and checks both the returned status and the
// state left in the server. SetUp creates the device, opens a context on it and takes the device's
// queue server, so a test can compare fields before and after a call. The calls share one words
// buffer, and some functions answer in it, in words[3] or words[7]. Later tests use the same
// context for the capability record, the fence waits and the escape, where a status comes back
// XORed with CMMQS_ESCAPE_ENCODE.
class QueueControl : public DeviceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    context = request.context;
    server = device->queueServer;
    ASSERT_NE(server, nullptr);
  }
  // Only the first five words are written. Words 5 to 7 keep what an earlier call or the test put
  // there, which lets a test preset words[7]. The default handle 7 is non-zero but names no list.
  ULONG Control(ULONG function, ULONG handle = 7, ULONG a = 0, ULONG b = 0) {
    words[0] = 32;
    words[1] = function;
    words[2] = handle;
    words[3] = a;
    words[4] = b;
    return ulCmmqsQueueControl(context, words);
  }
  CmmqsContext* context = nullptr;
  CmmqsQueueServer* server = nullptr;
  ULONG words[8] = {};
};

TEST_F(QueueControl, TimedWaitsGoOffOnceAndComeBackFromTheSettings) {
  // These are the values the switch back on must reload, so they are set to distinct non-zero
  // numbers first.
  device->settings.QSPM4TSTimeout = 5000;
  device->settings.QSPM4TSPollingCount = 9;
  device->settings.QSPM4TSPollAheadCount = 4;
  // The server was made with its copy of the wait configuration.
  EXPECT_EQ(server->waitConfigCopy.retryCount, server->waitState.retryCount);
  // Two zero counts would also compare equal, so the copy is shown to hold a real value.
  EXPECT_NE(server->waitConfigCopy.retryCount, 0u);
  server->waitState.pollingCount = 9;
  // Switching off answers 256 rather than CMMQS_OK, even for a handle that names no list.
  EXPECT_EQ(Control(0x40000), 256u);
  EXPECT_TRUE(server->noticeByte & CMMQS_QSB_TIMED_WAITS_OFF);
  EXPECT_TRUE(server->waitState.timestampInfinite);
  EXPECT_EQ(server->waitState.pollingCount, 0u);
  // The second copy follows.
  EXPECT_EQ(server->waitConfigCopy.timestampTimeout, -1);
  EXPECT_EQ(server->waitConfigCopy.timestampInfinite, 1u);
  EXPECT_EQ(server->waitConfigCopy.pollingCount, 0u);
  EXPECT_EQ(server->waitConfigCopy.pollAheadCount, 0u);
  server->waitState.pollingCount = 3;  // a second call changes nothing
  EXPECT_EQ(Control(0x40000), 256u);
  EXPECT_EQ(server->waitState.pollingCount, 3u);

  // Switching back on reloads from the settings: the 3 written by hand above becomes 9, not the
  // count in force before.
  EXPECT_EQ(Control(0x80000), CMMQS_OK);
  EXPECT_FALSE(server->noticeByte & CMMQS_QSB_TIMED_WAITS_OFF);
  EXPECT_FALSE(server->waitState.timestampInfinite);
  EXPECT_EQ(server->waitState.timestampTimeout, 5000);
  EXPECT_EQ(server->waitState.pollingCount, 9u);
  EXPECT_EQ(server->waitState.pollAheadCount, 4u);
  EXPECT_EQ(server->waitConfigCopy.timestampTimeout, 5000);
  EXPECT_EQ(server->waitConfigCopy.timestampInfinite, 0u);
  EXPECT_EQ(server->waitConfigCopy.pollingCount, 9u);
  EXPECT_EQ(server->waitConfigCopy.pollAheadCount, 4u);
}

// Procedure 123 resumes a suspended server as function 2 does, and leaves a running one alone.
TEST_F(QueueControl, Procedure123ResumesASuspendedServer) {
  // 40 is a marker: a suspend overwrites the retired stamp, and only a proper resume brings 40
  // back.
  server->timestamps.retired = 40;
  EXPECT_EQ(ulCmmqsProc123(context), 0u);
  EXPECT_EQ(server->timestamps.retired, 40);
  ASSERT_EQ(Control(1), CMMQS_OK);
  ASSERT_TRUE(server->noticeByte & CMMQS_QSB_SUSPENDED);
  EXPECT_EQ(ulCmmqsProc123(context), 0u);
  EXPECT_FALSE(server->noticeByte & CMMQS_QSB_SUSPENDED);
  EXPECT_EQ(server->timestamps.retired, 40);
  EXPECT_EQ(device->chip->engineQueues.countOnly, 0);
  // A null context also gives 0, so the return value does not tell whether anything was resumed.
  EXPECT_EQ(ulCmmqsProc123(nullptr), 0u);
}

TEST_F(QueueControl, BitOneResumesOnlyASuspendedServerAndWinsOverBitZero) {
  server->timestamps.retired = 40;
  // 3 carries bits 0 and 1 together. If bit 0 won, this call would suspend the server.
  EXPECT_EQ(Control(3), CMMQS_OK);  // not suspended: nothing
  EXPECT_FALSE(server->noticeByte & CMMQS_QSB_SUSPENDED);
  EXPECT_EQ(server->timestamps.retired, 40);

  EXPECT_EQ(Control(1), CMMQS_OK);
  EXPECT_TRUE(server->noticeByte & CMMQS_QSB_SUSPENDED);
  // The largest signed 64-bit value: no stamp can be greater while the server is suspended.
  EXPECT_EQ(server->timestamps.retired, 0x7FFFFFFFFFFFFFFFll);
  // The state query answers in words[7]: 1 while suspended, 2 while running.
  EXPECT_EQ(Control(0x1000000), CMMQS_OK);
  EXPECT_EQ(words[7], 1u);

  EXPECT_EQ(Control(3), CMMQS_OK);
  EXPECT_FALSE(server->noticeByte & CMMQS_QSB_SUSPENDED);
  EXPECT_EQ(server->timestamps.retired, 40);
  EXPECT_EQ(Control(0x1000000), CMMQS_OK);
  EXPECT_EQ(words[7], 2u);
}

// Suspending holds the multimedia queues only when the multimedia interface is on (setting 1 or 2).
TEST_F(QueueControl, SuspendHoldsTheMultimediaQueuesOnlyWithTheMultimediaInterface) {
  // Each round ends with a resume, so the next setting starts from a running server with nothing
  // held.
  for (ULONG setting : {0u, 1u, 2u}) {
    device->settings.MultiMediaAPISupport = setting;
    ASSERT_EQ(Control(1), CMMQS_OK);
    EXPECT_EQ(device->chip->engineQueues.countOnly, setting ? 1 : 0) << setting;
    ASSERT_EQ(Control(2), CMMQS_OK);
    EXPECT_EQ(device->chip->engineQueues.countOnly, 0) << setting;
  }
}

TEST_F(QueueControl, FlushAfterSubmitAndEngineNotifications) {
  EXPECT_EQ(Control(1u << 4), CMMQS_OK);
  EXPECT_TRUE(server->noticeByte & CMMQS_QSB_FLUSH_AFTER_SUBMIT);
  EXPECT_EQ(Control((1u << 5) | (1u << 4)), CMMQS_OK);  // bit 5 wins
  EXPECT_FALSE(server->noticeByte & CMMQS_QSB_FLUSH_AFTER_SUBMIT);

  // Control leaves words[7] alone, so the 0 read below must have been written by the call.
  words[7] = 9;
  EXPECT_EQ(Control(0x2000000), CMMQS_OK);
  EXPECT_TRUE(server->noticeByte & CMMQS_QSB_NOTIFICATIONS);
  EXPECT_EQ(words[7], 0u);
  auto sent = miniport.SentWith(sim::EntryCode(156));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().words, (std::vector<ULONG>{1, 2, 0, 0}));
  // 0x3000000 contains the bits of both the query (0x1000000) and the switch-on (0x2000000), yet
  // means off. The two bits must be read as one value, not tested singly.
  EXPECT_EQ(Control(0x3000000), CMMQS_OK);
  EXPECT_FALSE(server->noticeByte & CMMQS_QSB_NOTIFICATIONS);
}

TEST_F(QueueControl, HandlesSizesAndTheEngineWords) {
  EXPECT_EQ(Control(0x40000, 0), 4096u);          // no queue-list handle
  // Unlike handle 0, which is refused with 4096 as a bad argument, handle 7 gets as far as the
  // lookup and fails there.
  EXPECT_EQ(Control(1u << 15), CMMQS_NOTHING_PRODUCED);  // a handle naming no list
  // One byte short of the 32 required. The call is made directly because Control would write 32
  // again.
  words[0] = 31;
  EXPECT_EQ(ulCmmqsQueueControl(context, words), 4096u);
  device->chip->startValue = 0x1234;
  EXPECT_EQ(Control(0x8000000, 0), CMMQS_OK);  // needs no handle
  EXPECT_EQ(words[3], 0x1234u);
  EXPECT_EQ(Control(0x8000000, 0), CMMQS_OK);
  EXPECT_EQ(ulCmmqsQueueControl(nullptr, words), CMMQS_NOTHING_PRODUCED);
}

}  // namespace

namespace {

// The caller's first word gives the record size in bytes: 47 is refused, 48 fills words 0 to 11,
// and 112 fills all 28. The 0xEEEEEEEE pattern shows which words were left alone.
TEST_F(QueueControl, TheCapabilityRecordHasItsTwoLayouts) {
  ULONG record[28];
  for (ULONG& w : record) w = 0xEEEEEEEE;
  record[0] = 47;
  EXPECT_EQ(ulCmmqsProc76(context, record), 4096u);
  EXPECT_EQ(record[1], 0xEEEEEEEEu);
  record[0] = 48;
  EXPECT_EQ(ulCmmqsProc76(nullptr, record), 4096u);

  // Not started: only the words and bits that need no ready server, and "not running".
  EXPECT_EQ(ulCmmqsProc76(context, record), 0x40000u);
  EXPECT_EQ(record[0], 48u);
  EXPECT_EQ(record[1], 0u);
  EXPECT_EQ(record[8], 1u << 5);
  EXPECT_EQ(record[9] & ((1u << 8) | (1u << 10)), (1u << 8) | (1u << 10));
  EXPECT_EQ(record[9] & (1u << 9), 0u);
  EXPECT_EQ(record[12], 0xEEEEEEEEu);  // past the 48 bytes

  server->ready = 1;
  device->settings.flags |= 1u << 19;  // subtractive clipping off
  // A filled slot is what makes the engine count below 1. It is emptied again before the fixture
  // tears the server down.
  server->engines[0] = &record[27];
  record[0] = 112;
  EXPECT_EQ(ulCmmqsProc76(context, record), CMMQS_OK);
  EXPECT_EQ(record[1] & 0x1801180u, 0x1801180u);
  EXPECT_EQ(record[1] & 0x8000000u, 0u);
  EXPECT_EQ(record[3], 1u);
  const ULONGLONG total = manager->frameBuffer.TotalSize();
  // The size is split into a low and a high word. The cast comes before the shift because shifting
  // a 32-bit value by 32 is undefined.
  EXPECT_EQ(record[6] | ULONGLONG(record[7]) << 32, total);
  EXPECT_EQ(record[9] & 0x26u, 0x26u);           // B: 1, 2 and 5
  EXPECT_EQ((record[10] >> 3) & 0xF, 1u);         // C: one engine
  EXPECT_EQ(record[10] & (1u << 9), 1u << 9);
  server->engines[0] = nullptr;
  server->ready = 0;
}

TEST_F(QueueControl, TheEscapeKeepsTheChipArgumentInTheKernel) {
  ULONG in[12] = {48};
  ULONG out[12] = {};
  // 0x40000 is the "not running" answer that procedure 76 gives directly, here in its encoded
  // form.
  EXPECT_EQ(ulCmmqsEscape(context, 0x600307, 48, in, 48, out), 0x40000u ^ CMMQS_ESCAPE_ENCODE);
  EXPECT_EQ(out[5], 0u);
  EXPECT_EQ(out[0], 48u);
}

}  // namespace

namespace {

TEST_F(QueueControl, FenceWaitsRefuseHandlesThatNameNoList) {
  for (ULONG handle : {0u, 9u}) {
    EXPECT_EQ(ulCmmqsProc83(context, handle, 0, nullptr, 0), 128u) << handle;
    EXPECT_EQ(ulCmmqsProc82(context, handle, 0, nullptr, 0), 128u) << handle;
    EXPECT_EQ(ulCmmqsProc81(context, handle, nullptr, 0), 128u) << handle;
  }
  // Handle 9 is bad as well, so 4096 instead of 128 shows that the context is judged first.
  EXPECT_EQ(ulCmmqsProc83(nullptr, 9, 0, nullptr, 0), 4096u);
  EXPECT_EQ(ulCmmqsProc81(nullptr, 9, nullptr, 0), 4096u);
  ULONG in[4] = {9, 0, 0x1234, 0};
  EXPECT_EQ(ulCmmqsEscape(context, 0x600305, 16, in, 0, nullptr), 128u ^ CMMQS_ESCAPE_ENCODE);
}

}  // namespace

namespace {

TEST_F(QueueControl, EscapeRecordsMayNotClaimMoreThanTheirBuffers) {
  // 112 is a size procedure 76 accepts, so only a check against the 48-byte buffers keeps 28 words
  // from being written into room for 12.
  ULONG in[28] = {112};
  ULONG out[28];
  for (ULONG& w : out) w = 0xEEEEEEEE;
  EXPECT_EQ(ulCmmqsEscape(context, 0x600307, 48, in, 48, out), 4096u ^ CMMQS_ESCAPE_ENCODE);
  EXPECT_EQ(out[12], 0xEEEEEEEEu);  // nothing written past the 48 bytes
  ULONG query[4] = {16, 0, 1, 0};
  ULONG reply[10] = {};
  EXPECT_EQ(ulCmmqsEscape(context, 0x600311, 8, query, 40, reply), 4096u ^ CMMQS_ESCAPE_ENCODE);
  EXPECT_EQ(ulCmmqsEscape(context, 0x600311, 16, query, 0, nullptr), 4096u ^ CMMQS_ESCAPE_ENCODE);
  // Success is status 0, and 0 XOR the code is the code itself. The two calls above fail on a
  // short input and on no output.
  EXPECT_EQ(ulCmmqsEscape(context, 0x600311, 16, query, 40, reply), CMMQS_ESCAPE_ENCODE);
  EXPECT_EQ(reply[0], 40u);
}

}  // namespace

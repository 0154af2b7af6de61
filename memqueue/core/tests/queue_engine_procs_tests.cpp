// Queue-engine procedures: the client count of procedure 13 and the engine reset of procedure 15.
#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_client.h"
#include "cmmqs_client_items.h"
#include "cmmqs_context.h"
#include "cmmqs_packets.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_procedures.h"
#include "cmmqs_resource_providers.h"
#include "cmmqs_ring.h"
#include "cmmqs_wait.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"
#include <string>
#include <vector>

namespace {

// Exercises the procedures that count clients and that reset, link, halt and recover engines,
// against a simulated board. The tests on this fixture need only a device and a context, and its
// ring has no memory. Later tests use QueueServerFixture, whose simulated processor runs the ring,
// so they can check which buffers were really executed. Where a second engine is needed,
// PeerDevice supplies another device and LinkedEngine ties its chip to the first. Many tests write
// server or chip fields directly to reach a state, and put them back before teardown where it
// matters.
class QueueEngineProcs : public DeviceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    context = request.context;
    ASSERT_NE(context, nullptr);
  }
  // The open reply carries only a handle, so the client is looked up in the device's table. The
  // pointer is the table's own object, which lets a test change its flags and kind in place.
  CmmqsClient* OpenClient(ULONG kind) {
    CmmqsOpenClientRequest rq{32, 3u << 8, 0, kind, 0, {}};
    CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
    EXPECT_EQ(ulCmmqsOpenClientOn(context, &rq, &rp, CmmqsCallPath::kernel), CMMQS_OK);
    return static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&device->clientTable->clients, rp.handle));
  }
  CmmqsContext* context = nullptr;
};

TEST_F(QueueEngineProcs, ClientsAreCountedByKindAndKindFiveLeavesOutFlaggedOnes) {
  // The counts are compared with these starting values, so clients that already exist do not
  // disturb the test.
  ULONG base5 = ulCmmqsCountClients(context, 5), base3 = ulCmmqsCountClients(context, 3);
  CmmqsClient* a = OpenClient(5);
  CmmqsClient* b = OpenClient(5);
  OpenClient(3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ulCmmqsCountClients(context, 5), base5 + 2);
  EXPECT_EQ(ulCmmqsCountClients(context, 3), base3 + 1);
  b->flags |= 1;  // flags byte bit 0
  EXPECT_EQ(ulCmmqsCountClients(context, 5), base5 + 1);
  // Client a moves to kind 3 with its flag set and is still counted: one opened as kind 3 plus
  // this one gives base3 + 2.
  a->kind = 3;
  a->flags |= 1;  // counts for any other kind
  EXPECT_EQ(ulCmmqsCountClients(context, 3), base3 + 2);
  EXPECT_EQ(ulCmmqsCountClients(nullptr, 5), 0u);
}

TEST_F(QueueEngineProcs, AResetClearsTheQueuesOnlyWhenHaltedOrForced) {
  CmmqsEngineQueueList* list = &device->chip->engineQueues;
  // cleared() is true for an empty list, so without a queue the checks below would prove nothing.
  ASSERT_NE(list->first, nullptr);
  auto mark = [&] {
    for (CmmqsQueue* q = list->first; q; q = q->next) q->active = q->started = 1;
  };
  // One queue with either mark still set is enough to make this false.
  auto cleared = [&] {
    for (CmmqsQueue* q = list->first; q; q = q->next)
      if (q->active || q->started) return false;
    return true;
  };
  mark();
  EXPECT_EQ(ulCmmqsProc15(device, 0, 0), 0u);
  EXPECT_FALSE(cleared());
  // The same unforced call now clears the queues, so the halted word alone is sufficient.
  device->queueServer->halted = 1;
  ulCmmqsProc15(device, 0, 0);
  EXPECT_TRUE(cleared());
  device->queueServer->halted = 0;
  mark();
  ulCmmqsProc15(device, 1, 0);
  EXPECT_TRUE(cleared());

  // Without the multimedia interface the queues keep their state.
  device->settings.MultiMediaAPISupport = 0;
  mark();
  ulCmmqsProc15(device, 1, 0);
  EXPECT_FALSE(cleared());
  // A zero-filled device must be turned away before its chip or server is used, even with both
  // arguments set.
  CmmqsDevice notADevice{};
  EXPECT_EQ(ulCmmqsProc15(&notADevice, 1, 1), 0u);
}

// A second adapter's device, for the engines a reset reaches over the GPU link.
struct PeerDevice {
  // The request holds pointers to this object's own members, such as the handle, the device slot
  // and the adapter words. The object must therefore stay in place for as long as the device
  // lives.
  bool Create() {
    request.size = sizeof request;
    request.miniportDevice = &handle;
    request.deviceSlot = &device;
    request.memMgrChunkSize = 0x1000;
    request.chipFamilyCode = 90;
    request.chipRevision = 10;
    request.adapterInfo = adapter;
    // Registers are present only when CreateRunning has set them. Otherwise the small local array
    // is passed, so the pointer is never null.
    request.chipArgument = registers ? registers : static_cast<void*>(chipArgument);
    request.externalFlags = &externalFlags;
    return bCmmqsCreateDevice(&request);
  }
  // With the board's registers and a backed Frame Buffer, so that its processor runs the ring.
  bool CreateRunning() {
    // The pool must be backed and the registers taken before Create, which copies the register
    // pointer into the request. A failure at any step returns false, and the destructor cleans up
    // whatever device exists by then.
    if (!miniport.BackPool(CMMQS_POOL_FRAME_BUFFER)) return false;
    registers = miniport.Registers().ChipArgument();
    if (!Create() || !ulCmmqsChipCall(device->chip, kChipStartRing)) return false;
    ulCmmqsChipCall(device->chip, kChipEnableReadPointerWriteBack);
    return true;
  }
  // device stays null if creation never filled the slot. The board and the miniport are members,
  // so they are still alive while this body tears the device down.
  ~PeerDevice() {
    if (!device) return;
    vCmmqsTeardownDevice(device, nullptr);
    device->ops->destroy(device, CMMQS_DESTROY_FREE);
  }
  sim::Board board;
  HANDLE handle = reinterpret_cast<HANDLE>(0x5500);
  // Members are initialised in declaration order, so board and handle have to stand above the
  // miniport built from them.
  sim::Miniport miniport{board, handle};
  CmmqsDevice* device = nullptr;
  ULONG adapter[8] = {};
  ULONG externalFlags = 0;
  BYTE chipArgument[4] = {};
  void* registers = nullptr;
  CmmqsOpenRequest request{};
};

TEST_F(QueueEngineProcs, AResetClearsTheBusyBytesHereAndOnTheLinkedPeer) {
  PeerDevice peer;
  ASSERT_TRUE(peer.CreateRunning());
  auto* link = reinterpret_cast<CmmqsLinkBlock*>(device->linkBlock);
  link->linked = 1;
  // The reset reaches the peer because the link's owner is a device other than the one being
  // reset.
  link->owner = peer.device;
  CmmqsRing* ours = device->chip->ring;
  CmmqsRing* theirs = peer.device->chip->ring;
  ASSERT_TRUE(ours && theirs);
  // A reservation not yet committed on either ring is forgotten by the reset.
  ours->pending = 8;  // this device's ring has no memory here: its reservation as Reserve records it
  // The peer runs a real ring, so its reservation can be made by the proper call.
  ASSERT_NE(pCmmqsRingReserve(theirs, 8), nullptr);
  // Kept to tell a dropped reservation from a submitted one: submitting would move the write
  // index.
  const ULONG theirWrite = theirs->writeBack->writeIndex;
  device->chip->busy = peer.device->chip->busy = 1;
  ulCmmqsProc15(device, 0, 0);  // neither halted nor forced
  EXPECT_EQ(device->chip->busy, 1);
  EXPECT_EQ(peer.device->chip->busy, 1);
  EXPECT_EQ(ours->pending, 8u);
  ulCmmqsProc15(device, 1, 0);
  EXPECT_EQ(device->chip->busy, 0);
  // The reset was called for this device only, so the peer's byte can have been cleared only
  // through the link.
  EXPECT_EQ(peer.device->chip->busy, 0);
  EXPECT_EQ(ours->pending, 0u);
  EXPECT_EQ(theirs->pending, 0u);
  EXPECT_EQ(theirs->writeBack->writeIndex, theirWrite);  // nothing of it reached the processor
  // The device that owns the link has no peer of its own through it.
  device->chip->busy = 1;
  link->owner = device;
  ulCmmqsProc15(device, 1, 0);
  EXPECT_EQ(device->chip->busy, 0);
  *link = CmmqsLinkBlock{};
}

TEST_F(QueueEngineProcs, ReleaseGivesBackBlocksTheEnginesHavePassed) {
  CmmqsMemHandle h{};
  pCmmqsPoolAllocByMask(manager, 1u << CMMQS_POOL_FRAME_BUFFER, 0x1000, {32, 0}, nullptr, &h, false);
  ASSERT_NE(h.block, nullptr);
  // Taken while the block is still allocated, so the block's return shows as exactly 0x1000 more.
  ULONGLONG free = h.heap->freeList.total;
  // The block is given up with stamp 40 but stays out of the free list until the engines have
  // reached that stamp.
  vCmmqsHeapFreeDeferred(h.heap, h.block, 0, 40);
  // Both completed stamps stand at 39, one short of 40, so the release below must return nothing.
  device->chip->completedTimestamps[0] = device->chip->completedTimestamps[1] = 39;
  ulCmmqsProc15(device, 0, 1);
  EXPECT_EQ(h.heap->freeList.total, free);
  device->chip->completedTimestamps[0] = device->chip->completedTimestamps[1] = 40;
  // The third argument asks for the release. At 40 the stamp counts as passed, so equality is
  // enough.
  ulCmmqsProc15(device, 0, 1);
  EXPECT_EQ(h.heap->freeList.total, free + 0x1000);
}

}  // namespace

// --- Engines of the queue server ---------------------------------------------------------

#include "queue_server_fixture.h"

namespace {

using QueueEngines = QueueServerFixture;

// Builds a request of six header words and 16 words per entry: four entries make 70 words, or 280
// bytes. The count in word 5 is passed separately from the number of entries. The default
// emptyEntry matches no index, so nothing is left out.
std::vector<ULONG> AddressRequest(ULONG count, ULONG flags, ULONG entries, ULONG emptyEntry = ~0u) {
  std::vector<ULONG> rq(6 + 16 * entries);
  rq[0] = static_cast<ULONG>(rq.size() * 4);
  rq[1] = flags;
  rq[5] = count;
  for (ULONG i = 0; i < entries; ++i) {
    ULONG* e = rq.data() + 6 + 16 * i;
    // A skipped entry stays all zero, because the vector starts zero-filled.
    if (i == emptyEntry) continue;
    e[0] = 1;
    e[2] = 0x1000 * (i + 1);
    // Each entry gets its own address, so entry 3 carries 0x4000.
    e[14] = e[15] = 0xFFFFFFFF;
  }
  return rq;
}

TEST_F(QueueEngines, TheAddressTableTakesTheModeBitOnlyWhenEveryEntryIsSet) {
  CmmqsEngineAddressTable& t = server->engineAddresses;
  std::vector<ULONG> all = AddressRequest(3, 1u << 25, 4);
  EXPECT_EQ(ulCmmqsProc130(device, all.data()), 1u);
  EXPECT_EQ(t.enable, 1u);
  EXPECT_EQ(t.mode, 1u);
  EXPECT_EQ(t.addresses[3], 0x4000u);
  EXPECT_EQ(t.secondAddresses[0], 0u);  // all ones means none

  // The flags are now 0, so a mode taken from them would fall to 0. It stays 1 because entry 3 is
  // empty, although that entry's address is still overwritten with 0.
  std::vector<ULONG> holed = AddressRequest(3, 0, 4, 3);
  EXPECT_EQ(ulCmmqsProc130(device, holed.data()), 1u);
  EXPECT_EQ(t.mode, 1u);  // left as it was
  EXPECT_EQ(t.addresses[3], 0u);

  // A count of 0 needs only the 24-byte header and turns the table off.
  std::vector<ULONG> off = AddressRequest(0, 0, 0);
  EXPECT_EQ(ulCmmqsProc130(device, off.data()), 1u);
  EXPECT_EQ(t.enable, 0u);
  std::vector<ULONG> shortRequest = AddressRequest(3, 0, 4);
  // The words are all there, but the stated 100 bytes no longer cover four entries, so the request
  // is refused.
  shortRequest[0] = 100;
  EXPECT_EQ(ulCmmqsProc130(device, shortRequest.data()), 0u);
  EXPECT_EQ(ulCmmqsProc130(device, nullptr), 0u);
}

TEST_F(QueueEngines, TheHighPrioritySwitchRefusesASetWordAndUnknownLists) {
  server->highPriorityEnable = 0;
  // The request holds its size, the list handle, a word that must be zero, and the wanted state.
  // With the third word set, the answer is "not now" and the switch keeps its old value.
  ULONG rq[4] = {16, list, 1, 1};
  EXPECT_EQ(ulCmmqsProc102(context, rq), CMMQS_QS_NOT_NOW);
  EXPECT_EQ(server->highPriorityEnable, 0u);
  rq[2] = 0;
  EXPECT_EQ(ulCmmqsProc102(context, rq), CMMQS_QS_DONE);
  rq[1] = list + 5;
  EXPECT_EQ(ulCmmqsProc102(context, rq), CMMQS_QS_BAD_ARGUMENT);
  rq[0] = 8;
  EXPECT_EQ(ulCmmqsProc102(context, rq), CMMQS_QS_BAD_ARGUMENT);
}

TEST_F(QueueEngines, UnlinkingKeepsEngineZeroRunningWithItsQueuesStarted) {
  ULONG start[10] = {40};
  ASSERT_EQ(ulCmmqsProc54(context, start), 1u);
  // The reply carries addresses cut to their low 32 bits, so the expected values are cut the same
  // way.
  EXPECT_EQ(start[1], static_cast<ULONG>(reinterpret_cast<uintptr_t>(server)));
  EXPECT_EQ(start[5], static_cast<ULONG>(reinterpret_cast<uintptr_t>(chip->writeBack)));
  ASSERT_NE(chip->engineQueues.first, nullptr);
  // Active but not started: a started value of 1 afterwards can only come from the unlink.
  for (CmmqsQueue* q = chip->engineQueues.first; q; q = q->next) {
    q->active = 1;
    q->started = 0;
  }
  server->noticeByte |= CMMQS_QSB_SEVERAL_ENGINES;
  // Five header words come first, then room for four descriptors of 16 words. A count of 1 leaves
  // only the primary engine.
  ULONG rq[5 + 16 * 4] = {sizeof rq, 1};
  EXPECT_EQ(ulCmmqsProc53(device, rq), 1u);
  EXPECT_EQ(server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES, 0u);
  for (CmmqsQueue* q = chip->engineQueues.first; q; q = q->next) EXPECT_EQ(q->started, 1u);
  // Engine 0 still takes work.
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;
  EXPECT_EQ(Submit(a, 4), CMMQS_QS_DONE);
  EXPECT_EQ(processor().Executed().size(), 1u);
}

TEST_F(QueueEngines, AnEngineThatCannotBeCreatedEndsTheLinkWithTheEarlierOnesKept) {
  ULONG start[10] = {40};
  ASSERT_EQ(ulCmmqsProc54(context, start), 1u);
  ULONG rq[5 + 16 * 4] = {sizeof rq, 2};
  // The first descriptor, at word 5, names the primary engine and matches. The second, at word 21,
  // names an adapter with no device behind it, so the call fails while slot 0 stays filled.
  server->engineIds[0] = 7;  // the primary engine's adapter id
  rq[5] = 7;
  rq[5 + 16] = 0x4242;  // another adapter
  EXPECT_EQ(ulCmmqsProc53(device, rq), 0u);
  EXPECT_EQ(server->engines[0], chip);
  EXPECT_EQ(server->engines[1], nullptr);
  // Eight bytes claim two descriptors but hold none, so the size check has to refuse before
  // reading them.
  ULONG truncated[2] = {8, 2};
  EXPECT_EQ(ulCmmqsProc53(device, truncated), 0u);
}

TEST_F(QueueEngines, AfterAHaltEveryWaitReturnsAtOnceAndRecoveryResumesWork) {
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;
  // With the processor stalled, the submitted work stays unfinished, and only the halt can end a
  // wait on it.
  processor().Stall(true);
  CmmqsQueueBufferRequest out{};
  ASSERT_EQ(Submit(a, 4, 0, &out), CMMQS_QS_DONE);
  ASSERT_FALSE(bCmmqsTimestampPassed(chip, out.timestamp));
  HaltEngines(server);
  EXPECT_TRUE(server->halted);
  // This stamp is 1000 past the last one issued. A blocking wait on it would not return if the
  // halt did not make every stamp count as passed.
  EXPECT_EQ(ulCmmqsTimestampWait(chip, out.timestamp + 1000, CMMQS_TS_BLOCKING, nullptr), CMMQS_TS_PASSED);
  EXPECT_TRUE(TimestampPassed(chip, out.timestamp + 1000, 0x1000));
  for (CmmqsQueue* q = chip->engineQueues.first; q; q = q->next) EXPECT_FALSE(q->active || q->started);

  // Halted, submissions write nothing and flushes are skipped.
  processor().Stall(false);
  processor().ClearConsumed();
  CmmqsQueueBufferRequest b = Allocate(4096);
  Words(b)[0] = CMMQS_PACKET_FILLER;
  // A halted server still answers "done" although nothing reaches the ring, so the status alone
  // does not show that work was executed.
  ASSERT_EQ(Submit(b, 4), CMMQS_QS_DONE);
  EXPECT_TRUE(processor().Executed().empty());

  RecoverEngines(server, 0);
  EXPECT_FALSE(server->halted);
  // Recovery moves the retired stamp up to the newest one issued, so work lost in the halt counts
  // as finished and nothing waits for it.
  EXPECT_EQ(llCmmqsChipRetiredTimestamp(chip), server->timestamps.counter);
  CmmqsQueueBufferRequest c = Allocate(4096);
  Words(c)[0] = CMMQS_PACKET_FILLER;
  ASSERT_EQ(Submit(c, 4, 0, &out), CMMQS_QS_DONE);
  EXPECT_EQ(processor().Executed().size(), 1u);
  EXPECT_TRUE(bCmmqsTimestampPassed(chip, out.timestamp));
}

// Procedure 17 halts the engines, telling the miniport event 2 when it asked for notices, so a
// wait on work never done returns at once; flags bit 26 keeps the engines running.
TEST_F(QueueEngines, TheExclusiveHaltStopsTheEnginesUnlessTheServerForbidsIt) {
  ULONG start[10] = {40};
  ASSERT_EQ(ulCmmqsProc54(context, start), 1u);  // the server's engine slots filled
  ASSERT_EQ(server->engines[0], chip);
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;
  processor().Stall(true);
  CmmqsQueueBufferRequest out{};
  ASSERT_EQ(Submit(a, 4, 0, &out), CMMQS_QS_DONE);
  server->flags |= 1u << 26;
  // The call returns 0 whether or not it halts, so the halted word has to be checked each time.
  EXPECT_EQ(ulCmmqsHaltEngines(context, 0, 0), 0u);
  EXPECT_FALSE(server->halted);
  server->flags &= ~(1u << 26);
  server->noticeByte |= CMMQS_QSB_NOTIFICATIONS;
  // Earlier notices are dropped so that the halt's own notice must be the only one found.
  miniport.ClearSent();
  EXPECT_EQ(ulCmmqsHaltEngines(context, 0, 0), 0u);
  server->noticeByte &= ~CMMQS_QSB_NOTIFICATIONS;
  EXPECT_TRUE(server->halted);
  const auto sent = miniport.SentWith(sim::EntryCode(156));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].words[2], 2u);
  EXPECT_EQ(ulCmmqsTimestampWait(chip, out.timestamp, CMMQS_TS_BLOCKING, nullptr), CMMQS_TS_PASSED);
  EXPECT_EQ(ulCmmqsHaltEngines(nullptr, 0, 0), 0u);
  processor().Stall(false);
  RecoverEngines(server, 0);
  EXPECT_FALSE(server->halted);
}

TEST_F(QueueEngines, ARecoveryTellsTheDeviceOfEachRestartWhenItAskedForNotices) {
  // Collects the third word of each notice, which holds the event code, in the order sent.
  auto codes = [&] {
    std::vector<ULONG> out;
    for (const sim::SentCall& c : miniport.SentWith(sim::EntryCode(156))) out.push_back(c.words[2]);
    return out;
  };
  HaltEngines(server);
  miniport.ClearSent();
  RecoverEngines(server, 0);
  EXPECT_TRUE(codes().empty());
  server->noticeByte |= CMMQS_QSB_NOTIFICATIONS;
  HaltEngines(server);
  // Cleared after the halt, because the halt sends a notice of its own. What remains is the
  // recovery's sequence 5, 6, 7.
  miniport.ClearSent();
  RecoverEngines(server, 0);
  EXPECT_EQ(codes(), (std::vector<ULONG>{5, 6, 7}));
  EXPECT_FALSE(server->halted);
  // Nothing to recover: nothing told.
  miniport.ClearSent();
  RecoverEngines(server, 0);
  EXPECT_TRUE(codes().empty());
  server->noticeByte &= ~CMMQS_QSB_NOTIFICATIONS;
}

TEST_F(QueueEngines, FenceWaitsOnAListAnswerAtOnceWhileTheServerIsHalted) {
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;
  processor().Stall(true);
  CmmqsQueueBufferRequest out{};
  ASSERT_EQ(Submit(a, 4, 0, &out), CMMQS_QS_DONE);
  // The list's submission state heads with the stamp its waits are for.
  CmmqsQueueList* l = List(list);
  // The 64-bit stamp is stored as two words, low one first, and llCmmqsQueueListHeadStamp joins
  // them again.
  l->submissionState[0] = static_cast<ULONG>(out.timestamp + 1000);
  l->submissionState[1] = static_cast<ULONG>((out.timestamp + 1000) >> 32);
  EXPECT_EQ(llCmmqsQueueListHeadStamp(l), out.timestamp + 1000);
  HaltEngines(server);
  // The stamp lies 1000 ahead and the processor is stalled, so these three calls return only
  // because of the halt.
  EXPECT_EQ(ulCmmqsProc83(context, list, 0, nullptr, 0), 0u);
  EXPECT_EQ(ulCmmqsProc82(context, list, 0, nullptr, 0), 0u);
  EXPECT_EQ(ulCmmqsProc81(context, list, nullptr, 0), 0u);
  // An unknown handle is still refused during a halt, so the list is looked up before the halted
  // answer is given.
  EXPECT_EQ(ulCmmqsProc81(context, list + 1, nullptr, 0), 128u);
  processor().Stall(false);
  RecoverEngines(server, 0);
  // Running again, a stamp the engine has passed needs no wait; a stopped engine is reported.
  l->submissionState[0] = static_cast<ULONG>(out.timestamp);
  l->submissionState[1] = static_cast<ULONG>(out.timestamp >> 32);
  EXPECT_EQ(ulCmmqsProc82(context, list, 0, nullptr, 0), 0u);
  server->ready = 0;
  // The stamp has already passed, as the call above shows, so a stopped engine is reported ahead
  // of the stamp test.
  EXPECT_EQ(ulCmmqsProc82(context, list, 0, nullptr, 0), CMMQS_QS_ENGINE_STOPPED);
  server->ready = 1;
}

TEST_F(QueueEngines, TheThrottleAndTheRingTestsCompareWithTheRetiredStamp) {
  const LONGLONG retired = llCmmqsChipRetiredTimestamp(chip);
  // The limit is inclusive: with a throttle of 3, a stamp 3 ahead of the retired one is allowed
  // and 4 ahead is not.
  EXPECT_TRUE(WithinThrottle(chip, 3, retired + 3));
  EXPECT_FALSE(WithinThrottle(chip, 3, retired + 4));
  EXPECT_TRUE(TimestampPassed(chip, retired, 0x1000));
  EXPECT_FALSE(TimestampPassed(chip, retired + 1, 0x1000));
  // The retired stamp itself passes with 0x1000 as the last argument but not with 0, so the stamp
  // alone does not decide the answer.
  EXPECT_FALSE(TimestampPassed(chip, retired, 0));
}

// Records interface calls as text, so a test can compare their order and arguments in one step.
// The callbacks are plain function pointers without an object, so the record is static. It
// outlives a single test and must be cleared before each use.
struct Announcements {
  static inline std::vector<std::string> calls;
  static void STDCALL Enter(ULONG, ULONG v) { calls.push_back("enter " + std::to_string(v)); }
  static void STDCALL Leave(ULONG, ULONG v) { calls.push_back("leave " + std::to_string(v)); }
  static void STDCALL Engine(ULONG, ULONG primary, ULONG id, const ULONG* r) {
    calls.push_back("engine " + std::to_string(primary) + " " + std::to_string(id) + " " + std::to_string(r[1]));
  }
  // Keeps only whether r[1] is set, while Engine records its value.
  static void STDCALL Drmdma(ULONG, ULONG primary, ULONG id, const ULONG* r) {
    calls.push_back("drmdma " + std::to_string(primary) + " " + std::to_string(id) + " " + std::to_string(r[1] != 0));
  }
};

TEST_F(QueueEngines, EnginesAreAnnouncedOnlyThroughACompleteInterface) {
  CmmqsEngineNotification n{0, &Announcements::Enter, &Announcements::Leave, &Announcements::Engine,
                            &Announcements::Drmdma, 0x55};
  server->engineIds[0] = 9;
  server->notification = &n;
  Announcements::calls.clear();
  // Without a chip the engine is announced with id 0, the form used for an engine that goes. Enter
  // and leave bracket the calls.
  AnnounceEngine(0, server, nullptr);
  EXPECT_EQ(Announcements::calls,
            (std::vector<std::string>{"enter 0", "engine 9 0 1", "drmdma 9 0 1", "leave 0"}));
  Announcements::calls.clear();
  AnnounceEngine(0, server, chip);
  // The drmdma call is made only if the chip has such a queue, so the total is enter, engine and
  // leave, plus one where it exists.
  ASSERT_EQ(Announcements::calls.size(), FindQueue(&chip->engineQueues, CMMQS_QUEUE_DRMDMA) ? 4u : 3u);
  // rfind with position 0 matches only at the start, so this checks the two ids and leaves the
  // last number open.
  EXPECT_EQ(Announcements::calls[1].rfind("engine 9 9 ", 0), 0u);
  // One missing part is enough: with the user word zero, not even enter is called.
  n.user = 0;
  Announcements::calls.clear();
  AnnounceEngine(0, server, chip);
  EXPECT_TRUE(Announcements::calls.empty());
  // n lives on this test's stack, so the server must let go of it before the test returns.
  server->notification = nullptr;
}

TEST_F(QueueEngines, TheExtendedLinkAnnouncesEnginesThatGoWhileEnginesAreSynchronised) {
  CmmqsEngineNotification n{0, &Announcements::Enter, &Announcements::Leave, &Announcements::Engine,
                            &Announcements::Drmdma, 0x55};
  server->engineIds[0] = 9;
  server->notification = &n;
  // The header here has six words, one more than procedure 53 uses, so the descriptors start at
  // words 6 and 22.
  ULONG rq[6 + 16 * 4] = {sizeof rq};
  rq[5] = 2;   // two descriptors from offset 24
  rq[6] = 9;   // the primary engine
  rq[22] = 0;  // no second engine
  Announcements::calls.clear();
  EXPECT_EQ(ulCmmqsProc107(server, rq), 1u);
  EXPECT_TRUE(Announcements::calls.empty());  // nothing synchronised: nothing announced
  // The count of synchronised lists is the gate: the same request was silent a moment ago and now
  // announces the engine.
  server->syncCount = 1;
  EXPECT_EQ(ulCmmqsProc107(server, rq), 1u);
  ASSERT_EQ(Announcements::calls.size(), 4u);
  EXPECT_EQ(Announcements::calls[1].rfind("engine 9 0 ", 0), 0u);
  // The mark follows the count of 2 in the request, even though the second descriptor is empty.
  EXPECT_TRUE(server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES);
  rq[5] = 0;
  EXPECT_EQ(ulCmmqsProc107(server, rq), 1u);
  EXPECT_FALSE(server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES);
  // 20 bytes do not reach the count in word 5, so the request is refused.
  rq[0] = 20;
  EXPECT_EQ(ulCmmqsProc107(server, rq), 0u);
  server->syncCount = 0;
  server->notification = nullptr;
}

TEST_F(QueueEngines, SynchronisedListsShareTheDisplayDriversInterfaceWhileAnyLives) {
  CmmqsEngineNotification n{0, &Announcements::Enter, &Announcements::Leave, &Announcements::Engine,
                            &Announcements::Drmdma, 0x55};
  server->engineIds[0] = 9;
  // Bit 16 in the third word asks for synchronisation. The same bit in the reply tells whether it
  // was granted; refusing it still leaves a usable list.
  const ULONG synchronised[16] = {64, 0, 1 | 16};
  ULONG reply[16] = {};
  // Without an interface the list is made, unsynchronised.
  ASSERT_EQ(ulCmmqsProc87(context, synchronised, reply), CMMQS_QS_DONE);
  EXPECT_EQ(reply[2], 1u | 8);
  EXPECT_EQ(server->syncCount, 0u);
  const ULONG plain = reply[1];

  miniport.SetEngineNotification(&n);
  // The record is emptied so that the single 0x21 call below is known to belong to this request.
  miniport.ClearSent();
  Announcements::calls.clear();
  ASSERT_EQ(ulCmmqsProc87(context, synchronised, reply), CMMQS_QS_DONE);
  EXPECT_EQ(reply[2], 1u | 8 | 16);
  const ULONG first = reply[1];
  std::vector<sim::SentCall> asked = miniport.SentWith(0x21);
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].words.size(), 20u);
  EXPECT_EQ(asked[0].words[1], 9u);  // the primary engine's id
  ASSERT_GE(Announcements::calls.size(), 3u);
  EXPECT_EQ(Announcements::calls[1].rfind("engine 9 9 ", 0), 0u);
  // A second one joins without asking again; the interface goes when the last one does.
  ASSERT_EQ(ulCmmqsProc87(context, synchronised, reply), CMMQS_QS_DONE);
  EXPECT_EQ(server->syncCount, 2u);
  // Still one request in total: the second list uses the interface already held by the server.
  EXPECT_EQ(miniport.SentWith(0x21).size(), 1u);
  Announcements::calls.clear();
  // The count drops from 2 to 1, so nothing is announced yet. The next call takes it to 0, which
  // announces the engine with id 0 and drops the interface pointer.
  EXPECT_EQ(ulCmmqsProc84(context, first), CMMQS_QS_DONE);
  EXPECT_TRUE(Announcements::calls.empty());
  EXPECT_EQ(ulCmmqsProc84(context, reply[1]), CMMQS_QS_DONE);
  EXPECT_EQ(Announcements::calls, (std::vector<std::string>{"enter 0", "engine 9 0 1", "drmdma 9 0 1", "leave 0"}));
  EXPECT_EQ(server->syncCount, 0u);
  EXPECT_EQ(server->notification, nullptr);

  // An interface lacking its user word, or a halted server, grants nothing.
  n.user = 0;
  ASSERT_EQ(ulCmmqsProc87(context, synchronised, reply), CMMQS_QS_DONE);
  EXPECT_EQ(reply[2], 1u | 8);
  n.user = 0x55;
  server->halted = 1;
  miniport.ClearSent();
  ASSERT_EQ(ulCmmqsProc87(context, synchronised, reply), CMMQS_QS_DONE);
  EXPECT_EQ(reply[2], 1u | 8);
  // A halted server does not even ask for the interface.
  EXPECT_TRUE(miniport.SentWith(0x21).empty());
  server->halted = 0;
  EXPECT_EQ(server->syncCount, 0u);
  EXPECT_EQ(ulCmmqsProc84(context, plain), CMMQS_QS_DONE);
  miniport.SetEngineNotification(nullptr);
}

// Links another device's chip as engine 1 for a test; unlinked again before that device goes.
struct LinkedEngine {
  // Fills the primary chip's table with itself at 0 and the other chip at 1. With several set, the
  // server also learns of the engine and masks can select it; without it, only the chip-to-chip
  // link exists.
  LinkedEngine(CmmqsQueueServer* s, CmmqsChip* p, CmmqsChip* e, bool several) : server(s), primary(p) {
    primary->linked[0] = primary;
    primary->linked[1] = e;
    if (several) {
      server->engines[1] = e;
      server->noticeByte |= CMMQS_QSB_SEVERAL_ENGINES;
    }
  }
  // Undoes both forms of the link whichever was made, and also resets holdWord, which a test may
  // have set.
  ~LinkedEngine() {
    server->noticeByte &= ~CMMQS_QSB_SEVERAL_ENGINES;
    server->engines[1] = nullptr;
    server->holdWord = 0;
    std::memset(primary->linked, 0, sizeof primary->linked);
  }
  CmmqsQueueServer* server;
  CmmqsChip* primary;
};

TEST_F(QueueEngines, OnSeveralEnginesABufferRunsOnThoseItsMaskSelects) {
  PeerDevice other;
  ASSERT_TRUE(other.CreateRunning());
  CmmqsChip* second = other.device->chip;
  // Declared after the peer device and so destroyed before it, which means the server never keeps
  // a pointer to a chip that is gone.
  LinkedEngine linked(server, chip, second, true);
  sim::RingProcessor& secondRing = other.miniport.Processor();
  secondRing.ClearConsumed();
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;
  // Mask bit 0 selects the primary engine and bit 1 the second, so 3 runs the buffer on both. Mask
  // 8 names an engine that is not there and 0 names none; both are refused with nothing executed.
  struct Case {
    ULONG mask;
    ULONG status;
    size_t first, second;
  } cases[] = {{1, CMMQS_QS_DONE, 1, 0}, {2, CMMQS_QS_DONE, 0, 1}, {3, CMMQS_QS_DONE, 1, 1},
               {8, CMMQS_QS_BAD_ARGUMENT, 0, 0}, {0, CMMQS_QS_BAD_ARGUMENT, 0, 0}};
  for (const Case& c : cases) {
    processor().ClearConsumed();
    secondRing.ClearConsumed();
    // The keep flag leaves the buffer allocated after each submission, so one buffer serves all
    // five cases.
    CmmqsQueueBufferRequest rq = Request(4, CMMQS_QBF_KEEP, a.bufferOut);
    rq.engineMask = c.mask;
    EXPECT_EQ(ulCmmqsSubmitQueueBuffer(context, &rq), c.status) << c.mask;
    EXPECT_EQ(processor().Executed().size(), c.first) << c.mask;
    ASSERT_EQ(secondRing.Executed().size(), c.second) << c.mask;
    if (c.second) {
      EXPECT_EQ(secondRing.Executed()[0].gpuAddress, a.gpuAddress);
    }
    // Every engine gets the stamp, whichever engines ran the buffer.
    if (c.status == CMMQS_QS_DONE) {
      EXPECT_TRUE(bCmmqsTimestampPassed(chip, rq.timestamp)) << c.mask;
      EXPECT_TRUE(bCmmqsTimestampPassed(second, rq.timestamp)) << c.mask;
    }
  }
  EXPECT_EQ(Held(list), 1u);

  // A buffer goes back to the heap only once every engine has passed its stamp.
  CmmqsQueueBufferRequest fr = Request(4, 0, a.bufferOut);
  ASSERT_EQ(ulCmmqsFreeQueueBuffer(context, &fr), CMMQS_QS_DONE);
  // Takes the whole heap, so the next allocation can succeed only when this buffer has come back.
  CmmqsQueueBufferRequest whole = Allocate(heapBytes);
  secondRing.Stall(true);
  CmmqsQueueBufferRequest out = Request(4, 0, whole.bufferOut);
  // Only the stalled second engine runs the buffer. The primary passes the stamp at once, which is
  // not enough to free the memory.
  out.engineMask = 2;
  ASSERT_EQ(ulCmmqsSubmitQueueBuffer(context, &out), CMMQS_QS_DONE);
  EXPECT_TRUE(bCmmqsTimestampPassed(chip, out.timestamp));
  EXPECT_FALSE(bCmmqsTimestampPassed(second, out.timestamp));
  server->holdWord = 1;  // no waiting for heap space
  CmmqsQueueBufferRequest again = Request(heapBytes);
  EXPECT_EQ(ulCmmqsAllocQueueBuffer(context, &again), CMMQS_QS_NO_BLOCK);
  secondRing.Stall(false);
  // Works off the backlog, so the second engine passes the stamp and the buffer can be reused.
  secondRing.Run();
  again = Request(heapBytes);
  ASSERT_EQ(ulCmmqsAllocQueueBuffer(context, &again), CMMQS_QS_DONE);
  EXPECT_EQ(again.timestamp, out.timestamp);  // what every engine has passed
}

TEST_F(QueueEngines, ResourceIdsComeFromThePrimaryEnginesProviderAndKeepTheOthersInStep) {
  PeerDevice other;
  ASSERT_TRUE(other.Create());
  CmmqsChip* second = other.device->chip;
  // False: the ids have to reach the second chip through the primary's link table, not through the
  // server's engine slots.
  LinkedEngine linked(server, chip, second, false);
  // The providers differ in size on purpose: ids 100 and 101 here, 100 to 103 on the second chip.
  // The primary's runs out first.
  CmmqsResourceProvider* mine = pCmmqsAddIdProvider(chip, 3, 100, 2);
  CmmqsResourceProvider* theirs = pCmmqsAddIdProvider(second, 3, 100, 4);
  ASSERT_TRUE(mine && theirs);
  ASSERT_NE(pCmmqsAddIdProvider(second, 6, 0, 1), nullptr);
  // 65 ids are more than a provider takes, so none is made.
  EXPECT_EQ(pCmmqsAddIdProvider(chip, 4, 0, 65), nullptr);
  EXPECT_TRUE(ProviderExists(server, 3));
  EXPECT_FALSE(ProviderExists(server, 6));  // only the primary engine's providers count

  EXPECT_EQ(ProviderAllocate(server, 3, 7), 100);
  EXPECT_EQ(ProviderAllocate(server, 3, 8), 101);
  EXPECT_EQ(ProviderAllocate(server, 3, 8), -1);  // the primary engine's answer
  // The third request failed on the primary but was still carried out on the second chip: 100, 101
  // and 102 are taken there, leaving one of four.
  EXPECT_EQ(ulCmmqsProviderFreeIds(theirs), 1u);  // 102 went to owner 8 there
  EXPECT_EQ(ProviderAllocate(server, 5, 7), -1);
  // Another owner's id stays; the owner's own goes on every engine.
  ProviderFree(server, 3, 100, 8);
  EXPECT_EQ(ulCmmqsFreeProviderIds(server, 3), 0u);
  ProviderFree(server, 3, 101, 8);
  EXPECT_EQ(ulCmmqsFreeProviderIds(server, 3), 1u);
  // Releases whatever owner 7 holds on each chip, here id 100. The primary is back to 2 free ids,
  // while the second chip still has 102 out to owner 8.
  ProvidersRelease(server, 7);
  EXPECT_EQ(ulCmmqsFreeProviderIds(server, 3), 2u);
  EXPECT_EQ(ulCmmqsProviderFreeIds(theirs), 3u);
  ProvidersRelease(server, 8);
  EXPECT_EQ(ulCmmqsProviderFreeIds(theirs), 4u);
}

TEST_F(QueueEngines, ListWideMarksFollowTheServerFlags) {
  CmmqsQueueList* l = List(list);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(ulCmmqsProc55(context), 0u);
  EXPECT_TRUE(l->stateFlags & (1u << 2));
  EXPECT_EQ(ulCmmqsProc100(context), 0u);
  EXPECT_TRUE(l->stateFlags & (1u << 13));
  l->stateFlags &= ~((1u << 2) | (1u << 13));
  // With these two notice bits set, neither procedure marks the list, which is why both marks were
  // cleared just above.
  server->noticeByte |= (1u << 4) | (1u << 6);
  ulCmmqsProc55(context);
  ulCmmqsProc100(context);
  EXPECT_EQ(l->stateFlags & ((1u << 2) | (1u << 13)), 0u);

  // A pending view check is reported once to a submission that asks for it, then cleared.
  ulCmmqsProc55(context);
  server->noticeByte &= ~((1u << 4) | (1u << 6));
  // Sets the view-check mark again, now that the notice bits no longer prevent it.
  ulCmmqsProc55(context);
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;
  CmmqsQueueBufferRequest asks = Request(4, CMMQS_QBF_KEEP | (1u << 21), a.bufferOut);
  // Status 5 reports the pending check instead of running the buffer, so the caller has to submit
  // again.
  EXPECT_EQ(ulCmmqsSubmitQueueBuffer(context, &asks), 5u);
  EXPECT_TRUE(processor().Executed().empty());
  CmmqsQueueBufferRequest plain = Request(4, CMMQS_QBF_KEEP, a.bufferOut);
  EXPECT_EQ(ulCmmqsSubmitQueueBuffer(context, &plain), CMMQS_QS_DONE);
  EXPECT_EQ(l->stateFlags & (1u << 2), 0u);
  EXPECT_EQ(ulCmmqsSubmitQueueBuffer(context, &asks), CMMQS_QS_DONE);
  // The plain submission and the repeated asking one were executed; the first asking one never
  // was.
  EXPECT_EQ(processor().Executed().size(), 2u);

  // An argument of 1 copies the pinned value into the submission state, and 0 clears it again.
  server->pinnedSubmission = 0xABC;
  ulCmmqsProc52(context, 1);
  EXPECT_EQ(server->submissionState[0], 0xABCu);
  ulCmmqsProc52(context, 0);
  EXPECT_EQ(server->submissionState[0], 0u);
}

// The display driver's own packets through the primary engine's ring: reserve, submit, forget.
TEST_F(QueueEngines, TheRingProceduresSubmitOnlyWhatWasReserved) {
  const ULONGLONG gpu = 0x123000;
  CmmqsRing* ring = chip->ring;
  const ULONG before = ring->writeBack->writeIndex;
  ULONG* at = nullptr;
  // Set by hand to show that a reservation swaps the "done" mark for the plain deferred one.
  chip->state |= CMMQS_CHIP_DEFERRED_DONE;
  ASSERT_NE(ulCmmqsProc56(server, 8, &at), 0u);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(chip->state & (CMMQS_CHIP_DEFERRED | CMMQS_CHIP_DEFERRED_DONE), CMMQS_CHIP_DEFERRED);
  chip->state &= ~CMMQS_CHIP_DEFERRED;
  // An end past the reservation is refused and the reservation forgotten.
  EXPECT_EQ(ulCmmqsProc60(server, at + 9), CMMQS_QS_BAD_ARGUMENT);
  // at + 9 was one dword past the eight reserved. A refused end also cancels the reservation, so a
  // caller must reserve again before trying once more.
  EXPECT_EQ(ring->pending, 0u);
  EXPECT_EQ(ulCmmqsProc60(server, at + ring->sizeDwords * 4), CMMQS_QS_BAD_ARGUMENT);
  // Neither refused submission moved the write index, so the processor saw nothing.
  EXPECT_EQ(ring->writeBack->writeIndex, before);

  ASSERT_NE(ulCmmqsProc56(server, 8, &at), 0u);
  // The packet writer returns the position after its last word, which is the end that procedure 60
  // expects.
  ULONG* end = pCmmqsWriteIndirectBufferPacket(at, gpu, 16);
  // Set so that its clearing shows: after packets submitted this way, the chip no longer remembers
  // a last queue list.
  chip->lastQueueList = List(list);
  EXPECT_EQ(ulCmmqsProc60(server, end), 0u);
  EXPECT_EQ(chip->lastQueueList, nullptr);
  processor().Run();
  ASSERT_EQ(processor().Executed().size(), 1u);
  EXPECT_EQ(processor().Executed()[0].gpuAddress, gpu);

  // A forgotten reservation leaves nothing to submit.
  ASSERT_NE(ulCmmqsProc56(server, 8, &at), 0u);
  EXPECT_EQ(ulCmmqsProc59(server), 0u);
  EXPECT_EQ(ring->pending, 0u);
  // The end lies inside the old range, but the reservation is gone, so it is refused.
  EXPECT_EQ(ulCmmqsProc60(server, at + 4), CMMQS_QS_BAD_ARGUMENT);
  // Nothing, the full size of the ring and the largest count are all refused. The pointer is set
  // to null, so an address from an earlier call cannot be used by mistake.
  for (ULONG bad : {0u, ring->sizeDwords, 0xFFFFFFFFu}) {
    EXPECT_EQ(ulCmmqsProc56(server, bad, &at), 0u) << bad;
    EXPECT_EQ(at, nullptr);
    EXPECT_EQ(ring->pending, 0u);
  }
  EXPECT_EQ(ulCmmqsProc56(nullptr, 8, &at), 0u);
  EXPECT_EQ(ulCmmqsProc60(nullptr, at), CMMQS_QS_BAD_ARGUMENT);
}

}  // namespace

namespace {

TEST_F(QueueEngines, EngineOperationsByFlagsReachTheRingOnlyWhileTheEngineRuns) {
  const struct {
    ULONG flags;
    bool ringWritten;
  } cases[] = {{0, false}, {1u << 0, true}, {1u << 1, true}, {1u << 2, true}, {1u << 0 | 1u << 2, true}};
  for (const auto& c : cases) {
    processor().ClearConsumed();
    // Only the low byte takes part: flags 5 arrive as 0x305 and come back as 5.
    EXPECT_EQ(ulCmmqsProc63(context, c.flags | 0x300), c.flags) << c.flags;
    EXPECT_EQ(!processor().Consumed().empty(), c.ringWritten) << c.flags;
    // An empty error text means the simulated processor could read every packet it was given.
    EXPECT_EQ(processor().Error(), "") << c.flags;
  }
  // A halted server, a stopped engine and no context: the flags byte, nothing written.
  processor().ClearConsumed();
  server->halted = 1;
  // The byte is returned even when nothing is done, so the result does not show whether the ring
  // was written.
  EXPECT_EQ(ulCmmqsProc63(context, 0x1FF), 0xFFu);
  server->halted = 0;
  server->ready = 0;
  EXPECT_EQ(ulCmmqsProc63(context, 3), 3u);
  server->ready = 1;
  EXPECT_EQ(ulCmmqsProc63(nullptr, 3), 3u);
  EXPECT_TRUE(processor().Consumed().empty());
}

}  // namespace

namespace {

TEST_F(QueueEngines, ARecoveryForADisplayRebindsItsSurfaceOnEveryEngine) {
  // The surface is found by way of the display: the index, the current context of that display,
  // then the surface handle in its values[2].
  context->displayIndex = 1;
  ulCmmqsMakeContextCurrent(device, context);
  const ULONG handle = Alloc(OpenClient(context, true));
  CmmqsSurface* s = Surface(handle);
  ASSERT_NE(s, nullptr);
  context->values[2] = handle;

  // The server is not halted anywhere in this test, so rebinding depends on the display argument
  // and not on there being a halt to recover from.
  RecoverEngines(server, 0);  // no display named
  EXPECT_EQ(chip->reboundSurface, nullptr);
  RecoverEngines(server, 2);  // display 2 has no current context
  EXPECT_EQ(chip->reboundSurface, nullptr);
  s->flags |= 1u << 3;  // the surface keeps its binding
  RecoverEngines(server, 1);
  EXPECT_EQ(chip->reboundSurface, nullptr);

  s->flags &= ~(1u << 3);
  RecoverEngines(server, 1);
  EXPECT_EQ(chip->reboundSurface, s);
  // The chip also remembers the display index along with the surface.
  EXPECT_EQ(chip->reboundIndex, 1u);
  EXPECT_FALSE(server->halted);
}

}  // namespace

namespace {

// Procedures 62 and 109: the throttle word's GPU address, only for selector 16 and write-back
// memory the GPU can write.
TEST_F(QueueEngines, TheThrottleWordAddressNeedsSelector16AndUsableWriteBackMemory) {
  ASSERT_NE(chip->writeBackBlock.block, nullptr);
  // The throttle word lies 16 bytes into the write-back block.
  const ULONGLONG expected = chip->writeBackGpuAddress + 16;
  ULONG reply[4] = {16, 0, 0xAAAAAAAA, 0xBBBBBBBB};
  // Procedure 62 returns only the low 32 bits of the address. Procedure 109 delivers both halves
  // in the reply.
  EXPECT_EQ(ulCmmqsProc62(context, 16), static_cast<ULONG>(expected));
  EXPECT_EQ(ulCmmqsProc109(context, 16, reply), 0u);
  EXPECT_EQ(reply[2], static_cast<ULONG>(expected));
  EXPECT_EQ(reply[3], static_cast<ULONG>(expected >> 32));

  // The sevens show that a refused call leaves the caller's reply alone.
  ULONG untouched[4] = {16, 0, 7, 7};
  EXPECT_EQ(ulCmmqsProc62(context, 32), 0u);
  EXPECT_EQ(ulCmmqsProc109(context, 32, untouched), 1u);
  EXPECT_EQ(ulCmmqsProc109(context, 16, nullptr), 1u);
  EXPECT_EQ(ulCmmqsProc62(nullptr, 16), 0u);
  const ULONG kind = chip->writeBackPlacementKind;
  // The block and its address are unchanged; the placement kind alone makes both procedures
  // refuse. It is put back at the end so that teardown sees the true kind.
  chip->writeBackPlacementKind = 3;
  EXPECT_EQ(ulCmmqsProc62(context, 16), 0u);
  EXPECT_EQ(ulCmmqsProc109(context, 16, untouched), 1u);
  EXPECT_EQ(untouched[2], 7u);
  chip->writeBackPlacementKind = kind;
}

// Procedure 66 waits on the chip's display status: a status that never comes is a time-out.
TEST_F(QueueEngines, TheDisplayStatusWaitReachesTheChip) {
  // Switched on before the waits, since the second one can end only by running out of time.
  EngTestSetVirtualTime(true);
  miniport.Registers().Set(0x6880, 0);  // bit 0 clear: the status reads true
  const ULONG before = chip->hangReports;
  // The awaited status is already there, so the call returns without a hang report.
  EXPECT_EQ(ulCmmqsProc66(context, 1), 0u);
  EXPECT_EQ(chip->hangReports, before);
  EXPECT_EQ(ulCmmqsProc66(context, 0), 0u);
  // Both waits return 0, so the rise in hang reports is the only sign that the second one timed
  // out.
  EXPECT_GT(chip->hangReports, before);
}

}  // namespace

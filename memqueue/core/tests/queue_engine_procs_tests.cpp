// Queue-engine procedures: the client count of procedure 13 and the engine reset of procedure 15.
#include "cmmqs_chip.h"
#include "cmmqs_client.h"
#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_procedures.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

class QueueEngineProcs : public DeviceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    context = request.context;
    ASSERT_NE(context, nullptr);
  }
  CmmqsClient* OpenClient(ULONG kind) {
    CmmqsOpenClientRequest rq{32, 3u << 8, 0, kind, 0, {}};
    CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
    EXPECT_EQ(ulCmmqsOpenClientOn(context, &rq, &rp, CmmqsCallPath::kernel), CMMQS_OK);
    return static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&device->clientTable->clients, rp.handle));
  }
  CmmqsContext* context = nullptr;
};

TEST_F(QueueEngineProcs, ClientsAreCountedByKindAndKindFiveLeavesOutFlaggedOnes) {
  ULONG base5 = ulCmmqsCountClients(context, 5), base3 = ulCmmqsCountClients(context, 3);
  CmmqsClient* a = OpenClient(5);
  CmmqsClient* b = OpenClient(5);
  OpenClient(3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ulCmmqsCountClients(context, 5), base5 + 2);
  EXPECT_EQ(ulCmmqsCountClients(context, 3), base3 + 1);
  b->flags |= 1;  // flags byte bit 0
  EXPECT_EQ(ulCmmqsCountClients(context, 5), base5 + 1);
  a->kind = 3;
  a->flags |= 1;  // counts for any other kind
  EXPECT_EQ(ulCmmqsCountClients(context, 3), base3 + 2);
  EXPECT_EQ(ulCmmqsCountClients(nullptr, 5), 0u);
}

TEST_F(QueueEngineProcs, AResetClearsTheQueuesOnlyWhenHaltedOrForced) {
  CmmqsEngineQueueList* list = &device->chip->engineQueues;
  ASSERT_NE(list->first, nullptr);
  auto mark = [&] {
    for (CmmqsQueue* q = list->first; q; q = q->next) q->active = q->started = 1;
  };
  auto cleared = [&] {
    for (CmmqsQueue* q = list->first; q; q = q->next)
      if (q->active || q->started) return false;
    return true;
  };
  mark();
  EXPECT_EQ(ulCmmqsProc15(device, 0, 0), 0u);
  EXPECT_FALSE(cleared());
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
  CmmqsDevice notADevice{};
  EXPECT_EQ(ulCmmqsProc15(&notADevice, 1, 1), 0u);
}

TEST_F(QueueEngineProcs, ReleaseGivesBackBlocksTheEnginesHavePassed) {
  CmmqsMemHandle h{};
  pCmmqsPoolAllocByMask(manager, 1u << CMMQS_POOL_FRAME_BUFFER, 0x1000, {32, 0}, nullptr, &h, false);
  ASSERT_NE(h.block, nullptr);
  ULONGLONG free = h.heap->freeList.total;
  vCmmqsHeapFreeDeferred(h.heap, h.block, 0, 40);
  device->chip->completedTimestamps[0] = device->chip->completedTimestamps[1] = 39;
  ulCmmqsProc15(device, 0, 1);
  EXPECT_EQ(h.heap->freeList.total, free);
  device->chip->completedTimestamps[0] = device->chip->completedTimestamps[1] = 40;
  ulCmmqsProc15(device, 0, 1);
  EXPECT_EQ(h.heap->freeList.total, free + 0x1000);
}

}  // namespace

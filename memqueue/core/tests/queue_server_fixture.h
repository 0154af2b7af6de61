// A started queue server on a board whose command processor consumes the ring: a context, the
// command-buffer heap of `heapBytes` and one queue list of the context.
#pragma once
#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_client.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_procedures.h"
#include "cmmqs_queue_server.h"
#include "cmmqs_ring.h"
#include "cmmqs_surface_manager.h"
#include "cmmqs_surface_ops.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

// Brings a device up to the point where queue buffers can be allocated and submitted. SetUp opens
// the context, starts the ring, gives the server its command heap, starts it and obtains `list`;
// the helpers below build on that state. A buffer goes through Allocate, is filled through Words
// and is handed over by Submit, while Pending and Held show what the server and the list still
// hold.
class QueueServerFixture : public DeviceFixture {
 protected:
  void SetUp() override {
    // The pool's backing and the chip argument have to be in place before Create() builds the
    // device that the later steps read.
    ASSERT_NE(miniport.BackPool(CMMQS_POOL_FRAME_BUFFER), 0u);
    chipArgumentRecord = miniport.Registers().ChipArgument();
    // A fatal assertion inside Create() only leaves Create(); the wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    // Copied out because `request` is a shared member: a test that opens a second context through
    // it overwrites the field.
    context = request.context;
    chip = device->chip;
    ASSERT_TRUE(ulCmmqsChipCall(chip, kChipStartRing));
    // The result is not checked here, unlike that of the ring start, so setup continues whatever
    // it answers.
    ulCmmqsChipCall(chip, kChipEnableReadPointerWriteBack);
    server = device->queueServer;
    ASSERT_TRUE(bCmmqsQueueServerSetUpCommandHeap(server, heapBytes));
    ASSERT_TRUE(bCmmqsStartServer(server));
    ASSERT_EQ(ulCmmqsProc77(context, &list, 1), CMMQS_QS_DONE);
    // Forgets what the processor consumed during setup, so a test sees only the work it causes
    // itself.
    processor().ClearConsumed();
  }
  void TearDown() override {
    EngTestClearDebugLines();
    DeviceFixture::TearDown();
  }

  static ULONG STDCALL QuietEscape(ULONG, ULONG, void*, ULONG, void*) { return 0; }
  // A kernel client of the context (the context's own client with `own`) and a surface of it.
  ULONG OpenClient(CmmqsContext* on, bool own = false) {
    // The callback is kept in a ULONG word, so its address must fit in one.
    on->values[CMMQS_CTX_ESCAPE] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(&QuietEscape));
    CmmqsOpenClientRequest rq{32, 0x100, 0, 0, 0, {}};
    CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
    EXPECT_EQ(ulCmmqsOpenClientOn(on, &rq, &rp, CmmqsCallPath::kernel), CMMQS_OK);
    if (own) on->values[CMMQS_CTX_CLIENT] = rp.handle;
    return rp.handle;
  }
  ULONG Alloc(ULONG client) {
    CmmqsAllocSurfaceRequest rq{};
    rq.size = sizeof rq;
    rq.flags = 0x101;
    rq.client = client;
    rq.format = 6;
    rq.width = 64;
    rq.height = 16;
    CmmqsSurfaceDescription d{};
    d.size = sizeof d;
    EXPECT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &d, CmmqsCallPath::kernel), CMMQS_OK);
    return d.handle;
  }
  CmmqsSurface* Surface(ULONG handle) {
    return static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&device->surfaceManager->surfaces, handle));
  }

  sim::RingProcessor& processor() { return miniport.Processor(); }
  CmmqsQueueList* List(ULONG handle) { return pCmmqsFindQueueList(server, context, handle); }
  CmmqsQueueBufferRequest Request(ULONG bytes, ULONG flags = 0, ULONG buffer = 0) {
    CmmqsQueueBufferRequest rq{};
    rq.size = sizeof rq;
    rq.flags = flags;
    rq.queue = list;
    rq.buffer = buffer;
    rq.bytes = bytes;
    return rq;
  }
  // A buffer of `bytes` on the list; its request as the allocation answered it.
  CmmqsQueueBufferRequest Allocate(ULONG bytes) {
    CmmqsQueueBufferRequest rq = Request(bytes);
    EXPECT_EQ(ulCmmqsAllocQueueBuffer(context, &rq), CMMQS_QS_DONE);
    return rq;
  }
  ULONG* Words(const CmmqsQueueBufferRequest& allocated) {
    return reinterpret_cast<ULONG*>(static_cast<uintptr_t>(allocated.cpuAddress));
  }
  // Writes `dwords` NOP-free register writes into the buffer and submits them.
  ULONG Submit(const CmmqsQueueBufferRequest& allocated, ULONG bytes, ULONG flags = 0,
               CmmqsQueueBufferRequest* out = nullptr) {
    // The buffer is named by the handle the allocation answered in `bufferOut`. Its words are not
    // touched here: the caller fills them through Words first.
    CmmqsQueueBufferRequest rq = Request(bytes, flags, allocated.bufferOut);
    ULONG status = ulCmmqsSubmitQueueBuffer(context, &rq);
    if (out) *out = rq;
    return status;
  }
  ULONGLONG Pending() const { return server->commandBuffers->pendingList.total; }
  ULONG Held(ULONG handle) {
    ULONG n = 0;
    // The list must exist, since the lookup result is used unchecked. Each slot that has a block
    // adds 1.
    for (const CmmqsQueueBufferSlot& s : List(handle)->slots) n += s.block != nullptr;
    return n;
  }

  // SetUp reads this, so a derived fixture has to change it before SetUp runs.
  ULONG heapBytes = 0x40000;
  CmmqsContext* context = nullptr;
  CmmqsChip* chip = nullptr;
  CmmqsQueueServer* server = nullptr;
  ULONG list = 0;
};

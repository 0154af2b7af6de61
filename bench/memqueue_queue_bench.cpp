// Queue command buffers on the simulated board: allocate a 4 KB buffer on one queue list, write a
// filler, submit it and let the next allocation retire it (the board's command processor runs
// each submission at once), beside BM_PlainHeapAllocFree, a plain allocate and free of a 4 KB
// block of the same command-buffer heap. After the table the queue cycle's rate is printed as a
// ratio to the plain one, both from this run.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_procedures.h"
#include "cmmqs_queue_server.h"
#include "cmmqs_ring.h"
#include "ratio_reporter.h"
#include "sim/miniport.h"

namespace {

struct Board {
  Board() {
    miniport.BackPool(CMMQS_POOL_FRAME_BUFFER);
    request.size = sizeof request;
    request.miniportDevice = &handle;
    request.deviceSlot = &device;
    request.memMgrChunkSize = 0x1000;
    request.chipFamilyCode = 90;
    request.chipRevision = 10;
    request.adapterInfo = adapter;
    request.chipArgument = miniport.Registers().ChipArgument();
    request.externalFlags = &externalFlags;
    if (!bCmmqsCreateDevice(&request) || !ulCmmqsOpenContext(&request)) return;
    context = request.context;
    CmmqsChip* chip = device->chip;
    ulCmmqsChipCall(chip, kChipStartRing);
    ulCmmqsChipCall(chip, kChipEnableReadPointerWriteBack);
    server = device->queueServer;
    ready = bCmmqsQueueServerSetUpCommandHeap(server, 0x100000) && bCmmqsStartServer(server) &&
            ulCmmqsProc77(context, &list, 1) == CMMQS_QS_DONE;
  }
  ~Board() {
    if (!device) return;
    vCmmqsTeardownDevice(device, nullptr);
    device->ops->destroy(device, CMMQS_DESTROY_FREE);
  }

  sim::Board board;
  HANDLE handle = reinterpret_cast<HANDLE>(0x5401);
  sim::Miniport miniport{board, handle};
  CmmqsDevice* device = nullptr;
  ULONG adapter[8] = {};
  ULONG externalFlags = 0;
  CmmqsOpenRequest request{};
  CmmqsContext* context = nullptr;
  CmmqsQueueServer* server = nullptr;
  ULONG list = 0;
  bool ready = false;
};

void BM_QueueBufferCycle(benchmark::State& state) {
  Board b;
  if (!b.ready) {
    state.SkipWithError("no queue server");
    return;
  }
  for (auto _ : state) {
    CmmqsQueueBufferRequest rq{};
    rq.size = sizeof rq;
    rq.queue = b.list;
    rq.bytes = 4096;
    if (ulCmmqsAllocQueueBuffer(b.context, &rq) != CMMQS_QS_DONE) {
      state.SkipWithError("allocation failed");
      return;
    }
    *reinterpret_cast<ULONG*>(static_cast<uintptr_t>(rq.cpuAddress)) = CMMQS_PACKET_FILLER;
    CmmqsQueueBufferRequest submit{};
    submit.size = sizeof submit;
    submit.queue = b.list;
    submit.buffer = rq.bufferOut;
    submit.bytes = 4;
    if (ulCmmqsSubmitQueueBuffer(b.context, &submit) != CMMQS_QS_DONE) {
      state.SkipWithError("submission failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueBufferCycle);

void BM_PlainHeapAllocFree(benchmark::State& state) {
  Board b;
  if (!b.ready) {
    state.SkipWithError("no queue server");
    return;
  }
  CmmqsHeap* heap = b.server->commandBuffers;
  for (auto _ : state) {
    CmmqsMemHandle h{heap, pCmmqsHeapAlloc(false, heap, 0, 4096, CmmqsAlignment{4096, 0}, nullptr)};
    if (!h.block) {
      state.SkipWithError("allocation failed");
      return;
    }
    vCmmqsHeapFreeBlock(&h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainHeapAllocFree);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double plain = reporter.rates["BM_PlainHeapAllocFree"];
  std::printf("\nrate of allocate-submit-retire / rate of a plain heap allocate and free (4 KB, this run)\n");
  std::printf("%-28s %8.3f\n", "queue buffer cycle", plain > 0 ? reporter.rates["BM_QueueBufferCycle"] / plain : 0.0);
  benchmark::Shutdown();
  return 0;
}

// DrawPrimitives2 worker threads: the worker count and kinds, the pre-scan's split decision, the hand-off
// of a tail to a real worker thread (started and closed through the miniport stand-in) and its finish.
#include <atomic>
#include <future>
#include <thread>

#include "core/cpu.h"
#include "d3d_fixture.h"
#include "dp2_private.h"
#include "sim/board.h"
#include "sim/miniport.h"
#include "sim/miniport_threads.h"
#include "worker_job.h"

namespace d3dtest {
namespace {

// Commands start 16 bytes into the buffer, so a call that ignored dwCommandOffset would parse
// zeros first.
constexpr ULONG kCommandOffset = 16;
constexpr ULONG kTypeTriangles = 4;

struct Drawn {
  ULONG start;
  bool onWorker;
};
// The draw callback has no user pointer, so its state is global and SetUp resets it. The list has
// no lock of its own: once a worker has been started, a test reads it only while the worker is
// held at the gate, after AwaitWorker, or after the destroying thread was joined.
std::vector<Drawn> g_drawn;
PVOID g_testThread = nullptr;
std::shared_future<void> g_gate;  // a worker's draw waits here until the test opens it

extern "C" HRESULT APIENTRY GatedDraw(D3dContext* ctx, ULONG, ULONG, ULONG) {
  const bool worker = EngGetCurrentThread() != g_testThread;
  // Only a worker waits. The test thread opens the gate itself, so blocking its own draws here
  // would hang the test. A gate that was never set is not valid and lets everything through.
  if (worker && g_gate.valid()) g_gate.wait();
  g_drawn.push_back({ctx->ulDrawStartVertex, worker});
  return S_OK;
}

// Commands as the runtime lays them out.
struct Commands {
  std::vector<BYTE> bytes;
  void Word16(ULONG v) { Append(static_cast<WORD>(v)); }
  void Word32(ULONG v) { Append(v); }
  // A command header is 4 bytes: the opcode in the low byte of a 16-bit word whose high byte stays
  // zero, then the 16-bit count.
  void Header(BYTE op, WORD count) {
    Word16(op);
    Word16(count);
  }
  // One draw is 4 + 3 x 4 = 16 bytes and covers three vertices from start. The split offsets and
  // vertex ranges expected below are computed from these sizes.
  void Draw(ULONG start) {
    Header(52, 1);
    Word32(kTypeTriangles);
    Word32(start);
    Word32(1);
  }
  // The blit acts as a barrier for the pre-scan. Its 4 + 9 x 4 = 40 bytes are why a split right
  // after it is expected at offset 40.
  void TexBlit() {
    Header(38, 1);
    for (int i = 0; i < 9; ++i) Word32(0);
  }
  template <typename T>
  void Append(T v) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&v);
    bytes.insert(bytes.end(), p, p + sizeof(T));
  }
};

// Runs DrawPrimitives2 calls with real worker threads behind them. Run lays out the call and the
// driver decides whether a worker takes a tail; GatedDraw records which thread drew. TearDown
// checks that destroying the context ended every thread and returned its workers to the device's
// counter.
class D3dWorkerTest : public D3dFixture {
 public:
  HANDLE const miniportHandle = reinterpret_cast<HANDLE>(0x5230);
  sim::Board board;
  // The miniport holds on to the board, so the board must be declared first. The handle is the
  // same value that SetUp stores in hDev2D.
  sim::Miniport miniport{board, miniportHandle};

  void SetUp() override {
    D3dFixture::SetUp();
    device->hDev2D = miniportHandle;
    // Two processors are reported whatever the machine running the tests has, so a context gets
    // its workers everywhere.
    device->aulProcessorCounts[0] = device->aulProcessorCounts[1] = device->aulProcessorCounts[2] = 2;
    device->ulCpuClockMhz = 3000;
    ASSERT_EQ(HalInit(), S_OK);
    g_testThread = EngGetCurrentThread();
    g_drawn.clear();
    g_gate = {};
  }
  void TearDown() override {
    if (ctx) Destroy(ctx);
    ctx = nullptr;
    EXPECT_EQ(sim::LiveWorkerThreads(&miniport), 0u);
    EXPECT_EQ(device->D3d.ulWorkerCounter, 0u);
    D3dFixture::TearDown();
  }
  void MakeContext() {
    ctx = Create();
    ASSERT_NE(ctx, nullptr);
    // Every entry is replaced, so each draw reaches GatedDraw whichever entry the driver chooses.
    for (PFN_D3D_DRAW& e : draws) e = GatedDraw;
    ctx->pDrawTable = draws;
    ASSERT_EQ(dVsSetShaderLegacy(ctx, 0x42), S_OK);
    lock.ulWindowState = 1;  // the calls take the device lock
    lock.ulWindowBudget = 1000;
  }
  WorkerJob* Job() { return ctx->Workers.pJob; }
  // One DrawPrimitives2 call over the commands.
  HRESULT Run(const Commands& c) {
    // The buffer and the call structures are members, not locals, because a worker may still be
    // parsing the commands after Run has returned. A new Run reuses them, so an earlier worker has
    // to be finished first.
    memory.assign(kCommandOffset + c.bytes.size() + 64, 0);
    std::copy(c.bytes.begin(), c.bytes.end(), memory.begin() + kCommandOffset);
    commands = {};
    commands.fpVidMem = reinterpret_cast<ULONG_PTR>(memory.data());
    commands.lPitch = static_cast<LONG>(memory.size());
    commandsLocal = {};
    commandsLocal.lpGbl = &commands;
    data = {};
    data.dwhContext = reinterpret_cast<ULONG_PTR>(ctx);
    data.lpDDCommands = &commandsLocal;
    data.dwCommandOffset = kCommandOffset;
    data.dwCommandLength = static_cast<DWORD>(c.bytes.size());
    data.dwVertexLength = 64;
    data.dwFlags = callFlags;
    data.lpdwRStates = renderStates;
    // The return value only says that the call was handled; the outcome is in ddrval.
    EXPECT_EQ(dD3dDrawPrimitives2(&data), 1u);
    return data.ddrval;
  }
  // The lock is free again once the worker is done with it.
  void AwaitWorker() {
    // The worker holds the device lock while it parses, so acquiring it here blocks until the tail
    // is done.
    vDxLockAcquire(&lock);
    vDxLockRelease(&lock);
  }
  // The split point is a pointer into the caller's own bytes, so a test must subtract the same
  // vector's start and leave the vector unchanged until then.
  BOOL PreScan(Commands& c) {
    BYTE* start = c.bytes.data();
    return bDp2PreScan(ctx, start, start + c.bytes.size(), nullptr);
  }

  D3dContext* ctx = nullptr;
  PFN_D3D_DRAW draws[D3D_DRAW_ENTRIES] = {};
  std::vector<BYTE> memory;
  DD_SURFACE_GLOBAL commands{};
  DD_SURFACE_LOCAL commandsLocal{};
  DrawPrimitives2Data data{};
  DWORD renderStates[256] = {};
  DWORD callFlags = 0;
};

TEST_F(D3dWorkerTest, WorkerCountFollowsTheKindsTheSettingsAndTheDevicesCounter) {
  struct Row {
    ULONG cpus, temp1, minimum, maximum, counter, expected;
  };
  // The maximum limits the whole device: with 10 workers counted, 16 - 10 = 6 are left of the 10
  // wanted, and with 20 the answer is 0 and not negative. The minimum lifts a smaller count, even
  // with one processor or with no kind chosen.
  const Row rows[] = {
      {2, 0x02, 0, 16, 0, 1},  {2, 0x22, 0, 16, 0, 3},   {4, 0x22, 0, 16, 0, 5},  {3, 0x23, 0, 16, 0, 6},
      {1, 0x02, 0, 16, 0, 0},  {1, 0x02, 2, 16, 0, 2},   {4, 0x7F, 0, 16, 0, 10}, {4, 0x7F, 0, 16, 10, 6},
      {4, 0x7F, 0, 16, 20, 0}, {2, 0x00, 3, 16, 0, 3},
  };
  MakeContext();
  for (const Row& r : rows) {
    device->aulProcessorCounts[1] = device->aulProcessorCounts[2] = r.cpus;
    device->D3d.ulWorkerCounter = r.counter;
    D3dContext probe{};
    probe.Workers.ulMTTemp1 = r.temp1;
    probe.Workers.ulMTMinWorkerThreads = r.minimum;
    probe.Workers.ulMTMaxWorkerThreads = r.maximum;
    EXPECT_EQ(ulWorkerCount(device, pWorkerKindTable(r.cpus), &probe), r.expected)
        << "cpus " << r.cpus << " kinds " << r.temp1 << " counter " << r.counter;
  }
  device->D3d.ulWorkerCounter = 1;  // the context's own worker
}

TEST_F(D3dWorkerTest, CreatedWorkersAreAssignedToKindsInTableOrder) {
  Setting(SET_MTTemp1) = 0x22;
  MakeContext();
  EXPECT_EQ(ctx->Workers.ulCreated, 3u);
  EXPECT_EQ(device->D3d.ulWorkerCounter, 3u);
  EXPECT_EQ(sim::LiveWorkerThreads(&miniport), 3u);
  // Each kind owns a run of consecutive records, given by first index and count: the first kind
  // takes worker 0, the next takes 1 and 2. A kind without workers has -1 as its first index.
  EXPECT_EQ(ctx->aWorkerSet[WORKER_SLOT_DP2].lFirst, 0);
  EXPECT_EQ(ctx->aWorkerSet[WORKER_SLOT_DP2].ulCount, 1u);
  EXPECT_EQ(ctx->aWorkerSet[WORKER_SLOT_HWL].lFirst, 1);
  EXPECT_EQ(ctx->aWorkerSet[WORKER_SLOT_HWL].ulCount, 2u);
  EXPECT_EQ(ctx->aWorkerSet[0].lFirst, -1);
  EXPECT_EQ(ctx->Workers.lDedicated, -1) << "no worker of the dedicated kind";
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(ctx->Workers.pRecords[i].lStatus, -1);
  // 1 MHz x 1,000,000 / 3072: frames of a third of a second in 1,024-tick units.
  EXPECT_EQ(Job()->ulSplitThreshold, 3000u * 1000000u / 3072u);
}

TEST_F(D3dWorkerTest, TheWorkerOfTheDedicatedKindIsNamedUntilTheSetGoes) {
  Setting(SET_MTTemp1) = 0x12;
  MakeContext();
  ASSERT_EQ(ctx->Workers.ulCreated, 2u);
  EXPECT_EQ(ctx->aWorkerSet[WORKER_SLOT_DEDICATED].lFirst, 1);
  EXPECT_EQ(ctx->Workers.lDedicated, 1);
  // The set is destroyed by hand here, so the later Destroy in TearDown also has to cope with a
  // set that is already gone.
  vWorkerSetDestroy(ctx);
  EXPECT_EQ(ctx->Workers.lDedicated, -1);
}

TEST_F(D3dWorkerTest, NoWorkersWithoutASecondCpuOrWithTheSettingOff) {
  device->aulProcessorCounts[1] = 1;
  MakeContext();
  EXPECT_EQ(ctx->Workers.ulCreated, 0u);
  // The first context is destroyed here because MakeContext overwrites ctx, and TearDown would
  // then never see it.
  Destroy(ctx);
  device->aulProcessorCounts[1] = 2;
  Setting(SET_MTEnable) = 0;
  MakeContext();
  EXPECT_EQ(ctx->Workers.ulCreated, 0u);
  EXPECT_EQ(ctx->aWorkerSet[WORKER_SLOT_DP2].lFirst, -1);
  EXPECT_EQ(ctx->Workers.lDedicated, -1);
}

TEST_F(D3dWorkerTest, ClocksAbove4294MhzKeepTheirThreshold) {
  device->ulCpuClockMhz = 5000;
  MakeContext();
  // 5000 x 1,000,000 is past 32 bits, so the product must be taken in 64; the quotient, 1,627,604,
  // fits again.
  EXPECT_EQ(Job()->ulSplitThreshold, static_cast<ULONG>(5000ull * 1000000ull / 3072));
}

TEST_F(D3dWorkerTest, PreScanSplitsAfterTheLastBarrierWhenEnoughCommandsFollow) {
  MakeContext();
  struct Row {
    const char* name;
    void (*write)(Commands&);
    BOOL answer;
    LONG split;  // byte offset of the split point, -1 when the split flag stays clear
  };
  // Three commands must follow the last barrier. A blit and two draws stay with the caller; with a
  // third draw the tail from byte 40 goes. Three draws without a barrier go whole, so the answer
  // is TRUE while the split flag stays clear. A barrier at the very end leaves nothing to hand
  // over.
  const Row rows[] = {
      {"blit and two draws", [](Commands& c) { c.TexBlit(), c.Draw(0), c.Draw(3); }, FALSE, -1},
      {"blit and three draws", [](Commands& c) { c.TexBlit(), c.Draw(0), c.Draw(3), c.Draw(6); }, TRUE, 40},
      {"three draws", [](Commands& c) { c.Draw(0), c.Draw(3), c.Draw(6); }, TRUE, -1},
      {"two draws", [](Commands& c) { c.Draw(0), c.Draw(3); }, FALSE, -1},
      {"draws ending on a blit", [](Commands& c) { c.Draw(0), c.Draw(3), c.Draw(6), c.TexBlit(); }, FALSE, -1},
      {"inline points", [](Commands& c) { c.Draw(0), c.Draw(3), c.Draw(6), c.Header(1, 1), c.Word32(0); }, FALSE, -1},
      {"a command past the end", [](Commands& c) { c.Draw(0), c.Draw(3), c.Draw(6), c.Header(52, 2), c.Word32(4); },
       FALSE, -1},
      {"unknown state-set operation",
       [](Commands& c) { c.Draw(0), c.Draw(3), c.Draw(6), c.Header(39, 1), c.Word32(7), c.Word32(1), c.Word32(0); },
       FALSE, -1},
      {"execute of an unknown block",
       [](Commands& c) { c.Draw(0), c.Draw(3), c.Draw(6), c.Header(39, 1), c.Word32(3), c.Word32(9), c.Word32(0); },
       FALSE, -1},
  };
  for (const Row& r : rows) {
    Commands c;
    r.write(c);
    EXPECT_EQ(PreScan(c), r.answer) << r.name;
    const bool split = Job()->ulFlags & WORKER_JOB_SPLIT;
    // pSplit is read only when the flag is set, since it means nothing for a buffer that goes
    // whole or stays.
    EXPECT_EQ(split ? Job()->pSplit - c.bytes.data() : -1, r.split) << r.name;
  }
  ctx->Workers.ulMTTemp2 &= ~1u;  // no split after a barrier
  Commands c;
  c.TexBlit(), c.Draw(0), c.Draw(3), c.Draw(6);
  EXPECT_FALSE(PreScan(c));
}

// Op 91 in a scanned buffer: a pending occlusion query begun again leaves the pending list before the
// worker parses the issue, so its earlier end is not answered from the new begin.
TEST_F(D3dWorkerTest, PreScanTakesAnOcclusionQueryBegunAgainOffThePendingList) {
  MakeContext();
  constexpr ULONG kEnd = 0x1, kBegin = 0x2;
  for (ULONG id : {1u, 2u}) {
    // Type 9 is an occlusion query. Both are begun and ended, so both are pending before the scan.
    ASSERT_EQ(dQueryCreate(ctx, id, 9), S_OK);
    ASSERT_EQ(dQueryIssue(ctx, id, kBegin), S_OK);
    ASSERT_EQ(dQueryIssue(ctx, id, kEnd), S_OK);
  }
  Commands c;
  // One command issues two queries, a new begin for query 1 and another end for query 2. Only the
  // begin may take its query off the list, and it must do so during the scan, before any worker
  // has run.
  c.Draw(0), c.Header(91, 2), c.Word32(1), c.Word32(kBegin), c.Word32(2), c.Word32(kEnd), c.Draw(3), c.Draw(6);
  EXPECT_TRUE(PreScan(c));
  EXPECT_EQ(pQueryFind(ctx, 1)->ulFlags & QUERY_FLAG_PENDING, 0u);
  EXPECT_EQ(pQueryFind(ctx, 2)->ulFlags & QUERY_FLAG_PENDING, QUERY_FLAG_PENDING) << "ended, not begun";
  EXPECT_EQ(pQueryPendingFirst(ctx), pQueryFind(ctx, 2));
}

TEST_F(D3dWorkerTest, AnExecutedBlockIsScannedAndItsBarrierEndsTheRegion) {
  MakeContext();
  // Records a state block by bracketing one command between a begin and an end operation, so that
  // the block can be executed by its number from the scanned buffer.
  auto record = [&](ULONG id, const Commands& body) {
    const ULONG begin[3] = {0, id, 0}, end[3] = {1, id, 0};
    ASSERT_EQ(dSbStateSet(ctx, reinterpret_cast<const BYTE*>(begin)), S_OK);
    ASSERT_EQ(dSbRecordCommand(ctx, reinterpret_cast<const Dp2Command*>(body.bytes.data())), S_OK);
    ASSERT_EQ(dSbStateSet(ctx, reinterpret_cast<const BYTE*>(end)), S_OK);
  };
  Commands states, unknownStream;
  states.Header(8, 1), states.Word32(7), states.Word32(1);  // a render state
  // The stream handle 0x999 names no buffer, which makes the command a barrier for the scan once
  // the block is executed.
  unknownStream.Header(49, 1), unknownStream.Word32(0), unknownStream.Word32(0x999), unknownStream.Word32(16);
  record(1, states);
  record(2, unknownStream);
  auto buffer = [](ULONG block) {
    Commands c;
    c.Draw(0), c.Draw(3), c.Draw(6);
    c.Header(39, 1), c.Word32(3), c.Word32(block), c.Word32(0);
    c.Draw(9), c.Draw(12), c.Draw(15);
    return c;
  };
  Commands plain = buffer(1), barrier = buffer(2);
  EXPECT_TRUE(PreScan(plain));
  EXPECT_FALSE(Job()->ulFlags & WORKER_JOB_SPLIT);  // the whole buffer goes
  EXPECT_TRUE(PreScan(barrier));
  ASSERT_TRUE(Job()->ulFlags & WORKER_JOB_SPLIT);
  // Three draws are 48 bytes and the execute command is 4 + 12 = 16, so the tail starts at byte
  // 64. The three draws after it are just enough for a split.
  EXPECT_EQ(Job()->pSplit - barrier.bytes.data(), 3 * 16 + 16);  // just after the execute
}

TEST_F(D3dWorkerTest, DrawsFromSystemMemoryRecordTheirMergedRange) {
  MakeContext();
  std::vector<BYTE> vertices(4096, 7);
  BufRecord* vb = EnterUserBuffer(0x31, vertices.data(), 4096, DDSCAPS2_VERTEXBUFFER);
  ASSERT_NE(vb, nullptr);
  Commands c;
  c.Header(49, 1), c.Word32(0), c.Word32(0x31), c.Word32(16);  // stream 0, stride 16
  c.Draw(2), c.Draw(10), c.Draw(4);
  EXPECT_TRUE(PreScan(c));
  // The draws read vertices 2 to 4, 10 to 12 and 4 to 6. They merge into one range from the lowest
  // start to the highest end, bytes 32 to 208, and the gap at vertices 7 to 9 is covered with it.
  ASSERT_EQ(Job()->Ranges.ulCount, 1u);
  const WorkerRangeItem& item = Job()->Ranges.pItems[0];
  EXPECT_EQ(item.pBuffer, vb);
  EXPECT_EQ(item.ulFirst, 2u * 16);
  EXPECT_EQ(item.ulEnd, 13u * 16);  // vertices 10..12 of the second draw
  vWorkerSnapshotReset(&Job()->Ranges);
}

TEST_F(D3dWorkerTest, AFreedWrapIsNamedByNoJobEntry) {
  MakeContext();
  std::vector<BYTE> vertices(4096, 7), indices(64, 0);
  BufRecord* vb = EnterUserBuffer(0x31, vertices.data(), 4096, DDSCAPS2_VERTEXBUFFER);
  BufRecord* kept = EnterUserBuffer(0x32, indices.data(), 64, DDSCAPS2_INDEXBUFFER);
  ASSERT_NE(vb, nullptr);
  ASSERT_NE(kept, nullptr);
  Commands bind;
  bind.Header(49, 1), bind.Word32(0), bind.Word32(0x31), bind.Word32(16);
  bind.Draw(2);
  // Two commands are too few for a worker, so this call finishes on the test thread and the owner
  // can be checked at once.
  ASSERT_EQ(Run(bind), S_OK);  // two commands: the caller's own draw binds the buffer to the context
  ASSERT_EQ(vb->pOwner, ctx);
  Commands c = bind;
  c.Header(51, 1), c.Word32(0x32), c.Word32(2);
  c.Draw(4);
  ASSERT_TRUE(PreScan(c));
  ASSERT_EQ(Job()->aStream[0].pBuffer, vb);
  ASSERT_EQ(Job()->Ranges.ulCount, 1u);
  // Freeing the buffer has to clear its entries in both the stream list and the range list, since
  // the job would otherwise keep pointers to a freed record. The index buffer's entry must
  // survive.
  vSurfFree(device, Node(), 0x31);
  EXPECT_EQ(Job()->aStream[0].pBuffer, nullptr);
  EXPECT_EQ(Job()->Ranges.pItems[0].pBuffer, nullptr);
  EXPECT_EQ(Job()->aStream[WORKER_INDEX_STREAM].pBuffer, kept);
  vWorkerSnapshotReset(&Job()->Ranges);
}

TEST_F(D3dWorkerTest, MoreBuffersThanTheRangeListHoldsEndTheRegionWithoutOverrun) {
  MakeContext();
  std::vector<BYTE> vertices(256, 1);
  Commands c;
  // All the buffers share the same vertices but have different handles and records, so their
  // ranges cannot merge and each takes an entry.
  for (ULONG i = 0; i < WORKER_RANGE_ITEMS + 1; ++i) {
    ASSERT_NE(EnterUserBuffer(0x100 + i, vertices.data(), 256, DDSCAPS2_VERTEXBUFFER), nullptr);
    c.Header(49, 1), c.Word32(0), c.Word32(0x100 + i), c.Word32(16);
    c.Draw(0);
  }
  // The 101st buffer cannot be entered: its draw ends the region, and nothing follows it.
  EXPECT_FALSE(PreScan(c));
  EXPECT_EQ(Job()->Ranges.ulCount, 0u);
}

TEST_F(D3dWorkerTest, ABufferWithoutBarriersGoesToTheWorkerWholeAndTheCallerReturnsFirst) {
  MakeContext();
  const ULONGLONG before = ullDxInCallbackWord(&lock);
  std::promise<void> open;
  g_gate = open.get_future().share();
  Commands c;
  c.Draw(0), c.Draw(3), c.Draw(6);
  EXPECT_EQ(Run(c), S_OK);
  // This can be checked without a race: the worker cannot pass the gate until the promise is
  // fulfilled below.
  EXPECT_TRUE(g_drawn.empty());  // the caller parsed nothing and the worker waits at the gate
  EXPECT_TRUE(Job()->ulFlags & WORKER_JOB_BUSY);
  open.set_value();
  AwaitWorker();
  ASSERT_EQ(g_drawn.size(), 3u);
  for (ULONG i = 0; i < 3; ++i) {
    EXPECT_EQ(g_drawn[i].start, 3 * i);
    EXPECT_TRUE(g_drawn[i].onWorker);
  }
  // The hand-off changes the lock's owner and callback state. All of it must be back to what it
  // was before the call, or the next caller would find the lock held.
  EXPECT_EQ(ullDxInCallbackWord(&lock), before);
  EXPECT_EQ(lock.pOwnerThread, DX_LOCK_NO_OWNER);
  EXPECT_EQ(lock.lAcquireCount, 0);
  EXPECT_EQ(Job()->hrWorker, S_OK);
  EXPECT_FALSE(Job()->ulFlags & WORKER_JOB_BUSY);
}

TEST_F(D3dWorkerTest, TheCallerKeepsWhatDoesNotSplit) {
  MakeContext();
  struct Row {
    const char* name;
    ULONG draws;
    void (*prepare)(D3dWorkerTest*);
  };
  const Row rows[] = {
      {"two commands", 2, [](D3dWorkerTest*) {}},
      {"render states written back", 3, [](D3dWorkerTest* t) { t->callFlags = DP2_FLAG_WRITE_RENDER_STATES; }},
      {"slow frames", 3, [](D3dWorkerTest* t) { t->ctx->Timing.ulAverageInterval = t->Job()->ulSplitThreshold; }},
      {"lock window closed", 3, [](D3dWorkerTest* t) { t->lock.ulWindowState = 0; }},
  };
  for (const Row& r : rows) {
    // Every condition is reset before each row, so that only the one its prepare step changes can
    // keep the draws with the caller.
    g_drawn.clear();
    callFlags = 0;
    ctx->Timing.ulAverageInterval = 0;
    lock.ulWindowState = 1;
    r.prepare(this);
    Commands c;
    for (ULONG i = 0; i < r.draws; ++i) c.Draw(3 * i);
    EXPECT_EQ(Run(c), S_OK) << r.name;
    ASSERT_EQ(g_drawn.size(), r.draws) << r.name;
    for (const Drawn& d : g_drawn) EXPECT_FALSE(d.onWorker) << r.name;
  }
}

TEST_F(D3dWorkerTest, TheCallerParsesTheHeadUpToTheSplitAndTheWorkerTheTail) {
  MakeContext();
  Commands c;
  c.Draw(0);
  // The command is 8 bytes and ends the region, so the head is the first draw and this delete. The
  // three draws that follow reach the minimum for a tail.
  c.Header(90, 1), c.Word32(99);  // deleting a query ends a split region
  c.Draw(3), c.Draw(6), c.Draw(9);
  EXPECT_EQ(Run(c), S_OK);
  AwaitWorker();
  ASSERT_EQ(g_drawn.size(), 4u);
  EXPECT_FALSE(g_drawn[0].onWorker);
  for (ULONG i = 1; i < 4; ++i) {
    EXPECT_EQ(g_drawn[i].start, 3 * i);
    EXPECT_TRUE(g_drawn[i].onWorker);
  }
  // A worker's failed parse refuses every later split.
  Job()->hrWorker = E_FAIL;
  g_drawn.clear();
  EXPECT_EQ(Run(c), S_OK);
  ASSERT_EQ(g_drawn.size(), 4u);
  EXPECT_FALSE(g_drawn[3].onWorker);
}

TEST_F(D3dWorkerTest, DestroyWaitsForABusyWorker) {
  MakeContext();
  std::promise<void> open;
  g_gate = open.get_future().share();
  Commands c;
  c.Draw(0), c.Draw(3), c.Draw(6);
  EXPECT_EQ(Run(c), S_OK);
  std::atomic<bool> destroyed{false};
  D3dContext* victim = ctx;
  // The pointer is cleared before the other thread destroys the context, so TearDown does not
  // destroy it a second time.
  ctx = nullptr;
  std::thread destroyer([&] {
    Destroy(victim);
    destroyed = true;
  });
  // The pause gives the destroying thread time to reach its wait. If it were too short the check
  // below would still hold, so a slow machine cannot make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed);
  open.set_value();
  destroyer.join();
  EXPECT_TRUE(destroyed);
  // Three draws show that the destroy let the worker finish its tail and did not cut it off.
  EXPECT_EQ(g_drawn.size(), 3u);
}

}  // namespace
}  // namespace d3dtest

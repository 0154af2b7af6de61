// Buffer records and the buffer callbacks on the display driver's kernel services: real storage from
// its memory manager, and fences a test holds pending on its command processor.
#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/blt.h"
#include "core/exports.h"
#include "mgpu/stats.h"
#include "mgpu/sync.h"
#include "d3d_fixture.h"
#include "d3d_private.h"
#include "ddi/ddraw_surface.h"
#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"

namespace d3dtest {
namespace {

// Write-only usage bit that DdBuffer puts in its caps by default. The refusal table passes 0
// instead and gets E_FAIL for a size that is accepted with the bit set.
constexpr ULONG kWriteOnly = 0x10000;

// A buffer surface as the runtime hands it to the buffer callbacks.
struct DdBuffer {
  // The members point at one another: local holds the addresses of global and more. A copied
  // DdBuffer would still point into the one it came from, so tests build each in place and pass it
  // by reference or address.
  DD_SURFACE_GLOBAL global{};
  DD_SURFACE_LOCAL local{};
  DD_SURFACE_MORE more{};
  DDSURFACEDESC desc{};
  DdBuffer(ULONG bytes, ULONG caps2, ULONG caps = kWriteOnly) {
    // The size in bytes travels in lPitch; desc is given caps alone, so this is the one place
    // where the size is entered.
    global.lPitch = static_cast<LONG>(bytes);
    local.lpGbl = &global;
    local.lpSurfMore = &more;
    local.ddsCaps.dwCaps = caps | DDSCAPS_EXECUTEBUFFER;
    more.ddsCapsEx.dwCaps2 = caps2;
    desc.ddsCaps.dwCaps = caps;
    desc.ddsCapsEx.dwCaps2 = caps2;
  }
  // Creation stores the record's address in dwReserved1 and destruction clears it, so null means
  // that the surface has no driver memory.
  BufRecord* record() const { return reinterpret_cast<BufRecord*>(global.dwReserved1); }
};

// Runs the buffer code against simulated kernel services. The command processor does not run by
// itself, so a fence from PendingFence stays pending until a driver wait asks the processor to run
// or the test calls processor.Run(). That makes waiting visible: a retired fence after a lock
// proves that the lock waited.
class D3dBufferTest : public D3dContextFixture {
 protected:
  void SetUp() override {
    D3dContextFixture::SetUp();
    // The services attach to the device, so the base fixture has to set it up first.
    vidmem.Open(device);
    device->Ks.Settings.ulUseQSWait = 1;  // waits ask the processor to run
    processor.SetAutoRun(false);
  }
  // Runs in the reverse order of SetUp: DestroyLocal while the memory services are still open,
  // then Close while the device is still there, then the base fixture.
  void TearDown() override {
    DestroyLocal();
    vidmem.Close(device);
    D3dContextFixture::TearDown();
  }
  HRESULT Create(DdBuffer& b) { return dBufferCreate(device, &b.local, &b.desc, &ddGlobal); }
  // Sends a lock through the driver callback. The surface pointer is handed out whatever the
  // result, so callers check the HRESULT before using it.
  HRESULT Lock(DdBuffer& b, ULONG flags, PVOID* data = nullptr) {
    DD_LOCKDATA lock{};
    lock.lpDDSurface = &b.local;
    lock.dwFlags = flags;
    lock.fpProcess = 0x10000;
    HRESULT hr = dBufferLock(device, &lock);
    if (data) *data = lock.lpSurfData;
    return hr;
  }
  // A fence whose work the processor has not run yet.
  ULONG PendingFence() {
    // One dword is submitted to obtain a stamp that the processor has yet to reach. The low 16
    // bits of the fence index choose the table entry and the high 16 bits are stored in it: index
    // 0x00020005 would fill entry 5 with the value 2. bRetired then tells whether somebody waited
    // for this work.
    const ULONG dword = 0x80000000;
    const ULONGLONG stamp = processor.Submit(&dword, 1, 1);
    const ULONG index = ulFenceAdvance(device);
    FenceEntry& e = device->aFences[index & 0xFFFF];
    e = {index >> 16, 0, {stamp, 0}, 1, 0};
    return index;
  }
  // Puts the record in the state that GPU use leaves behind. Flag and fence belong together: the
  // flag says that there is a use to check, the fence says when it is over.
  void MarkBusy(BufRecord* r) {
    r->ulFence = PendingFence();
    r->ulFlags |= BUF_FLAG_BUSY;
  }
  // Valid once the list exists. A buffer creation makes it on the way; tests that call the pool
  // functions directly must call pLocalSurfListCreate first.
  LocalSurfList* List() { return reinterpret_cast<LocalSurfList*>(ddGlobal.dwReserved1); }

  // Must stay ahead of the two references below, which bind to its members; members are
  // initialised in the order of their declaration.
  VidMemServices vidmem;
  sim::CommandProcessor& processor = vidmem.processor;
  sim::KernelServicesAccel3d& services = vidmem.services;
};

TEST_F(D3dBufferTest, CreationRefusalsSendBuffersToSystemMemory) {
  struct Case {
    const char* name;
    ULONG bytes, caps2, caps;
    HRESULT want;
  } cases[] = {
      {"no write-only caps", 0x10000, DDSCAPS2_VERTEXBUFFER, 0, E_FAIL},
      {"command buffer", 0x10000, DDSCAPS2_COMMANDBUFFER, kWriteOnly, E_FAIL},
      {"dynamic index buffer below HwIbDynMinSize", 0x1000, DDSCAPS2_INDEXBUFFER | DDSCAPS2_HINTDYNAMIC, kWriteOnly,
       E_FAIL},
      {"index buffer below HwIbMinSize", 128, DDSCAPS2_INDEXBUFFER, kWriteOnly, E_FAIL},
      {"dynamic vertex buffer below HwVbDynMinSize", 1024, DDSCAPS2_VERTEXBUFFER | DDSCAPS2_HINTDYNAMIC, kWriteOnly,
       E_FAIL},
      {"vertex buffer", 0x10000, DDSCAPS2_VERTEXBUFFER, kWriteOnly, S_OK},
  };
  // The index rows run with 3 and are refused for their size. With 2, further down, a static index
  // buffer of 0x10000 bytes is refused although it is far larger than either row.
  Setting(SET_HwIB) = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DdBuffer b(c.bytes, c.caps2, c.caps);
    EXPECT_EQ(Create(b), c.want);
    EXPECT_EQ(b.record() != nullptr, c.want == S_OK);
    if (BufRecord* r = b.record()) {
      // BUF_FLAG_INDEX works as a mask that includes the vertex bits, so equality with
      // BUF_FLAG_VERTEX says vertex buffer and rules out index buffer.
      EXPECT_EQ(r->ulFlags & BUF_FLAG_INDEX, BUF_FLAG_VERTEX);
      EXPECT_EQ(b.global.fpVidMem, reinterpret_cast<ULONG_PTR>(r->Alloc.pvDriver));
      EXPECT_EQ(r->ulAllocSize, 0x10000u);
      EXPECT_EQ(dBufferDestroy(device, &b.local), S_OK);
      EXPECT_EQ(b.global.dwReserved1, 0u);
    }
  }
  Setting(SET_HwIB) = 2;  // steady index buffers stay in system memory
  DdBuffer steady(0x10000, DDSCAPS2_INDEXBUFFER | DDSCAPS2_HINTSTATIC);
  EXPECT_EQ(Create(steady), E_FAIL);
}

TEST_F(D3dBufferTest, TooSmallAndOutOfMemory) {
  Setting(SET_MinVBSize) = 0x2000;
  BufAllocRequest small{};
  small.ulSize = 0x1000;
  small.ulKindFlags = BUF_REQ_APPLICATION;
  // No creation callback has run in this test, so the list that owns the pool has to be made by
  // hand.
  ASSERT_NE(pLocalSurfListCreate(&ddGlobal, device), nullptr);
  EXPECT_EQ(pSurfAllocVidMem(device, &List()->BufPool, &small), nullptr);
  // bTooSmall lets the caller tell this refusal from a lack of memory, since both return null.
  // Here 0x1000 bytes are asked for against a minimum of 0x2000.
  EXPECT_TRUE(small.bTooSmall);
  EXPECT_EQ(List()->BufPool.pHead, nullptr);
  Setting(SET_MinVBSize) = 0;

  // The local bytes and the request are added in 64 bits: a sum past 4 GB does not wrap under the cap.
  Setting(SET_AGPEnable) = 0;
  Setting(SET_MaxLocalVb) = 4095;  // MB: 0xFFF00000 bytes
  BufAllocRequest large{};
  large.ulSize = 0x200000;
  large.ulKindFlags = BUF_REQ_APPLICATION;
  // 0xFFEFF000 + 0x200000 is 0x1000FF000, above the cap of 0xFFF00000. Cut to 32 bits it would be
  // 0x000FF000 and pass, so a 32-bit sum would wrongly grant the request.
  device->D3d.ullBufLocalBytes = 0xFFEFF000;
  EXPECT_EQ(pSurfAllocVidMem(device, &List()->BufPool, &large), nullptr);
  EXPECT_EQ(List()->BufPool.pHead, nullptr);
  // The same request succeeds once the counter is zero, which shows that the refusal above came
  // from the sum and not from the request itself.
  device->D3d.ullBufLocalBytes = 0;
  BufRecord* fits = pSurfAllocVidMem(device, &List()->BufPool, &large);
  ASSERT_NE(fits, nullptr);
  dResMemFree(device, fits);

  // Above the local cap, with no non-local memory allowed: out of video memory, budget given back.
  device->Ks.Settings.ulOrrinTrackMem = 1;
  // SET_AGPEnable is still 0 from above, so 0x200000 bytes against a 1 MB cap have nowhere else to
  // go.
  Setting(SET_MaxLocalVb) = 1;  // 1 MB
  DdBuffer big(0x200000, DDSCAPS2_VERTEXBUFFER);
  EXPECT_EQ(Create(big), D3DERR_OUTOFVIDEOMEMORY);
  EXPECT_EQ(device->Alloc.ullVidMemUsed, 0u);
}

// The creation callback makes a record for every surface of its list; its answer is the last one's.
TEST_F(D3dBufferTest, CreateCallbackMakesARecordForEachSurfaceOfTheList) {
  device->Ks.Settings.ulOrrinTrackMem = 1;
  Setting(SET_AGPEnable) = 0;
  Setting(SET_MaxLocalVb) = 1;  // MB: a 2 MB buffer does not fit
  DdBuffer first(0x1000, DDSCAPS2_VERTEXBUFFER), tooBig(0x200000, DDSCAPS2_VERTEXBUFFER),
      last(0x1000, DDSCAPS2_VERTEXBUFFER);
  struct Case {
    DdBuffer* list[3];
    // The failing buffer stands in the middle first and then at the end. An answer taken from the
    // first failure, or from any failure, would give the same result for both rows.
    HRESULT answer;
  } cases[] = {{{&first, &tooBig, &last}, S_OK}, {{&first, &last, &tooBig}, D3DERR_OUTOFVIDEOMEMORY}};
  for (Case& c : cases) {
    DD_SURFACE_LOCAL* locals[3] = {&c.list[0]->local, &c.list[1]->local, &c.list[2]->local};
    DD_CREATESURFACEDATA create{};
    create.lpDD = &ddGlobal;
    // The whole list shares the first buffer's descriptor. It holds no size, so tooBig can fail
    // only because the size is read from its own surface.
    create.lpDDSurfaceDesc = &first.desc;
    create.lplpSList = locals;
    create.dwSCnt = 3;
    ASSERT_EQ(DdCreateD3DBuffer(&create), DDHAL_DRIVER_HANDLED);
    EXPECT_EQ(create.ddRVal, c.answer);
    EXPECT_NE(first.record(), nullptr);
    EXPECT_NE(last.record(), nullptr) << "a failure before it does not stop the list";
    EXPECT_EQ(tooBig.record(), nullptr);
    for (DdBuffer* b : {&first, &last}) {
      DD_DESTROYSURFACEDATA destroy{};
      destroy.lpDD = &ddGlobal;
      destroy.lpDDSurface = &b->local;
      DdDestroyD3DBuffer(&destroy);
      // The same surfaces go through the second row, which should start without an address from
      // the first.
      b->global.fpVidMem = 0;
    }
  }
}

// Inside the capture window the statistics count each buffer by its kind and memory.
TEST_F(D3dBufferTest, TheCaptureCountsBuffersByKindAndMemory) {
  StatsState& cap = device->Capture;
  // Frame 1 lies inside the window from 0 to 10, so creations and destructions are counted from
  // here on.
  cap.bOn = 1, cap.ulStartFrame = 0, cap.ulEndFrame = 10, cap.ulFrame = 1;
  ASSERT_NE(pLocalSurfListCreate(&ddGlobal, device), nullptr);
  BufAllocRequest q{};
  q.ulSize = 0x3000;
  q.ulKindFlags = BUF_REQ_APPLICATION;
  q.ulCaps2 = DDSCAPS2_INDEXBUFFER;
  BufRecord* r = pSurfAllocVidMem(device, &List()->BufPool, &q);
  ASSERT_NE(r, nullptr);
  const StatsBufferSet& index = cap.aBuffers[STATS_INDEX_BUFFERS];
  const StatsBufferSet& vertex = cap.aBuffers[STATS_VERTEX_BUFFERS];
  EXPECT_EQ(index.ulCreated, 1u);
  EXPECT_EQ(index.ulAlive, 1u);
  EXPECT_EQ(index.ulLocalBytes + index.ulNonLocalBytes, 0x3000u);
  // The placement is the allocator's choice, so the test first accepts the bytes in either counter
  // and then checks that they went to the one matching the record.
  EXPECT_EQ(r->ulPlacement == PLACEMENT_NONLOCAL ? index.ulNonLocalBytes : index.ulLocalBytes, 0x3000u);
  EXPECT_EQ(vertex.ulCreated, 0u);
  // Destruction has to undo the alive count and the bytes, while ulCreated keeps its history and
  // ulDestroyed goes up.
  vBufRecordDestroy(0, r, device);
  EXPECT_EQ(index.ulDestroyed, 1u);
  EXPECT_EQ(index.ulAlive, 0u);
  EXPECT_EQ(index.ulLocalBytes + index.ulNonLocalBytes, 0u);
  // Puts the capture back to its default state before the fixture tears down.
  cap = StatsState{};
}

// A discard tells the driver that the old contents are not needed, so a busy buffer can get fresh
// memory instead of a wait. The record itself must stay the same object, because the handle, the
// stream binding and the owner refer to it.
TEST_F(D3dBufferTest, DiscardLocksOfABusyBufferRenameItsMemory) {
  DdBuffer b(0x4000, DDSCAPS2_VERTEXBUFFER | DDSCAPS2_HINTDYNAMIC);
  ASSERT_EQ(Create(b), S_OK);
  BufRecord* r = b.record();
  r->ulHandle = 0x33;
  ctx->aStreams[0].pBuffer = r;
  r->pOwner = ctx;
  PVOID first = nullptr, second = nullptr, third = nullptr;
  ASSERT_EQ(Lock(b, 0, &first), S_OK);
  dBufferUnlock(r, device);
  MarkBusy(r);
  // Cleared so that the stream bits checked after the next lock can come only from the rename.
  ctx->ulVertexInputDirty = 0;
  ASSERT_EQ(Lock(b, DDLOCK_DISCARDCONTENTS, &second), S_OK);
  EXPECT_EQ(ctx->ulVertexInputDirty & VI_DIRTY_STREAMS, VI_DIRTY_STREAMS);  // streams set up again
  dBufferUnlock(r, device);
  // The rename left the record idle on its new memory; without a new mark the next discard would
  // have no reason to rename.
  MarkBusy(r);
  ASSERT_EQ(Lock(b, DDLOCK_DISCARDCONTENTS, &third), S_OK);
  dBufferUnlock(r, device);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  // The processor has not run, so the first block is still covered by a pending fence and must not
  // be handed out again as the third.
  EXPECT_NE(first, third);
  EXPECT_EQ(b.record(), r);  // one record: its handle and binding stay
  EXPECT_EQ(r->ulHandle, 0x33u);
  EXPECT_EQ(ctx->aStreams[0].pBuffer, r);
  EXPECT_EQ(r->pOwner, ctx);
  EXPECT_EQ(r->ulFlags & BUF_FLAG_DYNAMIC, BUF_FLAG_DYNAMIC);
  EXPECT_EQ(r->ulFlags & BUF_FLAG_BUSY, 0u);
  EXPECT_EQ(List()->BufPool.ulCount, 1u);  // the old memory's records went back to the pool
  // The context should not keep a pointer to this record when the fixture tears down.
  ctx->aStreams[0].pBuffer = nullptr;
}

TEST_F(D3dBufferTest, DiscardWithoutMemoryForARenameWaitsAndKeepsTheMemory) {
  DdBuffer b(0x4000, DDSCAPS2_VERTEXBUFFER | DDSCAPS2_HINTDYNAMIC);
  ASSERT_EQ(Create(b), S_OK);
  BufRecord* r = b.record();
  const PVOID memory = r->Alloc.pvDriver;
  MarkBusy(r);
  const ULONG fence = r->ulFence;
  // A value that differs from the full size, so the later check shows that the discard really
  // reset the ring space.
  r->ulFreeBytes = 0x100;
  Setting(SET_MaxLocalVb) = 1;  // MB, already used up: no block for a rename
  // Adds 1 MB to the counter so that it is at or above the cap whatever is already charged. The
  // same amount is taken off after the lock, which leaves the real charge of the buffer intact.
  device->D3d.ullBufLocalBytes += 1u << 20;
  EXPECT_EQ(Lock(b, DDLOCK_DISCARDCONTENTS), S_OK);
  device->D3d.ullBufLocalBytes -= 1u << 20;
  // The fence is retired although the processor does not run by itself, so the lock must have
  // waited for it.
  EXPECT_EQ(device->aFences[fence & 0xFFFF].bRetired, 1u);
  EXPECT_EQ(r->Alloc.pvDriver, memory);
  EXPECT_EQ(r->ulFlags & BUF_FLAG_BUSY, 0u);
  EXPECT_EQ(r->ulFreeBytes, r->ulAllocSize);
  EXPECT_EQ(List()->BufPool.ulCount, 1u);
  dBufferUnlock(r, device);
}

TEST_F(D3dBufferTest, PlainLockOfABusyBufferWaits) {
  DdBuffer b(0x4000, DDSCAPS2_VERTEXBUFFER);
  ASSERT_EQ(Create(b), S_OK);
  BufRecord* r = b.record();
  MarkBusy(r);
  // Saved now because the check after the lock needs the index of this very fence, whatever the
  // record holds by then.
  const ULONG fence = r->ulFence;
  EXPECT_TRUE(bSurfIsBusy(device, r));
  ASSERT_EQ(Lock(b, 0), S_OK);
  EXPECT_EQ(device->aFences[fence & 0xFFFF].bRetired, 1u);
  EXPECT_EQ(r->ulFlags & BUF_FLAG_BUSY, 0u);
  EXPECT_EQ(r->ulFlags & BUF_FLAG_LOCKED, BUF_FLAG_LOCKED);
  dBufferUnlock(r, device);
  EXPECT_EQ(r->ulFlags & BUF_FLAG_LOCKED, 0u);

  MarkBusy(r);  // without waiting, a wait-for-idle lock of a busy record fails
  // The first flag demands an idle record and the second forbids waiting for one. With the fence
  // still pending the lock can only refuse, and it does so with null.
  BufLockRequest req{BUF_LOCK_WAIT_IDLE | BUF_LOCK_NO_WAIT, 0, nullptr, nullptr};
  EXPECT_EQ(pSurfLock(device, r, &req), nullptr);
}

// The layer slot takes a plain function without a test pointer, so the recorded requests live
// outside the fixture. They are stored by value, as the request may not outlive the call, and the
// test clears the list before use.
std::vector<MgpuBufferCopyRequest> g_bufferCopies;
extern "C" HRESULT APIENTRY RecordBufferCopy(DeviceRecord*, MgpuBufferCopyRequest* request) {
  g_bufferCopies.push_back(*request);
  return S_OK;
}

// Under a multi-GPU mode a written buffer in local memory goes to the other GPUs when it is
// unlocked; a read-only lock sets no write mark, and without a mode nothing is copied.
TEST_F(D3dBufferTest, UnlockingAWrittenBufferCopiesItToTheOtherGpus) {
  DdBuffer b(0x4000, DDSCAPS2_VERTEXBUFFER);
  ASSERT_EQ(Create(b), S_OK);
  BufRecord* r = b.record();
  // The copy on unlock concerns buffers in local memory, so the expectations below depend on this
  // placement.
  ASSERT_EQ(r->ulPlacement, PLACEMENT_LOCAL);
  device->Hwl.pfnMgpuPresentCopy = reinterpret_cast<HwlOp>(&RecordBufferCopy);
  device->Mgpu.ulP2PFlags = 0x8;
  device->ulGpuCount = 2;
  g_bufferCopies.clear();

  ASSERT_EQ(Lock(b, DDLOCK_READONLY), S_OK);
  EXPECT_EQ(r->ulMgpuWriteMark, 0u);
  dBufferUnlock(r, device);
  EXPECT_TRUE(g_bufferCopies.empty()) << "no multi-GPU mode";

  // The mode is switched on between two locks, with the slot, the flags and the GPU count already
  // in place, so the mode is what the second half adds along with the writable lock.
  device->ulAfrMode = 1;
  ASSERT_EQ(Lock(b, 0), S_OK);
  EXPECT_EQ(r->ulMgpuWriteMark, 1u);
  dBufferUnlock(r, device);
  ASSERT_EQ(g_bufferCopies.size(), 1u);
  EXPECT_EQ(g_bufferCopies[0].pBuffer, r);
  // Mask 2 is bit 1 alone: of two GPUs, the one other than GPU 0. The 0x4000 bytes make 4 pages of
  // 0x1000 bytes.
  EXPECT_EQ(g_bufferCopies[0].ulTargetMask, 2u);
  EXPECT_EQ(g_bufferCopies[0].ulPages, 4u);
  EXPECT_EQ(g_bufferCopies[0].ulFlags & MGPU_BUFCOPY_NONLOCAL, 0u);
  // Back to one GPU without a mode, so that the teardown does not run under the multi-GPU state.
  device->ulAfrMode = 0;
  device->ulGpuCount = 1;
  device->Mgpu.ulP2PFlags = 0;
}

// Id 3 is recognised by the size the creation declares; it sends a buffer that does not fit to
// system memory, and plain locks of busy buffers no longer wait.
TEST_F(D3dBufferTest, ABufferOfTheRecognisedSizeGivesItsIdToTheContext) {
  ASSERT_EQ(ctx->ulAppId, 0u);
  Setting(SET_AGPEnable) = 0;
  device->Ks.Settings.ulOrrinTrackMem = 1;
  // Kept for the second half, where a small buffer must fit again.
  const ULONG maxLocal = Setting(SET_MaxLocalVb);
  Setting(SET_MaxLocalVb) = 1;  // MB: the recognised size cannot be placed
  // With detection off the oversized creation gives the plain out-of-video-memory answer. The same
  // size with detection on gives E_FAIL, so the two calls differ by the setting alone.
  Setting(SET_ESP) = 0;
  DdBuffer unseen(0x0A000000, DDSCAPS2_VERTEXBUFFER);
  EXPECT_EQ(Create(unseen), D3DERR_OUTOFVIDEOMEMORY);
  EXPECT_EQ(ctx->ulAppId, 0u);
  Setting(SET_ESP) = 1;
  DdBuffer seen(0x0A000000, DDSCAPS2_VERTEXBUFFER);
  EXPECT_EQ(Create(seen), E_FAIL);
  EXPECT_EQ(ctx->ulAppId, 3u);
  EXPECT_EQ(device->AppDetect.aEntry[3].ulFlags, 1u);
  // Neither failed creation may leave a charge behind, even though tracking is on and each asked
  // for 160 MB.
  EXPECT_EQ(device->Alloc.ullVidMemUsed, 0u);

  Setting(SET_MaxLocalVb) = maxLocal;
  DdBuffer b(0x4000, DDSCAPS2_VERTEXBUFFER);
  ASSERT_EQ(Create(b), S_OK);
  MarkBusy(b.record());
  const ULONG fence = b.record()->ulFence;
  ASSERT_EQ(Lock(b, 0), S_OK);
  // The lock succeeded while the fence is still pending, so nothing waited. The busy flag stays
  // for the same reason: the GPU's use is not over.
  EXPECT_EQ(device->aFences[fence & 0xFFFF].bRetired, 0u);
  EXPECT_EQ(b.record()->ulFlags & BUF_FLAG_BUSY, BUF_FLAG_BUSY);
  dBufferUnlock(b.record(), device);
  // No lock has waited, so the pending work is run by hand before the teardown.
  processor.Run();
}

// Sets the flags of detection records directly and leaves the context's id alone, so the decision
// is seen to rest on the records. Ids 1 and 4 skip the wait, while 0 and 5 lie just outside the
// range; in the last row id 2 lies inside it, but the setting value 6 keeps the wait.
TEST_F(D3dBufferTest, OnlyTheFirstFourDetectionRecordsSkipTheBusyWait) {
  struct Case {
    ULONG esp, id;
    bool waits;
  } cases[] = {{1, 1, false}, {1, 4, false}, {1, 5, true}, {1, 0, true}, {6, 2, true}};
  DdBuffer b(0x4000, DDSCAPS2_VERTEXBUFFER);
  ASSERT_EQ(Create(b), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ESP " << c.esp << ", id " << c.id);
    Setting(SET_ESP) = c.esp;
    device->AppDetect.aEntry[c.id].ulFlags = 1;
    MarkBusy(b.record());
    const ULONG fence = b.record()->ulFence;
    ASSERT_EQ(Lock(b, 0), S_OK);
    EXPECT_EQ(device->aFences[fence & 0xFFFF].bRetired, c.waits ? 1u : 0u);
    dBufferUnlock(b.record(), device);
    // The next row must see its own record as the sole mark, and no fence left over from a lock
    // that skipped the wait.
    device->AppDetect.aEntry[c.id].ulFlags = 0;
    processor.Run();
  }
}

TEST_F(D3dBufferTest, RingRangesRestartWithADiscard) {
  DdBuffer b(0x1000, DDSCAPS2_VERTEXBUFFER);
  ASSERT_EQ(Create(b), S_OK);
  BufRecord* r = b.record();
  ULONGLONG gpu = 0;
  // Asks for 0x800 bytes at the start of an unused buffer. The GPU address returned along with the
  // pointer is the base for the checks below.
  auto* at0 = static_cast<BYTE*>(pSurfLockRange(0x800, r, ctx, &gpu));
  ASSERT_NE(at0, nullptr);
  const ULONGLONG base = gpu;
  // The amount given at unlock is what moves the position, not the amount locked: 0x1000 - 0xC00
  // leaves 0x400 free, and the next range starts at 0xC00.
  vSurfUnlockRange(0xC00, ctx, r);
  EXPECT_EQ(r->ulFreeBytes, 0x400u);
  auto* at1 = static_cast<BYTE*>(pSurfLockRange(0x200, r, ctx, &gpu));
  ASSERT_NE(at1, nullptr);
  EXPECT_EQ(at1, at0 + 0xC00);
  EXPECT_EQ(gpu, base + 0xC00);
  // Takes the free space from 0x400 down to 0x200, so the next request of 0x400 no longer fits
  // behind the position.
  vSurfUnlockRange(0x200, ctx, r);
  auto* at2 = static_cast<BYTE*>(pSurfLockRange(0x400, r, ctx, &gpu));  // more than is free: from 0
  ASSERT_NE(at2, nullptr);
  // The record keeps its GPU address in two halves. Equality with the joined address means offset
  // 0, so the range restarted at the front instead of failing.
  EXPECT_EQ(gpu, ULONGLONG{r->ulGpuHigh} << 32 | r->ulGpuBase);
  vSurfUnlockRange(0x400, ctx, r);
  EXPECT_EQ(pSurfLockRange(0x1001, r, ctx, &gpu), nullptr);  // larger than the buffer
}

TEST_F(D3dBufferTest, ReleasedBufferIsUnboundAndFreedAfterItsFence) {
  DdBuffer b(0x4000, DDSCAPS2_VERTEXBUFFER);
  ASSERT_EQ(Create(b), S_OK);
  BufRecord* r = b.record();
  D3dStreamRecord& s3 = ctx->aStreams[3];
  s3.pBuffer = r;
  // Binds the buffer to stream 3 by hand. The flags, both counters and mask bit 3 (value 8) must
  // agree with one another, because the release takes the stream out of each of them.
  s3.ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_USED;
  ctx->ulStreamsWithBuffer = ctx->ulStreamsUsed = 1;
  ctx->ulStreamMask = 1u << 3;
  r->pOwner = ctx;
  MarkBusy(r);
  // Read before the destruction, since the record may not be used afterwards.
  const ULONGLONG stamp = static_cast<ULONGLONG>(llFenceGpu(r->ulFence, device));
  EXPECT_EQ(dBufferDestroy(device, &b.local), S_OK);
  EXPECT_EQ(s3.pBuffer, nullptr);
  EXPECT_EQ(s3.ulFlags & (STREAM_FLAG_BOUND | STREAM_FLAG_USED), 0u);
  EXPECT_EQ(ctx->ulStreamsWithBuffer, 0u);
  EXPECT_EQ(ctx->ulStreamMask, 0u);
  EXPECT_EQ(ctx->ulVertexInputDirty & 0x900, 0x900u);
  // The memory goes with the GPU stamp of its use fence, so it returns only once the GPU passed it.
  const std::vector<ULONG> stamped = services.memory.RequestsOf(MM_FREE, 1);
  const std::vector<ULONG> low = services.memory.RequestsOf(MM_FREE, 4);
  // A single free request: the memory is handed back once, at the release, and the stamp in the
  // request is what delays its reuse. The destroy call itself need not wait.
  ASSERT_EQ(stamped.size(), 1u);
  EXPECT_EQ(stamped[0], 1u);
  EXPECT_EQ(low[0], static_cast<ULONG>(stamp));
  // A zero stamp would let the comparison above pass without showing that a real fence was carried
  // over.
  EXPECT_NE(stamp, 0u);
}

TEST_F(D3dBufferTest, WrapsOfCallerMemoryCarryAPseudoHandle) {
  ASSERT_NE(pLocalSurfListCreate(&ddGlobal, device), nullptr);
  BYTE memory[256];
  // Size and address of memory that belongs to the caller. The wrap makes a record around it and
  // copies nothing, so the array has to outlive the record.
  BufWrapDesc d{sizeof(memory), memory, 0, DDSCAPS2_INDEXBUFFER | DDSCAPS2_HINTDYNAMIC};
  BufRecord* r = pResMemWrapUser(&d, device, &List()->BufPool);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ulFlags, 0x20010u);
  EXPECT_EQ(r->ulPlacement, BUF_PLACEMENT_USER);
  // The upper half is the constant 0x4D56 and the lower half the low 16 bits of the address:
  // memory at 0x0012F7A4 would give 0x4D56F7A4.
  EXPECT_EQ(reinterpret_cast<ULONG>(r->hMem), 0x4D560000u | (reinterpret_cast<ULONG>(memory) & 0xFFFF));
  // A worker list takes at most 100 buffers, numbered from 0, so 100 stands for being in no list.
  EXPECT_EQ(r->ulWorkerItem, 100u);
  BufLockRequest req{BUF_LOCK_NO_OVERWRITE, 0, nullptr, nullptr};
  EXPECT_EQ(pSurfLock(device, r, &req), memory);
  vResMemFree(r, device);
  EXPECT_EQ(List()->BufPool.ulCount, 0u);
}

TEST_F(D3dBufferTest, RingBufferDoublesOnceThenAlternatesHalvesUnderOneMapping) {
  Setting(SET_VBLockOpt) = 0x04000001;  // on, lock-count threshold 0, ring budget 4 MB
  // The ring is granted for this application id; the next test shows that 171 does not get it.
  ctx->ulAppId = 170;
  device->Ks.Settings.ulOrrinTrackMem = 1;
  DdBuffer other(0x1000, DDSCAPS2_VERTEXBUFFER);  // another buffer's charge must survive
  ASSERT_EQ(Create(other), S_OK);
  DdBuffer b(0x4000, DDSCAPS2_VERTEXBUFFER | DDSCAPS2_HINTDYNAMIC);
  ASSERT_EQ(Create(b), S_OK);
  BufRecord* r = b.record();
  r->ulHandle = 0x21;
  r->pOwner = ctx;
  ctx->aStreams[1].pBuffer = r;

  PVOID first = nullptr, second = nullptr, third = nullptr;
  ASSERT_EQ(Lock(b, DDLOCK_DISCARDCONTENTS, &first), S_OK);
  dBufferUnlock(r, device);
  EXPECT_EQ(b.record(), r);
  EXPECT_EQ(r->ulFlags & (BUF_FLAG_RING | BUF_FLAG_PERSISTENT_LOCK), BUF_FLAG_RING | BUF_FLAG_PERSISTENT_LOCK);
  EXPECT_EQ(r->ulFlags & BUF_FLAG_DYNAMIC, BUF_FLAG_DYNAMIC);  // kept from the old memory
  // The first discard grows the buffer although it is idle: 0x4000 bytes become 0x8000, and the
  // extra 0x4000 counts against the ring budget. Each half is then as large as the buffer that the
  // application created.
  EXPECT_EQ(r->ulAllocSize, 0x8000u);
  EXPECT_EQ(device->D3d.ulRingGrowthBytes, 0x4000u);
  EXPECT_EQ(List()->BufPool.ulCount, 2u);  // the old memory's record went back
  EXPECT_EQ(r->Alloc.ulLockCount, 1u);     // the persistent mapping outlives the unlock

  // The GPU still reads the first half: the next discard hands out the second without a lock.
  MarkBusy(r);
  // Cleared to show that moving to the other half marks the streams too: the memory is the same,
  // but the offset of the data has changed.
  ctx->ulVertexInputDirty = 0;
  ASSERT_EQ(Lock(b, DDLOCK_DISCARDCONTENTS, &second), S_OK);
  dBufferUnlock(r, device);
  EXPECT_EQ(static_cast<BYTE*>(second), static_cast<BYTE*>(first) + 0x4000);
  EXPECT_EQ(r->ulFlags & BUF_FLAG_BUSY, BUF_FLAG_BUSY);  // same memory, still the GPU's
  EXPECT_EQ(ctx->ulVertexInputDirty & VI_DIRTY_STREAMS, VI_DIRTY_STREAMS);
  EXPECT_EQ(r->Alloc.ulLockCount, 1u);

  // Both halves handed out and the record busy: the next discard renames it, from the start.
  ASSERT_EQ(Lock(b, DDLOCK_DISCARDCONTENTS, &third), S_OK);
  dBufferUnlock(r, device);
  // The fence set before the second discard is still pending, so going back to the first half
  // would overwrite data that the GPU may be reading.
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  EXPECT_EQ(r->ulFlags & BUF_FLAG_BUSY, 0u);
  EXPECT_EQ(r->ulFlags & BUF_FLAG_RING, BUF_FLAG_RING);
  EXPECT_EQ(r->ulHandle, 0x21u);
  EXPECT_EQ(ctx->aStreams[1].pBuffer, r);
  EXPECT_EQ(List()->BufPool.ulCount, 2u);

  ctx->aStreams[1].pBuffer = nullptr;
  EXPECT_EQ(dBufferDestroy(device, &b.local), S_OK);
  EXPECT_EQ(device->D3d.ulRingGrowthBytes, 0u);
  // Creation charged 0x4000 for this buffer and the growth was counted apart. Giving back the
  // grown 0x8000 would take too much off the budget and swallow the 0x1000 of the other buffer.
  EXPECT_EQ(device->Alloc.ullVidMemUsed, 0x1000u);  // the budget gets back what creation charged
  EXPECT_EQ(List()->BufPool.ulCount, 1u);
  EXPECT_EQ(dBufferDestroy(device, &other.local), S_OK);
}

TEST_F(D3dBufferTest, RingUseNeedsTheApplicationTheSettingAndTheBudget) {
  // Rows differ from a working setup in one condition. In opt the lowest bit switches the ring on,
  // bits 16 to 23 hold the lock threshold and the top byte the budget in MB: 0x04050001 is on,
  // needs 5 locks and allows 4 MB, and a buffer locked once falls short.
  struct Case {
    const char* name;
    ULONG opt, appId, caps2;
  } cases[] = {
      {"setting off", 0x04000000, 170, DDSCAPS2_VERTEXBUFFER | DDSCAPS2_HINTDYNAMIC},
      {"another application", 0x04000001, 171, DDSCAPS2_VERTEXBUFFER | DDSCAPS2_HINTDYNAMIC},
      {"not dynamic", 0x04000001, 170, DDSCAPS2_VERTEXBUFFER},
      {"fewer locks than the threshold", 0x04050001, 170, DDSCAPS2_VERTEXBUFFER | DDSCAPS2_HINTDYNAMIC},
      {"no ring budget", 0x00000001, 170, DDSCAPS2_VERTEXBUFFER | DDSCAPS2_HINTDYNAMIC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setting(SET_VBLockOpt) = c.opt;
    ctx->ulAppId = c.appId;
    DdBuffer b(0x4000, c.caps2);
    ASSERT_EQ(Create(b), S_OK);
    BufRecord* r = b.record();
    r->pOwner = ctx;
    ASSERT_EQ(Lock(b, DDLOCK_DISCARDCONTENTS), S_OK);
    dBufferUnlock(r, device);
    EXPECT_EQ(r->ulFlags & (BUF_FLAG_RING | BUF_FLAG_PERSISTENT_LOCK), 0u);
    EXPECT_EQ(r->ulAllocSize, 0x4000u);
    // Without a ring the mapping is not persistent, so the unlock has to bring the count back to
    // 0.
    EXPECT_EQ(r->Alloc.ulLockCount, 0u);
    EXPECT_EQ(device->D3d.ulRingGrowthBytes, 0u);
    r->pOwner = nullptr;
    EXPECT_EQ(dBufferDestroy(device, &b.local), S_OK);
  }
}

// Takes the place of the GPU copy. It moves the bytes at once on the CPU, so the busy state seen
// by the test comes from the fence and not from missing data. It checks no range and relies on the
// caller for that.
HRESULT APIENTRY ScriptBufferCopy(DeviceRecord*, SurfRecord* source, SurfRecord* target, ULONG srcOffset,
                                  ULONG dstOffset, ULONG bytes, ULONG) {
  std::memcpy(static_cast<BYTE*>(target->Alloc.pvDriver) + dstOffset,
              static_cast<const BYTE*>(source->Alloc.pvDriver) + srcOffset, bytes);
  return S_OK;
}

TEST_F(D3dBufferTest, HostBlitCopyKeepsTheDestinationBusyUntilItsFence) {
  DdBuffer from(0x1000, DDSCAPS2_VERTEXBUFFER), to(0x1000, DDSCAPS2_VERTEXBUFFER);
  ASSERT_EQ(Create(from), S_OK);
  ASSERT_EQ(Create(to), S_OK);
  BufRecord* src = from.record();
  BufRecord* dst = to.record();
  BufLockRequest w{BUF_LOCK_NO_OVERWRITE, 0, nullptr, nullptr};
  auto* bytes = static_cast<BYTE*>(pSurfLock(device, src, &w));
  ASSERT_NE(bytes, nullptr);
  for (ULONG i = 0; i < 0x100; ++i) bytes[i] = static_cast<BYTE>(i);
  bSurfUnlock(src, device);

  Setting(SET_VBMemCopyUseHostBlt) = 1;
  device->Hwl.pfnBufferCopy = reinterpret_cast<PFN_HWL_DEVICE_PTR>(reinterpret_cast<void*>(&ScriptBufferCopy));
  const ULONG fence = PendingFence();  // the command buffer the copy goes into
  // Copies 0x40 bytes from offset 0x10 of the source to offset 0x200 of the destination. The
  // source holds its own offsets as values, so byte 0x200 must read 0x10 and byte 0x23F must read
  // 0x10 + 0x3F = 0x4F.
  vBufCopy(0, 0x40, device, src, dst, 0x10, 0x200);
  EXPECT_EQ(dst->ulFlags & (BUF_FLAG_BUSY | BUF_FLAG_GPU_WRITE), BUF_FLAG_BUSY | BUF_FLAG_GPU_WRITE);
  EXPECT_EQ(dst->ulFence, fence);
  // The write fence is kept beside the use fence, so that a reader can wait for the GPU's writes
  // alone.
  EXPECT_EQ(dst->ulGpuWriteFence, fence);
  EXPECT_TRUE(bSurfIsBusy(device, dst));
  BufLockRequest test{BUF_LOCK_AFTER_GPU_WRITE | BUF_LOCK_NO_WAIT, 0, nullptr, nullptr};
  EXPECT_EQ(pSurfLock(device, dst, &test), nullptr);  // the CPU may not read it yet

  // Retires the copy's fence; the busy test then answers no and the CPU can read the result.
  processor.Run();
  EXPECT_FALSE(bSurfIsBusy(device, dst));
  BufLockRequest r{BUF_LOCK_NO_OVERWRITE, 0, nullptr, nullptr};
  auto* out = static_cast<const BYTE*>(pSurfLock(device, dst, &r));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[0x200], 0x10);
  EXPECT_EQ(out[0x23F], 0x4F);
  bSurfUnlock(dst, device);
}

TEST_F(D3dBufferTest, CpuCopyWhenTheEngineDeclinesAndRangesAreChecked) {
  DdBuffer from(0x1000, DDSCAPS2_VERTEXBUFFER), to(0x1000, DDSCAPS2_VERTEXBUFFER);
  ASSERT_EQ(Create(from), S_OK);
  ASSERT_EQ(Create(to), S_OK);
  BufRecord* src = from.record();
  BufRecord* dst = to.record();
  BufLockRequest w{BUF_LOCK_NO_OVERWRITE, 0, nullptr, nullptr};
  auto* bytes = static_cast<BYTE*>(pSurfLock(device, src, &w));
  ASSERT_NE(bytes, nullptr);
  std::memset(bytes, 0xA5, 0x1000);
  bSurfUnlock(src, device);
  Setting(SET_VBMemCopyUseHostBlt) = 1;  // no layer copy slot: the engine declines
  vBufCopy(0, 0x20, device, src, dst, 0, 0x10);
  // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which would pass a plain comparison with the buffer
  // size.
  vBufCopy(0, 0x20, device, src, dst, 0, 0xFFFFFFF0);  // offset plus size wraps: nothing copied
  vBufCopy(0, 0x1001, device, src, dst, 0, 0);         // more than the buffer: nothing copied
  // The CPU has finished the copy when the call returns, so there is no GPU use to mark.
  EXPECT_EQ(dst->ulFlags & BUF_FLAG_BUSY, 0u);
  BufLockRequest r{BUF_LOCK_NO_OVERWRITE, 0, nullptr, nullptr};
  auto* out = static_cast<const BYTE*>(pSurfLock(device, dst, &r));
  ASSERT_NE(out, nullptr);
  // The valid copy covers 0x10 to 0x2F. The bytes on either side are still 0, which also shows
  // that neither refused call wrote there.
  EXPECT_EQ(out[0xF], 0);
  EXPECT_EQ(out[0x10], 0xA5);
  EXPECT_EQ(out[0x2F], 0xA5);
  EXPECT_EQ(out[0x30], 0);
  bSurfUnlock(dst, device);
}

TEST_F(D3dBufferTest, WorkerSnapshotsCopyTheMergedRangesBeforeTheHandOff) {
  ASSERT_NE(pLocalSurfListCreate(&ddGlobal, device), nullptr);
  std::vector<BYTE> vertices(0x400), indices(0x100);
  for (size_t i = 0; i < vertices.size(); ++i) vertices[i] = static_cast<BYTE>(i);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<BYTE>(0x80 + i);
  BufWrapDesc vd{0x400, vertices.data(), 0, DDSCAPS2_VERTEXBUFFER};
  BufWrapDesc id{0x100, indices.data(), 0, DDSCAPS2_INDEXBUFFER};
  BufRecord* vb = pResMemWrapUser(&vd, device, &List()->BufPool);
  BufRecord* ib = pResMemWrapUser(&id, device, &List()->BufPool);
  ASSERT_TRUE(vb && ib);
  std::vector<WorkerRangeItem> items(WORKER_RANGE_ITEMS);
  WorkerRangeList list{items.data(), 0};

  WorkerDraw a{}, b{};
  // A range holds its flags, first byte, end and buffer, with the end exclusive. The whole-buffer
  // flag makes the two offsets irrelevant; they are taken from the buffer's size instead.
  a.aRange[0] = {0, 0x40, 0x80, vb};
  a.aRange[16] = {WORKER_RANGE_WHOLE, 0, 0, ib};
  b.aRange[3] = {0, 0x100, 0x180, vb};  // the same buffer from another stream: one item, widened
  EXPECT_TRUE(bWorkerSnapshotAdd(&list, &a));
  EXPECT_TRUE(bWorkerSnapshotAdd(&list, &b));
  ASSERT_EQ(list.ulCount, 2u);
  EXPECT_EQ(items[0].ulFirst, 0x40u);
  // The ranges 0x40 to 0x80 and 0x100 to 0x180 become one from 0x40 to 0x180. The gap between them
  // is copied as well, the price of one item for each buffer.
  EXPECT_EQ(items[0].ulEnd, 0x180u);
  EXPECT_EQ(items[1].ulFirst, 0u);
  EXPECT_EQ(items[1].ulEnd, 0x100u);
  EXPECT_EQ(vb->ulFlags & BUF_FLAG_SNAPSHOT, BUF_FLAG_SNAPSHOT);

  ASSERT_TRUE(bWorkerSnapshotCopy(&list, device));
  vertices[0x50] = 0xEE;  // the caller changes its memory after the hand-off
  BufLockRequest req{BUF_LOCK_NO_OVERWRITE, 0, nullptr, nullptr};
  auto* seen = static_cast<const BYTE*>(pSurfLock(device, vb, &req));
  // The copy keeps the buffer's own offsets, so code that locks the buffer can index it as before.
  // Byte 0x50 shows the old value and not 0xEE, since the copy was made before the change.
  EXPECT_EQ(seen, vb->pbWorkerCopy);
  EXPECT_EQ(seen[0x50], 0x50);
  EXPECT_EQ(seen[0x17F], 0x7F);
  EXPECT_EQ(seen[0x180], 0);  // outside the recorded range

  // Ends the snapshot: the buffer leaves the list, and the next lock returns the caller's live
  // memory again.
  vWorkerSnapshotReset(&list);
  EXPECT_EQ(list.ulCount, 0u);
  EXPECT_EQ(vb->ulFlags & BUF_FLAG_USE_SNAPSHOT, 0u);
  EXPECT_EQ(vb->ulWorkerItem, BUF_WORKER_ITEM_NONE);
  EXPECT_EQ(pSurfLock(device, vb, &req), vertices.data());

  // A buffer larger than 1 MB cannot be entered, nor more than 100 buffers.
  std::vector<BYTE> big(WORKER_RANGE_MAX_BYTES + 4);
  BufWrapDesc bd{static_cast<ULONG>(big.size()), big.data(), 0, DDSCAPS2_VERTEXBUFFER};
  BufRecord* large = pResMemWrapUser(&bd, device, &List()->BufPool);
  WorkerDraw c{};
  c.aRange[0] = {WORKER_RANGE_WHOLE, 0, 0, large};
  EXPECT_FALSE(bWorkerSnapshotAdd(&list, &c));
  // A refused draw must not leave a partly filled item in the list.
  EXPECT_EQ(list.ulCount, 0u);
  list.ulCount = WORKER_RANGE_ITEMS;
  // Empty items keep the buffers of draw a from matching an entry already there, so adding them
  // would need places beyond the last one.
  for (WorkerRangeItem& item : items) item = {0, 0, nullptr};
  EXPECT_FALSE(bWorkerSnapshotAdd(&list, &a));
  // The count was set by hand and stands for no real entries, so it is taken back before the
  // records are freed.
  list.ulCount = 0;
  vResMemFree(large, device);
  vResMemFree(vb, device);
  vResMemFree(ib, device);
}

TEST_F(D3dBufferTest, ContextStatisticsAddIntoTheDeviceTotals) {
  // Values chosen to tell the rules apart: counts add up (2 + 3 = 5), totals add up in 64 bits
  // (0x100000000 + 0xFFFFFFFF = 0x1FFFFFFFF), and the maximum is the larger one, 40, rather than a
  // sum of 70.
  device->D3d.StatsTotals.aGroup[5] = {2, 0x100000000ull, 40};
  ctx->pStats = static_cast<D3dCtxStats*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(D3dCtxStats), kTag));
  ASSERT_NE(ctx->pStats, nullptr);
  ctx->pStats->aGroup[5] = {3, 0xFFFFFFFFull, 30};
  ctx->pStats->aGroup[42] = {1, 7, 7};
  vCtxFlushStats(ctx);
  EXPECT_EQ(ctx->pStats, nullptr);
  const D3dStatsGroup& g = device->D3d.StatsTotals.aGroup[5];
  EXPECT_EQ(g.ulCount, 5u);
  EXPECT_EQ(g.ullTotal, 0x1FFFFFFFFull);
  EXPECT_EQ(g.ulMax, 40u);
  EXPECT_EQ(device->D3d.StatsTotals.aGroup[42].ulMax, 7u);

  // Without a capture the context keeps no record.
  ctx->pStats = static_cast<D3dCtxStats*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(D3dCtxStats), kTag));
  // Success with a null record is a normal result here, so users of pStats must expect null. A
  // record left from before is dropped as well.
  EXPECT_EQ(dCtxAllocStats(ctx), S_OK);
  EXPECT_EQ(ctx->pStats, nullptr);
}

TEST_F(D3dBufferTest, IndexRangeAndBoundMarks) {
  vCtxSetIndexRange(ctx, 3, 40);
  EXPECT_EQ(ctx->ulRangeLow, 3u);
  EXPECT_EQ(ctx->ulRangeCount, 40u);
  EXPECT_EQ(ctx->ulVertexInputDirty & VI_DIRTY_RANGE, VI_DIRTY_RANGE);
  ctx->ulVertexInputDirty = 0;
  // Setting the range already in place must not mark it dirty, which spares setting it up again.
  vCtxSetIndexRange(ctx, 3, 40);
  EXPECT_EQ(ctx->ulVertexInputDirty, 0u);
  Setting(SET_ForceMaxIndexRange) = 1;
  // The forced setting overrides the arguments: the range becomes 0 with a count of 0xFFFFFF,
  // although the caller passed 3 and 40.
  vCtxSetIndexRange(ctx, 3, 40);
  EXPECT_EQ(ctx->ulRangeLow, 0u);
  EXPECT_EQ(ctx->ulRangeCount, 0xFFFFFFu);

  BufRecord r{};
  EXPECT_FALSE(bBufferBoundMark(ctx, &r));
  // Bound as the index buffer, with no stream using it; the mark still sets the stream bits, so
  // index bindings count as bindings too.
  ctx->Index.pBuffer = &r;
  EXPECT_TRUE(bBufferBoundMark(ctx, &r));
  EXPECT_EQ(ctx->ulVertexInputDirty & VI_DIRTY_STREAMS, VI_DIRTY_STREAMS);
  // The record lives on the test's stack, so the context has to let go of it before the test
  // returns.
  EXPECT_TRUE(vCtxUnbindBuffer(ctx, &r));
  EXPECT_EQ(ctx->Index.pBuffer, nullptr);
}

}  // namespace
}  // namespace d3dtest

// Library creation and the client services over the display driver's kernel services.
#include "core/library_client.h"

#include "blt_device.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "memory_fixture.h"

namespace memtest {
namespace {

// Pool tag whose live allocations the leak checks count: a test notes the count first and expects
// the same number after its releases.
constexpr ULONG kTag = MakePoolTag("DZYN");

// Adds to the base fixture what the client services work on: a chip identity, the command buffers
// and the filled callback table the tests call through.
class LibraryClient : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    // Creation succeeds for family 8; the first test switches to 7 to get a refusal.
    device->ulFamilyCode = 8;
    device->ulChipFamily = 100;
    device->ulChipRevision = 30;
    // Needs the device record the base SetUp has just made, and gives the tests the current buffer
    // that WriteOneDword writes to.
    vCmdBufInit(device.get());
    vHwFillBltCallbacks(&cb);
  }
  void TearDown() override {
    // Runs before the base TearDown, which closes the memory manager and clears the driver calls.
    vCmdBufTeardown(device.get());
    MemoryTest::TearDown();
  }
  BltLibClientCallbacks cb = {};
};

TEST_F(LibraryClient, BothLibrariesAreMadeOnTheDeviceAndReleasedLeavingNothing) {
  const size_t before = EngTestLiveAllocations(kTag);
  const ULONG addrParams[8] = {0, 2, 0, 0, 0, 0, 0, 0};
  HANDLE surfAddr = nullptr;
  ASSERT_EQ(dHwCreateSurfAddrCalc(device.get(), addrParams, 8, &surfAddr), S_OK);
  ASSERT_NE(surfAddr, nullptr);
  // Taken while the first library is alive, so an equal count after the refused second creation
  // shows that the refusal allocated nothing.
  const size_t withAddrLib = EngTestLiveAllocations(kTag);
  EXPECT_EQ(dHwCreateSurfAddrCalc(device.get(), addrParams, 8, &surfAddr), D3DERR_DRIVERINTERNALERROR);
  EXPECT_EQ(EngTestLiveAllocations(kTag), withAddrLib) << "a second creation makes nothing";

  BltLibParams p = {};
  p.ulAddrLib = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(surfAddr));
  HANDLE bltDevice = nullptr, bltContext = nullptr;
  ASSERT_EQ(dHwCreateBltLib(device.get(), reinterpret_cast<const ULONG*>(&p), &bltDevice, &bltContext), S_OK);
  EXPECT_NE(bltDevice, nullptr);
  EXPECT_NE(bltContext, nullptr);
  // Creating the blit library also gives the device its scratch request record, and destroying the
  // library takes it away again.
  ASSERT_NE(device->pScratchRequest, nullptr);
  // The blit library goes first, since it was created with the address library's handle.
  vHwDestroyBltLib(device.get(), bltDevice, bltContext);
  EXPECT_EQ(device->pScratchRequest, nullptr);
  vHwReleaseSurfAddrCalc(device.get(), surfAddr);
  EXPECT_EQ(EngTestLiveAllocations(kTag), before);

  // A family the library has no device for leaves nothing either.
  device->ulFamilyCode = 7;
  // Both handles still hold the values of the destroyed library here, so the null checks below
  // show that a failed creation clears its outputs.
  EXPECT_NE(dHwCreateBltLib(device.get(), reinterpret_cast<const ULONG*>(&p), &bltDevice, &bltContext), S_OK);
  EXPECT_EQ(bltDevice, nullptr);
  EXPECT_EQ(bltContext, nullptr);
  EXPECT_EQ(EngTestLiveAllocations(kTag), before);
}

// What the library keeps of its creation record, read back from the device it made.
TEST_F(LibraryClient, BlitDeviceGetsTheAdapterFactorsChipConfigurationAndEachGpusChip) {
  // Points into the device's own chip information; the words must be set before each creation,
  // which is when they are read.
  ULONG* adapter = device->ChipInfo.aulAdapter;
  // 0xABCD0004 & 0xFFFF is 4, the DeviceId expected below.
  adapter[ADAPTER_CHIP_CONFIG_WORD] = 0xABCD0004;  // only the low 16 bits are the configuration value
  adapter[ADAPTER_BLT_FACTOR3_WORD] = 3;
  adapter[ADAPTER_BLT_FACTOR4_WORD] = 7;
  device->ChipInfo.aulChipInfo[CHIPINFO_GPU1_CHIP_WORD] = 101;
  device->ChipInfo.aulChipInfo[CHIPINFO_GPU1_REVISION_WORD] = 12;
  // Caps bit 0 goes with factor 3 (value 3) reaching Setting3. Factor 4 (value 7) is expected in
  // Setting4 in the rows that have caps bit 2 and two GPUs. In the other rows the setting stays 0
  // although the adapter word is filled.
  struct Case {
    ULONG caps, twoGpus, setting3, setting4, gpu1Chip, gpu1Rev;
  } cases[] = {
      {0x0, 0, 0, 0, 0, 0},
      {0x1, 0, 3, 0, 0, 0},
      {0x4, 1, 0, 7, 101, 12},
      {0x5, 1, 3, 7, 101, 12},
  };
  for (const Case& c : cases) {
    adapter[ADAPTER_BLT_CAPS_WORD] = c.caps;
    BltLibParams p = {};
    p.bTwoGpus = c.twoGpus;
    HANDLE bltDevice = nullptr, bltContext = nullptr;
    ASSERT_EQ(dHwCreateBltLib(device.get(), reinterpret_cast<const ULONG*>(&p), &bltDevice, &bltContext), S_OK);
    // The handle is the address of the BltDevice itself, so its fields can be read directly.
    const auto* made = static_cast<const BltDevice*>(bltDevice);
    EXPECT_EQ(made->DeviceId, 4u) << c.caps;
    EXPECT_EQ(made->Setting3, c.setting3) << c.caps;
    EXPECT_EQ(made->Setting4, c.setting4) << c.caps;
    EXPECT_EQ(made->ChipCode[0], 100u);
    EXPECT_EQ(made->ChipRevision[0], 30u);
    // The zeros in the one-GPU rows are fillers, so the second GPU's entries are compared only
    // when there is one.
    if (c.twoGpus) {
      EXPECT_EQ(made->ChipCode[1], c.gpu1Chip) << c.caps;
      EXPECT_EQ(made->ChipRevision[1], c.gpu1Rev) << c.caps;
    }
    vHwDestroyBltLib(device.get(), bltDevice, bltContext);
  }
}

// The scratch serves one request of up to 1136 bytes. The 100-byte request gets other memory
// because the scratch is taken, the 1137-byte one because it is too large, and the 16-byte one
// gets the scratch again once it is free.
TEST_F(LibraryClient, RequestRecordsUseTheScratchOnceAtATime) {
  BltLibParams p = {};
  HANDLE d = nullptr, c = nullptr;
  ASSERT_EQ(dHwCreateBltLib(device.get(), reinterpret_cast<const ULONG*>(&p), &d, &c), S_OK);
  PVOID first = pHwAlloc(device.get(), 1136);
  PVOID second = pHwAlloc(device.get(), 100);
  EXPECT_EQ(first, device->pScratchRequest);
  EXPECT_NE(second, first);
  // The block comes first and the device second, the reverse of pHwAlloc.
  vHwFree(first, device.get());
  EXPECT_EQ(device->pScratchRequest, first) << "freeing the scratch only marks it free";
  PVOID large = pHwAlloc(device.get(), 1137);
  EXPECT_NE(large, device->pScratchRequest) << "a larger request never gets the scratch";
  // This request is not freed, so the library is destroyed while its scratch is marked as taken.
  EXPECT_EQ(pHwAlloc(device.get(), 16), device->pScratchRequest);
  vHwFree(large, device.get());
  vHwFree(second, device.get());
  vHwDestroyBltLib(device.get(), d, c);
}

TEST_F(LibraryClient, VideoMemoryLocksAndFreesAfterTheBuffersFence) {
  BltVidAllocRequest request = {0x1, 0x4000, 0x1000};
  BltVidAllocation out = {};
  ASSERT_EQ(cb.pfnVidMemAlloc(device.get(), &request, &out), BLT_OK);
  ASSERT_NE(out.Allocation, nullptr);
  // The allocation handle is the AllocRecord itself, and the same pointer goes to lock, unlock and
  // free.
  auto* record = static_cast<AllocRecord*>(out.Allocation);
  EXPECT_EQ(out.GpuAddress.Value(), record->ullGpuAddr);
  EXPECT_EQ(cb.pfnVidMemAlloc(device.get(), nullptr, &out), BLT_INVALID);

  // The lock's answer plus the low word of the GPU address is the driver address of the first byte.
  BltLockRecord lock = {0, record};
  // The answer is biased and must not be dereferenced as it is. With a driver address of
  // 0x50000000 and a low word of 0x00200000 the lock would answer 0x4FE00000.
  auto* p = static_cast<BYTE*>(cb.pfnLock(device.get(), &lock));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p + out.GpuAddress.Low), reinterpret_cast<ULONG_PTR>(record->pvDriver));
  cb.pfnUnlock(device.get(), record);
  EXPECT_EQ(cb.pfnLock(device.get(), nullptr), nullptr);

  // Work written before the free is submitted first: the memory goes with that buffer's fence.
  ASSERT_NE(WriteOneDword(), 0u);
  // Read after the dword is written, so the one extra submit can only come from the free.
  const ULONG submits = device->CmdBufs.ulSubmitCount;
  EXPECT_EQ(cb.pfnVidMemFree(device.get(), record), BLT_OK);
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, submits + 1);
  EXPECT_EQ(cb.pfnVidMemFree(device.get(), nullptr), BLT_INVALID);
}

// A CPU fill through the library made here lands at the allocation's driver address: the lock's
// answer and the descriptor's full GPU address add up to the byte.
TEST_F(LibraryClient, CpuPathsReachTheAllocationThroughTheDeviceLock) {
  BltLibParams p = {};
  HANDLE d = nullptr, c = nullptr;
  ASSERT_EQ(dHwCreateBltLib(device.get(), reinterpret_cast<const ULONG*>(&p), &d, &c), S_OK);
  BltVidAllocRequest request = {0x1, 0x1000, 0x100};
  BltVidAllocation out = {};
  ASSERT_EQ(cb.pfnVidMemAlloc(device.get(), &request, &out), BLT_OK);
  auto* record = static_cast<AllocRecord*>(out.Allocation);
  // With a low word of 0 the bias would vanish, and the fill would land correctly even if the lock
  // did not apply it.
  ASSERT_NE(out.GpuAddress.Low, 0u);

  BltFillDesc fill = {};
  fill.Flags = BLT_FILL_CPU | BLT_FILL_COLOR;
  fill.Color.Allocation = record;
  fill.Color.GpuAddress = out.GpuAddress;
  fill.Color.Format = 81;
  // The pitch counts pixels, so a row is 8 dwords in the check below.
  fill.Color.Width = fill.Color.Pitch = 8;
  fill.Color.Height = fill.Color.PaddedHeight = 4;
  fill.Color.SampleCount = 1;
  const BltRect rect = {1, 1, 2, 2};
  fill.Rects = &rect;
  const FLOAT white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  std::memcpy(fill.FillColor, white, sizeof(white));
  ASSERT_EQ(dBltLibFill(c, &fill), BLT_OK);
  const auto* words = static_cast<const ULONG*>(record->pvDriver);
  // The rectangle starts at column 1 of row 1, which is dword 1 * 8 + 1 = 9.
  EXPECT_EQ(words[8 + 1], 0xFFFFFFFFu);
  // Pixel (0, 0) lies outside the rectangle and must keep its zero.
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(cb.pfnVidMemFree(device.get(), record), BLT_OK);
  vHwDestroyBltLib(device.get(), d, c);
}

TEST_F(LibraryClient, CommandBufferServicesResolveTheirBuffer) {
  // The second field picks the buffer, 0 for the current one and 1 for the second. The null
  // pointer is filled in when a service resolves it, as checked after pfnEnsureCmdSpace.
  BltClientCmdBuf main = {device.get(), 0, nullptr};
  BltClientCmdBuf second = {device.get(), 1, nullptr};
  device->CmdBufs.pCmdBufSecond = nullptr;
  EXPECT_EQ(cb.pfnCmdSpaceLeft(&second), 0u) << "no second buffer";
  EXPECT_EQ(cb.pfnCmdSpaceLeft(nullptr), 0u);
  const BltCmdSpaceRecord space = {16, 0};
  EXPECT_EQ(cb.pfnEnsureCmdSpace(&main, &space), BLT_OK);
  EXPECT_EQ(main.pCmdBuf, device->CmdBufs.pCmdBufCur);
  EXPECT_EQ(cb.pfnEnsureCmdSpace(&main, nullptr), BLT_INVALID);
  CmdBuf* cur = device->CmdBufs.pCmdBufCur;
  const ULONG left = cb.pfnCmdSpaceLeft(&main);
  uint32_t* w = cb.pfnReserveCmdSpace(&main, 4);
  ASSERT_NE(w, nullptr);
  // Space is counted in dwords, so reserving 4 lowers it by exactly 4.
  EXPECT_EQ(cb.pfnCmdSpaceLeft(&main), left - 4);

  // Relocations off: nothing appended.
  const ULONG relocs = cur->ulRelocCount;
  AllocRecord record = {};
  record.hKmm = reinterpret_cast<HANDLE>(0x55);
  BltRelocRequest r = {&record, 0x1000, 1, 2, 1, 0};
  cur->ulRelocMode = 0;
  cb.pfnAddReloc(&main, &r);
  EXPECT_EQ(cur->ulRelocCount, relocs);
  // Stands in for the buffer's own relocation list, so the appended entry can be inspected as
  // list[0].
  CmdBufReloc list[4] = {};
  CmdBufReloc* saved = cur->pRelocCur;
  cur->pRelocCur = list;
  cur->ulRelocMode = 1;
  r.Flags = 1u << 10;
  cb.pfnAddReloc(&main, &r);
  EXPECT_EQ(cur->ulRelocCount, relocs + 1);
  EXPECT_EQ(list[0].hAlloc, 0x55u) << "the allocation's command-manager handle";
  EXPECT_EQ(list[0].ulControl >> 24, 22u) << "kind 1 with flag bit 10";
  // The local array dies with this test, and the buffer is still used by the teardown, so its
  // pointer, mode and count all go back to the values of an empty run.
  cur->pRelocCur = saved;
  cur->ulRelocMode = 0;
  cur->ulRelocCount = relocs;
}

TEST_F(LibraryClient, CompilerRecordAndMemoryBlocks) {
  // Left uninitialised on purpose of the check: the values tested below have to come from
  // vFillScCreateInfo.
  ScCreateInfo info;
  vFillScCreateInfo(&info, device.get());
  EXPECT_EQ(info.callerWord0, 0xFFFFFFFFu);
  EXPECT_EQ(info.unread10, 1u);
  EXPECT_EQ(info.userData, device.get());
  ASSERT_NE(info.allocate, nullptr);
  void* block = info.allocate(info.userData, 64);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(info.free(info.userData, block), 0u);
  // Freeing null answers 0 like a normal free, whereas vHwFreeMemBlock answers 3 for a null block.
  EXPECT_EQ(info.free(info.userData, nullptr), 0u);
  uint32_t value = 0;
  EXPECT_EQ(info.service0(nullptr, "Anything", &value), 3u);
  for (ScServiceFn f : {info.service2, info.service3, info.service4, info.service5}) EXPECT_NE(f, nullptr);

  const size_t before = EngTestLiveAllocations(kTag);
  MemBlock sys = {};
  sys.bSystemMemory = 1;
  ASSERT_NE(pHwAllocMemBlock(device.get(), 256, &sys), nullptr);
  // The block is reused without a free between. Only one free follows, so the count returns to its
  // start only if this call released the 256 bytes.
  ASSERT_NE(pHwAllocMemBlock(device.get(), 512, &sys), nullptr) << "asked again, the old memory goes";
  EXPECT_EQ(sys.ulState, MEMBLOCK_ALLOCATED | MEMBLOCK_SYSTEM);
  EXPECT_EQ(sys.Alloc.ulSize, 512u);
  EXPECT_EQ(vHwFreeMemBlock(&sys, device.get(), 0), 0u);
  EXPECT_EQ(EngTestLiveAllocations(kTag), before);
  EXPECT_EQ(vHwFreeMemBlock(nullptr, device.get(), 0), 3u);
  EXPECT_EQ(pHwAllocMemBlock(device.get(), 0, &sys), nullptr);

  MemBlock vid = {};
  vid.ulKindCount = 1;
  vid.aulKind[0] = PLACEMENT_LOCAL;
  // A request for 100 bytes is rounded up to one granule, 0x1000.
  vid.ulSizeGranule = 0x1000;
  ASSERT_NE(pHwAllocMemBlock(device.get(), 100, &vid), nullptr);
  EXPECT_EQ(vid.ulState, MEMBLOCK_ALLOCATED);
  EXPECT_EQ(vid.Alloc.ulSize, 0x1000u) << "raised to the granule";
  EXPECT_EQ(vHwFreeMemBlock(&vid, device.get(), 0), 0u);
  // A state of 0 marks the block as empty again.
  EXPECT_EQ(vid.ulState, 0u);
}

// A block that held video memory and is asked for again as system memory gives the video memory back.
TEST_F(LibraryClient, VideoBlockAskedAgainAsSystemMemoryFreesItsVideoAllocation) {
  // Counts the simulated memory manager's allocations, because video memory is not measured by the
  // pool tag.
  const size_t before = mm().allocations.size();
  MemBlock block = {};
  block.ulKindCount = 1;
  block.aulKind[0] = PLACEMENT_LOCAL;
  ASSERT_NE(pHwAllocMemBlock(device.get(), 0x1000, &block), nullptr);
  ASSERT_EQ(mm().allocations.size(), before + 1);
  // Only the wish changes here; ulState still records video memory, which tells the next call what
  // it has to release.
  block.bSystemMemory = 1;
  ASSERT_NE(pHwAllocMemBlock(device.get(), 0x1000, &block), nullptr);
  EXPECT_EQ(block.ulState, MEMBLOCK_ALLOCATED | MEMBLOCK_SYSTEM);
  vCmdBufKick(device.get());  // the fence the video memory was freed with retires
  // Freed memory may still be held in the allocation cache after its fence retires, so the count
  // is compared only after the flush.
  vAllocCacheFlush(device.get());
  EXPECT_EQ(mm().allocations.size(), before) << "the video allocation is released";
  vHwFreeMemBlock(&block, device.get(), 0);
}

}  // namespace
}  // namespace memtest

// A device on the miniport stand-in, for the tests of the parts that live in a device: its memory
// manager, pools and heaps. Tests shape the miniport's memory before Create().
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "eng/eng_test.h"
#include "sim/miniport.h"

class DeviceFixture : public ::testing::Test {
 protected:
  static constexpr ULONG kChunkSize = 0x1000;

  // Fills the open request and creates the device; false when creation fails.
  bool TryCreate() {
    request.size = sizeof request;
    request.miniportDevice = &handle;
    request.deviceSlot = &device;
    request.memMgrChunkSize = kChunkSize;
    request.chipFamilyCode = familyCode;
    request.chipRevision = revision;
    request.adapterInfo = adapter;
    request.chipArgument = chipArgumentRecord ? chipArgumentRecord : chipArgument;
    request.externalFlags = &externalFlags;
    if (!bCmmqsCreateDevice(&request)) return false;
    manager = device->memoryManager;
    return true;
  }
  void Create() { ASSERT_TRUE(TryCreate()); }

  void TearDown() override {
    EngTestSetVirtualTime(false);  // tests that wait out a time-out switch it on
    miniport.ClearFailures();
    for (CmmqsMemHandle& h : taken) vCmmqsHeapFreeBlock(&h);
    if (device) {
      vCmmqsTeardownDevice(device, nullptr);
      device->ops->destroy(device, CMMQS_DESTROY_FREE);
    }
    EXPECT_EQ(miniport.LiveBlocks(), 0u);
    EXPECT_EQ(EngTestLiveAllocations(MakePoolTag("DARD")), 0u);
  }

  // Takes every free byte of the Pageable pool and refuses it more memory; a hole of `hole`
  // bytes stays free for the next driver allocation.
  void ExhaustDriverMemory(ULONG hole = 0) {
    CmmqsMemHandle kept{};
    if (hole) {
      ASSERT_NE(pCmmqsDriverAlloc(manager, hole, &kept), nullptr);
    }
    for (CmmqsHeap* heap = manager->pageable.firstHeap; heap; heap = heap->nextHeap)
      while (heap->freeList.links.first) {
        auto* block = static_cast<CmmqsHeapBlock*>(heap->freeList.links.first);
        CmmqsHeapBlock* whole = pCmmqsHeapTakeUnaligned(heap, block->size, false);
        ASSERT_NE(whole, nullptr);
        taken.push_back(CmmqsMemHandle{heap, whole});
      }
    if (kept.block) vCmmqsHeapFreeBlock(&kept);
    miniport.FailCall(sim::EntryCode(32), 0, 1000000);
  }

  sim::Board board;
  HANDLE handle = reinterpret_cast<HANDLE>(0x5400);
  sim::Miniport miniport{board, handle};
  CmmqsDevice* device = nullptr;
  CmmqsMemoryManager* manager = nullptr;
  ULONG adapter[8] = {};
  ULONG familyCode = 90, revision = 10;
  ULONG externalFlags = 0;
  BYTE chipArgument[4] = {};
  void* chipArgumentRecord = nullptr;  // the miniport's, when a test wants the register aperture
  CmmqsOpenRequest request{};
  std::vector<CmmqsMemHandle> taken;
};

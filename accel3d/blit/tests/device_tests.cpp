// Devices and contexts: the copied creation record, the shared allocator, sample tables, the YUV
// matrices, the client wrappers and the teardown order.
#include "tests/blt_test_support.h"

namespace {

// Checks what devices and contexts take from their creation records, how their client wrappers
// behave and what they give back on destruction. Many tests use a recording device whose family
// hooks note what they saw and can be told to fail. Two counted allocator pairs, g_pairA and
// g_pairB, show which pair served a request, while the fake client's lists show what reached the
// client and in what order. Some of the fakes' switches are static or live in the fixture's
// device, so a test that changes them sets them back where later steps depend on it.
TEST_F(BltOps, CreationCopiesTheRecordReadingZeroCountsAsDefaults) {
    EXPECT_EQ(device->GpuCount, 1u);
    EXPECT_EQ(device->SysAllocGranule, 0x40000u);
    EXPECT_EQ(device->ClientVideoMemoryAllowed, 1u);
    EXPECT_EQ(device->ClientHandle, &client);
    EXPECT_NE(device->FormatTable, nullptr);

    BltLibCreateInfo other = MakeCreateInfo(&client, 8);
    other.GpuCount = 2;
    other.ChipCode[0] = 90, other.ChipCode[1] = 91, other.ChipCode[2] = 99;
    other.ChipRevision[0] = 3, other.ChipRevision[1] = 4;
    other.SysAllocGranule = 0x1000;
    other.Setting7 = 0x77, other.Setting8 = 0x88, other.DeviceId = 10;
    other.Flags = 0;  // video memory not allowed after creation
    RecordingDevice* d = CreateRecordingDevice(other);
    ASSERT_NE(d, nullptr);
    // The permission reads 1 while the family hook runs and 0 once creation has returned, so the
    // record's own answer takes effect only after the hook.
    EXPECT_EQ(d->initSawVideoAllowed, 1u) << "initialisation may allocate";
    EXPECT_EQ(d->ClientVideoMemoryAllowed, 0u);
    EXPECT_EQ(d->ChipCode[1], 91u);
    EXPECT_EQ(d->ChipCode[2], 0u) << "only the first GpuCount GPUs are copied";
    EXPECT_EQ(d->ChipRevision[1], 4u);
    EXPECT_EQ(d->SysAllocGranule, 0x1000u);
    EXPECT_EQ(d->Setting7, 0x77u);
    EXPECT_EQ(d->Setting8, 0x88u);
    EXPECT_EQ(d->DeviceId, 10u);
    EXPECT_EQ(dBltLibDestroyDevice(d), BLT_OK);
}

TEST_F(BltOps, BothYuvMatricesAreBitExact) {
    // The values are raw float bits compared with memcmp, so even a last-bit rounding change
    // fails. 0xBF008080 is -128/255 and 0xBD808081 is -16/255, an offset that only the video-range
    // matrix has; its 0x3F950A85 is about 1.164 where the full-range one has 1.0.
    const uint32_t video[16] = {0xBD808081, 0xBF008080, 0xBF008080, 0, 0x3F950A85, 0, 0x3FCC4A9E, 0,
                                0x3F950A85, 0xBEC894FA, 0xBF501EAD, 0, 0x3F950A85, 0x40011A50, 0, 0};
    const uint32_t full[16] = {0, 0xBF008080, 0xBF008080, 0, 0x3F800000, 0, 0x3FAF7CEE, 0,
                               0x3F800000, 0xBEAC0831, 0xBF32B021, 0, 0x3F800000, 0x3FDDB22D, 0, 0};
    EXPECT_EQ(std::memcmp(device->YuvMatrix, full, sizeof(full)), 0);
    BltLibCreateInfo other = info;
    other.VideoRangeYuv = 1;
    RecordingDevice* d = CreateRecordingDevice(other);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::memcmp(d->YuvMatrix, video, sizeof(video)), 0);
    EXPECT_EQ(dBltLibDestroyDevice(d), BLT_OK);
}

TEST_F(BltOps, TwoDevicesAllocateThroughTheSecondCreationsPair) {
    BltLibCreateInfo second = MakeCreateInfo(&client, 6);
    second.Callbacks.pfnSysMemAlloc = SysAllocB;
    second.Callbacks.pfnSysMemFree = SysFreeB;
    BltLibDeviceInfo out = {};
    ASSERT_EQ(dBltLibCreateDevice(&second, &out), BLT_OK);
    // Counted after the second creation, which replaced the library-wide pair. The context below
    // belongs to the first device, yet it must draw on pair B and leave pair A's count alone.
    const int aBefore = g_pairA.allocs, bBefore = g_pairB.allocs;
    BltLibHandle c = pBltLibCreateContext(device, &pair);  // the first device
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(g_pairA.allocs, aBefore);
    EXPECT_GT(g_pairB.allocs, bBefore);
    EXPECT_EQ(dBltLibDestroyContext(c), BLT_OK);
    EXPECT_EQ(dBltLibDestroyDevice(out.Device), BLT_OK);
}

TEST_F(BltOps, SampleTablesAreTheDevicesOwnCopies) {
    BltPoint four[4] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
    BltPoint thirtyTwo[32];
    for (int i = 0; i < 32; ++i) thirtyTwo[i] = {i, -i};
    BltLibCreateInfo other = info;
    // Bit n stands for n samples and bit 0 for 32, while the table for n samples sits at index n -
    // 1: 4 samples use bit 4 and index 3, 32 samples use bit 0 and index 31.
    other.SampleTableMask = (1u << 4) | (1u << 0) | (1u << 8);  // 4, 32 and 8 samples (no pointer for 8)
    other.SampleTables[3] = four;
    other.SampleTables[31] = thirtyTwo;
    // The copies come from the record's own pair, not the library-wide one.
    other.Callbacks.pfnSysMemAlloc = SysAllocB;
    other.Callbacks.pfnSysMemFree = SysFreeB;
    // With pair A library-wide, the device object itself comes from A, and what pair B counts is
    // the tables alone.
    vBltLibSetAllocator(SysAllocA, SysFreeA);
    RecordingDevice* d = pBltLibNew<RecordingDevice>();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->Setup(other), BLT_OK);

    EXPECT_EQ(d->SampleTableMask, (1u << 4) | (1u << 0) | (1u << 2)) << "2 from the family default, 8 dropped";
    ASSERT_NE(d->SampleTables[3], nullptr);
    EXPECT_NE(d->SampleTables[3], four);
    EXPECT_EQ(std::memcmp(d->SampleTables[3], four, sizeof(four)), 0);
    ASSERT_NE(d->SampleTables[31], nullptr);
    EXPECT_EQ(std::memcmp(d->SampleTables[31], thirtyTwo, sizeof(thirtyTwo)), 0);
    EXPECT_EQ(d->SampleTables[1][1].x, 4);
    EXPECT_EQ(d->SampleTables[7], nullptr);
    EXPECT_EQ(g_pairB.allocs, 3);
    // A point takes 8 bytes, so the tables for 2, 4 and 32 samples need 16, 32 and 256 bytes,
    // allocated in rising order of sample count.
    EXPECT_EQ(g_pairB.sizes, (std::vector<uint32_t>{16, 32, 256}));

    BltOpState op = {};
    op.SampleCount = 4;
    EXPECT_EQ(d->SamplePositions(op, 0), d->SampleTables[3]);
    op.SampleWords[0] = (uint32_t)(uintptr_t)thirtyTwo;
    EXPECT_EQ(d->SamplePositions(op, 0), thirtyTwo) << "the operation's own pattern first";
    // The operation's pattern is still set, so a single sample answers null whatever pattern there
    // is.
    op.SampleCount = 1;
    EXPECT_EQ(d->SamplePositions(op, 0), nullptr);

    EXPECT_EQ(d->Teardown(), BLT_OK);
    // The three tables go back to pair B, the pair they came from.
    EXPECT_EQ(g_pairB.frees, 3);
}

TEST_F(BltOps, AFailedSampleTableCopyClearsItsBit) {
    BltLibCreateInfo other = info;
    // failAt is the index of the allocation to fail: allocs + 0 is the device, + 1 the format
    // table and + 2 the sample table.
    g_pairA.failAt = g_pairA.allocs + 2;  // device, format table, then the table for 2 samples
    RecordingDevice* d = CreateRecordingDevice(other);
    // A lost sample table does not stop creation. The mask bit goes with it, so the mask never
    // promises a table that is null.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->SampleTableMask, 0u);
    EXPECT_EQ(d->SampleTables[1], nullptr);
    EXPECT_EQ(dBltLibDestroyDevice(d), BLT_OK);
}

TEST_F(BltOps, AFailingFamilyInitialisationReleasesTheDevice) {
    BltLibCreateInfo other = info;
    // Static, because the device that shall fail does not exist yet; left set, it would fail later
    // creations too.
    RecordingDevice::nextInitStatus = 3;
    EXPECT_EQ(CreateRecordingDevice(other), nullptr);
    RecordingDevice::nextInitStatus = BLT_OK;
    // Release runs even though initialisation failed, with video memory still allowed.
    EXPECT_EQ(RecordingDevice::lastReleaseSawVideoAllowed, 1u);
}

TEST_F(BltOps, DeviceDestructionAnswersTheReleaseStatusAndStillFreesEverything) {
    BltLibCreateInfo other = info;
    other.Flags = 0;
    RecordingDevice* d = CreateRecordingDevice(other);
    ASSERT_NE(d, nullptr);
    d->releaseStatus = 6;
    // The hook's status comes back unchanged. The device is gone by then, which is why what
    // release saw is read from a static member.
    EXPECT_EQ(dBltLibDestroyDevice(d), 6u);
    EXPECT_EQ(RecordingDevice::lastReleaseSawVideoAllowed, 1u) << "release may free video memory";
}

TEST_F(BltOps, VideoAllocationWrapperChecksPermissionStatusAndAlignment) {
    BltVidAllocation a = {};
    ASSERT_EQ(device->VidMemAlloc({6, 4096, 256}, &a), BLT_OK);
    EXPECT_EQ(a.GpuAddress.Value() % 256, 0u);
    EXPECT_EQ(device->VidMemFree(a.Allocation), BLT_OK);

    // The index of the next request, so exactly that one fails.
    client.vidFailAt = (int)client.vidRequests.size();
    EXPECT_EQ(device->VidMemAlloc({6, 4096, 0}, &a), BLT_OUT_OF_MEMORY);

    // Addresses now come out 64 bytes off: that breaks an alignment of 256 but satisfies one of
    // 0x40.
    client.misalignBy = 0x40;
    const int freesBefore = client.vidFrees;
    EXPECT_EQ(device->VidMemAlloc({9, 8, 256}, &a), BLT_FAILED);
    EXPECT_EQ(client.vidFrees, freesBefore + 1) << "the misaligned allocation is given back";
    // The handle is cleared, so a caller cannot free the returned allocation a second time.
    EXPECT_EQ(a.Allocation, nullptr);
    EXPECT_EQ(device->VidMemAlloc({9, 8, 0x40}, &a), BLT_OK) << "aligned to what was asked";
    EXPECT_EQ(device->VidMemFree(a.Allocation), BLT_OK);

    device->ClientVideoMemoryAllowed = 0;
    const size_t requests = client.vidRequests.size();
    EXPECT_EQ(device->VidMemAlloc({6, 64, 0}, &a), BLT_VIDMEM_DISABLED);
    EXPECT_EQ(device->VidMemFree(a.Allocation), BLT_VIDMEM_DISABLED);
    // Both calls are refused before the client is asked.
    EXPECT_EQ(client.vidRequests.size(), requests);
    device->ClientVideoMemoryAllowed = 1;
}

TEST_F(BltOps, InlineCommandSpaceServesRequestsAndRefusesRelocations) {
    uint32_t inlineBuffer[16] = {};
    // A non-null pointer switches the device to inline mode, where space comes from this buffer
    // instead of the client.
    device->InlineCmdPtr = inlineBuffer;
    device->InlineCmdLeft = 16;
    EXPECT_EQ(device->EnsureCmdSpace(nullptr, 4, 1), BLT_NO_CMD_SPACE);
    EXPECT_EQ(device->EnsureCmdSpace(nullptr, 17, 0), BLT_NO_CMD_SPACE);
    // Ensuring only checks. All 16 dwords are still there for the two reservations of 10 and 6
    // that follow.
    EXPECT_EQ(device->EnsureCmdSpace(nullptr, 16, 0), BLT_OK);
    EXPECT_EQ(device->ReserveCmdSpace(nullptr, 10), inlineBuffer);
    EXPECT_EQ(device->ReserveCmdSpace(nullptr, 6), inlineBuffer + 10);
    EXPECT_EQ(device->CmdSpaceLeft(nullptr), 0u);
    EXPECT_EQ(device->ReserveCmdSpace(nullptr, 1), nullptr);
    device->InlineCmdPtr = nullptr;
    EXPECT_TRUE(client.main.ensures.empty()) << "the client is not asked in inline mode";

    EXPECT_EQ(device->EnsureCmdSpace(&client.main, 8, 2), BLT_OK);
    ASSERT_EQ(client.main.ensures.size(), 1u);
    EXPECT_EQ(client.main.ensures[0].Dwords, 8u);
    EXPECT_EQ(client.main.ensures[0].Relocs, 2u);
    uint32_t* written = device->ReserveCmdSpace(&client.main, 4);
    EXPECT_EQ(written, client.main.words.data());
    EXPECT_EQ(device->CmdSpaceLeft(&client.main), client.main.capacity - 4);
}

TEST_F(BltOps, PairedRelocationsFollowCreationFlagBitZero) {
    void* alloc = reinterpret_cast<void*>(0x5000);
    // The braces hold value, kind and dword offset of the low and the high half. Without the
    // creation flag only the low half is sent.
    device->AddRelocPair(&client.main, alloc, 3, 0x80, {0x1000, 1, 2}, {0x0, 2, 3});
    ASSERT_EQ(client.main.relocs.size(), 1u);
    EXPECT_EQ(client.main.relocs[0].Flags, 0x80u);
    EXPECT_EQ(client.main.relocs[0].DwordOffset, 2u);

    client.main.relocs.clear();
    device->Flags |= BLT_CREATE_RELOC_PAIRS;
    device->AddRelocPair(&client.main, alloc, 3, 0x80, {0x1000, 1, 2}, {0x7, 2, 3});
    ASSERT_EQ(client.main.relocs.size(), 2u);
    const BltRelocRequest& lo = client.main.relocs[0];
    const BltRelocRequest& hi = client.main.relocs[1];
    // Only the low half carries the pair mark; the high half follows directly with the caller's
    // flags and the same allocation and slot.
    EXPECT_EQ(lo.Flags, 0x80u | BLT_RELOC_PAIR);
    EXPECT_EQ(hi.Flags, 0x80u);
    EXPECT_EQ(hi.Allocation, alloc);
    EXPECT_EQ(hi.Value, 7u);
    EXPECT_EQ(hi.Kind, 2u);
    EXPECT_EQ(hi.Slot, 3u);
    EXPECT_EQ(hi.DwordOffset, 3u);
}

TEST_F(BltOps, LockPassesTheAllocationRecord) {
    void* alloc = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(device->Lock(alloc), client.lockMemory);
    device->Unlock(alloc);
    EXPECT_EQ(client.locks, std::vector<void*>{alloc});
    EXPECT_EQ(client.unlocks, std::vector<void*>{alloc});
}

// Context teardown releases every view and scratch allocation its layout object holds.
TEST_F(BltOps, ContextDestructionReleasesViewsAndScratchInOrder) {
    BltSurfaceLayout* layout = static_cast<BltContext*>(context)->SurfaceLayout;
    ASSERT_NE(layout, nullptr);
    // Three of the caches get a block and the others stay as they are, so the teardown must cope
    // with both.
    for (uint32_t cache : {0u, 5u, 9u}) {
        // Taken from the library's allocator because the context's teardown frees it: 4 bytes in
        // front, then room for 16 views.
        layout->Caches[cache].Block = static_cast<uint32_t*>(pBltLibAlloc(4 + 16 * sizeof(BltView)));
        layout->Caches[cache].Capacity = 16;
    }
    void* handles[6];
    for (uint32_t i = 0; i < 6; ++i) {
        BltVidAllocation a = {};
        ASSERT_EQ(device->VidMemAlloc({9, 64, 0}, &a), BLT_OK);
        layout->Scratch[i].Allocation = handles[i] = a.Allocation;
    }
    EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
    // Cleared so that the handle of the destroyed context is not used again.
    context = nullptr;
    // The order is part of the check: scratch entry 5 is released before entry 4.
    EXPECT_EQ(client.freedAllocations,
              (std::vector<void*>{handles[0], handles[1], handles[2], handles[3], handles[5], handles[4]}));
}

}  // namespace

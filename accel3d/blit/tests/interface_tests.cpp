// The C entries: creation through the real factory, its failures, handles and the status numbers.
#include "tests/blt_test_support.h"
#include "family8/blt_device8.h"

namespace {

// Drives the library's C entry points from device creation to teardown, then the argument checks
// of its operations. A `BltInterface` test begins with a client but no device, so it creates its
// own through the factory and must destroy it before `TearDown` counts what is left. Allocation
// counting and forced failures go through the shared `g_pairA`, which is why `SetUp` resets the
// system memory state. The `BltOps` tests start from a ready `context` instead and use `Calls()`
// to show that a refused request stopped above the family layer.
class BltInterface : public ::testing::Test {
protected:
    void SetUp() override { ResetSysMemory(); }
    void TearDown() override {
        EXPECT_EQ(LiveSysBlocks(), 0);
        EXPECT_EQ(client.LiveVidAllocations(), 0);
    }
    ClientFake client;
};

TEST_F(BltInterface, EachFamilyIsCreatedThroughTheFactoryAndTornDownCompletely) {
    for (uint32_t family : {6u, 8u}) {
        BltLibCreateInfo info = MakeCreateInfo(&client, family);
        BltLibDeviceInfo out;
        // The fill pattern makes a field that creation forgets to write visible. The zero entries
        // in `caps` below must therefore have been stored, not merely left over.
        std::memset(&out, 0xAB, sizeof(out));
        ASSERT_EQ(dBltLibCreateDevice(&info, &out), BLT_OK);
        ASSERT_NE(out.Device, nullptr);
        const uint32_t caps[6] = {0, 0, 0, 5, 0, 0};
        EXPECT_EQ(std::memcmp(out.Caps, caps, sizeof(caps)), 0);
        BltDevice* device = static_cast<BltDevice*>(out.Device);
        EXPECT_EQ(device->MaxRowWidth(), family == 6 ? 8192u : 16384u);

        BltClientCmdBufPair pair = CmdBufPair(&client);
        BltLibHandle context = pBltLibCreateContext(out.Device, &pair);
        ASSERT_NE(context, nullptr);
        BltContext* c = static_cast<BltContext*>(context);
        EXPECT_EQ(c->Device, device);
        EXPECT_EQ(c->MainCmdBuf, &client.main);
        EXPECT_EQ(c->AuxCmdBuf, &client.aux);
        EXPECT_NE(c->SurfaceLayout, nullptr);
        EXPECT_EQ(c->SurfaceLayout->Device, device);
        // One comparison covers both families: the cast must succeed for 8 and must give null for
        // 6.
        EXPECT_EQ(dynamic_cast<BltContext8*>(c) != nullptr, family == 8);

        // Both families draw a plain copy.
        BltSurfaceDesc s = Surface(25, 8, 8);
        BltRect rect = {0, 0, 8, 8};
        BltCopyDesc copy = {};
        copy.Src = copy.Dst = s;
        copy.SrcRects = copy.DstRects = &rect;
        EXPECT_EQ(dBltLibCopy(context, &copy), BLT_OK);
        EXPECT_GT(client.main.used, 0u) << "family " << family;

        // The context goes first because it and its `SurfaceLayout` both point at the device.
        EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
        EXPECT_EQ(dBltLibDestroyDevice(out.Device), BLT_OK);
        // Checked inside the loop so that a leak is charged to its family; `TearDown` would see
        // only the sum.
        EXPECT_EQ(LiveSysBlocks(), 0) << "family " << family;
    }
}

// A null argument is refused before the output is touched, unlike the failures in the next test,
// which zero it.
TEST_F(BltInterface, CreationWithANullPointerLeavesTheDeviceInformationUntouched) {
    BltLibDeviceInfo out;
    std::memset(&out, 0xAB, sizeof(out));
    BltLibDeviceInfo before = out;
    EXPECT_EQ(dBltLibCreateDevice(nullptr, &out), BLT_FAILED);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0);
    BltLibCreateInfo info = MakeCreateInfo(&client, 8);
    EXPECT_EQ(dBltLibCreateDevice(&info, nullptr), BLT_FAILED);
    // Neither refusal may come after an allocation from this pair, even though the second call had
    // a valid `info`.
    EXPECT_EQ(g_pairA.allocs, 0);
}

TEST_F(BltInterface, CreationFailuresZeroTheDeviceInformationAndLeaveNothing) {
    struct Row {
        const char* what;
        // Index of the callback pointer to clear; -1 keeps them all.
        int missingCallback;
        uint32_t family, gpuCount;
        // Zero-based number of the allocation to fail, -1 for none: 0 hits the device object, 1
        // the format table.
        int failAlloc;
    } rows[] = {
        {"first callback missing", 0, 8, 1, -1},  {"fifth callback missing", 4, 8, 1, -1},
        {"last callback missing", 9, 6, 1, -1},   {"family code 7", -1, 7, 1, -1},
        {"family code 0", -1, 0, 1, -1},          {"five GPUs", -1, 8, 5, -1},
        {"device allocation fails", -1, 6, 1, 0}, {"format table allocation fails", -1, 8, 1, 1},
    };
    for (const Row& r : rows) {
        // Allocation numbers count from the start of a row, so the state left by the row before
        // has to go first.
        ResetSysMemory();
        BltLibCreateInfo info = MakeCreateInfo(&client, r.family);
        info.GpuCount = r.gpuCount;
        // Treats the callback structure as an array of pointers, so the indices in the table
        // follow its member order. Inserting or moving a callback changes which one a row clears.
        if (r.missingCallback >= 0) reinterpret_cast<void**>(&info.Callbacks)[r.missingCallback] = nullptr;
        g_pairA.failAt = r.failAlloc;
        BltLibDeviceInfo out;
        std::memset(&out, 0xAB, sizeof(out));
        EXPECT_EQ(dBltLibCreateDevice(&info, &out), BLT_FAILED) << r.what;
        const BltLibDeviceInfo zero = {};
        EXPECT_EQ(std::memcmp(&out, &zero, sizeof(out)), 0) << r.what;
        // The format table row matters most here: allocation 0, the device, has already succeeded
        // when allocation 1 fails, so the error path must release it.
        EXPECT_EQ(LiveSysBlocks(), 0) << r.what;
        // Callbacks are checked before anything is allocated. The other rows make no such promise,
        // since some of them fail in an allocation.
        if (r.missingCallback >= 0) {
            EXPECT_EQ(g_pairA.allocs, 0) << r.what;
        }
    }
}

TEST_F(BltInterface, NullHandlesAnswerThreeOrNull) {
    BltClientCmdBufPair pair = CmdBufPair(&client);
    EXPECT_EQ(dBltLibDestroyDevice(nullptr), BLT_INVALID);
    EXPECT_EQ(dBltLibDestroyContext(nullptr), BLT_INVALID);
    EXPECT_EQ(pBltLibCreateContext(nullptr, &pair), nullptr);

    BltLibCreateInfo info = MakeCreateInfo(&client, 6);
    BltLibDeviceInfo out = {};
    ASSERT_EQ(dBltLibCreateDevice(&info, &out), BLT_OK);
    EXPECT_EQ(pBltLibCreateContext(out.Device, nullptr), nullptr);
    // Allocations are numbered from zero, so the running count is the number of the next one:
    // after two, numbers 0 and 1, the next is 2. Reading it here keeps the test independent of how
    // many allocations device creation takes.
    g_pairA.failAt = g_pairA.allocs;  // the context object
    EXPECT_EQ(pBltLibCreateContext(out.Device, &pair), nullptr);
    // A failed context creation must leave the device fit to be destroyed, and `TearDown` then
    // finds any block the failure left behind.
    EXPECT_EQ(dBltLibDestroyDevice(out.Device), BLT_OK);
}

TEST_F(BltOps, EveryOperationRefusesANullContextOrRequest) {
    BltCopyDesc copy = {};
    BltFillDesc fill = {};
    BltResolveRequest resolve = {};
    BltDecompressRequest decompress = {};
    BltSelfCopyRequest self = {};
    BltGradientRequest gradient = {};
    BltAATextRequest text = {};
    BltMetadataFillRequest meta = {};
    BltBufferCopyRequest buffer = {};
    BltCompositionRequest composition = {};
    BltEncodeRequest encode = {};
    BltPaletteRequest palette = {};
    BltTransferRequest transfer = {};
    using Entry = uint32_t (*)(BltLibHandle);
    // Lambdas without captures convert to plain function pointers, which gives entries with
    // different request types one signature. A new operation needs a row here and a line in the
    // list of null-context calls below.
    const Entry entries[] = {
        [](BltLibHandle c) { return dBltLibCopy(c, nullptr); },
        [](BltLibHandle c) { return dBltLibFill(c, nullptr); },
        [](BltLibHandle c) { return dBltLibResolve(c, nullptr); },
        [](BltLibHandle c) { return dBltLibDecompress(c, nullptr); },
        [](BltLibHandle c) { return dBltLibSelfCopy(c, nullptr); },
        [](BltLibHandle c) { return dBltLibGradientFill(c, nullptr); },
        [](BltLibHandle c) { return dBltLibAATextOut(c, nullptr); },
        [](BltLibHandle c) { return dBltLibFillMetadata(c, nullptr); },
        [](BltLibHandle c) { return dBltLibBufferCopy(c, nullptr); },
        [](BltLibHandle c) { return dBltLibDesktopComposition(c, nullptr); },
        [](BltLibHandle c) { return dBltLibTalenEncode(c, nullptr); },
        [](BltLibHandle c) { return dBltLibTalenTranslatePalette(c, nullptr); },
        [](BltLibHandle c) { return dBltLibTransfer(c, nullptr); },
    };
    for (Entry e : entries) {
        // Together with the calls after the loop, this covers the three bad pairings: request
        // null, both null, and context null with a real request.
        EXPECT_EQ(e(context), BLT_INVALID);
        EXPECT_EQ(e(nullptr), BLT_INVALID);
    }
    EXPECT_EQ(dBltLibCopy(nullptr, &copy), BLT_INVALID);
    EXPECT_EQ(dBltLibFill(nullptr, &fill), BLT_INVALID);
    EXPECT_EQ(dBltLibResolve(nullptr, &resolve), BLT_INVALID);
    EXPECT_EQ(dBltLibDecompress(nullptr, &decompress), BLT_INVALID);
    EXPECT_EQ(dBltLibSelfCopy(nullptr, &self), BLT_INVALID);
    EXPECT_EQ(dBltLibGradientFill(nullptr, &gradient), BLT_INVALID);
    EXPECT_EQ(dBltLibAATextOut(nullptr, &text), BLT_INVALID);
    EXPECT_EQ(dBltLibFillMetadata(nullptr, &meta), BLT_INVALID);
    EXPECT_EQ(dBltLibBufferCopy(nullptr, &buffer), BLT_INVALID);
    EXPECT_EQ(dBltLibDesktopComposition(nullptr, &composition), BLT_INVALID);
    EXPECT_EQ(dBltLibTalenEncode(nullptr, &encode), BLT_INVALID);
    EXPECT_EQ(dBltLibTalenTranslatePalette(nullptr, &palette), BLT_INVALID);
    EXPECT_EQ(dBltLibTransfer(nullptr, &transfer), BLT_INVALID);
    EXPECT_EQ(Calls(), 0u);
}

// The CPU paths never hand a pass to the family; without surfaces to lock they refuse with 3.
TEST_F(BltOps, CpuPathBitsNeverReachTheFamilyLayer) {
    BltRect rect = {0, 0, 4, 4};
    BltCopyDesc copy = {};
    copy.Flags = BLT_COPY_CPU;
    copy.DstRects = &rect;
    BltFillDesc fill = {};
    fill.Flags = BLT_FILL_CPU | BLT_FILL_COLOR;
    fill.Rects = &rect;
    BltMetadataFillRequest meta = {};
    // The CPU bit differs by request type: bit 3 for a metadata fill, bit 2 for a buffer copy, bit
    // 0 for a transfer. Bit 2 of a metadata fill means a count in dwords, so the values can't be
    // shared.
    meta.Flags = 1u << 3;
    meta.Count = 16;
    BltBufferCopyRequest buffer = {};
    buffer.Flags = 1u << 2;
    buffer.Size = 16;
    BltTransferRequest transfer = {};
    transfer.Flags = 1;
    copy.SrcRects = &rect;
    EXPECT_EQ(dBltLibCopy(context, &copy), BLT_INVALID);
    EXPECT_EQ(dBltLibFill(context, &fill), BLT_INVALID);
    EXPECT_EQ(dBltLibFillMetadata(context, &meta), BLT_INVALID);
    EXPECT_EQ(dBltLibBufferCopy(context, &buffer), BLT_INVALID);
    EXPECT_EQ(dBltLibTransfer(context, &transfer), BLT_INVALID);
    // The status alone could also come from the family layer; the zero call count shows that the
    // refusals were made before it.
    EXPECT_EQ(Calls(), 0u);
}

}  // namespace

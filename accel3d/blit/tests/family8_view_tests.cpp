// Family-8 surface views through a family-8 address library: what the views describe, the
// shared scratch that only grows, the linear-metadata threshold and the lookup table.
#include "addrlib_test_support.h"
#include "blt_test_support.h"
#include "family8/blt_device8.h"
#include "src/blt_layout_common.h"

namespace {

// Each test builds a Family-8 device over the fake client, gives it a test address library, and
// asks one layout object for views of a surface, comparing the returned descriptors with the
// surface's tiling and the client's recorded calls. SetUp works in a fixed order: device, library,
// layout, and last the baseline counts, so requests made during set-up stay out of the tests'
// figures. The layout's scratch outlives a single GetView, and tests that need a fresh start
// release the views themselves.
class Family8Views : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSysMemory();
        info = MakeCreateInfo(&client, 8);
        BltLibDeviceInfo out = {};
        ASSERT_EQ(dBltLibCreateDevice(&info, &out), BLT_OK);
        device = static_cast<BltDevice8*>(out.Device);
        lib = CreateTestAddrLib8();
        ASSERT_NE(lib, nullptr);
        device->AddrLibHandle = lib;
        layout = static_cast<BltSurfaceLayout8*>(device->CreateSurfaceLayout(nullptr));
        ASSERT_NE(layout, nullptr);
        requestsBefore = client.vidRequests.size();
        locksBefore = client.locks.size();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so layout and device may
        // still be null here. Views go first, then the layout, then the device that created it.
        if (layout) {
            layout->ReleaseAllViews();
            layout->Release();
        }
        if (device) {
            // The fixture created the library and destroys it itself below, so the device gives up
            // the handle before it is destroyed.
            device->AddrLibHandle = nullptr;
            EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        }
        DestroyTestAddrLib(lib);
        // The counts are read last, once the views, layout, device and library have all been given
        // back.
        EXPECT_EQ(LiveSysBlocks(), 0) << "library memory left allocated";
        EXPECT_EQ(client.LiveVidAllocations(), 0) << "video memory left allocated";
    }
    size_t Requests() const { return client.vidRequests.size() - requestsBefore; }
    // Counts from the first request after SetUp, so Request(0) is the first one the test caused.
    const BltVidAllocRequest& Request(size_t n) const { return client.vidRequests.at(requestsBefore + n); }
    static BltSurfaceDesc Depth(uint32_t width, uint32_t height) {
        BltSurfaceDesc s = Surface(38, width, height, 0x400000);
        s.TileMode = 4;
        s.IsDepth = 1;
        // Words 4 and 5 hold different values, 1 and 2, so a test can tell which of them a view
        // took over.
        s.TilingParams[0] = 1, s.TilingParams[2] = 2, s.TilingParams[3] = 1, s.TilingParams[4] = 1;
        s.TilingParams[5] = 2, s.TilingParams[6] = 1;
        return s;
    }
    // Asks the address library directly, so a test can work out the size without going through the
    // layout under test. It uses EXPECT because GoogleTest's fatal assertions work only in
    // functions that return void.
    uint64_t HtileBytes(const BltSurfaceDesc& s) const {
        SurfAddrTileInfo tile = {};
        SurfAddrHtileIn in = {};
        in.size = sizeof(in);
        in.pitch = s.Pitch, in.height = s.PaddedHeight, in.numSlices = 1, in.blockWidth = 8, in.blockHeight = 8;
        in.pTileInfo = &tile;
        in.tileIndex = -1;
        SurfAddrHtileOut out = {};
        out.size = sizeof(out);
        EXPECT_EQ(dSurfAddrHtileInfo(lib, &in, &out), SURFADDR_OK);
        return out.htileBytes;
    }

    ClientFake client;
    BltLibCreateInfo info = {};
    BltDevice8* device = nullptr;
    SurfAddrHandle lib = nullptr;
    BltSurfaceLayout8* layout = nullptr;
    size_t requestsBefore = 0, locksBefore = 0;
};

// Kinds 2 and 3 are absent from this table because they have tests of their own below.
TEST_F(Family8Views, ViewsDescribeTheirFormatsAndTakeTheSurfaceTiling) {
    BltSurfaceDesc s = Depth(256, 128);
    s.MetaAllocation = reinterpret_cast<void*>(0x77);
    struct Case {
        uint32_t kind, format, tileMode, isDepth;
    } cases[] = {
        {1, 47, 2, 0}, {4, 36, 2, 0}, {5, 38, 4, 1}, {6, 56, 4, 0}, {7, 1, 4, 0}, {8, 12, 1, 0}, {9, 38, 4, 1},
        {10, 51, 4, 0},
    };
    for (const Case& c : cases) {
        const BltSurfaceDesc* v = nullptr;
        ASSERT_EQ(layout->GetView(c.kind, &s, &v), BLT_OK) << "kind " << c.kind;
        EXPECT_EQ(v->Format, c.format) << "kind " << c.kind;
        EXPECT_EQ(v->TileMode, c.tileMode) << "kind " << c.kind;
        EXPECT_EQ(v->IsDepth, c.isDepth) << "kind " << c.kind;
        EXPECT_EQ(v->SampleCount, 1u);
        EXPECT_EQ(v->TilingParams[6], 1u) << "kind " << c.kind;
        EXPECT_EQ(v->TilingParams[4], 1u) << "word 4 from word 4";
        // The surface carries 2 in word 5, so a zero here shows that the word was not copied
        // along.
        EXPECT_EQ(v->TilingParams[5], 0u);
        // From kind 6 on the view keeps the surface's size, but its pitch may be padded, hence
        // only a lower bound.
        if (c.kind >= 6) {
            EXPECT_EQ(v->Width, 256u);
            EXPECT_EQ(v->Height, 128u);
            EXPECT_GE(v->Pitch, 256u);
        }
        if (c.kind == 9) {
            EXPECT_EQ(v->AuxAllocation, v->Allocation) << "the depth scratch is its own stencil plane";
        }
    }
}

// A view laid out to match its surface's tiling answers the library's refusal of the surface's
// codes instead of being laid out without them; the linear scratch (kind 8) takes none.
TEST_F(Family8Views, TilingCodesTheLibraryRefusesAreAnswered) {
    BltSurfaceDesc s = Depth(256, 128);
    s.SampleCount = 4;
    s.TilingParams[2] = 4;  // bank codes run 0 to 3
    for (uint32_t kind : {2u, 6u, 7u, 9u, 10u}) {
        const BltSurfaceDesc* v = nullptr;
        EXPECT_EQ(layout->GetView(kind, &s, &v), (uint32_t)SURFADDR_INVALID) << "kind " << kind;
    }
    // Other allocations may be requested here; only the scratch request, marked by Flags 13, must
    // be absent.
    for (size_t n = 0; n < Requests(); ++n) EXPECT_NE(Request(n).Flags, 13u) << "no scratch for a refused view";
    const BltSurfaceDesc* v = nullptr;
    EXPECT_EQ(layout->GetView(8, &s, &v), BLT_OK);
}

TEST_F(Family8Views, MaskViewFormatFollowsTheSampleCount) {
    for (auto [samples, format] : {std::pair{8u, 36u}, {4u, 51u}}) {
        BltSurfaceDesc s = Surface(25, 128, 64, 0x400000);
        s.TileMode = 4;
        s.SampleCount = samples;
        // The two words differ so that the 3 expected below can only have come from word 5.
        s.TilingParams[4] = 1, s.TilingParams[5] = 3;
        s.Meta2Allocation = reinterpret_cast<void*>(0x88);
        const BltSurfaceDesc* v = nullptr;
        ASSERT_EQ(layout->GetView(2, &s, &v), BLT_OK) << samples;
        EXPECT_EQ(v->Format, format);
        EXPECT_EQ(v->IsDepth, 1u);
        EXPECT_EQ(v->TileMode, 4u);
        EXPECT_EQ(v->TilingParams[4], 3u) << "word 4 from word 5";
        EXPECT_GT(v->Depth, 0u);
        EXPECT_EQ(v->Depth, v->SliceSize);
        EXPECT_EQ(v->Allocation, s.Meta2Allocation);
    }
}

TEST_F(Family8Views, EqualHtileSizesShareScratchAndALargerOneReplacesIt) {
    const BltSurfaceDesc a = Depth(256, 128), b = Depth(128, 256), large = Depth(1024, 1024);
    // Rounds up to 16 KB steps: 1 byte becomes 0x4000, and 0x4000 stays 0x4000.
    const auto rounded = [&](const BltSurfaceDesc& s) { return (HtileBytes(s) + 0x3FFF) & ~0x3FFFull; };
    // Guards the test's premise: if the two sizes rounded differently, the missing second request
    // below would prove nothing.
    ASSERT_EQ(rounded(a), rounded(b));
    const BltSurfaceDesc* v = nullptr;
    ASSERT_EQ(layout->GetView(4, &a, &v), BLT_OK);
    ASSERT_EQ(Requests(), 1u);
    EXPECT_EQ(Request(0).Flags, 9u);
    void* first = layout->Scratch[0].Allocation;
    ASSERT_EQ(layout->GetView(4, &b, &v), BLT_OK);
    EXPECT_EQ(Requests(), 1u) << "no reallocation for an equal size";
    EXPECT_EQ(layout->Scratch[0].Allocation, first);
    ASSERT_EQ(layout->GetView(4, &large, &v), BLT_OK);
    EXPECT_EQ(Requests(), 2u);
    EXPECT_NE(layout->Scratch[0].Allocation, first);
    EXPECT_EQ(client.freedAllocations.back(), first) << "the smaller scratch is freed";
    EXPECT_EQ(v->Allocation, layout->Scratch[0].Allocation);
}

TEST_F(Family8Views, ScratchMetadataIsLinearBelowTheThreshold) {
    const BltSurfaceDesc s = Depth(1024, 512);
    // The comparison is strict. Setting 1 gives 0x80000, which is not below the threshold, and
    // setting 2 gives 0x40000, which is. Setting 0 answers not linear.
    for (auto [setting2, linear] : {std::pair{1u, 0u}, {2u, 1u}, {0u, 0u}}) {
        device->Setting2 = setting2;  // 1024 x 512 / 1 is exactly 0x80000
        // Each turn starts without the previous views and scratch, so the new setting takes part
        // in building the view.
        layout->ReleaseAllViews();
        const BltSurfaceDesc* v = nullptr;
        ASSERT_EQ(layout->GetView(5, &s, &v), BLT_OK);
        EXPECT_EQ(v->MetaFlags & 1, linear) << "Setting2 " << setting2;
        // Of bits 0, 1, 3 and 4, all but bit 3 must be set.
        EXPECT_EQ(v->Flags & 0x1B, 0x13u);
        EXPECT_EQ(v->MetaAllocation, layout->Scratch[0].Allocation);
        EXPECT_EQ(v->MetaBlockWidth, 8u);
    }
    // 0x10000 x 0x10000 / 0x1000 is 0x100000, far above the threshold, though the product
    // needs 33 bits.
    EXPECT_EQ(MetaIsLinear(0x10000, 0x10000, 0x1000), 0u);
    // 0x10000 x 0x7FFF is 0x7FFF0000, and divided by 0x1000 it gives 0x7FFF0, just under 0x80000.
    EXPECT_EQ(MetaIsLinear(0x10000, 0x7FFF, 0x1000), 1u);
}

TEST_F(Family8Views, TheLookupTableIsFilledThroughALockAndLeftUnfilledWithout) {
    const BltSurfaceDesc s = Depth(512, 512);  // an HTILE of exactly 16 KB: every table word has a tile
    for (bool lockFails : {false, true}) {
        layout->ReleaseAllViews();
        // The index names the lock that is to fail; the number of locks made so far is the index
        // of the next one.
        client.lockFailAt = lockFails ? (int)client.locks.size() : -1;
        const BltSurfaceDesc* v = nullptr;
        ASSERT_EQ(layout->GetView(3, &s, &v), BLT_OK) << "a failed lock still answers the view";
        EXPECT_EQ(v->Format, 31u);
        EXPECT_EQ(v->Width, 512u);
        ASSERT_NE(v->Allocation, nullptr);
        const std::vector<uint8_t>& bytes = client.backing.at(v->Allocation);
        const auto* table = reinterpret_cast<const uint32_t*>(bytes.data());
        size_t nonzero = 0;
        for (size_t i = 0; i < bytes.size() / 4; ++i) nonzero += table[i] != 0;
        if (lockFails) {
            EXPECT_EQ(nonzero, 0u) << "unfilled";
        } else {
            // There are size / 4 words, so size / 8 is half of them: a 16 KB table has 4096 words
            // and needs more than 2048 nonzero.
            EXPECT_GT(nonzero, bytes.size() / 8) << "most words name a metadata element";
            EXPECT_EQ(client.unlocks.size(), client.locks.size()) << "every lock undone";
        }
    }
}

}  // namespace

// Family-6 surface views: what each view kind describes and allocates, refused inputs, the
// metadata decode table and the scratch allocations that only grow.
#include <algorithm>
#include <set>
#include "addrlib_test_support.h"
#include "blt_test_support.h"
#include "family6/blt_device6.h"

namespace {

// Drives the family-6 surface layout through a real device, a test address library and a client
// fake that counts video allocations. GetView hands out views kept by the layout, while CreateView
// fills a view the test owns and must release. Views with their own storage mostly share numbered
// scratch allocations, which grow on demand. Counts are taken relative to a baseline from SetUp,
// so what the device allocates for itself does not matter. TearDown releases in reverse order and
// then requires that no library or video memory is left.
class Family6Views : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSysMemory();
        info = MakeCreateInfo(&client, 6);
        BltLibDeviceInfo out = {};
        ASSERT_EQ(dBltLibCreateDevice(&info, &out), BLT_OK);
        device = static_cast<BltDevice6*>(out.Device);
        lib = CreateTestAddrLib();
        ASSERT_NE(lib, nullptr);
        // Attached after creation, because the fixture and not the device owns the library.
        device->AddrLibHandle = lib;
        layout = static_cast<BltSurfaceLayout6*>(device->CreateSurfaceLayout(nullptr));
        ASSERT_NE(layout, nullptr);
        // Baselines for Requests, Request and LiveViews. They must be read after the device and
        // layout exist, or their own allocations would be counted as views.
        requestsBefore = client.vidRequests.size();
        allocsBefore = client.LiveVidAllocations();
    }
    // Runs even when SetUp stopped at a failed assertion, hence the null checks. Views go before
    // the layout, the layout before the device, and the leak counts come last when nothing should
    // be held any more.
    void TearDown() override {
        if (layout) {
            layout->ReleaseAllViews();
            layout->Release();
        }
        if (device) {
            // Detached before the device goes, since the library is destroyed separately just
            // below.
            device->AddrLibHandle = nullptr;
            EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        }
        DestroyTestAddrLib(lib);
        EXPECT_EQ(LiveSysBlocks(), 0) << "library memory left allocated";
        EXPECT_EQ(client.LiveVidAllocations(), 0) << "video memory left allocated";
    }
    // Index 0 is the first request made after SetUp; at() throws if there was no such request.
    const BltVidAllocRequest& Request(size_t n) const { return client.vidRequests.at(requestsBefore + n); }
    size_t Requests() const { return client.vidRequests.size() - requestsBefore; }
    int LiveViews() const { return client.LiveVidAllocations() - allocsBefore; }
    // Asks the address library directly for the metadata size of 8 x 8 blocks, so the expected
    // values do not come from the layout under test. The padded height is passed, not the visible
    // one.
    SurfAddrHtileOut Htile(const BltSurfaceDesc& s) const {
        SurfAddrTileInfo tile = {};
        SurfAddrHtileIn in = {};
        in.size = sizeof(in);
        in.pitch = s.Pitch, in.height = s.PaddedHeight, in.numSlices = 1, in.blockWidth = 8, in.blockHeight = 8;
        in.pTileInfo = &tile;
        in.tileIndex = -1;
        SurfAddrHtileOut out = {};
        out.size = sizeof(out);
        EXPECT_EQ(dSurfAddrHtileInfo(lib, &in, &out), SURFADDR_OK);
        return out;
    }

    ClientFake client;
    BltLibCreateInfo info = {};
    BltDevice6* device = nullptr;
    SurfAddrHandle lib = nullptr;
    BltSurfaceLayout6* layout = nullptr;
    size_t requestsBefore = 0;
    int allocsBefore = 0;
};

// Walks through the view kinds with one depth-stencil surface, checking the description, where the
// storage comes from and what was requested for it.
TEST_F(Family6Views, EachKindDescribesItsViewAndItsStorage) {
    BltSurfaceDesc s = Surface(15, 200, 120, 0x400000);
    s.TileMode = 4;
    s.Flags = 1u << 3 | 1u << 5;
    // Made-up non-null handles; the test compares them and does not read through them.
    s.Allocation = reinterpret_cast<void*>(0x55);
    s.MetaAllocation = reinterpret_cast<void*>(0x77);
    s.MetaAddress.Set(0x9000);
    const SurfAddrHtileOut h = Htile(s);
    // Rows of a 512-wide view with 4 bytes per element, so 2048 bytes a row, after rounding the
    // metadata up to 16 KiB. For 0x1000 bytes, 0x4FFF >> 11 is 9 and the mask makes it 8 rows,
    // which is 16 KiB exactly.
    const uint32_t rows = (uint32_t)((h.htileBytes + 0x3FFF) >> 11) & ~7u;
    ASSERT_GT(rows, 0u);

    struct Case {
        uint32_t kind, format, tileMode, isDepth;
        int ownAlloc;     // -1 no storage of its own, else the scratch index (6 = its own)
        uint32_t flags;   // video allocation flags
        uint32_t bytesPerElement;
    };
    // Order matters: kind 4 comes before kind 5 because both use scratch 0, and kind 4 is the one
    // expected to issue the request.
    const Case cases[] = {
        {1, 47, 2, 0, -1, 0, 0},  {3, 31, 2, 0, 6, 6, 4},  {4, 36, 2, 0, 0, 9, 0},
        {5, 38, 4, 1, 0, 9, 0},   {6, 56, 4, 0, 1, 13, 1}, {7, 1, 4, 0, 2, 13, 16},
        {8, 12, 4, 0, 3, 13, 8},  {10, 51, 4, 0, 5, 13, 1}, {9, 38, 4, 1, 4, 13, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const size_t before = Requests();
        const BltSurfaceDesc* v = nullptr;
        ASSERT_EQ(layout->GetView(c.kind, &s, &v), BLT_OK);
        EXPECT_EQ(v->Format, c.format);
        EXPECT_EQ(v->TileMode, c.tileMode);
        EXPECT_EQ(v->IsDepth, c.isDepth);
        EXPECT_EQ(v->SampleCount, 1u);
        if (c.kind == 3 || c.kind == 4) {
            EXPECT_EQ(v->Width, 512u);
            EXPECT_EQ(v->Pitch, 512u);
            EXPECT_EQ(v->Height, rows);
            EXPECT_EQ(v->PaddedHeight, rows);
        }
        // These views keep the surface's visible size, while pitch and height may be padded by the
        // address library. Hence the lower bounds instead of exact values.
        if (c.kind >= 6) {
            EXPECT_EQ(v->Width, s.Width);
            EXPECT_EQ(v->Height, s.Height);
            EXPECT_GE(v->Pitch, s.Width);
            EXPECT_GE(v->PaddedHeight, s.Height);
        }
        if (c.ownAlloc < 0) {
            EXPECT_EQ(v->Allocation, s.MetaAllocation);
            // Kind 1 looks straight at the surface's own metadata, so it must not trigger a
            // request.
            EXPECT_EQ(Requests(), before);
            continue;
        }
        const void* storage = c.kind == 5 ? v->MetaAllocation : v->Allocation;
        ASSERT_NE(storage, nullptr);
        // Index 6 marks kind 3, whose table belongs to the view itself and has no entry in
        // Scratch.
        if (c.ownAlloc < 6) {
            EXPECT_EQ(storage, layout->Scratch[c.ownAlloc].Allocation);
        }
        if (c.kind == 5) {
            EXPECT_EQ(v->Allocation, s.Allocation) << "the depth view is the surface itself";
            continue;  // scratch 0 was made for kind 4
        }
        ASSERT_EQ(Requests(), before + 1);
        EXPECT_EQ(Request(before).Flags, c.flags);
        if (c.kind == 4) {
            EXPECT_EQ(Request(before).Size, (uint32_t)(h.htileBytes + 0x3FFF) & ~0x3FFFu);
        }
        if (c.bytesPerElement) {
            // A lower bound again, as alignment may enlarge the allocation.
            EXPECT_GE(Request(before).Size, v->Pitch * v->PaddedHeight * c.bytesPerElement);
        }
    }

    // The depth view with scratch metadata: flags from its old ones, the metadata in scratch 0.
    const BltSurfaceDesc* d = nullptr;
    ASSERT_EQ(layout->GetView(5, &s, &d), BLT_OK);
    EXPECT_EQ(d->Flags & 0x1F, 0x13u);
    EXPECT_EQ(d->MetaAllocation, layout->Scratch[0].Allocation);
    EXPECT_EQ(d->MetaBlockWidth, 8u);
    EXPECT_EQ(d->MetaBlockHeight, 8u);
    EXPECT_EQ(d->Pitch, h.pitch);
    EXPECT_EQ(d->PaddedHeight, h.height);

    // The second metadata buffer has no family-6 view.
    const BltSurfaceDesc* none = nullptr;
    EXPECT_EQ(layout->GetView(2, &s, &none), BLT_UNSUPPORTED);
}

// Three ways to fail: an empty surface, no address library and a refused allocation. After each
// the live count must be back at the baseline.
TEST_F(Family6Views, RefusedInputsKeepNoAllocation) {
    BltSurfaceDesc empty = Surface(15, 0, 0);
    for (uint32_t kind : {1u, 3u, 4u, 6u, 7u, 8u, 10u}) {
        SCOPED_TRACE(kind);
        const BltSurfaceDesc* v = nullptr;
        EXPECT_NE(layout->GetView(kind, &empty, &v), BLT_OK);
    }
    EXPECT_EQ(LiveViews(), 0);

    // Without an address library nothing can be laid out.
    BltSurfaceDesc s = Surface(15, 64, 64);
    device->AddrLibHandle = nullptr;
    for (uint32_t kind = 1; kind <= 10; ++kind) {
        // A fresh view on each pass, built through CreateView, so no view cached by the layout can
        // answer instead.
        BltView e = {};
        EXPECT_NE(layout->CreateView(kind, &e, &s), BLT_OK) << kind;
    }
    device->AddrLibHandle = lib;
    EXPECT_EQ(LiveViews(), 0);

    // A table whose allocation fails answers the failure and holds nothing.
    client.vidFailAt = (int)client.vidRequests.size();
    BltView e = {};
    EXPECT_EQ(layout->CreateView(3, &e, &s), BLT_OUT_OF_MEMORY);
    EXPECT_EQ(e.Desc.Allocation, nullptr);
    EXPECT_EQ(LiveViews(), 0);
}

// The table has one entry per metadata dword, giving the place in the colour metadata view that
// the dword maps to. The test reads the fake's backing memory and checks that entries stay inside
// that view.
TEST_F(Family6Views, DecodeTablePointsIntoTheMetadataView) {
    BltSurfaceDesc s = Surface(15, 256, 256);
    const BltSurfaceDesc* cmask = nullptr;
    ASSERT_EQ(layout->GetView(1, &s, &cmask), BLT_OK);
    const uint32_t cmaskPitch = cmask->Pitch, cmaskHeight = cmask->PaddedHeight;
    BltView e = {};
    ASSERT_EQ(layout->CreateView(3, &e, &s), BLT_OK);
    const std::vector<uint8_t>& bytes = client.backing.at(e.Desc.Allocation);
    const auto* table = reinterpret_cast<const uint32_t*>(bytes.data());
    // The allocation is rounded up, so the entry count comes from the real metadata size; the tail
    // is not examined.
    const uint32_t used = (uint32_t)(Htile(s).htileBytes / 4);
    ASSERT_GT(used, 1u);
    std::set<uint32_t> seen;
    for (uint32_t i = 0; i < used; ++i) {
        // x is in bits 0-15, a 2-bit nibble in 16-17 and y from bit 18 up. An entry 0x00160108
        // reads as x = 0x108, nibble 2, y = 5.
        const uint32_t x = table[i] & 0xFFFF, y = table[i] >> 18, nibble = (table[i] >> 16) & 3;
        EXPECT_LT(x, cmaskPitch) << i;
        EXPECT_LT(y, cmaskHeight) << i;
        // x stays below 1 << 16, so shifted by 2 it ends under bit 18 and cannot collide with y.
        // Different places therefore give different keys.
        seen.insert(y << 18 | x << 2 | nibble);
    }
    EXPECT_GT(seen.size(), 1u) << "every metadata dword decodes to one place";
    // Filling the table locks the allocation, and each lock must have been paired with an unlock
    // by now.
    EXPECT_EQ(client.locks.size(), client.unlocks.size());
    layout->ReleaseView(3, &e);
    EXPECT_EQ(e.Desc.Allocation, nullptr);

    // A lock that answers null leaves the table unfilled but the view usable.
    client.lockFailAt = (int)client.locks.size();
    BltView f = {};
    ASSERT_EQ(layout->CreateView(3, &f, &s), BLT_OK);
    const std::vector<uint8_t>& blank = client.backing.at(f.Desc.Allocation);
    EXPECT_EQ(std::count(blank.begin(), blank.end(), 0), (long)blank.size());
    layout->ReleaseView(3, &f);
    EXPECT_EQ(LiveViews(), 0);
}

// Follows scratch 1 through kind 6 views of three sizes: allocate, reuse, fail to grow, recover,
// grow. A description obtained earlier may name an allocation that a later, larger request frees.
TEST_F(Family6Views, ScratchGrowsOnlyAndRetriesAfterAFailure) {
    BltSurfaceDesc big = Surface(36, 256, 256), small = Surface(36, 32, 32), bigger = Surface(36, 512, 512);
    const BltSurfaceDesc* v = nullptr;
    ASSERT_EQ(layout->GetView(6, &big, &v), BLT_OK);
    const uint32_t firstSize = BltSurfaceLayout6::ScratchSize(layout->Scratch[1]);
    void* first = layout->Scratch[1].Allocation;
    ASSERT_EQ(Requests(), 1u);
    EXPECT_EQ(firstSize, Request(0).Size);

    ASSERT_EQ(layout->GetView(6, &small, &v), BLT_OK);
    EXPECT_EQ(Requests(), 1u) << "a smaller view reuses the scratch";
    EXPECT_EQ(v->Allocation, first);

    client.vidFailAt = (int)client.vidRequests.size();
    EXPECT_EQ(layout->GetView(6, &bigger, &v), BLT_OUT_OF_MEMORY);
    // The old block is freed even though its replacement could not be had, so size and pointer
    // must both be reset. A stale size would make the next small view reuse freed memory.
    EXPECT_EQ(BltSurfaceLayout6::ScratchSize(layout->Scratch[1]), 0u);
    EXPECT_EQ(layout->Scratch[1].Allocation, nullptr);
    EXPECT_EQ(client.freedAllocations.back(), first) << "the smaller scratch is given back";

    ASSERT_EQ(layout->GetView(6, &small, &v), BLT_OK);
    // One for the big view, one refused and one now: the fake records a refused request too.
    EXPECT_EQ(Requests(), 3u) << "a scratch left empty by a failure is allocated again";
    ASSERT_EQ(layout->GetView(6, &bigger, &v), BLT_OK);
    EXPECT_GT(BltSurfaceLayout6::ScratchSize(layout->Scratch[1]), firstSize);
    EXPECT_EQ(v->Allocation, layout->Scratch[1].Allocation);
    // Growing replaced the block instead of adding one, so a single allocation is live at the end.
    EXPECT_EQ(LiveViews(), 1);
}

}  // namespace

// Family-8 device: classification, program upload, the work area, the recorded preamble,
// release, the slot table, the fast clear and the command-processor DMA path.
#include <algorithm>
#include <cstring>
#include "addrlib_test_support.h"
#include "blt_test_support.h"
#include "dither_reference.h"
#include "family8/blt_device8.h"
#include "family8/blt_dma8.h"
#include "sim/packets.h"

namespace {

// A family-8 device that notes each plain fill pass it hands itself, so the metadata fill a fast
// clear becomes can be seen.
class ObservedDevice8 : public BltDevice8 {
public:
    // Here this has the derived type, so the destruction covers the three vectors that BltDevice8
    // does not know.
    void Destroy(uint32_t deleteFlag) override { vBltLibDestroy(this, deleteFlag); }
    uint32_t Execute(BltOpState* op) override {
        // Bit 0 marks a fast-clear request, which is passed on without being noted; the plain fill
        // it turns into comes back through this virtual call and is recorded. The work itself is
        // left to the base class in both cases.
        if (op && op->Kind == BLT_KIND_FILL && !(op->OpFlags & 1) && op->TargetCount == 1) {
            fills.push_back(op->Targets[0]);
            uint64_t elements = 0;
            for (uint32_t i = 0; i < op->RectCount; ++i) {
                const BltRect& r = op->DstRects[i];
                // Rectangles exclude their right and bottom edges, so width times height is the
                // element count. The cast comes first so that the product is formed in 64 bits.
                elements += (uint64_t)(r.right - r.left) * (r.bottom - r.top);
            }
            fillBytes.push_back(elements * FormatTable->ElementBytes(op->Targets[0].Format, 0));
            // All bits set stands for a fill that came without a colour, which keeps it apart from
            // a fill with 0.
            fillValues.push_back(op->FillColor ? op->FillColor[0] : ~0u);
        }
        return BltDevice8::Execute(op);
    }
    // The three vectors grow together: the same index in them describes the same fill.
    std::vector<BltSurfaceDesc> fills;
    std::vector<uint64_t> fillBytes;
    std::vector<uint32_t> fillValues;
};

// Drives a device through the library's own entry points against a fake client that counts memory
// and records command words. A test calls one of the create helpers, runs operations built by Op,
// and leaves the release to TearDown. A test that destroys its context or device itself must null
// the pointer, or TearDown destroys it again.
class Family8Device : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSysMemory();
        info = MakeCreateInfo(&client, 8);
        client.main.enforce = client.aux.enforce = true;
        client.main.capacity = client.aux.capacity = 8192;
    }
    // The context goes before the device it was made from. The leak checks come last, so whatever
    // the two calls fail to release is counted.
    void TearDown() override {
        if (context) {
            EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
        }
        if (device) {
            EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        }
        EXPECT_EQ(LiveSysBlocks(), 0) << "library memory left allocated";
        EXPECT_EQ(client.LiveVidAllocations(), 0) << "video memory left allocated";
    }
    // The factory's device with a context, or null with everything released.
    BltDevice8* Create() {
        BltLibDeviceInfo out = {};
        if (dBltLibCreateDevice(&info, &out) != BLT_OK) return nullptr;
        device = static_cast<BltDevice8*>(out.Device);
        caps.assign(out.Caps, out.Caps + 6);
        pair = CmdBufPair(&client);
        context = pBltLibCreateContext(device, &pair);
        // When context creation fails, device stays set although null is returned, so that
        // TearDown still releases it.
        return context ? device : nullptr;
    }
    ObservedDevice8* CreateObserved() {
        // The factory is bypassed to construct the derived class, so the allocator has to be
        // installed here before pBltLibNew asks it for memory.
        vBltLibSetAllocator(info.Callbacks.pfnSysMemAlloc, info.Callbacks.pfnSysMemFree);
        auto* d = pBltLibNew<ObservedDevice8>();
        if (d->Setup(info) != BLT_OK) {
            d->Teardown();
            return nullptr;
        }
        device = d;
        pair = CmdBufPair(&client);
        context = pBltLibCreateContext(device, &pair);
        return d;
    }
    // Init's own status on a device made outside the factory, then released as the factory would.
    uint32_t InitStatus() {
        vBltLibSetAllocator(info.Callbacks.pfnSysMemAlloc, info.Callbacks.pfnSysMemFree);
        BltDevice8* d = pBltLibNew<BltDevice8>();
        // Create folds failures into a null pointer, so tests that care which status Setup gives
        // come here. Teardown runs after success and failure alike, so a half-built device has to
        // survive it.
        const uint32_t status = d->Setup(info);
        d->Teardown();
        return status;
    }
    std::vector<uint32_t> Words(const FakeCmdBuf& b) const {
        // The fake buffer can be larger than what was written; the words past used are not part of
        // the stream.
        return std::vector<uint32_t>(b.words.begin(), b.words.begin() + b.used);
    }
    sim::DecodedStream Decoded(const FakeCmdBuf& b) const {
        const std::vector<uint32_t> w = Words(b);
        return sim::DecodePackets(reinterpret_cast<const ULONG*>(w.data()), w.size());
    }
    static size_t Count(const sim::DecodedStream& d, uint32_t opcode) {
        size_t n = 0;
        for (const sim::Packet3& p : d.packets) n += p.opcode == opcode;
        return n;
    }
    BltOpState Op(uint32_t kind) {
        BltOpState op;
        // Takes the context's defaults, so a device and context must have been created first. Kind
        // and WriteMask are set afterwards, or the initialisation would overwrite them.
        vBltInitOpState(&op, static_cast<BltContext*>(context));
        op.Kind = kind;
        op.WriteMask = 15;
        return op;
    }

    ClientFake client;
    BltLibCreateInfo info = {};
    BltDevice8* device = nullptr;
    BltClientCmdBufPair pair = {};
    BltLibHandle context = nullptr;
    std::vector<uint32_t> caps;
};

TEST_F(Family8Device, ChipClassFollowsTheChipAndItsRevision) {
    // The pairs sit at the edges of revision ranges: chip 95 gives 0x10 at revisions 1 and 16,
    // 0x20 from 17, and no bits at 0 and 255. Revisions 19 and 80 of chip 100 share bit 0x80, and
    // both are expected to use the second layout in the test further down.
    struct Case {
        uint32_t chip, revision, bits;
    } cases[] = {
        {95, 0, 0},      {95, 1, 0x10},   {95, 16, 0x10},  {95, 17, 0x20},  {95, 254, 0x40},
        {95, 255, 0},    {100, 19, 0x180}, {100, 20, 0x200}, {100, 79, 0x800}, {100, 80, 0x1080},
        {90, 19, 0x1},   {91, 20, 0x2},   {90, 59, 0x4},   {91, 60, 0x8},   {77, 10, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BltDevice8::ClassifyChip(c.chip, c.revision), c.bits) << c.chip << "/" << c.revision;
}

TEST_F(Family8Device, UnknownChipsFailCreationWithNothingLeft) {
    // These pairs classify to no bits or are not known at all. Each is tried through Setup, to see
    // the status, and through the factory, to see that it returns no device and leaves no memory
    // behind.
    for (auto [chip, revision] : {std::pair{95u, 0u}, {95u, 255u}, {77u, 1u}}) {
        info.ChipCode[0] = chip;
        info.ChipRevision[0] = revision;
        EXPECT_EQ(InitStatus(), BLT_FAILED) << chip << "/" << revision;
        EXPECT_EQ(Create(), nullptr);
        EXPECT_EQ(LiveSysBlocks(), 0);
        EXPECT_EQ(client.LiveVidAllocations(), 0);
    }
}

TEST_F(Family8Device, TheLayoutVariantTakesTheSecondProgramTable) {
    for (auto [revision, layoutB] : {std::pair{19u, true}, {80u, true}, {20u, false}}) {
        info.ChipCode[0] = 100;
        info.ChipRevision[0] = revision;
        ASSERT_NE(Create(), nullptr);
        EXPECT_EQ(device->LayoutB(), layoutB) << revision;
        EXPECT_EQ((device->Flags & 0x10) != 0, layoutB);
        // VS1 and PS4 exist only in the first table; PS45 in neither.
        EXPECT_EQ(device->ProgramSet.Entries[1].CodeSize, layoutB ? 0u : 328u);
        EXPECT_EQ(device->ProgramSet.Entries[4 + 4].CodeSize, layoutB ? 0u : 400u);
        EXPECT_EQ(device->ProgramSet.Entries[4 + 45].CodeSize, 0u);
        // The second layout changes register values as well as the set of programs: here bit 8 is
        // added to the first one's value of 1.
        EXPECT_EQ(device->ProgramSet.Entries[0].Lists[0].Pairs[1].Value, layoutB ? 0x101u : 1u) << "0xA218";
        // The members are about to be reused for the next revision, so the pair is released here
        // and the pointers cleared.
        EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
        EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        context = nullptr, device = nullptr;
    }
}

TEST_F(Family8Device, ProgramsAreUploadedAt256ByteStepsWithACarryPastFourGigabytes) {
    // 0xFFFE0000 is exactly 128 KB below 4 GB, so the later programs get addresses whose high word
    // is 1.
    client.nextAddress = 0xFFFE0000;  // the program set is larger than the 128 KB below 4 GB
    ASSERT_NE(Create(), nullptr);
    // The requests are identified by order: the programs come first and the work area second.
    const BltVidAllocRequest& programs = client.vidRequests.at(0);
    EXPECT_EQ(programs.Flags, 6u);
    EXPECT_EQ(programs.Alignment, 256u);
    EXPECT_EQ(programs.Size, device->ProgramSet.TotalSize);
    const std::vector<uint8_t>& bytes = client.backing.at(device->ProgramAllocation.Allocation);
    uint64_t offset = 0;
    uint32_t present = 0;
    for (const BltProgramEntry& e : device->ProgramSet.Entries) {
        // An absent program takes no space, so the expected offset does not move for it.
        if (e.CodeSize == 0) continue;
        ++present;
        EXPECT_EQ(e.Allocation, device->ProgramAllocation.Allocation);
        EXPECT_EQ(e.GpuAddress.Value(), 0xFFFE0000ull + offset);
        // CodeBytes is what is copied and CodeSize what is reserved; the difference must read as
        // zeros, which the next checks compare byte by byte.
        ASSERT_LE(e.CodeBytes, e.CodeSize);
        EXPECT_EQ(std::memcmp(bytes.data() + offset, e.Code, e.CodeBytes), 0) << "code at offset " << offset;
        EXPECT_TRUE(std::all_of(bytes.begin() + offset + e.CodeBytes, bytes.begin() + offset + e.CodeSize,
                                [](uint8_t b) { return b == 0; }))
            << "zeros after a compiled program's words at offset " << offset;
        // Rounds up to the next 256-byte step: a program of 328 bytes takes 512, and so does one
        // of 400.
        offset += (e.CodeSize + 255) / 256 * 256;
    }
    // Four vertex programs and pixel programs 0 to 57 make 62 entries; pixel program 45 has no
    // code, which leaves 61.
    EXPECT_EQ(present, 61u);
    EXPECT_EQ(offset, device->ProgramSet.TotalSize);
    EXPECT_EQ(device->ProgramSet.Entries[BLT8_PROGRAMS - 1].GpuAddress.High, 1u) << "PS57 lies past 4 GB";
    const BltVidAllocRequest& work = client.vidRequests.at(1);
    EXPECT_EQ(work.Flags, 13u);
    EXPECT_EQ(work.Size, 0x20000u);
    EXPECT_EQ(work.Alignment, 0x20000u);
}

TEST_F(Family8Device, AClientWorkAreaIsUsedAndNeverFreed) {
    info.Flags |= BLT_CREATE_CLIENT_WORK_AREA | BLT_CREATE_LARGE_DEVICE_INFO;
    // The client passes the allocation in Setting6 and the address in two halves, low in Setting7
    // and high in Setting8: 0x40000 and 1 make 0x100040000.
    info.Setting6 = 0x7777;
    info.Setting7 = 0x40000;
    info.Setting8 = 1;
    ASSERT_NE(Create(), nullptr);
    EXPECT_EQ(device->WorkArea.Allocation, reinterpret_cast<void*>(0x7777));
    EXPECT_EQ(device->WorkArea.GpuAddress.Value(), 0x100040000ull);
    EXPECT_EQ(caps, (std::vector<uint32_t>{176, 160, 160, 176, 160, 160}));
    // 13 is the flag value the library uses for its own work area, so its absence shows that none
    // was requested.
    for (const BltVidAllocRequest& r : client.vidRequests) EXPECT_NE(r.Flags, 13u) << "no work area allocated";
    // Released inside the test, because the list of freed allocations is complete only after the
    // device is gone.
    EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
    EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
    context = nullptr, device = nullptr;
    for (void* freed : client.freedAllocations) EXPECT_NE(freed, reinterpret_cast<void*>(0x7777));

    // An area off the 128 KB grain would be addressed past its end.
    info.Setting7 = 0x41000;
    // 0x41000 lies 0x1000 past a multiple of 0x20000. Setup is called through InitStatus here,
    // since the factory helper would hide which status was given.
    EXPECT_EQ(InitStatus(), BLT_INVALID);
}

TEST_F(Family8Device, FailuresDuringInitAreAnsweredWithNothingLeft) {
    // The two numbers say which allocation or lock, counted from 0, the client refuses; -1 refuses
    // none. Allocations run programs, work area, preamble, and locks run programs, preamble, so a
    // new allocation in Setup shifts these indices.
    struct Case {
        const char* what;
        int vidFail, lockFail;
        uint32_t status;
    } cases[] = {
        {"program allocation", 0, -1, BLT_OUT_OF_MEMORY},
        {"program lock", -1, 0, BLT_FAILED},
        {"work area", 1, -1, BLT_OUT_OF_MEMORY},
        // The preamble is optional: its failures leave the device without one.
        {"preamble allocation", 2, -1, BLT_OK},
        {"preamble lock", -1, 1, BLT_OK},
    };
    for (const Case& c : cases) {
        // A new client starts its counters at zero, which the indices rely on. The create info is
        // rebuilt after it, and the failure points are set last.
        client = ClientFake();
        info = MakeCreateInfo(&client, 8);
        client.vidFailAt = c.vidFail;
        client.lockFailAt = c.lockFail;
        EXPECT_EQ(InitStatus(), c.status) << c.what;
        EXPECT_EQ(client.LiveVidAllocations(), 0) << c.what;
        EXPECT_EQ(LiveSysBlocks(), 0) << c.what;
    }
}

TEST_F(Family8Device, ReleaseAnswersTheFirstFailingFree) {
    ASSERT_NE(Create(), nullptr);
    EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
    context = nullptr;
    // The count of frees so far is the index of the next one, so the first free of the device's
    // release is refused.
    client.vidFreeFailAt = (int)client.freedAllocations.size();  // the program allocation's free
    EXPECT_EQ(dBltLibDestroyDevice(device), BLT_FAILED);
    // The device is gone in spite of the failed status, so the pointer is dropped and TearDown
    // does not destroy it twice.
    device = nullptr;
    EXPECT_GE(client.freedAllocations.size(), 3u) << "the work area and preamble are freed all the same";
}

TEST_F(Family8Device, TheRecordedPreambleIsCalledAndWithoutItTheInitialStateGoesInline) {
    for (bool preamble : {true, false}) {
        client = ClientFake();
        // Replacing the client also drops the limits set in SetUp, so they are set again.
        client.main.enforce = client.aux.enforce = true;
        client.main.capacity = 8192;
        info = MakeCreateInfo(&client, 8);
        if (!preamble) info.Flags |= BLT_CREATE_NO_PREAMBLE;
        ASSERT_NE(Create(), nullptr);
        EXPECT_EQ(device->PreambleBuffer.Allocation != nullptr, preamble);
        if (preamble) {
            // The recorded words decode cleanly and end with the last register of the initial state.
            const std::vector<uint8_t>& bytes = client.backing.at(device->PreambleBuffer.Allocation);
            const auto* words = reinterpret_cast<const ULONG*>(bytes.data());
            // PreambleLength counts dwords and bounds the decode, since the allocation may be
            // longer than what was recorded.
            const sim::DecodedStream d = sim::DecodePackets(words, device->PreambleLength);
            ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
            ASSERT_FALSE(d.packets.empty());
            EXPECT_EQ(d.packets.back().payload, (std::vector<ULONG>{0x001, 1}));
        }
        BltSurfaceDesc target = Surface(25, 8, 8);
        const BltRect rect = {0, 0, 8, 8};
        const uint32_t color[4] = {};
        BltOpState op = Op(BLT_KIND_FILL);
        op.OpFlags = 1u << 3;
        op.Targets = &target;
        op.TargetCount = 1;
        op.DstRects = &rect;
        op.RectCount = 1;
        op.FillColor = color;
        EXPECT_EQ(device->Execute(&op), BLT_OK);
        EXPECT_EQ(op.RectsDone, 1u);
        const sim::DecodedStream d = Decoded(client.main);
        ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
        // The two counts exclude each other: the initial state is reached through one indirect
        // call or written into the stream, but not both. The work-area base and the draw appear
        // once either way.
        EXPECT_EQ(Count(d, 0x3F), preamble ? 1u : 0u) << "indirect call";
        EXPECT_EQ(Count(d, 0x2F), preamble ? 0u : 1u) << "instance count of the inline state";
        EXPECT_EQ(Count(d, 0x62), 1u) << "work-area base";
        EXPECT_EQ(Count(d, 0x2D), 1u) << "one draw";
        EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
        EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        context = nullptr, device = nullptr;
    }
}


// Made by the first dithered copy only, laid out through the address library and filled with
// ((m x 1/256.5) - 0.495) x 1/32 per texel; a lock that gives nothing leaves it unfilled.
TEST_F(Family8Device, TheDitherTextureHoldsTheOrderedMatrixAndIsMadeOnce) {
    ASSERT_NE(Create(), nullptr);
    // The texture's layout comes from this library, so it has to be attached before the first
    // dithered copy.
    SurfAddrHandle lib = CreateTestAddrLib8();
    ASSERT_NE(lib, nullptr);
    device->AddrLibHandle = lib;
    const size_t requestsBefore = client.vidRequests.size();
    // The fill comes first to show that it makes no texture even with dithering on; the second
    // copy shows that the existing one is reused.
    for (uint32_t kind : {BLT_KIND_FILL, BLT_KIND_COPY, BLT_KIND_COPY}) {
        BltOpState op = Op(kind);
        op.OpFlags = 1u << 16;  // dithering; no rectangles, so nothing is drawn
        EXPECT_EQ(device->Execute(&op), BLT_OK);
        EXPECT_EQ(device->DitherTexture.Allocation != nullptr, kind == BLT_KIND_COPY);
    }
    ASSERT_EQ(client.vidRequests.size(), requestsBefore + 1) << "made once";
    const BltVidAllocRequest& request = client.vidRequests.back();
    EXPECT_EQ(request.Flags, 6u);

    const BltSurfaceDesc& t = device->DitherTexture;
    EXPECT_EQ(t.Width, 16u);
    EXPECT_EQ(t.Height, 16u);
    EXPECT_EQ(t.Format, 35u);
    EXPECT_EQ(t.TileMode, 1u);
    ASSERT_GE(t.Pitch, 16u);
    // The last row needs its 16 texels but not a full pitch. With a pitch of 16 the minimum is 960
    // + 64 = 1024 bytes.
    ASSERT_GE(request.Size, t.Pitch * 15 * 4 + 16 * 4);
    const auto* texels = static_cast<const float*>(device->LockStart({t.Allocation, 0, t.GpuAddress}));
    ASSERT_NE(texels, nullptr);
    // Rows are a pitch apart, which may be more than 16 texels. The values are compared exactly,
    // so the fill must round as the reference does; for m = 0 the texel is -0.495 / 32, about
    // -0.0155.
    for (uint32_t i = 0; i < 16; ++i)
        for (uint32_t j = 0; j < 16; ++j)
            ASSERT_EQ(texels[j + i * t.Pitch], dither_reference::DitherTexel(i, j))
                << "row " << i << " column " << j;
    device->Unlock(t.Allocation);

    // A device whose lock fails keeps an unfilled texture and the pass goes on.
    ASSERT_EQ(dBltLibDestroyContext(context), BLT_OK);
    ASSERT_EQ(dBltLibDestroyDevice(device), BLT_OK);
    context = nullptr;
    device = nullptr;
    ASSERT_NE(Create(), nullptr);
    device->AddrLibHandle = lib;
    // The number of locks so far is the index of the next, so the refusal hits the texture and not
    // the locks made during creation.
    client.lockFailAt = (int)client.locks.size();
    EXPECT_EQ(device->CreateDitherTexture(), BLT_OK);
    EXPECT_EQ((int)client.locks.size(), client.lockFailAt + 1) << "the refused lock was the texture's";
    EXPECT_NE(device->DitherTexture.Allocation, nullptr);
    // The test owns the address library, so it is detached from the device before it is destroyed;
    // TearDown releases the device later.
    device->AddrLibHandle = nullptr;
    DestroyTestAddrLib(lib);
}

TEST_F(Family8Device, SlotAnswers) {
    ASSERT_NE(Create(), nullptr);
    EXPECT_EQ(device->MaxRowWidth(), 16384u);
    EXPECT_EQ(device->DefaultSampleTable(16), nullptr);
    ASSERT_NE(device->DefaultSampleTable(8), nullptr);
    EXPECT_EQ(device->DefaultSampleTable(8)[7].x, 7);
    EXPECT_EQ(device->DefaultSampleTable(4)[1].x, 6);

    // Starts from a pair that can be resolved and then breaks one condition at a time, restoring
    // it before the next, so each refusal has a single cause.
    BltSurfaceDesc a = Surface(25, 8, 8), b = Surface(25, 8, 8);
    a.TileMode = b.TileMode = 4;
    EXPECT_EQ(device->CanResolve(&a, &b), 1u);
    b.TileMode = 3;
    EXPECT_EQ(device->CanResolve(&a, &b), 0u) << "tile modes 0 to 3";
    b.TileMode = 4;
    b.EndianSwap = 2;
    EXPECT_EQ(device->CanResolve(&a, &b), 0u) << "endian swap";
    b.EndianSwap = 0;
    b.Flags = 0x20;
    EXPECT_EQ(device->CanResolve(&a, &b), 0u) << "fast-clear destination";
    // Both formats change together, so the refusal cannot come from a mismatch between them.
    a.Format = b.Format = 38;
    b.Flags = 0;
    EXPECT_EQ(device->CanResolve(&a, &b), 0u) << "depth-like format";
}

// Clears the same target twice, first one column short and then in full. The short clear is
// refused with no rectangle done, while the full one must reach the observer as a plain fill of
// the metadata.
TEST_F(Family8Device, AWholeSurfaceClearBecomesAMetadataFill) {
    ASSERT_NE(CreateObserved(), nullptr);
    auto* observed = static_cast<ObservedDevice8*>(device);
    BltSurfaceDesc target = Surface(25, 64, 32, 0x400000);
    target.TileMode = 4;
    target.MetaAllocation = reinterpret_cast<void*>(0x99);
    target.MetaAddress.Set(0x200000);
    // A pitch of 3 means (3 + 1) x 128 = 512 bytes of metadata per slice, so slice 2 begins 1024
    // bytes in, at 0x200400.
    target.MetaPitch = 3;
    target.SliceIndex = 2;
    const uint32_t color[4] = {};
    for (int32_t shortBy : {1, 0}) {
        const BltRect rect = {0, 0, 64 - shortBy, 32};
        BltOpState op = Op(BLT_KIND_FILL);
        // Bit 0 asks for the fast clear and keeps this outer operation out of the observer's list.
        op.OpFlags = 1u << 3 | 1u << 0;
        op.Targets = &target;
        op.TargetCount = 1;
        op.DstRects = &rect;
        op.RectCount = 1;
        op.FillColor = color;
        EXPECT_EQ(device->Execute(&op), shortBy ? BLT_UNSUPPORTED : BLT_OK);
        EXPECT_EQ(op.RectsDone, shortBy ? 0u : 1u);
    }
    ASSERT_EQ(observed->fills.size(), 1u) << "only the whole-surface clear fills";
    const BltSurfaceDesc& fill = observed->fills[0];
    EXPECT_EQ(fill.Allocation, target.MetaAllocation);
    EXPECT_EQ(fill.GpuAddress.Value(), 0x200000u + 2 * 512u) << "the slice's metadata";
    EXPECT_EQ(observed->fillBytes[0], 512u) << "(MetaPitch + 1) x 128 bytes";
    EXPECT_EQ(observed->fillValues[0], 0u);
}

TEST_F(Family8Device, CommandProcessorFillsGoInPiecesWithTheWaitOnTheLast) {
    ASSERT_NE(Create(), nullptr);
    // One dword more than a piece holds, so the fill needs a second packet of 4 bytes.
    constexpr uint32_t kBytes = BLT8_CP_DMA_PIECE + 4;
    // The base lies 4096 bytes below 4 GB, so a piece of at least that size carries the second
    // destination into the high address word.
    BltSurfaceDesc target = Surface(35, kBytes / 4, 1, 0xFFFFF000);
    target.TileMode = 0;
    target.Allocation = reinterpret_cast<void*>(0x42);
    const BltRect rect = {0, 0, (int32_t)(kBytes / 4), 1};
    const uint32_t fill[4] = {0xDEADBEEF};
    BltOpState op = Op(BLT_KIND_FILL);
    // Selects the command processor instead of a draw, so the two DMA packets checked below are
    // the whole stream.
    op.EnginePath = 1;
    op.Targets = &target;
    op.TargetCount = 1;
    op.DstRects = &rect;
    op.RectCount = 1;
    op.FillColor = fill;
    EXPECT_EQ(device->Execute(&op), BLT_OK);
    EXPECT_EQ(op.Remaining, 0u);
    const sim::DecodedStream d = Decoded(client.main);
    ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    ASSERT_EQ(d.packets.size(), 2u);
    struct Expect {
        uint32_t bytes;
        uint64_t destination;
        bool last;
    } expected[] = {{BLT8_CP_DMA_PIECE, 0xFFFFF000ull, false}, {4, 0xFFFFF000ull + BLT8_CP_DMA_PIECE, true}};
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<ULONG>& p = d.packets[i].payload;
        EXPECT_EQ(d.packets[i].opcode, 0x41u);
        EXPECT_EQ(p[0], 0xDEADBEEFu);
        // Waiting on the last piece alone is enough for the whole fill, and the earlier pieces can
        // be queued without a stall.
        EXPECT_EQ(p[1], (expected[i].last ? 1u << 31 : 0u) | 1u << 30) << "fill, wait on the last";
        EXPECT_EQ(((uint64_t)p[3] << 32) | p[2], expected[i].destination);
        EXPECT_EQ(p[4], expected[i].bytes);
    }
    EXPECT_EQ(client.main.relocs.size(), 2u) << "the destination of each piece";
}

// However much room the buffer has, one immediate draw carries no more indices than its header's
// 14-bit count can say (3n + 1); the rest of the list goes into the next packets, every
// rectangle once and in order.
TEST_F(Family8Device, ARectangleListLongerThanOnePacketIsSplit) {
    ASSERT_NE(Create(), nullptr);
    client.main.enforce = false;
    client.main.capacity = 65536;
    BltSurfaceDesc target = Surface(25, 128, 64);
    std::vector<BltRect> rects;
    // One-pixel rectangles fill rows of 128, so number 129 is at column 1 of row 1. No two are
    // alike, which lets the comparison catch a rectangle that is lost, repeated or out of order.
    for (int32_t i = 0; i < 6000; ++i) rects.push_back({i % 128, i / 128, i % 128 + 1, i / 128 + 1});
    const uint32_t color[4] = {0x12345678};
    BltOpState op = Op(BLT_KIND_FILL);
    op.OpFlags = 1u << 3;
    op.Targets = &target;
    op.TargetCount = 1;
    op.DstRects = rects.data();
    op.RectCount = (uint32_t)rects.size();
    op.FillColor = color;
    ASSERT_EQ(device->Execute(&op), BLT_OK);
    EXPECT_EQ(op.RectsDone, op.RectCount);
    const sim::DecodedStream d = Decoded(client.main);
    ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    std::vector<BltRect> drawn;
    size_t draws = 0;
    for (const sim::Packet3& p : d.packets) {
        if (p.opcode != 0x2E) continue;
        ++draws;
        ASSERT_EQ(p.payload.size(), p.payload[0] + 2u);
        // Indices start after two leading dwords and come in threes per rectangle. The first holds
        // left and top and the third right and bottom, with x in the upper 16 bits, so the middle
        // one is not needed to rebuild it.
        for (size_t k = 2; k + 2 < p.payload.size(); k += 3) {
            const ULONG a = p.payload[k], c = p.payload[k + 2];
            drawn.push_back({(int32_t)(a >> 16), (int32_t)(a & 0xFFFF), (int32_t)(c >> 16), (int32_t)(c & 0xFFFF)});
        }
    }
    // 3 x 5460 + 1 = 16381 fits the 14-bit limit of 16383, while one more rectangle would need
    // 16384.
    EXPECT_EQ(draws, 2u) << "5460 rectangles, then the other 540";
    ASSERT_EQ(drawn.size(), rects.size());
    for (size_t i = 0; i < rects.size(); ++i)
        ASSERT_TRUE(drawn[i].left == rects[i].left && drawn[i].top == rects[i].top &&
                    drawn[i].right == rects[i].right && drawn[i].bottom == rects[i].bottom)
            << "rectangle " << i;
}

TEST_F(Family8Device, RefusedCommandSpaceEndsThePassWithItsStatus) {
    ASSERT_NE(Create(), nullptr);
    BltSurfaceDesc target = Surface(25, 8, 8), source = Surface(25, 8, 8);
    const BltRect rects[3] = {{0, 0, 2, 2}, {2, 2, 4, 4}, {4, 4, 6, 6}};
    for (int failAt : {0, 1}) {
        // A new buffer restarts the count of space requests, so failAt names the request refused
        // in this round.
        client.main = FakeCmdBuf();
        client.main.enforce = true;
        client.main.capacity = 8192;
        client.main.ensureFailAt = failAt;
        BltOpState op = Op(BLT_KIND_COPY);
        op.Targets = &target;
        op.TargetCount = 1;
        op.Sources = &source;
        op.SourceCount = 1;
        op.DstRects = op.SrcRects = rects;
        op.RectCount = 3;
        EXPECT_EQ(device->Execute(&op), BLT_NO_CMD_SPACE);
        // With failAt 0 no rectangle is done; with 1 the first is drawn and counted before the
        // second request is refused. The caller can rely on RectsDone to know what reached the
        // buffer.
        EXPECT_EQ(op.RectsDone, (uint32_t)failAt) << "one batch per rectangle";
        if (failAt == 0) {
            EXPECT_EQ(client.main.used, 0u) << "nothing written before the first batch";
        }
    }
}

}  // namespace

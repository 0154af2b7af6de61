// Family-6 device: classification over a board table, program upload, the recorded preamble,
// release after every failing step, the slot table and the routing of a pass.
#include <algorithm>
#include "blt_test_support.h"
#include "family6/blt_device6.h"
#include <set>
#include "sim/packets.h"

namespace {

// A board is a list of these pairs. Board spreads them over the parallel ChipCode and ChipRevision
// arrays of the create info, so one index must always mean the same GPU in both.
struct Gpu {
    uint32_t chip, revision;
};

// Tests take one of two ways to a device. Create goes through the factory and keeps the result in
// the device field for TearDown to destroy, while InitStatus runs Setup and Teardown directly so
// that a failing step's own status can be seen. A test that destroys the device itself must null
// the field or refill it from Create's answer, or TearDown would destroy it a second time.
class Family6Device : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSysMemory();
        info = MakeCreateInfo(&client, 6);
    }
    // The device goes first, because the two counts are meant to see only what its destruction
    // failed to give back.
    void TearDown() override {
        if (device) {
            EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        }
        EXPECT_EQ(LiveSysBlocks(), 0) << "library memory left allocated";
        EXPECT_EQ(client.LiveVidAllocations(), 0) << "video memory left allocated";
    }
    void Board(std::initializer_list<Gpu> gpus) {
        info.GpuCount = (uint32_t)gpus.size();
        uint32_t i = 0;
        for (const Gpu& g : gpus) {
            // The index advances in the revision's assignment, so the chip has to be stored first;
            // swapped, the two arrays would drift apart by one.
            info.ChipCode[i] = g.chip;
            info.ChipRevision[i++] = g.revision;
        }
    }
    // The factory's answer: the device, or null with everything released.
    BltDevice6* Create() {
        BltLibDeviceInfo out = {};
        // On failure the device field keeps its former value and only the return value is null.
        if (dBltLibCreateDevice(&info, &out) != BLT_OK) return nullptr;
        device = static_cast<BltDevice6*>(out.Device);
        return device;
    }
    // Init's own status on a device made outside the factory, then released as the factory would.
    uint32_t InitStatus() {
        // The factory is bypassed here, so the allocator callbacks are installed by hand before
        // the device is made.
        vBltLibSetAllocator(info.Callbacks.pfnSysMemAlloc, info.Callbacks.pfnSysMemFree);
        BltDevice6* d = pBltLibNew<BltDevice6>();
        const uint32_t status = d->Setup(info);
        // Teardown runs whatever Setup answered, and the device is not touched afterwards: callers
        // expect no system block to remain, which includes the object itself.
        d->Teardown();
        return status;
    }
    // Turns a word array into the set of indices holding non-zero words, so a mismatch names the
    // words concerned. Words {16, 0, 1} read from 1 give {2}; ChipCaps is read from 1 because its
    // word 0 is a number compared on its own.
    static std::set<uint32_t> Set(const uint32_t* words, uint32_t count, uint32_t from) {
        std::set<uint32_t> s;
        for (uint32_t n = from; n < count; ++n)
            if (words[n]) s.insert(n);
        return s;
    }

    ClientFake client;
    BltLibCreateInfo info = {};
    BltDevice6* device = nullptr;
};

// Neighbouring rows pin where a revision changes the answer. Chip 70 differs at revision 1 alone:
// it has workarounds 1 and 14, where revisions 0 and 5 have 13 instead. Chip 75 loses workarounds
// 20 and 21 at revisions 16 and 17 and has them at 2, 18, 35 and 36.
TEST_F(Family6Device, ClassificationAndWorkaroundsFollowTheBoard) {
    struct Case {
        const char* name;
        std::vector<Gpu> gpus;
        uint32_t c0;
        std::set<uint32_t> caps, workarounds;
    } cases[] = {
        {"70 revision 1", {{70, 1}}, 16, {2}, {0, 1, 2, 3, 4, 6, 10, 11, 14, 16, 18, 22, 26, 27}},
        {"70 revision 5", {{70, 5}}, 16, {2}, {0, 2, 3, 4, 6, 10, 11, 13, 16, 18, 22, 26, 27}},
        {"72 revision 22", {{72, 22}}, 16, {1, 3, 9}, {0, 2, 5, 8, 9, 10, 12, 13, 17, 18, 19, 22, 27}},
        {"71 revision 61", {{71, 61}}, 8, {1, 7, 9}, {0, 2, 10, 12, 13, 17, 18, 22}},
        {"75 revision 0x11", {{75, 0x11}}, 8, {1, 8, 9}, {0, 2, 10, 13, 18, 22}},
        {"75 revision 0x12", {{75, 0x12}}, 8, {1, 8, 9}, {0, 2, 10, 13, 18, 20, 21, 22}},
        {"75 revision 36", {{75, 36}}, 8, {1, 8, 9}, {0, 2, 10, 13, 18, 20, 21, 22}},
        {"81 revision 1", {{81, 1}}, 16, {9, 10, 15}, {13, 14, 19, 23, 24, 25}},
        {"82 revision 70", {{82, 70}}, 16, {9, 13, 15}, {13, 14, 23, 24}},
        {"85 revision 7", {{85, 7}}, 16, {9, 14, 15}, {13, 14, 23, 24}},
        // Each revision bound of the tables, on both sides.
        {"70 revision 0", {{70, 0}}, 16, {2}, {0, 2, 3, 4, 6, 10, 11, 13, 16, 18, 22, 26, 27}},
        {"72 revision 20", {{72, 20}}, 8, {1, 4, 9}, {0, 2, 10, 12, 13, 17, 18, 22, 27}},
        {"71 revision 24", {{71, 24}}, 16, {1, 3, 9}, {0, 2, 5, 8, 9, 10, 12, 13, 17, 18, 19, 22, 27}},
        {"71 revision 25", {{71, 25}}, 16, {1, 3, 9}, {0, 2, 7, 9, 10, 12, 13, 17, 18, 22, 27}},
        {"72 revision 26", {{72, 26}}, 16, {1, 3, 9}, {0, 2, 7, 9, 10, 12, 13, 15, 17, 18, 22, 27}},
        {"71 revision 40", {{71, 40}}, 16, {1, 3, 9}, {0, 2, 7, 9, 10, 12, 13, 15, 17, 18, 22, 27}},
        {"72 revision 41", {{72, 41}}, 16, {5, 9}, {0, 2, 9, 10, 12, 13, 17, 18, 22}},
        {"71 revision 60", {{71, 60}}, 16, {5, 9}, {0, 2, 9, 10, 12, 13, 17, 18, 22}},
        {"72 revision 80", {{72, 80}}, 8, {1, 7, 9}, {0, 2, 10, 12, 13, 17, 18, 22}},
        {"71 revision 81", {{71, 81}}, 16, {1, 6, 9}, {0, 2, 9, 10, 12, 13, 17, 18, 22}},
        {"75 revision 2", {{75, 2}}, 8, {1, 8, 9}, {0, 2, 10, 13, 18, 20, 21, 22}},
        {"75 revision 16", {{75, 16}}, 8, {1, 8, 9}, {0, 2, 10, 13, 18, 22}},
        {"75 revision 35", {{75, 35}}, 8, {1, 8, 9}, {0, 2, 10, 13, 18, 20, 21, 22}},
        {"81 revision 20", {{81, 20}}, 16, {9, 10, 15}, {13, 14, 19, 23, 24}},
        {"82 revision 21", {{82, 21}}, 16, {9, 11, 15}, {13, 14, 23, 24}},
        {"81 revision 41", {{81, 41}}, 16, {9, 12, 15}, {13, 14, 23, 24}},
        {"82 revision 60", {{82, 60}}, 16, {9, 12, 15}, {13, 14, 23, 24}},
        {"81 revision 61", {{81, 61}}, 16, {9, 13, 15}, {13, 14, 23, 24}},
        {"85 revision 1", {{85, 1}}, 16, {9, 14, 15}, {13, 14, 23, 24}},
        {"85 revision 254", {{85, 254}}, 16, {9, 14, 15}, {13, 14, 23, 24}},
        // The second GPU clears C1 and W2 again; C0 is the last value written.
        {"71/10 with 81/30", {{71, 10}, {81, 30}}, 16, {4, 9, 11, 15}, {0, 10, 12, 13, 14, 17, 18, 22, 23, 24, 27}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The create info is rebuilt for each row, so the second GPU of one row cannot leak into
        // another.
        info = MakeCreateInfo(&client, 6);
        info.GpuCount = (uint32_t)c.gpus.size();
        for (size_t i = 0; i < c.gpus.size(); ++i) {
            info.ChipCode[i] = c.gpus[i].chip;
            info.ChipRevision[i] = c.gpus[i].revision;
        }
        ASSERT_NE(Create(), nullptr);
        EXPECT_EQ(device->ChipCaps[0], c.c0);
        EXPECT_EQ(Set(device->ChipCaps, BLT6_CAPS, 1), c.caps);
        EXPECT_EQ(Set(device->Workarounds, BLT6_WORKAROUNDS, 0), c.workarounds);
        const bool longTable = device->C(10) || device->C(13);
        EXPECT_EQ(device->FillRuleCount, longTable ? 14u : 13u);
        // The last rule is found through the device's own count, so the check covers where the
        // table ends as well as how long it is.
        EXPECT_EQ(device->FillRules[device->FillRuleCount - 1].Format, longTable ? 12u : 29u);
        EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        // Without this, a failed ASSERT in the next round would leave TearDown a pointer to a
        // device already destroyed.
        device = nullptr;
    }
}

TEST_F(Family6Device, FlagAdjustmentsFollowTheWords) {
    Board({{70, 1}});  // C2: the initial state goes inline, no preamble is recorded
    info.Flags |= 0x2;
    ASSERT_NE(Create(), nullptr);
    // The mask 0x32 picks bits 1, 4 and 5, so equality also shows that the other two of them did
    // not change the result.
    EXPECT_EQ(device->Flags & 0x32, BLT_CREATE_NO_PREAMBLE) << "bit 1 cleared without DeviceId above 2";
    EXPECT_EQ(device->PreambleBuffer.Allocation, nullptr);
    EXPECT_NE(device->SyncWord.Allocation, nullptr) << "W26";
    // With no preamble buffer requested, the last video memory request is the sync word's: 8
    // bytes.
    EXPECT_EQ(client.vidRequests.back().Flags, 9u);
    EXPECT_EQ(client.vidRequests.back().Size, 8u);
    EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);

    Board({{85, 3}});  // C14: no vertex cache; W23: the extended filter path
    info.Flags = BLT_CREATE_VIDMEM_ALLOWED | 0x2;
    info.DeviceId = 5;
    // The field still points at the device destroyed above, and Create leaves it alone on failure.
    // Assigning the answer makes it null in that case, so TearDown does not destroy the old device
    // again.
    device = Create();
    ASSERT_NE(device, nullptr);
    // Under the same mask 0x12 means bits 1 and 4 set and bit 5 clear; bit 1 survives this time
    // because DeviceId is 5.
    EXPECT_EQ(device->Flags & 0x32, 0x12u);
    EXPECT_EQ(device->ExtendedFilterPath, 1u);
    EXPECT_EQ(device->DeviceIdOver2, 1u);
    EXPECT_EQ(device->DeviceIdOver4, 1u);
}

// Chip 85 classifies by itself at revisions 1 and 254 in the board table above, but at 0 and 300
// it needs a reuse depth from the settings. Setting3 and Setting4 must both be given: 3 with 4
// succeeds, 3 with 0 is invalid.
TEST_F(Family6Device, BadBoardsAndSettingsFailCreationWithNothingLeft) {
    struct Case {
        const char* name;
        Gpu gpu;
        uint32_t setting3, setting4, setting5, status;
    } cases[] = {
        {"unknown chip", {73, 0}, 0, 0, 0, BLT_FAILED},
        {"second GPU unknown", {0, 0}, 0, 0, 0, BLT_FAILED},
        {"85 revision 0 without a reuse depth", {85, 0}, 0, 0, 0, BLT_INVALID},
        {"85 revision 0 with one", {85, 0}, 3, 4, 0, BLT_OK},
        {"81 revision 0 with one", {81, 0}, 2, 8, 0, BLT_OK},
        {"85 revision 300 without", {85, 300}, 3, 0, 0, BLT_INVALID},
        {"request size beyond the table", {71, 10}, 0, 0, 4, BLT_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        info = MakeCreateInfo(&client, 6);
        // Chip 0 is only a marker in the case table. It stands for a board whose first GPU is
        // known and whose second is not, which one Gpu field cannot express.
        if (c.gpu.chip == 0) {
            Board({{71, 10}, {90, 1}});
        } else {
            Board({c.gpu});
        }
        info.Setting3 = c.setting3;
        info.Setting4 = c.setting4;
        info.Setting5 = c.setting5;
        EXPECT_EQ(InitStatus(), c.status);
        EXPECT_EQ(LiveSysBlocks(), 0);
        EXPECT_EQ(client.LiveVidAllocations(), 0);
    }
    // The replacement depth wins over the table's.
    info = MakeCreateInfo(&client, 6);
    info.Setting3 = 5;
    info.Setting4 = 7;
    ASSERT_NE(Create(), nullptr);
    // The depth is the product of the two settings, 5 * 7 = 35, in place of the 8 or 16 that the
    // board table gives.
    EXPECT_EQ(device->ChipCaps[0], 35u);
}

TEST_F(Family6Device, ProgramsAreUploadedAt256ByteStepsAcrossTheFourGigabyteLine) {
    for (uint32_t chip : {71u, 81u}) {
        SCOPED_TRACE(chip);
        // The fake is replaced in place, so its address stays the same and its request list starts
        // empty; vidRequests[0] below is then this device's program allocation.
        client = ClientFake();
        info = MakeCreateInfo(&client, 6);
        Board({{chip, 30}});
        client.nextAddress = 0xFFFFF000;  // the program allocation
        ASSERT_NE(Create(), nullptr);
        const BltProgramSet6& set = device->ProgramSet;
        // Selects between the expected values of the two program tables: 1 for chip 81, 0 for chip
        // 71.
        const uint32_t t = chip == 81 ? 1 : 0;
        EXPECT_EQ(set.Device, device);
        EXPECT_EQ(client.vidRequests[0].Flags, 6u);
        EXPECT_EQ(client.vidRequests[0].Size, set.TotalSize);
        EXPECT_EQ(client.vidRequests[0].Alignment, 256u);
        const std::vector<uint8_t>& memory = client.backing.at(device->ProgramAllocation.Allocation);
        // Runs along the upload independently of the device's addresses, so each entry is checked
        // against the sum of the rounded sizes before it.
        uint64_t offset = 0;
        for (uint32_t i = 0; i < BLT6_PROGRAMS; ++i) {
            const BltProgramEntry& e = set.Entries[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(e.Kind, i < 3 ? BLT_PROGRAM_VERTEX : BLT_PROGRAM_PIXEL);
            EXPECT_EQ(e.Allocation, device->ProgramAllocation.Allocation);
            EXPECT_EQ(e.GpuAddress.Value(), 0xFFFFF000ull + offset);
            // Both bounds are asserted before the comparisons, which would otherwise read past the
            // backing memory.
            ASSERT_LE(offset + e.CodeSize, memory.size());
            ASSERT_LE(e.CodeBytes, e.CodeSize);
            EXPECT_EQ(std::memcmp(memory.data() + offset, e.Code, e.CodeBytes), 0);
            EXPECT_TRUE(std::all_of(memory.begin() + offset + e.CodeBytes, memory.begin() + offset + e.CodeSize,
                                    [](uint8_t b) { return b == 0; }))
                << "zeros after a compiled program's words";
            // Rounds the size up to the next 256 bytes: 368 becomes 512, and 2672 and 2800 both
            // become 2816. The last program is rounded too, so the sum must equal TotalSize.
            offset += (e.CodeSize + 255) / 256 * 256;
        }
        EXPECT_EQ(offset, set.TotalSize);
        // The base lies 4096 bytes below 4 GB, so this entry's high word is non-zero only if the
        // addition carried.
        EXPECT_GT(set.Entries[59].GpuAddress.High, 0u) << "the carry reaches the high word";
        // Vertex program 2 and two pixel programs whose sizes and lists differ between the tables.
        EXPECT_EQ(set.Entries[2].CodeSize, 368u);
        EXPECT_EQ(set.Entries[2].Lists[2].Count, 2u);
        EXPECT_EQ(set.Entries[2].Lists[2].Pairs[1].Value, 0x01010101u);
        // The three vertex programs come first, so pixel program n sits at entry 3 + n.
        const BltProgramEntry& ps39 = set.Entries[3 + 39];
        EXPECT_EQ(ps39.CodeSize, t ? 2800u : 2672u);
        EXPECT_EQ(ps39.Lists[1].Count, 2u);
        const BltProgramEntry& ps42 = set.Entries[3 + 42];
        // An ASSERT, since the lines below index pair 4 and pair Count - 1, which are meaningful
        // only with the expected count.
        ASSERT_EQ(ps42.Lists[0].Count, t ? 7u : 6u);
        EXPECT_EQ(ps42.Lists[0].Pairs[0].Value, t ? 0x1000000Au : 0x1000000Bu);
        EXPECT_EQ(ps42.Lists[0].Pairs[4].Reg, t ? 0xA1E8u : 0xA203u);
        EXPECT_EQ(ps42.Lists[0].Pairs[ps42.Lists[0].Count - 1].Value, 6u) << "exports last";
        EXPECT_EQ(ps42.Lists[1].Count, 0u);
        EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        device = nullptr;
    }
}

// The fail positions count from 0 and -1 means no failure. The program allocation is request 0, so
// the sync word (chip 70) and the preamble buffer (chip 71) are both request 1; the locks follow
// the same order. A misalignment of 0x40 breaks the 256-byte alignment asked for. Refused memory
// gives BLT_OUT_OF_MEMORY, a bad address or lock BLT_FAILED.
TEST_F(Family6Device, EachFailingInitialisationStepLeavesNothing) {
    struct Case {
        const char* name;
        Gpu gpu;
        int vidFailAt, lockFailAt;
        uint64_t misalign;
        uint32_t status;
    } cases[] = {
        {"program allocation", {71, 10}, 0, -1, 0, BLT_OUT_OF_MEMORY},
        {"misaligned program allocation", {71, 10}, -1, -1, 0x40, BLT_FAILED},
        {"program lock", {71, 10}, -1, 0, 0, BLT_FAILED},
        {"sync word", {70, 1}, 1, -1, 0, BLT_OUT_OF_MEMORY},
        {"preamble buffer", {71, 10}, 1, -1, 0, BLT_OUT_OF_MEMORY},
        {"preamble lock", {71, 10}, -1, 1, 0, BLT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client = ClientFake();
        info = MakeCreateInfo(&client, 6);
        Board({c.gpu});
        client.vidFailAt = c.vidFailAt;
        client.lockFailAt = c.lockFailAt;
        client.misalignBy = c.misalign;
        EXPECT_EQ(InitStatus(), c.status);
        EXPECT_EQ(client.LiveVidAllocations(), 0);
        EXPECT_EQ(LiveSysBlocks(), 0);
    }
    // The temporary context of the recording cannot be had.
    client = ClientFake();
    info = MakeCreateInfo(&client, 6);
    // A first, successful run records the allocation sizes to learn which request is the
    // context's; the second run repeats the same setup and fails exactly that one. Clearing the
    // record beforehand makes its indices start with this run.
    g_pairA = {};
    EXPECT_EQ(InitStatus(), BLT_OK);
    int contextAt = -1;
    for (size_t i = 0; i < g_pairA.sizes.size(); ++i)
        if (g_pairA.sizes[i] == BLT6_CONTEXT_BYTES && contextAt < 0) contextAt = (int)i;
    ASSERT_GE(contextAt, 0);
    client = ClientFake();
    g_pairA = {};
    // Set after the reset above, which would wipe it.
    g_pairA.failAt = contextAt;
    EXPECT_EQ(InitStatus(), BLT_FAILED);
    EXPECT_EQ(client.LiveVidAllocations(), 0);
    // The recording had the buffer locked when the context was refused, so the failing path must
    // unlock it as well.
    EXPECT_EQ(client.locks.size(), client.unlocks.size());
}

TEST_F(Family6Device, ThePreambleIsTheInitialStateRecordedWithoutAddresses) {
    Board({{81, 30}});  // C15 adds its two writes
    info.DeviceId = 6;
    ASSERT_NE(Create(), nullptr);
    // The recording borrows the inline command space and must hand it back. While it is set,
    // AddReloc refuses every relocation, as the next test shows.
    EXPECT_EQ(device->InlineCmdPtr, nullptr);
    EXPECT_EQ(device->InlineCmdLeft, 0u);
    const BltVidAllocRequest& request = client.vidRequests.back();
    EXPECT_EQ(request.Size, 0x8000u);
    EXPECT_EQ(request.Alignment, 16u);
    EXPECT_EQ(device->PreambleLength % 4, 0u);
    // Also keeps the filler search below from starting at words[-1], which a length of 0 would
    // cause.
    ASSERT_GT(device->PreambleLength, 200u);
    const std::vector<uint8_t>& memory = client.backing.at(device->PreambleBuffer.Allocation);
    const auto* words = reinterpret_cast<const ULONG*>(memory.data());
    // The length counts words and is padded to a multiple of 4 with 0x80000000. The filler is
    // stripped before decoding, and at most 3 words of it may be found: 205 words of packets would
    // be padded to 208.
    size_t end = device->PreambleLength;
    while (words[end - 1] == 0x80000000) --end;
    EXPECT_LT(device->PreambleLength - end, 4u);
    const sim::DecodedStream d = sim::DecodePackets(words, end);
    ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    EXPECT_EQ(d.packets.back().opcode, 0x74u) << "the register written through opcode 0x74 comes last";
    EXPECT_GT(d.packets.size(), 60u);
    EXPECT_TRUE(client.main.relocs.empty());
    EXPECT_TRUE(client.main.words.empty()) << "nothing went to a client buffer";
    EXPECT_EQ(client.unlocks.back(), device->PreambleBuffer.Allocation);
}

TEST_F(Family6Device, RelocationsAnswerFiveWhileTheCommandSpaceIsInline) {
    ASSERT_NE(Create(), nullptr);
    int alloc = 0;
    // Outside inline space the relocation is accepted. It is the one entry counted at the end,
    // which proves that the three refused attempts below added none.
    EXPECT_EQ(device->AddReloc(&client.main, &alloc, 1, 1, 0, 2, 0), BLT_OK);
    uint32_t space[8] = {};
    device->InlineCmdPtr = space;
    device->InlineCmdLeft = 8;
    EXPECT_EQ(device->AddReloc(&client.main, &alloc, 1, 1, 0, 2, 0), BLT_NO_CMD_SPACE);
    EXPECT_EQ(device->AddRelocPair(&client.main, &alloc, 0, 0, {1, 17, 1}, {0, 99, 2}), BLT_NO_CMD_SPACE);
    // A writer whose relocation is refused writes nothing: no address goes out unpatched.
    BltPacketWriter6 w(device, nullptr);
    w.WriteIndirectCall(&alloc, 0x1000, 4);
    EXPECT_TRUE(w.Failed);
    // All 8 words are still free, so the writer gave up before its first word and not halfway
    // through the packet.
    EXPECT_EQ(device->InlineCmdLeft, 8u);
    // The space is a local array, so the device must let go of it before TearDown destroys the
    // device.
    device->InlineCmdPtr = nullptr;
    device->InlineCmdLeft = 0;
    EXPECT_EQ(client.main.relocs.size(), 1u);
}

TEST_F(Family6Device, SlotTableAnswers) {
    Board({{70, 1}});  // W0, W10
    ASSERT_NE(Create(), nullptr);
    EXPECT_EQ(device->MaxRowWidth(), 8192u);
    EXPECT_EQ(device->DefaultSampleTable(16), nullptr);
    ASSERT_NE(device->DefaultSampleTable(8), nullptr);
    EXPECT_EQ(device->DefaultSampleTable(8)[7].y, 6);
    EXPECT_EQ(device->DefaultSampleTable(4)[1].x, -2);
    // Bit n stands for a table of n samples; 16 is absent, in agreement with the null answer
    // above.
    EXPECT_EQ(device->SampleTableMask, (1u << 2) | (1u << 4) | (1u << 8));
    // Formats 25 and 47 resolve only into tile mode 4, while 35 and 48 are refused even there.
    struct Case {
        uint32_t srcFormat, dstTileMode, answer;
    } cases[] = {{25, 0, 0}, {25, 1, 0}, {25, 3, 0}, {25, 4, 1}, {35, 4, 0}, {48, 4, 0}, {47, 4, 1}};
    for (const Case& c : cases) {
        BltSurfaceDesc src = Surface(c.srcFormat, 8, 8), dst = Surface(25, 8, 8);
        dst.TileMode = c.dstTileMode;
        EXPECT_EQ(device->CanResolve(&src, &dst), c.answer) << c.srcFormat << " into tile mode " << c.dstTileMode;
    }
}

TEST_F(Family6Device, ExecuteRoutesByEnginePath) {
    ASSERT_NE(Create(), nullptr);
    BltClientCmdBufPair pair = CmdBufPair(&client);
    BltLibHandle context = pBltLibCreateContext(device, &pair);
    ASSERT_NE(context, nullptr);
    BltOpState op;
    vBltInitOpState(&op, static_cast<BltContext*>(context));
    const BltSurfaceDesc s = Surface(25, 8, 8);
    op.EnginePath = 3;
    EXPECT_EQ(device->Execute(&op), BLT_FAILED);
    op.EnginePath = 2;
    EXPECT_EQ(device->Execute(&op), BLT_INVALID) << "a copy-engine pass without surfaces";
    // One descriptor serves as source and target, which is enough here because each pass is
    // expected to be refused.
    op.Sources = op.Targets = &s;
    op.SourceCount = op.TargetCount = 1;
    // Tiled surfaces without rectangles: the command processor takes only linear runs, the DMA
    // engine needs its rectangle.
    const std::pair<uint32_t, uint32_t> routes[] = {{1, BLT_FAILED}, {2, BLT_INVALID}};
    for (auto [path, status] : routes) {
        op.EnginePath = path;
        EXPECT_EQ(device->Execute(&op), status) << path;
    }
    op.EnginePath = 0;
    op.Kind = BLT_KIND_RESOLVE;
    op.ResolveMode = 1;
    // Sources still points at the descriptor, so it is the count of 0 that must make the pass
    // invalid.
    op.SourceCount = 0;
    EXPECT_EQ(device->Execute(&op), BLT_INVALID) << "a two-target resolve needs its source";
    // The context was made from the device, so it is destroyed here, before TearDown destroys the
    // device.
    EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
}

}  // namespace

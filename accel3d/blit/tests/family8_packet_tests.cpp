// Family-8 packet writers, the initial state, the clear-state blocks, the shadow block and the
// constant staging, read back through the shared packet decoder.
#include "blt_test_support.h"
#include "family8/blt_device8.h"
#include "family8/blt_packets8.h"
#include <algorithm>
#include <functional>
#include <map>
#include "sim/packets.h"

namespace {

// Each test starts with its own fake client, device and context, and may call Make again for
// another chip or other creation flags. The two command buffers live inside the client, so tests
// read the written words there directly.
class Family8Packets : public ::testing::Test {
protected:
    void SetUp() override { Make(0); }
    void TearDown() override { Drop(); }
    void Make(uint32_t extraFlags, uint32_t chip = 90, uint32_t revision = 10) {
        // The old context and device go first, while the client they were created with is still
        // intact; replacing the client earlier would also lose its count of live allocations.
        Drop();
        ResetSysMemory();
        client = ClientFake();
        // Large enough, in 32-bit words, for the longest blocks; tests that need a full buffer
        // lower it themselves.
        client.main.capacity = client.aux.capacity = 8192;
        info = MakeCreateInfo(&client, 8);
        info.Flags |= extraFlags;
        info.ChipCode[0] = chip;
        info.ChipRevision[0] = revision;
        BltLibDeviceInfo out = {};
        ASSERT_EQ(dBltLibCreateDevice(&info, &out), BLT_OK);
        device = static_cast<BltDevice8*>(out.Device);
        pair = CmdBufPair(&client);
        // The context receives its command buffers through this pair, so the pair is a member and
        // not a local.
        context = static_cast<BltContext8*>(pBltLibCreateContext(device, &pair));
        ASSERT_NE(context, nullptr);
    }
    void Drop() {
        // The context is destroyed before the device it was created on. The null checks let the
        // first Make of a test, which has nothing to release, pass through here.
        if (context) {
            EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
        }
        if (device) {
            EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        }
        // Cleared so that a second call does not destroy anything twice.
        context = nullptr, device = nullptr;
        // With both objects gone, a block of system or video memory still alive is a leak.
        EXPECT_EQ(LiveSysBlocks(), 0);
        EXPECT_EQ(client.LiveVidAllocations(), 0);
    }
    BltPacketWriter8 Main() { return BltPacketWriter8(device, &client.main); }
    std::vector<uint32_t> Words(const FakeCmdBuf& b) const {
        // Copies only the words written so far. Lowering used therefore hides the end of the
        // stream from the decoder, which the clear-state test relies on.
        return std::vector<uint32_t>(b.words.begin(), b.words.begin() + b.used);
    }
    sim::DecodedStream Decoded(const FakeCmdBuf& b) const {
        const std::vector<uint32_t> w = Words(b);
        // The cast needs ULONG to be 32 bits wide, like the words themselves.
        return sim::DecodePackets(reinterpret_cast<const ULONG*>(w.data()), w.size());
    }
    // Register writes of one opcode, register number (base added) -> last value.
    std::map<uint32_t, uint32_t> Regs(uint32_t opcode, uint32_t base) const {
        std::map<uint32_t, uint32_t> regs;
        const sim::DecodedStream d = Decoded(client.main);
        EXPECT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
        // A packet's first payload word is the offset of its first register and the rest go to
        // consecutive ones. The payload {0x010, 0, 0, 0} with base 0xA000 covers 0xA010 to 0xA012.
        // A later write replaces an earlier one.
        for (const sim::Packet3& p : d.packets)
            if (p.opcode == opcode)
                for (size_t k = 1; k < p.payload.size(); ++k) regs[base + p.payload[0] + (uint32_t)k - 1] = p.payload[k];
        return regs;
    }
    std::map<uint32_t, uint32_t> ContextRegs() const { return Regs(0x69, 0xA000); }
    std::map<uint32_t, uint32_t> ConfigRegs() const { return Regs(0x68, 0x2000); }

    // Held by value, so its address stays the same when Make assigns a new client, and the
    // pointers in info and pair refer to the same object.
    ClientFake client;
    BltLibCreateInfo info = {};
    BltDevice8* device = nullptr;
    BltClientCmdBufPair pair = {};
    BltContext8* context = nullptr;
};

// Each writer call leaves one packet, except the resource write with count 0: ten calls, nine
// packets expected.
TEST_F(Family8Packets, WritersDecode) {
    BltPacketWriter8 w = Main();
    const uint32_t v[3] = {7, 8, 9};
    w.WriteContextReg(0xA293, 5);
    // The third argument shows up as 2 in the low two bits of the packet header.
    w.WriteContextReg(0xA202, 6, true);
    w.ZeroContextRegs(0xA010, 3);
    // The three values are packed at bits 0, 12 and 24. The first keeps 12 bits, so 0x1234 goes
    // out as 0x234.
    w.WriteLoopConst(0, 0x1234, 0x5, 0x7);
    // Coordinates outside 0..65535 are clamped.
    const BltRect rects[2] = {{1, 2, 3, 4}, {-5, 70000, 66000, 80000}};
    // Each rectangle gives three corners, left-top, right-top and right-bottom, with x in the
    // upper half of the word: 2 * 3 = 6 is the leading count. In the second one -5 becomes 0 and
    // the other three sides become 0xFFFF. The last argument sets header bit 0.
    w.WriteDrawImmediate(rects, 2, true);
    w.WriteSurfaceSync(0xFFFFFFFF);
    // Each pair of arguments makes one word, the first of the pair going to bit 31: (1, 0) gives
    // 0x80000000.
    w.WriteContextControl(1, 0xFFFFFFFF, 1, 0);
    // The mask 4 goes to bits 24 and up. Bit 14 of the word count is cut off, so 0x4005 goes out
    // as 5.
    w.WriteGpuSelect(4, 0x4005);
    w.WriteResourceWords(16, v, 0);  // a count of 0 writes nothing
    w.WritePreambleControl(3);
    EXPECT_FALSE(w.Failed);
    const sim::DecodedStream d = Decoded(client.main);
    ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    struct Expect {
        uint32_t opcode, flags;
        std::vector<ULONG> payload;
    } expected[] = {
        {0x69, 0, {0x293, 5}},
        {0x69, 2, {0x202, 6}},
        {0x69, 0, {0x010, 0, 0, 0}},
        {0x6C, 0, {0, 0x234 | 0x5000 | 0x7000000}},
        {0x2E, 1, {6, 1, 1u << 16 | 2, 3u << 16 | 2, 3u << 16 | 4, 0xFFFF, 0xFFFFu << 16 | 0xFFFF, 0xFFFFFFFF}},
        {0x43, 0, {0x1FEFFFFF | 0x80100000, 0xFFFFFFFF, 0, 10}},
        {0x28, 0, {0xFFFFFFFF, 0x80000000}},
        {0x23, 0, {4u << 24 | 5}},
        {0x4A, 0, {3u << 28}},
    };
    // Must hold before the loop, which uses the same index for both lists.
    ASSERT_EQ(d.packets.size(), std::size(expected));
    for (size_t i = 0; i < d.packets.size(); ++i) {
        SCOPED_TRACE(sim::DescribePacket(d.packets[i]));
        EXPECT_EQ(d.packets[i].opcode, expected[i].opcode);
        EXPECT_EQ(d.packets[i].flags & 3, expected[i].flags);
        EXPECT_EQ(d.packets[i].payload, expected[i].payload);
    }
}

TEST_F(Family8Packets, EveryAddressRelocationPointsAtItsWord) {
    struct Case {
        const char* what;
        std::function<void(BltPacketWriter8&)> write;
        size_t single, pairs;  // relocations without and with the high-word requests
    };
    BltSurfaceDesc tiled = Surface(25, 64, 16, 0x12345600);
    tiled.Allocation = reinterpret_cast<void*>(0x61);
    tiled.TileMode = 4;
    BltSurfaceDesc linear = Surface(25, 64, 16, 0x300000000ull);
    linear.Allocation = reinterpret_cast<void*>(0x62);
    linear.TileMode = 1;
    void* a = reinterpret_cast<void*>(0x51);
    void* b = reinterpret_cast<void*>(0x52);
    // Above 4 GB, so the upper address word is not zero and a relocation that mixed up the two
    // halves would not match.
    const uint64_t high = 0x200000000ull;
    const Case cases[] = {
        {"indirect call", [&](BltPacketWriter8& w) { w.WriteIndirectCall(a, high | 0x1000, 64); }, 1, 2},
        {"work-area base", [&](BltPacketWriter8& w) { w.WriteWorkAreaBase(a, high | 0x40000); }, 1, 1},
        {"conditional execute", [&](BltPacketWriter8& w) { w.WriteCondExec(a, high | 0x80, 0, 3); }, 1, 2},
        {"processor copy",
         [&](BltPacketWriter8& w) {
             const BltPacketWriter8::CpDmaSide dst = {a, high | 0x1000}, src = {b, 0x500000000ull | 0x2000};
             w.WriteCpDma(dst, &src, 0, 64, false, false);
         },
         2, 4},
        {"copy-engine copy",
         [&](BltPacketWriter8& w) { w.WriteDmaCopy({a, high | 0x1000}, {b, 0x500002000ull}, 16, false); }, 2, 4},
        {"copy-engine tiled copy",
         [&](BltPacketWriter8& w) { w.WriteDmaTiledCopy(tiled, 3, linear, 0x300000040ull, 64, true, 2); }, 2, 3},
    };
    for (bool pairs : {false, true}) {
        Make(pairs ? BLT_CREATE_RELOC_PAIRS : 0);
        for (const Case& c : cases) {
            // A new buffer for each case, so positions start at 0 and the relocations counted
            // belong to this one call.
            client.main = FakeCmdBuf();
            client.main.capacity = 64;
            BltPacketWriter8 w = Main();
            c.write(w);
            ASSERT_FALSE(w.Failed) << c.what;
            const std::vector<uint32_t> words = Words(client.main);
            const FakeCmdBuf& m = client.main;
            EXPECT_EQ(m.relocs.size(), pairs ? c.pairs : c.single) << c.what;
            for (size_t i = 0; i < m.relocs.size(); ++i) {
                // The request's offset counts from the start of its own reservation; relocAt gives
                // where that reservation began in the buffer.
                const size_t at = m.relocAt[i] + m.relocs[i].DwordOffset;
                ASSERT_LT(at, words.size()) << c.what;
                // The word in the stream must already carry the value announced in the request.
                EXPECT_EQ(words[at], m.relocs[i].Value) << c.what << ", relocation " << i << " kind " << m.relocs[i].Kind;
            }
        }
    }
}

TEST_F(Family8Packets, PerGpuPixelConstantsGoBehindGpuSelects) {
    const uint32_t early[8] = {1, 2, 3, 4, 5, 6, 7, 8}, late[4] = {9, 9, 9, 9};
    // Staged for GPU mask 2, that is GPU 1 alone, over the second vector of the earlier call,
    // which went to all four GPUs through mask 15.
    context->StagePixelConsts(0, 2, early, 15);
    context->StagePixelConsts(1, 1, late, 2);
    BltPacketWriter8 w = Main();
    context->FlushConsts(w);
    const sim::DecodedStream d = Decoded(client.main);
    ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    // Once the copies differ, each of the four GPUs gets its own select packet and constant
    // packet: 4 * 2 = 8.
    ASSERT_EQ(d.packets.size(), 8u);
    for (uint32_t i = 0; i < 4; ++i) {
        const sim::Packet3& select = d.packets[2 * i];
        const sim::Packet3& consts = d.packets[2 * i + 1];
        EXPECT_EQ(select.opcode, 0x23u);
        // The count is how many words follow for the selected GPU only: a header, an offset and
        // two vectors of four, 1 + 1 + 8 = 10. Were it wrong, the other GPUs would resume in the
        // middle of a packet.
        EXPECT_EQ(select.payload[0], (1u << i) << 24 | 10) << "GPU " << i << ", the constant packet's 10 words";
        ASSERT_EQ(consts.opcode, 0x6Au);
        ASSERT_EQ(consts.payload.size(), 9u);
        EXPECT_EQ(consts.payload[0], 0u);
        EXPECT_EQ(consts.payload[1], 1u);
        // Word 5 is the first word of the second vector: one offset word and four words of the
        // first vector come before it.
        EXPECT_EQ(consts.payload[5], i == 1 ? 9u : 5u) << "copy " << i << " keeps the earlier values";
    }
}

TEST_F(Family8Packets, InitialStateCarriesOneClearStatePacketWithCreationBit7) {
    for (bool clearState : {false, true}) {
        Make(BLT_CREATE_NO_PREAMBLE | (clearState ? BLT_CREATE_LARGE_DEVICE_INFO : 0));
        BltPacketWriter8 w = Main();
        w.WriteInitialState(device->ChipClass, device->Flags);
        const sim::DecodedStream d = Decoded(client.main);
        ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
        size_t clears = 0;
        for (const sim::Packet3& p : d.packets) clears += p.opcode == 0x12;
        EXPECT_EQ(clears, clearState ? 1u : 0u);
        const auto regs = ContextRegs();
        // Register 0xA101 stands for the long list, which is left out when the clear-state packet
        // is sent. The two registers checked next are written either way.
        EXPECT_EQ(regs.count(0xA101), clearState ? 0u : 1u) << "the register list";
        EXPECT_EQ(regs.at(0xA001), 1u);
        EXPECT_EQ(regs.at(0xA08C), 0xAA99AAAAu);
    }
}

TEST_F(Family8Packets, InitialStateFollowsTheChipClass) {
    struct Case {
        uint32_t chip, revision;
        // A zero in the first of these also tells the loop below which group of checks applies.
        uint32_t reg2306, reg2308;  // the shader-pipe sizes; 0 for the layout variant, which has none
        bool extraPacket;
    } cases[] = {
        {90, 10, 56u << 8 | 192, 128u << 16 | 384, false},  // class 0x1
        {100, 30, 56u << 8 | 192, 128u << 16 | 384, false}, // 0x200
        {90, 45, 56u << 8 | 192, 64u << 16 | 192, false},   // 0x4
        {95, 10, 56u << 8 | 192, 64u << 16 | 192, true},    // 0x10
        {90, 65, 48u << 8 | 144, 64u << 16 | 192, false},   // 0x8
        {95, 20, 48u << 8 | 144, 64u << 16 | 192, true},    // 0x20
        {100, 10, 0, 0, false},                             // 0x180, the layout variant
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chip << "/" << c.revision);
        Make(BLT_CREATE_NO_PREAMBLE, c.chip, c.revision);
        BltPacketWriter8 w = Main();
        w.WriteInitialState(device->ChipClass, device->Flags);
        const auto config = ConfigRegs();
        if (c.reg2306) {
            EXPECT_EQ(config.at(0x2306), c.reg2306);
            // Lookups with at() throw when the register was never written, so a missing write
            // fails the test as well as a wrong value.
            EXPECT_EQ(config.at(0x2308), c.reg2308);
            EXPECT_EQ(config.at(0x2300), 0xE4000003u);
            EXPECT_EQ(ContextRegs().at(0xA302), 5u);
        } else {
            EXPECT_EQ(config.count(0x2306), 0u);
            EXPECT_EQ(config.at(0x2300), 26u);
            EXPECT_EQ(config.at(0x238D), 0xFFFFu);
            // In the layout variant these registers sit 9 lower: 0xA302 becomes 0xA2F9 here, just
            // as 0xA301 becomes 0xA2F8 in the shadow test.
            EXPECT_EQ(ContextRegs().at(0xA2F9), 5u) << "the viewport group moves";
        }
        // Opcode 0x61 must lead the stream on the two chip-95 rows and must not lead it on the
        // others.
        EXPECT_EQ(Decoded(client.main).packets.at(0).opcode == 0x61, c.extraPacket);
    }
}

TEST_F(Family8Packets, SkipBlockSpansTheGpuMaskWriteExactly) {
    Make(0);
    // Set directly on the device; this is the GPU mask that the writes searched for below must
    // carry.
    device->Setting1 = 0x3;
    client.main.enforce = true;
    BltSurfaceDesc target = Surface(25, 8, 8);
    target.Allocation = reinterpret_cast<void*>(0x71);
    const BltRect rect = {0, 0, 8, 8};
    const uint32_t color[4] = {};
    BltOpState op;
    // Must come before the assignments, since it gives the operation its starting values.
    vBltInitOpState(&op, context);
    op.Kind = BLT_KIND_FILL;
    op.OpFlags = 1u << 3;
    op.WriteMask = 15;
    op.Targets = &target;
    op.TargetCount = 1;
    op.DstRects = &rect;
    op.RectCount = 1;
    op.FillColor = color;
    ASSERT_EQ(device->Execute(&op), BLT_OK);
    const std::vector<uint32_t> w = Words(client.main);
    std::vector<std::pair<size_t, uint32_t>> writes;  // position and value of each GPU-mask write
    // The raw words are searched because each write lies inside the body of a no-op packet, where
    // the decoder would report only the no-op. The bounds leave room for the two words before and
    // the one after that are checked below.
    for (size_t k = 2; k + 3 < w.size(); ++k)
        if (w[k] == 0xC0016800 && w[k + 1] == 0x63F) writes.push_back({k, w[k + 2]});
    ASSERT_EQ(writes.size(), 2u) << "the replicated mask at the batch start, the mask itself at the end";
    // One hexadecimal digit per GPU: 3 * 0x11111111 = 0x33333333.
    EXPECT_EQ(writes[0].second, 3u * 0x11111111) << "eight-GPU replication on chip class bit 0";
    EXPECT_EQ(writes[1].second, 3u);
    for (auto [k, value] : writes) {
        // A one-word filler packet. The relocation looked up below is placed on this word.
        EXPECT_EQ(w[k - 2], 0x80000000u);
        // The count field in the header is 2, meaning three body words: the header, offset and
        // value of the register write.
        EXPECT_EQ(w[k - 1], 0xC0021000u) << "the no-op header over the three words";
        EXPECT_EQ(w[k + 3], 0x80000000u) << "the closing filler";
        bool relocated = false;
        for (size_t i = 0; i < client.main.relocs.size(); ++i)
            if (client.main.relocAt[i] == k - 2 && client.main.relocs[i].Kind == 21) {
                relocated = true;
                EXPECT_EQ(client.main.relocs[i].Flags, 6u << 7);
                EXPECT_EQ(client.main.relocs[i].Allocation, target.Allocation);
            }
        EXPECT_TRUE(relocated) << "the skip block's relocation";
    }
}

TEST_F(Family8Packets, ShadowBlockStartsFromItsResetValuesAndGoesOutAsRuns) {
    // Only the sample register differs between the two layouts, so both chips share the remaining
    // expectations.
    for (auto [chip, revision, sampleReg] : {std::tuple{90u, 10u, 0xA301u}, {100u, 10u, 0xA2F8u}}) {
        Make(0, chip, revision);
        context->ResetShadow();
        // Any value that is not a reset value would do; it shows that the flush sends the current
        // contents and not the defaults.
        context->RegShadow.SampleConfig = 0x55;
        BltPacketWriter8 w = Main();
        context->FlushShadow(w);
        const auto regs = ContextRegs();
        EXPECT_EQ(regs.at(0xA00C), 0u);
        EXPECT_EQ(regs.at(0xA00D), 0x40004000u);
        EXPECT_EQ(regs.at(0xA083), 0xFFFFu);
        EXPECT_EQ(regs.at(0xA202), 0xCC0010u);
        EXPECT_EQ(regs.at(0xA003), 0x2Au);
        EXPECT_EQ(regs.at(0xA1E7), 0u);
        EXPECT_EQ(regs.at(sampleReg), 0x55u);
        // Neighbouring registers share a packet. The total is the same for both layouts, so moving
        // the sample register does not split or join a run.
        EXPECT_EQ(Decoded(client.main).packets.size(), 13u) << "single registers and runs";
        // Samplers are checked in the shadow itself, since ContextRegs collects only
        // context-register packets.
        EXPECT_EQ(context->RegShadow.Samplers[4][0], 0x92u);
    }
}

TEST_F(Family8Packets, ClearStateBlocksOfBothVariants) {
    // For chip 100 the revision decides the layout: 20 has the first one, 10 the variant.
    for (auto [revision, layoutB] : {std::pair{20u, false}, {10u, true}}) {
        Make(0, 100, revision);
        EXPECT_EQ(context->FamilySlot3(), BLT_OK);
        // The type-3 packets, then two raw words each for three registers, two control constants
        // and the block's end.
        std::vector<uint32_t> w = Words(client.main);
        // The raw pairs start with this word. They have no packet header, so the stream has to be
        // split here before the first part can be decoded.
        const auto raw = std::find(w.begin(), w.end(), 0x0000FFC0u);
        ASSERT_NE(raw, w.end());
        const std::vector<uint32_t> tail(raw, w.end());
        EXPECT_EQ(tail, (std::vector<uint32_t>{0xFFC0, 0xFFFFFFFF, 0xFFC1, 0xFFFFFFFF, 0xFFC2, 0xFFFFFFFF, 0xC0016F00, 0,
                                               0, 0xC0016F00, 1, 0, 0xC0004A00, 3u << 28}));
        // Shortens the stream to the part made of packets, so the decoder does not run into the
        // raw words. The tail has been compared by now.
        client.main.used = (uint32_t)(raw - w.begin());
        const auto regs = ContextRegs();
        EXPECT_EQ(Decoded(client.main).packets.front().opcode, 0x4Au) << "the block's start";
        // The same shift by 9 as in the other layout checks: 0xA300 against 0xA2F7.
        EXPECT_EQ(regs.at(layoutB ? 0xA2F7 : 0xA300), 0x1000u);
        EXPECT_EQ(regs.at(0xA30F), layoutB ? 0u : 0xFFFFFFFFu);
        EXPECT_EQ(regs.count(0xA1CA), layoutB ? 0u : 1u);
        EXPECT_EQ(regs.at(0xA0B2), 0x80000000u);
        EXPECT_EQ(regs.at(0xA0B3), 0x40004000u);
        EXPECT_EQ(regs.at(0xA0D3), 0x3F800000u);
        EXPECT_EQ(regs.at(0xA0D4), 0u);
        EXPECT_EQ(regs.at(0xA1C9), 0x3FFFu);
        EXPECT_EQ(regs.at(0xA3FF), 0u) << "the last zero range";
        EXPECT_EQ(regs.count(0xA2F5), layoutB ? 1u : 0u);
    }
    client.main = FakeCmdBuf();
    client.main.capacity = 64;
    EXPECT_EQ(context->FamilySlot4(), BLT_OK);
    const std::vector<uint32_t> w = Words(client.main);
    // Compared word for word. The headers ending in 2 carry the same flag that WriteContextReg
    // sets through its third argument, and the final value, 0xCC0010, is also the reset value of
    // register 0xA202 in the shadow block.
    EXPECT_EQ(w, (std::vector<uint32_t>{0xC0001200, 0, 0xC0001202, 0, 0xC0016902, 0x2D5, 2, 0xC0016902, 0x1BA, 7,
                                        0xC0016902, 0x290, 0, 0xC0016902, 0x202, 0xCC0010}));
    client.main = FakeCmdBuf();
    // Ten words cannot hold the block, so the reservation fails and the call has to report it
    // through its status.
    client.main.capacity = 10;
    EXPECT_EQ(context->FamilySlot3(), BLT_NO_CMD_SPACE) << "a reservation that answers null";
}

}  // namespace

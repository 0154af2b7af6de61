// Family-6 packet writers, read back through the shared packet decoder.
#include "blt_test_support.h"
#include "family6/blt_packets6.h"
#include "family6/blt_surface6.h"
#include <iterator>
#include <map>
#include "sim/packets.h"

namespace {

// Runs the family-6 packet writers against the client fake's main command buffer and checks the
// stream they leave there. A test takes a writer, emits packets, then copies out the used words
// and reads them raw or through the shared decoder. The fake also records relocations, which are
// matched against the words they patch. Tests that loop over variants swap in a fresh command
// buffer at the top of the loop, so offsets and relocation counts start from zero again. The
// buffer and the device flags are shared state, so both are set before the writer is made.
class Family6Packets : public BltOps {
protected:
    BltPacketWriter6 Writer() { return BltPacketWriter6(device, static_cast<BltContext*>(context)->MainCmdBuf); }
    // Copies just the used prefix, because the backing vector may be longer than what has been
    // written.
    std::vector<uint32_t> Written() const {
        return std::vector<uint32_t>(client.main.words.begin(), client.main.words.begin() + client.main.used);
    }
    // The decoder reads a local copy that dies on return, so its result must own its payloads. The
    // cast relies on ULONG being 32 bits wide.
    sim::DecodedStream Decoded() const {
        const std::vector<uint32_t> w = Written();
        return sim::DecodePackets(reinterpret_cast<const ULONG*>(w.data()), w.size());
    }
    // Context register writes of the stream, register number -> last value.
    std::map<uint32_t, uint32_t> ContextRegs() const {
        // The first payload word is an offset from 0xA000 and the rest are consecutive values, so
        // {0x105, 7, 8, 9} yields 0xA105 = 7, 0xA106 = 8 and 0xA107 = 9. A later packet overwrites
        // an earlier value, as it would in the register itself.
        std::map<uint32_t, uint32_t> regs;
        for (const sim::Packet3& p : Decoded().packets)
            if (p.opcode == 0x69)
                for (size_t k = 1; k < p.payload.size(); ++k) regs[0xA000 + p.payload[0] + (uint32_t)k - 1] = p.payload[k];
        return regs;
    }
};

// Calls the writers in a fixed order and expects nine packets in that same order. Two calls add
// nothing to the stream, so a stray packet from either shifts the whole comparison.
TEST_F(Family6Packets, RegisterAndConstantWritersDecode) {
    BltPacketWriter6 w = Writer();
    const uint32_t values[3] = {7, 8, 9};
    w.WriteContextReg(0xA293, 5);
    w.WriteContextRegs(0xA105, values, 3);
    w.WriteConfigReg(0x2010, 0x8000);
    // The last argument decides whether a predicate block is put in front: 3 produces the extra
    // 0x23 packet with 3 in its top byte, while 15 in the next call produces the constants alone.
    w.WriteAluConsts(0, values, 3, 3);
    w.WriteAluConsts(1024, values, 2, 15);
    w.WriteDrawAuto(6, true);
    w.WriteSurfaceBaseUpdate(0, 2);  // a device without the packet
    w.WriteSurfaceBaseUpdate(3, 4);
    // The return value tells the caller whether a packet was emitted: with false one is written
    // and 1 comes back, with true nothing is written and the answer is 0.
    EXPECT_EQ(w.WriteRegViaOp74(false, 0xA1B2, 1), 1u);
    EXPECT_EQ(w.WriteRegViaOp74(true, 0xA1B2, 1), 0u);
    EXPECT_FALSE(w.Failed);

    const sim::DecodedStream d = Decoded();
    ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    // Register numbers appear as offsets from the base of their range: 0xA293 becomes 0x293 under
    // opcode 0x69, and 0x2010 becomes 0x10 under opcode 0x68.
    struct Expect {
        uint32_t opcode;
        std::vector<ULONG> payload;
        bool predicate;
    } expected[] = {
        {0x69, {0x293, 5}, false},        {0x69, {0x105, 7, 8, 9}, false}, {0x68, {0x10, 0x8000}, false},
        {0x23, {3u << 24 | 5}, false},    {0x6A, {0, 7, 8, 9}, false},    {0x6A, {1024, 7, 8}, false},
        {0x2D, {6, 2}, true},             {0x73, {4}, false},             {0x74, {0x1B2, 1}, false},
    };
    // Must be fatal, since the loop below uses the index of a decoded packet to read the expected
    // table.
    ASSERT_EQ(d.packets.size(), std::size(expected));
    for (size_t i = 0; i < d.packets.size(); ++i) {
        SCOPED_TRACE(sim::DescribePacket(d.packets[i]));
        EXPECT_EQ(d.packets[i].opcode, expected[i].opcode);
        EXPECT_EQ(d.packets[i].payload, expected[i].payload);
        EXPECT_EQ(d.packets[i].predicate, expected[i].predicate);
    }
    // The predicated block covers exactly the ALU packet after it.
    EXPECT_EQ(d.packets[4].offset - d.packets[3].offset, 2u);
    // Header, start offset and three values make five dwords, the same 5 that sits in the low bits
    // of the 0x23 payload. If the writer's packet grew without that count, the block would cover
    // too little.
    EXPECT_EQ(d.packets[5].offset - d.packets[4].offset, 5u);
}

// A relocation's DwordOffset counts from the start of its packet, not of the buffer, so it has to
// be added to the position where the packet began.
TEST_F(Family6Packets, IndirectCallRelocationsPointAtTheAddressWords) {
    int preamble = 0;
    for (bool pairs : {false, true}) {
        client.main = FakeCmdBuf();
        // Sets or clears just the pair bit and keeps the device's other flags, before the writer
        // exists.
        device->Flags = pairs ? device->Flags | BLT_CREATE_RELOC_PAIRS : device->Flags & ~BLT_CREATE_RELOC_PAIRS;
        BltPacketWriter6 w = Writer();
        // Three words of padding move the call away from word 0. With a start of 0, an offset
        // measured from the buffer would look the same as one measured from the packet.
        w.WriteContextReg(0xA000, 1);
        const uint32_t start = client.main.used;
        w.WriteIndirectCall(&preamble, 0x1'2345'6700ull, 256);
        const std::vector<uint32_t> words = Written();
        ASSERT_EQ(words.size(), start + 4u);
        // Type 3 in the top two bits, a count field of 2 and opcode 0x3F. The count is payload
        // words less one, so three words follow the header and the call takes four in all.
        EXPECT_EQ(words[start], 0xC0023F00u);
        EXPECT_EQ(words[start + 3], 256u);
        // With the pair flag a second relocation, kind 99, follows the usual kind 17, and both
        // must name the same allocation.
        ASSERT_EQ(client.main.relocs.size(), pairs ? 2u : 1u);
        for (const BltRelocRequest& r : client.main.relocs) {
            EXPECT_EQ(r.Allocation, &preamble);
            EXPECT_EQ(words[start + r.DwordOffset], r.Value) << "kind " << r.Kind;
        }
        EXPECT_EQ(client.main.relocs[0].Kind, 17u);
        if (pairs) {
            EXPECT_EQ(client.main.relocs[1].Kind, 99u);
        }
    }
}

// Covers a colour target, a texture and a buffer in one stream, with three separate allocations.
// The relocation list is flat, so the test itself has to work out which packet a given entry
// belongs to.
TEST_F(Family6Packets, BindingRelocationsPointAtTheirAddressWords) {
    int target = 0, texture = 0, buffer = 0;
    BltSurfaceDesc t = {};
    t.Allocation = &target;
    t.GpuAddress.Set(0x2'0000'1040ull);
    t.Format = 103;
    t.Pitch = t.Width = 64;
    t.Height = t.PaddedHeight = 8;
    t.Flags = 0x40;
    BltSurfaceDesc tex = t;
    tex.Allocation = &texture;
    tex.TileMode = 4;
    tex.SampleCount = tex.Depth = 1;
    BltSurfaceDesc buf = t;
    buf.Allocation = &buffer;
    for (bool pairs : {false, true}) {
        client.main = FakeCmdBuf();
        device->Flags = pairs ? device->Flags | BLT_CREATE_RELOC_PAIRS : device->Flags & ~BLT_CREATE_RELOC_PAIRS;
        BltPacketWriter6 w = Writer();
        // Runs parallel to the relocation list. After a writer returns, the entries it added are
        // those from seen onwards, and they get the stream position noted before the call.
        std::vector<uint32_t> starts;  // where the packet after each relocation begins
        size_t seen = 0;
        const uint32_t flags = TargetRelocFlags6(3, t);
        EXPECT_EQ(flags, 0x46u);
        // Relocations come just before their packet, which begins where the stream stood.
        const uint32_t before0 = client.main.used;
        WriteColorBase(w, t, 0x100, {2, flags, true, 1});
        for (; seen < client.main.relocs.size(); ++seen) starts.push_back(before0);
        const uint32_t before1 = client.main.used;
        WriteTextureResource(w, *device->FormatTable, tex, {1, 0, false});
        for (; seen < client.main.relocs.size(); ++seen) starts.push_back(before1);
        const uint32_t before2 = client.main.used;
        WriteBufferResource(w, *device->FormatTable, buf, 2, 0x10);
        for (; seen < client.main.relocs.size(); ++seen) starts.push_back(before2);
        ASSERT_FALSE(w.Failed);

        const std::vector<uint32_t> words = Written();
        // The buffer writer runs last, so the additional kind 98 at the end of the list is its
        // own. It stands for a further address word of the buffer resource.
        const std::vector<uint32_t> kinds = pairs ? std::vector<uint32_t>{1, 5, 32, 48, 98} : std::vector<uint32_t>{1, 5, 32, 48};
        // Fatal because the loop indexes relocs and starts by the position in kinds.
        ASSERT_EQ(client.main.relocs.size(), kinds.size());
        for (size_t i = 0; i < kinds.size(); ++i) {
            const BltRelocRequest& r = client.main.relocs[i];
            SCOPED_TRACE(r.Kind);
            EXPECT_EQ(r.Kind, kinds[i]);
            EXPECT_EQ(words[starts[i] + r.DwordOffset], r.Value);
        }
        // Target address 0x200001040 plus the offset 0x100 is 0x200001140, and shifted right by 8
        // that is 0x2000011. The byte 0x40 lost in the shift reappears at the bottom of the view
        // word 0xFFE040 below.
        EXPECT_EQ(client.main.relocs[0].Value, 0x2000011u);
        EXPECT_EQ(client.main.relocs[0].Slot, 2u);
        EXPECT_EQ(client.main.relocs[1].Slot, 1u);
        // The low half of the buffer address, 0x1040, plus the byte offset 0x10. Unlike the target
        // base it is not shifted.
        EXPECT_EQ(client.main.relocs[3].Value, 0x1050u);
        const sim::DecodedStream d = Decoded();
        ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
        // Base, surface base update (mask 2 << 2), view, then the two resources at 7 x their index.
        ASSERT_EQ(d.packets.size(), 5u);
        EXPECT_EQ(d.packets[1].opcode, 0x73u);
        EXPECT_EQ(d.packets[1].payload[0], 8u);
        EXPECT_EQ(d.packets[2].payload, (std::vector<ULONG>{0x22, 0xFFE040}));
        EXPECT_EQ(d.packets[3].payload[0], 7u);
        EXPECT_EQ(d.packets[4].payload[0], 14u);
    }
}

// Checks the start-up stream with and without c15. It must decode to its end and carry no
// relocation, so it does not depend on where anything is placed in memory.
TEST_F(Family6Packets, InitialStateIsWholePacketsWithoutAddresses) {
    for (bool c15 : {false, true}) {
        client.main = FakeCmdBuf();
        // The state goes out as one long run, so the buffer gets ample room and Failed can then
        // point at the writer rather than at a lack of space.
        client.main.capacity = 4096;
        BltPacketWriter6 w = Writer();
        w.WriteInitialState(c15, true);
        EXPECT_FALSE(w.Failed);
        const sim::DecodedStream d = Decoded();
        ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
        EXPECT_TRUE(client.main.relocs.empty());
        // Lookups use at(), which throws for a register that was never written. That keeps an
        // explicit write of 0, as for 0xA02F, apart from no write.
        const std::map<uint32_t, uint32_t> regs = ContextRegs();
        EXPECT_EQ(regs.at(0xA100), 4u);
        EXPECT_EQ(regs.at(0xA082), 0x20002000u);
        // The bit pattern of 1.0f.
        EXPECT_EQ(regs.at(0xA306), 0x3F800000u);
        EXPECT_EQ(regs.at(0xA30F), 0xFFFFFFFFu);
        EXPECT_EQ(regs.at(0xA02F), 0u);
        EXPECT_EQ(regs.count(0xA08C), c15 ? 1u : 0u);
        EXPECT_EQ(d.packets.front().opcode, 0x68u);  // waits for the 3D engine first
        EXPECT_EQ(d.packets.back().opcode, c15 ? 0x74u : 0x69u);
    }
}

// The capability bits choose a row of thread, stack and register splits. The first case sets both
// C2 and C14 and expects C2's row, and the last sets nothing and expects the default.
TEST_F(Family6Packets, ShaderPartitionTakesTheFirstMatchingRow) {
    struct Case {
        BltPartitionCaps6 caps;
        // These hold the parts that vary by row. The parts common to all rows are added in the
        // checks: 180 | 4 << 8 becomes 0x040404B4 once the two upper 4s are in.
        uint32_t threads, stack, regs, last;
    } cases[] = {
        // C2, C5, C10, C11, C12, C13, C14, C15, W26, creation flag bit 4
        {{true, false, false, false, false, false, true, false, false, false}, 180 | 4 << 8, 128 | 128 << 16, 192 | 56 << 16, 0xE400000D},
        {{false, false, false, false, false, false, true, false, false, true}, 88 | 32 << 8, 64 | 64 << 16, 84 | 36 << 16, 0xE400000C},
        {{false, false, false, false, false, true, false, false, false, false}, 180 | 60 << 8, 384 | 128 << 16, 192 | 56 << 16, 0xE400000D},
        {{false, false, false, false, false, false, false, false, false, false}, 180 | 4 << 8, 64 | 64 << 16, 84 | 36 << 16, 0xE400000D},
    };
    for (const Case& c : cases) {
        client.main = FakeCmdBuf();
        BltPacketWriter6 w = Writer();
        w.WriteShaderPartition(c.caps);
        std::map<uint32_t, uint32_t> config;
        std::vector<uint32_t> order;
        for (const sim::Packet3& p : Decoded().packets) {
            ASSERT_EQ(p.opcode, 0x68u);
            // Reads one value per packet, so the partition is expected as single register writes.
            // A register left out reads as 0 from the map and fails against its nonzero
            // expectation.
            config[0x2000 + p.payload[0]] = p.payload[1];
            order.push_back(0x2000 + p.payload[0]);
        }
        EXPECT_EQ(config[0x2303], c.threads | 4u << 16 | 4u << 24);
        EXPECT_EQ(config[0x2304], c.stack);
        EXPECT_EQ(config[0x2301], c.regs | 4u << 28);
        // 0x2300 has to be the final write, after the splits in 0x2301, 0x2303 and 0x2304.
        EXPECT_EQ(order.back(), 0x2300u);
        EXPECT_EQ(config[0x2300], c.last);
    }
}

// Header, offset and four values need six words where four fit. The reservation comes back null,
// and the writer must drop the packet whole instead of leaving a truncated one.
TEST_F(Family6Packets, ANullReservationWritesNothingAndFails) {
    client.main.capacity = 4;
    BltPacketWriter6 w = Writer();
    const uint32_t values[4] = {1, 2, 3, 4};
    w.WriteContextRegs(0xA105, values, 4);
    EXPECT_TRUE(w.Failed);
    EXPECT_EQ(client.main.used, 0u);
    w.WriteEvent(22);  // later writers still fit, but the pass is already lost
    EXPECT_TRUE(w.Failed);
}

}  // namespace

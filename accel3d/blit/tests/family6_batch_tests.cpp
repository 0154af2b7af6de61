// Family-6 batch state: constant staging, the start of a batch, the shadow block's emission,
// skip blocks and the pass bindings, read back through the packet decoder.
#include "blt_test_support.h"
#include "family6/blt_device6.h"
#include "family6/blt_surface6.h"
#include <map>
#include "sim/packets.h"

namespace {

// Runs the family-6 state code on a real device whose command buffer is the fake client's, then
// decodes the words it left. Make builds client, device, context and operation state for one chip,
// and Drop takes them down and checks that nothing stays allocated. State is gathered in the
// context first, in staging arrays and the register shadow, and turns into packets only when a
// flush, emit or write call gets a packet writer. Tests therefore often call BeginState to set the
// shadow up and then empty the buffer, so that what they decode comes from the step under test
// alone.
class Family6Batch : public ::testing::Test {
protected:
    void TearDown() override { Drop(); }
    // A real family-6 device on the given chip with a context on the fake's buffers.
    void Make(uint32_t chip, uint32_t revision, uint32_t extraFlags = 0) {
        // Must come first: the old device and context still refer to client and pair, which are
        // overwritten below.
        Drop();
        ResetSysMemory();
        client = ClientFake();
        client.main.capacity = 8192;
        info = MakeCreateInfo(&client, 6);
        info.ChipCode[0] = chip;
        info.ChipRevision[0] = revision;
        info.Flags |= extraFlags;
        info.DeviceId = 1;
        BltLibDeviceInfo out = {};
        ASSERT_EQ(dBltLibCreateDevice(&info, &out), BLT_OK);
        device = static_cast<BltDevice6*>(out.Device);
        pair = CmdBufPair(&client);
        ctx = static_cast<BltContext6*>(static_cast<BltContext*>(pBltLibCreateContext(device, &pair)));
        ASSERT_NE(ctx, nullptr);
        vBltInitOpState(&op, ctx);
        op.WriteMask = 15;
    }
    // The context goes before the device it was made on. Null pointers are skipped, so Make can
    // call this before anything exists and TearDown after a test that built nothing. The leak
    // counts are meaningful only once both are gone.
    void Drop() {
        if (ctx) {
            EXPECT_EQ(dBltLibDestroyContext(ctx), BLT_OK);
        }
        if (device) {
            EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        }
        ctx = nullptr;
        device = nullptr;
        EXPECT_EQ(LiveSysBlocks(), 0);
        EXPECT_EQ(client.LiveVidAllocations(), 0);
    }
    BltPacketWriter6 Writer() { return BltPacketWriter6(device, ctx->MainCmdBuf); }
    // Copies the used part of the buffer, not its whole capacity; from must not lie beyond used.
    std::vector<ULONG> Words(uint32_t from = 0) const {
        return std::vector<ULONG>(client.main.words.begin() + from, client.main.words.begin() + client.main.used);
    }
    sim::DecodedStream Decoded(uint32_t from = 0) const { return sim::DecodePackets(Words(from)); }
    // Context registers written, register -> every value in order.
    std::map<uint32_t, std::vector<uint32_t>> ContextRegs() const {
        std::map<uint32_t, std::vector<uint32_t>> regs;
        // In opcode 0x69 the first payload word is an offset from 0xA000 and each further word
        // goes to the next register: the payload {0x293, v} sets 0xA293 to v.
        for (const sim::Packet3& p : Decoded().packets)
            if (p.opcode == 0x69)
                for (size_t k = 1; k < p.payload.size(); ++k) regs[0xA000 + p.payload[0] + (uint32_t)k - 1].push_back(p.payload[k]);
        return regs;
    }
    // Every relocation names the word it patches: the packet began where the stream stood.
    void ExpectRelocationsHitTheirWords(const std::vector<uint32_t>& kinds) const {
        ASSERT_EQ(client.main.relocs.size(), kinds.size());
        const std::vector<ULONG> w = Words();
        for (size_t i = 0; i < kinds.size(); ++i) {
            const BltRelocRequest& r = client.main.relocs[i];
            SCOPED_TRACE(testing::Message() << "relocation " << i << " kind " << r.Kind);
            EXPECT_EQ(r.Kind, kinds[i]);
            // Asserted before the lookup, so that a wrong offset cannot index past the stream. A
            // request made when the stream stood at word 100 with DwordOffset 2 patches word 102,
            // which must already hold the value.
            ASSERT_LT(client.main.relocAt[i] + r.DwordOffset, w.size());
            EXPECT_EQ(w[client.main.relocAt[i] + r.DwordOffset], r.Value);
        }
    }

    ClientFake client;
    BltLibCreateInfo info = {};
    BltDevice6* device = nullptr;
    BltClientCmdBufPair pair = {};
    BltContext6* ctx = nullptr;
    BltOpState op = {};
};

TEST_F(Family6Batch, PixelConstantsSplitIntoPerGpuCopiesOnTheFirstSubsetWrite) {
    Make(71, 10);
    const uint32_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[4] = {9, 9, 9, 9}, c[4] = {7, 7, 7, 7};
    ctx->StagePixelConsts(0, 2, a, 15);
    // The last argument has one bit per GPU. 15 names all four, so a single shared copy is enough.
    ctx->StagePixelConsts(2, 1, b, 15);
    EXPECT_EQ(ctx->PsConstsPerGpu, 0u);
    // 3 names GPUs 0 and 1 only. Copy 0 is first duplicated for the others, then constant 1 is
    // replaced in copies 0 and 1, while copies 2 and 3 keep the 5 from a[4].
    ctx->StagePixelConsts(1, 1, c, 3);
    ctx->StagePixelConsts(5, 1, nullptr, 3);  // nothing staged
    ctx->StagePixelConsts(15, 2, c, 15);      // past the staging area: refused
    EXPECT_EQ(ctx->PsConstsPerGpu, 1u);
    // The count is the end of the highest accepted range, 2 + 1 = 3. The null write to constant 5
    // and the refused one at 15 do not raise it.
    EXPECT_EQ(ctx->PsConstCount, 3u);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ctx->PsConsts[i][0][3], 4u) << "copy 0 was copied first";
        EXPECT_EQ(ctx->PsConsts[i][2][0], 9u);
        EXPECT_EQ(ctx->PsConsts[i][1][0], i < 2 ? 7u : 5u);
    }
    uint32_t* v = ctx->StageVertexConsts(2, 2);
    // The caller gets a pointer into the staging area and fills it in place; a range past the end
    // gives null and leaves the count alone.
    ASSERT_EQ(v, ctx->VsConsts[2]);
    EXPECT_EQ(ctx->StageVertexConsts(11, 2), nullptr);
    // 2 + 2 = 4: constants 0 and 1 lie below the reserved range and are emitted with it.
    EXPECT_EQ(ctx->VsConstCount, 4u);
    const uint32_t loop[3] = {0x1003, 0x2001, 5};
    ctx->StageLoopConst(0, 1, loop);

    BltPacketWriter6 w = Writer();
    ctx->FlushConstants(w);
    EXPECT_FALSE(w.Failed);
    // Per-GPU pixel copies 16 x 3 + 16, vertex 4 x 4 + 2, one three-dword loop constant.
    EXPECT_EQ(client.main.used, (16u * 3 + 16) + (4u * 4 + 2) + 3);
    const sim::DecodedStream d = Decoded();
    ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    // Four pairs of predicate and pixel constants, then one vertex packet and one loop packet.
    ASSERT_EQ(d.packets.size(), 10u);
    for (uint32_t i = 0; i < 4; ++i) {
        const sim::Packet3& pred = d.packets[2 * i];
        const sim::Packet3& consts = d.packets[2 * i + 1];
        EXPECT_EQ(pred.opcode, 0x23u);
        EXPECT_EQ(pred.payload[0], (1u << i) << 24 | 14u) << "covers the constant packet exactly";
        // A packet's count leaves out its header, hence the + 1. The predicate takes 2 words and
        // the constant packet 14: header, start offset and 3 x 4 values.
        EXPECT_EQ(consts.offset - pred.offset + consts.count + 1, 2u + 14u);
        EXPECT_EQ(consts.opcode, 0x6Au);
        EXPECT_EQ(consts.payload[0], 0u);
        // Skips the start offset and the four words of constant 0, landing on the first word of
        // constant 1.
        EXPECT_EQ(consts.payload[1 + 4], i < 2 ? 7u : 5u);
    }
    EXPECT_EQ(d.packets[8].payload[0], 1024u);
    EXPECT_EQ(d.packets[8].count, 1u + 16u);
    EXPECT_EQ(d.packets[9].opcode, 0x6Cu);
    // The first two values are cut to 12 bits: 0x1003 gives 0x003, 0x2001 gives 1 placed at bit
    // 12, and 5 goes to bit 24.
    EXPECT_EQ(d.packets[9].payload, (std::vector<ULONG>{0, 0x003 | 0x1000 | 5u << 24}));
}

TEST_F(Family6Batch, ABatchCallsThePreambleOrCarriesTheInitialState) {
    for (bool inline_ : {false, true}) {
        SCOPED_TRACE(inline_ ? "inline" : "recorded");
        Make(inline_ ? 70 : 71, inline_ ? 1 : 10);  // 70 has C2 (inline) and W26 (the memory wait)
        // A stale value, to show that BeginState resets the shadow instead of keeping what the
        // last batch left.
        ctx->RegShadow.SampleMask = 5;
        BltPacketWriter6 w = Writer();
        ctx->BeginState(w);
        EXPECT_FALSE(w.Failed);
        EXPECT_EQ(ctx->RegShadow.Context, ctx);
        EXPECT_EQ(ctx->RegShadow.SampleMask, 0xFFFFFFFFu);
        EXPECT_EQ(ctx->RegShadow.Samplers[4].ClampZ, 2u);
        const sim::DecodedStream d = Decoded();
        ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
        const std::map<uint32_t, std::vector<uint32_t>> regs = ContextRegs();
        // This register shows up in the stream only when the initial state is written inline;
        // otherwise the stream just calls the preamble buffer that holds it.
        EXPECT_EQ(regs.count(0xA100), inline_ ? 1u : 0u);
        if (!inline_) {
            ASSERT_EQ(d.packets[0].opcode, 0x3Fu);
            EXPECT_EQ(d.packets[0].count, 3u);
            EXPECT_EQ(d.packets[0].payload[2], device->PreambleLength);
            // The preamble's length has to be a multiple of four dwords.
            EXPECT_EQ(device->PreambleLength % 4, 0u);
            ExpectRelocationsHitTheirWords({17});
            EXPECT_EQ(client.main.relocs[0].Allocation, device->PreambleBuffer.Allocation);
        } else {
            // The memory wait: zero the word, an end-of-pipe write, then the wait in memory space.
            std::vector<ULONG> opcodes;
            // Register writes are left out, so what remains is the order of the other packets.
            for (const sim::Packet3& p : d.packets)
                if (p.opcode != 0x68 && p.opcode != 0x69) opcodes.push_back(p.opcode);
            EXPECT_EQ(opcodes, (std::vector<ULONG>{0x2F, 0x6F, 0x6F, 0x3D, 0x47, 0x3C}));
            ExpectRelocationsHitTheirWords({65, 63, 66});
            EXPECT_EQ(d.packets[d.packets.size() - 2].payload[0], 0x13u);
        }
        // 71 revision 10 has no vertex cache (C4): the last partition word says so.
        EXPECT_EQ(d.packets.back().payload, (std::vector<ULONG>{0x300, inline_ ? 0xE400000Du : 0xE400000Cu}));
    }
    Make(70, 1, BLT_CREATE_RELOC_PAIRS);
    BltPacketWriter6 w = Writer();
    ctx->BeginState(w);
    // With relocation pairs on, each address gets a second relocation right after the first, its
    // kind 40 higher here: 65 and 105, 63 and 103, 66 and 106.
    ExpectRelocationsHitTheirWords({65, 105, 63, 103, 66, 106});
}

TEST_F(Family6Batch, TheShadowBlockIsEmittedInPredicatedAndPlainRuns) {
    for (uint32_t chip : {71u, 70u}) {
        SCOPED_TRACE(chip);
        Make(chip, chip == 70 ? 1 : 10);
        BltPacketWriter6 w = Writer();
        ctx->BeginState(w);
        // Drops the words of BeginState but keeps the shadow it filled, so the decoded stream is
        // the shadow block alone.
        client.main.used = 0;
        BltRegShadow6& s = ctx->RegShadow;
        // Only entry 2 is set, and only the third of the four mode words expected below carries
        // bit 18.
        s.GpuWord[2] = 1u << 11;
        s.StencilClear = 0x00C800C9;
        s.TargetMask = 0xF;
        op.SampleCount = 8;
        op.PatternMode = 2;
        ctx->EmitShadow(w, op);
        EXPECT_FALSE(w.Failed);
        const sim::DecodedStream d = Decoded();
        ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
        // Every predicated block covers exactly the one three-dword packet after it.
        std::vector<uint32_t> modeWords, debugWords;
        // Stops one short of the end because each predicate is judged together with the packet
        // after it.
        for (size_t i = 0; i + 1 < d.packets.size(); ++i) {
            if (d.packets[i].opcode != 0x23) continue;
            const sim::Packet3& next = d.packets[i + 1];
            // Header, register offset and value make three words; the packet's own count, without
            // the header, is two.
            EXPECT_EQ(d.packets[i].payload[0] & 0xFFFFFF, 3u);
            EXPECT_EQ(next.count, 2u);
            if (next.opcode == 0x69 && next.payload[0] == 0x293) modeWords.push_back(next.payload[1]);
            if (next.opcode == 0x68 && next.payload[0] == 0x60C) debugWords.push_back(next.payload[1]);
        }
        const uint32_t w13 = chip == 70 ? 0 : 1u << 14;  // 70 revision 1 has W14 instead
        const uint32_t w14 = chip == 70 ? 1u << 16 : 0;
        EXPECT_EQ(modeWords, (std::vector<uint32_t>{w13 | w14, w13 | w14, w13 | w14 | 1u << 18, w13 | w14}));
        ASSERT_EQ(debugWords.size(), 1u);
        EXPECT_EQ(debugWords[0], s.DepthDebug[4]);
        const std::map<uint32_t, std::vector<uint32_t>> regs = ContextRegs();
        EXPECT_EQ(regs.at(0xA00D), std::vector<uint32_t>{0x20002000});
        EXPECT_EQ(regs.at(0xA08F), std::vector<uint32_t>{0xF});
        EXPECT_EQ(regs.at(0xA202), std::vector<uint32_t>{0xCC0000});
        if (chip == 70) {  // C2: one blend control; W6: the stencil clear bytes reduced by 103
            EXPECT_EQ(regs.at(0xA201), std::vector<uint32_t>{1});
            EXPECT_EQ(regs.count(0xA1E0), 0u);
            // 0xC8 is 200 and 200 - 103 = 97 = 0x61; 0xC9 gives 98 = 0x62. The two bytes are
            // reduced separately, with no borrow between them.
            EXPECT_EQ(regs.at(0xA00A), std::vector<uint32_t>{0x00610062});
            EXPECT_EQ(s.DepthDebug[0], 0x80000000u | 0x2000000u | 0x200000u | 1u);
        } else {
            EXPECT_EQ(regs.count(0xA201), 0u);
            // The other chip has eight blend controls, 0xA1E0 to 0xA1E7, in place of the single
            // 0xA201. A register that was not written makes at() throw, which fails the test.
            for (uint32_t r = 0xA1E0; r <= 0xA1E7; ++r) EXPECT_EQ(regs.at(r), std::vector<uint32_t>{1});
            EXPECT_EQ(regs.at(0xA00A), std::vector<uint32_t>{0x00C800C9});
        }
    }
}

TEST_F(Family6Batch, SkipBlocksAndConditionalExecution) {
    Make(71, 10);
    int surface = 0;
    BltPacketWriter6 w = Writer();
    uint32_t* mark = w.BeginSkip(&surface, 1, 0, 7);
    w.WriteContextReg(0xA000, 5);
    // Only now is the length known, so the filler at the mark becomes a no-op header. Its count
    // field holds the payload length minus one: three words give the 2 in 0xC0021000.
    w.EndSkip(mark);
    const std::vector<ULONG> words = Words();
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(words[0], 0x80000000u);
    EXPECT_EQ(words[1], 0xC0021000u) << "a no-op header over the three words between";
    EXPECT_EQ(words[5], 0x80000000u);
    // Decoding from word 1 shows the register write swallowed as the no-op's payload: its header,
    // offset 0 and the value 5.
    const sim::DecodedStream d = sim::DecodePackets(words.data() + 1, 4);
    ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    EXPECT_EQ(d.packets[0].payload, (std::vector<ULONG>{0xC0016900, 0, 5}));
    ASSERT_EQ(client.main.relocs.size(), 1u);
    EXPECT_EQ(client.main.relocs[0].Kind, 21u);
    // Word 0 is patched, the marker in front of the no-op header.
    EXPECT_EQ(client.main.relocs[0].DwordOffset, 0u);
    EXPECT_EQ(client.main.relocs[0].Flags, 5u << 7);

    client.main.used = 0;
    mark = w.BeginSkip(&surface, 0, 1, 0);
    // The count field holds length minus one and so cannot express an empty payload, which is why
    // no header is written. A null mark is accepted as well.
    w.EndSkip(mark);  // nothing between: the word stays a filler
    w.EndSkip(nullptr);
    EXPECT_EQ(Words(), (std::vector<ULONG>{0x80000000, 0x80000000, 0x80000000, 0x80000000}));

    // A new buffer also drops the old relocations, which the check below would otherwise count.
    client.main = FakeCmdBuf();
    client.main.capacity = 64;
    device->Flags |= BLT_CREATE_RELOC_PAIRS;
    w.WriteCondExec(&surface, 0x3'0000'1234ull, 0, 0x4003);
    // The address splits into the low word 0x1234 and the high word 3, and only the low part of
    // 0x4003 reaches the last word, as 3.
    EXPECT_EQ(Words(), (std::vector<ULONG>{0xC0022200, 0x1234, 3, 3}));
    ExpectRelocationsHitTheirWords({69, 109});
}

TEST_F(Family6Batch, TargetAndDepthBindingsRelocateEveryAddressWord) {
    Make(70, 1);  // W11
    // Switched on by hand, it adds the 0x73 packets counted further down.
    device->Workarounds[12] = 1;
    // These locals only lend their addresses as distinct allocation handles.
    int colour[2], meta[2], meta2 = 0, depth = 0, htile = 0;
    BltSurfaceDesc t[2];
    for (uint32_t i = 0; i < 2; ++i) {
        t[i] = Surface(25, 256, 64, 0x40000 + 0x100000 * i);
        t[i].Allocation = &colour[i];
        t[i].MetaAllocation = &meta[i];
        t[i].MetaAddress.Set(0x900000 + 0x1000 * i);
        t[i].MetaPitch = 0x1040;
        t[i].Flags = BLT_DESC_COLOR_META | BLT_DESC_BOTH_META;
        t[i].ClearValue[0] = 0x11 + i;
    }
    t[1].Meta2Allocation = &meta2;
    t[1].Meta2Address.Set(0xA00000);
    t[1].Meta2TileSwizzle = 3;
    t[1].Meta2Size = 5;
    BltSurfaceDesc z = Surface(38, 512, 512, 0x800000);
    z.Allocation = &depth;
    z.IsDepth = 1;
    z.MetaAllocation = &htile;
    // Lies above 4 GB, yet shifted right by 8 it fits a register word: 0x1000040, as checked for
    // 0xA005.
    z.MetaAddress.Set(0x1'0000'4000ull);
    z.MetaBlockWidth = z.MetaBlockHeight = 8;
    z.ClearValue[0] = 0x3F800000;
    z.ClearValue[1] = 0x1FE;
    z.ClearValue[2] = 0x2AB;
    z.Flags = 0x8;
    op.Targets = t;
    op.TargetCount = 2;
    op.DepthTarget = &z;
    op.SampleIndex = 1;
    BltPacketWriter6 w = Writer();
    ctx->BeginState(w);
    // BeginState has set up the shadow; its packets and relocations are dropped so that the list
    // below starts with the bindings.
    client.main = FakeCmdBuf();
    client.main.capacity = 8192;
    WriteColorTargets(*ctx, w, op);
    // Has to follow the colour targets here: both calls set the scissor in the shadow, and the
    // check below expects the size of the later one.
    WriteDepthTarget(*ctx, w, op);
    EXPECT_FALSE(w.Failed);
    // Target 0 gives 1 and 55. Target 1 gives 1, 55 and also 54, as it alone has a second metadata
    // allocation. The depth target gives 3 and 51.
    ExpectRelocationsHitTheirWords({1, 55, 1, 55, 54, 3, 51});
    EXPECT_EQ(client.main.relocs[2].Slot, 1u);
    EXPECT_EQ(client.main.relocs[0].Flags, 2u) << "target flags from the sample index";

    const std::map<uint32_t, std::vector<uint32_t>> regs = ContextRegs();
    // Each target adds four bits: 0xF for target 0, then 0xF0 on top of it for target 1.
    EXPECT_EQ(regs.at(0xA08E), (std::vector<uint32_t>{0xF, 0xFF})) << "the mask word accumulates";
    EXPECT_EQ(regs.at(0xA048), std::vector<uint32_t>{0x11}) << "only target 0 sets the clear colour";
    // Only the low 12 bits of the metadata pitch 0x1040 are kept. Target 1 adds its Meta2Size, 5,
    // from bit 12 upwards.
    EXPECT_EQ(regs.at(0xA040), std::vector<uint32_t>{0x040});
    EXPECT_EQ(regs.at(0xA041), std::vector<uint32_t>{0x040 | 5u << 12});
    // The address goes in units of 256 bytes, 0xA00000 >> 8 = 0xA000, which leaves the low bits
    // free for the tile swizzle.
    EXPECT_EQ(regs.at(0xA039), std::vector<uint32_t>{0xA000 | 3u});
    EXPECT_EQ(regs.at(0xA018), std::vector<uint32_t>{(256u * 64 / 64 - 1) << 10 | (256 / 8 - 1)});
    // Both targets ask for both buffers in their flags, but only target 1 has an allocation for
    // the second, so only its register sets bit 19.
    EXPECT_EQ(regs.at(0xA029)[0] >> 19 & 1, 1u) << "both metadata buffers";
    EXPECT_EQ(regs.at(0xA028)[0] >> 19 & 1, 0u);
    EXPECT_EQ(regs.at(0xA004), std::vector<uint32_t>{3u | 2u << 15 | 1u << 25});
    EXPECT_EQ(regs.at(0xA005), std::vector<uint32_t>{0x1000040});
    EXPECT_EQ(regs.at(0xA34D), std::vector<uint32_t>{63});
    int updates = 0;
    for (const sim::Packet3& p : Decoded().packets) updates += p.opcode == 0x73;
    EXPECT_EQ(updates, 3) << "W12: after each colour base and the depth base";

    const BltRegShadow6& s = ctx->RegShadow;
    EXPECT_EQ(s.ScissorBottomRight, 512u | 512u << 16) << "the depth target's size came last";
    EXPECT_EQ(s.DepthClear, 0x3F800000u);
    // Both values are cut to 8 bits: 0x1FE gives 0xFE in the low byte and 0x2AB gives 0xAB at bit
    // 16.
    EXPECT_EQ(s.StencilClear, 0xABu << 16 | 0xFEu);
    EXPECT_EQ(s.CompareState[0] >> 4 & 0xFF, 0xFEu);
    EXPECT_EQ(s.CompareState[1] >> 4 & 0xFF, 0xFFu) << "W11: the stencil clear value plus one";
    EXPECT_EQ(s.RenderOverride & 0x3F, 40u);
    EXPECT_EQ(s.RenderControl & 0x60, 0x60u);
}

TEST_F(Family6Batch, SourcesSamplersAndRowAddresses) {
    Make(71, 10);
    int texture = 0, buffer = 0, target = 0, dither = 0;
    BltSurfaceDesc src[2] = {Surface(25, 64, 64, 0x200000), Surface(25, 100, 1, 0x300000)};
    src[0].Allocation = &texture;
    src[0].Depth = 1;
    src[1].Allocation = &buffer;
    src[1].TileMode = 0;
    // The dither texture takes the slot after the operation's own sources, slot 2 behind two of
    // them.
    device->DitherTexture = Surface(35, 16, 16, 0x400000);
    device->DitherTexture.Allocation = &dither;
    device->DitherTexture.Depth = 1;
    op.Sources = src;
    op.SourceCount = 2;
    op.OpFlags = 1u << 16 | 1u << 15;
    BltPacketWriter6 start = Writer();
    ctx->BeginState(start);
    for (bool pairs : {false, true}) {
        SCOPED_TRACE(pairs);
        client.main = FakeCmdBuf();
        // Sets or clears the flag explicitly, so both rounds run on one device and differ in
        // nothing else.
        device->Flags = pairs ? device->Flags | BLT_CREATE_RELOC_PAIRS : device->Flags & ~BLT_CREATE_RELOC_PAIRS;
        BltPacketWriter6 w = Writer();
        WriteSources(*ctx, w, op);
        // Changed after the sources are written: the sampler words must come from the shadow as it
        // stands when WriteSamplers runs.
        ctx->RegShadow.Samplers[1].ClampX = 0;
        WriteSamplers(*ctx, w, op);
        EXPECT_FALSE(w.Failed);
        // The texture and the dither texture give 5 and 32 each, and the buffer gives 48. With
        // pairs on, only the buffer gains a relocation, 98.
        ExpectRelocationsHitTheirWords(pairs ? std::vector<uint32_t>{5, 32, 48, 98, 5, 32} : std::vector<uint32_t>{5, 32, 48, 5, 32});
        EXPECT_EQ(client.main.relocs.back().Allocation, &dither);
        EXPECT_EQ(client.main.relocs.back().Slot, 2u);
        std::vector<std::vector<ULONG>> samplers;
        for (const sim::Packet3& p : Decoded().packets)
            if (p.opcode == 0x6E) samplers.push_back(p.payload);
        const ULONG bilinear = 1u << 9 | 1u << 12, clamp2 = 2 | 2 << 3 | 2 << 6;
        // The first word is the offset, three words per sampler: 0, 3 and 6. Sampler 1 lacks the
        // lowest clamp field because its ClampX was set to 0.
        EXPECT_EQ(samplers, (std::vector<std::vector<ULONG>>{{0, clamp2 | bilinear, 0, 0},
                                                              {3, (2 << 3 | 2 << 6) | bilinear, 0, 0},
                                                              {6, clamp2 | bilinear, 0, 0}}));
    }

    // Row updates: a linear target moves by whole rows, a split pass by the pieces done.
    BltSurfaceDesc t = Surface(25, 64, 32, 0x1000000);
    t.Allocation = &target;
    t.TileMode = 0;
    const BltRect rects[3] = {{0, 4, 64, 5}, {0, 0, 8, 8}, {0, 0, 16, 2}};
    // Clears the sources and flags of the first half before the state is initialised again.
    op = {};
    vBltInitOpState(&op, ctx);
    op.Targets = &t;
    op.TargetCount = 1;
    op.DstRects = rects;
    op.RectCount = 3;
    // Rectangles 0 and 1 count as done and rectangle 2 is the next.
    op.RectsDone = 2;
    // The first case moves by the first rectangle's top plus the rows done: (4 + 2) rows of 64
    // four-byte pixels are 0x600 bytes. The second adds up the areas already done, 64 x 1 and 8 x
    // 8: 128 pixels are 0x200 bytes.
    struct Case {
        uint32_t opFlags, opFlags2;
        uint64_t offset;
    } cases[] = {{1u << 17, 0, (4 + 2) * 64 * 4}, {0, BLT_OP2_ROW_SPLIT, (64 * 1 + 8 * 8) * 4}};
    for (const Case& c : cases) {
        client.main = FakeCmdBuf();
        op.OpFlags = c.opFlags;
        op.OpFlags2 = c.opFlags2;
        BltPacketWriter6 w = Writer();
        UpdateRowAddresses(*ctx, w, op);
        ASSERT_FALSE(client.main.relocs.empty());
        // The base is held in units of 256 bytes, so 0x1000600 becomes 0x10006 and 0x1000200
        // becomes 0x10002.
        EXPECT_EQ(client.main.relocs[0].Value, (uint32_t)((0x1000000 + c.offset) >> 8));
        EXPECT_EQ(ContextRegs().at(0xA020)[0], (uint32_t)((0x1000000 + c.offset) & 0xFF) | 0xFFE000u);
    }
    // Emptied before TearDown destroys the device, so that it no longer holds the address of a
    // local as an allocation.
    device->DitherTexture = {};  // the test's, not the device's
}

}  // namespace

// Family-6 DMA paths: the command processor's transfers (packet and register forms, the
// handshake, fills through a register) and the DMA engine's copies, on a client fake that
// enforces every reservation.
#include "blt_test_support.h"
#include "family6/blt_device6.h"
#include "family6/blt_dma6.h"
#include "family6_fixture.h"
#include <sstream>
#include <string>

namespace {

// The stream's shape: fill (the fill word), hi (a high-address register), regs (a register-form
// start), sync (the handshake's start), wait, packet, predN. A predicate must cover whole commands.
std::string Shape(const std::vector<Cmd>& cmds) {
    // Turns decoded commands into one line of words, so a case can state its expected stream as
    // text. The register flag is tested first, because packet opcodes and register numbers share
    // one field. A write to a register not named here leaves t empty and is dropped, so cases need
    // not list the plain set-up writes.
    std::ostringstream s;
    for (size_t i = 0; i < cmds.size(); ++i) {
        const Cmd& c = cmds[i];
        std::string t;
        if (c.reg) {
            if (c.number == BLT6_REG_FILL_WORD) t = "fill";
            if (c.number == BLT6_REG_DMA_SRC_HIGH || c.number == BLT6_REG_DMA_DST_HIGH) t = "hi";
            if (c.number == BLT6_REG_DMA_COMMAND) t = c.payload[0] == 0xCC200004 ? "sync" : "regs";
        } else if (c.number == 0x23) {
            const uint32_t n = c.payload[0] & 0x3FFF;
            t = "pred" + std::to_string(n);
            // Adds up the sizes of the following commands until the count in the low 14 bits is
            // reached. The sum equals n if the predicate ends on a command boundary, overshoots if
            // a command is cut, and stays short if the stream ends early. For example, pred6
            // covers one packet of a header and five words, and pred2 covers one register write.
            // Covered commands are still listed under their own names.
            uint32_t covered = 0;
            for (size_t k = i + 1; k < cmds.size() && covered < n; ++k) covered += cmds[k].size;
            EXPECT_EQ(covered, n) << "a predicate splits a command";
        } else if (c.number == 0x41) {
            t = "packet";
        } else if (c.number == 0x3C) {
            t = "wait";
        } else {
            t = "op" + std::to_string(c.number);
        }
        if (t.empty()) continue;
        if (s.tellp() > 0) s << ' ';
        s << t;
    }
    return s.str();
}

class Family6Dma : public Family6Fixture {};

// Runs every row twice, with and without relocation pairs, against the same expected stream: pairs
// may change the number of relocations but not the commands. Rows with device ID 3 get the packet
// form and rows with device ID 1 the register form, which needs a handshake after each piece.
TEST_F(Family6Dma, CommandProcessorTransfersTakeTheFormTheDeviceAllows) {
    struct Case {
        const char* name;
        uint32_t chip, revision, deviceId, flags;
        uint32_t kind;
        // In the two-piece rows 0x1FFFFC + 4 is 0x200000 bytes, one dword more than the first
        // piece carries. The low 21 bits of the first command hold 0x1FFFFC and those of the
        // second hold 4, which gives 0xD43FFFFC and 0xD4200004.
        uint32_t bytes;
        uint32_t misalign;  // added to the destination address
        // Bit 26 drops the wait from the packet form: the same 64 KB copy then has wait bit 0 and
        // no handshake. The register form ignores it and still ends in sync wait.
        uint32_t opFlags;
        uint32_t gpuMask;
        const char* shape;
        std::vector<uint32_t> commands;  // of each transfer that is not the handshake
        std::vector<uint32_t> waitBits;  // word 2 bit 31 of each packet
    } cases[] = {
        {"fill over two pieces", 71, 10, 3, 0, BLT_KIND_FILL, 0x1FFFFC + 4, 0, 0, 0,
         "fill packet fill packet sync wait", {0xD43FFFFC, 0xD4200004}, {0, 0}},
        {"aligned 64 KB copy, dword form", 71, 10, 3, 0x2, BLT_KIND_COPY, 0x10000, 0, 0, 0, "packet", {0x4000}, {1}},
        {"dword form without the wait", 71, 10, 3, 0x2, BLT_KIND_COPY, 0x10000, 0, 1u << 26, 0, "packet", {0x4000},
         {0}},
        {"too long for the dword form", 71, 10, 3, 0x2, BLT_KIND_COPY, 0x10010, 0, 0, 0, "packet sync wait",
         {0xC0210010}, {0}},
        {"misaligned low word", 71, 10, 3, 0x2, BLT_KIND_COPY, 0x10000, 8, 0, 0, "packet sync wait", {0xC0210000},
         {0}},
        {"byte form without the wait", 71, 10, 3, 0, BLT_KIND_COPY, 0x100, 0, 1u << 26, 0, "packet", {0xC0200100},
         {0}},
        {"C15 carries the wait in the packet", 81, 5, 3, 0, BLT_KIND_COPY, 0x100, 0, 0, 0, "packet", {0xC0200100},
         {1}},
        {"register form pays the handshake always", 71, 10, 1, 0, BLT_KIND_COPY, 0x100, 0, 1u << 26, 0,
         "regs sync wait", {0xC0200100}, {}},
        {"register form with high registers", 81, 5, 1, 0, BLT_KIND_COPY, 0x100, 0, 0, 0, "hi hi regs sync wait",
         {0xC0200100}, {}},
        {"register-form fill in two pieces", 71, 10, 1, 0, BLT_KIND_FILL, 0x1FFFFC + 4, 0, 0, 0,
         "fill regs sync wait fill regs sync wait", {0xD43FFFFC, 0xD4200004}, {}},
        {"packet form on two GPUs", 71, 10, 3, 0, BLT_KIND_COPY, 0x100, 0, 0, 3, "pred6 packet sync pred7 wait",
         {0xC0200100}, {0}},
        {"register form on two GPUs", 71, 10, 1, 0, BLT_KIND_COPY, 0x100, 0, 0, 3, "pred2 regs sync pred7 wait",
         {0xC0200100}, {}},
    };
    for (const Case& c : cases) {
        for (bool pairs : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (pairs ? " with relocation pairs" : ""));
            Make(c.chip, c.revision, c.deviceId, c.flags | (pairs ? BLT_CREATE_RELOC_PAIRS : 0));
            const uint32_t elements = c.bytes / 4;
            const BltSurfaceDesc dst = Linear(25, elements + 16, 1, 0x1'0010'0000ull + c.misalign, &dstAlloc);
            const BltSurfaceDesc src = Linear(25, elements + 16, 1, 0x2'0020'0000ull, &srcAlloc);
            const BltRect rect = {0, 0, (int32_t)elements, 1};
            const uint32_t fill[4] = {0xA5A5A5A5, 1, 2, 3};
            op.Kind = c.kind;
            op.EnginePath = 1;
            op.Targets = &dst;
            op.TargetCount = 1;
            if (c.kind == BLT_KIND_COPY) {
                op.Sources = &src;
                op.SourceCount = 1;
                op.SrcRects = &rect;
            }
            op.FillColor = fill;
            op.DstRects = &rect;
            op.RectCount = 1;
            op.OpFlags = c.opFlags;
            op.DmaOption = c.gpuMask;
            // Any nonzero start value will do: the check for 0 below then proves that Execute
            // wrote the field.
            op.Remaining = 77;
            ASSERT_EQ(device->Execute(&op), BLT_OK);
            EXPECT_EQ(op.Remaining, 0u);
            EXPECT_EQ(op.RectsDone, 1u);
            const std::vector<Cmd> cmds = DecodeMixed(Words(client.main));
            EXPECT_EQ(Shape(cmds), c.shape);
            std::vector<uint32_t> commands, waits;
            uint64_t dstAddress = dst.GpuAddress.Value(), srcAddress = src.GpuAddress.Value();
            for (const Cmd& k : cmds) {
                if (k.reg && k.number == BLT6_REG_FILL_WORD) {
                    EXPECT_EQ(k.payload[0], fill[0]);
                }
                if (k.reg && k.number == BLT6_REG_DMA_COMMAND && k.payload[0] != 0xCC200004)
                    commands.push_back(k.payload[0]);
                if (!k.reg && k.number == 0x41) {
                    commands.push_back(k.payload[4]);
                    waits.push_back(k.payload[1] >> 31);
                    // Each piece starts where the last one ended.
                    EXPECT_EQ(k.payload[2], (uint32_t)dstAddress);
                    EXPECT_EQ(k.payload[3], (uint32_t)(dstAddress >> 32));
                    // The count is in dwords if bit 24 of the second payload word is set, else in
                    // bytes. The aligned 64 KB row shows 0x4000, which is 0x10000 / 4, while the
                    // 0x10010 row keeps its byte count inside 0xC0210010. Converting back to bytes
                    // lets both forms advance the addresses alike.
                    const uint32_t count = k.payload[4] & 0x1FFFFF;
                    const bool dwordForm = (k.payload[1] >> 24) & 1;
                    if (c.kind == BLT_KIND_FILL) {
                        EXPECT_EQ(k.payload[0], 0x851Cu);
                        EXPECT_FALSE(dwordForm) << "a register source never takes the dword form";
                    } else {
                        EXPECT_EQ(k.payload[0], (uint32_t)srcAddress);
                        EXPECT_EQ(k.payload[1] & 0xFF, (uint32_t)(srcAddress >> 32) & 0xFF);
                    }
                    const uint32_t bytes = dwordForm ? count * 4 : count;
                    dstAddress += bytes;
                    srcAddress += bytes;
                }
            }
            EXPECT_EQ(commands, c.commands);
            if (!c.waitBits.empty()) {
                EXPECT_EQ(waits, c.waitBits);
            }
            ExpectRelocationsHitTheirWords(client.main);
            // A copy has two memory addresses to relocate, a fill one, because its source is a
            // register. With pairs the high half gets its own entry, so the two-piece packet fill
            // needs 2 x 1 x 2 = 4, while the two-piece register fill on chip 71 stays at 2 x 1 x 1
            // = 2.
            const uint32_t memorySides = c.kind == BLT_KIND_COPY ? 2 : 1;
            const size_t transfers = c.commands.size();
            // The register form's high-word relocation needs the high registers (C15).
            const bool dual = pairs && (c.deviceId > 2 || c.chip == 81);
            EXPECT_EQ(client.main.relocs.size(), transfers * memorySides * (dual ? 2 : 1));
        }
    }
}

// Checks the handshake alone, word by word. It sets register 0x2145 to 0 and 0x2146 to 1, then
// starts a 4-byte transfer from 0x8514 to 0x8518, which are those register numbers times 4. Once
// the transfer has run, the 0 has replaced the 1, and the closing wait watches 0x2146 for that.
TEST_F(Family6Dma, TheHandshakeCopiesTheZeroWordAndWaitsForIt) {
    Make(71, 10, 1);
    BltDmaWriter6 w(*device, ctx->MainCmdBuf);
    ASSERT_EQ(device->EnsureCmdSpace(ctx->MainCmdBuf, 21, 0), BLT_OK);
    w.WriteCpDmaSync(0);
    EXPECT_FALSE(w.Failed);
    // Six register writes of two words and a wait of seven make 19, within the 21 reserved above.
    EXPECT_EQ(client.main.used, 19u);
    const std::vector<Cmd> cmds = DecodeMixed(Words(client.main));
    ASSERT_EQ(cmds.size(), 7u);
    // The order matters: the 1 has to be in 0x2146 before the transfer starts, or a 0 left there
    // would end the wait at once, and the write to 0x2182 comes last because it starts the
    // transfer with the values set before it.
    const std::pair<uint32_t, uint32_t> regs[] = {{0x2145, 0},      {0x2146, 1}, {0x2180, 0x8514},
                                                  {0x2181, 0x8518}, {0x218B, 0}, {0x2182, 0xCC200004}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(cmds[i].reg);
        EXPECT_EQ(cmds[i].number, regs[i].first);
        EXPECT_EQ(cmds[i].payload, std::vector<uint32_t>{regs[i].second});
    }
    EXPECT_EQ(cmds[6].number, 0x3Cu);
    EXPECT_EQ(cmds[6].payload, (std::vector<uint32_t>{3, 0x2146, 0, 0, 1, 10}));
}

TEST_F(Family6Dma, CommandProcessorChecksAndRefusedSpace) {
    Make(71, 10, 3);
    const BltSurfaceDesc dst = Linear(25, 64, 1, 0x100000, &dstAlloc);
    const BltSurfaceDesc tiled = Surface(25, 64, 64);
    const BltSurfaceDesc bytes = Linear(50, 64, 1, 0x100000, &dstAlloc);  // one byte per element
    // The odd rectangle is 3 elements wide, so 3 bytes on the one-byte surface and not whole
    // dwords. That row answers BLT_UNSUPPORTED, the other rows BLT_FAILED.
    const BltRect r = {0, 0, 16, 1}, shorter = {0, 0, 15, 1}, odd = {0, 0, 3, 1};
    const uint32_t fill[4] = {};
    struct Case {
        const char* name;
        uint32_t kind;
        const BltSurfaceDesc* target;
        const BltSurfaceDesc* source;
        const BltRect* dstRect;
        const BltRect* srcRect;
        // The row without rectangles still asks for one: the count is 1 and the target list is
        // null, so the null pointer itself has to be caught.
        uint32_t rectCount;
        uint32_t status;
    } cases[] = {
        {"no rectangles", BLT_KIND_COPY, &dst, &dst, nullptr, &r, 1, BLT_FAILED},
        {"two rectangles", BLT_KIND_COPY, &dst, &dst, &r, &r, 2, BLT_FAILED},
        {"a tiled target", BLT_KIND_COPY, &tiled, &dst, &r, &r, 1, BLT_FAILED},
        {"widths differ", BLT_KIND_COPY, &dst, &dst, &r, &shorter, 1, BLT_FAILED},
        {"element sizes differ", BLT_KIND_COPY, &dst, &bytes, &r, &r, 1, BLT_FAILED},
        {"a fill of whole dwords only", BLT_KIND_FILL, &bytes, nullptr, &odd, nullptr, 1, BLT_UNSUPPORTED},
        {"another kind", BLT_KIND_RESOLVE, &dst, nullptr, &r, nullptr, 1, BLT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vBltInitOpState(&op, ctx);
        op.EnginePath = 1;
        op.Kind = c.kind;
        op.Targets = c.target;
        op.TargetCount = 1;
        op.Sources = c.source;
        op.SourceCount = c.source ? 1 : 0;
        op.DstRects = c.dstRect;
        op.SrcRects = c.srcRect;
        op.RectCount = c.rectCount;
        op.FillColor = fill;
        EXPECT_EQ(device->Execute(&op), c.status);
        EXPECT_EQ(client.main.used, 0u) << "nothing written";
    }
    vBltInitOpState(&op, ctx);
    op.EnginePath = 1;
    op.Kind = BLT_KIND_FILL;
    op.Targets = &dst;
    op.TargetCount = 1;
    op.DstRects = &r;
    op.RectCount = 1;
    op.FillColor = fill;
    client.main.ensureFailAt = 0;
    EXPECT_EQ(device->Execute(&op), BLT_NO_CMD_SPACE);
    EXPECT_EQ(client.main.used, 0u);
    EXPECT_EQ(op.RectsDone, 0u);
    // An ensure that answers yes but leaves no room: the writer stops and the pass ends with 5.
    client.main = FakeCmdBuf();
    // Five words cannot hold the six-word transfer packet, so the writer runs out during the pass
    // although the reservation was granted.
    client.main.capacity = 5;
    EXPECT_EQ(device->Execute(&op), BLT_NO_CMD_SPACE);
    EXPECT_EQ(op.RectsDone, 0u);
}

// ---- DMA engine ----

struct DmaCopy {
    uint32_t count;
    bool convert;
    uint64_t dst, src;
};

// Walks the auxiliary buffer by packet length: 14 words for a conversion set-up, 2 for the pair
// headed 0x88000000 and 5 for a copy. Only the copies are returned. A tiled copy, headed 0x3080,
// is reported as unexpected, because bit 23 is part of the mask; the tiled test reads its words
// directly.
std::vector<DmaCopy> DmaCopies(const std::vector<uint32_t>& w) {
    std::vector<DmaCopy> out;
    for (size_t i = 0; i < w.size();) {
        const uint32_t h = w[i];
        if (h == 0x0C000000) {
            i += 14;  // conversion set-up
        } else if (h == 0x88000000) {
            i += 2;
        } else if ((h & 0xF7FF0000) == 0x30000000 && i + 5 <= w.size()) {
            // The mask leaves out bit 27, so headers 0x3000 and 0x3800 both match and that bit
            // becomes the convert field. The address words come as target low, source low, target
            // high, source high. A packet cut off by the end of the buffer lands in the error
            // branch.
            out.push_back({h & 0xFFFF, (h & 0x08000000) != 0, (uint64_t)w[i + 3] << 32 | w[i + 1],
                           (uint64_t)w[i + 4] << 32 | w[i + 2]});
            i += 5;
        } else {
            // An unknown header gives no length to skip by, so decoding stops here instead of
            // reading payload words as headers.
            ADD_FAILURE() << "unexpected word " << std::hex << h << " at " << std::dec << i;
            break;
        }
    }
    return out;
}

// With equal pitches the rows are contiguous, so a packet carries as many whole rows as fit: 65280
// / 1024 gives 63, and 100 rows become 63 + 37. Rows longer than a packet are cut as one run,
// across row ends: 2 x 70000 = 65280 + 65280 + 9440. With different pitches each row is sent by
// itself, so a row of 70000 becomes 65280 + 4720.
TEST_F(Family6Dma, LinearCopiesAreCutIntoPacketsOfAtMost65280Dwords) {
    struct Case {
        const char* name;
        uint32_t srcWidth, srcPitch, dstWidth, dstPitch, height;
        // These bound the target's rows. No source rectangle is given, so the source is read from
        // its own start: rows 10 to 12 move the target by 10 x 4096 bytes and the source by 0.
        int32_t top, bottom;
        std::vector<DmaCopy> copies;  // addresses relative to the surfaces' starts
    } cases[] = {
        {"pitch 1024: 63 rows a packet", 1024, 1024, 1024, 1024, 128, 0, 100,
         {{63 * 1024, false, 0, 0}, {37 * 1024, false, 63 * 4096, 63 * 4096}}},
        {"the target starts at its first row", 1024, 1024, 1024, 1024, 128, 10, 12, {{2048, false, 10 * 4096, 0}}},
        {"a buffer longer than one packet", 70000, 70000, 70000, 70000, 1, 0, 1,
         {{65280, false, 0, 0}, {4720, false, 65280 * 4, 65280 * 4}}},
        {"equal pitches, rows above one packet", 70000, 70000, 70000, 70000, 3, 0, 2,
         {{65280, false, 0, 0}, {65280, false, 65280 * 4, 65280 * 4}, {9440, false, 130560 * 4, 130560 * 4}}},
        {"pitches differ, rows above one packet", 70000, 70000, 70000, 70400, 3, 0, 2,
         {{65280, false, 0, 0},
          {4720, false, 65280 * 4, 65280 * 4},
          {65280, false, 70400 * 4, 70000 * 4},
          {4720, false, 70400 * 4 + 65280 * 4, 70000 * 4 + 65280 * 4}}},
        {"pitches differ: one row of the source width each", 100, 128, 100, 256, 4, 0, 2,
         {{100, false, 0, 0}, {100, false, 1024, 512}}},
    };
    for (const Case& c : cases) {
        for (bool pairs : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (pairs ? " with relocation pairs" : ""));
            Make(71, 10, 3, pairs ? BLT_CREATE_RELOC_PAIRS : 0);
            BltSurfaceDesc src = Linear(25, c.srcWidth, c.height, 0x1'0000'0000ull, &srcAlloc);
            BltSurfaceDesc dst = Linear(25, c.dstWidth, c.height, 0x4000'0000ull, &dstAlloc);
            src.Pitch = c.srcPitch;
            dst.Pitch = c.dstPitch;
            const BltRect d = {0, c.top, (int32_t)c.dstWidth, c.bottom};
            op.EnginePath = 2;
            op.Kind = BLT_KIND_COPY;
            op.Sources = &src;
            op.SourceCount = 1;
            op.Targets = &dst;
            op.TargetCount = 1;
            op.DstRects = &d;
            op.RectCount = 1;
            ASSERT_EQ(device->Execute(&op), BLT_OK);
            EXPECT_EQ(op.Remaining, 0u);
            EXPECT_EQ(op.RectsDone, 1u);
            EXPECT_EQ(client.main.used, 0u) << "the DMA engine writes the auxiliary buffer";
            const std::vector<DmaCopy> got = DmaCopies(Words(client.aux));
            ASSERT_EQ(got.size(), c.copies.size());
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "packet " << i);
                EXPECT_EQ(got[i].count, c.copies[i].count);
                EXPECT_LE(got[i].count, BLT6_DMA_PACKET_DWORDS);
                EXPECT_EQ(got[i].dst, (dst.GpuAddress.Value() + c.copies[i].dst) & 0xFF'FFFF'FFFCull);
                EXPECT_EQ(got[i].src, (src.GpuAddress.Value() + c.copies[i].src) & 0xFF'FFFF'FFFCull);
            }
            EXPECT_EQ(client.aux.relocs.size(), got.size() * (pairs ? 4 : 2));
            ExpectRelocationsHitTheirWords(client.aux);
        }
    }
}

// A converting copy repeats its preamble for each packet: 14 words of set-up, a 2-word offset and
// the 5-word copy make 21. The 64 rows of 1024 dwords are one row more than a packet takes, so
// there are two packets, of 63 rows and of 1.
TEST_F(Family6Dma, ConvertingCopiesCarryTheSetupAndTheAdvancedOffset) {
    Make(71, 10, 3);
    BltSurfaceDesc src = Linear(25, 1024, 128, 0x100000, &srcAlloc);
    BltSurfaceDesc dst = Linear(25, 1024, 128, 0x800000, &dstAlloc);
    const uint32_t b0[4] = {1, 2, 3, 4}, b1[4] = {5, 6, 7, 8}, b2[4] = {9, 10, 11, 12};
    const BltRect d = {0, 0, 1024, 64};
    op.EnginePath = 2;
    op.Kind = BLT_KIND_COPY;
    op.OpFlags2 = BLT_OP2_COPY_ENGINE_OPTION;
    op.Sources = &src;
    op.SourceCount = 1;
    op.Targets = &dst;
    op.TargetCount = 1;
    op.DstRects = &d;
    op.RectCount = 1;
    op.Blocks[0] = b0;
    op.Blocks[1] = b1;
    op.Blocks[2] = b2;
    op.BufferOption = 0x40;
    ASSERT_EQ(device->Execute(&op), BLT_OK);
    const std::vector<uint32_t> w = Words(client.aux);
    ASSERT_EQ(w.size(), 2u * 21);
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t* p = w.data() + 21 * k;
        const std::vector<uint32_t> setup(p, p + 14);
        EXPECT_EQ(setup, (std::vector<uint32_t>{0x0C000000, 1, 2, 3, 4, 5, 6, 7, 8, 0x18000000, 9, 10, 11, 12}));
        EXPECT_EQ(p[14], 0x88000000u);
        // The first offset is 0x40 << 6. The second adds 63 x 4096 = 0x3F000 before the shift,
        // which gives 0x3F040 << 6 = 0xFC1000.
        EXPECT_EQ(p[15], (0x40u + k * 63 * 4096) << 6) << "the offset grows by the bytes already sent";
        EXPECT_EQ(p[16] >> 16, 0x3800u);
    }
    EXPECT_EQ(w[16] & 0xFFFF, 63u * 1024);
    EXPECT_EQ(w[21 + 16] & 0xFFFF, 1024u);
}

TEST_F(Family6Dma, TiledCopiesNameTheTiledLayoutAndTheDirection) {
    for (bool linearTarget : {true, false}) {
        for (bool pairs : {false, true}) {
            SCOPED_TRACE(testing::Message() << (linearTarget ? "tiled to linear" : "linear to tiled")
                                            << (pairs ? " with pairs" : ""));
            Make(71, 10, 3, pairs ? BLT_CREATE_RELOC_PAIRS : 0);
            BltSurfaceDesc tiled = Surface(25, 256, 64, 0x3'0004'0000ull);
            tiled.Allocation = linearTarget ? &srcAlloc : &dstAlloc;
            tiled.TileMode = 4;
            tiled.BaseTileSwizzle = 0x5;
            tiled.SliceIndex = 3;
            BltSurfaceDesc linear = Linear(25, 256, 64, 0x1'0000'1000ull, linearTarget ? &dstAlloc : &srcAlloc);
            const BltRect d = {0, 8, 256, 24};
            op.EnginePath = 2;
            op.Kind = BLT_KIND_COPY;
            op.Sources = linearTarget ? &tiled : &linear;
            op.Targets = linearTarget ? &linear : &tiled;
            op.SourceCount = op.TargetCount = 1;
            op.DstRects = &d;
            op.RectCount = 1;
            ASSERT_EQ(device->Execute(&op), BLT_OK);
            const std::vector<uint32_t> w = Words(client.aux);
            ASSERT_EQ(w.size(), 7u) << "16 rows of 256 dwords fit one packet";
            EXPECT_EQ(w[0], 0x30800000u | 16 * 256);
            // The tiled address is stored in units of 256 bytes: 0x3'0004'0000 >> 8 is 0x03000400.
            // Its high part thus ends up in the same word, from bit 24 on, and the swizzle 5 goes
            // into the low bits.
            EXPECT_EQ(w[1], 0x00040000u >> 8 | 3u << 24 | 5);
            EXPECT_EQ(w[2], (linearTarget ? 1u : 0u) << 31 | 4u << 27 | 2u << 24 | 63u << 10 | 31);
            EXPECT_EQ(w[3], (256u * 64 / 64 - 1) << 12 | 3);
            // Row 8 applies to the target alone: as a row number in this word if the target is
            // tiled, else as 8 x 256 x 4 = 0x2000 bytes added to the linear address below. The
            // source starts at its row 0 either way.
            EXPECT_EQ(w[4], (linearTarget ? 0u : 8u) << 17) << "the tiled side starts at the target's row";
            const uint64_t linearStart = 0x1'0000'1000ull + (linearTarget ? 8 * 256 * 4 : 0);
            EXPECT_EQ(w[5], (uint32_t)linearStart);
            EXPECT_EQ(w[6], 1u);
            // Pairs add a single relocation here: the tiled address fits in one word, while the
            // linear one is split over the last two words.
            ASSERT_EQ(client.aux.relocs.size(), pairs ? 3u : 2u);
            EXPECT_EQ(client.aux.relocs[0].Kind, 87u);
            EXPECT_EQ(client.aux.relocs.back().Kind, 86u);
            ExpectRelocationsHitTheirWords(client.aux);
        }
    }
}

// Each row breaks the rule its name tells. Two of the rules are for converting copies: 63 elements
// of 4 bytes are 252 bytes, whole dwords but not whole qwords, and 0x100020 lies on a dword but
// not on a 64-byte boundary.
TEST_F(Family6Dma, CopiesTheEngineCannotTakeAreDeclinedWithNothingWritten) {
    Make(71, 10, 3);  // W27 on this chip
    struct Case {
        const char* name;
        uint32_t format;
        uint64_t srcAddress, dstAddress;
        uint32_t srcTile, dstTile;
        uint32_t width, srcRectWidth;
        uint32_t opFlags2;
        uint32_t status;
    } cases[] = {
        {"rows differ", 25, 0x100000, 0x200000, 0, 0, 64, 32, 0, BLT_UNSUPPORTED},
        {"format 67 with W27", 67, 0x100000, 0x200000, 0, 0, 64, 64, 0, BLT_UNSUPPORTED},
        {"row not whole dwords", 50, 0x100000, 0x200000, 0, 0, 63, 63, 0, BLT_UNSUPPORTED},
        {"converting row not whole qwords", 25, 0x100000, 0x200000, 0, 0, 63, 63, BLT_OP2_COPY_ENGINE_OPTION,
         BLT_UNSUPPORTED},
        {"tiled address off its 256 bytes", 25, 0x100000, 0x200010, 0, 4, 64, 64, 0, BLT_UNSUPPORTED},
        {"address off its dword", 25, 0x100002, 0x200000, 0, 0, 64, 64, 0, BLT_UNSUPPORTED},
        {"converting copy off 64", 25, 0x100020, 0x200000, 0, 0, 64, 64, BLT_OP2_COPY_ENGINE_OPTION,
         BLT_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.aux = FakeCmdBuf();
        client.aux.enforce = true;
        client.aux.capacity = 8192;
        BltSurfaceDesc src = Linear(c.format, c.width, 8, c.srcAddress, &srcAlloc);
        BltSurfaceDesc dst = Linear(c.format, c.width, 8, c.dstAddress, &dstAlloc);
        src.TileMode = c.srcTile;
        dst.TileMode = c.dstTile;
        const BltRect d = {0, 0, (int32_t)c.width, 8}, s = {0, 0, (int32_t)c.srcRectWidth, 8};
        vBltInitOpState(&op, ctx);
        op.EnginePath = 2;
        op.Kind = BLT_KIND_COPY;
        op.OpFlags2 = c.opFlags2;
        op.Sources = &src;
        op.Targets = &dst;
        op.SourceCount = op.TargetCount = 1;
        op.DstRects = &d;
        op.SrcRects = &s;
        op.RectCount = 1;
        EXPECT_EQ(device->Execute(&op), c.status);
        if (c.status != BLT_OK) {
            EXPECT_EQ(client.aux.used, 0u);
        }
    }
}

// The address 0x100008 meets the dword rule but is 8 bytes off a 16-byte boundary; 0x100010 is on
// one. The op holds a pointer to src, so changing the descriptor is enough for the second run.
TEST_F(Family6Dma, SixteenByteElementsNeedSixteenByteAddresses) {
    Make(71, 10, 3);
    // Format 2 is 64 bits; find a 128-bit one from the table so the check is exercised.
    uint32_t wide = 0;
    for (uint32_t f = 1; f < 160 && !wide; ++f)
        if (device->FormatTable->ElementBytes(f, 0) == 16) wide = f;
    ASSERT_NE(wide, 0u);
    BltSurfaceDesc src = Linear(wide, 64, 8, 0x100008, &srcAlloc);
    BltSurfaceDesc dst = Linear(wide, 64, 8, 0x200000, &dstAlloc);
    const BltRect d = {0, 0, 64, 8};
    op.EnginePath = 2;
    op.Sources = &src;
    op.Targets = &dst;
    op.SourceCount = op.TargetCount = 1;
    op.DstRects = &d;
    op.RectCount = 1;
    EXPECT_EQ(device->Execute(&op), BLT_UNSUPPORTED);
    src.GpuAddress.Set(0x100010);
    EXPECT_EQ(device->Execute(&op), BLT_OK);
}

// The linear and tiled paths report a late refusal differently. After one packet of 63 rows both
// leave 137 x 4096 = 561152 bytes in Remaining, but the linear path answers BLT_OK and the tiled
// one BLT_NO_CMD_SPACE. A caller of the linear path has to read Remaining, as the status does not
// tell that rows are missing.
TEST_F(Family6Dma, RefusedSpaceStopsTheEnginePathsAndTellsHowFarTheyGot) {
    Make(71, 10, 3);
    BltSurfaceDesc src = Linear(25, 1024, 200, 0x100000, &srcAlloc);
    BltSurfaceDesc dst = Linear(25, 1024, 200, 0x8000000, &dstAlloc);
    const BltRect d = {0, 0, 1024, 200};
    op.EnginePath = 2;
    op.Sources = &src;
    op.Targets = &dst;
    op.SourceCount = op.TargetCount = 1;
    op.DstRects = &d;
    op.RectCount = 1;
    client.aux.ensureFailAt = 0;
    EXPECT_EQ(device->Execute(&op), BLT_NO_CMD_SPACE) << "the first packet's failure is the pass's";
    EXPECT_EQ(client.aux.used, 0u);
    client.aux = FakeCmdBuf();
    client.aux.enforce = true;
    client.aux.ensureFailAt = 1;
    EXPECT_EQ(device->Execute(&op), BLT_OK) << "a refusal after the first packet is a normal stop";
    EXPECT_EQ(op.Remaining, (200u - 63) * 1024 * 4);
    EXPECT_EQ(op.RectsDone, 0u);
    // The tiled path answers the refusal.
    BltSurfaceDesc tiled = Surface(25, 1024, 200, 0x400000);
    tiled.Allocation = &dstAlloc;
    op.Targets = &tiled;
    client.aux = FakeCmdBuf();
    client.aux.enforce = true;
    client.aux.ensureFailAt = 1;
    EXPECT_EQ(device->Execute(&op), BLT_NO_CMD_SPACE);
    EXPECT_EQ(op.Remaining, (200u - 63) * 1024 * 4);
    // A client that ensures but then has no words: nothing torn, the pass ends with 5.
    for (const BltSurfaceDesc* target : {&dst, &tiled}) {
        client.aux = FakeCmdBuf();
        // Three words are fewer than the 5 of a linear packet and the 7 of a tiled one. The used
        // count of 0 shows that a packet is written whole or not begun.
        client.aux.capacity = 3;
        op.Targets = target;
        EXPECT_EQ(device->Execute(&op), BLT_NO_CMD_SPACE);
        EXPECT_EQ(client.aux.used, 0u);
    }
}

}  // namespace

// The family-8 command-processor DMA packets carried out by the board's GPU model: copies and fills
// move the bytes they describe, over more than one piece, with no model fault.
#include "family8_fixture.h"
#include "family8/blt_dma8.h"
#include "sim/gpu/gpu.h"
#include "sim/gpu/surface_layout.h"
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kBase = 0x1'0010'0000ull;
constexpr uint32_t kBytes = 0x500000;  // room for a copy of more than one piece each way
constexpr uint64_t kSource = kBase, kTarget = kBase + kBytes / 2;

class Family8DmaOnTheModel : public Family8Fixture {
protected:
    Family8DmaOnTheModel() : memory(kBytes, 0) {
        for (uint32_t i = 0; i < kBytes / 2; ++i) memory[i] = (uint8_t)(i * 29 + 7);
        gpu.Memory().Place(kBase, memory.size(), memory.data(), "board memory");
    }
    uint32_t Dword(uint64_t address) const {
        uint32_t v;
        std::memcpy(&v, memory.data() + (address - kBase), 4);
        return v;
    }

    // Rows 4-19 of a 128 x 32 copy on the DMA engine between a linear side and a macro-tiled one
    // (4 pipes x bank width 2 x aspect 2 x 8 = 128 elements by 8 banks x 8 / 2 = 32 rows; tile
    // split 1 KB, code 4; 8 banks, code 2; bank width 2, code 1; bank height 1, code 0; macro aspect
    // 2, code 1) with the tiled side's swizzle; answers the tiled side's layout for the model.
    static constexpr uint32_t kTiledPitch = 128;
    sim::gpu::SurfaceDesc RunTiledDmaCopy(bool tiledTarget, uint32_t bank, uint32_t pipe) {
        sim::gpu::TilingConfig board;
        board.pipes = 4, board.banks = 8;
        gpu.SetTiling(board);
        std::fill(memory.begin() + kBytes / 2, memory.end(), 0);
        BltSurfaceDesc source = Surface(25, kTiledPitch, 32, kSource), target = Surface(25, kTiledPitch, 32, kTarget);
        BltSurfaceDesc& tiled = tiledTarget ? target : source;
        source.TileMode = target.TileMode = 0;
        tiled.TileMode = 4;
        source.Allocation = target.Allocation = reinterpret_cast<void*>(0x42);
        tiled.TilingParams[0] = 4, tiled.TilingParams[2] = 2, tiled.TilingParams[3] = 1, tiled.TilingParams[4] = 0;
        tiled.TilingParams[6] = 1;
        tiled.BaseTileSwizzle = bank * 4 + pipe;
        const BltRect d = {0, 4, (int32_t)kTiledPitch, 20}, from = {0, 0, (int32_t)kTiledPitch, 16};
        BltOpState op = Op(BLT_KIND_COPY);
        op.EnginePath = 2;
        SetOneRect(op, &target, &d, &source, &from);
        EXPECT_EQ(device->Execute(&op), BLT_OK);
        const std::vector<uint32_t> w(client.aux.words.begin(), client.aux.words.begin() + client.aux.used);
        std::vector<ULONG> words(w.begin(), w.end());
        EXPECT_FALSE(words.empty()) << "the DMA engine writes the auxiliary buffer";
        EXPECT_TRUE(gpu.ExecuteDma(words.data(), words.size(), "auxiliary buffer"));
        for (const sim::gpu::Fault& f : gpu.Faults()) ADD_FAILURE() << f.text;
        sim::gpu::SurfaceDesc s;
        s.family = 8, s.tileMode = 4, s.bitsPerElement = 32, s.pitch = kTiledPitch, s.height = 32;
        s.tiling = board, s.tileBanks = 8, s.bankWidth = 2, s.bankHeight = 1, s.macroAspect = 2, s.tileSplit = 1024;
        s.pipeSwizzle = pipe, s.bankSwizzle = bank;
        return s;
    }

    sim::gpu::Gpu gpu{8};
    std::vector<uint8_t> memory;
};

TEST_F(Family8DmaOnTheModel, CopiesAndFillsMoveTheirBytesPieceByPiece) {
    for (uint32_t kind : {BLT_KIND_COPY, BLT_KIND_FILL}) {
        SCOPED_TRACE(kind == BLT_KIND_COPY ? "copy" : "fill");
        Make();
        std::fill(memory.begin() + kBytes / 2, memory.end(), 0);
        gpu.ClearFaults();
        constexpr uint32_t kCopied = BLT8_CP_DMA_PIECE + 0x40;  // two pieces
        BltSurfaceDesc target = Surface(25, kCopied / 4, 1, kTarget), source = Surface(25, kCopied / 4, 1, kSource);
        target.TileMode = source.TileMode = 0;
        target.Allocation = source.Allocation = reinterpret_cast<void*>(0x42);
        const BltRect rect = {0, 0, (int32_t)(kCopied / 4), 1};
        const uint32_t fill[4] = {0x0BADF00D};
        BltOpState op = Op(kind);
        op.EnginePath = 1;
        if (kind == BLT_KIND_COPY) SetOneRect(op, &target, &rect, &source, &rect);
        else SetOneRect(op, &target, &rect);
        op.FillColor = fill;
        ASSERT_EQ(device->Execute(&op), BLT_OK);
        const std::vector<uint32_t> w = Words();
        std::vector<ULONG> words(w.begin(), w.end());
        const ULONGLONG before = gpu.Counts().copies;
        EXPECT_TRUE(gpu.Execute(words.data(), words.size(), "main buffer"));
        for (const sim::gpu::Fault& f : gpu.Faults()) ADD_FAILURE() << f.text;
        EXPECT_EQ(gpu.Counts().copies - before, 2u) << "one packet per piece";
        for (uint32_t i = 0; i < kCopied; i += 4) {
            const uint32_t expected = kind == BLT_KIND_FILL ? fill[0] : Dword(kSource + i);
            ASSERT_EQ(Dword(kTarget + i), expected) << "dword " << i / 4;
        }
        EXPECT_EQ(Dword(kTarget + kCopied), 0u);
    }
}

// A rectangle past the row's end moves the elements up to it and nothing beyond.
TEST_F(Family8DmaOnTheModel, CommandProcessorTransfersStopAtTheRowsEnd) {
    for (const RowEndCase& c : kRowEndCases) {
        SCOPED_TRACE(c.name);
        Make();
        std::fill(memory.begin() + kBytes / 2, memory.end(), 0);
        gpu.ClearFaults();
        BltSurfaceDesc target = Surface(25, kRowEndElements, 1, kTarget);
        BltSurfaceDesc source = Surface(25, kRowEndElements, 1, kSource);
        target.TileMode = source.TileMode = 0;
        target.Allocation = source.Allocation = reinterpret_cast<void*>(0x42);
        const uint32_t fill[4] = {0x0BADF00D};
        BltOpState op = Op(c.copy ? BLT_KIND_COPY : BLT_KIND_FILL);
        op.EnginePath = 1;
        if (c.copy) SetOneRect(op, &target, &c.dst, &source, &c.src);
        else SetOneRect(op, &target, &c.dst);
        op.FillColor = fill;
        ASSERT_EQ(device->Execute(&op), BLT_OK);
        const std::vector<uint32_t> w = Words();
        std::vector<ULONG> words(w.begin(), w.end());
        EXPECT_TRUE(gpu.Execute(words.data(), words.size(), "main buffer"));
        for (const sim::gpu::Fault& f : gpu.Faults()) ADD_FAILURE() << f.text;
        for (int32_t x = 0; x < (int32_t)kRowEndElements + 256; ++x) {
            const int32_t sx = RowEndSourceOf(c, x);
            const uint32_t expected = sx < 0 ? 0 : c.copy ? Dword(kSource + 4 * sx) : fill[0];
            ASSERT_EQ(Dword(kTarget + 4 * x), expected) << "element " << x;
        }
    }
}

// Rows of a linear source into a macro-tiled target named by its tiling parameters and swizzle: each
// element where the surface layout puts it, from the packet's own fields. The codes differ from one
// another, so a field read from the wrong word moves elements.
TEST_F(Family8DmaOnTheModel, TheDmaEngineTilesRowsByTheTilingParameters) {
    const sim::gpu::SurfaceDesc s = RunTiledDmaCopy(true, 5, 3);
    constexpr uint32_t kPitch = kTiledPitch;
    for (uint32_t y = 4; y < 20; ++y)
        for (uint32_t x = 0; x < kPitch; ++x) {
            ULONGLONG offset = 0;
            ASSERT_TRUE(sim::gpu::ElementOffset(s, x, y, 0, 0, &offset, nullptr));
            ASSERT_EQ(Dword(kTarget + offset), Dword(kSource + 4 * ((y - 4) * kPitch + x))) << x << ", " << y;
        }
}

// The way back: a macro-tiled source read from its first row into the linear target's rows, each
// element taken from where the surface layout puts it, the rows outside the rectangle untouched.
TEST_F(Family8DmaOnTheModel, TheDmaEngineReadsTiledRowsBackIntoALinearTarget) {
    const sim::gpu::SurfaceDesc s = RunTiledDmaCopy(false, 6, 1);
    constexpr uint32_t kPitch = kTiledPitch;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < kPitch; ++x) {
            uint32_t expected = 0;
            if (y >= 4 && y < 20) {
                ULONGLONG offset = 0;
                ASSERT_TRUE(sim::gpu::ElementOffset(s, x, y - 4, 0, 0, &offset, nullptr));
                expected = Dword(kSource + offset);
            }
            ASSERT_EQ(Dword(kTarget + 4 * (y * kPitch + x)), expected) << x << ", " << y;
        }
}

// Linear rows on the DMA engine: the source is read from its start, the target from the
// rectangle's first row. Equal pitches send the rows in one packet, unequal ones a packet a row
// of the source's width; the target's pitch places each row.
TEST_F(Family8DmaOnTheModel, TheDmaEngineCopiesLinearRowsFromTheSourceStartToTheTargetRows) {
    constexpr uint32_t kWidth = 64, kRows = 8, kTop = 3;
    for (uint32_t targetPitch : {kWidth, 96u}) {
        SCOPED_TRACE(targetPitch);
        Make();
        gpu.ClearFaults();
        std::fill(memory.begin() + kBytes / 2, memory.end(), 0);
        BltSurfaceDesc source = Surface(25, kWidth, 16, kSource), target = Surface(25, kWidth, 16, kTarget);
        target.Pitch = targetPitch;
        source.TileMode = target.TileMode = 1;
        source.Allocation = target.Allocation = reinterpret_cast<void*>(0x42);
        const BltRect d = {0, (int32_t)kTop, (int32_t)kWidth, (int32_t)(kTop + kRows)};
        const BltRect from = {0, 0, (int32_t)kWidth, (int32_t)kRows};
        BltOpState op = Op(BLT_KIND_COPY);
        op.EnginePath = 2;
        SetOneRect(op, &target, &d, &source, &from);
        ASSERT_EQ(device->Execute(&op), BLT_OK);
        EXPECT_EQ(op.Remaining, 0u);
        const std::vector<uint32_t> w(client.aux.words.begin(), client.aux.words.begin() + client.aux.used);
        std::vector<ULONG> words(w.begin(), w.end());
        EXPECT_EQ(words.size(), 5u * (targetPitch == kWidth ? 1 : kRows)) << "five-word copy packets";
        EXPECT_TRUE(gpu.ExecuteDma(words.data(), words.size(), "auxiliary buffer"));
        for (const sim::gpu::Fault& f : gpu.Faults()) ADD_FAILURE() << f.text;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                const bool copied = y >= kTop && y < kTop + kRows;
                const uint32_t expected = copied ? Dword(kSource + 4 * ((y - kTop) * kWidth + x)) : 0;
                ASSERT_EQ(Dword(kTarget + 4 * (y * targetPitch + x)), expected) << x << ", " << y;
            }
    }
}

}  // namespace

// Fills: the operation state, pattern passes, the YUV rewrites and metadata-buffer fills with the
// row split.
#include "tests/blt_test_support.h"

namespace {

// These tests send fill requests through the public calls and inspect what reaches a recording
// device: the operation state, the targets, the fill words and the rectangles of each pass.
// Colour, depth and planar fills use the first fixture, and metadata buffer fills use a second one
// further down. The device's script decides how coming passes answer, which is how failures and
// unfinished work are produced. Loops clear the recorded calls before each request, so that
// Call(0) belongs to the current case.
class BltFill : public BltOps {
protected:
    // The request points at the fixture's own rectangle and leaves RectCount, WriteMask and the
    // sample count alone. A zero RectCount with a rectangle given still runs as one rectangle. The
    // four fill words differ, so a reordering shows up.
    BltFillDesc MakeFill(uint32_t format = 25) {
        BltFillDesc f = {};
        f.Flags = BLT_FILL_COLOR;
        f.Rects = &rect;
        f.Color = Surface(format, 64, 32, 0x100000);
        f.FillColor[0] = 0x10, f.FillColor[1] = 0x20, f.FillColor[2] = 0x30, f.FillColor[3] = 0x40;
        return f;
    }
    // All coordinates are even, so halving them for subsampled planes is exact: {4, 2, 20, 10}
    // becomes {2, 1, 10, 5}.
    BltRect rect = {4, 2, 20, 10};
};

TEST_F(BltFill, BuildsOneFillPassAndWritesOnlyItsOutput) {
    BltFillDesc f = MakeFill();
    f.Flags |= 0x7 | (1u << 7) | (1u << 9) | BLT_FILL_PREDICATED;
    f.Rotation = 1;
    f.Color.SampleCount = 2;
    // A junk value makes it visible whether the call writes the field. The copy below is compared
    // with the request afterwards, and only this output may differ.
    f.RectsNotDone = 0xEEEE;
    const BltFillDesc before = f;
    ASSERT_EQ(dBltLibFill(context, &f), BLT_OK);
    ExpectOnlyOutputWritten(before, f, offsetof(BltFillDesc, RectsNotDone));
    const ExecRecord& r = Call(0);
    EXPECT_EQ(r.op.Kind, (uint32_t)BLT_KIND_FILL);
    // Request flags and pass flags use different positions: bit 9 is set in the request but must
    // not appear as bit 9 here. Comparing the whole word also catches stray bits.
    EXPECT_EQ(r.op.OpFlags, 0x7u | (1u << 3) | (1u << 7) | (1u << 18) | (1u << 19));
    EXPECT_EQ(r.op.WriteMask, 15u);
    EXPECT_EQ(r.op.RectCount, 1u);
    EXPECT_EQ(r.op.SampleCount, 2u);
    // One step of rotation makes corner i take corner (i + 3) % 4, so corner 0 takes 3 and corner
    // 1 takes 0.
    const uint32_t turned[4] = {3, 0, 1, 2};
    EXPECT_EQ(std::memcmp(r.op.CornerOrder, turned, sizeof(turned)), 0);
    EXPECT_EQ(r.fill[2], 0x30u);
    EXPECT_EQ(static_cast<BltContext*>(context)->Predicated, 1u);
}

// A zero mask means all four channels: the test above leaves it at zero and expects 15.
TEST_F(BltFill, AWriteMaskOtherThanZeroReachesThePassAsGiven) {
    for (uint32_t mask : {1u, 6u, 8u}) {
        BltFillDesc f = MakeFill();
        f.WriteMask = mask;
        device->calls.clear();
        ASSERT_EQ(dBltLibFill(context, &f), BLT_OK);
        EXPECT_EQ(Call(0).op.WriteMask, mask);
    }
}

TEST_F(BltFill, DepthClearsTakeTheirSampleInformationFromTheDepthSurface) {
    BltFillDesc f = MakeFill();
    // The flags are replaced, not added to, so the colour surface is still filled in but no longer
    // named. The pass must then have no colour target, and its sample count of 4 can only come
    // from the depth surface.
    f.Flags = BLT_FILL_DEPTH | BLT_FILL_STENCIL;
    f.Depth = Surface(38, 64, 32, 0x300000);
    f.Depth.SampleCount = 4;
    f.Depth.Flags = BLT_DESC_PASS_BIT7;
    f.DepthValue = 0.5f;
    f.StencilValue = 7;
    ASSERT_EQ(dBltLibFill(context, &f), BLT_OK);
    const ExecRecord& r = Call(0);
    EXPECT_TRUE(r.hasDepth);
    EXPECT_TRUE(r.targets.empty());
    EXPECT_EQ(r.op.SampleCount, 4u);
    EXPECT_TRUE(r.op.OpFlags & BLT_OP_DESC_BIT7);
    EXPECT_EQ(r.op.DepthValue, 0.5f);
    EXPECT_EQ(r.op.StencilValue, 7u);
}

// The request is rebuilt for every case, so each refusal has a single cause.
TEST_F(BltFill, BadRequestsAreRefusedBeforeAnyPass) {
    BltFillDesc f = MakeFill();
    f.Rects = nullptr;
    EXPECT_EQ(dBltLibFill(context, &f), BLT_INVALID);
    f = MakeFill();
    // A clip count without a clip list.
    f.ClipCount = 1;
    EXPECT_EQ(dBltLibFill(context, &f), BLT_INVALID);
    f = MakeFill();
    f.Flags = 0;
    EXPECT_EQ(dBltLibFill(context, &f), BLT_INVALID) << "no surface named";
    f = MakeFill();
    f.Flags |= BLT_FILL_PER_PATTERN;
    f.Pattern.PatternMode = 2;
    // Pattern passes start at index 1, so a count of 1 would leave no pass to run; it is refused
    // rather than answered as done.
    f.PatternCount = 1;
    EXPECT_EQ(dBltLibFill(context, &f), BLT_INVALID);
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(BltFill, PatternFillsRunOncePerPatternIndexAndStopAtAFailure) {
    BltFillDesc f = MakeFill();
    f.Flags |= BLT_FILL_PER_PATTERN;
    f.Pattern.PatternMode = 2;
    f.PatternCount = 4;
    ASSERT_EQ(dBltLibFill(context, &f), BLT_OK);
    ASSERT_EQ(Calls(), 3u);
    // Four patterns give three passes, with indices 1, 2 and 3; index 0 gets none.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Call(i).op.PatternIndex, i + 1);
    EXPECT_TRUE(Call(0).op.OpFlags & (1u << 30));

    device->calls.clear();
    // The first pass succeeds and the second runs out of command space. The third must not run,
    // and the one rectangle of the request is reported as not done.
    device->script = {{BLT_OK, -1, -1, 0}, {BLT_NO_CMD_SPACE, 0, 0, 0}};
    EXPECT_EQ(dBltLibFill(context, &f), BLT_NO_CMD_SPACE);
    EXPECT_EQ(Calls(), 2u);
    EXPECT_EQ(f.RectsNotDone, 1u);
}

TEST_F(BltFill, UndoneClipRectanglesAreReported) {
    const BltRect clips[3] = {{0, 0, 4, 4}, {4, 0, 8, 4}, {8, 0, 12, 4}};
    BltFillDesc f = MakeFill();
    f.ClipCount = 3;
    f.ClipRects = clips;
    // The pass itself answers OK but leaves clip rectangles undone, and the fill turns that into
    // BLT_FAILED. The count is in clip rectangles, 2 of the 3, although the request has only one
    // fill rectangle.
    device->script.push_back({BLT_OK, 1, 1, 0});
    EXPECT_EQ(dBltLibFill(context, &f), BLT_FAILED);
    EXPECT_EQ(f.RectsNotDone, 2u);
}

// The request gives luma 0x10, then chroma 0x20 and 0x30, and each format wants them in its own
// byte order, with luma twice. One element of the first four formats covers two pixels, so x runs
// from 4 / 2 = 2 to 20 / 2 = 10. AYUV has one pixel per element and changes nothing.
TEST_F(BltFill, PackedYuvFillsReorderTheWordsAndCountXInElements) {
    struct Row {
        uint32_t format;
        uint32_t words[4];
        int32_t left, right;
    } rows[] = {
        {BLT_FMT_YUY2, {0x10, 0x20, 0x10, 0x30}, 2, 10}, {BLT_FMT_UYVY, {0x20, 0x10, 0x30, 0x10}, 2, 10},
        {BLT_FMT_YVYU, {0x10, 0x30, 0x10, 0x20}, 2, 10}, {BLT_FMT_VYUY, {0x30, 0x10, 0x20, 0x10}, 2, 10},
        {BLT_FMT_AYUV, {0x10, 0x20, 0x30, 0x40}, 4, 20},
    };
    for (const Row& row : rows) {
        BltFillDesc f = MakeFill(row.format);
        device->calls.clear();
        ASSERT_EQ(dBltLibFill(context, &f), BLT_OK);
        const ExecRecord& r = Call(0);
        EXPECT_EQ(std::memcmp(r.fill, row.words, sizeof(row.words)), 0) << row.format;
        EXPECT_EQ(r.dstRects[0].left, row.left) << row.format;
        EXPECT_EQ(r.dstRects[0].right, row.right) << row.format;
        // Only x is counted in elements; packed formats keep every row, so y stays as given.
        EXPECT_EQ(r.dstRects[0].top, 2) << row.format;
        EXPECT_EQ(f.FillColor[1], 0x20u) << "the request's words stay";
    }
    // The view option halves the packed plane itself.
    BltFillDesc f = MakeFill(BLT_FMT_YUY2);
    ASSERT_EQ(dBltLibFill(context, &f), BLT_OK);
    EXPECT_EQ(device->calls.back().targets[0].Width, 32u);
}

// NV12 and NV21 take two passes, the second writing both chroma words at once, in swapped order
// for NV21. YV12 takes three, with the 0x30 plane ahead of the 0x20 plane.
TEST_F(BltFill, PlanarFillsFillLumaThenEachChromaPlane) {
    struct Row {
        uint32_t format;
        std::vector<uint32_t> firstWords;  // word 0 of each pass (word 1 of the interleaved pass)
        uint32_t interleavedSecond;
    } rows[] = {
        {BLT_FMT_NV12, {0x10, 0x20}, 0x30},
        {BLT_FMT_NV21, {0x10, 0x30}, 0x20},
        {BLT_FMT_YV12, {0x10, 0x30, 0x20}, 0},
    };
    for (const Row& row : rows) {
        BltFillDesc f = MakeFill(row.format);
        device->calls.clear();
        ASSERT_EQ(dBltLibFill(context, &f), BLT_OK) << row.format;
        ASSERT_EQ(Calls(), row.firstWords.size());
        for (size_t i = 0; i < Calls(); ++i) EXPECT_EQ(Call(i).fill[0], row.firstWords[i]) << row.format;
        EXPECT_EQ(Call(0).targets[0].Format, (uint32_t)BLT_FMT_R8_UNORM);
        EXPECT_TRUE(SameRect(Call(0).dstRects[0], rect));
        const ExecRecord& chroma = Call(1);
        EXPECT_TRUE(SameRect(chroma.dstRects[0], BltRect{2, 1, 10, 5}));
        // Chroma follows the luma plane directly: 64 x 32 is 0x800 bytes, so it starts at
        // 0x100800.
        EXPECT_EQ(chroma.targets[0].GpuAddress.Value(), 0x100000u + 64 * 32);
        // The pitch counts elements: 32 two-byte elements for the interleaved plane, 32 single
        // bytes for YV12.
        EXPECT_EQ(chroma.targets[0].Pitch, 32u);
        EXPECT_EQ(chroma.targets[0].PaddedHeight, 16u);
        if (row.format == BLT_FMT_YV12) {
            // The first chroma plane is 32 x 16, or 0x200 bytes, which puts the second at
            // 0x100A00.
            EXPECT_EQ(Call(2).targets[0].GpuAddress.Value(), 0x100000u + 64 * 32 + 64 * 32 / 4);
            EXPECT_EQ(chroma.targets[0].Format, (uint32_t)BLT_FMT_R8_UNORM);
        } else {
            EXPECT_EQ(chroma.targets[0].Format, (uint32_t)BLT_FMT_RG8_UNORM);
            EXPECT_EQ(chroma.fill[1], row.interleavedSecond);
        }
    }
}

TEST_F(BltFill, LongRectangleListsAreRewrittenInLibraryMemory) {
    BltRect many[9];
    for (int i = 0; i < 9; ++i) many[i] = {2 * i, 0, 2 * i + 4, 4};
    // A packed format forces the rectangles to be rewritten, since their x values must be halved.
    BltFillDesc f = MakeFill(BLT_FMT_YUY2);
    f.RectCount = 9;
    f.Rects = many;
    const int before = g_pairA.allocs;
    ASSERT_EQ(dBltLibFill(context, &f), BLT_OK);
    EXPECT_EQ(g_pairA.allocs, before + 1);
    // The last rectangle starts at 2 x 8 = 16 pixels, which is element 8.
    EXPECT_EQ(Call(0).dstRects[8].left, 8);
    EXPECT_EQ(many[8].left, 16) << "the caller's list stays";

    // Makes the next allocation fail. The fill must then stop before its pass, so the call count
    // stays at the 1 from above.
    g_pairA.failAt = g_pairA.allocs;
    EXPECT_EQ(dBltLibFill(context, &f), BLT_OUT_OF_MEMORY);
    EXPECT_EQ(Calls(), 1u);
}

// ---- metadata fills and the row split ----

class BltMetaFill : public BltOps {
protected:
    // Count is in bytes unless flag bit 2 is set, when it is in dwords. The four bytes of the
    // value all differ, so a repeated low byte, 0x78, can be told from the whole dword. The junk
    // in CountNotDone shows whether the call wrote it.
    BltMetadataFillRequest MakeMetaFill(uint32_t count, uint64_t address = 0x40000) {
        BltMetadataFillRequest m = {};
        m.Allocation = reinterpret_cast<void*>(0x77);
        m.GpuAddress.Set(address);
        m.Count = count;
        m.Value = 0x12345678;
        m.CountNotDone = 0xEEEE;
        return m;
    }
};

TEST_F(BltMetaFill, SixBytesFillAsBytesWithAFloatWord) {
    BltMetadataFillRequest m = MakeMetaFill(6);
    const BltMetadataFillRequest before = m;
    ASSERT_EQ(dBltLibFillMetadata(context, &m), BLT_OK);
    ExpectOnlyOutputWritten(before, m, offsetof(BltMetadataFillRequest, CountNotDone));
    EXPECT_EQ(m.CountNotDone, 0u);
    const ExecRecord& r = Call(0);
    EXPECT_EQ(r.op.Kind, (uint32_t)BLT_KIND_FILL);
    EXPECT_TRUE(r.op.OpFlags & BLT_OP_FILL_COLOR);
    EXPECT_EQ(r.targets[0].Format, (uint32_t)BLT_FMT_R8_UINT);
    EXPECT_EQ(r.targets[0].Allocation, m.Allocation);
    // Only the low byte of a byte fill's value is repeated, also as the float channel.
    EXPECT_EQ(r.fill[0], FloatBits(120.0f));
    EXPECT_EQ(r.fill[1], 0u);
    EXPECT_TRUE(SameRect(r.dstRects[0], BltRect{0, 0, 6, 1}));
}

// The element size follows from length and address. 64 bytes, or 16 dwords, at an aligned address
// are four 16-byte elements; 3 dwords at 0x40004 stay 4-byte elements; 6 bytes at an odd address
// stay bytes.
TEST_F(BltMetaFill, AlignedFillsUseWideElementsAndRepeatTheValue) {
    struct Row {
        uint32_t flags, count, engine;
        uint64_t address;
        uint32_t format, word;
    } rows[] = {
        {0, 64, 0, 0x40000, 1, 0x78787878},            // bytes, 16-byte elements
        {1u << 2, 16, 0, 0x40000, 1, 0x12345678},      // dwords
        {1u << 2, 3, 1, 0x40004, 35, 0x12345678},      // dwords at a 4-byte boundary
        {0, 6, 1, 0x40001, 51, 0x78787878},            // the DMA path takes raw words
    };
    for (const Row& row : rows) {
        BltMetadataFillRequest m = MakeMetaFill(row.count, row.address);
        m.Flags = row.flags;
        m.Engine = row.engine;
        device->calls.clear();
        ASSERT_EQ(dBltLibFillMetadata(context, &m), BLT_OK) << row.count;
        const ExecRecord& r = Call(0);
        EXPECT_EQ(r.targets[0].Format, row.format) << row.count;
        EXPECT_EQ(r.op.EnginePath, row.engine);
        for (uint32_t w : r.fill) EXPECT_EQ(w, row.word) << row.count;
    }
}

TEST_F(BltMetaFill, InvalidCombinationsAnswerThree) {
    BltMetadataFillRequest m = MakeMetaFill(3, 0x40002);
    m.Flags = 1u << 2;
    EXPECT_EQ(dBltLibFillMetadata(context, &m), BLT_INVALID) << "dword fill off a dword boundary";
    m = MakeMetaFill(16);
    m.DmaOption = 1;
    EXPECT_EQ(dBltLibFillMetadata(context, &m), BLT_INVALID) << "DMA option with the 3D engine";
    m.Engine = 2;
    EXPECT_EQ(dBltLibFillMetadata(context, &m), BLT_INVALID) << "DMA option with the copy engine";
    EXPECT_EQ(Calls(), 0u);
    // A refused request leaves the output field untouched.
    EXPECT_EQ(m.CountNotDone, 0xEEEEu);

    // The request still carries the DMA option; with engine 1 it is accepted and must reach the
    // pass.
    m.Engine = 1;
    m.Flags = 1u << 4;
    ASSERT_EQ(dBltLibFillMetadata(context, &m), BLT_OK);
    EXPECT_EQ(Call(0).op.DmaOption, 1u);
    EXPECT_TRUE(Call(0).op.OpFlags2 & BLT_OP2_DMA_OPTION);
}

TEST_F(BltMetaFill, RemainingElementsAreReportedInTheRequestsUnits) {
    BltMetadataFillRequest m = MakeMetaFill(64);
    m.Flags = 1u << 2;  // 256 bytes: 16 elements of 16 bytes
    m.Engine = 2;
    device->script.push_back({BLT_OK, -1, -1, 3});
    // Elements left over do not make the call fail; the caller has to look at CountNotDone.
    ASSERT_EQ(dBltLibFillMetadata(context, &m), BLT_OK);
    EXPECT_EQ(m.CountNotDone, 12u) << "3 elements of 16 bytes are 12 dwords";
}

TEST_F(BltMetaFill, TheRowSplitCutsBlocksFullRowsAndTheLastRow) {
    device->maxRowWidth = 16;  // m
    // 773 bytes in rows of 16 make 48 full rows and 5 bytes over: three blocks of 16 rows, then
    // one row 5 wide. Every rectangle starts at 0,0, so its place in the buffer is not part of it.
    BltMetadataFillRequest m = MakeMetaFill(3 * 16 * 16 + 5);
    ASSERT_EQ(dBltLibFillMetadata(context, &m), BLT_OK);
    const ExecRecord& r = Call(0);
    ASSERT_EQ(r.dstRects.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(SameRect(r.dstRects[i], BltRect{0, 0, 16, 16}));
    EXPECT_TRUE(SameRect(r.dstRects[3], BltRect{0, 0, 5, 1}));
    EXPECT_TRUE(r.op.OpFlags2 & BLT_OP2_ROW_SPLIT);
    EXPECT_EQ(r.targets[0].Width, 16u);
    EXPECT_EQ(r.targets[0].PaddedHeight, 16u);
    // The 5 x 1 rectangle is no multiple of 8, so the whole pass stays in tile mode 1.
    EXPECT_EQ(r.targets[0].TileMode, 1u);

    // Rectangles all of whole multiples of 8 draw tiled.
    m = MakeMetaFill(16 * 16 * 16 + 16 * 8 * 16);  // 16-byte elements: one block and 8 full rows
    // 6144 bytes are 384 elements of 16 bytes, or 24 rows: a block of 16 rows and a block of 8.
    ASSERT_EQ(dBltLibFillMetadata(context, &m), BLT_OK);
    ASSERT_EQ(Call(1).dstRects.size(), 2u);
    EXPECT_TRUE(SameRect(Call(1).dstRects[1], BltRect{0, 0, 16, 8}));
    EXPECT_EQ(Call(1).targets[0].TileMode, 2u);

    // Eight full blocks and a last row of 5 bytes make nine rectangles, which the split refuses.
    m = MakeMetaFill(8 * 16 * 16 + 5);
    EXPECT_EQ(dBltLibFillMetadata(context, &m), BLT_FAILED) << "nine rectangles";
    m = MakeMetaFill(100, 0x40010);
    EXPECT_EQ(dBltLibFillMetadata(context, &m), BLT_UNSUPPORTED) << "not at a 256-byte boundary";
    // Only the two successful fills above ran a pass; both refusals came before any work.
    EXPECT_EQ(Calls(), 2u);
}

}  // namespace

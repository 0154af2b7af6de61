// Copies: the operation state they build, corner orders, clip lists, per-sample passes, the
// buffer rewrite and the YUV rewrites.
#include "tests/blt_test_support.h"

namespace {

// The descriptors point at the fixture's own rectangles, so these outlive every call, and changing
// a member also changes the descriptors already built from it.
class BltCopy : public BltOps {
protected:
    // A copy of the whole 64 x 32 surface onto a tiled destination of format 25.
    BltCopyDesc MakeCopy(uint32_t srcFormat = 25, uint32_t dstFormat = 25) {
        // RectCount, WriteMask and Flags stay zero here; most tests rely on the library reading a
        // zero count as one rectangle.
        BltCopyDesc c = {};
        c.Src = Surface(srcFormat, 64, 32, 0x100000);
        c.Dst = Surface(dstFormat, 64, 32, 0x200000);
        c.SrcRects = &srcRect;
        c.DstRects = &dstRect;
        return c;
    }
    // A copy between two one-row linear buffers of 256 elements of format 25.
    BltCopyDesc MakeRowCopy(const BltRect* sr, const BltRect* dr) {
        BltCopyDesc c = {};
        c.Src = Surface(25, 256, 1, 0x10000);
        c.Dst = Surface(25, 256, 1, 0x20000);
        // Surface answers tile mode 2, so both sides have to be switched to 0 before they count as
        // linear rows.
        c.Src.TileMode = c.Dst.TileMode = 0;
        c.SrcRects = sr;
        c.DstRects = dr;
        return c;
    }
    BltRect srcRect = {0, 0, 64, 32};
    BltRect dstRect = {0, 0, 64, 32};
};

TEST_F(BltCopy, BuildsOnePassOnLocalCopiesAndWritesOnlyItsOutput) {
    BltCopyDesc c = MakeCopy();
    // The sum is chosen to cross 32 bits: 0xFFFFFFF0 + 0x20 = 0x100000010, which is lost if the
    // low word is added alone.
    c.Src.GpuAddress.Set(0xFFFFFFF0);
    c.SrcOffset.Set(0x20);
    c.DstOffset.Set(0x100);
    c.Param = 0x55;
    // The zero mask must reach the pass as 15 and the zero rectangle count as 1, while the request
    // itself keeps its zeros.
    c.WriteMask = 0;
    c.RectCount = 0;
    c.Option = 9;
    // The pass takes its sample count and code from the destination; the source keeps a count of
    // 1.
    c.Dst.SampleCount = 4;
    c.Dst.SampleCode = 3;
    c.Pattern.PatternMode = 2;
    c.PatternCount = 4;
    // A nonzero start value shows that the library really stores the 0 expected below.
    c.RectsNotDone = 0xEEEE;
    // The snapshot is compared byte by byte after the call, skipping the four bytes of
    // RectsNotDone.
    const BltCopyDesc before = c;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    ExpectOnlyOutputWritten(before, c, offsetof(BltCopyDesc, RectsNotDone));
    EXPECT_EQ(c.RectsNotDone, 0u);

    ASSERT_EQ(Calls(), 1u);
    const ExecRecord& r = Call(0);
    EXPECT_EQ(r.op.Kind, (uint32_t)BLT_KIND_COPY);
    EXPECT_EQ(r.op.Context, context);
    EXPECT_EQ(r.op.WriteMask, 15u);
    EXPECT_EQ(r.op.RectCount, 1u);
    EXPECT_EQ(r.op.Param, 0x55u);
    EXPECT_EQ(r.op.Option, 9u);
    EXPECT_EQ(r.op.SampleCount, 4u);
    EXPECT_EQ(r.op.SampleCode, 3u);
    EXPECT_EQ(r.op.PatternCount, 4u);
    EXPECT_EQ(r.op.PatternMode, 2u);
    EXPECT_EQ(r.op.PatternData, c.Pattern.PatternData);
    EXPECT_EQ(r.op.OpFlags, 1u << 11) << "format 25 has alpha";
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.sources[0].GpuAddress.Value(), 0x100000010ull) << "64-bit add with carry";
    ASSERT_EQ(r.targets.size(), 1u);
    EXPECT_EQ(r.targets[0].GpuAddress.Value(), 0x200100ull);
}

// A nonzero mask reaches the pass as given; only 0 stands for all four channels.
TEST_F(BltCopy, CopyAndTextWriteMasksKeepAnyChannelSetAndReadZeroAsAll) {
    for (uint32_t mask : {0u, 1u, 5u, 8u, 15u}) {
        const uint32_t expected = mask ? mask : 15u;
        BltCopyDesc c = MakeCopy();
        c.WriteMask = mask;
        // Clearing the record makes Call(0) the pass of this round and not that of an earlier
        // mask.
        device->calls.clear();
        ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
        EXPECT_EQ(Call(0).op.WriteMask, expected) << "copy " << mask;

        BltAATextRequest a = {};
        a.Glyphs = Surface(114, 16, 16, 0x1000);
        a.Dst = Surface(81, 64, 32, 0x2000);
        a.SrcRect = {0, 0, 16, 16};
        a.DstRect = {8, 8, 24, 24};
        a.WriteMask = mask;
        device->calls.clear();
        ASSERT_EQ(dBltLibAATextOut(context, &a), BLT_OK);
        EXPECT_EQ(Call(0).op.WriteMask, expected) << "text " << mask;
    }
}

TEST_F(BltCopy, RawAndDepthDestinationsChooseTheirKinds) {
    BltCopyDesc c = MakeCopy();
    c.Flags = BLT_COPY_RAW | BLT_COPY_PREDICATED;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    EXPECT_EQ(Call(0).op.Kind, (uint32_t)BLT_KIND_RAW_COPY);
    // The predicate is kept on the context and not in the operation, so it outlasts the call; the
    // next copy, without the flag, has to bring it back to 0.
    EXPECT_EQ(static_cast<BltContext*>(context)->Predicated, 1u);

    c = MakeCopy();
    // A depth destination travels as DepthTarget, which leaves the list of colour targets empty.
    c.Dst.IsDepth = 1;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    EXPECT_EQ(Call(1).op.Kind, (uint32_t)BLT_KIND_DEPTH_COPY);
    EXPECT_TRUE(Call(1).hasDepth);
    EXPECT_TRUE(Call(1).targets.empty());
    EXPECT_EQ(static_cast<BltContext*>(context)->Predicated, 0u);
}

// Each row sets one request bit and compares the whole flag word, so a stray extra operation flag
// fails as surely as a missing one.
TEST_F(BltCopy, RequestBitsMapOntoOperationFlags) {
    struct Row {
        uint32_t flags, opFlags;
    } rows[] = {
        {1u << 1, 1u << 7},   {1u << 7, 1u << 8},   {1u << 2, 1u << 9},    {1u << 3, 1u << 10},
        {1u << 4, 1u << 14},  {1u << 5, 1u << 15},  {1u << 8, 1u << 16},   {1u << 10, 1u << 18},
        {1u << 13, 1u << 21}, {1u << 14, 1u << 22}, {1u << 15, 1u << 24},  {1u << 11, 1u << 19},
    };
    for (const Row& row : rows) {
        // Format 25 would add bit 11 for its alpha channel and break the exact comparison.
        BltCopyDesc c = MakeCopy(35, 35);  // no alpha channel
        c.Flags = row.flags;
        device->calls.clear();
        ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
        EXPECT_EQ(Call(0).op.OpFlags, row.opFlags) << std::hex << row.flags;
    }
}

// Entry i of the destination order is (i - r) mod 4, so r = 1 gives 3, 0, 1, 2. Mirrors touch the
// source order alone: A starts from 1, 0, 3, 2 and B from 3, 2, 1, 0, and the same turn is then
// applied. With r = 1 and A, the source becomes 2, 1, 0, 3. A turn of 5 is not reduced modulo 4,
// which would have made it 1.
TEST_F(BltCopy, CornerOrdersOverEveryRotationAndMirrorPair) {
    struct Row {
        uint32_t r;
        bool a, b;
        uint32_t src[4];
        uint32_t dst[4];
    } rows[] = {
        {0, 0, 0, {0, 1, 2, 3}, {0, 1, 2, 3}}, {0, 1, 0, {1, 0, 3, 2}, {0, 1, 2, 3}},
        {0, 0, 1, {3, 2, 1, 0}, {0, 1, 2, 3}}, {0, 1, 1, {2, 3, 0, 1}, {0, 1, 2, 3}},
        {1, 0, 0, {3, 0, 1, 2}, {3, 0, 1, 2}}, {1, 1, 0, {2, 1, 0, 3}, {3, 0, 1, 2}},
        {1, 0, 1, {0, 3, 2, 1}, {3, 0, 1, 2}}, {1, 1, 1, {1, 2, 3, 0}, {3, 0, 1, 2}},
        {2, 0, 0, {2, 3, 0, 1}, {2, 3, 0, 1}}, {2, 1, 0, {3, 2, 1, 0}, {2, 3, 0, 1}},
        {2, 0, 1, {1, 0, 3, 2}, {2, 3, 0, 1}}, {2, 1, 1, {0, 1, 2, 3}, {2, 3, 0, 1}},
        {3, 0, 0, {1, 2, 3, 0}, {1, 2, 3, 0}}, {3, 1, 0, {0, 3, 2, 1}, {1, 2, 3, 0}},
        {3, 0, 1, {2, 1, 0, 3}, {1, 2, 3, 0}}, {3, 1, 1, {3, 0, 1, 2}, {1, 2, 3, 0}},
        {5, 0, 0, {0, 1, 2, 3}, {0, 1, 2, 3}},  // out of range reads as no turn
    };
    for (const Row& row : rows) {
        BltCopyDesc c = MakeCopy();
        // Both rotate bits are set so that the one turn value acts on source and destination
        // alike.
        c.Flags = BLT_COPY_ROTATE_SRC | BLT_COPY_ROTATE_DST | (row.a ? BLT_COPY_MIRROR_A : 0) |
                  (row.b ? BLT_COPY_MIRROR_B : 0);
        c.RotationOrSwizzle = row.r;
        device->calls.clear();
        ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
        const BltOpState& op = Call(0).op;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(op.SrcCornerOrder[i], row.src[i]) << "r " << row.r << " a " << row.a << " b " << row.b;
            EXPECT_EQ(op.CornerOrder[i], row.dst[i]) << "r " << row.r << " a " << row.a << " b " << row.b;
        }
    }
    // Without the rotate bits the turns are ignored.
    BltCopyDesc c = MakeCopy();
    c.RotationOrSwizzle = 2;
    device->calls.clear();
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    // With both orders left as 0, 1, 2, 3 entry i sums to 2 * i; a turn of 2 on both would give 4
    // at entry 0.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Call(0).op.SrcCornerOrder[i] + Call(0).op.CornerOrder[i], 2 * i);
}

// When source and destination rectangles match and are not turned differently, the roles swap: the
// clip rectangles are drawn, and the request's rectangle becomes the single clip.
TEST_F(BltCopy, OneRectangleWithAClipListDrawsTheClipRectanglesAndCountsThem) {
    const BltRect clips[3] = {{0, 0, 8, 8}, {8, 0, 16, 8}, {0, 8, 8, 16}};
    BltCopyDesc c = MakeCopy();
    c.ClipCount = 3;
    c.ClipRects = clips;
    // The pass answers success but reports 2 of the 3 rectangles done, so the copy must fail with
    // 3 - 2 = 1 left.
    device->script.push_back({BLT_OK, 2, -1, 0});
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_FAILED);
    EXPECT_EQ(c.RectsNotDone, 1u);
    const ExecRecord& r = Call(0);
    ASSERT_EQ(r.op.RectCount, 3u);
    EXPECT_TRUE(SameRect(r.dstRects[2], clips[2]));
    EXPECT_TRUE(SameRect(r.srcRects[1], clips[1]));
    ASSERT_EQ(r.clipRects.size(), 1u);
    EXPECT_TRUE(SameRect(r.clipRects[0], dstRect)) << "clipped by the request's rectangle";

    // Rotating only one side keeps the clip list as clips; the clip rectangles done count then.
    c.Flags = BLT_COPY_ROTATE_DST;
    // Here the one rectangle is done but 1 of 3 clips is, and the 2 that remain are what the
    // request reports.
    device->script.push_back({BLT_OK, 1, 1, 0});
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_FAILED);
    EXPECT_EQ(Call(1).op.RectCount, 1u);
    EXPECT_EQ(Call(1).op.ClipCount, 3u);
    EXPECT_EQ(c.RectsNotDone, 2u);

    // Different source and destination rectangles are not swapped either.
    BltRect moved = {1, 0, 65, 32};
    c = MakeCopy();
    c.SrcRects = &moved;
    c.ClipCount = 3;
    c.ClipRects = clips;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    EXPECT_EQ(Call(2).op.ClipCount, 3u);
}

TEST_F(BltCopy, MissingRectangleListsAreRefusedUnread) {
    BltCopyDesc c = MakeCopy();
    // A count above zero with a null list must be refused before any pass; the second request does
    // the same with the clip list.
    c.RectCount = 3;
    c.DstRects = nullptr;
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_INVALID);
    c = MakeCopy();
    c.ClipCount = 2;
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_INVALID);
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(BltCopy, PerSampleDestinationsRunTheSelectedSamplesAndStopAtTheFirstFailure) {
    BltCopyDesc c = MakeCopy();
    c.Dst.Flags = BLT_DESC_PER_SAMPLE;
    // Bits 0, 1 and 3 are set, which gives three passes and skips sample 2.
    c.SampleMask = 0b1011;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    ASSERT_EQ(Calls(), 3u);
    EXPECT_EQ(Call(0).op.SampleIndex, 0u);
    EXPECT_EQ(Call(1).op.SampleIndex, 1u);
    EXPECT_EQ(Call(2).op.SampleIndex, 3u);

    // An earlier failing sample is not hidden by later ones that succeed.
    device->calls.clear();
    // One scripted entry is enough: later passes would succeed by default, so a loop that went on
    // would show more than one call.
    device->script.push_back({BLT_OUT_OF_MEMORY, 0, 0, 0});
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_OUT_OF_MEMORY);
    EXPECT_EQ(Calls(), 1u);
}

TEST_F(BltCopy, OneRowBuffersBecomeAByteCopyOfTheRectangleSpan) {
    // Sixteen elements of 4 bytes make 64 bytes, starting at byte 256 in the source and 512 in the
    // destination. All three are multiples of 16, so the pass can move four 16-byte elements.
    const BltRect sr = {64, 0, 80, 1}, dr = {128, 0, 144, 1};
    BltCopyDesc c = MakeRowCopy(&sr, &dr);
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    ASSERT_EQ(Calls(), 1u);
    const ExecRecord& r = Call(0);
    EXPECT_EQ(r.op.Kind, (uint32_t)BLT_KIND_COPY);
    EXPECT_EQ(r.op.EnginePath, 0u);
    EXPECT_EQ(r.targets[0].Format, (uint32_t)BLT_FMT_RGBA32_UINT) << "64 bytes at 16-byte boundaries";
    EXPECT_EQ(r.targets[0].GpuAddress.Value(), 0x20000u + 4 * 128);
    EXPECT_EQ(r.sources[0].GpuAddress.Value(), 0x10000u + 4 * 64);
    ASSERT_EQ(r.dstRects.size(), 1u);
    // The rectangle starts at 0 because its offset has moved into the GPU addresses checked above.
    EXPECT_TRUE(SameRect(r.dstRects[0], BltRect{0, 0, 4, 1}));
    EXPECT_EQ(c.RectsNotDone, 0u);

    // The byte copy knows no row ends: a rectangle past the destination row moves what the row holds.
    const BltRect from = {64, 0, 160, 1}, past = {192, 0, 288, 1};
    c.SrcRects = &from;
    c.DstRects = &past;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    ASSERT_EQ(Calls(), 2u);
    EXPECT_EQ(Call(1).targets[0].GpuAddress.Value(), 0x20000u + 4 * 192);
    ASSERT_EQ(Call(1).dstRects.size(), 1u);
    EXPECT_TRUE(SameRect(Call(1).dstRects[0], BltRect{0, 0, 16, 1})) << "the 64 elements of 4 bytes the row holds";
    // The fitting destination is put back so that the width mismatch, 17 elements against 16, is
    // the sole reason for the next refusal.
    c.DstRects = &dr;

    const BltRect wider = {0, 0, 17, 1};
    c.SrcRects = &wider;
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_INVALID);
    c.SrcRects = nullptr;
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_INVALID);
    // Neither refused request may have run a pass.
    EXPECT_EQ(Calls(), 2u);
}

// Raw copies blend with the request's factors; with one and zero between rows they are the byte
// copy, under the copy's predicate. Blended otherwise, a tile-mode-0 source never reaches a pass.
TEST_F(BltCopy, PlainRawCopiesOfRowsAreByteCopiesUnderTheirPredicate) {
    const BltRect sr = {64, 0, 80, 1}, dr = {128, 0, 144, 1};
    BltCopyDesc c = MakeRowCopy(&sr, &dr);
    c.Flags = BLT_COPY_RAW | BLT_COPY_PREDICATED;
    // ExtraWord1 stays zero, which completes the factor pair of one and zero that makes the blend
    // a plain copy.
    c.ExtraWord0 = 1;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    ASSERT_EQ(Calls(), 1u);
    // The rewrite changes the kind from raw copy to copy, yet the predicate still has to reach the
    // context.
    EXPECT_EQ(Call(0).op.Kind, (uint32_t)BLT_KIND_COPY);
    EXPECT_EQ(Call(0).targets[0].Format, (uint32_t)BLT_FMT_RGBA32_UINT);
    EXPECT_EQ(static_cast<BltContext*>(context)->Predicated, 1u);

    // These factors are a real blend, so the byte copy no longer applies and the linear source is
    // refused with its one rectangle still to do.
    c.ExtraWord0 = 15;
    c.ExtraWord1 = 16;
    EXPECT_EQ(dBltLibCopy(context, &c), BLT_UNSUPPORTED);
    EXPECT_EQ(c.RectsNotDone, 1u);
    EXPECT_EQ(Calls(), 1u);
}

// ---- YUV rewrites ----

TEST_F(BltCopy, WholePlanarSurfacesAreCopiedAsOneTallerPlane) {
    // NV12 stores 32 luma rows and then 16 chroma rows of the same byte width, so one plane of 32
    // + 16 = 48 rows covers the whole surface.
    BltCopyDesc c = MakeCopy(BLT_FMT_NV12, BLT_FMT_NV12);
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    ASSERT_EQ(Calls(), 1u);
    const ExecRecord& r = Call(0);
    EXPECT_EQ(r.targets[0].Format, (uint32_t)BLT_FMT_R8_UINT);
    EXPECT_EQ(r.targets[0].PaddedHeight, 48u);
    EXPECT_EQ(r.targets[0].Height, 48u);
    EXPECT_TRUE(SameRect(r.dstRects[0], BltRect{0, 0, 64, 48}));
}

TEST_F(BltCopy, PartialPlanarCopiesRunLumaThenChromaPlanes) {
    // The rectangle is even on all sides and halves exactly to 4, 2, 12, 10 on the chroma planes.
    const BltRect part = {8, 4, 24, 20};
    struct Row {
        uint32_t format;
        size_t passes;
        uint32_t chromaFormat;
    } rows[] = {{BLT_FMT_NV12, 2, BLT_FMT_RG8_UINT}, {BLT_FMT_NV21, 2, BLT_FMT_RG8_UINT}, {BLT_FMT_YV12, 3, BLT_FMT_R8_UINT}};
    for (const Row& row : rows) {
        BltCopyDesc c = MakeCopy(row.format, row.format);
        c.SrcRects = c.DstRects = &part;
        // An offset shows how each plane's address is derived, since the formats treat it
        // differently.
        c.DstOffset.Set(0x40);
        device->calls.clear();
        ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK) << row.format;
        ASSERT_EQ(Calls(), row.passes);
        EXPECT_EQ(Call(0).targets[0].Format, (uint32_t)BLT_FMT_R8_UINT);
        EXPECT_TRUE(SameRect(Call(0).dstRects[0], part));
        const ExecRecord& chroma = Call(1);
        EXPECT_EQ(chroma.targets[0].Format, row.chromaFormat);
        EXPECT_EQ(chroma.targets[0].Width, 32u);
        EXPECT_EQ(chroma.targets[0].PaddedHeight, 16u);
        EXPECT_TRUE(SameRect(chroma.dstRects[0], BltRect{4, 2, 12, 10}));
        const uint64_t luma = 0x200040ull, plane = 64 * 32;
        if (row.format == BLT_FMT_YV12) {
            // YV12 chroma takes half of the 0x40 offset: 0x200000 + 0x800 + 0x20 = 0x200820. The
            // third plane follows 64 * 32 / 4 = 512 bytes later, at 0x200A20.
            EXPECT_EQ(chroma.targets[0].GpuAddress.Value(), luma + plane - 0x20) << "offset halved";
            EXPECT_EQ(Call(2).targets[0].GpuAddress.Value(), luma + plane - 0x20 + plane / 4);
        } else {
            // The interleaved chroma plane keeps the full offset, which gives 0x200840.
            EXPECT_EQ(chroma.targets[0].GpuAddress.Value(), luma + plane);
        }
    }
}

// The source count follows the source's planes: two for NV12, three for YV12 and one for a packed
// format. In refused rows the kind and count are placeholders that are not compared.
TEST_F(BltCopy, YuvFormatPairsChooseTheirRewrites) {
    struct Row {
        uint32_t src, dst;
        uint32_t status, kind, sourceCount;
    } rows[] = {
        {BLT_FMT_NV12, BLT_FMT_YUY2, BLT_OK, BLT_KIND_YUV_PLANES, 2},
        {BLT_FMT_YV12, BLT_FMT_YUY2, BLT_OK, BLT_KIND_YUV_PLANES, 3},
        {BLT_FMT_NV12, BLT_FMT_UYVY, BLT_UNSUPPORTED, 0, 0},
        {BLT_FMT_YUY2, BLT_FMT_NV12, BLT_UNSUPPORTED, 0, 0},
        {BLT_FMT_NV12, BLT_FMT_YV12, BLT_UNSUPPORTED, 0, 0},
        {25, BLT_FMT_YUY2, BLT_UNSUPPORTED, 0, 0},
        {BLT_FMT_NV12, 25, BLT_OK, BLT_KIND_YUV_MATRIX, 2},
        {BLT_FMT_YV12, 25, BLT_OK, BLT_KIND_YUV_MATRIX, 3},
        {BLT_FMT_YUY2, BLT_FMT_UYVY, BLT_OK, BLT_KIND_COPY, 1},
    };
    for (const Row& row : rows) {
        BltCopyDesc c = MakeCopy(row.src, row.dst);
        device->calls.clear();
        EXPECT_EQ(dBltLibCopy(context, &c), row.status) << row.src << " to " << row.dst;
        if (row.status != BLT_OK) {
            // An unsupported pair must be turned down before any pass has run, not halfway through
            // its planes.
            EXPECT_EQ(Calls(), 0u) << row.src << " to " << row.dst;
            continue;
        }
        ASSERT_EQ(Calls(), 1u);
        EXPECT_EQ(Call(0).op.Kind, row.kind) << row.src << " to " << row.dst;
        EXPECT_EQ(Call(0).op.SourceCount, row.sourceCount) << row.src << " to " << row.dst;
    }
}

TEST_F(BltCopy, TwoPlaneConversionHalvesDestinationXAndDerivesPlanes) {
    BltCopyDesc c = MakeCopy(BLT_FMT_NV12, BLT_FMT_YUY2);
    // The odd edges show the rounding: 3 / 2 = 1 and 61 / 2 = 30, both downwards, while the rows
    // stay as they are. YUY2 holds two pixels in four bytes, hence the halving in x.
    const BltRect dr = {3, 0, 61, 32};
    c.DstRects = &dr;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    const ExecRecord& r = Call(0);
    ASSERT_EQ(r.sources.size(), 2u);
    EXPECT_EQ(r.sources[1].GpuAddress.Value(), 0x100000u + 64 * 32) << "chroma after the luma plane";
    EXPECT_EQ(r.sources[1].Width, 32u);
    EXPECT_TRUE(SameRect(r.dstRects[0], BltRect{1, 0, 30, 32}));
    EXPECT_EQ(r.targets[0].Width, 64u) << "destination plane views start as the descriptor";
}

TEST_F(BltCopy, PlanarSourcesConvertThroughTheDeviceMatrixUnlessBlendParamsAreGiven) {
    BltCopyDesc c = MakeCopy(BLT_FMT_NV12, 25);
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    EXPECT_TRUE(Call(0).op.OpFlags & BLT_OP_YUV_MATRIX);
    // The address is compared, not the values: the pass must point at the device's own matrix.
    EXPECT_EQ(Call(0).op.BlendParams, reinterpret_cast<const uint32_t*>(device->YuvMatrix));
    // Request bit 4 says that the request brings its own blend parameters, so the device matrix
    // must no longer be used.
    c.Flags = 1u << 4;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    EXPECT_NE(Call(1).op.BlendParams, reinterpret_cast<const uint32_t*>(device->YuvMatrix));
}

TEST_F(BltCopy, PackedYuvOfEqualSizeCopiesRawElseThroughPlaneViews) {
    BltCopyDesc c = MakeCopy(BLT_FMT_YUY2, BLT_FMT_UYVY);
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    // Both formats take two bytes per pixel, so with equal rectangles each side can be viewed as
    // RG8.
    EXPECT_EQ(Call(0).sources[0].Format, (uint32_t)BLT_FMT_RG8_UINT);
    EXPECT_EQ(Call(0).targets[0].Format, (uint32_t)BLT_FMT_RG8_UINT);

    // Going from 64 x 32 to 32 x 16 needs scaling, which rules out the raw copy. The destination's
    // x range is halved again, from 32 to 16, and its 16 rows stay.
    const BltRect half = {0, 0, 32, 16};
    c.DstRects = &half;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    EXPECT_EQ(Call(1).op.Kind, (uint32_t)BLT_KIND_YUV_PLANES);
    EXPECT_EQ(Call(1).op.SourceCount, 2u);
    EXPECT_TRUE(SameRect(Call(1).dstRects[0], BltRect{0, 0, 16, 16}));

    // AYUV keeps a whole pixel in four bytes, so its source is viewed as a four-channel format
    // instead of RG8.
    c = MakeCopy(BLT_FMT_AYUV, BLT_FMT_YUY2);
    c.DstRects = &half;
    ASSERT_EQ(dBltLibCopy(context, &c), BLT_OK);
    EXPECT_EQ(Call(2).sources[0].Format, (uint32_t)BLT_FMT_BGRA8_UINT);
}

}  // namespace

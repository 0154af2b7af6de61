// The other entries: resolve, decompress, self copy, transfer, buffer copy, and the GDI operations.
#include <cmath>
#include "tests/blt_test_support.h"

namespace {

// ---- resolve ----

class BltResolve : public BltOps {
protected:
    // Source and destination get different sizes, 64 x 32 against 48 x 24, so a test can tell
    // which of them a pass rectangle was taken from. A count of 0 leaves the request without a
    // sample count of its own, and the source's is then used.
    BltResolveRequest MakeResolve(uint32_t mode, uint32_t subMode, uint32_t srcSamples, uint32_t count = 0) {
        BltResolveRequest r = {};
        r.Mode = mode;
        r.SubMode = subMode;
        r.Src = Surface(25, 64, 32, 0x100000);
        r.Src.SampleCount = srcSamples;
        r.Src.SampleCode = 5;
        r.Dst = Surface(25, 48, 24, 0x200000);
        r.SampleCount = count;
        return r;
    }
};

// Compares both the status and the number of recorded passes for each row. The pair is needed
// because mode 0 answers BLT_OK without drawing, so the status alone does not show that a pass
// ran.
TEST_F(BltResolve, ModesChecksAndDispatch) {
    struct Row {
        const char* what;
        uint32_t mode, subMode, srcSamples, count, canResolve;
        bool srcDepth, dstDepth;
        uint32_t status;
        bool executes;
        uint32_t subModeSeen;
    } rows[] = {
        {"mode 0 does nothing", 0, 0, 4, 0, 1, false, false, BLT_OK, false, 0},
        {"plain resolve", 1, 0, 4, 0, 1, false, false, BLT_OK, true, 0},
        {"family cannot resolve", 1, 0, 4, 0, 0, false, false, BLT_UNSUPPORTED, false, 0},
        {"mode 3 needs the family check", 3, 0, 4, 0, 0, false, false, BLT_UNSUPPORTED, false, 0},
        {"filtered on 2 samples", 2, 3, 2, 0, 1, false, false, BLT_UNSUPPORTED, false, 0},
        {"filtered on 2 samples, sub-mode 4", 2, 4, 2, 0, 1, false, false, BLT_UNSUPPORTED, false, 0},
        {"sub-mode read as 0 for another count", 2, 3, 4, 2, 1, false, false, BLT_OK, true, 0},
        {"sub-mode kept", 2, 2, 4, 4, 1, false, false, BLT_OK, true, 2},
        {"depth source", 1, 0, 4, 0, 1, true, false, BLT_UNSUPPORTED, false, 0},
        {"depth destination, mode 2, count 2", 2, 0, 4, 2, 1, false, true, BLT_UNSUPPORTED, false, 0},
        {"depth allowed with mode 2 and count 1", 2, 0, 4, 1, 1, true, true, BLT_OK, true, 0},
        {"mode 5", 5, 0, 4, 0, 1, false, false, BLT_INVALID, false, 0},
    };
    for (const Row& row : rows) {
        BltResolveRequest r = MakeResolve(row.mode, row.subMode, row.srcSamples, row.count);
        r.Src.IsDepth = row.srcDepth;
        r.Dst.IsDepth = row.dstDepth;
        // The rows share one device, so this must be written for each of them; otherwise the 0 of
        // a family that cannot resolve would carry over into the rows after it.
        device->canResolve = row.canResolve;
        device->calls.clear();
        EXPECT_EQ(dBltLibResolve(context, &r), row.status) << row.what;
        ASSERT_EQ(Calls(), row.executes ? 1u : 0u) << row.what;
        if (row.executes) {
            // The request's count decides what the pass sees: sub-mode 3 with count 2 on a
            // 4-sample source arrives as 0, while sub-mode 2 with count 4 on the same source
            // arrives as 2.
            EXPECT_EQ(Call(0).op.ResolveSubMode, row.subModeSeen) << row.what;
        }
    }
}

TEST_F(BltResolve, TheResolvePassCoversTheWholeDestination) {
    BltResolveRequest r = MakeResolve(1, 0, 4);
    // Request bits 0 to 3 account for op bits 7, 8, 27 and 28 below, and the source descriptor's
    // own bit is added to them. The comparison is for equality, so a stray extra bit fails as well
    // as a missing one.
    r.Flags = 1 | (1u << 1) | (1u << 2) | (1u << 3);
    r.Src.Flags = BLT_DESC_PASS_BIT7;
    r.PatternCount = 2;
    ASSERT_EQ(dBltLibResolve(context, &r), BLT_OK);
    const ExecRecord& e = Call(0);
    EXPECT_EQ(e.op.Kind, (uint32_t)BLT_KIND_RESOLVE);
    EXPECT_EQ(e.op.OpFlags, (1u << 7) | (1u << 8) | (1u << 27) | (1u << 28) | BLT_OP_DESC_BIT7);
    EXPECT_EQ(e.op.SampleCount, 4u) << "the source's samples";
    EXPECT_EQ(e.op.SampleCode, 5u);
    EXPECT_EQ(e.op.ResolveSamples, 4u);
    EXPECT_EQ(e.op.ResolveMode, 1u);
    EXPECT_EQ(e.op.PatternCount, 2u);
    // The source rectangle has the destination's 48 x 24, not the source's own 64 x 32, so the
    // resolve does not scale.
    EXPECT_TRUE(SameRect(e.srcRects[0], BltRect{0, 0, 48, 24}));
    EXPECT_TRUE(SameRect(e.dstRects[0], BltRect{0, 0, 48, 24}));
    EXPECT_EQ(static_cast<BltContext*>(context)->Predicated, 1u);

    // The view-based resolves stop before any pass when the family builds no views; the
    // scratch-metadata view of mode 3 answers 2 for any failure.
    r = MakeResolve(3, 0, 4);
    EXPECT_EQ(dBltLibResolve(context, &r), BLT_OUT_OF_MEMORY);
    r = MakeResolve(4, 0, 4);
    EXPECT_EQ(dBltLibResolve(context, &r), BLT_UNSUPPORTED);
    r = MakeResolve(2, 3, 8);
    EXPECT_EQ(dBltLibResolve(context, &r), BLT_UNSUPPORTED);
    EXPECT_EQ(Calls(), 1u);
}

// ---- decompress and self copy ----

TEST_F(BltOps, DecompressKindsChooseTheirOperationAndSurfaces) {
    // opKind has two uses: a value other than 0 is the operation expected in the one recorded
    // pass, and 0 means that no pass may be recorded. Colour without metadata needs the second
    // use, as it answers BLT_OK with nothing drawn.
    struct Row {
        const char* what;
        uint32_t kind, flags, samples, descFlags;
        bool bothMeta;
        uint32_t status, opKind;
    } rows[] = {
        {"kind above 3", 4, 1, 1, 0, false, BLT_INVALID, 0},
        {"colour not in place", 0, 0, 1, BLT_DESC_COLOR_META, false, BLT_UNSUPPORTED, 0},
        {"third expand not in place", 3, 0, 1, 0, false, BLT_UNSUPPORTED, 0},
        {"colour without metadata", 0, 1, 1, 0, false, BLT_OK, 0},
        {"colour metadata", 0, 1, 1, BLT_DESC_COLOR_META, false, BLT_OK, BLT_KIND_META_EXPAND},
        {"multisample mask", 0, 1, 4, BLT_DESC_BOTH_META, true, BLT_OK, BLT_KIND_MASK_EXPAND},
        {"mask flag without its buffers", 0, 1, 4, BLT_DESC_BOTH_META | BLT_DESC_COLOR_META, false, BLT_OK,
         BLT_KIND_META_EXPAND},
        {"depth", 1, 0, 1, 0, false, BLT_OK, BLT_KIND_DEPTH_EXPAND},
        {"depth and stencil", 2, 0, 1, 0, false, BLT_OK, BLT_KIND_DEPTH_STENCIL_EXPAND},
        {"third expand", 3, 1, 1, 0, false, BLT_OK, BLT_KIND_THIRD_EXPAND},
    };
    for (const Row& row : rows) {
        BltDecompressRequest d = {};
        d.Kind = row.kind;
        d.Flags = row.flags;
        d.Surface = Surface(25, 64, 32, 0x100000);
        d.Surface.SampleCount = row.samples;
        d.Surface.Flags = row.descFlags;
        if (row.bothMeta) {
            d.Surface.MetaAllocation = reinterpret_cast<void*>(1);
            d.Surface.Meta2Allocation = reinterpret_cast<void*>(2);
        }
        d.Target = Surface(25, 64, 32, 0x200000);
        device->calls.clear();
        EXPECT_EQ(dBltLibDecompress(context, &d), row.status) << row.what;
        ASSERT_EQ(Calls(), row.opKind ? 1u : 0u) << row.what;
        if (row.opKind) {
            EXPECT_EQ(Call(0).op.Kind, row.opKind) << row.what;
        }
    }
}

TEST_F(BltOps, DecompressIntoATargetAndInsideARectangle) {
    BltDecompressRequest d = {};
    d.Kind = 1;
    d.Flags = (1u << 1) | (1u << 2);
    d.Rect = {1, 2, 3, 4};
    d.Surface = Surface(38, 64, 32, 0x100000);
    d.Surface.Flags = BLT_DESC_PASS_BIT7;
    d.Target = Surface(38, 64, 32, 0x200000);
    ASSERT_EQ(dBltLibDecompress(context, &d), BLT_OK);
    const ExecRecord& e = Call(0);
    EXPECT_EQ(e.depth.GpuAddress.Value(), 0x100000u);
    EXPECT_EQ(e.depth2.GpuAddress.Value(), 0x200000u);
    EXPECT_EQ(e.op.OpFlags2, 3u);
    EXPECT_TRUE(e.op.OpFlags & BLT_OP_DESC_BIT7);
    EXPECT_TRUE(SameRect(e.dstRects[0], d.Rect));

    d.Kind = 2;
    // Assigning 1 also clears bits 1 and 2. d.Rect still holds 1, 2, 3, 4, yet the pass covers 0,
    // 0, 64, 32, so a rectangle in the request counts only when the flags ask for it.
    d.Flags = 1;
    ASSERT_EQ(dBltLibDecompress(context, &d), BLT_OK);
    EXPECT_EQ(Call(1).targets[0].GpuAddress.Value(), 0x100000u);
    EXPECT_EQ(Call(1).depth.GpuAddress.Value(), 0x100000u) << "in place";
    EXPECT_TRUE(SameRect(Call(1).dstRects[0], BltRect{0, 0, 64, 32}));
}

// Both surfaces sit at one address but differ in size, so each rectangle shows its origin: 64 x 32
// from the source and 32 x 16 from the depth target. The sample count of 2 is also the depth
// target's.
TEST_F(BltOps, SelfCopyCopiesTheWholeSurfaceThroughTheDepthPath) {
    BltSelfCopyRequest s = {};
    s.Src = Surface(38, 64, 32, 0x100000);
    s.DepthTarget = Surface(38, 32, 16, 0x100000);
    s.DepthTarget.SampleCount = 2;
    ASSERT_EQ(dBltLibSelfCopy(context, &s), BLT_OK);
    const ExecRecord& e = Call(0);
    EXPECT_EQ(e.op.Kind, (uint32_t)BLT_KIND_DEPTH_COPY);
    EXPECT_EQ(e.op.SampleCount, 2u);
    EXPECT_TRUE(SameRect(e.srcRects[0], BltRect{0, 0, 64, 32}));
    EXPECT_TRUE(SameRect(e.dstRects[0], BltRect{0, 0, 32, 16}));
}

// ---- transfers and buffer copies ----

TEST_F(BltOps, TransferChecksAndCompletion) {
    // script is what the fake device answers for a pass; empty braces give a pass that completes.
    // In the row with 7, the pass itself succeeds but 7 elements remain, and the transfer turns
    // such a remainder into BLT_NO_CMD_SPACE. In the per-sample rows, mask 0x6 has bits 1 and 2
    // set and gives two passes, while 0xF stops after the first of its four because that one
    // fails.
    struct Row {
        const char* what;
        uint32_t engine, srcFormat, srcTile, dstTile, dstFlags, sampleMask;
        ExecScript script;
        uint32_t status;
        size_t calls;
    } rows[] = {
        {"3D engine", 0, 25, 2, 2, 0, 0, {}, BLT_OK, 1},
        {"formats differ", 0, 35, 2, 2, 0, 0, {}, BLT_UNSUPPORTED, 0},
        {"command-processor DMA", 1, 25, 2, 2, 0, 0, {}, BLT_UNSUPPORTED, 0},
        {"copy engine, both tiled", 2, 25, 2, 3, 0, 0, {}, BLT_UNSUPPORTED, 0},
        {"copy engine, one linear", 2, 25, 1, 3, 0, 0, {}, BLT_OK, 1},
        {"copy engine per sample", 2, 25, 1, 3, BLT_DESC_PER_SAMPLE, 1, {}, BLT_UNSUPPORTED, 0},
        {"copy engine leaves elements", 2, 25, 0, 0, 0, 0, {BLT_OK, -1, -1, 7}, BLT_NO_CMD_SPACE, 1},
        {"3D engine leaves the rectangle", 0, 25, 2, 2, 0, 0, {BLT_OK, 0, 0, 0}, BLT_NO_CMD_SPACE, 1},
        {"pass failure", 0, 25, 2, 2, 0, 0, {BLT_FAILED, 0, 0, 0}, BLT_FAILED, 1},
        {"per sample stops at a failure", 0, 25, 2, 2, BLT_DESC_PER_SAMPLE, 0xF, {BLT_OUT_OF_MEMORY, 0, 0, 0},
         BLT_OUT_OF_MEMORY, 1},
        {"per sample", 0, 25, 2, 2, BLT_DESC_PER_SAMPLE, 0x6, {}, BLT_OK, 2},
    };
    for (const Row& row : rows) {
        BltTransferRequest t = {};
        t.Engine = row.engine;
        t.Src = Surface(row.srcFormat, 64, 32, 0x100000);
        t.Src.TileMode = row.srcTile;
        t.Dst = Surface(25, 64, 32, 0x200000);
        t.Dst.TileMode = row.dstTile;
        t.Dst.Flags = row.dstFlags;
        t.SampleMask = row.sampleMask;
        t.FilterWord2 = 0x99;
        device->calls.clear();
        device->script = {row.script};
        EXPECT_EQ(dBltLibTransfer(context, &t), row.status) << row.what;
        ASSERT_EQ(Calls(), row.calls) << row.what;
        if (row.calls) {
            EXPECT_EQ(Call(0).op.EnginePath, row.engine) << row.what;
            EXPECT_EQ(Call(0).op.FilterWords[2], 0x99u) << row.what;
            EXPECT_TRUE(SameRect(Call(0).dstRects[0], BltRect{0, 0, 64, 32})) << row.what;
        }
    }
}

TEST_F(BltOps, BufferCopyChoosesTheElementSizeAndReportsBytesNotDone) {
    BltBufferCopyRequest b = {};
    b.Engine = 2;
    b.DstAllocation = reinterpret_cast<void*>(0x11);
    b.SrcAllocation = reinterpret_cast<void*>(0x22);
    b.DstAddress.Set(0x10000);
    b.SrcAddress.Set(0x20000);
    // The size and both addresses are divisible by 16, so the copy uses 16-byte elements, hence
    // the target width of 4096 / 16 = 256.
    b.Size = 4096;
    b.Flags = (1u << 3) | (1u << 5);
    b.Option = 0x42;
    device->script.push_back({BLT_OK, -1, -1, 5});
    const BltBufferCopyRequest before = b;
    // Elements left over do not make this call fail, unlike a transfer: it answers BLT_OK, and a
    // caller has to read BytesNotDone to learn that the copy is incomplete.
    ASSERT_EQ(dBltLibBufferCopy(context, &b), BLT_OK);
    ExpectOnlyOutputWritten(before, b, offsetof(BltBufferCopyRequest, BytesNotDone));
    EXPECT_EQ(b.BytesNotDone, 80u) << "5 elements of 16 bytes";
    const ExecRecord& e = Call(0);
    EXPECT_EQ(e.targets[0].Format, (uint32_t)BLT_FMT_RGBA32_UINT);
    EXPECT_EQ(e.targets[0].Width, 256u);
    EXPECT_EQ(e.targets[0].Flags, (uint32_t)BLT_DESC_BUFFER_OPTION);
    EXPECT_EQ(e.sources[0].Allocation, b.SrcAllocation);
    EXPECT_TRUE(e.op.OpFlags2 & BLT_OP2_COPY_ENGINE_OPTION);
    EXPECT_EQ(e.op.BufferOption, 0x42u);
    EXPECT_EQ(e.op.Blocks[1], b.Blocks[1]);

    // 0x20004 is divisible by 4 but not by 16. The copy then goes straight to single bytes, with a
    // width of 4096, and one such address is enough to cause it.
    b.SrcAddress.Set(0x20004);
    ASSERT_EQ(dBltLibBufferCopy(context, &b), BLT_OK);
    EXPECT_EQ(Call(1).targets[0].Format, (uint32_t)BLT_FMT_R8_UINT);
    EXPECT_EQ(Call(1).targets[0].Width, 4096u);

    b.Engine = 0;
    EXPECT_EQ(dBltLibBufferCopy(context, &b), BLT_INVALID) << "bit 3 needs the copy engine";
    b.Flags = 0;
    b.DmaOption = 3;
    EXPECT_EQ(dBltLibBufferCopy(context, &b), BLT_INVALID) << "DMA option without the DMA engine";
    EXPECT_EQ(Calls(), 2u);
}

// ---- GDI operations ----

TEST_F(BltOps, GradientRectanglesAndTriangles) {
    BltGradientRequest g = {};
    g.Dst = Surface(81, 64, 32, 0x100000);
    g.Dst.SampleCount = 1;
    // The rectangle expected below is 2, 3, 40, 30. Its bottom edge of 30 occurs only in the third
    // vertex, so a rectangle needs that vertex as much as a triangle does.
    g.Vertices[0] = {2, 3};
    g.Vertices[1] = {40, 3};
    g.Vertices[2] = {40, 30};
    g.RectsNotDone = 0xEEEE;
    const BltGradientRequest before = g;
    ASSERT_EQ(dBltLibGradientFill(context, &g), BLT_OK);
    ExpectOnlyOutputWritten(before, g, offsetof(BltGradientRequest, RectsNotDone));
    EXPECT_EQ(Call(0).op.Kind, (uint32_t)BLT_KIND_GRADIENT);
    EXPECT_TRUE(SameRect(Call(0).dstRects[0], BltRect{2, 3, 40, 30}));
    EXPECT_EQ(Call(0).op.GradientColors, g.Colors);

    g.IsTriangle = 1;
    // The pass reports success but leaves its rectangle undone. The gradient entry answers that
    // with BLT_FAILED and a count of 1, where a transfer answers BLT_NO_CMD_SPACE.
    device->script.push_back({BLT_OK, 0, 0, 0});
    EXPECT_EQ(dBltLibGradientFill(context, &g), BLT_FAILED);
    EXPECT_EQ(g.RectsNotDone, 1u);
    const ExecRecord& t = Call(1);
    EXPECT_TRUE(t.op.OpFlags & BLT_OP_TRIANGLE);
    const float positions[12] = {2, 3, 0, 1, 40, 3, 0, 1, 40, 30, 0, 1};
    EXPECT_EQ(std::memcmp(t.positions, positions, sizeof(positions)), 0);

    g.IsTriangle = 2;
    EXPECT_EQ(dBltLibGradientFill(context, &g), BLT_INVALID);
    g.IsTriangle = 0;
    g.ClipCount = 1;
    EXPECT_EQ(dBltLibGradientFill(context, &g), BLT_INVALID);
    EXPECT_EQ(Calls(), 2u);
}

TEST_F(BltOps, AATextSourcesFollowTheFlags) {
    // The rows cover the edges of two rules. Flag bit 1 adds a third source and is valid only
    // along with bit 0, so 2 is refused and 3 accepted. The selector may be at most 15, and 16 is
    // refused even with flags 0, when there is no third source.
    struct Row {
        uint32_t flags, selector, status, sources, opFlags;
    } rows[] = {
        {0, 0, BLT_OK, 1, 0},
        {1, 0, BLT_OK, 2, BLT_OP_TWO_SOURCES},
        {3, 15, BLT_OK, 3, BLT_OP_TWO_SOURCES | BLT_OP_THREE_SOURCES},
        {2, 0, BLT_INVALID, 0, 0},
        {3, 16, BLT_INVALID, 0, 0},
        {0, 16, BLT_INVALID, 0, 0},
    };
    for (const Row& row : rows) {
        BltAATextRequest a = {};
        a.Flags = row.flags;
        a.ExtraSelect = row.selector;
        // The addresses rise in steps of 0x1000 in the order in which the sources are bound, so
        // the last of n sources must lie at n x 0x1000. With flags 1 the second source is the
        // destination itself, at 0x2000.
        a.Glyphs = Surface(114, 16, 16, 0x1000);
        a.Dst = Surface(81, 64, 32, 0x2000);
        a.Extra = Surface(81, 64, 32, 0x3000);
        a.SrcRect = {0, 0, 16, 16};
        a.DstRect = {8, 8, 24, 24};
        device->calls.clear();
        EXPECT_EQ(dBltLibAATextOut(context, &a), row.status) << row.flags << " " << row.selector;
        if (row.status != BLT_OK) {
            EXPECT_EQ(Calls(), 0u);
            continue;
        }
        const ExecRecord& e = Call(0);
        ASSERT_EQ(e.sources.size(), row.sources);
        EXPECT_EQ(e.sources.back().GpuAddress.Value(), 0x1000u * row.sources);
        EXPECT_EQ(e.op.OpFlags, row.opFlags);
        EXPECT_EQ(e.op.ExtraSelect, row.sources == 3 ? row.selector : 0u);
        EXPECT_EQ(e.op.WriteMask, 15u);
        EXPECT_EQ(e.op.TextColors, a.Colors);
        EXPECT_TRUE(SameRect(e.srcRects[0], a.SrcRect));
    }
}

class BltComposition : public BltOps {
protected:
    // Builds a request that is consistent for layout 1, where the source's 200 is twice the
    // destination's 100. A test that wants layout 0 has to set a source 100 wide itself. The
    // position 10, 20 is not zero, so that it shows up in the maps.
    BltCompositionRequest MakeComposition(uint32_t layout) {
        BltCompositionRequest c = {};
        c.Layout = layout;
        c.Dst = Surface(81, 100, 50, 0x100000);
        c.Src = Surface(81, 200, 50, 0x200000);
        c.AltSrc = Surface(81, 200, 50, 0x300000);
        c.Plane1 = Surface(50, 80, 40, 0x400000);
        c.Plane2 = Surface(50, 40, 20, 0x500000);
        c.DstX = 10;
        c.DstY = 20;
        return c;
    }
};

TEST_F(BltComposition, BuildsSourcesMapsAndTheDefaultMatrix) {
    BltCompositionRequest c = MakeComposition(1);  // two pixels per element
    c.Flags = 1;
    ASSERT_EQ(dBltLibDesktopComposition(context, &c), BLT_OK);
    const ExecRecord& e = Call(0);
    EXPECT_EQ(e.op.Kind, (uint32_t)BLT_KIND_COMPOSITION);
    EXPECT_TRUE(e.op.OpFlags & BLT_OP_ALT_SOURCE);
    ASSERT_EQ(e.sources.size(), 5u);
    // The second plane's address appears twice: with a destination position in use, the fifth slot
    // repeats that plane instead of holding the linear buffer.
    const uint64_t order[5] = {0x200000, 0x300000, 0x400000, 0x500000, 0x500000};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e.sources[i].GpuAddress.Value(), order[i]);
    EXPECT_EQ(e.op.CompositionLayout[0], 2u);
    EXPECT_EQ(e.op.DstX, 10);
    const BltCoordMap& src = e.op.CompositionSrcMap;
    EXPECT_EQ(src.RefWidth, 200u);
    EXPECT_EQ(src.Window[0], 0.0f);
    // Negative zero compares equal to zero, so the EXPECT_EQ above would accept it; only the sign
    // bit tells them apart.
    EXPECT_FALSE(std::signbit(src.Window[0])) << "a plain zero";
    EXPECT_EQ(src.Window[2], 1.0f);
    EXPECT_EQ(src.Window[3], 1.0f);
    const BltCoordMap& dst = e.op.CompositionDstMap;
    EXPECT_EQ(dst.X0, 10);
    EXPECT_EQ(dst.PlaneWidth, 80u);
    // The window is the reference area moved by the position and divided by the plane's size: left
    // (0 - 10) / 80 = -0.125, top (0 - 20) / 40 = -0.5, right (200 - 10) / 80 = 2.375, bottom (50
    // - 20) / 40 = 0.75. Values outside 0 to 1 are therefore expected.
    EXPECT_EQ(dst.Window[0], -10.0f / 80);
    EXPECT_EQ(dst.Window[1], -20.0f / 40);
    EXPECT_EQ(dst.Window[2], 190.0f / 80);
    EXPECT_EQ(dst.Window[3], 30.0f / 40);
    const float luma[4] = {0.2126f, 0.7152f, 0.0722f, 0.0f};
    for (int row = 0; row < 3; ++row) EXPECT_EQ(std::memcmp(&e.op.CompositionMatrix[4 * row], luma, 16), 0);
    EXPECT_TRUE(SameRect(e.srcRects[0], BltRect{0, 0, 200, 50}));
    EXPECT_TRUE(SameRect(e.dstRects[0], BltRect{0, 0, 100, 50}));
}

TEST_F(BltComposition, OptionsRotationAndMatrices) {
    // Rotation 1 works as 3: its heights carry the packed width.
    BltCompositionRequest c = MakeComposition(1);
    c.Rotation = 1;
    // With this rotation the packed width lies along the source's height: 200 is twice the
    // destination's width of 100, and the source's width of 50 matches the destination's height.
    c.Src = Surface(81, 50, 200, 0x200000);
    c.Flags = 1u << 4;  // the reference size is the destination's
    ASSERT_EQ(dBltLibDesktopComposition(context, &c), BLT_OK);
    const BltOpState& op = Call(0).op;
    const uint32_t turned3[4] = {1, 2, 3, 0}, identity[4] = {0, 1, 2, 3};
    EXPECT_EQ(std::memcmp(op.SrcCornerOrder, turned3, 16), 0);
    EXPECT_EQ(std::memcmp(op.CompositionCornerOrder, identity, 16), 0);
    EXPECT_EQ(op.CompositionDstMap.RefWidth, 200u);
    EXPECT_EQ(op.CompositionDstMap.RefHeight, 50u);
    EXPECT_TRUE(op.OpFlags2 & (1u << 8));

    // Single-channel layouts use the identity; a given matrix fills every row.
    c = MakeComposition(0);
    c.Src = Surface(81, 100, 50, 0x200000);
    c.Flags = 1u << 3;
    ASSERT_EQ(dBltLibDesktopComposition(context, &c), BLT_OK);
    EXPECT_EQ(Call(1).sources.size(), 2u);
    EXPECT_TRUE(Call(1).op.OpFlags2 & BLT_OP2_SINGLE_PLANE);
    // The matrix is stored in rows of four, so index 5 is row 1, column 1, on the diagonal, and
    // index 4 is the element to its left. The default luma rows would give 0.7152 and 0.2126 here.
    EXPECT_EQ(Call(1).op.CompositionMatrix[5], 1.0f);
    EXPECT_EQ(Call(1).op.CompositionMatrix[4], 0.0f);
    c.Flags = (1u << 1) | (1u << 2);
    // Only one row is given, so 0.5 at index 9, which is row 2, column 1, shows that row being
    // repeated. The 9.0 is there to be dropped: index 11, the last of row 2, must be 0.
    const float m[4] = {0.25f, 0.5f, 0.125f, 9.0f};
    std::memcpy(c.Matrix, m, sizeof(m));
    ASSERT_EQ(dBltLibDesktopComposition(context, &c), BLT_OK);
    EXPECT_EQ(Call(2).op.CompositionMatrix[9], 0.5f);
    EXPECT_EQ(Call(2).op.CompositionMatrix[11], 0.0f);

    // Without a destination position the linear buffer is the fifth source.
    c.Flags = 1u << 5;
    c.BufferAllocation = reinterpret_cast<void*>(0x66);
    c.BufferAddress.Set(0x900000);
    ASSERT_EQ(dBltLibDesktopComposition(context, &c), BLT_OK);
    const ExecRecord& e = Call(3);
    EXPECT_EQ(e.op.DstX, 0);
    EXPECT_EQ(e.sources[4].Format, (uint32_t)BLT_FMT_RGBA32_UINT);
    EXPECT_EQ(e.sources[4].Width, 1u);
    EXPECT_EQ(e.sources[4].Allocation, c.BufferAllocation);
}

// Each row starts from a valid layout 1 request and applies its own change, so the refusal can be
// put down to that change. One plane and no position are each accepted alone in the test above;
// together they are refused.
TEST_F(BltComposition, InconsistentRequestsAnswerThree) {
    struct Row {
        const char* what;
        void (*change)(BltCompositionRequest*);
    } rows[] = {
        {"layout 11", [](BltCompositionRequest* c) { c->Layout = 11; }},
        {"source not twice the destination", [](BltCompositionRequest* c) { c->Src.Width = 100; }},
        {"alternative source of another size", [](BltCompositionRequest* c) { c->Flags = 1, c->AltSrc.Height = 49; }},
        {"one plane and no position", [](BltCompositionRequest* c) { c->Flags = (1u << 3) | (1u << 5); }},
        {"rotation 4", [](BltCompositionRequest* c) { c->Rotation = 4; }},
        {"empty first plane", [](BltCompositionRequest* c) { c->Plane1.Width = 0; }},
    };
    for (const Row& row : rows) {
        BltCompositionRequest c = MakeComposition(1);
        row.change(&c);
        EXPECT_EQ(dBltLibDesktopComposition(context, &c), BLT_INVALID) << row.what;
    }
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(BltOps, EncodeWholeSurfaceAndSubRectangle) {
    BltEncodeRequest r = {};
    r.Dst = Surface(81, 50, 40, 0x100000);
    r.Src = Surface(81, 100, 40, 0x200000);
    r.Src2 = Surface(81, 100, 40, 0x300000);
    r.Src3 = Surface(81, 4, 6, 0x400000);
    ASSERT_EQ(dBltLibTalenEncode(context, &r), BLT_OK);
    const ExecRecord& whole = Call(0);
    EXPECT_EQ(whole.op.Kind, (uint32_t)BLT_KIND_ENCODE);
    ASSERT_EQ(whole.sources.size(), 3u);
    EXPECT_EQ(whole.sources[1].GpuAddress.Value(), 0x300000u) << "second source before the third";
    EXPECT_TRUE(SameRect(whole.dstRects[0], BltRect{0, 0, 50, 40}));

    r.Flags = 1;
    r.X = 3;
    r.Y = 5;
    ASSERT_EQ(dBltLibTalenEncode(context, &r), BLT_OK);
    const ExecRecord& sub = Call(1);
    EXPECT_EQ(sub.op.Kind, (uint32_t)BLT_KIND_ENCODE_RECT);
    // The 4 x 6 third source placed at 3, 5 covers x 3 to 7, which is widened to even edges: 3
    // goes down to 2 and 7 up to 8, while y runs from 5 to 5 + 6 = 11. Halved, x 2 to 8 becomes 1
    // to 4 in the destination. DstX keeps the unrounded 3.
    EXPECT_TRUE(SameRect(sub.srcRects[0], BltRect{2, 5, 8, 11}));
    EXPECT_TRUE(SameRect(sub.dstRects[0], BltRect{1, 5, 4, 10})) << "one row short by design";
    EXPECT_EQ(sub.op.DstX, 3);

    r.X = 98;  // clamped to the source
    ASSERT_EQ(dBltLibTalenEncode(context, &r), BLT_OK);
    EXPECT_TRUE(SameRect(Call(2).srcRects[0], BltRect{98, 5, 100, 11}));
}

TEST_F(BltOps, EncodeRefusesMismatchedWidthsAndRotationWritingNothing) {
    BltEncodeRequest r = {};
    r.Dst = Surface(81, 50, 40, 0x100000);
    r.Src = Surface(81, 99, 40, 0x200000);
    EXPECT_EQ(dBltLibTalenEncode(context, &r), BLT_INVALID);
    r.Src.Width = 100;
    r.Rotation = 1;
    EXPECT_EQ(dBltLibTalenEncode(context, &r), BLT_INVALID);
    EXPECT_EQ(Calls(), 0u);
    // A refused request must not touch the command buffer either: no space was asked for and no
    // relocation was added, so the checks have to stay ahead of both.
    EXPECT_TRUE(client.main.ensures.empty() && client.main.relocs.empty());
}

TEST_F(BltOps, PaletteTranslationReadsTheSourceThenThePalette) {
    BltPaletteRequest p = {};
    p.Src = Surface(51, 64, 32, 0x100000);
    p.Palette = Surface(81, 256, 1, 0x200000);
    p.Dst = Surface(81, 64, 32, 0x300000);
    p.SrcRect = {0, 0, 64, 32};
    p.DstRect = {0, 0, 64, 32};
    ASSERT_EQ(dBltLibTalenTranslatePalette(context, &p), BLT_OK);
    const ExecRecord& e = Call(0);
    EXPECT_EQ(e.op.Kind, (uint32_t)BLT_KIND_PALETTE);
    ASSERT_EQ(e.sources.size(), 2u);
    EXPECT_EQ(e.sources[1].GpuAddress.Value(), 0x200000u);
    EXPECT_EQ(e.targets[0].GpuAddress.Value(), 0x300000u);
}

}  // namespace

namespace {

// The predicate state is kept in the context and outlives a request. The copy sets it to 1 on
// purpose; the palette request, which has no bit for it, must bring it back to 0, or its drawing
// would inherit the copy's predication.
TEST_F(BltOps, RequestsWithoutAPredicateBitDrawUnpredicated) {
    BltSurfaceDesc s = Surface(25, 8, 8);
    BltRect rect = {0, 0, 8, 8};
    BltCopyDesc copy = {};
    copy.Flags = BLT_COPY_PREDICATED;
    copy.Src = copy.Dst = s;
    copy.SrcRects = copy.DstRects = &rect;
    ASSERT_EQ(dBltLibCopy(context, &copy), BLT_OK);
    EXPECT_EQ(static_cast<BltContext*>(context)->Predicated, 1u);
    BltPaletteRequest p = {};
    p.Src = p.Dst = p.Palette = s;
    ASSERT_EQ(dBltLibTalenTranslatePalette(context, &p), BLT_OK);
    EXPECT_EQ(static_cast<BltContext*>(context)->Predicated, 0u);
}

}  // namespace

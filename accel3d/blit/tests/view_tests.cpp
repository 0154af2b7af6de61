// View caches, the resolves that run through them and the small shared routines.
#include <cstring>
#include <vector>
#include "blt_test_support.h"

namespace {

class BltViews : public BltOps {
protected:
    // createStatus is static and outlives a test, and the cache test leaves it at a failure, so it
    // is set back here for the next one.
    void SetUp() override {
        BltOps::SetUp();
        RecordingLayout::createStatus = BLT_OK;
    }
    BltSurfaceLayout& Layout() { return *static_cast<BltContext*>(context)->SurfaceLayout; }
    std::vector<uint32_t> Kinds() const {
        std::vector<uint32_t> k;
        for (const ExecRecord& e : device->calls) k.push_back(e.op.Kind);
        return k;
    }
    BltResolveRequest Filtered(uint32_t subMode) {
        BltResolveRequest r = {};
        r.Mode = 2;
        r.SubMode = subMode;
        r.Src = Surface(25, 64, 32, 0x100000);
        r.Src.SampleCount = 4;
        r.Src.Flags = BLT_DESC_COLOR_META;
        r.Dst = Surface(25, 64, 32, 0x200000);
        return r;
    }
};

TEST_F(BltViews, CachesReuseBuildAndEvictByLeastRecentUse) {
    const BltSurfaceDesc* v = nullptr;
    BltSurfaceDesc s = Surface(25, 8, 8);
    s.MetaAllocation = reinterpret_cast<void*>(0x77);
    s.MetaAddress.Set(0x5000);
    ASSERT_EQ(Layout().GetView(1, &s, &v), BLT_OK);
    EXPECT_EQ(v->Allocation, s.MetaAllocation) << "the library points view 1 at the metadata";
    EXPECT_EQ(v->GpuAddress.Value(), 0x5000u);
    ASSERT_EQ(Layout().GetView(1, &s, &v), BLT_OK);
    EXPECT_EQ(RecordingLayout::creates[1], 1u) << "a known size builds nothing";

    // Sixteen sizes fill the cache; the seventeenth replaces the least recently handed out.
    for (uint32_t i = 1; i < 16; ++i) {
        BltSurfaceDesc t = Surface(25, 8 + i, 8);
        ASSERT_EQ(Layout().GetView(1, &t, &v), BLT_OK);
    }
    // Handing out width 8 again makes width 9 the oldest entry. Without this call, width 100 would
    // push out width 8 and the checks below would fail.
    ASSERT_EQ(Layout().GetView(1, &s, &v), BLT_OK);  // the first size is fresh again
    BltSurfaceDesc t17 = Surface(25, 100, 8);
    ASSERT_EQ(Layout().GetView(1, &t17, &v), BLT_OK);
    EXPECT_EQ(RecordingLayout::creates[1], 17u);
    EXPECT_EQ(RecordingLayout::releases[1], 17u) << "each build releases the entry first";
    ASSERT_EQ(Layout().GetView(1, &s, &v), BLT_OK);
    EXPECT_EQ(RecordingLayout::creates[1], 17u) << "the first size survived";
    BltSurfaceDesc t1 = Surface(25, 9, 8);
    ASSERT_EQ(Layout().GetView(1, &t1, &v), BLT_OK);
    EXPECT_EQ(RecordingLayout::creates[1], 18u) << "the second size was the one evicted";

    // The mask view is rebuilt when only the sample count changed.
    s.SampleCount = 4;
    ASSERT_EQ(Layout().GetView(2, &s, &v), BLT_OK);
    ASSERT_EQ(Layout().GetView(2, &s, &v), BLT_OK);
    s.SampleCount = 8;
    ASSERT_EQ(Layout().GetView(2, &s, &v), BLT_OK);
    EXPECT_EQ(RecordingLayout::creates[2], 2u);

    // Null arguments and failing builds.
    EXPECT_EQ(Layout().GetView(1, nullptr, &v), BLT_FAILED);
    EXPECT_EQ(Layout().GetView(5, nullptr, nullptr), BLT_OUT_OF_MEMORY);
    // Width 300 has not been asked for yet, so a build is tried and fails. View 3 hands the status
    // on, while view 5 turns it into BLT_OUT_OF_MEMORY, as it did for the null arguments.
    RecordingLayout::createStatus = BLT_UNSUPPORTED;
    BltSurfaceDesc fresh = Surface(25, 300, 8);
    EXPECT_EQ(Layout().GetView(3, &fresh, &v), BLT_UNSUPPORTED);
    EXPECT_EQ(Layout().GetView(5, &fresh, &v), BLT_OUT_OF_MEMORY);
}

TEST_F(BltViews, FilteredResolveRunsItsPassesInOrder) {
    device->ExtendedFilterPath = 0;
    BltResolveRequest r = Filtered(3);
    ASSERT_EQ(dBltLibResolve(context, &r), BLT_OK);
    const std::vector<uint32_t> expect = {13, 2, 3, 1, 15, 16, 17, 18, 19};
    ASSERT_EQ(Kinds(), expect);
    EXPECT_EQ(Call(3).fill[0], 0u);
    EXPECT_EQ(Call(4).targets.size(), 2u);
    EXPECT_EQ(Call(5).targets.size(), 3u);
    EXPECT_TRUE(Call(6).targets.empty()) << "pass 17 has no colour target without the extended path";
    EXPECT_TRUE(SameRect(Call(6).dstRects[0], BltRect{1, 1, 63, 31}));
    EXPECT_NE(Call(7).op.FilterMoments[0], nullptr);
    EXPECT_EQ(Call(7).op.FilterMoments[1], nullptr) << "one sample set without op bit 25";
    EXPECT_EQ(Call(8).sources.size(), 2u);

    device->calls.clear();
    device->ExtendedFilterPath = 1;
    r = Filtered(4);
    ASSERT_EQ(dBltLibResolve(context, &r), BLT_OK);
    // Differs from the first list in three places: 3 becomes 21, 16 becomes 22 and 19 becomes 23.
    const std::vector<uint32_t> masked = {13, 2, 21, 1, 15, 22, 17, 18, 23};
    ASSERT_EQ(Kinds(), masked);
    EXPECT_TRUE(Call(1).hasDepth) << "the extended path expands against view 5";
    EXPECT_EQ(Call(6).targets.size(), 1u);
    EXPECT_EQ(Call(8).sources.size(), 4u) << "source, mask, view 8 and view 10";
}

TEST_F(BltViews, OutOfMemoryInAFilteredResolveReleasesEveryView) {
    BltResolveRequest r = Filtered(3);
    // Four default entries let the first four passes succeed, so the failure falls on the fifth,
    // when views have already been built.
    device->script = {ExecScript{}, ExecScript{}, ExecScript{}, ExecScript{}, ExecScript{BLT_OUT_OF_MEMORY}};
    EXPECT_EQ(dBltLibResolve(context, &r), BLT_OUT_OF_MEMORY);
    EXPECT_EQ(Calls(), 5u) << "the chain stops at the failing pass";
    for (const BltViewCache& c : Layout().Caches) EXPECT_EQ(c.Block, nullptr);
    EXPECT_GT(RecordingLayout::releases[6], 0u);

    // Another failure leaves the views in place.
    device->calls.clear();
    // The views were just released, so this run has to build them again before its first pass
    // fails. That they are still there afterwards shows that the release above belongs to running
    // out of memory and not to failure in general.
    device->script = {ExecScript{BLT_UNSUPPORTED}};
    EXPECT_EQ(dBltLibResolve(context, &r), BLT_UNSUPPORTED);
    EXPECT_NE(Layout().Caches[0].Block, nullptr);
}

TEST_F(BltViews, ResolvesThroughMetadataAndMask) {
    BltResolveRequest r = Filtered(0);
    r.Mode = 3;
    ASSERT_EQ(dBltLibResolve(context, &r), BLT_OK);
    const std::vector<uint32_t> expect = {13, 4, 4};
    ASSERT_EQ(Kinds(), expect);
    EXPECT_EQ(Call(1).op.ResolveMode, 2u);
    EXPECT_EQ(Call(1).op.SampleCount, 1u);
    EXPECT_EQ(Call(2).op.ResolveMode, 1u);
    EXPECT_EQ(Call(2).op.SampleCount, 4u);
    EXPECT_TRUE(Call(2).op.OpFlags & (1u << 6));

    device->calls.clear();
    r.Mode = 4;
    ASSERT_EQ(dBltLibResolve(context, &r), BLT_OK);
    ASSERT_EQ(Calls(), 1u);
    EXPECT_EQ(Call(0).op.Kind, 24u);
    EXPECT_EQ(Call(0).sources.size(), 2u);
}

TEST_F(BltViews, FilterFitAndTapsOfASampleSet) {
    static const BltPoint kSet[4] = {{4, 4}, {-4, -4}, {4, -4}, {-4, 4}};
    BltOpState op;
    vBltInitOpState(&op, static_cast<BltContext*>(context));
    op.SampleCount = 4;
    op.SampleWords[0] = (uint32_t)(uintptr_t)kSet;
    op.SampleCode = 3;  // h = 7
    float offsets[16], moments[4], inverse[4];
    // Sample positions are divided by the 16 passed in: 4 / 16 = 0.25. Each sample takes two
    // offsets, so four samples fill 0 to 7 and index 8 is the first zero. The set is symmetric, so
    // the products x * y cancel (16 + 16 - 16 - 16 = 0), and without cross terms the inverse is
    // just the reciprocal of each diagonal moment.
    ComputeFilterFit(op, 16.0f, 0, offsets, moments, inverse);
    EXPECT_FLOAT_EQ(offsets[0], 0.25f);
    EXPECT_FLOAT_EQ(offsets[3], -0.25f);
    EXPECT_EQ(offsets[8], 0.0f) << "zeros after the last sample";
    EXPECT_FLOAT_EQ(moments[0], 26.25f);
    EXPECT_FLOAT_EQ(moments[1], 0.0f);
    EXPECT_FLOAT_EQ(inverse[0], 1.0f / 26.25f);
    EXPECT_FLOAT_EQ(inverse[3], 1.0f / 26.25f);

    uint32_t taps[6][4] = {};
    // The result is the sample count of 4, although all six requested taps are filled, the last
    // two from neighbouring pixels.
    ASSERT_EQ(OrderFilterTaps(op, 6, 8.0f, &taps[0][0], 0), 4u);
    float w;
    std::memcpy(&w, &taps[1][3], 4);
    EXPECT_FLOAT_EQ(w, 16.0f) << "(8 - 4) x (8 - 4)";
    EXPECT_EQ(taps[2][2], 2u);
    // The fifth tap comes from the neighbour above, the sixth from the one below.
    EXPECT_EQ((int32_t)taps[4][0], 0);
    EXPECT_EQ((int32_t)taps[4][1], -1);
    EXPECT_EQ((int32_t)taps[5][1], 1);
    const uint32_t l = taps[4][2];
    // With 16 units to a pixel, y = 4 in the pixel above lies at 4 - 16 = -12, and y = -4 at -20.
    // Samples 0 and 3 both have y = 4 and are equally near, so either may be chosen.
    EXPECT_TRUE(l == 0 || l == 3) << "a sample in the lower half of the neighbour above lies nearest";
}

TEST_F(BltViews, FilterTapsWithoutSamplesStoreNothing) {
    static const BltPoint kSet[4] = {{4, 4}, {-4, -4}, {4, -4}, {-4, 4}};
    BltOpState op;
    vBltInitOpState(&op, static_cast<BltContext*>(context));
    op.SampleCount = 0;
    op.SampleWords[0] = (uint32_t)(uintptr_t)kSet;
    op.SampleCode = 3;
    uint32_t taps[4][4];
    // The pattern makes a write visible: with no samples the routine must return 0 and leave all
    // 16 words alone.
    std::memset(taps, 0xAB, sizeof(taps));
    EXPECT_EQ(OrderFilterTaps(op, 4, 8.0f, &taps[0][0], 0), 0u);
    for (const auto& tap : taps)
        for (uint32_t word : tap) EXPECT_EQ(word, 0xABABABABu);
}

TEST(BltViewRoutines, RotateRectAndPredicates) {
    // The sizes passed in are those of the area after the turn. One turn sends y 5 to 20 to x 100
    // - 20 = 80 to 100 - 5 = 95, and x becomes y unchanged. A turn count of 7 leaves the rectangle
    // as it is and is not reduced to 3.
    struct Case {
        uint32_t turns;
        BltRect out;
    } cases[] = {
        {0, {10, 5, 30, 20}}, {1, {80, 10, 95, 30}}, {2, {70, 30, 90, 45}}, {3, {5, 20, 20, 40}}, {7, {10, 5, 30, 20}},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(SameRect(RotateRect(c.turns, 100, 50, BltRect{10, 5, 30, 20}), c.out)) << c.turns;
    EXPECT_FLOAT_EQ(TexelStep(4, 2), 0.125f);
    // The weight is (4 - 1) * (4 - 3) = 3. In the next case 2 - 3 is negative, and the weight is
    // cut off at 0 instead of becoming -1 * 2 = -2.
    EXPECT_FLOAT_EQ(TentWeight(4, 4, BltPoint{-1, 3}), 3.0f);
    EXPECT_EQ(TentWeight(2, 2, BltPoint{3, 0}), 0.0f);
    BltOpState op = {};
    BltSurfaceDesc buffer = Surface(81, 64, 1);
    buffer.TileMode = 0;
    op.Targets = &buffer;
    op.TargetCount = 1;
    EXPECT_EQ(IsBufferPass(op), 1u);
    op.OpFlags = 1u << 8;
    op.Kind = 19;
    EXPECT_EQ(WantsSrgbRead(op, 1), 0u);
    EXPECT_EQ(WantsSrgbRead(op, 0), 1u);
}

}  // namespace

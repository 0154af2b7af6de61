// Batch processors on an engine with its pre-generated routines: rejection, winding culls, index scans,
// the routine selection, the portable processors against the routine-driven ones, and the strategy trials.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "eng/eng.h"
#include "il/il_buffer.h"
#include "il/il_tokens.h"
#include "il/il_translate.h"
#include "swvertex/swv_glue.h"
#include "swv_frame_rig.h"
#include "swv_il_programs.h"
#include "swv_test_support.h"
#include "swvertex/swv_create.h"
#include "swvertex/swv_fetch.h"
#include "swvertex/swv_output.h"
#include "swvertex/swv_register.h"
#include "swvertex/swv_run.h"

using namespace swvtest;

namespace {

// Reads or writes a field of the run record at byte offset off. The offset is in bytes, so lane l
// of a row of DWORDs sits at off + 4 * l, and the caller picks the type stored there.
template <typename T>
T& Word(BYTE* r, LONG off) {
  return *reinterpret_cast<T*>(r + off);
}
// Run requests carry pointers in DWORD words, so the address is cut to 32 bits. This works only
// where the test's data lies below 4 GB.
DWORD W(const void* p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

// The comparisons are strict, so a point exactly on a plane gets no bit. {-2, 0, .5, 1} gives 0x2
// and {0, 3, .5, 1} gives 0x80. There is no test for z above w.
DWORD CodeOf(const float* p) {
  return (p[0] < -p[3] ? 0x2 : 0) | (p[0] > p[3] ? 0x4 : 0) | (p[2] < 0 ? 0x20 : 0) |
         (std::fabs(p[1]) > p[3] ? 0x80 : 0);
}

// Stands in for a generated program: the position is stream 0's float4; clip codes by CodeOf (0x80 is a
// guard-band bit: clipped, never rejected); the position also to output 0 and the auxiliary area.
void __attribute__((fastcall)) PositionProgram(BYTE*, DWORD ulVertices, BYTE* r) {
  // Runs that bind no outputs leave their pointers as an earlier run advanced them.
  const bool bOutputs = (Word<DWORD>(r, SWV_BR_RUN_FLAGS) & (SWV_RUN_OUTPUTS | SWV_RUN_BIND_POSITION)) != 0;
  // All ones and zero are the neutral starts for AND and OR. The two rows are kept per lane, so a
  // caller must combine the four lanes to learn whether the batch shares a reject bit or has a
  // clip bit at all.
  for (DWORD l = 0; l < 4; ++l) {
    Word<DWORD>(r, SWV_BR_CLIP_AND + 4 * l) = ~0u;
    Word<DWORD>(r, SWV_BR_CLIP_OR + 4 * l) = 0;
  }
  // Vertices run in groups of four and the last group is always whole: a count of 5 takes two
  // passes and writes eight clip codes.
  for (DWORD v = 0; v < ulVertices; v += 4) {
    for (DWORD l = 0; l < 4; ++l) {
      // A 12-byte stride is the box test's corners: three floats, w = 1.
      const DWORD cjStride = Word<DWORD>(r, SWV_BR_IN_STRIDES);
      // With a 12-byte stride the copy below fills only x, y and z, so the 1 set here remains as
      // w.
      float p[4] = {0, 0, 0, 1};
      std::memcpy(p, Word<BYTE*>(r, 0) + l * cjStride, cjStride == 12 ? 12 : 16);
      const DWORD code = CodeOf(p);
      if (BYTE* o = Word<BYTE*>(r, SWV_BR_OUT_POINTERS); o && bOutputs)
        std::memcpy(o + l * Word<DWORD>(r, SWV_BR_OUT_STRIDES), p, 16);
      // An auxiliary stride of 0 means the run has no such area, and its pointer must not be
      // touched.
      if (Word<DWORD>(r, SWV_BR_AUX_STRIDE)) std::memcpy(Word<BYTE*>(r, SWV_BR_AUX) + 16 * l, p, 16);
      Word<DWORD*>(r, SWV_BR_CLIP_CODES)[l] = code;
      Word<DWORD>(r, SWV_BR_CLIP_AND + 4 * l) &= code;
      Word<DWORD>(r, SWV_BR_CLIP_OR + 4 * l) |= code;
    }
    // The four lanes above are addressed by the stream stride, but the step to the next group uses
    // the separate group stride. The run's setup has to keep the two in agreement.
    Word<BYTE*>(r, 0) += Word<DWORD>(r, SWV_BR_GROUP_STRIDES);
    if (bOutputs) Word<BYTE*>(r, SWV_BR_OUT_POINTERS) += 4 * Word<DWORD>(r, SWV_BR_OUT_STRIDES);
    // Four codes of one DWORD each make up the 16 bytes of a group.
    Word<BYTE*>(r, SWV_BR_CLIP_CODES) += 16;
    Word<BYTE*>(r, SWV_BR_AUX) += Word<DWORD>(r, SWV_BR_AUX_STRIDE);
  }
}

struct RangeCall {
  DWORD ulKind, cjFirst, ulCount;
};
// A plain callback has no access to the fixture, so the reported ranges are collected in a global.
// SetUp and Run empty it, which leaves the ranges of the latest run alone in it.
std::vector<RangeCall> g_ranges;
void RecordRange(void*, DWORD ulKind, DWORD cjFirst, DWORD ulCount) { g_ranges.push_back({ulKind, cjFirst, ulCount}); }

// Fixture for one engine at the CPU level of the test parameter. A test calls Make for the engine
// and its streams, Request to fill the run parameters, Run to execute them, and then reads Result,
// Written, out and g_ranges. Request must come after Make, because it writes into the engine and
// takes the last vertex from the input array.
class SwvBatch : public ::testing::TestWithParam<Level> {
 protected:
  void SetUp() override {
    ResetPool();
    g_ranges.clear();
    std::memcpy(p.aulLimits, kCreationLimits, sizeof kCreationLimits);
    p.ulCpuCaps = GetParam().caps;
    p.callbacks = Callbacks();
  }
  // The engine goes first, since its blocks would otherwise count as left over. The clock is put
  // back because StrategyClock reads a context that is gone once the engine is destroyed.
  void TearDown() override {
    if (engine) dSwvDestroy(engine);
    pfnSwvReadTimeStamp = savedClock;
    EXPECT_TRUE(pool().live.empty()) << pool().live.size() << " blocks left";
  }
  // An engine whose draw runs the position program over vertex positions given as float4s.
  void Make(const std::vector<std::array<float, 4>>& positions, DWORD programFlags = 0x1) {
    // A test may call Make more than once, and each call starts with a new engine. Bindings,
    // constants and recorded costs of the engine before it do not carry over.
    if (engine) dSwvDestroy(engine);
    ASSERT_EQ(dSwvCreate(&p), SWV_OK);
    engine = static_cast<SwvEngine*>(p.pEngineOut);
    c = &engine->execContext;
    c->ulOutputDirect = SWV_CTX_OUTPUT_DIRECT;
    c->clipper.pfnRange = RecordRange;
    // A single x86 return instruction serves as the fetch routine: the position program reads
    // stream 0 by itself and needs nothing fetched for it.
    const BYTE ret = 0xC3;
    const LONG fetch = lSwvAppendRoutineData(c, &ret, 1);
    ASSERT_GE(fetch, 0);
    compiled.pCode = reinterpret_cast<const BYTE*>(&PositionProgram);
    // The three variants share one program and one routine, so a draw gives the same positions
    // whichever of them the engine selects.
    for (SwvBoundVariant& b : bound) {
      b.pCompiled = &compiled;
      b.lRoutineOffset = fetch;
      b.acjStreamBytes[0] = 16;
    }
    program.flFlags = programFlags;
    draw.pProgram = &program;
    for (DWORD k = 0; k < 3; ++k) draw.apBound[k] = &bound[k];
    in.clear();
    for (const auto& q : positions) in.insert(in.end(), q.begin(), q.end());
    // The program writes whole groups of four, so the output is rounded up: 5 positions get room
    // for 8 vertices, plus 16 spare floats.
    out.assign(4 * ((positions.size() + 3) & ~size_t{3}) + 16, 0.0f);
    // The streams are bound by raw address, so both vectors must have their final size by now.
    // Growing one later would leave the engine with a stale pointer.
    Bind(0, in.data());
    Bind(1, out.data());
  }
  void Bind(DWORD kind, const void* base) {
    SwvBindRequest& r = engine->requests.bind;
    r.ulKind = kind;
    r.ulIndex = 0;
    r.binding = {};
    r.binding.ulBound = 1;
    r.binding.pbBase = static_cast<const BYTE*>(base);
    r.binding.cjStride = 16;
    ASSERT_EQ(dSwvSetStream(&r), SWV_OK);
  }
  // A draw of kind and flags over the indices; every vertex of the streams in its range.
  void Request(DWORD kind, DWORD flags, const std::vector<DWORD>& indices, DWORD isz, DWORD perPrim) {
    idx16.assign(indices.begin(), indices.end());
    idx32 = indices;
    // The fill value shows whether a run wrote any index at all. With twice the input size and 8
    // more words, even a draw given no indices has room for its output.
    outIdx.assign(2 * indices.size() + 8, 0xEEEEEEEE);
    SwvRunParams& r = engine->requests.run;
    // Word 0 is skipped and stays as the engine has it; the other words start from 0, so nothing
    // of an earlier request remains.
    std::memset(&r.aulWords[1], 0, sizeof r.aulWords - 4);
    r.aulWords[SWV_RP_DRAW_FLAGS] = flags;
    r.aulWords[SWV_RP_KIND] = kind;
    r.aulWords[SWV_RP_BINDING] = W(&draw);
    r.aulWords[5] = static_cast<DWORD>(indices.size() / perPrim);
    r.aulWords[SWV_RP_INDEX_SIZE] = isz;
    r.aulWords[SWV_RP_INDEX_DATA] = isz == 4 ? W(idx32.data()) : W(idx16.data());
    r.aulWords[10] = W(outIdx.data());
    // The last vertex is inclusive: six positions of four floats give 24 / 4 - 1 = 5.
    const DWORD last = static_cast<DWORD>(in.size() / 4 - 1);
    r.aulWords[SWV_RP_LAST_VERTEX] = last;
    r.aulWords[17] = last;
  }
  // Runs the request through the given processor, or the engine's table with null.
  DWORD Run(PFN_SwvBatch pfn = nullptr) {
    g_ranges.clear();
    if (!pfn) return dSwvRunProgram(&engine->requests.run);
    // A direct call bypasses dSwvRunProgram, so the request is copied by hand into the context,
    // which is where the processor finds its parameters.
    std::memcpy(c->aulRunParams, engine->requests.run.aulWords, sizeof(SwvRunParams));
    return pfn(c);
  }
  // The results lie in the context just behind the run parameters. The next run overwrites them,
  // so a test that compares two runs must save them in between.
  DWORD Result(DWORD k) const { return c->aulRunParams[SWV_RUN_PARAM_WORDS + k]; }
  std::vector<DWORD> Written(DWORD isz, DWORD n) const {
    std::vector<DWORD> v;
    for (DWORD k = 0; k < n; ++k)
      v.push_back(isz == 4 ? outIdx[k] : reinterpret_cast<const WORD*>(outIdx.data())[k]);
    return v;
  }

  SwvCreateParams p{};
  SwvEngine* engine = nullptr;
  SwvExecContext* c = nullptr;
  SwvCompiledVariant compiled{};
  SwvBoundVariant bound[3]{};
  SwvProgramRecord program{};
  SwvDrawRecord draw{};
  std::vector<float> in, out;
  std::vector<WORD> idx16;
  std::vector<DWORD> idx32, outIdx;
  PFN_SwvTimeStamp savedClock = pfnSwvReadTimeStamp;
};

using V4 = std::array<float, 4>;

TEST_P(SwvBatch, ABatchWhollyOutsideAPlaneEmitsNothing) {
  // Each x is below -w, so all four codes are 0x2 and their AND is not zero. That lets the whole
  // batch be rejected without looking at its triangles.
  Make({V4{-2, 0, .5f, 1}, V4{-3, .2f, .5f, 1}, V4{-2, .4f, .5f, 1}, V4{-5, 0, .5f, 1}});
  for (PFN_SwvBatch pfn : {PFN_SwvBatch{nullptr}, dSwvBatchTriListPortable}) {
    Request(0, 0x004 | 0x008, {0, 1, 2, 1, 2, 3}, 2, 3);
    ASSERT_EQ(Run(pfn), SWV_OK);
    EXPECT_EQ(Result(0), 0u);
    EXPECT_EQ(Result(1), 0u);
    EXPECT_TRUE(g_ranges.empty());
    EXPECT_EQ(outIdx[0], 0xEEEEEEEEu);
  }
}

// A triangle strip through the full table's converted entry keeps what the same draw given as a list keeps.
TEST_P(SwvBatch, AConvertedStripKeepsWhatItsListKeeps) {
  Make({V4{0, 0, .5f, 1}, V4{.5f, 0, .5f, 1}, V4{0, .5f, .5f, 1}, V4{.5f, .5f, .5f, 1}, V4{0, 1, .5f, 1},
        V4{.5f, 1, .5f, 1}});
  // 0xFFFF ends a strip, so these nine entries are two strips of four vertices with two triangles
  // each, the same four triangles that the list spells out.
  const std::vector<DWORD> strip = {0, 1, 2, 3, 0xFFFF, 2, 3, 4, 5};
  const std::vector<DWORD> list = {0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4, 5};
  for (DWORD flags : {0x005u, 0x007u}) {
    Request(0, flags, list, 2, 3);
    ASSERT_EQ(Run(dSwvBatchTriList), SWV_OK);
    const DWORD kept = Result(0);
    const std::vector<DWORD> fromList = Written(2, 3 * kept);
    Request(8, flags, strip, 2, 3);
    c->pBatchTable = &SwvBatchTableFull;
    std::memcpy(c->aulRunParams, engine->requests.run.aulWords, sizeof(SwvRunParams));
    // The converted entry takes the number of indices in word 6. Request had put 9 / 3 = 3 in word
    // 5 as if the strip were a list, so that count is cleared.
    c->aulRunParams[5] = 0;
    c->aulRunParams[6] = static_cast<DWORD>(strip.size());
    ASSERT_EQ(dSwvBatchConverted(c), SWV_OK);
    EXPECT_EQ(Result(0), kept) << std::hex << flags;
    EXPECT_EQ(Written(2, 3 * kept), fromList);
  }
}

TEST_P(SwvBatch, CullingDropsOrKeepsDegenerateTrianglesByTheDirectionFlag) {
  // 0-1-2 positive, 0-2-1 negative, 0-1-3 without area.
  Make({V4{0, 0, .5f, 1}, V4{.5f, 0, .5f, 1}, V4{0, .5f, .5f, 1}, V4{.25f, 0, .5f, 1}});
  struct Row {
    DWORD flags;
    std::vector<DWORD> kept;
  };
  // With 0x002 clear only negative areas are kept; with it set positive and zero areas are. So
  // 0-1-3 stays with 0-1-2 and never with 0-2-1. Bit 0x004 changes nothing here, as no vertex is
  // outside a plane.
  const Row rows[] = {{0x005, {0, 2, 1}}, {0x007, {0, 1, 2, 0, 1, 3}}, {0x001, {0, 2, 1}}, {0x003, {0, 1, 2, 0, 1, 3}}};
  for (const Row& r : rows)
    for (DWORD isz : {2u, 4u})
      for (PFN_SwvBatch pfn : {PFN_SwvBatch{nullptr}, dSwvBatchTriListPortable}) {
        SCOPED_TRACE(testing::Message() << std::hex << r.flags << " size " << isz << (pfn ? " portable" : ""));
        Request(0, r.flags, {0, 1, 2, 0, 2, 1, 0, 1, 3}, isz, 3);
        ASSERT_EQ(Run(pfn), SWV_OK);
        EXPECT_EQ(Result(0), r.kept.size() / 3);
        EXPECT_EQ(Written(isz, static_cast<DWORD>(r.kept.size())), r.kept);
        ASSERT_EQ(g_ranges.size(), 1u);
        EXPECT_EQ(g_ranges[0].ulCount, r.kept.size() / 3);
      }
}

TEST_P(SwvBatch, AnIndexedLineListScansTwoIndicesPerLine) {
  std::vector<V4> v;
  for (int k = 0; k < 10; ++k) v.push_back(V4{0.05f * k, 0, .5f, 1});
  Make(v);
  for (PFN_SwvBatch pfn : {PFN_SwvBatch{nullptr}, dSwvBatchLineListPortable}) {
    SCOPED_TRACE(pfn ? "portable" : "routines");
    // The fifth index is past the lines: a scan of three per line would take it as the last.
    Request(1, 0x040 | 0x004, {5, 6, 8, 7, 200}, 2, 2);
    engine->requests.run.aulWords[5] = 2;
    ASSERT_EQ(Run(pfn), SWV_OK);
    EXPECT_EQ(c->ulVertexCount, 4u);
    EXPECT_EQ(c->aulRunParams[SWV_RP_BASE_VERTEX], 5u);
    EXPECT_EQ(c->aulRunParams[SWV_RP_FIRST_VERTEX], 5u);
    EXPECT_EQ(c->aulRunParams[SWV_RP_LAST_VERTEX], 8u);
    EXPECT_EQ(Result(0), 2u);
    // Output indices count from the first vertex of the range: 5, 6, 8, 7 less 5 are 0, 1, 3, 2.
    EXPECT_EQ(Written(2, 4), (std::vector<DWORD>{0, 1, 3, 2}));
    // The run read input vertices 5-8.
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_FLOAT_EQ(out[12], 0.40f);
  }
}

TEST_P(SwvBatch, KeepOnlyWithoutCullOrRejectHasNoRoutineForClippedDraws) {
  // Vertex 1 has y = 3 and so the clip bit 0x80, which is enough to make this a clipped draw
  // although nothing is rejected.
  Make({V4{0, 0, .5f, 1}, V4{.5f, 3, .5f, 1}, V4{0, .5f, .5f, 1}});
  Request(0, 0x080, {0, 1, 2}, 2, 3);
  EXPECT_EQ(Run(), SWV_ERR_MISSING);
  // Nothing clipped: the indices are copied as they stand.
  Make({V4{0, 0, .5f, 1}, V4{.5f, .3f, .5f, 1}, V4{0, .5f, .5f, 1}});
  Request(0, 0x080, {0, 1, 2}, 2, 3);
  ASSERT_EQ(Run(), SWV_OK);
  EXPECT_EQ(Result(0), 1u);
}

TEST_P(SwvBatch, BadRequestsAnswerTwo) {
  Make({V4{0, 0, .5f, 1}, V4{.5f, 0, .5f, 1}, V4{0, .5f, .5f, 1}});
  Request(0, 0x004, {0, 1, 2}, 2, 3);
  // A first vertex above the last is an inverted range, which both the engine's entry and the
  // portable processor must refuse.
  engine->requests.run.aulWords[SWV_RP_FIRST_VERTEX] = 2;
  engine->requests.run.aulWords[SWV_RP_LAST_VERTEX] = 1;
  EXPECT_EQ(Run(), SWV_ERR_INVALID);
  EXPECT_EQ(Run(dSwvBatchTriListPortable), SWV_ERR_INVALID);
  // Request hands over the 16-bit list for any size other than 4, so the index size of 3 is the
  // only thing wrong with this draw.
  Request(0, 0x004, {0, 1, 2}, 3, 3);
  EXPECT_EQ(Run(), SWV_ERR_INVALID);
  Request(1, 0x004, {0, 1}, 2, 2);
  engine->requests.run.aulWords[SWV_RP_INDEX_DATA] = 0;
  EXPECT_EQ(Run(), SWV_ERR_INVALID);
}

// Twelve vertices: inside, outside single planes, clipped by the guard band, both windings.
std::vector<V4> Scene() {
  std::vector<V4> v;
  for (int k = 0; k < 12; ++k) {
    const float a = 0.9f * static_cast<float>(k);
    // The x radius cycles through 0.4, 0.7, 1.0 and 1.3, so only vertices 3, 7 and 11 can leave
    // the x planes: about -1.18, 1.30 and -1.16. Vertex 9 alone has a negative z, and y beyond 1
    // gives the guard-band bit.
    v.push_back(V4{std::cos(a) * (0.4f + 0.3f * static_cast<float>(k % 4)), std::sin(1.7f * a) * 1.2f,
                   k == 9 ? -0.5f : 0.5f, 1.0f});
  }
  return v;
}

TEST_P(SwvBatch, PortableAndRoutineProcessorsKeepTheSameIndices) {
  // The last triangle names vertex 40, past the scene's twelve, so the two processors have to
  // agree on an index out of range as well.
  const std::vector<DWORD> tris = {0, 1, 2, 2, 1, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 5, 9, 2, 6, 10, 40, 3, 7};
  const std::vector<DWORD> lines = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 9, 3, 7};
  Make(Scene());
  // 0x080 alone is absent, because the engine's table answers SWV_ERR_MISSING for it when a draw
  // is clipped.
  const DWORD triFlags[] = {0x004, 0x005, 0x007, 0x001, 0x000, 0x084, 0x085, 0x087, 0x081};
  for (DWORD flags : triFlags)
    for (DWORD isz : {2u, 4u}) {
      SCOPED_TRACE(testing::Message() << "triangles " << std::hex << flags << " size " << isz);
      Request(0, flags, tris, isz, 3);
      ASSERT_EQ(Run(dSwvBatchTriListPortable), SWV_OK);
      // The count and the indices are copied out here, since the second Request refills the index
      // output and the second run replaces the results.
      const DWORD n = Result(0);
      const std::vector<DWORD> portable = Written(isz, 3 * n);
      Request(0, flags, tris, isz, 3);
      ASSERT_EQ(Run(), SWV_OK);
      EXPECT_EQ(Result(0), n);
      EXPECT_EQ(Written(isz, 3 * n), portable);
    }
  for (DWORD flags : {0x004u, 0x000u, 0x084u})
    for (DWORD isz : {2u, 4u}) {
      SCOPED_TRACE(testing::Message() << "lines " << std::hex << flags << " size " << isz);
      Request(1, flags, lines, isz, 2);
      ASSERT_EQ(Run(dSwvBatchLineListPortable), SWV_OK);
      const DWORD n = Result(0);
      const std::vector<DWORD> portable = Written(isz, 2 * n);
      Request(1, flags, lines, isz, 2);
      ASSERT_EQ(Run(), SWV_OK);
      EXPECT_EQ(Result(0), n);
      EXPECT_EQ(Written(isz, 2 * n), portable);
    }
}

TEST_P(SwvBatch, PointListsDropClippedPointsAndCloseUpTheirVertices) {
  Make({V4{0, 0, .5f, 1}, V4{0, 3, .5f, 1}, V4{.1f, 0, .5f, 1}, V4{.2f, 0, .5f, 1}, V4{0, 0, -.5f, 1}});
  for (PFN_SwvBatch pfn : {PFN_SwvBatch{nullptr}, dSwvBatchPointListPortable}) {
    SCOPED_TRACE(pfn ? "portable" : "routines");
    // Points are drawn without an index list. The count derived from the empty list is 0, so the
    // next line sets it to 5 by hand.
    Request(2, 0x004, {}, 2, 1);
    engine->requests.run.aulWords[5] = 5;
    ASSERT_EQ(Run(pfn), SWV_OK);
    ASSERT_EQ(Result(0), 3u);
    // Vertex 1 is dropped for its y and vertex 4 for its z. The indices keep the input numbers 0,
    // 2, 3, while the output vertices move together: vertex 2 lands in slot 1 at out[4] and vertex
    // 3 in slot 2 at out[8].
    EXPECT_EQ(Written(2, 3), (std::vector<DWORD>{0, 2, 3}));
    ASSERT_EQ(g_ranges.size(), 1u);
    EXPECT_EQ(g_ranges[0].ulKind, 2u);
    EXPECT_EQ(g_ranges[0].ulCount, 3u);
    EXPECT_FLOAT_EQ(out[4], 0.1f);
    EXPECT_FLOAT_EQ(out[8], 0.2f);
  }
}

TEST_P(SwvBatch, AKeepOnlyDrawWhoseCachedBoxIsOutsideIsCulledWhole) {
  Make({V4{0, 0, .5f, 1}, V4{.5f, 0, .5f, 1}, V4{0, .5f, .5f, 1}});
  for (SwvBoundVariant& v : bound) v.acjStreamBytes[0] = 12;  // the position is read as three floats
  // The box lies wholly left of x = -w: its eight corners share the reject bit 0x2.
  const float box[6] = {-5, -0.5f, 0.2f, -3, 0.5f, 0.8f};
  // One bit is shifted in from the right for each box test, 1 for culled: 0x4 becomes 0x9, then a
  // box that is not culled makes it 0x12.
  DWORD history = 0x4;
  SwvStreamBinding& b = c->aInputs[0];
  const BYTE* base = b.pbBase;
  b.pfCachedBox = box;
  b.pulCullHistory = &history;
  draw.flFlags = 1;
  // The triangle itself lies inside all planes, so a kept count of 0 can only come from the box.
  Request(0, 0x080 | 0x004, {0, 1, 2}, 2, 3);
  c->ulVertexCount = 77;
  ASSERT_EQ(Run(), SWV_OK);
  EXPECT_EQ(Result(0), 0u);
  EXPECT_EQ(history, 0x9u);
  EXPECT_EQ(b.pbBase, base);
  EXPECT_EQ(b.cjStride, 16u);
  EXPECT_EQ(c->ulVertexCount, 77u) << "the corners' count is not left behind";
  // A box that the draw's vertices fall in: not culled, the history shifts in a 0.
  const float inside[6] = {-0.5f, -0.5f, 0.2f, 0.5f, 0.5f, 0.8f};
  b.pfCachedBox = inside;
  Request(0, 0x080 | 0x004, {0, 1, 2}, 2, 3);
  ASSERT_EQ(Run(), SWV_OK);
  EXPECT_EQ(Result(0), 1u);
  EXPECT_EQ(history, 0x12u);
  // A run that fails leaves the history alone and the binding restored (kept-index draws run the
  // position-only variant).
  bound[1].lRoutineOffset = -1;
  b.pfCachedBox = box;
  Request(0, 0x080 | 0x004, {0, 1, 2}, 2, 3);
  EXPECT_EQ(Run(), SWV_ERR_MISSING);
  EXPECT_EQ(history, 0x12u);
  EXPECT_EQ(b.pbBase, base);
}

// ---- a compiled program ----


TEST_P(SwvBatch, ProcessorsAgreeOnACompiledProgram) {
  Make(Scene());
  // The engine's own program and binding in place of the stand-in.
  std::vector<DWORD> tokens = TransformTokens();
  SwvProgramDesc& d = engine->requests.registration;
  d.pTokens = tokens.data();
  d.cjTokens = static_cast<DWORD>(4 * tokens.size());
  d.cjExtra = 0;
  d.flFlags = 0;
  ASSERT_EQ(dSwvRegisterProgram(&engine->compileState, &d), SWV_OK);
  SwvProgramRecord* record = d.pRecord;
  SwvElement element{1, 0, 0, 3};  // stream 0, offset 0, float4
  SwvElementList decl{0, nullptr, &element, 1};
  SwvDrawDesc bind{0, record, &decl, nullptr, 0, 1, nullptr};  // offsets as the stream has them
  ASSERT_EQ(dSwvCompileForDraw(&engine->compileState, &bind), SWV_OK);
  SwvDrawRecord* compiledDraw = bind.pDrawOut;
  // A matrix that scales x by 0.8 and moves it by 0.1: some positions cross a plane after it.
  const float m[4][4] = {{0.8f, 0, 0, 0.1f}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  SwvConstantWrite& w = engine->requests.constants;
  w.ulBank = 0;
  w.ulFirst = 0;
  w.ulCount = 4;
  w.pvData = m;
  ASSERT_EQ(dSwvWriteConstants(&w, c), SWV_OK);
  SwvOutputState os{};
  for (float& g : os.afGuardBand) g = 1.0f;
  os.ulOutputMode = 0;
  ASSERT_EQ(vSwvSetClipState(&os, c), SWV_OK);

  const std::vector<DWORD> tris = {0, 1, 2, 2, 1, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 5, 9, 2, 6, 10, 4, 3, 7};
  DWORD keptSomewhere = 0, droppedSomewhere = 0;
  for (DWORD flags : {0x004u, 0x005u, 0x007u, 0x085u})
    for (DWORD isz : {2u, 4u}) {
      SCOPED_TRACE(testing::Message() << std::hex << flags << " size " << isz);
      Request(0, flags, tris, isz, 3);
      engine->requests.run.aulWords[SWV_RP_BINDING] = W(compiledDraw);
      ASSERT_EQ(Run(dSwvBatchTriListPortable), SWV_OK);
      const DWORD n = Result(0);
      const std::vector<DWORD> portable = Written(isz, 3 * n);
      // The program really ran: output 0 holds the transformed x of vertex 1.
      EXPECT_FLOAT_EQ(out[4], 0.8f * in[4] + 0.1f);
      Request(0, flags, tris, isz, 3);
      engine->requests.run.aulWords[SWV_RP_BINDING] = W(compiledDraw);
      ASSERT_EQ(Run(), SWV_OK);
      EXPECT_EQ(Result(0), n);
      EXPECT_EQ(Written(isz, 3 * n), portable);
      keptSomewhere += n != 0;
      droppedSomewhere += n < tris.size() / 3;
    }
  // Two processors that both kept nothing, or both kept everything, would agree without proving
  // much. These counters demand at least one run of each kind.
  EXPECT_GT(keptSomewhere, 0u);
  EXPECT_GT(droppedSomewhere, 0u);
  // The draw binding was compiled from the program record, so it is released first, and both go
  // while the engine still exists.
  SwvDrawReleaseDesc rel{engine, compiledDraw};
  vSwvReleaseDrawBinding(&rel, &engine->compileState);
  SwvReleaseDesc rr{engine, record};
  EXPECT_EQ(vSwvReleaseProgram(&rr, &engine->compileState), SWV_OK);
}

// "dcl_position v0; m4x4 oPos, v0, c0" as the front end hands it over, translated to IL.
std::vector<DWORD> Vs11Transform() {
  const ULONG vs[] = {0xFFFE0101, 0x0000001F, 0x80000000, 0x900F0000, 0x00000014,
                      0xC00F0000, 0x90E40000, 0xA0E40000, 0x0000FFFF};
  IlTokenBuffer b{};
  // The checks here are EXPECT because a fatal assertion needs a function that returns void. The
  // caller tests for an empty token list instead.
  EXPECT_TRUE(bIlBufferInit(&b));
  IlVsOptions options{};
  const IlShaderCode code{sizeof vs, vs};
  EXPECT_EQ(dIlTranslateVertexShader(&code, &options, &b), 1u);
  // The tokens are copied out before the translator's buffer is freed, so the result does not
  // depend on it.
  std::vector<DWORD> t(b.pBegin, b.pBegin + b.cUsed);
  if (b.pBegin) EngFreeMem(b.pBegin);
  return t;
}

// The shader compiler rewrites the program through the bridge; the engine runs its records and draws
// what the engine's own build of the same program draws, and what the matrix gives.
TEST_P(SwvBatch, AProgramTheShaderCompilerRewroteDrawsAsTheEnginesOwnBuild) {
  const std::vector<DWORD> tokens = Vs11Transform();
  ASSERT_FALSE(tokens.empty());
  const float m[4][4] = {{0.8f, 0, 0.1f, 0.1f}, {0, 1, 0, -0.05f}, {0.2f, 0, 0.9f, 0}, {0, 0, 0, 1}};
  const std::vector<DWORD> tris = {0, 1, 2, 2, 1, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 5, 9, 2, 6, 10, 4, 3, 7};
  struct Drawn {
    std::vector<float> out;
    std::vector<DWORD> kept;
  };
  auto draw = [&](bool bBridge, Drawn* r) {
    // The bridge settings must be in the creation parameters before Make creates the engine. They
    // are never taken out again, so the run without the bridge has to come first.
    if (bBridge) {
      p.ulModeFlags |= SWV_MODE_BRIDGE;
      p.pfnCompilerCreate = pSwvCompilerCreate;
      p.pfnCompilerCompile = dSwvCompilerCompile;
      p.pfnCompilerDestroy = dSwvCompilerDestroy;
    }
    Make(Scene());
    if (bBridge) {
      ASSERT_NE(engine->codegen.hCompiler, nullptr);
    }
    SwvProgramDesc& d = engine->requests.registration;
    d = {};
    d.pEngine = engine;
    d.pTokens = const_cast<DWORD*>(tokens.data());
    d.cjTokens = static_cast<DWORD>(4 * tokens.size());
    ASSERT_EQ(dSwvRegisterProgram(&engine->compileState, &d), SWV_OK);
    SwvProgramRecord* record = d.pRecord;
    SwvElement element{1, 0, 0, 3};
    SwvElementList decl{0, nullptr, &element, 1};
    SwvDrawDesc bind{0, record, &decl, nullptr, 0, 1, nullptr};
    ASSERT_EQ(dSwvCompileForDraw(&engine->compileState, &bind), SWV_OK);
    SwvConstantWrite& w = engine->requests.constants;
    w.ulBank = 0;
    w.ulFirst = 0;
    w.ulCount = 4;
    w.pvData = m;
    ASSERT_EQ(dSwvWriteConstants(&w, c), SWV_OK);
    SwvOutputState os{};
    for (float& g : os.afGuardBand) g = 1.0f;
    ASSERT_EQ(vSwvSetClipState(&os, c), SWV_OK);
    Request(0, 0x004, tris, 2, 3);
    engine->requests.run.aulWords[SWV_RP_BINDING] = W(bind.pDrawOut);
    ASSERT_EQ(Run(), SWV_OK);
    // The next Make clears the output vector, so the vertices are saved for the comparison at the
    // end.
    r->out = out;
    r->kept = Written(2, 3 * Result(0));
    SwvDrawReleaseDesc rel{engine, bind.pDrawOut};
    vSwvReleaseDrawBinding(&rel, &engine->compileState);
    SwvReleaseDesc rr{engine, record};
    EXPECT_EQ(vSwvReleaseProgram(&rr, &engine->compileState), SWV_OK);
  };
  Drawn own, rewritten;
  // A fatal assertion inside the lambda leaves only the lambda. The wrapper passes the failure on
  // and stops the test before empty results are compared.
  ASSERT_NO_FATAL_FAILURE(draw(false, &own));
  ASSERT_NO_FATAL_FAILURE(draw(true, &rewritten));
  EXPECT_EQ(rewritten.kept, own.kept);
  EXPECT_FALSE(own.kept.empty());
  for (size_t v = 0; v < in.size() / 4; ++v)
    for (DWORD row = 0; row < 4; ++row) {
      const float* x = &in[4 * v];
      const float expected = m[row][0] * x[0] + m[row][1] * x[1] + m[row][2] * x[2] + m[row][3] * x[3];
      EXPECT_NEAR(own.out[4 * v + row], expected, 1e-5f) << v << " " << row;
      EXPECT_NEAR(rewritten.out[4 * v + row], expected, 1e-5f) << v << " " << row;
    }
}

// ---- strategy trials ----

ULONGLONG g_now = 0;
SwvExecContext* g_timed = nullptr;
std::vector<DWORD> g_measured;
constexpr DWORD kCostPerVertex[4] = {400, 300, 100, 200};  // by strategy: bit 0 single pass, bit 1 no split
constexpr DWORD kTrialVertices = 64;
// Replaces the time stamp reader during the trials. Each read notes the strategy in force and
// moves time on, so the measured cost follows from the table: two passes without a split add 100 *
// 64 / 2 = 3200 per read, and two such intervals over 64 vertices give 100.
ULONGLONG StrategyClock() {
  const bool bSingle = g_timed->ulRunFlags == 0x09;
  const DWORD code = (bSingle ? 1 : 0) | (g_timed->ulSplit ? 0 : 2);
  g_measured.push_back(code);
  // A two-pass draw is timed in two intervals.
  g_now += ULONGLONG{kCostPerVertex[code]} * kTrialVertices / (bSingle ? 1 : 2);
  return g_now;
}

TEST_P(SwvBatch, FourStrategiesAreTrialledThenTheCheapestServesTwentyFiveDraws) {
  WorkerSetEntry none{nullptr, -1, 0};
  p.pWorkerTable = &none;
  p.ulWorkerCount = 1;
  p.ulThreadParam = 16;  // vertices per part
  std::vector<V4> v;
  for (DWORD k = 0; k < kTrialVertices; ++k) v.push_back(V4{0.01f * static_cast<float>(k), 0, .5f, 1});
  Make(v, 0x7);
  ASSERT_EQ(c->ulCopies, 2u);
  // The clock reads the context through this pointer, so it must be set before the clock is
  // installed.
  g_timed = c;
  g_measured.clear();
  pfnSwvReadTimeStamp = StrategyClock;
  std::vector<DWORD> tris;
  // k runs from 0 to 60 in steps of 3, which gives 21 triangles. Vertex 63 is in none of them but
  // is still in the draw's range, so the run covers all 64 vertices that the costs are based on.
  for (DWORD k = 0; k + 2 < kTrialVertices; k += 3) tris.insert(tris.end(), {k, k + 1, k + 2});
  auto firstReads = [&] {
    std::vector<DWORD> s;
    // The clock is read twice for a single-pass draw and four times for a two-pass one. Stepping
    // by that number leaves one entry for each draw.
    for (size_t k = 0; k < g_measured.size(); k += (g_measured[k] & 1) ? 2 : 4) s.push_back(g_measured[k]);
    return s;
  };
  for (int d = 0; d < 4; ++d) {
    Request(0, 0x004, tris, 2, 3);
    ASSERT_EQ(Run(), SWV_OK);
    ASSERT_EQ(Result(0), tris.size() / 3);
  }
  EXPECT_EQ(firstReads(), (std::vector<DWORD>{0, 1, 2, 3}));
  for (DWORD k = 0; k < 4; ++k) EXPECT_EQ(draw.aulCost[k], kCostPerVertex[k]) << k;
  // Strategy 2, two passes without a split, has the lowest cost at 100 and is used for the next 25
  // draws.
  EXPECT_EQ(draw.ulBest, 2u);
  EXPECT_EQ(draw.ulCountdown, 25u);
  g_measured.clear();
  for (int d = 0; d < 25; ++d) {
    Request(0, 0x004, tris, 2, 3);
    ASSERT_EQ(Run(), SWV_OK);
    EXPECT_EQ(c->ulSplit, 0u);
    EXPECT_EQ(c->ulRunFlags, 0x05u) << "two passes";
  }
  // No clock read was recorded, so the draws served by the chosen strategy are not timed.
  EXPECT_TRUE(g_measured.empty());
  EXPECT_EQ(draw.ulCountdown, 0u);
  // With the countdown at 0 this draw starts a new round at strategy 0, and strategy 1 is the next
  // to be tried.
  Request(0, 0x004, tris, 2, 3);
  ASSERT_EQ(Run(), SWV_OK);
  EXPECT_EQ(firstReads(), (std::vector<DWORD>{0}));
  EXPECT_EQ(draw.ulTrial, 1u);
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvBatch, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace

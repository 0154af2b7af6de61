// The clipper over a hand-built context: polygons and runs reach the callbacks, and random triangles are
// checked against a double-precision clip of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "swvertex/swv_clipper.h"
#include "swvertex/swv_draw_binding.h"
#include "swvertex/swv_engine.h"
#include "swvertex/swv_exec_context.h"
#include "swvertex/swv_program.h"

namespace {

// Tests drive the clipper directly and record what it hands to its two callbacks. The fixture
// binds an array of vertices as outputs, computes the clip codes, fills in the run parameters and
// calls dSwvClipPrimitives. Primitives that need no clipping come back as ranges of the index
// list, clipped ones as polygons with their own vertex data. Tests compare these records with
// values worked out by hand or with a clip done in double.
struct RangeCall {
  DWORD kind, offset, count;
};
struct PolyCall {
  DWORD kind, count, stride, edges;
  std::vector<BYTE> data;
};
struct Calls {
  std::vector<RangeCall> ranges;
  std::vector<PolyCall> polys;
};
void OnRange(void* pv, DWORD kind, DWORD off, DWORD count) {
  static_cast<Calls*>(pv)->ranges.push_back({kind, off, count});
}
// The vertex bytes are copied, so Out can still read them once the run has returned, whatever
// becomes of the buffer behind data.
void OnPolygon(void* pv, const void* data, DWORD kind, DWORD count, DWORD stride, DWORD edges) {
  const BYTE* pb = static_cast<const BYTE*>(data);
  static_cast<Calls*>(pv)->polys.push_back({kind, count, stride, edges, std::vector<BYTE>(pb, pb + count * stride)});
}

struct Vtx {
  float x, y, z, w;
  DWORD colour;
  float attr[2];
};
// The offsets 16 and 20 given to Bind and the memcpy in Out rely on this packing: 16 bytes of
// position, 4 of colour, 8 of attributes, no padding.
static_assert(sizeof(Vtx) == 28);

// Output layout: position (binding 0) at 0, one packed colour (binding 3) at 16, attributes (binding 1) at 20.
class SwvClip : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = new SwvExecContext{};
    for (LONG& l : ctx->alRoutineOffsets) l = -1;
    program.flFlags = 0;
    draw.pProgram = &program;
    ctx->aulRunParams[SWV_RP_BINDING] = DWORD(reinterpret_cast<uintptr_t>(&draw));
    ctx->ulPositionOutput = 0;
    Bind(0, 0);
    Bind(3, 16);
    Bind(1, 20);
    SwvEmitter emitter{};
    emitter.ulIsaLevel = SWV_ISA_SSE | SWV_ISA_SSE2;
    ASSERT_EQ(dSwvClipInit(&ctx->clipper, &emitter), 0u);
    SetGuard(2.0f);
    ctx->clipper.pvUser = &calls;
    ctx->clipper.pfnRange = OnRange;
    ctx->clipper.pfnPolygon = OnPolygon;
  }
  void TearDown() override { delete ctx; }
  // SetUp calls this while verts is still empty, so the base address is provisional; Run sets it
  // again. Stride and offset stay as bound here.
  void Bind(DWORD o, DWORD off) {
    ctx->aOutputs[o].ulBound = 1;
    ctx->aOutputs[o].pbBase = reinterpret_cast<const BYTE*>(verts.data());
    ctx->aOutputs[o].cjStride = sizeof(Vtx);
    ctx->aOutputs[o].cjOffset = off;
  }
  // Fills twelve consecutive 32-bit words. A guard of 2 gives -0.5, 0.5, -0.5, 0.5, then 2 four
  // times, then the masks. Code reads this table, so a test that changes the guard must do so
  // before computing codes.
  void SetGuard(float g) {
    float* q = ctx->clipper.pfQ;
    const float v[8] = {-1 / g, 1 / g, -1 / g, 1 / g, g, g, g, g};
    std::memcpy(q, v, sizeof(v));
    const DWORD masks[4] = {0x80000000, 0, 0x80000000, 0};
    // Copied as raw bits: assigning 0x80000000 to a float would store 2147483648.0 instead of the
    // lone sign bit.
    std::memcpy(q + 8, masks, sizeof(masks));
  }
  // Codes as the program would write them: the outcode plus the near and user bits.
  DWORD Code(const Vtx& v) {
    SwvClipVertex n{};
    vSwvClipOutcode(ctx, &n, &v.x, ctx->clipper.pfQ);
    // The comparison is strict, so a vertex exactly on z = 0 counts as in front of the near plane.
    if (v.z < 0) n.ulCode |= SWV_CLIP_NEAR_BIT;
    return n.ulCode | ulSwvClipUserCodes(&v.x, &ctx->clipper);
  }
  // Runs the clipper over the vertices and 16-bit index list given.
  DWORD Run(DWORD kind, const std::vector<WORD>& list, DWORD kept, DWORD toClip, const std::vector<BYTE>* edges = nullptr) {
    // Tests fill verts after SetUp, which may move its storage, so the base addresses are
    // refreshed on each run.
    for (DWORD o : {0u, 1u, 3u}) ctx->aOutputs[o].pbBase = reinterpret_cast<const BYTE*>(verts.data());
    codes.clear();
    for (const Vtx& v : verts) codes.push_back(Code(v));
    // The list is kept in a member because the run parameters hold its address, not a copy.
    indices = list;
    ctx->ulVertexCount = DWORD(verts.size());
    ctx->aulRunParams[2] = kind;
    ctx->aulRunParams[8] = 2;
    ctx->aulRunParams[10] = DWORD(reinterpret_cast<uintptr_t>(indices.data()));
    ctx->aulRunParams[12] = edges ? DWORD(reinterpret_cast<uintptr_t>(edges->data())) : 0;
    // The two counts sit just past the ordinary run parameters. kept counts primitives, not
    // indices: twelve indices of kind 0 go with 4.
    ctx->aulRunParams[SWV_RUN_PARAM_WORDS] = kept;
    ctx->aulRunParams[SWV_RUN_PARAM_WORDS + 1] = toClip;
    return dSwvClipPrimitives(ctx, &ctx->clipper, codes.data());
  }
  // There is no bounds check: i must be below p.count and the stride at least sizeof(Vtx).
  static Vtx Out(const PolyCall& p, DWORD i) {
    Vtx v;
    std::memcpy(&v, p.data.data() + i * p.stride, sizeof(Vtx));
    return v;
  }
  void ExpectPoolEmpty() {
    const SwvClipper& c = ctx->clipper;
    EXPECT_EQ(c.pHead, nullptr);
    EXPECT_EQ(c.ulVertexCount, 0u);
    EXPECT_EQ(c.ulSlotMask, 0u);
    DWORD n = 0;
    // The bound on n ends the walk even if the free list has become a ring; n then stops at
    // SWV_CLIP_NODES + 1 and fails the check below, just as a lost node does by leaving n too
    // small.
    for (const SwvClipVertex* p = c.pFree; p && n <= SWV_CLIP_NODES; p = p->pNext) ++n;
    EXPECT_EQ(n, SWV_CLIP_NODES);
  }

  // Owned by the fixture. It stores addresses of draw, verts, indices and calls, so it must not be
  // used beyond the fixture's life.
  SwvExecContext* ctx = nullptr;
  SwvProgramRecord program{};
  SwvDrawRecord draw{};
  std::vector<Vtx> verts;
  std::vector<DWORD> codes;
  std::vector<WORD> indices;
  Calls calls;
};

TEST_F(SwvClip, SecondVertexBehindNearBecomesQuadrilateralWithItsEdgeBits) {
  verts = {{0, 0, 0.5f, 1, 0xFF000000, {0, 10}},   {0, 1, -1, 1, 0xFF0000FF, {3, 10}},
           {1, 0, 0.5f, 1, 0xFF000000, {6, 10}},   {0.1f, 0.1f, 0.5f, 1, 0, {0, 0}},
           {0.2f, 0.1f, 0.5f, 1, 0, {0, 0}},       {0.1f, 0.2f, 0.5f, 1, 0, {0, 0}}};
  // Edge byte bit k: the edge from vertex k to the next is an outline edge.
  struct Case {
    // V0-V1 survives as V0-A (bit 0), V1-V2 as B-V2 (bit 2) and V2-V0 keeps its edge as bit 3. A-B
    // lies along the near plane and is no outline, so bit 1 stays clear. Thus 0x5, bits 0 and 2,
    // becomes 0x9.
    BYTE edges;
    DWORD mask;  // over V0, A, B, V2
  } cases[] = {{0x2, 0x4}, {0x5, 0x9}, {0x7, 0xD}};
  for (const Case& cs : cases) {
    calls = {};
    // One byte per primitive. The neighbours hold 0x7, so in the first two cases taking the wrong
    // primitive's byte would show up in the mask.
    std::vector<BYTE> edges = {0x7, cs.edges, 0x7, 0x7};
    // Primitives: unclipped, the crossing one, two unclipped.
    ASSERT_EQ(Run(0, {3, 4, 5, 0, 1, 2, 3, 5, 4, 4, 3, 5}, 4, 1, &edges), 0u);
    ASSERT_EQ(calls.polys.size(), 1u);
    const PolyCall& p = calls.polys[0];
    EXPECT_EQ(p.count, 4u);
    EXPECT_EQ(p.edges, cs.mask) << int(cs.edges);
    EXPECT_EQ(p.stride, sizeof(Vtx));
    Vtx v0 = Out(p, 0), a = Out(p, 1), b = Out(p, 2), v2 = Out(p, 3);
    EXPECT_EQ(v0.x, 0.0f);
    EXPECT_EQ(v2.x, 1.0f);
    // A lies a third of the way from V0 to V1, B a third of the way from V2 to V1, both on z = 0.
    EXPECT_NEAR(a.y, 1.0f / 3, 1e-6);
    // z falls from 0.5 to -1, so the crossing is at t = 0.5 / 1.5 = 1/3.
    EXPECT_NEAR(a.z, 0.0f, 1e-6);
    EXPECT_NEAR(b.x, 2.0f / 3, 1e-6);
    EXPECT_NEAR(b.y, 1.0f / 3, 1e-6);
    EXPECT_NEAR(b.z, 0.0f, 1e-6);
    // Staged layout: position, the colour, then the attributes, interpolated with the position.
    EXPECT_NEAR(a.attr[0], 1.0f, 1e-5);
    // From V2 towards V1: 6 + (3 - 6) / 3 = 5.
    EXPECT_NEAR(b.attr[0], 5.0f, 1e-5);
    EXPECT_EQ(a.attr[1], 10.0f);
    EXPECT_EQ(a.colour, 0xFF000055u);  // 255 / 3 = 85, truncated
    ASSERT_EQ(calls.ranges.size(), 2u);
    EXPECT_EQ(calls.ranges[0].offset, 0u);
    EXPECT_EQ(calls.ranges[0].count, 1u);
    // Offsets are in bytes: the third primitive starts at index 6, and 6 * 2 = 12. The clipped
    // primitive splits the unclipped ones into two ranges.
    EXPECT_EQ(calls.ranges[1].offset, 12u);
    EXPECT_EQ(calls.ranges[1].count, 2u);
    ExpectPoolEmpty();
  }
}

TEST_F(SwvClip, GuardBandOnlyCrossingIsNotClipped) {
  // x = 1.5w is outside the viewport but inside a guard band of 2.
  verts = {{0, 0, 0.5f, 1, 0, {}}, {1.5f, 0, 0.5f, 1, 0, {}}, {0, 1.5f, 0.5f, 1, 0, {}}};
  ASSERT_EQ(Run(0, {0, 1, 2}, 1, 1), 0u);
  // The vertex has an outcode bit set but no clip bit, so the triangle must come out as a range
  // even though the run announces one primitive to clip.
  EXPECT_NE(codes[1] & 0x1E, 0u);
  EXPECT_EQ(codes[1] & SWV_CLIP_CLIP_MASK, 0u);
  EXPECT_TRUE(calls.polys.empty());
  ASSERT_EQ(calls.ranges.size(), 1u);
  EXPECT_EQ(calls.ranges[0].offset, 0u);
  EXPECT_EQ(calls.ranges[0].count, 1u);
}

TEST_F(SwvClip, LineAcrossFarKeepsItsInsideEnd) {
  verts = {{0, 0, 0.5f, 1, 0x10203040, {1, 2}}, {0, 0, 3, 1, 0x10203040, {6, 2}}};
  ASSERT_EQ(Run(1, {0, 1}, 1, 1), 0u);
  ASSERT_EQ(calls.polys.size(), 1u);
  const PolyCall& p = calls.polys[0];
  EXPECT_EQ(p.kind, 1u);
  ASSERT_EQ(p.count, 2u);
  Vtx in = Out(p, 0), n = Out(p, 1);
  EXPECT_EQ(in.z, 0.5f);
  EXPECT_NEAR(n.z, 1.0f, 1e-6);  // t = -0.5 / (-0.5 - 2) = 0.2
  // 1 + 0.2 * (6 - 1) = 2, with the same t as the position.
  EXPECT_NEAR(n.attr[0], 2.0f, 1e-5);
  EXPECT_EQ(n.colour, 0x10203040u);  // equal colours stay as they are
  EXPECT_TRUE(calls.ranges.empty());
  ExpectPoolEmpty();
}

TEST_F(SwvClip, RejectBitSharedAfterNearEmitsNothing) {
  // Only V1 lacks x > w before the near clip; both new vertices have it.
  verts = {{2, 0, 0.5f, 1, 0, {}}, {-5, 0, -4, 1, 0, {}}, {2, 0.5f, 0.5f, 1, 0, {}}};
  // The near crossings lie at t = 0.5 / 4.5 = 1/9, where x = 2 - 7/9, about 1.22, still above w =
  // 1. The remaining polygon is wholly off one side of the viewport, though inside the guard band
  // of 2.
  ASSERT_EQ(Run(0, {0, 1, 2}, 1, 1), 0u);
  // Shows that the original codes alone could not reject the triangle, so the rejection has to
  // come from testing again after the near clip.
  EXPECT_EQ(codes[0] & codes[1] & codes[2] & SWV_CLIP_REJECT_MASK, 0u);
  EXPECT_TRUE(calls.polys.empty());
  EXPECT_TRUE(calls.ranges.empty());
  ExpectPoolEmpty();
}

TEST_F(SwvClip, BadInputIsRefused) {
  verts = {{0, 0, 0.5f, 1, 0, {}}, {0, 0, -1, 1, 0, {}}, {1, 0, 0.5f, 1, 0, {}}};
  EXPECT_EQ(Run(4, {0, 1, 2}, 1, 1), SWV_ERR_INVALID);
  // Vertices larger than the areas hold.
  for (DWORD o : {0u, 1u, 3u}) ctx->aOutputs[o].cjStride = SWV_CLIP_MAX_STRIDE + 4;
  EXPECT_EQ(dSwvClipSetupOutput(ctx, &ctx->clipper), SWV_ERR_INVALID);
  // Run refreshes base addresses but not strides, so they must be restored before the next run.
  for (DWORD o : {0u, 1u, 3u}) ctx->aOutputs[o].cjStride = sizeof(Vtx);
  // An index past the run's vertices is dropped, its neighbours still drawn.
  calls = {};
  // The first triangle crosses near and becomes the polygon, the second names vertex 7 of 3, and
  // the third starts at byte 6 * 2 = 12. That one has no area, yet it is still passed on.
  ASSERT_EQ(Run(0, {0, 1, 2, 0, 7, 2, 0, 2, 0}, 3, 3), 0u);
  EXPECT_EQ(calls.polys.size(), 1u);
  ASSERT_EQ(calls.ranges.size(), 1u);
  EXPECT_EQ(calls.ranges[0].offset, 12u);
  EXPECT_EQ(calls.ranges[0].count, 1u);
}

TEST(SwvClipColour, ChannelsAreTruncatedAndEqualColoursKept) {
  struct Case {
    DWORD a, b;
    float t;
    DWORD expect;
  } cases[] = {{0, 0xFF, 0.5f, 0x7F},                     // 127.5 truncates
               {0x00FF0000, 0, 0.25f, 0x00BF0000},        // red, 191.25
               {0xFF000000, 0x00000000, 1.0f, 0},         // alpha to 0
               {0x80808080, 0x80808080, 0.7f, 0x80808080}};
  // The blend runs from a at t = 0 to b at t = 1, although b is passed first: red 0xFF towards 0
  // at 0.25 leaves 191.25, hence 0xBF.
  for (const Case& c : cases) EXPECT_EQ(ulSwvLerpColor(c.t, c.b, nullptr, c.a), c.expect) << std::hex << c.a;
}

// Sutherland-Hodgman in double against the same planes, inside where d >= 0.
using Poly = std::vector<std::array<double, 4>>;
// Each plane clips the polygon left by the one before: near, far, the four guard sides, then the
// user planes. Once nothing is left, the inner loop does not run and the result stays empty.
Poly ClipRef(Poly in, double g, const float (*planes)[4], DWORD nPlanes) {
  for (DWORD j = 0; j < 6 + nPlanes; ++j) {
    auto d = [&](const std::array<double, 4>& p) {
      switch (j) {
        case 0: return p[2];
        case 1: return p[3] - p[2];
        case 2: return g * p[3] + p[0];
        case 3: return g * p[3] - p[0];
        case 4: return g * p[3] + p[1];
        case 5: return g * p[3] - p[1];
        default: {
          const float* q = planes[j - 6];
          return p[0] * q[0] + p[1] * q[1] + p[2] * q[2] + p[3] * q[3];
        }
      }
    };
    Poly out;
    for (size_t i = 0; i < in.size(); ++i) {
      const auto& a = in[i];
      const auto& b = in[(i + 1) % in.size()];
      double da = d(a), db = d(b);
      if (da >= 0) out.push_back(a);
      // One distance is negative and the other is not, so da - db cannot be zero. A vertex exactly
      // on a plane may be emitted twice, which adds nothing to the area.
      if ((da >= 0) != (db >= 0)) {
        double t = da / (da - db);
        std::array<double, 4> n;
        for (int k = 0; k < 4; ++k) n[k] = a[k] + (b[k] - a[k]) * t;
        out.push_back(n);
      }
    }
    in = out;
  }
  return in;
}
// Shoelace formula on x/w and y/w. The absolute value drops the winding, and an empty polygon
// gives 0. Each w must be nonzero; the random test draws w from 0.5 upwards, and interpolation
// between such values stays there.
template <typename P>
double ProjectedArea(const P& poly) {
  double s = 0;
  for (size_t i = 0; i < poly.size(); ++i) {
    const auto& a = poly[i];
    const auto& b = poly[(i + 1) % poly.size()];
    s += (a[0] / a[3]) * (b[1] / b[3]) - (b[0] / b[3]) * (a[1] / a[3]);
  }
  return std::fabs(s) / 2;
}

TEST_F(SwvClip, RandomTrianglesMatchDoubleReference) {
  // A guard band equal to the viewport makes the near re-test's rejection agree with clipping.
  SetGuard(1.0f);
  // Must be set before Code is called, since the user bits are computed from the clipper's planes.
  // ClipRef gets the same two planes.
  ctx->clipper.ulUserPlanes = 2;
  const float planes[2][4] = {{1, 0.5f, 0, 0.3f}, {-0.25f, 1, 0.1f, 0.4f}};
  std::memcpy(ctx->clipper.aafUserPlanes, planes, sizeof(planes));
  std::mt19937 rng(64);
  std::uniform_real_distribution<float> uw(0.5f, 2.0f), uc(-3.0f, 3.0f), uz(-2.0f, 3.0f);
  int clipped = 0;
  for (int iter = 0; iter < 2000; ++iter) {
    verts.clear();
    for (int k = 0; k < 3; ++k) {
      float w = uw(rng);
      // Scaling by w makes the ranges apply after the divide: x/w and y/w within 3 of the centre,
      // z/w from -2 to 3, so both near and far get crossed.
      verts.push_back({uc(rng) * w, uc(rng) * w, uz(rng) * w, w, 0, {float(k), 0}});
    }
    DWORD c0 = Code(verts[0]), c1 = Code(verts[1]), c2 = Code(verts[2]);
    DWORD ulOr = c0 | c1 | c2;
    // Skips triangles that share a reject bit and those with no clip bit, leaving just the ones
    // that need real clipping.
    if ((c0 & c1 & c2 & SWV_CLIP_REJECT_MASK) || !(ulOr & SWV_CLIP_CLIP_MASK)) continue;
    ++clipped;
    calls = {};
    ASSERT_EQ(Run(0, {0, 1, 2}, 1, 1), 0u);
    Poly tri;
    for (const Vtx& v : verts) tri.push_back({v.x, v.y, v.z, v.w});
    Poly ref = ClipRef(tri, 1.0, planes, 2);
    double refArea = ref.size() >= 3 ? ProjectedArea(ref) : 0.0;
    // Emitting nothing is accepted only when the reference is empty or a sliver of negligible
    // area.
    if (calls.polys.empty()) {
      EXPECT_LT(refArea, 1e-4) << iter;
      continue;
    }
    ASSERT_EQ(calls.polys.size(), 1u);
    const PolyCall& p = calls.polys[0];
    // Cutting a convex polygon by one plane adds at most one vertex, so a triangle with two clip
    // bits set may end with up to five.
    DWORD crossed = __builtin_popcount(ulOr & SWV_CLIP_CLIP_MASK);
    EXPECT_LE(p.count, 3 + crossed) << iter;
    std::vector<std::array<double, 4>> got;
    for (DWORD i = 0; i < p.count; ++i) {
      Vtx v = Out(p, i);
      double x = v.x, y = v.y, z = v.z, w = v.w;
      auto inside = [&](double d, double scale) { return d >= -1e-5 * scale; };
      // Float rounding error grows with the coordinates, so the tolerance does too: a sum of 10
      // allows a distance of -0.0001.
      double s = std::fabs(x) + std::fabs(y) + std::fabs(z) + std::fabs(w);
      EXPECT_TRUE(inside(z, s) && inside(w - z, s) && inside(w + x, s) && inside(w - x, s) &&
                  inside(w + y, s) && inside(w - y, s))
          << iter << " vertex " << i;
      for (const auto& q : planes) EXPECT_TRUE(inside(x * q[0] + y * q[1] + z * q[2] + w * q[3], s)) << iter;
      got.push_back({x, y, z, w});
    }
    // Areas are compared rather than vertices, as the two clips may start at different corners or
    // repeat a point. The tolerance is absolute below an area of 1 and relative above it.
    EXPECT_NEAR(ProjectedArea(got), refArea, 1e-4 * std::max(refArea, 1.0)) << iter;
  }
  // Guards against a test that passes because nearly every triangle was skipped.
  EXPECT_GT(clipped, 500);
  ExpectPoolEmpty();
}

}  // namespace

// Pre-generated routines at both levels: the table, the level of the code by disassembly, and every
// routine against a portable model of what it must do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "swv_frame_rig.h"
#include "swv_test_support.h"
#include "swvertex/swv_batch.h"
#include "swvertex/swv_pregen.h"

using namespace swvtest;

namespace {

// Calls generated machine code straight out of the context's code buffer and checks the results
// against plain C++ written beside each test. The fixture builds the routines once per test, and a
// test looks one up by table index, fills a job structure or an array of pointer-sized slots, and
// passes its address as the single argument. Table indices encode the variant, so the tests decode
// them with division and bit tests to choose index width and model flags. Results come back
// through the job's fields and the buffers it points to, which are set up anew for each call.
constexpr DWORD kLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};
using Fn = void(__attribute__((fastcall)) *)(void* pvRecord);

class SwvPregen : public ::testing::TestWithParam<Level> {
 protected:
  // The order matters: the CPU level prepares the emitter and context, the compile context builds
  // on both, and the routines are generated last. ASSERT stops at the first step that fails.
  void SetUp() override {
    ResetPool();
    cb = Callbacks();
    ctx = new SwvExecContext{};
    ASSERT_EQ(dSwvInitCpuLevel(GetParam().caps, &e, &cb, 0, ctx), SWV_OK);
    ASSERT_EQ(dSwvInitCompileContext(nullptr, 0, ctx, kLimits, &cb, &e, nullptr), SWV_OK);
    ASSERT_EQ(dSwvPregenRoutines(ctx), SWV_OK);
  }
  // The pool is checked last, after the context's and the emitter's blocks have been given back,
  // so a block still live here is a leak.
  void TearDown() override {
    vSwvFreeExecContext(ctx);
    vSwvEmitterFree(&e);
    delete ctx;
    EXPECT_TRUE(pool().live.empty()) << pool().live.size() << " blocks left";
  }
  bool Sse2() const { return (GetParam().caps & SWV_CAP_SSE2) != 0; }
  // A negative offset marks an entry with no code and yields null. Callers here don't test for
  // null, so a test must skip entries its level lacks before calling them.
  Fn At(DWORD k) const {
    const LONG l = ctx->alRoutineOffsets[k];
    return l < 0 ? nullptr : reinterpret_cast<Fn>(ctx->routineCode.pbData + l);
  }
  SwvCallbacks cb{};
  SwvEmitter e{};
  SwvExecContext* ctx = nullptr;
};

TEST_P(SwvPregen, TableHoldsTheLevelsRoutinesAndTheSseLevelNoSse2Code) {
  for (DWORD k = 0; k < SWV_ROUTINE_COUNT; ++k) {
    // Entry 68 is empty at both levels. From 69 up, entry 78 is the one routine the SSE level also
    // has.
    const bool bSse2Only = k >= 69 && k != 78;
    const bool bPresent = k != 68 && (Sse2() || !bSse2Only);
    EXPECT_EQ(ctx->alRoutineOffsets[k] >= 0, bPresent) << "entry " << k;
  }
  // The pre-generated code holds the routines only.
  const std::vector<BYTE> bytes(ctx->routineCode.pbData, ctx->routineCode.pbData + ctx->routineCode.cjUsed);
  DWORD sse2 = 0;
  for (const std::string& line : Disassemble(bytes, false)) {
    EXPECT_EQ(line.find("(bad)"), std::string::npos);
    if (NeedsSse2(line)) ++sse2;
    if (!Sse2()) {
      EXPECT_FALSE(NeedsSse2(line)) << line;
    }
  }
  // Guards the check above: if NeedsSse2 recognised nothing, the SSE level would pass without
  // proving anything.
  if (Sse2()) {
    EXPECT_GT(sse2, 0u);
  }
}

// ---- triangles ----

struct TriModel {
  std::vector<DWORD> out;
  std::vector<BYTE> outBytes;
  std::vector<DWORD> codes;
  DWORD kept = 0, clipped = 0;
};

// The determinant of the three (x, y, w) rows, so no division by w is needed. With w = 1, the
// points (0,0), (1,0), (0,1) give d0 = 1 and d1 = d2 = 0, a positive area. The terms are summed in
// a fixed order because float rounding, and with it the sign of a near-zero area, depends on it.
float Area(const float* p0, const float* p1, const float* p2) {
  const float d0 = p0[3] * p1[0] * p2[1] - p0[1] * p1[0] * p2[3];
  const float d1 = p0[1] * p1[3] * p2[0] - p0[0] * p1[3] * p2[1];
  const float d2 = p0[0] * p1[1] * p2[3] - p0[3] * p1[1] * p2[0];
  return (d0 + d2) + d1;
}

struct TriFlags {
  bool cull, drop, keepOnly, mark;
};
// Indexed by entry % 11. Rows 0 to 2 only filter, rows 3 to 6 also count clipped triangles and
// mark vertices, and rows 7 to 10 count without marking.
constexpr TriFlags kTri[11] = {{1, 1, 1, 0}, {1, 0, 1, 0}, {0, 1, 1, 0}, {1, 1, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1},
                               {0, 0, 0, 1}, {1, 1, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}};

TriModel RunTriModel(const TriFlags& f, const std::vector<DWORD>& idx, const std::vector<DWORD>& codes,
                     const float* pos, const BYTE* bytes, DWORD rebase, DWORD last, DWORD cull) {
  TriModel m;
  m.codes = codes;
  for (size_t t = 0; t < idx.size() / 3; ++t) {
    DWORD v[3], c[3];
    for (int k = 0; k < 3; ++k) {
      // Rebase comes before the bound, so index 40 with rebase 1 becomes 41 and then 11 when last
      // is 11.
      v[k] = idx[3 * t + k] + rebase;
      if (v[k] > last) v[k] = last;
      // Codes are read from the model's own copy, which earlier triangles may have marked. Bit 0
      // lies outside both masks below, so a mark can't change a later decision.
      c[k] = m.codes[v[k]];
    }
    const DWORD a = c[0] & c[1] & c[2], o = c[0] | c[1] | c[2];
    // A triangle is dropped when all three vertices share a reject bit. Codes 0x2, 0x2 and 0x82
    // share 0x2 and go; 0x20, 0x40 and 0 share nothing and stay.
    if (f.drop && (a & 0x1F87E)) continue;
    if (f.cull && static_cast<DWORD>(std::signbit(Area(pos + 4 * v[0], pos + 4 * v[1], pos + 4 * v[2]))) == cull)
      continue;
    if (!f.keepOnly) {
      // One vertex with a clip bit is enough to count the triangle. Bits 0x2 and 0x10 can reject
      // but lie outside this mask, so they don't count.
      m.clipped += (o & 0x1FFE0) != 0;
      if (f.mark)
        for (DWORD k : v) m.codes[k] |= 1;
    }
    // Filter-only variants write indices in the caller's numbering, with the rebase taken off
    // again. A bounded index doesn't return to its input value: 40 with rebase 1 is written as 10.
    for (DWORD k : v) m.out.push_back(f.keepOnly ? k - rebase : k);
    if (bytes) m.outBytes.push_back(bytes[t]);
    ++m.kept;
  }
  return m;
}

// Twelve vertices; one index past the last; codes with reject and clip bits; both windings.
struct TriScene {
  std::vector<float> pos;
  std::vector<DWORD> codes, idx;
  std::vector<BYTE> bytes;
  TriScene() {
    for (DWORD v = 0; v < 12; ++v) {
      const float p[4] = {std::cos(0.7f * v) * (1 + v % 3), std::sin(1.3f * v) * 2, 0.1f * v, 1.0f + 0.25f * (v % 2)};
      pos.insert(pos.end(), p, p + 4);
    }
    codes = {0, 0, 0x2, 0x2, 0x20, 0x40, 0x2 | 0x80, 0, 0x800, 0x2, 0, 0x10};
    idx = {0, 1, 2, 2, 1, 0, 2, 3, 6, 4, 5, 7, 0, 40, 7, 8, 9, 10, 10, 9, 8, 11, 3, 1, 1, 7, 9};
    // A distinct byte per triangle shows whether the bytes are compacted in step with the kept
    // triangles.
    for (size_t t = 0; t < idx.size() / 3; ++t) bytes.push_back(static_cast<BYTE>(0x30 + t));
  }
};

TEST_P(SwvPregen, TriangleRoutinesMatchTheModelInEveryVariant) {
  const TriScene s;
  for (DWORD entry = 0; entry < 44; ++entry)
    for (DWORD rebase : {0u, 1u})
      for (DWORD cull : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "entry " << entry << " rebase " << rebase << " cull " << cull);
        // Entry 25, for example, is row 3 of kTri (25 % 11), 16-bit (25 / 11 = 2, even), with
        // primitive bytes.
        const bool b32 = (entry / 11) & 1, bBytes = entry >= 22;
        const TriFlags& f = kTri[entry % 11];
        const DWORD last = 11;
        const TriModel m = RunTriModel(f, s.idx, s.codes, s.pos.data(), bBytes ? s.bytes.data() : nullptr, rebase,
                                       last, cull);
        // The spare elements hold a fill pattern, so a write just past the last kept index shows
        // up even when all nine triangles are kept.
        std::vector<WORD> in16(s.idx.begin(), s.idx.end()), out16(s.idx.size() + 2, 0xEEEE);
        std::vector<DWORD> out32(s.idx.size() + 2, 0xEEEEEEEE), codes = s.codes;
        std::vector<BYTE> outBytes(s.bytes.size() + 1, 0xEE);
        alignas(16) SwvPrimJob job{};
        job.ulRebase = rebase;
        job.pvIndices = b32 ? static_cast<const void*>(s.idx.data()) : in16.data();
        job.pvOutIndices = b32 ? static_cast<void*>(out32.data()) : out16.data();
        job.pbPrimBytes = bBytes ? s.bytes.data() : nullptr;
        job.pbOutPrimBytes = bBytes ? outBytes.data() : nullptr;
        job.pulCodes = codes.data();
        job.pfPositions = s.pos.data();
        job.ulLast = last;
        job.ulCullDirection = cull;
        job.ulCount = static_cast<DWORD>(s.idx.size() / 3);
        At(entry)(&job);
        if (entry % 11 == 10) {
          EXPECT_EQ(m.kept, 9u) << "the plain variant keeps every triangle";
        }
        // Fatal on mismatch, since the comparisons below take their lengths from the model.
        ASSERT_EQ(job.ulKept, m.kept);
        EXPECT_EQ(job.ulClipped, m.clipped);
        for (DWORD k = 0; k < m.out.size(); ++k) ASSERT_EQ(b32 ? out32[k] : out16[k], m.out[k]) << k;
        EXPECT_EQ(b32 ? out32[m.out.size()] : out16[m.out.size()], b32 ? 0xEEEEEEEEu : 0xEEEEu);
        EXPECT_EQ(codes, m.codes);
        for (DWORD k = 0; k < m.outBytes.size(); ++k) EXPECT_EQ(outBytes[k], m.outBytes[k]);
        if (bBytes) {
          EXPECT_EQ(outBytes[m.outBytes.size()], 0xEE);
        }
      }
}

// The sign bit of the area decides, whatever the area is: inf x 0 gives the processor's default NaN, whose
// sign bit is set. (An area of exactly -0.0 cannot arise: its products would need opposite sign parities.)
TEST_P(SwvPregen, TheAreasSignBitDecidesTheCull) {
  const float inf = std::numeric_limits<float>::infinity();
  // The first product is inf x 0 x 1, which makes the whole sum NaN. A routine testing "area < 0"
  // would find that false and keep the triangle for cull direction 1; testing the sign bit drops
  // it.
  const float pos[12] = {1, 0, 0, inf, 0, 1, 0, 1, 1, 1, 0, 1};
  ASSERT_TRUE(std::isnan(Area(pos, pos + 4, pos + 8)));
  ASSERT_TRUE(std::signbit(Area(pos, pos + 4, pos + 8)));
  const WORD idx[3] = {0, 1, 2};
  for (DWORD cull : {0u, 1u}) {
    WORD out[4] = {};
    DWORD codes[3] = {};
    SwvPrimJob job{};
    job.pvIndices = idx;
    job.pvOutIndices = out;
    job.pulCodes = codes;
    job.pfPositions = pos;
    job.ulLast = 2;
    job.ulCullDirection = cull;
    job.ulCount = 1;
    At(8)(&job);  // cull, no drop, 16-bit
    EXPECT_EQ(job.ulKept, cull ? 0u : 1u);
  }
}

// ---- lines and points ----

TEST_P(SwvPregen, LineRoutinesMatchTheModelInEveryVariant) {
  const std::vector<DWORD> idx = {0, 1, 1, 2, 3, 4, 5, 30, 6, 7, 2, 2, 4, 3};
  const std::vector<DWORD> base = {0, 0x40, 0x40, 0x20, 0x2, 0x4, 0x8, 0x10000};
  for (DWORD entry = 0; entry < 16; ++entry)
    for (DWORD rebase : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "entry " << 44 + entry << " rebase " << rebase);
      // The four low bits of the entry are independent switches, so entry 9 is 32-bit with
      // dropping and neither counting nor marking.
      const bool b32 = entry & 8, bMark = entry & 4, bCount = entry & 2, bDrop = entry & 1;
      const DWORD last = 7;
      std::vector<DWORD> mCodes = base, mOut;
      DWORD mKept = 0, mClipped = 0;
      for (size_t l = 0; l < idx.size() / 2; ++l) {
        DWORD v[2];
        for (int k = 0; k < 2; ++k) v[k] = std::min(idx[2 * l + k] + rebase, last);
        const DWORD a = mCodes[v[0]] & mCodes[v[1]], o = mCodes[v[0]] | mCodes[v[1]];
        if (bDrop && (a & 0x1F87E)) continue;
        mClipped += bCount && (o & 0x1FFE0);
        if (bMark) mCodes[v[0]] |= 1, mCodes[v[1]] |= 1;
        // Unlike the filter-only triangle variants, lines are written with the rebase still
        // applied.
        mOut.push_back(v[0]);
        mOut.push_back(v[1]);
        ++mKept;
      }
      std::vector<WORD> in16(idx.begin(), idx.end()), out16(idx.size() + 2, 0);
      std::vector<DWORD> out32(idx.size() + 2, 0), codes = base;
      SwvPrimJob job{};
      job.ulRebase = rebase;
      job.pvIndices = b32 ? static_cast<const void*>(idx.data()) : in16.data();
      job.pvOutIndices = b32 ? static_cast<void*>(out32.data()) : out16.data();
      job.pulCodes = codes.data();
      job.ulLast = last;
      job.ulCount = static_cast<DWORD>(idx.size() / 2);
      At(44 + entry)(&job);
      ASSERT_EQ(job.ulKept, mKept);
      EXPECT_EQ(job.ulClipped, mClipped);
      for (DWORD k = 0; k < mOut.size(); ++k) ASSERT_EQ(b32 ? out32[k] : out16[k], mOut[k]) << k;
      EXPECT_EQ(codes, mCodes);
    }
}

TEST_P(SwvPregen, IndexedPointsWriteEachUnclippedVertexOnce) {
  const std::vector<DWORD> idx = {2, 0, 2, 5, 1, 2, 0, 90, 3};
  const std::vector<DWORD> base = {0, 0x20, 0, 0x2, 0, 0};
  for (DWORD k = 0; k < 8; ++k) {
    // Bit 0 turns dropping on, but it changes the expected result for point lists only; both
    // indexed variants must leave out vertices 1 and 3.
    const bool bList = k >= 4, b32 = k & 2;
    SCOPED_TRACE(k);
    std::vector<WORD> in16(idx.begin(), idx.end()), out16(16, 0xEEEE);
    std::vector<DWORD> out32(16, 0xEEEEEEEE), codes = base;
    SwvPointJob job{};
    job.pvIndices = bList ? nullptr : b32 ? static_cast<const void*>(idx.data()) : in16.data();
    job.pvOutIndices = b32 ? static_cast<void*>(out32.data()) : out16.data();
    job.pulCodes = codes.data();
    job.ulCount = bList ? 6 : static_cast<DWORD>(idx.size());
    // Starting at 10 shows that the routine adds to the count instead of setting it. The indices
    // themselves still go to the start of the output.
    job.ulResult = 10;
    job.ulLast = 5;
    At((bList ? 64 : 60) + (k & 3))(&job);
    // Indexed: 2, 0, 5 (90 bounded to 5 already written), 4 is never named; 1 and 3 are clipped.
    // Point lists drop by the clip mask: vertex 3's x bit alone keeps it.
    const std::vector<DWORD> expected = bList ? std::vector<DWORD>{0, 2, 3, 4, 5} : std::vector<DWORD>{2, 0, 5};
    const bool bDrop = k & 1;
    const std::vector<DWORD> want = (bList && !bDrop) ? std::vector<DWORD>{0, 1, 2, 3, 4, 5} : expected;
    EXPECT_EQ(job.ulResult, 10 + want.size());
    for (DWORD i = 0; i < want.size(); ++i) EXPECT_EQ(b32 ? out32[i] : out16[i], want[i]) << i;
    for (DWORD v : want) EXPECT_EQ(codes[v] & 1, 1u) << v;
    // A dropped vertex must stay unmarked. The point list without dropping is left out because it
    // writes vertex 1 too.
    if (!bList || bDrop) {
      EXPECT_EQ(codes[1] & 1, 0u);
    }
  }
}

// ---- SSE2 routines against the portable forms ----

TEST_P(SwvPregen, IndexRangeScanComparesUnsigned) {
  if (!Sse2()) GTEST_SKIP() << "SSE2 only";
  // In the nine-element list the minimum comes last, beyond a full group of four dwords or eight
  // words, so a skipped remainder is caught. Signed comparison would take 0x80000000 as the
  // minimum of the fourth list, where 5 is right.
  const std::vector<std::vector<DWORD>> lists = {
      {7}, {}, {3, 9, 1, 4, 8, 2, 6, 5, 0}, {0x80000000u, 5, 0xFFFFFFFEu}, {9, 9, 9, 9}, {1, 2, 3, 4, 5, 0x7FFFFFFF}};
  for (const auto& l : lists)
    for (DWORD size : {2u, 4u}) {
      SCOPED_TRACE(testing::Message() << l.size() << " indices of " << size << " bytes");
      std::vector<WORD> l16;
      for (DWORD v : l) l16.push_back(static_cast<WORD>(v));
      // An empty list must return these starting values, 0xFFFFFFFF and 0, for 16-bit indices as
      // well.
      DWORD mn = 0xFFFFFFFF, mx = 0;
      for (DWORD v : l) {
        const DWORD w = size == 2 ? (v & 0xFFFF) : v;
        mn = std::min(mn, w);
        mx = std::max(mx, w);
      }
      // Neither starting value is what an empty list should give, so a routine that returns
      // without writing fails.
      DWORD gotMin = 1, gotMax = 1;
      SwvScanJob job{&gotMin, &gotMax, size == 2 ? static_cast<const void*>(l16.data()) : l.data(),
                     static_cast<DWORD>(l.size())};
      At(size == 2 ? SWV_ROUTINE_SCAN16 : SWV_ROUTINE_SCAN32)(&job);
      EXPECT_EQ(gotMin, mn);
      EXPECT_EQ(gotMax, mx);
    }
}

const float kNan = std::numeric_limits<float>::quiet_NaN();
// Positions with signed zeros, NaN and both sides of every plane.
const float kPositions[][4] = {{0.5f, -0.25f, 0.5f, 1.0f}, {-3.0f, 2.5f, -0.5f, 1.0f}, {2.0f, -4.0f, 1.5f, 1.0f},
                               {-0.0f, 0.0f, -0.0f, 0.0f}, {0.0f, -0.0f, 0.0f, -0.0f}, {kNan, 0.5f, 0.5f, 1.0f},
                               {0.25f, kNan, kNan, 1.0f},  {1.0f, 1.0f, 1.0f, kNan},  {-1.5f, 1.5f, 2.0f, 1.5f}};

// With tol 0 the values must be equal, including the sign of zero, though any NaN matches any NaN.
// A positive tol forgives a zero's sign and scales with b: 1e-6 at b = 3 allows 4e-6.
bool SameFloat(float a, float b, float tol) {
  if (a == b && std::signbit(a) == std::signbit(b)) return true;
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (a == 0 && b == 0) return std::signbit(a) == std::signbit(b) || tol > 0;
  return std::fabs(a - b) <= tol * (1 + std::fabs(b));
}

TEST_P(SwvPregen, ClipperRoutinesMatchThePortableForms) {
  if (!Sse2()) GTEST_SKIP() << "SSE2 only";
  // The second four values are the plane factors, and the first four their reciprocals, negated in
  // lanes 0 and 2. The last four are sign masks for those same lanes, copied in as bits.
  alignas(16) float q[12] = {-1.0f / 1.5f, 1.0f / 2.0f, -1.0f / 1.25f, 1.0f / 3.0f, 1.5f, 2.0f, 1.25f, 3.0f};
  const DWORD masks[4] = {0x80000000u, 0, 0x80000000u, 0};
  std::memcpy(q + 8, masks, sizeof masks);
  for (const auto& a : kPositions)
    for (const auto& b : kPositions) {
      for (DWORD j = 0; j < 6; ++j) {
        float t = 7.0f;
        const void* rec[4] = {a, b, q + 4, &t};
        // The six routines sit in the table in the order of the portable array, so j must select
        // the same plane in both.
        At(SWV_ROUTINE_CLIP_NEAR + j)(rec);
        const float want = SwvClipDistancePortable[j](a, b, q + 4);
        EXPECT_TRUE(SameFloat(t, want, 0)) << "plane " << j << ": " << t << " against " << want;
      }
      alignas(16) float got[4], want[4];
      for (float t : {0.0f, 0.375f, 1.0f}) {
        // The factor travels by value in a pointer-sized slot, so its bits are copied, not
        // converted: 0.375 is passed as 0x3EC00000.
        DWORD tw;
        std::memcpy(&tw, &t, 4);
        const void* rec[4] = {got, a, b, reinterpret_cast<const void*>(static_cast<uintptr_t>(tw))};
        At(SWV_ROUTINE_LERP_POSITION)(rec);
        vSwvClipLerp(ctx, want, a, b, t);
        for (int k = 0; k < 4; ++k) EXPECT_TRUE(SameFloat(got[k], want[k], 1e-6f)) << got[k] << " " << want[k];
      }
    }
  for (const auto& p : kPositions) {
    DWORD code = 0x1;
    const void* rec[3] = {&code, p, q};
    At(SWV_ROUTINE_OUTCODE)(rec);
    SwvClipVertex n{};
    n.ulCode = 0x1;
    vSwvClipOutcode(ctx, &n, p, q);
    // The routine's greater-than tests hold for NaN operands, the portable form's do not.
    if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]) || std::isnan(p[3])) {
      // For NaN the routine must set every bit the portable form sets, and at least one more.
      EXPECT_EQ(code & n.ulCode, n.ulCode);
      EXPECT_NE(code, n.ulCode);
    } else {
      EXPECT_EQ(code, n.ulCode) << p[0] << " " << p[1] << " " << p[2] << " " << p[3];
    }
    EXPECT_EQ(code & 0x20, 0u);
  }
  // The packed colour per channel within one step of the portable form.
  const DWORD colours[] = {0x00000000u, 0xFFFFFFFFu, 0x80FF0010u, 0x12345678u, 0xFF00FF00u};
  for (DWORD ca : colours)
    for (DWORD cb : colours)
      for (float t : {0.0f, 0.25f, 0.5f, 0.999f}) {
        // A 15-bit fraction: 0.25 becomes 8192, and 0.999 truncates to 32735.
        const DWORD f = static_cast<DWORD>(t * 32768.0f);
        DWORD got = 0;
        const void* rec[4] = {reinterpret_cast<const void*>(static_cast<uintptr_t>(ca)),
                              reinterpret_cast<const void*>(static_cast<uintptr_t>(cb)),
                              reinterpret_cast<const void*>(static_cast<uintptr_t>(f)), &got};
        At(SWV_ROUTINE_LERP_COLOR)(rec);
        for (int s = 0; s < 32; s += 8) {
          const int ga = (ca >> s) & 0xFF, gb = (cb >> s) & 0xFF, g = (got >> s) & 0xFF;
          // Computed from the truncated f, so that loss isn't charged to the routine. Going from
          // 128 to 18 at f = 8192 gives 100.5, and 100 or 101 passes.
          const double want = ga + (gb - ga) * (f / 32768.0);
          EXPECT_LE(std::fabs(g - want), 1.0) << std::hex << ca << " " << cb << " t " << t;
        }
      }
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvPregen, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace

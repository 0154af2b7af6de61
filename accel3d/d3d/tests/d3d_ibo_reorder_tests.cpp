// Index reordering for the vertex cache: the FIFO simulation and the reorder on fixed and random
// meshes (same triangles, same corner order), and the draw hook on caller-memory index buffers:
// eligibility, the copy's reservations, pacing, the switch to the copy after the last chunk, and
// the ways a buffer is given up. The draw table records which index buffer each draw read.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <vector>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/d3d_calls.h"
#include "d3d_fixture.h"
#include "ddi/ddraw_surface.h"
#include "eng/eng_test.h"
#include "ibo_reorder.h"
#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"

namespace d3dtest {
namespace {

using Mesh = std::vector<WORD>;

ULONG Misses(const Mesh& m, ULONG bound) {
  std::vector<ULONG> presence(bound, 0);
  return ulVcacheSimulate(reinterpret_cast<const BYTE*>(m.data()), IBO_FIFO_SIZE, FALSE, bound,
                          static_cast<ULONG>(m.size() / 3), presence.data());
}

Mesh Reorder(const Mesh& m, ULONG bound, ULONG fifo = IBO_FIFO_SIZE, std::vector<ULONG>* workOut = nullptr) {
  const ULONG n = static_cast<ULONG>(m.size() / 3);
  std::vector<ULONG> work(7 * n + bound + 1, 0);
  Mesh out(m.size(), 0xEEEE);
  vVcacheReorder(fifo, reinterpret_cast<const BYTE*>(m.data()), reinterpret_cast<BYTE*>(out.data()), n, work.data(), FALSE);
  if (workOut) *workOut = work;
  return out;
}

// Each triangle as its three corners in order, sorted: equal lists hold the same triangles.
std::vector<std::array<WORD, 3>> Triangles(const Mesh& m) {
  std::vector<std::array<WORD, 3>> t;
  for (size_t i = 0; i + 2 < m.size(); i += 3) t.push_back({m[i], m[i + 1], m[i + 2]});
  std::sort(t.begin(), t.end());
  return t;
}

// w x h quads of two triangles each, row by row.
Mesh Grid(ULONG w, ULONG h) {
  Mesh m;
  for (ULONG y = 0; y < h; ++y) {
    for (ULONG x = 0; x < w; ++x) {
      const WORD a = static_cast<WORD>(y * (w + 1) + x), b = a + 1, c = static_cast<WORD>(a + w + 1), d = c + 1;
      m.insert(m.end(), {a, b, c, b, d, c});
    }
  }
  return m;
}

Mesh Shuffled(Mesh m, unsigned seed) {
  std::vector<std::array<WORD, 3>> t;
  for (size_t i = 0; i < m.size(); i += 3) t.push_back({m[i], m[i + 1], m[i + 2]});
  std::mt19937 rng(seed);
  std::shuffle(t.begin(), t.end(), rng);
  Mesh out;
  for (const auto& tri : t) out.insert(out.end(), tri.begin(), tri.end());
  return out;
}

Mesh Random(ULONG triangles, ULONG vertices, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<ULONG> pick(0, vertices - 1);
  Mesh m;
  for (ULONG i = 0; i < 3 * triangles; ++i) m.push_back(static_cast<WORD>(pick(rng)));
  return m;
}

TEST(VcacheSimulateTest, CountsFifoMissesAndRefusesIndicesPastTheBound) {
  struct Row {
    Mesh mesh;
    ULONG bound;
    ULONG misses;
  } rows[] = {
      {{0, 1, 2}, 3, 3},
      {{0, 1, 2, 2, 1, 3}, 4, 4},                  // one new vertex
      {{0, 1, 2, 0, 1, 2}, 3, 3},                  // all present
      {{0, 1, 5, 0, 1, 2}, 5, 0},                  // the first triangle passes the bound
      {{0, 1, 2, 3, 4, 65535}, 5, 0},              // a later index does too
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 1, 2}, 15, 18},  // 13 and 14 replace 0 and 1, 0 then replaces 2
  };
  for (const Row& r : rows) EXPECT_EQ(Misses(r.mesh, r.bound), r.misses);
  // 32-bit indices read whole words.
  const std::vector<ULONG> wide = {0x10000, 1, 2};
  std::vector<ULONG> presence(0x10001, 0);
  EXPECT_EQ(ulVcacheSimulate(reinterpret_cast<const BYTE*>(wide.data()), 13, TRUE, 0x10001, 1, presence.data()), 3u);
  EXPECT_EQ(ulVcacheSimulate(reinterpret_cast<const BYTE*>(wide.data()), 13, TRUE, 0x10000, 1, presence.data()), 0u);
}

TEST(VcacheReorderTest, RandomMeshesKeepTheirTrianglesAndCornerOrder) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const ULONG triangles = 1 + rng() % 300, vertices = 3 + rng() % 200;
    Mesh m = seed % 2 ? Random(triangles, vertices, seed) : Shuffled(Grid(1 + rng() % 12, 1 + rng() % 12), seed);
    const ULONG bound = *std::max_element(m.begin(), m.end()) + 1;
    std::vector<ULONG> work;
    Mesh out = Reorder(m, bound, IBO_FIFO_SIZE, &work);
    ASSERT_EQ(Triangles(out), Triangles(m)) << "seed " << seed;
    EXPECT_TRUE(std::all_of(work.begin(), work.end(), [](ULONG w) { return w == 0; })) << "seed " << seed;
  }
}

TEST(VcacheReorderTest, DegenerateTrianglesAreWrittenOnce) {
  const Mesh m = {0, 0, 1, 1, 2, 3, 4, 4, 4, 2, 1, 0};
  const Mesh out = Reorder(m, 5);
  EXPECT_EQ(Triangles(out), Triangles(m));
}

TEST(VcacheReorderTest, FlipPivotsComeEveryThirdRunWithThirteenEntries) {
  // The walk over a 6 x 3 grid, worked out apart from this code: with S = 13 the flip pivots make it
  // part from the walk of S = 7 (no flips) at the 18th triangle.
  const Mesh golden13 = {0,  1,  7,  1,  2,  8,  1,  8,  7,  7,  8,  14, 8,  9,  15, 8,  15, 14, 2,  9,  8,  2,  3,  9,
                         9,  10, 16, 9,  16, 15, 3,  10, 9,  15, 16, 22, 15, 22, 21, 14, 15, 21, 16, 23, 22, 16, 17, 23,
                         10, 17, 16, 17, 24, 23, 17, 18, 24, 11, 18, 17, 10, 11, 17, 4,  11, 10, 3,  4,  10, 4,  5,  11,
                         11, 12, 18, 5,  12, 11, 18, 19, 25, 18, 25, 24, 12, 19, 18, 12, 13, 19, 6,  13, 12, 5,  6,  12,
                         13, 20, 19, 19, 20, 26, 19, 26, 25, 20, 27, 26};
  const Mesh grid = Grid(6, 3);
  EXPECT_EQ(Reorder(grid, 28, 13), golden13);
  EXPECT_NE(Reorder(grid, 28, 7), golden13);
  // The FIFO size only sets the flip period, S / 2 - 3: 12 and 13 give 3, 15 gives 4, and 7 none.
  const Mesh m = Shuffled(Grid(16, 16), 7);
  const Mesh three = Reorder(m, 289, 13);
  EXPECT_EQ(Reorder(m, 289, 12), three);
  EXPECT_NE(Reorder(m, 289, 15), three);
  EXPECT_NE(Reorder(m, 289, 7), three);
  EXPECT_EQ(Triangles(three), Triangles(m));
}

TEST(VcacheReorderTest, MissesPerTriangleBeforeAndAfter) {
  struct Row {
    const char* name;
    Mesh mesh;
    ULONG vertices;
  } rows[] = {
      {"grid 32 x 32", Grid(32, 32), 33 * 33},
      {"shuffled grid 32 x 32", Shuffled(Grid(32, 32), 3), 33 * 33},
  };
  for (const Row& r : rows) {
    const double t = static_cast<double>(r.mesh.size() / 3);
    const double before = Misses(r.mesh, r.vertices) / t;
    const double after = Misses(Reorder(r.mesh, r.vertices), r.vertices) / t;
    const double bound = r.vertices / t;
    std::printf("[ measure ] %-22s misses per triangle: before %.3f, after %.3f (bound %.3f, worst 3)\n", r.name, before,
                after, bound);
    EXPECT_GE(after, bound);
    EXPECT_LE(after, 3.0);
  }
  // A shuffled mesh gains most of its order back.
  const Mesh shuffled = Shuffled(Grid(32, 32), 3);
  EXPECT_LT(Misses(Reorder(shuffled, 33 * 33), 33 * 33) * 2, Misses(shuffled, 33 * 33));
}

TEST(IboScratchTest, GrowsInWholeStepsAndKeepsItsContents) {
  IboScratch s{static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, IBO_SCRATCH_BYTES, kTag)), IBO_SCRATCH_BYTES};
  s.pb[7] = 42;
  EXPECT_TRUE(bIboScratchGrow(4000, &s));
  EXPECT_EQ(s.cb, IBO_SCRATCH_BYTES);
  EXPECT_TRUE(bIboScratchGrow(IBO_SCRATCH_BYTES + 1, &s));
  EXPECT_EQ(s.cb, IBO_SCRATCH_BYTES + IBO_SCRATCH_STEP);
  EXPECT_EQ(s.pb[7], 42);
  EXPECT_FALSE(bIboScratchGrow(0x100000000ull, &s));  // a size past 32 bits is not had
  EXPECT_EQ(s.pb, nullptr);
  EXPECT_EQ(s.cb, 0u);
}

// ---- the draw hook ----
struct SeenDraw {
  BufRecord* index;
  ULONG offset;
};
std::vector<SeenDraw> g_seen;

extern "C" HRESULT APIENTRY SeeingDraw(D3dContext* ctx, ULONG, ULONG, ULONG) {
  g_seen.push_back({ctx->Index.pBuffer, ctx->Index.ulOffset});
  return S_OK;
}
const PFN_D3D_DRAW g_table[D3D_DRAW_ENTRIES] = {SeeingDraw, SeeingDraw, SeeingDraw, SeeingDraw, SeeingDraw, SeeingDraw,
                                                SeeingDraw, SeeingDraw, SeeingDraw, SeeingDraw, SeeingDraw, SeeingDraw};
extern "C" HRESULT APIENTRY SeeingValidate(D3dContext* ctx, ULONG) {
  ctx->pDrawTable = g_table;
  return S_OK;
}

constexpr ULONG kVertices = 1200;
constexpr ULONG kTypeTriangles = 4;

class IboReorderTest : public D3dContextFixture {
 protected:
  void SetUp() override {
    D3dContextFixture::SetUp();
    device->Hwl.pfnValidateState = reinterpret_cast<HwlOp>(&SeeingValidate);
    ASSERT_EQ(dVsSetShaderLegacy(ctx, 0x42), S_OK);
    ctx->ulFlags &= ~CTX_FLAG_INTERNAL_VB;
    g_seen.clear();
  }
  void TearDown() override {
    EngTestClearAllocationFailure();
    D3dContextFixture::TearDown();
  }
  // A state made again with these "iboBits" (user-memory buffers allowed unless softVap is 0).
  void Restart(ULONG bits, ULONG softVap = 1) {
    vIboReorderDestroy(ctx);
    ctx->Settings.ulIboBits = bits;
    ctx->Settings.ulSoftVapEnable = softVap;
    ASSERT_EQ(dIboReorderCreate(ctx), S_OK);
  }
  IboReorderState* State() { return static_cast<IboReorderState*>(ctx->pReorder); }
  IboRecord* Record() { return static_cast<IboRecord*>(ib->pIbo); }
  void Bind(Mesh& indices) {
    ib = EnterUserBuffer(0x77, indices.data(), static_cast<ULONG>(indices.size() * 2), DDSCAPS2_INDEXBUFFER);
    ASSERT_NE(ib, nullptr);
    ASSERT_EQ(dStreamsSetIndices(ctx, 0x77, 2), S_OK);
  }
  // An indexed triangle-list draw through the draw routine; the index buffer it read.
  SeenDraw Draw(ULONG triangles, ULONG startIndex = 0, ULONG vertices = kVertices) {
    g_seen.clear();
    EXPECT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, ctx, 0, vertices - 1, startIndex, triangles), S_OK);
    EXPECT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(ctx->Index.pBuffer, ib);  // the application's buffer is back after the draw
    return g_seen.empty() ? SeenDraw{} : g_seen[0];
  }
  const IboResult* Result(ULONG i) { return &Record()->apBlocks[0][i]; }
  BufRecord* ib = nullptr;
};

TEST_F(IboReorderTest, ContextCreationMakesTheStateFromItsSettings) {
  struct Row {
    ULONG bits, softVap;
    bool made;
    FLOAT threshold;
    ULONG userMemory;
  } rows[] = {{0, 0, false, 0, 0}, {1, 0, true, 1.0f, 0}, {5, 2, true, 1.75f, 1}, {1, 4, true, 1.0f, 0}};
  for (const Row& r : rows) {
    Restart(r.bits, r.softVap);
    ASSERT_EQ(State() != nullptr, r.made);
    if (!r.made) continue;
    EXPECT_EQ(State()->ulFifoSize, 13u);
    EXPECT_EQ(State()->fThreshold, r.threshold);
    EXPECT_EQ(State()->ulUserMemory, r.userMemory);
    EXPECT_EQ(State()->ulIboBits, r.bits);
    EXPECT_EQ(State()->Output.cb, 4064u);
    EXPECT_EQ(State()->Work.cb, 4064u);
    EXPECT_EQ(State()->Vertex.cb, 4064u);
  }
  // Each of the four allocations failing fails the set-up, leaving nothing behind.
  for (unsigned skip = 0; skip < 4; ++skip) {
    vIboReorderDestroy(ctx);
    const size_t live = LiveAllocations();
    EngTestFailAllocation(kTag, skip);
    EXPECT_EQ(dIboReorderCreate(ctx), E_FAIL) << skip;
    EngTestClearAllocationFailure();
    EXPECT_EQ(ctx->pReorder, nullptr);
    EXPECT_EQ(LiveAllocations(), live);
  }
  Setting(SET_iboBits) = 1;
  D3dContext* other = Create();
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->pReorder, nullptr);
  EXPECT_EQ(Destroy(other), S_OK);
}

TEST_F(IboReorderTest, OnlyLargeIndexedListsOfEligibleBuffersAreTaken) {
  Restart(IBO_BIT_ON | IBO_BIT_NO_PACING);
  Mesh m = Random(1001, kVertices, 1);
  Bind(m);
  auto hook = [&](ULONG kind, ULONG triangles) {
    vCtxSetIndexRange(ctx, 0, kVertices - 1);
    vIboReorderDrawHook(ctx, kind, triangles);
    vIboReorderDrawDone(ctx);
    return ib->pIbo != nullptr;
  };
  EXPECT_FALSE(hook(0, 512));
  EXPECT_FALSE(hook(1, 513));  // not an indexed triangle list
  ib->ulFlags |= BUF_FLAG_DYNAMIC;
  EXPECT_FALSE(hook(0, 513));
  ib->ulFlags &= ~BUF_FLAG_DYNAMIC;
  State()->ulUserMemory = 0;
  EXPECT_FALSE(hook(0, 513));  // caller memory needs the user-memory flag
  State()->ulUserMemory = 1;
  EXPECT_TRUE(hook(0, 513));
  // A record of another context keeps this one off the buffer.
  Record()->pOwner = nullptr;
  const ULONG used = Record()->ulUsed;
  EXPECT_TRUE(hook(0, 600));
  EXPECT_EQ(Record()->ulUsed, used);
  Record()->pOwner = ctx;
  // The drop flag releases the record and gives the buffer up.
  ib->ulFlags |= BUF_FLAG_IBO_DROP;
  EXPECT_FALSE(hook(0, 513));
  EXPECT_EQ(ib->ulNoReorder, 1u);
}

TEST_F(IboReorderTest, RangesReserveTheirBytesRoundedToWholeWords) {
  Restart(IBO_BIT_ON | IBO_BIT_NO_PACING | IBO_BIT_WHOLE_CHUNK);
  Mesh m = Random(2002, kVertices, 2);
  Bind(m);
  Draw(1001);
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(Record()->pCopy->ulSize, 2002u * 6 + 3072);
  EXPECT_EQ(Record()->ulUsed, 6008u);  // 6,006 bytes rounded up
  EXPECT_EQ(Result(0)->ulState, IBO_RESULT_PARTIAL);
  EXPECT_EQ(Result(0)->ulDone, 0u);  // the record was made by this draw: no chunk yet
  Draw(1001, 3003);
  EXPECT_EQ(Result(1)->ulCopyOffset, 6008u);
  EXPECT_EQ(Result(1)->ulSourceOffset, 6006u);
  EXPECT_EQ(Record()->ulUsed, 12016u);
}

TEST_F(IboReorderTest, PacingGrantsChunksOnlyAfterEnoughDrawnTriangles) {
  Restart(IBO_BIT_ON);
  Mesh m = Random(1001, kVertices, 3);
  Bind(m);
  Draw(1001);
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(Record()->ulTaken, 0u);  // budget 0: nothing built
  EXPECT_EQ(State()->ulDrawnTriangles, 1001u);
  // A chunk of 512 triangles needs 512 x 512 drawn ones first.
  State()->ulDrawnTriangles = 512 * 512 - 1;
  Draw(1001, 0);
  EXPECT_EQ(Record()->ulTaken, 0u);
  Draw(1001, 0);
  ASSERT_EQ(Record()->ulTaken, 1u);
  EXPECT_EQ(Result(0)->ulState, IBO_RESULT_PARTIAL);
  EXPECT_EQ(Result(0)->ulDone, 512u);
  EXPECT_EQ(State()->ulDrawnTriangles, 1001u);  // reset by the build, then this draw's
}

TEST_F(IboReorderTest, TheDrawAfterTheLastChunkReadsTheCopy) {
  Restart(IBO_BIT_ON | IBO_BIT_NO_PACING | IBO_BIT_WHOLE_CHUNK);
  Mesh m = Random(1001, kVertices, 4);
  Bind(m);
  EXPECT_EQ(Draw(1001).index, ib);  // record, whole range copied, no chunk
  EXPECT_EQ(Draw(1001).index, ib);  // the last (only) chunk
  EXPECT_EQ(Result(0)->ulDone, 1001u);
  EXPECT_EQ(Result(0)->ulState, IBO_RESULT_PARTIAL);
  const SeenDraw third = Draw(1001);
  EXPECT_EQ(Result(0)->ulState, IBO_RESULT_READY);
  EXPECT_EQ(third.index, Record()->pCopy);
  EXPECT_EQ(third.offset, Result(0)->ulCopyOffset);
  // The copy holds the same triangles in an order with fewer misses.
  const WORD* copy = reinterpret_cast<const WORD*>(Record()->pbSysCopy + Result(0)->ulCopyOffset);
  Mesh reordered(copy, copy + m.size());
  EXPECT_EQ(Triangles(reordered), Triangles(m));
  EXPECT_LT(Misses(reordered, kVertices), Misses(m, kVertices));
  EXPECT_EQ(Draw(1001).index, Record()->pCopy);
}

TEST_F(IboReorderTest, LocksAndContentChangesGiveTheBufferUpForGood) {
  Restart(IBO_BIT_ON | IBO_BIT_NO_PACING | IBO_BIT_WHOLE_CHUNK);
  Mesh m = Random(1001, kVertices, 5);
  Bind(m);
  Draw(1001);
  ASSERT_NE(Record(), nullptr);
  ib->ulDdLockCount++;  // the application locked the buffer
  Draw(1001);
  EXPECT_EQ(ib->pIbo, nullptr);
  EXPECT_EQ(ib->ulNoReorder, 1u);
  Draw(1001);
  EXPECT_EQ(ib->pIbo, nullptr);

  // Caller memory is hashed: a changed range drops the record at its next draw.
  Mesh other = Random(1001, kVertices, 6);
  ib = EnterUserBuffer(0x78, other.data(), static_cast<ULONG>(other.size() * 2), DDSCAPS2_INDEXBUFFER);
  ASSERT_EQ(dStreamsSetIndices(ctx, 0x78, 2), S_OK);
  Draw(1001);
  Draw(1001);
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(Result(0)->ulHash, ulHashJenkins(other.data(), 6006));
  std::swap(other[0], other[1]);
  Draw(1001);
  EXPECT_EQ(ib->pIbo, nullptr);
  EXPECT_EQ(ib->ulNoReorder, 1u);
}

TEST_F(IboReorderTest, RangesNotWorthReorderingFailAndTooMuchWasteGivesUp) {
  Restart(IBO_BIT_ON | IBO_BIT_NO_PACING | IBO_BIT_WHOLE_CHUNK);
  // Four ranges of 513 grid triangles each: already cache-friendly (fewer misses than 1.75 a triangle).
  Mesh grid = Grid(30, 40);
  Mesh m(grid.begin(), grid.begin() + 4 * 513 * 3);
  Bind(m);
  const ULONG copySize = 4 * 513 * 6 + 3072;
  for (ULONG r = 0; r < 3; ++r) {
    Draw(513, r * 513 * 3, 1271);
    ASSERT_NE(Record(), nullptr) << r;
    EXPECT_EQ(Result(r)->ulState, IBO_RESULT_FAILED);
    EXPECT_EQ(Record()->ulUsed, 0u);
    EXPECT_EQ(Record()->ulWasted, (r + 1) * 3080);
  }
  // The fourth failed range wastes more than three quarters of the copy.
  ASSERT_GT(4u * 3080, copySize * 3 / 4);
  Draw(513, 3 * 513 * 3, 1271);
  EXPECT_EQ(ib->pIbo, nullptr);
  EXPECT_EQ(ib->ulNoReorder, 1u);
}

TEST_F(IboReorderTest, IndicesPastTheVertexRangeAreNeverReordered) {
  Restart(IBO_BIT_ON | IBO_BIT_NO_PACING | IBO_BIT_WHOLE_CHUNK);
  Mesh m = Random(1001, kVertices, 7);
  m[0] = kVertices + 5;  // past the draw's range
  Bind(m);
  Draw(1001);
  Draw(1001);
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(Result(0)->ulState, IBO_RESULT_FAILED);
  EXPECT_EQ(Record()->ulWasted, 6008u);
  // A vertex range reaching past 32 bits is left alone.
  Restart(IBO_BIT_ON | IBO_BIT_NO_PACING | IBO_BIT_WHOLE_CHUNK);
  Mesh n = Random(1001, kVertices, 8);
  ib = EnterUserBuffer(0x79, n.data(), static_cast<ULONG>(n.size() * 2), DDSCAPS2_INDEXBUFFER);
  ASSERT_EQ(dStreamsSetIndices(ctx, 0x79, 2), S_OK);
  vCtxSetIndexRange(ctx, 0, 0xFFFFFFFF);
  vIboReorderDrawHook(ctx, 0, 1001);
  EXPECT_EQ(ib->pIbo, nullptr);
  EXPECT_EQ(State()->pSavedIndex, nullptr);
}

TEST_F(IboReorderTest, ReleaseFreesTheRecordAndEverythingItOwns) {
  Restart(IBO_BIT_ON | IBO_BIT_NO_PACING | IBO_BIT_WHOLE_CHUNK);
  Mesh m = Random(3003, kVertices, 9);
  Bind(m);
  Draw(100);  // the first draw's own allocations (the vertex program) are not the reorder's
  const size_t before = LiveAllocations();
  for (ULONG r = 0; r < 3; ++r) Draw(1001, r * 3003);
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(State()->pCache->ulEntries, 3u);
  vIboReorderRelease(device, ib);
  EXPECT_EQ(ib->pIbo, nullptr);
  EXPECT_EQ(ib->ulNoReorder, 0u);  // a release is not a give-up
  EXPECT_EQ(State()->pCache->ulEntries, 0u);
  EXPECT_EQ(State()->Records.ulCount, 0u);
  // The result cache and the list's pool pages belong to the state: a fresh state leaves nothing else.
  Restart(IBO_BIT_ON | IBO_BIT_NO_PACING | IBO_BIT_WHOLE_CHUNK);
  EXPECT_EQ(LiveAllocations(), before);
  // Context destruction releases the records still held.
  Draw(1001);
  ASSERT_NE(Record(), nullptr);
  Destroy(ctx);
  ctx = nullptr;
  EXPECT_EQ(ib->pIbo, nullptr);
}

TEST_F(IboReorderTest, ABufferCopyGivesUpOnlyABufferWithReorderedIndices) {
  Restart(IBO_BIT_ON | IBO_BIT_NO_PACING | IBO_BIT_WHOLE_CHUNK);
  Mesh m = Random(1001, kVertices, 11);
  Bind(m);
  Mesh patch = Random(16, kVertices, 12);
  ASSERT_NE(EnterUserBuffer(0x78, patch.data(), static_cast<ULONG>(patch.size() * 2), DDSCAPS2_INDEXBUFFER), nullptr);
  const ULONG bytes = static_cast<ULONG>(patch.size() * 2);
  ASSERT_EQ(dDp2BufferBlt(0x77, ctx, 0x78, 0, 0, bytes), S_OK);
  EXPECT_EQ(ib->ulNoReorder, 0u);  // nothing was reordered from the old bytes
  Draw(1001);
  ASSERT_NE(Record(), nullptr);
  ASSERT_EQ(dDp2BufferBlt(0x77, ctx, 0x78, 0, 0, bytes), S_OK);
  EXPECT_EQ(ib->pIbo, nullptr);
  EXPECT_EQ(ib->ulNoReorder, 1u);
}

TEST_F(IboReorderTest, ARecordThatCannotBeMadeGivesTheBufferUp) {
  Restart(IBO_BIT_ON | IBO_BIT_NO_PACING | IBO_BIT_WHOLE_CHUNK);
  Mesh m = Random(1001, kVertices, 10);
  Bind(m);
  Draw(100);
  const size_t before = LiveAllocations();
  EngTestFailAllocation(kTag, 1);  // the record is had, its system copy is not
  Draw(1001);
  EngTestClearAllocationFailure();
  EXPECT_EQ(ib->pIbo, nullptr);
  EXPECT_EQ(ib->ulNoReorder, 1u);
  EXPECT_EQ(LiveAllocations(), before);
}

// ---- an index buffer in video memory, on the display driver's kernel services ----

class IboReorderVidMemTest : public IboReorderTest {
 protected:
  void SetUp() override {
    IboReorderTest::SetUp();
    vidmem.Open(device);
    global.lPitch = 1001 * 6;
    local.lpGbl = &global;
    local.lpSurfMore = &more;
    local.ddsCaps.dwCaps = 0x10000 | DDSCAPS_EXECUTEBUFFER;
    more.ddsCapsEx.dwCaps2 = desc.ddsCapsEx.dwCaps2 = DDSCAPS2_INDEXBUFFER;
    desc.ddsCaps.dwCaps = 0x10000;
    ASSERT_EQ(dBufferCreate(device, &local, &desc, &ddGlobal), S_OK);
    ib = reinterpret_cast<BufRecord*>(global.dwReserved1);
    ASSERT_NE(ib, nullptr);
    ASSERT_NE(ib->ulPlacement, BUF_PLACEMENT_USER);
  }
  void TearDown() override {
    if (ctx) {
      Destroy(ctx);
      ctx = nullptr;
    }
    dBufferDestroy(device, &local);
    DestroyLocal();
    vidmem.Close(device);
    IboReorderTest::TearDown();
  }
  void Fill(const Mesh& m) {
    BufLockRequest req{BUF_LOCK_NO_OVERWRITE, 0, nullptr, nullptr};
    auto* cpu = static_cast<BYTE*>(pSurfLock(device, ib, &req));
    ASSERT_NE(cpu, nullptr);
    std::memcpy(cpu, m.data(), m.size() * 2);
    bSurfUnlock(ib, device);
  }
  // The hook and the draw's end, as the draw routine runs them; the buffer the draw would read.
  BufRecord* Hook(ULONG triangles) {
    ctx->Index.pBuffer = ib;
    ctx->Index.ulStride = 2;
    ctx->Index.ulOffset = 0;
    vCtxSetIndexRange(ctx, 0, kVertices - 1);
    vIboReorderDrawHook(ctx, 0, triangles);
    BufRecord* read = ctx->Index.pBuffer;
    vIboReorderDrawDone(ctx);
    EXPECT_EQ(ctx->Index.pBuffer, ib);
    return read;
  }
  Mesh Content(BufRecord* r, ULONG offset, size_t count) {
    BufLockRequest req{BUF_LOCK_AFTER_GPU_WRITE, 0, nullptr, nullptr};
    auto* cpu = static_cast<const WORD*>(pSurfLock(device, r, &req));
    EXPECT_NE(cpu, nullptr);
    if (!cpu) return {};
    Mesh m(cpu + offset / 2, cpu + offset / 2 + count);
    bSurfUnlock(r, device);
    return m;
  }
  VidMemServices vidmem;
  sim::CommandProcessor& processor = vidmem.processor;
  sim::KernelServicesAccel3d& services = vidmem.services;
  DD_SURFACE_GLOBAL global{};
  DD_SURFACE_LOCAL local{};
  DD_SURFACE_MORE more{};
  DDSURFACEDESC desc{};
};

TEST_F(IboReorderVidMemTest, TheCopyIsBuiltInItsShadowAndWrittenIntoTheBuffer) {
  Restart(IBO_BIT_ON | IBO_BIT_NO_PACING | IBO_BIT_WHOLE_CHUNK, 0);
  const Mesh m = Random(1001, kVertices, 12);
  Fill(m);
  EXPECT_EQ(Hook(1001), ib);
  ASSERT_NE(Record(), nullptr);
  BufRecord* copy = Record()->pCopy;
  EXPECT_EQ(copy->ulFlags & (BUF_FLAG_INTERNAL | BUF_FLAG_SHADOW | BUF_FLAG_SHADOW_COMPLETE),
            BUF_FLAG_INTERNAL | BUF_FLAG_SHADOW | BUF_FLAG_SHADOW_COMPLETE);
  EXPECT_EQ(copy->ulSize, 1001u * 6 + 3072);
  EXPECT_NE(Record()->pvMap, nullptr);  // without the host blit the copy stays mapped
  // The first build copied the range in order; the chunk then reorders it in the shadow and the buffer.
  EXPECT_EQ(Content(copy, 0, m.size()), m);
  EXPECT_EQ(Hook(1001), ib);
  const Mesh written = Content(copy, 0, m.size());
  EXPECT_EQ(Mesh(reinterpret_cast<const WORD*>(copy->pbShadow), reinterpret_cast<const WORD*>(copy->pbShadow) + m.size()),
            written);
  EXPECT_NE(written, m);
  EXPECT_EQ(Triangles(written), Triangles(m));
  EXPECT_EQ(Hook(1001), copy);
  // Releasing the buffer frees the copy with it.
  ObjPool* pool = &reinterpret_cast<LocalSurfList*>(ddGlobal.dwReserved1)->BufPool;
  const ULONG buffers = pool->ulCount;
  vIboReorderRelease(device, ib);
  EXPECT_EQ(ib->pIbo, nullptr);
  EXPECT_EQ(pool->ulCount, buffers - 1);
}

}  // namespace
}  // namespace d3dtest

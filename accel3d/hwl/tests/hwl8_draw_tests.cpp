// Family-8 draw tables and draw emitters: the table chosen at validation, the auto, index-buffer,
// immediate and edge-flag draws, the splitting of long draws and of instance groups, the instanced
// streams' re-pointing and the rounding to the step rates' common multiple.
#include <functional>
#include <numeric>
#include <random>

#include "hwl/draw_common.h"
#include "hwl8/fetch_program.h"
#include "hwl8_draw_fixture.h"

// Declared by hand so the table tests can set state 8, which they switch between 3 for solid and 2
// for wire frame. The signature has to match the definition exactly.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {
using namespace hwl8test;

// GPU address of the index buffers. The vertex buffers sit at 0x2000000 and 0x3000000, clear of
// even the largest index buffer here, so an address in a packet shows which kind of buffer it came
// from.
constexpr ULONG kIbBase = 0x1000000;

// ---- the index-buffer draw ----

class Hwl8IndexBufferDraw : public Hwl8Draws {
 protected:
  // The base builds the context first, because SetUpIndex writes into it.
  void SetUp() override {
    Hwl8Draws::SetUp();
    SetUpIndex();
  }
  // Kept apart from SetUp so that a test running several cases can undo the last case's change to
  // offset, stride or buffer before the next one.
  void SetUpIndex() {
    ctx->Index.pBuffer = &ib.rec;
    ctx->Index.ulStride = 2;
    ctx->Index.ulOffset = 0;
  }
  // 1,600,000 bytes hold 800,000 16-bit indices. The longest draw below needs 150,000, so the size
  // rules out a draw in just the one case that moves the offset close to the end.
  HostBuf ib{4 * 200000 * 2, kIbBase};
};

TEST_F(Hwl8IndexBufferDraw, FiftyThousandTrianglesGoInThreePiecesEachWhereTheLastEnded) {
  ASSERT_EQ(dHwl8DrawIndexBuffer(ctx.get(), 0, 50000, 150000), S_OK);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 3u);
  // The first piece takes 21844 triangles, or 65532 indices. The 28156 left are split near the
  // middle into 14076 and 14080, not into one full piece and a short tail, and the three add up to
  // 50000.
  const ULONG pieces[3] = {21844, 14076, 14080};
  ULONG address = kIbBase;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(d[k].opcode, 0x2Bu);
    EXPECT_EQ(d[k].type, 4u);
    EXPECT_EQ(d[k].indexType, 0u);
    EXPECT_EQ(d[k].instances, 1u);
    EXPECT_EQ(d[k].payload[0], address) << k;
    EXPECT_EQ(d[k].payload[2], 3 * pieces[k]) << k;
    EXPECT_EQ(d[k].payload[3], 0u);  // from the index buffer
    // Three 16-bit indices a triangle, so the second piece starts 21844 * 6 = 131064 bytes after
    // the first. A gap or an overlap between pieces would fail the address check of the next one.
    address += 3 * pieces[k] * 2;
  }
}

TEST_F(Hwl8IndexBufferDraw, StripsRepeatTheirOverlapAtEachPiece) {
  // With a limit of 10, the 25 primitives cannot go in one piece, so there is a join to check.
  SetSetting(SET_HwIbMaxPrims, 10);
  // A kind 3 piece needs the last two indices of the piece before it to form its first triangle, a
  // kind 9 piece the last one to form its first line. Without the overlap, the primitives that
  // span a join would be lost.
  struct Case {
    ULONG kind, overlap;
  } cases[] = {{3, 2}, {9, 1}};
  for (const Case& c : cases) {
    dHwl8DrawIndexBuffer(ctx.get(), c.kind, 25, 27);
    const std::vector<DrawSeen> d = Draws();
    ASSERT_GE(d.size(), 2u) << c.kind;
    for (size_t k = 1; k < d.size(); ++k) {
      // The byte address just past the previous piece: its start plus its index count times two
      // bytes. The next piece has to begin the overlap before that.
      const ULONG prevEnd = d[k - 1].payload[0] + d[k - 1].payload[2] * 2;
      EXPECT_EQ(d[k].payload[0], prevEnd - c.overlap * 2) << "kind " << c.kind << " piece " << k;
    }
  }
}

// Random draws and limits: every primitive is drawn exactly once and no piece is longer than the limit.
TEST_F(Hwl8IndexBufferDraw, PiecesCoverEveryPrimitiveOnceWithinTheLimit) {
  // A fixed seed gives the same 300 rounds in every run, so a failing round can be repeated.
  std::mt19937 rng(91);
  const ULONG kinds[] = {0, 3, 5, 7, 9};
  for (int round = 0; round < 300; ++round) {
    const ULONG kind = kinds[rng() % 5];
    const ULONG limit = 1 + rng() % 300;
    const ULONG prims = 1 + rng() % 2000;
    SetSetting(SET_HwIbMaxPrims, limit);
    // The index count passed is 0, yet draws are expected, so the piece lengths have to follow
    // from the kind and the primitive count.
    ASSERT_EQ(dHwl8DrawIndexBuffer(ctx.get(), kind, prims, 0), S_OK);
    const std::vector<DrawSeen> d = Draws();
    // Limits of 1 to 3 act as 4, so the pieces are measured against the raised value and not the
    // setting itself.
    const ULONG effective = std::max(limit, 4u);
    // A piece reads one unbroken run of the index buffer. A later piece of a fan would have to
    // start with the pivot, which lies back at the fan's first index, so a fan that needs more
    // than one piece cannot be drawn this way.
    if (kind == 5 && prims > effective) {
      EXPECT_TRUE(d.empty()) << "a long indexed fan is dropped";
      continue;
    }
    hwltest::ExpectPiecesCover(d, kind, prims, effective, kIbBase, 2);
  }
}

// Each row breaks one condition and leaves the rest valid. The short-buffer row keeps an even
// offset and leaves 10 bytes where 10 triangles need 60; the long fan needs 30002 indices, which
// the buffer does hold, so its length alone rules it out. The draw still returns S_OK: a dropped
// draw is not an error to the caller.
TEST_F(Hwl8IndexBufferDraw, DropsWhatCannotBeDrawnAndWritesNothing) {
  struct Case {
    const char* what;
    std::function<void()> set;
    ULONG kind, prims;
  } cases[] = {
      {"primitive count 0", [] {}, 0, 0},
      {"odd address", [&] { ctx->Index.ulOffset = 1; }, 0, 10},
      {"a buffer shorter than the draw", [&] { ctx->Index.ulOffset = ib.rec.ulSize - 10; }, 0, 10},
      {"index size 3", [&] { ctx->Index.ulStride = 3; }, 0, 10},
      {"no index buffer", [&] { ctx->Index.pBuffer = nullptr; }, 0, 10},
      {"kind past the table", [] {}, 12, 10},
      {"a fan longer than one piece", [] {}, 5, 30000},
  };
  for (const Case& c : cases) {
    // Restores a valid index binding before each row, so that a change made by an earlier row
    // cannot be what drops this one.
    SetUpIndex();
    c.set();
    EXPECT_EQ(dHwl8DrawIndexBuffer(ctx.get(), c.kind, c.prims, 0), S_OK) << c.what;
    EXPECT_TRUE(Packets().empty()) << c.what;
  }
}

TEST_F(Hwl8IndexBufferDraw, KindOneAdvancesByTheFourWordsATriangleTheBufferHolds) {
  SetSetting(SET_HwIbMaxPrims, 8);
  dHwl8DrawIndexBuffer(ctx.get(), 1, 12, 0);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].type, 16u);
  // 12 over a limit of 8: two halves of 6; three indices of each triangle are drawn.
  EXPECT_EQ(d[0].payload[2], 3 * 6u);
  // Six triangles of four 16-bit words are 48 bytes. Stepping by the 18 indices drawn would give
  // 36 bytes and start the second piece in the middle of the fifth triangle.
  EXPECT_EQ(d[1].payload[0], kIbBase + 4 * 6 * 2);
  EXPECT_EQ(d[1].payload[2], 3 * 6u);
}

TEST_F(Hwl8IndexBufferDraw, BelowTheMinimumTheIndicesGoInline) {
  // Two primitives are below this minimum of 5, so the indices are copied into the packet and the
  // index buffer's address is not used.
  SetSetting(SET_HwIbMinPrims, 5);
  BindIndices(ib, 2, {7, 8, 9, 10, 11, 12});
  dHwl8DrawIndexBuffer(ctx.get(), 0, 2, 6);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].opcode, 0x2Eu);
  EXPECT_EQ(d[0].payload[0], 6u);
  // The indices start at the third payload word, two 16-bit ones to a word with the earlier one in
  // the low half: 7 and 8 make 0x80007.
  EXPECT_EQ(d[0].payload[2], 7u | 8u << 16);
}

}  // namespace

namespace {
using namespace hwl8test;

// ---- the table chosen at validation ----

using Decl = ShaderObject<VsDeclObject, HWL8_DECL_OBJECT_BYTES>;

class Hwl8DrawTable : public Hwl8Draws {
 protected:
  void SetUp() override {
    Hwl8Draws::SetUp();
    SetUpCase();
  }
  // Puts everything the table choice depends on into a state that gives the solid table with GPU
  // indices. Each case then changes just what it names. Marking a memory block as allocated is
  // enough to make its program count as built.
  void SetUpCase() {
    pHwl8Vs(vs.o())->pProgram = &pHwl8Vs(vs.o())->Program;
    pHwl8Vs(vs.o())->Program.Mem.ulState = MEMBLOCK_ALLOCATED;
    pHwl8Ps(ps.o())->Default.Program.Mem.ulState = MEMBLOCK_ALLOCATED;
    pHwl8Decl(decl.o())->Plain.Mem.ulState = MEMBLOCK_ALLOCATED;
    // The pixel version has 0xFFFF in its upper half and the vertex version has zeros, so the two
    // words differ even when the shaders match. What has to pair is the version in the lower half.
    vs.o()->ulVersion = 0x200;
    ps.o()->ulVersion = 0xFFFF0200;
    state()->pCurrentVs = vs.o();
    state()->pCurrentPs = ps.o();
    state()->pDrawDecl = ctx->Vs.pCurrentDecl = decl.o();
    ctx->ulDrawSources = DRAW_SOURCE_STREAMS_GPU | DRAW_SOURCE_INDEX_GPU;
    vSetRenderState(ctx.get(), 8, 3);
  }
  // The context is cleared of pointers to the shader objects before the base tears it down, the
  // reverse of the order in SetUp.
  void TearDown() override {
    TearDownCase();
    Hwl8Draws::TearDown();
  }
  // Undoes what a case can set and SetUpCase does not, such as the bound fixed-function program,
  // the instancing fields and the tessellation flag. The tests run it between cases as well as at
  // the end, so a new case that touches another field needs a reset here or in SetUpCase.
  void TearDownCase() {
    state()->pCurrentVs = nullptr;
    state()->pCurrentPs = nullptr;
    state()->pBoundPixelProgram = nullptr;
    ffProgram = {};
    state()->pDrawDecl = ctx->Vs.pCurrentDecl = nullptr;
    pHwl8Decl(decl.o())->ulInstancing = 0;
    ctx->ulPerDrawFlags = 0;
    ctx->ulFlags &= ~CTX_FLAG_TESSELLATION;
    vs.o()->ulVersion = 0x200;
    ps.o()->ulVersion = 0xFFFF0200;
  }
  const PFN_D3D_DRAW* Table(Hwl8DrawTableId id) { return kHwl8DrawTables[id]; }
  // Without a pixel shader the validation binds a fixed-function program of its own cache.
  void FixedFunctionPixels(bool built) {
    state()->pCurrentPs = nullptr;
    ffProgram.Mem.ulState = built ? MEMBLOCK_ALLOCATED : 0;
    state()->pBoundPixelProgram = &ffProgram;
  }
  Vs vs;
  Ps ps;
  Decl decl;
  Hwl8Program ffProgram{};
};

// Two tables are expected for each case: the one for the bound index buffer, and the one for draws
// whose indices are in system memory. They differ only where the index buffer is usable by the
// GPU, since a table of the BUF sort reads indices by GPU address. A program that is missing, not
// built or of an unmatched version gives the null table for both, and fixed-function pixels count
// as unmatched with a 3.0 vertex shader.
TEST_F(Hwl8DrawTable, ChoosesByProgramsStreamsIndexMemoryAndFillMode) {
  struct Case {
    const char* what;
    std::function<void()> set;
    Hwl8DrawTableId current, sys;
  } cases[] = {
      {"solid, index buffer in GPU memory", [] {}, HWL8_TABLE_SOLID_BUF, HWL8_TABLE_SOLID},
      {"solid, index buffer in system memory", [&] { ctx->ulDrawSources = DRAW_SOURCE_STREAMS_GPU; },
       HWL8_TABLE_SOLID, HWL8_TABLE_SOLID},
      {"wire frame", [&] { vSetRenderState(ctx.get(), 8, 2); }, HWL8_TABLE_WIRE_BUF, HWL8_TABLE_WIRE},
      {"streams not usable by the GPU", [&] { ctx->ulDrawSources = DRAW_SOURCE_INDEX_GPU; },
       HWL8_TABLE_NO_STREAMS, HWL8_TABLE_NO_STREAMS},
      {"vertex 3.0 with pixel 2.0", [&] { vs.o()->ulVersion = 0x300; }, HWL8_TABLE_NULL, HWL8_TABLE_NULL},
      {"vertex 2.0 with pixel 3.0", [&] { ps.o()->ulVersion = 0xFFFF0300; }, HWL8_TABLE_NULL, HWL8_TABLE_NULL},
      {"vertex 3.0 with pixel 3.0", [&] { vs.o()->ulVersion = 0x300, ps.o()->ulVersion = 0xFFFF0300; },
       HWL8_TABLE_SOLID_BUF, HWL8_TABLE_SOLID},
      {"vertex program not built", [&] { pHwl8Vs(vs.o())->Program.Mem.ulState = 0; }, HWL8_TABLE_NULL,
       HWL8_TABLE_NULL},
      {"pixel program not built", [&] { pHwl8Ps(ps.o())->Default.Program.Mem.ulState = 0; }, HWL8_TABLE_NULL,
       HWL8_TABLE_NULL},
      {"no pixel program", [&] { state()->pCurrentPs = nullptr; }, HWL8_TABLE_NULL, HWL8_TABLE_NULL},
      {"fixed-function pixel program", [&] { FixedFunctionPixels(true); }, HWL8_TABLE_SOLID_BUF, HWL8_TABLE_SOLID},
      {"fixed-function pixel program not built", [&] { FixedFunctionPixels(false); }, HWL8_TABLE_NULL,
       HWL8_TABLE_NULL},
      {"vertex 3.0 with fixed-function pixels", [&] { FixedFunctionPixels(true), vs.o()->ulVersion = 0x300; },
       HWL8_TABLE_NULL, HWL8_TABLE_NULL},
      {"no declaration seen at validation", [&] { state()->pDrawDecl = nullptr; }, HWL8_TABLE_NULL, HWL8_TABLE_NULL},
      {"plain fetch program not built", [&] { pHwl8Decl(decl.o())->Plain.Mem.ulState = 0; }, HWL8_TABLE_NULL,
       HWL8_TABLE_NULL},
      {"instanced program wanted but not built",
       [&] { pHwl8Decl(decl.o())->ulInstancing = 1, ctx->ulPerDrawFlags = 8; }, HWL8_TABLE_NULL, HWL8_TABLE_NULL},
      {"tessellation program wanted but not built", [&] { ctx->ulFlags |= CTX_FLAG_TESSELLATION; },
       HWL8_TABLE_NULL, HWL8_TABLE_NULL},
  };
  for (const Case& c : cases) {
    // Both steps are needed before each case: the first removes what the last case added, the
    // second rebuilds the valid state, including the block states that the first leaves alone.
    TearDownCase();
    SetUpCase();
    c.set();
    vHwl8SelectDrawTable(ctx.get(), state());
    EXPECT_EQ(ctx->pDrawTable, Table(c.current)) << c.what;
    EXPECT_EQ(ctx->pSysIndexDrawTable, Table(c.sys)) << c.what;
  }
}

// A table has 12 entries, one for each kind, and a null at index 12, so partners in neighbouring
// rows are 13 pointers apart. Reordering the table ids or adding an entry to the rows would break
// code that moves between partners by that distance.
TEST_F(Hwl8DrawTable, BufTablesLieThirteenEntriesAfterTheirPartners) {
  EXPECT_EQ(Table(HWL8_TABLE_SOLID) + 13, Table(HWL8_TABLE_SOLID_BUF));
  EXPECT_EQ(Table(HWL8_TABLE_WIRE) + 13, Table(HWL8_TABLE_WIRE_BUF));
  EXPECT_EQ(Table(HWL8_TABLE_SOLID_BUF)[0], &dHwl8DrawIndexBuffer);
  EXPECT_EQ(Table(HWL8_TABLE_SOLID)[1], &dHwl8DrawImmediate);
  // Kind 1 carries a flag word with each triangle, so the wire-frame table sends it to the
  // edge-flag emitter, where the solid table just draws the triangles.
  EXPECT_EQ(Table(HWL8_TABLE_WIRE_BUF)[1], &dHwl8DrawEdgeFlagLines);
  EXPECT_EQ(Table(HWL8_TABLE_WIRE)[11], &dHwl8DrawAuto);
  for (const auto& t : kHwl8DrawTables) EXPECT_EQ(t[12], nullptr);
}

TEST_F(Hwl8DrawTable, AMismatchedPairDrawsNothingOfAnyKind) {
  vs.o()->ulVersion = 0x300;
  vHwl8SelectDrawTable(ctx.get(), state());
  HostBuf ib(4096, kIbBase);
  // 60 valid indices cover 10 primitives of every kind, even the 40 words that kind 1 takes, so a
  // missing packet cannot be blamed on a short index buffer.
  BindIndices(ib, 2, std::vector<ULONG>(60, 1));
  // The null table holds callable entries for all 12 kinds, so a caller can go through the table
  // without testing for null and gets S_OK.
  for (ULONG kind = 0; kind < 12; ++kind) EXPECT_EQ(ctx->pDrawTable[kind](ctx.get(), kind, 10, 30), S_OK);
  EXPECT_TRUE(Packets().empty());
}

}  // namespace

namespace {
using namespace hwl8test;

// ---- the immediate draw and instance groups ----

class Hwl8ImmediateDraw : public Hwl8Draws {
 protected:
  static constexpr ULONG kRateZero = 0xFFFFFFFF;  // an instanced stream whose step rate is 0
  // Binds used streams of the given step rates (0: not instanced), each over a buffer of its own.
  void BindStreams(const std::vector<ULONG>& rates) {
    for (size_t i = 0; i < rates.size(); ++i) {
      // The stream records keep pointers into these buffers. Holding each buffer through a
      // unique_ptr keeps its address fixed when the vector grows. The buffers are 0x10000 bytes
      // and lie 1 MB apart, so their address ranges do not meet.
      streams.emplace_back(new HostBuf(0x10000, 0x2000000 + (static_cast<ULONG>(i) << 20)));
      D3dStreamRecord& s = ctx->aStreams[i];
      s.pBuffer = &streams.back()->rec;
      s.ulStride = 4;  // dwords
      // In dwords, like the stride: a stream's first element is 32 bytes into its buffer and the
      // elements are 16 bytes apart, which are the numbers the instancing test expects.
      s.ulOffset = 8;
      s.ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_USED | (rates[i] ? STREAM_FLAG_INSTANCED : 0);
      // A rate of 0 in the list means no instancing, so the divider gets a harmless 1. An
      // instanced stream that really has divider 0 is asked for with kRateZero, which the next
      // line handles.
      s.ulDivider = rates[i] ? rates[i] : 1;
      if (rates[i] == kRateZero) s.ulDivider = 0;
    }
    ctx->ulStreamsUsed = static_cast<ULONG>(rates.size());
  }
  std::vector<std::unique_ptr<HostBuf>> streams;
  HostBuf ib{0x40000, kIbBase};
};

TEST_F(Hwl8ImmediateDraw, SixteenBitInstancesOfAnOddCountArePaddedToHalfDwords) {
  state()->ulDrawInstances = 3;
  BindIndices(ib, 2, {5, 6, 7});
  dHwl8DrawImmediate(ctx.get(), 9, 2, 3);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].type, 3u);
  EXPECT_EQ(d[0].indexType, 0u);
  EXPECT_EQ(d[0].instances, 3u);
  const ULONG c = 3;
  // An instance of three 16-bit indices takes 6 bytes and is padded to 8, so three instances fill
  // 24 bytes, or 6 dwords after the two header words. Without the padding the second instance
  // would start in the upper half of a dword.
  ASSERT_EQ(d[0].payload.size(), 2 + (3 * (2 * c + 2) + 3) / 4);
  // The count in the packet is that of one instance, 3, and not the 9 indices the packet carries
  // in all.
  EXPECT_EQ(d[0].payload[0], c);
  EXPECT_EQ(d[0].payload[1], 1u);
  const std::vector<ULONG> blocks(d[0].payload.begin() + 2, d[0].payload.end());
  EXPECT_EQ(blocks, (std::vector<ULONG>{0x60005, 7, 0x60005, 7, 0x60005, 7}));
}

TEST_F(Hwl8ImmediateDraw, FansRepeatThePivotAndKindOneDropsTheFlagWord) {
  BindIndices(ib, 4, {9, 1, 2, 3, 4});
  dHwl8DrawImmediate(ctx.get(), 5, 3, 5);
  std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].type, 5u);
  EXPECT_EQ(d[0].indexType, 1u);
  EXPECT_EQ(std::vector<ULONG>(d[0].payload.begin() + 2, d[0].payload.end()), (std::vector<ULONG>{9, 1, 2, 3, 4}));

  // Words four and eight, 0x700 and 0x100, are the triangles' flag words. Copying leaves them out,
  // so the packet holds 6 plain indices and draws as type 4, the ordinary triangle list.
  BindIndices(ib, 4, {1, 2, 3, 0x700, 4, 5, 6, 0x100});
  dHwl8DrawImmediate(ctx.get(), 1, 2, 6);
  d = Draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].type, 4u);
  EXPECT_EQ(d[0].payload[0], 6u);
  EXPECT_EQ(std::vector<ULONG>(d[0].payload.begin() + 2, d[0].payload.end()),
            (std::vector<ULONG>{1, 2, 3, 4, 5, 6}));
}

// Indices 0, 1, 2, ... so every piece shows where it started.
std::vector<ULONG> Ramp(ULONG n) {
  std::vector<ULONG> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

TEST_F(Hwl8ImmediateDraw, ALongStripGoesInPiecesThatFitAndOverlap) {
  const ULONG prims = 40000;
  BindIndices(ib, 4, Ramp(prims + 2));
  dHwl8DrawImmediate(ctx.get(), 3, prims, prims + 2);
  const std::vector<DrawSeen> d = Draws();
  // 40002 indices of one dword each cannot fit into two buffers of 16384 dwords, so at least three
  // pieces are needed.
  ASSERT_GE(d.size(), 3u);
  ULONG drawn = 0;
  for (size_t k = 0; k < d.size(); ++k) {
    const ULONG c = d[k].payload[0];
    // In the ramp an index equals its position, so the first index of a piece is also the number
    // of triangles drawn before it. This one check covers both the two-index overlap and the lack
    // of gaps.
    EXPECT_EQ(d[k].payload[2], drawn) << "piece " << k << " starts where the last one's strip went on";
    EXPECT_EQ(d[k].payload.size(), 2 + c);
    if (k + 1 < d.size()) {
      // Every second triangle of a strip has its winding reversed. A piece after an odd number of
      // triangles would begin with the wrong winding and turn all its triangles round.
      EXPECT_EQ((c - 2) % 2, 0u) << "a strip piece that is not the last is even";
    }
    drawn += c - 2;
  }
  EXPECT_EQ(drawn, prims);
}

TEST_F(Hwl8ImmediateDraw, ManyInstancesGoInGroupsOfTheStepRatesMultiple) {
  const ULONG instances = 6000, prims = 10;
  // All 6000 instances on the model would cost minutes under the emulator: the first two packets
  // (540 instances each) are drawn, the rest counted.
  recorder.DrawAtMost(2);
  // The rates 2 and 3 have the common multiple 6. The stream without instancing and the one of
  // step rate 0 must not take part in it, nor be re-pointed between groups.
  BindStreams({2, 3, 0, kRateZero});
  state()->ulDrawInstances = instances;
  BindIndices(ib, 4, Ramp(3 * prims));
  dHwl8DrawImmediate(ctx.get(), 0, prims, 3 * prims);
  const std::vector<sim::Packet3> all = Packets();
  const std::vector<DrawSeen> d = DrawsOf(all);
  // A buffer of 16384 dwords less the preamble holds 545 instances of 30 indices; 540 is 6's multiple.
  ASSERT_EQ(d.size(), 12u);
  ULONG total = 0;
  for (size_t k = 0; k < d.size(); ++k) {
    // 6000 is 11 groups of 540 and a last one of 60.
    EXPECT_EQ(d[k].instances, k + 1 < d.size() ? 540u : 60u);
    EXPECT_EQ(d[k].payload.size(), 2 + 30 * d[k].instances);
    EXPECT_EQ(d[k].payload[2 + 30 * (d[k].instances - 1)], 0u) << "each instance carries the same indices";
    total += d[k].instances;
  }
  EXPECT_EQ(total, instances);
  // Before group k the instanced streams start at instance 540k; afterwards they are back at 0.
  std::vector<ULONG> firstWords;
  for (const sim::Packet3& p : all)
    if (p.opcode == PKT3_SET_RESOURCE) firstWords.push_back(p.payload[1]);
  // Two instanced streams are re-pointed before each of the 11 groups after the first, and both
  // are put back once at the end.
  ASSERT_EQ(firstWords.size(), 2 * 11 + 2u);
  const ULONG base0 = 0x2000000 + 32, base1 = 0x2100000 + 32;
  // Instance 540 reads element 540 / 2 = 270 of a stream of rate 2 and element 180 of one of rate
  // 3. Groups of 545 would start in the middle of an element's run of instances, which an address
  // cannot express; that is why groups are multiples of 6.
  EXPECT_EQ(firstWords[0], base0 + 540 / 2 * 16);
  EXPECT_EQ(firstWords[1], base1 + 540 / 3 * 16);
  EXPECT_EQ(firstWords[20], base0 + 5940 / 2 * 16);
  EXPECT_EQ(firstWords[22], base0);
  EXPECT_EQ(firstWords[23], base1);
  EXPECT_EQ(state()->aulStreamFetch[0][0], base0);
  // The size word holds the bytes from the stream's offset to the buffer's end, less 1.
  EXPECT_EQ(state()->aulStreamFetch[0][1], 0x10000u - 32 - 1);
  EXPECT_EQ(state()->aulStreamFetch[2][0], 0u) << "a stream that is not instanced is left alone";
  EXPECT_EQ(state()->aulStreamFetch[3][0], 0u) << "nor is one of step rate 0";
}

TEST_F(Hwl8ImmediateDraw, WhenNoMultipleFitsEachPacketCarriesOneInstance) {
  const ULONG instances = 5500;
  // 5500 packets on the model would cost minutes under the emulator: each buffer draws its first 16.
  recorder.DrawAtMost(16);
  // About 545 instances of 30 indices fit into a buffer, fewer than the rate of 1000. Rounding
  // down to a multiple gives 0, a group that would never advance, so the draw has to fall back to
  // one instance a packet.
  BindStreams({1000});
  state()->ulDrawInstances = instances;
  BindIndices(ib, 4, Ramp(30));
  dHwl8DrawImmediate(ctx.get(), 0, 10, 30);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), instances);
  for (const DrawSeen& p : d) ASSERT_EQ(p.instances, 1u);
}

// The rows fail at different points: 8 bytes left where 12 indices need 24, a lock that cannot
// succeed, nothing to draw, and a tessellation mode the kind does not suit. Whichever way the draw
// gives up, it returns S_OK and must have released any lock it took.
TEST_F(Hwl8ImmediateDraw, DropsWhatCannotBeReadAndWritesNothing) {
  struct Case {
    const char* what;
    std::function<void()> set;
    ULONG kind, prims;
  } cases[] = {
      {"a buffer shorter than the draw", [&] { ctx->Index.ulOffset = ib.rec.ulSize - 8; }, 0, 4},
      {"a buffer that cannot be locked", [&] { ib.rec.pvCpu = nullptr; }, 0, 4},
      {"primitive count 0", [] {}, 0, 0},
      {"quad-patch tessellation of a triangle list",
       [&] { ctx->ulFlags |= CTX_FLAG_TESSELLATION | CTX_FLAG_QUAD_PATCH; }, 0, 4},
  };
  for (const Case& c : cases) {
    BindIndices(ib, 2, Ramp(12));
    // Restores the CPU pointer that the unlockable case clears. Otherwise the cases after it would
    // be dropped for that reason and prove nothing about their own.
    ib.rec.pvCpu = ib.data();
    ctx->ulFlags = 0;
    c.set();
    EXPECT_EQ(dHwl8DrawImmediate(ctx.get(), c.kind, c.prims, 12), S_OK) << c.what;
    EXPECT_TRUE(Packets().empty()) << c.what;
    EXPECT_FALSE(ib.rec.ulFlags & BUF_FLAG_LOCKED) << c.what << ": no lock is left behind";
  }
}

// ---- the auto draw ----

TEST_F(Hwl8Draws, AutoDrawsCountVerticesWithQuadsForPatchLines) {
  // The vertex count comes from the last argument, not from the primitive count, which stays 3
  // throughout. In the kind 8 row the 6 vertices are three lines, and each is drawn as a quad of
  // four vertices, which gives 12.
  struct Case {
    ULONG flags, kind, count, type, drawn, initiator;
  } cases[] = {
      {0, 2, 30, 4, 30, 2},
      {CTX_FLAG_TESSELLATION, 11, 5, 1, 5, 6},
      {CTX_FLAG_QUAD_PATCH, 8, 6, 19, 12, 2},
      {CTX_FLAG_QUAD_PATCH, 10, 6, 3, 6, 2},
  };
  for (const Case& c : cases) {
    ctx->ulFlags = c.flags;
    dHwl8DrawAuto(ctx.get(), c.kind, 3, c.count);
    const std::vector<DrawSeen> d = Draws();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].opcode, 0x2Du);
    EXPECT_EQ(d[0].type, c.type);
    EXPECT_EQ(d[0].indexType, 1u);
    EXPECT_EQ(d[0].instances, 1u);
    EXPECT_EQ(d[0].payload, (std::vector<ULONG>{c.drawn, c.initiator}));
  }
  ctx->ulFlags = 0;
  dHwl8DrawAuto(ctx.get(), 2, 0, 0);
  EXPECT_TRUE(Packets().empty());
}

// ---- the rounding to the step rates ----

TEST_F(Hwl8ImmediateDraw, RoundsToTheStepRatesCommonMultiple) {
  // For rates 2 and 3, 100 rounds down to 96, the largest multiple of 6. The rates 0x10000 and
  // 0x10001 share no factor, and their product is 2^32 + 65536. Cut to 32 bits it would be 65536,
  // and 1000000 would wrongly round to 983040 where 0 is due.
  struct Case {
    std::vector<ULONG> rates;
    ULONG n, expected;
  } cases[] = {
      {{}, 100, 100},
      {{0, 0}, 100, 100},
      {{2, 3}, 100, 96},
      {{4, 4}, 101, 100},
      {{4, 6, 0}, 50, 48},
      {{0x10000, 0x10001}, 1000000, 0},      // the multiple passes n (and 2^32): no group of it fits
      {{0xFFFF0000, 0xFFFF0001}, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    // The records are cleared before the buffers they point to are freed. It also removes the
    // rates of a longer list, which a shorter one would not overwrite.
    for (auto& s : ctx->aStreams) s = D3dStreamRecord{};
    streams.clear();
    BindStreams(c.rates);
    EXPECT_EQ(ulHwlRoundToStreamLcm(ctx.get(), c.n), c.expected);
  }
  // Streams past the count in use are not read.
  BindStreams({2, 3});
  ctx->ulStreamsUsed = 1;
  // Rate 2 alone gives 100. Had the second stream's rate of 3 been read, the result would be 96.
  EXPECT_EQ(ulHwlRoundToStreamLcm(ctx.get(), 101), 100u);
}

}  // namespace

namespace {
using namespace hwl8test;

// ---- the edge-flag wire frame ----

class Hwl8EdgeFlagDraw : public Hwl8Draws {
 protected:
  void SetUp() override {
    Hwl8Draws::SetUp();
    hwltest::BindEdgeFlagStream0(ctx.get(), vb);
    ULONG* desc = state()->aulStreamFetch[0];
    // Stream 0's own descriptor: 0x10 bytes into the buffer, with 0xFEF as the remaining size less
    // 1. The registers below also get values the draw would not choose itself, so the tests can
    // tell whether it puts everything back.
    desc[0] = 0x3000010, desc[1] = 0xFEF, desc[2] = 0x2000;
    state()->aulCtxReg[256] = 77, state()->aulCtxReg[257] = 5, state()->aulCtxReg[258] = 6;
  }
  void TearDown() override {
    vCtxFreeScratch(ctx.get());
    Hwl8Draws::TearDown();
  }
  // The stream-0 descriptors emitted, in order.
  std::vector<std::vector<ULONG>> Stream0Resources(const std::vector<sim::Packet3>& all) {
    std::vector<std::vector<ULONG>> out;
    for (const sim::Packet3& p : all)
      if (p.opcode == PKT3_SET_RESOURCE && p.payload[0] == 992u * 8) out.push_back(p.payload);
    return out;
  }
  HostBuf vb{0x1000, 0x3000000};
  HostBuf ib{0x1000, kIbBase};
};

TEST_F(Hwl8EdgeFlagDraw, FlaggedEdgesBecomeALineListFromADriverRingsTail) {
  hwltest::MakeDriverRing(vb);
  // Triangle (1, 2, 3) with edges 0-1 and 0-2 flagged; triangle (4, 5, 6) with none.
  BindIndices(ib, 2, {1, 2, 3, 0x500, 4, 5, 6, 0});
  ASSERT_EQ(dHwl8DrawEdgeFlagLines(ctx.get(), 1, 2, 6), S_OK);
  const std::vector<sim::Packet3> all = Packets();
  const std::vector<DrawSeen> d = DrawsOf(all);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].opcode, 0x2Du);
  EXPECT_EQ(d[0].type, 2u);
  EXPECT_EQ(d[0].payload[0], 4u);
  // The range starts where the buffer's free tail did: 0x1000 - 0x800.
  const ULONG* range = vb.bytes.data() + 0x800 / 4;
  EXPECT_EQ(std::vector<ULONG>(range, range + 8), (std::vector<ULONG>{1, 101, 2, 102, 1, 101, 3, 103}));
  std::vector<std::vector<ULONG>> resources, regs;
  for (const sim::Packet3& p : all) {
    if (p.opcode == PKT3_SET_RESOURCE) resources.push_back(p.payload);
    if (p.opcode == PKT3_SET_CONTEXT_REG && p.payload[0] >= 256 && p.payload[0] <= 258) regs.push_back(p.payload);
  }
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0][0], 992u * 8) << "stream 0's resource slot";
  EXPECT_EQ(resources[1][0], 992u * 8);
  EXPECT_EQ(resources[0][1], 0x3000800u);
  // Four vertices of 8 bytes, less 1: the descriptor covers just the copied range.
  EXPECT_EQ(resources[0][2], 4 * 8u - 1);
  EXPECT_EQ(resources[1][1], 0x3000010u) << "stream 0's own descriptor goes back";
  EXPECT_EQ(resources[1][2], 0xFEFu);
  ASSERT_EQ(regs.size(), 6u);
  // Register 256 takes the highest vertex index of the range, 3 for four vertices. The last three
  // writes put back the values from SetUp, beginning with 77.
  EXPECT_EQ(regs[0][1], 3u);
  EXPECT_EQ(regs[3][1], 77u);
  EXPECT_EQ(state()->aulStreamFetch[0][0], 0x3000010u);
  EXPECT_EQ(vb.rec.ulFreeBytes, 0x800u - 4 * 8);
  EXPECT_EQ(ctx->aStreams[0].pvLocked, nullptr) << "the streams are unlocked again";
  EXPECT_EQ(ctx->pEdgeLines, nullptr) << "a driver ring with room needs no line buffer of the context's";
}

// A buffer the driver does not fill itself is only read: its bytes and free count stay as they were,
// even with no free tail (where a range lock would discard it), and the lines go to the context's
// own ring, one range after the other across draws.
TEST_F(Hwl8EdgeFlagDraw, ABufferTheDriverDoesNotFillKeepsItsBytesAndTheLinesGoToTheContextsRing) {
  struct Case {
    const char* what;
    ULONG flags, placement, freeBytes;
  } cases[] = {
      {"application vertex buffer with a free tail", BUF_FLAG_VERTEX, PLACEMENT_LOCAL, 0x800},
      {"application vertex buffer without free bytes", BUF_FLAG_VERTEX, PLACEMENT_LOCAL, 0},
      {"application buffer in system memory", 0, BUF_PLACEMENT_USER, 0x1000},
      {"the driver's wrap of command-stream vertices", BUF_FLAG_INTERNAL, BUF_PLACEMENT_USER, 0x1000},
      {"a driver ring without room for the lines", BUF_FLAG_INTERNAL, PLACEMENT_LOCAL, 16},
  };
  BindIndices(ib, 2, {1, 2, 3, 0x500, 4, 5, 6, 0x200});
  // These carry over from row to row, because the rows share one context and with it one line
  // ring.
  const BufRecord* ring = nullptr;
  ULONG lastAddress = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    vb.rec.ulFlags = k.flags, vb.rec.ulPlacement = k.placement, vb.rec.ulFreeBytes = k.freeBytes;
    const std::vector<ULONG> before = vb.bytes;
    ASSERT_EQ(dHwl8DrawEdgeFlagLines(ctx.get(), 1, 2, 6), S_OK);
    const std::vector<sim::Packet3> all = Packets();
    EXPECT_EQ(vb.bytes, before);
    EXPECT_EQ(vb.rec.ulFreeBytes, k.freeBytes);
    ASSERT_NE(ctx->pEdgeLines, nullptr);
    if (ring) {
      EXPECT_EQ(ctx->pEdgeLines, ring) << "the ring is kept across draws";
    }
    ring = ctx->pEdgeLines;
    const std::vector<DrawSeen> d = DrawsOf(all);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].type, 2u);
    EXPECT_EQ(d[0].payload[0], 6u);
    const std::vector<std::vector<ULONG>> res = Stream0Resources(all);
    ASSERT_EQ(res.size(), 2u);
    // Lines 1-2, 1-3 and 5-6 as vertex (i, 100 + i) pairs, where the drawn descriptor points.
    EXPECT_EQ(hwltest::NamedBytes(ring, res[0][1], res[0][2]),
              (std::vector<ULONG>{1, 101, 2, 102, 1, 101, 3, 103, 5, 105, 6, 106}));
    if (lastAddress) {
      EXPECT_EQ(res[0][1], lastAddress + 6 * 8) << "the next range follows the last";
    }
    lastAddress = res[0][1];
    EXPECT_EQ(res[1][1], 0x3000010u) << "stream 0's own descriptor goes back";
  }
}

// A full line ring starts again from its first byte once the GPU is done with what it holds.
TEST_F(Hwl8EdgeFlagDraw, TheContextsLineRingWrapsWhenFull) {
  // Set before the first draw, because the ring is created when first needed and then kept. With
  // 48 bytes used, the 16 left cannot take the next draw's lines, which forces a wrap on each
  // later draw.
  SetSetting(SET_DefaultVBSize, 64);
  BindIndices(ib, 2, {1, 2, 3, 0x700});
  for (ULONG draw = 0; draw < 3; ++draw) {
    SCOPED_TRACE(draw);
    ASSERT_EQ(dHwl8DrawEdgeFlagLines(ctx.get(), 1, 1, 3), S_OK);
    const std::vector<sim::Packet3> all = Packets();
    ASSERT_EQ(DrawsOf(all).size(), 1u);
    const std::vector<std::vector<ULONG>> res = Stream0Resources(all);
    ASSERT_FALSE(res.empty());
    // 48 bytes a draw in a 64-byte ring: every draw begins at the ring's start.
    EXPECT_EQ(res[0][1], ctx->pEdgeLines->ulGpuBase);
    EXPECT_EQ(hwltest::NamedBytes(ctx->pEdgeLines, res[0][1], res[0][2]),
              (std::vector<ULONG>{1, 101, 2, 102, 2, 102, 3, 103, 1, 101, 3, 103}));
  }
}

TEST_F(Hwl8EdgeFlagDraw, IndicesCountFromTheBaseVertexAndTheLinesFromTheRangesStart) {
  // Base vertex 3: triangle (1, 2, 3) reads vertices 4, 5 and 6; the copied lines are the range's
  // vertices 0-3, so the index registers do not add the base again.
  hwltest::MakeDriverRing(vb);
  ctx->lBaseVertex = 3;
  BindIndices(ib, 2, {1, 2, 3, 0x100});
  ASSERT_EQ(dHwl8DrawEdgeFlagLines(ctx.get(), 1, 1, 3), S_OK);
  const ULONG* range = vb.bytes.data() + 0x800 / 4;
  EXPECT_EQ(std::vector<ULONG>(range, range + 4), (std::vector<ULONG>{4, 104, 5, 105}));
  std::vector<std::vector<ULONG>> regs;
  for (const sim::Packet3& p : Packets())
    if (p.opcode == PKT3_SET_CONTEXT_REG && p.payload[0] >= 256 && p.payload[0] <= 258) regs.push_back(p.payload);
  ASSERT_EQ(regs.size(), 6u);
  // The flag 0x100 gives one line of two vertices, so the highest index is 1. Adding the base of 3
  // a second time would fetch past the end of that range.
  EXPECT_EQ(regs[0], (std::vector<ULONG>{256, 1}));
  EXPECT_EQ(regs[1], (std::vector<ULONG>{257, 0}));
  EXPECT_EQ(regs[2], (std::vector<ULONG>{258, 0}));
}

TEST_F(Hwl8EdgeFlagDraw, NoFlaggedEdgeDrawsNothingAndLinesNeedNoRoomInStreamZero) {
  BindIndices(ib, 4, {1, 2, 3, 0});
  dHwl8DrawEdgeFlagLines(ctx.get(), 1, 1, 3);
  EXPECT_TRUE(Packets().empty());
  // 6 x 400 vertices of 8 bytes are more than stream 0's buffer holds: the context's ring takes them.
  hwltest::MakeDriverRing(vb);
  std::vector<ULONG> all3;
  // Each triangle flags all three edges, giving 6 vertices: 2400 in all, or 19200 bytes against
  // stream 0's 4096. The 1600 index words fit into the 4096-byte index buffer because they are 16
  // bits wide.
  for (ULONG t = 0; t < 400; ++t) all3.insert(all3.end(), {1, 2, 3, 0x700});
  BindIndices(ib, 2, all3);
  const std::vector<ULONG> before = vb.bytes;
  ASSERT_EQ(dHwl8DrawEdgeFlagLines(ctx.get(), 1, 400, 1200), S_OK);
  const std::vector<sim::Packet3> big = Packets();
  ASSERT_EQ(DrawsOf(big).size(), 1u);
  EXPECT_EQ(DrawsOf(big)[0].payload[0], 2400u);
  const std::vector<ULONG> lines = hwltest::NamedBytes(ctx->pEdgeLines, Stream0Resources(big)[0][1], 2400 * 8 - 1);
  ASSERT_EQ(lines.size(), 2400u * 2);
  // Edges are written in the order 0-1, 1-2, 0-2, so the last triangle ends with the line from
  // vertex 1 to vertex 3.
  EXPECT_EQ(std::vector<ULONG>(lines.end() - 4, lines.end()), (std::vector<ULONG>{1, 101, 3, 103}));
  EXPECT_EQ(vb.bytes, before);
  EXPECT_EQ(vb.rec.ulFreeBytes, 0x800u);
  // An index past the buffer's vertices is not read.
  BindIndices(ib, 2, {1, 2, 60000, 0x700});
  dHwl8DrawEdgeFlagLines(ctx.get(), 1, 1, 3);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].payload[0], 2u) << "only edge 1-2 lies inside the buffer";
}

// Lines that no range can hold are not drawn, and the draw says so.
TEST_F(Hwl8EdgeFlagDraw, LinesWithNoRoomAnywhereFailTheDrawAndWriteNothing) {
  // 1536 vertices of 4 MB are 6 GB, which cut to 32 bits would look like 2 GB, so the size has to
  // be worked out in wider arithmetic.
  ctx->aStreams[0].ulStride = 0x100000;  // 4 MB vertices: 6 x 256 of them pass 4 GB
  BindIndices(ib, 4, std::vector<ULONG>(1024, 0x700));
  const std::vector<ULONG> before = vb.bytes;
  // The index 0x700 is also far beyond the vertex buffer, yet the draw reports the lack of room,
  // so the size is checked before the indices can rule the lines out. Unlike the draws that are
  // dropped with S_OK, this one fails to the caller, and the stream must still be unlocked.
  EXPECT_EQ(dHwl8DrawEdgeFlagLines(ctx.get(), 1, 256, 768), E_OUTOFMEMORY);
  EXPECT_TRUE(Packets().empty());
  EXPECT_EQ(vb.bytes, before);
  EXPECT_EQ(ctx->aStreams[0].pvLocked, nullptr);
}

}  // namespace

namespace {
using namespace hwl8test;

// With so many instances that a packet holds one strip primitive for each, the even trimming would
// never advance: such a strip goes one instance a packet, whole.
TEST_F(Hwl8ImmediateDraw, AStripThatFitsOnePrimitiveForAllInstancesGoesOneInstanceAPacket) {
  // One triangle for each of 5000 instances is 15000 indices, which fits into a buffer of 16384
  // dwords; two would be 20000, which does not. One triangle trimmed to an even number is none.
  const ULONG instances = 5000;
  // 5000 packets on the model would cost minutes under the emulator: each buffer draws its first 16.
  recorder.DrawAtMost(16);
  state()->ulDrawInstances = instances;
  BindIndices(ib, 4, Ramp(6));
  dHwl8DrawImmediate(ctx.get(), 3, 4, 6);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), instances);
  for (const DrawSeen& p : d) {
    ASSERT_EQ(p.instances, 1u);
    // Four triangles of a strip are 6 indices, so each packet holds the whole strip and no join is
    // needed.
    ASSERT_EQ(p.payload[0], 6u);
  }
}

}  // namespace

// Family-8 draw tables and draw emitters: the table chosen at validation, the auto, index-buffer,
// immediate and edge-flag draws, the splitting of long draws and of instance groups, the instanced
// streams' re-pointing and the rounding to the step rates' common multiple.
#include <functional>
#include <numeric>
#include <random>

#include "hwl/draw_common.h"
#include "hwl8/fetch_program.h"
#include "hwl8_draw_fixture.h"

ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {
using namespace hwl8test;

constexpr ULONG kIbBase = 0x1000000;

// ---- the index-buffer draw ----

class Hwl8IndexBufferDraw : public Hwl8Draws {
 protected:
  void SetUp() override {
    Hwl8Draws::SetUp();
    SetUpIndex();
  }
  void SetUpIndex() {
    ctx->Index.pBuffer = &ib.rec;
    ctx->Index.ulStride = 2;
    ctx->Index.ulOffset = 0;
  }
  HostBuf ib{4 * 200000 * 2, kIbBase};
};

TEST_F(Hwl8IndexBufferDraw, FiftyThousandTrianglesGoInThreePiecesEachWhereTheLastEnded) {
  ASSERT_EQ(dHwl8DrawIndexBuffer(ctx.get(), 0, 50000, 150000), S_OK);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 3u);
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
    address += 3 * pieces[k] * 2;
  }
}

TEST_F(Hwl8IndexBufferDraw, StripsRepeatTheirOverlapAtEachPiece) {
  SetSetting(SET_HwIbMaxPrims, 10);
  struct Case {
    ULONG kind, overlap;
  } cases[] = {{3, 2}, {9, 1}};
  for (const Case& c : cases) {
    dHwl8DrawIndexBuffer(ctx.get(), c.kind, 25, 27);
    const std::vector<DrawSeen> d = Draws();
    ASSERT_GE(d.size(), 2u) << c.kind;
    for (size_t k = 1; k < d.size(); ++k) {
      const ULONG prevEnd = d[k - 1].payload[0] + d[k - 1].payload[2] * 2;
      EXPECT_EQ(d[k].payload[0], prevEnd - c.overlap * 2) << "kind " << c.kind << " piece " << k;
    }
  }
}

// Random draws and limits: every primitive is drawn exactly once and no piece is longer than the limit.
TEST_F(Hwl8IndexBufferDraw, PiecesCoverEveryPrimitiveOnceWithinTheLimit) {
  std::mt19937 rng(91);
  const ULONG kinds[] = {0, 3, 5, 7, 9};
  for (int round = 0; round < 300; ++round) {
    const ULONG kind = kinds[rng() % 5];
    const ULONG limit = 1 + rng() % 300;
    const ULONG prims = 1 + rng() % 2000;
    SetSetting(SET_HwIbMaxPrims, limit);
    ASSERT_EQ(dHwl8DrawIndexBuffer(ctx.get(), kind, prims, 0), S_OK);
    const std::vector<DrawSeen> d = Draws();
    const ULONG effective = std::max(limit, 4u);
    if (kind == 5 && prims > effective) {
      EXPECT_TRUE(d.empty()) << "a long indexed fan is dropped";
      continue;
    }
    ULONG drawn = 0;
    for (const DrawSeen& p : d) {
      const ULONG startIndex = (p.payload[0] - kIbBase) / 2;
      EXPECT_EQ(startIndex, drawn * kHwlPrimIndexStep[kind]) << "kind " << kind << " limit " << limit;
      const ULONG n = (p.payload[2] - kHwlPrimFirstIndexCount[kind]) / kHwlPrimIndexStep[kind] + 1;
      EXPECT_EQ(ulHwlIndexCount(kind, n), p.payload[2]);
      EXPECT_LE(n, effective);
      EXPECT_GT(n, 0u);
      drawn += n;
    }
    EXPECT_EQ(drawn, prims) << "kind " << kind << " limit " << limit;
  }
}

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
  EXPECT_EQ(d[1].payload[0], kIbBase + 4 * 6 * 2);
  EXPECT_EQ(d[1].payload[2], 3 * 6u);
}

TEST_F(Hwl8IndexBufferDraw, BelowTheMinimumTheIndicesGoInline) {
  SetSetting(SET_HwIbMinPrims, 5);
  BindIndices(ib, 2, {7, 8, 9, 10, 11, 12});
  dHwl8DrawIndexBuffer(ctx.get(), 0, 2, 6);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].opcode, 0x2Eu);
  EXPECT_EQ(d[0].payload[0], 6u);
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
  void SetUpCase() {
    pHwl8Vs(vs.o())->pProgram = &pHwl8Vs(vs.o())->Program;
    pHwl8Vs(vs.o())->Program.Mem.ulState = MEMBLOCK_ALLOCATED;
    pHwl8Ps(ps.o())->Default.Program.Mem.ulState = MEMBLOCK_ALLOCATED;
    pHwl8Decl(decl.o())->Plain.Mem.ulState = MEMBLOCK_ALLOCATED;
    vs.o()->ulVersion = 0x200;
    ps.o()->ulVersion = 0xFFFF0200;
    state()->pCurrentVs = vs.o();
    state()->pCurrentPs = ps.o();
    state()->pDrawDecl = ctx->pCurrentDecl = decl.o();
    ctx->ulDrawSources = DRAW_SOURCE_STREAMS_GPU | DRAW_SOURCE_INDEX_GPU;
    vSetRenderState(ctx.get(), 8, 3);
  }
  void TearDown() override {
    TearDownCase();
    Hwl8Draws::TearDown();
  }
  void TearDownCase() {
    state()->pCurrentVs = nullptr;
    state()->pCurrentPs = nullptr;
    state()->pDrawDecl = ctx->pCurrentDecl = nullptr;
    pHwl8Decl(decl.o())->ulInstancing = 0;
    ctx->ulPerDrawFlags = 0;
    ctx->ulFlags &= ~CTX_FLAG_TESSELLATION;
    vs.o()->ulVersion = 0x200;
    ps.o()->ulVersion = 0xFFFF0200;
  }
  const PFN_D3D_DRAW* Table(Hwl8DrawTableId id) { return kHwl8DrawTables[id]; }
  Vs vs;
  Ps ps;
  Decl decl;
};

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
      {"no declaration seen at validation", [&] { state()->pDrawDecl = nullptr; }, HWL8_TABLE_NULL, HWL8_TABLE_NULL},
      {"plain fetch program not built", [&] { pHwl8Decl(decl.o())->Plain.Mem.ulState = 0; }, HWL8_TABLE_NULL,
       HWL8_TABLE_NULL},
      {"instanced program wanted but not built",
       [&] { pHwl8Decl(decl.o())->ulInstancing = 1, ctx->ulPerDrawFlags = 8; }, HWL8_TABLE_NULL, HWL8_TABLE_NULL},
      {"tessellation program wanted but not built", [&] { ctx->ulFlags |= CTX_FLAG_TESSELLATION; },
       HWL8_TABLE_NULL, HWL8_TABLE_NULL},
  };
  for (const Case& c : cases) {
    TearDownCase();
    SetUpCase();
    c.set();
    vHwl8SelectDrawTable(ctx.get(), state());
    EXPECT_EQ(ctx->pDrawTable, Table(c.current)) << c.what;
    EXPECT_EQ(ctx->pSysIndexDrawTable, Table(c.sys)) << c.what;
  }
}

TEST_F(Hwl8DrawTable, BufTablesLieThirteenEntriesAfterTheirPartners) {
  EXPECT_EQ(Table(HWL8_TABLE_SOLID) + 13, Table(HWL8_TABLE_SOLID_BUF));
  EXPECT_EQ(Table(HWL8_TABLE_WIRE) + 13, Table(HWL8_TABLE_WIRE_BUF));
  EXPECT_EQ(Table(HWL8_TABLE_SOLID_BUF)[0], &dHwl8DrawIndexBuffer);
  EXPECT_EQ(Table(HWL8_TABLE_SOLID)[1], &dHwl8DrawImmediate);
  EXPECT_EQ(Table(HWL8_TABLE_WIRE_BUF)[1], &dHwl8DrawEdgeFlagLines);
  EXPECT_EQ(Table(HWL8_TABLE_WIRE)[11], &dHwl8DrawAuto);
  for (const auto& t : kHwl8DrawTables) EXPECT_EQ(t[12], nullptr);
}

TEST_F(Hwl8DrawTable, AMismatchedPairDrawsNothingOfAnyKind) {
  vs.o()->ulVersion = 0x300;
  vHwl8SelectDrawTable(ctx.get(), state());
  HostBuf ib(4096, kIbBase);
  BindIndices(ib, 2, std::vector<ULONG>(60, 1));
  for (ULONG kind = 0; kind < 12; ++kind) EXPECT_EQ(ctx->pDrawTable[kind](ctx.get(), kind, 10, 30), S_OK);
  EXPECT_TRUE(Packets().empty());
}

}  // namespace

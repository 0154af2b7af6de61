// Family-6 draw tables and draw emitters on the simulated board: the table choice, the buffer-index
// pieces and their overlap, generated-index draws, and the draws that are dropped.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "hwl6/draw.h"
#include "hwl6/fetch_program.h"
#include "hwl6/shaders.h"
#include "hwl6/validate.h"
#include "hwl6_shader_fixture.h"
#include "hwl_draw_support.h"

// The tests pass two state numbers here: 8, the fill mode (3 solid, 2 wire frame), and 184, which
// switches adaptive tessellation on or off.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {
using namespace hwl6test;
using hwltest::DrawSeen;
using hwltest::HostBuf;

// The index buffer's GPU address. The tests check packet addresses as this base plus a byte
// offset, so a piece that starts in the wrong place shows up as a wrong number.
constexpr ULONG kIbBase = 0x100000;

// Gives each test an open command buffer, a bound 16-bit index buffer and a reader of the packets
// written. Packets and Draws return only what was written since the previous read, so a test can
// draw, read and then check that a later draw wrote nothing.
class Hwl6Draws : public Hwl6Shaders, protected hwltest::DrawReader {
 protected:
  void SetUp() override {
    Hwl6Shaders::SetUp();
    MakeContext();
    CmdBuf* cb = ctx->pCmdBuf;
    if (!cb->pulCur) vCmdBufBegin(cb, FALSE);
    StartReading(&processor, cb);
    ctx->Index.pBuffer = &ib.rec;
    ctx->Index.ulStride = 2;
    ctx->Index.ulOffset = 0;
  }
  void TearDown() override {
    // The scratch goes back while the context is still whole, before the base fixture takes down
    // its own state.
    vCtxFreeScratch(ctx.get());
    Hwl6Shaders::TearDown();
  }
  // Writes the setting word directly, so the value holds for later draws until it is written
  // again; several tests put a limit back before they go on.
  void SetSetting(ULONG w, ULONG value) { device->pSettings->aulWord[w] = value; }
  // 800000 bytes, so 400000 indices of 16 bits or 200000 of 32. One test relies on 200000
  // triangles not fitting: they need 600000 indices, or 1200000 bytes.
  HostBuf ib{4 * 100000 * 2, kIbBase};
};

TEST_F(Hwl6Draws, ThirtyThousandAndTwoTrianglesGoAs15000And15002) {
  ASSERT_EQ(dHwl6DrawBufferIndexed(ctx.get(), 0, 30002, 0), S_OK);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].opcode, 0x2Bu);
  EXPECT_EQ(d[0].type, 4u);
  EXPECT_EQ(d[0].indexType, 0u);
  EXPECT_EQ(d[0].instances, 1u);
  // A DRAW_INDEX payload is address low, address high, index count, initiator. Both addresses are
  // in bytes, so the second piece starts 3 * 15000 * 2 = 90000 bytes after the first.
  EXPECT_EQ(d[0].payload[0], kIbBase);
  EXPECT_EQ(d[0].payload[2], 3u * 15000);
  EXPECT_EQ(d[0].payload[3], 0u);
  EXPECT_EQ(d[1].payload[0], kIbBase + 3 * 15000 * 2);
  EXPECT_EQ(d[1].payload[2], 3u * 15002);
}

// Neighbouring strip pieces must share indices, or the primitives across the cut are lost: two for
// a triangle strip, one for a line strip. A strip piece of 10 triangles holds 12 indices (24
// bytes), and the next piece starts 20 bytes after it.
TEST_F(Hwl6Draws, StripAndLineStripPiecesRepeatTheirOverlap) {
  SetSetting(SET_HwIbMaxPrims, 10);
  struct Case {
    ULONG kind, overlap;
  } cases[] = {{3, 2}, {9, 1}};
  for (const Case& c : cases) {
    dHwl6DrawBufferIndexed(ctx.get(), c.kind, 25, 0);
    const std::vector<DrawSeen> d = Draws();
    // Without a second piece the loop below would compare nothing and the test would pass without
    // checking an overlap.
    ASSERT_GE(d.size(), 2u) << c.kind;
    for (size_t k = 1; k < d.size(); ++k) {
      const ULONG prevEnd = d[k - 1].payload[0] + d[k - 1].payload[2] * 2;
      EXPECT_EQ(d[k].payload[0], prevEnd - c.overlap * 2) << "kind " << c.kind << " piece " << k;
    }
  }
}

TEST_F(Hwl6Draws, PiecesCoverEveryPrimitiveOnceWithinTheLimit) {
  // The fixed seed makes each run draw the same 300 cases, so a failure can be repeated.
  std::mt19937 rng(66);
  // Kind 1 is left out because its triangles take four words in the buffer, which has its own
  // test. The 5 in the modulus below is the length of this list and must change with it.
  const ULONG kinds[] = {0, 3, 5, 7, 9};
  for (int round = 0; round < 300; ++round) {
    const ULONG kind = kinds[rng() % 5];
    const ULONG limit = 1 + rng() % 300;
    const ULONG prims = 1 + rng() % 2000;
    SetSetting(SET_HwIbMaxPrims, limit);
    ASSERT_EQ(dHwl6DrawBufferIndexed(ctx.get(), kind, prims, 0), S_OK);
    const std::vector<DrawSeen> d = Draws();
    // A DRAW_INDEX reads consecutive indices, while a later piece of a fan would have to begin
    // with the centre, which lies only at the start. The long fan is therefore dropped, and the
    // call still returns S_OK.
    if (kind == 5 && prims > limit) {
      EXPECT_TRUE(d.empty()) << "a long indexed fan is dropped";
      continue;
    }
    hwltest::ExpectPiecesCover(d, kind, prims, limit, kIbBase, 2);
  }
}

TEST_F(Hwl6Draws, DrawsThatCannotBeMadeWriteNothing) {
  // Each case breaks one condition and leaves the rest good. The fan is one triangle past 21845,
  // whose 65535 indices are the most that fit in 16 bits. Index.ulOffset counts bytes, so 1 makes
  // the address odd.
  struct Case {
    const char* what;
    ULONG kind, prims;
    std::function<void()> set;
  } cases[] = {
      {"a fan over 21845 triangles", 5, 21846, [] {}},
      {"an odd index address", 0, 3, [&] { ctx->Index.ulOffset = 1; }},
      {"index data shorter than the draw", 0, 200000, [] {}},
      {"no index buffer", 0, 3, [&] { ctx->Index.pBuffer = nullptr; }},
      {"an index size of 3", 0, 3, [&] { ctx->Index.ulStride = 3; }},
      {"no primitives", 0, 0, [] {}},
  };
  for (const Case& c : cases) {
    c.set();
    // A dropped draw must leave no relocation either: an entry without its packet would name a
    // dword that holds no address.
    const ULONG before = ctx->pCmdBuf->ulRelocCount;
    dHwl6DrawBufferIndexed(ctx.get(), c.kind, c.prims, 0);
    EXPECT_TRUE(Packets().empty()) << c.what;
    EXPECT_EQ(ctx->pCmdBuf->ulRelocCount, before) << c.what;
    // Puts back all three index fields, whichever the case changed, so the next case starts from a
    // draw that would succeed.
    ctx->Index.pBuffer = &ib.rec, ctx->Index.ulStride = 2, ctx->Index.ulOffset = 0;
  }
}

// Kind 1 keeps four index words a triangle in the buffer (the fourth its edge flags): the next
// piece starts four words a triangle on, while each DRAW_INDEX counts three indices a triangle.
TEST_F(Hwl6Draws, EdgeFlagTrianglePiecesStepOverTheFlagWords) {
  SetSetting(SET_HwIbMaxPrims, 2);
  dHwl6DrawBufferIndexed(ctx.get(), 1, 5, 0);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 3u);
  // 5 as 2, then the tail of 3 halved: 1 and 2.
  const ULONG first[] = {0, 2, 3}, counts[] = {6, 3, 6};
  // In bytes the pieces start at 0, 2 * 8 = 16 and 3 * 8 = 24, since a triangle takes four 2-byte
  // words. The counts 6, 3 and 6 leave the flag words out.
  for (ULONG k = 0; k < 3; ++k) {
    EXPECT_EQ(d[k].type, 16u);
    EXPECT_EQ(d[k].payload[0], kIbBase + first[k] * 4 * 2) << "piece " << k << " starts at triangle " << first[k];
    EXPECT_EQ(d[k].payload[2], counts[k]);
  }
}

TEST_F(Hwl6Draws, ThirtyTwoBitIndicesAndLineLists) {
  ctx->Index.ulStride = 4;
  dHwl6DrawBufferIndexed(ctx.get(), 7, 4, 0);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 1u);
  // Index type 1 goes with the 4-byte stride and 0 with the 2-byte one. Four separate lines take 8
  // indices.
  EXPECT_EQ(d[0].indexType, 1u);
  EXPECT_EQ(d[0].type, 2u);
  EXPECT_EQ(d[0].payload[2], 8u);
}

TEST_F(Hwl6Draws, GeneratedDrawsAndTheNullTriangle) {
  dHwl6DrawAuto(ctx.get(), 11, 5, 5);
  // In quad mode the line list becomes quads and its index count doubles, from 6 to 12.
  ctx->ulFlags |= CTX_FLAG_QUAD_PATCH;
  dHwl6DrawAuto(ctx.get(), 8, 3, 6);
  ctx->ulFlags |= CTX_FLAG_TESSELLATION;
  dHwl6DrawTessAuto(ctx.get(), 8, 3, 6);
  dHwl6DrawTessAuto(ctx.get(), 2, 3, 9);  // quad mode draws only line lists
  ctx->ulFlags &= ~(CTX_FLAG_QUAD_PATCH | CTX_FLAG_TESSELLATION);
  vHwl6DrawNullTriangle(ctx.get());
  const std::vector<DrawSeen> d = Draws();
  // Five draws are asked for before the null triangle makes its own, but the tessellated kind 2
  // writes nothing in quad mode.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].opcode, 0x2Du);
  EXPECT_EQ(d[0].type, 1u);
  EXPECT_EQ(d[0].payload, (std::vector<ULONG>{5, 2}));
  EXPECT_EQ(d[1].type, HWL6_PRIM_QUADS);
  EXPECT_EQ(d[1].payload, (std::vector<ULONG>{12, 2}));
  // The reader reports the type last written, here the one left by the quad draw before it, so the
  // order of these two draws matters.
  EXPECT_EQ(d[2].type, HWL6_PRIM_QUADS) << "the tessellation draw writes no primitive type";
  // Tessellation adds 4 to the initiator. Buffer, immediate and generated indices use 0, 1 and 2
  // without it, and 4, 5 and 6 with it.
  EXPECT_EQ(d[2].payload, (std::vector<ULONG>{12, 6}));
  EXPECT_EQ(d[3].opcode, 0x2Eu);
  EXPECT_EQ(d[3].type, 4u);
  // Three 32-bit indices, all 0: the triangle has one vertex for all its corners and so covers no
  // area.
  EXPECT_EQ(d[3].payload, (std::vector<ULONG>{3, 1, 0, 0, 0}));
}

TEST_F(Hwl6Draws, ImmediateInstancesOfAnOddCountArePaddedInOnePacket) {
  hwltest::BindIndices(ctx.get(), ib, 2, {0, 1, 2});
  ctx->ulInstanceCount = 3;
  dHwl6DrawImmediate(ctx.get(), 0, 1, 3);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].opcode, 0x2Eu);
  EXPECT_EQ(d[0].instances, 3u);
  EXPECT_EQ(d[0].indexType, 0u);
  // The first word counts the indices of one instance, 3 and not 9. Each copy fills two dwords:
  // 0x10000 packs indices 0 and 1, low half first, and the next holds index 2 with an empty upper
  // half, so the following instance starts on a fresh dword.
  EXPECT_EQ(d[0].payload, (std::vector<ULONG>{3, 1, 0x10000, 2, 0x10000, 2, 0x10000, 2}));
}

// Four instances of a draw that fits the buffer only twice go as two packets of the whole draw, two
// instances each, the instanced stream re-pointed before the second; not as pieces of all four.
TEST_F(Hwl6Draws, ImmediateInstancesTooManyForOneBufferGoInGroupsOfTheWholeDraw) {
  HostBuf vb{0x10000, 0x2000000};
  D3dStreamRecord& s0 = ctx->aStreams[0];
  s0.pBuffer = &vb.rec;
  // The stream's stride and offset are in dwords while the fetch address is in bytes: 4 becomes 16
  // bytes an instance and 8 becomes a start 32 bytes in.
  s0.ulStride = 4;  // dwords
  s0.ulOffset = 8;
  s0.ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_USED | STREAM_FLAG_INSTANCED;
  s0.ulDivider = 1;
  ctx->ulStreamsUsed = 1;
  const ULONG prims = 4000, count = 3 * prims;  // 6000 dwords of 16-bit indices an instance
  std::vector<ULONG> ramp(count);
  for (ULONG i = 0; i < count; ++i) ramp[i] = i & 0xFFFF;
  hwltest::BindIndices(ctx.get(), ib, 2, ramp);
  ctx->ulInstanceCount = 4;
  ASSERT_EQ(dHwl6DrawImmediate(ctx.get(), 0, prims, 0), S_OK);
  const std::vector<sim::Packet3> all = Packets();
  const std::vector<DrawSeen> d = DrawsOf(all);
  ASSERT_EQ(d.size(), 2u);
  for (const DrawSeen& p : d) {
    EXPECT_EQ(p.instances, 2u);
    // Two header words, then two copies of 12000 indices packed two to a dword: 2 + 12000 dwords
    // in each packet.
    ASSERT_EQ(p.payload.size(), 2 + 2 * count / 2);
    EXPECT_EQ(p.payload[0], count);
    // Each instance's copy is the whole index list.
    for (ULONG k = 0; k < 2; ++k) {
      const ULONG* copy = p.payload.data() + 2 + k * count / 2;
      EXPECT_EQ(copy[0], 0x10000u);
      // The last dword holds index 11999 in its high half and 11998 in its low half, which shows
      // that the copy runs to the end of the list.
      EXPECT_EQ(copy[count / 2 - 1], (count - 1) << 16 | (count - 2));
    }
  }
  std::vector<ULONG> streamWords;
  for (const sim::Packet3& p : all)
    if (p.opcode == PKT3_SET_RESOURCE) streamWords.push_back(p.payload[1]);
  // The first group uses the stream as it is already set. The first address written skips two
  // instances of 16 bytes for the second group, and the next one returns to instance 0, so a later
  // draw doesn't start from the moved address.
  EXPECT_EQ(streamWords, (std::vector<ULONG>{0x2000000 + 32 + 2 * 16, 0x2000000 + 32}));
  EXPECT_EQ(state()->aulStreamFetch[0][0], 0x2000000u + 32) << "the stream is back at instance 0";
  // The stream record points at the local buffer, so it is cleared before that buffer goes out of
  // scope.
  ctx->aStreams[0] = {};
  ctx->ulStreamsUsed = 0;
}

TEST_F(Hwl6Draws, ImmediateEdgeFlagTrianglesDropTheFlagWord) {
  hwltest::BindIndices(ctx.get(), ib, 4, {1, 2, 3, 0x700, 4, 5, 6, 0x100});
  dHwl6DrawImmediate(ctx.get(), 1, 2, 6);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 1u);
  // Once the flag words are left out this is a plain triangle list, type 4, unlike the type 16
  // that the same kind gets when it is drawn from the index buffer.
  EXPECT_EQ(d[0].type, 4u);
  EXPECT_EQ(d[0].indexType, 1u);
  EXPECT_EQ(d[0].payload, (std::vector<ULONG>{6, 1, 1, 2, 3, 4, 5, 6}));
  // Index data shorter than the draw is not read.
  dHwl6DrawImmediate(ctx.get(), 1, 200000, 0);
  EXPECT_TRUE(Packets().empty());
}

// Stream 0's buffer takes the lines only when it is one of the driver's rings; an application's
// buffer keeps its bytes and the lines go to the context's own ring.
TEST_F(Hwl6Draws, FlaggedEdgesBecomeALineListFromADriverRingOrTheContextsRing) {
  for (const bool driverRing : {true, false}) {
    SCOPED_TRACE(driverRing ? "driver ring" : "application buffer");
    HostBuf vb{0x1000, 0x3000000};
    hwltest::BindEdgeFlagStream0(ctx.get(), vb);
    if (driverRing) hwltest::MakeDriverRing(vb);
    else vb.rec.ulFlags = BUF_FLAG_VERTEX, vb.rec.ulPlacement = PLACEMENT_LOCAL;
    // A copy of the buffer's bytes, to show afterwards that an application's buffer was not
    // written.
    const std::vector<ULONG> before = vb.bytes;
    ULONG* desc = state()->aulStreamFetch[0];
    // The descriptor is given known words so that the restore can be checked. It starts 0x10 bytes
    // into the 0x1000-byte buffer, and 0xFEF is the 0xFF0 bytes left, less one.
    desc[0] = 0x3000010, desc[1] = 0xFEF, desc[2] = 0x800;
    hwltest::BindIndices(ctx.get(), ib, 2, {1, 2, 3, 0x500, 4, 5, 6, 0});
    ASSERT_EQ(dHwl6DrawEdgeFlagLines(ctx.get(), 1, 2, 6), S_OK);
    const std::vector<sim::Packet3> all = Packets();
    const std::vector<DrawSeen> d = DrawsOf(all);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].opcode, 0x2Du);
    EXPECT_EQ(d[0].type, 2u);
    // Four generated vertices make two lines. The first triangle's flag word 0x500 has two bits
    // set and gives 1-2 and 1-3, leaving out 2-3; the second triangle's word is 0 and adds none.
    EXPECT_EQ(d[0].payload, (std::vector<ULONG>{4, 2}));
    // The first fetch resource the draw emits names the lines: read them where it points.
    std::vector<ULONG> named;
    // Only the first fetch resource is looked at, because a later one may put stream 0's own
    // descriptor back and would name the wrong bytes.
    for (const sim::Packet3& p : all) {
      if (p.opcode != PKT3_SET_RESOURCE || !named.empty()) continue;
      named = hwltest::NamedBytes(driverRing ? &vb.rec : ctx->pEdgeLines, p.payload[1], p.payload[2]);
    }
    EXPECT_EQ(named, (std::vector<ULONG>{1, 101, 2, 102, 1, 101, 3, 103}));
    if (driverRing) {
      // The lines take 4 vertices of 8 bytes from the ring's free space, which was 0x800.
      EXPECT_EQ(vb.rec.ulFreeBytes, 0x800u - 4 * 8);
    } else {
      EXPECT_EQ(vb.bytes, before);
      EXPECT_EQ(vb.rec.ulFreeBytes, 0x800u);
    }
    EXPECT_EQ(desc[0], 0x3000010u) << "stream 0's own descriptor is put back";
    EXPECT_EQ(desc[1], 0xFEFu);
    EXPECT_EQ(ctx->aStreams[0].pvLocked, nullptr);
    // The buffer is local to this pass of the loop, so the stream must let go of it before the
    // next pass builds another.
    ctx->aStreams[0] = {};
    ctx->ulStreamsUsed = 0, ctx->ulStreamMask = 0;
  }
}

// Adaptive tessellation reads 32-bit indices from the stream flagged as holding the factors.
TEST_F(Hwl6Draws, AdaptiveDrawsReadTheTessellationFactorStream) {
  HostBuf factors{0x1000, 0x2400000};
  D3dStreamRecord& s2 = ctx->aStreams[2];
  // Stream 2 is used, with streams 0 and 1 left unflagged, so the draw has to find the factors by
  // the flag and not by position.
  s2.pBuffer = &factors.rec;
  s2.ulOffset = 4;  // dwords
  s2.ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_LAYER_SELECTED;
  ctx->ulFlags |= CTX_FLAG_TESSELLATION;
  SetSetting(SET_HwIbMaxPrims, 10);
  ASSERT_EQ(dHwl6DrawTessAdaptive(ctx.get(), 2, 15, 0), S_OK);
  std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 2u) << "15 triangles as 7 and 8";
  EXPECT_EQ(d[0].opcode, 0x2Bu);
  EXPECT_EQ(d[0].indexType, 1u);
  // The offset of 4 dwords puts the start 16 bytes in. Seven triangles take 21 indices, so the
  // second piece starts 4 * 21 = 84 bytes further on.
  EXPECT_EQ(d[0].payload, (std::vector<ULONG>{0x2400010, 0, 21, 4}));
  EXPECT_EQ(d[1].payload, (std::vector<ULONG>{0x2400010 + 4 * 21, 0, 24, 4}));
  // Quad mode draws only line lists, with doubled counts.
  ctx->ulFlags |= CTX_FLAG_QUAD_PATCH;
  dHwl6DrawTessAdaptive(ctx.get(), 2, 3, 0);
  EXPECT_TRUE(Packets().empty());
  dHwl6DrawTessAdaptive(ctx.get(), 8, 3, 0);
  d = Draws();
  ASSERT_EQ(d.size(), 1u);
  // Three lines have 6 indices, doubled to 12.
  EXPECT_EQ(d[0].payload[2], 12u);
  ctx->ulFlags &= ~CTX_FLAG_QUAD_PATCH;
  // Each case alone must stop the draw. Offset 0x3F8 dwords leaves 32 bytes, or 8 factors, where
  // 15 triangles need 45. A minimum of 16 is one more than the draw has, and unlike the
  // index-buffer draws this one has no immediate form to fall back on.
  struct Case {
    const char* what;
    std::function<void()> set;
  } cases[] = {
      {"a misaligned factor address", [&] { factors.rec.ulGpuBase = 0x2400002; }},
      {"factors shorter than the draw", [&] { s2.ulOffset = 0x3F8; }},
      {"no stream flagged", [&] { s2.ulFlags = STREAM_FLAG_BOUND; }},
      {"below HwIbMinPrims", [&] { SetSetting(SET_HwIbMinPrims, 16); }},
  };
  for (const Case& c : cases) {
    c.set();
    dHwl6DrawTessAdaptive(ctx.get(), 2, 15, 0);
    EXPECT_TRUE(Packets().empty()) << c.what;
    // Undoes what any of the cases changed, so that each tests its own reason alone.
    factors.rec.ulGpuBase = 0x2400000, s2.ulOffset = 4, s2.ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_LAYER_SELECTED;
    SetSetting(SET_HwIbMinPrims, 0);
  }
  s2 = {};
  ctx->ulFlags &= ~CTX_FLAG_TESSELLATION;
  HarvestBuffers();  // before the factor stream goes, so that its buffers carry it
}

// Tessellation-mode index-buffer draws write no primitive type and initiator 4; quad mode draws only
// line lists, each piece's count and advance doubled; below "HwIbMinPrims" the indices go immediate.
TEST_F(Hwl6Draws, TessellationIndexedDrawsKeepTheTypeAndDoubleQuadLines) {
  ctx->ulFlags |= CTX_FLAG_TESSELLATION;
  dHwl6DrawTessBufferIndexed(ctx.get(), 0, 5, 0);
  std::vector<sim::Packet3> all = Packets();
  // The primitive type would come as a SET_CONFIG_REG packet naming its register, so the raw
  // packets are searched as well as the draws.
  for (const sim::Packet3& p : all)
    EXPECT_FALSE(p.opcode == PKT3_SET_CONFIG_REG && p.payload[0] == kPrimTypeReg) << "no primitive type";
  std::vector<DrawSeen> d = DrawsOf(all);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].payload, (std::vector<ULONG>{kIbBase, 0, 15, 4}));
  ctx->ulFlags |= CTX_FLAG_QUAD_PATCH;
  SetSetting(SET_HwIbMaxPrims, 3);
  dHwl6DrawTessBufferIndexed(ctx.get(), 0, 5, 0);
  EXPECT_TRUE(Packets().empty()) << "quad mode draws no triangle list";
  dHwl6DrawTessBufferIndexed(ctx.get(), 7, 4, 0);
  d = Draws();
  ASSERT_EQ(d.size(), 2u) << "4 lines as 2 and 2";
  EXPECT_EQ(d[0].payload, (std::vector<ULONG>{kIbBase, 0, 8, 4}));
  // Two lines have 4 indices, doubled to 8. The start moves on by the same doubled count, 8 * 2 =
  // 16 bytes; an undoubled advance would fetch half of the first piece again.
  EXPECT_EQ(d[1].payload, (std::vector<ULONG>{kIbBase + 8 * 2, 0, 8, 4}));
  ctx->ulFlags &= ~CTX_FLAG_QUAD_PATCH;
  SetSetting(SET_HwIbMaxPrims, 21845);
  // One triangle is below the minimum of 2, so the draw copies its indices into the packet. They
  // must be real data by then, which is why the buffer is bound with values next.
  SetSetting(SET_HwIbMinPrims, 2);
  hwltest::BindIndices(ctx.get(), ib, 2, {0, 1, 2});
  dHwl6DrawTessBufferIndexed(ctx.get(), 0, 1, 0);
  d = Draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].opcode, 0x2Eu);
  EXPECT_EQ(d[0].payload, (std::vector<ULONG>{3, 5, 0x10000, 2})) << "immediate, tessellation initiator";
  SetSetting(SET_HwIbMinPrims, 0);
  ctx->ulFlags &= ~CTX_FLAG_TESSELLATION;
}

// Each DRAW_INDEX address carries a kind-18 relocation at its low dword; with the high-address
// setting the first entry is marked as a pair and a kind-96 entry follows at the high dword.
TEST_F(Hwl6Draws, IndexAddressesCarryTheirRelocations) {
  // The test points the relocation cursor at its own small array and must put the mode, count and
  // cursor back, since the command buffer outlives that array.
  CmdBuf* cb = ctx->pCmdBuf;
  const ULONG mode = cb->ulRelocMode, count = cb->ulRelocCount;
  CmdBufReloc* saved = cb->pRelocCur;
  CmdBufReloc relocs[4] = {};
  cb->ulRelocMode = 1;
  ib.rec.ulGpuHigh = 1;
  recorder.StandIn((ULONGLONG{1} << 32) + kIbBase, 0x1000);  // the index buffer at its high address
  ctx->Index.ulOffset = 8;
  const ULONG handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ib.rec.Alloc.hKmm));
  for (ULONG high = 0; high < 2; ++high) {
    // Each pass starts the list again, so relocs[0] is the entry of this pass's draw.
    cb->pRelocCur = relocs;
    cb->ulRelocCount = 0;
    device->Regs.ulHighPartRelocs = high;
    dHwl6DrawBufferIndexed(ctx.get(), 0, 1, 0);
    // A second entry is read below only when the high-address setting is on, and this check makes
    // sure that it was written.
    ASSERT_EQ(cb->pRelocCur - relocs, high ? 2 : 1) << high;
    const ULONG* words = cb->Desc.pulStorage;
    EXPECT_EQ(relocs[0].ulControl >> 24, 18u) << high;
    EXPECT_EQ((relocs[0].ulControl & 0x1000) != 0, high != 0) << high;
    EXPECT_EQ(relocs[0].hAlloc, handle);
    EXPECT_EQ(relocs[0].ulValue, kIbBase + 8);
    // The entry's offset is in bytes from the start of the command storage, hence the division by
    // 4 to index dwords.
    EXPECT_EQ(words[relocs[0].ulByteOffset / 4], kIbBase + 8) << "the entry names the address-low dword";
    if (high) {
      EXPECT_EQ(relocs[1].ulControl >> 24, 96u);
      EXPECT_EQ(relocs[1].ulValue, 1u);
      EXPECT_EQ(relocs[1].ulByteOffset, relocs[0].ulByteOffset + 4) << "the address-high dword";
    }
    // Reading the draw here also consumes its packets, so the second pass sees only its own.
    EXPECT_EQ(Draws().size(), 1u);
  }
  device->Regs.ulHighPartRelocs = 0;
  ib.rec.ulGpuHigh = 0;
  cb->ulRelocMode = mode, cb->ulRelocCount = count, cb->pRelocCur = saved;
}

// An immediate draw longer than one packet is cut into pieces: the primitives the packets make,
// read back as the hardware assembles them, are the source's primitives in order (strips keep their
// overlap and winding, each fan piece starts with the centre again).
TEST_F(Hwl6Draws, ImmediatePiecesDrawEverySourcePrimitiveOnce) {
  using Prim = std::vector<ULONG>;
  // Turns an index list into the primitives it draws. Odd strip triangles swap their first two
  // corners to keep the winding: a, b, c, d gives (a, b, c) and then (c, b, d). The bounds are
  // written as i + 2 < n because n is unsigned and n - 2 would wrap for a short list.
  auto assemble = [](ULONG kind, const std::vector<ULONG>& v) {
    std::vector<Prim> out;
    const ULONG n = static_cast<ULONG>(v.size());
    if (kind == 0)
      for (ULONG i = 0; i + 2 < n; i += 3) out.push_back({v[i], v[i + 1], v[i + 2]});
    if (kind == 3)
      for (ULONG i = 0; i + 2 < n; ++i) out.push_back(i & 1 ? Prim{v[i + 1], v[i], v[i + 2]} : Prim{v[i], v[i + 1], v[i + 2]});
    if (kind == 5)
      for (ULONG i = 1; i + 1 < n; ++i) out.push_back({v[0], v[i], v[i + 1]});
    if (kind == 9)
      for (ULONG i = 0; i + 1 < n; ++i) out.push_back({v[i], v[i + 1]});
    return out;
  };
  struct Case {
    ULONG kind, prims;
  } cases[] = {{0, 12000}, {3, 40001}, {5, 40000}, {9, 40000}};
  for (const Case& c : cases) {
    const ULONG count = ulHwlIndexCount(c.kind, c.prims);
    std::vector<ULONG> source(count);
    // Multiplying by an odd number modulo 65536 gives no repeats within 65536 steps, and the
    // longest list here is shorter than that. Each index value is therefore distinct, and a lost,
    // repeated or misplaced one changes the result.
    for (ULONG i = 0; i < count; ++i) source[i] = (i * 7 + 3) & 0xFFFF;
    hwltest::BindIndices(ctx.get(), ib, 2, source);
    ASSERT_EQ(dHwl6DrawImmediate(ctx.get(), c.kind, c.prims, 0), S_OK);
    const std::vector<DrawSeen> d = Draws();
    EXPECT_GE(d.size(), 2u) << "kind " << c.kind;
    std::vector<Prim> drawn;
    for (const DrawSeen& p : d) {
      ASSERT_EQ(p.opcode, 0x2Eu);
      std::vector<ULONG> v(p.payload[0]);
      // Two indices share a dword, the even one in the low half, after the two header words.
      for (ULONG k = 0; k < p.payload[0]; ++k) v[k] = p.payload[2 + k / 2] >> (16 * (k & 1)) & 0xFFFF;
      // Strip pieces start on an even triangle, so each piece's winding starts afresh.
      for (const Prim& t : assemble(c.kind, v)) drawn.push_back(t);
    }
    EXPECT_EQ(drawn, assemble(c.kind, source)) << "kind " << c.kind;
  }
}

// The table choice with every program present, and each reason for the null table.
class Hwl6DrawTables : public Hwl6Draws {
 protected:
  void SetUp() override {
    Hwl6Draws::SetUp();
    // Must come before Reset, which stores the address of this block in the program records.
    code = std::vector<ULONG>(16);
    Reset();
  }
  // Returns the fixture to a state where all programs are present and the solid index-buffer table
  // is chosen. It leaves the tessellation flag and render state 184 alone, so a test that changes
  // those restores them itself.
  void Reset() {
    ctx->Vs.pCurrentDecl = reinterpret_cast<VsDeclObject*>(decl.data());
    // A program counts as present when its driver pointer is set, so one small block serves the
    // fetch, vertex and pixel programs.
    pHwl6Decl(ctx->Vs.pCurrentDecl)->aVariant[FETCH6_PLAIN].Alloc.pvDriver = code.data();
    Built(pHwl6Vs(Vs())->Program);
    Built(pHwl6Ps(Ps())->Base.Program);
    state()->pCurrentVs = Vs();
    ctx->pCurrentPixelShader = Ps();
    Vs()->ulVersion = 0x200;
    Ps()->ulVersion = 0xFFFF0200;
    ctx->ulDrawSources = DRAW_SOURCE_STREAMS_GPU | DRAW_SOURCE_INDEX_GPU;
    device->pSettings->aulWord[SET_ForceNullPrimFunc] = 0;
    vSetRenderState(ctx.get(), 8, 3);
  }
  void TearDown() override {
    // The pointers lead into this fixture's own vectors, not to driver allocations, so they are
    // cleared before the base teardown runs. The declaration is needed to reach the fetch program
    // and is therefore cleared after it.
    pHwl6Decl(ctx->Vs.pCurrentDecl)->aVariant[FETCH6_PLAIN].Alloc.pvDriver = nullptr;
    ctx->Vs.pCurrentDecl = nullptr;
    state()->pCurrentVs = nullptr;
    state()->pBoundPixelProgram = nullptr;
    ctx->pCurrentPixelShader = nullptr;
    Hwl6Draws::TearDown();
  }
  void Built(Hwl6Program& p) { p.Mem.Alloc.pvDriver = code.data(); }
  VsObject* Vs() { return reinterpret_cast<VsObject*>(vs.data()); }
  PsObject* Ps() { return reinterpret_cast<PsObject*>(ps.data()); }
  const PFN_D3D_DRAW* Select() {
    vHwl6SelectDrawTables(ctx.get(), state());
    return ctx->pDrawTable;
  }
  // The objects live in 64-bit words to give them 8-byte alignment, and the extra word covers the
  // remainder of the division. All fields start at zero.
  std::vector<ULONGLONG> vs = std::vector<ULONGLONG>(HWL6_VS_OBJECT_BYTES / 8 + 1);
  std::vector<ULONGLONG> ps = std::vector<ULONGLONG>(HWL6_PS_OBJECT_BYTES / 8 + 1);
  std::vector<ULONGLONG> decl = std::vector<ULONGLONG>(HWL6_DECL_OBJECT_BYTES / 8 + 1);
  std::vector<ULONG> code;
};

TEST_F(Hwl6DrawTables, TheTablesFollowTheSourcesFillModeAndPrograms) {
  // The table column is the choice for ordinary draws, and sys the one for indices in system
  // memory, which is an immediate, no-streams or null table here. With tessellation on, that
  // second table is the null one.
  struct Case {
    const char* what;
    std::function<void()> set;
    Hwl6DrawTableId table, sys;
  } cases[] = {
      {"solid, index buffer in GPU memory", [] {}, HWL6_TABLE_SOLID_BUF, HWL6_TABLE_SOLID_IMM},
      {"index buffer not GPU-usable", [&] { ctx->ulDrawSources = DRAW_SOURCE_STREAMS_GPU; }, HWL6_TABLE_SOLID_IMM,
       HWL6_TABLE_SOLID_IMM},
      {"wire frame", [&] { vSetRenderState(ctx.get(), 8, 2); }, HWL6_TABLE_WIRE_BUF, HWL6_TABLE_WIRE_IMM},
      {"streams not GPU-usable", [&] { ctx->ulDrawSources = 0; }, HWL6_TABLE_NO_STREAMS, HWL6_TABLE_NO_STREAMS},
      {"ps_3_0 with vs_2_0", [&] { Ps()->ulVersion = 0xFFFF0300; }, HWL6_TABLE_NULL, HWL6_TABLE_NULL},
      {"vs_3_0 with ps_2_0", [&] { Vs()->ulVersion = 0x300; }, HWL6_TABLE_NULL, HWL6_TABLE_NULL},
      {"vertex program without memory", [&] { pHwl6Vs(Vs())->Program.Mem.Alloc.pvDriver = nullptr; },
       HWL6_TABLE_NULL, HWL6_TABLE_NULL},
      {"no fetch program", [&] { pHwl6Decl(ctx->Vs.pCurrentDecl)->aVariant[FETCH6_PLAIN].Alloc.pvDriver = nullptr; },
       HWL6_TABLE_NULL, HWL6_TABLE_NULL},
      {"tessellation, index buffer in GPU memory", [&] { ctx->ulFlags |= CTX_FLAG_TESSELLATION; },
       HWL6_TABLE_TESS_BUF, HWL6_TABLE_NULL},
      {"tessellation, index buffer not GPU-usable",
       [&] { ctx->ulFlags |= CTX_FLAG_TESSELLATION, ctx->ulDrawSources = DRAW_SOURCE_STREAMS_GPU; },
       HWL6_TABLE_TESS_IMM, HWL6_TABLE_NULL},
      {"adaptive tessellation",
       [&] { ctx->ulFlags |= CTX_FLAG_TESSELLATION, vSetRenderState(ctx.get(), 184, 1); },
       HWL6_TABLE_TESS_ADAPTIVE, HWL6_TABLE_NULL},
      {"tessellation, streams not GPU-usable",
       [&] { ctx->ulFlags |= CTX_FLAG_TESSELLATION, ctx->ulDrawSources = 0; }, HWL6_TABLE_NULL, HWL6_TABLE_NULL},
  };
  for (const Case& c : cases) {
    c.set();
    // Compares the addresses of the tables, not their contents, so two tables with equal entries
    // would still be told apart.
    EXPECT_EQ(Select(), kHwl6DrawTables[c.table]) << c.what;
    EXPECT_EQ(ctx->pSysIndexDrawTable, kHwl6DrawTables[c.sys]) << c.what;
    EXPECT_EQ(ctx->pSavedDrawTable, ctx->pDrawTable) << c.what;
    Reset();
    // Fill mode, adaptive tessellation and the tessellation flag go back by hand, or the next case
    // would inherit them.
    vSetRenderState(ctx.get(), 8, 3);
    vSetRenderState(ctx.get(), 184, 0);
    ctx->ulFlags &= ~CTX_FLAG_TESSELLATION;
  }
}

TEST_F(Hwl6DrawTables, WithoutAPixelShaderVs20DrawsAndVs30DoesNot) {
  ctx->pCurrentPixelShader = nullptr;
  state()->pBoundPixelProgram = &pHwl6Ps(Ps())->Base.Program;  // the fixed-function program
  EXPECT_EQ(Select(), kHwl6DrawTables[HWL6_TABLE_SOLID_BUF]);
  // A vertex shader of version 3.0 gets the null table here even though a pixel program is bound.
  Vs()->ulVersion = 0x300;
  EXPECT_EQ(Select(), kHwl6DrawTables[HWL6_TABLE_NULL]);
}

TEST_F(Hwl6DrawTables, ForceNullPrimFuncTurnsEntriesIntoNoOps) {
  SetSetting(SET_ForceNullPrimFunc, 1);
  const PFN_D3D_DRAW* t = Select();
  // The changed entries go into a table held by the context, so the shared tables that other
  // contexts may use keep theirs.
  EXPECT_EQ(t, ctx->apfnOwnDraw);
  EXPECT_EQ(ctx->pSavedDrawTable, ctx->apfnOwnDraw);
  EXPECT_EQ(ctx->pSysIndexDrawTable, kHwl6DrawTables[HWL6_TABLE_SOLID_IMM]) << "left as chosen";
  for (ULONG j = 0; j < HWL_DRAW_KINDS; ++j) EXPECT_EQ(t[j], &dHwl6DrawNothing) << j;
  SetSetting(SET_ForceNullPrimFunc, 4);
  // Selecting again starts from the chosen table, so the entries that the previous setting turned
  // into no-ops come back, apart from kind 1.
  t = Select();
  for (ULONG j = 0; j < HWL_DRAW_KINDS; ++j)
    EXPECT_EQ(t[j], j == 1 ? &dHwl6DrawNothing : kHwl6DrawTables[HWL6_TABLE_SOLID_BUF][j]) << j;
  // Drawn through the table, kind 0 writes its packet and kind 1 nothing.
  t[1](ctx.get(), 1, 3, 0);
  EXPECT_TRUE(Packets().empty());
  t[0](ctx.get(), 0, 1, 0);
  EXPECT_EQ(Draws().size(), 1u);
}

}  // namespace

// The DrawPrimitives2 entry and parser: malformed streams, draw ranges, inline indices and vertices,
// the op table's record rules, the runtime's callback for unknown commands and query responses.
#include <bit>

#include "d3d_fixture.h"
#include "hwl/draw_common.h"
#include "d3d_private.h"
#include "dp2_private.h"

namespace d3dtest {
namespace {

// Hand-written command streams go through dD3dDrawPrimitives2, and the tests then look at the
// returned ddrval, at dwErrorOffset and at what changed in the context. A Stream collects the
// bytes, the fixture's Run copies them into a memory block that serves as the command surface, and
// RecordDraw, placed in every draw-table entry, notes draws in globals instead of rendering. Those
// globals outlive a test, so SetUp empties the lists, and tests that compare several runs clear
// g_draws in between. The derived fixtures keep the same Run but add a created vertex buffer or
// queries that wait for an answer.
constexpr HRESULT kUnparsed = D3DERR_COMMAND_UNPARSED;
// Not zero, so that an error offset counted from the surface start (16 for the first command) can
// be told from one counted from the start of the commands (0).
constexpr ULONG kCommandOffset = 16;
// 0x02 is a position of three floats and 0x40 a diffuse colour: 12 + 4 = 16 bytes a vertex, the
// stride of 4 dwords that the older-runtime test expects.
constexpr ULONG kFvfXyzDiffuse = 0x42;  // commands start this far into the command surface

// A command stream written the way the runtime lays it out.
class Stream {
 public:
  // Returns the header's offset within the stream, to which a caller adds kCommandOffset to find
  // it in the surface. Nothing ties count to the bytes that follow; the malformed rows rely on
  // that to promise more records than they write.
  ULONG Command(BYTE op, WORD count) {
    ULONG at = Size();
    Word16(op);  // op and reserved byte
    Word16(count);
    return at;
  }
  void Word16(ULONG v) { Append(static_cast<WORD>(v)); }
  void Word32(ULONG v) { Append(v); }
  void Float(FLOAT f) { Append(f); }
  void Bytes(ULONG n, BYTE value = 0) { bytes_.insert(bytes_.end(), n, value); }
  ULONG Size() const { return static_cast<ULONG>(bytes_.size()); }
  const std::vector<BYTE>& bytes() const { return bytes_; }
  // A whole 12-byte command with one record. Tests append one that sets state 152 to 5 as a
  // marker: the value found afterwards tells whether the parser got that far.
  void RenderState(ULONG state, ULONG value) {
    Command(8, 1);
    Word32(state);
    Word32(value);
  }

 private:
  // T alone decides how many bytes are written, and no padding is added, so a dword may start on a
  // 2-byte boundary after an odd number of Word16 calls.
  template <typename T>
  void Append(T v) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&v);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
  }
  std::vector<BYTE> bytes_;
};

// One call of the draw table: its three arguments and the context's start vertex at that moment.
// The defaulted comparison lets a test check a whole list of draws at once, order included.
struct Draw {
  ULONG kind, primitives, count, start;
  bool operator==(const Draw&) const = default;
};
std::vector<Draw> g_draws;
std::vector<BYTE> g_drawIndices;  // the index records a draw saw, when it had inline ones
ULONG g_drawIndexBytes = 0;       // and the size of the record that held them

// One function serves every table entry because the kind arrives as an argument. The index memory
// is copied during the call, as the record may be bound to something else by the time the test
// looks.
extern "C" HRESULT APIENTRY RecordDraw(D3dContext* ctx, ULONG kind, ULONG primitives, ULONG count) {
  g_draws.push_back({kind, primitives, count, ctx->ulDrawStartVertex});
  if (ctx->Index.pBuffer && ctx->Index.pBuffer->pvCpu) {
    const BYTE* p = static_cast<const BYTE*>(ctx->Index.pBuffer->pvCpu);
    // Eight bytes a primitive fits records of three indices and a flag word. For plain indices it
    // takes more than the command holds: two triangles of op 26 have 12 bytes of indices and 16
    // are copied, the rest coming from the bytes behind them.
    g_drawIndices.assign(p, p + primitives * 8);
    g_drawIndexBytes = ctx->Index.pBuffer->ulSize;
  }
  return S_OK;
}

std::vector<BYTE*> g_unknownSeen;
// Bytes from the start of an unknown command to the place where ParseUnknown sends the parser. 8
// is right for a header and one dword, which is what the test writes.
LONG g_unknownStep = 8;
// Plays the runtime's callback. It returns S_OK even when the step leads backwards or out of the
// buffer, so noticing a bad next pointer is left to the parser.
extern "C" HRESULT APIENTRY ParseUnknown(PVOID command, PVOID* next) {
  g_unknownSeen.push_back(static_cast<BYTE*>(command));
  *next = static_cast<BYTE*>(command) + g_unknownStep;
  return S_OK;
}

// Holds one context with the recording table and a vertex layout, plus the structures of the call.
// The call* members are inputs that Run copies into the call data; they keep their value from one
// Run to the next within a test. GoogleTest builds a new fixture object for each test, so they
// need no reset, unlike the globals.
class D3dParserTest : public D3dFixture {
 protected:
  void SetUp() override {
    D3dFixture::SetUp();
    script.caps.VertexShaderVersion = 0xFFFE0300;
    ASSERT_EQ(HalInit(), S_OK);
    ctx = Create();
    ASSERT_NE(ctx, nullptr);
    // The table is a member of the fixture and the context keeps a pointer to it, so the context
    // must be destroyed before the fixture object goes away.
    for (PFN_D3D_DRAW& e : draws) e = RecordDraw;
    ctx->pDrawTable = draws;
    ASSERT_EQ(dVsSetShaderLegacy(ctx, kFvfXyzDiffuse), S_OK);  // draws need a declaration
    g_draws.clear();
    g_drawIndices.clear();
    g_unknownSeen.clear();
    g_unknownStep = 8;
  }
  void TearDown() override {
    // ctx is null here when SetUp stopped before creating it, or when a derived TearDown has
    // destroyed it already.
    if (ctx) Destroy(ctx);
    D3dFixture::TearDown();
  }

  // Runs one DrawPrimitives2 call over the stream, placed kCommandOffset bytes into a surface of
  // `surfaceBytes` (0: just large enough).
  HRESULT Run(const Stream& s, ULONG vertexCount = 16, ULONG surfaceBytes = 0, ULONG length = ~0u) {
    // The 0xCD filling makes untouched bytes recognisable: the response tests check for it at the
    // surface start. The 64 spare bytes behind the stream also take up what RecordDraw copies
    // beyond short inline indices. A later Run may move the block, so take addresses from
    // memory.data() after the Run they belong to.
    memory.assign(surfaceBytes ? surfaceBytes : kCommandOffset + s.Size() + 64, 0xCD);
    std::copy(s.bytes().begin(), s.bytes().end(), memory.begin() + kCommandOffset);
    commands = {};
    commands.fpVidMem = reinterpret_cast<ULONG_PTR>(memory.data());
    // The surface is one linear block, and its pitch carries the size in bytes that the command
    // range is checked against.
    commands.lPitch = static_cast<LONG>(memory.size());
    commandsLocal = {};
    commandsLocal.lpGbl = &commands;
    data = {};
    data.dwhContext = reinterpret_cast<ULONG_PTR>(ctx);
    data.lpDDCommands = &commandsLocal;
    data.dwCommandOffset = kCommandOffset;
    // ~0u asks for the stream's own length, so a test that wants a length which wraps has to pass
    // another large value, such as 0xFFFFFFF8.
    data.dwCommandLength = length == ~0u ? s.Size() : length;
    data.dwVertexLength = vertexCount;
    data.lpdwRStates = renderStates;
    data.dwFlags = callFlags;
    data.lpVertices = callVertices;
    data.dwVertexOffset = callVertexOffset;
    data.dwVertexType = callFvf;
    // Preset to a failure, so a call that returns without writing ddrval cannot pass for a
    // success.
    data.ddrval = E_FAIL;
    // The return value 1 means that the driver handled the call; whether the commands succeeded is
    // told by ddrval alone.
    EXPECT_EQ(dD3dDrawPrimitives2(&data), 1u);
    return data.ddrval;
  }

  D3dContext* ctx = nullptr;
  PFN_D3D_DRAW draws[D3D_DRAW_ENTRIES] = {};
  std::vector<BYTE> memory;
  DD_SURFACE_GLOBAL commands{};
  DD_SURFACE_LOCAL commandsLocal{};
  DrawPrimitives2Data data{};
  // The runtime's copy of the render states, which the call may write to when
  // DP2_FLAG_WRITE_RENDER_STATES is set.
  DWORD renderStates[256] = {};
  DWORD callFlags = 0;
  PVOID callVertices = nullptr;
  DWORD callVertexOffset = 0;
  DWORD callFvf = 0;
};

struct Malformed {
  const char* name;
  void (*write)(Stream&);
  bool complete = false;  // a whole command: one more may follow it (and must not run)
};

TEST_F(D3dParserTest, MalformedCommandsStopTheParseAtTheirOffset) {
  const Malformed rows[] = {
      {"header cut short", [](Stream& s) { s.Word16(8); }},
      {"render states: two records, one present",
       [](Stream& s) {
         // Two records need 16 bytes and 8 are there.
         s.Command(8, 2);
         s.Word32(7);
         s.Word32(1);
       }},
      {"constants whose count wraps the byte size",
       [](Stream& s) {
         s.Command(48, 1);
         s.Word32(0);
         s.Word32(0x10000000);  // 0x10000000 x 16 bytes is 0 in 32 bits
       }},
      {"lights: second record missing",
       [](Stream& s) {
         s.Command(34, 2);
         s.Word32(0);
         s.Word32(2);  // set data: 104 bytes follow
         s.Bytes(104);
       }},
      {"skipped command with a short header",
       [](Stream& s) {
         // This command's fixed part is 12 bytes with the header, as the later row for skipped
         // commands shows; here it ends after 8, before the word that holds the entry count.
         s.Command(31, 1);
         s.Word32(0);
       }},
      {"vertex shader sizes that wrap",
       [](Stream& s) {
         // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, so a sum of the two sizes looks small unless it
         // is formed in a wider type.
         s.Command(45, 1);
         s.Word32(1);
         s.Word32(0xFFFFFFF0);
         s.Word32(0x20);
       }},
      {"clear rectangles missing",
       [](Stream& s) {
         // The 16 bytes are the flags, colour, depth and stencil values. The one rectangle that
         // the count promises would have to follow them.
         s.Command(42, 1);
         s.Bytes(16);
       }},
      {"unknown command without callback", [](Stream& s) { s.Command(70, 0); }, true},
      {"points past the vertex count",
       [](Stream& s) {
         s.Command(1, 1);
         s.Word16(4);   // count
         s.Word16(13);  // start: 13 + 4 > 16
       },
       true},
      {"line list past the vertex count",
       [](Stream& s) {
         // The count is in lines, so 8 of them take 16 vertices.
         s.Command(15, 8);
         s.Word16(1);  // 1 + 16 > 16
       },
       true},
      {"triangle strip past the vertex count",
       [](Stream& s) {
         s.Command(19, 14);
         s.Word16(1);  // 1 + 14 + 2 > 16
       },
       true},
  };
  for (const Malformed& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one context, so the marker goes back to 0 before each of them.
    vSetRenderState(ctx, 152, 0);
    Stream s;
    s.RenderState(145, 1);
    const ULONG bad = s.Size();
    row.write(s);
    // Behind a cut-off command the marker's bytes would be read as the missing records. The
    // render-state row, for one, would find its second record in them and no longer be malformed.
    if (row.complete) s.RenderState(152, 5);  // must not run
    EXPECT_EQ(Run(s), kUnparsed);
    // The good command in front takes 12 bytes, so the offset is 16 + 12 = 28: the start of the
    // bad command, not the place inside it where the data ran out.
    EXPECT_EQ(data.dwErrorOffset, kCommandOffset + bad);
    EXPECT_EQ(ulGetRenderState(ctx, 145), 1u);
    EXPECT_EQ(ulGetRenderState(ctx, 152), 0u);
    EXPECT_TRUE(g_draws.empty());
  }
}

TEST_F(D3dParserTest, CommandRangeOutsideTheSurfaceIsRefusedBeforeAnyCommand) {
  Stream s;
  s.RenderState(152, 5);
  EXPECT_EQ(Run(s, 16, kCommandOffset + 8), kUnparsed);  // 12 bytes of commands, 8 in the surface
  EXPECT_EQ(data.dwErrorOffset, kCommandOffset);
  EXPECT_EQ(ulGetRenderState(ctx, 152), 0u);
  // 16 + 0xFFFFFFF8 comes out as 8 in 32 bits, an end that seems to lie well inside the surface.
  EXPECT_EQ(Run(s, 16, 0, 0xFFFFFFF8), kUnparsed);  // offset plus length wraps in 32 bits
  EXPECT_EQ(ulGetRenderState(ctx, 152), 0u);
}

TEST_F(D3dParserTest, PointsEndingAtTheLastVertexAreDrawnOneMoreIsRefused) {
  Stream good;
  // For this op the header counts records, each with its own vertex count and start, so one
  // command can give several draws.
  good.Command(1, 2);
  good.Word16(4);
  good.Word16(12);  // vertices 12..15 of 16
  good.Word16(0);   // an empty record draws nothing
  good.Word16(16);
  EXPECT_EQ(Run(good), S_OK);
  EXPECT_EQ(g_draws, (std::vector<Draw>{{11, 4, 4, 12}}));
  g_draws.clear();
  Stream bad;
  // The first record, one point at vertex 0, is valid by itself. It must not be drawn either,
  // which means that the ranges of the whole command are checked before its first draw.
  bad.Command(1, 2);
  bad.Word16(1);
  bad.Word16(0);
  bad.Word16(5);
  bad.Word16(12);  // 12 + 5 > 16: the whole command is refused
  EXPECT_EQ(Run(bad), kUnparsed);
  EXPECT_EQ(data.dwErrorOffset, kCommandOffset);
  EXPECT_TRUE(g_draws.empty());
}

TEST_F(D3dParserTest, StreamPrimitivesCheckTheirVertexRange) {
  struct Row {
    BYTE op;
    WORD count, start;
    ULONG vertices;
    HRESULT want;
    Draw draw;  // kind 12: nothing drawn
  };
  // The accepted rows end at or close to the limit of 16: 3 lines take 6 vertices from 10, a strip
  // of 3 lines takes 4 from 12, 5 triangles take 15 from 1. One start further is refused. With a
  // count of 0 the start does not matter, so 99 is accepted and nothing is drawn.
  const Row rows[] = {
      {15, 3, 10, 16, S_OK, {8, 3, 6, 10}},       {15, 0, 99, 16, S_OK, {12, 0, 0, 0}},
      {16, 3, 12, 16, S_OK, {10, 3, 4, 12}},      {16, 3, 13, 16, kUnparsed, {}},
      {18, 5, 1, 16, S_OK, {2, 5, 15, 1}},        {18, 5, 2, 16, kUnparsed, {}},
      {19, 2, 12, 16, S_OK, {4, 2, 4, 12}},       {21, 2, 13, 16, kUnparsed, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "op " << int(r.op) << " count " << r.count << " start " << r.start);
    g_draws.clear();
    Stream s;
    s.Command(r.op, r.count);
    s.Word16(r.start);
    EXPECT_EQ(Run(s, r.vertices), r.want);
    // The result is tested first because refused rows leave their Draw at zeros, and kind 0 is a
    // real kind, not the mark for no draw.
    const bool drawn = r.want == S_OK && r.draw.kind != D3D_PRIMITIVE_NONE;
    EXPECT_EQ(g_draws, drawn ? std::vector<Draw>{r.draw} : std::vector<Draw>{});
  }
}

TEST_F(D3dParserTest, InlineIndicesAreUsedWhereTheyLie) {
  Stream s;
  const ULONG at = s.Command(26, 2);
  s.Word16(7);  // base vertex
  for (WORD i : {0, 1, 2, 2, 1, 3}) s.Word16(i);
  // Header, base vertex and six indices take 4 + 2 + 12 = 18 bytes. The marker starts right there,
  // so a parser that rounded up to a dword would miss it.
  s.RenderState(152, 5);  // the next command follows the last index
  EXPECT_EQ(Run(s), S_OK);
  // Six indices for two triangles, and the command's base vertex 7 arrives as the draw's start
  // vertex.
  EXPECT_EQ(g_draws, (std::vector<Draw>{{0, 2, 6, 7}}));
  // The 6 bytes skipped are the 4-byte header and the 2-byte base vertex. Comparing addresses
  // proves that the indices were not copied elsewhere.
  const BYTE* indices = memory.data() + kCommandOffset + at + 6;
  ASSERT_NE(ctx->Index.pBuffer, nullptr);
  EXPECT_EQ(ctx->Index.pBuffer->pvCpu, indices);
  EXPECT_EQ(ctx->Index.pBuffer->ulHandle, BUF_INLINE_HANDLE | (reinterpret_cast<ULONG_PTR>(indices) & 0xFFFF));
  EXPECT_EQ(ctx->Index.pBuffer->ulPlacement, BUF_PLACEMENT_USER);
  EXPECT_EQ(ctx->Index.ulStride, 2u);
  // The record holds the command's six indices, so a layer's range check lets the draw through.
  EXPECT_EQ(ctx->Index.pBuffer->ulSize, 12u);
  EXPECT_EQ(ctx->ulVertexInputDirty & 0x12, 0x12u);  // 0x200 is taken by the draw's stream set-up
  EXPECT_EQ(ulGetRenderState(ctx, 152), 5u);
}

// Every inline-index command's index record holds what the layers read for its draw, so the layers'
// range check lets each draw through (op 3's records carry edge flags after their three indices).
TEST_F(D3dParserTest, InlineIndexRecordsCoverWhatTheLayersRead) {
  struct Case {
    BYTE op;
    bool based;
    // For two primitives, separate lines take 4 indices (8 bytes), a line strip 3 (6 bytes), a
    // triangle strip or fan 4 (8 bytes) and separate triangles 6 (12 bytes). Op 3 stores 8 bytes a
    // triangle.
    ULONG recordBytes;  // bytes of the command's records for two primitives
  } cases[] = {{2, false, 8}, {3, false, 16}, {17, true, 6}, {20, true, 8}, {22, true, 8}, {26, true, 12}, {27, true, 8}};
  for (const Case& c : cases) {
    g_draws.clear();
    Stream s;
    s.Command(c.op, 2);
    if (c.based) s.Word16(1);
    for (ULONG i = 0; i < c.recordBytes / 2; ++i) s.Word16(i % 3);
    // Reset for each case, since RecordDraw leaves the old size in place when it finds no index
    // memory.
    g_drawIndexBytes = 0;
    EXPECT_EQ(Run(s), S_OK) << int(c.op);
    ASSERT_EQ(g_draws.size(), 1u) << int(c.op);
    ASSERT_NE(ctx->Index.pBuffer, nullptr);
    EXPECT_EQ(g_drawIndexBytes, c.recordBytes) << int(c.op);
    EXPECT_GE(ULONGLONG{g_drawIndexBytes}, ullHwlIndexBytes(g_draws[0].kind, 2, 2)) << int(c.op);
  }
}

TEST_F(D3dParserTest, OnlyTheLastIndexBufferRecordIsBound) {
  BYTE indices[3][32] = {};
  for (ULONG i = 0; i < 3; ++i) ASSERT_NE(EnterUserBuffer(11 + i, indices[i], 32, DDSCAPS2_INDEXBUFFER), nullptr);
  Stream s;
  s.Command(51, 3);
  for (ULONG h : {11, 12, 13}) {
    s.Word32(h);
    // The last record differs in stride as well as in handle, so taking the handle from one record
    // and the stride from another would show.
    s.Word32(h == 13 ? 4 : 2);
  }
  EXPECT_EQ(Run(s), S_OK);
  EXPECT_EQ(ctx->Index.ulHandle, 13u);
  EXPECT_EQ(ctx->Index.ulStride, 4u);
  EXPECT_EQ(ctx->Index.pBuffer, pHandleToBuffer(13, Node()));
}

TEST_F(D3dParserTest, RenderStatesGoBackToTheRuntimeOnlyUpToState135) {
  Stream s;
  s.Command(8, 3);
  // 135 is the last state that is written back and 136 the first that is not. The values 1001,
  // 1135 and 1136 tell the states apart.
  for (ULONG state : {1, 135, 136}) {
    s.Word32(state);
    s.Word32(state + 1000);
  }
  Run(s);  // without the flag nothing is written back
  EXPECT_EQ(renderStates[1], 0u);
  callFlags = DP2_FLAG_WRITE_RENDER_STATES;
  EXPECT_EQ(Run(s), S_OK);
  EXPECT_EQ(renderStates[1], 1001u);
  EXPECT_EQ(renderStates[135], 1135u);
  EXPECT_EQ(renderStates[136], 0u);
  EXPECT_EQ(ulGetRenderState(ctx, 136), 1u);  // kept as a boolean
}

TEST_F(D3dParserTest, MaterialTakesTheLastRecord) {
  Stream s;
  s.Command(33, 2);
  for (ULONG record = 0; record < 2; ++record) {
    // A record is 17 dwords. The first holds 0 to 16 and the second 100 to 116, so the 100 and 116
    // expected below can come from the second alone.
    for (ULONG w = 0; w < 17; ++w) s.Word32(record * 100 + w);
  }
  EXPECT_EQ(Run(s), S_OK);
  EXPECT_EQ(ctx->aulMaterial[0], 100u);
  EXPECT_EQ(ctx->aulMaterial[16], 116u);
  EXPECT_EQ(ctx->ulDirtyA & DIRTY_A_MATERIAL, DIRTY_A_MATERIAL);
}

TEST_F(D3dParserTest, UserStreamRecordsBindStreamZeroOnly) {
  BYTE vertices[256] = {};
  Stream s;
  s.Command(50, 3);
  s.Word32(0);
  s.Word32(20);
  s.Word32(1);
  s.Word32(99);
  s.Word32(0);
  s.Word32(24);
  // None of the records would give this stride (99 bytes is no whole number of dwords, 20 and 24
  // make 5 and 6), so a 7 afterwards shows that the record for stream 1 was passed over.
  ctx->aStreams[1].ulStride = 7;
  callFlags = DP2_FLAG_USER_VERTICES;
  callVertices = vertices;
  callVertexOffset = 8;
  EXPECT_EQ(Run(s, 4), S_OK);
  // 24 bytes from the third record; the first one's 20 bytes would have left 5.
  EXPECT_EQ(ctx->aStreams[0].ulStride, 6u);  // dwords
  ASSERT_NE(ctx->aStreams[0].pBuffer, nullptr);
  EXPECT_EQ(ctx->aStreams[0].pBuffer->pvCpu, vertices + 8);
  EXPECT_EQ(ctx->aStreams[1].ulStride, 7u);
}

// Binding user memory drops the streams' usage: the next draw links the declaration's streams again,
// also when stream 0 was bound already.
TEST_F(D3dParserTest, AUserStreamIsLinkedAgainByTheNextDraw) {
  BYTE vertices[256] = {};
  callFlags = DP2_FLAG_USER_VERTICES;
  callVertices = vertices;
  // The second pass starts with stream 0 bound and linked by the first, the case in which a rebind
  // could be taken for no change.
  for (int pass = 0; pass < 2; ++pass) {
    Stream s;
    s.Command(50, 1);
    s.Word32(0);
    s.Word32(16);
    s.Command(18, 1);  // one triangle from vertex 0
    s.Word16(0);
    g_draws.clear();
    EXPECT_EQ(Run(s), S_OK);
    EXPECT_EQ(g_draws, (std::vector<Draw>{{2, 1, 3, 0}})) << pass;
    EXPECT_TRUE(ctx->aStreams[0].ulFlags & STREAM_FLAG_USED) << pass;
  }
  // In the loop the draw sets the flag again, which hides that the binding cleared it. A binding
  // without a draw makes that visible.
  Stream bindOnly;
  bindOnly.Command(50, 1);
  bindOnly.Word32(0);
  bindOnly.Word32(16);
  EXPECT_EQ(Run(bindOnly), S_OK);
  EXPECT_FALSE(ctx->aStreams[0].ulFlags & STREAM_FLAG_USED);
}

// An older runtime's call vertices become stream 0 with the call's vertex count as the vertex range.
TEST_F(D3dParserTest, AnOlderRuntimesCallVerticesSetTheVertexRange) {
  ctx->ulInterfaceVersion = 3;
  BYTE vertices[256] = {};
  callFlags = DP2_FLAG_USER_VERTICES;
  callVertices = vertices;
  callVertexOffset = 16;
  callFvf = kFvfXyzDiffuse;
  // A range and an index offset that differ from what the call must leave behind, so that the
  // zeros and the 7 checked below can only come from the call.
  vCtxSetIndexRange(ctx, 5, 9);
  ctx->Index.ulOffset = 12;
  Stream s;
  s.RenderState(152, 5);
  EXPECT_EQ(Run(s, 7), S_OK);
  EXPECT_EQ(ctx->ulRangeLow, 0u);
  EXPECT_EQ(ctx->ulRangeCount, 7u);
  EXPECT_EQ(ctx->Index.ulOffset, 0u);
  ASSERT_NE(ctx->aStreams[0].pBuffer, nullptr);
  EXPECT_EQ(ctx->aStreams[0].pBuffer->pvCpu, vertices + 16);
  EXPECT_EQ(ctx->aStreams[0].ulStride, 4u);  // position and colour: 16 bytes
  EXPECT_EQ(ulGetRenderState(ctx, 152), 5u);
}

// An older runtime's vertices in a video-memory buffer, made by the buffer callback.
class D3dCallBufferTest : public D3dParserTest {
 protected:
  void SetUp() override {
    D3dParserTest::SetUp();
    vidmem.Open(device);
    global.lPitch = 4096;
    local.lpGbl = &global;
    local.lpSurfMore = &more;
    local.ddsCaps.dwCaps = kWriteOnly | DDSCAPS_EXECUTEBUFFER;
    more.ddsCapsEx.dwCaps2 = desc.ddsCapsEx.dwCaps2 = DDSCAPS2_VERTEXBUFFER;
    desc.ddsCaps.dwCaps = kWriteOnly;
    ASSERT_EQ(dBufferCreate(device, &local, &desc, &ddGlobal), S_OK);
    vb = reinterpret_cast<BufRecord*>(global.dwReserved1);
    ASSERT_NE(vb, nullptr);
    // With user placement the tests would take the same path as plain user memory and show nothing
    // about a buffer with its own GPU address.
    ASSERT_NE(vb->ulPlacement, BUF_PLACEMENT_USER);
    ctx->ulInterfaceVersion = 3;
    callVertices = &local;  // the vertex surface shares the user pointer's word
    callVertexOffset = 32;
    callFvf = kFvfXyzDiffuse;
  }
  // Undoes SetUp backwards: the context goes first, while the buffer bound to it still exists, and
  // the buffer before the memory services close. Setting ctx to null keeps the base TearDown from
  // destroying it a second time.
  void TearDown() override {
    Destroy(ctx);
    ctx = nullptr;
    dBufferDestroy(device, &local);
    DestroyLocal();
    vidmem.Close(device);
    D3dParserTest::TearDown();
  }
  static constexpr ULONG kWriteOnly = 0x10000;
  VidMemServices vidmem;
  DD_SURFACE_GLOBAL global{};
  DD_SURFACE_LOCAL local{};
  DD_SURFACE_MORE more{};
  DDSURFACEDESC desc{};
  BufRecord* vb = nullptr;
};

// Stream 0 is the buffer itself at the call's offset, so a draw reads the buffer's own GPU memory
// (and the release step sees a video-memory buffer); with the memory word 0 the buffer record
// gives the address.
TEST_F(D3dCallBufferTest, TheBufferIsStreamZeroAtTheCallsOffset) {
  for (bool memoryWord : {true, false}) {
    SCOPED_TRACE(memoryWord ? "memory word set" : "memory word 0");
    if (!memoryWord) global.fpVidMem = 0;
    // Set beforehand, so that finding it clear afterwards shows that the call cleared it. The
    // user-memory part below expects it set again.
    ctx->ulFlags |= CTX_FLAG_NO_CALL_VB;
    Stream s;
    s.Command(18, 1);  // one triangle from vertex 0
    s.Word16(0);
    g_draws.clear();
    ASSERT_EQ(Run(s, 3), S_OK);
    EXPECT_EQ(g_draws.size(), 1u);
    const D3dStreamRecord& s0 = ctx->aStreams[0];
    EXPECT_EQ(s0.pBuffer, vb);
    EXPECT_EQ(vb->pOwner, ctx);
    EXPECT_EQ(s0.ulAddress, static_cast<ULONG>(vb->Alloc.ullGpuAddr) + 32);
    EXPECT_FALSE(ctx->ulFlags & CTX_FLAG_NO_CALL_VB);
  }
  // User memory is read through the scratch record, which needs no release step.
  BYTE vertices[256] = {};
  callFlags = DP2_FLAG_USER_VERTICES;
  callVertices = vertices;
  Stream s;
  s.RenderState(152, 5);
  ASSERT_EQ(Run(s, 3), S_OK);
  EXPECT_EQ(ctx->aStreams[0].pBuffer, ctx->pScratchVertices);
  EXPECT_EQ(ctx->aStreams[0].pBuffer->pvCpu, vertices + 32);
  EXPECT_TRUE(ctx->ulFlags & CTX_FLAG_NO_CALL_VB);
}

TEST_F(D3dParserTest, WireframeFanBecomesTrianglesWithTheirEdgeFlags) {
  // Render state 8 is the fill mode: 2 draws edges only and 3 fills. The same stream runs under
  // both.
  vSetRenderState(ctx, 8, 2);
  // The stride has to be in place before the call, as it tells the parser how many bytes the
  // inline vertices take: 5 x 12 = 60, behind which the marker command starts.
  ctx->aStreams[0].ulStride = 3;  // 12 bytes
  Stream s;
  s.Command(23, 3);  // five vertices
  // Bits 0, 1, 3 and 5 are set. Triangle 0 gets 1 from bit 1 and 4 from bit 0. Bit 2 is clear, so
  // triangle 1 gets nothing. Triangle 2 gets 1 from bit 3 and nothing more, since bit 4 is clear.
  s.Word32(0b101011);
  s.Bytes(5 * 12);
  s.RenderState(152, 5);
  EXPECT_EQ(Run(s), S_OK);
  EXPECT_EQ(g_draws, (std::vector<Draw>{{1, 3, 9, 0}}));
  ASSERT_EQ(g_drawIndices.size(), 24u);
  // Reads word w of the 8-byte record i: words 0 to 2 are the vertex indices, and word 3 has the
  // edge flags in its upper byte.
  auto rec = [&](ULONG i, ULONG w) {
    WORD v;
    std::memcpy(&v, g_drawIndices.data() + i * 8 + w * 2, 2);
    return v;
  };
  // Triangle i uses vertices i+1, i+2 and 0; its flags: bit i+1, the last also bit i+2, the first bit 0.
  EXPECT_EQ(g_drawIndexBytes, 24u) << "the edge records' bytes";
  EXPECT_EQ(rec(0, 0), 1);
  EXPECT_EQ(rec(0, 1), 2);
  EXPECT_EQ(rec(0, 2), 0);
  EXPECT_EQ(rec(0, 3), (1 | 4) << 8);
  EXPECT_EQ(rec(1, 3), 0 << 8);
  EXPECT_EQ(rec(2, 3), (1 | 0) << 8);
  EXPECT_EQ(ctx->aStreams[0].ulStride, 3u);  // stream 0 is given back
  EXPECT_EQ(ulGetRenderState(ctx, 152), 5u);

  g_draws.clear();
  vSetRenderState(ctx, 8, 3);
  EXPECT_EQ(Run(s), S_OK);
  // Filled, the fan needs no edge flags and stays a fan: 3 triangles over 3 + 2 = 5 vertices.
  EXPECT_EQ(g_draws, (std::vector<Draw>{{6, 3, 5, 0}}));
}

TEST_F(D3dParserTest, UnknownCommandsGoToTheRuntimeWhichMustMoveForward) {
  device->D3d.pfnParseUnknown = ParseUnknown;
  Stream s;
  s.Command(70, 1);
  s.Word32(0);
  s.RenderState(152, 5);
  EXPECT_EQ(Run(s), S_OK);
  ASSERT_EQ(g_unknownSeen.size(), 1u);
  EXPECT_EQ(g_unknownSeen[0], memory.data() + kCommandOffset);
  EXPECT_EQ(ulGetRenderState(ctx, 152), 5u);

  // 0 would bring the parser to the same command again and again, -4 leads in front of it, and 100
  // lies far behind the end of the 20-byte stream.
  for (LONG step : {0, -4, 100}) {
    SCOPED_TRACE(step);
    g_unknownStep = step;
    vSetRenderState(ctx, 152, 0);
    EXPECT_EQ(Run(s), kUnparsed);
    EXPECT_EQ(data.dwErrorOffset, kCommandOffset);
    EXPECT_EQ(ulGetRenderState(ctx, 152), 0u);
  }
}

TEST_F(D3dParserTest, OlderRuntimesNeedTheCallsVertices) {
  ctx->ulInterfaceVersion = 3;
  Stream s;
  // The stream needs no vertices at all and is refused nonetheless: the check comes before the
  // first command.
  s.RenderState(152, 5);
  EXPECT_EQ(Run(s), MakeDdHresult(0x1B3));  // no vertex surface, no user pointer
  EXPECT_EQ(data.dwErrorOffset, kCommandOffset);
  EXPECT_EQ(ulGetRenderState(ctx, 152), 0u);
}

TEST_F(D3dParserTest, EmptyBuffersAndTheNullDriverParseNothing) {
  Stream empty;
  EXPECT_EQ(Run(empty), S_OK);
  EXPECT_EQ(data.dwErrorOffset, 0u);
  Setting(SET_NullDriver) = 1;
  ctx->ulInterfaceVersion = 4;
  Stream s;
  s.RenderState(152, 5);
  EXPECT_EQ(Run(s), S_OK);
  EXPECT_EQ(ulGetRenderState(ctx, 152), 0u);
}

// What a command answers when its records are whole: the parser's rules for each kind of record set.
TEST_F(D3dParserTest, CommandResultsFollowTheirRecordRules) {
  struct Row {
    const char* name;
    void (*write)(Stream&);
    HRESULT want;
    bool (*check)(const D3dContext*);
  };
  const Row rows[] = {
      {"even vertex shader handles are ignored",
       [](Stream& s) {
         s.Command(46, 1);
         s.Word32(2);
       },
       S_OK, nullptr},
      {"a failed declaration delete fails the shader command",
       [](Stream& s) {
         // Handle 2 is even and ignored, as in the row above, so the failure can only come from 3.
         s.Command(46, 2);
         s.Word32(2);
         s.Word32(3);
       },
       D3DERR_SHADER_CALL, nullptr},
      {"declarations count their elements",
       [](Stream& s) {
         // A record takes 24 bytes here: handle, element count and two elements of 8 bytes. The
         // parser reaches the second record only by counting elements, and selecting handle 7
         // afterwards proves that it got there.
         s.Command(71, 2);
         for (ULONG handle : {5u, 7u}) {
           s.Word32(handle);
           s.Word32(2);
           s.Word32(0);  // stream 0, offset 0
           s.Word32(0x00000002);  // three floats, position
           s.Word32(0x000C0000);  // offset 12
           // From the low byte up this is type 4, method 0, usage 10 and usage index 0; the check
           // below looks for the 10.
           s.Word32(0x000A0004);  // colour
         }
         s.Command(73, 1);
         s.Word32(7);
       },
       S_OK,
       [](const D3dContext* c) {
         return c->Vs.pCurrentDecl && c->Vs.pCurrentDecl->ulElementCount == 2 && c->Vs.pCurrentDecl->ulRefCount == 2 &&
                c->Vs.pCurrentDecl->aElements[1].bUsage == 10;
       }},
      {"a malformed vertex shader fails its command",
       [](Stream& s) {
         s.Command(74, 1);
         s.Word32(3);
         s.Word32(8);
         s.Word32(0xFFFE0200);
         s.Word32(0x02000001);  // no end token within the size
       },
       D3DERR_SHADER_CALL, nullptr},
      {"a refused shader record fails its command, the records after it are still created",
       [](Stream& s) {
         s.Command(74, 2);
         s.Word32(3);
         s.Word32(8);
         s.Word32(0xFFFE0200);
         s.Word32(0x02000001);  // no end token within the size
         s.Word32(5);
         s.Word32(8);
         s.Word32(0xFFFE0200);
         s.Word32(0x0000FFFF);
       },
       D3DERR_SHADER_CALL,
       [](const D3dContext* c) {
         // The capacity is compared first because slots 5 and 3 may be read only when the table
         // has grown past them.
         const auto* table = static_cast<VsObject* const*>(c->Vs.Shaders.pData);
         return c->Vs.Shaders.ulCapacity > 5 && table[5] != nullptr && table[3] == nullptr;
       }},
      {"set shader remembers every handle",
       [](Stream& s) {
         s.Command(47, 2);
         s.Word32(0x11);
         s.Word32(0x22);
       },
       S_OK, [](const D3dContext* c) { return c->ulVsHandle == 0x22; }},
      {"an unknown light operation",
       [](Stream& s) {
         s.Command(34, 1);
         s.Word32(0);
         s.Word32(5);
       },
       E_INVALIDARG, nullptr},
      {"clip planes beyond the sixth are ignored",
       [](Stream& s) {
         // Planes count from 0, so 6 is the seventh. Its 20-byte record must still be stepped over
         // to reach the one for plane 2, which sets bit 2 (0x4) in the dirty mask.
         s.Command(44, 2);
         for (ULONG index : {6u, 2u}) {
           s.Word32(index);
           for (int i = 0; i < 4; ++i) s.Float(0.5f);
         }
       },
       S_OK, [](const D3dContext* c) { return c->ulClipPlaneDirtyMask == 0x4 && c->afClipPlanes[2][3] == 0.5f; }},
      {"targets by a handle the context does not know",
       [](Stream& s) {
         // The header's count is 0, yet the two handles behind it are read: the refusal comes from
         // 0x999.
         s.Command(41, 0);
         s.Word32(0x999);
         s.Word32(0);
       },
       E_INVALIDARG, nullptr},
      {"the first record binds a second colour target",
       [](Stream& s) {
         s.Command(85, 2);
         s.Word32(1);
         s.Word32(0x101);
         s.Word32(2);
         // The handle that the row above is refused for. Success here shows that the second record
         // has no effect.
         s.Word32(0x999);
       },
       S_OK, [](const D3dContext* c) { return c->ulColorTargets == 2 && c->aulTargetHandle[1] == 0x101; }},
      {"W range",
       [](Stream& s) {
         s.Command(29, 0);
         s.Float(0.25f);
         s.Float(2.0f);
       },
       S_OK, [](const D3dContext* c) { return c->fNearW == 0.25f && (c->ulFlags & CTX_FLAG_W_RANGE); }},
      {"skipped commands of their own size",
       [](Stream& s) {
         s.Command(31, 1);
         s.Word32(0);
         // The parser must step over 12 + 2 x 4 = 20 bytes here and 4 + 20 for op 66 to arrive
         // exactly at the end of the stream.
         s.Word32(2 << 16);  // two entries after the 12-byte header
         s.Bytes(8);
         s.Command(66, 1);
         s.Bytes(20);
       },
       S_OK, nullptr},
  };
  device->D3d.Caps.NumSimultaneousRTs = 4;  // a second colour target needs caps that allow it
  // The rows run in order on one context, so objects and states from an earlier row are still
  // there for the later ones.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Stream s;
    r.write(s);
    EXPECT_EQ(Run(s), r.want);
    if (r.check) {
      EXPECT_TRUE(r.check(ctx));
    }
  }
}

// A create under a handle the runtime would never hand out must not grow its table to the handle.
TEST_F(D3dParserTest, HandlesPastTheTablesReachAreRefusedWithoutGrowingThem) {
  struct Row {
    const char* name;
    void (*write)(Stream&, ULONG handle);
    // Picks the table that the record's handle indexes, so one loop can watch the capacity of
    // different tables.
    GrowArray& (*table)(D3dContext*);
    HRESULT refused;
  };
  const Row rows[] = {
      {"vertex shader function",
       [](Stream& s, ULONG h) {
         s.Command(74, 1);
         for (ULONG w : {h, 20u, 0xFFFE0200u, 0x02000001u, 0xC00F0000u, 0x90E40000u, 0x0000FFFFu}) s.Word32(w);
       },
       [](D3dContext* c) -> GrowArray& { return c->Vs.Shaders; }, D3DERR_SHADER_CALL},
      {"vertex declaration",
       [](Stream& s, ULONG h) {
         s.Command(71, 1);
         for (ULONG w : {h, 1u, 0u, 0x00000002u}) s.Word32(w);
       },
       [](D3dContext* c) -> GrowArray& { return c->Vs.Decls; }, D3DERR_SHADER_CALL},
      {"combined vertex shader",
       [](Stream& s, ULONG h) {
         s.Command(45, 1);
         for (ULONG w : {h, 8u, 20u, 0x20000000u, 0xFFFFFFFFu}) s.Word32(w);  // declaration: stream 0, end
         for (ULONG w : {0xFFFE0200u, 0x02000001u, 0xC00F0000u, 0x90E40000u, 0x0000FFFFu}) s.Word32(w);
       },
       [](D3dContext* c) -> GrowArray& { return c->Vs.Decls; }, D3DERR_SHADER_CALL},
      {"query",
       [](Stream& s, ULONG h) {
         s.Command(84, 1);
         s.Word32(h);
         s.Word32(8);  // event
       },
       [](D3dContext* c) -> GrowArray& { return c->Queries.Handles; }, E_OUTOFMEMORY},
      {"state block",
       [](Stream& s, ULONG h) {
         // Two commands are written, but the error offset expected below is the first one's: the
         // handle is refused at the begin already.
         for (ULONG operation : {0u, 1u}) {  // begin, end
           s.Command(39, 1);
           s.Word32(operation);
           s.Word32(h);
           s.Word32(0);
         }
       },
       [](D3dContext* c) -> GrowArray& { return c->StateBlocks.Handles; }, E_OUTOFMEMORY},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A run with handle 7 shows that the record itself is well formed, so a later refusal is due
    // to the handle alone. It also brings the table to the capacity that must then stay.
    Stream small;
    r.write(small, 7);
    EXPECT_EQ(Run(small), S_OK);
    const ULONG capacity = r.table(ctx).ulCapacity;
    EXPECT_GT(capacity, 7u);
    for (ULONG handle : {D3D_HANDLE_LIMIT + 1, 0x10000003u}) {
      Stream large;
      r.write(large, handle);
      EXPECT_EQ(Run(large), r.refused) << std::hex << handle;
      EXPECT_EQ(data.dwErrorOffset, kCommandOffset);
      EXPECT_EQ(r.table(ctx).ulCapacity, capacity);
    }
  }
}

TEST_F(D3dParserTest, CallsLeaveTheInCallbackWordAsTheyFoundIt) {
  lock.ulWindowState = 1;
  lock.ulWindowBudget = 100;
  const ULONGLONG word = ullDxInCallbackWord(&lock);
  Stream s;
  s.RenderState(152, 5);
  Run(s);
  // The second run repeats the render state and adds an op 0 command. Its result is not looked at,
  // because the lock's words are what counts here.
  s.Command(0, 0);
  Run(s);
  EXPECT_EQ(ullDxInCallbackWord(&lock), word);
  // The two calls take one each from the budget: 100 - 2.
  EXPECT_EQ(lock.ulWindowBudget, 98u);
  EXPECT_EQ(lock.ulRecursion, 0u);
}

// Starts with queries 5 and 6 created and issued, so that even a call over an empty stream has
// results to hand back.
class D3dResponseTest : public D3dParserTest {
 protected:
  void SetUp() override {
    D3dParserTest::SetUp();
    script.queryReadyAnswer = 1;
    for (ULONG id : {5, 6}) {
      ASSERT_EQ(dQueryCreate(ctx, id, 11), S_OK);  // answered by the layer's slot 60
      ASSERT_EQ(dQueryIssue(ctx, id, 1), S_OK);
    }
  }
  // Copies the bytes out, so the offset need not be aligned. The caller keeps byte + 4 within the
  // surface.
  ULONG Word(ULONG byte) const {
    ULONG w;
    std::memcpy(&w, memory.data() + byte, 4);
    return w;
  }
};

TEST_F(D3dResponseTest, ReadyQueriesAreWrittenBackAtTheSurfaceStart) {
  Stream empty;
  EXPECT_EQ(Run(empty, 16, 64), S_OK);
  // On success this field carries the length of the response: an 8-byte header and two records of
  // 12 bytes (query, data size, 4 bytes of data), 32 in all. The header holds op 88 with the
  // record count in its upper half, then the same length.
  EXPECT_EQ(data.dwErrorOffset, 8u + 2 * 12);
  EXPECT_EQ(Word(0), 88u | (2u << 16));
  EXPECT_EQ(Word(4), 8u + 2 * 12);
  EXPECT_EQ(Word(8), 5u);
  EXPECT_EQ(Word(12), 4u);
  EXPECT_EQ(Word(16), 50u);
  EXPECT_EQ(Word(20), 6u);
}

TEST_F(D3dResponseTest, ResponsesThatDoNotFitEndWithAContinuation) {
  Stream empty;
  // The surface has 28 bytes: 8 for the header, 12 for one record and 8 for the continuation. Both
  // records would need 32.
  EXPECT_EQ(Run(empty, 16, 16 + 12), S_OK);  // room for one record
  EXPECT_EQ(data.dwErrorOffset, 8u + 12 + 8);
  EXPECT_EQ(Word(0), 88u | (1u << 16));
  EXPECT_EQ(Word(8), 5u);
  EXPECT_EQ(Word(20), 87u | (1u << 16));
  EXPECT_EQ(Word(24), 8u);
}

TEST_F(D3dResponseTest, AnAreaForTheHeaderAloneGetsNothing) {
  Stream empty;
  script.queryReadyAnswer = 0;  // before any call finds the results ready, which they then stay
  EXPECT_EQ(Run(empty, 16, 64), S_OK);
  EXPECT_EQ(data.dwErrorOffset, 0u);
  script.queryReadyAnswer = 1;
  // 27 bytes is one short of the 28 that a single record with its continuation takes, and 16 holds
  // the header and a continuation but no record.
  for (ULONG size : {16u, 16u + 11}) {
    EXPECT_EQ(Run(empty, 16, size), S_OK);
    EXPECT_EQ(data.dwErrorOffset, 0u);
    EXPECT_EQ(memory[0], 0xCD);
  }
  // The calls above handed nothing back, and 64 bytes were enough in the first response test, so
  // here the version alone holds the answer back.
  ctx->ulInterfaceVersion = 4;  // runtimes up to 4 take no responses
  script.queryReadyAnswer = 1;
  EXPECT_EQ(Run(empty, 16, 64), S_OK);
  EXPECT_EQ(data.dwErrorOffset, 0u);
}

}  // namespace
}  // namespace d3dtest

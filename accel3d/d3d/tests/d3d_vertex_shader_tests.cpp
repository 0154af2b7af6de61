// Vertex declarations and shaders: sharing through the content cache, setting and the effective
// handle, FVF declarations, the token copy of combined shaders, the bounded token scan, constant
// definitions and the shared constant store.
#include <cstring>
#include <vector>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "d3d_fixture.h"
#include "d3d_shader_scan.h"
#include "dp2_private.h"
#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"

namespace d3dtest {
namespace {

// A version token holds 0xFFFE in its high half and the major and minor numbers in the two low
// bytes, so 0xFFFE0101 is 1.1. The create compares it with the device's limit, which SetUp raises
// to 3.0.
constexpr ULONG kVs20 = 0xFFFE0200, kVs11 = 0xFFFE0101, kVs30 = 0xFFFE0300;
constexpr ULONG kEnd = 0x0000FFFF;

// Parameter tokens: register type split over bits 28-30 and 11-12.
constexpr ULONG Reg(ULONG type, ULONG number, ULONG mask = 0xF) {
  // Types above 7 need both fields: Reg(kConstBool, 15) has 14 & 7 = 6 in bits 28-30 and 14 >> 3 =
  // 1 in bit 11, giving 0xE00F080F. The number is not masked, so it must stay below 2048 or it
  // would run into the upper type bits. Reg(kConst, 256) therefore reaches the scan unchanged as
  // 0xA00F0100.
  return 0x80000000 | ((type & 7) << 28) | ((type >> 3) << 11) | (mask << 16) | number;
}
// A source token has a swizzle where a destination has its write mask. 0xE4 is 11 10 01 00 in
// binary, so each component reads itself; Src(kInput, 1) is 0x90E40001.
constexpr ULONG Src(ULONG type, ULONG number) { return 0x80000000 | ((type & 7) << 28) | ((type >> 3) << 11) | (0xE4 << 16) | number; }
constexpr ULONG kInput = 1, kConst = 2, kRastOut = 4, kColorOut = 5, kOutput = 6, kConstInt = 7, kConstBool = 14;

// Lays the header words and the body end to end, as the create calls take them. A declaration
// record starts with handle and element count, a function record with handle and byte count, a
// combined one with handle and two byte counts. The body is copied only when it has words, because
// data() of an empty vector may be null and memcpy must not be given that.
std::vector<BYTE> Record(std::initializer_list<ULONG> head, const std::vector<ULONG>& body) {
  std::vector<BYTE> r(head.size() * 4 + body.size() * 4);
  std::memcpy(r.data(), head.begin(), head.size() * 4);
  if (!body.empty()) std::memcpy(r.data() + head.size() * 4, body.data(), body.size() * 4);
  return r;
}

// Two USHORTs and four BYTEs pack into exactly 8 bytes without padding, which DeclRecord depends
// on when it copies an element as two ULONGs. Reordering or widening a field changes the record
// the driver reads.
struct El {
  USHORT stream, offset;
  BYTE type, method, usage, index;
};
// The second header word counts elements, not bytes, and no closing element is appended. Two
// elements give 8 header bytes and 16 body bytes, 24 in all.
std::vector<BYTE> DeclRecord(ULONG handle, const std::vector<El>& elements) {
  std::vector<ULONG> body(elements.size() * 2);
  std::memcpy(body.data(), elements.data(), elements.size() * 8);
  return Record({handle, static_cast<ULONG>(elements.size())}, body);
}
// Unlike a declaration record, this one gives its size in bytes, end token included: the 14 tokens
// of PositionColourShader become 56.
std::vector<BYTE> FunctionRecord(ULONG handle, const std::vector<ULONG>& tokens) {
  return Record({handle, static_cast<ULONG>(tokens.size() * 4)}, tokens);
}

// A 2.0 shader that declares v0 as position and v1 as colour and copies both out.
std::vector<ULONG> PositionColourShader() {
  // Bits 24-27 of a 2.0 instruction token count the operand tokens after it, so 0x0200001F is a
  // declaration followed by its usage and its register. Usage 0 is position and 10 is colour. The
  // end token must stay last, since one test inserts an instruction just before it.
  return {kVs20,
          0x0200001F, 0x80000000, Reg(kInput, 0),
          0x0200001F, 0x8000000A, Reg(kInput, 1),
          0x02000001, Reg(kRastOut, 0), Src(kInput, 0),
          0x02000001, Reg(kColorOut, 0), Src(kInput, 1),
          kEnd};
}

// Gives each test a context with clean dirty words and checks afterwards that destroying it
// released everything it had allocated. The helpers pack a record, pass it to the create call and
// read the object back from the context's handle tables.
class D3dVertexShaderTest : public D3dFixture {
 protected:
  void SetUp() override {
    D3dFixture::SetUp();
    // The setting and the reported capability are both raised before HalInit, so initialisation
    // already sees them. The refusal tests count on 3.0 as the ceiling: 3.1 and 4.0 tokens must
    // come back as not available.
    Setting(SET_VertexShaderVersion) = 30;
    script.caps.VertexShaderVersion = kVs30;
    ASSERT_EQ(HalInit(), S_OK);
    // One context is made and destroyed before the baseline is read. Otherwise the handle node it
    // leaves behind would look like a leak of the test's own context in TearDown.
    Destroy(Create());  // the local's handle node outlives contexts
    liveBeforeContext = LiveAllocations();
    ctx = Create();
    ASSERT_NE(ctx, nullptr);
    // Creation leaves dirty bits set. Clearing them lets a test put any bit it finds down to the
    // call it has just made.
    ctx->ulDirtyA = ctx->ulDirtyB = ctx->ulVertexInputDirty = 0;
  }
  void TearDown() override {
    if (ctx) {
      // The context goes first and the count is compared before the base fixture is taken down, so
      // what is measured is the context alone. A test that makes a second context has to destroy
      // it itself.
      Destroy(ctx);
      EXPECT_EQ(LiveAllocations(), liveBeforeContext) << "a context's shader objects outlived it";
    }
    D3dFixture::TearDown();
  }
  HRESULT Decl(ULONG handle, const std::vector<El>& elements) {
    // The record is a local that dies when the helper returns, so the create call must take what
    // it needs from it before then.
    auto r = DeclRecord(handle, elements);
    return dVsDeclCreate(ctx, r.data(), static_cast<ULONG>(r.size()));
  }
  HRESULT Function(ULONG handle, const std::vector<ULONG>& tokens) {
    auto r = FunctionRecord(handle, tokens);
    return dVsCreateFunction(ctx, r.data(), static_cast<ULONG>(r.size()));
  }
  // The table is an array of object pointers indexed directly by the handle. Null therefore means
  // either an empty slot or a handle beyond the capacity the table has grown to, and tests can ask
  // about a handle that was never created.
  VsDeclObject* DeclAt(ULONG h) { return h < ctx->Vs.Decls.ulCapacity ? static_cast<VsDeclObject**>(ctx->Vs.Decls.pData)[h] : nullptr; }
  VsObject* ShaderAt(ULONG h) { return h < ctx->Vs.Shaders.ulCapacity ? static_cast<VsObject**>(ctx->Vs.Shaders.pData)[h] : nullptr; }
  // Class 0 of the shadow holds the float constants, four floats to a register, so register 11
  // starts at float 44. The register is not range checked here.
  const FLOAT* FloatShadow(ULONG reg) { return static_cast<const FLOAT*>(ctx->apVsConstShadow[0]) + reg * 4; }

  D3dContext* ctx = nullptr;
  size_t liveBeforeContext = 0;
};

// Type 2 is three floats, 12 bytes, so the colour (type 4, usage 10) starts at offset 12.
const std::vector<El> kPositionColour = {{0, 0, 2, 0, 0, 0}, {0, 12, 4, 0, 10, 0}};

// Handles 1 and 3 carry equal content and must reach one object with two references, while handle
// 5 differs and gets its own. The deletes then show that a handle gives up only its own reference
// and that the last one takes the object out of the cache.
TEST_F(D3dVertexShaderTest, EqualDeclarationsShareOneObjectUntilTheLastHandleGoes) {
  ASSERT_EQ(Decl(1, kPositionColour), S_OK);
  ASSERT_EQ(Decl(3, kPositionColour), S_OK);
  ASSERT_EQ(Decl(5, {{0, 0, 3, 0, 0, 0}}), S_OK);
  EXPECT_EQ(DeclAt(1), DeclAt(3));
  EXPECT_NE(DeclAt(1), DeclAt(5));
  EXPECT_EQ(DeclAt(1)->ulRefCount, 2u);
  // The fetch word stores the offset in dwords: the colour's 12 bytes become 12 / 4 = 3 in the low
  // bits.
  EXPECT_EQ(DeclAt(1)->aulFetch[1], (1u << 26) | (4u << 21) | 3u);  // one dword, four components, offset 3

  EXPECT_EQ(dVsDeclDelete(ctx, 1), S_OK);
  EXPECT_EQ(DeclAt(1), nullptr);
  ASSERT_NE(DeclAt(3), nullptr);
  EXPECT_EQ(DeclAt(3)->ulRefCount, 1u);
  // Making the shared declaration current before its last handle goes checks that the delete also
  // clears pCurrentDecl, which would otherwise point at a freed object.
  EXPECT_EQ(dVsSetShader(ctx, 3, 0), S_OK);
  EXPECT_EQ(ctx->Vs.pCurrentDecl, DeclAt(3));
  EXPECT_TRUE(bVsHasDeclaration(ctx));
  EXPECT_EQ(dVsDeclDelete(ctx, 3), S_OK);
  EXPECT_EQ(ctx->Vs.pCurrentDecl, nullptr);
  EXPECT_EQ(dVsDeclDelete(ctx, 3), E_INVALIDARG);
  // The content is gone from the cache: the same elements make a new object.
  ASSERT_EQ(Decl(7, kPositionColour), S_OK);
  // The reference count is compared and not the address, because the allocator may hand out the
  // same block again for the new object.
  EXPECT_EQ(DeclAt(7)->ulRefCount, 1u);
}

TEST_F(D3dVertexShaderTest, SettingHandleZeroWithApplyClearsTheEffectiveShader) {
  ASSERT_EQ(Decl(1, kPositionColour), S_OK);
  // Declarations and functions have separate tables, so handle 1 can name one of each, and a
  // single dVsSetShader call selects both.
  ASSERT_EQ(Function(1, PositionColourShader()), S_OK);
  ASSERT_EQ(dVsSetShader(ctx, 1, 1), S_OK);
  EXPECT_EQ(ctx->Vs.ulEffectiveHandle, 1u);
  EXPECT_TRUE(ctx->ulVertexInputDirty & 0x400);
  // Both words are cleared so that the 0x8000 bit checked below can only come from setting handle
  // zero.
  ctx->ulDirtyA = ctx->ulVertexInputDirty = 0;
  ASSERT_EQ(dVsSetShader(ctx, 0, 1), S_OK);
  EXPECT_EQ(ctx->Vs.ulEffectiveHandle, 0u);
  EXPECT_TRUE(ctx->ulDirtyA & 0x8000);
  EXPECT_EQ(ctx->Vs.pCurrentDecl, DeclAt(1)) << "handle 0 names no declaration: the current one stays";
}

TEST_F(D3dVertexShaderTest, APreTransformedDeclarationMakesTheEffectiveHandleZero) {
  // Usage 9 marks a position that is already transformed. It has four floats, so the colour
  // follows at offset 16. The usage sets the flag that keeps a program from becoming effective.
  ASSERT_EQ(Decl(1, {{0, 0, 3, 0, 9, 0}, {0, 16, 4, 0, 10, 0}}), S_OK);
  EXPECT_TRUE(DeclAt(1)->ulFlags & VSD_FLAG_PRETRANSFORMED);
  ASSERT_EQ(Function(2, PositionColourShader()), S_OK);
  ASSERT_EQ(dVsSetShader(ctx, 1, 0), S_OK);
  ASSERT_EQ(dVsSetShaderHandle(ctx, 2, 1), S_OK);
  EXPECT_EQ(ctx->Vs.ulEffectiveHandle, 0u);
  // The same function with a plain declaration is effective.
  ASSERT_EQ(Decl(3, kPositionColour), S_OK);
  ASSERT_EQ(dVsSetShader(ctx, 3, 0), S_OK);
  // The effective handle depends on the declaration as well as the function, so function 2 is set
  // again once the plain declaration is current. It gave 0 with declaration 1 and gives 2 with
  // declaration 3.
  ASSERT_EQ(dVsSetShaderHandle(ctx, 2, 1), S_OK);
  EXPECT_EQ(ctx->Vs.ulEffectiveHandle, 2u);
}

TEST_F(D3dVertexShaderTest, FvfDeclarationsFollowTheCodeAndTheRuntimeVersion) {
  // The element sizes add up in order: position 12, normal 12, point size 4, diffuse 4 and one set
  // of two floats 8. That gives the offsets 0, 12, 24, 28 and 32 and a vertex of 40 bytes.
  const ULONG fvf = 0x2 | 0x10 | 0x20 | 0x40 | 0x100;  // position, normal, point size, diffuse, one set
  ASSERT_EQ(dVsSetShaderLegacy(ctx, fvf), S_OK);
  const VsDeclObject* d = ctx->Vs.pCurrentDecl;
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->ulFlags & VSD_FLAG_FVF);
  ASSERT_EQ(d->ulElementCount, 5u);
  const BYTE usages[5] = {0, 3, 4, 10, 5};
  const USHORT offsets[5] = {0, 12, 24, 28, 32};
  for (ULONG i = 0; i < 5; ++i) {
    EXPECT_EQ(d->aElements[i].bUsage, usages[i]) << i;
    EXPECT_EQ(d->aElements[i].usOffset, offsets[i]) << i;
  }
  EXPECT_EQ(ctx->Vs.aulFvfVertexSize[0], 40u);
  EXPECT_EQ(ulVsDeclStreamMask(ctx), 1u);
  // The same code again reuses the object.
  ASSERT_EQ(dVsSetShaderLegacy(ctx, 0x42), S_OK);
  // The code 0x42 in between makes another declaration current. Finding d again therefore shows a
  // lookup by code, not a current pointer that was left alone.
  ASSERT_EQ(dVsSetShaderLegacy(ctx, fvf), S_OK);
  EXPECT_EQ(ctx->Vs.pCurrentDecl, d);

  // A four-float position that the program still transforms.
  ASSERT_EQ(dVsSetShaderLegacy(ctx, 0x4002 | 0x40), S_OK);
  // Type 3 is four floats, so the diffuse colour moves to offset 16 and the vertex is 16 + 4 = 20
  // bytes. Unlike usage 9, this position does not set the pre-transformed flag.
  EXPECT_EQ(ctx->Vs.pCurrentDecl->aElements[0].bType, 3);
  EXPECT_EQ(ctx->Vs.pCurrentDecl->aElements[1].usOffset, 16);
  EXPECT_FALSE(ctx->Vs.pCurrentDecl->ulFlags & VSD_FLAG_PRETRANSFORMED);
  EXPECT_EQ(ctx->Vs.aulFvfVertexSize[0], 20u);

  // Older runtimes: the point size comes before the normal and has no element.
  D3dContext* old = Create(nullptr, 3);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(dVsSetShaderLegacy(old, fvf), S_OK);
  const VsDeclObject* o = old->Vs.pCurrentDecl;
  // The point size takes bytes 12 to 15 without being listed, so four elements remain: position at
  // 0, normal at 16, diffuse at 16 + 12 = 28, then the texture set.
  ASSERT_EQ(o->ulElementCount, 4u);
  EXPECT_EQ(o->aElements[1].bUsage, 3);
  EXPECT_EQ(o->aElements[1].usOffset, 16);
  EXPECT_EQ(o->aElements[2].usOffset, 28);
  // TearDown destroys only ctx and then counts allocations, so this second context has to go here.
  Destroy(old);
}

// A 1.1 function with a token declaration does not declare its own inputs. The create makes both
// objects from one record and writes the declaration's inputs and constants into the stored
// function, right after the version token.
TEST_F(D3dVertexShaderTest, CombinedShaderTokenCopyCarriesItsDeclarationAndConstants) {
  const std::vector<ULONG> declaration = {
      0x20000000,                          // stream 0
      0x40020000,                          // v0: three floats
      0x40040005,                          // v5: colour
      0x82000003, 0x3F800000, 0, 0, 0x40000000,  // c3 = {1, 0, 0, 2}
      0xFFFFFFFF};
  const std::vector<ULONG> function = {kVs11, 0x00000001, Reg(kRastOut, 0), Src(kInput, 0), kEnd};
  std::vector<ULONG> body = declaration;
  body.insert(body.end(), function.begin(), function.end());
  // The two sizes are in bytes and must match the body: 9 declaration tokens are 36 bytes and 5
  // function tokens are 20, so the record is 12 + 36 + 20 = 68 bytes long.
  auto r = Record({9, static_cast<ULONG>(declaration.size() * 4), static_cast<ULONG>(function.size() * 4)}, body);
  ASSERT_EQ(dVsCreate(ctx, r.data(), static_cast<ULONG>(r.size())), S_OK);
  const VsDeclObject* d = DeclAt(9);
  const VsObject* vs = ShaderAt(9);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(vs, nullptr);
  ASSERT_EQ(d->ulElementCount, 2u);
  EXPECT_EQ(d->aElements[1].bUsage, 10);
  EXPECT_EQ(d->aElements[1].usOffset, 12);
  // Two input declarations of 3 tokens and one constant definition of 6 follow the version token,
  // 17 tokens in all. The inserted parameter tokens have bit 27 set and bit 31 clear, so they are
  // spelled out: Reg(kInput, 0) would give 0x900F0000 where 0x180F0000 is stored.
  const std::vector<ULONG> expected = {kVs11,
                                       0x0200001F, 0x08000000, 0x180F0000,
                                       0x0200001F, 0x0800000A, 0x180F0005,
                                       0x05000051, 0x280F0003, 0x3F800000, 0, 0, 0x40000000,
                                       0x00000001, Reg(kRastOut, 0), Src(kInput, 0), kEnd};
  ASSERT_EQ(vs->ulTokenBytes, expected.size() * 4);
  EXPECT_EQ(std::vector<ULONG>(vs->pulTokens, vs->pulTokens + expected.size()), expected);
  ASSERT_EQ(vs->Defs.ulRangeCount, 1u);
  EXPECT_EQ(vs->Defs.pRanges[0].usFirst, 3);
  // Setting it applies the definition.
  ASSERT_EQ(dVsSetShader(ctx, 9, 1), S_OK);
  // 0x3F800000 and 0x40000000 are the bit patterns of 1.0f and 2.0f. The values reach the shadow
  // when the shader is set, together with the dirty bit an ordinary float constant set raises.
  EXPECT_EQ(FloatShadow(3)[0], 1.0f);
  EXPECT_EQ(FloatShadow(3)[3], 2.0f);
  EXPECT_TRUE(ctx->ulDirtyA & 0x400000);
}

TEST_F(D3dVertexShaderTest, CombinedShaderWithoutFunctionMakesOnlyTheDeclaration) {
  const std::vector<ULONG> declaration = {0x20000000, 0x40020000, 0xFFFFFFFF};
  // Three declaration tokens make 12 bytes, and a function size of zero is valid: it means no
  // function, not an empty one. The handle then exists only in the declaration table.
  auto r = Record({5, 12, 0}, declaration);
  ASSERT_EQ(dVsCreate(ctx, r.data(), static_cast<ULONG>(r.size())), S_OK);
  EXPECT_NE(DeclAt(5), nullptr);
  EXPECT_EQ(ShaderAt(5), nullptr);
  EXPECT_FALSE(bVsHandleIsShader(ctx, 5));
}

TEST_F(D3dVertexShaderTest, ExppAndLogpBecomeExpAndLogFromVersionTwo) {
  // The leading zero is a slot for the version, filled in separately for the two copies. The
  // opcodes sit at token 1 and, after two operands, at token 4.
  const std::vector<ULONG> base = {0, 0x0200004E, Reg(kOutput, 0), Src(kInput, 0), 0x0200004F, Reg(kOutput, 1),
                                   Src(kInput, 0), kEnd};
  std::vector<ULONG> v20 = base, v11 = base;
  v20[0] = kVs20;
  v11[0] = kVs11;
  ASSERT_EQ(Function(1, v20), S_OK);
  ASSERT_EQ(Function(3, v11), S_OK);
  // Only the opcode changes in the stored tokens, 0x4E to 0x0E and 0x4F to 0x0F. The operand count
  // in the top byte stays, so the length of the program does not change. The 1.1 shader keeps its
  // tokens as given.
  EXPECT_EQ(ShaderAt(1)->pulTokens[1], 0x0200000Eu);
  EXPECT_EQ(ShaderAt(1)->pulTokens[4], 0x0200000Fu);
  EXPECT_EQ(ShaderAt(3)->pulTokens[1], 0x0200004Eu);
  EXPECT_EQ(ShaderAt(3)->ulVersion, 0x101u);
}

TEST_F(D3dVertexShaderTest, TheScanRecordsInputsOutputsAndFlowControl) {
  std::vector<ULONG> t = PositionColourShader();
  // The end token is the last element, so inserting one before it keeps the break inside the
  // program, where the scan still reaches it.
  t.insert(t.end() - 1, {0x0000002C});  // break
  ASSERT_EQ(Function(1, t), S_OK);
  const VsObject* vs = ShaderAt(1);
  ASSERT_EQ(vs->ulInputCount, 2u);
  // The word combines the used flag, the component mask from bit 24, the register from bit 16 and
  // the usage in the low bits. For v1 that is mask 0xF, register 1 and usage 10.
  EXPECT_EQ(vs->aInputs[1].ulWord, VS_IO_USED | (0xFu << 24) | (1u << 16) | 10u);
  // The count is the highest slot in use plus one, so it is 3 although the shader writes only two
  // outputs; slot 1 lies unused between them.
  EXPECT_EQ(vs->ulOutputCount, 3u);  // position slot 0, colour 0 in slot 2
  EXPECT_TRUE(vs->aOutputs[2].ulWord & VS_IO_USED);
  EXPECT_EQ(vs->aulOutputWords[2], 0x80000000u | (4u << 21));
  EXPECT_TRUE(vs->ulFlags & VS_FLAG_FLOW);
  EXPECT_TRUE(vs->ulFlags & VS_FLAG_BREAK);
}

// A matrix opcode's matrix operand reads as many consecutive input registers as the matrix has rows;
// its vector operand reads one.
TEST_F(D3dVertexShaderTest, MatrixOperandsMarkEveryRowTheyRead) {
  // The opcodes 20 to 24 are the matrix multiplies m4x4, m4x3, m3x4, m3x3 and m3x2; the last digit
  // is the number of rows, and so of registers read.
  struct Case {
    ULONG op, rows;
  } cases[] = {{20, 4}, {21, 3}, {22, 4}, {23, 3}, {24, 2}};
  ULONG handle = 1;
  for (const Case& c : cases) {
    std::vector<ULONG> t = {kVs20};
    // All five inputs share usage 5 and differ in usage index, 0 to 4, so each gets an entry of
    // its own. v1 is declared first, which is why register v is found in aInputs[v - 1] below.
    for (ULONG v = 1; v <= 5; ++v) t.insert(t.end(), {0x0200001F, 0x80000005 | (v - 1) << 16, Reg(kInput, v)});
    // The operands are destination, vector, matrix. Putting the matrix in v1 makes opcode 24 read
    // v1 and v2 only, leaving v3 and v4 unused. v5 is read only as the vector of the second
    // instruction, so the two operands can be told apart.
    t.insert(t.end(), {0x03000000 | c.op, Reg(kOutput, 0), Src(kConst, 0), Src(kInput, 1)});  // matrix in v1...
    t.insert(t.end(), {0x03000000 | c.op, Reg(kOutput, 1), Src(kInput, 5), Src(kConst, 0)});  // vector in v5
    t.push_back(kEnd);
    ASSERT_EQ(Function(handle, t), S_OK) << c.op;
    const VsObject* vs = ShaderAt(handle++);
    ASSERT_EQ(vs->ulInputCount, 5u);
    for (ULONG v = 1; v <= 4; ++v) {
      EXPECT_EQ((vs->aInputs[v - 1].ulWord & VS_IO_USED) != 0, v <= c.rows) << "opcode " << c.op << " v" << v;
    }
    EXPECT_TRUE(vs->aInputs[4].ulWord & VS_IO_USED) << c.op;
  }
  // The vector operand alone spans one register.
  std::vector<ULONG> t = {kVs20};
  for (ULONG v = 1; v <= 2; ++v) t.insert(t.end(), {0x0200001F, 0x80000005 | (v - 1) << 16, Reg(kInput, v)});
  // Here the matrix comes from constants and v1 is the vector. A scan that applied the row count
  // to every operand would mark v2 as well.
  t.insert(t.end(), {0x03000014, Reg(kOutput, 0), Src(kInput, 1), Src(kConst, 0), kEnd});
  ASSERT_EQ(Function(handle, t), S_OK);
  EXPECT_TRUE(ShaderAt(handle)->aInputs[0].ulWord & VS_IO_USED);
  EXPECT_FALSE(ShaderAt(handle)->aInputs[1].ulWord & VS_IO_USED);
}

// Malformed or oversized shaders fail the create and leave nothing in the table.
TEST_F(D3dVertexShaderTest, MalformedFunctionsAreRefused) {
  std::vector<ULONG> tooMany = {kVs20};
  // Registers repeat after 16 and usage indices after 8, so the 65 declarations name far fewer
  // distinct inputs. The limit has to hold for the number of declarations.
  for (ULONG i = 0; i < 65; ++i) tooMany.insert(tooMany.end(), {0x0200001F, 0x80000005 | ((i & 7) << 16), Reg(kInput, i & 15)});
  tooMany.push_back(kEnd);
  // The length cases claim more than is there: 0x03000002 wants three operands and two follow, and
  // the comment token 0x0010FFFE announces 16 dwords with two left. The register cases use the
  // first number past each table, 256, 32 and 16.
  struct Case {
    const char* name;
    std::vector<ULONG> tokens;
    HRESULT result;
  } cases[] = {
      {"no end token", {kVs20, 0x02000001, Reg(kOutput, 0), Src(kInput, 0)}, D3DERR_INVALIDCALL},
      {"an instruction past the end", {kVs20, 0x03000002, Reg(kOutput, 0), Src(kInput, 0)}, D3DERR_INVALIDCALL},
      {"a comment past the end", {kVs20, 0x0010FFFE, 0, kEnd}, D3DERR_INVALIDCALL},
      {"float register 256", {kVs20, 0x05000051, Reg(kConst, 256), 0, 0, 0, 0, kEnd}, D3DERR_INVALIDCALL},
      {"integer register 32", {kVs20, 0x05000030, Reg(kConstInt, 32), 0, 0, 0, 0, kEnd}, D3DERR_INVALIDCALL},
      {"boolean register 16", {kVs20, 0x0200002F, Reg(kConstBool, 16), 1, kEnd}, D3DERR_INVALIDCALL},
      {"65 input declarations", tooMany, D3DERR_INVALIDCALL},
      {"a version above the device's", {0xFFFE0301, kEnd}, D3DERR_NOTAVAILABLE},
  };
  // Growing the table is an allocation that stays. Doing it once beforehand lets each case below
  // compare allocation counts exactly.
  ASSERT_EQ(Function(1, PositionColourShader()), S_OK);  // the table has grown
  ASSERT_EQ(dVsDeleteFunction(ctx, 1), S_OK);
  for (const Case& c : cases) {
    const size_t live = LiveAllocations();
    EXPECT_EQ(Function(1, c.tokens), c.result) << c.name;
    EXPECT_EQ(ShaderAt(1), nullptr) << c.name;
    EXPECT_EQ(LiveAllocations(), live) << c.name;
  }
  // Registers just inside the tables are accepted.
  EXPECT_EQ(Function(1, {kVs20, 0x05000051, Reg(kConst, 255), 0, 0, 0, 0, 0x0200002F, Reg(kConstBool, 15), 1, kEnd}),
            S_OK);
}

TEST_F(D3dVertexShaderTest, CombinedShaderChecksTheVersionAndDeclarationCount) {
  std::vector<ULONG> function = {0xFFFE0400, kEnd};
  std::vector<ULONG> declaration = {0x20000000, 0x40020000, 0xFFFFFFFF};
  std::vector<ULONG> body = declaration;
  body.insert(body.end(), function.begin(), function.end());
  // The sizes are right, 12 bytes of declaration and 8 of function, so only the 4.0 version can
  // cause the refusal. The declaration must not stay behind when its function is refused.
  auto r = Record({1, 12, 8}, body);
  EXPECT_EQ(dVsCreate(ctx, r.data(), static_cast<ULONG>(r.size())), D3DERR_NOTAVAILABLE);
  EXPECT_EQ(DeclAt(1), nullptr);

  std::vector<ULONG> many = {0x20000000};
  // The 65 element tokens exceed what a declaration may hold, although every one names register 0.
  // The function size is zero, so the refusal comes from the declaration alone.
  for (ULONG i = 0; i < 65; ++i) many.push_back(0x40000000);
  many.push_back(0xFFFFFFFF);
  auto r2 = Record({3, static_cast<ULONG>(many.size() * 4), 0}, many);
  EXPECT_EQ(dVsCreate(ctx, r2.data(), static_cast<ULONG>(r2.size())), D3DERR_INVALIDCALL);
  EXPECT_EQ(DeclAt(3), nullptr);
  // Sizes that pass the record are refused before anything is read.
  auto r3 = Record({3, 0xFFFFFFF0, 0x20}, many);
  EXPECT_EQ(dVsCreate(ctx, r3.data(), static_cast<ULONG>(r3.size())), E_INVALIDARG);
}

TEST_F(D3dVertexShaderTest, CreatingUnderALiveHandleFreesTheOldObject) {
  // Both contents once first, so the content cache's buckets have their pages.
  ASSERT_EQ(Function(1, PositionColourShader()), S_OK);
  ASSERT_EQ(Decl(1, kPositionColour), S_OK);
  ASSERT_EQ(Decl(1, {{0, 0, 3, 0, 0, 0}}), S_OK);
  const size_t live = LiveAllocations();
  // Each round replaces the function once and the declaration twice under the same handle. An old
  // object left behind would raise the allocation count with every round, so equality after three
  // rounds shows that each replacement freed one.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(Function(1, PositionColourShader()), S_OK);
    ASSERT_EQ(Decl(1, kPositionColour), S_OK);
    ASSERT_EQ(Decl(1, {{0, 0, 3, 0, 0, 0}}), S_OK);
  }
  EXPECT_EQ(LiveAllocations(), live);
  EXPECT_EQ(DeclAt(1)->aElements[0].bType, 3);
}

TEST_F(D3dVertexShaderTest, EqualConstantsUnderComparisonLeaveTheDirtyBits) {
  Setting(SET_ConstantCompareEnable) = 1;
  const FLOAT values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  vVsSetFloatConstants(ctx, 10, 2, reinterpret_cast<const BYTE*>(values));
  EXPECT_TRUE(ctx->ulDirtyA & 0x400000);
  ASSERT_EQ(ctx->Vs.pConsts[0].ulRangeCount, 1u);
  // Clearing the dirty word plays the part of the layer having taken the constants. The next set
  // must then leave it at zero because the values equal the shadow.
  ctx->ulDirtyA = 0;
  vVsSetFloatConstants(ctx, 10, 2, reinterpret_cast<const BYTE*>(values));
  EXPECT_EQ(ctx->ulDirtyA, 0u);
  // A change in the second register only dirties from there.
  FLOAT changed[8] = {1, 2, 3, 4, 5, 6, 7, 9};
  vVsSetFloatConstants(ctx, 10, 2, reinterpret_cast<const BYTE*>(changed));
  EXPECT_TRUE(ctx->ulDirtyA & 0x400000);
  ASSERT_EQ(ctx->Vs.pConsts[0].ulRangeCount, 1u);
  // Register 10 is unchanged and is trimmed from the front, so the range starts at 11. There is
  // one range and not two because the clear dirty bit made the list start again.
  EXPECT_EQ(ctx->Vs.pConsts[0].aRanges[0].usFirst, 11);
  EXPECT_EQ(FloatShadow(11)[3], 9.0f);
  // Without comparison every set is a change.
  Setting(SET_ConstantCompareEnable) = 0;
  ctx->ulDirtyA = 0;
  vVsSetFloatConstants(ctx, 10, 2, reinterpret_cast<const BYTE*>(changed));
  EXPECT_TRUE(ctx->ulDirtyA & 0x400000);
}

// The layers upload the (first, count) list of the context's constant state and empty it: every
// stored change must reach it, whatever the front end's own list held.
TEST_F(D3dVertexShaderTest, EachStoredChangeReachesTheLayersUploadList) {
  Setting(SET_ConstantCompareEnable) = 1;
  // This list belongs to the context's constant state and is separate from Vs.pConsts, which keeps
  // ranges of its own. An entry is a first register and a count, here 10 and 2.
  D3dConstState& k = ctx->Consts;
  const FLOAT values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  vVsSetFloatConstants(ctx, 10, 2, reinterpret_cast<const BYTE*>(values));
  ASSERT_EQ(k.ulVertexRangeCount, 1u);
  EXPECT_EQ(k.aulVertexRange[0][0], 10u);
  EXPECT_EQ(k.aulVertexRange[0][1], 2u);
  // The layer took it; equal values add nothing, a change in the second register only that one.
  k.ulVertexRangeCount = 0;
  vVsSetFloatConstants(ctx, 10, 2, reinterpret_cast<const BYTE*>(values));
  EXPECT_EQ(k.ulVertexRangeCount, 0u);
  const FLOAT changed[8] = {1, 2, 3, 4, 5, 6, 7, 9};
  vVsSetFloatConstants(ctx, 10, 2, reinterpret_cast<const BYTE*>(changed));
  ASSERT_EQ(k.ulVertexRangeCount, 1u);
  EXPECT_EQ(k.aulVertexRange[0][0], 11u);
  EXPECT_EQ(k.aulVertexRange[0][1], 1u);
  // A touching range widens it; past the list's 16 entries the whole class goes out.
  Setting(SET_ConstantCompareEnable) = 0;
  // The list holds (11, 1) and register 12 adjoins it, so the entry becomes (11, 2) and no second
  // one is added.
  vVsSetFloatConstants(ctx, 12, 1, reinterpret_cast<const BYTE*>(values));
  ASSERT_EQ(k.ulVertexRangeCount, 1u);
  EXPECT_EQ(k.aulVertexRange[0][1], 2u);
  // The registers 24, 28 and so on up to 80 never touch each other or the first entry. The 15 sets
  // fill the list to its 16 entries.
  for (ULONG i = 1; i < D3D_CONST_RANGES; ++i)
    vVsSetFloatConstants(ctx, 20 + 4 * i, 1, reinterpret_cast<const BYTE*>(values));
  ASSERT_EQ(k.ulVertexRangeCount, D3D_CONST_RANGES);
  // A seventeenth separate range has no place, so the list becomes the single entry (0, 256). More
  // registers are uploaded than changed, but none is lost.
  vVsSetFloatConstants(ctx, 200, 1, reinterpret_cast<const BYTE*>(values));
  ASSERT_EQ(k.ulVertexRangeCount, 1u);
  EXPECT_EQ(k.aulVertexRange[0][0], 0u);
  EXPECT_EQ(k.aulVertexRange[0][1], 256u);
}

TEST_F(D3dVertexShaderTest, RangesMergeAndAFullListCollapses) {
  const FLOAT v[4] = {1, 1, 1, 1};
  ctx->ulDirtyA |= 0x400000;  // keep the list between sets
  VsConstClass& f = ctx->Vs.pConsts[0];
  // Registers 0, 4, 8 up to 124 leave gaps of three, so none of the 32 ranges merges and the list
  // is exactly full.
  for (ULONG i = 0; i < 32; ++i) vVsSetFloatConstants(ctx, i * 4, 1, reinterpret_cast<const BYTE*>(v));
  ASSERT_EQ(f.ulRangeCount, 32u);
  vVsSetFloatConstants(ctx, 5, 1, reinterpret_cast<const BYTE*>(v));  // touches the range at 4
  ASSERT_EQ(f.ulRangeCount, 32u);
  EXPECT_EQ(f.aRanges[1].usFirst, 4);
  EXPECT_EQ(f.aRanges[1].usCount, 2);
  vVsSetFloatConstants(ctx, 200, 1, reinterpret_cast<const BYTE*>(v));  // the 33rd disjoint range
  // This list collapses to the span of its ranges: 0 to 200 is 201 registers. The layer's upload
  // list differs in that it falls back to all 256.
  ASSERT_EQ(f.ulRangeCount, 1u);
  EXPECT_EQ(f.aRanges[0].usFirst, 0);
  EXPECT_EQ(f.aRanges[0].usCount, 201);
  // A clear dirty bit means the layer took the list: it starts again.
  ctx->ulDirtyA = 0;
  vVsSetFloatConstants(ctx, 7, 1, reinterpret_cast<const BYTE*>(v));
  ASSERT_EQ(f.ulRangeCount, 1u);
  EXPECT_EQ(f.aRanges[0].usFirst, 7);
  // Counts are clamped to the registers left; a first register past them stores nothing.
  const FLOAT many[8] = {3, 3, 3, 3, 4, 4, 4, 4};
  // Only register 255 is left, so the count of 2 is cut to 1 and the second group of four values
  // is not stored.
  vVsSetFloatConstants(ctx, 255, 2, reinterpret_cast<const BYTE*>(many));
  EXPECT_EQ(FloatShadow(255)[0], 3.0f);
  vVsSetFloatConstants(ctx, 300, 1, reinterpret_cast<const BYTE*>(many));
}

TEST_F(D3dVertexShaderTest, LinkingFeedsTheShaderInputsFromMatchingElements) {
  ASSERT_EQ(Decl(1, {{0, 0, 4, 0, 10, 0}, {0, 4, 2, 0, 0, 0}}), S_OK);  // colour first, then position
  ASSERT_EQ(Function(2, PositionColourShader()), S_OK);
  ASSERT_EQ(dVsSetShader(ctx, 1, 0), S_OK);
  ASSERT_EQ(dVsSetShaderHandle(ctx, 2, 1), S_OK);
  ULONG vi = 0;
  vVsLinkDeclInputs(ctx, &vi);
  const VsDeclObject* d = DeclAt(1);
  // The elements are in the reverse order of the shader's inputs, so the match has to be by usage.
  // Element 0, the colour, feeds input 1 in register 1, and element 1, the position, feeds input 0
  // in register 0.
  EXPECT_EQ(d->aLink[0].ulLink, VS_LINK_LINKED | (1u << VS_LINK_INPUT_SHIFT) | (1u << VS_LINK_REGISTER_SHIFT));
  EXPECT_EQ(d->aLink[1].ulLink, VS_LINK_LINKED | (0u << VS_LINK_INPUT_SHIFT) | (0u << VS_LINK_REGISTER_SHIFT));
  EXPECT_TRUE(vi & VI_DIRTY_USAGE);
  EXPECT_TRUE(ctx->ulDirtyA & 0x10000000);
  // The declaration remembers the serial of the shader it was linked to. That is what lets the
  // second call below return without touching either dirty word.
  EXPECT_EQ(d->ulLinkedSerial, ShaderAt(2)->ulSerial);
  // Linked once per shader: nothing changes on the next draw.
  ctx->ulDirtyA = vi = 0;
  vVsLinkDeclInputs(ctx, &vi);
  EXPECT_EQ(vi, 0u);
}

TEST_F(D3dVertexShaderTest, DeletingTheCurrentFunctionClearsTheProgram) {
  ASSERT_EQ(Decl(1, kPositionColour), S_OK);
  ASSERT_EQ(Function(1, PositionColourShader()), S_OK);
  ASSERT_EQ(dVsSetShader(ctx, 1, 1), S_OK);
  // The program is picked by vFfSelectVertexProgram, not by the set call. Raising the dirty bit by
  // hand and calling it gives pCurrentProgram a pointer that the delete then has to clear.
  ctx->ulDirtyA |= 0x8000;
  vFfSelectVertexProgram(ctx);
  EXPECT_EQ(ctx->Vs.pCurrentProgram, ShaderAt(1));
  EXPECT_EQ(dVsDeleteFunction(ctx, 1), S_OK);
  EXPECT_EQ(ctx->Vs.ulEffectiveHandle, 0u);
  EXPECT_EQ(ctx->Vs.pCurrentProgram, nullptr);
  EXPECT_EQ(dVsDeleteFunction(ctx, 1), E_INVALIDARG);
}

// Each allocation of a context's creation failing in turn leaves no context and nothing allocated.
TEST_F(D3dVertexShaderTest, AFailedCreationAllocationLeavesNothing) {
  bool made = false;
  // Each round lets one more allocation through before the failure, which walks the failing point
  // through the whole creation. The first success means the point has moved past the last
  // allocation; the bound of 200 only keeps the loop finite.
  for (unsigned skip = 0; skip < 200 && !made; ++skip) {
    const size_t live = LiveAllocations();
    EngTestFailAllocation(kTag, skip);
    HRESULT hr = S_OK;
    D3dContext* other = Create(&hr);
    // The failure is disarmed before anything else runs, so that it cannot strike in Destroy or in
    // the next round's setup.
    EngTestClearAllocationFailure();
    if (other) {
      made = true;
      Destroy(other);
    } else {
      EXPECT_NE(hr, S_OK) << skip;
    }
    EXPECT_EQ(LiveAllocations(), live) << skip;
  }
  EXPECT_TRUE(made);
}

TEST_F(D3dVertexShaderTest, FailedAllocationsInACombinedCreateLeaveNothing) {
  // The constant in the declaration makes the create build a definition for the function as well,
  // so more of its steps are open to a failing allocation.
  const std::vector<ULONG> declaration = {0x20000000, 0x40020000, 0x82000003, 0, 0, 0, 0, 0xFFFFFFFF};
  const std::vector<ULONG> function = {kVs11, 0x00000001, Reg(kRastOut, 0), Src(kInput, 0), kEnd};
  std::vector<ULONG> body = declaration;
  body.insert(body.end(), function.begin(), function.end());
  auto r = Record({9, static_cast<ULONG>(declaration.size() * 4), static_cast<ULONG>(function.size() * 4)}, body);
  ASSERT_EQ(dVsCreate(ctx, r.data(), static_cast<ULONG>(r.size())), S_OK);  // the tables have grown
  ASSERT_EQ(dVsDeclDelete(ctx, 9), S_OK);
  ASSERT_EQ(dVsDeleteFunction(ctx, 9), S_OK);
  // The baseline is read after one full create and delete. Table growth from the first create is
  // then part of it and is not taken for a leak.
  const size_t live = LiveAllocations();
  bool made = false;
  for (unsigned skip = 0; skip < 20 && !made; ++skip) {
    EngTestFailAllocation(kTag, skip);
    const HRESULT hr = dVsCreate(ctx, r.data(), static_cast<ULONG>(r.size()));
    EngTestClearAllocationFailure();
    made = hr == S_OK;
    if (!made) {
      EXPECT_EQ(hr, E_OUTOFMEMORY) << skip;
      EXPECT_EQ(DeclAt(9), nullptr) << skip;
      // Both slots must be empty whichever step failed, so a declaration already made cannot
      // survive the failure of its function.
      EXPECT_EQ(ShaderAt(9), nullptr) << skip;
      EXPECT_EQ(LiveAllocations(), live) << skip;
    }
  }
  EXPECT_TRUE(made);
}

TEST_F(D3dVertexShaderTest, HandleZeroNamesNoObject) {
  // Zero is the handle that means no shader when set, so none of the three creates may store an
  // object under it.
  EXPECT_EQ(Decl(0, kPositionColour), E_INVALIDARG);
  EXPECT_EQ(Function(0, PositionColourShader()), E_INVALIDARG);
  auto r = Record({0, 0, 0}, {});
  EXPECT_EQ(dVsCreate(ctx, r.data(), static_cast<ULONG>(r.size())), E_INVALIDARG);
}

TEST_F(D3dVertexShaderTest, MarkingCountsTheBoundStreamsTheElementsRead) {
  ASSERT_EQ(Decl(1, {{0, 0, 2, 0, 0, 0}, {2, 0, 4, 0, 10, 0}}), S_OK);
  ASSERT_EQ(dVsSetShader(ctx, 1, 0), S_OK);
  ULONG vi = 0, count = 0, mask = 0;
  // Linking comes before marking, because the marking adds the bound bit to the link words of the
  // elements.
  vVsLinkDeclInputs(ctx, &vi);
  D3dStreamRecord streams[D3D_STREAMS] = {};
  // The declaration reads streams 0 and 2 but only stream 0 is bound. Count and mask must
  // therefore both be 1, and stream 2's record must stay untouched.
  streams[0].ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_LAYER_SELECTED;
  ctx->ulDirtyA = 0;
  vVsMarkStreamsUsed(ctx, streams, &vi, &count, &mask);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(mask, 1u);
  // Marking replaces the layer-selected flag with the used flag and keeps the bound flag.
  EXPECT_EQ(streams[0].ulFlags, STREAM_FLAG_BOUND | STREAM_FLAG_USED);
  EXPECT_EQ(streams[2].ulFlags, 0u);
  EXPECT_EQ(vi & 0x900, 0x900u);
  const VsDeclObject* d = DeclAt(1);
  EXPECT_TRUE(d->aLink[0].ulLink & VS_LINK_STREAM_BOUND);
  EXPECT_FALSE(d->aLink[1].ulLink & VS_LINK_STREAM_BOUND);
  EXPECT_TRUE(ctx->ulDirtyA & 0x10000000);
  // A second marking finds nothing new.
  ctx->ulDirtyA = vi = 0;
  vVsMarkStreamsUsed(ctx, streams, &vi, &count, &mask);
  // The count is written afresh on each call and not added to, so it is still 1 after the second
  // marking.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(vi, 0u);
  EXPECT_EQ(ctx->ulDirtyA, 0u);
}

// An object a command buffer still uses is freed only once its fence was waited for.
TEST_F(D3dVertexShaderTest, BusyObjectsWaitForTheirFenceBeforeTheyGo) {
  ASSERT_EQ(Function(1, PositionColourShader()), S_OK);
  ASSERT_EQ(Decl(3, kPositionColour), S_OK);
  FenceEntry& a = device->aFences[5];
  FenceEntry& b = device->aFences[6];
  a = {7, 0, {1, 0}, 0, 0};
  b = {7, 0, {1, 0}, 0, 0};
  ShaderAt(1)->ulFlags |= VS_FLAG_BUSY;
  // A fence word has 7, the first value of the fence entry, in its high half and the entry's index
  // in the low half. Index 5 leads to aFences[5] and index 6 below to aFences[6], so each delete
  // can be tied to its own fence.
  ShaderAt(1)->ulFence = 7u << 16 | 5;
  DeclAt(3)->ulFlags |= VS_FLAG_BUSY;
  DeclAt(3)->ulFence = 7u << 16 | 6;
  ASSERT_EQ(dVsDeleteFunction(ctx, 1), S_OK);
  EXPECT_EQ(a.bRetired, 1u);
  ASSERT_EQ(dVsDeclDelete(ctx, 3), S_OK);
  EXPECT_EQ(b.bRetired, 1u);
}

}  // namespace
}  // namespace d3dtest

namespace d3dtest {
namespace {

TEST_F(D3dVertexShaderTest, ShaderAndConstantSetsMarkTheCaptureOnlyInsideItsWindow) {
  ULONG* marks = device->D3d.aulStatsChangeMark;
  const FLOAT values[4] = {1, 2, 3, 4};
  const auto* bytes = reinterpret_cast<const BYTE*>(values);
  // Makes one set call of each kind: vertex shader, vertex constants, pixel shader and pixel
  // constants. Together they must touch every mark.
  auto setAll = [&] {
    ASSERT_EQ(dVsSetShaderLegacy(ctx, 0x42), S_OK);
    vVsSetFloatConstants(ctx, 0, 1, bytes);
    vPsSetShader(ctx, 0);
    vPsSetFloatConstants(ctx, 0, 1, bytes);
  };
  setAll();
  for (ULONG k = 0; k < D3D_STATS_MARKS; ++k) EXPECT_EQ(marks[k], 0u) << "capture off: " << k;
  // Inside the window each kind has its own mark.
  device->Capture.bOn = 1;
  device->Capture.ulStartFrame = 10;
  device->Capture.ulEndFrame = 20;
  device->Capture.ulFrame = 12;
  vVsSetFloatConstants(ctx, 0, 1, bytes);
  EXPECT_EQ(marks[STATS_MARK_VS_CONSTANTS], 1u);
  EXPECT_EQ(marks[STATS_MARK_VS], 0u);
  setAll();
  // The vertex constants were set twice inside the window and their mark is still 1, so a mark is
  // a flag and not a counter.
  for (ULONG k = 0; k < D3D_STATS_MARKS; ++k) EXPECT_EQ(marks[k], 1u) << k;
  // Past the window's end nothing is marked.
  std::memset(marks, 0, 4 * D3D_STATS_MARKS);
  // The window includes its start frame and excludes its end frame: with 10 and 20, frame 12 is
  // marked and frame 20 is not.
  device->Capture.ulFrame = 20;
  setAll();
  for (ULONG k = 0; k < D3D_STATS_MARKS; ++k) EXPECT_EQ(marks[k], 0u) << "after the window: " << k;
  device->Capture.bOn = 0;
}

// Register buffers with the display driver's memory manager behind the allocator.
class D3dPvsBufferTest : public D3dVertexShaderTest {
 protected:
  void SetUp() override {
    D3dVertexShaderTest::SetUp();
    // Video memory services open once the base fixture has made its device and context, and
    // TearDown closes them before those go, in the reverse order.
    vidmem.Open(device);
  }
  void TearDown() override {
    vidmem.Close(device);
    D3dVertexShaderTest::TearDown();
  }
  VidMemServices vidmem;
  // These references bind to parts of vidmem, so they have to be declared after it; members are
  // initialised in declaration order.
  sim::CommandProcessor& processor = vidmem.processor;
  sim::KernelServicesAccel3d& services = vidmem.services;
};

// The kinds a caller accepts, each under its cap, else kernel memory.
TEST_F(D3dPvsBufferTest, RegisterBuffersTakeTheAcceptedVideoMemoryUnderItsCap) {
  D3dDeviceData& d = device->D3d;
  Setting(SET_MaxAgpPVS) = 0x10000;
  Setting(SET_MaxLocalPVS) = 0x10000;
  AllocRecord nonLocal{};
  PVOID p = pPvsBufferAlloc(256, ctx, &nonLocal, PVS_BUFFER_NONLOCAL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, nonLocal.pvDriver);
  EXPECT_EQ(nonLocal.ulPlacement, PLACEMENT_NONLOCAL);
  EXPECT_EQ(nonLocal.ulAlignment, 4096u);
  // The request for 256 bytes is charged as a whole 4096-byte page, and only the counter of the
  // chosen kind moves.
  EXPECT_EQ(d.ulPvsNonLocalBytes, 4096u);
  EXPECT_EQ(d.ulPvsLocalBytes, 0u);

  // The non-local cap is reached: local memory is the other accepted kind.
  d.ulPvsNonLocalBytes = 0x10000 - 4096;
  AllocRecord local{};
  ASSERT_NE(pPvsBufferAlloc(256, ctx, &local, PVS_BUFFER_NONLOCAL | PVS_BUFFER_LOCAL), nullptr);
  EXPECT_EQ(local.ulPlacement, PLACEMENT_LOCAL);
  EXPECT_EQ(d.ulPvsLocalBytes, 4096u);
  EXPECT_EQ(d.ulPvsNonLocalBytes, 0x10000u - 4096);

  // Neither kind has room (the sum is taken in 64 bits): kernel memory under the pseudo handle.
  d.ulPvsLocalBytes = 0xFFFFF000;
  AllocRecord kernel{};
  PVOID k = pPvsBufferAlloc(256, ctx, &kernel, PVS_BUFFER_NONLOCAL | PVS_BUFFER_LOCAL);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(kernel.ulPlacement, 5u);
  EXPECT_EQ(kernel.ulSize, 4096u);
  // Kernel memory has no driver handle, so the record gets a made-up one: 0x4D56 in the high half
  // and the low 16 bits of the address below it.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(kernel.hMem), 0x4D560000u | (reinterpret_cast<ULONG_PTR>(k) & 0xFFFF));
  EXPECT_EQ(d.ulPvsLocalBytes, 0xFFFFF000u);

  // No kind accepted, or no record: kernel memory whatever the room.
  d.ulPvsNonLocalBytes = d.ulPvsLocalBytes = 0;
  AllocRecord none{};
  PVOID n = pPvsBufferAlloc(16, ctx, &none, 0);
  EXPECT_EQ(none.ulPlacement, 5u);
  // Without a record there is nowhere to note the placement needed to free video memory, so kernel
  // memory is used although the non-local kind is accepted and has room.
  PVOID bare = pPvsBufferAlloc(16, ctx, nullptr, PVS_BUFFER_NONLOCAL);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(d.ulPvsNonLocalBytes, 0u);
  EXPECT_EQ(pPvsBufferAlloc(0, ctx, &none, PVS_BUFFER_NONLOCAL), nullptr);

  // Video memory is released through its record. The kernel blocks go back by address, which also
  // works for the one that was allocated without a record.
  bAllocFree(&nonLocal, device, nullptr);
  bAllocFree(&local, device, nullptr);
  EngFreeMem(k);
  EngFreeMem(n);
  EngFreeMem(bare);
}

}  // namespace
}  // namespace d3dtest

// Pixel shader objects: the stored version, the per-application replacement table, the bounded scan,
// selection with stage re-derivation, constants, and refused shaders.
#include <cstring>
#include <vector>

#include "d3d_fixture.h"

namespace d3dtest {
namespace {

// A pixel shader stream opens with 0xFFFF plus major and minor version bytes, so 0xFFFF0200 is
// 2.0, and it closes with 0x0000FFFF.
constexpr ULONG kPs20 = 0xFFFF0200, kEnd = 0x0000FFFF;
// Instruction tokens carry the opcode in the low word and the count of following dwords in bits 24
// to 27: 0x01000041 is opcode 0x41 with one operand. kR0 is that operand, a destination token with
// all four write-mask bits set.
constexpr ULONG kTexKill = 0x01000041, kR0 = 0x800F0000;

// Builds what dPsCreate parses: the handle, the token length in bytes, then the tokens. Two tokens
// give a 16-byte record whose second dword is 8.
std::vector<BYTE> PsRecord(ULONG handle, const std::vector<ULONG>& tokens) {
  std::vector<BYTE> r(8 + tokens.size() * 4);
  const ULONG head[2] = {handle, static_cast<ULONG>(tokens.size() * 4)};
  std::memcpy(r.data(), head, 8);
  std::memcpy(r.data() + 8, tokens.data(), tokens.size() * 4);
  return r;
}

// Drives shader creation, selection and deletion against one context. SetUp prepares the device,
// but the context waits for Make, so that a test can first choose an application id or change the
// hardware record. Tests then create through Ps and inspect the handle table through At and
// Stored.
class D3dPixelShaderTest : public D3dFixture {
 protected:
  void SetUp() override {
    D3dFixture::SetUp();
    script.caps.PixelShaderVersion = 0xFFFF0300;
    script.caps.VertexShaderVersion = 0xFFFE0300;  // pixel 3.0 needs vertex 3.0
    device->Hwl.cjPixelShaderHw = 512;
    ASSERT_EQ(HalInit(), S_OK);
  }
  void TearDown() override {
    // The context goes before the device it was created on. A test that destroys the context
    // itself must null ctx, or it would be destroyed twice.
    if (ctx) Destroy(ctx);
    D3dFixture::TearDown();
  }
  void Make(ULONG appId = 0) {
    script.contextCreateAppId = appId;
    // This throwaway create and destroy puts the lasting handle node into the baseline. Without
    // it, liveBefore would be short by that node and the final leak comparison would fail.
    Destroy(Create());  // the local's handle node outlives contexts
    liveBefore = LiveAllocations();
    ctx = Create();
    ASSERT_NE(ctx, nullptr);
    // Creation may leave dirty bits behind; clearing them lets a test attribute the bits it sees
    // to its own calls.
    ctx->ulDirtyA = ctx->ulDirtyB = 0;
  }
  HRESULT Ps(ULONG handle, const std::vector<ULONG>& tokens) {
    auto r = PsRecord(handle, tokens);
    return dPsCreate(ctx, r.data(), static_cast<ULONG>(r.size()));
  }
  // The capacity check covers a table that has not grown yet as well as a handle past its end, so
  // both read as no shader.
  PsObject* At(ULONG h) {
    const GrowArray& t = ctx->Ps.Shaders;
    return h < t.ulCapacity ? static_cast<PsObject**>(t.pData)[h] : nullptr;
  }
  // Copies the tokens the driver kept, which may differ from those passed in. It dereferences
  // At(h) unchecked, so call it after a creation that succeeded.
  std::vector<ULONG> Stored(ULONG h) { return {At(h)->pulTokens, At(h)->pulTokens + At(h)->ulTokenBytes / 4}; }
  // Builds a stream that matches the given candidate of the context's application. Extra dwords
  // land behind the compared part: Candidate(0, 5) on a 342-dword reference yields 347 dwords.
  std::vector<ULONG> Candidate(ULONG index, ULONG extra = 0) {
    PsCandidate c{};
    EXPECT_TRUE(bPsCandidate(ctx, index, &c));
    std::vector<ULONG> v(c.pReference, c.pReference + c.ulCompared);
    for (ULONG i = 0; i < extra; ++i) v.push_back(0xDEAD0000 + i);  // after the dwords compared
    return v;
  }
  D3dContext* ctx = nullptr;
  size_t liveBefore = 0;
};

TEST_F(D3dPixelShaderTest, VersionTwoPointOneIsStoredAsTwoPointZero) {
  Make();
  EXPECT_EQ(ctx->Ps.aulRegisters[0], 224u);
  ASSERT_EQ(Ps(1, {0xFFFF0201, kEnd}), S_OK);
  // The rewrite has to reach both the version field and the first stored token, since either one
  // may be read later. Version 1.4 below shows that other versions pass through unchanged.
  EXPECT_EQ(At(1)->ulVersion, kPs20);
  EXPECT_EQ(At(1)->pulTokens[0], kPs20);
  ASSERT_EQ(Ps(2, {0xFFFF0104, kEnd}), S_OK);
  EXPECT_EQ(At(2)->ulVersion, 0xFFFF0104u);
}

TEST_F(D3dPixelShaderTest, ApplicationStreamsAreReplacedWhateverFollows) {
  Make(101);
  PsCandidate first{};
  ASSERT_TRUE(bPsCandidate(ctx, 0, &first));
  ASSERT_EQ(first.ulCompared, 342u);
  ASSERT_EQ(first.ulReplacementBytes, 1304u);
  // The five trailing dwords are not valid shader code and there is no end token, yet creation
  // succeeds, because a match on the first 342 dwords swaps the whole stream.
  ASSERT_EQ(Ps(1, Candidate(0, 5)), S_OK);
  // The stored length is that of the replacement, 1304 bytes or 326 dwords, not the 1368 bytes
  // that were compared.
  EXPECT_EQ(At(1)->ulTokenBytes, 1304u);
  EXPECT_EQ(Stored(1), std::vector<ULONG>(first.pReplacement, first.pReplacement + 1304 / 4));
  // The later candidates are tried in order too.
  ASSERT_EQ(Ps(2, Candidate(5)), S_OK);
  EXPECT_EQ(At(2)->ulTokenBytes, 2072u);
  // A stream shorter than the dwords compared is kept as it is, even when it starts the same.
  std::vector<ULONG> shortStream(first.pReference, first.pReference + 10);
  // Ten matching dwords plus an end token make 11, far below 342, so the comparison must stop at
  // the stream's length instead of reading beyond it.
  shortStream.push_back(kEnd);
  ASSERT_EQ(Ps(3, shortStream), S_OK);
  EXPECT_EQ(Stored(3), shortStream);
  // Other applications get no replacement.
  const std::vector<ULONG> reference = Candidate(0);
  // The reference is fetched while the id is still 101, because the candidate list follows the
  // context's id. Changing the id on the live context is enough, as the lookup happens when a
  // shader is created.
  ctx->ulAppId = 7;
  ASSERT_EQ(Ps(4, reference), S_OK);
  EXPECT_EQ(Stored(4), reference);
}

TEST_F(D3dPixelShaderTest, TheKnownShaderOfATitleFamilyIsKeptAndFlagged) {
  Make(205);
  const std::vector<ULONG> known = Candidate(0);
  ASSERT_EQ(known.size(), 179u);
  ASSERT_EQ(Ps(1, known), S_OK);
  EXPECT_EQ(Stored(1), known);
  // A match need not mean a replacement: this candidate leaves the tokens alone and marks the
  // object. The next candidate in the same list does replace, with 212 bytes, and sets no mark.
  EXPECT_TRUE(At(1)->ulFlags & PS_FLAG_KNOWN);
  ASSERT_EQ(Ps(2, Candidate(1)), S_OK);
  EXPECT_EQ(At(2)->ulTokenBytes, 212u);
  EXPECT_FALSE(At(2)->ulFlags & PS_FLAG_KNOWN);
  vPsSetShader(ctx, 1);
  EXPECT_EQ(ctx->pCurrentPixelShader, At(1));
}

TEST_F(D3dPixelShaderTest, SomeListsNeedTheirSetting) {
  Make(163);
  PsCandidate c{};
  // With the setting off, the application has no list at all, so even index 0 fails. Turning the
  // setting on works at once for the existing context.
  EXPECT_FALSE(bPsCandidate(ctx, 0, &c));
  Setting(SET_EnableCoDOpt) = 1;
  ASSERT_TRUE(bPsCandidate(ctx, 9, &c));
  const std::vector<ULONG> reference(c.pReference, c.pReference + c.ulCompared);
  EXPECT_EQ(c.ulReplacementBytes, 384u);
  ASSERT_EQ(Ps(1, reference), S_OK);
  EXPECT_EQ(At(1)->ulTokenBytes, 384u);
  ctx->ulAppId = 335;
  PsCandidate shared{};
  ASSERT_TRUE(bPsCandidate(ctx, 7, &shared));  // its 86-dword candidate shares the replacement
  EXPECT_EQ(std::memcmp(shared.pReplacement, c.pReplacement, 384), 0);
}

// Stages depend on which side of version 1.4 the current shader lies, with no shader counting as
// the early side. Moves within a side leave the eight stage bits clear; a move across sets them
// all.
TEST_F(D3dPixelShaderTest, ChangingAcrossVersionOnePointFourRederivesAllStages) {
  Make();
  ASSERT_EQ(Ps(1, {0xFFFF0103, kEnd}), S_OK);
  ASSERT_EQ(Ps(2, {kPs20, kEnd}), S_OK);
  ASSERT_EQ(Ps(3, {0xFFFF0300, kEnd}), S_OK);
  ctx->ulStageDirtyMask = 0;
  vPsSetShader(ctx, 1);  // from none: both early
  EXPECT_EQ(ctx->ulStageDirtyMask & 0xFF, 0u);
  // Bit 31 is set even though none of the eight stage bits is, so it has to be masked off when
  // looking for re-derived stages.
  EXPECT_TRUE(ctx->ulStageDirtyMask & 0x80000000);
  EXPECT_TRUE(ctx->ulDirtyB & 0x40000);
  ctx->ulStageDirtyMask = 0;
  vPsSetShader(ctx, 2);
  EXPECT_EQ(ctx->ulStageDirtyMask & 0xFF, 0xFFu);
  for (ULONG s = 0; s < 8; ++s) EXPECT_TRUE(ctx->aulStageDirty[s] & 0x8) << s;
  ctx->ulStageDirtyMask = 0;
  vPsSetShader(ctx, 3);  // both late
  EXPECT_EQ(ctx->ulStageDirtyMask & 0xFF, 0u);
  // Shader 3 was late and no shader counts as early, so deselecting crosses the boundary again and
  // marks all eight stages.
  vPsSetShader(ctx, 9);  // no object: handle and shader 0
  EXPECT_EQ(ctx->pCurrentPixelShader, nullptr);
  EXPECT_EQ(ctx->Ps.ulCurrentHandle, 0u);
  EXPECT_EQ(ctx->ulStageDirtyMask & 0xFF, 0xFFu);
}

TEST_F(D3dPixelShaderTest, TheScanRecordsWhatTheShaderUses) {
  Make();
  // The request must be in place before creation, because the declaration token is rewritten while
  // the shader is being stored.
  ctx->ulFlags |= 0x20;  // centroid requested
  const std::vector<ULONG> t = {kPs20,
                                0x0200001F, 0x80000000, 0xB02F0000,              // dcl t0 (partial precision)
                                0x0200001F, 0x90000000, 0xA00F0802,              // dcl_2d s2
                                0x0200002F, 0xE00F0801, 0x1,                     // defb b1
                                0x03000042, kR0, 0xB0E40000, 0xA0E40802,         // texld r0, t0, s2
                                0x01000041, kR0,                                 // texkill r0
                                0x02000024, 0x800F0001, 0x80E40000,              // nrm r1, r0
                                0x01000028, 0xE0E40803, 0x0000002B,              // if b3 / endif
                                0x01000028, 0xE0E40801, 0x0000002B,              // if b1 / endif
                                kEnd};
  ASSERT_EQ(Ps(1, t), S_OK);
  const PsObject* ps = At(1);
  // The destination modifier sits in bits 20 to 23, where 2 is partial precision and 4 is
  // centroid, so 0xB02F0000 becomes 0xB04F0000.
  EXPECT_EQ(ps->pulTokens[3], 0xB04F0000u) << "partial precision becomes centroid";
  // The sampler declaration 0xA00F0802 carries register 2 in its low bits, which gives mask 0x4.
  EXPECT_EQ(ps->ulSamplerMask, 1u << 2);
  EXPECT_EQ(ps->ulFlags, PS_FLAG_TEXKILL | PS_FLAG_BOOL_IF);
  // Both b1 and b3 steer an if, but defb fixes b1 inside the shader, so the application has to
  // supply b3 alone and the mask is 0x8.
  EXPECT_EQ(ps->ulAppBoolMask, 1u << 3) << "b1 is defined by the shader";
  EXPECT_EQ(ps->ulNormaliseCount, 1u);
  // The defb is the sole definition in the stream, hence a single range of boolean kind starting
  // at register 1.
  ASSERT_EQ(ps->ulRangeCount, 1u);
  EXPECT_EQ(ps->pRanges[0].usKind, CONST_KIND_BOOL);
  EXPECT_EQ(ps->pRanges[0].usFirst, 1);
}

TEST_F(D3dPixelShaderTest, DefinitionsAreAppliedWhenSetAndEqualValuesStayClean) {
  Make();
  Setting(SET_ConstantCompareEnable) = 1;
  ASSERT_EQ(Ps(1, {kPs20, 0x05000051, 0xA00F0005, 0x3F800000, 0x40000000, 0x40400000, 0x40800000, kEnd}), S_OK);
  vPsSetShader(ctx, 1);
  // A float register takes four floats in the shadow, so c5 starts at float 20. The definition
  // reaches the shadow through vPsSetShader, not through creation.
  const auto* f = reinterpret_cast<const FLOAT*>(ctx->Ps.pShadows) + 5 * 4;
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_EQ(f[3], 4.0f);
  EXPECT_TRUE(ctx->ulDirtyB & 0x80000);
  // The layers upload what the context's list names, and the definition must be in it.
  ASSERT_EQ(ctx->Consts.ulPixelRangeCount, 1u);
  EXPECT_EQ(ctx->Consts.aulPixelRange[0][0], 5u);
  EXPECT_EQ(ctx->Consts.aulPixelRange[0][1], 1u);
  ctx->ulDirtyB = 0;
  // Both the dirty bits and the range list are emptied first, so that an equal write which still
  // queued an upload would show in either.
  ctx->Consts.ulPixelRangeCount = 0;
  const FLOAT same[4] = {1, 2, 3, 4};
  vPsSetFloatConstants(ctx, 5, 1, reinterpret_cast<const BYTE*>(same));
  EXPECT_EQ(ctx->ulDirtyB, 0u);
  EXPECT_EQ(ctx->Consts.ulPixelRangeCount, 0u);
  const ULONG flags[1] = {1};
  // Register 15 is the last of the 16 boolean registers. Boolean ranges are counted under index 2
  // of the lists.
  vPsSetBoolConstants(ctx, 15, 1, reinterpret_cast<const BYTE*>(flags));
  EXPECT_TRUE(ctx->ulDirtyB & 0x200000);
  EXPECT_EQ(ctx->Ps.pLists->aulRangeCount[2], 1u);
}

TEST_F(D3dPixelShaderTest, MalformedAndUnsupportedShadersLeaveNothing) {
  Make();
  // The handle table stays allocated after the delete. Growing it here keeps that growth out of
  // the live counts compared below.
  ASSERT_EQ(Ps(1, {kPs20, kEnd}), S_OK);  // the table has grown
  ASSERT_EQ(dPsDelete(ctx, 1), S_OK);
  // Each row breaks one bound. The comment token 0x0020FFFE claims 32 dwords where one follows,
  // and the cut definition needs five dwords but has three. Registers 224, 32 and 16 are the first
  // indices past their files. Version 3.1 is well formed but above the device's 3.0, hence the
  // different result.
  struct Case {
    const char* name;
    std::vector<ULONG> tokens;
    HRESULT result;
  } cases[] = {
      {"no end token", {kPs20, kTexKill, kR0}, D3DERR_INVALIDCALL},
      {"a comment past the end", {kPs20, 0x0020FFFE, kEnd}, D3DERR_INVALIDCALL},
      {"a definition past the end", {kPs20, 0x05000051, 0xA00F0000, 0, kEnd}, D3DERR_INVALIDCALL},
      {"float register 224", {kPs20, 0x05000051, 0xA00F00E0, 0, 0, 0, 0, kEnd}, D3DERR_INVALIDCALL},
      {"integer register 32", {kPs20, 0x05000030, 0xF00F0020, 0, 0, 0, 0, kEnd}, D3DERR_INVALIDCALL},
      {"boolean register 16", {kPs20, 0x0200002F, 0xE00F0810, 1, kEnd}, D3DERR_INVALIDCALL},
      {"a version above the device's", {0xFFFF0301, kEnd}, D3DERR_NOTAVAILABLE},
  };
  for (const Case& c : cases) {
    const size_t live = LiveAllocations();
    EXPECT_EQ(Ps(1, c.tokens), c.result) << c.name;
    EXPECT_EQ(At(1), nullptr) << c.name;
    EXPECT_EQ(LiveAllocations(), live) << c.name;
  }
  // Handle 0 stands for no shader, and handle 1 has no object after the failed creations, so both
  // deletions are refused.
  EXPECT_EQ(dPsDelete(ctx, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(dPsDelete(ctx, 1), D3DERR_INVALIDCALL);
}

TEST_F(D3dPixelShaderTest, FailedAllocationsLeaveNoShader) {
  Make();
  const std::vector<ULONG> t = {kPs20, 0x05000051, 0xA00F0005, 0, 0, 0, 0, kEnd};
  ASSERT_EQ(Ps(1, t), S_OK);  // the table has grown
  ASSERT_EQ(dPsDelete(ctx, 1), S_OK);
  const size_t live = LiveAllocations();
  bool made = false;
  // Moves the failing allocation one further along on each round until creation succeeds, so each
  // allocation on the path gets its turn to fail. The limit of 20 ends the loop if creation never
  // succeeds, and the check on made reports that.
  for (unsigned skip = 0; skip < 20 && !made; ++skip) {
    EngTestFailAllocation(kTag, skip);
    const HRESULT hr = Ps(1, t);
    // The injected failure is lifted straight after the call, so it cannot hit an allocation made
    // outside the creation under test.
    EngTestClearAllocationFailure();
    made = hr == S_OK;
    if (!made) {
      EXPECT_EQ(hr, E_OUTOFMEMORY) << skip;
      EXPECT_EQ(At(1), nullptr) << skip;
      EXPECT_EQ(LiveAllocations(), live) << skip;
    }
  }
  EXPECT_TRUE(made);
}

TEST_F(D3dPixelShaderTest, ADeviceWithoutPixelShadersRefusesThem) {
  // This has to come before Make, as context creation derives the register counts from it. The
  // caps still announce 3.0, so the refusal comes from the missing hardware part.
  device->Hwl.cjPixelShaderHw = 0;
  Make();
  EXPECT_EQ(ctx->Ps.aulRegisters[0], 0u);
  EXPECT_EQ(Ps(1, {kPs20, kEnd}), D3DERR_NOTAVAILABLE);
}

TEST_F(D3dPixelShaderTest, ReplacingALiveHandleAndDeletingTheCurrentShader) {
  Make();
  ASSERT_EQ(Ps(1, {kPs20, kEnd}), S_OK);
  const size_t live = LiveAllocations();
  ASSERT_EQ(Ps(1, {kPs20, kTexKill, kR0, kEnd}), S_OK);
  // An equal live count shows that the old object was freed when its handle was reused.
  EXPECT_EQ(LiveAllocations(), live);
  EXPECT_TRUE(At(1)->ulFlags & PS_FLAG_TEXKILL);
  vPsSetShader(ctx, 1);
  ASSERT_EQ(dPsDelete(ctx, 1), S_OK);
  // Deleting the selected shader must also deselect it, or the context would keep a pointer to
  // freed memory.
  EXPECT_EQ(ctx->pCurrentPixelShader, nullptr);
  EXPECT_EQ(ctx->Ps.ulCurrentHandle, 0u);
  Destroy(ctx);
  ctx = nullptr;
  EXPECT_EQ(LiveAllocations(), liveBefore);
}

}  // namespace
}  // namespace d3dtest

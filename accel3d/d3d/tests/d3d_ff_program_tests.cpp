// The fixed-function program cache: one generation per distinct key, the programs of a declaration
// dropped with it, refused builds, the constant upload and the float routines.
#include <cmath>
#include <cstring>
#include <vector>

#include "core/hash_cache.h"
#include "d3d_fixture.h"
#include "eng/eng_test.h"

namespace d3dtest {
namespace {

// Direct3D vertex format codes: position is 0x2, and the diffuse colour adds 0x40 or the normal
// adds 0x10.
constexpr ULONG kFvfXyzDiffuse = 0x42, kFvfXyzNormal = 0x12;

// Float render states go through the integer argument of vSetRenderState, so the bytes are copied.
// A cast would turn 0.5f into 0 instead of its bit pattern.
ULONG Bits(FLOAT f) {
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Each test gets a fresh context on an initialised HAL, and destroying it must bring the
// allocation count back to the baseline, so a program, page or key a test leaves behind fails in
// TearDown.
class D3dFfProgramTest : public D3dFixture {
 protected:
  void SetUp() override {
    D3dFixture::SetUp();
    Setting(SET_F2E) = 0;
    ASSERT_EQ(HalInit(), S_OK);
    Destroy(Create());  // the local's handle node outlives contexts
    // The baseline is read only after one full create and destroy, so what the first context
    // leaves allocated for good does not count as a leak.
    liveBefore = LiveAllocations();
    ctx = Create();
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override {
    // The context is null when an assertion ended SetUp early, and then there is neither anything
    // to destroy nor a baseline to compare with.
    if (ctx) {
      Destroy(ctx);
      EXPECT_EQ(LiveAllocations(), liveBefore);
    }
    D3dFixture::TearDown();
  }
  FfCacheState& Ff() { return *ctx->Ff.pState; }
  // The state check's program choice, as before a draw.
  PVOID Select() {
    // The bit is ORed in, so dirty bits a test raised beforehand are still pending when the
    // selection runs.
    ctx->ulDirtyA |= 0x8000;
    vFfSelectVertexProgram(ctx);
    return ctx->Vs.pCurrentProgram;
  }
  // Builds the creation record: handle and element count as two 32-bit words, then eight bytes per
  // element. Two elements make 8 + 16 = 24 bytes, and the copy relies on VsElement being exactly
  // eight bytes.
  HRESULT Decl(ULONG handle, std::initializer_list<VsElement> elements) {
    std::vector<BYTE> r(8 + elements.size() * 8);
    const ULONG head[2] = {handle, static_cast<ULONG>(elements.size())};
    std::memcpy(r.data(), head, 8);
    std::memcpy(r.data() + 8, elements.begin(), elements.size() * 8);
    return dVsDeclCreate(ctx, r.data(), static_cast<ULONG>(r.size()));
  }
  D3dContext* ctx = nullptr;
  size_t liveBefore = 0;
};

TEST_F(D3dFfProgramTest, EqualStateGeneratesOnceAndLightingMakesASecondProgram) {
  vSetRenderState(ctx, 137, 0);  // lighting is on in a fresh context
  ASSERT_EQ(dVsSetShaderLegacy(ctx, kFvfXyzDiffuse), S_OK);
  auto* first = static_cast<FfProgram*>(Select());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Ff().ulGenerations, 1u);
  EXPECT_EQ(pFfProgramTail(&Ff(), first)->aulKey[FFK_FEATURES], 0x40100000u);
  EXPECT_EQ(first->Base.ulFlags & FF_PROGRAM_FIXED, FF_PROGRAM_FIXED);
  EXPECT_EQ(first->Base.ulVersion, 0x200u);
  EXPECT_EQ(pFfProgramTail(&Ff(), first)->ulIlWords * 4, first->Base.ulTokenBytes);
  EXPECT_EQ(first->Base.aInputs[1].ulWord, VS_USAGE_COLOR | (1u << 16) | (0x8Fu << 24));
  EXPECT_TRUE(ctx->ulDirtyA & 0x14763B) << "a new program marks the state it feeds";
  EXPECT_EQ(ctx->Transform.ulTextureDirtyMask, 0xFFu);

  // A changed view is not part of the key, so the selection must return the same program and leave
  // the generation count at 1.
  ctx->ulDirtyA |= DIRTY_A_VIEW;
  EXPECT_EQ(Select(), first);
  EXPECT_EQ(Ff().ulGenerations, 1u);

  vSetRenderState(ctx, 137, 1);
  auto* lit = static_cast<FfProgram*>(Select());
  ASSERT_NE(lit, nullptr);
  EXPECT_NE(lit, first);
  EXPECT_EQ(Ff().ulGenerations, 2u);
  EXPECT_TRUE(pFfProgramTail(&Ff(), lit)->aulKey[FFK_FEATURES] & FFK_LIGHTING);
  vSetRenderState(ctx, 137, 0);
  EXPECT_EQ(Select(), first);
  EXPECT_EQ(Ff().ulGenerations, 2u);
}

// Declaration 1 gets an unlit and a lit program and declaration 3 one, making three entries.
// Deleting declaration 1 must leave one, and the generation count staying at 3 shows that the
// survivor was found again and not rebuilt.
TEST_F(D3dFfProgramTest, ADeclarationTakesExactlyItsOwnProgramsWithIt) {
  ASSERT_EQ(Decl(1, {{0, 0, 2, 0, VS_USAGE_POSITION, 0}}), S_OK);
  ASSERT_EQ(Decl(3, {{0, 0, 2, 0, VS_USAGE_POSITION, 0}, {0, 12, 4, 0, VS_USAGE_COLOR, 0}}), S_OK);
  vSetRenderState(ctx, 137, 0);
  ASSERT_EQ(dVsSetShader(ctx, 1, 0), S_OK);
  ASSERT_NE(Select(), nullptr);
  vSetRenderState(ctx, 137, 1);
  ASSERT_NE(Select(), nullptr);
  ASSERT_EQ(dVsSetShader(ctx, 3, 0), S_OK);
  PVOID other = Select();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Ff().pCache->ulEntries, 3u);
  ASSERT_EQ(dVsDeclDelete(ctx, 1), S_OK);
  EXPECT_EQ(Ff().pCache->ulEntries, 1u);
  EXPECT_EQ(ctx->Vs.pCurrentProgram, other) << "the current program belongs to the other declaration";
  EXPECT_EQ(Select(), other);
  EXPECT_EQ(Ff().ulGenerations, 3u);
  ASSERT_EQ(dVsDeclDelete(ctx, 3), S_OK);
  EXPECT_EQ(Ff().pCache->ulEntries, 0u);
  EXPECT_EQ(ctx->Vs.pCurrentProgram, nullptr);
}

TEST_F(D3dFfProgramTest, AFailedBuildLeavesNoProgram) {
  vSetRenderState(ctx, 137, 0);
  ASSERT_EQ(dVsSetShaderLegacy(ctx, kFvfXyzDiffuse), S_OK);
  ASSERT_NE(Select(), nullptr);
  // The next key's build finds no IL buffer and cannot make one.
  EngFreeMem(ctx->aIlBuffers[0].pBegin);
  // Clearing the record after the free makes the next build allocate a new buffer, and keeps the
  // freed pointer from being used or freed again.
  ctx->aIlBuffers[0] = {};
  vSetRenderState(ctx, 137, 1);
  // Counted after the buffer is gone, so an equal count later means that the refused build kept
  // nothing it had allocated.
  const size_t live = LiveAllocations();
  EngTestFailAllocation(kTag, 0);
  EXPECT_EQ(Select(), nullptr);
  EngTestClearAllocationFailure();
  EXPECT_EQ(Ff().pCache->ulEntries, 1u);
  // The key list's first word is read as a link to the next key, so null there means the list
  // holds a single node.
  const auto* keys = static_cast<const ULONG*>(ctx->Vs.pCurrentDecl->pFfKeys);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(*reinterpret_cast<const PVOID*>(keys), nullptr) << "one key: the first program's";
  EXPECT_EQ(LiveAllocations(), live);
  // The same state builds once memory is available again, so a failure must not be remembered
  // against its key.
  EXPECT_NE(Select(), nullptr);
  EXPECT_EQ(Ff().pCache->ulEntries, 2u);
}

TEST_F(D3dFfProgramTest, EmptiedProgramPagesAreReleasedAboveTenPages) {
  ASSERT_EQ(Decl(1, {{0, 0, 2, 0, VS_USAGE_POSITION, 0}}), S_OK);
  ASSERT_EQ(dVsSetShader(ctx, 1, 0), S_OK);
  const ObjPool& pool = Ff().Programs;
  // Distinct keys until the pool spans more than ten pages.
  const ULONG blends[] = {0, 1, 2, 3, 255, 256};
  ULONG made = 0;
  // At most 2 x 4 x 6 = 48 states are tried. The page test is repeated at each level because the
  // inner break leaves only the innermost loop.
  for (ULONG lighting = 0; lighting < 2 && pool.ulPages < 12; ++lighting) {
    for (ULONG fog = 0; fog < 4 && pool.ulPages < 12; ++fog) {
      for (ULONG blend : blends) {
        if (pool.ulPages >= 12) break;
        vSetRenderState(ctx, 137, lighting);
        vSetRenderState(ctx, 28, fog != 0);
        vSetRenderState(ctx, 140, fog);
        vSetRenderState(ctx, 151, blend);
        ASSERT_NE(Select(), nullptr);
        ++made;
      }
    }
  }
  // Equality proves that each combination had a key of its own; a cache hit would raise the local
  // count without generating anything.
  ASSERT_EQ(Ff().ulGenerations, made);
  ASSERT_GE(pool.ulPages, 12u);
  const size_t live = LiveAllocations();
  const ULONG pages = pool.ulPages;
  ASSERT_EQ(dVsDeclDelete(ctx, 1), S_OK);
  EXPECT_EQ(Ff().pCache->ulEntries, 0u);
  EXPECT_EQ(pool.ulPages, 10u) << "pages emptied while the pool held more than ten went back";
  EXPECT_EQ(pool.ulFree, pool.ulTotal);
  // With 12 pages at least two allocations must be gone. The test is an inequality because
  // dropping the declaration can free more than the pages.
  EXPECT_LE(LiveAllocations() + (pages - 10), live);
}

TEST_F(D3dFfProgramTest, TheThirtyThirdRangeMakesOneFullRange) {
  // The ranges start at 0, 2, up to 62 with a gap after each, so no two touch and all 32 slots
  // fill. The next one finds no slot, and the first entry then covers all 256 registers while the
  // count stays 32.
  for (ULONG i = 0; i < 32; ++i) vFfConstRangeAdd(ctx, i * 2, 1, 256);
  EXPECT_EQ(Ff().ulRangeCount, 32u);
  EXPECT_EQ(Ff().aRanges[31].usFirst, 62);
  vFfConstRangeAdd(ctx, 100, 1, 256);
  EXPECT_EQ(Ff().ulRangeCount, 32u);
  EXPECT_EQ(Ff().aRanges[0].usFirst, 0);
  EXPECT_EQ(Ff().aRanges[0].usCount, 256);
  // Ranges outside the array are ignored.
  Ff().ulRangeCount = 0;
  // The first starts past the last register, the second ends at 250 + 7 = 257, and the third is
  // empty.
  vFfConstRangeAdd(ctx, 256, 1, 256);
  vFfConstRangeAdd(ctx, 250, 7, 256);
  vFfConstRangeAdd(ctx, 10, 0, 256);
  EXPECT_EQ(Ff().ulRangeCount, 0u);
}

TEST_F(D3dFfProgramTest, FogConstantsWithStartEqualToEnd) {
  ASSERT_EQ(dVsSetShaderLegacy(ctx, kFvfXyzDiffuse), S_OK);
  vSetRenderState(ctx, 28, 1);
  vSetRenderState(ctx, 140, 3);
  vSetRenderState(ctx, 36, Bits(5.0f));
  vSetRenderState(ctx, 37, Bits(5.0f));
  vSetRenderState(ctx, 38, Bits(0.5f));
  ctx->ulDirtyA |= 0x2;
  ASSERT_NE(Select(), nullptr);
  // This points into the constant array itself, so the values of the second upload are read
  // through it without fetching it again.
  const FLOAT* c6 = Ff().pafConstants[6];
  // Equal start and end would divide by zero, so both linear factors are zero. The other two hold
  // the negated density and the negated square of the density, -0.5 and -0.25.
  EXPECT_EQ(c6[0], 0.0f);
  EXPECT_EQ(c6[1], 0.0f);
  EXPECT_EQ(c6[2], -0.5f);
  EXPECT_EQ(c6[3], -0.25f);
  // A span gives the linear factors.
  vSetRenderState(ctx, 37, Bits(15.0f));
  ctx->ulDirtyA |= 0x2;
  Select();
  // The factors are end / (end - start) = 15 / 10 and -1 / (end - start) = -1 / 10, so fog is 1.5
  // - 0.1 * distance.
  EXPECT_FLOAT_EQ(c6[0], 1.5f);
  EXPECT_FLOAT_EQ(c6[1], -0.1f);
  EXPECT_EQ(Ff().pafConstants[0][0], 0.5f);
  EXPECT_EQ(Ff().pafConstants[0][3], 4.0f);
}

TEST_F(D3dFfProgramTest, SpotConstantsAtTheirLimits) {
  ASSERT_EQ(dVsSetShaderLegacy(ctx, kFvfXyzNormal), S_OK);
  vSetRenderState(ctx, 137, 1);
  ASSERT_EQ(dLightEnable(ctx, 4), S_OK);
  ULONG data[LIGHT_DATA_WORDS] = {};
  data[0] = LIGHT_TYPE_SPOT;
  const FLOAT one = 1.0f, pi = 3.14159265f;
  std::memcpy(&data[20], &one, 4);  // falloff
  ASSERT_EQ(dLightSetData(ctx, 4, reinterpret_cast<const BYTE*>(data)), S_OK);
  ASSERT_NE(Select(), nullptr);
  EXPECT_EQ(pFfProgramTail(&Ff(), static_cast<FfProgram*>(ctx->Vs.pCurrentProgram))->aulKey[FFK_LIGHT0], 47u);
  // Both angles are still zero, so the cosines of the two half-angles are equal; scale and offset
  // become zero instead of a division by zero.
  EXPECT_EQ(Ff().pafConstants[203][0], 0.0f);
  EXPECT_EQ(Ff().pafConstants[203][1], 0.0f);
  EXPECT_EQ(Ff().pafConstants[203][3], 1.0f);
  std::memcpy(&data[24], &pi, 4);  // theta
  std::memcpy(&data[25], &pi, 4);  // phi
  ASSERT_EQ(dLightSetData(ctx, 4, reinterpret_cast<const BYTE*>(data)), S_OK);
  Select();
  EXPECT_EQ(Ff().pafConstants[203][0], 0.0f);
  EXPECT_EQ(Ff().pafConstants[203][1], 1.0f);
  // The general case: theta 0.5, phi 1.0.
  const FLOAT theta = 0.5f, phi = 1.0f;
  std::memcpy(&data[24], &theta, 4);
  std::memcpy(&data[25], &phi, 4);
  ASSERT_EQ(dLightSetData(ctx, 4, reinterpret_cast<const BYTE*>(data)), S_OK);
  Select();
  // The cone factor is scale * cosine + offset, which is 0 at the outer half-angle 0.5 and 1 at
  // the inner half-angle 0.25. Here scale is about 10.95 and offset about -9.61.
  const FLOAT scale = 1.0f / (std::cos(0.25f) - std::cos(0.5f));
  EXPECT_FLOAT_EQ(Ff().pafConstants[203][0], scale);
  EXPECT_FLOAT_EQ(Ff().pafConstants[203][1], -scale * std::cos(0.5f));
}

TEST(D3dFfFloat, FastRoutinesAndTheirGuards) {
  EXPECT_NEAR(flFastSqrt(4.0f), 2.0f, 2e-5f);
  EXPECT_NEAR(flFastSqrt(1e6f), 1000.0f, 0.02f);
  EXPECT_EQ(flFastSqrt(1.0f), 1.0f);
  // The guards return zero where the plain operations would give a NaN or an infinity.
  EXPECT_EQ(flFastSqrt(-3.0f), 0.0f);
  EXPECT_EQ(flFastRecip(0.0f), 0.0f);
  EXPECT_NEAR(flFastRecip(4.0f), 0.25f, 1e-5f);  // two Newton steps
  FLOAT zero[3] = {0, 0, 0};
  vVec3Normalize(zero);
  EXPECT_EQ(zero[0], 0.0f);
  EXPECT_EQ(zero[2], 0.0f);
  FLOAT v[3] = {3, 4, 0};
  vVec3Normalize(v);
  EXPECT_NEAR(v[0], 0.6f, 1e-4f);
  EXPECT_NEAR(v[1], 0.8f, 1e-4f);
  Matrix4 m{};
  for (int i = 0; i < 4; ++i) m.e[5 * i] = 1.0f;
  m.e[3] = 10.0f;  // translation x (the record's rows are the Direct3D columns)
  m.e[14] = 1.0f;  // w picks up z
  const FLOAT p[3] = {1, 2, 3};
  FLOAT out[4];
  vMatTransformPoint(&m, out, p);
  // Each result is a stored row times (1, 2, 3, 1): x is 1 + 10 = 11 and w is 3 + 1 = 4.
  EXPECT_EQ(out[0], 11.0f);
  EXPECT_EQ(out[1], 2.0f);
  EXPECT_EQ(out[2], 3.0f);
  EXPECT_EQ(out[3], 4.0f);
}

}  // namespace
}  // namespace d3dtest

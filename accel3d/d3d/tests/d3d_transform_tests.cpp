// Fixed-function transform state: matrices and their dirty bits, the W range from the projection,
// the viewport and the pre-draw state check.
#include <cstring>

#include "d3d_fixture.h"

namespace d3dtest {
namespace {

std::vector<BYTE> MatrixRecord(ULONG type, const FLOAT (&m)[16]) {
  std::vector<BYTE> r(68);
  std::memcpy(r.data(), &type, 4);
  std::memcpy(r.data() + 4, m, 64);
  return r;
}

constexpr FLOAT kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A standard perspective projection (Direct3D rows) for near n and far f.
void Perspective(FLOAT n, FLOAT f, FLOAT (&m)[16]) {
  const FLOAT q = f / (f - n);
  const FLOAT p[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, q, 1, 0, 0, -q * n, 0};
  std::memcpy(m, p, sizeof(p));
}

class D3dTransformTest : public D3dContextFixture {
 protected:
  void Set(ULONG type, const FLOAT (&m)[16]) { vFfSetTransform(ctx, MatrixRecord(type, m).data()); }
  void Multiply(ULONG type, const FLOAT (&m)[16]) { vFfMultiplyTransform(ctx, MatrixRecord(type, m).data()); }
};

TEST_F(D3dTransformTest, TheSameViewTwiceMarksItOnce) {
  const FLOAT view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
  Set(2, view);
  EXPECT_EQ(ctx->ulDirtyA, DIRTY_A_VIEW);
  // Stored transposed: the translation row becomes the fourth column.
  EXPECT_EQ(ctx->Transform.View.e[3], 5.0f);
  EXPECT_EQ(ctx->Transform.View.e[7], 6.0f);
  EXPECT_EQ(ctx->Transform.View.e[11], 7.0f);
  EXPECT_EQ(ctx->Transform.View.ulKind, 0u);
  ctx->ulDirtyA = 0;
  Set(2, view);
  EXPECT_EQ(ctx->ulDirtyA, 0u);
}

TEST_F(D3dTransformTest, PerspectiveProjectionGivesTheWRange) {
  FLOAT p[16];
  Perspective(1.0f, 100.0f, p);
  Set(3, p);
  EXPECT_NEAR(ctx->fNearW, 1.0f, 1e-5f);
  EXPECT_NEAR(ctx->fFarW, 100.0f, 1e-3f);  // 100.0005 in single precision
  EXPECT_EQ(ctx->ulDirtyB & DIRTY_B_W_RANGE, DIRTY_B_W_RANGE);
  EXPECT_EQ(ctx->ulDirtyA & DIRTY_A_PROJECTION, DIRTY_A_PROJECTION);
  EXPECT_EQ(ulRenderStateWBothOne(ctx), 0u);
  EXPECT_NE(ctx->Transform.Projection.ulKind & MATRIX_PROJECTIVE, 0u);

  // The same projection again is no change but still recomputes the range.
  ctx->ulDirtyA = ctx->ulDirtyB = 0;
  ctx->fNearW = 7.0f;
  Set(3, p);
  EXPECT_EQ(ctx->ulDirtyA, 0u);
  EXPECT_NEAR(ctx->fNearW, 1.0f, 1e-5f);
}

TEST_F(D3dTransformTest, OrthographicProjectionKeepsTheRange) {
  ctx->fNearW = ctx->fFarW = 1.0f;
  const FLOAT ortho[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1};
  Set(3, ortho);
  EXPECT_EQ(ctx->fNearW, 1.0f);
  EXPECT_EQ(ctx->fFarW, 1.0f);
  EXPECT_EQ(ctx->ulDirtyB & DIRTY_B_W_RANGE, 0u);
  EXPECT_EQ(ulRenderStateWBothOne(ctx), 1u);

  // A range the application set stays.
  FLOAT p[16];
  Perspective(1.0f, 100.0f, p);
  vCtxSetWRange(ctx, 2.0f, 3.0f);
  Set(3, p);
  EXPECT_EQ(ctx->fNearW, 2.0f);
}

TEST_F(D3dTransformTest, WorldAndTextureMatricesByType) {
  const FLOAT m[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
  Set(4, m);  // legacy: world 1
  EXPECT_EQ(ctx->Transform.aWorld[1].e[0], 2.0f);
  EXPECT_EQ(ctx->Transform.aulWorldDirtyMask[0], 0x2u);
  Set(256 + 40, m);
  EXPECT_EQ(ctx->Transform.aulWorldDirtyMask[1], 1u << 8);
  EXPECT_EQ(ctx->ulDirtyA & (DIRTY_A_WORLD_LOW | DIRTY_A_WORLD_HIGH), DIRTY_A_WORLD_LOW | DIRTY_A_WORLD_HIGH);

  ctx->ulDirtyA = 0;
  Set(320, m);  // past the last world matrix
  Set(7, m);
  EXPECT_EQ(ctx->ulDirtyA, 0u);

  Set(16 + 3, m);
  EXPECT_EQ(ctx->Transform.afTexture[3][0], 2.0f);
  Set(0x80000000 | (16 + 3), m);
  EXPECT_EQ(std::memcmp(ctx->Transform.afTexture[3], kIdentity, 64), 0);
  EXPECT_EQ(ctx->Transform.ulTextureDirtyMask, 0x8u);
  EXPECT_EQ(ctx->ulDirtyA, DIRTY_A_TEXTURE_MATRIX);
}

TEST_F(D3dTransformTest, MultiplyPutsTheArgumentFirst) {
  const FLOAT scale[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
  const FLOAT move[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
  Set(256, move);
  ctx->ulDirtyA = 0;
  ctx->Transform.aulWorldDirtyMask[0] = 0;
  Multiply(256, kIdentity);  // no change, still marked
  EXPECT_EQ(ctx->ulDirtyA, DIRTY_A_WORLD_LOW);
  EXPECT_EQ(ctx->Transform.aulWorldDirtyMask[0], 1u);
  EXPECT_EQ(ctx->Transform.aWorld[0].e[3], 1.0f);
  // scale · move in row-vector order scales first, then moves: the translation stays (1, 2, 3).
  Multiply(256, scale);
  EXPECT_EQ(ctx->Transform.aWorld[0].e[0], 2.0f);
  EXPECT_EQ(ctx->Transform.aWorld[0].e[3], 1.0f);
  EXPECT_EQ(ctx->Transform.aWorld[0].e[11], 3.0f);
  // Textures multiply in Direct3D order: move · scale scales the translation.
  Set(16, scale);
  Multiply(16, move);
  EXPECT_EQ(ctx->Transform.afTexture[0][12], 2.0f);
  EXPECT_EQ(ctx->Transform.afTexture[0][14], 6.0f);
  // View: the same order as the world matrices.
  Set(2, move);
  Multiply(2, scale);
  EXPECT_EQ(ctx->Transform.View.e[7], 2.0f);
}

TEST_F(D3dTransformTest, ViewportIsClampedForOneApplication) {
  auto viewport = [&](ULONG x, ULONG y, ULONG w, ULONG h) {
    const ULONG r[4] = {x, y, w, h};
    vFfSetViewport(ctx, reinterpret_cast<const BYTE*>(r));
  };
  viewport(600, 0, 100, 480);
  EXPECT_EQ(ctx->Viewport.ulWidth, 100u);
  EXPECT_EQ(ctx->ulDirtyA & DIRTY_A_VIEWPORT, DIRTY_A_VIEWPORT);
  EXPECT_EQ(ctx->ulDirtyB & DIRTY_B_VIEWPORT, DIRTY_B_VIEWPORT);
  ctx->ulAppId = 331;
  viewport(600, 400, 100, 100);
  EXPECT_EQ(ctx->Viewport.ulWidth, 40u);
  EXPECT_EQ(ctx->Viewport.ulHeight, 80u);
  viewport(700, 0, 100, 480);  // a start beyond the target leaves nothing, not a wrapped width
  EXPECT_EQ(ctx->Viewport.ulWidth, 0u);
}

TEST_F(D3dTransformTest, OlderRuntimesClipToTheViewport) {
  ctx->ulInterfaceVersion = 4;
  const ULONG r[4] = {10, 20, 30, 40};
  vFfSetViewport(ctx, reinterpret_cast<const BYTE*>(r));
  EXPECT_EQ(ctx->Scissor.left, 10);
  EXPECT_EQ(ctx->Scissor.bottom, 60);
}

HRESULT g_validateAnswer = S_OK;
ULONG g_validateFull = 99;
extern "C" HRESULT APIENTRY AnswerValidate(D3dContext*, ULONG full) {
  g_validateFull = full;
  return g_validateAnswer;
}

TEST_F(D3dTransformTest, StateCheckAnswersTheLayersValidate) {
  device->Hwl.pfnValidateState = reinterpret_cast<HwlOp>(&AnswerValidate);
  g_validateAnswer = E_FAIL;
  EXPECT_EQ(dCtxValidateState(ctx, 0), E_FAIL);
  EXPECT_EQ(g_validateFull, 0u);
  g_validateAnswer = S_OK;
  EXPECT_EQ(dCtxValidateState(ctx, 1), S_OK);
  EXPECT_EQ(g_validateFull, 1u);
}

}  // namespace
}  // namespace d3dtest

// Fixed-function transform state, lights, the generated-program cache and vertex-cache reordering.
// Matrices are kept transposed (the record's rows are the Direct3D columns) with a kind word; the
// dirty bits and masks tell the layers and the program generator what to re-emit.
#include <bit>
#include <cstring>

#include "d3d/d3d_frontend.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "dp2_private.h"
#include "swvertex/swv_glue.h"

namespace {
constexpr ULONG kTypeView = 2;
constexpr ULONG kTypeProjection = 3;
constexpr ULONG kTypeTexture0 = 16;
constexpr ULONG kTypeWorld0 = 256;
constexpr ULONG kTypeIdentityBit = 0x80000000;
constexpr ULONG kAppClampViewport = 331;

// Legacy numbers 1, 4, 5 and 6 stand for world matrices 0-3.
ULONG ulMapLegacyWorld(ULONG type) {
  switch (type) {
    case 1: return kTypeWorld0;
    case 4: return kTypeWorld0 + 1;
    case 5: return kTypeWorld0 + 2;
    case 6: return kTypeWorld0 + 3;
    default: return type;
  }
}

void vReadMatrix(const BYTE* record, FLOAT* out) { std::memcpy(out, record + 4, 16 * sizeof(FLOAT)); }

void vTranspose(const FLOAT* d3d, Matrix4* record) {
  for (ULONG i = 0; i < 4; ++i)
    for (ULONG j = 0; j < 4; ++j) record->e[4 * j + i] = d3d[4 * i + j];
}

bool bIsIdentity(const FLOAT* m) {
  for (ULONG i = 0; i < 16; ++i)
    if (std::bit_cast<ULONG>(m[i]) != std::bit_cast<ULONG>(i % 5 == 0 ? 1.0f : 0.0f)) return false;
  return true;
}

void vMarkWorld(D3dContext* ctx, ULONG n) {
  ctx->ulDirtyA |= n < 32 ? DIRTY_A_WORLD_LOW : DIRTY_A_WORLD_HIGH;
  ctx->Transform.aulWorldDirtyMask[n / 32] |= 1u << (n % 32);
}

void vMarkTexture(D3dContext* ctx, ULONG n) {
  ctx->ulDirtyA |= DIRTY_A_TEXTURE_MATRIX;
  ctx->Transform.ulTextureDirtyMask |= 1u << n;
}

// The argument, transposed into a record with its kind.
Matrix4 mArgument(const BYTE* record) {
  FLOAT d3d[16];
  vReadMatrix(record, d3d);
  Matrix4 m{};
  vTranspose(d3d, &m);
  m.ulKind = bIsIdentity(m.e) ? MATRIX_IDENTITY : 0;
  return m;
}
}  // namespace

BOOL bFfMatrixStore(const FLOAT* source, Matrix4* record) {
  Matrix4 m{};
  vTranspose(source, &m);
  if (std::memcmp(m.e, record->e, sizeof(m.e)) == 0) return FALSE;
  std::memcpy(record->e, m.e, sizeof(m.e));
  record->ulKind = bIsIdentity(m.e) ? MATRIX_IDENTITY : 0;
  return TRUE;
}

void vFfMatrixIdentity(FLOAT* m) {
  for (ULONG i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

void vFfMatrixMultiplySafe(const Matrix4* a, Matrix4* out, const Matrix4* b) {
  Matrix4 r{};
  dMatrixMultiply(a, &r, b);
  *out = r;
}

void vFfMatrixMul4x4(const FLOAT* a, FLOAT* out, const FLOAT* b) {
  for (ULONG i = 0; i < 4; ++i)
    for (ULONG j = 0; j < 4; ++j) {
      FLOAT s = 0.0f;
      for (ULONG k = 0; k < 4; ++k) s += b[4 * i + k] * a[4 * k + j];
      out[4 * i + j] = s;
    }
}

void vFfMatrixMul4x4Safe(const FLOAT* a, FLOAT* out, const FLOAT* b) {
  FLOAT r[16];
  vFfMatrixMul4x4(a, r, b);
  std::memcpy(out, r, sizeof(r));
}

// Near and far W from the projection's _33, _34 and _43; an orthographic projection (_34 = 0)
// leaves them as they were.
void vFfDeriveWRange(D3dContext* ctx) {
  const FLOAT* e = ctx->Transform.Projection.e;
  const FLOAT p33 = e[10], p34 = e[14], p43 = e[11];
  if (p34 != 0.0f) {
    const FLOAT t = p33 / p34;
    const FLOAT u = p43 / p34;
    if (t != 0.0f) ctx->fNearW = -p34 * (u / t);
    if (1.0f - t != 0.0f) ctx->fFarW = p34 * (u / (1.0f - t));
    ctx->ulDirtyB |= DIRTY_B_W_RANGE;
  }
  vRenderStateSetWBothOne(ctx, ctx->fNearW == 1.0f && ctx->fFarW == 1.0f);
}

void vFfSetTransform(D3dContext* ctx, const BYTE* record) {
  const ULONG received = ulDp2Word(record);
  const ULONG type = ulMapLegacyWorld(received & ~kTypeIdentityBit);
  FLOAT m[16];
  vReadMatrix(record, m);
  D3dTransformState& t = ctx->Transform;
  if (type == kTypeView) {
    if (bFfMatrixStore(m, &t.View)) {
      ctx->ulDirtyA |= DIRTY_A_VIEW;
      dClassifyMatrix(&t.View);
    }
  } else if (type == kTypeProjection) {
    if (bFfMatrixStore(m, &t.Projection)) {
      ctx->ulDirtyA |= DIRTY_A_PROJECTION;
      dClassifyMatrix(&t.Projection);
    }
    if (!(ctx->ulFlags & CTX_FLAG_W_RANGE)) vFfDeriveWRange(ctx);
  } else if (type >= kTypeTexture0 && type < kTypeTexture0 + D3D_STAGES) {
    const ULONG n = type - kTypeTexture0;
    vMarkTexture(ctx, n);
    if (received & kTypeIdentityBit) {
      vFfMatrixIdentity(t.afTexture[n]);
    } else {
      std::memcpy(t.afTexture[n], m, sizeof(m));
    }
  } else if (type >= kTypeWorld0 && type < kTypeWorld0 + D3D_WORLD_MATRICES) {
    const ULONG n = type - kTypeWorld0;
    if (bFfMatrixStore(m, &t.aWorld[n])) {
      dClassifyMatrix(&t.aWorld[n]);
      vMarkWorld(ctx, n);
    }
  }
}

// M' = A · M in Direct3D order, that is M'ᵀ = Mᵀ · Aᵀ on the stored records.
void vFfMultiplyTransform(D3dContext* ctx, const BYTE* record) {
  const ULONG type = ulMapLegacyWorld(ulDp2Word(record));
  D3dTransformState& t = ctx->Transform;
  if (type == kTypeView || type == kTypeProjection) {
    Matrix4& target = type == kTypeView ? t.View : t.Projection;
    const Matrix4 a = mArgument(record);
    vFfMatrixMultiplySafe(&a, &target, &target);
    dClassifyMatrix(&target);
    ctx->ulDirtyA |= type == kTypeView ? DIRTY_A_VIEW : DIRTY_A_PROJECTION;
  } else if (type >= kTypeTexture0 && type < kTypeTexture0 + D3D_STAGES) {
    const ULONG n = type - kTypeTexture0;
    FLOAT a[16];
    vReadMatrix(record, a);
    vFfMatrixMul4x4Safe(t.afTexture[n], t.afTexture[n], a);
    vMarkTexture(ctx, n);
  } else if (type >= kTypeWorld0 && type < kTypeWorld0 + D3D_WORLD_MATRICES) {
    const ULONG n = type - kTypeWorld0;
    const Matrix4 a = mArgument(record);
    vFfMatrixMultiplySafe(&a, &t.aWorld[n], &t.aWorld[n]);
    dClassifyMatrix(&t.aWorld[n]);
    vMarkWorld(ctx, n);
  }
}

void vFfSetViewport(D3dContext* ctx, const BYTE* record) {
  D3dViewport& v = ctx->Viewport;
  v.ulX = ulDp2Word(record);
  v.ulY = ulDp2Word(record, 4);
  v.ulWidth = ulDp2Word(record, 8);
  v.ulHeight = ulDp2Word(record, 12);
  if (ctx->ulInterfaceVersion < 5) {
    RECTL clip{LONG(v.ulX), LONG(v.ulY), LONG(v.ulX + v.ulWidth), LONG(v.ulY + v.ulHeight)};
    vCtxSetScissorRect(ctx, &clip);
  }
  // One application draws past its target; its viewport is kept inside it (a start beyond the
  // target leaves nothing rather than a wrapped size).
  if (const SurfRecord* target = ctx->apTarget[0]; target && ctx->ulAppId == kAppClampViewport) {
    if (ULONGLONG{v.ulX} + v.ulWidth > target->ulWidth) v.ulWidth = v.ulX < target->ulWidth ? target->ulWidth - v.ulX : 0;
    if (ULONGLONG{v.ulY} + v.ulHeight > target->ulHeight)
      v.ulHeight = v.ulY < target->ulHeight ? target->ulHeight - v.ulY : 0;
  }
  ctx->ulDirtyA |= DIRTY_A_VIEWPORT;
  ctx->ulDirtyB |= DIRTY_B_VIEWPORT;
}

// The pre-draw state check: the software vertex engine's make-current step, the vertex program
// choice, then the layer's validate slot, whose answer is the check's.
HRESULT dCtxValidateState(D3dContext* ctx, ULONG fullState) {
  vSwvContextMakeCurrent(ctx);
  vFfSelectVertexProgram(ctx);
  auto validate = pfnHwlSlot<PFN_HWL_VALIDATE>(ctx->pDevice, HWL_SLOT_VALIDATE_STATE);
  return validate ? validate(ctx, fullState) : S_OK;
}

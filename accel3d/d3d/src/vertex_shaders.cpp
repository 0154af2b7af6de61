// Vertex shader and declaration objects. No objects are made yet: creation is refused, deletion
// finds nothing, and the handles set are remembered in the shader binding block.
#include "d3d_parts.h"
#include "d3d_private.h"

namespace {
constexpr ULONG kFvfPositionMask = 0x400E;
constexpr ULONG kFvfNormal = 0x10, kFvfPointSize = 0x20, kFvfDiffuse = 0x40, kFvfSpecular = 0x80;
constexpr ULONG kFvfTexCountShift = 8;
// Bytes of the position by its code (bits 1-3 and 14).
ULONG ulPositionBytes(ULONG fvf) {
  switch (fvf & kFvfPositionMask) {
    case 0x002: return 12;  // XYZ
    case 0x004: return 16;  // XYZRHW
    case 0x006: return 16;
    case 0x008: return 20;
    case 0x00A: return 24;
    case 0x00C: return 28;
    case 0x00E: return 32;
    case 0x4002: return 16;  // XYZW
    default: return 0;
  }
}
}  // namespace

HRESULT dCtxVsInit(D3dContext*) { return S_OK; }
void vCtxVsDestroy(D3dContext*) {}
HRESULT dVsCreate(D3dContext*, const BYTE*, ULONG) { return E_NOTIMPL; }
HRESULT dVsDeclCreate(D3dContext*, const BYTE*, ULONG) { return E_NOTIMPL; }
HRESULT dVsCreateFunction(D3dContext*, const BYTE*, ULONG) { return E_NOTIMPL; }
HRESULT dVsDeclDelete(D3dContext*, ULONG) { return E_INVALIDARG; }
HRESULT dVsDeleteFunction(D3dContext*, ULONG) { return E_INVALIDARG; }
BOOL bVsHandleIsShader(D3dContext*, ULONG) { return FALSE; }
// A new shader or declaration changes which streams a draw reads.
HRESULT dVsSetShader(D3dContext* ctx, ULONG, ULONG) {
  ctx->ulVertexInputDirty |= VI_DIRTY_USAGE;
  return S_OK;
}
HRESULT dVsSetShaderHandle(D3dContext*, ULONG, ULONG) { return S_OK; }
HRESULT dVsSetShaderLegacy(D3dContext* ctx, ULONG fvf) {
  if (ctx->ulVsHandle != fvf) ctx->ulVertexInputDirty |= VI_DIRTY_USAGE;
  ctx->ulVsHandle = fvf;
  return S_OK;
}

BOOL bVsHasDeclaration(const D3dContext* ctx) { return ctx->ulVsHandle != 0; }
// A flexible vertex format reads stream 0 alone.
ULONG ulVsDeclStreamMask(const D3dContext* ctx) { return ctx->ulVsHandle ? 1 : 0; }

// The size of one vertex of a flexible vertex format: position, normal, point size, colours and the
// texture coordinates (two floats each unless their size bits say otherwise).
ULONG ulVsFvfSize(ULONG fvf) {
  static constexpr ULONG kTexBytes[4] = {8, 12, 16, 4};  // size codes 0 (2D), 1 (3D), 2 (4D), 3 (1D)
  ULONG bytes = ulPositionBytes(fvf);
  if (fvf & kFvfNormal) bytes += 12;
  if (fvf & kFvfPointSize) bytes += 4;
  if (fvf & kFvfDiffuse) bytes += 4;
  if (fvf & kFvfSpecular) bytes += 4;
  ULONG sets = (fvf >> kFvfTexCountShift) & 0xF;
  for (ULONG i = 0; i < sets && i < 8; ++i) bytes += kTexBytes[(fvf >> (16 + 2 * i)) & 3];
  return bytes;
}

void vVsSetFloatConstants(D3dContext*, ULONG, ULONG, const BYTE*) {}
void vVsSetIntConstants(D3dContext*, ULONG, ULONG, const BYTE*) {}
void vVsSetBoolConstants(D3dContext*, ULONG, ULONG, const BYTE*) {}
void vFfSelectVertexProgram(D3dContext*) {}

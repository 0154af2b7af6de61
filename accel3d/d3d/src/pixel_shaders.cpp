// Pixel shader objects. No objects are made yet: creation is refused and deletion finds nothing.
#include "d3d_parts.h"
#include "d3d_private.h"

void vCtxPsInit(D3dContext*) {}
void vCtxPsDestroy(D3dContext*) {}
HRESULT dPsCreate(D3dContext*, const BYTE*, ULONG) { return E_NOTIMPL; }
HRESULT dPsDelete(D3dContext*, ULONG) { return E_INVALIDARG; }
void vPsSetShader(D3dContext*, ULONG) {}
void vPsSetFloatConstants(D3dContext*, ULONG, ULONG, const BYTE*) {}
void vPsSetIntConstants(D3dContext*, ULONG, ULONG, const BYTE*) {}
void vPsSetBoolConstants(D3dContext*, ULONG, ULONG, const BYTE*) {}

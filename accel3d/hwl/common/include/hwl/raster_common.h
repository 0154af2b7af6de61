// Raster-state algorithms both families share, with the family's limits as parameters: the viewport
// transform, the guard band and the scissor pairs.
#pragma once
#include "core/numeric.h"
#include "d3d/d3d_context.h"
#include "win/types.h"

// Positions already in screen space: no shader, and no declaration or one that says so.
BOOL bHwlScreenSpace(const D3dContext* context);
// The six viewport words (x scale, x offset, y scale, y offset, z scale, z offset) and the control
// image's screen-space bits.
void vHwlViewportWords(const D3dContext* context, ULONG words[6], ULONG* control);
// The four guard-band words (vertical clip, vertical discard, horizontal clip, horizontal discard)
// from the viewport words, with limits L (the first) and M (the second): the clip extent is the
// smallest of edge + L - 1, M - 1 - far edge and the accept setting.
void vHwlGuardBandWords(const D3dContext* context, const ULONG viewport[6], FLOAT limitL, FLOAT limitM,
                        ULONG band[4]);
// A scissor pair of `bits`-bit coordinates: x in bits 0 up, y from bit 16; `keep` bits are left.
void vHwlScissorPair(ULONG* pair, ULONG left, ULONG top, ULONG right, ULONG bottom, ULONG bits, ULONG keep);
// The view-times-projection inverse that carries world-space clip planes to clip space.
void vHwlClipPlaneInverse(const D3dContext* context, Matrix4* inverse);
// User clip plane i as the hardware takes it: as given, or carried by `inverse` when not null.
void vHwlClipPlane(const D3dContext* context, ULONG i, const Matrix4* inverse, FLOAT plane[4]);
// The eleven words of registers 0x285-0x28F for an N-patch draw of the current primitive kind.
void vHwlTessWords(const D3dContext* context, ULONG reuseDepth, ULONG* words);
// The two point-size words: the size (clamped to the render states' minimum and maximum, at most
// 256) as half-pixel fixed point in both halves, then the minimum and the maximum.
void vHwlPointSizeWords(const D3dContext* context, ULONG words[2]);

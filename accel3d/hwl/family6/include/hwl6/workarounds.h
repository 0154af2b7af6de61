// Family-6 depth-shader control (register 515) and the chip work-arounds that share its state.
#pragma once
#include "core/cmdbuf.h"
#include "hwl6/context_state.h"
#include "hwl6/settings.h"

void vHwl6EmitCtxReg515(CmdBuf* cmdbuf, ULONG value);
void vHwl6EmitDepthShaderControl(Hwl6ContextState* state, D3dContext* context);
// The two pre-draw steps; every draw emitter runs them in this order before its packets.
void vHwl6UpdateDepthShaderControl(D3dContext* context);
void vHwl6TrackStencilWriteUse(D3dContext* context);
void vHwl6ProfileDepthShaderExport(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitBlendAndTargetMask(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitBlendFlushEvents(D3dContext* context);
void vHwl6SyncDepthTargetBits(D3dContext* context, SurfRecord* depth);
void vHwl6FlushDepthCachesAtBind(D3dContext* context);
void vHwl6EmitSxExportSize(CmdBuf* cmdbuf);
void vHwl6ReemitScratchClear(Hwl6ContextState* state, D3dContext* context);
void vHwl6ClampHtileExtent(SurfRecord* surf, const Hwl6Settings* settings, ULONG* width, ULONG* height);
void vHwl6SetCompilerWorkaroundOptions(const Hwl6Settings* settings, uint32_t* options);
// Owned by the draw unit.
void vHwl6DrawNullTriangle(D3dContext* context);

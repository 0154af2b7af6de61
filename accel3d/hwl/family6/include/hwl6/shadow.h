// Family-6 default state, shadowing and re-emit: the shadow block the GPU copies register and
// constant writes into, the preamble naming its eight areas, the re-emit that starts a fresh buffer
// with the context's whole state, and the whole-state writers.
#pragma once
#include "core/alloc.h"
#include "hwl6/context_state.h"

HRESULT dHwl6ShadowSetup(Hwl6ContextState* state, D3dContext* context);
HRESULT dHwl6ShadowAlloc(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitPreamble(Hwl6ContextState* state, D3dContext* context);
ULONG vHwl6ReemitSize(Hwl6ContextState* state, D3dContext* context);
void vHwl6EmitStateReemit(D3dContext* context);
void vHwl6LoadOrWriteState(ULONG emitConfig, D3dContext* context, Hwl6ContextState* state);
void vHwl6LoadShadowedState(ULONG emitConfig, Hwl6ContextState* state, D3dContext* context);
void vHwl6ResetLoadRanges(Hwl6ContextState* state);

// LOAD packets; the ranges come as separate offset and count lists.
void vHwl6EmitLoadRanges(CmdBuf* cmdbuf, const AllocRecord* allocation, ULONG header, ULONG addressLow,
                         ULONG addressHigh, const ULONG* offsets, const ULONG* counts, ULONG count);
void vHwl6EmitLoad(const AllocRecord* allocation, CmdBuf* cmdbuf, ULONG header, ULONG addressLow, ULONG addressHigh,
                   ULONG offset, ULONG count);

// Whole-state writers.
void vHwl6EmitConfigRegs(CmdBuf* cmdbuf, Hwl6ContextState* configImages, BOOL skipBorder);
void vHwl6EmitAllCtxRegs(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitAllTargets(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitAllGroups(Hwl6ContextState* state, D3dContext* context);
void vHwl6EmitAllResources(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitSamplerBlocks(Hwl6ContextState* state, D3dContext* context);
void vHwl6EmitCtlWords(Hwl6ContextState* state, D3dContext* context);
void vHwl6UploadAluConsts(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitTargetAndProgramBases(D3dContext* context, Hwl6ContextState* state);
// The default images of the config registers.
void vHwl6InitConfigImages(Hwl6ContextState* configImages, const DeviceRecord* device);

extern "C" HRESULT APIENTRY dHwl6ReemitState(DeviceRecord* device);

// Owned by the shader-constant unit.
void vHwl6ReemitFfPixelConsts(D3dContext* context, Hwl6ContextState* state);

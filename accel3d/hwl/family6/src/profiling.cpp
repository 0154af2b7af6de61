// The family-6 table of the profiling overrides: which writers and state images each step uses.
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "hwl/profiling.h"
#include "hwl6/context_state.h"
#include "hwl6/hwl6.h"
#include "hwl6/writers.h"

// Owned by the texture and stream units; least forms in later_units.cpp.
BOOL bHwl6StreamFetchImage(D3dContext* context, ULONG stream, ULONG* descriptor, ULONG* hAlloc);
BOOL bHwl6PixelResourceImage(D3dContext* context, ULONG slot, ULONG* descriptor);
// Register 515 again with its export bit (work-around unit); the built-in program (program units,
// least form in later_units.cpp).
void vHwl6ProfileDepthShaderExport(D3dContext* context, Hwl6ContextState* state);
void vHwl6ProfileNullPixelProgram(D3dContext* context, Hwl6ContextState* state, ULONG flags);

namespace {

constexpr ULONG kDescriptorWords = 7;
constexpr ULONG kSamplerWords = 16;

ULONG ulTextureAlloc(const D3dContext* c, ULONG slot) {
  const auto* s = reinterpret_cast<const SurfRecord*>(static_cast<ULONG_PTR>(c->aulSampler[slot][SS_TEXTURE]));
  return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Alloc.hMem));
}

ULONG ulImage(D3dContext* c, ULONG reg) {
  const Hwl6ContextState* s = pHwl6Block(c);
  return s && reg < HWL6_CTX_REG_IMAGES ? s->aulCtxReg[reg] : 0;
}

void vStreamsWithoutStride(D3dContext* c) {
  const ULONG count = c->ulStreamsUsed < D3D_STREAMS ? c->ulStreamsUsed : D3D_STREAMS;
  for (ULONG i = 0; i < count; ++i) {
    ULONG d[kDescriptorWords] = {}, hAlloc = 0;
    if (!bHwl6StreamFetchImage(c, i, d, &hAlloc)) continue;
    d[2] &= ~0x7FF00u;  // the copy only: the state keeps its stride
    vHwl6EmitFetchResource(c->pCmdBuf, hAlloc, d, i);
  }
}

void vMode7(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s) return;
  static const ULONG zeros[HWL6_TILE_GPUS] = {};
  for (ULONG i = 0; i < 4; ++i) vHwl6EmitCtxRegs132_133(0, zeros, c->pCmdBuf, zeros, i);
  vHwlEmitCtxReg(c->pCmdBuf, 131, 0);
  vHwl6EmitCtxReg659(c->pCmdBuf, s->aulCtxReg[659] | 2, s->aulTile22C8);
}

void vBlendOff(D3dContext* c) { vHwl6EmitCtxReg514(c->pCmdBuf, ulImage(c, 514) & ~0xFF00u); }

void vColorExport(D3dContext* c, ULONG) {
  vHwlEmitCtxReg(c->pCmdBuf, 142, 0);
  if (Hwl6ContextState* s = pHwl6Block(c)) vHwl6ProfileDepthShaderExport(c, s);
}

void vNullTexture(D3dContext* c, ULONG slot) {
  ULONG d[kDescriptorWords] = {};
  d[4] = HWL6_NULL_RESOURCE_WORD4;
  vHwl6EmitResource(0, c->pCmdBuf, slot, ulTextureAlloc(c, slot), d);
}

void vSampler(D3dContext* c, ULONG slot, ULONG tFlags) {
  const Hwl6ContextState* s = pHwl6Block(c);
  if (!s) return;
  ULONG w[kSamplerWords];
  for (ULONG k = 0; k < kSamplerWords; ++k) w[k] = s->aulSampler[0][slot][k];
  if (tFlags & 0x200000) {
    if (w[3] > 1) w[3] = 1;
    if (w[4] > 1) w[4] = 1;
    w[6] = 0;
  }
  if (tFlags & 0x100000) w[5] = 1;
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CTL_CONST, Hwl6SamplerOffset[0][slot] + 4, w, kSamplerWords, TRUE);
}

ULONG ulClampField(ULONG word, ULONG shift, ULONG bits, ULONG limit) {
  const ULONG mask = ((1u << bits) - 1) << shift;
  const ULONG v = (word & mask) >> shift;
  return v > limit ? (word & ~mask) | (limit << shift) : word;
}

void vClampTexture(D3dContext* c, ULONG slot, ULONG t) {
  ULONG d[kDescriptorWords] = {};
  if (!bHwl6PixelResourceImage(c, slot, d)) return;
  const ULONG size = (1u << t) - 1;
  d[0] = ulClampField(d[0], 19, 13, size);
  d[1] = ulClampField(ulClampField(d[1], 0, 13, size), 13, 13, size);
  d[5] = ulClampField(d[5], 0, 4, t);
  vHwl6EmitResource(0, c->pCmdBuf, slot, ulTextureAlloc(c, slot), d);
}

void vNullProgram(D3dContext* c, ULONG flags) {
  if (Hwl6ContextState* s = pHwl6Block(c)) vHwl6ProfileNullPixelProgram(c, s, flags);
}

const HwlProfilingTable kFamily6 = {13,           ulImage,      vStreamsWithoutStride, vMode7,       vBlendOff,
                                    vColorExport, vNullTexture, vSampler,              vClampTexture, vNullProgram};

}  // namespace

void vHwl6ApplyProfilingOverrides(D3dContext* context, ULONG profiling, ULONG tProfiling) {
  vHwlApplyProfilingOverrides(&kFamily6, context, profiling, tProfiling);
}

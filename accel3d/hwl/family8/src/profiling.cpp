// The family-8 table of the profiling overrides: which writers and state images each step uses.
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_buffer.h"
#include "hwl/packets.h"
#include "hwl/profiling.h"
#include "hwl8/context_state.h"
#include "hwl8/hwl8.h"
#include "hwl8/draw.h"
#include "hwl8/writers.h"
#include "surface_internal.h"

// Sends register and resource packets that take the place of the context's current state for a
// draw, so that parts of the pipeline can be simplified one at a time. The writers that start from
// stored state copy the descriptor or sampler words from the family's context state, change the
// copy and emit it, so the stored images stay ready to be sent again. They return without emitting
// when that state is absent. The shared override code reaches these functions through one table
// and receives the caller's profiling words unchanged.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr ULONG RS_COLORWRITEENABLE = 168;
constexpr ULONG kNullResourceWord4 = 0x0B240000;  // the sampler returns (0, 0, 0, 1)
constexpr ULONG kMaxLevel = 14;

ULONG ulTextureAlloc(const D3dContext* c, ULONG slot) {
  const auto* s = reinterpret_cast<const SurfRecord*>(static_cast<ULONG_PTR>(c->aulSampler[slot][SS_TEXTURE]));
  return s ? static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Alloc.hMem)) : 0;
}

// Returns 0 both when there is no state and when the register lies past the images, so a caller
// can't tell either case from a stored 0.
ULONG ulImage(D3dContext* c, ULONG reg) {
  const HwlContextState* s = pHwl8State(c);
  return s && reg < HWL8_CTX_REG_IMAGES ? s->aulCtxReg[reg] : 0;
}

// The stride goes from a copy only: the stored descriptor keeps it for the real state.
void vStreamsWithoutStride(D3dContext* c) {
  const HwlContextState* s = pHwl8State(c);
  if (!s) return;
  // The stride field is one bit wider on the variant: bits 8 to 19 there, bits 8 to 18 otherwise.
  const ULONG strideBits = hwl8::bVariant(c->pDevice) ? 0xFFF00u : 0x7FF00u;
  ULONG n = c->ulStreamsUsed;
  for (ULONG i = 0; i < HWL8_STREAM_SLOTS && n > 0; ++i) {
    const D3dStreamRecord& r = c->aStreams[i];
    if (!(r.ulFlags & STREAM_FLAG_USED)) continue;
    // Counted before the buffer test, so a used stream without a buffer still brings the loop
    // nearer its end.
    --n;
    if (!r.pBuffer) continue;
    ULONG d[8];
    for (ULONG k = 0; k < 8; ++k) d[k] = s->aulStreamFetch[i][k];
    d[2] &= ~strideBits;
    vEmitSetResource(c->pCmdBuf, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r.pBuffer->Alloc.hKmm)), d, i);
  }
}

void vMode7(D3dContext* c) {
  static const ULONG zeros[8] = {};
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, 0x84, zeros, 8, TRUE);
  vHwlEmitCtxReg(c->pCmdBuf, 0x83, 0);
}

void vBlendOff(D3dContext* c) {
  static const ULONG zeros[8] = {};
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, 0x1E0, zeros, 8, TRUE);
}

void vColorExport(D3dContext* c, ULONG) {
  vHwlEmitCtxReg(c->pCmdBuf, 0x8E, 0);
  const HwlContextState* s = pHwl8State(c);
  if (s && s->pulPixelProgramReg203 && ulGetRenderState(c, RS_COLORWRITEENABLE))
    vHwlEmitCtxReg(c->pCmdBuf, 0x203, *s->pulPixelProgramReg203 | 0x800);
}

void vNullTexture(D3dContext* c, ULONG slot) {
  ULONG d[8] = {};
  d[4] = kNullResourceWord4;
  vHwl8EmitResource(0, c->pCmdBuf, ulTextureAlloc(c, slot), d, slot);
}

// Codes 2 and 3 become 1, while 0 and 1 stay. With shift 9, a word of 0x600 becomes 0x200.
ULONG ulLowerFilter(ULONG word, ULONG shift) {
  const ULONG code = (word >> shift) & 3;
  return code >= 2 ? (word & ~(3u << shift)) | (1u << shift) : word;
}

void vSampler(D3dContext* c, ULONG slot, ULONG tFlags) {
  const HwlContextState* s = pHwl8State(c);
  if (!s) return;
  ULONG w[HWL8_SAMPLER_WORDS];
  for (ULONG k = 0; k < HWL8_SAMPLER_WORDS; ++k) w[k] = s->aulSampler[slot][k];
  if (tFlags & 0x200000) w[0] = ulLowerFilter(ulLowerFilter(w[0], 11), 9) & ~(7u << 17);
  if (tFlags & 0x100000) w[0] = (w[0] & ~(3u << 15)) | (1u << 15);
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_SAMPLER, 3 * slot, w, HWL8_SAMPLER_WORDS, TRUE);
}

// Lowers one bit field to the limit and leaves its neighbours alone; a smaller value is returned
// as it was.
ULONG ulClampField(ULONG word, ULONG shift, ULONG bits, ULONG limit) {
  const ULONG mask = ((1u << bits) - 1) << shift;
  const ULONG v = (word & mask) >> shift;
  return v > limit ? (word & ~mask) | (limit << shift) : word;
}

void vClampTexture(D3dContext* c, ULONG slot, ULONG levels) {
  const HwlContextState* s = pHwl8State(c);
  if (!s) return;
  ULONG d[8];
  for (ULONG k = 0; k < 8; ++k) d[k] = s->aulResource[slot][k];
  // The limit is in size-minus-one form: 4 levels give 15, so a stored 255 becomes 15 and a stored
  // 7 stays.
  const ULONG size = (1u << levels) - 1;
  d[0] = ulClampField(d[0], 18, 14, size);
  d[1] = ulClampField(ulClampField(d[1], 0, 14, size), 14, 13, size);
  d[5] = ulClampField(d[5], 0, 4, levels);
  vHwl8EmitResource(0, c->pCmdBuf, ulTextureAlloc(c, slot), d, slot);
}

const HwlProfilingTable kFamily8 = {kMaxLevel, ulImage,      vStreamsWithoutStride, vMode7,       vBlendOff,
                                    vColorExport, vNullTexture, vSampler,              vClampTexture, nullptr};

}  // namespace

void vHwl8ApplyProfilingOverrides(D3dContext* context, ULONG profiling, ULONG tProfiling) {
  vHwlApplyProfilingOverrides(&kFamily8, context, profiling, tProfiling);
}

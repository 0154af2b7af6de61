// Family-6 draw tables and draw emitters. Each piece is written under one reservation: a buffer
// short of dwords or relocation entries is submitted and a fresh one begun first.
#include "hwl6/draw.h"

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "d3d/d3d_buffer.h"
#include "hwl/draw_common.h"
#include "hwl/draw_immediate.h"
#include "hwl/packets.h"
#include "hwl6/context_state.h"
#include "hwl6/fetch_program.h"
#include "hwl6/shaders.h"
#include "hwl6/workarounds.h"
#include "hwl6/writers.h"
#include "win/status.h"

// The front end's render-state read.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

const ULONG kHwl6PrimTypeTable[13] = {4, 16, 4, 6, 6, 5, 5, 2, 2, 3, 3, 1, 0};

extern "C" HRESULT APIENTRY dHwl6DrawNothing(D3dContext*, ULONG, ULONG, ULONG) { return S_OK; }

const PFN_D3D_DRAW kHwl6DrawTables[HWL6_TABLES][13] = {
#define I dHwl6DrawImmediate
#define B dHwl6DrawBufferIndexed
#define A dHwl6DrawAuto
#define E dHwl6DrawEdgeFlagLines
#define N dHwl6DrawNothing
#define TB dHwl6DrawTessBufferIndexed
#define TA dHwl6DrawTessAuto
#define AD dHwl6DrawTessAdaptive
    {I, I, A, I, A, I, A, I, A, I, A, A, nullptr},
    {B, B, A, B, A, B, A, B, A, B, A, A, nullptr},
    {I, E, A, I, A, I, A, I, A, I, A, A, nullptr},
    {B, E, A, B, A, B, A, B, A, B, A, A, nullptr},
    {TB, N, TA, TB, TA, N, N, TB, TA, N, N, N, N},
    {I, N, TA, I, TA, N, N, I, TA, N, N, N, N},
    {N, N, AD, N, AD, N, N, N, AD, N, N, N, N},
    {N, N, N, N, N, N, N, N, N, N, N, N, nullptr},
    {N, N, N, N, N, N, N, N, N, N, N, N, nullptr},
#undef I
#undef B
#undef A
#undef E
#undef N
#undef TB
#undef TA
#undef AD
};

namespace {

constexpr ULONG RS_FILLMODE = 8, FILL_SOLID = 3, RS_ADAPTIVE_TESS = 184;

bool bTess(const D3dContext* c) { return (c->ulFlags & CTX_FLAG_TESSELLATION) != 0; }
bool bQuad(const D3dContext* c) { return (c->ulFlags & CTX_FLAG_QUAD_PATCH) != 0; }
ULONG ulHandleOf(const BufRecord* b) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(b->Alloc.hKmm)); }
ULONG ulInstances(const D3dContext* c) { return c->ulInstanceCount > 1 ? c->ulInstanceCount : 1; }
bool bBuilt(const MemBlock& m) { return m.Alloc.pvDriver && !(m.ulState & MEMBLOCK_SYSTEM); }


void vPrologue(D3dContext* c) {
  vHwl6UpdateDepthShaderControl(c);
  vHwl6TrackStencilWriteUse(c);
  if (const ULONG p = ulSettingOf(c->pDevice, SET_HwProfiling))
    vHwl6ApplyProfilingOverrides(c, p, ulSettingOf(c->pDevice, SET_HwTProfiling));
}

// The primitive type (when asked), index type and instance count; the dwords written.
ULONG ulPreamble(ULONG* p, bool withType, ULONG type, ULONG indexType, ULONG instances) {
  ULONG n = 0;
  if (withType) {
    p[n++] = HWL6_PKT_PRIM_TYPE;
    p[n++] = HWL6_PRIM_TYPE_REG;
    p[n++] = type;
  }
  p[n++] = HWL6_PKT_INDEX_TYPE;
  p[n++] = indexType;
  p[n++] = HWL6_PKT_NUM_INSTANCES;
  p[n++] = instances;
  return n;
}

void vAdvance(CmdBuf* cb, ULONG n) {
  cb->pulCur += n;
  cb->ulLeft -= n;
}

HRESULT dAuto(D3dContext* c, ULONG kind, ULONG primitives, ULONG count, bool tess) {
  if (kind >= HWL_DRAW_KINDS || primitives == 0 || count == 0) return S_OK;
  ULONG type = kHwl6PrimTypeTable[kind];
  if (bQuad(c) && (tess || kind == 8)) {
    if (kind != 8 || count > 0x7FFFFFFF) return S_OK;
    type = HWL6_PRIM_QUADS;
    count *= 2;
  }
  vPrologue(c);
  CmdBuf* cb = c->pCmdBuf;
  if (!bHwlMakeDrawRoom(cb, 10, 0)) return S_OK;
  ULONG* p = cb->pulCur;
  ULONG n = ulPreamble(p, !tess, type, 1, 1);
  p[n++] = HWL6_PKT_DRAW_AUTO;
  p[n++] = count;
  p[n++] = tess ? 6 : 2;
  vAdvance(cb, n);
  return S_OK;
}

HRESULT dIndexed(D3dContext* c, ULONG kind, ULONG primitives, ULONG count, bool tess) {
  if (kind >= HWL_DRAW_KINDS) return S_OK;
  if (primitives < ulSettingOf(c->pDevice, SET_HwIbMinPrims)) return dHwl6DrawImmediate(c, kind, primitives, count);
  const BufRecord* ib = c->Index.pBuffer;
  const ULONG s = c->Index.ulStride;
  if (!ib || primitives == 0 || (s != 2 && s != 4)) return S_OK;
  if (tess && bQuad(c) && kind != 7) return S_OK;
  // The index data must hold every index the draw reads.
  const ULONGLONG bytes = ullHwlIndexBytes(kind, primitives, s) * (tess && bQuad(c) ? 2 : 1);
  if (static_cast<ULONGLONG>(c->Index.ulOffset) + bytes > ib->ulSize) return S_OK;
  ULONGLONG address =
      (static_cast<ULONGLONG>(ib->ulGpuHigh) << 32 | ib->ulGpuBase) + ib->ulRingOffset + c->Index.ulOffset;
  if (address & 1) return S_OK;
  const ULONG m = ulSettingOf(c->pDevice, SET_HwIbMaxPrims);
  if (!ulHwlIndexedPiece(kind, primitives, m)) return S_OK;
  vPrologue(c);
  CmdBuf* cb = c->pCmdBuf;
  const ULONG high = ulHwlHighPartRelocs(cb);
  const ULONG instances = ulInstances(c);
  for (ULONG r = primitives; r;) {
    const ULONG n = ulHwlIndexedPiece(kind, r, m);
    ULONG indices = ulHwlIndexCount(kind, n);
    ULONGLONG advance = ullHwlPieceAdvance(kind, n);
    if (tess && bQuad(c)) indices *= 2, advance *= 2;
    if (!bHwlMakeDrawRoom(cb, 12, high ? 2 : 1)) return S_OK;
    ULONG* at = cb->pulCur;
    ULONG k = ulPreamble(at, !tess, kHwl6PrimTypeTable[kind], s == 2 ? 0 : 1, instances);
    ULONG* p = at + k;
    p[0] = HWL6_PKT_DRAW_INDEX;
    p[1] = static_cast<ULONG>(address);
    p[2] = static_cast<ULONG>(address >> 32);
    p[3] = indices;
    p[4] = tess ? 4 : 0;
    pCmdBufAddRelocPair(0, 0, cb, at, ulHandleOf(ib), p[1], HWL6_RELOC_INDEX_LOW, k + 1, p[2], HWL6_RELOC_INDEX_HIGH,
                        k + 2, high);
    vAdvance(cb, k + 5);
    address += advance * s;
    r -= n;
  }
  return S_OK;
}

bool bVersionMismatch(ULONG vs, ULONG ps) {
  if (vs == 0x101 || vs == 0x200) return ps > 0xFFFF0200;
  if (vs == 0x300) return ps != 0xFFFF0300;
  return false;
}

// Every program the draw runs is in video memory, and the shader models agree.
bool bProgramsReady(D3dContext* c, Hwl6ContextState* s) {
  const VsDeclObject* decl = c->Vs.pCurrentDecl;
  if (!decl) return false;
  if (!pHwl6ChosenFetchProgram(c, decl)->Alloc.pvDriver) return false;
  VsObject* vs = s->pCurrentVs;
  if (!vs || !bBuilt(pHwl6Vs(vs)->Program.Mem)) return false;
  ULONG psVersion = 0;
  if (PsObject* ps = static_cast<PsObject*>(c->pCurrentPixelShader)) {
    const Hwl6PsHw* hw = pHwl6Ps(ps);
    const Hwl6PixelProgram* cur = hw->pCurrent ? hw->pCurrent : &hw->Base;
    if (!bBuilt(cur->Program.Mem)) return false;
    psVersion = ps->ulVersion;
  } else if (!s->pBoundPixelProgram || !bBuilt(s->pBoundPixelProgram->Mem)) {
    return false;
  }
  return !bVersionMismatch(vs->ulVersion, psVersion);
}

}  // namespace

void vHwl6SelectDrawTables(D3dContext* c, Hwl6ContextState* s) {
  const PFN_D3D_DRAW* table = Hwl6DrawNull;
  const PFN_D3D_DRAW* sys = table;
  const bool streams = (c->ulDrawSources & DRAW_SOURCE_STREAMS_GPU) != 0;
  const bool index = (c->ulDrawSources & DRAW_SOURCE_INDEX_GPU) != 0;
  if (s && bProgramsReady(c, s)) {
    if (bTess(c)) {
      if (streams && ulGetRenderState(c, RS_ADAPTIVE_TESS))
        table = Hwl6DrawTessAdaptive;
      else if (streams)
        table = (c->Index.pBuffer && !index ? Hwl6DrawTessImm : Hwl6DrawTessBuf);
    } else if (streams) {
      const bool solid = ulGetRenderState(c, RS_FILLMODE) == FILL_SOLID;
      sys = (solid ? Hwl6DrawSolidImm : Hwl6DrawWireImm);
      table = index ? (solid ? Hwl6DrawSolidBuf : Hwl6DrawWireBuf) : sys;
    } else {
      table = sys = Hwl6DrawNoStreams;
    }
  }
  if (const ULONG force = ulSettingOf(c->pDevice, SET_ForceNullPrimFunc)) {
    for (ULONG j = 0; j < HWL_DRAW_KINDS; ++j)
      c->apfnOwnDraw[j] = ((force & 1) || (force >> (j + 1) & 1)) ? dHwl6DrawNothing : table[j];
    table = c->apfnOwnDraw;
  }
  c->pDrawTable = c->pSavedDrawTable = table;
  c->pSysIndexDrawTable = sys;
}

extern "C" HRESULT APIENTRY dHwl6DrawAuto(D3dContext* c, ULONG kind, ULONG primitives, ULONG count) {
  return dAuto(c, kind, primitives, count, false);
}
extern "C" HRESULT APIENTRY dHwl6DrawTessAuto(D3dContext* c, ULONG kind, ULONG primitives, ULONG count) {
  return dAuto(c, kind, primitives, count, true);
}
extern "C" HRESULT APIENTRY dHwl6DrawBufferIndexed(D3dContext* c, ULONG kind, ULONG primitives, ULONG count) {
  return dIndexed(c, kind, primitives, count, false);
}
extern "C" HRESULT APIENTRY dHwl6DrawTessBufferIndexed(D3dContext* c, ULONG kind, ULONG primitives, ULONG count) {
  return dIndexed(c, kind, primitives, count, true);
}

// The index data of an adaptive draw is the tessellation-factor stream's (the one the special render
// state selected): 32-bit indices the GPU reads from the stream's buffer, the whole draw within it.
extern "C" HRESULT APIENTRY dHwl6DrawTessAdaptive(D3dContext* c, ULONG kind, ULONG primitives, ULONG) {
  if (kind >= HWL_DRAW_KINDS || primitives == 0) return S_OK;
  if (primitives < ulSettingOf(c->pDevice, SET_HwIbMinPrims)) return S_OK;
  const bool quad = bQuad(c);
  if (quad && kind != 8) return S_OK;
  const D3dStreamRecord* source = nullptr;
  for (const D3dStreamRecord& r : c->aStreams)
    if (r.ulFlags & STREAM_FLAG_LAYER_SELECTED) {
      source = &r;
      break;
    }
  // Without a flagged stream there is no index data to point the GPU at.
  if (!source || !source->pBuffer) return S_OK;
  const BufRecord* b = source->pBuffer;
  const ULONGLONG offset = static_cast<ULONGLONG>(source->ulOffset) * 4;
  const ULONGLONG bytes = ullHwlIndexBytes(kind, primitives, 4) * (quad ? 2 : 1);
  if (offset + bytes > b->ulSize) return S_OK;
  ULONGLONG address = (static_cast<ULONGLONG>(b->ulGpuHigh) << 32 | b->ulGpuBase) + offset;
  if (address & 3) return S_OK;
  const ULONG m = ulSettingOf(c->pDevice, SET_HwIbMaxPrims);
  if (!ulHwlIndexedPiece(kind, primitives, m)) return S_OK;
  vPrologue(c);
  CmdBuf* cb = c->pCmdBuf;
  const ULONG high = ulHwlHighPartRelocs(cb);
  const ULONG instances = ulInstances(c);
  for (ULONG r = primitives; r;) {
    const ULONG n = ulHwlIndexedPiece(kind, r, m);
    const ULONG indices = ulHwlIndexCount(kind, n) * (quad ? 2 : 1);
    if (!bHwlMakeDrawRoom(cb, 12, high ? 2 : 1)) return S_OK;
    ULONG* at = cb->pulCur;
    const ULONG k = ulPreamble(at, false, 0, 1, instances);
    ULONG* p = at + k;
    p[0] = HWL6_PKT_DRAW_INDEX;
    p[1] = static_cast<ULONG>(address);
    p[2] = static_cast<ULONG>(address >> 32);
    p[3] = indices;
    p[4] = 4;
    pCmdBufAddRelocPair(0, 0, cb, at, ulHandleOf(b), p[1], HWL6_RELOC_INDEX_LOW, k + 1, p[2], HWL6_RELOC_INDEX_HIGH,
                        k + 2, high);
    vAdvance(cb, k + 5);
    address += 4ull * indices;
    r -= n;
  }
  return S_OK;
}

void vHwl6DrawNullTriangle(D3dContext* c) {
  CmdBuf* cb = c->pCmdBuf;
  if (!cb || !bHwlMakeDrawRoom(cb, 13, 0)) return;
  ULONG* p = cb->pulCur;
  ULONG n = ulPreamble(p, true, 4, 1, 1);
  p[n++] = HWL6_PKT_DRAW_IMMEDIATE | 4u << 16;
  p[n++] = 3;
  p[n++] = 1;
  p[n++] = 0;
  p[n++] = 0;
  p[n++] = 0;
  vAdvance(cb, n);
}

// ---- instanced streams ----

namespace {
void vRepoint(D3dContext* c, ULONG done) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s) return;
  ULONG inUse = c->ulStreamsUsed;
  for (ULONG i = 0; i < D3D_STREAMS && inUse; ++i) {
    const D3dStreamRecord& r = c->aStreams[i];
    if (!(r.ulFlags & STREAM_FLAG_USED)) continue;
    --inUse;
    // A step rate of 0 counts as not instanced.
    if (!(r.ulFlags & STREAM_FLAG_INSTANCED) || !r.pBuffer || r.ulDivider == 0) continue;
    const BufRecord* b = r.pBuffer;
    const ULONG stride = r.ulStride * 4, offset = r.ulOffset * 4;
    const ULONGLONG base =
        (static_cast<ULONGLONG>(b->ulGpuHigh) << 32 | b->ulGpuBase) + offset + static_cast<ULONGLONG>(stride) * (done / r.ulDivider);
    ULONG* w = s->aulStreamFetch[i];
    w[0] = static_cast<ULONG>(base);
    w[1] = b->ulSize > offset ? b->ulSize - offset - 1 : 0;
    w[2] = static_cast<ULONG>(base >> 32 & 0xFF) | (stride & 0x7FF) << 8;
    w[3] = 1;
    w[6] = 0xC0000000;
    vHwl6EmitFetchResource(c->pCmdBuf, ulHandleOf(b), w, i);
  }
}
ULONG ulInstancesOf(const D3dContext* c) { return ulInstances(c); }
}  // namespace

void vHwl6StreamsOffsetInstances(D3dContext* c, ULONG done) { vRepoint(c, done); }
void vHwl6StreamsRestoreInstances(D3dContext* c) { vRepoint(c, 0); }

extern "C" HRESULT APIENTRY dHwl6DrawImmediate(D3dContext* c, ULONG kind, ULONG primitives, ULONG) {
  static const HwlImmediateFamily kFamily6 = {kHwl6PrimTypeTable, ulInstancesOf, vHwl6StreamsOffsetInstances,
                                              vHwl6StreamsRestoreInstances, true};
  if (kind >= HWL_DRAW_KINDS || primitives == 0) return S_OK;
  vPrologue(c);
  return dHwlDrawImmediate(kFamily6, c, kind, primitives);
}

namespace {
ULONG* pStream0Fetch(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  return s ? s->aulStreamFetch[0] : nullptr;
}
const ULONG* pRegs256(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  return s ? &s->aulCtxReg[256] : nullptr;
}
void vEmitStream0(D3dContext* c, ULONG handle, const ULONG* desc) { vHwl6EmitFetchResource(c->pCmdBuf, handle, desc, 0); }
}  // namespace

extern "C" HRESULT APIENTRY dHwl6DrawEdgeFlagLines(D3dContext* c, ULONG, ULONG primitives, ULONG) {
  static const HwlEdgeFlagFamily kFamily6 = {pStream0Fetch, pRegs256, vEmitStream0, dHwl6DrawAuto};
  if (primitives == 0) return S_OK;
  vPrologue(c);
  return dHwlDrawEdgeFlagLines(kFamily6, c, primitives);
}

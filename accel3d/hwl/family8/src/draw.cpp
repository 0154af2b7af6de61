// Family-8 draw tables and draw emitters. Every emitter writes, per piece, the primitive type, the
// index type, the instance count and the draw packet, each piece under one reservation; a full buffer
// is submitted and a new one begun first. Draws that cannot be drawn are dropped and answer 0.
#include "hwl8/draw.h"

#include <cstring>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/packet_writers.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "hwl/draw_common.h"
#include "hwl/draw_immediate.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/fetch_program.h"
#include "hwl8/shaders.h"
#include "win/status.h"

// The front end's services the emitters use.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);
void vStreamsLockBound(D3dContext* context);
void vStreamsUnlockBound(D3dContext* context);
PVOID pSurfLockRange(ULONG bytes, BufRecord* record, D3dContext* context, ULONGLONG* gpuAddress);
PVOID pSurfLock(DeviceRecord* device, BufRecord* record, BufLockRequest* request);
void vSurfUnlockRange(ULONG used, D3dContext* context, BufRecord* record);

// Indexed by draw kind, like the columns of kHwl8DrawTables. Several kinds share a value: kinds 0
// and 2 both give 4, and kinds 3 and 4 both give 6.
const ULONG kHwl8PrimTypeTable[13] = {4, 16, 4, 6, 6, 5, 5, 2, 2, 3, 3, 1, 0};

namespace {

constexpr ULONG RS_FILLMODE = 8, FILL_SOLID = 3;

// Fills the two null rows, so a caller can go through the selected table for kinds 0 to 11 even
// when the draw cannot run: the draw is dropped and still answers S_OK.
HRESULT APIENTRY dHwl8DrawNothing(D3dContext*, ULONG, ULONG, ULONG) { return S_OK; }

bool bTess(const D3dContext* c) { return (c->ulFlags & CTX_FLAG_TESSELLATION) != 0; }
bool bQuad(const D3dContext* c) { return (c->ulFlags & CTX_FLAG_QUAD_PATCH) != 0; }
ULONG ulInitiator(const D3dContext* c, ULONG base) { return base | (bTess(c) ? 4 : 0); }

ULONG ulHandleOf(const BufRecord* b) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(b->Alloc.hKmm)); }



// A missing state and a stored count of 0 both come out as 1, so the packet's instance count is at
// least 1.
ULONG ulInstances(const D3dContext* c) {
  const HwlContextState* s = pHwl8State(c);
  return s && s->ulDrawInstances > 1 ? s->ulDrawInstances : 1;
}

ULONG ulMaxPrims(const D3dContext* c) {
  // A limit below 4 would trim pieces of lists and strips to nothing.
  const ULONG m = ulSettingOf(c->pDevice, SET_HwIbMaxPrims);
  return m < 4 ? 4 : m;
}

bool bIndexSizeOk(ULONG s) { return s == 2 || s == 4; }

ULONGLONG ullIndexBytes(ULONG kind, ULONG prims, ULONG s) { return ullHwlIndexBytes(kind, prims, s); }

// Whether the index buffer holds the draw's indices from the context's byte offset on.
bool bIndexRangeOk(const D3dContext* c, ULONGLONG bytes) {
  const BufRecord* b = c->Index.pBuffer;
  // The sum is formed in 64 bits, so a large offset cannot wrap round and pass the test. A draw
  // that ends exactly at the buffer's size is accepted.
  return b && static_cast<ULONGLONG>(c->Index.ulOffset) + bytes <= b->ulSize;
}

bool bBuilt(const MemBlock& m) { return (m.ulState & MEMBLOCK_ALLOCATED) != 0; }

// Vertex versions 0x101 and 0x200 accept pixel versions up to 0xFFFF0200, and 0x300 accepts
// 0xFFFF0300 alone. With other vertex versions there is no mismatch, whatever the pixel version.
bool bVersionMismatch(ULONG vertexVersion, ULONG pixelVersion) {
  if (vertexVersion == 0x101 || vertexVersion == 0x200) return pixelVersion > 0xFFFF0200;
  if (vertexVersion == 0x300) return pixelVersion != 0xFFFF0300;
  return false;
}

// Answers whether the state names a complete set of programs: the fetch program that
// pHwl8DrawFetchProgram picks for this draw, the vertex program and a pixel program, each with
// allocated code. The null checks come before the dereferences that depend on them, so their order
// matters.
bool bDrawCanRun(const D3dContext* c, HwlContextState* s) {
  if (!s->pDrawDecl || !c->Vs.pCurrentDecl) return false;
  if (!bHwl8FetchProgramBuilt(*pHwl8DrawFetchProgram(c, c->Vs.pCurrentDecl))) return false;
  VsObject* v = s->pCurrentVs;
  if (!v) return false;
  const Hwl8Program* vp = pHwl8Vs(v)->pProgram;
  if (!vp || !bBuilt(vp->Mem)) return false;
  // The pixel side is the bound shader's current variant, or without a shader the fixed-function
  // program the validation made current.
  const Hwl8Program* pixel = s->pBoundPixelProgram;
  ULONG pixelVersion = HWL8_FF_PIXEL_VERSION;
  if (PsObject* p = s->pCurrentPs) {
    const Hwl8PsHw* ph = pHwl8Ps(p);
    // A shader with no current variant falls back to its default one. A bound shader replaces both
    // the program and the version set above, so the version test compares the pair that will
    // really run.
    pixel = &(ph->pCurrent ? ph->pCurrent : &ph->Default)->Program;
    pixelVersion = p->ulVersion;
  }
  if (!pixel || !bBuilt(pixel->Mem)) return false;
  return !bVersionMismatch(v->ulVersion, pixelVersion);
}


// Words 0-2 of an instanced stream's descriptor with its base moved by `shift` bytes.
void vFillStreamBase(ULONG* w, const D3dStreamRecord& r, ULONG shift) {
  const BufRecord* b = r.pBuffer;
  const ULONGLONG base = (static_cast<ULONGLONG>(b->ulGpuHigh) << 32 | b->ulGpuBase) + 4ull * r.ulOffset + shift;
  w[0] = static_cast<ULONG>(base);
  w[1] = b->ulSize - 4 * r.ulOffset - 1;
  w[2] = (w[2] & ~0xFFu) | static_cast<ULONG>(base >> 32 & 0xFF);
}

// Rewrites and re-emits the descriptor of each instanced stream so that it starts at the data of
// `firstInstance`. The descriptors in the context state are changed in place, so they stay moved
// until a call with 0 puts the plain base back.
void vRepointInstanced(D3dContext* c, ULONG firstInstance) {
  HwlContextState* s = pHwl8State(c);
  if (!s) return;
  ULONG inUse = c->ulStreamsUsed;
  // inUse counts down the used streams still to be met, which ends the scan before D3D_STREAMS
  // once the last one is handled.
  for (ULONG i = 0; i < D3D_STREAMS && inUse; ++i) {
    const D3dStreamRecord& r = c->aStreams[i];
    if (!(r.ulFlags & STREAM_FLAG_USED)) continue;
    --inUse;
    // A step rate of 0 counts as not instanced.
    if (!(r.ulFlags & STREAM_FLAG_INSTANCED) || !r.pBuffer || r.ulDivider == 0) continue;
    // The division comes first and drops the remainder, because the data advances once per
    // ulDivider instances. With firstInstance 5, divider 2 and stride 3 dwords, the shift is 2 * 3
    // * 4 = 24 bytes.
    vFillStreamBase(s->aulStreamFetch[i], r, firstInstance / r.ulDivider * r.ulStride * 4);
    vEmitSetResource(c->pCmdBuf, ulHandleOf(r.pBuffer), s->aulStreamFetch[i], i);
  }
}

}  // namespace

// The rows form pairs: the second row of a pair has the index-buffer emitter wherever the first
// has the immediate one. vHwl8SelectDrawTable relies on this when it adds 13 to move to the next
// row, so the pairs must stay adjacent. Kind 12 has no emitter and its entry is null.
const PFN_D3D_DRAW kHwl8DrawTables[6][13] = {
#define I dHwl8DrawImmediate
#define B dHwl8DrawIndexBuffer
#define A dHwl8DrawAuto
#define E dHwl8DrawEdgeFlagLines
#define N dHwl8DrawNothing
    {I, I, A, I, A, I, A, I, A, I, A, A, nullptr}, {B, B, A, B, A, B, A, B, A, B, A, A, nullptr},
    {I, E, A, I, A, I, A, I, A, I, A, A, nullptr}, {B, E, A, B, A, B, A, B, A, B, A, A, nullptr},
    {N, N, N, N, N, N, N, N, N, N, N, N, nullptr}, {N, N, N, N, N, N, N, N, N, N, N, N, nullptr},
#undef I
#undef B
#undef A
#undef E
#undef N
};

// Starts from the null row and leaves it only if the state exists and bDrawCanRun agrees.
// pSysIndexDrawTable gets the row before any step to the index-buffer twin, so it differs from
// pDrawTable just when both the streams and the indices are GPU sources.
void vHwl8SelectDrawTable(D3dContext* c, HwlContextState* s) {
  const PFN_D3D_DRAW* table = kHwl8DrawTables[HWL8_TABLE_NULL];
  const PFN_D3D_DRAW* sys = table;
  if (s && bDrawCanRun(c, s)) {
    if (c->ulDrawSources & DRAW_SOURCE_STREAMS_GPU) {
      sys = kHwl8DrawTables[ulGetRenderState(c, RS_FILLMODE) == FILL_SOLID ? HWL8_TABLE_SOLID : HWL8_TABLE_WIRE];
      table = (c->ulDrawSources & DRAW_SOURCE_INDEX_GPU) ? sys + 13 : sys;
    } else {
      table = sys = kHwl8DrawTables[HWL8_TABLE_NO_STREAMS];
    }
  }
  c->pDrawTable = table;
  c->pSysIndexDrawTable = sys;
}

extern "C" HRESULT APIENTRY dHwl8DrawAuto(D3dContext* c, ULONG kind, ULONG primitives, ULONG count) {
  if (kind >= HWL_DRAW_KINDS || primitives == 0 || count == 0) return S_OK;
  CmdBuf* cb = c->pCmdBuf;
  ULONG type = kHwl8PrimTypeTable[kind];
  // For quad patches, kind 8 is drawn as quads with twice the count. Counts above 0x7FFFFFFF are
  // dropped first, since doubling them would overflow 32 bits.
  if (bQuad(c) && kind == 8) {
    if (count > 0x7FFFFFFF) return S_OK;
    type = HWL8_PRIM_QUADS;
    count *= 2;
  }
  if (!bHwlMakeDrawRoom(cb, 10, 0)) return S_OK;
  // The write pointer is read after the reservation, because making room may submit the buffer and
  // begin a new one. The 10 words are 7 of preamble and 3 of draw packet.
  ULONG* p = pHwlWriteDrawPreamble(cb->pulCur, type, 1, 1);
  p[0] = HWL8_PKT_DRAW_AUTO;
  p[1] = count;
  p[2] = ulInitiator(c, 2);
  cb->pulCur += 10;
  cb->ulLeft -= 10;
  return S_OK;
}

// Draws below the device's minimum primitive count go to dHwl8DrawImmediate. The rest are cut into
// pieces of at most ulMaxPrims primitives, with `address` moved forward past the indices of each
// piece. If room for a later piece cannot be made, the pieces already written stay in the buffer.
extern "C" HRESULT APIENTRY dHwl8DrawIndexBuffer(D3dContext* c, ULONG kind, ULONG primitives, ULONG count) {
  if (kind >= HWL_DRAW_KINDS) return S_OK;
  if (primitives < ulSettingOf(c->pDevice, SET_HwIbMinPrims)) return dHwl8DrawImmediate(c, kind, primitives, count);
  const BufRecord* ib = c->Index.pBuffer;
  const ULONG s = c->Index.ulStride;
  if (!ib || primitives == 0 || !bIndexSizeOk(s) || !bIndexRangeOk(c, ullIndexBytes(kind, primitives, s))) return S_OK;
  ULONGLONG address = (static_cast<ULONGLONG>(ib->ulGpuHigh) << 32 | ib->ulGpuBase) + ib->ulRingOffset + c->Index.ulOffset;
  // An odd address cannot hold even 16-bit indices, so the draw is dropped.
  if (address & 1) return S_OK;
  const ULONG m = ulMaxPrims(c);
  // An indexed fan longer than one piece cannot be split here.
  if (!ulHwlIndexedPiece(kind, primitives, m)) return S_OK;
  CmdBuf* cb = c->pCmdBuf;
  const ULONG high = ulHwlHighPartRelocs(cb);
  const ULONG instances = ulInstances(c);
  for (ULONG r = primitives; r;) {
    const ULONG n = ulHwlIndexedPiece(kind, r, m);
    const ULONG indices = ulHwlIndexCount(kind, n);
    // A piece reserves 12 words, 7 of preamble and 5 of packet, along with one relocation, or two
    // when the high address part needs its own.
    if (!bHwlMakeDrawRoom(cb, 12, high ? 2 : 1)) return S_OK;
    ULONG* at = cb->pulCur;
    ULONG* p = pHwlWriteDrawPreamble(at, kHwl8PrimTypeTable[kind], s == 4 ? 1 : 0, instances);
    p[0] = HWL8_PKT_DRAW_INDEX;
    p[1] = static_cast<ULONG>(address);
    p[2] = static_cast<ULONG>(address >> 32);
    p[3] = indices;
    p[4] = ulInitiator(c, 0);
    // Words 8 and 9, counted from the start of the piece, are p[1] and p[2], the two halves of the
    // index address. These positions depend on the 7-word preamble and must change with it.
    pCmdBufAddRelocPair(0, 0, cb, at, ulHandleOf(ib), p[1], HWL8_RELOC_INDEX_LOW, 8, p[2], HWL8_RELOC_INDEX_HIGH, 9,
                        high);
    cb->pulCur += 12;
    cb->ulLeft -= 12;
    // A kind-1 buffer holds four words a triangle, of which three are drawn.
    address += ullHwlPieceAdvance(kind, n) * s;
    r -= n;
  }
  return S_OK;
}

// The work is done by the shared dHwlDrawImmediate, which reaches this family through its
// primitive table and three callbacks: the instance count and the pair that moves and restores the
// instanced streams. The count argument is ignored.
extern "C" HRESULT APIENTRY dHwl8DrawImmediate(D3dContext* c, ULONG kind, ULONG primitives, ULONG) {
  static const HwlImmediateFamily kFamily8 = {kHwl8PrimTypeTable, ulInstances, vHwl8OffsetInstancedStreams,
                                              vHwl8RestoreInstancedStreams};
  return dHwlDrawImmediate(kFamily8, c, kind, primitives);
}

namespace {
ULONG* pStream0Fetch(D3dContext* c) {
  HwlContextState* st = pHwl8State(c);
  return st ? st->aulStreamFetch[0] : nullptr;
}
const ULONG* pRegs256(D3dContext* c) {
  HwlContextState* st = pHwl8State(c);
  return st ? &st->aulCtxReg[256] : nullptr;
}
void vEmitStream0(D3dContext* c, ULONG handle, const ULONG* desc) {
  vEmitSetResource(c->pCmdBuf, handle, desc, 0);
}
}  // namespace

// Uses the shared edge-flag path, which gets stream 0's descriptor, the context registers from
// index 256 on, and dHwl8DrawAuto as its emitter. The two state accessors answer null when the
// context has no family state.
extern "C" HRESULT APIENTRY dHwl8DrawEdgeFlagLines(D3dContext* c, ULONG, ULONG primitives, ULONG) {
  static const HwlEdgeFlagFamily kFamily8 = {pStream0Fetch, pRegs256, vEmitStream0, dHwl8DrawAuto};
  return dHwlDrawEdgeFlagLines(kFamily8, c, primitives);
}

void vHwl8OffsetInstancedStreams(D3dContext* c, ULONG firstInstance) { vRepointInstanced(c, firstInstance); }
// Instance 0 makes each shift 0, so the same walk writes the unshifted bases back and emits them
// again.
void vHwl8RestoreInstancedStreams(D3dContext* c) { vRepointInstanced(c, 0); }

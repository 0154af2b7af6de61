// Draw hooks: the two hooked tables, list conversions with their scratch, the engine run of a draw, and
// the engine's callbacks that hand runs of output primitives and clipped polygons to the chip layer.
#include "swvertex/swv_draw.h"

#include <cstring>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "swvertex/swv_create.h"
#include "swvertex/swv_exec_context.h"
#include "swvertex/swv_glue.h"
#include "swvertex/swv_run.h"

// Puts draw entries of its own into the context's table, so that draws run through the software
// vertex engine and the results reach the chip layer through the saved table. In direct mode,
// forms the engine cannot read are first written as lists, and dSwvExecuteDraw then fills the
// engine's request and runs it. In copy mode the engine may shorten a triangle list's indices, and
// failures fall back to the original draw. The engine calls back with finished primitives and
// clipped polygons, which need the saved table and the entries from vSwvTakeChipEntries. The draw
// state in the pipeline ties these steps together.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr ULONG RS_SHADEMODE = 9, RS_FILLMODE = 8, RS_CULLMODE = 22;
constexpr ULONG FILL_POINT = 1, FILL_WIREFRAME = 2;
constexpr DWORD RP_COUNT = 5, RP_OUT = 10, RP_START = 13, RP_RUN_FIRST = 16, RP_RUN_LAST = 17;
// No draw code has this value, so a scratch marked with it never matches a later draw and is built
// again.
constexpr DWORD kFromSource = 0xFFFFFFFF;
constexpr ULONG kInstancing = 0x1000;  // state-block flag: an instanced draw is in progress

// List form of each code, and the indices per primitive of a list form.
constexpr BYTE kListForm[D3D_DRAW_ENTRIES] = {0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7, 11};
DWORD IndicesPer(DWORD code) { return kListForm[code] == 0 ? 3 : kListForm[code] == 7 ? 2 : 1; }
// Source indices the form reads for n primitives (n > 0), or 0 for forms that read none.
ULONGLONG SourceIndices(DWORD code, DWORD n) {
  switch (code) {
    // Strips and fans share vertices: n triangles read n + 2 indices, and a line strip of n lines
    // reads n + 1.
    case 3: case 5: return ULONGLONG{n} + 2;
    case 9: return ULONGLONG{n} + 1;
    default: return 0;
  }
}
// The largest index a form without source indices writes for n primitives.
ULONGLONG LargestGenerated(DWORD code, DWORD n) {
  switch (code) {
    // The n > 0 precondition matters for the subtraction; 100 triangles end at index 299.
    case 2: return 3ull * n - 1;
    case 4: case 6: return ULONGLONG{n} + 1;
    case 8: return 2ull * n - 1;
    default: return n;
  }
}

SwvPipeline* PipelineOf(const D3dContext* ctx) {
  return ctx ? static_cast<SwvPipeline*>(ctx->pSwvPipeline) : nullptr;
}
// The run request stores addresses in 32-bit words, which relies on a 32-bit address space.
DWORD Word(const void* p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

DWORD Read(const void* src, DWORD size, ULONGLONG i) {
  if (size == 4) return static_cast<const DWORD*>(src)[i];
  return static_cast<const WORD*>(src)[i];
}
void Write(void* out, DWORD size, DWORD i, DWORD v) {
  if (size == 4) static_cast<DWORD*>(out)[i] = v;
  else static_cast<WORD*>(out)[i] = static_cast<WORD>(v);
}

// A direct-mode draw that ends without an engine run still gives the context back.
HRESULT Done(SwvPipeline* p, D3dContext* ctx, HRESULT hr) {
  // While an instanced draw is in progress the taken state is kept, because the same state serves
  // the following instances.
  if (p && (p->flFlags & SWV_PIPE_TAKEN) && !(p->flFlags & SWV_PIPE_COPY_MODE) &&
      !(ctx->ulVertexInputDirty & kInstancing))
    vSwvRestoreContextState(ctx, p);
  return hr;
}

HRESULT APIENTRY dSwvDrawNothing(D3dContext* ctx, ULONG, ULONG, ULONG) { return Done(PipelineOf(ctx), ctx, S_OK); }

HRESULT APIENTRY dSwvDrawEntry(D3dContext* ctx, ULONG code, ULONG primitives, ULONG) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || code >= D3D_DRAW_ENTRIES) return SWV_DRAW_FAILED;
  p->draw.ulPrimitives = primitives;
  p->draw.ulStartIndex = 0;
  return Done(p, ctx, dSwvDraw(p, ctx, code));
}

// Every form other than the lists the engine reads directly: the list is written into the scratch first.
HRESULT Converted(SwvPipeline* p, D3dContext* ctx, ULONG code, ULONG primitives) {
  // Also keeps the n - 1 terms of the size calculations from wrapping.
  if (primitives == 0) return S_OK;
  SwvDrawState& d = p->draw;
  const ULONGLONG needed = SourceIndices(code, primitives);
  // A form past 16-bit values gets 32-bit indices rather than wrapping onto other vertices.
  ULONG& size = ctx->Index.ulStride;
  if (size != 4) size = 2;
  // A fan of 65534 triangles ends at index 65535 and keeps 16 bits; one more triangle changes to
  // 32.
  if (!needed && size == 2 && LargestGenerated(code, primitives) > 0xFFFF) size = 4;
  const ULONGLONG bytes = ULONGLONG{IndicesPer(code)} * primitives * size;
  if (bytes > 0xFFFFFFFFull) return S_OK;
  if (needed && (!d.pvIndexData || needed > d.ulIndexAvailable)) return S_OK;  // the index buffer is too short
  const DWORD changed = ulSwvReserveIndexScratch(p, static_cast<DWORD>(bytes), size);
  if (!d.scratch.pv) return S_OK;
  // A generated list depends on just the form and the index size, and a longer one begins with the
  // shorter one, so it can serve again. Lists built from an index buffer are rebuilt, as that data
  // may differ.
  const bool reuse = !needed && !changed && d.scratch.ulBuiltCode == code && d.scratch.ulBuiltCount >= primitives;
  if (!reuse) {
    if (!bSwvBuildListIndices(code, d.pvIndexData, size, d.ulIndexAvailable, primitives, d.scratch.pv, size))
      return S_OK;
    d.scratch.ulBuiltCode = needed ? kFromSource : code;
    d.scratch.ulBuiltCount = primitives;
  }
  // From here the draw is an indexed list in the scratch. The original code is still passed on,
  // and dSwvExecuteDraw maps it to its list kind.
  d.pvIndexData = d.scratch.pv;
  d.ulIndexAvailable = static_cast<DWORD>(bytes / size);
  d.ulStartIndex = 0;
  d.ulPrimitives = primitives;
  return dSwvDraw(p, ctx, code);
}

HRESULT DrawConverted(D3dContext* ctx, ULONG code, ULONG primitives) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || code >= D3D_DRAW_ENTRIES) return SWV_DRAW_FAILED;
  return Done(p, ctx, Converted(p, ctx, code, primitives));
}

// The entries of the forms the engine does not read as they are: each writes its list form first.
HRESULT APIENTRY dSwvDrawTriList(D3dContext* ctx, ULONG code, ULONG primitives, ULONG) {
  return DrawConverted(ctx, code, primitives);
}
HRESULT APIENTRY dSwvDrawIndexedTriStrip(D3dContext* ctx, ULONG code, ULONG primitives, ULONG) {
  return DrawConverted(ctx, code, primitives);
}
HRESULT APIENTRY dSwvDrawTriStrip(D3dContext* ctx, ULONG code, ULONG primitives, ULONG) {
  return DrawConverted(ctx, code, primitives);
}
HRESULT APIENTRY dSwvDrawIndexedTriFan(D3dContext* ctx, ULONG code, ULONG primitives, ULONG) {
  return DrawConverted(ctx, code, primitives);
}
HRESULT APIENTRY dSwvDrawTriFan(D3dContext* ctx, ULONG code, ULONG primitives, ULONG) {
  return DrawConverted(ctx, code, primitives);
}
HRESULT APIENTRY dSwvDrawLineList(D3dContext* ctx, ULONG code, ULONG primitives, ULONG) {
  return DrawConverted(ctx, code, primitives);
}
HRESULT APIENTRY dSwvDrawIndexedLineStrip(D3dContext* ctx, ULONG code, ULONG primitives, ULONG) {
  return DrawConverted(ctx, code, primitives);
}
HRESULT APIENTRY dSwvDrawLineStrip(D3dContext* ctx, ULONG code, ULONG primitives, ULONG) {
  return DrawConverted(ctx, code, primitives);
}

// Copy mode draws what the GPU reads itself through the chip layer's own entry.
HRESULT APIENTRY dSwvDrawPassThrough(D3dContext* ctx, ULONG code, ULONG primitives, ULONG count) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !p->draw.pSavedTable || code >= D3D_DRAW_ENTRIES) return SWV_DRAW_FAILED;
  return p->draw.pSavedTable[code](ctx, code, primitives, count);
}

// Copy mode: while the GPU lags behind, the engine reduces the index list and the chip layer draws the
// draw's own vertices with it; otherwise, and on any failure, the chip layer draws the draw as given.
HRESULT APIENTRY dSwvDrawOrFallback(D3dContext* ctx, ULONG code, ULONG primitives, ULONG count) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !p->draw.pSavedTable || code >= D3D_DRAW_ENTRIES) return SWV_DRAW_FAILED;
  const PFN_D3D_DRAW* hw = p->draw.pSavedTable;
  // The context is restored first, so that the chip layer sees the draw's own state and not the
  // one taken for the engine.
  auto fallback = [&] {
    vSwvRestoreContextState(ctx, p);
    return hw[code](ctx, code, primitives, count);
  };
  // The output space is requested last, after the cheaper tests have passed; a nonzero result
  // means there is none.
  if (code != 0 || !(p->flFlags & SWV_PIPE_TAKEN) || !p->pEngine || !bSwvGpuBehind(ctx) ||
      dSwvAllocOutputSpace(code, primitives, ctx))
    return fallback();
  if (p->flFlags & SWV_PIPE_DEDICATED_WORKER) {
    // The mark is set just while the chip layer handles this draw.
    p->ulDeferredDraw = 1;
    const HRESULT hr = fallback();
    p->ulDeferredDraw = 0;
    return hr;
  }
  p->draw.ulPrimitives = primitives;
  p->draw.ulStartIndex = 0;
  // Waiting constants must be flushed before the run, or the engine would work with older values.
  for (const SwvPendingConsts& pending : p->aPending)
    if (pending.usCount) dSwvFlushConstants(ctx, &pending);
  const DWORD s = dSwvExecuteDraw(p, ctx, code);
  // The copies are stamped before the error test, so a failed run is recorded as well.
  if (bSwvCopyPolicyActive(p)) vSwvStampVBCopies(p, p->ulPrimitivesWritten, primitives);
  if (s) return fallback();
  const DWORD written = p->ulPrimitivesWritten < primitives ? p->ulPrimitivesWritten : primitives;
  // The sample is the share of indices that survived: 300 written triangles of a draw with 1200
  // indices give 0.75. Testing count avoids a division by zero.
  if ((p->lb.ulBits & SWV_LB_BUFFER_STATS) && !p->lb.ulSpecialState && count && p->lb.pFirstStream)
    vSwvStatsAddSample(pSwvBufferStats(p, p->lb.pFirstStream),
                       static_cast<FLOAT>(3.0 * written) / static_cast<FLOAT>(count));
  HRESULT hr = S_OK;
  if (ctx->ulDrawSources & DRAW_SOURCE_INDEX_GPU) {
    // If all triangles were dropped, nothing is drawn and the result is still success.
    if (written) {
      hr = hw[0](ctx, 0, written, 3 * written);
      if (BufRecord* ib = ctx->Index.pBuffer) {
        // The GPU has just been given work that reads this index buffer, so it is marked busy with
        // the current fence.
        ib->ulFence = ctx->pDevice ? ctx->pDevice->ulFenceCounter : 0;
        ib->ulFlags |= BUF_FLAG_BUSY;
        ib->pOwner = ctx;
      }
    }
  } else if (ctx->pSysIndexDrawTable) {
    hr = ctx->pSysIndexDrawTable[0](ctx, 0, written, 3 * written);
  }
  // Restoring has to wait until here because the draw above uses the reduced index list set up in
  // the context.
  vSwvRestoreContextState(ctx, p);
  return hr;
}

void InstallTable(SwvPipeline* p, D3dContext* ctx, const PFN_D3D_DRAW* table) {
  // The table is saved on the first hook alone. A second hook would otherwise record one of this
  // code's own tables as the chip layer's, and draws would call themselves.
  if (!p->draw.pSavedTable) p->draw.pSavedTable = ctx->pDrawTable;
  ctx->pDrawTable = table;
}

}  // namespace

// The draw code is the index. Codes 0, 7 and 11 are lists the engine reads directly, code 1 draws
// nothing, and the others are converted first.
const SwvDrawTable SwvDrawTable1 = {
    dSwvDrawEntry,     dSwvDrawNothing,         dSwvDrawTriList,          dSwvDrawIndexedTriStrip,
    dSwvDrawTriStrip,  dSwvDrawIndexedTriFan,   dSwvDrawTriFan,           dSwvDrawEntry,
    dSwvDrawLineList,  dSwvDrawIndexedLineStrip, dSwvDrawLineStrip,       dSwvDrawEntry};
// Codes 7 to 10 go straight to the chip layer. The rest try the engine, which dSwvDrawOrFallback
// uses for code 0.
const SwvDrawTable SwvDrawTable2 = {
    dSwvDrawOrFallback,  dSwvDrawOrFallback,  dSwvDrawOrFallback,  dSwvDrawOrFallback,
    dSwvDrawOrFallback,  dSwvDrawOrFallback,  dSwvDrawOrFallback,  dSwvDrawPassThrough,
    dSwvDrawPassThrough, dSwvDrawPassThrough, dSwvDrawPassThrough, dSwvDrawOrFallback};

namespace {
// The variant with its instanced entries wrapped, in the pipeline's own copy.
void InstallWrapped(SwvPipeline* p, D3dContext* ctx, const PFN_D3D_DRAW* table, DWORD codes, PFN_D3D_DRAW wrapper) {
  InstallTable(p, ctx, table);
  // The shared tables are constant, so the wrapper entries go into a copy owned by the pipeline;
  // pUnwrapped keeps the plain table for the wrapper to call.
  std::memcpy(p->draw.apfnWrapped, table, sizeof p->draw.apfnWrapped);
  for (DWORD k = 0; k < D3D_DRAW_ENTRIES; ++k)
    if (codes >> k & 1) p->draw.apfnWrapped[k] = wrapper;
  p->draw.pUnwrapped = table;
  ctx->pDrawTable = p->draw.apfnWrapped;
}
}  // namespace

void vSwvHookDrawTable(SwvPipeline* p, DWORD bInstancing, D3dContext* ctx) {
  if (!p || !ctx) return;
  // The mask 0x2AB selects codes 0, 1, 3, 5, 7 and 9.
  if (bInstancing) InstallWrapped(p, ctx, SwvDrawTable1, 0x2AB, dSwvDrawInstances);
  else InstallTable(p, ctx, SwvDrawTable1);
}

void vSwvHookDrawTable2(SwvPipeline* p, D3dContext* ctx, DWORD bInstancing) {
  if (!p || !ctx || !(p->flFlags & SWV_PIPE_COPY_MODE)) return;
  if (bInstancing) InstallWrapped(p, ctx, SwvDrawTable2, 0x1, dSwvDrawInstancesCopy);
  else InstallTable(p, ctx, SwvDrawTable2);
}

void vSwvUnhookDrawTable(SwvPipeline* p, D3dContext* ctx) {
  if (!p || !ctx || !p->draw.pSavedTable) return;
  ctx->pDrawTable = p->draw.pSavedTable;
  // Clearing the saved table lets the next hook save a fresh one and makes a second unhook do
  // nothing.
  p->draw.pSavedTable = nullptr;
  p->draw.pUnwrapped = nullptr;
}

// Returns FALSE before writing when the source is missing or too short; the caller must provide
// room for all n primitives, as out has no size to check.
BOOL bSwvBuildListIndices(DWORD code, const void* src, DWORD srcSize, DWORD srcCount, DWORD n, void* out,
                          DWORD outSize) {
  if (code >= D3D_DRAW_ENTRIES || n == 0 || !out) return FALSE;
  const ULONGLONG needed = SourceIndices(code, n);
  if (needed && (!src || needed > srcCount)) return FALSE;
  DWORD w = 0;
  auto put = [&](DWORD v) { Write(out, outSize, w++, v); };
  auto s = [&](ULONGLONG i) { return Read(src, srcSize, i); };
  for (DWORD k = 0; k < n; ++k) {
    switch (code) {
      case 2: put(3 * k); put(3 * k + 1); put(3 * k + 2); break;
      // Odd strip triangles swap their last two vertices to keep the winding.
      case 4:
        put(k);
        put(k & 1 ? k + 2 : k + 1);
        put(k & 1 ? k + 1 : k + 2);
        break;
      case 3:
        put(s(k));
        // Triangle 1 of an indexed strip reads source places 1, 3, 2.
        put(s(k & 1 ? k + 2 : k + 1));
        put(s(k & 1 ? k + 1 : k + 2));
        break;
      // The shared vertex goes last, so triangle 0 is 1, 2, 0; the edge-flag fan below uses the
      // same order.
      case 6: put(k + 1); put(k + 2); put(0); break;
      case 5: put(s(k + 1)); put(s(k + 2)); put(s(0)); break;
      case 8: put(2 * k); put(2 * k + 1); break;
      case 10: put(k); put(k + 1); break;
      case 9: put(s(k)); put(s(k + 1)); break;
      default: return FALSE;  // list forms the engine reads as they are
    }
  }
  return TRUE;
}

// Tells the caller whether the old contents are lost. Growing frees the old block without copying
// it, and a failed allocation leaves a null pointer with capacity 0.
DWORD ulSwvReserveIndexScratch(SwvPipeline* p, DWORD cj, DWORD size) {
  SwvIndexScratch& s = p->draw.scratch;
  DWORD changed = 0;
  if (s.cjCapacity < cj || !s.pv) {
    vSwvMemFree(s.pv, s.cjCapacity);
    s.pv = pSwvAllocRetry(p, cj ? cj : 4);
    s.cjCapacity = s.pv ? cj : 0;
    changed = 1;
  }
  // The same bytes read at another width are different indices, so a change of size also ends
  // reuse.
  if (s.ulIndexSize != size) {
    s.ulIndexSize = size;
    changed = 1;
  }
  if (changed) s.ulBuiltCode = kFromSource;
  return changed;
}

HRESULT dSwvDraw(SwvPipeline* p, D3dContext* ctx, DWORD code) {
  if (!p || !p->pEngine) return SWV_DRAW_FAILED;
  for (const SwvPendingConsts& pending : p->aPending)
    if (pending.usCount) dSwvFlushConstants(ctx, &pending);
  const DWORD s = dSwvExecuteDraw(p, ctx, code);
  if ((p->flFlags & SWV_PIPE_COPY_MODE) && bSwvCopyPolicyActive(p))
    vSwvStampVBCopies(p, p->ulPrimitivesWritten, p->draw.ulPrimitives);
  // A failed run must not vanish: direct mode reports it, copy mode leaves the draw to the chip layer.
  if (s == 0) return S_OK;
  if (p->flFlags & SWV_PIPE_COPY_MODE) return dSwvDrawPassThrough(ctx, code, p->draw.ulPrimitives, 0);
  return SWV_DRAW_FAILED;
}

DWORD dSwvExecuteDraw(SwvPipeline* p, D3dContext* ctx, DWORD code) {
  if (code >= D3D_DRAW_ENTRIES) return SWV_ERR_INVALID;
  SwvRunParams& rp = p->pEngine->requests.run;
  DWORD* w = rp.aulWords;
  const ULONG cull = ulGetRenderState(ctx, RS_CULLMODE);
  // Cull mode 2 gives 3, mode 3 gives 1, and other modes leave both bits clear.
  DWORD flags = cull == 2 ? 3 : cull == 3 ? 1 : 0;
  if (ulGetRenderState(ctx, RS_SHADEMODE) == 1) flags |= SWV_DRAW_FLAT;
  flags |= 4;
  if (!(ulSettingOf(ctx->pDevice, SET_SoftVAPDbgDis) & 0x100)) flags |= 8;
  if (p->flFlags & SWV_PIPE_COPY_MODE) flags |= p->lb.ulSpecialState ? 0x100 : 0x80;
  w[0] = Word(p->pEngine);
  w[SWV_RP_DRAW_FLAGS] = flags;
  // The engine sees list kinds here: 0 for triangles, 1 for lines and 2 for points.
  w[SWV_RP_KIND] = kListForm[code] == 0 ? 0 : kListForm[code] == 7 ? 1 : 2;
  w[SWV_RP_BINDING] = Word(p->pvDrawBinding ? static_cast<void**>(p->pvDrawBinding)[0] : nullptr);
  w[RP_COUNT] = p->draw.ulPrimitives;
  w[SWV_RP_INDEX_SIZE] = ctx->Index.ulStride ? ctx->Index.ulStride : 2;
  w[SWV_RP_INDEX_DATA] = Word(p->draw.pvIndexData);
  w[RP_OUT] = Word(p->output.pvOutputIndex);
  w[11] = w[12] = 0;
  w[RP_START] = p->draw.ulStartIndex;
  // A taken draw's range is the capture's: the context's words then describe the output vertices.
  const bool taken = p->flFlags & SWV_PIPE_TAKEN;
  const DWORD first = taken ? p->cap.ulFirstVertex : ctx->ulMinVertexIndex;
  const DWORD end = taken ? p->cap.ulEndVertex : ctx->ulMaxVertexIndex;
  w[SWV_RP_FIRST_VERTEX] = first;
  // The engine takes an inclusive last vertex while the range holds an exclusive end: an end of 10
  // becomes 9, and 0 stays 0 rather than wrapping.
  w[SWV_RP_LAST_VERTEX] = end ? end - 1 : 0;
  w[RP_RUN_FIRST] = w[SWV_RP_FIRST_VERTEX];
  w[RP_RUN_LAST] = w[SWV_RP_LAST_VERTEX];
  if ((p->flFlags & SWV_PIPE_COPY_MODE) && p->draw.bGroupedRun) {
    // Converted copies are read four vertices at a time from a group's start, which lies the bound
    // remainder before the first vertex; the run ends on a whole group, so no vertex runs alone.
    const DWORD runFirst = first - p->pEngine->execContext.ulStreamRemainder;
    w[RP_RUN_FIRST] = runFirst;
    // With first 10, remainder 2 and end 17 the run goes from 8 to 19, three whole groups.
    w[RP_RUN_LAST] = runFirst + ((end - runFirst + 4) & ~3u) - 1;
  }
  // Cleared beforehand so that a run that stops early does not report the previous draw's count.
  rp.aulResults[0] = rp.aulResults[1] = 0;
  const DWORD s = dSwvRunProgram(&rp);
  p->ulPrimitivesWritten = rp.aulResults[0];
  if (taken && !(p->flFlags & SWV_PIPE_COPY_MODE) && !(ctx->ulVertexInputDirty & kInstancing))
    vSwvRestoreContextState(ctx, p);
  // The output index address belongs to this draw alone, so a later draw cannot pick it up.
  p->output.pvOutputIndex = nullptr;
  return s;
}

void vSwvBuildEdgeFlagFanRange(BYTE* out, DWORD k0, DWORD n, DWORD t, DWORD mask) {
  for (DWORD k = k0; k < k0 + n && k < t; ++k) {
    // Just the polygon's outer edges get a flag. Bit 0 is the edge from k + 1 to k + 2, bit 1
    // closes the last triangle and bit 2 opens the first. A quad with mask 0xF gives 5 for
    // triangle 0 and 3 for triangle 1, while the shared diagonal stays unmarked.
    DWORD edges = mask >> (k + 1) & 1;
    if (k + 1 == t) edges |= (mask >> (k + 2) & 1) << 1;
    if (k == 0) edges |= (mask & 1) << 2;
    // A triangle takes four words: three indices, then the edge bits in the high byte of the
    // fourth.
    const WORD tri[4] = {static_cast<WORD>(k + 1), static_cast<WORD>(k + 2), 0, static_cast<WORD>(edges << 8)};
    std::memcpy(out + 8 * (k - k0), tri, 8);
  }
}

void vSwvBuildEdgeFlagFan(BYTE* out, DWORD t, DWORD mask) { vSwvBuildEdgeFlagFanRange(out, 0, t, t, mask); }

void vSwvDrawInternal(void* pvContext, DWORD cls, DWORD cjBase, DWORD count) {
  auto* ctx = static_cast<D3dContext*>(pvContext);
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !p->draw.pSavedTable || cls > 2 || count == 0) return;
  static constexpr struct {
    DWORD code, per;
  } kClass[3] = {{0, 3}, {7, 2}, {11, 1}};
  const ULONGLONG elements = ULONGLONG{count} * kClass[cls].per;
  if (elements > 0xFFFFFFFFull) return;
  const ULONG offset = ctx->Index.ulOffset;
  // cjBase is where this run of primitives begins in the index data. The context's own offset is
  // put back after the draw, since further runs of the same draw may follow.
  ctx->Index.ulOffset = cjBase;
  p->draw.pSavedTable[kClass[cls].code](ctx, kClass[cls].code, count, static_cast<ULONG>(elements));
  ctx->Index.ulOffset = offset;
  if (BufRecord* vb = p->output.pOutputVB) {
    vb->ulFence = ctx->pDevice ? ctx->pDevice->ulFenceCounter : 0;
    vb->ulFlags |= BUF_FLAG_BUSY;
    // Once drawn, the vertices written so far count as used.
    p->output.cjUsed = p->output.cjWritten;
  }
}

DWORD dSwvDrawClipped(D3dContext* ctx, const void* pvVertices, DWORD shape, DWORD n, DWORD stride, DWORD mask) {
  SwvPipeline* p = PipelineOf(ctx);
  // A line needs two vertices and a polygon three; anything less is dropped without a draw, and
  // the result is 0 on all paths.
  if (!p || !p->draw.pInternal || !pvVertices || shape > 1 || n < 2 || (shape == 0 && n < 3)) return 0;
  SwvDrawState& d = p->draw;
  const ULONG fill = ulGetRenderState(ctx, RS_FILLMODE);
  const PFN_D3D_DRAW fn = d.pInternal->apfnFill[fill == FILL_POINT ? 0 : fill == FILL_WIREFRAME ? 1 : 2];
  if (!fn) return 0;
  const ULONGLONG cjVertices = ULONGLONG{n + 1} * stride;
  if (cjVertices > 0xFFFFFFFFull) return 0;
  // Dresses plain memory as a buffer record, so that the chip layer's entry can read it like a
  // stream. The record does not own the memory, so the vertices must stay valid during the draw.
  auto wrap = [](BufRecord& r, const void* pv, DWORD cj) {
    std::memset(&r, 0, sizeof r);
    r.ulHandle = BUF_INLINE_HANDLE | (reinterpret_cast<ULONG_PTR>(pv) & 0xFFFF);
    r.Alloc.ulTag = r.ulHandle;
    r.Alloc.pvDriver = r.Alloc.pvProcess = const_cast<void*>(pv);
    r.pvCpu = const_cast<void*>(pv);
    r.ulPlacement = BUF_PLACEMENT_USER;
    r.ulSize = cj;
  };
  // The stream and index fields changed below are saved here and put back after the draw, as the
  // same context goes on to draw ordinary primitives.
  D3dStreamRecord& s0 = ctx->aStreams[0];
  BufRecord* const savedStream = s0.pBuffer;
  BufRecord* const savedIndex = ctx->Index.pBuffer;
  const ULONG savedSize = s0.aulFetch[FETCH_SIZE];
  wrap(d.aWrap[0], pvVertices, static_cast<DWORD>(cjVertices));
  s0.pBuffer = &d.aWrap[0];
  s0.aulFetch[FETCH_SIZE] = static_cast<ULONG>(cjVertices);
  if (shape == 1) {
    fn(ctx, 8, n - 1, n);
  } else if (fill != FILL_WIREFRAME) {
    fn(ctx, 6, n - 2, n);
  } else {
    // The edge-flag area holds eight triangles; the clipper's larger polygons go in pieces of the fan.
    const DWORD t = n - 2;
    // Twenty triangles with an area of eight go out as 8, 8 and 4. k0 keeps the numbering of the
    // whole fan, so the first and last edges are still found across pieces.
    for (DWORD k0 = 0; k0 < t; k0 += SWV_EDGE_AREA_TRIANGLES) {
      const DWORD m = t - k0 < SWV_EDGE_AREA_TRIANGLES ? t - k0 : SWV_EDGE_AREA_TRIANGLES;
      if (m == t) vSwvBuildEdgeFlagFan(d.abEdgeArea, t, mask);  // the whole fan fits
      else vSwvBuildEdgeFlagFanRange(d.abEdgeArea, k0, m, t, mask);
      wrap(d.aWrap[1], d.abEdgeArea, 8 * m);
      ctx->Index.pBuffer = &d.aWrap[1];
      fn(ctx, 6, m, n);
    }
  }
  s0.aulFetch[FETCH_SIZE] = savedSize;
  ctx->Index.pBuffer = savedIndex;
  s0.pBuffer = savedStream;
  // Emptying the records leaves no pointer to the clipper's vertices behind.
  for (BufRecord& r : d.aWrap) wrap(r, nullptr, 0);
  return 0;
}

// Must run before polygons can be clipped: dSwvDrawClipped returns without drawing while pInternal
// is null.
void vSwvTakeChipEntries(SwvPipeline* p, const D3dContext* ctx) {
  if (!p || !ctx) return;
  SwvDrawState& d = p->draw;
  PVOID words[SWV_HOOK_WORDS];
  static_assert(sizeof words <= sizeof ctx->abSwvDrawWords);
  std::memcpy(words, ctx->abSwvDrawWords, sizeof words);
  d.chipService = {Word(words[SWV_HOOK_FLAGS]), nullptr};  // the context keeps no instanced table
  // The order is point, wireframe, solid, as dSwvDrawClipped indexes it.
  for (DWORD i = 0; i < 3; ++i) d.chipInternal.apfnFill[i] = reinterpret_cast<PFN_D3D_DRAW>(words[SWV_HOOK_FILL + i]);
  // The guard band the chip layer reports with its caps; 0 (none) clips at the viewport.
  const DeviceRecord* device = ctx->pDevice;
  const D3dCaps9* caps = device ? &device->D3d.Caps : nullptr;
  // The limits are tested before the cast because converting a float outside the range of LONG is
  // undefined in C++. A NaN fails both tests and gives 0.
  auto band = [](FLOAT f) -> LONG { return f > -2147483648.0f && f < 2147483648.0f ? static_cast<LONG>(f) : 0; };
  const LONG g[4] = {caps ? band(caps->GuardBandLeft) : 0, caps ? band(caps->GuardBandRight) : 0,
                     caps ? band(caps->GuardBandTop) : 0, caps ? band(caps->GuardBandBottom) : 0};
  std::memcpy(d.chipInternal.alGuardBand, g, sizeof g);
  d.pInternal = &d.chipInternal;
  d.pService = &d.chipService;
}

// Adapts the drawing function to the engine's callback form, with an untyped context and no
// result.
void vSwvDrawClipped(void* pvContext, const void* pv, DWORD shape, DWORD n, DWORD stride, DWORD mask) {
  dSwvDrawClipped(static_cast<D3dContext*>(pvContext), pv, shape, n, stride, mask);
}

// Draw capture and set-up: whether the software path takes a draw, the context words it saves and gives
// back, the program and its binding to the draw's declaration, the engine's input and output streams and
// the per-draw clip state; also the release of what a draw mapped.
#include <cstddef>
#include <cstring>

#include "core/device_core.h"
#include "core/cmdbuf.h"
#include "core/device_record.h"
#include "core/hash_cache.h"
#include "core/numeric.h"
#include "core/settings.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "hwl/dispatch.h"
#include "swv_frontend.h"
#include "swvertex/swv_capture.h"
#include "swvertex/swv_glue.h"

// The front end's steps the capture uses.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);
HRESULT dVsSetShaderHandle(D3dContext* context, ULONG handle, ULONG apply);
void vVsLinkDeclInputs(D3dContext* context, ULONG* vertexInputDirty);
void vVsMarkStreamsUsed(D3dContext* context, D3dStreamRecord* streams, ULONG* vertexInputDirty, ULONG* usedCount,
                        ULONG* usedMask);

namespace {

// The context from ulFlags up to Vs is saved and given back as one run of bytes. The assertion
// ties the saved size to the layout, so a field added in that range must be matched by
// SWV_SAVED_BLOCK_BYTES.
constexpr size_t kBlockFirst = offsetof(D3dContext, ulFlags);
static_assert(offsetof(D3dContext, Vs) - kBlockFirst == SWV_SAVED_BLOCK_BYTES);

// PF_DRAW_BITS covers the first two flags, so they last for one draw at most; PF_REDIRTY lies
// outside that mask and survives it.
constexpr DWORD PF_NO_SHADER = 0x100, PF_COPY_ACCEPTED = 0x800, PF_DRAW_BITS = 0xF00, PF_REDIRTY = 0x4000;
constexpr ULONG RS_CLIPPING = 136, RS_CLIPPLANEENABLE = 152, RS_POINTSCALEENABLE = 157;
constexpr ULONG DECL_ENGINE_KIND = 0x440000;
constexpr ULONG DIRTY_ABSORBED = 0x10018100, DIRTY_DRAW = 0x8020000;
constexpr DWORD DBG_OUTPUT_VB_IN_COPY = 0x80, DBG_NO_CACHE = 0x8;
constexpr DWORD kIndexedCodes = 0x2AB;  // 0, 1, 3, 5, 7, 9
constexpr DWORD kLockNoOverwrite = 4, kLockNoWait = 5;
constexpr DWORD kQueuedForMode3 = 20;

SwvPipeline* PipelineOf(const D3dContext* ctx) {
  return ctx ? static_cast<SwvPipeline*>(ctx->pSwvPipeline) : nullptr;
}
// Without a device every setting reads as 0, which leaves the debug switches off.
DWORD Setting(const D3dContext* ctx, ULONG word) { return ctx->pDevice ? ulSettingOf(ctx->pDevice, word) : 0; }
bool CopyMode(const SwvPipeline* p) { return (p->flFlags & SWV_PIPE_COPY_MODE) != 0; }
BYTE* Block(D3dContext* ctx) { return reinterpret_cast<BYTE*>(ctx) + kBlockFirst; }

// Handle 0, a missing table and a handle past the table's capacity all give null; a null slot
// comes back as null too.
VsObject* ShaderOf(const D3dContext* ctx, ULONG handle) {
  const GrowArray& t = ctx->Vs.Shaders;
  if (handle == 0 || !t.pData || handle >= t.ulCapacity) return nullptr;
  return static_cast<VsObject* const*>(t.pData)[handle];
}

// Keeps the raw block plus the words outside it that a direct draw overwrites. It has to run
// before the declaration, shader handle or point scaling is changed. The vertex range is not saved
// here: dSwvCaptureDraw stores it separately, before it computes a new one.
void SaveContext(D3dContext* ctx, SwvPipeline* p, DWORD code) {
  SwvSavedContext& s = p->cap.saved;
  s.ulPrimitiveKind = code;
  s.ulShaderHandle = ctx->Vs.ulEffectiveHandle;
  s.pDeclaration = ctx->Vs.pCurrentDecl;
  std::memcpy(s.abBlock, Block(ctx), SWV_SAVED_BLOCK_BYTES);
  s.ulDrawSources = ctx->ulDrawSources;
  s.ulPerDrawFlags = ctx->ulPerDrawFlags;
  s.lBaseVertex = ctx->lBaseVertex;
  s.ulPointScale = ulGetRenderState(ctx, RS_POINTSCALEENABLE);
  s.bSaved = 1;
}

// The stream records as the application bound them. Direct mode relinks the live records to the
// output declaration, so input code must read these, and only after SaveContext has filled the
// block.
const D3dStreamRecord* SavedStreams(const SwvPipeline* p) {
  return reinterpret_cast<const D3dStreamRecord*>(p->cap.saved.abBlock + (offsetof(D3dContext, aStreams) - kBlockFirst));
}
const D3dStreamRecord& SavedIndex(const SwvPipeline* p) {
  return *reinterpret_cast<const D3dStreamRecord*>(p->cap.saved.abBlock + (offsetof(D3dContext, Index) - kBlockFirst));
}
// Copies the word out with memcpy because the block is a plain byte array; the offset is the
// field's offset in the context and must lie within the saved range.
ULONG SavedWord(const SwvPipeline* p, size_t offset) {
  ULONG n;
  std::memcpy(&n, p->cap.saved.abBlock + (offset - kBlockFirst), 4);
  return n;
}
ULONG SavedStreamCount(const SwvPipeline* p) { return SavedWord(p, offsetof(D3dContext, ulStreamsUsed)); }

// The vertex-buffer copies are stamped for the draw's bound streams, the ones its use and eviction follow;
// converted copies are made and matched for the draw's declaration.
void NoteCopyStreams(SwvPipeline* p) {
  // Needs both the declaration link and the saved streams, so it runs after SaveContext.
  SwvCopyStore& s = p->copies;
  s.pDeclList = p->cap.pDeclLink->pList;
  s.ulDeclSerial = p->cap.pDeclLink->ulSerial;
  const D3dStreamRecord* streams = SavedStreams(p);
  for (DWORD i = 0; i < SWV_COPY_STREAMS; ++i)
    s.aStreams[i] = {(streams[i].ulFlags & STREAM_FLAG_USED) ? 2u : 0u, streams[i].pBuffer};
  s.ulBoundStreams = SavedStreamCount(p);
}

// Fails the draw or leaves it to the hardware with the context as it was.
HRESULT Refuse(D3dContext* ctx, SwvPipeline* p, HRESULT result) {
  // Only the taken flag is cleared beforehand. The copy-mode flag must still stand, since the
  // restore uses it to choose how much to put back.
  p->flFlags &= ~SWV_PIPE_TAKEN;
  vSwvRestoreContextState(ctx, p);
  return result;
}

// The draw binding {draw record, engine} of the program and declaration for the variant bits.
DWORD BindProgram(D3dContext* ctx, SwvPipeline* p, DWORD v) {
  // Tries three sources in turn: the binding of the last draw, the hash cache, and a fresh
  // compile. The key is the two serial numbers and the variant bits, so a change in any of them
  // selects another binding. Returns 0 on success, otherwise an error code.
  SwvCaptureState& c = p->cap;
  SwvProgramLink* link = c.pProgram;
  const DWORD progSerial = link->ulSerial, declSerial = c.pDeclLink->ulSerial;
  auto* cache = static_cast<HashCache*>(p->pvBindingCache);
  const bool noCache = !cache || (Setting(ctx, SET_SoftVAPDbgDis) & DBG_NO_CACHE);
  if (!noCache && p->pvDrawBinding && progSerial == p->ulLastProgramSerial && declSerial == p->ulLastDeclSerial &&
      v == p->ulLastVariantBits)
    return 0;
  const ULONG key[3] = {progSerial, declSerial, v};
  if (noCache) {
    // Without a cache the binding lives for one draw: the last one goes first.
    if (p->pvDrawBinding) lSwvProgramCacheEvict(p->pvDrawBinding), vSwvMemFree(p->pvDrawBinding, 8);
    // Cleared at once, so a compile that fails below does not leave a pointer to freed memory.
    p->pvDrawBinding = nullptr;
  } else if (void* hit = pHashCacheFind(key, cache, ctx->pDevice)) {
    // The binding replaced here is not freed, because the cache still holds it under its own key.
    p->pvDrawBinding = hit;
    p->ulLastProgramSerial = progSerial, p->ulLastDeclSerial = declSerial, p->ulLastVariantBits = v;
    return 0;
  }
  const DWORD* remap = nullptr;
  // Fixed-function programs pass no remap table. For a shader, the table gives for each input
  // register the declaration element that feeds it.
  if (VsObject* vs = c.pShader) {
    const VsDeclObject* d = c.saved.pDeclaration;
    // All ones marks a register for which no element was found.
    for (DWORD& r : c.aulRemap) r = 0xFFFFFFFF;
    const DWORD inputs = vs->ulInputCount < VS_MAX_IO ? vs->ulInputCount : VS_MAX_IO;
    const DWORD n = d->ulElementCount < VS_MAX_ELEMENTS ? d->ulElementCount : VS_MAX_ELEMENTS;
    for (DWORD k = 0; k < inputs && n; ++k) {
      const ULONG w = vs->aInputs[k].ulWord;
      // The word packs usage, usage index and register in its three low bytes: 0x00020105 is usage
      // 5, index 1, register 2.
      const DWORD usage = w & 0xFF, index = (w >> 8) & 0xFF, reg = (w >> 16) & 0xFF;
      if (reg >= SWV_USAGE_REMAP_ENTRIES) continue;
      for (DWORD j = 0; j < n; ++j) {
        // The search starts at the element in the input's own position, the likeliest match, and
        // wraps: with n = 4 and k = 2 it visits 2, 3, 0, 1. If two elements match, the first one
        // met wins.
        const DWORD e = (k + j) % n;
        if (d->aElements[e].bUsage == usage && d->aElements[e].bUsageIndex == index) {
          c.aulRemap[reg] = e;
          break;
        }
      }
    }
    remap = c.aulRemap;
  }
  SwvEngine* e = p->pEngine;
  SwvDrawDesc& rq = e->requests.bindRange;
  rq.pProgram = link->pRecord;
  rq.pDeclaration = c.pDeclLink->pList;
  rq.pulUsageRemap = remap;
  rq.cjExtra = 8;
  rq.ulOffsetMode = v;
  // Cleared before the call so that a record left from an earlier request cannot pass for a new
  // one; the check after the compile relies on this.
  rq.pDrawOut = nullptr;
  if (DWORD s = dSwvCompileForDraw(&e->compileState, &rq)) return s;
  SwvDrawRecord* draw = rq.pDrawOut;
  if (!draw) return SWV_ERR_MISSING;
  auto* pair = static_cast<void**>(pSwvAllocRetry(p, 8));
  if (!pair) {
    // No pair owns the draw record yet, so it has to be released by hand here.
    e->requests.drawRelease.pDraw = draw;
    vSwvReleaseDrawBinding(&e->requests.drawRelease, &e->compileState);
    return SWV_ERR_NOMEMORY;
  }
  // Slot 0 is what DrawRecord reads back; the engine is kept beside it in slot 1.
  pair[0] = draw;
  pair[1] = e;
  // If the cache does not take the pair, it is undone here and pvDrawBinding keeps its previous
  // value, which still agrees with the remembered serials.
  if (!noCache && dHashCacheInsert(ctx->pDevice, cache, pair, key) != 0) {
    lSwvProgramCacheEvict(pair);
    vSwvMemFree(pair, 8);
    return SWV_ERR_NOMEMORY;
  }
  // The pointer and its three key parts are set together, since the shortcut at the top trusts the
  // key parts to describe this pointer.
  p->pvDrawBinding = pair;
  p->ulLastProgramSerial = progSerial, p->ulLastDeclSerial = declSerial, p->ulLastVariantBits = v;
  return 0;
}

const SwvDrawRecord* DrawRecord(const SwvPipeline* p) {
  return p->pvDrawBinding ? static_cast<const SwvDrawRecord* const*>(p->pvDrawBinding)[0] : nullptr;
}

// The engine's input streams from the saved stream records: 0, 1 to fail the draw, 2 for a quiet refusal.
DWORD BindInputs(D3dContext* ctx, SwvPipeline* p, DWORD* pV) {
  // Works in three passes: find the data of each stream, fit converted copies to a common group
  // start, then check the sizes and bind. On success pV holds one bit for each stream read from a
  // plain copy, which the caller uses to choose the program variant.
  SwvCaptureState& c = p->cap;
  const D3dStreamRecord* streams = SavedStreams(p);
  const DWORD count = SavedStreamCount(p);
  const SwvDrawRecord* draw = DrawRecord(p);
  const bool copy = CopyMode(p);
  // In copy mode the hardware can still draw from the original buffers, so a stream that cannot be
  // used is a quiet refusal; in direct mode it fails the draw.
  const HRESULT refuse = copy ? 2 : 1;
  SwvBindRequest& rq = p->pEngine->requests.bind;
  p->draw.bGroupedRun = 0;
  // The draw's start vertex (the base of an indexed draw) and byte offset come on top of the stream's;
  // the front end keeps the base vertex equal to the start vertex, so it counts once.
  const LONGLONG first = c.ulFirstVertex;
  // The saved word is unsigned but the base may be negative, so it is made signed before it is
  // widened.
  const LONGLONG base = static_cast<LONG>(SavedWord(p, offsetof(D3dContext, ulDrawStartVertex)));
  const LONGLONG byteOffset = SavedWord(p, offsetof(D3dContext, ulDrawVertexOffset));
  struct Source {
    DWORD stream, stride;
    LONGLONG offset;
    const BYTE* data;
    const SwvVBCopy* converted;
  } sources[D3D_STREAMS];
  DWORD sourceCount = 0;
  // Stops as soon as as many used streams have been seen as the context counted.
  for (DWORD i = 0, seen = 0; i < D3D_STREAMS && seen < count; ++i) {
    const D3dStreamRecord& s = streams[i];
    if (!(s.ulFlags & STREAM_FLAG_USED)) continue;
    ++seen;
    BufRecord* b = s.pBuffer;
    if (!b) return refuse;
    if ((p->flFlags & PF_COPY_ACCEPTED) && !pSwvBufferStats(p, b)) return 2;
    // Streams the program does not read need no copy. The mask must therefore be current before
    // this function runs.
    if (copy && !(c.pProgram->ulStreamMask & (1u << i))) continue;
    Source& src = sources[sourceCount++];
    src = {i, cjSwvStreamStride(&s), cjSwvStreamOffset(&s), nullptr, nullptr};
    if (copy) {
      // The GPU may still write the buffer: its copy is not brought forward then.
      const bool busy = bSwvBufferBusy(ctx->pDevice, b);
      if (p->lb.ucOutputMode == 2) return 2;
      // Copies are brought forward only while the GPU is behind; once it has caught up, the loop
      // below stops as well.
      if (!busy && bSwvGpuBehind(ctx)) {
        DWORD st;
        const bool perStream = (p->lb.ulBits & SWV_LB_FETCH_PER_STREAM) != 0;
        do {
          // Conversion works on whole vertices from the buffer's start, so the stream offset must
          // be a multiple of the stride: with stride 24, offset 48 qualifies and 30 does not.
          if (perStream && p->ulFetchSwitch && src.stride && src.offset % src.stride == 0) {
            st = dSwvUpdateVBCopy(ctx, b, src.stride, i);
          } else {
            // A converted copy has another layout, so it is freed before a plain copy of the same
            // buffer is built.
            if (const SwvVBCopy* cp = pSwvFindVBCopy(p, b); cp && (cp->flFlags & SWV_COPY_CONVERTED)) pSwvFreeVBCopy(b, p);
            st = dSwvCopyVBChunk(ctx, b, 0, perStream ? p->lb.cjChunkCopy : 0, 0);
          }
        } while (st == 1 && bSwvGpuBehind(ctx));
        if (st == 2 || p->lb.ucOutputMode == 3) return 2;
      }
      // A busy buffer's copy may be one a write made stale or a chunked copy not yet finished.
      const SwvVBCopy* cp = pSwvFindVBCopy(p, b);
      // Looked up again, because the loop may have created or replaced the copy. Without the
      // complete flag, part of the data could be missing or old.
      if (!cp || !cp->pbData || !(b->ulFlags & SWV_BUF_COPY_COMPLETE)) return 2;
      if ((cp->flFlags & SWV_COPY_CONVERTED) && src.stride && cp->cjConvertedStride) {
        // A busy buffer keeps the converted copy of an earlier draw; a draw fetching declared layouts
        // cannot read it.
        if (!(p->lb.ulBits & SWV_LB_FETCH_PER_STREAM) || !p->ulFetchSwitch) return 2;
        src.converted = cp;
      } else {
        *pV |= 1u << i;
      }
      src.data = cp->pbData;
    } else {
      // Direct mode maps the application's buffer itself. The bit set for it lets
      // vSwvReleaseDrawBuffers unmap it later, also when a later stream fails.
      src.data = static_cast<const BYTE*>(pSwvBufferCpu(b, kLockNoOverwrite, ctx->pDevice));
      if (!src.data) return 1;
      c.ulMappedStreams |= 1u << i;
    }
  }

  // A converted copy holds whole groups of four vertices from the buffer's start, so a run over one starts
  // at a group: r vertices before the draw's first vertex, the same r for every converted stream.
  DWORD remainder = 0;
  bool bGrouped = false;
  for (DWORD k = 0; k < sourceCount; ++k) {
    Source& src = sources[k];
    if (!src.converted) continue;
    const DWORD stride = src.stride;
    // A byte offset inside a vertex has no counterpart in the converted layout, so such a draw is
    // refused.
    if (first + base < 0 || byteOffset % stride) return 2;
    // v is the buffer's own number for the draw's first vertex. With first 5, base 0, stride 24
    // and offset 48, v is 7 and the remainder 3, so the run starts at vertex 2; the two vertices
    // of offset then land it on buffer vertex 4, the start of a group.
    const LONGLONG v = first + base + src.offset / stride + byteOffset / stride;
    // All streams share one run, so converted streams that sit differently within their groups
    // cannot be used together.
    if (bGrouped && static_cast<DWORD>(v & 3) != remainder) return 2;
    remainder = static_cast<DWORD>(v & 3);
    bGrouped = true;
    src.offset = (v - first - base) * src.converted->cjConvertedStride;
    src.stride = src.converted->cjConvertedStride;
  }
  // The lead-in vertices would put the start of the run below vertex 0.
  if (bGrouped && first < remainder) return 2;
  // For a run starting at 2, an end of 9 becomes 2 + ((9 - 2 + 4) & ~3) = 10, and an end of 10
  // becomes 14.
  const LONGLONG runFirst = first - remainder;
  // The run of a grouped draw covers whole groups: the draw's end rounded up, grown by four when on a group.
  const LONGLONG runEnd = bGrouped ? runFirst + ((c.ulEndVertex - runFirst + 4) & ~3ll) : c.ulEndVertex;
  const ULONGLONG vertices = runEnd > runFirst ? static_cast<ULONGLONG>(runEnd - runFirst) : 0;

  for (DWORD k = 0; k < sourceCount; ++k) {
    const Source& src = sources[k];
    const D3dStreamRecord& s = streams[src.stream];
    const DWORD stride = src.stride;
    // The bytes the program reads from one vertex of this stream. The last vertex needs only
    // these, not a whole stride.
    const DWORD bytes = draw ? draw->acjStreamBytes[src.stream] : 0;
    LONGLONG start;
    ULONGLONG need;
    if (s.ulFlags & STREAM_FLAG_INSTANCED) {
      // Instance data starts at the first instance; a divider of 0 reads one constant record.
      start = 0;
      const ULONGLONG div = s.ulDivider ? s.ulDivider : 0;
      // Rounds up: ten instances with a divider of 4 use three records, so two strides plus the
      // bytes read from the last one are needed.
      const ULONGLONG n = div ? (ULONGLONG{ctx->ulInstanceCount} + div - 1) / div : 1;
      need = (n ? n - 1 : 0) * stride + bytes;
    } else {
      // For a converted stream the byte offset is already part of src.offset, counted in vertices;
      // a plain stream adds it here.
      start = src.converted ? (first + base - remainder) * static_cast<LONGLONG>(stride) + src.offset
                            : (runFirst + base) * static_cast<LONGLONG>(stride) + src.offset + byteOffset;
      if (start < 0) {
        if (bGrouped) return 2;
        start = 0;
      }
      // A converted stream is read a whole group at a time.
      const ULONGLONG last = src.converted ? ULONGLONG{stride} : bytes;
      // Four vertices of stride 32 that read 12 bytes each, starting at byte 64, need 3 * 32 + 12
      // + 64 = 172 bytes.
      need = (vertices ? (vertices - 1) * stride + last : 0) + static_cast<ULONGLONG>(start);
    }
    // Past its data a converted copy holds eight zero vertices of slack, no more.
    const ULONGLONG held = src.converted ? src.converted->cjAlloc - static_cast<ULONGLONG>(src.converted->pbData -
                                                                     static_cast<const BYTE*>(src.converted->pvAlloc))
                                         : s.pBuffer->ulSize;
    // Checked before the stream is bound, so the engine is not given a run that reads past the end
    // of its data.
    if (need > held) return refuse;
    rq.ulKind = 0;
    rq.ulIndex = src.stream;
    rq.binding = {};
    rq.binding.ulBound = 1;
    // A zero stride or instance data gives the same record to every vertex of a run.
    rq.binding.ulConstant = stride == 0 || (s.ulFlags & STREAM_FLAG_INSTANCED) ? 1 : 0;
    rq.binding.pbBase = src.data + start;
    rq.binding.cjStride = stride;
    // Passes on how many vertices at the head of the run come before the draw's own first vertex.
    rq.binding.aulCaller[0] = remainder;
    if (dSwvSetStream(&rq)) return refuse;
    // Keeps the start of the data, without the run offset that was added to pbBase.
    c.apStreamCpu[src.stream] = src.data;
  }
  // Set only once every stream is bound; a refused draw leaves the 0 written at the top.
  p->draw.bGroupedRun = bGrouped ? 1 : 0;
  // Streams 0-7 plain and a converted one past them must not read as "nothing staged".
  if (*pV == SWV_OFFSETS_DECLARED && bGrouped) *pV |= 1u << D3D_STREAMS;
  return 0;
}

}  // namespace

// The record counts in four-byte units: a stored stride of 6 is 24 bytes. The offset below is
// scaled the same way.
DWORD cjSwvStreamStride(const D3dStreamRecord* s) { return s ? s->ulStride * 4 : 0; }
DWORD cjSwvStreamOffset(const D3dStreamRecord* s) { return s ? s->ulOffset * 4 : 0; }

// ---- capture ----

HRESULT dSwvCaptureDraw(D3dContext* ctx, ULONG code, ULONG primitives, ULONG count) {
  // First step of a draw. A result of 0 means either taken or left to the hardware, and
  // SWV_PIPE_TAKEN tells which; any other result fails the draw. Copy mode leaves nearly all of
  // the context alone, while direct mode rewrites it so that the hardware draws the engine's
  // output.
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !(p->flFlags & 0xFF) || !p->pEngine) return 0;
  if (bSwvCopyPolicyActive(p)) ++p->copies.policy.ulDrawCount;
  p->lb.ulDrawWord = 0;
  p->ulNothingVisible = 0;
  if (p->ulDeferredDraw) return 0;
  SwvCaptureState& c = p->cap;
  // A draw taken earlier that was never given back still holds the context.
  vSwvRestoreContextState(ctx, p);
  c.saved.bSaved = 0;
  // Cleared only after the restore above, which still needs the earlier draw's mode flag.
  p->flFlags &= ~PF_DRAW_BITS;
  p->ulPrimitivesWritten = primitives;
  // Read after the restore, since that may just have put the application's own shader handle back.
  const ULONG handle = ctx->Vs.ulEffectiveHandle;
  if (!handle) p->flFlags |= PF_NO_SHADER;
  const DWORD en = p->flFlags & 0xF;
  const bool shader = handle != 0;
  if (code >= D3D_DRAW_ENTRIES) return 0;
  if (en == SWV_ENABLE_DIRECT_VS && !shader) {
    vSwvRestoreDirtyBits(p, ctx);
    return 0;
  }
  // Copy mode is tried first. If it is enabled for this kind of draw but does not accept it, the
  // draw goes to the hardware without a try at direct mode.
  const bool copy = (!shader && (en & SWV_ENABLE_COPY_FF)) || (shader && (en & SWV_ENABLE_COPY_VS));
  if (copy) {
    p->flFlags |= SWV_PIPE_COPY_MODE;
    vSwvRestoreDirtyBits(p, ctx);
    if (!bSwvCopyModeAccept(ctx, code, primitives)) return 0;
    p->flFlags |= PF_COPY_ACCEPTED;
  } else if (!((!shader && (en & SWV_ENABLE_DIRECT_FF)) || (shader && (en & SWV_ENABLE_DIRECT_VS)))) {
    return 0;
  }
  VsDeclObject* decl = ctx->Vs.pCurrentDecl;
  VsObject* vs = shader ? ShaderOf(ctx, handle) : nullptr;
  const auto* declLink = decl ? static_cast<const SwvDeclLink*>(decl->pvEngineLink) : nullptr;
  // From here on the code needs a declaration with an engine link and, for a shader draw, a shader
  // object with its program link. A draw lacking these is left alone before anything is mapped.
  if (!decl || (decl->ulFlags & DECL_ENGINE_KIND) || !declLink || (shader && (!vs || !vs->pvProgramLink))) {
    vSwvRestoreDirtyBits(p, ctx);
    return 0;
  }
  c.pShader = vs;
  c.pDeclLink = declLink;
  SwvProgramLink* program = nullptr;
  if (!shader) {
    // The selection receives only the context, so the declaration is handed over through the
    // pipeline.
    p->ff.pDeclaration = decl;
    p->ff.pDeclLink = declLink;
    if (DWORD s = dSwvSelectProgram(ctx, &program)) return static_cast<HRESULT>(s);
    if (program != c.pLastFf) p->aulDirty[0] |= 8;
    c.pLastFf = program;
  } else {
    program = static_cast<SwvProgramLink*>(vs->pvProgramLink);
    // Forgotten on a shader draw, so the next fixed-function draw counts as a program change and
    // raises its dirty bit.
    c.pLastFf = nullptr;
  }
  // Compared before the new program is stored; direct mode later uses the result to mark the
  // context dirty.
  c.bProgramChanged = program != c.pProgram;
  c.pProgram = program;

  // The index data, counted before any index is read.
  const bool indexed = (kIndexedCodes >> code) & 1;
  const BYTE* indices = nullptr;
  DWORD available = 0;
  if (BufRecord* ib = indexed ? ctx->Index.pBuffer : nullptr) {
    if (const auto* pv = static_cast<const BYTE*>(pSwvBufferCpu(ib, copy ? kLockNoWait : kLockNoOverwrite, ctx->pDevice))) {
      c.pMappedIndex = ib;
      const DWORD size = ctx->Index.ulStride == 4 ? 4 : 2;
      // An offset past the end of the buffer leaves the available count at 0. Otherwise 1000 bytes
      // with an offset of 100 hold 450 two-byte indices.
      if (ctx->Index.ulOffset <= ib->ulSize) {
        indices = pv + ctx->Index.ulOffset;
        available = (ib->ulSize - ctx->Index.ulOffset) / size;
      }
    }
  }
  // Rejects a draw that asks for more indices than the buffer holds, before vSwvComputeVertexRange
  // reads them. Nothing is saved yet, so releasing the mapping undoes all there is: copy mode
  // falls back to the hardware, direct mode fails.
  if (indexed && (!indices || count > available)) {
    if (c.pMappedIndex) vSwvBufferRelease(c.pMappedIndex, ctx->pDevice);
    c.pMappedIndex = nullptr;
    if (copy) {
      vSwvRestoreDirtyBits(p, ctx);
      return 0;
    }
    return 1;
  }
  if (!indexed) indices = nullptr;
  p->draw.pvIndexData = indices;
  p->draw.ulIndexAvailable = available;
  // The runtime's range is the one the front end keeps for the draw: {lowest index, end}.
  ctx->ulMinVertexIndex = ctx->ulRangeLow;
  ctx->ulMaxVertexIndex = ctx->ulRangeCount;
  // Saved before the range is computed, which replaces both context words; the restore puts these
  // values back.
  c.saved.ulFirstVertex = ctx->ulMinVertexIndex;
  c.saved.ulEndVertex = ctx->ulMaxVertexIndex;
  vSwvComputeVertexRange(ctx, indices, count);
  c.ulFirstVertex = ctx->ulMinVertexIndex;
  c.ulEndVertex = ctx->ulMaxVertexIndex;
  p->flFlags |= SWV_PIPE_TAKEN;
  // Must come before the direct-mode changes further down, and before NoteCopyStreams, which reads
  // the saved block.
  SaveContext(ctx, p, ctx->ulPrimitiveKind);
  NoteCopyStreams(p);

  if (copy) {
    if (!program) {
      // The release comes first because it consults bSaved to decide whether to unmap streams.
      vSwvReleaseDrawBuffers(ctx, p);
      c.saved.bSaved = 0;
      p->flFlags &= ~(SWV_PIPE_TAKEN | SWV_PIPE_COPY_MODE | PF_COPY_ACCEPTED);
      vSwvRestoreDirtyBits(p, ctx);
      return 0;
    }
    p->output.cjStride = program->cjOutputStride;
    if ((Setting(ctx, SET_SoftVAPDbgDis) & DBG_OUTPUT_VB_IN_COPY) && dSwvPrepareOutputVB(ctx)) return Refuse(ctx, p, 1);
    return 0;
  }
  if (!program) return Refuse(ctx, p, 1);
  p->flFlags |= PF_REDIRTY;
  // The hardware will read the engine's output, so the output declaration replaces the
  // application's and no vertex shader stays bound.
  if (auto* out = static_cast<VsDeclObject*>(program->pOutputDecl)) {
    ctx->Vs.pCurrentDecl = out;
    dVsSetShaderHandle(ctx, 0, 0);
    ctx->Vs.aulFvfVertexSize[0] = ctx->Vs.aulFvfVertexSize[1] = program->cjOutputStride;
  }
  p->output.cjStride = program->cjOutputStride;
  p->output.ulPointExpansion = ulSwvPointExpansion(ctx, code, program->flOutputs & 1);
  // The buffer is prepared before space is taken from it; if the first call fails, the second is
  // not made.
  if (dSwvPrepareOutputVB(ctx) || dSwvAllocOutputSpace(code, primitives, ctx)) return Refuse(ctx, p, 1);

  // Switched off for the hardware's part of the draw; the saved value is set again by
  // vSwvRestoreContextState.
  vSetRenderState(ctx, RS_POINTSCALEENABLE, 0);
  ctx->ulPrimitiveKind = code <= 6 ? 0 : code <= 10 ? 7 : 11;
  ctx->ulDirtyA |= (p->aulDirty[0] & DIRTY_ABSORBED) | DIRTY_DRAW;
  if (c.bProgramChanged) ctx->ulDirtyB |= 0x20;
  ctx->ulVertexInputDirty |= VI_DIRTY_INDEXED;
  // Links the declaration to the streams again, now that both describe the engine's output.
  vVsLinkDeclInputs(ctx, &ctx->ulVertexInputDirty);
  vVsMarkStreamsUsed(ctx, ctx->aStreams, &ctx->ulVertexInputDirty, &ctx->ulStreamsUsed, &ctx->ulStreamMask);
  ctx->ulFlags &= ~CTX_FLAG_INTERNAL_VB;
  return 0;
}

// ---- set-up ----

void vSwvComputeInputStreams(SwvProgramLink* link, const VsDeclObject* d) {
  if (!link || !d) return;
  DWORD mask = 0;
  const DWORD n = d->ulElementCount < VS_MAX_ELEMENTS ? d->ulElementCount : VS_MAX_ELEMENTS;
  for (DWORD k = 0; k < link->ulUsedPairs && k < 16; ++k) {
    // The low byte is the usage and the high byte the index: 0x0105 is usage 5, index 1. When
    // several elements match, the streams of all of them go into the mask.
    const WORD pair = link->ausUsedPairs[k];
    for (DWORD j = 0; j < n; ++j)
      if (d->aElements[j].bUsage == (pair & 0xFF) && d->aElements[j].bUsageIndex == (pair >> 8) &&
          d->aElements[j].usStream < 32)
        mask |= 1u << d->aElements[j].usStream;
  }
  // BindInputs skips streams outside this mask in copy mode, so a mask left from another
  // declaration would drop data the program reads.
  link->ulStreamMask = mask;
}

// All output registers share one base and one stride and differ only in their offset, so the
// engine writes interleaved vertices. The output must be locked before this call, as the address
// is taken here.
void vSwvBindOutputs(D3dContext* ctx, SwvEngine* e) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !e || !p->cap.pProgram) return;
  const SwvProgramLink* link = p->cap.pProgram;
  const auto* out = static_cast<const VsDeclObject*>(link->pOutputDecl);
  if (!out) return;
  SwvBindRequest& rq = e->requests.bind;
  for (DWORD k = 0; k < out->ulElementCount && k < 16; ++k) {
    rq.ulKind = 1;
    rq.ulIndex = link->abOutputRegs[k];
    rq.binding = {};
    rq.binding.ulBound = 1;
    rq.binding.pbBase = p->output.pbLockedOutput;
    rq.binding.cjStride = link->cjOutputStride;
    rq.binding.cjOffset = out->aElements[k].usOffset;
    dSwvSetStream(&rq);
  }
}

void vSwvSetUserClipPlanes(D3dContext* ctx, SwvPipeline* p) {
  SwvOutputState& o = p->cap.out;
  // Reset before the early return, so planes of an earlier draw do not stay active once clipping
  // is turned off.
  o.ulUserPlanes = 0;
  const ULONG enabled = ulGetRenderState(ctx, RS_CLIPPLANEENABLE) & 0x3F;
  if (!ulGetRenderState(ctx, RS_CLIPPING) || !enabled) return;
  for (DWORD i = 0; i < 6; ++i) {
    if (!(enabled & (1u << i))) continue;
    // Enabled planes are packed without gaps: a mask of binary 101 puts planes 0 and 2 into slots
    // 0 and 1 and gives a count of 2.
    float* slot = o.aafUserPlanes[o.ulUserPlanes++];
    // Fixed-function planes are given in world space; the engine clips in clip space.
    if (p->flFlags & PF_NO_SHADER) vTransformPlane(&p->ff.inverseViewProjection, slot, ctx->afClipPlanes[i]);
    else std::memcpy(slot, ctx->afClipPlanes[i], 16);
  }
}

// Second step, for a draw that dSwvCaptureDraw has taken. It binds the program and the streams,
// refreshes the clip state and installs the draw hooks last, when nothing can fail any more.
HRESULT dSwvSetupDraw(D3dContext* ctx) {
  SwvPipeline* p = PipelineOf(ctx);
  if (!p || !(p->flFlags & 0xFF) || p->ulDeferredDraw || !(p->flFlags & SWV_PIPE_TAKEN) || !p->pEngine) return 0;
  SwvCaptureState& c = p->cap;
  const bool copy = CopyMode(p);
  // A refused copy-mode draw still goes to the hardware and reports success; a refused direct draw
  // has no such way out.
  const HRESULT R = copy ? 0 : 1;
  DWORD v = 0;
  // v is the first guess at the program variant. Special state, or no per-stream fetching, forces
  // the declared offsets and turns the fetch switch off for BindInputs too.
  if (p->lb.ulSpecialState || !p->ulFetchSwitch || !(p->lb.ulBits & SWV_LB_FETCH_PER_STREAM)) {
    v = SWV_OFFSETS_DECLARED;
    p->ulFetchSwitch = 0;
  }
  if (copy) {
    if (!bSwvGpuBehind(ctx) || p->lb.ucOutputMode == 1) {
      // The GPU has caught up, or the output mode asks for no software work: the mappings go back
      // and the draw is left to the hardware.
      vSwvReleaseDrawBuffers(ctx, p);
      c.saved.bSaved = 0;
      p->flFlags &= ~(SWV_PIPE_TAKEN | PF_COPY_ACCEPTED);
      return 0;
    }
    // The mask is rebuilt only when the program or declaration differs from the last binding. This
    // must come before BindProgram, which updates the serials compared here.
    if (c.pShader && (c.pProgram->ulSerial != p->ulLastProgramSerial || c.pDeclLink->ulSerial != p->ulLastDeclSerial))
      vSwvComputeInputStreams(c.pProgram, c.saved.pDeclaration);
  }
  if (!c.pShader) dSwvUpdateConstants(ctx);
  // Bound before the inputs, because BindInputs takes the bytes read per vertex from the draw
  // record.
  if (BindProgram(ctx, p, v)) return Refuse(ctx, p, R);
  SwvEngine* e = p->pEngine;
  vSwvResetStreams(e);
  if (!copy) vSwvBindOutputs(ctx, e);
  DWORD vBits = 0;
  if (const DWORD s = BindInputs(ctx, p, &vBits)) {
    if (s == 2 && copy) {
      p->flFlags &= ~PF_DRAW_BITS;
      // Only what this draw mapped is given back.
      vSwvReleaseDrawBuffers(ctx, p);
      c.saved.bSaved = 0;
      return 0;
    }
    return Refuse(ctx, p, R);
  }
  // Which streams are plain is known only after BindInputs. With v = 0 and streams 0 and 2 read
  // from plain copies, vBits is 5 and another variant is bound.
  if (copy && p->ulFetchSwitch && vBits != v && BindProgram(ctx, p, vBits)) return Refuse(ctx, p, R);

  if ((p->aulDirty[0] & 0x104) || p->output.ulPointExpansion) {
    SwvOutputState& o = c.out;
    vSwvFillViewportState(ctx, p->draw.pInternal, p->output.ulPointExpansion, &o);
    vSwvSetUserClipPlanes(ctx, p);
    o.pvContext = ctx;
    o.pfnDrawInternal = vSwvDrawInternal;
    o.pfnDrawClipped = vSwvDrawClipped;
    o.pfnClipIndexed = reinterpret_cast<void*>(vSwvClipIndexedCallback);
    // A long command-manager queue makes direct mode hand its output over in larger pieces.
    if (copy) {
      o.ulOutputMode = 0;
    } else {
      const DWORD queued = p->ulQueryMode ? ulSwvQueuedBuffers(ctx) : ulKmmLookupMapping(ctx->pDevice);
      // A count of 20 still gives mode 1; 21 gives mode 3.
      o.ulOutputMode = queued > kQueuedForMode3 ? 3 : 1;
    }
    o.pEngine = e;
    if (vSwvSetClipState(&o, &e->execContext)) return Refuse(ctx, p, R);
    // With point expansion the bits stay set, so the state filled in for it is rebuilt for the
    // next draw.
    if (!p->output.ulPointExpansion) p->aulDirty[0] &= ~0x104u;
  }
  if (p->lb.ulSpecialState) {
    const D3dViewport& vp = ctx->Viewport;
    SwvReduceState& r = p->reduce;
    // Used by the index reduction. For a 640 by 480 viewport at the origin, x/w from -1 to 1 maps
    // to 0 to 640; the negative y scale puts y/w = 1 at the top, pixel 0.
    r.fScaleX = static_cast<FLOAT>(vp.ulWidth) * 0.5f;
    r.fScaleY = static_cast<FLOAT>(vp.ulHeight) * -0.5f;
    r.fOffsetX = static_cast<FLOAT>(vp.ulX) + static_cast<FLOAT>(vp.ulWidth) * 0.5f;
    r.fOffsetY = static_cast<FLOAT>(vp.ulY) + static_cast<FLOAT>(vp.ulHeight) * 0.5f;
  }
  vSwvInstallDrawHooks(ctx);
  return 0;
}

// ---- giving the context back ----

void vSwvReleaseDrawBuffers(D3dContext* ctx, SwvPipeline* p) {
  if (!ctx || !p) return;
  SwvCaptureState& c = p->cap;
  p->output.pbLockedOutput = nullptr;
  if (c.pMappedIndex) vSwvBufferRelease(c.pMappedIndex, ctx->pDevice);
  c.pMappedIndex = nullptr;
  p->draw.pvIndexData = nullptr;
  // The buffers to unmap are found through the saved records, so bSaved must not be cleared before
  // this call.
  if (c.saved.bSaved) {
    const D3dStreamRecord* streams = SavedStreams(p);
    for (DWORD i = 0; i < D3D_STREAMS; ++i)
      if ((c.ulMappedStreams & (1u << i)) && streams[i].pBuffer) vSwvBufferRelease(streams[i].pBuffer, ctx->pDevice);
  }
  // With the mask and the index pointer cleared, a second call finds no input buffer to release
  // twice.
  c.ulMappedStreams = 0;
  if (!CopyMode(p)) {
    // The output range was counted used when it was locked; only the lock ends here.
    if (BufRecord* vb = p->output.pOutputVB) vb->ulFlags &= ~BUF_FLAG_LOCKED;
  }
}

void vSwvRestoreContextState(D3dContext* ctx, SwvPipeline* p) {
  if (!ctx || !p) return;
  SwvSavedContext& s = p->cap.saved;
  // Nothing taken: the front end calls this after any failed state check.
  if (!s.bSaved && !p->draw.pSavedTable && !p->cap.pMappedIndex && !p->cap.ulMappedStreams) return;
  // Runs while bSaved and the copy-mode flag still describe the draw; both steer what it releases.
  vSwvReleaseDrawBuffers(ctx, p);
  if (s.bSaved) {
    if (!CopyMode(p)) {
      ctx->Vs.pCurrentDecl = s.pDeclaration;
      dVsSetShaderHandle(ctx, s.ulShaderHandle, 0);
      // Copied after the shader handle is set, so the saved words win over anything that call
      // changed within the block. The point scale follows the copy for the opposite reason: its
      // effects must not be overwritten.
      std::memcpy(Block(ctx), s.abBlock, SWV_SAVED_BLOCK_BYTES);
      ctx->ulDrawSources = s.ulDrawSources;
      ctx->ulPerDrawFlags = s.ulPerDrawFlags;
      ctx->lBaseVertex = s.lBaseVertex;
      vSetRenderState(ctx, RS_POINTSCALEENABLE, s.ulPointScale);
    } else {
      // Copy mode changed little, so only the index binding, the base vertex and a few flags are
      // put back instead of the whole block.
      ctx->Index.pBuffer = SavedIndex(p).pBuffer;
      ctx->Index.ulOffset = SavedIndex(p).ulOffset;
      ctx->ulDrawSources |= s.ulDrawSources & DRAW_SOURCE_INDEX_GPU;
      ctx->lBaseVertex = s.lBaseVertex;
      ctx->ulVertexInputDirty &= ~VI_DIRTY_COPY_IN_USE;
    }
    // Needed in both modes, because capture replaces the vertex range for every draw it takes.
    ctx->ulMinVertexIndex = s.ulFirstVertex;
    ctx->ulMaxVertexIndex = s.ulEndVertex;
    ctx->ulPrimitiveKind = s.ulPrimitiveKind;
    s.bSaved = 0;
  }
  vSwvUnhookDrawTable(p, ctx);
  ctx->ulVertexInputDirty |= 0xF00;
  if (Setting(ctx, SET_IntLVB)) ctx->ulFlags |= CTX_FLAG_INTERNAL_VB;
  // Left to the end, because the steps above still read the mode from these flags.
  p->flFlags &= ~PF_DRAW_BITS;
}

// Family-6 multisampling: the multisample companion's layout (slot 49), resolves through the blit
// library with a private expanded copy for depth surfaces (slot 50) and the target copy (slot 51).
#include "hwl6/mgpu.h"
#include "hwl6/multisample.h"
#include "hwl6/textures.h"

#include <cstring>
#include <initializer_list>

#include "blit/bltlib.h"
#include "core/alloc.h"
#include "core/blt_requests.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/surf_create.h"
#include "core/surf_internal.h"
#include "hwl/helpers.h"
#include "hwl/msaa_common.h"
#include "hwl6/blits.h"
#include "hwl6/context_state.h"
#include "hwl6/surface.h"
#include "hwl6/surface_notify.h"
#include "hwl6/surface_slots.h"
#include "mgpu/mgpu.h"
#include "surface_internal.h"

// Lays out a multisample surface and later reduces its samples into the single-sample surface with
// requests to the blit library. Creation writes the pitch, height and colour or depth words into
// the surface's family-6 words, and vCopyPrivateFields reads them again when a depth resolve needs
// its private copy. That copy hangs on the multisample record as pPrivateMsaa, is built at the
// first depth resolve and is reused until vHwl6MsaaFreePrivate drops it. Resolve and target copy
// both end by asking the context to send its full state again.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr HRESULT kNoVideoMemory = MakeDdHresult(0x17C);
constexpr ULONG kSplitSuperSample = 4;
constexpr ULONG kFlags2Split = 1u << 1, kFlags2SplitResolve = 1u << 2;
constexpr ULONG kFlags2SuperSampleResolved = 1u << 5;
constexpr ULONG kCtxTemporal = 0x8, kCtxCrossGpuSuperSample = 0x10;  // D3dContext::ulMsaaFlags
constexpr ULONG kDescMetadataWords = 1u << 2, kDescCrossGpu = 0x80;
constexpr ULONG kTransferDepth = 2;
constexpr ULONG RS_MULTISAMPLEMASK = 162;
constexpr ULONG K15 = 1u << 15, K20 = 1u << 20, K22 = 1u << 22;

bool bDepth(const SurfRecord* s) { return (s->ulCaps & DDSCAPS_ZBUFFER) != 0; }
bool bLate(const DeviceRecord* d) { return bHwl6LateChip(ulChipCode(d), ulChipRevision(d)); }
bool bSharedMetadataChip(const DeviceRecord* d) {
  const ULONG c = ulChipCode(d);
  return (c >= 70 && c <= 72) || c == 75;
}
ULONG ulTailOf(DeviceRecord* d, ULONG Hwl6Settings::*field) { return hwl6::ulTail(d, field); }
Hwl6ContextState* pBlock(D3dContext* c) { return c ? pHwl6Block(c) : nullptr; }
void vFullEmit(D3dContext* c) {
  if (Hwl6ContextState* s = pBlock(c)) s->ulReemit |= HWL6_EMIT_FULL;
}

// Slot 49's depth and colour words of the layout.
void vDepthWords(DeviceRecord* d, Hwl6SurfWords* w) {
  const ULONG mode = w->ulLibTileMode & 15;
  // The mask clears bits 3, 15 to 18 and 31 before the new fields go in. Tile mode 4 with request
  // size 1 adds 0x20008.
  w->ulDepthInfo = (w->ulDepthInfo & 0x7FF87FF7) | mode << 15 | (ulTailOf(d, &Hwl6Settings::ulDBReqSize) & 1) << 3;
  // Either setting alone is enough for the HTILE bit. With both off the bit is cleared, so an
  // earlier layout's value does not survive.
  const bool hiz = ulSettingOf(d, SET_HierarchicalZEnable) || ulTailOf(d, &Hwl6Settings::ulHiSEnabled);
  w->ulDepthInfo = (w->ulDepthInfo & ~HWL6_DEPTH_INFO_HTILE) | (hiz ? HWL6_DEPTH_INFO_HTILE : 0);
}
void vColorWords(DeviceRecord* d, Hwl6SurfWords* w) {
  const ULONG mode = w->ulLibTileMode & 15;
  const ULONG req = bLate(d) ? 0 : (ulTailOf(d, &Hwl6Settings::ulCBReqSize) & 1);
  // Both colour words get the same tile mode and request size, so switching between them leaves
  // the layout unchanged. Mode 4 with request size 1 adds 0x8400; on late chips bit 15 stays 0.
  for (ULONG* info : {&w->ulColorInfo, &w->ulColorInfo3}) *info = (*info & ~(0xFu << 8 | K15)) | mode << 8 | req << 15;
}

// Step 5 of slot 49: the super-sampling surface under cross-GPU super-sampling.
void vSuperSampleSetup(D3dContext* c, SurfRecord* single, SurfRecord* ms) {
  Hwl6ContextState* st = pBlock(c);
  if (!st) return;
  DeviceRecord* d = c->pDevice;
  // The combining surface is kept for 32-bit targets only and is reused if it already exists. A
  // target of another depth destroys the one left from before, and the branch below then turns the
  // mode off.
  if (single->ulBpp == 32) {
    if (!st->pResolveSurface) st->pResolveSurface = pHwlMakeSuperSampleSurface(d, single, d->ullHeapBase[1] != 0);
  } else if (st->pResolveSurface) {
    vSurfDestroyInternal(st->pResolveSurface, d);
    st->pResolveSurface = nullptr;
  }
  // Tests the result and not the bit depth, so a failed creation takes the same way out as an
  // unsuitable format.
  if (st->pResolveSurface) {
    st->ulResolveWord |= 0x10;
    c->ulMsaaFlags |= kCtxCrossGpuSuperSample;
    single->ulSurfFlags2 |= HWL6_SURF2_SUPERSAMPLE;
    ms->ulSurfFlags2 |= HWL6_SURF2_SUPERSAMPLE;
  } else {
    st->ulResolveWord &= ~0x10u;
    // Without the combining surface the frame is drawn by one GPU rather than not at all.
    vMgpuReset(d);
  }
}

// ---- the private multisample record ----

void vFreeRecord(DeviceRecord* d, SurfRecord* p) {
  // Accepts null and half-built records, which lets the creation code use it to undo a failure at
  // any step. The record goes last because it holds the metadata and the allocation released
  // before it.
  if (!p) return;
  dHwl6SurfaceFreeMetadata(d, p);
  if (p->Alloc.pvDriver) bAllocFree(&p->Alloc, d, nullptr);
  vSurfRecordFree(d, p);
}

// Copies the shape and format words but not the allocation, which the private record must own for
// itself. The render, colour and depth words are taken over as they are, so both surfaces are
// described alike to the library.
void vCopyPrivateFields(SurfRecord* p, SurfRecord* ms, const SurfAddrSurfaceOut& out) {
  Hwl6SurfWords* pw = pHwl6Words(p);
  const Hwl6SurfWords* mw = pHwl6Words(ms);
  p->ulWidth = ms->ulWidth, p->ulHeight = ms->ulHeight, p->ulSlices = ms->ulSlices;
  p->ulPitchPixels = ms->ulPitchPixels, p->ulRows = ms->ulRows;
  p->ulFormatCode = ms->ulFormatCode, p->PixelFormat = ms->PixelFormat;
  p->ulCaps = ms->ulCaps, p->ulBpp = ms->ulBpp;
  p->pOwnerContext = ms->pOwnerContext;
  p->ulSampleCount = ms->ulSampleCount;
  pw->ulLibTileMode = mw->ulLibTileMode;
  pw->ulLibPitch = mw->ulLibPitch, pw->ulLibHeight = mw->ulLibHeight;
  pw->ulRenderFormat = mw->ulRenderFormat, pw->ulTexFormat = mw->ulTexFormat;
  pw->ulRemappedFormat = mw->ulRemappedFormat, pw->ulHwFormat = mw->ulHwFormat;
  pw->ulColorInfo = mw->ulColorInfo, pw->ulColorInfo2 = mw->ulColorInfo2, pw->ulColorInfo3 = mw->ulColorInfo3;
  pw->ulColorSize = mw->ulColorSize, pw->ulColorView = mw->ulColorView;
  pw->ulDepthInfo = mw->ulDepthInfo;
  pw->ulLibBpp = out.bitsPerElement;
  vSurfSetFormatIndex(p, ulHwl6ModeTileCode(pw->ulLibTileMode));
  // The pitch is in bytes: 32 bits per element and a library pitch of 256 give 1024.
  p->ulPitch = out.bitsPerElement / 8 * pw->ulLibPitch;
  p->ulSurfFlags3 = HWL6_SURF3_MSAA;
}

}  // namespace

BOOL bHwl6SampleCountSupported(ULONG chip, ULONG rev, ULONG n) {
  if (n != 2 && n != 4 && n != 8) return FALSE;
  // Two and four samples pass on every chip; the tests below concern eight alone. On chip 71,
  // revision 20 is refused, 21 accepted, 61 to 80 refused and 81 accepted.
  if (n != 8) return TRUE;
  if ((chip == 71 || chip == 72) && (rev < 21 || (rev >= 61 && rev <= 80))) return FALSE;
  if (chip == 75) return FALSE;
  if ((chip == 81 || chip == 82) && rev >= 41 && rev <= 60) return FALSE;
  if (chip == 85 && rev >= 1 && rev <= 254) return FALSE;
  return TRUE;
}

LONG lHwl6MsaaCreatePrivate(D3dContext* c, SurfRecord* ms) {
  DeviceRecord* d = c->pDevice;
  Hwl6SurfWords* mw = pHwl6Words(ms);
  // An existing copy is kept as it is, so repeated resolves do not allocate again.
  if (mw->pPrivateMsaa) return S_OK;
  SurfRecord* p = pSurfRecordAlloc(TRUE, static_cast<ObjPool*>(d->pSurfPool), d);
  if (!p) return kNoVideoMemory;
  SurfAddrSurfaceOut out{};
  const HRESULT laid = dHwl6LayoutRaw(&out, d, mw->ulTexFormat, ms->ulWidth, ms->ulHeight, ms->ulSlices ? ms->ulSlices : 1,
                                      ms->ulSampleCount, mw->ulLibTileMode, 0);
  // The reset precedes the copy so that the copied fields are the last ones written.
  vHwl6ResetSurfaceRecord(d, p);
  vCopyPrivateFields(p, ms, out);
  ULONG kinds[1 + ALLOC_MAX_KINDS] = {0};
  // Element 0 holds the count and doubles as the write index: after these two lines it is 2 and
  // the kinds sit at 1 and 2, in order of preference.
  kinds[++kinds[0]] = PLACEMENT_LOCAL_INVISIBLE;
  kinds[++kinds[0]] = PLACEMENT_LOCAL;
  if (!(d->ulLinkUsable == 1 && !d->ullHeapBase[1])) kinds[++kinds[0]] = PLACEMENT_NONLOCAL;
  vHwlDropNonLocal(kinds, d);
  // The allocator takes a 32-bit size. Without this test a size of 0x100000000 would be cut to 0
  // by the cast below.
  bool whole = laid == S_OK && out.surfSize && !(out.surfSize >> 32);
  if (whole) {
    AllocRecord a{};
    vAllocCreateAlignedSecondary(kinds, d, out.baseAlign, static_cast<ULONG>(out.surfSize), &a);
    whole = lSurfAttachAlloc(d, p, &a) == S_OK;
    // Until the attach succeeds the allocation belongs to this block and must be freed here;
    // afterwards vFreeRecord releases it through the record.
    if (!whole && a.pvDriver) bAllocFree(&a, d, nullptr);
  }
  whole = whole && bHwl6PrivateMsaaMetadata(d, p);
  if (!whole) {
    // Undone whole: the depth resolve then reads the multisample surface directly.
    vFreeRecord(d, p);
    mw->pPrivateMsaa = nullptr;
    return kNoVideoMemory;
  }
  mw->pPrivateMsaa = p;
  return S_OK;
}

// Clearing the pointer lets the next depth resolve build a new copy instead of using a freed one.
void vHwl6MsaaFreePrivate(DeviceRecord* d, SurfRecord* ms) {
  Hwl6SurfWords* mw = pHwl6Words(ms);
  vFreeRecord(d, mw->pPrivateMsaa);
  mw->pPrivateMsaa = nullptr;
}

extern "C" {

HRESULT APIENTRY dHwl6MsaaSurfaceCreate(D3dContext* c, SurfRecord* single, SurfRecord* ms, PVOID placementList,
                                        ULONG* out) {
  if (!c || !single || !ms || !c->pDevice) return E_NOTIMPL;
  DeviceRecord* d = c->pDevice;
  if (!bHwl6SampleCountSupported(ulChipCode(d), ulChipRevision(d), ms->ulSampleCount)) return E_NOTIMPL;
  const auto* list = static_cast<const PlacementList*>(placementList);
  const ULONG firstKind = list && list->ulCount ? list->aulKind[0] : 0;
  vHwl6TranslateFormat(d, ms);
  ULONG r[L6_WORDS];
  const HRESULT laid = dHwl6ComputeLayout(r, ms, d, nullptr, firstKind);
  if (laid != S_OK) return laid;
  if (out) {
    // Filled before the metadata is allocated, so the caller's words are written even if that step
    // then fails. The sixth is the size over all samples: a pitch of 1024 bytes, 256 rows and 4
    // samples give 1,048,576.
    const ULONG words[9] = {single->ulWidth, single->ulHeight, r[L6_CALLER_PITCH], r[L6_HEIGHT], r[L6_PITCH_BYTES],
                            r[L6_PITCH_BYTES] * r[L6_HEIGHT] * ms->ulSampleCount, r[L6_ALIGN], single->ulWidth,
                            single->ulHeight};
    std::memcpy(out, words, sizeof(words));
  }
  Hwl6SurfWords* w = pHwl6Words(ms);
  w->ulLibPitch = r[L6_LIB_PITCH];
  w->ulLibHeight = r[L6_LIB_HEIGHT];
  const bool depth = bDepth(ms);
  if (depth) {
    vDepthWords(d, w);
  } else {
    vColorWords(d, w);
  }
  vHwl6SetColorSize(w, w->ulLibPitch, w->ulLibHeight);
  w->ulColorView &= 0xFF001800;
  if (!depth) {
    if (ulTailOf(d, &Hwl6Settings::ulAEN) && (w->ulColorInfo & (K20 | K22))) vHwl6SetExportBit(d, w);
    // A failure here ends the call before the super-sampling setup and the split flags are
    // touched.
    const HRESULT hr = dHwl6SurfaceAllocMetadata(d, single);
    if (hr != S_OK) return hr;
  }
  if (d->Mgpu.ulHwSplitMode == kSplitSuperSample && !bDepth(single)) vSuperSampleSetup(c, single, ms);
  // The split flag is copied in both directions, set or cleared, so the companion cannot keep a
  // stale one. Depth surfaces take the flag without the sync.
  if (single->ulSurfFlags2 & kFlags2Split) {
    ms->ulSurfFlags2 |= kFlags2Split;
    if (!bDepth(single)) vMgpuSyncOnTargetChange(ms, d, single);
  } else {
    ms->ulSurfFlags2 &= ~kFlags2Split;
  }
  return S_OK;
}

HRESULT APIENTRY dHwl6MsaaResolve(D3dContext* c, SurfRecord* single, SurfRecord* ms) {
  if (!c || !single || !ms || !c->pDevice) return kInternalError;
  DeviceRecord* d = c->pDevice;
  Hwl6ContextState* st = pBlock(c);
  if (st) ++st->ulResolveCount;
  BltResolveRequest r{};
  vHwl6FillBltSurfaceDesc(ms, &r.Src, d, 0, 0);
  vHwl6FillBltSurfaceDesc(single, &r.Dst, d, 0, 0);
  const ULONG n = r.Src.SampleCount;
  r.SampleCount = n;
  // The early chips' shared metadata block is found through the destination's flag; the library
  // reads the block's words from the context it was handed.
  if (bSharedMetadataChip(d) && st && st->pSharedMetadata) r.Dst.Flags |= kDescMetadataWords;
  // Flag 4 marks temporal resolves and flag 8 the odd frames among them: frame 5 gives 12, frame 6
  // gives 4.
  if ((c->ulMsaaFlags & kCtxTemporal) && ulSettingOf(d, SET_TemporalAAMultiplier) == 2) {
    r.Flags |= 4;
    if (st && (st->ulTemporalFrame & 1)) r.Flags |= 8;
  }
  // Shifting a 32-bit value by 32 is undefined, hence the separate case. Four samples give 15, and
  // flag 1 below needs all four of those bits in the application's sample mask.
  const ULONG lowMask = n >= 32 ? ~0u : (1u << n) - 1;
  if (n && (ulGetRenderState(c, RS_MULTISAMPLEMASK) & lowMask) == lowMask &&
      (pHwl6Words(single)->ulFormatMarks & HWL6_MARK_COPY_AS_32))
    r.Flags |= 1;
  ULONG mode = c->ulResolveMode;
  // Mode 6 is replaced when either side is under 64 pixels. The setting's value then goes through
  // the same switch.
  if (mode == 6 && (single->ulWidth < 64 || single->ulHeight < 64)) mode = ulSettingOf(d, SET_AADefaultMode);
  switch (mode) {
    case 0: r.Mode = 1, r.SubMode = 0; break;
    case 1: r.Mode = 2, r.SubMode = 0, r.SampleCount = 1; break;
    // With two samples, case 2 uses mode 2 instead of 3, and case 6 falls back from sub-mode 3 to
    // 0.
    case 2: r.Mode = n == 2 ? 2 : 3, r.SubMode = 0; break;
    case 3: r.Mode = 2, r.SubMode = 0; break;
    case 4: r.Mode = 2, r.SubMode = 1; break;
    case 5: r.Mode = 2, r.SubMode = 2; break;
    case 6: r.Mode = 2, r.SubMode = n == 2 ? 0 : 3; break;
    default: r.Mode = 3, r.SubMode = 0; break;
  }
  ULONG status = 0;
  const bool depth = bDepth(single);
  if (depth) {
    // Depth overrides whatever the switch chose and resolves with a sample count of 1.
    r.Mode = 2, r.SubMode = 0, r.SampleCount = 1;
    r.Dst.Flags &= ~kDescMetadataWords;
    // If no copy can be made, the status stays 0 and r.Src still describes the multisample
    // surface, which is then resolved directly. A failed decompress leaves its status for the
    // retry helper.
    if (lHwl6MsaaCreatePrivate(c, ms) == S_OK) {
      SurfRecord* p = pHwl6Words(ms)->pPrivateMsaa;
      BltDecompressRequest t{};
      t.Flags = 2;
      t.Kind = kTransferDepth;
      vHwl6FillBltSurfaceDesc(p, &t.Surface, d, 0, 0);
      if (ms->ulSurfFlags2 & HWL6_SURF2_SUPERSAMPLE) t.Surface.Flags |= kDescCrossGpu;
      vHwl6FillBltSurfaceDesc(ms, &t.Target, d, 0, 0);
      status = ulHwl6BltDecompress(d, &t);
      if (status == 0) vHwl6FillBltSurfaceDesc(p, &r.Src, d, 0, 0);
    }
  } else {
    if (single->ulSurfFlags2 & kFlags2Split) {
      single->ulSurfFlags2 |= kFlags2SplitResolve;
      vHwl6FillMgpuBlitInfo(pHwl6MgpuBlock(&r), d, single, 1);
    }
    // Expanded up front for plain mode 2 resolves of several samples. Case 3 with four samples
    // qualifies; case 1 does not, having set the count to 1.
    if (r.Mode == 2 && r.SubMode != 3 && r.SampleCount > 1) vHwl6ExpandSurfaceMetadataOnly(ms, d);
  }
  if (ms->ulSurfFlags2 & HWL6_SURF2_SUPERSAMPLE) {
    single->ulSurfFlags2 = (single->ulSurfFlags2 & ~kFlags2SuperSampleResolved) | HWL6_SURF2_SUPERSAMPLE;
    // Set after the depth path, because that path may have refilled r.Src from the private copy
    // and would have lost the flag.
    r.Src.Flags |= kDescCrossGpu;
  }
  if (depth) {
    pHwl6Words(single)->ulFormatMarks |= HWL6_MARK_DEPTH_EXPANDED | HWL6_MARK_DEPTH_DECOMPRESSED;
    r.Dst.IsDepth = 0;  // the destination is written expanded
    if (d->Mgpu.ulHwSplitMode || d->Mgpu.ulHwAfrMode) {
      const GpuMaskStack& m = d->MaskStack;
      // The GPUs now drawing are at the top of the mask stack; a depth outside the array falls
      // back to GPU 0's bit.
      const ULONG g = m.lDepth >= 0 && m.lDepth < GPU_MASK_STACK_ENTRIES ? m.aulEntry[m.lDepth] : 1;
      pHwl6Words(single)->ulGpuExpanded |= g;
      vHwlClearGpuExpand(single, g);  // the resolve wrote it expanded: nothing left to expand there
    }
  }
  struct Retry {
    SurfRecord* ms;
    DeviceRecord* d;
  } ctx{ms, d};
  // The lambdas capture nothing and reach the surface and device through ctx, which lives on this
  // stack frame until the helper returns. The middle one is false just for mode 2 with sub-mode 0.
  const HwlResolveRetry retry{
      [](const BltResolveRequest* q, PVOID p) -> ULONG { return ulHwl6BltResolve(static_cast<Retry*>(p)->d, q); },
      [](const BltResolveRequest* q, ULONG, PVOID) -> BOOL { return !(q->Mode == 2 && q->SubMode == 0); },
      [](PVOID p) -> BOOL {
        auto* x = static_cast<Retry*>(p);
        vHwl6ExpandSurfaceMetadataOnly(x->ms, x->d);
        return TRUE;
      },
      &ctx};
  status = ulHwlResolveWithRetry(&r, status, retry);
  vFullEmit(c);
  return status ? kInternalError : S_OK;
}

HRESULT APIENTRY dHwl6TargetCopy(D3dContext* c, SurfRecord* dst, SurfRecord* src) {
  if (!c || !dst || !src || !c->pDevice) return kInternalError;
  // Depth sources report success without a copy.
  if (bDepth(src)) return S_OK;
  DeviceRecord* d = c->pDevice;
  src->ulSurfFlags &= ~0x800000u;
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(d, sizeof(BltCopyRequest), &buf)) return kInternalError;
  auto* q = static_cast<BltCopyRequest*>(buf.pv);
  std::memset(q, 0, sizeof(*q));
  q->Desc.RectCount = 1;
  // The rectangles are inside the request, so it must stay in place until the copy has returned;
  // the release comes last, on success and failure alike.
  q->Desc.SrcRects = &q->SrcRect;
  q->Desc.DstRects = &q->DstRect;
  q->Desc.WriteMask = 15;
  q->SrcRect = {0, 0, static_cast<LONG>(src->ulWidth), static_cast<LONG>(src->ulHeight)};
  q->DstRect = {0, 0, static_cast<LONG>(dst->ulWidth), static_cast<LONG>(dst->ulHeight)};
  vHwl6FillBltSurfaceDesc(src, &q->Desc.Src, d, 0, 0);
  vHwl6FillBltSurfaceDesc(dst, &q->Desc.Dst, d, 0, 0);
  const ULONG status = ulHwl6BltCopy(d, &q->Desc);
  vFullEmit(c);
  vHwlReleaseRequest(d, &buf);
  return status ? kInternalError : S_OK;
}

}  // extern "C"

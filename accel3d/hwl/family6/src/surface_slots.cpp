// Family-6 surface slots 11 to 15, 100 and 101: creation, finish, destruction, CPU access of tiled
// surfaces, the colour and depth metadata and their fills.
#include <cmath>
#include <cstring>

#include "addrlib/surfaddr_calc.h"
#include "blit/bltlib.h"
#include "core/alloc.h"
#include "core/blt_requests.h"
#include "core/library_client.h"
#include "core/packet_writers.h"
#include "core/surf_internal.h"
#include "d3d/d3d_context.h"
#include "hwl/helpers.h"
#include "hwl6/blits.h"
#include "hwl6/context_state.h"
#include "hwl6/surface_slots.h"
#include "hwl6/multisample.h"
#include "surface_internal.h"
#include "mgpu/mgpu.h"
#include "win/status.h"

using namespace hwl6;

namespace {

// Creates, finishes and destroys surfaces, brackets CPU access to them, and allocates, sizes and
// fills the CMASK, FMASK and HTILE buffers kept beside them. Creation filters the placement list
// and hands over to one finish routine by surface kind; the finish slot then decides whether CPU
// access must go through a linear copy, a mark the begin and end access slots read back. Metadata
// sizes come from the address library, the buffers live either in the surface's hardware record or
// in a record shared through the owning context, and the words written here are later loaded into
// the target registers. Fills run through the blitter, so they ask for a full state re-emit
// afterwards.
constexpr HRESULT kOutOfVideoMemory = MakeDdHresult(0x17C);
constexpr ULONG kMetaGrain = 2048;
constexpr ULONG kSharedFmaskBytes = 0x200000;

Hwl6Settings* pTail(DeviceRecord* d) { return pHwl6Settings(d); }
bool bLate(const DeviceRecord* d) { return bHwl6LateChip(ulChipCode(d), ulChipRevision(d)); }
bool bEarlySharedChip(const DeviceRecord* d) {
  const ULONG c = ulChipCode(d);
  return c == 70 || c == 71 || c == 72 || c == 75;
}
bool bAfr(const DeviceRecord* d) { return d->ulAfrMode == 1; }
// Rounds up to a multiple of grain, which must not be 0 but need not be a power of two. With grain
// 2048, 5000 gives 7047 / 2048 = 3, so 6144; 0 stays 0.
ULONG ulRound(ULONG v, ULONG grain) { return (v + grain - 1) / grain * grain; }
// Replaces one bit field and keeps the rest of the word. Width must stay below 32 for the shift to
// be defined, and value bits beyond the field are masked off. Shift 18 with width 2 touches mask
// 0xC0000.
void vSetBits(ULONG* word, ULONG shift, ULONG width, ULONG value) {
  const ULONG mask = ((1u << width) - 1) << shift;
  *word = (*word & ~mask) | ((value << shift) & mask);
}
// Both colour info words carry the mode, because the target writer picks one or the other by the
// bound pixel program; changing just one would make the metadata mode depend on the program.
void vMetadataMode(Hwl6SurfWords* w, ULONG mode) {
  vSetBits(&w->ulColorInfo, 18, 2, mode);
  vSetBits(&w->ulColorInfo2, 18, 2, mode);
}
// Zeroes the record even when nothing was allocated, so pvDriver is null afterwards and a repeated
// call frees nothing twice.
void vFree(AllocRecord* r, DeviceRecord* device) {
  if (r->pvDriver) bAllocFree(r, device, nullptr);
  std::memset(r, 0, sizeof(*r));
}
hwl6::ContextState* pOwnerState(const SurfRecord* s) {
  return pHwl6ContextState(static_cast<const D3dContext*>(s->pOwnerContext));
}

// The alternate-frame bracket: push before the work, pop and apply after.
struct AfrBracket {
  AfrBracket(DeviceRecord* d, ULONG mask) : device(d), active(bAfr(d)) {
    if (active) vMgpuPushMask(device, mask);
  }
  // The popped mask is applied to the command buffer, so commands written after the scope go to
  // the GPUs that were selected before it.
  ~AfrBracket() {
    if (active) vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  }
  DeviceRecord* device;
  bool active;
};

// The metadata buffer seen as a 32-bit surface of the given shape.
void vBufferDesc(BltFillRequest* req, AllocRecord* alloc, ULONG value, ULONG pitch, ULONG mode) {
  // The low byte of value is repeated through each 32-bit channel, so 0xCC becomes 0xCCCCCCCC.
  // Rect, Height and PaddedHeight are not set here; the caller fills them in, since they differ
  // between the one-row and the strip fill.
  BltFillDesc& f = req->Desc;
  f.Flags = BLT_FILL_COLOR;
  f.RectCount = 1;
  f.Rects = &req->Rect;
  f.WriteMask = 15;
  const ULONG byte = value & 0xFF;
  for (ULONG k = 0; k < 4; ++k) f.FillColor[k] = byte | byte << 8 | byte << 16 | byte << 24;
  BltSurfaceDesc& d = f.Color;
  d.Format = 35;
  d.TileMode = mode;
  d.Width = d.Pitch = pitch;
  d.Depth = 1;
  d.SampleCount = 1;
  d.Allocation = alloc;
  d.GpuAddress.Set(alloc->ullGpuAddr);
}

}  // namespace

// ---- shared pieces ----

void vHwl6RequestReemit(DeviceRecord* device) {
  // A blit changes hardware state behind the context's back, so the current context is told to
  // emit everything again. Without a family-6 context state there is nothing to mark.
  const D3dContext* ctx = device->D3d.pCurrentContext;
  if (hwl6::ContextState* st = pHwl6ContextState(ctx)) st->ulReemit |= HWL6_EMIT_FULL;
}

void vHwl6MetadataPlacement(DeviceRecord* device, ULONG* list) {
  // The list is a count followed by its kinds. A nonzero nibble in the heap setting forces that
  // single kind; otherwise hidden local memory is tried first, then visible local, then non-local
  // memory.
  const ULONG kind = ulHwlPlacementNibble(ulTail(device, &Hwl6Settings::ulResourceHeapSelect), 8);
  if (kind) {
    list[0] = 1, list[1] = kind;
  } else {
    list[0] = 3, list[1] = PLACEMENT_LOCAL_INVISIBLE, list[2] = PLACEMENT_LOCAL, list[3] = PLACEMENT_NONLOCAL;
  }
  vHwlDropNonLocal(list, device);
}

// Overwrites the output record without freeing it, so a caller that reuses a record must release
// the old buffer first. Success is reported through out->pvDriver, which callers test, rather than
// by a return value.
void vHwl6AllocMetadataBuffer(SurfRecord* s, DeviceRecord* device, ULONG alignment, ULONG size, AllocRecord* out) {
  AllocRequest r{};
  r.ulAlignment = alignment;
  r.ulSize = size;
  r.ulFlags = 1;
  if (s->ulCaps & DDSCAPS_3DDEVICE) r.ulFlags |= 8;
  if (s->ulCaps & DDSCAPS_ZBUFFER) r.ulFlags |= 0x10;
  if (bHwl6Msaa(s)) r.ulFlags |= 4;
  // Passes the address of the count as the list, which relies on the kind array following
  // ulKindCount directly in AllocRequest.
  vHwl6MetadataPlacement(device, &r.ulKindCount);
  std::memset(out, 0, sizeof(*out));
  // No size has nothing to allocate; the record stays without an address.
  if (size) vAllocCreate(out, device, &r);
}

void vHwl6FillMetadata(AllocRecord* alloc, DeviceRecord* device, ULONG value) {
  HwlRequestBuffer buf;
  if (!alloc->pvDriver || !bHwlTakeRequest(device, sizeof(BltFillRequest), &buf)) return;
  auto* req = static_cast<BltFillRequest*>(buf.pv);
  // The buffer is treated as one row of 32-bit pixels: 2048 bytes become a 512 by 1 rectangle.
  // Bytes past the last full dword are not written.
  const ULONG n = alloc->ulSize / 4;
  req->Rect = {0, 0, static_cast<LONG>(n), 1};
  vBufferDesc(req, alloc, value, n, 0);
  req->Desc.Color.Height = req->Desc.Color.PaddedHeight = 1;
  // Tested after the request buffer was taken, so that a device without a blitter still reaches
  // the release below.
  if (hBlt(device)) {
    AfrBracket bracket(device, ulMgpuMask(device, 1));
    ulHwl6BltFill(device, &req->Desc);
  }
  vHwl6RequestReemit(device);
  vHwlReleaseRequest(device, &buf);
}

void vHwl6FillMetadataRows(ULONG value, DeviceRecord* device, AllocRecord* alloc) {
  // Eight rows of 256 bytes are the smallest unit this fill handles, hence the 2048-byte minimum.
  if (!alloc->pvDriver || alloc->ulSize < 2048) return;
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(device, sizeof(BltFillRequest), &buf)) return;
  auto* req = static_cast<BltFillRequest*>(buf.pv);
  vBufferDesc(req, alloc, value, 64, 2);
  // A row is 64 pixels of 4 bytes, or 256 bytes, and the row count is cut down to a multiple of 8.
  // A remainder below 2048 bytes is left unfilled: 5000 bytes give 19 rows, cut to 16.
  ULONG rows = alloc->ulSize / 256 / 8 * 8;
  ULONGLONG address = alloc->ullGpuAddr;
  while (rows && hBlt(device)) {
    // One blit covers at most 8192 rows, which is 2 MiB. A 5 MiB buffer has 20480 rows and goes
    // out as 8192, 8192 and 4096, the address advancing by 256 bytes a row. The 64-bit product
    // keeps the address arithmetic from being done in 32 bits.
    const ULONG count = rows < 8192 ? rows : 8192;
    req->Rect = {0, 0, 64, static_cast<LONG>(count)};
    req->Desc.Color.Height = req->Desc.Color.PaddedHeight = count;
    req->Desc.Color.GpuAddress.Set(address);
    ulHwl6BltFill(device, &req->Desc);
    address += ULONGLONG{count} * 256;
    rows -= count;
  }
  vHwl6RequestReemit(device);
  vHwlReleaseRequest(device, &buf);
}

// ---- slot 11 ----

extern "C" HRESULT APIENTRY dHwl6SurfaceCreate(DeviceRecord* device, SurfRecord* s, PVOID placementList, PVOID request) {
  auto* list = static_cast<PlacementList*>(placementList);
  auto* desc = static_cast<SurfCreateRequest*>(request);
  if (!list || !desc || !s) return E_INVALIDARG;
  if (list->ulCount > ALLOC_MAX_KINDS) return E_INVALIDARG;
  // The multi-GPU filter and the removal below can both shorten the list, which is why it is
  // tested for being empty after them.
  if (device->ulMgpuMode || device->ulAfrMode) vMgpuFilterPlacement(list, device, s);
  HRESULT hr = S_OK;
  if (s->ulCaps3 & HWL6_CAPS3_DMAP) vListRemoveValue(&list->ulCount, PLACEMENT_LOCAL_INVISIBLE);
  if (list->ulCount == 0) hr = kOutOfVideoMemory;
  // Application surfaces on chip 75 prefer CPU-visible local memory to the hidden part.
  if (ulChipCode(device) == 75 && !(desc->ulFlags & HWL6_DESC_INTERNAL) && list->ulCount >= 2 &&
      list->aulKind[0] == PLACEMENT_LOCAL_INVISIBLE && list->aulKind[1] == PLACEMENT_LOCAL) {
    list->aulKind[0] = PLACEMENT_LOCAL;
    list->aulKind[1] = PLACEMENT_LOCAL_INVISIBLE;
  }
  if (hr != S_OK) return hr;
  using Finish = HRESULT (*)(DeviceRecord*, SurfRecord*, PlacementList*, SurfCreateRequest*);
  // Later tests override earlier ones, so the order is a priority: texture beats depth buffer,
  // depth buffer beats FOURCC, and a colour target is what remains. A depth texture therefore goes
  // to the texture routine.
  Finish finish = dHwl6FinishColorTarget;
  if (ulHwl6FourccOf(s)) finish = dHwl6FinishFourccSurface;
  if (s->ulCaps & DDSCAPS_ZBUFFER) finish = dHwl6FinishDepthTarget;
  if (s->ulCaps & DDSCAPS_TEXTURE) finish = dHwl6FinishTexture;
  const ULONG swClear = ulTail(device, &Hwl6Settings::ulSwClear);
  const ULONG swBlt = ulTail(device, &Hwl6Settings::ulSWBlt);
  // The same setting bits that turn off colour metadata (1) and depth metadata (6) further down
  // also make the surface lockable by the user. The capability is changed before the finish
  // routine runs, so that routine already sees it.
  if (((s->ulCaps & DDSCAPS_3DDEVICE) && (swClear & 1)) || ((s->ulCaps & DDSCAPS_ZBUFFER) && (swClear & 6)) ||
      (swBlt & 3)) {
    s->ulCaps2 &= ~DDSCAPS2_NOTUSERLOCKABLE;
  }
  return finish(device, s, list, desc);
}

// ---- slot 12 ----

namespace {
// The two flags belong together: the mark makes the access slots run the copy, and clearing the
// direct flag withdraws direct CPU access to the tiled memory.
void vMarkCopy(SurfRecord* s) {
  pHwl6Words(s)->ulFormatMarks |= HWL6_MARK_LINEAR_COPY;
  s->ulSurfFlags &= ~HWL6_SURF_CPU_DIRECT;
}
}  // namespace

void vHwl6MarkCpuCopyIfLayoutDiffers(SurfRecord* s, DeviceRecord* device) {
  if (!(ulTail(device, &Hwl6Settings::ulReduceCaps) & 0x20)) return;
  if (s->ulCaps & (DDSCAPS_PRIMARYSURFACE | DDSCAPS_ZBUFFER)) return;
  SurfAddrSurfaceOut out{};
  const Hwl6SurfWords* w = pHwl6Words(s);
  // Lays the surface out again through the address library and compares the result with what the
  // surface holds. A failed layout counts as different, and so does a block-compressed FOURCC, so
  // doubt ends in the copy. A larger alignment than required is accepted.
  const bool laid = dHwl6SurfaceLayout(s, &out, device, 1, s->ulSlices, ulSurfMipLevelOffset(s), nullptr) == S_OK;
  const bool same = laid && w->ulLibPitch == out.pitch && w->ulLibHeight == out.height &&
                    s->ulAlignment >= out.baseAlign && !bHwl6BlockFourcc(ulHwl6FourccOf(s));
  if (!same) vMarkCopy(s);
}

// Adds the copy mark for surfaces under 512 bytes and for 8-bit ones that are not block FOURCCs.
// Each rule has its own workaround bit, and both apply whenever the SET_Orrin setting is 0. It
// never removes a mark set earlier.
void vHwl6MarkCpuCopyBySize(SurfRecord* s, DeviceRecord* device) {
  const bool noManager = ulSettingOf(device, SET_Orrin) == 0;
  const ULONG misc = ulTail(device, &Hwl6Settings::ulMiscWorkArounds);
  if (((misc & 0x8) || noManager) && s->ulSize < 512) vMarkCopy(s);
  if (((misc & 0x20) || noManager) && s->ulBpp == 8 && !bHwl6BlockFourcc(ulHwl6FourccOf(s))) vMarkCopy(s);
}

extern "C" HRESULT APIENTRY dHwl6SurfaceFinish(DeviceRecord* device, SurfRecord* s, LONG) {
  Hwl6SurfWords* w = pHwl6Words(s);
  if ((s->ulCaps & DDSCAPS_ZBUFFER) &&
      (w->ulRenderFormat == 2 || w->ulRenderFormat == 3 || w->ulRenderFormat == 5)) {
    w->ulFormatMarks |= HWL6_MARK_DEPTH24;
  }
  if ((s->ulCaps & DDSCAPS_PRIMARYSURFACE) || s == device->pSurfCurrentPrimary) {
    // A primary takes its tile mode and pitch from the surface record, so the words derived at
    // creation are rebuilt here. A tile code without a library mode comes back negative and falls
    // back to mode 1.
    const LONG mode = lHwl6TileCodeMode(ulHwl6TileCode(s));
    w->ulLibTileMode = mode < 0 ? 1 : static_cast<ULONG>(mode);
    vSetBits(&w->ulColorInfo, 8, 4, w->ulLibTileMode);
    w->ulLibPitch = s->ulPitchPixels;
    const ULONG slice = s->ulPitchPixels * w->ulLibHeight / 64;
    // A pitch or slice of 0 would wrap its field to all ones: both stay 0 then.
    w->ulColorSize &= 0xC0000000;
    if (s->ulPitchPixels >= 8 && slice) w->ulColorSize |= ((s->ulPitchPixels / 8 - 1) & 0x3FF) | ((slice - 1) & 0xFFFFF) << 10;
  }
  if (device->ulMgpuMode || device->ulAfrMode) vMgpuSurfaceFinish(s, device);
  // Tile code 0 needs no copy, so the marking rules are skipped. The multi-GPU finish above comes
  // first because it applies to these surfaces as well.
  if (ulHwl6TileCode(s) == 0) return S_OK;
  // Each of these conditions forces the copy outright, which makes the layout and size rules below
  // unnecessary.
  if ((ulTail(device, &Hwl6Settings::ulReduceCaps) & 0x4) || device->Ks.bEmuActive ||
      (ulSettingOf(device, SET_TCoreDxFlags) & 1)) {
    vMarkCopy(s);
    return S_OK;
  }
  if (ulSettingOf(device, SET_Orrin)) {
    vHwl6MarkCpuCopyIfLayoutDiffers(s, device);
  } else if (s->ulKind == PLACEMENT_NONLOCAL) {
    vMarkCopy(s);
  }
  vHwl6MarkCpuCopyBySize(s, device);
  return S_OK;
}

// ---- slot 13 ----

extern "C" HRESULT APIENTRY dHwl6SurfaceDestroy(DeviceRecord* device, SurfRecord* s) {
  // Submits queued commands before a primary goes away under alternate-frame rendering. Past the
  // next test the function deals with multisampled surfaces alone.
  if (bAfr(device) && (s->ulCaps & DDSCAPS_PRIMARYSURFACE)) vCmdBufKick(device);
  if (!bHwl6Msaa(s)) return S_OK;
  vHwl6MsaaFreePrivate(device, s);
  s->ulSurfFlags2 &= ~0x10u;
  // The companion pointer leads to an array of surface pointers, and entry 3 is the partner whose
  // flag must be cleared along with this one.
  if (auto* companion = static_cast<SurfRecord**>(s->pMsaaCompanion)) {
    if (SurfRecord* other = companion[3]) other->ulSurfFlags2 &= ~0x10u;
  }
  auto* ctx = static_cast<D3dContext*>(s->pOwnerContext);
  hwl6::ContextState* st = pHwl6ContextState(ctx);
  if (!st) return S_OK;
  // The resolve surface hangs on the owning context, not on this surface. Pointer and state bit
  // are cleared with it, so a later destroy does not release it again.
  if (st->pResolveSurface) {
    vSurfDestroyInternal(st->pResolveSurface, device);
    st->pResolveSurface = nullptr;
    st->ulResolveWord &= ~0x10u;
  }
  Hwl6SharedMetadata* r = st->pSharedMetadata;
  // The decrement sits last in the condition, so it happens only when both buffers exist and the
  // count is nonzero; the count cannot wrap below 0.
  if ((s->ulCaps & DDSCAPS_3DDEVICE) && r && r->Hw.Meta.pvDriver && r->Hw.Fmask.pvDriver && r->Hw.ulUseCount &&
      --r->Hw.ulUseCount == 0) {
    // The buffers are released against the recorded stamp instead of at once. Zeroing the records
    // afterwards leaves pvDriver null, which makes the next shared request allocate anew.
    vHwl6FreeAfterStamp(ctx, &r->Hw.Meta, r->ullStamp);
    std::memset(&r->Hw.Meta, 0, sizeof(r->Hw.Meta));
    vHwl6FreeAfterStamp(ctx, &r->Hw.Fmask, r->ullStamp);
    std::memset(&r->Hw.Fmask, 0, sizeof(r->Hw.Fmask));
  }
  return S_OK;
}

// ---- slots 14 and 15 ----

namespace {
// The register is a dword index. With the feature bit set the write goes through the register
// helper; otherwise it goes straight to the mapped window if the index lies inside it. With no
// window, or an index past its end, the write is dropped silently.
void vWriteReg(DeviceRecord* device, ULONG reg, ULONG value) {
  if (device->Ks.Info.ulFeatures & 0x10000) {
    vHwWriteReg(reg, value, device);
  } else if (device->Regs.pulWindow && reg < device->Regs.ulWindowWords) {
    device->Regs.pulWindow[reg] = value;
  }
}
}  // namespace

void vHwl6FlushHostWrites(DeviceRecord* device) {
  if (bLate(device)) {
    // The posting read of video memory that follows on the hardware has no effect on this host.
    vWriteReg(device, 3021, 0);
    return;
  }
  vWriteReg(device, 5408, 1);
  vWriteReg(device, 5408, 1);
}

extern "C" HRESULT APIENTRY dHwl6SurfaceBeginCpuAccess(DeviceRecord* device, SurfRecord* s) {
  // Access is bound to GPU mask 1 under alternate-frame rendering; the bracket restores the former
  // mask on return.
  AfrBracket bracket(device, 1);
  if (s->ulCaps & DDSCAPS_3DDEVICE) {
    // The dirty flag is consumed here, so a second lock without new rendering does not submit
    // again. A depth surface is submitted only if the expansion reports that it did something.
    if (s->ulSurfFlags & HWL6_SURF_META_DIRTY) {
      s->ulSurfFlags &= ~HWL6_SURF_META_DIRTY;
      vCmdBufKick(device);
    }
  } else if ((s->ulCaps & DDSCAPS_ZBUFFER) && bHwl6DepthExpand(device, s)) {
    vCmdBufKick(device);
  }
  // The linear copy is made after the steps above, so that it is taken from the expanded contents.
  // The host read flush follows last, before the caller reads.
  if (pHwl6Words(s)->ulFormatMarks & HWL6_MARK_LINEAR_COPY) bHwl6CpuCopyBegin(device, s);
  vHwl6FlushHostRead(device);
  return S_OK;
}

extern "C" HRESULT APIENTRY dHwl6SurfaceEndCpuAccess(DeviceRecord* device, SurfRecord* s) {
  AfrBracket bracket(device, 1);
  // The order mirrors the begin slot: copy the CPU's data back, flush the host writes, and only
  // then let the depth surface be compressed again.
  if (pHwl6Words(s)->ulFormatMarks & HWL6_MARK_LINEAR_COPY) bHwl6CpuCopyEnd(device, s);
  vHwl6FlushHostWrites(device);
  if (s->ulCaps & DDSCAPS_ZBUFFER) vHwl6DepthRecompressIfCurrent(s, device);
  return S_OK;
}

// ---- slot 100 ----

namespace {

// Sizes from the address library for one slice. A byte count of 0 means unknown or failed, and the
// allocator then leaves the record empty, which callers treat as a failed allocation.
struct ColorSizes {
  ULONG cmaskBytes, cmaskAlign, cmaskSlice;
  ULONG fmaskBytes, fmaskAlign, fmaskPitch, fmaskHeight;
};

void vColorSizes(DeviceRecord* device, SurfRecord* s, ColorSizes* z) {
  *z = {};
  SurfAddrCalc* calc = pCalc(device);
  if (!calc) return;
  SurfAddrTileInfo tile{};
  SurfAddrCmaskIn in{};
  SurfAddrCmaskOut out{};
  in.pitch = s->ulPitchPixels;
  in.height = s->ulRows;
  in.numSlices = 1;
  in.pTileInfo = &tile;
  // Counts that do not fit 32 bits are rejected, because the allocation request holds the size in
  // a ULONG. The field then stays 0.
  if (calc->CmaskInfo(&in, &out) == SURFADDR_OK && !(out.cmaskBytes >> 32)) {
    z->cmaskBytes = ulRound(static_cast<ULONG>(out.cmaskBytes), kMetaGrain);
    z->cmaskAlign = out.baseAlign;
    z->cmaskSlice = out.blockMax;
  }
  const ULONG mode = pHwl6Words(s)->ulLibTileMode;
  SurfAddrFmaskIn fin{};
  SurfAddrFmaskOut fout{};
  // The FMASK query never uses a tile mode below 4, even if the surface itself has one, and a
  // sample count of 0 is queried as 1.
  fin.tileMode = mode < 4 ? 4 : mode;
  fin.pitch = s->ulPitchPixels;
  fin.height = s->ulRows;
  fin.numSlices = 1;
  fin.numSamples = s->ulSampleCount ? s->ulSampleCount : 1;
  fin.pTileInfo = &tile;
  fout.pTileInfo = &tile;
  if (calc->FmaskInfo(&fin, &fout) == SURFADDR_OK && !(fout.fmaskBytes >> 32)) {
    z->fmaskBytes = ulRound(static_cast<ULONG>(fout.fmaskBytes), kMetaGrain);
    z->fmaskAlign = fout.baseAlign;
    z->fmaskPitch = fout.pitch;
    z->fmaskHeight = fout.height;
  }
}

// Slice size in units of 64 pixels, less one. 1024 by 768 gives 12288 - 1 = 12287; an empty FMASK
// gives 0 instead of wrapping to all ones.
ULONG ulFmaskSlice(const ColorSizes& z) {
  const ULONG v = z.fmaskPitch * z.fmaskHeight / 64;
  return v ? v - 1 : 0;
}

// The surface's own CMASK (and FMASK when multisampled).
HRESULT dOwnColorMetadata(DeviceRecord* device, SurfRecord* s, const ColorSizes& z) {
  hwl6::SurfHwRecord* hw = pHwl6Hw(s);
  Hwl6SurfWords* w = pHwl6Words(s);
  const bool msaa = bHwl6Msaa(s);
  const ULONG code = ulHwl6ModeTileCode(w->ulLibTileMode);
  // Metadata is optional for a single-sample surface, so doing without it succeeds. A multisampled
  // surface cannot work without it, so the same case is an error there; the allocation failures
  // below follow the same rule.
  if ((ulTail(device, &Hwl6Settings::ulSwClear) & 1) || code == 0 || code == 16) {
    return msaa ? kOutOfVideoMemory : S_OK;
  }
  hw->ulCmaskSlice = z.cmaskSlice;
  vHwl6AllocMetadataBuffer(s, device, z.cmaskAlign, z.cmaskBytes, &hw->Meta);
  if (!hw->Meta.pvDriver) {
    dHwl6SurfaceFreeMetadata(device, s);
    return msaa ? kOutOfVideoMemory : S_OK;
  }
  // Mode and flag are set once the buffer exists, so the free routine and the register words never
  // refer to a missing CMASK. The mode rises to 2 below when FMASK is present too.
  vMetadataMode(w, bLate(device) ? 0 : 1);
  s->ulSurfFlags |= HWL6_SURF_METADATA;
  if (!msaa) return S_OK;
  vHwl6AllocMetadataBuffer(s, device, z.fmaskAlign, z.fmaskBytes, &hw->Fmask);
  if (!hw->Fmask.pvDriver) {
    // Releases the CMASK as well, since its flag is already set; a multisampled surface keeps both
    // buffers or neither.
    dHwl6SurfaceFreeMetadata(device, s);
    return kOutOfVideoMemory;
  }
  hw->ulFmaskSlice = ulFmaskSlice(z);
  s->ulSurfFlags |= HWL6_SURF_FMASK;
  vMetadataMode(w, 2);
  if (bEarlySharedChip(device)) {
    // The setting selects the first FMASK contents on these chips: 1 fills with 0x00, 2 with 0xFF,
    // and other values leave the buffer as allocated.
    const ULONG init = ulTail(device, &Hwl6Settings::ulInitializeFmask);
    if (init == 1) vHwl6FillMetadata(&hw->Fmask, device, 0);
    if (init == 2) vHwl6FillMetadata(&hw->Fmask, device, 0xFF);
  }
  vHwl6FillMetadata(&hw->Meta, device, 0xCC);
  // The fills are queued work on the surface's buffers, so the surface is tied to the current
  // command buffer.
  vSurfTrackUse(s, device->CmdBufs.pCmdBufCur);
  return S_OK;
}

// The context's shared CMASK and FMASK, grown to the surface's needs.
HRESULT dSharedColorMetadata(DeviceRecord* device, SurfRecord* s, hwl6::ContextState* st, const ColorSizes& z) {
  Hwl6SharedMetadata* r = st->pSharedMetadata;
  const bool cmaskSmall = !r->Hw.Meta.pvDriver || r->Hw.Meta.ulSize < z.cmaskBytes;
  // The shared FMASK starts at 0x200000 bytes, 2 MiB. Only with the context's flag set is a larger
  // need honoured: 3 MiB then asks for 3 MiB.
  const ULONG fmaskWanted = st->ulSharedMetadataFlag && z.fmaskBytes > kSharedFmaskBytes ? z.fmaskBytes
                                                                                          : kSharedFmaskBytes;
  const bool fmaskSmall = !r->Hw.Fmask.pvDriver || r->Hw.Fmask.ulSize < fmaskWanted;
  // A buffer is replaced only when missing or too small, so it grows and never shrinks. If either
  // allocation fails, both shared buffers are released, leaving no half pair behind.
  if (cmaskSmall) {
    vFree(&r->Hw.Meta, device);
    vHwl6AllocMetadataBuffer(s, device, z.cmaskAlign, z.cmaskBytes, &r->Hw.Meta);
    if (!r->Hw.Meta.pvDriver) {
      vFree(&r->Hw.Fmask, device);
      dHwl6SurfaceFreeMetadata(device, s);
      return kOutOfVideoMemory;
    }
    r->Hw.ulCmaskSlice = z.cmaskSlice;
    vHwl6FillMetadata(&r->Hw.Meta, device, 0xCC);
    const auto* ctx = static_cast<const D3dContext*>(s->pOwnerContext);
    r->ullStamp = ctx && ctx->pCmdBuf ? ctx->pCmdBuf->aullLastStamp[0] : 0;
  }
  if (fmaskSmall) {
    vFree(&r->Hw.Fmask, device);
    vHwl6AllocMetadataBuffer(s, device, z.fmaskAlign, fmaskWanted, &r->Hw.Fmask);
    if (!r->Hw.Fmask.pvDriver) {
      vFree(&r->Hw.Meta, device);
      dHwl6SurfaceFreeMetadata(device, s);
      return kOutOfVideoMemory;
    }
    r->Hw.ulFmaskSlice = ulFmaskSlice(z);
  }
  // Reached only on success, so a failed surface holds no share in the count that the destroy slot
  // lowers.
  ++r->Hw.ulUseCount;
  return S_OK;
}

HRESULT dColorMetadata(DeviceRecord* device, SurfRecord* s) {
  const bool msaa = bHwl6Msaa(s);
  ULONG enable;
  if (msaa) {
    enable = ulChipCode(device) == 85 && bHwl6Rev(ulChipRevision(device), 1, 254) ? 0 : 1;
  } else {
    enable = ulSettingOf(device, SET_CMaskEnable);
  }
  // A surface for which bHwl6Msaa holds gets no owner state here, so it can never take the shared
  // path.
  hwl6::ContextState* st = msaa ? nullptr : pOwnerState(s);
  const bool shared = st && bEarlySharedChip(device) && s->ulSampleCount > 1 &&
                      (st->ulSharedMetadataFlag || (ulTail(device, &Hwl6Settings::ulCbWorkArounds) & 0x8));
  ColorSizes z;
  vColorSizes(device, s, &z);
  // Own metadata comes first; the shared buffers serve only when it is switched off. With neither,
  // the surface simply goes without and the call succeeds.
  if (enable) return dOwnColorMetadata(device, s, z);
  if (shared && st->pSharedMetadata) return dSharedColorMetadata(device, s, st, z);
  return S_OK;
}

// Every failure here is silent, because depth rendering works without HTILE. The depth info bit
// that turns it on is set only after the buffer exists.
void vDepthMetadata(DeviceRecord* device, SurfRecord* s) {
  Hwl6Settings* t = pTail(device);
  if (!t || (t->ulSwClear & 6)) return;
  if (!ulSettingOf(device, SET_ZMaskEnable) && !t->ulSMaskEnabled) return;
  // Without a render-backend count the HTILE size rules have no divisor: no HTILE.
  if (!t->ulRenderBackendCount) return;
  SurfAddrCalc* calc = pCalc(device);
  if (!calc) return;
  // Must run before the size query, which reads the linear bit and the block size back from
  // ulHtileWord.
  vHwl6SetHtileWords(device, s);
  ULONG pitch = s->ulPitchPixels, height = s->ulRows;
  const ULONG limit = t->aulChipWord[4];
  // Beyond the chip's limit HTILE is possible only with the preload window setting, and then for
  // the clamped extent rather than the full surface.
  if (pitch > limit || height > limit) {
    if (!t->ulHtileUsePreloadWin) return;
    vHwl6ClampHtileExtent(s, t, &pitch, &height);
    if (!pitch || !height) return;
  }
  Hwl6SurfWords* w = pHwl6Words(s);
  SurfAddrTileInfo tile{};
  SurfAddrHtileIn in{};
  SurfAddrHtileOut out{};
  in.pitch = pitch;
  in.height = height;
  in.numSlices = 1;
  in.isLinear = (w->ulHtileWord >> 2) & 1;
  // Bit 0 selects width 8 over 4 and bit 1 height 8 over 4, so the values 0, 1 and 3 mean 4 by 4,
  // 8 by 4 and 8 by 8.
  in.blockWidth = (w->ulHtileWord & 1) ? 8 : 4;
  in.blockHeight = (w->ulHtileWord & 2) ? 8 : 4;
  in.pTileInfo = &tile;
  if (calc->HtileInfo(&in, &out) != SURFADDR_OK || (out.htileBytes >> 32)) return;
  hwl6::SurfHwRecord* hw = pHwl6Hw(s);
  vHwl6AllocMetadataBuffer(s, device, out.baseAlign, static_cast<ULONG>(out.htileBytes), &hw->Meta);
  if (!hw->Meta.pvDriver) {
    dHwl6SurfaceFreeMetadata(device, s);
    return;
  }
  s->ulSurfFlags |= HWL6_SURF_METADATA;
  w->ulDepthInfo |= HWL6_DEPTH_INFO_HTILE;
  if (bAfr(device)) vMgpuResetMask(device, 1);
  // The clear covers pitch and padded rows, not just the visible size, so the new HTILE starts out
  // consistent with the whole surface.
  const RECTL rect = {0, 0, static_cast<LONG>(s->ulPitchPixels), static_cast<LONG>(s->ulRows)};
  vHwl6ClearDepthStencil(device, s, &rect, 6, 3, 0.0f, 0);
  vSurfTrackUse(s, device->CmdBufs.pCmdBufCur);
  if (bAfr(device)) vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
}

}  // namespace

// A private multisample record's colour metadata (filled with 0xCC) and second metadata (filled
// with 0); FALSE when either could not be allocated, leaving what was made for the caller to free.
BOOL bHwl6PrivateMsaaMetadata(DeviceRecord* device, SurfRecord* s) {
  // Unlike the ordinary path this sets no metadata flags in ulSurfFlags, fills the FMASK with 0 on
  // every chip and needs no owning context.
  hwl6::SurfHwRecord* hw = pHwl6Hw(s);
  Hwl6SurfWords* w = pHwl6Words(s);
  if (!hw) return FALSE;
  ColorSizes z;
  vColorSizes(device, s, &z);
  vHwl6AllocMetadataBuffer(s, device, z.cmaskAlign, z.cmaskBytes, &hw->Meta);
  if (!hw->Meta.pvDriver) return FALSE;
  vHwl6FillMetadata(&hw->Meta, device, 0xCC);
  vMetadataMode(w, bLate(device) ? 0 : 1);
  hw->ulCmaskSlice = z.cmaskSlice;
  vHwl6AllocMetadataBuffer(s, device, z.fmaskAlign, z.fmaskBytes, &hw->Fmask);
  if (!hw->Fmask.pvDriver) return FALSE;
  vHwl6FillMetadata(&hw->Fmask, device, 0);
  vMetadataMode(w, 2);
  hw->ulFmaskSlice = ulFmaskSlice(z);
  return TRUE;
}

void vHwl6SetHtileWords(DeviceRecord* device, SurfRecord* s) {
  Hwl6SurfWords* w = pHwl6Words(s);
  const Hwl6Settings* t = pTail(device);
  // A missing count becomes 1 so the division is defined. q is the number of padded pixels per
  // render backend, computed in 64 bits; most choices below compare it with ulHTSS.
  const ULONG c = t && t->ulRenderBackendCount ? t->ulRenderBackendCount : 1;
  auto val = [t](ULONG Hwl6Settings::*f) { return t ? t->*f : 0; };
  const ULONGLONG q = ULONGLONG{s->ulPitchPixels} * s->ulRows / c;
  const ULONG ss = val(&Hwl6Settings::ulHTSS), ws = val(&Hwl6Settings::ulHTWS);
  ULONG h = w->ulHtileWord;
  ULONG block;
  if (val(&Hwl6Settings::ulHTDO)) {
    block = (val(&Hwl6Settings::ulHTW) & 1) | (val(&Hwl6Settings::ulHTH) & 1) << 1;
  } else {
    // Larger surfaces get larger blocks: up to a quarter of ulHTSS 4 by 4, up to half 8 by 4,
    // beyond that 8 by 8. The workaround bit forces 8 by 8, but not over an explicit ulHTDO
    // choice.
    block = q <= ss / 4 ? 0 : q <= ss / 2 ? 1 : 3;
    if (val(&Hwl6Settings::ulDbWorkArounds) & (1u << 24)) block = 3;
  }
  h = (h & ~3u) | block;
  vSetBits(&h, 5, 1, val(&Hwl6Settings::ulHTPL) & 1);
  vSetBits(&h, 2, 1, q <= ss ? 1 : 0);
  // Bit 3 is forced on by setting bit 0 and off by bit 1. Otherwise it goes on above an eighth of
  // ulHTSS, and below that it keeps the value already in the word.
  const ULONG cache = val(&Hwl6Settings::ulHtileCacheSelect);
  if (cache & 1) {
    h |= 0x8;
  } else if (cache & 2) {
    h &= ~0x8u;
  } else if (q > ss / 8) {
    h |= 0x8;
  }
  ULONG pw = 0, ph = 0;
  if (val(&Hwl6Settings::ulHTPF)) {
    pw = val(&Hwl6Settings::ulHTPFW) & 0x3F;
    ph = val(&Hwl6Settings::ulHTPFH) & 0x3F;
  } else if (q > ss) {
    pw = 16;
    ph = s->ulPitchPixels <= ws ? 4 : s->ulPitchPixels <= 2 * ws ? 2 : 0;
  }
  // Replaces the two 6-bit prefetch fields, width in bits 6 to 11 and height in bits 12 to 17,
  // whether they came from the settings or from the size rule.
  h = (h & ~0x3FFC0u) | pw << 6 | ph << 12;
  const ULONG width = s->ulWidth, height = s->ulHeight;
  BYTE* win = w->abPreloadWindow;
  if (q > 0x80000 && width && height) {
    h &= ~0x10u;
    const float r = static_cast<float>(width) / static_cast<float>(height);
    // Picks a centred window of about 524288 pixels per backend with the surface's aspect ratio.
    // For 2048 by 1024 and one backend r is 2, a is 512, and the window is 1024 by 512.
    const float a = std::sqrt(static_cast<float>(c) * 524288.0f / r);
    ULONG wp = static_cast<ULONG>(r * a), hp = static_cast<ULONG>(a);
    // The window never reaches past the surface.
    if (wp > width) wp = width;
    if (hp > height) hp = height;
    // Stored in units of 32 pixels: starts are rounded up, ends down. In the 2048 by 1024 case x
    // runs from 543 >> 5 = 16 to 3072 >> 6 = 48, and y from 8 to 24.
    win[0] = static_cast<BYTE>((((width - wp) >> 1) + 31) >> 5);
    win[2] = static_cast<BYTE>((width + wp) >> 6);
    win[1] = static_cast<BYTE>((((height - hp) >> 1) + 31) >> 5);
    win[3] = static_cast<BYTE>((height + hp) >> 6);
  } else {
    vSetBits(&h, 4, 1, val(&Hwl6Settings::ulHtileUsePreloadWin) ? 1 : 0);
    win[0] = win[1] = 0;
    // The window spans the whole surface, ending at its last 32-pixel block: width 1920 gives 1919
    // >> 5 = 59. A zero extent gives 0 instead of wrapping.
    win[2] = static_cast<BYTE>(width ? (width - 1) >> 5 : 0);
    win[3] = static_cast<BYTE>(height ? (height - 1) >> 5 : 0);
  }
  w->ulHtileWord = h;
  w->aulHtileCleared[0] = w->aulHtileCleared[1] = 0;
  // The 3D variant drops bits 5 to 17, that is the prefetch fields and the ulHTPL bit, when the
  // setting is exactly 1.
  w->ulHtileWord3d = val(&Hwl6Settings::ulHTPrefetchPreload3D) == 1 ? h & ~0x3FFE0u : h;
}

extern "C" HRESULT APIENTRY dHwl6SurfaceAllocMetadata(DeviceRecord* device, SurfRecord* s) {
  // A surface without a hardware record has nowhere to keep metadata, which is not an error.
  // Colour failures are returned; the depth step reports none.
  if (!pHwl6Hw(s)) return S_OK;
  if (s->ulCaps & DDSCAPS_3DDEVICE) {
    const HRESULT hr = dColorMetadata(device, s);
    if (hr != S_OK) return hr;
  }
  if (s->ulCaps & DDSCAPS_ZBUFFER) vDepthMetadata(device, s);
  return S_OK;
}

// ---- slot 101 ----

extern "C" HRESULT APIENTRY dHwl6SurfaceFreeMetadata(DeviceRecord* device, SurfRecord* s) {
  // May be called at any stage of a failed allocation and more than once: flags and records are
  // cleared as they are released, so a second call finds nothing.
  hwl6::SurfHwRecord* hw = pHwl6Hw(s);
  if (!hw) return S_OK;
  if (s->ulSurfFlags & HWL6_SURF_METADATA) {
    vFree(&hw->Meta, device);
    s->ulSurfFlags &= ~HWL6_SURF_METADATA;
  }
  if (s->ulSurfFlags & HWL6_SURF_FMASK) {
    vFree(&hw->Fmask, device);
    s->ulSurfFlags &= ~HWL6_SURF_FMASK;
  }
  // A failed step may leave a record allocated before its flag was set.
  if (hw->Meta.pvDriver && !(s->ulSurfFlags & HWL6_SURF_METADATA)) vFree(&hw->Meta, device);
  if (hw->Fmask.pvDriver && !(s->ulSurfFlags & HWL6_SURF_FMASK)) vFree(&hw->Fmask, device);
  return S_OK;
}

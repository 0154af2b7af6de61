// Family-8 surface slots 11 to 15, 100 and 101: creation, finish, destruction, the linear image around
// CPU access, and the colour and depth metadata.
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
#include "hwl/settings_common.h"
#include "d3d/d3d_msaa.h"
#include "hwl8/clear.h"
#include "hwl8/context_state.h"
#include "hwl8/settings.h"
#include "hwl8/surface.h"
#include "surface_internal.h"
#include "mgpu/mgpu.h"
#include "win/status.h"

using namespace hwl8;

namespace {
bool bAfr(const DeviceRecord* device) { return device->ulAfrMode == 1; }

}  // namespace

// Gives the one record that the free path clears for HWL8_SURF_METADATA. The 3D-device bit is
// tested first, so a surface that also has the Z-buffer bit gets the CMASK record. Null means the
// surface has no hardware record.
AllocRecord* pHwl8MetaAlloc(SurfRecord* s) {
  SurfHwRecord* hw = pHwl8Hw(s);
  if (!hw) return nullptr;
  return (s->ulCaps & DDSCAPS_3DDEVICE) ? &hw->Meta.Color.Cmask : &hw->Meta.Htile;
}

// ---- slot 11 ----

extern "C" HRESULT APIENTRY dHwl8SurfaceCreate(DeviceRecord* device, SurfRecord* s, PVOID placementList, PVOID request) {
  auto* list = static_cast<PlacementList*>(placementList);
  auto* desc = static_cast<SurfCreateRequest*>(request);
  if (!list || !desc) return E_INVALIDARG;
  if (!pCalc(device)) return kInternalError;
  if (s->ulCaps3 & HWL8_CAPS3_DMAP) {
    // These surfaces must not land in CPU-invisible memory. If that was the sole placement on
    // offer, creation fails here, before the surface is changed.
    vListRemoveValue(&list->ulCount, PLACEMENT_LOCAL_INVISIBLE);
    if (list->ulCount == 0) return kOutOfVideoMemory;
  }
  using Finish = HRESULT (*)(DeviceRecord*, SurfRecord*, PlacementList*, SurfCreateRequest*);
  // The last match wins, so the order of these tests matters: a depth surface that is also a
  // texture is finished by dHwl8FinishTexture. Block-compressed fourcc formats stay with the
  // colour path unless a later test claims them.
  Finish finish = dHwl8FinishColorTarget;
  const ULONG fourcc = ulFourccOf(s);
  if (fourcc && !ulBlockFormatBytes(fourcc)) finish = dHwl8FinishFourccSurface;
  if (s->ulCaps & DDSCAPS_ZBUFFER) finish = dHwl8FinishDepthTarget;
  if (s->ulCaps & DDSCAPS_TEXTURE) finish = dHwl8FinishTexture;
  const ULONG swClear = ulTail(device, &Hwl8Settings::ulSwClear);
  const ULONG swBlt = ulTail(device, &Hwl8Settings::ulSWBlt);
  // Clears or blits done in software need the CPU to reach the pixels, so the surface has to stay
  // lockable. Bit 1 of the clear setting covers 3D-device surfaces and bit 2 depth surfaces, while
  // either low bit of the blit setting covers both.
  if (((s->ulCaps & DDSCAPS_3DDEVICE) && (swClear & 1)) || ((s->ulCaps & DDSCAPS_ZBUFFER) && (swClear & 2)) ||
      (swBlt & 3)) {
    s->ulCaps2 &= ~DDSCAPS2_NOTUSERLOCKABLE;
  }
  vHwl8TranslateFormat(s, device);
  // The tile code is stored before the layout is computed. An empty placement list passes kind 0
  // instead of reading a stale first entry.
  vSurfSetFormatIndex(s, ulHwl8ChooseTileCode(device, desc, s, list->ulCount ? list->aulKind[0] : 0));
  // The first failure skips the remaining steps, so the finish function runs on a surface whose
  // layout and tile word are already set.
  HRESULT hr = dHwl8ComputeLayout(desc, device, s);
  if (hr == S_OK) hr = dHwl8ChooseSwizzle(s, device, desc, &s->ulTileWord);
  if (hr == S_OK) hr = finish(device, s, list, desc);
  return hr;
}

// ---- slot 12 ----

extern "C" HRESULT APIENTRY dHwl8SurfaceFinish(DeviceRecord* device, SurfRecord* s, LONG) {
  Hwl8SurfWords* w = pHwl8Words(s);
  // A primary surface gets its colour words rebuilt from its present tile code, pitch and rows.
  // The device's current primary counts even without the caps bit.
  if ((s->ulCaps & DDSCAPS_PRIMARYSURFACE) || s == device->pSurfCurrentPrimary) {
    const ULONG mode = TileCodeToAddrMode[ulHwl8TileCode(s)];
    w->ulColorInfo = (w->ulColorInfo & ~0xF00u) | ULONG{Hwl8ArrayModeTable[mode][0]} << 8;
    // Pitch is stored in units of 8 pixels and slice size in units of 64 pixels, both less one. A
    // pitch of 1024 with 768 rows gives 127 and 12287. The masks keep neighbouring fields of the
    // words intact.
    w->ulColorPitch = (w->ulColorPitch & ~0x7FFu) | ((s->ulPitchPixels / 8 - 1) & 0x7FF);
    w->ulColorSlice = (w->ulColorSlice & ~0x3FFFFFu) | ((s->ulPitchPixels * s->ulRows / 64 - 1) & 0x3FFFFF);
  }
  if (ulTail(device, &Hwl8Settings::ulGemelEnable) == 1 && (device->ulMgpuMode || device->ulAfrMode)) {
    vMgpuSurfaceFinish(s, device);
  }
  // Such a tiled surface cannot be handed to the CPU as it lies. The mark makes the begin and end
  // of CPU access convert it to linear and back, and direct CPU access is withdrawn to match.
  if (ulHwl8TileCode(s) != 0 && (device->Ks.bEmuActive || (ulSettingOf(device, SET_TCoreDxFlags) & 1))) {
    w->ulFormatMarks |= HWL8_MARK_LINEAR_COPY;
    s->ulSurfFlags &= ~HWL8_SURF_CPU_DIRECT;
  }
  return S_OK;
}

// ---- slot 13 ----

namespace {
constexpr ULONG kCtxCrossGpuSuperSample = 0x10;  // D3dContext::ulMsaaFlags
}  // namespace

extern "C" HRESULT APIENTRY dHwl8SurfaceDestroy(DeviceRecord* device, SurfRecord* s) {
  // Pending commands go out before the primary surface is torn down.
  if (bAfr(device) && (s->ulCaps & DDSCAPS_PRIMARYSURFACE)) vCmdBufKick(device);
  if (!bHwl8Msaa(s)) return S_OK;
  s->ulSurfFlags2 &= ~0x10u;
  // The attached surface is the companion record's single-sample surface, not the record itself.
  if (const auto* companion = static_cast<const MsaaCompanion*>(s->pMsaaCompanion))
    if (SurfRecord* attached = companion->pSingle) attached->ulSurfFlags2 &= ~0x10u;
  // The owning context's combining surface was made for this multisample surface.
  if (auto* owner = static_cast<D3dContext*>(s->pOwnerContext)) {
    HwlContextState* st = pHwl8State(owner);
    // The pointer and the flag are cleared together with the destruction, so that the context does
    // not go on using a surface that is gone.
    if (st && st->pSuperSampleSurf) {
      vSurfDestroyInternal(st->pSuperSampleSurf, device);
      st->pSuperSampleSurf = nullptr;
      owner->ulMsaaFlags &= ~kCtxCrossGpuSuperSample;
    }
  }
  dHwl8SurfaceFreeMetadata(device, s);
  return S_OK;
}

// ---- slots 14 and 15 ----

void vHwl8FlushHostReads(DeviceRecord* device) {
  // The emulation family takes the write through vHwWriteReg. Elsewhere it goes to the mapped
  // window, and it is skipped if the window is absent or has no word 3020.
  if (device->Ks.Info.ulFeatures & KS_FEATURE_EMU_FAMILY) {
    vHwWriteReg(3020, 1, device);
  } else if (device->Regs.pulWindow && device->Regs.ulWindowWords > 3020) {
    device->Regs.pulWindow[3020] = 1;
  }
}

namespace {
void vFlushHostReads(DeviceRecord* device) { vHwl8FlushHostReads(device); }

// A temporary surface like `s`, linear or with the given tiling permissions.
SurfRecord* pTempLike(DeviceRecord* device, SurfRecord* s, LONG caps, ULONG tiling) {
  InternalSurfDesc d{};
  d.ulWidth = s->ulWidth;
  d.ulHeight = s->ulHeight;
  d.ulDepth = s->ulSlices;
  d.PixelFormat = s->PixelFormat;
  d.lCaps = caps;
  d.ulCaps2 = s->ulCaps2;
  d.aulCaps3And4[0] = s->ulCaps3;
  d.aulCaps3And4[1] = s->ulCaps4;
  d.ulTilingFlags = tiling;
  // The first element is the count and the kinds follow it in order of preference. The two removal
  // calls shrink this list in place, so the count is read back from it afterwards.
  ULONG list[9] = {4, PLACEMENT_LOCAL_INVISIBLE, PLACEMENT_LOCAL, PLACEMENT_NONLOCAL, PLACEMENT_CACHED};
  // The blit library's CPU copies cannot reach memory the CPU cannot map.
  if (ulTail(device, &Hwl8Settings::ulSWBlt) & 0x10) vListRemoveValue(list, PLACEMENT_LOCAL_INVISIBLE);
  vHwlDropNonLocal(list, device);
  d.ulKindCount = list[0];
  for (ULONG i = 0; i < list[0]; ++i) d.alKind[i] = static_cast<LONG>(list[1 + i]);
  return pSurfCreateInternal(device, &d);
}
}  // namespace

// Leaves the surface's bytes linear while its address mode still says tiled; dHwl8RetileAfterCpu
// relies on that state. The image goes through a linear temporary because source and destination
// of a tiling change cannot share the same memory.
HRESULT dHwl8LinearizeForCpu(DeviceRecord* device, SurfRecord* s) {
  // The CPU cannot map this memory, so there is nothing to convert for it.
  if (s->ulKind == PLACEMENT_LOCAL_INVISIBLE) return S_OK;
  SurfRecord* temp = pTempLike(device, s, DDSCAPS_OFFSCREENPLAIN, 0);
  if (!temp) return kInternalError;
  // Codes 0 and 16 are the ones accepted as linear. A temporary with another code would be of no
  // use for the conversion, so it is given back and the call fails.
  if (ulHwl8TileCode(temp) != 0 && ulHwl8TileCode(temp) != 16) {
    vSurfDestroyInternal(temp, device);
    return kInternalError;
  }
  HRESULT hr = dHwl8CopySurfaceWhole(device, temp, s, 0);
  if (hr == S_OK) {
    // The surface is described as linear just for the copy back, which makes the blit write linear
    // bytes into it. The call returns the former mode, which is restored right after.
    const ULONG mode = ulHwl8SetLinearMode(s, device);
    hr = dHwl8CopySurfaceWhole(device, s, temp, 1);
    pHwl8Words(s)->ulAddrMode = mode;
    if (hr != S_OK) {
      // Put the tiled image back before the temporary surface goes: nothing is lost.
      dHwl8CopySurfaceWhole(device, s, temp, 1);
    }
  }
  vSurfDestroyInternal(temp, device);
  return hr;
}

// The reverse trip, from linear bytes through a tiled temporary. The surface must be described as
// linear while it is the source and as tiled again while it is the destination.
HRESULT dHwl8RetileAfterCpu(DeviceRecord* device, SurfRecord* s) {
  SurfRecord* temp = pTempLike(device, s, static_cast<LONG>(s->ulCaps & (DDSCAPS_ZBUFFER | DDSCAPS_TEXTURE)),
                               HWL8_TILING_CAPS);
  if (!temp) return kInternalError;
  const ULONG mode = ulHwl8SetLinearMode(s, device);
  HRESULT hr = dHwl8CopySurfaceWhole(device, temp, s, 0);
  // Restored before the result is looked at, so a failed first copy does not leave the surface
  // described as linear.
  pHwl8Words(s)->ulAddrMode = mode;
  if (hr == S_OK) hr = dHwl8CopySurfaceWhole(device, s, temp, 1);
  vSurfDestroyInternal(temp, device);
  return hr;
}

extern "C" HRESULT APIENTRY dHwl8SurfaceBeginCpuAccess(DeviceRecord* device, SurfRecord* s) {
  // The CPU sees the raw pixels and knows nothing of the metadata, so the surface is expanded
  // first. A failure here stops the access before the workaround is switched on.
  HRESULT hr = dHwl8ExpandMetadata(device, s);
  if (hr != S_OK) return hr;
  vHwl8ApplyMiscWorkaround(s, device, 1);
  // The kick follows the expansion and the workaround so that commands they recorded are sent
  // before the CPU looks at the memory.
  vCmdBufKick(device);
  if (pHwl8Words(s)->ulFormatMarks & HWL8_MARK_LINEAR_COPY) hr = dHwl8LinearizeForCpu(device, s);
  // Comes last so that it also covers the bytes written by the linearizing copies; it runs even if
  // those failed.
  vFlushHostReads(device);
  return hr;
}

extern "C" HRESULT APIENTRY dHwl8SurfaceEndCpuAccess(DeviceRecord* device, SurfRecord* s) {
  // CPU writes have to reach memory before the retiling copy reads the surface, so this flush
  // comes first.
  vHwl8FlushHostWrites(device);
  vHwl8ApplyMiscWorkaround(s, device, 0);
  if (pHwl8Words(s)->ulFormatMarks & HWL8_MARK_LINEAR_COPY) return dHwl8RetileAfterCpu(device, s);
  return S_OK;
}

namespace {
// Translates the blit library's status codes. Status 1, which the copy loop also sets when there
// is no blit context, falls to the default and becomes kInternalError.
HRESULT dCopyStatus(ULONG status) {
  switch (status) {
    case 0: return S_OK;
    case 2: case 5: return kOutOfVideoMemory;
    case 3: return MakeDdHresult(0x86C);
    case 4: return MakeDdHresult(0x86A);
    case 6: return MakeDdHresult(0x867);
    default: return kInternalError;
  }
}
BltRect RectOf(const SurfRecord* s, bool blocks, bool roundDown) {
  // For block-compressed formats the rectangle is counted in blocks, not pixels.
  LONG w = static_cast<LONG>(s->ulWidth), h = static_cast<LONG>(s->ulHeight);
  if (blocks) {
    // Rounding up adds three before the division; rounding down adds nothing.
    const ULONG shift = roundDown ? 0 : 3;
    w = lHwl8BlockCount(w, shift), h = lHwl8BlockCount(h, shift);
  }
  return BltRect{0, 0, w, h};
}
}  // namespace

HRESULT dHwl8CopySurfaceWhole(DeviceRecord* device, SurfRecord* dst, SurfRecord* src, ULONG submit) {
  Hwl8Private* priv = pHwl8Private(device);
  // The descriptor points at the two rectangles in this same request, so the block must live until
  // the last library call has returned.
  auto* request = static_cast<BltCopyRequest*>(pHwAlloc(device, sizeof(BltCopyRequest)));
  if (!request) return kInternalError;
  const bool blocks = ulBlockFormatBytes(src->ulFormatCode) != 0;
  const ULONG chip = ulChipCode(device), rev = ulChipRevision(device);
  ULONG lw = 0, lh = 0;
  vHwl8LayoutSize(src, device, &lw, &lh);
  // Rounding down is confined to block formats on three chip codes at two revisions, and then to
  // surfaces whose layout size equals their nominal size. With padding in the layout, partial
  // blocks are counted in full.
  const bool roundDown = blocks && (chip == 90 || chip == 91 || chip == 95) && (rev == 1 || rev == 20) &&
                         lw == src->ulWidth && lh == src->ulHeight;
  request->SrcRect = RectOf(src, blocks, roundDown);
  request->DstRect = RectOf(dst, blocks, roundDown);
  const bool cpu = (ulTail(device, &Hwl8Settings::ulSWBlt) & 0x10) != 0;
  // The CPU copy is not ordered by the command stream, so pending GPU work on both surfaces must
  // finish first.
  if (cpu) {
    // With the wait flag the fences are waited for: 1 once each surface is idle.
    ulSurfWaitIdle(src, TRUE, device);
    ulSurfWaitIdle(dst, TRUE, device);
  }
  ULONG status = 0;
  // The destination sets the number of slices, and a count of 0 means a single one. The first
  // failing slice ends the loop and its status is returned.
  const ULONG slices = dst->ulSlices ? dst->ulSlices : 1;
  for (ULONG i = 0; i < slices && status == 0; ++i) {
    BltCopyDesc& c = request->Desc;
    // The descriptor is reused for the next slice, so flags and address changes of the previous
    // one must be wiped.
    std::memset(&c, 0, sizeof(c));
    vHwl8FillBltSurfaceDesc(&c.Src, device, src, i * src->ulSliceWord, 0);
    vHwl8FillBltSurfaceDesc(&c.Dst, device, dst, i * dst->ulSliceWord, 0);
    if (c.Src.TileMode == 0 || c.Dst.TileMode == 0) {
      c.Flags |= 0x200;
      c.Src.GpuAddress.Set(c.Src.GpuAddress.Value() + ULONGLONG{i} * src->ulSliceWord);
    }
    if (cpu) {
      // The library's CPU path finds the bytes from the allocation's lock and the GPU address.
      c.Flags |= BLT_COPY_CPU;
      if (src->ulCaps & DDSCAPS_PRIMARYSURFACE) c.Src.TileMode = 1;
      if (dst->ulCaps & DDSCAPS_PRIMARYSURFACE) c.Dst.TileMode = 1;
    }
    c.RectCount = 1;
    c.SrcRects = &request->SrcRect;
    c.DstRects = &request->DstRect;
    c.WriteMask = 15;
    status = priv && priv->hBltContext ? dBltLibCopy(static_cast<BltLibHandle>(priv->hBltContext), &c) : 1;
  }
  // This part also runs after a failed slice, because earlier slices may already be in the command
  // buffer. The CPU path skips it, having recorded no copy there.
  if (!cpu) {
    vSurfTrackUse(dst, device->CmdBufs.pCmdBufCur);
    vHwl8RequestFullEmit(device);
    if (submit) vCmdBufSubmitIfWork(device);
  }
  vHwFree(request, device);
  return dCopyStatus(status);
}

// ---- slots 100 and 101 ----

extern "C" HRESULT APIENTRY dHwl8SurfaceAllocMetadata(DeviceRecord* device, SurfRecord* s) {
  // A surface without a hardware record has nowhere to keep metadata; that counts as success.
  if (!pHwl8Hw(s)) return S_OK;
  if (s->ulCaps & DDSCAPS_3DDEVICE) {
    HRESULT hr = dHwl8AllocColorMetadata(s, device);
    if (hr != S_OK) return hr;
  }
  if (s->ulCaps & DDSCAPS_ZBUFFER) return dHwl8AllocDepthMetadata(s, device);
  return S_OK;
}

extern "C" HRESULT APIENTRY dHwl8SurfaceFreeMetadata(DeviceRecord* device, SurfRecord* s) {
  SurfHwRecord* hw = pHwl8Hw(s);
  if (!hw) return S_OK;
  // The flags decide what is freed and are cleared with it, so a second call does nothing. Callers
  // use this both at destruction and to back out of a half-finished allocation.
  if (s->ulSurfFlags & HWL8_SURF_METADATA) {
    AllocRecord* meta = pHwl8MetaAlloc(s);
    if (meta->pvDriver) bAllocFree(meta, device, nullptr);
    std::memset(meta, 0, sizeof(*meta));
    s->ulSurfFlags &= ~HWL8_SURF_METADATA;
  }
  if (s->ulSurfFlags & HWL8_SURF_FMASK) {
    if (hw->Fmask.pvDriver) bAllocFree(&hw->Fmask, device, nullptr);
    std::memset(&hw->Fmask, 0, sizeof(hw->Fmask));
    s->ulSurfFlags &= ~HWL8_SURF_FMASK;
  }
  return S_OK;
}

HRESULT dHwl8AllocMetadataBuffer(SurfRecord* s, DeviceRecord* device, ULONG alignment, ULONG size, AllocRecord* out) {
  AllocRequest r{};
  r.ulAlignment = alignment;
  r.ulSize = size;
  r.ulFlags = 1;
  if (s->ulCaps & DDSCAPS_3DDEVICE) r.ulFlags |= 8;
  if (s->ulCaps & DDSCAPS_ZBUFFER) r.ulFlags |= 0x10;
  if (bHwl8Msaa(s)) r.ulFlags |= 4;
  const ULONG kind = ulHwlPlacementNibble(ulTail(device, &Hwl8Settings::ulResourceHeapSelect), 8);
  ULONG* list = &r.ulKindCount;
  // A non-zero kind from the heap setting replaces the whole preference list. Bit 4 of the clear
  // setting makes dHwl8FillMetadata use the CPU, so CPU-invisible memory is left out in that case.
  if (kind) {
    list[0] = 1, list[1] = kind;
  } else if (ulTail(device, &Hwl8Settings::ulSwClear) & 4) {
    list[0] = 2, list[1] = PLACEMENT_LOCAL, list[2] = PLACEMENT_NONLOCAL;
  } else {
    list[0] = 3, list[1] = PLACEMENT_LOCAL_INVISIBLE, list[2] = PLACEMENT_LOCAL, list[3] = PLACEMENT_NONLOCAL;
  }
  vHwlDropNonLocal(list, device);
  // The record is zeroed so that a null pvDriver afterwards reliably means the allocation failed.
  // An allocation still held in it would be lost, so callers must free it first.
  std::memset(out, 0, sizeof(*out));
  vAllocCreate(out, device, &r);
  return out->pvDriver ? S_OK : kOutOfVideoMemory;
}

HRESULT dHwl8FillMetadata(DeviceRecord* device, AllocRecord* alloc, ULONG value) {
  Hwl8Private* priv = pHwl8Private(device);
  auto* request = static_cast<BltFillRequest*>(pHwAlloc(device, sizeof(BltFillRequest)));
  if (!request) return kInternalError;
  // The buffer is filled as an image of 32-bit elements, so its size in bytes is divided by 4.
  const ULONG n = alloc->ulSize / 4;
  ULONG w = n, h = 1, mode = 0;
  const ULONG pa = priv ? priv->ulTiledPitchAlign : 0, ha = priv ? priv->ulTiledHeightAlign : 0;
  const ULONG ba = priv ? priv->ulTiledBaseAlign : 0;
  // Alignments of 0 or 1 cannot split the buffer: it stays one row.
  if (pa > 1 && ha > 1 && ba && alloc->ulAlignment % ba == 0 && n % (pa * ha) == 0 && n <= 0x10000000) {
    mode = 2;
    // Folds the row until it is at most 16384 wide, keeping width times height equal to the
    // element count. With pitch alignment 64 and height alignment 8, 1048576 elements become
    // 131072 by 8, then 16384 by 64, which passes as tiled. A count of 8192 stays at height 1 and
    // falls back to one linear row.
    while (w > 16384) {
      if (w % ha) {
        w = n, h = 1, mode = 0;
        break;
      }
      w /= ha;
      h *= ha;
    }
    // A tiled shape of fewer rows than a tile would reach past the buffer: such a buffer stays one row.
    if (mode == 2 && (h % ha || w % pa)) w = n, h = 1, mode = 0;
  }
  request->Rect = {0, 0, static_cast<LONG>(w), static_cast<LONG>(h)};
  BltFillDesc& f = request->Desc;
  f.Flags = BLT_FILL_COLOR;
  f.RectCount = 1;
  f.Rects = &request->Rect;
  BltSurfaceDesc& d = f.Color;
  d.Format = 35;
  d.TileMode = mode;
  d.Width = d.Pitch = w;
  d.Height = d.PaddedHeight = h;
  d.Depth = 1;
  d.SampleCount = 1;
  d.Allocation = alloc;
  d.GpuAddress.Set(alloc->ullGpuAddr);
  f.WriteMask = 15;
  // Just the low byte of the value counts; it is repeated through the word, so 0xCC becomes
  // 0xCCCCCCCC.
  const ULONG byte = value & 0xFF;
  const ULONG fill = byte | byte << 8 | byte << 16 | byte << 24;
  for (ULONG k = 0; k < 4; ++k) f.FillColor[k] = fill;
  const bool cpu = (ulTail(device, &Hwl8Settings::ulSwClear) & 4) != 0;
  // The library's CPU path finds the bytes from the allocation's lock and the GPU address.
  if (cpu) f.Flags |= BLT_FILL_CPU;
  // The fill runs under its own GPU mask; the pop after the library call must stay paired with
  // this push, whatever the status.
  if (bAfr(device)) vMgpuPushMask(device, ulMgpuMask(device, 1));
  const ULONG status = priv && priv->hBltContext ? dBltLibFill(static_cast<BltLibHandle>(priv->hBltContext), &f) : 1;
  if (bAfr(device)) vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  if (!cpu) vHwl8RequestFullEmit(device);
  vHwFree(request, device);
  return dHwStatusToHresult(status);
}

HRESULT dHwl8ComputeHtileLayout(DeviceRecord* device, SurfRecord* s) {
  SurfAddrCalc* calc = pCalc(device);
  Hwl8Private* priv = pHwl8Private(device);
  if (!calc || !priv || !priv->ulRenderBackendCount) return kInternalError;
  // Pixels per render backend, the measure compared with the size setting here and in
  // vHwl8SetHtileWords. The product is taken in 64 bits so that large surfaces do not wrap.
  const ULONGLONG q = ULONGLONG{s->ulPitchPixels} * s->ulRows / priv->ulRenderBackendCount;
  SurfAddrHtileIn in{};
  SurfAddrHtileOut out{};
  in.pitch = s->ulPitchPixels;
  in.height = s->ulRows;
  in.numSlices = s->ulSlices ? s->ulSlices : 1;
  in.isLinear = ulTail(device, &Hwl8Settings::ulHtileSizeScale) >= q ? 1 : 0;
  in.blockWidth = in.blockHeight = 8;
  in.pTileInfo = &pHwl8Words(s)->TileInfo;
  // The size is kept in 32 bits, so a larger result is refused instead of truncated.
  if (calc->HtileInfo(&in, &out) != SURFADDR_OK || (out.htileBytes >> 32)) return kInternalError;
  pHwl8Hw(s)->ulMetaSize = static_cast<ULONG>(out.htileBytes);
  pHwl8Hw(s)->ulMetaAlign = out.baseAlign;
  return S_OK;
}

void vHwl8SetHtileWords(DeviceRecord* device, SurfRecord* s) {
  Hwl8SurfWords* w = pHwl8Words(s);
  Hwl8Private* priv = pHwl8Private(device);
  const ULONG c = priv && priv->ulRenderBackendCount ? priv->ulRenderBackendCount : 1;
  const ULONG width = s->ulWidth, height = s->ulHeight;
  const ULONGLONG q = ULONGLONG{s->ulPitchPixels} * s->ulRows / c;
  const ULONG sizeScale = ulTail(device, &Hwl8Settings::ulHtileSizeScale);
  const ULONG widthScale = ulTail(device, &Hwl8Settings::ulHtileWidthScale);
  w->ulDepthInfo |= 1u << 29;
  w->aulHtileCleared[0] = w->aulHtileCleared[1] = 0;
  if (bVariant(device)) w->ulDepthExtra = (w->ulDepthExtra & ~0xFu) | 1;
  ULONG hs = w->ulHtileSurface | 3;
  hs = (hs & ~0x20u) | (ulTail(device, &Hwl8Settings::ulHtilePreload) & 1) << 5;
  // Repeats the linear test of dHwl8ComputeHtileLayout. The two must agree, or the hardware would
  // read the buffer in a different layout from the one it was sized for.
  hs = (hs & ~0x4u) | (sizeScale >= q ? 0x4u : 0);
  const ULONG cache = ulTail(device, &Hwl8Settings::ulHtileCacheSelect);
  // Bit 1 of the setting forces the cache bit on and bit 2 forces it off. With neither, a surface
  // above an eighth of the size scale turns it on, and a smaller one leaves it as it was.
  if (cache & 1) {
    hs |= 0x8;
  } else if (cache & 2) {
    hs &= ~0x8u;
  } else if (sizeScale / 8 < q) {
    hs |= 0x8;
  }
  ULONG pw = 0, ph = 0;
  if (ulTail(device, &Hwl8Settings::ulHtilePrefetchOverride)) {
    pw = ulTail(device, &Hwl8Settings::ulHtilePrefetchWidth) & 0x3F;
    ph = ulTail(device, &Hwl8Settings::ulHtilePrefetchHeight) & 0x3F;
  } else if (q > sizeScale) {
    pw = 16;
    ph = s->ulPitchPixels <= widthScale ? 4 : s->ulPitchPixels <= 2 * widthScale ? 2 : 0;
  }
  hs = (hs & ~0x3FFC0u) | pw << 6 | ph << 12;
  BYTE* win = w->abPreloadWindow;
  // Up to 524288 pixels per backend the window spans the whole surface, in units of 32 pixels. A
  // 1920 by 1088 surface on 4 backends has 522240, so its last column is 59 and its last row 33.
  if (q <= 0x80000) {
    hs = (hs & ~0x10u) | (ulTail(device, &Hwl8Settings::ulHtileUsePreloadWin) ? 0x10u : 0);
    win[0] = win[1] = 0;
    win[2] = static_cast<BYTE>((width - 1) >> 5);
    win[3] = static_cast<BYTE>((height - 1) >> 5);
  } else {
    hs &= ~0x10u;
    // A larger surface gets a centred window of about 524288 pixels per backend with the surface's
    // own proportions. For 4096 by 2048 on 4 backends the ratio is 2 and the window 2048 by 1024,
    // giving columns 32 to 96 and rows 16 to 48.
    const float r = static_cast<float>(width) / static_cast<float>(height);
    const float a = std::sqrt(static_cast<float>(c) * 524288.0f / r);
    const ULONG wp = static_cast<ULONG>(a * r), hp = static_cast<ULONG>(a);
    win[0] = static_cast<BYTE>((((width - wp) >> 1) + 31) >> 5);
    win[2] = static_cast<BYTE>((width + wp) >> 6);
    win[1] = static_cast<BYTE>((((height - hp) >> 1) + 31) >> 5);
    win[3] = static_cast<BYTE>((height + hp) >> 6);
  }
  w->ulHtileSurface = hs;
}

HRESULT dHwl8AllocDepthMetadata(SurfRecord* s, DeviceRecord* device) {
  if (ulTail(device, &Hwl8Settings::ulSwClear) & 2) return S_OK;
  if (!ulSettingOf(device, SET_ZMaskEnable) && !ulTail(device, &Hwl8Settings::ulSMaskEnabled)) return S_OK;
  // Without a render-backend count the size test has no divisor: the surface goes without HTILE.
  Hwl8Private* priv = pHwl8Private(device);
  if (!priv || !priv->ulRenderBackendCount) return S_OK;
  HRESULT hr = dHwl8ComputeHtileLayout(device, s);
  if (hr != S_OK) return hr;
  SurfHwRecord* hw = pHwl8Hw(s);
  // HTILE is optional: if there is no memory for it, the surface is still created and goes
  // without.
  if (dHwl8AllocMetadataBuffer(s, device, hw->ulMetaAlign, hw->ulMetaSize, &hw->Meta.Htile) != S_OK) return S_OK;
  s->ulSurfFlags |= HWL8_SURF_METADATA;
  // The words are set before the clear, so that the clear already works on a surface with HTILE
  // described.
  vHwl8SetHtileWords(device, s);
  if (bAfr(device)) vMgpuResetMask(device, 1);
  const RECTL rect = {0, 0, static_cast<LONG>(s->ulWidth), static_cast<LONG>(s->ulHeight)};
  hr = dHwStatusToHresult(dHwl8ClearDepthStencil(&rect, device, s, 2, 0.0f, 0));
  vHwl8RequestFullEmit(device);
  vSurfTrackUse(s, device->CmdBufs.pCmdBufCur);
  if (bAfr(device)) vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  // A failed clear leaves the buffer without valid contents, so it is given up, while surface
  // creation still succeeds.
  if (hr != S_OK) dHwl8SurfaceFreeMetadata(device, s);
  return S_OK;
}

HRESULT dHwl8ComputeColorMetadataLayout(SurfRecord* s, DeviceRecord* device) {
  SurfAddrCalc* calc = pCalc(device);
  if (!calc) return kInternalError;
  SurfHwRecord* hw = pHwl8Hw(s);
  Hwl8SurfWords* w = pHwl8Words(s);
  // The FMASK sizes are reset first, because a single-sample surface returns before they are
  // computed.
  hw->ulFmaskSize = hw->ulFmaskAlign = hw->ulFmaskPitch = hw->ulFmaskHeight = 0;
  hw->FmaskTileInfo = w->TileInfo;
  SurfAddrCmaskIn in{};
  SurfAddrCmaskOut out{};
  in.pitch = s->ulPitchPixels;
  in.height = s->ulRows;
  in.numSlices = s->ulSlices ? s->ulSlices : 1;
  in.pTileInfo = &w->TileInfo;
  if (calc->CmaskInfo(&in, &out) != SURFADDR_OK || (out.cmaskBytes >> 32)) return kInternalError;
  hw->ulMetaSize = static_cast<ULONG>(out.cmaskBytes);
  hw->ulMetaAlign = out.baseAlign;
  hw->Meta.Color.ulCmaskSliceValue = out.blockMax;
  if (!bHwl8Msaa(s)) return S_OK;
  SurfAddrFmaskIn fin{};
  SurfAddrFmaskOut fout{};
  fin.tileMode = w->ulAddrMode;
  fin.pitch = s->ulPitchPixels;
  fin.height = s->ulRows;
  fin.numSlices = in.numSlices;
  if (bVariant(device)) {
    // The exponents become counts by shifting: 3 and 2 mean 8 samples with 4 fragments. Other
    // chips pass the plain sample count.
    ULONG sampleExp = 0, fragmentExp = 0;
    vHwl8MsaaExponents(device, s, &sampleExp, &fragmentExp);
    fin.numSamples = 1u << sampleExp;
    fin.numFrags = 1u << fragmentExp;
  } else {
    fin.numSamples = s->ulSampleCount;
  }
  fin.pTileInfo = &w->TileInfo;
  // The calculator may write a tiling of its own for the FMASK here; it starts as a copy of the
  // surface's and is packed into the tile word at the end.
  fout.pTileInfo = &hw->FmaskTileInfo;
  if (calc->FmaskInfo(&fin, &fout) != SURFADDR_OK || (fout.fmaskBytes >> 32)) return kInternalError;
  hw->ulFmaskSize = static_cast<ULONG>(fout.fmaskBytes);
  hw->ulFmaskAlign = fout.baseAlign;
  hw->ulFmaskPitch = fout.pitch;
  hw->ulFmaskHeight = fout.height;
  return dHwl8PackTileParams(&hw->FmaskTileInfo, &hw->ulFmaskTileWord, device);
}

HRESULT dHwl8AllocFmask(SurfRecord* s, DeviceRecord* device, ULONG fmaskSize) {
  SurfHwRecord* hw = pHwl8Hw(s);
  Hwl8SurfWords* w = pHwl8Words(s);
  HRESULT hr = S_OK;
  if (bHwl8Msaa(s)) {
    if (dHwl8AllocMetadataBuffer(s, device, hw->ulFmaskAlign, fmaskSize, &hw->Fmask) == S_OK) {
      s->ulSurfFlags |= HWL8_SURF_FMASK;
      w->ulFmaskSlice = (w->ulFmaskSlice & ~0x3FFFFFu) | ((hw->ulFmaskPitch * hw->ulFmaskHeight / 64 - 1) & 0x3FFFFF);
      w->ulColorAttrib = (w->ulColorAttrib & ~0xC00000u) | ((hw->ulFmaskTileWord >> 6) & 3) << 22;
      vSurfTrackUse(s, device->CmdBufs.pCmdBufCur);
      return S_OK;
    }
    // Frees the CMASK as well, since a multisample surface is not kept with one of the two
    // missing.
    dHwl8SurfaceFreeMetadata(device, s);
    hr = kOutOfVideoMemory;
  }
  // Without an FMASK its fields mirror the colour surface: the slice size is copied, and bits 16
  // and 17 of the attribute word are repeated in bits 22 and 23.
  w->ulFmaskSlice = (w->ulFmaskSlice & ~0x3FFFFFu) | (w->ulColorSlice & 0x3FFFFF);
  w->ulColorAttrib = (w->ulColorAttrib & ~0xC00000u) | ((w->ulColorAttrib >> 16) & 3) << 22;
  return hr;
}

HRESULT dHwl8AllocColorMetadata(SurfRecord* s, DeviceRecord* device) {
  ULONG fast = ulSettingOf(device, SET_FastColorClear);
  const ULONG code = ulHwl8TileCode(s);
  if ((ulTail(device, &Hwl8Settings::ulSwClear) & 1) || code == 0 || code == 16 ||
      (!ulSettingOf(device, SET_CMaskEnable) && !fast)) {
    return S_OK;
  }
  ULONG words[2];
  // The packed words are not used; the call serves as a test. A clear colour that cannot be packed
  // for this format rules out fast clears.
  if (!bHwl8PackClearColor(s, 0, words)) fast = 0;
  HRESULT hr = dHwl8ComputeColorMetadataLayout(s, device);
  if (hr != S_OK) return hr;
  SurfHwRecord* hw = pHwl8Hw(s);
  Hwl8SurfWords* w = pHwl8Words(s);
  const bool msaa = bHwl8Msaa(s);
  if (dHwl8AllocMetadataBuffer(s, device, hw->ulMetaAlign, hw->ulMetaSize, &hw->Meta.Color.Cmask) == S_OK) {
    s->ulSurfFlags |= HWL8_SURF_METADATA;
    // The first fill depends on how the surface will be used: 0 with fast clears, even for
    // multisample surfaces, otherwise 0xCC for multisample and 0xFF for single-sample.
    hr = dHwl8FillMetadata(device, &hw->Meta.Color.Cmask, fast ? 0 : msaa ? 0xCC : 0xFF);
    vSurfTrackUse(s, device->CmdBufs.pCmdBufCur);
    // For a single-sample surface this allocates nothing and just sets the mirrored fields.
    if (hr == S_OK) hr = dHwl8AllocFmask(s, device, hw->ulFmaskSize);
    if (hr == S_OK && bVariant(device) && hw->Fmask.pvDriver) hr = dHwl8FillMetadata(device, &hw->Fmask, 0);
    if (hr == S_OK) {
      // Bit 17 turns on fast clears and bit 18 marks multisample compression. Both colour words
      // get the same bits, and this happens after all buffers are ready.
      const ULONG bits = (fast & 1) << 17 | (msaa ? 1u : 0u) << 18;
      w->ulColorInfo = (w->ulColorInfo & ~0x60000u) | bits;
      w->ulColorInfo2 = (w->ulColorInfo2 & ~0x60000u) | bits;
      w->ulCmaskSlice = (w->ulCmaskSlice & ~0x3FFFu) | (hw->Meta.Color.ulCmaskSliceValue & 0x3FFF);
    } else {
      dHwl8SurfaceFreeMetadata(device, s);
    }
  }
  // The flag tells whether the metadata survived the steps above. If not, a single-sample surface
  // can do without it, but a multisample surface cannot and its creation fails.
  if (s->ulSurfFlags & HWL8_SURF_METADATA) return hr;
  return msaa ? kOutOfVideoMemory : S_OK;
}

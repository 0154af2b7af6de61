// Primary surfaces and display tiling: where the desktop lies, the record that describes it, retiling
// the displayed primary and the size of surfaces on a rotated display.
#include <cstring>

#include "core/alloc.h"
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "core/surf_create.h"
#include "eng/eng.h"
#include "win/status.h"

namespace {

constexpr ULONG kSubPrimaryDesc = 0x400151;
constexpr ULONG kSubPrimaryDescOld = 0x400121;
constexpr ULONG kHeapReplyBytes = 256;
constexpr ULONG kFormatMask = SURF_FORMAT_INDEX_MASK << SURF_FORMAT_INDEX_SHIFT;
constexpr ULONG POOL_TAG_DZYN = MakeFourcc('D', 'Z', 'Y', 'N');

// Columns of the surface format table that map an outside party's tiling code to a format index.
constexpr ULONG kColumnHeapCode = 5;
constexpr ULONG kColumnMemMgrCode = 7;
constexpr ULONG kColumnDisplayCode = 9;
// The column must belong to the party that issued the code: code 4 reads 6 in the heap column but
// 19 in the display column. A code past the end of the table comes back as index 0.
ULONG ulIndexOfCode(ULONG code, ULONG column) { return ulSurfFormatColumn(code, column) & SURF_FORMAT_INDEX_MASK; }

// The command manager's heap reply; usable only when it still states its full size.
bool bHeapQuery(DeviceRecord* device, ULONG kind, ULONG (&reply)[kHeapReplyBytes / 4]) {
  // Word 0 of both buffers states its size in bytes. The request is 16 words, hence 64, and the
  // reply must have its size written after the clearing, or the manager would see a size of 0.
  ULONG request[16] = {64, device->Ks.hKmmContext, kind};
  std::memset(reply, 0, sizeof(reply));
  reply[0] = kHeapReplyBytes;
  return ulKmmQueryHeap(device, request, reply) == ORRIN_OK && reply[0] == kHeapReplyBytes;
}
// In the tiled layout mode the address spans two words, high half in word 33. Otherwise it is the
// single 32-bit word 16.
ULONGLONG ullHeapGpuAddress(const DeviceRecord* device, const ULONG* reply) {
  return device->ulTiledLayoutMode ? (ULONGLONG{reply[33]} << 32 | reply[32]) : reply[16];
}
ULONGLONG ullHeapSecondGpuAddress(const ULONG* reply) { return ULONGLONG{reply[37]} << 32 | reply[36]; }

void vSetGpu(ULONG (&words)[2], ULONGLONG v) {
  words[0] = static_cast<ULONG>(v);
  words[1] = static_cast<ULONG>(v >> 32);
}

// The display driver's description of its primary, from either sub-function.
struct DisplayPrimaryDesc {
  ULONG ulFlags;  // 0x8 valid, 0x20 index from the tiling code, 0x10 index from the selector
  ULONGLONG ullGpuAddr;
  ULONG ulDriverAddr;
  ULONG hMem;
  ULONG ulPitch;
  ULONG ulSelector;
  ULONG ulTilingCode;
  ULONG ulTileParams;
};
constexpr ULONG DESC_VALID = 0x8;
constexpr ULONG DESC_INDEX_FROM_SELECTOR = 0x10;
constexpr ULONG DESC_INDEX_FROM_CODE = 0x20;

// On failure the status is returned and *out keeps what the caller put there, so callers pass a
// description that is already zeroed.
LONG lQueryDisplayPrimaryDesc(DeviceRecord* device, bool newForm, DisplayPrimaryDesc* out) {
  ULONG reply[24] = {};
  const ULONG bytes = newForm ? 64 : 96;
  // The reply buffer also carries input: no separate input is passed, and word 1 holds this value
  // until the answer replaces it with the low part of the GPU address.
  reply[1] = newForm ? 143 : 7;
  const LONG status = lEscSend(device, newForm ? kSubPrimaryDesc : kSubPrimaryDescOld, nullptr, 0, reply, bytes);
  if (status != 0) return status;
  *out = DisplayPrimaryDesc{};
  out->ulFlags = reply[0] & 0xFF;
  if (newForm) {
    out->ullGpuAddr = ULONGLONG{reply[2]} << 32 | reply[1];
    out->ulDriverAddr = reply[3], out->hMem = reply[5], out->ulPitch = reply[7];
    out->ulSelector = reply[8], out->ulTilingCode = reply[9], out->ulTileParams = reply[11] & 0xFFFF;
  } else {
    // The old form has a 32-bit address and no tile parameters, so ulTileParams keeps the 0 it was
    // given by the reset above.
    out->ullGpuAddr = reply[1];
    out->ulDriverAddr = reply[2], out->hMem = reply[3], out->ulPitch = reply[4];
    out->ulSelector = reply[5], out->ulTilingCode = reply[6];
  }
  return 0;
}

// The forced index a valid description asks for; FALSE when it names none.
bool bForcedIndexOf(const DisplayPrimaryDesc& d, ULONG* index) {
  // The tiling code wins when both flag bits are set. Below, the two low selector bits pick the
  // index: 1 gives 2, 2 gives 4, 3 gives 6, and 0 names none.
  if (d.ulFlags & DESC_INDEX_FROM_CODE) {
    *index = ulIndexOfCode(d.ulTilingCode, kColumnDisplayCode);
    return true;
  }
  if (!(d.ulFlags & DESC_INDEX_FROM_SELECTOR) || !(d.ulSelector & 0x3)) return false;
  *index = (d.ulSelector & 0x1) ? ((d.ulSelector & 0x2) ? 6 : 2) : 4;
  return true;
}

// Returns the first list entry that has a global part and the primary cap, skipping null entries.
// A null result makes the desktop primary's creation give up quietly.
const DD_SURFACE_LOCAL* pPrimaryOfList(const DD_CREATESURFACEDATA* data) {
  if (!data || !data->lplpSList) return nullptr;
  for (ULONG i = 0; i < data->dwSCnt; ++i) {
    const DD_SURFACE_LOCAL* l = data->lplpSList[i];
    if (l && l->lpGbl && (l->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE)) return l;
  }
  return nullptr;
}

// A layer without this hook counts as success. Mode 2 is passed after a layout change and -1 for
// the newly built desktop primary.
HRESULT hrFinish(DeviceRecord* device, SurfRecord* s, LONG mode) {
  return device->Hwl.pfnSurfaceFinish ? device->Hwl.pfnSurfaceFinish(device, s, mode) : S_OK;
}

// Sets a record's format index (clearing the registration bit with it) and lets the layer relayout it.
void vRelayout(DeviceRecord* device, SurfRecord* s, ULONG layoutBits) {
  // Callers that want the registration bit to survive must pass it back in layoutBits, because it
  // is cleared here together with the old index.
  s->ulSurfFlags = (s->ulSurfFlags & ~(kFormatMask | SURF_FLAG_LAYOUT_WANTED)) | layoutBits;
  hrFinish(device, s, 2);
}

}  // namespace

DisplayRotation RotationOf(DeviceRecord* device) {
  DisplayRotation r{};
  r.bPrimaryFlag = DriverCalls.pfnPrimaryFlag ? DriverCalls.pfnPrimaryFlag(device->hDev2D) : 0;
  // The same facts sit in two different blocks at different offsets, so the block and the word
  // numbers must be chosen by the same mode test.
  const ULONG* block = device->ulTiledLayoutMode ? device->ChipInfo.aulChipInfoExt : device->ChipInfo.aulAdapter;
  r.ulRotation = block[device->ulTiledLayoutMode ? 27 : 13];
  r.ulDisplayWord = block[1];
  r.ulDisplayWidth = block[device->ulTiledLayoutMode ? 24 : 10];
  return r;
}

// Refreshes the device's idea of the displayed primary through whichever manager is in use. If the
// query fails, the format words, addresses and handle keep their earlier values, while the tile
// parameters at the end are updated in either case.
void vSurfQueryPrimary(DeviceRecord* device) {
  PrimaryDesc& p = device->Primary;
  if (device->Ks.bKmmInUse) {
    ULONG reply[kHeapReplyBytes / 4];
    if (bHeapQuery(device, 1, reply)) {
      // Both words start out equal. Retiling later changes only the display word, so the desktop
      // word still tells which layout the desktop had when it was queried.
      device->ulDisplayFormatWord = device->ulDesktopFormatWord = ulIndexOfCode(reply[3], kColumnHeapCode)
                                                                  << SURF_FORMAT_INDEX_SHIFT;
      p.ulRows = reply[10];
      p.ulDriverAddr = reply[12];
      vSetGpu(p.aulGpuAddr, ullHeapGpuAddress(device, reply));
      vSetGpu(p.aulGpuAddr2, ullHeapSecondGpuAddress(reply));
      p.hKmm = reply[1];
    }
  } else {
    // The size word states the form asked for: the memory manager takes no shorter reply of the wide form.
    const bool wide = device->ulTiledLayoutMode != 0;
    const ULONG bytes = wide ? CMMQS_SURFACE_DESCRIPTION_BYTES : MM_ALLOC_REPLY_BYTES;
    ULONG request[12] = {48, 0, ulMemMgrConnection(device, 0)};
    CmmqsSurfaceDescription reply{};
    reply.aul[0] = bytes;
    const ULONG answer =
        ulMemMgrCall(device, wide ? MM_QUERY_PRIMARY_WIDE : MM_QUERY_PRIMARY, sizeof(request), request, bytes, &reply);
    if (bMemMgrReplyCovers(answer, &reply, bytes)) {
      device->ulDisplayFormatWord = device->ulDesktopFormatWord =
          ulIndexOfCode(ulCmmqsDescTilingCode(reply), kColumnMemMgrCode) << SURF_FORMAT_INDEX_SHIFT;
      p.ulRows = ulCmmqsDescRows(reply);
      p.ulDriverAddr = ulCmmqsDescDriverAddress(reply);
      vSetGpu(p.aulGpuAddr, wide ? ullCmmqsDescGpuAddress(reply) : ullCmmqsDescShortGpuAddress(reply));
      vSetGpu(p.aulGpuAddr2, wide ? ullCmmqsDescSecondGpuAddress(reply) : ullCmmqsDescShortSecondGpuAddress(reply));
      // This path has no command manager handle, and a leftover one would point at an allocation
      // that does not describe this primary.
      p.hKmm = 0;
    }
  }
  const auto* area = reinterpret_cast<const ULONG*>(device->abDisplayEvent160a);
  const ULONG params = area[24] & 0xFFFF;
  // Only the low 16 bits are tile parameters here; the upper half of the device word is carried
  // over unchanged.
  device->ulPrimaryTileParams = (device->ulPrimaryTileParams & 0xFFFF0000) | params;
  if (device->pSurfCurrentPrimary) device->pSurfCurrentPrimary->ulTileParams = params;
}

// Builds a record over memory the display already scans out; nothing is allocated for pixels.
// Every early exit returns 0, so the caller cannot tell "not needed" from "could not be done"
// except by looking at pSurfDesktopPrimary. Only the layer's final finish step can yield another
// value.
LONG lSurfCreateDesktopPrimary(DeviceRecord* device, DD_CREATESURFACEDATA* data) {
  const DisplayRotation rot = RotationOf(device);
  if (device->pSurfDesktopPrimary) return 0;
  // An unrotated display needs this record only when the 2D driver raises its primary flag or the
  // display word has bit 0x100.
  if (rot.ulRotation == 0 && !rot.bPrimaryFlag && !(rot.ulDisplayWord & 0x100)) return 0;
  const DD_SURFACE_LOCAL* primary = pPrimaryOfList(data);
  if (!primary) return 0;
  const DD_SURFACE_GLOBAL* g = primary->lpGbl;
  const ULONG bpp = ulFormatBitsPerPixel(&g->ddpfSurface);
  if (bpp < 8) return 0;  // no whole bytes per pixel: nothing to describe
  const bool newForm = bEscSupported(device, kSubPrimaryDesc) != FALSE;
  const bool kmm = device->Ks.bKmmInUse != 0;
  ULONG heap[kHeapReplyBytes / 4] = {};
  DisplayPrimaryDesc desc{};
  ULONG forced = 0, tileParams = 0;
  bool haveForced = false;
  if (kmm) {
    if (!bHeapQuery(device, 2, heap)) return 0;
    forced = ulIndexOfCode(heap[3], kColumnHeapCode);
    haveForced = true;
    // The heap reply is the authority on layout. Tile parameters from the display driver are taken
    // only when its tiling code leads to the same index; on any mismatch they stay 0 rather than
    // describe another layout.
    if (newForm && lQueryDisplayPrimaryDesc(device, true, &desc) == 0 &&
        ulIndexOfCode(desc.ulTilingCode, kColumnDisplayCode) == forced) {
      tileParams = desc.ulTileParams;
    }
  } else {
    if (lQueryDisplayPrimaryDesc(device, newForm, &desc) != 0) return 0;
    // A description without both addresses and the valid bit cannot be turned into a record.
    if (!desc.ullGpuAddr || !desc.ulDriverAddr || !(desc.ulFlags & DESC_VALID)) return 0;
    haveForced = bForcedIndexOf(desc, &forced);
    tileParams = desc.ulTileParams;
  }
  SurfRecord* s = pSurfRecordAlloc(TRUE, static_cast<ObjPool*>(device->pSurfPool), device);
  if (!s) return 0;
  s->ulBpp = bpp;
  s->PixelFormat = g->ddpfSurface;
  s->ulFormatCode = ulPixelFormatToD3dFormat(&g->ddpfSurface);
  s->ulWidth = g->wWidth;
  s->ulHeight = g->wHeight;
  s->ulCaps = DDSCAPS_VIDEOMEMORY | DDSCAPS_3DDEVICE;
  s->ulSlices = 1;
  SurfCreateRequest req{};
  req.ulFlags = SCR_PITCH_GIVEN;
  // Without a forced index the layer picks the layout of memory described by its pitch alone.
  if (haveForced) req.ulFlags |= SCR_FORCED_INDEX, req.ulFormatIndex = forced;
  req.ulTileParams = tileParams;
  if (kmm) {
    // Size and rows are known only from the heap reply. With 5120 bytes of pitch and 1080 rows the
    // size is 5,529,600 bytes.
    req.ulFlags |= SCR_SIZE_GIVEN;
    req.ulPitch = heap[9];
    req.ulRows = heap[10];
    req.ulSize = req.ulPitch * req.ulRows;
  } else {
    req.ulPitch = desc.ulPitch;
  }
  // The earlier test for at least 8 bits per pixel keeps this divisor from being 0. A pitch of
  // 5120 bytes at 32 bits gives 1280 pixels.
  req.ulPitchPixels = req.ulPitch / (bpp / 8);
  PlacementList list{1, {PLACEMENT_LOCAL}};
  const HRESULT hr = device->Hwl.pfnSurfaceCreate ? device->Hwl.pfnSurfaceCreate(device, s, &list, &req) : E_NOTIMPL;
  // The memory already has a fixed layout, so a record for which the layer settled on a different
  // index would misread it and is given back.
  if (hr != S_OK || (haveForced && ulSurfFormatIndex(s) != forced)) {
    vSurfRecordFree(device, s);
    return 0;
  }
  AllocRecord& m = s->Alloc;
  m.ulPlacement = PLACEMENT_LOCAL;
  // The memory's owner decides which handle is filled: hKmm and hSurfKmm here, hMem below. The
  // lock code later picks its path from hSurfKmm, so setting it in the wrong case would send locks
  // to the wrong manager.
  if (kmm) {
    s->ulPitch = heap[9];
    m.pvDriver = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(heap[12]));
    m.hKmm = s->hSurfKmm = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(heap[1]));
    m.ullGpuAddr = ullHeapGpuAddress(device, heap);
    m.ullGpuAddr2 = ullHeapSecondGpuAddress(heap);
  } else {
    s->ulPitch = desc.ulPitch;
    m.pvDriver = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(desc.ulDriverAddr));
    m.hMem = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(desc.hMem));
    m.ullGpuAddr = desc.ullGpuAddr;
  }
  s->ullSurfGpuAddr = m.ullGpuAddr;
  // req went to the layer by address, and outside the command manager case this function sets
  // neither size nor rows in it, so both are read only after that call.
  m.ulSize = req.ulSize;
  if (ulSurfFormatIndex(s) != 0) s->ulSurfFlags |= SURF_FLAG_LAYOUT_REGISTERED;
  s->ulPitchPixels = s->ulPitch / (bpp / 8);
  s->ulRows = req.ulRows;
  s->ulSize = s->ulPitch * s->ulRows;
  s->ulKind = PLACEMENT_LOCAL;
  // The record is published before the finish step, so it stays in place whatever that step
  // returns, and later calls stop at the first check.
  device->pSurfDesktopPrimary = s;
  return hrFinish(device, s, -1);
}

// Moves the displayed primary to format t in a fixed order: records first, then the display, then
// the pixels. If the display refuses, the record changes are undone before the pixels are written
// back, so the copy always goes through the layout being scanned.
BOOL bSurfRetilePrimary(DeviceRecord* device, ULONG t) {
  t &= kFormatMask;
  // Records whose layout changed, with their old layout bits, so a refused format can be undone.
  struct Changed {
    SurfRecord* pRecord;
    ULONG ulOldBits;
  } changed[3];
  // At most three entries are made, one each for the desktop, current and plain primaries, which
  // is what the array holds. A further relayout call would need a larger array.
  ULONG count = 0;
  auto relayout = [&](SurfRecord* s, ULONG bits) {
    changed[count++] = {s, s->ulSurfFlags & (kFormatMask | SURF_FLAG_LAYOUT_WANTED)};
    vRelayout(device, s, bits);
  };
  if (SurfRecord* desk = device->pSurfDesktopPrimary) {
    // With flipping on, the desktop record follows the new format; otherwise it goes back to the
    // layout found when the primary was queried.
    const ULONG wanted = device->ulFlipModeOn ? t : (device->ulDesktopFormatWord & kFormatMask);
    if ((desk->ulSurfFlags & kFormatMask) != wanted) relayout(desk, wanted);
  }
  SurfRecord* cur = device->pSurfCurrentPrimary;
  BYTE* saved = nullptr;
  BYTE* map = nullptr;
  ULONG rowBytes = 0;
  if (t != device->ulDisplayFormatWord && cur) {
    // Queued commands were built for the old layout, so they are submitted before any record
    // changes.
    vCmdBufKick(device);
    if (ulSettingOf(device, SET_RetilePrimary)) {
      saved = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, cur->ulHeight * cur->ulPitch, POOL_TAG_DZYN));
      // A primary that cannot be mapped keeps no copy; the retile goes on without it.
      if (saved) map = static_cast<BYTE*>(bSurfLockMemory(0, device, cur, 0, nullptr));
      // Only visible bytes are copied per row: 1024 pixels at 32 bits make 4096 bytes even when
      // the pitch is larger. The gap at the end of each row stays zero in the copy.
      rowBytes = cur->ulWidth * (cur->ulBpp / 8);
      if (map) {
        vCpuCopyRows(saved, cur->ulPitch, map, cur->ulPitch, rowBytes, cur->ulHeight);
        std::memset(map, 0, cur->ulSize);
      }
    }
    // vRelayout clears the registration bit, so it is read from the record and passed back in.
    relayout(cur, t | (cur->ulSurfFlags & SURF_FLAG_LAYOUT_WANTED));
    SurfRecord* plain = device->pSurfPlainPrimary;
    if (plain && plain != cur) relayout(plain, t | (plain->ulSurfFlags & SURF_FLAG_LAYOUT_WANTED));
  }
  if (cur) device->ulPrimaryTileParams = cur->ulTileParams;
  const BOOL accepted = bEscSetScanoutFormat(t, device);
  if (!accepted) {
    // The display keeps scanning the old layout: the records go back to it before the copy returns.
    while (count) {
      // Undoing runs from newest to oldest, so a record entered twice, for example when the
      // desktop record is also the current one, ends with its oldest bits.
      --count;
      vRelayout(device, changed[count].pRecord, changed[count].ulOldBits);
    }
  }
  if (saved) {
    if (map) {
      vCpuCopyRows(map, cur->ulPitch, saved, cur->ulPitch, rowBytes, cur->ulHeight);
      bSurfUnlockMemory(device, cur);
    }
    EngFreeMem(saved);
  }
  // The word changes only on acceptance, so asking for the same format again after a refusal makes
  // a full new attempt.
  if (accepted) device->ulDisplayFormatWord = t;
  return accepted;
}

// Adjusts a surface's size to the rotated display, and only once lSurfCreateDesktopPrimary has
// produced the desktop record.
void vSurfRotateSize(DeviceRecord* device, SurfRecord* s) {
  const DisplayRotation r = RotationOf(device);
  if (!device->pSurfDesktopPrimary) return;
  const bool flip = s->ulCaps & DDSCAPS_FLIP;
  // Without rotation, flip surfaces are left alone, and others are marked only under the same two
  // conditions that call for a desktop record.
  if (r.ulRotation == 0 && (flip || (!r.bPrimaryFlag && !(r.ulDisplayWord & 0x100)))) return;
  s->ulSurfFlags |= SURF_FLAG_ROTATED;
  // Rotations 1 and 3 swap the sides, so 1024 by 768 becomes 768 by 1024. A flip surface whose
  // width already equals the display width is in the right orientation, and swapping would turn it
  // back.
  if ((r.ulRotation == 1 || r.ulRotation == 3) && !(flip && s->ulWidth == r.ulDisplayWidth)) {
    const ULONG w = s->ulWidth;
    s->ulWidth = s->ulHeight;
    s->ulHeight = w;
  }
}

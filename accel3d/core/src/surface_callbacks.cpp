// The DirectDraw surface callbacks: create, can-create, destroy, the surface extension and driver-state
// calls, and the Direct3D buffer callbacks.
#include <algorithm>
#include <cstring>
#include <vector>

#include "callbacks_shared.h"
#include "core/blt.h"
#include "core/d3d_calls.h"
#include "core/device_core.h"
#include "mgpu/stats.h"
#include "core/device_lock.h"
#include "core/driver_calls.h"
#include "core/exports.h"
#include "core/surf_create.h"
#include "mgpu/afr.h"
#include "mgpu/mode.h"
#include "win/status.h"

namespace {

// These codes are compared with what ulFourccOf returns, which is 0 for a format without the
// FourCC flag, so a plain RGB or depth format matches none of them.
constexpr ULONG FOURCC_SORT = MakeFourcc('S', 'O', 'R', 'T');
constexpr ULONG FOURCC_SYV2 = MakeFourcc('S', 'Y', 'V', '2');
constexpr ULONG FOURCC_YUY2 = MakeFourcc('Y', 'U', 'Y', '2');
constexpr ULONG FOURCC_UYVY = MakeFourcc('U', 'Y', 'V', 'Y');
constexpr ULONG FOURCC_YV12 = MakeFourcc('Y', 'V', '1', '2');
constexpr ULONG FOURCC_NV12 = MakeFourcc('N', 'V', '1', '2');
constexpr ULONG FOURCC_XENC = MakeFourcc('X', 'E', 'N', 'C');
constexpr ULONG FOURCC_TES1 = MakeFourcc('T', 'E', 'S', '1');
constexpr ULONG FOURCC_ZYNC = MakeFourcc('Z', 'Y', 'N', 'C');
constexpr ULONG FOURCC_DF16 = MakeFourcc('D', 'F', '1', '6');
constexpr ULONG FOURCC_DF24 = MakeFourcc('D', 'F', '2', '4');
constexpr ULONG FOURCC_INTZ = MakeFourcc('I', 'N', 'T', 'Z');
constexpr ULONG FOURCC_RESZ = MakeFourcc('R', 'E', 'S', 'Z');
constexpr ULONG kFormatD16 = 80;

// Clearing the lowest set bit of a power of two leaves nothing: 64 & 63 is 0, but 96 & 95 is 64.
// Zero would pass that test too, so it is ruled out first.
bool bPow2(ULONG v) { return v && !(v & (v - 1)); }
// The video image's surface entries.
constexpr ULONG kVidEntryCreate = 6, kVidEntryDestroy = 7, kVidEntryOverlayCheck = 24,
                kVidEntryOverlayList = 32, kVidEntryOverlayGone = 33, kVidEntryOverlayCreate = 34,
                kVidEntryYuvCreated = 35, kVidEntryOverlayDestroy = 36, kVidEntrySurfaceObject = 45;

// Entry 45 takes four arguments and leaves them to the caller.
using PFN_VID_SURFACE_OBJECT = LONG(CDECLCALL*)(PVOID object, PVOID data, ULONG item, PVOID* field);
// The noipa attribute stops the compiler from inlining or specialising this function, so the cdecl
// call and the stack clean-up the caller owes for it stay inside one small frame.
__attribute__((noipa)) LONG lCallSurfaceObject(ULONG_PTR p, PVOID object, PVOID data, ULONG item, PVOID* field) {
  return reinterpret_cast<PFN_VID_SURFACE_OBJECT>(p)(object, data, item, field);
}
// The image makes its per-surface object for the first level of a face; 0 is success.
LONG lVidSurfaceObject(DeviceRecord* device, PVOID data, ULONG item, SurfRecord* r) {
  // A missing entry or image object answers 0, which the creation loop reads as success: the
  // surface is then created without a per-surface object, and pVideoObject keeps its value.
  const ULONG_PTR p = VideoDllEntries.entry(kVidEntrySurfaceObject);
  if (!p || !device->pVideoObjB) return 0;
  return lCallSurfaceObject(p, device->pVideoObjB, data, item, &r->pVideoObject);
}

// Callers compare the result with known codes, so the flag test matters: the code word can hold a
// value while the flag is clear, as it does after a depth FourCC is rewritten.
ULONG ulFourccOf(const DDPIXELFORMAT& pf) { return (pf.dwFlags & DDPF_FOURCC) ? pf.dwFourCC : 0; }
// Without an extended part the caller gets a reference to one shared zero record, so the extended
// caps read as 0 and callers need no null test. It is static, so the reference stays valid after
// the return.
const DDSCAPSEX& CapsExOf(const DD_SURFACE_LOCAL* l) {
  static const DDSCAPSEX none{};
  return l->lpSurfMore ? l->lpSurfMore->ddsCapsEx : none;
}


// The code is read before the format is wiped, because the choice depends on it. SYV2 becomes
// YUY2; the only other code the creation path passes, SORT, becomes 32-bit colour with alpha in
// the top byte.
void vVideoFourccFormat(DDPIXELFORMAT* pf) {
  const ULONG f = pf->dwFourCC;
  *pf = DDPIXELFORMAT{};
  pf->dwSize = sizeof(*pf);
  if (f == FOURCC_SYV2) {
    pf->dwFlags = DDPF_FOURCC, pf->dwFourCC = FOURCC_YUY2;
  } else {
    pf->dwFlags = 0x41, pf->dwRGBBitCount = 32;
    pf->dwRBitMask = 0xFF0000, pf->dwGBitMask = 0xFF00, pf->dwBBitMask = 0xFF, pf->dwRGBAlphaBitMask = 0xFF000000;
  }
}
// The bit count word of a private format is not a depth but a selector, and it has to be read
// before the wipe. Selector 1 gives 32-bit colour with alpha, and 2 to 6 pick a FourCC from the
// table, so 5 gives NV12. For 0, or for 7 and above, the FourCC flag stays set with code 0.
void vPrivateFormatFromSelector(DDPIXELFORMAT* pf) {
  const ULONG selector = pf->dwRGBBitCount;
  *pf = DDPIXELFORMAT{};
  pf->dwSize = sizeof(*pf);
  pf->dwFlags = DDPF_FOURCC;
  static const ULONG codes[] = {0, 0, FOURCC_YV12, FOURCC_YUY2, FOURCC_UYVY, FOURCC_NV12, FOURCC_XENC};
  if (selector == 1) {
    pf->dwFlags = 0x41, pf->dwRGBBitCount = 32;
    pf->dwRBitMask = 0xFF0000, pf->dwGBitMask = 0xFF00, pf->dwBBitMask = 0xFF, pf->dwRGBAlphaBitMask = 0xFF000000;
  } else if (selector < 7) {
    pf->dwFourCC = codes[selector];
  }
}
// Only the bit count and the masks are filled in; the code and flags stay as they were, and an
// unlisted code changes nothing. The count is the average per pixel: NV12 has 8 bits of luma plus
// two chroma bytes shared by four pixels, 8 + 16 / 4 = 12, and YVU9 shares them among sixteen, 8 +
// 16 / 16 = 9.
void vFourccYuvFormat(DDPIXELFORMAT* pf) {
  auto set = [pf](ULONG bits, ULONG r, ULONG g, ULONG b) {
    pf->dwRGBBitCount = bits, pf->dwRBitMask = r, pf->dwGBitMask = g, pf->dwBBitMask = b;
  };
  switch (pf->dwFourCC) {
    case MakeFourcc('N', 'V', '1', '1'): case MakeFourcc('N', 'V', '2', '1'): case FOURCC_NV12:
    case FOURCC_YV12: case MakeFourcc('I', 'M', 'C', '4'): case FOURCC_XENC: pf->dwRGBBitCount = 12; break;
    // In the packed formats the red slot holds the luma mask and the green and blue slots the two
    // chroma masks. YUY2 stores Y U Y V, so in a little-endian word luma is 0xFF00FF. UYVY swaps
    // the byte pairs and its luma mask is 0xFF00FF00.
    case FOURCC_YUY2: set(16, 0xFF00FF, 0xFF00, 0xFF000000); break;
    case MakeFourcc('A', 'I', '4', '4'): case MakeFourcc('V', 'B', 'I', 'D'): pf->dwRGBBitCount = 8; break;
    case MakeFourcc('I', 'F', '0', '9'): case MakeFourcc('Y', 'V', 'U', '9'): pf->dwRGBBitCount = 9; break;
    case MakeFourcc('A', 'Y', 'U', 'V'): set(32, 0xFF0000, 0xFF00, 0xFF); pf->dwRGBAlphaBitMask = 0xFF000000; break;
    case FOURCC_UYVY: set(16, 0xFF00FF00, 0xFF, 0xFF0000); break;
    default: break;
  }
}

// "DDES" and "PBSM" user-memory surfaces: the runtime allocates their memory.
DWORD ulSurfCreateUserMem(DeviceRecord* device, DD_CREATESURFACEDATA* d) {
  DD_SURFACE_LOCAL* l = d->lplpSList[0];
  DD_SURFACE_GLOBAL* g = l->lpGbl;
  SurfRecord* s = pSurfRecordAlloc(FALSE, static_cast<ObjPool*>(device->pSurfPool), device);
  if (!s) {
    d->ddRVal = E_OUTOFMEMORY;
    return DDHAL_DRIVER_HANDLED;
  }
  const ULONG f = g->ddpfSurface.dwFourCC;
  if (f != FOURCC_DDES && f != FOURCC_PBSM) {
    // The record was taken from the pool before the code was checked and is not linked to the
    // surface yet, so it has to be given back here or nothing would find it again.
    vSurfRecordFree(device, s);
    d->ddRVal = DDERR_UNSUPPORTED;
    return DDHAL_DRIVER_HANDLED;
  }
  // The surface is one row with a fixed byte count: 64 bytes at 8 bits per pixel for PBSM, 32
  // bytes at 16 bits for DDES. The same number serves as size, width and both pitches, whatever
  // dimensions the surface asked for.
  const ULONG pitch = f == FOURCC_PBSM ? 64 : 32;
  s->ulBpp = f == FOURCC_PBSM ? 8 : 16;
  s->PixelFormat = g->ddpfSurface;
  s->ulFormatCode = f;
  s->ulSize = s->ulWidth = s->ulPitchPixels = s->ulPitch = pitch;
  s->ulHeight = s->ulRows = s->ulSlices = 1;
  g->dwReserved1 = reinterpret_cast<ULONG_PTR>(s);
  // This special address, the size in dwUserMemSize and the NOTHANDLED answer work together: they
  // ask the runtime to allocate that many bytes of user memory itself. The video memory caps are
  // cleared below because the surface will not live there.
  g->fpVidMem = DDHAL_PLEASEALLOC_USERMEM;
  g->dwUserMemSize = pitch;
  g->lPitch = static_cast<LONG>(pitch);
  l->ddsCaps.dwCaps &= ~(DDSCAPS_LOCALVIDMEM | DDSCAPS_NONLOCALVIDMEM);
  d->ddRVal = S_OK;
  return DDHAL_DRIVER_NOTHANDLED;
}

// Fills a fresh record from its DirectDraw surface (step f of the per-surface preparation).
void vFillRecord(DeviceRecord* device, SurfRecord* s, DD_SURFACE_LOCAL* l) {
  DD_SURFACE_GLOBAL* g = l->lpGbl;
  const DDSCAPSEX& x = CapsExOf(l);
  DDPIXELFORMAT& pf = g->ddpfSurface;
  // This format is a reference into the DirectDraw surface, so the corrections here are seen by
  // the caller as well, unless creation saved the format and puts it back later. They come before
  // the bit count and format code are worked out, since both are derived from the corrected masks.
  if ((l->ddsCaps.dwCaps & DDSCAPS_ZBUFFER) && pf.dwRGBBitCount == 16) {
    if (pf.dwRGBAlphaBitMask) {  // stencil depth: both masks keep their low 16 bits
      pf.dwRBitMask &= 0xFFFF, pf.dwGBitMask &= 0xFFFF;
    } else {
      // For a depth format the green word is the depth mask and the blue word the stencil mask, so
      // this describes 16 bits of depth and no stencil.
      pf.dwGBitMask = 0xFFFF, pf.dwBBitMask = 0;
    }
  }
  if ((x.dwCaps2 & DDSCAPS2_ENABLEALPHACHANNEL)) {
    pf.dwFlags |= DDPF_ALPHAPIXELS;
    if (pf.dwRGBBitCount == 32) pf.dwRGBAlphaBitMask = 0xFF000000;
  }
  s->ulBpp = ulFormatBitsPerPixel(&pf);
  s->PixelFormat = pf;
  s->ulFormatCode = ulPixelFormatToD3dFormat(&pf);
  s->ulWidth = g->wWidth;
  s->ulHeight = g->wHeight;
  // A surface of the null format keeps no pixels, so its record shrinks to 1 by 1 and the later
  // size calculation asks for almost nothing, while the DirectDraw surface keeps its own width and
  // height.
  if (s->ulFormatCode == FOURCC_NULL) s->ulWidth = s->ulHeight = 1;
  // A volume of depth 0 is read as depth 1.
  const ULONG depth = (x.dwCaps2 & DDSCAPS2_VOLUME) ? (x.dwCaps4 & 0xFFFF) : 1;
  s->ulSlices = depth ? depth : 1;
  s->ulCaps = l->ddsCaps.dwCaps;
  const ULONG f = ulFourccOf(pf);
  if (f == FOURCC_SORT || f == FOURCC_SYV2) s->ulCaps |= DDSCAPS_OVERLAY;
  s->ulCaps2 = x.dwCaps2, s->ulCaps3 = x.dwCaps3, s->ulCaps4 = x.dwCaps4;
  // The third caps word packs two numbers: the sample count in bits 0 to 4 and the quality in bits
  // 5 to 7. For 0x44 the count is 4 and the quality 2.
  s->ulSampleQuality = (x.dwCaps3 >> 5) & 7;
  s->ulSampleCount = x.dwCaps3 & 0x1F;
  // A rewritten depth FourCC keeps its code in the FourCC word without the FourCC flag.
  const ULONG own = pf.dwFourCC;
  if ((s->ulCaps & DDSCAPS_TEXTURE) && (pf.dwFlags & DDPF_ZBUFFER) && own != FOURCC_DF24 && own != FOURCC_DF16 &&
      own != FOURCC_INTZ) {
    s->ulSurfFlags3 |= SURF_FLAG3_DEPTH_TEXTURE;
  }
  (void)device;
}

// The display driver's record of display event 0x80000: the surface it shows, as width, height and bits
// per pixel in words 1 to 3; present while the area holds its size and a width.
bool bMatchesDisplaySurface(const DeviceRecord* device, const SurfRecord* s) {
  const auto* w = reinterpret_cast<const ULONG*>(device->abDisplayEvent64);
  return w[0] == sizeof(device->abDisplayEvent64) && w[1] && w[1] == s->ulWidth && w[2] == s->ulHeight &&
         w[3] == s->ulBpp;
}

// A flipping 3D primary's tiling permission flags, from the display driver's mode in the main event area.
ULONG ulPrimaryTilingFlags(const DeviceRecord* device) {
  const auto* area = reinterpret_cast<const ULONG*>(device->abDisplayEvent160a);
  const ULONG mode = area[20];
  ULONG flags = 0;
  // The order of the tests matters. Bit 0x200 means the driver supplies the flags itself, 15 bits
  // starting at bit 2 of word 23, so 0x14 there gives 5. The test for both low bits has to precede
  // the single ones, or its combined value would never be chosen.
  if (mode & 0x200) {
    flags = (area[23] >> 2) & 0x7FFF;
  } else if ((mode & 0x2) && (mode & 0x20)) {
    flags = 0x1C041;
  } else if (mode & 0x2) {
    flags = 0x4000;
  } else if (mode & 0x20) {
    flags = 0x8001;
  }
  // Whatever the mode asks for is cut down to what the device permits. With none of the mode bits
  // set the result is 0.
  return flags & ulTilingPermissionMask(device);
}

// One piece of creation work: a single level of a single surface. The list is built once and then
// walked by each placement attempt, by the packing pass and by the pass that reports addresses, so
// its order also decides the order of levels within a packed allocation. The record is only
// pointed to, not owned.
struct WorkItem {
  SurfRecord* pRecord;
  ULONG ulSurface;   // index in the DirectDraw list
  bool bFirstLevel;  // first level of a face
  bool bOwnsGlobal;  // the record is the DirectDraw surface's own (not a generated level)
};

// A flipping 3D primary chooses the multi-GPU mode for its process; other primaries only tell the
// status text why multi-GPU rendering stays off.
void vPrimaryEffects(DeviceRecord* device, ULONG caps, ULONG surfaces, DD_SURFACE_LOCAL** list) {
  // This runs last, when the surfaces have their memory. It returns nothing, so trouble with the
  // multi-GPU set-up never fails the creation.
  if (!(caps & DDSCAPS_PRIMARYSURFACE)) return;
  if (!(caps & DDSCAPS_3DDEVICE)) {
    vStatusTextDraw(device, MGPU_REASON_NO_FLIP_CHAIN);
    return;
  }
  if (!(caps & DDSCAPS_FLIP)) return;
  if (!device->pSurfFlipPrimary) {
    vStatusTextDraw(device, MGPU_REASON_NO_PRIMARY);
    return;
  }
  lMgpuChooseMode(ulCurrentHead(device), device);
  if (device->ulAfrMode != 1) return;
  // The chain needs room for each surface before the records are stored. If that fails, the
  // multi-GPU state is reset and the primary stays usable.
  if (!bAfrAllocChain(device, surfaces)) {
    vMgpuReset(device);
    return;
  }
  // The chain in creation order, then the slot ring over it.
  for (ULONG i = 0; i < surfaces; ++i) {
    bAfrChainStore(device, i, reinterpret_cast<SurfRecord*>(list[i]->lpGbl->dwReserved1));
  }
  bAfrSetupSlots(device);
  lAfrInitRing(device);
}

// The creation proper, under the locked entry; answers the callback's return value.
DWORD ulCreateSurfaces(DeviceRecord* device, DD_CREATESURFACEDATA* d) {
  // Creation runs in stages: rewrite formats, give each surface a record, list the work items, try
  // memory kinds until each item is placed, then report addresses to DirectDraw. No early failure
  // may leave a stage half done, so errors go through the fail helper, which frees the whole list.
  DD_SURFACE_LOCAL** list = d->lplpSList;
  const ULONG n = d->dwSCnt;
  DD_SURFACE_LOCAL* l0 = list[0];
  // This is a copy on purpose. The surface's own format may be rewritten below, while later
  // choices, such as the overlay and YUV notices at the end, still need the code the caller asked
  // for.
  const DDPIXELFORMAT pf0 = l0->lpGbl->ddpfSurface;
  // Once formats may have been rewritten, restoreFormats runs before this helper, so the surfaces
  // carry their own formats again when the list is freed.
  auto fail = [&](HRESULT code) {
    vSurfFreeList(device, list, n);
    d->ddRVal = code;
    return DWORD{DDHAL_DRIVER_HANDLED};
  };
  if (DriverCalls.pfnPrimaryNotice) {
    const bool wide = pf0.dwRBitMask != 0xFF0000 && pf0.dwFourCC == 35;
    DriverCalls.pfnPrimaryNotice(device->hDev2D, wide ? 0 : 1);
  }
  const ULONG f0 = ulFourccOf(pf0);
  if (bIsUserMemFormat(pf0)) return ulSurfCreateUserMem(device, d);
  if (f0 == FOURCC_TES1 || f0 == FOURCC_ZYNC) {
    // The runtime allocates the user memory of the command-channel surfaces.
    d->ddRVal = lTes1SurfCreate(device, d);
    return d->ddRVal == S_OK ? DDHAL_DRIVER_NOTHANDLED : DDHAL_DRIVER_HANDLED;
  }
  // Pixel formats rewritten for the driver (private, video and depth FourCCs) go back to their surfaces
  // after creation; what creation itself fills in stays.
  std::vector<DDPIXELFORMAT> saved(n);
  std::vector<char> isSaved(n, 0);
  // It has to be called before the format is changed, since it copies what is there at that
  // moment. A surface that was never saved keeps its format as creation leaves it.
  auto save = [&](ULONG i) {
    saved[i] = list[i]->lpGbl->ddpfSurface;
    isSaved[i] = 1;
  };
  // This rewrite comes before the question whether the video image claims the surface, so the
  // image sees the driver's format and not the private code.
  for (ULONG i = 0; i < n; ++i) {
    DDPIXELFORMAT& pf = list[i]->lpGbl->ddpfSurface;
    const ULONG f = ulFourccOf(pf);
    if (f == FOURCC_PBSM) {
      save(i);
      vPrivateFormatFromSelector(&pf);
    }
    if (f == FOURCC_SORT || f == FOURCC_SYV2) {
      save(i);
      vVideoFourccFormat(&pf);
    }
  }
  auto restoreFormats = [&] {
    for (ULONG i = 0; i < n; ++i) {
      if (isSaved[i]) list[i]->lpGbl->ddpfSurface = saved[i];
    }
  };
  // A FourCC the video image claims is the image's to create; an overlay list is told to it.
  if (bVidClaimsSurface(device, l0->lpGbl)) {
    // The image fills in ddRVal and its answer becomes the callback's return value. No surface
    // record is made on this path, and the overlay list, passed as a bare count in the pointer
    // argument, is announced only after success.
    const LONG answer = lVidEntryCall(kVidEntryCreate, device->pVideoObjB, d, nullptr);
    if (d->ddRVal == S_OK && (l0->ddsCaps.dwCaps & DDSCAPS_OVERLAY)) {
      lVidEntryCall(kVidEntryOverlayList, device->pVideoObjA, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(n)), nullptr);
    }
    restoreFormats();
    return static_cast<DWORD>(answer);
  }
  ObjPool* pool = static_cast<ObjPool*>(device->pSurfPool);
  // The first pass only prepares records; no memory is placed yet. Cube faces, level counts and
  // packing can be judged only once each surface of the list has its record.
  for (ULONG i = 0; i < n; ++i) {
    DD_SURFACE_LOCAL* l = list[i];
    {
      // Depth FourCCs become the format the device creates for them; a plain D16 becomes a listed
      // 24-bit depth format for the applications that need one.
      DDPIXELFORMAT& pf = l->lpGbl->ddpfSurface;
      const ULONG f = ulFourccOf(pf);
      if (f == FOURCC_DF24 || f == FOURCC_DF16 || f == FOURCC_RESZ || f == FOURCC_INTZ) {
        save(i);
        ulDepthFourccFormat(f, device, &pf);
      }
      // A 16-bit depth mask marks a plain D16. Its format is not saved first, so the surface keeps
      // the changed depth format after creation.
      if ((pf.dwFlags & DDPF_ZBUFFER) && pf.dwGBitMask == 0xFFFF) ulDepthFourccFormat(kFormatD16, device, &pf);
    }
    SurfRecord* s;
    if (l->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE) {
      s = pSurfGetPrimaryRecord(pool, device, (l->ddsCaps.dwCaps & DDSCAPS_FLIP) != 0);
      if (s) {
        vEscNotifyState(1, device, 1);
        // For the first flipping primary the mode is normally still off here, because this
        // function turns it on only after that primary has its memory. The desktop primary is
        // therefore queried and recorded before the flip primary replaces it.
        if (!device->ulFlipModeOn) {
          vSurfQueryPrimary(device);
          lSurfCreateDesktopPrimary(device, d);
        }
      }
    } else {
      s = pSurfRecordAlloc((l->ddsCaps.dwCaps & (DDSCAPS_ZBUFFER | DDSCAPS_3DDEVICE)) != 0, pool, device);
    }
    if (!s) {
      restoreFormats();
      return fail(E_OUTOFMEMORY);
    }
    l->lpGbl->dwReserved1 = reinterpret_cast<ULONG_PTR>(s);
    const DDSCAPSEX& x = CapsExOf(l);
    // The cap has to be added before vFillRecord copies the caps into the record, since the
    // placement loop tells a primary by the record's copy. Back buffers of such a chain are left
    // out.
    if ((x.dwCaps2 & DDSCAPS2_EXTENDEDFORMATPRIMARY) && !(l->ddsCaps.dwCaps & DDSCAPS_BACKBUFFER)) {
      l->ddsCaps.dwCaps |= DDSCAPS_PRIMARYSURFACE;
      s->ulSurfFlags |= SURF_FLAG_PRIMARY_RECORD;
    }
    DDPIXELFORMAT& pf = l->lpGbl->ddpfSurface;
    // YUV codes get their bit count and masks before the record is filled, because the bits per
    // pixel are worked out from this format. Block-compressed codes are left alone.
    if ((pf.dwFlags & DDPF_FOURCC) && !ulBlockFormatBytes(pf.dwFourCC) ) vFourccYuvFormat(&pf);
    vFillRecord(device, s, l);
    if ((s->ulCaps & DDSCAPS_3DDEVICE) &&
        !(s->ulCaps & (DDSCAPS_TEXTURE | DDSCAPS_PRIMARYSURFACE | DDSCAPS_OVERLAY | DDSCAPS_FLIP)) &&
        bMatchesDisplaySurface(device, s)) {
      s->ulSurfFlags |= SURF_FLAG_DISPLAY_TARGET;
    }
    // This has to follow vFillRecord, which writes the unrotated width and height. Back buffers
    // are treated like the primary, so that the size comparison between them below holds on a
    // rotated display too.
    if ((s->ulCaps & DDSCAPS_PRIMARYSURFACE) ||
        ((s->ulCaps & DDSCAPS_FLIP) && !(s->ulCaps & DDSCAPS_OVERLAY) && (f0 == 0 || f0 == 35))) {
      vSurfRotateSize(device, s);
    }
  }
  SurfRecord* head = pSurfOfLocal(l0);
  const bool cube = head->ulCaps2 & DDSCAPS2_CUBEMAP;
  // A cube list holds the six faces one after another with the same number of levels each. A 256
  // wide cube with its full chain is 6 * 9 = 54 surfaces, and a count that six does not divide
  // cannot be split into faces.
  if (cube && n % 6 != 0) {
    restoreFormats();
    return fail(DDERR_INVALIDPARAMS);
  }
  // Levels: generated, or the list's own surfaces.
  const bool generated = head->ulCaps3 & (DDSCAPS3_LIGHTWEIGHTMIPMAP | DDSCAPS3_AUTOGENMIPMAP);
  ULONG levels;
  if (generated) {
    // The largest dimension sets the length of the chain, counted by halving down to 1. For 256 by
    // 64 that is 256, 128, 64, 32, 16, 8, 4, 2, 1, so 9 levels; a 1 by 1 surface has one.
    const ULONG m = std::max({head->ulWidth, head->ulHeight, head->ulSlices});
    levels = 1;
    for (ULONG v = m; v > 1; v >>= 1) ++levels;
    for (ULONG i = 0; i < n; ++i) {
      if (LONG hr = lSurfAllocMipSubsurfaces(device, pSurfOfLocal(list[i]), levels); hr != S_OK) {
        restoreFormats();
        return fail(hr);
      }
    }
  } else {
    // Here each level is a DirectDraw surface of its own. For a flip chain this number counts
    // buffers and not levels, which is why packing below also asks for the mipmap cap.
    levels = cube ? n / 6 : n;
  }
  PlacementList placement;
  if (LONG hr = lSurfBuildPlacementList(device, head, &placement); hr != S_OK) {
    restoreFormats();
    return fail(hr);
  }
  ULONG tilingFlags = ulTilingPermissionMask(device);
  ULONG requestFlags = 0;
  BOOL reportAddress = TRUE;
  // The private placement may change the tiling flags and clear reportAddress. In that case the
  // loop below works out layouts but allocates nothing.
  if (LONG hr = lPrivSurfPlacement(&requestFlags, device, &placement, head, &tilingFlags, &reportAddress); hr != S_OK) {
    restoreFormats();
    return fail(hr);
  }
  const bool mip = head->ulCaps & DDSCAPS_MIPMAP;
  bool packing = (device->Hwl.bPackMipChain == 1 && levels > 1 && mip) || (device->Hwl.bPackCubeMap == 1 && cube);
  // The work items in creation order.
  const ULONG work = generated ? levels * n : n;
  // Some hardware wants a packed cube stored level by level across the faces instead of face by
  // face. With 3 levels, item 7 is then face 1, level 1, which is list entry 1 * 3 + 1 = 4; in the
  // ordinary order item 7 is entry 7, face 2, level 1.
  const bool faceWalk = cube && mip && levels >= 2 && device->Hwl.bPackMipCube == 1;
  std::vector<WorkItem> items(work);
  for (ULONG k = 0; k < work; ++k) {
    WorkItem& w = items[k];
    if (generated) {
      const ULONG surf = faceWalk ? k % 6 : k / levels, level = faceWalk ? k / 6 : k % levels;
      w = {pSurfOfLocal(list[surf])->ppLevels[level], surf, level == 0, level == 0};
    } else {
      const ULONG surf = faceWalk ? (k % 6) * levels + k / 6 : k;
      SurfRecord* r = pSurfOfLocal(list[surf]);
      // Surfaces that are not mipmaps each count as a first level, so each buffer of a flip chain
      // is cleared and gets its metadata. In a cube the first level comes round every `levels`
      // entries, and in a plain chain it is entry 0 only.
      const bool first = !(r->ulCaps & DDSCAPS_MIPMAP) || (cube ? surf % levels == 0 : surf == 0);
      w = {r, surf, first, true};
    }
  }
  if (levels == 1) {
    for (WorkItem& w : items) w.pRecord->ulCaps &= ~DDSCAPS_MIPMAP;
  }
  // One attempt with the whole list on the command manager without capability bit 0, else one per kind.
  const bool whole = device->Ks.bKmmInUse && !(device->Ks.aulKmmCaps[0] & 1);
  // With three kinds in the list there are up to three attempts, each offering the hardware layer
  // a list of one kind.
  const ULONG attempts = whole ? 1 : placement.ulCount;
  HRESULT code = S_OK;
  ULONG done = 0;
  bool stop = false;
  for (ULONG a = 0; a < attempts && !stop; ++a) {
    PlacementList tryList{};
    if (whole) {
      tryList = placement;
    } else {
      tryList.ulCount = 1;
      tryList.aulKind[0] = placement.aulKind[a];
    }
    const ULONG kind = tryList.aulKind[0];
    code = S_OK;
    // The running offset and the packed request start afresh with each attempt, because a packed
    // chain is placed as a whole or not at all.
    ULONG offset = 0;
    SurfCreateRequest packedRequest{};
    for (ULONG k = 0; k < work && code == S_OK; ++k) {
      SurfRecord* r = items[k].pRecord;
      DD_SURFACE_LOCAL* l = list[items[k].ulSurface];
      // An item placed by an earlier attempt keeps its memory. An unpacked chain can therefore end
      // up with its first levels in one memory kind and the rest in the next.
      if (r->ulSurfFlags & SURF_FLAG_HAS_MEMORY) continue;
      if (r != head) {
        if (!r->pMemOwner) r->pMemOwner = head;
        if (packing && r->pChainNext == nullptr) {
          // Walk to the end of the head's chain, but stop if this record is already linked. On a
          // second attempt the last record still has a null link; without the check the walk would
          // end on that record and tie it to itself.
          SurfRecord* tail = head;
          while (tail->pChainNext && tail->pChainNext != r) tail = tail->pChainNext;
          if (tail->pChainNext != r) tail->pChainNext = r;
        }
      }
      if (bPow2(r->ulWidth) && bPow2(r->ulHeight)) r->ulSurfFlags |= SURF_FLAG_POW2;
      SurfCreateRequest req{};
      const bool primary = r->ulCaps & DDSCAPS_PRIMARYSURFACE;
      // A desktop primary that does not flip already exists on the screen, so nothing may be
      // chosen for it: format index, pitch and size are passed in as given. At 32 bits and 1024
      // pixels per row the pitch is 32 / 8 * 1024 = 4096 bytes.
      if (primary && !(r->ulCaps & DDSCAPS_FLIP)) {
        const ULONG word = device->ulFlipModeOn ? device->ulDisplayFormatWord : device->ulDesktopFormatWord;
        req.ulFlags |= SCR_FORCED_INDEX | SCR_PITCH_GIVEN | SCR_SIZE_GIVEN;
        req.ulFormatIndex = (word >> SURF_FORMAT_INDEX_SHIFT) & SURF_FORMAT_INDEX_MASK;
        const auto* area = reinterpret_cast<const ULONG*>(device->abDisplayEvent160a);
        req.ulPitchPixels = area[19];
        req.ulPitch = area[16] / 8 * area[19];
        req.ulRows = device->Primary.ulRows;
        req.ulSize = req.ulPitch * req.ulRows;
        req.ulTileParams = device->ulPrimaryTileParams;
      } else if (primary && ulSettingOf(device, SET_PrimaryTiling) && (r->ulCaps & DDSCAPS_3DDEVICE)) {
        req.ulTilingFlags = ulPrimaryTilingFlags(device);
      } else if (primary || (r->ulCaps & DDSCAPS_OVERLAY) || !(r->ulCaps & DDSCAPS_FLIP) ||
                 (ulFourccOf(r->PixelFormat) && !(r->ulCaps2 & DDSCAPS2_EXTENDEDFORMATPRIMARY))) {
        req.ulTilingFlags = tilingFlags;
      } else {
        SurfRecord* p = device->pSurfCurrentPrimary;
        if (!p) {
          code = E_OUTOFMEMORY;
          break;
        }
        // A back buffer of the primary's size has to share its format index to be flipped with it.
        // If the display uses another layout, the primary is changed first, and a refusal ends the
        // whole creation, since another memory kind would not help.
        if (r->ulWidth == p->ulWidth && r->ulHeight == p->ulHeight) {
          req.ulFlags |= SCR_FORCED_INDEX;
          req.ulFormatIndex = ulSurfFormatIndex(p);
          r->ulSurfFlags |= SURF_FLAG_BACK_BUFFER;
          const ULONG word = ulSurfFormatIndex(p) << SURF_FORMAT_INDEX_SHIFT;
          if (device->ulDisplayFormatWord != word && !bSurfRetilePrimary(device, word)) {
            code = E_NOTIMPL;
            stop = true;
            break;
          }
        } else {
          req.ulTilingFlags = tilingFlags;
        }
      }
      // The index is cleared before the hardware layer runs, so a non-zero value afterwards means
      // that this attempt assigned a layout and not an earlier one.
      vSurfSetFormatIndex(r, 0);
      if (items[k].bFirstLevel) req.ulFlags |= SCR_FIRST_LEVEL;
      HRESULT hr = device->Hwl.pfnSurfaceCreate ? device->Hwl.pfnSurfaceCreate(device, r, &tryList, &req)
                                                : DDERR_CURRENTLYNOTAVAIL;
      if (hr != S_OK) {
        code = hr;
        break;
      }
      // The budget is charged before the memory is allocated. Running over it is reported as a
      // shortage of video memory, the one error that lets the next memory kind be tried.
      if (!bVidMemBudgetCharge(device, req.ulSize)) {
        code = DDERR_OUTOFVIDEOMEMORY;
        break;
      }
      r->ulBudgetCharge = req.ulSize;
      if (r->ulFormatCode == FOURCC_PBSM) vSurfSetFormatIndex(r, 0);
      r->ulPitch = req.ulPitch, r->ulSize = req.ulSize, r->ulPitchPixels = req.ulPitchPixels, r->ulRows = req.ulRows;
      r->ulAlignment = req.ulAlignment;
      if (r->ulSurfFlags2 & SURF_FLAG2_ARENA_ALIGN) r->ulAlignment = req.ulAlignment = ulSettingOf(device, SET_KessaArenaStartAlign);
      if (r->ulCaps2 & DDSCAPS2_VOLUME) r->ulSlicePitch = r->ulPitch * r->ulRows;
      const bool indexed = ulSurfFormatIndex(r) != 0;
      // Setting the charge to 0 keeps the sweep after the loop from giving the same amount back
      // twice.
      auto release = [&] {
        vVidMemBudgetRelease(device, r->ulBudgetCharge);
        r->ulBudgetCharge = 0;
      };
      // A primary gets no new allocation; its record is pointed at the display memory described in
      // device->Primary. Each GPU address is joined from two 32-bit halves, so a high word of 1
      // and a low word of 0x2000 give 0x100002000.
      if (primary) {
        AllocRecord& m = r->Alloc;
        m = AllocRecord{};
        m.ulPlacement = PLACEMENT_LOCAL;
        m.ulSize = r->ulSize;
        m.pvDriver = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(device->Primary.ulDriverAddr));
        m.ullGpuAddr = ULONGLONG{device->Primary.aulGpuAddr[1]} << 32 | device->Primary.aulGpuAddr[0];
        m.ullGpuAddr2 = ULONGLONG{device->Primary.aulGpuAddr2[1]} << 32 | device->Primary.aulGpuAddr2[0];
        m.hKmm = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(device->Primary.hKmm));
        if (m.hKmm) m.ulFlags |= 0x80020000;
        r->ulKind = PLACEMENT_LOCAL;
        r->ulSurfFlags = (r->ulSurfFlags & ~SURF_FLAG_LAYOUT_WANTED) | SURF_FLAG_DISPLAY_MEMORY;
        if (indexed) r->ulSurfFlags |= SURF_FLAG_LAYOUT_REGISTERED;
        // Without a driver address the surface does not count as having memory, so the tally after
        // the loop leaves it undone.
        if (m.pvDriver) {
          r->ulSurfFlags |= SURF_FLAG_HAS_MEMORY;
          r->ullSurfGpuAddr = m.ullGpuAddr;
          r->hSurfKmm = m.hKmm;
        }
        if (r->ulCaps & DDSCAPS_FLIP) {
          // Flip mode is switched on before the retile call and taken back if that is refused. The
          // memory flag is withdrawn too, so the item does not count as placed, and
          // vFlipModeSwitch runs only after success.
          device->ulFlipModeOn = 1;
          device->ulPrimarySamples = r->ulSampleCount;
          if (!bSurfRetilePrimary(device, ulSurfFormatIndex(r) << SURF_FORMAT_INDEX_SHIFT)) {
            device->ulFlipModeOn = 0;
            r->ulSurfFlags &= ~SURF_FLAG_HAS_MEMORY;
            code = E_NOTIMPL;
            stop = true;
            break;
          }
          vFlipModeSwitch(device);
        }
        if (r->ulCaps2 & DDSCAPS2_ADDITIONALPRIMARY) device->ulAdditionalPrimaryOn = 1;
      } else {
        if (r->ulSurfFlags & SURF_FLAG_DISPLAY_TARGET) vEscPrimaryFormat(r, device, 1);
        r->ulSurfFlags &= ~SURF_FLAG_LAYOUT_WANTED;
        if (indexed && (kind != PLACEMENT_LOCAL_INVISIBLE || device->Ks.bKmmInUse)) r->ulSurfFlags |= SURF_FLAG_LAYOUT_WANTED;
        // Packed levels share one allocation. Sizes of 4096, 1024 and 256 get offsets 0, 4096 and
        // 5120, and only the last item asks for memory, 5376 bytes in the head's name. The first
        // item's request supplies the other parameters.
        if (packing) {
          r->ulSurfFlags |= SURF_FLAG_SHARED_ALLOC;
          r->ulAllocOffset = offset;
          if (k == 0) packedRequest = req;
          offset += req.ulSize;
          if (k + 1 == work) {
            packedRequest.ulSize = offset;
            hr = reportAddress ? lSurfAllocFromRequest(requestFlags, &tryList, &packedRequest, device, head) : S_OK;
            // The head's own offset is 0; the attach read the allocation's extra word.
            head->ulAllocOffset = 0;
            if (hr != S_OK) {
              release();
              code = hr;
              break;
            }
          }
        } else if (req.ulAllocate && reportAddress) {
          hr = lSurfAllocFromRequest(requestFlags, &tryList, &req, device, r);
          if (hr != S_OK) {
            release();
            code = hr;
            break;
          }
        }
      }
      // Packed surfaces skip the finishing steps here because only the head has an address so far;
      // they are finished in a second pass once the addresses have been shared out.
      if (!packing) {
        hr = device->Hwl.pfnSurfaceFinish ? device->Hwl.pfnSurfaceFinish(device, r, -1) : S_OK;
        if (hr != S_OK) {
          code = hr;
          break;
        }
        r->pMemOwner = nullptr;
        if ((r->ulCaps & DDSCAPS_TEXTURE) && (r->ulSurfFlags & SURF_FLAG_HAS_MEMORY)) device->ulTextureCount++;
      }
      if (items[k].bFirstLevel && !packing) {
        if (r->ulSurfFlags & SURF_FLAG_BACK_BUFFER) device->ulFlipChainCount++;
        if ((r->ulSurfFlags & SURF_FLAG_BACK_BUFFER) || (r->ulCaps & DDSCAPS_OVERLAY)) {
          // The flag is taken off for the duration of the fill and put back afterwards, so the
          // clear sees the surface without it and the surface still ends up with it.
          const ULONG keep = r->ulSurfFlags2 & SURF_FLAG2_SPREAD_OVER_GPUS;
          r->ulSurfFlags2 &= ~SURF_FLAG2_SPREAD_OVER_GPUS;
          const bool yuv = bIsYuvFourCC(ulFourccOf(r->PixelFormat));
          // Zero is not black in YUV: luma 0x10 with both chroma values at 0x80 is video black.
          // Other surfaces are filled with 0.
          DdFillRequest fill = FillRequestOf(r, (r->ulCaps & DDSCAPS_OVERLAY) && yuv ? 0x108080 : 0, nullptr);
          lBltColorFill(device, &fill);
          r->ulSurfFlags2 |= keep;
          // A lock must wait for the clear: left unmarked in a buffer not yet sent, the clear would
          // land after what the application writes through its first lock.
          vSurfTrackUse(r, device->CmdBufs.pCmdBufCur);
          vCmdBufSubmitIfWork(device);
        }
        if ((l->dwFlags & DDRAWISURF_HASPIXELFORMAT) && (r->ulCaps & DDSCAPS_ZBUFFER)) {
          l->lpGbl->ddpfSurface.dwRGBBitCount = r->PixelFormat.dwRGBBitCount;
        }
        // With the setting on, the depth surface is only marked and gets no metadata here.
        // Otherwise a failed metadata allocation counts as a failed creation, even though the
        // surface already has its memory.
        if ((r->ulCaps & DDSCAPS_ZBUFFER) && ulSettingOf(device, SET_DeferZHwRamAlloc)) {
          r->ulSurfFlags3 |= SURF_FLAG3_DEPTH_DEFERRED;
        } else {
          hr = device->Hwl.pfnSurfaceAllocMetadata ? device->Hwl.pfnSurfaceAllocMetadata(device, r)
                                                   : DDERR_CURRENTLYNOTAVAIL;
          if (hr != S_OK) {
            code = hr;
            break;
          }
          r->bMetadata = 1;
        }
        if (!r->pVideoObject) {
          hr = lVidSurfaceObject(device, d, k, r);
          if (hr != S_OK) {
            code = hr;
            break;
          }
        }
      }
    }
    // After a failed item without memory, its charge goes back (one release per charge).
    for (WorkItem& w : items) {
      SurfRecord* r = w.pRecord;
      // A packed chain that succeeded is left out because, apart from its head, its records have
      // no memory flag yet; their charges would otherwise be released although the shared
      // allocation is in use.
      if (!(r->ulSurfFlags & SURF_FLAG_HAS_MEMORY) && r->ulBudgetCharge && !(packing && code == S_OK)) {
        vVidMemBudgetRelease(device, r->ulBudgetCharge);
        r->ulBudgetCharge = 0;
      }
    }
    done = 0;
    // Surfaces placed without an address get their memory later, by binding.
    for (WorkItem& w : items) {
      done += !reportAddress || (w.pRecord->ulSurfFlags & SURF_FLAG_HAS_MEMORY) ||
              (packing && head->ulSurfFlags & SURF_FLAG_HAS_MEMORY);
    }
    if (done == work) break;
    // Only a shortage of video memory is worth another attempt. Other errors would not change with
    // the memory kind, so they end the loop.
    if (code != S_OK && code != DDERR_OUTOFVIDEOMEMORY) break;
  }
  restoreFormats();
  // A refused retile ends the creation, whatever the items already hold.
  if (stop) return fail(code);
  // An item whose creation failed after it got its memory (slot 12, the metadata, the image's object)
  // is not created: only a shortage of video memory may leave the work to another candidate.
  if (code != S_OK && code != DDERR_OUTOFVIDEOMEMORY) return fail(code);
  if (done == work && code == S_OK && packing && reportAddress) {
    // Each record after the head takes a copy of the head's allocation moved by its own offset.
    // The process address and the second GPU address are moved only when set, since adding an
    // offset to null would make a missing address look real.
    for (ULONG k = 1; k < work; ++k) {
      SurfRecord* r = items[k].pRecord;
      r->Alloc = head->Alloc;
      const ULONG off = r->ulAllocOffset;
      r->Alloc.pvDriver = static_cast<BYTE*>(head->Alloc.pvDriver) + off;
      if (r->Alloc.pvProcess) r->Alloc.pvProcess = static_cast<BYTE*>(head->Alloc.pvProcess) + off;
      r->Alloc.ullGpuAddr += off;
      if (r->Alloc.ullGpuAddr2) r->Alloc.ullGpuAddr2 += off;
      r->ullSurfGpuAddr = r->Alloc.ullGpuAddr;
      r->hSurfKmm = head->hSurfKmm;
      r->ulKind = head->ulKind;
      r->ulSurfFlags |= SURF_FLAG_HAS_MEMORY;
    }
    for (ULONG k = 0; k < work && code == S_OK; ++k) {
      SurfRecord* r = items[k].pRecord;
      if (device->Hwl.pfnSurfaceFinish) code = device->Hwl.pfnSurfaceFinish(device, r, -1);
      // In this pass the first level's metadata is optional: if it fails, bMetadata stays 0 and
      // creation goes on. Only a failed pfnSurfaceFinish undoes the work, by setting done to 0 so
      // that the list is freed below.
      if (code == S_OK && items[k].bFirstLevel && !r->bMetadata && device->Hwl.pfnSurfaceAllocMetadata) {
        if (device->Hwl.pfnSurfaceAllocMetadata(device, r) == S_OK) r->bMetadata = 1;
      }
    }
    if (code != S_OK) done = 0;
  } else if (code == S_OK && done != work) {
    code = DDERR_OUTOFVIDEOMEMORY;
  }
  if (done != work) return fail(code != S_OK ? code : DDERR_OUTOFVIDEOMEMORY);
  // Every DirectDraw surface learns its address, pitch and memory kind.
  for (const WorkItem& w : items) {
    // Generated levels have no DirectDraw surface of their own. Writing them would overwrite the
    // values of the surface they belong to.
    if (!w.bOwnsGlobal) continue;
    SurfRecord* r = w.pRecord;
    DD_SURFACE_LOCAL* l = list[w.ulSurface];
    DD_SURFACE_GLOBAL* g = l->lpGbl;
    g->lPitch = static_cast<LONG>((r->ulSurfFlags & SURF_FLAG_ROTATED) && device->pSurfDesktopPrimary
                                      ? device->pSurfDesktopPrimary->ulPitch
                                      : r->ulPitch);
    if (r->ulCaps2 & DDSCAPS2_VOLUME) g->dwBlockSizeY = r->ulSlicePitch;
    g->fpVidMem = reportAddress ? reinterpret_cast<ULONG_PTR>(r->Alloc.pvDriver) : 1;
    l->ddsCaps.dwCaps &= ~(DDSCAPS_LOCALVIDMEM | DDSCAPS_NONLOCALVIDMEM);
    if (r->ulKind == PLACEMENT_LOCAL || r->ulKind == PLACEMENT_LOCAL_INVISIBLE) l->ddsCaps.dwCaps |= DDSCAPS_LOCALVIDMEM;
    if (r->ulKind == PLACEMENT_NONLOCAL) l->ddsCaps.dwCaps |= DDSCAPS_NONLOCALVIDMEM;
    vStatsSurfaceCreated(device, l->ddsCaps.dwCaps, r);
  }
  // An overlay (video surfaces are overlays) is made known to the image and its list is told; a YUV
  // list is announced.
  SurfRecord* r0 = pSurfOfLocal(l0);
  if (r0 && (r0->ulCaps & DDSCAPS_OVERLAY) && f0 != FOURCC_XENC) {
    const LONG answer = lVidEntryCall(kVidEntryOverlayCreate, device->pVideoObjA, d, nullptr);
    // The image may still refuse the overlay at this point. The list is then freed although
    // addresses were already written, and the image's answer becomes the error code.
    if (answer != 0) return fail(answer);
    // Every record of the list keeps the image's overlay object, so any of them can hand it back.
    const LONG object = lVidEntryCall(kVidEntryOverlayList, device->pVideoObjA,
                                      reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(n)), nullptr);
    for (ULONG i = 0; i < n; ++i) {
      SurfRecord* r = pSurfOfLocal(list[i]);
      if (r) r->pOverlayObject = reinterpret_cast<PVOID>(static_cast<LONG_PTR>(object));
    }
  }
  if (bIsYuvFourCC(f0)) lVidEntryCall(kVidEntryYuvCreated, device->pVideoObjB, d, nullptr);
  // The caps are read from the surface again because creation may have added the primary cap to an
  // extended-format primary.
  vPrimaryEffects(device, list[0]->ddsCaps.dwCaps, n, list);
  d->ddRVal = S_OK;
  return DDHAL_DRIVER_HANDLED;
}

// The creation code uses each entry and its global part without further tests, so one null among
// them rejects the whole list before the lock is taken or a record is made.
bool bListUsable(const DD_CREATESURFACEDATA* d) {
  if (!d->lplpSList || d->dwSCnt == 0) return false;
  for (ULONG i = 0; i < d->dwSCnt; ++i) {
    if (!d->lplpSList[i] || !d->lplpSList[i]->lpGbl) return false;
  }
  return true;
}

}  // namespace

extern "C" {

DWORD APIENTRY DdCreateSurface(PVOID data) {
  auto* d = static_cast<DD_CREATESURFACEDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  if (!device) {
    d->ddRVal = DDERR_INVALIDOBJECT;
    return DDHAL_DRIVER_HANDLED;
  }
  if (!bListUsable(d)) {
    d->ddRVal = DDERR_INVALIDPARAMS;
    return DDHAL_DRIVER_HANDLED;
  }
  // The two scopes are undone in reverse order when the function returns, so the floating-point
  // scope ends while the lock is still held.
  DxLockedScope entry(DX_KIND_CREATE_SURFACE);
  FpSaveScope fp(device);
  return ulCreateSurfaces(device, d);
}

// Checks in order: system memory, non-local without "AGPEnable", the user-memory formats, then the
// device's format lists through the hardware layer.
DWORD APIENTRY DdCanCreateSurface(PVOID data) {
  auto* d = static_cast<DD_CANCREATESURFACEDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  if (!device || !d->lpDDSurfaceDesc) {
    d->ddRVal = device ? DDERR_INVALIDPARAMS : DDERR_INVALIDOBJECT;
    return DDHAL_DRIVER_HANDLED;
  }
  FpSaveScope fp(device);
  const DDSURFACEDESC& desc = *d->lpDDSurfaceDesc;
  const DWORD caps = desc.ddsCaps.dwCaps;
  // The command-channel surfaces live in system memory and the private ones follow their own rules.
  const ULONG fourcc = ulFourccOf(desc.ddpfPixelFormat);
  if (fourcc == FOURCC_TES1 || fourcc == FOURCC_ZYNC) {
    d->ddRVal = lTes1SurfCanCreate(device, fourcc);
    return DDHAL_DRIVER_HANDLED;
  }
  // Without "KessaAllowed" the layer's format lists (which then leave them out) decide.
  if (bIsPrivateFourCC(&desc.ddpfPixelFormat) && ulSettingOf(device, SET_KessaAllowed)) {
    d->ddRVal = lCanCreatePrivateSurface(device, d);
    return DDHAL_DRIVER_HANDLED;
  }
  if (caps & DDSCAPS_SYSTEMMEMORY) {
    d->ddRVal = DDERR_CURRENTLYNOTAVAIL;
    return DDHAL_DRIVER_HANDLED;
  }
  // The video image may refuse an overlay; its answer is the code.
  if (caps & DDSCAPS_OVERLAY) {
    const LONG refused = lVidEntryCall(kVidEntryOverlayCheck, device->pVideoObjA, d->lpDDSurfaceDesc, nullptr);
    if (refused != 0) {
      d->ddRVal = refused;
      return DDHAL_DRIVER_HANDLED;
    }
  }
  if ((caps & DDSCAPS_NONLOCALVIDMEM) && ulSettingOf(device, SET_AGPEnable) == 0) {
    d->ddRVal = DDERR_CURRENTLYNOTAVAIL;
    return DDHAL_DRIVER_HANDLED;
  }
  const DDPIXELFORMAT& pf = desc.ddpfPixelFormat;
  // These formats are answered here and do not reach the hardware layer's lists. A DDES surface
  // has to be exactly 32 by 32 at 16 bits.
  if (d->bIsDifferentPixelFormat && (pf.dwFlags & DDPF_FOURCC)) {
    if (pf.dwFourCC == FOURCC_DDES) {
      const bool ok = desc.dwWidth == 32 && desc.dwHeight == 32 && pf.dwRGBBitCount == 16;
      d->ddRVal = ok ? S_OK : DDERR_UNSUPPORTED;
      return DDHAL_DRIVER_HANDLED;
    }
    if (pf.dwFourCC == FOURCC_PBSM) {
      d->ddRVal = S_OK;  // placed by the private surfaces' own descriptor
      return DDHAL_DRIVER_HANDLED;
    }
  }
  HRESULT hr = S_OK;
  // Without a hardware function for the question the answer stays S_OK, so the surface is
  // accepted.
  if (device->Hwl.pfnCanCreateSurface) hr = device->Hwl.pfnCanCreateSurface(device, d->lpDDSurfaceDesc, d->bIsDifferentPixelFormat);
  d->ddRVal = hr;
  return DDHAL_DRIVER_HANDLED;
}

DWORD APIENTRY DdDestroySurface(PVOID data) {
  auto* d = static_cast<DD_DESTROYSURFACEDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  if (!device || !d->lpDDSurface || !d->lpDDSurface->lpGbl) {
    d->ddRVal = device ? DDERR_INVALIDPARAMS : DDERR_INVALIDOBJECT;
    return DDHAL_DRIVER_HANDLED;
  }
  DeviceLock* lock = pDxDeviceLock();
  const LONG state = DriverCalls.pfnStateWord ? DriverCalls.pfnStateWord(device->hDev2D) : -1;
  // The value -1 stands for an unknown state, but it has bit 0 set like any odd number, so it has
  // to be excluded before the bit is tested.
  const bool plain = state != -1 && (state & 1);
  DxCallbackState entry{};
  // The two ways of entering each have their own way of leaving, so the choice made here has to be
  // repeated at the end with the same `plain` value.
  if (lock) entry = plain ? vDxCallbackEnter(lock, DX_KIND_DESTROY_SURFACE) : vDxLockOpenWindow(lock, DX_KIND_DESTROY_SURFACE);
  DWORD result = DDHAL_DRIVER_HANDLED;
  {
    FpSaveScope fp(device);
    DD_SURFACE_LOCAL* l = d->lpDDSurface;
    vSurfReleaseMem(l, device);  // the Direct3D handle tables let go of it first
    SurfRecord* s = pSurfOfLocal(l);
    d->ddRVal = S_OK;
    const ULONG f = ulFourccOf(l->lpGbl->ddpfSurface);
    if (f == FOURCC_TES1 || f == FOURCC_ZYNC) {
      lTes1SurfDestroy(device, l->lpGbl);
    } else if (bIsUserMemFormat(l->lpGbl->ddpfSurface)) {
      vSurfRecordFree(device, s);
      // The record is gone, so the link is cleared to keep a later lookup from reaching freed
      // memory.
      l->lpGbl->dwReserved1 = 0;
    } else if (bVidClaimsSurface(device, l->lpGbl)) {
      // The image made it; the image takes it apart, and is told when an overlay goes.
      result = static_cast<DWORD>(lVidEntryCall(kVidEntryDestroy, device->pVideoObjB, d, nullptr));
      if (d->ddRVal == S_OK && (l->ddsCaps.dwCaps & DDSCAPS_OVERLAY)) {
        lVidEntryCall(kVidEntryOverlayGone, device->pVideoObjA, nullptr, nullptr);
      }
    } else if (s) {
      // The display lets go of a surface only when slot 26 says so: the spin has no time-out.
      while (ulSurfBusy(device, s) == static_cast<ULONG>(DDERR_WASSTILLDRAWING)) {
      }
      vSurfRetireFence(s, device);
      // The present state must not keep a pointer to a record that is about to be freed. The same
      // reason puts the image's notices and the statistics before the freeing: both still use the
      // record.
      if (device->Present.pSurfLastPresented == s) device->Present.pSurfLastPresented = nullptr;
      if (!device->Ks.bKmmInUse && (s->ulSurfFlags & SURF_FLAG_LAYOUT_WANTED)) vKmmUnregisterSurface(device, s);
      // The image lets go of an overlay and of its overlay object before the records go.
      if ((s->ulCaps & DDSCAPS_OVERLAY) && f != FOURCC_XENC) {
        lVidEntryCall(kVidEntryOverlayDestroy, device->pVideoObjA, d, nullptr);
        lVidEntryCall(kVidEntryOverlayGone, device->pVideoObjA, s->pOverlayObject, nullptr);
      }
      vStatsSurfaceDestroyed(device, s, l->ddsCaps.dwCaps);
      // A list of one lets the destroy path use the same freeing routine that a failed creation
      // uses.
      DD_SURFACE_LOCAL* one[1] = {l};
      vSurfFreeList(device, one, 1);
    }
  }
  if (lock) plain ? vDxCallbackLeave(entry) : vDxLockCloseWindow(entry);
  return result;
}

DWORD APIENTRY DdCreateSurfaceEx(PVOID data) {
  auto* d = static_cast<DD_CREATESURFACEEXDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DxLockedScope entry(DX_KIND_CREATE_SURFACE);
  // A missing local or global part gives a null device, which is passed on as it is; this callback
  // makes no check of its own and writes no result code.
  vSurfCreateAttach(d->lpDDLcl && d->lpDDLcl->lpGbl ? pDdDevice(d->lpDDLcl->lpGbl) : nullptr, d);
  return DDHAL_DRIVER_HANDLED;
}

DWORD APIENTRY DdGetDriverState(PVOID data) {
  auto* d = static_cast<DD_GETDRIVERSTATEDATA*>(data);
  if (d) d->ddRVal = DDERR_UNSUPPORTED;
  return DDHAL_DRIVER_NOTHANDLED;
}

DWORD APIENTRY DdDestroyDDLocal(PVOID data) {
  auto* d = static_cast<DD_DESTROYDDLOCALDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceLock* lock = pDxDeviceLock();
  DxCallbackState w{};
  if (lock) w = vDxLockOpenWindow(lock, DX_KIND_DESTROY_DDLOCAL);
  d->ddRVal = S_OK;
  // The result is already S_OK, so a local without a global part has nothing taken down and still
  // reports success.
  if (d->pDDLcl && d->pDDLcl->lpGbl) vSurfNodeDestroy(pSurfHandleNodeFind(d->pDDLcl), pDdDevice(d->pDDLcl->lpGbl));
  if (lock) vDxLockCloseWindow(w);
  return DDHAL_DRIVER_HANDLED;
}

DWORD APIENTRY DdCanCreateD3DBuffer(PVOID data) {
  auto* d = static_cast<DD_CANCREATESURFACEDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  if (!device || !d->lpDDSurfaceDesc) {
    d->ddRVal = DDERR_INVALIDPARAMS;
    return DDHAL_DRIVER_HANDLED;
  }
  FpSaveScope fp(device);
  const DWORD caps2 = d->lpDDSurfaceDesc->ddsCapsEx.dwCaps2;
  // The command buffer test comes first, so a request that also carries a vertex or index cap is
  // still refused. A buffer with none of these caps depends on the VBImplicit setting.
  if (caps2 & DDSCAPS2_COMMANDBUFFER) {
    d->ddRVal = DDERR_UNSUPPORTED;
  } else if (caps2 & (DDSCAPS2_VERTEXBUFFER | DDSCAPS2_INDEXBUFFER)) {
    d->ddRVal = S_OK;
  } else {
    d->ddRVal = ulSettingOf(device, SET_VBImplicit) ? S_OK : DDERR_UNSUPPORTED;
  }
  return DDHAL_DRIVER_HANDLED;
}

// The buffer records are the Direct3D front end's: these only find the device and take the lock.
DWORD APIENTRY DdCreateD3DBuffer(PVOID data) {
  auto* d = static_cast<DD_CREATESURFACEDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  if (!device || !d->lplpSList || d->dwSCnt == 0 || !d->lplpSList[0]) {
    d->ddRVal = device ? DDERR_INVALIDPARAMS : DDERR_INVALIDOBJECT;
    return DDHAL_DRIVER_HANDLED;
  }
  DxLockedScope entry(DX_KIND_D3D_BUFFER);
  FpSaveScope fp(device);
  // Every surface of the list gets its record; the answer is the last one's.
  for (DWORD i = 0; i < d->dwSCnt; ++i) {
    DD_SURFACE_LOCAL* surface = d->lplpSList[i];
    d->ddRVal = surface ? dBufferCreate(device, surface, d->lpDDSurfaceDesc, d->lpDD) : DDERR_INVALIDPARAMS;
  }
  return DDHAL_DRIVER_HANDLED;
}
DWORD APIENTRY DdDestroyD3DBuffer(PVOID data) {
  auto* d = static_cast<DD_DESTROYSURFACEDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  DxLockedScope entry(DX_KIND_D3D_BUFFER);
  FpSaveScope fp(device);
  // The device is tested only here, after both scopes are open, so a missing device is still
  // reported as an invalid object. The lock and unlock callbacks follow the same pattern.
  d->ddRVal = device ? dBufferDestroy(device, d->lpDDSurface) : DDERR_INVALIDOBJECT;
  return DDHAL_DRIVER_HANDLED;
}
DWORD APIENTRY DdLockD3DBuffer(PVOID data) {
  auto* d = static_cast<DD_LOCKDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  DxLockedScope entry(DX_KIND_D3D_BUFFER);
  FpSaveScope fp(device);
  d->ddRVal = device ? dBufferLock(device, d) : DDERR_INVALIDOBJECT;
  return DDHAL_DRIVER_HANDLED;
}
DWORD APIENTRY DdUnlockD3DBuffer(PVOID data) {
  auto* d = static_cast<DD_UNLOCKDATA*>(data);
  if (!d) return DDHAL_DRIVER_HANDLED;
  DeviceRecord* device = pDdDevice(d->lpDD);
  DxLockedScope entry(DX_KIND_D3D_BUFFER);
  FpSaveScope fp(device);
  // The buffer's record is kept in the reserved word of the surface's global part. If either part
  // is missing, a null record is passed on and the answer is left to dBufferUnlock.
  auto* record = d->lpDDSurface && d->lpDDSurface->lpGbl ? reinterpret_cast<BufRecord*>(d->lpDDSurface->lpGbl->dwReserved1)
                                                          : nullptr;
  d->ddRVal = device ? dBufferUnlock(record, device) : DDERR_INVALIDOBJECT;
  return DDHAL_DRIVER_HANDLED;
}

}  // extern "C"

// The private "TES1" and "ZYNC" surfaces the command channel runs in: user memory the runtime
// allocates, and for "TES1" a driver record and the hardware layer's diagnostic block at lock.
#include <algorithm>
#include <cstring>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/surf_record.h"
#include "ddi/ddraw_surface.h"
#include "hwl6/settings.h"
#include "hwl8/settings.h"
#include "mgpu/stats.h"
#include "win/status.h"

namespace {

// Decides whether such a surface can exist, sizes its user memory, copies the diagnostic block in
// at lock and frees the driver record at destroy. pTesBlock is the shared source of the block and
// its size, so creation and lock see the same data. A "TES1" surface carries a SurfRecord in
// dwReserved1; other codes get memory alone.
constexpr ULONG kFourccTes1 = 0x31534554;  // "TES1"
constexpr ULONG kOtherMinBytes = 0xC0000;

// The layer's diagnostic block, or null when it provides none.
const ULONG* pTesBlock(const DeviceRecord* device, ULONG* bytes) {
  const ULONG* block = nullptr;
  *bytes = 0;
  // Just families 8 and 6 can supply a block; for others the result is null with size 0.
  if (device->ulFamilyCode == 8) {
    if (const Hwl8Settings* t = pHwl8Settings(device)) block = t->pulDataBlock, *bytes = t->ulDataBlockBytes;
  } else if (device->ulFamilyCode == 6) {
    if (const Hwl6Settings* t = pHwl6Settings(device)) block = t->pulDataBlock, *bytes = t->ulDataBlockBytes;
  }
  if (!block) *bytes = 0;
  return block;
}

}  // namespace

LONG lTes1SurfCanCreate(DeviceRecord* device, ULONG fourcc) {
  // Other codes are not judged here and pass.
  if (fourcc != kFourccTes1) return 0;
  ULONG bytes;
  return pTesBlock(device, &bytes) && bytes ? 0 : E_NOTIMPL;
}

LONG lTes1SurfCreate(DeviceRecord* device, DD_CREATESURFACEDATA* d) {
  if (d->dwSCnt != 1) return E_INVALIDARG;
  DD_SURFACE_LOCAL* l = d->lplpSList[0];
  DD_SURFACE_GLOBAL* g = l->lpGbl;
  const ULONG fourcc = g->ddpfSurface.dwFourCC;
  const ULONGLONG area = static_cast<ULONGLONG>(g->wWidth) * g->wHeight;
  ULONG blockBytes = 0;
  pTesBlock(device, &blockBytes);
  // The area is a 64-bit product, so it cannot wrap before the limit check. A 640x480 surface of
  // another code needs 307200 bytes but gets 0xC0000, which is 786432.
  const ULONGLONG want = fourcc == kFourccTes1 ? std::max<ULONGLONG>(blockBytes, area) : std::max<ULONGLONG>(area, kOtherMinBytes);
  if (want > 0x7FFFFFFF) return E_INVALIDARG;
  const ULONG size = static_cast<ULONG>(want);
  if (fourcc == kFourccTes1) {
    SurfRecord* s = pSurfRecordAlloc(FALSE, static_cast<ObjPool*>(device->pSurfPool), device);
    if (!s) return E_OUTOFMEMORY;
    s->ulBpp = 8;
    s->PixelFormat = g->ddpfSurface;
    s->ulFormatCode = fourcc;
    s->ulWidth = s->ulPitch = s->ulPitchPixels = g->wWidth;
    s->ulHeight = s->ulRows = g->wHeight;
    s->ulSlices = 1;
    s->ulSize = size;
    g->dwReserved1 = reinterpret_cast<ULONG_PTR>(s);
  }
  g->fpVidMem = DDHAL_PLEASEALLOC_USERMEM;
  g->dwUserMemSize = size;
  g->lPitch = static_cast<LONG>(g->wWidth);
  g->ddpfSurface.dwRGBBitCount = 8;
  return S_OK;
}

LONG lTes1SurfLock(DeviceRecord* device, DD_SURFACE_GLOBAL* g) {
  // A value at or below the allocation marker means no real memory is attached yet.
  if (g->ddpfSurface.dwFourCC != kFourccTes1 || g->fpVidMem <= DDHAL_PLEASEALLOC_USERMEM) return S_OK;
  ULONG bytes;
  const ULONG* block = pTesBlock(device, &bytes);
  if (!block) return S_OK;
  // Each lock copies the block afresh, overwriting what the surface held, and stops at the smaller
  // of the two sizes.
  std::memcpy(reinterpret_cast<void*>(g->fpVidMem), block, std::min(bytes, g->dwUserMemSize));
  return S_OK;
}

LONG lTes1SurfDestroy(DeviceRecord* device, DD_SURFACE_GLOBAL* g) {
  if (auto* s = reinterpret_cast<SurfRecord*>(g->dwReserved1)) vSurfRecordFree(device, s);
  // Cleared so a repeated call finds no record to free.
  g->dwReserved1 = 0;
  return S_OK;
}

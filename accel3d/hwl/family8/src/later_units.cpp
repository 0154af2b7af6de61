// The least behaviour of services the surface slots call whose own units are built later: the blit
// descriptor filler and CPU-access conversion, the flip-mode and host-write steps, the Clear unit, the
// multisample decoder, and the context's full-emit word.
// Weak, so the real definitions replace them.
#include <cstring>

#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "hwl8/surface.h"
#include "win/status.h"

#define LATER_UNIT __attribute__((weak))

LATER_UNIT void vHwl8FillBltSurfaceDesc(DeviceRecord* device, BltSurfaceDesc* d, SurfRecord* s, ULONG sliceOffset) {
  vHwFillSurfInfo(device, d, s);
  const Hwl8SurfWords* w = pHwl8Words(s);
  d->GpuAddress.Set(d->GpuAddress.Value() + sliceOffset);
  d->Format = w->ulHwFormat;
  d->TileMode = Hwl8ArrayModeTable[w->ulAddrMode < 19 ? w->ulAddrMode : 0][0];
  d->SampleCount = s->ulSampleCount ? s->ulSampleCount : 1;
  d->IsDepth = (s->ulCaps & DDSCAPS_ZBUFFER) ? 1 : 0;
  d->BaseTileSwizzle = s->ulTileWord;
}

// No surface needs the conversion until the descriptor unit decides which do.
LATER_UNIT HRESULT dHwl8ConvertForCpu(DeviceRecord*, SurfRecord*, ULONG) { return S_OK; }
LATER_UNIT void vHwl8SetHeadsFlipMode(DeviceRecord*, SurfRecord*) {}
LATER_UNIT void vHwl8FlushHostWrites(DeviceRecord* device) {
  if (device->Regs.pulWindow && device->Regs.ulWindowWords > 5408) {
    device->Regs.pulWindow[5408] = 1;
    device->Regs.pulWindow[5408] = 1;
  }
}

LATER_UNIT HRESULT dHwl8ExpandMetadata(DeviceRecord*, SurfRecord*) { return S_OK; }
// Clear colours pack for the 8-bit-per-channel formats only.
LATER_UNIT BOOL bHwl8PackClearColor(DeviceRecord*, SurfRecord* s) {
  return (pHwl8Words(s)->ulFormatMarks & HWL8_MARK_8888) ? TRUE : FALSE;
}
// The depth clear of a whole surface as a plain fill of its HTILE.
LATER_UNIT HRESULT dHwl8ClearDepthStencil(const RECTL*, DeviceRecord* device, SurfRecord* s, ULONG, FLOAT, ULONG) {
  SurfHwRecord* hw = pHwl8Hw(s);
  if (!hw || !hw->Meta.Htile.pvDriver) return MakeDdHresult(0x827);
  return dHwl8FillMetadata(device, &hw->Meta.Htile, 0);
}
LATER_UNIT void vHwl8MsaaExponents(DeviceRecord*, SurfRecord* s, ULONG* sampleExp, ULONG* fragmentExp) {
  ULONG e = 0;
  while (e < 4 && (2u << e) <= s->ulSampleCount) ++e;
  *sampleExp = *fragmentExp = e;
}
// The context's hardware state has no full-emit word and no resolve surface yet.
LATER_UNIT void vHwl8SetFullEmit(D3dContext*) {}
LATER_UNIT void vHwl8ReleaseResolveSurface(DeviceRecord*, SurfRecord*) {}

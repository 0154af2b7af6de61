// Multisampling pieces both layers share.
#include "hwl/msaa_common.h"

#include "core/device_core.h"
#include "core/surf_internal.h"

// Creates an internal surface with another surface's size and format, and repeats failed resolves
// in a fallback mode. Local placements are listed first; the nonlocal one is added only on request
// and when the AGP setting is neither 0 nor 2.
SurfRecord* pHwlMakeSuperSampleSurface(DeviceRecord* d, const SurfRecord* single, BOOL nonLocal) {
  InternalSurfDesc desc{};
  desc.ulWidth = single->ulWidth, desc.ulHeight = single->ulHeight, desc.ulDepth = 1;
  desc.PixelFormat = single->PixelFormat;
  desc.lRequestFlags = static_cast<LONG>((single->ulSurfFlags >> 16) & 0x1F);
  desc.lCaps = 0x2000;
  const ULONG agp = ulSettingOf(d, SET_AGPEnable);
  ULONG n = 0;
  desc.alKind[n++] = PLACEMENT_LOCAL;
  desc.alKind[n++] = PLACEMENT_LOCAL_INVISIBLE;
  if (nonLocal && agp != 0 && agp != 2) desc.alKind[n++] = PLACEMENT_NONLOCAL;
  desc.ulKindCount = n;
  return pSurfCreateInternal(d, &desc);
}

// A status of 0 on entry asks for a first attempt, while a nonzero one goes straight to the retry
// test. At most one retry follows, after bRetry accepts and bExpand succeeds.
ULONG ulHwlResolveWithRetry(BltResolveRequest* r, ULONG status, const HwlResolveRetry& retry) {
  auto resolve = [&] { return retry.ulResolve(r, retry.pContext); };
  if (status == 0) status = resolve();
  if (status != 0 && retry.bRetry(r, status, retry.pContext) && retry.bExpand(retry.pContext)) {
    r->Mode = 2, r->SubMode = 0;
    status = resolve();
  }
  return status;
}

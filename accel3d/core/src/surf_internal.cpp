// Driver-internal surfaces. Creating one from its descriptor belongs to surface creation, which is not
// built yet: no internal surface is made.
#include "core/surf_internal.h"

#include "core/alloc.h"
#include "core/device_core.h"

SurfRecord* pSurfCreateInternal(DeviceRecord*, const InternalSurfDesc*) { return nullptr; }

namespace {
InternalSurfDesc Descriptor(const DDPIXELFORMAT* format, ULONG width, ULONG height) {
  InternalSurfDesc d{};
  d.ulWidth = width;
  d.ulHeight = height;
  d.ulDepth = 1;
  if (format) d.PixelFormat = *format;
  return d;
}
}  // namespace

SurfRecord* pSurfCreateInternalRect(const DDPIXELFORMAT* format, DeviceRecord* device, ULONG width, ULONG height) {
  InternalSurfDesc d = Descriptor(format, width, height);
  d.ulKindCount = 1;
  d.alKind[0] = PLACEMENT_LOCAL;
  return pSurfCreateInternal(device, &d);
}

SurfRecord* pSurfCreateInternalPlaced(DeviceRecord* device, ULONG width, ULONG height, const DDPIXELFORMAT* format,
                                      ULONG firstWord, ULONG lastWord) {
  InternalSurfDesc d = Descriptor(format, width, height);
  d.ulFlags = firstWord;
  d.ulFormatIndex = lastWord;
  if (ulSettingOf(device, SET_AGPEnable) == 1) {
    d.alKind[d.ulKindCount++] = PLACEMENT_NONLOCAL;
  }
  d.alKind[d.ulKindCount++] = PLACEMENT_LOCAL;
  d.alKind[d.ulKindCount++] = PLACEMENT_CACHED;
  return pSurfCreateInternal(device, &d);
}

// Video-acceleration image binding.
#include "core/device_core.h"

VideoDllEntryTable VideoDllEntries;

// Video-memory services for the image are not built yet: nothing is allocated.
void vVidMemoryAlloc(DeviceRecord*, ULONG, PVOID* out, ULONG) {
  if (out) *out = nullptr;
}
BOOL bVidMemoryFree(DeviceRecord*, PVOID) { return FALSE; }

// Loading the video image and creating its objects are not built yet: the objects stay 0.
void vVideoObjectsCreate(DeviceRecord*) {}
void vVideoObjectsDestroy(DeviceRecord*) {}

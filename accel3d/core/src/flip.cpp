// Flip, vertical blank, scan line and overlay callbacks. Not built yet.
#include "core/exports.h"
#include "win/status.h"

extern "C" {
DWORD APIENTRY DdFlip(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdGetFlipStatus(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdWaitForVerticalBlank(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdGetScanLine(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdUpdateOverlay(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
DWORD APIENTRY DdSetOverlayPosition(PVOID) { return DDHAL_DRIVER_NOTHANDLED; }
}

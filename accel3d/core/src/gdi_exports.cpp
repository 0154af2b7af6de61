// The GDI acceleration exports: thin wrappers that run the hardware layer's GDI operation of one slot
// on GPU 1 and make sure the work reaches the GPU, and the two queries of what the driver offers.
#include <cstddef>
#include <cstring>

#include "core/blt.h"
#include "core/device_core.h"
#include "core/exports.h"

namespace {
using PFN_GDI_OP = void(APIENTRY*)(DeviceRecord*, PVOID);

// The member pointer picks the slot, so each export differs only in the slot it names. A null
// device or an empty slot returns before the mask is touched, and the caller gets no sign that
// nothing ran.
void vRunGdiOp(DeviceRecord* device, HwlOp HwlDispatchTable::*slot, PVOID request) {
  if (!device || !(device->Hwl.*slot)) return;
  vMgpuPushMask(device, 1);
  reinterpret_cast<PFN_GDI_OP>(device->Hwl.*slot)(device, request);
  // This pop pairs with the push above, so a return added between them would leave the mask stack
  // unbalanced. The popped mask goes to the command buffer before the submit.
  vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  vCmdBufSubmitIfWork(device);
}
}  // namespace

extern "C" {
void APIENTRY vGDI3DStretchBlt(DeviceRecord* d, PVOID r) { vRunGdiOp(d, &HwlDispatchTable::pfnGdiStretchBlt, r); }
void APIENTRY vGDI3DAlphaBlt(DeviceRecord* d, PVOID r) { vRunGdiOp(d, &HwlDispatchTable::pfnGdiAlphaBlt, r); }
void APIENTRY vGDI3DGradientFill(DeviceRecord* d, PVOID r) { vRunGdiOp(d, &HwlDispatchTable::pfnGdiGradientFill, r); }
void APIENTRY vGDI3DAATextOut(DeviceRecord* d, PVOID r) { vRunGdiOp(d, &HwlDispatchTable::pfnGdiAATextOut, r); }
void APIENTRY vGDI3DSolidFill(DeviceRecord* d, PVOID r) { vRunGdiOp(d, &HwlDispatchTable::pfnGdiSolidFill, r); }
void APIENTRY vGDI3DStretchBlt_WA(DeviceRecord* d, PVOID r) { vRunGdiOp(d, &HwlDispatchTable::pfnGdiStretchBltWA, r); }
void APIENTRY vGDI3DAlphaBlt_WA(DeviceRecord* d, PVOID r) { vRunGdiOp(d, &HwlDispatchTable::pfnGdiAlphaBltWA, r); }
void APIENTRY vGDI3DGradientFill_WA(DeviceRecord* d, PVOID r) {
  vRunGdiOp(d, &HwlDispatchTable::pfnGdiGradientFillWA, r);
}
void APIENTRY vGDI3DAATextOut_WA(DeviceRecord* d, PVOID r) { vRunGdiOp(d, &HwlDispatchTable::pfnGdiAATextOutWA, r); }
void APIENTRY vGDI3DSolidFill_WA(DeviceRecord* d, PVOID r) { vRunGdiOp(d, &HwlDispatchTable::pfnGdiSolidFillWA, r); }
void APIENTRY vGDI3DDesktopComposition_WA(DeviceRecord* d, PVOID r) {
  vRunGdiOp(d, &HwlDispatchTable::pfnGdiDesktopCompositionWA, r);
}
void APIENTRY vGDI3DTalenEncode_WA(DeviceRecord* d, PVOID r) { vRunGdiOp(d, &HwlDispatchTable::pfnGdiTalenEncodeWA, r); }
void APIENTRY vGDI3DTalenTranslatePalette_WA(DeviceRecord* d, PVOID r) {
  vRunGdiOp(d, &HwlDispatchTable::pfnGdiTalenTranslatePaletteWA, r);
}

BOOL APIENTRY bGDI3DQueryDesktopCompositionSupport(DeviceRecord* device, ULONG* caps) {
  // The first word is the size the caller states for its block, and a smaller block is refused
  // before the second word is touched.
  if (!device || !caps || caps[0] < GDI_CAPS_BLOCK_MIN_BYTES) return FALSE;
  // The bit is ORed in, so bits the caller already set survive.
  caps[1] |= GDI_CAPS_OFFERED;
  return TRUE;
}

BOOL APIENTRY bGDI3DQueryInfo(DeviceRecord* device, ULONG reserved, ULONG* info) {
  if (!device || !info || reserved != 0) return FALSE;
  // No size is passed in, so the caller must supply at least GDI_INFO_BLOCK_BYTES. Everything but
  // the version word reads as zero.
  std::memset(info, 0, GDI_INFO_BLOCK_BYTES);
  info[0] = GDI_INFO_VERSION;
  return TRUE;
}
}

// What the family-8 surface units share: their result codes and the small look-ups they all make.
#pragma once
#include "addrlib/surfaddr_calc.h"
#include "core/library_client.h"
#include "hwl8/surface.h"
#include "win/status.h"

namespace hwl8 {

constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr HRESULT kOutOfVideoMemory = MakeDdHresult(0x17C);

// The device's address-library instance, or null before the enable slot made it.
inline SurfAddrCalc* pCalc(DeviceRecord* device) {
  Hwl8Private* priv = pHwl8Private(device);
  return priv ? static_cast<SurfAddrCalc*>(priv->hSurfAddr) : nullptr;
}
inline bool bVariant(const DeviceRecord* device) {
  return bHwl8IsChip100Variant(ulChipCode(device), ulChipRevision(device));
}
// A field of the family's settings tail; 0 without one.
inline ULONG ulTail(const DeviceRecord* device, ULONG Hwl8Settings::*field) {
  const Hwl8Settings* t = pHwl8Settings(device);
  return t ? t->*field : 0;
}
// The GPU mask on top of the GPU-mask stack; 1 (the first GPU) when the stack is empty or its top 0.
inline ULONG ulGpuMaskTop(const DeviceRecord* device) {
  const GpuMaskStack& st = device->MaskStack;
  const ULONG top = st.lDepth >= 0 && st.lDepth < static_cast<LONG>(GPU_MASK_STACK_ENTRIES) ? st.aulEntry[st.lDepth] : 0;
  return top ? top : 1;
}
inline ULONG ulFourccOf(const SurfRecord* s) {
  return (s->PixelFormat.dwFlags & DDPF_FOURCC) ? s->PixelFormat.dwFourCC : 0;
}

}  // namespace hwl8

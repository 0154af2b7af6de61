// What the family-6 surface units share: the device's library handles and a settings field.
#pragma once
#include "addrlib/surfaddr_calc.h"
#include "blit/bltlib.h"
#include "hwl6/hwl6.h"

namespace hwl6 {

// The device's address-library instance, or null before the enable slot made it.
inline SurfAddrCalc* pCalc(DeviceRecord* device) {
  Hwl6Private* p = pHwl6Private(device);
  return p ? static_cast<SurfAddrCalc*>(p->hSurfAddr) : nullptr;
}
// The device's blit-library context, or null.
inline BltLibHandle hBlt(DeviceRecord* device) {
  Hwl6Private* p = pHwl6Private(device);
  return p ? static_cast<BltLibHandle>(p->hBltContext) : nullptr;
}
// A field of the family's settings tail; 0 without one.
inline ULONG ulTail(DeviceRecord* device, ULONG Hwl6Settings::*field) {
  const Hwl6Settings* t = pHwl6Settings(device);
  return t ? t->*field : 0;
}

}  // namespace hwl6

// Shared by the WDDM path's sources: the message prefix and small record steps.
#pragma once
#include "frame.h"
#include "modehelper/wddm.h"

#define WDM(method, text) MH_TEXT("MODEHELPER: CWDDM::", method, text)
#define WDM_EXCEPTION(method) WDM(method, "Exception Encountered!")

namespace wddm {

inline void SetSafeMode(SubAdapterDriverConfig* s) {
  s->width = kTalenSafeWidth;
  s->height = kTalenSafeHeight;
  s->bitsPerPel = kTalenSafeBitsPerPel;
  s->refreshRate = kTalenSafeRefresh;
}
inline void SetMode(SubAdapterDriverConfig* s, const DEVMODEW& m) {
  s->width = m.dmPelsWidth;
  s->height = m.dmPelsHeight;
  s->bitsPerPel = m.dmBitsPerPel;
  s->refreshRate = m.dmDisplayFrequency;
}
inline void SwapSubs(AdapterDriverConfig* c) { std::swap(c->sub[0], c->sub[1]); }

}  // namespace wddm

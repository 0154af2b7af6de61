// The WDDM path: only what the dispatcher and the main object call, none of it available yet.
#include "modehelper/wddm.h"

#include "later.h"

// Stands as the whole ending of each method: no return follows it in these DWORD functions, so the
// macro itself has to leave the method. It takes just the method name, and destination stays a
// named parameter in each of them while nearly all the other parameters are unnamed, since nothing
// reads them.
#define WDDM_LATER(method) MH_LATER("MODEHELPER: CWDDM::", method)

DWORD CWDDM::GetDIAdapterConfig(HDC, AdapterDriverConfig*, DWORD destination) { WDDM_LATER("GetDIAdapterConfig"); }
DWORD CWDDM::GetDesktopConfiguration(DWORD, DWORD*, DWORD*, DWORD destination) {
  WDDM_LATER("GetDesktopConfiguration");
}
DWORD CWDDM::GetRotationForHead(DWORD*, DWORD, DWORD, DWORD destination) { WDDM_LATER("GetRotationForHead"); }
DWORD CWDDM::ChangeModesOfCurrentConfiguration(const DWORD*, const DEVMODEW*, DWORD destination) {
  WDDM_LATER("ChangeModesOfCurrentConfiguration");
}
DWORD CWDDM::SwapCloneHeads(const DEVMODEW*, DWORD, DWORD destination) { WDDM_LATER("SwapCloneHeads"); }
DWORD CWDDM::SetCloneFromDualView(const DEVMODEW*, BOOL, DWORD, DWORD, DWORD destination) {
  WDDM_LATER("SetCloneFromDualView");
}
DWORD CWDDM::SetDualViewFromSingleDisplay(const DWORD*, const DEVMODEW*, BOOL, DWORD destination) {
  WDDM_LATER("SetDualViewFromSingleDisplay");
}
DWORD CWDDM::SetDualViewFromClone(const DWORD*, const DEVMODEW*, DWORD destination) {
  WDDM_LATER("SetDualViewFromClone");
}
DWORD CWDDM::SetSingleDisplayFromDualView(const DEVMODEW*, DWORD, DWORD destination) {
  WDDM_LATER("SetSingleDisplayFromDualView");
}
DWORD CWDDM::SwapSingleDisplayEnabledHead(const DWORD*, const DEVMODEW*, DWORD, DWORD destination) {
  WDDM_LATER("SwapSingleDisplayEnabledHead");
}
// The one method here that touches an output before it ends. The handle is cleared first, so a
// caller that looks at it finds no device context instead of an uninitialised value; a null phDC
// is tolerated.
DWORD CWDDM::CreateDCFrompdwIndex_2(HDC* phDC, const DWORD*, DWORD destination) {
  if (phDC) *phDC = nullptr;
  WDDM_LATER("CreateDCFrompdwIndex_2");
}
DWORD CWDDM::SetupWDDMAdapterDriverConfig(HDC, BOOL*, DWORD destination) { WDDM_LATER("SetupWDDMAdapterDriverConfig"); }
DWORD CWDDM11::SetDualViewFromClone(const DWORD*, const DEVMODEW*, DWORD destination) {
  MH_LATER("MODEHELPER: CWDDM11::", "SetDualViewFromClone");
}

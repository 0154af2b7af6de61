// Shared by the XP driver model's sources: the message prefix, the display-settings flags as the
// operations combine them, and small steps every transition repeats.
#pragma once
#include "frame.h"
#include "modehelper/display_tools.h"
#include "modehelper/xpdm.h"

#define XPD(method, text) MH_TEXT("MODEHELPER: CXPDM::", method, text)
#define XPD_EXCEPTION(method) XPD(method, "Exception Encountered!")

namespace xpdm {

constexpr DWORD kRecordOnly = CDS_UPDATEREGISTRY | CDS_NORESET;  // 0x10000001
constexpr DWORD kSetAtOnce = CDS_RESET | CDS_UPDATEREGISTRY;     // 0x40000001
constexpr DWORD kSetFields = 0x005C0020;
constexpr DWORD kEnableFields = 0x007C0020;

// Width, height or refresh rate 0 asks for the display to be detached.
inline bool ZeroSize(const DEVMODEW& m) { return !m.dmPelsWidth || !m.dmPelsHeight || !m.dmDisplayFrequency; }

// The changes recorded so far shown at once; callers ignore its result.
inline void ApplyAll() { ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, CDS_RESET, nullptr); }

inline BOOL Attached(DWORD index, DWORD destination, PCWSTR failText) {
  BOOL on = 0;
  mh::Check(CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&on, index, destination), destination,
            failText);
  return on;
}

inline DEVMODEW SafeMode(DWORD index, BOOL setX, LONG x, DWORD destination, PCWSTR failText) {
  DEVMODEW m{};
  mh::Check(CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex(setX, &m, index, x, destination),
            destination, failText);
  return m;
}

// The enumeration is the point; a display that offers no raw mode does not stop the transition.
inline void RefreshBoth(DWORD a, DWORD b, DWORD destination) {
  CTalenDisplayTools::RefreshModeListFromDeviceIndex(a, destination);
  CTalenDisplayTools::RefreshModeListFromDeviceIndex(b, destination);
}

// The two methods of dual view from clone check their arguments alike, each with its own texts.
struct CloneMethodTexts {
  PCWSTR noIndex, noFinalMode, badEnabledHead, badDisabledHead;
};
inline void CheckCloneMethod(const DWORD* dwIndex, DWORD enabledHead, DWORD disabledHead, const DEVMODEW* modes,
                             BOOL bSetFinalMode, DWORD destination, const CloneMethodTexts& t) {
  mh::Require(dwIndex != nullptr, destination, t.noIndex);
  mh::Require(modes != nullptr || bSetFinalMode != 1, destination, t.noFinalMode);
  mh::Require(enabledHead <= 1, destination, t.badEnabledHead);
  mh::Require(disabledHead <= 1, destination, t.badDisabledHead);
}

// Safe modes for both heads, each in its head's slot: the enabled display where it is, the other
// one right of it.
inline void SafeDualView(const DWORD* dwIndex, DWORD enabledHead, DWORD disabledHead, DEVMODEW* pair,
                         DWORD destination, PCWSTR failText) {
  pair[enabledHead] = SafeMode(dwIndex[enabledHead], 0, 0, destination, failText);
  const DEVMODEW& on = pair[enabledHead];
  pair[disabledHead] =
      SafeMode(dwIndex[disabledHead], 1, on.dmPosition.x + static_cast<LONG>(on.dmPelsWidth), destination, failText);
}

}  // namespace xpdm

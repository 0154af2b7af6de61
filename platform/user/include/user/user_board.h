// The board's heads as the model machine shows them: display devices and their registry keys, in the
// two ways Windows presents a two-head board. Shared by the user-mode tests and the demonstration.
#pragma once
#include "user/user_test.h"

namespace userboard {

constexpr char16_t kVideoKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\";
constexpr char16_t kShortVideoKey[] = u"System\\CurrentControlSet\\Control\\Video\\";
constexpr char16_t kBoardString[] = u"Talen Medical Display Controller";

inline std::u16string DisplayName(int n) { return u"\\\\.\\DISPLAY" + U16(std::to_string(n).c_str()); }

// One adapter key for both heads, device numbers 0000 and 0001 (the XP driver model). With serial
// numbers, each head's key gets a "Halden" subkey with its board serial number.
inline void AddSharedKeyBoard(int firstDisplay, const std::u16string& videoId, int heads = 2,
                              const std::u16string& serial = u"") {
  for (int h = 0; h < heads; ++h) {
    std::u16string number = h == 0 ? u"0000" : u"0001";
    UserTestAddDisplayDevice({DisplayName(firstDisplay + h), kBoardString, h == 0 ? 5u : 1u, u"PCI\\VEN_7A02&DEV_0100",
                              kVideoKey + videoId + u"\\" + number});
    UserTestCreateKey(kShortVideoKey + videoId + u"\\" + number);
    if (!serial.empty())
      UserTestSetString(kShortVideoKey + videoId + u"\\" + number + u"\\Halden", u"FlashROMHeader1.SerialNum", serial);
  }
}

// One PCI function per head, each with its own video id (the Windows display driver model). The
// locations are the registry's raw form, "...;(bus,device,function)".
inline void AddPciFunction(int display, const std::u16string& videoId, const std::u16string& deviceId,
                           const std::u16string& instance, int bus, int device, int function, bool volatileSettings) {
  UserTestAddDisplayDevice({DisplayName(display), kBoardString, 1, u"PCI\\" + deviceId, kVideoKey + videoId + u"\\0000"});
  UserTestCreateKey(kShortVideoKey + videoId + u"\\0000");
  std::u16string p = u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\" + deviceId + u"\\" + instance;
  UserTestCreateKey(p + u"\\Control");
  UserTestSetString(p + u"\\Device Parameters", u"VideoID", videoId);
  auto num = [](int v) { return U16(std::to_string(v).c_str()); };
  UserTestSetString(p, u"LocationInformation",
                    u"@system32\\drivers\\pci.sys,#65536;PCI bus %1, device %2, function %3;(" + num(bus) + u"," +
                        num(device) + u"," + num(function) + u")");
  if (volatileSettings) UserTestCreateKey(kShortVideoKey + videoId + u"\\0000\\VolatileSettings");
}

inline void AddPciFunctionBoard(int firstDisplay, const std::u16string& id0, const std::u16string& id1, int bus = 1) {
  AddPciFunction(firstDisplay, id0, u"VEN_7A02&DEV_0100&SUBSYS_00017A02&REV_00", u"4&1f&0&0008", bus, 0, 0, true);
  AddPciFunction(firstDisplay + 1, id1, u"VEN_7A02&DEV_0110&SUBSYS_00017A02&REV_00", u"4&1f&0&0108", bus, 0, 1, true);
}

}  // namespace userboard

// Maker display detection: board names, the EDID over I2C through medpanel, the panel-model table.
#include "monarrange/detection.h"

#include <cstring>
#include <string>

#include "libraries.h"

namespace {
using WriteI2CFn = DWORD(WINAPI*)(HDC, DWORD, DWORD, DWORD, DWORD, LONG, DWORD, DWORD, DWORD, BYTE*);
using ReadI2CFn = DWORD(WINAPI*)(HDC, DWORD, DWORD, DWORD, DWORD, LONG, DWORD, DWORD, BYTE*);
using ExtendedDevInfoFn = DWORD(WINAPI*)(HDC, PCWSTR, DWORD, BYTE*);

// TextContainsAnyOf stops at the null entry, so each list must end with one.
constexpr PCWSTR kBoardNames[] = {u"QELT", nullptr};
// Both spellings are listed because the search is case-sensitive.
constexpr PCWSTR kMedicalBoardNames[] = {u"MedPanel", u"MEDPANEL", nullptr};

constexpr DWORD kEdidAddress = 0xA0;
constexpr DWORD kOffsetWriteMs = 100;
constexpr size_t kBlockBytes = 128;
constexpr BYTE kEdid20 = 0x20;
// "QDV" packed five bits a letter, high byte first.
constexpr BYTE kMakerCode[2] = {0x44, 0x96};
// The four descriptors of an EDID base block, 18 bytes apart.
constexpr size_t kDescriptors[] = {54, 72, 90, 108};
constexpr BYTE kMonitorNameTag = 0xFC;
constexpr size_t kNameChars = 12;
constexpr DWORD kExtendedInfoBytes = 592;
// The bus number is the last DWORD of the record: 588 + 4 = 592.
constexpr size_t kExtendedInfoBusOffset = 588;

// A row matches when its type bit is in the caller's mask and the monitor name contains both
// texts.
struct PanelModel {
  DWORD typeBit;
  const char16_t* panelCode;
  const char16_t* modelNumber;
};
constexpr PanelModel kPanelModelTable[] = {
    {1, u"PNLA", u"7201"},
    {2, u"PNLB", u"7202"},
    {4, u"PNLC", u""},
    {8, u"PNLD", u"72003"},
    {2, u"PNLA", u"7202"},
};

// An empty part counts as contained and so puts no condition on the name.
bool contains(const std::u16string& text, const char16_t* part) {
  return !*part || text.find(part) != std::u16string::npos;
}
}  // namespace

bool TextContainsAnyOf(PCWSTR text, const PCWSTR* list) {
  if (!text || !list) return false;
  const std::u16string t = text;
  bool found = false;
  for (const PCWSTR* entry = list; *entry; ++entry)
    if (t.find(*entry) != std::u16string::npos) found = true;
  return found;
}

bool IsQeltBoardName(PCWSTR text) { return TextContainsAnyOf(text, kBoardNames); }

DWORD ReadEdidBlockOverI2C(HDC dc, DWORD bus, DWORD block, BYTE* out) {
  // The limits keep the address computed below between 0xA0 and 0xA6.
  if (!dc || !out || bus > 1 || block > 7) return kEdidBadArgument;
  if (SystemDirectory().empty()) return kEdidNoSystemDirectory;
  HMODULE medpanel = LoadSystemLibrary(u"medpanel.dll");
  if (!medpanel) return kEdidNoLibrary;
  auto writeI2C = Entry<WriteI2CFn>(medpanel, "TalenWriteI2CDevice");
  auto readI2C = Entry<ReadI2CFn>(medpanel, "TalenReadI2CDevice");
  if (!writeI2C || !readI2C) {
    FreeLibrary(medpanel);
    return kEdidNoLibrary;
  }
  BYTE buffer[kBlockBytes] = {};  // byte 0: the EDID start offset
  // The display may be busy: the offset write is retried without pause until it is taken.
  const DWORD start = GetTickCount();
  bool written = false;
  while (!written && GetTickCount() - start < kOffsetWriteMs)
    written = writeI2C(dc, bus, 0, 1, kEdidAddress, -1, 0, 1, 4, buffer) != 0;
  if (!written) {
    FreeLibrary(medpanel);
    return kEdidTimeOut;
  }
  // Each device address covers two blocks of 128 bytes. Block 3 gives 0xA0 + 2 * 1 = 0xA2 at
  // offset 128, and block 4 gives 0xA4 at offset 0.
  const DWORD address = kEdidAddress + 2 * (block / 2);
  const LONG offset = static_cast<LONG>(kBlockBytes * (block % 2));
  DWORD rc = kEdidReadFailed;
  // The read goes into the local buffer first, so `out` is untouched unless the whole block
  // arrived.
  if (readI2C(dc, bus, 0, 1, address, offset, kBlockBytes, 4, buffer)) {
    std::memcpy(out, buffer, kBlockBytes);
    rc = kEdidReadOk;
  }
  FreeLibrary(medpanel);
  return rc;
}

bool GetMonitorNameFromEdid(const BYTE* edid, WCHAR* out) {
  if (!edid || !out) return false;
  bool found = false;
  for (size_t at : kDescriptors) {
    const BYTE* d = edid + at;
    // Two zero bytes mark a descriptor that holds no timing, and byte 3 is its tag.
    if (d[0] != 0 || d[1] != 0 || d[3] != kMonitorNameTag) continue;
    // The text starts at byte 5. Padding after a short name is copied as well, which is harmless
    // because MatchPanelModel searches for parts of the name. If several descriptors carry the
    // tag, the last one wins.
    for (size_t i = 0; i < kNameChars; ++i) out[i] = d[5 + i];
    out[kNameChars] = 0;
    found = true;
  }
  return found;
}

BOOL MatchPanelModel(HDC dc, DWORD mask) {
  BYTE edid[kBlockBytes] = {};
  // Only bus 0 is read, and any failed read gives no match.
  if (ReadEdidBlockOverI2C(dc, 0, 0, edid) != kEdidReadOk) return 0;
  WCHAR name[kNameChars + 1] = {};
  if (!GetMonitorNameFromEdid(edid, name)) return 0;
  const std::u16string n = name;
  BOOL match = 0;
  for (const PanelModel& row : kPanelModelTable)
    if ((row.typeBit & mask) && contains(n, row.panelCode) && contains(n, row.modelNumber)) match = 1;
  return match;
}

BOOL IsTalenEdidManufacturer(HDC dc, DWORD bus) {
  BYTE edid[kBlockBytes] = {};
  if (ReadEdidBlockOverI2C(dc, bus, 0, edid) != kEdidReadOk) return 0;
  // EDID 2.0 starts with its version byte and has the maker code right after it; the older layout
  // has an 8-byte header first.
  const BYTE* code = edid[0] == kEdid20 ? edid + 1 : edid + 8;
  return code[0] == kMakerCode[0] && code[1] == kMakerCode[1];
}

BOOL IsTalenDisplay(const DISPLAY_DEVICEW* display, DWORD bus) {
  if (!display) return 0;
  // For other boards only the EDID decides, read on the bus the caller passed.
  if (!TextContainsAnyOf(display->DeviceString, kMedicalBoardNames)) {
    HDC dc = CreateDCW(display->DeviceName, display->DeviceName, nullptr, nullptr);
    if (!dc) return 0;
    BOOL maker = IsTalenEdidManufacturer(dc, bus);
    DeleteDC(dc);
    return maker;
  }
  HMODULE medpanel = LoadSystemLibrary(u"medpanel.dll");
  auto extendedInfo = Entry<ExtendedDevInfoFn>(medpanel, "TalenGetExtendedDEVINFO");
  // Without the entry no device context is made, and the answer stays 0.
  HDC dc = extendedInfo ? CreateDCW(display->DeviceName, display->DeviceName, nullptr, nullptr) : nullptr;
  BOOL maker = 0;
  if (dc) {
    BYTE info[kExtendedInfoBytes] = {};
    if (extendedInfo(dc, display->DeviceName, kExtendedInfoBytes, info)) {
      DWORD infoBus = 0;
      // Copied bytewise because the byte array carries no alignment promise for a DWORD.
      std::memcpy(&infoBus, info + kExtendedInfoBusOffset, sizeof(infoBus));
      // The bus comes from the driver's record here, not from the caller. A value above 1 is
      // refused by ReadEdidBlockOverI2C and gives 0.
      maker = IsTalenEdidManufacturer(dc, infoBus);
    } else {
      maker = 1;  // the medical board's own display, even when the driver cannot describe it
    }
    DeleteDC(dc);
  }
  if (medpanel) FreeLibrary(medpanel);
  return maker;
}

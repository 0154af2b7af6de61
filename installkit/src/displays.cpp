// Which display devices belong to one board: the other head, and the displays of one adapter.
#include <cstring>
#include <vector>

#include "internal.h"
#include "talen/talen_error.h"

using ik::wstr;

namespace {
// Length of DeviceName in DISPLAY_DEVICEW. The output buffers of the exports below must hold this
// many characters.
constexpr DWORD kNameChars = 32;

// Ties a video id, braces included, to the PCI position of its device, so that two functions of
// one board can be recognised by their location.
struct PciVideo {
  wstr videoId;
  wstr location;
};

std::vector<PciVideo> pciVideoList() {
  std::vector<PciVideo> list;
  bool rewrite = GetWindowsOSVersion() > WINDOWS_OS_SERVER_2003;
  for (const auto& device : ik::subkeyNames(ik::kPciEnumPath, 256)) {
    wstr devicePath = wstr(ik::kPciEnumPath) + u"\\" + device;
    for (const auto& instance : ik::subkeyNames(devicePath, 260)) {
      wstr p = devicePath + u"\\" + instance;
      // Instances without a Control subkey are left out of the list.
      if (!RegistryKeyExists((p + u"\\Control").c_str())) continue;
      PciVideo v;
      if (ik::readString(p + u"\\Device Parameters", u"VideoID", 1000, &v.videoId) != ERROR_SUCCESS) continue;
      // The result is ignored on purpose of the list: an entry without a location stays in it with
      // an empty text, while one without a video id was dropped above.
      ik::readString(p, u"LocationInformation", 1000, &v.location);
      if (rewrite) v.location = RewritePciLocation(v.location);
      list.push_back(v);
    }
  }
  return list;
}

// Looks for the id anywhere in the device key, so the first head in enumeration order wins. The
// name is left alone when no display matches.
bool firstDisplayOwning(const wstr& videoId, wstr* name) {
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; ik::displayDevice(i, &dd); ++i) {
    if (wstr(dd.DeviceKey).find(videoId) == wstr::npos) continue;
    *name = dd.DeviceName;
    return true;
  }
  return false;
}

// Two heads under one adapter key (the XP driver model's "\\0000" and "\\0001").
int sameAdapterKey(const wstr& given, const wstr& shortKey, const wstr& adapterKey, wstr* other) {
  // Returns 1 with the name, 0 when no head matches, and -1 when a display's key cannot be taken
  // apart. The caller goes on to the PCI search only after 0.
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; ik::displayDevice(i, &dd); ++i) {
    // The given display shares its own adapter key and would otherwise be found as its own
    // partner.
    if (wstr(dd.DeviceName) == given) continue;
    PCWSTR candidateShort = GetShortRegistryPathFromLongPath(dd.DeviceKey);
    if (!candidateShort) {
      ik::debug("GetShortRegistryPathFromLongPath failed.\n");
      return -1;
    }
    wstr candidateAdapter;
    if (!ChopDeviceNumberFromRegPath(candidateShort, &candidateAdapter)) {
      ik::debug("Internal error in GetDisplayNameForOtherHead\n");
      return -1;
    }
    if (candidateAdapter != adapterKey) continue;
    // With a Halden subkey under the given display, equal adapter keys are not enough and the
    // serial numbers must agree too. Without that subkey the adapter key alone decides.
    if (!RegistryKeyExists((shortKey + u"\\Halden").c_str()) ||
        bRegPathsPointToSameHaldenBoard(shortKey.c_str(), candidateShort)) {
      *other = dd.DeviceName;
      return 1;
    }
  }
  return 0;
}

// Two PCI functions of one device, each with a video id of its own (the Windows display driver model).
bool samePciDevice(const wstr& shortKey, wstr* other) {
  size_t open = shortKey.find(u"\\{");
  if (open == wstr::npos) {
    ik::debug("GetDisplayNameForOtherHead failed to find VideoID\n");
    return false;
  }
  size_t close = shortKey.find(u'}', open);
  if (close == wstr::npos) {
    ik::debug("GetDisplayNameForOtherHead found an invalid VideoID\n");
    return false;
  }
  // Skips the backslash but keeps both braces. In "Video\{AB}\0000" the backslash is at 5 and the
  // closing brace at 9, so 4 characters from 6 give "{AB}".
  wstr videoId = shortKey.substr(open + 1, close - open);

  auto list = pciVideoList();
  if (list.empty()) return false;
  // Points into list, which must therefore stay unchanged until the search is over.
  const PciVideo* mine = nullptr;
  for (const auto& v : list)
    if (!mine && v.videoId == videoId) mine = &v;
  if (!mine) {
    ik::debug("Failed to find matching video ID in PCI video list!\n");
    return false;
  }
  // Needed before the next line, where a size of zero minus one would wrap to a huge length.
  if (mine->location.empty()) return false;
  // For "PCI bus 1, device 0, function 0" the prefix ends in "function ", so function 1 of the
  // same device matches while another bus or device does not. PCI function numbers run from 0 to
  // 7, hence one digit.
  wstr prefix = mine->location.substr(0, mine->location.size() - 1);  // the function number may differ

  wstr otherId;
  for (const auto& v : list) {
    if (v.location.compare(0, prefix.size(), prefix) != 0 || v.videoId == videoId) continue;
    DISPLAY_DEVICEW dd;
    // A candidate counts only if some display's key names its video id and its \0000 key has a
    // VolatileSettings subkey. Testing otherId first ends the enumeration as soon as one is
    // accepted.
    for (DWORD i = 0; otherId.empty() && ik::displayDevice(i, &dd); ++i) {
      if (wstr(dd.DeviceKey).find(v.videoId) == wstr::npos) continue;
      const wstr volatileSettings =
          u"SYSTEM\\CurrentControlSet\\Control\\Video\\" + v.videoId + u"\\0000\\VolatileSettings";
      if (RegistryKeyExists(volatileSettings.c_str())) otherId = v.videoId;
    }
    if (!otherId.empty()) break;
  }
  if (otherId.empty()) return false;
  if (!firstDisplayOwning(otherId, other)) {
    ik::debug("Found VideoID for second head, but nobody owns it!\n");
    return false;
  }
  return true;
}
}  // namespace

extern "C" {

// Tries the two layouts in turn: first another head under the same adapter key, then another PCI
// function of the same device. otherName needs room for 32 characters and is written only on
// success.
BOOL WINAPI GetDisplayNameForOtherHead(PCWSTR displayName, PWSTR otherName) {
  if (!displayName || !otherName) return FALSE;
  WCHAR shortKey[ik::kPathChars];
  if (GetDeviceRegistryPathFromDisplayName(displayName, shortKey) != ERROR_SUCCESS) {
    ik::debug("GetDeviceRegistryPathFromDisplayName failed.\n");
    return FALSE;
  }
  wstr adapterKey;
  if (!ChopDeviceNumberFromRegPath(shortKey, &adapterKey)) {
    ik::debug("Internal error in GetDisplayNameForOtherHead\n");
    return FALSE;
  }
  wstr other;
  int found = sameAdapterKey(displayName, shortKey, adapterKey, &other);
  if (found < 0) return FALSE;
  if (found == 0 && !samePciDevice(shortKey, &other)) return FALSE;
  ik::copyOut(otherName, kNameChars, other);
  return TRUE;
}

// Callers count index up from 0. ERROR_MORE_DATA comes with a valid name and says that another
// index exists, ERROR_SUCCESS marks the last one, and ERROR_INVALID_INDEX lies past the end. A
// non-null outName is cleared first, so it is empty after an error.
DWORD WINAPI EnumAllDisplaysPerAdapterW(PCWSTR displayName, PWSTR outName, DWORD index) {
  auto done = [](DWORD level, const char16_t* text, DWORD rc) {
    ik::report(level, text);
    return rc;
  };
  if (outName) std::memset(outName, 0, kNameChars * sizeof(WCHAR));
  if (!displayName || !outName)
    return done(3, u"EnumAllDisplaysPerAdapterT: Error: Invalid Input Parameter", ERROR_INVALID_PARAMETER);

  std::vector<DWORD> positions;
  std::vector<wstr> keys;
  DISPLAY_DEVICEW dd;
  DWORD given = ~0u;
  for (DWORD i = 0; ik::displayDevice(i, &dd); ++i) {
    // One key is stored per device without gaps, so a place in this vector is also the device
    // index used for the lookup at the end.
    keys.emplace_back(dd.DeviceKey);
    if (given == ~0u && wstr(dd.DeviceName) == displayName) given = i;
  }
  if (given == ~0u)
    return done(3,
                u"EnumAllDisplaysPerAdapterT: Error: Failed to find matching display device for pwcInputDisplayName.",
                ERROR_INVALID_PARAMETER);
  size_t brace = keys[given].find(u'}');
  if (brace == wstr::npos)
    return done(3, u"EnumAllDisplaysPerAdapterT: Error: Failed to get GUID from Display Device.",
                ERROR_INVALID_PARAMETER);
  // Keeps the key up to the closing brace, so heads \0000 and \0001 under one id share the prefix.
  wstr prefix = keys[given].substr(0, brace + 1);
  // The given display goes first, which makes index 0 return it whatever its place in the device
  // list.
  positions.push_back(given);
  for (DWORD i = 0; i < keys.size(); ++i)
    if (i != given && keys[i].find(prefix) != wstr::npos) positions.push_back(i);

  // No other display shares the id, but the second head may have one of its own, so
  // GetDisplayNameForOtherHead decides. This way knows two heads at most: index 0 is the given
  // display and index 1 the other.
  if (positions.size() == 1) {
    if (index >= 2)
      return done(3,
                  u"EnumAllDisplaysPerAdapterT: Error: Detected GetDisplayNameForOtherHead method to be used and only 2 "
                  u"heads are supported with GetDisplayNameForOtherHead method.",
                  ERROR_INVALID_INDEX);
    WCHAR other[kNameChars] = {};
    if (GetDisplayNameForOtherHead(displayName, other)) {
      if (index == 1) {
        ik::copyOut(outName, kNameChars, other);
        return ERROR_SUCCESS;
      }
      ik::copyOut(outName, kNameChars, displayName);
      return done(1, u"EnumAllDisplaysPerAdapterT: Info: GetDisplayNameForOtherHead method used and was successful.",
                  ERROR_MORE_DATA);
    }
    if (index == 1)
      return done(3, u"EnumAllDisplaysPerAdapterT: Error: GetDisplayNameForOtherHead method was used and failed.",
                  ERROR_GEN_FAILURE);
    // Reached for index 0 only. The given display is then the whole list, so the result is
    // ERROR_SUCCESS and not ERROR_MORE_DATA.
    ik::copyOut(outName, kNameChars, displayName);
    return done(1,
                u"EnumAllDisplaysPerAdapterT: Info: GetDisplayNameForOtherHead method used but only one display was "
                u"found, possible GetDisplayNameForOtherHead failed.",
                ERROR_SUCCESS);
  }
  if (positions.empty())
    return done(3, u"EnumAllDisplaysPerAdapterT: Error: Empty vector list.", ERROR_INVALID_PARAMETER);
  if (positions[0] != given)
    return done(3, u"EnumAllDisplaysPerAdapterT: Error: Invalid state reached, logic error in code.",
                ERROR_INVALID_PARAMETER);
  if (index >= positions.size())
    return done(3,
                u"EnumAllDisplaysPerAdapterT: Error: New Method used and Index was larger then the number of found "
                u"display devices.",
                ERROR_INVALID_INDEX);
  // Only the keys were kept, so the device is queried again for its name; this fails if the device
  // list has become shorter in the meantime.
  if (!ik::displayDevice(positions[index], &dd))
    return done(3,
                u"EnumAllDisplaysPerAdapterT: Error: New Method used and EnumDisplayDevices failed for the specified "
                u"index.",
                ERROR_INVALID_INDEX);
  ik::copyOut(outName, kNameChars, dd.DeviceName);
  // With three displays, indexes 0 and 1 return ERROR_MORE_DATA and index 2 returns ERROR_SUCCESS.
  if (index + 1 < positions.size())
    return done(1, u"EnumAllDisplaysPerAdapterT: Info: New Method used and more indexes available.", ERROR_MORE_DATA);
  return done(1, u"EnumAllDisplaysPerAdapterT: Info: New Method used and no more indexes.", ERROR_SUCCESS);
}

// Converts the name to wide text, calls the wide export and converts the answer back; the index
// and return codes mean the same. outName must hold 32 bytes.
DWORD WINAPI EnumAllDisplaysPerAdapterA(PCSTR displayName, PSTR outName, DWORD index) {
  if (outName) std::memset(outName, 0, kNameChars);
  // Passing nulls on lets the wide export report the error and choose the return code.
  if (!displayName || !outName) return EnumAllDisplaysPerAdapterW(nullptr, nullptr, index);
  constexpr DWORD kWorkChars = 64;
  auto* wideIn = static_cast<WCHAR*>(LocalAlloc(LMEM_ZEROINIT, kWorkChars * sizeof(WCHAR)));
  auto* wideOut = static_cast<WCHAR*>(LocalAlloc(LMEM_ZEROINIT, kWorkChars * sizeof(WCHAR)));
  if (!wideIn || !wideOut) {
    // One allocation may have succeeded, so each is released on its own.
    if (wideIn) LocalFree(wideIn);
    if (wideOut) LocalFree(wideOut);
    return ERROR_OUTOFMEMORY;
  }
  // A name too long for the work buffer cannot be a display device name.
  DWORD rc = ERROR_INVALID_PARAMETER;
  if (MultiByteToWideChar(CP_ACP, 0, displayName, -1, wideIn, kWorkChars) > 0) {
    rc = EnumAllDisplaysPerAdapterW(wideIn, wideOut, index);
    // Runs whatever rc says: after an error the wide buffer is empty, and so is the result. The
    // fixed count copies all 32 characters, and the last byte is then forced to zero.
    WideCharToMultiByte(CP_ACP, 0, wideOut, kNameChars, outName, kNameChars, nullptr, nullptr);
    outName[kNameChars - 1] = 0;
  }
  LocalFree(wideIn);
  LocalFree(wideOut);
  return rc;
}
}

// Registry values by full path or under a display's device key. Writes go through medpanel, and only
// under the device key of a listed display: medpanel itself would write anywhere under three roots.
#include "modehelper/talen_registry.h"

#include <cstring>
#include <string>

#include "frame.h"
#include "modehelper/display_tools.h"
#include "sim/medpanel.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;
using mh::ScopedDc;
using mh::ScopedKey;
using mh::ScopedLibrary;
using mh::ScopedLocal;

// Splits a full path into a root handle and a sub-path, then either reads the value straight
// through the registry API or hands the change to a medpanel entry together with a device context.
// Before a create, set or delete reaches medpanel, the sub-path is compared with the device keys
// of the displays that Windows lists. The by-index overloads look up one display's device key path
// and pass it to the overload that takes a path. The typed setters create the key first and write
// second. Helpers shared by several methods receive their failure texts as arguments, so a failure
// carries the calling method's name.
#define TRG(method, text) MH_TEXT("CTalenRegistry::", method, text)
#define TRG_EXCEPTION(method) TRG(method, "Exception Encountered!")

namespace {
struct RootRow {
  const char16_t* name;
  HKEY key;
};
// Both spellings of the users root select it; a name counts only at the start of a path.
const RootRow kRoots[] = {
    {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {u"HKEY_USERS", HKEY_USERS},
    {u"HKEY_USER", HKEY_USERS},
    {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {u"HKEY_DYN_DATA", HKEY_DYN_DATA},
};

// A first, coarse gate with its own failure text. underDisplayDeviceKey then accepts
// HKEY_LOCAL_MACHINE alone, so a path under either of the other two roots passes here and is
// refused there.
bool writableRoot(HKEY root) { return root == HKEY_CURRENT_USER || root == HKEY_LOCAL_MACHINE || root == HKEY_USERS; }

// Where the root name stands at the start, followed by the separator or the end; the sub-path's
// first character, or npos.
size_t rootAtStart(const std::u16string& path, const std::u16string& name) {
  // The separator test below keeps a short name from matching a longer one: for HKEY_USERS\Abc the
  // name HKEY_USERS gives 11, while HKEY_USER meets an S at position 9 and gives npos. The
  // comparison is case-sensitive. A bare root name returns its own length, which makes the
  // sub-path empty.
  if (path.compare(0, name.size(), name) != 0) return std::u16string::npos;
  if (path.size() == name.size()) return name.size();
  return path[name.size()] == u'\\' ? name.size() + 1 : std::u16string::npos;
}

// Whole components, any case: the sub-path is a listed display's device key or lies below one.
bool underDisplayDeviceKey(HKEY root, const std::u16string& subPath) {
  if (root != HKEY_LOCAL_MACHINE) return false;
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  // EnumDisplayDevicesW returns false past the last display, which ends the loop. The structure is
  // reused, and the API needs its size in cb, so cb is set again before each further call.
  for (DWORD n = 0; EnumDisplayDevicesW(nullptr, n, &dd, 0); ++n, dd.cb = sizeof(dd)) {
    std::u16string device = mh::DeviceKeyBelowMachineRoot(dd);
    // Without this line a display with no device key would match an empty sub-path, and so admit
    // the root itself.
    if (device.empty()) continue;
    if (subPath.size() < device.size() || !mh::SameTextNoCase(subPath.substr(0, device.size()), device)) continue;
    // The character after the prefix decides. For a device key ending in \0000, a sub-path that
    // ends there or goes on as \0000\Settings is accepted, while \00001 is not. The equal-length
    // case is tested first, so the index stays within the text.
    if (subPath.size() == device.size() || subPath[device.size()] == u'\\') return true;
  }
  return false;
}

// The split into a fresh sub-path block; the caller's texts for the two failures.
struct SplitPath {
  HKEY root = nullptr;
  ScopedLocal<WCHAR> subPath;
};
void split(PCWSTR path, SplitPath* out, DWORD destination, PCWSTR noMemory, PCWSTR notSplit) {
  // The sub-path cannot be longer than the path, so this block always holds it with its
  // terminator: a path of 30 characters gets room for 62. The too-small failure in
  // GetHKeyAndOrPathWithoutHKey therefore does not arise from here.
  size_t chars = 2 * mh::Length(path) + 2;
  *out->subPath.out() = static_cast<PWSTR>(LocalAlloc(LMEM_ZEROINIT, chars * sizeof(WCHAR)));
  if (!out->subPath.get()) Fail(destination, noMemory, LastErrorOrGenFailure());
  Check(CTalenRegistry::GetHKeyAndOrPathWithoutHKey(path, &out->root, out->subPath.get(), static_cast<DWORD>(chars),
                                                    destination),
        destination, notSplit);
}

// A display for the medpanel operation and a device context on it.
void deviceContextFor(PCWSTR function, ScopedDc* dc, DWORD destination, PCWSTR noDisplay, PCWSTR noDc, PCWSTR emptyDc) {
  // function names the medpanel entry the caller is about to use, and the index is that of a
  // display supporting it. That display only supplies the device context; it need not be the one
  // whose device key is being changed.
  DWORD index = 0;
  Check(CTalenRegistry::GetDisplayDeviceIndexForMedPanelOperation(&index, function, destination), destination,
        noDisplay);
  Check(CTalenDisplayTools::CreateDCFromDeviceIndex(dc->out(), index, destination), destination, noDc);
  // A success code alone is not taken as proof of a context. An empty one gets its own text here,
  // before medpanel could receive it.
  Require(dc->get() != nullptr, destination, emptyDc, ERROR_INVALID_HANDLE);
}

// The texts of a by-index operation: its device key path, then the full-path operation on it.
struct DeviceKeyTexts {
  PCWSTR notFound, noPath, failed;
};
#define DEVICE_KEY_TEXTS(method, failedText)                                                                   \
  DeviceKeyTexts {                                                                                             \
    TRG(method, "CTalenDisplayTools::GetDeviceRegistryKey Failed"),                                            \
        TRG(method, "ptcDeviceKey is NULL after attempting to allocate and retrieve"), TRG(method, failedText) \
  }

// A full-path operation on the display's device key path, which is freed afterwards.
template <typename Op>
DWORD onDeviceKey(DWORD index, DWORD destination, const DeviceKeyTexts& t, Op op) {
  // path owns the string for as long as op runs, so op must not keep the pointer. The length is
  // asked for because the call takes it, and is not used afterwards.
  ScopedLocal<WCHAR> path;
  LONG length = 0;
  Check(CTalenDisplayTools::GetDeviceRegistryKey(path.out(), index, &length, destination), destination, t.notFound);
  Require(path.get() != nullptr, destination, t.noPath, ERROR_GEN_FAILURE);
  Check(op(path.get()), destination, t.failed);
  return ERROR_SUCCESS;
}
}  // namespace

DWORD CTalenRegistry::IsThisPathThisHKEY(PCWSTR ptcPath, PCWSTR ptcHKEYString, BOOL* pbRet, DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("IsThisPathThisHKEY"), [&]() -> DWORD {
    Require(ptcPath != nullptr, destination, TRG("IsThisPathThisHKEY", "ptcPath is NULL"));
    Require(ptcHKEYString != nullptr, destination, TRG("IsThisPathThisHKEY", "ptcHKEYString is NULL"));
    Require(pbRet != nullptr, destination, TRG("IsThisPathThisHKEY", "pbRet is NULL"));
    std::u16string path(ptcPath), name(ptcHKEYString);
    *pbRet = 0;
    // There are three outcomes. The name at the start gives 1, and the name nowhere in the path
    // gives 0 with success. The name further along, as in Computer\HKEY_CURRENT_USER, is a failure
    // with *pbRet left at 0.
    if (rootAtStart(path, name) != std::u16string::npos) {
      *pbRet = 1;
      return ERROR_SUCCESS;
    }
    // A name that starts the path but runs on into a longer word also fails here: HKEY_USERS
    // tested for HKEY_USER is found at position 0, yet was not accepted above.
    Require(path.find(name) == std::u16string::npos, destination,
            TRG("IsThisPathThisHKEY", "Found HKey, but not at begining, Path is constructed incorrectly"));
    return ERROR_SUCCESS;
  });
}

DWORD CTalenRegistry::GetHKeyAndOrPathWithoutHKey(PCWSTR ptcPath, HKEY* phKey, PWSTR ptcKeyPath, DWORD keyPathChars,
                                                  DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("GetHKeyAndOrPathWithoutHKey"), [&]() -> DWORD {
    Require(ptcPath != nullptr, destination, TRG("GetHKeyAndOrPathWithoutHKey", "ptcPath is NULL"));
    // Either output may be null, so a caller can ask for the root or the sub-path alone, but at
    // least one is needed.
    Require(phKey || ptcKeyPath, destination, TRG("GetHKeyAndOrPathWithoutHKey", "phKey and ptcKeyPath are NULL"));
    std::u16string path(ptcPath);
    for (const auto& root : kRoots) {
      size_t start = rootAtStart(path, root.name);
      if (start == std::u16string::npos) continue;
      std::u16string sub = path.substr(start);
      // The buffer is checked before anything is written, so one that is too small leaves both
      // outputs as they were. keyPathChars includes the terminator: a sub-path of 10 characters
      // needs at least 11.
      if (ptcKeyPath) {
        // A cut sub-path would name another key.
        Require(sub.size() < keyPathChars, destination, TRG("GetHKeyAndOrPathWithoutHKey", "ptcKeyPath is too small"),
                ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(ptcKeyPath, sub.c_str(), (sub.size() + 1) * sizeof(WCHAR));
      }
      if (phKey) *phKey = root.key;
      return ERROR_SUCCESS;
    }
    // No root matched, so the call fails either way and this loop only picks the error. A root
    // name later in the path makes IsThisPathThisHKEY fail, and that failure is reported with a
    // text. A path without any root name passes every round and ends in the plain return below.
    for (const auto& root : kRoots) {
      BOOL found = 0;
      Check(IsThisPathThisHKEY(ptcPath, root.name, &found, destination), destination,
            TRG("GetHKeyAndOrPathWithoutHKey", "IsThisPathThisHKEY Failed"));
    }
    return ERROR_GEN_FAILURE;
  });
}

// Queries twice, first for the size and then for the data. A missing key or value is a success
// with *pbKeyExists 0 and *pdwSize 0, so callers must look at the flag before they use the buffer.
// *pdwSize goes in as the buffer's size in bytes and comes back as the value's.
DWORD CTalenRegistry::GetRegValue(PCWSTR ptcPath, PCWSTR ptcValueName, DWORD dwValueType, BYTE* pBuffer, DWORD* pdwSize,
                                  BOOL* pbKeyExists, DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("GetRegValue"), [&]() -> DWORD {
    Require(ptcPath != nullptr, destination, TRG("GetRegValue", "ptcPath is NULL"));
    Require(ptcValueName != nullptr, destination, TRG("GetRegValue", "ptcValueName is NULL"));
    Require(pbKeyExists != nullptr, destination, TRG("GetRegValue", "pbKeyExists is NULL"));
    Require(pdwSize != nullptr, destination, TRG("GetRegValue", "pdwSize is NULL"));
    *pbKeyExists = 0;
    // REG_RESOURCE_REQUIREMENTS_LIST is 10 and REG_QWORD is 11, so 0 to 9 and 11 pass, while 10
    // and everything from 12 up are refused.
    Require(dwValueType < REG_RESOURCE_REQUIREMENTS_LIST || dwValueType == REG_QWORD, destination,
            TRG("GetRegValue", "dwValueType is unsupported?"));
    SplitPath p;
    split(ptcPath, &p, destination, TRG("GetRegValue", "Failed to Allocate ptcKeyPath"),
          TRG("GetRegValue", "GetHKeyAndOrPathWithoutHKey Failed"));
    ScopedKey key;
    DWORD needed = 0, type = 0;
    // The query runs only if the key opened, and an error from either call counts as a missing
    // value. KEY_QUERY_VALUE asks for no more than reading, so accounts without write access to
    // the key can still use this.
    if (RegOpenKeyExW(p.root, p.subPath.get(), 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS ||
        RegQueryValueExW(key.get(), ptcValueName, nullptr, &type, nullptr, &needed) != ERROR_SUCCESS) {
      *pdwSize = 0;
      return ERROR_SUCCESS;
    }
    *pbKeyExists = 1;
    // For a value of 8 bytes and *pdwSize of 4, *pdwSize becomes 8 in both cases below. With a
    // null buffer that is a successful size query; with a buffer it is a failure, and the caller
    // can retry with the size it now has.
    if (*pdwSize < needed) {
      *pdwSize = needed;
      if (!pBuffer) return ERROR_SUCCESS;
      Fail(destination, TRG("GetRegValue", "Buffer is too small"), ERROR_INSUFFICIENT_BUFFER);
    }
    // With a null buffer and a *pdwSize that was already large enough, this call just stores the
    // size. If the value has grown since the first query, it fails rather than write past the
    // buffer.
    LONG rc = RegQueryValueExW(key.get(), ptcValueName, nullptr, &type, pBuffer, pdwSize);
    Check(static_cast<DWORD>(rc), destination, TRG("GetRegValue", "RegQueryValueEx Failed"));
    return ERROR_SUCCESS;
  });
}

DWORD CTalenRegistry::GetRegistryValue(PCWSTR ptcPath, PCWSTR ptcValueName, DWORD* lpValue, BOOL* pbKeyExists,
                                       DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("GetRegistryValue"), [&]() -> DWORD {
    Require(ptcPath != nullptr, destination, TRG("GetRegistryValue", "ptcPath is NULL"));
    Require(ptcValueName != nullptr, destination, TRG("GetRegistryValue", "ptcValueName is NULL"));
    Require(lpValue != nullptr, destination, TRG("GetRegistryValue", "lpValue is NULL"));
    Require(pbKeyExists != nullptr, destination, TRG("GetRegistryValue", "pbKeyExists is NULL"));
    // The four bytes of *lpValue are the whole buffer, so a longer value fails as too small. A
    // missing value is a success that leaves *lpValue untouched, which lets a default set by the
    // caller survive.
    DWORD size = sizeof(DWORD);
    Check(GetRegValue(ptcPath, ptcValueName, REG_DWORD, reinterpret_cast<BYTE*>(lpValue), &size, pbKeyExists,
                      destination),
          destination, TRG("GetRegistryValue", "GetRegValue Failed"));
    return ERROR_SUCCESS;
  });
}

DWORD CTalenRegistry::GetRegistryValue(DWORD index, PCWSTR ptcValueName, DWORD* lpValue, BOOL* pbKeyExists,
                                       DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("GetRegistryValue"), [&]() -> DWORD {
    // The lambda passes a string as the first argument, which selects the path overload above and
    // not this one again.
    return onDeviceKey(
        index, destination, DEVICE_KEY_TEXTS("GetRegistryValue", "GetRegistryValue Failed"),
        [&](PCWSTR path) { return GetRegistryValue(path, ptcValueName, lpValue, pbKeyExists, destination); });
  });
}

DWORD CTalenRegistry::GetDisplayDeviceIndexForMedPanelOperation(DWORD* pdwIndex, PCWSTR pwcSupportedFunctionName,
                                                                DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("GetDisplayDeviceIndexForMedPanelOperation"), [&]() -> DWORD {
    Require(pdwIndex != nullptr, destination, TRG("GetDisplayDeviceIndexForMedPanelOperation", "pdwIndex is NULL"));
    Require(pwcSupportedFunctionName != nullptr, destination,
            TRG("GetDisplayDeviceIndexForMedPanelOperation", "pwcSupportedFunctionName is NULL"));
    // Both entries are resolved before any display is tried, so a medpanel lacking one of them
    // fails here and not partway through the list. The pointers can be called only while medpanel
    // stays loaded, which this object ensures until the method returns.
    ScopedLibrary medpanel(mh::LoadMedpanel());
    if (!medpanel)
      Fail(destination, TRG("GetDisplayDeviceIndexForMedPanelOperation", "Failed to Load MedPanel.dll"),
           LastErrorOrGenFailure());
    auto supports = medpanel.entry<PFN_TalenSupports>("TalenSupports");
    if (!supports)
      Fail(destination, TRG("GetDisplayDeviceIndexForMedPanelOperation", "Get TalenSupports Function Pointer Failed"),
           LastErrorOrGenFailure());
    auto boardType = medpanel.entry<PFN_TalenBoardType>("TalenBoardType");
    if (!boardType)
      Fail(destination, TRG("GetDisplayDeviceIndexForMedPanelOperation", "Get TalenBoardType Function Pointer Failed"),
           LastErrorOrGenFailure());
    DISPLAY_DEVICEW dd{};
    dd.cb = sizeof(dd);
    // The index counts every listed display, attached or not: if display 0 is detached and display
    // 1 qualifies, the result is 1. deviceContextFor passes the same number to
    // CreateDCFromDeviceIndex, so it must not become a count of attached displays.
    for (DWORD n = 0; EnumDisplayDevicesW(nullptr, n, &dd, 0); ++n, dd.cb = sizeof(dd)) {
      if (!(dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) continue;
      ScopedDc dc(CreateDCW(nullptr, dd.DeviceName, nullptr, nullptr));
      // The tests run from left to right, so neither entry is given a null context, and the board
      // type is asked only of a display that supports the function. The first match wins. If there
      // is none, *pdwIndex is left as it was.
      if (dc.get() && supports(dc.get(), pwcSupportedFunctionName) && boardType(dc.get()) == 6) {
        *pdwIndex = n;
        return ERROR_SUCCESS;
      }
    }
    Fail(destination,
         TRG("GetDisplayDeviceIndexForMedPanelOperation",
             "Failed to find a graphics board which supports requested function"),
         ERROR_INVALID_DATA);
  });
}

// hKey must be one of the predefined root handles, not a key opened earlier, because the checks
// compare the handle itself and then the path from the machine root. The resulting key goes to the
// caller, who has to close it.
DWORD CTalenRegistry::CreateRegistryKey(PCWSTR ptcSubKey, HKEY hKey, DWORD subKeyLength, HKEY* hKResult,
                                        DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("CreateRegistryKey"), [&]() -> DWORD {
    Require(hKey != nullptr, destination, TRG("CreateRegistryKey", "hKey is NULL"));
    Require(ptcSubKey != nullptr, destination, TRG("CreateRegistryKey", "ptcSubKey is NULL"));
    Require(hKResult != nullptr, destination, TRG("CreateRegistryKey", "hKResult is NULL"));
    Require(writableRoot(hKey), destination, TRG("CreateRegistryKey", "hKey is Invalid"));
    // medpanel gets at most the sub-path itself.
    DWORD length = subKeyLength < mh::Length(ptcSubKey) ? subKeyLength : static_cast<DWORD>(mh::Length(ptcSubKey));
    // The check covers the same characters that medpanel is told to use. For a sub-path of 60
    // characters, a subKeyLength of 500 becomes 60, while one of 40 means that the first 40 are
    // checked and 40 is passed on as the length.
    Require(underDisplayDeviceKey(hKey, std::u16string(ptcSubKey, length)), destination,
            TRG("CreateRegistryKey", "Path is not under the device key of a display"));
    PCWSTR wide = nullptr;
    DWORD size = 0;
    // wide ends up pointing at ptcSubKey itself, so there is nothing to free. size is filled in as
    // well, but the medpanel call uses the length checked above.
    Check(AllocateAndCopyTCHARStringToWCHARString(ptcSubKey, &wide, &size, destination), destination,
          TRG("CreateRegistryKey", "AllocateAndCopyTCHARStringToWCHARString Failed"));
    Require(wide != nullptr, destination, TRG("CreateRegistryKey", "Failed to allocate wcPath"), ERROR_GEN_FAILURE);
    ScopedLibrary medpanel(mh::LoadMedpanel());
    if (!medpanel) Fail(destination, TRG("CreateRegistryKey", "Failed to Load Medpanel.dll"), LastErrorOrGenFailure());
    auto create = medpanel.entry<PFN_TalenCreateRegistryKey>("TalenCreateRegistryKey");
    if (!create)
      Fail(destination, TRG("CreateRegistryKey", "Get medpanel.dll Function Pointer Failed"), LastErrorOrGenFailure());
    // Declared after medpanel and so destroyed before it: the library is still loaded when the
    // context goes.
    ScopedDc dc;
    deviceContextFor(u"TalenCreateRegistryKey", &dc, destination,
                     TRG("CreateRegistryKey", "GetDisplayDeviceIndexForMedPanelOperation Failed"),
                     TRG("CreateRegistryKey", "CTalenDisplayTools::CreateDCFromDeviceIndex Failed"),
                     TRG("CreateRegistryKey", "Failed to Get HDC"));
    LONG rc = create(dc.get(), hKey, wide, length, KEY_WRITE, hKResult);
    Check(static_cast<DWORD>(rc), destination, TRG("CreateRegistryKey", "medpanel.dll Function Failed"));
    return ERROR_SUCCESS;
  });
}

DWORD CTalenRegistry::CreateRegistryPath(PCWSTR ptcPath, DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("CreateRegistryPath"), [&]() -> DWORD {
    Require(ptcPath != nullptr, destination, TRG("CreateRegistryPath", "ptcPath is NULL"));
    SplitPath p;
    split(ptcPath, &p, destination, TRG("CreateRegistryPath", "Failed to Allocate ptcKeyPath"),
          TRG("CreateRegistryPath", "GetHKeyAndOrPathWithoutHKey Failed"));
    // Only the existence of the key matters here. The handle is not passed on, and its holder ends
    // with this call.
    ScopedKey key;
    Check(CreateRegistryKey(p.subPath.get(), p.root, static_cast<DWORD>(mh::Length(p.subPath.get())), key.out(),
                            destination),
          destination, TRG("CreateRegistryPath", "CreateRegistryKey Failed"));
    return ERROR_SUCCESS;
  });
}

namespace {
// What SetRegValue and DeleteRegistryValue share: their texts differ only in the method's name.
struct WriteTexts {
  PCWSTR noMemory, notSplit, badRoot, notDeviceKey, noWidePath, noWidePathBlock, noWideDefault, noWideName,
      noWideNameBlock, noLibrary, noEntry, noDisplay, noDc, emptyDc, refused;
};

// The braces fill WriteTexts by position and all its fields have one type, so texts in the wrong
// order would still compile and report the wrong step. Keep this list and the fields in the same
// order. The bad root text is handed in whole and not built by TRG.
#define WRITE_TEXTS(method, badRootText)                                                                          \
  WriteTexts {                                                                                                    \
    TRG(method, "Failed to Allocate ptcKeyPath"), TRG(method, "GetHKeyAndOrPathWithoutHKey Failed"), badRootText, \
        TRG(method, "Path is not under the device key of a display"),                                             \
        TRG(method, "AllocateAndCopyTCHARStringToWCHARString Failed (pwcKeyPath)"),                               \
        TRG(method, "Failed to allocate pwcKeyPath"),                                                             \
        TRG(method, "AllocateAndCopyTCHARStringToWCHARString Failed (pwcValueName Default)"),                     \
        TRG(method, "AllocateAndCopyTCHARStringToWCHARString Failed (pwcValueName)"),                             \
        TRG(method, "Failed to allocate pwcValueName"), TRG(method, "Failed to open Medpanel.dll"),               \
        TRG(method, "Get medpanel.dll Function Pointer Failed"),                                                  \
        TRG(method, "GetDisplayDeviceIndexForMedPanelOperation Failed"),                                          \
        TRG(method, "CTalenDisplayTools::CreateDCFromDeviceIndex Failed"), TRG(method, "Failed to Get HDC"),      \
        TRG(method, "medpanel.dll Function Failed")                                                               \
  }

// The checked path, its wide forms and a device context for the medpanel entry, then the call.
template <typename Fn, typename Call>
DWORD throughMedpanel(PCWSTR path, PCWSTR valueName, const char* entry, PCWSTR function, const WriteTexts& t,
                      DWORD destination, Call call) {
  SplitPath p;
  split(path, &p, destination, t.noMemory, t.notSplit);
  // Both checks come before medpanel is loaded, so a refused path costs no library or display work
  // and never reaches an entry.
  Require(writableRoot(p.root), destination, t.badRoot);
  Require(underDisplayDeviceKey(p.root, p.subPath.get()), destination, t.notDeviceKey);
  // These will point into p.subPath and at the caller's name or a literal, not at copies. p must
  // therefore stay alive until the medpanel call has returned.
  PCWSTR widePath = nullptr, wideName = nullptr;
  DWORD size = 0;
  Check(CTalenRegistry::AllocateAndCopyTCHARStringToWCHARString(p.subPath.get(), &widePath, &size, destination),
        destination, t.noWidePath);
  Require(widePath != nullptr, destination, t.noWidePathBlock, ERROR_GEN_FAILURE);
  // A null or empty name selects the key's default value, for which medpanel is given the text
  // {Default}. Null can arrive only through SetRegValue, since DeleteRegistryValue refuses it but
  // lets an empty name through.
  bool isDefault = !valueName || !*valueName;
  Check(CTalenRegistry::AllocateAndCopyTCHARStringToWCHARString(isDefault ? u"{Default}" : valueName, &wideName, &size,
                                                                destination),
        destination, isDefault ? t.noWideDefault : t.noWideName);
  Require(wideName != nullptr, destination, t.noWideNameBlock, ERROR_GEN_FAILURE);
  ScopedLibrary medpanel(mh::LoadMedpanel());
  if (!medpanel) Fail(destination, t.noLibrary, LastErrorOrGenFailure());
  // entry and function hold the same name in two character types: one finds the export, the other
  // asks which display supports it. Fn must be the pointer type of that very entry, because the
  // compiler cannot compare it with the name.
  auto fn = medpanel.entry<Fn>(entry);
  if (!fn) Fail(destination, t.noEntry, LastErrorOrGenFailure());
  ScopedDc dc;
  deviceContextFor(function, &dc, destination, t.noDisplay, t.noDc, t.emptyDc);
  // call adds the arguments that only one entry takes, such as the kind and data of a write, which
  // keeps the steps above common to both.
  Check(static_cast<DWORD>(call(fn, dc.get(), p.root, widePath, wideName)), destination, t.refused);
  return ERROR_SUCCESS;
}
}  // namespace

DWORD CTalenRegistry::SetRegValue(PCWSTR ptcPath, PCWSTR ptcValueName, DWORD kind, const BYTE* lpData, DWORD size,
                                  DWORD destination) {
  static const WriteTexts texts =
      WRITE_TEXTS("SetRegValue", u"CTalenRegistry::SetRegValue: Invalid or unsupported hKEY\n");
  return Frame(destination, TRG_EXCEPTION("SetRegValue"), [&]() -> DWORD {
    Require(ptcPath != nullptr, destination, TRG("SetRegValue", "ptcPath is NULL"));
    Require(lpData != nullptr, destination, TRG("SetRegValue", "lpData is NULL"));
    // kind, lpData and size go to medpanel as they came; the setters below pass TALEN_VALUE_KIND
    // codes as kind. The key is not created first on this path, which is why those setters go
    // through createAndWrite.
    return throughMedpanel<PFN_TalenRegSetValueEx>(
        ptcPath, ptcValueName, "TalenRegSetValueEx", u"TalenRegSetValueEx", texts, destination,
        [&](PFN_TalenRegSetValueEx fn, HDC dc, HKEY root, PCWSTR sub, PCWSTR name) {
          return fn(dc, root, sub, name, kind, lpData, size);
        });
  });
}

DWORD CTalenRegistry::DeleteRegistryValue(PCWSTR ptcPath, PCWSTR ptcValueName, DWORD destination) {
  static const WriteTexts texts =
      WRITE_TEXTS("DeleteRegistryValue", u"CTalenRegistry::DeleteRegistryValue: Invalid or unsupported hKEY\n");
  return Frame(destination, TRG_EXCEPTION("DeleteRegistryValue"), [&]() -> DWORD {
    Require(ptcPath != nullptr, destination, TRG("DeleteRegistryValue", "ptcPath is NULL"));
    Require(ptcValueName != nullptr, destination, TRG("DeleteRegistryValue", "ptcValueName is NULL"));
    return throughMedpanel<PFN_TalenDeleteRegistryValue>(
        ptcPath, ptcValueName, "TalenDeleteRegistryValue", u"TalenDeleteRegistryValue", texts, destination,
        [](PFN_TalenDeleteRegistryValue fn, HDC dc, HKEY root, PCWSTR sub, PCWSTR name) {
          return fn(dc, root, sub, name);
        });
  });
}

DWORD CTalenRegistry::DeleteRegistryValue(DWORD index, PCWSTR ptcValueName, DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("DeleteRegistryValue"), [&]() -> DWORD {
    // The path overload is chosen by the string argument. It is also the one that refuses a null
    // value name, so that failure shows up only after the device key has been found.
    return onDeviceKey(index, destination, DEVICE_KEY_TEXTS("DeleteRegistryValue", "DeleteRegistryValue Failed"),
                       [&](PCWSTR path) { return DeleteRegistryValue(path, ptcValueName, destination); });
  });
}

namespace {
// Creates the key, then writes the value.
DWORD createAndWrite(PCWSTR path, PCWSTR name, DWORD kind, const BYTE* data, DWORD size, DWORD destination,
                     PCWSTR notCreated, PCWSTR notWritten) {
  // The two steps are independent: each splits and checks the path, loads medpanel and picks a
  // display for itself. Nothing is undone if the second one fails, so a newly created key then
  // stays behind without the value.
  Check(CTalenRegistry::CreateRegistryPath(path, destination), destination, notCreated);
  Check(CTalenRegistry::SetRegValue(path, name, kind, data, size, destination), destination, notWritten);
  return ERROR_SUCCESS;
}
}  // namespace

DWORD CTalenRegistry::SetRegistryDWORD(PCWSTR ptcPath, PCWSTR ptcValueName, DWORD value, DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("SetRegistryDWORD"), [&]() -> DWORD {
    Require(ptcPath != nullptr, destination, TRG("SetRegistryDWORD", "ptcPath is NULL"));
    Require(ptcValueName != nullptr, destination, TRG("SetRegistryDWORD", "ptcValueName is NULL"));
    // value is this call's own copy, so its address stays good until createAndWrite returns, and
    // the size written is that of a DWORD, four bytes.
    return createAndWrite(ptcPath, ptcValueName, TALEN_VALUE_KIND_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof(value), destination, TRG("SetRegistryDWORD", "CreateRegistryPath Failed"),
                          TRG("SetRegistryDWORD", "SetRegValue Failed"));
  });
}

DWORD CTalenRegistry::SetRegistryBinary(PCWSTR ptcPath, PCWSTR ptcValueName, const BYTE* lpValue, DWORD size,
                                        DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("SetRegistryBinary"), [&]() -> DWORD {
    Require(ptcPath != nullptr, destination, TRG("SetRegistryBinary", "ptcPath is NULL"));
    Require(ptcValueName != nullptr, destination, TRG("SetRegistryBinary", "ptcValueName is NULL"));
    // Data of size 0 still needs a non-null pointer. The size itself is not checked here and goes
    // on as given, so it must not exceed the bytes behind lpValue.
    Require(lpValue != nullptr, destination, TRG("SetRegistryBinary", "lpValue is NULL"));
    return createAndWrite(ptcPath, ptcValueName, TALEN_VALUE_KIND_BINARY, lpValue, size, destination,
                          TRG("SetRegistryBinary", "CreateRegistryPath Failed"),
                          TRG("SetRegistryBinary", "SetRegValue Failed"));
  });
}

DWORD CTalenRegistry::SetRegistryDWORD(DWORD index, PCWSTR ptcValueName, DWORD value, DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("SetRegistryDWORD"), [&]() -> DWORD {
    // The path overload splits the device key path again, so the text found for index has to begin
    // with one of the names in kRoots.
    return onDeviceKey(index, destination, DEVICE_KEY_TEXTS("SetRegistryDWORD", "SetRegistryDWORD Failed"),
                       [&](PCWSTR path) { return SetRegistryDWORD(path, ptcValueName, value, destination); });
  });
}

DWORD CTalenRegistry::SetRegistryBinary(DWORD index, PCWSTR ptcValueName, const BYTE* lpValue, DWORD size,
                                        DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("SetRegistryBinary"), [&]() -> DWORD {
    // lpValue is borrowed for the length of the call and must stay valid until it returns. A null
    // name or pointer is refused by the path overload, after the device key lookup.
    return onDeviceKey(index, destination, DEVICE_KEY_TEXTS("SetRegistryBinary", "SetRegistryBinary Failed"),
                       [&](PCWSTR path) { return SetRegistryBinary(path, ptcValueName, lpValue, size, destination); });
  });
}

// Converts from the system's ANSI code page into a new block. On success the caller owns
// *ppwcString and releases it with LocalFree; if the allocation fails, neither output is written.
DWORD CTalenRegistry::AllocateAndCopyCharStringToWCHARString(PCSTR ptcString, PWSTR* ppwcString, DWORD* pSizeAllocated,
                                                             DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("AllocateAndCopyCharStringToWCHARString"), [&]() -> DWORD {
    Require(ptcString != nullptr, destination, TRG("AllocateAndCopyCharStringToWCHARString", "ptcString is NULL"));
    Require(ppwcString != nullptr, destination, TRG("AllocateAndCopyCharStringToWCHARString", "ppwcString is NULL"));
    Require(pSizeAllocated != nullptr, destination,
            TRG("AllocateAndCopyCharStringToWCHARString", "pSizeAllocated is NULL"));
    int length = static_cast<int>(std::strlen(ptcString));
    // The explicit length leaves the terminator out, so n does not count it either.
    // MultiByteToWideChar fails for a length of 0, so an empty string skips both calls and still
    // yields a valid empty copy.
    int n = length ? MultiByteToWideChar(CP_ACP, 0, ptcString, length, nullptr, 0) : 0;
    // For abc, n is 3: the block has room for 10 characters, and the size reported below is 5,
    // which is the text plus two. The reported number is therefore neither the text length nor the
    // full block.
    auto* copy = static_cast<PWSTR>(LocalAlloc(LMEM_ZEROINIT, (2 * static_cast<size_t>(n) + 4) * sizeof(WCHAR)));
    if (!copy)
      Fail(destination, TRG("AllocateAndCopyCharStringToWCHARString", "Failed to allocate pwcString"),
           LastErrorOrGenFailure());
    if (n) MultiByteToWideChar(CP_ACP, 0, ptcString, length, copy, n);
    copy[n] = 0;
    *ppwcString = copy;
    *pSizeAllocated = static_cast<DWORD>(n) + 2;
    return ERROR_SUCCESS;
  });
}

// Neither allocates nor copies, unlike the char version above: the output is the input pointer.
// Callers must not free it or use it after the source string is gone. The reported size is the
// length in characters without the terminator, so the two methods' sizes cannot be used
// interchangeably.
DWORD CTalenRegistry::AllocateAndCopyTCHARStringToWCHARString(PCWSTR ptcString, PCWSTR* ppwcString,
                                                              DWORD* pSizeAllocated, DWORD destination) {
  return Frame(destination, TRG_EXCEPTION("AllocateAndCopyTCHARStringToWCHARString"), [&]() -> DWORD {
    Require(ptcString != nullptr, destination, TRG("AllocateAndCopyTCHARStringToWCHARString", "ptcString is NULL"));
    Require(ppwcString != nullptr, destination, TRG("AllocateAndCopyTCHARStringToWCHARString", "ppwcString is NULL"));
    Require(pSizeAllocated != nullptr, destination,
            TRG("AllocateAndCopyTCHARStringToWCHARString", "pSizeAllocated is NULL"));
    *ppwcString = ptcString;
    *pSizeAllocated = static_cast<DWORD>(mh::Length(ptcString));
    return ERROR_SUCCESS;
  });
}

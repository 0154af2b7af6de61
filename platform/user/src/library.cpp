// Libraries loaded by name over dlopen. Names are matched case-insensitively among the project's own
// binaries by full path, never through a search order; ordinals, which ELF lacks, come from the table.
#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <map>
#include <set>

#include "machine.h"

namespace {
// A load request goes through fileOf, which strips an accepted folder, then findBinary, which
// turns the file name into a path, then dlopen; the handle gets a counted entry in the loaded
// table. GetProcAddress uses that entry to learn which ordinal rows and hidden exports apply, and
// FreeLibrary counts it down. Names are reduced by stem to lower case without extension, so
// entries, rows and hidden sets compare directly. The model's recursive lock guards the shared
// tables, but dlopen and dlsym run outside it.
struct OrdinalRow {
  const char* library;  // base name, without extension
  WORD ordinal;
  const char* name;
};

// Library names must be in lower case here, since they are compared exactly with a stem. Ordinal 3
// on a handle whose base is "edidparse" becomes "GetEDIDHeader", which dlsym then looks up.
constexpr OrdinalRow kOrdinals[] = {
    {"edidparse", 1, "GetRawBuffer"},
    {"edidparse", 2, "GetBlockType"},
    {"edidparse", 3, "GetEDIDHeader"},
    {"edidparse", 4, "GetManufacturerID"},
    {"edidparse", 5, "GetProductID"},
    {"edidparse", 6, "GetSerialNum"},
    {"edidparse", 7, "GetWeekOfManufacture"},
    {"edidparse", 8, "GetYearOfManufacture"},
    {"edidparse", 9, "GetEDIDVersionAndRevisionNumber"},
    {"edidparse", 10, "GetVendorProductIdentification"},
    {"edidparse", 11, "GetVideoInputDefinition"},
    {"edidparse", 12, "GetMaxHorizontalImageSizeInCM"},
    {"edidparse", 13, "GetMaxVerticalImageSizeInCM"},
    {"edidparse", 14, "GetDTCGamma"},
    {"edidparse", 15, "GetFeatureSupportByte"},
    {"edidparse", 16, "GetColorCharacteristics"},
    {"edidparse", 17, "GetEstablishedTimings"},
    {"edidparse", 18, "GetBasicDisplayParameters"},
    {"edidparse", 19, "GetStandardTimingsBlock"},
    {"edidparse", 20, "GetStandardTiming"},
    {"edidparse", 21, "GetDetailedTiming"},
    {"edidparse", 22, "GetNumberOfExtensionBlocks"},
    {"edidparse", 23, "GetBlockChecksum"},
    {"edidparse", 24, "GetCVTTiming"},
    {"edidparse", 25, "GetEDIDBuffer"},
    {"edidparse", 26, "GetMonitorDescriptor"},
    {"edidparse", 27, "GetBlockVersionNumber"},
    {"edidparse", 28, "GetDisplayProductName"},
    {"edidparse", 29, "GetRawBufferHdc"},
    {"edidparse", 30, "GetEDIDBufferHdc"},
    {"modehelper", 1, "SetNewMode"},
    {"modehelper", 2, "GetCurrentMode"},
    {"modehelper", 3, "ZynTalenExtEscape_WDDM"},
    {"modehelper", 4, "ZynTalenDDCR_WDDM"},
    {"modehelper", 5, "bDisableHead_WDDM"},
    {"modehelper", 6, "bSaveDesktopArrangement"},
    {"modehelper", 7, "bResetDesktopArrangement"},
    {"modehelper", 8, "RetrieveResetConfigurationData"},
    {"modehelper", 9, "ResetDesktopConfiguration"},
    {"modehelper", 10, "SetTalenColorFormat"},
    {"modehelper", 11, "GetOtherHeadDisplayDeviceIndex"},
    {"modehelper", 12, "RefreshModeListFromDeviceIndex"},
    {"modehelper", 13, "RefreshModeListFromDeviceName"},
    {"modehelper", 14, "GetCurrentDesktopConfiguration"},
    {"modehelper", 15, "SetDesktopConfiguration"},
    {"modehelper", 16, "RetrieveCurrentColorFormatResetData"},
    {"modehelper", 17, "TalenResetColorFormat"},
    {"modehelper", 18, "TalenGetRotationForHead_WDDM"},
    {"modehelper", 19, "TalenForceModeSet"},
    // modehelper's ordinals 20 to 22 are empty slots.
    {"modehelper", 23, "GetAdapterLUIDAndVidPnSourceIDFromDeviceName"},
    {"modehelper", 24, "GetAdapterLUIDAndVidPnSourceIDFromHDC"},
};

// One entry per dlopen handle. references is the number of loads not yet freed; an entry is erased
// when it reaches zero, so a zero is seen only in one that load has just created.
struct Loaded {
  std::string path;
  std::string base;  // file name without extension, lower case
  size_t references;
};

constexpr char kSystemDirectory[] = "C:\\Windows\\system32";
// System libraries that the stand-in serves itself.
constexpr const char* kSelfServed[] = {"gdi32", "user32", "newdev", "kernel32"};

std::string g_folder;
std::map<void*, Loaded>& loaded() {
  static std::map<void*, Loaded> m;
  return m;
}
// The sum of references over all loaded entries, raised and lowered together with them.
size_t g_outstanding = 0;
bool g_refusePlain = false;
std::set<std::string>& hiddenLibraries() {
  static std::set<std::string> s;
  return s;
}
std::set<std::pair<std::string, std::string>>& hiddenExports() {
  static std::set<std::pair<std::string, std::string>> s;
  return s;
}
// Keys are base addresses from dladdr, not dlopen handles. Only GetModuleFileNameW consults this
// table, and an entry holds no reference on its module.
std::map<void*, std::string>& modules() {  // handles from GetModuleHandleExW
  static std::map<void*, std::string> m;
  return m;
}
std::vector<std::string>& loadRequests() {
  static std::vector<std::string> v;
  return v;
}

// Asks dladdr which binary holds LoadLibraryW, and gives an empty string when that is not known.
std::string selfPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LoadLibraryW), &info) && info.dli_fname) return info.dli_fname;
  return {};
}
// A non-empty PROJECT_BIN_DIR wins, then the folder of the binary holding this code; the built-in
// default serves only when that binary's path has no slash.
std::string defaultFolder() {
  if (const char* env = std::getenv("PROJECT_BIN_DIR"); env && *env) return env;
  std::string self = selfPath();
  auto slash = self.rfind('/');
  if (slash != std::string::npos) return self.substr(0, slash);
  return PROJECT_BIN_DIR_DEFAULT;
}

// Folders compare without case and with either separator, as Windows paths do.
bool sameFolder(std::string a, std::string b) {
  // The arguments are copies, so they can be rewritten in place: "C:\Windows\System32\" and
  // "c:/windows/system32" come out equal. The size test keeps a lone "/" from being emptied.
  for (auto* s : {&a, &b}) {
    for (auto& c : *s) c = c == '\\' ? '/' : c;
    while (s->size() > 1 && s->back() == '/') s->pop_back();
  }
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Resolves links and dot segments so that two spellings of one folder compare equal. A folder that
// cannot be resolved is returned as given.
std::string realFolder(const std::string& folder) {
  char buf[4096];
  return realpath(folder.c_str(), buf) ? std::string(buf) : folder;
}

// The file name of a request, or empty when its folder is neither the system directory nor the
// folder of the project's binaries.
std::string fileOf(const std::string& want) {
  auto cut = want.find_last_of("/\\");
  // A request without a folder passes unchanged, unless a test has refused plain names; the empty
  // result then ends as ERROR_MOD_NOT_FOUND in load.
  if (cut == std::string::npos) return g_refusePlain ? std::string() : want;
  std::string folder = want.substr(0, cut);
  std::string binaries = UserTestLibraryFolder();
  // The folder only decides whether the request is accepted. A file asked for in the system
  // directory is still looked up among the project's binaries.
  if (sameFolder(folder, kSystemDirectory) || sameFolder(folder, binaries) ||
      sameFolder(realFolder(folder), realFolder(binaries)))
    return want.substr(cut + 1);
  return {};
}

// Drops only the last extension, so "EdidParse.dll" gives "edidparse". The cast to unsigned char
// is needed because tolower is undefined for negative values other than EOF.
std::string stem(const std::string& file) {
  auto dot = file.rfind('.');
  std::string s = dot == std::string::npos ? file : file.substr(0, dot);
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// "medpanel.dll", "MEDPANEL" and "medpanel.so" all name the binary medpanel.so.
bool matches(const std::string& file, const std::string& want) {
  if (strcasecmp(file.c_str(), want.c_str()) == 0) return true;
  std::string w = want;
  auto dot = w.rfind('.');
  // Only .dll and .exe are taken off; any other ending belongs to the name, so "a.b" looks for
  // "a.b.so".
  if (dot != std::string::npos &&
      (strcasecmp(w.c_str() + dot, ".dll") == 0 || strcasecmp(w.c_str() + dot, ".exe") == 0))
    w = w.substr(0, dot);
  return strcasecmp(file.c_str(), (w + ".so").c_str()) == 0;
}

std::string findBinary(const std::string& file) {
  // Tested before the self-served names, so a test can hide those too.
  if (file.empty() || hiddenLibraries().count(stem(file))) return {};
  // These names lead to the binary that holds this code, so its own exports answer for them.
  for (const char* self : kSelfServed)
    if (stem(file) == self) return selfPath();
  std::string folder = UserTestLibraryFolder();
  std::string path;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (matches(e->d_name, file)) {
        path = folder + "/" + e->d_name;
        break;
      }
    }
    closedir(dir);
  }
  return path;
}

HMODULE load(const std::string& want) {
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    // Logged before the lookup, so requests that fail are listed as well.
    loadRequests().push_back(want);
    path = findBinary(fileOf(want));
  }
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Runs without the lock because a library's constructors run inside dlopen and may wait for
  // threads that need the model. RTLD_NOW makes unresolved functions fail here rather than at
  // their first call.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    SetLastError(ERROR_DLL_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  auto& entry = loaded()[h];
  // dlopen returns the same handle for a binary that is already open, so a repeated load finds the
  // entry filled and only raises the counts.
  if (entry.references == 0) entry = Loaded{path, stem(fileOf(want)), 0};
  entry.references++;
  g_outstanding++;
  return h;
}
}  // namespace

extern "C" {

HMODULE WINAPI LoadLibraryA(PCSTR lpLibFileName) { return load(lpLibFileName ? lpLibFileName : ""); }

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  std::string name;
  // Characters outside ASCII become '?'. A null name becomes an empty one, which load reports as
  // ERROR_MOD_NOT_FOUND.
  for (const WCHAR* p = lpLibFileName; p && *p; ++p) name.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  return load(name);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, PCSTR lpProcName) {
  if (!hModule || !lpProcName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uintptr_t asNumber = reinterpret_cast<uintptr_t>(lpProcName);
  const char* name = lpProcName;
  // By Windows convention a value below 0x10000 is an ordinal, not a pointer, so it must not be
  // read as text. Ordinal 0 looks like a null name and was refused above.
  if (asNumber < 0x10000) {
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    auto it = loaded().find(hModule);
    name = nullptr;
    if (it != loaded().end()) {
      for (const auto& row : kOrdinals)
        if (row.ordinal == asNumber && it->second.base == row.library) name = row.name;
    }
    if (!name) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    auto it = loaded().find(hModule);
    // The name is already resolved here, so hiding "GetDTCGamma" of edidparse also blocks its
    // ordinal 14.
    if (it != loaded().end() && hiddenExports().count({it->second.base, name})) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
  }
  void* p = dlsym(hModule, name);
  if (!p) SetLastError(ERROR_PROC_NOT_FOUND);
  return p;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  auto it = loaded().find(hLibModule);
  if (it == loaded().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Every successful load made one dlopen, so each free makes one dlclose and the entry goes with
  // the last. The lock is recursive, so destructors run by dlclose on this thread can still call
  // into the model.
  if (--it->second.references == 0) loaded().erase(it);
  g_outstanding--;
  dlclose(hLibModule);
  return TRUE;
}

// A null module is the running program. The result counts the characters written, without the
// terminator; a short buffer gets a cut, terminated name and ERROR_INSUFFICIENT_BUFFER.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (!lpFilename || !nSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::string path;
  if (!hModule) {
    char buf[4096];
    // readlink writes no terminator, so the path's length comes from its result.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return 0;
    }
    path.assign(buf, static_cast<size_t>(n));
  } else {
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    auto it = loaded().find(hModule);
    auto mod = modules().find(hModule);
    if (it != loaded().end()) {
      path = it->second.path;
    } else if (mod != modules().end()) {
      path = mod->second;
    } else {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
  }
  std::u16string w(path.begin(), path.end());
  usermodel::copyOut(lpFilename, nSize, w);
  // The terminator needs a place too: a 10-character path fits from nSize 11. With 10, copyOut
  // writes 9 characters and the terminator, and the result is 10.
  if (w.size() >= nSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  return static_cast<DWORD>(w.size());
}

// The module of an address is the binary that holds it; the handle names that binary's path.
BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  // Only lookup by address is supported, so lpModuleName is an address inside a module and is not
  // read as text.
  if (!phModule || !(dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Dl_info info{};
  if (!dladdr(lpModuleName, &info) || !info.dli_fname) {
    *phModule = nullptr;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  char buf[4096];
  std::string path = realpath(info.dli_fname, buf) ? buf : info.dli_fname;
  modules()[info.dli_fbase] = path;
  *phModule = info.dli_fbase;
  return TRUE;
}

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  std::u16string dir = U16(kSystemDirectory);
  // The directory has 19 characters. A buffer under 20 is left untouched and the result is 20, the
  // size needed with the terminator; on success the result is 19.
  if (!lpBuffer || uSize <= dir.size()) return static_cast<UINT>(dir.size() + 1);
  usermodel::copyOut(lpBuffer, uSize, dir);
  return static_cast<UINT>(dir.size());
}
}

void UserTestSetLibraryFolder(const std::string& folder) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_folder = folder;
}

// The default is worked out on first use and then kept, so a later change of PROJECT_BIN_DIR has
// no effect until the folder is set to an empty string.
std::string UserTestLibraryFolder() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (g_folder.empty()) g_folder = defaultFolder();
  return g_folder;
}

size_t UserTestLoadedLibraries() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_outstanding;
}

std::u16string UserTestSystemDirectory() { return U16(kSystemDirectory); }

std::vector<std::string> UserTestLoadRequests() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return loadRequests();
}

void UserTestRefusePlainNames(bool refuse) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_refusePlain = refuse;
}

// Affects later loads only; handles already given out keep working.
void UserTestHideLibrary(const std::string& base, bool hidden) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (hidden)
    hiddenLibraries().insert(stem(base));
  else
    hiddenLibraries().erase(stem(base));
}

// The export name is matched with case, as dlsym does. Only resetLibraries lifts the hiding.
void UserTestHideExport(const std::string& base, const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  hiddenExports().insert({stem(base), name});
}

namespace usermodel {
// Leaves the folder, the loaded entries and their count alone, so handles still held can be used
// and freed after a reset.
void resetLibraries() {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_refusePlain = false;
  hiddenLibraries().clear();
  hiddenExports().clear();
  loadRequests().clear();
}
}  // namespace usermodel

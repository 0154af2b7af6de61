// Libraries loaded by name over dlopen. Names are matched case-insensitively among the project's own
// binaries by full path, never through a search order; ordinals, which ELF lacks, come from the table.
#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <map>

#include "machine.h"

namespace {
struct OrdinalRow {
  const char* library;  // base name, without extension
  WORD ordinal;
  const char* name;
};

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
};

struct Loaded {
  std::string path;
  std::string base;  // file name without extension, lower case
  size_t references;
};

std::string g_folder;
std::map<void*, Loaded>& loaded() {
  static std::map<void*, Loaded> m;
  return m;
}
size_t g_outstanding = 0;

std::string defaultFolder() {
  if (const char* env = std::getenv("PROJECT_BIN_DIR"); env && *env) return env;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LoadLibraryW), &info) && info.dli_fname) {
    std::string self = info.dli_fname;
    auto slash = self.rfind('/');
    if (slash != std::string::npos) return self.substr(0, slash);
  }
  return PROJECT_BIN_DIR_DEFAULT;
}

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
  if (dot != std::string::npos && (strcasecmp(w.c_str() + dot, ".dll") == 0 || strcasecmp(w.c_str() + dot, ".exe") == 0))
    w = w.substr(0, dot);
  return strcasecmp(file.c_str(), (w + ".so").c_str()) == 0;
}

HMODULE load(const std::string& want) {
  if (want.empty() || want.find('/') != std::string::npos || want.find('\\') != std::string::npos) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::string folder = UserTestLibraryFolder();
  std::string path;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (matches(e->d_name, want)) {
        path = folder + "/" + e->d_name;
        break;
      }
    }
    closedir(dir);
  }
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    SetLastError(ERROR_DLL_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  auto& entry = loaded()[h];
  if (entry.references == 0) entry = Loaded{path, stem(path.substr(path.rfind('/') + 1)), 0};
  entry.references++;
  g_outstanding++;
  return h;
}
}  // namespace

extern "C" {

HMODULE WINAPI LoadLibraryA(PCSTR lpLibFileName) { return load(lpLibFileName ? lpLibFileName : ""); }

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  std::string name;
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
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return 0;
    }
    path.assign(buf, static_cast<size_t>(n));
  } else {
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    auto it = loaded().find(hModule);
    if (it == loaded().end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = it->second.path;
  }
  std::u16string w(path.begin(), path.end());
  usermodel::copyOut(lpFilename, nSize, w);
  if (w.size() >= nSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  return static_cast<DWORD>(w.size());
}
}

void UserTestSetLibraryFolder(const std::string& folder) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_folder = folder;
}

std::string UserTestLibraryFolder() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (g_folder.empty()) g_folder = defaultFolder();
  return g_folder;
}

size_t UserTestLoadedLibraries() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_outstanding;
}

// Kernel images over dlopen. Names are matched case-insensitively among the project's own binaries,
// by full path, never through a search order.
#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <string>

#include "eng/eng_test.h"

namespace {
std::mutex g_mutex;
std::string g_folder;
// Successful loads minus successful unloads: loading one image twice counts 2, although dlopen
// returns the same handle.
std::atomic<size_t> g_loaded{0};

// Tries a non-empty PROJECT_BIN_DIR, then the folder of the binary that holds EngLoadImage, then
// the built-in default. A binary path without a slash names no folder and falls through to the
// default.
std::string defaultFolder() {
  if (const char* env = std::getenv("PROJECT_BIN_DIR"); env && *env) return env;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&EngLoadImage), &info) && info.dli_fname) {
    std::string self = info.dli_fname;
    auto slash = self.rfind('/');
    if (slash != std::string::npos) return self.substr(0, slash);
  }
  return PROJECT_BIN_DIR_DEFAULT;
}

std::string narrow(PCWSTR w) {
  std::string s;
  for (; w && *w; ++w) s.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
  return s;
}

// The platform names images without their extension; our binaries carry ".so".
bool matches(const std::string& file, const std::string& want) {
  if (strcasecmp(file.c_str(), want.c_str()) == 0) return true;
  std::string withExt = want + ".so";
  return strcasecmp(file.c_str(), withExt.c_str()) == 0;
}
}  // namespace

extern "C" {

void EngTestSetImageFolder(const char* folder) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_folder = folder ? folder : "";
}

// The folder is worked out on first use and kept; setting null or "" makes the next call work it
// out again. The pointer refers to the shared string, so it holds only until the folder is next
// set.
const char* EngTestImageFolder() {
  std::lock_guard<std::mutex> g(g_mutex);
  if (g_folder.empty()) g_folder = defaultFolder();
  return g_folder.c_str();
}

HANDLE APIENTRY EngLoadImage(PCWSTR pwszDriver) {
  std::string want = narrow(pwszDriver);
  // A slash would let the name reach outside the image folder. A null name narrows to an empty one
  // and is refused here too.
  if (want.empty() || want.find('/') != std::string::npos) return nullptr;
  std::string folder = EngTestImageFolder();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return nullptr;
  std::string path;
  // Takes the first match in directory order, which is not sorted: with both "Foo.so" and "foo.so"
  // present, either may be loaded for "FOO".
  while (dirent* e = readdir(dir)) {
    if (matches(e->d_name, want)) {
      path = folder + "/" + e->d_name;
      break;
    }
  }
  closedir(dir);
  if (path.empty()) return nullptr;
  // RTLD_NOW makes an image with unresolved functions fail here instead of at a later call;
  // RTLD_LOCAL keeps its symbols from resolving those of other images.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h) g_loaded++;
  return h;
}

PVOID APIENTRY EngFindImageProcAddress(HANDLE hModule, PCSTR lpProcName) {
  if (!lpProcName) return nullptr;
  if (!hModule) {
    // The engine itself: only its own exported services.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&EngLoadImage), &info)) return nullptr;
    // RTLD_NOLOAD only takes another reference to the library already in memory, and the dlclose
    // below gives it back, so the address found stays valid.
    void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!self) return nullptr;
    void* p = dlsym(self, lpProcName);
    dlclose(self);
    // dlsym also searches the library's dependencies, so without this prefix test a name such as
    // "malloc" would be found.
    std::string name = lpProcName;
    // Test controls are not services of the platform's engine.
    if (name.rfind("Eng", 0) != 0 || name.rfind("EngTest", 0) == 0) return nullptr;
    return p;
  }
  return dlsym(hModule, lpProcName);
}

void APIENTRY EngUnloadImage(HANDLE hModule) {
  if (!hModule) return;
  if (dlclose(hModule) == 0) g_loaded--;
}

size_t EngTestLoadedImages() { return g_loaded.load(); }
}

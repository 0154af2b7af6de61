// Folders and shell links of the model machine. A saved link is also a file.
#include <cstring>
#include <vector>

#include "machine.h"

namespace {
const char16_t kCommonPrograms[] = u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
// A flat list of full paths, in which an entry implies nothing about its ancestors: a folder
// exists only if its own path is listed. This list and g_links are read and changed under
// usermodel::lock().
std::vector<std::u16string> g_folders;
// Holds at most one entry per path, because Save looks for a match before it appends. Each entry
// is a copy of the link's data, so later setter calls on the object show up here only after
// another Save.
std::vector<std::pair<std::u16string, UserShellLink>> g_links;
size_t g_saves = 0, g_live = 0;
int g_comDepth = 0;

bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Cuts at the last backslash: "C:\Windows\inf" gives "C:\Windows", while "C:" has no backslash and
// gives an empty string, which callers treat as having no parent.
std::u16string parentOf(const std::u16string& path) {
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// Takes no lock itself, so the caller must already hold usermodel::lock().
bool folderExists(const std::u16string& path) {
  for (const auto& f : g_folders)
    if (usermodel::sameText(f, path)) return true;
  return false;
}

// One object behind three COM interfaces. The setters only fill data; nothing reaches g_links
// until Save. It starts with one reference owned by its creator and deletes itself when Release
// brings the count to zero, so it must live on the heap.
struct Link final : IShellLinkW, IShellLinkDataList, IPersistFile {
  ULONG refs = 1;
  UserShellLink data;
  Link() { ++g_live; }
  ~Link() { --g_live; }
  HRESULT WINAPI QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    // Each interface is a separate base with its own vtable pointer, so the cast must name the
    // base: storing plain this would hand out the wrong address for some of them.
    if (sameGuid(iid, IID_IShellLinkW)) *out = static_cast<IShellLinkW*>(this);
    else if (sameGuid(iid, IID_IShellLinkDataList)) *out = static_cast<IShellLinkDataList*>(this);
    else if (sameGuid(iid, IID_IPersistFile)) *out = static_cast<IPersistFile*>(this);
    else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    ++refs;
    return S_OK;
  }
  ULONG WINAPI AddRef() override { return ++refs; }
  ULONG WINAPI Release() override {
    ULONG n = --refs;
    if (!n) delete this;
    return n;
  }
  // Unlike the other text setters, this one records no bit in data.parts.
  HRESULT WINAPI SetPath(LPCWSTR p) override {
    data.target = usermodel::text(p);
    return S_OK;
  }
  HRESULT WINAPI SetDescription(LPCWSTR t) override { return part(1, &data.description, t); }
  HRESULT WINAPI SetArguments(LPCWSTR t) override { return part(2, &data.arguments, t); }
  HRESULT WINAPI SetIconLocation(LPCWSTR p, int index) override {
    data.iconIndex = index;
    return part(4, &data.iconPath, p);
  }
  HRESULT WINAPI SetWorkingDirectory(LPCWSTR d) override { return part(8, &data.workingDirectory, d); }
  HRESULT WINAPI SetHotkey(WORD k) override {
    data.hotkey = k;
    data.parts |= 0x10;
    return S_OK;
  }
  HRESULT WINAPI SetShowCmd(int s) override {
    data.showCommand = s;
    data.parts |= 0x20;
    return S_OK;
  }
  HRESULT WINAPI GetFlags(DWORD* f) override {
    if (!f) return E_POINTER;
    *f = data.dataFlags;
    return S_OK;
  }
  HRESULT WINAPI SetFlags(DWORD f) override {
    data.dataFlags = f;
    return S_OK;
  }
  // Stores a snapshot under the given path. The folder must already be listed, and saving to a
  // known path replaces its data instead of adding an entry; both outcomes raise g_saves.
  HRESULT WINAPI Save(LPCWSTR name, BOOL) override {
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    std::u16string path = usermodel::text(name);
    if (path.empty() || !folderExists(parentOf(path))) return MakeHresult(0x80070003u);  // path not found
    for (auto& l : g_links)
      if (usermodel::sameText(l.first, path)) {
        l.second = data;
        ++g_saves;
        return S_OK;
      }
    g_links.emplace_back(path, data);
    // The path may already be a plain file that is not a link, and then it must not be added a
    // second time.
    if (!UserTestFileExists(path)) UserTestAddFile(path);
    ++g_saves;
    return S_OK;
  }
  HRESULT WINAPI SaveCompleted(LPCWSTR) override { return S_OK; }

 private:
  // Marks a field as set even when the text is empty, so parts tells "set to nothing" from "never
  // set". Bits accumulate: SetDescription then SetWorkingDirectory gives 1 | 8 = 9.
  HRESULT part(DWORD flag, std::u16string* field, LPCWSTR text) {
    *field = usermodel::text(text);
    data.parts |= flag;
    return S_OK;
  }
};
}  // namespace

namespace usermodel {
bool folderExists(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // The leading :: picks the unlocked helper; without it this function would call itself without
  // end.
  return ::folderExists(path);
}
// g_live is left alone, since objects still held will lower it when released, and a zeroed
// unsigned count would then wrap.
void resetShell() {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_folders = {u"C:", u"C:\\Windows", u"C:\\Windows\\system32", u"C:\\Windows\\inf", kCommonPrograms};
  g_links.clear();
  g_saves = 0;
  g_comDepth = 0;
}
}  // namespace usermodel

extern "C" {
// Nested calls return S_FALSE but still count, so each needs its own CoUninitialize before the
// depth is back at zero.
HRESULT WINAPI CoInitialize(void*) {
  ++g_comDepth;
  return g_comDepth == 1 ? S_OK : S_FALSE;
}
void WINAPI CoUninitialize() { --g_comDepth; }

HRESULT WINAPI CoCreateInstance(const GUID& clsid, IUnknown*, DWORD, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (g_comDepth <= 0) return MakeHresult(0x800401F0u);  // not initialised
  if (!sameGuid(clsid, CLSID_ShellLink)) return MakeHresult(0x80040154u);  // class not registered
  // The new object has one reference and a successful QueryInterface makes it two; Release then
  // leaves the caller's one. If the interface is unknown, the same Release drops the count to zero
  // and frees the object, with *out left null.
  Link* link = new Link;
  HRESULT hr = link->QueryInterface(iid, out);
  link->Release();
  return hr;
}

HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  if (!path) return E_POINTER;
  if (csidl != CSIDL_COMMON_PROGRAMS) return MakeHresult(0x80070057u);
  usermodel::copyOut(path, 260, kCommonPrograms);
  return S_OK;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES*) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  std::u16string p = usermodel::text(path);
  if (folderExists(p)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  // Only the direct parent is checked and no missing levels are created, so nested folders must be
  // made from the top down.
  if (p.empty() || !folderExists(parentOf(p))) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  g_folders.push_back(p);
  return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR path) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  std::u16string p = usermodel::text(path);
  for (size_t i = 0; i < g_folders.size(); ++i) {
    if (!usermodel::sameText(g_folders[i], p)) continue;
    // Only links directly inside the folder block removal, and only while their file exists; an
    // entry whose file has gone does not count.
    for (const auto& l : g_links)
      if (usermodel::sameText(parentOf(l.first), p) && UserTestFileExists(l.first)) {
        SetLastError(ERROR_DIR_NOT_EMPTY);
        return FALSE;
      }
    g_folders.erase(g_folders.begin() + static_cast<long>(i));
    return TRUE;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}

BOOL WINAPI DeleteFileW(LPCWSTR path) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (!usermodel::removeFile(usermodel::text(path))) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // The file may not be a link, in which case nothing matches and the call still succeeds. One
  // erase is enough because paths in g_links are unique.
  for (size_t i = 0; i < g_links.size(); ++i)
    if (usermodel::sameText(g_links[i].first, usermodel::text(path))) {
      g_links.erase(g_links.begin() + static_cast<long>(i));
      break;
    }
  return TRUE;
}
}

bool UserTestFolderExists(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return folderExists(path);
}
// A null link turns this into a plain existence test.
bool UserTestShellLink(const std::u16string& path, UserShellLink* link) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  for (const auto& l : g_links)
    if (usermodel::sameText(l.first, path)) {
      if (link) *link = l.second;
      return true;
    }
  return false;
}
size_t UserTestShellLinkSaves() { return g_saves; }
size_t UserTestLiveComObjects() { return g_live; }
int UserTestComInitDepth() { return g_comDepth; }

// The registry of the model machine: a tree under HKEY_LOCAL_MACHINE and one under HKEY_CURRENT_USER,
// names compared without case, values listed in the order they were first written.
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "machine.h"

namespace {

// Keeps a registry in memory as two trees of shared nodes and serves the Windows calls and the
// tests' path helpers from them. A handle is either a predefined root number or a heap object that
// shares ownership of its node; nodeOf turns both into a node, on which walk, findValue and
// setValue work. A deleted key is unlinked and marked, so a handle still open on it keeps valid
// memory. The trees are used under the model's recursive lock, which lets helpers nest, while the
// two counters are atomics that are read without it.
struct Value {
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
};

// One key. The name keeps the spelling it was created with, and both lists keep creation order,
// which is the order the enumeration calls index.
struct Node {
  std::u16string name;
  std::vector<std::shared_ptr<Node>> children;
  std::vector<Value> values;
  // Set when the key is unlinked from its parent. From then on the node is reached through handles
  // opened earlier, and the open, create, query and set calls refuse it.
  bool deleted = false;
};

// The tree is made on first use, so it does not depend on the order of static initialisation. The
// reference lets resetRegistry put a new tree in its place.
std::shared_ptr<Node>& root() {
  static std::shared_ptr<Node> r = std::make_shared<Node>();
  return r;
}
std::shared_ptr<Node>& userRoot() {
  static std::shared_ptr<Node> r = std::make_shared<Node>();
  return r;
}
// Raised by openHandle and lowered by RegCloseKey. resetRegistry leaves it alone, because handles
// opened before a reset are still to be closed.
std::atomic<size_t> g_openKeys{0};
std::atomic<size_t> g_reads{0};

// Empty parts are dropped, so leading, doubled and trailing backslashes do not matter: "\A\\B\"
// gives A and B, and an empty path gives no parts.
std::vector<std::u16string> split(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::u16string cur;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

std::shared_ptr<Node> child(const std::shared_ptr<Node>& n, const std::u16string& name) {
  for (auto& c : n->children)
    if (usermodel::sameText(c->name, name)) return c;
  return nullptr;
}

// Follows the path one part at a time. Without create, a missing part gives null; with create,
// missing keys are added on the way and the result is not null. A path without parts gives the
// starting node itself.
std::shared_ptr<Node> walk(std::shared_ptr<Node> n, const std::u16string& path, bool create) {
  for (const auto& part : split(path)) {
    auto next = child(n, part);
    if (!next) {
      if (!create) return nullptr;
      next = std::make_shared<Node>();
      next->name = part;
      n->children.push_back(next);
    }
    n = next;
  }
  return n;
}

// The tests' paths: under HKEY_LOCAL_MACHINE unless they start with the current user's root name.
std::shared_ptr<Node> treeWalk(const std::u16string& key, bool create) {
  static constexpr char16_t kUser[] = u"HKEY_CURRENT_USER\\";
  // The minus 1 takes off the terminator, which leaves 18 characters including the backslash. The
  // bare root name has 17, so without a backslash it is looked up as an ordinary key under
  // HKEY_LOCAL_MACHINE.
  constexpr size_t n = sizeof(kUser) / sizeof(kUser[0]) - 1;
  if (key.size() >= n && usermodel::sameText(key.substr(0, n), kUser)) return walk(userRoot(), key.substr(n), create);
  return walk(root(), key, create);
}

// The pointer goes into the node's vector and holds until a value is added or erased there.
Value* findValue(Node& n, const std::u16string& name) {
  for (auto& v : n.values)
    if (usermodel::sameText(v.name, name)) return &v;
  return nullptr;
}

void setValue(Node& n, const std::u16string& name, DWORD type, const BYTE* data, size_t size) {
  Value* v = findValue(n, name);
  if (!v) {
    // Only a new name is appended. Writing an existing value replaces its type and data but keeps
    // its place in the list and its first spelling.
    n.values.push_back(Value{name, type, {}});
    v = &n.values.back();
  }
  v->type = type;
  v->data.assign(data, data + size);
}

std::vector<BYTE> wideBytes(const std::u16string& s) {
  // One extra character of zeros ends the string: "ab" becomes 6 bytes, the last two of them null.
  std::vector<BYTE> b((s.size() + 1) * 2, 0);
  std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}
}  // namespace

// What an opened HKEY points to. Sharing the node keeps it alive after the key is deleted. The
// access is the mask the caller asked for; it is stored at opening and checked when a value is set
// or deleted.
struct UserKey {
  std::shared_ptr<Node> node;
  REGSAM access;
};

namespace {
// The root handles 0x80000000 to 0x80000006; the model machine has the trees of HKEY_LOCAL_MACHINE
// and HKEY_CURRENT_USER.
bool predefined(HKEY h) {
  auto v = reinterpret_cast<uintptr_t>(h);
  return v >= 0x80000000u && v <= 0x80000006u;
}

// The node a handle names; null for a bad handle.
std::shared_ptr<Node> nodeOf(HKEY h) {
  // Root handles are numbers, not pointers. They must be sorted out before the last line, which
  // dereferences the handle.
  if (h == HKEY_LOCAL_MACHINE) return root();
  if (h == HKEY_CURRENT_USER) return userRoot();
  if (!h || predefined(h)) return nullptr;
  return h->node;
}
// Call it after nodeOf has accepted the handle, since any handle but the two roots is dereferenced
// here.
REGSAM accessOf(HKEY h) { return h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER ? KEY_ALL_ACCESS : h->access; }

LONG openHandle(const std::shared_ptr<Node>& n, REGSAM sam, HKEY* out) {
  *out = new UserKey{n, sam};
  g_openKeys++;
  return ERROR_SUCCESS;
}
}  // namespace

namespace usermodel {
void resetRegistry() {
  std::lock_guard<std::recursive_mutex> g(lock());
  // New roots replace the old trees. Nodes still held by open handles live on, cut off from what
  // later calls see.
  root() = std::make_shared<Node>();
  userRoot() = std::make_shared<Node>();
  g_reads = 0;
}
}  // namespace usermodel

using usermodel::lock;

extern "C" {

LONG WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, HKEY* phkResult) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  auto base = nodeOf(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  if (base->deleted) return ERROR_KEY_DELETED;
  // An empty path finds the base key again, so the caller gets a second handle to it, with its own
  // access mask.
  auto n = walk(base, usermodel::text(lpSubKey), false);
  if (!n) return ERROR_FILE_NOT_FOUND;
  return openHandle(n, samDesired, phkResult);
}

LONG WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, void*,
                            HKEY* phkResult, DWORD* lpdwDisposition) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  auto base = nodeOf(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  if (base->deleted) return ERROR_KEY_DELETED;
  // Looked up first because walk with create does not tell whether it added anything. If A exists
  // and B does not, creating A\B reports REG_CREATED_NEW_KEY.
  bool existed = walk(base, lpSubKey, false) != nullptr;
  auto n = walk(base, lpSubKey, true);
  if (lpdwDisposition) *lpdwDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  return openHandle(n, samDesired, phkResult);
}

LONG WINAPI RegCloseKey(HKEY hKey) {
  // Predefined handles were not allocated and must not reach the delete. Closing one succeeds and
  // leaves the count of open keys as it is.
  if (predefined(hKey)) return ERROR_SUCCESS;
  if (!hKey) return ERROR_INVALID_HANDLE;
  delete hKey;
  g_openKeys--;
  return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD*, DWORD* lpType, BYTE* lpData,
                             DWORD* lpcbData) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // Counted before any check, so failed queries are included in UserTestRegistryReads.
  g_reads++;
  auto n = nodeOf(hKey);
  if (!n) return ERROR_INVALID_HANDLE;
  if (n->deleted) return ERROR_KEY_DELETED;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  Value* v = findValue(*n, usermodel::text(lpValueName));
  if (!v) return ERROR_FILE_NOT_FOUND;
  if (lpType) *lpType = v->type;
  DWORD size = static_cast<DWORD>(v->data.size());
  // Without a size pointer the call only tells that the value exists, and its type. With a size
  // but no buffer it answers the length. A buffer that is too short gets no data: for a 6-byte
  // value and 4 bytes of room the size becomes 6 and the answer is ERROR_MORE_DATA.
  if (!lpcbData) return ERROR_SUCCESS;
  if (!lpData) {
    *lpcbData = size;
    return ERROR_SUCCESS;
  }
  if (*lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  // An empty value may have a null data pointer, which memcpy must not be given.
  if (size) std::memcpy(lpData, v->data.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

LONG WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  std::lock_guard<std::recursive_mutex> g(lock());
  auto n = nodeOf(hKey);
  if (!n) return ERROR_INVALID_HANDLE;
  if (n->deleted) return ERROR_KEY_DELETED;
  if (!(accessOf(hKey) & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  // A null pointer is accepted with length 0 and stores an empty value.
  if (cbData && !lpData) return ERROR_INVALID_PARAMETER;
  setValue(*n, usermodel::text(lpValueName), dwType, lpData, cbData);
  return ERROR_SUCCESS;
}

LONG WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  std::lock_guard<std::recursive_mutex> g(lock());
  auto n = nodeOf(hKey);
  if (!n) return ERROR_INVALID_HANDLE;
  if (!(accessOf(hKey) & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::u16string name = usermodel::text(lpValueName);
  for (auto it = n->values.begin(); it != n->values.end(); ++it) {
    if (usermodel::sameText(it->name, name)) {
      // Later values move down one index, so a caller that deletes while counting upwards with
      // RegEnumValueW passes over the next one.
      n->values.erase(it);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

// A key with subkeys is not deleted, as on Windows.
LONG WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  std::lock_guard<std::recursive_mutex> g(lock());
  auto base = nodeOf(hKey);
  if (!base || !lpSubKey) return ERROR_INVALID_HANDLE;
  auto parts = split(lpSubKey);
  // An empty path would name the base key itself, and there is no parent here to unlink it from.
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  std::u16string parentPath;
  // For A\B\C this builds "A\B\"; split ignores the last backslash. With one part the path is
  // empty and the parent is the base key.
  for (size_t i = 0; i + 1 < parts.size(); ++i) parentPath += parts[i] + u"\\";
  auto parent = walk(base, parentPath, false);
  if (!parent) return ERROR_FILE_NOT_FOUND;
  for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
    if (!usermodel::sameText((*it)->name, parts.back())) continue;
    if (!(*it)->children.empty()) return ERROR_ACCESS_DENIED;
    (*it)->deleted = true;
    // The mark above comes first, because the erase ends the iterator and may drop the last
    // reference to the node.
    parent->children.erase(it);
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

LONG WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD*, LPWSTR, DWORD*, void*) {
  std::lock_guard<std::recursive_mutex> g(lock());
  auto n = nodeOf(hKey);
  if (!n) return ERROR_INVALID_HANDLE;
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  if (dwIndex >= n->children.size()) return ERROR_NO_MORE_ITEMS;
  const auto& name = n->children[dwIndex]->name;
  // On entry the length includes the terminator, on return it does not: "Video" needs 6 and
  // answers 5.
  if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
  usermodel::copyOut(lpName, *lpcchName, name);
  *lpcchName = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

LONG WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD*, DWORD* lpType,
                          BYTE* lpData, DWORD* lpcbData) {
  std::lock_guard<std::recursive_mutex> g(lock());
  auto n = nodeOf(hKey);
  if (!n) return ERROR_INVALID_HANDLE;
  if (!lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
  if (dwIndex >= n->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = n->values[dwIndex];
  if (v.name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
  // Both buffers are checked before either is written, so a call that fails for lack of room
  // leaves the name untouched and answers the data size needed.
  if (lpData && (!lpcbData || *lpcbData < v.data.size())) {
    if (lpcbData) *lpcbData = static_cast<DWORD>(v.data.size());
    return ERROR_MORE_DATA;
  }
  usermodel::copyOut(lpValueName, *lpcchValueName, v.name);
  *lpcchValueName = static_cast<DWORD>(v.name.size());
  if (lpType) *lpType = v.type;
  if (lpData && !v.data.empty()) std::memcpy(lpData, v.data.data(), v.data.size());
  if (lpcbData) *lpcbData = static_cast<DWORD>(v.data.size());
  return ERROR_SUCCESS;
}
}

void UserTestSetValue(const std::u16string& key, const std::u16string& name, DWORD type,
                      const std::vector<BYTE>& data) {
  std::lock_guard<std::recursive_mutex> g(lock());
  auto n = treeWalk(key, true);
  setValue(*n, name, type, data.data(), data.size());
}

void UserTestSetDword(const std::u16string& key, const std::u16string& name, DWORD value) {
  std::vector<BYTE> b(4);
  std::memcpy(b.data(), &value, 4);
  UserTestSetValue(key, name, REG_DWORD, b);
}

void UserTestSetString(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
  UserTestSetValue(key, name, REG_SZ, wideBytes(value));
}

void UserTestCreateKey(const std::u16string& key) {
  std::lock_guard<std::recursive_mutex> g(lock());
  treeWalk(key, true);
}

// Unlike RegDeleteKeyW, this removes a key together with its subkeys. A missing key or parent is
// ignored.
void UserTestDeleteKey(const std::u16string& key) {
  std::lock_guard<std::recursive_mutex> g(lock());
  auto parts = split(key);
  if (parts.empty()) return;
  std::u16string last = parts.back();
  std::u16string parentPath;
  // The closing backslash matters here: for a key directly under the current user's root the
  // parent path is then "HKEY_CURRENT_USER\", which treeWalk recognises as that root.
  for (size_t i = 0; i + 1 < parts.size(); ++i) parentPath += parts[i] + u"\\";
  auto parent = treeWalk(parentPath, false);
  if (!parent) return;
  for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
    if (usermodel::sameText((*it)->name, last)) {
      (*it)->deleted = true;
      parent->children.erase(it);
      return;
    }
  }
}

bool UserTestKeyExists(const std::u16string& key) {
  std::lock_guard<std::recursive_mutex> g(lock());
  return treeWalk(key, false) != nullptr;
}

// Either output may be null when it is not wanted, and on false neither is written.
bool UserTestGetValue(const std::u16string& key, const std::u16string& name, DWORD* type, std::vector<BYTE>* data) {
  std::lock_guard<std::recursive_mutex> g(lock());
  auto n = treeWalk(key, false);
  if (!n) return false;
  Value* v = findValue(*n, name);
  if (!v) return false;
  if (type) *type = v->type;
  if (data) *data = v->data;
  return true;
}

bool UserTestGetDword(const std::u16string& key, const std::u16string& name, DWORD* value) {
  DWORD type = 0;
  std::vector<BYTE> data;
  // A value of another type or length counts as absent, and *value keeps what it had.
  if (!UserTestGetValue(key, name, &type, &data) || type != REG_DWORD || data.size() != 4) return false;
  std::memcpy(value, data.data(), 4);
  return true;
}

bool UserTestGetString(const std::u16string& key, const std::u16string& name, std::u16string* value) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!UserTestGetValue(key, name, &type, &data)) return false;
  // The type is not checked. Half the byte count drops an odd last byte, and the loop below
  // removes closing nulls, so "ab" stored with its terminator reads back as two characters. Nulls
  // between strings stay.
  std::u16string s(data.size() / 2, u'\0');
  std::memcpy(s.data(), data.data(), s.size() * 2);
  while (!s.empty() && s.back() == 0) s.pop_back();
  *value = s;
  return true;
}

size_t UserTestOpenKeys() { return g_openKeys.load(); }
size_t UserTestRegistryReads() { return g_reads.load(); }

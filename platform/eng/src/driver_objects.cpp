// Driver objects: one per creation, owned by the creating process.
#include <map>
#include <mutex>
#include <vector>

#include "eng/eng_test.h"

namespace {
struct Entry {
  DRIVEROBJ object;
  // The process that created the object, so that EngTestEndProcess can pick out what it left
  // behind.
  HANDLE process;
};
std::mutex g_mutex;
std::map<ULONG, Entry> g_objects;
// Starts at 1, so the first handle already differs from the null that a refused creation returns.
ULONG g_next = 1;
ULONG g_failures = 0;  // creations still to refuse

// The callback receives a pointer to a by-value copy, so what it writes into the DRIVEROBJ is lost
// when it returns. Without a callback the cleanup counts as successful.
BOOL runCleanup(DRIVEROBJ object) { return object.pFreeProc ? object.pFreeProc(&object) : TRUE; }
std::map<HANDLE, ULONG> g_levels;  // under g_mutex
}  // namespace

extern "C" {

HANDLE APIENTRY EngCreateDriverObj(PVOID pvObj, FREEOBJPROC pFreeObjProc, HANDLE hdev) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (g_failures) {
    --g_failures;
    return nullptr;
  }
  ULONG id = g_next++;
  g_objects[id] = Entry{DRIVEROBJ{pvObj, pFreeObjProc, hdev, nullptr}, EngGetCurrentProcessId()};
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id));
}

// The entry is copied and erased under the lock, and the callback runs after the lock is released:
// g_mutex is not recursive, so a callback that creates or deletes driver objects would otherwise
// deadlock. The handle is gone even when the callback returns FALSE, and a second delete of it
// finds nothing and returns FALSE.
BOOL APIENTRY EngDeleteDriverObj(HANDLE hdo, BOOL bCallBack, BOOL) {
  Entry entry;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_objects.find(static_cast<ULONG>(reinterpret_cast<uintptr_t>(hdo)));
    if (it == g_objects.end()) return FALSE;
    entry = it->second;
    g_objects.erase(it);
  }
  return bCallBack ? runCleanup(entry.object) : TRUE;
}

// Ends a process by removing its objects first and running their callbacks afterwards, unlocked,
// in order of id. A callback that looks up one of these handles no longer finds it.
void EngTestEndProcess(HANDLE pid) {
  std::vector<DRIVEROBJ> ending;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    for (auto it = g_objects.begin(); it != g_objects.end();)
      if (it->second.process == pid) {
        ending.push_back(it->second.object);
        it = g_objects.erase(it);
      } else {
        ++it;
      }
  }
  for (DRIVEROBJ& o : ending) runCleanup(o);
}

HANDLE EngTestDriverObjectDevice(HANDLE hdo) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = g_objects.find(static_cast<ULONG>(reinterpret_cast<uintptr_t>(hdo)));
  return it == g_objects.end() ? nullptr : it->second.object.hdev;
}

void EngTestFailDriverObjects(ULONG count) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_failures = count;
}

size_t EngTestLiveDriverObjects() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_objects.size();
}

// A device with no level set answers FALSE, which differs from a device whose level was set to 0.
BOOL APIENTRY EngQueryDeviceAttribute(HANDLE hdev, ULONG devAttr, PVOID, ULONG, PVOID pvOut, ULONG ulSizeOut) {
  if (devAttr != QDA_ACCELERATION_LEVEL || !pvOut || ulSizeOut < sizeof(ULONG)) return FALSE;
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = g_levels.find(hdev);
  if (it == g_levels.end()) return FALSE;
  *static_cast<ULONG*>(pvOut) = it->second;
  return TRUE;
}

void EngTestSetAccelerationLevel(HANDLE hdev, ULONG level) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_levels[hdev] = level;
}

void EngTestClearAccelerationLevels() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_levels.clear();
}

}

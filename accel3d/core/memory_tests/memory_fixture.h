// A device record on the display driver's kernel services and memory manager, with a settings record
// at its defaults, and a fake command manager for the manager paths.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/alloc.h"
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "eng/eng_test.h"
#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"
#include "win/status.h"

namespace memtest {

// The command manager's allocation entries, recording what they were asked.
struct FakeManager {
  // Copied into the entry table by UseManager, so a test must change it before that call.
  ULONG available = ~0u;
  // 1 means success. Any other value is returned at once with the reply untouched, but the request
  // has already been recorded.
  ULONG createAnswer = 1, lockAnswer = 1;
  ULONG placementCode = 1;  // reply +16 of creation and lock
  // Keys are entry numbers, one above the aEntry index: creation is 3 here and aEntry[2] in
  // UseManager. A repeated call replaces the earlier request.
  std::map<ULONG, std::vector<ULONG>> lastRequest;  // entry -> request words
  std::vector<std::pair<ULONG, ULONG>> unlocks;     // handle, lock word
  std::vector<ULONG> destroyed;
  ULONG nextHandle = 0x500, nextLock = 0x70;
  ULONG heapWords[32] = {};  // reply of entry 11
};
// The entries are plain functions with no pointer to the fixture, so they reach the current test's
// manager through this; SetUp sets it.
inline FakeManager* g_mgr = nullptr;

// Copies the words, so a test can read them after the caller's request is gone. The byte count
// must not exceed the request's real size.
inline void vRecord(ULONG entry, PVOID req, ULONG bytes) {
  auto* w = static_cast<ULONG*>(req);
  g_mgr->lastRequest[entry].assign(w, w + bytes / 4);
}

extern "C" {
inline ULONG APIENTRY MgrCreateAllocation(HANDLE, HANDLE, PVOID req, PVOID reply) {
  vRecord(3, req, 128);
  if (g_mgr->createAnswer != 1) return g_mgr->createAnswer;
  auto* r = static_cast<ULONG*>(reply);
  r[1] = g_mgr->nextHandle++;
  // The address follows from the handle: the first one, 0x500, gets 0x00200500.
  r[3] = 0x00200000 + r[1];
  r[4] = g_mgr->placementCode;
  r[16] = r[3];
  r[20] = r[3] + 0x1000;
  return 1;
}
inline ULONG APIENTRY MgrDestroy(HANDLE, HANDLE, PVOID req, PVOID) {
  g_mgr->destroyed.push_back(static_cast<ULONG*>(req)[2]);
  return 1;
}
inline ULONG APIENTRY MgrLock(HANDLE, HANDLE, PVOID req, PVOID reply) {
  vRecord(7, req, 128);
  if (g_mgr->lockAnswer != 1) return g_mgr->lockAnswer;
  auto* q = static_cast<ULONG*>(req);
  auto* r = static_cast<ULONG*>(reply);
  r[2] = q[2];
  r[3] = g_mgr->nextLock++;
  r[4] = g_mgr->placementCode;
  // Handle 0x500 gives 0x7500000. No memory lies behind these addresses, so they can be compared
  // but not dereferenced; a test that needs real memory installs its own lock entry.
  r[6] = 0x7000000 + (q[2] << 12);                  // driver address
  r[8] = (q[3] & 0x8) ? 0x3000000 + (q[2] << 12) : 0;  // process address when one was asked
  r[10] = 0x00200000 + q[2];
  return 1;
}
inline ULONG APIENTRY MgrUnlock(HANDLE, HANDLE, PVOID req, PVOID) {
  auto* q = static_cast<ULONG*>(req);
  g_mgr->unlocks.push_back({q[2], q[3]});
  return 1;
}
inline ULONG APIENTRY MgrOpen(HANDLE, HANDLE, PVOID req, PVOID reply) {
  vRecord(9, req, 64);
  auto* r = static_cast<ULONG*>(reply);
  r[1] = g_mgr->nextHandle++;
  r[3] = 0x00900000;
  return 1;
}
// As the manager answers it: no handle at +4, the pool at +8, the GPU address at +12.
inline ULONG APIENTRY MgrMakeResident(HANDLE, HANDLE, PVOID req, PVOID reply) {
  vRecord(16, req, 64);
  auto* r = static_cast<ULONG*>(reply);
  r[1] = 0;
  r[2] = 1;
  // The base differs from creation's 0x00200000, so a refreshed address can be told from the first
  // one.
  r[3] = 0x00400000 + static_cast<ULONG*>(req)[2];
  return 1;
}
inline ULONG APIENTRY MgrContextOp(HANDLE, HANDLE, PVOID req, PVOID reply) {
  vRecord(11, req, 64);
  // Copies words 1 to 31 and leaves word 0 of the reply alone, so the reply must hold 128 bytes.
  std::memcpy(static_cast<ULONG*>(reply) + 1, g_mgr->heapWords + 1, sizeof(g_mgr->heapWords) - 4);
  return 1;
}
}

// Matches the raw operator new in SetUp: the memory is released without running a destructor.
struct Freer {
  void operator()(DeviceRecord* d) const { ::operator delete(d); }
};

inline ULONG APIENTRY FetchServices(HANDLE, PVOID table, ULONG requestId);
inline sim::KernelServicesAccel3d* g_ks = nullptr;
inline ULONG APIENTRY FetchServices(HANDLE, PVOID table, ULONG requestId) { return g_ks->FillTable(table, requestId); }

// Builds a zeroed device with default settings and opens the simulated memory manager on it. Tests
// run without the command manager unless they call UseManager.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Calls a test does not install stay null, and nothing carries over from the test before.
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
    DriverCalls.pfnKernelServices = FetchServices;
    g_ks = &ks;
    g_mgr = &mgr;
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(kPid));
    device.reset(static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord))));
    std::memset(device.get(), 0, sizeof(DeviceRecord));
    device->hDev2D = device->hDev2DServices = reinterpret_cast<HANDLE>(0x2D);
    device->ulGpuCount = 1;
    device->ullLocalMemSize = 256u << 20;
    // Holds the same 256 MB as ullLocalMemSize; change both together.
    device->ChipInfo.aulChipInfo[5] = 256u << 20;
    settings.reset(new HwlSettings{});
    SettingsInputs in{};
    in.ullLocalMemSize = device->ullLocalMemSize;
    vSettingsDefaults(settings->aulWord, &in);
    device->pSettings = settings.get();
    ASSERT_TRUE(bKernelServicesQuery(device.get()));
    ASSERT_TRUE(bMemMgrOpen(device.get()));
  }
  void TearDown() override {
    // The allocation state goes while the memory manager is still open, and the driver calls are
    // cleared only after both are done.
    vAllocStateDestroy(device.get());
    vMemMgrClose(device.get());
    device->pSettings = nullptr;
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
    EngTestSetCurrentProcessId(nullptr);
  }
  // Puts the device on the fake command manager.
  void UseManager(ULONG caps0 = 0) {
    OrrinEntryPoints& t = device->OrrinEntries;
    // The table's size and availability words are set along with the functions; entries not listed
    // here keep their null pointers.
    t.cjSize = ORRIN_ENTRY_BYTES;
    t.ulAvailable = mgr.available;
    t.aEntry[2].pfn = MgrCreateAllocation;
    t.aEntry[4].pfn = MgrDestroy;
    t.aEntry[6].pfn = MgrLock;
    t.aEntry[7].pfn = MgrUnlock;
    t.aEntry[8].pfn = MgrOpen;
    t.aEntry[10].pfn = MgrContextOp;
    t.aEntry[15].pfn = MgrMakeResident;
    device->Ks.bKmmInUse = 1;
    device->Ks.hKmmContext = 0x77;
    device->Ks.aulKmmCaps[0] = caps0;
  }
  ULONG& setting(SettingWord w) { return settings->aulWord[w]; }
  // One dword of work in the current buffer; answers the buffer's fence (0 when nothing was written).
  ULONG WriteOneDword() {
    ULONG* p = pCmdBufReserveDwords(device->CmdBufs.pCmdBufCur, 1);
    if (!p) return 0;
    *p = 0x80000000;
    return device->CmdBufs.pCmdBufCur->ulFence;
  }
  sim::MemoryManagerAccel3d& mm() { return ks.memory; }
  // Without a match the answer is 20 zero words, so a test can index it and fail on a value
  // instead of reading past the end.
  std::vector<ULONG> FirstRequest(ULONG operation) {
    for (const auto& r : mm().requests) {
      if (r.operation == operation) return r.words;
    }
    return std::vector<ULONG>(20, 0);
  }
  static AllocRequest Request(std::initializer_list<ULONG> kinds, ULONG size = 0x10000, ULONG flags = 0) {
    AllocRequest r{};
    // Kinds keep the order given and ulKindCount grows with each; the list must fit aulKind.
    for (ULONG k : kinds) r.aulKind[r.ulKindCount++] = k;
    r.ulAlignment = 0x1000;
    r.ulSize = size;
    r.ulFlags = flags;
    return r;
  }
  static constexpr ULONG kPid = 0x4D2;

  // Declared before ks, which is constructed from it. Members are destroyed in reverse, so the
  // device record goes before the settings and services it points to.
  sim::CommandProcessor processor;
  sim::KernelServicesAccel3d ks{processor};
  FakeManager mgr;
  std::unique_ptr<HwlSettings> settings;
  std::unique_ptr<DeviceRecord, Freer> device;
};

}  // namespace memtest

// The unit tests' fake of the display driver: plain functions behind the driver's calls, the stand-in's
// kernel services with its scripted memory manager, and a fixture that brings an adapter up over them.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "eng/eng.h"
#include "orrin/blit.h"
#include "orrin/core.h"
#include "orrin/parts.h"
#include "sim/displaydrv_orrinmgr.h"
#include "sim/registry_escape.h"

constexpr ULONG kPrimary = 0x10;
constexpr ULONG kSecondary = 0x11;
constexpr ULONG kPeer = 0x21;  // a second adapter, for linked pairs
constexpr ULONG kTag = MakePoolTag("UTST");
constexpr ULONG kDisplaySurface = 0xD15;

// One adapter of two devices, answered by plain functions as the driver's table needs.
struct FakeDriver {
  OrrinAdapterRoot* root = nullptr;
  OrrinAdapterRoot* peerRoot = nullptr;  // the adapter of kPeer, when a test brings it up
  sim::Board board;
  ULONG additionalGpus = 0;
  ULONG rotationCode = 0;
  ULONG capabilityWord = 0;
  ULONG familyType = 8;  // with chip 100: family 8; 6 with chip 71: family 6
  ULONG chipCode = 100;
  ULONG chipValue = 0;
  size_t live = 0;
  std::set<ULONG> memqueueServes = {0x600425};  // escape codes that 0x600001 answers as served
  sim::OrrinKernelServices services;
  // The mapped register block that boards of family type 3 hand out (the copy module reads 0x1006).
  std::vector<ULONG> registerBlock = std::vector<ULONG>(0x2000, 0);
};
inline FakeDriver* g_fake = nullptr;

inline void* APIENTRY FakeAllocate(ULONG, ULONG size) {
  void* p = EngAllocMem(0, size, kTag);
  if (p) ++g_fake->live;
  return p;
}
inline ULONG APIENTRY FakeFree(ULONG, void* p) {
  EngFreeMem(p);
  --g_fake->live;
  return 1;
}
inline OrrinAdapterRoot* APIENTRY FakeLookup(ULONG h) {
  if (h == kPeer) return g_fake->peerRoot;
  return h == kPrimary || h == kSecondary ? g_fake->root : nullptr;
}
inline ULONG APIENTRY FakeServices(ULONG, void* table, ULONG id) { return g_fake->services.FillTable(table, id); }
inline ULONG APIENTRY FakeEscape(const ULONG*, ULONG, ULONG inSize, void* in, ULONG outSize, void* out) {
  ULONG sub;
  std::memcpy(&sub, static_cast<BYTE*>(in) + 4, 4);
  if (sub == 0x40010D) return sim::ulAnswerRegistryRead(g_fake->board, in, inSize);
  if (sub == 0x600001) {
    ULONG asked = 0;
    if (inSize >= 20) std::memcpy(&asked, static_cast<BYTE*>(in) + 16, 4);
    return g_fake->memqueueServes.count(asked) ? 0 : 1;
  }
  if (out && outSize >= 64) {
    std::memset(out, 0, outSize);
    auto* w = static_cast<ULONG*>(out);
    if (sub == 0x400103) {
      w[3] = g_fake->chipCode;
      w[4] = g_fake->chipValue;
      w[11] = g_fake->familyType;
    }
    if (sub == 0x400148) w[5] = g_fake->additionalGpus;
    if (sub == 0x400150) w[27] = g_fake->rotationCode;
    if (sub == 0x400150 && g_fake->familyType == 3) w[18] = reinterpret_cast<ULONG>(g_fake->registerBlock.data());
    if (sub == 0x400102 && g_fake->familyType == 3) w[7] = 0x1000;  // allocation alignment
    if (sub == 0x400105) w[2] = g_fake->capabilityWord;
    if (sub == 0x400151) w[6] = kDisplaySurface;
  }
  return 0;
}

inline OrrinDriverCalls FakeCalls() {
  OrrinDriverCalls c{};
  c.pfnOrrinQueryKernelServices = FakeServices;
  c.pfnOrrinEscape = FakeEscape;
  c.pfnOrrinAllocate = FakeAllocate;
  c.pfnOrrinFree = FakeFree;
  c.pfnOrrinLookupAdapter = FakeLookup;
  c.size = 32;
  return c;
}

// Blit-library entries that stand for a library which creates every device and context and copies
// nothing, so that bring-up on boards without video memory for the real library still completes; the
// client's own tests put the real entries (or recording ones) back.
struct StandInBltLib {
  static inline int devices = 0, contexts = 0;
  static uint32_t STDCALL CreateDevice(const BltLibCreateInfo*, BltLibDeviceInfo* reply) {
    ++devices;
    reply->Device = &devices;
    return 0;
  }
  static uint32_t FASTCALL DestroyDevice(BltLibHandle) { return --devices, 0; }
  static BltLibHandle FASTCALL CreateContext(BltLibHandle, const BltClientCmdBufPair*) { return ++contexts, &contexts; }
  static uint32_t FASTCALL DestroyContext(BltLibHandle) { return --contexts, 0; }
  static uint32_t FASTCALL Copy(BltLibHandle, BltCopyDesc*) { return 4; }
  static uint32_t FASTCALL DepthCopy(BltLibHandle, BltBufferCopyRequest*) { return 4; }
  static uint32_t FASTCALL Emit(BltLibHandle) { return 4; }
  static OrrinBltLibEntries Table() {
    return {CreateDevice, DestroyDevice, CreateContext, DestroyContext, Copy, DepthCopy, Emit, Emit};
  }
};

struct CoreTest : ::testing::Test {
  FakeDriver fake;
  void SetUp() override {
    g_fake = &fake;
    g_OrrinBltLib = StandInBltLib::Table();
    fake.services.Serve(kPrimary);
    fake.services.Serve(kSecondary);
    fake.services.memoryManager.surfaces[kDisplaySurface] = sim::OrrinMmSurface{1, 0xE0800000u, 0x100800000ull, 0x800000};
    const OrrinDriverCalls calls = FakeCalls();
    ASSERT_TRUE(bOrrinSetDriverCallsEx(&calls));
  }
  void TearDown() override {
    if (fake.peerRoot) bDisableOrrinByHDevice(kPeer, 0, 1, &fake.peerRoot);
    if (fake.root) bDisableOrrinByHDevice(kSecondary, 0, 2, &fake.root);
    if (fake.root) bDisableOrrinByHDevice(kPrimary, 0, 1, &fake.root);
    EXPECT_EQ(0u, fake.live);
    g_OrrinBltLib = OrrinBltLibDefaults();
    g_fake = nullptr;
  }
  void BringUp(bool both = true) {
    ASSERT_TRUE(bOrrinInitialize(kPrimary, 7, 1, &fake.root));
    if (both) {
      ASSERT_TRUE(bOrrinInitialize(kSecondary, 8, 2, &fake.root));
    }
  }
  OrrinCallScope Scope(ULONG device = kPrimary, ULONG context = 0) {
    OrrinCallScope s{};
    EXPECT_EQ(kOrrinOk, bOrrinLookupDevice(device, 0, context, &s));
    return s;
  }
};


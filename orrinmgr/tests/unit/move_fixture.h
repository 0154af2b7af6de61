// An adapter whose memory manager backs surfaces with real memory and whose board answers the DMA
// registers with its copy unit: allocations are made through the entries and placed, and the bytes
// they hold can be written and compared.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "../../core/entries.h"
#include "orrin_fixture.h"

constexpr ULONG kKind1 = 0x1, kKind3 = 0x4, kKind4 = 0x8;
constexpr ULONG kSaveAllowed = 1u << 30;
constexpr ULONG kBroadcast = 1u << 27, kPerGpu = 2u << 27;

struct MoveTest : CoreTest {
  ULONG context = 0;
  OrrinCallScope scope{};
  // Set before Up(): family type and chip (8/100 family 8, 6/71 family 6, 3/57 family 4).
  void Up(ULONG familyType = 8, ULONG chip = 100, ULONG additionalGpus = 0) {
    fake.familyType = familyType;
    fake.chipCode = chip;
    fake.additionalGpus = additionalGpus;
    if (familyType == 6) fake.memqueueServes.clear();  // the built-in tiling engine (family 8 needs the library)
    fake.services.copyUnit.family = sim::OrrinBoardFamily(familyType, chip);
    auto& mm = fake.services.memoryManager;
    mm.backSurfaces = true;
    for (ULONG pool : {1u, 3u, 4u}) mm.pools[pool] = sim::OrrinMmPool{64ull << 20, 0, 64ull << 20};
    BringUp(false);
    ASSERT_NE(nullptr, fake.root);
    std::vector<ULONG> request(16, 0), reply(16, 0);
    request[0] = reply[0] = 64;
    request[2] = 0x4;  // families 7 and 8 ask for it
    ASSERT_EQ(kOrrinOk, ulOrrinCreateContext(kPrimary, 0, request.data(), reply.data()));
    context = reply[1];
    scope = Scope(kPrimary, context);
  }
  OrrinAllocation* New(ULONG flags, ULONG size, bool place = true) {
    std::vector<ULONG> create(32, 0), created(16, 0);
    create[0] = 128;
    created[0] = 64;
    create[1] = context;
    create[2] = flags;
    create[3] = size;
    create[24] = size;
    EXPECT_EQ(kOrrinOk, ulOrrinCreateAllocation(kPrimary, 0, create.data(), created.data()));
    OrrinAllocation* a = pOrrinAllocationByHandle(fake.root, created[1]);
    if (a && place) {
      EXPECT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&scope, a));
    }
    return a;
  }
  static BYTE* Bytes(const OrrinAllocation* a) { return static_cast<BYTE*>(a->current.cpuAddress); }
  static void Fill(BYTE* p, ULONG n, BYTE seed) {
    for (ULONG i = 0; i < n; ++i) p[i] = static_cast<BYTE>(seed + i * 7 + (i >> 8));
  }
  static bool Holds(const BYTE* p, ULONG n, BYTE seed) {
    for (ULONG i = 0; i < n; ++i) {
      if (p[i] != static_cast<BYTE>(seed + i * 7 + (i >> 8))) return false;
    }
    return true;
  }
  void SetBcFlags(ULONG value) { pOrrinCopyEngine(&scope)->BcFlags = value; }
  ULONG Route(ULONG type, ULONG flags, OrrinAllocation* first, OrrinView* firstView = nullptr,
              OrrinAllocation* second = nullptr, OrrinView* secondView = nullptr) {
    const OrrinTransferRequest r{&scope, type, flags, first, firstView, second, secondView};
    return ulOrrinTransferRoute(&r);
  }
};

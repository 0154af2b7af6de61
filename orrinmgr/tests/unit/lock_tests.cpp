// Locks and unlocks through entries 7 and 8 on a family-6 adapter whose memory manager backs its
// surfaces with real memory: views, pool statistics, the budget, the conversion policies and the
// linear picture of a tiled allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../core/entries.h"
#include "orrin_fixture.h"

namespace {

constexpr ULONG kWidth = 64, kHeight = 64, kPitch = kWidth * 4, kBytes = kPitch * kHeight;
constexpr ULONG kTiledKind = 11;  // tile mode 4: 2D thin
constexpr ULONG kFormat32 = 32;
constexpr ULONG kPool3 = 0x4;

struct LockTest : CoreTest {
  ULONG context = 0;
  ULONG handle = 0;
  void SetUp() override {
    CoreTest::SetUp();
    fake.familyType = 6;
    fake.chipCode = 71;
    fake.memqueueServes.clear();  // the built-in engine
    auto& mm = fake.services.memoryManager;
    mm.backSurfaces = true;
    mm.pools[1] = sim::OrrinMmPool{64ull << 20, 0, 64ull << 20};
    mm.pools[3] = sim::OrrinMmPool{64ull << 20, 0, 64ull << 20};
    BringUp(false);
    std::vector<ULONG> request(16, 0), reply(16, 0);
    request[0] = reply[0] = 64;
    ASSERT_EQ(kOrrinOk, ulOrrinCreateContext(kPrimary, 0, request.data(), reply.data()));
    context = reply[1];
    std::vector<ULONG> create(32, 0), created(16, 0);
    create[0] = 128;
    created[0] = 64;
    create[1] = context;
    create[2] = kPool3;
    create[3] = kBytes;
    create[24] = kBytes;
    ASSERT_EQ(kOrrinOk, ulOrrinCreateAllocation(kPrimary, 0, create.data(), created.data()));
    handle = created[1];
  }
  OrrinAllocation* Allocation() { return pOrrinAllocationByHandle(fake.root, handle); }
  std::vector<ULONG> Request(ULONG kind, ULONG flags = 0x4, ULONG width = kWidth) {
    std::vector<ULONG> r(32, 0);
    r[0] = 128;
    r[1] = context;
    r[2] = handle;
    r[3] = flags;  // bits 2-3 = 1: the kernel-space address only
    r[4] = kind;
    r[6] = kFormat32;
    r[8] = width;
    r[9] = kHeight;
    r[10] = kPitch;
    r[11] = kHeight;
    return r;
  }
  // Status, and the reply's words.
  ULONG Lock(std::vector<ULONG> request, std::vector<ULONG>* reply) {
    reply->assign(48, 0);
    (*reply)[0] = 192;
    return ulOrrinLockAllocation(kPrimary, 0, request.data(), reply->data());
  }
  BYTE* Locked(ULONG kind, ULONG* view, ULONG flags = 0x4, ULONG width = kWidth) {
    std::vector<ULONG> reply;
    EXPECT_EQ(kOrrinOk, Lock(Request(kind, flags, width), &reply));
    *view = reply[3];
    return reinterpret_cast<BYTE*>(reply[6]);
  }
  ULONG Unlock(ULONG view) {
    std::vector<ULONG> r(18, 0);
    r[0] = 72;
    r[1] = context;
    r[2] = handle;
    r[3] = view;
    return ulOrrinUnlockAllocation(kPrimary, 0, r.data(), nullptr);
  }
  // The tiled bytes of a linear picture, as the engine lays the view out.
  std::vector<BYTE> Tiled(const std::vector<BYTE>& picture) {
    std::vector<BYTE> tiled(kBytes);
    const OrrinTileCopyDescriptor d{kWidth, kHeight, kPitch, 208, kTiledKind, 1, 1, &fake.root->layoutObject->tiling,
                                    1, kBytes, 0};
    EXPECT_EQ(1u, ulOrrinSoftwareTiledCopy(&d, 1, const_cast<BYTE*>(picture.data()), tiled.data()));
    return tiled;
  }
  const OrrinPoolRecord& Pool3() { return fake.root->directory->pools[3]; }
  // The allocation placed by a first lock and unlocked; the context gets `flags` and the adapter the
  // memory manager's relocation operation, so that locks with flag 0x80 go through the manager.
  OrrinContext* PlacedForManagerLocks(ULONG flags) {
    ULONG view = 0;
    Locked(1, &view);
    EXPECT_EQ(kOrrinOk, Unlock(view));
    const ULONG pair[2] = {kPrimary, 0};
    OrrinContext* c = pOrrinFindContext(pair, context);
    if (c) c->contextFlags |= flags;
    fake.root->adapterFlags |= 1;
    return c;
  }
};

std::vector<BYTE> Picture() {
  std::vector<BYTE> p(kBytes);
  for (ULONG i = 0; i < kBytes; ++i) p[i] = static_cast<BYTE>(i ^ (i >> 8));
  return p;
}

TEST_F(LockTest, ATiledViewShowsItsLinearPictureAndTheUnlockTilesItAgain) {
  // A linear view of another width sees the memory as it is.
  ULONG raw = 0, view = 0;
  BYTE* memory = Locked(1, &raw, 0x4, kWidth / 2);
  ASSERT_NE(nullptr, memory);
  const std::vector<BYTE> picture = Picture();
  const std::vector<BYTE> tiled = Tiled(picture);
  ASSERT_NE(picture, tiled);
  std::memcpy(memory, tiled.data(), kBytes);
  ASSERT_EQ(kOrrinOk, Unlock(raw));

  BYTE* linear = Locked(kTiledKind, &view);
  ASSERT_EQ(memory, linear);
  EXPECT_EQ(0, std::memcmp(linear, picture.data(), kBytes)) << "the lock shows the linear picture";
  OrrinCallScope s = Scope();
  EXPECT_EQ(kViewConvertedInPlace, pOrrinViewByIndex(&s, Allocation(), view)->viewFlags & kViewConvertedInPlace);
  linear[4] ^= 0xFF;  // the processor changes one element
  std::vector<BYTE> changed = picture;
  changed[4] ^= 0xFF;
  ASSERT_EQ(kOrrinOk, Unlock(view));
  EXPECT_EQ(0, std::memcmp(memory, Tiled(changed).data(), kBytes)) << "the unlock tiles the change back";
}

TEST_F(LockTest, ASecondLockOfTheRectangleSharesTheViewAndCountsOnce) {
  ULONG first = 0, second = 0;
  Locked(kTiledKind, &first);
  Locked(kTiledKind, &second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(1u, Pool3().lockedViews);
  EXPECT_EQ(kBytes, Pool3().lockedBytes);
  ASSERT_EQ(kOrrinOk, Unlock(first));
  EXPECT_EQ(9u, Allocation()->state) << "still locked once";
  ASSERT_EQ(kOrrinOk, Unlock(first));
  EXPECT_NE(9u, Allocation()->state);
  EXPECT_EQ(0u, Pool3().lockedViews);
  EXPECT_EQ(0u, Pool3().lockedBytes);
  EXPECT_EQ(kOrrinWrongKind, Unlock(first)) << "a view kept past its unlock, of an unlocked allocation";
}

TEST_F(LockTest, LinearKindsNeverConvert) {
  ULONG view = 0;
  Locked(1, &view);  // places the allocation
  const size_t placements = fake.services.memoryManager.Count(0x1A);
  ASSERT_EQ(kOrrinOk, Unlock(view));
  Locked(9, &view, 0x4, kWidth / 2);
  ASSERT_EQ(kOrrinOk, Unlock(view));
  EXPECT_EQ(placements, fake.services.memoryManager.Count(0x1A)) << "no staging allocation was made";
}

TEST_F(LockTest, PolicyOneLeavesTheAllocationLinear) {
  ULONG raw = 0;
  BYTE* memory = Locked(1, &raw, 0x4, kWidth / 2);
  const std::vector<BYTE> picture = Picture();
  std::memcpy(memory, Tiled(picture).data(), kBytes);
  Unlock(raw);
  std::vector<ULONG> reply;
  ASSERT_EQ(kOrrinOk, Lock(Request(kTiledKind, 0x4 | 0x100), &reply));
  EXPECT_EQ(1u, reply[5] & 1);
  ASSERT_EQ(kOrrinOk, Unlock(reply[3]));
  EXPECT_EQ(0, std::memcmp(memory, picture.data(), kBytes)) << "not converted back";
}

TEST_F(LockTest, UnlockStatuses) {
  EXPECT_EQ(kOrrinNoViews, Unlock(1)) << "never locked: no view";
  EXPECT_EQ(kOrrinMissing, Unlock(0));
  ULONG view = 0;
  Locked(1, &view);
  EXPECT_EQ(kOrrinNoViews, Unlock(view + 7)) << "an index that is not one of its views";
  EXPECT_EQ(kOrrinOk, Unlock(view));
  EXPECT_EQ(kOrrinWrongKind, Unlock(view));
}

TEST_F(LockTest, AddressesByFlags) {
  std::vector<ULONG> reply;
  ASSERT_EQ(kOrrinOk, Lock(Request(1, 0x4), &reply));
  EXPECT_NE(0u, reply[6]);
  EXPECT_EQ(0u, reply[8]);
  EXPECT_EQ(0u, reply[9]);
  EXPECT_EQ(3u, reply[4]) << "pool kind";
  EXPECT_EQ(handle, reply[2]);
  ASSERT_EQ(kOrrinOk, Lock(Request(1, 0x0), &reply));
  EXPECT_EQ(0u, reply[6]) << "user-space address only";
  // Mapped through the memory manager's lock: the process shares the host's address space, so its
  // mapping of the backed surface is the surface's memory.
  bool inside = false;
  for (const auto& [h, bytes] : fake.services.memoryManager.memory)
    inside |= reply[8] == static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(bytes.data()));
  EXPECT_TRUE(inside) << std::hex << reply[8];
}

TEST_F(LockTest, TheBudgetIsCheckedOnlyWithMoreThanOneView) {
  ULONG a = 0, b = 0;
  Locked(1, &a, 0x4, 16);  // places the allocation, which refreshes the pool figures
  fake.root->directory->pools[3].lockBudget = 0;
  Locked(1, &b, 0x4, 32);
  std::vector<ULONG> reply;
  EXPECT_EQ(kOrrinBudgetExceeded, Lock(Request(1, 0x4 | 0x1, 48), &reply)) << "in place only";
  // Either way, the in-place refusal passes to the backing store, which refuses an allocation that is
  // locked in place already.
  EXPECT_EQ(kOrrinWrongKind, Lock(Request(1, 0x4, 48), &reply));
  EXPECT_EQ(2u, Allocation()->viewCount);
}

// The lock's own placement passes by a listed kind whose lock budget is spent, unless option 0x10.
TEST_F(LockTest, PlacementForALockKeepsToThePoolsLockBudget) {
  for (const ULONG options : {0u, 0x10u}) {
    std::vector<ULONG> create(32, 0), created(16, 0);
    create[0] = 128;
    created[0] = 64;
    create[1] = context;
    create[2] = 0x1 | kPool3;
    create[3] = create[24] = kBytes;
    create[6] = 2;       // two listed kinds
    create[7] = 0x0103;  // kind 3, then kind 1
    ASSERT_EQ(kOrrinOk, ulOrrinCreateAllocation(kPrimary, 0, create.data(), created.data()));
    handle = created[1];
    fake.root->directory->pools[3].lockedBytes = 1ull << 40;
    std::vector<ULONG> request = Request(1, 0x4 | 0x1), reply;
    request[13] = options;
    ASSERT_EQ(kOrrinOk, Lock(request, &reply)) << options;
    EXPECT_EQ(options ? 3u : 1u, Allocation()->pool) << options;
    EXPECT_EQ(Allocation()->pool, reply[4]);
    EXPECT_EQ(kOrrinOk, Unlock(reply[3]));
    fake.root->directory->pools[3].lockedBytes = 0;
  }
}

// A context of GPU addresses locking through the memory manager hands it the stamp of the fence slot
// its request names.
TEST_F(LockTest, ALockThroughTheMemoryManagerTakesTheStampOfItsFenceSlot) {
  OrrinContext* c = PlacedForManagerLocks(1);
  ASSERT_NE(nullptr, c);
  OrrinCallScope s = Scope(kPrimary, context);
  OrrinFencePosition at{};
  vOrrinRecordFence(&s, fake.root->submission, 0, 0x1234, 5, &at, handle);
  Allocation()->commandBufferKind = 1;
  std::vector<ULONG> request = Request(1, 0x4 | 0x1 | 0x80), reply;
  request[18] = at.slot;
  ASSERT_EQ(kOrrinOk, Lock(request, &reply));
  const auto& mm = fake.services.memoryManager;
  const ULONG op = mm.Count(0x1D) ? 0x1D : 0x16;
  ASSERT_EQ(1u, mm.Count(op));
  EXPECT_EQ(0x1234u, mm.RequestWord(op, 16));
  EXPECT_EQ(5u, mm.RequestWord(op, 20));
  EXPECT_EQ(0u, Allocation()->commandBufferKind);
  EXPECT_EQ(kOrrinOk, Unlock(reply[3]));
  c->contextFlags &= ~1u;
  fake.root->adapterFlags &= ~1u;
}

// The refreshed address a manager lock reports drops bit 63; a plain lock of the same allocation
// reports the address as it is.
TEST_F(LockTest, AManagerLockReportsItsGpuAddressWithoutBitSixtyThree) {
  OrrinContext* c = PlacedForManagerLocks(0x41);  // GPU addresses, 64-bit
  ASSERT_NE(nullptr, c);
  auto& surface = fake.services.memoryManager.surfaces[Allocation()->current.mmObject];
  const ULONGLONG address = surface.gpuAddress | (1ull << 63);
  surface.gpuAddress = address;
  auto Reported = [](const std::vector<ULONG>& r) { return static_cast<ULONGLONG>(r[17]) << 32 | r[16]; };
  std::vector<ULONG> reply;
  ASSERT_EQ(kOrrinOk, Lock(Request(1, 0x4 | 0x1 | 0x80), &reply));
  EXPECT_EQ(address & ~(1ull << 63), Reported(reply));
  ASSERT_EQ(kOrrinOk, Unlock(reply[3]));
  ASSERT_EQ(address, Allocation()->current.gpuAddress);
  ASSERT_EQ(kOrrinOk, Lock(Request(1, 0x4 | 0x1), &reply));
  EXPECT_EQ(address, Reported(reply));
  EXPECT_EQ(kOrrinOk, Unlock(reply[3]));
  c->contextFlags &= ~0x41u;
  fake.root->adapterFlags &= ~1u;
}

// A context without GPU addresses finds the reply's GPU address fields zero, whatever they held.
TEST_F(LockTest, ALockOutsideAGpuContextLeavesTheGpuAddressFieldsZero) {
  std::vector<ULONG> reply(48, 0xFFFFFFFFu);
  reply[0] = 192;
  ASSERT_EQ(kOrrinOk, ulOrrinLockAllocation(kPrimary, 0, Request(1).data(), reply.data()));
  EXPECT_EQ(0u, reply[10]);
  for (ULONG word = 16; word < 26; ++word) EXPECT_EQ(0u, reply[word]) << "byte " << 4 * word;
  EXPECT_EQ(0xFFFFFFFFu, reply[26]) << "nothing past the fields";
  EXPECT_EQ(kOrrinOk, Unlock(reply[3]));
}

// A staging allocation lists every other kind in ascending order, kind 2 left out.
TEST_F(LockTest, AStagingAllocationListsTheOtherKinds) {
  ULONG view = 0;
  Locked(1, &view);
  ASSERT_EQ(kOrrinOk, Unlock(view));
  ASSERT_EQ(3u, Allocation()->pool);
  OrrinCallScope s = Scope(kPrimary, context);
  OrrinAllocation* staging = pOrrinPlaceStaging(&s, Allocation(), TRUE);
  ASSERT_NE(nullptr, staging);
  EXPECT_EQ(6u, staging->residencyWord & 7);
  const BYTE expected[6] = {1, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(expected, staging->kinds, sizeof expected));
  EXPECT_EQ(0x19u, staging->creationFlags & 0x1F) << "kinds 1, 4 and 5 permitted";
  EXPECT_EQ(Allocation()->size, staging->size);
  EXPECT_EQ(8u, staging->state);
  EXPECT_EQ(kOrrinOk, ulOrrinDropStaging(&s, staging));
}

TEST_F(LockTest, RectanglesOutsideTheAllocationMakeNoView) {
  struct Row {
    const char* name;
    size_t word;
    ULONG value;
  };
  const Row rows[] = {
      {"offset past the end", 12, 256},   {"more rows than fit", 11, kHeight + 1}, {"wider than the pitch", 8, kWidth + 1},
      {"tiling kind 0", 4, 0},            {"tiling kind 22", 4, 22},              {"no rows", 11, 0},
      {"pitch 0", 10, 0},                 {"slices past the end", 14, 2},
  };
  for (const Row& r : rows) {
    std::vector<ULONG> request = Request(1);
    request[r.word] = r.value;
    if (r.word == 12) request[22] = r.value;  // both forms of the offset
    std::vector<ULONG> reply;
    EXPECT_EQ(kOrrinNoView, Lock(request, &reply)) << r.name;
    EXPECT_EQ(0u, Allocation()->viewCount) << r.name;
  }
}

}  // namespace

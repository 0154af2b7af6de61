// Backing stores: user and memory-manager blocks with the fallback order, and locks through a store on
// a family-6 adapter whose memory is real: read in, write back, reuse, another process's unlock, and
// the release of everything at destroy.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "eng/eng_test.h"
#include "move_fixture.h"

namespace {

constexpr ULONG kWidth = 64, kHeight = 64, kPitch = kWidth * 4, kBytes = kPitch * kHeight;
constexpr ULONG kThroughStore = 0x2, kKernelOnly = 0x4;
constexpr ULONG kUserTag = MakePoolTag("ORRN");

// Each test starts with one linear allocation on a family-6 adapter, filled with pattern 1. The
// helpers build the requests as plain dword arrays whose first dword is the request's size in
// bytes, so an array and its size word must change together: 32 dwords give 128, 18 give 72, 16
// give 64.
struct BackingTest : MoveTest {
  OrrinAllocation* a = nullptr;
  void SetUp() override {
    MoveTest::SetUp();
    Up(6, 71);
    // Pattern 1 marks the original content. The tests write pattern 2, 3 or 4 into the store, so
    // Holds can tell whether the allocation has received a write-back yet.
    a = New(kKind3, kBytes);
    Fill(Bytes(a), kBytes, 1);
  }
  std::vector<ULONG> Request(ULONG flags) const {
    std::vector<ULONG> r(32, 0);
    r[0] = 128;
    r[1] = context;
    r[2] = a->handle;
    r[3] = flags;
    r[4] = 1;  // linear
    r[6] = 32;
    r[8] = kWidth;
    r[9] = kHeight;
    r[10] = kPitch;
    r[11] = kHeight;
    return r;
  }
  // Status; the reply's words in *reply.
  ULONG Lock(ULONG flags, std::vector<ULONG>* reply) {
    std::vector<ULONG> request = Request(flags);
    // The reply starts from zero at each call, so no word of an earlier lock can pass for an
    // answer of this one. Its first dword states the room offered, 48 dwords or 192 bytes.
    reply->assign(48, 0);
    (*reply)[0] = 192;
    return ulOrrinLockAllocation(kPrimary, 0, request.data(), reply->data());
  }
  // The view is dword 3 of the lock's reply. Two locks that share a store get the same view, so
  // the same value is passed once for each lock taken.
  ULONG Unlock(ULONG view, ULONG unlockFlags = 0) {
    std::vector<ULONG> r(18, 0);
    r[0] = 72;
    r[1] = context;
    r[2] = a->handle;
    r[3] = view;
    r[4] = unlockFlags;
    return ulOrrinUnlockAllocation(kPrimary, 0, r.data(), nullptr);
  }
  ULONG Destroy() {
    std::vector<ULONG> r(16, 0);
    r[0] = 64;
    r[1] = context;
    r[2] = a->handle;
    return ulOrrinDestroyAllocation(kPrimary, 0, r.data(), nullptr);
  }
};

// The last argument of the block routines chooses the source: 1 takes user memory, counted under
// kUserTag, and 0 goes to the memory manager. A block has to be freed with the value it was
// allocated with.
TEST_F(BackingTest, UserBlocksAlignInsideTheirReservation) {
  const size_t before = EngTestLiveUserAllocations(kUserTag);
  OrrinMemoryBlock raw{}, aligned{};
  ASSERT_EQ(kOrrinOk, ulOrrinAllocBackingBlock(&scope, 100, 0, &raw, 1));
  EXPECT_EQ(raw.rawBacking, raw.cpuAddress) << "no slack without an alignment";
  EXPECT_EQ(raw.cpuAddress, raw.mappedAddress);
  EXPECT_EQ(100u, raw.size);
  ASSERT_EQ(kOrrinOk, ulOrrinAllocBackingBlock(&scope, 100, 256, &aligned, 1));
  const ULONG address = reinterpret_cast<ULONG>(aligned.cpuAddress), start = reinterpret_cast<ULONG>(aligned.rawBacking);
  EXPECT_EQ(0u, address % 256);
  EXPECT_LE(start, address);
  // The reservation is 100 + 256 - 1 = 355 bytes. In the worst case it starts one byte past a
  // 256-byte boundary, the aligned address then lies 255 bytes in, and the 100 usable bytes end
  // exactly at its end.
  EXPECT_LE(address + 100, start + 355) << "the usable bytes lie inside the reservation";
  EXPECT_EQ(355u, aligned.size);
  EXPECT_EQ(0u, aligned.gpuAddress);
  EXPECT_EQ(0u, aligned.mmObject);
  OrrinMemoryBlock huge{};
  // With the slack added the size is 0xFFFFFF00 + 0xFFF = 0x100000EFF, which no longer fits 32
  // bits. Cut to 32 bits it would ask for only 0xEFF bytes, so the call has to refuse instead.
  EXPECT_EQ(kOrrinNoMemory, ulOrrinAllocBackingBlock(&scope, 0xFFFFFF00ull, 0x1000, &huge, 1));
  EXPECT_EQ(kOrrinOk, ulOrrinFreeBackingBlock(&scope, &raw, 1));
  EXPECT_EQ(kOrrinOk, ulOrrinFreeBackingBlock(&scope, &aligned, 1));
  EXPECT_EQ(before, EngTestLiveUserAllocations(kUserTag));
}

TEST_F(BackingTest, MemoryManagerBlocksFallBackThroughThePoolKinds) {
  auto& mm = fake.services.memoryManager;
  // The number of the allocation operation depends on the context's revision flag. The injected
  // answers and the counts below must use the same number, or they would miss the calls under
  // test.
  const ULONG op = (fake.root->defaultContext->contextFlags & kContextSecondRevision) ? 0x1A : 0x12;
  OrrinMemoryBlock block{};
  const ULONG noOptions = 0;
  ulOrrinSetDeviceOptions(&scope, &noOptions);
  mm.injected[op] = {10};  // out of memory for kind 0
  EXPECT_EQ(kOrrinNoMemory, ulOrrinAllocBackingBlock(&scope, 0x1000, 64, &block, 0)) << "options 2 and 4 clear";
  // One failure was queued and it was used up. A second attempt would have met no injected
  // failure, so the refusal shows that kind 0 was the only try.
  EXPECT_EQ(0u, mm.injected[op].size());
  const ULONG options = 0x6;
  ulOrrinSetDeviceOptions(&scope, &options);
  const size_t before = mm.Count(op);
  // Nine failures cover the whole sequence: kind 0, the recorded memory and seven scanned kinds.
  // The count of nine below also proves that nothing is tried after the last of them.
  mm.injected[op] = std::deque<ULONG>(9, 10);
  EXPECT_EQ(kOrrinNoMemory, ulOrrinAllocBackingBlock(&scope, 0x1000, 64, &block, 0));
  ASSERT_EQ(before + 9, mm.Count(op)) << "kind 0, the recorded memory, then kinds 1, 3, 4, 5, 6, 7 and 8";
  const ULONG kind2 = ulOrrinKindFlags(2, 0x600) & 0xF;
  std::vector<ULONG> codes;
  for (const auto& o : mm.operations) {
    if (o.number != op) continue;
    ULONG word;
    // The kind's code sits in the low four bits of the request's second dword. The request is a
    // byte buffer, so the dword is copied out instead of being read through a cast pointer.
    std::memcpy(&word, o.request.data() + 4, 4);
    codes.push_back(word & 0xF);
  }
  // The list holds every operation of this number since bring-up. The first `before` entries
  // belong to earlier calls and the next two are kind 0 and the recorded memory, so the scan
  // starts at before + 2.
  for (size_t i = before + 2; i < codes.size(); ++i) EXPECT_NE(kind2, codes[i]) << "the scan never tries kind 2";
  mm.injected[op] = {10, 10, 10};  // kind 0, recorded memory, kind 1: kind 3 serves
  ASSERT_EQ(kOrrinOk, ulOrrinAllocBackingBlock(&scope, 0x1000, 64, &block, 0));
  EXPECT_EQ(kBlockScanned, block.flags & 3);
  EXPECT_EQ(kOrrinOk, ulOrrinFreeBackingBlock(&scope, &block, 0));
  OrrinMemoryBlock none{};
  EXPECT_EQ(kOrrinFailure, ulOrrinFreeBackingBlock(&scope, &none, 0)) << "a block without object";
}

TEST_F(BackingTest, AKernelOnlyLockReadsInAndTheUnlockWritesBack) {
  std::vector<ULONG> reply;
  ASSERT_EQ(kOrrinOk, Lock(kThroughStore | kKernelOnly, &reply));
  // A kernel-only lock answers the store's address in dword 6 and leaves the user address in
  // dwords 8 and 9 zero. The locks without that flag below take their address from dword 8.
  auto* store = reinterpret_cast<BYTE*>(reply[6]);
  ASSERT_NE(nullptr, store);
  EXPECT_NE(Bytes(a), store);
  EXPECT_EQ(0u, reply[8]) << "a memory-manager block has no user-space address";
  EXPECT_EQ(0u, reply[9]);
  EXPECT_TRUE(Holds(store, kBytes, 1)) << "read in";
  EXPECT_EQ(10u, a->state);
  Fill(store, kBytes, 2);
  EXPECT_TRUE(Holds(Bytes(a), kBytes, 1)) << "the allocation waits for the unlock";
  ASSERT_EQ(kOrrinOk, Unlock(reply[3]));
  EXPECT_TRUE(Holds(Bytes(a), kBytes, 2)) << "written back";
  EXPECT_EQ(0u, a->stateFlags & 0x20000);
  EXPECT_EQ(0u, fake.root->backingLockedCount);
}

TEST_F(BackingTest, ASecondLockReusesTheStoreAndOnlyTheLastUnlockWritesBack) {
  std::vector<ULONG> first, second;
  ASSERT_EQ(kOrrinOk, Lock(kThroughStore, &first));
  ASSERT_EQ(kOrrinOk, Lock(kThroughStore, &second));
  EXPECT_EQ(first[3], second[3]);
  EXPECT_EQ(first[8], second[8]) << "the same store";
  auto* store = reinterpret_cast<BYTE*>(first[8]);
  ASSERT_NE(nullptr, store);
  Fill(store, kBytes, 3);
  // Two locks are outstanding, so this unlock only lowers the count and the allocation keeps
  // pattern 1. The copy back happens at the second unlock, when no holder can still be writing to
  // the store.
  ASSERT_EQ(kOrrinOk, Unlock(first[3]));
  EXPECT_TRUE(Holds(Bytes(a), kBytes, 1));
  ASSERT_EQ(kOrrinOk, Unlock(first[3]));
  EXPECT_TRUE(Holds(Bytes(a), kBytes, 3));
}

TEST_F(BackingTest, AnotherProcessesUnlockSkipsTheWriteBackButEndsTheLock) {
  const size_t before = EngTestLiveUserAllocations(kUserTag);
  std::vector<ULONG> reply;
  ASSERT_EQ(kOrrinOk, Lock(kThroughStore, &reply));
  auto* store = reinterpret_cast<BYTE*>(reply[8]);
  ASSERT_NE(nullptr, store);
  Fill(store, kBytes, 4);
  // The store is user memory of the process that locked it, so its address means nothing in
  // another process. The owner's id is put back right after the unlock, because the destroy below
  // must run as the owner to free the store.
  const HANDLE mine = EngGetCurrentProcessId();
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x4242));
  EXPECT_EQ(kOrrinOk, Unlock(reply[3]));
  EngTestSetCurrentProcessId(mine);
  EXPECT_TRUE(Holds(Bytes(a), kBytes, 1)) << "no write-back";
  EXPECT_EQ(0u, a->stateFlags & 0x20000) << "the lock ended";
  EXPECT_EQ(before + 1, EngTestLiveUserAllocations(kUserTag)) << "the owner's store is kept";
  EXPECT_EQ(kOrrinOk, Destroy());
  EXPECT_EQ(before, EngTestLiveUserAllocations(kUserTag)) << "freed by its owner at destroy";
}

// Each step repairs one field and leaves the next one wrong, so each status can be tied to a
// single cause: no request, a size of 60 where 64 is needed, no allocation handle, no context, and
// last a device pair that names nothing.
TEST_F(BackingTest, ReleaseRequestsAreChecked) {
  const ULONG pair[2] = {kPrimary, 0};
  std::vector<BYTE> request(64, 0);
  auto put = [&](ULONG offset, ULONG v) { std::memcpy(request.data() + offset, &v, 4); };
  EXPECT_EQ(kOrrinNullRequest, ulOrrinReleaseAllocationMemory(pair, nullptr, nullptr));
  put(0, 60);
  EXPECT_EQ(kOrrinShortRequest, ulOrrinReleaseAllocationMemory(pair, request.data(), nullptr));
  put(0, 64);
  put(4, context);
  EXPECT_EQ(kOrrinBadAllocation, ulOrrinReleaseAllocationMemory(pair, request.data(), nullptr));
  put(8, a->handle);
  put(4, 0);
  EXPECT_EQ(kOrrinBadContext, ulOrrinReleaseAllocationMemory(pair, request.data(), nullptr));
  put(4, context);
  const ULONG none[2] = {0, 0};
  EXPECT_EQ(kOrrinNoDevice, ulOrrinReleaseAllocationMemory(none, request.data(), nullptr));
  // The object number is read before the release, since the placement is given back there and the
  // lookup in the memory manager's table still needs the number afterwards.
  const ULONG object = a->current.mmObject;
  OrrinCallScope out{};
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseAllocationMemory(pair, request.data(), &out));
  EXPECT_EQ(context, out.context->handle);
  EXPECT_EQ(0u, fake.services.memoryManager.surfaces.count(object)) << "the placement went back";
  EXPECT_EQ(0u, a->stateFlags & kAllocPlaced);
}

}  // namespace

// memqueue.so loaded through the 2D display driver stand-in, on the miniport stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "eng/eng_test.h"
#include "sim/displaydrv_memqueue.h"
#include "sim/miniport.h"

namespace {

// Failure injection uses this tag too, so it strikes the image's own pool allocations and not the
// miniport's, which go under MPSM.
constexpr ULONG kDard = MakePoolTag("DARD");
HANDLE const kMiniportHandle = reinterpret_cast<HANDLE>(0x5100);

using Proc0 = ULONG(STDCALL*)();
using Proc1 = ULONG(STDCALL*)(const void*);
using Proc2 = ULONG(STDCALL*)(void*, void*);
using Proc3 = ULONG(STDCALL*)(void*, void*, void*);
using CopyFn = void*(CDECLCALL*)(void*, const void*, size_t);

// Holds no board or miniport, so it suits procedures that can be called without an open context.
class MemqueueImage : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, but TearDown still runs, so Unload is
  // also reached after a failed Load.
  void SetUp() override { ASSERT_TRUE(driver.Load()); }
  void TearDown() override {
    driver.Unload();
    // Counted after Unload, so whatever the image releases on its way out is not taken for a leak.
    EXPECT_EQ(EngTestLiveAllocations(kDard), 0u);
  }
  sim::MemqueueDriver driver;
};

// Valid ids run from 1 to 131. The first loop takes the neighbours on both sides, 0 and 132, and
// the largest ULONG.
TEST_F(MemqueueImage, InvalidIdsGiveNoProcedure) {
  for (ULONG id : {0u, 132u, 0xFFFFFFFFu}) EXPECT_EQ(driver.Proc(id), nullptr) << id;
  for (ULONG id = 1; id <= 131; ++id) EXPECT_NE(driver.Proc(id), nullptr) << id;
}

TEST_F(MemqueueImage, SharedEntries) {
  struct Row {
    ULONG a, b;
  };
  for (Row r : {Row{24, 72}, Row{104, 105}, Row{4, 5}, Row{4, 99}, Row{8, 22}, Row{8, 98}})
    EXPECT_EQ(driver.Proc(r.a), driver.Proc(r.b)) << r.a << " and " << r.b;
  // With STDCALL on x86 the callee pops its arguments, so one entry cannot serve callers that push
  // different counts, even though both answer 106.
  EXPECT_NE(driver.Proc(4), driver.Proc(8));  // three arguments against two
  // Both answer 1, but id 1 takes no argument and id 45 takes one, so they need separate entries
  // for the same reason.
  EXPECT_NE(driver.Proc(1), driver.Proc(45));
}

TEST_F(MemqueueImage, Id91IsTheCopyRoutine) {
  auto copy = driver.ProcAs<CopyFn>(91);
  for (ULONG id = 1; id <= 131; ++id)
    if (id != 91) {
      EXPECT_NE(driver.Proc(id), reinterpret_cast<void*>(copy)) << id;
    }
  // Nine bytes are the eight letters and the terminator, which EXPECT_STREQ needs in the copy.
  char src[9] = "abcdefgh", dst[9] = {};
  EXPECT_EQ(copy(dst, src, 9), dst);
  EXPECT_STREQ(dst, "abcdefgh");
}

TEST_F(MemqueueImage, TrivialProcedures) {
  EXPECT_EQ(driver.ProcAs<Proc0>(1)(), 1u);
  driver.ProcAs<void(STDCALL*)()>(2)();
  EXPECT_EQ(driver.ProcAs<Proc1>(45)(nullptr), 1u);

  struct Case {
    ULONG size, version, expected;
  };
  auto check = driver.ProcAs<Proc1>(3);
  // The rows pin both conditions: a size of 15 fails where 16 passes, larger sizes such as 64
  // pass, and version 14 fails even with a good size.
  for (Case c : {Case{15, 15, 0}, Case{16, 15, 1}, Case{16, 14, 0}, Case{64, 15, 1}, Case{0, 15, 0}}) {
    // Sixteen words are 64 bytes, so the largest size claimed in the table is really backed by
    // memory.
    ULONG record[16] = {c.size, c.version};
    EXPECT_EQ(check(record), c.expected) << c.size << "/" << c.version;
  }
}

// The ids are split by argument count, three in the first loop and two in the second. An id moved
// to the wrong loop would be called through a mismatched STDCALL type and could unbalance the
// stack.
TEST_F(MemqueueImage, UnsupportedIdsAnswer106WhateverTheArguments) {
  ULONG junk[4] = {1, 2, 3, 4};
  for (ULONG id : {4u, 5u, 12u, 14u, 18u, 19u, 51u, 90u, 93u, 96u, 97u, 99u}) {
    EXPECT_EQ(driver.ProcAs<Proc3>(id)(nullptr, nullptr, nullptr), 106u) << id;
    EXPECT_EQ(driver.ProcAs<Proc3>(id)(junk, junk, junk), 106u) << id;
  }
  for (ULONG id : {8u, 22u, 94u, 98u}) {
    EXPECT_EQ(driver.ProcAs<Proc2>(id)(nullptr, nullptr), 106u) << id;
    EXPECT_EQ(driver.ProcAs<Proc2>(id)(junk, junk), 106u) << id;
  }
}

TEST_F(MemqueueImage, QueueServerEntriesRefuseMissingRecords) {
  EXPECT_EQ(driver.ProcAs<Proc1>(16)(nullptr), 4096u);
  // The request is not null, but its first word gives a size of only 16 bytes, and the entry must
  // refuse it with the same 4096.
  ULONG shortRequest[4] = {16, 0, 0, 0};
  EXPECT_EQ(driver.ProcAs<Proc1>(16)(shortRequest), 4096u);
  EXPECT_EQ(driver.ProcAs<ULONG(STDCALL*)(void*, ULONG)>(63)(nullptr, 0x1FF), 0xFFu);
  EXPECT_EQ(driver.ProcAs<Proc3>(86)(nullptr, nullptr, nullptr), 4096u);
}

TEST_F(MemqueueImage, EnableDriverLeavesItsRecordAlone) {
  using EnableFn = BOOL(APIENTRY*)(ULONG, ULONG, void*);
  HANDLE image = EngLoadImage(u"memqueue");
  ASSERT_NE(image, nullptr);
  auto enable = reinterpret_cast<EnableFn>(EngFindImageProcAddress(image, "GsDrvEnableDriver"));
  ULONG record[8];
  // The fill makes any write visible: each untouched word reads back as 0x5A5A5A5A.
  std::memset(record, 0x5A, sizeof record);
  EXPECT_EQ(enable(0x30100, sizeof record, record), TRUE);
  for (ULONG w : record) EXPECT_EQ(w, 0x5A5A5A5Au);
  EngUnloadImage(image);
}

// Each test runs once per family code. The members' order matters: miniport is constructed from
// board, so board must be declared before it.
class MemqueueDevice : public ::testing::TestWithParam<ULONG> {
 protected:
  void SetUp() override {
    // The device is made at the first OpenContext, so a test body can still change the board
    // before opening, as the unknown-chip test does.
    board.familyCode = GetParam();
    ASSERT_TRUE(driver.Load());
  }
  void TearDown() override {
    driver.Unload();
    EXPECT_EQ(EngTestLiveAllocations(kDard), 0u);
    EXPECT_EQ(miniport.LiveBlocks(), 0u);
  }
  bool logged(const std::string& text) const {
    for (const auto& line : miniport.LogLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  sim::Board board;
  sim::Miniport miniport{board, kMiniportHandle};
  sim::MemqueueDriver driver;
};

TEST_P(MemqueueDevice, CreatedOnFirstOpenAndDestroyedWithLastContext) {
  void* first = driver.OpenContext(board, kMiniportHandle);
  ASSERT_NE(first, nullptr);
  void* device = driver.Device();
  ASSERT_NE(device, nullptr);
  // Any parameter other than 6 is expected to log the 90/91 text, so a new family value in the
  // suite needs its own case here.
  EXPECT_TRUE(logged(GetParam() == 6 ? "71/72 class B" : "90/91 class B"));
  EXPECT_EQ(miniport.SettingReads(), 93u + 7u);  // the main table and the chip's table

  void* second = driver.OpenContext(board, kMiniportHandle);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(driver.Device(), device);
  // False means another context still holds the device. Only the close that empties the list
  // returns true and clears the device slot.
  EXPECT_FALSE(driver.CloseContext(first));
  EXPECT_EQ(driver.Device(), device);
  EXPECT_TRUE(driver.CloseContext(second));
  EXPECT_EQ(driver.Device(), nullptr);
}

TEST_P(MemqueueDevice, UnknownChipFamilyLeavesTheSlotEmpty) {
  board.chipFamilyCode = 73;
  board.chipRevision = 0;
  EXPECT_EQ(driver.OpenContext(board, kMiniportHandle), nullptr);
  EXPECT_EQ(driver.Device(), nullptr);
  EXPECT_TRUE(logged("family 73 revision 0: none"));
}

TEST_P(MemqueueDevice, MiniportAllocationFailureAtEachStepLeavesNothing) {
  // Fail the n-th miniport allocation in turn until creation gets through.
  for (unsigned skip = 0; skip < 8; ++skip) {
    EngTestFailAllocation(MakePoolTag("MPSM"), skip);
    void* context = driver.OpenContext(board, kMiniportHandle);
    // Cleared before anything else runs, so the pending failure cannot hit the close or the next
    // round.
    EngTestClearAllocationFailure();
    if (context) {
      // Skips of 0 and 1 must fail the open, as they hit the two allocations creation cannot do
      // without. The first success ends the test, and TearDown then checks for leaks.
      EXPECT_GE(skip, 2u);  // the record and the memory manager come first
      EXPECT_TRUE(driver.CloseContext(context));
      return;
    }
    EXPECT_EQ(driver.Device(), nullptr);
    EXPECT_EQ(EngTestLiveAllocations(kDard), 0u) << skip;
    EXPECT_EQ(miniport.LiveBlocks(), 0u) << skip;
  }
  FAIL() << "device creation never succeeded";
}

TEST_P(MemqueueDevice, ImageAllocationFailureAtEachStepLeavesNothing) {
  for (unsigned skip = 0; skip < 16; ++skip) {
    EngTestFailAllocation(kDard, skip);
    void* context = driver.OpenContext(board, kMiniportHandle);
    EngTestClearAllocationFailure();
    if (context) {
      EXPECT_TRUE(driver.CloseContext(context));
      return;
    }
    // A context that could not be made leaves the device made before it; closing with the
    // list empty destroys it.
    if (driver.Device()) {
      // True here means the device was destroyed, which the zero counts below depend on.
      EXPECT_TRUE(driver.CloseContext(nullptr)) << skip;
    }
    EXPECT_EQ(EngTestLiveAllocations(kDard), 0u) << skip;
    EXPECT_EQ(miniport.LiveBlocks(), 0u) << skip;
  }
  FAIL() << "device creation never succeeded";
}

TEST_P(MemqueueDevice, TakesTheMiniportsReadyLockElseMakesItsOwn) {
  struct Case {
    bool offered;
    ULONG kind;
    size_t ownEvents;
  };
  // Only an offered lock of kind 3 is taken over, costing no events. An offered lock of kind 2, or
  // none offered, makes the device create its own with two events.
  for (Case c : {Case{true, 3, 0}, Case{true, 2, 2}, Case{false, 3, 2}}) {
    miniport.OfferSharedLock(c.offered);
    miniport.SetSharedLockKind(c.kind);
    // Events and blocks are compared with counts taken before the open, so any that already exist
    // do not disturb the result.
    size_t events = EngTestLiveEvents();
    size_t blocks = miniport.LiveBlocks();
    void* context = driver.OpenContext(board, kMiniportHandle);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(EngTestLiveEvents() - events, c.ownEvents) << c.offered << "/" << c.kind;
    EXPECT_TRUE(driver.CloseContext(context));
    EXPECT_EQ(EngTestLiveEvents(), events);
    EXPECT_EQ(miniport.LiveBlocks(), blocks);
  }
}

TEST_P(MemqueueDevice, DriverMemoryProceduresFreeByTheMarkerInFront) {
  using AllocFn = ULONG*(STDCALL*)(void*, void*, ULONG, ULONG, ULONG, ULONG);
  using FreeFn = ULONG(STDCALL*)(void*, ULONG, void*, ULONG);
  auto alloc = driver.ProcAs<AllocFn>(25);
  auto release = driver.ProcAs<FreeFn>(33);
  void* context = driver.OpenContext(board, kMiniportHandle);
  ASSERT_NE(context, nullptr);
  ULONG* heapBlock = alloc(context, driver.Device(), 0, 0, 100, 0);
  // A null device selects a plain kernel allocation, which carries a different marker from the
  // heap block's.
  ULONG* plainBlock = alloc(context, nullptr, 0, 0, 100, 0);
  ASSERT_TRUE(heapBlock && plainBlock);
  EXPECT_EQ(heapBlock[-1], 0xAB6F2C5Eu);
  EXPECT_EQ(heapBlock[-2], 0x31A879FDu);
  EXPECT_EQ(plainBlock[-1], 0xABCD1234u);
  EXPECT_EQ(EngTestLiveAllocations(kDard), 1u);  // heap memory is the device's, not the kernel's
  // The 100 bytes requested are 25 ULONGs, and all must come back zeroed.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(heapBlock[i], 0u);
  ULONG foreign[4] = {0, 0, 0, 0x1234};
  // The pointer is one past the array, so the word in front of it is foreign[3], 0x1234. That
  // matches neither marker, and release must answer 0 without freeing.
  EXPECT_EQ(release(context, 0, &foreign[4], 0), 0u);
  EXPECT_EQ(release(context, 0, heapBlock, 0), 1u);
  EXPECT_EQ(release(context, 0, plainBlock, 0), 1u);
  EXPECT_EQ(release(context, 0, nullptr, 0), 1u);
  // The context is still open, so this also requires that it and its device hold nothing under the
  // tag.
  EXPECT_EQ(EngTestLiveAllocations(kDard), 0u);
  EXPECT_TRUE(driver.CloseContext(context));
}

TEST_P(MemqueueDevice, ASurfaceIsAllocatedLockedAndFreedThroughTheCallAndTheEscapes) {
  using EscapeFn = ULONG(STDCALL*)(void*, ULONG, ULONG, void*, ULONG, void*);
  auto call = driver.ProcAs<EscapeFn>(124);
  auto escape = driver.ProcAs<EscapeFn>(68);
  void* context = driver.OpenContext(board, kMiniportHandle);
  ASSERT_NE(context, nullptr);
  // The first word of each request repeats its size in bytes, as passed in the call. Bits 8 and up
  // of the second word make this a type-2 client, and the client id comes back in client[2] for
  // all later requests.
  ULONG open[8] = {32, 2u << 8}, client[8] = {};
  ASSERT_EQ(call(context, 1, 32, open, 32, client), 0x7FFFFFFFu);
  ULONG alloc[20] = {80, 0x101, client[2], 0, 0, 6, 256, 64};  // Frame Buffer, 32 bits per element
  ULONG description[52] = {};
  ASSERT_EQ(call(context, 0x19, 80, alloc, 208, description), 0x7FFFFFFFu);
  EXPECT_EQ(description[0], 208u);
  EXPECT_EQ(description[1] & 0xF, 1u);
  // 256 elements of 4 bytes give a pitch of 1024; 64 such rows make the 65536 bytes checked next.
  EXPECT_EQ(description[9], 1024u);  // pitch
  EXPECT_EQ(description[26], 256u * 64u * 4u);  // size in bytes, low word
  ULONG surface = description[2];
  ULONG lock[4] = {16, client[2], surface, 1}, locked[4] = {};
  // Clears the record of earlier traffic, so the counts of codes 172 and 176 below start from the
  // lock.
  miniport.ClearSent();
  EXPECT_EQ(escape(context, 0x600412, 16, lock, 16, locked), 0x7FFFFFFFu);
  EXPECT_NE(locked[2], 0u);
  EXPECT_EQ(miniport.SentWith(sim::EntryCode(172)).size(), 1u);
  // A type-2 client's unlock gives nothing back: the mapping stays with the client.
  EXPECT_EQ(escape(context, 0x600413, 16, lock, 0, nullptr), 0x7FFFFFFFu);
  EXPECT_EQ(miniport.SentWith(sim::EntryCode(176)).size(), 0u);
  ULONG query[12] = {48, 0, client[2], surface}, queried[52] = {};
  EXPECT_EQ(escape(context, 0x60041A, 48, query, 208, queried), 0x7FFFFFFFu);
  EXPECT_EQ(queried[29], 0u);  // no kernel pointer for an escape
  ULONG free[12] = {48, 4, client[2], surface};
  EXPECT_EQ(escape(context, 0x600403, 48, free, 0, nullptr), 0x7FFFFFFFu);
  // Failures are the success value less the error number: 0x7FFFFFFF - 103 = 0x7FFFFF98.
  EXPECT_EQ(escape(context, 0x60041A, 48, query, 208, queried), 0x7FFFFF98u);  // 103: gone
  EXPECT_TRUE(driver.CloseContext(context));
  EXPECT_EQ(miniport.SentWith(sim::EntryCode(176)).size(), 1u) << "unmapped once, with the client";
}

INSTANTIATE_TEST_SUITE_P(Families, MemqueueDevice, ::testing::Values(6u, 8u));

}  // namespace

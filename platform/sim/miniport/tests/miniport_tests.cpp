// The miniport stand-in's answers, read back the way a kernel image reads them.
#include <gtest/gtest.h>

#include <cstring>

#include "eng/eng_test.h"
#include "sim/miniport.h"

namespace {

HANDLE const kHandle = reinterpret_cast<HANDLE>(0x5200);

// Must match the layout ReadSetting casts its row pointer to, field for field; the same goes for
// Result below.
struct Row {
  const char16_t* name;
  ULONG defaultValue, index, type;
};
struct Result {
  BYTE text[80];
  ULONG status, value, type;
};
using ReadFn = ULONG(STDCALL*)(void*, const Row*, Result*);
using RequestFn = ULONG(STDCALL*)(void*, ULONG, void*, ULONG, void*, ULONG);
using LockFn = void*(STDCALL*)(void*);

// Copies the bytes out, so any offset works whatever its alignment, and T may be a function
// pointer. There is no bounds check: the caller keeps offset plus size inside the table.
template <typename T>
T at(const BYTE* table, ULONG offset) {
  T v;
  std::memcpy(&v, table + offset, sizeof v);
  return v;
}

class MiniportTest : public ::testing::Test {
 protected:
  // Each test starts with the table already fetched. The pointer at offset 268 is the context that
  // the table's entries take as their first argument.
  void SetUp() override {
    DWORD returned = 0;
    ASSERT_EQ(EngDeviceIoControl(kHandle, sim::kIoctlQueryInterface, nullptr, 0, table, sizeof table, &returned), 0u);
    ASSERT_EQ(returned, 520u);
    context = at<void*>(table, 268);
  }
  Result read(const char16_t* name, ULONG defaultValue = 0) {
    Row row{name, defaultValue, 0, 1};
    // The zeroing matters: ReadSetting leaves status untouched when a value is missing, so the 0 a
    // test then sees comes from here.
    Result r{};
    at<ReadFn>(table, 64)(context, &row, &r);
    return r;
  }
  sim::Board board;
  sim::Miniport miniport{board, kHandle};
  BYTE table[520] = {};
  void* context = nullptr;
};

TEST_F(MiniportTest, InterfaceTableHasTheEntriesImagesCall) {
  EXPECT_EQ(at<ULONG>(table, 0), 520u);
  for (ULONG offset : {4u, 24u, 28u, 64u, 104u, 108u, 140u, 180u, 272u})
    EXPECT_NE(at<void*>(table, offset), nullptr) << offset;
  EXPECT_EQ(context, &miniport);
  DWORD returned = 0;
  // One byte less than the 520-byte table, which must be refused.
  BYTE small[519];
  EXPECT_NE(EngDeviceIoControl(kHandle, sim::kIoctlQueryInterface, nullptr, 0, small, sizeof small, &returned), 0u);
}

TEST_F(MiniportTest, ReadSettingFromRegistryValues) {
  board.registry["QSringBufferSizeBytes"] = "0x200000";
  board.registry["Name"] = "abc";
  board.registryRaw["MaxSurfSizeMB"] = {0x10, 0, 0, 0};
  // The name differs in case from the stored key, and the stored text is parsed with its 0x prefix
  // into a number.
  Result r = read(u"qsringbuffersizebytes");
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.type, 1u);
  EXPECT_EQ(r.value, 0x200000u);
  r = read(u"MaxSurfSizeMB");
  EXPECT_EQ(r.type, 1u);
  EXPECT_EQ(r.value, 0x10u);
  r = read(u"Name");
  EXPECT_EQ(r.type, 2u);
  // Text comes back as two bytes per character, so "abc" begins 'a', 0, 'b'.
  EXPECT_EQ(r.text[0], 'a');
  EXPECT_EQ(r.text[1], 0);
  EXPECT_EQ(r.text[2], 'b');
  r = read(u"Missing", 7);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.value, 7u);
  // The read of the missing name counts as well.
  EXPECT_EQ(miniport.SettingReads(), 4u);
}

TEST_F(MiniportTest, RequestEntryFunctions) {
  auto request = at<RequestFn>(table, 272);
  BYTE report[848] = {};
  // Request entries answer 1 for success, whereas EngDeviceIoControl answers 0.
  ASSERT_EQ(request(context, 14, nullptr, 0, report, sizeof report), 1u);
  EXPECT_EQ(at<ULONG>(report, 0), 848u);
  EXPECT_EQ(at<ULONGLONG>(report, 0x18) + at<ULONGLONG>(report, 0x28), board.nonLocalMemoryBytes);
  // Rows start at 0x40 and take 0x40 bytes each, with the size at 0x30 inside a row. These two
  // reads are rows 1 and 2, at 0xB0 and 0xF0, which together make up the local memory.
  EXPECT_EQ(at<ULONGLONG>(report, 0x40 + 0x40 + 0x30) + at<ULONGLONG>(report, 0x40 + 0x80 + 0x30),
            board.localMemoryBytes);
  EXPECT_NE(request(context, 14, nullptr, 0, report, 847), 1u);

  ULONG in = 7;
  BYTE out[24] = {};
  EXPECT_EQ(request(context, 15, &in, 4, out, sizeof out), 1u);
  EXPECT_EQ(at<ULONG>(out, 0), 24u);
  EXPECT_NE(request(context, 99, nullptr, 0, nullptr, 0), 1u);
}

TEST_F(MiniportTest, MemoryServicesOwnTheirMemoryRecordCallsAndFailOnRequest) {
  auto request = at<RequestFn>(table, 272);
  using ValueFn = ULONG(STDCALL*)(void*, ULONG);
  miniport.Memory().rows[1].size = 0x123000;
  BYTE report[848] = {};
  ASSERT_EQ(request(context, 14, nullptr, 0, report, sizeof report), 1u);
  EXPECT_EQ(at<ULONGLONG>(report, 0x40 + 0x40 + 0x30), 0x123000u);

  // Request 21 allocates and request 23 releases; table entries 32 and 36 do the same for a block
  // named by a single value.
  ULONG pagesIn[8] = {0x4000, 0, 0x40000000, 0, 14};
  ULONG answer[16] = {64};
  ASSERT_EQ(request(context, 21, pagesIn, sizeof pagesIn, answer, sizeof answer), 1u);
  ASSERT_NE(answer[4], 0u);
  // Filling the whole range would crash if the returned address were not backed by memory.
  std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(answer[5])), 1, 0x4000);  // real pages
  ULONG paged = at<ValueFn>(table, 32)(context, 100);
  EXPECT_NE(paged, 0u);
  EXPECT_EQ(miniport.LiveBlocks(), 2u);
  EXPECT_EQ(miniport.Allocations(), 2u);
  // The first word is the structure's own size, 12 dwords or 48 bytes, and the last two set hand
  // back the address and handle from the answer.
  ULONG release[12] = {48, 14, 0x40000000, 0, 0x4000, 0, answer[5], answer[4]};
  // The release goes through the context returned in answer[6], not the table's own.
  EXPECT_EQ(request(reinterpret_cast<void*>(answer[6]), 23, release, sizeof release, nullptr, 0), 1u);
  EXPECT_NE(request(context, 23, release, sizeof release, nullptr, 0), 1u);  // already released
  EXPECT_EQ(at<ValueFn>(table, 36)(context, paged), 1u);
  EXPECT_EQ(miniport.LiveBlocks(), 0u);

  auto sent = miniport.SentWith(21);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].words, std::vector<ULONG>(pagesIn, pagesIn + 8));
  EXPECT_EQ(miniport.SentWith(sim::EntryCode(32)).size(), 1u);
  // The second argument is the number of calls let through first: of the next three, only the
  // middle one fails.
  miniport.FailCall(21, 1);
  EXPECT_EQ(request(context, 21, pagesIn, sizeof pagesIn, answer, sizeof answer), 1u);
  EXPECT_NE(request(context, 21, pagesIn, sizeof pagesIn, answer, sizeof answer), 1u);
  EXPECT_EQ(request(context, 21, pagesIn, sizeof pagesIn, answer, sizeof answer), 1u);
  // Passes 28 bytes where the request takes all 32 of pagesIn.
  EXPECT_NE(request(context, 21, pagesIn, 28, answer, sizeof answer), 1u);  // wrong size
}

TEST_F(MiniportTest, SharedLockRecordIsReadyUnlessWithheld) {
  auto lock = at<LockFn>(table, 140);
  BYTE* record = static_cast<BYTE*>(lock(context));
  ASSERT_EQ(record, miniport.SharedLockRecord());
  EXPECT_EQ(at<ULONG>(record, 0x3C), 3u);
  EXPECT_NE(at<void*>(record, 0x0C), nullptr);
  EXPECT_NE(at<void*>(record, 0x18), nullptr);
  // Withdrawing the offer makes the same entry return null instead of the record.
  miniport.OfferSharedLock(false);
  EXPECT_EQ(lock(context), nullptr);
}

TEST_F(MiniportTest, DirectRequestsAreRecordedWhenWellFormed) {
  ULONG reset[4] = {16, 0x140009, 5, 0};
  DWORD returned = 0;
  EXPECT_EQ(EngDeviceIoControl(kHandle, sim::kIoctlDirectRequest, reset, sizeof reset, nullptr, 0, &returned), 0u);
  // The first word states the request's size, so 20 contradicts the 16 bytes passed; the call
  // fails and leaves no record.
  ULONG bad[4] = {20, 0x140009, 5, 0};
  EXPECT_NE(EngDeviceIoControl(kHandle, sim::kIoctlDirectRequest, bad, sizeof bad, nullptr, 0, &returned), 0u);
  auto requests = miniport.DirectRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].words[1], 0x140009u);
  EXPECT_EQ(requests[0].words[2], 5u);
}

}  // namespace

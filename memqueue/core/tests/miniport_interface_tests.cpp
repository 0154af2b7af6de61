// The miniport interface object: what each operation sends and what it takes from the answers.
#include <cstring>

#include "cmmqs_parts.h"
#include "cmmqs_context.h"
#include "device_fixture.h"

namespace {

// Calls the operations of the miniport interface and compares what a simulated miniport recorded
// with the exact words expected. Setup creates a device and then clears the record, so a test sees
// just its own calls. The simulation can also be told to refuse a call or to shape its answer,
// which shows what an operation writes back on success, on a partial answer and on refusal. Heap
// records made for a test are kept in a list and returned to the surface manager before the device
// goes away.
class MiniportInterface : public DeviceFixture {
 protected:
  void SetUp() override {
    Create();
    mp = &device->miniport;
    miniport.ClearSent();
  }
  CmmqsHeap* HeapOf(ULONG attribute) {
    CmmqsHeap* heap = pCmmqsTakeHeapRecord(manager);
    heap->attribute = attribute;
    // The addresses, size and backing values all differ, so each can be recognised in a request.
    // The 64-bit addresses have a low half of 0 and high halves of 9 and 7, which exposes swapped
    // halves.
    heap->cpuAddress = 0x1230000;
    heap->gpuAddress = 0x900000000ull;
    heap->secondAddress = 0x700000000ull;
    heap->size = 0x20000;
    heap->backing[1] = 0xC0;
    heap->backing[2] = 0xB2;
    heaps.push_back(heap);
    return heap;
  }
  void TearDown() override {
    // Recycling needs the manager, so it comes before the base class takes the device down.
    for (CmmqsHeap* heap : heaps) vCmmqsRecycleHeapRecord(manager, heap);
    DeviceFixture::TearDown();
  }
  const CmmqsMiniportInterface* mp = nullptr;
  std::vector<CmmqsHeap*> heaps;
};

TEST_F(MiniportInterface, TwentyOperationsInTableOrder) {
  EXPECT_EQ(CMMQS_MINIPORT_OPERATIONS, 20u);
  EXPECT_EQ(mp->ops, &g_CmmqsMiniportOps);
  EXPECT_EQ(mp->ops->allocate, &pvCmmqsMiniportAllocate);
  EXPECT_EQ(mp->ops->readSetting, &ulCmmqsMiniportReadSetting);
  EXPECT_EQ(mp->ops->releasePages, &bCmmqsMiniportReleasePages);
  // Asking for zero bytes yields null, and freeing null is accepted, so callers need not test for
  // either.
  EXPECT_EQ(pvCmmqsMiniportAllocate(mp, 0), nullptr);
  vCmmqsMiniportFree(mp, nullptr);
}

TEST_F(MiniportInterface, MemoryTypeCodesOfOperation8) {
  struct Case {
    ULONG poolId, code;
  };
  // Pools 3, 4, 6, 7, 13 and 14 have a type code of their own. Pool 5 and the pools outside the
  // table are sent with 0 instead of being refused.
  for (Case c : {Case{3, 14}, Case{4, 44}, Case{5, 0}, Case{6, 13}, Case{7, 28}, Case{13, 270}, Case{14, 269},
                 Case{0, 0}, Case{1, 0}, Case{9, 0}}) {
    miniport.ClearSent();
    CmmqsHeap* heap = HeapOf(0);
    const ULONG values[4] = {0x10000, 0, 0x40000000, 1};
    ULONG pair[2] = {};
    EXPECT_TRUE(bCmmqsMiniportObtainApertureMemory(mp, heap, values, c.poolId, pair));
    auto sent = miniport.SentWith(CMMQS_MPFN_APERTURE_MEMORY);
    ASSERT_EQ(sent.size(), 1u);
    // The four caller values go through unchanged, and the code follows as the fifth word.
    const std::vector<ULONG> expected = {0x10000, 0, 0x40000000, 1, c.code, 0, 0, 0};
    EXPECT_EQ(sent[0].words, expected) << c.poolId;
    EXPECT_NE(heap->backing[0], 0u);
    // The pages are given back while the heap still describes them, before teardown recycles its
    // record.
    EXPECT_TRUE(bCmmqsMiniportReleaseSystemPages(mp, heap));
  }
}

TEST_F(MiniportInterface, Operation8TakesTheLargestSizeWithoutBackingAndNothingOnRefusal) {
  CmmqsHeap* heap = HeapOf(0);
  // The limit is half of the 0x10000 bytes asked for. The call still returns TRUE, but it reports
  // 0x8000 and leaves the heap without backing, so a caller must check the backing and not just
  // the result.
  miniport.SetPageLimit(0x8000);
  const ULONG values[4] = {0x10000, 0, 0, 0};
  ULONG pair[2] = {1, 1};
  EXPECT_TRUE(bCmmqsMiniportObtainApertureMemory(mp, heap, values, 3, pair));
  EXPECT_EQ(pair[0], 0x8000u);
  EXPECT_EQ(pair[1], 0u);
  EXPECT_EQ(heap->backing[0], 0u);
  miniport.FailCall(CMMQS_MPFN_APERTURE_MEMORY);
  // A marker value shows that a refused call leaves the caller's pair alone.
  pair[0] = 7;
  EXPECT_FALSE(bCmmqsMiniportObtainApertureMemory(mp, heap, values, 3, pair));
  EXPECT_EQ(pair[0], 7u);
}

TEST_F(MiniportInterface, AnnounceHeapSendsEngineCopiesAsTheirApertureKinds) {
  struct Case {
    ULONG attribute, kind, flags;
  };
  // Attributes 13 and 14 are announced as kinds 3 and 6, and flag 0x200 is what still sets them
  // apart from real heaps of those kinds. Attributes 3 and 1 go out unchanged with no flag.
  for (Case c : {Case{13, 3, 0x200}, Case{14, 6, 0x200}, Case{3, 3, 0}, Case{1, 1, 0}}) {
    miniport.ClearSent();
    EXPECT_TRUE(bCmmqsMiniportAnnounceHeap(mp, HeapOf(c.attribute)));
    auto sent = miniport.SentWith(CMMQS_MPFN_ANNOUNCE_HEAP);
    ASSERT_EQ(sent.size(), 1u);
    // The first word is the request's size in bytes, 16 words of 4. Each 64-bit address goes low
    // half first: 0, 7 for the second address and 0, 9 for the GPU address.
    const std::vector<ULONG> expected = {64, c.kind, 0, 7, 0x1230000, 0xC0, 0, 9, 0x20000, 0, c.flags, 0, 0, 0, 0, 0};
    EXPECT_EQ(sent[0].words, expected) << c.attribute;
  }
  miniport.FailCall(CMMQS_MPFN_ANNOUNCE_HEAP);
  EXPECT_FALSE(bCmmqsMiniportAnnounceHeap(mp, HeapOf(3)));
}

TEST_F(MiniportInterface, ReadTableCopiesOnlyWhatFitsTheCapacityAndTheAnswer) {
  ULONG buffer[400];
  struct Case {
    ULONG rows, columns, capacity;
    bool copied;
  };
  // Two limits apply. 3 x 4 = 12 entries fail with a capacity of 11 and pass with 12, while 1 x
  // 285 passes and 2 x 143 = 286 fails although the buffer holds 400. The last product,
  // 0x100010000, does not fit in 32 bits and is refused as well.
  for (Case c : {Case{3, 4, 11, false}, Case{3, 4, 12, true}, Case{1, 285, 400, true}, Case{2, 143, 400, false},
                 Case{0x10000, 0x10001, 400, false}}) {
    std::vector<ULONG> words(12);
    for (ULONG i = 0; i < words.size(); ++i) words[i] = 100 + i;
    miniport.SetTable(c.rows, c.columns, words);
    std::memset(buffer, 0xEE, sizeof buffer);
    // Rows and columns start at 9, so the zeros expected after a table that does not fit must have
    // been written by the call.
    CmmqsTableRequest request{{1, 2, 3}, buffer, c.capacity, 9, 9};
    EXPECT_EQ(bCmmqsMiniportReadTable(mp, nullptr, &request), c.copied) << c.rows << "x" << c.columns;
    EXPECT_EQ(request.rows, c.copied ? c.rows : 0u);
    EXPECT_EQ(request.columns, c.copied ? c.columns : 0u);
    EXPECT_EQ(buffer[0], c.copied ? 100u : 0xEEEEEEEEu);
  }
  // The record is not cleared between the cases, so its first entry belongs to the 3 x 4 table.
  // The key 1, 2, 3 sits in words 3, 4 and 6.
  auto sent = miniport.SentWith(CMMQS_MPFN_READ_TABLE);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].words.size(), 32u);
  const std::vector<ULONG> head = {128, 7, 0, 1, 2, 0, 3, 0};
  EXPECT_EQ(std::vector<ULONG>(sent[0].words.begin(), sent[0].words.begin() + 8), head);
  miniport.FailCall(CMMQS_MPFN_READ_TABLE);
  CmmqsTableRequest refused{{0, 0, 0}, buffer, 400, 5, 5};
  EXPECT_FALSE(bCmmqsMiniportReadTable(mp, nullptr, &refused));
  EXPECT_EQ(refused.rows, 5u);  // a refused request changes nothing
}

TEST_F(MiniportInterface, SystemPagesNeedAnEngineCopyHeapAndAPageAlignedRange) {
  CmmqsHeap* a = HeapOf(3);
  a->backing[1] = 0x5077;
  struct Case {
    ULONG attribute;
    ULONGLONG first, second;
    bool sent;
  };
  // 0x1800 and 0x2001 are not multiples of 0x1000, and attribute 3 is not an engine copy. Each of
  // these returns FALSE and sends nothing. The last case puts the second address at 4 GB, so its
  // high word becomes 1.
  for (Case c : {Case{13, 0x1800, 0x2000, false}, Case{13, 0x1000, 0x2001, false}, Case{3, 0x1000, 0x2000, false},
                 Case{13, 0x1000, 0x3000, true}, Case{14, 0, 0x100000000ull, true}}) {
    miniport.ClearSent();
    CmmqsHeap* b = HeapOf(c.attribute);
    CmmqsPageRange range{{0, 0}, c.first, c.second};
    EXPECT_EQ(bCmmqsMiniportProgramPages(mp, a, 5, 6, b, &range), c.sent);
    EXPECT_EQ(bCmmqsMiniportReleasePages(mp, a, 5, 6, b, &range), c.sent);
    auto program = miniport.SentWith(CMMQS_MPFN_PROGRAM_PAGES);
    auto release = miniport.SentWith(CMMQS_MPFN_RELEASE_PAGES);
    ASSERT_EQ(program.size(), c.sent ? 1u : 0u) << c.first;
    ASSERT_EQ(release.size(), program.size());
    if (!c.sent) continue;
    // The codes cross over: attribute 13 is sent as 14 and 14 as 13. A release sends the same code
    // with 0x400 added, so 14 becomes 0x40E.
    ULONG code = c.attribute == 13 ? 14 : 13;
    const std::vector<ULONG> head = {168, code, 5, 6, 0xC0, 0x1230000, static_cast<ULONG>(c.second),
                                     static_cast<ULONG>(c.second >> 32), static_cast<ULONG>(c.first), 0};
    EXPECT_EQ(std::vector<ULONG>(program[0].words.begin(), program[0].words.begin() + 10), head);
    EXPECT_EQ(program[0].words.size(), 42u);
    EXPECT_EQ(release[0].words[1], c.attribute == 13 ? 0x40Eu : 0x40Du);
    // The call's context comes from the first heap's backing, while the backing and CPU address
    // inside the request come from the second heap.
    EXPECT_EQ(program[0].context, reinterpret_cast<void*>(0x5077));
  }
}

TEST_F(MiniportInterface, MappingByTheHeapsPool) {
  struct Case {
    ULONG attribute, function;
  };
  // The heap's attribute picks the function: 24 for 0, 25 for 3 and 4, 26 for 5 to 7. Attributes 2
  // and 15 send nothing and return 0.
  for (Case c : {Case{0, 24}, Case{3, 25}, Case{4, 25}, Case{5, 26}, Case{6, 26}, Case{7, 26}, Case{2, 0}, Case{15, 0}}) {
    miniport.ClearSent();
    CmmqsMiniportView view{HeapOf(c.attribute), 0x3000, 0x1000, 0x44, 0x55, 0x66};
    ULONG answer[14];
    // The filler makes the cleared word visible even where no call is sent.
    std::memset(answer, 0xAA, sizeof answer);
    ULONG status = ulCmmqsMiniportMapMemory(mp, 0x66, &view, answer);
    EXPECT_EQ(answer[4], 0u) << c.attribute;  // cleared first in every case
    auto sent = miniport.Sent();
    ASSERT_EQ(sent.size(), c.function ? 1u : 0u) << c.attribute;
    EXPECT_EQ(status, c.function ? 1u : 0u);
    if (!c.function) continue;
    EXPECT_EQ(sent[0].code, c.function);
    const std::vector<ULONG> expected = {0x3000, 0, 0x1000, 0, 0x66, 0x1230000, 0x44, 0xB2, 0, 0, 0, 0};
    EXPECT_EQ(sent[0].words, expected);
  }
  // Attribute 1 is checked apart from the table, since unmapping it uses another entry and a
  // request of four words.
  CmmqsMiniportView fb{HeapOf(1), 0x3000, 0x1000, 0x44, 0x55, 0x66};
  ULONG answer[14] = {};
  EXPECT_EQ(ulCmmqsMiniportMapMemory(mp, 0x66, &fb, answer), 1u);
  EXPECT_EQ(answer[0], 0x7003000u);
  EXPECT_EQ(answer[1], 0u);
  EXPECT_EQ(answer[2], 0x71u);
  EXPECT_EQ(answer[4], 0x7003000u);
  miniport.ClearSent();
  vCmmqsMiniportUnmapMemory(mp, &fb);
  // A second unmap of the same view sends its request again, so nothing remembers that the view is
  // gone. That makes three requests, with the other heap's at index 2.
  vCmmqsMiniportUnmapMemory(mp, &fb);
  CmmqsMiniportView gart{HeapOf(6), 0x3000, 0x1000, 0x44, 0x55, 0x66};
  vCmmqsMiniportUnmapMemory(mp, &gart);
  auto sent = miniport.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].code, sim::EntryCode(176));
  EXPECT_EQ(sent[0].words, (std::vector<ULONG>{0x44, 0x66, 0x3000, 0x1000}));
  EXPECT_EQ(sent[2].code, 28u);
  // When mapping, this word holds the heap's CPU address.
  EXPECT_EQ(sent[2].words[5], 0x55u);  // the view's mapped address
}

TEST_F(MiniportInterface, SettingsReadThroughTheTablesOwnContextWhenGivenNone) {
  static void* seen;
  // The replaced entry goes into a copy, which leaves the device's own table as it was.
  CmmqsMiniportInterface copy = *mp;
  copy.table.readSetting = [](void* context, const CmmqsSettingsRow*, CmmqsReadResult*) STDCALL -> ULONG {
    // The replacement has to be a plain function pointer and cannot capture, so it reports through
    // a static.
    seen = context;
    return 1;
  };
  CmmqsSettingsRow row{u"X", 0, 0, 1};
  CmmqsReadResult result{};
  EXPECT_EQ(ulCmmqsMiniportReadSetting(&copy, &row, &result, nullptr), 1u);
  EXPECT_EQ(seen, copy.table.context);
  int other;
  ulCmmqsMiniportReadSetting(&copy, &row, &result, &other);
  EXPECT_EQ(seen, &other);
}

TEST_F(MiniportInterface, ForwardsQueryStateAndEngineRequest) {
  EXPECT_EQ(ulCmmqsMiniportForwardCount(mp, 0, 0), 1u);
  ULONG record[3] = {7, 8, 9};
  // The record's address travels in a 32-bit value, so this works only where addresses fit in 32
  // bits. The count of 3 is in words.
  ulCmmqsMiniportForwardCount(mp, static_cast<ULONG>(reinterpret_cast<uintptr_t>(record)), 3);
  auto sent = miniport.SentWith(sim::EntryCode(152));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].words, (std::vector<ULONG>{7, 8, 9}));  // the count went as 12 bytes
  EXPECT_TRUE(bCmmqsMiniportQueryState(mp, nullptr, 4));
  miniport.SetQueryState(1);
  EXPECT_FALSE(bCmmqsMiniportQueryState(mp, nullptr, 4));
  ULONG first = 0, second = 0;
  EXPECT_TRUE(bCmmqsMiniportEngineRequest31(mp, nullptr, &first, &second));
  EXPECT_EQ(first, 0x3101u);
  EXPECT_EQ(second, 0x3102u);
  miniport.FailCall(CMMQS_MPFN_ENGINE_REQUEST31);
  // Reset so that the value of the earlier success cannot hide a write made by the refused call.
  first = 0;
  EXPECT_FALSE(bCmmqsMiniportEngineRequest31(mp, nullptr, &first, &second));
  EXPECT_EQ(first, 0u);
  BYTE in56[56] = {}, out64[64] = {};
  EXPECT_TRUE(bCmmqsMiniportRequest18(mp, in56, out64));
  EXPECT_EQ(*reinterpret_cast<ULONG*>(out64), 64u);
  EXPECT_TRUE(bCmmqsMiniportRequest20(mp, in56));
}

TEST_F(MiniportInterface, DirectRequestsGoAsIoControls) {
  const ULONG mode[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(bCmmqsDirectSetMode(mp, mode));
  EXPECT_EQ(ulCmmqsDirectReset(mp, 9), 0u);
  auto direct = miniport.DirectRequests();
  ASSERT_EQ(direct.size(), 2u);
  // A 16-byte header is followed by a body that starts with its own size: 16 + 40 = 56 bytes, or
  // 14 words. The reset below has a header alone and carries its argument in the third word.
  EXPECT_EQ(direct[0].words, (std::vector<ULONG>{56, 0x14001B, 0, 0, 40, 1, 2, 3, 4, 5, 0, 0, 0, 0}));
  EXPECT_EQ(direct[1].words, (std::vector<ULONG>{16, 0x140009, 9, 0}));
}

TEST_F(MiniportInterface, MemoryReportAndEventNotices) {
  EXPECT_TRUE(bCmmqsMiniportReportMemory(mp, device, 0x77));
  auto report = miniport.SentWith(sim::EntryCode(164));
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].words[0], 0x77u);
  EXPECT_EQ(report[0].words[1], static_cast<ULONG>(reinterpret_cast<uintptr_t>(device->queueServer)));
  EXPECT_TRUE(miniport.SentWith(sim::EntryCode(156)).empty());  // no tracked context

  CmmqsContext context{};
  // A tracked context is not enough. Notices go out once bit 5 of the queue server's notice byte
  // is set too.
  device->contextList->slots[1] = &context;
  bCmmqsMiniportReportMemory(mp, device, 0x77);
  EXPECT_TRUE(miniport.SentWith(sim::EntryCode(156)).empty());  // the queue server asks for no notices
  device->queueServer->noticeByte = 1u << 5;
  bCmmqsMiniportReportMemory(mp, device, 0x77);
  auto notices = miniport.SentWith(sim::EntryCode(156));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].words, (std::vector<ULONG>{1, 1, 3, 0}));
  EXPECT_EQ(notices[0].context, &context);
  // The context lives on this test's stack, so its slot is emptied before the device is torn down.
  device->contextList->slots[1] = nullptr;
}

TEST_F(MiniportInterface, DisplayDriverNoticesByClientKind) {
  static std::vector<ULONG> sent;
  static ULONG code;
  PFN_CMMQS_ESCAPE escape = [](ULONG callCode, ULONG size, void* in, ULONG, void*) STDCALL -> ULONG {
    code = callCode;
    sent.assign(static_cast<ULONG*>(in), static_cast<ULONG*>(in) + size / 4);
    return 0;
  };
  CmmqsContext context{};
  context.values[0] = 0xABC;
  // The driver's escape entry is read from the context as a 32-bit value, and the value in slot 0
  // comes back inside the request.
  context.values[16] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(escape));
  struct Case {
    ULONG event, kind, subFunction, kindCode;
  };
  // The event picks the sub-function and the client kind picks the code: kinds 1, 5 and 6 become
  // 4, 2 and 1. An unlisted kind, as in 1/2, or an unlisted event, as in 3/1, makes no call.
  for (Case c : {Case{1, 1, 0x40011E, 4}, Case{2, 5, 0x40011F, 2}, Case{1, 6, 0x40011E, 1}, Case{1, 2, 0, 0},
                 Case{3, 1, 0, 0}}) {
    sent.clear();
    vCmmqsNotifyDisplayDriver(&context, c.event, c.kind);
    if (!c.subFunction) {
      EXPECT_TRUE(sent.empty()) << c.event << "/" << c.kind;
      continue;
    }
    EXPECT_EQ(code, 0x7306u);
    // Here too a 16-byte header precedes a body that opens with its size, 32, for 12 words in all.
    EXPECT_EQ(sent, (std::vector<ULONG>{16, c.subFunction, 0, 0, 32, 1, c.kindCode, 0xABC, 0, 0, 0, 0}));
  }
}

}  // namespace

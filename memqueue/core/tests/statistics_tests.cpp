// The memory statistics records: summary entries, block listings within the limit, the version
// record and the record-chunk list.
#include <cstring>
#include <string>
#include <vector>

#include "cmmqs_pool.h"
#include "cmmqs_statistics.h"
#include "device_fixture.h"

namespace {

// Serves as the byte limit for the writers, and in Summary as the length of the buffer too.
constexpr ULONG kLimit = 1920000;

// Copies the four bytes out instead of casting the pointer, so any byte offset may be read without
// alignment or aliasing trouble. The caller must keep the offset inside the buffer.
ULONG word(const std::vector<BYTE>& b, ULONG at) {
  ULONG v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
ULONGLONG qword(const std::vector<BYTE>& b, ULONG at) {
  ULONGLONG v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

struct Entry {
  ULONG at, size, id;
  std::string name;
};

class Statistics : public DeviceFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Create()); }
  // Fills the buffer with 0xEE so that unwritten bytes can be recognised, writes the report and
  // walks it. Two headers of 16 bytes come first, then entries whose first word is their own size
  // and so the step to the next one; the walk needs those sizes to be non-zero. A report shorter
  // than 32 bytes has no entries to walk.
  std::vector<Entry> Summary(ULONG limit = kLimit) {
    out.assign(kLimit, 0xEE);
    used = ulCmmqsWriteMemoryReport(manager, out.data(), limit);
    std::vector<Entry> entries;
    if (used < 32) return entries;
    for (ULONG at = 32; at < used; at += word(out, at))
      entries.push_back({at, word(out, at), word(out, at + 4), reinterpret_cast<const char*>(out.data() + at + 48)});
    return entries;
  }
  std::vector<BYTE> out;
  ULONG used = 0;
};

TEST_F(Statistics, SummaryEntriesAreSizedByTheirNamesInTheReportOrderAndTheHeadersAddUp) {
  std::vector<Entry> entries = Summary();
  ASSERT_FALSE(entries.empty());
  std::vector<ULONG> ids;
  for (const Entry& e : entries) ids.push_back(e.id);
  std::vector<ULONG> expected;
  // Pools are reported from id 0 up to the first empty table entry, which ends the run; the fixed
  // ids follow in an order that is not ascending.
  for (ULONG id = 0; id < CMMQS_POOL_TABLE_SIZE && manager->poolTable[id]; ++id) expected.push_back(id);
  // No command-buffer heap on a server that was not started: no id 12.
  for (ULONG id : {11u, 15u, 16u, 17u, 18u, 13u, 14u}) expected.push_back(id);
  EXPECT_EQ(ids, expected);

  // The sizes fit 48 bytes of numbers, the name with its terminator rounded up to 8, and 8 more.
  // "AGP" takes 4 bytes, rounded to 8, giving 48 + 8 + 8 = 64; "Frame Buffer" takes 13, rounded to
  // 16, giving 72.
  struct { const char* name; ULONG size; } cases[] = {{"AGP", 64}, {"Frame Buffer", 72}, {"Zmask, HiZ, Cmask", 80}};
  for (const auto& c : cases) {
    bool found = false;
    for (const Entry& e : entries)
      if (e.name == c.name) {
        found = true;
        EXPECT_EQ(e.size, c.size) << c.name;
      }
    EXPECT_TRUE(found) << c.name;
  }
  EXPECT_EQ(word(out, 0), 1u);
  // The first header counts the whole report, while the second, at byte 16, counts what follows
  // both headers. That is why the two lengths differ by 32.
  EXPECT_EQ(word(out, 4), used);
  EXPECT_EQ(word(out, 12), entries.size());
  EXPECT_EQ(word(out, 16), 2u);
  EXPECT_EQ(word(out, 20), used - 32);
  EXPECT_EQ(word(out, 28), entries.size());
  EXPECT_EQ(word(out, 8), 0xEEEEEEEEu);  // not written

  // Indexing by pool id works because the table pools come first in the report, beginning with id
  // 0.
  const Entry& fb = entries[CMMQS_POOL_FRAME_BUFFER];
  const CmmqsPool* pool = manager->poolTable[CMMQS_POOL_FRAME_BUFFER];
  ULONGLONG freeTotal = 0;
  for (const CmmqsHeap* h = pool->firstHeap; h; h = h->nextHeap) freeTotal += h->freeList.total;
  EXPECT_EQ(qword(out, fb.at + 8), pool->gpuAddress);
  EXPECT_EQ(qword(out, fb.at + 32), freeTotal);
}

TEST_F(Statistics, AnEngineHeapThePrimaryEngineLacksIsAZeroEntryWithItsName) {
  std::vector<Entry> entries = Summary();
  bool found = false;
  for (const Entry& e : entries) {
    if (e.id != 17) continue;
    found = true;
    EXPECT_EQ(e.size, 72u);
    EXPECT_EQ(e.name, "AVP Heap");
    // Covers the five 8-byte numbers between the id and the name.
    for (ULONG at = 8; at < 48; at += 8) EXPECT_EQ(qword(out, e.at + at), 0u) << at;
  }
  EXPECT_TRUE(found);
}

TEST_F(Statistics, ALimitLeavesOutTheEntryThatDoesNotFitAndEverythingAfterIt) {
  std::vector<Entry> all = Summary();
  ASSERT_GE(all.size(), 3u);
  // Room for the first two entries and part of the third.
  ULONG limit = all[2].at + all[2].size;  // used + size is not below the limit
  std::vector<Entry> cut = Summary(limit);
  EXPECT_EQ(cut.size(), 2u);
  EXPECT_EQ(word(out, 4), all[2].at);
  EXPECT_EQ(word(out, 12), 2u);

  // The limit is strict for the headers as well. With 32 the second header would end exactly on
  // the limit and is left out, so 16 bytes are used; with 16 not even the first header is written.
  Summary(32);
  EXPECT_EQ(used, 16u);
  EXPECT_EQ(word(out, 16), 0xEEEEEEEEu);
  Summary(16);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(word(out, 0), 0xEEEEEEEEu);
}

TEST_F(Statistics, AHeapIndexOutsideTheTableOrOnAnEmptyEntryListsNothing) {
  out.assign(64, 0xEE);
  // 19 and 0xFFFFFFFF lie outside the table, while 12 is the command-buffer heap that an unstarted
  // server lacks. In each case the answer is the bare 16-byte header, with nothing written behind
  // it.
  for (ULONG index : {19u, 12u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ulCmmqsWriteHeapListing(manager, out.data(), index, kLimit), 16u) << index;
    EXPECT_EQ(word(out, 0), 1u);
    EXPECT_EQ(word(out, 4), 16u);
    EXPECT_EQ(word(out, 16), 0xEEEEEEEEu);
  }
  CmmqsPool* saved = manager->poolTable[CMMQS_POOL_AGP];
  manager->poolTable[CMMQS_POOL_AGP] = nullptr;
  EXPECT_EQ(ulCmmqsWriteHeapListing(manager, out.data(), CMMQS_POOL_AGP, kLimit), 16u);
  manager->poolTable[CMMQS_POOL_AGP] = saved;
}

// Both heaps claim the same addresses, yet the listing puts the second behind the first: 0x800000
// + 0x10000 = 0x810000, and likewise 0x11000 for the CPU side. Each heap takes a 16-byte header
// and a 24-byte record, so the second record starts at 16 + 40 + 16 = 72.
TEST_F(Statistics, TheTagSpaceHeapsAreListedEndToEnd) {
  CmmqsHeap heaps[2] = {};
  for (int i = 0; i < 2; ++i) {
    heaps[i].size = 0x10000;
    heaps[i].gpuAddress = 0x800000;
    heaps[i].cpuAddress = 0x1000;
  }
  heaps[0].nextHeap = &heaps[1];
  CmmqsPool& tags = manager->tagSpace;
  CmmqsHeap* first = tags.firstHeap;
  tags.firstHeap = &heaps[0];
  out.assign(256, 0);
  ULONG n = ulCmmqsWriteHeapListing(manager, out.data(), CMMQS_STATS_ZMASK_POOL, kLimit);
  // The real list goes back before the first assertion that can leave the test, so the pool is not
  // left pointing at heaps on the stack.
  tags.firstHeap = first;
  ASSERT_EQ(n, 16u + 2 * 40);
  EXPECT_EQ(word(out, 16), 4u);
  EXPECT_EQ(word(out, 24), 11u);
  EXPECT_EQ(qword(out, 32), 0x1000u);
  EXPECT_EQ(qword(out, 40), 0x800000u);
  EXPECT_EQ(qword(out, 72), 0x11000u);
  EXPECT_EQ(qword(out, 80), 0x810000u);
  EXPECT_EQ(qword(out, 88), 0x10000u);
}

TEST_F(Statistics, BlockHeadersAreWrittenWhereTheirRecordsNoLongerFit) {
  CmmqsHeap heap{};
  heap.size = 0x1000;
  CmmqsHeapBlock blocks[2] = {};
  blocks[0].size = 0x100;
  blocks[1].size = 0x200;
  blocks[1].offset = 0x100;
  for (CmmqsHeapBlock& b : blocks) CmmqsBlockLinks::Append(&heap.freeList.links, &b);
  out.assign(256, 0xEE);
  ULONGLONG base = 0;
  ULONG at = 0;
  // 40 bytes left after the heap's header and record.
  ASSERT_TRUE(bCmmqsListHeap(&base, &at, out.data(), 16 + 24 + 40, &heap, 1));
  EXPECT_EQ(at, 72u);
  EXPECT_EQ(word(out, 12), 2u);
  EXPECT_EQ(word(out, 40), 5u);
  EXPECT_EQ(word(out, 52), 1u);
  EXPECT_EQ(word(out, 56), 5u);
  EXPECT_EQ(word(out, 68), 2u);
  EXPECT_EQ(word(out, 72), 0xEEEEEEEEu);

  // With room the records follow; the usage word keeps only its reported bits.
  blocks[1].usage = 0xFFFFFFFFu;
  at = 0;
  ASSERT_TRUE(bCmmqsListHeap(&base, &at, out.data(), kLimit, &heap, 1));
  EXPECT_EQ(at, 40u + 2 * 40);
  EXPECT_EQ(qword(out, 96), 0x200u);
  EXPECT_EQ(qword(out, 104), 0x100u);
  // The bits dropped from the usage word are bit 10 and bits 16 to 23.
  EXPECT_EQ(word(out, 112), 0xFF00FBFFu);
  EXPECT_EQ(word(out, 116), 0xFFFFFFFFu);

  // A heap whose record does not fit ends the listing.
  at = 0;
  EXPECT_FALSE(bCmmqsListHeap(&base, &at, out.data(), 16 + 24, &heap, 1));
}

TEST_F(Statistics, UsedAndPendingBlocksCarryTheirKindAndTimestamp) {
  CmmqsMemHandle h{};
  pCmmqsPoolAllocByMask(manager, 1u << CMMQS_POOL_FRAME_BUFFER, 0x1000, {32, 0}, nullptr, &h, false);
  ASSERT_NE(h.block, nullptr);
  CmmqsMemHandle g{};
  pCmmqsPoolAllocByMask(manager, 1u << CMMQS_POOL_FRAME_BUFFER, 0x1000, {32, 0}, nullptr, &g, false);
  ASSERT_NE(g.block, nullptr);
  // The timestamp needs more than 32 bits, so a listing that cut it to one word would fail the
  // comparison below.
  vCmmqsHeapFreeDeferred(g.heap, g.block, 0, 0x123456789ll);
  out.assign(kLimit, 0);
  ULONG n = ulCmmqsWriteHeapListing(manager, out.data(), CMMQS_POOL_FRAME_BUFFER, kLimit);
  bool sawUsed = false, sawPending = false;
  // A fixed step works because a heap and a block each take 16 + 24 = 40 bytes when there is room
  // for their records.
  for (ULONG at = 16 + 40; at < n; at += 40) {
    if (word(out, at) == 4) continue;  // a heap's header and record: 40 bytes as well
    if (word(out, at) == 5 && word(out, at + 8) == 1 && qword(out, at + 16) == h.block->size) sawUsed = true;
    if (word(out, at) == 6) {
      sawPending = true;
      EXPECT_EQ(qword(out, at + 8), 0x123456789ull);
    }
  }
  EXPECT_TRUE(sawUsed);
  EXPECT_TRUE(sawPending);
  EXPECT_EQ(word(out, 4), n);
  taken.push_back(h);
  // Retires the freed block, so it is not still pending when the fixture takes the device down.
  bCmmqsHeapRetire(g.heap, CMMQS_TIMESTAMP_ALL, CMMQS_TIMESTAMP_ALL);
}

TEST_F(Statistics, VersionRecordAndChunkList) {
  out.assign(64, 0);
  EXPECT_EQ(ulCmmqsWriteVersionRecord(kLimit, out.data(), 0x12345), 16u);
  EXPECT_EQ(word(out, 0), 7u);
  EXPECT_EQ(word(out, 4), 16u);
  USHORT halves[4];
  std::memcpy(halves, out.data() + 8, 8);
  EXPECT_EQ(halves[0], 4);
  EXPECT_EQ(halves[1], 5);
  EXPECT_EQ(halves[2], 469);
  // The last number is a 16-bit half, so 0x12345 loses its top digit.
  EXPECT_EQ(halves[3], 0x2345);

  ULONG chunks = 0;
  for (const CmmqsRecordChunk* c = manager->chunks; c; c = c->next) ++chunks;
  ASSERT_GT(chunks, 0u);
  out.assign(kLimit, 0);
  ULONG n = ulCmmqsWriteChunkListing(manager, out.data(), kLimit);
  // Two 16-byte headers, then 16 bytes for each chunk in the manager's list.
  EXPECT_EQ(n, 32 + 16 * chunks);
  EXPECT_EQ(word(out, 4), n);
  EXPECT_EQ(word(out, 16), 8u);
  EXPECT_EQ(word(out, 20), 16 * chunks);
  const CmmqsRecordChunk* c = manager->chunks;
  EXPECT_EQ(word(out, 32), 9u);
  EXPECT_EQ(word(out, 40), c->bytes);
  EXPECT_EQ(word(out, 44), c->kind);
}

}  // namespace

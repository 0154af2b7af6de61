// The entry-point table and the escape interface, the context, heap, memory and allocation entries,
// and the surface and block operations behind them, over the stand-in's memory-manager model.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../core/entries.h"
#include "eng/eng_test.h"
#include "orrin_fixture.h"

namespace {

// Brings up an adapter over fake services and calls its entries in two ways: directly, with
// records that begin with their size, or through the escape, which puts a status word ahead of the
// entry's reply. A test brings the adapter up, makes a context, and puts that context's handle
// into later requests for allocations, memory or table objects. Results are checked in the reply,
// in the adapter's own structures and in the operations the fake memory manager recorded. The
// fixture sets the pool sizes first, and tests that need other pools or registry flags set them
// before bring-up.
std::vector<BYTE> Dword(ULONG v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }

// A request or reply of n bytes with its size first.
struct Record {
  std::vector<ULONG> w;
  // A zero sizeWord means "use bytes", so Record(252, 0) starts with 252, not 0. Words after the
  // first start at zero. The byte count is divided by 4, so it should be a multiple of 4, and at
  // least 4 because w[0] is written unconditionally.
  explicit Record(ULONG bytes, ULONG sizeWord = 0) : w(bytes / 4, 0) { w[0] = sizeWord ? sizeWord : bytes; }
  ULONG& operator[](size_t i) { return w[i]; }
  void* data() { return w.data(); }
};

struct EntryTest : CoreTest {
  OrrinEntry entries[22] = {};
  void SetUp() override {
    CoreTest::SetUp();
    // Later tests depend on these sizes: 96 MB here and 64 MB in pool 2 are enough for the
    // large-pool mark, and the pool query at the end expects to read 96 MB back.
    fake.services.memoryManager.pools[1] = sim::OrrinMmPool{96ull << 20, 0, 96ull << 20};
    fake.services.memoryManager.pools[2] = sim::OrrinMmPool{64ull << 20, 0, 64ull << 20};
  }
  void Table() {
    Record request(64);
    request[1] = 0x10000;  // version 1 in the 16 bits at byte 6
    Record table(248);
    ASSERT_EQ(kOrrinOk, OrrinInitEntryPoints(kPrimary, 0, request.data(), table.data()));
    for (ULONG n = 1; n <= 21; ++n) entries[n] = reinterpret_cast<OrrinEntry>(table[2 * n]);
  }
  // Entry 1 with kind and flags; the reply's words.
  Record CreateContext(ULONG kind, ULONG flags, ULONG* status, ULONG device = kPrimary) {
    // Nothing is asserted here, and the status goes out by pointer, so a caller can also test a
    // kind that is refused. Reply word 1 is the new handle and word 2 holds the reply flags.
    Record request(64), reply(64);
    request[1] = kind;
    request[2] = flags | 0x4;  // a family-8 adapter with 64-bit addressing takes only 64-bit contexts
    *status = ulOrrinCreateContext(device, 0, request.data(), reply.data());
    return reply;
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
  // test therefore goes on with whatever handle is in the reply.
  ULONG NewContext(ULONG kind = 0, ULONG device = kPrimary) {
    ULONG status = 0;
    Record reply = CreateContext(kind, 0, &status, device);
    EXPECT_EQ(kOrrinOk, status);
    return reply[1];
  }
  ULONG NewAllocation(ULONG context, ULONG pools = 0x1, ULONG size = 0x1000) {
    Record request(128), reply(64);
    request[1] = context;
    request[2] = pools;
    // The size goes into both words 3 and 24. CreateContext asks for 64-bit contexts, and
    // SetInfoOnALockedAllocationChangesNothing takes word 24 as the size for those. The call goes
    // to the primary, so the context must have been made there.
    request[3] = size;
    request[24] = size;
    EXPECT_EQ(kOrrinOk, ulOrrinCreateAllocation(kPrimary, 0, request.data(), reply.data()));
    return reply[1];
  }
  // The lengths passed come from the vectors, not from word 0, so a test can let the size word and
  // the real buffer size disagree.
  ULONG Escape(ULONG code, Record& in, Record& out) {
    return ulOrrinEscape(kPrimary, code, in.w.size() * 4, in.data(), out.w.size() * 4, out.data());
  }
};

// ---- the table and the escape framing ----

TEST_F(EntryTest, InterfaceQueryFillsTheTableOnlyWithItsExactSizes) {
  BringUp(false);
  // The first word is the code, and the 64-byte request with its own size follows it. Fields
  // therefore sit one word later than in a direct call: the size is word 1 and the version word 2.
  Record in(68, 0x900001), out(248, 0xAAAAAAAA);
  in[1] = 64;
  in[2] = 0x10000;
  // The constructor sets just word 0. Filling the rest with a pattern makes the zero checks below
  // prove that the query wrote those words.
  std::fill(out.w.begin(), out.w.end(), 0xAAAAAAAA);
  ASSERT_EQ(0x900001u, Escape(0x900001, in, out));
  EXPECT_EQ(248u, out[0]);
  // 0x1FFFFF has its low 21 bits set, as many as there are entries.
  EXPECT_EQ(0x1FFFFFu, out[1]);
  // Entry n takes the pair of words 2n and 2n+1: the address, then a zero. Entry 12 is thus at
  // word 24, entry 21 ends at word 43, and words 44 to 61 fill the 248 bytes with zeros.
  for (ULONG n = 1; n <= 21; ++n) {
    EXPECT_NE(0u, out[2 * n]) << "entry " << n;
    EXPECT_EQ(0u, out[2 * n + 1]) << "entry " << n;
  }
  EXPECT_EQ(reinterpret_cast<ULONG>(&ulOrrinServiceControl), out[24]);
  for (ULONG i = 44; i < 62; ++i) EXPECT_EQ(0u, out[i]) << "word " << i;

  // One word too long is refused just like a short record. The answers tell the causes apart:
  // 0x900004 for the output size, 0x900003 for the input size and 0x900002 for the version.
  Record wide(252, 0);
  EXPECT_EQ(0x900004u, Escape(0x900001, in, wide));
  Record shortIn(64, 0x900001);
  EXPECT_EQ(0x900003u, Escape(0x900001, shortIn, out));
  in[2] = 0x20000;  // version 2
  EXPECT_EQ(0x900002u, Escape(0x900001, in, out));
}

TEST_F(EntryTest, OwnCodesAndSizeChecks) {
  BringUp(false);
  Record version(4, 0);
  Record none(4, 0);
  // Codes and answers share one number range: 0x900001 is the interface query when sent and
  // success when returned, and 0x900002 is likewise both this version query and a refusal.
  EXPECT_EQ(0x900001u, Escape(0x900002, none, version));
  // The escape's version and the header version below are separate values, 0x00010000 and
  // 0x00010001; one cannot stand in for the other.
  EXPECT_EQ(0x00010000u, version[0]);
  EXPECT_EQ(0x00010001u, ulOrrinGetHeaderVersion());
  Record eight(8, 0);
  EXPECT_EQ(0x900004u, Escape(0x900002, none, eight));
  EXPECT_EQ(0x900002u, Escape(0x900115, none, eight));

  Record in63(64), out(68, 0x5555);
  // The whole output is patterned so that the loop below can show that none of the four refusals
  // touched it. Sizes are off by one byte: 63 for a 64-byte request, 67 for a status word plus a
  // 64-byte reply.
  for (ULONG& w : out.w) w = 0x5555;
  EXPECT_EQ(0x900003u, ulOrrinEscape(kPrimary, 0x900100, 63, in63.data(), 68, out.data()));
  EXPECT_EQ(0x900005u, ulOrrinEscape(kPrimary, 0x900100, 64, nullptr, 68, out.data()));
  EXPECT_EQ(0x900004u, ulOrrinEscape(kPrimary, 0x900100, 64, in63.data(), 67, out.data()));
  EXPECT_EQ(0x900006u, ulOrrinEscape(kPrimary, 0x900100, 64, in63.data(), 68, nullptr));
  for (ULONG w : out.w) EXPECT_EQ(0x5555u, w);
  // A submission output too small for its reply's size word.
  EXPECT_EQ(0x900004u, ulOrrinEscape(kPrimary, 0x900130, 64, in63.data(), 6, out.data()));
  // Opening keeps the caller's size word, which must fit the output.
  out[1] = 65;
  // The output holds 4 status bytes and 64 reply bytes. A reply size of 65 would need 69, one more
  // than the 68 passed.
  EXPECT_EQ(0x900004u, ulOrrinEscape(kPrimary, 0x900123, 64, in63.data(), 68, out.data()));
}

TEST_F(EntryTest, IdleQueryAnswersOneWhileOnlyTheDefaultContextExists) {
  BringUp(false);
  Record none(4, 0), out(4, 0);
  EXPECT_EQ(0x900001u, Escape(0x900400, none, out));
  EXPECT_EQ(1u, out[0]);
  // The extra context changes the escape's answer as well as the word in the output. The context
  // and allocation codes differ: they answer 0x900001 even when the entry fails, and put the
  // failure in the status word.
  NewContext(2);
  EXPECT_EQ(0x900002u, Escape(0x900400, none, out));
  EXPECT_EQ(23u, out[0]);
}

TEST_F(EntryTest, EscapeRunsTheEntryWithTheReplyBehindTheStatus) {
  BringUp(false);
  // 4 bytes of status, 64 of reply and 8 to spare. The reply starts at word 1, so its handle,
  // reply word 1, is out[2]. The spare bytes are accepted and do not enlarge the reply's size
  // word, which stays 64.
  Record in(64), out(68 + 8, 0);
  in[2] = 0x4;
  ASSERT_EQ(0x900001u, Escape(0x900100, in, out));
  EXPECT_EQ(1u, out[0]);
  EXPECT_EQ(64u, out[1]);
  EXPECT_NE(0u, out[2]);
}

// ---- contexts and the heap query ----

TEST_F(EntryTest, MemorySizeRuleMarksLargePools) {
  BringUp(false);
  ULONG status = 0;
  Record reply = CreateContext(0, 0x2, &status);
  ASSERT_EQ(kOrrinOk, status);
  EXPECT_EQ(1u, reply[2] & 1);
  const OrrinContext* c = pOrrinFindContext(fake.root->pairs[0], reply[1]);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1u, c->contextFlags & 1);
  // The large-pool case clears these bits. With small pools the word stays 0x0D06803F, in which
  // all three bits of 0xE are set.
  EXPECT_EQ(0u, fake.root->workQueue->stateWord & 0xE);
  EXPECT_EQ(0u, c->contextFlags & kContextNotKind0);
  EXPECT_EQ(kContextNotKind0, pOrrinFindContext(fake.root->pairs[0], NewContext(1))->contextFlags & kContextNotKind0);
}

TEST_F(EntryTest, SmallPoolsGetNoMarkAndKeepTheWorkQueueBits) {
  // The request below is the same as in the large-pool test, so the smaller pools, 64 MB and 32
  // MB, are what removes the mark.
  fake.services.memoryManager.pools[1] = sim::OrrinMmPool{64ull << 20, 0, 64ull << 20};
  fake.services.memoryManager.pools[2] = sim::OrrinMmPool{32ull << 20, 0, 32ull << 20};
  BringUp(false);
  ULONG status = 0;
  Record reply = CreateContext(0, 0x2, &status);
  ASSERT_EQ(kOrrinOk, status);
  EXPECT_EQ(0u, reply[2] & 1);
  EXPECT_EQ(0x0D06803Fu, fake.root->workQueue->stateWord);  // "CiuFlags1" as read
  // The comma makes the call run before status is read. As separate macro arguments the two would
  // have no fixed order. Kind 3 is refused with 7, while kinds 0, 1 and 2 are accepted elsewhere
  // in these tests.
  EXPECT_EQ(7u, (CreateContext(3, 0, &status), status));
}

TEST_F(EntryTest, HeapQueryPicksTheHeapByKindAndDevice) {
  BringUp();
  // The primary's heap A is described once the primary has asked for its heaps.
  Record own(64), ownReply(128);
  own[1] = NewContext();
  ASSERT_EQ(kOrrinOk, ulOrrinQueryHeap(kPrimary, 0, own.data(), ownReply.data()));
  const ULONG context = NewContext(0, kSecondary);
  Record request(64), reply(152);
  request[1] = context;
  request[2] = 3;
  ASSERT_EQ(kOrrinOk, ulOrrinQueryHeap(kSecondary, 0, request.data(), reply.data()));
  OrrinCallScope s = Scope(kSecondary);
  EXPECT_EQ(pOrrinFindHeap(&s, 0x1000)->handle, reply[1]);
  EXPECT_EQ(152u, reply[0]);
  // Context 0 is refused on the secondary, though the primary's allocation query accepts it as the
  // default context.
  request[1] = 0;
  EXPECT_EQ(7u, ulOrrinQueryHeap(kSecondary, 0, request.data(), reply.data()));
}

TEST_F(EntryTest, FailedRotationAskFailsTheSurfaceQuery) {
  BringUp(false);
  OrrinCallScope s = Scope();
  ASSERT_TRUE(bOrrinEnsureHeaps(&s));
  OrrinAllocation* heap = pOrrinFindHeap(&s, 0x1000);
  const ULONGLONG size = heap->size;
  // The state is set by hand and the size saved above, so a query that changed the heap before
  // finding the bad rotation would show in the last two checks.
  heap->state = 8;
  fake.rotationCode = 9;  // not a rotation
  EXPECT_EQ(kOrrinFailure, ulOrrinQuerySurface(&s, heap));
  EXPECT_EQ(8u, heap->state);
  EXPECT_EQ(size, heap->size);
}

// ---- allocations ----

TEST_F(EntryTest, AllocationEntriesCheckTheirInputFirst) {
  BringUp(false);
  const ULONG context = NewContext();
  const ULONG before = fake.root->allocationCount;
  Record create(128), reply(64);
  create[1] = context;
  create[2] = 0x40;  // no pool of the mask
  create[3] = 0x1000;
  EXPECT_EQ(13u, ulOrrinCreateAllocation(kPrimary, 0, create.data(), reply.data()));
  EXPECT_EQ(before, fake.root->allocationCount);

  Record open(64);
  // The object address in word 2 and both size words stay zero, and the entry answers 27.
  open[1] = context;
  EXPECT_EQ(27u, ulOrrinOpenAllocation(kPrimary, 0, open.data(), reply.data()));

  Record unlock(72);
  unlock[1] = context;
  unlock[2] = 0x7FFF;  // no such allocation, and no lookup is made
  // The same unknown handle gives 15 here and 23 from the residency entry below, so the status for
  // a missing allocation depends on the entry.
  EXPECT_EQ(15u, ulOrrinUnlockAllocation(kPrimary, 0, unlock.data(), nullptr));

  Record resident(64);
  resident[1] = context;
  resident[2] = 0x7FFF;
  EXPECT_EQ(23u, ulOrrinMakeResident(kPrimary, 0, resident.data(), reply.data()));
}

// Through the escape the object to open must lie in the caller's own memory: a range the engine's
// probe refuses is not opened.
TEST_F(EntryTest, OpeningThroughTheEscapeTakesOnlyTheCallersMemory) {
  BringUp(false);
  const ULONG context = NewContext();
  void* user = EngAllocUserMem(4096, 0);
  ASSERT_NE(user, nullptr);
  struct Row {
    const char* name;
    const void* object;
    bool probeFails;
    ULONG status;
  } const rows[] = {
      {"user memory the probe refuses", user, true, kOrrinNullRequest},
      {"user memory", user, false, kOrrinOk},
  };
  for (const Row& r : rows) {
    // Taken again for each row, because a successful open adds one allocation that the next row
    // must not count.
    const ULONG before = fake.root->allocationCount;
    Record open(64), out(68);
    open[1] = context;
    open[2] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(r.object));
    open[4] = 64;  // bytes, for a 32-bit context
    open[6] = 64;  // and for a 64-bit one
    // The reply's size word is the caller's to fill in: 64 bytes plus the 4-byte status exactly
    // fill the 68-byte output.
    out[1] = 64;
    if (r.probeFails) EngTestFailUserProbe(r.object, 64);
    EXPECT_EQ(0x900001u, Escape(0x900123, open, out)) << r.name;
    // Both rows use the same address, so a probe failure left armed would also refuse the row that
    // must succeed.
    EngTestFailUserProbe(nullptr, 0);
    EXPECT_EQ(r.status, out[0]) << r.name;
    EXPECT_EQ(before + (r.status == kOrrinOk ? 1 : 0), fake.root->allocationCount) << r.name;
  }
  EngFreeUserMem(user);
}

TEST_F(EntryTest, QueryReportsTheClassOfEachState) {
  BringUp(false);
  const ULONG context = NewContext();
  const ULONG handle = NewAllocation(context);
  OrrinAllocation* a = pOrrinAllocationByHandle(fake.root, handle);
  // Pairs of state and reported class. Several states share a class: 1 and 5 give 2, states 2, 4
  // and 6 give 6, and 0, 8 and 13 give 1. No class is 0, so a reply left unwritten fails the
  // check.
  const ULONG classes[][2] = {{1, 2}, {5, 2}, {3, 3}, {7, 3}, {2, 6}, {4, 6}, {6, 6}, {8, 1},
                              {9, 4}, {10, 5}, {11, 7}, {12, 8}, {13, 1}, {0, 1}};
  a->current.lockWords[0] = 100;  // a last use not yet passed keeps state 11 through the busy refresh
  for (const auto& c : classes) {
    a->state = c[0];
    Record request(64), reply(64);
    request[1] = context;
    request[2] = handle;
    ASSERT_EQ(kOrrinOk, ulOrrinQueryAllocation(kPrimary, 0, request.data(), reply.data()));
    EXPECT_EQ(c[1], reply[2]) << "state " << c[0];
  }
}

TEST_F(EntryTest, SetInfoOnALockedAllocationChangesNothing) {
  BringUp(false);
  const ULONG context = NewContext();
  const ULONG handle = NewAllocation(context);
  OrrinAllocation* a = pOrrinAllocationByHandle(fake.root, handle);
  a->stateFlags |= 0x100;
  Record request(128), reply(64);
  request[1] = context;
  request[2] = handle;
  request[3] = 0x1;
  request[24] = 0x2000;  // the 64-bit context's size
  EXPECT_EQ(11u, ulOrrinSetAllocationInfo(kPrimary, 0, request.data(), reply.data()));
  EXPECT_EQ(0x1000u, a->size);
  // The request is repeated unchanged, so the cleared 0x100 bit is the sole difference between the
  // refusal with 11 and the success.
  a->stateFlags &= ~0x100u;
  EXPECT_EQ(kOrrinOk, ulOrrinSetAllocationInfo(kPrimary, 0, request.data(), reply.data()));
  EXPECT_EQ(0x2000u, a->size);
  EXPECT_EQ(handle, reply[1]);
}

// A command buffer asked with a patch-list size gets the list as a user block of its own.
TEST_F(EntryTest, SystemAllocationGetsItsPatchListBlock) {
  BringUp(false);
  const ULONG context = NewContext();
  Record request(64), reply(64);
  request[1] = context;
  request[4] = 0x1000;  // command bytes
  request[5] = 0x200;   // patch-list bytes
  ASSERT_EQ(kOrrinOk, ulOrrinCreateSystemAllocation(kPrimary, 0, request.data(), reply.data()));
  OrrinAllocation* a = pOrrinAllocationByHandle(fake.root, reply[1]);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(0u, reply[6]);
  EXPECT_EQ(reinterpret_cast<ULONG>(a->gpu0.mappedAddress), reply[6]);
  // The block may be larger than the 0x200 bytes asked for, so the check is a lower bound.
  EXPECT_LE(0x200u, a->gpu0.size);
  std::memset(reinterpret_cast<void*>(reply[6]), 0, 0x200);  // the client writes its entries there
  EXPECT_EQ(0x2u, a->stateFlags & 0x2);
  EXPECT_EQ(0x8u, a->current.flags & 0x8);
  Record none(64), plain(64);
  none[1] = context;
  none[4] = 0x1000;
  ASSERT_EQ(kOrrinOk, ulOrrinCreateSystemAllocation(kPrimary, 0, none.data(), plain.data()));
  EXPECT_EQ(0u, plain[6]) << "no size asked, no list";
  // Destroys both kinds, so the release is exercised with a patch-list block and without one.
  for (ULONG handle : {reply[1], plain[1]}) {
    Record destroy(64);
    destroy[1] = context;
    destroy[2] = handle;
    EXPECT_EQ(kOrrinOk, ulOrrinDestroyAllocation(kPrimary, 0, destroy.data(), nullptr));
  }
}

// ---- the escape path's owner checks ----

TEST_F(EntryTest, EscapeReachesOnlyTheCallersOwnObjects) {
  BringUp(false);
  // A context belongs to the process current at its creation, so the id is switched before each
  // pair is made and then back to 0x100, the caller in the cases below.
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
  const ULONG mine = NewContext();
  const ULONG mineAllocation = NewAllocation(mine);
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x200));
  const ULONG theirs = NewContext();
  const ULONG theirAllocation = NewAllocation(theirs);
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));

  struct Case {
    ULONG context, allocation, status;
  };
  // The context is judged first: another process's context, or 0, gives 7 even when the allocation
  // is the caller's own. An own context with a foreign allocation gets as far as 10.
  const Case cases[] = {
      {mine, mineAllocation, 1}, {theirs, theirAllocation, 7}, {0, mineAllocation, 7}, {mine, theirAllocation, 10}};
  for (const Case& c : cases) {
    Record in(64), out(72, 0);
    in[1] = c.context;
    in[2] = c.allocation;
    ASSERT_EQ(0x900001u, Escape(0x900113, in, out));
    EXPECT_EQ(c.status, out[0]) << "context " << c.context << " allocation " << c.allocation;
    // The table keeps the documented behaviour: any context, and context 0 as the default one.
    Record reply(64);
    if (c.context != mine) {
      EXPECT_EQ(kOrrinOk, ulOrrinQueryAllocation(kPrimary, 0, in.data(), reply.data()));
    }
  }
  // Adapter-owned creation is the table's alone.
  Record create(128), out(72, 0);
  create[1] = mine;
  // The pool mask 0x1 that NewAllocation uses, with the top bit added to ask for adapter
  // ownership. The escape still answers 0x900001; the refusal is the 8 in the status word.
  create[2] = 0x80000001u;
  create[3] = 0x1000;
  ASSERT_EQ(0x900001u, Escape(0x900111, create, out));
  EXPECT_EQ(8u, out[0]);
  EngTestSetCurrentProcessId(nullptr);
}

TEST_F(EntryTest, EscapeHeapQueryCarriesNoKernelAddress) {
  BringUp(false);
  const ULONG context = NewContext();
  Record in(64), out(132 + 8, 0);
  in[1] = context;
  ASSERT_EQ(0x900001u, Escape(0x900150, in, out));
  ASSERT_EQ(1u, out[0]);
  // Byte 48 of the reply is its word 12, one further on here because of the status word. The
  // direct call below finds a nonzero value in that same reply word.
  EXPECT_EQ(0u, out[1 + 12]);  // +48
  Record reply(128);
  ASSERT_EQ(kOrrinOk, ulOrrinQueryHeap(kPrimary, 0, in.data(), reply.data()));
  EXPECT_NE(0u, reply[12]);
}

TEST_F(EntryTest, ResourceIdsNeedRoomForOneIdentifierAtCountZero) {
  BringUp(false);
  OrrinCallScope s = Scope();
  Record request(32);
  ULONG ids[1] = {};
  // Here 0 means success and 1 failure. A count of zero still stands for one identifier, so no
  // output room is refused and 4 bytes are enough, which the single new 0x10 operation confirms.
  EXPECT_EQ(1u, ulOrrinAllocResourceIds(&s, 32, request.data(), 0, ids));
  const size_t before = fake.services.memoryManager.Count(0x10);
  EXPECT_EQ(0u, ulOrrinAllocResourceIds(&s, 32, request.data(), 4, ids));
  EXPECT_EQ(before + 1, fake.services.memoryManager.Count(0x10));
  // Type 3 with count 5 and a 16-byte output does nothing.
  request[3] = 5;
  // Four words are 16 bytes, while five identifiers need 20. The unchanged operation count shows
  // that the request is refused before anything is allocated.
  ULONG out[4] = {};
  EXPECT_EQ(1u, ulOrrinServiceControl(3, kPrimary, 0, 32, request.data(), 16, out));
  EXPECT_EQ(before + 1, fake.services.memoryManager.Count(0x10));
}

// ---- surface and block operations ----

struct RevisionCase {
  const char* name;
  ULONG orrinFlags;
  std::vector<ULONG> request;  // after the client word's position, which is checked on its own
};

TEST_F(EntryTest, BufferRequestsOfBothRevisions) {
  // Bit 0x4 of the flags selects the revision. The same call goes out as operation 0x1A with the
  // size 0x10000 in word 4 and 4096 in word 6, or as 0x12 with them in words 3 and 4.
  const RevisionCase cases[] = {
      {"second", 0x34, {40, 0x10000607, 0, 0, 0x10000, 0, 4096, 0, 0, 0}},
      {"first", 0x30, {40, 0x10000607, 0, 0x10000, 4096, 0, 0, 0, 0, 0}},
  };
  for (const RevisionCase& c : cases) {
    // Must be set before BringUp so that the adapter comes up with this row's revision.
    fake.board.registryRaw["OrrinFlags"] = Dword(c.orrinFlags);
    BringUp(false);
    OrrinCallScope s = Scope();
    OrrinPlacement block{};
    ASSERT_EQ(kOrrinOk, ulOrrinAllocBuffer(&s, 3, 0, 0x600, 4096, 0, 0x10000, 0, &block, nullptr)) << c.name;
    const auto* op = fake.services.memoryManager.Last(c.orrinFlags == 0x34 ? 0x1A : 0x12);
    ASSERT_NE(nullptr, op) << c.name;
    ASSERT_EQ(40u, op->request.size());
    std::vector<ULONG> words(10);
    std::memcpy(words.data(), op->request.data(), 40);
    EXPECT_EQ(fake.root->bindings[0]->deviceClient, words[2]) << c.name;
    words[2] = 0;
    EXPECT_EQ(c.request, words) << c.name;
    EXPECT_NE(0u, block.mmObject);
    EXPECT_EQ(0x10000u, block.size);
    EXPECT_EQ(kOrrinOk, ulOrrinFreeSurface(&s, block.mmObject, 0, 0, 0));
    // The adapter is shut down at the end of each pass so that the next BringUp starts afresh with
    // the other flags.
    bDisableOrrinByHDevice(kPrimary, 0, 1, &fake.root);
  }
}

TEST_F(EntryTest, LayoutIsSentOnceAndClearedOnlyWhenSet) {
  BringUp(false);
  OrrinCallScope s = Scope();
  OrrinAllocation a{};
  a.current.mmObject = 0x4444;
  OrrinView view{};
  const auto& mm = fake.services.memoryManager;
  // Clearing a view whose layout was not set succeeds without a request, so the caller need not
  // check first.
  EXPECT_EQ(kOrrinOk, ulOrrinClearSurfaceLayout(&s, &a, &view));
  EXPECT_EQ(0u, mm.Count(0x25));
  EXPECT_EQ(kOrrinOk, ulOrrinSetSurfaceLayout(&s, &a, &view));
  // The repeat also succeeds, but the count of 1 below shows that nothing more was sent.
  EXPECT_EQ(kOrrinOk, ulOrrinSetSurfaceLayout(&s, &a, &view));
  EXPECT_EQ(1u, mm.Count(0x1F));
  EXPECT_EQ(0x4444u, mm.RequestWord(0x1F, 8));
  EXPECT_EQ(kOrrinOk, ulOrrinClearSurfaceLayout(&s, &a, &view));
  EXPECT_EQ(1u, mm.Count(0x25));
}

TEST_F(EntryTest, MemoryBlocksGoOutWithFlagsFourForZero) {
  BringUp(false);
  OrrinCallScope s = Scope();
  ULONG handle = 0;
  ULONGLONG address = 0;
  ASSERT_EQ(kOrrinOk, ulOrrinAllocMemoryBlock(&s, 0, 0x1000, 0, 64, 0, &handle, &address));
  EXPECT_EQ(4u, fake.services.memoryManager.RequestWord(0x20, 4));
  EXPECT_NE(0u, handle);
  EXPECT_NE(0u, address);
}

TEST_F(EntryTest, LinkedPoolSevenBelongsToMemberZero) {
  BringUp(false);
  OrrinCallScope s = Scope();
  fake.root->link->valid = 1;
  OrrinAdapterRoot other{};
  // Another root in slot 0 means this adapter is not member zero, so pool 7 is refused with 10
  // before the memory manager is asked.
  fake.root->link->memberRoots[0] = &other;
  const size_t before = fake.services.memoryManager.operations.size();
  OrrinPlacement block{};
  EXPECT_EQ(10u, ulOrrinAllocBuffer(&s, 7, 0, 0, 0, 0, 0x1000, 0, &block, nullptr));
  EXPECT_EQ(before, fake.services.memoryManager.operations.size());
  // Slot 0 still points at a local that ends with this body, so the link must stop being valid
  // before then.
  fake.root->link->valid = 0;
}

TEST_F(EntryTest, MemoryEntriesRecordAndFreeByOwner) {
  BringUp(false);
  const ULONG a = NewContext(), b = NewContext();
  Record request(64), reply(64);
  request[1] = a;
  request[3] = 0x2000;
  ASSERT_EQ(kOrrinOk, ulOrrinAllocateMemory(kPrimary, 0, request.data(), reply.data()));
  const ULONG address = reply[2];
  ASSERT_NE(0u, address);
  Record free(64);
  free[1] = b;
  free[2] = address;
  // A wrong owner gets the same 23 as an address already freed. The refused call leaves the block
  // in place, since the owner's free succeeds next.
  EXPECT_EQ(23u, ulOrrinFreeMemory(kPrimary, 0, free.data(), nullptr));
  free[1] = a;
  EXPECT_EQ(kOrrinOk, ulOrrinFreeMemory(kPrimary, 0, free.data(), nullptr));
  EXPECT_EQ(23u, ulOrrinFreeMemory(kPrimary, 0, free.data(), nullptr));
}

TEST_F(EntryTest, TableObjectsCreateAndDestroyThroughTheirBuffer) {
  BringUp(false);
  const ULONG context = NewContext();
  Record request(64), reply(64);
  request[1] = context;
  request[3] = 1;
  request[4] = 0x11;
  ASSERT_EQ(kOrrinOk, ulOrrinCreateTableObject(kPrimary, 0, request.data(), reply.data()));
  const ULONG index = reply[1];
  ASSERT_NE(0u, index);
  EXPECT_EQ(0x100000u | 0x40000000u, fake.services.memoryManager.RequestWord(0x1E, 4));
  Record destroy(64);
  // The order differs from the other destroy and free requests here: the object comes first and
  // the context second.
  destroy[1] = index;
  destroy[2] = context;
  EXPECT_EQ(kOrrinOk, ulOrrinDestroyTableObject(kPrimary, 0, destroy.data(), nullptr));
  EXPECT_EQ(1u, fake.services.memoryManager.Count(0x0C));
  // The first destroy removed the object, so its index is no longer found.
  EXPECT_EQ(23u, ulOrrinDestroyTableObject(kPrimary, 0, destroy.data(), nullptr));
}

}  // namespace

namespace {

// The second revision's pool records are 104 bytes: a wide context's 64-bit answer needs all of
// them, and a shorter reply is refused without a byte written past its size.
TEST_F(EntryTest, PoolQueryWritesNoFurtherThanTheReplySize) {
  BringUp(false);
  const ULONG context = NewContext();
  Record in(64);
  in[1] = context;
  in[2] = 1;  // pool type 1: sizes
  // 28 words are 112 bytes, more than either size claimed below, so a write past the reply lands
  // in the pattern where it can be seen. A full record of 104 bytes ends at word 25, which makes
  // word 26 the first that must stay untouched.
  std::vector<ULONG> narrow(28, 0xEEEEEEEE), wide(28, 0xEEEEEEEE);
  narrow[0] = 64;
  wide[0] = 104;
  EXPECT_EQ(kOrrinShortReply, ulOrrinContextOperation(kPrimary, 0, in.data(), narrow.data()));
  for (size_t i = 1; i < narrow.size(); ++i) EXPECT_EQ(0xEEEEEEEEu, narrow[i]) << "word " << i;
  ASSERT_EQ(kOrrinOk, ulOrrinContextOperation(kPrimary, 0, in.data(), wide.data()));
  EXPECT_EQ(96u << 20, wide[16]);  // the 64-bit size
  EXPECT_EQ(0u, wide[17]);
  EXPECT_EQ(0xEEEEEEEEu, wide[26]);
}

}  // namespace

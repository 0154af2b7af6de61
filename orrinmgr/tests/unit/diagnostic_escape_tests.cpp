// Escape 0x900300: its framing, the record copies and the object operations a caller reaches, and
// what a caller of the escape is kept from.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../core/entries.h"
#include "eng/eng_test.h"
#include "orrin/surface.h"
#include "orrin_fixture.h"

namespace {

// Each test gets a running core and one context of the current process. Requests go through Run,
// and data that a request points to goes through User, which keeps the blocks in userBlocks until
// TearDown frees them.
struct DiagnosticTest : CoreTest {
  ULONG context = 0;
  std::vector<void*> userBlocks;
  void TearDown() override {
    for (void* b : userBlocks) EngFreeUserMem(b);
    CoreTest::TearDown();
  }
  // The bytes as the calling process's own memory, the only memory the escape reads or writes.
  ULONG User(const void* bytes, size_t n) {
    // The block is a copy, so a later change to the source does not reach it; a test that edits a
    // record must pass it through User again.
    void* b = EngAllocUserMem(n, MakePoolTag("user"));
    std::memcpy(b, bytes, n);
    userBlocks.push_back(b);
    return reinterpret_cast<ULONG>(b);
  }
  void SetUp() override {
    CoreTest::SetUp();
    // The pool is set before BringUp so that the core starts with 96 MB in it.
    fake.services.memoryManager.pools[1] = sim::OrrinMmPool{96ull << 20, 0, 96ull << 20};
    BringUp(false);
    context = NewContext();
  }
  ULONG NewContext() {
    std::vector<ULONG> request(16, 0), reply(16, 0);
    // Both buffers start with their own size in bytes, 16 words being 64, and the new context's
    // handle comes back in the reply's second word.
    request[0] = reply[0] = 64;
    request[2] = 0x4;
    EXPECT_EQ(kOrrinOk, ulOrrinCreateContext(kPrimary, 0, request.data(), reply.data()));
    return reply[1];
  }
  // Runs the escape with {code, context, words...}; the reply's words after the status and size.
  ULONG Run(ULONG code, ULONG ctx, std::vector<ULONG> words, std::vector<ULONG>* reply = nullptr,
            ULONG replyBytes = 512) {
    std::vector<ULONG> in{code, ctx};
    in.insert(in.end(), words.begin(), words.end());
    // One word is added for the status. The filler 0xAAAAAAAA lets a test see which reply words
    // were left untouched.
    std::vector<ULONG> out(replyBytes / 4 + 1, 0xAAAAAAAA);
    // Two results are kept apart: the return value tells whether the escape took the call, and
    // out[0] holds the sub-operation's status. Run expects the first itself and returns the second
    // for the test to check.
    EXPECT_EQ(0x900001u, ulOrrinEscape(kPrimary, 0x900300, in.size() * 4, in.data(), out.size() * 4, out.data()));
    if (reply) reply->assign(out.begin() + 1, out.end());
    return out[0];
  }
  std::vector<ULONG> Creation(ULONG ctx, ULONG flags = 0x1) {
    std::vector<ULONG> request(32, 0);
    request[0] = 128;
    request[1] = ctx;
    request[2] = flags;
    request[3] = 0x1000;
    request[24] = 0x1000;  // 64-bit contexts read the size here
    return request;
  }
  // A 4096-byte allocation of pool kind 1 made through sub-operation 0x300.
  ULONG NewAllocation(ULONG ctx) {
    // The second request word is the initial state, and 8 is the one the escape accepts here.
    std::vector<ULONG> request = Creation(ctx), reply;
    EXPECT_EQ(kOrrinOk, Run(0x300, ctx, {User(request.data(), 128), 8}, &reply));
    return reply[0];
  }
};

TEST_F(DiagnosticTest, FramingAndTheChecksBeforeASubOperationRuns) {
  std::vector<ULONG> out(4, 0);
  ULONG four[1] = {0x600};
  // Four bytes hold the code but no context. The call is still taken and the error goes into the
  // reply, whereas a null request, a 3-byte reply or a null reply buffer is refused through the
  // return value.
  ASSERT_EQ(0x900001u, ulOrrinEscape(kPrimary, 0x900300, 4, four, 16, out.data()));
  EXPECT_EQ(kOrrinShortRequest, out[0]);
  EXPECT_EQ(12u, out[1]);  // the reply's size word
  EXPECT_EQ(0x900005u, ulOrrinEscape(kPrimary, 0x900300, 8, nullptr, 16, out.data()));
  EXPECT_EQ(0x900004u, ulOrrinEscape(kPrimary, 0x900300, 8, four, 3, out.data()));
  EXPECT_EQ(0x900006u, ulOrrinEscape(kPrimary, 0x900300, 8, four, 8, nullptr));

  std::vector<ULONG> reply;
  EXPECT_EQ(kOrrinOk, Run(0x600, 0, {}, &reply));
  EXPECT_EQ(0u, reply[0]);
  EXPECT_EQ(kOrrinShortReply, Run(0x305, context, {1}, nullptr, 292));  // the record needs 296
  EXPECT_EQ(kOrrinShortRequest, Run(0x100, context, {0, 0, 0, 0, 0}));  // 28 of 32 bytes
  EXPECT_EQ(kOrrinNullRequest, Run(0x999, context, {}));
  EXPECT_EQ(kOrrinBadContext, Run(0x305, 0, {1}));  // allocations need the caller's context

  // A context of another process is not the caller's.
  const HANDLE self = EngGetCurrentProcessId();
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x4242));
  EXPECT_EQ(kOrrinBadContext, Run(0x601, context, {0}));
  // The process id is put back before the same query runs again; its success shows that the
  // refusal came from the process and not from the context or the request.
  EngTestSetCurrentProcessId(self);
  EXPECT_EQ(kOrrinOk, Run(0x601, context, {0}));
}

TEST_F(DiagnosticTest, FillRepeatsThePatternAndCompareMatchesBytes) {
  // Allocated directly because the test reads the block back through this pointer; it is not in
  // userBlocks and is freed at the end.
  auto* dest = static_cast<BYTE*>(EngAllocUserMem(16, MakePoolTag("dest")));
  const BYTE pattern[3] = {1, 2, 3};
  ASSERT_EQ(kOrrinOk, Run(0x701, 0, {reinterpret_cast<ULONG>(dest), 10, User(pattern, 3), 3}));
  const BYTE three[16] = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 0, 0, 0, 0, 0, 0};
  // Ten bytes of a 3-byte pattern end in a partial repeat, a lone 1. Comparing all 16 bytes also
  // shows that the fill stopped there.
  EXPECT_EQ(0, std::memcmp(dest, three, 16));
  const BYTE one = 0x5A;
  ASSERT_EQ(kOrrinOk, Run(0x701, 0, {reinterpret_cast<ULONG>(dest), 7, User(&one, 1), 1}));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(0x5A, dest[i]) << i;
  EXPECT_EQ(2, dest[7]);  // left from the first fill

  // Memory that is not the caller's writable memory is never written.
  BYTE kernel[16] = {};
  // A stack array does not come from EngAllocUserMem, so it stands for memory outside the caller's
  // own.
  EXPECT_EQ(kOrrinNullRequest, Run(0x701, 0, {reinterpret_cast<ULONG>(kernel), 10, User(&one, 1), 1}));
  EXPECT_EQ(0, kernel[0]);
  // One byte more than the 16-byte block is enough for the whole fill to be refused.
  EXPECT_EQ(kOrrinNullRequest, Run(0x701, 0, {reinterpret_cast<ULONG>(dest), 17, User(&one, 1), 1}));
  EXPECT_EQ(kOrrinNullRequest, Run(0x701, 0, {0, 4, User(&one, 1), 1}));

  std::vector<ULONG> reply;
  ASSERT_EQ(kOrrinOk, Run(0x702, 0, {reinterpret_cast<ULONG>(dest), reinterpret_cast<ULONG>(dest), 7}, &reply));
  EXPECT_EQ(1u, reply[0]);
  // A mismatch is a normal answer: the status stays kOrrinOk and the reply word is 0, while equal
  // bytes give 1.
  ASSERT_EQ(kOrrinOk, Run(0x702, 0, {reinterpret_cast<ULONG>(dest), User(three, 16), 7}, &reply));
  EXPECT_EQ(0u, reply[0]);
  EXPECT_EQ(kOrrinNullRequest, Run(0x702, 0, {0, 0, 4}));
  const ULONG refused = User(three, 16);
  // This block is the caller's own, so the refusal comes from the forced probe failure alone. The
  // failure is lifted before the next check, which must be refused for its address.
  EngTestFailUserProbe(reinterpret_cast<void*>(refused), 16);
  EXPECT_EQ(kOrrinNullRequest, Run(0x702, 0, {reinterpret_cast<ULONG>(dest), refused, 7}));
  EngTestFailUserProbe(nullptr, 0);
  // Memory outside the caller's own is never read.
  EXPECT_EQ(kOrrinNullRequest, Run(0x702, 0, {reinterpret_cast<ULONG>(dest), reinterpret_cast<ULONG>(three), 7}));
  EngTestFailUserProbe(nullptr, 0);
  EngFreeUserMem(dest);
}

TEST_F(DiagnosticTest, AllocationsAndViewsOfTheCallersContext) {
  // The request names the caller's context, no adapter-owned allocation and initial state 8.
  const size_t count = fake.root->allocationCount;
  // Each of the first two requests breaks one rule: foreign names another context and owned sets
  // the top flag bit. The third is valid and is refused for its initial state 2.
  std::vector<ULONG> foreign = Creation(NewContext()), owned = Creation(context, 0x80000001u), plain = Creation(context);
  EXPECT_EQ(kOrrinBadContext, Run(0x300, context, {User(foreign.data(), 128), 8}));
  EXPECT_EQ(kOrrinContextRefused, Run(0x300, context, {User(owned.data(), 128), 8}));
  EXPECT_EQ(kOrrinNullRequest, Run(0x300, context, {User(plain.data(), 128), 2}));
  // The count was taken before the refused calls, so it shows that none of them left an allocation
  // behind.
  EXPECT_EQ(count, fake.root->allocationCount);
  const ULONG handle = NewAllocation(context);
  OrrinAllocation* a = pOrrinAllocationByHandle(fake.root, handle);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(context, a->owner);
  EXPECT_EQ(8u, a->state);

  std::vector<ULONG> reply;
  ASSERT_EQ(kOrrinOk, Run(0x305, context, {handle}, &reply));
  OrrinAllocation copy;
  std::memcpy(&copy, reply.data(), 296);
  EXPECT_EQ(handle, copy.handle);
  EXPECT_EQ(0x1000u, copy.size);
  EXPECT_EQ(nullptr, copy.placements[0]);  // kernel addresses stay behind
  // The 296-byte record fills 74 words, so word 74 must still hold the filler.
  EXPECT_EQ(0xAAAAAAAAu, reply[296 / 4]);  // nothing past the record

  // A view inside the allocation, then one that reaches past it.
  std::vector<ULONG> view(32, 0);
  view[0] = 128;
  view[2] = handle;
  view[4] = 1;     // linear
  view[8] = 16;    // width
  view[9] = 64;    // height
  view[10] = 64;   // pitch
  view[11] = 64;   // rows: exactly the 4096 bytes
  ASSERT_EQ(kOrrinOk, Run(0x302, context, {User(view.data(), 128)}, &reply));
  const ULONG index = reply[0];
  EXPECT_EQ(1u, index);  // the first view is the inline one
  // One more row of 64 bytes needs 4160 bytes, past the allocation's 4096.
  view[9] = view[11] = 65;
  EXPECT_EQ(kOrrinNoView, Run(0x302, context, {User(view.data(), 128)}));
  ASSERT_EQ(kOrrinOk, Run(0x307, context, {handle, index}, &reply));
  EXPECT_EQ(64u, reply[10]);  // the pitch
  EXPECT_EQ(kOrrinMissing, Run(0x307, context, {handle, 5}));
  ASSERT_EQ(kOrrinOk, Run(0x304, context, {2, handle, index}, &reply));
  // View indexes start at 1 here, so index 0 names no view; the next two calls vary the kind and
  // the handle.
  EXPECT_EQ(kOrrinNullRequest, Run(0x304, context, {2, handle, 0}));
  EXPECT_EQ(kOrrinNullRequest, Run(0x304, context, {3, handle, 0}));
  EXPECT_EQ(kOrrinNullRequest, Run(0x304, context, {0, 0, 0}));

  // A replaced record takes only the words no copy path reads as an address or size.
  copy.residencyWord = 0x1234;
  copy.size = 0x100000;
  copy.current.cpuAddress = &copy;
  // The call succeeds although the size and the address are not taken over; fields that may not be
  // replaced are ignored without an error.
  EXPECT_EQ(kOrrinOk, Run(0x306, context, {handle, User(&copy, 296)}));
  EXPECT_EQ(0x1234u, a->residencyWord);
  EXPECT_EQ(0x1000u, a->size);
  EXPECT_NE(static_cast<void*>(&copy), a->current.cpuAddress);
  std::vector<ULONG> before;
  ASSERT_EQ(kOrrinOk, Run(0x307, context, {handle, index}, &before));
  // The 42 words are the 168 bytes of a view record. Starting from the record just read means that
  // only the pitch differs.
  std::vector<ULONG> changed(before.begin(), before.begin() + 42);
  changed[10] = 4096;
  // Unlike the allocation record, a bad view record is refused: 64 rows at a pitch of 4096 need
  // 262144 bytes, while the allocation has 4096.
  EXPECT_EQ(kOrrinContextRefused, Run(0x308, context, {handle, User(changed.data(), 168)}));
  ASSERT_EQ(kOrrinOk, Run(0x307, context, {handle, index}, &reply));
  EXPECT_EQ(64u, reply[10]) << "the view is left as it was";

  // Another context of the same process reaches none of it.
  const ULONG other = NewContext();
  // Ownership goes by context and not by process, so reading, 0x500 and release all answer as for
  // a bad allocation.
  EXPECT_EQ(kOrrinBadAllocation, Run(0x305, other, {handle}));
  EXPECT_EQ(kOrrinBadAllocation, Run(0x500, other, {handle}));
  const OrrinReleaseRequest release{12, other, handle};
  EXPECT_EQ(kOrrinBadAllocation, Run(0x301, other, {User(&release, sizeof release)}));

  const OrrinViewRequest drop{12, index, handle};
  EXPECT_EQ(kOrrinOk, Run(0x303, context, {User(&drop, sizeof drop)}));
  // Dropping the same view again fails, because the first call already removed it.
  EXPECT_EQ(kOrrinFailure, Run(0x303, context, {User(&drop, sizeof drop)}));
  const OrrinReleaseRequest mine{12, context, handle};
  EXPECT_EQ(kOrrinOk, Run(0x301, context, {User(&mine, sizeof mine)}));
  EXPECT_EQ(nullptr, pOrrinAllocationByHandle(fake.root, handle));
}

TEST_F(DiagnosticTest, TransfersRunEvenWithoutAllocations) {
  std::vector<ULONG> reply;
  // Zero handles are not an error of the escape: the status is kOrrinOk and the engine's own
  // result is in the first reply word.
  ASSERT_EQ(kOrrinOk, Run(0x100, context, {1, 0, 0, 0, 0, 0}, &reply));
  EXPECT_EQ(2u, reply[0]);  // the transfer engine's answer for missing objects
  const ULONG mine = NewAllocation(context);
  const ULONG theirs = NewAllocation(NewContext());
  // One handle of the caller's does not carry the transfer; the other belongs to a second context,
  // and that is enough to refuse it.
  EXPECT_EQ(kOrrinBadAllocation, Run(0x100, context, {1, 0, mine, 0, theirs, 0}));
}

TEST_F(DiagnosticTest, MemoryBlocksAreFreedOnlyByTheirOwner) {
  std::vector<ULONG> reply;
  ASSERT_EQ(kOrrinOk, Run(0x201, context, {0x2000, 0x1000, 0}, &reply));
  OrrinPlacement block;
  std::memcpy(&block, reply.data(), sizeof block);
  EXPECT_NE(0u, block.mmObject);
  EXPECT_NE(0u, block.gpuAddress);
  // The placement is returned with its object and GPU address, but with no CPU address.
  EXPECT_EQ(nullptr, block.cpuAddress);
  const size_t live = fake.services.memoryManager.surfaces.size();

  // A refused free must leave the surface count as it was. The owner's free then lowers it by one,
  // and a repeated free fails because the object is gone.
  EXPECT_EQ(kOrrinFailure, Run(0x202, NewContext(), {0, 0, block.mmObject}));
  EXPECT_EQ(live, fake.services.memoryManager.surfaces.size());
  EXPECT_EQ(kOrrinOk, Run(0x202, context, {0, 0, block.mmObject}));
  EXPECT_EQ(live - 1, fake.services.memoryManager.surfaces.size());
  EXPECT_EQ(kOrrinFailure, Run(0x202, context, {0, 0, block.mmObject}));
}

TEST_F(DiagnosticTest, QueriesGiveNoKernelAddresses) {
  std::vector<ULONG> reply;
  ASSERT_EQ(kOrrinOk, Run(0x400, 0, {}, &reply));
  EXPECT_EQ(0u, reply[0]);
  const ULONG handle = NewAllocation(context);
  OrrinAllocation* a = pOrrinAllocationByHandle(fake.root, handle);
  BYTE kernel[16];
  // The address is planted by hand to try both cases: one outside the caller's memory is reported
  // as 0 with a good status, and one inside is returned as it is.
  a->current.cpuAddress = kernel;
  ASSERT_EQ(kOrrinOk, Run(0x800, context, {handle, 0}, &reply));
  EXPECT_EQ(0u, reply[0]) << "not the caller's memory";
  void* user = EngAllocUserMem(16, MakePoolTag("user"));
  a->current.cpuAddress = user;
  ASSERT_EQ(kOrrinOk, Run(0x800, context, {handle, 0}, &reply));
  EXPECT_EQ(reinterpret_cast<ULONG>(user), reply[0]);
  // The record must not keep pointing at the block once it is freed.
  a->current.cpuAddress = nullptr;
  EngFreeUserMem(user);
  EXPECT_EQ(kOrrinNullRequest, Run(0x800, context, {handle, 1}));  // one GPU
  EXPECT_EQ(kOrrinOk, Run(0x801, context, {handle, 0}));

  // The request carries no length, so the buffer must have room for the whole text: three
  // characters and the terminator, exactly 4 bytes.
  auto* text = static_cast<char*>(EngAllocUserMem(4, MakePoolTag("text")));
  fake.root->layoutObject->mode = 1;
  ASSERT_EQ(kOrrinOk, Run(0x402, 0, {reinterpret_cast<ULONG>(text)}));
  EXPECT_STREQ(", L", text);
  fake.root->layoutObject->mode = 2;
  ASSERT_EQ(kOrrinOk, Run(0x402, 0, {reinterpret_cast<ULONG>(text)}));
  EXPECT_STREQ(", C", text);
  EngFreeUserMem(text);
}

TEST_F(DiagnosticTest, ContentSearchVisitsOnlyTheCallersAllocations) {
  const ULONG mine = NewAllocation(context);
  const ULONG theirs = NewAllocation(NewContext());
  BYTE memory[2][16] = {{9, 8, 7, 6}, {9, 8, 7, 6}};
  OrrinAllocation* a = pOrrinAllocationByHandle(fake.root, mine);
  OrrinAllocation* b = pOrrinAllocationByHandle(fake.root, theirs);
  // Both allocations get the same state and the same bytes, so ownership is the one difference
  // that can keep the second out of the result.
  a->state = b->state = 2;
  a->current.cpuAddress = memory[0];
  b->current.cpuAddress = memory[1];
  const BYTE probe[4] = {9, 8, 7, 6};
  std::vector<ULONG> reply;
  ASSERT_EQ(kOrrinOk, Run(0x401, context, {User(probe, 4), 4}, &reply));
  EXPECT_EQ(1u, reply[0]);
  EXPECT_EQ(mine, reply[1]);
  // After this change the other context's allocation still matches, yet the count and the handle
  // must both be 0.
  memory[0][0] = 0;
  ASSERT_EQ(kOrrinOk, Run(0x401, context, {User(probe, 4), 4}, &reply));
  EXPECT_EQ(0u, reply[0]);
  EXPECT_EQ(0u, reply[1]);
  // The addresses point into this test's stack and the states were set by hand, so both are put
  // back before TearDown runs.
  a->current.cpuAddress = b->current.cpuAddress = nullptr;
  a->state = b->state = 8;
}

}  // namespace

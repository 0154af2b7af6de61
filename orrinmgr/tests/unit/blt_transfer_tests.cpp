// Transfers and processor tiling through the blit library on a family-8 adapter, over recording
// library entries: the records the manager fills, what it declines, and the command buffers it
// submits or gives back.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "move_fixture.h"
#include "orrin/blit.h"

namespace {

// The library table holds plain function pointers, so the entries are static and share static
// state. Copy pushes to its three vectors once per call, which makes index i the same call in
// each. The state outlives a test, so Install has to clear it before the next one.
struct Recorder {
  static inline std::vector<BltCopyDesc> copies;
  static inline std::vector<BltRect> sourceRects, destinationRects;
  static inline std::vector<BltBufferCopyRequest> syncs;
  static inline std::deque<uint32_t> answers;  // copy answers in turn, then 0
  static inline std::vector<void*> lockedDuringCopy;
  static inline uint32_t emitAnswer = 4;
  static inline int emits = 0;
  // The descriptor is kept by value, but its rectangle pointers lead into the caller's memory, so
  // the first rectangle of each side is read while the call still runs. A null list is recorded as
  // an empty rectangle, which keeps the indexes in step.
  static uint32_t FASTCALL Copy(BltLibHandle, BltCopyDesc* d) {
    copies.push_back(*d);
    sourceRects.push_back(d->SrcRects ? d->SrcRects[0] : BltRect{});
    destinationRects.push_back(d->DstRects ? d->DstRects[0] : BltRect{});
    // Source is locked before destination. A copy of two slices therefore leaves four entries: 0
    // and 1 for the first slice, 2 and 3 for the second.
    if (d->Flags & (1u << 16)) {
      // The processor path locks each side by its handle.
      for (void* handle : {d->Src.Allocation, d->Dst.Allocation}) {
        const BltLockRecord lock{0, handle};
        lockedDuringCopy.push_back(pOrrinBltLock(reinterpret_cast<void*>(kPrimary), &lock));
      }
    }
    // Some bytes written, as the library does before it runs out of room.
    if (uint32_t* p = pOrrinBltReserve(reinterpret_cast<void*>(kPrimary), 4)) std::memset(p, 0, 16);
    if (answers.empty()) return 0;
    // Answers are used up one per call: {5} refuses the first call and lets its repeat succeed
    // with 0, while {5, 5} refuses both.
    const uint32_t a = answers.front();
    answers.pop_front();
    return a;
  }
  static uint32_t FASTCALL DepthCopy(BltLibHandle, BltBufferCopyRequest* q) {
    syncs.push_back(*q);
    return 0;
  }
  // Dwords are written only when the answer is 0, so a refused emit leaves nothing in the buffer
  // that would need submitting.
  static uint32_t FASTCALL Emit(BltLibHandle) {
    ++emits;
    if (emitAnswer == 0) {
      if (uint32_t* p = pOrrinBltReserve(reinterpret_cast<void*>(kPrimary), 4)) std::memset(p, 0, 16);
    }
    return emitAnswer;
  }
  static void Install() {
    copies.clear();
    sourceRects.clear();
    destinationRects.clear();
    syncs.clear();
    answers.clear();
    lockedDuringCopy.clear();
    emitAnswer = 4;
    emits = 0;
    OrrinBltLibEntries t = StandInBltLib::Table();
    t.pfnCopy = Copy;
    t.pfnDepthCopy = DepthCopy;
    t.pfnEmitContextState = t.pfnEmitShortState = Emit;
    g_OrrinBltLib = t;
  }
};

// The cast comes before the shift, so the high half is moved in 64 bits and not lost: High 1 and
// Low 0x20 give 0x100000020.
ULONGLONG Address(const BltSurfaceDesc& d) { return static_cast<ULONGLONG>(d.GpuAddress.High) << 32 | d.GpuAddress.Low; }

struct BltTransferTest : MoveTest {
  // The recorder goes in after the base set-up and before Up, so the adapter comes up with these
  // entries in the table. With the reached fence at its maximum, no fence compares as still
  // pending and transfers need not wait for one.
  void SetUp() override {
    MoveTest::SetUp();
    Recorder::Install();
    Up(8, 100);
    ASSERT_NE(nullptr, scope.binding[2]) << "a blit context";
    fake.services.reachedFence = ~0ull;
  }
  // A non-null base means that the client still owns command space. It must be null after a
  // submission and also after a buffer was given back.
  bool Held() const { return fake.root->bltClient->pCmdBase != nullptr; }
};

// The lookups report success through their return value and write the code only then. The presets
// 77 and 99 show that a refused format or tiling leaves the caller's variable as it was.
TEST(BltCodes, FormatsTilingsAndTheLinearShape) {
  struct FormatCase {
    ULONG format, code, bytes;
  };
  for (const FormatCase k : {FormatCase{2, 50, 1}, FormatCase{7, 18, 4}, FormatCase{171, 8, 8},
                             FormatCase{172, 2, 16}, FormatCase{32, 36, 4}}) {
    ULONG code = 0;
    EXPECT_EQ(k.bytes, ulOrrinBltFormatCode(k.format, &code)) << k.format;
    EXPECT_EQ(k.code, code) << k.format;
  }
  ULONG untouched = 77;
  EXPECT_EQ(0u, ulOrrinBltFormatCode(5, &untouched));
  EXPECT_EQ(77u, untouched);

  struct TilingCase {
    ULONG tiling, flags, code;
  };
  // Tiling 9, asked for with flag bit 31, has code 0, so a caller can't take a zero code for a
  // failure.
  for (const TilingCase k : {TilingCase{1, 0, 1}, TilingCase{9, 0x80000000u, 0}, TilingCase{2, 0, 0x10000000},
                             TilingCase{8, 0, 0x10000002}, TilingCase{10, 0, 3}, TilingCase{14, 0, 7},
                             TilingCase{15, 0, 9}, TilingCase{21, 0, 15}}) {
    ULONG code = 99;
    EXPECT_TRUE(ulOrrinBltTilingCode(k.tiling, k.flags, &code)) << k.tiling;
    EXPECT_EQ(k.code, code) << k.tiling;
  }
  ULONG code = 99;
  EXPECT_FALSE(ulOrrinBltTilingCode(5, 0, &code));
  EXPECT_EQ(99u, code);

  OrrinBltSurface s{};
  ULONG remainder = 0;
  // 100000 bytes are 3 rows of 32768 (98304) and 1696 left over. The width of 8192 is the same row
  // counted in four-byte elements.
  ulOrrinBltCopySizeLinear(100000, &s, &remainder);
  EXPECT_EQ(3u, s.rows);
  EXPECT_EQ(1696u, remainder);
  EXPECT_EQ(32768u, s.pitch);
  EXPECT_EQ(8192u, s.width);
  // Less than one row gives zero rows, and all 1000 bytes become the remainder.
  ulOrrinBltCopySizeLinear(1000, &s, &remainder);
  EXPECT_EQ(0u, s.rows);
  EXPECT_EQ(1000u, remainder);

  EXPECT_EQ(6u, ulOrrinBltFormatByBits(32));
  // An unsupported depth answers all ones here, unlike ulOrrinBltFormatCode, which answers 0.
  EXPECT_EQ(0xFFFFFFFFu, ulOrrinBltFormatByBits(24));
  // The same index 5 gives 12 under the first argument 6 but 0 under 8, so an index means nothing
  // without that argument. For 8 an index of 16 gives 0 as well.
  EXPECT_EQ(12u, ulOrrinBltTilingByIndex(6, 5));
  EXPECT_EQ(0u, ulOrrinBltTilingByIndex(8, 5));
  EXPECT_EQ(19u, ulOrrinBltTilingByIndex(8, 13));
  EXPECT_EQ(0u, ulOrrinBltTilingByIndex(8, 16));
}

TEST_F(BltTransferTest, ALinearCopyIsRowsOf32768BytesAndItsRemainder) {
  OrrinAllocation* a = New(kKind1, 100000);
  OrrinAllocation* b = New(kKind1, 100000);
  // Set-up may already have submitted buffers, so only the difference from this count is checked.
  const size_t submitted = fake.services.submitted.size();
  ASSERT_TRUE(bOrrinBltTransfer(1, 0, &scope, a, nullptr, b, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(2u, Recorder::copies.size());
  const BltCopyDesc& main = Recorder::copies[0];
  EXPECT_EQ(a->current.gpuAddress, Address(main.Src));
  EXPECT_EQ(b->current.gpuAddress, Address(main.Dst));
  EXPECT_EQ(8192u, main.Src.Width);
  EXPECT_EQ(3u, main.Src.Height);
  EXPECT_EQ(8192u, main.Src.Pitch);  // elements of four bytes
  EXPECT_EQ(36u, main.Src.Format);
  EXPECT_EQ(1u, main.Src.TileMode);
  EXPECT_EQ(15u, main.WriteMask);
  EXPECT_EQ(0, Recorder::destinationRects[0].left);
  EXPECT_EQ(8192, Recorder::destinationRects[0].right);
  EXPECT_EQ(3, Recorder::destinationRects[0].bottom);
  const BltCopyDesc& tail = Recorder::copies[1];
  // The tail begins where the three full rows end, 98304 bytes into each side. It is a second
  // library call but shares the command buffer with the first, so the submission count rises by
  // one.
  EXPECT_EQ(a->current.gpuAddress + 3 * 32768, Address(tail.Src));
  EXPECT_EQ(b->current.gpuAddress + 3 * 32768, Address(tail.Dst));
  EXPECT_EQ(424u, tail.Src.Width);  // 1696 bytes of four-byte elements
  EXPECT_EQ(1u, tail.Src.Height);
  EXPECT_EQ(submitted + 1, fake.services.submitted.size());
  EXPECT_NE(0u, a->current.lockWords[0] | a->current.lockWords[1]) << "the fence went to both sides";
  EXPECT_EQ(a->current.lockWords[0], b->current.lockWords[0]);
  EXPECT_FALSE(Held());
}

TEST_F(BltTransferTest, DeclinesBeforeTakingCommandSpace) {
  // 100001 less 98304 leaves 1697 bytes, which is not a whole number of four-byte elements, so the
  // tail couldn't be described.
  OrrinAllocation* a = New(kKind1, 100001);
  OrrinAllocation* b = New(kKind1, 100001);
  EXPECT_FALSE(bOrrinBltTransfer(1, 0, &scope, a, nullptr, b, nullptr, nullptr, nullptr, nullptr))
      << "a remainder of 1697 bytes";
  OrrinAllocation* c = New(kKind1, 65536);
  EXPECT_FALSE(bOrrinBltTransfer(1, 0, &scope, c, nullptr, c, nullptr, nullptr, nullptr, nullptr)) << "overlap";

  // A view 9000 elements wide: declined, unless linear and one row high.
  OrrinAllocation* d = New(kKind1, 9000 * 4 * 2);
  OrrinAllocation* e = New(kKind1, 9000 * 4 * 2);
  // Both views fill their allocations exactly: 9000 elements of four bytes in 2 rows are 72000
  // bytes. The size therefore fits, and the width is what gets the copy declined.
  OrrinView from{}, to{};
  for (OrrinView* v : {&from, &to}) {
    v->tilingKind = 3;
    v->format = 32;
    v->width = 9000;
    v->height = v->rows = 2;
    v->pitch = 9000 * 4;
    v->slices = 1;
  }
  EXPECT_FALSE(bOrrinBltTransfer(3, 0, &scope, d, &from, e, &to, nullptr, nullptr, nullptr));
  // No recorded call and no held buffer together show that all three refusals came before any
  // command space was taken.
  EXPECT_TRUE(Recorder::copies.empty());
  EXPECT_FALSE(Held());
  // The same memory is accepted once both views are linear and one row high, because the copy can
  // then be cut into rows of 32768 bytes. The 3232 bytes left over make 808 elements.
  from.tilingKind = to.tilingKind = 1;
  from.height = from.rows = to.height = to.rows = 1;
  ASSERT_TRUE(bOrrinBltTransfer(3, 0, &scope, d, &from, e, &to, nullptr, nullptr, nullptr));
  ASSERT_EQ(2u, Recorder::copies.size());
  EXPECT_EQ(1u, Recorder::copies[0].Src.Height);  // 36000 bytes: one row of 32768 and 3232 more
  EXPECT_EQ(808u, Recorder::copies[1].Src.Width);
}

TEST_F(BltTransferTest, ASystemCopyThatMapsOnlyInPartGoesInBands) {
  OrrinAllocation* a = New(kKind1, 64 * 1024);
  std::vector<BYTE> system(16 * 256);
  OrrinView v{};
  v.tilingKind = 3;
  v.format = 32;
  v.width = 64;
  v.height = v.rows = 16;
  v.pitch = 256;
  v.slices = 1;
  // The second allocation is passed as null, and the view's backing names the system memory
  // instead. Its GPU address starts at zero and must be zero again afterwards.
  v.backing.cpuAddress = system.data();
  v.backing.size = system.size();
  // The whole copy is 16 rows of 256 bytes, 4096 in all. Half of that is exactly 2048, so bands of
  // eight rows map.
  fake.services.memoryManager.blockLimit = 2048;  // eight rows map, sixteen do not
  ASSERT_TRUE(bOrrinBltTransfer(4, 0, &scope, a, &v, nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(2u, Recorder::copies.size()) << "two bands of eight rows";
  for (const BltCopyDesc& c : Recorder::copies) EXPECT_EQ(8u, c.Src.Height);
  EXPECT_EQ(0, Recorder::sourceRects[0].top);
  EXPECT_EQ(8, Recorder::sourceRects[1].top) << "the second band starts eight rows down";
  EXPECT_EQ(v.backing.gpuAddress, 0u) << "no mapping left behind";

  // Nothing maps at all: declined.
  Recorder::copies.clear();
  // 100 bytes is less than a single row of 256, so no height of band can be mapped.
  fake.services.memoryManager.blockLimit = 100;
  EXPECT_FALSE(bOrrinBltTransfer(4, 0, &scope, a, &v, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(Recorder::copies.empty());
}

TEST_F(BltTransferTest, NoCommandSpaceSubmitsWhatWasWrittenAndCallsAgain) {
  // 65536 bytes are exactly two rows with no tail, so a second recorded call can only be the
  // repeat.
  OrrinAllocation* a = New(kKind1, 65536);
  OrrinAllocation* b = New(kKind1, 65536);
  const size_t submitted = fake.services.submitted.size();
  // The refused call has already written four dwords. They are submitted to make room and the
  // repeat is submitted after it, hence two submissions.
  Recorder::answers = {5};
  ASSERT_TRUE(bOrrinBltTransfer(1, 0, &scope, a, nullptr, b, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(2u, Recorder::copies.size());
  EXPECT_EQ(submitted + 2, fake.services.submitted.size());

  // Twice without room, and another failure: the buffer goes back unsubmitted.
  Recorder::copies.clear();
  Recorder::answers = {5, 5};
  EXPECT_FALSE(bOrrinBltTransfer(1, 0, &scope, a, nullptr, b, nullptr, nullptr, nullptr, nullptr));
  Recorder::answers = {3};
  // Counted only after the {5, 5} case, so the check below covers the answer 3 alone: that answer
  // is neither repeated nor submitted.
  const size_t before = fake.services.submitted.size();
  EXPECT_FALSE(bOrrinBltTransfer(1, 0, &scope, a, nullptr, b, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(before, fake.services.submitted.size());
  EXPECT_FALSE(Held());
}

TEST_F(BltTransferTest, SecondEngineReachesTheLibraryUnderItsFlag) {
  OrrinAllocation* a = New(kKind1, 65536);
  OrrinAllocation* b = New(kKind1, 65536);
  OrrinCopyEngine* e = pOrrinCopyEngine(&scope);
  ASSERT_NE(nullptr, e);
  const OrrinTransferRequest r{&scope, 1, 0, a, nullptr, b, nullptr};
  e->BcFlags &= ~kBcBlitLibrary;
  const auto saved = e->pfnEngineCopy;
  // With no engine copy function and the library flag clear, nothing can take the request. Setting
  // the flag is then the only change that makes it succeed.
  e->pfnEngineCopy = nullptr;
  EXPECT_FALSE(bOrrinSecondEngineCopy(&r));
  EXPECT_TRUE(Recorder::copies.empty());
  e->BcFlags |= kBcBlitLibrary;
  EXPECT_TRUE(bOrrinSecondEngineCopy(&r));
  EXPECT_EQ(1u, Recorder::copies.size()) << "two rows, no remainder";
  e->pfnEngineCopy = saved;
}

TEST_F(BltTransferTest, TilingCopyNamesBothSidesByTemporaryRecordsAndGivesThemBack) {
  const ULONG allocations = fake.root->allocationCount;
  std::vector<BYTE> linear(64 * 16 * 4 * 2), tiled(64 * 16 * 4 * 2);
  OrrinBltSurface s{}, d{};
  s.cpuAddress = linear.data();
  d.cpuAddress = tiled.data();
  for (OrrinBltSurface* x : {&s, &d}) {
    x->width = 64;
    x->rows = x->blockRows = 16;
    // The pitch is in bytes: 64 elements of four bytes. One slice is 16 such rows, and each buffer
    // has room for the two slices.
    x->pitch = 256;
    x->format = 6;
    x->slices = 2;
  }
  s.tiling = 1;
  d.tiling = 10;
  ASSERT_EQ(1u, ulOrrinBltTileCopy(&scope, &s, &d));
  ASSERT_EQ(2u, Recorder::copies.size()) << "one call a slice";
  // The second call is the one checked, because a slice index of 1 can't be mistaken for a field
  // left at zero.
  const BltCopyDesc& c = Recorder::copies[1];
  EXPECT_EQ(1u << 16, c.Flags & (1u << 16));
  EXPECT_EQ(1u, c.Src.SliceIndex);
  EXPECT_EQ(2u, c.Dst.SliceSize);
  EXPECT_EQ(3u, c.Dst.TileMode);
  EXPECT_EQ(25u, c.Src.Format);
  EXPECT_EQ(1, Recorder::destinationRects[1].right);
  ASSERT_EQ(4u, Recorder::lockedDuringCopy.size());
  // Locking a temporary record gives the caller's own pointer back, so the library works on that
  // memory directly, without a staging copy.
  EXPECT_EQ(linear.data(), Recorder::lockedDuringCopy[0]);
  EXPECT_EQ(tiled.data(), Recorder::lockedDuringCopy[1]);
  EXPECT_EQ(allocations, fake.root->allocationCount) << "both records released";

  // A failing library call makes the result 0, and the temporary records must be released on that
  // path too.
  Recorder::answers = {7};
  EXPECT_EQ(0u, ulOrrinBltTileCopy(&scope, &s, &d));
  EXPECT_EQ(allocations, fake.root->allocationCount);
}

TEST_F(BltTransferTest, MemoryManagerTilingCallbackChecksItsSizeAndReadsBothSides) {
  std::vector<BYTE> source(64 * 16 * 4), destination(64 * 16 * 4);
  // 58 words are 232 bytes, the size the callback insists on in word 0. The destination's fields
  // lie 24 words after the source's: width at 4 and 28, tiling index at 6 and 30, address at 8 and
  // 32.
  std::vector<ULONG> request(58, 0);
  request[0] = 228;
  request[3] = 32;  // bits per pixel
  request[4] = 64;
  request[5] = 16;
  request[6] = 1;  // tiling index 1: linear
  request[8] = reinterpret_cast<ULONG>(source.data());
  request[11] = 2;  // bank width
  request[15] = 9;  // tile split
  request[27] = 32;
  request[28] = 64;
  request[29] = 16;
  request[30] = 13;  // tiling 19
  request[32] = reinterpret_cast<ULONG>(destination.data());
  void* object = fake.root->layoutObject;
  EXPECT_EQ(0u, ulOrrinBltMmTileCopy(object, request.data()));
  EXPECT_TRUE(Recorder::copies.empty());
  request[0] = 232;
  ASSERT_EQ(1u, ulOrrinBltMmTileCopy(object, request.data()));
  ASSERT_EQ(1u, Recorder::copies.size());
  const BltCopyDesc& c = Recorder::copies[0];
  EXPECT_EQ(64u, c.Src.Pitch);  // 256 bytes of four-byte elements
  EXPECT_EQ(25u, c.Src.Format);
  EXPECT_EQ(1u, c.Src.TileMode);
  EXPECT_EQ(13u, c.Dst.TileMode);
  // The tile split from word 15 arrives in parameter 0 and the bank width from word 11 in
  // parameter 2, so the order in the request is not the order in the descriptor.
  EXPECT_EQ(9u, c.Src.TilingParams[0]);
  EXPECT_EQ(2u, c.Src.TilingParams[2]);
  EXPECT_EQ(0u, ulOrrinBltMmTileCopy(nullptr, request.data()));
}

TEST_F(BltTransferTest, StateRestoreSubmitsOnlyWhenBothEmitsSucceed) {
  void* object = fake.root->layoutObject;
  const size_t submitted = fake.services.submitted.size();
  // The first emit answers 4, so the second is never asked and the command buffer goes back
  // unsubmitted.
  vOrrinBltRestoreState(object, 0x3);
  EXPECT_EQ(1, Recorder::emits) << "the family's context refuses the first";
  EXPECT_EQ(submitted, fake.services.submitted.size());
  EXPECT_FALSE(Held());
  Recorder::emitAnswer = 0;
  Recorder::emits = 0;
  vOrrinBltRestoreState(object, 0x3);
  EXPECT_EQ(2, Recorder::emits);
  EXPECT_EQ(submitted + 1, fake.services.submitted.size());
  EXPECT_FALSE(Held());
}

}  // namespace

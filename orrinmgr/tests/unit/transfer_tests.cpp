// The transfer engine over a board that moves real bytes: routes and passes per GPU, the dispatch's
// refusals, the staged transfer, the register DMA chunks, the processor copies, the copy-engine set-up
// and the copy shapes, and the display events' save and restore passes.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "eng/eng_test.h"
#include "orrin/copymod.h"
#include "move_fixture.h"

namespace {

// A set bit in these words turns a path off. 0x2F leaves only bit 4 clear among the low six, so
// the register DMA is the one path left; 0x37 leaves only bit 3 clear, the processor. A test that
// wants both passes 0x27.
constexpr ULONG kDmaOnly = 0x2F;        // module blit, second engine, packets, processor and tiled chance off
constexpr ULONG kProcessorOnly = 0x37;  // every GPU path and the tiled chance off
constexpr ULONG kWait = kXferWait;

// Ties the virtual clock to a scope. The destructor also runs when an ASSERT leaves the test
// early, so the setting cannot leak into the next test. Declare it before the first step that may
// wait on a busy unit.
struct VirtualTime {
  VirtualTime() { EngTestSetVirtualTime(true); }
  ~VirtualTime() { EngTestSetVirtualTime(false); }
};

using TransferTest = MoveTest;

// ---- routes ----

TEST(TransferRoute, TableEntries) {
  // The first four fields are the arguments of ulOrrinRouteEntry in order, and entry is the answer
  // expected. Rows that differ in one field show what that field decides: {1, 3, 1} gives entry 1
  // with mixed set and entry 0 without it.
  struct Row {
    ULONG type, poolClass, mode, mixed, entry;
  };
  const Row rows[] = {
      {1, 2, 1, 0, 0}, {1, 3, 1, 1, 1}, {1, 3, 1, 0, 0},  // write-combined to frame buffer and back, broadcast
      {2, 1, 2, 0, 2}, {2, 1, 1, 0, 0}, {5, 2, 2, 0, 2},  // per-GPU copies pass per GPU
      {5, 3, 1, 1, 0}, {7, 1, 1, 0, 1}, {0, 1, 1, 0, 0}, {4, 1, 2, 0, 0}, {1, 1, 0, 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.entry, ulOrrinRouteEntry(r.type, r.poolClass, r.mode, r.mixed))
        << r.type << "/" << r.poolClass << "/" << r.mode << "/" << r.mixed;
  }
  // Indexed by memory kind: kinds 1 and 2 share class 1, kind 3 alone has class 2, and the rest of
  // 0 to 9 fall into class 0.
  const ULONG classes[] = {0, 1, 1, 2, 0, 0, 0, 0, 0, 0};
  for (ULONG kind = 0; kind < 10; ++kind) EXPECT_EQ(classes[kind], ulOrrinPoolClass(kind)) << kind;
}

// Each GPU's memory gets its own seed, so a pass that read through another GPU's mapping would
// leave the wrong pattern in that GPU's copy. The second half empties one placement to see where
// the loop over the GPUs stops.
TEST_F(TransferTest, PerGpuCopiesPassOncePerGpuAndStopAtTheFirstFailure) {
  Up(8, 100, 2);
  SetBcFlags(kProcessorOnly);
  OrrinAllocation* a = New(kKind1 | kPerGpu, 4096);
  ASSERT_EQ(3u, fake.root->gpuCount);
  ASSERT_EQ(kOrrinOk, ulOrrinAllocGpuCopies(&scope, a->size, 64, a, 1));
  auto& mm = fake.services.memoryManager;
  Fill(Bytes(a), 4096, 1);
  // GPU 0 was filled with seed 1 through Bytes; GPUs 1 and 2 get seeds 2 and 3 under the same
  // memory object. The assign has to come first, because looking up a new key yields an empty
  // vector and Fill would write past it.
  for (ULONG g = 1; g < 3; ++g) {
    mm.gpuMemory[{a->current.mmObject, g}].assign(4096, 0);
    Fill(mm.gpuMemory[{a->current.mmObject, g}].data(), 4096, static_cast<BYTE>(1 + g));
  }
  ASSERT_EQ(kOrrinOk, Route(ORRIN_XFER_ALLOC_TO_COPY, kWait, a));
  for (ULONG g = 0; g < 3; ++g) {
    EXPECT_TRUE(Holds(static_cast<BYTE*>(a->placements[g]->cpuAddress), 4096, static_cast<BYTE>(1 + g))) << g;
  }
  // GPU 1 has lost its copy: GPU 0 is copied again, GPU 2 is never reached.
  for (ULONG g = 0; g < 3; ++g) std::memset(a->placements[g]->cpuAddress, 0, 4096);
  // The block is kept by value and put back before ulOrrinFreeGpuCopies, so that the free sees the
  // placement it was given at allocation.
  OrrinMemoryBlock lost = *a->placements[1];
  *a->placements[1] = OrrinMemoryBlock{};
  EXPECT_EQ(kXferDeclined, Route(ORRIN_XFER_ALLOC_TO_COPY, kWait, a));
  EXPECT_TRUE(Holds(static_cast<BYTE*>(a->placements[0]->cpuAddress), 4096, 1));
  EXPECT_EQ(0, static_cast<BYTE*>(a->placements[2]->cpuAddress)[5]);
  *a->placements[1] = lost;
  const ULONG count = fake.root->gpuCount;
  // A GPU count of zero is not an error: the route still answers kOrrinOk. The real count returns
  // before the copies are freed.
  fake.root->gpuCount = 0;
  EXPECT_EQ(kOrrinOk, Route(ORRIN_XFER_ALLOC_TO_COPY, kWait, a));
  fake.root->gpuCount = count;
  EXPECT_EQ(kOrrinOk, ulOrrinFreeGpuCopies(&scope, a, 1));
}

// Both directions use the same pair of allocations, and GPU 1's side is watched through references
// into the fake's per-GPU memory. The pattern seen there tells whether a pass ran for GPU 1 and
// whose mappings it used.
TEST_F(TransferTest, BroadcastFromTheApertureRunsOnEveryGpuTheOtherWayOnGpuZero) {
  Up(8, 100, 1);
  SetBcFlags(kProcessorOnly);
  OrrinAllocation* aperture = New(kKind3 | kBroadcast, 2048);
  OrrinAllocation* frame = New(kKind1 | kBroadcast, 2048);
  auto& mm = fake.services.memoryManager;
  auto& source1 = mm.gpuMemory[{aperture->current.mmObject, 1}];
  auto& frame1 = mm.gpuMemory[{frame->current.mmObject, 1}];
  // GPU 1's aperture bytes carry seed 9 and GPU 0's carry seed 3. After the broadcast each frame
  // buffer must hold the seed of its own GPU.
  source1.assign(2048, 0);
  frame1.assign(2048, 0);
  Fill(source1.data(), 2048, 9);
  Fill(Bytes(aperture), 2048, 3);
  ASSERT_EQ(kOrrinOk, Route(ORRIN_XFER_ALLOC_TO_ALLOC, kWait, aperture, nullptr, frame));
  EXPECT_TRUE(Holds(Bytes(frame), 2048, 3));
  EXPECT_TRUE(Holds(frame1.data(), 2048, 9)) << "the pass of GPU 1 used GPU 1's mappings";
  // For the way back, GPU 1's aperture side is cleared and its frame buffer gets a new pattern. A
  // pass for GPU 1 would bring that pattern over, so a byte still zero means that no such pass
  // ran.
  std::memset(source1.data(), 0, 2048);
  Fill(frame1.data(), 2048, 4);
  ASSERT_EQ(kOrrinOk, Route(ORRIN_XFER_ALLOC_TO_ALLOC, kWait, frame, nullptr, aperture));
  EXPECT_EQ(0, source1[7]) << "GPU 0 alone";
}

// The statuses differ by cause: 3 for an allocation without a placement or with a pool kind
// outside the table, 4 for an unknown transfer type, 2 for a missing operand or when no path takes
// the copy.
TEST_F(TransferTest, MalformedRequestsAreRefusedBeforeAnyCopy) {
  Up();
  OrrinAllocation* placed = New(kKind1, 256);
  OrrinAllocation* unplaced = New(kKind1, 256, false);
  OrrinAllocation* replicated = New(kKind1 | (3u << 27), 256);
  EXPECT_EQ(3u, Route(ORRIN_XFER_ALLOC_TO_ALLOC, kWait, unplaced, nullptr, placed));
  EXPECT_EQ(4u, Route(8, kWait, placed));
  EXPECT_EQ(2u, Route(ORRIN_XFER_ALLOC_TO_ALLOC, kWait, placed));
  EXPECT_EQ(2u, Route(ORRIN_XFER_VIEW_TO_BLOCK, kWait, placed));
  EXPECT_EQ(2u, Route(ORRIN_XFER_ALLOC_TO_COPY, kWait, replicated));
  // Kind 10 is one past the ten kinds that the pool class table covers.
  placed->pool = 10;
  EXPECT_EQ(3u, Route(ORRIN_XFER_ALLOC_TO_COPY, kWait, placed));
  // The valid kind goes back first, so the next refusal comes from the switches and not from the
  // pool. 0x1F leaves only the tiled chance open, and that path does not take this plain copy.
  placed->pool = 1;
  SetBcFlags(0x1F);
  EXPECT_EQ(2u, Route(ORRIN_XFER_ALLOC_TO_ALLOC, kWait, placed, nullptr, placed));
}

// Only the GPU copy is filled, so the pattern can reach the allocation through the staged transfer
// alone. The allocation count is taken after the copies exist, which makes any bounce allocation
// left behind show up as a difference.
TEST_F(TransferTest, StagedRestoreMovesKilobyteChunks) {
  Up(6, 71);
  SetBcFlags(kDmaOnly);
  OrrinAllocation* a = New(kKind1, 2500);
  ASSERT_EQ(kOrrinOk, ulOrrinAllocGpuCopies(&scope, a->size, 64, a, 1));
  Fill(static_cast<BYTE*>(a->gpu0.cpuAddress), 2500, 6);
  const size_t live = fake.root->allocationCount;
  ASSERT_EQ(kOrrinOk, ulOrrinTransferStaged(&scope, ORRIN_XFER_COPY_TO_ALLOC, 0, a));
  EXPECT_TRUE(Holds(Bytes(a), 2500, 6));
  // 2500 bytes split into 1024, 1024 and 452. The upper bits are the ones the family 6 routine
  // adds to every count it programs.
  const std::vector<ULONG> chunks = {1024 | 0xC0200000u, 1024 | 0xC0200000u, 452 | 0xC0200000u};
  EXPECT_EQ(chunks, fake.services.copyUnit.counts);
  EXPECT_EQ(live, fake.root->allocationCount) << "the bounce allocation is gone";
  EXPECT_EQ(kXferDeclined, ulOrrinTransferStaged(&scope, ORRIN_XFER_ALLOC_TO_ALLOC, 0, a));
  ulOrrinFreeGpuCopies(&scope, a, 1);
}

// ---- register DMA ----

TEST_F(TransferTest, DmaChunksPerFamily) {
  Up();
  struct Row {
    OrrinDmaRoutine routine;
    ULONG family;
    ULONG count;
    std::vector<ULONG> counts;
  };
  // The rows sit on each side of a chunk limit. Family 4 takes up to 0x1FFFFF bytes, so 0x200000
  // leaves a second chunk of 1. Families 6 and 7 stop at 0x100000 and add 0xC0200000, which makes
  // a full chunk read 0xC0300000. Family 8 writes the bare count.
  const Row rows[] = {
      {bOrrinDmaCopy35, 4, 0x1FFFFF, {0xC01FFFFF}},
      {bOrrinDmaCopy35, 4, 0x200000, {0xC01FFFFF, 0xC0000001}},
      {bOrrinDmaCopy6, 6, 0x100000, {0xC0300000}},
      {bOrrinDmaCopy6, 6, 0x100001, {0xC0300000, 0xC0200001}},
      {bOrrinDmaCopy7, 7, 0x100001, {0xC0300000, 0xC0200001}},
      {bOrrinDmaCopy8, 8, 0x100001, {0x100000, 1}},
  };
  auto& unit = fake.services.copyUnit;
  for (const Row& r : rows) {
    // The routines are called directly, so the family is set on the simulated unit to match each
    // one. The recorded counts are cleared because they would otherwise run on from the row
    // before.
    unit.family = r.family;
    unit.counts.clear();
    EXPECT_TRUE(r.routine(&scope, r.count, 0x10000000, 0x20000000)) << r.family;
    EXPECT_EQ(r.counts, unit.counts) << r.family << " " << r.count;
  }
}

TEST_F(TransferTest, HighAddressRegistersOnceOrPerChunk) {
  Up();
  struct Row {
    OrrinDmaRoutine routine;
    ULONG family;
    ULONGLONG source;
    ULONG highWrites;
  };
  // The 0x300000 bytes go in three chunks. From 0x100000000 the high half of the source address
  // stays the same, so one write is enough. From 0xFFE00000 the third chunk starts exactly at
  // 0x100000000, and the routine then writes the high register for each chunk.
  const Row rows[] = {{bOrrinDmaCopy7, 7, 0x100000000ull, 1}, {bOrrinDmaCopy7, 7, 0xFFE00000ull, 3},
                      {bOrrinDmaCopy8, 8, 0x100000000ull, 1}, {bOrrinDmaCopy8, 8, 0xFFE00000ull, 3}};
  auto& unit = fake.services.copyUnit;
  for (const Row& r : rows) {
    // A fresh unit zeroes the high-write counters and the recorded counts. This wipes the family
    // too, so the family must be set after it.
    unit = sim::OrrinCopyUnit{};
    unit.family = r.family;
    EXPECT_TRUE(r.routine(&scope, 0x300000, r.source, 0x140000000ull));
    EXPECT_EQ(3u, unit.counts.size());
    EXPECT_EQ(r.highWrites, unit.sourceHighWrites) << r.family << " " << std::hex << r.source;
    // The destination runs from 0x140000000 to just below 0x140300000 and never crosses a 4 GB
    // line, so its high half is written once in every row.
    EXPECT_EQ(1u, unit.destinationHighWrites);
  }
}

// The board's GPU model carries out what each family's routine programs: family 4's low registers,
// ranges over the 4 GB line in more than one chunk, high registers once or per chunk, every byte of
// the window where a plain copy of the range puts it and no other byte touched.
TEST_F(TransferTest, RegisterDmaOnTheGpuModelMovesTheRangeByteForByte) {
  Up();
  constexpr ULONGLONG kWindow = 0xFFC00000ull;  // 4 MiB below 4 GB and 4 MiB above
  constexpr ULONG kWindowBytes = 0x800000;
  std::vector<BYTE> memory(kWindowBytes);
  auto& unit = fake.services.copyUnit;
  unit.resolve = [&](ULONGLONG gpu, ULONGLONG bytes, bool) -> BYTE* {
    // The order of the tests matters with unsigned values. The first keeps gpu - kWindow from
    // wrapping and the second does the same for kWindowBytes - bytes. A range that leaves the
    // window at either end gets a null pointer.
    if (gpu < kWindow || bytes > kWindowBytes || gpu - kWindow > kWindowBytes - bytes) return nullptr;
    return memory.data() + (gpu - kWindow);
  };
  struct Row {
    const char* what;
    OrrinDmaRoutine routine;
    ULONG family;
    ULONGLONG source, destination;
    ULONG count;
  };
  // In the first row the second chunk, 0x11 bytes, reads bytes the first chunk has already
  // overwritten. In the rows whose source starts at 0xFFF00010, the first chunk of 0x100000 bytes
  // itself runs 16 bytes past 4 GB, so the carry is exercised inside a chunk as well as between
  // chunks.
  const Row rows[] = {
      {"family 4, chunks of 2 MB less a byte, overlapping", bOrrinDmaCopy35, 4, 0xFFC00000ull, 0xFFC00100ull, 0x200010},
      {"family 6, low addresses only", bOrrinDmaCopy6, 6, 0xFFC00010ull, 0xFFE00008ull, 0x100004},
      {"family 7, the source over 4 GB", bOrrinDmaCopy7, 7, 0xFFF00010ull, 0x100100008ull, 0x180000},
      {"family 8, the source over 4 GB", bOrrinDmaCopy8, 8, 0xFFF00010ull, 0x100100008ull, 0x180000},
      {"family 8, the destination over 4 GB", bOrrinDmaCopy8, 8, 0x100200000ull, 0xFFF80004ull, 0x100001},
      {"family 8, overlapping ranges", bOrrinDmaCopy8, 8, 0xFFD00000ull, 0xFFD00100ull, 0x1000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    unit.family = r.family;
    Fill(memory.data(), kWindowBytes, static_cast<BYTE>(r.family));
    // The reference: each chunk is read whole before it is written, as the unit does.
    std::vector<BYTE> expected = memory;
    // These limits must match the chunk sizes the routines use. With overlapping ranges the result
    // depends on where the chunks split, so one memmove over the whole range would give a
    // different reference.
    const ULONG largest = r.family < 6 ? 0x1FFFFF : 0x100000;
    for (ULONG done = 0; done < r.count; done += largest) {
      const ULONG chunk = r.count - done < largest ? r.count - done : largest;
      std::memmove(expected.data() + (r.destination - kWindow + done), expected.data() + (r.source - kWindow + done),
                   chunk);
    }
    // The model's byte counter runs on across the rows, so only the difference belongs to this
    // one.
    const ULONGLONG before = unit.Model().Counts().copiedBytes;
    EXPECT_TRUE(r.routine(&scope, r.count, r.source, r.destination));
    for (const sim::gpu::Fault& f : unit.Model().Faults()) ADD_FAILURE() << f.text;
    EXPECT_EQ(r.count, unit.Model().Counts().copiedBytes - before) << "the model moved the bytes";
    // The whole window is compared, which also catches stray writes outside the destination.
    // ASSERT stops at the first wrong byte instead of reporting up to eight million of them.
    for (ULONG i = 0; i < kWindowBytes; ++i) ASSERT_EQ(expected[i], memory[i]) << "byte at " << std::hex << kWindow + i;
  }
}

// The transfer entry on a family-4 board: the unit's registers reach the model, which moves the
// source allocation's bytes, in two chunks, and touches nothing past the destination.
TEST_F(TransferTest, Family4AllocationCopyGoesThroughTheModelByteForByte) {
  fake.services.memoryManager.highAddresses = false;  // the unit names 32-bit addresses only
  Up(3, 57);
  fake.root->info->registerBlock = nullptr;  // the board's registers through the services, so the unit sees them
  SetBcFlags(kDmaOnly);
  // One full family 4 chunk of 0x1FFFFF bytes plus 0x101 more, hence the second count 0xC0000101
  // below.
  constexpr ULONG kBytes = 0x200100;
  OrrinAllocation* from = New(kKind1, kBytes);
  // The 64 extra bytes are a guard area: they are filled with 0xEE and must still hold it after
  // the copy.
  OrrinAllocation* to = New(kKind1, kBytes + 64);
  ASSERT_TRUE(from && to);
  // The product alone repeats every 256 bytes. The shifted term adds one for each 2048 bytes and
  // stretches the repeat to 0x80000, so data taken from the wrong offset is far less likely to
  // match.
  for (ULONG i = 0; i < kBytes; ++i) Bytes(from)[i] = static_cast<BYTE>(i * 7 + (i >> 11));
  std::memset(Bytes(to), 0xEE, kBytes + 64);
  const auto& unit = fake.services.copyUnit;
  ASSERT_EQ(4u, unit.family);
  ASSERT_EQ(kOrrinOk, Route(ORRIN_XFER_ALLOC_TO_ALLOC, kWait, from, nullptr, to));
  for (const sim::gpu::Fault& f : unit.Model().Faults()) ADD_FAILURE() << f.text;
  EXPECT_EQ((std::vector<ULONG>{0xC01FFFFF, 0xC0000101}), unit.counts);
  EXPECT_EQ(kBytes, unit.Model().Counts().copiedBytes);
  EXPECT_EQ(0, std::memcmp(Bytes(from), Bytes(to), kBytes));
  for (ULONG i = kBytes; i < kBytes + 64; ++i) ASSERT_EQ(0xEE, Bytes(to)[i]) << i;
}

TEST_F(TransferTest, APerGpuCopyMappedAQuarterAtATimeGoesInQuarters) {
  Up(6, 71);
  SetBcFlags(kDmaOnly);
  OrrinAllocation* a = New(kKind1, 0x40000);
  ASSERT_EQ(kOrrinOk, ulOrrinAllocGpuCopies(&scope, a->size, 64, a, 1));
  Fill(Bytes(a), 0x40000, 2);
  auto& mm = fake.services.memoryManager;
  // The limit is set after the GPU copy exists, so it affects only the mappings made during the
  // transfer. At 0x10000 bytes per mapping, 0x40000 bytes take four rounds, each with one DMA
  // chunk.
  mm.blockLimit = 0x10000;
  ASSERT_EQ(kOrrinOk, Route(ORRIN_XFER_ALLOC_TO_COPY, kWait, a));
  EXPECT_TRUE(Holds(static_cast<BYTE*>(a->gpu0.cpuAddress), 0x40000, 2));
  EXPECT_EQ(std::vector<ULONG>(4, 0x10000 | 0xC0200000u), fake.services.copyUnit.counts);
  EXPECT_TRUE(mm.blocks.empty()) << "every mapped chunk is given back";
  mm.blockLimit = 0;
  ulOrrinFreeGpuCopies(&scope, a, 1);
}

// The unit's byte total is checked as well as the contents: 0x1000 shows that the copy was cut to
// the smaller allocation before it was programmed.
TEST_F(TransferTest, DmaBetweenAllocationsOfDifferentSizesCopiesTheSmaller) {
  Up();
  SetBcFlags(kDmaOnly);
  OrrinAllocation* big = New(kKind1, 0x3000);
  OrrinAllocation* small = New(kKind1, 0x1000);
  Fill(Bytes(big), 0x3000, 8);
  ASSERT_EQ(kOrrinOk, Route(ORRIN_XFER_ALLOC_TO_ALLOC, kWait, big, nullptr, small));
  EXPECT_TRUE(Holds(Bytes(small), 0x1000, 8));
  EXPECT_EQ(0x1000u, fake.services.copyUnit.bytes);
}

TEST_F(TransferTest, AUnitThatStaysBusyGivesUpAndTheProcessorCopies) {
  // The clock must be virtual before the unit is made to hang, so that the wait runs out without
  // real time passing.
  VirtualTime time;
  Up(6, 71);
  SetBcFlags(0x27);  // DMA and the processor
  OrrinAllocation* from = New(kKind1, 0x1000);
  OrrinAllocation* to = New(kKind1, 0x1000);
  Fill(Bytes(from), 0x1000, 4);
  fake.services.copyUnit.stuck = true;
  // The direct call shows that the routine itself reports failure. The route that follows must
  // treat that failure as a reason to try the next open path, not as its final answer.
  EXPECT_FALSE(bOrrinDmaCopy6(&scope, 16, from->current.gpuAddress, to->current.gpuAddress));
  ASSERT_EQ(kOrrinOk, Route(ORRIN_XFER_ALLOC_TO_ALLOC, kWait, from, nullptr, to));
  EXPECT_TRUE(Holds(Bytes(to), 0x1000, 4));
  EXPECT_TRUE(fake.services.copyUnit.counts.empty());
}

// ---- processor copies ----

TEST_F(TransferTest, ProcessorCopiesKeepToTheSmallerSide) {
  Up();
  SetBcFlags(kProcessorOnly);
  OrrinAllocation* big = New(kKind1, 0x10000);
  OrrinAllocation* small = New(kKind1, 0x1000);
  Fill(Bytes(big), 0x10000, 1);
  ASSERT_EQ(kOrrinOk, Route(ORRIN_XFER_ALLOC_TO_ALLOC, kWait, big, nullptr, small));
  EXPECT_TRUE(Holds(Bytes(small), 0x1000, 1));
  // The small allocation's backing vector must keep its length.
  EXPECT_EQ(0x1000u, fake.services.memoryManager.memory[small->current.mmObject].size());
}

TEST_F(TransferTest, LinearViewsCopyRowsOfTheSmallerPitchAndHeight) {
  Up();
  SetBcFlags(kProcessorOnly);
  OrrinAllocation* from = New(kKind1, 4096);
  OrrinAllocation* to = New(kKind1, 4096);
  Fill(Bytes(from), 4096, 2);
  // Width 64 in format 32 makes 256 bytes a row, so pitch 256 is tight and pitch 512 leaves a gap
  // of 256 after each row.
  auto view = [](ULONG pitch, ULONG height, ULONGLONG offset) {
    OrrinView v{};
    v.tilingKind = 1;
    v.format = 32;
    v.width = 64;
    v.pitch = pitch;
    v.height = v.rows = height;
    v.offset = offset;
    v.slices = 1;
    return v;
  };
  struct Row {
    const char* name;
    OrrinView first, second;
    ULONG status, rows;
  };
  // Eight rows at pitch 512 fill the 4096 bytes exactly. Moved to offset 1024 they would end at
  // 5120, so the copy is declined as a whole and not cut short.
  const Row rows[] = {
      {"pitches 256 and 512", view(256, 8, 0), view(512, 8, 0), kOrrinOk, 8},
      {"the destination holds four rows", view(256, 8, 0), view(512, 4, 0), kOrrinOk, 4},
      {"the destination runs past its allocation", view(256, 8, 0), view(512, 8, 1024), kXferDeclined, 0},
      {"the source starts past its allocation", view(256, 8, 4096), view(512, 8, 0), kXferDeclined, 0},
  };
  // The row is taken by value because Route receives pointers to its views, while the table is
  // const.
  for (Row r : rows) {
    std::memset(Bytes(to), 0xEE, 4096);
    EXPECT_EQ(r.status, Route(ORRIN_XFER_VIEW_TO_VIEW, kWait, from, &r.first, to, &r.second)) << r.name;
    for (ULONG y = 0; y < 8; ++y) {
      const BYTE* row = Bytes(to) + 512 * y;
      const bool copied = y < r.rows;
      // Rows that should not be copied must differ from the source, so a declined request that had
      // already moved some rows would fail here.
      EXPECT_EQ(copied, std::memcmp(row, Bytes(from) + 256 * y, 256) == 0) << r.name << " row " << y;
      // Byte 256 is the first one in the gap after a destination row. It stays 0xEE only if the
      // copy uses the smaller pitch as its row length.
      EXPECT_EQ(0xEE, row[256]) << r.name << " row " << y;
    }
  }
}

TEST_F(TransferTest, ProcessorCopyNeedsAGpuAndMovesOverlappingRanges) {
  Up();
  OrrinAllocation* a = New(kKind1, 64);
  // The last argument is null, and the call is refused although both allocations are valid.
  EXPECT_FALSE(bOrrinCpuCopy(ORRIN_XFER_ALLOC_TO_ALLOC, kWait, &scope, a, nullptr, a, nullptr, nullptr));
  // Each shift is below the 4096 bytes moved, so source and destination overlap. Moving up needs
  // the copy to run from the end and moving down from the start; memmove on a second buffer gives
  // the reference for both.
  for (ULONG shift : {1u, 600u, 3000u}) {
    std::vector<BYTE> buffer(8192), expected(8192);
    Fill(buffer.data(), 8192, 3);
    expected = buffer;
    std::memmove(expected.data() + shift, expected.data(), 4096);
    vOrrinCpuMove(&scope, buffer.data() + shift, buffer.data(), 4096);
    EXPECT_EQ(expected, buffer) << "forward by " << shift;
    Fill(buffer.data(), 8192, 3);
    expected = buffer;
    std::memmove(expected.data(), expected.data() + shift, 4096);
    vOrrinCpuMove(&scope, buffer.data(), buffer.data() + shift, 4096);
    EXPECT_EQ(expected, buffer) << "backward by " << shift;
  }
}

// ---- copy-engine set-up ----

TEST_F(TransferTest, SetUpByFamily) {
  Up();
  OrrinCopyEngine* e = pOrrinCopyEngine(&scope);
  EXPECT_EQ(0x290u, e->BcFlags);
  EXPECT_EQ(bOrrinDmaCopy8, e->pfnDmaCopy);
  EXPECT_EQ(5u, fake.root->info->engineKind);
  EXPECT_EQ(reinterpret_cast<void*>(kCopyModuleMarker), scope.binding[0]);
  struct Row {
    ULONG family, chip;
    OrrinDmaRoutine dma;
    ULONG format, bytes, kind, width, pitch;
  };
  // The wide limits do not follow from the chip code alone: 0x38 gives 0x3FFF and 0xFFFF on family
  // 4, but 0x1FFF and 0x3FFF on families 6 and 7. Families 1 and 2 get no DMA routine at all.
  const Row rows[] = {
      {1, 0x10, nullptr, 16, 2, 1, 0x1FFF, 0x3FFF},          {2, 0x10, nullptr, 8, 1, 2, 0x1FFF, 0x3FFF},
      {4, 0x38, bOrrinDmaCopy35, 32, 4, 3, 0x3FFF, 0xFFFF},  {5, 0x3A, bOrrinDmaCopy35, 32, 4, 3, 0x3FFF, 0xFFFF},
      {3, 0x37, bOrrinDmaCopy35, 32, 4, 3, 0x1FFF, 0x3FFF},  {6, 0x38, bOrrinDmaCopy6, 0, 0, 5, 0x1FFF, 0x3FFF},
      {7, 0x38, bOrrinDmaCopy7, 0, 0, 5, 0x1FFF, 0x3FFF},
  };
  OrrinAdapterInfo* info = fake.root->info;
  // The adapter info is shared and the rows overwrite it. It is put back before the test ends,
  // because registerBlock would otherwise point into the local vector after its life is over.
  const OrrinAdapterInfo saved = *info;
  std::vector<ULONG> registers(0x2000, 0);  // the copy module reads its vertex-control word there
  info->registerBlock = registers.data();
  info->allocationAlignment = 0x1000;
  for (const Row& r : rows) {
    info->family = r.family;
    info->chipCode = r.chip;
    // Each row starts from a copy of the scope with an empty binding, so whatever is found there
    // afterwards was put there by this set-up and not by the one in Up.
    OrrinCallScope fresh = scope;
    fresh.binding[0] = nullptr;
    EXPECT_TRUE(bOrrinCopyEngineSetup(&fresh)) << r.family;
    EXPECT_EQ(r.dma, e->pfnDmaCopy) << r.family;
    const bool module = r.family >= 3 && r.family <= 5;
    // Families 3 to 5 keep the copy module's tiling slot there, in its own form.
    if (r.family >= 6) {
      EXPECT_EQ(reinterpret_cast<OrrinTileCopyRoutine>(ulOrrinSoftwareTiledCopy), e->pfnTileCopy) << r.family;
    } else {
      EXPECT_EQ(module, e->pfnTileCopy != nullptr) << r.family;
    }
    EXPECT_EQ(module, e->pfnModuleCopy != nullptr) << r.family;
    EXPECT_EQ(module, e->pfnModuleHostData != nullptr) << r.family;
    EXPECT_EQ(module, fresh.binding[0] != nullptr && fresh.binding[0] != reinterpret_cast<void*>(kCopyModuleMarker));
    // The module bound for this row is released before the next row sets up the same copy engine
    // again.
    if (module) {
      EXPECT_TRUE(bOrrinCopyEngineRelease(&fresh));
    }
    EXPECT_EQ(r.format, e->ulLinearFormat);
    EXPECT_EQ(r.bytes, e->ulLinearElementBytes);
    EXPECT_EQ(r.kind, info->engineKind);
    EXPECT_EQ(r.width, e->ulMaxWidth) << r.family << " chip " << r.chip;
    EXPECT_EQ(r.pitch, e->ulMaxPitch) << r.family << " chip " << r.chip;
  }
  info->family = 3;
  e->BcFlags = 0x290;
  EXPECT_EQ(0u, ulOrrinForceDmaOnly(&scope));
  vOrrinRestoreBcFlags(&scope, 0);
  EXPECT_EQ(0x290u, e->BcFlags) << "below family 6 the pair changes nothing";
  *info = saved;
  // The loop left the engine with the values of its last rows, so it is set up again for the
  // restored adapter before the switches are tested.
  EXPECT_TRUE(bOrrinCopyEngineSetup(&scope));
  EXPECT_EQ(0x290u, ulOrrinForceDmaOnly(&scope));
  // The low six bits go from 0x10 to 0x0F: the bit that held the register DMA off is cleared and
  // the four below it, the processor's among them, are set. The higher bits stay. The return value
  // is the word before the change, which is what vOrrinRestoreBcFlags takes back.
  EXPECT_EQ(0x28Fu, e->BcFlags);
  vOrrinRestoreBcFlags(&scope, 0x290);
  EXPECT_TRUE(bOrrinSetBcFlags(&scope, 0xFFFF));
  // 0x290 without its low six bits is 0x280, and 0x3F from the request makes 0x2BF. The getter
  // then answers those six bits alone.
  EXPECT_EQ(0x2BFu, e->BcFlags) << "only bits 0-5 change";
  EXPECT_EQ(0x3Fu, ulOrrinGetBcFlags(&scope));
}

TEST_F(TransferTest, TheProcessorCopyFollowsTheBusVendorAndFeatureBits) {
  Up();
  OrrinAdapterInfo* info = fake.root->info;
  OrrinCopyEngine* e = pOrrinCopyEngine(&scope);
  struct Row {
    ULONG vendor, features;
    OrrinCpuCopyRoutine routine;
  };
  // The first two rows have the same feature bits, so the vendor decides between them. The second
  // and third have the same vendor, so bit 3 decides between the aligned routine and the plain SSE
  // one.
  const Row rows[] = {{kOrrinBusVendorKind10000, 0xC, pBcCopyStream},
                      {kOrrinBusVendorKind1, 0xC, pBcCopySseAligned},
                      {kOrrinBusVendorKind1, 0x4, pBcCopySse},
                      {kOrrinBusVendorOther, 0x0, ulOrrinPlainCopy}};
  const OrrinAdapterInfo saved = *info;
  for (const Row& r : rows) {
    info->busVendor = r.vendor;
    info->featureWord = r.features;
    vOrrinSelectCpuCopy(&scope);
    EXPECT_EQ(r.routine, e->pfnCpuCopy) << std::hex << r.vendor << " " << r.features;
  }
  *info = saved;
}

// ---- copy shapes ----

TEST(CopyShapes, LinearRangesAsRows) {
  struct Row {
    ULONG count;
    BOOL wide;
    bool engine;
    OrrinCopyShape shape;
  };
  // The engine shape cuts a range into full rows and a remainder: 5000 is 4 rows of 1024 and 904
  // left over, while 1023 gives no row at all. The wide form uses rows of 0x4000 bytes, so 0x4001
  // is one row and one byte.
  const Row rows[] = {
      {8191, FALSE, false, {8, 0, 8191, 1, 8191}},   {1023, FALSE, true, {32, 1024, 256, 0, 1023}},
      {0x4001, TRUE, true, {32, 0x4000, 4096, 1, 1}}, {5000, FALSE, true, {32, 1024, 256, 4, 904}},
  };
  for (const Row& r : rows) {
    OrrinCopyShape s{};
    if (r.engine) {
      vOrrinLinearShapeEngine(r.count, r.wide, &s);
    } else {
      // A range of 8191 bytes is shaped without the scope, so null is enough. From 8192 on the
      // engine's linear format comes in, which ShapesThatNeedTheAdapter covers.
      vOrrinLinearShapeBlit(nullptr, r.count, &s);
    }
    EXPECT_EQ(r.shape.format, s.format) << r.count;
    EXPECT_EQ(r.shape.pitch, s.pitch) << r.count;
    EXPECT_EQ(r.shape.width, s.width) << r.count;
    EXPECT_EQ(r.shape.rows, s.rows) << r.count;
    EXPECT_EQ(r.shape.remainder, s.remainder) << r.count;
  }
}

TEST_F(TransferTest, ShapesThatNeedTheAdapter) {
  Up();
  OrrinCopyShape s{};
  pOrrinCopyEngine(&scope)->ulLinearFormat = 32;
  pOrrinCopyEngine(&scope)->ulLinearElementBytes = 4;
  // With 4-byte elements, 8192 bytes become a single row of 2048 elements with nothing left over.
  vOrrinLinearShapeBlit(&scope, 8192, &s);
  EXPECT_EQ(1u, s.rows);
  EXPECT_EQ(0u, s.remainder);
  EXPECT_EQ(2048u, s.width);
  struct Row {
    ULONG family, format, width, outFormat, outWidth;
  };
  // A row of width 4 is one block: 16 bytes of "DXT2", eight 2-byte elements, nothing past the row.
  const Row rows[] = {{4, 172, 4, 171, 8},  {4, 171, 5, 171, 8}, {4, 171, 1, 171, 4},
                      {6, 171, 5, 64, 2},   {6, 172, 4, 128, 1}, {8, 32, 7, 32, 7}};
  OrrinAdapterInfo* info = fake.root->info;
  // Widths round up to whole blocks of four. Width 5 makes two blocks, which are 8 elements on
  // family 4 and 2 on family 6; width 1 makes one block, 4 elements on family 4. Format 32 has no
  // blocks and passes unchanged.
  for (const Row& r : rows) {
    info->family = r.family;
    ULONG format = r.format, width = r.width;
    EXPECT_TRUE(bOrrinBlockAdjust(&scope, &format, &width));
    EXPECT_EQ(r.outFormat, format) << r.family << "/" << r.format << "/" << r.width;
    EXPECT_EQ(r.outWidth, width) << r.family << "/" << r.format << "/" << r.width;
  }
  // A width of zero is refused, not rounded up to a block.
  ULONG format = 171, width = 0;
  EXPECT_FALSE(bOrrinBlockAdjust(&scope, &format, &width));
  info->family = 8;
  const OrrinCopyEngine* e = pOrrinCopyEngine(&scope);
  for (ULONG tiling : {1u, 2u, 3u, 4u, 7u, 8u}) EXPECT_TRUE(bOrrinModuleFits(0x800, 256, 16, 64, tiling, e)) << tiling;
  for (ULONG tiling : {5u, 6u}) EXPECT_FALSE(bOrrinModuleFits(0x800, 256, 16, 64, tiling, e)) << tiling;
  // 0x820 is 32 bytes past a 2048-byte boundary. The same offset is accepted for tiling 1 in the
  // next check.
  EXPECT_FALSE(bOrrinModuleFits(0x820, 256, 16, 64, 2, e)) << "tiled needs 2048-byte alignment";
  EXPECT_TRUE(bOrrinModuleFits(0x820, 48, 16, 64, 1, e));
  EXPECT_FALSE(bOrrinModuleFits(0x800, 256, 8192, 64, 1, e));
  ULONG code = 0;
  EXPECT_TRUE(bOrrinModuleFormat6(26, &code));
  EXPECT_EQ(36u, code);
  EXPECT_FALSE(bOrrinModuleFormat6(5, &code));
  // The code still held 36 from the call before, so zero shows that a failing call clears its
  // output.
  EXPECT_EQ(0u, code);
  ULONG out = 0;
  EXPECT_TRUE(bOrrinModuleTiling(6, 11, &out));
  EXPECT_FALSE(bOrrinModuleTiling(6, 2, &out)) << "no hardware tile mode";
  EXPECT_FALSE(bOrrinModuleTiling(9, 1, &out));
  EXPECT_TRUE(bOrrinModuleTiling(4, 8, &out));
  // Each family its own table: kind 12 has a tile mode on family 6, none on family 8; nothing outside
  // families 6..8 and kinds 1..21.
  EXPECT_TRUE(bOrrinTileModeSupported(6, 12));
  EXPECT_TRUE(bOrrinTileModeSupported(8, 11));
  // The first two pairs lack a tile mode inside the valid ranges. The others lie just outside
  // them: families 5 and 9, then kinds 0 and 22.
  for (const auto& [family, kind] : {std::pair{8u, 12u}, {6u, 2u}, {5u, 11u}, {9u, 11u}, {6u, 0u}, {6u, 22u}}) {
    EXPECT_FALSE(bOrrinTileModeSupported(family, kind)) << family << "/" << kind;
  }
}

// ---- the display events' save and restore ----

struct SaveRestoreTest : MoveTest {
  // Saves a frame-buffer allocation, loses its bytes, restores it; answers the chunks the unit copied.
  size_t SaveLoseRestore(bool stuck) {
    // Needed for the stuck case, where both the save and the restore wait for the unit until the
    // time runs out.
    VirtualTime time;
    Up();
    OrrinAllocation* a = New(kKind1 | kSaveAllowed, 0x3000);
    Fill(Bytes(a), 0x3000, 5);
    fake.services.copyUnit.stuck = stuck;
    OrrinCallScope device = Scope();
    // Event 0x4 saves and 0x8 restores, and they must come in that order: the restore relies on
    // the backing copy and the pending flag that the save leaves behind.
    EXPECT_EQ(1u, ulOrrinResidencyHandler(&device, 0x4));
    const ULONG saved = kAllocBackingCopy | kAllocContentsSaved | kAllocRestorePending;
    EXPECT_EQ(saved, a->stateFlags & saved);
    EXPECT_TRUE(Holds(static_cast<BYTE*>(a->gpu0.cpuAddress), 0x3000, 5));
    // Without this wipe the contents would match even if the restore did nothing.
    std::memset(Bytes(a), 0, 0x3000);  // the display went away
    EXPECT_EQ(1u, ulOrrinResidencyHandler(&device, 0x8));
    EXPECT_TRUE(Holds(Bytes(a), 0x3000, 5));
    EXPECT_NE(0u, a->stateFlags & kAllocContentsRestored);
    // This word keeps the register DMA off, yet the unit copies during the events, so the handler
    // has to change the switches for the move and put them back, also when the unit hangs.
    EXPECT_EQ(0x290u, pOrrinCopyEngine(&device)->BcFlags) << "the switches come back";
    return fake.services.copyUnit.counts.size();
  }
};

// 0x3000 bytes fit in one chunk, so two counts mean one chunk out and one back.
TEST_F(SaveRestoreTest, TheCopyUnitMovesTheFrameBufferContentsOutAndBack) { EXPECT_EQ(2u, SaveLoseRestore(false)); }

// No chunk is recorded, but the helper still checks the contents after both events, so the
// processor must have moved them.
TEST_F(SaveRestoreTest, AHungUnitLeavesTheMoveToTheProcessor) { EXPECT_EQ(0u, SaveLoseRestore(true)); }

}  // namespace

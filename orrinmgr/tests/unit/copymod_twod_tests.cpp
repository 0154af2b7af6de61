// Two-dimensional engine copies and fills: the register blocks per rectangle (decoded), relocations,
// walking directions, clip lists, end-of-batch writes and colour conversion, and the rectangles
// carried out on the model of the engine.
#include <cstring>

#include "copymod_fixture.h"
#include "sim/gpu/two_d_engine.h"

namespace {

using Writes = std::vector<std::pair<ULONG, ULONG>>;

// Each test starts with a context for chip 57, 4096 bytes of command space and four relocation
// places. Relocations are recorded only when a test also sets the submit flag. A test that needs
// another chip destroys this context and creates its own.
struct TwoDTest : CopyModuleTest {
  BcRelocation relocs[4] = {};
  void SetUp() override {
    CopyModuleTest::SetUp();
    ASSERT_EQ(kBcOk, Create(57));
    Room(4096);
    submission.relocArray = relocs;
    submission.relocCapacity = 4;
  }
  // The rectangles are 16 by 4 pixels in both places, 36 to the right and 72 down from source to
  // destination. The keys are set so that their register writes can be recognised.
  static BcCopyRequest Copy() {
    BcCopyRequest q{};
    q.source = {0x11, 0x1000, 1024, 21, 1};
    q.destination = {0x22, 0x80000, 2048, 21, 2};
    q.sourceRect = {4, 8, 20, 12};
    q.destinationRect = {40, 80, 56, 84};
    q.sourceKey = 0xAAAA;
    q.destinationKey = 0xBBBB;
    return q;
  }
  static BcFillRequest Fill(ULONG format, ULONG color) {
    BcFillRequest q{};
    q.destination = {0x22, 0x80000, 2048, format, 1};
    q.rect = {3, 5, 13, 25};
    q.color = color;
    return q;
  }
  // The start is an index into the decoded writes, not a register or a byte offset. Writes after
  // the expected ones are not looked at, so tests that need an exact length also check Written.
  void ExpectWrites(const Writes& expected, size_t from = 0) {
    const auto d = Decoded();
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_GE(d.writes.size(), from + expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& got = d.writes[from + i];
      EXPECT_EQ(expected[i].first, got.reg) << "write " << i << ": " << sim::DescribeWrite(got);
      EXPECT_EQ(expected[i].second, got.value) << "register 0x" << std::hex << got.reg;
    }
  }
};

TEST_F(TwoDTest, OneCopyRectangleIsTheEighteenWritesOfTheTable) {
  BcCopyRequest q = Copy();
  submission.submitFlags = kBcSubmitRelocations;
  ASSERT_EQ(kBcOk, record.pfnBcCopy2D(&q, &submission, &cmd, &bytes));
  // Each of the 18 writes takes a header dword and a value dword, 8 bytes together. The byte count
  // falls by as much as the stream grows.
  EXPECT_EQ(144u, Written());
  EXPECT_EQ(4096u - 144, bytes);
  ExpectWrites({{0x051B, 6u << 8 | 0x52CC30FF}, {0x056B, 0x1000}, {0x056C, 1024}, {0x0501, 0x80000}, {0x0502, 2048},
                {0x05C0, 1}, {0x05C1, 0}, {0x05B4, 1u << 15 ^ 1u << 31}, {0x0570, 0}, {0x0571, 0xAAAA},
                {0x0572, 0xBBBB}, {0x0573, 0xFFFFFF}, {0x05BD, 12u << 16 | 20}, {0x05BB, 80u << 16 | 40},
                {0x05BC, 84u << 16 | 56}, {0x050D, 8u << 16 | 4}, {0x050E, 80u << 16 | 40}, {0x050F, 4u << 16 | 16}});
  ASSERT_EQ(2u, submission.relocCount);
  EXPECT_EQ(kBcRelocSource, relocs[0].kind);
  // Write n has its value in dword 2n + 1. The source offset is write 1, dword 3 or byte 12, and
  // the destination offset is write 3, dword 7 or byte 28. A position on the header would patch
  // the wrong dword.
  EXPECT_EQ(3u * 4, relocs[0].position) << "the source offset's value dword";
  EXPECT_EQ(0x1000u, relocs[0].offset);
  EXPECT_EQ(0x11u, relocs[0].handle);
  EXPECT_EQ(kBcRelocDestination, relocs[1].kind);
  EXPECT_EQ(7u * 4, relocs[1].position);
  EXPECT_EQ(0x22u, relocs[1].handle);
}

TEST_F(TwoDTest, AnOverlappingCopyOneRowBelowWalksBottomUpFromTheLeftEdge) {
  BcCopyRequest q = Copy();
  // Both sides now name the same surface, so the rectangles are compared for overlap. The
  // destination is the source moved down by one row.
  q.destination = q.source;
  q.destination.format = 21;
  q.destinationRect = {4, 9, 20, 13};
  ASSERT_EQ(kBcOk, ulBcCopy2D(&q, &submission, &cmd, &bytes));
  EXPECT_EQ(kBcCopyOverlap | kBcCopyLeftToRight, q.copyFlags & 0x700);
  // Bit 31 stands for left to right and bit 15 for top to bottom, so only bit 31 is left. Walking
  // upwards reads each source row before the copy overwrites it.
  ExpectWrites({{0x05B4, 1u << 31}}, 7);
  // A bottom-up walk starts on the last row inside the rectangle. The bottoms are 12 and 13 and
  // are exclusive, so the start rows are 11 and 12, while the left edge stays at 4.
  ExpectWrites({{0x050D, 11u << 16 | 4}, {0x050E, 12u << 16 | 4}}, 15);
}

TEST_F(TwoDTest, TheWalkingDirectionFollowsTheOverlap) {
  const struct {
    BcRect destination;
    ULONG flags;
  } cases[] = {
      {{4, 8, 20, 12}, kBcCopyOverlap | kBcCopyLeftToRight | kBcCopyTopToBottom},  // onto itself
      {{6, 7, 22, 11}, kBcCopyOverlap | kBcCopyTopToBottom},                       // right and up
      {{20, 12, 30, 20}, kBcCopyOverlap},                                         // touching corners overlap
      {{21, 8, 30, 12}, kBcCopyLeftToRight | kBcCopyTopToBottom},                  // apart
  };
  for (const auto& c : cases) {
    BcCopyRequest q = Copy();
    q.destination.offset = q.source.offset;
    q.destinationRect = c.destination;
    // The module works out the three direction bits anew and writes them back into the request, so
    // a request used twice must not keep the old direction.
    q.copyFlags = 0x700;  // stale bits go
    Room(4096);
    ASSERT_EQ(kBcOk, ulBcCopy2D(&q, &submission, &cmd, &bytes));
    EXPECT_EQ(c.flags, q.copyFlags) << c.destination.left << "," << c.destination.top;
  }
  // With relocations the surfaces are the handles: equal offsets of two allocations do not overlap.
  BcCopyRequest q = Copy();
  q.destination.offset = q.source.offset;
  q.destinationRect = q.sourceRect;
  submission.submitFlags = kBcSubmitRelocations;
  Room(4096);
  ASSERT_EQ(kBcOk, ulBcCopy2D(&q, &submission, &cmd, &bytes));
  // The two handles differ, so the offsets are relative to different allocations and the plain
  // direction is used even though offsets and rectangles are equal.
  EXPECT_EQ(kBcCopyLeftToRight | kBcCopyTopToBottom, q.copyFlags);
}

TEST_F(TwoDTest, AFillIsTheNineWritesAndColourZeroIsWrittenRaw) {
  BcFillRequest q = Fill(23, 0);
  ASSERT_EQ(kBcOk, record.pfnBcFill2D(&q, &submission, &cmd, &bytes));
  // Nine writes of 8 bytes are 72. The last value packs the size with the height above the width:
  // 25 - 5 = 20 and 13 - 3 = 10.
  EXPECT_EQ(72u, Written());
  ExpectWrites({{0x051B, 4u << 8 | 0x52F030DA}, {0x0501, 0x80000}, {0x0502, 2048}, {0x05C0, 0},
                {0x05BB, 5u << 16 | 3}, {0x05BC, 25u << 16 | 13}, {0x051F, 0}, {0x050E, 5u << 16 | 3},
                {0x050F, 20u << 16 | 10}});
  EXPECT_EQ(0u, submission.relocCount) << "no relocations without the submit flag";
}

TEST_F(TwoDTest, FillColoursConvertPerFormat) {
  // The four channels differ and have their high bits set, so a swapped pair or a wrong shift
  // changes the pixel. In format 23 red 0xFF >> 3 is 0x1F, green 0x80 >> 2 is 0x20 and blue 0x40
  // >> 3 is 0x08. Formats 31 and 35 widen 8 bits to 10 by repeating the top two bits below, so
  // 0x80 becomes 0x202.
  const ULONG c = 0x80FF8040;  // a = 0x80, r = 0xFF, g = 0x80, b = 0x40
  const struct {
    ULONG format, color, pixel;
  } cases[] = {
      {21, c, c},
      {22, c, c},
      {23, c, 0x1F << 11 | 0x20 << 5 | 0x08},
      {24, c, 0x1F << 10 | 0x10 << 5 | 0x08},
      {25, c, 0x8000 | 0x1F << 10 | 0x10 << 5 | 0x08},
      {25, 0x00FF8040, 0x1F << 10 | 0x10 << 5 | 0x08},  // alpha 0: bit 15 clear
      {26, c, 0x8u << 12 | 0xF << 8 | 0x8 << 4 | 0x4},
      {29, c, 0x80u << 8 | 0x7 << 5 | 0x4 << 2 | 0x1},
      {30, c, 0xFu << 8 | 0x8 << 4 | 0x4},
      {31, c, 2u << 30 | (0x40u << 2 | 1) << 20 | (0x80u << 2 | 2) << 10 | (0xFFu << 2 | 3)},
      {32, c, 0x80u << 24 | 0x40 << 16 | 0x80 << 8 | 0xFF},
      {35, c, 2u << 30 | (0xFFu << 2 | 3) << 20 | (0x80u << 2 | 2) << 10 | (0x40u << 2 | 1)},
  };
  for (const auto& k : cases) {
    ULONG pixel = 0;
    ASSERT_TRUE(bBcConvertFillColor(k.format, k.color, &pixel)) << k.format;
    EXPECT_EQ(k.pixel, pixel) << "format " << k.format;
  }
  ULONG pixel = 0;
  // A failed conversion does not always refuse the fill. Format 28 is filled with the colour as
  // given, as shown below, while format 36 with a nonzero colour is refused.
  EXPECT_FALSE(bBcConvertFillColor(28, c, &pixel));
  EXPECT_FALSE(bBcConvertFillColor(36, c, &pixel));

  BcFillRequest q = Fill(25, 0x00FF8040);
  ASSERT_EQ(kBcOk, ulBcFill2D(&q, &submission, &cmd, &bytes));
  // The colour register is the seventh of a fill's nine writes, hence index 6.
  ExpectWrites({{0x051F, 0x1F << 10 | 0x10 << 5 | 0x08}}, 6);
  BcFillRequest raw = Fill(28, 0x12345678);  // 8-bit: written as given
  Room(4096);
  ASSERT_EQ(kBcOk, ulBcFill2D(&raw, &submission, &cmd, &bytes));
  ExpectWrites({{0x051F, 0x12345678}}, 6);
}

TEST_F(TwoDTest, RefusalsComeBeforeAnyWrite) {
  struct Case {
    ULONG destinationFormat, sourceTiling, destinationTiling, status;
  };
  // Square tiles need 2-byte elements, so tiling 7 fails for format 21 while 7 and 8 pass for DXT1
  // and 23. Tiling 3 is refused for the source, though the tests on the engine model accept it for
  // the destination.
  const Case cases[] = {
      {33, 1, 1, kBcUnknownFormat},  {21, 3, 1, kBcBadTiling}, {21, 1, 5, kBcBadTiling},
      {21, 1, 7, kBcBadTiling},      {23, 1, 8, kBcOk},        {BcFourCc('D', 'X', 'T', '1'), 1, 7, kBcOk},
  };
  for (const Case& c : cases) {
    BcCopyRequest q = Copy();
    q.destination.format = c.destinationFormat;
    q.source.tiling = c.sourceTiling;
    q.destination.tiling = c.destinationTiling;
    Room(4096);
    EXPECT_EQ(c.status, ulBcCopy2D(&q, &submission, &cmd, &bytes)) << c.destinationFormat;
    // A refused copy writes nothing, and an accepted one writes the full 144 bytes of its single
    // rectangle.
    EXPECT_EQ(c.status == kBcOk ? 144u : 0u, Written());
  }
  BcFillRequest bad = Fill(36, 0x1);
  Room(4096);
  EXPECT_EQ(4u, ulBcFill2D(&bad, &submission, &cmd, &bytes)) << "a colour that cannot be converted";
  EXPECT_EQ(0u, Written());
  BcFillRequest unknown = Fill(41, 0x1);
  unknown.destination.tiling = 8;  // 8-bit data type: no square tiles
  EXPECT_EQ(kBcBadTiling, ulBcFill2D(&unknown, &submission, &cmd, &bytes));
  EXPECT_EQ(0u, Written());
}

TEST_F(TwoDTest, ArgumentsAndTheContextAreCheckedFirst) {
  BcCopyRequest q = Copy();
  BYTE* none = nullptr;
  EXPECT_EQ(kBcBadArgument, ulBcCopy2D(&q, &submission, nullptr, &bytes));
  // The pointer to the write position is good here, but the position it leads to is null, which
  // must be caught separately.
  EXPECT_EQ(kBcBadArgument, ulBcCopy2D(&q, &submission, &none, &bytes));
  EXPECT_EQ(kBcBadArgument, ulBcCopy2D(&q, &submission, &cmd, nullptr));
  EXPECT_EQ(kBcBadArgument, ulBcFill2D(nullptr, &submission, &cmd, &bytes));
  BcSubmission empty{};
  EXPECT_EQ(kBcBadArgument, ulBcFill2D(&q, &empty, &cmd, &bytes));
  // The chip is checked again on each call, not only at creation. It is restored before the tag is
  // cleared, so the next refusal is due to the tag alone.
  Context()->chipCode = 30;
  EXPECT_EQ(kBcUnsupported, ulBcCopy2D(&q, &submission, &cmd, &bytes));
  Context()->chipCode = 57;
  Context()->tag = 0;
  EXPECT_EQ(kBcBadArgument, ulBcCopy2D(&q, &submission, &cmd, &bytes));
  // The tag has to be restored, because destruction ignores a context without it and the
  // allocation would stay behind.
  Context()->tag = kBcContextTag;
  EXPECT_EQ(0u, Written());
}

TEST_F(TwoDTest, ClipListsResumeFromTheirIndexAndStopWhenSpaceRunsOut) {
  const BcRect clips[3] = {{40, 80, 44, 82}, {44, 80, 56, 84}, {50, 83, 51, 84}};
  BcCopyRequest q = Copy();
  // The clip record turns clipping on and gives three rectangles, starting at index 0. The copy
  // then emits one block of writes for each clip instead of one for the whole destination.
  q.clip = {1, 3, clips, 0, 0};
  submission.endFlags = kBcEndFlushWait;
  // Each rectangle needs 144 bytes and keeps 16 free for the end writes. The first leaves 160,
  // which is just enough for the second; the 16 that remain are too few for a third but hold the
  // end writes.
  Room(160 + 144);  // two rectangles, then no room for a third
  EXPECT_EQ(kBcNoCommandSpace, ulBcCopy2D(&q, &submission, &cmd, &bytes));
  EXPECT_EQ(1u, q.clip.lastDone);
  EXPECT_EQ(288u + 16, Written()) << "the two rectangles stay and the batch is ended";
  ExpectWrites({{0x0D0B, 15}, {0x05C8, 0x10000}}, 36);
  // The second clip's source is the request's source moved as the destination was.
  ExpectWrites({{0x05BD, 12u << 16 | 20}, {0x05BB, 80u << 16 | 44}}, 18 + 12);
  // Source minus destination is -36 across and -72 down, so the second clip's corner (44, 80)
  // becomes (8, 8). The index skips the first rectangle's 18 writes and 15 more.
  ExpectWrites({{0x050D, 8u << 16 | 8}}, 18 + 15);

  // The caller sets the next index itself, to lastDone + 1. Only the third clip is left, so the
  // output is one rectangle and the end writes.
  q.clip.firstIndex = 2;
  Room(4096);
  ASSERT_EQ(kBcOk, ulBcCopy2D(&q, &submission, &cmd, &bytes));
  EXPECT_EQ(2u, q.clip.lastDone);
  EXPECT_EQ(144u + 16, Written());
  ExpectWrites({{0x0D0B, 15}, {0x05C8, 0x10000}}, 18);

  q.clip.firstIndex = 3;
  Room(4096);
  ASSERT_EQ(kBcOk, ulBcCopy2D(&q, &submission, &cmd, &bytes));
  EXPECT_EQ(0u, Written()) << "nothing to do writes nothing, not even the end";

  q.clip.rects = nullptr;
  // The start index still equals the count, so nothing would be copied, yet a missing list is
  // refused all the same.
  EXPECT_EQ(5u, ulBcCopy2D(&q, &submission, &cmd, &bytes));
}

TEST_F(TwoDTest, EndWritesFollowTheFlagsAndTheShaderGeneration) {
  BcFillRequest q = Fill(21, 0x1);
  submission.endFlags = kBcEndFlush | kBcEndFlushWait;  // flush only is tested first
  ASSERT_EQ(kBcOk, ulBcFill2D(&q, &submission, &cmd, &bytes));
  // With both flags set, only the single flush write follows the fill's nine writes, so the total
  // is 72 + 8 = 80 bytes.
  ExpectWrites({{0x0D0B, 5}}, 9);
  EXPECT_EQ(80u, Written());
  vBcDestroyByInterface(&record);
  ASSERT_EQ(kBcOk, Create(61));
  Room(4096);
  submission.endFlags = kBcEndFlushWait;
  ASSERT_EQ(kBcOk, ulBcFill2D(&q, &submission, &cmd, &bytes));
  // Chip 61 ends a batch with a different first register than chip 57, while the wait write that
  // follows is the same.
  ExpectWrites({{0x05C5, 0}, {0x05C8, 0x10000}}, 9);
  // A fill takes 72 bytes and its end 16, so 84 is 4 short. The fill alone would fit, but then the
  // batch could not be ended.
  Room(84);
  EXPECT_EQ(kBcNoCommandSpace, ulBcFill2D(&q, &submission, &cmd, &bytes));
  EXPECT_EQ(0u, Written()) << "no rectangle, so no end writes either";
  EXPECT_EQ(84u, bytes);
}

TEST_F(TwoDTest, AMissingOrFullRelocationArrayLeavesNoPartOfTheRectangle) {
  submission.submitFlags = kBcSubmitRelocations;
  BcCopyRequest q = Copy();
  submission.relocCount = 3;  // one place left, two needed
  EXPECT_EQ(kBcRelocationsFull, ulBcCopy2D(&q, &submission, &cmd, &bytes));
  // Either both relocations are recorded or neither is. A single entry left behind would refer to
  // a rectangle that was never written.
  EXPECT_EQ(3u, submission.relocCount);
  EXPECT_EQ(0u, Written());
  submission.relocArray = nullptr;
  submission.relocCount = 0;
  EXPECT_EQ(kBcRelocationsFull, ulBcCopy2D(&q, &submission, &cmd, &bytes));
  q.source.handle = q.destination.handle = 0;  // nothing to relocate: no array needed
  ASSERT_EQ(kBcOk, ulBcCopy2D(&q, &submission, &cmd, &bytes));
  // The refused calls left the write position where it was, so the count is that of this one copy.
  EXPECT_EQ(144u, Written());
}

}  // namespace

// ---- on the model of the engine ----

namespace {

// The module's rectangles carried out by the model of the two-dimensional engine, against a CPU
// reference: surfaces named by offset alone (no handles, so no relocations) are GPU addresses in one
// block of board memory.
struct TwoDOnTheModel : TwoDTest {
  // The block is placed at GPU address 0, so a surface's offset is also its index in the memory
  // vector. That is what lets the CPU reference and the engine work on the same numbers.
  static constexpr ULONG kBlockBytes = 0x100000;
  std::vector<BYTE> memory = std::vector<BYTE>(kBlockBytes);
  sim::gpu::GpuMemory gpuMemory;
  // The engine is built from gpuMemory and must be declared after it, because members are
  // initialised in the order of declaration.
  sim::gpu::TwoDEngine engine{gpuMemory};

  void SetUp() override {
    TwoDTest::SetUp();
    for (ULONG i = 0; i < kBlockBytes; ++i) memory[i] = static_cast<BYTE>(i * 7 + (i >> 9));
    gpuMemory.Place(0, kBlockBytes, memory.data(), "board memory");
  }
  void Run() {
    // The fault text is evaluated only when the assertion fails, so back() is not called on an
    // empty list after a successful run.
    ASSERT_TRUE(engine.Execute(space.data(), Written() / 4, "copy module")) << engine.Faults().back().text;
  }
  // The reference: each destination element of the rectangle gets the source element it maps to, read
  // before anything is written.
  static void Reference(std::vector<BYTE>& bytes, const BcCopyRequest& q, ULONG element, const BcRect& clip) {
    // Reading from a snapshot gives the result of a copy whose source is read completely first,
    // which is what overlapping rectangles must produce.
    const std::vector<BYTE> before = bytes;
    const BcRect& s = q.sourceRect;
    const BcRect& d = q.destinationRect;
    for (LONG y = clip.top; y < clip.bottom; ++y)
      for (LONG x = clip.left; x < clip.right; ++x)
        std::memcpy(bytes.data() + q.destination.offset + y * q.destination.pitch + x * element,
                    before.data() + q.source.offset + (s.top + y - d.top) * q.source.pitch + (s.left + x - d.left) * element,
                    element);
  }
};

TEST_F(TwoDOnTheModel, CopiesMoveTheirRectanglesInEachElementSize) {
  struct Row {
    ULONG format, element;
    BcRect source, destination;
  };
  const Row rows[] = {
      {28, 1, {4, 8, 20, 12}, {40, 80, 56, 84}},
      {23, 2, {0, 0, 33, 7}, {3, 1, 36, 8}},
      {21, 4, {5, 2, 25, 30}, {0, 0, 20, 28}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.format);
    Room(4096);
    BcCopyRequest q{};
    q.source = {0, 0x1000, 1024, r.format, 1};
    q.destination = {0, 0x80000, 2048, r.format, 1};
    q.sourceRect = r.source, q.destinationRect = r.destination;
    // The expected picture is the whole block and not just the rectangle, so a stray write
    // elsewhere in memory also fails the comparison.
    std::vector<BYTE> expected = memory;
    Reference(expected, q, r.element, r.destination);
    ASSERT_EQ(kBcOk, ulBcCopy2D(&q, &submission, &cmd, &bytes));
    Run();
    EXPECT_TRUE(expected == memory);
  }
}

// Within one surface the module picks the walk from the overlap; walked so, each way moves what was
// there.
TEST_F(TwoDOnTheModel, OverlappingCopiesWithinOneSurfaceMoveWhatWasThere) {
  const BcRect source = {10, 10, 40, 30};
  // The destinations move the source by one row down and up, by three columns right and left, and
  // by two both ways, so each walking direction is needed at least once. A wrong walk would copy
  // elements that it had already overwritten.
  const BcRect destinations[] = {{10, 11, 40, 31}, {10, 9, 40, 29}, {13, 10, 43, 30}, {7, 10, 37, 30}, {12, 12, 42, 32}};
  for (const BcRect& d : destinations) {
    SCOPED_TRACE(testing::Message() << d.left << ", " << d.top);
    Room(4096);
    BcCopyRequest q{};
    // Both sides share offset, pitch and format with no handles, which is what makes the module
    // treat them as one surface.
    q.source = q.destination = {0, 0x2000, 512, 23, 1};
    q.sourceRect = source, q.destinationRect = d;
    std::vector<BYTE> expected = memory;
    Reference(expected, q, 2, d);
    ASSERT_EQ(kBcOk, ulBcCopy2D(&q, &submission, &cmd, &bytes));
    Run();
    EXPECT_TRUE(expected == memory);
  }
}

// A clip list copies only the clip rectangles, each from the source place it maps to.
TEST_F(TwoDOnTheModel, AClipListCopiesEachClipRectangle) {
  const BcRect clips[] = {{42, 80, 48, 82}, {50, 81, 56, 84}};
  BcCopyRequest q = Copy();
  // Without handles the offsets are taken as addresses. Tiling 1 on both sides is also needed,
  // since the reference computes linear positions only.
  q.source.handle = q.destination.handle = 0;
  q.source.tiling = q.destination.tiling = 1;
  q.sourceKey = q.destinationKey = 0;
  q.clip = {1, 2, clips, 0, 0};
  std::vector<BYTE> expected = memory;
  // The source and destination surfaces do not meet, so applying the clips one after another to
  // the same picture gives the right result in either order.
  for (const BcRect& c : clips) Reference(expected, q, 4, c);
  ASSERT_EQ(kBcOk, ulBcCopy2D(&q, &submission, &cmd, &bytes));
  Run();
  EXPECT_EQ(2u, engine.Rectangles());
  EXPECT_TRUE(expected == memory);
}

TEST_F(TwoDOnTheModel, FillsWriteThePixelValueOfTheirFormat) {
  struct Row {
    ULONG format, element;
    ULONG colour, pixel;  // the pixel value worked out from the colour's channels
  };
  // In format 23 red 0x80 gives 0x10 << 11, green 0x40 gives 0x10 << 5 and blue 0xC0 gives 0x18,
  // together 0x8218. Format 28 takes the colour as given, of which one byte fits: 0xC3.
  const Row rows[] = {{28, 1, 0x123456C3, 0xC3}, {23, 2, 0xFF8040C0, 0x8218}, {21, 4, 0x89ABCDEF, 0x89ABCDEF}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.format);
    Room(4096);
    BcFillRequest q = Fill(r.format, r.colour);
    q.destination.handle = 0;
    std::vector<BYTE> expected = memory;
    for (LONG y = q.rect.top; y < q.rect.bottom; ++y)
      for (LONG x = q.rect.left; x < q.rect.right; ++x)
        std::memcpy(expected.data() + q.destination.offset + y * q.destination.pitch + x * r.element, &r.pixel, r.element);
    ASSERT_EQ(kBcOk, record.pfnBcFill2D(&q, &submission, &cmd, &bytes));
    Run();
    EXPECT_TRUE(expected == memory);
  }
}

// Colour-keyed copies against a CPU reference of the keys' meaning: a source element equal to the
// source key under the format's compare mask is not copied; only destination elements equal to the
// destination key are written. Some elements equal a key only under the mask.
TEST_F(TwoDOnTheModel, ColourKeyedCopiesSkipTheElementsTheirKeysName) {
  struct Row {
    const char* what;
    ULONG format, element, mask, flags;
  };
  const Row rows[] = {
      {"source key, 32-bit", 21, 4, 0xFFFFFF, kBcCopySourceKey},
      {"destination key, 32-bit", 21, 4, 0xFFFFFF, kBcCopyDestinationKey},
      {"both keys, 16-bit", 24, 2, 0x7FFF, kBcCopySourceKey | kBcCopyDestinationKey},
  };
  constexpr ULONG kSourceKey = 0x00123456, kDestinationKey = 0x00654321;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Room(4096);
    BcCopyRequest q{};
    q.source = {0, 0x1000, 1024, r.format, 1};
    q.destination = {0, 0x80000, 2048, r.format, 1};
    q.sourceRect = {2, 3, 18, 13}, q.destinationRect = {5, 1, 21, 11};
    q.copyFlags = r.flags;
    // The keys go in whole, also for the 16-bit row. There the source key 0x123456 has bits above
    // the mask 0x7FFF, so only 0x3456 may count in the comparison.
    q.sourceKey = kSourceKey, q.destinationKey = kDestinationKey;
    // Every third source element is the key, every fifth differs from it only above the mask; the
    // destination likewise with its key.
    const auto at = [&](const BcSurfaceRef& side, LONG x, LONG y) {
      return memory.data() + side.offset + y * side.pitch + x * r.element;
    };
    // The grid of 24 by 16 covers both rectangles, whose far corners are (18, 13) and (21, 11).
    for (LONG y = 0; y < 16; ++y)
      for (LONG x = 0; x < 24; ++x) {
        const ULONG i = static_cast<ULONG>(y * 24 + x);
        // This value lies outside the mask. An element that carries it still equals its key for
        // the engine but not in a plain comparison of all bits.
        const ULONG above = r.element == 4 ? 0xAB000000 : 0x8000;
        if (i % 3 == 0 || i % 5 == 0) {
          const ULONG v = (kSourceKey & r.mask) | (i % 5 == 0 ? above : 0);
          std::memcpy(at(q.source, x, y), &v, r.element);
        }
        if (i % 2 == 0 || i % 7 == 0) {
          const ULONG v = (kDestinationKey & r.mask) | (i % 7 == 0 ? above : 0);
          std::memcpy(at(q.destination, x, y), &v, r.element);
        }
      }
    // The picture is taken after the key elements have been planted, so they belong to both the
    // expected and the actual start.
    std::vector<BYTE> expected = memory;
    const BcRect& s = q.sourceRect;
    const BcRect& d = q.destinationRect;
    for (LONG y = d.top; y < d.bottom; ++y)
      for (LONG x = d.left; x < d.right; ++x) {
        ULONG in = 0, was = 0;
        std::memcpy(&in, memory.data() + (at(q.source, s.left + x - d.left, s.top + y - d.top) - memory.data()), r.element);
        std::memcpy(&was, at(q.destination, x, y), r.element);
        // The two keys work in opposite ways: a match with the source key skips the element, while
        // a mismatch with the destination key skips it. With both flags set, an element must pass
        // both tests.
        if ((r.flags & kBcCopySourceKey) && (in & r.mask) == (kSourceKey & r.mask)) continue;
        if ((r.flags & kBcCopyDestinationKey) && (was & r.mask) != (kDestinationKey & r.mask)) continue;
        std::memcpy(expected.data() + (at(q.destination, x, y) - memory.data()), &in, r.element);
      }
    ASSERT_EQ(kBcOk, ulBcCopy2D(&q, &submission, &cmd, &bytes));
    Run();
    EXPECT_TRUE(expected == memory);
    // The comparison would also hold if nothing had been copied and nothing expected. This makes
    // sure that some elements passed the keys.
    EXPECT_NE(0u, engine.CopiedBytes());
  }
}

// Copies into and out of tiled surfaces: the module's own processor tile copy reads the surfaces
// back, so each element must be where that routine's tile layout puts it; elements of the tiled
// surface outside the rectangle keep what they held.
TEST_F(TwoDOnTheModel, TiledSidesHoldEachElementWhereTheTileCopyFindsIt) {
  struct Row {
    ULONG destinationTiling, sourceTiling, format, element;
  };
  const Row rows[] = {
      {2, 1, 21, 4}, {3, 1, 23, 2}, {4, 1, 28, 1}, {4, 1, 21, 4}, {7, 1, 24, 2}, {8, 1, 24, 2},
      {1, 2, 21, 4}, {3, 2, 28, 1},
  };
  constexpr ULONG kWidth = 64, kHeight = 32;
  // The tile copy lays out from the processor address, so the board memory starts on a macro tile.
  std::vector<BYTE> raw(kBlockBytes + 2048);
  // This rounds up to the next multiple of 2048, and the outer remainder gives 0 when the storage
  // is already aligned. The surface offsets 0x1000 and 0x80000 are multiples of 2048 too, so both
  // surfaces start on a macro tile.
  BYTE* const board = raw.data() + (2048 - reinterpret_cast<uintptr_t>(raw.data()) % 2048) % 2048;
  std::memcpy(board, memory.data(), kBlockBytes);
  // The fixture's own GPU memory refers to a vector without this alignment, so the test places the
  // aligned copy in a second one.
  sim::gpu::GpuMemory aligned;
  aligned.Place(0, kBlockBytes, board, "board memory");
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.format) + ": tiling " + std::to_string(r.sourceTiling) + " to " +
                 std::to_string(r.destinationTiling));
    Room(4096);
    BcCopyRequest q{};
    q.source = {0, 0x1000, 1024, r.format, r.sourceTiling};
    q.destination = {0, 0x80000, 2048, r.format, r.destinationTiling};
    q.sourceRect = {2, 1, 42, 27}, q.destinationRect = {5, 3, 45, 29};
    // Both surfaces as the tile copy sees them: kWidth x kHeight elements at their pitches.
    const auto untiled = [&](const BcSurfaceRef& side) {
      std::vector<BYTE> linear(ULONGLONG{side.pitch} * kHeight);
      BcTileRequest t{kWidth, kHeight, side.pitch, r.format, side.tiling};
      // Direction 0 reads the surface out into linear rows. Linear surfaces take the same path
      // with tiling 1, so both sides can be compared in one form.
      EXPECT_TRUE(bBcCpuTileCopy(&t, 0, linear.data(), board + side.offset));
      return linear;
    };
    // Both surfaces are read before the engine runs. The rectangle is then placed by hand in the
    // destination's linear picture: 26 rows of 40 elements, from column 2, row 1 to column 5, row
    // 3.
    const std::vector<BYTE> source = untiled(q.source);
    std::vector<BYTE> expected = untiled(q.destination);
    for (LONG y = 0; y < 26; ++y)
      std::memcpy(expected.data() + (3 + y) * q.destination.pitch + 5 * r.element,
                  source.data() + (1 + y) * q.source.pitch + 2 * r.element, 40 * r.element);
    ASSERT_EQ(kBcOk, ulBcCopy2D(&q, &submission, &cmd, &bytes));
    sim::gpu::TwoDEngine engine{aligned};
    ASSERT_TRUE(engine.Execute(space.data(), Written() / 4, "copy module")) << engine.Faults().back().text;
    // All 64 by 32 elements are compared, so those around the rectangle must have kept their old
    // values.
    EXPECT_TRUE(expected == untiled(q.destination));
  }
}

// What the engine model cannot carry out is a fault that names it, and nothing is written.
TEST_F(TwoDOnTheModel, RectanglesTheModelCannotCarryOutAreFaults) {
  const struct {
    const char* what;
    ULONG sourceTiling;
    ULONG offset;
    const char* named;
  } rows[] = {
      {"a source outside memory", 1, kBlockBytes, "outside GPU memory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Room(4096);
    BcCopyRequest q{};
    q.source = {0, r.offset, 1024, 21, r.sourceTiling};
    q.destination = {0, 0x80000, 2048, 21, 1};
    q.sourceRect = {0, 0, 8, 8}, q.destinationRect = {0, 0, 8, 8};
    // The module accepts the request, since it does not know how large the board memory is; the
    // fault appears only when the commands are carried out.
    ASSERT_EQ(kBcOk, ulBcCopy2D(&q, &submission, &cmd, &bytes));
    // A new engine starts without faults, so the count of one below belongs to this row.
    sim::gpu::TwoDEngine fresh{gpuMemory};
    const std::vector<BYTE> before = memory;
    EXPECT_FALSE(fresh.Execute(space.data(), Written() / 4, "copy module"));
    ASSERT_EQ(1u, fresh.Faults().size());
    EXPECT_NE(std::string::npos, fresh.Faults()[0].text.find(r.named)) << fresh.Faults()[0].text;
    EXPECT_TRUE(before == memory) << "a faulting rectangle wrote memory";
  }
}

}  // namespace

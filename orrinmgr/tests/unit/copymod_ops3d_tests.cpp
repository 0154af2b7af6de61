// The copy module's three-dimensional slots: argument checks, rectangle and clip handling, resume
// after running out of command space, rotation and the YUV plane set-ups.
#include <algorithm>
#include <cstring>
#include <map>

#include "copymod_fixture.h"

namespace {

constexpr ULONG kArgb = 21;  // 4 bytes a pixel
constexpr ULONG kYv12 = BcFourCc('Y', 'V', '1', '2');

// Vertex coordinates travel as raw dwords in the packet. Copying the bits reads them as a float
// without a numeric conversion or an aliasing violation.
float Float(ULONG u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// The tests call Begin, or create a context themselves, before they use a slot, since the slots in
// the record are filled in by creation. Requests come from Blit and Fill, which give a valid
// starting point that each test then alters.
struct OpsTest : CopyModuleTest {
  // The space is assigned before Room sets up the write pointer, because assigning to the vector
  // can move its storage.
  void Begin(ULONG room, ULONG dwords = 8192) {
    ASSERT_EQ(kBcOk, Create(57));
    space.assign(dwords, 0xDEADBEEF);
    Room(room);
  }
  // The pitches match the widths at 4 bytes a pixel: 64 gives 256 and 100 gives 400. The
  // rectangles differ in size, 32 square to 64 square, so an unaltered blit is a stretched one.
  static BcBlitRequest Blit() {
    BcBlitRequest q{};
    q.source = {1, 0x100000, 64, 64, 256, kArgb, 0, 1};
    q.destination = {2, 0x200000, 100, 200, 400, kArgb, 0, 1};
    q.sourceRect = {0, 0, 32, 32};
    q.destinationRect = {0, 0, 64, 64};
    return q;
  }
  static BcFill3DRequest Fill() {
    BcFill3DRequest q{};
    q.destination = {2, 0x200000, 100, 200, 400, kArgb, 0, 1};
    q.rect = {10, 20, 30, 60};
    q.color = 0xFF112233;
    return q;
  }
  ULONG Call(BcOperationSlot slot, void* q) { return slot(q, &submission, &cmd, &bytes); }
  // The start is a byte offset, as Written counts, and is divided by 4 for the dword buffer.
  // Decoding from the end of an earlier call shows what the later call alone wrote.
  sim::DecodedWrites Since(ULONG from) const {
    return sim::DecodeRegisterWrites(space.data() + from / 4, (Written() - from) / 4);
  }
  static size_t CountOf(const sim::DecodedWrites& d, ULONG reg) {
    size_t n = 0;
    for (const auto& w : d.writes) n += w.reg == reg;
    return n;
  }
  // Opcode 0x29 is the draw packet. In its payload the vertices start at index 2, which the tests
  // below rely on.
  static std::vector<sim::ModulePacket> Draws(const sim::DecodedWrites& d) {
    std::vector<sim::ModulePacket> out;
    for (const auto& p : d.packets) {
      if (p.opcode == 0x29) out.push_back(p);
    }
    return out;
  }
};

TEST_F(OpsTest, NineClipsGoInChunksOfFourAndResumeAtTheSecondChunk) {
  Begin(kBcClipChunkRoom + 100);
  std::vector<BcRect> clips;
  // Clip k starts at (k, k), so the corner written to a register tells which clip it came from.
  for (LONG k = 0; k < 9; ++k) clips.push_back({k, k, k + 10, k + 10});
  BcBlitRequest q = Blit();
  q.flagsA = kBcBlitNoMerge;
  q.rectCount = 9;
  q.rects = clips.data();
  // The room holds one chunk of four and 100 bytes more, so clips 0 to 3 are emitted and the
  // second chunk is not begun. lastDone is the index of the last clip done, hence 3 and not 4.
  EXPECT_EQ(kBcNoCommandSpace, Call(record.pfnBcBlit3D, &q));
  EXPECT_EQ(3u, q.lastDone);
  auto d = Since(0);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(1u, CountOf(d, 0x10F4));
  EXPECT_EQ(4u, CountOf(d, 0x10EC) + CountOf(d, 0x10EE) + CountOf(d, 0x10F0) + CountOf(d, 0x10F2));
  // A chunk takes one draw: its four clips sit in four corner registers and share one rule write,
  // instead of costing a draw each.
  EXPECT_EQ(1u, Draws(d).size());
  EXPECT_NE(0u, q.flagsA & kBcRequestWorking) << "still at work";
  // The caller submits, and resumes past the last rectangle done.
  const ULONG first = Written();
  // Only the byte count is renewed. The write pointer stays where the first call left it, so the
  // second call appends and its output is found from the saved offset.
  bytes = 3 * kBcClipChunkRoom;
  q.firstRect = q.lastDone + 1;
  EXPECT_EQ(kBcOk, Call(record.pfnBcBlit3D, &q));
  EXPECT_EQ(8u, q.lastDone);
  d = Since(first);
  ASSERT_TRUE(d.ok) << d.error;
  std::vector<ULONG> rules, firstCorners;
  for (const auto& w : d.writes) {
    if (w.reg == 0x10F4) rules.push_back(w.value);
    if (w.reg == 0x10EC) firstCorners.push_back(w.value);
  }
  // Clips 4 to 7 fill a chunk and clip 8 is alone in the last one. The rule word depends on how
  // many clips the chunk holds: 0xFFFE for four and 0xAAAA for one.
  EXPECT_EQ((std::vector<ULONG>{0xFFFE, 0xAAAA}), rules);
  ASSERT_EQ(2u, firstCorners.size());
  const ULONG off = 1088;  // bit 16 of the vertex control word is set for subpixel mode 16
  // A corner packs x in the low bits and y from bit 13, each with the offset added. For clip 4
  // both are 4 + 1088 = 1092.
  EXPECT_EQ((4 + off) | (4 + off) << 13, firstCorners[0]) << "the second call starts at clip 4";
  EXPECT_EQ((8 + off) | (8 + off) << 13, firstCorners[1]);
  EXPECT_EQ(0u, q.flagsA & kBcRequestWorking);
}

TEST_F(OpsTest, TenRectanglesInTwoThousandBytesEmitEightAndResume) {
  Begin(2000);
  std::vector<BcRect> rects;
  // Each rectangle is one pixel at x = k, so the x of a draw identifies its rectangle.
  for (LONG k = 0; k < 10; ++k) rects.push_back({k, 0, k + 1, 1});
  BcFill3DRequest q = Fill();
  q.rectCount = 10;
  q.rects = rects.data();
  EXPECT_EQ(kBcNoCommandSpace, Call(record.pfnBcFill3D, &q));
  // Rectangles 0 to 7 fit. The last draw's x of 7.5 is the centre of pixel 7, which shows that the
  // emitted rectangles are the first eight, in order.
  EXPECT_EQ(7u, q.lastDone);
  auto d = Since(0);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(8u, Draws(d).size());
  EXPECT_EQ(0.5f + 7, Float(Draws(d).back().payload[2]));
  EXPECT_LE(Written(), 2000u);
  const ULONG first = Written();
  bytes = 4000;
  // The caller resumes at lastDone + 1, so rectangles 8 and 9 are drawn and none is drawn twice.
  q.firstRect = 8;
  EXPECT_EQ(kBcOk, Call(record.pfnBcFill3D, &q));
  EXPECT_EQ(9u, q.lastDone);
  d = Since(first);
  const auto draws = Draws(d);
  ASSERT_EQ(2u, draws.size());
  EXPECT_EQ(8.5f, Float(draws[0].payload[2]));
  // Less than one rectangle's room: nothing is written.
  Room(kBcFirstRectRoom - 4);
  q.firstRect = 0;
  // The room is one dword short of what the first rectangle must have.
  EXPECT_EQ(kBcNoCommandSpace, Call(record.pfnBcFill3D, &q));
  EXPECT_EQ(0u, Written());
  // lastDone is unsigned and wraps to its highest value when nothing is done. Adding 1 gives 0
  // again, so the caller's usual resume rule still holds.
  EXPECT_EQ(0u, q.lastDone + 1) << "the resume point stays at the first rectangle";
}

TEST_F(OpsTest, APassLargerThanItsReservedRoomAnswersOutOfRoomAndKeepsNothing) {
  vBcDestroyByInterface(&record);
  ASSERT_EQ(kBcOk, Create(60));  // second shader generation: a three-plane pass passes 1376 bytes
  Room(kBcFirstRectRoom);
  BcYuvRequest q = Blit();
  q.source = {1, 0x100000, 64, 32, 64, kYv12, 0, 1};
  q.sourceRect = q.destinationRect = {0, 0, 64, 32};
  // The room passes the check made before the pass, but the pass outgrows it. The part already
  // built is dropped: the write position and the byte count are both back at their start.
  EXPECT_EQ(kBcNoCommandSpace, Call(record.pfnBcPlanarYuvBlit, &q));
  EXPECT_EQ(0u, Written());
  EXPECT_EQ(kBcFirstRectRoom, bytes);
  Room(2 * kBcFirstRectRoom);
  EXPECT_EQ(kBcOk, Call(record.pfnBcPlanarYuvBlit, &q));
  // With twice the room the same request succeeds and does use more than the first reservation,
  // which shows that the earlier refusal was a real overrun.
  EXPECT_GT(Written(), kBcFirstRectRoom);
}

TEST_F(OpsTest, RotatedBlitsNeedTheSubmissionsPermission) {
  Begin(8000);
  BcBlitRequest q = Blit();
  q.destination.rotation = 1;
  EXPECT_EQ(kBcUnsupported, Call(record.pfnBcBlit3D, &q));
  EXPECT_EQ(0u, Written());
  // The permission is the only change between the two calls, so it alone decides whether the
  // rotated blit is refused or drawn.
  submission.submitFlags = kBcSubmitRotation;
  EXPECT_EQ(kBcOk, Call(record.pfnBcBlit3D, &q));
  const auto draws = Draws(Since(0));
  ASSERT_EQ(1u, draws.size());
  EXPECT_EQ(5u | 0x30 | 4u << 16, draws[0].payload[1]) << "a rotated copy is a fan";
}

TEST_F(OpsTest, DirectFragmentOutputTakesTheDestinationsOutputWordWithCodeTwo) {
  const struct {
    ULONG format, flagsB, status, word;
  } cases[] = {
      {kArgb, 0, kBcOk, 0x1B01},                    // not asked: the plain output word
      {kArgb, kBcBlitDirectOutput, kBcOk, 0x1B02},  // 0x1B01 with bits 0, 2-4 cleared and bit 1 set
      {32, kBcBlitDirectOutput, kBcOk, 0x3902},
      {23, kBcBlitDirectOutput, kBcUnsupportedRequest, 0},  // 16 bits a pixel
  };
  Begin(8000);
  for (const auto& c : cases) {
    Room(8000);
    BcBlitRequest q = Blit();
    q.destination.format = c.format;
    q.flagsB = c.flagsB;
    ASSERT_EQ(c.status, Call(record.pfnBcBlit3D, &q)) << c.format;
    if (c.status != kBcOk) {
      EXPECT_EQ(0u, Written());
      continue;
    }
    std::map<ULONG, ULONG> last;
    // Later writes replace earlier ones in the map, so it ends with the value that each register
    // holds when the draw is over.
    for (const auto& w : Since(0).writes) last[w.reg] = w.value;
    EXPECT_EQ(c.word, last[0x11A9]) << c.format;
  }
}

TEST_F(OpsTest, AFillRotatedTwiceMapsItsRectangleOntoTheSurface) {
  Begin(8000);
  submission.submitFlags = kBcSubmitRotation;
  BcFill3DRequest q = Fill();
  q.destination.rotation = 2;
  // On the 100 by 200 surface a half turn maps x to 100 - x and y to 200 - y. Columns 10 to 30
  // become 70 to 90, and rows 20 to 60 become 140 to 180.
  ASSERT_EQ(kBcOk, Call(record.pfnBcFill3D, &q));
  const auto draws = Draws(Since(0));
  ASSERT_EQ(1u, draws.size());
  // Two leading dwords are followed by four vertices of three dwords each: x, y and the colour.
  ASSERT_EQ(2u + 12u, draws[0].payload.size());
  float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
  // Only the extent is compared, so the order in which the corners are sent is left open.
  for (int v = 0; v < 4; ++v) {
    const float x = Float(draws[0].payload[2 + 3 * v]), y = Float(draws[0].payload[3 + 3 * v]);
    minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    EXPECT_EQ(0xFF112233u, draws[0].payload[4 + 3 * v]);
  }
  EXPECT_EQ(70.0f, minX);
  EXPECT_EQ(140.0f, minY);
  EXPECT_EQ(90.0f, maxX);
  EXPECT_EQ(180.0f, maxY);
}

// On a surface of width 100 and height 200, rotation 1 sends (x, y) to (100 - y, x), rotation 2 to
// (100 - x, 200 - y) and rotation 3 to (y, 200 - x). Left and top must still be the smaller edges:
// for rotation 1 the new left is 100 - 60 = 40, taken from the old bottom.
TEST_F(OpsTest, RotationFunctionsTurnQuarterTurns) {
  const struct {
    ULONG rotation;
    BcRect out;
  } rows[] = {{1, {40, 10, 80, 30}}, {2, {70, 140, 90, 180}}, {3, {20, 170, 60, 190}}};
  for (const auto& r : rows) {
    BcRectTransform t = nullptr;
    ASSERT_TRUE(bBcRotationTransform(r.rotation, &t));
    BcRect rect{10, 20, 30, 60};
    t(100, 200, &rect);
    EXPECT_EQ(r.out.left, rect.left) << r.rotation;
    EXPECT_EQ(r.out.top, rect.top) << r.rotation;
    EXPECT_EQ(r.out.right, rect.right) << r.rotation;
    EXPECT_EQ(r.out.bottom, rect.bottom) << r.rotation;
  }
  BcRectTransform t = nullptr;
  // Rotation 4 has no transform, and the false result is what tells the caller not to use the
  // pointer.
  EXPECT_FALSE(bBcRotationTransform(4, &t));
}

TEST_F(OpsTest, AYv12SourcePutsItsChromaPlanesBehindTheLuma) {
  Begin(8000);
  BcYuvRequest q = Blit();
  q.source = {1, 0x100000, 64, 32, 64, kYv12, 0, 1};
  q.sourceRect = {0, 0, 64, 32};
  q.destinationRect = {0, 0, 64, 32};
  ASSERT_EQ(kBcOk, Call(record.pfnBcPlanarYuvBlit, &q));
  const auto d = Since(0);
  ASSERT_TRUE(d.ok) << d.error;
  std::map<ULONG, ULONG> last;
  for (const auto& w : d.writes) last[w.reg] = w.value;
  EXPECT_EQ(0x100000u, last[0x1150]);
  // The luma plane takes 64 times 32, or 2048 bytes. A chroma plane is 32 by 16 at half the pitch,
  // 512 bytes, so the third plane starts at 2560.
  EXPECT_EQ(0x100000u + 2048, last[0x1151]);
  EXPECT_EQ(0x100000u + 2560, last[0x1152]);
  // Sizes are stored less one: 31 for a width of 32, and 15 from bit 11 for a height of 16. The
  // pitches below follow the same rule, with 31 for chroma and 63 for luma.
  EXPECT_EQ(31u | 15u << 11 | 0x80000000u, last[0x1121]);
  EXPECT_EQ(31u | 15u << 11 | 0x80000000u, last[0x1122]);
  EXPECT_EQ(31u, last[0x1141] & 0x3FFF);
  EXPECT_EQ(63u, last[0x1140] & 0x3FFF);
  EXPECT_EQ(7u, last[0x1041]) << "three planes";
  EXPECT_EQ(0xA92u, last[0x1100]) << "same size: no filtering";
}

TEST_F(OpsTest, APackedSourceSamplesHalfWidthChroma) {
  Begin(8000);
  BcYuvRequest q = Blit();
  q.source = {1, 0x100000, 64, 32, 128, BcFourCc('Y', 'U', 'Y', '2'), 0, 1};
  q.sourceRect = {0, 0, 64, 32};
  q.destinationRect = {0, 0, 128, 64};
  ASSERT_EQ(kBcOk, Call(record.pfnBcPackedYuvBlit, &q));
  std::map<ULONG, ULONG> last;
  for (const auto& w : Since(0).writes) last[w.reg] = w.value;
  EXPECT_EQ(3u, last[0x1130] & 0x1F);
  EXPECT_EQ(0x18000000u | 0xDB60Cu, last[0x1131]) << "planes 1 and 2 share an address";
  // Both views read the same 128-byte rows. The luma view counts 64 elements of 2 bytes and the
  // chroma view 32 of 4 bytes, each stored less one.
  EXPECT_EQ(63u, last[0x1140] & 0x3FFF);
  EXPECT_EQ(31u, last[0x1141] & 0x3FFF);
  EXPECT_EQ(31u, last[0x1121] & 0x7FF);
  EXPECT_EQ(0x1492u | 1u << 28, last[0x1101]) << "stretched: bilinear";
}

TEST_F(OpsTest, BadRequestsAreRefusedBeforeAnyWrite) {
  Begin(8000);
  const struct {
    const char* name;
    // Each lambda spoils a request that is otherwise valid, so the status belongs to that change.
    // Where a row spoils two fields, the status shows which check runs first.
    void (*change)(BcBlitRequest&);
    int slot;  // 0 blit, 1 planar, 2 packed
    ULONG status;
  } cases[] = {
      {"rotation 4", [](BcBlitRequest& q) { q.destination.rotation = 4; }, 0, kBcBadTiling},
      {"count without list", [](BcBlitRequest& q) { q.rectCount = 2; }, 0, kBcBadArgument},
      {"unknown format", [](BcBlitRequest& q) { q.destination.format = 300; }, 0, kBcUnsupportedRequest},
      {"unknown source format", [](BcBlitRequest& q) { q.source.format = 300; }, 0, kBcNoMemory},
      {"tiling 5", [](BcBlitRequest& q) { q.destination.tiling = 5; }, 0, kBcBadTiling},
      {"not supported flag", [](BcBlitRequest& q) { q.flagsB = kBcBlitNotSupported; }, 0, kBcUnsupportedRequest},
      {"foreign FourCC", [](BcBlitRequest& q) { q.source.format = BcFourCc('A', 'B', 'C', 'D'); }, 1,
       kBcUnknownFormat},
      {"texture FourCC not planar", [](BcBlitRequest& q) { q.source.format = BcFourCc('I', 'M', 'C', '4'); }, 1,
       kBcNoMemory},
      {"clip list missing", [](BcBlitRequest& q) { q.rectCount = 3; }, 1, kBcBadArgument},
      // Source tiling is looked up before the destination colour format.
      {"planar: tiling before colour", [](BcBlitRequest& q) { q.source.tiling = 5, q.destination.format = 27; }, 1,
       kBcBadTiling},
      {"packed: tiling before colour", [](BcBlitRequest& q) { q.source.tiling = 5, q.destination.format = 27; }, 2,
       kBcBadTiling},
      {"packed: colour format", [](BcBlitRequest& q) { q.destination.format = 27; }, 2, kBcUnknownFormat},
  };
  for (const auto& c : cases) {
    BcBlitRequest q = Blit();
    // The two YUV slots first get a source format they accept. The change comes afterwards, so a
    // row can still replace it.
    if (c.slot == 1) q.source.format = kYv12;
    if (c.slot == 2) q.source.format = BcFourCc('Y', 'U', 'Y', '2');
    c.change(q);
    const BcOperationSlot slots[] = {record.pfnBcBlit3D, record.pfnBcPlanarYuvBlit, record.pfnBcPackedYuvBlit};
    EXPECT_EQ(c.status, Call(slots[c.slot], &q)) << c.name;
    EXPECT_EQ(0u, Written()) << c.name;
  }
  BcBlitRequest q = Blit();
  // These calls bypass Call, which would pass the fixture's own pointers in place of the null
  // ones.
  EXPECT_EQ(kBcBadArgument, record.pfnBcBlit3D(&q, &submission, nullptr, &bytes));
  EXPECT_EQ(kBcBadArgument, record.pfnBcBlit3D(&q, &submission, &cmd, nullptr));
  EXPECT_EQ(kBcBadArgument, record.pfnBcFill3D(nullptr, &submission, &cmd, &bytes));
  BcSubmission none{};
  EXPECT_EQ(kBcBadArgument, record.pfnBcBlit3D(&q, &none, &cmd, &bytes));
  BcFill3DRequest f = Fill();
  f.destination.format = 300;
  EXPECT_EQ(kBcNoMemory, Call(record.pfnBcFill3D, &f)) << "a format of element size 0";
  f = Fill();
  f.destination.format = 27;  // 1 byte, no colour-buffer code
  EXPECT_EQ(kBcUnknownFormat, Call(record.pfnBcFill3D, &f));
  // Nothing has reset the write position since the loop, so this one check covers all the refusals
  // above.
  EXPECT_EQ(0u, Written());
}

TEST_F(OpsTest, ABlitWithEqualRectanglesDrawsTheWholeListInOnePass) {
  Begin(8000);
  const BcRect rects[3] = {{0, 0, 8, 8}, {8, 8, 16, 16}, {16, 0, 24, 8}};
  BcBlitRequest q = Blit();
  // Equal rectangles mean no scaling. The listed rectangles are then drawn one by one, three draws
  // under a single clip rule, where the stretched blit of nine clips needed a draw for each chunk
  // of four.
  q.sourceRect = q.destinationRect;
  q.rectCount = 3;
  q.rects = rects;
  ASSERT_EQ(kBcOk, Call(record.pfnBcBlit3D, &q));
  EXPECT_EQ(2u, q.lastDone);
  const auto d = Since(0);
  EXPECT_EQ(3u, Draws(d).size());
  EXPECT_EQ(1u, CountOf(d, 0x10F4)) << "one pass";
}

}  // namespace

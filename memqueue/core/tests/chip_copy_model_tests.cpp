// The chip's fills and copies carried out by the board's GPU model: what line A's rectangle
// packets, line B's transfer registers, line C's DMA packets and line C's copy by registers ask for
// lands in the frame buffer byte for byte.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "addrlib/surfaddr_rev2.h"

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_pool.h"
#include "cmmqs_ring.h"
#include "device_fixture.h"

namespace {

struct Line {
  const char* name;
  ULONG familyCode;
  ULONG gpuFamily;  // the board's GPU the line drives
};
void PrintTo(const Line& line, std::ostream* out) { *out << "line " << line.name; }

class ChipCopiesOnTheBoard : public DeviceFixture, public ::testing::WithParamInterface<Line> {
 public:
  static ULONG Packed(ULONG high, ULONG low) { return high << 16 | low; }

 protected:
  // Room for work of more than one step, in the frame buffer's middle, clear of the ring and its
  // write-back block.
  static constexpr ULONG kScratch = 0x400000, kHalf = kScratch / 2;

  void SetUp() override {
    familyCode = GetParam().familyCode;
    ASSERT_NE(miniport.BackPool(CMMQS_POOL_FRAME_BUFFER), 0u);
    chipArgumentRecord = miniport.Registers().ChipArgument();
    miniport.Processor().Model().SetFamily(GetParam().gpuFamily);
    Create();
    chip = device->chip;
    ASSERT_TRUE(ulCmmqsChipCall(chip, kChipStartRing));
    const auto& row = miniport.Memory().rows[CMMQS_POOL_FRAME_BUFFER];
    gpu = row.gpuAddress + row.size / 2;
    cpu = static_cast<BYTE*>(miniport.CpuOfGpu(gpu, kScratch));
    ASSERT_NE(cpu, nullptr);
    const auto outside = [&](const void* p, size_t bytes) {
      const BYTE* b = static_cast<const BYTE*>(p);
      return b + bytes <= cpu || b >= cpu + kScratch;
    };
    ASSERT_TRUE(outside(chip->ring->base, chip->ring->sizeDwords * 4ull));
    ASSERT_TRUE(outside(chip->ring->writeBack, sizeof *chip->ring->writeBack));
    for (ULONG i = 0; i < kHalf; ++i) cpu[i] = static_cast<BYTE>(i * 13 + 5 + (i >> 12));
    std::memset(cpu + kHalf, 0, kHalf);
    miniport.Processor().Model().ClearFaults();
  }
  void ExpectNoFaults() {
    for (const sim::gpu::Fault& f : miniport.Processor().Model().Faults()) ADD_FAILURE() << f.text;
  }

  CmmqsChip* chip = nullptr;
  ULONGLONG gpu = 0;
  BYTE* cpu = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Lines, ChipCopiesOnTheBoard,
                         ::testing::Values(Line{"B", 81, 6}, Line{"C", 90, 8}),
                         [](const ::testing::TestParamInfo<Line>& i) { return std::string("Line") + i.param.name; });

// Each bits-per-pixel value's pattern over a surface of more than one step and an odd tail.
TEST_P(ChipCopiesOnTheBoard, AFillRepeatsThePatternOverTheWholeSurface) {
  struct Row {
    ULONG bits, value;
    ULONG pattern;
  };
  const Row rows[] = {{8, 0x80, 0x80808080}, {16, 0xBEEF, 0xBEEFBEEF}, {32, 0x12345678, 0x12345678}};
  constexpr ULONG kBytes = 0x100006;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bits);
    std::memset(cpu + kHalf, 0, kHalf);
    CmmqsChipFill fill{};
    fill.destination = gpu + kHalf;
    fill.bytes = kBytes;
    fill.destinationCpu = reinterpret_cast<ULONG*>(cpu + kHalf);
    fill.bitsPerPixel = r.bits;
    fill.value = r.value;
    ASSERT_EQ(ulCmmqsChipFillSurface(chip, &fill), 0u);
    ExpectNoFaults();
    for (ULONG i = 0; i < kBytes; ++i)
      ASSERT_EQ(static_cast<BYTE>(r.pattern >> (8 * (i % 4))), cpu[kHalf + i]) << "byte " << i;
    EXPECT_EQ(0, cpu[kHalf + kBytes]) << "the fill ran past the surface";
  }
}

TEST_P(ChipCopiesOnTheBoard, ACopyMovesTheSourceBytesStepByStep) {
  constexpr ULONG kBytes = 0x100000 + 0x1235;  // two steps, the second an odd count
  CmmqsChipFill copy{};
  copy.source = gpu + 0x100;
  copy.destination = gpu + kHalf;
  copy.bytes = kBytes;
  ASSERT_EQ(ulCmmqsChipCopySurface(chip, &copy), 0u);
  ExpectNoFaults();
  EXPECT_EQ(0, std::memcmp(cpu + 0x100, cpu + kHalf, kBytes));
  EXPECT_EQ(0, cpu[kHalf + kBytes]) << "the copy ran past the surface";
  // An empty surface moves nothing (line B still writes its one step of 0 bytes).
  copy.bytes = 0;
  copy.destination = gpu + kHalf + kBytes + 4;
  ASSERT_EQ(ulCmmqsChipCopySurface(chip, &copy), 0u);
  ExpectNoFaults();
  EXPECT_EQ(0, cpu[kHalf + kBytes + 4]);
}

using LineACopiesOnTheBoard = ChipCopiesOnTheBoard;
INSTANTIATE_TEST_SUITE_P(Lines, LineACopiesOnTheBoard, ::testing::Values(Line{"A", 71, 6}),
                         [](const ::testing::TestParamInfo<Line>& i) { return std::string("Line") + i.param.name; });

// Line A's rectangles, against a CPU reference of the surface: inside the rectangle the colour's
// low bytes (or the source rectangle's), every other byte as it was.
constexpr ULONG kPitch = 256, kHeight = 64;

TEST_P(LineACopiesOnTheBoard, AFillWritesItsRectangleInEachElementSize) {
  struct Row {
    ULONG bits, dataType;
    ULONG colour;
    ULONG location;  // the surface's tile mode: 0 linear general, 1 linear aligned (a linear buffer's)
  };
  const Row rows[] = {{8, 2, 0xA5, 0}, {16, 4, 0xBEEF, 0}, {16, 3, 0x1234, 1}, {32, 6, 0x89ABCDEF, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.dataType);
    std::vector<BYTE> expected(cpu, cpu + kPitch * kHeight);
    const ULONG element = r.bits / 8, x = 8, y = 5, width = 24, height = 11;
    for (ULONG row = y; row < y + height; ++row)
      for (ULONG i = x * element; i < (x + width) * element; ++i)
        expected[row * kPitch + i] = static_cast<BYTE>(r.colour >> 8 * (i % element));
    CmmqsChipFill fill{};
    fill.destination = gpu;
    fill.bitsPerPixel = r.bits;
    fill.pitch = kPitch, fill.height = kHeight, fill.placed = 1;
    fill.colourFormat = r.dataType, fill.locationCode = r.location;
    fill.words[0] = r.colour, fill.words[1] = Packed(x, y), fill.words[2] = Packed(width, height);
    ASSERT_EQ(ulCmmqsChipFillSurface(chip, &fill), 0u);
    ExpectNoFaults();
    for (ULONG i = 0; i < expected.size(); ++i) ASSERT_EQ(expected[i], cpu[i]) << "row " << i / kPitch << ", byte " << i % kPitch;
    // The display path waits for the fill to land before the head shows the surface: the ring drains.
    EngTestSetVirtualTime(true);
    EXPECT_TRUE(bCmmqsChipWaitIdle(chip, true));
    EngTestSetVirtualTime(false);
  }
}

TEST_P(LineACopiesOnTheBoard, ACopyMovesTheSourceRectangleBetweenPitches) {
  constexpr ULONG kSourcePitch = 512;
  const ULONG element = 2, sx = 3, sy = 7, dx = 20, dy = 2, width = 40, height = 9;
  std::vector<BYTE> expected(cpu + kHalf, cpu + kHalf + kPitch * kHeight);
  for (ULONG row = 0; row < height; ++row)
    std::memcpy(expected.data() + (dy + row) * kPitch + dx * element, cpu + (sy + row) * kSourcePitch + sx * element,
                width * element);
  CmmqsChipFill copy{};
  copy.source = gpu, copy.destination = gpu + kHalf;
  copy.bitsPerPixel = 16;
  copy.sourcePitch = kSourcePitch, copy.pitch = kPitch, copy.height = kHeight;
  copy.words[0] = Packed(sx, sy), copy.words[1] = Packed(dx, dy), copy.words[2] = Packed(width, height);
  ASSERT_EQ(ulCmmqsChipCopySurface(chip, &copy), 0u);
  ExpectNoFaults();
  for (ULONG i = 0; i < expected.size(); ++i)
    ASSERT_EQ(expected[i], cpu[kHalf + i]) << "row " << i / kPitch << ", byte " << i % kPitch;
}

// A two-dimensionally tiled surface (tile mode 4, 32-bit elements) on a board of 2 pipes and 4 banks,
// laid out by the address library, which is the reference: a fill into it, a copy of a linear
// rectangle into it and a copy back out, each element where the library puts it.
class LineATiled : public ChipCopiesOnTheBoard {
 protected:
  static constexpr ULONG kMode = 4, kTiledPitch = 64, kTiledRows = 32;  // elements
  void SetUp() override {
    ChipCopiesOnTheBoard::SetUp();
    sim::gpu::TilingConfig t;
    t.pipes = 2, t.banks = 4, t.interleave = 256, t.sampleSplit = 2048, t.rowBytes = 2048;
    miniport.Processor().Model().SetTiling(t);
    SurfAddrCreateInfoRev2 info{};
    info.size = SURFADDR_CREATE_SIZE;
    info.family = 6;
    info.pfnAlloc = [](const SurfAddrAllocRequest* r) -> void* { return std::calloc(1, r->bytes); };
    info.pfnFree = [](const SurfAddrFreeRequest* r) -> uint32_t {
      std::free(r->pMem);
      return 0;
    };
    info.tilingConfig = 1u << 1 | 1u << 8 | 1u << 14;  // 2 pipes, 4 banks, rows and sample split 2048
    SurfAddrCreateOutput out{sizeof out, nullptr};
    ASSERT_EQ(0u, dSurfAddrCreate(&info, &out));
    library = out.hLib;
    SurfAddrSurfaceInRev2 in{};
    in.size = sizeof in;
    in.tileMode = kMode, in.bitsPerElement = 32, in.numSamples = 1;
    in.width = kTiledPitch, in.height = kTiledRows, in.numSlices = 1, in.flags = 1;
    in.pTileInfo = &tile;
    SurfAddrSurfaceOutRev2 layout{};
    layout.size = sizeof layout;
    layout.pTileInfo = &tile;
    ASSERT_EQ(0u, dSurfAddrSurfaceInfo(library, &in, &layout));
    ASSERT_EQ(kMode, layout.tileMode);
    ASSERT_EQ(kTiledPitch, layout.pitch);
    ASSERT_EQ(kTiledRows, layout.height);
  }
  void TearDown() override {
    if (library) dSurfAddrDestroy(library);
    ChipCopiesOnTheBoard::TearDown();
  }
  // Byte offset of element (x, y) in the tiled surface.
  ULONG Offset(ULONG x, ULONG y) const {
    SurfAddrElemAddrInRev2 a{};
    a.size = sizeof a;
    a.x = x, a.y = y, a.bitsPerElement = 32, a.pitch = kTiledPitch, a.height = kTiledRows;
    a.numSlices = 1, a.numSamples = 1, a.tileMode = kMode, a.pTileInfo = const_cast<SurfAddrTileInfoRev2*>(&tile);
    SurfAddrElemAddrOut ao{};
    ao.size = sizeof ao;
    EXPECT_EQ(0u, dSurfAddrElemAddrFromCoord(library, &a, &ao));
    return static_cast<ULONG>(ao.addr);
  }
  CmmqsChipFill Tiled(ULONGLONG at) const {
    CmmqsChipFill f{};
    f.destination = at;
    f.pitch = kTiledPitch * 4, f.height = kTiledRows, f.placed = 1, f.locationCode = kMode;
    return f;
  }
  SurfAddrHandle library = nullptr;
  SurfAddrTileInfoRev2 tile{};
};
INSTANTIATE_TEST_SUITE_P(Lines, LineATiled, ::testing::Values(Line{"A", 71, 6}),
                         [](const ::testing::TestParamInfo<Line>& i) { return std::string("Line") + i.param.name; });

TEST_P(LineATiled, FillsAndCopiesPutEachElementWhereTheLibraryLaysItOut) {
  constexpr ULONG kBytes = kTiledPitch * kTiledRows * 4;
  BYTE* const tiled = cpu + kHalf;
  const auto word = [&](ULONG x, ULONG y) {
    ULONG v;
    std::memcpy(&v, tiled + Offset(x, y), 4);
    return v;
  };
  // The fill: inside its rectangle the colour, every other byte as it was.
  std::vector<BYTE> expected(tiled, tiled + kBytes);
  const ULONG fx = 6, fy = 3, fw = 37, fh = 20, colour = 0x89ABCDEF;
  for (ULONG y = fy; y < fy + fh; ++y)
    for (ULONG x = fx; x < fx + fw; ++x) std::memcpy(expected.data() + Offset(x, y), &colour, 4);
  CmmqsChipFill fill = Tiled(gpu + kHalf);
  fill.bitsPerPixel = 32, fill.colourFormat = 6;
  fill.words[0] = colour, fill.words[1] = Packed(fx, fy), fill.words[2] = Packed(fw, fh);
  ASSERT_EQ(ulCmmqsChipFillSurface(chip, &fill), 0u);
  ExpectNoFaults();
  ASSERT_TRUE(expected == std::vector<BYTE>(tiled, tiled + kBytes));
  // A linear rectangle into the tiled surface.
  constexpr ULONG kLinearPitch = 512;
  const ULONG sx = 3, sy = 2, dx = 9, dy = 5, w = 41, h = 17;
  for (ULONG y = 0; y < h; ++y)
    for (ULONG x = 0; x < w; ++x) std::memcpy(expected.data() + Offset(dx + x, dy + y), cpu + (sy + y) * kLinearPitch + (sx + x) * 4, 4);
  CmmqsChipFill in = Tiled(gpu + kHalf);
  in.source = gpu, in.sourcePitch = kLinearPitch, in.bitsPerPixel = 32;
  in.words[0] = Packed(sx, sy), in.words[1] = Packed(dx, dy), in.words[2] = Packed(w, h);
  ASSERT_EQ(ulCmmqsChipCopySurface(chip, &in), 0u);
  ExpectNoFaults();
  ASSERT_TRUE(expected == std::vector<BYTE>(tiled, tiled + kBytes));
  // And a rectangle of it back out into a linear surface.
  BYTE* const linear = cpu + kHalf + 0x10000;
  CmmqsChipFill out{};
  out.source = gpu + kHalf, out.sourcePitch = kTiledPitch * 4, out.sourceLocation = kMode;
  out.destination = gpu + kHalf + 0x10000, out.pitch = kLinearPitch, out.height = 32, out.placed = 1;
  out.bitsPerPixel = 32;
  out.words[0] = Packed(4, 1), out.words[1] = Packed(0, 0), out.words[2] = Packed(50, 28);
  ASSERT_EQ(ulCmmqsChipCopySurface(chip, &out), 0u);
  ExpectNoFaults();
  for (ULONG y = 0; y < 28; ++y)
    for (ULONG x = 0; x < 50; ++x) {
      ULONG v;
      std::memcpy(&v, linear + y * kLinearPitch + x * 4, 4);
      ASSERT_EQ(word(4 + x, 1 + y), v) << x << ", " << y;
    }
  // A tiled surface whose rows end inside a tile has no layout: a fault, and nothing written.
  const std::vector<BYTE> before(tiled, tiled + kBytes);
  fill.height = kTiledRows - 2;
  ASSERT_EQ(ulCmmqsChipFillSurface(chip, &fill), 0u);
  const auto& faults = miniport.Processor().Model().Faults();
  ASSERT_EQ(1u, faults.size());
  EXPECT_NE(std::string::npos, faults[0].text.find("not in whole")) << faults[0].text;
  EXPECT_TRUE(before == std::vector<BYTE>(tiled, tiled + kBytes));
}

// What the rectangle path cannot carry out is a model fault that names it, and nothing is written.
TEST_P(LineACopiesOnTheBoard, RectanglesTheModelCannotCarryOutAreFaults) {
  struct Row {
    const char* what;
    ULONG bits, colourFormat, locationCode;
    ULONG position, size;
    const char* named;
  };
  const Row rows[] = {
      {"a data type without an element size", 16, 7, 0, Packed(0, 0), Packed(4, 4), "data type 7"},
      {"a rectangle past the pitch", 32, 6, 0, Packed(60, 0), Packed(8, 1), "outside its surface"},
      {"a rectangle past the last row", 8, 2, 0, Packed(0, 60), Packed(8, 8), "outside its surface"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    miniport.Processor().Model().ClearFaults();
    const std::vector<BYTE> before(cpu, cpu + kScratch);
    CmmqsChipFill fill{};
    fill.destination = gpu;
    fill.bitsPerPixel = r.bits;
    fill.pitch = kPitch, fill.height = kHeight, fill.placed = 1;
    fill.colourFormat = r.colourFormat, fill.locationCode = r.locationCode;
    fill.words[0] = 0xFFFFFFFF, fill.words[1] = r.position, fill.words[2] = r.size;
    ASSERT_EQ(ulCmmqsChipFillSurface(chip, &fill), 0u);
    const auto& faults = miniport.Processor().Model().Faults();
    ASSERT_EQ(1u, faults.size());
    EXPECT_NE(std::string::npos, faults[0].text.find(r.named)) << faults[0].text;
    EXPECT_TRUE(before == std::vector<BYTE>(cpu, cpu + kScratch)) << "a faulting rectangle wrote memory";
  }
}

// The copy by registers is line C's.
using LineCCopiesOnTheBoard = ChipCopiesOnTheBoard;
INSTANTIATE_TEST_SUITE_P(Lines, LineCCopiesOnTheBoard, ::testing::Values(Line{"C", 90, 8}),
                         [](const ::testing::TestParamInfo<Line>& i) { return std::string("Line") + i.param.name; });

TEST_P(LineCCopiesOnTheBoard, ACopyByRegistersMovesTheSourceBytes) {
  ASSERT_TRUE(bCmmqsChipCopyMemoryByRegisters(chip, gpu + 0x40, gpu + kHalf, 0x100777, 1));
  ExpectNoFaults();
  EXPECT_EQ(0, std::memcmp(cpu + 0x40, cpu + kHalf, 0x100777));
  EXPECT_EQ(0, cpu[kHalf + 0x100777]);
}

}  // namespace

// The copies, byte for byte against a plain CPU reference: the command processor's DMA packet in
// the forms both families' blit libraries and the memory queue write, the family-6 transfer
// registers with their completion handshake, the copy unit the memory managers program, family 6's
// rectangle path, and the DMA engine's linear and tiled copies through the surface layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "gpu_test_support.h"
#include "sim/gpu/surface_layout.h"

namespace sim::gpu::test {
namespace {

// A source block at offset 0 of the test memory with a recognisable pattern, destinations above it.
class CopyFixture : public GpuFixture {
 protected:
  explicit CopyFixture(ULONG family = 8) : GpuFixture(family) {
    for (ULONG i = 0; i < kSourceBytes; ++i) bytes[i] = static_cast<BYTE>(i * 7 + 3);
  }
  static constexpr ULONG kSourceBytes = 0x2000;
  static constexpr ULONG kDestination = 0x4000;
  ULONG Low(ULONG offset) const { return kLow + offset; }
  // The destination holds the source's first `count` bytes, and nothing after them was touched.
  void ExpectCopied(ULONG count, ULONG destination = kDestination, ULONG source = 0) {
    for (ULONG i = 0; i < count; ++i)
      ASSERT_EQ(bytes[source + i], bytes[destination + i]) << "byte " << i;
    EXPECT_EQ(0, bytes[destination + count]) << "the copy ran past its count";
  }
  void ExpectFilled(ULONG count, ULONG word, ULONG destination = kDestination) {
    for (ULONG i = 0; i < count; i += 4) ASSERT_EQ(word, Word(destination + i)) << "dword " << i / 4;
    EXPECT_EQ(0u, Word(destination + count)) << "the fill ran past its count";
  }
};

class CopyFamily6 : public CopyFixture {
 protected:
  CopyFamily6() : CopyFixture(6) {}
};

// The five packet forms the writers put down: both families' blit libraries and the memory queue.
TEST_F(CopyFixture, TheDmaPacketCopiesAndFillsInEveryFormItsWritersUse) {
  struct Row {
    const char* writer;
    ULONG family;
    ULONG source, word2, command;
    ULONG bytes;
    bool fill;
    ULONG fillWord;
  };
  const Row rows[] = {
      {"family-8 blit copy, last piece", 8, Low(0), 1u << 31 | kHigh, 0x1000, 0x1000, false, 0},
      {"family-8 blit fill", 8, 0xCAFEF00D, 1u << 30 | 1u << 31, 0x400, 0x400, true, 0xCAFEF00D},
      {"family-6 blit copy, byte form", 6, Low(0), kHigh, 0xC0200000 | 0x123, 0x123, false, 0},
      {"family-6 blit copy, dword form", 6, Low(0), 1u << 24 | 1u << 31 | kHigh, 0x400, 0x1000, false, 0},
      {"memory queue copy", 8, Low(0), 1u << 31 | kHigh, 0x800, 0x800, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.writer);
    gpu.SetFamily(r.family);
    std::fill(bytes.begin() + kDestination, bytes.end(), 0);
    ASSERT_TRUE(Run(Type3(0x41, {r.source, r.word2, Low(kDestination), kHigh, r.command}))) << FaultTexts();
    if (r.fill)
      ExpectFilled(r.bytes, r.fillWord);
    else
      ExpectCopied(r.bytes);
    EXPECT_EQ(0u, gpu.Counts().faults);
  }
}

// The memory queue's fill: the CPU puts the pattern in the first dword, the packet holds its source there.
TEST_F(CopyFixture, AHeldSourceRepeatsItsOneDword) {
  PutWord(kDestination, 0x5A5A5A5A);
  ASSERT_TRUE(Run(Type3(0x41, {Low(kDestination), 1u << 31 | kHigh, Low(kDestination), kHigh, 0x302 | 1u << 28})));
  for (ULONG i = 0; i < 0x300; i += 4) ASSERT_EQ(0x5A5A5A5Au, Word(kDestination + i));
  EXPECT_EQ(0x5A5Au, Word(kDestination + 0x300));  // the last two bytes of the odd count
}

// The family-6 blit fill: the fill word in its register, the transfer reading it for every dword.
TEST_F(CopyFamily6, AFillReadsTheFillRegisterForEveryDword) {
  ASSERT_TRUE(Run(Cat({Type0(0x2147, {0x01020304}),
                       Type3(0x41, {0x851C, 0, Low(kDestination), kHigh, 0xD4200000 | 0x200})})))
      << FaultTexts();
  ExpectFilled(0x200, 0x01020304);
}

// The register form and its handshake as the family-6 blit library and the memory queue's line B
// write them: the handshake's register-to-register transfer clears the flag that the wait polls.
TEST_F(CopyFamily6, TheTransferRegistersCopyAndTheHandshakeEndsItsWait) {
  const auto handshake = Cat({Type0(0x2145, {0}), Type0(0x2146, {1}), Type0(0x2180, {0x8514}), Type0(0x2181, {0x8518}),
                              Type0(0x218B, {0}), Type0(0x2182, {0xCC200004}),
                              Type3(0x3C, {3, 0x2146, 0, 0, 1, 10})});
  const auto copy = Cat({Type0(0x2180, {Low(0x10)}), Type0(0x218D, {kHigh}), Type0(0x2181, {Low(kDestination)}),
                         Type0(0x218C, {kHigh}), Type0(0x2182, {0xC0200000 | 0x1F0})});
  ASSERT_TRUE(Run(Cat({copy, handshake}))) << FaultTexts();
  ExpectCopied(0x1F0, kDestination, 0x10);
  EXPECT_EQ(0u, gpu.Registers().Reg(0x2146));
}

TEST_F(CopyFamily6, TheHandshakeWithoutItsTransferIsAnEndlessWait) {
  EXPECT_FALSE(Run(Cat({Type0(0x2146, {1}), Type3(0x3C, {3, 0x2146, 0, 0, 1, 10})})));
  ASSERT_EQ(1u, gpu.Faults().size());
  EXPECT_EQ(FaultKind::endlessWait, gpu.Faults()[0].kind);
}

// The copy unit as the memory managers program it from outside a command buffer: family 8 names
// both addresses and starts on the byte count, family 6 starts on the command word.
TEST_F(CopyFixture, TheCopyUnitCopiesOnItsCountRegister) {
  const std::pair<ULONG, ULONG> family8[] = {
      {0x2180, Low(0x40)}, {0x2181, kHigh}, {0x2182, Low(kDestination)}, {0x2183, kHigh}, {0x2184, 0x777}};
  for (const auto& [reg, value] : family8) ASSERT_TRUE(gpu.WriteCopyRegister(reg, value, "aperture")) << FaultTexts();
  ExpectCopied(0x777, kDestination, 0x40);
  // Registers outside the unit are not the model's to keep.
  EXPECT_TRUE(gpu.WriteCopyRegister(0x3040, 5, "aperture"));
  EXPECT_EQ(0x777u, gpu.Counts().copiedBytes);
}

TEST_F(CopyFamily6, TheCopyUnitStartsOnTheCommandWord) {
  const std::pair<ULONG, ULONG> family6[] = {
      {0x2180, Low(0)}, {0x218D, kHigh}, {0x2181, Low(kDestination)}, {0x218C, kHigh}, {0x2182, 0xC0200000 | 0x100}};
  for (const auto& [reg, value] : family6) ASSERT_TRUE(gpu.WriteCopyRegister(reg, value, "aperture")) << FaultTexts();
  ExpectCopied(0x100);
}

// Families 3 to 5: low addresses in 456 and 457, the count with its two flag bits in 458. A count
// word with other bits set is no copy those registers describe.
TEST_F(CopyFixture, TheEarlyFamiliesCopyUnitStartsOnItsFlaggedCount) {
  gpu.SetFamily(4);
  gpu.Memory().Place(kLow, bytes.size(), bytes.data(), "low block");
  const std::pair<ULONG, ULONG> writes[] = {{456, Low(0x20)}, {457, Low(kDestination)}, {458, 0xC0000000 | 0x321}};
  for (const auto& [reg, value] : writes) ASSERT_TRUE(gpu.WriteCopyRegister(reg, value, "aperture")) << FaultTexts();
  ExpectCopied(0x321, kDestination, 0x20);
  for (ULONG flags : {0u, 0xC0200000u, 0x80000000u}) {
    gpu.ClearFaults();
    EXPECT_FALSE(gpu.WriteCopyRegister(458, flags | 0x10, "aperture")) << std::hex << flags;
    ASSERT_EQ(1u, gpu.Faults().size());
    EXPECT_NE(std::string::npos, gpu.Faults()[0].text.find("flag bits")) << gpu.Faults()[0].text;
  }
  EXPECT_EQ(0x321u, gpu.Counts().copiedBytes);
}

// Family 6's rectangle copy within one surface, the rectangles overlapping: the destination gets
// what the source rectangle held before the copy, as a CPU copy through a snapshot gives it.
TEST_F(CopyFamily6, ARectangleCopyWithinOneSurfaceMovesWhatWasThere) {
  constexpr ULONG kPitch = 128, kRows = 32;  // 32-bit elements: 32 a row
  const std::vector<BYTE> before = bytes;
  std::vector<BYTE> expected = before;
  const ULONG sx = 2, sy = 3, dx = 5, dy = 4, width = 20, height = 10;
  for (ULONG r = 0; r < height; ++r)
    std::memcpy(expected.data() + (dy + r) * kPitch + dx * 4, before.data() + (sy + r) * kPitch + sx * 4, width * 4);
  const ULONG pitchWord = (kPitch / 8 - 1) | (kPitch * kRows / 64 - 1) << 10 | 1u << 31;
  const ULONG base = static_cast<ULONG>(kBase >> 8);
  ASSERT_TRUE(Run(Cat({Type0(0x2156, {(kPitch / 8 - 1) << 8 | 1, base, pitchWord, base, 0}),
                       Type3(0x92, {0x72CC36F0, sx << 16 | sy, dx << 16 | dy, width << 16 | height})})))
      << FaultTexts();
  EXPECT_TRUE(expected == bytes);
  EXPECT_EQ(width * height * 4ull, gpu.Counts().copiedBytes);
  // The board's other family has no rectangle path.
  gpu.SetFamily(8);
  EXPECT_FALSE(Run(Type3(0x9A, {0x72F036D0, 0, 0, 1u << 16 | 1})));
  ASSERT_EQ(1u, gpu.Faults().size());
  EXPECT_NE(std::string::npos, gpu.Faults()[0].text.find("family 6's")) << FaultTexts();
}

TEST_F(CopyFixture, DmaEngineLinearCopiesOnBothFamilies) {
  for (ULONG family : {6u, 8u}) {
    SCOPED_TRACE(family);
    gpu.SetFamily(family);
    std::fill(bytes.begin() + kDestination, bytes.end(), 0);
    const std::vector<ULONG> words{0x30000000 | 0x180, Low(kDestination), Low(0x20), kHigh, kHigh};
    ASSERT_TRUE(gpu.ExecuteDma(words.data(), words.size(), "dma buffer")) << FaultTexts();
    ExpectCopied(0x600, kDestination, 0x20);
  }
}

// The DMA engine's semaphores as each family's layer writes them: a signal sets its dword to 1 and
// a wait lets one signal through, clearing it; a wait on a dword never signalled is an endless wait,
// or, with blocking on, ends the buffer at that wait with the packets before it run.
TEST_F(CopyFixture, DmaSemaphoresSignalAndWaitOnTheirDword) {
  struct Row {
    ULONG family, signal, wait;
  };
  for (const Row& r : {Row{8, 0x50600000, 0x50200000}, Row{6, 0x50480000, 0x50080000}}) {
    SCOPED_TRACE(r.family);
    gpu.SetFamily(r.family);
    gpu.ClearFaults();
    PutWord(0x100, 0);
    // The low address bits below 8 are not the engine's: the layers clear them.
    const std::vector<ULONG> pair{r.signal, Low(0x100) | 5, kHigh, r.wait, Low(0x100), kHigh};
    ASSERT_TRUE(gpu.ExecuteDma(pair.data(), 3, "signal")) << FaultTexts();
    EXPECT_EQ(1u, Word(0x100));
    ASSERT_TRUE(gpu.ExecuteDma(pair.data() + 3, 3, "wait")) << FaultTexts();
    EXPECT_EQ(0u, Word(0x100)) << "the wait took the signal";
    // Unsignalled: a fault that names the wait, and the copy after it does not run without blocking...
    const std::vector<ULONG> waitThenCopy{r.wait, Low(0x100), kHigh, 0x30000000 | 4, Low(kDestination), Low(0), kHigh, kHigh};
    EXPECT_FALSE(gpu.ExecuteDma(waitThenCopy.data(), waitThenCopy.size(), "unsignalled"));
    ASSERT_EQ(1u, gpu.Faults().size());
    EXPECT_EQ(FaultKind::endlessWait, gpu.Faults()[0].kind) << gpu.Faults()[0].text;
    EXPECT_EQ(0u, Word(kDestination));
    // ...and with blocking the buffer is held at the wait, the rest run once the dword is signalled.
    gpu.SetBlockOnWait(true);
    gpu.ClearFaults();
    const std::vector<ULONG> copyThenWait{0x30000000 | 4, Low(kDestination), Low(0), kHigh, kHigh, r.wait, Low(0x100), kHigh};
    EXPECT_FALSE(gpu.ExecuteDma(copyThenWait.data(), copyThenWait.size(), "held"));
    EXPECT_TRUE(gpu.Faults().empty()) << FaultTexts();
    EXPECT_EQ(5u, gpu.BlockedAt());
    ExpectCopied(16);
    PutWord(0x100, 1);
    EXPECT_TRUE(gpu.ExecuteDma(copyThenWait.data() + 5, 3, "resumed")) << FaultTexts();
    EXPECT_EQ(Gpu::kNotBlocked, gpu.BlockedAt());
    gpu.SetBlockOnWait(false);
    std::fill(bytes.begin() + kDestination, bytes.end(), 0);
    // The other family's headers, or another kind-5 word, mean nothing here.
    const ULONG other = r.family == 8 ? 0x50480000 : 0x50600000;
    const std::vector<ULONG> foreign{other, Low(0x100), kHigh};
    EXPECT_FALSE(gpu.ExecuteDma(foreign.data(), foreign.size(), "foreign"));
    EXPECT_EQ(FaultKind::badPacket, gpu.Faults().back().kind);
  }
}

// The tiled copies: a band of rows of a linear image goes into a tiled surface and back; each
// element must land where the surface layout puts it, and nothing outside the band is touched.
constexpr ULONG kTestHigh = 1;  // the fixture's block lies above 4 GB

struct TiledCase {
  const char* name;
  ULONG family;
  TilingConfig tiling;
  std::vector<ULONG> (*packet)(ULONG dwords, ULONG base, ULONG startRow, bool toLinear, ULONG linearLow);
  SurfaceDesc surface;  // the layout the packet names, with its swizzles
  ULONG swizzleWord;
};

std::vector<ULONG> Tiled6Mode4(ULONG dwords, ULONG base, ULONG startRow, bool toLinear, ULONG linearLow) {
  // 32-bit elements, pitch 32, height 16, slice 0.
  return {0x30800000 | dwords, base, (toLinear ? 1u : 0u) << 31 | 4u << 27 | 2u << 24 | 15u << 10 | 3u,
          (32 * 16 / 64 - 1) << 12, startRow << 17, linearLow, kTestHigh};
}

std::vector<ULONG> Tiled8Mode4(ULONG dwords, ULONG base, ULONG startRow, bool toLinear, ULONG linearLow) {
  // Macro aspect, bank width and height 1 (codes 0), 32-bit elements, pitch 32, height 32; split
  // 2048 (code 5), 4 banks (code 1).
  return {0x30800000 | dwords, base, (toLinear ? 1u : 0u) << 31 | 4u << 27 | 2u << 24,
          31u << 16 | 3u, 32 * 32 / 64 - 1, 0, 5u << 21 | 1u << 25 | startRow, linearLow, kTestHigh};
}

std::vector<ULONG> Tiled8Mode2(ULONG dwords, ULONG base, ULONG startRow, bool toLinear, ULONG linearLow) {
  return {0x30800000 | dwords, base, (toLinear ? 1u : 0u) << 31 | 2u << 27 | 2u << 24,
          31u << 16 | 3u, 32 * 32 / 64 - 1, 0, 5u << 21 | 1u << 25 | startRow, linearLow, kTestHigh};
}

SurfaceDesc Desc(ULONG family, ULONG mode, ULONG height, TilingConfig tiling, ULONG pipeSwizzle, ULONG bankSwizzle) {
  SurfaceDesc s;
  s.family = family, s.tileMode = mode, s.bitsPerElement = 32, s.pitch = 32, s.height = height;
  s.tiling = tiling, s.pipeSwizzle = pipeSwizzle, s.bankSwizzle = bankSwizzle;
  s.tileBanks = 4, s.tileSplit = 2048;
  return s;
}

class TiledDma : public CopyFixture {};

TEST_F(TiledDma, BandsOfRowsGoIntoTheLayoutAndBack) {
  TilingConfig six;
  six.pipes = 2, six.banks = 4;
  TilingConfig eight;
  eight.pipes = 4;
  // Swizzle words: family 6 bank x pipes + pipe; family 8 (bank x bank interleave) x pipes + pipe.
  const TiledCase cases[] = {
      {"family 6, macro-tiled", 6, six, Tiled6Mode4, Desc(6, 4, 16, six, 1, 2), 2 * 2 + 1},
      {"family 8, macro-tiled", 8, eight, Tiled8Mode4, Desc(8, 4, 32, eight, 3, 1), 1 * 4 + 3},
      {"family 8, micro-tiled", 8, eight, Tiled8Mode2, Desc(8, 2, 32, eight, 0, 0), 0},
  };
  constexpr ULONG kTiled = 0x8000, kBack = 0xC000, kStartRow = 4, kRows = 8;
  for (const TiledCase& c : cases) {
    SCOPED_TRACE(c.name);
    gpu.SetFamily(c.family);
    gpu.SetTiling(c.tiling);
    std::fill(bytes.begin() + kDestination, bytes.end(), 0);
    const ULONG base = (Low(kTiled) >> 8 | kHigh << 24) | c.swizzleWord;
    const ULONG dwords = 32 * kRows;
    const auto in = c.packet(dwords, base, kStartRow, false, Low(0));
    ASSERT_TRUE(gpu.ExecuteDma(in.data(), in.size(), "dma in")) << FaultTexts();
    std::vector<bool> written(SurfaceBytes(c.surface), false);
    for (ULONG i = 0; i < dwords; ++i) {
      ULONGLONG offset = 0;
      ASSERT_TRUE(ElementOffset(c.surface, i % 32, kStartRow + i / 32, 0, 0, &offset, nullptr));
      ASSERT_EQ(Word(4 * i), Word(kTiled + static_cast<ULONG>(offset))) << "element " << i;
      for (int k = 0; k < 4; ++k) written[offset + k] = true;
    }
    for (ULONG at = 0; at < written.size(); ++at)
      if (!written[at]) {
        ASSERT_EQ(0, bytes[kTiled + at]) << "byte " << at << " outside the band";
      }
    const auto out = c.packet(dwords, base, kStartRow, true, Low(kBack));
    ASSERT_TRUE(gpu.ExecuteDma(out.data(), out.size(), "dma out")) << FaultTexts();
    ExpectCopied(4 * dwords, kBack, 0);
  }
}

// The micro-tiled layout by the test's own arithmetic: 8 x 8 tiles in rows, 32-bit elements in
// the display order x0 x1 y0 x2 y1 y2.
TEST_F(TiledDma, AMicroTiledCopyPutsEachElementInItsTile) {
  TilingConfig eight;
  eight.pipes = 4;
  gpu.SetTiling(eight);
  const auto in = Tiled8Mode2(32 * 32, Low(0x8000) >> 8 | kHigh << 24, 0, false, Low(0));
  ASSERT_TRUE(gpu.ExecuteDma(in.data(), in.size(), "dma in")) << FaultTexts();
  for (ULONG y = 0; y < 32; ++y)
    for (ULONG x = 0; x < 32; ++x) {
      const ULONG p = (x & 1) | (x & 2) | (y & 1) << 2 | (x & 4) << 1 | (y & 2) << 3 | (y & 4) << 3;
      const ULONG offset = ((y / 8) * 4 + x / 8) * 256 + p * 4;
      ASSERT_EQ(Word(4 * (y * 32 + x)), Word(0x8000 + offset)) << x << ", " << y;
    }
}

// What the model cannot carry out is a fault that names it, and the memory outside stays as it was.
TEST_F(CopyFixture, BadCopiesAreFaultsThatNameThem) {
  struct Row {
    const char* what;
    ULONG family;
    std::vector<ULONG> packet;
    bool dma;  // a DMA-engine buffer
    FaultKind kind;
    const char* named;
  };
  const ULONG past = Low(0x10000 - 0x10);
  const Row rows[] = {
      {"a destination past its block", 8, Type3(0x41, {Low(0), kHigh, past, kHigh, 0x20}), false, FaultKind::outOfRange,
       "CP_DMA of 32 bytes: destination 0x10010FFF0"},
      {"a source nowhere", 8, Type3(0x41, {0x100, 0, Low(kDestination), kHigh, 0x20}), false, FaultKind::outOfRange,
       "source 0x100"},
      {"a register destination of a partial dword", 6,
       Type3(0x41, {Low(0), kHigh, 0x8518, 0, 0xC0200000 | 0x28000000 | 3}), false, FaultKind::badPacket,
       "not in whole dwords"},
      {"a register source outside the register file", 6,
       Type3(0x41, {0x40000, 0, Low(kDestination), kHigh, 0xD4200000 | 4}), false, FaultKind::unknownRegister,
       "0x10000"},
      {"a DMA-engine copy past the block", 8, {0x30000000 | 0x10, past, Low(0), kHigh, kHigh}, true,
       FaultKind::outOfRange, "DMA-engine copy of 64 bytes"},
      {"an unknown DMA-engine header", 8, {0xF0000000}, true, FaultKind::unknownPacket, "DMA-engine header 0xF0000000"},
      {"a converting copy", 8, {0x38000000 | 4, Low(kDestination), Low(0), kHigh, kHigh}, true, FaultKind::badPacket,
       "converting DMA copy"},
      {"a truncated tiled copy", 8, {0x30800000 | 4, 0}, true, FaultKind::truncated, "9 dwords, 2 left"},
      {"a linear mode on the tiled side", 6, Tiled6Mode4(4, Low(0x8000) >> 8 | kHigh << 24, 0, false, Low(0)), true,
       FaultKind::badPacket, "tiled side is linear (mode 0)"},
      {"a tiled copy past the surface's rows", 8, Tiled8Mode4(32 * 4, Low(0x8000) >> 8 | kHigh << 24, 30, false, Low(0)),
       true, FaultKind::badPacket, "outside the surface"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    gpu.SetFamily(r.family);
    TilingConfig t;
    t.pipes = r.family == 6 ? 2 : 4;
    gpu.SetTiling(t);
    gpu.ClearFaults();
    std::vector<ULONG> words = r.packet;
    if (std::string(r.what) == "a linear mode on the tiled side") words[2] &= ~(0xFu << 27);
    const std::vector<BYTE> before = bytes;
    const bool ok = r.dma ? gpu.ExecuteDma(words.data(), words.size(), "dma buffer") : Run(words);
    EXPECT_FALSE(ok);
    ASSERT_EQ(1u, gpu.Faults().size()) << FaultTexts();
    EXPECT_EQ(r.kind, gpu.Faults()[0].kind) << FaultTexts();
    EXPECT_NE(std::string::npos, gpu.Faults()[0].text.find(r.named)) << FaultTexts();
    EXPECT_TRUE(before == bytes) << "a faulting copy wrote memory";
  }
}

}  // namespace
}  // namespace sim::gpu::test

// The built-in tiling engine: layouts against hand-computed ones, the degrade chains, element addresses
// as a property (distinct and inside the surface), copies that round-trip, and the four callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "orrin/surface.h"

namespace {

// Checks the tiling engine on default settings, from pure arithmetic up to byte moves. A layout is
// first computed from element bits, size, slices, samples and tile mode; vOrrinTileSetData then
// ties a buffer to it, and copies and element reads reach the bytes through the layout. The
// buffers belong to the tests, so a layout may be used for copying only while its vector lives.
// The callback tests reach the engine through size-prefixed records and compare replies with
// worked numbers or directly computed layouts.
OrrinTilingConfig Defaults() {
  OrrinTilingConfig c;
  vOrrinTilingDefaults(1, &c);  // 8 pipes, 8 banks, group 256, rows 8 KiB, bank swap 256, split 8 KiB
  return c;
}

struct LayoutRow {
  const char* name;
  LONG bits, width, height, tileMode;
  LONG pitch, rows, baseAlignment;
  ULONGLONG size;
  bool bankSwap;
};

// The third row worked through: 64 × 150 needs 1 × 3 macro tiles, the kept bank swap widens the
// pitch from 64 to 128, and 128 × 192 × 4 bytes gives 98304. In the fourth, 192 elements make
// three tiles or 49152 bytes, no multiple of the 32768 alignment, so the pitch goes to 256 and the
// size to 65536.
TEST(TilingLayout, HandComputedLayouts) {
  // 2D thin (tile mode 4) with 8 pipes and 8 banks has 64 x 64 macro tiles of 16 KiB at 32 bits;
  // an odd macro-tile count in the base alignment adds one macro tile.
  const LayoutRow rows[] = {
      {"one macro tile, as high: swap cleared", 32, 64, 64, 4, 64, 64, 32768, 16384, false},
      {"one macro tile, odd rows of tiles: cleared", 32, 64, 200, 4, 64, 256, 32768, 65536, false},
      {"one macro tile, even rows: kept, padded by one", 32, 64, 150, 4, 128, 192, 32768, 98304, true},
      {"three macro tiles: padded to four", 32, 192, 64, 4, 256, 64, 32768, 65536, true},
      {"two macro tiles: no padding", 32, 128, 64, 4, 128, 64, 32768, 32768, true},
      {"linear general: base 1", 32, 10, 10, 0, 10, 10, 1, 400, false},
      {"linear aligned 32-bit: pitch 64", 32, 10, 10, 1, 64, 10, 256, 2560, false},
      {"linear aligned 8-bit: pitch 256", 8, 10, 10, 1, 256, 10, 256, 2560, false},
      {"1D thin: 8 x 8 micro tiles", 32, 10, 10, 2, 16, 16, 256, 1024, false},
      {"no tile mode: unpadded", 32, 10, 10, 255, 10, 10, 1, 400, false},
  };
  // The aligned linear rows come to 256 bytes at both element sizes: 64 elements × 4 bytes, or 256
  // × 1.
  const OrrinTilingConfig c = Defaults();
  for (const LayoutRow& r : rows) {
    OrrinTileLayout l;
    ulOrrinTileLayoutCompute(r.bits, r.width, r.height, 1, 1, r.tileMode, false, &c, &l);
    EXPECT_EQ(r.pitch, ulOrrinTilePitch(&l)) << r.name;
    EXPECT_EQ(r.rows, ulOrrinTileRows(&l)) << r.name;
    EXPECT_EQ(r.baseAlignment, ulOrrinTileBaseAlignment(&l)) << r.name;
    EXPECT_EQ(r.size, ullOrrinTileTotalSize(&l)) << r.name;
    EXPECT_EQ(r.bankSwap, (l.flags & kTileBankSwap) != 0) << r.name;
  }
}

// The used column is the mode the engine settles on. sampleSplit divided by the 256-byte group
// says how many groups fit: 1024 gives four and mode 6 stays, 512 gives two and it falls to 5, 256
// gives one and it falls to 4. Modes 10, 9 and 8 step down the same way.
TEST(TilingLayout, DegradeChains) {
  struct Row {
    const char* name;
    LONG sampleSplit, tileMode, samples;
    bool depth;
    ULONG used;
  };
  const Row rows[] = {
      {"6 keeps four groups", 1024, 6, 1, false, 6},     {"6 -> 5", 512, 6, 1, false, 5},
      {"6 -> 5 -> 4", 256, 6, 1, false, 4},              {"10 -> 9 -> 8", 256, 10, 1, false, 8},
      {"10 -> 9", 512, 10, 1, false, 9},                 {"3 multisampled -> 2 -> 4", 8192, 3, 2, false, 4},
      {"3 depth -> 2", 8192, 3, 1, true, 2},             {"2 multisampled -> 4", 8192, 2, 2, false, 4},
      {"7 multisampled -> 4", 8192, 7, 2, false, 4},     {"13 depth -> 12", 8192, 13, 1, true, 12},
      {"11 multisampled -> 8", 8192, 11, 2, false, 8},   {"15 multisampled -> 14", 8192, 15, 2, false, 14},
      {"7 single sample stays thick", 8192, 7, 1, false, 7},
  };
  for (const Row& r : rows) {
    OrrinTilingConfig c = Defaults();
    c.sampleSplit = r.sampleSplit;
    OrrinTileLayout l;
    EXPECT_EQ(r.used, ulOrrinTileLayoutCompute(32, 64, 64, 1, r.samples, r.tileMode, r.depth, &c, &l)) << r.name;
    // The layout's mode has to follow the tile mode really used, not the one asked for.
    EXPECT_EQ(ulOrrinLayoutModeOf(static_cast<LONG>(r.used), r.depth), l.mode) << r.name;
  }
  // Depth never reaches the thick modes' missing depth layout: 7 degrades to 4 first.
  OrrinTileLayout l;
  const OrrinTilingConfig c = Defaults();
  EXPECT_EQ(4u, ulOrrinTileLayoutByDepth(3, 64, 64, 1, 1, 7, &c, &l));
  EXPECT_EQ(28, l.mode);
  EXPECT_EQ(24, l.bits);
}

// In the first request 8 × 2 elements round up to one 8 × 8 micro tile, 8 × 8 × 4 = 256 bytes.
// That is below 512, so the rows grow from 8 to 16.
TEST(TilingLayout, SmallSurfacesAreLaidOutTaller) {
  const OrrinTilingConfig c = Defaults();
  OrrinTileLayout l;
  const OrrinTileSurfaceRequest small{32, kFormatIsBits, 32, 8, 2, 1, 2, 0};  // 1D thin, 256 bytes
  ASSERT_EQ(1u, ulOrrinTileLayoutForRequest(&small, &c, &l));
  EXPECT_EQ(16, ulOrrinTileRows(&l));  // 512 / (8 elements x 4 bytes)
  EXPECT_EQ(512u, ullOrrinTileTotalSize(&l));
  // Sub-byte elements in a linear row of one element would divide by zero: the first layout stands.
  const OrrinTileSurfaceRequest tiny{32, kFormatIsBits, 4, 1, 1, 1, 0, 0};
  ASSERT_EQ(1u, ulOrrinTileLayoutForRequest(&tiny, &c, &l));
  EXPECT_EQ(1, ulOrrinTileRows(&l));
  // Without kFormatIsBits the 32 is not taken as a bit count, and the request is refused.
  const OrrinTileSurfaceRequest noFormat{32, 0, 32, 8, 8, 1, 2, 0};
  EXPECT_EQ(0u, ulOrrinTileLayoutForRequest(&noFormat, &c, &l));
}

// Every element of the surface has its own bytes, all inside the surface.
void ExpectDistinctAddresses(const OrrinTileLayout& l, const char* name) {
  std::set<ULONGLONG> seen;
  const LONG bytes = l.bits / 8;
  // Walks the layout's own extents, not the size the caller asked for.
  for (LONG z = 0; z < l.extent[kAxisZ]; ++z)
    for (LONG y = 0; y < l.extent[kAxisY]; ++y)
      for (LONG x = 0; x < l.extent[kAxisX]; ++x) {
        const ULONGLONG encoded = ullOrrinTileElementAddress(x, y, z, 0, 0, 0, &l);
        // All ones marks a failed address and has to be ruled out before the value is taken apart.
        // The byte sits in bits 12 and up, the bit within the byte in bits 9 to 11; the latter
        // must be 0 because the elements used here fill whole bytes.
        ASSERT_NE(~0ull, encoded) << name;
        const ULONGLONG byte = encoded >> 12;
        ASSERT_EQ(0u, (encoded >> 9) & 7) << name;
        ASSERT_LE(byte + bytes, l.totalSize) << name << " at " << x << "," << y << "," << z;
        ASSERT_TRUE(seen.insert(byte).second) << name << " twice at " << x << "," << y << "," << z;
      }
}

TEST(TilingAddress, EveryElementHasItsOwnPlace) {
  struct Row {
    const char* name;
    LONG bits, width, height, slices, tileMode;
  };
  const Row rows[] = {
      {"2D thin 32-bit", 32, 128, 128, 1, 4}, {"2D thin, bank swap", 32, 192, 150, 1, 8},
      {"2D two groups", 16, 96, 64, 1, 5},    {"2D thick 8-bit", 8, 64, 64, 4, 13},
      {"1D thin", 32, 40, 24, 2, 2},          {"1D thick", 16, 16, 16, 4, 3},
      {"linear aligned", 32, 20, 5, 2, 1},    {"2D rotated slices", 64, 64, 64, 3, 12},
  };
  const OrrinTilingConfig c = Defaults();
  for (const Row& r : rows) {
    OrrinTileLayout l;
    ulOrrinTileLayoutCompute(r.bits, r.width, r.height, r.slices, 1, r.tileMode, false, &c, &l);
    ExpectDistinctAddresses(l, r.name);
  }
  OrrinTileLayout invalid;
  // Mode 255 still yields a layout, but elements in it have no address, so the answer is all ones.
  ulOrrinTileLayoutCompute(32, 8, 8, 1, 1, 255, false, &c, &invalid);
  EXPECT_EQ(~0ull, ullOrrinTileElementAddress(1, 1, 0, 0, 0, 0, &invalid));
}

// i × 7 alone repeats after 256 bytes, the group size, and a swap of two groups would go unseen.
// Adding i / 251 makes bytes 256 apart differ: byte 0 is 0, while byte 256 is 1792 + 1, which is 1
// modulo 256.
std::vector<BYTE> Pattern(size_t n) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(i * 7 + i / 251);
  return v;
}

TEST(TilingCopy, TiledToLinearToTiledReturnsTheBytes) {
  const OrrinTilingConfig c = Defaults();
  for (LONG bits : {8, 16, 32, 64, 24}) {
    OrrinTileLayout tiled, linear;
    const LONG mode = bits == 24 ? 2 : 4;
    ulOrrinTileLayoutCompute(bits, 128, 64, 1, 1, mode, false, &c, &tiled);
    ulOrrinTileLayoutCompute(bits, 128, 64, 1, 1, 0, false, &c, &linear);
    std::vector<BYTE> flat = Pattern(linear.totalSize), flatAgain(linear.totalSize);
    std::vector<BYTE> first(tiled.totalSize), second(tiled.totalSize);
    vOrrinTileSetData(flat.data(), &linear);
    vOrrinTileSetData(first.data(), &tiled);
    // The destination comes first, and the return value is the number of elements moved.
    EXPECT_EQ(128u * 64u, ulOrrinTileCopy(&tiled, &linear)) << bits;
    // The tiled surface holds element (x, y) where its address says.
    BYTE element[16] = {};
    ulOrrinTileReadElement(5, 3, 0, 0, &tiled, 0, nullptr, element);
    // Mode 0 adds no row padding, so element (5, 3) lies at (3 × 128 + 5) × bytes, which is 389 ×
    // 4 = 1556 at 32 bits. This check catches a copy that can be reversed but puts elements in the
    // wrong place.
    EXPECT_EQ(0, std::memcmp(element, flat.data() + (3 * 128 + 5) * (bits / 8), static_cast<size_t>(bits / 8))) << bits;
    vOrrinTileSetData(flatAgain.data(), &linear);
    EXPECT_EQ(128u * 64u, ulOrrinTileCopy(&linear, &tiled)) << bits;
    EXPECT_EQ(flat, flatAgain) << bits;
    // Tying the layout to second leaves the first result in place for the comparison.
    vOrrinTileSetData(second.data(), &tiled);
    ulOrrinTileCopy(&tiled, &linear);
    EXPECT_EQ(first, second) << bits;
  }
}

TEST(TilingCopy, FastPathAndElementPathAgree) {
  const OrrinTilingConfig c = Defaults();
  OrrinTileLayout tiled, a, b;
  ulOrrinTileLayoutCompute(32, 128, 64, 1, 1, 4, false, &c, &tiled);
  ulOrrinTileLayoutCompute(32, 128, 64, 1, 1, 1, false, &c, &a);
  ulOrrinTileLayoutCompute(32, 128, 64, 1, 1, 1, false, &c, &b);
  std::vector<BYTE> source = Pattern(tiled.totalSize), fast(a.totalSize), slow(b.totalSize);
  vOrrinTileSetData(source.data(), &tiled);
  vOrrinTileSetData(fast.data(), &a);
  vOrrinTileSetData(slow.data(), &b);
  // a and b are the same layout over separate buffers, so a difference in bytes comes from the
  // path taken.
  EXPECT_EQ(ulOrrinTileCopy(&a, &tiled), ulOrrinTileCopyByElement(&b, &tiled));
  EXPECT_EQ(fast, slow);
}

TEST(TilingCopy, TwentyFourBitElementsMoveByteByByte) {
  const OrrinTilingConfig c = Defaults();
  OrrinTileLayout l;
  ulOrrinTileLayoutByFormat(44, 16, 16, 1, 1, 2, false, &c, &l);  // 24-bit, 1D thin
  ASSERT_EQ(24, l.bits);
  std::vector<BYTE> memory(l.totalSize);
  vOrrinTileSetData(memory.data(), &l);
  const BYTE value[3] = {0x11, 0x22, 0x33};
  EXPECT_EQ(3u, ulOrrinTileWriteElement(3, 1, 0, 0, &l, 0, value, nullptr));
  for (LONG i = 0; i < 3; ++i) {
    // The address is asked for with bit offsets 0, 8 and 16 instead of adding i to the first one,
    // so the test does not assume that the three bytes are neighbours.
    const ULONGLONG at = ullOrrinTileElementAddress(3, 1, 0, 0, 8 * i, 0, &l) >> 12;
    EXPECT_EQ(value[i], memory[at]) << "byte " << i;
  }
  BYTE read[3] = {};
  ulOrrinTileReadElement(3, 1, 0, 0, &l, 0, nullptr, read);
  EXPECT_EQ(0, std::memcmp(read, value, 3));
}

TEST(TilingCopy, SubByteElementsKeepTheirNeighbours) {
  const OrrinTilingConfig c = Defaults();
  OrrinTileLayout l;
  ulOrrinTileLayoutCompute(4, 16, 4, 1, 1, 0, false, &c, &l);
  std::vector<BYTE> memory(l.totalSize, 0xFF);
  vOrrinTileSetData(memory.data(), &l);
  const BYTE nibble = 0x5;
  ulOrrinTileWriteElement(1, 0, 0, 0, &l, 0, &nibble, nullptr);
  // Element 1 is the high half of byte 0: writing 5 turns 0xFF into 0x5F, and element 0 in the low
  // half still reads 0xF.
  EXPECT_EQ(0x5F, memory[0]);
  BYTE out = 0;
  ulOrrinTileReadElement(0, 0, 0, 0, &l, 0, nullptr, &out);
  EXPECT_EQ(0xF, out);
}

TEST(TilingCallbacks, RecordSizesDecideWhatIsWritten) {
  const OrrinTilingConfig c = Defaults();
  const OrrinTileSurfaceRequest request{32, kFormatIsBits, 32, 64, 64, 1, 4, 0};
  // A record's first word states its size: 32 for the request, 32 or 24 for the reply. The 24-byte
  // form ends with the total size in word 5.
  OrrinTileSurfaceReply full{32, 0, 0, 0, 0, 0xAAAA, 0};
  ASSERT_EQ(1u, ulOrrinLayoutSurfaceInfo(&c, &request, &full));
  EXPECT_EQ(64u, full.pitch);
  EXPECT_EQ(64u, full.rows);
  EXPECT_EQ(16384u, full.totalSize);
  EXPECT_EQ(256u, full.sizePerRow);
  EXPECT_EQ(0xAAAAu, full.untouched);
  ULONG shortReply[6] = {24};
  ASSERT_EQ(1u, ulOrrinLayoutSurfaceInfo(&c, &request, shortReply));
  EXPECT_EQ(16384u, shortReply[5]);
  // 28 is neither reply form. The array is one word longer than the size it states, so 0x1234
  // shows a write past the record.
  ULONG tooShort[8] = {28, 0, 0, 0, 0, 0, 0, 0x1234};
  EXPECT_EQ(0u, ulOrrinLayoutSurfaceInfo(&c, &request, tooShort));
  EXPECT_EQ(0u, tooShort[1]);
  EXPECT_EQ(0x1234u, tooShort[7]);
  OrrinTileSurfaceRequest wrong = request;
  wrong.size = 24;
  EXPECT_EQ(0u, ulOrrinLayoutSurfaceInfo(&c, &wrong, &full));

  // The top two bits are set beforehand and must survive the two fields written below them.
  ULONG tile[2] = {8, 0xC0000000u};
  ASSERT_EQ(1u, ulOrrinLayoutTileInfo(&c, &request, tile));
  EXPECT_EQ(0xC0000000u | 7u | (63u << 10), tile[1]);  // pitch 64 / 8 - 1, 64 x 64 / 64 - 1

  OrrinTileElementRequest element{44, 5, 3, kFormatIsBits, 32, 64, 64, 1, 0, 4, 0};
  ULONG address[4] = {16};
  ASSERT_EQ(1u, ulOrrinLayoutElementAddress(&c, &element, address));
  OrrinTileLayout l;
  ulOrrinTileLayoutForRequest(&request, &c, &l);
  // The reply splits the byte address into a low half in word 2 and a high half in word 3. The
  // engine's own value is shifted by 12 to drop the bits below the byte.
  EXPECT_EQ(ullOrrinTileElementAddress(5, 3, 0, 0, 0, 0, &l) >> 12, static_cast<ULONGLONG>(address[3]) << 32 | address[2]);
}

// Both forms of the software copy keep to the linear side's own pitches and never write past its
// rows: the retile form pads linear rows to at least 64 elements, so a narrower or differently
// pitched buffer must not be laid out that way. A guard after the buffer shows any overrun.
TEST(TilingCallbacks, SoftwareCopyKeepsToTheLinearPitch) {
  const OrrinTilingConfig c = Defaults();
  struct Row {
    const char* name;
    ULONG width, rows, pitch, kind, slices;
  };
  const Row rows[] = {
      {"72 x 16 1D thin, tight pitch", 72, 16, 72 * 4, 3, 1},
      {"64 x 64 2D, pitch longer than the picture", 64, 64, 64 * 4 + 32, 11, 1},
      {"64 x 64 2D, pitch of the padded layout", 64, 64, 64 * 4, 11, 1},
      {"24 x 8 1D thin, three slices", 24, 8, 24 * 4, 3, 3},
  };
  constexpr size_t kGuard = 8192;
  for (const Row& r : rows) {
    OrrinTileLayout layout;
    // Kind 3 goes with tile mode 2 and kind 11 with mode 4. The layout computed here supplies the
    // size of the tiled buffer, after which its guard begins.
    const OrrinTileSurfaceRequest request{32, kFormatWide, 26, r.width, r.rows, r.slices, r.kind == 3 ? 2u : 4u, 0};
    ASSERT_EQ(1u, ulOrrinTileLayoutForRequest(&request, &c, &layout)) << r.name;
    const size_t bytes = static_cast<size_t>(r.pitch) * r.rows * r.slices;
    const std::vector<BYTE> pattern = Pattern(bytes);
    for (ULONG perElement : {0u, 1u}) {
      const OrrinTileCopyDescriptor d{r.width, r.rows, r.pitch, 208, r.kind, r.slices, 1, &c, perElement,
                                      r.pitch * r.rows, 0};
      std::vector<BYTE> linear(bytes + kGuard, 0xEE), tiled(layout.totalSize + kGuard, 0xEE);
      std::copy(pattern.begin(), pattern.end(), linear.begin());
      ASSERT_EQ(1u, ulOrrinSoftwareTiledCopy(&d, 1, linear.data(), tiled.data())) << r.name << " " << perElement;
      // The linear rows are cleared between the two directions, so a match afterwards has to come
      // from the copy back and not from the pattern still lying there.
      std::fill(linear.begin(), linear.begin() + static_cast<long>(bytes), 0);
      ASSERT_EQ(1u, ulOrrinSoftwareTiledCopy(&d, 0, linear.data(), tiled.data())) << r.name << " " << perElement;
      for (size_t i = bytes; i < linear.size(); ++i) ASSERT_EQ(0xEE, linear[i]) << r.name << " linear overrun at " << i;
      for (size_t i = layout.totalSize; i < tiled.size(); ++i)
        ASSERT_EQ(0xEE, tiled[i]) << r.name << " tiled overrun at " << i;
      for (ULONG z = 0; z < r.slices; ++z)
        for (ULONG y = 0; y < r.rows; ++y) {
          const size_t at = (static_cast<size_t>(z) * r.rows + y) * r.pitch;
          // Compares the picture's width and not the whole pitch: with 64 elements in a row of 288
          // bytes, the last 32 bytes lie outside the picture.
          EXPECT_EQ(0, std::memcmp(pattern.data() + at, linear.data() + at, r.width * 4))
              << r.name << " " << perElement << " slice " << z << " row " << y;
        }
    }
  }
  // Both descriptors have to be refused before a byte moves, since linear holds 4096 bytes and
  // they describe 256 × 64 and 128 × 64.
  std::vector<BYTE> linear(4096), tiled(65536);
  OrrinTileCopyDescriptor bad{64, 64, 256, 208, 11, 1, 2, &c, 1, 256 * 64, 0};
  EXPECT_EQ(0u, ulOrrinSoftwareTiledCopy(&bad, 1, linear.data(), tiled.data())) << "mode word 2";
  // 64 elements of 4 bytes need 256 bytes per row, twice this pitch.
  OrrinTileCopyDescriptor narrow{64, 64, 128, 208, 11, 1, 1, &c, 1, 128 * 64, 0};
  EXPECT_EQ(0u, ulOrrinSoftwareTiledCopy(&narrow, 1, linear.data(), tiled.data())) << "rows wider than the pitch";
}

// The retile range comes from the memory manager: slices past the source are refused, not read.
TEST(TilingCallbacks, RetileRefusesSlicesOutsideTheSource) {
  const OrrinTilingConfig c = Defaults();
  std::vector<BYTE> source(4 * 16384, 1), destination(4 * 16384 + 4096, 0xEE);
  struct Row {
    LONG first, last;
    ULONG result;
  };
  // The source has slices 0 to 3, and a last slice of -1 stands for the end. A first slice of -1
  // turns into a huge number in the cast to ULONG and is refused as 4 is; 2..1 runs backwards.
  const Row rows[] = {{0, -1, 1}, {1, 2, 1}, {3, -1, 1}, {4, -1, 0}, {2, 4, 0}, {-1, 2, 0}, {2, 1, 0}};
  for (const Row& r : rows) {
    OrrinTileRetileRequest q{};
    q.size = 60;
    q.formatFlags = kFormatIsBits;
    q.format = 32;
    q.width = q.height = 64;
    q.sourceSlices = 4;
    q.destinationSlices = 4;
    q.sourceTileMode = 4;
    q.destinationTileMode = 4;
    q.firstSlice = static_cast<ULONG>(r.first);
    q.lastSlice = r.last;
    q.sourceData = source.data();
    q.destinationData = destination.data();
    EXPECT_EQ(r.result, ulOrrinLayoutRetile(&c, &q)) << r.first << ".." << r.last;
  }
}

// With the format word taken as a bit count, elements wider than the copy's element buffer are
// refused by the element-wise copy instead of overrunning it.
TEST(TilingCopy, ElementsWiderThanSixteenBytesAreNotCopied) {
  const OrrinTilingConfig c = Defaults();
  OrrinTileLayout wide, other;
  // 256 bits are 32 bytes, twice the 16-byte element buffer. The copy reports 0 elements, and the
  // destination with its 64 spare bytes keeps the filler.
  ulOrrinTileLayoutCompute(256, 8, 8, 1, 1, 0, false, &c, &wide);
  ulOrrinTileLayoutCompute(256, 8, 8, 1, 1, 2, false, &c, &other);
  std::vector<BYTE> a(wide.totalSize, 1), b(other.totalSize + 64, 0xEE);
  vOrrinTileSetData(a.data(), &wide);
  vOrrinTileSetData(b.data(), &other);
  EXPECT_EQ(0u, ulOrrinTileCopy(&other, &wide));
  for (BYTE v : b) ASSERT_EQ(0xEE, v);
}

}  // namespace

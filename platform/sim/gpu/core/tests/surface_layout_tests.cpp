// The model's surface layouts against the drivers' address library: both must place every element
// of a surface at the same byte, so a difference is a misreading in one of the two.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address_library.h"
#include "sim/gpu/surface_layout.h"

namespace sim::gpu {
namespace {

using test::Board;
using test::Library;

// Rows of the case table are brace-initialised in this field order, and most fields are ULONG, so
// reordering them would still compile and silently change the cases. The row {k6x4, 4, 32, 64, 64,
// 3, 1, 3, 5, false} reads as mode 4, 32 bits, 64x64, 3 slices, 1 sample, pipe swizzle 3, bank
// swizzle 5, not depth.
struct LayoutCase {
  Board board;
  ULONG mode, bits, width, height, slices, samples;
  ULONG pipeSwizzle, bankSwizzle;
  bool depth;
};

std::string Name(const LayoutCase& c) {
  return "family " + std::to_string(c.board.family) + " " + std::to_string(c.board.pipes) + " pipes, mode " +
         std::to_string(c.mode) + ", " + std::to_string(c.bits) + " bits, " + std::to_string(c.width) + "x" +
         std::to_string(c.height) + "x" + std::to_string(c.slices) + ", " + std::to_string(c.samples) +
         " samples, swizzles " + std::to_string(c.pipeSwizzle) + "/" + std::to_string(c.bankSwizzle);
}

// Every element the library addresses: the model's offset must be the same, inside the surface, and
// no two elements may share one.
void CrossCheck(const LayoutCase& c) {
  Library lib(c.board);
  ASSERT_TRUE(lib.calc);
  SurfAddrTileInfo tile{};
  SurfAddrSurfaceIn in{};
  in.tileMode = c.mode, in.bitsPerElement = c.bits, in.numSamples = c.samples;
  in.width = c.width, in.height = c.height, in.numSlices = c.slices;
  in.flags = c.depth ? 2 : 1;
  in.tileIndex = -1;
  SurfAddrSurfaceOut out{};
  // Attached before SurfaceInfo runs, because the tile parameters come back through this pointer;
  // they are read below for family 8 and handed to each address query.
  out.pTileInfo = &tile;
  ASSERT_EQ(0u, lib.calc->SurfaceInfo(&in, &out)) << Name(c);
  // Without this check a case could pass while exercising a different mode from the one its row
  // names.
  ASSERT_EQ(c.mode, out.tileMode) << Name(c) << ": the library chose another mode";

  SurfaceDesc s;
  s.family = c.board.family;
  s.tileMode = out.tileMode, s.bitsPerElement = c.bits;
  // The library's own pitch, height and depth replace the requested ones, so both sides compute
  // from the same dimensions and any padding elements are compared too.
  s.pitch = out.pitch, s.height = out.height, s.slices = out.depth, s.samples = c.samples;
  s.depth = c.depth;
  s.microTileType = c.depth ? 2 : 0;
  s.pipeSwizzle = c.pipeSwizzle, s.bankSwizzle = c.bankSwizzle;
  s.tiling.pipes = c.board.pipes, s.tiling.interleave = c.board.interleave;
  // Sample split and row size are fixed here, not taken from the board, so they have to agree with
  // how the library is configured for the offsets to match.
  s.tiling.banks = c.board.banks, s.tiling.sampleSplit = 2048, s.tiling.rowBytes = 2048;
  s.tiling.bankInterleave = c.board.bankInterleave;
  // Family 8 takes bank count, bank shape and tile split per surface from the library's answer;
  // family 6 leaves these fields at their defaults and has the board's bank count above.
  if (c.board.family == 8) {
    s.tileBanks = tile.banks, s.bankWidth = tile.bankWidth, s.bankHeight = tile.bankHeight;
    s.macroAspect = tile.macroAspect, s.tileSplit = tile.tileSplit;
  }
  ASSERT_EQ(static_cast<ULONGLONG>(out.surfSize), SurfaceBytes(s)) << Name(c);

  // One flag for each byte of the surface, but only an element's first byte is marked, so the test
  // is for equal starting offsets.
  std::vector<bool> used(SurfaceBytes(s), false);
  for (ULONG n = 0; n < s.samples; ++n)
    for (ULONG z = 0; z < s.slices; ++z)
      for (ULONG y = 0; y < s.height; ++y)
        for (ULONG x = 0; x < s.pitch; ++x) {
          SurfAddrElemAddrIn a{};
          a.x = x, a.y = y, a.slice = z, a.sample = n, a.bitsPerElement = c.bits;
          a.pitch = s.pitch, a.height = s.height, a.numSlices = s.slices, a.numSamples = s.samples;
          a.tileMode = s.tileMode, a.isDepth = c.depth, a.pipeSwizzle = c.pipeSwizzle;
          a.bankSwizzle = c.bankSwizzle, a.microTileType = s.microTileType, a.pTileInfo = &tile;
          SurfAddrElemAddrOut ao{};
          ASSERT_EQ(0u, dSurfAddrElemAddrFromCoord(lib.calc, &a, &ao)) << Name(c);
          ULONGLONG offset = 0;
          std::string fault;
          ASSERT_TRUE(ElementOffset(s, x, y, z, n, &offset, &fault)) << Name(c) << ": " << fault;
          // Byte addresses are enough here: the table's elements are 8 to 128 bits, so none starts
          // inside a byte.
          ASSERT_EQ(static_cast<ULONGLONG>(ao.addr), offset)
              << Name(c) << " at (" << x << ", " << y << ", " << z << ", " << n << ")";
          // The offset already equals the library's address at this point, so a repeat would mean
          // both layouts agree on a collision.
          ASSERT_FALSE(used[offset]) << Name(c) << ": two elements at " << offset;
          used[offset] = true;
        }
}

// Names give family, then pipes. The eight-pipe boards also vary the last values: k6x8 ends in 512
// where the others have 256, and k8x8 has a 2 where the others have 1.
constexpr Board k6x2{6, 2, 4, 1, 256}, k6x4{6, 4, 8, 1, 256}, k6x8{6, 8, 8, 1, 512};
constexpr Board k8x2{8, 2, 4, 1, 256}, k8x4{8, 4, 8, 1, 256}, k8x8{8, 8, 16, 2, 256};

TEST(SurfaceLayout, EveryElementWhereTheAddressLibraryPutsIt) {
  // Each case costs two address calculations for every element of the padded surface; the 2048x64
  // row alone walks at least 131,072 elements, so large dimensions slow the test quickly.
  const LayoutCase cases[] = {
      // linear, general and aligned
      {k6x4, 0, 8, 33, 5, 1, 1, 0, 0, false},
      {k6x4, 1, 128, 16, 4, 2, 1, 0, 0, false},
      {k8x4, 1, 16, 70, 3, 3, 1, 0, 0, false},
      {k8x2, 0, 64, 9, 9, 1, 1, 0, 0, false},
      // one-dimensional tiling, thin and thick
      {k6x2, 2, 8, 64, 16, 1, 1, 0, 0, false},
      {k6x4, 2, 32, 40, 24, 2, 1, 0, 0, false},
      {k6x4, 2, 32, 16, 16, 1, 1, 0, 0, true},
      {k6x4, 3, 16, 16, 16, 4, 1, 0, 0, false},
      {k8x4, 2, 64, 24, 16, 1, 1, 0, 0, false},
      {k8x2, 2, 128, 16, 8, 2, 1, 0, 0, false},
      {k8x4, 3, 32, 16, 16, 4, 1, 0, 0, false},
      // two-dimensional tiling: every size, swizzles, slice rotation, thick modes, samples
      {k6x2, 4, 8, 64, 32, 1, 1, 1, 3, false},
      {k6x4, 4, 16, 128, 64, 1, 1, 0, 0, false},
      {k6x4, 4, 32, 64, 64, 3, 1, 3, 5, false},
      {k6x4, 4, 64, 64, 32, 1, 1, 2, 1, false},
      {k6x4, 4, 128, 64, 32, 1, 1, 0, 0, false},
      {k6x8, 4, 32, 128, 128, 1, 1, 5, 2, false},
      {k6x4, 12, 32, 64, 64, 4, 1, 1, 0, false},
      {k6x4, 4, 32, 64, 32, 1, 4, 0, 0, false},
      {k6x4, 4, 32, 64, 32, 1, 2, 0, 0, true},
      // family 6's wide and bank-swapped modes, over pitches wide enough for the swap to show
      {k6x4, 5, 32, 64, 64, 1, 1, 1, 2, false},
      {k6x4, 8, 32, 1024, 32, 1, 1, 2, 3, false},
      {k6x4, 9, 16, 2048, 64, 1, 1, 0, 1, false},
      {k6x4, 14, 32, 1024, 32, 2, 1, 1, 0, false},
      {k6x2, 8, 64, 512, 16, 1, 1, 0, 0, false},
      {k8x2, 4, 8, 64, 64, 1, 1, 1, 2, false},
      {k8x4, 4, 16, 64, 64, 1, 1, 0, 0, false},
      {k8x4, 4, 32, 64, 128, 2, 1, 3, 5, false},
      {k8x4, 4, 64, 64, 64, 1, 1, 0, 0, false},
      {k8x4, 4, 128, 64, 64, 1, 1, 2, 7, false},
      {k8x8, 4, 32, 128, 128, 1, 1, 0, 0, false},
      {k8x4, 12, 32, 64, 64, 4, 1, 1, 1, false},
      {k8x4, 7, 32, 32, 64, 8, 1, 0, 0, false},
      {k8x4, 4, 32, 64, 64, 1, 4, 0, 0, false},
      {k8x4, 4, 32, 64, 64, 1, 2, 0, 0, true},
      // family 8's bank-interleaved linear mode
      {k8x4, 18, 8, 100, 40, 1, 1, 0, 0, false},
      {k8x4, 18, 16, 64, 24, 1, 1, 0, 0, false},
      {k8x8, 18, 32, 72, 16, 1, 1, 0, 0, false},
      {k8x2, 18, 64, 40, 8, 1, 1, 0, 0, false},
  };
  for (const LayoutCase& c : cases) {
    CrossCheck(c);
    // A failed ASSERT returns from CrossCheck only, so the loop has to stop itself here.
    if (HasFatalFailure()) return;
  }
}

// The linear layout by plain arithmetic: rows of pitch elements, slices of height rows, samples last.
TEST(SurfaceLayout, LinearRowsSlicesAndSamples) {
  for (ULONG family : {6u, 8u})
    for (ULONG bits : {8u, 16u, 32u, 64u, 128u}) {
      SurfaceDesc s;
      s.family = family, s.tileMode = 1, s.bitsPerElement = bits;
      s.pitch = 24, s.height = 5, s.slices = 3, s.samples = 2;
      // First and last positions on each axis, plus one x in the middle of a row.
      for (ULONG n : {0u, 1u})
        for (ULONG z : {0u, 2u})
          for (ULONG y : {0u, 4u})
            for (ULONG x : {0u, 7u, 23u}) {
              ULONGLONG offset = 0;
              ASSERT_TRUE(ElementOffset(s, x, y, z, n, &offset, nullptr));
              // For 32 bits at n 1, z 2, y 4, x 23: ((3 + 2) * 5 + 4) * 96 + 92 = 2876, the last
              // element of a 2880-byte surface.
              EXPECT_EQ(((n * 3ull + z) * 5 + y) * 24 * (bits / 8) + x * (bits / 8), offset);
            }
    }
}

TEST(SurfaceLayout, WhatNoLayoutPlacesIsAFaultThatNamesIt) {
  // The base that each row spoils in one respect, so the fault can be tied to that change.
  SurfaceDesc good;
  good.family = 8, good.tileMode = 4, good.bitsPerElement = 32, good.pitch = 64, good.height = 64;
  good.tiling.pipes = 4;
  good.tileBanks = 8;
  struct Row {
    const char* what;
    // A plain function pointer, so the rows' lambdas cannot capture anything.
    void (*spoil)(SurfaceDesc&);
    ULONG x, y;
    const char* named;
  };
  // Limits are hit exactly where possible: x 64 on a pitch of 64, pipe swizzle 4 on 4 pipes. The
  // thick-tile row asks for (63, 63), inside pitch and height, so its fault must come from the
  // single slice.
  const Row rows[] = {
      {"x past the pitch", [](SurfaceDesc&) {}, 64, 0, "outside the surface"},
      {"y past the height", [](SurfaceDesc&) {}, 0, 64, "outside the surface"},
      {"24-bit elements", [](SurfaceDesc& s) { s.bitsPerElement = 24; }, 0, 0, "24 bits per element"},
      {"family-6 mode 16", [](SurfaceDesc& s) { s.family = 6, s.tileMode = 16, s.tiling.banks = 8; }, 0, 0,
       "tile mode 16 is not a family-6 layout"},
      {"family-6-only mode on family 8", [](SurfaceDesc& s) { s.tileMode = 5; }, 0, 0, "tile mode 5"},
      {"unknown mode", [](SurfaceDesc& s) { s.tileMode = 40; }, 0, 0, "tile mode 40"},
      {"three banks", [](SurfaceDesc& s) { s.tileBanks = 3; }, 0, 0, "banks 3"},
      {"swizzle beyond the pipes", [](SurfaceDesc& s) { s.pipeSwizzle = 4; }, 0, 0, "pipe swizzle"},
      {"pitch not whole macro tiles", [](SurfaceDesc& s) { s.pitch = 40; }, 0, 0, "whole macro tiles"},
      {"thick tile with one slice", [](SurfaceDesc& s) { s.tileMode = 7; }, 63, 63, "past the surface"},
      {"no such family", [](SurfaceDesc& s) { s.family = 7; }, 0, 0, "family 7"},
  };
  for (const Row& r : rows) {
    // A fresh copy for each row keeps one row's damage out of the next.
    SurfaceDesc s = good;
    r.spoil(s);
    ULONGLONG offset = 0;
    std::string fault;
    EXPECT_FALSE(ElementOffset(s, r.x, r.y, 0, 0, &offset, &fault)) << r.what;
    // Matches part of the message only, so wording around the named cause can change freely.
    EXPECT_NE(std::string::npos, fault.find(r.named)) << r.what << ": " << fault;
  }
}

// The colour metadata's codes, tile by tile, where the library's CMASK addresses put them, on
// boards of each pipe count of both families; the codes of a slice fill its bytes, one each.
TEST(ColourMetaLayout, EveryTilesCodeWhereTheLibraryPutsIt) {
  const Board boards[] = {{6, 1, 4, 1, 256}, {6, 2, 4, 1, 512}, {6, 4, 8, 1, 256}, {6, 8, 8, 1, 256},
                          {8, 2, 8, 1, 256}, {8, 4, 8, 1, 256}, {8, 8, 16, 1, 512}};
  for (const Board& b : boards) {
    for (const auto& [width, height] : {std::pair{256u, 64u}, std::pair{320u, 200u}}) {
      SCOPED_TRACE(testing::Message() << "family " << b.family << ", " << b.pipes << " pipes, " << width << " x "
                                      << height);
      Library lib(b);
      ASSERT_TRUE(lib.calc);
      SurfAddrTileInfo tile{};
      SurfAddrCmaskIn in{};
      in.size = sizeof(in), in.pitch = width, in.height = height, in.numSlices = 1, in.pTileInfo = &tile;
      in.tileIndex = -1;
      SurfAddrCmaskOut out{};
      out.size = sizeof(out);
      ASSERT_EQ(0u, dSurfAddrCmaskInfo(lib.calc, &in, &out));
      SurfaceDesc s;
      // The model gets the requested size, while the loops below run to the library's returned
      // pitch and height.
      s.family = b.family, s.pitch = width, s.height = height;
      s.tiling.pipes = b.pipes, s.tiling.interleave = b.interleave, s.tiling.banks = b.banks;
      // Two flags a byte, because each code takes four bits.
      std::vector<bool> used(2 * static_cast<size_t>(out.cmaskBytes), false);
      for (ULONG y = 0; y < out.height; y += 8)
        for (ULONG x = 0; x < out.pitch; x += 8) {
          SurfAddrCmaskAddrIn a{};
          a.size = sizeof(a), a.x = x, a.y = y, a.pitch = width, a.height = height, a.numSlices = 1;
          a.pTileInfo = &tile;
          SurfAddrCmaskAddrOut ao{};
          ao.size = sizeof(ao);
          ASSERT_EQ(0u, dSurfAddrCmaskAddrFromCoord(lib.calc, &a, &ao));
          ULONGLONG offset = 0;
          // Starts at a value that is neither 0 nor 4, so an output left unwritten cannot pass for
          // a code's position.
          ULONG bit = 9;
          std::string fault;
          // The library is asked about a tile's first pixel and the model about its last, for
          // example (8, 16) against (15, 23): every pixel of an 8x8 tile must lead to the same
          // code.
          ASSERT_TRUE(ColourMetaOffset(s, x + 7, y + 7, &offset, &bit, &fault)) << fault;
          ASSERT_EQ(static_cast<ULONGLONG>(ao.addr), offset) << "tile at (" << x << ", " << y << ")";
          ASSERT_EQ(ao.bitPosition, bit) << "tile at (" << x << ", " << y << ")";
          // Checked before indexing, since the vector's operator[] does no bounds check. Offset 5
          // with bit 4 is flag 11, with bit 0 flag 10.
          ASSERT_LT(2 * offset + bit / 4, used.size());
          ASSERT_FALSE(used[2 * offset + bit / 4]) << "two tiles at " << offset << ", bit " << bit;
          used[2 * offset + bit / 4] = true;
        }
    }
  }
}

}  // namespace
}  // namespace sim::gpu

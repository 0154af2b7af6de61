// Where one element of a surface lies: the byte address of (x, y, slice, sample) in the linear,
// micro-tiled (one-dimensional) and macro-tiled (two-dimensional) layouts of both families, with the
// pipe and bank swizzles and slices. Written from the layouts the drivers ask for, apart from the
// drivers' own address library, so that the model checks it rather than repeats it. Colour and
// depth writes and the tiled copies go through it.
#pragma once
#include <string>

#include "win/types.h"

namespace sim::gpu {

// The board's tiling configuration as the command words and surface registers imply it.
struct TilingConfig {
  ULONG pipes = 1;            // 1, 2, 4 or 8
  ULONG banks = 4;            // the board's banks: family 6 4 or 8, family 8 4, 8 or 16 (its mode 18)
  ULONG interleave = 256;     // pipe-interleave bytes: 256 or 512
  ULONG sampleSplit = 2048;   // family 6: bytes of one sample split
  ULONG rowBytes = 2048;      // bytes of one memory row (family 6; family 8's mode 18)
  ULONG lowerPipes = 1;       // family 8: the lower-pipe factor of mode 18, 1 or 2
  ULONG bankSwapBytes = 128;  // family 6: the bank-swap size of the bank-swapped modes
  bool extraBankBit = false;  // family 6: the long-row bank equations (row codes 4 to 7)
  ULONG bankInterleave = 1;   // family 8: 1, 2, 4 or 8
  ULONG shaderEngines = 1;    // family 8: 1 or 2
  ULONG engineTile = 16;      // family 8: shader-engine tile, 16 or 32
};

// One surface: its layout as the address library laid it out (padded pitch and height in elements).
struct SurfaceDesc {
  ULONG family = 8;           // 6 or 8
  ULONG tileMode = 0;         // the address library's tile modes
  ULONG bitsPerElement = 32;  // 8, 16, 32, 64 or 128
  ULONG pitch = 0, height = 0, slices = 1, samples = 1;
  bool depth = false;         // depth sample order
  ULONG microTileType = 0;    // family 8: 0 display, 1 thin, 2 depth, 3 thick
  ULONG pipeSwizzle = 0, bankSwizzle = 0;
  // Family-8 tile parameters of the surface.
  ULONG tileBanks = 4, bankWidth = 1, bankHeight = 1, macroAspect = 1, tileSplit = 2048;
  bool ignoreEngines = false;
  TilingConfig tiling;
};

// A tiled surface's base word (its address >> 8, as the surface registers and the DMA packets
// hold it) carries the pipe and bank swizzles in the bits below the surface's alignment: sets them
// in `s` (family, tiling and, on family 8, tileBanks already set) and answers the address.
ULONGLONG SplitSwizzledBase(ULONG baseWord, SurfaceDesc* s);

// The rows and slices of one whole tile of the surface's mode (1 and 1 when linear): the address
// library pads a tiled surface's height and slices to them, where a texture's resource words hold
// only the unpadded sizes.
void TileExtent(const SurfaceDesc& s, ULONG* rows, ULONG* slices);

// Bytes the surface spans: pitch x height x slices x samples elements.
ULONGLONG SurfaceBytes(const SurfaceDesc& s);

// The byte offset of the element from the surface's base; false with `fault` naming what the model
// cannot place (a mode or size no layout gives a meaning for, a coordinate outside the surface).
bool ElementOffset(const SurfaceDesc& s, ULONG x, ULONG y, ULONG slice, ULONG sample, ULONGLONG* offset,
                   std::string* fault);

// The first colour metadata of a tiled surface: one 4-bit code for each 8 x 8 tile, laid out in
// macro tiles across the pipes. The byte offset from the metadata's base of the code of the tile
// that holds pixel (x, y) of slice 0, and its bit (0 or 4); false with `fault` for a board the
// model cannot place it on. Only `family`, `tiling`, `pitch` and `height` of `s` are read.
bool ColourMetaOffset(const SurfaceDesc& s, ULONG x, ULONG y, ULONGLONG* offset, ULONG* bit, std::string* fault);

}  // namespace sim::gpu

// The blit programs as IL token streams: one role per program of a family's table, written with the
// IL writer. Until the shader compiler emits machine words for the family, these streams are what
// the table's placeholder code stands in for; a build that compiles them checks each result
// against the size its table gives.
#pragma once
#include <cstdint>
#include "il/il_buffer.h"

constexpr uint32_t BLT_IL_VERTEX_PROGRAMS = 3;
constexpr uint32_t BLT_IL_PIXEL_PROGRAMS = 57;

// What a program reads and writes, as the draw state of its kinds stages it.
struct BltIlRole {
    const char* Name;
    uint8_t CoordSets;      // interpolated coordinate sets read (pixel) or written (vertex)
    uint8_t Position;       // reads the window position
    uint8_t Samplers;       // samplers 0 .. Samplers - 1
    uint8_t ConstFirst;     // pixel constants read: ConstFirst .. ConstFirst + ConstCount - 1
    uint8_t ConstCount;
    uint8_t Colors;         // colour exports
    uint8_t Depth;          // exports depth
    uint8_t Body;           // the operation, BltIlBody
};

enum BltIlBody : uint8_t {
    BLT_IL_COPY,          // the texel
    BLT_IL_FILL,          // the constant
    BLT_IL_KEYED_COPY,    // the texel, discarded within the key's tolerance
    BLT_IL_SCALED_COPY,   // the texel times the constant
    BLT_IL_BOX_RESOLVE,   // the mean of the pixel's samples
    BLT_IL_WEIGHTED,      // the weighted sum of the samples named by the constants
    BLT_IL_DITHER,        // the texel plus the dither texel at the scaled coordinates
    BLT_IL_COLOR_MATRIX,  // the texels through a matrix of constants
    BLT_IL_DEPTH,         // the texel as depth
    BLT_IL_PASS,          // the interpolated colour
    BLT_IL_ENCODE,        // the source's luma through a two-row curve, blended by a mask
    BLT_IL_PALETTE,       // the palette entry the source's index names
    BLT_IL_KEYED_PAIR,    // the source texel, discarded by the source key or outside the destination key
    BLT_IL_FILTERED,      // the pixel's samples and its neighbours' taps, weighted by the staged table
    BLT_IL_SRGB,          // the texel with its colour channels encoded to sRGB
    BLT_IL_YUV_MATRIX,    // the texel's (Y, U, V) through three rows of a matrix with their offsets
};

// The role of vertex program v (0-2) or pixel program p (0-56) of family 6; null past the table.
const BltIlRole* pBltIlVertexRole6(uint32_t v);
const BltIlRole* pBltIlPixelRole6(uint32_t p);

// Writes the program's IL into the buffer (initialised by the caller): 1, or 0 when the buffer
// cannot grow or the program does not exist.
uint32_t ulBltWriteVertexIl6(uint32_t v, IlTokenBuffer* buffer);
uint32_t ulBltWritePixelIl6(uint32_t p, IlTokenBuffer* buffer);

constexpr uint32_t BLT_IL_VERTEX_PROGRAMS8 = 4;
constexpr uint32_t BLT_IL_PIXEL_PROGRAMS8 = 58;

// Family 8: the roles it shares with family 6 are family 6's records. Pixel program 45 is never
// selected and has no role (null, and its writer answers 0).
const BltIlRole* pBltIlVertexRole8(uint32_t v);
const BltIlRole* pBltIlPixelRole8(uint32_t p);
uint32_t ulBltWriteVertexIl8(uint32_t v, IlTokenBuffer* buffer);
uint32_t ulBltWritePixelIl8(uint32_t p, IlTokenBuffer* buffer);

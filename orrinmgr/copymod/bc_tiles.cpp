// Tile geometry of families 3 to 5: pixel addresses in micro and macro tiles, the processor copy
// between a linear buffer and a tiled surface, tiled surface sizes, and the module's own memory.
#include "bc_private.h"
#include "eng/eng.h"

namespace {

constexpr ULONG kPoolTag = MakePoolTag("BCBC");
constexpr ULONG kMicroTileBytes = 32;
constexpr ULONG kMacroTileBytes = 2048;
// The address takes coordinates modulo 4096 and pitches modulo 16384 pixels: beyond those a copy
// would alias earlier pixels, so it is refused.
constexpr ULONG kCoordinateRange = 4096;
constexpr ULONG kPitchRange = 16384;

struct TilingMode {
  ULONG tiling, mode;
};
// Tiling types 5 and 6 have no row, so a lookup for them fails. Types 7 and 8 are the square forms
// of 3 and 4.
constexpr TilingMode kTilingModes[] = {
    {1, 0},
    {2, kBcModeMacro},
    {3, kBcModeMicro},
    {4, kBcModeMacro | kBcModeMicro},
    {7, kBcModeSquare},
    {8, kBcModeMacro | kBcModeSquare},
};

struct Shape {
  ULONG w, h;
};
// Micro tile shape by bytes per pixel (1, 2, 4, 8, 16); {0, 0} has no address.
struct ShapeRow {
  ULONG bpp;
  Shape linear, micro, square;
};
// Each nonzero shape fills exactly one micro tile: w * h * bpp is 32, for example 8 * 2 * 2. The
// address arithmetic relies on this.
constexpr ShapeRow kShapes[] = {
    {1, {32, 1}, {8, 4}, {0, 0}},  {2, {16, 1}, {8, 2}, {4, 4}}, {4, {8, 1}, {4, 2}, {0, 0}},
    {8, {4, 1}, {2, 2}, {0, 0}},   {16, {2, 1}, {0, 0}, {0, 0}},
};

// The square bit is tested before the micro bit, and with neither set the tile is a single-row
// strip. An unknown bpp gives {0, 0}, which callers test through w.
Shape MicroShape(ULONG bpp, ULONG mode) {
  for (const ShapeRow& r : kShapes) {
    if (r.bpp != bpp) continue;
    if (mode & kBcModeSquare) return r.square;
    return mode & kBcModeMicro ? r.micro : r.linear;
  }
  return {0, 0};
}

// Height is in rows and width in pixels; height * width * bits / 8 equals bytes, or all three are
// zero.
struct TileGroup {
  ULONG height, width, bytes;
};
struct TileShapeRow {
  ULONG bits;
  TileGroup groups[6];
};
constexpr TileShapeRow kTileShapeTable[] = {
    {8, {{1, 32, 32}, {8, 256, 2048}, {0, 0, 0}, {0, 0, 0}, {4, 8, 32}, {32, 64, 2048}}},
    {16, {{1, 16, 32}, {8, 128, 2048}, {2, 8, 32}, {16, 64, 2048}, {4, 4, 32}, {32, 32, 2048}}},
    {32, {{1, 8, 32}, {8, 64, 2048}, {2, 4, 32}, {16, 32, 2048}, {0, 0, 0}, {0, 0, 0}}},
    {64, {{1, 4, 32}, {8, 32, 2048}, {2, 2, 32}, {16, 16, 2048}, {0, 0, 0}, {0, 0, 0}}},
    {128, {{1, 2, 32}, {8, 16, 2048}, {1, 2, 32}, {8, 16, 2048}, {0, 0, 0}, {0, 0, 0}}},
};

// 8-bit surfaces take groups 4 and 5 for types 3 and 4, because their micro tile is 4 rows high
// and groups 2 and 3 are empty. Types 7 and 8 give null.
const TileGroup* FindTileGroup(ULONG bits, ULONG tiling) {
  for (const TileShapeRow& r : kTileShapeTable) {
    if (r.bits != bits) continue;
    switch (tiling) {
      case 1: return &r.groups[0];
      case 2: return &r.groups[1];
      case 3: return &r.groups[bits == 8 ? 4 : 2];
      case 4: return &r.groups[bits == 8 ? 5 : 3];
      default: return nullptr;
    }
  }
  return nullptr;
}

ULONG Bit(ULONG value, ULONG bit) { return (value >> bit) & 1; }

void MoveElement(BYTE* to, const BYTE* from, ULONG bpp) {
  switch (bpp) {
    case 1: *to = *from; break;
    case 2: *reinterpret_cast<USHORT*>(to) = *reinterpret_cast<const USHORT*>(from); break;
    default:
      for (ULONG i = 0; i < bpp / 4; ++i) reinterpret_cast<ULONG*>(to)[i] = reinterpret_cast<const ULONG*>(from)[i];
  }
}

}  // namespace

// The caller may pass a null mode to test the type alone; on failure mode is left untouched.
BOOL bBcTilingModeBits(ULONG tiling, ULONG* mode) {
  for (const TilingMode& t : kTilingModes) {
    if (t.tiling != tiling) continue;
    if (mode) *mode = t.mode;
    return TRUE;
  }
  return FALSE;
}

// Splits the pixel position into a tile (X, Y) and a byte offset o inside it. A missing shape
// returns 0, which can also be a real address, so the copy checks the shape beforehand.
ULONG ulBcTiledAddress(ULONG x, ULONG y, ULONG pitchPixels, ULONG base, ULONG bpp, ULONG mode) {
  const Shape s = MicroShape(bpp, mode);
  if (!s.w) return 0;
  x %= kCoordinateRange;
  y %= kCoordinateRange;
  pitchPixels %= kPitchRange;
  const ULONG X = x / s.w, Y = y / s.h;
  const ULONG o = ((y % s.h) * s.w + (x % s.w)) * bpp;
  // Without macro tiles the micro tiles run row by row. At 4 bytes, mode 0, pitch 64, base 0,
  // pixel (10, 1) is in tile 8 + 1 = 9 at offset 8, address 296.
  if (!(mode & kBcModeMacro)) return (base / kMicroTileBytes + Y * (pitchPixels / s.w) + X) * kMicroTileBytes + o;
  const ULONG mx = X & 7, my = Y & 7, MX0 = Bit(X, 3), MY0 = Bit(Y, 3);
  // A macro tile is 8 by 8 micro tiles, stored as 64 slots of 32 bytes; T numbers the macro tile.
  const ULONG T = base / kMacroTileBytes + (Y / 8) * (pitchPixels / (8 * s.w)) + X / 8;
  // Example at 4 bytes, macro and micro, pitch 64, base 0, pixel (37, 19): X = Y = 9, T = 3,
  // swizzle = 51, o = 20, so the address is 6144 + 1632 + 20 = 7796.
  const ULONG swizzle = Bit(mx, 0) | Bit(my, 0) << 1 | (Bit(mx, 1) ^ Bit(my, 2)) << 2 | (Bit(mx, 2) ^ Bit(my, 1)) << 3 |
                        (Bit(mx, 2) ^ MY0) << 4 | (MX0 ^ Bit(my, 2)) << 5;
  return T * kMacroTileBytes | swizzle << 5 | o;
}

BOOL bBcCpuTileCopy(const BcTileRequest* request, ULONG toTiled, BYTE* linear, BYTE* tiledBase) {
  if (!request || !linear || !tiledBase) return FALSE;
  const ULONG bpp = ulBcFormatBytes(request->format);
  ULONG mode = 0;
  if (!bpp || !bBcTilingModeBits(request->tiling, &mode)) return FALSE;
  if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16) return FALSE;
  // Combinations without an address (16-byte micro tiles, square tiles but at 2 bytes) are refused
  // before any pixel moves.
  if (!MicroShape(bpp, mode).w) return FALSE;
  const ULONG pitchPixels = request->pitch / bpp;
  // Width may equal its limit since the last coordinate is 4095, but a pitch of 16384 would reduce
  // to 0 and put all tile rows on top of each other.
  if (request->width > kCoordinateRange || request->height > kCoordinateRange || pitchPixels >= kPitchRange) {
    return FALSE;
  }
  const ULONG base = static_cast<ULONG>(reinterpret_cast<uintptr_t>(tiledBase));
  // The address drops the base's low bits: an unaligned base would put pixels before the surface.
  if (base % (mode & kBcModeMacro ? kMacroTileBytes : kMicroTileBytes) != 0) return FALSE;
  // The linear buffer and the surface share one pitch. A zero width or height moves nothing and
  // still succeeds.
  for (ULONG i = 0; i < request->height; ++i) {
    BYTE* row = linear + static_cast<size_t>(i) * request->pitch;
    for (ULONG j = 0; j < request->width; ++j) {
      const ULONG address = ulBcTiledAddress(j, i, pitchPixels, base, bpp, mode);
      BYTE* tiled = reinterpret_cast<BYTE*>(static_cast<uintptr_t>(address));
      BYTE* flat = row + static_cast<size_t>(j) * bpp;
      if (toTiled) {
        MoveElement(tiled, flat, bpp);
      } else {
        MoveElement(flat, tiled, bpp);
      }
    }
  }
  return TRUE;
}

ULONG ulBcAlignRowsToTile(ULONG rows, ULONG bits, ULONG tiling) {
  const TileGroup* g = FindTileGroup(bits, tiling);
  // The mask below needs a power of two; without a usable group the rows come back unrounded.
  if (!g || g->height == 0 || (g->height & (g->height - 1)) != 0) return rows;
  return (rows + g->height - 1) & ~(g->height - 1);
}

BOOL bBcTiledSurfaceSize(ULONG width, ULONG height, ULONG placementFlags, ULONG bits, ULONG tiling,
                         BcSurfaceSize* out) {
  if (!out) return FALSE;
  ULONGLONG pitch = 0;
  if (placementFlags & 0x3) {
    // Rounds to 256 bytes: 100 pixels at 32 bits are 400 bytes, so the pitch is 512. The other
    // branch rounds to 32 and gives 416.
    pitch = (static_cast<ULONGLONG>(width) * bits / 8 + 255) & ~0xFFull;
  } else if (placementFlags & 0x4) {
    pitch = (static_cast<ULONGLONG>(width) * (bits / 8) + 31) & ~0x1Full;
  } else {
    return FALSE;
  }
  // Rounding up can wrap near the 32-bit limit; the later rows < height test catches that.
  const ULONG rows = ulBcAlignRowsToTile(height, bits, tiling);
  const ULONGLONG size = (pitch * rows + 4095) & ~0xFFFull;
  // The reply holds 32-bit words: a surface that does not fit them is refused.
  if (pitch > 0xFFFFFFFFull || size > 0xFFFFFFFFull || rows < height) return FALSE;
  *out = BcSurfaceSize{static_cast<ULONG>(pitch), rows, 4096, static_cast<ULONG>(size), {0, 0}};
  return TRUE;
}

void* pBcAlloc(ULONG size) { return EngAllocMem(FL_ZERO_MEMORY, size, kPoolTag); }

void vBcFree(void* block) {
  if (block) EngFreeMem(block);
}

#include "sim/gpu/two_d_engine.h"

#include <cstdio>
#include <cstring>

namespace sim::gpu {
namespace {

// The engine's registers by the index the copy module's headers carry.
constexpr ULONG kControl = 0x051B, kDestinationOffset = 0x0501, kDestinationPitch = 0x0502;
constexpr ULONG kSourceOffset = 0x056B, kSourcePitch = 0x056C;
constexpr ULONG kDestinationTile = 0x05C0, kSourceTile = 0x05C1, kDirection = 0x05B4;
constexpr ULONG kCompare = 0x0570, kSourceKey = 0x0571, kDestinationKey = 0x0572, kCompareMask = 0x0573;
constexpr ULONG kSourceBottomRight = 0x05BD, kClipTopLeft = 0x05BB, kClipBottomRight = 0x05BC;
constexpr ULONG kSourceStart = 0x050D, kDestinationStart = 0x050E, kSize = 0x050F, kFillValue = 0x051F;
// The end-of-batch flushes and wait: nothing for a model that finishes every rectangle at once.
constexpr ULONG kFlushA = 0x05C5, kFlushB = 0x0D0B, kWaitIdle = 0x05C8;

constexpr ULONG kKnown[] = {
    kControl,     kDestinationOffset, kDestinationPitch, kSourceOffset, kSourcePitch,       kDestinationTile,
    kSourceTile,  kDirection,         kCompare,          kSourceKey,    kDestinationKey,    kCompareMask,
    kSourceBottomRight, kClipTopLeft, kClipBottomRight,  kSourceStart,  kDestinationStart,  kSize,
    kFillValue,   kFlushA,            kFlushB,           kWaitIdle,
};

// The control words the copy module writes, apart from the data type in bits 8-11.
constexpr ULONG kCopyControl = 0x52CC30FF, kFillControl = 0x52F030DA, kDataTypeField = 0xF00;
constexpr ULONG kLeftToRight = 1u << 31, kTopToBottom = 1u << 15;
// The compare controls the module writes: the source key (a source element matching it is not
// copied), the destination key (only a destination element matching it is written), or both;
// elements match when equal under the compare mask.
constexpr ULONG kSourceKeyed = 0x1000004, kDestinationKeyed = 0x500, kBothKeyed = 0x2000504;

// Element bytes by data type, as the module's format table pairs them: 8-bit formats 2, 16-bit 4,
// 32-bit 6. 0: no meaning.
ULONG ElementBytes(ULONG type) { return type == 2 ? 1 : type == 4 ? 2 : type == 6 ? 4 : 0; }

// A corner word: y in bits 16-29, x in bits 0-13.
ULONG X(ULONG corner) { return corner & 0x3FFF; }
ULONG Y(ULONG corner) { return (corner >> 16) & 0x3FFF; }

// A tile value names the module's tiling type less one: 1 macro tiles over linear micro tiles,
// 2 micro tiles, 3 both, 6 square micro tiles, 7 macro over square; 0 is linear.
struct TileMode {
  bool macro, micro, square;
};
bool TileModeOf(ULONG value, TileMode& mode) {
  switch (value) {
    case 1: mode = {true, false, false}; return true;
    case 2: mode = {false, true, false}; return true;
    case 3: mode = {true, true, false}; return true;
    case 6: mode = {false, false, true}; return true;
    case 7: mode = {true, false, true}; return true;
    default: return false;
  }
}

// The micro tile's width and height in elements of `bytes`; false where the mode has none.
bool MicroTile(ULONG bytes, const TileMode& mode, ULONG& w, ULONG& h) {
  if (mode.square) {
    w = h = 4;
    return bytes == 2;
  }
  if (!mode.micro) {
    w = 32 / bytes, h = 1;
    return true;
  }
  switch (bytes) {
    case 1: w = 8, h = 4; return true;
    case 2: w = 8, h = 2; return true;
    case 4: w = 4, h = 2; return true;
    default: return false;
  }
}

// The byte address of element (x, y) of a tiled surface: 32-byte micro tiles in rows of the pitch,
// or, with macro tiles, 2 KB tiles of 8 x 8 micro tiles whose order inside is swizzled.
ULONGLONG TiledAddress(ULONG x, ULONG y, ULONG pitchElements, ULONGLONG base, ULONG bytes, const TileMode& mode,
                       ULONG w, ULONG h) {
  x %= 4096, y %= 4096, pitchElements %= 16384;
  const ULONG column = x / w, row = y / h, inside = ((y % h) * w + x % w) * bytes;
  if (!mode.macro) return (base / 32 + ULONGLONG{row} * (pitchElements / w) + column) * 32 + inside;
  const ULONG mx = column & 7, my = row & 7, mx0 = column >> 3 & 1, my0 = row >> 3 & 1;
  const ULONGLONG tile = base / 2048 + ULONGLONG{row / 8} * (pitchElements / (8 * w)) + column / 8;
  const auto bit = [](ULONG v, int n) -> ULONG { return v >> n & 1; };
  const ULONG swizzle = bit(mx, 0) | bit(my, 0) << 1 | (bit(mx, 1) ^ bit(my, 2)) << 2 | (bit(mx, 2) ^ bit(my, 1)) << 3 |
                        (bit(mx, 2) ^ my0) << 4 | (mx0 ^ bit(my, 2)) << 5;
  return tile << 11 | swizzle << 5 | inside;
}

std::string Hex(ULONGLONG v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%llX", static_cast<unsigned long long>(v));
  return t;
}

}  // namespace

ULONG TwoDEngine::Reg(ULONG reg) const {
  const auto it = registers_.find(reg);
  return it == registers_.end() ? 0 : it->second;
}

bool TwoDEngine::Fail(FaultKind kind, std::string what, ULONG reg, ULONGLONG address) {
  Fault f;
  f.kind = kind;
  f.buffer = name_;
  f.offset = at_;
  f.header = header_;
  f.reg = reg;
  f.address = address;
  char head[160];
  std::snprintf(head, sizeof head, "%s, dword 0x%X (header 0x%08lX): %s: ", name_.c_str(), at_,
                static_cast<unsigned long>(header_), FaultKindName(kind));
  f.text = head + what;
  faults_.push_back(std::move(f));
  return false;
}

bool TwoDEngine::Execute(const ULONG* words, size_t count, const std::string& name) {
  name_ = name;
  for (size_t at = 0; at < count;) {
    at_ = static_cast<ULONG>(at), header_ = words[at];
    // Only the one-register writes and register blocks the module's two-dimensional paths write.
    if (header_ >> 30 || header_ & 0x8000) return Fail(FaultKind::unknownPacket, "not a register write or block");
    const ULONG n = ((header_ >> 16) & 0x3FFF) + 1;
    if (n > count - at - 1)
      return Fail(FaultKind::truncated, std::to_string(n) + " values, " + std::to_string(count - at - 1) + " left");
    for (ULONG i = 0; i < n; ++i)
      if (!Write((header_ & 0xFFFF) + i, words[at + 1 + i])) return false;
    at += 1 + n;
  }
  return true;
}

bool TwoDEngine::Write(ULONG reg, ULONG value) {
  bool known = false;
  for (ULONG k : kKnown) known = known || k == reg;
  if (!known) return Fail(FaultKind::unknownRegister, "register " + Hex(reg) + " is not the engine's", reg);
  registers_[reg] = value;
  return reg != kSize || Rectangle();
}

// One side's rows: base, pitch and the rectangle's first column and row.
struct TwoDEngine::Walk {
  ULONGLONG base;
  ULONG pitch, left, top;
};

// The size register starts the rectangle. The walk follows the direction word from the start
// corners element by element, each read and then written, so an overlapping copy walked the way the
// module chose moves what was there; destination elements outside the clip rectangle are left.
bool TwoDEngine::Rectangle() {
  ++rectangles_;
  const ULONG control = Reg(kControl), type = (control & kDataTypeField) >> 8;
  const bool fill = (control & ~kDataTypeField) == kFillControl;
  if (!fill && (control & ~kDataTypeField) != kCopyControl)
    return Fail(FaultKind::badPacket, "control word " + Hex(control) + ": the model knows no other", kControl);
  const ULONG element = ElementBytes(type);
  if (!element) return Fail(FaultKind::badPacket, "data type " + std::to_string(type) + " has no element size", kControl);
  // Each side's tile layout: linear, or a tiling with a micro tile for this element size.
  TileMode modes[2] = {};
  ULONG tileW[2] = {}, tileH[2] = {};
  const ULONG tiles[2] = {Reg(kDestinationTile), fill ? 0 : Reg(kSourceTile)};
  for (int k = 0; k < 2; ++k)
    if (tiles[k] && (!TileModeOf(tiles[k], modes[k]) || !MicroTile(element, modes[k], tileW[k], tileH[k])))
      return Fail(FaultKind::badPacket, std::string(k ? "source" : "destination") + " tile value " +
                                            std::to_string(tiles[k]) + " has no layout for " + std::to_string(element) +
                                            "-byte elements", k ? kSourceTile : kDestinationTile);
  const ULONG compare = fill ? 0 : Reg(kCompare);
  if (compare && compare != kSourceKeyed && compare != kDestinationKeyed && compare != kBothKeyed)
    return Fail(FaultKind::badPacket, "compare control " + Hex(compare) + ": the model knows no other", kCompare);
  const bool sourceKeyed = compare == kSourceKeyed || compare == kBothKeyed;
  const bool destinationKeyed = compare == kDestinationKeyed || compare == kBothKeyed;
  const ULONG mask = Reg(kCompareMask), sourceKey = Reg(kSourceKey) & mask, destinationKey = Reg(kDestinationKey) & mask;
  const ULONG size = Reg(kSize), width = size & 0x3FFF, height = (size >> 16) & 0x3FFF;
  const ULONG direction = fill ? kLeftToRight | kTopToBottom : Reg(kDirection);
  const bool rightward = direction & kLeftToRight, downward = direction & kTopToBottom;
  if (!width || !height) return true;
  // The start corners are the first element walked: a leftward or upward walk starts at the right
  // or bottom edge.
  const auto side = [&](ULONG start, ULONG offset, ULONG pitch, Walk& w) {
    if ((!rightward && X(start) + 1 < width) || (!downward && Y(start) + 1 < height)) return false;
    w = {Reg(offset), Reg(pitch), rightward ? X(start) : X(start) + 1 - width, downward ? Y(start) : Y(start) + 1 - height};
    return true;
  };
  Walk to{}, from{};
  if (!side(Reg(kDestinationStart), kDestinationOffset, kDestinationPitch, to) ||
      (!fill && !side(Reg(kSourceStart), kSourceOffset, kSourcePitch, from)))
    return Fail(FaultKind::badPacket, "a start corner that leaves the rectangle before column or row 0", kSize);
  const ULONG clipTopLeft = Reg(kClipTopLeft), clipBottomRight = Reg(kClipBottomRight);
  const ULONG clipLeft = X(clipTopLeft), clipTop = Y(clipTopLeft);
  const ULONG clipRight = clipBottomRight & 0x7FFF, clipBottom = Y(clipBottomRight);
  // Every element of both sides is placed before anything moves, so a rectangle that faults writes nothing.
  std::vector<BYTE*> toElements(ULONGLONG{width} * height), fromElements(fill ? 0 : ULONGLONG{width} * height);
  const auto place = [&](const Walk& w, int k, std::vector<BYTE*>& out, const char* which) {
    for (ULONG r = 0; r < height; ++r) {
      if (!tiles[k]) {
        const ULONGLONG at = w.base + ULONGLONG{w.top + r} * w.pitch + ULONGLONG{w.left} * element;
        BYTE* row = static_cast<BYTE*>(memory_.View(at, width * element));
        if (!row)
          return Fail(FaultKind::outOfRange, std::string(which) + " row " + std::to_string(w.top + r) + " at " +
                                                 Hex(at) + " outside GPU memory", 0, at);
        for (ULONG c = 0; c < width; ++c) out[ULONGLONG{r} * width + c] = row + c * element;
        continue;
      }
      for (ULONG c = 0; c < width; ++c) {
        const ULONGLONG at =
            TiledAddress(w.left + c, w.top + r, w.pitch / element, w.base, element, modes[k], tileW[k], tileH[k]);
        BYTE*& e = out[ULONGLONG{r} * width + c];
        e = static_cast<BYTE*>(memory_.View(at, element));
        if (!e)
          return Fail(FaultKind::outOfRange, std::string(which) + " element " + std::to_string(w.left + c) + ", " +
                                                 std::to_string(w.top + r) + " at " + Hex(at) + " outside GPU memory",
                      0, at);
      }
    }
    return true;
  };
  if ((width * element > to.pitch && height > 1) || (!fill && width * element > from.pitch && height > 1))
    return Fail(FaultKind::badPacket, "rows of " + std::to_string(width * element) + " bytes wider than their pitch");
  if (!place(to, 0, toElements, "destination") || (!fill && !place(from, 1, fromElements, "source"))) return false;
  const ULONG value = Reg(kFillValue);
  ULONGLONG moved = 0;
  for (ULONG i = 0; i < height; ++i) {
    const ULONG r = downward ? i : height - 1 - i;
    const ULONG y = to.top + r;
    for (ULONG j = 0; j < width; ++j) {
      const ULONG c = rightward ? j : width - 1 - j;
      const ULONG x = to.left + c;
      if (x < clipLeft || x >= clipRight || y < clipTop || y >= clipBottom) continue;
      BYTE* out = toElements[ULONGLONG{r} * width + c];
      if (fill) {
        std::memcpy(out, &value, element);
      } else {
        ULONG in = 0, was = 0;
        std::memcpy(&in, fromElements[ULONGLONG{r} * width + c], element);
        std::memcpy(&was, out, element);
        if ((sourceKeyed && (in & mask) == sourceKey) || (destinationKeyed && (was & mask) != destinationKey)) continue;
        std::memcpy(out, &in, element);
      }
      moved += element;
    }
  }
  copiedBytes_ += moved;
  return true;
}

}  // namespace sim::gpu

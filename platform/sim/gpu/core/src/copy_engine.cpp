// The copies: the command processor's DMA (the CP_DMA packet and the family-6 transfer registers),
// the copy unit that the memory managers program through registers, family 6's rectangle fills and
// copies, and the DMA engine's linear and tiled copies. Each moves the real bytes, through the
// surface layouts where a side is tiled.
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu_buffer.h"
#include "sim/gpu/gpu.h"

namespace sim::gpu {
namespace {

// The transfer command word: the count, register sides and sides held on one address.
constexpr ULONG kCountMask = 0x1FFFFF;
constexpr ULONG kSourceRegister = 1u << 26, kDestinationRegister = 1u << 27;
constexpr ULONG kSourceHeld = 1u << 28, kDestinationHeld = 1u << 29;
// Word 2 of the packet: the count is in dwords; the source word is the data itself (a fill).
constexpr ULONG kDwordCount = 1u << 24, kSourceIsData = 1u << 30;

// Family 6's transfer registers (the high registers take bits 32 to 39).
constexpr ULONG kSourceLow6 = 0x2180, kDestinationLow6 = 0x2181, kCommand6 = 0x2182;
constexpr ULONG kDestinationHigh6 = 0x218C, kSourceHigh6 = 0x218D;
// Family 8's copy unit: both addresses in low and high registers, then the byte count starts it.
constexpr ULONG kSourceLow8 = 0x2180, kSourceHigh8 = 0x2181, kDestinationLow8 = 0x2182, kDestinationHigh8 = 0x2183;
constexpr ULONG kCount8 = 0x2184;
// The copy unit of families 3 to 5: low addresses, then the count with its flag bits starts it.
constexpr ULONG kSourceEarly = 456, kDestinationEarly = 457, kCountEarly = 458;
constexpr ULONG kEarlyCountMask = 0x1FFFFF, kEarlyCountFlags = 0xC0000000;

// Family 6's two-dimensional path: the surfaces of the ring's rectangle packets are registers.
constexpr ULONG kRectSourcePitch = 0x2156, kRectSourceBase = 0x2157, kRectDestinationPitch = 0x2158;
constexpr ULONG kRectDestinationBase = 0x2159, kRectDestinationLocation = 0x215A;
constexpr ULONG kFillRectOpcode = 0x9A;
// The control words the memory queue writes, apart from the data type in bits 8-11.
constexpr ULONG kFillControl = 0x72F030D0, kCopyControl = 0x72CC30F0, kDataTypeField = 0xF00;

// Element bytes by data type, as the memory queue picks the type: 8 bits 2, 16 bits 4 (and 3, the
// kind its display code gives a 16-bit format), 32 bits 6. 0: no meaning.
ULONG RectElementBytes(ULONG type) {
  switch (type) {
    case 2: return 1;
    case 3:
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

// DMA-engine headers: bits 28-31 name the packet.
constexpr ULONG kDmaCopyKind = 3;
constexpr ULONG kDmaTiled = 1u << 23, kDmaConverting = 1u << 27;
constexpr ULONG kDmaConvertSetup = 0x0C000000, kDmaConvertBlock = 0x18000000, kDmaOffset = 0x88000000;
// Semaphore headers as each family's layer writes them: signal, then wait.
constexpr ULONG kDmaSemaphoreKind = 5;
constexpr ULONG kDmaSignal8 = 0x50600000, kDmaWait8 = 0x50200000;
constexpr ULONG kDmaSignal6 = 0x50480000, kDmaWait6 = 0x50080000;

std::string Hex(ULONGLONG v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%llX", static_cast<unsigned long long>(v));
  return t;
}

ULONGLONG Address(ULONG low, ULONG high) { return low | ULONGLONG{high & 0xFF} << 32; }

}  // namespace

struct Gpu::Transfer {
  const char* what;
  ULONGLONG source = 0, destination = 0;
  ULONG bytes = 0;
  bool sourceData = false;  // the source word is the data
  ULONG data = 0;
  bool sourceRegister = false, sourceHeld = false;
  bool destinationRegister = false, destinationHeld = false;

  void Command(ULONG command) {
    sourceRegister = command & kSourceRegister, sourceHeld = command & kSourceHeld;
    destinationRegister = command & kDestinationRegister, destinationHeld = command & kDestinationHeld;
  }
};

bool Gpu::Move(Buffer& b, const Transfer& t) {
  const std::string what = std::string(t.what) + " of " + std::to_string(t.bytes) + " bytes";
  if (!t.bytes) return true;
  if (t.sourceData && t.sourceRegister) return Fail(b, FaultKind::badPacket, what + " from data and a register at once");
  if ((t.sourceRegister && t.source % 4) || (t.destinationRegister && (t.destination % 4 || t.bytes % 4)))
    return Fail(b, FaultKind::badPacket, what + ": a register side not in whole dwords");
  std::vector<BYTE> bytes(t.bytes);
  // The source: a held side repeats its one dword, as a fill does.
  if (t.sourceData || t.sourceRegister || t.sourceHeld) {
    ULONG word = t.data;
    for (ULONG i = 0; i < t.bytes; i += 4) {
      if (t.sourceRegister && (i == 0 || !t.sourceHeld)) {
        if (!ReadRegister(b, static_cast<ULONG>(t.source / 4) + (t.sourceHeld ? 0 : i / 4), word)) return false;
      } else if (!t.sourceData && !t.sourceRegister && i == 0) {
        if (!memory_.Read32(t.source, word))
          return Fail(b, FaultKind::outOfRange, what + ": source " + Hex(t.source) + " outside GPU memory", 0, t.source);
        counts_.bytesRead += 4;
      }
      std::memcpy(bytes.data() + i, &word, t.bytes - i < 4 ? t.bytes - i : 4);
    }
  } else {
    if (!memory_.Read(t.source, bytes.data(), t.bytes))
      return Fail(b, FaultKind::outOfRange, what + ": source " + Hex(t.source) + " to " + Hex(t.source + t.bytes - 1) +
                                                " outside GPU memory", 0, t.source);
    counts_.bytesRead += t.bytes;
  }
  if (t.destinationRegister) {
    moving_ = true;
    bool ok = true;
    for (ULONG i = 0; i < t.bytes && ok; i += 4) {
      ULONG word;
      std::memcpy(&word, bytes.data() + i, 4);
      ok = WriteRegister(b, static_cast<ULONG>(t.destination / 4) + (t.destinationHeld ? 0 : i / 4), word);
    }
    moving_ = false;
    if (!ok) return false;
  } else {
    // A held destination keeps only the last dword written to it.
    const ULONG keep = t.destinationHeld ? (t.bytes % 4 ? t.bytes % 4 : 4) : t.bytes;
    if (!memory_.Write(t.destination, bytes.data() + (t.bytes - keep), keep))
      return Fail(b, FaultKind::outOfRange, what + ": destination " + Hex(t.destination) + " to " +
                                                Hex(t.destination + keep - 1) + " outside GPU memory", 0, t.destination);
    counts_.bytesWritten += keep;
  }
  counts_.copiedBytes += t.bytes;
  return true;
}

bool Gpu::CpDma(Buffer& b, const ULONG* p) {
  Transfer t{"CP_DMA"};
  const ULONG word2 = p[1], command = p[4];
  t.bytes = (command & kCountMask) * (word2 & kDwordCount ? 4 : 1);
  t.sourceData = word2 & kSourceIsData;
  t.data = p[0];
  t.source = Address(p[0], word2);
  t.destination = Address(p[2], p[3]);
  t.Command(command);
  return Move(b, t);
}

bool Gpu::RegisterDma(Buffer& b) {
  Transfer t{"register-programmed transfer"};
  const ULONG command = registers_.Reg(kCommand6);
  t.Command(command);
  t.bytes = command & kCountMask;
  // A register side is named by its byte address alone.
  t.source = t.sourceRegister ? registers_.Reg(kSourceLow6)
                              : Address(registers_.Reg(kSourceLow6), registers_.Reg(kSourceHigh6));
  t.destination = t.destinationRegister ? registers_.Reg(kDestinationLow6)
                                        : Address(registers_.Reg(kDestinationLow6), registers_.Reg(kDestinationHigh6));
  return Move(b, t);
}

bool Gpu::WriteCopyRegister(ULONG reg, ULONG value, const std::string& name) {
  Buffer b{nullptr, 0, name};
  if (registers_.Family() >= 3 && registers_.Family() <= 5) {
    if (reg == kSourceEarly || reg == kDestinationEarly) earlyUnit_[reg - kSourceEarly] = value;
    if (reg != kCountEarly) return true;
    // Bits 21-29 carry no count and no flag the writers set: a word with them is a misreading.
    if ((value & ~kEarlyCountMask) != kEarlyCountFlags)
      return Fail(b, FaultKind::badPacket, "copy-unit count word " + Hex(value) + ": flag bits other than " +
                                               Hex(kEarlyCountFlags), reg);
    Transfer t{"copy-unit transfer"};
    t.source = earlyUnit_[0], t.destination = earlyUnit_[1];
    t.bytes = value & kEarlyCountMask;
    ++counts_.copies;
    return Move(b, t);
  }
  const bool family6 = registers_.Family() == 6;
  const bool unit = family6 ? reg == kSourceLow6 || reg == kDestinationLow6 || reg == kCommand6 ||
                                  reg == kSourceHigh6 || reg == kDestinationHigh6 ||
                                  (reg >= kRectSourcePitch && reg <= kRectDestinationLocation)
                            : reg >= kSourceLow8 && reg <= kCount8;
  if (!unit) return true;
  if (family6) return WriteRegister(b, reg, value);
  if (!WriteRegister(b, reg, value)) return false;
  if (reg != kCount8) return true;
  Transfer t{"copy-unit transfer"};
  t.source = Address(registers_.Reg(kSourceLow8), registers_.Reg(kSourceHigh8));
  t.destination = Address(registers_.Reg(kDestinationLow8), registers_.Reg(kDestinationHigh8));
  t.bytes = value & kCountMask;
  ++counts_.copies;
  return Move(b, t);
}

// ---- the rectangle path ----

// One side of a rectangle packet: base, pitch in bytes and, for a destination, the bytes it spans.
struct Gpu::RectSide {
  ULONG baseWord = 0;  // the base register: the address >> 8, with a tiled side's swizzles below
  ULONGLONG base = 0;
  ULONG pitch = 0;
  ULONGLONG bytes = 0;  // 0: the packet names no bound
  ULONG location = 0;
};

// The rectangle's elements, one host view each, row by row; false with a fault when one lies outside
// memory or outside its surface. Location codes 0 and 1 are linear rows at the pitch; another is the
// address library's tile mode of that number over the board's tiling, with the swizzles in the base
// register's low bits. A source names no height: it reaches the rectangle's last row, in whole tiles.
bool Gpu::RectElements(Buffer& b, const std::string& what, const RectSide& side, ULONG position, ULONG width,
                       ULONG height, ULONG element, std::vector<BYTE*>& elements) {
  const ULONG x = position >> 16, y = position & 0xFFFF;
  elements.resize(ULONGLONG{width} * height);
  if (side.location > 1) {
    SurfaceDesc s;
    s.family = 6;
    s.tiling = tiling_;
    s.tileMode = side.location;
    s.bitsPerElement = element * 8;
    s.pitch = side.pitch / element;
    const ULONGLONG base = SplitSwizzledBase(side.baseWord, &s);
    ULONG tileRows = 1, tileSlices = 1;
    TileExtent(s, &tileRows, &tileSlices);
    s.height = side.bytes ? static_cast<ULONG>(side.bytes / side.pitch)
                          : (y + height + tileRows - 1) / tileRows * tileRows;
    for (ULONG r = 0; r < height; ++r)
      for (ULONG c = 0; c < width; ++c) {
        ULONGLONG offset = 0;
        std::string why;
        if (!ElementOffset(s, x + c, y + r, 0, 0, &offset, &why))
          return Fail(b, FaultKind::badPacket, what + " (tile mode " + std::to_string(s.tileMode) + "): " + why);
        BYTE*& e = elements[ULONGLONG{r} * width + c];
        e = static_cast<BYTE*>(memory_.View(base + offset, element));
        if (!e)
          return Fail(b, FaultKind::outOfRange, what + ": element " + std::to_string(x + c) + ", " +
                                                    std::to_string(y + r) + " at " + Hex(base + offset) +
                                                    " outside GPU memory", 0, base + offset);
      }
    return true;
  }
  const ULONGLONG rowBytes = ULONGLONG{width} * element;
  if ((x + ULONGLONG{width}) * element > side.pitch || (side.bytes && ULONGLONG{y + height} * side.pitch > side.bytes))
    return Fail(b, FaultKind::badPacket, what + ": the rectangle at " + std::to_string(x) + ", " + std::to_string(y) +
                                             " of " + std::to_string(width) + " x " + std::to_string(height) +
                                             " lies outside its surface of pitch " + std::to_string(side.pitch));
  for (ULONG r = 0; r < height; ++r) {
    const ULONGLONG at = side.base + ULONGLONG{y + r} * side.pitch + ULONGLONG{x} * element;
    BYTE* row = static_cast<BYTE*>(memory_.View(at, static_cast<ULONG>(rowBytes)));
    if (!row)
      return Fail(b, FaultKind::outOfRange, what + ": row " + std::to_string(y + r) + " at " + Hex(at) +
                                                " outside GPU memory", 0, at);
    for (ULONG c = 0; c < width; ++c) elements[ULONGLONG{r} * width + c] = row + c * element;
  }
  return true;
}

// FILL_RECT: control, colour, position, size; BLIT_RECT: control, source position, destination
// position, size. Positions are x << 16 | y and sizes width << 16 | height, as the memory queue
// packs them; pitch fields count 8 bytes, the destination's size field 64.
bool Gpu::RectPacket(Buffer& b, ULONG opcode, const ULONG* p) {
  const bool fill = opcode == kFillRectOpcode;
  const std::string what = fill ? "FILL_RECT" : "BLIT_RECT";
  if (registers_.Family() != 6) return Fail(b, FaultKind::badPacket, what + ": the rectangle path is family 6's");
  const ULONG control = p[0], type = (control & kDataTypeField) >> 8;
  if ((control & ~kDataTypeField) != (fill ? kFillControl : kCopyControl))
    return Fail(b, FaultKind::badPacket, what + " control word " + Hex(control) + ": the model knows no other");
  const ULONG element = RectElementBytes(type);
  if (!element) return Fail(b, FaultKind::badPacket, what + " data type " + std::to_string(type) + " has no element size");
  const ULONG width = p[3] >> 16, height = p[3] & 0xFFFF;
  const ULONG pitchWord = registers_.Reg(kRectDestinationPitch);
  RectSide destination;
  destination.baseWord = registers_.Reg(kRectDestinationBase);
  destination.base = ULONGLONG{destination.baseWord} << 8;
  destination.pitch = ((pitchWord & 0x3FF) + 1) * 8;
  destination.bytes = ((pitchWord >> 10 & 0x1FFFFF) + 1) * 64ull;
  destination.location = registers_.Reg(kRectDestinationLocation) >> 4 & 0xF;
  std::vector<BYTE*> to, from;
  if (!width || !height) return true;
  if (!RectElements(b, what + " destination", destination, p[2], width, height, element, to)) return false;
  // Every source element is read before any is written, so a copy within one surface moves what was there.
  std::vector<BYTE> bytes(ULONGLONG{width} * height * element);
  if (fill) {
    for (ULONG i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(p[1] >> 8 * (i % element));
  } else {
    const ULONG sourceWord = registers_.Reg(kRectSourcePitch);
    RectSide source;
    source.baseWord = registers_.Reg(kRectSourceBase);
    source.base = ULONGLONG{source.baseWord} << 8;
    source.pitch = ((sourceWord >> 8 & 0x7FF) + 1) * 8;
    source.location = sourceWord >> 3 & 0xF;
    if (!RectElements(b, what + " source", source, p[1], width, height, element, from)) return false;
    for (size_t i = 0; i < from.size(); ++i) std::memcpy(bytes.data() + i * element, from[i], element);
    counts_.bytesRead += bytes.size();
  }
  for (size_t i = 0; i < to.size(); ++i) std::memcpy(to[i], bytes.data() + i * element, element);
  counts_.bytesWritten += bytes.size();
  counts_.copiedBytes += bytes.size();
  return true;
}

// ---- the DMA engine ----

bool Gpu::ExecuteDma(const ULONG* words, size_t count, const std::string& name) {
  ++counts_.buffers;
  steps_ = 0;
  blockedAt_ = kNotBlocked;
  Buffer b{words, words ? count : 0, name};
  const ULONG tiledLength = registers_.Family() == 6 ? 7 : 9;
  bool clean = true;
  for (size_t at = 0; at < b.n;) {
    b.at = at;
    if (++steps_ > budget_) return Fail(b, FaultKind::stepBudget, std::to_string(budget_) + " packets run");
    ++counts_.packets;
    const ULONG h = b.w[at];
    ULONG length = 0;
    bool ok = true;
    if (h >> 28 == kDmaCopyKind) {
      length = h & kDmaTiled ? tiledLength : 5;
    } else if (h == kDmaConvertSetup) {
      length = 9;
    } else if (h == kDmaConvertBlock) {
      length = 5;
    } else if (h == kDmaOffset) {
      length = 2;
    } else if (h >> 28 == kDmaSemaphoreKind) {
      length = 3;
    } else {
      return Fail(b, FaultKind::unknownPacket, "DMA-engine header " + Hex(h));
    }
    if (length > b.n - at)
      return Fail(b, FaultKind::truncated, std::to_string(length) + " dwords, " + std::to_string(b.n - at) + " left");
    if (h >> 28 == kDmaCopyKind) {
      ++counts_.copies;
      if (copies_.size() < recordLimit_)
        copies_.push_back({std::vector<ULONG>(b.w + at, b.w + at + length), b.name, static_cast<ULONG>(at)});
      if (h & kDmaConverting)
        ok = Fail(b, FaultKind::badPacket, "converting DMA copy: the model has no meaning for its conversion blocks");
      else
        ok = h & kDmaTiled ? DmaTiledCopy(b, b.w + at, length) : DmaCopy(b, b.w + at, length);
    } else if (h >> 28 == kDmaSemaphoreKind) {
      ok = DmaSemaphore(b, b.w + at);
      if (!ok && blockedAt_ != kNotBlocked) return false;
    }
    if (!ok) {
      clean = false;
      if (stopOnFault_) return false;
    }
    at += length;
  }
  return clean;
}

// A signal sets its dword to 1; a wait passes once the dword is 1 and clears it, so each signal
// lets one wait through (the engine-sync block's words are set again before each use).
bool Gpu::DmaSemaphore(Buffer& b, const ULONG* p) {
  const bool family6 = registers_.Family() == 6;
  const ULONG signal = family6 ? kDmaSignal6 : kDmaSignal8, wait = family6 ? kDmaWait6 : kDmaWait8;
  if (p[0] != signal && p[0] != wait)
    return Fail(b, FaultKind::badPacket, "DMA semaphore header " + Hex(p[0]) + ": the model knows no other");
  const ULONGLONG address = Address(p[1] & ~7u, p[2]);
  const std::string what = std::string(p[0] == signal ? "semaphore signal" : "semaphore wait") + " at " + Hex(address);
  ULONG value = 0;
  if (p[0] == signal) {
    value = 1;
    if (!memory_.Write(address, &value, 4)) return Fail(b, FaultKind::outOfRange, what + " outside GPU memory", 0, address);
    counts_.bytesWritten += 4;
    return true;
  }
  ++counts_.waits;
  if (!memory_.Read32(address, value)) return Fail(b, FaultKind::outOfRange, what + " outside GPU memory", 0, address);
  counts_.bytesRead += 4;
  if (value != 1) {
    if (blockOnWait_) {
      blockedAt_ = b.at;
      return false;
    }
    return Fail(b, FaultKind::endlessWait, what + ": the dword holds " + Hex(value) + ", never signalled", 0, address);
  }
  value = 0;
  memory_.Write(address, &value, 4);
  counts_.bytesWritten += 4;
  return true;
}

bool Gpu::DmaCopy(Buffer& b, const ULONG* p, ULONG) {
  Transfer t{"DMA-engine copy"};
  const ULONG dwords = p[0] & (registers_.Family() == 6 ? 0xFFFF : 0xFFFFF);
  t.bytes = dwords * 4;
  t.destination = Address(p[1] & ~3u, p[3]);
  t.source = Address(p[2] & ~3u, p[4]);
  return Move(b, t);
}

// The linear side is a packed run of elements; the tiled side's element i of the run is
// (i mod pitch, start row + i / pitch) of the named slice.
bool Gpu::DmaTiledCopy(Buffer& b, const ULONG* p, ULONG) {
  const bool family6 = registers_.Family() == 6;
  SurfaceDesc s;
  s.family = registers_.Family();
  s.tiling = tiling_;
  ULONG base = p[1], info = p[2], startRow, slice, element;
  bool toLinear;
  ULONGLONG linear;
  if (family6) {
    toLinear = info >> 31;
    s.tileMode = (info >> 27) & 0xF;
    element = 1u << ((info >> 24) & 7);
    s.height = ((info >> 10) & 0x1FFF) + 1;
    s.pitch = ((info & 0x3FF) + 1) * 8;
    slice = p[3] & 0x7FF;
    startRow = (p[4] >> 17) & 0x1FFF;
    linear = Address(p[5] & ~3u, p[6]);
  } else {
    // Tile-parameter codes: macro aspect, bank width and bank height in the info word, the split
    // and the bank count beside the start row.
    toLinear = info >> 31;
    s.macroAspect = 1u << ((info >> 16) & 3);
    s.bankWidth = 1u << ((info >> 18) & 3);
    s.bankHeight = 1u << ((info >> 21) & 3);
    element = 1u << ((info >> 24) & 7);
    s.tileMode = (info >> 27) & 0xF;
    s.height = ((p[3] >> 16) & 0x1FFF) + 1;
    s.pitch = ((p[3] & 0x7FF) + 1) * 8;
    slice = (p[5] >> 18) & 0x7FF;
    s.tileSplit = 64u << ((p[6] >> 21) & 7);
    s.tileBanks = 2u << ((p[6] >> 25) & 3);
    s.depth = p[6] & (1u << 28);
    s.microTileType = s.depth ? 2 : 0;
    startRow = p[6] & 0x3FFF;
    linear = Address(p[7] & ~3u, p[8]);
  }
  const ULONGLONG tiled = SplitSwizzledBase(base, &s);
  s.bitsPerElement = element * 8;
  s.slices = slice + 1;
  const ULONG m = s.tileMode;
  const ULONG thickness = m == 3 || m == 7 || m == 11 || m == 13 || m == 15 ? 4 : 1;
  s.slices = (s.slices + thickness - 1) / thickness * thickness;

  const ULONG dwords = p[0] & (family6 ? 0xFFFF : 0xFFFFF);
  const std::string what = "tiled DMA copy of " + std::to_string(dwords) + " dwords";
  if ((dwords * 4ull) % element) return Fail(b, FaultKind::badPacket, what + " in " + std::to_string(element) + "-byte elements");
  if (s.tileMode < 2) return Fail(b, FaultKind::badPacket, what + " whose tiled side is linear (mode " + std::to_string(s.tileMode) + ")");
  BYTE* run = static_cast<BYTE*>(memory_.View(linear, dwords * 4));
  if (dwords && !run)
    return Fail(b, FaultKind::outOfRange, what + ": linear side " + Hex(linear) + " outside GPU memory", 0, linear);
  // Every element is placed before any moves, so a copy that faults leaves memory as it was.
  std::vector<BYTE*> elements(dwords * 4ull / element);
  for (ULONG i = 0; i < elements.size(); ++i) {
    ULONGLONG offset = 0;
    std::string why;
    if (!ElementOffset(s, i % s.pitch, startRow + i / s.pitch, slice, 0, &offset, &why))
      return Fail(b, FaultKind::badPacket, what + ": " + why);
    elements[i] = static_cast<BYTE*>(memory_.View(tiled + offset, element));
    if (!elements[i])
      return Fail(b, FaultKind::outOfRange, what + ": tiled element at " + Hex(tiled + offset) + " outside GPU memory",
                  0, tiled + offset);
  }
  for (ULONG i = 0; i < elements.size(); ++i) {
    BYTE* linearElement = run + ULONGLONG{i} * element;
    if (toLinear)
      std::memcpy(linearElement, elements[i], element);
    else
      std::memcpy(elements[i], linearElement, element);
  }
  counts_.bytesRead += dwords * 4ull;
  counts_.bytesWritten += dwords * 4ull;
  counts_.copiedBytes += dwords * 4ull;
  return true;
}

}  // namespace sim::gpu

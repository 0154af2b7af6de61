// Submission in pieces: the packet scan that finds the cut points and writes their split records, the
// order of the items, the marker packet and the replayed state packet. The piecewise loop is not
// built yet: a buffer whose allocations do not fit at once is refused as placement failed.
#include <cstring>
#include <initializer_list>

#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

constexpr ULONG kSplitCode = 0x19000000;
constexpr ULONG kCutItem = 0x1000;
constexpr ULONG kCutAfterState = 0x100000;

ULONG Count(ULONG header) { return (header >> 16) & 0x3FFF; }
ULONG Opcode(ULONG header) { return (header >> 8) & 0xFF; }
bool Type3(ULONG header) { return (header >> 30) == 3; }

bool Any(ULONG value, std::initializer_list<ULONG> list) {
  for (ULONG v : list) {
    if (v == value) return true;
  }
  return false;
}

// Length of the packet at i in dwords, and whether a piece may end after it.
ULONG Packet(const ULONG* d, ULONG i, ULONG n, ULONG family, bool* cut, bool* state) {
  const ULONG h = d[i];
  *cut = *state = false;
  switch (h >> 30) {
    case 0: {
      ULONG length = Count(h) + 2;
      if (family < 6 && Any(h & 0x1FFF, {1283, 1295, 1378, 1379, 1382, 1383})) {
        *cut = true;
        if (i + length < n && (d[i + length] >> 30) == 0) {
          const ULONG r = d[i + length] & 0x1FFF;
          if ((r >= 1520 && r <= 1527) || r == 1529) length += Count(d[i + length]) + 2;
        }
      }
      return length;
    }
    case 1: return 3;
    case 2: return 1;
    default: break;
  }
  const ULONG op = Opcode(h);
  ULONG length = Count(h) + 2;
  if (family >= 6) {
    *cut = Any(op, {25, 29, 41, 43, 45, 46, 58, 145, 146, 148, 149, 152, 154, 155, 156});
    *state = op == 40;
    return length;
  }
  if ((op >= 17 && op <= 21) || (op >= 24 && op <= 29) || op == 40 || op == 52) {
    *cut = true;
  } else if (op == 41 || op == 42) {
    *cut = true;
    if (length == 3 && i + 3 < n && Type3(d[i + 3]) && Opcode(d[i + 3]) == 0x33) length = Count(d[i + 3]) + 5;
  } else if (op == 53 || op == 54 || op == 57) {
    *cut = true;
    if (length == 2 && i + 2 < n && Type3(d[i + 2]) && Opcode(d[i + 2]) == 0x33) length = Count(d[i + 2]) + 4;
  }
  return length;
}

}  // namespace

ULONG ulOrrinFindSplitPoints(ULONG* itemCount, OrrinCallScope* scope, OrrinAllocation* buffer, OrrinArray* items,
                             const ULONG* commands, BYTE* records, ULONG dwords) {
  if (!itemCount || !scope || !scope->root || !scope->root->info || !buffer || !items || !commands || !records) {
    return 0;
  }
  const ULONG family = scope->root->info->family;
  const ULONG capacity = static_cast<ULONG>(buffer->gpu0.size);
  ULONG cuts = 0, flags = kCutItem, value1 = 1, value2 = 0;
  for (ULONG i = 0; i < dwords;) {
    bool cut = false, state = false;
    const ULONG length = Packet(commands, i, dwords, family, &cut, &state);
    if (state && i + 2 < dwords) {
      value1 = commands[i + 1];
      value2 = commands[i + 2];
      flags |= kCutAfterState;
    }
    // A packet that runs past the commands ends the scan there.
    i = length > dwords - i ? dwords : i + length;
    if (!cut) continue;
    auto* grown = static_cast<OrrinPatchItem*>(pOrrinGrowArray(scope, items, *itemCount));
    if (!grown || (*itemCount + 1) * 16 > capacity) return 0;
    BYTE* record = records + cuts * 16;
    const ULONG words[4] = {kSplitCode, value1, value2, i * 4};
    std::memcpy(record, words, sizeof words);
    grown[*itemCount] = OrrinPatchItem{kSplitCode, value1, i * 4, flags, nullptr,
                                       reinterpret_cast<const OrrinPatchEntry*>(record), nullptr, 0};
    ++*itemCount;
    ++cuts;
  }
  return cuts;
}

void vOrrinSortPatchItems(OrrinPatchItem* items, ULONG count) {
  for (ULONG i = 1; items && i < count; ++i) {
    const OrrinPatchItem x = items[i];
    ULONG j = i;
    for (; j > 0 && items[j - 1].offset > x.offset; --j) items[j] = items[j - 1];
    items[j] = x;
  }
}

ULONG pOrrinWriteMarkerPacket(OrrinAllocation* a, ULONG position, ULONG value, ULONG x, ULONG y, ULONG z, ULONG w) {
  if (!a) return position;
  BYTE* base = static_cast<BYTE*>((a->current.flags & kBlockUserAddress) ? a->current.mappedAddress
                                                                          : a->current.cpuAddress);
  const ULONG capacity = static_cast<ULONG>(a->size);
  if (!base || position > capacity || capacity - position < 16) return position;
  const ULONG words[4] = {0xC0021000, value, (x << 16) | (y & 0xFFFF), (z << 16) | (w & 0xFFFF)};
  std::memcpy(base + position, words, sizeof words);
  return position + 16;
}

ULONG ulOrrinSubmitInPieces(OrrinCallScope*, const BYTE*, BYTE*, ULONG, OrrinAllocation*) {
  return kOrrinPlacementBatchFailed;
}

// The state packet replayed at the head of a later piece: header, then the two remembered values.
ULONG ulOrrinEmitTwoWordPacket(ULONG* out, ULONG value1, ULONG value2) {
  if (!out) return 0;
  out[0] = 0xC0012800;
  out[1] = value1;
  out[2] = value2;
  return 3;
}

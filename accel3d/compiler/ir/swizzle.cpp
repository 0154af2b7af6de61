/*
 * Works on 32-bit words holding one byte per vector position: it composes, compares and fills
 * component selectors, edits write masks and converts between selectors, masks and 0/1 flags. The
 * functions go byte by byte through the local accessors and keep no state, so results come back as
 * new words, except in Merge, which writes through its pointer. Flags link the two kinds of word:
 * a selector becomes flags first, and FromFlags turns these into a mask.
 */
#include "swizzle.h"

namespace {

constexpr uint32_t kUnused = 4;

uint32_t Byte(uint32_t w, uint32_t i) { return (w >> (8 * i)) & 0xFFu; }
uint32_t Put(uint32_t w, uint32_t i, uint32_t v) { return (w & ~(0xFFu << (8 * i))) | ((v & 0xFFu) << (8 * i)); }
bool Used(uint32_t s, uint32_t i) { return Byte(s, i) != kUnused; }
// SetUnusedFrom, SetWrittenFrom and RemoveWritten leave such constant writes in their first
// argument alone.
bool Special(uint32_t m, uint32_t i) { return Byte(m, i) == 2 || Byte(m, i) == 3; }

}  // namespace

namespace Swizzle {

// Looks each selector of b up in a: a = 0x00010203 and b = 0x04000000 give 0x04030303. Bytes of 4
// and above in b name no component and pass through unchanged.
uint32_t Compose(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t c = Byte(b, i);
    r = Put(r, i, c < 4 ? Byte(a, c) : c);
  }
  return r;
}

// The first test is needed because ReplicatedComponent returns -1 for a word with no used position
// as well as for mixed components.
bool IsReplicated(uint32_t s) { return FirstUsed(s) < 0 || ReplicatedComponent(s) >= 0; }

// Returns the component selected there, not the position: 0x04040204 gives 2.
int32_t FirstUsed(uint32_t s) {
  for (uint32_t i = 0; i < 4; ++i)
    if (Used(s, i)) return int32_t(Byte(s, i));
  return -1;
}

bool Compatible(uint32_t a, uint32_t b) {
  for (uint32_t i = 0; i < 4; ++i)
    if (Used(a, i) && Used(b, i) && Byte(a, i) != Byte(b, i)) return false;
  return true;
}

// Stricter than Compatible: an unused byte in a fails where b uses that position.
bool Covers(uint32_t a, uint32_t b) {
  for (uint32_t i = 0; i < 4; ++i)
    if (Used(b, i) && Byte(a, i) != Byte(b, i)) return false;
  return true;
}

bool HasThreeOrMore(uint32_t w) { return (Byte(w, 0) && Byte(w, 1) && Byte(w, 2)) || Byte(w, 3); }

uint32_t FillUnusedFrom(uint32_t a, uint32_t b) {
  for (uint32_t i = 0; i < 4; ++i)
    if (!Used(a, i)) a = Put(a, i, Byte(b, i));
  return a;
}

int32_t ReplicatedComponent(uint32_t s) {
  int32_t v = -1;
  for (uint32_t i = 0; i < 4; ++i) {
    if (!Used(s, i)) continue;
    if (v >= 0 && uint32_t(v) != Byte(s, i)) return -1;
    v = int32_t(Byte(s, i));
  }
  return v;
}

bool IsIdentity(uint32_t s) {
  for (uint32_t i = 0; i < 4; ++i)
    if (Used(s, i) && Byte(s, i) != i) return false;
  return true;
}

uint32_t UnusedMask(uint32_t s) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < 4; ++i) r = Put(r, i, Byte(s, i) < 4 ? 0 : 1);
  return r;
}

uint32_t MaskUnused(uint32_t s, uint32_t f) {
  for (uint32_t i = 0; i < 4; ++i)
    if (!Byte(f, i)) s = Put(s, i, kUnused);
  return s;
}

uint32_t UsedFlags(uint32_t s) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < 4; ++i) r = Put(r, i, Byte(s, i) < 4 ? 1 : 0);
  return r;
}

// Turns positions into components: 0x04040200 reads x and z, so the result is 0x00010001.
uint32_t ToComponentFlags(uint32_t s) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < 4; ++i)
    if (Byte(s, i) < 4) r = Put(r, Byte(s, i), 1);
  return r;
}

uint32_t FillUnusedWithFirst(uint32_t s) {
  int32_t first = FirstUsed(s);
  // Without this return the cast below would write 0xFF into the bytes.
  if (first < 0) return s;
  for (uint32_t i = 0; i < 4; ++i)
    if (!Used(s, i)) s = Put(s, i, uint32_t(first));
  return s;
}

uint32_t DefaultForMask(uint32_t m) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < 4; ++i) r = Put(r, i, Byte(m, i) == 0 ? i : kUnused);
  return r;
}

uint32_t IdentityWhereUsed(uint32_t s) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < 4; ++i) r = Put(r, i, Used(s, i) ? i : kUnused);
  return r;
}

uint32_t PlaceFirstUsed(uint32_t s, uint32_t code) {
  uint32_t r = 0x04040404u;
  int32_t at = code == 1 ? 3 : code == 2 ? 0 : code == 3 ? 1 : -1;
  if (at >= 0) r = Put(r, uint32_t(at), uint32_t(FirstUsed(s)));  // -1 becomes 0xFF
  return r;
}

// Gives the position of the one 0 byte, and only when the other three are exactly 1.
int32_t ReplicateIndex(uint32_t m) {
  switch (m) {
    case 0x01010100u: return 0;
    case 0x01010001u: return 1;
    case 0x01000101u: return 2;
    case 0x00010101u: return 3;
    default: return -1;
  }
}

}  // namespace Swizzle

namespace WriteMask {

void Merge(uint32_t* dst, uint32_t src) {
  for (uint32_t i = 0; i < 4; ++i)
    if (Byte(src, i) != 1) *dst = Put(*dst, i, Byte(src, i));
}

uint32_t SetUnusedFrom(uint32_t a, uint32_t b) {
  for (uint32_t i = 0; i < 4; ++i)
    if (Byte(b, i) == 1 && !Special(a, i)) a = Put(a, i, 1);
  return a;
}

uint32_t SetWrittenFrom(uint32_t a, uint32_t b) {
  for (uint32_t i = 0; i < 4; ++i)
    if (Byte(b, i) == 0 && !Special(a, i)) a = Put(a, i, 0);
  return a;
}

// Equal bytes change a only when both are 0, since constant writes are skipped and 1 stays 1.
uint32_t RemoveWritten(uint32_t a, uint32_t b) {
  for (uint32_t i = 0; i < 4; ++i)
    if (Byte(a, i) == Byte(b, i) && !Special(a, i)) a = Put(a, i, 1);
  return a;
}

int32_t FirstWritten(uint32_t m) {
  for (uint32_t i = 0; i < 4; ++i)
    if (Byte(m, i) != 1) return int32_t(i);
  return -1;
}

int32_t FirstUnwritten(uint32_t m) {
  for (uint32_t i = 0; i < 4; ++i)
    if (Byte(m, i) == 1) return int32_t(i);
  return -1;
}

// Counts constant writes (2 and 3) as well, which ToFlags leaves out.
uint32_t ToUsedFlags(uint32_t m) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < 4; ++i) r = Put(r, i, Byte(m, i) != 1 ? 1 : 0);
  return r;
}

uint32_t ToFlags(uint32_t m) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < 4; ++i) r = Put(r, i, Byte(m, i) == 0 ? 1 : 0);
  return r;
}

uint32_t FromFlags(uint32_t f) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < 4; ++i) r = Put(r, i, Byte(f, i) ? 0 : 1);
  return r;
}

uint32_t UnwrittenPick(uint32_t m, uint32_t w) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < 4; ++i) r = Put(r, i, Byte(m, i) == 1 ? Byte(w, i) : 0);
  return r;
}

uint32_t Select(uint32_t m, uint32_t f) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < 4; ++i) r = Put(r, i, Byte(f, i) ? Byte(m, i) : 1);
  return r;
}

// Goes by component read: 0x04040402 gives 0x01000101, while FromUsedPositions gives 0x01010100
// for the same word.
uint32_t FromSwizzle(uint32_t s) { return FromFlags(Swizzle::ToComponentFlags(s)); }

uint32_t FromUsedPositions(uint32_t s) { return FromFlags(Swizzle::UsedFlags(s)); }

}  // namespace WriteMask

bool SwizzleDisjoint(uint32_t maskA, uint32_t maskB) {
  return (WriteMask::ToUsedFlags(maskA) & WriteMask::ToUsedFlags(maskB)) == 0;
}

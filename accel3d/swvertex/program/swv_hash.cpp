// The engine's program hash is the one behind the device hash cache's lookup2 kind, so that both agree.
#include <array>

#include "core/hash_cache.h"
#include "swvertex/swv_program.h"

namespace {

constexpr std::array<DWORD, 256> MakeCrcTable() {
  std::array<DWORD, 256> t{};
  for (DWORD i = 0; i < 256; ++i) {
    DWORD c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<DWORD, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x77073096u && kCrcTable[255] == 0x2D02EF8Du);

}  // namespace

DWORD ulSwvHashLookup2(const void* pv, DWORD cj) { return ulHashJenkins(pv, cj); }

DWORD ulSwvCrc32(DWORD ulInitial, const void* pv, DWORD cj) {
  if (pv == nullptr || cj == 0) return ulInitial;
  const BYTE* pb = static_cast<const BYTE*>(pv);
  DWORD c = ~ulInitial;
  for (DWORD i = 0; i < cj; ++i) c = kCrcTable[(c ^ pb[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

// Sums wrap modulo 2^32 on purpose: the key only has to change with every program folded in.
void vSwvFoldProgramKey(SwvProgramKey* pKey, const void* pvTokens, DWORD cjTokens) {
  const DWORD h = ulSwvHashLookup2(pvTokens, cjTokens);
  const DWORD c = ulSwvCrc32(0, pvTokens, cjTokens);
  pKey->ulHashXor ^= h;
  pKey->ulCrcXor ^= c;
  pKey->ulHashSum += h;
  pKey->ulCrcSum += c;
}

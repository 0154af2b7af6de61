// Sampler translation tables the families share.
#include "hwl/sampler_tables.h"

#include <cstddef>

namespace {
// Translates sampler state values to hardware codes by table lookup. An index past a table's end
// takes its last entry, so an anisotropy above 16 gets the same code as 16, which is 4.
constexpr BYTE kAddress[] = {0, 0, 1, 2, 6, 3};
constexpr BYTE kMip[] = {0, 1, 2, 2, 2, 2, 0};
constexpr BYTE kAnisotropy[] = {0, 0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4};
template <size_t N>
ULONG ulLookup(const BYTE (&table)[N], ULONG index) {
  return index < N ? table[index] : table[N - 1];
}
}  // namespace

ULONG ulHwlAddressCode(ULONG mode) { return ulLookup(kAddress, mode); }
ULONG ulHwlMipCode(ULONG filter) { return ulLookup(kMip, filter); }
ULONG ulHwlAnisotropyCode(ULONG maxAnisotropy) { return ulLookup(kAnisotropy, maxAnisotropy); }

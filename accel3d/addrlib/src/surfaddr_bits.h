// Integer helpers of the address computations.
#pragma once
#include <cstdint>
#include "addrlib/surfaddr.h"

namespace surfaddr {

// Rounds down: 6 gives 2, and both 0 and 1 give 0.
inline uint32_t Log2(uint32_t v) {
    uint32_t n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return n;
}

inline uint32_t Pow2(uint32_t v) {
    // Rounds up, so 5 gives 8 and 0 gives 1. Without this cap a larger value would shift p out to
    // 0 and the loop would not end.
    if (v >= 0x80000000u) return 0x80000000u;
    uint32_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

inline bool IsPow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
// The mask works for powers of two: 100 aligned to 64 is 128. Other alignments need AlignAny,
// which also accepts 0 as no alignment.
inline uint32_t AlignPow2(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }
inline uint64_t AlignPow2(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
inline uint32_t AlignAny(uint32_t v, uint32_t a) { return a == 0 ? v : ((v + a - 1) / a) * a; }
inline uint64_t AlignAny64(uint64_t v, uint64_t a) { return a == 0 ? v : ((v + a - 1) / a) * a; }
inline uint32_t Bit(uint32_t v, uint32_t k) { return (v >> k) & 1u; }
inline uint32_t Max(uint32_t a, uint32_t b) { return a > b ? a : b; }
inline uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

inline bool IsThickMode(uint32_t mode) {
    // Must list the same modes for which SurfAddrCalc::Thickness returns 4 or 8.
    return mode == 3 || mode == 7 || mode == 11 || mode == 13 || mode == 15 || mode == 16 || mode == 17;
}
inline uint32_t SplitBits3(uint32_t b) { return (b == 24 || b == 48 || b == 96) ? b / 3 : b; }

// The library-wide callbacks, replaced by every creation.
struct Callbacks {
    PFN_SURFADDR_ALLOC pfnAlloc;
    PFN_SURFADDR_FREE pfnFree;
};
extern Callbacks g_callbacks;

void* Allocate(uint32_t bytes, uint32_t client);
void Free(void* p, uint32_t client);

}  // namespace surfaddr

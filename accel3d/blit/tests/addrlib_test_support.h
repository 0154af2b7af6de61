// An address library of family 6 (8 pipes, 8 banks) over host memory, for tests of tiled paths.
#pragma once
#include <cstdlib>
#include "addrlib/surfaddr_calc.h"

inline void* TestAddrLibAlloc(const SurfAddrAllocRequest* r) { return std::calloc(1, r->bytes); }
inline uint32_t TestAddrLibFree(const SurfAddrFreeRequest* r) {
    std::free(r->pMem);
    return 0;
}

// Null when creation fails.
inline SurfAddrHandle CreateTestAddrLib() {
    SurfAddrCreateInfo ci = {};
    ci.size = sizeof(ci);
    ci.family = 6;
    ci.pfnAlloc = TestAddrLibAlloc;
    ci.pfnFree = TestAddrLibFree;
    ci.tilingConfig[0] = (3u << 1) | (1u << 4) | (1u << 8) | (1u << 14);  // 8 pipes, 8 banks
    SurfAddrCreateOutput co = {};
    co.size = sizeof(co);
    return dSurfAddrCreate(&ci, &co) == SURFADDR_OK ? co.hLib : nullptr;
}
inline void DestroyTestAddrLib(SurfAddrHandle lib) { delete static_cast<SurfAddrCalc*>(lib); }

// An address library of family 8 (4 pipes, 8 banks, one shader engine), or null.
inline SurfAddrHandle CreateTestAddrLib8() {
    SurfAddrCreateInfo ci = {};
    ci.size = sizeof(ci);
    ci.family = 8;
    ci.chip = 100;
    ci.revision = 19;
    ci.pfnAlloc = TestAddrLibAlloc;
    ci.pfnFree = TestAddrLibFree;
    ci.tilingConfig[0] = 2u | (1u << 16);  // 4 pipes, 256-byte interleave, 32 x 32 engine tiles
    ci.tilingConfig[3] = 1;                 // 8 banks
    SurfAddrCreateOutput co = {};
    co.size = sizeof(co);
    return dSurfAddrCreate(&ci, &co) == SURFADDR_OK ? co.hLib : nullptr;
}

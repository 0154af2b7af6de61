// Shared fixture of the address library tests: counting allocation callbacks and configuration words.
#pragma once
#include <cstdint>
#include "addrlib/surfaddr_calc.h"

struct AddrLibClientLog {
    int live = 0;
    int allocs = 0;
    int frees = 0;
    uint32_t bytes[8] = {};
    int failAt = -1;  // allocation number that fails
    uint32_t lastClient = 0;
};
extern AddrLibClientLog g_addrLog;

void* TestAddrAlloc(const SurfAddrAllocRequest* pRequest);
uint32_t TestAddrFree(const SurfAddrFreeRequest* pRequest);

// Family-6 configuration word from its values.
uint32_t Cfg6(uint32_t pipes, uint32_t banks, uint32_t interleave = 256, uint32_t rowCode = 1,
              uint32_t swapCode = 0, uint32_t splitCode = 1);
// Family-8 configuration word 0 from its values.
uint32_t Cfg8(uint32_t pipes, uint32_t interleave = 256, uint32_t bankInterleave = 1, uint32_t engines = 1,
              uint32_t seTile = 16, uint32_t rowCode = 1, bool lowerPipes = false);

struct AddrLibConfig {
    uint32_t family = 6;
    uint32_t chip = 0;
    uint32_t revision = 0;
    uint32_t flags = 0;
    uint32_t config[7] = {};
};

SurfAddrCalc* CreateAddrLib(const AddrLibConfig& c, uint32_t* pStatus = nullptr);
SurfAddrCalc* CreateFamily6(uint32_t pipes, uint32_t banks, uint32_t interleave = 256, uint32_t chip = 0,
                            uint32_t flags = 0, uint32_t rowCode = 1);
SurfAddrCalc* CreateFamily8(uint32_t pipes, uint32_t bankCode, uint32_t chip = 0, uint32_t flags = 0,
                            uint32_t interleave = 256, uint32_t engines = 1, uint32_t rowCode = 1,
                            uint32_t revision = 0);

SurfAddrSurfaceIn SurfIn(uint32_t mode, uint32_t bits, uint32_t width, uint32_t height, uint32_t slices = 1,
                         uint32_t samples = 1, uint32_t flags = 0);

// Lays a surface out, then walks every element of its padded extent (every slice the mode spans
// and every sample): each address must lie inside the surface, no two elements of 8 bits or more
// may share one, and the coordinates computed back must be the element's own.
struct RoundTripCase {
    SurfAddrSurfaceIn surface;
    uint32_t isDepth = 0;
    uint32_t pipeSwizzle = 0;
    uint32_t bankSwizzle = 0;
    uint32_t microTileType = 0;
    uint32_t expectMode = ~0u;  // the layout's mode, when the case pins it
};
void CheckRoundTrip(SurfAddrCalc* pCalc, const RoundTripCase& c);

// Combines every bank and pipe swizzle and splits the word back: both must come back unchanged.
void CheckSwizzleSplitsBack(SurfAddrCalc* pCalc, uint32_t banks, uint32_t pipes, SurfAddrTileInfo* pTile);

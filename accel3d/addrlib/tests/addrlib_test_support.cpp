/*
 * Supplies the allocator callbacks, configuration packers and checks that the address library
 * tests share. The family helpers pack a configuration word and go through CreateAddrLib, which
 * calls dSurfAddrCreate with the logging callbacks. Those callbacks record their traffic in the
 * global g_addrLog, whose counts add up across objects, so a test that expects exact counts has to
 * start from a known state. The two checks take a created object and confirm that address and
 * swizzle calculations can be reversed.
 */
#include "addrlib_test_support.h"
#include <cstdlib>

AddrLibClientLog g_addrLog;

// Refused requests still count in allocs and bytes but not in live. Starting from a zero count,
// failAt 0 refuses the calculator object and failAt 1 the decoder, since Create requests them in
// that order.
void* TestAddrAlloc(const SurfAddrAllocRequest* pRequest) {
    int index = g_addrLog.allocs++;
    // Sizes are kept for the first eight requests; later ones are only counted.
    if (index < 8) g_addrLog.bytes[index] = pRequest->bytes;
    g_addrLog.lastClient = pRequest->client;
    if (index == g_addrLog.failAt) return nullptr;
    ++g_addrLog.live;
    return std::calloc(1, pRequest->bytes);
}

// Lowers live by one per call, so live returns to its earlier value once every granted block has
// been given back.
uint32_t TestAddrFree(const SurfAddrFreeRequest* pRequest) {
    ++g_addrLog.frees;
    --g_addrLog.live;
    std::free(pRequest->pMem);
    return 0;
}

// Packs the family 6 word. Four pipes, 8 banks, interleave 512 and zero codes give (2 << 1) | (1
// << 4) | (1 << 6) = 0x54. Pipe counts other than 1, 2 and 4 take code 3, and bank counts other
// than 8 take code 0.
uint32_t Cfg6(uint32_t pipes, uint32_t banks, uint32_t interleave, uint32_t rowCode, uint32_t swapCode,
              uint32_t splitCode) {
    uint32_t pipeCode = pipes == 1 ? 0 : pipes == 2 ? 1 : pipes == 4 ? 2 : 3;
    return (pipeCode << 1) | ((banks == 8 ? 1u : 0u) << 4) | ((interleave == 512 ? 1u : 0u) << 6) | (rowCode << 8) |
           (swapCode << 11) | (splitCode << 14);
}

// Packs the family 8 word. The engine count is stored minus one, so it must be at least 1, and
// rowCode must stay below 4 to keep clear of the lowerPipes bit. Two pipes, interleave 256, bank
// interleave 1, two engines, seTile 16, rowCode 1 and no lowerPipes give 0x10001001.
uint32_t Cfg8(uint32_t pipes, uint32_t interleave, uint32_t bankInterleave, uint32_t engines, uint32_t seTile,
              uint32_t rowCode, bool lowerPipes) {
    uint32_t pipeCode = pipes == 1 ? 0 : pipes == 2 ? 1 : pipes == 4 ? 2 : 3;
    uint32_t biCode = bankInterleave == 1 ? 0 : bankInterleave == 2 ? 1 : bankInterleave == 4 ? 2 : 3;
    return pipeCode | ((interleave == 512 ? 1u : 0u) << 4) | (biCode << 8) | ((engines - 1) << 12) |
           ((seTile == 32 ? 1u : 0u) << 16) | (rowCode << 28) | (lowerPipes ? 1u << 30 : 0u);
}

// Returns null when creation fails; pass pStatus to see the reason. The fixed client value shows
// up in g_addrLog.lastClient, which lets a test confirm that it reaches the callbacks.
SurfAddrCalc* CreateAddrLib(const AddrLibConfig& c, uint32_t* pStatus) {
    SurfAddrCreateInfo info{};
    info.size = sizeof(info);
    info.family = c.family;
    info.chip = c.chip;
    info.revision = c.revision;
    info.pfnAlloc = TestAddrAlloc;
    info.pfnFree = TestAddrFree;
    info.flags = c.flags;
    for (int i = 0; i < 7; ++i) info.tilingConfig[i] = c.config[i];
    info.client = 0x1234;
    SurfAddrCreateOutput out{};
    out.size = sizeof(out);
    uint32_t status = dSurfAddrCreate(&info, &out);
    if (pStatus) *pStatus = status;
    return static_cast<SurfAddrCalc*>(out.hLib);
}

SurfAddrCalc* CreateFamily6(uint32_t pipes, uint32_t banks, uint32_t interleave, uint32_t chip, uint32_t flags,
                            uint32_t rowCode) {
    AddrLibConfig c;
    c.family = 6;
    c.chip = chip;
    c.flags = flags;
    c.config[0] = Cfg6(pipes, banks, interleave, rowCode);
    return CreateAddrLib(c);
}

SurfAddrCalc* CreateFamily8(uint32_t pipes, uint32_t bankCode, uint32_t chip, uint32_t flags, uint32_t interleave,
                            uint32_t engines, uint32_t rowCode, uint32_t revision) {
    AddrLibConfig c;
    c.family = 8;
    c.chip = chip;
    c.revision = revision;
    c.flags = flags;
    c.config[0] = Cfg8(pipes, interleave, 1, engines, 16, rowCode);
    // For this family the bank code travels in its own configuration word instead of being packed
    // by Cfg8.
    c.config[3] = bankCode;
    return CreateAddrLib(c);
}

// Fields not given as parameters stay zero, except the tile index, which is -1.
SurfAddrSurfaceIn SurfIn(uint32_t mode, uint32_t bits, uint32_t width, uint32_t height, uint32_t slices,
                         uint32_t samples, uint32_t flags) {
    SurfAddrSurfaceIn in{};
    in.size = sizeof(in);
    in.tileMode = mode;
    in.bitsPerElement = bits;
    in.numSamples = samples;
    in.width = width;
    in.height = height;
    in.numSlices = slices;
    in.flags = flags;
    in.tileIndex = -1;
    return in;
}

#include <gtest/gtest.h>
#include <string>
#include <vector>

// Lays out the surface, then turns each element's coordinates into an address and back. The loops
// run over the pitch, height and depth that SurfaceInfo returned, so padding is covered too. Every
// address must lie inside the surface, and the coordinates must come back unchanged.
void CheckRoundTrip(SurfAddrCalc* pCalc, const RoundTripCase& c) {
    SurfAddrTileInfo tile{};
    SurfAddrSurfaceIn in = c.surface;
    SurfAddrSurfaceOut out{};
    // SurfaceInfo gets this block for its tile parameters, and the address calls below must use
    // the same one to agree with the layout.
    out.pTileInfo = &tile;
    ASSERT_EQ(pCalc->SurfaceInfo(&in, &out), SURFADDR_OK);
    std::string where = "mode " + std::to_string(in.tileMode) + "->" + std::to_string(out.tileMode) + " bits " +
                        std::to_string(in.bitsPerElement) + " samples " + std::to_string(in.numSamples) + " " +
                        std::to_string(in.width) + "x" + std::to_string(in.height) + "x" +
                        std::to_string(in.numSlices) + " mip " + std::to_string(in.mipLevel);
    // All ones means that the case does not expect a particular tile mode.
    if (c.expectMode != ~0u) {
        ASSERT_EQ(out.tileMode, c.expectMode) << where;
    }
    uint32_t b = out.bitsPerElement;
    uint32_t n = in.numSamples ? in.numSamples : 1;
    // In modes thicker than one slice only sample 0 is walked.
    uint32_t samples = SurfAddrCalc::Thickness(out.tileMode) > 1 ? 1 : n;
    std::vector<bool> used(static_cast<size_t>(out.surfSize) + 1, false);
    for (uint32_t s = 0; s < samples; ++s)
        for (uint32_t z = 0; z < out.depth; ++z)
            for (uint32_t y = 0; y < out.height; ++y)
                for (uint32_t x = 0; x < out.pitch; ++x) {
                    SurfAddrElemAddrIn ain{};
                    ain.size = sizeof(ain);
                    ain.x = x, ain.y = y, ain.slice = z, ain.sample = s;
                    ain.bitsPerElement = b;
                    ain.pitch = out.pitch, ain.height = out.height, ain.numSlices = out.depth;
                    ain.numSamples = n, ain.tileMode = out.tileMode, ain.isDepth = c.isDepth;
                    ain.pipeSwizzle = c.pipeSwizzle, ain.bankSwizzle = c.bankSwizzle;
                    ain.microTileType = c.microTileType;
                    ain.pTileInfo = &tile;
                    SurfAddrElemAddrOut aout{};
                    ASSERT_EQ(dSurfAddrElemAddrFromCoord(pCalc, &ain, &aout), SURFADDR_OK) << where;
                    // Has to come before the lookup in used, which is indexed by this address.
                    ASSERT_LT(aout.addr, out.surfSize) << where << " at " << x << "," << y << "," << z << "," << s;
                    // Elements under 8 bits may share a byte, so repeated addresses are legal
                    // there and the bit position tells them apart. For larger elements only the
                    // first byte is marked.
                    if (b >= 8) {
                        ASSERT_FALSE(used[aout.addr]) << where << " shared address at " << x << "," << y << "," << z
                                                      << "," << s;
                        used[aout.addr] = true;
                    }
                    SurfAddrElemCoordIn cin{};
                    cin.size = sizeof(cin);
                    cin.addr = aout.addr, cin.bitPosition = aout.bitPosition;
                    cin.bitsPerElement = b;
                    cin.pitch = out.pitch, cin.height = out.height, cin.numSlices = out.depth;
                    cin.numSamples = n, cin.tileMode = out.tileMode, cin.isDepth = c.isDepth;
                    cin.pipeSwizzle = c.pipeSwizzle, cin.bankSwizzle = c.bankSwizzle;
                    cin.microTileType = c.microTileType;
                    cin.pTileInfo = &tile;
                    SurfAddrElemCoordOut cout{};
                    ASSERT_EQ(dSurfAddrElemCoordFromAddr(pCalc, &cin, &cout), SURFADDR_OK) << where;
                    ASSERT_TRUE(cout.x == x && cout.y == y && cout.slice == z && cout.sample == s)
                        << where << ": " << x << "," << y << "," << z << "," << s << " came back as " << cout.x << ","
                        << cout.y << "," << cout.slice << "," << cout.sample << " from address " << aout.addr;
                }
}

// Combines every bank and pipe pair into one swizzle value and expects the split entry to return
// the same pair. A failed call ends the check, while a wrong value is reported and the loop goes
// on.
void CheckSwizzleSplitsBack(SurfAddrCalc* pCalc, uint32_t banks, uint32_t pipes, SurfAddrTileInfo* pTile) {
    for (uint32_t bank = 0; bank < banks; ++bank)
        for (uint32_t pipe = 0; pipe < pipes; ++pipe) {
            SurfAddrCombineSwizzleIn cin{};
            cin.size = 40, cin.bankSwizzle = bank, cin.pipeSwizzle = pipe, cin.pTileInfo = pTile;
            cin.tileIndex = -1;
            SurfAddrCombineSwizzleOut cout{};
            ASSERT_EQ(pCalc->CombineSwizzle(&cin, &cout), SURFADDR_OK);
            SurfAddrSplitSwizzleIn sin = {16, cout.swizzle, pTile, -1};
            SurfAddrSplitSwizzleOut sout{};
            ASSERT_EQ(dSurfAddrSplitSwizzle(pCalc, &sin, &sout), SURFADDR_OK);
            EXPECT_EQ(sout.bankSwizzle, bank);
            EXPECT_EQ(sout.pipeSwizzle, pipe);
        }
}

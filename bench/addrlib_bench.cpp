// Element addresses over a 64 x 64 surface (4096 elements an iteration) for each family and tile
// mode, and surface-information calls; BM_LinearLoop is the plain address loop they are set against.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include "addrlib/surfaddr_calc.h"

namespace {

void* Alloc(const SurfAddrAllocRequest* pRequest) { return std::calloc(1, pRequest->bytes); }
uint32_t Free(const SurfAddrFreeRequest* pRequest) {
    std::free(pRequest->pMem);
    return 0;
}

SurfAddrCalc* Create(uint32_t family) {
    SurfAddrCreateInfo info{};
    info.family = family;
    info.pfnAlloc = Alloc;
    info.pfnFree = Free;
    if (family == 6) {
        info.tilingConfig[0] = (3u << 1) | (1u << 4) | (1u << 8) | (1u << 14);  // 8 pipes, 8 banks
    } else {
        info.tilingConfig[0] = 3u | (1u << 28);  // 8 pipes, 2048-byte rows
        info.tilingConfig[3] = 1;                // 8 banks
    }
    // Zeroed first, so hLib is null until the call sets it. BM_ElemAddr tests the returned handle,
    // as the status is not passed on.
    SurfAddrCreateOutput out{};
    dSurfAddrCreate(&info, &out);
    return static_cast<SurfAddrCalc*>(out.hLib);
}

constexpr uint32_t kSide = 64;

void BM_LinearLoop(benchmark::State& state) {
    uint32_t pitch = kSide;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t y = 0; y < kSide; ++y)
            for (uint32_t x = 0; x < kSide; ++x) {
                // Widened before the multiplication so that the whole address is computed in 64
                // bits. Element (3, 2) is at (2 * 64 + 3) * 4 = 524.
                uint64_t addr = (static_cast<uint64_t>(y) * pitch + x) * 4;
                // Forces each address to be produced. Otherwise the compiler could reduce the loop
                // to a precomputed sum, leaving nothing to compare with.
                benchmark::DoNotOptimize(addr);
                sum += addr;
            }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_LinearLoop);

void BM_ElemAddr(benchmark::State& state) {
    uint32_t family = static_cast<uint32_t>(state.range(0));
    uint32_t mode = static_cast<uint32_t>(state.range(1));
    SurfAddrCalc* pCalc = Create(family);
    // Shared by both steps: the layout call receives it through out.pTileInfo and the address
    // calls read it through ain.pTileInfo. It must therefore outlive the loop, and SurfaceInfo has
    // to run first.
    SurfAddrTileInfo tile{};
    SurfAddrSurfaceIn in{};
    in.tileMode = mode;
    in.bitsPerElement = 32;
    in.numSamples = 1;
    in.width = kSide;
    in.height = kSide;
    // As many slices as one tile of this mode is thick, while the loop itself visits slice 0.
    in.numSlices = SurfAddrCalc::Thickness(mode);
    in.tileIndex = -1;
    SurfAddrSurfaceOut out{};
    out.pTileInfo = &tile;
    // The null test comes first, so no method is called on a missing calculator. A mode whose
    // layout fails is reported as an error instead of being timed.
    if (pCalc == nullptr || pCalc->SurfaceInfo(&in, &out) != SURFADDR_OK) {
        state.SkipWithError("layout failed");
        delete pCalc;
        return;
    }
    SurfAddrElemAddrIn ain{};
    ain.bitsPerElement = 32;
    // Pitch, height, depth and tile mode come from the layout result and not from the request,
    // because the layout may settle on values other than those asked for.
    ain.pitch = out.pitch;
    ain.height = out.height;
    ain.numSlices = out.depth;
    ain.numSamples = 1;
    ain.tileMode = out.tileMode;
    ain.pTileInfo = &tile;
    SurfAddrElemAddrOut aout{};
    // The layout is already done here, so the timing covers the address calls and the summing.
    // Between calls, just x and y change.
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t y = 0; y < kSide; ++y)
            for (uint32_t x = 0; x < kSide; ++x) {
                ain.x = x;
                ain.y = y;
                dSurfAddrElemAddrFromCoord(pCalc, &ain, &aout);
                sum += aout.addr;
            }
        benchmark::DoNotOptimize(sum);
    }
    delete pCalc;
}
// The first argument is the family and the second the tile mode, in the order state.range reads
// them.
BENCHMARK(BM_ElemAddr)->ArgNames({"family", "mode"})
    ->Args({6, 0})->Args({6, 1})->Args({6, 2})->Args({6, 3})->Args({6, 4})->Args({6, 5})->Args({6, 6})
    ->Args({6, 7})->Args({6, 8})->Args({6, 9})->Args({6, 10})->Args({6, 11})->Args({6, 12})->Args({6, 13})
    ->Args({6, 14})->Args({6, 15})
    ->Args({8, 0})->Args({8, 1})->Args({8, 2})->Args({8, 3})->Args({8, 4})->Args({8, 7})->Args({8, 12})
    ->Args({8, 13})->Args({8, 16})->Args({8, 17});

void BM_SurfaceInfo(benchmark::State& state) {
    uint32_t family = static_cast<uint32_t>(state.range(0));
    uint32_t mode = static_cast<uint32_t>(state.range(1));
    SurfAddrCalc* pCalc = Create(family);
    // The structures are rebuilt in each iteration, so nothing a call wrote can influence the next
    // one. Clearing them is part of the measured time.
    for (auto _ : state) {
        SurfAddrTileInfo tile{};
        SurfAddrSurfaceIn in{};
        in.tileMode = mode;
        in.bitsPerElement = 32;
        in.numSamples = 1;
        in.width = 1920;
        in.height = 1080;
        in.numSlices = 1;
        in.tileIndex = -1;
        SurfAddrSurfaceOut out{};
        out.pTileInfo = &tile;
        benchmark::DoNotOptimize(pCalc->SurfaceInfo(&in, &out));
        benchmark::DoNotOptimize(out.surfSize);
    }
    delete pCalc;
}
BENCHMARK(BM_SurfaceInfo)->ArgNames({"family", "mode"})->Args({6, 1})->Args({6, 2})->Args({6, 4})->Args({6, 12})
    ->Args({8, 1})->Args({8, 2})->Args({8, 4})->Args({8, 13});

}  // namespace

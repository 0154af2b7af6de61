// Creation and destruction of library objects through the client's callbacks.
#include "addrlib/surfaddr_calc.h"
#include "surfaddr_bits.h"
#include "surfaddr_family.h"

namespace surfaddr {

// Create overwrites this pair on each call that supplies both callbacks, and Allocate and Free
// read it when they run.
Callbacks g_callbacks = {nullptr, nullptr};

// Gives null when no callback is set or the client refuses, so callers test the result before
// constructing in it.
void* Allocate(uint32_t bytes, uint32_t client) {
    if (g_callbacks.pfnAlloc == nullptr) return nullptr;
    SurfAddrAllocRequest request = {sizeof(SurfAddrAllocRequest), 0, bytes, client};
    return g_callbacks.pfnAlloc(&request);
}

// The client value should be the one used for the allocation, which is why objects keep it.
void Free(void* p, uint32_t client) {
    if (g_callbacks.pfnFree == nullptr || p == nullptr) return;
    SurfAddrFreeRequest request = {sizeof(SurfAddrFreeRequest), p, client};
    g_callbacks.pfnFree(&request);
}

}  // namespace surfaddr

using namespace surfaddr;

// Clears *ppCalc first and sets it again just before success, so a failed call leaves null there.
// Family codes other than 6 and 8 fail without allocating.
uint32_t SurfAddrCalc::Create(uint32_t familyCode, uint32_t chip, uint32_t rev, uint32_t createFlags,
                              const uint32_t tilingConfig[7], uint32_t clientHandle, PFN_SURFADDR_ALLOC pfnAlloc,
                              PFN_SURFADDR_FREE pfnFree, PFN_SURFADDR_THIRD third, SurfAddrCalc** ppCalc) {
    *ppCalc = nullptr;
    if (pfnAlloc == nullptr || pfnFree == nullptr) return SURFADDR_FAILED;
    g_callbacks = {pfnAlloc, pfnFree};

    SurfAddrCalc* pCalc = nullptr;
    if (familyCode == 6) {
        void* pMem = Allocate(SURFADDR_CALC6_BYTES, clientHandle);
        if (pMem) pCalc = pSurfAddrConstruct6(pMem, clientHandle);
    } else if (familyCode == 8) {
        void* pMem = Allocate(SURFADDR_CALC8_BYTES, clientHandle);
        if (pMem) pCalc = pSurfAddrConstruct8(pMem, clientHandle);
    }
    if (pCalc == nullptr) return SURFADDR_FAILED;

    pCalc->pfnThird = third;
    pCalc->libFlags = (createFlags & SURFADDR_CREATE_FORCE_LINEAR ? LIBFLAG_FORCE_LINEAR : 0) |
                      (createFlags & SURFADDR_CREATE_POW2_ON_REQUEST ? LIBFLAG_POW2_ON_REQUEST : 0) |
                      (((createFlags >> SURFADDR_CREATE_SLICE_MODE_SHIFT) & 3) << LIBFLAG_SLICE_MODE_SHIFT) |
                      (createFlags & SURFADDR_CREATE_CHECK_SIZES ? LIBFLAG_CHECK_SIZES : 0) |
                      (createFlags & SURFADDR_CREATE_TILE_INDEX ? LIBFLAG_TILE_INDEX : 0);
    // Must precede the decoder setup below, which derives its mode words from chipClass.
    pCalc->chipClass = pCalc->ChipClassFromCode(chip, rev);
    pCalc->revision = rev;

    void* pDecoderMem = nullptr;
    // A rejected configuration skips the allocation and shares the failure branch, where the
    // decoder is not yet attached to pCalc.
    if (pCalc->ReadTilingConfig(tilingConfig)) pDecoderMem = Allocate(SURFADDR_DECODER_BYTES, clientHandle);
    if (pDecoderMem == nullptr) {
        delete pCalc;
        return SURFADDR_FAILED;
    }
    SurfAddrFormatDecoder* pDecoder = new (pDecoderMem) SurfAddrFormatDecoder();
    pDecoder->client = clientHandle;
    pDecoder->pfnThird = third;
    // Chip class 1 gives mode words 0 and 1, class 2 gives 1 and 1, and other classes give 1 and
    // 2.
    pDecoder->modeWord1 = pCalc->chipClass == 1 ? 0 : 1;
    pDecoder->modeWord2 = pCalc->chipClass == 1 || pCalc->chipClass == 2 ? 1 : 2;
    pDecoder->libFlags = pCalc->libFlags;
    pDecoder->pParent = pCalc;
    pCalc->pDecoder = pDecoder;
    *ppCalc = pCalc;
    return SURFADDR_OK;
}

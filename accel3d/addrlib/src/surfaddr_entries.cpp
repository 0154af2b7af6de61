// C entries of the library, in the revision the build asks for.
#include <cstring>
#include "addrlib/surfaddr_calc.h"
#include "surfaddr_bits.h"
#include "surfaddr_family.h"

namespace {

// The handle is the object pointer stored by dSurfAddrCreate, so the cast does no lookup or
// validation. Entries test for null before using the result.
SurfAddrCalc* Calc(SurfAddrHandle h) { return static_cast<SurfAddrCalc*>(h); }

}  // namespace

#if SURFADDR_REVISION == 1

// Checks the record sizes only when the caller sets the check flag, then lets SurfAddrCalc::Create
// do the work. With a null argument nothing is written.
uint32_t dSurfAddrCreate(const SurfAddrCreateInfo* pIn, SurfAddrCreateOutput* pOut) {
    if (pIn == nullptr || pOut == nullptr) return SURFADDR_FAILED;
    if ((pIn->flags & SURFADDR_CREATE_CHECK_SIZES) &&
        (pIn->size != sizeof(SurfAddrCreateInfo) || pOut->size != sizeof(SurfAddrCreateOutput))) {
        // Clears the handle so that a caller who ignores the status does not pick up an old value.
        pOut->hLib = nullptr;
        return SURFADDR_BADSIZE;
    }
    SurfAddrCalc* pCalc = nullptr;
    uint32_t status = SurfAddrCalc::Create(pIn->family, pIn->chip, pIn->revision, pIn->flags, pIn->tilingConfig,
                                           pIn->client, pIn->pfnAlloc, pIn->pfnFree, pIn->pfnThird, &pCalc);
    // Stored on failure too, where pCalc is null because Create clears it at the start.
    pOut->hLib = pCalc;
    return status;
}

// In this revision the caller's records are already the ones the calculator takes, so this entry
// and those below forward the pointers unchanged and answer only a null handle themselves.
uint32_t dSurfAddrSurfaceInfo(SurfAddrHandle hLib, const SurfAddrSurfaceIn* pIn, SurfAddrSurfaceOut* pOut) {
    return hLib ? Calc(hLib)->SurfaceInfo(pIn, pOut) : SURFADDR_FAILED;
}
uint32_t dSurfAddrElemAddrFromCoord(SurfAddrHandle hLib, const SurfAddrElemAddrIn* pIn, SurfAddrElemAddrOut* pOut) {
    return hLib ? Calc(hLib)->ElemAddr(pIn, pOut) : SURFADDR_FAILED;
}
uint32_t dSurfAddrElemCoordFromAddr(SurfAddrHandle hLib, const SurfAddrElemCoordIn* pIn, SurfAddrElemCoordOut* pOut) {
    return hLib ? Calc(hLib)->ElemCoord(pIn, pOut) : SURFADDR_FAILED;
}
uint32_t dSurfAddrHtileInfo(SurfAddrHandle hLib, const SurfAddrHtileIn* pIn, SurfAddrHtileOut* pOut) {
    return hLib ? Calc(hLib)->HtileInfo(pIn, pOut) : SURFADDR_FAILED;
}
uint32_t dSurfAddrHtileCoordFromAddr(SurfAddrHandle hLib, const SurfAddrHtileCoordIn* pIn,
                                     SurfAddrHtileCoordOut* pOut) {
    return hLib ? Calc(hLib)->HtileCoordFromAddr(pIn, pOut) : SURFADDR_FAILED;
}
uint32_t dSurfAddrCmaskInfo(SurfAddrHandle hLib, const SurfAddrCmaskIn* pIn, SurfAddrCmaskOut* pOut) {
    return hLib ? Calc(hLib)->CmaskInfo(pIn, pOut) : SURFADDR_FAILED;
}
uint32_t dSurfAddrCmaskAddrFromCoord(SurfAddrHandle hLib, const SurfAddrCmaskAddrIn* pIn, SurfAddrCmaskAddrOut* pOut) {
    return hLib ? Calc(hLib)->CmaskAddrFromCoord(pIn, pOut) : SURFADDR_FAILED;
}
uint32_t dSurfAddrFmaskInfo(SurfAddrHandle hLib, const SurfAddrFmaskIn* pIn, SurfAddrFmaskOut* pOut) {
    return hLib ? Calc(hLib)->FmaskInfo(pIn, pOut) : SURFADDR_FAILED;
}
uint32_t dSurfAddrSplitSwizzle(SurfAddrHandle hLib, const SurfAddrSplitSwizzleIn* pIn, SurfAddrSplitSwizzleOut* pOut) {
    return hLib ? Calc(hLib)->SplitSwizzleEntry(pIn, pOut) : SURFADDR_FAILED;
}
uint32_t dSurfAddrTileInfo(SurfAddrHandle hLib, const SurfAddrTileInfoIn* pIn, SurfAddrTileInfoOut* pOut) {
    return hLib ? Calc(hLib)->TileInfoEntry(pIn, pOut) : SURFADDR_FAILED;
}

#else

// The later revision's entries carry their own record sizes and five-word tile parameters; they
// translate into the full records and run the same computations.
namespace {

// Reads the object behind the handle, so callers must rule out a null handle first. Sizes are
// ignored unless the library was created with size checks.
bool BadSizes(SurfAddrHandle h, uint32_t inSize, uint32_t inWant, uint32_t outSize, uint32_t outWant) {
    return Calc(h)->ChecksSizes() && (inSize != inWant || outSize != outWant);
}

// Widens the caller's five-word tile parameters into a full record and copies the result back. In
// returns a pointer into the bridge itself, so the bridge must outlive the calculator call that
// uses it. Both copies rely on the short record having the same layout as the start of the full
// one.
struct TileInfoBridge {
    SurfAddrTileInfo full{};
    SurfAddrTileInfoRev2* pShort = nullptr;

    SurfAddrTileInfo* In(SurfAddrTileInfoRev2* p) {
        // Stored even when null, which makes a later Out do nothing.
        pShort = p;
        if (p == nullptr) return nullptr;
        // Fills just the leading words; the rest of the full record keeps the zeros it was
        // initialised with.
        std::memcpy(&full, p, sizeof(*p));
        return &full;
    }
    // Needed only for output parameters. Words beyond the short record are dropped, since the
    // caller has no room for them.
    void Out() const {
        if (pShort) std::memcpy(pShort, &full, sizeof(*pShort));
    }
};

// Fills the tile index of full records, for example in the surface, fmask and swizzle entries, so
// the tile parameters come by pointer instead.
constexpr int32_t kNoTileIndex = -1;

}  // namespace

// Spreads the named configuration fields over the seven-word array that SurfAddrCalc::Create
// expects. A size mismatch returns before the output is touched.
uint32_t dSurfAddrCreate(const SurfAddrCreateInfoRev2* pIn, SurfAddrCreateOutput* pOut) {
    if (pIn == nullptr || pOut == nullptr) return SURFADDR_FAILED;
    if ((pIn->flags & SURFADDR_CREATE_CHECK_SIZES) &&
        (pIn->size != sizeof(SurfAddrCreateInfoRev2) || pOut->size != sizeof(SurfAddrCreateOutput)))
        return SURFADDR_BADSIZE;
    if (pIn->pfnAlloc == nullptr || pIn->pfnFree == nullptr) return SURFADDR_OK;
    // Words that the chosen build does not assign stay zero: word 6 in both builds, and also words
    // 2 and 5 when SURFADDR_CLIENT_MEMQUEUE is not defined.
    uint32_t config[7] = {};
    config[0] = pIn->tilingConfig;
    config[3] = pIn->bankCode;
    config[4] = pIn->rankCode;
#if defined(SURFADDR_CLIENT_MEMQUEUE)
    // The placement differs between the builds: here the backend bits go to word 2 because word 1
    // holds the backend configuration, while the other build puts them in word 1.
    config[1] = pIn->backendConfig;
    config[2] = pIn->backendBits;
    config[5] = pIn->tilingConfigNew;
    // This record's client field is not used in this build, so the allocation callbacks receive
    // zero as the client value.
    const uint32_t client = 0;
    PFN_SURFADDR_THIRD third = pIn->pfnDebugPrint;
#else
    config[1] = pIn->backendBits;
    const uint32_t client = pIn->client;
    PFN_SURFADDR_THIRD third = pIn->pfnThird;
#endif
    SurfAddrCalc* pCalc = nullptr;
    uint32_t status = SurfAddrCalc::Create(pIn->family, pIn->chip, pIn->revision, pIn->flags, config, client,
                                           pIn->pfnAlloc, pIn->pfnFree, third, &pCalc);
    pOut->hLib = pCalc;
    return status;
}

// Ends the life of the handle; it must not be passed to another entry afterwards.
uint32_t dSurfAddrDestroy(SurfAddrHandle hLib) {
    if (hLib == nullptr) return SURFADDR_FAILED;
    delete Calc(hLib);
    return SURFADDR_OK;
}

// Copies the input field by field into a full record, runs SurfaceInfoFrame, and copies back the
// part of the output that both revisions share.
uint32_t dSurfAddrSurfaceInfo(SurfAddrHandle hLib, const SurfAddrSurfaceInRev2* pIn, SurfAddrSurfaceOutRev2* pOut) {
    if (hLib == nullptr) return SURFADDR_INVALID;
    // Comes before the size check, so an element wider than 128 bits is reported as invalid even
    // when the record sizes are wrong too.
    if (pIn->bitsPerElement > 128) return SURFADDR_INVALID;
    if (BadSizes(hLib, pIn->size, sizeof(*pIn), pOut->size, sizeof(*pOut))) return SURFADDR_BADSIZE;
    TileInfoBridge inTile, outTile;
    SurfAddrSurfaceIn in{};
    in.size = sizeof(in);
    in.tileMode = pIn->tileMode;
    in.format = pIn->format;
    in.bitsPerElement = pIn->bitsPerElement;
    in.numSamples = pIn->numSamples;
    in.width = pIn->width;
    in.height = pIn->height;
    in.numSlices = pIn->numSlices;
    in.slice = pIn->slice;
    in.mipLevel = pIn->mipLevel;
    in.flags = pIn->flags;
    in.numFrags = pIn->numFrags;
    in.pTileInfo = inTile.In(pIn->pTileInfo);
    in.tileIndex = kNoTileIndex;
    SurfAddrSurfaceOut out{};
    out.size = sizeof(out);
    // Callers may point the input and the output at the same five words, which then receive the result.
    bool shared = pOut->pTileInfo == pIn->pTileInfo;
    // With one shared block the calculator must read and write the same full record, or the result
    // would land in a second copy. Two null pointers also count as shared; then the calculator
    // gets null for both and Out copies nothing.
    out.pTileInfo = shared ? in.pTileInfo : outTile.In(pOut->pTileInfo);
    uint32_t status = Calc(hLib)->SurfaceInfoFrame(&in, &out, false);
    // Skips the leading size word, which stays the caller's, and stops before pTileInfo. Copying
    // that pointer would leave the caller with the address of a local bridge. The two output
    // records must therefore agree in layout up to pTileInfo. The copy runs whatever the status.
    std::memcpy(reinterpret_cast<uint8_t*>(pOut) + 4, reinterpret_cast<uint8_t*>(&out) + 4,
                offsetof(SurfAddrSurfaceOutRev2, pTileInfo) - 4);
    if (shared) inTile.Out();
    else outTile.Out();
    return status;
}

uint32_t dSurfAddrElemAddrFromCoord(SurfAddrHandle hLib, const SurfAddrElemAddrInRev2* pIn,
                                    SurfAddrElemAddrOut* pOut) {
    if (hLib == nullptr) return SURFADDR_INVALID;
    if (BadSizes(hLib, pIn->size, sizeof(*pIn), pOut->size, sizeof(*pOut))) return SURFADDR_BADSIZE;
    TileInfoBridge tile;
    SurfAddrElemAddrIn in{};
    // Works only while the short record matches the start of the full one. The copied size and
    // tile pointer still describe the short forms, so both are replaced right after.
    std::memcpy(&in, pIn, sizeof(*pIn));
    in.size = sizeof(in);
    in.pTileInfo = tile.In(pIn->pTileInfo);
    SurfAddrElemAddrOut out{};
    out.size = sizeof(out);
    uint32_t status = Calc(hLib)->ElemAddr(&in, &out);
    // Copied whatever the status; the local record starts at zero, so a failed call does not hand
    // back uninitialised values.
    pOut->addr = out.addr;
    pOut->bitPosition = out.bitPosition;
    return status;
}

uint32_t dSurfAddrElemCoordFromAddr(SurfAddrHandle hLib, const SurfAddrElemCoordInRev2* pIn,
                                    SurfAddrElemCoordOut* pOut) {
    if (hLib == nullptr) return SURFADDR_INVALID;
    if (BadSizes(hLib, pIn->size, sizeof(*pIn), pOut->size, sizeof(*pOut))) return SURFADDR_BADSIZE;
    TileInfoBridge tile;
    SurfAddrElemCoordIn in{};
    std::memcpy(&in, pIn, sizeof(*pIn));
    in.size = sizeof(in);
    in.pTileInfo = tile.In(pIn->pTileInfo);
    SurfAddrElemCoordOut out{};
    out.size = sizeof(out);
    uint32_t status = Calc(hLib)->ElemCoord(&in, &out);
    // Copies the sixteen bytes after the size word, and only on success, so a failed lookup leaves
    // the caller's record as it was.
    if (status == SURFADDR_OK) std::memcpy(reinterpret_cast<uint8_t*>(pOut) + 4, reinterpret_cast<uint8_t*>(&out) + 4, 16);
    return status;
}

uint32_t dSurfAddrHtileInfo(SurfAddrHandle hLib, const SurfAddrHtileInRev2* pIn, SurfAddrHtileOut* pOut) {
    if (hLib == nullptr) return SURFADDR_FAILED;
    if (BadSizes(hLib, pIn->size, sizeof(*pIn), pOut->size, sizeof(*pOut))) return SURFADDR_BADSIZE;
    SurfAddrHtileIn in = {sizeof(in), pIn->pitch, pIn->height, pIn->numSlices, pIn->isLinear, pIn->blockWidth,
                          pIn->blockHeight, nullptr, kNoTileIndex};
    // The calculator writes straight into the caller's record, so the size word is set to the full
    // size for the call and then restored. With size checks on the value already matches; the swap
    // matters when the checks are off and the caller's size may be anything.
    uint32_t size = pOut->size;
    pOut->size = sizeof(*pOut);
    uint32_t status = Calc(hLib)->HtileInfo(&in, pOut);
    pOut->size = size;
    return status;
}

uint32_t dSurfAddrHtileCoordFromAddr(SurfAddrHandle hLib, const SurfAddrHtileCoordInRev2* pIn,
                                     SurfAddrHtileCoordOut* pOut) {
    if (hLib == nullptr) return SURFADDR_FAILED;
    if (BadSizes(hLib, pIn->size, sizeof(*pIn), pOut->size, sizeof(*pOut))) return SURFADDR_BADSIZE;
    // The tile parameters are input here, so Out is not called and the caller's five words stay
    // unchanged.
    TileInfoBridge tile;
    SurfAddrHtileCoordIn in{};
    std::memcpy(&in, pIn, sizeof(*pIn));
    in.size = sizeof(in);
    in.pTileInfo = tile.In(pIn->pTileInfo);
    uint32_t size = pOut->size;
    pOut->size = sizeof(*pOut);
    uint32_t status = Calc(hLib)->HtileCoordFromAddr(&in, pOut);
    pOut->size = size;
    return status;
}

uint32_t dSurfAddrCmaskInfo(SurfAddrHandle hLib, const SurfAddrCmaskInRev2* pIn, SurfAddrCmaskOut* pOut) {
    if (hLib == nullptr) return SURFADDR_FAILED;
    if (BadSizes(hLib, pIn->size, sizeof(*pIn), pOut->size, sizeof(*pOut))) return SURFADDR_BADSIZE;
    // The short record's pitch, height and slice count are passed on, with a null tile pointer and
    // no tile index.
    SurfAddrCmaskIn in = {sizeof(in), pIn->pitch, pIn->height, pIn->numSlices, 0, nullptr, kNoTileIndex};
    uint32_t size = pOut->size;
    pOut->size = sizeof(*pOut);
    uint32_t status = Calc(hLib)->CmaskInfo(&in, pOut);
    pOut->size = size;
    return status;
}

uint32_t dSurfAddrCmaskAddrFromCoord(SurfAddrHandle hLib, const SurfAddrCmaskAddrInRev2* pIn,
                                     SurfAddrCmaskAddrOut* pOut) {
    if (hLib == nullptr) return SURFADDR_FAILED;
    if (BadSizes(hLib, pIn->size, sizeof(*pIn), pOut->size, sizeof(*pOut))) return SURFADDR_BADSIZE;
    SurfAddrCmaskAddrIn in = {sizeof(in), pIn->x, pIn->y, pIn->slice, pIn->pitch, pIn->height, pIn->numSlices,
                              0, nullptr, 0};
    uint32_t size = pOut->size;
    pOut->size = sizeof(*pOut);
    uint32_t status = Calc(hLib)->CmaskAddrFromCoord(&in, pOut);
    pOut->size = size;
    return status;
}

uint32_t dSurfAddrFmaskInfo(SurfAddrHandle hLib, const SurfAddrFmaskInRev2* pIn, SurfAddrFmaskOutRev2* pOut) {
    if (hLib == nullptr) return SURFADDR_INVALID;
    if (BadSizes(hLib, pIn->size, sizeof(*pIn), pOut->size, sizeof(*pOut))) return SURFADDR_BADSIZE;
    // An fmask is computed from two samples upward. Below that the whole output is cleared,
    // including its size word and tile pointer, so a caller must set both again before reusing the
    // record.
    if (pIn->numSamples < 2) {
        std::memset(static_cast<void*>(pOut), 0, sizeof(*pOut));
        return SURFADDR_INVALID;
    }
    TileInfoBridge inTile, outTile;
    SurfAddrFmaskIn in = {sizeof(in), pIn->tileMode, pIn->pitch, pIn->height, pIn->numSlices, pIn->numSamples,
                          pIn->numFrags, pIn->flags, inTile.In(pIn->pTileInfo), kNoTileIndex};
    SurfAddrFmaskOut out{};
    out.size = sizeof(out);
    // Loads the caller's output words first, so those the calculation leaves alone go back
    // unchanged. If input and output name the same block, both bridges start from equal contents
    // and only this one is written back.
    out.pTileInfo = outTile.In(pOut->pTileInfo);
    uint32_t status = Calc(hLib)->FmaskInfo(&in, &out);
    // Same partial copy as in dSurfAddrSurfaceInfo: the size word and the tile pointer stay the
    // caller's.
    std::memcpy(reinterpret_cast<uint8_t*>(pOut) + 4, reinterpret_cast<uint8_t*>(&out) + 4,
                offsetof(SurfAddrFmaskOutRev2, pTileInfo) - 4);
    outTile.Out();
    return status;
}

uint32_t dSurfAddrSplitSwizzle(SurfAddrHandle hLib, const SurfAddrSplitSwizzleInRev2* pIn,
                               SurfAddrSplitSwizzleOut* pOut) {
    if (hLib == nullptr) return SURFADDR_INVALID;
    if (BadSizes(hLib, pIn->size, sizeof(*pIn), pOut->size, sizeof(*pOut))) return SURFADDR_BADSIZE;
    TileInfoBridge tile;
    SurfAddrSplitSwizzleIn in = {sizeof(in), pIn->swizzle, tile.In(pIn->pTileInfo), kNoTileIndex};
    uint32_t size = pOut->size;
    pOut->size = sizeof(*pOut);
    uint32_t status = Calc(hLib)->SplitSwizzleEntry(&in, pOut);
    pOut->size = size;
    return status;
}

// Converts tile parameters in the requested direction, with separate bridges for source and
// destination. Only the destination is copied back, and this happens on failure as well.
uint32_t dSurfAddrTileInfo(SurfAddrHandle hLib, const SurfAddrTileInfoInRev2* pIn, SurfAddrTileInfoOutRev2* pOut) {
    if (hLib == nullptr) return SURFADDR_INVALID;
    if (BadSizes(hLib, pIn->size, sizeof(*pIn), pOut->size, sizeof(*pOut))) return SURFADDR_BADSIZE;
    TileInfoBridge src, dst;
    SurfAddrTileInfoIn in = {sizeof(in), pIn->direction, src.In(pIn->pTileInfo), kNoTileIndex};
    SurfAddrTileInfoOut out = {sizeof(out), dst.In(pOut->pTileInfo)};
    uint32_t status = Calc(hLib)->TileInfoEntry(&in, &out);
    dst.Out();
    return status;
}

#endif

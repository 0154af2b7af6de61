// Later revision of the library, built into the command and memory managers: smaller records
// without tile indices, a destruction entry, and a creation record per caller.
#pragma once
#include "addrlib/surfaddr.h"

// Five tile parameters (banks, bank width, bank height, macro aspect, tile split).
struct SurfAddrTileInfoRev2 {
    // The records below refer to these 20 bytes by pointer and do not embed them, so the storage
    // behind pTileInfo must stay valid for the whole call that uses it.
    uint32_t banks;
    uint32_t bankWidth;
    uint32_t bankHeight;
    uint32_t macroAspect;
    uint32_t tileSplit;
};

#if defined(SURFADDR_CLIENT_MEMQUEUE)
// Creation record of builds that define SURFADDR_CLIENT_MEMQUEUE. With 4-byte pointers both
// variants agree up to tilingConfig at offset 32; here backendConfig follows at 36 and moves
// backendBits to 40, while the other variant has backendBits at 36. Caller and library must be
// compiled with the same setting, or the words after tilingConfig are read from the wrong places.
struct SurfAddrCreateInfoRev2 {
    uint32_t size;  // 56
    uint32_t family;
    uint32_t chip;
    uint32_t revision;
    PFN_SURFADDR_ALLOC pfnAlloc;
    PFN_SURFADDR_FREE pfnFree;
    // Occupies the slot that the other variant calls pfnThird, and has the same type.
    PFN_SURFADDR_THIRD pfnDebugPrint;
    uint32_t flags;
    // Tiling configuration, then the two fields of the newest chip line's bank register.
    uint32_t tilingConfig;
    uint32_t backendConfig;
    uint32_t backendBits;
    uint32_t tilingConfigNew;
    uint32_t bankCode;
    uint32_t rankCode;
};
// Eleven 32-bit words and three 4-byte pointers: 44 + 12 = 56.
constexpr uint32_t SURFADDR_CREATE_SIZE = 56;
#else
// Without backendConfig and tilingConfigNew but with a closing client word, ten 32-bit words and
// three 4-byte pointers give 40 + 12 = 52 bytes.
struct SurfAddrCreateInfoRev2 {
    uint32_t size;  // 52
    uint32_t family;
    uint32_t chip;
    uint32_t revision;
    PFN_SURFADDR_ALLOC pfnAlloc;
    PFN_SURFADDR_FREE pfnFree;
    PFN_SURFADDR_THIRD pfnThird;
    uint32_t flags;
    uint32_t tilingConfig;
    uint32_t backendBits;
    uint32_t bankCode;  // family 8 only
    uint32_t rankCode;  // family 8 only
    uint32_t client;
};
constexpr uint32_t SURFADDR_CREATE_SIZE = 52;
#endif

struct SurfAddrSurfaceInRev2 {
    uint32_t size;  // 52
    uint32_t tileMode;
    uint32_t format;
    // In SurfaceInfoFrame a value above 128 is refused, and a nonzero format replaces it with the
    // element size from the format table.
    uint32_t bitsPerElement;
    // SurfaceInfoFrame reads 0 as one sample.
    uint32_t numSamples;
    uint32_t width;
    uint32_t height;
    uint32_t numSlices;
    uint32_t slice;
    uint32_t mipLevel;
    uint32_t flags;
    uint32_t numFrags;
    SurfAddrTileInfoRev2* pTileInfo;
};

// The first 80 bytes of the earlier output record.
struct SurfAddrSurfaceOutRev2 {
    uint32_t size;  // 80
    uint32_t pitch;
    uint32_t height;
    uint32_t depth;
    SurfAddrQword surfSize;
    uint32_t tileMode;
    uint32_t baseAlign;
    uint32_t pitchAlign;
    uint32_t heightAlign;
    uint32_t depthAlign;
    uint32_t bitsPerElement;
    uint32_t pixelPitch;
    uint32_t pixelHeight;
    uint32_t pixelBits;
    uint32_t sliceSize;
    // SurfaceInfoFrame computes these three maxima in 8x8 tiles, less one: pitch 256 and height
    // 128 give 31, 15 and 32768 / 64 - 1 = 511.
    uint32_t pitchTileMax;
    uint32_t heightTileMax;
    uint32_t sliceTileMax;
    SurfAddrTileInfoRev2* pTileInfo;
};

struct SurfAddrElemAddrInRev2 {
    uint32_t size;  // 80
    uint32_t x;
    uint32_t y;
    uint32_t slice;
    uint32_t sample;
    uint32_t bitsPerElement;
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
    uint32_t numSamples;
    uint32_t tileMode;
    uint32_t isDepth;
    uint32_t tileBase;
    uint32_t compBits;
    uint32_t pipeSwizzle;
    uint32_t bankSwizzle;
    uint32_t numFrags;
    uint32_t microTileType;
    uint32_t flags;
    SurfAddrTileInfoRev2* pTileInfo;
};

struct SurfAddrElemCoordInRev2 {
    uint32_t size;  // 80
    // Fills offsets 4 to 7, so the 64-bit addr starts at offset 8 whether the compiler aligns such
    // values to 4 or to 8 bytes.
    uint32_t reserved0;
    SurfAddrQword addr;
    uint32_t bitPosition;
    uint32_t bitsPerElement;
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
    uint32_t numSamples;
    uint32_t tileMode;
    uint32_t isDepth;
    uint32_t tileBase;
    uint32_t compBits;
    uint32_t pipeSwizzle;
    uint32_t bankSwizzle;
    uint32_t numFrags;
    uint32_t microTileType;
    uint32_t flags;
    SurfAddrTileInfoRev2* pTileInfo;
};

struct SurfAddrHtileInRev2 {
    uint32_t size;  // 28
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
    uint32_t isLinear;
    // SurfAddrCalc::HtileInfo merely compares both block sizes with 8, so other values are all
    // treated alike.
    uint32_t blockWidth;
    uint32_t blockHeight;
};

struct SurfAddrHtileCoordInRev2 {
    uint32_t size;  // 48
    // Keeps addr at offset 8, as in the element coordinate record.
    uint32_t reserved0;
    SurfAddrQword addr;
    uint32_t bitPosition;
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
    uint32_t isLinear;
    uint32_t blockWidth;
    uint32_t blockHeight;
    SurfAddrTileInfoRev2* pTileInfo;
};

struct SurfAddrCmaskInRev2 {
    uint32_t size;  // 16
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
};

// There is no isLinear word here; SurfAddrCalc::CmaskAddrFromCoord computes with the tiled layout
// in any case.
struct SurfAddrCmaskAddrInRev2 {
    uint32_t size;  // 28
    uint32_t x;
    uint32_t y;
    uint32_t slice;
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
};

struct SurfAddrFmaskInRev2 {
    uint32_t size;  // 36
    uint32_t tileMode;
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
    uint32_t numSamples;
    uint32_t numFrags;
    uint32_t flags;
    SurfAddrTileInfoRev2* pTileInfo;
};

struct SurfAddrFmaskOutRev2 {
    uint32_t size;  // 48
    uint32_t pitch;
    uint32_t height;
    // FmaskSurfaceLayout reports the slice count after padding under this name, so it can exceed
    // the count that was asked for.
    uint32_t numSlices;
    SurfAddrQword fmaskBytes;
    uint32_t baseAlign;
    uint32_t pitchAlign;
    uint32_t heightAlign;
    uint32_t bitsPerElement;
    uint32_t numSamples;
    SurfAddrTileInfoRev2* pTileInfo;
};

struct SurfAddrSplitSwizzleInRev2 {
    uint32_t size;  // 12
    uint32_t swizzle;
    SurfAddrTileInfoRev2* pTileInfo;
};

struct SurfAddrTileInfoInRev2 {
    uint32_t size;  // 12
    uint32_t direction;
    SurfAddrTileInfoRev2* pTileInfo;
};

struct SurfAddrTileInfoOutRev2 {
    uint32_t size;  // 8
    SurfAddrTileInfoRev2* pTileInfo;
};

#if defined(__i386__)
// The byte counts noted beside the size fields hold for 4-byte pointers, hence the i386 guard. A
// field added, removed or moved must fail here, because both sides of a call rely on these offsets
// and the size word is what tells one record layout from another.
static_assert(sizeof(SurfAddrTileInfoRev2) == 20);
static_assert(sizeof(SurfAddrCreateInfoRev2) == SURFADDR_CREATE_SIZE);
static_assert(sizeof(SurfAddrSurfaceInRev2) == 52 && offsetof(SurfAddrSurfaceInRev2, pTileInfo) == 48);
static_assert(sizeof(SurfAddrSurfaceOutRev2) == 80 && offsetof(SurfAddrSurfaceOutRev2, baseAlign) == 28 &&
              offsetof(SurfAddrSurfaceOutRev2, pixelPitch) == 48 && offsetof(SurfAddrSurfaceOutRev2, pixelBits) == 56 &&
              offsetof(SurfAddrSurfaceOutRev2, pTileInfo) == 76);
static_assert(sizeof(SurfAddrElemAddrInRev2) == 80 && sizeof(SurfAddrElemCoordInRev2) == 80);
static_assert(sizeof(SurfAddrHtileInRev2) == 28 && sizeof(SurfAddrHtileCoordInRev2) == 48);
static_assert(sizeof(SurfAddrCmaskInRev2) == 16 && sizeof(SurfAddrCmaskAddrInRev2) == 28);
static_assert(sizeof(SurfAddrFmaskInRev2) == 36 && sizeof(SurfAddrFmaskOutRev2) == 48);
static_assert(sizeof(SurfAddrSplitSwizzleInRev2) == 12 && sizeof(SurfAddrTileInfoInRev2) == 12);
#endif

// The calls below take the library handle as their first argument, so creation has to come first
// and no handle may be used after dSurfAddrDestroy.
uint32_t dSurfAddrCreate(const SurfAddrCreateInfoRev2* pIn, SurfAddrCreateOutput* pOut);
uint32_t dSurfAddrDestroy(SurfAddrHandle hLib);
// Surface, FMASK and tile info calls have output records of their own in this revision, the ones
// that carry a pTileInfo; the remaining calls fill the output types of surfaddr.h.
uint32_t dSurfAddrSurfaceInfo(SurfAddrHandle hLib, const SurfAddrSurfaceInRev2* pIn, SurfAddrSurfaceOutRev2* pOut);
uint32_t dSurfAddrElemAddrFromCoord(SurfAddrHandle hLib, const SurfAddrElemAddrInRev2* pIn,
                                    SurfAddrElemAddrOut* pOut);
uint32_t dSurfAddrElemCoordFromAddr(SurfAddrHandle hLib, const SurfAddrElemCoordInRev2* pIn,
                                    SurfAddrElemCoordOut* pOut);
uint32_t dSurfAddrHtileInfo(SurfAddrHandle hLib, const SurfAddrHtileInRev2* pIn, SurfAddrHtileOut* pOut);
uint32_t dSurfAddrHtileCoordFromAddr(SurfAddrHandle hLib, const SurfAddrHtileCoordInRev2* pIn,
                                     SurfAddrHtileCoordOut* pOut);
uint32_t dSurfAddrCmaskInfo(SurfAddrHandle hLib, const SurfAddrCmaskInRev2* pIn, SurfAddrCmaskOut* pOut);
uint32_t dSurfAddrCmaskAddrFromCoord(SurfAddrHandle hLib, const SurfAddrCmaskAddrInRev2* pIn,
                                     SurfAddrCmaskAddrOut* pOut);
uint32_t dSurfAddrFmaskInfo(SurfAddrHandle hLib, const SurfAddrFmaskInRev2* pIn, SurfAddrFmaskOutRev2* pOut);
uint32_t dSurfAddrSplitSwizzle(SurfAddrHandle hLib, const SurfAddrSplitSwizzleInRev2* pIn,
                               SurfAddrSplitSwizzleOut* pOut);
uint32_t dSurfAddrTileInfo(SurfAddrHandle hLib, const SurfAddrTileInfoInRev2* pIn, SurfAddrTileInfoOutRev2* pOut);

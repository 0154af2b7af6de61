// Surface address library: the records and the C entries.
// The build chooses the revision: SURFADDR_REVISION 1 (accel3d) or 2 (the command and memory
// managers, with SURFADDR_CLIENT_ORRINMGR or SURFADDR_CLIENT_MEMQUEUE for the creation record).
#pragma once
#include <cstddef>
#include <cstdint>

#ifndef SURFADDR_REVISION
// Defines the records, status numbers and flags through which callers ask for surface layouts,
// addresses and metadata sizes. A caller creates a library handle, then passes it to an entry with
// one input and one output record; the status comes back as the return value. Apart from the tile
// parameters, records begin with a word for their own size, which is compared when size checking
// was asked for at creation. Tile parameters travel by pointer, and some records carry a tile
// index beside it. Revision 1 is the default and declares its entries at the end; another revision
// takes them from its own header.
#define SURFADDR_REVISION 1
#endif

// Records are defined for a 32-bit address space: 64-bit words sit at 4-byte boundaries.
typedef uint64_t SurfAddrQword __attribute__((aligned(4)));
// Untyped so that callers of the entries need no class definition. It has to be the SurfAddrCalc
// pointer itself, since a void pointer carries no type to adjust it by.
typedef void* SurfAddrHandle;

// Status numbers of every entry.
constexpr uint32_t SURFADDR_OK = 0;
// The numbers have gaps (2 and 5 have no name here), so compare with the named constants and do
// not treat the codes as a running index.
constexpr uint32_t SURFADDR_FAILED = 1;       // null handle, creation failed
constexpr uint32_t SURFADDR_INVALID = 3;      // value out of range, unsupported mode for the family
constexpr uint32_t SURFADDR_UNSUPPORTED = 4;  // operation not supported by the family
constexpr uint32_t SURFADDR_BADSIZE = 6;      // record size word wrong (size checking on)

// Creation flags and library flags.
constexpr uint32_t SURFADDR_CREATE_FORCE_LINEAR = 0x01;
constexpr uint32_t SURFADDR_CREATE_POW2_ON_REQUEST = 0x02;
// A shift, not a mask: the slice mode sits between bit 1 and bit 4, which leaves bits 2 and 3.
// Mode 2 is passed as 2 << 2 = 8; a mode of 4 would become 0x10 and switch on size checking
// instead.
constexpr uint32_t SURFADDR_CREATE_SLICE_MODE_SHIFT = 2;
// Creation flags and the LIBFLAG bits inside the object are numbered differently. This one is bit
// 4 here and bit 6 there, so the word must be translated bit by bit and not copied.
constexpr uint32_t SURFADDR_CREATE_CHECK_SIZES = 0x10;
constexpr uint32_t SURFADDR_CREATE_TILE_INDEX = 0x20;

// Surface flags (bit numbers).
enum SurfAddrSurfaceFlag : uint32_t {
    // The values are masks to be combined with OR: a cube map with a mip chain is 0x10 | 0x1000 =
    // 0x1010. Bits 10 and 15 are not named.
    SURFADDR_SF_COLOR = 1u << 0,
    SURFADDR_SF_DEPTH = 1u << 1,
    SURFADDR_SF_STENCIL = 1u << 2,
    SURFADDR_SF_ASPECT_RULE = 1u << 3,
    SURFADDR_SF_CUBE = 1u << 4,
    SURFADDR_SF_VOLUME = 1u << 5,
    SURFADDR_SF_FMASK = 1u << 6,
    SURFADDR_SF_POW2_SLICES = 1u << 7,
    SURFADDR_SF_SPLIT_TABLE = 1u << 8,
    SURFADDR_SF_THREE_COMPONENT = 1u << 9,
    SURFADDR_SF_NO_DEPTH_PITCH_RULE = 1u << 11,
    SURFADDR_SF_MIP_CHAIN = 1u << 12,
    SURFADDR_SF_PITCH_ALIGN_32 = 1u << 13,
    SURFADDR_SF_ASPECT_SEARCH = 1u << 14,
    SURFADDR_SF_STEREO = 1u << 16,
};

// What the allocation callback receives. Here size is the length of this record (16), while bytes
// is the amount of memory wanted; confusing the two would give a far too small block.
struct SurfAddrAllocRequest {
    uint32_t size;  // 16
    uint32_t flags;
    uint32_t bytes;
    uint32_t client;
};
static_assert(sizeof(SurfAddrAllocRequest) == 16);

// Carries the client word like the allocation request, so a callback shared by several clients can
// tell whose memory is returned. The 12 holds for 4-byte pointers.
struct SurfAddrFreeRequest {
    uint32_t size;  // 12
    void* pMem;
    uint32_t client;
};

typedef void* (*PFN_SURFADDR_ALLOC)(const SurfAddrAllocRequest* pRequest);
typedef uint32_t (*PFN_SURFADDR_FREE)(const SurfAddrFreeRequest* pRequest);
typedef uint32_t (*PFN_SURFADDR_THIRD)(void* pArg);

// Family-8 tile parameters (no size word).
struct SurfAddrTileInfo {
    uint32_t banks;
    uint32_t bankWidth;
    uint32_t bankHeight;
    uint32_t macroAspect;
    uint32_t tileSplit;
    uint32_t spare;
};
// Checked on every target, as the record is six 32-bit words without pointers. Records with
// pointers change size with the pointer width, so theirs are checked for i386 alone.
static_assert(sizeof(SurfAddrTileInfo) == 24);

// Everything needed to build one family object: which chip, how to get and release memory, and the
// raw configuration. The callbacks must be in place before creation, since the object's own memory
// comes from them.
struct SurfAddrCreateInfo {
    uint32_t size;  // 64
    uint32_t family;
    uint32_t chip;
    uint32_t revision;
    PFN_SURFADDR_ALLOC pfnAlloc;
    PFN_SURFADDR_FREE pfnFree;
    PFN_SURFADDR_THIRD pfnThird;
    uint32_t flags;
    // Raw words whose reading is left to the family's ReadTilingConfig. Seven words from offset 32
    // end at 60, which is where client has to sit.
    uint32_t tilingConfig[7];
    uint32_t client;
};

struct SurfAddrCreateOutput {
    uint32_t size;  // 8
    SurfAddrHandle hLib;
};

// Dimensions are paired with a mip level, and the layout works on one level per call; a chain
// takes a call for each level.
struct SurfAddrSurfaceIn {
    uint32_t size;  // 60
    uint32_t tileMode;
    uint32_t format;
    uint32_t bitsPerElement;
    uint32_t numSamples;
    uint32_t width;
    uint32_t height;
    uint32_t numSlices;
    uint32_t slice;
    uint32_t mipLevel;
    uint32_t flags;
    uint32_t numFrags;
    SurfAddrTileInfo* pTileInfo;
    uint32_t hookWord;
    // Signed, unlike the other words, so negative values stay apart from real table indices.
    // Records without this field, such as SurfAddrElemAddrIn, can pass tile parameters only by
    // pointer.
    int32_t tileIndex;
};

// Pitch and height come in two sets, one in elements and one in pixels, which differ for
// block-compressed formats: a 4x4 block format 256 pixels wide has 64 elements in a row.
struct SurfAddrSurfaceOut {
    uint32_t size;  // 96
    uint32_t pitch;
    uint32_t height;
    uint32_t depth;
    // Lands on offset 16 after four words. The 4-byte alignment of SurfAddrQword keeps padding out
    // of the record wherever such a word is placed.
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
    // Only 32 bits wide, while surfSize has 64, so a slice of 4 GiB or more does not fit here.
    uint32_t sliceSize;
    uint32_t pitchTileMax;
    uint32_t heightTileMax;
    uint32_t sliceTileMax;
    SurfAddrTileInfo* pTileInfo;
    uint32_t reserved0[2];
    uint32_t* pStereo;
    uint32_t reserved1;
};

// Describes the surface again in full, because the library keeps no record of earlier layouts.
// Pitch and height should be the padded values that SurfAddrSurfaceOut returned, or the address
// belongs to a different layout.
struct SurfAddrElemAddrIn {
    uint32_t size;  // 84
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
    uint32_t flags;  // bit 0: ignore shader engines
    SurfAddrTileInfo* pTileInfo;
    uint32_t reserved;
};

struct SurfAddrElemAddrOut {
    uint32_t size;  // 24
    // Keeps addr at offset 8, where the layout check expects it; removing it would move the
    // address to offset 4.
    uint32_t reserved0;
    SurfAddrQword addr;
    // Needed for elements smaller than a byte: a bit offset of 13 is byte 1 in addr and bit 5
    // here.
    uint32_t bitPosition;
    uint32_t reserved1;
};

// The reverse request: addr and bitPosition take the place of the coordinate, and the remaining
// words must repeat those used for the address, swizzles included, to get the same element back.
struct SurfAddrElemCoordIn {
    uint32_t size;  // 88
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
    SurfAddrTileInfo* pTileInfo;
    uint32_t reserved1[2];
};

struct SurfAddrElemCoordOut {
    uint32_t size;  // 20
    uint32_t x;
    uint32_t y;
    uint32_t slice;
    uint32_t sample;
};

// Takes a pitch and height rather than a surface record, so the caller runs the surface layout
// first and passes its results on.
struct SurfAddrHtileIn {
    uint32_t size;  // 36
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
    uint32_t isLinear;
    uint32_t blockWidth;
    uint32_t blockHeight;
    SurfAddrTileInfo* pTileInfo;
    int32_t tileIndex;
};

// The returned pitch and height may be larger than those passed in, as they are padded to the
// macro size; use these for later coordinate requests.
struct SurfAddrHtileOut {
    uint32_t size;  // 40
    uint32_t pitch;
    uint32_t height;
    uint32_t reserved;
    SurfAddrQword htileBytes;
    uint32_t baseAlign;
    uint32_t bitsPerElement;
    uint32_t macroWidth;
    uint32_t macroHeight;
};

// Has no tile index, unlike SurfAddrHtileIn, so a caller that works by index must supply the
// parameters themselves through pTileInfo.
struct SurfAddrHtileCoordIn {
    uint32_t size;  // 56
    uint32_t reserved0;
    SurfAddrQword addr;
    uint32_t bitPosition;
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
    uint32_t isLinear;
    uint32_t blockWidth;
    uint32_t blockHeight;
    SurfAddrTileInfo* pTileInfo;
    uint32_t reserved1[2];
};

struct SurfAddrHtileCoordOut {
    uint32_t size;  // 16
    uint32_t x;
    uint32_t y;
    uint32_t slice;
};

struct SurfAddrCmaskIn {
    uint32_t size;  // 28
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
    uint32_t isLinear;
    SurfAddrTileInfo* pTileInfo;
    int32_t tileIndex;
};

// Same shape and size as SurfAddrHtileOut, but the word at offset 28 is blockMax here and
// bitsPerElement there, so the two records cannot stand in for each other.
struct SurfAddrCmaskOut {
    uint32_t size;  // 40
    uint32_t pitch;
    uint32_t height;
    uint32_t reserved;
    SurfAddrQword cmaskBytes;
    uint32_t baseAlign;
    uint32_t blockMax;
    uint32_t macroWidth;
    uint32_t macroHeight;
};

// Positions are given as x, y and slice without a sample, so the samples of a pixel share one
// answer.
struct SurfAddrCmaskAddrIn {
    uint32_t size;  // 40
    uint32_t x;
    uint32_t y;
    uint32_t slice;
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
    uint32_t isLinear;
    SurfAddrTileInfo* pTileInfo;
    uint32_t reserved;
};

struct SurfAddrCmaskAddrOut {
    uint32_t size;  // 24
    uint32_t reserved0;
    SurfAddrQword addr;
    uint32_t bitPosition;
    uint32_t reserved1;
};

// Samples and fragments are separate counts since a surface may store fewer fragments than it has
// coverage samples, for example 8 samples with 4 fragments.
struct SurfAddrFmaskIn {
    uint32_t size;  // 40
    uint32_t tileMode;
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
    uint32_t numSamples;
    uint32_t numFrags;
    uint32_t flags;  // bit 0: resolved
    SurfAddrTileInfo* pTileInfo;
    int32_t tileIndex;
};

// Returns its own bitsPerElement and numSamples because the mask is laid out as a surface in its
// own right, with values that need not match the colour surface.
struct SurfAddrFmaskOut {
    uint32_t size;  // 56
    uint32_t pitch;
    uint32_t height;
    uint32_t numSlices;
    SurfAddrQword fmaskBytes;
    uint32_t baseAlign;
    uint32_t pitchAlign;
    uint32_t heightAlign;
    uint32_t bitsPerElement;
    uint32_t numSamples;
    SurfAddrTileInfo* pTileInfo;
    uint32_t reserved[2];
};

// The swizzle word packs bank and pipe together; how many bits belong to each depends on the
// configuration, so callers should split it here and not by fixed shifts.
struct SurfAddrSplitSwizzleIn {
    uint32_t size;  // 16
    uint32_t swizzle;
    SurfAddrTileInfo* pTileInfo;
    int32_t tileIndex;
};

struct SurfAddrSplitSwizzleOut {
    uint32_t size;  // 12
    uint32_t bankSwizzle;
    uint32_t pipeSwizzle;
};

// A request around a pointer to SurfAddrTileInfo, not the parameters themselves. Both directions
// use the same six-word record, so a caller must remember whether it holds values or codes.
struct SurfAddrTileInfoIn {
    uint32_t size;  // 16
    uint32_t direction;  // 0: values to codes
    SurfAddrTileInfo* pTileInfo;
    int32_t tileIndex;
};

struct SurfAddrTileInfoOut {
    uint32_t size;  // 8
    SurfAddrTileInfo* pTileInfo;
};

// Derives the swizzle of one slice from that of the whole surface, so baseSwizzle is the surface's
// value and slice chooses the rotation added to it.
struct SurfAddrSurfaceSwizzleIn {
    uint32_t size;  // 32
    uint32_t tileMode;
    uint32_t baseSwizzle;
    uint32_t slice;
    SurfAddrQword baseAddr;
    SurfAddrTileInfo* pTileInfo;
    int32_t tileIndex;
};

struct SurfAddrSurfaceSwizzleOut {
    uint32_t size;  // 8
    uint32_t swizzle;
};

struct SurfAddrCombineSwizzleIn {
    uint32_t size;  // 40
    uint32_t bankSwizzle;
    uint32_t pipeSwizzle;
    // Fills offset 12 so that baseAddr stays at 16.
    uint32_t reserved0;
    SurfAddrQword baseAddr;
    SurfAddrTileInfo* pTileInfo;
    int32_t tileIndex;
    uint32_t reserved1[2];
};

// One result followed by twelve reserved words: 4 + 4 + 48 = 56. With size checking on, the size
// word has to say 56 even though a single word comes back.
struct SurfAddrCombineSwizzleOut {
    uint32_t size;  // 56
    uint32_t swizzle;
    uint32_t reserved[12];
};

struct SurfAddrDepthStencilIn {
    uint32_t size;  // 16
    uint32_t format;
    float depth;
    int32_t stencil;
};

struct SurfAddrDepthStencilOut {
    uint32_t size;  // 24
    // Five bytes hold the widest case of 32 depth bits plus 8 stencil bits; the caller owns the
    // buffer.
    uint8_t* pBuffer;  // at least five bytes, set by the caller
    uint32_t stencilOffset;
    uint32_t zero;
    uint32_t depthBits;
    uint32_t stencilBits;
};

#if defined(__i386__)
// The records' layouts are fixed by their 32-bit callers.
static_assert(sizeof(SurfAddrCreateInfo) == 64 && offsetof(SurfAddrCreateInfo, tilingConfig) == 32 &&
              offsetof(SurfAddrCreateInfo, client) == 60);
// These checks turn a moved or resized field into a build error. Without them a caller built
// against the old layout would read the wrong words with no warning.
static_assert(sizeof(SurfAddrCreateOutput) == 8 && sizeof(SurfAddrFreeRequest) == 12);
static_assert(sizeof(SurfAddrSurfaceIn) == 60 && offsetof(SurfAddrSurfaceIn, mipLevel) == 36 &&
              offsetof(SurfAddrSurfaceIn, flags) == 40 && offsetof(SurfAddrSurfaceIn, pTileInfo) == 48 &&
              offsetof(SurfAddrSurfaceIn, tileIndex) == 56);
static_assert(sizeof(SurfAddrSurfaceOut) == 96 && offsetof(SurfAddrSurfaceOut, surfSize) == 16 &&
              offsetof(SurfAddrSurfaceOut, tileMode) == 24 && offsetof(SurfAddrSurfaceOut, bitsPerElement) == 44 &&
              offsetof(SurfAddrSurfaceOut, sliceSize) == 60 && offsetof(SurfAddrSurfaceOut, pTileInfo) == 76 &&
              offsetof(SurfAddrSurfaceOut, pStereo) == 88);
static_assert(sizeof(SurfAddrElemAddrIn) == 84 && offsetof(SurfAddrElemAddrIn, pTileInfo) == 76);
static_assert(sizeof(SurfAddrElemAddrOut) == 24 && offsetof(SurfAddrElemAddrOut, addr) == 8 &&
              offsetof(SurfAddrElemAddrOut, bitPosition) == 16);
static_assert(sizeof(SurfAddrElemCoordIn) == 88 && offsetof(SurfAddrElemCoordIn, addr) == 8 &&
              offsetof(SurfAddrElemCoordIn, pTileInfo) == 76);
static_assert(sizeof(SurfAddrElemCoordOut) == 20);
static_assert(sizeof(SurfAddrHtileIn) == 36 && sizeof(SurfAddrHtileOut) == 40 &&
              offsetof(SurfAddrHtileOut, htileBytes) == 16 && offsetof(SurfAddrHtileOut, baseAlign) == 24);
static_assert(sizeof(SurfAddrHtileCoordIn) == 56 && sizeof(SurfAddrHtileCoordOut) == 16);
static_assert(sizeof(SurfAddrCmaskIn) == 28 && sizeof(SurfAddrCmaskOut) == 40 &&
              offsetof(SurfAddrCmaskOut, blockMax) == 28);
static_assert(sizeof(SurfAddrCmaskAddrIn) == 40 && sizeof(SurfAddrCmaskAddrOut) == 24 &&
              offsetof(SurfAddrCmaskAddrOut, bitPosition) == 16);
static_assert(sizeof(SurfAddrFmaskIn) == 40 && sizeof(SurfAddrFmaskOut) == 56 &&
              offsetof(SurfAddrFmaskOut, pTileInfo) == 44);
static_assert(sizeof(SurfAddrSplitSwizzleIn) == 16 && sizeof(SurfAddrSplitSwizzleOut) == 12);
static_assert(sizeof(SurfAddrTileInfoIn) == 16 && sizeof(SurfAddrTileInfoOut) == 8);
static_assert(sizeof(SurfAddrSurfaceSwizzleIn) == 32 && offsetof(SurfAddrSurfaceSwizzleIn, baseAddr) == 16 &&
              sizeof(SurfAddrSurfaceSwizzleOut) == 8);
static_assert(sizeof(SurfAddrCombineSwizzleIn) == 40 && offsetof(SurfAddrCombineSwizzleIn, baseAddr) == 16 &&
              sizeof(SurfAddrCombineSwizzleOut) == 56);
static_assert(sizeof(SurfAddrDepthStencilIn) == 16 && sizeof(SurfAddrDepthStencilOut) == 24);
#endif

#if SURFADDR_REVISION == 1

// Creation reports through both its status and hLib; use the handle only when the status is
// SURFADDR_OK.
uint32_t dSurfAddrCreate(const SurfAddrCreateInfo* pIn, SurfAddrCreateOutput* pOut);
// The usual order is this entry first, then the address, mask and metadata entries, which take the
// padded pitch and height it returns.
uint32_t dSurfAddrSurfaceInfo(SurfAddrHandle hLib, const SurfAddrSurfaceIn* pIn, SurfAddrSurfaceOut* pOut);
uint32_t dSurfAddrElemAddrFromCoord(SurfAddrHandle hLib, const SurfAddrElemAddrIn* pIn, SurfAddrElemAddrOut* pOut);
uint32_t dSurfAddrElemCoordFromAddr(SurfAddrHandle hLib, const SurfAddrElemCoordIn* pIn, SurfAddrElemCoordOut* pOut);
uint32_t dSurfAddrHtileInfo(SurfAddrHandle hLib, const SurfAddrHtileIn* pIn, SurfAddrHtileOut* pOut);
uint32_t dSurfAddrHtileCoordFromAddr(SurfAddrHandle hLib, const SurfAddrHtileCoordIn* pIn,
                                     SurfAddrHtileCoordOut* pOut);
uint32_t dSurfAddrCmaskInfo(SurfAddrHandle hLib, const SurfAddrCmaskIn* pIn, SurfAddrCmaskOut* pOut);
uint32_t dSurfAddrCmaskAddrFromCoord(SurfAddrHandle hLib, const SurfAddrCmaskAddrIn* pIn, SurfAddrCmaskAddrOut* pOut);
uint32_t dSurfAddrFmaskInfo(SurfAddrHandle hLib, const SurfAddrFmaskIn* pIn, SurfAddrFmaskOut* pOut);
uint32_t dSurfAddrSplitSwizzle(SurfAddrHandle hLib, const SurfAddrSplitSwizzleIn* pIn, SurfAddrSplitSwizzleOut* pOut);
// Not to be confused with the SurfAddrTileInfo record: this entry converts one between plain
// values and register codes.
uint32_t dSurfAddrTileInfo(SurfAddrHandle hLib, const SurfAddrTileInfoIn* pIn, SurfAddrTileInfoOut* pOut);

#else
#include "addrlib/surfaddr_rev2.h"
#endif

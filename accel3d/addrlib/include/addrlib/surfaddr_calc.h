// Surface address library objects. The handle of the C entries is a SurfAddrCalc*; the hardware
// layers call the common methods on it directly and destroy it with delete, which frees it
// through the free callback of its creation.
#pragma once
#include <new>
#include "addrlib/surfaddr.h"

// Holds the family-independent half of the address library: creation, the common methods that
// callers use, shared padding and linear arithmetic, and the virtual operations that a family must
// supply. A request enters a common method, which can resolve a tile index and then calls the
// family's operation; that operation may call back into the shared layout steps. Each object has a
// format decoder, and the two point at each other. Creation fills the flags, pipe and bank words,
// and the const operations then read them. Both classes replace the ordinary delete so that memory
// can go back through callbacks.
class SurfAddrCalc;

// Has its own copies of the client word, third callback and library flags, so a later change to
// those in the SurfAddrCalc object would not show up here.
struct SurfAddrFormatDecoder {
    virtual ~SurfAddrFormatDecoder() = default;
    // A destroying delete is entered with the object still alive: the delete expression does not
    // run the destructor first. The function therefore has to call it, after reading from the
    // object whatever it needs to release the memory.
    static void operator delete(SurfAddrFormatDecoder* p, std::destroying_delete_t);

    uint32_t client;
    PFN_SURFADDR_THIRD pfnThird;
    uint32_t modeWord1;
    uint32_t modeWord2;
    uint32_t libFlags;
    // Back pointer to the object whose pDecoder refers to this one. Neither pointer manages
    // lifetime by itself.
    SurfAddrCalc* pParent;
};

// Arguments of the position inside one micro tile.
struct SurfAddrMicroArgs {
    // Everything about the surface that decides the element order inside a micro tile, bundled so
    // that the shared walk in MicroTiledCoord and the family's MicroTileCoordFromOffset work from
    // the same values.
    uint32_t bits;
    uint32_t samples;
    uint32_t tileMode;
    uint32_t tileBase;
    uint32_t compBits;
    uint32_t microTileType;
    uint32_t isDepth;
};

struct SurfAddrMicroPos {
    uint32_t x, y, slice, sample;
};

// Dimensions padded in place by the layouts.
struct SurfAddrDims {
    // Both input and result: a caller that still needs the unpadded size must save it first, as
    // padding 100 to a multiple of 64 leaves 128 here.
    uint32_t pitch, height, slices;
};

class SurfAddrCalc {
public:
    // Virtual so that deleting through the base pointer, which is what a handle is, destroys the
    // family object.
    virtual ~SurfAddrCalc();
    // Inherited by the family classes. Because the destructor is virtual, the delete function is
    // chosen by the object's real type, and a family that declared its own would replace this one.
    static void operator delete(SurfAddrCalc* p, std::destroying_delete_t);

    // Common methods (no null-handle test).
#if SURFADDR_REVISION == 1
    // Called directly by accel3d's hardware layers; the later revision's clients use the entries.
    uint32_t SurfaceInfo(const SurfAddrSurfaceIn* pIn, SurfAddrSurfaceOut* pOut);
    // This and the next two methods have no counterpart among the revision-1 entries, so they can
    // be reached only through the object. None of the guarded methods is virtual, so leaving them
    // out changes neither the object nor its virtual table.
    uint32_t SurfaceSwizzle(const SurfAddrSurfaceSwizzleIn* pIn, SurfAddrSurfaceSwizzleOut* pOut);
    uint32_t CombineSwizzle(const SurfAddrCombineSwizzleIn* pIn, SurfAddrCombineSwizzleOut* pOut);
    uint32_t DepthStencilInfo(const SurfAddrDepthStencilIn* pIn, SurfAddrDepthStencilOut* pOut);
#endif
    uint32_t FmaskInfo(const SurfAddrFmaskIn* pIn, SurfAddrFmaskOut* pOut);
    uint32_t HtileInfo(const SurfAddrHtileIn* pIn, SurfAddrHtileOut* pOut);
    uint32_t HtileCoordFromAddr(const SurfAddrHtileCoordIn* pIn, SurfAddrHtileCoordOut* pOut);
    uint32_t CmaskInfo(const SurfAddrCmaskIn* pIn, SurfAddrCmaskOut* pOut);
    uint32_t CmaskAddrFromCoord(const SurfAddrCmaskAddrIn* pIn, SurfAddrCmaskAddrOut* pOut);
    // Takes a const record, as the other common methods do, so a value replaced through a tile
    // index has to go into a copy.
    uint32_t ElemAddr(const SurfAddrElemAddrIn* pIn, SurfAddrElemAddrOut* pOut);
    uint32_t ElemCoord(const SurfAddrElemCoordIn* pIn, SurfAddrElemCoordOut* pOut);
    uint32_t SplitSwizzleEntry(const SurfAddrSplitSwizzleIn* pIn, SurfAddrSplitSwizzleOut* pOut);
    uint32_t TileInfoEntry(const SurfAddrTileInfoIn* pIn, SurfAddrTileInfoOut* pOut);

    // The surface-info frame; the later revision runs it without the mip-level step.
    uint32_t SurfaceInfoFrame(SurfAddrSurfaceIn* pIn, SurfAddrSurfaceOut* pOut, bool mipStep);

    // Const access to the object's own decoder; the pointer is not a copy and should not be kept
    // beyond the object's life.
    const SurfAddrFormatDecoder* FormatDecoder() const { return pDecoder; }
    uint32_t Family() const { return family; }
    uint32_t ChipClass() const { return chipClass; }
    uint32_t LibFlags() const { return libFlags; }
    // Tests bit 6 of the library flags, not the 0x10 of the creation flags.
    bool ChecksSizes() const { return (libFlags & LIBFLAG_CHECK_SIZES) != 0; }

    // Library flags.
    static constexpr uint32_t LIBFLAG_FORCE_LINEAR = 1u << 0;
    // Bit 1 is the creation flag for power-of-two on request, but something else here; that
    // request is bit 3 in this set.
    static constexpr uint32_t LIBFLAG_ROW_CODE_HIGH = 1u << 1;
    static constexpr uint32_t LIBFLAG_CONFIG_READ = 1u << 2;
    static constexpr uint32_t LIBFLAG_POW2_ON_REQUEST = 1u << 3;
    // Room for two bits, 4 and 5, below LIBFLAG_CHECK_SIZES. Mode 2 is stored as 2 << 4 = 32, and
    // (32 >> 4) & 3 gives it back.
    static constexpr uint32_t LIBFLAG_SLICE_MODE_SHIFT = 4;
    static constexpr uint32_t LIBFLAG_CHECK_SIZES = 1u << 6;
    static constexpr uint32_t LIBFLAG_TILE_INDEX = 1u << 7;

    // Creation of a family object and its decoder; the entries' creation is a wrapper of this.
    static uint32_t Create(uint32_t family, uint32_t chip, uint32_t revision, uint32_t createFlags,
                           const uint32_t tilingConfig[7], uint32_t client, PFN_SURFADDR_ALLOC pfnAlloc,
                           PFN_SURFADDR_FREE pfnFree, PFN_SURFADDR_THIRD pfnThird, SurfAddrCalc** ppCalc);

    // Shared computations used by the families.
    static uint32_t Thickness(uint32_t tileMode);
    uint32_t PadDimensions(uint32_t tileMode, uint32_t pitchAlign, uint32_t heightAlign, uint32_t depthAlign,
                           uint32_t padLevel, bool cube, bool pow2Slices, SurfAddrDims* pDims) const;
    // Static, so the order inside a micro tile depends on the arguments alone and not on pipes or
    // banks. The result counts elements; it is no byte offset until multiplied by the element
    // size.
    static uint32_t PixelIndex(uint32_t x, uint32_t y, uint32_t z, uint32_t bits, uint32_t tileMode,
                               uint32_t microTileType);
    // Splits the result into a byte address and a bit within that byte, so elements under 8 bits
    // can be located. LinearCoord must undo it exactly for the same pitch, height and slice count.
    static void LinearElemAddr(uint32_t x, uint32_t y, uint32_t slice, uint32_t sample, uint32_t bits,
                               uint32_t pitch, uint32_t height, uint32_t slices, uint64_t* pAddr, uint32_t* pBit);
    static void LinearCoord(uint64_t addr, uint32_t bit, uint32_t bits, uint32_t pitch, uint32_t height,
                            uint32_t slices, SurfAddrMicroPos* pPos);
    // Not static like its linear counterpart, because it needs the family's virtual
    // MicroTileCoordFromOffset for the place inside the tile.
    void MicroTiledCoord(uint64_t addr, uint32_t bit, uint32_t pitch, uint32_t height,
                         const SurfAddrMicroArgs& args, SurfAddrMicroPos* pPos) const;
    uint32_t BlockMipDimsCommon(uint32_t* pWidth, uint32_t* pHeight, uint32_t* pSlices, uint32_t flags,
                                uint32_t format, uint32_t mip) const;

    // Returns the stored word directly. PipeCount is virtual and may be overridden, so the two can
    // differ for a family that does so.
    uint32_t pipes() const { return numPipes; }
    uint32_t banks() const { return numBanks; }
    uint32_t interleave() const { return pipeInterleave; }
    uint32_t rowBytes() const { return rowSize; }

protected:
    // Cannot call ReadTilingConfig or ChipClassFromCode: they are pure virtual, and the family
    // part does not exist yet while the base is constructed. They have to be called once the whole
    // object is built.
    SurfAddrCalc(uint32_t client, uint32_t family);

    // Virtual operations (slots 1 to 26).
    virtual void ApplyTileIndex(int32_t tileIndex, SurfAddrTileInfo* pTileInfo, uint32_t* pTileMode, uint32_t word);
    // Linear and tiled metadata have separate alignment rules; TiledMetaAlign is the other half
    // and, not being virtual, is the same for the families.
    virtual void LinearMetaAlign(uint32_t bits, uint32_t* pMacroWidth, uint32_t* pMacroHeight) const;
    // MetaAddrFromCoord and MetaCoordFromAddr are inverses and have to be overridden together. The
    // separate bit output matters because a metadata element can be smaller than a byte.
    virtual uint64_t MetaAddrFromCoord(uint32_t pitch, uint32_t height, uint32_t x, uint32_t y, uint32_t slice,
                                       uint32_t slices, uint32_t kind, uint32_t isLinear, bool block8x, bool block8y,
                                       const SurfAddrTileInfo* pTileInfo, uint32_t* pBit) const;
    virtual void MetaCoordFromAddr(uint64_t addr, uint32_t bit, uint32_t pitch, uint32_t height, uint32_t slices,
                                   uint32_t kind, uint32_t isLinear, bool block8x, bool block8y,
                                   const SurfAddrTileInfo* pTileInfo, uint32_t* pX, uint32_t* pY,
                                   uint32_t* pSlice) const;
    virtual uint32_t SurfaceLayout(SurfAddrSurfaceIn* pIn, SurfAddrSurfaceOut* pOut) const = 0;
    virtual uint32_t ElemAddrFromCoord(const SurfAddrElemAddrIn* pIn, SurfAddrElemAddrOut* pOut) const = 0;
    virtual uint32_t ElemCoordFromAddr(const SurfAddrElemCoordIn* pIn, SurfAddrElemCoordOut* pOut) const = 0;
    virtual uint32_t SliceSwizzle(const SurfAddrSurfaceSwizzleIn* pIn, SurfAddrSurfaceSwizzleOut* pOut) const = 0;
    virtual uint32_t SplitSwizzle(const SurfAddrSplitSwizzleIn* pIn, SurfAddrSplitSwizzleOut* pOut) const = 0;
    virtual uint32_t MergeSwizzle(uint32_t bank, uint32_t pipe, const SurfAddrTileInfo* pTileInfo, uint64_t baseAddr,
                                  uint32_t* pSwizzle) const = 0;
    virtual uint32_t MetaBaseAlign(uint32_t isLinear, uint32_t pipes) const = 0;
    virtual uint32_t HtileElementBits(bool block8x, bool block8y) const = 0;
    virtual uint64_t HtileBytes(uint32_t pitch, uint32_t height, uint32_t bits, uint32_t isLinear, uint32_t slices,
                                uint32_t baseAlign) const = 0;
    virtual uint32_t FmaskLayout(const SurfAddrFmaskIn* pIn, SurfAddrFmaskOut* pOut) const = 0;
    // Pure virtual, so it keeps its place in the table and obliges a family to define it. Moving
    // or removing it would shift the operations after it.
    virtual uint32_t Reserved15() const = 0;
    virtual uint32_t Reserved16() const = 0;
    virtual uint32_t ConvertTileInfo(const SurfAddrTileInfoIn* pIn, SurfAddrTileInfoOut* pOut) const = 0;
    virtual uint32_t AdjustBlockMipDims(uint32_t* pWidth, uint32_t* pHeight, uint32_t* pSlices, uint32_t flags,
                                        uint32_t format, uint32_t mip) const = 0;
    virtual uint32_t MaxCmaskBlocks() const = 0;
    virtual void MicroTileCoordFromOffset(uint32_t offset, const SurfAddrMicroArgs& args,
                                          SurfAddrMicroPos* pPos) const = 0;
    // Has a default, so a family overrides it only when its count is not simply the configured
    // one.
    virtual uint32_t PipeCount() const;
    virtual uint32_t PipeFromCoord(uint32_t x, uint32_t y, uint32_t slice, uint32_t tileMode, uint32_t pipeSwizzle,
                                   uint32_t ignoreShaderEngines, const SurfAddrTileInfo* pTileInfo) const = 0;
    virtual uint32_t MetaPipeFromCoord8(uint32_t pipe, uint32_t xTile) const = 0;
    // Unlike the layout operations this is not const, since it is where a family can fill the
    // pipe, bank and row words from the configuration.
    virtual bool ReadTilingConfig(const uint32_t config[7]) = 0;
    virtual uint32_t ChipClassFromCode(uint32_t chip, uint32_t revision) = 0;
    virtual uint32_t ApplyStereo(SurfAddrSurfaceOut* pOut) const;

    // Takes block sizes as booleans, where the request records hold block widths and heights as
    // numbers, and can give the bytes of one slice apart from the total.
    void HtileCore(uint32_t pitch, uint32_t height, uint32_t slices, uint32_t isLinear, bool block8x, bool block8y,
                   SurfAddrHtileOut* pOut, uint64_t* pSliceBytes) const;
    uint32_t CmaskCore(uint32_t pitch, uint32_t height, uint32_t slices, uint32_t isLinear,
                       SurfAddrCmaskOut* pOut) const;
    void TiledMetaAlign(uint32_t total, uint32_t bits, uint32_t* pMacroWidth, uint32_t* pMacroHeight) const;

    // Layout steps shared by the families' linear, micro- and macro-tiled layouts.
    uint32_t LinearLayoutCore(const SurfAddrSurfaceIn& in, uint32_t tileMode, uint32_t padLevel, bool cube,
                              uint32_t baseAlign, uint32_t pitchAlign, SurfAddrSurfaceOut* pOut) const;
    // The padding level is passed by pointer because the slice count of a mip level can change how
    // far the later padding goes; use the updated value when calling PadDimensions.
    static uint32_t MipSlices(uint32_t slices, bool cube, uint32_t* pPadLevel);
    static void MipLevelDims(const SurfAddrSurfaceIn& in, bool cube, uint32_t* pPadLevel, SurfAddrDims* pDims);
    // The last step of a layout: the dimensions are padded in place and then stored, so pDims must
    // already hold the mip level's size and the alignments must be final.
    void PadAndStoreLayout(const SurfAddrSurfaceIn& in, uint32_t tileMode, uint32_t padLevel, bool cube,
                           uint32_t baseAlign, uint32_t pitchAlign, uint32_t heightAlign, uint32_t depthAlign,
                           SurfAddrDims* pDims, SurfAddrSurfaceOut* pOut) const;
    // Treats the mask as a surface with its own element size and sample count, so the ordinary
    // surface layout can compute it. Input and output tile parameters are separate so that the
    // caller's stay unchanged.
    uint32_t FmaskSurfaceLayout(const SurfAddrFmaskIn& fmask, uint32_t bits, uint32_t samples, SurfAddrTileInfo* pInTile,
                                SurfAddrTileInfo* pOutTile, SurfAddrFmaskOut* pOut) const;
    // Returns 64 bits because the product outgrows 32: 16384 x 16384 elements of 64 bits with 4
    // samples take 2^33 bytes. Multiply in 64 bits from the start, or the high part is lost.
    static uint64_t WholeSurfaceBytes(uint32_t pitch, uint32_t height, uint32_t slices, uint32_t bits,
                                      uint32_t samples);

    // Object fields in their fixed order (the sizes asked of the allocation callback follow them).
    uint32_t client;
    PFN_SURFADDR_THIRD pfnThird;
    uint32_t family;
    uint32_t chipClass;
    uint32_t revision;
    uint32_t constant500;
    SurfAddrFormatDecoder* pDecoder;
    uint32_t libFlags;
    uint32_t numPipes;
    uint32_t numBanks;
    uint32_t pipeInterleave;
    uint32_t rowSize;
    uint32_t unusedWord;
    // The meaning depends on family, so shared code should not interpret this word or the next
    // one; SurfAddrCalc8 gives them names through Ranks and LogicalBanks.
    uint32_t familyWord1;  // family 6: bank-swap size; family 8: ranks
    uint32_t familyWord2;  // family 6: sample-split size; family 8: logical banks
};

#if SURFADDR_REVISION == 1
// Colour-format channel range test of the format decoder.
uint32_t bSurfAddrChannelsInRange(const SurfAddrFormatDecoder* pDecoder, uint32_t colorFormat, uint32_t numberFormat,
                                  uint32_t swap);
#endif

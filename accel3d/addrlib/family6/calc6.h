// Family-6 address computations: one tiling configuration word, modes 0 to 15.
#pragma once
#include "addrlib/surfaddr_calc.h"

// Computes surface layouts and element addresses for one chip family on top of the shared
// SurfAddrCalc base. The public helpers expose mode selection and the pipe, bank and alignment
// arithmetic, while the protected overrides are the hooks the base declares. ReadTilingConfig
// fills the base's configuration fields, which the const methods then read, so it has to come
// first. The class adds no data members of its own.
class SurfAddrCalc6 : public SurfAddrCalc {
public:
    explicit SurfAddrCalc6(uint32_t client) : SurfAddrCalc(client, 6) {}

    // Bytes, decoded from the configuration as 128 to 1024. It is stored in a general-purpose base
    // field, so the accessor gives it its meaning in this family.
    uint32_t BankSwapSize() const { return familyWord1; }
    // Bytes, from 1024 to 8192. Micro tiles larger than this are cut into splits, and mode
    // selection compares it with the pipe interleave.
    uint32_t SampleSplitSize() const { return familyWord2; }

    // Mip 0 is judged by samples, depth and configuration; higher levels also by their size.
    uint32_t SelectTileMode(uint32_t mode, uint32_t bits, uint32_t mip, uint32_t width, uint32_t height,
                            uint32_t slices, uint32_t samples, bool depth) const;
    uint32_t PixelPipe(uint32_t x, uint32_t y) const;
    uint32_t PixelBank(uint32_t x, uint32_t y) const;
    uint32_t Rotation(uint32_t mode) const;
    // Returns 0 for modes without bank swapping.
    uint32_t BankSwapWidth(uint32_t mode, uint32_t bits, uint32_t samples, uint32_t pitch) const;

    // The base is in bytes; the other values are in elements.
    struct MacroAlign {
        uint32_t base, pitch, height, macroWidth, macroHeight;
    };
    MacroAlign MacroAlignments(uint32_t mode, uint32_t bits, uint32_t samples) const;

protected:
    uint32_t SurfaceLayout(SurfAddrSurfaceIn* pIn, SurfAddrSurfaceOut* pOut) const override;
    uint32_t ElemAddrFromCoord(const SurfAddrElemAddrIn* pIn, SurfAddrElemAddrOut* pOut) const override;
    uint32_t ElemCoordFromAddr(const SurfAddrElemCoordIn* pIn, SurfAddrElemCoordOut* pOut) const override;
    uint32_t SliceSwizzle(const SurfAddrSurfaceSwizzleIn* pIn, SurfAddrSurfaceSwizzleOut* pOut) const override;
    uint32_t SplitSwizzle(const SurfAddrSplitSwizzleIn* pIn, SurfAddrSplitSwizzleOut* pOut) const override;
    uint32_t MergeSwizzle(uint32_t bank, uint32_t pipe, const SurfAddrTileInfo* pTileInfo, uint64_t baseAddr,
                          uint32_t* pSwizzle) const override;
    uint32_t MetaBaseAlign(uint32_t isLinear, uint32_t pipes) const override;
    uint32_t HtileElementBits(bool block8x, bool block8y) const override;
    uint64_t HtileBytes(uint32_t pitch, uint32_t height, uint32_t bits, uint32_t isLinear, uint32_t slices,
                        uint32_t baseAlign) const override;
    uint32_t FmaskLayout(const SurfAddrFmaskIn* pIn, SurfAddrFmaskOut* pOut) const override;
    uint32_t Reserved15() const override { return 0; }
    uint32_t Reserved16() const override { return 0; }
    // Tile parameters come from the global configuration in this family, so there is nothing to
    // convert per surface.
    uint32_t ConvertTileInfo(const SurfAddrTileInfoIn*, SurfAddrTileInfoOut*) const override {
        return SURFADDR_UNSUPPORTED;
    }
    uint32_t AdjustBlockMipDims(uint32_t* pWidth, uint32_t* pHeight, uint32_t* pSlices, uint32_t flags,
                                uint32_t format, uint32_t mip) const override {
        return BlockMipDimsCommon(pWidth, pHeight, pSlices, flags, format, mip);
    }
    uint32_t MaxCmaskBlocks() const override { return 4095; }
    void MicroTileCoordFromOffset(uint32_t offset, const SurfAddrMicroArgs& args,
                                  SurfAddrMicroPos* pPos) const override;
    uint32_t PipeFromCoord(uint32_t x, uint32_t y, uint32_t slice, uint32_t tileMode, uint32_t pipeSwizzle,
                           uint32_t ignoreShaderEngines, const SurfAddrTileInfo* pTileInfo) const override;
    uint32_t MetaPipeFromCoord8(uint32_t pipe, uint32_t xTile) const override;
    bool ReadTilingConfig(const uint32_t config[7]) override;
    uint32_t ChipClassFromCode(uint32_t chip, uint32_t revision) override;

private:
    uint32_t LinearLayout(const SurfAddrSurfaceIn& in, uint32_t mode, uint32_t padLevel,
                          SurfAddrSurfaceOut* pOut) const;
    uint32_t MicroLayout(const SurfAddrSurfaceIn& in, uint32_t mode, uint32_t padLevel,
                         SurfAddrSurfaceOut* pOut) const;
    // Takes the requested mode next to the selected one, because a level that lost a thick mode is
    // measured against both.
    uint32_t MacroLayout(const SurfAddrSurfaceIn& in, uint32_t requested, uint32_t mode, uint32_t padLevel,
                         SurfAddrSurfaceOut* pOut) const;
    // Runs before and after the size fallback in SelectTileMode.
    uint32_t ModePass(uint32_t mode, uint32_t bits, uint32_t samples, bool depth) const;
};

#if defined(__i386__)
// Pins the object size on 32-bit x86, where the object is built in storage supplied by the caller.
// An added member breaks the build here.
static_assert(sizeof(SurfAddrCalc6) == 64);
#endif

// Family-8 address computations: per-surface tile parameters, extra-thick modes, shader-engine
// pipe equations and the bank-interleaved linear mode.
#pragma once
#include "addrlib/surfaddr_calc.h"

// Computes family-8 surface layouts, element addresses and the way back from address to
// coordinate, by supplying the operations that SurfAddrCalc leaves pure virtual. A caller enters
// through the base's common methods, which reach this class by virtual call with the caller's
// input and output records. Tile parameters have their own steps for choosing, validating and
// aligning, and the linear, micro, macro and mode-18 layouts write the same kind of output record.
// The layout and address operations are const and work from words held in the object, so the
// tiling configuration has to be read before they are used.
class SurfAddrCalc8 : public SurfAddrCalc {
public:
    explicit SurfAddrCalc8(uint32_t client) : SurfAddrCalc(client, 8), bankInterleave(1) {}

    uint32_t Ranks() const { return familyWord1; }
    uint32_t LogicalBanks() const { return familyWord2; }
    uint32_t Quirks() const { return quirks; }

    // Filled by MacroAlignments beside its status. The rejected flag is separate from the returned
    // number, so a caller has two outcomes to look at before using the alignments.
    struct MacroAlign {
        uint32_t pitch, height, base;
        bool rejected;
    };
    // Raises the tile parameters as the row size needs; 3 when they are not valid.
    uint32_t MacroAlignments(uint32_t bits, SurfAddrTileInfo* pTile, uint32_t mode, uint32_t flags, uint32_t samples,
                             MacroAlign* pAlign) const;
    bool TileInfoValid(const SurfAddrTileInfo& t) const;
    // Input and output parameters are separate records, so the caller's own stay as given. It
    // returns no status; whether a set of parameters is acceptable is the question TileInfoValid
    // answers.
    void ComputeTileInfo(uint32_t mode, uint32_t flags, uint32_t bits, uint32_t width, uint32_t height,
                         uint32_t samples, const SurfAddrTileInfo* pIn, SurfAddrTileInfo* pOut) const;
    // Goes from position to bank, while MacroTileOffset goes from bank and pipe back to a
    // position. A change to the swizzle or slice handling in one has to be matched in the other,
    // or an address no longer leads back to its coordinate.
    uint32_t BankFromCoord(uint32_t x, uint32_t y, uint32_t slice, uint32_t mode, uint32_t bankSwizzle,
                           uint32_t split, const SurfAddrTileInfo& t) const;

protected:
    uint32_t SurfaceLayout(SurfAddrSurfaceIn* pIn, SurfAddrSurfaceOut* pOut) const override;
    uint32_t ElemAddrFromCoord(const SurfAddrElemAddrIn* pIn, SurfAddrElemAddrOut* pOut) const override;
    uint32_t ElemCoordFromAddr(const SurfAddrElemCoordIn* pIn, SurfAddrElemCoordOut* pOut) const override;
    uint32_t SliceSwizzle(const SurfAddrSurfaceSwizzleIn* pIn, SurfAddrSurfaceSwizzleOut* pOut) const override;
    uint32_t SplitSwizzle(const SurfAddrSplitSwizzleIn* pIn, SurfAddrSplitSwizzleOut* pOut) const override;
    uint32_t MergeSwizzle(uint32_t bank, uint32_t pipe, const SurfAddrTileInfo* pTileInfo, uint64_t baseAddr,
                          uint32_t* pSwizzle) const override;
    uint32_t MetaBaseAlign(uint32_t isLinear, uint32_t pipes) const override;
    // Both block-size arguments are ignored: an element is 32 bits whatever the block shape, so
    // 1024 elements take 4096 bytes before alignment.
    uint32_t HtileElementBits(bool, bool) const override { return 32; }
    uint64_t HtileBytes(uint32_t pitch, uint32_t height, uint32_t bits, uint32_t isLinear, uint32_t slices,
                        uint32_t baseAlign) const override;
    uint32_t FmaskLayout(const SurfAddrFmaskIn* pIn, SurfAddrFmaskOut* pOut) const override;
    // The base declares this pure virtual, so the override has to exist for the class to be
    // instantiable. The 0 equals SURFADDR_OK.
    uint32_t Reserved15() const override { return 0; }
    uint32_t Reserved16() const override { return 0; }
    uint32_t ConvertTileInfo(const SurfAddrTileInfoIn* pIn, SurfAddrTileInfoOut* pOut) const override;
    uint32_t AdjustBlockMipDims(uint32_t* pWidth, uint32_t* pHeight, uint32_t* pSlices, uint32_t flags,
                                uint32_t format, uint32_t mip) const override;
    // 16383 is 2^14 - 1, the largest value that fits in 14 bits.
    uint32_t MaxCmaskBlocks() const override { return 16383; }
    void MicroTileCoordFromOffset(uint32_t offset, const SurfAddrMicroArgs& args,
                                  SurfAddrMicroPos* pPos) const override;
    uint32_t PipeFromCoord(uint32_t x, uint32_t y, uint32_t slice, uint32_t tileMode, uint32_t pipeSwizzle,
                           uint32_t ignoreShaderEngines, const SurfAddrTileInfo* pTileInfo) const override;
    uint32_t MetaPipeFromCoord8(uint32_t pipe, uint32_t xTile) const override;
    // Not const, unlike the layout operations, because it may store what it reads in the object.
    // The bool reports whether the seven words were accepted.
    bool ReadTilingConfig(const uint32_t config[7]) override;
    uint32_t ChipClassFromCode(uint32_t chip, uint32_t revision) override;

    // Family-8 operations.
    virtual uint32_t FmaskLayoutCore(const SurfAddrFmaskIn* pIn, SurfAddrFmaskOut* pOut) const;
    virtual void SplitSwizzleCore(uint32_t word, const SurfAddrTileInfo* pTileInfo, uint32_t* pBank,
                                  uint32_t* pPipe) const;
    // A pitch of 100 aligned to 64 becomes 128. Being virtual, this minimum can be raised by a
    // derived class without touching the linear layout.
    virtual uint32_t MinLinearPitchAlign() const { return 64; }
    virtual uint32_t MicroTiledPitchAlign(uint32_t mode, uint32_t bits, uint32_t samples) const;
    virtual uint32_t MicroTiledBytes(uint32_t mode, uint32_t bits, uint32_t samples) const;
    // Micro tile (mx, my) of the macro tile at (macroX, macroY) that lies on the given bank and pipe and
    // at the given place (bx, by) inside its bank.
    virtual void MacroTileOffset(uint32_t bank, uint32_t pipe, uint32_t macroX, uint32_t macroY, uint32_t slice,
                                 uint32_t mode, uint32_t pipeSwizzle, uint32_t bankSwizzle, uint32_t split,
                                 uint32_t ignoreShaderEngines, const SurfAddrTileInfo& t, uint32_t bx, uint32_t by,
                                 uint32_t* pMx, uint32_t* pMy) const;
    // Bits 3 and up of x (as many as the pipe count has) that give this unrotated pipe on row y.
    virtual uint32_t MacroXFromPipe(uint32_t pipe, uint32_t y, uint32_t ignoreShaderEngines) const;

private:
    // Takes the surface's width and height because the padding depends on them: a height of 130
    // grows by 62 rows when aligned to 64, but by 126 when aligned to 128.
    uint32_t BankCountLeastPadding(uint32_t bits, uint32_t mode, uint32_t flags, uint32_t samples, uint32_t width,
                                   uint32_t height, uint32_t split) const;
    uint32_t LinearLayout(const SurfAddrSurfaceIn& in, uint32_t mode, uint32_t padLevel, bool cube,
                          SurfAddrSurfaceOut* pOut) const;
    uint32_t MicroLayout(const SurfAddrSurfaceIn& in, uint32_t mode, uint32_t padLevel, bool cube,
                         SurfAddrSurfaceOut* pOut) const;
    // The sample count is passed beside the input record, so it can differ from in.numSamples. The
    // tile parameters are writable and may leave changed.
    uint32_t MacroLayout(const SurfAddrSurfaceIn& in, uint32_t mode, uint32_t samples, uint32_t padLevel, bool cube,
                         SurfAddrTileInfo* pTile, SurfAddrSurfaceOut* pOut) const;
    bool Mode18Eligible(const SurfAddrSurfaceIn& in) const;
    // Returns nothing, so it cannot turn a surface down; Mode18Eligible is the test that can, and
    // belongs before it.
    void Mode18Layout(const SurfAddrSurfaceIn& in, SurfAddrSurfaceOut* pOut) const;
    // Mode18Addr and Mode18Coord are a pair and must stay exact inverses for the same bits and
    // pitch. Neither takes a slice or a sample, so they deal with x and y alone.
    uint64_t Mode18Addr(uint32_t x, uint32_t y, uint32_t bits, uint32_t pitch) const;
    void Mode18Coord(uint64_t addr, uint32_t bits, uint32_t pitch, uint32_t* pX, uint32_t* pY) const;
    uint32_t PipeRotation(uint32_t mode) const;

    // Has no default here, unlike the words below it; a second constructor would have to set it as
    // the present one does.
    uint32_t bankInterleave;
    uint32_t numGpus = 0;
    uint32_t numShaderEngines = 0;
    uint32_t seTileSize = 0;
    uint32_t mgpuTileSize = 0;
    uint32_t lowerPipes = 0;
    uint32_t quirks = 0;
};

#if defined(__i386__)
// With 4-byte pointers: the virtual table pointer (4) and the base's fifteen words (60) make 64,
// and the seven words above add 28, giving 92. A new field has to change this number.
static_assert(sizeof(SurfAddrCalc8) == 92);
#endif

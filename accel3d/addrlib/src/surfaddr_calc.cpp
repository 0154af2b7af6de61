// Computations shared by both families: the surface-info frame, padding, pixel order in a micro
// tile, linear and micro-tiled addressing, and the depth and colour metadata layouts.
#include <cstring>
#include "addrlib/surfaddr_calc.h"
#include "surfaddr_bits.h"

using namespace surfaddr;

namespace {

// The mode decides how ExpandElement turns pixels into elements, and ex and ey are the factors it
// uses: components per pixel in mode 4, pixels per element in the packed and block modes.
struct ElementFormat {
    uint32_t bits;
    uint32_t mode;
    uint32_t ex;
    uint32_t ey;
};

struct FormatRow {
    uint32_t first, last;
    ElementFormat format;
};

// The ranges are not sorted but do not overlap, so the first match is the only one. A new row must
// keep that property, since LookupFormat returns at the first hit.
constexpr FormatRow kFormats[] = {
    {1, 3, {8, 3, 1, 1}},     {5, 12, {16, 3, 1, 1}},   {13, 27, {32, 3, 1, 1}},  {41, 43, {32, 3, 1, 1}},
    {28, 32, {64, 3, 1, 1}},  {62, 62, {64, 3, 1, 1}},  {34, 35, {128, 3, 1, 1}}, {37, 37, {1, 5, 8, 1}},
    {38, 38, {1, 6, 8, 1}},   {39, 39, {16, 7, 1, 1}},  {40, 40, {16, 8, 1, 1}},  {44, 44, {24, 4, 3, 1}},
    {45, 46, {48, 4, 3, 1}},  {47, 48, {96, 4, 3, 1}},  {49, 49, {64, 9, 4, 4}},  {50, 50, {128, 10, 4, 4}},
    {51, 51, {128, 11, 4, 4}}, {52, 52, {64, 12, 4, 4}}, {53, 55, {128, 13, 4, 4}},
};

ElementFormat LookupFormat(uint32_t code) {
    for (const FormatRow& row : kFormats) {
        if (code >= row.first && code <= row.last) return row.format;
    }
    // A code between the ranges, such as 2 or 33, comes back with 0 bits, which SurfaceInfoFrame
    // turns into SURFADDR_INVALID before a layout can divide by it.
    return {0, 3, 1, 1};
}

bool IsBlockMode(uint32_t mode) { return mode >= 9 && mode <= 13; }

uint32_t AtLeastOne(uint32_t v) { return v == 0 ? 1 : v; }

// Converts a size in pixels to a size in elements, in place. A 96-bit format becomes three 32-bit
// elements, so width 100 becomes 300; a 1-bit format with ex 8 becomes 8-bit elements, so width
// 100 becomes 13.
void ExpandElement(const ElementFormat& f, uint32_t* pBits, uint32_t* pWidth, uint32_t* pHeight) {
    if (f.mode == 4) *pBits = *pBits / f.ex / f.ey;
    else if (f.mode == 5 || f.mode == 6) *pBits = *pBits * f.ex * f.ey;
    else if (f.mode == 9 || f.mode == 12) *pBits = 64;
    else if (f.mode == 10 || f.mode == 11 || f.mode == 13) *pBits = 128;
    // Elements of a single pixel leave here with width and height untouched, without the minimum
    // of 1 applied further down.
    if (f.ex <= 1 && f.ey <= 1) return;
    // Block sizes divide without rounding up because the frame has already aligned them to 4 or
    // reduced them to powers of two. A mip level of width 2 gives 0 here, and the minimum below
    // makes it one block.
    if (f.mode == 4) {
        *pWidth *= f.ex;
        *pHeight *= f.ey;
    } else if (IsBlockMode(f.mode)) {
        *pWidth /= f.ex;
        *pHeight /= f.ey;
    } else {
        *pWidth = (*pWidth + f.ex - 1) / f.ex;
        *pHeight = (*pHeight + f.ey - 1) / f.ey;
    }
    *pWidth = AtLeastOne(*pWidth);
    *pHeight = AtLeastOne(*pHeight);
}

// The reverse of ExpandElement for the padded results: a pitch of 384 elements in a
// three-component format is 128 pixels, and a pitch of 64 blocks is 256 pixels. For single-pixel
// elements the values the frame copied from pitch and height stay.
void RestorePixels(const ElementFormat& f, SurfAddrSurfaceOut* pOut) {
    if (f.ex <= 1 && f.ey <= 1) return;
    if (f.mode == 4) {
        pOut->pixelPitch = pOut->pitch / f.ex;
        pOut->pixelHeight = pOut->height / f.ey;
    } else {
        pOut->pixelPitch = pOut->pitch * f.ex;
        pOut->pixelHeight = pOut->height * f.ey;
    }
    pOut->pixelPitch = AtLeastOne(pOut->pixelPitch);
    pOut->pixelHeight = AtLeastOne(pOut->pixelHeight);
}

}  // namespace

// The chip parameters start at 0 and must be filled in before any layout is asked for: CmaskCore,
// for example, takes a remainder by pipes times pipeInterleave.
SurfAddrCalc::SurfAddrCalc(uint32_t clientHandle, uint32_t familyCode)
    : client(clientHandle), pfnThird(nullptr), family(familyCode), chipClass(0), revision(0), constant500(500),
      pDecoder(nullptr), libFlags(0), numPipes(0), numBanks(0), pipeInterleave(0), rowSize(0), unusedWord(0),
      familyWord1(0), familyWord2(0) {}

SurfAddrCalc::~SurfAddrCalc() {
    // The object owns its decoder; deleting a null pointer is harmless when none was set.
    delete pDecoder;
}

void SurfAddrCalc::operator delete(SurfAddrCalc* p, std::destroying_delete_t) {
    // The client has to be read before the destructor ends the object's lifetime, as Free needs it
    // afterwards. A destroying delete does not get the destructor run for it, hence the explicit
    // call.
    uint32_t owner = p->client;
    p->~SurfAddrCalc();
    Free(p, owner);
}

// Number of slices stored together in one micro tile. PadDimensions and PixelIndex depend on it,
// and IsThickMode must agree with it.
uint32_t SurfAddrCalc::Thickness(uint32_t tileMode) {
    if (tileMode == 3 || tileMode == 7 || tileMode == 11 || tileMode == 13 || tileMode == 15) return 4;
    if (tileMode == 16 || tileMode == 17) return 8;
    return 1;
}

// Without a tile index table there is nothing to resolve. An implementation that does resolve
// indices must accept a null tile mode pointer, which HtileInfo and CmaskInfo pass, and a null
// tile info pointer where the caller gave none.
void SurfAddrCalc::ApplyTileIndex(int32_t, SurfAddrTileInfo*, uint32_t*, uint32_t) {}

uint32_t SurfAddrCalc::PipeCount() const { return numPipes; }

#if SURFADDR_REVISION == 1
uint32_t SurfAddrCalc::SurfaceInfo(const SurfAddrSurfaceIn* pIn, SurfAddrSurfaceOut* pOut) {
    if (pIn->bitsPerElement > 128) return SURFADDR_INVALID;
    // The size check is optional and covers both records, so where it is on the caller must fill
    // in the output's size too.
    if (ChecksSizes() && (pIn->size != sizeof(SurfAddrSurfaceIn) || pOut->size != sizeof(SurfAddrSurfaceOut)))
        return SURFADDR_BADSIZE;
    // The caller's input stays as it was: the frame adjusts a copy.
    SurfAddrSurfaceIn in = *pIn;
    SurfAddrTileInfo scratch{};
    bool borrowed = false;
    // A tile index needs a record to write its parameters to. The caller's output record is used
    // if there is one, otherwise a local one, so that the layout still sees the parameters.
    if ((libFlags & LIBFLAG_TILE_INDEX) && in.tileIndex != -1 && in.pTileInfo == nullptr) {
        if (pOut->pTileInfo == nullptr) {
            pOut->pTileInfo = &scratch;
            borrowed = true;
        }
        in.pTileInfo = pOut->pTileInfo;
    }
    ApplyTileIndex(in.tileIndex, in.pTileInfo, &in.tileMode, in.hookWord);
    uint32_t status = SurfaceInfoFrame(&in, pOut, true);
    // The local record dies with this call, so its address must not stay in the caller's output.
    if (borrowed) pOut->pTileInfo = nullptr;
    return status;
}
#endif

// Works in stages on *pIn, which it overwrites: mip dimensions, pixels to elements, the family's
// layout, then back to pixels and the derived sizes. Callers that need their input afterwards pass
// a copy. With mipStep false the dimensions are taken as already those of the level.
uint32_t SurfAddrCalc::SurfaceInfoFrame(SurfAddrSurfaceIn* pIn, SurfAddrSurfaceOut* pOut, bool mipStep) {
    SurfAddrSurfaceIn& in = *pIn;
    if (in.bitsPerElement > 128) return SURFADDR_INVALID;
    if (in.numSamples == 0) in.numSamples = 1;
    if (mipStep) {
        // Mip-level dimensions.
        if (in.format >= 49 && in.format <= 55 && (in.mipLevel == 0 || (in.flags & SURFADDR_SF_MIP_CHAIN))) {
            // Rounds up to whole 4x4 blocks so that the later division loses no partial block:
            // width 10 becomes 12, which is 3 blocks.
            in.width = AlignPow2(in.width, 4u);
            in.height = AlignPow2(in.height, 4u);
        }
        // A nonzero result says the block formats have been dealt with, and the general reduction
        // below must not shift them a second time.
        if (!AdjustBlockMipDims(&in.width, &in.height, &in.numSlices, in.flags, in.format, in.mipLevel) &&
            in.mipLevel > 0 && (in.flags & SURFADDR_SF_MIP_CHAIN)) {
            in.width = AtLeastOne(in.width >> in.mipLevel);
            in.height = AtLeastOne(in.height >> in.mipLevel);
            if (!(in.flags & SURFADDR_SF_CUBE)) in.numSlices = AtLeastOne(in.numSlices >> in.mipLevel);
            // Width 100 at level 2 is 25 and is raised to 32, but the 96-bit formats stay at 25.
            // Their width is tripled first, to 75, and MipLevelDims then rounds that to 128.
            if (in.format != 47 && in.format != 48) {
                in.width = Pow2(in.width);
                in.height = Pow2(in.height);
                in.numSlices = Pow2(in.numSlices);
            }
        }
    }
    // Saved before the format table replaces the caller's element size.
    pOut->pixelBits = in.bitsPerElement;
    ElementFormat fmt{};
    if (in.format != 0) {
        fmt = LookupFormat(in.format);
        in.bitsPerElement = fmt.bits;
        ExpandElement(fmt, &in.bitsPerElement, &in.width, &in.height);
        // Only linear mode 1 gets the flag; it makes LinearLayoutCore build three planes at level
        // 0 and keeps RestorePixels from dividing by 3 at higher levels.
        if (fmt.mode == 4 && fmt.ex == 3 && in.tileMode == 1) in.flags |= SURFADDR_SF_THREE_COMPONENT;
    } else {
        if (in.width == 0) in.width = 1;
        if (in.height == 0) in.height = 1;
    }
    // An unknown format leaves no element size; the layouts divide by it.
    if (in.bitsPerElement == 0) return SURFADDR_INVALID;

    // On failure the pixel sizes, slice size and tile maxima below are left unwritten.
    uint32_t status = SurfaceLayout(&in, pOut);
    if (status != SURFADDR_OK) return status;

    pOut->bitsPerElement = in.bitsPerElement;
    pOut->pixelPitch = pOut->pitch;
    pOut->pixelHeight = pOut->height;
    // At higher levels a three-component pitch was rounded to a power of two as a whole, so it is
    // no multiple of 3 and stays in elements.
    if (in.format != 0 && !((in.flags & SURFADDR_SF_THREE_COMPONENT) && in.mipLevel > 0)) RestorePixels(fmt, pOut);

    // Has to follow the pixel sizes, which it doubles along with the height, and to precede the
    // slice size and tile maxima, which are meant to cover the doubled surface.
    if ((in.flags & SURFADDR_SF_STEREO) && pOut->pStereo != nullptr) ApplyStereo(pOut);

    // Mode 0 divides the surface size, mode 1 computes one slice from its dimensions, and the
    // other two values leave sliceSize as the caller had it.
    uint32_t sliceMode = (libFlags >> LIBFLAG_SLICE_MODE_SHIFT) & 3;
    if (sliceMode == 0) {
        if (in.flags & SURFADDR_SF_VOLUME) {
            pOut->sliceSize = static_cast<uint32_t>(pOut->surfSize);
        } else {
            uint32_t depth = AtLeastOne(pOut->depth);
            pOut->sliceSize = static_cast<uint32_t>(pOut->surfSize / depth);
            // The last slice also takes the padding slices: with 6 slices padded to a depth of 8,
            // slice 5 reports 8 - 6 + 1 = 3 times the size of one slice.
            if (in.numSlices > 1 && in.slice == in.numSlices - 1 && pOut->depth >= in.numSlices)
                pOut->sliceSize *= pOut->depth - in.numSlices + 1;
        }
    } else if (sliceMode == 1) {
        uint64_t bits = static_cast<uint64_t>(in.numSamples) * pOut->height * pOut->pitch * pOut->bitsPerElement;
        pOut->sliceSize = static_cast<uint32_t>((bits + 7) / 8);
    }
    pOut->pitchTileMax = pOut->pitch / 8 - 1;
    pOut->heightTileMax = pOut->height / 8 - 1;
    pOut->sliceTileMax = (pOut->pitch * pOut->height) / 64 - 1;
    return SURFADDR_OK;
}

// Returns 1 for formats 49 to 55, meaning handled, and 0 for others, which it leaves alone.
// Without the mip chain flag the dimensions already belong to the level and are just rounded up to
// powers of two. Width 100 at level 3 in a chain gives 12, then 16.
uint32_t SurfAddrCalc::BlockMipDimsCommon(uint32_t* pWidth, uint32_t* pHeight, uint32_t* pSlices, uint32_t flags,
                                          uint32_t format, uint32_t mip) const {
    if (format < 49 || format > 55) return 0;
    if (mip == 0) return 1;
    if (flags & SURFADDR_SF_MIP_CHAIN) {
        *pWidth = AtLeastOne(*pWidth >> mip);
        *pHeight = AtLeastOne(*pHeight >> mip);
        // Cube faces do not shrink with the level, while volume depth does.
        if (!(flags & SURFADDR_SF_CUBE)) *pSlices = AtLeastOne(*pSlices >> mip);
    }
    *pWidth = Pow2(*pWidth);
    *pHeight = Pow2(*pHeight);
    return 1;
}

uint32_t SurfAddrCalc::PadDimensions(uint32_t tileMode, uint32_t pitchAlign, uint32_t heightAlign,
                                     uint32_t depthAlign, uint32_t padLevel, bool cube, bool pow2Slices,
                                     SurfAddrDims* pDims) const {
    uint32_t t = Thickness(tileMode);
    // Level 1 pads the pitch, 2 the height as well, 3 the slices too, and 0 stands for 3. The
    // level actually used is returned.
    if (padLevel == 0) padLevel = 3;
    // The mask form needs a power of two; an alignment of 48 takes the dividing form, which turns
    // 100 into 144.
    if (IsPow2(pitchAlign)) pDims->pitch = AlignPow2(pDims->pitch, pitchAlign);
    else pDims->pitch = AlignAny(pDims->pitch, pitchAlign);
    if (padLevel > 1) pDims->height = AlignAny(pDims->height, heightAlign);
    // Thick modes pad their slices at any level, because a micro tile holds 4 or 8 slices and
    // cannot be cut.
    if (padLevel > 2 || t > 1) {
        // Six cube faces become 8 slices, unless the library was set up to do so on request and
        // this surface does not ask for it.
        if (cube && (!(libFlags & LIBFLAG_POW2_ON_REQUEST) || pow2Slices)) pDims->slices = Pow2(pDims->slices);
        if (t > 1) pDims->slices = AlignAny(pDims->slices, depthAlign);
    }
    return padLevel;
}

// Slices at mip levels above 0: cube arrays keep theirs, a single cube face pair becomes 2.
uint32_t SurfAddrCalc::MipSlices(uint32_t slices, bool cube, uint32_t* pPadLevel) {
    if (cube && slices > 1) {
        *pPadLevel = 0;
        // The pad level was just set to 0, which PadDimensions reads as full padding, slices
        // included.
        return slices;
    }
    if (cube) return 2;
    return Pow2(slices);
}

// Mip levels above 0 start from power-of-two dimensions.
void SurfAddrCalc::MipLevelDims(const SurfAddrSurfaceIn& in, bool cube, uint32_t* pPadLevel, SurfAddrDims* pDims) {
    // Rounding again does no harm to sizes the frame has already made powers of two, and it is
    // needed for the 96-bit formats, which skip that step.
    pDims->pitch = Pow2(in.width);
    pDims->height = Pow2(in.height);
    pDims->slices = MipSlices(in.numSlices, cube, pPadLevel);
}

// Pads to the alignments and stores the dimensions with them; the caller sets the size.
void SurfAddrCalc::PadAndStoreLayout(const SurfAddrSurfaceIn& in, uint32_t tileMode, uint32_t padLevel, bool cube,
                                     uint32_t baseAlign, uint32_t pitchAlign, uint32_t heightAlign,
                                     uint32_t depthAlign, SurfAddrDims* pDims, SurfAddrSurfaceOut* pOut) const {
    // Changes *pDims in place; callers go on to compute the surface size from these padded values.
    PadDimensions(tileMode, pitchAlign, heightAlign, depthAlign, padLevel, cube,
                  (in.flags & SURFADDR_SF_POW2_SLICES) != 0, pDims);
    pOut->pitch = pDims->pitch;
    pOut->height = pDims->height;
    pOut->depth = pDims->slices;
    pOut->tileMode = tileMode;
    pOut->baseAlign = baseAlign;
    pOut->pitchAlign = pitchAlign;
    pOut->heightAlign = heightAlign;
    pOut->depthAlign = depthAlign;
}

// Bytes of the whole surface, rounded up once; every factor is widened first.
uint64_t SurfAddrCalc::WholeSurfaceBytes(uint32_t pitch, uint32_t height, uint32_t slices, uint32_t bits,
                                         uint32_t samples) {
    return (static_cast<uint64_t>(pitch) * height * slices * bits * samples + 7) / 8;
}

// The linear layouts past the families' alignment choices; a three-component surface at level 0 is
// laid out as three planes of a third of its width.
uint32_t SurfAddrCalc::LinearLayoutCore(const SurfAddrSurfaceIn& in, uint32_t tileMode, uint32_t padLevel, bool cube,
                                        uint32_t baseAlign, uint32_t pitchAlign, SurfAddrSurfaceOut* pOut) const {
    // The width arrives tripled by ExpandElement. Width 300 is 100 pixels, rounded to 128 for one
    // plane; with a pitch alignment of 64 it stays 128, and the three planes give a pitch of 384.
    bool three = (in.flags & SURFADDR_SF_THREE_COMPONENT) && in.mipLevel == 0;
    SurfAddrDims d{in.width, in.height, in.numSlices};
    if (three) d.pitch = Pow2(Max(in.width / 3, 1));
    else if (in.mipLevel > 0) MipLevelDims(in, cube, &padLevel, &d);
    PadAndStoreLayout(in, tileMode, padLevel, cube, baseAlign, pitchAlign, 1, 1, &d, pOut);
    // Tripling after the padding keeps each plane aligned by itself. The stored pitch must be
    // corrected before the size below is computed from it.
    if (three) pOut->pitch = 3 * d.pitch;
    pOut->surfSize = WholeSurfaceBytes(pOut->pitch, d.height, d.slices, in.bitsPerElement, in.numSamples);
    return SURFADDR_OK;
}

// An FMASK is laid out as a depth surface of its own element bits; the tile parameters travel with it
// where the family has them. The caller sets the sample count it reports.
uint32_t SurfAddrCalc::FmaskSurfaceLayout(const SurfAddrFmaskIn& fmask, uint32_t bits, uint32_t samples,
                                          SurfAddrTileInfo* pInTile, SurfAddrTileInfo* pOutTile,
                                          SurfAddrFmaskOut* pOut) const {
    // Goes to the family's layout directly and not through the frame, so no mip or format
    // conversion takes place: the format stays 0 and the level 0.
    SurfAddrSurfaceIn in{};
    in.size = sizeof(in);
    in.tileMode = fmask.tileMode;
    in.bitsPerElement = bits;
    in.numSamples = samples;
    in.width = fmask.pitch;
    in.height = fmask.height;
    in.numSlices = fmask.numSlices;
    in.flags = SURFADDR_SF_FMASK | SURFADDR_SF_DEPTH;
    in.pTileInfo = pInTile;
    // Marks the tile mode and parameters as final, with no index left to resolve.
    in.tileIndex = -1;
    SurfAddrSurfaceOut out{};
    out.pTileInfo = pOutTile;
    // Any layout error is reported as SURFADDR_INVALID, and *pOut is not touched in that case.
    if (SurfaceLayout(&in, &out) != SURFADDR_OK) return SURFADDR_INVALID;
    pOut->pitch = out.pitch;
    pOut->height = out.height;
    pOut->numSlices = out.depth;
    pOut->fmaskBytes = out.surfSize;
    pOut->baseAlign = out.baseAlign;
    pOut->pitchAlign = out.pitchAlign;
    pOut->heightAlign = out.heightAlign;
    pOut->bitsPerElement = bits;
    return SURFADDR_OK;
}

// The undoubled height and size are kept in pStereo, which needs room for two words, before the
// output is doubled: height 128 and 131072 bytes are saved, and the surface then reports 256 and
// 262144. The saved size keeps its low 32 bits.
uint32_t SurfAddrCalc::ApplyStereo(SurfAddrSurfaceOut* pOut) const {
    pOut->pStereo[0] = pOut->height;
    pOut->pStereo[1] = static_cast<uint32_t>(pOut->surfSize);
    pOut->height *= 2;
    pOut->pixelHeight *= 2;
    pOut->surfSize = pOut->surfSize * 2;
    return 1;
}

// Builds the position of a pixel within its micro tile by reordering the low three bits of each
// coordinate; higher bits are ignored. For 32-bit elements of type 0, x = 5 and y = 3 give the
// bits 1, 0, 1, 1, 1, 0 from lowest to highest, which is index 29.
uint32_t SurfAddrCalc::PixelIndex(uint32_t x, uint32_t y, uint32_t z, uint32_t bits, uint32_t tileMode,
                                  uint32_t microTileType) {
    uint32_t t = Thickness(tileMode);
    uint32_t x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    uint32_t y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    uint32_t z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    uint32_t p[9] = {};
    // Type 3 mixes the slice bits in among x and y, so it fills all nine places itself and skips
    // the slice step of the other types.
    if (microTileType == 3) {
        uint32_t order[9] = {x0, y0, z0, x1, y1, z1, x2, y2, t == 8 ? z2 : 0};
        std::memcpy(p, order, sizeof(p));
    } else {
        // These types interleave x and y in the same way for every element size: x = 5, y = 3
        // gives 27.
        if (microTileType == 1 || microTileType == 2) {
            uint32_t order[6] = {x0, y0, x1, y1, x2, y2};
            std::memcpy(p, order, sizeof(order));
        } else if (bits == 8) {
            uint32_t order[6] = {x0, x1, x2, y1, y0, y2};
            std::memcpy(p, order, sizeof(order));
        } else if (bits == 16) {
            uint32_t order[6] = {x0, x1, x2, y0, y1, y2};
            std::memcpy(p, order, sizeof(order));
        } else if (bits == 64) {
            uint32_t order[6] = {x0, y0, x1, x2, y1, y2};
            std::memcpy(p, order, sizeof(order));
        } else if (bits == 128) {
            uint32_t order[6] = {y0, x0, x1, x2, y1, y2};
            std::memcpy(p, order, sizeof(order));
        } else {
            // Serves 32-bit elements and any size not named above.
            uint32_t order[6] = {x0, x1, y0, x2, y1, y2};
            std::memcpy(p, order, sizeof(order));
        }
        if (t > 1) {
            // Slice bits sit above the six x and y bits, so each slice of a thick tile occupies 64
            // consecutive positions and z = 2 adds 128.
            p[6] = z0;
            p[7] = z1;
            if (t == 8) p[8] = z2;
        }
    }
    uint32_t index = 0;
    for (uint32_t i = 0; i < 9; ++i) index |= p[i] << i;
    return index;
}

void SurfAddrCalc::LinearElemAddr(uint32_t x, uint32_t y, uint32_t slice, uint32_t sample, uint32_t bits,
                                  uint32_t pitch, uint32_t height, uint32_t slices, uint64_t* pAddr, uint32_t* pBit) {
    // Samples are outermost: all slices of sample 0 come before those of sample 1.
    uint32_t plane = sample * slices + slice;
    // Widened before multiplying so large surfaces do not overflow. With pitch 64, height 16 and
    // 32-bit elements, x 3, y 2, slice 1 is element (16 + 2) * 64 + 3 = 1155, at byte 4620. The
    // bit position matters for elements smaller than a byte.
    uint64_t bitAddr = ((static_cast<uint64_t>(plane) * height + y) * pitch + x) * bits;
    *pAddr = bitAddr / 8;
    *pBit = static_cast<uint32_t>(bitAddr % 8);
}

void SurfAddrCalc::LinearCoord(uint64_t addr, uint32_t bit, uint32_t bits, uint32_t pitch, uint32_t height,
                               uint32_t slices, SurfAddrMicroPos* pPos) {
    uint64_t plane = static_cast<uint64_t>(pitch) * height;
    // Inverse of LinearElemAddr: byte 4620 gives element 1155, and with planes of 1024 elements
    // the remainder 131 is y 2, x 3 in slice 1. Element size, pitch, height and slice count must
    // not be 0.
    uint64_t e = (addr * 8 + bit) / bits;
    pPos->x = static_cast<uint32_t>((e % plane) % pitch);
    pPos->y = static_cast<uint32_t>(((e % plane) / pitch) % height);
    pPos->slice = static_cast<uint32_t>((e / plane) % slices);
    pPos->sample = static_cast<uint32_t>((e / plane) / slices);
}

void SurfAddrCalc::MicroTiledCoord(uint64_t addr, uint32_t bit, uint32_t pitch, uint32_t height,
                                   const SurfAddrMicroArgs& args, SurfAddrMicroPos* pPos) const {
    // Mode 3 is the one thick mode treated here; any other is taken as one slice deep.
    uint32_t t = args.tileMode == 3 ? 4 : 1;
    uint32_t tb = t * args.bits;
    uint64_t sliceBits = static_cast<uint64_t>(tb) * pitch * height * args.samples;
    uint32_t microBits = tb * args.samples * 64;
    // A pitch below one micro tile still has one tile a row.
    uint32_t rowBits = (pitch >= 8 ? pitch / 8 : 1) * microBits;
    uint64_t a = addr * 8 + bit;
    // Peels the address from the outside in: slice group, tile row, tile, then offset within the
    // tile. For 64x64 with 32-bit elements and one sample a tile has 2048 bits and a row 16384, so
    // byte 2304 (bit 18432) is row 1, tile 1, offset 0, adding 8 to both x and y.
    uint64_t group = a / sliceBits;
    uint64_t r = a - group * sliceBits;
    uint32_t row = static_cast<uint32_t>(r / rowBits);
    r -= static_cast<uint64_t>(row) * rowBits;
    uint32_t tile = static_cast<uint32_t>(r / microBits);
    uint32_t offset = static_cast<uint32_t>(r % microBits);
    SurfAddrMicroPos in{};
    MicroTileCoordFromOffset(offset, args, &in);
    pPos->x = in.x + tile * 8;
    pPos->y = in.y + row * 8;
    pPos->slice = in.slice + static_cast<uint32_t>(group) * t;
    // Thick tiles are reported with sample 0.
    pPos->sample = t > 1 ? 0 : in.sample;
}

// Metadata layouts.

void SurfAddrCalc::LinearMetaAlign(uint32_t bits, uint32_t* pMacroWidth, uint32_t* pMacroHeight) const {
    *pMacroWidth = 4096 / bits;
    *pMacroHeight = 8 * PipeCount();
}

// Shapes a metadata macro block that holds total bits per pipe. Halving w while doubling f keeps
// their product and moves the block towards a square. For 1024 bits, 4-bit elements and 2 pipes, w
// goes from 256 to 32 and f reaches 8, giving 256 by 128 pixels.
void SurfAddrCalc::TiledMetaAlign(uint32_t total, uint32_t bits, uint32_t* pMacroWidth, uint32_t* pMacroHeight) const {
    uint32_t pipes = PipeCount();
    uint32_t w = total / bits;
    uint32_t f = 1;
    while (w > 2 * pipes * f && (w % 2) == 0) {
        f *= 2;
        w /= 2;
    }
    *pMacroWidth = 8 * w;
    *pMacroHeight = 8 * pipes * f;
}

void SurfAddrCalc::HtileCore(uint32_t pitch, uint32_t height, uint32_t slices, uint32_t isLinear, bool block8x,
                             bool block8y, SurfAddrHtileOut* pOut, uint64_t* pSliceBytes) const {
    uint32_t bits = HtileElementBits(block8x, block8y);
    uint32_t mw, mh;
    if (isLinear) LinearMetaAlign(bits, &mw, &mh);
    else TiledMetaAlign(16384, bits, &mw, &mh);
    // The masks require macro dimensions that are powers of two. Size and base alignment are then
    // derived from the padded values, so this order must stay.
    pOut->pitch = AlignPow2(pitch, mw);
    pOut->height = AlignPow2(height, mh);
    pOut->baseAlign = MetaBaseAlign(isLinear, PipeCount());
    pOut->htileBytes = HtileBytes(pOut->pitch, pOut->height, bits, isLinear, slices, pOut->baseAlign);
    pOut->macroWidth = mw;
    pOut->macroHeight = mh;
    pOut->bitsPerElement = bits;
    // One element covers 8x8 pixels, hence the 64: 256x256 pixels at 32 bits an element take 4096
    // bytes. Callers that need no slice size pass null.
    if (pSliceBytes)
        *pSliceBytes = ((static_cast<uint64_t>(pOut->pitch) * pOut->height * bits) / 64 + 7) / 8;
}

uint32_t SurfAddrCalc::CmaskCore(uint32_t pitch, uint32_t height, uint32_t slices, uint32_t isLinear,
                                 SurfAddrCmaskOut* pOut) const {
    uint32_t mw, mh;
    if (isLinear) LinearMetaAlign(4, &mw, &mh);
    else TiledMetaAlign(1024, 4, &mw, &mh);
    pOut->pitch = AlignPow2(pitch, mw);
    pOut->height = AlignPow2(height, mh);
    // Four bits for 64 pixels make one byte for 128 pixels, and the division by 512 combines both
    // steps.
    auto sliceBytesOf = [&] { return (static_cast<uint64_t>(pOut->pitch) * pOut->height * 4 + 7) / 512; };
    uint64_t sliceBytes = sliceBytesOf();
    uint32_t baseAlign = PipeCount() * pipeInterleave;
    // Grows the height until a slice ends on the base alignment. With 2 pipes and an interleave of
    // 256, 256x100 is padded to 256x128 and 256 bytes; one more macro row makes 512 bytes, which
    // fits.
    while (sliceBytes % baseAlign != 0) {
        pOut->height += mh;
        sliceBytes = sliceBytesOf();
    }
    pOut->cmaskBytes = sliceBytes * slices;
    pOut->macroWidth = mw;
    pOut->macroHeight = mh;
    pOut->baseAlign = baseAlign;
    // Counts blocks of 16384 pixels, less one: 256x256 gives 3.
    uint32_t blockMax = (pOut->pitch * pOut->height) / 16384 - 1;
    if (blockMax > MaxCmaskBlocks()) {
        // The other outputs are already written at this point, so the result is complete although
        // the status is an error. The address functions below use it without looking at the
        // status.
        pOut->blockMax = MaxCmaskBlocks();
        return SURFADDR_INVALID;
    }
    pOut->blockMax = blockMax;
    return SURFADDR_OK;
}

uint64_t SurfAddrCalc::MetaAddrFromCoord(uint32_t pitch, uint32_t height, uint32_t x, uint32_t y, uint32_t slice,
                                         uint32_t slices, uint32_t kind, uint32_t isLinear, bool block8x,
                                         bool block8y, const SurfAddrTileInfo* pTileInfo, uint32_t* pBit) const {
    // Kind 2 selects CMASK and everything else HTILE; the value also serves as a divisor, so it
    // must be 1 or 2.
    if (kind != 2) kind = 1;
    uint32_t pipes = PipeCount();
    uint32_t e, P, H, mw, mh;
    uint64_t sliceBytes;
    if (kind == 2) {
        e = 4;
        SurfAddrCmaskOut c{};
        // The CMASK branch uses the tiled layout whatever isLinear says.
        CmaskCore(pitch, height, slices, 0, &c);
        P = c.pitch, H = c.height, mw = c.macroWidth, mh = c.macroHeight;
        sliceBytes = c.cmaskBytes / AtLeastOne(slices);
    } else {
        e = HtileElementBits(block8x, block8y);
        SurfAddrHtileOut h{};
        HtileCore(pitch, height, slices, isLinear, block8x, block8y, &h, &sliceBytes);
        P = h.pitch, H = h.height, mw = h.macroWidth, mh = h.macroHeight;
    }
    (void)H;
    uint32_t pipe = PipeFromCoord(x, y, 0, 4, 0, 0, pTileInfo);
    // Macro blocks are numbered row by row across the padded pitch.
    uint32_t macroIndex = (P / mw) * (y / mh) + x / mw;
    uint32_t macroBytes = ((mw * mh * e) / 64 + 7) / 8;
    uint32_t rowBytes = (mw * e + 7) / 64;
    // Two CMASK elements share a byte, one from each half of the macro block. In a block 256 wide,
    // x 8 and x 136 both give byte 1, with bit positions 0 and 4. HTILE elements have their bytes
    // to themselves.
    uint32_t inRow = kind == 2 ? (x % (mw / 2)) / 8 : ((e + 7) / 8) * ((x % mw) / 8);
    uint32_t offset = ((y % mh) / 8 / pipes) * rowBytes + inRow;
    uint32_t lp = Log2(pipes);
    // The offset is already counted within one pipe, while macro block and slice sizes span all
    // pipes and are shifted down first.
    uint64_t total = offset + ((static_cast<uint64_t>(macroIndex) * macroBytes + slice * sliceBytes) >> lp);
    uint32_t I = pipeInterleave;
    // Opens a gap above the interleave bits and puts the pipe there. With an interleave of 256, 2
    // pipes and pipe 1, the per-pipe offset 0x345 becomes 0x600 + 0x100 + 0x45 = 0x745. Pipe count
    // and interleave must be powers of two.
    uint64_t addr = ((total & ~static_cast<uint64_t>(I - 1)) << lp) | (static_cast<uint64_t>(pipe) << Log2(I)) |
                    (total & (I - 1));
    *pBit = (x % mw) < mw / kind ? 0 : 4;
    return addr;
}

void SurfAddrCalc::MetaCoordFromAddr(uint64_t addr, uint32_t bit, uint32_t pitch, uint32_t height, uint32_t slices,
                                     uint32_t kind, uint32_t isLinear, bool block8x, bool block8y,
                                     const SurfAddrTileInfo*, uint32_t* pX, uint32_t* pY, uint32_t* pSlice) const {
    if (kind != 2) kind = 1;
    uint32_t pipes = PipeCount();
    uint32_t I = pipeInterleave;
    // Reads the pipe back from the bits where MetaAddrFromCoord put it: 0x745 gives 1.
    uint32_t p = static_cast<uint32_t>(addr >> Log2(I)) & (pipes - 1);
    uint32_t e, P, H, mw, mh;
    if (kind == 2) {
        e = 4;
        SurfAddrCmaskOut c{};
        CmaskCore(pitch, height, slices, isLinear, &c);
        P = c.pitch, H = c.height, mw = c.macroWidth, mh = c.macroHeight;
    } else {
        e = HtileElementBits(block8x, block8y);
        SurfAddrHtileOut h{};
        HtileCore(pitch, height, slices, isLinear, block8x, block8y, &h, nullptr);
        P = h.pitch, H = h.height, mw = h.macroWidth, mh = h.macroHeight;
    }
    uint64_t a = addr * 8 + bit;
    uint64_t chunk = 8ull * I;
    // Closes the gap left by the pipe bits, counting in bits: byte 0x745 returns to 0x345.
    uint64_t u = (a / chunk) / pipes * chunk + a % chunk;
    uint64_t n = u / e;
    uint32_t lp = Log2(pipes);
    // For CMASK each half of a macro block is handled as a block of its own, and neighbouring
    // elements alternate between the two halves.
    uint32_t mwk = mw / kind;
    uint32_t across = AtLeastOne(P / mwk);
    uint32_t epm = AtLeastOne(((mwk * mh) / 64) >> lp);
    uint32_t mps = AtLeastOne(across * H / mh);
    uint32_t r = static_cast<uint32_t>(n % (static_cast<uint64_t>(epm) * kind));
    uint32_t sub = r % kind;
    uint32_t el = r / kind;
    // The remainder sub picks the half, so the low four bits of a byte belong to the left half and
    // the high four to the right.
    uint32_t macro = static_cast<uint32_t>((n / kind / epm) * kind + sub);
    uint32_t perRow = AtLeastOne(mwk / 8);
    uint32_t rowIn = el / perRow;
    uint32_t colIn = el % perRow;
    uint32_t x = (macro % across) * mwk + colIn * 8;
    uint32_t slice = macro / mps;
    // A row of elements held by one pipe stands for as many tile rows as there are pipes, hence
    // the shift; which of those rows is meant is settled from the pipe below.
    uint32_t y = ((macro % mps) / across) * mh + ((rowIn * 8) << lp);
    uint32_t xt = x / 8;
    uint32_t c = 0;
    // Solves the pipe equation for the tile row: with 2 pipes, pipe 1 at tile column 0 means row
    // 1, which adds 8 to y. The results name the corner of an 8x8 tile, not a single pixel.
    if (pipes == 2) c = (p ^ xt) & 1;
    else if (pipes == 4) c = (((xt >> 1) ^ p) & 1) | (((xt << 1) ^ p) & 2);
    else if (pipes == 8) c = MetaPipeFromCoord8(p, xt);
    *pX = x;
    *pY = y + 8 * c;
    *pSlice = slice;
}

// Common entries behind the C entries and the direct calls of the hardware layers.

uint32_t SurfAddrCalc::HtileInfo(const SurfAddrHtileIn* pIn, SurfAddrHtileOut* pOut) {
    if (ChecksSizes() && (pIn->size != sizeof(SurfAddrHtileIn) || pOut->size != sizeof(SurfAddrHtileOut)))
        return SURFADDR_BADSIZE;
    // Resolved parameters go to the caller's own tile info record, since the input is not copied
    // here.
    ApplyTileIndex(pIn->tileIndex, pIn->pTileInfo, nullptr, 0);
    HtileCore(pIn->pitch, pIn->height, pIn->numSlices, pIn->isLinear, pIn->blockWidth == 8, pIn->blockHeight == 8,
              pOut, nullptr);
    return SURFADDR_OK;
}

uint32_t SurfAddrCalc::HtileCoordFromAddr(const SurfAddrHtileCoordIn* pIn, SurfAddrHtileCoordOut* pOut) {
    if (ChecksSizes() && (pIn->size != sizeof(SurfAddrHtileCoordIn) || pOut->size != sizeof(SurfAddrHtileCoordOut)))
        return SURFADDR_BADSIZE;
    MetaCoordFromAddr(pIn->addr, pIn->bitPosition, pIn->pitch, pIn->height, pIn->numSlices, 1, pIn->isLinear,
                      pIn->blockWidth == 8, pIn->blockHeight == 8, pIn->pTileInfo, &pOut->x, &pOut->y, &pOut->slice);
    return SURFADDR_OK;
}

uint32_t SurfAddrCalc::CmaskInfo(const SurfAddrCmaskIn* pIn, SurfAddrCmaskOut* pOut) {
    if (ChecksSizes() && (pIn->size != sizeof(SurfAddrCmaskIn) || pOut->size != sizeof(SurfAddrCmaskOut)))
        return SURFADDR_BADSIZE;
    ApplyTileIndex(pIn->tileIndex, pIn->pTileInfo, nullptr, 0);
    // The status of CmaskCore is passed on, so an error for too many blocks still comes with a
    // filled output.
    return CmaskCore(pIn->pitch, pIn->height, pIn->numSlices, pIn->isLinear, pOut);
}

uint32_t SurfAddrCalc::CmaskAddrFromCoord(const SurfAddrCmaskAddrIn* pIn, SurfAddrCmaskAddrOut* pOut) {
    if (ChecksSizes() && (pIn->size != sizeof(SurfAddrCmaskAddrIn) || pOut->size != sizeof(SurfAddrCmaskAddrOut)))
        return SURFADDR_BADSIZE;
    uint32_t bit = 0;
    // Passes kind 2 for CMASK; HtileCoordFromAddr passes 1.
    pOut->addr = MetaAddrFromCoord(pIn->pitch, pIn->height, pIn->x, pIn->y, pIn->slice, pIn->numSlices, 2, 0, false,
                                   false, pIn->pTileInfo, &bit);
    pOut->bitPosition = bit;
    return SURFADDR_OK;
}

uint32_t SurfAddrCalc::FmaskInfo(const SurfAddrFmaskIn* pIn, SurfAddrFmaskOut* pOut) {
    if (ChecksSizes() && (pIn->size != sizeof(SurfAddrFmaskIn) || pOut->size != sizeof(SurfAddrFmaskOut)))
        return SURFADDR_BADSIZE;
    // The tile index may replace the tile mode, and the copy keeps that from the caller. The tile
    // info record is still the caller's.
    SurfAddrFmaskIn in = *pIn;
    ApplyTileIndex(in.tileIndex, in.pTileInfo, &in.tileMode, 0);
    if (in.numSamples < 2) {
        // A surface with fewer than two samples has no FMASK. Clearing covers the size word as
        // well, so the caller must set it again before reusing the record.
        std::memset(static_cast<void*>(pOut), 0, sizeof(*pOut));
        return SURFADDR_INVALID;
    }
    return FmaskLayout(&in, pOut);
}

#if SURFADDR_REVISION == 1
uint32_t SurfAddrCalc::SurfaceSwizzle(const SurfAddrSurfaceSwizzleIn* pIn, SurfAddrSurfaceSwizzleOut* pOut) {
    if (ChecksSizes() &&
        (pIn->size != sizeof(SurfAddrSurfaceSwizzleIn) || pOut->size != sizeof(SurfAddrSurfaceSwizzleOut)))
        return SURFADDR_BADSIZE;
    // Copied for the same reason as in FmaskInfo: the tile mode may change.
    SurfAddrSurfaceSwizzleIn in = *pIn;
    ApplyTileIndex(in.tileIndex, in.pTileInfo, &in.tileMode, 0);
    return SliceSwizzle(&in, pOut);
}

uint32_t SurfAddrCalc::CombineSwizzle(const SurfAddrCombineSwizzleIn* pIn, SurfAddrCombineSwizzleOut* pOut) {
    if (ChecksSizes() &&
        (pIn->size != sizeof(SurfAddrCombineSwizzleIn) || pOut->size != sizeof(SurfAddrCombineSwizzleOut)))
        return SURFADDR_BADSIZE;
    ApplyTileIndex(pIn->tileIndex, pIn->pTileInfo, nullptr, 0);
    return MergeSwizzle(pIn->bankSwizzle, pIn->pipeSwizzle, pIn->pTileInfo, pIn->baseAddr, &pOut->swizzle);
}
#endif

uint32_t SurfAddrCalc::ElemAddr(const SurfAddrElemAddrIn* pIn, SurfAddrElemAddrOut* pOut) {
    if (ChecksSizes() && (pIn->size != sizeof(SurfAddrElemAddrIn) || pOut->size != sizeof(SurfAddrElemAddrOut)))
        return SURFADDR_BADSIZE;
    // No tile index is applied on this path before the family's computation, and ElemCoord works
    // likewise.
    return ElemAddrFromCoord(pIn, pOut);
}

uint32_t SurfAddrCalc::ElemCoord(const SurfAddrElemCoordIn* pIn, SurfAddrElemCoordOut* pOut) {
    if (ChecksSizes() && (pIn->size != sizeof(SurfAddrElemCoordIn) || pOut->size != sizeof(SurfAddrElemCoordOut)))
        return SURFADDR_BADSIZE;
    return ElemCoordFromAddr(pIn, pOut);
}

uint32_t SurfAddrCalc::SplitSwizzleEntry(const SurfAddrSplitSwizzleIn* pIn, SurfAddrSplitSwizzleOut* pOut) {
    if (ChecksSizes() && (pIn->size != sizeof(SurfAddrSplitSwizzleIn) || pOut->size != sizeof(SurfAddrSplitSwizzleOut)))
        return SURFADDR_BADSIZE;
    // Has to come first, because the split depends on the tile parameters that the index may
    // supply.
    ApplyTileIndex(pIn->tileIndex, pIn->pTileInfo, nullptr, 0);
    return SplitSwizzle(pIn, pOut);
}

uint32_t SurfAddrCalc::TileInfoEntry(const SurfAddrTileInfoIn* pIn, SurfAddrTileInfoOut* pOut) {
    if (ChecksSizes() && (pIn->size != sizeof(SurfAddrTileInfoIn) || pOut->size != sizeof(SurfAddrTileInfoOut)))
        return SURFADDR_BADSIZE;
    // Conversion then works on the resolved parameters, not on what the caller left in the record.
    ApplyTileIndex(pIn->tileIndex, pIn->pTileInfo, nullptr, 0);
    return ConvertTileInfo(pIn, pOut);
}

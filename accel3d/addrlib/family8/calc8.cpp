// Family-8 layouts: tile parameters, linear, micro-tiled, macro-tiled and mode-18 layouts,
// element addressing and its inverse, swizzles, FMASK and tile-parameter codes.
#include <cstring>
#include <new>
#include "calc8.h"
#include "../src/surfaddr_bits.h"
#include "../src/surfaddr_family.h"

using namespace surfaddr;

namespace {

// Computes layouts, addresses and swizzles for a family whose macro tiles are shaped by
// per-surface parameters: banks, bank width and height, aspect and split. SurfaceLayout lets
// ComputeTileInfo fill in the parameters left at zero, then MacroAlignments corrects them and
// derives pitch, height and base alignment. Addressing takes finished parameters from the caller,
// so they must be those the layout returned. PipeFromCoord and BankFromCoord define the channel
// hash; MacroXFromPipe, MacroTileOffset and MetaPipeFromCoord8 invert it and have to change along
// with it. The configuration read by ReadTilingConfig must be in place before the rest is used.
bool IsMacroMode(uint32_t mode) {
    return mode == 4 || mode == 7 || mode == 12 || mode == 13 || mode == 16 || mode == 17;
}
// These modes rotate the pipe from slice to slice and carry into the bank; the other macro modes
// rotate the bank alone.
bool IsRotatedMode(uint32_t mode) { return mode == 12 || mode == 13 || mode == 17; }
bool IsOneOf1248(uint32_t v) { return v == 1 || v == 2 || v == 4 || v == 8; }

// Split size in bytes by sample count. ComputeTileInfo uses it for depth and stencil surfaces when
// the split-table flag is set and no split was given.
uint32_t SampleSplitTable(uint32_t n) {
    switch (n) {
    case 1: return 64;
    case 2: return 128;
    case 4: return 128;
    case 8: return 256;
    case 16: return 512;
    default: return 64;
    }
}

// Code lists of the hardware tile-parameter fields, first entry the fallback.
constexpr uint32_t kBankValues[] = {2, 4, 8, 16};
constexpr uint32_t kFactorValues[] = {1, 2, 4, 8};
constexpr uint32_t kSplitValues[] = {64, 128, 256, 512, 1024, 2048, 4096};

// Finds the index of a value in the list, for example 16 banks as code 3. A value not listed
// stores code 0 and returns false, so the output is written either way.
template <size_t N>
bool ToCode(uint32_t value, const uint32_t (&list)[N], uint32_t* pCode) {
    for (uint32_t i = 0; i < N; ++i) {
        if (list[i] == value) {
            *pCode = i;
            return true;
        }
    }
    *pCode = 0;
    return false;
}

// Inverse of ToCode: an index past the end stores the first entry and returns false.
template <size_t N>
bool FromCode(uint32_t code, const uint32_t (&list)[N], uint32_t* pValue) {
    bool ok = code < N;
    *pValue = ok ? list[code] : list[0];
    return ok;
}

}  // namespace

// Constructs in place; the caller provides and owns storage of sufficient size and alignment.
SurfAddrCalc* pSurfAddrConstruct8(void* pMem, uint32_t client) { return new (pMem) SurfAddrCalc8(client); }

// Reads words 0, 3 and 4. A rejected code leaves that field as it was and makes the result false,
// while decoding goes on with the next field.
bool SurfAddrCalc8::ReadTilingConfig(const uint32_t config[7]) {
    uint32_t w = config[0];
    bool ok = true;
    uint32_t v = w & 7;
    if (v <= 3) numPipes = 1u << v;
    else ok = false;
    v = (w >> 4) & 7;
    if (v <= 1) pipeInterleave = 256u << v;
    else ok = false;
    v = (w >> 8) & 7;
    if (v & 4) ok = false;
    else bankInterleave = 1u << v;
    v = (w >> 12) & 3;
    if (v <= 1) numShaderEngines = 1u + v;
    else ok = false;
    v = (w >> 16) & 7;
    if (v <= 1) seTileSize = 16u << v;
    else ok = false;
    v = (w >> 20) & 7;
    if (v <= 2) numGpus = 1u << v;
    else ok = false;
    mgpuTileSize = 16u << ((w >> 24) & 3);
    v = (w >> 28) & 3;
    if (v <= 2) rowSize = 1024u << v;
    else ok = false;
    // Number of pipes that mode 18 groups at its lowest interleaving level. The mode needs at
    // least this many pipes.
    lowerPipes = (w & (1u << 30)) ? 2 : 1;
    // The bank count comes from word 3 as 4, 8 or 16.
    if (config[3] <= 2) numBanks = 4u << config[3];
    else ok = false;
    if (config[4] <= 1) familyWord1 = 1u + config[4];
    else ok = false;
    // Depends on both values decoded just above, so it has to stay after them.
    familyWord2 = numBanks * familyWord1;
    return ok;
}

// Records chip and revision ranges as bits in quirks and returns the class. The class decides
// between the FMASK rules, the use of fragment counts and the availability of mode 18.
uint32_t SurfAddrCalc8::ChipClassFromCode(uint32_t chip, uint32_t r) {
    if (chip == 90 || chip == 91) {
        quirks |= 1;
        if (r < 20) quirks |= 1u << 1;
        else if (r < 40) quirks |= 1u << 2;
        else if (r < 60) quirks |= 1u << 3;
        else quirks |= 1u << 4;
        return 3;
    }
    if (chip == 95) {
        quirks |= 1u << 5;
        return 3;
    }
    if (chip == 100) {
        quirks |= 1u << 6;
        if (r < 20) quirks |= 1u << 7;
        else if (r < 40) quirks |= 1u << 8;
        else if (r < 60) quirks |= 1u << 9;
        else if (r < 80) quirks |= 1u << 10;
        else quirks |= 1u << 11;
        // Chip 100 changes class by revision: 20 to 79 are class 3, lower and higher ones class 4.
        return (r >= 20 && r < 80) ? 3 : 4;
    }
    return 4;
}

uint32_t SurfAddrCalc8::AdjustBlockMipDims(uint32_t* pWidth, uint32_t* pHeight, uint32_t* pSlices, uint32_t flags,
                                           uint32_t format, uint32_t mip) const {
    // Formats outside 49 to 55 are left alone, and 0 tells the caller that nothing was handled.
    if (format < 49 || format > 55) return 0;
    if (chipClass != 3) return BlockMipDimsCommon(pWidth, pHeight, pSlices, flags, format, mip);
    // Two revisions of the chips marked by quirk bit 0 opt out of the class 3 handling.
    if ((quirks & 1) && (revision == 1 || revision == 20)) return 0;
    // Without the mip-chain flag the dimensions stay as given, yet the result is still 1. A width
    // of 64 at level 3 becomes 8, and no dimension drops below 1. Cube maps keep their slice
    // count, since their faces do not shrink with the level.
    if (flags & SURFADDR_SF_MIP_CHAIN) {
        *pWidth = Max(Pow2(*pWidth) >> mip, 1);
        *pHeight = Max(Pow2(*pHeight) >> mip, 1);
        if (!(flags & SURFADDR_SF_CUBE)) *pSlices = Max(*pSlices >> mip, 1);
    }
    return 1;
}

// Pipes to advance per slice group: 3 with 8 pipes, 1 with fewer, and 0 outside the rotated modes.
uint32_t SurfAddrCalc8::PipeRotation(uint32_t mode) const {
    if (!IsRotatedMode(mode)) return 0;
    return numPipes > 3 ? numPipes / 2 - 1 : 1;
}

// Hashes x and y bits from bit 3 up, so an 8x8 tile stays in one pipe. With 8 pipes the equations
// depend on the number of shader engines and their tile size; ignoring the engines selects the
// single-engine form. MacroXFromPipe solves the same equations for x.
uint32_t SurfAddrCalc8::PipeFromCoord(uint32_t x, uint32_t y, uint32_t slice, uint32_t mode, uint32_t pipeSwizzle,
                                      uint32_t ignoreShaderEngines, const SurfAddrTileInfo*) const {
    uint32_t e = ignoreShaderEngines ? 1 : numShaderEngines;
    uint32_t p = 0;
    switch (numPipes) {
    case 2: p = Bit(x, 3) ^ Bit(y, 3); break;
    case 4: p = (Bit(x, 4) ^ Bit(y, 3)) | ((Bit(x, 3) ^ Bit(y, 4)) << 1); break;
    case 8:
        if (e == 1)
            p = (Bit(x, 4) ^ Bit(x, 5) ^ Bit(y, 4)) | ((Bit(x, 3) ^ Bit(y, 5)) << 1) |
                ((Bit(x, 4) ^ Bit(y, 3) ^ Bit(y, 5)) << 2);
        else if (e == 2 && seTileSize == 16)
            p = (Bit(x, 4) ^ Bit(x, 5) ^ Bit(y, 3)) | ((Bit(x, 3) ^ Bit(y, 5)) << 1) | ((Bit(x, 4) ^ Bit(y, 4)) << 2);
        else if (e == 2 && seTileSize == 32)
            p = (Bit(x, 4) ^ Bit(x, 5) ^ Bit(y, 3)) | ((Bit(x, 3) ^ Bit(y, 4)) << 1) | ((Bit(x, 5) ^ Bit(y, 5)) << 2);
        break;
    default: break;
    }
    uint32_t T = Thickness(mode);
    // Rotation and swizzle are added together and then XORed with the hash, so the inverse can
    // cancel them with one more XOR.
    return p ^ ((pipeSwizzle + (slice / T) * PipeRotation(mode)) & (numPipes - 1));
}

uint32_t SurfAddrCalc8::BankFromCoord(uint32_t x, uint32_t y, uint32_t slice, uint32_t mode, uint32_t bankSwizzle,
                                      uint32_t split, const SurfAddrTileInfo& t) const {
    uint32_t NB = t.banks;
    // Coordinates are reduced to bank blocks, each spanning bankWidth tiles per pipe across and
    // bankHeight tiles down. With 2 pipes, 4 banks and both factors 1, x=16 y=8 gives X=1 Y=1 and
    // bank 3.
    uint32_t X = x / (8 * numPipes * t.bankWidth), Y = y / (8 * t.bankHeight);
    uint32_t v = 0;
    switch (NB) {
    case 2: v = Bit(X, 0) ^ Bit(Y, 0); break;
    case 4: v = (Bit(X, 0) ^ Bit(Y, 1)) | ((Bit(X, 1) ^ Bit(Y, 0)) << 1); break;
    case 8:
        v = (Bit(X, 0) ^ Bit(Y, 2)) | ((Bit(X, 1) ^ Bit(Y, 1) ^ Bit(Y, 2)) << 1) | ((Bit(X, 2) ^ Bit(Y, 0)) << 2);
        break;
    case 16:
        v = (Bit(X, 0) ^ Bit(Y, 3)) | ((Bit(X, 1) ^ Bit(Y, 2) ^ Bit(Y, 3)) << 1) | ((Bit(X, 2) ^ Bit(Y, 1)) << 2) |
            ((Bit(X, 3) ^ Bit(Y, 0)) << 3);
        break;
    default: break;
    }
    uint32_t T = Thickness(mode);
    uint32_t rotation = 0;
    // Rotated modes take the whole-pipe overflow as bank rotation. With 8 pipes, slice 3 advances
    // 3 * 3 = 9 pipes: one bank here, and one pipe in PipeFromCoord.
    if (mode == 4 || mode == 7 || mode == 16) rotation = (slice / T) * (NB / 2 - 1);
    else if (IsRotatedMode(mode)) rotation = (slice / T) * PipeRotation(mode) / numPipes;
    // Sends successive splits of a tile to different banks in modes 4 and 12. With 8 banks the XOR
    // value for split 1 is 5.
    uint32_t splitTerm = (mode == 4 || mode == 12) ? split * (NB / 2 + 1) : 0;
    return (splitTerm ^ (bankSwizzle + rotation) ^ v) & (NB - 1);
}

// Returns bits 3 to 5 of y, as a tile row, for a given pipe and tile column. Each branch is the
// matching 8-pipe case of PipeFromCoord solved for y; an unmatched configuration gives 0.
uint32_t SurfAddrCalc8::MetaPipeFromCoord8(uint32_t p, uint32_t xt) const {
    if (numShaderEngines == 1)
        return (Bit(p, 1) ^ Bit(p, 2) ^ Bit(xt, 0) ^ Bit(xt, 1)) | ((Bit(p, 0) ^ Bit(xt, 1) ^ Bit(xt, 2)) << 1) |
               ((Bit(p, 1) ^ Bit(xt, 0)) << 2);
    if (numShaderEngines == 2 && seTileSize == 16)
        return (Bit(p, 0) ^ Bit(xt, 1) ^ Bit(xt, 2)) | ((Bit(p, 2) ^ Bit(xt, 1)) << 1) | ((Bit(p, 1) ^ Bit(xt, 0)) << 2);
    if (numShaderEngines == 2 && seTileSize == 32)
        return (Bit(p, 0) ^ Bit(xt, 1) ^ Bit(xt, 2)) | ((Bit(p, 1) ^ Bit(xt, 0)) << 1) | ((Bit(p, 2) ^ Bit(xt, 2)) << 2);
    return 0;
}

// Tile parameters.

bool SurfAddrCalc8::TileInfoValid(const SurfAddrTileInfo& t) const {
    // Requiring at least as many banks as the aspect keeps the macro tile no less than one micro
    // tile high. The split may not exceed a memory row, and two shader engines are accepted only
    // with 8 pipes.
    bool banksOk = t.banks == 2 || t.banks == 4 || t.banks == 8 || t.banks == 16;
    // A zero split would divide the micro tile by nothing.
    return banksOk && IsOneOf1248(t.bankWidth) && IsOneOf1248(t.bankHeight) && IsOneOf1248(t.macroAspect) &&
           t.banks >= t.macroAspect && t.tileSplit != 0 && t.tileSplit <= rowSize &&
           (numShaderEngines != 2 || numPipes == 8);
}

// Corrects the tile parameters in place and derives the alignments from the corrected values.
// Callers that may need the original parameters again must pass a copy.
uint32_t SurfAddrCalc8::MacroAlignments(uint32_t bits, SurfAddrTileInfo* pTile, uint32_t mode, uint32_t flags,
                                        uint32_t n, MacroAlign* pAlign) const {
    *pAlign = {};
    if (!TileInfoValid(*pTile)) return SURFADDR_INVALID;
    SurfAddrTileInfo& t = *pTile;
    uint32_t b = Pow2(bits);
    uint32_t tb = Min(t.tileSplit, MicroTiledBytes(mode, b, n));
    uint32_t I = pipeInterleave, BI = bankInterleave, R = rowSize;
    // A bank block of bankWidth by bankHeight tiles must cover a full bank interleave run. With
    // interleave 256, bank interleave 1, 64-byte tiles and width 1, the height is raised to at
    // least 4.
    uint32_t minHeight = Max(1, I * BI / (tb * t.bankWidth));
    t.bankHeight = AlignAny(t.bankHeight, minHeight);
    if (n == 1) t.macroAspect = AlignAny(t.macroAspect, Max(1, I * BI / (tb * t.bankWidth * numPipes)));
    // A bank block must also fit in one memory row. The height is halved first, but not below the
    // minimum found above, and then the width. If the block still does not fit, the result is
    // marked rejected while the function returns OK, so callers that care must test the flag.
    if (R < t.bankHeight * t.bankWidth * tb) {
        while (t.bankHeight / 2 >= minHeight && t.bankHeight > 1 && t.bankHeight * t.bankWidth * tb > R)
            t.bankHeight /= 2;
        while (t.bankWidth > 1 && t.bankHeight * t.bankWidth * tb > R) t.bankWidth /= 2;
        if (t.bankHeight * t.bankWidth * tb > R) pAlign->rejected = true;
    }
    pAlign->pitch = numPipes * t.macroAspect * t.bankWidth * 8;
    if (flags & SURFADDR_SF_PITCH_ALIGN_32) pAlign->pitch = AlignAny(pAlign->pitch, 32);
    // The aspect widens the macro tile and lowers it by the same factor. With 8 pipes, 8 banks,
    // width 1, height 4, aspect 2 and 256-byte tiles, the macro tile is 128x128 and the base
    // alignment 65536, which is exactly its size at 32 bits.
    pAlign->height = Max(t.banks * t.bankHeight * 8 / t.macroAspect, 1);
    pAlign->base = t.banks * t.bankHeight * tb * numPipes * t.bankWidth;
    return SURFADDR_OK;
}

uint32_t SurfAddrCalc8::BankCountLeastPadding(uint32_t bits, uint32_t mode, uint32_t flags, uint32_t n,
                                              uint32_t width, uint32_t height, uint32_t split) const {
    uint32_t LB = LogicalBanks();
    // Surfaces large enough for all logical banks take them without a search.
    if (width > 63 && height >= 8 * LB) return LB;
    uint32_t best = 2;
    uint64_t bestPad = ~0ull;
    for (uint32_t cand = 2; cand <= LB && cand <= 16; cand *= 2) {
        SurfAddrTileInfo t = {cand, 1, 1, 1, split, 0};
        MacroAlign a;
        // A candidate whose parameters cannot fit the row is never chosen.
        if (MacroAlignments(bits, &t, mode, flags, n, &a) != SURFADDR_OK || a.rejected) continue;
        uint64_t pad = static_cast<uint64_t>(AlignAny(width, a.pitch)) * AlignAny(height, a.height) -
                       static_cast<uint64_t>(width) * height;
        // On equal padding the later, larger bank count wins. If a macro tile is 64 wide and 8 *
        // banks high, a 64x32 surface pads nothing with 2 or 4 banks, so it gets 4.
        if (pad <= bestPad) {
            bestPad = pad;
            best = cand;
        }
    }
    return best;
}

// Fills in the fields left at zero and keeps those the caller set. The order matters: the split is
// needed to choose the banks, the tile size for the bank block, and the finished block for the
// aspect. Outside modes 4 to 17 the output is not touched.
void SurfAddrCalc8::ComputeTileInfo(uint32_t mode, uint32_t flags, uint32_t b, uint32_t width, uint32_t height,
                                    uint32_t n, const SurfAddrTileInfo* pIn, SurfAddrTileInfo* pOut) const {
    if (mode < 4 || mode > 17) return;
    bool depth = flags & SURFADDR_SF_DEPTH, stencil = flags & SURFADDR_SF_STENCIL;
    // Multisampled surfaces that are neither depth nor stencil count as colour even if the flag is
    // missing.
    if (n > 1 && !depth && !stencil) {
        flags |= SURFADDR_SF_COLOR;
        flags &= ~SURFADDR_SF_ASPECT_RULE;
    }
    bool usable = pIn && (pIn->banks || pIn->bankWidth || pIn->bankHeight || pIn->macroAspect || pIn->tileSplit);
    if (!stencil || usable) {
        SurfAddrTileInfo src = pIn ? *pIn : SurfAddrTileInfo{};
        *pOut = src;
    } else {
        // Stencil without parameters borrows those of a 32-bit depth surface of the same size. The
        // inner call passes the depth flag and not the stencil flag, so it recurses no further.
        // The split is cleared so that it is chosen again for stencil below.
        SurfAddrTileInfo scratch{};
        ComputeTileInfo(mode, SURFADDR_SF_DEPTH | (flags & SURFADDR_SF_SPLIT_TABLE), 32, width, height, n, nullptr,
                        &scratch);
        scratch.tileSplit = 0;
        *pOut = scratch;
    }
    SurfAddrTileInfo& t = *pOut;
    uint32_t R = rowSize, T = Thickness(mode);
    if (t.tileSplit == 0) {
        // Multisampled colour gets room for all its samples, within 256 bytes and the row size.
        // For 32 bits and 4 samples that is 4 * 4 * 64 = 1024.
        if (!stencil && (flags & SURFADDR_SF_COLOR))
            t.tileSplit = n < 2 ? R : Min(R, Max(256, Pow2(Log2(n)) * ((b + 7) / 8) * 64));
        else if (!stencil && !depth) t.tileSplit = R;
        else t.tileSplit = (flags & SURFADDR_SF_SPLIT_TABLE) ? SampleSplitTable(n) : R;
        uint32_t h = (b * T * 64 + 7) / 8;
        // Thick tiles are not split during addressing, so the split is raised to a full thick tile
        // where the row allows it.
        if (T > 1 && t.tileSplit < h && R >= h) t.tileSplit = h;
    }
    if (t.banks == 0) t.banks = BankCountLeastPadding(b, mode, flags, n, width, height, t.tileSplit);
    // The lower bound of 1 keeps product above zero; otherwise the loops that double a factor
    // until 256 bytes are reached would never end.
    uint32_t tb = Max(Min(MicroTiledBytes(mode, b, n), t.tileSplit), 1);
    auto product = [&] { return t.bankWidth * t.bankHeight * tb; };
    // With one factor given, the other starts from it, doubles until the bank block holds 256
    // bytes, then halves while the block exceeds a row. The given factor is not changed.
    if (t.bankWidth && !t.bankHeight) {
        t.bankHeight = (flags & SURFADDR_SF_FMASK) ? (n < 8 ? 4 : 1) : t.bankWidth;
        while (product() < 256) t.bankHeight *= 2;
        if (R >= tb && R < product())
            while (t.bankHeight > 1 && R < product()) t.bankHeight /= 2;
    } else if (t.bankHeight && !t.bankWidth) {
        t.bankWidth = t.bankHeight;
        while (product() < 256) t.bankWidth *= 2;
        if (R >= tb && R < product())
            while (t.bankWidth > 1 && R < product()) t.bankWidth /= 2;
    } else if (!t.bankWidth && !t.bankHeight) {
        if (depth || stencil) {
            if (n < 2) {
                t.bankWidth = 2;
                t.bankHeight = 4;
            } else {
                uint32_t s = Max(Min(t.tileSplit, (n * T * 512 + 7) / 8), 1);
                // Number of tiles that fill one pipe interleave. With interleave 512 and s = 64, q
                // is 8 and the block becomes 2x4; with s = 128, q is 4 and it becomes 1x4.
                uint32_t q = pipeInterleave / s;
                if (q < 2) {
                    t.bankWidth = 1;
                    t.bankHeight = 1;
                } else {
                    t.bankWidth = q < 5 ? 1 : 2;
                    t.bankHeight = q / t.bankWidth;
                }
            }
        } else {
            // The height alone brings tiles above 16 bytes to about 256 bytes. A 16-byte tile
            // starts at 8 * 16 = 128, and the loop then doubles the width to reach 256.
            t.bankHeight = tb <= 32 ? 8 : tb <= 64 ? 4 : tb <= 128 ? 2 : 1;
            t.bankWidth = 1;
            for (bool widthNext = true; product() < 256; widthNext = !widthNext) {
                if (widthNext) t.bankWidth *= 2;
                else t.bankHeight *= 2;
            }
            if (R >= tb && R < product()) {
                // Halves height and width in turn. When one of them is already 1, its turn passes
                // and the next round takes the other; the last branch ends the loop once both are
                // 1.
                for (bool heightNext = true; product() > R; heightNext = !heightNext) {
                    if (heightNext && t.bankHeight > 1) t.bankHeight /= 2;
                    else if (!heightNext && t.bankWidth > 1) t.bankWidth /= 2;
                    else if (t.bankHeight == 1 && t.bankWidth == 1) break;
                }
            }
        }
    }
    if (t.macroAspect == 0) {
        t.macroAspect = 1;
        if (flags & SURFADDR_SF_ASPECT_SEARCH) {
            uint32_t mw = numPipes * t.bankWidth * 8, mh = Max(t.bankHeight * numBanks * 8, 1);
            // Trades height for width while the width stays a whole number of macro tiles and the
            // height is not one. With a 64x64 macro tile, a 256x32 surface goes to aspect 2, where
            // the macro tile is 128x32 and fits without padding.
            while (width % (2 * mw) == 0 && height % mh != 0 && t.macroAspect <= 3) {
                t.macroAspect *= 2;
                mh = Max(mh / 2, 1);
                mw *= 2;
            }
            // One more doubling is taken if it makes the padded area smaller, even though the
            // width may then need padding.
            if (height % mh != 0 && t.macroAspect < 4 &&
                static_cast<uint64_t>(AlignAny(height, Max(mh / 2, 1))) * AlignAny(width, 2 * mw) <
                    static_cast<uint64_t>(AlignAny(width, mw)) * AlignAny(height, mh))
                t.macroAspect *= 2;
        }
        bool rule = (flags & SURFADDR_SF_ASPECT_RULE) ? t.bankHeight > 3
                                                      : ((flags & SURFADDR_SF_COLOR) && t.bankHeight == 4);
        // This rule overrides the result of the search. The loop after it lowers the aspect to the
        // bank count, as TileInfoValid demands.
        if (rule) t.macroAspect = 2;
        while (t.macroAspect > t.banks && t.macroAspect > 1) t.macroAspect /= 2;
    }
}

// Layouts.

uint32_t SurfAddrCalc8::SurfaceLayout(SurfAddrSurfaceIn* pIn, SurfAddrSurfaceOut* pOut) const {
    SurfAddrSurfaceIn& in = *pIn;
    if (in.numSamples == 0) in.numSamples = 1;
    uint32_t b = in.bitsPerElement, mode = in.tileMode;
    // Tested against the requested mode, before the fallbacks below can replace it.
    if (b > 64 && Thickness(mode) == 8) return SURFADDR_INVALID;
    if (in.numFrags > in.numSamples) return SURFADDR_INVALID;
    SurfAddrTileInfo scratch = {numBanks, 1, 1, 1, rowSize, 0};
    uint32_t T = Thickness(mode);
    // A thick tile that fills a whole row gives way to thin mode 4. With four slices, 64-bit
    // elements take 4 * 8 * 64 = 2048 bytes, which is too much for a 2048-byte row.
    if ((mode == 7 || mode == 13 || mode == 16 || mode == 17) && T * (b / 8) * 64 >= rowSize) mode = 4;
    if (libFlags & LIBFLAG_FORCE_LINEAR) mode = 1;
    SurfAddrTileInfo* pTile;
    // Modes without macro tiles hand back default parameters, because ComputeTileInfo returns
    // early for them. Macro modes have theirs written by that call, into the caller's structure if
    // there is one and otherwise into the local scratch.
    if (mode < 4 || mode > 17) {
        if (pOut->pTileInfo) *pOut->pTileInfo = scratch;
        pTile = pOut->pTileInfo ? pOut->pTileInfo : &scratch;
    } else {
        pTile = pOut->pTileInfo ? pOut->pTileInfo : &scratch;
    }
    // Class 4 stores fragments rather than samples, so their count drives the tile parameters when
    // it is given.
    uint32_t n = (chipClass == 4 && in.numFrags) ? in.numFrags : in.numSamples;
    if (n == 0) n = 1;
    ComputeTileInfo(mode, in.flags, b, in.width, in.height, n, in.pTileInfo, pTile);
    // A cube request with a single slice is laid out as a plain 2D surface.
    bool cube = (in.flags & SURFADDR_SF_CUBE) && in.numSlices != 1;
    uint32_t padLevel = (cube && in.mipLevel == 0) ? 2 : 0;
    if (mode <= 1) return LinearLayout(in, mode, padLevel, cube, pOut);
    if (mode <= 3) return MicroLayout(in, mode, padLevel, cube, pOut);
    // Modes that are neither linear, micro, macro nor an eligible mode 18 end up as invalid.
    if (IsMacroMode(mode)) return MacroLayout(in, mode, n, padLevel, cube, pTile, pOut);
    if (mode == 18 && Mode18Eligible(in)) {
        Mode18Layout(in, pOut);
        return SURFADDR_OK;
    }
    return SURFADDR_INVALID;
}

uint32_t SurfAddrCalc8::LinearLayout(const SurfAddrSurfaceIn& in, uint32_t mode, uint32_t padLevel, bool cube,
                                     SurfAddrSurfaceOut* pOut) const {
    uint32_t b = in.bitsPerElement, bp = Pow2(b);
    uint32_t baseAlign = 1, pitchAlign = 1;
    if (mode == 0) {
        // Mode 0 aligns to whole elements, and 1-bit rows to whole bytes. Mode 1 aligns the base
        // to the pipe interleave and the pitch to at least one interleave of elements.
        baseAlign = bp < 9 ? 1 : bp / 8;
        pitchAlign = bp == 1 ? 8 : 1;
    } else {
        baseAlign = pipeInterleave;
        pitchAlign = Max(pipeInterleave / ((bp + 7) / 8), MinLinearPitchAlign());
    }
    if (in.flags & SURFADDR_SF_PITCH_ALIGN_32) pitchAlign = AlignAny(pitchAlign, 32);
    return LinearLayoutCore(in, mode, padLevel, cube, baseAlign, pitchAlign, pOut);
}

uint32_t SurfAddrCalc8::MicroTiledPitchAlign(uint32_t mode, uint32_t bits, uint32_t n) const {
    uint32_t T = Thickness(mode);
    // Counts the micro tiles that fill one interleave and converts them to elements. At interleave
    // 256 and one sample, 8-bit elements need four tiles, so 32; for 64-bit elements the division
    // gives 0 and the tile width of 8 applies.
    uint32_t a = (pipeInterleave * 8 / (n * Pow2(bits)) / (T * 64)) * 8;
    return a ? a : 8;
}

// Bytes of one 8x8 tile over all its samples and slices, before splitting: 32 bits with 4 samples
// in a thin mode take 1024.
uint32_t SurfAddrCalc8::MicroTiledBytes(uint32_t mode, uint32_t bits, uint32_t samples) const {
    return (bits * Thickness(mode) * samples * 64 + 7) / 8;
}

uint32_t SurfAddrCalc8::MicroLayout(const SurfAddrSurfaceIn& in, uint32_t mode, uint32_t padLevel, bool cube,
                                    SurfAddrSurfaceOut* pOut) const {
    uint32_t b = in.bitsPerElement, n = in.numSamples;
    SurfAddrDims d{in.width, in.height, in.numSlices};
    if (in.mipLevel > 0) {
        MipLevelDims(in, cube, &padLevel, &d);
        if (mode == 3 && d.slices < 4) mode = 2;
    }
    // Depth surfaces get the pitch alignment of an 8-bit surface. At interleave 256 and one
    // sample, a 32-bit depth surface aligns to 32 elements instead of 8.
    bool depthRule = (in.flags & SURFADDR_SF_DEPTH) &&
                     !(in.flags & (SURFADDR_SF_FMASK | SURFADDR_SF_NO_DEPTH_PITCH_RULE));
    uint32_t pitchAlign = MicroTiledPitchAlign(mode, depthRule ? 8 : b, n);
    if (in.flags & SURFADDR_SF_PITCH_ALIGN_32) pitchAlign = AlignAny(pitchAlign, 32);
    uint32_t T = Thickness(mode);
    PadAndStoreLayout(in, mode, padLevel, cube, pipeInterleave, pitchAlign, 8, T, &d, pOut);
    // Each slice is rounded up to bytes on its own here.
    pOut->surfSize = ((static_cast<uint64_t>(d.pitch) * d.height * b * n + 7) / 8) * d.slices;
    return SURFADDR_OK;
}

uint32_t SurfAddrCalc8::MacroLayout(const SurfAddrSurfaceIn& in, uint32_t mode, uint32_t n, uint32_t padLevel,
                                    bool cube, SurfAddrTileInfo* pTile, SurfAddrSurfaceOut* pOut) const {
    uint32_t b = in.bitsPerElement;
    SurfAddrTileInfo chosen = *pTile;
    MacroAlign a;
    // MacroAlignments changes what it is given, so it works on a copy. Each new mode starts again
    // from the chosen parameters, and corrections made for a mode that was dropped do not carry
    // over.
    SurfAddrTileInfo work = chosen;
    if (MacroAlignments(b, &work, mode, in.flags, n, &a) != SURFADDR_OK) return SURFADDR_INVALID;
    SurfAddrDims d{in.width, in.height, in.numSlices};
    if (in.mipLevel > 0) {
        MipLevelDims(in, cube, &padLevel, &d);
        // Lowers the mode until it suits the level. A change of thickness, such as 7 to 4, goes
        // round again so that the thin mode gets its own size test; any other outcome ends the
        // loop.
        for (;;) {
            uint32_t T = Thickness(mode);
            uint32_t mtb = MicroTiledBytes(mode, b, n);
            uint32_t next = mode;
            if (T > 1 && d.slices < T) {
                if (mode == 3) next = 2;
                else if (mode == 7) next = 4;
                else if (mode == 13) next = 12;
                mtb /= 4;
            }
            // A thin level stays macro-tiled only if it covers a full macro tile and both a row of
            // tiles across the pipes and a bank block fill the bank interleave run.
            if (next == mode && (mode == 4 || mode == 12)) {
                uint32_t m = Min(work.tileSplit, mtb), need = bankInterleave * pipeInterleave;
                bool stays = d.pitch >= a.pitch && d.height >= a.height &&
                             numPipes * work.macroAspect * work.bankWidth * m >= need &&
                             work.bankWidth * work.bankHeight * m >= need;
                if (!stays) next = 2;
            } else if (next == mode && (mode == 7 || mode == 13)) {
                if (d.pitch < a.pitch || d.height < a.height) next = 3;
            }
            bool thicknessChanged = Thickness(next) != T;
            mode = next;
            if (!IsMacroMode(mode)) break;
            work = chosen;
            if (MacroAlignments(b, &work, mode, in.flags, n, &a) != SURFADDR_OK) return SURFADDR_INVALID;
            if (!thicknessChanged) break;
        }
        // MicroLayout gets the original input and works out the level's dimensions itself. The
        // caller's tile parameters keep the values from ComputeTileInfo on this path.
        if (!IsMacroMode(mode)) {
            SurfAddrSurfaceIn micro = in;
            return MicroLayout(micro, mode, padLevel, cube, pOut);
        }
    }
    *pTile = work;
    uint32_t T = Thickness(mode);
    PadAndStoreLayout(in, mode, padLevel, cube, a.base, a.pitch, a.height, T, &d, pOut);
    // Uses the dimensions after PadAndStoreLayout, which receives them by pointer.
    pOut->surfSize = WholeSurfaceBytes(d.pitch, d.height, d.slices, b, in.numSamples);
    return SURFADDR_OK;
}

// Mode 18 covers single-sample, single-slice base levels on class 4 with 8 to 64-bit elements,
// since Mode18Addr has element orders for just those sizes.
bool SurfAddrCalc8::Mode18Eligible(const SurfAddrSurfaceIn& in) const {
    uint32_t b = in.bitsPerElement;
    return chipClass == 4 && (b == 8 || b == 16 || b == 32 || b == 64) && in.numSamples < 2 && in.numSlices < 2 &&
           in.mipLevel == 0 && numPipes >= lowerPipes;
}

void SurfAddrCalc8::Mode18Layout(const SurfAddrSurfaceIn& in, SurfAddrSurfaceOut* pOut) const {
    uint32_t b = in.bitsPerElement;
    uint32_t h = (in.flags & SURFADDR_SF_PITCH_ALIGN_32) ? 32 : 8;
    uint32_t height = AlignAny(in.height, h), pitch = AlignAny(in.width, h);
    // One row in each bank of each pipe. The pitch grows in steps of h until the surface is a
    // whole number of these units. With 8 pipes, 8 banks and row 2048 the unit is 131072 bytes, so
    // a 200x256 surface at 32 bits grows to a pitch of 256.
    uint64_t unit = static_cast<uint64_t>(numPipes) * rowSize * numBanks;
    while (((static_cast<uint64_t>(b) * pitch * height + 7) / 8) % unit != 0) pitch += h;
    pOut->pitch = pitch;
    pOut->height = height;
    pOut->depth = 1;
    pOut->surfSize = (static_cast<uint64_t>(b) * pitch * height + 7) / 8;
    pOut->tileMode = 18;
    pOut->baseAlign = static_cast<uint32_t>(unit);
    pOut->pitchAlign = h;
    pOut->heightAlign = 8;
    pOut->depthAlign = 1;
}

// Element addressing.

uint64_t SurfAddrCalc8::Mode18Addr(uint32_t x, uint32_t y, uint32_t b, uint32_t pitch) const {
    // Elements are grouped in 64-byte blocks: 8x8 at 8 bits, 8x4 at 16, 8x2 at 32 and 4x2 at 64.
    // Blocks are numbered row by row, and o is the element's place inside its block.
    uint32_t h = b <= 32 ? 64 / b : 2, l = b <= 32 ? 8 : 4;
    uint64_t block = (static_cast<uint64_t>(y / h) * (pitch / l) + x / l) * 64;
    uint32_t o = 0;
    uint32_t x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2), y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    if (b == 8) o = x0 + 2 * x1 + 4 * x2 + 8 * y1 + 16 * y0 + 32 * y2;
    else if (b == 16) o = (x & 7) + 8 * y0 + 16 * y1;
    else if (b == 32) o = x0 + 2 * x1 + 4 * y0 + 8 * x2;
    else if (b == 64) o = x0 + 2 * y0 + 4 * x1;
    // Spreads the linear block offset in this order: lower pipes, columns of a row, banks, pipe
    // groups, then whole units. With 8 pipes, one lower pipe, 8 banks, interleave 256 and row
    // 2048, offset 256 moves to 1 * 8 * 8 * 256 = 16384, and offset 2048 goes to bank 1 at byte
    // 2048.
    uint64_t I = pipeInterleave, D = lowerPipes, R = rowSize, B = numBanks, P = numPipes;
    uint64_t r = block / I, t = block % I;
    uint64_t v = (block / (D * I)) % (R / I);
    uint64_t bk = (block / (D * R)) % B;
    uint64_t c = (v * B + bk) * P;
    uint64_t f = ((block / (D * R * B)) % (P / D)) * D;
    uint64_t g = r % D;
    // The low part t is below the interleave and stays as it is, so a 64-byte block remains
    // contiguous.
    return b * o / 8 + (c + f + g) * I + (block / (P * B * R)) * R * P * B + t;
}

// Inverse of Mode18Addr; the two must change together. It peels off the unit, the interleave
// chunk, the pipe, the bank and the column, then rebuilds the linear block offset. In the example
// there, 16384 is chunk 64, which gives column 1, bank 0 and offset 256 again.
void SurfAddrCalc8::Mode18Coord(uint64_t addr, uint32_t b, uint32_t pitch, uint32_t* pX, uint32_t* pY) const {
    uint64_t I = pipeInterleave, D = lowerPipes, R = rowSize, B = numBanks, P = numPipes;
    uint64_t unit = R * P * B;
    uint64_t hi = addr / unit, local = addr % unit;
    uint64_t chunk = local / I, inI = local % I;
    uint64_t pg = chunk % P, vb = chunk / P;
    uint64_t f = pg - pg % D, g = pg % D, v = vb / B, bk = vb % B;
    uint64_t block = hi * unit + (f / D) * (D * R * B) + bk * (D * R) + v * (D * I) + g * I + (inI & ~63ull);
    // The low six bits locate the element in its 64-byte block; dividing by the element size gives
    // its index, whose bits are then dealt back to x and y.
    uint32_t o = static_cast<uint32_t>((inI & 63) * 8 / b);
    uint32_t h = b <= 32 ? 64 / b : 2, l = b <= 32 ? 8 : 4;
    uint64_t index = block / 64;
    uint32_t across = Max(pitch / l, 1);
    uint32_t xi = 0, yi = 0;
    if (b == 8) xi = o & 7, yi = Bit(o, 4) | (Bit(o, 3) << 1) | (Bit(o, 5) << 2);
    else if (b == 16) xi = o & 7, yi = (o >> 3) & 3;
    else if (b == 32) xi = Bit(o, 0) | (Bit(o, 1) << 1) | (Bit(o, 3) << 2), yi = Bit(o, 2);
    else if (b == 64) xi = Bit(o, 0) | (Bit(o, 2) << 1), yi = Bit(o, 1);
    *pX = static_cast<uint32_t>(index % across) * l + xi;
    *pY = static_cast<uint32_t>(index / across) * h + yi;
}

uint32_t SurfAddrCalc8::ElemAddrFromCoord(const SurfAddrElemAddrIn* pIn, SurfAddrElemAddrOut* pOut) const {
    const SurfAddrElemAddrIn& in = *pIn;
    uint32_t n = in.numSamples ? in.numSamples : 1;
    const SurfAddrTileInfo* pTile = in.pTileInfo;
    // The pitch and height are counts: an element at x = pitch lies in the next row.
    if (in.pipeSwizzle >= numPipes || (pTile && in.bankSwizzle >= pTile->banks) || in.x >= in.pitch ||
        in.y >= in.height || n > 8 || in.bitsPerElement == 0 || in.bitsPerElement > 128)
        return SURFADDR_INVALID;
    uint32_t type = in.microTileType;
    bool depth = in.isDepth != 0;
    // Class 4 addresses by fragments, and micro tile type 2 is treated as type 1 in depth order.
    // ElemCoordFromAddr makes the same substitution.
    if (chipClass == 4) {
        if (in.numFrags) n = in.numFrags;
        if (type == 2) type = 1, depth = true;
    }
    uint32_t mode = in.tileMode, b = in.bitsPerElement;
    uint32_t x = in.x, y = in.y, slice = in.slice, sample = in.sample;
    pOut->bitPosition = 0;
    if (mode <= 1) {
        uint64_t addr;
        uint32_t bit;
        LinearElemAddr(x, y, slice, sample, b, in.pitch, in.height, in.numSlices, &addr, &bit);
        pOut->addr = addr;
        pOut->bitPosition = bit;
        return SURFADDR_OK;
    }
    uint32_t T = Thickness(mode);
    if (mode <= 3) {
        uint64_t mtb = (static_cast<uint64_t>(T) * b * n * 64 + 7) / 8;
        uint64_t tile = static_cast<uint64_t>(y / 8) * (in.pitch / 8) + x / 8;
        uint64_t sliceBytes = (static_cast<uint64_t>(T) * b * in.pitch * in.height * n + 7) / 8;
        uint32_t p = PixelIndex(x, y, slice, b, mode, type);
        // In depth order the samples of a pixel lie side by side; otherwise each sample has its
        // own plane of mtb * 8 / n bits.
        uint64_t e = depth ? static_cast<uint64_t>(sample) * b + static_cast<uint64_t>(p) * b * n
                           : sample * (mtb * 8 / n) + static_cast<uint64_t>(p) * b;
        pOut->addr = tile * mtb + sliceBytes * (slice / T) + e / 8;
        pOut->bitPosition = static_cast<uint32_t>(e % 8);
        return SURFADDR_OK;
    }
    if (mode == 18) {
        // The bank-interleaved layout groups lower pipes; it needs at least that many pipes.
        if (numPipes < lowerPipes) return SURFADDR_INVALID;
        pOut->addr = Mode18Addr(x, y, b, in.pitch);
        return SURFADDR_OK;
    }
    if (!IsMacroMode(mode)) {
        pOut->addr = 0;
        return SURFADDR_OK;
    }
    // Macro modes cannot be addressed without parameters, and the check also rules out the zero
    // divisors that would follow below.
    if (pTile == nullptr || !TileInfoValid(*pTile)) return SURFADDR_INVALID;
    const SurfAddrTileInfo& t = *pTile;
    uint32_t P = numPipes, NB = t.banks, I = pipeInterleave, BI = bankInterleave;
    uint32_t mb = T * b * n * 64;
    uint32_t p = PixelIndex(x, y, slice, b, mode, type);
    uint32_t e = depth ? sample * b + p * b * n : sample * (mb / n) + p * b;
    pOut->bitPosition = e % 8;
    uint32_t o = e / 8;
    uint32_t ts = t.tileSplit, mtb = mb / 8, sc = 1, k = 0;
    // Thin tiles larger than the split are cut into sc pieces. With 32 bits, 8 samples and a split
    // of 1024, the first element of colour sample 5 is at byte 1280, so k is 1 and o is 256. Thick
    // tiles stay whole.
    if (ts < mtb && T == 1) {
        sc = mtb / ts;
        k = o / ts;
        o %= ts;
    } else {
        ts = mtb;
    }
    uint32_t MW = t.macroAspect * t.bankWidth * P * 8, MH = Max(NB * t.bankHeight * 8 / t.macroAspect, 1);
    uint32_t across = in.pitch / MW, down = in.height / MH;
    // Splits count as extra planes: all macro tiles of split 0 come first, then those of split 1,
    // then the next slice group.
    uint64_t mi = (static_cast<uint64_t>(k) + static_cast<uint64_t>(sc) * (slice / T)) * across * down +
                  static_cast<uint64_t>(y / MH) * across + x / MW;
    // A macro tile gives every bank and pipe pair the same share, bankWidth * bankHeight tiles of
    // ts bytes, so this is an offset within one channel.
    uint64_t chOff = mi * (t.bankWidth * t.bankHeight * ts);
    uint32_t pipe = PipeFromCoord(x, y, slice, mode, in.pipeSwizzle, in.flags & 1, pTile);
    uint32_t bank = BankFromCoord(x, y, slice, mode, in.bankSwizzle, k, t);
    // Position of the tile inside its bank block. Neighbouring columns go to different pipes,
    // hence the division by the pipe count before the modulus.
    uint32_t bx = (x / 8 / P) % t.bankWidth, by = (y / 8) % t.bankHeight;
    uint64_t q = chOff + static_cast<uint64_t>(ts) * (bx + t.bankWidth * by) + o;
    uint32_t lP = Log2(P), lI = Log2(I), lBI = Log2(BI), lNB = Log2(NB);
    // From the bottom up the address holds the interleave bits, the pipe, the bank interleave
    // bits, the bank and the rest. With interleave 256, 8 pipes, 8 banks and bank interleave 1, q
    // = 0x1A0 in pipe 5 and bank 2 gives 0x4000 + 0x1000 + 0x500 + 0xA0 = 0x55A0.
    pOut->addr = (static_cast<uint64_t>(bank) << (lP + lBI + lI)) | (static_cast<uint64_t>(pipe) << lI) |
                 (((q >> lI) & (BI - 1)) << (lI + lP)) | ((q >> (lI + lBI)) << (lP + lBI + lI + lNB)) | (q & (I - 1));
    return SURFADDR_OK;
}

void SurfAddrCalc8::MicroTileCoordFromOffset(uint32_t a, const SurfAddrMicroArgs& args, SurfAddrMicroPos* pPos) const {
    uint32_t b = args.bits, n = args.samples, c = args.compBits, k = args.microTileType;
    uint32_t T = Thickness(args.tileMode);
    // A component narrower than the element starts at tileBase within the tile. That applies in
    // depth order with a component size set; in other cases the full element size is used.
    if (c != b) {
        if (args.isDepth && c != 0) a -= args.tileBase;
        else c = b;
    }
    uint32_t g;
    if (args.isDepth) {
        // In depth order the sample is the finest step and the pixel index comes from what is
        // left; in colour order the sample plane is the coarsest step.
        pPos->sample = (a % (n * c)) / c;
        g = a / (n * c);
    } else {
        pPos->sample = a / (T * c * 64);
        g = (a % (T * c * 64)) / c;
    }
    uint32_t x = 0, y = 0, z = 0;
    // Type 3 interleaves x, y and z bit by bit, so index 7 is x=1 y=1 z=1. The other types order x
    // and y within 64 elements and take z from the bits above.
    if (k == 3) {
        x = Bit(g, 0) | (Bit(g, 3) << 1) | (Bit(g, 6) << 2);
        y = Bit(g, 1) | (Bit(g, 4) << 1) | (Bit(g, 7) << 2);
        z = Bit(g, 2) | (Bit(g, 5) << 1) | (Bit(g, 8) << 2);
    } else {
        if (k != 0) {
            x = Bit(g, 0) | (Bit(g, 2) << 1) | (Bit(g, 4) << 2);
            y = Bit(g, 1) | (Bit(g, 3) << 1) | (Bit(g, 5) << 2);
        } else if (c == 8) {
            x = g & 7, y = Bit(g, 4) | (Bit(g, 3) << 1) | (Bit(g, 5) << 2);
        } else if (c == 16) {
            x = g & 7, y = (g >> 3) & 7;
        } else if (c == 64) {
            x = Bit(g, 0) | (Bit(g, 2) << 1) | (Bit(g, 3) << 2), y = Bit(g, 1) | (Bit(g, 4) << 1) | (Bit(g, 5) << 2);
        } else if (c == 128) {
            x = Bit(g, 1) | (Bit(g, 2) << 1) | (Bit(g, 3) << 2), y = Bit(g, 0) | (Bit(g, 4) << 1) | (Bit(g, 5) << 2);
        } else {
            // Element sizes outside the table follow the 32-bit order, as the address side does.
            x = Bit(g, 0) | (Bit(g, 1) << 1) | (Bit(g, 3) << 2), y = Bit(g, 2) | (Bit(g, 4) << 1) | (Bit(g, 5) << 2);
        }
        if (T > 1) z = Bit(g, 6) | (Bit(g, 7) << 1) | (Bit(g, 8) << 2);
    }
    pPos->x = x;
    pPos->y = y;
    pPos->slice = z;
}

uint32_t SurfAddrCalc8::ElemCoordFromAddr(const SurfAddrElemCoordIn* pIn, SurfAddrElemCoordOut* pOut) const {
    const SurfAddrElemCoordIn& in = *pIn;
    uint32_t n = in.numSamples ? in.numSamples : 1;
    const SurfAddrTileInfo* pTile = in.pTileInfo;
    if (in.pipeSwizzle >= numPipes || (pTile && in.bankSwizzle >= pTile->banks) || in.bitPosition >= 8 || n > 8 ||
        in.bitsPerElement == 0 || in.bitsPerElement > 128 || in.pitch == 0 || in.height == 0)
        return SURFADDR_INVALID;
    uint32_t type = in.microTileType;
    uint32_t depth = in.isDepth;
    // Has to match the substitution in ElemAddrFromCoord, or an address would decode to a
    // different sample or pixel.
    if (chipClass == 4) {
        if (in.numFrags) n = in.numFrags;
        if (type == 2) type = 1, depth = 1;
    }
    uint32_t mode = in.tileMode, b = in.bitsPerElement;
    SurfAddrMicroArgs args = {b, n, mode, in.tileBase, in.compBits, type, depth};
    SurfAddrMicroPos pos{};
    if (mode <= 1) {
        LinearCoord(in.addr, in.bitPosition, b, in.pitch, in.height, in.numSlices ? in.numSlices : 1, &pos);
    } else if (mode <= 3) {
        MicroTiledCoord(in.addr, in.bitPosition, in.pitch, in.height, args, &pos);
    } else if (mode == 18) {
        if (numPipes < lowerPipes) return SURFADDR_INVALID;
        Mode18Coord(in.addr, b, in.pitch, &pos.x, &pos.y);
    } else if (IsMacroMode(mode)) {
        if (pTile == nullptr || !TileInfoValid(*pTile)) return SURFADDR_INVALID;
        const SurfAddrTileInfo& t = *pTile;
        uint32_t P = numPipes, NB = t.banks, I = pipeInterleave, BI = bankInterleave, T = Thickness(mode);
        uint32_t lP = Log2(P), lI = Log2(I), lBI = Log2(BI), lNB = Log2(NB);
        uint64_t A = in.addr;
        uint32_t pipe = static_cast<uint32_t>(A >> lI) & (P - 1);
        uint32_t bank = static_cast<uint32_t>(A >> (lP + lBI + lI)) & (NB - 1);
        // Removes the pipe and bank fields and joins the rest, restoring the channel offset q of
        // the address side: 0x55A0 from the example there becomes 0x1A0.
        uint64_t q = (A & (I - 1)) | (((A >> (lI + lP)) & (BI - 1)) << lI) |
                     ((A >> (lP + lBI + lI + lNB)) << (lI + lBI));
        uint32_t mtb = T * b * n * 64 / 8, ts = t.tileSplit, sc = 1;
        if (ts < mtb && T == 1) sc = mtb / ts;
        else ts = mtb;
        // Splits q in reverse order: the macro tile, then the tile within the bank block, then the
        // byte within the split.
        uint64_t perChannel = static_cast<uint64_t>(t.bankWidth) * t.bankHeight * ts;
        uint64_t mi = q / perChannel;
        uint32_t rem = static_cast<uint32_t>(q % perChannel);
        uint32_t o = rem % ts, cell = rem / ts;
        uint32_t bx = cell % t.bankWidth, by = cell / t.bankWidth;
        uint32_t MW = t.macroAspect * t.bankWidth * P * 8, MH = Max(NB * t.bankHeight * 8 / t.macroAspect, 1);
        uint32_t across = Max(in.pitch / MW, 1), down = Max(in.height / MH, 1);
        uint64_t perSlice = static_cast<uint64_t>(across) * down;
        // Planes count splits first and slice groups above them, so the remainder gives the split
        // and the quotient the group.
        uint64_t plane = mi / perSlice;
        uint32_t inPlane = static_cast<uint32_t>(mi % perSlice);
        uint32_t k = static_cast<uint32_t>(plane % sc), group = static_cast<uint32_t>(plane / sc);
        uint32_t macroX = inPlane % across, macroY = inPlane / across;
        uint32_t sliceBase = group * T;
        uint32_t mx = 0, my = 0;
        // Pipe and bank are a hash of the coordinates and cannot simply be read back as x and y
        // bits, so the tile inside the macro tile is searched for.
        MacroTileOffset(bank, pipe, macroX, macroY, sliceBase, mode, in.pipeSwizzle, in.bankSwizzle, k, in.flags & 1,
                        t, bx, by, &mx, &my);
        // Adds the split back on, since the micro-tile order runs over the whole unsplit tile in
        // bits.
        MicroTileCoordFromOffset((k * ts + o) * 8 + in.bitPosition, args, &pos);
        pOut->x = macroX * MW + 8 * mx + pos.x;
        pOut->y = macroY * MH + 8 * my + pos.y;
        pOut->slice = T > 1 ? sliceBase + pos.slice : group;
        pOut->sample = T > 1 ? 0 : pos.sample;
        return SURFADDR_OK;
    } else {
        return SURFADDR_OK;
    }
    pOut->x = pos.x;
    pOut->y = pos.y;
    pOut->slice = pos.slice;
    pOut->sample = pos.sample;
    return SURFADDR_OK;
}

// Solves the equations of PipeFromCoord for bits 3 to 5 of x, with y known and the pipe free of
// rotation and swizzle. The order of assignments matters, because x5 is derived from x4 in two of
// the 8-pipe forms and x4 from x5 in the third.
uint32_t SurfAddrCalc8::MacroXFromPipe(uint32_t p, uint32_t y, uint32_t ignoreShaderEngines) const {
    uint32_t e = ignoreShaderEngines ? 1 : numShaderEngines;
    uint32_t x3, x4, x5;
    switch (numPipes) {
    case 2: return Bit(p, 0) ^ Bit(y, 3);
    case 4: return (Bit(p, 1) ^ Bit(y, 4)) | ((Bit(p, 0) ^ Bit(y, 3)) << 1);
    case 8:
        if (e == 1) {
            x3 = Bit(p, 1) ^ Bit(y, 5);
            x4 = Bit(p, 2) ^ Bit(y, 3) ^ Bit(y, 5);
            x5 = Bit(p, 0) ^ x4 ^ Bit(y, 4);
        } else if (e == 2 && seTileSize == 16) {
            x3 = Bit(p, 1) ^ Bit(y, 5);
            x4 = Bit(p, 2) ^ Bit(y, 4);
            x5 = Bit(p, 0) ^ x4 ^ Bit(y, 3);
        } else if (e == 2 && seTileSize == 32) {
            x3 = Bit(p, 1) ^ Bit(y, 4);
            x5 = Bit(p, 2) ^ Bit(y, 5);
            x4 = Bit(p, 0) ^ x5 ^ Bit(y, 3);
        } else {
            return 0;
        }
        return x3 | (x4 << 1) | (x5 << 2);
    default: return 0;
    }
}

void SurfAddrCalc8::MacroTileOffset(uint32_t bank, uint32_t pipe, uint32_t macroX, uint32_t macroY, uint32_t slice,
                                    uint32_t mode, uint32_t pipeSwizzle, uint32_t bankSwizzle, uint32_t split,
                                    uint32_t ignoreShaderEngines, const SurfAddrTileInfo& t, uint32_t bx, uint32_t by,
                                    uint32_t* pMx, uint32_t* pMy) const {
    uint32_t P = numPipes;
    uint32_t MW = t.macroAspect * t.bankWidth * P * 8, MH = Max(t.banks * t.bankHeight * 8 / t.macroAspect, 1);
    // Same sum as in PipeFromCoord; XORing it into the pipe cancels it there. The bank needs no
    // such step, because BankFromCoord is called with the swizzle and split and compared directly.
    uint32_t rotation = (pipeSwizzle + (slice / Thickness(mode)) * PipeRotation(mode)) & (P - 1);
    *pMx = *pMy = 0;
    for (uint32_t ty = 0; ty < MH / 8; ++ty) {
        uint32_t py = macroY * MH + 8 * ty;
        // Skips rows at another height within the bank block before the inner search runs.
        if ((py / 8) % t.bankHeight != by) continue;
        // The pipe fixes x bits 3 and up on this row; the bank then picks among the columns left.
        uint32_t xBits = MacroXFromPipe(pipe ^ rotation, py, ignoreShaderEngines);
        for (uint32_t tx = 0; tx < MW / 8; ++tx) {
            uint32_t px = macroX * MW + 8 * tx;
            // A column must match both the position in the bank block and the pipe bits; the bank
            // comparison then settles which one it is. If nothing matches, both offsets remain 0.
            if ((px / 8 / P) % t.bankWidth != bx || ((px >> 3) & (P - 1)) != xBits) continue;
            if (BankFromCoord(px, py, slice, mode, bankSwizzle, split, t) == bank) {
                *pMx = tx;
                *pMy = ty;
                return;
            }
        }
    }
}

// Swizzles, metadata, FMASK and tile-parameter codes.

void SurfAddrCalc8::SplitSwizzleCore(uint32_t word, const SurfAddrTileInfo* pTile, uint32_t* pBank,
                                     uint32_t* pPipe) const {
    // The surface's own bank count takes precedence over the configured one.
    uint32_t nb = (pTile && pTile->banks) ? pTile->banks : numBanks;
    uint32_t v = word / (pipeInterleave >> 8);
    *pPipe = v & (numPipes - 1);
    *pBank = (v / numPipes / bankInterleave) & (nb - 1);
}

uint32_t SurfAddrCalc8::SplitSwizzle(const SurfAddrSplitSwizzleIn* pIn, SurfAddrSplitSwizzleOut* pOut) const {
    SplitSwizzleCore(pIn->swizzle, pIn->pTileInfo, &pOut->bankSwizzle, &pOut->pipeSwizzle);
    return SURFADDR_OK;
}

uint32_t SurfAddrCalc8::MergeSwizzle(uint32_t bank, uint32_t pipe, const SurfAddrTileInfo*, uint64_t baseAddr,
                                     uint32_t* pSwizzle) const {
    if (pSwizzle == nullptr) return SURFADDR_INVALID;
    // Places the bank above the pipe and bank interleave bits. With interleave 512, 8 pipes, bank
    // interleave 2, bank 3 and pipe 5, the channel value is 53 and the word 106. SplitSwizzleCore
    // divides 106 by 2 and gets back pipe 5 and bank 3, as long as the base address is 0.
    uint64_t v = static_cast<uint64_t>(pipe + ((bank << Log2(bankInterleave)) << Log2(numPipes))) * pipeInterleave;
    *pSwizzle = static_cast<uint32_t>((baseAddr >> 8) ^ (v >> 8));
    return SURFADDR_OK;
}

uint32_t SurfAddrCalc8::SliceSwizzle(const SurfAddrSurfaceSwizzleIn* pIn, SurfAddrSurfaceSwizzleOut* pOut) const {
    const SurfAddrTileInfo* pTile = pIn->pTileInfo;
    // Tile parameters are required even for modes that end up with a swizzle of 0.
    if (pTile == nullptr || pTile->banks == 0) return SURFADDR_INVALID;
    uint32_t mode = pIn->tileMode;
    if (mode < 4 || mode > 17) {
        pOut->swizzle = 0;
        return SURFADDR_OK;
    }
    uint32_t b0 = 0, p0 = 0;
    if (pIn->baseSwizzle) SplitSwizzleCore(pIn->baseSwizzle, pTile, &b0, &p0);
    uint32_t NB = pTile->banks, P = numPipes;
    uint32_t t = pIn->slice / Thickness(mode);
    uint32_t pipe, rotation;
    if (IsRotatedMode(mode)) {
        // Same rotation as the address path uses, so a slice addressed through its own swizzle
        // lands in the same channels. With 8 pipes, slice 3 of a thin rotated mode moves by 9
        // pipes: one bank and one pipe.
        uint32_t pr = P > 3 ? P / 2 - 1 : 1;
        pipe = (p0 + pr * t) % P;
        rotation = pr * t / P;
    } else {
        pipe = p0;
        rotation = (mode == 4 || mode == 7 || mode == 16) ? (NB / 2 - 1) * t : 0;
    }
    uint32_t bank = (rotation + b0) % NB;
    return MergeSwizzle(bank, pipe, pTile, pIn->baseAddr, &pOut->swizzle);
}

uint32_t SurfAddrCalc8::MetaBaseAlign(uint32_t, uint32_t pipes) const { return pipes * pipeInterleave; }

uint64_t SurfAddrCalc8::HtileBytes(uint32_t pitch, uint32_t height, uint32_t bits, uint32_t, uint32_t slices,
                                   uint32_t) const {
    uint64_t raw = ((static_cast<uint64_t>(pitch) * height * bits * slices) / 64 + 7) / 8;
    // Rounds up to 2048 bytes per pipe; the linear flag and the base alignment play no part in
    // this family.
    return AlignAny64(raw, static_cast<uint64_t>(numPipes) * 2048);
}

uint32_t SurfAddrCalc8::FmaskLayout(const SurfAddrFmaskIn* pIn, SurfAddrFmaskOut* pOut) const {
    // Folds each failure into one code, whatever the core reported.
    return FmaskLayoutCore(pIn, pOut) == SURFADDR_OK ? SURFADDR_OK : SURFADDR_INVALID;
}

uint32_t SurfAddrCalc8::FmaskLayoutCore(const SurfAddrFmaskIn* pIn, SurfAddrFmaskOut* pOut) const {
    // A fragment count of 0 means one fragment per sample.
    uint32_t s = pIn->numSamples, f = pIn->numFrags ? pIn->numFrags : s;
    bool resolved = pIn->flags & 1;
    uint32_t samples = s, bits = 0;
    // Resolved form: one element per pixel holding the entries of all samples, 8 bits for 2 or 4
    // samples and 32 bits for 8.
    auto resolvedRule = [&](uint32_t count) {
        samples = 1;
        bits = (count == 2 || count == 4) ? 8 : count == 8 ? 32 : 0;
    };
    if (chipClass == 3) {
        // Class 3 lays out 2 samples as 4, in both the resolved and the unresolved form.
        if (s == 2) s = 4;
        if (resolved) resolvedRule(s);
        else samples = s, bits = s == 4 ? 2 : s == 8 ? 4 : 0;
    } else if (f != s) {
        // With fewer fragments than samples, the width follows the fragment count. Resolved, 8
        // samples with 2 fragments take 2 * 8 = 16 bits; with 1 fragment they take 8, and 16
        // samples take 16.
        uint32_t c = s == 16 ? 16 : 8;
        if (!resolved) {
            if (f == 1) samples = c, bits = 1;
            else if (f == 2) samples = s, bits = 2;
            else samples = s, bits = 4;
        } else {
            samples = 1;
            bits = f == 1 ? c : f == 2 ? 2 * s : f == 4 ? 4 * s : 64;
        }
    } else if (resolved) {
        resolvedRule(s);
    } else {
        bits = s == 2 ? 1 : s == 4 ? 2 : s == 8 ? 4 : 0;
        // Two samples at 1 bit are laid out as 8 samples, so a pixel fills a whole byte.
        samples = s == 2 ? 8 : s;
    }
    // Sample counts without a rule leave the width at 0 and are refused here.
    if (bits == 0) return SURFADDR_INVALID;
    if (FmaskSurfaceLayout(*pIn, bits, samples, pIn->pTileInfo, pOut->pTileInfo, pOut) != SURFADDR_OK)
        return SURFADDR_INVALID;
    // Reports the sample count used for the layout, which can differ from the requested one, and
    // is written only on success.
    pOut->numSamples = samples;
    return SURFADDR_OK;
}

uint32_t SurfAddrCalc8::ConvertTileInfo(const SurfAddrTileInfoIn* pIn, SurfAddrTileInfoOut* pOut) const {
    if (pIn->pTileInfo == nullptr || pOut->pTileInfo == nullptr) return SURFADDR_INVALID;
    // Copied before writing, so input and output may point to the same structure.
    const SurfAddrTileInfo src = *pIn->pTileInfo;
    SurfAddrTileInfo& dst = *pOut->pTileInfo;
    bool ok = true;
    if (pIn->direction == 0) {
        // The non-short-circuiting &= makes each field convert even after a failure, so the output
        // is filled in completely and a bad field gets its fallback.
        ok &= ToCode(src.banks, kBankValues, &dst.banks);
        ok &= ToCode(src.bankWidth, kFactorValues, &dst.bankWidth);
        ok &= ToCode(src.bankHeight, kFactorValues, &dst.bankHeight);
        ok &= ToCode(src.macroAspect, kFactorValues, &dst.macroAspect);
        ok &= ToCode(src.tileSplit, kSplitValues, &dst.tileSplit);
    } else {
        ok &= FromCode(src.banks, kBankValues, &dst.banks);
        ok &= FromCode(src.bankWidth, kFactorValues, &dst.bankWidth);
        ok &= FromCode(src.bankHeight, kFactorValues, &dst.bankHeight);
        ok &= FromCode(src.macroAspect, kFactorValues, &dst.macroAspect);
        ok &= FromCode(src.tileSplit, kSplitValues, &dst.tileSplit);
    }
    dst.spare = src.spare;
    return ok ? SURFADDR_OK : SURFADDR_INVALID;
}

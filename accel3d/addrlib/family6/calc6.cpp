// Family-6 layouts: mode selection, linear, micro- and macro-tiled layouts, element addressing
// and its inverse, swizzles and the family's metadata parameters.
#include <cstring>
#include <new>
#include "calc6.h"
#include "../src/surfaddr_bits.h"
#include "../src/surfaddr_family.h"

using namespace surfaddr;

namespace {

// Turns surface descriptions into memory layouts and maps element coordinates to addresses and
// back for tile modes 0 to 15. ReadTilingConfig has to run first, because the pipe, bank,
// interleave and row sizes it decodes feed the layouts, the addressing and the swizzles.
// SurfaceLayout settles on a mode through SelectTileMode and hands over to the linear, micro or
// macro layout. ElemAddrFromCoord and ElemCoordFromAddr undo each other and share PixelPipe,
// PixelBank, Rotation and BankSwapWidth, so a change to one of these helpers moves both directions
// at once. The swizzle functions carry the same pipe and bank numbers in words counted in 256-byte
// units.
constexpr uint32_t kBankSwap[8] = {0, 1, 3, 2, 6, 7, 5, 4};

// Callers divide the macro-tile width and multiply its height by this factor, so the number of
// micro tiles in a macro tile stays the same in modes 4, 5 and 6.
uint32_t WidthFactor(uint32_t mode) {
    if (mode == 5 || mode == 9) return 2;
    if (mode == 6 || mode == 10) return 4;
    return 1;
}

// Maps a bank-swapped mode to its unswapped counterpart of the same shape and thickness, for
// example 10 to 6. Mip levels above 0 and FMASK surfaces pass through here, so BankSwapWidth
// yields 0 for them.
uint32_t Demote(uint32_t mode) {
    switch (mode) {
    case 8: return 4;
    case 9: return 5;
    case 10: return 6;
    case 11: return 7;
    case 14: return 12;
    case 15: return 13;
    default: return mode;
    }
}

bool IsBankSwapped(uint32_t mode) { return (mode >= 8 && mode <= 11) || mode == 14 || mode == 15; }
bool IsThickMacro(uint32_t mode) { return mode == 7 || mode == 11 || mode == 13 || mode == 15; }

}  // namespace

// Builds the object in storage the caller owns. The storage must be large enough and aligned for
// SurfAddrCalc6, and nothing is allocated here.
SurfAddrCalc* pSurfAddrConstruct6(void* pMem, uint32_t client) { return new (pMem) SurfAddrCalc6(client); }

// Decodes the first configuration word; the other six are not read. A field with an unsupported
// code keeps its earlier value and makes the result false, but the remaining fields are still
// decoded.
bool SurfAddrCalc6::ReadTilingConfig(const uint32_t config[7]) {
    uint32_t w = config[0];
    bool ok = true;
    uint32_t pipeCode = (w >> 1) & 7;
    if (pipeCode <= 3) numPipes = 1u << pipeCode;
    else ok = false;
    uint32_t bankCode = (w >> 4) & 3;
    if (bankCode <= 1) numBanks = 4u << bankCode;
    else ok = false;
    uint32_t groupCode = (w >> 6) & 3;
    if (groupCode <= 1) pipeInterleave = 256u << groupCode;
    else ok = false;
    uint32_t rowCode = (w >> 8) & 7;
    // Codes 4 to 7 give the same sizes as 0 to 3 and differ by the flag set below, which PixelBank
    // consults. Code 5, for example, means 2048 bytes plus the flag.
    rowSize = 1024u << (rowCode & 3);
    if (rowCode >= 4) libFlags |= LIBFLAG_ROW_CODE_HIGH;
    uint32_t swapCode = (w >> 11) & 7;
    if (swapCode & 4) ok = false;
    else familyWord1 = 128u << swapCode;
    familyWord2 = 1024u << ((w >> 14) & 3);
    // Set even when a field was rejected, so this flag says that the word was read, not that it
    // was valid. The return value tells the latter.
    libFlags |= LIBFLAG_CONFIG_READ;
    return ok;
}

uint32_t SurfAddrCalc6::ChipClassFromCode(uint32_t chip, uint32_t) {
    switch (chip) {
    case 70: case 71: case 72: case 75:
        libFlags |= LIBFLAG_POW2_ON_REQUEST;
        return 1;
    case 81: case 82: case 85:
        return 2;
    default:
        return 0;
    }
}

// XORs x and y bits from bit 3 upward, so an 8x8 micro tile never straddles two pipes. With 2
// pipes, x=8 y=0 gives pipe 1 and x=8 y=8 gives pipe 0. A single pipe falls to the default and
// yields 0.
uint32_t SurfAddrCalc6::PixelPipe(uint32_t x, uint32_t y) const {
    switch (numPipes) {
    case 2: return Bit(x, 3) ^ Bit(y, 3);
    case 4: return (Bit(x, 4) ^ Bit(y, 3)) | ((Bit(x, 3) ^ Bit(y, 4)) << 1);
    case 8:
        return (Bit(x, 5) ^ Bit(y, 3)) | ((Bit(x, 4) ^ Bit(x, 5) ^ Bit(y, 4)) << 1) | ((Bit(x, 3) ^ Bit(y, 5)) << 2);
    default: return 0;
    }
}

uint32_t SurfAddrCalc6::PixelBank(uint32_t x, uint32_t y) const {
    // Rows are counted in units of one micro tile per pipe, so the bank pattern steps down once
    // the pipes have been cycled through. With 2 pipes and 4 banks, x=8 y=16 gives Y=1, both
    // result bits become 1, and the bank is 3.
    uint32_t Y = y / (8 * numPipes);
    // The extra x bit enters the lowest bank bit only for 8 pipes with a high row code. Both
    // address directions see the same hash because they both call this method.
    bool wide = (libFlags & LIBFLAG_ROW_CODE_HIGH) && numPipes == 8;
    if (numBanks == 4) {
        uint32_t b0 = Bit(x, 3) ^ Bit(Y, 1);
        if (wide) b0 ^= Bit(x, 5);
        return b0 | ((Bit(x, 4) ^ Bit(Y, 0)) << 1);
    }
    if (numBanks == 8) {
        uint32_t b0 = Bit(x, 3) ^ Bit(Y, 2);
        if (wide) b0 ^= Bit(x, 6);
        return b0 | ((Bit(x, 4) ^ Bit(Y, 1) ^ Bit(Y, 2)) << 1) | ((Bit(x, 5) ^ Bit(Y, 0)) << 2);
    }
    return 0;
}

// Channel shift per slice, or per group of four slices in thick modes, counted in the combined
// number bank * pipes + pipe. Modes 4 to 11 get a multiple of the pipe count, which moves banks
// alone: 8 banks and 4 pipes give 12, or 3 banks. Modes 12 to 15 get a small step that moves the
// pipe and carries into the bank.
uint32_t SurfAddrCalc6::Rotation(uint32_t mode) const {
    if (mode >= 4 && mode <= 11) return numPipes * (numBanks / 2 - 1);
    if (mode >= 12 && mode <= 15) return numPipes > 3 ? numPipes / 2 - 1 : 1;
    return 0;
}

uint32_t SurfAddrCalc6::PipeFromCoord(uint32_t x, uint32_t y, uint32_t slice, uint32_t tileMode,
                                      uint32_t pipeSwizzle, uint32_t, const SurfAddrTileInfo*) const {
    // Same step as Rotation gives for modes 12 to 15. Modes 4 to 11 need no term here, since their
    // rotation is a multiple of the pipe count and vanishes under the mask.
    uint32_t pr = numPipes > 3 ? numPipes / 2 - 1 : 1;
    uint32_t r = 0;
    if (tileMode == 12 || tileMode == 14) r = slice * pr;
    else if (tileMode == 13 || tileMode == 15) r = (slice / 4) * pr;
    return PixelPipe(x & 0xFF, y & 0xFF) ^ ((pipeSwizzle + r) & (numPipes - 1));
}

// Solves the 8-pipe equations of PixelPipe for y: given the pipe and the low three bits of the
// tile column, it returns bits 3 to 5 of y as a tile row. It must be changed together with that
// case.
uint32_t SurfAddrCalc6::MetaPipeFromCoord8(uint32_t p, uint32_t xt) const {
    return (Bit(p, 0) ^ Bit(xt, 2)) | ((Bit(p, 1) ^ Bit(xt, 1) ^ Bit(xt, 2)) << 1) | ((Bit(p, 2) ^ Bit(xt, 0)) << 2);
}

// Mode selection.

uint32_t SurfAddrCalc6::ModePass(uint32_t mode, uint32_t bits, uint32_t samples, bool depth) const {
    uint32_t I = pipeInterleave, Q = SampleSplitSize();
    // Number of one-sample 8x8 tiles that fit in a split. With a split size of 1024, 128-bit
    // elements give 1; a thick tile counts as four, so splits becomes 4 and the thick macro mode
    // is thinned below. With 32-bit elements it is 4, splits is 1 and the mode stays.
    uint32_t perSplit = Q / (bits * 8);
    uint32_t ns = IsThickMode(mode) ? 4 : samples;
    uint32_t splits = (perSplit != 0 && ns / perSplit != 0) ? ns / perSplit : 1;
    switch (mode) {
    case 2:
        if (samples > 1) mode = 4;
        break;
    case 3:
        if (samples > 1 || depth) {
            mode = 2;
            if (samples == 2 || samples == 4) mode = 7;
        }
        break;
    // One pass steps down a single level: mode 6 becomes 5 even where the split size would also be
    // too small for 5.
    case 5: if (Q < 2 * I) mode = 4; break;
    case 6: if (Q < 4 * I) mode = 5; break;
    case 9: if (Q < 2 * I) mode = 8; break;
    case 10: if (Q < 4 * I) mode = 9; break;
    case 7: case 11: case 13: case 15:
        if (samples > 1 || depth || splits > 1) mode = mode == 7 ? 4 : mode == 11 ? 8 : mode - 1;
        break;
    default: break;
    }
    // For modes 12 to 15 this holds with a single pipe, where a pipe rotation has no effect; they
    // then turn into the matching bank-rotated mode. Modes 4 to 11 also meet the condition but
    // match none of the branches.
    if (Rotation(mode) % numPipes == 0) {
        if (mode == 12) mode = 4;
        else if (mode == 13) mode = 7;
        else if (mode == 14) mode = 8;
        else if (mode == 15) mode = 11;
    }
    return mode;
}

uint32_t SurfAddrCalc6::SelectTileMode(uint32_t mode, uint32_t bits, uint32_t mip, uint32_t width, uint32_t height,
                                       uint32_t slices, uint32_t samples, bool depth) const {
    mode = ModePass(mode, bits, samples, depth);
    bits = SplitBits3(bits);
    uint32_t w = Pow2(width), h = Pow2(height), s = Pow2(slices);
    // The base level keeps its mode whatever its size; the fit test below is for smaller mip
    // levels.
    if (mip == 0) return mode;
    mode = Demote(mode);
    uint32_t I = pipeInterleave, P = numPipes;
    uint32_t t = (bits * Thickness(mode) * samples * 64 + 7) / 8;
    // Number of micro tiles needed to fill one pipe interleave, which scales the minimum width.
    // With a 256-byte interleave, 2 pipes, 4 banks and one sample, mode 4 needs 32x16 for 32-bit
    // elements, where t is 256 and u is 1. For 8-bit elements t is 64, u is 4 and the width must
    // reach 128.
    uint32_t u = t < I ? I / t : 1;
    uint32_t v = 8 * numBanks;
    bool fits = true;
    switch (mode) {
    case 4: case 12: fits = w >= v * u && h >= 8 * P; break;
    case 5: fits = w >= (v / 2) * u && h >= 16 * P; break;
    case 6: fits = w >= (v / 4) * u && h >= 32 * P; break;
    case 7: case 13: fits = w >= v * u && h >= 8 * P; break;
    default: break;
    }
    // A level smaller than its macro tile falls back to micro tiling, staying thick only with at
    // least four slices. Levels that fit but have fewer than four slices merely lose their
    // thickness.
    if (!fits) {
        if (mode == 7 || mode == 13) mode = s > 3 ? 3 : 2;
        else mode = 2;
    } else if (mode == 3) {
        mode = s > 3 ? 3 : 2;
    } else if (mode == 7 && s < 4) {
        mode = 4;
    } else if (mode == 13 && s < 4) {
        mode = 12;
    }
    // The fallback can produce a mode that the sample count forbids, so the rules run again: mode
    // 2 with four samples becomes 4.
    return ModePass(mode, bits, samples, depth);
}

// Layouts.

uint32_t SurfAddrCalc6::SurfaceLayout(SurfAddrSurfaceIn* pIn, SurfAddrSurfaceOut* pOut) const {
    SurfAddrSurfaceIn& in = *pIn;
    // Writes into the caller's structure, so the caller sees the sample count of 1 too.
    if (in.numSamples == 0) in.numSamples = 1;
    bool depth = (in.flags & SURFADDR_SF_DEPTH) != 0;
    // FMASK surfaces keep the requested mode apart from bank swapping and skip the sample and size
    // rules of SelectTileMode.
    uint32_t mode = (in.flags & SURFADDR_SF_FMASK)
                        ? Demote(in.tileMode)
                        : SelectTileMode(in.tileMode, in.bitsPerElement, in.mipLevel, in.width, in.height,
                                         in.numSlices, in.numSamples, depth);
    uint32_t padLevel = ((in.flags & SURFADDR_SF_CUBE) && in.mipLevel == 0) ? 2 : 0;
    if (mode <= 1) return LinearLayout(in, mode, padLevel, pOut);
    if (mode <= 3) return MicroLayout(in, mode, padLevel, pOut);
    if (mode <= 15) return MacroLayout(in, in.tileMode, mode, padLevel, pOut);
    return SURFADDR_INVALID;
}

uint32_t SurfAddrCalc6::LinearLayout(const SurfAddrSurfaceIn& in, uint32_t mode, uint32_t padLevel,
                                     SurfAddrSurfaceOut* pOut) const {
    uint32_t b = in.bitsPerElement;
    uint32_t baseAlign = mode == 0 ? 1 : pipeInterleave;
    // Mode 0 with 1-bit elements needs rows of whole bytes, hence 8. In mode 1 a row fills at
    // least one interleave: 256 bytes at 8 bits give 256 elements, while 32-bit elements give 64,
    // equal to the lower limit.
    uint32_t pitchAlign = mode == 0 ? (b == 1 ? 8 : 1) : Max(8 * pipeInterleave / b, 64);
    bool cube = (in.flags & SURFADDR_SF_CUBE) != 0;
    return LinearLayoutCore(in, mode, padLevel, cube, baseAlign, pitchAlign, pOut);
}

uint32_t SurfAddrCalc6::MicroLayout(const SurfAddrSurfaceIn& in, uint32_t mode, uint32_t padLevel,
                                    SurfAddrSurfaceOut* pOut) const {
    uint32_t b = in.bitsPerElement, n = in.numSamples;
    bool cube = (in.flags & SURFADDR_SF_CUBE) != 0;
    SurfAddrDims d{in.width, in.height, in.numSlices};
    if (in.mipLevel > 0) {
        MipLevelDims(in, cube, &padLevel, &d);
        if (mode == 3 && d.slices < 4) mode = 2;
    }
    uint32_t T = Thickness(mode);
    // A row of micro tiles is 8 lines high, so at b bits it takes pitch * b bytes per sample and
    // slice. An interleave of 256 bytes thus needs 32 elements at 8 bits; wider elements stop at
    // the 8-element tile width.
    uint32_t pitchAlign = Max(pipeInterleave / SplitBits3(b) / n / T, 8);
    PadAndStoreLayout(in, mode, padLevel, cube, pipeInterleave, pitchAlign, 8, T, &d, pOut);
    // Computed after PadAndStoreLayout, which takes the dimensions by pointer, so the size follows
    // the values it leaves behind.
    pOut->surfSize = WholeSurfaceBytes(d.pitch, d.height, d.slices, b, n);
    return SURFADDR_OK;
}

// Derives alignments from a macro tile that holds one micro tile for each bank and pipe pair. With
// 2 pipes, 4 banks, a 256-byte interleave and 32-bit elements, mode 4 has a 32x16 macro tile,
// pitch alignment 32 and 2048 bytes, which is one interleave per channel. At 8 bits the pitch
// alignment grows to 128, again 2048 bytes per row.
SurfAddrCalc6::MacroAlign SurfAddrCalc6::MacroAlignments(uint32_t mode, uint32_t bits, uint32_t n) const {
    uint32_t b = SplitBits3(bits);
    if (b == 3) b = 1;
    uint32_t T = Thickness(mode), wf = WidthFactor(mode);
    uint32_t I = pipeInterleave, Q = SampleSplitSize();
    MacroAlign a{};
    a.macroWidth = 8 * numBanks / wf;
    a.macroHeight = 8 * numPipes * wf;
    a.pitch = Max(a.macroWidth * (I / b / (8 * T) / n), a.macroWidth);
    a.height = a.macroHeight;
    uint32_t mt = (a.macroHeight * a.macroWidth * b + 7) / 8;
    uint32_t tn = n * mt;
    // Class 1 doubles the single-sample tile size used as the lower bound of the base alignment,
    // and below it also rounds an odd number of macro tiles up to an even one.
    if (chipClass == 1 && n == 1) tn *= 2;
    uint32_t u = (T * b * n * 64 + 7) / 8;
    uint32_t rowBytes = T == 1 ? (a.pitch * a.macroHeight * b * n + 7) / 8 : (a.pitch * a.macroHeight * b * 4 + 7) / 8;
    // A micro tile larger than the split size is stored in several splits, so the base alignment
    // shrinks by that number: 4096 bytes against 1024 divides it by 4.
    a.base = Max(rowBytes, T == 1 ? tn : I) / (u < Q ? 1 : u / Q);
    if (chipClass == 1 && mode > 3 && ((a.base / mt) % 2) == 1) a.base += mt;
    return a;
}

// Width in elements after which the bank permutation advances, or 0 for modes without swapping.
// Callers must test for 0 before dividing by it.
uint32_t SurfAddrCalc6::BankSwapWidth(uint32_t mode, uint32_t bits, uint32_t n, uint32_t pitch) const {
    if (!IsBankSwapped(mode)) return 0;
    uint32_t b = bits;
    uint32_t perSplit = SampleSplitSize() / (b * 8);
    uint32_t splits = perSplit ? Max(n / perSplit, 1) : 1;
    uint32_t ns = IsThickMode(mode) ? 4 : n;
    uint32_t P = numPipes, B = numBanks, wf = WidthFactor(mode);
    uint32_t bps = Max((b * 8) * ns / splits, 1);
    uint32_t w = rowSize * P * B / Max(P * wf * b * ns / splits, 1);
    uint32_t t = 8 * B * Max(BankSwapSize() / 2 / b, 1);
    // With 2 pipes, 4 banks, row 2048, interleave 256, swap size 256 and 32-bit single-sample
    // elements, w is 256 and t is 128, so w becomes 128. The loop then halves it until it is below
    // twice the pitch, so a pitch of 32 gives 32. A pitch of 0 has to skip the loop, which would
    // otherwise never end.
    if (w >= t) w = Max(pipeInterleave * B * 8 / bps, t);
    while (pitch != 0 && w >= 2 * pitch) w /= 2;
    return w;
}

uint32_t SurfAddrCalc6::MacroLayout(const SurfAddrSurfaceIn& in, uint32_t requested, uint32_t mode,
                                    uint32_t padLevel, SurfAddrSurfaceOut* pOut) const {
    uint32_t b = in.bitsPerElement, n = in.numSamples;
    bool cube = (in.flags & SURFADDR_SF_CUBE) != 0;
    bool depth = (in.flags & SURFADDR_SF_DEPTH) != 0;
    SurfAddrDims d{in.width, in.height, in.numSlices};
    if (in.mipLevel > 0) {
        MipLevelDims(in, cube, &padLevel, &d);
        if (mode == 7 && d.slices < 4) mode = 4;
        // A level that lost the requested thick mode is also measured against the alignments of
        // that mode. If it is too small for them it becomes micro-tiled, and MicroLayout works out
        // the level's dimensions again from the input.
        if (mode != requested && IsThickMacro(requested) && !IsThickMacro(mode)) {
            MacroAlign qa = MacroAlignments(requested, b, n);
            if (d.pitch < Max(pipeInterleave / 8 / SplitBits3(b), 1) * qa.pitch || d.height < qa.height)
                return MicroLayout(in, 2, padLevel, pOut);
        }
    }
    MacroAlign a = MacroAlignments(mode, b, n);
    uint32_t pitchAlign = Max(a.pitch, BankSwapWidth(mode, b, n, d.pitch));
    uint32_t T = Thickness(mode);
    bool thin = !(mode <= 3 || IsThickMacro(mode));
    if (!depth && in.mipLevel == 0 && chipClass == 1 && thin && n == 1 && pipeInterleave / 8 / b / T <= 1) {
        uint32_t MW = a.macroWidth, MH = a.macroHeight;
        // Adds one macro tile when the count of columns, rounded up, is odd and the surface is
        // larger than one macro tile, so the columns become even. With 32-wide macro tiles a pitch
        // of 96 has (96 - 1) / 32 = 2, meaning three columns, and grows to 128.
        if (((d.pitch - 1) / MW) % 2 == 0 && (MW < d.pitch || (((d.height - 1) / MH) % 2 == 0 && MH < d.height)))
            d.pitch += MW;
    }
    PadAndStoreLayout(in, mode, padLevel, cube, a.base, pitchAlign, a.height, T, &d, pOut);
    pOut->surfSize = WholeSurfaceBytes(d.pitch, d.height, d.slices, b, n);
    return SURFADDR_OK;
}

// Element addressing.

uint32_t SurfAddrCalc6::ElemAddrFromCoord(const SurfAddrElemAddrIn* pIn, SurfAddrElemAddrOut* pOut) const {
    const SurfAddrElemAddrIn& in = *pIn;
    uint32_t n = in.numSamples ? in.numSamples : 1;
    // The pitch and height are counts: an element at x = pitch lies in the next row.
    if (in.pipeSwizzle >= numPipes || in.bankSwizzle >= numBanks || in.x >= in.pitch || in.y >= in.height || n > 8 ||
        in.bitsPerElement == 0 || in.bitsPerElement > 128)
        return SURFADDR_INVALID;
    uint32_t mode = in.tileMode, b = in.bitsPerElement;
    uint32_t x = in.x, y = in.y, slice = in.slice, sample = in.sample;
    bool depth = in.isDepth != 0;
    bool comp = depth && in.compBits != 0 && in.compBits != b;
    if (mode <= 1) {
        uint64_t addr;
        uint32_t bit;
        LinearElemAddr(x, y, slice, sample, b, in.pitch, in.height, in.numSlices, &addr, &bit);
        pOut->addr = addr;
        pOut->bitPosition = bit;
        return SURFADDR_OK;
    }
    if (mode <= 3) {
        uint32_t T = mode == 3 ? 4 : 1;
        uint32_t mtb = ((b * 64 + 7) / 8) * T;
        // Micro tiles are stored row by row. With pitch 64, the element x=10 y=9 lies in tile 1 *
        // 8 + 1 = 9, which starts at byte 2304 for 32-bit elements.
        uint32_t tile = (y / 8) * (in.pitch / 8) + x / 8;
        uint64_t sliceBytes = (static_cast<uint64_t>(T) * b * in.pitch * in.height + 7) / 8;
        uint32_t p = PixelIndex(x, y, slice, b, mode, depth ? 1 : 0);
        uint32_t pixelBits = comp ? p * in.compBits + in.tileBase : p * b;
        pOut->addr = static_cast<uint64_t>(tile) * mtb + sliceBytes * (slice / T) + pixelBits / 8;
        pOut->bitPosition = pixelBits % 8;
        return SURFADDR_OK;
    }
    if (mode > 15) {
        pOut->addr = 0;
        pOut->bitPosition = 0;
        return SURFADDR_OK;
    }
    uint32_t P = numPipes, B = numBanks, I = pipeInterleave, Q = SampleSplitSize();
    uint32_t T = Thickness(mode);
    uint32_t mb = T * b * n * 64;
    uint32_t p = PixelIndex(x, y, slice, b, mode, depth ? 1 : 0);
    uint32_t e;
    // Depth data keeps all samples of a pixel together, while colour data stores one complete
    // sample plane after another. That is why the sample number is scaled by the element size in
    // one case and by mb / n in the other.
    if (comp) e = sample * in.compBits + in.tileBase + p * n * in.compBits;
    else if (depth) e = sample * b + p * b * n;
    else e = sample * (mb / n) + p * b;
    pOut->bitPosition = e % 8;
    uint32_t sp = n, sc = 1, k = 0;
    // A tile larger than the split size is cut into sc parts of sp samples. With 32 bits, 8
    // samples and a split size of 1024, the tile has 2048 bytes, so sp is 4 and sc is 2. The first
    // element of colour sample 5 lies at byte 1280, which is part 1, byte 256.
    if (n > 1 && mb / 8 > Q) {
        uint32_t ps = mb / 8 / n;
        sp = Max(Q / ps, 1);
        sc = n / sp;
        uint32_t ss = mb / sc;
        k = e / ss;
        e %= ss;
    }
    e /= 8;
    uint32_t c0 = PixelBank(x, y) * P + PixelPipe(x, y);
    uint32_t sw = in.bankSwizzle * P + in.pipeSwizzle;
    uint32_t st = (IsThickMacro(mode) ? slice / 4 : slice) * Rotation(mode) + sw;
    // Slice rotation and swizzle are added first, then XORed with the coordinate hash and a term
    // that moves successive splits to other banks. The inverse depends on exactly this order. The
    // modulus acts as a mask because both counts are powers of two.
    uint32_t ch = (((B / 2 + 1) * k * P) ^ st ^ c0) % (B * P);
    uint32_t bank = ch / P, pipe = ch % P;
    uint64_t sb = (static_cast<uint64_t>(T) * b * in.pitch * in.height * sp + 7) / 8;
    uint64_t so = sb * ((slice * sc + k) / T);
    uint32_t wf = WidthFactor(mode);
    uint32_t MW = 8 * B / wf, MH = 8 * P * wf;
    uint32_t mi = (y / MH) * (in.pitch / MW) + x / MW;
    uint64_t mtb = (static_cast<uint64_t>(T) * MW * MH * b * sp + 7) / 8;
    uint64_t mo = mi * mtb;
    if (IsBankSwapped(mode)) {
        uint32_t bsw = BankSwapWidth(mode, b, n, in.pitch);
        // Steps through a Gray-code order as x crosses swap widths. With 32-wide macro tiles and a
        // swap width of 64, x=100 rounds to 96 and picks entry 1. With 4 banks the index stays
        // below 4, and so do the entries it reaches, so the bank stays in range.
        if (bsw) bank ^= kBankSwap[((x / MW) * MW / bsw) & (B - 1)];
    }
    uint32_t lB = Log2(B), lP = Log2(P), lI = Log2(I);
    // Macro-tile and slice offsets cover all channels and are divided by their number; e already
    // lies within one channel and must not be.
    uint64_t total = ((mo + so) >> (lB + lP)) + e;
    // Opens a gap above the interleave bits for pipe and bank. With interleave 256, 2 pipes and 4
    // banks, offset 0x1A0 splits into 0x800 and 0xA0; pipe 1 adds 0x100 and bank 2 adds 0x400,
    // giving 0xDA0.
    pOut->addr = ((total & ~static_cast<uint64_t>(I - 1)) << (lB + lP)) | (static_cast<uint64_t>(bank) << (lP + lI)) |
                 (static_cast<uint64_t>(pipe) << lI) | (total & (I - 1));
    return SURFADDR_OK;
}

// Takes an offset in bits. In the depth order the pixel index interleaves x and y bits: with 32
// bits and 4 samples, offset 416 is pixel 3, so x=1 y=1, and sample 1.
void SurfAddrCalc6::MicroTileCoordFromOffset(uint32_t o, const SurfAddrMicroArgs& args, SurfAddrMicroPos* pPos) const {
    uint32_t b = args.bits, n = args.samples;
    uint32_t q;
    if (args.isDepth) {
        pPos->slice = o / (b * 64 * n);
        pPos->sample = (o % (b * n)) / b;
        q = o / (b * n);
        pPos->x = Bit(q, 0) | (Bit(q, 2) << 1) | (Bit(q, 4) << 2);
        pPos->y = Bit(q, 1) | (Bit(q, 3) << 1) | (Bit(q, 5) << 2);
        return;
    }
    // The same quotient is a slice in thick tiles and a sample in thin ones. ElemCoordFromAddr
    // picks the one that applies from the thickness.
    pPos->slice = pPos->sample = o / (b * 64);
    q = (o % (b * 64)) / b;
    // Element sizes outside the table follow the 32-bit order, as the address side does.
    switch (b) {
    case 8:
        pPos->x = q & 7;
        pPos->y = Bit(q, 4) | (Bit(q, 3) << 1) | (Bit(q, 5) << 2);
        break;
    case 16:
        pPos->x = q & 7;
        pPos->y = (q >> 3) & 7;
        break;
    case 64:
        pPos->x = Bit(q, 0) | (Bit(q, 2) << 1) | (Bit(q, 3) << 2);
        pPos->y = Bit(q, 1) | (Bit(q, 4) << 1) | (Bit(q, 5) << 2);
        break;
    case 128:
        pPos->x = Bit(q, 1) | (Bit(q, 2) << 1) | (Bit(q, 3) << 2);
        pPos->y = Bit(q, 0) | (Bit(q, 4) << 1) | (Bit(q, 5) << 2);
        break;
    default:
        pPos->x = Bit(q, 0) | (Bit(q, 1) << 1) | (Bit(q, 3) << 2);
        pPos->y = Bit(q, 2) | (Bit(q, 4) << 1) | (Bit(q, 5) << 2);
        break;
    }
}

uint32_t SurfAddrCalc6::ElemCoordFromAddr(const SurfAddrElemCoordIn* pIn, SurfAddrElemCoordOut* pOut) const {
    const SurfAddrElemCoordIn& in = *pIn;
    uint32_t n = in.numSamples ? in.numSamples : 1;
    if (in.pipeSwizzle >= numPipes || in.bankSwizzle >= numBanks || in.bitPosition >= 8 || n > 8 ||
        in.bitsPerElement == 0 || in.bitsPerElement > 128 || in.pitch == 0 || in.height == 0)
        return SURFADDR_INVALID;
    uint32_t mode = in.tileMode, b = in.bitsPerElement;
    SurfAddrMicroArgs args = {b, n, mode, in.tileBase, in.compBits, 0, in.isDepth};
    SurfAddrMicroPos pos{};
    if (mode <= 1) {
        LinearCoord(in.addr, in.bitPosition, b, in.pitch, in.height, in.numSlices ? in.numSlices : 1, &pos);
    } else if (mode <= 3) {
        MicroTiledCoord(in.addr, in.bitPosition, in.pitch, in.height, args, &pos);
    } else if (mode <= 15) {
        uint32_t P = numPipes, B = numBanks, I = pipeInterleave, Q = SampleSplitSize();
        uint32_t lB = Log2(B), lP = Log2(P), lI = Log2(I);
        uint32_t T = Thickness(mode), wf = WidthFactor(mode);
        uint32_t MW = 8 * B / wf, MH = 8 * P * wf;
        uint64_t A = in.addr;
        uint32_t pipeBits = static_cast<uint32_t>(A >> lI) & (P - 1);
        uint32_t bankBits = static_cast<uint32_t>(A >> (lI + lP)) & (B - 1);
        // Closes the gap left by the pipe and bank bits, which gives the offset inside one
        // channel: 0xDA0 from the address example becomes 0x1A0 again.
        uint64_t a2 = ((A >> (lB + lP + lI)) << lI) | (A & (I - 1));
        uint64_t bitAddr = a2 * 8 + in.bitPosition;
        uint32_t mb = T * b * n * 64;
        uint32_t sc = 1;
        if (n > 1 && mb / 8 > Q) sc = n / Max(Q / (mb / 8 / n), 1);
        uint32_t K = mb / sc;
        // A channel holds one micro-tile split per macro tile, so dividing by its size counts
        // macro tiles across rows, then splits, then slices.
        uint64_t m = bitAddr / K;
        uint32_t o = static_cast<uint32_t>(bitAddr % K);
        uint32_t across = Max(in.pitch / MW, 1);
        uint64_t perSlice = static_cast<uint64_t>(across) * Max(in.height / MH, 1);
        uint32_t macroX = static_cast<uint32_t>(m % across);
        uint32_t macroY = static_cast<uint32_t>((m % perSlice) / across);
        uint32_t k = static_cast<uint32_t>((m / perSlice) % sc);
        uint32_t g = static_cast<uint32_t>((m / perSlice) / sc);
        MicroTileCoordFromOffset(o + K * k, args, &pos);
        uint32_t swap = 0;
        if (IsBankSwapped(mode)) {
            uint32_t bsw = BankSwapWidth(mode, b, n, in.pitch);
            if (bsw) swap = kBankSwap[((macroX * MW) / bsw) & (B - 1)] * P;
        }
        // Undoes the swizzle, rotation, split and swap terms, leaving the pure hash PixelBank * P
        // + PixelPipe. The search below then looks for the micro tile with that hash, since each
        // channel occurs once per macro tile.
        uint32_t c = ((g * Rotation(mode) + (in.pipeSwizzle | (in.bankSwizzle << lP))) ^ (pipeBits | (bankBits << lP)) ^
                      ((B / 2 + 1) * P * k) ^ swap) &
                     (B * P - 1);
        uint32_t mx = 0, my = 0;
        for (uint32_t ty = 0; ty < MH / 8; ++ty) {
            for (uint32_t tx = 0; tx < MW / 8; ++tx) {
                uint32_t px = macroX * MW + 8 * tx, py = macroY * MH + 8 * ty;
                if (PixelBank(px, py) * P + PixelPipe(px, py) == c) {
                    mx = tx, my = ty;
                    // The break leaves just the inner loop; this ends the outer one.
                    ty = MH;
                    break;
                }
            }
        }
        pOut->x = macroX * MW + 8 * mx + pos.x;
        pOut->y = macroY * MH + 8 * my + pos.y;
        pOut->slice = T > 1 ? g * 4 + pos.slice : g;
        pOut->sample = T > 1 ? 0 : pos.sample;
        return SURFADDR_OK;
    }
    pOut->x = pos.x;
    pOut->y = pos.y;
    pOut->slice = pos.slice;
    pOut->sample = pos.sample;
    return SURFADDR_OK;
}

// Swizzles and metadata parameters.

uint32_t SurfAddrCalc6::SliceSwizzle(const SurfAddrSurfaceSwizzleIn* pIn, SurfAddrSurfaceSwizzleOut* pOut) const {
    uint32_t mode = pIn->tileMode;
    if (mode < 4 || mode > 17) {
        pOut->swizzle = 0;
        return SURFADDR_OK;
    }
    uint32_t T = Thickness(mode);
    // The base swizzle counts as a channel number here, bank * pipes + pipe, so adding the
    // rotation carries from pipe into bank.
    uint32_t v = (pIn->baseSwizzle + (pIn->slice / T) * Rotation(mode)) & (numBanks * numPipes - 1);
    pOut->swizzle = static_cast<uint32_t>((pIn->baseAddr >> 8) ^ ((static_cast<uint64_t>(v) * pipeInterleave) >> 8));
    return SURFADDR_OK;
}

uint32_t SurfAddrCalc6::SplitSwizzle(const SurfAddrSplitSwizzleIn* pIn, SurfAddrSplitSwizzleOut* pOut) const {
    // Swizzle words count 256-byte units. With a 512-byte interleave and 2 pipes, word 6 is
    // channel 3, so pipe 1 and bank 1; MergeSwizzle turns those back into 6 when the base address
    // is 0.
    uint32_t v = pIn->swizzle / (pipeInterleave >> 8);
    pOut->pipeSwizzle = v & (numPipes - 1);
    pOut->bankSwizzle = (v / numPipes) & (numBanks - 1);
    return SURFADDR_OK;
}

uint32_t SurfAddrCalc6::MergeSwizzle(uint32_t bank, uint32_t pipe, const SurfAddrTileInfo*, uint64_t baseAddr,
                                     uint32_t* pSwizzle) const {
    if (pSwizzle == nullptr) return SURFADDR_INVALID;
    uint64_t v = static_cast<uint64_t>(pipe + (bank << Log2(numPipes))) * pipeInterleave;
    *pSwizzle = static_cast<uint32_t>((baseAddr >> 8) ^ (v >> 8));
    return SURFADDR_OK;
}

uint32_t SurfAddrCalc6::MetaBaseAlign(uint32_t isLinear, uint32_t pipes) const {
    uint32_t a = pipes * pipeInterleave;
    // Linear metadata needs at least 2048 bytes per pipe, whatever the interleave.
    if (isLinear) a = Max(a, (pipes * 16384 + 7) / 8);
    return a;
}

uint32_t SurfAddrCalc6::HtileElementBits(bool block8x, bool block8y) const {
    return 32 * (block8x ? 1 : 2) * (block8y ? 1 : 2);
}

uint64_t SurfAddrCalc6::HtileBytes(uint32_t pitch, uint32_t height, uint32_t bits, uint32_t isLinear, uint32_t slices,
                                   uint32_t baseAlign) const {
    // The element size applies to a block of 64 pixels. A 256x256 slice at 32 bits takes 4096
    // bytes, which 8 pipes then round up to 16384.
    uint64_t raw = ((static_cast<uint64_t>(pitch) * height * bits * slices) / 64 + 7) / 8;
    uint64_t bytes = AlignAny64(raw, static_cast<uint64_t>(numPipes) * 2048);
    if (isLinear) bytes = AlignAny64(bytes, baseAlign);
    return bytes;
}

uint32_t SurfAddrCalc6::FmaskLayout(const SurfAddrFmaskIn* pIn, SurfAddrFmaskOut* pOut) const {
    uint32_t s = pIn->numSamples;
    // Bits needed per sample for 2, 4 or 8 samples; other counts leave 0 and are rejected.
    uint32_t bits = s == 2 ? 1 : s == 4 ? 2 : s == 8 ? 3 : 0;
    if (bits == 0) return SURFADDR_INVALID;
    // This family has no per-surface tile parameters.
    return FmaskSurfaceLayout(*pIn, bits, s, nullptr, nullptr, pOut);
}

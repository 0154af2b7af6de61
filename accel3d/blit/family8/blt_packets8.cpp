// Family-8 packet writers, the initial GPU state and the clear-state register tables.
#include "blt_packets8.h"
#include <iterator>

namespace {

// Builds the command words for family 8. Each packet writer packs its arguments into the bit
// fields of one packet and hands the words to Emit, or to Reserve for the variable-length draw.
// Writers that carry GPU addresses first record a reference for each patched word, giving its
// index within the packet about to be emitted. WriteInitialState and WriteClearStateTable instead
// send long runs of register writes, choosing between two register layouts by chip class or by
// argument. The tables below feed only WriteClearStateTable.
constexpr uint32_t kOne = 0x3F800000;  // 1.0f

// A register run; Repeat > 1 writes that many runs, each two registers after the previous one.
struct ZeroRange {
    // For example {0xA0B4, 1, 17} zeroes 0xA0B4, 0xA0B6 and so on up to 0xA0D4, leaving the odd
    // registers between them to the value tables.
    uint32_t Reg, Count, Repeat;
};
// Count registers Stride apart, all of the value; with a nonzero Second the register after each
// gets Second (the scissor pairs).
struct RegValue {
    // A Second of zero means no paired write, so a pair whose second register must be zero cannot
    // be expressed here and belongs in the zero ranges.
    uint32_t Reg, Value, Count, Stride, Second;
};

// The zero ranges of the two clear-state tables; the second differs where the layouts differ.
constexpr ZeroRange kZeroA[] = {
    {0xA000, 6, 1},   {0xA00A, 3, 1},  {0xA010, 8, 1},  {0xA050, 49, 1},  {0xA084, 1, 4},   {0xA08D, 3, 1},
    {0xA0B4, 1, 17},  {0xA0D6, 1, 1},  {0xA0E0, 32, 1}, {0xA101, 8, 1},   {0xA10C, 166, 1}, {0xA1B3, 11, 1},
    {0xA1C8, 1, 1},   {0xA1CB, 12, 1}, {0xA1E0, 8, 1},  {0xA1F5, 6, 1},   {0xA200, 1, 1},   {0xA202, 1, 1},
    {0xA204, 7, 1},   {0xA20C, 3, 1},  {0xA210, 4, 1},  {0xA217, 3, 1},   {0xA21D, 3, 1},   {0xA223, 3, 1},
    {0xA229, 2, 1},   {0xA22E, 3, 1},  {0xA234, 3, 1},  {0xA23A, 3, 1},   {0xA23E, 1, 1},   {0xA240, 6, 1},
    {0xA247, 7, 1},   {0xA250, 65, 1}, {0xA292, 6, 1},  {0xA29B, 1, 1},   {0xA29E, 2, 1},   {0xA2A1, 2, 1},
    {0xA2A5, 1, 1},   {0xA2A8, 2, 1},  {0xA2AD, 6, 1},  {0xA2B4, 20, 1},  {0xA2CA, 3, 1},   {0xA2CE, 1, 1},
    {0xA2D1, 12, 1},  {0xA2DE, 9, 1},  {0xA301, 1, 1},  {0xA307, 8, 1},   {0xA310, 4, 1},   {0xA318, 148, 1},
    {0xA3C0, 64, 1},
};
// The gaps are deliberate: 0xA2F7 and 0xA2F9 to 0xA2FD are skipped because kValuesB sets them,
// where layout A has 0xA300 and 0xA302 to 0xA306. No register is in both the zero and the value
// table of a layout; keep it so when editing, or the later value pass decides the result.
constexpr ZeroRange kZeroB[] = {
    {0xA000, 6, 1},   {0xA00A, 3, 1},  {0xA00F, 9, 1},  {0xA050, 49, 1},  {0xA084, 1, 4},   {0xA08D, 3, 1},
    {0xA0B4, 1, 17},  {0xA0D6, 5, 1},  {0xA0E0, 32, 1}, {0xA101, 8, 1},   {0xA10C, 166, 1}, {0xA1B3, 16, 1},
    {0xA1C8, 1, 1},   {0xA1CC, 1, 1},  {0xA1D0, 12, 1}, {0xA1E0, 8, 1},   {0xA1F5, 6, 1},   {0xA200, 3, 1},
    {0xA204, 7, 1},   {0xA20C, 2, 1},  {0xA210, 4, 1},  {0xA217, 3, 1},   {0xA21D, 3, 1},   {0xA223, 3, 1},
    {0xA229, 2, 1},   {0xA22E, 3, 1},  {0xA234, 3, 1},  {0xA23A, 3, 1},   {0xA23E, 1, 1},   {0xA240, 6, 1},
    {0xA247, 8, 1},   {0xA250, 65, 1}, {0xA292, 6, 1},  {0xA29B, 2, 1},   {0xA29E, 2, 1},   {0xA2A1, 2, 1},
    {0xA2A5, 1, 1},   {0xA2A8, 3, 1},  {0xA2AD, 6, 1},  {0xA2B4, 20, 1},  {0xA2CA, 3, 1},   {0xA2CE, 1, 1},
    {0xA2D1, 6, 1},   {0xA2DB, 2, 1},  {0xA2DE, 9, 1},  {0xA2F5, 2, 1},   {0xA2F8, 1, 1},   {0xA2FE, 22, 1},
    {0xA318, 148, 1}, {0xA3C0, 64, 1},
};

// Scissor pairs: A090/A091, then every second pair from A094/A095 to A0B2/A0B3.
#define BLT8_SCISSOR_PAIRS {0xA090, 0x80000000, 1, 1, 0x40004000}, {0xA094, 0x80000000, 16, 2, 0x40004000}
// Entries valid at the same register numbers in both layouts. A register that moves between
// layouts has to go into kValuesA and kValuesB separately.
#define BLT8_COMMON_VALUES                                                                               \
    {0xA00D, 0x40004000, 1, 1, 0}, {0xA081, 0x80000000, 1, 1, 0}, {0xA082, 0x40004000, 1, 1, 0},                  \
        {0xA083, 0xFFFF, 1, 1, 0}, {0xA085, 0x40004000, 4, 2, 0}, {0xA08C, 0xAAAAAAAA, 1, 1, 0}, BLT8_SCISSOR_PAIRS, \
        {0xA0B5, kOne, 16, 2, 0}, {0xA316, 0xE, 1, 1, 0}, {0xA317, 0x10, 1, 1, 0}, {0xA100, 0xFFFFFFFF, 1, 1, 0},    \
        {0xA203, 0x200, 1, 1, 0}, {0xA1C9, 0x3FFF, 1, 1, 0}
constexpr RegValue kValuesA[] = {
    {0xA1B2, 1, 1, 1, 0}, {0xA300, 0x1000, 1, 1, 0}, {0xA302, 5, 1, 1, 0}, {0xA303, kOne, 4, 1, 0}, {0xA30F, 0xFFFFFFFF, 1, 1, 0},
    BLT8_COMMON_VALUES, {0xA1CA, 1, 1, 1, 0},
};
constexpr RegValue kValuesB[] = {
    {0xA1B2, 1, 1, 1, 0}, {0xA2F7, 0x1000, 1, 1, 0}, {0xA2F9, 5, 1, 1, 0}, {0xA2FA, kOne, 4, 1, 0}, BLT8_COMMON_VALUES,
};
#undef BLT8_COMMON_VALUES
#undef BLT8_SCISSOR_PAIRS

struct PipeSizes {
    uint32_t A, B, C, D;
};
// The large flag is tested first, so it wins if a chip class carries both flags; a class with
// neither gets the smallest set.
PipeSizes PipeSizesOf(uint32_t chipClass) {
    if (chipClass & BLT8_CLASS_LARGE_PIPES) return {384, 128, 56, 192};
    if (chipClass & BLT8_CLASS_MEDIUM_PIPES) return {192, 64, 56, 192};
    return {192, 64, 48, 144};
}

}  // namespace

// Count and start take 12 bits each and step the top 8; higher bits are dropped. Count 3, start 1,
// step 2 packs to 0x02001003.
void BltPacketWriter8::WriteLoopConst(uint32_t index, uint32_t count, uint32_t start, uint32_t step) {
    Emit({0xC0016C00, index, (count & 0xFFF) | ((start << 12) & 0xFFF000) | step << 24});
}

// Draws rectangles without a vertex buffer: the corners themselves travel as 32-bit indices, x in
// the high half and y in the low half. Each rectangle sends top-left, top-right and bottom-right;
// the fourth corner is never sent. Rectangle (10, 20)-(30, 40) becomes 0x000A0014, 0x001E0014,
// 0x001E0028.
void BltPacketWriter8::WriteDrawImmediate(const BltRect* rects, uint32_t n, bool predicated) {
    // One header, the index count, one control word and three words per rectangle. If the space
    // cannot be had, nothing is written.
    uint32_t* p = Reserve(3 * n + 3);
    if (p == nullptr) return;
    // The packet's count field is the number of words after the header minus one, so 3n + 2 words
    // give 3n + 1. The field has 14 bits, which limits n to 5460. Bit 0 makes the packet obey
    // predication.
    p[0] = (0xC0002E00 + ((3 * n + 1) << 16)) | (predicated ? 1u : 0u);
    p[1] = 3 * n;
    p[2] = 1;
    // Clamping keeps each coordinate inside its 16 bits; a negative x or y would otherwise spill
    // into, or wrap within, the packed word.
    auto clamp = [](int32_t v) { return (uint32_t)(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v); };
    for (uint32_t i = 0; i < n; ++i) {
        const BltRect& r = rects[i];
        const uint32_t x0 = clamp(r.left), y0 = clamp(r.top), x1 = clamp(r.right), y1 = clamp(r.bottom);
        p[3 + 3 * i] = x0 << 16 | y0;
        p[4 + 3 * i] = x1 << 16 | y0;
        p[5 + 3 * i] = x1 << 16 | y1;
    }
}

// Only the low four bits of the code survive the shift.
void BltPacketWriter8::WritePreambleControl(uint32_t code) { Emit({0xC0004A00, code << 28}); }

void BltPacketWriter8::WriteRaw(uint32_t first, uint32_t second) { Emit({first, second}); }

void BltPacketWriter8::WriteClearState(bool compute) { Emit({0xC0001200 | (compute ? 2u : 0u), 0}); }

// Bits 20 and 31 are set whatever the caller passes, and bits 29 and 30 are always cleared. The
// size of 0xFFFFFFFF with base 0 makes the sync cover the whole range instead of one surface.
void BltPacketWriter8::WriteSurfaceSync(uint32_t coherenceBits) {
    Emit({0xC0034300, (coherenceBits & 0x1FEFFFFF) | 0x80100000, 0xFFFFFFFF, 0, 10});
}

void BltPacketWriter8::WriteWorkAreaBase(void* allocation, uint64_t address) {
    // Equals the address in 256-byte units with the low nine bits cleared, so the base is rounded
    // down to 128 KiB: 0x12345678 gives 0x123400.
    const uint32_t word = (uint32_t)(address >> 17) << 9;
    Reloc(allocation, word, 122, 0, 1, 0);
    Emit({0xC0006200, word});
}

// A null source turns the copy into a fill: fillWord takes the place of the low source address and
// no source reference is recorded. The byte count keeps 21 bits, so a caller must split anything
// above 0x1FFFFF bytes; exactly 2 MiB would encode as 0.
void BltPacketWriter8::WriteCpDma(const CpDmaSide& destination, const CpDmaSide* source, uint32_t fillWord,
                                  uint32_t bytes, bool last, bool rawWait) {
    const bool fill = source == nullptr;
    const uint32_t srcLow = fill ? fillWord : (uint32_t)source->Address;
    const uint32_t srcHigh = fill ? 0 : (uint32_t)(source->Address >> 32) & 0xFF;
    const uint32_t dstLow = (uint32_t)destination.Address, dstHigh = (uint32_t)(destination.Address >> 32);
    if (!fill) RelocPair(source->Allocation, 0, {srcLow, 19, 1}, {srcHigh, 110, 2});
    RelocPair(destination.Allocation, 0, {dstLow, 20, 3}, {dstHigh, 111, 4});
    // The high source address shares this word with the flags in bits 27, 30 and 31, which is why
    // it is masked to 8 bits above.
    const uint32_t word2 = (fill ? 1u : 0u) << 30 | (last ? 1u : 0u) << 31 | (rawWait ? 1u : 0u) << 27 | srcHigh;
    Emit({0xC0044100, srcLow, word2, dstLow, dstHigh, bytes & 0x1FFFFF});
}

// Copies whole dwords: the low two address bits are dropped and the length keeps 20 bits, so at
// most 0xFFFFF dwords per packet. A side without an allocation gets no reference, and its address
// goes out as given.
void BltPacketWriter8::WriteDmaCopy(const CpDmaSide& destination, const CpDmaSide& source, uint32_t dwords,
                                    bool convert) {
    const uint32_t dstLow = (uint32_t)destination.Address & ~3u, srcLow = (uint32_t)source.Address & ~3u;
    const uint32_t dstHigh = (uint32_t)(destination.Address >> 32) & 0xFF;
    const uint32_t srcHigh = (uint32_t)(source.Address >> 32) & 0xFF;
    // The last number of each entry is the word's index in the packet below, where low words come
    // before high words and destination before source. Reordering the Emit list means changing
    // these too.
    if (source.Allocation) RelocPair(source.Allocation, 0, {srcLow, 84, 2}, {srcHigh, 115, 4});
    if (destination.Allocation) RelocPair(destination.Allocation, 0, {dstLow, 85, 1}, {dstHigh, 116, 3});
    Emit({(dwords & 0xFFFFF) | (convert ? 0x38000000u : 0x30000000u), dstLow, srcLow, dstHigh, srcHigh});
}

// The tiled surface always fills the base word and the linear address the last two, whichever way
// the data moves; only bit 31 of the info word gives the direction.
void BltPacketWriter8::WriteDmaTiledCopy(const BltSurfaceDesc& tiled, uint32_t startRow, const BltSurfaceDesc& linear,
                                         uint64_t linearAddress, uint32_t dwords, bool toLinear,
                                         uint32_t elementCode) {
    const uint32_t* t = tiled.TilingParams;
    // The base is in 256-byte units, and the tile swizzle is merged into its low bits.
    const uint32_t base = (uint32_t)(tiled.GpuAddress.Value() >> 8) | tiled.BaseTileSwizzle;
    const uint32_t low = (uint32_t)linearAddress & ~3u, high = (uint32_t)(linearAddress >> 32) & 0xFF;
    RelocPair(linear.Allocation, 0, {low, 87, 7}, {high, 117, 8});
    Reloc(tiled.Allocation, base, 86, 0, 1, 0);
    const uint32_t info = (t[6] & 3) << 16 | (t[3] & 3) << 18 | (t[4] & 3) << 21 | (elementCode & 7) << 24 |
                          (tiled.TileMode & 0xF) << 27 | (toLinear ? 1u : 0u) << 31;
    // Sizes are stored minus one, with pitch and slice in units of 8 and 64 elements. Pitch 256
    // and padded height 128 give 31, 127 and a slice field of 511. Pitch must be at least 8, or
    // the subtraction wraps.
    const uint32_t size = ((tiled.PaddedHeight - 1) & 0x1FFF) << 16 | ((tiled.Pitch / 8 - 1) & 0x7FF);
    // The product is taken in 64 bits so that a large pitch times height does not overflow before
    // the division.
    const uint32_t slice = (uint32_t)((uint64_t)tiled.Pitch * tiled.PaddedHeight / 64 - 1) & 0x3FFFFF;
    const uint32_t rows = (t[0] & 7) << 21 | (t[2] & 3) << 25 | (tiled.IsDepth ? 1u << 28 : 0) | (startRow & 0x3FFF);
    Emit({(dwords & 0xFFFFF) | 0x30800000, base, info, size, slice, (tiled.SliceIndex & 0x7FF) << 18, rows, low, high});
}

// Sends configuration registers first, then the context registers, either by one clear-state
// packet or one by one, and last a few values common to both ways.
void BltPacketWriter8::WriteInitialState(uint32_t chipClass, uint32_t createFlags) {
    const bool layoutB = (chipClass & BLT8_CLASS_LAYOUT_B) != 0;
    if (chipClass & BLT8_CLASS_CHIP95) Emit({0xC0036100, 0, 0, 0, 0});
    WriteConfigReg(0x2010, 0x8000);
    WriteConfigReg(0x200B, 0xC0000000);
    if (!layoutB) {
        const PipeSizes p = PipeSizesOf(chipClass);
        WriteConfigReg(0x2363, 0);
        WriteConfigReg(0x2300, (createFlags & 0x10) ? 0xE4000002 : 0xE4000003);
        WriteConfigReg(0x2301, 0x403E00BA);
        for (uint32_t r = 0x2302; r <= 0x2305; ++r) WriteConfigReg(r, 0);
        // With the large sizes this writes 0x38C0 here and 0x00800180 to 0x2308.
        WriteConfigReg(0x2306, p.C << 8 | p.D);
        WriteConfigReg(0x2307, 0);
        WriteConfigReg(0x2308, p.B << 16 | (p.A & 0xFFF));
        WriteConfigReg(0x2309, 0);
        WriteConfigReg(0x230A, 0);
        for (uint32_t r = 0x2388; r <= 0x238A; ++r) WriteConfigReg(r, 0xFFFFFFFF);
        WriteConfigReg(0x238B, 0x10001000);
    } else {
        WriteConfigReg(0x2363, 256);
        WriteConfigReg(0x2365, 0);
        WriteConfigReg(0x2300, 26);
        WriteConfigReg(0x2301, 0x40000000);
        WriteConfigReg(0x2304, 0);
        WriteConfigReg(0x2305, 0);
        for (uint32_t r = 0x2388; r <= 0x238A; ++r) WriteConfigReg(r, 0xFFFFFFFF);
        WriteConfigReg(0x238D, 0xFFFF);
    }

    // The clear-state packet replaces the whole list of single writes in the other branch.
    if (createFlags & BLT_CREATE_LARGE_DEVICE_INFO) {
        WriteClearState(false);
    } else {
        if (layoutB) WriteContextReg(0xA2AA, 255);
        for (uint32_t r : {0xA101u, 0xA102u, 0xA103u, 0xA284u, 0xA290u, 0xA2A1u, 0xA2A5u, 0xA2A8u, 0xA2A9u, 0xA2ADu,
                           0xA2AEu, 0xA2D5u, 0xA2E5u, 0xA2E6u})
            WriteContextReg(r, 0);
        WriteContextReg(0xA100, 0xFFFFFFFF);
        WriteContextReg(0xA316, 14);
        WriteContextReg(0xA317, 16);
        // Scissors over the whole 16384 x 16384 space with the window offset disabled.
        WriteContextReg(0xA081, 0x80000000);
        WriteContextReg(0xA082, 0x40004000);
        WriteContextReg(0xA08D, 0);
        for (uint32_t r : {0xA090u, 0xA094u}) {
            WriteContextReg(r, 0x80000000);
            WriteContextReg(r + 1, 0x40004000);
        }
        WriteContextReg(0xA0B4, 0);
        WriteContextReg(0xA0B5, kOne);
        WriteContextReg(0xA207, 0);
        WriteContextReg(0xA208, 0);
        for (uint32_t r = 0xA2DE; r <= 0xA2E3; ++r) WriteContextReg(r, 0);
        // The same five registers sit at different addresses in the two layouts; the first takes 5
        // and the next four 1.0.
        const uint32_t viewport = layoutB ? 0xA2F9 : 0xA302;
        WriteContextReg(viewport, 5);
        for (uint32_t r = viewport + 1; r <= viewport + 4; ++r) WriteContextReg(r, kOne);
        if (layoutB) WriteContextReg(0xA30E, 0xFFFFFFFF);
        WriteContextReg(0xA30F, 0xFFFFFFFF);
        for (uint32_t r : {0xA229u, 0xA22Au, 0xA23Bu, 0xA244u, 0xA245u, 0xA1B6u, 0xA1B7u}) WriteContextReg(r, 0);
        if (layoutB)
            for (uint32_t r = 0xA1BE; r <= 0xA1C2; ++r) WriteContextReg(r, 0);
        for (uint32_t r : {0xA104u, 0xA2DCu, 0xA010u, 0xA011u}) WriteContextReg(r, 0);
        // The last step, k = 8, reaches 0xA394; from there the spacing drops to seven registers,
        // which the next line continues.
        for (uint32_t k = 0; k < 9; ++k) WriteContextReg(0xA31C + 15 * k, 0);
        for (uint32_t r : {0xA39Bu, 0xA3A2u, 0xA3A9u}) WriteContextReg(r, 0);
    }

    // These follow both branches because they differ from the clear-state table: it holds
    // 0xAAAAAAAA for 0xA08C and 1 for 0xA1B2. Placed before the clear-state packet, they could be
    // reset by it.
    WriteInstanceCount(1);
    WriteContextReg(0xA08C, 0xAA99AAAA);
    WriteContextReg(0xA204, 0x90000);
    WriteContextReg(0xA205, 4);
    WriteContextReg(0xA206, 768);
    WriteContextReg(0xA1B2, 0);
    WriteContextReg(0xA001, 1);
}

// Writes the chosen layout's defaults register by register, zero ranges first and then the nonzero
// values. The layout must match the chip, since the same address can mean a different register in
// the other one.
void BltPacketWriter8::WriteClearStateTable(bool layoutB) {
    const ZeroRange* zeros = layoutB ? kZeroB : kZeroA;
    const size_t zeroCount = layoutB ? std::size(kZeroB) : std::size(kZeroA);
    for (size_t i = 0; i < zeroCount; ++i)
        for (uint32_t k = 0; k < zeros[i].Repeat; ++k) ZeroContextRegs(zeros[i].Reg + 2 * k, zeros[i].Count);
    const RegValue* values = layoutB ? kValuesB : kValuesA;
    const size_t valueCount = layoutB ? std::size(kValuesB) : std::size(kValuesA);
    for (size_t i = 0; i < valueCount; ++i) {
        const RegValue& v = values[i];
        for (uint32_t k = 0; k < v.Count; ++k) {
            WriteContextReg(v.Reg + k * v.Stride, v.Value);
            if (v.Second) WriteContextReg(v.Reg + k * v.Stride + 1, v.Second);
        }
    }
}

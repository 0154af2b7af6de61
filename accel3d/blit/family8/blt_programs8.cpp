// The family-8 program tables: sizes and register lists of the 4 vertex and 58 pixel programs in
// their two variants (the second for the layout-variant chips, which have only some of them). A
// program's code is what the build compiled from its IL (blt_compiled8.inc); one whose compile
// stopped keeps a placeholder of its stated size.
#include <algorithm>
#include <array>
#include <utility>
#include "blt_device8.h"

namespace {

// Expands compact rows into register lists at compile time and, at run time, links them with the
// compiled code into the device's program set. The two Make functions build each list twice, once
// per chip layout, and BuildPrograms picks one set with LayoutB(). Entries are numbered vertex
// programs first, so pixel program p is entry 4 + p, here and in kBltCompiled8. The program set
// keeps pointers into these tables, so they need static lifetime and nothing is freed. A program
// the chosen layout lacks leaves an empty entry, which the binding code recognises by its zero
// code size.
constexpr uint32_t kLayoutBResource = 0x100;  // set in the first resource word of the second variant

// Size is the number of bytes the compiled code has to fit. OutputCount is how many leading pairs
// of kVertexOutputs the program sends, so it must not exceed 2. BuildPrograms skips a row with
// InLayoutB false on second-layout chips.
struct VertexRow {
    uint32_t Size, A218, A1B1, OutputCount;
    bool InLayoutB;
};
// Program 1 has no second-layout variant. ProgramsOf8 picks it for a kind 1 operation drawn as a
// rectangle list, and on that layout the empty entry makes CheckPrograms report the operation as
// unsupported.
constexpr VertexRow kVertex[BLT8_VERTEX_PROGRAMS] = {
    {400, 1, 1, 0, true},
    {328, 1, 1, 0, false},
    {416, 2, 1, 1, true},
    {432, 3, 3, 2, true},
};
// Used as a prefix: program 2 sends the first pair, program 3 both, programs 0 and 1 none.
constexpr BltRegPair kVertexOutputs[2] = {{0xA187, 0}, {0xA188, 0x1010101}};

constexpr uint32_t kOwnVertex = 3;
// The indices are layout, program, pair. Layout 1 ORs 0x100 into the 0xA218 value, so program 3
// has 3 in the first layout and 0x103 in the second. Rows missing from the second layout are
// expanded as well, but BuildPrograms never links those.
constexpr std::array<std::array<std::array<BltRegPair, kOwnVertex>, BLT8_VERTEX_PROGRAMS>, 2> MakeVertexOwn() {
    std::array<std::array<std::array<BltRegPair, kOwnVertex>, BLT8_VERTEX_PROGRAMS>, 2> own{};
    for (uint32_t t = 0; t < 2; ++t)
        for (uint32_t v = 0; v < BLT8_VERTEX_PROGRAMS; ++v) {
            const VertexRow& r = kVertex[v];
            own[t][v] = {{{0xA219, 0xC0}, {0xA218, r.A218 | (t ? kLayoutBResource : 0)}, {0xA1B1, r.A1B1}}};
        }
    return own;
}
constexpr auto kVertexOwn = MakeVertexOwn();

// A pixel row: size (0 = absent), 0xA211, 0xA1B3, 0xA213, 0xA08F, 0xA203, 0xA1B4, the second list
// (0 none, 1 0xA191, 2 0xA191 and 0xA192), and whether the second variant has it.
struct PixelRow {
    uint32_t Size, A211, A1B3, A213, A08F, A203, A1B4, List2;
    bool InLayoutB;
};
// In the rows below the 0xA1B3 value goes with the length of the second list: S1 with one pair, S2
// with two, SX with none. Keep the two in step when adding a row.
constexpr uint32_t S1 = 0x10000001, S2 = 0x10000002, SX = 0x10000100;
// The usual values; rows spell out only what differs.
constexpr PixelRow P(uint32_t size, uint32_t a211, uint32_t a1b3 = S1, uint32_t list2 = 1, bool inB = false) {
    // The values are positional and must follow the field order of PixelRow: 2, 0xF and 0x4210 go
    // to 0xA213, 0xA08F and 0xA203, and the 0 goes to 0xA1B4.
    return {size, a211, a1b3, 2, 0xF, 0x4210, 0, list2, inB};
}
// Takes the row by value, so a variant can be derived without altering the row it starts from.
constexpr PixelRow With(PixelRow r, uint32_t a213, uint32_t a08f, uint32_t a203) {
    r.A213 = a213, r.A08F = a08f, r.A203 = a203;
    return r;
}
constexpr PixelRow Extended(uint32_t size, uint32_t a211) { return P(size, a211, SX, 0); }
// Serves as PS9 and PS21; ResolveProgram8 picks the latter whenever there is a depth target. Its
// 0xA08F value is 0 where the usual row has 0xF.
constexpr PixelRow kCopyKey = With(P(416, 2), 1, 0, 0x4213);
// Differs from kCopyKey in 0xA1B4 alone. ProgramsOf8 takes it, as PS10, for kind 10 with two or
// more samples and PS9 for fewer.
constexpr PixelRow kCopyKeyOffset = [] {
    PixelRow r = kCopyKey;
    r.A1B4 = 0x3000000;
    return r;
}();

// A row's position is the number ProgramsOf8 returns and also selects the compiled code, so
// inserting or deleting a row shifts both; a dropped program leaves an empty row, as 45 does. The
// second layout has nine rows: 0 to 3, 7, 20 and 22 to 24. Bit 8 of the 0xA211 value does not
// identify the layout, since PS32 has 0x106 in the first.
constexpr PixelRow kPixel[BLT8_PIXEL_PROGRAMS] = {
    P(264, 1, 0x10000000, 0, true),                       // 0
    P(288, 1, 0x10000000, 0, true),                       // 1
    P(320, 2, S1, 1, true),                               // 2
    P(400, 1, S1, 1, true),                               // 3
    P(400, 2),                                            // 4
    P(400, 1),                                            // 5
    With(P(672, 4, S2, 2), 2, 0xF, 0x4250),               // 6
    P(400, 1, S1, 1, true),                               // 7
    P(416, 2),                                            // 8
    kCopyKey,                                             // 9
    kCopyKeyOffset,                                       // 10
    P(560, 2),                                            // 11
    P(544, 2),                                            // 12
    P(448, 3),                                            // 13
    P(432, 3),                                            // 14
    P(400, 1),                                            // 15
    P(544, 2, S2, 2),                                     // 16
    P(768, 6, S2, 2),                                     // 17
    P(416, 2),                                            // 18
    P(528, 1),                                            // 19
    P(400, 1, S1, 1, true),                               // 20
    kCopyKey,                                             // 21
    P(416, 2, S1, 1, true),                               // 22
    P(704, 4, S1, 1, true),                               // 23
    P(1024, 8, S1, 1, true),                              // 24
    P(704, 4),                                            // 25
    P(864, 6),                                            // 26
    P(864, 6),                                            // 27
    P(1024, 8),                                           // 28
    P(1344, 0xC),                                         // 29
    P(1536, 0xF),                                         // 30
    P(560, 2),                                            // 31
    P(736, 0x106),                                        // 32
    P(1184, 0x10A),                                       // 33
    P(880, 7),                                            // 34
    P(1072, 0xB),                                         // 35
    P(1184, 0x10B),                                       // 36
    P(1376, 0x10F),                                       // 37
    P(1824, 0x113),                                       // 38
    P(2272, 0x113),                                       // 39
    P(3184, 0x109, S2, 2),                                // 40
    P(544, 2),                                            // 41
    With(Extended(528, 4), 4, 0xFF, 0x4210),              // 42
    With(Extended(1344, 6), 6, 0xFFF, 0x4210),            // 43
    With(Extended(2048, 0xA), 6, 0xFFF, 0x4210),          // 44
    {},                                                   // 45: absent
    With(Extended(1040, 0x106), 3, 0xF, 0x4211),          // 46
    Extended(10000, 0x213),                               // 47
    Extended(17808, 0x215),                               // 48
    With(Extended(13152, 0x112), 2, 0xF, 0x4250),         // 49
    With(Extended(25504, 0x119), 2, 0xF, 0x4250),         // 50
    With(Extended(1488, 0x106), 6, 0xFFF, 0x4210),        // 51
    With(Extended(2320, 0x109), 6, 0xFFF, 0x4210),        // 52
    With(Extended(13536, 0x113), 2, 0xF, 0x4250),         // 53
    With(Extended(26016, 0x119), 2, 0xF, 0x4250),         // 54
    P(576, 4),                                            // 55
    P(736, 6),                                            // 56
    P(416, 1),                                            // 57
};
// 26016 is the largest Size in the table, that of PS54. A bigger row needs this figure raised too,
// or the check no longer covers it.
static_assert(26016 <= BLT_PLACEHOLDER_BYTES);

constexpr uint32_t kOwnPixel = 8;
// Works as MakeVertexOwn does, with eight pairs. PS24, for example, gets 8 in 0xA211 in the first
// layout and 0x108 in the second.
constexpr std::array<std::array<std::array<BltRegPair, kOwnPixel>, BLT8_PIXEL_PROGRAMS>, 2> MakePixelOwn() {
    std::array<std::array<std::array<BltRegPair, kOwnPixel>, BLT8_PIXEL_PROGRAMS>, 2> own{};
    for (uint32_t t = 0; t < 2; ++t)
        for (uint32_t p = 0; p < BLT8_PIXEL_PROGRAMS; ++p) {
            const PixelRow& r = kPixel[p];
            // The second variant's PS1 writes no shader-control bits.
            const uint32_t a203 = t && p == 1 ? 0 : r.A203;
            own[t][p] = {{{0xA212, 0xC0},
                          {0xA1B4, r.A1B4},
                          {0xA1B8, 1},
                          {0xA211, r.A211 | (t ? kLayoutBResource : 0)},
                          {0xA213, r.A213},
                          {0xA1B3, r.A1B3},
                          {0xA08F, r.A08F},
                          {0xA203, a203}}};
        }
    return own;
}
constexpr auto kPixelOwn = MakePixelOwn();
// List2 selects a prefix of this array: 1 sends the first pair, 2 sends both.
constexpr BltRegPair kInterpolation[2] = {{0xA191, 0}, {0xA192, 1}};

#include "blt_compiled8.inc"

// Compiled larger than the table gives (entries, vertex programs first): they keep the placeholder
// until their IL or the compiler makes them fit; any other program that outgrows its size fails
// the build.
// PS12, PS14, PS19.
constexpr uint32_t kTooLarge8[] = {16, 18, 23};

// The numbers are entries, not pixel programs: PS12 is 4 + 12 = 16. std::find can be used in a
// constant expression from C++20 on.
constexpr bool ListedTooLarge(uint32_t i) {
    return std::find(std::begin(kTooLarge8), std::end(kTooLarge8), i) != std::end(kTooLarge8);
}
// Entries 0 to 3 read the vertex table and the rest the pixel table, so entry 49 is PS45 with size
// 0.
constexpr uint32_t TableBytes(uint32_t i) {
    return i < BLT8_VERTEX_PROGRAMS ? kVertex[i].Size : kPixel[i - BLT8_VERTEX_PROGRAMS].Size;
}
template <size_t... I>
constexpr bool AllFit(std::index_sequence<I...>) {
    // Every entry is checked through template arguments, so the compiled size, the table size and
    // the exemption must all be constant expressions.
    return (BltCompiledFits<8, I, kBltCompiled8[I].Bytes, TableBytes(I), ListedTooLarge(I)>::value && ...);
}
static_assert(AllFit(std::make_index_sequence<BLT8_PROGRAMS>{}));

}  // namespace

// The command manager's build loads only the programs its operations use, the first 45.
#ifdef BLTLIB_CLIENT_ORRINMGR
constexpr uint32_t kLoadedPrograms8 = 45;
#else
constexpr uint32_t kLoadedPrograms8 = BLT8_PROGRAMS;
#endif

// Clearing the set first means a repeated call starts from zero and each skipped program keeps an
// empty entry. CheckPrograms refuses such an entry, and SelectPrograms binds nothing for it.
void BltDevice8::BuildPrograms() {
    const uint32_t t = LayoutB() ? 1 : 0;
    ProgramSet = {};
    ProgramSet.Device = this;
    for (uint32_t v = 0; v < BLT8_VERTEX_PROGRAMS; ++v) {
        const VertexRow& r = kVertex[v];
        if ((t && !r.InLayoutB) || v >= kLoadedPrograms8) continue;
        BltProgramEntry& e = ProgramSet.Entries[v];
        e.Kind = BLT_PROGRAM_VERTEX;
        vBltSetProgramCode(e, kBltCompiled8[v], r.Size);
        e.Lists[0] = {kVertexOwn[t][v].data(), kOwnVertex};
        // A null pointer always comes with count 0, so the loop in BindProgram does not read
        // through it.
        e.Lists[2] = {r.OutputCount ? kVertexOutputs : nullptr, r.OutputCount};
    }
    for (uint32_t p = 0; p < BLT8_PIXEL_PROGRAMS; ++p) {
        const PixelRow& r = kPixel[p];
        // The limit of 45 entries covers the 4 vertex programs and PS0 to PS40. In that build an
        // operation that needs PS41 or later finds an empty entry.
        if (r.Size == 0 || (t && !r.InLayoutB) || BLT8_VERTEX_PROGRAMS + p >= kLoadedPrograms8) continue;
        BltProgramEntry& e = ProgramSet.Entries[BLT8_VERTEX_PROGRAMS + p];
        e.Kind = BLT_PROGRAM_PIXEL;
        vBltSetProgramCode(e, kBltCompiled8[BLT8_VERTEX_PROGRAMS + p], r.Size);
        e.Lists[0] = {kPixelOwn[t][p].data(), kOwnPixel};
        e.Lists[1] = {r.List2 ? kInterpolation : nullptr, r.List2};
    }
    // Has to follow both loops, because it reads the code sizes they fill in.
    for (const BltProgramEntry& e : ProgramSet.Entries) ProgramSet.TotalSize += BltProgramSlotBytes(e.CodeSize);
}

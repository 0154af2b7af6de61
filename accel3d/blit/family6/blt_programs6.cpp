// The family-6 program tables: sizes and register lists of the 3 vertex and 57 pixel programs in
// their two variants (the second for C15 chips). A program's code is what the build compiled from
// its IL (blt_compiled6.inc); one whose compile stopped keeps a placeholder of its stated size, so
// allocation, rounding and upload are real either way.
#include <algorithm>
#include <array>
#include <utility>
#include "blt_device6.h"

namespace {

// Describes the built-in shader programs as constant tables and fills the device's program set
// from them. Compile-time code turns the pixel rows into register lists for both chip variants and
// checks the size of the compiled code against the tables. BuildPrograms then picks the variant of
// the device, pairs code with size and lists, and adds up the space the set needs. Tables,
// compiled code and program set share one numbering, vertex programs first, so pixel program p is
// entry p + 3; a row that moves in one place has to move in all of them.
struct VertexRow {
    uint32_t Size;
    BltRegPair Own[2];
    uint32_t OutputCount;
    BltRegPair Outputs[2];
};
// OutputCount says how many Outputs pairs are valid. The unused ones are zero-filled and would be
// taken for writes to register 0 if the count were too high.
constexpr VertexRow kVertex[BLT6_VERTEX_PROGRAMS] = {
    {304, {{0xA21A, 1}, {0xA1B1, 1}}, 0, {}},
    {336, {{0xA21A, 2}, {0xA1B1, 1}}, 1, {{0xA185, 0}}},
    {368, {{0xA21A, 3}, {0xA1B1, 3}}, 2, {{0xA185, 0}, {0xA186, 0x01010101}}},
};

// Sizes and 0xA214 per variant; interpolation list 0 none, 1 0xA191, 2 0xA191 and 0xA192.
struct PixelRow {
    // Both arrays are indexed by variant: 0 for chips without C15, 1 for chips with it.
    uint32_t Size[2];
    uint32_t Regs214[2];
    // List2 is a pair count and not a flag: 0, 1 or 2 leading pairs of kInterpolation. The other
    // values go into the register list as they stand, one register for each.
    uint32_t Interp1B3, Interp1B4, OutputMask, ShaderControl, Exports, OutputEnable, List2;
};
// Fills both variant slots with one value, so the rows that do differ, such as 39 or 42, stand out
// with an explicit pair.
#define BLT6_SAME(v) {v, v}
// The position in the table is the program number. Row 39 becomes entry 42 and takes 2672 bytes in
// the first variant and 2800 in the second.
constexpr PixelRow kPixel[BLT6_PIXEL_PROGRAMS] = {
    {BLT6_SAME(144), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 0
    {BLT6_SAME(144), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 1
    {BLT6_SAME(400), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x50, 2, 1, 1},                 // 2
    {BLT6_SAME(400), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x50, 2, 1, 1},                 // 3
    {BLT6_SAME(288), BLT6_SAME(0x10000001), 0x4000000, 0, 0xF, 0x10, 2, 1, 0},                  // 4
    {BLT6_SAME(400), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 5
    {BLT6_SAME(400), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 6
    {BLT6_SAME(416), BLT6_SAME(0x10000002), 0x14000002, 0, 0xF, 0x10, 2, 1, 2},                 // 7
    {BLT6_SAME(640), BLT6_SAME(0x10000006), 0x14000002, 0, 0xF, 0x10, 2, 1, 2},                 // 8
    {BLT6_SAME(160), BLT6_SAME(0x10000002), 0x14000001, 0, 0, 0x13, 1, 0, 1},                   // 9
    {BLT6_SAME(416), BLT6_SAME(0x10000002), 0x14000002, 0x3000000, 0, 0x13, 1, 0, 1},           // 10
    {BLT6_SAME(416), BLT6_SAME(0x10000002), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 11
    {BLT6_SAME(8), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                   // 12
    {BLT6_SAME(144), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 13
    {BLT6_SAME(432), BLT6_SAME(0x10000002), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 14
    {BLT6_SAME(416), {0x10000003, 0x10000002}, 0x14000001, 0, 0xF, 0x10, 2, 1, 1},              // 15
    {BLT6_SAME(448), BLT6_SAME(0x10000002), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 16
    {BLT6_SAME(432), BLT6_SAME(0x10000002), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 17
    {BLT6_SAME(400), BLT6_SAME(0x10000002), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 18
    {BLT6_SAME(416), BLT6_SAME(0x10000002), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 19
    {BLT6_SAME(576), BLT6_SAME(0x10000004), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 20
    {BLT6_SAME(896), BLT6_SAME(0x10000008), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 21
    {BLT6_SAME(416), BLT6_SAME(0x10000003), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 22
    {BLT6_SAME(288), BLT6_SAME(0x10000001), 0x4000000, 0, 0xF, 0x10, 2, 1, 0},                  // 23
    {BLT6_SAME(288), BLT6_SAME(0x10000001), 0x4000000, 0, 0xF, 0x10, 2, 1, 0},                  // 24
    {BLT6_SAME(392), BLT6_SAME(0x10000001), 0x4000000, 0, 0xF, 0x10, 2, 1, 0},                  // 25
    {BLT6_SAME(400), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 26
    {BLT6_SAME(416), BLT6_SAME(0x10000002), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 27
    {BLT6_SAME(704), BLT6_SAME(0x10000004), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 28
    {BLT6_SAME(864), BLT6_SAME(0x10000006), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 29
    {BLT6_SAME(864), BLT6_SAME(0x10000006), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 30
    {BLT6_SAME(1024), BLT6_SAME(0x10000008), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                // 31
    {BLT6_SAME(1344), BLT6_SAME(0x1000000D), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                // 32
    {BLT6_SAME(1536), BLT6_SAME(0x1000000F), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                // 33
    {BLT6_SAME(416), BLT6_SAME(0x10000002), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 34
    {BLT6_SAME(528), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 35
    {BLT6_SAME(528), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 36
    {BLT6_SAME(528), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 37
    {BLT6_SAME(264), BLT6_SAME(0x10000001), 0x4000000, 0, 0xF, 0x10, 2, 1, 0},                  // 38
    {{2672, 2800}, BLT6_SAME(0x10000109), 0x14000002, 0, 0xF, 0x10, 2, 1, 2},                   // 39
    {BLT6_SAME(528), BLT6_SAME(0x10000004), 0x4000101, 0, 0xFF, 0x10, 4, 3, 0},                 // 40
    {BLT6_SAME(1216), BLT6_SAME(0x10000006), 0x4000101, 0, 0xFFF, 0x10, 6, 7, 0},               // 41
    {{1792, 1920}, {0x1000000B, 0x1000000A}, 0x4000101, 0, 0xFFF, 0x10, 6, 7, 0},               // 42
    {BLT6_SAME(784), BLT6_SAME(0x10000106), 0x4000101, 0, 0, 0x11, 1, 0, 0},                    // 43
    {BLT6_SAME(1040), BLT6_SAME(0x10000106), 0x4000101, 0, 0xF, 0x11, 3, 1, 0},                 // 44
    {BLT6_SAME(11024), {0x10000213, 0x10000113}, 0x4000101, 0, 0xF, 0x50, 2, 1, 0},             // 45
    {BLT6_SAME(10000), {0x10000212, 0x10000112}, 0x4000101, 0, 0xF, 0x10, 2, 1, 0},             // 46
    {BLT6_SAME(18320), {0x1000021C, 0x1000011C}, 0x4000101, 0, 0xF, 0x50, 2, 1, 0},             // 47
    {BLT6_SAME(17936), {0x10000214, 0x10000114}, 0x4000101, 0, 0xF, 0x10, 2, 1, 0},             // 48
    {BLT6_SAME(13392), BLT6_SAME(0x1000010C), 0x4000101, 0, 0xF, 0x10, 2, 1, 0},                // 49
    {BLT6_SAME(13152), BLT6_SAME(0x10000112), 0x4000101, 0, 0xF, 0x50, 2, 1, 0},                // 50
    {BLT6_SAME(26512), {0x10000112, 0x10000113}, 0x4000101, 0, 0xF, 0x10, 2, 1, 0},             // 51
    {BLT6_SAME(25504), BLT6_SAME(0x10000119), 0x4000101, 0, 0xF, 0x50, 2, 1, 0},                // 52
    {BLT6_SAME(1000), BLT6_SAME(0x10000001), 0x4000101, 0, 0xF, 0x10, 2, 1, 0},                 // 53
    {BLT6_SAME(576), {0x10000003, 0x10000004}, 0x14000001, 0, 0xF, 0x10, 2, 1, 1},              // 54
    {{608, 736}, {0x10000005, 0x10000006}, 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                  // 55
    {BLT6_SAME(416), BLT6_SAME(0x10000001), 0x14000001, 0, 0xF, 0x10, 2, 1, 1},                 // 56
};
#undef BLT6_SAME

// List 1 of every pixel program in both variants: the second adds the output enable.
constexpr uint32_t kPixelOwnMax = 7;
using PixelLists = std::array<std::array<std::array<BltRegPair, kPixelOwnMax>, BLT6_PIXEL_PROGRAMS>, 2>;
// Expands the rows at compile time, so that a program entry can point straight at a finished list.
// The array starts zeroed; variant 0 fills six of the seven slots and leaves the last one empty,
// which is why BuildPrograms passes a shorter count for it.
constexpr PixelLists MakePixelLists() {
    PixelLists lists{};
    for (uint32_t t = 0; t < 2; ++t) {
        for (uint32_t p = 0; p < BLT6_PIXEL_PROGRAMS; ++p) {
            const PixelRow& r = kPixel[p];
            auto& l = lists[t][p];
            uint32_t n = 0;
            l[n++] = {0xA214, r.Regs214[t]};
            l[n++] = {0xA1B3, r.Interp1B3};
            l[n++] = {0xA1B4, r.Interp1B4};
            l[n++] = {0xA08F, r.OutputMask};
            // The extra pair goes in the middle, so 0xA203 and 0xA215 sit one slot later in
            // variant 1. Code that looks for a register in a list must compare the register number
            // and not rely on its position.
            if (t == 1) l[n++] = {0xA1E8, r.OutputEnable};
            l[n++] = {0xA203, r.ShaderControl};
            l[n++] = {0xA215, r.Exports};
        }
    }
    return lists;
}
// Program entries keep pointers into this table, so it needs static storage and cannot become a
// local of BuildPrograms.
constexpr PixelLists kPixelOwn = MakePixelLists();
// A program with one interpolated input uses the first pair, one with two uses both. The order
// therefore matters: a count can select a prefix but not the second pair alone.
constexpr BltRegPair kInterpolation[2] = {{0xA191, 0}, {0xA192, 1}};

#include "blt_compiled6.inc"

// Compiled larger than the table gives (entries, vertex programs first): they keep the placeholder
// until their IL or the compiler makes them fit; any other program that outgrows its size fails
// the build.
// PS7, PS8, PS15, PS17, PS35.
constexpr uint32_t kTooLarge6[] = {10, 11, 18, 20, 38};

// Takes the entry number, not the pixel program number: PS7 is listed as 7 + 3 = 10. std::find
// works in a constant expression from C++20 on.
constexpr bool ListedTooLarge(uint32_t i) {
    return std::find(std::begin(kTooLarge6), std::end(kTooLarge6), i) != std::end(kTooLarge6);
}
// The code serves both tables, so it must fit the smaller size.
constexpr uint32_t TableBytes(uint32_t i) {
    // For entry 42, pixel program 39, this is min(2672, 2800) = 2672, although the second variant
    // would have room for 128 bytes more.
    return i < BLT6_VERTEX_PROGRAMS ? kVertex[i].Size
                                    : std::min(kPixel[i - BLT6_VERTEX_PROGRAMS].Size[0], kPixel[i - BLT6_VERTEX_PROGRAMS].Size[1]);
}
// The fold joins one check per entry with &&, so a single program that does not fit makes the
// whole result false.
template <size_t... I>
constexpr bool AllFit(std::index_sequence<I...>) {
    return (BltCompiledFits<6, I, kBltCompiled6[I].Bytes, TableBytes(I), ListedTooLarge(I)>::value && ...);
}
// Runs over the full program count even in a build that loads fewer, so a program that is not
// loaded there can still stop the compile.
static_assert(AllFit(std::make_index_sequence<BLT6_PROGRAMS>{}));

}  // namespace

// The command manager's build loads only the programs its operations use, the first 44.
#ifdef BLTLIB_CLIENT_ORRINMGR
constexpr uint32_t kLoadedPrograms6 = 44;
#else
// Counts entries with the vertex programs included: a limit of 44 means 3 vertex programs and
// pixel programs 0 to 40.
constexpr uint32_t kLoadedPrograms6 = BLT6_PROGRAMS;
#endif

// Rebuilds the set from nothing. The entries receive pointers to constant tables, so there is no
// list to free, and the call can be repeated because the reset also clears the total.
void BltDevice6::BuildPrograms() {
    const uint32_t t = C(15) ? 1 : 0;
    ProgramSet = {};
    ProgramSet.Device = this;
    // The second bound keeps the loop right if the load limit were ever set below the number of
    // vertex programs.
    for (uint32_t v = 0; v < BLT6_VERTEX_PROGRAMS && v < kLoadedPrograms6; ++v) {
        BltProgramEntry& e = ProgramSet.Entries[v];
        e.Kind = BLT_PROGRAM_VERTEX;
        vBltSetProgramCode(e, kBltCompiled6[v], kVertex[v].Size);
        e.Lists[0] = {kVertex[v].Own, 2};
        // An empty list is passed as a null pointer with count 0, so a reader has to go by the
        // count.
        e.Lists[2] = {kVertex[v].OutputCount ? kVertex[v].Outputs : nullptr, kVertex[v].OutputCount};
    }
    // The limit counts entries, hence the offset: with 44 the loop stops after p = 40, since 3 +
    // 41 is no longer below 44.
    for (uint32_t p = 0; p < BLT6_PIXEL_PROGRAMS && BLT6_VERTEX_PROGRAMS + p < kLoadedPrograms6; ++p) {
        BltProgramEntry& e = ProgramSet.Entries[BLT6_VERTEX_PROGRAMS + p];
        e.Kind = BLT_PROGRAM_PIXEL;
        // The code is the same for both variants; just the stated size follows t.
        vBltSetProgramCode(e, kBltCompiled6[BLT6_VERTEX_PROGRAMS + p], kPixel[p].Size[t]);
        // Seven pairs with the output enable, six without. Passing seven for variant 0 would add
        // the zeroed slot to the list.
        e.Lists[0] = {kPixelOwn[t][p].data(), t ? kPixelOwnMax : kPixelOwnMax - 1};
        e.Lists[1] = {kPixel[p].List2 ? kInterpolation : nullptr, kPixel[p].List2};
    }
    // Adds slot sizes rather than raw code sizes, and has to run after both loops because it reads
    // what they stored in the entries.
    for (const BltProgramEntry& e : ProgramSet.Entries) ProgramSet.TotalSize += BltProgramSlotBytes(e.CodeSize);
}

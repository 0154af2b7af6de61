// The 210-row opcode property table. Rows are built from the lists below, one list per property, so each
// list can be checked against the opcode documentation line by line.
#include <initializer_list>

#include "swvertex/swv_il.h"

namespace {

// Both ends belong to the range, so a single opcode is written {n, n}.
struct Range {
  DWORD first, last;
};
using Ranges = std::initializer_list<Range>;

constexpr bool In(Ranges list, DWORD op) {
  for (const Range& r : list)
    if (op >= r.first && op <= r.last) return true;
  return false;
}

// An opcode that is in none of the class lists, such as 123, is rejected by the parser. The
// position of a list in ClassOf is its class number, so the lists can't be reordered without
// changing the SWV_OPC constants.
constexpr Ranges kClass0 = {{1, 5},    {10, 14},  {18, 19},   {30, 38},   {44, 49},   {51, 51},   {55, 58},
                            {60, 61},  {63, 65},  {68, 78},   {80, 82},   {84, 92},   {98, 100},  {135, 135},
                            {138, 139}, {142, 189}, {191, 198}, {203, 206}, {208, 208}};
constexpr Ranges kClass1 = {{6, 9}, {16, 17}, {39, 39}, {41, 43}, {50, 50}, {52, 53}, {62, 62}, {83, 83}, {101, 117}};
constexpr Ranges kClass2 = {{59, 59}, {66, 67}, {93, 97}};
constexpr Ranges kClass3 = {{20, 27}, {54, 54}, {118, 122}, {124, 128}};
constexpr Ranges kClass4 = {{28, 29}};
constexpr Ranges kClass5 = {{15, 15}};
constexpr Ranges kClass6 = {{129, 129}, {132, 133}};
constexpr Ranges kClass7 = {{40, 40}};

// Exceptions to the default of one source. Row tests this list first, then three, then two.
constexpr Ranges kNoSources = {{6, 6},     {16, 16},   {39, 39},   {41, 43},   {75, 75}, {83, 83},
                               {108, 110}, {113, 113}, {115, 115}, {129, 129}, {132, 133}};
constexpr Ranges kThreeSources = {{10, 10}, {12, 13}, {47, 47},   {63, 64},   {100, 100},
                                  {146, 146}, {161, 161}, {173, 173}, {198, 198}};
constexpr Ranges kTwoSources = {{3, 3},     {7, 7},     {9, 9},     {17, 17},   {19, 19},   {31, 38},   {51, 52},
                                {55, 55},   {59, 59},   {65, 65},   {68, 70},   {73, 73},   {78, 78},   {82, 82},
                                {86, 86},   {91, 91},   {94, 94},   {138, 138}, {143, 145}, {147, 153}, {155, 160},
                                {162, 167}, {172, 172}, {174, 174}, {176, 176}, {178, 179}, {188, 188}, {192, 193},
                                {196, 196}, {203, 206}, {208, 208}};

// One mask per result component, with four bits per source and source 0 in the lowest. Opcode 19
// has 0x66 for x: both sources are read at y and z.
struct MaskRow {
  Ranges ops;
  DWORD x, y, z, w;
};
// An opcode without a row keeps masks of 0, and the parser's overlap test then sees no component
// reads for it. A new opcode that reads its sources needs a row here.
constexpr MaskRow kMasks[] = {
    {{{1, 1}, {11, 11}, {18, 18}, {48, 49}, {56, 56}, {58, 58}, {71, 72}, {77, 77}, {87, 87}}, 1, 2, 4, 8},
    {{{3, 3}, {7, 7}, {17, 17}, {31, 32}, {52, 52}, {65, 65}, {68, 68}, {73, 73}, {82, 82}, {86, 86}, {91, 91},
      {94, 94}},
     0x11, 0x22, 0x44, 0x88},
    {{{10, 10}, {12, 13}, {47, 47}, {63, 64}}, 0x111, 0x222, 0x444, 0x888},
    {{{19, 19}}, 0x66, 0x55, 0x33, 0},
    {{{34, 34}}, 0x77, 0x77, 0x77, 0x77},
    {{{35, 35}, {69, 70}}, 0xFF, 0xFF, 0xFF, 0xFF},
    {{{36, 36}}, 0, 0x22, 4, 0x80},
    {{{44, 46}, {60, 60}, {81, 81}, {85, 85}, {88, 88}, {90, 90}, {92, 92}}, 8, 8, 8, 8},
    {{{57, 57}}, 0, 1, 0xB, 0},
    {{{61, 61}}, 8, 8, 8, 0},
    {{{76, 76}}, 7, 7, 7, 0xF},
    {{{78, 78}}, 0x88, 0x88, 0x88, 0x88},
    {{{89, 89}}, 8, 8, 0, 0},
    {{{100, 100}}, 0xFFF, 0xFFF, 0xFFF, 0xFFF},
};

constexpr Ranges kTexture = {{93, 95}, {135, 135}, {138, 139}};
constexpr Ranges kExtraSource = {{138, 139}};

constexpr DWORD ClassOf(DWORD op) {
  const Ranges classes[] = {kClass0, kClass1, kClass2, kClass3, kClass4, kClass5, kClass6, kClass7};
  for (DWORD c = 0; c < 8; ++c)
    if (In(classes[c], op)) return c;
  return SWV_OPC_REJECTED;
}

constexpr SwvOpInfo Row(DWORD op) {
  SwvOpInfo row{"", 0, {0, 0, 0, 0}, ClassOf(op)};
  // The class is saved before the texture and extension flags are added to the same word, so the
  // comparisons below see the bare class. Opcodes outside the four instruction classes keep a
  // source count of 0.
  const DWORD cls = row.flFlags;
  if (cls == SWV_OPC_ARITH || cls == SWV_OPC_FLOW || cls == SWV_OPC_ARITH2 || cls == SWV_OPC_BARE)
    row.ulSources = In(kNoSources, op) ? 0 : In(kThreeSources, op) ? 3 : In(kTwoSources, op) ? 2 : 1;
  for (const MaskRow& m : kMasks)
    if (In(m.ops, op)) {
      row.aulReadMask[0] = m.x;
      row.aulReadMask[1] = m.y;
      row.aulReadMask[2] = m.z;
      row.aulReadMask[3] = m.w;
    }
  if (In(kTexture, op)) row.flFlags |= SWV_OPF_TEXTURE;
  if (In(kExtraSource, op)) row.flFlags |= SWV_OPF_EXTRA_SOURCE | SWV_OPF_EXTENSION;
  return row;
}

struct Table {
  SwvOpInfo rows[SWV_IL_OPCODES];
  constexpr Table() : rows{} {
    for (DWORD op = 0; op < SWV_IL_OPCODES; ++op) rows[op] = Row(op);
  }
};

// Being constexpr, the table is built at compile time, so it is ready before any static
// initializer runs.
constexpr Table kTable;

}  // namespace

const SwvOpInfo (&SwvOpInfoTable)[SWV_IL_OPCODES] = kTable.rows;

// The per-pixel multisample form's tables: the quality levels and the sample positions by position
// type, each four groups of 2^t positions for the pixels of a 2 x 2 quad.
#include "blit/bltlib.h"
#include "hwl8/surface.h"

namespace {
struct LevelModes {
  BYTE first, second, third;
};
constexpr LevelModes k2Levels[] = {{1, 1, 1}, {1, 2, 1}, {1, 2, 2}, {1, 3, 1}, {1, 3, 2},
                                   {1, 3, 3}, {1, 4, 2}, {1, 4, 3}, {2, 2, 2}};
constexpr LevelModes k4Levels[] = {{2, 2, 2}, {2, 3, 2}, {2, 3, 3}, {2, 4, 2}, {2, 4, 3}, {3, 3, 3}};
constexpr LevelModes k8Levels[] = {{3, 3, 3}, {3, 4, 3}, {0, 0, 0}};

constexpr BltPoint kType1[] = {{-4, 4}, {4, -4}, {-4, -4}, {4, 4}, {4, 4}, {-4, -4}, {4, -4}, {-4, 4}};
constexpr BltPoint kType2[] = {{-6, 6}, {6, -6}, {-2, -2}, {2, 2}, {-6, -6}, {6, 6}, {2, -2}, {-2, 2},
                               {6, 6}, {-6, -6}, {-2, 2}, {2, -2}, {6, -6}, {-6, 6}, {2, 2}, {-2, -2}};
constexpr BltPoint kType3[] = {
    {-7, -3}, {7, 3},  {1, -5},  {-5, 5}, {-3, -7}, {3, 7},  {5, -1},  {-1, 1},   // pixel 0
    {2, -7},  {-4, 7}, {4, 1},   {-6, -5}, {6, -3}, {-8, 3}, {0, 5},   {-2, -1},  // pixel 1
    {-3, 6},  {3, -8}, {-5, -2}, {5, 4},  {-7, 2},  {7, -4}, {-1, -6}, {1, 0},    // pixel 2
    {6, 2},   {-8, -4}, {-2, 4}, {4, -6}, {2, 6},   {-4, -8}, {-6, 0}, {0, -2}};  // pixel 3
constexpr BltPoint kType4[] = {
    {-7, -3}, {7, 3},  {1, -5},  {-5, 5},  {-3, -7}, {3, 7},  {5, -1},  {-1, 1},
    {-8, -6}, {4, 2},  {2, -8},  {-2, 6},  {-4, -2}, {0, 4},  {6, -4},  {-6, 0},   // pixel 0
    {2, -7},  {-4, 7}, {4, 1},   {-6, -5}, {6, -3},  {-8, 3}, {0, 5},   {-2, -1},
    {5, -8},  {-3, 4}, {7, 2},   {-7, -2}, {1, -4},  {-5, 0}, {3, 6},   {-1, -6},  // pixel 1
    {-3, 6},  {3, -8}, {-5, -2}, {5, 4},   {-7, 2},  {7, -4}, {-1, -6}, {1, 0},
    {-6, 7},  {2, -5}, {-8, -3}, {6, 1},   {-2, 3},  {4, -1}, {-4, -7}, {0, 5},    // pixel 2
    {6, 2},   {-8, -4}, {-2, 4}, {4, -6},  {2, 6},   {-4, -8}, {-6, 0}, {0, -2},
    {7, 5},   {-5, -3}, {-3, 7}, {1, -7},  {3, 1},   {-1, -5}, {-7, 3}, {5, -1}};  // pixel 3
static_assert(sizeof(kType3) / sizeof(BltPoint) == 32 && sizeof(kType4) / sizeof(BltPoint) == 64);
}  // namespace

void vHwl8MsaaModeFromLevel(ULONG level, ULONG sampleCount, ULONG* first, ULONG* second, ULONG* third) {
  const LevelModes* table = nullptr;
  ULONG n = 0;
  switch (sampleCount) {
    case 2: table = k2Levels, n = 9; break;
    case 4: table = k4Levels, n = 6; break;
    case 8: table = k8Levels, n = 3; break;
    default: break;
  }
  const LevelModes m = table ? table[level < n ? level : 0] : LevelModes{0, 0, 0};
  *first = m.first, *second = m.second, *third = m.third;
}

const BltPoint* pHwl8PixelSamplePositions(ULONG type) {
  switch (type) {
    case 1: return kType1;
    case 2: return kType2;
    case 3: return kType3;
    case 4: return kType4;
    default: return nullptr;
  }
}

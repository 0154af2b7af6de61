// The per-sample positions (x, y in 1/16 pixel) that the multisample writers and the blit
// descriptor hand on; the two-pass sets split the samples between the passes.
#include "blit/bltlib.h"
#include "hwl8/surface.h"

namespace {
constexpr BltPoint k2[] = {{-4, 4}, {4, -4}};
constexpr BltPoint k4[] = {{-6, -2}, {-2, 6}, {2, -6}, {6, 2}};
constexpr BltPoint k8[] = {{-2, -8}, {-6, -6}, {6, -4}, {0, -2}, {4, 0}, {-8, 2}, {-4, 4}, {2, 6}};
constexpr BltPoint k2Pass[] = {{-6, -2}, {-2, 6}, {2, -6}, {6, 2}};
constexpr BltPoint k4Pass[] = {{-2, -8}, {6, -4}, {4, 0}, {-4, 4}, {-6, -6}, {0, -2}, {-8, 2}, {2, 6}};
constexpr BltPoint k8Pass[] = {{-2, -8}, {-6, -6}, {6, -4}, {0, -2}, {4, 0}, {-8, 2}, {-4, 4}, {2, 6},
                               {3, -7},  {-1, -5}, {-7, -3}, {7, -1}, {-3, 1}, {1, 3},  {5, 5},  {-5, 7}};
}  // namespace

const BltPoint* pHwl8SamplePositions(ULONG twoPass, ULONG sampleCount, ULONG pass) {
  if (pass > 1 || (!twoPass && pass)) return nullptr;
  switch (sampleCount) {
    case 2: return twoPass ? k2Pass + 2 * pass : k2;
    case 4: return twoPass ? k4Pass + 4 * pass : k4;
    case 8: return twoPass ? k8Pass + 8 * pass : k8;
    default: return nullptr;
  }
}

// Engine queue sizes: ring normalisation in the base and DRMDMA rules, the sizes set-up starts
// from, and the halving retries of indirect-buffer heaps and rings.
#include <gtest/gtest.h>

#include <vector>

#include "cmmqs_engine_queue.h"

namespace {

TEST(EngineQueueSizes, RingSizesNormalise) {
  struct Case {
    ULONG configured;
    bool drmdma;
    ULONG size, exponent;
  } const cases[] = {
      {0, false, 0x10000, 16},          {3000, false, 0x10000, 16},  // below 4096: the default first
      {0x3000, false, 0x2000, 13},      {0x4000000, false, 0x2000000, 25},
      {0x8001, true, 0x10000, 16},      {0x20000, true, 0x10000, 16},
      {0x3000, true, 0x4000, 14},       {15, true, 0x10000, 16},
  };
  for (const Case& c : cases) {
    ULONG exponent = 0;
    ULONG size = c.drmdma ? ulCmmqsNormalizeDrmdmaRingSize(ulCmmqsDrmdmaConfiguredRingSize(c.configured), &exponent)
                          : ulCmmqsNormalizeRingSize(ulCmmqsStartRingSize(c.configured), &exponent);
    EXPECT_EQ(size, c.size) << std::hex << c.configured;
    EXPECT_EQ(exponent, c.exponent) << std::hex << c.configured;
  }
  // The base rule on its own: 3000 bytes become 2048, tiny sizes 128.
  EXPECT_EQ(ulCmmqsNormalizeRingSize(3000, nullptr), 2048u);
  EXPECT_EQ(ulCmmqsNormalizeRingSize(5, nullptr), 128u);
  EXPECT_EQ(ulCmmqsNormalizeRingSize(0x2000000, nullptr), 0x2000000u);
}

struct Tries {
  std::vector<ULONG> sizes;
  ULONG accept = 0;  // the first size accepted, 0 for none
};
bool place(void* context, ULONG size) {
  auto* t = static_cast<Tries*>(context);
  t->sizes.push_back(size);
  return t->accept && size <= t->accept;
}

TEST(EngineQueueSizes, HeapsAndRingsHalveUntilTheyFitOrReachTheirFloor) {
  Tries none;
  EXPECT_EQ(ulCmmqsPlaceHalving(ulCmmqsStartIbSize(0), CMMQS_IB_HALVING_FLOOR, place, &none), 0u);
  EXPECT_EQ(none.sizes, (std::vector<ULONG>{0x40000, 0x20000, 0x10000, 0x8000, 0x4000, 0x2000, 0x1000}));

  Tries ring;
  EXPECT_EQ(ulCmmqsPlaceHalving(0x10000, CMMQS_RING_HALVING_FLOOR, place, &ring), 0u);
  EXPECT_EQ(ring.sizes, (std::vector<ULONG>{0x10000, 0x8000, 0x4000, 0x2000}));

  Tries some;
  some.accept = 0x8000;
  EXPECT_EQ(ulCmmqsPlaceHalving(0x40000, CMMQS_IB_HALVING_FLOOR, place, &some), 0x8000u);
  EXPECT_EQ(some.sizes.size(), 4u);
  EXPECT_EQ(ulCmmqsStartIbSize(0x5000), 0x5000u);
}

}  // namespace

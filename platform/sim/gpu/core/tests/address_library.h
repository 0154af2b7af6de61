// The drivers' address library on a chosen board: the independent reference the model's surface
// layouts and its tiled texture reads are checked against.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include "addrlib/surfaddr_calc.h"
#include "win/types.h"

namespace sim::gpu::test {

struct Board {
  ULONG family;
  ULONG pipes;
  ULONG banks;           // family 6: the board's banks; family 8: the bank code's banks
  ULONG bankInterleave;  // family 8
  ULONG interleave;
};

// The library of one board; destroyed with the test.
struct Library {
  explicit Library(const Board& b) {
    SurfAddrCreateInfo info{};
    info.family = b.family;
    info.pfnAlloc = Alloc;
    info.pfnFree = Free;
    if (b.family == 6) {
      // Row code 1 (2048 bytes), bank-swap code 0, sample-split code 1 (2048 bytes).
      info.tilingConfig[0] = Code(b.pipes) << 1 | (b.banks == 8 ? 1u : 0u) << 4 |
                             (b.interleave == 512 ? 1u : 0u) << 6 | 1u << 8 | 1u << 14;
    } else {
      info.tilingConfig[0] = Code(b.pipes) | (b.interleave == 512 ? 1u : 0u) << 4 | Code(b.bankInterleave) << 8 |
                             1u << 28;
      info.tilingConfig[3] = b.banks == 4 ? 0 : b.banks == 8 ? 1 : 2;
    }
    SurfAddrCreateOutput out{};
    EXPECT_EQ(0u, dSurfAddrCreate(&info, &out));
    calc = static_cast<SurfAddrCalc*>(out.hLib);
  }
  ~Library() {
    if (calc) delete calc;
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  SurfAddrCalc* calc = nullptr;

 private:
  static void* Alloc(const SurfAddrAllocRequest* r) { return std::calloc(1, r->bytes); }
  static uint32_t Free(const SurfAddrFreeRequest* r) {
    std::free(r->pMem);
    return 0;
  }
  static ULONG Code(ULONG v) { return v == 1 ? 0 : v == 2 ? 1 : v == 4 ? 2 : 3; }
};

}  // namespace sim::gpu::test

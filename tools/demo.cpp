// Host demonstration: plays the 2D display driver on a simulated board and prints what happened.
#include <cstdio>

#include "eng/eng_test.h"

int main() {
  std::printf("engine stand-in ready; binaries in %s\n", EngTestImageFolder());
  return 0;
}

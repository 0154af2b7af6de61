// A simulated board: what the stand-ins answer from. Tests set it before they bring images up.
#pragma once
#include <map>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

struct Board {
  ULONG familyCode = 8;  // internal GPU family code: 6 or 8
  ULONG gpuCount = 1;
  ULONG headCount = 2;
  ULONG localMemoryBytes = 256u << 20;
  ULONG nonLocalMemoryBytes = 64u << 20;
  // Registry values of the device, by name, as the strings the registry-read escape returns.
  std::map<std::string, std::string> registry;
  // Binary and DWORD values of the device, by name, as their bytes (a DWORD is 4 bytes, little-endian).
  std::map<std::string, std::vector<BYTE>> registryRaw;
  // The GPU's chip family code as the miniport reports it (0: the usual chip of familyCode, see
  // sim/displaydrv_memqueue.h); with a code set, chipRevision goes with it.
  ULONG chipFamilyCode = 0;
  // The adapter-information words the 2D display driver hands to kernel images (capability bits).
  ULONG adapterInfo[8] = {};
  // Chip information the display driver reports. A family id of 0 takes the board's family: 100
  // with the family-code flag on family 8, 71 without it on family 6.
  ULONG chipFamilyId = 0;
  ULONG chipRevision = 30;
  ULONG chipFlags = ~0u;  // ~0: 0x40 (family code given) on family 8, 0 on family 6
  // Escape sub-functions the display driver answers with an error, and those it does not offer.
  std::set<ULONG> failingEscapes;
  std::set<ULONG> unsupportedEscapes;
  bool failKernelServices = false;
  // What the display driver reports for accel3d's queries: processor counts (first, second) and the
  // current process's image path.
  ULONG processorCounts[2] = {1, 1};
  std::string processImage = "C:\\Programs\\Viewer\\viewer.exe";
  // Escape sub-functions answered with a reply whose size word is wrong.
  std::set<ULONG> badSizeEscapes;
  // The GPU's registers as the register escapes read and write them (index -> value), and the writes.
  mutable std::map<ULONG, ULONG> registers;
  mutable std::vector<std::pair<ULONG, ULONG>> registerWrites;
};

}  // namespace sim

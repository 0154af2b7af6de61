// A simulated board: what the stand-ins answer from. Tests set it before they bring images up.
#pragma once
#include <functional>
#include <map>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

// A family-6 board's configuration registers: tiling (8 pipes, 8 banks, 256-byte groups), sequencer
// words, unit masks (8 SIMDs, 4 quads), no render back end disabled, back-end configuration 1.
inline constexpr std::pair<ULONG, ULONG> kFamily6ConfigRegisters[] = {
    {0x263C, 0xFA50CB16}, {0x0902, 0x3}, {0x0901, 0x3210}, {0x0801, 0x1210},
    {0x2255, 0xFF000000}, {0x2254, 0},   {0x263D, 0},      {0x22C8, 0x8}};

struct Board {
  ULONG familyCode = 8;  // internal GPU family code: 6 or 8 (3: a board of adapter families 3 to 5, orrinmgr only)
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
  // GPU 1's chip code and revision on a board of two different chips (code 0: GPU 0's chip).
  ULONG secondChip[2] = {};
  ULONG chipFlags = ~0u;  // ~0: 0x40 (family code given) on family 8, 0 on family 6
  // The chip-information version (word 1) and the memory word (word 9, 32 or 64) of the chip
  // information; the caps block's capability byte (word 3) and configuration-override block (word 4:
  // flags, bit 0 quad word, bit 2 unit word, bits 4-6 back-end words; words 5-9: quad, unit, back-end
  // mask, count, maximum).
  ULONG chipInfoVersion = 0;
  ULONG memoryWord = 0;
  ULONG capsByte = 0;
  ULONG configOverride[6] = {};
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
  // Sees (and may rewrite) every reply of accel3d's escapes that the display driver answered with 0.
  std::function<void(ULONG subFunction, void* out, ULONG outSize)> accel3dReplyHook;
  // The display as the display driver reports it: the adapter block's rotation (0 to 3) and display word
  // (bit 8: the desktop wants a record of its own), the desktop's mode in the main event area, and the
  // main area's mode flags (word 20), tiling word (23) and tiling parameters (24).
  ULONG displayRotation = 0;
  ULONG displayWord = 0;
  ULONG displayWidth = 1920, displayHeight = 1080, displayBpp = 32;
  ULONG displayModeFlags = 0, displayTilingWord = 0, displayTileParams = 0;
  // Driver-calls slot 40 (the desktop primary must be described) and slot 13 (state word, -1 none).
  ULONG describePrimary = 0;
  LONG stateWord = -1;
  // The surface of display event 0x80000's record (width, height, bits per pixel); width 0: none.
  ULONG displayEventSurface[3] = {};
  // The primary description of sub-functions 0x400151 (new form) and 0x400121: flags (0x8 valid,
  // 0x20 index from the tiling code, 0x10 from the selector), selector, tiling code, tiling parameters.
  // Its addresses and pitch are the desktop's (the memory manager's primary).
  ULONG primaryDescFlags = 0x28, primaryDescSelector = 0, primaryDescTilingCode = 0, primaryDescTileParams = 0;
  // The GPU's registers as the register escapes read and write them (index -> value), and the writes.
  // A family-6 board answers the configuration registers its layer reads (kFamily6ConfigRegisters)
  // for as long as the map holds no value of its own for them.
  mutable std::map<ULONG, ULONG> registers;
  mutable std::vector<std::pair<ULONG, ULONG>> registerWrites;
  // The multi-GPU topology: the inter-board display link between the GPUs, the heads it serves (0:
  // the first) and the super-sampling capability word (bit 4: blended in hardware).
  bool gpuLink = true;
  ULONG linkHeadMask = 0;
  ULONG superAaCaps = 0;
  // Application profiles by process id, as the profile data the display driver hands out (see
  // sim/app_profile_records.h), and the multi-GPU mode reports received (escape 0x400137 types).
  std::map<ULONG, std::vector<BYTE>> profiles;
  mutable std::vector<ULONG> mgpuReports;
  // The adapter block of escape 0x400154 (1760 words; empty answers a block of zeros), whether the
  // escape fails, and the id lists asked for (one entry per request with ids or none).
  std::vector<ULONG> adapterBlock;
  bool adapterBlockFails = false;
  mutable std::vector<std::vector<ULONG>> adapterBlockRequests;
};

}  // namespace sim

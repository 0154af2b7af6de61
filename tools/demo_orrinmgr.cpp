// Demonstration step: the display driver stand-in loads orrinmgr.so and brings it up for the board's
// device pair, then shows the header version, what the manager learnt about the adapter, the pool
// figures it got from the memory manager, the four heaps and the entry table an escape fills.
#include <cstdio>

#include "demo.h"
#include "orrin/records.h"
#include "sim/displaydrv_orrinmgr.h"

namespace {

constexpr const char* kPoolNames[9] = {"none",      "frame buffer", "invisible", "write-combined", "cacheable",
                                       "fast cache", "unbacked",     "aperture 7", "aperture 8"};

void PrintPools(const OrrinAdapterRoot* root) {
  const OrrinAdapterInfo* info = root->info;
  std::printf("   pools (MiB): total %llu, available %llu; mask 0x%X\n", info->totalPoolSize >> 20,
              info->totalAvailable >> 20, info->poolMask);
  for (ULONG t = 1; t < kOrrinPoolRecords; ++t) {
    const OrrinPoolRecord& r = root->directory->pools[t];
    if (r.sizes[0] == 0) continue;
    std::printf("     pool %u %-14s size %6llu  reserved %4llu  available %6llu  lock budget %6llu\n", t,
                kPoolNames[t], r.sizes[0] >> 20, r.sizes[1] >> 20, info->poolFigures1[t] >> 20, r.lockBudget >> 20);
  }
}

void PrintHeaps(const OrrinAdapterRoot* root) {
  static constexpr ULONG kMasks[4] = {0x1000, 0x4000, 0x2000, 0x8000};
  static constexpr const char* kNames[4] = {"A primary", "B primary", "A secondary", "B secondary"};
  const OrrinHandleTable* table = root->allocationTable;
  for (int h = 0; h < 4; ++h) {
    const OrrinAllocation* heap = nullptr;
    for (ULONG i = 0; i < table->capacity && !heap; ++i) {
      const auto* a = static_cast<OrrinAllocation* const*>(table->elements)[i];
      if (a && (a->stateFlags & kMasks[h])) heap = a;
    }
    if (!heap) {
      std::printf("   heap %-11s (0x%04X): none\n", kNames[h], kMasks[h]);
      continue;
    }
    std::printf("   heap %-11s (0x%04X): allocation %u, %s, pool %u, GPU address 0x%llX, %llu KiB\n", kNames[h],
                kMasks[h], heap->handle, (heap->stateFlags & kAllocPlaced) ? "placed" : "not placed", heap->pool,
                heap->current.gpuAddress, heap->size >> 10);
  }
}

// The entry table as any escape caller asks for it: interface query 0x900001 with its 64-byte request.
void PrintEntryTable(sim::OrrinmgrDriver& driver) {
  ULONG in[17] = {0x900001, 64, 0x10000};
  ULONG table[62] = {};
  const ULONG h = driver.DeviceHandle(sim::kOrrinmgrPrimary);
  const ULONG result = driver.exports().escape(h, 0x900001, sizeof in, in, sizeof table, table);
  ULONG present = 0;
  for (ULONG n = 1; n <= 30; ++n) present += table[2 * n] != 0;
  std::printf("   escape 0x900001: result 0x%X, table %u bytes, mask 0x%X, %u entries\n", result, table[0], table[1],
              present);
  ULONG idle = 0;
  const ULONG idleResult = driver.exports().escape(h, 0x900400, 0, nullptr, sizeof idle, &idle);
  std::printf("   escape 0x900400 (idle): result 0x%X, status %u\n", idleResult, idle);
}

int RunOrrinmgr(const demo::Options& options) {
  sim::Board board;
  board.familyCode = options.family;
  sim::OrrinmgrDriver driver(board);
  if (!driver.BringUp()) {
    std::printf("   orrinmgr: bring-up failed\n");
    return 1;
  }
  const auto* root = static_cast<const OrrinAdapterRoot*>(driver.Root());
  const OrrinAdapterInfo* info = root->info;
  std::printf("   orrinmgr.so loaded; header version 0x%08X\n", driver.exports().getHeaderVersion());
  std::printf("   adapter: family %u (type %u, chip %u), bus vendor 0x%04X, capability 0x%X, %s queries\n",
              info->family, info->familyType, info->chipCode, info->busVendor, info->capabilityWord,
              (root->adapterFlags & 0x2) ? "extended" : "basic");
  std::printf("   devices bound: %s%s; GPUs %u (mask 0x%X); default context %u (flags 0x%X); adapter flags 0x%X\n",
              (root->slotFlags & 1) ? "primary " : "", (root->slotFlags & 2) ? "secondary" : "", root->gpuCount,
              root->gpuMask, root->defaultContextHandle, root->defaultContext->contextFlags, root->adapterFlags);
  std::printf("   memory manager: %zu clients open, %zu operations asked\n",
              driver.services().memoryManager.clients.size(), driver.services().memoryManager.operations.size());
  PrintPools(root);
  // A display event refreshes the pools and makes sure the heaps exist.
  driver.DeliverDisplayEvent(sim::kOrrinmgrPrimary, 0x800);
  std::printf("   display event 0x800 on the driver's thread: work queue %s\n",
              (root->workQueue->flags & 1) ? "active" : "idle");
  PrintHeaps(root);
  PrintEntryTable(driver);
  const BOOL second = driver.Disable(sim::kOrrinmgrSecondary);
  const BOOL first = driver.Disable(sim::kOrrinmgrPrimary);
  std::printf("   disabled both devices (%d, %d); blocks left with the driver: %zu; clients left open: %zu\n", second,
              first, driver.LiveBlocks(), driver.services().memoryManager.clients.size());
  return first && second && driver.LiveBlocks() == 0 ? 0 : 1;
}

}  // namespace

DEMO_STEP(20, "orrinmgr", RunOrrinmgr);

// Demonstration step: the display driver stand-in loads orrinmgr.so and brings it up for the board's
// device pair, then shows the header version and what the manager learnt about the adapter.
#include <cstdio>

#include "demo.h"
#include "orrin/records.h"
#include "sim/displaydrv_orrinmgr.h"

namespace {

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
  std::printf("   devices bound: %s%s; GPUs %u (mask 0x%X); default context %u; adapter flags 0x%X\n",
              (root->slotFlags & 1) ? "primary " : "", (root->slotFlags & 2) ? "secondary" : "", root->gpuCount,
              root->gpuMask, root->defaultContextHandle, root->adapterFlags);
  driver.DeliverDisplayEvent(sim::kOrrinmgrPrimary, 0x800);
  std::printf("   display event 0x800 on the driver's thread: work queue %s\n",
              (root->workQueue->flags & 1) ? "active" : "idle");
  const BOOL second = driver.Disable(sim::kOrrinmgrSecondary);
  const BOOL first = driver.Disable(sim::kOrrinmgrPrimary);
  std::printf("   disabled both devices (%d, %d); blocks left with the driver: %zu\n", second, first,
              driver.LiveBlocks());
  return first && second && driver.LiveBlocks() == 0 ? 0 : 1;
}

}  // namespace

DEMO_STEP(20, "orrinmgr", RunOrrinmgr);

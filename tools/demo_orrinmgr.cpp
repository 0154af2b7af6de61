// Demonstration step: the display driver stand-in loads orrinmgr.so and brings it up for the board's
// device pair, then shows the header version, what the manager learnt about the adapter, the pool
// figures it got from the memory manager, the four heaps and the entry table an escape fills; then
// locks a tiled allocation through the table and shows its linear picture and the tiled memory; then
// lets a display event save a frame-buffer allocation through the board's DMA copy unit and restore it;
// on a board of the older design, shows the copy module's command block for one copy rectangle and the
// copy program of its three-dimensional blit; submits a patched command buffer through the submit
// entry and fills a fence ring past its end; last, on a family-6 board, shows the blit-library device
// and context of each device and sends one copy through the library.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "copymod/bc_private.h"
#include "demo.h"
#include "orrin/parts.h"
#include "orrin/records.h"
#include "orrin/surface.h"
#include "sim/displaydrv_orrinmgr.h"
#include "sim/register_writes.h"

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
void PrintEntryTable(sim::OrrinmgrDriver& driver, ULONG* table) {
  ULONG in[17] = {0x900001, 64, 0x10000};
  const ULONG h = driver.DeviceHandle(sim::kOrrinmgrPrimary);
  const ULONG result = driver.exports().escape(h, 0x900001, sizeof in, in, 62 * sizeof(ULONG), table);
  ULONG present = 0;
  for (ULONG n = 1; n <= 30; ++n) present += table[2 * n] != 0;
  std::printf("   escape 0x900001: result 0x%X, table %u bytes, mask 0x%X, %u entries\n", result, table[0], table[1],
              present);
  ULONG idle = 0;
  const ULONG idleResult = driver.exports().escape(h, 0x900400, 0, nullptr, sizeof idle, &idle);
  std::printf("   escape 0x900400 (idle): result 0x%X, status %u\n", idleResult, idle);
}

using Entry = ULONG(APIENTRY*)(ULONG hDevice, ULONG second, void* request, void* reply);

// The picture's pixel (x, y) names its own place, so a misplaced one is seen.
constexpr ULONG kSide = 64, kPitch = kSide * 4, kBytes = kPitch * kSide;
ULONG Pixel(ULONG x, ULONG y) { return 0xFF000000u | y << 8 | x; }

struct LockDemo {
  Entry entries[22] = {};
  ULONG h = 0, context = 0, allocation = 0;

  // The entry table as an escape caller gets it, and a context of the primary device (entry 1).
  bool Open(sim::OrrinmgrDriver& driver) {
    ULONG in[17] = {0x900001, 64, 0x10000};
    ULONG table[62] = {};
    h = driver.DeviceHandle(sim::kOrrinmgrPrimary);
    driver.exports().escape(h, 0x900001, sizeof in, in, sizeof table, table);
    for (ULONG n = 1; n <= 21; ++n) entries[n] = reinterpret_cast<Entry>(table[2 * n]);
    std::vector<ULONG> request(16, 0), reply(16, 0);
    request[0] = reply[0] = 64;
    if (!entries[1] || Call(1, request, &reply) != 1) return false;
    context = reply[1];
    return true;
  }
  // Entry 3 in the context: flags, size and the description's first two words; 0 when refused.
  ULONG Create(ULONG flags, ULONG bytes, ULONG description0 = 0, ULONG description1 = 0, ULONG* status = nullptr) {
    std::vector<ULONG> create(32, 0), created(16, 0);
    create[0] = 128;
    created[0] = 64;
    create[1] = context;
    create[2] = flags;
    create[3] = create[24] = bytes;
    create[6] = description0;
    create[7] = description1;
    const ULONG result = Call(3, create, &created);
    if (status) *status = result;
    return result == 1 ? created[1] : 0;
  }
  // Entry 5 for each allocation, then entry 2 for the context.
  void Close(std::initializer_list<ULONG> allocations) {
    std::vector<ULONG> release(16, 0);
    release[0] = 64;
    release[1] = context;
    for (ULONG handle : allocations) {
      release[2] = handle;
      Call(5, release, nullptr);
    }
    release[2] = 0;
    Call(2, release, nullptr);
  }

  ULONG Call(ULONG n, std::vector<ULONG>& request, std::vector<ULONG>* reply) {
    return entries[n](h, 0, request.data(), reply ? reply->data() : nullptr);
  }
  // Entry 7: a view of the whole allocation, tiling kind 1 (linear) or 11 (2D thin), kernel address only.
  ULONG* Lock(ULONG kind, ULONG width, ULONG* view) {
    std::vector<ULONG> r(32, 0), reply(48, 0);
    r[0] = 128;
    r[1] = context;
    r[2] = allocation;
    r[3] = 0x4 | 0x1;
    r[4] = kind;
    r[6] = 32;  // 32-bit elements
    r[8] = width;
    r[9] = kSide;
    r[10] = kPitch;
    r[11] = kSide;
    reply[0] = 192;
    const ULONG status = Call(7, r, &reply);
    std::printf("     lock, tiling kind %2u: status %u, view %u, pool %u, kernel address 0x%08X\n", kind, status,
                reply[3], reply[4], reply[6]);
    *view = reply[3];
    return status == 1 ? reinterpret_cast<ULONG*>(reply[6]) : nullptr;
  }
  ULONG Unlock(ULONG view) {
    std::vector<ULONG> r(18, 0);
    r[0] = 72;
    r[1] = context;
    r[2] = allocation;
    r[3] = view;
    return Call(8, r, nullptr);
  }
};

ULONG InPlace(const ULONG* memory) {
  ULONG count = 0;
  for (ULONG y = 0; y < kSide; ++y)
    for (ULONG x = 0; x < kSide; ++x) count += memory[y * kSide + x] == Pixel(x, y);
  return count;
}

void PrintRow(const char* what, const ULONG* memory, ULONG row) {
  std::printf("     %s row %u:", what, row);
  for (ULONG x = 0; x < 6; ++x) std::printf(" %06X", memory[row * kSide + x] & 0xFFFFFF);
  std::printf(" ...\n");
}

// Locks a tiled allocation (pool kind 3), writes a picture through its linear view, and looks at the
// memory through a linear view of the same bytes after the unlock tiled it again.
bool RunLockStep(sim::OrrinmgrDriver& driver, const ULONG* table) {
  LockDemo d;
  for (ULONG n = 1; n <= 21; ++n) d.entries[n] = reinterpret_cast<Entry>(table[2 * n]);
  d.h = driver.DeviceHandle(sim::kOrrinmgrPrimary);
  std::vector<ULONG> request(16, 0), reply(16, 0);
  request[0] = reply[0] = 64;
  if (d.Call(1, request, &reply) != 1) return false;
  d.context = reply[1];
  d.allocation = d.Create(0x4, kBytes);  // pool kind 3
  if (!d.allocation) return false;
  std::printf("   lock of a tiled allocation: context %u, allocation %u, %u x %u x 32 bits\n", d.context,
              d.allocation, kSide, kSide);
  ULONG view = 0, raw = 0;
  ULONG* linear = d.Lock(11, kSide, &view);
  if (!linear) return false;
  for (ULONG y = 0; y < kSide; ++y)
    for (ULONG x = 0; x < kSide; ++x) linear[y * kSide + x] = Pixel(x, y);
  PrintRow("written through the tiled view,", linear, 1);
  std::printf("     unlock: status %u (the memory is tiled again)\n", d.Unlock(view));
  const ULONG* memory = d.Lock(1, kSide / 2, &raw);  // another rectangle: a view of its own
  if (!memory) return false;
  PrintRow("the same bytes through a linear view,", memory, 1);
  const ULONG scattered = InPlace(memory);
  std::printf("     %u of %u pixels sit at their linear place in the tiled memory\n", scattered, kSide * kSide);
  std::vector<ULONG> tiledCopy(memory, memory + kSide * kSide);
  d.Unlock(raw);
  linear = d.Lock(11, kSide, &view);
  if (!linear) return false;
  PrintRow("locked tiled again,", linear, 1);
  const ULONG intact = InPlace(linear);
  d.Unlock(view);
  memory = d.Lock(1, kSide / 2, &raw);
  const bool same = memory && std::memcmp(memory, tiledCopy.data(), kBytes) == 0;
  d.Unlock(raw);
  std::printf("     round trip tiled -> linear -> tiled: %u of %u pixels in the picture, tiled memory %s\n",
              intact, kSide * kSide, same ? "unchanged" : "CHANGED");
  d.Close({d.allocation});
  return intact == kSide * kSide && same && scattered < kSide * kSide;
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
  ULONG table[62] = {};
  PrintEntryTable(driver, table);
  const BOOL second = driver.Disable(sim::kOrrinmgrSecondary);
  const BOOL first = driver.Disable(sim::kOrrinmgrPrimary);
  std::printf("   disabled both devices (%d, %d); blocks left with the driver: %zu; clients left open: %zu\n", second,
              first, driver.LiveBlocks(), driver.services().memoryManager.clients.size());
  return first && second && driver.LiveBlocks() == 0 ? 0 : 1;
}

// The lock runs on a board of its own: the address library's layouts (family 8, or a memory manager
// that offers the layout service) wait for the transfer router's processor copies, so that board is a
// family-6 one whose memory manager leaves the layouts to the built-in tiling engine.
int RunLocks(const demo::Options& options) {
  sim::Board board;
  board.familyCode = options.family == 8 ? 6 : options.family;
  // The stand-in runs the DMA unit's copies but not the blit library's command streams: the copies
  // go through the engine routine ("BcFlags" without bit 9).
  board.registryRaw["BcFlags"] = {0x90, 0, 0, 0};
  sim::OrrinmgrDriver driver(board);
  driver.services().memoryManager.backSurfaces = true;  // the processor reaches surfaces' memory
  driver.answers().memqueueServes.erase(0x600425);
  if (!driver.BringUp()) return 1;
  const auto* root = static_cast<const OrrinAdapterRoot*>(driver.Root());
  std::printf("   lock board: family %u, layout object mode %u (built-in tiling engine, %d pipes, %d banks)\n",
              root->info->family, root->layoutObject->mode, root->layoutObject->tiling.pipes,
              root->layoutObject->tiling.banks);
  ULONG in[17] = {0x900001, 64, 0x10000};
  ULONG table[62] = {};
  driver.exports().escape(driver.DeviceHandle(sim::kOrrinmgrPrimary), 0x900001, sizeof in, in, sizeof table, table);
  const bool locks = RunLockStep(driver, table);
  const BOOL second = driver.Disable(sim::kOrrinmgrSecondary);
  const BOOL first = driver.Disable(sim::kOrrinmgrPrimary);
  std::printf("   lock demonstration %s; blocks left with the driver: %zu\n", locks ? "ok" : "FAILED",
              driver.LiveBlocks());
  return locks && first && second && driver.LiveBlocks() == 0 ? 0 : 1;
}

// A frame-buffer allocation that may be saved gets a picture; the display goes away (its contents are
// saved through the register DMA into a system copy), the frame buffer is lost, the display comes back
// (the contents are restored through the DMA again).
int RunMoves(const demo::Options& options) {
  sim::Board board;
  board.familyCode = options.family == 8 ? 6 : options.family;
  // The stand-in runs the DMA unit's copies but not the blit library's command streams: the copies
  // go through the engine routine ("BcFlags" without bit 9).
  board.registryRaw["BcFlags"] = {0x90, 0, 0, 0};
  sim::OrrinmgrDriver driver(board);
  driver.services().memoryManager.backSurfaces = true;
  driver.answers().memqueueServes.erase(0x600425);
  if (!driver.BringUp()) return 1;
  LockDemo d;
  if (!d.Open(driver)) return 1;
  d.allocation = d.Create(0x1 | 1u << 30, kBytes);  // frame buffer, saved when the display goes away
  if (!d.allocation) return 1;
  std::printf("   memory moves: frame-buffer allocation %u, %u bytes\n", d.allocation, kBytes);
  ULONG view = 0;
  ULONG* pixels = d.Lock(1, kSide, &view);
  if (!pixels) return 1;
  for (ULONG y = 0; y < kSide; ++y)
    for (ULONG x = 0; x < kSide; ++x) pixels[y * kSide + x] = Pixel(x, y);
  d.Unlock(view);
  sim::OrrinCopyUnit& unit = driver.services().copyUnit;
  driver.DeliverDisplayEvent(sim::kOrrinmgrPrimary, 0x10);
  const size_t saveChunks = unit.counts.size();
  std::printf("     display gone: saved through the DMA unit in %zu chunk(s), %llu bytes\n", saveChunks,
              static_cast<unsigned long long>(unit.bytes));
  pixels = d.Lock(1, kSide, &view);
  if (!pixels) return 1;
  std::memset(pixels, 0, kBytes);  // the frame buffer's contents are lost
  d.Unlock(view);
  driver.DeliverDisplayEvent(sim::kOrrinmgrPrimary, 0x20);
  std::printf("     display back: restored through the DMA unit in %zu chunk(s), %llu bytes in all\n",
              unit.counts.size() - saveChunks, static_cast<unsigned long long>(unit.bytes));
  pixels = d.Lock(1, kSide, &view);
  const ULONG intact = pixels ? InPlace(pixels) : 0;
  if (pixels) PrintRow("restored,", pixels, 1);
  d.Unlock(view);
  std::printf("     %u of %u pixels back in place\n", intact, kSide * kSide);
  d.Close({d.allocation});
  const BOOL second = driver.Disable(sim::kOrrinmgrSecondary);
  const BOOL first = driver.Disable(sim::kOrrinmgrPrimary);
  std::printf("   memory moves %s; blocks left with the driver: %zu\n",
              intact == kSide * kSide && saveChunks ? "ok" : "FAILED", driver.LiveBlocks());
  return intact == kSide * kSide && saveChunks && first && second && driver.LiveBlocks() == 0 ? 0 : 1;
}

// The first submitted command block that holds a two-dimensional copy rectangle, from its first write.
bool FindCopyRectangle(const sim::OrrinKernelServices& services, std::vector<ULONG>* block) {
  for (const auto& words : services.submitted) {
    for (size_t i = 0; i + 36 <= words.size(); i += 2) {
      if (words[i] == 0x051B && (words[i + 1] & ~0x0F00u) == 0x52CC30FF) {
        const auto from = words.begin() + static_cast<std::ptrdiff_t>(i);
        block->assign(from, from + 36);
        return true;
      }
    }
  }
  return false;
}

// On a board of family type 3 the copy-engine set-up creates the copy module; a lock of a macro-tiled
// view converts it to linear and back through the copy module's blit, which writes each copy as
// two-dimensional engine commands (the stand-in runs none of them: the step shows the block).
int RunCopyModule(const demo::Options&) {
  sim::Board board;
  board.familyCode = 3;
  sim::OrrinmgrDriver driver(board);
  driver.services().memoryManager.backSurfaces = true;
  driver.services().reachedFence = ~0ull;  // the stand-in runs no command processor for this board
  if (!driver.BringUp()) {
    std::printf("   copy module: bring-up failed\n");
    return 1;
  }
  const auto* root = static_cast<const OrrinAdapterRoot*>(driver.Root());
  std::printf("   copy module board: family %u (chip %u), register 0x1006 = 0x%X\n", root->info->family,
              root->info->chipCode, driver.answers().vapControl);
  LockDemo d;
  if (!d.Open(driver)) return 1;
  d.allocation = d.Create(0x4, kBytes);  // write-combined aperture: a lock of a tiled view converts it
  if (!d.allocation) return 1;
  ULONG view = 0;
  ULONG* pixels = d.Lock(2, kSide, &view);
  if (!pixels) return 1;
  for (ULONG y = 0; y < kSide; ++y)
    for (ULONG x = 0; x < kSide; ++x) pixels[y * kSide + x] = Pixel(x, y);
  d.Unlock(view);
  std::vector<ULONG> block;
  const bool found = FindCopyRectangle(driver.services(), &block);
  std::printf("     lock and unlock converted the view: %zu command buffer(s) submitted\n",
              driver.services().submitted.size());
  if (found) {
    std::printf("     one copy rectangle, 36 dwords:\n");
    const auto writes = sim::DecodeRegisterWrites(block.data(), block.size());
    for (size_t i = 0; i < writes.writes.size(); ++i) {
      std::printf("       %08X %08X   %s\n", block[2 * i], block[2 * i + 1],
                  sim::DescribeWrite(writes.writes[i]).c_str());
    }
  }
  d.Close({d.allocation});
  const BOOL second = driver.Disable(sim::kOrrinmgrSecondary);
  const BOOL first = driver.Disable(sim::kOrrinmgrPrimary);
  std::printf("   copy module %s; blocks left with the driver: %zu\n", found ? "ok" : "FAILED", driver.LiveBlocks());
  return found && first && second && driver.LiveBlocks() == 0 ? 0 : 1;
}

// A command buffer with a patch list goes through the submit entry: each entry's rule writes the target
// allocation's address into its word by the rule's type; then empty submissions fill fence ring 0 past
// its 199 slots, so the slot number starts over with the next generation.
struct PatchShown {
  ULONG row, type, templateWord;
};
// Family 6 rows of distinct types (rows and types as the family's patch table has them).
constexpr PatchShown kShownRows[] = {{4, 1, 0x10}, {18, 8, 0x1}, {17, 9, 0x3}, {61, 10, 0x3},
                                     {62, 11, 0x7}, {65, 12, 0x7}, {68, 13, 0xF}, {1, 14, 0x0}};

int RunSubmission(const demo::Options&) {
  sim::Board board;
  board.familyCode = 6;
  sim::OrrinmgrDriver driver(board);
  driver.services().memoryManager.backSurfaces = true;
  driver.services().reachedFence = ~0ull;  // no command processor runs the buffers: each is done at once
  driver.answers().memqueueServes.erase(0x600425);
  if (!driver.BringUp()) return 1;
  driver.DeliverDisplayEvent(sim::kOrrinmgrPrimary, 0x800);  // the work queue, and with it residency, starts
  LockDemo d;
  if (!d.Open(driver)) return 1;
  const ULONG target = d.Create(0x1, kBytes);  // frame buffer
  if (!target) return 1;
  // Entry 13: a command buffer of 4 KiB with a patch list of 64 entries.
  std::vector<ULONG> system(16, 0), made(16, 0);
  system[0] = made[0] = 64;
  system[1] = d.context;
  system[4] = 4096;
  system[5] = 64 * 16;
  if (d.Call(13, system, &made) != 1 || made[6] == 0) return 1;
  const ULONG buffer = made[1];
  auto* commands = reinterpret_cast<ULONG*>(made[2]);
  auto* list = reinterpret_cast<OrrinPatchEntry*>(made[6]);
  const ULONG shown = sizeof kShownRows / sizeof kShownRows[0];
  for (ULONG i = 0; i < shown; ++i) {
    commands[2 * i] = 0x00000100 + i;  // a one-register write whose value the rule patches
    commands[2 * i + 1] = kShownRows[i].templateWord;
    list[i] = OrrinPatchEntry{kShownRows[i].row << 24, target, kShownRows[i].templateWord, 8 * i + 4};
  }
  list[shown] = OrrinPatchEntry{};
  std::vector<ULONG> submit(16, 0), done(18, 0);
  submit[0] = 64;
  done[0] = 72;
  submit[1] = d.context;
  submit[2] = buffer;
  submit[3] = 8 * shown;
  const size_t before = driver.services().submitted.size();
  const ULONG status = d.Call(10, submit, &done);
  const auto* root = static_cast<const OrrinAdapterRoot*>(driver.Root());
  const OrrinAllocation* placed = nullptr;
  for (ULONG i = 0; i < root->allocationTable->capacity && !placed; ++i) {
    const auto* a = static_cast<OrrinAllocation* const*>(root->allocationTable->elements)[i];
    if (a && a->handle == target) placed = a;
  }
  std::printf("   submission of a patched buffer: status %u, fence slot %u generation %u; target allocation %u at "
              "GPU address 0x%llX\n",
              status, done[2], done[3], target, placed ? placed->current.gpuAddress : 0ull);
  bool patched = status == 1 && driver.services().submitted.size() == before + 1;
  if (patched) {
    const std::vector<ULONG>& out = driver.services().submitted.back();
    for (ULONG i = 0; i < shown && 2 * i + 1 < out.size(); ++i) {
      std::printf("     rule row %3u, type %2u: template 0x%08X -> word 0x%08X\n", kShownRows[i].row,
                  kShownRows[i].type, kShownRows[i].templateWord, out[2 * i + 1]);
    }
    patched = out.size() >= 2 * shown && out[1] != kShownRows[0].templateWord;
  }
  // Empty lists: the buffer goes out as it is, one fence slot each.
  list[0] = OrrinPatchEntry{};
  submit[3] = 8;
  ULONG firstSlot = 0, lastSlot = 0, wrappedSlot = 0, wrappedGeneration = 0;
  bool filled = true;
  for (ULONG n = 1; n <= 205 && filled; ++n) {
    filled = d.Call(10, submit, &done) == 1;
    if (n == 1) firstSlot = done[2];
    if (n == 199 - status) lastSlot = done[2];  // the patched submission took a slot already
    if (done[2] < lastSlot && wrappedSlot == 0) {
      wrappedSlot = done[2];
      wrappedGeneration = done[3];
    }
  }
  std::printf("     205 empty submissions: slots %u .. %u, then slot %u of generation %u\n", firstSlot, lastSlot,
              wrappedSlot, wrappedGeneration);
  const bool wrapped = filled && lastSlot == 199 && wrappedSlot == 1 && wrappedGeneration == 1;
  // Two allocations of 1 MiB where the frame buffer has room for one and the other pools none: A lists
  // the frame buffer and the cacheable pool, B may live in the frame buffer only. The buffer names A
  // before its first draw and B after it, so it goes out in pieces, A making way for B's piece.
  ULONG pieceHandles[2] = {};
  for (ULONG i = 0; i < 2; ++i) {
    // A's description: the placement word (two kinds, priority byte 128), the kinds at byte 28. It is
    // placed when made; B, without a list, waits for its first use.
    ULONG made = 0;
    pieceHandles[i] = i == 0 ? d.Create(0x1 | 0x8, 1u << 20, 2 | 128u << 7, 0x0401, &made)
                             : d.Create(0x1, 1u << 20, 0, 0, &made);
    if (!pieceHandles[i]) {
      std::printf("     allocation for the pieces: status %u\n", made);
      return 1;
    }
  }
  auto& mm = driver.services().memoryManager;
  const ULONG frameBufferCode = placed ? mm.surfaces[placed->current.mmObject].poolCode : 0;
  // Every pool as full as it is (A included), but room for 0.5 MiB more in the frame buffer.
  for (ULONG code = 0; code < 16; ++code) {
    ULONGLONG used = 0;
    for (const auto& [h, surface] : mm.surfaces) used += h != 0 && surface.poolCode == code ? surface.size : 0;
    mm.poolCodeLimits[code] = used + (code == frameBufferCode ? 1u << 19 : 0);
  }
  const ULONG pieceCommands[] = {0x00000100, 0x1, 0xC0012800, 0xAB, 0xCD, 0xC0002900, 1,
                                 0x00000101, 0x1, 0xC0002900, 2};
  commands = reinterpret_cast<ULONG*>(done[6]);  // each submission hands back the next buffer (reply +24)
  if (!commands) return 1;
  std::memcpy(commands, pieceCommands, sizeof pieceCommands);
  // Row 18 (type 8; usage type 18 may be moved), code bit 2: its placement may make room.
  list[0] = OrrinPatchEntry{18u << 24 | 0x4, pieceHandles[0], 0x1, 4};
  list[1] = OrrinPatchEntry{18u << 24 | 0x4, pieceHandles[1], 0x1, 32};
  list[2] = OrrinPatchEntry{};
  submit[3] = sizeof pieceCommands;
  const size_t sentBefore = driver.services().submitted.size();
  const ULONG pieceStatus = d.Call(10, submit, &done);
  const size_t pieces = driver.services().submitted.size() - sentBefore;
  std::printf("     a buffer naming A and B, 1 MiB each, where the frame buffer has 0.5 MiB free beside A: status %u, sent in %zu piece(s)\n", pieceStatus,
              pieces);
  bool split = pieceStatus == 1 && pieces == 2;
  for (size_t i = 0; i < pieces; ++i) {
    const std::vector<ULONG>& piece = driver.services().submitted[sentBefore + i];
    std::printf("       piece %zu: %zu dwords, first 0x%08X%s\n", i + 1, piece.size(), piece.empty() ? 0 : piece[0],
                i > 0 && !piece.empty() && piece[0] == 0xC0012800 ? " (the state packet replayed)" : "");
    split = split && !piece.empty();
  }
  mm.poolCodeLimits.clear();
  d.Close({pieceHandles[0], pieceHandles[1], buffer, target});
  const BOOL second = driver.Disable(sim::kOrrinmgrSecondary);
  const BOOL first = driver.Disable(sim::kOrrinmgrPrimary);
  std::printf("   submission %s; blocks left with the driver: %zu\n", patched && wrapped && split ? "ok" : "FAILED",
              driver.LiveBlocks());
  return patched && wrapped && split && first && second && driver.LiveBlocks() == 0 ? 0 : 1;
}

// The copy program of the three-dimensional blit, assembled as a copy-module context of a family-4
// chip (shader generations 1-2) and of a second-generation chip (generation 3) assembles it.
int RunCopyProgram(const demo::Options&) {
  std::vector<ULONG> registers(0x2000, 0);
  registers[kBcVapControlRegister] = 0x1006;
  bool ok = true;
  for (ULONG chip : {57u, 60u}) {
    BcInterface record{};
    record.size = kBcInterfaceBytes;
    record.version = kBcInterfaceVersion;
    const BcCreateInfo info{chip, 0, 0, registers.data(), 0x1000};
    if (ulBcCreate(&info, &record) != kBcOk) return 1;
    const ULONG generation = static_cast<BcContext*>(record.context)->caps->fpGeneration;
    std::vector<BcFpInstr> list(kBcFpListRecords);
    const BcBlitTraits copy{1, 1, 0, 1, kBcShapePoint, 8};
    vBcBuildBlitProgram(list.data(), 1, &copy);
    BcFpProgram program{};
    ok = bBcAssembleProgram(list.data(), &program, generation) && ok;
    std::printf("   copy program, chip %u (shader generation %u): rasteriser 0x%X, count word 0x%X\n", chip,
                generation, program.rsWords[1], program.rsWords[0]);
    const BcFpCode& c = program.code;
    if (generation == 3) {
      for (ULONG k = 0; k < program.texCount + program.aluCount; ++k) {
        std::printf("     instruction %u: %08X %08X %08X %08X %08X %08X\n", k, c.g3[6 * k], c.g3[6 * k + 1],
                    c.g3[6 * k + 2], c.g3[6 * k + 3], c.g3[6 * k + 4], c.g3[6 * k + 5]);
      }
      std::printf("     usWord4 0x%X, usWord5 0x%X\n", c.usWord4, c.usWord5);
    } else {
      std::printf("     texture 0x%X; RGB address 0x%X, alpha address 0x%X, RGB 0x%X, alpha 0x%X\n", c.g12.tex[0],
                  c.g12.rgbAddress[0], c.g12.alphaAddress[0], c.g12.rgbInstruction[0], c.g12.alphaInstruction[0]);
      std::printf("     node word 3 0x%X, usConfig %u\n", c.nodeWord3, c.usConfig);
    }
    vBcDestroyByInterface(&record);
  }
  return ok ? 0 : 1;
}

// On a board of the newer design the manager creates its own blit-library device and context per
// device of the pair; one copy between two frame-buffer allocations goes through the library, asked
// for through the diagnostic escape's transfer sub-operation.
int RunLibraryCopy(const demo::Options&) {
  sim::Board board;
  board.familyCode = 6;
  sim::OrrinmgrDriver driver(board);
  driver.services().memoryManager.backSurfaces = true;
  if (!driver.BringUp()) return 1;
  const auto* root = static_cast<const OrrinAdapterRoot*>(driver.Root());
  const bool devices = root->bltDevices[0] && root->bltContexts[0] && root->bltDevices[1] && root->bltContexts[1];
  std::printf("   blit library: family %u, primary device %s context %s, secondary device %s context %s\n",
              root->info->family, root->bltDevices[0] ? "made" : "none", root->bltContexts[0] ? "made" : "none",
              root->bltDevices[1] ? "made" : "none", root->bltContexts[1] ? "made" : "none");
  LockDemo d;
  if (!d.Open(driver)) return 1;
  const ULONG from = d.Create(0x1, kBytes), to = d.Create(0x1, kBytes);
  // Both are placed first, through the make-resident entry (16).
  for (ULONG handle : {from, to}) {
    std::vector<ULONG> place(16, 0), placed(16, 0);
    place[0] = placed[0] = 64;
    place[1] = d.context;
    place[2] = handle;
    d.Call(16, place, &placed);
  }
  const size_t before = driver.services().submitted.size();
  ULONG in[8] = {0x100, d.context, 1, 0, from, 0, to, 0};
  ULONG out[3] = {};
  driver.exports().escape(d.h, 0x900300, sizeof in, in, sizeof out, out);
  const size_t buffers = driver.services().submitted.size() - before;
  const size_t dwords = buffers ? driver.services().submitted.back().size() : 0;
  std::printf("     copy of %u bytes, allocation %u to %u: status %u, transfer %u; %zu command buffer(s), last %zu dwords\n",
              kBytes, from, to, out[0], out[1], buffers, dwords);
  d.Close({from, to});
  const BOOL second = driver.Disable(sim::kOrrinmgrSecondary);
  const BOOL first = driver.Disable(sim::kOrrinmgrPrimary);
  const bool ok = devices && out[0] == 1 && out[1] == 1 && buffers > 0;
  std::printf("   library copy %s; blocks left with the driver: %zu\n", ok ? "ok" : "FAILED", driver.LiveBlocks());
  return ok && first && second && driver.LiveBlocks() == 0 ? 0 : 1;
}

}  // namespace

DEMO_STEP(20, "orrinmgr", RunOrrinmgr);
DEMO_STEP(21, "orrinmgr", RunLocks);
DEMO_STEP(22, "orrinmgr", RunMoves);
DEMO_STEP(23, "orrinmgr", RunCopyModule);
DEMO_STEP(24, "orrinmgr", RunCopyProgram);
DEMO_STEP(25, "orrinmgr", RunSubmission);
DEMO_STEP(26, "orrinmgr", RunLibraryCopy);

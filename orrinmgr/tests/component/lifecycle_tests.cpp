// orrinmgr.so brought up and taken down through the display driver stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "eng/eng_test.h"
#include "orrin/parts.h"
#include "orrin/records.h"
#include "sim/displaydrv_orrinmgr.h"

namespace {

using sim::kOrrinmgrPrimary;
using sim::kOrrinmgrSecondary;

std::vector<BYTE> Dword(ULONG v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }

sim::Board BoardOf(ULONG family) {
  sim::Board b;
  b.familyCode = family;
  return b;
}

// Allocations the blit-library client made (marked by its two state flags).
ULONG LibraryAllocations(const OrrinAdapterRoot* root) {
  ULONG n = 0;
  const auto* elements = static_cast<OrrinAllocation* const*>(root->allocationTable->elements);
  // Walks the whole capacity, since the table can have empty entries between used ones. Both flag
  // bits must be set for an entry to count.
  for (ULONG i = 0; i < root->allocationTable->capacity; ++i) {
    n += elements[i] && (elements[i]->stateFlags & 0x80080000u) == 0x80080000u;
  }
  return n;
}

// The result is null once the last device is gone, and a pointer kept from earlier must not be
// read after that.
OrrinAdapterRoot* RootOf(sim::OrrinmgrDriver& d) { return static_cast<OrrinAdapterRoot*>(d.Root()); }

class OrrinLifecycle : public ::testing::TestWithParam<ULONG> {};

// Follows the shared root through its whole life: made by bring-up, kept while one device remains,
// freed with the last one, and nothing left allocated.
TEST_P(OrrinLifecycle, BothDevicesComeUpAndDisableLeavesNothing) {
  sim::OrrinmgrDriver d(BoardOf(GetParam()));
  ASSERT_TRUE(d.BringUp());
  OrrinAdapterRoot* root = RootOf(d);
  ASSERT_NE(nullptr, root);
  // One bit per device: 1 for the primary and 2 for the secondary, so 2 remains after the primary
  // is disabled.
  EXPECT_EQ(3u, root->slotFlags);
  EXPECT_EQ(GetParam(), root->info->family);
  EXPECT_NE(nullptr, root->defaultContext);
  // The adapter's own allocation, and the video memory the blit library took for each device.
  EXPECT_EQ(1u + LibraryAllocations(root), root->allocationCount);
  EXPECT_NE(nullptr, root->bltDevices[0]);
  EXPECT_NE(nullptr, root->bltContexts[1]);
  EXPECT_NE(nullptr, root->saveArea);
  EXPECT_TRUE(d.EventsRegistered(kOrrinmgrPrimary));
  EXPECT_TRUE(d.EventsRegistered(kOrrinmgrSecondary));

  // The first device's disable keeps the root for the second.
  EXPECT_TRUE(d.Disable(kOrrinmgrPrimary));
  EXPECT_EQ(root, d.Root());
  EXPECT_EQ(2u, root->slotFlags);
  EXPECT_FALSE(d.EventsRegistered(kOrrinmgrPrimary));
  EXPECT_TRUE(d.Disable(kOrrinmgrSecondary));
  EXPECT_EQ(nullptr, d.Root());
  EXPECT_EQ(0u, d.LiveBlocks());
  EXPECT_EQ(0u, EngTestLiveUserAllocations(0));
  // The cell is empty now.
  EXPECT_FALSE(d.Disable(kOrrinmgrPrimary));
}

// Takes the devices down in the opposite order and through Destroy. The save area goes with the
// secondary while the root stays for the primary.
TEST_P(OrrinLifecycle, DestroyOfOneKeepsTheRootAndTheSecondFreesIt) {
  sim::OrrinmgrDriver d(BoardOf(GetParam()));
  ASSERT_TRUE(d.BringUp());
  OrrinAdapterRoot* root = RootOf(d);
  EXPECT_TRUE(d.Destroy(kOrrinmgrSecondary));
  EXPECT_EQ(root, d.Root());
  EXPECT_EQ(nullptr, root->saveArea);
  EXPECT_EQ(1u, root->slotFlags);
  EXPECT_TRUE(d.Destroy(kOrrinmgrPrimary));
  EXPECT_EQ(nullptr, d.Root());
  EXPECT_EQ(0u, d.LiveBlocks());
}

// The value is the family code given to the board; each test above runs once for 6 and once for 8.
INSTANTIATE_TEST_SUITE_P(Families, OrrinLifecycle, ::testing::Values(6u, 8u));

TEST(OrrinExports, VersionEntryTableAndVersionEscape) {
  sim::OrrinmgrDriver d(BoardOf(8));
  ASSERT_TRUE(d.BringUp());
  const auto& e = d.exports();
  EXPECT_EQ(0x00010001u, e.getHeaderVersion());

  BYTE request[64] = {};
  ULONG table[62] = {248};
  const ULONG h = d.DeviceHandle(kOrrinmgrPrimary);
  // Writes only the size at byte 0 and the version at byte 6; the rest of the request stays zero.
  auto setRequest = [&](ULONG size, WORD version) {
    std::memcpy(request, &size, 4);
    std::memcpy(request + 6, &version, 2);
  };
  // Each call repairs the fault of the one before and leaves the next in place, so the status
  // shows which check answered: missing request, request size, version, missing table, table size.
  // Only the last call succeeds.
  EXPECT_EQ(3u, e.initEntryPoints(h, 0, nullptr, table));
  setRequest(60, 1);
  EXPECT_EQ(4u, e.initEntryPoints(h, 0, request, table));
  setRequest(64, 2);
  EXPECT_EQ(21u, e.initEntryPoints(h, 0, request, table));
  setRequest(64, 1);
  EXPECT_EQ(5u, e.initEntryPoints(h, 0, request, nullptr));
  table[0] = 244;
  EXPECT_EQ(6u, e.initEntryPoints(h, 0, request, table));
  table[0] = 248;
  // The table's first word is its size in bytes, 62 words of 4, and it must be unchanged after the
  // fill.
  EXPECT_EQ(1u, e.initEntryPoints(h, 0, request, table));
  EXPECT_EQ(248u, table[0]);
  EXPECT_EQ(0x1FFFFFu, table[1]);
  ULONG version = 0;
  EXPECT_EQ(0x900001u, e.escape(h, 0x900002, 0, nullptr, sizeof version, &version));
  EXPECT_EQ(0x00010000u, version);
}

// Shows that a half-installed call table still leads to a root that has to be torn down:
// Initialize fails, yet Disable succeeds and frees every block.
TEST(OrrinDriverCalls, MissingEscapeKeepsEarlierSlotsAndBringUpFails) {
  sim::OrrinmgrDriver d(BoardOf(8));
  ASSERT_TRUE(d.Load());
  d.calls().escape = nullptr;
  EXPECT_FALSE(d.SetDriverCalls());
  // Lookup and allocation stay installed, so the root is made, but no adapter query can be asked.
  EXPECT_FALSE(d.Initialize(kOrrinmgrPrimary));
  ASSERT_NE(nullptr, d.Root());
  EXPECT_EQ(0u, d.EscapeCount(0x400103));
  EXPECT_TRUE(d.Disable(kOrrinmgrPrimary));
  EXPECT_EQ(0u, d.LiveBlocks());

  // A call table with the wrong size word is refused too.
  d.calls().size = 36;
  EXPECT_FALSE(d.SetDriverCalls());
}

// A missing lookup is cleared with everything after it: no device can then be resolved.
TEST(OrrinDriverCalls, AMissingLookupClearsItAndEveryLaterSlot) {
  sim::OrrinmgrDriver d(BoardOf(8));
  ASSERT_TRUE(d.BringUp());
  const auto& e = d.exports();
  const ULONG h = d.DeviceHandle(kOrrinmgrPrimary);
  ULONG status = 0;
  // Proves the escape works before the lookup is removed, so the later failure can only come from
  // the missing slot.
  ASSERT_EQ(0x900001u, e.escape(h, 0x900400, 0, nullptr, sizeof status, &status));
  EXPECT_EQ(1u, status);
  const auto lookup = d.calls().lookupAdapter;
  d.calls().lookupAdapter = nullptr;
  EXPECT_FALSE(d.SetDriverCalls());
  EXPECT_EQ(0x900005u, e.escape(h, 0x900400, 0, nullptr, sizeof status, &status));
  EXPECT_EQ(23u, status);
  // Put back before the driver object goes out of scope; it also shows that a refused table can be
  // followed by a good one.
  d.calls().lookupAdapter = lookup;
  EXPECT_TRUE(d.SetDriverCalls());
}

// Each row sets what the simulated driver answers and what the root should then hold. The GPU
// count is the additional ones plus one, with one mask bit per GPU: 3 additional give 4 and 0xF.
TEST(OrrinBringUp, FamilyGpuCountAndInterfaceFromTheAdapterQueries) {
  struct Case {
    ULONG familyType, chipCode;
    bool extended;
    ULONG additionalGpus;
    bool up;
    ULONG family, familyFlags, gpuCount, gpuMask;
  };
  const Case cases[] = {
      {6, 85, true, 0, true, 7, 1, 1, 0x1},
      {6, 71, false, 0, true, 6, 0, 0, 0x0},  // basic interface: no GPU count query
      {6, 80, true, 0, false, 0, 0, 0, 0},    // a chip the blit library does not know
      {8, 100, true, 3, true, 8, 1, 4, 0xF},
      {3, 62, true, 1, true, 5, 0, 2, 0x3},
      {3, 57, true, 0, true, 4, 0, 1, 0x1},
      {8, 100, true, 5, false, 0, 0, 0, 0},           // more GPUs than the manager keeps
      {8, 100, true, 0xFFFFFFFFu, false, 0, 0, 0, 0},  // a count that wraps
  };
  for (const auto& c : cases) {
    sim::Board board = BoardOf(8);
    // With one head only the primary is brought up, so disabling it alone must free everything.
    board.headCount = 1;
    sim::OrrinmgrDriver d(board);
    d.answers().familyType = c.familyType;
    d.answers().chipCode = c.chipCode;
    d.answers().extendedQueries = c.extended;
    d.answers().additionalGpus = c.additionalGpus;
    ASSERT_EQ(c.up, d.BringUp()) << c.familyType << "/" << c.chipCode << " gpus " << c.additionalGpus;
    OrrinAdapterRoot* root = RootOf(d);
    // The root exists even when bring-up fails, so the Disable below is needed for every row.
    ASSERT_NE(nullptr, root);
    if (c.up) {
      EXPECT_EQ(c.family, root->info->family) << c.chipCode;
      EXPECT_EQ(c.familyFlags, root->info->familyFlags) << c.chipCode;
      EXPECT_EQ(c.gpuCount, root->gpuCount) << c.additionalGpus;
      EXPECT_EQ(c.gpuMask, root->gpuMask) << c.additionalGpus;
      // Bit 0x2 of the adapter flags records that the extended interface is in use.
      EXPECT_EQ(c.extended, (root->adapterFlags & 0x2) != 0);
    }
    EXPECT_TRUE(d.Disable(kOrrinmgrPrimary));
    EXPECT_EQ(0u, d.LiveBlocks());
  }
}

// Refuses one query per run. The first four are required; without either of the last two, bring-up
// goes on over the basic interface.
TEST(OrrinBringUp, ARefusedQueryFailsAndARefusedExtendedQueryFallsBack) {
  struct Case {
    ULONG refused;
    bool up;
  };
  // A refused extended query is also refused when asked about: the basic interface serves.
  const Case cases[] = {{0x400102, false}, {0x400103, false}, {0x400105, false}, {0x400405, false},
                        {0x400150, true},  {0x400148, true}};
  for (const auto& c : cases) {
    sim::Board board = BoardOf(8);
    board.headCount = 1;
    sim::OrrinmgrDriver d(board);
    d.answers().refused.insert(c.refused);
    EXPECT_EQ(c.up, d.BringUp()) << std::hex << c.refused;
    if (c.up) {
      EXPECT_EQ(0u, RootOf(d)->adapterFlags & 0x2);
      // The basic query is asked exactly once, which shows the fallback was taken.
      EXPECT_EQ(1u, d.EscapeCount(0x400104));
    }
    d.Disable(kOrrinmgrPrimary);
    EXPECT_EQ(nullptr, d.Root());
    EXPECT_EQ(0u, d.LiveBlocks()) << std::hex << c.refused;
  }
}

TEST(OrrinBringUp, EveryAllocationFailureIsUndoneByTeardown) {
  constexpr ULONG kTag = MakePoolTag("SDDO");
  unsigned failed = 0;
  // Moves the failing allocation one step further on each pass and alternates the families: even
  // steps use 8, odd ones 6.
  for (unsigned skip = 0; skip < 40; ++skip) {
    sim::Board board = BoardOf(skip % 2 ? 6 : 8);
    sim::OrrinmgrDriver d(board);
    ASSERT_TRUE(d.Load());
    ASSERT_TRUE(d.SetDriverCalls());
    // Armed only after loading and installing the calls, so the failure lands in Initialize.
    EngTestFailAllocation(kTag, skip);
    // If the primary fails, the secondary is not tried at all. Both are disabled below regardless,
    // and only the final state is checked.
    const bool up = d.Initialize(kOrrinmgrPrimary) && d.Initialize(kOrrinmgrSecondary);
    failed += up ? 0 : 1;
    // Cleared before the teardown so that the injected failure cannot affect it.
    EngTestClearAllocationFailure();
    d.Disable(kOrrinmgrSecondary);
    d.Disable(kOrrinmgrPrimary);
    EXPECT_EQ(nullptr, d.Root()) << skip;
    EXPECT_EQ(0u, d.LiveBlocks()) << skip;
  }
  EXPECT_GT(failed, 20u);  // the failures did land in bring-up
}

TEST(OrrinSettings, ReadFromTheDeviceRegistryWithDefaultsForMissingAndMalformedValues) {
  sim::Board board = BoardOf(8);
  board.headCount = 1;
  {
    sim::OrrinmgrDriver d(board);
    ASSERT_TRUE(d.BringUp());
    OrrinAdapterRoot* root = RootOf(d);
    EXPECT_EQ(0x34u, root->adapterFlags & 0x3C);  // bits 2, 4, 5 set, bit 3 clear
    EXPECT_EQ(0x0D06803Fu, root->workQueue->ciuFlags1);
    EXPECT_EQ(0x06194E07u, root->workQueue->ciuFlags2);
    EXPECT_EQ(0u, root->workQueue->ciuFlagsDbg1);
    EXPECT_EQ(0x3Fu, root->bindings[0]->optionWord);
    EXPECT_EQ(256u << 20, root->directory->pools[1].sizes[0]);  // the memory manager's figure, after the settings
    d.Disable(kOrrinmgrPrimary);
  }
  // Masked with 0x3C this leaves 0x8, the opposite of the default 0x34 in all four bits.
  board.registryRaw["OrrinFlags"] = Dword(0xFFFFFFC8);  // bit 3 only among bits 2-5
  board.registryRaw["CiuFlags1"] = Dword(7);
  board.registryRaw["CiuFlags2"] = {1, 2};  // malformed: keeps the default
  board.registryRaw["CqFlags"] = Dword(0x11);
  // A pool size record is four words in one 16-byte value, and the checks below look at its first
  // and last word.
  std::vector<BYTE> sizes(16);
  const ULONG words[4] = {0x10000000, 0x200, 0x300, 0x400};
  std::memcpy(sizes.data(), words, 16);
  board.registryRaw["OrrinSizesUSWC"] = sizes;
  board.registryRaw["OrrinSizesFB"] = Dword(5);  // malformed: the record stays as it was
  sim::OrrinmgrDriver d(board);
  // A refused memory configuration keeps the records as the settings left them (and fails bring-up).
  d.services().memoryManager.injected[0x0A] = {106};  // "OrrinFlags" bit 2 clear: the first revision
  // The failure is wanted: the pool records can then be read before the memory manager's figures
  // replace them.
  ASSERT_FALSE(d.BringUp());
  OrrinAdapterRoot* root = RootOf(d);
  EXPECT_EQ(0x8u, root->adapterFlags & 0x3C);
  EXPECT_EQ(7u, root->workQueue->ciuFlags1);
  EXPECT_EQ(0x06194E07u, root->workQueue->ciuFlags2);
  EXPECT_EQ(0x11u, root->bindings[0]->optionWord);
  EXPECT_EQ(0x10000000u, root->directory->pools[3].sizes[0]);
  EXPECT_EQ(0x400u, root->directory->pools[3].sizes[3]);
  // Zero shows that neither the four-byte value nor the memory manager's 256 MB was stored.
  EXPECT_EQ(0u, root->directory->pools[1].sizes[0]);
  // Every value once: "OrrinFlags", five pool sizes, six words and the copy engine's "BcFlags".
  EXPECT_EQ(13u, d.EscapeCount(0x40010D));
  d.Disable(kOrrinmgrPrimary);
}

TEST(OrrinDisplayEvents, CallbackRunsOnTheDriversThreadAndDrivesTheHandlers) {
  sim::OrrinmgrDriver d(BoardOf(8));
  ASSERT_TRUE(d.BringUp());
  OrrinAdapterRoot* root = RootOf(d);
  OrrinWorkQueue* queue = root->workQueue;
  // Values other than zero, so that the reset has something to clear.
  queue->counters[0] = 5;
  queue->statistics[3] = 9;

  ASSERT_TRUE(d.DeliverDisplayEvent(kOrrinmgrPrimary, 0x800));  // work-queue reset
  // The handlers run on another thread, so the checks that follow rely on the delivery returning
  // only after the callback has finished.
  EXPECT_NE(std::this_thread::get_id(), d.LastCallbackThread());
  EXPECT_EQ(1u, queue->flags & 1);
  EXPECT_EQ(0u, queue->counters[0]);
  EXPECT_EQ(0u, queue->statistics[3]);
  ASSERT_TRUE(d.DeliverDisplayEvent(kOrrinmgrPrimary, 0x1000));  // work-queue stop
  EXPECT_EQ(0u, queue->flags & 1);

  // Flags 0x30 give bits 0x4 and 0x8: the save runs, the restore of the same call does not.
  const ULONG* pending = root->eventTable->pending;
  ASSERT_TRUE(d.DeliverDisplayEvent(kOrrinmgrPrimary, 0x30));
  // The 0x2 marks a save waiting for its restore. It survives a second save and is cleared by the
  // 0x20 event.
  EXPECT_EQ(0x2u, pending[0]);
  ASSERT_TRUE(d.DeliverDisplayEvent(kOrrinmgrPrimary, 0x10));  // a second save does nothing
  EXPECT_EQ(0x2u, pending[0]);
  ASSERT_TRUE(d.DeliverDisplayEvent(kOrrinmgrPrimary, 0x20));
  EXPECT_EQ(0x0u, pending[0]);
  // The other device's pending word is its own.
  ASSERT_TRUE(d.DeliverDisplayEvent(kOrrinmgrSecondary, 0x100000));
  EXPECT_EQ(0x4u, pending[1]);
  EXPECT_EQ(0x0u, pending[0]);

  EXPECT_TRUE(d.Disable(kOrrinmgrPrimary));
  // Disabling has unregistered the callback, so the event is not delivered although the other
  // device is still up.
  EXPECT_FALSE(d.DeliverDisplayEvent(kOrrinmgrPrimary, 0x800));
  EXPECT_TRUE(d.Disable(kOrrinmgrSecondary));
  EXPECT_EQ(0u, d.LiveBlocks());
}

// Fills the link block from one record type, checks refusals and clearing, then fills it again
// from the other type. The clearing in between means the second set of values cannot be left over
// from the first.
TEST(OrrinLink, NotificationsFillClearAndRefuse) {
  sim::Board board = BoardOf(8);
  board.headCount = 1;
  sim::OrrinmgrDriver d(board);
  ASSERT_TRUE(d.BringUp());
  OrrinAdapterRoot* root = RootOf(d);
  const auto& e = d.exports();

  auto config = std::make_unique<KessaLinkConfig>();
  std::memset(config.get(), 0, sizeof *config);
  // One fill value throughout, so the check of linkArea[1023] shows that the copy reaches that
  // byte.
  std::vector<BYTE> area(5248 + 1024, 0x5A);
  const ULONG ids[9] = {11, 12, 13, 14, 15, 16, 17, 18, 19};
  config->linkWord = 0x77;
  config->areaBlock = area.data();
  config->identifiers = ids;
  // The count is 2, yet the ninth identifier is expected below: all nine are copied whatever the
  // count says.
  config->identifierCount = 2;
  config->entries[3].words[0] = 0xA0;
  config->entries[3].words[1] = 0xA1;
  config->entries[3].words[2] = 0xA2;
  config->entries[3].words[67] = 0xA67;
  // All bits set, to show that the matrix values widen to 64 bits without sign extension.
  config->matrix[80] = 0xFFFFFFFFu;
  config->valueD = 0x99;
  void* members[9] = {root, root};

  EXPECT_EQ(1u, e.notifyLink(root, root, 2, members, config.get()));
  OrrinKessaBlock* link = root->link;
  EXPECT_EQ(1u, link->valid);
  EXPECT_EQ(2u, link->memberCount);
  EXPECT_EQ(0x77u, link->linkWord);
  EXPECT_EQ(320u, link->entries[3].size);
  // The words of an entry are redistributed: word 1 and word 67 get fields of their own, and word
  // 2 becomes the first of the remaining array.
  EXPECT_EQ(0xA1u, link->entries[3].value1);
  EXPECT_EQ(0xA67u, link->entries[3].value67);
  EXPECT_EQ(0xA2u, link->entries[3].words[0]);
  EXPECT_EQ(0x5A, link->linkArea[1023]);
  EXPECT_EQ(0xFFFFFFFFull, link->matrix[80]);
  EXPECT_EQ(19u, link->identifiers[8]);
  EXPECT_EQ(0x99u, link->valueD);

  // More than eight members would run past the block: refused, the block stays.
  EXPECT_EQ(23u, e.notifyLink(root, root, 9, members, config.get()));
  EXPECT_EQ(2u, link->memberCount);
  // A null first argument gives the same status as too many members, while a null record is
  // accepted and clears the block.
  EXPECT_EQ(23u, e.notifyLink(nullptr, root, 2, members, config.get()));
  // A missing record clears.
  EXPECT_EQ(1u, e.notifyLink(root, root, 2, members, nullptr));
  EXPECT_EQ(0u, link->valid);
  EXPECT_EQ(0u, link->linkWord);
  EXPECT_EQ(0u, link->linkArea[1023]);

  auto wa = std::make_unique<KessaLinkConfig_WA>();
  std::memset(wa.get(), 0, sizeof *wa);
  std::vector<BYTE> block(kKessaWaBlockBytes, 0);
  block[8] = 0x42;    // row A's first value
  block[800] = 0x40;  // first link entry's size word
  wa->block = block.data();
  wa->identifiers = ids;
  wa->linkWord = 5;
  // The two halves are joined into one 64-bit value: 2 in the high word and 1 in the low word give
  // 0x200000001.
  wa->valueCLow = 1;
  wa->valueCHigh = 2;
  EXPECT_EQ(1u, e.notifyLinkWa(root, root, 1, members, wa.get()));
  EXPECT_EQ(1u, link->valid);
  EXPECT_EQ(5u, link->linkWord);
  EXPECT_EQ(0x42u, link->rowA[0]);
  EXPECT_EQ(0x40u, link->entries[0].size);
  EXPECT_EQ(0x200000001ull, link->valueC);
  d.Disable(kOrrinmgrPrimary);
}

}  // namespace

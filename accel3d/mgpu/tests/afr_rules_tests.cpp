// The slot ring, the frame skip, the surface rules and the application rules on the two-GPU board.
#include "ddi/ddraw_driverinfo.h"
#include <cstring>
#include <map>
#include <memory>

#include "core/exports.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_msaa.h"
#include "d3d/d3d_surfaces.h"
#include "mgpu/afr.h"
#include "mgpu/app.h"
#include "mgpu/rules.h"
#include "sync_fixture.h"

// These two prototypes are repeated by hand and must match the definitions they link to. Because
// C++ encodes parameter types in symbol names, a changed parameter list shows up as an unresolved
// symbol at link time, not as a compile error here.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);  // the front end's
BOOL bHandleTableSet(SurfHandleNode* node, ULONG handle, PVOID record);

namespace mgpu_sync_test {
namespace {

// Fixture for the tests that need a flip chain. A test builds the chain with Chain, then usually
// writes Mgpu.ulAfrSlot itself to choose the ring entry under test, so no flips have to be run
// just to reach that entry.
class Ring : public TwoGpuBoard {
 protected:
  // The order matters: bAfrAllocChain makes the tables, bAfrChainStore fills in each surface, and
  // only then are the slots derived from the chain and the ring started. A test may call this
  // again with another length, which replaces the tables and the surfaces in `chain`. A failed
  // assertion returns from this helper only, not from the calling test.
  void Chain(ULONG n) {
    ASSERT_TRUE(bAfrAllocChain(device.get(), n));
    chain.clear();
    for (ULONG i = 0; i < n; ++i) {
      chain.push_back(Make(64, 16));
      ASSERT_TRUE(bAfrChainStore(device.get(), i, chain.back()));
    }
    ASSERT_TRUE(bAfrSetupSlots(device.get()));
    lAfrInitRing(device.get());
  }
  // Flattens each ring entry to {slot, frame slot, target, next}. Notes such as {1,1,1,0} in the
  // tests below use the same order: entry 1, frame slot 1, renders into chain surface 1, next
  // surface 0.
  std::vector<std::vector<ULONG>> Entries() const {
    std::vector<std::vector<ULONG>> out;
    const AfrState& a = device->Afr;
    for (ULONG i = 0; i < a.ulSlotCount; ++i) {
      const AfrSlotEntry& e = a.aSlotRing[i];
      out.push_back({e.ulSlot, e.ulFrameSlot, e.ulTarget, e.ulNext});
    }
    return out;
  }
  std::vector<SurfRecord*> chain;
};

TEST_F(Ring, SlotRingsByChainLength) {
  using E = std::vector<std::vector<ULONG>>;
  // Each ring has twice as many entries as the chain has surfaces, and the frame slot alternates
  // 0, 1. With three surfaces target and next agree in every entry, so nothing needs mapping. With
  // two, a plain rotation would give frame slot 0 the same surface every time; the mapped ring has
  // targets 1, 1, 0, 0, so each frame slot renders into both surfaces in turn while next still
  // runs 1, 0, 1, 0.
  struct Case {
    ULONG n;
    ULONG mapped;
    E entries;
  } cases[] = {
      {2, 1, E{{0, 0, 1, 1}, {1, 1, 1, 0}, {2, 0, 0, 1}, {3, 1, 0, 0}}},
      {1, 1, E{{0, 0, 0, 0}, {1, 1, 0, 0}}},
      {3, 0, E{{0, 0, 1, 1}, {1, 1, 2, 2}, {2, 0, 0, 0}, {3, 1, 1, 1}, {4, 0, 2, 2}, {5, 1, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Chain(c.n);
    EXPECT_EQ(device->Afr.ulRingMapped, c.mapped);
    EXPECT_EQ(Entries(), c.entries);
  }
}

TEST_F(Ring, CheckChainRepointsTheHandlesAtAFlip) {
  Chain(2);
  vAfrChainSetEntry(device.get(), 11, chain[0]);
  vAfrChainSetEntry(device.get(), 12, chain[1]);
  auto ctx = std::make_unique<D3dContext>();
  SurfHandleNode node{};
  // Only the element sizes are set, and the tables themselves start out null. The first
  // lAfrCheckChain has to create them while it enters the handles, which is why the test checks
  // pData before reading through it and frees both blocks itself at the end.
  node.Table.ulElemSize = sizeof(PVOID);
  node.Kinds.ulElemSize = 1;
  ctx->pSurfNode = &node;
  device->D3d.pCurrentContext = ctx.get();
  // Reads pData afresh on every call, because entering a handle may replace the table; a pointer
  // kept from an earlier step could be stale.
  auto at = [&](ULONG h) { return static_cast<PVOID*>(node.Table.pData)[h]; };

  device->Mgpu.ulAfrSlot = 1;  // renders into 1, next 0: the handles swap
  // The result is the number of handles written. Entry 1 is {1,1,1,0}: handle 11 belongs to
  // surface 0, the next one, so it gets the rendered surface 1, and handle 12 gets surface 0 in
  // exchange.
  EXPECT_EQ(lAfrCheckChain(device.get()), 2);
  ASSERT_NE(node.Table.pData, nullptr);
  EXPECT_EQ(at(11), chain[1]);
  EXPECT_EQ(at(12), chain[0]);
  // The handle values in aChain are the lasting record of which surface was entered under which
  // handle. The mapping is worked out from them each time, so a swap can be undone by a later
  // entry, as the next step does.
  EXPECT_EQ(device->Afr.aChain[0].ulValue, 11u) << "the stored values stay";
  device->Mgpu.ulAfrSlot = 0;  // renders into 1, next 1: every handle names its own surface
  EXPECT_EQ(lAfrCheckChain(device.get()), 2);
  EXPECT_EQ(at(11), chain[0]);
  EXPECT_EQ(at(12), chain[1]);

  SurfRecord* named = chain[1];
  vAfrChainRemove(device.get(), &named, 12, &node);
  EXPECT_EQ(lAfrCheckChain(device.get()), 0) << "a chain with a removed surface";
  EXPECT_EQ(at(12), chain[1]);

  // The context is a local object, so the device has to let go of it before the test ends, and the
  // two tables are freed only once nothing points the device at them.
  device->D3d.pCurrentContext = nullptr;
  EngFreeMem(node.Table.pData);
  EngFreeMem(node.Kinds.pData);
  Chain(3);
  EXPECT_EQ(lAfrCheckChain(device.get()), 0) << "an unmapped ring";
  // A chain of three leaves this flag at 0, so it is forced on by hand, and 7 lies beyond the
  // chain's surfaces 0 to 2. The answer has to be 0 and not a read past the end of the chain.
  device->Afr.ulRingMapped = 1;
  device->Afr.aSlotRing[device->Mgpu.ulAfrSlot].ulNext = 7;
  EXPECT_EQ(lAfrCheckChain(device.get()), 0) << "an entry naming no chain surface";
}

// Follows one handle through a swap and a removal. While the handles are swapped, the record found
// under a handle is not the surface that was entered under it, so the removal has to undo the swap
// and correct the caller's pointer; otherwise the caller would go on to free the wrong surface.
TEST_F(Ring, RemovalGivesTheHandlesBackAndNamesTheSurfaceEnteredUnderTheHandle) {
  Chain(2);
  vAfrChainSetEntry(device.get(), 11, chain[0]);
  vAfrChainSetEntry(device.get(), 12, chain[1]);
  auto ctx = std::make_unique<D3dContext>();
  SurfHandleNode node{};
  node.Table.ulElemSize = sizeof(PVOID);
  node.Kinds.ulElemSize = 1;
  ctx->pSurfNode = &node;
  device->D3d.pCurrentContext = ctx.get();
  // The table has to hold the unswapped handles first, so that the flip below changes existing
  // entries and the removal has a known state to return to.
  ASSERT_TRUE(bHandleTableSet(&node, 11, chain[0]));
  ASSERT_TRUE(bHandleTableSet(&node, 12, chain[1]));
  auto at = [&](ULONG h) { return static_cast<SurfRecord**>(node.Table.pData)[h]; };

  device->Mgpu.ulAfrSlot = 0;
  vAfrFlipDone(device.get(), chain[1]);  // on to slot 1: renders into 1, next 0, so the handles swap
  ASSERT_EQ(device->Mgpu.ulAfrSlot, 1u);
  EXPECT_EQ(at(11), chain[1]);
  EXPECT_EQ(at(12), chain[0]);
  // ulRepointed records that the table currently differs from the entered order. The removal reads
  // 0 here again once it has put the handles back.
  EXPECT_EQ(device->Afr.ulRepointed, 1u);

  SurfRecord* named = at(12);  // what the front end finds under the handle it frees
  // `named` goes in as chain[0], which the swap left under 12, and comes out as chain[1], whose
  // stored value is 12. The lookup goes by the handle value first and by the record only when no
  // value matches, as the call with 99 shows further down.
  vAfrChainRemove(device.get(), &named, 12, &node);
  EXPECT_EQ(named, chain[1]) << "the surface entered under 12";
  EXPECT_EQ(at(11), chain[0]);
  EXPECT_EQ(at(12), chain[1]) << "every handle names its own surface again";
  EXPECT_EQ(device->Afr.ulRepointed, 0u);
  EXPECT_EQ(device->Afr.aChain[1].pSurface, nullptr);
  EXPECT_EQ(device->Afr.aChain[0].pSurface, chain[0]);

  // The slot moves on once more, but surface 1 is gone from the chain. Swapping now could hand out
  // a removed surface, so handle 11 has to keep its own.
  vAfrFlipDone(device.get(), chain[0]);
  EXPECT_EQ(at(11), chain[0]) << "a chain with a removed surface is not re-pointed";
  named = chain[0];
  vAfrChainRemove(device.get(), &named, 99, &node);
  EXPECT_EQ(named, chain[0]) << "a value no chain surface holds keeps the record found";
  EXPECT_EQ(device->Afr.aChain[0].pSurface, nullptr);

  device->D3d.pCurrentContext = nullptr;
  EngFreeMem(node.Table.pData);
  EngFreeMem(node.Kinds.pData);
}

// Under a mapped ring the mapping is an exchange: the surface the entry calls next becomes the
// target, and the target becomes the next. Both directions are checked, since mapping only one of
// them would leave two names for the same surface. When target and next agree, the exchange
// changes nothing.
TEST_F(Ring, MapSurfaceFollowsTheCurrentEntry) {
  Chain(2);
  device->Mgpu.ulAfrSlot = 0;  // renders into 1, next 1: no re-pointing
  EXPECT_EQ(pAfrMapSurface(device.get(), chain[0]), chain[0]);
  device->Mgpu.ulAfrSlot = 1;  // renders into 1 where the application names 0
  EXPECT_EQ(pAfrMapSurface(device.get(), chain[0]), chain[1]);
  EXPECT_EQ(pAfrMapSurface(device.get(), chain[1]), chain[0]);
  Chain(3);
  device->Mgpu.ulAfrSlot = 1;
  EXPECT_EQ(pAfrMapSurface(device.get(), chain[0]), chain[0]) << "an unmapped ring names the surface itself";
}

// After a flip, another ring entry with the same next surface will show that surface too, so the
// new image has to reach it. Whether this is a plain copy or a transfer depends on the frame slot
// of that other entry: the same slot means the same GPU, a different one means the image must
// cross to the other.
TEST_F(Ring, FlipAdvanceCopiesToTheOtherGpuOfTheSameSurface) {
  UseLayerSlots();
  CreateSemaphores();
  Chain(2);
  device->Mgpu.ulAfrSlot = 1;  // {1,1,1,0}; entry 3 {3,1,0,0} shares next 0 on the same frame slot
  // Building the chain and the semaphores may record events of their own. Clearing here makes the
  // counts below belong to vAfrFlipAdvance alone.
  events.clear();
  vAfrFlipAdvance(device.get(), chain[1]);
  EXPECT_TRUE(Only('X').empty());
  ASSERT_EQ(slots.copies.size(), 1u) << "a plain copy on the same GPU";
  EXPECT_EQ(slots.copies[0].pDst, chain[0]);
  EXPECT_EQ(slots.copies[0].pSrc, chain[1]);
  Chain(3);
  device->Mgpu.ulAfrSlot = 0;  // {0,0,1,1} and {3,1,1,1}: the other GPU shows the same surface
  events.clear();
  vAfrFlipAdvance(device.get(), chain[1]);
  const auto copies = Only('X');
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].copy.pTarget, chain[1]);
  // For a transfer, `gpu` is a mask, so 2 is GPU 1's bit, and topMask 1 says that GPU 0 was the
  // one selected when the transfer was issued.
  EXPECT_EQ(copies[0].gpu, 2u);
  EXPECT_EQ(copies[0].topMask, 1u);
  EXPECT_EQ(Only('S').size(), 1u) << "sync 0 follows from GPU 0 to GPU 1";
}

// At a flip the chain copies run only with "GemelSyncFlipChainSurfaces" or once after the draw
// hint asked for them; the software skip counts the frame when it is on.
TEST_F(Ring, FlipPrepareCopiesTheChainOnlyWhenAskedAndCountsTheSkippedFrames) {
  UseLayerSlots();
  Chain(2);
  device->Mgpu.ulSwAfrSkip = 1;
  setting(SET_GemelEnableSWAFRSkip) = 1;
  // A rate of 100 gives an interval far above the three flips counted here, so the counter reads
  // 1, 2, 3 with no reset in between.
  setting(SET_GemelSWAFRMaxFrameRate) = 100;
  vSwAfrSkipInit(0, device.get());
  struct Row {
    const char* name;
    ULONG setting, hint;
    size_t copies;
  } rows[] = {
      {"neither", 0, 0, 0},
      {"the draw hint", 0, MGPU_APP_DRAW_HINT, 1},
      {"the setting", 1, 0, 1},
  };
  ULONG counted = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    setting(SET_GemelSyncFlipChainSurfaces) = r.setting;
    device->Mgpu.ulMgpuAppFlags = r.hint;
    // Set anew for each row, so that all three start from the same entry and differ only in the
    // setting and the hint.
    device->Mgpu.ulAfrSlot = 1;  // {1,1,1,0}: entry 3 shows the same surface on the same GPU
    slots.copies.clear();
    vAfrFlipPrepare(device.get(), chain[1]);
    EXPECT_EQ(slots.copies.size(), r.copies);
    EXPECT_EQ(device->Mgpu.ulMgpuAppFlags & MGPU_APP_DRAW_HINT, 0u) << "the hint serves one flip";
    EXPECT_EQ(device->Afr.ulSkipCounter, ++counted);
  }
  // With the software skip off, the same call has to leave the counter at the 3 reached above.
  device->Mgpu.ulSwAfrSkip = 0;
  vAfrFlipPrepare(device.get(), chain[1]);
  EXPECT_EQ(device->Afr.ulSkipCounter, counted) << "no skip: not counted";
}

// Runs the recorded semaphore operations on two GPUs: each GPU executes the operations predicated on
// it in the buffers sent to it, a wait holding it until its word is 1. `first` is the GPU run as far
// as it goes before the other moves one step. Deadlocked: both GPUs held with operations left.
struct TwoGpuRun {
  bool deadlocked = false;
  // `stalls` counts how often a GPU came to be held, not how often it was retried, and `waits`
  // counts the waits it got past. A wait still pending at the end is therefore in `stalls` but not
  // in `waits`.
  ULONG stalls[2] = {};
  ULONG waits[2] = {};
};
TwoGpuRun RunOnTwoGpus(const std::vector<Event>& events, ULONG first) {
  std::vector<const Event*> ops[2];
  for (const Event& e : events) {
    // In these events `gpu` is an index, unlike the mask in a transfer event, and bufferMask has
    // one bit per GPU. An operation counts only if its buffer was also sent to the GPU it is
    // predicated on; one without the other would never execute.
    if ((e.what == 'S' || e.what == 'C' || e.what == 'W') && e.gpu < 2 && (e.bufferMask & (1u << e.gpu))) {
      ops[e.gpu].push_back(&e);
    }
  }
  std::map<ULONGLONG, ULONG> memory;  // the semaphore memory starts cleared
  size_t at[2] = {};
  bool stalled[2] = {};
  TwoGpuRun run;
  // Executes one operation of GPU g, or returns false if it has none left or is held. 'S' writes 1
  // to its word and 'C' writes 0, while 'W' passes only on 1 and leaves the word as it is.
  auto step = [&](ULONG g) {
    if (at[g] == ops[g].size()) return false;
    const Event& e = *ops[g][at[g]];
    if (e.what == 'W' && memory[e.address] != 1) {
      // The flag makes a wait that is retried many times count as one stall. It is cleared as soon
      // as the GPU moves again, so the next wait can count once more.
      if (!stalled[g]) ++run.stalls[g];
      stalled[g] = true;
      return false;
    }
    if (e.what == 'W') ++run.waits[g];
    if (e.what != 'W') memory[e.address] = e.what == 'S' ? 1 : 0;
    stalled[g] = false;
    ++at[g];
    return true;
  };
  // The other GPU gets a single step only when `first` cannot move, and then `first` is tried
  // again at once. Each successful step uses up one operation, so the loop ends after a finite
  // number of rounds, when neither GPU can go on.
  for (;;) {
    if (step(first)) continue;
    if (!step(1 - first)) break;
  }
  // Both GPUs must have operations left. If only one is still waiting, it may simply be waiting
  // for a flip that was not recorded yet, and that does not count as a deadlock.
  run.deadlocked = at[0] < ops[0].size() && at[1] < ops[1].size();
  return run;
}

// Runs the ordinary fake first and only then reports the failure, so the fake sees the call like
// any other. The code is deliberately not DDERR_WASSTILLDRAWING, which would mean trying again
// later.
HRESULT APIENTRY RefusingFlip(DeviceRecord* device, SurfRecord* target, ULONG head, ULONG immediate) {
  memtest::FakeFlip(device, target, head, immediate);
  return DDERR_GENERIC;
}

// Each flip under alternate frames holds the next frame's GPU until the presenting GPU has programmed
// its flip; the two GPUs never wait for each other at once, whichever runs ahead, and a flip the layer
// refuses still releases the GPU that waits for it.
TEST_F(Ring, FlipsPaceTheTwoGpusWithoutDeadlock) {
  Chain(2);
  CreateSemaphores();
  device->Hwl.pfnFlip = memtest::FakeFlip;
  device->Hwl.pfnGetVBlankStatus = memtest::FakeVblank;
  device->Present.ulFlipQueueLenImmediate = device->Present.ulFlipQueueLenVsync = 2;
  memtest::DdSurface front(chain[0]), back(chain[1]);
  struct Case {
    const char* name;
    int refused;  // the flip slot 22 refuses, or -1
  } cases[] = {{"every flip programmed", -1}, {"the second flip refused", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    // Each case has to begin on an even frame, which belongs to GPU 0. Six flips per case keep the
    // parity, and two cases end at the frame index of 12 checked last.
    ASSERT_EQ(device->ulFrameIndex % 2, 0u);
    lMgpuSyncCommand(device.get(), 1);  // the mode choice's frame flags, for a frame of GPU 0
    for (int k = 0; k < 6; ++k) {
      device->Hwl.pfnFlip = k == c.refused ? RefusingFlip : memtest::FakeFlip;
      // Even k flips from chain surface 0 to 1 and odd k goes back, so each flip leaves the
      // surface that the one before it showed. The result field starts as E_FAIL, so a busy answer
      // can only come from the call itself.
      DD_FLIPDATA f{&dd, k % 2 ? &back.l : &front.l, k % 2 ? &front.l : &back.l, 0, E_FAIL, nullptr};
      DdFlip(&f);
      ASSERT_NE(f.ddRVal, DDERR_WASSTILLDRAWING);
    }
    for (ULONG first : {0u, 1u}) {
      SCOPED_TRACE(first);
      const TwoGpuRun run = RunOnTwoGpus(events, first);
      EXPECT_FALSE(run.deadlocked) << Kinds();
      // Every flip's acquire reaches the GPU it holds (a GPU run ahead may end waiting for the
      // release of a flip still to come).
      EXPECT_GE(run.waits[0], 2u);
      EXPECT_GE(run.waits[1], 2u);
      // Run first, GPU 1 is held at the first flip until GPU 0 has released it.
      if (first == 1) {
        // GPU 1 may run ahead here, yet the first flip's release comes from GPU 0, so GPU 1 has to
        // be held at least once. Without that stall the flips would not pace anything, even though
        // no deadlock would show either.
        EXPECT_GE(run.stalls[1], 1u);
      }
    }
    EXPECT_EQ(Only('W').size(), 2u + 6u) << "the frame flags' order, then one acquire per flip";
  }
  EXPECT_EQ(device->ulFrameIndex, 12u);
}

// A flip refused as busy gives back the frame's mask it pushed, so refused flips never fill the
// stack; in a split mode, too, every flip moves the frame index on.
TEST_F(Ring, BusyFlipKeepsTheStackAndSplitFlipsCountFrames) {
  Chain(2);
  device->Hwl.pfnFlip = memtest::FakeFlip;
  device->Present.ulFlipQueueLenImmediate = device->Present.ulFlipQueueLenVsync = 4;
  memtest::DdSurface front(chain[0]), back(chain[1]);
  // Flips to chain surface 1 when toBack is true and to surface 0 otherwise. The result starts as
  // E_FAIL, so S_OK can only come from DdFlip itself.
  auto flip = [&](bool toBack) {
    DD_FLIPDATA f{&dd, toBack ? &front.l : &back.l, toBack ? &back.l : &front.l, 0, E_FAIL, nullptr};
    DdFlip(&f);
    return f.ddRVal;
  };
  ASSERT_EQ(flip(true), S_OK);
  // Taken after one successful flip, when the next frame's mask is already in place. This is the
  // depth that every refused flip has to return to.
  const LONG depth = device->MaskStack.lDepth;
  EXPECT_EQ(TopMask(device.get()), 2u) << "the next frame's GPU is the base";
  slots.flipDoneAfter = 20;  // the display keeps the surface flipped away from
  // Twenty refusals in a row make a leak visible: if each left one mask behind, the depth would be
  // off by 20 and the top would no longer be the mask of GPU 1.
  for (int k = 0; k < 20; ++k) ASSERT_EQ(flip(false), DDERR_WASSTILLDRAWING);
  EXPECT_EQ(device->MaskStack.lDepth, depth);
  EXPECT_EQ(TopMask(device.get()), 2u);
  EXPECT_EQ(device->ulFrameIndex, 1u);
  slots.flipDoneAfter = 0;

  // Alternate frames are switched off and a split mode is set directly. The index stood at 1, and
  // two accepted flips have to bring it to 3.
  device->ulAfrMode = 0;
  device->ulMgpuMode = 2;  // split frames
  ASSERT_EQ(flip(false), S_OK);
  ASSERT_EQ(flip(true), S_OK);
  EXPECT_EQ(device->ulFrameIndex, 3u);
}

// In a split mode the presented surface is made whole before its flip: a split target whose other
// part is stale comes over from the first GPU, a super-sampled one is prepared on the GPUs, or only
// synced when the hardware blends it.
TEST_F(Ring, SplitFlipsMakeTheTargetWholeFirst) {
  Chain(2);
  CreateSemaphores();
  device->Hwl.pfnFlip = memtest::FakeFlip;
  device->Present.ulFlipQueueLenImmediate = device->Present.ulFlipQueueLenVsync = 4;
  memtest::DdSurface front(chain[0]), back(chain[1]);
  device->ulAfrMode = 0;
  // `copies` counts transfers, `synced` says whether any semaphore wait was issued, and `prepared`
  // whether the surface carries the super-sampling done mark afterwards. The stale split target is
  // the one row with a transfer, and the fifth row shows that the split flag takes precedence over
  // the super-sampling request.
  struct Case {
    const char* name;
    ULONG mode, flags, superAaHw;
    size_t copies;  // whole-surface copies from GPU 0 onto GPU 1
    bool synced, prepared;
  } cases[] = {
      {"a split target whose other part is stale", 2, MGPU_SURF_SPLIT | MGPU_SURF_STALE, 0, 1, true, false},
      {"a split target that is whole", 2, MGPU_SURF_SPLIT, 0, 0, false, false},
      {"a super-sampled target is prepared", 4, MGPU_SURF_SUPER_AA_ASK, 0, 0, false, true},
      {"or synced when the hardware blends it", 4, MGPU_SURF_SUPER_AA_ASK, 1, 0, true, false},
      {"a split super-sampled target only follows its split", 4, MGPU_SURF_SPLIT | MGPU_SURF_SUPER_AA_ASK, 0, 0,
       false, false},
      {"a target of neither kind", 2, 0, 0, 0, false, false},
  };
  // The direction changes after every case, because a flip must go to the surface that is not on
  // display. Each case therefore has to flip exactly once.
  bool toBack = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    device->ulMgpuMode = c.mode;
    device->Mgpu.ulSuperAaHw = c.superAaHw;
    SurfRecord* target = toBack ? chain[1] : chain[0];
    target->ulMgpuFlags = c.flags;
    DD_FLIPDATA f{&dd, toBack ? &front.l : &back.l, toBack ? &back.l : &front.l, 0, E_FAIL, nullptr};
    DdFlip(&f);
    ASSERT_EQ(f.ddRVal, S_OK);
    toBack = !toBack;
    const std::vector<Event> copies = Only('X');
    ASSERT_EQ(copies.size(), c.copies) << Kinds();
    for (const Event& e : copies) {
      EXPECT_EQ(e.copy.pSource, target);
      EXPECT_EQ(e.copy.pTarget, target);
      EXPECT_EQ(e.copy.ulSourceGpuWord, 0u) << "from the first GPU";
      EXPECT_EQ(e.gpu, 2u) << "onto the other";
    }
    EXPECT_EQ(!Only('W').empty(), c.synced) << Kinds();
    EXPECT_EQ((target->ulMgpuFlags & MGPU_SURF_SUPER_AA_DONE) != 0, c.prepared);
    // The same surface comes round again two cases later, so marks left by this case must not stay
    // on it.
    target->ulMgpuFlags = 0;
  }
  device->Mgpu.ulSuperAaHw = 0;
}

TEST_F(Ring, SlotColourAndSquare) {
  Chain(2);
  ULONG rect[4];
  device->ulFrameIndex = 1;
  device->Mgpu.ulAfrSlot = 3;
  pAfrSlotInfo(device.get(), rect);
  // The rectangle starts at 64, 64, which is column 1 and row 1 in a grid of 64-pixel squares. The
  // colour index 3 * 1 + 1 = 4 on the next line is built from the same two ones.
  EXPECT_EQ(std::vector<ULONG>(rect, rect + 4), (std::vector<ULONG>{64, 64, 128, 128}));
  EXPECT_EQ(ulAfrSlotColour(7, device.get()), AfrSlotColours[3 * 1 + 1]);
  setting(SET_GemelVisualConfirm) = 2;  // column = frame slot 1, row = render target 0
  pAfrSlotInfo(device.get(), rect);
  EXPECT_EQ(std::vector<ULONG>(rect, rect + 4), (std::vector<ULONG>{64, 0, 128, 64}));
  device->ulFrameIndex = 0;
  device->Mgpu.ulAfrSlot = 0;  // frame slot 0, target 1
  // Frame slot 0 and target 1 give 3 * 0 + 1 = 1. The 7 passed in is the caller's own colour,
  // which comes back unchanged only outside alternate frames, where the rectangle is empty as
  // well.
  EXPECT_EQ(ulAfrSlotColour(7, device.get()), AfrSlotColours[1]);
  device->ulAfrMode = 0;
  EXPECT_EQ(ulAfrSlotColour(7, device.get()), 7u);
  pAfrSlotInfo(device.get(), rect);
  EXPECT_EQ(std::vector<ULONG>(rect, rect + 4), (std::vector<ULONG>(4, 0)));
}

// An interval of 5 gives FALSE four times and TRUE on the fifth call, which also starts the count
// again. The check depends on real time: the five calls must fall well within one second, so
// nothing slow may be placed between them.
TEST_F(Ring, SoftwareSkipWaitsForNFramesAndNeverRunsWithALink) {
  setting(SET_GemelEnableSWAFRSkip) = 1;
  setting(SET_GemelSWAFRMaxFrameRate) = 5;
  vSwAfrSkipInit(0, device.get());
  ASSERT_EQ(device->Afr.ulSkipInterval, 5u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(bSwAfrFrameSkip(device.get())) << i;
  EXPECT_TRUE(bSwAfrFrameSkip(device.get())) << "five frames in well under a second";
  EXPECT_EQ(device->Afr.ulSkipCounter, 0u);
  device->ulLinkUsable = 1;
  // Seven calls are more than one interval of 5. If the calls were still counted, some of them
  // would answer FALSE and the counter would not stay at 0.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(bSwAfrFrameSkip(device.get()));
  EXPECT_EQ(device->Afr.ulSkipCounter, 0u) << "not counted with a usable link";
}

TEST_F(Ring, SoftwareSkipIntervalFollowsTheActiveHeadsRefreshRate) {
  // The display event block is viewed as ULONG words. Word 0 must hold 160 before the head data
  // count, and word 11 tells whether the first head is the main one. The refresh rate of each head
  // is word 14 of its own record.
  auto* events = reinterpret_cast<ULONG*>(device->abDisplayEvent160a);
  struct Row {
    const char* name;
    // A given rate comes first, then the main head's refresh rate with a floor of 30, and 60 when
    // the heads are not known. The first row has 75 and 85 filled in and still gets 60, because
    // word 0 is 0.
    ULONG registered, mainIsHead0, head0, head1, given, want;
  } rows[] = {
      {"heads not known yet", 0, 1, 75, 85, 0, 60},
      {"the first head", 160, 1, 75, 85, 0, 75},
      {"the second head", 160, 0, 75, 85, 0, 85},
      {"a slow head counts as 30", 160, 1, 24, 85, 0, 30},
      {"a given rate wins", 160, 1, 75, 85, 50, 50},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    events[0] = r.registered;
    events[11] = r.mainIsHead0;
    device->aulHeadInfo[0][14] = r.head0;
    device->aulHeadInfo[1][14] = r.head1;
    vSwAfrSkipInit(r.given, device.get());
    EXPECT_EQ(device->Afr.ulSkipInterval, r.want);
  }
  events[0] = events[11] = 0;
}

TEST_F(Ring, RemovedChainSurfacesGetNoFlipCopies) {
  UseLayerSlots();
  Chain(2);
  vAfrChainSetEntry(device.get(), 0x41, chain[0]);
  EXPECT_EQ(device->Afr.aChain[0].ulValue, 0x41u);
  SurfRecord* named = chain[0];
  // No handle table is passed, so the removal has to manage without one and still empty the chain
  // entry. That empty entry is what stops the copy below.
  vAfrChainRemove(device.get(), &named, 0x41, nullptr);
  EXPECT_EQ(device->Afr.aChain[0].pSurface, nullptr);
  device->Mgpu.ulAfrSlot = 1;  // would copy onto chain surface 0
  vAfrFlipAdvance(device.get(), chain[1]);
  EXPECT_TRUE(slots.copies.empty());
}

// The request for no surfaces fails after one for two has succeeded, so the failure must also drop
// the earlier tables. A store that follows has to be refused, since there is nothing left to write
// into.
TEST_F(Ring, AllocationFailureLeavesNoTables) {
  ASSERT_TRUE(bAfrAllocChain(device.get(), 2));
  EXPECT_FALSE(bAfrAllocChain(device.get(), 0));
  EXPECT_EQ(device->Afr.aSlotRing, nullptr);
  EXPECT_FALSE(bAfrChainStore(device.get(), 0, nullptr));
}

// The last argument of lAfrLockSurface is 1 for a read and 0 for a write. The call makes what
// copies it can itself and then describes the rest in the request: the source, the target and
// their GPU masks, and whether the caller still has to transfer.
TEST_F(Ring, LockPlansPrepareReadsAndWrites) {
  UseLayerSlots();
  Chain(2);
  // Entry 0 {0,0,1,1}, plan A in frame 2: the surface it renders into was not written this frame,
  // so a read is served by a copy on GPU 0 from chain 0.
  device->ulFrameIndex = 2;
  // Frame 1 is not the current frame 2, so this counts as not written yet. Equality with the frame
  // index is the whole test, as the second half shows, where the same value 1 meets frame 1.
  chain[1]->ulMgpuLastWrite = 1;
  AfrLockRequest r{};
  ASSERT_EQ(lAfrLockSurface(&r, chain[0], device.get(), 1), 1);
  EXPECT_EQ(r.ulTransferNeeded, 0u);
  EXPECT_EQ(r.ulSourceMask, 1u);
  EXPECT_EQ(r.pSource, chain[0]);
  EXPECT_EQ(r.pTarget, chain[1]);
  ASSERT_EQ(slots.copies.size(), 1u);
  EXPECT_EQ(slots.copies[0].pDst, chain[1]);
  // Entry 1 {1,1,1,0} in frame 1, plan A (flag bit 0 xor frame bit 0): GPU 1 wrote it this frame,
  // so the caller must transfer from GPU 1.
  device->ulFrameIndex = 1;
  device->Mgpu.ulAfrSlot = 1;
  chain[1]->ulMgpuLastWrite = 1;
  // Flag bit 0 set against an odd frame gives 1 xor 1 = 0, the same result as the clear bit in
  // frame 2 above, so both halves use plan A and only the ring entry and the last write differ.
  chain[0]->ulMgpuFlags = 1;
  ASSERT_EQ(lAfrLockSurface(&r, chain[0], device.get(), 1), 1);
  EXPECT_EQ(r.ulTransferNeeded, 1u);
  EXPECT_EQ(r.ulSourceMask, 2u);
  EXPECT_EQ(r.ulTargetMask, 1u);
  EXPECT_EQ(r.pSource, chain[1]);
  EXPECT_EQ(r.pTarget, chain[0]);
  events.clear();
  ASSERT_EQ(lAfrLockSurface(&r, chain[0], device.get(), 0), 1);
  EXPECT_EQ(r.ulTransferNeeded, 1u);
  EXPECT_EQ(r.ulTargetMask, 2u);
  // For a write the transfer runs the other way round in its target: GPU 1 gets the image in chain
  // surface 1, the one its slot renders into, while the read above wanted it on GPU 0 in surface
  // 0.
  EXPECT_EQ(r.pTarget, chain[1]);
  const auto copies = Only('X');
  ASSERT_EQ(copies.size(), 1u) << "GPU 0's copy goes to GPU 1";
  EXPECT_EQ(copies[0].gpu, 2u);
  Chain(3);
  EXPECT_EQ(lAfrLockSurface(&r, chain[0], device.get(), 1), 0) << "an unmapped ring is the caller's";
}

// Points at a vector local to the test. It has to be set before any resolve can run and cleared
// before that vector goes away, because RecordResolve writes through it without a check.
std::vector<ULONG>* g_resolveMasks = nullptr;
extern "C" HRESULT APIENTRY RecordResolve(D3dContext* ctx, SurfRecord*, SurfRecord*) {
  // The mask on top of the stack at this moment decides which GPUs would carry out the resolve.
  // Reading it after the lock would be too late, since it has been popped by then.
  g_resolveMasks->push_back(TopMask(ctx->pDevice));
  return S_OK;
}

// The surface the slot renders into has its multisample image resolved on the GPUs the plan names
// (word 2: the slot's own) for a read of what it wrote this frame and for every write.
TEST_F(Ring, LockPlansResolveTheRenderedSurfaceOnTheSlotsGpus) {
  UseLayerSlots();
  Chain(2);
  std::vector<ULONG> masks;
  g_resolveMasks = &masks;
  device->Hwl.pfnMsaaResolve = reinterpret_cast<HwlOp>(&RecordResolve);
  device->pSettings->aulWord[SET_GemelEnableAAMasks] = 1;  // per-GPU resolved bytes
  auto ctx = std::make_unique<D3dContext>();
  ctx->pDevice = device.get();
  SurfRecord* samples = Make(64, 16);
  MsaaCompanion companion{};
  // The companion is reached through the pointer and the flag on the surface, and it points back
  // through pSingle. The links are set by hand here, so they all have to agree.
  companion.pMsaaSurface = samples;
  companion.pSingle = chain[1];
  chain[1]->pMsaaCompanion = &companion;
  chain[1]->ulSurfFlags |= SURF_FLAG_MSAA_COMPANION;
  chain[1]->pOwnerContext = ctx.get();
  // Entry 1 {1,1,1,0}, plan A in frame 1: it renders into chain 1 on GPU 1.
  device->ulFrameIndex = 1;
  device->Mgpu.ulAfrSlot = 1;
  chain[0]->ulMgpuFlags = 1;
  AfrLockRequest r{};
  // Frame 0 is not the current frame 1, so a read finds nothing new to resolve. The same read is
  // repeated below with a last write of 1 and then has to resolve on GPU 1, mask 2.
  chain[1]->ulMgpuLastWrite = 0;
  ASSERT_EQ(lAfrLockSurface(&r, chain[0], device.get(), 1), 1);
  EXPECT_TRUE(masks.empty()) << "not written this frame: no resolve";
  chain[1]->ulMgpuLastWrite = 1;
  ASSERT_EQ(lAfrLockSurface(&r, chain[0], device.get(), 1), 1);
  EXPECT_EQ(masks, std::vector<ULONG>{2});
  EXPECT_EQ(companion.bResolvedGpus, 2u);
  // Bit 1 is set by the resolve just made. It is cleared so that the write finds the image
  // unresolved on GPU 1 and a second entry can appear in `masks`.
  companion.bResolvedGpus = 0;
  ASSERT_EQ(lAfrLockSurface(&r, chain[0], device.get(), 0), 1);
  EXPECT_EQ(masks, (std::vector<ULONG>{2, 2})) << "a write resolves too";
  EXPECT_EQ(TopMask(device.get()), 1u) << "the mask is popped again";
  // The companion is a local object while the surface belongs to the fixture, so the surface must
  // lose both the flag and the pointer before the test returns.
  chain[1]->ulSurfFlags &= ~SURF_FLAG_MSAA_COMPANION;
  chain[1]->pMsaaCompanion = nullptr;
  g_resolveMasks = nullptr;
}

// The second byte of ulMgpuValid holds the GPUs that need a copy. It goes from 1, the top mask
// alone, to 3 once the texture is also a target, and a call with 1 as last argument then takes the
// top mask out again: 3 without 1 leaves 2.
TEST_F(Ring, NeedsCopyByteAndPreviousSlot) {
  SurfRecord* tex = Make(8, 8);
  tex->ulCaps |= DDSCAPS_TEXTURE;
  EXPECT_TRUE(bMgpuSwAfrSync(device.get(), tex, 0));
  EXPECT_EQ((tex->ulMgpuValid >> 8) & 0xFF, 1u) << "the stack's top";
  tex->ulCaps |= DDSCAPS_3DDEVICE;
  bMgpuSwAfrSync(device.get(), tex, 0);
  EXPECT_EQ((tex->ulMgpuValid >> 8) & 0xFF, 3u) << "texture targets need every GPU";
  EXPECT_TRUE(bMgpuSwAfrSync(device.get(), tex, 1));
  EXPECT_EQ((tex->ulMgpuValid >> 8) & 0xFF, 2u) << "the top's GPUs have it now";
  device->ulAfrMode = 0;
  EXPECT_FALSE(bMgpuSwAfrSync(device.get(), tex, 1));
  device->ulAfrMode = 1;
  SurfRecord* s = nullptr;
  ULONG mask = 0;
  EXPECT_FALSE(bAfrPrevSlotTarget(device.get(), &s, &mask));
  Chain(2);
  // The entry before 0 is found by wrapping round to the last of the four, {3,1,0,0}. Its target 0
  // gives chain[0], and its frame slot 1 gives the mask 1 << 1 = 2. Without a chain, as just
  // above, there is no entry to go back to.
  device->Mgpu.ulAfrSlot = 0;  // the entry before is {3,1,0,0}
  ASSERT_TRUE(bAfrPrevSlotTarget(device.get(), &s, &mask));
  EXPECT_EQ(s, chain[0]);
  EXPECT_EQ(mask, 2u);
}

// ---- rules ----
using Rules = TwoGpuBoard;

TEST_F(Rules, LogoSquareAndSplitPoint) {
  // The logo sits in the top right corner, so the right edge equals the width passed in and the
  // top is 0. At 640 it measures 80 x 74, half of the 160 x 148 surface that vMgpuLogoCreate
  // makes.
  struct {
    ULONG width;
    std::vector<LONG> rect;
  } cases[] = {{1920, {1920 - 153, 0, 1920, 141}}, {640, {560, 0, 640, 74}}};
  for (const auto& c : cases) {
    LONG r[4];
    vMgpuLogoRect(c.width, r);
    EXPECT_EQ(std::vector<LONG>(r, r + 4), c.rect) << c.width;
  }
  device->ulAfrMode = 0;
  device->ulMgpuMode = 2;
  setting(SET_GemelSplitRTargetX) = 50;
  SurfRecord* rt = Make(1000, 64);
  rt->ulCaps |= DDSCAPS_3DDEVICE;
  vMgpuSurfaceFinish(rt, device.get());
  // Half of 1000 is 500, while the expected column is 496 = 31 * 16, so the split point is moved
  // down to an aligned column. The stored width stays the full 1000.
  EXPECT_EQ(rt->aulMgpuSplit[SPLIT_X], 496u);
  EXPECT_EQ(rt->aulMgpuSplit[SPLIT_WIDTH], 1000u);
  EXPECT_TRUE(rt->ulMgpuFlags & MGPU_SURF_SPLIT);
}

// Both limits are inclusive: 256 x 256 gets bit 0, while a width of 257 or 15 does not. Flip
// surfaces and plain offscreen surfaces are left out whatever their size, and a surface marked
// MGPU_SURF_NO_THRESHOLD keeps just that mark.
TEST_F(Rules, AlternateFrameThresholdsKeepSmallSurfacesOnOneGpu) {
  device->Mgpu.ulAfrThresholdsOn = 1;
  device->Mgpu.ulAfrLowerW = device->Mgpu.ulAfrLowerH = 16;
  device->Mgpu.ulAfrUpperW = device->Mgpu.ulAfrUpperH = 256;
  struct {
    ULONG caps, w, h, extra, flags;
  } cases[] = {
      {DDSCAPS_TEXTURE, 256, 256, 0, 0x1},
      {DDSCAPS_TEXTURE, 257, 256, 0, 0},
      {DDSCAPS_TEXTURE, 15, 16, 0, 0},
      {DDSCAPS_TEXTURE | DDSCAPS_FLIP, 64, 64, 0, 0},
      {DDSCAPS_OFFSCREENPLAIN, 64, 64, 0, 0},
      {DDSCAPS_3DDEVICE, 64, 64, MGPU_SURF_NO_THRESHOLD, MGPU_SURF_NO_THRESHOLD},
  };
  for (const auto& c : cases) {
    SurfRecord* s = Make(c.w, c.h);
    s->ulCaps = c.caps;
    // The stale mark is put in on purpose. No row expects it back, so finishing a surface also has
    // to clear what an earlier use left in its flags.
    s->ulMgpuFlags = c.extra | MGPU_SURF_STALE;
    vMgpuSurfaceFinish(s, device.get());
    EXPECT_EQ(s->ulMgpuFlags, c.flags) << c.caps << " " << c.w << " x " << c.h;
  }
}

TEST_F(Rules, StaticBufferThresholds) {
  device->Mgpu.ulNonLocalStaticVb = 1;
  setting(SET_GemelNonLocalStaticVBLowerThreshold) = 4096;
  setting(SET_GemelNonLocalStaticVBUpperThreshold) = 8192;
  // Bit 1 is dropped only for static buffers from 4096 to 8192 bytes, both ends included. The last
  // row has a size within the limits but is not static, so its flags stay at 3.
  struct {
    ULONG size;
    BOOL isStatic;
    ULONG flags;
  } cases[] = {{4096, TRUE, 0x1}, {4095, TRUE, 0x3}, {8192, TRUE, 0x1}, {8193, TRUE, 0x3}, {4096, FALSE, 0x3}};
  for (const auto& c : cases) {
    ULONG flags = 0x3;
    vMgpuTrackResourceRule(device.get(), 0, c.size, &flags, c.isStatic);
    EXPECT_EQ(flags, c.flags) << c.size;
  }
}

TEST_F(Rules, ResourceTrackingDropsTheNonLocalClass) {
  auto ctx = std::make_unique<D3dContext>();
  device->D3d.pCurrentContext = ctx.get();
  device->Mgpu.ulNonLocalStaticVb = 1;
  setting(SET_GemelNonLocalStaticVBLowerThreshold) = 4096;
  setting(SET_GemelNonLocalStaticVBUpperThreshold) = 8192;
  // Every row starts with flags of 3, so an expected 1 means that bit 1 was dropped. Pairs of rows
  // differ in one input to pin its limit, such as interface version 3 against 4, or a static size
  // of 4096 against 9000 with an upper threshold of 8192.
  struct {
    ULONG hwAfr, kind, dynamicLvb, version;
    BOOL dynamic, steady;
    ULONG size, flags;
  } cases[] = {
      {0, 0x8, 0, 9, TRUE, TRUE, 4096, 0x3},   // no hardware-mode pair: unchanged
      {1, 0x0, 1, 9, FALSE, FALSE, 100, 0x3},  // internal buffer under the placement bits
      {1, 0x8, 1, 9, FALSE, FALSE, 100, 0x1},  // exempt internal buffer
      {1, 0x1, 0, 9, TRUE, FALSE, 100, 0x1},   // dynamic without local dynamic buffers
      {1, 0x1, 1, 9, TRUE, FALSE, 100, 0x3},
      {1, 0x1, 1, 3, FALSE, FALSE, 100, 0x1},  // an old interface version
      {1, 0x1, 1, 4, FALSE, FALSE, 100, 0x3},
      {1, 0x1, 1, 9, FALSE, TRUE, 4096, 0x1},  // static within the thresholds
      {1, 0x1, 1, 9, FALSE, TRUE, 9000, 0x3},
  };
  for (const auto& c : cases) {
    device->Mgpu.ulHwAfrMode = c.hwAfr;
    setting(SET_GemelDynamicLVB) = c.dynamicLvb;
    ctx->ulInterfaceVersion = c.version;
    ULONG flags = 0x3;
    vMgpuTrackResource(&flags, device.get(), c.kind, c.dynamic, c.steady, FALSE, 0, c.size);
    EXPECT_EQ(flags, c.flags) << c.kind << " " << c.version << " " << c.size;
  }
  // A null flags pointer has to be accepted. Nothing is checked afterwards, because returning
  // without a write is the whole requirement.
  vMgpuTrackResource(nullptr, device.get(), 0x8, FALSE, FALSE, FALSE, 0, 0);
  device->D3d.pCurrentContext = nullptr;
}

TEST_F(Rules, PlacementFilterDropsKindsByMode) {
  SurfRecord desc{};
  desc.ulCaps = DDSCAPS_3DDEVICE;
  PlacementList list{3, {PLACEMENT_LOCAL, PLACEMENT_NONLOCAL, PLACEMENT_LOCAL_INVISIBLE}};
  device->Mgpu.ulHwAfrMode = 1;
  vMgpuFilterPlacement(&list, device.get(), &desc);
  ASSERT_EQ(list.ulCount, 2u);
  // The remaining kinds close up and keep their order, so the third kind moves to index 1. A
  // caller walking the first ulCount entries never meets a gap.
  EXPECT_EQ(list.aulKind[1], PLACEMENT_LOCAL_INVISIBLE);
  desc.ulCaps = DDSCAPS_TEXTURE;
  PlacementList other{2, {PLACEMENT_LOCAL, PLACEMENT_NONLOCAL}};
  vMgpuFilterPlacement(&other, device.get(), &desc);
  EXPECT_EQ(other.ulCount, 2u) << "plain textures keep every kind";
  // Application 124 keeps textures asking for it out of local memory.
  desc.ulCaps2 = 0x4;
  PlacementList afr{3, {PLACEMENT_LOCAL, PLACEMENT_NONLOCAL, PLACEMENT_LOCAL_INVISIBLE}};
  vMgpuFilterPlacementAfr(&afr, device.get(), &desc);
  EXPECT_EQ(afr.ulCount, 3u) << "another application";
  device->Mgpu.ulAfrAppId = 124;
  // The same list serves for both calls, since the one for another application had to leave all
  // three kinds in it. Here both local kinds go, and PLACEMENT_NONLOCAL moves up to index 0.
  vMgpuFilterPlacementAfr(&afr, device.get(), &desc);
  ASSERT_EQ(afr.ulCount, 1u);
  EXPECT_EQ(afr.aulKind[0], PLACEMENT_NONLOCAL);
}

// ---- application rules ----
class AppRules : public TwoGpuBoard {
 protected:
  // Adds the caps to those Make gives, but sets the multi-GPU flags to 0, so any bit seen
  // afterwards was put there by the rule under test.
  SurfRecord* Surface(ULONG caps, ULONG w, ULONG h, ULONG format) {
    SurfRecord* s = Make(w, h);
    s->ulCaps |= caps;
    s->ulFormatCode = format;
    s->ulMgpuFlags = 0;
    return s;
  }
};

// A row has to match on the application, the mode and the kind of surface. The texture without
// DDSCAPS_3DDEVICE shows the last of these, and application 999 shows that without a row the flags
// already present are left as they are.
TEST_F(AppRules, CompatibleRowsApplyOnlyUnderCompatibleAfr) {
  device->Mgpu.ulAfrAppId = 183;
  SurfRecord* rt = Surface(DDSCAPS_3DDEVICE, 32, 32, 21);
  vMgpuAppSurfaceClass(device.get(), rt);
  EXPECT_EQ(rt->ulMgpuFlags, 0u) << "normal alternate frames";
  device->Mgpu.ulCompatAfr = 1;
  vMgpuAppSurfaceClass(device.get(), rt);
  EXPECT_EQ(rt->ulMgpuFlags, 0x200u);
  SurfRecord* tex = Surface(DDSCAPS_TEXTURE, 32, 32, 21);
  vMgpuAppSurfaceClass(device.get(), tex);
  EXPECT_EQ(tex->ulMgpuFlags, 0u);
  device->Mgpu.ulAfrAppId = 999;  // no row
  rt->ulMgpuFlags = 0x1;
  vMgpuAppSurfaceClass(device.get(), rt);
  EXPECT_EQ(rt->ulMgpuFlags, 0x1u);
}

TEST_F(AppRules, NullFourccAndNormalAfrRows) {
  SurfRecord* s = Surface(DDSCAPS_TEXTURE, 8, 8, MakeFourcc('N', 'U', 'L', 'L'));
  // Bit 0 is set beforehand to show that a matching row replaces it and does not just add its own
  // bits. The surface of format 114 matches no row and therefore keeps it.
  s->ulMgpuFlags = 0x1;
  vMgpuAppSurfaceClass(device.get(), s);
  EXPECT_EQ(s->ulMgpuFlags, 0x90000000u);
  device->Mgpu.ulAfrAppId = 114;
  SurfRecord* one = Surface(DDSCAPS_TEXTURE | DDSCAPS_3DDEVICE, 1, 1, 113);
  one->ulMgpuFlags = 0x1;
  vMgpuAppSurfaceClass(device.get(), one);
  EXPECT_EQ(one->ulMgpuFlags, 0x80800000u);
  SurfRecord* other = Surface(DDSCAPS_TEXTURE | DDSCAPS_3DDEVICE, 1, 1, 114);
  other->ulMgpuFlags = 0x1;
  vMgpuAppSurfaceClass(device.get(), other);
  EXPECT_EQ(other->ulMgpuFlags, 0x1u);
}

TEST_F(AppRules, CompatibleRowsWithThePrimaryAndTwoGpus) {
  device->Mgpu.ulCompatAfr = 1;
  // The size of the primary matters to some rows: 320 x 180 is a quarter of it in each direction,
  // and 1280 x 720 is the full size. For application 163 the limit is on the texture itself, with
  // 64 accepted and 65 refused.
  SurfRecord* primary = Make(1280, 720);
  device->pSurfCurrentPrimary = primary;
  struct {
    ULONG id, caps, w, h, format, p2p, bits;
  } cases[] = {
      {116, DDSCAPS_3DDEVICE, 1, 1, 21, 0x7, 0x80800000},
      {116, DDSCAPS_3DDEVICE, 1, 1, 21, 0x17, 0x80000000},  // staged copies: not "two GPUs"
      {160, DDSCAPS_TEXTURE | DDSCAPS_3DDEVICE, 320, 180, 113, 0x7, 0x10000000},
      {160, DDSCAPS_TEXTURE | DDSCAPS_3DDEVICE, 320, 180, 112, 0x7, 0},
      {192, DDSCAPS_TEXTURE | DDSCAPS_3DDEVICE, 1280, 720, 21, 0x7, 0x80000000},
      {163, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP, 64, 64, 50, 0x7, 0x8000400},
      {163, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP, 65, 65, 50, 0x7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    device->Mgpu.ulAfrAppId = c.id;
    device->Mgpu.ulP2PFlags = c.p2p;
    SurfRecord* s = Surface(c.caps, c.w, c.h, c.format);
    vMgpuAppSurfaceClass(device.get(), s);
    EXPECT_EQ(s->ulMgpuFlags, c.bits);
  }
  device->pSurfCurrentPrimary = nullptr;
}

TEST_F(AppRules, ProfileEntryMatchingEverythingSetsItsBit) {
  SurfProfilePair pair{0x10002004, 0};
  SurfProfileEntry entry{SURF_PROFILE_ANY, SURF_PROFILE_ANY, SURF_PROFILE_ANY, SURF_PROFILE_ANY,
                         SURF_PROFILE_ANY, SURF_PROFILE_ANY, 1, &pair};
  SurfProfileEntry* pointers[1] = {&entry};
  SurfProfileVector vectors[SURF_PROFILE_KINDS] = {};
  // Only kind 4 has an entry, so the 16 x 16 texture must be looked up there for the bit to
  // appear. The entry, its pair and the vectors are local, which is why the device's profile
  // pointer is cleared right after the call.
  vectors[4] = {1, 1, pointers};
  AppProfile profile{};
  profile.pKindVectors = vectors;
  device->pAppProfile = &profile;
  SurfRecord* s = Surface(DDSCAPS_TEXTURE, 16, 16, 21);
  vMgpuProfileSurfaceClass(device.get(), s);
  device->pAppProfile = nullptr;
  EXPECT_EQ(s->ulMgpuFlags, 0x10000000u);
}

TEST_F(AppRules, SkipCopyNeedsTheCopySkipWord) {
  SurfRecord* big = Make(64, 64);
  SurfRecord* small = Make(32, 32);
  struct {
    ULONG copySkip, id;
    SurfRecord *a, *b;
    // The first two rows clear the copy-skip word and get FALSE for the same surfaces that give
    // TRUE once it is set. The last row is refused even with the word set, so a rule for one
    // application can still say no.
    BOOL skip;
  } cases[] = {{0, 1, big, small, FALSE}, {0, 159, big, small, FALSE}, {1, 1, big, small, TRUE},
               {1, 159, big, small, TRUE}, {1, 166, small, big, FALSE}};
  for (const auto& c : cases) {
    device->Mgpu.ulAfrCopySkip = c.copySkip;
    device->Mgpu.ulAfrAppId = c.id;
    EXPECT_EQ(bMgpuAppSkipCopy(device.get(), c.a, c.b), c.skip) << c.copySkip << " " << c.id;
  }
  // Application 335 skips only with the bound state of kind 5 followed by 6 in the current context.
  device->Mgpu.ulAfrCopySkip = 1;
  device->Mgpu.ulAfrAppId = 335;
  EXPECT_FALSE(bMgpuAppSkipCopy(device.get(), big, small)) << "no current context";
  auto ctx = std::make_unique<D3dContext>();
  device->D3d.pCurrentContext = ctx.get();
  struct {
    ULONG words[3];
    BOOL skip;
  } bound[] = {{{7, 5, 6}, TRUE}, {{0, 5, 6}, FALSE}, {{7, 6, 5}, FALSE}, {{7, 5, 0}, FALSE}};
  for (const auto& b : bound) {
    std::memcpy(ctx->aulMgpuBoundState, b.words, sizeof(b.words));
    EXPECT_EQ(bMgpuAppSkipCopy(device.get(), big, small), b.skip) << b.words[0] << " " << b.words[1];
  }
  device->D3d.pCurrentContext = nullptr;
}

TEST_F(AppRules, DrawHintForOnePass) {
  auto ctx = std::make_unique<D3dContext>();
  ctx->pDevice = device.get();
  SurfRecord* tex = Surface(DDSCAPS_TEXTURE, 8, 8, 21);
  SurfRecord* other = Surface(DDSCAPS_TEXTURE, 8, 8, 22);
  // The first row meets every condition. Each of the others breaks just one of them, be it the
  // application, a pending state, the texture, its stage, the pair of bound words, indexing or the
  // primitive type, so a failure points straight at the condition that went missing.
  struct {
    ULONG id, pending;
    SurfRecord* texture;
    ULONG stage, word1, word2;
    BOOL indexed;
    ULONG type;
    bool hint;
  } cases[] = {
      {143, 0, tex, 3, 5, 6, FALSE, 4, true},    {1, 0, tex, 3, 5, 6, FALSE, 4, false},
      {143, 1, tex, 3, 5, 6, FALSE, 4, false},   {143, 0, other, 3, 5, 6, FALSE, 4, false},
      {143, 0, nullptr, 3, 5, 6, FALSE, 4, false}, {143, 0, tex, 2, 5, 6, FALSE, 4, false},
      {143, 0, tex, 3, 6, 5, FALSE, 4, false},   {143, 0, tex, 3, 5, 6, TRUE, 4, false},
      {143, 0, tex, 3, 5, 6, FALSE, 5, false},
  };
  for (const auto& c : cases) {
    device->Mgpu.ulAfrAppId = c.id;
    // The hint is a bit that gets set in the device and stays there, so it is cleared for each
    // row; otherwise the first row's hint would show up in the later ones.
    device->Mgpu.ulMgpuAppFlags = 0;
    ctx->ulMgpuPendingState = c.pending;
    ctx->pMgpuFirstTexture = c.texture;
    ctx->ulMgpuFirstTextureStage = c.stage;
    ctx->aulMgpuBoundState[1] = c.word1;
    ctx->aulMgpuBoundState[2] = c.word2;
    vMgpuAppDetectHint(ctx.get(), c.indexed, c.type);
    EXPECT_EQ((device->Mgpu.ulMgpuAppFlags & MGPU_APP_DRAW_HINT) != 0, c.hint)
        << c.id << " " << c.pending << " " << c.stage << " " << c.indexed << " " << c.type;
  }
}

TEST_F(AppRules, BlitRulesDeclareContentValid) {
  CreateSemaphores();
  // On this frame the top mask is 2. A matching row therefore changes the texture's valid byte
  // from 1 to 2 and marks it as needing an update, which declares the blit's result good on GPU 1
  // only.
  device->ulFrameIndex = 1;  // GPU 1's frame
  SurfRecord* flip = Surface(DDSCAPS_FLIP | DDSCAPS_3DDEVICE, 64, 64, 21);
  SurfRecord* tex = Surface(DDSCAPS_TEXTURE | DDSCAPS_3DDEVICE, 64, 64, 21);
  struct {
    ULONG id;
    ULONG recordedW, recordedH;
    ULONG valid;  // of the texture afterwards
    bool update;
  } cases[] = {
      {95, 64, 64, 0x2, true},     // the recorded size is the test size
      {118, 32, 32, 0x1, false},   // the test size is the source's: 64 x 64
      {118, 64, 64, 0x2, true},
      {138, 512, 512, 0x2, true},
      {138, 64, 64, 0x1, false},
      {200, 64, 64, 0x2, true},
      {77, 64, 64, 0x1, false},    // no row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    device->Mgpu.ulAfrAppId = c.id;
    tex->ulMgpuValid = 0x1;
    tex->ulMgpuMarks = 0;
    DdRectRequest r{};
    r.pSrc = flip;
    r.pDst = tex;
    r.ulDstWidth = c.recordedW;
    r.ulDstHeight = c.recordedH;
    vMgpuAppBltRule(&r, device.get());
    EXPECT_EQ(tex->ulMgpuValid & 0xFF, c.valid);
    EXPECT_EQ((tex->ulMgpuMarks & MGPU_MARK_NEEDS_UPDATE) != 0, c.update);
  }
  // 39: a texture presented from GPU 0's copy on GPU 1's frame is brought over first.
  device->Mgpu.ulAfrAppId = 39;
  // This assignment drops the target caps as well, leaving a plain texture. It is now the source
  // of the blit, so its valid byte must grow from 1 to 3: GPU 0 keeps its copy and GPU 1 receives
  // one.
  tex->ulCaps = DDSCAPS_TEXTURE;
  tex->ulMgpuValid = 0x1;
  events.clear();
  DdRectRequest r{};
  r.pSrc = tex;
  r.pDst = flip;
  vMgpuAppBltRule(&r, device.get());
  EXPECT_EQ(tex->ulMgpuValid & 0xFF, 0x3u);
  const auto copies = Only('X');
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].gpu, 2u);
  EXPECT_EQ(Only('W').size(), 1u);
}

TEST_F(AppRules, SurfaceUseRules) {
  SurfRecord* primary = Make(800, 600);
  device->pSurfCurrentPrimary = primary;
  device->ulFrameIndex = 1;
  // Several rows measure against the 800 x 600 primary: 400 x 300 is half of it and 200 x 150 a
  // quarter. A result of 2 comes without any marking. Where the mark is set, the valid byte either
  // moves to GPU 1 or stays at 1, depending on the application.
  struct {
    ULONG id, w, h, format;
    LONG result;
    ULONG valid;
    bool update;
  } cases[] = {
      {140, 400, 300, 21, 2, 0x1, false}, {140, 256, 256, 21, 0, 0x1, false}, {121, 1024, 1024, 21, 0, 0x2, true},
      {132, 200, 150, 21, 0, 0x2, true},  {229, 384, 256, 21, 0, 0x1, true},  {306, 800, 600, 21, 0, 0x1, true},
      {306, 800, 600, 22, 0, 0x1, false}, {114, 800, 600, 21, 0, 0x2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    device->Mgpu.ulAfrAppId = c.id;
    SurfRecord* s = Surface(DDSCAPS_TEXTURE, c.w, c.h, c.format);
    s->ulMgpuValid = 0x1;
    EXPECT_EQ(lMgpuAppSurfRule(device.get(), s), c.result);
    EXPECT_EQ(s->ulMgpuValid & 0xFF, c.valid);
    EXPECT_EQ((s->ulMgpuMarks & MGPU_MARK_NEEDS_UPDATE) != 0, c.update);
  }
  device->pSurfCurrentPrimary = nullptr;
}

}  // namespace
}  // namespace mgpu_sync_test

namespace mgpu_sync_test {
namespace {

// Fixture for the rules applied around a draw. The context is made by hand and carries only its
// device, so each test has to fill in the targets, stages and samplers that its rule reads.
class DrawRules : public TwoGpuBoard {
 protected:
  void SetUp() override {
    TwoGpuBoard::SetUp();
    context = std::make_unique<D3dContext>();
    context->pDevice = device.get();
  }
  std::unique_ptr<D3dContext> context;
};

// Class 1 needs a surface valid on both GPUs, 0x3 on this board, and a flip surface is in class 2
// even then. In the table below, record flag 0x20 asks for cap 0x40 and flag 0x10 for a depth
// buffer that is not also a texture; without flags a sync is always due.
TEST_F(DrawRules, SyncClassAndTextureNeeds) {
  SurfRecord* s = Make(16, 16);
  s->ulMgpuValid = 0x1;
  EXPECT_EQ(ulMgpuSurfSyncClass(device.get(), s, nullptr), 2u) << "not valid on every GPU";
  s->ulMgpuValid = 0x3;
  EXPECT_EQ(ulMgpuSurfSyncClass(device.get(), s, nullptr), 1u);
  s->ulCaps |= DDSCAPS_FLIP;
  EXPECT_EQ(ulMgpuSurfSyncClass(device.get(), s, nullptr), 2u);
  struct {
    ULONG flags, caps;
    BOOL sync;
  } cases[] = {{0, 0, TRUE},          {0x20, 0x40, TRUE}, {0x20, 0, FALSE},
               {0x10, DDSCAPS_ZBUFFER, TRUE}, {0x10, DDSCAPS_ZBUFFER | DDSCAPS_TEXTURE, FALSE}};
  for (const auto& c : cases) {
    MgpuTexRecord t{c.flags, 0, 0, {}};
    SurfRecord r{};
    r.ulCaps = c.caps;
    EXPECT_EQ(bMgpuTextureNeedsSync(&t, &r), c.sync) << c.flags << " " << c.caps;
  }
}

TEST_F(DrawRules, StageOperationTables) {
  // Operation 7 in stage 0 matches in both forms, and 4 only in the alternate one. Operation 2
  // does not match by itself but does when stage 1 has operation 9. Alpha operation 18 does not
  // help either form.
  struct {
    ULONG colour0, alpha0, colour1;
    BOOL plain, alternate;
  } cases[] = {{7, 2, 1, TRUE, TRUE}, {4, 2, 1, FALSE, TRUE}, {2, 2, 1, FALSE, FALSE}, {2, 2, 9, TRUE, TRUE},
               {2, 18, 1, FALSE, FALSE}};
  for (const auto& c : cases) {
    context->aulStage[0][TSS_COLOR_OP] = c.colour0;
    context->aulStage[0][TSS_ALPHA_OP] = c.alpha0;
    context->aulStage[1][TSS_COLOR_OP] = c.colour1;
    EXPECT_EQ(bMgpuStageOpsMatch(context.get(), FALSE), c.plain) << c.colour0 << " " << c.colour1;
    EXPECT_EQ(bMgpuStageOpsMatch(context.get(), TRUE), c.alternate) << c.colour0 << " " << c.colour1;
  }
}

TEST_F(DrawRules, ClearNeedsAndTargetMarks) {
  SurfRecord* rt = Make(64, 64);
  SurfRecord* z = Make(64, 64);
  z->ulCaps |= DDSCAPS_ZBUFFER;
  context->apTarget[0] = rt;
  context->pDepth = z;
  // Bit 0 of the mask stands for the target and bit 1 for the depth buffer. The mark on z
  // therefore counts for 0x2 and not for 0x1, until the target gets a flag of its own.
  EXPECT_FALSE(bMgpuDrawNeedsSync(0x7, context.get()));
  z->ulMgpuMarks |= MGPU_MARK_NEEDS_UPDATE;
  EXPECT_TRUE(bMgpuDrawNeedsSync(0x2, context.get()));
  EXPECT_FALSE(bMgpuDrawNeedsSync(0x1, context.get()));
  rt->ulMgpuFlags |= 0x4000000;
  EXPECT_TRUE(bMgpuDrawNeedsSync(0x1, context.get()));
  rt->ulMgpuFlags = MGPU_SURF_SPLIT;
  vMgpuSyncDrawTargets(context.get());
  EXPECT_TRUE(rt->ulMgpuFlags & MGPU_SURF_STALE) << "a split target is stale for the other GPU";
  // The stale target is made whole on the frame's GPUs before the next use.
  CreateSemaphores();
  events.clear();
  vMgpuSurfSyncForUse(rt, device.get(), 0x1, 0, TRUE);
  // The mark goes even though nothing is transferred: the mask is 1, so there is no second GPU in
  // the frame that could lack a part.
  EXPECT_FALSE(rt->ulMgpuFlags & MGPU_SURF_STALE);
  EXPECT_EQ(Only('X').size(), 0u) << "one GPU in the frame: nothing to copy";
}

TEST_F(DrawRules, DepthAfterATargetTakesItsPartition) {
  device->ulAfrMode = 0;
  device->ulMgpuMode = 2;
  SurfRecord* rt = Make(64, 64);
  SurfRecord* z = Make(64, 64);
  z->ulCaps |= DDSCAPS_ZBUFFER;
  rt->aulMgpuSplit[SPLIT_X] = 32;
  // The depth buffer is tested pixel for pixel against the target, so both have to be divided at
  // the same column. It takes 32 from the target here and does not work out a split of its own.
  vMgpuSyncOnTargetChange(rt, device.get(), z);
  EXPECT_EQ(z->aulMgpuSplit[SPLIT_X], 32u);
}

TEST_F(DrawRules, DepthSyncBitsMakeAStaleDepthBufferValid) {
  SurfRecord* rt = Make(64, 64);
  SurfRecord* z = Make(64, 64);
  z->ulCaps |= DDSCAPS_ZBUFFER;
  context->apTarget[0] = rt;
  context->pDepth = z;
  CreateSemaphores();
  z->ulMgpuFlags = MGPU_SURF_SPLIT | MGPU_SURF_STALE;
  vMgpuSyncDrawTargets(context.get());
  EXPECT_EQ(events.size(), 0u) << "without bits 24/25 the depth buffer waits";
  EXPECT_TRUE(z->ulMgpuFlags & MGPU_SURF_STALE);

  // Both GPUs render the frame.
  device->aulFrameMask[0] = device->aulFrameMask[1] = 0x3;
  // One of the two depth bits is enough. With both frame masks at 3 there is a GPU that lacks part
  // of the image, so the transfer takes place and the buffer ends up neither split nor stale.
  context->ulMgpuTargetFlags = MGPU_CTX_DEPTH_SYNC_B;
  vMgpuSyncDrawTargets(context.get());
  EXPECT_FALSE(Only('X').empty()) << "a frame-local transfer";
  const std::string kinds = Kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), 'S');
  EXPECT_EQ(kinds.back(), 'C') << "between two sync-0 commands: " << kinds;
  EXPECT_EQ(z->ulMgpuFlags & (MGPU_SURF_SPLIT | MGPU_SURF_STALE), 0u);

  // A split target 0: the depth buffer takes its partition and becomes split itself.
  events.clear();
  device->ulAfrMode = 0;
  device->ulMgpuMode = 2;
  rt->ulMgpuFlags = MGPU_SURF_SPLIT;
  rt->aulMgpuSplit[SPLIT_X] = 24;
  // With a split target the other bit gives the opposite end state. The depth buffer takes column
  // 24 and is split and stale again, because each GPU is about to write only its own part.
  context->ulMgpuTargetFlags = MGPU_CTX_DEPTH_SYNC_A;
  vMgpuSyncDrawTargets(context.get());
  EXPECT_EQ(z->aulMgpuSplit[SPLIT_X], 24u);
  EXPECT_EQ(z->ulMgpuFlags & (MGPU_SURF_SPLIT | MGPU_SURF_STALE), MGPU_SURF_SPLIT | MGPU_SURF_STALE);
}

// Starts from a 2048 x 2048 depth buffer with a smaller viewport and changes one condition at a
// time. Application 45 allows it only while depth is written and the viewport is not the full 2048
// x 2048, whereas MGPU_SURF_ONE_GPU allows it even then. Without a depth buffer the answer is
// FALSE.
TEST_F(DrawRules, CompatDepthOkIsBitZeroExceptTheShadowBuffer) {
  SurfRecord* z = Make(2048, 2048);
  z->ulCaps |= DDSCAPS_ZBUFFER;
  z->ulSurfFlags2 = 0x20000;
  z->ulFormatCode = 76;
  context->pDepth = z;
  context->Viewport.ulWidth = 1024;
  context->Viewport.ulHeight = 768;
  vSetRenderState(context.get(), 7, 1);
  vSetRenderState(context.get(), 14, 1);
  vSetRenderState(context.get(), 23, 4);
  EXPECT_FALSE(bMgpuCompatDepthOk(context.get()));
  device->Mgpu.ulAfrAppId = 45;
  EXPECT_TRUE(bMgpuCompatDepthOk(context.get()));
  vSetRenderState(context.get(), 14, 0);
  EXPECT_FALSE(bMgpuCompatDepthOk(context.get())) << "a depth buffer the context does not write";
  vSetRenderState(context.get(), 14, 1);
  context->Viewport.ulWidth = context->Viewport.ulHeight = 2048;
  EXPECT_FALSE(bMgpuCompatDepthOk(context.get()));
  z->ulMgpuFlags = MGPU_SURF_ONE_GPU;
  EXPECT_TRUE(bMgpuCompatDepthOk(context.get()));
  context->pDepth = nullptr;
  EXPECT_FALSE(bMgpuCompatDepthOk(context.get()));
}

// Adds a colour target and a depth buffer bound to the context, and the semaphores that transfers
// need. The tests set the valid bytes by hand: 1 means current on GPU 0 only, 2 on GPU 1 only and
// 3 on both.
class TrackTargets : public DrawRules {
 protected:
  void SetUp() override {
    DrawRules::SetUp();
    rt = Make(64, 64);
    z = Make(64, 64);
    z->ulCaps |= DDSCAPS_ZBUFFER;
    z->ulSurfFlags2 = 0x20000;
    rt->ulFormatCode = 21;  // all four channels
    context->apTarget[0] = rt;
    context->pDepth = z;
    CreateSemaphores();
  }
  void Compat(ULONG flags) {
    device->Mgpu.ulCompatAfr = 1;
    device->Mgpu.ulCompatAfrFlags = flags;
  }
  SurfRecord* rt = nullptr;
  SurfRecord* z = nullptr;
};

// A write leaves the surface current only where it was made, so both bytes shrink from 3 to the
// frame mask 1. No content is fetched first, which is why there is no transfer.
TEST_F(TrackTargets, OutsideCompatibleModeEverythingIsWritten) {
  rt->ulMgpuValid = z->ulMgpuValid = 0x3;
  vMgpuTrackDrawTargets(context.get());
  EXPECT_EQ(rt->ulMgpuValid & 0xFF, 0x1u) << "written on the frame's GPU";
  EXPECT_EQ(z->ulMgpuValid & 0xFF, 0x1u);
  EXPECT_TRUE(Only('X').empty());
}

// Separates bringing a surface over from writing it. A transfer adds GPU 0 to the valid byte, 2 to
// 3, and a write then reduces it to the writing GPU, 3 to 1. In the second draw the depth buffer
// is already valid on GPU 0, so the one transfer belongs to the target.
TEST_F(TrackTargets, CompatibleModeBringsStageReadTargetsToTheTopMask) {
  Compat(0);
  rt->ulMgpuValid = z->ulMgpuValid = 0x2;
  context->aulStage[0][TSS_COLOR_OP] = 2;
  context->aulStage[1][TSS_COLOR_OP] = 1;
  vMgpuTrackDrawTargets(context.get());
  EXPECT_EQ(Only('X').size(), 1u) << "only the depth buffer: the stage operations read nothing back";
  EXPECT_EQ(rt->ulMgpuValid & 0xFF, 0x2u) << "a target with no colour writes is not written";
  EXPECT_EQ(z->ulMgpuValid & 0xFF, 0x3u) << "the context writes no depth: brought over, not written";

  events.clear();
  rt->ulMgpuValid = 0x2;
  context->aulStage[0][TSS_COLOR_OP] = 7;
  vSetRenderState(context.get(), 168, 0xF);
  vMgpuTrackDrawTargets(context.get());
  EXPECT_EQ(Only('X').size(), 1u) << "the target is brought to GPU 0";
  EXPECT_EQ(rt->ulMgpuValid & 0xFF, 0x1u) << "then written there";
}

TEST_F(TrackTargets, CompatibleFlagBit1TakesOnlyOneGpuTargets) {
  Compat(0x2);
  SurfRecord* rt1 = Make(64, 64);
  context->apTarget[1] = rt1;
  rt->ulMgpuFlags = rt1->ulMgpuFlags = MGPU_SURF_ONE_GPU;
  rt->ulCaps |= 0x200;
  rt->ulMgpuValid = rt1->ulMgpuValid = 0x2;
  // The depth buffer starts out current on GPU 0, so it adds no transfer and the counts below
  // concern the two targets only.
  z->ulMgpuValid = 0x1;
  vMgpuTrackDrawTargets(context.get());
  ASSERT_EQ(Only('X').size(), 1u);
  EXPECT_EQ(Only('X')[0].copy.pTarget, rt);
  events.clear();
  setting(SET_GemelSyncInvalidDRRT) = 1;
  // The first draw left rt current on GPU 0, so it needs nothing now. The setting is what lets rt1
  // through, which lacks the cap 0x200 given to rt.
  vMgpuTrackDrawTargets(context.get());
  ASSERT_EQ(Only('X').size(), 1u);
  EXPECT_EQ(Only('X')[0].copy.pTarget, rt1);
}

TEST_F(TrackTargets, ACompanionsMultisampleSurfaceIsWhatTheDrawWritesAndSplits) {
  SurfRecord* ms = Make(64, 64);
  MsaaCompanion record{};
  record.pMsaaSurface = ms;
  record.pSingle = rt;
  record.ulRefCount = 1;
  rt->pMsaaCompanion = &record;
  rt->ulSurfFlags |= SURF_FLAG_MSAA_COMPANION;
  // A copy of the whole record, compared at the end, because both calls must follow the pointer to
  // the multisample surface without writing to the record itself.
  const MsaaCompanion before = record;
  ms->ulMgpuValid = 0x2;
  vMgpuTrackDrawTargets(context.get());
  EXPECT_EQ(ms->ulMgpuValid & 0xFF, 0x1u) << "the written byte reaches the multisample surface";
  device->ulAfrMode = 0;
  device->ulMgpuMode = 2;
  ms->ulMgpuFlags = MGPU_SURF_SPLIT;
  vMgpuSyncDrawTargets(context.get());
  EXPECT_TRUE(ms->ulMgpuFlags & MGPU_SURF_STALE) << "the target loop takes the multisample surface";
  EXPECT_FALSE(rt->ulMgpuFlags & MGPU_SURF_STALE);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof(record)), 0) << "the companion record itself is left alone";
  rt->pMsaaCompanion = nullptr;
}

// The depth buffer can be read as a texture later, so the draw is widened to both GPUs by
// replacing the top mask with 3. The target has to be brought to GPU 1 before that, or the draw
// there would start from old content; after the draw both bytes read 3.
TEST_F(TrackTargets, CompatibleDepthTextureBroadcastsTheStack) {
  Compat(0x4);
  z->ulCaps |= DDSCAPS_TEXTURE;
  z->ulMgpuFlags = MGPU_SURF_ONE_GPU;
  rt->ulMgpuValid = 0x1;
  z->ulMgpuValid = 0x1;
  vMgpuTrackDrawTargets(context.get());
  EXPECT_EQ(TopMask(device.get()), 0x3u) << "the all-GPU mask";
  EXPECT_FALSE(Only('X').empty()) << "the target goes to every GPU";
  EXPECT_EQ(rt->ulMgpuValid & 0xFF, 0x3u) << "written on every GPU of the stack";
  EXPECT_EQ(z->ulMgpuValid & 0xFF, 0x3u) << "flag bit 2: written";
}

TEST_F(DrawRules, DrawTexturesAreBroughtToTheFramesGpuByTheirChainTop) {
  CreateSemaphores();
  SurfRecord* top = Make(64, 64);
  SurfRecord* level = Make(32, 32);
  level->pChainTop = top;
  SurfRecord* vertexTexture = Make(16, 16);
  SurfRecord* current = Make(16, 16);
  for (SurfRecord* s : {top, level, vertexTexture}) {
    s->ulCaps |= DDSCAPS_TEXTURE;
    s->ulMgpuValid = 0x2;
    s->ulMgpuMarks = MGPU_MARK_NEEDS_UPDATE;
  }
  current->ulCaps |= DDSCAPS_TEXTURE;
  current->ulMgpuValid = 0x2;  // stale on GPU 0 but not marked: left alone
  auto bind = [&](ULONG block, SurfRecord* s) {
    // The sampler word is a ULONG that carries a surface pointer, so the surfaces have to lie at
    // addresses that fit in 32 bits.
    context->aulSampler[block][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s));
  };
  bind(2, level);
  bind(5, current);
  bind(17, vertexTexture);  // the first vertex sampler
  vMgpuSyncDrawTextures(context.get());
  // Two of the three bound textures are marked, so two transfers are due, in sampler order: block
  // 2 before block 17. For the mip level it is the top of its chain that moves, since that is
  // where the state of the whole texture is kept.
  const std::vector<Event> copies = Only('X');
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].copy.pTarget, top) << "the level's chain top";
  EXPECT_EQ(copies[1].copy.pTarget, vertexTexture);
  EXPECT_EQ(top->ulMgpuValid & 0x1, 0x1u);
  EXPECT_EQ(level->ulMgpuValid & 0xFF, 0x2u) << "the level itself is not the one synced";
  EXPECT_EQ(current->ulMgpuValid & 0xFF, 0x2u);
  events.clear();
  vMgpuSyncDrawTextures(nullptr);
  EXPECT_TRUE(events.empty());
}

// The context's bit needs all three together: mode 4, the request flag on the target and a
// companion. The flag is passed on to the companion's multisample surface as well, because that is
// the surface the draw writes.
TEST_F(DrawRules, SuperSampledTargetMarksContextAndCompanion) {
  SurfRecord* rt = Make(64, 64);
  SurfRecord* companion = Make(64, 64);  // the companion's multisample surface
  MsaaCompanion record{};
  record.pMsaaSurface = companion;
  record.pSingle = rt;
  rt->pMsaaCompanion = &record;
  rt->ulMgpuFlags = MGPU_SURF_SUPER_AA_ASK;
  device->ulAfrMode = 0;
  device->ulMgpuMode = 4;
  vMgpuSuperAaTargetFlag(context.get(), rt);
  EXPECT_TRUE(context->ulMgpuTargetFlags & MGPU_CTX_SUPER_AA_TARGET);
  EXPECT_TRUE(companion->ulMgpuFlags & MGPU_SURF_SUPER_AA_ASK);
  // Any other target clears the context's bit.
  device->ulMgpuMode = 2;
  vMgpuSuperAaTargetFlag(context.get(), rt);
  EXPECT_FALSE(context->ulMgpuTargetFlags & MGPU_CTX_SUPER_AA_TARGET);
  device->ulMgpuMode = 4;
  // Sets the bit again first, so that the next call has something to clear. By now the multisample
  // surface carries the request flag too, which leaves its missing companion as the reason for the
  // bit going away.
  vMgpuSuperAaTargetFlag(context.get(), rt);
  vMgpuSuperAaTargetFlag(context.get(), companion);
  EXPECT_FALSE(context->ulMgpuTargetFlags & MGPU_CTX_SUPER_AA_TARGET) << "no companion";
}

}  // namespace
}  // namespace mgpu_sync_test

namespace mgpu_sync_test {
namespace {

using Presentation = TwoGpuBoard;

TEST_F(Presentation, LogoGoesToThePrimarysCorner) {
  UseLayerSlots();
  SurfRecord* primary = Make(640, 480);
  device->pSurfCurrentPrimary = primary;
  vMgpuLogoCreate(device.get());
  SurfRecord* logo = device->Afr.pSurfLogo;
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->ulWidth, 160u);
  EXPECT_EQ(logo->ulHeight, 148u);
  vMgpuLogoCreate(device.get());
  EXPECT_EQ(device->Afr.pSurfLogo, logo) << "made once";
  ASSERT_FALSE(slots.uploads.empty());
  slots.copies.clear();
  vMgpuDrawLogo(device.get(), primary);
  ASSERT_EQ(slots.copies.size(), 1u);
  const DdRectRequest& c = slots.copies[0];
  EXPECT_EQ(c.pSrc, logo);
  // The 160 x 148 logo is shrunk to half size on a 640-pixel primary: from 560 to 640 across and
  // down to 74, the same rectangle that vMgpuLogoRect gives for this width.
  EXPECT_EQ(c.rDst.left, 560);
  EXPECT_EQ(c.rDst.right, 640);
  EXPECT_EQ(c.rDst.bottom, 74);
  EXPECT_EQ(c.ulRop, ROP_SRCCOPY);
  device->pSurfCurrentPrimary = nullptr;
}

// The choice makes the logo only when it is to be shown; the stop of multi-GPU rendering frees it.
TEST_F(Presentation, TheChoiceMakesTheLogoOnlyWhenItIsShown) {
  UseLayerSlots();
  SurfRecord* primary = Make(640, 480);
  device->pSurfCurrentPrimary = primary;
  // Two GPUs are reported as present and active, which the choice needs before it can settle on
  // alternate frames. That mode is asserted in the loop, because without it a missing logo would
  // prove nothing.
  device->Topology.ulAdapterGpuCount = device->Topology.ulActiveGpuCount = 2;
  ULONG* w = device->pSettings->aulWord;
  w[SET_GemelMode] = 1;
  for (ULONG shown : {0u, 1u}) {
    SCOPED_TRACE(shown);
    w[SET_DisplayTwinrunLogo] = shown;
    lMgpuChooseMode(0, device.get());
    ASSERT_EQ(device->ulAfrMode, 1u);
    EXPECT_EQ(device->Afr.pSurfLogo != nullptr, shown == 1);
    vMgpuReset(device.get());
    EXPECT_EQ(device->Afr.pSurfLogo, nullptr);
  }
  device->pSurfCurrentPrimary = nullptr;
}

ULONG g_bltDstFlags = 0;
extern "C" HRESULT APIENTRY RecordBltDstFlags(DeviceRecord*, PVOID request) {
  // Has to be read during the blit. The flag is only taken away for that time and is back when
  // vMgpuDrawLogo returns, so a later look at the surface would show no difference.
  g_bltDstFlags = static_cast<DdRectRequest*>(request)->pDst->ulSurfFlags;
  return S_OK;
}

// Over a target whose companion holds the current image the logo goes onto the single-sample
// surface: the layer sees no companion during the blit, and the mark is back afterwards.
TEST_F(Presentation, TheLogoLeavesACurrentCompanionAlone) {
  UseLayerSlots();
  SurfRecord* primary = Make(640, 480);
  device->pSurfCurrentPrimary = primary;
  vMgpuLogoCreate(device.get());
  ASSERT_NE(device->Afr.pSurfLogo, nullptr);
  device->Hwl.pfnBlt = reinterpret_cast<decltype(device->Hwl.pfnBlt)>(&RecordBltDstFlags);
  MsaaCompanion companion{};
  companion.pMsaaSurface = Make(640, 480);
  companion.pSingle = primary;
  primary->pMsaaCompanion = &companion;
  primary->ulSurfFlags |= SURF_FLAG_MSAA_COMPANION;
  for (ULONG resolved : {0u, 1u}) {
    SCOPED_TRACE(resolved);
    // Unresolved, the companion holds the newer image, so the blit must see it. Resolved on both
    // GPUs, the single-sample surface is current, and the flag has to be hidden for the length of
    // the blit.
    companion.ulFlags = resolved ? MSAA_COMPANION_RESOLVED : 0;
    companion.bResolvedGpus = resolved ? 0x3 : 0;  // with per-GPU bytes: resolved on both GPUs
    g_bltDstFlags = 0;
    vMgpuDrawLogo(device.get(), primary);
    EXPECT_EQ((g_bltDstFlags & SURF_FLAG_MSAA_COMPANION) != 0, resolved == 0u);
    EXPECT_NE(primary->ulSurfFlags & SURF_FLAG_MSAA_COMPANION, 0u);
  }
  primary->ulSurfFlags &= ~SURF_FLAG_MSAA_COMPANION;
  primary->pMsaaCompanion = nullptr;
  device->pSurfCurrentPrimary = nullptr;
}

std::vector<ULONG>* g_flipMasks = nullptr;
ULONG g_flipHeads = 0;
extern "C" HRESULT APIENTRY RecordFlipMask(DeviceRecord* d, SurfRecord*, ULONG heads, ULONG) {
  // Takes the mask in force while the flip is issued, which shows the GPU it is meant for. Like
  // the other recorder, it needs its vector pointer set before the first call.
  g_flipMasks->push_back(TopMask(d));
  g_flipHeads = heads;
  return S_OK;
}

TEST_F(Presentation, FirstOverlayFlipsThePrimaryOnGpu0Once) {
  std::vector<ULONG> masks;
  g_flipMasks = &masks;
  device->Hwl.pfnFlip = RecordFlipMask;
  SurfRecord* primary = Make(64, 64);
  device->pSurfCurrentPrimary = primary;
  vMgpuOverlayUpdate(TRUE, device.get());
  // The second update belongs to the same overlay and must not flip again, so `masks` holds a
  // single 1, the bit of GPU 0. Only an update with FALSE ends the overlay and lets the next one
  // flip.
  vMgpuOverlayUpdate(TRUE, device.get());
  EXPECT_EQ(masks, (std::vector<ULONG>{1}));
  EXPECT_EQ(g_flipHeads, 1u << ulCurrentHead(device.get())) << "the flip names its head by its bit";
  vMgpuOverlayUpdate(FALSE, device.get());
  vMgpuOverlayUpdate(TRUE, device.get());
  EXPECT_EQ(masks.size(), 2u) << "a new overlay flips again";
  // While an overlay is shown the report says that multi-GPU rendering is off, whatever the mode.
  // Without one the value follows the mode: first alternate frames, then split after the mode is
  // changed to 3.
  EXPECT_EQ(ulMgpuOverlayReportValue(device.get(), TRUE), MGPU_REPORT_OFF);
  EXPECT_EQ(ulMgpuOverlayReportValue(device.get(), FALSE), MGPU_REPORT_AFR);
  device->ulAfrMode = 0;
  device->ulMgpuMode = 3;
  EXPECT_EQ(ulMgpuOverlayReportValue(device.get(), FALSE), MGPU_REPORT_SPLIT);
  device->pSurfCurrentPrimary = nullptr;
  g_flipMasks = nullptr;
}

}  // namespace
}  // namespace mgpu_sync_test

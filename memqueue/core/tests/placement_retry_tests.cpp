// Placement's retries that free memory, and eviction that moves surfaces out of local memory.
#include <cstring>

#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_surface_ops.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Places surfaces into a fixed 32 KB window of the Frame Buffer that one occupant fills
// completely, so a second placement there depends on a retry giving up the occupant's memory. Fill
// takes the window, the test changes one condition on the occupant (mapping class, pin, fence,
// owner or alias), and PlaceInWindow asks again; a refusal followed by a success pins down the
// condition that mattered. The later tests call the evict, move and class-change routines directly
// and check that contents survive a move and that a refused one leaves the surface untouched.
// Order matters within a test, since a successful retry destroys or moves the occupant.
constexpr ULONG kFb = 1u << CMMQS_POOL_FRAME_BUFFER;
constexpr ULONG kMapping(ULONG m) { return m << CMMQS_SURF_MAPPING_SHIFT; }

class Retries : public DeviceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Create());
    surfaces = device->surfaceManager;
    context.device = device;
    context.displayIndex = 1;
    requester = Open(3u << 8);
  }
  // A client of the given open flags (type in bits 8-11, subkind in bits 4-7).
  CmmqsClient* Open(ULONG flags) {
    CmmqsOpenClientRequest rq{32, flags, 0, 0, 0, {}};
    CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
    // EXPECT is used because gtest's ASSERT macros return without a value, which does not compile
    // in a helper that returns the client.
    EXPECT_EQ(ulCmmqsOpenClientOn(&context, &rq, &rp, CmmqsCallPath::kernel), CMMQS_OK);
    return static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&device->clientTable->clients, rp.handle));
  }
  // Fields not set here stay zero. Bit 0x100 goes into each record; callers pass further bits such
  // as a mapping class or, in the class-change test, a pool class in the low bits.
  CmmqsCreationRecord Record(ULONG flags, ULONGLONG size) {
    CmmqsCreationRecord r{};
    r.flags = 0x100 | flags;
    r.size = size;
    r.alignment = {1, 0};
    return r;
  }
  // Takes the whole window for `owner`.
  CmmqsSurface* Fill(CmmqsClient* owner, ULONG flags = 0) {
    // The end is exclusive: 0x608000 - 0x600000 = 0x8000 bytes, so no byte of the window stays
    // free.
    CmmqsCreationRecord r = Record(flags, window.end - window.start);
    ULONG status = 0;
    CmmqsSurface* s = pCmmqsPlaceSurface(surfaces, owner, &r, &window, kFb, &status, false);
    EXPECT_NE(s, nullptr) << status;
    return s;
  }
  CmmqsSurface* PlaceInWindow(ULONG flags, ULONG* status, bool allowEviction = false, CmmqsClient* who = nullptr) {
    // Half the window. The request would fit easily once the occupant is gone, so a refusal cannot
    // be blamed on its size.
    CmmqsCreationRecord r = Record(flags, 0x4000);
    return pCmmqsPlaceSurface(surfaces, who ? who : requester, &r, &window, kFb, status, allowEviction);
  }

  CmmqsSurfaceManager* surfaces = nullptr;
  CmmqsContext context{};
  CmmqsClient* requester = nullptr;
  CmmqsAddressRange window{0x600000, 0x608000};
};

// The first attempt is the control: with the occupant still in use, placement fails with status
// 10. After the mapping class is changed to 5 the same call succeeds.
TEST_F(Retries, LetGoSurfacesAreReleasedToMakeRoom) {
  CmmqsSurface* old = Fill(requester);
  ASSERT_NE(old, nullptr);
  ULONG status = 0;
  EXPECT_EQ(PlaceInWindow(0, &status), nullptr);
  EXPECT_EQ(status, 10u);
  old->flags = (old->flags & ~CMMQS_SURF_MAPPING_MASK) | kMapping(5);  // let go
  // The flags were written directly, so the manager's count has to be brought in line by hand with
  // the one surface just marked.
  surfaces->letGoCount = 1;
  CmmqsSurface* s = PlaceInWindow(0, &status);
  ASSERT_NE(s, nullptr) << status;
  EXPECT_EQ(surfaces->letGoCount, 0u);
  // One surface left the requester's list and one joined it, so the count is 1 again; 2 would mean
  // the old one was still linked.
  EXPECT_EQ(requester->surfaces.count, 1u);
}

TEST_F(Retries, ClientsOfTheFrameBufferKindsGiveUpTheirHoldingsUnlessTheAskerIsKind4) {
  CmmqsClient* holder = Open((3u << 4) | (3u << 8));  // subkind 3: kind 1
  ASSERT_EQ(holder->kind, 1u);
  CmmqsSurface* held = Fill(holder);
  ASSERT_NE(held, nullptr);
  CmmqsClient* kind4 = Open((4u << 4) | (3u << 8));
  ASSERT_EQ(kind4->kind, 4u);
  ULONG status = 0;
  // The kind-4 attempt has to come first: once an ordinary requester succeeds, the holder has
  // nothing left to give up.
  EXPECT_EQ(PlaceInWindow(0, &status, false, kind4), nullptr);
  EXPECT_EQ(status, 10u) << "a kind-4 client asks nobody";
  EXPECT_NE(held->main.block, nullptr);

  CmmqsSurface* s = PlaceInWindow(0, &status);
  ASSERT_NE(s, nullptr) << status;
  // The object can still be read after its memory has gone: release marks it and clears its block,
  // but does not drop it from under this pointer.
  EXPECT_TRUE(held->flags & CMMQS_SURF_RELEASED) << "mapping class 3 is released, not moved";
  EXPECT_EQ(held->main.block, nullptr);
}

// The occupant belongs to another client and starts pinned. The same request is made twice with
// just the pin changed in between, so the pin alone accounts for the first refusal.
TEST_F(Retries, MappingClassSixEvictsTheWindowButPassesOverPinnedSurfaces) {
  CmmqsSurface* other = Fill(Open(3u << 8), kMapping(2));
  ASSERT_NE(other, nullptr);
  other->poolByte |= CMMQS_POOLBYTE_PINNED;
  ULONG status = 0;
  EXPECT_EQ(PlaceInWindow(kMapping(6), &status), nullptr);
  EXPECT_EQ(status, 10u);
  other->poolByte &= ~CMMQS_POOLBYTE_PINNED;
  CmmqsSurface* s = PlaceInWindow(kMapping(6), &status);
  ASSERT_NE(s, nullptr) << status;
  EXPECT_TRUE(other->flags & CMMQS_SURF_MOVED) << "mapping class 2 moves out of local memory";
  // 0x269 has bits 0, 3, 5, 6 and 9 set, so a surface now in one of those pool ids passes, while
  // id 1, the Frame Buffer, gives 0x2 & 0x269 = 0 and fails.
  EXPECT_TRUE((1u << other->poolId) & 0x269u) << other->poolId;
  EXPECT_EQ(surfaces->countedSurfaces, 1u) << "the moved surface is no longer counted, the new one is";
}

// Removes the obstacles one at a time: first the fence is outstanding, then eviction is not
// allowed, then an alias stands for the surface. The last call meets none of them and succeeds.
TEST_F(Retries, Type5SurfacesGoOnlyWhenEvictionIsAllowedAndTheirFenceHasPassed) {
  CmmqsClient* type5 = Open(5u << 8);
  CmmqsSurface* s5 = Fill(type5);
  ASSERT_NE(s5, nullptr);
  s5->releaseFence = 100;
  ULONG status = 0;
  EXPECT_EQ(PlaceInWindow(0, &status, true), nullptr);
  // A fence counts as passed when the completed timestamp equals it: 100 against 100 is enough.
  device->chip->completedTimestamps[0] = 100;
  EXPECT_EQ(PlaceInWindow(0, &status, false), nullptr) << "eviction not allowed";
  EXPECT_EQ(status, 10u);
  // While a shared surface stands for it, the other process still reads it.
  CmmqsSurface* alias = pCmmqsTakeSurfaceObject(surfaces);
  ASSERT_NE(alias, nullptr);
  alias->stateByte |= CMMQS_STATE_ALIAS;
  alias->client = type5;
  // The alias is built by hand, so it must also be linked into its client's list, or the list and
  // its count would not include it.
  CmmqsSurfaceLinks::Append(&type5->surfaces, alias);
  alias->partnerHandle = s5->handle;
  s5->partnerHandle = alias->handle;
  EXPECT_EQ(PlaceInWindow(0, &status, true), nullptr);
  // Just the alias's side of the link is cleared; s5 still names the alias. The success expected
  // next therefore rests on what the alias points to.
  alias->partnerHandle = 0;
  EXPECT_NE(PlaceInWindow(0, &status, true), nullptr) << status;
  EXPECT_EQ(type5->surfaces.count, 1u) << "only the alias is left";
}

TEST_F(Retries, EvictionMovesMappedSurfacesAndRefusesPinnedOrBusyHeldOnes) {
  CmmqsSurface* s = Fill(requester, kMapping(2));
  ASSERT_NE(s, nullptr);
  const CmmqsSurfaceManagerOps& ops = g_CmmqsSurfaceManagerOps;
  s->poolByte |= CMMQS_POOLBYTE_PINNED;
  // A return of 0 means the surface was refused and stays, 1 that it was evicted.
  EXPECT_EQ(ops.evictSurface(surfaces, &context, requester, s, 0), 0);
  // A plain assignment, not an OR: it drops the pin from the step before, leaving the held state
  // and the fence as the reasons to refuse.
  s->poolByte = CMMQS_POOLBYTE_HELD;
  s->releaseFence = 7;
  EXPECT_EQ(ops.evictSurface(surfaces, &context, requester, s, 0), 0) << "the engine still uses it";
  device->chip->completedTimestamps[0] = 7;
  EXPECT_EQ(ops.evictSurface(surfaces, &context, requester, s, 0), 1);
  EXPECT_TRUE(s->flags & CMMQS_SURF_MOVED);
  EXPECT_NE(s->poolId, static_cast<ULONG>(CMMQS_POOL_FRAME_BUFFER));
  // The second address has to follow the move; left at the old block it would point at memory the
  // surface no longer owns.
  EXPECT_EQ(s->secondAddress, ullCmmqsBlockGpuAddress(s->main.block, s->main.heap));
}

TEST_F(Retries, AMoveCopiesTheContentsAndAFailedMoveLeavesTheSurface) {
  CmmqsCreationRecord r = Record(0, 0x2000);
  ULONG status = 0;
  CmmqsSurface* s = pCmmqsPlaceSurface(surfaces, requester, &r, nullptr, 1u << CMMQS_POOL_GART_CACHEABLE, &status, false);
  ASSERT_NE(s, nullptr) << status;
  BYTE* before = pCmmqsBlockCpuAddress(s->main.heap, s->main.block);
  // The contents are written through the CPU, so the heap must be mapped before the loop below
  // touches it.
  ASSERT_NE(s->main.heap->cpuAddress, 0u);
  // The byte pattern repeats every 256 bytes, since 7 is odd: i = 37 gives 259, stored as 3. A
  // copy shifted by less than 256 bytes would be noticed.
  for (ULONG i = 0; i < 0x2000; ++i) before[i] = static_cast<BYTE>(i * 7);
  CmmqsHeapBlock* oldBlock = s->main.block;

  // A mask of 0 names no pool, so no new block can be found and the result is address 0. The old
  // block must not be given up before a new one exists.
  EXPECT_EQ(ullCmmqsMoveSurface(s, 0, surfaces, &context, nullptr, 0), 0u);
  EXPECT_EQ(s->main.block, oldBlock) << "no new backing: the surface stays";

  EXPECT_NE(ullCmmqsMoveSurface(s, 1u << CMMQS_POOL_GART_USWC, surfaces, &context, nullptr, 0), 0u);
  EXPECT_EQ(s->poolId, static_cast<ULONG>(CMMQS_POOL_GART_USWC));
  EXPECT_EQ(s->flags & CMMQS_SURF_POOL_CLASS_MASK, 7u);
  const BYTE* after = pCmmqsBlockCpuAddress(s->main.heap, s->main.block);
  // The comparison is gathered into one flag, so a bad copy gives one failure instead of up to
  // 8192.
  bool same = true;
  for (ULONG i = 0; i < 0x2000; ++i) same = same && after[i] == static_cast<BYTE>(i * 7);
  EXPECT_TRUE(same);
}

TEST_F(Retries, EvictingAliasesUnlinksOnlyThoseStandingForTheSurface) {
  CmmqsSurface* s = Fill(requester);
  ASSERT_NE(s, nullptr);
  CmmqsSurface* mine = pCmmqsTakeSurfaceObject(surfaces);
  CmmqsSurface* other = pCmmqsTakeSurfaceObject(surfaces);
  ASSERT_TRUE(mine && other);
  for (CmmqsSurface* a : {mine, other}) {
    a->stateByte = CMMQS_STATE_ALIAS;
    a->client = requester;
    CmmqsSurfaceLinks::Append(&requester->surfaces, a);
  }
  mine->partnerHandle = s->handle;
  // A handle that differs from s's, so this alias must be passed over although it has the same
  // client and state.
  other->partnerHandle = s->handle + 1000;
  // Saved beforehand, because the lookup after the eviction needs the handle and the alias object
  // may no longer carry it.
  ULONG mineHandle = mine->handle;
  EXPECT_TRUE(bCmmqsEvictAliases(surfaces, &context, s->handle));
  // The list held s and both aliases; with one alias unlinked, 3 becomes 2.
  EXPECT_EQ(requester->surfaces.count, 2u);
  EXPECT_EQ(pvCmmqsHandleLookup(&surfaces->surfaces, mineHandle), nullptr);
  EXPECT_EQ(other->stateByte, CMMQS_STATE_ALIAS);
}

// Unlike the mask-based move, this one takes a single pool id. Both refusals run before the real
// move, so the surface must come through them with block and contents intact.
TEST_F(Retries, MovingToOnePoolCopiesTheContentsAndAPoolWithoutRoomLeavesTheSurface) {
  CmmqsCreationRecord r = Record(0, 0x2000);
  ULONG status = 0;
  CmmqsSurface* s = pCmmqsPlaceSurface(surfaces, requester, &r, nullptr, 1u << CMMQS_POOL_GART_CACHEABLE, &status, false);
  ASSERT_NE(s, nullptr) << status;
  BYTE* before = pCmmqsBlockCpuAddress(s->main.heap, s->main.block);
  for (ULONG i = 0; i < 0x2000; ++i) before[i] = static_cast<BYTE>(i * 5);
  CmmqsHeapBlock* oldBlock = s->main.block;
  EXPECT_EQ(ullCmmqsMoveSurfaceToPool(s, 12, surfaces), 0u);  // no such pool
  EXPECT_EQ(ullCmmqsMoveSurfaceToPool(s, CMMQS_POOL_AGP, surfaces), 0u);  // no AGP memory on this board
  EXPECT_EQ(s->main.block, oldBlock);

  ULONGLONG address = ullCmmqsMoveSurfaceToPool(s, CMMQS_POOL_GART_USWC, surfaces);
  ASSERT_NE(address, 0u);
  EXPECT_EQ(s->poolId, static_cast<ULONG>(CMMQS_POOL_GART_USWC));
  EXPECT_EQ(s->flags & CMMQS_SURF_POOL_CLASS_MASK, 7u);
  EXPECT_EQ(s->secondAddress, ullCmmqsBlockGpuAddress(s->main.block, s->main.heap));
  const BYTE* after = pCmmqsBlockCpuAddress(s->main.heap, s->main.block);
  bool same = true;
  for (ULONG i = 0; i < 0x2000; ++i) same = same && after[i] == static_cast<BYTE>(i * 5);
  EXPECT_TRUE(same);
}

// A class change moves the surface only when the new class's pools differ from the old one's.
TEST_F(Retries, AClassChangeMovesOnlyBetweenDifferentPoolSets) {
  const BYTE* boardCaps = device->activeCaps;
  // A table with just byte 3 set, which gives classes 3 and 9 the same pools and class 12 none, as
  // the two asserts confirm before anything is built on it.
  BYTE gartCaps[CMMQS_CAPS_BYTES] = {};
  gartCaps[3] = 1;  // the table of boards with GART pools
  device->activeCaps = gartCaps;
  ASSERT_EQ(ulCmmqsPoolMaskEntry(device, 3), ulCmmqsPoolMaskEntry(device, 9));
  ASSERT_EQ(ulCmmqsPoolMaskEntry(device, 12), 0u);
  CmmqsCreationRecord r = Record(3, 0x2000);
  ULONG status = 0;
  CmmqsSurface* s = pCmmqsPlaceSurface(surfaces, requester, &r, nullptr, 1u << CMMQS_POOL_GART_CACHEABLE, &status, false);
  ASSERT_NE(s, nullptr) << status;
  struct Case {
    ULONG newClass;
    bool moves;
    ULONG poolId, poolClass;
  } const cases[] = {
      {9, false, CMMQS_POOL_GART_CACHEABLE, 9},
      {0, true, CMMQS_POOL_FRAME_BUFFER, 1},   // 0 stands for 1
      {12, true, CMMQS_POOL_FRAME_BUFFER, 1},  // no pools of its own: the Frame Buffer's
      {2, true, CMMQS_POOL_GART_USWC, 7},
  };
  // The cases run in order on one surface, each starting from the class the last one left. The row
  // for 12 therefore starts in the Frame Buffer and still expects a new block: its own mask of 0
  // differs from that of class 1, even though the pool it ends in is the same.
  for (const Case& c : cases) {
    CmmqsHeapBlock* block = s->main.block;
    // Set afresh in each round, so the last check shows that a class change clears the flag even
    // when the block stays, as with class 9.
    s->flags |= CMMQS_SURF_MOVED;
    EXPECT_TRUE(bCmmqsChangeSurfaceClass(surfaces, s, requester, &context, c.newClass)) << c.newClass;
    EXPECT_EQ(s->main.block != block, c.moves) << c.newClass;
    EXPECT_EQ(s->poolId, c.poolId) << c.newClass;
    EXPECT_EQ(s->flags & CMMQS_SURF_POOL_CLASS_MASK, c.poolClass) << c.newClass;
    EXPECT_FALSE(s->flags & CMMQS_SURF_MOVED) << c.newClass;
  }
  // Without room in the new class's pools (this board has no PCI GART memory) the surface stays.
  device->activeCaps = boardCaps;
  ASSERT_EQ(ulCmmqsPoolMaskEntry(device, 3), 1u << CMMQS_POOL_PCI_GART);
  CmmqsHeapBlock* block = s->main.block;
  // Both flag words are saved, since a refused change must restore or leave alone the recorded
  // request as well as the surface's current class.
  ULONG flags = s->flags, requested = s->record.flags;
  EXPECT_FALSE(bCmmqsChangeSurfaceClass(surfaces, s, requester, &context, 3));
  EXPECT_EQ(s->main.block, block);
  EXPECT_EQ(s->flags, flags);
  EXPECT_EQ(s->record.flags, requested);
}

}  // namespace

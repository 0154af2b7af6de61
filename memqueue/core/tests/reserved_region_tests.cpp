// The surface manager's fixed reservations: reported regions, noted regions reserved again,
// procedure 57's engine mode and the save list of procedures 37 and 38.
#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Checks how the surface manager sets fixed ranges of the frame buffer aside, on a device built
// over a simulated miniport. A range the board reports is either reserved at once as a surface of
// the manager's own client or kept as a note, and a note becomes a surface later, through the
// retry pass or engine mode 1. Tests call Start first, then read the results from the own client's
// surfaces and the manager's notes. The last test marks such surfaces and checks which of them a
// save list takes in.
constexpr ULONGLONG kKb = 1024;

class Reservations : public DeviceFixture {
 protected:
  // Empty because the miniport must hold its regions before Create, and these differ from test to
  // test.
  void SetUp() override {}
  // An ASSERT in a helper returns from the helper alone, so callers wrap this in
  // ASSERT_NO_FATAL_FAILURE; otherwise a test would go on with a null surfaces pointer after a
  // failed Create.
  void Start(std::vector<sim::Miniport::ReservedRegion> regions = {}) {
    miniport.SetReservedRegions(std::move(regions));
    ASSERT_NO_FATAL_FAILURE(Create());
    surfaces = device->surfaceManager;
    context.device = device;
    context.displayIndex = 1;
    fbBase = pCmmqsPoolFromId(manager, CMMQS_POOL_FRAME_BUFFER)->gpuAddress;
  }
  ULONGLONG GpuOf(const CmmqsSurface* s) { return ullCmmqsBlockGpuAddress(s->main.block, s->main.heap); }
  ULONG OwnSurfaces() { return surfaces->ownClient ? surfaces->ownClient->surfaces.count : 0; }
  // Needs an own client with a surface in it, so check OwnSurfaces() first. New surfaces join at
  // the end of the list, which makes the last one the newest reservation.
  const CmmqsSurface* LastOwn() { return static_cast<const CmmqsSurface*>(surfaces->ownClient->surfaces.last); }

  CmmqsSurfaceManager* surfaces = nullptr;
  CmmqsContext context{};
  ULONGLONG fbBase = 0;
};

TEST_F(Reservations, ReportedRegionsAreReservedAtOnceOrNotedWhenSharedWithTheFirmware) {
  // Local memory starts at GPU address 0 on the stand-in board.
  ULONGLONG a = 0x200000, b = 0x300000;
  // Each region is length, GPU address, flags. Bit 6 marks the second as shared, and 1 << 40 lies
  // outside the windows, so the three give one surface, one note and nothing.
  ASSERT_NO_FATAL_FAILURE(Start({{0x4000, a, 0}, {0x3000, b, 1u << 6}, {0x1000, 1ull << 40, 0}}));
  ASSERT_EQ(fbBase, 0u);
  EXPECT_EQ(manager->value40, 3u) << "the memory report counts the regions";
  ASSERT_TRUE(bCmmqsReserveRegions(surfaces, &context));
  ASSERT_EQ(OwnSurfaces(), 1u) << "the region outside both windows is passed over";
  EXPECT_EQ(GpuOf(LastOwn()), a);
  EXPECT_EQ(LastOwn()->size, 0x4000u);
  EXPECT_EQ(LastOwn()->main.block->usage, CMMQS_KIND_RESERVED_BLOCK);
  EXPECT_EQ(LastOwn()->flags & CMMQS_SURF_POOL_CLASS_MASK, 1u);
  ASSERT_EQ(surfaces->notes.count, 1u);
  auto* note = static_cast<const CmmqsNotedRegion*>(surfaces->notes.first);
  EXPECT_EQ(note->poolId, static_cast<ULONG>(CMMQS_POOL_FRAME_BUFFER));
  // A note keeps its place relative to the pool's base, whereas the region was reported by GPU
  // address.
  EXPECT_EQ(note->offset, b - fbBase);
  EXPECT_EQ(note->length, 0x3000u);

  // With the setting on, a shared region is reserved like any other.
  device->settings.BIOSSharedAsReserved = 1;
  miniport.SetReservedRegions({{0x3000, b, 1u << 6}});
  // Creation counted three regions and the list now has one, so the count is set by hand to match.
  manager->value40 = 1;
  ASSERT_TRUE(bCmmqsReserveRegions(surfaces, &context));
  EXPECT_EQ(OwnSurfaces(), 2u);
  EXPECT_EQ(surfaces->notes.count, 1u);
  // A region that overlaps a reservation cannot be had: the step fails.
  miniport.SetReservedRegions({{0x1000, a + 0x1000, 0}});
  // 0x1000 bytes at 0x201000 fall inside the first surface, which covers 0x200000 up to 0x204000.
  EXPECT_FALSE(bCmmqsReserveRegions(surfaces, &context));
}

TEST_F(Reservations, ANotedRegionThatDoesNotFitIsHalvedWhileItStaysAPage) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ULONGLONG offset = 0x400000;
  struct Case {
    ULONGLONG blockedFrom;  // a reservation from here to the note's end
    ULONGLONG reserved;     // what the retry gets (0: nothing)
  } const cases[] = {{12 * kKb, 12 * kKb}, {6 * kKb, 6 * kKb}, {4 * kKb, 0}};
  // The note is 12 KB each time. Unblocked, it is had whole; blocked from 6 KB, 12 fails and 6
  // fits; blocked from 4 KB, 12 and 6 both fail and the next half, 3 KB, is under a page, so
  // nothing is reserved.
  for (const Case& c : cases) {
    ASSERT_TRUE(bCmmqsRecordNote(surfaces, CMMQS_POOL_FRAME_BUFFER, offset, 12 * kKb));
    CmmqsSurface* blocker = nullptr;
    if (c.blockedFrom < 12 * kKb) {
      blocker = pCmmqsReserveFixedRange(surfaces, &context, 0x601, fbBase + offset + c.blockedFrom, 12 * kKb - c.blockedFrom);
      ASSERT_NE(blocker, nullptr);
    }
    ULONG before = OwnSurfaces();
    EXPECT_EQ(ulCmmqsReserveNotedRegions(surfaces, &context, CMMQS_EXTRA_TEMPORARY), c.reserved ? 1u : 0u);
    if (c.reserved) {
      ASSERT_EQ(OwnSurfaces(), before + 1);
      EXPECT_EQ(LastOwn()->size, c.reserved) << "not 3 KB: the halving stops below a page";
      EXPECT_EQ(GpuOf(LastOwn()), fbBase + offset);
      EXPECT_TRUE(LastOwn()->extraByte & CMMQS_EXTRA_TEMPORARY);
    } else {
      EXPECT_EQ(OwnSurfaces(), before);
    }
    // The release pass takes the temporary reservations only.
    vCmmqsReleaseTemporaryReservations(surfaces, &context);
    // The blocker was reserved without the temporary mark, so it outlives the pass.
    EXPECT_EQ(OwnSurfaces(), blocker ? 1u : 0u);
    // The cases share one offset, so a blocker or note left behind would spoil the next case.
    if (blocker) g_CmmqsSurfaceManagerOps.releaseSurface(surfaces, &context, blocker);
    vCmmqsDestroyNotes(surfaces);
  }
}

TEST_F(Reservations, EngineModeOneReservesTheNotedRegionsOnceAndOtherModesRelease) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(ulCmmqsSetEngineMode(nullptr, 1), 1u);
  EXPECT_EQ(ulCmmqsSetEngineMode(&context, 1), 0u);
  // The flag has to stay clear here, since the same call must still do its work below once a note
  // exists.
  EXPECT_EQ(surfaces->regionsReserved, 0) << "no noted regions: nothing to reserve";

  // A client's surface in the noted range is moved out of the way first.
  CmmqsOpenClientRequest rq{32, 3u << 8, 0, 0, 0, {}};
  CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
  ASSERT_EQ(ulCmmqsOpenClientOn(&context, &rq, &rp, CmmqsCallPath::kernel), CMMQS_OK);
  auto* client = static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&device->clientTable->clients, rp.handle));
  CmmqsCreationRecord r{};
  r.flags = 0x100;
  r.size = 0x2000;
  r.alignment = {1, 0};
  // The window is exactly as long as the surface, 0x2000 bytes, so the surface can land only on
  // the range noted below.
  CmmqsAddressRange window{fbBase + 0x500000, fbBase + 0x502000};
  ULONG status = 0;
  CmmqsSurface* inTheWay = pCmmqsPlaceSurface(surfaces, client, &r, &window, 1u << CMMQS_POOL_FRAME_BUFFER, &status, false);
  ASSERT_NE(inTheWay, nullptr);
  ASSERT_TRUE(bCmmqsRecordNote(surfaces, CMMQS_POOL_FRAME_BUFFER, 0x500000, 0x2000));

  EXPECT_EQ(ulCmmqsSetEngineMode(&context, 1), 0u);
  EXPECT_EQ(surfaces->regionsReserved, 1);
  ASSERT_EQ(OwnSurfaces(), 1u);
  EXPECT_EQ(GpuOf(LastOwn()), fbBase + 0x500000);
  EXPECT_TRUE(LastOwn()->extraByte & CMMQS_EXTRA_MODE_RESERVED);
  // The moved surface may have no block, which GpuOf needs; address 0 is used then and cannot
  // equal the noted one.
  EXPECT_NE(inTheWay->main.block == nullptr ? 0u : GpuOf(inTheWay), fbBase + 0x500000);
  EXPECT_EQ(ulCmmqsSetEngineMode(&context, 1), 0u);
  EXPECT_EQ(OwnSurfaces(), 1u) << "reserved once";

  EXPECT_EQ(ulCmmqsSetEngineMode(&context, 0), 0u);
  EXPECT_EQ(surfaces->regionsReserved, 0);
  EXPECT_EQ(OwnSurfaces(), 0u);
}

TEST_F(Reservations, TheSaveListHoldsTheMarkedFrameBufferSurfacesAndPopsEmpty) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(pCmmqsPushStateRecord(0, nullptr), nullptr);
  EXPECT_EQ(ulCmmqsPopStateRecord(0, nullptr), 0u);
  CmmqsSurface* a = pCmmqsReserveFixedRange(surfaces, &context, 0x601, fbBase + 0x200000, 0x3000);
  CmmqsSurface* b = pCmmqsReserveFixedRange(surfaces, &context, 0x601, fbBase + 0x210000, 0x1000);
  CmmqsSurface* c = pCmmqsReserveFixedRange(surfaces, &context, 0x601, fbBase + 0x220000, 0x5000);
  ASSERT_TRUE(a && b && c);
  a->stateByte |= CMMQS_STATE_SAVE;
  c->stateByte |= CMMQS_STATE_SAVE;
  c->flags |= CMMQS_SURF_RELEASED;  // being destroyed: not saved

  CmmqsSaveList* list = pCmmqsPushStateRecord(0, device);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(manager->saveList, list);
  EXPECT_EQ(list->size, 32u);
  // Only a qualifies: b lacks the save mark, and c has it but is flagged released.
  ASSERT_EQ(list->count, 1u);
  EXPECT_EQ(list->entries[0].size, 64u);
  EXPECT_EQ(list->entries[0].offset, 0x200000u);
  EXPECT_EQ(list->entries[0].bytes, 0x3000u);
  EXPECT_EQ(list->entries[0].flags, 0u);
  EXPECT_EQ(list->firstTotal, 0x3000u);
  EXPECT_EQ(list->secondTotal, 0u);

  b->stateByte |= CMMQS_STATE_SAVE;
  CmmqsSaveList* next = pCmmqsPushStateRecord(0, device);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->count, 2u);
  EXPECT_EQ(next->firstTotal, 0x4000u);
  // Two pushes and a single pop leave no list, so the second push replaced the first rather than
  // stacking on it.
  EXPECT_EQ(ulCmmqsPopStateRecord(0, device), 1u);
  EXPECT_EQ(manager->saveList, nullptr);
  c->flags &= ~CMMQS_SURF_RELEASED;
}

}  // namespace

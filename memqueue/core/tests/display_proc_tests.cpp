// The display procedures of contexts: device attribute, display-object rectangles, per-display
// values and surfaces.
#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

// The fixture opens a client on a kernel-path context and keeps its handle in the context, so a
// procedure given the context can reach the client's surfaces. Place then makes surfaces for that
// same client, and the tests read results back from the context, the device's objects and the
// client's surface list.
class DisplayProcs : public DeviceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Create());
    context.device = device;
    context.displayIndex = 1;
    CmmqsOpenClientRequest rq{32, 3u << 8, 0, 0, 0, {}};
    CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
    ASSERT_EQ(ulCmmqsOpenClientOn(&context, &rq, &rp, CmmqsCallPath::kernel), CMMQS_OK);
    // The reply carries a handle, not a pointer, so the client is looked up in the device's table
    // to let tests count its surfaces.
    client = static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&device->clientTable->clients, rp.handle));
    context.values[CMMQS_CTX_CLIENT] = rp.handle;
  }
  void TearDown() override {
    // The levels are set through a free function and belong to no fixture object, so they are
    // cleared here or handle 0x77 would still answer in a later test.
    EngTestClearAccelerationLevels();
    DeviceFixture::TearDown();
  }
  // The pool mask holds the frame buffer alone, and poolByte goes into placementFlags, which is
  // how a test asks for a per-context surface. The status is dropped, so callers check the pointer
  // for null.
  CmmqsSurface* Place(BYTE poolByte = 0) {
    CmmqsCreationRecord r{};
    r.flags = 0x100;
    r.size = 0x1000;
    r.alignment = {1, 0};
    r.placementFlags = poolByte;
    ULONG status = 0;
    return pCmmqsPlaceSurface(device->surfaceManager, client, &r, nullptr, 1u << CMMQS_POOL_FRAME_BUFFER, &status, false);
  }
  CmmqsContext context{};
  CmmqsClient* client = nullptr;
};

TEST_F(DisplayProcs, TheAttributeQueryKeepsTheHandleAndTheLevelOnlyWhenAnswered) {
  EXPECT_FALSE(bCmmqsQueryDeviceAttribute(0, nullptr, 0x77));
  EngTestSetAccelerationLevel(reinterpret_cast<HANDLE>(0x77), 3);
  EXPECT_TRUE(bCmmqsQueryDeviceAttribute(0, &context, 0x77));
  EXPECT_EQ(context.values[CMMQS_CTX_GRAPHICS_DEVICE], 0x77u);
  EXPECT_EQ(context.values[CMMQS_CTX_ACCEL_LEVEL], 3u);
  // No level was set for 0x78, so the query fails. The handle is stored all the same, and the
  // level of the earlier answer stays.
  EXPECT_FALSE(bCmmqsQueryDeviceAttribute(0, &context, 0x78));
  EXPECT_EQ(context.values[CMMQS_CTX_GRAPHICS_DEVICE], 0x78u);
  EXPECT_EQ(context.values[CMMQS_CTX_ACCEL_LEVEL], 3u) << "a failed query leaves the level";
}

TEST_F(DisplayProcs, ARectangleUpdateKeepsCoordinatesValueModeAndFarCorner) {
  CmmqsSurface* o = Place();
  ASSERT_NE(o, nullptr);
  o->displayRect.originX = 100;
  o->displayRect.originY = 50;
  // Word 1 is the value, words 2 to 5 are left, top, right and bottom, and word 6 is the mode.
  ULONG rect[7] = {0, 9, 10, 20, 110, 70, 2};
  CmmqsDisplaySurfaceObject* ds = device->displaySurface;
  ASSERT_EQ(ulCmmqsSetObjectRect(device, o, rect), 1u);
  EXPECT_EQ(o->displayRect.left, 10);
  EXPECT_EQ(o->displayRect.bottom, 70);
  EXPECT_EQ(o->displayRect.value, 9u);
  EXPECT_EQ(o->displayRect.mode, 2u);
  // The far corner is the origin plus the rectangle's size: 100 + (110 - 10) = 200 across and 50 +
  // (70 - 20) = 100 down.
  EXPECT_EQ(o->displayRect.farX, 200);
  EXPECT_EQ(o->displayRect.farY, 100);
  EXPECT_EQ(ds->valueNotices, 1u);
  EXPECT_EQ(ds->changeNotices, 1u);

  ULONG keep[7] = {0, 0, 0, 0, 10, 10, 4};  // no value, mode 4 keeps the mode
  ASSERT_EQ(ulCmmqsSetObjectRect(device, o, keep), 1u);
  EXPECT_EQ(o->displayRect.value, 9u);
  EXPECT_EQ(o->displayRect.mode, 2u);
  EXPECT_EQ(ds->valueNotices, 1u);
  EXPECT_EQ(ds->changeNotices, 2u);

  // Procedure 35 does the same from its record.
  struct {
    CmmqsDevice* device;
    void* object;
    const ULONG* rect;
  } record{device, o, rect};
  EXPECT_EQ(ulCmmqsProc35(&record), 1u);
  EXPECT_EQ(ds->changeNotices, 3u);

  // A pointer that names no surface of the device is not touched.
  CmmqsSurface stranger{};
  EXPECT_EQ(ulCmmqsSetObjectRect(device, &stranger, rect), 0u);
  record.object = &stranger;
  EXPECT_EQ(ulCmmqsProc35(&record), 0u);
  EXPECT_EQ(stranger.displayRect.left, 0);
  EXPECT_EQ(ds->changeNotices, 3u);
}

TEST_F(DisplayProcs, ARectangleRecordHandsTheReReadSmartSaveBitToTheQueueServer) {
  CmmqsSurface* o = Place();
  ASSERT_NE(o, nullptr);
  ULONG rect[7] = {0, 0, 0, 0, 10, 10, 2};
  struct {
    CmmqsDevice* device;
    void* object;
    const ULONG* rect;
  } record{device, o, rect};
  CmmqsQueueServer* server = device->queueServer;
  ASSERT_NE(server, nullptr);
  constexpr ULONG kBit26 = 1u << 26;
  // The bit is set by hand first, so that finding it clear after the call proves the procedure
  // wrote it.
  server->flags |= kBit26;
  board.registryRaw["DisableSmartSave"] = {0, 0, 0, 0};
  ASSERT_EQ(ulCmmqsProc35(&record), 1u);
  EXPECT_FALSE(device->settings.flags & kBit26);
  EXPECT_FALSE(server->flags & kBit26) << "the queue server follows the setting";
  board.registryRaw["DisableSmartSave"] = {1, 0, 0, 0};
  ASSERT_EQ(ulCmmqsProc35(&record), 1u);
  EXPECT_TRUE(server->flags & kBit26);
  // With bit 1 of the external flags the setting is not read again.
  externalFlags = 1u << 1;
  board.registryRaw["DisableSmartSave"] = {0, 0, 0, 0};
  ASSERT_EQ(ulCmmqsProc35(&record), 1u);
  EXPECT_TRUE(server->flags & kBit26);
}

TEST_F(DisplayProcs, PerDisplayValuesAndSurfaces) {
  CmmqsSurfaceManager* m = device->surfaceManager;
  // Display index 1 selects displays[0]. A non-zero value leaves word4 at 5, while zero clears it;
  // index 0 selects no display and the call is refused.
  m->displays[0].word4 = 5;
  EXPECT_EQ(ulCmmqsProc40(device, &context, 7, 0), 1u);
  EXPECT_EQ(context.values[3], 7u);
  EXPECT_EQ(m->displays[0].word4, 5u);
  EXPECT_EQ(ulCmmqsProc40(device, &context, 0, 0), 1u);
  EXPECT_EQ(m->displays[0].word4, 0u);
  CmmqsContext none = context;
  none.displayIndex = 0;
  EXPECT_EQ(ulCmmqsProc40(device, &none, 3, 0), 0u);
  EXPECT_EQ(none.values[3], 0u);

  CmmqsSurface* perContext = Place(CMMQS_POOLBYTE_PER_CONTEXT);
  CmmqsSurface* plain = Place();
  ASSERT_TRUE(perContext && plain);
  EXPECT_EQ(ulCmmqsProc32(device, plain), 0u);
  EXPECT_EQ(ulCmmqsProc32(device, perContext), 1u);
  // The plain surface is the one left, since procedure 32 refused it and released the per-context
  // one.
  EXPECT_EQ(client->surfaces.count, 1u);
  CmmqsSurface* again = Place(CMMQS_POOLBYTE_PER_CONTEXT);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ulCmmqsProc39(device, &context, 0, 0), 1u);
  EXPECT_EQ(client->surfaces.count, 1u) << "index 0 releases the per-context surfaces";
}

}  // namespace

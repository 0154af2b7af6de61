// The video image binding against the stand-in image's three builds: loading, the entry table shared
// by devices, the objects, and the state service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/driver_calls.h"
#include "core/exports.h"
#include "core/blt.h"
#include "core/surf_record.h"
#include "core/surf_side.h"
#include "eng/eng.h"
#include "eng/eng_test.h"
#include "mgpu/stats.h"
#include "sim/vidaccel.h"
#include "win/status.h"

namespace {

// Stored flat, two elements per notice, so two notices make a list of four.
std::vector<ULONG> g_escapes;  // sub-function and value of each state notice
// The length check asks for 28 bytes, which is seven words, so that w[6] is inside the buffer.
// Shorter requests are answered with 0 but not recorded.
ULONG APIENTRY RecordEscape(HANDLE, ULONG, ULONG inSize, PVOID in, ULONG, PVOID) {
  const auto* w = static_cast<const ULONG*>(in);
  if (inSize >= 16 + 12) g_escapes.insert(g_escapes.end(), {w[1], w[4 + 2]});
  return 0;
}

// Runs the binding against a chosen build of the image. A test normally picks a build, creates the
// objects of a device, and then calls in through the shared entry table or back out through the
// service table that the image recorded in its state.
class VideoImage : public ::testing::Test {
 protected:
  // The folder is saved because UseBuild derives its paths from it and TearDown puts it back.
  // DriverCalls and VideoDllEntries are process-wide, so they are zeroed to keep one test's
  // pointers out of the next.
  void SetUp() override {
    saved = EngTestImageFolder();
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
    std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
    DriverCalls.pfnEscape = RecordEscape;
    g_escapes.clear();
  }
  // The objects go before the record that holds them is freed. This also runs for devices that
  // were already destroyed in the test or never had objects created, so vVidDllObjectsDestroy has
  // to accept both.
  void TearDown() override {
    for (DeviceRecord* d : devices) {
      vVidDllObjectsDestroy(d);
      std::free(d);
    }
    EngTestSetImageFolder(saved.c_str());
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
  }
  // Points the engine at one build of the stand-in ("" for the binaries' folder, which has none).
  void UseBuild(const char* build) {
    // The path starts from the saved folder each time, not the current one, so repeated calls do
    // not pile up; "full" gives the saved folder plus /vidaccel/full.
    const std::string folder = saved + (*build ? std::string("/vidaccel/") + build : "");
    EngTestSetImageFolder(folder.c_str());
  }
  // The record is zeroed and owned by the fixture. The handles count up from 0x2D00, so two
  // devices in one test can be told apart.
  DeviceRecord* NewDevice() {
    auto* d = static_cast<DeviceRecord*>(std::calloc(1, sizeof(DeviceRecord)));
    d->hDev2D = reinterpret_cast<HANDLE>(0x2D00 + devices.size());
    d->ulVideoContext = 0x77;
    devices.push_back(d);
    return d;
  }
  // Finds the record through an export of the loaded image and answers null when the export is
  // absent. The record belongs to the image, so the pointer is good only while the image stays
  // loaded.
  sim::VidaccelState* State(DeviceRecord* d) {
    auto fn = reinterpret_cast<sim::PFN_VIDACCEL_TEST_STATE>(EngFindImageProcAddress(d->hVideoImage, "VidaccelTestState"));
    return fn ? fn() : nullptr;
  }
  std::string saved;
  std::vector<DeviceRecord*> devices;
};

TEST_F(VideoImage, WithoutTheImageDevicesHaveNoObjects) {
  UseBuild("");
  DeviceRecord* d = NewDevice();
  // A missing image is not an error: creation still succeeds, and callers have to look at the
  // object pointers to learn whether video support exists.
  EXPECT_TRUE(bVidDllObjectsCreate(d));
  EXPECT_EQ(d->hVideoImage, nullptr);
  EXPECT_EQ(d->pVideoObjA, nullptr);
  EXPECT_EQ(d->pVideoObjB, nullptr);
  EXPECT_EQ(d->pVideoObjC, nullptr);
  // With no entry to call, the callback answers 5 by itself. The same arguments give 55 once the
  // full build is loaded.
  EXPECT_EQ(VPEAccessCallback(1, 2, 3, 4, 5), 5u);
}

TEST_F(VideoImage, AnImageWithoutTheExportIsUnloaded) {
  UseBuild("noexport");
  // The count is compared before and after because the image does load at first; it has to be
  // released once the export is not found.
  const size_t before = EngTestLoadedImages();
  EXPECT_EQ(bVidDllLoad(), nullptr);
  EXPECT_EQ(EngTestLoadedImages(), before);
  DeviceRecord* d = NewDevice();
  EXPECT_TRUE(bVidDllObjectsCreate(d));
  EXPECT_EQ(d->hVideoImage, nullptr);
  // A failed load must leave the shared table empty, since its entries would point into an
  // unloaded image.
  EXPECT_EQ(VideoDllEntries.entry(1), 0u);
}

TEST_F(VideoImage, NoObjectBDiscardsAButKeepsC) {
  UseBuild("noobject");
  DeviceRecord* d = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(d));
  ASSERT_NE(d->hVideoImage, nullptr);
  EXPECT_EQ(d->pVideoObjA, nullptr);
  EXPECT_EQ(d->pVideoObjB, nullptr);
  ASSERT_NE(d->pVideoObjC, nullptr);
  sim::VidaccelState* s = State(d);
  ASSERT_NE(s, nullptr);
  // Object A was really created and then destroyed when B failed, so the one live object left is
  // C.
  EXPECT_EQ(s->ulCreates[0], 1u);
  EXPECT_EQ(s->ulDestroys[0], 1u);
  EXPECT_EQ(s->ulLiveObjects, 1u);
  HANDLE keep = EngLoadImage(u"vidaccel");  // keeps the stand-in's record readable past the teardown
  vVidDllObjectsDestroy(d);
  EXPECT_EQ(s->ulLiveObjects, 0u);
  EXPECT_EQ(d->pVideoObjC, nullptr);
  EXPECT_EQ(d->hVideoImage, nullptr);
  EngUnloadImage(keep);
}

TEST_F(VideoImage, TheHandOverCarriesTheServicesAndTheObjectsUseThem) {
  UseBuild("full");
  DeviceRecord* d = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(d));
  ASSERT_NE(d->pVideoObjA, nullptr);
  ASSERT_NE(d->pVideoObjB, nullptr);
  ASSERT_NE(d->pVideoObjC, nullptr);
  sim::VidaccelState* s = State(d);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ulServicesSize, 200u);
  EXPECT_EQ(s->ulEntriesSize, 220u);
  // The image gets the address of the device lock itself, so both sides lock the same object.
  EXPECT_EQ(s->ulLockWord, reinterpret_cast<ULONG_PTR>(pDxDeviceLock()));
  EXPECT_EQ(s->ulEventSetAnswer, 1u);  // a fresh event was not signalled before
  EXPECT_EQ(s->pLastDevice, d);
  EXPECT_EQ(static_cast<char*>(d->pVideoObjB)[0], 'B');
  // Entries called with the image's conventions: the caller-pops display-event entry, the
  // callee-pops access entry.
  ULONG event[8] = {};
  // The callback receives nothing but the event, so the device has to travel inside it, as a
  // 32-bit word at index 6.
  event[2] = 0x100;
  event[6] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(d));
  vDisplayEventCallback(event);
  EXPECT_EQ(s->ulLastEventBits, 0x100u);
  // The sum is 55, clearly different from the 5 that the callback answers without an image.
  EXPECT_EQ(VPEAccessCallback(1, 2, 3, 4, 5), 1u + 4 + 9 + 16 + 25);
}

// The services the image calls back, through the table it was handed, with their conventions.
ULONG_PTR APIENTRY Request38(ULONG_PTR a, BYTE kind, ULONG_PTR b) { return a + kind + b; }
TEST_F(VideoImage, ServicesAnswerThroughTheHandedTable) {
  UseBuild("full");
  DeviceRecord* d = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(d));
  sim::VidaccelState* s = State(d);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->pServices, nullptr);
  const ULONG_PTR* svc = s->pServices;
  // Services are named by byte offset and table entries are four bytes wide, so offset 0x80 is
  // index 32.
  auto at = [svc](ULONG offset) { return svc[offset / 4]; };
  EXPECT_EQ(at(0x30), 0u);
  EXPECT_EQ(at(0x3C), 0u);

  // The frame mark opens and closes a statistics frame and answers 1.
  ASSERT_EQ(lStatsStart(100, d, 1, 1, 0, 0, 0), S_OK);
  // The last argument selects the action: 1 opens a frame and raises the frame number, 0 closes it
  // and moves the sample index on.
  auto mark = reinterpret_cast<LONG(FASTCALL*)(DeviceRecord*, ULONG_PTR, ULONG)>(at(0x80));
  EXPECT_EQ(mark(d, 0, 1), 1);
  EXPECT_EQ(d->Capture.ulFrame, 1u);
  EXPECT_EQ(mark(d, 0, 0), 1);
  EXPECT_EQ(d->Capture.ulSampleIndex, 1u);
  lStatsStop(d);

  auto memAlloc = reinterpret_cast<PVOID(APIENTRY*)(ULONG, ULONG)>(at(0x9C));
  auto memFree = reinterpret_cast<BOOL(APIENTRY*)(PVOID, ULONG_PTR)>(at(0xA0));
  // Kind 4 is refused with null, while kinds 0, 1 and 2 each give memory. The last byte is read to
  // check that the block is zeroed up to its end.
  EXPECT_EQ(memAlloc(64, 4), nullptr);
  for (ULONG kind : {0u, 1u, 2u}) {
    auto* p = static_cast<BYTE*>(memAlloc(64, kind));
    ASSERT_NE(p, nullptr) << kind;
    EXPECT_EQ(p[63], 0) << kind;
    EXPECT_TRUE(memFree(p, 0));
  }
  // Freeing null succeeds, so the image need not test its pointer first.
  EXPECT_TRUE(memFree(nullptr, 0));

  auto kernel = reinterpret_cast<ULONG(APIENTRY*)(HANDLE, PVOID, ULONG)>(at(0x5C));
  ULONG table[29];
  // SetUp zeroed DriverCalls, so this service has no driver function to pass the call to and must
  // answer with an error value instead of calling null.
  EXPECT_EQ(kernel(d->hDev2D, table, 1), 4u);  // no slot 5
  auto call38 = reinterpret_cast<ULONG_PTR(APIENTRY*)(ULONG_PTR, ULONG, ULONG_PTR)>(at(0x78));
  EXPECT_EQ(call38(10, 3, 100), 0u);  // no slot 38
  DriverCalls.pfnVideoRequest = Request38;
  EXPECT_EQ(call38(10, 3, 100), 113u);
  // Request38 would have answered 117 for kind 7 and 110 for kind 0. The zeros show that the
  // service turns these kinds away before the driver is called.
  EXPECT_EQ(call38(10, 7, 100), 0u);
  EXPECT_EQ(call38(10, 0, 100), 0u);
  auto call13 = reinterpret_cast<LONG(APIENTRY*)(HANDLE)>(at(0x28));
  EXPECT_EQ(call13(d->hDev2D), -1);

  auto mgpu = reinterpret_cast<void(APIENTRY*)(DeviceRecord*, ULONG, ULONG*)>(at(0xC0));
  // Starts at 7 so that a write can be told from no write: item 0 overwrites it with the mode, and
  // item 1 leaves it alone.
  ULONG on = 7;
  mgpu(d, 0, &on);
  EXPECT_EQ(on, 0u);
  d->ulAfrMode = 1;
  mgpu(d, 0, &on);
  EXPECT_EQ(on, 1u);
  on = 7;
  mgpu(d, 1, &on);
  EXPECT_EQ(on, 7u);
  d->ulAfrMode = 0;

  auto eventCreate = reinterpret_cast<PEVENT(APIENTRY*)()>(at(0x8C));
  auto eventWait = reinterpret_cast<ULONG(FASTCALL*)(ULONG_PTR, PEVENT, LONG)>(at(0x98));
  auto eventSet = reinterpret_cast<ULONG(FASTCALL*)(ULONG_PTR, PEVENT)>(at(0x94));
  auto eventDelete = reinterpret_cast<void(FASTCALL*)(PEVENT)>(at(0x90));
  PEVENT e = eventCreate();
  ASSERT_NE(e, nullptr);
  // Setting answers 1 when the event was not yet signalled and 0 when it was. The wait comes after
  // the set, so it finds the event signalled.
  EXPECT_EQ(eventSet(0, e), 1u);
  EXPECT_EQ(eventSet(0, e), 0u);  // already signalled
  EXPECT_NE(eventWait(0, e, 0), 0u);
  eventDelete(e);
}

// What the layer's copy saw: the request and the source's pitch and height at the time.
struct SeenCopy {
  DdRectRequest request;
  // Copied by value during the call, because the service puts the surface's own values back
  // afterwards; reading them later through request.pSrc would show only the restored ones.
  ULONG pitch, height, rows, pitchPixels;
};
// The fixture does not reset this list or the counter below, so each test that uses them clears
// them itself.
std::vector<SeenCopy> g_copies;
ULONG g_finishes = 0;
// Copies the whole request, as the service may build it in storage that is gone after the call.
// Answering S_OK lets the service report 1.
HRESULT APIENTRY FakeBlt(DeviceRecord*, PVOID request) {
  const auto* q = static_cast<const DdRectRequest*>(request);
  g_copies.push_back({*q, q->pSrc->ulPitch, q->pSrc->ulHeight, q->pSrc->ulRows, q->pSrc->ulPitchPixels});
  return S_OK;
}
HRESULT APIENTRY FakeFinish(DeviceRecord*, SurfRecord*, LONG) {
  ++g_finishes;
  return S_OK;
}

TEST_F(VideoImage, BlitServiceChoosesTheFilterAndReplacesPitchesForTheCopyOnly) {
  UseBuild("full");
  DeviceRecord* d = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(d));
  const ULONG_PTR* svc = State(d)->pServices;
  auto blt = reinterpret_cast<LONG(FASTCALL*)(DeviceRecord*, const ULONG*)>(svc[0x44 / 4]);
  d->Hwl.pfnBlt = FakeBlt;
  d->Hwl.pfnSurfaceFinish = FakeFinish;
  g_copies.clear();
  g_finishes = 0;
  SurfRecord src{}, dst{};
  src.ulPitch = 256, src.ulHeight = 64, src.ulRows = 64, src.ulPitchPixels = 64, src.ulWidth = 64;
  dst.ulPitch = 256, dst.ulHeight = 64, dst.ulRows = 64, dst.ulPitchPixels = 64, dst.ulWidth = 64;
  // Builds the 26-word request: source rectangle in words 0 to 3, destination in 4 to 7, the
  // surfaces in 11 and 12, flags in 13 and the source pitch in 16. Unnamed words stay 0. Surface
  // pointers are stored as 32-bit words.
  auto request = [&](RECTL s, RECTL t, ULONG flags, ULONG srcPitch) {
    std::vector<ULONG> r(26);
    std::memcpy(&r[0], &s, 16);
    std::memcpy(&r[4], &t, 16);
    r[11] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&src));
    r[12] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&dst));
    r[13] = flags;
    r[16] = srcPitch;
    return r;
  };
  struct Case {
    RECTL s, t;
    ULONG filter;
  };
  // Only a difference in size selects filter 2. Moving 16 x 16 by eight pixels keeps filter 0,
  // while one extra column or one missing row is enough to change it.
  const Case cases[] = {{{0, 0, 16, 16}, {8, 8, 24, 24}, 0}, {{0, 0, 16, 16}, {0, 0, 17, 16}, 2}, {{0, 0, 16, 16}, {0, 0, 16, 15}, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(blt(d, request(c.s, c.t, 0, 0).data()), 1);
    ASSERT_FALSE(g_copies.empty());
    EXPECT_EQ(g_copies.back().request.ulFilter, c.filter);
    // 0xCC0020 is SRCCOPY, the plain copy raster operation of Windows.
    EXPECT_EQ(g_copies.back().request.ulRop, 0xCC0020u);
  }
  // Twice the pitch: the copy sees half the height, the surface gets its own values back.
  EXPECT_EQ(blt(d, request({0, 0, 16, 16}, {0, 0, 16, 16}, 0x4, 512).data()), 1);
  // 512 / 256 gives k = 2, so height and rows fall from 64 to 32 and the pitch in pixels grows
  // from 64 to 128. The surface covers the same memory either way: 256 * 64 = 512 * 32.
  EXPECT_EQ(g_copies.back().pitch, 512u);
  EXPECT_EQ(g_copies.back().height, 32u);
  EXPECT_EQ(g_copies.back().rows, 32u);
  EXPECT_EQ(g_copies.back().pitchPixels, 128u);
  EXPECT_EQ(src.ulPitch, 256u);
  EXPECT_EQ(src.ulHeight, 64u);
  EXPECT_EQ(src.ulPitchPixels, 64u);
  // Four blits have run by now, so the layer is not asked to finish once for each of them.
  EXPECT_EQ(g_finishes, 2u);
  // A narrower pitch (k = 0) is refused with nothing changed; a null surface answers 0.
  const size_t copies = g_copies.size();
  // 128 / 256 is 0 in whole numbers, which leaves nothing to divide the height by. The answer is 0
  // and the unchanged count shows that the copy was never reached.
  EXPECT_EQ(blt(d, request({0, 0, 16, 16}, {0, 0, 16, 16}, 0x4, 128).data()), 0);
  EXPECT_EQ(g_copies.size(), copies);
  EXPECT_EQ(src.ulPitch, 256u);
  std::vector<ULONG> none = request({0, 0, 1, 1}, {0, 0, 1, 1}, 0, 0);
  // Only the source pointer is cleared; the rest of the request stays usable, so the null surface
  // alone causes the 0.
  none[11] = 0;
  EXPECT_EQ(blt(d, none.data()), 0);
}

// A record shown on a head (flag word bit 0) is blitted from that head's origin in the desktop; the
// floating-point source rectangle moves with it, the other side stays where the image put it.
TEST_F(VideoImage, BlitServiceAddressesHeadRecordsFromTheHeadsOrigin) {
  UseBuild("full");
  DeviceRecord* d = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(d));
  auto blt = reinterpret_cast<LONG(FASTCALL*)(DeviceRecord*, const ULONG*)>(State(d)->pServices[0x44 / 4]);
  d->Hwl.pfnBlt = FakeBlt;
  // The origin is read from a raw byte area of the device record, with x in its fifth 32-bit word
  // and y in the sixth.
  auto* area = reinterpret_cast<ULONG*>(d->abDisplayEvent160a);
  area[4] = 1280, area[5] = 64;  // the current head's origin
  SurfRecord plain{}, head{};
  head.ulSurfFlags = SURF_FLAG_PRIMARY_RECORD;
  const RECTL s{2, 4, 18, 20}, t{8, 8, 24, 24};
  struct Case {
    SurfRecord *src, *dst;
    ULONG flags;
    RECTL wantSrc, wantDst;
  };
  // The origin is added to both corners of a head record: 2 + 1280 = 1282 and 4 + 64 = 68. With
  // flag 0x80 the source comes from the floating-point rectangle instead, and the integer one is
  // cut down from it: 3.5 + 1280 = 1283.5 gives 1283.
  const Case cases[] = {
      {&plain, &plain, 0, s, t},
      {&head, &plain, 0, {1282, 68, 1298, 84}, t},
      {&plain, &head, 0, s, {1288, 72, 1304, 88}},
      {&head, &head, 0x80, {1283, 69, 1299, 85}, {1288, 72, 1304, 88}},
  };
  for (const Case& c : cases) {
    std::vector<ULONG> r(26);
    std::memcpy(&r[0], &s, 16);
    std::memcpy(&r[4], &t, 16);
    // Each value lies 1.5 beyond its integer counterpart, so the resulting source rectangle shows
    // which of the two was used. It is passed in every case but counts only with flag 0x80.
    const FLOAT f[4] = {3.5f, 5.5f, 19.5f, 21.5f};
    std::memcpy(&r[18], f, 16);
    r[11] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(c.src));
    r[12] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(c.dst));
    r[13] = c.flags;
    g_copies.clear();
    ASSERT_EQ(blt(d, r.data()), 1);
    ASSERT_EQ(g_copies.size(), 1u);
    const DdRectRequest& q = g_copies.back().request;
    EXPECT_EQ(std::memcmp(&q.rSrc, &c.wantSrc, 16), 0) << q.rSrc.left << "," << q.rSrc.top;
    EXPECT_EQ(std::memcmp(&q.rDst, &c.wantDst, 16), 0) << q.rDst.left << "," << q.rDst.top;
    // Both edges move by the same origin, so the sizes stay 16 and no stretch filter is chosen.
    EXPECT_EQ(q.ulSrcWidth, 16u);
    EXPECT_EQ(q.ulDstHeight, 16u);
    EXPECT_EQ(q.ulFilter, 0u);
    if (c.flags & 0x80) {
      EXPECT_FLOAT_EQ(q.rSrcFloat.left, 1283.5f);
      EXPECT_FLOAT_EQ(q.rSrcFloat.bottom, 85.5f);
    }
  }
}

TEST_F(VideoImage, SurfaceQueriesAnswerTheirItemOnly) {
  UseBuild("full");
  DeviceRecord* d = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(d));
  auto query = reinterpret_cast<void(APIENTRY*)(DeviceRecord*, SurfRecord*, ULONG, ULONG*)>(State(d)->pServices[0x58 / 4]);
  SurfRecord s{};
  s.ulPitch = 1024, s.ulSize = 0x9000, s.ulRows = 36, s.ulPitchPixels = 256, s.ulAllocOffset = 0x100;
  s.Alloc.pvDriver = &s;
  s.Alloc.ullGpuAddr = 0x123400000000ull;
  s.ulTileWord = 0xFFFFFFFF;
  // The words field says how many output words the item may touch; the word after them must keep
  // its fill value.
  struct Case {
    ULONG item;
    ULONG want[2];
    ULONG words;
  };
  // Item 11 adds the allocation offset to the 64-bit address and splits the sum: 0x123400000000 +
  // 0x100 gives low word 0x100 and high word 0x1234. Item 12 keeps 20 bits of the tile word. Item
  // 9 writes nothing, so the fill value is the expected one. Item 3 answers 0 because this surface
  // has no tag.
  const Case cases[] = {{1, {0x100}, 1},       {4, {1024}, 1}, {7, {0x100}, 1}, {8, {0x9000}, 1},
                        {11, {0x100, 0x1234}, 2}, {12, {0xFFFFF}, 1}, {13, {36}, 1}, {14, {256}, 1},
                        {9, {0xEEEEEEEE}, 1}, {3, {0}, 1}};
  for (const Case& c : cases) {
    // One word longer than the largest answer, so that there is always a word left to check for
    // overrun.
    ULONG out[3] = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
    query(d, &s, c.item, out);
    for (ULONG i = 0; i < c.words; ++i) EXPECT_EQ(out[i], c.want[i]) << c.item;
    EXPECT_EQ(out[c.words], 0xEEEEEEEEu) << c.item;
  }
  query(d, nullptr, 4, nullptr);  // null arguments: nothing
}

// The tag is kept beside the record and answered by query item 3; a link of kind 2 moves the partner.
TEST_F(VideoImage, TagsAndLinksAreKeptOnTheSurface) {
  UseBuild("full");
  DeviceRecord* d = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(d));
  const ULONG_PTR* services = State(d)->pServices;
  auto query = reinterpret_cast<void(APIENTRY*)(DeviceRecord*, SurfRecord*, ULONG, ULONG*)>(services[0x58 / 4]);
  auto tag = reinterpret_cast<void(FASTCALL*)(ULONG_PTR, SurfRecord*, ULONG)>(services[0xA4 / 4]);
  auto link = reinterpret_cast<void(FASTCALL*)(ULONG_PTR, SurfRecord*, const ULONG_PTR*)>(services[0xA8 / 4]);
  ASSERT_TRUE(tag && link);
  SurfRecord a{}, b{}, c{};
  tag(0, &a, 0x5A5A);
  ULONG out = 0;
  query(d, &a, 3, &out);
  EXPECT_EQ(out, 0x5A5Au);
  // A surface that was never tagged answers 0, the same as one whose tag is 0.
  query(d, &b, 3, &out);
  EXPECT_EQ(out, 0u);

  // Word 1 is the kind of link and word 2 the partner surface.
  const ULONG_PTR toB[] = {0, 2, reinterpret_cast<ULONG_PTR>(&b)};
  const ULONG_PTR toC[] = {0, 2, reinterpret_cast<ULONG_PTR>(&c)};
  link(0, &a, toB);
  EXPECT_EQ(a.pLinkNext, &b);
  EXPECT_EQ(b.pLinkPrev, &a);
  link(0, &a, toC);  // the old partner loses its back-link
  // Without this step b would still point back at a, although a now leads to c.
  EXPECT_EQ(b.pLinkPrev, nullptr);
  EXPECT_EQ(c.pLinkPrev, &a);
  const ULONG_PTR mark[] = {0, 1, 0};
  // Kind 1 uses no partner; it only sets flag 0x80 on the surface itself.
  link(0, &b, mark);
  EXPECT_EQ(b.ulSurfFlags & 0x80u, 0x80u);
  tag(0, &a, 0);
  // The side storage lies outside the record and would outlast this local surface, so it is
  // released by hand. The count of 0 confirms that nothing stays behind.
  vSurfSideFree(&a);
  EXPECT_EQ(ulSurfSideCount(), 0u);
}

TEST_F(VideoImage, EachDeviceKeepsWorkingEntriesWhileAnotherLoadsAndUnloads) {
  UseBuild("full");
  const size_t before = EngTestLoadedImages();
  DeviceRecord* first = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(first));
  // Taken after the first load as the reference: neither the second device's load nor its teardown
  // may change it.
  const ULONG_PTR entry17 = VideoDllEntries.entry(17);
  ASSERT_NE(entry17, 0u);
  DeviceRecord* second = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(second));
  EXPECT_EQ(VideoDllEntries.entry(17), entry17);
  EXPECT_NE(second->pVideoObjB, nullptr);
  // Only the second device's share goes. The first still uses the table, so clearing it here would
  // cut off a working device.
  vVidDllObjectsDestroy(second);
  EXPECT_EQ(VideoDllEntries.entry(17), entry17);
  EXPECT_EQ(VPEAccessCallback(1, 0, 0, 0, 0), 1u);
  sim::VidaccelState* s = State(first);
  ASSERT_NE(s, nullptr);
  // Two devices were created but the image was initialised once. The three live objects are the
  // first device's A, B and C.
  EXPECT_EQ(s->ulInitCalls, 1u);
  EXPECT_EQ(s->ulLiveObjects, 3u);
  vVidDllObjectsDestroy(first);
  // The last load gone, nothing points into the image any more.
  EXPECT_EQ(VideoDllEntries.entry(17), 0u);
  // Back to the built-in answer of 5, which shows that the call no longer goes into the unloaded
  // image.
  EXPECT_EQ(VPEAccessCallback(1, 0, 0, 0, 0), 5u);
  EXPECT_EQ(EngTestLoadedImages(), before);
}

TEST_F(VideoImage, TheStateServiceTellsChangesOfBitOneAndMarksPlayback) {
  // No build is chosen and no objects are created, because the state service works on the device
  // record and the escape call alone.
  DeviceRecord* d = NewDevice();
  auto* settings = static_cast<HwlSettings*>(std::calloc(1, sizeof(HwlSettings)));
  d->pSettings = settings;
  settings->aulWord[SET_MMRRAllowed] = 1;
  // 2 | 4 turns bit 1 on, which sends the first notice, and value 4 sets the playback mark.
  EXPECT_EQ(lVidSvcSetVideoState(d, 2 | 4), 1);
  EXPECT_EQ(d->Video.ulPlaybackMark, 1u);
  EXPECT_EQ(lVidSvcSetVideoState(d, 2 | 1), 1);  // bit 1 unchanged: no notice
  EXPECT_EQ(d->Video.ulPlaybackMark, 0u);
  EXPECT_EQ(d->Video.ulSecondWord, 1u);
  EXPECT_EQ(lVidSvcSetVideoState(d, 0), 1);
  // Three calls produce two notices: one sub-function when bit 1 goes on, another when it goes
  // off, each with the value 16.
  EXPECT_EQ(g_escapes, (std::vector<ULONG>{0x40011E, 16, 0x40011F, 16}));
  settings->aulWord[SET_MMRRAllowed] = 0;
  // With the setting at 0 the request is refused before the mark is touched, so value 4 has no
  // effect.
  EXPECT_EQ(lVidSvcSetVideoState(d, 4), 0);
  EXPECT_EQ(d->Video.ulPlaybackMark, 0u);
  // Detached before it is freed, because TearDown still hands this device to
  // vVidDllObjectsDestroy.
  d->pSettings = nullptr;
  std::free(settings);
}

}  // namespace

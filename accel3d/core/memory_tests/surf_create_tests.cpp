// Surface creation and destruction, internal surfaces, wraps, rotation and lock, on a fake hardware
// layer that lays surfaces out linearly.
#include <algorithm>

#include "core/blt.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/obj_pool.h"
#include "core/surf_create.h"
#include "core/surf_internal.h"
#include "d3d/d3d_surfaces.h"
#include "ddi/ddraw_surface.h"
#include "memory_fixture.h"
#include "mgpu/stats.h"

extern "C" {
// The four-byte-parameter callbacks are declared by hand with an untyped pointer. Each test hands
// over the matching DD_*DATA structure and reads two separate answers: the returned DWORD, which
// says whether the driver handled the call, and ddRVal inside the structure, which holds the
// result code.
DWORD APIENTRY DdCreateSurface(PVOID);
DWORD APIENTRY DdCanCreateSurface(PVOID);
DWORD APIENTRY DdDestroySurface(PVOID);
DWORD APIENTRY DdLock(PVOID);
DWORD APIENTRY DdUnlock(PVOID);
}

namespace memtest {
namespace {

// The fake layer: pitch aligned to 256 bytes, alignment chosen by the test.
struct FakeLayer {
  // failFrom is compared with the count after the current call has been added, so 1 refuses every
  // creation, 3 lets two through and refuses from the third on, and the default ~0u is out of
  // reach for these tests.
  ULONG creates = 0, failFrom = ~0u, alignment = 256, blts = 0;
  ULONG busyAnswers = 0, notifies = 0;     // slot 26 answers busy this many times
  std::vector<LONG> finishes;              // slot 12's mode argument, in order
  HRESULT failCode = DDERR_OUTOFVIDEOMEMORY;
  // One entry per FakeCreate call, refused calls included, holding the placement kinds in the
  // order they were offered. A test can therefore tell one call with two kinds from two calls with
  // one kind each.
  std::vector<std::vector<ULONG>> lists;
};
// The hooks below are plain function pointers and carry no test context, so they find their state
// through these two globals. SetUp points them at the running fixture, and they are valid only as
// long as that fixture lives.
FakeLayer* g_layer = nullptr;
DeviceRecord* g_device = nullptr;

// Stands in for the layer's layout step. It fills the request with a linear layout and asks for an
// allocation through ulAllocate, but reserves no memory itself. A 100 x 20 surface of 32 bits
// gives 400 bytes a row, a pitch of 512, 20 rows and a size of 10240.
HRESULT APIENTRY FakeCreate(DeviceRecord*, SurfRecord* s, PVOID list, PVOID request) {
  auto* l = static_cast<PlacementList*>(list);
  // The list is recorded before the refusal test on the next line, so that refused attempts show
  // up in it too.
  g_layer->lists.emplace_back(l->aulKind, l->aulKind + l->ulCount);
  // The count goes up for refused calls as well, which lets tests use creates as the number of
  // attempts.
  if (++g_layer->creates >= g_layer->failFrom) return g_layer->failCode;
  auto* r = static_cast<SurfCreateRequest*>(request);
  if (r->ulFlags & SCR_FORCED_INDEX) vSurfSetFormatIndex(s, r->ulFormatIndex);
  const ULONG block = ulBlockFormatBytes(s->ulFormatCode);
  // Block formats are measured in blocks of 4 x 4 pixels, with a partial block counted whole: a
  // DXT1 row 30 pixels wide has (30 + 3) / 4 = 8 blocks of 8 bytes, 64 bytes in all. Other formats
  // use whole bytes per pixel.
  const ULONG bytes = block ? block * ((s->ulWidth + 3) / 4) : s->ulWidth * (s->ulBpp / 8);
  // Rounds up to the next multiple of 256: 64 becomes 256, 256 stays 256 and 400 becomes 512. The
  // tests' expected pitches, sizes and offsets follow from this line.
  r->ulPitch = (bytes + 255) / 256 * 256;
  // For block formats the pixel pitch is simply the byte pitch. For the others it is divided by
  // the bytes per pixel, 512 / 4 = 128, so ulBpp has to be at least 8 by the time the layer is
  // called.
  r->ulPitchPixels = block ? r->ulPitch : r->ulPitch / (s->ulBpp / 8);
  r->ulRows = block ? (s->ulHeight + 3) / 4 : s->ulHeight;
  // A slice count of zero is taken as one, otherwise an ordinary flat surface would get a size of
  // zero.
  r->ulSize = r->ulPitch * r->ulRows * (s->ulSlices ? s->ulSlices : 1);
  r->ulAlignment = g_layer->alignment;
  r->ulAllocate = 1;
  return S_OK;
}
HRESULT APIENTRY FakeFinish(DeviceRecord*, SurfRecord*, LONG mode) {
  g_layer->finishes.push_back(mode);
  return S_OK;
}
// Counts every notification but can answer busy for the value 4 alone, and each busy answer uses
// up one of busyAnswers. With busyAnswers at 3, a caller that repeats the question until it
// succeeds makes four calls.
HRESULT APIENTRY FakeNotify(DeviceRecord*, SurfRecord*, ULONG what) {
  ++g_layer->notifies;
  if (what != 4 || g_layer->busyAnswers == 0) return S_OK;
  --g_layer->busyAnswers;
  return DDERR_WASSTILLDRAWING;
}
HRESULT APIENTRY FakeSurface(DeviceRecord*, SurfRecord*) { return S_OK; }
// Moves no pixels, it only counts. Tests that use it can check how many copies were asked for, not
// what the copies would have produced.
HRESULT APIENTRY FakeBlt(DeviceRecord*, PVOID) {
  ++g_layer->blts;
  return S_OK;
}
ULONG g_deviceLookups = 0;  // driver-calls slot 0 calls
// The comma operator counts the lookup and then yields the fixture's device, whatever handle was
// passed.
DeviceRecord* APIENTRY DeviceFromHandle(HANDLE) { return ++g_deviceLookups, g_device; }
// The command manager's heap query (entry 15): a described primary; the reply's size word as the test sets.
ULONG g_heap[64] = {};
// Copies all 64 words, so the caller's reply buffer must hold at least 256 bytes. The size word in
// g_heap[0] is just data here and does not change how much is copied.
ULONG APIENTRY FakeHeapQuery(HANDLE, HANDLE, PVOID, PVOID reply) {
  std::memcpy(reply, g_heap, sizeof(g_heap));
  return 1;
}
// The display driver's escape: records the sub-functions and answers `g_escapeAnswer`.
std::vector<ULONG> g_escapes;
ULONG g_escapeAnswer = 0;
// The sub-function is the second word of the input, which is why inputs shorter than 8 bytes are
// not recorded. The answer is the same for every sub-function.
ULONG APIENTRY FakeEscape(HANDLE, ULONG, ULONG inSize, PVOID in, ULONG, PVOID) {
  if (inSize >= 8) g_escapes.push_back(static_cast<const ULONG*>(in)[1]);
  return g_escapeAnswer;
}

DDPIXELFORMAT Rgb32() {
  DDPIXELFORMAT f{};
  f.dwSize = sizeof(f), f.dwFlags = DDPF_RGB, f.dwRGBBitCount = 32;
  f.dwRBitMask = 0xFF0000, f.dwGBitMask = 0xFF00, f.dwBBitMask = 0xFF;
  return f;
}
DDPIXELFORMAT Fourcc(ULONG code) {
  DDPIXELFORMAT f{};
  f.dwSize = sizeof(f), f.dwFlags = DDPF_FOURCC, f.dwFourCC = code;
  return f;
}

// One DirectDraw surface with its three records.
struct Surface {
  DD_SURFACE_GLOBAL g{};
  DD_SURFACE_LOCAL l{};
  DD_SURFACE_MORE more{};
  // Links the three records to one another by address, as the runtime does for a real surface. A
  // copied Surface would still point into the original's records, so tests keep the object in
  // place and pass its address.
  Surface(ULONG w, ULONG h, DWORD caps, DDPIXELFORMAT pf = Rgb32(), DWORD caps2 = 0, DWORD caps3 = 0) {
    g.wWidth = w, g.wHeight = h, g.ddpfSurface = pf;
    l.lpGbl = &g, l.ddsCaps.dwCaps = caps, l.lpSurfMore = &more;
    more.ddsCapsEx = {caps2, caps3, 0};
  }
  // The driver keeps its record pointer in dwReserved1. It is null before creation, after a
  // refused creation and after destruction, so a null here is how tests see that nothing was left
  // attached.
  SurfRecord* record() const { return reinterpret_cast<SurfRecord*>(g.dwReserved1); }
};

// Fixture with a device whose layer entries all point at the fakes above. Create, Destroy, Lock
// and Unlock go through the driver's DirectDraw callbacks, so each test runs the real surface code
// from the callback down to the fake layer. Tests then compare the pool count, the allocation list
// and the layer's records to see that nothing remains.
class SurfCreateTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    // Has to happen before any surface call, because the hooks dereference these globals without
    // checking them.
    g_layer = &layer;
    g_device = device.get();
    DriverCalls.pfnDeviceFromHandle = DeviceFromHandle;
    // The same 744 goes to the layer's record size and to the pool that hands the records out, so
    // the two must be changed together.
    device->Hwl.cjSurface = 744;
    device->pSurfPool = pPoolCreate(744, 0, 0, 0);
    device->Hwl.pfnSurfaceCreate = FakeCreate;
    device->Hwl.pfnSurfaceFinish = FakeFinish;
    device->Hwl.pfnSurfaceDestroy = FakeSurface;
    device->Hwl.pfnSurfaceAllocMetadata = FakeSurface;
    device->Hwl.pfnSurfaceFreeMetadata = FakeSurface;
    device->Hwl.pfnBlt = FakeBlt;
    device->Hwl.pfnSurfaceNotify = FakeNotify;
  }
  void TearDown() override {
    // The pool's destruction takes the device as an argument, so it comes before the base
    // fixture's teardown.
    vSurfPoolDestroy(pool(), device.get());
    MemoryTest::TearDown();
  }
  ObjPool* pool() { return static_cast<ObjPool*>(device->pSurfPool); }
  // Creates the list; answers the callback's return value.
  DWORD Create(std::vector<Surface*> surfaces, HRESULT* code) {
    // Keeps the order the test gave, which matters for mipmap and flip chains, where the first
    // surface is the head. The array lives only until Create returns.
    std::vector<DD_SURFACE_LOCAL*> list;
    for (Surface* s : surfaces) list.push_back(&s->l);
    DD_CREATESURFACEDATA d{};
    // The structure starts zeroed, so ddRVal already reads as S_OK before the call. Tests that
    // must know whether the code was written at all use LockReturn and UnlockReturn, which preset
    // it to another value.
    d.lpDD = &dd, d.lplpSList = list.data(), d.dwSCnt = static_cast<DWORD>(list.size());
    const DWORD r = DdCreateSurface(&d);
    *code = d.ddRVal;
    return r;
  }
  // Checks the result code inside the helper, so every test that destroys a surface through it
  // also asserts that destruction succeeded. The callback's return value is not looked at.
  void Destroy(Surface& s) {
    DD_DESTROYSURFACEDATA d{};
    d.lpDD = &dd, d.lpDDSurface = &s.l;
    DdDestroySurface(&d);
    EXPECT_EQ(d.ddRVal, S_OK);
  }
  // Answers ddRVal rather than the callback's return value. The address goes out through the last
  // parameter and is null if the callback did not set one, since the structure starts zeroed.
  HRESULT Lock(Surface& s, const RECTL* rect, DWORD flags, PVOID* out) {
    DD_LOCKDATA d{};
    d.lpDD = &dd, d.lpDDSurface = &s.l, d.dwFlags = flags;
    // Without a rectangle bHasRect stays FALSE and the lock is for the whole surface. The comma
    // expression sets both fields under the one condition.
    if (rect) d.bHasRect = TRUE, d.rArea = *rect;
    DdLock(&d);
    *out = d.lpSurfData;
    return d.ddRVal;
  }
  void Unlock(Surface& s) {
    DD_UNLOCKDATA d{};
    d.lpDD = &dd, d.lpDDSurface = &s.l;
    DdUnlock(&d);
    EXPECT_EQ(d.ddRVal, S_OK);
  }
  FakeLayer layer;
  DD_DIRECTDRAW_GLOBAL dd{};
};

// Calls the list builder directly on a bare record, with no surface or layer involved. The numbers
// in the expected lists are placement kinds in order of preference: 1 is visible local memory, 4
// invisible local memory, 2 non-local memory.
TEST_F(SurfCreateTest, PlacementListsFollowCapsAndSettings) {
  struct Case {
    DWORD caps, caps2;
    ULONG fbTexture, fbInv, agp;
    std::vector<ULONG> expected;
  };
  // The second row differs from the first by one caps bit and turns {1, 4} into {4, 1}: a texture
  // the user cannot lock prefers invisible memory. The third shows that a dynamic texture is not
  // offered invisible memory even with all the setting's bits on. The last shows that an explicit
  // non-local request leaves no other kind in the list.
  const Case cases[] = {
      {DDSCAPS_TEXTURE, 0, 1, 31, 0, {1, 4}},
      {DDSCAPS_TEXTURE, DDSCAPS2_NOTUSERLOCKABLE, 1, 31, 0, {4, 1}},
      {DDSCAPS_TEXTURE, DDSCAPS2_HINTDYNAMIC, 1, 31, 1, {1, 2}},
      {DDSCAPS_TEXTURE, 0, 0, 0, 0, {}},
      {DDSCAPS_3DDEVICE, 0, 1, 0x4, 2, {1, 4}},  // "AGPEnable" 2 refuses non-local 3D targets
      {DDSCAPS_OFFSCREENPLAIN, 0, 1, 0, 1, {1, 2}},
      {DDSCAPS_OFFSCREENPLAIN | DDSCAPS_NONLOCALVIDMEM, 0, 1, 31, 1, {2}},
  };
  for (const Case& c : cases) {
    setting(SET_FBTexture) = c.fbTexture, setting(SET_FBINVEnable) = c.fbInv, setting(SET_AGPEnable) = c.agp;
    SurfRecord s{};
    s.ulCaps = c.caps, s.ulCaps2 = c.caps2;
    PlacementList list;
    const LONG hr = lSurfBuildPlacementList(device.get(), &s, &list);
    // The list is read even when the builder has failed, so it must report a count of zero in that
    // case instead of leaving the field alone.
    EXPECT_EQ(std::vector<ULONG>(list.aulKind, list.aulKind + list.ulCount), c.expected) << c.caps << " " << c.caps2;
    // An empty list and DDERR_OUTOFVIDEOMEMORY belong together: the builder refuses exactly the
    // case that leaves no kind to try.
    EXPECT_EQ(hr, c.expected.empty() ? DDERR_OUTOFVIDEOMEMORY : S_OK);
  }
}

// Under alternate frames the application rules may keep a surface out of local memory.
TEST_F(SurfCreateTest, AlternateFrameRulesFilterThePlacementList) {
  setting(SET_FBTexture) = 1, setting(SET_FBINVEnable) = 31, setting(SET_AGPEnable) = 1;
  setting(SET_GemelProfileSurfHeaps) = 1;
  // The rule takes effect with the profile setting, the alternate-frame mode and the application
  // number all in place. Kind 1, local memory, is then filtered out and only 2 remains.
  device->ulAfrMode = 1;
  device->Mgpu.ulAfrAppId = 124;
  SurfRecord s{};
  s.ulCaps = DDSCAPS_OFFSCREENPLAIN, s.ulCaps2 = DDSCAPS2_HINTDYNAMIC;  // the rule's caps bit
  PlacementList list;
  EXPECT_EQ(lSurfBuildPlacementList(device.get(), &s, &list), S_OK);
  EXPECT_EQ(std::vector<ULONG>(list.aulKind, list.aulKind + list.ulCount), (std::vector<ULONG>{2}));
  // Same record and settings with the application number cleared: local memory returns to the
  // front of the list, which shows that the application's rule removed it above.
  device->Mgpu.ulAfrAppId = 0;
  EXPECT_EQ(lSurfBuildPlacementList(device.get(), &s, &list), S_OK);
  EXPECT_EQ(std::vector<ULONG>(list.aulKind, list.aulKind + list.ulCount), (std::vector<ULONG>{1, 2}));
  device->ulAfrMode = 0;
}

// With all three settings at zero no kind remains for a texture. The refusal must come before the
// layer is asked, hence the zero creation count, and the record taken from the pool must have gone
// back.
TEST_F(SurfCreateTest, TextureWithoutPlacementFailsBeforeTheLayer) {
  setting(SET_FBTexture) = 0, setting(SET_FBINVEnable) = 0, setting(SET_AGPEnable) = 0;
  Surface t(64, 64, DDSCAPS_TEXTURE);
  HRESULT code;
  EXPECT_EQ(Create({&t}, &code), DDHAL_DRIVER_HANDLED);
  EXPECT_EQ(code, DDERR_OUTOFVIDEOMEMORY);
  EXPECT_EQ(layer.creates, 0u);
  EXPECT_EQ(t.g.dwReserved1, 0u);
  EXPECT_EQ(pool()->ulCount, 0u);
}

// The invisible and visible kinds reach the layer as two separate calls with one kind each, not as
// one list {4, 1}. The second attempt follows because the first failed for lack of video memory.
TEST_F(SurfCreateTest, LockedOutTextureTriesInvisibleThenVisible) {
  layer.failFrom = 1;  // every attempt is refused for lack of memory
  Surface t(64, 64, DDSCAPS_TEXTURE, Rgb32(), DDSCAPS2_NOTUSERLOCKABLE);
  HRESULT code;
  Create({&t}, &code);
  EXPECT_EQ(code, DDERR_OUTOFVIDEOMEMORY);
  EXPECT_EQ(layer.lists, (std::vector<std::vector<ULONG>>{{4}, {1}}));
}

// Follows one texture through its whole life. 100 pixels of 4 bytes are 400 bytes, which the layer
// rounds up to a pitch of 512. After destruction the record, the allocation and the device's
// texture count must all be gone.
TEST_F(SurfCreateTest, TextureGetsAddressPitchAndIsFreedWhole) {
  Surface t(100, 20, DDSCAPS_TEXTURE);
  HRESULT code;
  ASSERT_EQ(Create({&t}, &code), DDHAL_DRIVER_HANDLED);
  ASSERT_EQ(code, S_OK);
  SurfRecord* r = t.record();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(t.g.lPitch, 512);
  EXPECT_EQ(t.g.fpVidMem, reinterpret_cast<ULONG_PTR>(r->Alloc.pvDriver));
  EXPECT_NE(t.l.ddsCaps.dwCaps & DDSCAPS_LOCALVIDMEM, 0u);
  EXPECT_EQ(mm().allocations.size(), 1u);
  EXPECT_EQ(device->ulTextureCount, 1u);
  Destroy(t);
  EXPECT_EQ(t.g.dwReserved1, 0u);
  EXPECT_TRUE(mm().allocations.empty());
  EXPECT_EQ(pool()->ulCount, 0u);
  EXPECT_EQ(device->ulTextureCount, 0u);
}

// A single surface is passed in and the driver makes the smaller levels itself. The larger side
// decides the count: 256 halves to 1 in eight steps, so there are 9 levels, although the height of
// 64 reaches 1 two levels earlier. A 1 x 1 texture has just its own level.
TEST_F(SurfCreateTest, GeneratedMipmapLevels) {
  struct Case {
    ULONG w, h, levels;
  };
  for (const Case c : {Case{256, 64, 9}, Case{1, 1, 1}}) {
    Surface t(c.w, c.h, DDSCAPS_TEXTURE, Rgb32(), 0, DDSCAPS3_AUTOGENMIPMAP);
    HRESULT code;
    Create({&t}, &code);
    ASSERT_EQ(code, S_OK);
    EXPECT_EQ(t.record()->ulLevelCount, c.levels);
    EXPECT_EQ(layer.creates, c.levels);
    // The last level's width is 256 >> 8 = 1 in the first case and 1 >> 0 = 1 in the second.
    EXPECT_EQ(t.record()->ppLevels[c.levels - 1]->ulWidth, c.w >> (c.levels - 1));
    Destroy(t);
    EXPECT_EQ(pool()->ulCount, 0u);
    EXPECT_TRUE(mm().allocations.empty());
    // The layer's count lives as long as the fixture, so it is cleared for the comparison in the
    // next case.
    layer.creates = 0;
  }
}

// With packing on, the three levels share one allocation, each starting where the previous one
// ends. Here the head takes 256 x 64 = 16384 bytes and the second level 256 x 32 = 8192, so the
// third starts 24576 bytes in. The sizes are multiples of the layer's alignment, so there is no
// gap between them.
TEST_F(SurfCreateTest, PackedMipmapIsOneAllocationFreedOnce) {
  device->Hwl.bPackMipChain = 1;
  Surface a(64, 64, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP), b(32, 32, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP),
      c(16, 16, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP);
  HRESULT code;
  Create({&a, &b, &c}, &code);
  ASSERT_EQ(code, S_OK);
  ASSERT_EQ(mm().allocations.size(), 1u);
  const ULONG s0 = a.record()->ulSize, s1 = b.record()->ulSize;
  EXPECT_EQ(b.g.fpVidMem, a.g.fpVidMem + s0);
  EXPECT_EQ(c.g.fpVidMem, a.g.fpVidMem + s0 + s1);
  EXPECT_EQ(c.record()->ullSurfGpuAddr, a.record()->ullSurfGpuAddr + s0 + s1);
  // The members go first, then the head frees the one allocation.
  Destroy(c);
  Destroy(b);
  // Destroying a member returns its record but must not touch the shared memory, which belongs to
  // the head.
  EXPECT_EQ(mm().allocations.size(), 1u);
  Destroy(a);
  EXPECT_TRUE(mm().allocations.empty());
  EXPECT_EQ(pool()->ulCount, 0u);
}

// The layer accepts two levels and refuses the third. The whole chain must be undone: no
// allocation, no record in the pool, and the video memory account back at zero.
TEST_F(SurfCreateTest, FailedPackedMipmapLeavesNothing) {
  device->Hwl.bPackMipChain = 1;
  layer.failFrom = 3;
  Surface a(64, 64, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP), b(32, 32, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP),
      c(16, 16, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP);
  HRESULT code;
  Create({&a, &b, &c}, &code);
  EXPECT_EQ(code, DDERR_OUTOFVIDEOMEMORY);
  EXPECT_TRUE(mm().allocations.empty());
  EXPECT_EQ(pool()->ulCount, 0u);
  EXPECT_EQ(device->Alloc.ullVidMemUsed, 0u);
}

// The first two surfaces succeed and the third is refused, so the driver has to take back work
// that was already complete, including the record pointers it stored in the surfaces.
TEST_F(SurfCreateTest, FailureOnTheLastFlipSurfaceFreesTheChain) {
  SurfRecord* primary = pSurfGetPrimaryRecord(pool(), device.get(), FALSE);
  // The primary gets a size other than the chain's 640 x 480. A back buffer of the primary's own
  // size can bring on a retile, which RefusedRetileKeepsTheOldLayout covers.
  primary->ulWidth = 800, primary->ulHeight = 600;
  layer.failFrom = 3;
  Surface a(640, 480, DDSCAPS_FLIP | DDSCAPS_3DDEVICE), b(640, 480, DDSCAPS_FLIP | DDSCAPS_3DDEVICE),
      c(640, 480, DDSCAPS_FLIP | DDSCAPS_3DDEVICE);
  HRESULT code;
  Create({&a, &b, &c}, &code);
  EXPECT_EQ(code, DDERR_OUTOFVIDEOMEMORY);
  EXPECT_TRUE(mm().allocations.empty());
  EXPECT_EQ(pool()->ulCount, 1u);  // the primary alone
  // The OR of the three fields is zero only if each of them is zero.
  EXPECT_EQ(a.g.dwReserved1 | b.g.dwReserved1 | c.g.dwReserved1, 0u);
  EXPECT_EQ(device->Alloc.ullVidMemUsed, 0u);
  // The test took this record itself through pSurfGetPrimaryRecord, so it has to give it back
  // itself.
  vSurfRecordFree(device.get(), primary);
}

// Three malformed lists: a cube map with one face instead of six, a list with a null entry, and a
// list with a count of zero. All must be turned down before the layer is called, with no record
// left in the pool.
TEST_F(SurfCreateTest, BadListsAreRefused) {
  Surface a(64, 64, DDSCAPS_TEXTURE, Rgb32(), DDSCAPS2_CUBEMAP);
  HRESULT code;
  Create({&a}, &code);  // one face of a cube
  EXPECT_EQ(code, DDERR_INVALIDPARAMS);
  EXPECT_EQ(pool()->ulCount, 0u);
  DD_SURFACE_LOCAL* holed[2] = {&a.l, nullptr};
  DD_CREATESURFACEDATA d{};
  d.lpDD = &dd, d.lplpSList = holed, d.dwSCnt = 2;
  DdCreateSurface(&d);
  EXPECT_EQ(d.ddRVal, DDERR_INVALIDPARAMS);
  d.dwSCnt = 0;
  DdCreateSurface(&d);
  EXPECT_EQ(d.ddRVal, DDERR_INVALIDPARAMS);
  EXPECT_EQ(layer.creates, 0u);
}

// NOTHANDLED together with S_OK asks the runtime to allocate the memory itself. The driver only
// states its wishes in fpVidMem and dwUserMemSize, and it removes the local memory bit because the
// surface will not live there.
TEST_F(SurfCreateTest, UserMemorySurfacesAreLeftToTheRuntime) {
  Surface s(32, 32, DDSCAPS_OFFSCREENPLAIN | DDSCAPS_LOCALVIDMEM, Fourcc(FOURCC_DDES));
  HRESULT code;
  EXPECT_EQ(Create({&s}, &code), DDHAL_DRIVER_NOTHANDLED);
  EXPECT_EQ(code, S_OK);
  EXPECT_EQ(s.g.fpVidMem, 4u);
  EXPECT_EQ(s.g.dwUserMemSize, 32u);
  EXPECT_EQ(s.l.ddsCaps.dwCaps & DDSCAPS_LOCALVIDMEM, 0u);
  // The runtime's memory: its lock hands back the runtime's address.
  ULONG memory[8] = {};
  // The test plays the runtime's part and puts an address in fpVidMem. The eight words are the 32
  // bytes the driver asked for.
  s.g.fpVidMem = reinterpret_cast<ULONG_PTR>(memory);
  PVOID p;
  // Reset here so that the count covers the lock alone and not the creation before it.
  g_deviceLookups = 0;
  EXPECT_EQ(Lock(s, nullptr, 0, &p), S_OK);
  EXPECT_EQ(p, memory);
  EXPECT_EQ(g_deviceLookups, 2u) << "the lock asks driver-calls slot 0 once more for the device";
  Destroy(s);
  EXPECT_EQ(pool()->ulCount, 0u);
}

// The required alignment is checked against the layer's 256. 384 is neither a power of two nor a
// multiple of 256 and is refused, 4096 replaces the layer's value, and 0 keeps it. A depth of 0
// must come out as one slice.
TEST_F(SurfCreateTest, InternalSurfaceAlignmentMinimumSizeAndDepth) {
  struct Case {
    ULONG required;
    bool made;
  };
  for (const Case c : {Case{384, false}, Case{4096, true}, Case{0, true}}) {
    InternalSurfDesc d{};
    d.ulWidth = 64, d.ulHeight = 16, d.ulDepth = 0;
    d.PixelFormat = Rgb32();
    d.ulKindCount = 1, d.alKind[0] = PLACEMENT_LOCAL;
    d.ulAlignment = c.required;
    // The layout itself is 256 x 16 = 0x1000 bytes. A minimum of 0x10000 raises the size to that
    // value, while a minimum of 0x100 leaves it at 0x1000.
    d.ullMinSize = c.required ? 0x10000 : 0x100;  // larger, then smaller than the layer's 0x1000
    SurfRecord* s = pSurfCreateInternal(device.get(), &d);
    ASSERT_EQ(s != nullptr, c.made) << c.required;
    if (!s) continue;
    EXPECT_EQ(s->ulSlices, 1u);
    EXPECT_EQ(s->ulAlignment, c.required ? c.required : 256u);
    EXPECT_EQ(s->ulSize, c.required ? 0x10000u : 0x1000u);
    EXPECT_NE(s->ulSurfFlags & SURF_FLAG_HAS_MEMORY, 0u);
    vSurfDestroyInternal(s, device.get());
  }
  EXPECT_TRUE(mm().allocations.empty());
  EXPECT_EQ(pool()->ulCount, 0u);
}

// Two kinds are offered, but E_NOTIMPL is not a shortage of memory, so the second one must not be
// tried. A creation count of 1 shows that the loop stopped, and the empty pool shows that the
// record was returned.
TEST_F(SurfCreateTest, InternalSurfaceMovesToTheNextKindOnlyForLackOfMemory) {
  InternalSurfDesc d{};
  d.ulWidth = 16, d.ulHeight = 16, d.PixelFormat = Rgb32();
  d.ulKindCount = 2, d.alKind[0] = PLACEMENT_LOCAL_INVISIBLE, d.alKind[1] = PLACEMENT_LOCAL;
  layer.failFrom = 1;
  layer.failCode = E_NOTIMPL;
  EXPECT_EQ(pSurfCreateInternal(device.get(), &d), nullptr);
  EXPECT_EQ(layer.creates, 1u);
  EXPECT_EQ(pool()->ulCount, 0u);
}

// Wraps a surface around memory that already exists. ulRows goes in as the number wanted and comes
// back as the number that fits: 256 pixels of 4 bytes make a pitch of 1024, and 0x10000 / 1024 =
// 64 rows, so 1000 is cut to 64.
TEST_F(SurfCreateTest, WrapOffersTheRowsThatFit) {
  AllocRecord alloc{};
  alloc.pvDriver = reinterpret_cast<PVOID>(0x100000);
  alloc.ullGpuAddr = 0x200000;
  alloc.ulSize = 0x10000;
  alloc.ulPlacement = PLACEMENT_LOCAL;
  TempSurfDesc d{};
  d.ulWidth = 256, d.ulRows = 1000, d.ulFormatCode = 22, d.ulBpp = 32;
  d.ulKindCount = 1, d.aulKind[0] = PLACEMENT_LOCAL;
  d.pAlloc = &alloc;
  d.ulFence = 9;
  SurfRecord* s = pSurfWrapTemp(device.get(), &d);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(d.ulRows, 64u);
  EXPECT_EQ(s->ulPitch, 1024u);
  AllocRecord back{};
  // A preset marker. Unwrapping fills in the GPU address and the fence but has to leave the
  // caller's pvDriver as it was, so 0x42 must survive.
  back.pvDriver = reinterpret_cast<PVOID>(0x42);
  ULONG fence = 0;
  vSurfUnwrapTemp(s, device.get(), &back, &fence);
  EXPECT_EQ(back.pvDriver, reinterpret_cast<PVOID>(0x42));
  EXPECT_EQ(back.ullGpuAddr, alloc.ullGpuAddr);
  EXPECT_EQ(fence, 9u);
  // An allocation off the layer's alignment: the surface starts aligned and loses rows.
  alloc.ullGpuAddr = 0x200100;
  layer.alignment = 0x200;
  // The first wrap overwrote this field with 64, so the wish has to be set again. The surface now
  // starts at 0x200200, which loses 0x100 bytes. The remaining 0xFF00 hold 63 whole rows of 1024.
  d.ulRows = 1000;
  s = pSurfWrapTemp(device.get(), &d);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((s->ullSurfGpuAddr) % 0x200, 0u);
  EXPECT_EQ(d.ulRows, 63u);
  // Both outputs may be null when the caller wants nothing back.
  vSurfUnwrapTemp(s, device.get(), nullptr, nullptr);
  // Rows of no bytes and no pitch alignment wrap nothing.
  d.ulBpp = 0;
  // Refused before a row size of zero could be used as a divisor when counting the rows that fit.
  EXPECT_EQ(pSurfWrapTemp(device.get(), &d), nullptr);
  d.ulBpp = 32;
  setting(SET_MaxSurfPitchAlign) = 0;
  EXPECT_EQ(pSurfWrapTemp(device.get(), &d), nullptr);
  // Checked after the two refused wraps as well as the two unwrapped surfaces, so neither path may
  // keep a record.
  EXPECT_EQ(pool()->ulCount, 0u);
}

// A plain 1024 x 768 surface has its sides exchanged and is marked as rotated. The flip surface
// already has the width held in aulAdapter[10], so its size stays while the mark is still set.
TEST_F(SurfCreateTest, RotationTurnsPlainSurfacesAndKeepsFullWidthFlips) {
  SurfRecord desktop{};
  device->pSurfDesktopPrimary = &desktop;
  device->ChipInfo.aulAdapter[13] = 1;
  device->ChipInfo.aulAdapter[10] = 1024;
  SurfRecord plain{};
  plain.ulWidth = 1024, plain.ulHeight = 768;
  vSurfRotateSize(device.get(), &plain);
  EXPECT_EQ(plain.ulWidth, 768u);
  EXPECT_EQ(plain.ulHeight, 1024u);
  EXPECT_EQ(plain.ulSurfFlags, SURF_FLAG_ROTATED);
  SurfRecord flip{};
  flip.ulWidth = 1024, flip.ulHeight = 768, flip.ulCaps = DDSCAPS_FLIP;
  vSurfRotateSize(device.get(), &flip);
  EXPECT_EQ(flip.ulWidth, 1024u);
  EXPECT_EQ(flip.ulSurfFlags, SURF_FLAG_ROTATED);
  // Unrotated, no slot 40 and no display bit: nothing is marked.
  device->ChipInfo.aulAdapter[13] = 0;
  SurfRecord other{};
  other.ulWidth = 10;
  vSurfRotateSize(device.get(), &other);
  EXPECT_EQ(other.ulSurfFlags, 0u);
  // The desktop record is a local of this test, so the device must drop its pointer before the
  // record goes out of scope and teardown runs.
  device->pSurfDesktopPrimary = nullptr;
}

// The caller of a block lock expects the block rows to follow one another without padding, while
// the layer spaces them 256 bytes apart. The lock therefore packs the rows in place and the unlock
// spreads them out again. For this surface that means 8 rows of 64 bytes each in 2048 bytes.
TEST_F(SurfCreateTest, BlockLockAddressesPackedRowsAndUnlockRestoresThem) {
  // Takes invisible memory out of the choice, so that the texture lands where a lock can address
  // it directly instead of through a shadow.
  setting(SET_FBINVEnable) = 0;
  Surface s(30, 32, DDSCAPS_TEXTURE, Fourcc(FOURCC_DXT1));
  HRESULT code;
  Create({&s}, &code);
  ASSERT_EQ(code, S_OK);
  SurfRecord* r = s.record();
  ASSERT_EQ(r->ulPitch, 256u);
  auto* base = static_cast<BYTE*>(r->Alloc.pvDriver);
  std::vector<BYTE> before(r->ulSize);
  for (ULONG i = 0; i < r->ulSize; ++i) before[i] = static_cast<BYTE>(i * 7 + 3);
  std::copy(before.begin(), before.end(), base);
  const RECTL rect{8, 12, 16, 16};
  PVOID p;
  ASSERT_EQ(Lock(s, &rect, 0, &p), S_OK);
  // The address is worked out on the packed layout. Top 12 is block row 3 and left 8 is block
  // column 2, so the offset is 3 x 64 + 2 x 8 = 208. With the layer's pitch of 256 it would be
  // wrong.
  EXPECT_EQ(p, base + 3 * 64 + 8 * 2);
  // Block row 1 now follows row 0 directly.
  EXPECT_EQ(base[64], before[256]) << r->ulRows << " " << r->ulHeight << " " << r->ulFormatCode;
  EXPECT_TRUE(std::equal(base + 64, base + 128, before.begin() + 256));
  Unlock(s);
  // Every block byte is back in its row; the padding between rows is the layer's.
  for (ULONG row = 0; row < 8; ++row) {
    // Compares the 64 block bytes of each row and leaves out the 192 bytes after them, since
    // packing in place may overwrite that padding.
    EXPECT_TRUE(std::equal(base + row * 256, base + row * 256 + 64, before.begin() + row * 256)) << row;
  }
  // A pitch below the packed block pitch cannot be locked.
  r->ulPitch = 32;
  // The rows need 64 bytes each and a pitch of 32 would make them overlap, so the lock is refused
  // instead of packing.
  EXPECT_EQ(Lock(s, &rect, 0, &p), DDERR_CANTLOCKSURFACE);
  // The true pitch goes back before destruction, so the record again describes the memory it owns.
  r->ulPitch = 256;
  Destroy(s);
}

// Memory the CPU cannot see is locked through a shadow buffer. With the discard flag nothing is
// copied in and the caller gets zeros. Unlocking then copies the shadow out tile by tile and
// releases it.
TEST_F(SurfCreateTest, DiscardLockOfInvisibleMemoryUsesAShadow) {
  setting(SET_FBTexture) = 0;  // textures then go to invisible memory
  Surface s(64, 64, DDSCAPS_TEXTURE);
  HRESULT code;
  Create({&s}, &code);
  ASSERT_EQ(code, S_OK);
  ASSERT_EQ(s.record()->ulKind, PLACEMENT_LOCAL_INVISIBLE);
  PVOID p;
  ASSERT_EQ(Lock(s, nullptr, DDLOCK_DISCARDCONTENTS, &p), S_OK);
  ASSERT_NE(p, nullptr);
  const auto* bytes = static_cast<const BYTE*>(p);
  EXPECT_TRUE(std::all_of(bytes, bytes + s.record()->ulSize, [](BYTE b) { return b == 0; }));
  EXPECT_EQ(layer.blts, 0u);
  Unlock(s);
  // 64 x 64 pixels in tiles of 32 x 32 make 2 x 2 = 4 copies.
  EXPECT_EQ(layer.blts, 4u);  // one tile of 32 x 32 each
  EXPECT_EQ(s.record()->pLockShadow, nullptr);
  // A reading lock copies every tile in first.
  ASSERT_EQ(Lock(s, nullptr, 0, &p), S_OK);
  // Four copies from the earlier unlock plus four now to bring the contents in. Without the
  // discard flag the caller may read, so the shadow has to be filled before the lock returns.
  EXPECT_EQ(layer.blts, 8u);
  Unlock(s);
  Destroy(s);
  EXPECT_EQ(pool()->ulCount, 0u);
  EXPECT_TRUE(mm().allocations.empty());
}

// While a flip away from a surface is pending, locking and destroying behave differently. The lock
// asks once and returns DDERR_WASSTILLDRAWING without an address, leaving the flip pending.
// Destruction cannot be refused, so it keeps asking until the answer changes.
TEST_F(SurfCreateTest, PendingFlipHoldsTheSurfaceUntilSlot26LetsGo) {
  Surface t(64, 64, DDSCAPS_OFFSCREENPLAIN);
  HRESULT code;
  Create({&t}, &code);
  ASSERT_EQ(code, S_OK);
  device->ulFlipPending = 1;
  device->pSurfFlipAway = t.record();
  layer.busyAnswers = 1;
  PVOID p = nullptr;
  EXPECT_EQ(Lock(t, nullptr, 0, &p), DDERR_WASSTILLDRAWING);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(device->ulFlipPending, 1u);
  // Destroy spins on the busy test until the display has let go of the surface.
  layer.busyAnswers = 3;
  layer.notifies = 0;
  Destroy(t);
  // Three busy answers and the one that succeeds. After it the pending mark and the surface
  // pointer must both be cleared, because the record they refer to is about to go.
  EXPECT_EQ(layer.notifies, 4u);
  EXPECT_EQ(device->ulFlipPending, 0u);
  EXPECT_EQ(device->pSurfFlipAway, nullptr);
  EXPECT_EQ(pool()->ulCount, 0u);
}

// The primary uses memory that is already there, so creating it takes over the desktop's address
// and pitch. fpVidMem is the start of the whole desktop, and the head's origin is added only when
// locking.
TEST_F(SurfCreateTest, PrimaryLocksAtItsHeadOrigin) {
  // The memory manager describes the desktop; the main event area gives its mode and the head's origin.
  mm().primaryPitch = 640 * 4, mm().primaryRows = 480;
  BYTE* desktop = mm().Desktop();
  auto* area = reinterpret_cast<ULONG*>(device->abDisplayEvent160a);
  // Words 16 and 19 carry the depth in bits and the width in pixels, which agree with the pitch of
  // 640 x 4 = 2560 set above.
  area[16] = 32, area[19] = 640;
  area[4] = 8, area[5] = 2;  // the head shows the desktop from (8, 2)
  Surface p(640, 480, DDSCAPS_PRIMARYSURFACE | DDSCAPS_VIDEOMEMORY);
  HRESULT code;
  Create({&p}, &code);
  ASSERT_EQ(code, S_OK);
  EXPECT_EQ(p.g.lPitch, 2560);
  EXPECT_EQ(p.g.fpVidMem, reinterpret_cast<ULONG_PTR>(desktop));
  EXPECT_EQ(p.record()->ulRows, 480u);
  EXPECT_EQ(p.record()->ullSurfGpuAddr, sim::MemoryManagerAccel3d::kPrimaryGpu);
  PVOID at;
  const RECTL rect{1, 1, 2, 2};
  ASSERT_EQ(Lock(p, &rect, 0, &at), S_OK);
  // The rectangle's corner is counted from the head's origin: row 2 + 1 = 3 and column 8 + 1 = 9
  // give 3 x 2560 + 9 x 4 = 7716 bytes from the start of the desktop.
  EXPECT_EQ(at, desktop + (2 + 1) * 2560 + 4 * (8 + 1));
  Unlock(p);
  Destroy(p);
  EXPECT_EQ(pool()->ulCount, 0u);
  EXPECT_TRUE(mm().allocations.empty());  // the desktop is the display driver's, never freed here
}

// A retile lays the primary out anew and then asks the display driver to show it. If that is
// refused, the record and the device's format word must go back to the old format, otherwise the
// driver and the display would disagree about the layout.
TEST_F(SurfCreateTest, RefusedRetileKeepsTheOldLayout) {
  // No escape: the display driver accepts no scan-out format.
  SurfRecord* primary = pSurfGetPrimaryRecord(pool(), device.get(), FALSE);
  primary->ulWidth = 640, primary->ulHeight = 480;
  vSurfSetFormatIndex(primary, 3);
  // The format index sits in the upper half of the word, so index 3 is stored as 3 << 16.
  device->ulDisplayFormatWord = 3u << 16;
  EXPECT_FALSE(bSurfRetilePrimary(device.get(), 5u << 16));
  EXPECT_EQ(ulSurfFormatIndex(primary), 3u);
  EXPECT_EQ(device->ulDisplayFormatWord, 3u << 16);
  EXPECT_EQ(layer.finishes, (std::vector<LONG>{2, 2}));  // the new layout, then the old one again
  // A back buffer of the primary's size whose retile is refused fails the creation.
  vSurfSetFormatIndex(primary, 5);
  layer.finishes.clear();
  // The size equals the primary's, which is what ties this back buffer to a retile. The retile is
  // refused, so creation fails with no call to the layer and no record stored in the surface.
  Surface b(640, 480, DDSCAPS_FLIP | DDSCAPS_3DDEVICE | DDSCAPS_BACKBUFFER);
  HRESULT code;
  Create({&b}, &code);
  EXPECT_EQ(code, E_NOTIMPL);
  EXPECT_EQ(layer.creates, 0u);
  EXPECT_EQ(ulSurfFormatIndex(primary), 5u);
  EXPECT_EQ(b.g.dwReserved1, 0u);
  vSurfRecordFree(device.get(), primary);
  EXPECT_EQ(pool()->ulCount, 0u);
}

// The driver asks for the desktop's description in a normal or a wide form and copies the fields
// only if the reply says it is long enough. In the last case the reply claims 144 bytes where 208
// were asked, so every field must keep its earlier value.
TEST_F(SurfCreateTest, DesktopDescriptionFromTheMemoryManager) {
  struct Case {
    ULONG tiled, replySizeWord;
    bool read;
    ULONG operation;
  };
  const Case cases[] = {
      {0, 0, true, MM_QUERY_PRIMARY},
      {1, 0, true, MM_QUERY_PRIMARY_WIDE},  // the wide form goes out sized 208, or the manager refuses it
      {1, 144, false, MM_QUERY_PRIMARY_WIDE},  // a reply that says it is shorter than asked is not read
  };
  for (const Case& c : cases) {
    device->Primary = PrimaryDesc{};
    // A start value that differs from the expected 4 << 16, so that an unread reply can be
    // recognised by the word staying as it was.
    device->ulDesktopFormatWord = device->ulDisplayFormatWord = 0x1F0000;
    device->ulTiledLayoutMode = c.tiled;
    mm().replySizeWord = c.replySizeWord;
    mm().primaryTilingCode = 3;  // column 7: format index 4
    // Cleared in each round so that FirstRequest finds the request of this case and not one from
    // an earlier round.
    mm().requests.clear();
    vSurfQueryPrimary(device.get());
    EXPECT_EQ(FirstRequest(c.operation)[0], 48u) << c.operation;
    EXPECT_EQ(device->Primary.ulRows, c.read ? mm().primaryRows : 0u) << c.tiled << " " << c.replySizeWord;
    EXPECT_EQ(device->Primary.aulGpuAddr[0], c.read ? sim::MemoryManagerAccel3d::kPrimaryGpu : 0u);
    EXPECT_EQ(device->Primary.aulGpuAddr2[0], c.read ? sim::MemoryManagerAccel3d::kPrimaryGpu2 : 0u);
    EXPECT_EQ(device->ulDesktopFormatWord, c.read ? 4u << 16 : 0x1F0000u);
  }
  // Puts the layout mode and the size word back to zero, the values that ask for the normal form
  // and leave the reply's length unchallenged.
  device->ulTiledLayoutMode = 0;
  mm().replySizeWord = 0;
}

// Changing the layout of the visible desktop must not change its picture. The driver copies the
// image aside, switches the layout and writes the image back. The test fills the desktop with a
// known pattern and compares it after a switch to the same format, an accepted one and a refused
// one.
TEST_F(SurfCreateTest, RetileKeepsTheDesktopImageAndSkipsTheCopyForTheShownFormat) {
  DriverCalls.pfnEscape = FakeEscape;
  g_escapes.clear();
  setting(SET_RetilePrimary) = 1;
  mm().primaryPitch = 256 * 4, mm().primaryRows = 64;
  auto* area = reinterpret_cast<ULONG*>(device->abDisplayEvent160a);
  area[16] = 32, area[19] = 256;
  Surface p(256, 64, DDSCAPS_PRIMARYSURFACE | DDSCAPS_VIDEOMEMORY);
  HRESULT code;
  Create({&p}, &code);
  ASSERT_EQ(code, S_OK);
  BYTE* desktop = mm().Desktop();
  for (ULONG i = 0; i < 256 * 4 * 64; ++i) desktop[i] = static_cast<BYTE>(i * 13 + 1);
  const std::vector<BYTE> image(desktop, desktop + 256 * 4 * 64);
  struct Case {
    ULONG answer;
    ULONG to;
    ULONG index;  // the primary's index afterwards
  };
  // Read after the primary was created, so it is the format really in force when the first case
  // asks for it again.
  const ULONG shown = device->ulDisplayFormatWord;
  const size_t live = EngTestLiveAllocations(MakePoolTag("DZYN"));
  // The order of the cases matters. The third expects index 4 because the second left it there,
  // and its own wish for index 2 is refused.
  const Case cases[] = {
      {0, shown, shown >> 16},       // the format already shown: sent, nothing moves
      {0, 4u << 16, 4},              // accepted: the image is written back through the new layout
      {ERROR_GEN_FAILURE, 2u << 16, 4},  // refused: the old layout stays, and the image with it
  };
  for (const Case& c : cases) {
    g_escapeAnswer = c.answer;
    g_escapes.clear();
    layer.finishes.clear();
    EXPECT_EQ(bSurfRetilePrimary(device.get(), c.to) != FALSE, c.answer == 0);
    // The escape goes out exactly once in every case, even when the format is already the one
    // being shown.
    EXPECT_EQ(std::count(g_escapes.begin(), g_escapes.end(), 0x400111u), 1) << c.to;
    EXPECT_EQ(ulSurfFormatIndex(p.record()), c.index);
    // The layer's finish step runs not at all when the format is unchanged, once for an accepted
    // change, and twice for a refused one: the new layout first, then the old one again.
    EXPECT_EQ(layer.finishes.size(), c.to == shown ? 0u : c.answer ? 2u : 1u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), desktop)) << c.to;
    // Compared with the count taken before the loop, so a buffer left behind on any of the three
    // paths would show.
    EXPECT_EQ(EngTestLiveAllocations(MakePoolTag("DZYN")), live) << "the copy's buffer goes";
  }
  g_escapeAnswer = 0;
  Destroy(p);
}

// On a rotated display in flip mode, locking a surface in display memory hands out the desktop's
// memory instead of the surface's own. One copy before the lock puts the contents there and one at
// unlock brings them back. The surface is 32 x 64 and the desktop 64 x 32, the same area turned.
TEST_F(SurfCreateTest, RotatedLockInFlipModeGoesThroughTheDesktopRecord) {
  SurfRecord desk{};
  desk.ulWidth = 64, desk.ulHeight = 32, desk.ulPitch = 256, desk.ulBpp = 32, desk.ulSize = 256 * 32;
  static std::vector<BYTE> memory(256 * 32);
  desk.Alloc.pvDriver = memory.data();
  desk.ulKind = PLACEMENT_LOCAL;
  device->pSurfDesktopPrimary = &desk;
  Surface t(32, 64, DDSCAPS_OFFSCREENPLAIN);
  HRESULT code;
  Create({&t}, &code);
  ASSERT_EQ(code, S_OK);
  // The flags are set by hand because the surface was created without a rotated display. Both are
  // part of the state this lock path is tested with.
  t.record()->ulSurfFlags |= SURF_FLAG_ROTATED | SURF_FLAG_DISPLAY_MEMORY;
  t.g.lPitch = 256;
  device->ulFlipModeOn = 1;
  PVOID at;
  ASSERT_EQ(Lock(t, nullptr, 0, &at), S_OK);
  EXPECT_EQ(at, memory.data());
  EXPECT_EQ(layer.blts, 1u);  // onto the display first
  Unlock(t);
  EXPECT_EQ(layer.blts, 2u);  // and back after
  // A failed copy cannot be locked.
  device->Hwl.pfnBlt = nullptr;
  EXPECT_EQ(Lock(t, nullptr, 0, &at), DDERR_CANTLOCKSURFACE);
  device->Hwl.pfnBlt = FakeBlt;
  device->ulFlipModeOn = 0;
  device->pSurfDesktopPrimary = nullptr;
  Destroy(t);
}

// Here the command manager's heap supplies the desktop's description instead of the memory
// manager. The query result goes into device->Primary first, and lSurfCreateDesktopPrimary then
// builds the record from it, so the two calls have to run in this order.
TEST_F(SurfCreateTest, DesktopRecordFromTheCommandManagersHeap) {
  UseManager(1);
  // The array counts from zero, so index 14 is the manager's entry 15.
  device->OrrinEntries.aEntry[14].pfn = FakeHeapQuery;
  static std::vector<BYTE> memory(1024 * 16);
  std::memset(g_heap, 0, sizeof(g_heap));
  g_heap[1] = 0x321, g_heap[3] = 3, g_heap[9] = 1024, g_heap[10] = 16;  // code 3: column 5 gives index 4
  // The address has to fit in one 32-bit word of the reply, so the test depends on 32-bit
  // pointers.
  g_heap[12] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(memory.data()));
  g_heap[16] = 0x200000, g_heap[36] = 0x300000;
  device->ChipInfo.aulAdapter[13] = 1;  // a rotated display needs the record
  Surface p(256, 16, DDSCAPS_PRIMARYSURFACE | DDSCAPS_VIDEOMEMORY);
  DD_SURFACE_LOCAL* list[1] = {&p.l};
  DD_CREATESURFACEDATA d{};
  d.lplpSList = list, d.dwSCnt = 1;
  // The short reply comes first, while the device still holds nothing from the heap. That is why
  // hKmm can be expected to be zero after it. The second round, with 256 bytes, is read in full.
  for (ULONG sizeWord : {128u, 256u}) {
    g_heap[0] = sizeWord;
    vSurfQueryPrimary(device.get());
    lSurfCreateDesktopPrimary(device.get(), &d);
    SurfRecord* desk = device->pSurfDesktopPrimary;
    ASSERT_EQ(desk != nullptr, sizeWord == 256) << "a heap reply shorter than its record is not read";
    if (!desk) {
      EXPECT_EQ(device->Primary.hKmm, 0u);
      continue;
    }
    EXPECT_EQ(device->Primary.hKmm, 0x321u);
    EXPECT_EQ(device->ulDesktopFormatWord, 4u << 16);
    EXPECT_EQ(ulSurfFormatIndex(desk), 4u);
    EXPECT_EQ(desk->ulPitch, 1024u);
    EXPECT_EQ(desk->ulRows, 16u);
    EXPECT_EQ(desk->ulSize, 1024u * 16);
    EXPECT_EQ(desk->Alloc.pvDriver, memory.data());
    EXPECT_EQ(desk->hSurfKmm, reinterpret_cast<HANDLE>(0x321));
    EXPECT_EQ(desk->Alloc.ullGpuAddr2, 0x300000u);
    // The pointer is cleared before the record is freed, so the device does not keep the address
    // of a returned record.
    device->pSurfDesktopPrimary = nullptr;
    vSurfRecordFree(device.get(), desk);
  }
  EXPECT_EQ(pool()->ulCount, 0u);
}

// A command-channel surface: the runtime allocates its user memory, lock hands it to the tool and
// unlock runs the block the tool wrote there.
TEST_F(SurfCreateTest, CommandChannelSurfacesRunTheirBlockAtUnlock) {
  Surface zync(64, 4, DDSCAPS_SYSTEMMEMORY, Fourcc(MakeFourcc('Z', 'Y', 'N', 'C')));
  HRESULT code = E_FAIL;
  EXPECT_EQ(Create({&zync}, &code), static_cast<DWORD>(DDHAL_DRIVER_NOTHANDLED));
  EXPECT_EQ(code, S_OK);
  EXPECT_EQ(zync.g.fpVidMem, DDHAL_PLEASEALLOC_USERMEM);
  EXPECT_EQ(zync.g.dwUserMemSize, 0xC0000u);
  EXPECT_EQ(zync.record(), nullptr);
  // Allocates exactly the size the driver asked for, in the way the runtime would, because the
  // unlock path measures the block against this memory.
  auto* memory = static_cast<BYTE*>(EngAllocUserMem(zync.g.dwUserMemSize, MakePoolTag("TOOL")));
  zync.g.fpVidMem = reinterpret_cast<ULONG_PTR>(memory);

  PVOID address = nullptr;
  ASSERT_EQ(Lock(zync, nullptr, 0, &address), S_OK);
  EXPECT_EQ(address, memory);
  const ULONG start[] = {1, 32, 1, 10, 110, 1, 0, 0, 0};
  std::memcpy(memory, "CNYZSMMO", 8);
  reinterpret_cast<ULONG*>(memory)[3] = 1;
  std::memcpy(memory + 24, start, sizeof(start));
  // The unlock is called directly rather than through the Unlock helper, since the helper insists
  // on S_OK and the later calls here must fail.
  DD_UNLOCKDATA u{};
  u.lpDD = &dd, u.lpDDSurface = &zync.l;
  DdUnlock(&u);
  EXPECT_EQ(u.ddRVal, S_OK);
  // Capture being on is the visible effect that proves the block in the memory was run, not merely
  // accepted. It is stopped right after so that it does not stay on for the rest of the test.
  EXPECT_TRUE(bStatsCaptureOn(device.get()));
  lStatsStop(device.get());

  memory[0] = 'X';  // neither kind of block
  DdUnlock(&u);
  EXPECT_EQ(u.ddRVal, E_INVALIDARG);
  // The block is read no further than the memory the runtime allocated.
  zync.g.dwUserMemSize += 4;
  // The start of the block is made valid again, so the refusal that follows can only come from the
  // size, which now claims four bytes more than were allocated.
  std::memcpy(memory, "CNYZSMMO", 8);
  DdUnlock(&u);
  EXPECT_EQ(u.ddRVal, E_INVALIDARG);
  // The true size is restored before the surface is destroyed and the memory released.
  zync.g.dwUserMemSize -= 4;
  Destroy(zync);
  EngFreeUserMem(memory);

  // "TES1" surfaces also get a driver record, freed with the surface; two at once are refused.
  Surface tes(16, 2, DDSCAPS_SYSTEMMEMORY, Fourcc(MakeFourcc('T', 'E', 'S', '1')));
  EXPECT_EQ(Create({&tes}, &code), static_cast<DWORD>(DDHAL_DRIVER_NOTHANDLED));
  ASSERT_NE(tes.record(), nullptr);
  // One byte per pixel: a pitch of 16 times 2 rows gives 32 bytes, and the same number is asked of
  // the runtime.
  EXPECT_EQ(tes.record()->ulSize, 32u);
  EXPECT_EQ(tes.record()->ulPitch, 16u);
  EXPECT_EQ(tes.g.dwUserMemSize, 32u);
  Destroy(tes);
  EXPECT_EQ(tes.record(), nullptr);
  Surface a(16, 2, DDSCAPS_SYSTEMMEMORY, Fourcc(MakeFourcc('T', 'E', 'S', '1')));
  Surface b(16, 2, DDSCAPS_SYSTEMMEMORY, Fourcc(MakeFourcc('T', 'E', 'S', '1')));
  // HANDLED with an error code tells the runtime that the driver has dealt with the request and
  // refused it, unlike the NOTHANDLED of the accepted surfaces above.
  EXPECT_EQ(Create({&a, &b}, &code), static_cast<DWORD>(DDHAL_DRIVER_HANDLED));
  EXPECT_EQ(code, E_INVALIDARG);
}

// The last flip-chain surface's free tells the video image the factors are gone.
std::vector<ULONG> g_scaleTells;
// Records the third argument when no request is passed and an unmistakable marker otherwise. An
// entry of 0 therefore means a call with no request and the flag off.
LONG CDECLCALL ScaleTell(PVOID, const ULONG* request, ULONG on) {
  g_scaleTells.push_back(request ? 0xFFFFFFFF : on);
  return 0;
}
// Two records are freed with the chain count at 2. The first free must stay silent and the second
// must send one call with no request, after which the scale factors the device remembers are zero.
TEST_F(SurfCreateTest, FreeingTheLastFlipChainSurfaceClearsTheToldScale) {
  std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
  VideoDllEntries.entry(50) = reinterpret_cast<ULONG_PTR>(ScaleTell);
  device->pVideoObjB = reinterpret_cast<PVOID>(0xB);
  device->Video.ulPlaybackMark = 1;
  device->Video.fToldScaleX = device->Video.fToldScaleY = 0.5f;
  g_scaleTells.clear();
  device->ulFlipChainCount = 2;
  for (int i = 0; i < 2; ++i) {
    SurfRecord* s = pSurfRecordAlloc(FALSE, pool(), device.get());
    ASSERT_NE(s, nullptr);
    // The flags are set by hand to make the bare records pass for back buffers in display memory,
    // so that freeing them lowers the chain count.
    s->ulSurfFlags |= SURF_FLAG_HAS_MEMORY | SURF_FLAG_BACK_BUFFER | SURF_FLAG_DISPLAY_MEMORY;
    vSurfFreeRecord(device.get(), s);
    // The expected count is i itself: none after the first free, one after the second.
    EXPECT_EQ(g_scaleTells.size(), static_cast<size_t>(i));  // only the last one tells
  }
  EXPECT_EQ(g_scaleTells, std::vector<ULONG>{0});
  EXPECT_EQ(device->Video.fToldScaleX, 0.0f);
  device->pVideoObjB = nullptr;
  // The entry table is shared by all tests, so it is emptied again to keep later ones from calling
  // ScaleTell.
  std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
}

// ---- the video image's surface services ----

struct VideoServices {
  VideoDllServices table{};
  // The driver fills the whole table with its function addresses in one call, and the tests reach
  // the services through it exactly as the video image would.
  VideoServices() { vVidSurfaceServices(&table); }
  // Takes a byte offset and turns it into a word index, so 0x34 is word 13. The caller must name
  // the matching function type, because the word itself carries no type, and the cast needs
  // pointers of 32 bits.
  template <typename F>
  F At(ULONG offset) const {
    return reinterpret_cast<F>(table.aulWord[offset / 4]);
  }
};
using CreateService = SurfRecord*(FASTCALL*)(DeviceRecord*, ULONG*);
using DestroyService = void(FASTCALL*)(DeviceRecord*, SurfRecord*);

// The request is an array of words used in both directions: its first word is its size in bytes,
// the next ones describe the surface, and the service writes pitch, padded size and addresses back
// into later words. The short form is 48 bytes and the long form 72, and each service accepts its
// own size only.
TEST_F(SurfCreateTest, VideoSurfacesComeFromBothRequestFormsAndReportTheirLayout) {
  const VideoServices v;
  ULONG shortForm[12] = {40, 64, 16, 32};
  const auto create = v.At<CreateService>(0x34);
  EXPECT_EQ(create(device.get(), shortForm), nullptr) << "a 48-byte request only";
  shortForm[0] = 48;
  shortForm[7] = 0x100000;  // a 3D target, placement list 0: local memory
  SurfRecord* s = create(device.get(), shortForm);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->PixelFormat.dwFlags, DDPF_RGB);
  EXPECT_EQ(s->PixelFormat.dwRBitMask, 0xFF0000u);
  EXPECT_NE(s->ulCaps & DDSCAPS_3DDEVICE, 0u);
  EXPECT_EQ(layer.lists.back(), std::vector<ULONG>({PLACEMENT_LOCAL}));
  EXPECT_EQ(shortForm[5], 256u);  // pitch
  EXPECT_EQ(shortForm[8], 64u);   // padded width
  EXPECT_EQ(shortForm[9], 16u);   // padded height
  // In the short form word 10 is the GPU address and word 11 the CPU address. Both include the
  // surface's offset within its allocation.
  EXPECT_EQ(shortForm[10], static_cast<ULONG>(s->Alloc.ullGpuAddr + s->ulAllocOffset));
  EXPECT_EQ(shortForm[11], reinterpret_cast<ULONG>(s->Alloc.pvDriver) + s->ulAllocOffset);
  v.At<DestroyService>(0x38)(device.get(), s);

  // Long form: a packed YUV surface in the cacheable aperture, a minimum size, the format code.
  ULONG longForm[18] = {72, 64, 16, 0};
  longForm[6] = MakeFourcc('Y', 'U', 'Y', '2');
  longForm[7] = 0x800000 | 2;
  // Far more than the layout of a 64 x 16 surface needs, so the resulting size must be the minimum
  // and not the layer's own figure.
  longForm[16] = 0x20000;
  s = v.At<CreateService>(0xBC)(device.get(), longForm);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->PixelFormat.dwFlags, 0x204u);
  EXPECT_EQ(layer.lists.back(), std::vector<ULONG>({PLACEMENT_CACHED}));
  EXPECT_EQ(s->ulSize, 0x20000u);
  EXPECT_EQ(longForm[4], ulSurfFormatColumn(ulSurfFormatIndex(s), 3));
  // The long form uses words 10 and 11 differently from the short one: together they are a single
  // 64-bit GPU address with the upper half in word 11.
  const ULONGLONG gpu = static_cast<ULONGLONG>(longForm[11]) << 32 | longForm[10];
  EXPECT_EQ(gpu, s->Alloc.ullGpuAddr + s->ulAllocOffset);
  v.At<DestroyService>(0x38)(device.get(), s);

  // A depth surface of 16 bits, and a kind without a format.
  ULONG depth[18] = {72, 32, 32, 16};
  depth[7] = 0x200000 | 4;
  s = v.At<CreateService>(0xBC)(device.get(), depth);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->PixelFormat.dwFlags, DDPF_ZBUFFER);
  EXPECT_EQ(s->PixelFormat.dwGBitMask, 0xFFFFu);
  EXPECT_NE(s->ulCaps & DDSCAPS_ZBUFFER, 0u);
  // Without the command manager the kinds are tried one at a time: invisible local memory first.
  EXPECT_EQ(layer.lists.back(), std::vector<ULONG>({PLACEMENT_LOCAL_INVISIBLE}));
  v.At<DestroyService>(0x38)(device.get(), s);
  ULONG odd[18] = {72, 32, 32, 24};
  // 24 bits without a FourCC or a kind flag match no pixel format the service can build, so it
  // returns null and leaves nothing behind.
  EXPECT_EQ(v.At<CreateService>(0xBC)(device.get(), odd), nullptr);
  ULONG shortLong[18] = {48, 32, 32, 32};
  EXPECT_EQ(v.At<CreateService>(0xBC)(device.get(), shortLong), nullptr) << "the long form's size";
  EXPECT_EQ(pool()->ulCount, 0u);
  EXPECT_TRUE(mm().allocations.empty());
}

// These surfaces have no kernel handle of their own, so the lock maps the allocation's memory
// through the memory manager, and the unlock has to take that mapping away again. The manager's
// mapping table is checked after each step.
TEST_F(SurfCreateTest, VideoLocksMapMemoryManagerSurfacesAndUndoTheMapping) {
  const VideoServices v;
  ULONG request[12] = {48, 64, 16, 32};
  SurfRecord* s = v.At<CreateService>(0x34)(device.get(), request);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->hSurfKmm, nullptr);
  const auto lock = v.At<PVOID(APIENTRY*)(DeviceRecord*, SurfRecord*)>(0x60);
  const auto unlock = v.At<void(APIENTRY*)(DeviceRecord*, SurfRecord*, ULONG)>(0x64);
  PVOID address = lock(device.get(), s);
  EXPECT_EQ(address, s->Alloc.pvDriver);
  const ULONG handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Alloc.hMem));
  EXPECT_EQ(mm().mappings[handle], 1u);
  unlock(device.get(), s, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(address)));
  EXPECT_EQ(mm().mappings.count(handle), 0u);
  // Unmapping without an address sends nothing.
  const size_t asked = mm().requests.size();
  unlock(device.get(), s, 0);
  // An address of zero means there is no mapping to undo, so the number of requests must stay the
  // same.
  EXPECT_EQ(mm().requests.size(), asked);
  v.At<DestroyService>(0x38)(device.get(), s);
  // A null surface is answered with a null address.
  EXPECT_EQ(lock(device.get(), nullptr), nullptr);
}

// A result word the callbacks preset: only the image may change it.
constexpr HRESULT kUntouched = static_cast<HRESULT>(0x8000000A);

// The video image's lock entries: what each was handed and what it answers.
struct VideoLockEntries {
  // Each field is the answer one fake entry will give. All start at zero, which for these entries
  // means not claimed, not locked, not busy or no error, so a test sets just the answers it is
  // about.
  LONG claims = 0, lockB = 0, unlockB = 0, lockA = 0, unlockA = 0, busy = 0;
  LONG overlayCreate = 0, overlayCheck = 0, surfaceObject = 0;
  std::vector<std::pair<ULONG, PVOID>> calls;  // entry, its data
};
VideoLockEntries* g_video = nullptr;
// The fakes down to entry 46 share one pattern: the comma operator first records the entry number
// with the data it was handed, then yields the preset answer. The order in calls is thus the order
// in which the driver called.
LONG CDECLCALL VideoClaims(PVOID, PVOID g) { return g_video->calls.push_back({11, g}), g_video->claims; }
LONG CDECLCALL VideoLockB(PVOID, PVOID d) { return g_video->calls.push_back({8, d}), g_video->lockB; }
LONG CDECLCALL VideoUnlockB(PVOID, PVOID d) { return g_video->calls.push_back({9, d}), g_video->unlockB; }
LONG APIENTRY VideoBusy(PVOID, PVOID l) { return g_video->calls.push_back({22, l}), g_video->busy; }
LONG APIENTRY VideoLockA(PVOID, PVOID d) { return g_video->calls.push_back({37, d}), g_video->lockA; }
LONG APIENTRY VideoUnlockA(PVOID, PVOID d) { return g_video->calls.push_back({38, d}), g_video->unlockA; }
// Writes the result code itself, because the driver passes on the image's answer unchanged. 0x66
// here and 0x77 below are arbitrary but distinct, so a test can recognise them as the callback's
// return value.
LONG CDECLCALL VideoCreate(PVOID, PVOID d) {
  static_cast<DD_CREATESURFACEDATA*>(d)->ddRVal = S_OK;
  return g_video->calls.push_back({6, d}), 0x66;
}
LONG CDECLCALL VideoDestroy(PVOID, PVOID d) {
  static_cast<DD_DESTROYSURFACEDATA*>(d)->ddRVal = S_OK;
  return g_video->calls.push_back({7, d}), 0x77;
}
// Entry 32 answers the overlay object of the list; it is made from the count to tell lists apart.
LONG APIENTRY VideoOverlayList(PVOID, PVOID count) {
  // The second argument is a number passed as a pointer. A list of two surfaces gives 0x3200 + 2 =
  // 0x3202.
  return g_video->calls.push_back({32, count}), 0x3200 + static_cast<LONG>(reinterpret_cast<ULONG_PTR>(count));
}
LONG APIENTRY VideoOverlayGone(PVOID, PVOID none) { return g_video->calls.push_back({33, none}), 0; }
LONG APIENTRY VideoOverlayCheck(PVOID, PVOID desc) { return g_video->calls.push_back({24, desc}), g_video->overlayCheck; }
LONG APIENTRY VideoOverlayCreate(PVOID, PVOID d) { return g_video->calls.push_back({34, d}), g_video->overlayCreate; }
LONG CDECLCALL VideoYuvCreated(PVOID, PVOID d) { return g_video->calls.push_back({35, d}), 0; }
LONG APIENTRY VideoOverlayDestroy(PVOID, PVOID d) { return g_video->calls.push_back({36, d}), 0; }
// Entry 45 hands back its object for the item through the record's field.
LONG CDECLCALL VideoSurfaceObject(PVOID, PVOID d, ULONG item, PVOID* field) {
  g_video->calls.push_back({45, d});
  // The field is written on success only, so after a refusal the record has no object to give
  // back. Item 0 receives 0x4500 and item 1 receives 0x4501.
  if (g_video->surfaceObject == 0) *field = reinterpret_cast<PVOID>(ULONG_PTR{0x4500} + item);
  return g_video->surfaceObject;
}
LONG CDECLCALL VideoReleaseObject(PVOID, PVOID object) { return g_video->calls.push_back({46, object}), 0; }

// Adds a loaded video image to the surface fixture by filling the shared entry table with the
// fakes above. The two objects are made-up addresses that need only be non-null, since the fakes
// ignore them.
class SurfLockVideoTest : public SurfCreateTest {
 protected:
  void SetUp() override {
    SurfCreateTest::SetUp();
    g_video = &video;
    // Entries that are not set below stay null, so no address from an earlier test can be left in
    // the table.
    std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
    VideoDllEntries.entry(8) = reinterpret_cast<ULONG_PTR>(VideoLockB);
    VideoDllEntries.entry(9) = reinterpret_cast<ULONG_PTR>(VideoUnlockB);
    VideoDllEntries.entry(11) = reinterpret_cast<ULONG_PTR>(VideoClaims);
    VideoDllEntries.entry(22) = reinterpret_cast<ULONG_PTR>(VideoBusy);
    VideoDllEntries.entry(37) = reinterpret_cast<ULONG_PTR>(VideoLockA);
    VideoDllEntries.entry(38) = reinterpret_cast<ULONG_PTR>(VideoUnlockA);
    VideoDllEntries.entry(6) = reinterpret_cast<ULONG_PTR>(VideoCreate);
    VideoDllEntries.entry(7) = reinterpret_cast<ULONG_PTR>(VideoDestroy);
    VideoDllEntries.entry(32) = reinterpret_cast<ULONG_PTR>(VideoOverlayList);
    VideoDllEntries.entry(33) = reinterpret_cast<ULONG_PTR>(VideoOverlayGone);
    VideoDllEntries.entry(24) = reinterpret_cast<ULONG_PTR>(VideoOverlayCheck);
    VideoDllEntries.entry(34) = reinterpret_cast<ULONG_PTR>(VideoOverlayCreate);
    VideoDllEntries.entry(35) = reinterpret_cast<ULONG_PTR>(VideoYuvCreated);
    VideoDllEntries.entry(36) = reinterpret_cast<ULONG_PTR>(VideoOverlayDestroy);
    VideoDllEntries.entry(45) = reinterpret_cast<ULONG_PTR>(VideoSurfaceObject);
    VideoDllEntries.entry(46) = reinterpret_cast<ULONG_PTR>(VideoReleaseObject);
    device->pVideoObjA = reinterpret_cast<PVOID>(0xA);
    device->pVideoObjB = reinterpret_cast<PVOID>(0xB);
  }
  void TearDown() override {
    // The table outlives the fixture, so it is emptied here. It happens before the base teardown,
    // which therefore runs without calling into the image.
    std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
    SurfCreateTest::TearDown();
  }
  // Unlike Lock, it presets the result code and answers the callback's return value, so a test can
  // see both what the image returned and whether the driver changed the code.
  DWORD LockReturn(Surface& s, HRESULT* code, PVOID* out) {
    DD_LOCKDATA d{};
    d.lpDD = &dd, d.lpDDSurface = &s.l, d.ddRVal = kUntouched;
    const DWORD r = DdLock(&d);
    *code = d.ddRVal;
    *out = d.lpSurfData;
    return r;
  }
  DWORD UnlockReturn(Surface& s, HRESULT* code) {
    DD_UNLOCKDATA d{};
    d.lpDD = &dd, d.lpDDSurface = &s.l, d.ddRVal = kUntouched;
    const DWORD r = DdUnlock(&d);
    *code = d.ddRVal;
    return r;
  }
  VideoLockEntries video;
};

// A FourCC surface the image claims is the image's to lock and unlock: its answers come back as they are.
TEST_F(SurfLockVideoTest, ClaimedFourccSurfacesAreLockedByTheImage) {
  // The surface is locked without having been created by the driver and has no record. The claim
  // alone decides, so the driver must ask the image before it looks for a record.
  Surface s(64, 64, DDSCAPS_OFFSCREENPLAIN, Fourcc(MakeFourcc('Y', 'U', 'Y', '2')));
  video.claims = 1, video.lockB = 0x1234, video.unlockB = 0x5678;
  HRESULT code;
  PVOID at;
  EXPECT_EQ(LockReturn(s, &code, &at), 0x1234u);
  ASSERT_EQ(video.calls.size(), 2u);
  EXPECT_EQ(video.calls[0], (std::pair<ULONG, PVOID>{11, &s.g}));
  EXPECT_EQ(video.calls[1].first, 8u);
  EXPECT_EQ(code, kUntouched) << "the image sets the result";
  EXPECT_EQ(UnlockReturn(s, &code), 0x5678u);
  EXPECT_EQ(video.calls.back().first, 9u);
  // An RGB surface is never offered to the image.
  Surface rgb(64, 64, DDSCAPS_OFFSCREENPLAIN);
  ASSERT_EQ(Create({&rgb}, &code), static_cast<DWORD>(DDHAL_DRIVER_HANDLED));
  // Creating the surface may have called the image, so the list is emptied first. The check at the
  // end then covers the lock and unlock only.
  video.calls.clear();
  EXPECT_EQ(LockReturn(rgb, &code, &at), static_cast<DWORD>(DDHAL_DRIVER_HANDLED));
  EXPECT_EQ(code, S_OK);
  UnlockReturn(rgb, &code);
  EXPECT_TRUE(video.calls.empty());
  Destroy(rgb);
}

// The image creates and destroys the FourCC surfaces it claims; overlay lists are told to it.
TEST_F(SurfLockVideoTest, ClaimedFourccSurfacesAreCreatedAndDestroyedByTheImage) {
  video.claims = 1;
  Surface a(64, 64, DDSCAPS_OVERLAY, Fourcc(MakeFourcc('Y', 'U', 'Y', '2')));
  Surface b(64, 64, DDSCAPS_OVERLAY, Fourcc(MakeFourcc('Y', 'U', 'Y', '2')));
  HRESULT code;
  EXPECT_EQ(Create({&a, &b}, &code), 0x66u) << "entry 6's answer is the callback's";
  EXPECT_EQ(code, S_OK);
  EXPECT_EQ(a.record(), nullptr) << "the driver made no record";
  // Three calls for two surfaces: the claim is asked with the first surface's global record, the
  // image creates the whole list at once, and entry 32 learns the count.
  ASSERT_EQ(video.calls.size(), 3u);
  EXPECT_EQ(video.calls[0], (std::pair<ULONG, PVOID>{11, &a.g}));
  EXPECT_EQ(video.calls[1].first, 6u);
  EXPECT_EQ(video.calls[2], (std::pair<ULONG, PVOID>{32, reinterpret_cast<PVOID>(2)}));
  video.calls.clear();
  DD_DESTROYSURFACEDATA d{};
  d.lpDD = &dd, d.lpDDSurface = &a.l;
  EXPECT_EQ(DdDestroySurface(&d), 0x77u);
  ASSERT_EQ(video.calls.size(), 3u);
  EXPECT_EQ(video.calls[1].first, 7u);
  // The driver has no record for this surface and so no stored overlay object, which is why entry
  // 33 is handed null. DriverMadeSurfacesCarryTheImagesObjects shows the other case.
  EXPECT_EQ(video.calls[2], (std::pair<ULONG, PVOID>{33, nullptr}));
  // Without the claim the driver makes the surface itself.
  video.claims = 0;
  Surface plain(64, 64, DDSCAPS_OFFSCREENPLAIN, Fourcc(MakeFourcc('Y', 'U', 'Y', '2')));
  EXPECT_EQ(Create({&plain}, &code), static_cast<DWORD>(DDHAL_DRIVER_HANDLED));
  EXPECT_EQ(code, S_OK);
  EXPECT_NE(plain.record(), nullptr);
  Destroy(plain);
}

// Drops the data and keeps the entry numbers, so that an order of calls can be compared with a
// plain list.
std::vector<ULONG> EntriesOf(const VideoLockEntries& v) {
  std::vector<ULONG> out;
  for (const auto& c : v.calls) out.push_back(c.first);
  return out;
}

// Surfaces the driver makes get the image's per-surface object (entry 45) and give it back when their
// records go (entry 46); an overlay list is made known (34, then 32 with its count) and its
// destruction told (36, then 33); YUV lists are announced (35).
TEST_F(SurfLockVideoTest, DriverMadeSurfacesCarryTheImagesObjects) {
  Surface a(64, 64, DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY, Fourcc(MakeFourcc('Y', 'U', 'Y', '2')));
  Surface b(64, 64, DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY, Fourcc(MakeFourcc('Y', 'U', 'Y', '2')));
  HRESULT code;
  ASSERT_EQ(Create({&a, &b}, &code), static_cast<DWORD>(DDHAL_DRIVER_HANDLED));
  ASSERT_EQ(code, S_OK);
  std::vector<ULONG> entries = EntriesOf(video);
  // The claim questions are taken out so that the comparison does not depend on how often the
  // driver asks them.
  entries.erase(std::remove(entries.begin(), entries.end(), 11u), entries.end());
  // Entry 45 runs once for each surface, and the three list calls follow once each for the pair.
  EXPECT_EQ(entries, (std::vector<ULONG>{45, 45, 34, 32, 35}));
  EXPECT_EQ(a.record()->pVideoObject, reinterpret_cast<PVOID>(0x4500));
  EXPECT_EQ(b.record()->pVideoObject, reinterpret_cast<PVOID>(0x4501));
  const PVOID overlayObject = reinterpret_cast<PVOID>(0x3202);
  EXPECT_EQ(a.record()->pOverlayObject, overlayObject);
  EXPECT_EQ(b.record()->pOverlayObject, overlayObject);
  video.calls.clear();
  Destroy(a);
  entries = EntriesOf(video);
  entries.erase(std::remove(entries.begin(), entries.end(), 11u), entries.end());
  entries.erase(std::remove(entries.begin(), entries.end(), 22u), entries.end());
  // The overlay's end is told first and the surface's own object is released last, while the
  // record still holds it.
  EXPECT_EQ(entries, (std::vector<ULONG>{36, 33, 46}));
  EXPECT_EQ(video.calls.back().second, reinterpret_cast<PVOID>(0x4500));
  // Entry 33 gets back what entry 32 gave, from whichever record of the list goes.
  auto gone = std::find_if(video.calls.begin(), video.calls.end(), [](const auto& c) { return c.first == 33; });
  ASSERT_NE(gone, video.calls.end());
  EXPECT_EQ(gone->second, overlayObject);
  video.calls.clear();
  Destroy(b);
  gone = std::find_if(video.calls.begin(), video.calls.end(), [](const auto& c) { return c.first == 33; });
  ASSERT_NE(gone, video.calls.end());
  // The second surface still carries the shared object after the first has gone, so its
  // destruction reports the same value once more.
  EXPECT_EQ(gone->second, overlayObject);
}

// The image's refusals: entry 34 fails the overlay list, entry 45 fails the surface, entry 24 refuses
// an overlay at CanCreateSurface; nothing is left behind.
TEST_F(SurfLockVideoTest, TheImageCanRefuseSurfaces) {
  HRESULT code;
  video.overlayCreate = static_cast<LONG>(E_ACCESSDENIED);
  Surface o(64, 64, DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY);
  Create({&o}, &code);
  EXPECT_EQ(code, E_ACCESSDENIED);
  // The failure comes after the surface itself was made, so the driver has to free it again and
  // clear the pointer in the surface.
  EXPECT_EQ(o.record(), nullptr);
  video.overlayCreate = 0;
  video.surfaceObject = static_cast<LONG>(DDERR_OUTOFMEMORY);
  Surface p(64, 64, DDSCAPS_OFFSCREENPLAIN);
  Create({&p}, &code);
  EXPECT_EQ(code, DDERR_OUTOFMEMORY);
  EXPECT_EQ(p.record(), nullptr);
  video.surfaceObject = 0;

  DDSURFACEDESC desc{};
  desc.dwSize = sizeof(desc), desc.dwWidth = 64, desc.dwHeight = 64;
  desc.ddsCaps.dwCaps = DDSCAPS_OVERLAY;
  desc.ddpfPixelFormat = Rgb32();
  DD_CANCREATESURFACEDATA can{};
  can.lpDD = &dd, can.lpDDSurfaceDesc = &desc;
  video.overlayCheck = static_cast<LONG>(DDERR_SURFACEBUSY);
  DdCanCreateSurface(&can);
  EXPECT_EQ(can.ddRVal, DDERR_SURFACEBUSY);
  EXPECT_EQ(video.calls.back(), (std::pair<ULONG, PVOID>{24, &desc}));
  video.overlayCheck = 0;
  DdCanCreateSurface(&can);
  // Requires only that the image's refusal is gone; whatever else the driver decides about this
  // description is not part of the test.
  EXPECT_NE(can.ddRVal, DDERR_SURFACEBUSY);
}

// Overlays are offered to the image first; 1 means it locked them. Its busy test refuses the lock.
TEST_F(SurfLockVideoTest, OverlayLocksAskTheImageFirst) {
  Surface o(64, 64, DDSCAPS_OVERLAY | DDSCAPS_VIDEOMEMORY);
  HRESULT code;
  Create({&o}, &code);
  ASSERT_EQ(code, S_OK);
  ASSERT_TRUE(o.record()->ulCaps & DDSCAPS_OVERLAY);
  struct Case {
    LONG lockA, busy;
    DWORD returned;
    HRESULT result;
    bool mapped;
  } cases[] = {
      {1, 0, 1, kUntouched, false},
      {0, 0, DDHAL_DRIVER_HANDLED, S_OK, true},
      {0, 1, DDHAL_DRIVER_HANDLED, DDERR_WASSTILLDRAWING, false},
  };
  for (const Case& c : cases) {
    video.lockA = c.lockA, video.busy = c.busy, video.calls.clear();
    PVOID at = nullptr;
    EXPECT_EQ(LockReturn(o, &code, &at), c.returned) << c.lockA << c.busy;
    EXPECT_EQ(code, c.result) << c.lockA << c.busy;
    EXPECT_EQ(at != nullptr, c.mapped) << c.lockA << c.busy;
    ASSERT_FALSE(video.calls.empty());
    EXPECT_EQ(video.calls[0].first, 37u);
    // Unlocks after the one case in which the driver really mapped the memory, so the lock count
    // must return to zero before the next case.
    if (c.mapped) {
      video.unlockA = 0;
      EXPECT_EQ(UnlockReturn(o, &code), static_cast<DWORD>(DDHAL_DRIVER_HANDLED));
      EXPECT_EQ(code, S_OK);
      EXPECT_EQ(video.calls.back().first, 38u);
      EXPECT_EQ(o.record()->Alloc.ulLockCount, 0u);
    }
  }
  EXPECT_EQ(o.record()->Alloc.ulLockCount, 0u) << "refused locks hold no mapping";
  // Cleared before the destruction, which may ask the image's busy test as well.
  video.busy = 0;
  Destroy(o);
}

// A texture's lock waits for the GPU's last use of it; it does not only look at the fence.
TEST_F(SurfCreateTest, TextureLockWaitsForItsFence) {
  vCmdBufInit(device.get());
  // The simulated processor now runs only when a wait asks it to. Otherwise the work could be
  // finished before the lock, and the test could not tell a wait from a mere look at the fence.
  processor.SetAutoRun(false);
  device->Ks.Settings.ulUseQSWait = 1;  // waits ask the processor to run
  Surface t(64, 64, DDSCAPS_TEXTURE);
  HRESULT code;
  Create({&t}, &code);
  ASSERT_EQ(code, S_OK);
  ASSERT_NE(WriteOneDword(), 0u);
  // Ties the texture to the current command buffer before it is submitted, so its fence is the one
  // that this buffer will complete.
  vSurfTrackUse(t.record(), device->CmdBufs.pCmdBufCur);
  ASSERT_TRUE(t.record()->ulSurfFlags & SURF_FLAG_FENCE_VALID);
  // Saved now because the lock clears the fence's valid flag, and the number is needed afterwards
  // to ask whether the GPU has reached it.
  const ULONG fence = t.record()->ulFence;
  vCmdBufSubmitCurrent(device->CmdBufs.pCmdBufCur);
  ASSERT_EQ(ulFenceWait(fence, device.get(), FALSE, 2), 0u) << "the GPU has not run it yet";
  PVOID at;
  ASSERT_EQ(Lock(t, nullptr, 0, &at), S_OK);
  EXPECT_FALSE(t.record()->ulSurfFlags & SURF_FLAG_FENCE_VALID);
  EXPECT_EQ(ulFenceWait(fence, device.get(), FALSE, 2), 1u) << "the lock waited for the GPU";
  Unlock(t);
  Destroy(t);
  vCmdBufTeardown(device.get());
}

// The change marks of a texture: on the chain head, or on every face of a cube; nothing without a texture.
TEST(SurfMarks, MarkDirtyAndClearPendingWorkOnTheChainHeadsTexture) {
  SurfRecord faces[TEX_FACES] = {}, level{};
  TexRecord tex{};
  // apLevel holds all faces one after another with TEX_LEVELS slots each, so f * TEX_LEVELS is the
  // largest level of face f.
  for (ULONG f = 0; f < TEX_FACES; ++f) tex.apLevel[f * TEX_LEVELS] = &faces[f];
  level.pChainTop = &faces[0];
  struct Case {
    ULONG texFlags;
    bool hasTex;
    ULONG head3, otherFace3;
  } cases[] = {
      {0, false, 0x20000400, 0},
      {0, true, 0x200, 0},
      {TEX_FLAG_CUBE, true, 0x200, 0x200},
  };
  for (const Case& c : cases) {
    for (SurfRecord& f : faces) f.ulSurfFlags3 = 0;
    // Only the head starts with bits set. With no texture record they must stay as they are. With
    // one, the two calls together turn 0x20000400 into 0x200, and on a cube the other faces go
    // from 0 to 0x200.
    faces[0].ulSurfFlags3 = 0x20000400;
    faces[0].pTexRecord = c.hasTex ? &tex : nullptr;
    tex.ulFlags = c.texFlags;
    // The function reaches the head through pChainTop but returns the surface it was given, not
    // the head.
    EXPECT_EQ(pSurfMarkDirty(&level), &level);
    pSurfClearTexPending(&level);
    EXPECT_EQ(faces[0].ulSurfFlags3, c.head3) << c.texFlags << c.hasTex;
    EXPECT_EQ(faces[3].ulSurfFlags3, c.otherFace3) << c.texFlags << c.hasTex;
    EXPECT_EQ(level.ulSurfFlags3, 0u) << "a level's own flags stay";
  }
}

TEST(VideoFourcc, PlanarAndPackedCodes) {
  struct Case {
    ULONG code;
    BOOL yuv;
    ULONG planar;
  };
  for (const Case c : {Case{MakeFourcc('N', 'V', '1', '2'), TRUE, 1}, Case{MakeFourcc('I', 'Y', 'U', 'V'), TRUE, 1},
                       Case{MakeFourcc('Y', 'V', 'U', '9'), TRUE, 1}, Case{MakeFourcc('Y', 'U', 'Y', '2'), TRUE, 0},
                       Case{MakeFourcc('A', 'Y', 'U', 'V'), TRUE, 0}, Case{MakeFourcc('D', 'X', 'T', '1'), FALSE, 7}}) {
    // A marker that is neither 0 nor 1. For DXT1, which is not a YUV code, the function must leave
    // the output alone, so 7 is expected back.
    ULONG planar = 7;
    EXPECT_EQ(bIsYuvFourCCPlanar(c.code, &planar), c.yuv) << c.code;
    EXPECT_EQ(planar, c.planar) << c.code;
    // The plain form of the question has to agree with the planar form for every code.
    EXPECT_EQ(bIsYuvFourCC(c.code), c.yuv);
  }
}

}  // namespace
}  // namespace memtest

// Multisample companions and target binding: sharing, compatibility, the clear step's load rule, the
// deferred depth clear, the switch between companions and single-sample surfaces, creation failures and
// the surface-record copy. The layer's slots 40, 41, 44, 49, 50 and 51 record what reaches them; the
// multisample surfaces get storage from the display driver's memory manager.
#include <bit>
#include <deque>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/obj_pool.h"
#include "core/surf_create.h"
#include "core/surf_side.h"
#include "core/blt.h"
#include "d3d/d3d_msaa.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_fixture.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "ddi/ddraw_surface.h"
#include "mgpu/rules.h"
#include "mgpu/sync.h"
#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"

namespace d3dtest {
namespace {

// What the layer's slots saw, in order: "create", "clear F", "resolve", "copy", "draw".
std::vector<std::string> g_events;
// A refusal makes RecCreate return before it fills any result. SetUp puts S_OK back before each
// test, but a test that loops over rows has to reset it itself between a refused creation and one
// that should succeed.
HRESULT g_createAnswer = S_OK;
ULONG g_createSize = 0;  // the multisample surface's size slot 49 answers; 0 for its own
std::vector<ULONG> g_slotMasks;  // the top of the GPU-mask stack at each clear, resolve and load
DeviceRecord* g_device = nullptr;
// Reads the stack through g_device, because the slots that log masks get a context and no device.
// A depth of -1 means the stack is empty and is logged as 0, so a slot that runs without any
// pushed mask still adds one entry to the list.
void SeeMask() {
  const GpuMaskStack& m = g_device->MaskStack;
  g_slotMasks.push_back(m.lDepth >= 0 ? m.aulEntry[m.lDepth] : 0);
}
// RecClear overwrites this on each call, so it holds the depth of the last clear only. For a
// colour clear it holds whatever depth was passed along.
FLOAT g_clearDepth = 0;
RECTL g_clearRect{};

extern "C" {
ULONG g_createHeight = 0;  // the multisample surface's height as slot 49 sees it
std::vector<ULONG> g_candidateKinds;  // the placements slot 49 was offered, last call
// The event, the offered placements and the height are noted before the answer is looked at, so a
// refused creation still leaves its trace. The test of non-local placements depends on this: it
// has slot 49 fail every time and reads only the offer.
HRESULT APIENTRY RecCreate(D3dContext*, SurfRecord* single, SurfRecord* ms, AllocRequest* candidates, ULONG* result) {
  g_events.push_back("create");
  g_candidateKinds.assign(candidates->aulKind, candidates->aulKind + candidates->ulKindCount);
  g_createHeight = ms->ulHeight;
  if (g_createAnswer != S_OK) return g_createAnswer;
  result[0] = single->ulWidth;
  result[1] = single->ulHeight;
  result[4] = single->ulWidth * 4;
  // With g_createSize at 0 the size is that of 4-byte pixels times the samples: a 64 by 16 surface
  // with 4 samples asks for 64 * 16 * 4 * 4 = 16384 bytes. A test sets another size to make the
  // allocation that follows a successful answer fail.
  result[5] = g_createSize ? g_createSize : single->ulWidth * single->ulHeight * 4 * ms->ulSampleCount;
  result[6] = 256;  // alignment
  return S_OK;
}
// The last surface a resolve wrote to. It tells a resolve into a texture from one into the
// companion's own single-sample surface, which the event list alone would both show as "resolve".
const SurfRecord* g_resolveDestination = nullptr;
HRESULT APIENTRY RecResolve(D3dContext*, SurfRecord* destination, SurfRecord*) {
  g_events.push_back("resolve");
  g_resolveDestination = destination;
  SeeMask();
  return S_OK;
}
// Stands for the load, the way opposite to RecResolve: the single-sample image goes into the
// multisample surface. In the event lists "copy" therefore means that a pending load was carried
// out.
HRESULT APIENTRY RecCopy(D3dContext*, SurfRecord*, SurfRecord*) {
  g_events.push_back("copy");
  SeeMask();
  return S_OK;
}
// The flags become part of the event text: 1 is colour, 2 depth and 4 stencil, so "clear 6" is
// depth and stencil together. The rectangle is kept only when one is passed; otherwise g_clearRect
// still holds an earlier clear's, so a test that checks it late empties it first.
HRESULT APIENTRY RecClear(D3dContext*, ULONG flags, ULONG, FLOAT depth, ULONG, const RECTL* r, ULONG) {
  g_events.push_back("clear " + std::to_string(flags));
  SeeMask();
  g_clearDepth = depth;
  if (r) g_clearRect = *r;
  return S_OK;
}
// Slots 11, 12, 13 and 20 of a depth surface's move; `g_watched` is the application's record.
const SurfRecord* g_watched = nullptr;
// SetUp resets neither this nor g_watched. A test that changes them must put them back at its end,
// or the next test that installs these slots would see a refusal or compare against a record that
// is gone.
HRESULT g_surfaceCreateAnswer = S_OK;
// Every record but the watched one reads "new". While g_watched is null, as in the test of blits
// into a multisampled target, source and destination both read "new", and "blit new to new" says
// only that one blit took place.
std::string Who(const SurfRecord* s) { return s == g_watched ? "depth" : "new"; }
// The event carries the placement only when exactly one is offered, and 0 otherwise. "surface
// create 2" thus proves that the move asked for kind 2 alone, with no fallback to another
// placement. As in RecCreate, the event comes before the refusal.
HRESULT APIENTRY RecSurfaceCreate(DeviceRecord*, SurfRecord* s, PVOID list, PVOID request) {
  const auto* kinds = static_cast<const PlacementList*>(list);
  g_events.push_back("surface create " + std::to_string(kinds->ulCount == 1 ? kinds->aulKind[0] : 0));
  if (g_surfaceCreateAnswer != S_OK) return g_surfaceCreateAnswer;
  auto* r = static_cast<SurfCreateRequest*>(request);
  r->ulPitch = s->ulWidth * 4;
  r->ulSize = s->ulWidth * s->ulHeight * 4;
  r->ulAlignment = 256;
  return S_OK;
}
HRESULT APIENTRY RecSurfaceFinish(DeviceRecord*, SurfRecord* s, LONG) {
  g_events.push_back("finish " + Who(s));
  return S_OK;
}
// Logs the watched record alone, because other surfaces also pass through this slot when they are
// let go and would make the expected lists depend on that.
HRESULT APIENTRY RecSurfaceDestroy(DeviceRecord*, SurfRecord* s) {
  if (s == g_watched) g_events.push_back("destroy depth");
  return S_OK;
}
LONG APIENTRY RecBlt(DeviceRecord*, DdRectRequest* r) {
  g_events.push_back("blit " + Who(r->pSrc) + " to " + Who(r->pDst));
  return S_OK;
}
// This slot and the next two accept the call without logging it, so the event lists hold just the
// creations, clears, resolves, copies, blits and draws that the tests compare.
HRESULT APIENTRY RecTarget(D3dContext*, ULONG, SurfRecord*) { return S_OK; }
HRESULT APIENTRY RecDepth(D3dContext*) { return S_OK; }
HRESULT APIENTRY RecSurface(DeviceRecord*, SurfRecord*) { return S_OK; }
HRESULT APIENTRY RecDraw(D3dContext*, ULONG, ULONG, ULONG) {
  g_events.push_back("draw");
  return S_OK;
}
}

// A render target or depth surface as the runtime enters it under a handle.
struct Target {
  SurfRecord record{};
  DD_SURFACE_GLOBAL global{};
  DD_SURFACE_LOCAL local{};
  DD_SURFACE_MORE more{};
  BYTE memory[64]{};
  Target(ULONG handle, ULONG caps) {
    Reset(handle, caps);
  }
  // Links the runtime's structures to one another and to the driver record, all by addresses
  // inside this same object. A Target must therefore stay where it was built: after a copy or a
  // move the pointers would still lead into the old object.
  void Reset(ULONG handle, ULONG caps) {
    more.dwSurfaceHandle = handle;
    local.lpGbl = &global;
    local.lpSurfMore = &more;
    local.ddsCaps.dwCaps = caps;
    // Only gives the surface an address that is not null. The array has 64 bytes while the
    // described surface spans 256 * 16 = 4096, so no pixels may be written through it.
    global.fpVidMem = reinterpret_cast<ULONG_PTR>(memory);
    global.wWidth = 64;
    global.wHeight = 16;
    global.lPitch = 256;
    // In the order of DDPIXELFORMAT: the structure's size, the RGB and alpha flags, no
    // four-character code, 32 bits, then the red, green, blue and alpha masks. This is the layout
    // of format 21, the default in Enter, and 64 pixels of 4 bytes give the pitch of 256.
    global.ddpfSurface = {32, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    record.ulCaps = caps;
    // The driver finds its record through this word, so binding the handle later puts the address
    // of this very record into the target slot. The tests rely on that when they compare apTarget
    // entries with &a.record.
    global.dwReserved1 = reinterpret_cast<ULONG_PTR>(&record);
  }
};
constexpr ULONG kColour = DDSCAPS_3DDEVICE | DDSCAPS_VIDEOMEMORY;
constexpr ULONG kDepth = DDSCAPS_ZBUFFER | DDSCAPS_VIDEOMEMORY;

// Adds to a ready context what companions need: memory to allocate from, a pool for the
// multisample surface records, and recording functions in the layer's slots. A test enters targets
// under handles, binds them, and then compares g_events with the exact list of calls it expects.
// Settings and device fields that a test changes for multi-GPU modes are put back by that test.
class D3dMsaaTest : public D3dContextFixture {
 protected:
  // Two GPUs taking frames in turn, the current frame on GPU 1.
  void AlternateFramesOnTwoGpus() {
    // Frame slot 0 belongs to mask 1 and slot 1 to mask 2, so with the frame index at 1 the
    // current mask is 2 and the mask for both GPUs is 3. Tests that call this put the mode, the
    // index and the GPU count back and set the mask stack's depth to -1 before they end.
    device->ulAfrMode = 1;
    device->ulGpuCount = 2;
    device->ulGpusPerFrame = 1;
    device->ulFrameSlots = 2;
    device->aulFrameMask[0] = 1;
    device->aulFrameMask[1] = 2;
    device->ulFrameIndex = 1;
  }
  // The base comes first, since it provides the device that everything below writes to. The slots
  // and the pool have to be in place before the first target is bound, because that binding may
  // already create a companion.
  void SetUp() override {
    D3dContextFixture::SetUp();
    vidmem.Open(device);
    vPoolInit(FALSE, sizeof(SurfRecord), &surfPool, 0);
    device->pSurfPool = &surfPool;
    // Makes target index 3 the last valid one and 4 the first refused. Tests that bind a second
    // colour target need a value above 1.
    device->D3d.Caps.NumSimultaneousRTs = 4;
    Setting(SET_FBINVEnable) = 0;
    HwlDispatchTable& t = device->Hwl;
    t.pfnMsaaSurfaceCreate = reinterpret_cast<HwlOp>(&RecCreate);
    t.pfnMsaaResolve = reinterpret_cast<HwlOp>(&RecResolve);
    t.pfnTargetCopy = reinterpret_cast<HwlOp>(&RecCopy);
    t.pfnClear = reinterpret_cast<HwlOp>(&RecClear);
    t.pfnSetRenderTarget = reinterpret_cast<HwlOp>(&RecTarget);
    t.pfnSetDepthStencil = reinterpret_cast<HwlOp>(&RecDepth);
    t.pfnSurfaceAllocMetadata = reinterpret_cast<PFN_HWL_SURFACE>(&RecSurface);
    t.pfnSurfaceDestroy = reinterpret_cast<PFN_HWL_SURFACE>(&RecSurface);
    // These logs are file-level variables and survive from test to test. They are emptied last, so
    // that nothing the set-up itself caused shows up in a test's first comparison.
    g_events.clear();
    g_createAnswer = S_OK;
    g_createSize = 0;
    g_device = device;
    g_slotMasks.clear();
  }
  // The order matters. Destroying the context lets its companions go, which returns their surface
  // records to the pool and their storage to the memory manager; only then can the count be
  // checked, the pool destroyed and the memory closed. The call at the end goes to D3dFixture
  // directly, past the context fixture, as the context and the local are already gone.
  void TearDown() override {
    if (ctx) Destroy(ctx);
    ctx = nullptr;
    EXPECT_EQ(surfPool.ulCount, 0u);  // every multisample surface went with its companion
    DestroyLocal();
    vPoolDestroy(&surfPool);
    vidmem.Close(device);
    D3dFixture::TearDown();
  }
  // Enters the surface under its handle with the given samples and format.
  void Enter(Target& s, ULONG samples, ULONG format = 21) {
    // The answer starts as E_FAIL, so an attach that never writes it fails the assertion. An
    // assertion that fails in here ends only this helper, not the calling test, which then goes on
    // with an unfinished target.
    DD_CREATESURFACEEXDATA req{0, &ddLocal, &s.local, E_FAIL};
    vSurfCreateAttach(device, &req);
    ASSERT_EQ(req.ddRVal, S_OK);
    // Written after the attach, so that these values stand whatever the attach put there. Tests
    // that need another width or placement change the record after calling this, and before the
    // bind that reads it.
    s.record.ulSampleCount = samples;
    s.record.ulFormatCode = format;
    s.record.ulWidth = 64;
    s.record.ulHeight = 16;
  }
  // Targets outlive the context, which still names them when it is destroyed.
  Target& Make(ULONG handle, ULONG caps) { return targets.emplace_back(handle, caps); }
  // The record keeps the link as an untyped pointer, hence the cast. Null means the surface has no
  // companion. The result is valid only while the companion lives, so tests ask again after a
  // switch that may have released it.
  MsaaCompanion* CompanionOf(const Target& s) { return static_cast<MsaaCompanion*>(s.record.pMsaaCompanion); }
  // Op 42 over the viewport, without rectangles.
  HRESULT ClearViewport(ULONG flags, FLOAT depth) {
    // The words are the flags, the colour, the depth as raw float bits and the stencil. Bit 8 goes
    // with the rectangle count of 0 passed below and makes the operation work over the viewport.
    // The depth is copied bytewise, since an assignment would turn 0.5 into the integer 0.
    ULONG record[4] = {flags | 8, 0xFF00FF00, 0, 0};
    std::memcpy(&record[2], &depth, 4);
    return dDp2SurfaceOp(ctx, 42, reinterpret_cast<const BYTE*>(record), 0);
  }
  ULONG Companions() const { return ctx->CompanionPool.ulCount; }

  VidMemServices vidmem;
  sim::CommandProcessor& processor = vidmem.processor;
  sim::KernelServicesAccel3d& services = vidmem.services;
  ObjPool surfPool{};
  // A deque, because emplace_back leaves references to earlier elements valid. A vector would move
  // the targets as it grows and break both the references that tests hold and the pointers inside
  // each Target.
  std::deque<Target> targets;
};

// Binding the first target creates the companion; the second surface asks for one without being
// bound and is handed the same, with the count at 2. Releasing the second must clear its own link
// and lower the count to 1, but leave the multisample surface in place, as the context still draws
// into it.
TEST_F(D3dMsaaTest, EqualTargetsShareOneCompanionUntilTheLastReferenceGoes) {
  Target& a = Make(0x201, kColour);
  Target& b = Make(0x202, kColour);
  Enter(a, 4);
  Enter(b, 4);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  MsaaCompanion* c = CompanionOf(a);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(ctx->ulMsaaFlags & MSAA_FLAG_ON);
  EXPECT_EQ(ctx->ulSampleCount, 4u);
  EXPECT_EQ(ctx->apTarget[0], c->pMsaaSurface);  // the layer draws into the multisample surface
  EXPECT_EQ(c->pSingle, &a.record);
  EXPECT_TRUE(c->pMsaaSurface->ulSurfFlags2 & 0x10);
  // A new colour companion is cleared to 0 over its whole size.
  EXPECT_EQ(g_events, (std::vector<std::string>{"create", "clear 1"}));
  // The rectangle has to be the whole 64 by 16 surface. The viewport must not limit this first
  // clear, or the pixels outside it would start with undefined samples.
  EXPECT_EQ(g_clearRect.right, 64);
  EXPECT_EQ(g_clearRect.bottom, 16);

  ASSERT_EQ(dMsaaCompanionGet(ctx, &b.record), S_OK);
  EXPECT_EQ(CompanionOf(b), c);
  EXPECT_EQ(c->ulRefCount, 2u);
  EXPECT_EQ(Companions(), 1u);
  EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "create"), 1);

  vMsaaCompanionRelease(&b.record, ctx, FALSE);
  EXPECT_EQ(CompanionOf(b), nullptr);
  EXPECT_EQ(c->ulRefCount, 1u);
  EXPECT_EQ(Companions(), 1u);
  EXPECT_NE(c->pMsaaSurface, nullptr);
}

// A companion shared by several surfaces has a link from each of them, while only one is bound.
// Clearing the links of bound targets alone would leave the second surface pointing at a freed
// companion, which its next use would follow.
TEST_F(D3dMsaaTest, DestroyingTheContextLeavesNoSurfaceLinkedToItsCompanions) {
  Target& a = Make(0x201, kColour);
  Target& b = Make(0x202, kColour);
  Enter(a, 4);
  Enter(b, 4);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  ASSERT_EQ(dMsaaCompanionGet(ctx, &b.record), S_OK);  // shared, but bound to nothing
  ASSERT_NE(CompanionOf(b), nullptr);
  Destroy(ctx);
  ctx = nullptr;
  EXPECT_EQ(CompanionOf(a), nullptr);
  EXPECT_EQ(CompanionOf(b), nullptr);
  EXPECT_FALSE(a.record.ulSurfFlags & SURF_FLAG_MSAA_COMPANION);
}

TEST_F(D3dMsaaTest, CompatibilityNeedsEqualSizeSamplesAndASharedFormat) {
  struct Row {
    ULONG format, samples, width;
    BOOL shares;
  };
  // Formats 21 and 22 differ only in whether the top byte is alpha, so they can share; 23 is a
  // 16-bit format and cannot. The last row pairs a sharing format with 2 samples, which shows that
  // a good format does not excuse a different sample count.
  const Row rows[] = {{21, 4, 64, TRUE},  {22, 4, 64, TRUE},  {23, 4, 64, FALSE},
                      {21, 2, 64, FALSE}, {21, 4, 32, FALSE}, {22, 2, 64, FALSE}};
  SurfRecord ms{};
  ms.ulFormatCode = 21;
  ms.ulSampleCount = 4;
  ms.ulWidth = 64;
  ms.ulHeight = 16;
  ms.ulBpp = 32;
  for (const Row& r : rows) {
    SurfRecord s = ms;
    s.ulFormatCode = r.format;
    s.ulSampleCount = r.samples;
    s.ulWidth = r.width;
    EXPECT_EQ(bMsaaCompanionCompatible(&ms, &s, ctx), r.shares) << r.format << " " << r.samples << " " << r.width;
  }
  SurfRecord s = ms;
  s.ulFormatCode = 22;
  ctx->Msaa.ulShareMask = 4;  // the class of ordinary targets never shares
  EXPECT_FALSE(bMsaaCompanionCompatible(&ms, &s, ctx));
  // The mask goes back to 0 first. Format 22 shared under that mask in the second row, so the
  // refusal that follows can come only from the depth buffer flag, which the other record lacks.
  ctx->Msaa.ulShareMask = 0;
  s.ulCaps = DDSCAPS_ZBUFFER;  // a depth buffer shares only with depth buffers
  EXPECT_FALSE(bMsaaCompanionCompatible(&ms, &s, ctx));
}

TEST_F(D3dMsaaTest, AColourClearOfTheWholeViewportCancelsAPendingLoadASmallerOneLoadsFirst) {
  Target& a = Make(0x201, kColour);
  Enter(a, 4);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  MsaaCompanion* c = CompanionOf(a);
  ASSERT_NE(c, nullptr);
  // The fields are left, top, width and height, so the right edge is 8 + 32 = 40 and the bottom 4
  // + 8 = 12. The last row below passes 32 and 8 as edges instead: that rectangle covers only 24
  // by 4 pixels, so the samples around it still need the load.
  ctx->Viewport = {8, 4, 32, 8, 0.0f, 1.0f};
  struct Row {
    const char* name;
    RECTL rect;
    bool loads;
  };
  const Row rows[] = {
      {"the viewport", {8, 4, 40, 12}, false},
      {"a smaller rectangle", {8, 4, 20, 12}, true},
      {"right and bottom at the viewport's width and height", {8, 4, 32, 8}, true},
  };
  for (const Row& r : rows) {
    g_events.clear();
    // Set again for each row, because both outcomes drop the pending bit: a full clear makes the
    // load needless, and a smaller one carries it out. What separates them is whether a "copy" was
    // logged.
    c->ulFlags |= MSAA_COMPANION_RESOLVED | MSAA_COMPANION_LOAD_PENDING;
    EXPECT_EQ(dMsaaClearPrepare(ctx, 1, 0, 0.0f, 0, &r.rect, 1), S_OK) << r.name;
    EXPECT_EQ(g_events == std::vector<std::string>{"copy"}, r.loads) << r.name;
    EXPECT_FALSE(c->ulFlags & MSAA_COMPANION_LOAD_PENDING) << r.name;
  }
}

// A blit into a multisampled target with a load pending: one over the whole surface makes the load
// needless, a partial one loads first; nothing loads when nothing is pending.
TEST_F(D3dMsaaTest, ABlitOverTheWholeTargetCancelsAPendingLoadAPartialOneLoadsFirst) {
  device->Hwl.pfnBlt = reinterpret_cast<PFN_HWL_DEVICE_PTR>(&RecBlt);
  Target& a = Make(0x201, kColour);
  Target& b = Make(0x202, kColour);
  Enter(a, 4);
  // No samples, so the blit's source has no companion and adds no resolve or load of its own to
  // the list.
  Enter(b, 0);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  MsaaCompanion* c = CompanionOf(a);
  ASSERT_NE(c, nullptr);
  const struct Row {
    const char* name;
    RECTL rect;
    bool pending;
    std::vector<std::string> events;
  } rows[] = {
      {"the whole surface", {0, 0, 64, 16}, true, {"blit new to new"}},
      {"a part of it", {0, 0, 8, 8}, true, {"copy", "blit new to new"}},
      {"a part with nothing pending", {0, 0, 8, 8}, false, {"blit new to new"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c->ulFlags = MSAA_COMPANION_RESOLVED | (r.pending ? MSAA_COMPANION_LOAD_PENDING : 0);
    g_events.clear();
    // Op 81: source handle, source rectangle, source level, destination handle and rectangle, its level.
    ULONG record[13] = {0x202};
    // Word 0 is the source handle, words 1 to 4 its rectangle and word 5 its level; the
    // destination handle follows in word 6, its rectangle in 7 to 10 and its level in 11. Both
    // levels stay 0 from the initialiser. The same rectangle on both sides rules out scaling.
    std::memcpy(&record[1], &r.rect, sizeof(RECTL));
    record[6] = 0x201;
    std::memcpy(&record[7], &r.rect, sizeof(RECTL));
    ASSERT_EQ(dDp2SurfaceOp(ctx, 81, reinterpret_cast<const BYTE*>(record), 1), S_OK);
    EXPECT_EQ(g_events, r.events);
    EXPECT_FALSE(c->ulFlags & MSAA_COMPANION_LOAD_PENDING);
  }
}

// A depth clear can arrive when the companion it is meant for does not exist yet. The clear is
// then remembered in the context with its values, and the next draw has to create the companion,
// run the clear and only then draw; in any other order the draw would test against undefined depth
// samples.
TEST_F(D3dMsaaTest, ADeferredDepthClearRunsBeforeTheNextDraw) {
  Target& a = Make(0x201, kColour);
  Target& z = Make(0x301, kDepth);
  Enter(a, 4);
  Enter(z, 4);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  // Companions of this context come at the next draw, so the depth target has none yet.
  ctx->ulMsaaFlags |= MSAA_FLAG_AT_NEXT_DRAW;
  ASSERT_EQ(dCtxSetDepthHandle(ctx, 0x301), S_OK);
  ASSERT_EQ(CompanionOf(z), nullptr);
  const RECTL r{0, 0, 64, 16};
  g_events.clear();
  EXPECT_EQ(dMsaaClearPrepare(ctx, 2, 0, 0.75f, 0, &r, 1), S_OK);
  EXPECT_TRUE(g_events.empty());  // deferred, not cleared
  EXPECT_TRUE(ctx->ulMsaaFlags & MSAA_FLAG_DEFERRED_CLEAR);

  // Every entry points to RecDraw, so the test need not know which one the draw path picks. The
  // table is a local array, which is why the context's pointer to it is set back to null before
  // the test ends; the context lives on until TearDown.
  PFN_D3D_DRAW draws[D3D_DRAW_ENTRIES];
  for (PFN_D3D_DRAW& e : draws) e = RecDraw;
  ctx->pDrawTable = draws;
  ASSERT_EQ(dVsSetShaderLegacy(ctx, 0x42), S_OK);
  ASSERT_EQ(dDrawPrimitive(4, ctx, 1, 0, 0), S_OK);
  // The draw first gives the depth target its companion, then runs the deferred clear into it.
  EXPECT_NE(CompanionOf(z), nullptr);
  // Compares positions and not the whole list, because creating the depth companion adds events of
  // its own before the draw. Only the clear coming before the draw matters here.
  const auto clear = std::find(g_events.begin(), g_events.end(), "clear 2");
  ASSERT_NE(clear, g_events.end());
  EXPECT_LT(clear - g_events.begin(), std::find(g_events.begin(), g_events.end(), "draw") - g_events.begin());
  EXPECT_EQ(g_clearDepth, 0.75f);
  EXPECT_EQ(g_events.back(), "draw");
  EXPECT_FALSE(ctx->ulMsaaFlags & MSAA_FLAG_DEFERRED_CLEAR);
  ctx->pDrawTable = nullptr;
}

TEST_F(D3dMsaaTest, AColourClearWhileMultisamplingLeavesTheCompanionUnresolvedAndListsBothSurfaces) {
  Target& a = Make(0x201, kColour);
  Enter(a, 4);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  MsaaCompanion* c = CompanionOf(a);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(ctx->apTarget[0], c->pMsaaSurface);
  ctx->Viewport = {0, 0, 64, 16, 0.0f, 1.0f};
  c->ulFlags |= MSAA_COMPANION_RESOLVED;
  a.record.ulSurfFlags |= 0x08000000;  // content undefined
  // The used marks are taken off both surfaces first; binding may already have set them, and the
  // checks below would then pass without the clear having done anything.
  a.record.ulSurfFlags3 &= ~SURF_FLAG3_USED_BY_CMDBUF;
  c->pMsaaSurface->ulSurfFlags3 &= ~SURF_FLAG3_USED_BY_CMDBUF;
  g_events.clear();
  ASSERT_EQ(ClearViewport(1, 0.0f), S_OK);
  EXPECT_EQ(g_events, (std::vector<std::string>{"clear 1"}));
  EXPECT_FALSE(c->ulFlags & MSAA_COMPANION_RESOLVED) << "the single-sample surface no longer holds the image";
  EXPECT_FALSE(a.record.ulSurfFlags & 0x08000000) << "the surface behind target 0 is defined now";
  EXPECT_TRUE(a.record.ulSurfFlags3 & SURF_FLAG3_USED_BY_CMDBUF);
  EXPECT_TRUE(c->pMsaaSurface->ulSurfFlags3 & SURF_FLAG3_USED_BY_CMDBUF);
}

// The colour clear in the test before writes only the multisample surface, so its companion must
// stop counting as resolved. Here the depth surface is bound beside a single-sample target, both
// depth surfaces receive the same fill value, and the companion may count as resolved without a
// resolve.
TEST_F(D3dMsaaTest, ADepthClearUnderASingleSampleTargetLeavesTheDepthCompanionResolved) {
  Target& a = Make(0x201, kColour);
  Target& b = Make(0x202, kColour);
  Target& z = Make(0x301, kDepth);
  Enter(a, 4);
  Enter(b, 1);
  Enter(z, 4);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  ASSERT_EQ(dCtxSetDepthHandle(ctx, 0x301), S_OK);
  // A single-sample target in place of the first: the depth target keeps its companion.
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x202, 0), S_OK);
  MsaaCompanion* zc = CompanionOf(z);
  ASSERT_NE(zc, nullptr);
  ctx->Viewport = {0, 0, 64, 16, 0.0f, 1.0f};
  zc->ulFlags &= ~MSAA_COMPANION_RESOLVED;
  g_events.clear();
  ASSERT_EQ(ClearViewport(2, 0.5f), S_OK);
  // The companion's multisample surface is cleared first, then the single-sample one.
  EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "clear 2"), 2);
  EXPECT_TRUE(zc->ulFlags & MSAA_COMPANION_RESOLVED) << "both depth surfaces hold the same values";
}

// On a board of at most 128 MB, while the driver places memory itself, the depth surface leaves local
// video memory to its companion and takes it back once multisampling is off; its record keeps its own
// links and handle, and the record it moved through goes back to the pool.
TEST_F(D3dMsaaTest, OnASmallBoardTheDepthSurfaceMovesToNonLocalMemoryAndBack) {
  HwlDispatchTable& t = device->Hwl;
  t.pfnSurfaceCreate = RecSurfaceCreate;
  t.pfnSurfaceFinish = RecSurfaceFinish;
  t.pfnSurfaceDestroy = RecSurfaceDestroy;
  t.pfnBlt = reinterpret_cast<PFN_HWL_DEVICE_PTR>(&RecBlt);
  Target& a = Make(0x201, kColour);
  Target& z = Make(0x301, kDepth);
  g_watched = &z.record;
  // The move goes through a temporary record: create it in the new placement, finish it, copy the
  // depth image over, and destroy the old storage last. Destroying any earlier would lose the
  // image that the blit reads.
  const std::vector<std::string> moved{"surface create 2", "finish new", "blit depth to new", "destroy depth"};
  struct Row {
    const char* name;
    ULONG memoryMb, agp, kind;
    bool moves;
    HRESULT answer = S_OK;
  } rows[] = {
      {"a 128 MB board", 128, 1, 1, true},
      {"more video memory", 256, 1, 1, false},
      {"without AGP", 128, 0, 1, false},
      {"already non-local", 128, 1, 2, false},
      {"slot 11 refuses: the depth surface stays", 128, 1, 1, false, E_OUTOFMEMORY},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs a new context, since companions and the multisampling state belong to it and
    // would carry over. The targets are entered again below, and the placement is set after that,
    // so the row's own kind is what the bind sees.
    Destroy(ctx);
    ctx = Create();
    ASSERT_NE(ctx, nullptr);
    device->ullLocalMemSize = ULONGLONG{r.memoryMb} << 20;
    Setting(SET_AGPEnable) = r.agp;
    Enter(a, 4);
    Enter(z, 4);
    z.record.ulKind = r.kind;
    g_surfaceCreateAnswer = r.answer;
    // A copy of the record before the bind. The move replaces the storage behind the record, and
    // the comparison shows that the handle, its node and the flags did not come along from the
    // temporary record.
    const SurfRecord before = z.record;
    ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
    // Emptied after the colour bind and before the depth bind, so the list starts with the depth
    // companion's own creation. A refused move adds the failed "surface create 2" after it and
    // nothing more: no blit, no destroy.
    g_events.clear();
    ASSERT_EQ(dCtxSetDepthHandle(ctx, 0x301), S_OK);
    ASSERT_NE(CompanionOf(z), nullptr);
    std::vector<std::string> expected{"create"};
    if (r.moves) expected.insert(expected.end(), moved.begin(), moved.end());
    if (r.answer != S_OK) expected.push_back("surface create 2");
    EXPECT_EQ(g_events, expected);
    if (!r.moves) {
      EXPECT_EQ(z.record.ulKind, r.kind);
      continue;
    }
    EXPECT_EQ(z.record.ulKind, 2u);
    EXPECT_TRUE(z.record.Alloc.pvDriver || z.record.Alloc.hKmm);
    // The size answered by RecSurfaceCreate, 64 * 16 * 4 = 4096 bytes. Finding it in the
    // application's record shows that the new storage's description was taken over together with
    // its allocation.
    EXPECT_EQ(z.record.ulSize, 64u * 16 * 4);
    EXPECT_EQ(z.record.pHandleNode, before.pHandleNode);
    EXPECT_EQ(z.record.ulHandle, before.ulHandle);
    EXPECT_EQ(z.record.pMsaaCompanion, CompanionOf(z));
    // Bits 0x4 and 0x40 are left out of the comparison; the rest of the word must be the same as
    // before the move.
    EXPECT_EQ(z.record.ulSurfFlags & ~0x44u, before.ulSurfFlags & ~0x44u) << "its own flags stay";
    EXPECT_EQ(ctx->pDepth, CompanionOf(z)->pMsaaSurface);

    g_events.clear();
    // Switching multisampling off runs the same four steps towards placement 1 and puts the
    // single-sample surface back into the depth slot. The record then owns an allocation from the
    // test's memory manager, so it is freed below before the next row enters the record again.
    vMsaaDisable(ctx);
    EXPECT_EQ(g_events, (std::vector<std::string>{"surface create 1", "finish new", "blit depth to new",
                                                  "destroy depth"}));
    EXPECT_EQ(z.record.ulKind, 1u);
    EXPECT_EQ(ctx->pDepth, &z.record);
    bAllocFree(&z.record.Alloc, device, nullptr);
  }
  g_watched = nullptr;
  g_surfaceCreateAnswer = S_OK;
}

TEST_F(D3dMsaaTest, TwoColourTargetsSwitchMultisamplingOffAndOneSwitchesItBack) {
  Target& a = Make(0x201, kColour);
  Target& b = Make(0x202, kColour);
  Enter(a, 4);
  Enter(b, 0);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  MsaaCompanion* c = CompanionOf(a);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 1, 0x202, 0), S_OK);
  EXPECT_FALSE(ctx->ulMsaaFlags & MSAA_FLAG_ON);
  EXPECT_EQ(ctx->apTarget[0], &a.record);
  EXPECT_EQ(ctx->apTarget[1], &b.record);
  EXPECT_EQ(ctx->ulSampleCount, 0u);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(ctx->ulColorTargets, 1u);
  EXPECT_TRUE(ctx->ulMsaaFlags & MSAA_FLAG_ON);
  // Asks for the companion again and does not use c: switching multisampling off may have released
  // the old one, and the target then holds another.
  EXPECT_EQ(ctx->apTarget[0], CompanionOf(a)->pMsaaSurface);
}

TEST_F(D3dMsaaTest, AFailedCreationLeavesTheContextSingleSampleForGood) {
  Target& a = Make(0x201, kColour);
  Target& b = Make(0x202, kColour);
  // The first two rows fail in slot 49 itself. In the third the slot succeeds, but the size of
  // nearly 4 GB cannot be allocated, so the failure comes later, when a surface record already
  // exists and must be given back. 0x8876017C is DirectDraw's error for running out of video
  // memory.
  const struct Row {
    const char* name;
    HRESULT answer;  // slot 49's
    ULONG size;      // of the multisample surface, when slot 49 succeeds
    HRESULT expected;
  } rows[] = {
      {"the layer is out of video memory", static_cast<HRESULT>(0x8876017C), 0, static_cast<HRESULT>(0x8876017C)},
      {"the layer is out of memory", E_OUTOFMEMORY, 0, E_OUTOFMEMORY},
      {"no video memory for the samples", S_OK, 0xFFFFF000u, static_cast<HRESULT>(0x8876017C)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Destroy(ctx);
    ctx = Create();
    ASSERT_NE(ctx, nullptr);
    Enter(a, 4);
    Enter(b, 4);
    g_createAnswer = r.answer;
    g_createSize = r.size;
    EXPECT_EQ(dMsaaCompanionGet(ctx, &a.record), r.expected);
    EXPECT_EQ(CompanionOf(a), nullptr);
    EXPECT_EQ(Companions(), 0u);
    EXPECT_EQ(surfPool.ulCount, 0u);  // no half-made multisample surface is left
    EXPECT_TRUE(ctx->ulMsaaFlags & MSAA_FLAG_REFUSED);
    EXPECT_EQ(ctx->Msaa.hrLastCreate, r.expected);
    // The layer would succeed from here on. That the second surface still gets no companion, and
    // not even a "create" event, must therefore come from the refused mark in the context.
    g_createAnswer = S_OK;
    g_createSize = 0;
    g_events.clear();
    ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x202, 0), S_OK);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(CompanionOf(b), nullptr);
    EXPECT_FALSE(ctx->ulMsaaFlags & MSAA_FLAG_ON);
    EXPECT_EQ(ctx->apTarget[0], &b.record);
  }
}

TEST_F(D3dMsaaTest, AResolveRunsOnlyWhenDueAndLeavesTheCompanionResolved) {
  Target& a = Make(0x201, kColour);
  Enter(a, 4);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  MsaaCompanion* c = CompanionOf(a);
  ASSERT_NE(c, nullptr);
  g_events.clear();
  ASSERT_EQ(dMsaaResolve(ctx, c), S_OK);
  EXPECT_TRUE(g_events.empty());  // a new companion is resolved
  c->ulFlags = MSAA_COMPANION_LOAD_PENDING;  // drawn into since
  ULONG mask = 0;
  // The query answers whether a resolve is due and also names the GPUs that need one; with a
  // single GPU that is mask 1. It changes nothing, so the resolve below still finds its work to
  // do.
  EXPECT_TRUE(bMgpuNeedsSync(device, &mask, c));
  EXPECT_EQ(mask, 1u);
  ASSERT_EQ(dMsaaResolve(ctx, c), S_OK);
  EXPECT_EQ(g_events, (std::vector<std::string>{"resolve"}));
  // An exact comparison: the resolve sets the resolved bit and leaves no other bit standing, the
  // pending load that was set above included.
  EXPECT_EQ(c->ulFlags, MSAA_COMPANION_RESOLVED);
}

// The depth-copy command word of the point-size state puts the depth image into sampler 0's texture of
// the same size: resolved out of the depth companion (after the depth clear it still owes, and
// leaving the companion's bits alone), or copied whole when the depth has no companion.
TEST_F(D3dMsaaTest, TheDepthCopyCommandResolvesTheDepthCompanionOrCopiesTheWholeSurface) {
  // The word is 0x7FA05000. Read as a float it has an exponent of all ones and a mantissa that is
  // not 0, so it is not a number and can never be a real point size. State 154, the point size,
  // can carry it as a command without ambiguity.
  constexpr ULONG kDepthCopy = 0x7F800000 | 2u << 20 | 5u << 12;
  device->Hwl.pfnBlt = reinterpret_cast<PFN_HWL_DEVICE_PTR>(&RecBlt);
  Target& a = Make(0x201, kColour);
  Target& z = Make(0x301, kDepth);
  Target& same = Make(0x401, DDSCAPS_TEXTURE | DDSCAPS_VIDEOMEMORY);
  Target& smaller = Make(0x402, DDSCAPS_TEXTURE | DDSCAPS_VIDEOMEMORY);
  Enter(a, 4);
  Enter(z, 4);
  Enter(same, 0);
  Enter(smaller, 0);
  smaller.record.ulWidth = 32;
  g_watched = &z.record;
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  ASSERT_EQ(dCtxSetDepthHandle(ctx, 0x301), S_OK);
  MsaaCompanion* zc = CompanionOf(z);
  ASSERT_NE(zc, nullptr);
  const FLOAT pointSize = std::bit_cast<FLOAT>(ulGetRenderState(ctx, 154));

  vTexBindToSampler(&same.record, 0, ctx);
  // The resolved bit would make dMsaaResolve do nothing. The command must resolve all the same,
  // because its destination is the texture, which has not received the image; and the bits must
  // come out unchanged, as the depth surface itself was not written.
  zc->ulFlags = MSAA_COMPANION_RESOLVED;  // a resolve into the depth surface itself would not be due
  g_events.clear();
  EXPECT_EQ(vSetRenderState(ctx, 154, kDepthCopy), 1u);
  EXPECT_EQ(g_events, (std::vector<std::string>{"resolve"}));
  EXPECT_EQ(g_resolveDestination, &same.record);
  EXPECT_EQ(zc->ulFlags, MSAA_COMPANION_RESOLVED);
  EXPECT_EQ(std::bit_cast<FLOAT>(ulGetRenderState(ctx, 154)), pointSize);  // consumed, not a point size

  // A depth clear deferred for the samples runs before they are copied out.
  ctx->ulMsaaFlags |= MSAA_FLAG_DEFERRED_CLEAR;
  ctx->Msaa.ulDeferredFlags = 2;
  g_events.clear();
  EXPECT_EQ(vSetRenderState(ctx, 154, kDepthCopy), 1u);
  EXPECT_EQ(g_events, (std::vector<std::string>{"clear 2", "resolve"}));
  EXPECT_EQ(g_resolveDestination, &same.record);

  // The texture is 32 pixels wide against 64 for the depth surface, so the command does nothing at
  // all: no resolve, no blit. It still returns 1, as it does when it copies.
  vTexBindToSampler(&smaller.record, 0, ctx);
  g_events.clear();
  EXPECT_EQ(vSetRenderState(ctx, 154, kDepthCopy), 1u);
  EXPECT_TRUE(g_events.empty());

  // Without samples the depth surface itself is copied over the texture.
  vTexBindToSampler(&same.record, 0, ctx);
  Target& plain = Make(0x302, kDepth);
  Enter(plain, 0);
  g_watched = &plain.record;
  ASSERT_EQ(dCtxSetDepthHandle(ctx, 0x302), S_OK);
  ASSERT_EQ(plain.record.pMsaaCompanion, nullptr);
  g_events.clear();
  EXPECT_EQ(vSetRenderState(ctx, 154, kDepthCopy), 1u);
  EXPECT_EQ(g_events, (std::vector<std::string>{"blit depth to new"}));
  vTexBindToSampler(nullptr, 0, ctx);
  g_watched = nullptr;
}

// Non-local memory is offered to a companion only outside multi-GPU modes (neither mode word set),
// in the tiled mode, or where the command manager places memory and "GemelNonLocalAA" is set.
TEST_F(D3dMsaaTest, NonLocalMemoryIsOfferedToACompanionByTheMultiGpuWordsAndTheCommandManager) {
  Setting(SET_AGPEnable) = 1;
  Setting(SET_NonLocalAASurfEnable) = 1;
  g_createAnswer = E_FAIL;  // only the offer is looked at
  struct Row {
    ULONG mode, afr, manager, gemel;
    bool offered;
  };
  // In order: no mode at all offers both placements; alternate frames without the command manager
  // do not, whatever the setting says; mode 3 is the tiled one and does; mode 2 does only when the
  // manager and the setting are both on; and alternate frames do too once both are on.
  const Row rows[] = {
      {0, 0, 0, 0, true}, {0, 1, 0, 0, false}, {0, 1, 0, 1, false}, {3, 0, 0, 0, true},
      {2, 0, 0, 1, false}, {2, 0, 1, 1, true}, {2, 0, 1, 0, false}, {0, 1, 1, 1, true},
  };
  for (const Row& r : rows) {
    SurfRecord s{};
    s.ulCaps = kColour;
    s.ulFormatCode = 21;
    s.ulSampleCount = 4;
    s.ulWidth = 64;
    s.ulHeight = 16;
    device->ulMgpuMode = r.mode;
    device->ulAfrMode = r.afr;
    device->Ks.bKmmInUse = r.manager;
    Setting(SET_GemelNonLocalAA) = r.gemel;
    g_candidateKinds.clear();
    // The context is marked as refused after the first failure, yet a direct request still reaches
    // slot 49 each time. Otherwise the offer, emptied just above, would stay empty and the
    // comparison below would fail.
    EXPECT_EQ(dMsaaCompanionGet(ctx, &s), E_FAIL);
    const std::vector<ULONG> expected = r.offered ? std::vector<ULONG>{1, 2} : std::vector<ULONG>{1};
    EXPECT_EQ(g_candidateKinds, expected) << r.mode << " " << r.afr << " " << r.manager << " " << r.gemel;
  }
  device->ulMgpuMode = device->ulAfrMode = 0;
  device->Ks.bKmmInUse = 0;
}

// A draw writes the multisample surfaces: the companions stop counting as resolved, so a resolve after
// the draw copies again, and the surface behind target 0 is defined once colour writes are on.
TEST_F(D3dMsaaTest, ADrawLeavesTheCompanionsToResolveAgain) {
  Target& a = Make(0x201, kColour);
  Target& z = Make(0x301, kDepth);
  Enter(a, 4);
  Enter(z, 4);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  ASSERT_EQ(dCtxSetDepthHandle(ctx, 0x301), S_OK);
  MsaaCompanion* c = CompanionOf(a);
  MsaaCompanion* zc = CompanionOf(z);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(zc, nullptr);
  PFN_D3D_DRAW draws[D3D_DRAW_ENTRIES];
  for (PFN_D3D_DRAW& e : draws) e = RecDraw;
  ctx->pDrawTable = draws;
  ASSERT_EQ(dVsSetShaderLegacy(ctx, 0x42), S_OK);
  struct Row {
    const char* name;
    ULONG colourWrite;
    bool pending;
    std::vector<std::string> events;
  };
  // State 168 is the colour write mask. With it at 0 the draw changes no colour, so the surface
  // behind the target stays undefined, but the companion stops counting as resolved in either
  // case. A pending load has to be carried out before the draw, as the draw covers only some of
  // the samples.
  const Row rows[] = {
      {"colour writes on", 0xF, false, {"draw"}},
      {"colour writes off", 0, false, {"draw"}},
      {"a load pending", 0xF, true, {"copy", "draw"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c->ulFlags = MSAA_COMPANION_RESOLVED | (r.pending ? MSAA_COMPANION_LOAD_PENDING : 0);
    zc->ulFlags = MSAA_COMPANION_RESOLVED;
    a.record.ulSurfFlags |= 0x08000000;  // content undefined
    vSetRenderState(ctx, 168, r.colourWrite);
    g_events.clear();
    ASSERT_EQ(dDrawPrimitive(4, ctx, 1, 0, 0), S_OK);
    EXPECT_EQ(g_events, r.events);
    EXPECT_FALSE(c->ulFlags & (MSAA_COMPANION_RESOLVED | MSAA_COMPANION_LOAD_PENDING));
    EXPECT_FALSE(zc->ulFlags & MSAA_COMPANION_RESOLVED);
    EXPECT_EQ((a.record.ulSurfFlags & 0x08000000) == 0, r.colourWrite != 0);
    g_events.clear();
    ASSERT_EQ(dMsaaResolve(ctx, c), S_OK);
    EXPECT_EQ(g_events, (std::vector<std::string>{"resolve"}));
  }
  // A context that neither has nor is about to make companions skips the step.
  const ULONG flags = ctx->ulMsaaFlags;
  // Keeps only the low six bits, which takes away the marks that say companions exist or are due.
  // The draw then leaves the resolved bit alone. The flags are put back afterwards, so that the
  // context is torn down in the state it was built in.
  ctx->ulMsaaFlags &= 0x3F;
  c->ulFlags = MSAA_COMPANION_RESOLVED;
  ASSERT_EQ(dDrawPrimitive(4, ctx, 1, 0, 0), S_OK);
  EXPECT_TRUE(c->ulFlags & MSAA_COMPANION_RESOLVED);
  ctx->ulMsaaFlags = flags;
  ctx->pDrawTable = nullptr;
}

// What a draw marks as used: both surfaces of each target's companion, whichever the slot shows, and
// the texture of an active stage.
TEST_F(D3dMsaaTest, ADrawMarksBothSurfacesOfEachCompanionAndTheActiveTextures) {
  Target& a = Make(0x201, kColour);
  Target& z = Make(0x301, kDepth);
  Target& t = Make(0x401, DDSCAPS_TEXTURE | DDSCAPS_VIDEOMEMORY);
  Enter(a, 4);
  Enter(z, 4);
  Enter(t, 0);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  ASSERT_EQ(dCtxSetDepthHandle(ctx, 0x301), S_OK);
  ASSERT_TRUE(ctx->ulMsaaFlags & MSAA_FLAG_ON);
  MsaaCompanion* c = CompanionOf(a);
  MsaaCompanion* zc = CompanionOf(z);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(zc, nullptr);
  ASSERT_EQ(ctx->apTarget[0], c->pMsaaSurface);
  vTexBindToSampler(&t.record, 0, ctx);
  vTssCountStages(ctx);  // stage 0 modulates its texture
  ASSERT_EQ(ctx->ulActiveStages, 1u);
  PFN_D3D_DRAW draws[D3D_DRAW_ENTRIES];
  for (PFN_D3D_DRAW& e : draws) e = RecDraw;
  ctx->pDrawTable = draws;
  ASSERT_EQ(dVsSetShaderLegacy(ctx, 0x42), S_OK);
  // Five surfaces: the single-sample and the multisample one for colour and for depth, and the
  // texture. The marks are removed from all of them, as binding may have set some already. The
  // index printed on failure is the position in this list.
  SurfRecord* const marked[] = {&a.record, c->pMsaaSurface, &z.record, zc->pMsaaSurface, &t.record};
  for (SurfRecord* s : marked) s->ulSurfFlags3 &= ~SURF_FLAG3_USED_BY_CMDBUF;
  ctx->ulSamplerDirtyMask |= 1;  // a texture change marks
  ASSERT_EQ(dDrawPrimitive(4, ctx, 1, 0, 0), S_OK);
  for (size_t i = 0; i < std::size(marked); ++i) EXPECT_TRUE(marked[i]->ulSurfFlags3 & SURF_FLAG3_USED_BY_CMDBUF) << i;
  ctx->pDrawTable = nullptr;
  vTexBindToSampler(nullptr, 0, ctx);
}

// Under forced antialiasing a depth clear of the whole viewport while multisampling stands for the
// single-sample depth surface too: it records the fill values there, and a draw once multisampling is
// off clears that surface for real before drawing with depth, once.
TEST_F(D3dMsaaTest, AWholeDepthClearUnderForcedAntialiasingIsCarriedOutWhenMultisamplingEnds) {
  Target& a = Make(0x201, kColour);
  Target& b = Make(0x202, kColour);
  Target& z = Make(0x301, kDepth);
  Enter(a, 4);
  Enter(b, 0);
  Enter(z, 4);
  z.record.PixelFormat.dwRBitMask = 8;  // a stencil of 8 bits, never written
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  ASSERT_EQ(dCtxSetDepthHandle(ctx, 0x301), S_OK);
  ASSERT_NE(CompanionOf(z), nullptr);
  ASSERT_TRUE(ctx->ulMsaaFlags & MSAA_FLAG_ON);
  ctx->ulClearStencil = 0x3C;  // a depth-only clear of unwritten stencil clears it to this
  struct Row {
    const char* name;
    ULONG antiAlias;
    D3dViewport view;
    std::vector<RECTL> rects;
    bool recorded;
  };
  // A record is made only when antialiasing is forced, which the value 2 stands for, and the clear
  // fills the whole viewport. The fourth row passes the viewport's width and height as edges, as
  // in the colour clear test. The last row leaves its record behind on purpose: the draws below
  // consume it.
  const Row rows[] = {
      {"the whole viewport", 2, {0, 0, 64, 16, 0.0f, 1.0f}, {}, true},
      {"not forced", 1, {0, 0, 64, 16, 0.0f, 1.0f}, {}, false},
      {"a smaller rectangle", 2, {0, 0, 64, 16, 0.0f, 1.0f}, {{0, 0, 32, 16}}, false},
      {"right and bottom at the viewport's width and height", 2, {8, 4, 32, 8, 0.0f, 1.0f}, {{8, 4, 32, 8}}, false},
      {"a viewport away from the origin", 2, {8, 4, 32, 8, 0.0f, 1.0f}, {}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    z.record.ulSurfFlags2 &= ~0x20;
    ctx->Settings.ulAntiAlias = r.antiAlias;
    ctx->Viewport = r.view;
    // The same word order as in ClearViewport, with the rectangles appended as left, top, right
    // and bottom. Their number goes to the operation separately, and with none the viewport itself
    // is cleared.
    std::vector<ULONG> record = {2 | 8, 0, std::bit_cast<ULONG>(0.25f), 0};
    for (const RECTL& x : r.rects) record.insert(record.end(), {ULONG(x.left), ULONG(x.top), ULONG(x.right), ULONG(x.bottom)});
    ASSERT_EQ(dDp2SurfaceOp(ctx, 42, reinterpret_cast<const BYTE*>(record.data()), ULONG(r.rects.size())), S_OK);
    FLOAT depth = 0.0f;
    ULONG stencil = 0;
    EXPECT_EQ(bSurfKnownClear(&z.record, &depth, &stencil), r.recorded ? TRUE : FALSE);
    if (r.recorded) {
      EXPECT_EQ(depth, 0.25f);
      // The stencil word of the record is 0 and the flags ask for depth only, so 0x3C can come
      // only from the context's clear stencil value.
      EXPECT_EQ(stencil, 0x3Cu);
    }
  }
  // Two colour targets switch multisampling off: the depth slot holds the single-sample surface.
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 1, 0x202, 0), S_OK);
  ASSERT_FALSE(ctx->ulMsaaFlags & MSAA_FLAG_ON);
  ASSERT_EQ(ctx->pDepth, &z.record);
  PFN_D3D_DRAW draws[D3D_DRAW_ENTRIES];
  for (PFN_D3D_DRAW& e : draws) e = RecDraw;
  ctx->pDrawTable = draws;
  ASSERT_EQ(dVsSetShaderLegacy(ctx, 0x42), S_OK);
  vSetRenderState(ctx, 7, 0);  // neither depth nor stencil: the clear waits
  vSetRenderState(ctx, 52, 0);
  g_events.clear();
  ASSERT_EQ(dDrawPrimitive(4, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(g_events, (std::vector<std::string>{"draw"}));
  EXPECT_TRUE(z.record.ulSurfFlags2 & 0x20);
  vSetRenderState(ctx, 7, 1);
  g_clearRect = {};
  // The first draw with depth on runs the remembered clear, depth and stencil together as flags 6,
  // and drops the record; the second draw only draws. The clear covers the full 64 by 16 surface,
  // although the clear that was recorded last had a viewport of 32 by 8 at 8, 4.
  for (const auto& events : {std::vector<std::string>{"clear 6", "draw"}, std::vector<std::string>{"draw"}}) {
    g_events.clear();
    ASSERT_EQ(dDrawPrimitive(4, ctx, 1, 0, 0), S_OK);
    EXPECT_EQ(g_events, events);
  }
  EXPECT_EQ(g_clearDepth, 0.25f);
  EXPECT_EQ(g_clearRect.right, 64);
  EXPECT_EQ(g_clearRect.bottom, 16);
  EXPECT_FALSE(z.record.ulSurfFlags2 & 0x20);
  ctx->pDrawTable = nullptr;
  vSurfSideFree(&z.record);
}

// A surface with the alternate-height flag gets a companion made at that height, which carries the
// flag on: clears into the companion are held to that height too.
TEST_F(D3dMsaaTest, AnAlternateHeightSurfacesCompanionIsMadeAtThatHeight) {
  Target& a = Make(0x201, kColour);
  Enter(a, 4);
  SurfSideRecord* side = pSurfSide(&a.record, TRUE);
  ASSERT_NE(side, nullptr);
  side->bAltHeight = 1, side->ulAltHeight = 12;
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  MsaaCompanion* c = CompanionOf(a);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(g_createHeight, 12u);
  // Slot 49 was given 12, but the finished record says 16 like its single-sample surface. The
  // lower height is in the record only while the layer computes the layout; afterwards it is
  // carried by the side record, from which ulSurfClearHeight reads it.
  EXPECT_EQ(c->pMsaaSurface->ulHeight, 16u);
  EXPECT_EQ(ulSurfClearHeight(c->pMsaaSurface), 12u);
  ctx->Viewport = {0, 0, 64, 16, 0.0f, 1.0f};
  g_events.clear();
  ASSERT_EQ(ClearViewport(1, 0.0f), S_OK);
  EXPECT_TRUE(g_events.empty()) << "a pass taller than the alternate height keeps the colour";
  // A viewport of 12 rows just fits the alternate height, so the same clear now goes through. The
  // call before, with 16 rows, returned S_OK as well, so only the event list tells the two apart.
  ctx->Viewport = {0, 0, 64, 12, 0.0f, 1.0f};
  ASSERT_EQ(ClearViewport(1, 0.0f), S_OK);
  EXPECT_EQ(g_events, (std::vector<std::string>{"clear 1"}));
  vSurfSideFree(&a.record);
}

// A texture newly bound as a colour target is marked changed on its chain head and loses the
// head's bit 29; binding the same surface again marks nothing.
TEST_F(D3dMsaaTest, ATextureNewlyBoundAsATargetIsMarkedChanged) {
  constexpr ULONG kChanged = 0x200, kUnchanged = 0x400, kBit29 = 0x20000000;
  Target& t = Make(0x401, DDSCAPS_TEXTURE | DDSCAPS_3DDEVICE | DDSCAPS_VIDEOMEMORY);
  Enter(t, 0);
  ASSERT_NE(t.record.pTexRecord, nullptr);
  // The record starts in the opposite state: not changed, unchanged set, bit 29 set. Each of the
  // three checks after the bind can then pass only if the bind itself altered the bit.
  t.record.ulSurfFlags3 = (t.record.ulSurfFlags3 & ~kChanged) | kUnchanged;
  t.record.ulSurfFlags2 |= kBit29;
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x401, 0), S_OK);
  EXPECT_TRUE(t.record.ulSurfFlags3 & kChanged);
  EXPECT_FALSE(t.record.ulSurfFlags3 & kUnchanged);
  EXPECT_FALSE(t.record.ulSurfFlags2 & kBit29);
  t.record.ulSurfFlags3 &= ~kChanged;
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x401, 0), S_OK);
  EXPECT_FALSE(t.record.ulSurfFlags3 & kChanged);
}

TEST_F(D3dMsaaTest, TargetBindingRefusesBadIndicesHandlesAndSystemMemory) {
  Target& sys = Make(0x401, DDSCAPS_3DDEVICE | DDSCAPS_SYSTEMMEMORY);
  Enter(sys, 0);
  SurfRecord* before = ctx->apTarget[0];
  EXPECT_EQ(dCtxSetRenderTargetHandle(ctx, 4, 0x101, 0), E_INVALIDARG);
  EXPECT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x999, 0), E_INVALIDARG);
  // Handle 0 unbinds the other colour targets, as the switching test does with target 1, but
  // target 0 must always name a surface.
  EXPECT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0, 0), E_INVALIDARG);
  EXPECT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x401, 0), E_INVALIDARG);
  EXPECT_EQ(dCtxSetDepthHandle(ctx, 0x401), E_INVALIDARG);
  EXPECT_EQ(ctx->apTarget[0], before);
  device->D3d.Caps.NumSimultaneousRTs = 1;
  EXPECT_EQ(dCtxSetRenderTargetHandle(ctx, 1, 0x101, 0), E_INVALIDARG);
}

TEST_F(D3dMsaaTest, TheDevicesPrimaryTakesTheHandleItIsBoundUnder) {
  Target& primary = Make(0x301, kColour);
  Target& plain = Make(0x302, kColour);
  Enter(primary, 0);
  Enter(plain, 0);
  // Bit 0x200 marks the device's primary. Only a record with it takes over the handle of the bind;
  // the plain one keeps 0x77, while the context notes the bound handle for either of them.
  primary.record.ulSurfFlags |= 0x200;
  primary.record.ulHandle = 0x77;  // the handle another local entered it under
  plain.record.ulHandle = 0x77;
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x301, 0), S_OK);
  EXPECT_EQ(primary.record.ulHandle, 0x301u);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x302, 0), S_OK);
  EXPECT_EQ(plain.record.ulHandle, 0x77u) << "other records keep their own handle";
  EXPECT_EQ(ctx->aulTargetHandle[0], 0x302u);
}

TEST_F(D3dMsaaTest, ApplyingATargetNotesTexturesForAlternateFramesAndTheSuperSamplingMark) {
  auto surface = [](ULONG caps) {
    SurfRecord s{};
    s.ulCaps = caps;
    s.ulKind = PLACEMENT_LOCAL;
    return s;
  };
  SurfRecord top = surface(DDSCAPS_TEXTURE | DDSCAPS_3DDEVICE);
  SurfRecord level = surface(DDSCAPS_TEXTURE | DDSCAPS_3DDEVICE);
  // Makes this record a lower level of the texture. Rendering into a level must mark the chain's
  // top record, and the check below looks there and not at the level itself.
  level.pChainTop = &top;
  SurfRecord plainTexture = surface(DDSCAPS_TEXTURE);
  SurfRecord plainTarget = surface(DDSCAPS_3DDEVICE);
  SurfRecord depthTexture = surface(DDSCAPS_TEXTURE | DDSCAPS_ZBUFFER);
  // Bits 8 to 15 of the word hold one bit per GPU that still needs a copy: 0x300 gives 3, both
  // GPUs. The shift binds tighter than the mask, so no parentheses are needed.
  auto needsCopy = [](const SurfRecord& s) { return s.ulMgpuValid >> 8 & 0xFF; };
  // Writes the slot directly and skips the binding step, so the records need no handle. Both dirty
  // words are emptied first, to let each call show just the bits it sets.
  auto apply = [&](SurfRecord* s) {
    ctx->apTarget[1] = s;
    ctx->ulDirtyA = ctx->ulDirtyB = 0;
    EXPECT_EQ(dCtxApplyColorTarget(ctx, 1), S_OK);
  };

  apply(&level);
  EXPECT_EQ(top.ulSurfFlags2 & 0x1, 0x1u) << "the chain top is marked";
  EXPECT_EQ(needsCopy(level), 0u) << "no alternate frames: no copy noted";
  EXPECT_EQ(ctx->ulDirtyA & 0x1000000, 0x1000000u);
  EXPECT_EQ(ctx->ulDirtyB, 0u);

  device->ulAfrMode = 1;
  device->ulGpuCount = 2;
  apply(&level);
  EXPECT_EQ(needsCopy(level), 0x3u) << "a texture rendered into is needed on every GPU";
  apply(&plainTexture);
  EXPECT_EQ(needsCopy(plainTexture), 0x1u) << "the stack's top mask";
  apply(&plainTarget);
  EXPECT_EQ(needsCopy(plainTarget), 0u) << "not a texture";
  SurfRecord* depth = ctx->pDepth;
  ctx->pDepth = &depthTexture;
  device->D3d.ulStateShadowing = 1;
  ctx->ulDirtyA = ctx->ulDirtyB = 0;
  EXPECT_EQ(dCtxApplyDepthTarget(ctx), S_OK);
  ctx->pDepth = depth;
  EXPECT_EQ(needsCopy(depthTexture), 0x3u);
  EXPECT_EQ(depthTexture.ulSurfFlags2 & 0x1, 0x1u);
  EXPECT_EQ(ctx->ulDirtyA & 0x2000000, 0x2000000u);
  EXPECT_EQ(ctx->ulDirtyB, 0x100u) << "a shadowing layer re-emits its target state";
  device->D3d.ulStateShadowing = 0;

  device->ulAfrMode = 0;
  device->ulMgpuMode = 4;
  SurfRecord ms = surface(DDSCAPS_3DDEVICE);
  SurfRecord superSampled = surface(DDSCAPS_3DDEVICE);
  // Built by hand with links both ways: the record finds its companion, and the companion its
  // multisample surface. With both in place the request mark can be passed on without creating
  // anything.
  MsaaCompanion companion{};
  companion.pMsaaSurface = &ms;
  companion.pSingle = &superSampled;
  superSampled.pMsaaCompanion = &companion;
  superSampled.ulMgpuFlags = MGPU_SURF_SUPER_AA_ASK;
  apply(&superSampled);
  EXPECT_TRUE(ctx->ulMgpuTargetFlags & MGPU_CTX_SUPER_AA_TARGET);
  EXPECT_TRUE(ms.ulMgpuFlags & MGPU_SURF_SUPER_AA_ASK) << "the companion's multisample surface";
  apply(&plainTarget);
  EXPECT_FALSE(ctx->ulMgpuTargetFlags & MGPU_CTX_SUPER_AA_TARGET) << "a plain target clears the mark";
  device->ulMgpuMode = 0;
  device->ulGpuCount = 1;
  // The slot still names a record on this function's stack. It has to be emptied before the
  // function returns, or destroying the context would follow a dead pointer.
  ctx->apTarget[1] = nullptr;
}

TEST_F(D3dMsaaTest, AlternateFramesStartTheMasksAfreshForANewTargetZero) {
  AlternateFramesOnTwoGpus();
  SurfRecord primary{};
  primary.ulWidth = 64;
  primary.ulHeight = 16;
  device->pSurfCurrentPrimary = &primary;
  SurfRecord* before = ctx->apTarget[0];
  SurfRecord target{};
  target.ulCaps = DDSCAPS_3DDEVICE | DDSCAPS_TEXTURE | DDSCAPS_VIDEOMEMORY;
  target.ulWidth = 64;
  target.ulHeight = 16;
  struct Row {
    const char* name;
    ULONG index, flags, appId, appFlags;
    LONG depth;
    ULONG top;
  } rows[] = {
      {"a surface on the frame's GPU", 0, 0, 0, 0, 0, 2},
      {"a one-GPU surface on every GPU", 0, MGPU_SURF_ONE_GPU, 0, 0, 0, 3},
      {"the application's rule names the frame", 0, MGPU_SURF_ONE_GPU, 140, 0x4, 0, 2},
      {"the rule is not asked without its flag", 0, MGPU_SURF_ONE_GPU, 140, 0, 0, 3},
      {"other targets leave the stack", 1, 0, 0, 0, 1, 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Something is already on the stack before each bind. A new target 0 must drop it and leave a
    // single entry at depth 0; the last row binds target 1 and must find depth 1 and mask 7
    // untouched. Of the results, 2 is the current frame's GPU and 3 both GPUs.
    device->MaskStack.lDepth = 1;  // something pushed before
    device->MaskStack.aulEntry[1] = 7;
    target.ulMgpuFlags = r.flags;
    device->Mgpu.ulAfrAppId = r.appId;
    device->Mgpu.ulMgpuAppFlags = r.appFlags;
    ASSERT_EQ(dCtxSetColorTarget(&target, ctx, r.index), S_OK);
    EXPECT_EQ(device->MaskStack.lDepth, r.depth);
    EXPECT_EQ(device->MaskStack.aulEntry[r.depth], r.top);
  }
  // The context gets its former target back before the local record goes out of scope, and the
  // device forgets the local primary for the same reason.
  ASSERT_EQ(dCtxSetColorTarget(before, ctx, 0), S_OK);
  ctx->apTarget[1] = nullptr;
  device->pSurfCurrentPrimary = nullptr;
  device->Mgpu = MgpuState{};
  device->ulAfrMode = device->ulFrameIndex = 0;
  device->ulGpuCount = 1;
  device->MaskStack.lDepth = -1;
}

TEST_F(D3dMsaaTest, CompanionsAreClearedAndLetGoOnEveryGpu) {
  AlternateFramesOnTwoGpus();
  Target& a = Make(0x201, kColour);
  Target& b = Make(0x202, kColour);
  Enter(a, 4);
  Enter(b, 4);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  EXPECT_EQ(g_slotMasks, std::vector<ULONG>{3}) << "the initial clear runs on both GPUs";
  EXPECT_EQ(device->MaskStack.lDepth, 0) << "and pops its mask";
  MsaaCompanion* c = CompanionOf(a);
  ASSERT_NE(c, nullptr);
  struct Row {
    const char* name;
    ULONG aaMasks, singleCaps;
    ULONG mask;
  } rows[] = {
      {"the bound surface is resolved on every GPU", 1, kColour, 3},
      {"without per-GPU masks on the frame's GPUs", 0, kColour, 2},
      {"a flip surface on the frame's GPUs", 1, kColour | DDSCAPS_FLIP, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Setting(SET_GemelEnableAAMasks) = r.aaMasks;
    a.record.ulCaps = r.singleCaps;
    vMgpuClearValid(device, c, 1);  // drawn into on every GPU: a resolve is due
    g_slotMasks.clear();
    // Moving the companion to another surface first resolves it into the surface it leaves, since
    // the image would otherwise be lost. The logged mask shows on which GPUs: both for a bound
    // surface when per-GPU masks are on, and only the frame's own otherwise or for a flip surface.
    vMsaaCompanionBind(ctx, c, &b.record, 0x202, 0);
    EXPECT_EQ(g_slotMasks, std::vector<ULONG>{r.mask});
    EXPECT_EQ(device->MaskStack.lDepth, 0);
    vMsaaCompanionBind(ctx, c, &a.record, 0x201, 0);  // back, nothing due
  }
  a.record.ulCaps = kColour;
  device->ulAfrMode = device->ulFrameIndex = 0;
  device->ulGpuCount = 1;
  device->MaskStack.lDepth = -1;
}

// With per-GPU masks the companion's bits are kept per GPU: a resolve runs on the GPUs whose image is
// stale and a load on the current GPUs still waiting for it, each under its own mask, popped after.
TEST_F(D3dMsaaTest, PerGpuMasksResolveAndLoadOnlyWhereTheBitsSayAndPopTheirMasks) {
  AlternateFramesOnTwoGpus();
  Setting(SET_GemelEnableAAMasks) = 1;
  Target& a = Make(0x201, kColour);
  Enter(a, 4);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  MsaaCompanion* c = CompanionOf(a);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->bResolvedGpus, 3) << "made resolved on every GPU";
  GpuMaskStack& stack = device->MaskStack;
  ASSERT_EQ(stack.lDepth, 0);
  // Overwrites the bottom entry in place and pushes nothing. The test can so play either GPU,
  // while a depth of 0 after each call still proves that the call popped whatever it pushed.
  auto onGpus = [&](ULONG mask) { stack.aulEntry[0] = mask; };

  onGpus(2);
  // The last argument 0 limits the change to the current GPUs; 1 means all of them. With mask 2
  // current, the byte goes from 3 to 1. The companion's single resolved flag falls as soon as one
  // GPU is stale, so under per-GPU masks the byte has to be asked, not the flag.
  vMgpuClearValid(device, c, 0);  // GPU 2 drew into it
  EXPECT_EQ(c->bResolvedGpus, 1);
  EXPECT_FALSE(c->ulFlags & MSAA_COMPANION_RESOLVED);
  ULONG stale = 0;
  onGpus(1);
  EXPECT_FALSE(bMgpuNeedsSync(device, &stale, c)) << "GPU 1's image is current: the byte decides";
  EXPECT_EQ(stale, 0u);
  onGpus(3);
  EXPECT_TRUE(bMgpuNeedsSync(device, &stale, c));
  // The current GPUs are 3 and the resolved ones 1, which leaves 2 as stale. The resolve pushes
  // exactly that mask, so GPU 1 does not repeat a copy it already has.
  EXPECT_EQ(stale, 2u);
  g_events.clear();
  g_slotMasks.clear();
  ASSERT_EQ(dMsaaResolve(ctx, c), S_OK);
  EXPECT_EQ(g_events, std::vector<std::string>{"resolve"});
  EXPECT_EQ(g_slotMasks, std::vector<ULONG>{2}) << "only the stale GPU resolves";
  EXPECT_EQ(c->bResolvedGpus, 3);
  EXPECT_EQ(stack.lDepth, 0);
  EXPECT_EQ(stack.aulEntry[0], 3u);

  onGpus(1);
  vMgpuMarkValid(device, c, 0);  // GPU 1's single-sample surface was written directly
  EXPECT_EQ(c->bLoadPendingGpus, 1);
  onGpus(2);
  EXPECT_FALSE(bMgpuIsValid(device, c)) << "nothing to load on GPU 2";
  onGpus(3);
  EXPECT_TRUE(bMgpuIsValid(device, c));
  g_events.clear();
  g_slotMasks.clear();
  vMsaaCompanionLoad(c, ctx);
  EXPECT_EQ(g_events, std::vector<std::string>{"copy"});
  EXPECT_EQ(g_slotMasks, std::vector<ULONG>{1}) << "only the waiting GPU loads";
  EXPECT_EQ(c->bLoadPendingGpus, 0);
  EXPECT_FALSE(c->ulFlags & MSAA_COMPANION_LOAD_PENDING);
  EXPECT_EQ(stack.lDepth, 0);

  // A whole-viewport clear cancels the load on the current GPUs only.
  vMgpuMarkValid(device, c, 1);
  // Both GPUs wait for a load at this point, byte value 3. The clear runs for mask 2 only and
  // takes that bit away, leaving 1: the other GPU has not been cleared and still needs its load.
  onGpus(2);
  ctx->Viewport = {0, 0, 64, 16, 0.0f, 1.0f};
  const RECTL whole{0, 0, 64, 16};
  g_events.clear();
  EXPECT_EQ(dMsaaClearPrepare(ctx, 1, 0, 0.0f, 0, &whole, 1), S_OK);
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(c->bLoadPendingGpus, 1);
  onGpus(1);
  EXPECT_TRUE(bMgpuIsValid(device, c));

  Setting(SET_GemelEnableAAMasks) = 0;
  device->ulAfrMode = device->ulFrameIndex = 0;
  device->ulGpuCount = 1;
  stack.lDepth = -1;
}

TEST_F(D3dMsaaTest, SwitchingMultisamplingOffEndsSuperSamplingAcrossGpus) {
  Target& a = Make(0x201, kColour);
  Enter(a, 4);
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 0, 0x201, 0), S_OK);
  device->ulMgpuMode = 2;
  vMsaaDisable(ctx);
  EXPECT_EQ(device->ulMgpuMode, 2u) << "split frames go on without companions";
  EXPECT_EQ(CompanionOf(a), nullptr);
  // Mode 4 is the one that depends on companions, so switching multisampling off ends it, while
  // mode 2 above is left as it was. The second call finds no companion any more and must still
  // reset the mode.
  device->ulMgpuMode = 4;
  vMsaaDisable(ctx);
  EXPECT_EQ(device->ulMgpuMode, 0u);
  EXPECT_EQ(device->ulAfrMode, 0u);
}

TEST_F(D3dMsaaTest, ForcedAntialiasingQualifiesSurfacesByTheProfilesFlagWord) {
  SurfRecord primary{};
  primary.ulWidth = 640;
  primary.ulHeight = 480;
  device->pSurfCurrentPrimary = &primary;
  struct Row {
    const char* name;
    ULONG flags, caps, format, bpp, width;
    BOOL qualifies;
  };
  const ULONG rgb = DDSCAPS_3DDEVICE;
  // A surface counts as screen-sized when it matches the 640 by 480 primary. For the formats
  // tested, one bit of the flag word admits the screen-sized surface and another the off-screen
  // one: format 31 needs 0x400, which is bit 4 of the second byte. Depth buffers and the unlisted
  // format 50 pass with no bit set.
  const Row rows[] = {
      {"every surface", 2047, DDSCAPS_PRIMARYSURFACE, 113, 32, 640, TRUE},
      {"a depth buffer", 0, DDSCAPS_ZBUFFER, 80, 32, 640, TRUE},
      {"a primary without bit 0", 0, DDSCAPS_PRIMARYSURFACE, 21, 32, 640, FALSE},
      {"format 113 screen-sized without bit 0x08", 0x10, rgb, 113, 64, 640, FALSE},
      {"format 113 screen-sized with bit 0x08", 0x08, rgb, 113, 64, 640, TRUE},
      {"32-bit RGB off screen with bit 0x04", 0x04, rgb, 21, 32, 256, TRUE},
      {"32-bit RGB screen-sized with bit 0x04 only", 0x04, rgb, 21, 32, 640, FALSE},
      {"16-bit RGB screen-sized with bit 0x20", 0x20, rgb, 23, 16, 640, TRUE},
      {"format 31 off screen with second-byte bit 4", 0x400, rgb, 31, 64, 256, TRUE},
      {"format 31 off screen without it", 0x200, rgb, 31, 64, 256, FALSE},
      {"format 114 screen-sized with bit 0x80", 0x80, rgb, 114, 64, 640, TRUE},
      {"another format", 0, rgb, 50, 8, 640, TRUE},
  };
  for (const Row& r : rows) {
    SurfRecord s{};
    s.ulCaps = r.caps;
    s.ulFormatCode = r.format;
    s.ulBpp = r.bpp;
    s.ulWidth = r.width;
    s.ulHeight = r.width == 640 ? 480 : 256;
    // 0x40 is DirectDraw's RGB flag. Only formats 21 and 23 get it here; the other formats must be
    // recognised by their code alone.
    s.PixelFormat.dwFlags = r.format == 21 || r.format == 23 ? 0x40 : 0;
    ctx->Msaa.ulAaFlags = r.flags;
    EXPECT_EQ(bMsaaForcedQualifies(&s, ctx), r.qualifies) << r.name;
  }
  device->pSurfCurrentPrimary = nullptr;
}

TEST_F(D3dMsaaTest, SurfRecordCopyTakesTheCommonPartOrTheWholeRecord) {
  ULONG hwSource[4] = {1, 2, 3, 4}, hwDestination[4] = {};
  // Tells the copy how many bytes the layer's part has, 16 for these four words. With FALSE that
  // block is left alone. With TRUE its contents are copied into the destination's own block; the
  // pointer itself is kept in both cases, as two records sharing one block would overwrite each
  // other.
  device->Hwl.cjSurfaceHw = sizeof(hwSource);
  SurfRecord source{}, destination{};
  source.ulWidth = 640;
  source.ulFormatCode = 23;
  source.pHw = hwSource;
  destination.pHw = hwDestination;
  vSurfRecordCopy(&destination, FALSE, device, &source);
  EXPECT_EQ(destination.ulWidth, 640u);
  EXPECT_EQ(destination.ulFormatCode, 23u);
  EXPECT_EQ(destination.pHw, hwDestination);
  EXPECT_EQ(hwDestination[0], 0u);
  vSurfRecordCopy(&destination, TRUE, device, &source);
  EXPECT_EQ(destination.pHw, hwDestination);
  EXPECT_EQ(hwDestination[3], 4u);
}

}  // namespace
}  // namespace d3dtest

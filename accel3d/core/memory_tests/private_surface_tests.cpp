// Private surface commands on a fake layer: the command channel read at Unlock, the placement
// descriptor at creation, the texture-blit codes, binding, and the adapter block of the display driver
// stand-in.
#include <memory>

#include "core/obj_pool.h"
#include "core/private_surface.h"
#include "core/surf_create.h"
#include "core/surf_side.h"
#include "d3d/d3d_context.h"
#include "ddi/ddraw_surface.h"
#include "memory_fixture.h"
#include "sim/escapes_accel3d.h"

extern "C" {
DWORD APIENTRY DdCreateSurface(PVOID);
DWORD APIENTRY DdCanCreateSurface(PVOID);
DWORD APIENTRY DdDestroySurface(PVOID);
DWORD APIENTRY DdLock(PVOID);
DWORD APIENTRY DdUnlock(PVOID);
}

namespace memtest {
namespace {

constexpr ULONG FOURCC_ZYNP = MakeFourcc('Z', 'Y', 'N', 'P');
constexpr ULONG FOURCC_SEMA = MakeFourcc('S', 'E', 'M', 'A');
constexpr ULONG FOURCC_U8X1 = MakeFourcc('U', '8', 'X', '1');

DeviceRecord* g_device = nullptr;
sim::Board* g_board = nullptr;
std::vector<std::vector<ULONG>> g_lists;  // placement lists slot 11 was given

// The fake layer lays surfaces out linearly with a 256-byte pitch.
HRESULT APIENTRY FakeCreate(DeviceRecord*, SurfRecord* s, PVOID list, PVOID request) {
  auto* l = static_cast<PlacementList*>(list);
  g_lists.emplace_back(l->aulKind, l->aulKind + l->ulCount);
  auto* r = static_cast<SurfCreateRequest*>(request);
  const ULONG bytes = s->ulWidth * (s->ulBpp ? s->ulBpp / 8 : 1);
  r->ulPitch = (bytes + 255) / 256 * 256;
  r->ulPitchPixels = r->ulPitch / (s->ulBpp ? s->ulBpp / 8 : 1);
  r->ulRows = s->ulHeight;
  r->ulSize = r->ulPitch * r->ulRows;
  r->ulAlignment = 256;
  r->ulAllocate = 1;
  return S_OK;
}
HRESULT APIENTRY FakeFinish(DeviceRecord*, SurfRecord*, LONG) { return S_OK; }
HRESULT APIENTRY FakeSurface(DeviceRecord*, SurfRecord*) { return S_OK; }
std::vector<ULONG> g_notifies;
HRESULT APIENTRY FakeNotify(DeviceRecord*, SurfRecord*, ULONG what) {
  g_notifies.push_back(what);
  return S_OK;
}
DeviceRecord* APIENTRY DeviceFromHandle(HANDLE) { return g_device; }
HRESULT APIENTRY LayerRefuses(DeviceRecord*, PVOID, ULONG) { return DDERR_UNSUPPORTED; }
ULONG APIENTRY Escape(HANDLE, ULONG, ULONG inSize, PVOID in, ULONG outSize, PVOID out) {
  if (inSize < 16) return ERROR_INVALID_PARAMETER;
  return sim::AnswerAccel3dEscape(nullptr, *g_board, static_cast<const ULONG*>(in)[1], in, inSize, out, outSize);
}

DDPIXELFORMAT Fourcc(ULONG code, ULONG bits = 8) {
  DDPIXELFORMAT f{};
  f.dwSize = sizeof(f), f.dwFlags = DDPF_FOURCC, f.dwFourCC = code, f.dwRGBBitCount = bits;
  return f;
}

struct Surface {
  DD_SURFACE_GLOBAL g{};
  DD_SURFACE_LOCAL l{};
  DD_SURFACE_MORE more{};
  Surface(ULONG w, ULONG h, DDPIXELFORMAT pf, DWORD caps = DDSCAPS_TEXTURE) {
    g.wWidth = w, g.wHeight = h, g.ddpfSurface = pf;
    l.lpGbl = &g, l.ddsCaps.dwCaps = caps, l.lpSurfMore = &more;
  }
  SurfRecord* record() const { return reinterpret_cast<SurfRecord*>(g.dwReserved1); }
};

// A block of two adapters: the own one (id 0, entry 0, active and enabled) and a peer (id 1, active).
std::vector<ULONG> TwoAdapters() {
  std::vector<ULONG> b(1760);
  b[0] = 7040;
  b[1] = 0;                      // own id
  b[20] = 0x40000000;            // selector-5 base of position 0
  b[2] = 0x60000000;             // selector-6 base of position 0
  b[38 + 2 * 1] = 0x80000000;    // peer base (own 0, named 1)
  b[201 + 0] = 0x80000001, b[201 + 3] = 1, b[201 + 71] = 0;
  b[201 + 80] = 0x80000000, b[201 + 80 + 71] = 1, b[201 + 80 + 7] = 0xABCD;
  b[1480 + 1] = b[1480 + 16] = 1;  // entries 0 and 1 linked
  b[1736] = 2;
  return b;
}

class PrivSurfTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    g_device = device.get();
    g_board = &board;
    g_lists.clear();
    g_notifies.clear();
    DriverCalls.pfnDeviceFromHandle = DeviceFromHandle;
    DriverCalls.pfnEscape = Escape;
    device->Hwl.cjSurface = 744;
    device->pSurfPool = pPoolCreate(744, 0, 0, 0);
    device->Hwl.pfnSurfaceCreate = FakeCreate;
    device->Hwl.pfnSurfaceFinish = FakeFinish;
    device->Hwl.pfnSurfaceDestroy = FakeSurface;
    device->Hwl.pfnSurfaceAllocMetadata = FakeSurface;
    device->Hwl.pfnSurfaceFreeMetadata = FakeSurface;
    device->Hwl.pfnSurfaceNotify = FakeNotify;
    setting(SET_KessaAllowed) = 1;
    board.adapterBlock = TwoAdapters();
    context = std::make_unique<D3dContext>();
    context->pDevice = device.get();
    user = static_cast<BYTE*>(EngAllocUserMem(kUserBytes, MakePoolTag("KESS")));
  }
  void TearDown() override {
    EngFreeUserMem(user);
    vSurfPoolDestroy(static_cast<ObjPool*>(device->pSurfPool), device.get());
    vPrivSurfStateFree(device.get());
    MemoryTest::TearDown();
  }
  HRESULT Create(Surface& s) {
    DD_SURFACE_LOCAL* list[] = {&s.l};
    DD_CREATESURFACEDATA d{};
    d.lpDD = &dd, d.lplpSList = list, d.dwSCnt = 1;
    DdCreateSurface(&d);
    return d.ddRVal;
  }
  void Destroy(Surface& s) {
    DD_DESTROYSURFACEDATA d{};
    d.lpDD = &dd, d.lpDDSurface = &s.l;
    DdDestroySurface(&d);
  }
  HRESULT CanCreate(ULONG w, ULONG h, ULONG fourcc, DWORD caps = 0) {
    DDSURFACEDESC desc{};
    desc.dwWidth = w, desc.dwHeight = h, desc.ddpfPixelFormat = Fourcc(fourcc);
    desc.ddsCaps.dwCaps = caps;
    DD_CANCREATESURFACEDATA d{};
    d.lpDD = &dd, d.lpDDSurfaceDesc = &desc, d.bIsDifferentPixelFormat = TRUE;
    DdCanCreateSurface(&d);
    return d.ddRVal;
  }
  LONG Blt(SurfRecord* src, SurfRecord* dst, RECTL r, PVOID ctx) {
    return lPrivSurfBltCommand(ctx, src, dst, nullptr, &r);
  }
  // A "ZYNP" source and a 256 x 8 destination made a command surface by code 0x2200.
  void MakeCommandSurface() {
    ASSERT_EQ(Create(zynp), S_OK);
    ASSERT_EQ(Create(cmd), S_OK);
    ASSERT_EQ(Blt(zynp.record(), cmd.record(), {0, 0, 2, 2}, context.get()), S_OK);
  }
  // Writes the header into the command surface's memory and unlocks it; answers the unlock's code.
  LONG Run(ULONG command, const std::vector<ULONG>& input, ULONG outSize, ULONG_PTR outAddr = 0) {
    if (!input.empty()) std::memcpy(user + kInput, input.data(), input.size() * 4);
    Status() = 0xEEEEEEEE;
    const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(user);
    const ULONG header[6] = {command, static_cast<ULONG>(base + kStatus), input.empty() ? 0 : static_cast<ULONG>(base + kInput),
                             static_cast<ULONG>(input.size() * 4), static_cast<ULONG>(outAddr ? outAddr : base + kOutput),
                             outSize};
    std::memcpy(cmd.record()->Alloc.pvDriver, header, sizeof(header));
    DD_UNLOCKDATA u{};
    u.lpDD = &dd, u.lpDDSurface = &cmd.l;
    DdUnlock(&u);
    return u.ddRVal;
  }
  ULONG& Status() { return *reinterpret_cast<ULONG*>(user + kStatus); }
  ULONG* Output() { return reinterpret_cast<ULONG*>(user + kOutput); }

  static constexpr ULONG kUserBytes = 8192, kStatus = 0, kInput = 64, kOutput = 256;
  sim::Board board;
  DD_DIRECTDRAW_GLOBAL dd{};
  std::unique_ptr<D3dContext> context;
  BYTE* user = nullptr;
  Surface zynp{16, 1, Fourcc(FOURCC_ZYNP)};
  Surface cmd{256, 8, Fourcc(FOURCC_U8X1)};
};

// Descriptor input of command 2: width, height, format, spare, selector, flags.
std::vector<ULONG> Desc(ULONG w, ULONG h, ULONG format, ULONG selector, ULONG flags) {
  return {0, 0, w, h, format, 0x55, selector, flags};
}
// Command 4 input: adapter id, handle, then information words 4 to 12 (offset, size, selector ...).
std::vector<ULONG> Info(ULONG adapter, ULONG handle, ULONG offset, ULONG size, ULONG selector) {
  return {0, 0, adapter, handle, offset, 0, size, selector, 256, 8, 256, 8, 256, 0};
}

TEST_F(PrivSurfTest, CommandChannelTable) {
  MakeCommandSurface();
  struct Case {
    const char* what;
    ULONG kessa, command;
    std::vector<ULONG> input;
    ULONG outSize;
    LONG want;
  };
  const Case cases[] = {
      {"switched off", 0, 1, {}, 16, E_INVALIDARG},
      {"capabilities", 1, 1, {}, 16, S_OK},
      {"capabilities, short output", 1, 1, {}, 12, E_INVALIDARG},
      {"descriptor selector 0 clears", 1, 2, Desc(64, 64, 21, 0, 0), 0, S_OK},
      {"selector 5 without block or bit 31", 1, 2, Desc(64, 64, 21, 5, 0), 0, E_INVALIDARG},
      {"selector 5 with bit 31", 1, 2, Desc(64, 64, 21, 5, 0x80000000), 0, S_OK},
      {"selector 7", 1, 2, Desc(64, 64, 21, 7, 0), 0, E_INVALIDARG},
      {"descriptor of 28 bytes", 1, 2, {0, 0, 64, 64, 21, 0, 2}, 0, E_INVALIDARG},
      {"set info of another adapter's local memory", 1, 4, Info(1, 0, 0, 4096, 3), 0, E_INVALIDARG},
      {"set info of a peer", 1, 4, Info(1, 0x77, 0x1000, 4096, 2), 0, S_OK},
      {"set info selector 0", 1, 4, Info(0, 0, 0, 4096, 0), 0, E_INVALIDARG},
      {"read info", 1, 3, {}, 72, S_OK},
      {"busy word", 1, 7, {}, 16, S_OK},
      {"busy word, wrong size", 1, 7, {}, 20, E_INVALIDARG},
      {"nine link ids", 1, 5, {0, 0, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 5720, E_INVALIDARG},
      {"link without the reply size", 1, 5, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16, E_INVALIDARG},
      {"unknown command", 1, 8, {}, 16, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    setting(SET_KessaAllowed) = c.kessa;
    std::memset(Output(), 0xCD, 64);
    EXPECT_EQ(Run(c.command, c.input, c.outSize), c.want) << c.what;
    EXPECT_EQ(Status(), c.want == S_OK ? 0u : 1u) << c.what;
    if (c.want != S_OK) {
      EXPECT_EQ(Output()[0], 0xCDCDCDCDu) << c.what << ": nothing written";
    }
  }
  // The capabilities answer leaves word 1 as the caller left it; the information read back is command 4's.
  setting(SET_KessaAllowed) = 1;
  std::memset(Output(), 0xCD, 16);
  ASSERT_EQ(Run(1, {}, 16), S_OK);
  EXPECT_EQ(Output()[0], 16u);
  EXPECT_EQ(Output()[1], 0xCDCDCDCDu);
  EXPECT_EQ(Output()[2], 1u);
  ASSERT_EQ(Run(3, {}, 72), S_OK);
  const ULONG want[] = {72, 0, 1, 0x77, 0, 0, 0x1000, 0, 4096, 2, 256};
  for (ULONG i = 0; i < 11; ++i) EXPECT_EQ(Output()[i], want[i]) << i;
}

// The command manager maps a surface for the length of its lock only: its lock answers real memory.
alignas(16) BYTE g_managerMemory[256 * 8 * 4];
extern "C" ULONG APIENTRY MgrLockReal(HANDLE, HANDLE, PVOID req, PVOID reply) {
  auto* q = static_cast<ULONG*>(req);
  auto* r = static_cast<ULONG*>(reply);
  r[2] = q[2];
  r[3] = 0x70;
  r[4] = 1;
  r[6] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(g_managerMemory));
  r[10] = 0x00200000 + q[2];
  return 1;
}

// The header is read while the lock still maps the memory: the last unmapping drops the address.
TEST_F(PrivSurfTest, CommandSurfaceIsReadBeforeItsMappingGoes) {
  UseManager(1);
  device->OrrinEntries.aEntry[6].pfn = MgrLockReal;
  MakeCommandSurface();
  setting(SET_KessaAllowed) = 1;
  DD_LOCKDATA lock{};
  lock.lpDD = &dd, lock.lpDDSurface = &cmd.l;
  DdLock(&lock);
  ASSERT_EQ(lock.ddRVal, S_OK);
  ASSERT_EQ(lock.lpSurfData, static_cast<PVOID>(g_managerMemory));
  const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(user);
  const ULONG header[6] = {1, static_cast<ULONG>(base + kStatus), 0, 0, static_cast<ULONG>(base + kOutput), 16};
  std::memcpy(lock.lpSurfData, header, sizeof(header));
  Status() = 0xEEEEEEEE;
  DD_UNLOCKDATA u{};
  u.lpDD = &dd, u.lpDDSurface = &cmd.l;
  DdUnlock(&u);
  EXPECT_EQ(u.ddRVal, S_OK);
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(Output()[0], 16u) << "the capabilities were answered";
  EXPECT_EQ(cmd.record()->Alloc.pvDriver, nullptr) << "and the mapping went with the unlock";
  Destroy(cmd);
  Destroy(zynp);
}

// Every address a header names is the caller's: outside its user memory nothing is written.
TEST_F(PrivSurfTest, AddressesOutsideTheCallersMemoryAreRefused) {
  MakeCommandSurface();
  ULONG kernel[18] = {};
  EXPECT_EQ(Run(1, {}, 16, reinterpret_cast<ULONG_PTR>(kernel)), E_INVALIDARG);
  EXPECT_EQ(kernel[0], 0u);
  EXPECT_EQ(Status(), 1u);
  // An output that would run past the end of the caller's memory.
  EXPECT_EQ(Run(3, {}, 72, reinterpret_cast<ULONG_PTR>(user + kUserBytes - 16)), E_INVALIDARG);
  // A header whose status word lies outside: the command runs, nothing is written there.
  const ULONG header[6] = {1, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(kernel)), 0, 0,
                           static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(user + kOutput)), 16};
  std::memcpy(cmd.record()->Alloc.pvDriver, header, sizeof(header));
  DD_UNLOCKDATA u{};
  u.lpDD = &dd, u.lpDDSurface = &cmd.l;
  DdUnlock(&u);
  EXPECT_EQ(u.ddRVal, S_OK);
  EXPECT_EQ(kernel[0], 0u);
}

TEST_F(PrivSurfTest, DescriptorPlacesTheNextMatchingSurface) {
  MakeCommandSurface();
  // Selector 2 with no address and no tiling: the surface gets local memory only, and no memory now.
  ASSERT_EQ(Run(2, Desc(64, 32, FOURCC_U8X1, 2, 0xC0000000), 0), S_OK);
  Surface placed(64, 32, Fourcc(FOURCC_U8X1));
  ASSERT_EQ(Create(placed), S_OK);
  EXPECT_EQ(g_lists.back(), (std::vector<ULONG>{PLACEMENT_LOCAL}));
  EXPECT_EQ(placed.g.fpVidMem, 1u);
  EXPECT_EQ(placed.record()->ulSurfFlags2 & SURF_FLAG2_UNREPORTED, SURF_FLAG2_UNREPORTED);
  EXPECT_FALSE(placed.record()->ulSurfFlags & SURF_FLAG_HAS_MEMORY);
  // Selector 1 puts invisible memory first; another size is placed the ordinary way.
  ASSERT_EQ(Run(2, Desc(64, 32, FOURCC_U8X1, 1, 0), 0), S_OK);
  Surface invisible(64, 32, Fourcc(FOURCC_U8X1));
  ASSERT_EQ(Create(invisible), S_OK);
  ASSERT_EQ(g_lists.back().size(), 1u);  // one attempt per candidate; the first one took
  EXPECT_EQ(g_lists.back()[0], PLACEMENT_LOCAL_INVISIBLE);
  // Selector 0 clears: a surface of the old size is placed normally and gets its address.
  ASSERT_EQ(Run(2, Desc(0, 0, 0, 0, 0), 0), S_OK);
  Surface plain(64, 32, Fourcc(FOURCC_U8X1));
  ASSERT_EQ(Create(plain), S_OK);
  EXPECT_EQ(g_lists.back()[0], PLACEMENT_LOCAL);
  EXPECT_NE(plain.g.fpVidMem, 1u);
  EXPECT_TRUE(plain.record()->ulSurfFlags & SURF_FLAG_HAS_MEMORY);
  for (Surface* s : {&placed, &invisible, &plain}) Destroy(*s);
}

TEST_F(PrivSurfTest, CanCreateSurfaceOfPrivateFormats) {
  // The channel surfaces are system-memory surfaces; "TES1" needs the layer's diagnostic block.
  EXPECT_EQ(CanCreate(64, 4, MakeFourcc('Z', 'Y', 'N', 'C'), DDSCAPS_SYSTEMMEMORY), S_OK);
  EXPECT_EQ(CanCreate(64, 4, MakeFourcc('T', 'E', 'S', '1'), DDSCAPS_SYSTEMMEMORY), E_NOTIMPL);
  EXPECT_EQ(CanCreate(64, 4, MakeFourcc('Y', 'U', 'Y', '2'), DDSCAPS_SYSTEMMEMORY), DDERR_CURRENTLYNOTAVAIL);
  EXPECT_EQ(CanCreate(8, 1, FOURCC_SEMA), S_OK);
  EXPECT_EQ(CanCreate(8, 2, FOURCC_SEMA), DDERR_UNSUPPORTED);
  EXPECT_EQ(CanCreate(64, 64, FOURCC_U8X1), S_OK);
  EXPECT_EQ(CanCreate(64, 64, FOURCC_ZYNP), S_OK);
  // With the setting off the layer's format lists answer.
  device->Hwl.pfnCanCreateSurface = LayerRefuses;
  setting(SET_KessaAllowed) = 0;
  EXPECT_EQ(CanCreate(64, 64, FOURCC_U8X1), DDERR_UNSUPPORTED);
  setting(SET_KessaAllowed) = 1;
  EXPECT_EQ(CanCreate(64, 64, FOURCC_U8X1), S_OK);
  board.adapterBlockFails = true;
  EXPECT_EQ(CanCreate(64, 64, FOURCC_ZYNP), DDERR_UNSUPPORTED);
  // A "SEMA" surface without a descriptor for it is refused at creation.
  Surface sema(8, 1, Fourcc(FOURCC_SEMA));
  EXPECT_EQ(Create(sema), DDERR_UNSUPPORTED);
}

TEST_F(PrivSurfTest, TextureBlitCodesComeFromTheRectangle) {
  ASSERT_EQ(Create(zynp), S_OK);
  ASSERT_EQ(Create(cmd), S_OK);
  Surface other(64, 64, Fourcc(FOURCC_U8X1));
  ASSERT_EQ(Create(other), S_OK);
  struct Case {
    RECTL rect;
    LONG want;
  };
  const Case cases[] = {
      {{0, 0, 2, 16}, E_INVALIDARG},   // bottom 16
      {{16, 0, 2, 2}, E_INVALIDARG},   // left 16
      {{1, 0, 2, 2}, E_INVALIDARG},    // 0x2201 is no command
      {{0, 0, 4, 6}, DDERR_WASSTILLDRAWING},  // 0x6400 before the destination has a block
      {{0, 0, 2, 2}, S_OK},            // 0x2200
      {{0, 0, 4, 6}, S_OK},            // 0x6400
      {{0, 0, 2, 6}, S_OK},            // 0x6200: slot 26 with 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Blt(zynp.record(), cmd.record(), c.rect, context.get()), c.want)
        << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom;
  }
  EXPECT_EQ(cmd.record()->ulSurfFlags2 & SURF_FLAG2_COMMAND, SURF_FLAG2_COMMAND);
  EXPECT_EQ(g_notifies, (std::vector<ULONG>{1}));
  // Not a command: another destination of another size; without a context; with the setting off.
  EXPECT_EQ(Blt(zynp.record(), other.record(), {0, 0, 2, 2}, context.get()), DDERR_CURRENTLYNOTAVAIL);
  EXPECT_EQ(Blt(zynp.record(), cmd.record(), {0, 0, 2, 2}, nullptr), E_INVALIDARG);
  setting(SET_KessaAllowed) = 0;
  EXPECT_EQ(Blt(zynp.record(), cmd.record(), {0, 0, 2, 2}, context.get()), DDERR_CURRENTLYNOTAVAIL);
  setting(SET_KessaAllowed) = 1;
  // The description names the source's memory; a record of no surface of this device is refused.
  ASSERT_EQ(Blt(other.record(), cmd.record(), {0, 0, 4, 2}, context.get()), S_OK);
  const ULONG* info = pSurfSide(cmd.record(), FALSE)->pulInfoBlock;
  EXPECT_EQ(info[1], static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(other.record()->Alloc.hMem)));
  EXPECT_EQ(info[2], static_cast<ULONG>(other.record()->ullSurfGpuAddr));
  EXPECT_EQ(info[6], other.record()->ulSize);
  EXPECT_EQ(info[7], 2u);  // local visible memory
  SurfRecord stranger{};
  EXPECT_EQ(Blt(&stranger, cmd.record(), {0, 0, 4, 2}, context.get()), E_INVALIDARG);
  // Only this device's records become command surfaces: a side record of any other would never be freed.
  stranger.ulSurfFlags2 = SURF_FLAG2_COMMAND;
  EXPECT_EQ(Blt(zynp.record(), &stranger, {0, 0, 2, 2}, context.get()), E_INVALIDARG);
  EXPECT_EQ(pSurfSide(&stranger, FALSE), nullptr);
  for (Surface* s : {&zynp, &cmd, &other}) Destroy(*s);
  EXPECT_EQ(ulSurfSideCount(), 0u);  // the information block went with its side record
}

TEST_F(PrivSurfTest, LinkSendsTheListAndLinksTheContext) {
  MakeCommandSurface();
  const size_t before = board.adapterBlockRequests.size();
  ASSERT_EQ(Run(5, {0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 5720), S_OK);
  EXPECT_EQ(device->Priv.ulAdapterBlockApplied, 1u);
  ASSERT_EQ(board.adapterBlockRequests.size(), before + 2);  // the fetch, then the list without the own id
  EXPECT_EQ(board.adapterBlockRequests.back(), (std::vector<ULONG>{1}));
  EXPECT_EQ(context->bRegistered, 1u);
  EXPECT_EQ(device->D3d.ulRegisteredContexts, 1u);
  const ULONG* r = Output();
  EXPECT_EQ(r[0], 5720u);
  EXPECT_EQ(r[3], 2u);
  EXPECT_EQ(r[17 + 1], 1u);  // entries 0 and 1 linked
  EXPECT_EQ(r[274 + 1], 0x80000003u);  // flag bit 0, active, the first enabled
  EXPECT_EQ(r[274 + 72], 1u);
  EXPECT_EQ(r[274 + 72 + 1], 0x1u);
  EXPECT_EQ(r[274 + 72 + 6], 0xABCDu);
  // An empty list from the linked context unlinks it.
  ASSERT_EQ(Run(5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5720), S_OK);
  EXPECT_EQ(board.adapterBlockRequests.back(), (std::vector<ULONG>{}));
  EXPECT_EQ(context->bRegistered, 0u);
  EXPECT_EQ(device->D3d.ulRegisteredContexts, 0u);
  // A listed adapter that is not active, and an own adapter that is not the first enabled entry.
  board.adapterBlock[201 + 80] = 0;
  EXPECT_EQ(Run(5, {0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 5720), E_INVALIDARG);
  board.adapterBlock = TwoAdapters();
  board.adapterBlock[1] = 1;
  EXPECT_EQ(Run(5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5720), E_INVALIDARG);
  board.adapterBlockFails = true;
  EXPECT_EQ(Run(5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5720), E_FAIL);
  EXPECT_EQ(Run(6, {}, 5720), E_FAIL);
  EXPECT_EQ(Output()[0], 5720u);  // the re-read writes its reply in any case
  EXPECT_EQ(Run(6, {}, 16), S_OK);
}

TEST_F(PrivSurfTest, AdapterBlockWithAnIdAbove15IsRefused) {
  std::vector<ULONG> b = TwoAdapters();
  EXPECT_EQ(lAdapterBlockApply(device.get(), b.data()), 1);
  EXPECT_EQ(device->Priv.abAdapterPos[1], 1u);
  b[201 + 80 + 71] = 16;
  EXPECT_EQ(lAdapterBlockApply(device.get(), b.data()), 0);
  b = TwoAdapters();
  b[1736] = 17;
  EXPECT_EQ(lAdapterBlockApply(device.get(), b.data()), 0);
}

// Binding: the block must name memory the caller owns, within its size; the free puts the surface's
// own allocation words back first.
TEST_F(PrivSurfTest, BindingTakesOnlyTheCallersMemoryAndIsUndoneAtFree) {
  MakeCommandSurface();
  ASSERT_EQ(Run(2, Desc(64, 32, FOURCC_U8X1, 2, 0x80000000), 0), S_OK);
  Surface bound(64, 32, Fourcc(FOURCC_U8X1));
  ASSERT_EQ(Create(bound), S_OK);
  Surface arena(256, 64, Fourcc(FOURCC_U8X1));
  ASSERT_EQ(Run(2, Desc(0, 0, 0, 0, 0), 0), S_OK);
  ASSERT_EQ(Create(arena), S_OK);
  const ULONG handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(arena.record()->Alloc.hMem));
  const ULONG arenaSize = arena.record()->Alloc.ulSize;
  ASSERT_NE(handle, 0u);
  // A handle that no allocation of the caller's has, an offset past the arena, a misaligned offset.
  setting(SET_KessaArenaStartAlign) = 0;
  const struct {
    std::vector<ULONG> info;
    LONG want;
  } cases[] = {
      {Info(0, 0x9999, 0, 1 << 20, 2), E_INVALIDARG},
      {Info(0, handle, arenaSize - 256, 1 << 20, 2), E_INVALIDARG},
      {Info(0, handle, 0x80, 1 << 20, 2), E_INVALIDARG},
      {Info(0, handle, 0x100, 1 << 20, 2), S_OK},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Run(4, c.info, 0), S_OK);
    EXPECT_EQ(Blt(bound.record(), cmd.record(), {0, 0, 6, 2}, context.get()), c.want) << c.info[4];
  }
  SurfRecord* r = bound.record();
  EXPECT_EQ(r->ulSurfFlags2 & (SURF_FLAG2_BOUND | SURF_FLAG2_BOUND_PEER), SURF_FLAG2_BOUND);
  EXPECT_EQ(r->Alloc.hMem, arena.record()->Alloc.hMem);
  EXPECT_EQ(r->ulKind, PLACEMENT_LOCAL);
  // Another adapter's memory through the peer base, without a handle.
  ASSERT_EQ(Run(4, Info(1, 0, 0x1000, 1 << 20, 2), 0), S_OK);
  ASSERT_EQ(Blt(bound.record(), cmd.record(), {0, 0, 6, 2}, context.get()), S_OK);
  EXPECT_EQ(r->ullSurfGpuAddr, 0x80001000ull);
  EXPECT_EQ(r->ulSurfFlags2 & SURF_FLAG2_BOUND_PEER, SURF_FLAG2_BOUND_PEER);
  // A surface placed with its address is not bound; a stranger record neither.
  EXPECT_EQ(Blt(arena.record(), cmd.record(), {0, 0, 6, 2}, context.get()), E_INVALIDARG);
  SurfRecord stranger{};
  stranger.ulSurfFlags2 = SURF_FLAG2_UNREPORTED;
  EXPECT_EQ(Blt(&stranger, cmd.record(), {0, 0, 6, 2}, context.get()), E_INVALIDARG);
  // The free puts back what the surface had before it was bound.
  vPrivSurfFree(device.get(), r);
  EXPECT_EQ(r->Alloc.hMem, nullptr);
  EXPECT_EQ(r->ullSurfGpuAddr, 0ull);
  EXPECT_EQ(r->ulKind, 0u);
  EXPECT_EQ(r->ulSurfFlags2 & (SURF_FLAG2_BOUND | SURF_FLAG2_BOUND_PEER), 0u);
  for (Surface* s : {&bound, &arena, &zynp, &cmd}) Destroy(*s);
  EXPECT_EQ(ulSurfSideCount(), 0u);
}

}  // namespace
}  // namespace memtest

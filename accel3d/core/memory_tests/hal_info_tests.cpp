// HAL caps and information, the driver-information query and the available-memory callback.
#include "core/exports.h"
#include "core/hal_info.h"
#include "memory_fixture.h"

namespace memtest {
namespace {

// Borrowed from the fixture and set again by each SetUp, because the test framework builds a fresh
// fixture, and so a fresh device, for every test. It is valid only while a test runs.
DeviceRecord* g_device = nullptr;
// Only the handle value 0xD0 resolves to the device; anything else gives null, which is how a test
// presents an unknown device.
DeviceRecord* APIENTRY DeviceFromHandle(HANDLE h) { return h == reinterpret_cast<HANDLE>(0xD0) ? g_device : nullptr; }

class HalTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    g_device = device.get();
    DriverCalls.pfnDeviceFromHandle = DeviceFromHandle;
  }
  // Checks here that the call reports itself handled, whether or not the query succeeded; the
  // outcome itself is in ddRVal, which callers test. The expected size is in bytes and must not
  // exceed the buffer behind data.
  DD_GETDRIVERINFODATA Query(const GUID& guid, void* data, ULONG expected) {
    DD_GETDRIVERINFODATA q{};
    q.dhpdev = reinterpret_cast<PVOID>(0xD0);
    q.dwSize = sizeof(q);
    q.guidInfo = guid;
    q.dwExpectedSize = expected;
    q.lpvData = data;
    EXPECT_EQ(DdGetDriverInfo(&q), DDHAL_DRIVER_HANDLED);
    return q;
  }
  struct Memory {
    ULONG total, free;
    HRESULT rv;
  };
  Memory Available(DWORD caps) {
    DD_DIRECTDRAW_GLOBAL dd{reinterpret_cast<PVOID>(0xD0), 0, 0};
    // ddRVal starts as E_FAIL, so an S_OK seen by a caller was written by the callback and is not
    // left over from initialisation.
    DD_GETAVAILDRIVERMEMORYDATA d{&dd, {caps}, 0, 0, E_FAIL, nullptr};
    EXPECT_EQ(DdGetAvailDriverMemory(&d), DDHAL_DRIVER_HANDLED);
    return {d.dwTotal, d.dwFree, d.ddRVal};
  }
};

TEST_F(HalTest, ShortExpectedSizeCopiesOnlyThatMuchBelowOneWordNothing) {
  ULONG data[8];
  std::memset(data, 0xEE, sizeof(data));
  // The record is 12 bytes but only 8 are asked for. Words 0 and 1 arrive, word 2 keeps the 0xEE
  // fill, and the size word inside the copy says 8 while dwActualSize still gives the full 12.
  DD_GETDRIVERINFODATA q = Query(GUID_MiscellaneousCallbacks, data, 8);
  EXPECT_EQ(q.ddRVal, S_OK);
  EXPECT_EQ(q.dwActualSize, 12u);
  EXPECT_EQ(data[0], 8u);
  EXPECT_EQ(data[1], 1u);
  EXPECT_EQ(data[2], 0xEEEEEEEEu);  // not copied
  std::memset(data, 0xEE, sizeof(data));
  // Three bytes cannot hold even the size word, so nothing is written. The refill just before
  // keeps the 8 from the earlier query from hiding that.
  q = Query(GUID_MiscellaneousCallbacks, data, 3);
  EXPECT_EQ(data[0], 0xEEEEEEEEu);
  EXPECT_EQ(q.dwActualSize, 12u);
  q = Query(GUID_MiscellaneousCallbacks, data, 12);
  // The third word is the callback's address. Holding it in a ULONG requires 32-bit pointers.
  EXPECT_EQ(data[2], reinterpret_cast<ULONG>(&DdGetAvailDriverMemory));
}

TEST_F(HalTest, EveryKnownGuidAnswersItsRecord) {
  // Distinct values show that each word keeps its index: aulExtSurfCaps[1] must come back as word
  // 1, the 0x11 in the table, and aulNonLocalCaps[5] as word 5.
  device->aulExtSurfCaps[1] = 0x11, device->aulExtSurfCaps[2] = 0x22, device->aulExtSurfCaps[3] = 0x33;
  device->Hal.aulNonLocalCaps[5] = 0x55;
  struct Case {
    GUID guid;
    ULONG size, flags;  // the answer's size and its second word
  } cases[] = {
      {GUID_MiscellaneousCallbacks, 12, 1},  {GUID_Miscellaneous2Callbacks, 24, 14},
      {GUID_NonLocalVidMemCaps, 52, 0},      {GUID_ColorControlCallbacks, 12, 1},
      {GUID_NTCallbacks, 20, 2},             {GUID_NTPrivateDriverCaps, 8, 3},
      {GUID_DDMoreSurfaceCaps, 40, 0x11},
  };
  // The 64-byte buffer is larger than the longest answer, 52 bytes, so no record is cut short and
  // its first word equals its full size.
  for (const Case& c : cases) {
    ULONG data[16] = {};
    DD_GETDRIVERINFODATA q = Query(c.guid, data, sizeof(data));
    EXPECT_EQ(q.ddRVal, S_OK) << c.size;
    EXPECT_EQ(q.dwActualSize, c.size);
    EXPECT_EQ(data[0], c.size);
    EXPECT_EQ(data[1], c.flags) << c.size;
  }
  ULONG data[16] = {};
  Query(GUID_NonLocalVidMemCaps, data, 52);
  EXPECT_EQ(data[5], 0x55u);
  // More surface caps report what was copied, also as their actual size.
  DD_GETDRIVERINFODATA q = Query(GUID_DDMoreSurfaceCaps, data, 16);
  EXPECT_EQ(q.dwActualSize, 16u);
  // Sixteen bytes are words 0 to 3, so aulExtSurfCaps[3] is the last one that still fits.
  EXPECT_EQ(data[3], 0x33u);
  // What the Direct3D front end does not answer stays not available; so does a stereo query without -1.
  q = Query(DdGuid(200), data, 16);
  EXPECT_EQ(q.ddRVal, DDERR_CURRENTLYNOTAVAIL);
  q = Query(GUID_DDStereoMode, data, 16);
  EXPECT_EQ(q.ddRVal, DDERR_CURRENTLYNOTAVAIL);
}

// Filled in by hand because Query always passes 0xD0. The GUID is one that is answered for a known
// device, so the refusal comes from the handle.
TEST_F(HalTest, UnknownDeviceHandleAnswersNotAvailable) {
  ULONG data[4];
  DD_GETDRIVERINFODATA q{};
  q.dhpdev = reinterpret_cast<PVOID>(0x99);
  q.guidInfo = GUID_MiscellaneousCallbacks;
  q.dwExpectedSize = 16;
  q.lpvData = data;
  DdGetDriverInfo(&q);
  EXPECT_EQ(q.ddRVal, DDERR_CURRENTLYNOTAVAIL);
}

TEST_F(HalTest, AvailableMemoryAtTheTwoAndFourGigabyteEdges) {
  setting(SET_AGPEnable) = 0;
  setting(SET_FBINVEnable) = 0;
  // Exactly 2 GB is 0x80000000 and reads as one byte less, yet 3 GB passes unchanged as
  // 0xC0000000. With application id 86 both 3 GB and 5 GB are held to 0x7FFFFFFF. 5 GB is
  // 0x140000000, whose low 32 bits would wrongly read as 1 GB.
  struct Case {
    ULONGLONG local;
    ULONG app;
    ULONG total, free;
  } cases[] = {
      {2ull << 30, 0, 0x7FFFFFFF, 0x7FFFFFFF},
      {3ull << 30, 0, 0xC0000000, 0xC0000000},
      {3ull << 30, 86, 0x7FFFFFFF, 0x7FFFFFFF},
      {5ull << 30, 0, 0xFFFFFFFF, 0xFFFFFFFF},  // saturated, not the low 32 bits
      {5ull << 30, 86, 0x7FFFFFFF, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    mm().heapBytes[sim::MemoryManagerAccel3d::kLocal] = c.local;
    device->ulTiledLayoutMode = c.local > 0xFFFFFFFFull;  // 64-bit sizes come in the memory configuration
    device->Alloc.ulProfileAppId = c.app;
    Memory m = Available(DDSCAPS_LOCALVIDMEM);
    EXPECT_EQ(m.rv, S_OK);
    EXPECT_EQ(m.total, c.total) << std::hex << c.local << " app " << std::dec << c.app;
    EXPECT_EQ(m.free, c.free) << std::hex << c.local;
  }
  device->ulTiledLayoutMode = 0;
}

TEST_F(HalTest, AvailableMemoryByCapsAndTheCommandManagerInUseAmount) {
  setting(SET_AGPEnable) = 1;
  setting(SET_FBINVEnable) = 0x12;
  using MM = sim::MemoryManagerAccel3d;
  mm().heapBytes[MM::kLocal] = 100 << 20;
  mm().heapBytes[MM::kNonLocal] = 50 << 20;
  mm().heapBytes[MM::kInvisible] = 10 << 20;
  EXPECT_EQ(Available(DDSCAPS_NONLOCALVIDMEM).total, 50u << 20);
  // Local memory includes the invisible heap, 100 + 10 MB; the queries below that name neither
  // kind of memory add the non-local 50 MB as well.
  EXPECT_EQ(Available(DDSCAPS_LOCALVIDMEM).total, 110u << 20);
  EXPECT_EQ(Available(DDSCAPS_TEXTURE).total, 160u << 20);
  EXPECT_EQ(Available(DDSCAPS_OFFSCREENPLAIN).total, 160u << 20);
  EXPECT_EQ(Available(0).total, 160u << 20);
  // Going from 0x12 to 0x10 drops the 10 MB invisible heap from the sum, leaving 100 + 50.
  setting(SET_FBINVEnable) = 0x10;
  EXPECT_EQ(Available(DDSCAPS_TEXTURE).total, 150u << 20);
  // On the command manager without capability word 0 the in-use amount decides; more in use than
  // there is reads as nothing free, not as a wrapped number.
  UseManager();
  // Differs from both local results expected below, so a total or free amount taken from the heap
  // query would show up.
  mgr.heapWords[1] = 50 << 20;  // every heap answers 50 MB
  device->ullTotalLocalMem = 100 << 20;
  device->ullTotalNonLocalMem = 50 << 20;
  device->Alloc.ullVidMemUsed = 40 << 20;
  Memory m = Available(DDSCAPS_LOCALVIDMEM);
  EXPECT_EQ(m.total, 100u << 20);
  EXPECT_EQ(m.free, 60u << 20);
  // 400 MB in use against a non-local total of 50 MB would go below zero, so free is held at 0.
  device->Alloc.ullVidMemUsed = 400 << 20;
  m = Available(DDSCAPS_NONLOCALVIDMEM);
  EXPECT_EQ(m.free, 0u);
}

HRESULT APIENTRY CapsSlot(DeviceRecord*, PVOID request) {
  auto* r = static_cast<HalCapsRequest*>(request);
  // Static because the request carries only a pointer to the codes, which is still needed after
  // this function returns.
  static ULONG codes[2] = {0x31545844, 0x32595559};
  r->ulFourCcCount = 2;
  r->pulFourCc = codes;
  r->ulWord = 0x77;
  // With every bit offered, the dwCaps that comes out shows exactly which bits the caller lets
  // through.
  r->Caps.dwCaps = 0xFFFFFFFF;
  r->Caps.dwCaps2 = 0x600;
  r->Caps.dwPalCaps = 5;
  r->Caps.ddsCaps.dwCaps = DDSCAPS_3DDEVICE | DDSCAPS_NONLOCALVIDMEM;
  r->Caps.dwSVBCaps = 9;
  r->aulMoreSurfaceCaps[2] = 0x66;
  return 0;
}
HRESULT APIENTRY FailingCapsSlot(DeviceRecord*, PVOID) { return E_FAIL; }

// The slot offers more than the settings allow, so the expected values show what is masked,
// replaced or added on the way into the HAL record.
TEST_F(HalTest, CapsFromTheLayerAdjustedBySettings) {
  device->Hwl.pfnGetHalInfo = CapsSlot;
  setting(SET_ColorFill) = 0;
  setting(SET_AGPEnable) = 0;
  setting(SET_SysMemBlts) = 0;
  setting(SET_LVB) = 1;
  DD_HALINFO hal{};
  ASSERT_EQ(lFillHalCaps(&hal, device.get()), S_OK);
  DDNTCORECAPS caps;
  std::memcpy(&caps, hal.ddCaps, sizeof(caps));
  EXPECT_EQ(caps.dwCaps, 0xF7DF7BFFu & ~DDCAPS_BLTCOLORFILL);
  EXPECT_EQ(caps.dwCaps2, DDCAPS2_CANRENDERWINDOWED);
  EXPECT_EQ(caps.dwPalCaps, 0u);
  // The non-local bit offered by the slot is gone, and the execute-buffer bit, which the slot
  // never set, has been added.
  EXPECT_EQ(caps.ddsCaps.dwCaps, DDSCAPS_3DDEVICE | DDSCAPS_EXECUTEBUFFER);
  EXPECT_EQ(caps.dwSVBCaps, 0u);
  EXPECT_EQ(caps.dwNumFourCCCodes, 2u);
  EXPECT_EQ(device->ulFourCcCount, 2u);
  EXPECT_EQ(device->aulExtSurfCaps[0], 0x77u);
  EXPECT_EQ(device->aulExtSurfCaps[3], 0x66u);
  // The device keeps the address of the caller's record, not a copy, so that record must outlive
  // any use through pHalInfo.
  EXPECT_EQ(device->Hal.pHalInfo, &hal);
  setting(SET_DisableD3D) = 1;
  lFillHalCaps(&hal, device.get());
  std::memcpy(&caps, hal.ddCaps, sizeof(caps));
  EXPECT_EQ(caps.ddsCaps.dwCaps, 0u);
  device->Hwl.pfnGetHalInfo = FailingCapsSlot;
  EXPECT_EQ(lFillHalCaps(&hal, device.get()), E_FAIL);
  // The failing slot is still installed, yet the flags and callback pointers are filled in: they
  // do not depend on the caps query succeeding.
  vFillHalInfo(device.get(), &hal);
  EXPECT_EQ(hal.dwFlags, 0x0Cu);
  EXPECT_EQ(hal.GetDriverInfo, reinterpret_cast<PVOID>(&DdGetDriverInfo));
  auto* buf = static_cast<const DD_D3DBUFCALLBACKS*>(hal.lpD3DBufCallbacks);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->dwSize, 28u);
  EXPECT_EQ(buf->dwFlags, 0x1Fu);
}

TEST_F(HalTest, SaveAreaIsASystemBlockOfTheMemoryManager) {
  ULONG size = bFpSaveAreaInit(device.get());
  ASSERT_NE(size, 0u);
  // Stops the test before begin() is dereferenced on an empty map.
  ASSERT_EQ(mm().allocations.size(), 1u);
  EXPECT_EQ(mm().allocations.begin()->second.flags, 0x10800604u);
  { FpSaveScope scope(device.get()); EXPECT_EQ(scope.pBuffer, device->FpSaveAlloc.pvDriver); }
  vFpSaveAreaFree(device.get());
  EXPECT_TRUE(mm().allocations.empty());
  // Without an area the callbacks run unprotected rather than failing.
  mm().refuseHeap[sim::MemoryManagerAccel3d::kSystem] = true;
  // A size of 0 is how a refused allocation is reported; the scope below then holds a null buffer.
  EXPECT_EQ(bFpSaveAreaInit(device.get()), 0u);
  FpSaveScope scope(device.get());
  EXPECT_EQ(scope.pBuffer, nullptr);
}

}  // namespace
}  // namespace memtest

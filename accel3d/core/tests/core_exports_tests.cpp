/*
 * Drives the driver-call hand-over and the exported device entry points, then checks the globals,
 * device records and output structures they leave behind. HandOver clears the process-wide tables
 * and the chosen lock around each test. Exports adds a fresh device and an empty call log, and
 * GdiAccess and Describe put a primary or a described surface on top of that. Fake driver
 * functions write into g_calls, so a test installs them in a call table, makes the export call and
 * reads the log afterwards. A derived SetUp calls its base first, because the base clears the
 * state and creates the device that the derived one fills in.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/device_core.h"
#include "core/driver_calls.h"
#include "core/exports.h"
#include "eng/eng_test.h"

namespace {

// The hand-over state is process-wide: every test starts from an image that has seen no hand-over.
class HandOver : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
    // The local lock must be freed while DeviceLockPointer still names it: once the pointer is
    // null the comparison fails and the two events of the lock stay alive. An offered lock belongs
    // to the test and is only forgotten.
    if (DeviceLockPointer == &LocalDeviceLock) vDxLockFreeLocal(&LocalDeviceLock);
    DeviceLockPointer = nullptr;
    std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
  }
  // A hand-over record: size word, then 43 slots numbered 0x1000 + slot.
  static std::vector<ULONG> record(ULONG size, ULONG slots = 50) {
    // The stated size and the real buffer are independent. The default of 50 slots makes 200
    // bytes, so even the largest stated size used here stays inside the vector.
    std::vector<ULONG> r(1 + slots);
    // The size counts slot bytes only, without this word: 172 means 43 slots of four bytes.
    r[0] = size;
    for (ULONG i = 0; i < slots; ++i) r[1 + i] = 0x1000 + i;
    return r;
  }
  // Views the table as plain words so that slot i of a record can be compared with word i. That
  // holds only where pointers are 32 bits wide, which the casts from pointer to ULONG in these
  // tests also need.
  static const ULONG* words() { return reinterpret_cast<const ULONG*>(&DriverCalls); }
};

// The stated 200 bytes would be 50 slots, more than the table holds, so the copy has to stop at
// the end of the table.
TEST_F(HandOver, CopiesAtMostTheTableAndOnlyTheStatedBytes) {
  auto big = record(200);
  big[1 + 35] = 0;  // no lock offered
  ASSERT_TRUE(bD3dHslSetDriverCallsEx(4, big.data()));
  for (ULONG i = 0; i < DRIVER_CALLS_SLOTS; ++i) {
    // Slot 35 carries the lock pointer and was zeroed above, so it does not follow the 0x1000 +
    // slot pattern.
    if (i != 35) {
      EXPECT_EQ(words()[i], 0x1000 + i) << "slot " << i;
    }
  }

  // No reset comes between the two hand-overs. The slots beyond the stated ten bytes must
  // therefore be cleared by the second call itself, or the values of the first would still be
  // there.
  auto small = record(10);
  ASSERT_TRUE(bD3dHslSetDriverCallsEx(4, small.data()));
  EXPECT_EQ(words()[0], 0x1000u);
  EXPECT_EQ(words()[1], 0x1001u);
  EXPECT_EQ(words()[2], 0x1002u & 0xFFFF);  // two bytes of the third slot
  for (ULONG i = 3; i < DRIVER_CALLS_SLOTS; ++i) EXPECT_EQ(words()[i], 0u) << "slot " << i;
}

// The first hand-over sets up known slots and a chosen lock. A version other than 4 or a null
// record must then be refused before either of them is touched.
TEST_F(HandOver, WrongVersionChangesNothing) {
  auto r = record(172);
  r[1 + 35] = 0;
  ASSERT_TRUE(bD3dHslSetDriverCallsEx(4, r.data()));
  DeviceLock* chosen = DeviceLockPointer;
  auto other = record(172);
  // A recognisable first slot: if the refused call copied anything, word 0 would read 0xBAD
  // instead of 0x1000.
  other[1] = 0xBAD;
  EXPECT_FALSE(bD3dHslSetDriverCallsEx(3, other.data()));
  EXPECT_FALSE(bD3dHslSetDriverCallsEx(4, nullptr));
  EXPECT_EQ(words()[0], 0x1000u);
  EXPECT_EQ(DeviceLockPointer, chosen);
}

// The lock is chosen once, while DeviceLockPointer is still null, so that users of the first lock
// are not moved to another one. After a second hand-over DriverCalls.pLock and DeviceLockPointer
// may differ, and the latter is the one in force.
TEST_F(HandOver, OfferedLockOfKindThreeIsTakenAndASecondHandOverKeepsIt) {
  DeviceLock offered{};
  offered.ulKind = DX_LOCK_KIND_VALID;
  DeviceLock later{};
  later.ulKind = DX_LOCK_KIND_VALID;
  auto r = record(172);
  r[1 + 35] = reinterpret_cast<ULONG>(&offered);
  ASSERT_TRUE(bD3dHslSetDriverCallsEx(4, r.data()));
  EXPECT_EQ(DeviceLockPointer, &offered);
  r[1 + 35] = reinterpret_cast<ULONG>(&later);
  ASSERT_TRUE(bD3dHslSetDriverCallsEx(4, r.data()));
  EXPECT_EQ(DeviceLockPointer, &offered);
  EXPECT_EQ(DriverCalls.pLock, &later);  // the slots are replaced all the same
}

TEST_F(HandOver, OfferedLockOfAnotherKindOrNoneGivesTheLocalLock) {
  // Baseline for the event count: setting up the local lock creates two events, and each reset has
  // to give them back.
  size_t events = EngTestLiveEvents();
  // Values on both sides of the accepted kind, and zero, all have to be turned down.
  for (ULONG kind : {0u, 2u, 4u}) {
    // Without this the lock chosen in the previous round would be kept and the new offer would not
    // be looked at.
    reset();
    DeviceLock offered{};
    offered.ulKind = kind;
    auto r = record(172);
    r[1 + 35] = reinterpret_cast<ULONG>(&offered);
    ASSERT_TRUE(bD3dHslSetDriverCallsEx(4, r.data()));
    EXPECT_EQ(DeviceLockPointer, &LocalDeviceLock) << "kind " << kind;
    EXPECT_EQ(LocalDeviceLock.ulKind, DX_LOCK_KIND_VALID);
    EXPECT_EQ(EngTestLiveEvents(), events + 2);
  }
  reset();
  auto r = record(172);
  r[1 + 35] = 0;
  ASSERT_TRUE(bD3dHslSetDriverCallsEx(4, r.data()));
  EXPECT_EQ(DeviceLockPointer, &LocalDeviceLock);
}

TEST_F(HandOver, OlderHandOverCopiesFortyThreeSlotsAndSetsUpTheLocalLock) {
  // This form has no size word and no version. The buffer is longer than the table, and the lock
  // slot also holds 0x77, which is no readable address, so the local lock has to be chosen without
  // reading through that slot.
  std::vector<ULONG_PTR> slots(60, 0x77);
  vD3dHslSetDriverCalls(slots.data());
  for (ULONG i = 0; i < DRIVER_CALLS_SLOTS; ++i) EXPECT_EQ(words()[i], 0x77u);
  EXPECT_EQ(DeviceLockPointer, &LocalDeviceLock);
  EXPECT_TRUE(bDeviceHasLock());
  vD3dHslSetDriverCalls(nullptr);  // ignored
  EXPECT_EQ(words()[0], 0x77u);
}

// ---- exports on a device the test fills ----

struct Calls {
  HANDLE handle = nullptr;
  ULONG code = 0;
  // FakeEscape puts the input size in the first element and the output size in the second.
  ULONG args[4] = {};
  int escapes = 0;
  int begins = 0;
  int ends = 0;
  ULONG_PTR vpe[5] = {};
};
Calls g_calls;
// Borrowed from the fixture, which owns the record; Exports::SetUp points it at the new device
// before each test.
DeviceRecord* g_mapped = nullptr;

// Knows one handle, the 0x44 that Exports::SetUp stores in hDev2D; the two have to change
// together. Any other handle maps to null.
DeviceRecord* APIENTRY FakeDeviceFromHandle(HANDLE h) { return h == reinterpret_cast<HANDLE>(0x44) ? g_mapped : nullptr; }
ULONG APIENTRY FakeEscape(HANDLE h, ULONG code, ULONG inSize, PVOID, ULONG outSize, PVOID) {
  g_calls.handle = h;
  g_calls.code = code;
  g_calls.args[0] = inSize;
  g_calls.args[1] = outSize;
  g_calls.escapes++;
  // A value that no default path returns in these tests, so seeing it proves that the result was
  // passed through.
  return 0x1234;
}
HRESULT APIENTRY FakeBegin(DeviceRecord*, SurfRecord*) {
  g_calls.begins++;
  return 0;
}
HRESULT APIENTRY FakeEnd(DeviceRecord*, SurfRecord*) {
  g_calls.ends++;
  return 0;
}
// Keeps the five arguments in order and returns 0x99, which cannot be mistaken for the fifth
// argument that VPEAccessCallback returns when the entry is empty.
ULONG_PTR APIENTRY FakeVpe(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) {
  ULONG_PTR v[5] = {a, b, c, d, e};
  std::memcpy(g_calls.vpe, v, sizeof(v));
  return 0x99;
}

class Exports : public HandOver {
 protected:
  void SetUp() override {
    HandOver::SetUp();
    g_calls = Calls{};
    device = std::make_unique<DeviceRecord>();
    device->hDev2D = reinterpret_cast<HANDLE>(0x44);
    g_mapped = device.get();
  }
  std::unique_ptr<DeviceRecord> device;
};

// Fixes the default answers: queries give FALSE or null, while freeing null shared memory,
// enabling DirectDraw with null and GsDrvEnableDriver without data report success. The calls with
// no result only have to return.
TEST_F(Exports, NullDeviceAndAbsentSlotsNeverFault) {
  ULONG out[48];
  EXPECT_FALSE(bDdHslQueryCIInfo(nullptr, 1, out));
  EXPECT_FALSE(bDdHslQueryRegistryValue(nullptr, "x", 1, out));
  EXPECT_EQ(dDdHslEscape(device.get(), 0x7306, 0, nullptr, 0, nullptr), 0u);  // no escape slot
  EXPECT_EQ(pDdHslQueryDeviceObject(reinterpret_cast<HANDLE>(0x44), 3), nullptr);  // no slot 0
  // With entry 17 empty the fifth argument comes back as the result.
  EXPECT_EQ(VPEAccessCallback(1, 2, 3, 4, 5), 5u);
  vDD4DISPDisableDD(nullptr);
  vDD4DISPFlush3D(nullptr);
  vDD4DISPSurfaceNotify(nullptr, nullptr);
  vDD4DISPSurfaceNotify(device.get(), nullptr);
  vDD4DispGDIPrimaryAccess(nullptr, 1);
  vDD4DISPResetDxObj(nullptr, device.get());
  vDD4DISPHandlePanCallback(device.get(), 1, 2, 3);
  vDD4DISPExitDD(nullptr);
  vDVDHSLUpdatePDEV(nullptr);
  EXPECT_FALSE(bDD4DISPDescribeSurface(nullptr, nullptr, nullptr));
  EXPECT_FALSE(bDD4DISPDescribeSurface_WA(device.get(), nullptr, nullptr));
  EXPECT_TRUE(bDdHslSharedMemFree(nullptr));
  EXPECT_TRUE(bDD4DISPEnableDD(nullptr));
  EXPECT_TRUE(GsDrvEnableDriver(0x30000, 0, nullptr));
  // A null device gives a non-zero result even though the slot is now filled, and the driver is
  // not called. An empty slot gave zero above, so callers can tell the two cases apart.
  DriverCalls.pfnEscape = FakeEscape;
  EXPECT_NE(dDdHslEscape(nullptr, 0x7306, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(g_calls.escapes, 0);
}

TEST_F(Exports, EscapePassesTheDeviceHandleAndArgumentsUnchanged) {
  DriverCalls.pfnEscape = FakeEscape;
  // The two sizes differ so that swapping input and output would show.
  EXPECT_EQ(dDdHslEscape(device.get(), 0x5555, 12, nullptr, 34, nullptr), 0x1234u);
  EXPECT_EQ(g_calls.handle, device->hDev2D);
  EXPECT_EQ(g_calls.code, 0x5555u);
  EXPECT_EQ(g_calls.args[0], 12u);
  EXPECT_EQ(g_calls.args[1], 34u);
}

TEST_F(Exports, QueryDeviceObjectMapsTheHandleAndPicksTheObject) {
  DriverCalls.pfnDeviceFromHandle = FakeDeviceFromHandle;
  device->pVideoObjA = reinterpret_cast<PVOID>(0xA);
  device->pVideoObjB = reinterpret_cast<PVOID>(0xB);
  device->pVideoObjC = reinterpret_cast<PVOID>(0xC);
  HANDLE h = reinterpret_cast<HANDLE>(0x44);
  // Types 0 to 2 select the three video objects and 3 the device record itself; 4 and the largest
  // ULONG stand for everything out of range.
  struct Row {
    ULONG type;
    PVOID expected;
  } rows[] = {{0, device->pVideoObjA}, {1, device->pVideoObjB}, {2, device->pVideoObjC},
              {3, device.get()},       {4, nullptr},           {0xFFFFFFFF, nullptr}};
  for (const Row& row : rows) EXPECT_EQ(pDdHslQueryDeviceObject(h, row.type), row.expected) << "type " << row.type;
  // An unknown handle gives null even for type 3, because the mapping fails before an object is
  // picked.
  EXPECT_EQ(pDdHslQueryDeviceObject(reinterpret_cast<HANDLE>(0x45), 3), nullptr);
}

TEST_F(Exports, ChipInfoQueryCopiesTheBlockOfEachType) {
  ChipInfoBlocks& ci = device->ChipInfo;
  // Each block gets its own number range, so a copy from the wrong block cannot compare equal.
  for (ULONG i = 0; i < 16; ++i) ci.aulChipInfo[i] = 0x100 + i;
  for (ULONG i = 0; i < 24; ++i) ci.aulAdapter[i] = 0x200 + i;
  for (ULONG i = 0; i < 22; ++i) ci.aulCaps[i] = 0x300 + i;
  for (ULONG i = 0; i < 48; ++i) ci.aulChipInfoExt[i] = 0x700 + i;
  for (ULONG i = 0; i < 160; ++i) device->abDisplayEvent160a[i] = static_cast<BYTE>(0x40 + i);
  // The last byte is 0x60 + 159 = 0xFF, so the pattern does not wrap.
  for (ULONG i = 0; i < 160; ++i) device->abDisplayEvent160b[i] = static_cast<BYTE>(0x60 + i);
  struct Row {
    ULONG type;
    BOOL result;
    ULONG words;
    const void* source;
  } rows[] = {{1, TRUE, 16, ci.aulChipInfo},           {2, TRUE, 24, ci.aulAdapter},
              {3, TRUE, 22, ci.aulCaps},               {4, TRUE, 24, device->abDisplayEvent160a},
              {6, TRUE, 24, device->abDisplayEvent160b}, {7, FALSE, 48, ci.aulChipInfoExt},
              {5, FALSE, 0, nullptr},                  {0, FALSE, 0, nullptr}};
  for (const Row& row : rows) {
    ULONG out[64];
    // The fill marks untouched words. The buffer has 64 words and the largest block 48, so the
    // word checked after each block is inside it; for types 0 and 5 that word is the first, which
    // proves nothing was written.
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(bDdHslQueryCIInfo(device.get(), row.type, out), row.result) << "type " << row.type;
    if (row.words) {
      EXPECT_EQ(std::memcmp(out, row.source, row.words * 4), 0) << "type " << row.type;
    }
    EXPECT_EQ(out[row.words], 0xEEEEEEEEu) << "type " << row.type << " wrote past its block";
  }
  EXPECT_FALSE(bDdHslQueryCIInfo(device.get(), 1, nullptr));
}

TEST_F(Exports, VideoImageEntriesAreCalledOnlyWhenPresent) {
  // The table stores addresses as integers, hence the cast. Entry 17 is the one VPEAccessCallback
  // calls.
  VideoDllEntries.entry(17) = reinterpret_cast<ULONG_PTR>(&FakeVpe);
  EXPECT_EQ(VPEAccessCallback(1, 2, 3, 4, 5), 0x99u);
  ULONG_PTR expected[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(std::memcmp(g_calls.vpe, expected, sizeof(expected)), 0);
}

TEST_F(Exports, SetCallbacksFillsBothRecords) {
  DD_CALLBACKS cb;
  DD_SURFACECALLBACKS scb;
  // Filled with 0xCC so that the null checks below prove the export writes nulls itself and does
  // not rely on a cleared structure.
  std::memset(&cb, 0xCC, sizeof(cb));
  std::memset(&scb, 0xCC, sizeof(scb));
  vDD4DISPSetDDCallBacks(nullptr, &cb, &scb);
  EXPECT_EQ(cb.dwSize, 44u);
  // 0xB2 is 0x80 + 0x20 + 0x10 + 0x2. Bit 0x2 announces CreateSurface and 0x80 GetScanLine, while
  // the bits for DestroyDriver and MapMemory are clear, in step with their null pointers.
  EXPECT_EQ(cb.dwFlags, 0xB2u);
  EXPECT_NE(cb.CreateSurface, nullptr);
  EXPECT_NE(cb.GetScanLine, nullptr);
  EXPECT_EQ(cb.DestroyDriver, nullptr);
  EXPECT_EQ(cb.MapMemory, nullptr);
  EXPECT_EQ(scb.dwSize, 64u);
  // Bits 0x4, 0x80 and 0x2000 are clear, matching the null SetClipList, AddAttachedSurface and
  // SetPalette below. Flags and pointers have to change together.
  EXPECT_EQ(scb.dwFlags, 0xF7Bu);
  EXPECT_NE(scb.SetOverlayPosition, nullptr);
  EXPECT_EQ(scb.SetClipList, nullptr);
  EXPECT_EQ(scb.AddAttachedSurface, nullptr);
  EXPECT_EQ(scb.SetPalette, nullptr);
}

TEST_F(Exports, DisableClearsTheFenceCounterAndTable) {
  device->ulFenceCounter = 77;
  // Marks the first and the last entry, in different fields, to show that the clearing spans the
  // whole table.
  device->aFences[0].ulGeneration = 1;
  device->aFences[FENCE_TABLE_ENTRIES - 1].ulGpuMask = 2;
  vDD4DISPDisableDD(device.get());
  EXPECT_EQ(device->ulFenceCounter, 0u);
  EXPECT_EQ(device->aFences[0].ulGeneration, 0u);
  EXPECT_EQ(device->aFences[FENCE_TABLE_ENTRIES - 1].ulGpuMask, 0u);
}

// ---- GDI access to the primary ----

class GdiAccess : public Exports {
 protected:
  void SetUp() override {
    Exports::SetUp();
    primary.ulKind = PLACEMENT_LOCAL;
    device->pSurfCurrentPrimary = &primary;
    device->Hwl.pfnSurfaceBeginCpuAccess = FakeBegin;
    device->Hwl.pfnSurfaceEndCpuAccess = FakeEnd;
    // Two GPUs and a non-zero mode open the path that calls the begin and end hooks; single tests
    // close it again by changing one field.
    device->ulGpuCount = 2;
    device->ulMgpuMode = 1;
  }
  SurfRecord primary{};
};

TEST_F(GdiAccess, NothingWithoutAMultiGpuModeOrPrimary) {
  device->ulMgpuMode = 0;
  vDD4DispGDIPrimaryAccess(device.get(), 1);
  // The mode is restored before the primary is removed, so that each condition is tested alone.
  device->ulMgpuMode = 1;
  device->pSurfCurrentPrimary = nullptr;
  vDD4DispGDIPrimaryAccess(device.get(), 1);
  EXPECT_EQ(g_calls.begins, 0);
  EXPECT_EQ(device->ulGdiAccessMark, 0u);
}

TEST_F(GdiAccess, BeginMarksAndEndClears) {
  // A second argument of 1 begins an access and 0 ends it. The mark stays set in between.
  vDD4DispGDIPrimaryAccess(device.get(), 1);
  EXPECT_EQ(g_calls.begins, 1);
  EXPECT_EQ(device->ulGdiAccessMark, 1u);
  vDD4DispGDIPrimaryAccess(device.get(), 0);
  EXPECT_EQ(g_calls.ends, 1);
  EXPECT_EQ(device->ulGdiAccessMark, 0u);
}

TEST_F(GdiAccess, EndOfAPrimaryWithFlag2KeepsTheMarkAndFlagsIt) {
  // Alternate-frame mode opens the same path although ulMgpuMode is zero.
  device->ulAfrMode = 1;
  device->ulMgpuMode = 0;
  primary.ulFlagWord16 = 0x2;
  vDD4DispGDIPrimaryAccess(device.get(), 1);
  vDD4DispGDIPrimaryAccess(device.get(), 0);
  // 0x2 was there before and the calls add 0x84, giving 0x86. The end hook still runs, but the
  // mark is kept.
  EXPECT_EQ(primary.ulFlagWord16, 0x86u);
  EXPECT_EQ(device->ulGdiAccessMark, 1u);
  EXPECT_EQ(g_calls.ends, 1);
}

// ---- surface description ----

class Describe : public Exports {
 protected:
  void SetUp() override {
    Exports::SetUp();
    // The exports reach the record through local, lpGbl and dwReserved1; a zero here means a
    // surface without a record.
    gbl.dwReserved1 = reinterpret_cast<ULONG_PTR>(&rec);
    local.lpGbl = &gbl;
    rec.ulKind = PLACEMENT_LOCAL;
    rec.ulPitch = 4096;
    rec.ulBpp = 32;
    rec.ulWidth = 1000;
    rec.ulHeight = 700;
    rec.ulRows = 704;
    rec.ulSize = 4096 * 704;
    rec.ulSizeWord = 0x5151;
    // Lies above 4 GiB on purpose: the narrow form can return only the low 0x3000, and the wide
    // form has to fill its high word.
    rec.ullSurfGpuAddr = 0x1'0000'3000ull;
    rec.ulSurfFlags = SURF_FLAG_DESCRIBE_BIT0 | SURF_FLAG_DESCRIBE_BIT2;
    rec.ulTileParams = 0xABCDE;
    device->ullHeapBase[0] = 0x0'F000'0000ull;
    ULONG conn[8] = {32, 0, 0x66};
    std::memcpy(device->abMemMgrConn[0], conn, sizeof(conn));
  }
  DD_SURFACE_GLOBAL gbl{};
  DD_SURFACE_LOCAL local{};
  SurfRecord rec{};
};

// Padded width comes from the pitch: 4096 bytes at 32 bits a pixel are 1024 pixels, against a
// width of 1000. The heap offset is the full address less heap base 0, 0x100003000 - 0xF0000000 =
// 0x10003000, so the subtraction must come before the cut to 32 bits.
TEST_F(Describe, LocalSurfaceIsDescribedWithHeapOffset) {
  SurfaceDescribeInfo info{};
  ASSERT_TRUE(bDD4DISPDescribeSurface(device.get(), &local, &info));
  EXPECT_EQ(info.hMemMgrConn, 0x66u);
  EXPECT_EQ(info.ulFlags, 0x1u | 0x4u | DESCRIBE_OUT_LOCAL | DESCRIBE_OUT_ALWAYS);
  EXPECT_EQ(info.ulPitch, 4096u);
  EXPECT_EQ(info.ulPaddedWidth, 1024u);
  EXPECT_EQ(info.ulBytesPerPixel, 4u);
  EXPECT_EQ(info.ulWidth, 1000u);
  EXPECT_EQ(info.ulPaddedHeight, 704u);
  EXPECT_EQ(info.ulGpuAddr, 0x3000u);
  EXPECT_EQ(info.ulHeapOffset, 0x1'0000'3000u - 0xF000'0000u);
  EXPECT_EQ(info.ulSurfWord, 0x5151u);
  EXPECT_EQ(info.pRecord, nullptr);
  EXPECT_TRUE(rec.ulSurfFlags & SURF_FLAG_DESCRIBED);
}

TEST_F(Describe, PlacementKindDecidesTheHeapFlagAndResult) {
  device->ullHeapBase[1] = 0x1000;
  struct Row {
    ULONG kind;
    BOOL result;
    ULONG flag;
  } rows[] = {{PLACEMENT_LOCAL, TRUE, DESCRIBE_OUT_LOCAL},
              {PLACEMENT_NONLOCAL, TRUE, DESCRIBE_OUT_NONLOCAL},
              {PLACEMENT_CACHED, TRUE, DESCRIBE_OUT_CACHED},
              {PLACEMENT_LOCAL_INVISIBLE, FALSE, 0},
              {0, FALSE, 0}};
  for (const Row& row : rows) {
    rec.ulKind = row.kind;
    SurfaceDescribeInfo info{};
    EXPECT_EQ(bDD4DISPDescribeSurface(device.get(), &local, &info), row.result) << "kind " << row.kind;
    // 0x70 covers the three placement flags, so the check also shows that no second one is set.
    EXPECT_EQ(info.ulFlags & 0x70, row.flag) << "kind " << row.kind;
    // The structure is filled before the placement is judged, so a filled structure is no sign of
    // success; callers have to look at the result.
    EXPECT_EQ(info.ulPitch, 4096u) << "kind " << row.kind << ": the record is still filled";
  }
}

TEST_F(Describe, AllocationGivesBaseAndOffsetUnlessTheManagerSaysOtherwise) {
  rec.Alloc.hMem = reinterpret_cast<HANDLE>(0x99);
  rec.Alloc.ullGpuAddr = 0xF010'0000ull;
  rec.Alloc.ulPlacement = PLACEMENT_NONLOCAL;
  rec.Alloc.pvDriver = reinterpret_cast<PVOID>(0x5000);
  rec.ulAllocOffset = 0x40;
  SurfaceDescribeInfo info{};
  ASSERT_TRUE(bDD4DISPDescribeSurface(device.get(), &local, &info));
  // Base plus offset: 0xF0100000 + 0x40. The call also copies the placement of the allocation into
  // the record, which changes ulKind from local to non-local.
  EXPECT_EQ(info.ulGpuAddr, 0xF010'0040u);
  EXPECT_EQ(rec.ulKind, PLACEMENT_NONLOCAL);
  EXPECT_EQ(info.hMem, rec.Alloc.hMem);
  EXPECT_EQ(info.pvCpu, rec.Alloc.pvDriver);
  // With this capability word set, the surface's own address is used again in place of the
  // allocation's.
  device->aulOrrinCaps[0] = 1;
  SurfaceDescribeInfo own{};
  ASSERT_TRUE(bDD4DISPDescribeSurface(device.get(), &local, &own));
  EXPECT_EQ(own.ulGpuAddr, 0x3000u);
}

// Each cause is undone before the next is set, so every refusal has a single reason. None of them
// may mark the record as described.
TEST_F(Describe, RefusedSurfaces) {
  SurfaceDescribeInfo info{};
  local.ddsCaps.dwCaps = DDSCAPS_ZBUFFER;
  EXPECT_FALSE(bDD4DISPDescribeSurface(device.get(), &local, &info));
  local.ddsCaps.dwCaps = 0;
  device->ulAfrMode = 1;
  EXPECT_FALSE(bDD4DISPDescribeSurface(device.get(), &local, &info));
  device->ulAfrMode = 0;
  device->ChipInfo.aulChipInfo[CHIPINFO_ROTATION_WORD] = 90;
  EXPECT_FALSE(bDD4DISPDescribeSurface(device.get(), &local, &info));
  device->ChipInfo.aulChipInfo[CHIPINFO_ROTATION_WORD] = 0;
  gbl.dwReserved1 = 0;
  EXPECT_FALSE(bDD4DISPDescribeSurface(device.get(), &local, &info));
  EXPECT_EQ(rec.ulSurfFlags & SURF_FLAG_DESCRIBED, 0u);
}

TEST_F(Describe, MultisampledNeedsTheCallersFlagAndTheSetting) {
  rec.ulSampleCount = 4;
  HwlSettings settings{};
  SurfaceDescribeInfo info{};
  EXPECT_FALSE(bDD4DISPDescribeSurface(device.get(), &local, &info));
  // ulFlags is read as well as written: the caller puts its accept bit in before the call. The
  // same structure is used again after the next refusal, so a refusal must leave that bit usable.
  info.ulFlags = DESCRIBE_IN_ACCEPT_MSAA;
  EXPECT_FALSE(bDD4DISPDescribeSurface(device.get(), &local, &info));  // no setting
  settings.aulWord[SET_EnableAADescribeSurface] = 1;
  device->pSettings = &settings;
  ASSERT_TRUE(bDD4DISPDescribeSurface(device.get(), &local, &info));
  EXPECT_TRUE(info.ulFlags & DESCRIBE_OUT_RECORD);
  EXPECT_EQ(info.pRecord, &rec);
}

TEST_F(Describe, WideFormCarriesSixtyFourBitsAndTilingBits) {
  SurfaceDescribeInfoWA info{};
  // The upper half belongs to the caller and has to survive. Only the lower 16 bits are replaced,
  // by those of ulTileParams: 0xABCDE gives 0xBCDE.
  info.ulTiling = 0xFFFF'0000u | 0x1234;
  ASSERT_TRUE(bDD4DISPDescribeSurface_WA(device.get(), &local, &info));
  EXPECT_EQ(info.ulGpuAddrLow, 0x3000u);
  EXPECT_EQ(info.ulGpuAddrHigh, 1u);
  // 0x1'0000'3000 - 0xF000'0000: the borrow runs into the high word.
  EXPECT_EQ(info.ulHeapOffsetLow, 0x1000'3000u);
  EXPECT_EQ(info.ulHeapOffsetHigh, 0u);
  EXPECT_EQ(info.ulTiling, 0xFFFF'0000u | 0xBCDE);
  EXPECT_TRUE(info.ulFlags & DESCRIBE_OUT_WA);
  EXPECT_EQ(info.pRecord, nullptr);
  // For a surface that is not multisampled, the wide form hands out the record pointer only when
  // this flag is set.
  rec.ulSurfFlags |= SURF_FLAG_WA_RECORD_POINTER;
  ASSERT_TRUE(bDD4DISPDescribeSurface_WA(device.get(), &local, &info));
  EXPECT_EQ(info.pRecord, &rec);
  // The wide form looks at a rotation word in the extended chip block, not only at the one the
  // narrow test sets.
  device->ChipInfo.aulChipInfoExt[CHIPINFO_EXT_ROTATION_WORD] = 1;
  EXPECT_FALSE(bDD4DISPDescribeSurface_WA(device.get(), &local, &info));
}

}  // namespace

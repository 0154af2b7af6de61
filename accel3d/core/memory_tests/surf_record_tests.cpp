// Surface records: pools, primary records, tracking, CPU mapping and the bit-field helpers.
#include "core/obj_pool.h"
#include "memory_fixture.h"

namespace memtest {
namespace {

// Keeps the low 32 bits of a pointer, the width in which the requests and replies carry addresses
// and handles, so the two sides of a comparison are cut alike.
ULONG ulAddr(PVOID p) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p)); }

// Gives the tests a device with one pool for surface records and one for their hardware parts. The
// pools are built after the base SetUp, which supplies the device, and destroyed before the base
// TearDown.
class SurfTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    // The two sizes must match the element sizes given to the pools below; a record reports the
    // 744 back in cjRecord.
    device->Hwl.cjSurface = 744;
    device->Hwl.cjSurfaceHw = 224;
    device->pSurfPool = pPoolCreate(744, 0, 0, 0);
    device->pSurfHwPool = pPoolCreate(224, 0, 0, 0);
    // Lets records have hardware parts, but the first argument of pSurfRecordAlloc still decides
    // per record, as the next test but one shows.
    device->Surf.bWantHwRecords = 1;
  }
  void TearDown() override {
    // Records go first, while the pool that their hardware parts came from still exists.
    vSurfPoolDestroy(pool(), device.get());
    vDevicePoolDestroy(device->pSurfHwPool);
    MemoryTest::TearDown();
  }
  ObjPool* pool() { return static_cast<ObjPool*>(device->pSurfPool); }
  ObjPool* hwPool() { return static_cast<ObjPool*>(device->pSurfHwPool); }
};

TEST_F(SurfTest, FormatTableAndClass) {
  // The class depends on the bit depth as well as the format: format 1 gives 6 at 32 bits and 5 at
  // 16.
  EXPECT_EQ(ulSurfFormatClass(1, 32), 6u);
  EXPECT_EQ(ulSurfFormatClass(1, 16), 5u);
  EXPECT_EQ(ulSurfFormatClass(24, 32), 18u);
  // Two different "no" answers exist: all ones here, and 0 for a position outside the table or a
  // column without data.
  EXPECT_EQ(ulSurfFormatColumn(3, 2), 0xFFFFFFFFu);  // no scan-out format
  EXPECT_EQ(ulSurfFormatColumn(24, 9), 6u);
  EXPECT_EQ(ulSurfFormatColumn(12, 3), 4u);
  EXPECT_EQ(ulSurfFormatColumn(7, 5), 12u);
  EXPECT_EQ(ulSurfFormatColumn(7, 7), 12u);
  EXPECT_EQ(ulSurfFormatColumn(7, 4), 0u);   // columns nobody reads
  EXPECT_EQ(ulSurfFormatColumn(32, 0), 0u);  // outside the table
  EXPECT_EQ(ulSurfFormatColumn(0, 11), 0u);
}

TEST_F(SurfTest, RecordsComeWithHardwarePartsAndGoBackWhole) {
  SurfRecord* a = pSurfRecordAlloc(TRUE, pool(), device.get());
  SurfRecord* b = pSurfRecordAlloc(FALSE, pool(), device.get());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->cjRecord, 744u);
  EXPECT_NE(a->pHw, nullptr);
  EXPECT_EQ(b->pHw, nullptr);
  EXPECT_EQ(pool()->ulCount, 2u);
  EXPECT_EQ(hwPool()->ulCount, 1u);
  // The neighbours and the surface count are set up by hand so that freeing a has links and a
  // count to undo.
  a->pLinkNext = b;
  b->pLinkPrev = a;
  a->ulCountFlags = SURF_COUNTED;
  device->Surf.ulSurfaceCount = 1;
  // Four vectors of three floats: the point (1,2,3), then (1,0,0), (0,1,0) and (0,0,255). The
  // block holds rows of four floats, and the checked entries 7 and 15 are the last of their rows:
  // 1/255 and 765/255 = 3.
  const FLOAT planes[12] = {1, 2, 3, 1, 0, 0, 0, 1, 0, 0, 0, 255};
  vSurfSetPlaneEquations(planes, a);
  ASSERT_NE(a->pPlaneBlock, nullptr);
  const auto* block = static_cast<const FLOAT*>(a->pPlaneBlock);
  EXPECT_FLOAT_EQ(block[7], 1.0f / 255.0f);  // (1,0,0) . (1,2,3) / 255
  EXPECT_FLOAT_EQ(block[15], 3.0f);          // (0,0,255) . (1,2,3) / 255
  EXPECT_NE(a->ulSurfFlags & SURF_FLAG_PLANES, 0u);
  // One call has to take the record out of the count, clear the neighbour's back link and return
  // the hardware part to its own pool.
  vSurfRecordFree(device.get(), a);
  EXPECT_EQ(device->Surf.ulSurfaceCount, 0u);
  EXPECT_EQ(b->pLinkPrev, nullptr);
  EXPECT_EQ(pool()->ulCount, 1u);
  EXPECT_EQ(hwPool()->ulCount, 0u);
  vSurfRecordFree(device.get(), b);
  // A null record is accepted and leaves the pool count alone.
  vSurfRecordFree(device.get(), nullptr);
  EXPECT_EQ(pool()->ulCount, 0u);
}

TEST_F(SurfTest, PrimaryRecordWithTwoReferencesOnlyDropsOne) {
  SurfRecord* first = pSurfGetPrimaryRecord(pool(), device.get(), TRUE);
  ASSERT_EQ(pSurfGetPrimaryRecord(pool(), device.get(), TRUE), first);
  // FALSE asks for the other slot, so a second record is made, while the first stays current with
  // its two references.
  SurfRecord* second = pSurfGetPrimaryRecord(pool(), device.get(), FALSE);
  EXPECT_EQ(device->pSurfCurrentPrimary, first);
  EXPECT_EQ(first->ulPrimaryRefs, 2u);
  // The first free uses up a reference: the record stays in its slot and the pool still holds two.
  vSurfRecordFree(device.get(), first);
  EXPECT_EQ(device->pSurfFlipPrimary, first);
  EXPECT_EQ(pool()->ulCount, 2u);
  vSurfRecordFree(device.get(), first);
  EXPECT_EQ(device->pSurfFlipPrimary, nullptr);
  EXPECT_EQ(device->pSurfCurrentPrimary, second);  // the other slot becomes current
  vSurfRecordFree(device.get(), second);
  EXPECT_EQ(device->pSurfCurrentPrimary, nullptr);
  EXPECT_EQ(pool()->ulCount, 0u);
}

TEST_F(SurfTest, TrackingAndIdleWaits) {
  // Without this the processor could finish a buffer as soon as it is submitted, and the "not yet
  // done" answer below could not be seen.
  processor.SetAutoRun(false);
  vCmdBufInit(device.get());
  CmdBuf* cur = device->CmdBufs.pCmdBufCur;
  SurfRecord* s = pSurfRecordAlloc(FALSE, pool(), device.get());
  // An empty buffer records nothing; the surface is idle at once.
  vSurfTrackUse(s, cur);
  EXPECT_EQ(s->ulSurfFlags & SURF_FLAG_FENCE_VALID, 0u);
  EXPECT_EQ(ulSurfWaitIdle(s, FALSE, device.get()), 1u);
  // One dword makes the buffer non-empty, so the next tracking call has a fence to record.
  ASSERT_NE(WriteOneDword(), 0u);
  vSurfTrackUse(s, cur);
  EXPECT_EQ(s->ulFence, cur->ulFence);
  EXPECT_NE(s->ulSurfFlags & SURF_FLAG_FENCE_VALID, 0u);
  EXPECT_TRUE(processor.Consumed().empty());  // tracking does not submit the buffer
  // With FALSE the call answers 0 for a busy surface instead of waiting; it also submits the open
  // buffer, which Run needs to make progress.
  EXPECT_EQ(ulSurfWaitIdle(s, FALSE, device.get()), 0u);  // submitted now, not yet done
  processor.Run();
  EXPECT_EQ(ulSurfWaitIdle(s, FALSE, device.get()), 1u);
  // Finding the surface idle clears the valid flag, so a later query has no fence to look up.
  EXPECT_EQ(s->ulSurfFlags & SURF_FLAG_FENCE_VALID, 0u);
  // A fence of an older generation of its slot is idle.
  s->ulFence = (5u << 16) | 1;
  // The fence word has the generation in the high half and the slot in the low half: 0x50001 is
  // generation 5 of slot 1.
  s->ulSurfFlags |= SURF_FLAG_FENCE_VALID;
  EXPECT_EQ(ulSurfWaitIdle(s, FALSE, device.get()), 1u);
  vSurfRecordFree(device.get(), s);
  vCmdBufTeardown(device.get());
}

TEST_F(SurfTest, MemoryManagerSurfaceMapsByKind) {
  AllocRequest r = Request({2}, 0x10000);
  SurfRecord* s = pSurfRecordAlloc(FALSE, pool(), device.get());
  vAllocCreate(&s->Alloc, device.get(), &r);
  ASSERT_NE(s->Alloc.pvDriver, nullptr);
  // The surface starts 0x100 bytes into its allocation; the lock must add that distance to the CPU
  // addresses too.
  s->ullSurfGpuAddr = s->Alloc.ullGpuAddr + 0x100;
  struct Case {
    ULONG kind;
    ULONG_PTR process;  // expected, from the allocation's
  } cases[] = {
      {2, ulAddr(s->Alloc.pvProcess) + 0x100u},
      {3, ulAddr(s->Alloc.pvProcess) + 0x100u},
      {4, 0},
      {1, ulAddr(s->Alloc.pvDriver) + 0x100u + 0x20 - 0x1000},
  };
  // This is the 0x1000 subtracted in the last case: for kind 1 the process address is worked out
  // from the driver address, the 0x20 argument and this base.
  device->Surf.ulpLocalMemBase = 0x1000;
  for (const Case& c : cases) {
    s->ulKind = c.kind;
    // Starts as a non-null marker, so kind 4 passes only if the lock really writes null.
    PVOID process = reinterpret_cast<PVOID>(1);
    PVOID driver = bSurfLockMemory(0, device.get(), s, 0x20, &process);
    EXPECT_EQ(ulAddr(driver), ulAddr(s->Alloc.pvDriver) + 0x100u) << c.kind;
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(process), c.process) << c.kind;
    // FALSE is the answer of an unlock that went well.
    EXPECT_FALSE(bSurfUnlockMemory(device.get(), s));
  }
  EXPECT_EQ(s->Alloc.ulLockCount, 0u);
  // A layout that must be registered is registered while mapped.
  s->ulSurfFlags |= SURF_FLAG_LAYOUT_WANTED;
  s->ulBpp = 32;
  // Format index 1 together with 32 bits per pixel yields the class checked in layout[3].
  s->ulSurfFlags |= 1u << SURF_FORMAT_INDEX_SHIFT;
  PVOID process;
  ASSERT_NE(bSurfLockMemory(0, device.get(), s, 0, &process), nullptr);
  EXPECT_NE(s->ulSurfFlags & SURF_FLAG_LAYOUT_REGISTERED, 0u);
  const std::vector<ULONG> layout = FirstRequest(MM_REGISTER_LAYOUT);
  EXPECT_EQ(layout[0], 80u);
  EXPECT_EQ(layout[2], ulAddr(s->Alloc.hMem));
  EXPECT_EQ(layout[3], 6u);  // class 5 at 32 bits per pixel
  bSurfUnlockMemory(device.get(), s);
  EXPECT_EQ(s->ulSurfFlags & SURF_FLAG_LAYOUT_REGISTERED, 0u);
  EXPECT_EQ(mm().RequestsOf(MM_UNREGISTER_LAYOUT, 0).size(), 1u);
  bAllocFree(&s->Alloc, device.get(), nullptr);
  vSurfRecordFree(device.get(), s);
}

TEST_F(SurfTest, LayoutRefusedAt80BytesIsSentAgainShorter) {
  // The fake manager refuses the 80-byte request, so registration must succeed through a second
  // one of 48 bytes, in that order.
  mm().layoutSizeRefused = true;
  SurfRecord* s = pSurfRecordAlloc(FALSE, pool(), device.get());
  EXPECT_TRUE(bKmmRegisterSurface(device.get(), s));
  EXPECT_EQ(mm().RequestsOf(MM_REGISTER_LAYOUT, 0), (std::vector<ULONG>{80, 48}));
  vKmmUnregisterSurface(device.get(), s);
  vSurfRecordFree(device.get(), s);
}

TEST_F(SurfTest, ManagerSurfaceLockRemapReleasesThePreviousLock) {
  UseManager();
  SurfRecord* s = pSurfRecordAlloc(FALSE, pool(), device.get());
  s->hSurfKmm = reinterpret_cast<HANDLE>(0x44);
  s->ulBpp = 32;
  s->ulWidth = 64, s->ulHeight = 16, s->ulPitch = 256, s->ulRows = 16;
  ASSERT_NE(bSurfLockMemory(SURF_LOCK_WRITE_ONLY, device.get(), s, 0, nullptr), nullptr);
  EXPECT_EQ(mgr.lastRequest[7][3], 0x15u);  // write-only, bit 4, driver mapping
  EXPECT_EQ(mgr.lastRequest[7][6], 32u);
  // Saved now because the second lock overwrites the record's lock number.
  const ULONG firstLock = s->Alloc.ulKmmLock;
  PVOID process = nullptr;
  // The first lock asked for no process address; this one does, so the surface is mapped anew and
  // the old lock is let go.
  ASSERT_NE(bSurfLockMemory(0, device.get(), s, 0, &process), nullptr);
  // The fake manager derives the address from the handle: 0x3000000 + 0x44000 = 0x3044000.
  EXPECT_EQ(ulAddr(process), 0x3000000u + (0x44u << 12));
  ASSERT_EQ(mgr.unlocks.size(), 1u);
  EXPECT_EQ(mgr.unlocks[0].second, firstLock);
  EXPECT_EQ(s->ulKind, 1u);
  // Two locks are outstanding, so this unlock lowers the count without reaching the manager; the
  // next one does reach it.
  EXPECT_FALSE(bSurfUnlockMemory(device.get(), s));
  EXPECT_EQ(mgr.unlocks.size(), 1u);
  EXPECT_FALSE(bSurfUnlockMemory(device.get(), s));
  EXPECT_EQ(mgr.unlocks.size(), 2u);
  EXPECT_EQ(s->ulKind, 0u);
  EXPECT_EQ(s->Alloc.pvDriver, nullptr);
  vSurfRecordFree(device.get(), s);
}

TEST_F(SurfTest, TiledNonLocalSizeOptionNeedsTheSettingTheApplicationAndACondition) {
  UseManager();
  SurfRecord* s = pSurfRecordAlloc(FALSE, pool(), device.get());
  s->hSurfKmm = reinterpret_cast<HANDLE>(0x45);
  setting(SET_OrrinTiledNonLocalSurfSize) = 5;
  device->Alloc.ulProfileAppId = 195;
  struct Case {
    ULONG conditions;
    ULONG access;
  } cases[] = {{0, 0x14}, {1, 0x14 | 0x200 | 5u << 10}, {2, 0x14 | 0x200 | 5u << 10}};
  for (const Case& c : cases) {
    // The setting and the application stay fixed while the conditions vary: 0 leaves 0x14, and
    // either condition bit gives 0x14 | 0x200 | 0x1400 = 0x1614.
    device->Alloc.ulProfileConditions = c.conditions;
    ASSERT_NE(bSurfLockMemory(0, device.get(), s, 0, nullptr), nullptr);
    EXPECT_EQ(mgr.lastRequest[7][3], c.access) << c.conditions;
    // Each pass ends unmapped, so the next lock sends a fresh request to inspect.
    bSurfUnlockMemory(device.get(), s);
  }
  vSurfRecordFree(device.get(), s);
}

TEST_F(SurfTest, NonLocalTestFollowsTheManagerOrTheKind) {
  SurfRecord s{};
  // Without the manager the kind alone decides: 1 and 4 are not non-local, 2 is.
  for (ULONG kind : {1u, 4u}) {
    s.ulKind = kind;
    EXPECT_FALSE(bSurfIsNonLocal(device.get(), &s));
  }
  s.ulKind = 2;
  EXPECT_TRUE(bSurfIsNonLocal(device.get(), &s));
  UseManager();
  s.hSurfKmm = reinterpret_cast<HANDLE>(1);
  s.ulKind = 1;
  EXPECT_TRUE(bSurfIsNonLocal(device.get(), &s));  // without capability bit 0 the placement facts decide
  s.Alloc.ulFlags = ALLOC_KMM_COUNTS_LOCAL;
  EXPECT_FALSE(bSurfIsNonLocal(device.get(), &s));
}

ULONG g_expands = 0;
// Stands in for the hardware layer's expand hook and counts its calls in g_expands, which the test
// resets before use.
HRESULT APIENTRY CountExpand(DeviceRecord*, SurfRecord*) { return ++g_expands, 0; }

TEST_F(SurfTest, ChangeNoticeExpandsMetadataThroughSlot53) {
  SurfRecord s{};
  g_expands = 0;
  vSurfNotifyChange(device.get(), &s, 1);
  device->Hwl.pfnSurfaceExpand = CountExpand;
  // The hook is present now, but the surface lacks the expand flag, so the count must stay 0.
  vSurfNotifyChange(device.get(), &s, 1);
  EXPECT_EQ(g_expands, 0u);
  s.ulSurfFlags = SURF_FLAG_METADATA_EXPAND;
  vSurfNotifyChange(device.get(), &s, 1);
  // A null device must be tolerated and must not reach the hook, hence a final count of 1 rather
  // than 2.
  vSurfNotifyChange(nullptr, &s, 1);
  EXPECT_EQ(g_expands, 1u);
}

TEST_F(SurfTest, BitFieldHelpers) {
  ULONG out = 0;
  vSurfCapsShift(&out, 0xFFFFFFFF);
  // Of 32 set input bits, 15 survive.
  EXPECT_EQ(out, 0x7FFFu);
  struct Case {
    ULONG in, out;
  } permute[] = {{1u << 0, 1u << 14}, {1u << 1, 1u << 0}, {1u << 2, 1u << 15}, {1u << 3, 1u << 6},
                 {1u << 4, 1u << 16}, {1u << 5, 1u << 1}, {1u << 9, 1u << 5},  {1u << 10, 1u << 7},
                 {1u << 16, 1u << 13}, {1u << 17, 0}};
  for (const Case& c : permute) {
    // The result replaces the old value of out; if it were merged in, bits left from the previous
    // pass would fail the comparison.
    vSurfCapsPermute(&out, c.in);
    EXPECT_EQ(out, c.out) << std::hex << c.in;
  }
  struct Field {
    ULONG kind, bit;
  } fields[] = {{2, 14}, {4, 0}, {6, 6}, {12, 15}, {14, 16}, {18, 2}, {19, 3}, {21, 1}, {23, 7},
                {24, 10}, {25, 11}, {26, 4}, {27, 5}, {28, 12}, {29, 13}, {30, 8}, {31, 9}};
  for (const Field& f : fields) {
    ULONG word = 0;
    // The value 3 sets a single bit, so its second bit does not spill into a neighbouring field;
    // the value 2 then clears that bit again.
    vSurfSetTileField(3, f.kind, &word);
    EXPECT_EQ(word, 1u << f.bit) << f.kind;
    vSurfSetTileField(2, f.kind, &word);
    EXPECT_EQ(word, 0u) << f.kind;
  }
  ULONG word = 0x5;
  // Kinds 3 and 40 have no bit in the word, so its old content 0x5 must come through untouched.
  vSurfSetTileField(1, 3, &word);
  vSurfSetTileField(1, 40, &word);
  EXPECT_EQ(word, 0x5u);
}

}  // namespace
}  // namespace memtest

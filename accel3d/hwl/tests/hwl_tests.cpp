/*
 * Fills the dispatch tables of the family 6 and family 8 layers over bare device records and
 * compares them with the shared slot contract in kHwlSlotInfo. The fill has to come first, since
 * it creates the private record that later steps and checks read, and the disable releases it.
 * Allocation counts under one pool tag show whether anything stays behind, including after a
 * failed enable. Further tests cover the contract rows themselves, the shared fillers, the family
 * 6 revision check and its pulse writes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "eng/eng_test.h"
#include "hwl/dispatch.h"
#include "hwl6/hwl6.h"
#include "hwl8/fetch_program.h"
#include "hwl8/hwl8.h"
#include "hwl8/shaders.h"
#include "win/status.h"

namespace {

// The allocation counts and the forced failures below both go by this tag, so it must match the
// one the layers allocate under.
constexpr ULONG kTag = MakePoolTag("DZYN");

// There is no disable in a destructor here, so a test whose fill succeeded must call the layer's
// disable while the record still exists, or the private record stays in the live count.
struct Device {
  Device(ULONG chip, ULONG revision) : record(std::make_unique<DeviceRecord>()) {
    record->ulChipFamily = chip;
    record->ulChipRevision = revision;
    // Device creation picks the family before the layer fills its table; the libraries the
    // enable slots create need it. Chips 70 to 72 are family 6 here, the others family 8.
    record->ulFamilyCode = chip >= 70 && chip <= 72 ? 6 : 8;
  }
  std::unique_ptr<DeviceRecord> record;
};

// Each slot as filled against the contract's family column.
void ExpectMatchesContract(const HwlDispatchTable& table, bool family8) {
  for (ULONG i = 0; i < HWL_SLOT_COUNT; ++i) {
    const HwlSlotInfo& info = kHwlSlotInfo[i];
    HwlFill fill = family8 ? info.family8 : info.family6;
    ULONG_PTR v = table.slot(i);
    if (info.required) {
      EXPECT_NE(v, 0u) << "required slot " << i << " " << info.name;
    }
    switch (fill) {
      case HwlFill::None:
        EXPECT_EQ(v, 0u) << "slot " << i << " " << info.name << " must stay 0";
        break;
      case HwlFill::ZeroStub:
        EXPECT_EQ(v, reinterpret_cast<ULONG_PTR>(&dHwlZeroStub)) << "slot " << i;
        break;
      case HwlFill::EmptyStub:
        EXPECT_EQ(v, reinterpret_cast<ULONG_PTR>(&vHwlEmptyStub)) << "slot " << i;
        break;
      default:
        break;
    }
  }
}

TEST(HwlContract, EveryRowHasANameAndOperationsHaveAShape) {
  for (ULONG i = 0; i < HWL_SLOT_COUNT; ++i) {
    // This one is an ASSERT because the checks after it print the name.
    ASSERT_NE(kHwlSlotInfo[i].name, nullptr) << i;
    if (kHwlSlotInfo[i].kind == HwlSlotKind::Op && kHwlSlotInfo[i].required) {
      EXPECT_GT(kHwlSlotInfo[i].args, 0) << kHwlSlotInfo[i].name;
    }
  }
  // Three names are pinned to their indexes, near the start, middle and end, so a row inserted or
  // removed before one of them shows up as a shift.
  EXPECT_STREQ(kHwlSlotInfo[17].name, "pfnUploadFromSysMem");
  EXPECT_STREQ(kHwlSlotInfo[90].name, "pfnPerfCounterRead");
  EXPECT_STREQ(kHwlSlotInfo[117].name, "pfnRecreateLibraryObjects");
}

TEST(HwlContract, SharedFillers) {
  // Starting from 0 makes the filler's write of 1 visible.
  ULONG passes = 0;
  EXPECT_EQ(dHwlValidateTextureStageState(0, &passes), 0);
  EXPECT_EQ(passes, 1u);
  EXPECT_EQ(dHwlPerfCounterValidate(0, 1), 0);
  EXPECT_EQ(dHwlPerfCounterValidate(0, 0), E_INVALIDARG);
}

TEST(Hwl8Frame, FillMatchesTheContractAndAllocatesThePrivateRecord) {
  Device d(100, 30);
  HwlDispatchTable table{};
  ASSERT_EQ(dHwl8FillDispatch(&table, d.record.get()), S_OK);
  ASSERT_NE(d.record->pHwlPrivate, nullptr);
  // The one live allocation after the fill is the private record.
  EXPECT_EQ(EngTestLiveAllocations(kTag), 1u);
  ExpectMatchesContract(table, true);
  EXPECT_EQ(table.cjSettings, 1840u);
  EXPECT_EQ(table.cjSurface, 744u);
  EXPECT_EQ(table.cjSurfaceHw, 224u);
  EXPECT_EQ(table.pfnEnable, &dHwl8Enable);
  EXPECT_EQ(table.pfnRecreateLibraryObjects, &dHwl8RecreateLibraryObjects);
  // The shader-object slots hold the layer's operations.
  const std::pair<ULONG, ULONG_PTR> shaderSlots[] = {
      {46, reinterpret_cast<ULONG_PTR>(&dHwl8PixelShaderCreate)},
      {47, reinterpret_cast<ULONG_PTR>(&dHwl8PixelShaderDestroy)},
      {48, reinterpret_cast<ULONG_PTR>(&dHwl8FinishShaderPrograms)},
      {62, reinterpret_cast<ULONG_PTR>(&dHwl8VertexShaderCreate)},
      {63, reinterpret_cast<ULONG_PTR>(&dHwl8VertexShaderDestroy)},
      {64, reinterpret_cast<ULONG_PTR>(&dHwl8VertexDeclCreate)},
      {65, reinterpret_cast<ULONG_PTR>(&dHwl8VertexDeclDestroy)},
  };
  // The contract check cannot tell one operation from another, so two swapped entries would pass
  // it; comparing addresses catches that.
  for (const auto& [n, op] : shaderSlots) EXPECT_EQ(table.slot(n), op) << "slot " << n;
  EXPECT_EQ(dHwl8Disable(d.record.get()), S_OK);
  EXPECT_EQ(d.record->pHwlPrivate, nullptr);
  EXPECT_EQ(EngTestLiveAllocations(kTag), 0u);
}

TEST(Hwl8Frame, FillWithoutPoolMemoryWritesNothing) {
  Device d(100, 30);
  HwlDispatchTable table{};
  // Index 0 hits the fill's own allocation. As the table starts zeroed, a filled-slot count of 0
  // afterwards shows that the failure came before any slot was written.
  EngTestFailAllocation(kTag, 0);
  EXPECT_EQ(dHwl8FillDispatch(&table, d.record.get()), E_OUTOFMEMORY);
  EXPECT_EQ(ulHwlFilledSlots(table), 0u);
  EXPECT_EQ(d.record->pHwlPrivate, nullptr);
}

// On chip 100, revisions 20 to 79 start at 0xA301 and the neighbours 19 and 80 at 0xA2F8; chip 90
// gets 0xA301 even at revision 5. The other three numbers follow from the first: 0xA301 gives
// 0xA303, 0xA300 and 0xA302.
TEST(Hwl8Frame, ChipRegisterNumbersFollowTheChipVariant) {
  struct Row {
    ULONG chip, revision, first;
  } rows[] = {{100, 19, 0xA2F8}, {100, 20, 0xA301}, {100, 79, 0xA301}, {100, 80, 0xA2F8}, {90, 5, 0xA301}};
  for (const Row& row : rows) {
    Device d(row.chip, row.revision);
    HwlDispatchTable table{};
    ASSERT_EQ(dHwl8FillDispatch(&table, d.record.get()), S_OK);
    // The numbers are stored in the private record, so this must come after the fill and be read
    // before the disable.
    vHwl8SetChipRegNumbers(d.record.get());
    const ULONG* regs = pHwl8Private(d.record.get())->aulChipCtxReg;
    EXPECT_EQ(regs[0], row.first) << row.chip << "/" << row.revision;
    EXPECT_EQ(regs[1], row.first + 2);
    EXPECT_EQ(regs[2], row.first - 1);
    EXPECT_EQ(regs[3], row.first + 1);
    dHwl8Disable(d.record.get());
  }
}

TEST(Hwl8Frame, ABareRecordFailsTheEnableAndLeavesNothing) {
  Device d(100, 30);
  HwlDispatchTable table{};
  ASSERT_EQ(dHwl8FillDispatch(&table, d.record.get()), S_OK);
  // No video memory: the blit device cannot place its programs, work area and preamble.
  EXPECT_NE(dHwl8Enable(d.record.get()), S_OK);
  // A failed enable keeps the private record, which is why it can still be read here and why the
  // disable is still needed.
  EXPECT_EQ(pHwl8Private(d.record.get())->hBltContext, nullptr);
  EXPECT_EQ(dHwl8Disable(d.record.get()), S_OK);
  EXPECT_EQ(EngTestLiveAllocations(kTag), 0u);
}

TEST(Hwl8Frame, DisableAfterAFailedEnableFreesWhatExists) {
  Device d(100, 30);
  HwlDispatchTable table{};
  ASSERT_EQ(dHwl8FillDispatch(&table, d.record.get()), S_OK);
  EngTestFailAllocation(kTag, 1);  // the scratch page
  // The enable reports its own code for the failed allocation, not the E_OUTOFMEMORY that the fill
  // returns.
  EXPECT_EQ(dHwl8Enable(d.record.get()), MakeDdHresult(0x827));
  EXPECT_EQ(dHwl8Disable(d.record.get()), S_OK);
  EXPECT_EQ(EngTestLiveAllocations(kTag), 0u);
}

// The cut-off differs by chip: 70 is accepted from 3 in these rows, 71 is refused at 22 and
// accepted at 23, yet 72 is accepted at 3 and refused at 22. One minimum revision for all chips
// would therefore not do.
TEST(Hwl6Frame, RevisionCheck) {
  struct Row {
    ULONG chip, revision;
    HRESULT expected;
  } rows[] = {{70, 2, E_NOTIMPL},  {70, 3, S_OK},       {71, 2, E_NOTIMPL}, {71, 21, E_NOTIMPL},
              {71, 22, E_NOTIMPL}, {71, 23, S_OK},      {72, 22, E_NOTIMPL}, {72, 3, S_OK},
              {75, 0, S_OK},       {81, 1, S_OK}};
  for (const Row& row : rows) {
    EXPECT_EQ(dHwl6CheckRevision(row.chip, row.revision), row.expected) << row.chip << "/" << row.revision;
  }
  Device d(71, 22);
  HwlDispatchTable table{};
  // The family 6 fill takes the record first and the table second, the reverse of family 8. A
  // refused revision must leave both untouched.
  EXPECT_EQ(dHwl6FillDispatch(d.record.get(), &table), E_NOTIMPL);
  EXPECT_EQ(ulHwlFilledSlots(table), 0u);
  EXPECT_EQ(d.record->pHwlPrivate, nullptr);
}

// A value without bit 30 is written twice, first with the bit and then without: 5 gives
// 0x40000005, then 5. One that already has the bit is written once, and 0 gives just 0x40000000.
TEST(Hwl6Frame, RegisterPulseWrites) {
  struct Row {
    ULONG first;
    ULONG count;
    ULONG writes[2];
  } rows[] = {{0x40000000, 1, {0x40000000}}, {5, 2, {0x40000005, 5}}, {0, 1, {0x40000000}}};
  for (const Row& row : rows) {
    ULONG writes[2] = {};
    // The count must be right before the loop uses it to index both two-entry arrays.
    ASSERT_EQ(ulHwl6PulseWrites(row.first, writes), row.count) << row.first;
    for (ULONG i = 0; i < row.count; ++i) EXPECT_EQ(writes[i], row.writes[i]) << row.first;
  }
}

TEST(Hwl6Frame, FillMatchesTheContractAndBuildsTheConstantTables) {
  // Revision 23 is one the check accepts for chip 71; with 22 the fill would stop at E_NOTIMPL.
  Device d(71, 23);
  HwlDispatchTable table{};
  ASSERT_EQ(dHwl6FillDispatch(d.record.get(), &table), S_OK);
  ExpectMatchesContract(table, false);
  EXPECT_EQ(table.cjSettings, 2136u);
  EXPECT_EQ(table.cjSurface, 648u);
  EXPECT_EQ(table.cjSurfaceHw, 176u);
  EXPECT_NE(table.cjSurfaceBacking, 0u);
  // These offsets are read after the fill, and the last entry of a row depends on all the steps
  // before it, so a wrong base or stride would show here.
  EXPECT_EQ(Hwl6TexResourceOffset[1][15], 1225u);
  EXPECT_EQ(Hwl6SamplerOffset[1][0], 288u);
  EXPECT_EQ(Hwl6FetchResourceOffset[15], 2345u);
  // A bare record has no video memory: the blit device cannot place its programs and preamble, so
  // the enable fails and the disable after it leaves nothing behind.
  EXPECT_NE(dHwl6Enable(d.record.get()), S_OK);
  EXPECT_EQ(pHwl6Private(d.record.get())->hBltContext, nullptr);
  EXPECT_EQ(dHwl6Disable(d.record.get()), S_OK);
  EXPECT_EQ(EngTestLiveAllocations(kTag), 0u);
}

}  // namespace

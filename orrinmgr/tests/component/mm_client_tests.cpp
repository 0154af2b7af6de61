// orrinmgr.so's memory-manager client through the display driver stand-in: what bring-up and teardown
// ask of the kernel services and the memory manager.
#include <gtest/gtest.h>

#include "orrin/parts.h"
#include "orrin/records.h"
#include "sim/displaydrv_orrinmgr.h"

namespace {

using sim::kOrrinmgrPrimary;
using sim::kOrrinmgrSecondary;

sim::Board BoardOf(ULONG family) {
  sim::Board b;
  b.familyCode = family;
  return b;
}

class OrrinMmClient : public ::testing::TestWithParam<ULONG> {};

TEST_P(OrrinMmClient, BothDevicesBindAndGiveEverythingBackAtTeardown) {
  sim::OrrinmgrDriver d(BoardOf(GetParam()));
  sim::OrrinMmPool& fb = d.services().memoryManager.pools[1];
  fb.size = 256u << 20;
  fb.reserved = 1u << 20;
  fb.present = 1;
  ASSERT_TRUE(d.BringUp());
  auto* root = static_cast<OrrinAdapterRoot*>(d.Root());
  const sim::OrrinMemoryManagerModel& mm = d.services().memoryManager;
  EXPECT_EQ(2u, mm.clients.size());
  EXPECT_EQ(2u, d.services().openQueues.size());
  EXPECT_EQ(2u, d.services().Count(kSlotEngineQuery));  // families 6 and 8 both ask for the engine
  // Per device: the relocation probe, then the layout bring-up's two optional-operation questions.
  EXPECT_EQ(6u, d.EscapeCount(0x600001));
  EXPECT_EQ(kRootOptionalMmOp, root->adapterFlags & kRootOptionalMmOp);
  EXPECT_EQ(255u << 20, root->info->poolFigures1[1]);
  EXPECT_EQ(0x5u, root->info->poolMask);  // the board's non-local memory is pool 3
  EXPECT_EQ(161061240u, root->directory->pools[1].lockBudget);

  EXPECT_TRUE(d.Disable(kOrrinmgrPrimary));
  EXPECT_EQ(1u, mm.clients.size());
  EXPECT_EQ(1u, d.services().openQueues.size());
  EXPECT_TRUE(d.Disable(kOrrinmgrSecondary));
  EXPECT_TRUE(mm.clients.empty());
  EXPECT_TRUE(d.services().openQueues.empty());
  EXPECT_EQ(0u, d.LiveBlocks());
}

INSTANTIATE_TEST_SUITE_P(Families, OrrinMmClient, ::testing::Values(6u, 8u));

TEST(OrrinMmClientProbe, AMemoryManagerWithoutTheRelocationOperationLeavesAdapterFlagBit0Clear) {
  sim::OrrinmgrDriver d(BoardOf(8));
  d.answers().memqueueServes = {0x600425};  // the layout service family 8 cannot do without
  ASSERT_TRUE(d.BringUp());
  auto* root = static_cast<OrrinAdapterRoot*>(d.Root());
  EXPECT_EQ(0u, root->adapterFlags & kRootOptionalMmOp);
}

TEST(OrrinMmClientProbe, WithoutKernelServicesBringUpFailsAndUnbindsTheSlot) {
  sim::OrrinmgrDriver d(BoardOf(8));
  d.answers().kernelServices = false;
  ASSERT_TRUE(d.Load());
  ASSERT_TRUE(d.SetDriverCalls());
  EXPECT_FALSE(d.Initialize(kOrrinmgrPrimary));
  auto* root = static_cast<OrrinAdapterRoot*>(d.Root());
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(0u, root->slotFlags);
  EXPECT_TRUE(d.Destroy(kOrrinmgrPrimary));
  EXPECT_EQ(0u, d.LiveBlocks());
}

}  // namespace

// The emitter: level choice, variant start, appends and their failures, list edits.
#include <gtest/gtest.h>

#include "swv_test_support.h"
#include "swvertex/swv_exec_context.h"

using namespace swvtest;

namespace {

// Each capability mask runs on a fresh pool and emitter. Capability bits 0 to 3 become level bits
// 1 to 4, while bits 5 to 8 keep their place: 0x02F gives 2 + 4 + 8 + 16 + 32 = 62. Bit 8 also
// brings in level value 16, so 0x187 gives 142 + 256 + 16 = 414.
TEST(SwvCpuLevel, LevelFromCapabilities) {
  const struct {
    // The low byte of typeValue is the CPU type and the next byte a tuning override. At an SSE2
    // level 0x4005 therefore gives tuning 0x40, where type 5 alone gives 109.
    DWORD caps, typeValue;
    // The shuffle value is an encoder row: 59 encodes shufps and 147 pshufd, which needs SSE2.
    DWORD status, level, tuning, shuffle;
  } kCases[] = {
      {0x001, 0, SWV_OK, 2 | SWV_ISA_CHOSEN, 0, 59},
      {0x003, 0, SWV_OK, 6 | SWV_ISA_CHOSEN, 0, 59},
      {0x007, 0, SWV_OK, 14 | SWV_ISA_CHOSEN, 0, 59},
      {0x00F, 0, SWV_OK, 30 | SWV_ISA_CHOSEN, 0, 59},
      {0x02F, 0, SWV_OK, 62 | SWV_ISA_CHOSEN, 0, 59},
      {0x06F, 0, SWV_OK, 126 | SWV_ISA_CHOSEN, 0, 59},
      {0x087, 0, SWV_OK, 142 | SWV_ISA_CHOSEN, 0, 59},
      {0x187, 0, SWV_OK, 414 | SWV_ISA_CHOSEN, 0, 59},
      {0x011, 0, SWV_OK, 2 | SWV_ISA_CHOSEN, 0, 59},  // bit 4 is not a level
      // Tuning from the CPU type at SSE2 levels; none at the SSE level.
      {0x003, 1, SWV_OK, 6 | SWV_ISA_CHOSEN, 2, 59},
      {0x003, 3, SWV_OK, 6 | SWV_ISA_CHOSEN, 9, 147},
      {0x003, 4, SWV_OK, 6 | SWV_ISA_CHOSEN, 16, 59},
      {0x003, 5, SWV_OK, 6 | SWV_ISA_CHOSEN, 109, 147},
      {0x003, 2, SWV_OK, 6 | SWV_ISA_CHOSEN, 0, 59},
      {0x001, 3, SWV_OK, 2 | SWV_ISA_CHOSEN, 0, 59},
      {0x001, 0x4005, SWV_OK, 2 | SWV_ISA_CHOSEN, 0, 59},
      {0x003, 0x4005, SWV_OK, 6 | SWV_ISA_CHOSEN, 0x40, 59},  // an override beats the type
      {0x800003, 0, SWV_OK, 6 | SWV_ISA_CHOSEN | SWV_ISA_TARGET64, 0, 59},
      // Refused: no level, a missing prerequisite, a 64-bit target without SSE2.
      {0x000, 0, SWV_ERR_INVALID, 0, 0, 0},
      {0x010, 0, SWV_ERR_INVALID, 0, 0, 0},
      {0x002, 0, SWV_ERR_INVALID, 0, 0, 0},
      {0x005, 0, SWV_ERR_INVALID, 0, 0, 0},
      {0x00B, 0, SWV_ERR_INVALID, 0, 0, 0},
      {0x027, 0, SWV_ERR_INVALID, 0, 0, 0},
      {0x04F, 0, SWV_ERR_INVALID, 0, 0, 0},
      {0x083, 0, SWV_ERR_INVALID, 0, 0, 0},
      {0x107, 0, SWV_ERR_INVALID, 0, 0, 0},
      {0x800001, 0, SWV_ERR_INVALID, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    ResetPool();
    SwvCallbacks cb = Callbacks();
    SwvEmitter e{};
    EXPECT_EQ(dSwvInitCpuLevel(c.caps, &e, &cb, c.typeValue, nullptr), c.status) << std::hex << c.caps;
    if (c.status == SWV_OK) {
      EXPECT_EQ(e.ulIsaLevel, c.level) << std::hex << c.caps;
      EXPECT_EQ(e.ulTuning, c.tuning) << std::hex << c.caps << " type " << c.typeValue;
      EXPECT_EQ(e.levelOps.aulOp[SWV_OP_SHUFFLE], c.shuffle);
      EXPECT_EQ(e.levelOps.aulOp[SWV_OP_MOVE], 67u);
      EXPECT_EQ(e.ulCpuType, c.typeValue & 0xFF);
      EXPECT_EQ(e.ulStatus, SWV_EMIT_IDLE);
      // The pass workspace holds the emitter's own address, so an initialised emitter copied by
      // value would still refer to the old one.
      EXPECT_EQ(e.passWork.pEmitter, &e);
    } else if (c.caps != 0x800001) {
      EXPECT_EQ(e.ulIsaLevel, 0u);
    }
    // The free also runs after a refused init, so it has to cope with an emitter that was never
    // set up.
    vSwvEmitterFree(&e);
    EXPECT_TRUE(pool().live.empty());
  }
  SwvEmitter e{};
  SwvCallbacks cb = Callbacks();
  EXPECT_EQ(dSwvInitCpuLevel(3, nullptr, &cb, 0, nullptr), SWV_ERR_INVALID);
  EXPECT_EQ(dSwvInitCpuLevel(3, &e, nullptr, 0, nullptr), SWV_ERR_INVALID);
}

TEST(SwvCpuLevel, BufferFailureIsOutOfMemory) {
  // With 0 to 6 allocations let through the init still fails, so it needs at least seven blocks.
  // Those obtained before the failure must go back through the normal free.
  for (int ok = 0; ok < 7; ++ok) {
    ResetPool();
    pool().failAfter = ok;
    SwvCallbacks cb = Callbacks();
    SwvEmitter e{};
    EXPECT_EQ(dSwvInitCpuLevel(3, &e, &cb, 0, nullptr), SWV_ERR_NOMEMORY) << ok;
    vSwvEmitterFree(&e);
    EXPECT_TRUE(pool().live.empty());
  }
}

class SwvEmit : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPool();
    cb = Callbacks();
    // Caps 3 give the SSE2 level. The value 0x1000 means CPU type 0 with a tuning override of
    // 0x10. The emitter stays idle until Begin links it to a list.
    ASSERT_EQ(dSwvInitCpuLevel(3, &e, &cb, 0x10 << 8, nullptr), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&ir, &cb, 0), SWV_OK);
  }
  void TearDown() override {
    vSwvBufFree(&ir);
    vSwvEmitterFree(&e);
    EXPECT_TRUE(pool().live.empty());
    EXPECT_FALSE(pool().badFree);
  }
  // A failed ASSERT in here leaves just this helper, and the test body goes on.
  void Begin(DWORD ilCount = 0) { ASSERT_EQ(dSwvEmitterInit(ilCount, &e, &ir, nullptr, 0, nullptr, nullptr, 0), SWV_OK); }
  DWORD Count() const { return ulSwvIrCount(&ir); }
  // The pointer leads into the list's own block, so fetch it again after an append that may have
  // grown the list.
  SwvIrInstr* At(DWORD i) { return pSwvIrAt(&ir, i); }

  SwvCallbacks cb{};
  SwvEmitter e{};
  SwvBuffer ir{};
};

TEST_F(SwvEmit, VariantStartEmptiesTheListsAndLinksLiterals) {
  Begin();
  dSwvEmit(&e, 5, R32(0), R32(1));
  ASSERT_EQ(Count(), 1u);
  SwvBuffer table{};
  ASSERT_EQ(dSwvBufInit(&table, &cb, 0), SWV_OK);
  // Only the size matters here: 48 bytes at 16 per register make the 3 literal registers expected
  // below.
  table.cjUsed = 48;
  DWORD literals[5] = {};
  // The owner keeps the constant-use list for the addressing of float constants.
  auto* owner = new SwvExecContext{};
  e.pOwner = owner;
  const DWORD constUse[2] = {5 | 1u << 16, 9};
  ASSERT_EQ(dSwvEmitterInit(400, &e, &ir, literals, 1, &table, constUse, 2), SWV_OK);
  // Equal pointers mean the list is linked and not copied, so the caller's array must outlive its
  // use.
  EXPECT_EQ(owner->pBroadcastList, constUse);
  EXPECT_EQ(owner->ulBroadcastCount, 2u);
  EXPECT_EQ(owner->ulBroadcastSwitch, 0u);  // the variant compile sets it
  // The emitter is used again below and in TearDown, so it must let go of the owner before the
  // delete.
  e.pOwner = nullptr;
  delete owner;
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(e.ulStatus, SWV_EMIT_READY);
  EXPECT_EQ(e.ulLiteralRegs, 3u);
  EXPECT_EQ(e.pLiteralTable, table.pbData);
  for (const SwvBuffer& side : e.aSideLists) EXPECT_GE(side.cjCapacity, 400u / 4 * 8);
  vSwvBufFree(&table);
  // This buffer never went through dSwvBufInit and has no storage. The failed start also takes the
  // emitter from ready back to idle, so appends are refused again.
  SwvBuffer empty{};
  EXPECT_EQ(dSwvEmitterInit(0, &e, &empty, nullptr, 0, nullptr, nullptr, 0), SWV_ERR_NOMEMORY);
  EXPECT_EQ(e.ulStatus, SWV_EMIT_IDLE);
}

TEST_F(SwvEmit, AppendNumbersAndClearsAnnotations) {
  Begin();
  SwvOperand dst = Xmm(1), src = Mem(3, 0x40);
  // Bits 8 to 15 of ulKind hold the annotation. Both operands arrive with it set, to show that the
  // append clears it.
  dst.ulKind |= 0x1F00;
  src.ulKind |= 0x0D00;
  dSwvEmit(&e, 66, Mem(3, 0x80), Xmm(2));
  dSwvEmit(&e, 53, dst, src);
  dSwvEmitDst(&e, 19, SwvOperand{SWV_CC_E, SWV_AM_NONE, 0});
  ASSERT_EQ(Count(), 3u);
  EXPECT_EQ(At(0)->usOpcode, 66);  // a store keeps the memory operand as destination
  EXPECT_EQ(At(0)->dst.lDisp, 0x80);
  EXPECT_EQ(At(1)->usIndex, 1);
  EXPECT_EQ((At(1)->dst.ulKind >> 8) & 0xFF, 0u);
  EXPECT_EQ((At(1)->src.ulKind >> 8) & 0xFF, 0u);
  EXPECT_EQ(At(2)->src.ulValue >> 16, SWV_LINK_PENDING);
  // The link goes into the low half of src.ulValue and the flags into the high half, replacing the
  // pending mark: 7 and 1 give 0x10007.
  vSwvSetIrLink(At(2), 7, 0x1);
  EXPECT_EQ(At(2)->src.ulValue, 7u | 0x1u << 16);
}

TEST_F(SwvEmit, AppendsGrowTheListAndKeepIt) {
  Begin();
  for (DWORD i = 0; i < 1000; ++i) vSwvEmitImm(&e, 37, R32(0), i, 0);
  ASSERT_EQ(Count(), 1000u);
  EXPECT_GT(ir.cjCapacity, SWV_BUF_FIRST_CAPACITY);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ir.pbData) % 64, 0u);
  for (DWORD i = 0; i < 1000; ++i) {
    ASSERT_EQ(At(i)->ulImm, i);
    ASSERT_EQ(At(i)->usIndex, i);
  }
}

TEST_F(SwvEmit, OutOfMemoryStopsEveryLaterAppend) {
  Begin();
  while (Count() < SWV_BUF_FIRST_CAPACITY / sizeof(SwvIrInstr)) dSwvEmit(&e, 5, R32(0), R32(1));
  // The list is now full to the last whole record, so the next append has to grow it and meets the
  // failure.
  pool().failAfter = 0;
  dSwvEmit(&e, 5, R32(0), R32(1));
  EXPECT_EQ(e.ulStatus, SWV_ERR_NOMEMORY);
  EXPECT_EQ(ir.pbData, nullptr);  // a failed growth leaves no half list behind
  // Allocation works again from here, so the second append can fail only because the error status
  // sticks.
  pool().failAfter = -1;
  dSwvEmit(&e, 5, R32(0), R32(1));
  EXPECT_EQ(e.ulStatus, SWV_ERR_NOMEMORY);
  EXPECT_EQ(ir.cjUsed, 0u);
}

TEST_F(SwvEmit, AppendOnAnIdleEmitterFails) {
  dSwvEmit(&e, 5, R32(0), R32(1));
  EXPECT_EQ(e.ulStatus, SWV_ERR_NOMEMORY);
}

TEST_F(SwvEmit, UnexpandableOpcodesAreRefused) {
  Begin();
  dSwvEmit(&e, 190, R32(0), R32(1));
  EXPECT_EQ(e.ulStatus, SWV_ERR_INVALID);
  EXPECT_EQ(Count(), 0u);
}

TEST_F(SwvEmit, EraseKeepsTheIndex) {
  Begin();
  for (int i = 0; i < 4; ++i) vSwvEmitImm(&e, 37, R32(0), 1, 0);
  // The erased record stays in place as row 47 and the list keeps its length. Clearing the
  // immediate matters, because row 47 with a non-zero immediate encodes alignment padding.
  vSwvIrErase(&e, 2, TRUE);
  EXPECT_EQ(At(2)->usOpcode, 47);
  EXPECT_EQ(At(2)->usIndex, 2);
  EXPECT_EQ(At(2)->ulImm, 0u);
  EXPECT_EQ(ulSwvMode(At(2)->dst), SWV_AM_NONE);
  vSwvIrErase(&e, 9, FALSE);  // outside the list: nothing
  vSwvIrErase(&e, 9, TRUE);
  EXPECT_EQ(At(3)->usOpcode, 37);
}

TEST_F(SwvEmit, FindSearchesAroundInsertedRecords) {
  Begin();
  for (int i = 0; i < 6; ++i) vSwvEmitImm(&e, 37, R32(0), i, 0);
  // As the allocator would leave it: two inserted records (index 0xFFFF) at positions 1 and 4.
  SwvIrInstr inserted = *At(0);
  inserted.usIndex = SWV_IR_NO_INDEX;
  std::vector<SwvIrInstr> list;
  // The list becomes 0, X, 1, 2, X, 3, 4, 5, so index 3 now sits at position 5 and a lookup by
  // position alone would miss it.
  for (DWORD i = 0; i < 6; ++i) {
    if (i == 1 || i == 3) list.push_back(inserted);
    list.push_back(*At(i));
  }
  ASSERT_EQ(dSwvBufReserve(list.size() * sizeof(SwvIrInstr), &ir), SWV_OK);
  memcpy(ir.pbData, list.data(), list.size() * sizeof(SwvIrInstr));
  ir.cjUsed = list.size() * sizeof(SwvIrInstr);
  for (DWORD idx = 0; idx < 6; ++idx) {
    SwvIrInstr* p = pSwvFindIrInstr(&ir, idx);
    ASSERT_NE(p, nullptr) << idx;
    EXPECT_EQ(p->usIndex, idx);
    EXPECT_EQ(p->ulImm, idx);
  }
  // Position 6 exists among the eight records, but no record carries index 6, so the result is
  // null.
  EXPECT_EQ(pSwvFindIrInstr(&ir, 6), nullptr);
  EXPECT_EQ(pSwvFindIrInstr(&ir, 100), nullptr);
}

TEST_F(SwvEmit, SwizzleOfTwoRegistersIsShufps) {
  Begin();
  dSwvEmit3(&e, SWV_IR_SWIZZLE, Xmm(0), Xmm(1), 0xAA, 0);
  ASSERT_EQ(Count(), 1u);
  EXPECT_EQ(At(0)->usOpcode, 59);
  EXPECT_EQ(At(0)->src.ulValue, SWV_REG_XMM | 1);
  // Same register, a non-zero extra word: no unpack pair.
  dSwvEmit3(&e, SWV_IR_SWIZZLE, Xmm(2), Xmm(2), 0xAA, 1);
  EXPECT_EQ(At(1)->usOpcode, 59);
}

}  // namespace

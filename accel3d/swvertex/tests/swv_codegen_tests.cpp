// Code-generator record: slot filling, the generation loop and the generated-code store.
#include <gtest/gtest.h>

#include <cstring>

#include "swv_test_support.h"
#include "swvertex/swv_codegen.h"

using namespace swvtest;

namespace {

constexpr DWORD kCreationLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};

SwvIlInstr Il(DWORD opcode, DWORD tag = 0) {
  SwvIlInstr i{};
  i.aulWord[1] = opcode << 10;
  i.aulWord[0] = tag;
  return i;
}

std::vector<DWORD>& Calls() {
  static std::vector<DWORD> calls;
  return calls;
}

// A generator that appends one instruction carrying the IL instruction's tag.
void GenTagged(SwvCodegenOps* ops, const SwvIlInstr* instr) {
  auto* e = static_cast<SwvEmitter*>(ops->apSlot[SWV_CG_EMITTER]);
  Calls().push_back(instr->aulWord[0]);
  vSwvEmitImm(e, SWV_X86_ADD_IMM, R32(0), instr->aulWord[0], 0);
}

void GenFailing(SwvCodegenOps* ops, const SwvIlInstr*) {
  Calls().push_back(0xDEAD);
  static_cast<SwvEmitter*>(ops->apSlot[SWV_CG_EMITTER])->ulStatus = SWV_ERR_NOMEMORY;
}

class SwvCodegenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPool();
    Calls().clear();
    cb = Callbacks();
    ctx = new SwvExecContext{};
    rec = new SwvCodegen{};
    ASSERT_EQ(dSwvInitCpuLevel(SWV_CAP_SSE | SWV_CAP_SSE2, &e, &cb, 0, ctx), SWV_OK);
    ASSERT_EQ(dSwvInitCompileContext(nullptr, 0, ctx, kCreationLimits, &cb, &e, nullptr), SWV_OK);
    ASSERT_EQ(dSwvRegAllocInit(ctx, &cb, &e, &ra), SWV_OK);
    ASSERT_EQ(dSwvInitCodegenOps(&ra, &e, rec), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&ir, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
  }
  void TearDown() override {
    vSwvBufFree(&ir);
    vSwvRegAllocFree(&ra);
    vSwvEmitterFree(&e);
    vSwvFreeExecContext(ctx);
    delete ctx;
    delete rec;
    EXPECT_TRUE(pool().live.empty());
  }
  SwvCallbacks cb{};
  SwvEmitter e{};
  SwvExecContext* ctx = nullptr;
  SwvRegAlloc ra{};
  SwvCodegen* rec = nullptr;
  SwvBuffer ir{};
};

TEST_F(SwvCodegenTest, SlotsAfterFilling) {
  void* noop = reinterpret_cast<void*>(&vSwvGenNoOp);
  void* const* s = rec->ops.apSlot;
  for (DWORD i = 0; i < SWV_CG_OPCODE_COUNT; ++i) ASSERT_EQ(s[SWV_CG_OPCODE + i], noop) << i;
  for (DWORD i = 82; i <= 88; ++i) EXPECT_EQ(s[i], noop);
  EXPECT_EQ(s[89], nullptr);
  EXPECT_EQ(s[90], nullptr);
  EXPECT_EQ(s[SWV_CG_REGALLOC], &ra);
  EXPECT_EQ(s[SWV_CG_EMITTER], &e);
  EXPECT_EQ(s[SWV_CG_CONTEXT], ctx);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s[SWV_CG_MODE]), SWV_CG_MODE_FILLED);
  SwvEmitter none{};
  SwvCodegen* other = new SwvCodegen{};
  EXPECT_EQ(dSwvInitCodegenOps(&ra, &none, other), SWV_ERR_INVALID);  // no level chosen
  delete other;
}

TEST_F(SwvCodegenTest, LoopCallsEachOpcodeGeneratorInOrder) {
  rec->ops.apSlot[SWV_CG_OPCODE + 70] = reinterpret_cast<void*>(&GenTagged);
  const SwvIlInstr list[4] = {Il(70, 1), Il(3, 2), Il(70, 3), Il(389, 4)};  // 3 and 389 have no generator
  EXPECT_EQ(dSwvGenerateInstructions(rec, list, 4), SWV_EMIT_READY);
  EXPECT_EQ(Calls(), (std::vector<DWORD>{1, 3}));
  ASSERT_EQ(ulSwvIrCount(&ir), 2u);
  EXPECT_EQ(pSwvIrAt(&ir, 1)->ulImm, 3u);
  EXPECT_EQ(rec->ulGenerating, 0u);
  EXPECT_EQ(rec->ulCount, 4u);
}

TEST_F(SwvCodegenTest, FailingGeneratorStopsTheLoop) {
  rec->ops.apSlot[SWV_CG_OPCODE + 70] = reinterpret_cast<void*>(&GenTagged);
  rec->ops.apSlot[SWV_CG_OPCODE + 71] = reinterpret_cast<void*>(&GenFailing);
  const SwvIlInstr list[3] = {Il(70, 1), Il(71), Il(70, 2)};
  EXPECT_EQ(dSwvGenerateInstructions(rec, list, 3), SWV_ERR_NOMEMORY);
  EXPECT_EQ(Calls(), (std::vector<DWORD>{1, 0xDEAD}));
  EXPECT_EQ(rec->ulIndex, 1u);
}

TEST_F(SwvCodegenTest, DisabledGenerationStillFlushes) {
  rec->ops.apSlot[SWV_CG_OPCODE + 70] = reinterpret_cast<void*>(&GenTagged);
  ctx->ulContextFlags |= SWV_CTX_NO_GENERATION;
  // A dirty value bound before the loop reaches its slot through the loop's flushes.
  SwvRegSlot v{};
  ulSwvAllocReg(&ra, &v, SWV_KEY_NONE);
  dSwvEmit(&e, SWV_X86_XORPS, v.op, v.op);
  dSwvBindReg(&ra, &v, 0xA080, TRUE);
  rec->aConstLoads[5].ulIlReg = 7;
  const SwvIlInstr list[1] = {Il(70, 1)};
  EXPECT_EQ(dSwvGenerateInstructions(rec, list, 1), SWV_EMIT_READY);
  EXPECT_TRUE(Calls().empty());
  bool stored = false;
  for (DWORD i = 0; i < ulSwvIrCount(&ir); ++i) stored |= bSwvIsSlotOperand(pSwvIrAt(&ir, i)->dst, 0xA080);
  EXPECT_TRUE(stored);
  EXPECT_EQ(rec->aConstLoads[5].ulIlReg, 0u);
}

TEST_F(SwvCodegenTest, RoutineStoreKeeps64ByteSteps) {
  BYTE bytes[130];
  for (int i = 0; i < 130; ++i) bytes[i] = static_cast<BYTE>(i);
  const struct {
    DWORD length;
    LONG offset;
    DWORD used;
  } kSteps[] = {{1, 0, 64}, {64, 64, 128}, {65, 128, 256}, {130, 256, 448}};
  for (const auto& s : kSteps) {
    EXPECT_EQ(lSwvAppendRoutineData(ctx, bytes, s.length), s.offset);
    EXPECT_EQ(ctx->routineCode.cjUsed, s.used);
    EXPECT_EQ(memcmp(ctx->routineCode.pbData + s.offset, bytes, s.length), 0);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx->routineCode.pbData) % 64, 0u);
  pool().failAfter = 0;
  std::vector<BYTE> big(8192);
  EXPECT_EQ(lSwvAppendRoutineData(ctx, big.data(), 8192), -1);
  EXPECT_EQ(ctx->ulRoutineError, 1u);
  pool().failAfter = -1;
}

}  // namespace

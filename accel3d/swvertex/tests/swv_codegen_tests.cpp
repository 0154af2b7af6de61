// Code-generator record: slot filling, the generation loop and the generated-code store.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>

#include "swv_codegen_rig.h"
#include "swvertex/swv_fetch.h"
#include "swvertex/swv_codegen.h"
#include "swvertex/swv_compile_state.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_stage.h"

using namespace swvtest;

namespace {

// The opcode sits in word 1 from bit 10 up and the tag fills word 0. Il(70, 3) gives word 0 = 3
// and word 1 = 70 << 10 = 71680, with the remaining words zero.
SwvIlInstr Il(DWORD opcode, DWORD tag = 0) {
  SwvIlInstr i{};
  i.aulWord[1] = opcode << 10;
  i.aulWord[0] = tag;
  return i;
}

// The generators below are plain functions without access to the fixture, so they record their
// calls in this function-local static. It lives for the whole process, which is why SetUp has to
// clear it.
std::vector<DWORD>& Calls() {
  static std::vector<DWORD> calls;
  return calls;
}

// A generator that appends one instruction carrying the IL instruction's tag.
void GenTagged(SwvCodegenOps* ops, const SwvIlInstr* instr) {
  // The generator gets its emitter from the record's own slot, so it only works on a record whose
  // emitter slot is already filled.
  auto* e = static_cast<SwvEmitter*>(ops->apSlot[SWV_CG_EMITTER]);
  Calls().push_back(instr->aulWord[0]);
  // The tag becomes the immediate, so a test can tell from the IR row which source instruction
  // produced it.
  vSwvEmitImm(e, SWV_X86_ADD_IMM, R32(0), instr->aulWord[0], 0);
}

// A generator returns nothing, so it reports failure through the emitter's ulStatus, which the
// loop has to look at after the call. The value 0xDEAD marks this call in the list among ordinary
// tags.
void GenFailing(SwvCodegenOps* ops, const SwvIlInstr*) {
  Calls().push_back(0xDEAD);
  static_cast<SwvEmitter*>(ops->apSlot[SWV_CG_EMITTER])->ulStatus = SWV_ERR_NOMEMORY;
}

class SwvCodegenTest : public ::testing::Test, public CodegenRig {
 protected:
  void SetUp() override {
    Calls().clear();
    // The tests below rely on this mask: they expect the slots to match the SSE2 tables entry by
    // entry.
    Init(SWV_CAP_SSE | SWV_CAP_SSE2);
  }
  void TearDown() override { Free(); }
};

TEST_F(SwvCodegenTest, SlotsAfterFilling) {
  // Opcodes without code share this one function, so comparing addresses is enough to tell whether
  // a slot has a generator.
  void* noop = reinterpret_cast<void*>(&StubNoOp2);
  void* const* s = rec->ops.apSlot;
  // 138 opcodes below 210 have a generator (113 of the first set and 25 control-flow ones); the no-code
  // opcodes, the explicit-level sample 94 among them, and everything from 210 on run the no-op.
  const std::set<DWORD> flow = {6, 7, 8, 9, 16, 17, 39, 41, 42, 43, 50, 52, 53, 62, 83, 101, 102, 106, 107, 111,
                                112, 113, 115, 116, 117};
  // These 72 opcodes, taken from the 210 below the limit, leave the 138 generators that are
  // counted further down. Moving an opcode in or out of this set changes that total as well.
  const std::set<DWORD> noCode = {0, 2, 4, 5, 14, 15, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 33, 37, 38, 40,
                                  51, 54, 55, 59, 66, 67, 74, 75, 79, 80, 84, 93, 94, 95, 96, 97, 98, 99, 103,
                                  104, 105, 108, 109, 110, 114, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
                                  128, 129, 130, 131, 132, 133, 136, 137, 140, 190, 199, 200, 201, 202, 207, 209};
  DWORD generators = 0;
  for (DWORD i = 0; i < SWV_CG_OPCODE_COUNT; ++i) {
    const bool bNoOp = s[SWV_CG_OPCODE + i] == noop;
    // The comparison works both ways: a missing generator fails, and so does a generator in a slot
    // listed as having none.
    EXPECT_EQ(bNoOp, i >= SWV_IL_OPCODES || noCode.count(i) != 0) << i;
    generators += bNoOp ? 0 : 1;
  }
  EXPECT_EQ(generators, 138u);
  // This record is filled by the first set alone. The control-flow opcodes still hold the no-op
  // here although rec has generators for them, so a separate step of the full initialisation
  // installs those.
  SwvCodegenOps first;
  vSwvSetOpGenerators(&first);
  for (DWORD op : flow) EXPECT_EQ(first.apSlot[SWV_CG_OPCODE + op], noop) << op;
  // Each pair of opcodes must share one generator, so a change to the generator of 11 also changes
  // what 182 produces.
  for (auto [a, b] : {std::pair<DWORD, DWORD>{11, 182}, {48, 181}, {143, 172}, {134, 141}})
    EXPECT_EQ(s[SWV_CG_OPCODE + a], s[SWV_CG_OPCODE + b]) << a;
  for (DWORD i = 0; i < SWV_CG_FETCH_COUNT; ++i) EXPECT_EQ(s[SWV_CG_FETCH + i], SwvFetchTableSse2.apSlot[i]) << i;
  EXPECT_EQ(s[SWV_CG_FETCH + 3], reinterpret_cast<void*>(&vSwvFetchFloat4Sse2));
  EXPECT_EQ(SwvFetchTableSse.apSlot[3], reinterpret_cast<void*>(&vSwvFetchFloat4Sse));
  // The seven slots from 82 to 88 hold a callable no-op, whereas 89 and 90 are null and must not
  // be called through.
  for (DWORD i = 82; i <= 88; ++i) EXPECT_EQ(s[i], noop);
  EXPECT_EQ(s[89], nullptr);
  EXPECT_EQ(s[90], nullptr);
  EXPECT_EQ(s[SWV_CG_REGALLOC], &ra);
  EXPECT_EQ(s[SWV_CG_EMITTER], &e);
  EXPECT_EQ(s[SWV_CG_CONTEXT], ctx);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s[SWV_CG_MODE]), SWV_CG_MODE_FILLED);
  // The SSE2 level's primitives; slot 17 stays empty.
  for (DWORD i = 0; i < SWV_CG_PRIMITIVE_COUNT; ++i) EXPECT_EQ(s[SWV_CG_PRIMITIVES + i], SwvStageTableSse2.apSlot[i]) << i;
  EXPECT_EQ(s[SWV_CG_PRIMITIVES + SWV_ST_PACK_BYTES], reinterpret_cast<void*>(&vSwvGenPackBytesSse2));
  EXPECT_EQ(s[SWV_CG_PRIMITIVES + SWV_ST_MOVE_HOOK], nullptr);
  EXPECT_EQ(SwvStageTableSse.apSlot[SWV_ST_PACK_BYTES], reinterpret_cast<void*>(&vSwvGenPackBytesSse));
  SwvEmitter none{};
  // The failing call gets a record of its own, which keeps the rig's rec out of it.
  SwvCodegen* other = new SwvCodegen{};
  EXPECT_EQ(dSwvInitCodegenOps(&ra, &none, other), SWV_ERR_INVALID);  // no level chosen
  delete other;
}

// The first generator set writes the opcode slots and nothing else.
TEST(SwvOpGenerators, FirstSetStaysInTheOpcodeSlots) {
  SwvCodegenOps ops;
  int sentinel = 0;
  // The address of a local variable matches no generator and is not null, so an untouched slot can
  // be told from both a filled and a cleared one.
  for (void*& slot : ops.apSlot) slot = &sentinel;
  vSwvSetOpGenerators(&ops);
  for (DWORD i = 0; i < SWV_CG_SLOTS; ++i) {
    const bool bOpcode = i >= SWV_CG_OPCODE && i < SWV_CG_OPCODE + SWV_CG_OPCODE_COUNT;
    // Outside the opcode range the sentinel must survive, and inside it must be gone. A write one
    // slot too far and a slot left out both fail here.
    EXPECT_EQ(ops.apSlot[i] == &sentinel, !bOpcode) << i;
    if (bOpcode) {
      EXPECT_NE(ops.apSlot[i], nullptr) << i;
    }
  }
}

TEST_F(SwvCodegenTest, LoopCallsEachOpcodeGeneratorInOrder) {
  // Replacing the real generator of opcode 70 makes the emitted code depend on nothing but the
  // tag.
  rec->ops.apSlot[SWV_CG_OPCODE + 70] = reinterpret_cast<void*>(&GenTagged);
  const SwvIlInstr list[4] = {Il(70, 1), Il(3, 2), Il(70, 3), Il(389, 4)};  // 3 and 389 have no generator
  EXPECT_EQ(dSwvGenerateInstructions(rec, list, 4), SWV_EMIT_READY);
  // Only opcode 70 was given the recording generator, so only its tags, 1 and 3, reach the call
  // list, in program order.
  EXPECT_EQ(Calls(), (std::vector<DWORD>{1, 3}));
  ASSERT_EQ(ulSwvIrCount(&ir), 2u);
  // The second IR row carries the tag of the third instruction, because the one between them added
  // no row.
  EXPECT_EQ(pSwvIrAt(&ir, 1)->ulImm, 3u);
  EXPECT_EQ(rec->ulGenerating, 0u);
  // ulCount holds the length of the list, 4, and not the 2 instructions that produced code.
  EXPECT_EQ(rec->ulCount, 4u);
}

TEST_F(SwvCodegenTest, FailingGeneratorStopsTheLoop) {
  rec->ops.apSlot[SWV_CG_OPCODE + 70] = reinterpret_cast<void*>(&GenTagged);
  rec->ops.apSlot[SWV_CG_OPCODE + 71] = reinterpret_cast<void*>(&GenFailing);
  const SwvIlInstr list[3] = {Il(70, 1), Il(71), Il(70, 2)};
  // The loop returns the very status the generator left in the emitter.
  EXPECT_EQ(dSwvGenerateInstructions(rec, list, 3), SWV_ERR_NOMEMORY);
  EXPECT_EQ(Calls(), (std::vector<DWORD>{1, 0xDEAD}));
  // ulIndex stays at the instruction that failed, index 1, and the instruction after it is never
  // reached.
  EXPECT_EQ(rec->ulIndex, 1u);
}

TEST_F(SwvCodegenTest, DisabledGenerationStillFlushes) {
  rec->ops.apSlot[SWV_CG_OPCODE + 70] = reinterpret_cast<void*>(&GenTagged);
  // This flag keeps the loop from calling generators, but the loop must still write back and drop
  // what was pending before it.
  ctx->ulContextFlags |= SWV_CTX_NO_GENERATION;
  // A dirty value bound before the loop reaches its slot through the loop's flushes.
  SwvRegSlot v{};
  ulSwvAllocReg(&ra, &v, SWV_KEY_NONE);
  dSwvEmit(&e, SWV_X86_XORPS, v.op, v.op);
  dSwvBindReg(&ra, &v, 0xA080, TRUE);
  // Entry n of aConstLoads goes with the 16-byte slot 191 + n, here (191 + 5) * 16 = 3136. Entry n
  // of aRegLoads goes with 0x13F0 + 4 * n, so entry 9 lies 36 bytes in.
  rec->aConstLoads[5] = {1, 0, SWV_RT_FLOAT, 7, 0, SWV_RT_ADDRESS, 0, 0, (191 + 5) * 16, 0};
  rec->aRegLoads[9] = {1, 0, 0, 0, SWV_RT_ADDRESS, 0, 1, 0x13F0 + 36, 0};
  const SwvIlInstr list[1] = {Il(70, 1)};
  EXPECT_EQ(dSwvGenerateInstructions(rec, list, 1), SWV_EMIT_READY);
  EXPECT_TRUE(Calls().empty());
  bool stored = false;
  // The store may stand anywhere among the flushed instructions, so the whole IR is searched for a
  // destination at slot 0xA080.
  for (DWORD i = 0; i < ulSwvIrCount(&ir); ++i) stored |= bSwvIsSlotOperand(pSwvIrAt(&ir, i)->dst, 0xA080);
  EXPECT_TRUE(stored);
  EXPECT_EQ(rec->aConstLoads[5].ulInUse, 0u);
  EXPECT_EQ(rec->aRegLoads[9].ulInUse, 0u);
}

// Writing an index register drops the loads computed from it, and their cached registers.
TEST_F(SwvCodegenTest, ForgettingAnIndexRegister) {
  // The same keys as the entries' slots: key(0) = 3056, key(1) = 3072 and key(2) = 3088.
  auto key = [](DWORD n) { return (191 + n) * 16; };
  rec->aConstLoads[0] = {1, 0, SWV_RT_FLOAT, 3, 0, SWV_RT_ADDRESS, 0, 0, key(0), 0};
  rec->aConstLoads[1] = {1, 0, SWV_RT_FLOAT, 3, 0, SWV_RT_ADDRESS, 0, 1, key(1), 0};  // a0.y
  rec->aConstLoads[2] = {1, 0, SWV_RT_FLOAT, 3, 0, SWV_RT_TEMP, 2, 0, key(2), 0};
  rec->aRegLoads[4] = {1, 0, 0, 0, SWV_RT_ADDRESS, 0, 0, 0x13F0 + 16, 0};
  // A register holds entry 0's value.
  SwvRegSlot v{};
  ulSwvAllocReg(&ra, &v, SWV_KEY_NONE);
  // Loading a register from slot key(0) makes the allocator remember it as a copy of that slot.
  // The probe proves this first, so that its absence after the forget call means something.
  dSwvEmit(&e, SWV_X86_MOVAPS, v.op, SwvMemOperand(SWV_REG_FILE_BASE, key(0)));
  SwvRegSlot probe{};
  ASSERT_TRUE(bSwvFindCachedReg(&probe, &ra, key(0), TRUE));
  // The call names a0.x. Constant entry 0 and register entry 4 depend on it and are dropped, while
  // entry 1 uses another component and entry 2 another register type.
  vSwvForgetRegister(rec, SWV_RT_ADDRESS, 0, 0);
  EXPECT_EQ(rec->aConstLoads[0].ulInUse, 0u);
  EXPECT_EQ(rec->aConstLoads[1].ulInUse, 1u);
  EXPECT_EQ(rec->aConstLoads[2].ulInUse, 1u);
  EXPECT_EQ(rec->aRegLoads[4].ulInUse, 0u);
  EXPECT_FALSE(bSwvFindCachedReg(&probe, &ra, key(0), TRUE));
  vSwvForgetRegister(rec, SWV_RT_ADDRESS, 0xFFFFFFFF, 0);  // every component of the type
  EXPECT_EQ(rec->aConstLoads[1].ulInUse, 0u);
  EXPECT_EQ(rec->aConstLoads[2].ulInUse, 1u);
  // Entry 2 is indexed by temporary 2, yet a write to the pool type drops it although the call
  // names number 0.
  vSwvForgetRegister(rec, SWV_RT_POOL, 0, 0);
  EXPECT_EQ(rec->aConstLoads[2].ulInUse, 0u);
}

TEST_F(SwvCodegenTest, RoutineStoreKeeps64ByteSteps) {
  BYTE bytes[130];
  for (int i = 0; i < 130; ++i) bytes[i] = static_cast<BYTE>(i);
  const struct {
    DWORD length;
    LONG offset;
    DWORD used;
  } kSteps[] = {{1, 0, 64}, {64, 64, 128}, {65, 128, 256}, {130, 256, 448}};
  // Each append starts where the rounded end of the last one lies. Length 65 at offset 128 takes
  // 128 bytes and ends at 256, and length 130 then takes 192 and ends at 448.
  for (const auto& s : kSteps) {
    EXPECT_EQ(lSwvAppendRoutineData(ctx, bytes, s.length), s.offset);
    EXPECT_EQ(ctx->routineCode.cjUsed, s.used);
    EXPECT_EQ(memcmp(ctx->routineCode.pbData + s.offset, bytes, s.length), 0);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx->routineCode.pbData) % 64, 0u);
  // With failAfter at 0 the next pool allocation fails, and 8192 more bytes force the store to ask
  // for one. Setting -1 afterwards turns the failures off again.
  pool().failAfter = 0;
  std::vector<BYTE> big(8192);
  // Offset 0 is a valid place in the store, so failure needs the negative answer, and
  // ulRoutineError records it.
  EXPECT_EQ(lSwvAppendRoutineData(ctx, big.data(), 8192), -1);
  EXPECT_EQ(ctx->ulRoutineError, 1u);
  pool().failAfter = -1;
}

// The program cache as the compile state sees it.
struct CacheCalls {
  int creates = 0, destroys = 0;
  DWORD keyBytes = 0;
  void* handle = nullptr;
  bool fail = false;
};
CacheCalls& Cache() {
  static CacheCalls c;
  return c;
}
void* CacheCreate(void*, DWORD cjKey, DWORD one) {
  ++Cache().creates;
  // The key size is kept only when the last argument is 1, so the later check for 36 covers both
  // arguments.
  Cache().keyBytes = one == 1 ? cjKey : 0;
  return Cache().fail ? nullptr : Cache().handle;
}
void CacheDestroy(void* pvCache, void*, DWORD) {
  // Only the handle that was given out counts, so destroying something else shows up as a missing
  // destroy.
  if (pvCache == Cache().handle) ++Cache().destroys;
}

class SwvCompileStateTest : public SwvCodegenTest {
 protected:
  void SetUp() override {
    SwvCodegenTest::SetUp();
    Cache() = {};
    Cache().handle = &cacheObject;
    // The callbacks must be in place before a test calls Init, which creates the cache through
    // them.
    cb.pfnCacheCreate = CacheCreate;
    cb.pfnCacheDestroy = CacheDestroy;
    state = new SwvCompileState{};
  }
  void TearDown() override {
    // Some tests have already freed the state and others never set it up, so the free call has to
    // accept both. It runs before the rig is taken down, because the state refers to the rig's
    // objects.
    dSwvCompileStateFree(state);
    delete state;
    SwvCodegenTest::TearDown();
  }
  // This overload hides the rig's Init, so in this class the argument is the compile state's mode
  // flags and not a capability mask.
  DWORD Init(DWORD modeFlags = 0) { return dSwvCompileStateInit(state, modeFlags, rec, &e, ctx, &ra, nullptr); }
  int cacheObject = 0;
  SwvCompileState* state = nullptr;
};

TEST_F(SwvCompileStateTest, SetUpMakesTheWorkAreasAndTheCache) {
  const size_t before = pool().live.size();
  ASSERT_EQ(Init(0x1), SWV_OK);
  EXPECT_EQ(state->flFlags, 0x1u | SWV_CS_POSITION_FIRST);
  EXPECT_EQ(state->ulSequence, 1u);
  EXPECT_EQ(state->pvCache, &cacheObject);
  EXPECT_EQ(Cache().keyBytes, 36u);
  EXPECT_EQ(state->pContext, ctx);
  EXPECT_EQ(state->pCodegen, rec);
  for (const SwvVariantWork& w : state->aWork) {
    for (DWORD i = 0; i < SWV_VW_BUFFERS; ++i) {
      const SwvBuffer& b = w.aBuffers[i];
      EXPECT_EQ(b.ulAlign, 64u);
      if (i < SWV_VW_FIRST_EMPTY) {
        ASSERT_NE(b.pbData, nullptr) << i;
        EXPECT_EQ(b.cjCapacity, 3960u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.pbData) % 64, 0u);
        EXPECT_EQ(pSwvBlockHeader(b.pbData)->flFlags, 0u);
      } else {
        EXPECT_EQ(b.pbData, nullptr) << i;  // made on first growth
      }
    }
  }
  // Four work areas of six blocks, and four lists.
  EXPECT_EQ(pool().live.size() - before, 4u * 6 + 4);
  // A later buffer grows from nothing.
  SwvBuffer& late = state->aWork[2].aBuffers[SWV_VW_BUFFERS - 1];
  ASSERT_EQ(dSwvBufReserve(100, &late), SWV_OK);
  EXPECT_NE(late.pbData, nullptr);
  ASSERT_EQ(dSwvCompileStateFree(state), SWV_OK);
  EXPECT_EQ(Cache().destroys, 1);
  EXPECT_EQ(state->pvCache, nullptr);
  // The free must also return the block that the late buffer got after set-up, so 29 blocks go
  // back in all.
  EXPECT_EQ(pool().live.size(), before);
}

TEST_F(SwvCompileStateTest, PositionFirstAndCacheFromTheContextFlags) {
  // The rows show how the bits combine. An interpreter or 0x200000 turns position-first off,
  // 0x10000 does so unless 0x20000 is set with it, and 0x800000 drops only the cache.
  const struct {
    DWORD ctxFlags;
    DWORD interpreted;
    bool positionFirst, cache;
  } kCases[] = {
      {0, 0, true, true},        {0, 1, false, true},      {0x200000, 0, false, true}, {0x10000, 0, false, true},
      {0x30000, 0, true, true},  {0x800000, 0, true, false},
  };
  for (const auto& c : kCases) {
    dSwvCompileStateFree(state);
    *state = {};
    Cache().creates = 0;
    ctx->ulModeFlags = c.ctxFlags;
    ctx->ulInterpreter = c.interpreted;
    // The bit is requested each time, so finding it clear afterwards means that Init took it away.
    ASSERT_EQ(Init(SWV_CS_POSITION_FIRST), SWV_OK) << c.ctxFlags;
    EXPECT_EQ((state->flFlags & SWV_CS_POSITION_FIRST) != 0, c.positionFirst) << c.ctxFlags << " " << c.interpreted;
    EXPECT_EQ(state->pvCache != nullptr, c.cache) << c.ctxFlags;
    EXPECT_EQ(Cache().creates, c.cache ? 1 : 0);
  }
  ctx->ulInterpreter = 0;
  ctx->ulModeFlags = 0;
}

TEST_F(SwvCompileStateTest, FailedSetUpLeavesNothing) {
  const size_t before = pool().live.size();
  // Set-up makes 4 * 6 blocks for the work areas and 4 lists, 28 in all. Letting 0 to 27 of them
  // succeed makes each allocation fail once, and the blocks made before it must be returned.
  for (int ok = 0; ok < 28; ++ok) {
    dSwvCompileStateFree(state);
    *state = {};
    pool().failAfter = ok;
    EXPECT_EQ(Init(), SWV_ERR_NOMEMORY) << ok;
    pool().failAfter = -1;
    EXPECT_EQ(pool().live.size(), before) << ok;
  }
  dSwvCompileStateFree(state);
  *state = {};
  // Here all 28 blocks are made and only the cache is refused. The status is the same as for a
  // failed allocation, and the blocks must go back as well.
  Cache().fail = true;
  EXPECT_EQ(Init(), SWV_ERR_NOMEMORY);
  EXPECT_EQ(pool().live.size(), before);
  Cache().fail = false;
  *state = {};
  // Exactly 28 allowed allocations are enough, which proves that the loop above covered them all.
  // A new block in set-up needs both numbers raised.
  pool().failAfter = 28;
  EXPECT_EQ(Init(), SWV_OK);
  pool().failAfter = -1;
}

TEST_F(SwvCompileStateTest, ResetEmptiesAndKeepsTheBlocks) {
  ASSERT_EQ(Init(), SWV_OK);
  SwvVariantWork& w = state->aWork[3];
  BYTE* block = w.aBuffers[SWV_VW_INSTRUCTIONS].pbData;
  w.aBuffers[SWV_VW_INSTRUCTIONS].cjUsed = 76;
  w.aulDescription[195] = 7;
  w.aSpecialInputs[24].ulReg = 1;
  w.ulInstructionCount = 1;
  w.flFlags = 0x100;
  state->fetchIr.cjUsed = 36;
  state->fetchCache.cjUsed = 80;  // the cache of fetch routines lives on
  state->aulControlFlow[1] = 5;
  ASSERT_EQ(dSwvCompileStateReset(state), SWV_OK);
  EXPECT_EQ(w.aBuffers[SWV_VW_INSTRUCTIONS].cjUsed, 0u);
  // The same address after the reset shows that the block was kept for the next program and not
  // freed and made again.
  EXPECT_EQ(w.aBuffers[SWV_VW_INSTRUCTIONS].pbData, block);
  EXPECT_EQ(w.aulDescription[195], 0u);
  EXPECT_EQ(w.aSpecialInputs[24].ulReg, 0u);
  EXPECT_EQ(w.ulInstructionCount, 0u);
  EXPECT_EQ(w.flFlags, 0u);
  EXPECT_EQ(state->fetchIr.cjUsed, 0u);
  EXPECT_EQ(state->fetchCache.cjUsed, 80u);
  EXPECT_EQ(state->aulControlFlow[1], 0u);
}

}  // namespace

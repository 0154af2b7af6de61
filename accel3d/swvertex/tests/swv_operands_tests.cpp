// IL operands: register addresses, instruction queries, what a source load resolves to, result stores and
// relatively addressed inputs (run).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "swv_codegen_rig.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_parse.h"
#include "swvertex/swv_stage.h"

using namespace swvtest;

namespace {

class SwvOperands : public ::testing::Test, public CodegenRig {
 protected:
  void SetUp() override { Init(SWV_CAP_SSE | SWV_CAP_SSE2); }
  void TearDown() override { Free(); }
  DWORD Key(DWORD reg) { return ulSwvRegisterAddress(ctx, reg); }
  DWORD Count() { return ulSwvIrCount(&ir); }
  const SwvIrInstr& At(DWORD i) { return *pSwvIrAt(&ir, i); }
  // The pool entry a slot reads, or -1.
  LONG PoolEntry(const SwvOpSlot& s) {
    if (ulSwvMode(s.op) != SWV_AM_BASE_DISP || s.op.ulValue != SWV_REG_FILE_BASE || s.op.lDisp % 16) return -1;
    return s.op.lDisp / 16;
  }
  SwvOpSlot Load(const DWORD (&src)[4], DWORD c) {
    SwvOpSlot s{};
    vSwvLoadSource(rec, src, c, &s, SWV_VALUE_FLOAT);
    return s;
  }
};

TEST_F(SwvOperands, RegisterAddressesOfEveryType) {
  const DWORD broadcast[3] = {5, 4 | 1u << 16, 9};
  ctx->pBroadcastList = broadcast;
  ctx->ulBroadcastCount = 3;
  const struct {
    DWORD type, number, component, bank, key;
  } rows[] = {
      {63, 5, 0, 0, 5},
      {62, 74, 0, 0, 74 * 16},
      {2, 3, 1, 0, 0x96C0 + 48 + 4},
      {0, 2, 0, 0, 0x97C0 + 8},
      {6, 1, 2, 0, 0x9800 + 32 + 8},
      {32, 2, 3, 0, 0x4A880 + 32 + 12},
      {35, 1024, 0, 0, SWV_KEY_NONE},  // past the literal region
      {1, 4, 2, 0, 0x1600 + 64 + 8},
      {1, 4, 2, 1, 0x1600 + 16 * (257 + 4) + 8},
      {1, 257, 0, 0, SWV_KEY_NONE},
      {5, 3, 2, 0, 0x9880 + 3 * 64 + 32},
      {4, 1, 0, 0, 0xA080 + 64},
      {11, 2, 1, 0, 0x9C80 + 128 + 16},
      {3, 0, 3, 0, 0x9680 + 48},
      {12, 0, 0, 0, SWV_KEY_NONE},
  };
  for (const auto& r : rows) {
    ctx->ulFloatBank = r.bank;
    EXPECT_EQ(Key(ulSwvIlReg(r.type, r.number, r.component)), r.key) << "type " << r.type << " number " << r.number;
  }
  // With the broadcast switch set, a listed float constant component is its pool copy.
  ctx->ulFloatBank = 0;
  ctx->ulBroadcastSwitch = 1;
  EXPECT_EQ(Key(ulSwvIlReg(1, 4, 1)), (7u + 1) * 16);
  EXPECT_EQ(Key(ulSwvIlReg(1, 4, 2)), 0x1600u + 64 + 8);
}

TEST_F(SwvOperands, InstructionQueries) {
  SwvIlInstr m;
  vSwvInitDefaultInstr(&m);
  m.aulWord[1] = 0x55 | 69u << 10;
  const DWORD forms[][2] = {{0, 5}, {1, 4}, {2, 5}, {3, 4}, {4, 3}, {7, 0}};
  for (const auto& f : forms) {
    m.aulWord[2] = f[0];
    EXPECT_EQ(ulSwvSourceCount(&m), f[1]) << "form " << f[0];
  }
  m.aulWord[2] = 1;
  EXPECT_EQ(ulSwvWrittenMask(&m), 7u);  // the 4x3 form computes no w
  m.aulWord[2] = 4;
  EXPECT_EQ(ulSwvWrittenMask(&m), 3u);
  SwvIlInstr t;
  vSwvInitDefaultInstr(&t);
  t.aulWord[1] = 138u << 10;
  EXPECT_EQ(ulSwvSourceCount(&t), 2u);
  t.aulWord[2] = 0x2000;
  EXPECT_EQ(ulSwvSourceCount(&t), 3u);
  pSwvIlSource(t, 1)[1] = 1 << 2 | 1 << 6 | 4 << 10 | 5 << 14;  // y, y, 0, 1
  EXPECT_EQ(ulSwvSourceReadMask(1, &t), 2u);
  t.aulWord[1] = 0x1B;  // x 3, y 2, z 1, w 0
  EXPECT_EQ(ulSwvWriteCode(&t, 0), 3u);
  vSwvClearWriteCodes(&t, 0x5);
  EXPECT_EQ(ulSwvIlWriteCodes(t), 0x13u);
}

// Constants are read from the pool without touching the source register.
TEST_F(SwvOperands, ConstantsResolveToPoolEntries) {
  const DWORD literals[2][5] = {{ulSwvIlReg(1, 3), 0x3F800000, 0xBF800000, 0, 0x40000000},
                                {ulSwvIlReg(2, 2), 0, 1, 7, 0}};
  alignas(16) const float table[2][4] = {{0.5f, 1.0f, 3.7f, 0}, {0, 0, 0, 0}};
  SwvBuffer tableBuf{reinterpret_cast<BYTE*>(const_cast<float*>(&table[0][0])), 32, 32, 64, 0, &cb};
  ASSERT_EQ(dSwvEmitterInit(0, &e, &ir, literals, 2, &tableBuf, nullptr, 0), SWV_OK);
  const DWORD c3[4] = {ulSwvIlReg(1, 3), SWV_IL_IDENTITY_SWIZZLE, 0, 0};
  const DWORD i2[4] = {ulSwvIlReg(2, 2), SWV_IL_IDENTITY_SWIZZLE, 0, 0};
  const DWORD l1[4] = {ulSwvIlReg(32, 1), SWV_IL_IDENTITY_SWIZZLE, 0, 0};  // literal register 0 after the remap
  const DWORD zeroOne[4] = {ulSwvIlReg(5, 0), 4 << 2 | 5 << 6, 0, 0};
  const struct {
    const char* what;
    const DWORD* src;
    DWORD c;
    LONG entry;
  } rows[] = {
      {"float literal 1.0", c3, 0, 78}, {"float literal -1.0", c3, 1, 72}, {"float literal 0", c3, 2, 74},
      {"integer literal 0", i2, 0, 74}, {"integer literal 1", i2, 1, 97}, {"literal table 0.5", l1, 0, 75},
      {"literal table 1.0", l1, 1, 78}, {"selector 4", zeroOne, 0, 74},  {"selector 5", zeroOne, 1, 78},
  };
  for (const auto& r : rows) {
    SwvOpSlot s{};
    vSwvLoadSource(rec, r.src, r.c, &s, SWV_VALUE_FLOAT);
    EXPECT_EQ(PoolEntry(s), r.entry) << r.what;
  }
  EXPECT_EQ(Count(), 0u);  // nothing was loaded
  // A value without a pool twin is broadcast from its slot into a register that mirrors it.
  SwvOpSlot w = Load(c3, 3);
  EXPECT_EQ(ulSwvMode(w.op), SWV_AM_REG);
  ASSERT_GE(Count(), 2u);
  EXPECT_EQ(At(0).usOpcode, 86);  // movss
  EXPECT_TRUE(bSwvIsSlotOperand(At(0).src, Key(ulSwvIlReg(1, 3, 3))));
  SwvOpSlot lit = Load(l1, 2);
  EXPECT_EQ(ulSwvMode(lit.op), SWV_AM_REG);
  EXPECT_EQ(e.ulStatus, SWV_EMIT_READY);
}

TEST_F(SwvOperands, BroadcastCopyAndNegation) {
  const DWORD list[1] = {6 | 2u << 16};  // c6.z
  ctx->pBroadcastList = list;
  ctx->ulBroadcastCount = 1;
  ctx->ulBroadcastSwitch = 1;
  const DWORD c6[4] = {ulSwvIlReg(1, 6), SWV_IL_IDENTITY_SWIZZLE | 1u << 13, 0, 0};  // -z
  SwvOpSlot s = Load(c6, 2);
  EXPECT_EQ(e.ulStatus, SWV_EMIT_READY);
  // The pool copy is loaded into a private register and negated with the sign mask.
  ASSERT_EQ(Count(), 2u);
  EXPECT_TRUE(bSwvIsSlotOperand(At(0).src, SWV_POOL_BROADCAST * 16));
  EXPECT_EQ(At(1).usOpcode, SWV_X86_XORPS);
  EXPECT_TRUE(bSwvIsSlotOperand(At(1).src, SWV_POOL_SIGN * 16));
  EXPECT_EQ(s.ulExtra & SWV_SLOT_NEGATE, 0u);
}

// Destination write codes, shifts and the destination types that take results.
TEST_F(SwvOperands, StoresByWriteCode) {
  SwvIlInstr in;
  vSwvInitDefaultInstr(&in);
  in.aulWord[0] = ulSwvIlReg(SWV_RT_TEMP, 2);
  in.aulWord[1] = (1 | 2 << 2 | 3 << 4) | 71u << 10;
  SwvOpSlot r{};
  ulSwvAllocReg(&ra, &r, SWV_KEY_NONE);
  dSwvEmit(&e, SWV_X86_XORPS, r.op, r.op);  // the computed value
  lSwvStoreResult(&r, rec, &in, 0xF);
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  // x: the result register itself, dirty; y: zeroed by xor; z: 1.0 from the pool; w: nothing.
  SwvOpSlot probe{};
  ASSERT_TRUE(bSwvFindCachedReg(&probe, &ra, Key(ulSwvIlReg(4, 2, 0)), TRUE));
  EXPECT_EQ(probe.op.ulValue, r.op.ulValue);
  EXPECT_TRUE(bSwvFindCachedReg(&probe, &ra, Key(ulSwvIlReg(4, 2, 1)), TRUE));
  EXPECT_TRUE(bSwvFindCachedReg(&probe, &ra, Key(ulSwvIlReg(4, 2, 2)), TRUE));
  EXPECT_FALSE(bSwvFindCachedReg(&probe, &ra, Key(ulSwvIlReg(4, 2, 3)), TRUE));
  ASSERT_EQ(Count(), 3u);
  EXPECT_EQ(At(1).usOpcode, SWV_X86_XORPS);
  EXPECT_TRUE(bSwvIsSlotOperand(At(2).src, SWV_POOL_ONE * 16));
  // Nothing reaches memory before the allocator flushes.
  for (DWORD i = 0; i < Count(); ++i) EXPECT_NE(ulSwvMode(At(i).dst), SWV_AM_BASE_DISP);

  // Integer opcodes write integer 1; one result into x and y of a temporary binds a copy to y.
  SwvIlInstr integer = in;
  integer.aulWord[1] = (1 | 1 << 2 | 3 << 4) | 150u << 10;
  const DWORD before = Count();
  lSwvStoreResult(&r, rec, &integer, 0x7);
  bool bCopy = false, bIntOne = false;
  for (DWORD i = before; i < Count(); ++i) {
    bCopy |= At(i).usOpcode == SWV_X86_MOVAPS && ulSwvMode(At(i).dst) == SWV_AM_REG &&
             At(i).src.ulValue == r.op.ulValue;  // the copy for y
    bIntOne |= bSwvIsSlotOperand(At(i).src, SWV_POOL_INT_ONE * 16);
  }
  EXPECT_TRUE(bCopy);
  EXPECT_TRUE(bIntOne);
  ASSERT_TRUE(bSwvFindCachedReg(&probe, &ra, Key(ulSwvIlReg(4, 2, 1)), TRUE));
  EXPECT_NE(probe.op.ulValue, r.op.ulValue);
}

TEST_F(SwvOperands, StoreRefusals) {
  const struct {
    const char* what;
    DWORD dest, mode, addr, status;
  } rows[] = {
      {"input destination", ulSwvIlReg(SWV_RT_INPUT, 0), 0, 0, SWV_ERR_INVALID},
      {"temporary through the loop counter", ulSwvIlReg(SWV_RT_TEMP, 0), 1, 1u << 10, SWV_ERR_UNSUPPORTED},
  };
  for (const auto& row : rows) {
    e.ulStatus = SWV_EMIT_READY;
    SwvIlInstr in;
    vSwvInitDefaultInstr(&in);
    in.aulWord[0] = row.dest;
    in.aulWord[1] |= 71u << 10;
    in.aulWord[5] = row.mode;
    in.aulWord[6] = row.addr;
    SwvOpSlot r{};
    ulSwvAllocReg(&ra, &r, SWV_KEY_NONE);
    lSwvStoreResult(&r, rec, &in, 0xF);
    EXPECT_EQ(e.ulStatus, row.status) << row.what;
  }
}

// The stream words of the batch record, and the sign mask of a vector, as the disassembler reads them.
TEST_F(SwvOperands, StreamLoadAndSignMask) {
  vSwvEmitStreamLoad(2, &e);
  reinterpret_cast<LONG (*)(SwvCodegenOps*, SwvOperand)>(rec->ops.apSlot[SWV_CG_PRIMITIVES + SWV_ST_SIGN_MASK])(
      &rec->ops, Xmm(3));
  code.cjUsed = 0;
  ASSERT_GT(dSwvEncodeList(&code, &e, &ir), 0u);
  const std::vector<std::string> lines = Disassemble(std::vector<BYTE>(code.pbData, code.pbData + code.cjUsed), false);
  EXPECT_EQ(lines, (std::vector<std::string>{"mov eax,DWORD PTR [esi+0x48]", "mov edx,DWORD PTR [esi+0x8]",
                                             "movmskps eax,xmm3"}));
}

using Routine = void(FASTCALL*)(BYTE* pCopy, DWORD ulVertices, BYTE* pBatch);

// o0 = v[a0.x + 1] for one group; a0.x past the file reads the last input register.
TEST_F(SwvOperands, RelativeInputIsClampedAndItsOffsetCached) {
  ctx->ulOutputDirect = SWV_CTX_OUTPUT_DIRECT;
  auto prim = [&](DWORD slot) { return rec->ops.apSlot[SWV_CG_PRIMITIVES + slot]; };
  reinterpret_cast<PFN_SwvGenPrologue>(prim(SWV_ST_PROLOGUE))(&rec->ops);
  SwvIlInstr in;
  vSwvInitDefaultInstr(&in);
  in.aulWord[0] = ulSwvIlReg(SWV_RT_OUTPUT, 0);
  in.aulWord[1] |= 71u << 10;
  DWORD* src = pSwvIlSource(in, 0);
  src[0] = ulSwvIlReg(SWV_RT_INPUT, 1);
  src[2] = 1;  // relative through a0.x
  for (DWORD c = 0; c < 4; ++c) {
    SwvOpSlot s{};
    vSwvLoadSource(rec, src, c, &s, SWV_VALUE_FLOAT);
    lSwvStoreResult(&s, rec, &in, 1u << c);
  }
  const DWORD out[4] = {ulSwvIlReg(SWV_RT_OUTPUT, 0), SWV_IL_IDENTITY_SWIZZLE, 0, 0};
  SwvOpSlot o[4] = {};
  for (DWORD c = 0; c < 4; ++c) {
    vSwvLoadSource(rec, out, c, &o[c], SWV_VALUE_FLOAT);
    SwvOpSlot zero{ulSwvIlReg(SWV_RT_POOL, SWV_POOL_ZERO), SwvPoolOperand(SWV_POOL_ZERO), 0};
    SwvOperand a, b;
    vSwvPrepareOperands(rec, &o[c], &zero, &a, &b, 0);
    o[c].op = a;
  }
  reinterpret_cast<PFN_SwvGenStore4>(prim(SWV_ST_STORE_VEC4))(&rec->ops, SwvOutputDesc(0, 0), o[0].op, o[1].op,
                                                              o[2].op, o[3].op);
  const DWORD outputs[1] = {0};
  reinterpret_cast<PFN_SwvGenLoopEnd>(prim(SWV_ST_LOOP_END))(&rec->ops, outputs, 1);
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  DWORD clamps = 0;
  for (DWORD i = 0; i < Count(); ++i) clamps += At(i).usOpcode == 20;  // cmovae
  EXPECT_EQ(clamps, 1u);  // the later components reuse the cached offset
  code.cjUsed = 0;
  ASSERT_GT(dSwvEncodeList(&code, &e, &ir), 0u);
  vSwvFixBranches(&ir, &e);
  auto fn = reinterpret_cast<Routine>(code.pbData);

  BYTE* copy = ctx->apbCopy[0];
  for (DWORD r = 0; r < 16; ++r)
    for (DWORD c = 0; c < 4; ++c)
      for (DWORD v = 0; v < 4; ++v) {
        const float f = 100.0f * r + 10.0f * c + v;
        memcpy(copy + Key(ulSwvIlReg(SWV_RT_INPUT, r, c)) + 4 * v, &f, 4);
      }
  for (const DWORD a0 : {2u, 20u}) {
    const DWORD index = a0 * 16;  // address registers hold register numbers times 16
    for (DWORD v = 0; v < 4; ++v) memcpy(copy + Key(ulSwvIlReg(SWV_RT_ADDRESS, 0, 0)) + 4 * v, &index, 4);
    float dst[4][4] = {};
    BYTE* batch = ctx->apbBatch[0];
    void* pDst = dst;
    memcpy(batch + 0x0C0, &pDst, 4);
    const DWORD stride = 16;
    memcpy(batch + 0x100, &stride, 4);
    fn(copy, 4, batch);
    const DWORD reg = a0 + 1 < 16 ? a0 + 1 : 15;
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(dst[v][c], 100.0f * reg + 10.0f * c + v) << "a0.x " << a0;
  }
}

}  // namespace

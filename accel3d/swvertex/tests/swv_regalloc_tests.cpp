// Register allocator: blocks generated through virtual registers, flushed, encoded and run over a worker copy.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "swv_test_support.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_regalloc.h"

using namespace swvtest;

namespace {

constexpr DWORD kCreationLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};

class SwvAlloc : public ::testing::Test {
 protected:
  void Begin(DWORD caps) {
    ResetPool();
    cb = Callbacks();
    ctx = new SwvExecContext{};
    ASSERT_EQ(dSwvInitCpuLevel(caps, &e, &cb, 0, ctx), SWV_OK);
    ASSERT_EQ(dSwvInitCompileContext(nullptr, 0, ctx, kCreationLimits, &cb, &e, nullptr), SWV_OK);
    ASSERT_EQ(dSwvRegAllocInit(ctx, &cb, &e, &ra), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&ir, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&code, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
    // Routine head: ebx = the worker copy, the one argument.
    dSwvEmitDst(&e, SWV_X86_PUSH, Ptr(3));
    dSwvEmit(&e, SWV_X86_MOV, Ptr(3), Mem(4, 8));
    vSwvRegAllocFlush(&ra);
  }
  void TearDown() override {
    vSwvBufFree(&code);
    vSwvBufFree(&ir);
    vSwvRegAllocFree(&ra);
    vSwvEmitterFree(&e);
    if (ctx) vSwvFreeExecContext(ctx);
    delete ctx;
    EXPECT_TRUE(pool().live.empty()) << pool().live.size() << " blocks left";
  }
  DWORD Temp(DWORD r, DWORD c = 0) { return ctx->alRegionOffset[SWV_RT_TEMP] + r * 64 + c * 16; }
  float* Slot(DWORD key) { return reinterpret_cast<float*>(ctx->apbCopy[0] + key); }
  // A fresh virtual register loaded from the slot, as a source load would do it.
  SwvRegSlot Load(DWORD key) {
    SwvRegSlot s{};
    if (!bSwvFindCachedReg(&s, &ra, key, TRUE)) {
      ulSwvAllocReg(&ra, &s, SWV_KEY_NONE);
      dSwvEmit(&e, e.levelOps.aulOp[SWV_OP_MOVE], s.op, SwvMemOperand(SWV_REG_FILE_BASE, key));
    }
    return s;
  }
  // The same through the slot's IL register, as the source loads name it.
  SwvRegSlot LoadIl(DWORD ilReg) {
    SwvRegSlot s{ilReg, {}, 0};
    if (!bSwvHasCachedReg(&s, &ra)) {
      SwvRegSlot mem = s;
      vSwvSlotOperand(ctx, &mem);
      ulSwvAllocReg(&ra, &s, SWV_KEY_NONE);
      dSwvEmit(&e, e.levelOps.aulOp[SWV_OP_MOVE], s.op, mem.op);
    }
    return s;
  }
  void Run() {
    vSwvRegAllocFlush(&ra);
    ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
    dSwvEmitDst(&e, SWV_X86_POP, Ptr(3));
    vSwvEmitNoOperand(&e, SWV_X86_RET, 0, 0);
    for (DWORD i = 0; i < ulSwvIrCount(&ir); ++i) {
      const SwvIrInstr* p = pSwvIrAt(&ir, i);
      ASSERT_FALSE(ulSwvMode(p->src) == SWV_AM_REG && (p->src.ulValue & SWV_REG_VIRTUAL)) << "position " << i;
      ASSERT_FALSE(ulSwvMode(p->dst) == SWV_AM_REG && (p->dst.ulValue & SWV_REG_VIRTUAL)) << "position " << i;
    }
    ASSERT_GT(dSwvEncodeList(&code, &e, &ir), 0u);
    vSwvFixBranches(&ir, &e);
    reinterpret_cast<void (*)(BYTE*)>(code.pbData)(ctx->apbCopy[0]);
  }
  // Code made at the SSE level holds no SSE2 instruction: every mnemonic the disassembler reads is one of
  // the SSE and general forms the allocator and these blocks use.
  void ExpectSseOnly() {
    static const std::set<std::string> kSse = {"push", "pop", "mov", "ret", "movaps", "movups", "addps", "mulps",
                                               "subps", "andps", "orps", "xorps", "shufps", "nop"};
    const std::vector<std::string> readings = Readings();
    ASSERT_FALSE(readings.empty());
    for (const std::string& r : readings) EXPECT_TRUE(kSse.count(r.substr(0, r.find(' ')))) << r;
  }
  DWORD Count(DWORD opcode, DWORD key) {
    DWORD n = 0;
    for (DWORD i = 0; i < ulSwvIrCount(&ir); ++i) {
      const SwvIrInstr* p = pSwvIrAt(&ir, i);
      if (p->usOpcode == opcode && bSwvIsSlotOperand(p->dst, key)) ++n;
    }
    return n;
  }
  std::vector<std::string> Readings() {
    return Disassemble(std::vector<BYTE>(code.pbData, code.pbData + code.cjUsed), false);
  }

  SwvCallbacks cb{};
  SwvEmitter e{};
  SwvExecContext* ctx = nullptr;
  SwvRegAlloc ra{};
  SwvBuffer ir{}, code{};
};

void SetLanes(float* p, float base) {
  for (int lane = 0; lane < 4; ++lane) p[lane] = base + lane;
}

TEST_F(SwvAlloc, LoadAddStoreGivesTheLanes) {
  for (DWORD caps : {DWORD{SWV_CAP_SSE}, DWORD{SWV_CAP_SSE | SWV_CAP_SSE2}}) {
    TearDown();
    e = {};
    ra = {};
    ir = code = {};
    Begin(caps);
    SetLanes(Slot(Temp(0)), 1);
    SetLanes(Slot(Temp(1)), 10);
    SwvRegSlot a = LoadIl(ulSwvIlReg(SWV_RT_TEMP, 0)), b = LoadIl(ulSwvIlReg(SWV_RT_TEMP, 1));
    dSwvEmit(&e, e.levelOps.aulOp[SWV_OP_ADD], a.op, b.op);
    dSwvBindReg(&ra, &a, Temp(2), TRUE);
    // A second read of r1 finds the register that holds it.
    SwvRegSlot b2 = LoadIl(ulSwvIlReg(SWV_RT_TEMP, 1));
    EXPECT_EQ(b2.op.ulValue, b.op.ulValue);
    vSwvReleaseReg(&b2, &ra);
    vSwvReleaseReg(&a, &ra);
    vSwvReleaseReg(&b, &ra);
    Run();
    for (int lane = 0; lane < 4; ++lane) EXPECT_FLOAT_EQ(Slot(Temp(2))[lane], 11.0f + 2 * lane) << lane;
    EXPECT_EQ(Count(SWV_X86_MOVAPS, Temp(2)), 1u);
    EXPECT_EQ(Count(SWV_X86_MOVAPS, Temp(0)), 0u);  // the loaded slots were never dirty
    if (caps == SWV_CAP_SSE) ExpectSseOnly();
  }
}

// Slot lookups by IL register: the register that caches it, else its memory form (or nothing, when kept).
TEST_F(SwvAlloc, CachedRegisterOfAnIlRegister) {
  Begin(SWV_CAP_SSE | SWV_CAP_SSE2);
  const DWORD kReg = ulSwvIlReg(SWV_RT_TEMP, 3, 1);
  SwvRegSlot s{kReg, Xmm(5), 0};
  EXPECT_FALSE(bSwvHasCachedReg(&s, &ra));
  EXPECT_TRUE(bSwvSameOperand(s.op, Xmm(5)));  // kept
  EXPECT_FALSE(bSwvUseCachedReg(&s, &ra));
  EXPECT_TRUE(bSwvIsSlotOperand(s.op, Temp(3, 1)));
  SwvRegSlot m{kReg, Xmm(5), 0};
  vSwvSlotOperand(ctx, &m);
  EXPECT_TRUE(bSwvSameOperand(m.op, s.op));
  SwvRegSlot v = Load(Temp(3, 1));
  dSwvBindReg(&ra, &v, Temp(3, 1), FALSE);
  SwvRegSlot u{kReg, Xmm(5), 0}, h{kReg, Xmm(5), 0};
  EXPECT_TRUE(bSwvUseCachedReg(&u, &ra));
  EXPECT_TRUE(bSwvHasCachedReg(&h, &ra));
  EXPECT_EQ(u.op.ulValue, v.op.ulValue);
  EXPECT_EQ(h.op.ulValue, v.op.ulValue);
  // A reference without a slot leaves the operand alone.
  SwvRegSlot none{ulSwvIlReg(7, 0), Xmm(5), 0};
  EXPECT_FALSE(bSwvUseCachedReg(&none, &ra));
  vSwvSlotOperand(ctx, &none);
  EXPECT_TRUE(bSwvSameOperand(none.op, Xmm(5)));
}

TEST_F(SwvAlloc, RegisterAddressesFollowTheRegions) {
  Begin(SWV_CAP_SSE | SWV_CAP_SSE2);
  const struct {
    DWORD type, number, component, key;
  } kCases[] = {
      {SWV_RT_TEMP, 0, 0, 0xA080},         {SWV_RT_TEMP, 4127, 3, 0xA080 + 4127 * 64 + 48},
      {SWV_RT_INPUT, 2, 1, 0x9880 + 144},  {SWV_RT_OUTPUT, 15, 2, 0x9C80 + 15 * 64 + 32},
      {SWV_RT_ADDRESS, 0, 3, 0x9680 + 48}, {SWV_RT_POOL, 94, 0, 94 * 16},
      {SWV_RT_NUMBER, 1234, 0, 1234},      {30, 0, 0, SWV_KEY_NONE},  // no region
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ulSwvRegisterAddress(ctx, ulSwvIlReg(c.type, c.number, c.component)), c.key) << c.type;
  ctx->ulComponentOffsetSwitch = 1;
  EXPECT_EQ(ulSwvRegisterAddress(ctx, ulSwvIlReg(SWV_RT_TEMP, 1, 3)), 0xA080u + 64);
  ctx->ulComponentOffsetSwitch = 0;
}

TEST_F(SwvAlloc, UnchangedValueStoredBackProducesNoStore) {
  Begin(SWV_CAP_SSE | SWV_CAP_SSE2);
  SetLanes(Slot(Temp(5)), 3);
  SwvRegSlot a = Load(Temp(5));
  dSwvEmit(&e, e.levelOps.aulOp[SWV_OP_MOVE], SwvMemOperand(SWV_REG_FILE_BASE, Temp(5)), a.op);
  vSwvRegAllocFlush(&ra);
  DWORD stores = 0;
  for (DWORD i = 0; i < ulSwvIrCount(&ir); ++i)
    if (bSwvIsSlotOperand(pSwvIrAt(&ir, i)->dst, Temp(5)) && pSwvIrAt(&ir, i)->usOpcode != SWV_X86_NOP) ++stores;
  EXPECT_LE(stores, 1u);  // at most the one the generator wrote itself
  Run();
  EXPECT_FLOAT_EQ(Slot(Temp(5))[3], 6.0f);
}

// Twelve values live at once: eight registers hold them, the rest go through spills and reloads.
TEST_F(SwvAlloc, MoreLiveValuesThanRegistersSpillAndReload) {
  for (DWORD caps : {DWORD{SWV_CAP_SSE}, DWORD{SWV_CAP_SSE | SWV_CAP_SSE2}}) {
    TearDown();
    e = {};
    ra = {};
    ir = code = {};
    Begin(caps);
    constexpr DWORD kValues = 12;
    std::vector<SwvRegSlot> v;
    for (DWORD i = 0; i < kValues; ++i) {
      SetLanes(Slot(Temp(i)), static_cast<float>(i));
      v.push_back(Load(Temp(i)));
    }
    // r[i] = t[i] * t[i] + t[(i + 1) % n]: every value stays live until the last one is read.
    std::vector<SwvRegSlot> r(kValues);
    for (DWORD i = 0; i < kValues; ++i) {
      ulSwvAllocReg(&ra, &r[i], SWV_KEY_NONE);
      dSwvEmit(&e, e.levelOps.aulOp[SWV_OP_MOVE], r[i].op, v[i].op);
      dSwvEmit(&e, e.levelOps.aulOp[SWV_OP_MUL], r[i].op, v[i].op);
      dSwvEmit(&e, e.levelOps.aulOp[SWV_OP_ADD], r[i].op, v[(i + 1) % kValues].op);
      dSwvBindReg(&ra, &r[i], Temp(100 + i), TRUE);
    }
    Run();
    for (DWORD i = 0; i < kValues; ++i)
      for (int lane = 0; lane < 4; ++lane) {
        const float t = static_cast<float>(i + lane), u = static_cast<float>((i + 1) % kValues + lane);
        ASSERT_FLOAT_EQ(Slot(Temp(100 + i))[lane], t * t + u) << "value " << i << " lane " << lane;
      }
    // Some values came back from their slots: reloads the allocator inserted.
    DWORD reloads = 0;
    for (DWORD i = 0; i < ulSwvIrCount(&ir); ++i) {
      const SwvIrInstr* p = pSwvIrAt(&ir, i);
      if (p->usIndex == SWV_IR_NO_INDEX && ulSwvMode(p->dst) == SWV_AM_REG && p->src.ulValue == SWV_REG_FILE_BASE) ++reloads;
    }
    EXPECT_GT(reloads, 0u);
    // Every register the code names is one of the eight.
    for (const std::string& s : Readings()) EXPECT_EQ(s.find("xmm8"), std::string::npos) << s;
    if (caps == SWV_CAP_SSE) ExpectSseOnly();
  }
}

TEST_F(SwvAlloc, NineValuesWithoutSlotsCannotBePlaced) {
  Begin(SWV_CAP_SSE | SWV_CAP_SSE2);
  std::vector<SwvRegSlot> v(9);
  for (SwvRegSlot& s : v) {
    ulSwvAllocReg(&ra, &s, SWV_KEY_NONE);
    dSwvEmit(&e, SWV_X86_XORPS, s.op, s.op);
  }
  for (DWORD i = 1; i < 9; ++i) dSwvEmit(&e, SWV_X86_ADDPS, v[0].op, v[i].op);
  vSwvRegAllocFlush(&ra);
  EXPECT_EQ(e.ulStatus, SWV_EMIT_IDLE);
}

TEST_F(SwvAlloc, FlushRestartsNumbering) {
  Begin(SWV_CAP_SSE | SWV_CAP_SSE2);
  SwvRegSlot a{}, b{};
  EXPECT_EQ(ulSwvAllocReg(&ra, &a, SWV_KEY_NONE), 0u);
  EXPECT_EQ(ulSwvAllocReg(&ra, &b, SWV_KEY_NONE), 1u);
  vSwvRegAllocFlush(&ra);
  EXPECT_EQ(ulSwvAllocReg(&ra, &a, SWV_KEY_NONE), 0u);
}

TEST_F(SwvAlloc, LaterBindingOfAKeyWins) {
  Begin(SWV_CAP_SSE | SWV_CAP_SSE2);
  SetLanes(Slot(Temp(0)), 1);
  SetLanes(Slot(Temp(1)), 20);
  SwvRegSlot a = Load(Temp(0)), b = Load(Temp(1));
  dSwvBindReg(&ra, &a, Temp(7), TRUE);
  dSwvBindReg(&ra, &b, Temp(7), TRUE);
  SwvRegSlot c{};
  EXPECT_TRUE(bSwvFindCachedReg(&c, &ra, Temp(7), FALSE));
  EXPECT_EQ(c.op.ulValue, b.op.ulValue);
  Run();
  EXPECT_FLOAT_EQ(Slot(Temp(7))[0], 20.0f);
}

// A store behind an instruction of a partly active region keeps the old value in the switched-off lanes.
TEST_F(SwvAlloc, StoreInsideARegionMergesUnderTheLaneMask) {
  Begin(SWV_CAP_SSE);
  const DWORD kT = Temp(3), kR = Temp(4);
  SetLanes(Slot(kT), 100);
  SetLanes(Slot(kR), 1);
  DWORD* mask = reinterpret_cast<DWORD*>(ctx->apbBatch[0] + SWV_BR_LANE_MASK);
  const DWORD kMask[4] = {0, 0xFFFFFFFF, 0, 0xFFFFFFFF};  // lanes 1 and 3 are off
  memcpy(mask, kMask, 16);
  dSwvEmitDst(&e, SWV_X86_PUSH, Ptr(6));
  dSwvEmit(&e, SWV_X86_MOV, Ptr(6), Mem(4, 16));  // behind the saved ebx and esi
  dSwvEmit(&e, SWV_X86_MOVAPS, Xmm(1), SwvMemOperand(SWV_REG_FILE_BASE, kR));
  dSwvEmit(&e, SWV_X86_ADDPS, Xmm(1), Xmm(1));
  SwvIrInstr* last = pSwvIrAt(&ir, ulSwvIrCount(&ir) - 1);
  last->dst.ulKind |= SWV_AN_IN_REGION << 8;
  const DWORD before = ulSwvIrCount(&ir);
  vSwvIrInsertStore(before, &ra, SwvMemOperand(SWV_REG_FILE_BASE, kT), Xmm(1));
  ASSERT_EQ(ulSwvIrCount(&ir), before + 9);
  const WORD kOps[9] = {67, 67, 62, 67, 67, 65, 62, 64, 67};
  for (DWORD i = 0; i < 9; ++i) EXPECT_EQ(pSwvIrAt(&ir, before + i)->usOpcode, kOps[i]) << i;
  dSwvEmitDst(&e, SWV_X86_POP, Ptr(6));
  dSwvEmitDst(&e, SWV_X86_POP, Ptr(3));
  vSwvEmitNoOperand(&e, SWV_X86_RET, 0, 0);
  ASSERT_GT(dSwvEncodeList(&code, &e, &ir), 0u);
  reinterpret_cast<void (*)(BYTE*, BYTE*)>(code.pbData)(ctx->apbCopy[0], ctx->apbBatch[0]);
  const float kWant[4] = {2, 101, 6, 103};  // running lanes take 2r, switched-off lanes keep t
  for (int lane = 0; lane < 4; ++lane) EXPECT_FLOAT_EQ(Slot(kT)[lane], kWant[lane]) << lane;
  // Outside a region the store is one move.
  const DWORD n = ulSwvIrCount(&ir);
  vSwvIrInsertStore(n, &ra, SwvMemOperand(SWV_REG_FILE_BASE, kT), Xmm(1));
  EXPECT_EQ(ulSwvIrCount(&ir), n + 1);
}

void PutEntry(SwvBuffer& list, DWORD first, DWORD second) {
  const DWORD entry[2] = {first, second};
  memcpy(list.pbData + list.cjUsed, entry, 8);
  list.cjUsed += 8;
}

TEST_F(SwvAlloc, ConditionalRegionFromTheControlFlowState) {
  Begin(SWV_CAP_SSE | SWV_CAP_SSE2);
  enum { kIf, kLoop, kFunctions };
  const struct {
    int list;  // -1 none
    DWORD first, second;
    LONG endMain, label, maskedReturn;
    bool in;
  } kCases[] = {
      {-1, 0, 0, 0, SWV_LABEL_MAIN, 0, false},
      {kIf, 5, 1, 0, SWV_LABEL_MAIN, 0, false},    // boolean if: every lane takes it alike
      {kIf, 5, 2, 0, SWV_LABEL_MAIN, 0, true},     // compare if
      {kLoop, 4, 9, 0, SWV_LABEL_MAIN, 0, false},  // a while loop alone
      {kLoop, 1, 9, 0, SWV_LABEL_MAIN, 0, true},   // break
      {kLoop, 2, 9, 0, SWV_LABEL_MAIN, 0, true},   // continue
      {-1, 0, 0, 0, SWV_LABEL_MAIN, 1, true},      // masked return in the function
      {-1, 0, 0, 7, SWV_LABEL_MAIN, 0, false},     // function bodies begun, still in main
      {-1, 0, 0, 7, 100, 0, true},                 // a function the table does not know
      {kFunctions, 100, 0, 7, 100, 0, false},      // called at depth 0 only
      {kFunctions, 100, 1, 7, 100, 0, true},
      {kFunctions, 100, 0, 0, 100, 0, false},      // no function bodies yet
  };
  const DWORD kLists[3] = {SWV_SIDE_IF_STACK, SWV_SIDE_LOOP_STACK, SWV_SIDE_FUNCTIONS};
  for (const auto& c : kCases) {
    for (SwvBuffer& l : e.aSideLists) l.cjUsed = 0;
    if (c.list >= 0) PutEntry(e.aSideLists[kLists[c.list]], c.first, c.second);
    e.alCfState[SWV_CF_END_MAIN] = c.endMain;
    e.alCfState[SWV_CF_FUNCTION_LABEL] = c.label;
    e.alCfState[SWV_CF_FUNCTION_MASKED_RETURN] = c.maskedReturn;
    EXPECT_EQ(bSwvInConditionalRegion(&ra), c.in) << c.list << " " << c.first << " " << c.second << " " << c.label;
  }
  for (SwvBuffer& l : e.aSideLists) l.cjUsed = 0;
  for (LONG& w : e.alCfState) w = 0;
}

// A dirty value written back inside a compare if leaves the switched-off lanes of its slot alone.
TEST_F(SwvAlloc, WriteBackInsideARegionIsBlended) {
  Begin(SWV_CAP_SSE);
  dSwvEmitDst(&e, SWV_X86_PUSH, Ptr(6));
  dSwvEmit(&e, SWV_X86_MOV, Ptr(6), Mem(4, 16));  // the batch record, behind the saved ebx and esi
  const DWORD kMask[4] = {0xFFFFFFFF, 0, 0xFFFFFFFF, 0};  // lanes 0 and 2 are off
  memcpy(ctx->apbBatch[0] + SWV_BR_LANE_MASK, kMask, 16);
  SetLanes(Slot(Temp(0)), 1);
  SetLanes(Slot(Temp(9)), 100);
  PutEntry(e.aSideLists[SWV_SIDE_IF_STACK], 0, 2);
  SwvRegSlot a = LoadIl(ulSwvIlReg(SWV_RT_TEMP, 0));
  dSwvEmit(&e, e.levelOps.aulOp[SWV_OP_ADD], a.op, a.op);
  dSwvBindReg(&ra, &a, Temp(9), TRUE);
  vSwvReleaseReg(&a, &ra);
  vSwvRegAllocFlush(&ra);
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  e.aSideLists[SWV_SIDE_IF_STACK].cjUsed = 0;
  dSwvEmitDst(&e, SWV_X86_POP, Ptr(6));
  dSwvEmitDst(&e, SWV_X86_POP, Ptr(3));
  vSwvEmitNoOperand(&e, SWV_X86_RET, 0, 0);
  ASSERT_GT(dSwvEncodeList(&code, &e, &ir), 0u);
  reinterpret_cast<void (*)(BYTE*, BYTE*)>(code.pbData)(ctx->apbCopy[0], ctx->apbBatch[0]);
  const float kWant[4] = {100, 4, 102, 8};
  for (int lane = 0; lane < 4; ++lane) EXPECT_FLOAT_EQ(Slot(Temp(9))[lane], kWant[lane]) << lane;
  bool xorWithOnes = false;
  for (DWORD i = 0; i < ulSwvIrCount(&ir); ++i)
    xorWithOnes |= pSwvIrAt(&ir, i)->usOpcode == SWV_X86_XORPS && bSwvIsSlotOperand(pSwvIrAt(&ir, i)->src, SWV_POOL_ALL_ONES);
  EXPECT_TRUE(xorWithOnes);
  ExpectSseOnly();
}

}  // namespace

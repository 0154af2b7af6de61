// Lists emitted, encoded, branch-fixed and then called: the results say whether the code is right.
#include <gtest/gtest.h>

#include <cstring>

#include "swv_test_support.h"

using namespace swvtest;

namespace {

const SwvOperand eax = R32(0), ecx = R32(1), edx = R32(2);
const SwvOperand x0 = Xmm(0), x1 = Xmm(1);

// An emitter ready for one variant, its IR list and a code buffer, all from executable blocks.
class SwvRun : public ::testing::Test {
 protected:
  void Begin(DWORD caps, DWORD typeValue = 0) {
    ResetPool();
    callbacks = Callbacks();
    ASSERT_EQ(dSwvInitCpuLevel(caps, &emitter, &callbacks, typeValue, nullptr), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&ir, &callbacks, 0), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&code, &callbacks, 0), SWV_OK);
    ASSERT_EQ(dSwvEmitterInit(0, &emitter, &ir, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
  }
  void TearDown() override {
    vSwvBufFree(&code);
    vSwvBufFree(&ir);
    vSwvEmitterFree(&emitter);
    EXPECT_TRUE(pool().live.empty()) << pool().live.size() << " blocks left";
    EXPECT_FALSE(pool().badFree);
  }
  // Encodes the list, fixes its branches and returns the entry.
  template <typename Fn>
  Fn Build() {
    EXPECT_EQ(emitter.ulStatus, SWV_EMIT_READY);
    code.cjUsed = 0;
    DWORD n = dSwvEncodeList(&code, &emitter, &ir);
    EXPECT_GT(n, 0u);
    vSwvFixBranches(&ir, &emitter);
    return reinterpret_cast<Fn>(code.pbData);
  }
  DWORD Here() const { return ulSwvIrCount(&ir); }
  SwvIrInstr* At(DWORD pos) { return pSwvIrAt(&ir, pos); }
  // A branch whose target is linked later.
  DWORD Jump(DWORD opcode, DWORD cc = 0) {
    DWORD pos = Here();
    dSwvEmitDst(&emitter, opcode, SwvOperand{cc, SWV_AM_NONE, 0});
    return pos;
  }
  void Link(DWORD branchPos, DWORD targetIndex) { vSwvSetIrLink(At(branchPos), targetIndex, 0); }
  SwvOperand Arg(DWORD k) { return Mem(4, 4 + 4 * k); }  // cdecl stack argument on entry

  SwvCallbacks callbacks{};
  SwvEmitter emitter{};
  SwvBuffer ir{}, code{};
};

constexpr DWORD kSse2Caps = SWV_CAP_SSE | SWV_CAP_SSE2;

TEST_F(SwvRun, IntegerLoopWithBackwardBranch) {
  Begin(kSse2Caps);
  using Fn = int (*)(int);
  dSwvEmit(&emitter, 0, ecx, Arg(0));  // mov ecx, n
  dSwvEmit(&emitter, 7, eax, eax);     // xor eax, eax
  DWORD loop = Here();
  dSwvEmit(&emitter, 5, eax, ecx);  // add eax, ecx
  dSwvEmitDst(&emitter, 40, ecx);   // dec ecx
  DWORD back = Jump(19, SWV_CC_NE);
  Link(back, loop);
  vSwvEmitNoOperand(&emitter, 16, 0, 0);
  Fn f = Build<Fn>();
  EXPECT_EQ(f(10), 55);
  EXPECT_EQ(f(1), 1);
  // The backward jump carries a negative displacement.
  LONG rel;
  const SwvInstrOffset* offsets = reinterpret_cast<const SwvInstrOffset*>(emitter.instrOffsets.pbData);
  memcpy(&rel, offsets[back].pbStart + 2, 4);
  EXPECT_EQ(rel, offsets[loop].pbStart - (offsets[back].pbStart + offsets[back].cjLength));
  EXPECT_LT(rel, 0);
}

TEST_F(SwvRun, ForwardBranchesOverErasedAndAlignedCode) {
  Begin(kSse2Caps, SWV_TUNE_LONG_NOPS << 8);
  using Fn = int (*)(int, int);
  // return a < b ? b - a : 100 + a, with an alignment row and an erased instruction on the way.
  dSwvEmit(&emitter, 0, eax, Arg(0));
  dSwvEmit(&emitter, 13, eax, Arg(1));  // cmp eax, b
  DWORD toElse = Jump(19, SWV_CC_GE);
  dSwvEmit(&emitter, 0, ecx, Arg(1));
  dSwvEmit(&emitter, 9, ecx, eax);
  dSwvEmit(&emitter, 0, eax, ecx);
  DWORD toEnd = Jump(44);
  vSwvEmitNoOperand(&emitter, 47, 16, 0);  // aligned else
  DWORD elseLabel = Here();
  vSwvEmitImm(&emitter, 37, eax, 100, 0);  // the erased instruction: the branch lands on the next one
  vSwvEmitImm(&emitter, 37, eax, 100, 0);
  DWORD endLabel = Here();
  vSwvEmitNoOperand(&emitter, 47, 0, 0);  // empty row as a label
  vSwvEmitNoOperand(&emitter, 16, 0, 0);
  vSwvIrErase(&emitter, elseLabel, TRUE);
  Link(toElse, elseLabel);
  Link(toEnd, endLabel);
  Fn f = Build<Fn>();
  EXPECT_EQ(f(3, 10), 7);
  EXPECT_EQ(f(10, 3), 110);
  const SwvInstrOffset* offsets = reinterpret_cast<const SwvInstrOffset*>(emitter.instrOffsets.pbData);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(offsets[elseLabel].pbStart) % 16, 0u);
  EXPECT_EQ(offsets[elseLabel].cjLength, 0u);
}

TEST_F(SwvRun, JumpToTheNextInstructionHasZeroDisplacement) {
  Begin(kSse2Caps);
  using Fn = int (*)();
  vSwvEmitImm(&emitter, 1, eax, 5, 0);
  DWORD j = Jump(44);
  Link(j, j + 1);
  vSwvEmitNoOperand(&emitter, 16, 0, 0);
  Fn f = Build<Fn>();
  EXPECT_EQ(f(), 5);
  const SwvInstrOffset* offsets = reinterpret_cast<const SwvInstrOffset*>(emitter.instrOffsets.pbData);
  EXPECT_EQ(Hex(std::vector<BYTE>(offsets[j].pbStart, offsets[j].pbStart + 5)), "e9 00 00 00 00");
}

TEST_F(SwvRun, SseArithmeticThroughLevelOps) {
  Begin(SWV_CAP_SSE);
  using Fn = void (*)(float*, const float*);
  const DWORD* ops = emitter.levelOps.aulOp;
  dSwvEmit(&emitter, 0, eax, Arg(0));
  dSwvEmit(&emitter, 0, ecx, Arg(1));
  dSwvEmit(&emitter, 68, x0, Mem(0, 0));  // movups: the caller's arrays are not 16-aligned
  dSwvEmit(&emitter, 68, x1, Mem(1, 0));
  dSwvEmit(&emitter, ops[SWV_OP_ADD], x0, x1);
  dSwvEmit(&emitter, ops[SWV_OP_MUL], x0, x1);
  dSwvEmit(&emitter, ops[SWV_OP_MAX], x0, Mem(1, 16));
  dSwvEmit(&emitter, 68, Mem(0, 0), x0);
  vSwvEmitNoOperand(&emitter, 16, 0, 0);
  Fn f = Build<Fn>();
  float a[4] = {1, 2, 3, 4};
  // maxps reads b + 16 as a memory operand, which must be 16-aligned.
  alignas(16) const float b[8] = {2, 2, -1, 0.5f, 7, 0, 0, 100};
  f(a, b);
  EXPECT_FLOAT_EQ(a[0], 7);      // max((1+2)*2, 7)
  EXPECT_FLOAT_EQ(a[1], 8);      // (2+2)*2
  EXPECT_FLOAT_EQ(a[2], 0);      // max((3-1)*-1, 0)
  EXPECT_FLOAT_EQ(a[3], 100);    // max(2.25, 100)
}

// Swizzles and and-not, expanded by level and tuning, run over a register file whose base sits in ebx.
struct alignas(64) RegFile {
  DWORD pool[100][4];
};

class SwvExpandRun : public SwvRun {
 protected:
  using Fn = void (*)(RegFile*, float*);
  // out = op(in) through pseudo-opcode `pseudo`, with ebx = the register file as generated code keeps it.
  Fn BuildUnary(DWORD pseudo, DWORD imm, SwvOperand src) {
    dSwvEmitDst(&emitter, 17, Ptr(3));    // push ebx
    dSwvEmit(&emitter, 0, Ptr(3), Mem(4, 8));
    dSwvEmit(&emitter, 0, eax, Mem(4, 12));
    dSwvEmit(&emitter, 68, x0, Mem(0, 0));
    dSwvEmit(&emitter, 68, x1, Mem(0, 16));
    dSwvEmit3(&emitter, pseudo, x0, src, imm, 0);
    dSwvEmit(&emitter, 68, Mem(0, 0), x0);
    dSwvEmitDst(&emitter, 18, Ptr(3));
    vSwvEmitNoOperand(&emitter, 16, 0, 0);
    return Build<Fn>();
  }
  std::vector<WORD> Opcodes() {
    std::vector<WORD> ops;
    for (DWORD i = 0; i < Here(); ++i) ops.push_back(At(i)->usOpcode);
    return ops;
  }
  RegFile file{};
};

TEST_F(SwvExpandRun, BroadcastSwizzlesGiveTheSameLanesEveryWay) {
  const struct {
    DWORD caps, tuning;
    std::vector<WORD> expanded;  // opcodes the swizzle became
  } kWays[] = {
      {SWV_CAP_SSE, 0, {59}},
      {kSse2Caps, 0x10, {80, 78}},
      {kSse2Caps, 0x08, {147}},
  };
  const struct {
    DWORD sel, lane;
  } kSelectors[] = {{0x00, 0}, {0x55, 1}, {0xAA, 2}, {0xFF, 3}};
  for (const auto& way : kWays) {
    for (const auto& s : kSelectors) {
      TearDown();
      emitter = {};
      Begin(way.caps, way.tuning << 8);
      Fn f = BuildUnary(SWV_IR_SWIZZLE, s.sel, x0);
      float v[8] = {1, 2, 3, 4, 0, 0, 0, 0};
      f(&file, v);
      for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(v[k], s.lane + 1.0f) << way.tuning << " sel " << s.sel;
      std::vector<WORD> ops = Opcodes();
      std::vector<WORD> got(ops.begin() + 5, ops.end() - 3);
      if (way.expanded.size() == 2 && s.sel != 0x00) {
        // 0x55 and 0xFF close with movhlps, 0xAA and 0xFF open with unpckhps.
        EXPECT_EQ(got[0], s.sel >= 0xAA ? 79 : 80);
        EXPECT_EQ(got[1], (s.sel == 0x55 || s.sel == 0xFF) ? 77 : 78);
      } else {
        EXPECT_EQ(got, way.expanded) << way.tuning << " sel " << s.sel;
      }
    }
  }
}

TEST_F(SwvExpandRun, OtherSwizzlesStayShufps) {
  Begin(kSse2Caps, 0x10 << 8);
  Fn f = BuildUnary(SWV_IR_SWIZZLE, 0x1B, x0);
  EXPECT_EQ(At(5)->usOpcode, 59);
  float v[4] = {1, 2, 3, 4};
  f(&file, v);
  EXPECT_FLOAT_EQ(v[0], 4);
  EXPECT_FLOAT_EQ(v[3], 1);
}

TEST_F(SwvExpandRun, AndNotAtBothLevels) {
  for (DWORD caps : {DWORD{SWV_CAP_SSE}, kSse2Caps}) {
    TearDown();
    emitter = {};
    Begin(caps);
    for (auto& lane : file.pool[94]) lane = 0xFFFFFFFF;
    Fn f = BuildUnary(SWV_IR_ANDNOT, 0, x1);  // x0 := NOT x0 AND x1
    DWORD in[8] = {0xF0F0F0F0, 0, 0xFFFFFFFF, 0x12345678, 0xFFFF0000, 0xFFFFFFFF, 0x0F0F0F0F, 0xFFFFFFFF};
    f(&file, reinterpret_cast<float*>(in));
    EXPECT_EQ(in[0], 0x0F0F0000u);
    EXPECT_EQ(in[1], 0xFFFFFFFFu);
    EXPECT_EQ(in[2], 0u);
    EXPECT_EQ(in[3], 0xEDCBA987u);
    std::vector<WORD> ops = Opcodes();
    if (caps == SWV_CAP_SSE) {
      EXPECT_EQ(ops[5], 65);  // xorps with the all-ones constant
      EXPECT_EQ(At(5)->src.lDisp, 94 * 16);
      EXPECT_EQ(ops[6], 62);
    } else {
      EXPECT_EQ(ops[5], 63);
    }
  }
}

TEST_F(SwvRun, Sse2IntegerSequence) {
  Begin(kSse2Caps);
  using Fn = void (*)(int*, float*);
  // ints = pshufd(ints, reverse) + ints; floats = cvtdq2ps(ints)
  dSwvEmit(&emitter, 0, eax, Arg(0));
  dSwvEmit(&emitter, 0, ecx, Arg(1));
  dSwvEmit(&emitter, 152, x0, Mem(0, 0));
  dSwvEmit3(&emitter, 147, x1, x0, 0x1B, 0);
  dSwvEmit(&emitter, 141, x0, x1);
  dSwvEmit(&emitter, 152, Mem(0, 0), x0);
  dSwvEmit(&emitter, 158, x1, x0);
  dSwvEmit(&emitter, 68, Mem(1, 0), x1);
  vSwvEmitNoOperand(&emitter, 16, 0, 0);
  Fn f = Build<Fn>();
  int v[4] = {1, 20, 300, 4000};
  float out[4];
  f(v, out);
  EXPECT_EQ(v[0], 4001);
  EXPECT_EQ(v[1], 320);
  EXPECT_FLOAT_EQ(out[2], 320.0f);
  EXPECT_FLOAT_EQ(out[3], 4001.0f);
}

TEST_F(SwvRun, EmptyListEncodesToNothing) {
  Begin(kSse2Caps);
  EXPECT_EQ(dSwvEncodeList(&code, &emitter, &ir), 0u);
  EXPECT_EQ(code.cjUsed, 0u);
}

TEST_F(SwvRun, EncodingNeedsAReadyEmitter) {
  Begin(kSse2Caps);
  vSwvEmitNoOperand(&emitter, 16, 0, 0);
  emitter.ulStatus = SWV_EMIT_IDLE;
  EXPECT_EQ(dSwvEncodeList(&code, &emitter, &ir), 0u);
  EXPECT_EQ(code.cjUsed, 0u);
}

// Alignment rows may pad by more than 15 bytes; the reservation makes room for it.
TEST_F(SwvRun, LargeAlignmentsFitTheReservation) {
  Begin(kSse2Caps);
  code.cjUsed = code.cjCapacity - 16;
  for (int i = 0; i < 4; ++i) vSwvEmitNoOperand(&emitter, 47, 1024, 0);
  DWORD n = dSwvEncodeList(&code, &emitter, &ir);
  EXPECT_GE(n, 3u * 1024);
  EXPECT_LE(code.cjUsed, code.cjCapacity);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(code.pbData + code.cjUsed) % 1024, 0u);
}

}  // namespace

// Compile-driver steps over short decoded programs.
#include <gtest/gtest.h>

#include <vector>

#include "swv_gen_rig.h"
#include "swvertex/swv_compile.h"

using namespace swvtest;

namespace {

class SwvNesting : public ::testing::Test, public CodegenRig {
 protected:
  void SetUp() override { Init(SWV_CAP_SSE | SWV_CAP_SSE2); }
  void TearDown() override { Free(); }
  // The label goes into the first word of source k. Most opcodes here carry it in source 0, but
  // opcode 9 has it in source 1, hence Bare(9, 4, 1).
  static SwvIlInstr Bare(DWORD op, DWORD label = 0, DWORD k = 0) {
    Il i(op, 0, 0);
    pSwvIlSource(i.in, k)[0] = label;
    return i;
  }
  DWORD Scan(const std::vector<SwvIlInstr>& p) {
    return dSwvScanBranchNesting(&e, p.data(), static_cast<DWORD>(p.size()), static_cast<DWORD>(SWV_LABEL_MAIN), 0);
  }
  std::vector<std::pair<DWORD, DWORD>> Functions() {
    // The scan leaves its result in this side list as 8-byte entries of two DWORDs: the label
    // called, then 1 if a nesting level encloses the call and 0 if not.
    const SwvBuffer& f = e.aSideLists[SWV_SIDE_FUNCTIONS];
    std::vector<std::pair<DWORD, DWORD>> v;
    for (DWORD i = 0; i < f.cjUsed / 8; ++i) {
      const DWORD* w = reinterpret_cast<const DWORD*>(f.pbData) + 2 * i;
      v.push_back({w[0], w[1]});
    }
    return v;
  }
};

TEST_F(SwvNesting, CallsRecordWhetherANestingLevelEnclosesThem) {
  // In these programs 52 opens a compare if, 53 a boolean if and 41 closes either; 62 and 42
  // enclose a loop, 8 and 9 call a label, and 50 starts the function of that label. In the second
  // row 52 opens a level before the call to 3, which gives {3, 1}.
  struct Case {
    const char* what;
    std::vector<SwvIlInstr> program;
    std::vector<std::pair<DWORD, DWORD>> functions;
  } cases[] = {
      {"top level", {Bare(8, 3), Bare(43), Bare(50, 3), Bare(83)}, {{3, 0}}},
      {"inside a compare if", {Bare(52), Bare(8, 3), Bare(41), Bare(43), Bare(50, 3), Bare(83)}, {{3, 1}}},
      {"a boolean if is no level", {Bare(53), Bare(8, 3), Bare(41), Bare(43), Bare(50, 3), Bare(83)}, {{3, 0}}},
      {"after the if closed", {Bare(52), Bare(41), Bare(8, 3), Bare(43), Bare(50, 3), Bare(83)}, {{3, 0}}},
      {"a break in the loop", {Bare(62), Bare(6), Bare(9, 4, 1), Bare(42), Bare(43), Bare(50, 4), Bare(83)}, {{4, 1}}},
      {"after the loop", {Bare(62), Bare(6), Bare(42), Bare(8, 4), Bare(43), Bare(50, 4), Bare(83)}, {{4, 0}}},
      {"a label no function has", {Bare(8, 9), Bare(43)}, {}},
      {"scan stops at the first function", {Bare(43), Bare(50, 3), Bare(8, 5), Bare(83), Bare(50, 5), Bare(83)}, {}},
  };
  for (const auto& c : cases) {
    // The side lists belong to the emitter, so it is set up anew for each program and no entry of
    // the previous case is left in them.
    ASSERT_EQ(dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
    EXPECT_EQ(Scan(c.program), SWV_OK) << c.what;
    EXPECT_EQ(Functions(), c.functions) << c.what;
    // Both stacks must be empty at the end, as each level opened in these programs is closed
    // again.
    EXPECT_EQ(e.aSideLists[SWV_SIDE_IF_STACK].cjUsed, 0u) << c.what;
    EXPECT_EQ(e.aSideLists[SWV_SIDE_LOOP_STACK].cjUsed, 0u) << c.what;
  }
}

TEST_F(SwvNesting, AFullStackIsOutOfMemory) {
  std::vector<SwvIlInstr> p(1000, Bare(52));  // more entries than the first block holds
  ASSERT_EQ(dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
  // The failure is switched on only after the emitter has been set up, so it hits the growth of
  // the stack during the scan.
  pool().failAfter = 0;
  EXPECT_EQ(Scan(p), SWV_ERR_NOMEMORY);
  pool().failAfter = -1;
}

}  // namespace

#include <cmath>
#include <cstring>

#include "swvertex/swv_analysis.h"
#include "swvertex/swv_passes.h"

namespace {

// A compiled variant run over whole batches: the work area is filled as the parser leaves it, the fetch
// routine the variant calls through 0x858 is the test's own (v0 and v5 of one group, structure of arrays).
class SwvCompiled : public ::testing::TestWithParam<Level>, public CodegenRig {
 protected:
  // A group is four vertices, one for each lane of an XMM register, so a batch here has 64
  // vertices.
  static constexpr DWORD kGroups = 16, kVertices = 4 * kGroups;
  void SetUp() override {
    Init(GetParam().caps);
    ctx->ulOutputDirect = SWV_CTX_OUTPUT_DIRECT;
    // The compile state is wired by hand rather than by its init function. It therefore has no
    // program cache, and its buffers start without a block and grow on demand.
    cs = new SwvCompileState{};
    cs->pCodegen = rec;
    cs->pEmitter = &e;
    cs->pAlloc = &ra;
    cs->pContext = ctx;
    ASSERT_EQ(dSwvAnalysisInit(0, &an, &cb), SWV_OK);
    cs->pAnalysis = &an;
    for (SwvVariantWork& w : cs->aWork)
      for (SwvBuffer& b : w.aBuffers) ASSERT_EQ(dSwvBufInit(&b, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&fetchIr, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&fetchCode, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&out, &cb, 0), SWV_OK);
  }
  void TearDown() override {
    for (SwvVariantWork& w : cs->aWork)
      for (SwvBuffer& b : w.aBuffers) vSwvBufFree(&b);
    vSwvBufFree(&fetchIr);
    vSwvBufFree(&fetchCode);
    vSwvBufFree(&out);
    vSwvAnalysisDestroy(&an);
    delete cs;
    Free();
  }
  // Turns a register token into its byte offset. The fetch uses it within the register file, and
  // Inputs uses it within the constant copy.
  DWORD Key(DWORD reg) { return ulSwvRegisterAddress(ctx, reg); }
  void Program(const std::vector<SwvIlInstr>& p) {
    SwvVariantWork& w = cs->aWork[0];
    SwvBuffer& b = w.aBuffers[SWV_VW_INSTRUCTIONS];
    // The buffer is filled with memcpy, so both cjUsed and ulInstructionCount must be set to
    // match. The first counts bytes, the second instructions.
    ASSERT_EQ(dSwvBufReserve(static_cast<DWORD>(p.size() * sizeof(SwvIlInstr)), &b), SWV_OK);
    memcpy(b.pbData, p.data(), p.size() * sizeof(SwvIlInstr));
    b.cjUsed = static_cast<DWORD>(p.size() * sizeof(SwvIlInstr));
    w.ulInstructionCount = static_cast<DWORD>(p.size());
    // Declarations are indexed by register * 4 + component, so v5.w is entry 23. Only the two
    // registers that the test's fetch delivers are declared.
    for (DWORD r : {0u, 5u})
      for (DWORD c = 0; c < 4; ++c) w.aInputDecl[r * 4 + c] = {1, 1, 0, ulSwvIlReg(SWV_RT_INPUT, r, c)};
    for (DWORD c = 0; c < 4; ++c) {
      w.aOutputDecl[c] = {1, 0, 0, 0, ulSwvIlReg(SWV_RT_OUTPUT, 0, c)};
      w.aOutputDecl[4 + c] = {1, 3, 0, 1, ulSwvIlReg(SWV_RT_OUTPUT, 1, c)};
    }
    // Output register 0 is the position, with all four components written.
    w.parse.ulPositionRegister = 0;
    w.parse.ulPositionMask = 0xF;
  }
  // The test's fetch: v0 and v5 of one group, 128 bytes a group.
  void BuildFetch() {
    // The fetch and the variant share one emitter, so the fetch is encoded into its own code
    // buffer before the compile begins.
    ASSERT_EQ(dSwvEmitterInit(0, &e, &fetchIr, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
    // The first word of the batch record holds the address of the input data, and it is read again
    // at each call.
    dSwvEmit(&e, SWV_X86_MOV, Ptr(2), Mem(6, 0));
    const DWORD regs[2] = {0, 5};
    for (DWORD k = 0; k < 2; ++k)
      for (DWORD c = 0; c < 4; ++c) {
        // Each component is one row of four floats. For v5.y, k = 1 and c = 1, so the row lies 64
        // + 16 = 80 bytes into the group.
        dSwvEmit(&e, SWV_X86_MOVUPS, Xmm(0), Mem(2, static_cast<LONG>(64 * k + 16 * c)));
        dSwvEmit(&e, SWV_X86_MOVAPS, Mem(3, static_cast<LONG>(Key(ulSwvIlReg(SWV_RT_INPUT, regs[k], c)))), Xmm(0));
      }
    // Moves the input pointer in the batch record on by one group, so the next call reads the next
    // one. This also lets a test count the fetches from where the pointer ends up.
    vSwvEmitImm(&e, SWV_X86_ADD_IMM, Mem(6, 0), 128, 0);
    vSwvEmitNoOperand(&e, SWV_X86_RET, 0, 0);
    ASSERT_GT(dSwvEncodeList(&fetchCode, &e, &fetchIr), 0u);
  }
  // Compiles variant 0 under the context flags and runs the batch: position and colour of every vertex.
  void CompileAndRun(DWORD ctxFlags, std::vector<float>& pos, std::vector<float>& col, std::vector<DWORD>& clip) {
    BuildFetch();
    ctx->ulContextFlags = ctxFlags;
    // The mask has one bit for each variant, so 0x1 builds variant 0 alone.
    ASSERT_EQ(dSwvBuildVariants(cs, 0x1), SWV_OK);
    cs->ulCurrentVariant = 0;
    ASSERT_EQ(dSwvCompileVariant(cs), SWV_OK);
    // A test may compile twice. Emptying the buffer puts the new program at its start, where the
    // call below enters it.
    out.cjUsed = 0;
    ASSERT_EQ(dSwvEncodeProgram(&out, cs, &cs->aWork[0].aBuffers[SWV_VW_IR]), SWV_OK);
    // At the plain SSE level the finished code is disassembled and each line checked, since a
    // processor with SSE2 would run a stray SSE2 instruction without complaint.
    if (GetParam().caps == kSse) {
      for (const std::string& line : Disassemble(std::vector<BYTE>(out.pbData, out.pbData + out.cjUsed), false))
        EXPECT_FALSE(NeedsSse2(line)) << "SSE2 at the SSE level: " << line;
    }
    // These fill values show up in the comparisons wherever the routine leaves a vertex or a
    // component unwritten.
    pos.assign(4 * kVertices, -7.0f);
    col.assign(4 * kVertices, -7.0f);
    clip.assign(kVertices, 0xDEADu);
    std::vector<float> aux(16 * kGroups);
    BYTE* batch = ctx->apbBatch[0];
    // The type of v decides how many bytes are copied into the record, which is why the strides
    // are written as DWORD{16}.
    auto set = [&](LONG off, auto v) { memcpy(batch + off, &v, sizeof v); };
    set(0x000, static_cast<const void*>(in.data()));
    set(SWV_BR_OUT_POINTERS, static_cast<void*>(pos.data()));
    set(SWV_BR_OUT_POINTERS + 4, static_cast<void*>(col.data()));
    set(SWV_BR_OUT_STRIDES, DWORD{16});
    set(SWV_BR_OUT_STRIDES + 4, DWORD{16});
    set(0x860, static_cast<void*>(clip.data()));
    set(SWV_BR_AUX, static_cast<void*>(aux.data()));
    set(SWV_BR_AUX_STRIDE, DWORD{64});
    set(0x858, static_cast<const void*>(fetchCode.pbData));
    // The variant takes the constant copy, the vertex count and the batch record, and gets at
    // inputs, outputs and fetch routine through the record.
    reinterpret_cast<Routine>(out.pbData)(ctx->apbCopy[0], kVertices, batch);
  }
  void Inputs() {
    // 32 floats are the 128 bytes that the fetch steps over for each group: two registers of four
    // components with four lanes each.
    in.resize(32 * kGroups);
    for (DWORD g = 0; g < kGroups; ++g)
      for (DWORD k = 0; k < 2; ++k)
        for (DWORD c = 0; c < 4; ++c)
          for (DWORD l = 0; l < 4; ++l) {
            const DWORD v = 4 * g + l;
            // The x of v5 runs from -1 to -1 + 0.05 * 63 = 2.15, so a clamp to the range 0 to 1
            // would show in the colour comparison.
            in[32 * g + 16 * k + 4 * c + l] =
                k == 0 ? (c == 3 ? 1.0f : 0.37f * v - 3.1f * c + 0.01f) : (c == 0 ? -1.0f + 0.05f * v : 0.25f * c);
          }
    for (DWORD r = 0; r < 4; ++r)
      for (DWORD c = 0; c < 4; ++c) {
        // The off-diagonal values differ so that swapped rows or columns are noticed. Row 1,
        // column 2 is 0.5 - 0.6 + 0.125 = 0.025, and row 1, column 1 is 1.2.
        const float m = 0.5f * r - 0.3f * c + (r == c ? 1.0f : 0.125f);
        memcpy(ctx->apbCopy[0] + Key(ulSwvIlReg(SWV_RT_FLOAT, r, c)), &m, 4);
        matrix[r][c] = m;
      }
  }
  // Undoes the lane layout. In(6, 1, 1) is group 1, lane 2, and reads in[32 + 16 + 4 + 2] =
  // in[54].
  float In(DWORD v, DWORD k, DWORD c) const { return in[32 * (v / 4) + 16 * k + 4 * c + v % 4]; }

  SwvCompileState* cs = nullptr;
  SwvAnalysisState an{};
  SwvBuffer fetchIr{}, fetchCode{}, out{};
  std::vector<float> in;
  float matrix[4][4];
};

// Component r of the position is v0 multiplied with constant register r, so the rows are c0 to c3.
SwvIlInstr M4x4() {
  Il m(69, O(0));
  m.in.aulWord[2] = 0;  // four rows of four
  return m.src(0, V(0)).src(1, C(0));
}

TEST_P(SwvCompiled, MatrixAndColourMatchTheScalarOrder) {
  Program({M4x4(), Il(71, O(1)).src(0, V(5))});
  Inputs();
  std::vector<float> pos, col, passesOff, colOff;
  std::vector<DWORD> clip, clipOff;
  CompileAndRun(0x8, pos, col, clip);  // colours as four floats
  for (DWORD v = 0; v < kVertices; ++v) {
    for (DWORD r = 0; r < 4; ++r) {
      // The volatile variables make each product and sum round to a float on its own and keep the
      // order (x + y) + (z + w). Without them the host compiler could fuse or widen the steps, and
      // the exact comparison would fail.
      volatile float a = In(v, 0, 0) * matrix[r][0], b = In(v, 0, 1) * matrix[r][1];
      volatile float c = In(v, 0, 2) * matrix[r][2], d = In(v, 0, 3) * matrix[r][3];
      volatile float ab = a + b, cd = c + d;
      const float expected = ab + cd;
      // The bits are compared rather than the values, so a different order of additions is caught
      // even in the last place.
      EXPECT_EQ(memcmp(&pos[4 * v + r], &expected, 4), 0) << "vertex " << v << " row " << r << ": " << pos[4 * v + r]
                                                          << " against " << expected;
    }
    for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(col[4 * v + c], In(v, 1, c)) << "vertex " << v;
  }
  // Without the passes the bytes are the same.
  for (SwvVariantWork& w : cs->aWork) vSwvVariantWorkReset(&w);
  // The work areas were reset, so the program has to be loaded again. Inputs and constants are
  // reused, which makes the two runs comparable.
  Program({M4x4(), Il(71, O(1)).src(0, V(5))});
  CompileAndRun(0x8 | SWV_MODE_NO_PASSES, passesOff, colOff, clipOff);
  EXPECT_EQ(memcmp(pos.data(), passesOff.data(), pos.size() * 4), 0);
  EXPECT_EQ(memcmp(col.data(), colOff.data(), col.size() * 4), 0);
  EXPECT_EQ(clip, clipOff);
  // Of the two bits in the mask, 0x200 must be set and 0x400 clear.
  EXPECT_EQ(cs->aWork[0].flFlags & 0x600, 0x200u);  // two instructions: not a lone matrix
}

// Variant 2 over two groups: the one without a marked vertex runs neither the fetch nor the colour's code.
TEST_P(SwvCompiled, VariantTwoSkipsAnUnmarkedGroup) {
  Program({M4x4(), Il(71, O(1)).src(0, V(5))});
  Inputs();
  BuildFetch();
  ctx->ulContextFlags = 0x8;
  // Mask 0x5 builds variants 0 and 2, and the next line chooses variant 2 for the compile.
  ASSERT_EQ(dSwvBuildVariants(cs, 0x5), SWV_OK);
  cs->ulCurrentVariant = 2;
  ASSERT_EQ(dSwvCompileVariant(cs), SWV_OK);
  ASSERT_EQ(dSwvEncodeProgram(&out, cs, &cs->aWork[2].aBuffers[SWV_VW_IR]), SWV_OK);
  if (GetParam().caps == kSse) {
    for (const std::string& line : Disassemble(std::vector<BYTE>(out.pbData, out.pbData + out.cjUsed), false))
      EXPECT_FALSE(NeedsSse2(line)) << "SSE2 at the SSE level: " << line;
  }
  std::vector<float> pos(4 * 8, -7.0f), col(4 * 8, -7.0f), aux(32, 2.0f);
  // One DWORD for each vertex. Only vertex 5 is marked, so group 0 has no mark and group 1 has
  // one.
  const DWORD marks[8] = {0, 0, 0, 0, 0, 1, 0, 0};
  BYTE* batch = ctx->apbBatch[0];
  auto set = [&](LONG off, auto v) { memcpy(batch + off, &v, sizeof v); };
  set(0x000, static_cast<const void*>(in.data()));
  set(SWV_BR_OUT_POINTERS, static_cast<void*>(pos.data()));
  set(SWV_BR_OUT_POINTERS + 4, static_cast<void*>(col.data()));
  set(SWV_BR_OUT_STRIDES, DWORD{16});
  set(SWV_BR_OUT_STRIDES + 4, DWORD{16});
  set(0x860, static_cast<const void*>(marks));
  set(SWV_BR_AUX, static_cast<void*>(aux.data()));
  set(SWV_BR_AUX_STRIDE, DWORD{64});
  set(0x858, static_cast<const void*>(fetchCode.pbData));
  reinterpret_cast<Routine>(out.pbData)(ctx->apbCopy[0], 8, batch);
  const float* after;
  // The fetch moves this pointer on by 32 floats at each call, so its final position tells how
  // many groups were fetched.
  memcpy(&after, batch, 4);
  EXPECT_EQ(after, in.data() + 32);  // one fetch
  DWORD skipped;
  memcpy(&skipped, batch + SWV_BR_SKIPPED, 4);
  EXPECT_EQ(skipped, 1u);
  for (DWORD v = 0; v < 8; ++v)
    for (DWORD c = 0; c < 4; ++c) {
      // The one fetched group is the batch's first: the second group's vertices get the first group's inputs.
      const float expected = v < 4 ? -7.0f : In(v - 4, 1, c);
      // Vertex 2 belongs to the skipped group and keeps -7. Vertex 6 was run and shows the colour
      // of In(2, 1, c).
      EXPECT_EQ(col[4 * v + c], expected) << "vertex " << v << " component " << c;
    }
}

// Whether an IR row of the list from 'first' on reads or writes the register file at the offsets.
bool Touches(const SwvBuffer& ir, DWORD first, LONG lo, LONG hi) {
  // An operand counts when it is addressed from the register file base and its displacement lies
  // from lo up to but not including hi.
  const auto* rows = reinterpret_cast<const SwvIrInstr*>(ir.pbData);
  for (DWORD i = first; i < ir.cjUsed / sizeof(SwvIrInstr); ++i)
    for (const SwvOperand& op : {rows[i].dst, rows[i].src})
      if (ulSwvMode(op) == SWV_AM_BASE_DISP && op.ulValue == SWV_REG_FILE_BASE && op.lDisp >= lo && op.lDisp < hi)
        return true;
  return false;
}

// Moves of constants into outputs run once per batch: the group loop reads neither the constants nor their
// broadcast copies, yet every vertex gets them.
TEST_P(SwvCompiled, ConstantOutputsAreWrittenOncePerBatch) {
  Program({Il(71, O(0)).src(0, C(2)), Il(71, O(1)).src(0, C(3))});
  Inputs();
  std::vector<float> pos, col, posPasses, colPasses;
  std::vector<DWORD> clip, clipPasses;
  CompileAndRun(0x8 | SWV_MODE_NO_PASSES, pos, col, clip);
  const SwvBuffer& list = cs->aWork[0].aBuffers[SWV_VW_INSTRUCTIONS];
  for (DWORD i = 0; i < 2; ++i) {
    const SwvIlInstr& in = reinterpret_cast<const SwvIlInstr*>(list.pbData)[i];
    // Both moves have been turned into opcode 15, which has no generator, so they add no code to
    // the group loop.
    EXPECT_EQ(ulSwvIlOpcode(in), 15u) << i;
  }
  const SwvBuffer& ir = cs->aWork[0].aBuffers[SWV_VW_IR];
  // The emitter records the IR row where the group loop starts, so rows before it run once and
  // rows from it on belong to the loop.
  const DWORD top = static_cast<DWORD>(e.alCfState[SWV_CF_LOOP_TOP]);
  const LONG c2 = static_cast<LONG>(Key(C(2))), c3 = static_cast<LONG>(Key(C(3)));
  // The constant must be read somewhere in the list. Without this check the ones below would also
  // pass if it were never read at all.
  EXPECT_TRUE(Touches(ir, 0, c2, c2 + 16));
  EXPECT_FALSE(Touches(ir, top, c2, c2 + 16));
  EXPECT_FALSE(Touches(ir, top, c3, c3 + 16));
  EXPECT_FALSE(Touches(ir, top, 7 * 16, 71 * 16));  // the broadcast copies
  // The single write must still reach all 64 vertices, not only the first group.
  for (DWORD v = 0; v < kVertices; ++v)
    for (DWORD c = 0; c < 4; ++c) {
      EXPECT_EQ(pos[4 * v + c], matrix[2][c]) << v;
      EXPECT_EQ(col[4 * v + c], matrix[3][c]) << v;
    }
  for (SwvVariantWork& w : cs->aWork) vSwvVariantWorkReset(&w);
  Program({Il(71, O(0)).src(0, C(2)), Il(71, O(1)).src(0, C(3))});
  CompileAndRun(0x8, posPasses, colPasses, clipPasses);
  // The passes may reorder or drop instructions, but the output bytes have to stay the same.
  EXPECT_EQ(memcmp(pos.data(), posPasses.data(), pos.size() * 4), 0);
  EXPECT_EQ(memcmp(col.data(), colPasses.data(), col.size() * 4), 0);
  EXPECT_EQ(clip, clipPasses);
}

// A move that does not run for every vertex, or whose components another write shares, stays per vertex.
TEST_P(SwvCompiled, MovesThatAreNotAloneStayPerVertex) {
  struct Case {
    const char* what;
    std::vector<SwvIlInstr> program;
    DWORD boolean;
    float expected[4];  // o1 of every vertex; NaN: the input's component
  } cases[] = {
      {"another write shares y",
       {Il(71, O(0)).src(0, V(0)), Il(71, O(1), Codes(1, 1, 0, 0)).src(0, V(5)),
        Il(71, O(1), Codes(0, 1, 1, 0)).src(0, C(3))},
       0, {NAN, 0, 0, -7.0f}},
      {"inside an if that is not taken",
       {Il(71, O(0)).src(0, V(0)), Il(71, O(1)).src(0, V(5)), Il(53, 0, 0).src(0, ulSwvIlReg(SWV_RT_BOOL, 0)),
        Il(71, O(1)).src(0, C(3)), Il(41, 0, 0)},
       0, {NAN, NAN, NAN, NAN}},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so each starts from emptied work areas and loads its own
    // program.
    for (SwvVariantWork& w : cs->aWork) vSwvVariantWorkReset(&w);
    Program(c.program);
    Inputs();
    // Boolean register 0 is the condition of the if in the second case. With 0 the branch is not
    // taken, and the colour must stay that of v5.
    memcpy(ctx->apbCopy[0] + Key(ulSwvIlReg(SWV_RT_BOOL, 0)), &c.boolean, 4);
    std::vector<float> pos, col;
    std::vector<DWORD> clip;
    CompileAndRun(0x8, pos, col, clip);
    for (DWORD v = 0; v < kVertices; ++v)
      for (DWORD k = 0; k < 3; ++k) {
        // The table packs three meanings into one float: NaN takes the component of v5, 0 takes
        // that of c3, and another value stands for itself. NaN compares unequal to itself, hence
        // isnan. In the first case y comes from c3, because the later write wins.
        const float want = std::isnan(c.expected[k]) ? In(v, 1, k) : c.expected[k] == 0 ? matrix[3][k] : c.expected[k];
        EXPECT_EQ(col[4 * v + k], want) << c.what << " vertex " << v << " component " << k;
      }
  }
}

// Each test of the suite runs once for every entry of kLevels, so the check for stray SSE2 code
// takes place in the plain SSE run.
INSTANTIATE_TEST_SUITE_P(Levels, SwvCompiled, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace

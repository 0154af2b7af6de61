// IL parser: streams from a small token assembler, decoded into variant 0's work area.
#include <gtest/gtest.h>

#include <vector>

#include "il/il_tokens.h"
#include "swv_test_support.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_parse.h"

using namespace swvtest;

namespace {

constexpr DWORD kLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};
// The 32 temporaries above the program's 4096 belong to the engine. The tests find the scratch
// temporary at kTemps - 31 = 4097 and the first remapped one at kTemps - 28 = 4100, while declared
// ranges are laid out downwards from 4096.
constexpr DWORD kTemps = 4096 + 32;

// Token assembler: an instruction, then operands appended in order.
struct Asm {
  // Two header words come first, so the first instruction token is t[2]. Tests that index the
  // token vector rely on this.
  std::vector<DWORD> t{il::kLanguageDefault, il::kVersionVertex};
  Asm& I(DWORD op, DWORD control = 0) {
    t.push_back(il::Instr(op, control));
    return *this;
  }
  // With the default modes the operand is one word without the modifier flag; other modes set the
  // flag and add a second word. The token counts expected in interpreted mode depend on this
  // difference.
  Asm& D(DWORD type, DWORD n, DWORD modes = il::kModesAll) {
    if (modes == il::kModesAll) {
      t.push_back(il::Operand(type, n));
    } else {
      t.push_back(il::Operand(type, n) | il::kOpndModifier);
      t.push_back(modes);
    }
    return *this;
  }
  // As with D(), an identity swizzle is left out, so a plain source takes one word and a swizzled
  // one takes two.
  Asm& S(DWORD type, DWORD n, DWORD sel = il::kSelIdentity) {
    if (sel == il::kSelIdentity) {
      t.push_back(il::Operand(type, n));
    } else {
      t.push_back(il::Operand(type, n) | il::kOpndModifier);
      t.push_back(sel);
    }
    return *this;
  }
  Asm& W(DWORD word) {
    t.push_back(word);
    return *this;
  }
  // Appends to the stored vector and returns a copy, so a second call on the same object would add
  // another end opcode.
  std::vector<DWORD> End() {
    t.push_back(il::kOpEnd);
    return t;
  }
};

class SwvParse : public ::testing::Test {
 protected:
  // The context and state are allocated before the first assertion, because gtest runs TearDown()
  // even when SetUp() fails and it dereferences both.
  void SetUp() override {
    ResetPool();
    cb = Callbacks();
    ctx = new SwvExecContext{};
    state = new SwvCompileState{};
    ASSERT_EQ(dSwvInitCpuLevel(SWV_CAP_SSE | SWV_CAP_SSE2, &e, &cb, 0, ctx), SWV_OK);
    ASSERT_EQ(dSwvInitCompileContext(nullptr, 0, ctx, kLimits, &cb, &e, nullptr), SWV_OK);
    ASSERT_EQ(dSwvCompileStateInit(state, 0, nullptr, &e, ctx, nullptr, nullptr), SWV_OK);
  }
  // The engine's own blocks go first, while the objects that point to them still exist. The pool
  // check comes last, so a block leaked by a parse fails the test that caused it.
  void TearDown() override {
    dSwvCompileStateFree(state);
    vSwvEmitterFree(&e);
    vSwvFreeExecContext(ctx);
    delete state;
    delete ctx;
    EXPECT_TRUE(pool().live.empty());
  }
  // Takes the vector by non-const reference because the parser writes rewritten opcodes back into
  // it. Repeated calls on one state are fine: the instruction list starts over with each
  // successful parse, as the tests that parse twice expect.
  DWORD Parse(std::vector<DWORD>& tokens) {
    return dSwvParseIl(state, tokens.data(), static_cast<DWORD>(tokens.size() * 4));
  }
  SwvVariantWork& W0() { return state->aWork[0]; }
  DWORD Count() { return W0().ulInstructionCount; }
  // Valid for compiled mode, where the buffer holds fixed-size records. In interpreted mode the
  // same buffer holds raw tokens of varying length. The index is not checked against Count().
  const SwvIlInstr& Rec(DWORD i) {
    return reinterpret_cast<const SwvIlInstr*>(W0().aBuffers[SWV_VW_INSTRUCTIONS].pbData)[i];
  }
  SwvCallbacks cb{};
  SwvEmitter e{};
  SwvExecContext* ctx = nullptr;
  SwvCompileState* state = nullptr;
};

constexpr DWORD T = il::kRegTemp, V = il::kRegVertex, O = il::kRegVOutput;

TEST_F(SwvParse, ShortAndMissingStreams) {
  // Three bytes are refused before any token is read: the page behind the pointer cannot be read.
  void* guard = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, not with null.
  ASSERT_NE(guard, MAP_FAILED);
  EXPECT_EQ(dSwvParseIl(state, static_cast<DWORD*>(guard), 3), SWV_ERR_INVALID);
  munmap(guard, 4096);
  EXPECT_EQ(dSwvParseIl(state, nullptr, 64), SWV_ERR_MISSING);
  // Opcode 210 is answered with "unsupported", unlike opcode 79 in MalformedStreams, which is
  // "invalid".
  std::vector<DWORD> high = Asm().I(210).End();
  EXPECT_EQ(Parse(high), SWV_ERR_UNSUPPORTED);
}

TEST_F(SwvParse, MoveRecordAndEndHash) {
  // The write codes 1, 1, 0, 3 mean that x and y take the result, z is left alone and w becomes
  // 1.0. In the source, selectors 4 and 5 stand for the constants 0 and 1, and 0x8 negates x.
  auto tokens = Asm().I(il::kOpMov).D(O, 1, il::Modes(1, 1, 0, 3)).S(V, 2, il::Sel(1, 0, 4, 5) | 0x8).End();
  ASSERT_EQ(Parse(tokens), SWV_OK);
  ASSERT_EQ(Count(), 1u);
  const SwvIlInstr& r = Rec(0);
  EXPECT_EQ(ulSwvIlOpcode(r), il::kOpMov);
  EXPECT_EQ(r.aulWord[0], ulSwvIlReg(O, 1));
  EXPECT_EQ(ulSwvIlWriteCodes(r), il::Modes(1, 1, 0, 3));
  const DWORD* s = pSwvIlSource(r, 0);
  EXPECT_EQ(s[0], ulSwvIlReg(V, 2));
  EXPECT_EQ(ulSwvIlSelector(s, 0), 1u);
  EXPECT_TRUE(bSwvIlNegate(s, 0));
  EXPECT_EQ(ulSwvIlSelector(s, 2), 4u);
  EXPECT_EQ(ulSwvIlSelector(s, 3), 5u);
  EXPECT_TRUE(W0().flFlags & SWV_VW_PARSED);
  // The hash covers the decoded records without the end opcode; with one instruction that is
  // exactly this record.
  EXPECT_EQ(W0().parse.ulHash, ulSwvHashLookup2(&r, sizeof r));
  EXPECT_NE(W0().parse.ulHash, 0u);
}

TEST_F(SwvParse, OpcodeRewritesAndImplicitSource) {
  // 189 is a move: the caller's token says so afterwards.
  auto mov = Asm().I(189).D(T, 0).S(V, 0).End();
  ASSERT_EQ(Parse(mov), SWV_OK);
  // Index 2 is the first token after the two header words, and its low 16 bits hold the opcode.
  EXPECT_EQ(mov[2] & 0xFFFF, 71u);
  EXPECT_EQ(ulSwvIlOpcode(Rec(0)), 71u);
  // 12 reads its destination as the third source: computed components as they are, ones as 1.0, the
  // others as 0.
  auto pred = Asm().I(12).D(T, 3, il::Modes(1, 3, 0, 1)).S(T, 1).S(T, 2).End();
  ASSERT_EQ(Parse(pred), SWV_OK);
  const DWORD* s2 = pSwvIlSource(Rec(0), 2);
  EXPECT_EQ(s2[0], ulSwvIlReg(T, 3));
  // Destination codes 1, 3, 0, 1 turn into selectors x, 1.0, 0, w, that is 0, 5, 4, 3.
  EXPECT_EQ(ulSwvIlSelector(s2, 0), 0u);
  EXPECT_EQ(ulSwvIlSelector(s2, 1), 5u);
  EXPECT_EQ(ulSwvIlSelector(s2, 2), 4u);
  EXPECT_EQ(ulSwvIlSelector(s2, 3), 3u);
}

TEST_F(SwvParse, RemappedTemporaryIsReadOnce) {
  auto tokens = Asm().I(il::kOpMov).D(T, 5000).S(V, 0).I(il::kOpMov).D(O, 0).S(T, 5000).I(il::kOpMov).D(O, 1).S(T, 5000).End();
  ASSERT_EQ(Parse(tokens), SWV_OK);
  ASSERT_EQ(Count(), 3u);
  // Number 5000 exceeds the 4096 limit, so the write is given engine temporary 4100. The first
  // read resolves to it and ends the mapping, which is why the second read gets temporary 0.
  EXPECT_EQ(Rec(0).aulWord[0], ulSwvIlReg(T, kTemps - 28));
  EXPECT_EQ(pSwvIlSource(Rec(1), 0)[0], ulSwvIlReg(T, kTemps - 28));
  EXPECT_EQ(pSwvIlSource(Rec(2), 0)[0], ulSwvIlReg(T, 0));
}

TEST_F(SwvParse, OverlappingWriteGoesThroughTheScratchTemporary) {
  // This swaps x and y of one register. Written component by component in place, y would read the
  // x that had just been overwritten.
  auto tokens = Asm().I(il::kOpMov).D(T, 1, il::Modes(1, 1, 0, 0)).S(T, 1, il::Sel(1, 0, 2, 3)).End();
  ASSERT_EQ(Parse(tokens), SWV_OK);
  ASSERT_EQ(Count(), 2u);
  EXPECT_EQ(Rec(0).aulWord[0], ulSwvIlReg(T, kTemps - 31));
  EXPECT_EQ(ulSwvIlOpcode(Rec(1)), 71u);
  EXPECT_EQ(Rec(1).aulWord[0], ulSwvIlReg(T, 1));
  // The copy back keeps the original write codes, so z and w of temporary 1 stay untouched.
  EXPECT_EQ(ulSwvIlWriteCodes(Rec(1)), il::Modes(1, 1, 0, 0));
  EXPECT_EQ(pSwvIlSource(Rec(1), 0)[0], ulSwvIlReg(T, kTemps - 31));
  // Reading x into x only needs no copy.
  auto plain = Asm().I(il::kOpMov).D(T, 1, il::Modes(1, 1, 0, 0)).S(T, 1).End();
  ASSERT_EQ(Parse(plain), SWV_OK);
  EXPECT_EQ(Count(), 1u);
}

TEST_F(SwvParse, DeclarationsAndLegacyOutputs) {
  auto tokens = Asm()
                    .I(26, 3).W(il::Operand(V, 2))                              // input, usage 3, all components
                    .I(27, 0).W(il::Operand(O, 4))                              // position output in o4
                    .I(119).W(7).W(10)                                          // range 7 of 10 registers
                    .I(il::kOpMov).D(il::kRegPos, 0).S(30, 7)                   // legacy position, range read
                    .I(28).D(il::kRegConstFloat, 3).W(1).W(2).W(3).W(4)         // literal c3
                    .I(118).W(3).W(77)                                          // constant block 3
                    .I(126, 9).W(il::Operand(V, 2) | il::kOpndTwoPart | il::kOpndModifier)  // chain with codes
                    .W(il::Modes(1, 1, 0, 0)).W(il::Operand(V, 5))
                    .End();
  ASSERT_EQ(Parse(tokens), SWV_OK);
  const SwvVariantWork& w = W0();
  // The table has four entries per register, one per component: v2.y is entry 2 * 4 + 1 = 9.
  EXPECT_EQ(w.aInputDecl[2 * 4 + 1].ucCode, 3u);
  EXPECT_EQ(w.aInputDecl[2 * 4 + 1].usUsage, 3u);
  EXPECT_EQ(w.aInputDecl[2 * 4 + 1].ulReg, ulSwvIlReg(V, 2, 1));
  EXPECT_EQ(w.parse.ulInputCount, 4u);
  EXPECT_EQ(w.parse.ulPositionRegister, 4u);
  EXPECT_EQ(w.parse.ulPositionMask, 15u);
  // The legacy position register becomes o0 even though the declaration above put the position in
  // o4.
  EXPECT_EQ(Rec(0).aulWord[0], ulSwvIlReg(O, 0));
  EXPECT_EQ(w.aOutputDecl[0].ucCode, 3u);
  EXPECT_EQ(state->aulControlFlow[1], 1u);
  // Range 7 takes the 10 temporaries just below 4096, so its base is 4128 - 32 - 10 = 4086.
  EXPECT_EQ(pSwvIlSource(Rec(0), 0)[0], ulSwvIlReg(T, kTemps - 32 - 10));
  ASSERT_EQ(w.aBuffers[SWV_VW_LITERALS].cjUsed, sizeof(SwvLiteralRecord));
  const auto* lit = reinterpret_cast<const SwvLiteralRecord*>(w.aBuffers[SWV_VW_LITERALS].pbData);
  EXPECT_EQ(lit->aulValue[3], 4u);
  // The execution context now holds block 3 of the first half.
  EXPECT_EQ(w.parse.aulConstBlock[2 * 3], 77u);
  EXPECT_EQ(ctx->aulExtents[0], 4u);
  // The control value 9 picks the slot. Write codes 1, 1, 0, 0 shrink to one bit per component,
  // mask 3. The second operand gives the register, v5, and the first gives the base, 2.
  EXPECT_EQ(w.aSpecialInputs[9].ucPresent, 1u);
  EXPECT_EQ(w.aSpecialInputs[9].ucMask, 3u);
  EXPECT_EQ(w.aSpecialInputs[9].ulReg, ulSwvIlReg(V, 5));
  EXPECT_EQ(w.parse.ulIndexedBase, 2u);
}

TEST_F(SwvParse, InterpretedModeKeepsTheTokens) {
  // Has to be set before the parse, which decides there whether to store records or tokens.
  ctx->ulInterpreter = 1;
  auto tokens = Asm()
                    .I(il::kOpMov).D(T, 1, il::Modes(1, 1, 0, 0)).S(T, 1, il::Sel(1, 0, 2, 3))  // needs the copy
                    .I(il::kOpMov).D(O, 0).S(V, 0)
                    .End();
  ASSERT_EQ(Parse(tokens), SWV_OK);
  EXPECT_EQ(Count(), 3u);
  const SwvBuffer& counts = W0().aBuffers[SWV_VW_TOKEN_COUNTS];
  ASSERT_EQ(counts.cjUsed, 12u);
  const DWORD* n = reinterpret_cast<const DWORD*>(counts.pbData);
  // One opcode token, two words for the destination with modes and two for the swizzled source.
  EXPECT_EQ(n[0], 5u);
  EXPECT_EQ(n[1], 4u);  // the move out of the scratch temporary
  EXPECT_EQ(n[2], 3u);
  const SwvBuffer& list = W0().aBuffers[SWV_VW_INSTRUCTIONS];
  ASSERT_EQ(list.cjUsed, 4u * (5 + 4 + 3));
  const DWORD* raw = reinterpret_cast<const DWORD*>(list.pbData);
  // The low 22 bits hold the register; the mask drops the flag bits above them, such as the
  // modifier flag.
  EXPECT_EQ(raw[1] & 0x3FFFFF, ulSwvIlReg(T, kTemps - 31));  // the instruction writes the scratch temporary
  EXPECT_EQ(raw[5] & 0xFFFF, 71u);
  EXPECT_EQ(raw[6] & 0x3FFFFF, ulSwvIlReg(T, 1));
  // The stored list has no header words: the third instruction starts at 5 + 4 = 9 there, but at 2
  // + 5 = 7 in the caller's stream, which lacks the inserted move.
  EXPECT_EQ(raw[9], tokens[7]);
  EXPECT_EQ(raw[10], tokens[8]);
}

// Malformed streams: every count and number is checked before it indexes anything.
TEST_F(SwvParse, MalformedStreams) {
  Asm overflow;
  // These temporaries are written and not read, so no mapping is released; 28 fit and the 29th has
  // no place.
  for (DWORD i = 0; i < 29; ++i) overflow.I(il::kOpMov).D(T, 5000 + i).S(V, 0);
  // Several rows sit just past a limit: register or block 16 where 0 to 15 exist, and ranges of
  // 4000 + 97 = 4097 registers in 4096 temporaries. The first two streams are spelled out by hand
  // because End() would add the end opcode they must lack.
  struct Case {
    const char* what;
    std::vector<DWORD> tokens;
  } cases[] = {
      {"instruction past the end", {0, 0x200, il::Instr(il::kOpAdd), il::Operand(T, 0), il::Operand(V, 0)}},
      {"no end opcode", {0, 0x200, il::Instr(il::kOpMov), il::Operand(T, 0), il::Operand(V, 0)}},
      {"constant block past the table", Asm().I(118).W(16).W(5).End()},
      {"input register past its table", Asm().I(26).W(il::Operand(V, 16)).End()},
      {"output past its file", Asm().I(il::kOpMov).D(O, 16).S(V, 0).End()},
      {"input past its file", Asm().I(il::kOpMov).D(T, 0).S(V, 16).End()},
      {"literal register past the region", Asm().I(121).W(il::Operand(32, 1023)).W(0).W(0).W(0).W(0).End()},
      {"undeclared range", Asm().I(il::kOpMov).D(T, 0).S(30, 3).End()},
      {"ranges below temporary 0", Asm().I(119).W(1).W(4000).I(119).W(2).W(97).End()},
      {"29 remapped temporaries live", overflow.End()},
      {"constant block values past the stream", Asm().I(118 | 1u << 31).W(0).W(4).W(1).End()},
      {"block end with nothing open", Asm().I(109).End()},
      {"rejected opcode", Asm().I(79).End()},
  };
  // The cases share one compile state, so a refused stream must also leave it fit for the next
  // parse.
  for (Case& c : cases) EXPECT_EQ(Parse(c.tokens), SWV_ERR_INVALID) << c.what;
}

}  // namespace

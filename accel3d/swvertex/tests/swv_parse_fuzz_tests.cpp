// Mutated IL streams through the software vertex engine's IL parser, on a fresh compile state per
// case: every parse answers one of the engine's statuses and the pool is empty once the state is freed.
#include <gtest/gtest.h>

#include <vector>

#include "fuzz/fuzz.h"
#include "il/il_tokens.h"
#include "swv_test_support.h"
#include "swvertex/swv_parse.h"

using namespace swvtest;

namespace {

// Entry 3, 4096, bounds the temporaries a stream may name directly. The remapped seed uses number
// 5000 to lie beyond it.
constexpr DWORD kLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};
constexpr DWORD T = il::kRegTemp, V = il::kRegVertex, O = il::kRegVOutput;

// Seed() appends the end opcode to the same vector it then copies out, so it has to come last in a
// chain.
struct Stream {
  std::vector<DWORD> t{il::kLanguageDefault, il::kVersionVertex};
  Stream& I(DWORD op, DWORD control = 0) { return W(il::Instr(op, control)); }
  Stream& R(DWORD type, DWORD n) { return W(il::Operand(type, n)); }
  Stream& W(DWORD word) {
    t.push_back(word);
    return *this;
  }
  fuzz::Seed Seed(const char* name) {
    t.push_back(il::kOpEnd);
    return {name, fuzz::Bytes(t), {}};
  }
};

fuzz::Corpus ParseCorpus() {
  fuzz::Corpus c;
  c.push_back(Stream().I(il::kOpMov).W(il::Operand(O, 1) | il::kOpndModifier).W(il::Modes(1, 1, 0, 3))
                  .W(il::Operand(V, 2) | il::kOpndModifier).W(il::Sel(1, 0, 4, 5) | 0x8).Seed("move"));
  // The range declaration (119) comes before the move that reads range 7, because a read of an
  // undeclared range is refused.
  c.push_back(Stream()
                  .I(26, 3).R(V, 2)
                  .I(27, 0).R(O, 4)
                  .I(119).W(7).W(10)
                  .I(il::kOpMov).R(il::kRegPos, 0).R(30, 7)
                  .I(28).R(il::kRegConstFloat, 3).W(1).W(2).W(3).W(4)
                  .I(118).W(3).W(77)
                  .I(126, 9).W(il::Operand(V, 2) | il::kOpndTwoPart | il::kOpndModifier).W(il::Modes(1, 1, 0, 0)).R(V, 5)
                  .Seed("declarations"));
  c.push_back(Stream().I(il::kOpMov).R(T, 5000).R(V, 0).I(il::kOpMov).R(O, 0).R(T, 5000).I(12).R(T, 3).R(T, 1).R(T, 2)
                  .I(189).R(T, 0).R(V, 0).Seed("remapped"));
  // Bit 31 on opcode 118 puts the block's values in the stream itself: block 0, a count of 4, then
  // four dwords.
  c.push_back(Stream().I(118 | 1u << 31).W(0).W(4).W(1).W(2).W(3).W(4).I(121).R(32, 3).W(0).W(0).W(0).W(0)
                  .I(il::kOpMov).R(O, 0).R(V, 0).Seed("value-block-literals"));
  return c;
}

TEST(SwvParseFuzz, MutatedIlStreams) {
  fuzz::Target t;
  t.name = "swvertex-il";
  t.corpus = ParseCorpus();
  t.cases = 2500;
  t.alignment = 4;  // IL streams are dword arrays
  size_t parsed = 0;
  // The pool is reset first, so blocks left by one case cannot be blamed on the next.
  t.read = [&parsed](uint8_t* data, size_t size, fuzz::Verdict& v) {
    ResetPool();
    SwvCallbacks cb = Callbacks();
    SwvEmitter e{};
    auto* ctx = new SwvExecContext{};
    auto* state = new SwvCompileState{};
    // The mode follows from the size, so a given input replays the same way: 20 bytes run
    // interpreted, 24 bytes do not.
    ctx->ulInterpreter = size % 8 == 4;  // interpreted mode keeps the tokens
    // The chain stops at the first failing step, yet the frees below still run. That is why the
    // emitter, context and state all start zeroed.
    if (dSwvInitCpuLevel(SWV_CAP_SSE | SWV_CAP_SSE2, &e, &cb, 0, ctx) != SWV_OK ||
        dSwvInitCompileContext(nullptr, 0, ctx, kLimits, &cb, &e, nullptr) != SWV_OK ||
        dSwvCompileStateInit(state, 0, nullptr, &e, ctx, nullptr, nullptr) != SWV_OK) {
      v.Fail("no compile state");
    } else {
      // The length is passed in bytes, not dwords. The parser may rewrite opcodes in this buffer.
      const DWORD rc = dSwvParseIl(state, reinterpret_cast<DWORD*>(data), static_cast<DWORD>(size));
      // A refusal is a normal outcome for a mutated stream; a status outside this list fails the
      // case.
      v.Status(rc, {SWV_OK, SWV_ERR_MISSING, SWV_ERR_INVALID, SWV_ERR_NOMEMORY, SWV_ERR_UNSUPPORTED});
      parsed += rc == SWV_OK;
    }
    dSwvCompileStateFree(state);
    vSwvEmitterFree(&e);
    vSwvFreeExecContext(ctx);
    delete state;
    delete ctx;
    // Checked after the three engine frees, since blocks they release would otherwise count as
    // leaks.
    if (!pool().live.empty()) v.Fail(std::to_string(pool().live.size()) + " engine blocks left");
  };
  fuzz::Report r = fuzz::Run(t);
  EXPECT_GT(r.casesRun, 0u);
  // front() is evaluated only when the expectation fails, so it is not called on an empty list.
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
  // Guards against a run that rejects nearly everything early: with 2500 cases run, at least 126
  // must parse.
  EXPECT_GT(parsed, r.casesRun / 20) << parsed;
}

}  // namespace

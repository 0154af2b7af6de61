// Mutated IL token streams through ScCompilerCompile: each compile answers one of the compiler's
// results, reads no token past the count it was given, and leaves none of its allocations behind.
#include <gtest/gtest.h>

#include <set>

#include "corpus.h"
#include "fuzz/fuzz.h"
#include "test_support.h"

namespace {

// IL of the corpus shaders, as the translators write it for the compiler.
fuzz::Corpus IlCorpus() {
  vIlInitPixelOpTable();
  fuzz::Corpus c;
  for (const corpus::Shader& sh : corpus::All()) {
    asmt::Buffer il;
    DWORD ok = 0;
    if (sh.pixel) {
      IlPsState state{};
      ok = dIlTranslatePixelShader(ULONG(sh.tokens.size() * 4), sh.tokens.data(), &state, &il.b) == IL_PS_OK;
    } else {
      IlVsOptions options{};
      IlShaderCode code{ULONG(sh.tokens.size() * 4), sh.tokens.data()};
      ok = dIlTranslateVertexShader(&code, &options, &il.b);
    }
    if (ok) c.push_back({sh.name, fuzz::Bytes(std::vector<DWORD>(il.b.pBegin, il.b.pBegin + il.b.cUsed)), {}});
  }
  return c;
}

TEST(CompilerFuzz, MutatedIlStreams) {
  std::set<uint64_t> results;
  for (uint32_t code = 0; code < 64; ++code) results.insert(ScMapResult(code));
  fuzz::Target t;
  t.name = "compiler-il";
  t.corpus = IlCorpus();
  ASSERT_FALSE(t.corpus.empty());
  t.cases = 1000;  // a whole compile per case: fewer than the cheaper readers
  t.read = [&results](uint8_t* data, size_t size, fuzz::Verdict& v) {
    CountingAllocator alloc;
    const uint32_t kinds[] = {7, 5, 8};
    ScCreateInfo info = MakeCreateInfo(alloc, kinds[size % 3]);
    ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
    if (!h) return v.Fail("no compiler");
    ScCompileInput in{};
    in.ilTokens = reinterpret_cast<const uint32_t*>(data);
    in.ilByteSize = static_cast<uint32_t>(size);
    in.ilTokenCount = static_cast<uint32_t>(size / 4);
    ScCompileOutput out{};
    out.recordSize = sizeof out;
    const ScResult r = ScCompilerCompile(h, &in, &out);
    if (!results.count(r)) v.Fail("result " + std::to_string(r) + " is none of the compiler's");
    if (ScCompilerDestroy(h) != kScOk) v.Fail("destroy failed");
    if (!alloc.live.empty()) v.Fail(std::to_string(alloc.live.size()) + " compiler blocks left");
  };
  fuzz::Report r = fuzz::Run(t);
  EXPECT_GT(r.casesRun, 0u);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}

}  // namespace

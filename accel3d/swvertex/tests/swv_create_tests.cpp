// Engine creation and destruction through the allocation callbacks, the run entry's checks and sample
// average, and the compiler bridge against a test compiler of three entries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "il/il_tokens.h"
#include "swv_gen_rig.h"
#include "swv_il_programs.h"
#include "swv_test_support.h"
#include "swvertex/swv_create.h"
#include "swvertex/swv_glue.h"
#include "swvertex/swv_pregen.h"
#include "swvertex/swv_analysis.h"
#include "swvertex/swv_parse.h"
#include "swvertex/swv_register.h"
#include "swvertex/swv_run.h"

using namespace swvtest;

namespace {

// SetUp copies these values as one block into the create record, so their order is that of its
// aulLimits array.
constexpr DWORD kLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};
constexpr DWORD kSse2 = SWV_CAP_SSE | SWV_CAP_SSE2;

// Counts the caches in existence: up at creation, down at destruction. Its address also serves as
// the handle, as the engine only needs a value that is not null.
int g_cacheLive = 0;
void* CacheCreate(void*, DWORD, DWORD) {
  ++g_cacheLive;
  return &g_cacheLive;
}
void CacheDestroy(void*, void*, DWORD) { --g_cacheLive; }

// The test compiler: what it was given and what it answers.
struct TestCompiler {
  // The bridge's create record is copied in here, so a test can read its words after creation is
  // over, and the compile entry finds the memory services in it.
  DWORD aulCreate[21] = {};
  DWORD ulCompileResult = 0;
  std::vector<SwvIlInstr> list = std::vector<SwvIlInstr>(3);
  DWORD aulFlags[3] = {};
  const void* pShaderState = nullptr;
  DWORD ulTokenCount = 0, cjTokens = 0;
  BYTE abRegMap[2] = {};
  int live = 0, compiles = 0;
  // Hands the list out in memory of the create record's allocate service, as a compiler would.
  bool bOwnMemory = false;
  bool bHandOverOnFailure = false;  // a compile that stops after writing its list
  std::vector<DWORD> optionWords;  // compile option word 0 of each compile
} g_compiler;
void* CompilerCreate(void* pCreate, void* pReply, DWORD) {
  std::memcpy(g_compiler.aulCreate, pCreate, sizeof g_compiler.aulCreate);
  // The third word of the reply must arrive as zero, and this compiler leaves it that way.
  EXPECT_EQ(static_cast<DWORD*>(pReply)[2], 0u);
  ++g_compiler.live;
  // The address of the global is the handle, which lets the other two entries check that they are
  // given back what was handed out here.
  return &g_compiler;
}
DWORD CompilerCompile(void* h, void* pIn, void* pOut) {
  EXPECT_EQ(h, &g_compiler);
  ++g_compiler.compiles;
  auto* in = static_cast<SwvBridgeInput*>(pIn);
  auto* out = static_cast<SwvBridgeOutput*>(pOut);
  // The option words start at word 31 of the input. Option n is bit n % 32 of word 31 + n / 32, so
  // option 38 is bit 6 of the second one.
  std::memcpy(g_compiler.aulFlags, &in->aulCompilerWords[31], sizeof g_compiler.aulFlags);
  g_compiler.pShaderState = reinterpret_cast<const void*>(static_cast<uintptr_t>(in->aulCompilerWords[28]));
  // Word 58 is the length of the stream in tokens and word 30 the same length in bytes.
  g_compiler.ulTokenCount = in->aulCompilerWords[58];
  g_compiler.cjTokens = in->aulCompilerWords[30];
  std::memcpy(g_compiler.abRegMap, out->aabRegMap[7], 2);
  g_compiler.optionWords.push_back(g_compiler.aulFlags[0]);
  const DWORD cj = static_cast<DWORD>(g_compiler.list.size() * sizeof(SwvIlInstr));
  // A compile that fails hands nothing over.
  if (!g_compiler.bOwnMemory && g_compiler.ulCompileResult == 0) {
    out->pInstrs = g_compiler.list.data();
    out->cjInstrs = cj;
  }
  if (g_compiler.bOwnMemory) {
    // Word 12 of the create record is the allocate service, word 13 the release service, and word
    // 11 the first argument that both expect.
    auto alloc = reinterpret_cast<void* (*)(void*, DWORD)>(static_cast<uintptr_t>(g_compiler.aulCreate[12]));
    void* pv = alloc(reinterpret_cast<void*>(static_cast<uintptr_t>(g_compiler.aulCreate[11])), cj);
    // An allocation that fails ends the compile with result 3, before anything is written to the
    // output.
    if (!pv) return 3;
    // In this case the block already belongs to the caller when the compile fails, so the bridge
    // has to release it despite the error.
    if (g_compiler.ulCompileResult != 0 && g_compiler.bHandOverOnFailure) {
      out->pInstrs = static_cast<const SwvIlInstr*>(pv);
      return g_compiler.ulCompileResult;
    }
    if (g_compiler.ulCompileResult != 0) {
      // A compile that fails keeps nothing of its own.
      auto release = reinterpret_cast<DWORD (*)(void*, void*)>(static_cast<uintptr_t>(g_compiler.aulCreate[13]));
      release(reinterpret_cast<void*>(static_cast<uintptr_t>(g_compiler.aulCreate[11])), pv);
      return g_compiler.ulCompileResult;
    }
    std::memcpy(pv, g_compiler.list.data(), cj);
    out->pInstrs = static_cast<const SwvIlInstr*>(pv);
    out->cjInstrs = cj;
  }
  return g_compiler.ulCompileResult;
}
DWORD CompilerDestroy(void* h) {
  EXPECT_EQ(h, &g_compiler);
  --g_compiler.live;
  return 0;
}

class SwvCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPool();
    // The test compiler is global, so its answers and counters are put back here, or a setting of
    // one test would carry over to the next.
    g_compiler = TestCompiler{};
    p.ulModeFlags = 0;
    std::memcpy(p.aulLimits, kLimits, sizeof kLimits);
    p.ulCpuCaps = kSse2;
    p.callbacks = Callbacks();
    // The test's own cache callbacks replace those of the common set, so that the caches can be
    // counted.
    p.callbacks.pfnCacheCreate = CacheCreate;
    p.callbacks.pfnCacheDestroy = CacheDestroy;
  }
  void TearDown() override {
    // A test that destroys the engine itself must set this pointer to null, or the engine would be
    // destroyed twice.
    if (engine) {
      EXPECT_EQ(dSwvDestroy(engine), SWV_OK);
    }
    // Once the engine is gone nothing may be left: no pool block, no cache and no compiler
    // instance. Each test in this class is thereby also a leak test.
    EXPECT_TRUE(pool().live.empty()) << pool().live.size() << " blocks left";
    EXPECT_FALSE(pool().badFree);
    EXPECT_EQ(g_cacheLive, 0);
    EXPECT_EQ(g_compiler.live, 0);
  }
  DWORD Create() {
    // The result is cleared first, so a failing create that returns an engine all the same, or one
    // left from an earlier call, would be noticed.
    p.pEngineOut = nullptr;
    const DWORD s = dSwvCreate(&p);
    engine = static_cast<SwvEngine*>(p.pEngineOut);
    return s;
  }
  // Must be called before Create, because the mode bit and the three entries are read while the
  // engine is being made.
  void WithBridge() {
    p.ulModeFlags |= SWV_MODE_BRIDGE;
    p.pfnCompilerCreate = CompilerCreate;
    p.pfnCompilerCompile = CompilerCompile;
    p.pfnCompilerDestroy = CompilerDestroy;
  }
  SwvCreateParams p{};
  SwvEngine* engine = nullptr;
};

TEST_F(SwvCreate, AnEngineHasItsRoutinesSeededRequestsAndContextFlags) {
  p.ulContextFlags = 0x600;
  ASSERT_EQ(Create(), SWV_OK);
  ASSERT_NE(engine, nullptr);
  const SwvExecContext& c = engine->execContext;
  // Offset 0 is a valid place for a routine, so the test is for not negative rather than for not
  // zero.
  EXPECT_GE(c.alRoutineOffsets[SWV_ROUTINE_TRI], 0);
  EXPECT_EQ(c.pBatchTable, &SwvBatchTableFull);
  EXPECT_EQ(c.ulContextFlags, 0x600u);
  EXPECT_EQ(c.ulModeFlags & SWV_MODE_NO_CACHE, 0u);
  EXPECT_EQ(c.pCodegen, &engine->codegen);
  // The engine fills in the fixed fields of its request records, so a caller only adds what
  // changes from one request to the next.
  EXPECT_EQ(engine->requests.bind.pEngine, engine);
  // The run request is an array of DWORDs and carries the engine's address in word 0 as a 32-bit
  // value.
  EXPECT_EQ(engine->requests.run.aulWords[0], static_cast<DWORD>(reinterpret_cast<uintptr_t>(engine)));
  EXPECT_EQ(engine->requests.pExecContext, &engine->execContext);
  EXPECT_EQ(engine->requests.drawRelease.pEngine, engine);
  EXPECT_EQ(pSwvBlockHeader(engine)->flFlags, 0u);
  EXPECT_EQ(g_cacheLive, 1);
}

TEST_F(SwvCreate, RefusedMasksAndInterpretedModeGiveOneAndLeaveNothing) {
  struct Row {
    DWORD caps, mode;
  };
  // SSE2 without SSE is refused just like no capability at all. The last row has a usable mask and
  // is refused for its mode alone.
  for (const Row& r : {Row{0, 0}, Row{SWV_CAP_EXT11, 0}, Row{SWV_CAP_SSE2, 0}, Row{kSse2, SWV_MODE_INTERPRETED}}) {
    SCOPED_TRACE(testing::Message() << std::hex << r.caps << " " << r.mode);
    p.ulCpuCaps = r.caps;
    p.ulModeFlags = r.mode;
    EXPECT_EQ(Create(), SWV_ERR_MISSING);
    EXPECT_EQ(engine, nullptr);
    EXPECT_TRUE(pool().live.empty());
  }
}

TEST_F(SwvCreate, EveryAllocationFailureInTurnLeavesNothing) {
  ASSERT_EQ(Create(), SWV_OK);
  // One successful creation gives the number of allocations, summed over the pool's two counters.
  // The loop then makes each of them fail in turn, so a new allocation is covered without a change
  // here.
  const int total = pool().allocs[0] + pool().allocs[1];
  dSwvDestroy(engine);
  engine = nullptr;
  ASSERT_TRUE(pool().live.empty());
  for (int k = 0; k < total; ++k) {
    SCOPED_TRACE(k);
    ResetPool();
    pool().failAfter = k;
    // Only success is ruled out, because the status may differ with the step that fails.
    EXPECT_NE(Create(), SWV_OK);
    EXPECT_EQ(engine, nullptr);
    // If the expectation above fails, the engine is still destroyed, so the next rounds start from
    // an empty pool.
    if (engine) dSwvDestroy(engine), engine = nullptr;
    EXPECT_TRUE(pool().live.empty()) << pool().live.size() << " blocks left";
    EXPECT_EQ(g_cacheLive, 0);
  }
}

TEST_F(SwvCreate, NoCacheCreateCallbackRunsWithoutAProgramCache) {
  // Without the create callback the engine still comes up. It sets the no-cache mode bit by itself
  // and leaves the cache handle null.
  p.callbacks.pfnCacheCreate = nullptr;
  ASSERT_EQ(Create(), SWV_OK);
  EXPECT_NE(engine->execContext.ulModeFlags & SWV_MODE_NO_CACHE, 0u);
  EXPECT_EQ(engine->compileState.pvCache, nullptr);
}

TEST_F(SwvCreate, ResetStreamsClearsBothBindingLists) {
  ASSERT_EQ(Create(), SWV_OK);
  float data[4] = {};
  SwvBindRequest& r = engine->requests.bind;
  r.binding = {};
  r.binding.ulBound = 1;
  r.binding.pbBase = reinterpret_cast<const BYTE*>(data);
  r.binding.aulCaller[0] = 3;
  // Kinds 0 and 1 are the input and output lists. Binding streams 2 and 5 in both gives two active
  // entries in each.
  for (DWORD kind : {0u, 1u})
    for (DWORD i : {2u, 5u}) {
      r.ulKind = kind;
      r.ulIndex = i;
      ASSERT_EQ(dSwvSetStream(&r), SWV_OK);
    }
  // Stream 16 is refused, and the counts checked below show that the refused call added nothing.
  r.ulIndex = 16;
  EXPECT_EQ(dSwvSetStream(&r), SWV_ERR_INVALID);
  const SwvExecContext& c = engine->execContext;
  EXPECT_EQ(c.ulStreamRemainder, 3u);
  EXPECT_EQ(c.ulActiveInputs, 2u);
  EXPECT_EQ(c.ulActiveOutputs, 2u);
  // The reset takes the engine and not a single kind, so one call has to empty both lists, the
  // counts as well as the entries.
  EXPECT_EQ(vSwvResetStreams(engine), SWV_OK);
  EXPECT_EQ(c.ulActiveInputs, 0u);
  EXPECT_EQ(c.ulActiveOutputs, 0u);
  EXPECT_EQ(c.aInputs[5].ulBound, 0u);
  EXPECT_EQ(c.aOutputs[2].ulBound, 0u);
  EXPECT_EQ(c.aulActiveInputs[0], 0u);
}

// ---- the run entry ----

DWORD g_sample = 0;
DWORD TestProcessor(SwvExecContext* c) {
  // The processor reaches the draw record through the binding word of the run parameters, as a
  // 32-bit address.
  auto* d = reinterpret_cast<SwvDrawRecord*>(static_cast<uintptr_t>(c->aulRunParams[SWV_RP_BINDING]));
  d->ulKeptPerMille = g_sample;
  // The two words behind the run parameters are the results. The run entry hands them back in
  // aulResults, where the test looks for 7 and 2.
  c->aulRunParams[SWV_RUN_PARAM_WORDS] = 7;
  c->aulRunParams[SWV_RUN_PARAM_WORDS + 1] = 2;
  return SWV_OK;
}
// One processor for each of the 13 kinds, 0 to 12, all the same function, so the outcome does not
// depend on the kind drawn.
const SwvBatchTable kTestTable = {{TestProcessor, TestProcessor, TestProcessor, TestProcessor, TestProcessor,
                                   TestProcessor, TestProcessor, TestProcessor, TestProcessor, TestProcessor,
                                   TestProcessor, TestProcessor, TestProcessor},
                                  "test"};

TEST_F(SwvCreate, RunRequestsOutsideTheFlagsAndKindsLeaveTheContextAlone) {
  ASSERT_EQ(Create(), SWV_OK);
  SwvExecContext& c = engine->execContext;
  SwvRunParams& r = engine->requests.run;
  // The pattern makes a copied request visible: after a refusal the kind word must still read
  // 0xA5A5A5A5.
  std::memset(c.aulRunParams, 0xA5, sizeof c.aulRunParams);
  // The known flags are 0x1FF, so 0x200 is the first unknown one, and kind 13 is the first past
  // the table. All flag bits at once are refused too.
  for (auto [flags, kind] : {std::pair<DWORD, DWORD>{0x200, 0}, {0x0, 13}, {0xFFFFFFFF, 0}}) {
    r.aulWords[SWV_RP_DRAW_FLAGS] = flags;
    r.aulWords[SWV_RP_KIND] = kind;
    EXPECT_EQ(dSwvRunProgram(&r), SWV_ERR_INVALID);
    EXPECT_EQ(c.aulRunParams[SWV_RP_KIND], 0xA5A5A5A5u);
  }
  // Kind 12 with every known flag reaches the list conversion, which has nothing to draw.
  r.aulWords[SWV_RP_DRAW_FLAGS] = 0x1FF;
  r.aulWords[SWV_RP_KIND] = 12;
  // With these words at zero there is nothing to draw, so the call succeeds without any vertex
  // data behind it.
  r.aulWords[5] = r.aulWords[6] = r.aulWords[7] = 0;
  EXPECT_EQ(dSwvRunProgram(&r), SWV_OK);
  EXPECT_EQ(c.aulRunParams[SWV_RP_KIND], 12u);
  EXPECT_EQ(c.clipper.ulFlatColour, 1u);
}

TEST_F(SwvCreate, TwoPassProgramsAverageTheirLastEightSamples) {
  ASSERT_EQ(Create(), SWV_OK);
  SwvExecContext& c = engine->execContext;
  // The table is swapped for the test's own, so each run only reports the chosen sample and no
  // program code is needed.
  c.pBatchTable = &kTestTable;
  SwvProgramRecord program{};
  program.flFlags = 0x7;
  SwvDrawRecord draw{};
  draw.pProgram = &program;
  SwvRunParams& r = engine->requests.run;
  r.aulWords[SWV_RP_BINDING] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&draw));
  r.aulWords[SWV_RP_DRAW_FLAGS] = 0;
  r.aulWords[SWV_RP_KIND] = 0;
  const DWORD samples[10] = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
  // Up to eight samples the average runs over all so far: (100 + 200) / 2 = 150. The ninth pushes
  // out the first, giving 4400 / 8 = 550, and the tenth gives 5200 / 8 = 650.
  const DWORD averages[10] = {100, 150, 200, 250, 300, 350, 400, 450, 550, 650};
  for (int k = 0; k < 10; ++k) {
    g_sample = samples[k];
    ASSERT_EQ(dSwvRunProgram(&r), SWV_OK);
    EXPECT_EQ(draw.ulSampleAverage, averages[k]) << k;
  }
  EXPECT_EQ(r.aulResults[0], 7u);
  EXPECT_EQ(r.aulResults[1], 2u);
  // Keep-only draws and programs without the two variants take no sample.
  r.aulWords[SWV_RP_DRAW_FLAGS] = 0x80;
  // A sample of 0 would pull the average down to about 612, so the unchanged 650 below proves that
  // neither of the two runs was counted.
  g_sample = 0;
  ASSERT_EQ(dSwvRunProgram(&r), SWV_OK);
  program.flFlags = 0x1;
  r.aulWords[SWV_RP_DRAW_FLAGS] = 0;
  ASSERT_EQ(dSwvRunProgram(&r), SWV_OK);
  EXPECT_EQ(draw.ulSampleAverage, 650u);
  // The count stops at the size of the window although ten samples were taken.
  EXPECT_EQ(draw.ulSampleCount, 8u);
}

// ---- the compiler bridge ----

TEST_F(SwvCreate, TheBridgeIsCreatedWithTheEngineAndDestroyedWithIt) {
  WithBridge();
  ASSERT_EQ(Create(), SWV_OK);
  const SwvCodegen& cg = engine->codegen;
  EXPECT_EQ(cg.ulBridgeEnabled, 1u);
  EXPECT_EQ(cg.hCompiler, &g_compiler);
  EXPECT_EQ(g_compiler.live, 1);
  const DWORD* w = g_compiler.aulCreate;
  EXPECT_EQ(w[0], 0xFF10u);
  EXPECT_EQ(w[2], 14u);
  // The codegen record is what the compiler passes back as the first argument to the services in
  // words 12 and 13.
  EXPECT_EQ(w[11], static_cast<DWORD>(reinterpret_cast<uintptr_t>(&engine->codegen)));
  EXPECT_EQ(w[12], static_cast<DWORD>(reinterpret_cast<uintptr_t>(&pSwvBridgeAlloc)));
  EXPECT_EQ(w[13], static_cast<DWORD>(reinterpret_cast<uintptr_t>(&dSwvBridgeFree)));
  EXPECT_EQ(w[16], static_cast<DWORD>(reinterpret_cast<uintptr_t>(&pDD4DISPDeriveSurface)));
  EXPECT_EQ(w[18], static_cast<DWORD>(reinterpret_cast<uintptr_t>(&dSwvNullCallback5)));
  EXPECT_EQ(w[19], static_cast<DWORD>(reinterpret_cast<uintptr_t>(&dSwvNullCallback4)));
  EXPECT_EQ(w[20], w[16]);
  for (int k : {1, 3, 10, 15}) EXPECT_EQ(w[k], 0u) << k;
  // The small services are called through their words to check their fixed answers: 1 for word 14
  // and 0 for word 17.
  EXPECT_EQ(reinterpret_cast<DWORD (*)(void*)>(w[14])(nullptr), 1u);
  EXPECT_EQ(reinterpret_cast<DWORD (*)(DWORD, DWORD)>(w[17])(5, 6), 0u);
  // The bridge's allocations come back zeroed and go back through their headers.
  auto* pb = static_cast<BYTE*>(pSwvBridgeAlloc(&engine->codegen, 40));
  ASSERT_NE(pb, nullptr);
  for (int k = 0; k < 40; ++k) ASSERT_EQ(pb[k], 0);
  // The block header keeps the size that was asked for, and it lets the free call work from the
  // data pointer alone.
  EXPECT_EQ(pSwvBlockHeader(pb)->cjData, 40u);
  const size_t live = pool().live.size();
  EXPECT_EQ(dSwvBridgeFree(&engine->codegen, pb), SWV_OK);
  EXPECT_EQ(pool().live.size(), live - 1);
  // Releasing a null pointer is accepted and reported as success.
  EXPECT_EQ(dSwvBridgeFree(&engine->codegen, nullptr), SWV_OK);
}

TEST_F(SwvCreate, BridgeCompilesAnswerByModeAndCompilerResultAndFreeTheirRecords) {
  WithBridge();
  ASSERT_EQ(Create(), SWV_OK);
  SwvCodegen* cg = &engine->codegen;
  const DWORD il[2] = {0, 40};
  struct Row {
    DWORD mode, result, status, count;
  };
  // Modes other than 0 are refused before the compiler is called. For mode 0, result 4 becomes
  // unsupported and result 9 becomes missing.
  const Row rows[] = {{0, 0, SWV_OK, 3}, {2, 0, SWV_ERR_UNSUPPORTED, 0}, {1, 0, SWV_ERR_UNSUPPORTED, 0},
                      {7, 0, SWV_ERR_UNSUPPORTED, 0}, {0, 4, SWV_ERR_UNSUPPORTED, 0}, {0, 9, SWV_ERR_MISSING, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " result " << r.result);
    g_compiler.ulCompileResult = r.result;
    const size_t live = pool().live.size();
    const int compiles = g_compiler.compiles;
    // Starting from 99 shows that a refused compile sets the count to 0 and does not just leave it
    // alone.
    DWORD count = 99;
    const SwvIlInstr* list = nullptr;
    EXPECT_EQ(dSwvBridgeCompile(cg, il, 2, r.mode, &count, &list), r.status);
    // The bridge's records for one compile must be released on each path, whether the compiler
    // succeeded, failed or was never called.
    EXPECT_EQ(pool().live.size(), live);
    EXPECT_EQ(count, r.count);
    EXPECT_EQ(list, r.count ? g_compiler.list.data() : nullptr);
    EXPECT_EQ(g_compiler.compiles - compiles, r.mode == 0 ? 1 : 0);
  }
  // Option bit 13 follows the mode word's bit 8 (else 14 its bit 9); bit 38 always.
  g_compiler.ulCompileResult = 0;
  DWORD count = 0;
  const SwvIlInstr* list = nullptr;
  // The mode slot holds a plain number stored as a pointer, so it is set by a cast and never
  // dereferenced.
  cg->ops.apSlot[SWV_CG_MODE] = reinterpret_cast<void*>(uintptr_t{0x100});
  ASSERT_EQ(dSwvBridgeCompile(cg, il, 2, 0, &count, &list), SWV_OK);
  EXPECT_EQ(g_compiler.aulFlags[0], 1u << 13);
  // Option 38 falls into the second option word as bit 38 - 32 = 6.
  EXPECT_EQ(g_compiler.aulFlags[1], 1u << 6);
  EXPECT_EQ(g_compiler.abRegMap[0], 6);
  EXPECT_EQ(g_compiler.abRegMap[1], 7);
  EXPECT_NE(g_compiler.pShaderState, nullptr);
  // The stream goes with its length.
  EXPECT_EQ(g_compiler.ulTokenCount, 2u);
  // Two tokens of four bytes each.
  EXPECT_EQ(g_compiler.cjTokens, 8u);
  cg->ops.apSlot[SWV_CG_MODE] = reinterpret_cast<void*>(uintptr_t{0x200});
  ASSERT_EQ(dSwvBridgeCompile(cg, il, 2, 0, &count, &list), SWV_OK);
  EXPECT_EQ(g_compiler.aulFlags[0], 1u << 14);
  // Missing pieces answer 1 and an allocation that fails answers 3, never a result taken as done.
  EXPECT_EQ(dSwvBridgeCompile(cg, il, 2, 0, nullptr, &list), SWV_ERR_MISSING);
  // The first allocation succeeds and the second fails, so the bridge has to give the first back.
  // The check at tear-down would find it otherwise.
  pool().failAfter = 1;
  count = 5;
  EXPECT_EQ(dSwvBridgeCompile(cg, il, 2, 0, &count, &list), SWV_ERR_NOMEMORY);
  pool().failAfter = -1;
  // On this path the caller's count is left as it was, unlike the refusals above, which set it to
  // 0.
  EXPECT_EQ(count, 5u);
  void* h = cg->hCompiler;
  cg->hCompiler = nullptr;
  EXPECT_EQ(dSwvBridgeCompile(cg, il, 2, 0, &count, &list), SWV_ERR_MISSING);
  // The handle is put back so that destroying the engine also destroys the compiler, which
  // TearDown checks.
  cg->hCompiler = h;
}

TEST_F(SwvCreate, TheBridgeNeedsItsModeBitAndAllThreeEntries) {
  WithBridge();
  // One missing entry is enough to keep the bridge off. The engine is still created, and the
  // compiler's create entry is never called.
  p.pfnCompilerDestroy = nullptr;
  ASSERT_EQ(Create(), SWV_OK);
  EXPECT_EQ(engine->codegen.ulBridgeEnabled, 0u);
  EXPECT_EQ(g_compiler.live, 0);
}

// ---- programs through the compiler ----


class SwvCompilerPath : public SwvCreate {
 protected:
  void SetUp() override {
    SwvCreate::SetUp();
    WithBridge();
    // The lists now come from the bridge's allocate service, so one that is not given back shows
    // up as a live block in the pool.
    g_compiler.bOwnMemory = true;
    ASSERT_EQ(Create(), SWV_OK);
    tokens = TransformTokens();
  }
  DWORD Register() {
    SwvProgramDesc& d = engine->requests.registration;
    // The request is cleared before each registration, which also wipes the engine pointer set at
    // creation, so that is written again.
    d = {};
    d.pEngine = engine;
    d.pTokens = tokens.data();
    d.cjTokens = static_cast<DWORD>(4 * tokens.size());
    const DWORD s = dSwvRegisterProgram(&engine->compileState, &d);
    // The record is remembered for TearDown. After a failed registration it must be null, or
    // TearDown would release it.
    record = d.pRecord;
    return s;
  }
  void TearDown() override {
    if (record) {
      // The program is released while the engine still exists; the base class destroys the engine
      // only afterwards.
      SwvReleaseDesc r{engine, record};
      EXPECT_EQ(vSwvReleaseProgram(&r, &engine->compileState), SWV_OK);
    }
    SwvCreate::TearDown();
  }
  static SwvIlInstr Literal(DWORD reg, const float (&v)[4]) {
    // The compiler's literal declaration: a literal register, the values in words 7-10.
    Il l(121, ulSwvIlReg(SWV_RT_LITERAL, reg), 0);
    std::memcpy(&l.in.aulWord[7], v, 16);
    return l;
  }
  std::vector<DWORD> tokens;
  SwvProgramRecord* record = nullptr;
};

// The shader compiler itself behind the bridge: it takes the bridge's create record, and a program
// registered through it leaves nothing of the compiler's or the bridge's allocated, whatever it answers.
TEST_F(SwvCreate, TheShaderCompilerBehindTheBridgeKeepsNothingOfItsCompiles) {
  // The bits and entries are set by hand here, because WithBridge would install the test compiler.
  p.ulModeFlags |= SWV_MODE_BRIDGE;
  p.pfnCompilerCreate = pSwvCompilerCreate;
  p.pfnCompilerCompile = dSwvCompilerCompile;
  p.pfnCompilerDestroy = dSwvCompilerDestroy;
  ASSERT_EQ(Create(), SWV_OK);
  ASSERT_NE(engine->codegen.hCompiler, nullptr) << "the create record's services are the ones it needs";
  std::vector<DWORD> tokens = TransformTokens();
  // Counted after the engine was made, so only blocks belonging to the registration can raise the
  // number.
  const size_t live = pool().live.size();
  SwvProgramDesc& d = engine->requests.registration;
  d = {};
  d.pEngine = engine;
  d.pTokens = tokens.data();
  d.cjTokens = static_cast<DWORD>(4 * tokens.size());
  const DWORD st = dSwvRegisterProgram(&engine->compileState, &d);
  // Both outcomes are allowed, since the test is about memory. A success must be released, and a
  // refusal must leave no record.
  if (st == SWV_OK) {
    SwvReleaseDesc r{engine, d.pRecord};
    EXPECT_EQ(vSwvReleaseProgram(&r, &engine->compileState), SWV_OK);
  } else {
    EXPECT_EQ(d.pRecord, nullptr);
  }
  EXPECT_LE(pool().live.size(), live) << "a compile keeps none of its blocks";
  EXPECT_EQ(dSwvDestroy(engine), SWV_OK);
  // The engine was destroyed here to look at the pool, so the pointer is cleared to keep TearDown
  // from doing it again.
  engine = nullptr;
  EXPECT_TRUE(pool().live.empty());
}

TEST_F(SwvCompilerPath, AProgramIsBuiltFromTheCompilersRecords) {
  const float lit[4] = {1.5f, 2.5f, 3.5f, 4.5f};
  // A literal, then a value through a temporary of the compiler's numbering.
  g_compiler.list = {Literal(64, lit), Il(71, R(4097)).src(0, V(0)), Il(71, O(0)).src(0, R(4097))};
  ASSERT_EQ(Register(), SWV_OK);
  ASSERT_NE(record, nullptr);
  const SwvVariantWork& w0 = engine->compileState.aWork[0];
  ASSERT_EQ(w0.ulInstructionCount, 3u);
  const auto* list = reinterpret_cast<const SwvIlInstr*>(w0.aBuffers[SWV_VW_INSTRUCTIONS].pbData);
  // The literal record is taken as it came; the temporary lands in the top of the file, written then read.
  EXPECT_EQ(std::memcmp(&list[0], &g_compiler.list[0], sizeof(SwvIlInstr)), 0);
  // The compiler's temporary 4097 is renumbered to the first of the SWV_REMAP_SLOTS registers at
  // the end of the temporaries. The write and the later read must both get the same new number.
  const DWORD temp = engine->execContext.aulLimits[SWV_L_TEMPS] - SWV_REMAP_SLOTS;
  EXPECT_EQ(ulSwvIlDest(list[1]), R(temp));
  EXPECT_EQ(pSwvIlSource(list[2], 0)[0], R(temp));
  // Four components of the temporary and four of the output make 8; the literal record adds none.
  EXPECT_EQ(w0.ulWrittenComponents, 8u);
  EXPECT_NE(w0.flFlags & SWV_VW_PARSED, 0u);
  const SwvBuffer& table = w0.aBuffers[SWV_VW_LITERAL_TABLE];
  // Literal register 64 is the 65th row of 16 bytes, so the table must reach 1040 bytes, and the
  // values start at byte 1024.
  ASSERT_GE(table.cjUsed, 65u * 16);
  EXPECT_EQ(std::memcmp(table.pbData + 64 * 16, lit, 16), 0);
  EXPECT_EQ(w0.ulOutputWriteCount, 1u);
  // Each variant asked the compiler in its own mode: option 13 for the position part, 14 for the rest.
  ASSERT_FALSE(g_compiler.optionWords.empty());
  // The first compile is for variant 0 and carries neither option.
  EXPECT_EQ(g_compiler.optionWords[0], 0u);
  for (size_t k = 1; k < g_compiler.optionWords.size(); ++k)
    EXPECT_EQ(g_compiler.optionWords[k], k == 1 ? 1u << 13 : 1u << 14);
}

TEST_F(SwvCompilerPath, RefusalsFailTheRegistrationAndFreeTheLists) {
  g_compiler.list = {Il(71, O(0)).src(0, V(0))};
  struct Row {
    DWORD result, status;
    bool handOver;  // the compile fails after handing its list over: the bridge gives it back
  };
  // The same two results are tried without and with a list handed over, and the status must not
  // depend on that.
  for (const Row& r : {Row{4, SWV_ERR_UNSUPPORTED, false}, Row{9, SWV_ERR_MISSING, false},
                       Row{4, SWV_ERR_UNSUPPORTED, true}, Row{9, SWV_ERR_MISSING, true}}) {
    SCOPED_TRACE(testing::Message() << r.result << (r.handOver ? " handed over" : ""));
    g_compiler.ulCompileResult = r.result;
    g_compiler.bHandOverOnFailure = r.handOver;
    const size_t live = pool().live.size();
    EXPECT_EQ(Register(), r.status);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(pool().live.size(), live);
  }
  // A record the engine cannot take (an opcode past its table) is refused, not compiled.
  g_compiler.ulCompileResult = 0;
  g_compiler.list = {Il(300, O(0)).src(0, V(0))};
  const size_t live = pool().live.size();
  // The compile itself succeeds here and the engine turns down the record, so the list the
  // compiler handed over must be released on this path too.
  EXPECT_EQ(Register(), SWV_ERR_INVALID);
  EXPECT_EQ(pool().live.size(), live);
}

TEST_F(SwvCompilerPath, APositionPartThatLoopsMarksTheProgram) {
  // Variant 1 is the position part: a record that opcode 86 reads twice from one source does not count.
  Il same(86, R(1));
  // Both sources are v0, so this instruction must not set the mark.
  same.src(0, V(0)).src(1, V(0));
  g_compiler.list = {same, Il(71, O(0)).src(0, V(0))};
  // The variants are built without a registration, so the token stream is placed where the parse
  // of work area 0 would have left it.
  engine->compileState.aWork[0].parse.pTokens = tokens.data();
  engine->compileState.aWork[0].parse.ulTokenCount = static_cast<DWORD>(tokens.size());
  // Mask 0x2 builds variant 1 alone, the only one of the two tried here that may set the mark.
  ASSERT_EQ(dSwvBuildVariants(&engine->compileState, 0x2), SWV_OK);
  EXPECT_EQ(engine->compileState.flOutFlags & 0x80000000u, 0u);
  Il differ(86, R(1));
  // With v0 and v1 as its sources the same opcode counts, and building variant 1 again sets the
  // top bit of flOutFlags.
  differ.src(0, V(0)).src(1, V(1));
  g_compiler.list = {differ, Il(71, O(0)).src(0, V(0))};
  ASSERT_EQ(dSwvBuildVariants(&engine->compileState, 0x2), SWV_OK);
  EXPECT_NE(engine->compileState.flOutFlags & 0x80000000u, 0u);
  // Variant 0 of the same records leaves the mark alone.
  engine->compileState.flOutFlags = 0;
  // The list still holds the differing sources and the flags were cleared, so a bit found now
  // could only come from building variant 0.
  ASSERT_EQ(dSwvBuildVariants(&engine->compileState, 0x1), SWV_OK);
  EXPECT_EQ(engine->compileState.flOutFlags & 0x80000000u, 0u);
}

}  // namespace

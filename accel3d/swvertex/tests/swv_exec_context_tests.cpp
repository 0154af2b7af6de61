// Execution context: layout of the register files, the constant pool, constant writes and bindings.
#include <gtest/gtest.h>

#include <cstring>

#include "swv_test_support.h"
#include "swvertex/swv_draw_binding.h"
#include "swvertex/swv_exec_context.h"

using namespace swvtest;

namespace {

// The index into this array is a SWV_L_ constant. Entry 3 is the number of temporaries (4096),
// entry 5 the float constants per bank (256) and entry 12 the banks (2). Sizes expected further
// down, such as 322176, follow from these values.
constexpr DWORD kCreationLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};

// Holds one context per test. Tests that need several call TearDown and SetUp themselves, which
// must stay paired because ctx dangles between the two.
class SwvContext : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPool();
    cb = Callbacks();
    ctx = new SwvExecContext{};
  }
  void TearDown() override {
    // Releases what the context owns but not the structure itself, so the delete still follows. It
    // also runs on contexts whose init was refused.
    vSwvFreeExecContext(ctx);
    delete ctx;
    EXPECT_TRUE(pool().live.empty()) << pool().live.size() << " blocks left";
    EXPECT_FALSE(pool().badFree);
  }
  // Passes no interpreter and no emitter. The number of copies comes from workers and modeFlags,
  // the part sizes from threadParam.
  DWORD Init(DWORD workers, DWORD modeFlags = 0, const DWORD* limits = kCreationLimits, DWORD threadParam = 0) {
    SwvWorkerInfo info{nullptr, workers, threadParam};
    return dSwvInitCompileContext(nullptr, modeFlags, ctx, limits, &cb, nullptr, &info);
  }
  DWORD Float(DWORD first, DWORD count, const void* data, DWORD bank = 0) {
    SwvConstantWrite w{nullptr, bank, first, count, data};
    return dSwvWriteConstants(&w, ctx);
  }
  // Registers are 16 bytes apart and banks follow each other directly: register 10 of bank 1 lies
  // (256 + 10) * 16 = 4256 bytes into the float region.
  const float* FloatReg(DWORD copy, DWORD bank, DWORD reg) {
    return reinterpret_cast<const float*>(ctx->apbCopy[copy] + ctx->alRegionOffset[SWV_RT_FLOAT] +
                                          (bank * ctx->aulLimits[SWV_L_FLOAT_CONSTS] + reg) * 16);
  }
  // The pool starts at offset 0 of a copy, so no region offset is added.
  const DWORD* Pool(DWORD copy, DWORD entry) {
    return reinterpret_cast<const DWORD*>(ctx->apbCopy[copy] + entry * 16);
  }

  SwvCallbacks cb{};
  SwvExecContext* ctx = nullptr;
};

TEST_F(SwvContext, RegionOffsetsForSampleLimits) {
  // The float region counts one spare register per bank and 64 bytes per register: 2 * 257 * 64 =
  // 0x8080 takes the first layout from 0x1600 to 0x9680, and 1 * 8 * 64 = 0x200 takes the second
  // to 0x1800.
  const struct {
    DWORD limits[13];
    // The temporaries have 32 registers on top of their limit. (4096 + 32) * 64 = 0x40800 leads
    // from 0xA080 to 0x4A880; with a limit of 0 there remain 0x800 bytes, from 0x1BC0 to 0x23C0.
    LONG float1, addr3, int2, bool0, loop6, input5, output11, temp4, literal32;
    DWORD copy;
  } kLayouts[] = {
      {{16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2},
       0x1600, 0x9680, 0x96C0, 0x97C0, 0x9800, 0x9880, 0x9C80, 0xA080, 0x4A880, 322176},
      // One bank, few registers: the aligned regions round up.
      {{8, 8, 8, 0, 1, 7, 4, 8, 2, 3, 1, 15, 1},
       0x1600, 0x1800, 0x1840, 0x1860, 0x186C, 0x18C0, 0x1AC0, 0x1BC0, 0x23C0, 64 * (4 + 32 + 8) + 64 * (8 + 1) + 12 + 32 + 32 + 0x5800},
  };
  for (const auto& l : kLayouts) {
    TearDown();
    SetUp();
    ASSERT_EQ(Init(0, 0, l.limits), SWV_OK);
    const LONG* r = ctx->alRegionOffset;
    EXPECT_EQ(r[SWV_RT_POOL], 0);
    EXPECT_EQ(r[SWV_RT_NUMBER], 0);
    EXPECT_EQ(r[SWV_RT_FLOAT], l.float1);
    EXPECT_EQ(r[SWV_RT_ADDRESS], l.addr3);
    EXPECT_EQ(r[SWV_RT_INT], l.int2);
    EXPECT_EQ(r[SWV_RT_BOOL], l.bool0);
    EXPECT_EQ(r[SWV_RT_LOOP], l.loop6);
    EXPECT_EQ(r[SWV_RT_INPUT], l.input5);
    EXPECT_EQ(r[SWV_RT_OUTPUT], l.output11);
    EXPECT_EQ(r[SWV_RT_TEMP], l.temp4);
    EXPECT_EQ(r[SWV_RT_LITERAL], l.literal32);
    // Register types without a region hold -1, since 0 is a valid offset and already belongs to
    // the pool.
    EXPECT_EQ(r[7], -1);
    EXPECT_EQ(r[31], -1);
    EXPECT_EQ(ctx->cjCopy, l.copy);
    EXPECT_LE(static_cast<DWORD>(l.literal32) + SWV_LITERAL_REGION_BYTES, ctx->cjCopy);
  }
}

TEST_F(SwvContext, CopiesFollowTheWorkers) {
  // There is one copy more than workers, capped at 4, so 7 workers still give 4. Mode bit 0x10000
  // holds it to a single copy, unless 0x40000 is set as well, as in 0x50000.
  const struct {
    DWORD workers, modeFlags, copies;
  } kCases[] = {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 0, 4}, {7, 0, 4}, {3, 0x10000, 1}, {3, 0x50000, 4}};
  for (const auto& c : kCases) {
    TearDown();
    SetUp();
    ASSERT_EQ(Init(c.workers, c.modeFlags), SWV_OK);
    EXPECT_EQ(ctx->ulCopies, c.copies) << c.workers << " workers";
    DWORD cjBatch = 0, cjCopy = 0;
    const DWORD cjBlock = ulSwvWorkerBlockSize(ctx, nullptr, &cjBatch, &cjCopy);
    // A copy and its batch record take 322176 + 2496 = 324672 bytes. Copies after the first start
    // on a 4096-byte boundary and need up to that much slack, so two copies come to 653440 bytes.
    EXPECT_EQ(cjBlock, c.copies * (322176 + 2496) + (c.copies - 1) * 4096);
    EXPECT_EQ(cjBatch, 2496u);
    const BYTE* end = ctx->workerBlock.pbData + ctx->workerBlock.cjCapacity;
    for (DWORD i = 0; i < c.copies; ++i) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx->apbCopy[i]) % (i ? 4096 : 64), 0u);
      EXPECT_EQ(ctx->apbBatch[i], ctx->apbCopy[i] + 322176);
      EXPECT_LE(ctx->apbBatch[i] + 2496, end);
      // Every copy holds the pool.
      EXPECT_EQ(Pool(i, 94)[3], 0xFFFFFFFFu);
    }
    for (DWORD i = c.copies; i < SWV_MAX_COPIES; ++i) EXPECT_EQ(ctx->apbCopy[i], nullptr);
  }
}

TEST_F(SwvContext, PartSizesFromTheThreadParameter) {
  // The low half is the vertices per part and the high half the primitives. A value of zero
  // selects the defaults checked below.
  ASSERT_EQ(Init(1, 0, kCreationLimits, 100 | 3000 << 16), SWV_OK);
  EXPECT_EQ(ctx->ulVerticesPerPart, 100u);
  EXPECT_EQ(ctx->ulPrimitivesPerPart, 3000u);
  TearDown();
  SetUp();
  ASSERT_EQ(Init(1), SWV_OK);
  EXPECT_EQ(ctx->ulVerticesPerPart, 256u);
  EXPECT_EQ(ctx->ulPrimitivesPerPart, 32768u);
}

TEST_F(SwvContext, ConstantPoolAndBatchDefaults) {
  ASSERT_EQ(Init(1), SWV_OK);
  // Lanes are given as bit patterns because the pool mixes floats and integers: entry 78 is 1.0f,
  // entry 181 the integers 0 to 3.
  const struct {
    DWORD entry;
    DWORD lanes[4];
  } kPool[] = {
      {72, {0xBF800000, 0xBF800000, 0xBF800000, 0xBF800000}}, {78, {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000}},
      {86, {0, 0xC1E00000, 0, 0xC1E00000}},                   {100, {4128, 4128, 4128, 4128}},
      {105, {257 * 16, 257 * 16, 257 * 16, 257 * 16}},         {107, {0x43810000, 0x43810000, 0x43810000, 0x43810000}},
      {119, {0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF}}, {135, {0x39658676, 0x39658676, 0x39658676, 0x39658676}},
      {157, {0x451C3B82, 0x451C3B82, 0x451C3B82, 0x451C3B82}}, {158, {2, 2, 2, 2}},
      {173, {65536, 65536, 65536, 65536}},                     {176, {257, 257, 257, 257}},
      {181, {0, 1, 2, 3}},                                     {190, {4, 4, 4, 4}},
      {5, {0, 0, 0, 0}},                                       {175, {0, 0, 0, 0}},
  };
  // One worker gives two copies. memcmp compares bits, which a float comparison could not do for
  // patterns such as 0xFFFFFFFF, a NaN.
  for (DWORD copy = 0; copy < 2; ++copy)
    for (const auto& p : kPool) EXPECT_EQ(memcmp(Pool(copy, p.entry), p.lanes, 16), 0) << "entry " << p.entry;
  const float* guard = reinterpret_cast<const float*>(ctx->apbBatch[0] + SWV_BR_GUARD_BAND);
  const float* viewport = reinterpret_cast<const float*>(ctx->apbBatch[0] + SWV_BR_VIEWPORT);
  EXPECT_FLOAT_EQ(guard[15], 1.0f);
  EXPECT_FLOAT_EQ(viewport[8], 1.0f);
  EXPECT_FLOAT_EQ(viewport[12], 0.0f);
}

TEST_F(SwvContext, FloatConstantsReachEveryCopyWithinBounds) {
  ASSERT_EQ(Init(3), SWV_OK);
  // One register more than a bank holds, so the 257-register request below has real data behind it
  // and is refused for its range alone.
  std::vector<float> data(257 * 4);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i + 1);
  ASSERT_EQ(Float(0, 256, data.data()), SWV_OK);  // ends exactly at L5 - 1
  EXPECT_EQ(Float(0, 257, data.data()), SWV_ERR_INVALID);
  EXPECT_EQ(Float(1, 256, data.data()), SWV_ERR_INVALID);
  // In 32 bits the sum is 0x10, which a plain check of first + count against 256 would accept.
  EXPECT_EQ(Float(0xFFFFFFF0u, 32, data.data()), SWV_ERR_INVALID);  // first + count wraps
  EXPECT_EQ(Float(0, 1, data.data(), 2), SWV_ERR_INVALID);          // bank beyond L12
  ASSERT_EQ(Float(10, 1, data.data(), 1), SWV_OK);
  EXPECT_EQ(ctx->ulFloatBank, 1u);
  for (DWORD copy = 0; copy < 4; ++copy) {
    // Register 255, lane 3 is element 255 * 4 + 3 = 1023 of the data, which holds 1024.
    EXPECT_FLOAT_EQ(FloatReg(copy, 0, 255)[3], 1024.0f);
    EXPECT_FLOAT_EQ(FloatReg(copy, 1, 10)[0], 1.0f);
    for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(FloatReg(copy, 0, 256)[lane], 0.0f);  // the spare register
  }
}

TEST_F(SwvContext, IntegerAndBooleanConstants) {
  ASSERT_EQ(Init(1), SWV_OK);
  DWORD ints[16 * 4], bools[16];
  for (DWORD i = 0; i < 64; ++i) ints[i] = i;
  for (DWORD i = 0; i < 16; ++i) bools[i] = 100 + i;
  // Registers 14 and 15 are the last two of 16. Raising the count to 3 would reach register 16.
  SwvConstantWrite w{nullptr, 0, 14, 2, ints};
  EXPECT_EQ(dSwvWriteConstantsInt(&w, ctx), SWV_OK);
  w.ulCount = 3;
  EXPECT_EQ(dSwvWriteConstantsInt(&w, ctx), SWV_ERR_INVALID);
  SwvConstantWrite b{nullptr, 0, 15, 1, bools};
  EXPECT_EQ(dSwvWriteConstantsBool(&b, ctx), SWV_OK);
  b.ulCount = 2;
  EXPECT_EQ(dSwvWriteConstantsBool(&b, ctx), SWV_ERR_INVALID);
  // A first register that makes first + count wrap.
  SwvConstantWrite wrap{nullptr, 0, 0xFFFFFFFF, 2, ints};
  EXPECT_EQ(dSwvWriteConstantsInt(&wrap, ctx), SWV_ERR_INVALID);
  EXPECT_EQ(dSwvWriteConstantsBool(&wrap, ctx), SWV_ERR_INVALID);
  for (DWORD copy = 0; copy < 2; ++copy) {
    const DWORD* i15 = reinterpret_cast<const DWORD*>(ctx->apbCopy[copy] + ctx->alRegionOffset[SWV_RT_INT] + 15 * 16);
    // The write began at register 14, so register 15 received ints[4] to ints[7].
    EXPECT_EQ(i15[3], 7u);
    const DWORD* b15 = reinterpret_cast<const DWORD*>(ctx->apbCopy[copy] + ctx->alRegionOffset[SWV_RT_BOOL] + 15 * 4);
    EXPECT_EQ(*b15, 100u);
    EXPECT_EQ(b15[1], 0u);  // the loop region that follows is untouched
  }
}

TEST_F(SwvContext, BindingsKeepTheActiveLists) {
  ASSERT_EQ(Init(0), SWV_OK);
  SwvBindRequest r{};
  // The request is reused, and the stride follows the bound flag: 12 when bound, 0 when not.
  auto bind = [&](DWORD kind, DWORD index, DWORD bound) {
    r.ulKind = kind;
    r.ulIndex = index;
    r.binding.ulBound = bound;
    r.binding.cjStride = 12 * bound;
    return dSwvBindInput(ctx, &r);
  };
  EXPECT_EQ(bind(0, 3, 1), SWV_OK);
  EXPECT_EQ(bind(0, 3, 1), SWV_OK);  // twice: one entry
  EXPECT_EQ(bind(0, 5, 1), SWV_OK);
  EXPECT_EQ(bind(0, 9, 1), SWV_OK);
  EXPECT_EQ(ctx->ulActiveInputs, 3u);
  EXPECT_EQ(bind(0, 5, 0), SWV_OK);
  ASSERT_EQ(ctx->ulActiveInputs, 2u);
  // Removing 5 from the middle closes the gap and keeps the order, so 9 moves from place 2 to
  // place 1. The binding itself stays in the slot of its index, as aInputs[9] shows.
  EXPECT_EQ(ctx->aulActiveInputs[0], 3u);
  EXPECT_EQ(ctx->aulActiveInputs[1], 9u);
  EXPECT_EQ(bind(0, 7, 0), SWV_OK);  // never bound: list unchanged
  EXPECT_EQ(ctx->ulActiveInputs, 2u);
  EXPECT_EQ(ctx->aInputs[9].cjStride, 12u);
  EXPECT_EQ(bind(1, 15, 1), SWV_OK);
  EXPECT_EQ(ctx->ulActiveOutputs, 1u);
  EXPECT_EQ(bind(0, 16, 1), SWV_ERR_INVALID);
  EXPECT_EQ(bind(1, 16, 1), SWV_ERR_INVALID);
  EXPECT_EQ(bind(2, 0, 1), SWV_ERR_INVALID);
}

TEST_F(SwvContext, RelayoutKeepsOrRefuses) {
  ASSERT_EQ(Init(1), SWV_OK);
  float c[4] = {5, 6, 7, 8};
  ASSERT_EQ(Float(4, 1, c), SWV_OK);
  BYTE* block = ctx->workerBlock.pbData;
  const DWORD extents[3] = {0, 40, 50};
  ASSERT_EQ(dSwvLayoutRegisterFiles(ctx, extents), SWV_OK);
  EXPECT_EQ(ctx->workerBlock.pbData, block);
  EXPECT_FLOAT_EQ(FloatReg(1, 0, 4)[2], 7.0f);
  // The stored extents are shifted against the ones passed in: entry 1 takes the third value, 50,
  // and not the second.
  EXPECT_EQ(ctx->aulExtents[1], 50u);
  // Growing would drop the constants written: refused, nothing changed.
  ctx->aulLimits[SWV_L_TEMPS] += 4096;
  // 4096 more temporaries need 4096 * 64 = 262144 more bytes per copy, more than the block has. A
  // new block would hold none of the constants, and the context keeps no other record of them
  // here.
  EXPECT_EQ(dSwvLayoutRegisterFiles(ctx, extents), SWV_ERR_INVALID);
  EXPECT_EQ(ctx->workerBlock.pbData, block);
  // Put back so that the limits describe the existing block again.
  ctx->aulLimits[SWV_L_TEMPS] -= 4096;
}

TEST_F(SwvContext, RelayoutGrowsBeforeConstants) {
  ASSERT_EQ(Init(0), SWV_OK);
  const DWORD before = ctx->workerBlock.cjCapacity;
  ctx->aulLimits[SWV_L_TEMPS] += 4096;
  const DWORD extents[3] = {};
  ASSERT_EQ(dSwvLayoutRegisterFiles(ctx, extents), SWV_OK);
  EXPECT_GT(ctx->workerBlock.cjCapacity, before);
  // The capacity grows from the first size in steps of 4096, so the remainder is unchanged.
  EXPECT_EQ(ctx->workerBlock.cjCapacity % 4096, (SWV_BUF_FIRST_CAPACITY) % 4096);
  EXPECT_EQ(pSwvBlockHeader(ctx->workerBlock.pbData)->flFlags & SWV_BLOCK_NOT_OWNED, SWV_BLOCK_NOT_OWNED);
  // The new block starts without the pool, so the layout has to write it again.
  EXPECT_EQ(Pool(0, 78)[0], 0x3F800000u);
  EXPECT_EQ(pool().live.size(), 7u);  // block, five buffers, routine code
}

TEST_F(SwvContext, EveryAllocationFailureIsOutOfMemoryWithoutLeaks) {
  for (int ok = 0; ok < 9; ++ok) {
    TearDown();
    SetUp();
    // Set after SetUp, because ResetPool starts the counters afresh. Init needs nine allocations,
    // so letting 0 to 8 through must fail. The TearDown at the top of the next pass checks the
    // previous failure for leaks.
    pool().failAfter = ok;
    EXPECT_EQ(Init(1), SWV_ERR_NOMEMORY) << ok;
  }
  TearDown();
  SetUp();
  pool().failAfter = 9;
  EXPECT_EQ(Init(1), SWV_OK);
  EXPECT_EQ(pool().allocs[1], 1);  // the routine buffer comes from the second pool
  EXPECT_EQ(pSwvBlockHeader(ctx->routineCode.pbData)->flFlags, SWV_BLOCK_SECOND_POOL);
}

TEST_F(SwvContext, BadLimitsAreRefused) {
  DWORD limits[13];
  memcpy(limits, kCreationLimits, sizeof limits);
  limits[SWV_L_FLOAT_CONSTS] = 0;  // no spare register to keep at zero
  EXPECT_EQ(Init(0, 0, limits), SWV_ERR_INVALID);
  memcpy(limits, kCreationLimits, sizeof limits);
  limits[SWV_L_IN_BINDINGS] = 17;
  EXPECT_EQ(Init(0, 0, limits), SWV_ERR_INVALID);
  memcpy(limits, kCreationLimits, sizeof limits);
  // 0x10000000 * 64 is 2^34, which wraps to 0 in 32 bits. Without a check the copy would look
  // small instead of too large.
  limits[SWV_L_TEMPS] = 0x10000000;  // a copy too large to address
  EXPECT_EQ(Init(0, 0, limits), SWV_ERR_INVALID);
}

TEST_F(SwvContext, BatchTableFollowsTheLevel) {
  const struct {
    bool interpreted;
    DWORD caps;  // 0: no emitter
    // The interpreter outranks the level: the third case has SSE2 and still gets the basic table.
    // Without it SSE2 gives the full table, SSE the four-kind one, and no emitter the basic one.
    const SwvBatchTable* table;
  } kCases[] = {{false, SWV_CAP_SSE | SWV_CAP_SSE2, &SwvBatchTableFull},
                {false, SWV_CAP_SSE, &SwvBatchTableFourKind},
                {true, SWV_CAP_SSE | SWV_CAP_SSE2, &SwvBatchTableBasic},
                {false, 0, &SwvBatchTableBasic}};
  for (const auto& c : kCases) {
    TearDown();
    SetUp();
    SwvEmitter e{};
    if (c.caps) {
      ASSERT_EQ(dSwvInitCpuLevel(c.caps, &e, &cb, 0, ctx), SWV_OK);
    }
    int interpreter = 0;
    ASSERT_EQ(dSwvInitCompileContext(c.interpreted ? &interpreter : nullptr, 0, ctx, kCreationLimits, &cb,
                                     c.caps ? &e : nullptr, nullptr),
              SWV_OK);
    EXPECT_EQ(ctx->pBatchTable, c.table) << c.caps;
    // The emitter's blocks come from the same pool, so they must be gone before the next TearDown
    // looks for live ones.
    vSwvEmitterFree(&e);
  }
  // Kinds beyond the lists: only the full table has an entry for them.
  EXPECT_EQ(SwvBatchTableBasic.apfnKind[4](ctx), SWV_ERR_INVALID);
  EXPECT_EQ(SwvBatchTableFourKind.apfnKind[12](ctx), SWV_ERR_INVALID);
  EXPECT_EQ(SwvBatchTableFull.apfnKind[12], &dSwvBatchConverted);
}

// Adds a draw record with one bound variant, and a second-stage variant, both reading from one
// literal array. In these tests variant index 1 reaches the bound variant and 6 the second stage.
class SwvProgramTables : public SwvContext {
 protected:
  void Prepare(DWORD variantIndex) {
    ASSERT_EQ(Init(1), SWV_OK);
    // Values count up from 1, so table register r, lane n holds 4 * r + n + 1 and a misplaced copy
    // shows in the number.
    for (DWORD i = 0; i < 1024 * 4; ++i) literals[i] = static_cast<float>(i + 1);
    bound.pCompiled = &variant;
    draw.apBound[1] = &bound;
    variant.pLiteralTable = reinterpret_cast<const BYTE*>(literals);
    variant.ulLiteralCount = 3;
    second.pLiteralTable = reinterpret_cast<const BYTE*>(literals + 40);
    second.ulLiteralCount = 1;
    // Run parameters are 32-bit words that carry pointers, so this works where object addresses
    // fit in a DWORD, as on the 32-bit target. The objects are fixture members and outlive the
    // calls.
    ctx->aulRunParams[SWV_RP_BINDING] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&draw));
    ctx->aulRunParams[SWV_RP_SECOND_STAGE] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&second));
    ctx->ulVariantIndex = variantIndex;
  }
  const float* Literal(DWORD copy, DWORD reg) {
    return reinterpret_cast<const float*>(ctx->apbCopy[copy] + ctx->alRegionOffset[SWV_RT_LITERAL] + reg * 16);
  }
  float literals[1024 * 4];
  SwvCompiledVariant variant{}, second{};
  SwvBoundVariant bound{};
  SwvDrawRecord draw{};
};

TEST_F(SwvProgramTables, LiteralsGoToRegisterOneOfEveryCopy) {
  Prepare(1);
  ASSERT_EQ(dSwvLoadProgramLiterals(ctx), SWV_OK);
  for (DWORD copy = 0; copy < 2; ++copy) {
    EXPECT_EQ(Literal(copy, 0)[3], 0.0f);
    EXPECT_EQ(Literal(copy, 1)[0], 1.0f);
    // Three registers hold 12 floats and go to registers 1 to 3. Register 0 and register 4 keep
    // their zeros.
    EXPECT_EQ(Literal(copy, 3)[3], 12.0f);
    EXPECT_EQ(Literal(copy, 4)[0], 0.0f);
  }
  ctx->ulVariantIndex = 6;  // the second stage
  ASSERT_EQ(dSwvLoadProgramLiterals(ctx), SWV_OK);
  EXPECT_EQ(Literal(1, 1)[0], 41.0f);
  // A load overwrites just the registers it brings: 5 is the first lane of the second register
  // from the load before. Code must not expect zeros behind a shorter table.
  EXPECT_EQ(Literal(1, 2)[0], 5.0f);  // only one register this time
  EXPECT_EQ(dSwvLoadProgramTable(ctx), SWV_OK);
}

TEST_F(SwvProgramTables, TablesThatDoNotFitAreRefused) {
  Prepare(1);
  // Registers 1 to 1023 are the most that fit, because the region has 1024 and register 0 is left
  // free.
  variant.ulLiteralCount = 1023;  // fills the region to its end
  ASSERT_EQ(dSwvLoadProgramLiterals(ctx), SWV_OK);
  EXPECT_EQ(Literal(1, 1023)[3], 1023.0f * 4);
  const float before = Literal(0, 1)[0];
  // The table is shifted by one register, so a copy that began before the refusal would turn
  // register 1 from 1 into 5.
  variant.pLiteralTable = reinterpret_cast<const BYTE*>(literals + 4);
  variant.ulLiteralCount = 1024;
  EXPECT_EQ(dSwvLoadProgramLiterals(ctx), SWV_ERR_INVALID);
  EXPECT_EQ(Literal(0, 1)[0], before);
  // Constant-block values have no room in the copies.
  const DWORD values[4] = {};
  variant.pConstBlockValues = values;
  EXPECT_EQ(dSwvLoadProgramTable(ctx), SWV_ERR_UNSUPPORTED);
  // No program to load from.
  ctx->ulVariantIndex = 2;
  EXPECT_EQ(dSwvLoadProgramLiterals(ctx), SWV_ERR_INVALID);
  EXPECT_EQ(dSwvLoadProgramTable(ctx), SWV_ERR_INVALID);
  ctx->aulRunParams[SWV_RP_BINDING] = 0;
  ctx->ulVariantIndex = 1;
  EXPECT_EQ(dSwvLoadProgramLiterals(ctx), SWV_ERR_INVALID);
}

// Generated code addresses the regions by displacement from the copy base in ebx.
TEST_F(SwvContext, GeneratedCodeReadsTheRegions) {
  ASSERT_EQ(Init(0), SWV_OK);
  float c[4] = {2, 3, 4, 5};
  ASSERT_EQ(Float(7, 1, c), SWV_OK);
  SwvEmitter e{};
  SwvBuffer ir{}, code{};
  ASSERT_EQ(dSwvInitCpuLevel(SWV_CAP_SSE, &e, &cb, 0, ctx), SWV_OK);
  ASSERT_EQ(dSwvBufInit(&ir, &cb, 0), SWV_OK);
  ASSERT_EQ(dSwvBufInit(&code, &cb, 0), SWV_OK);
  ASSERT_EQ(dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
  // out = c7 * pool(79) (2.0) + pool(78) (1.0), with ebx = copy base from the first argument.
  dSwvEmitDst(&e, SWV_X86_PUSH, Ptr(3));
  // After the push, the saved ebx is at esp and the return address at esp + 4, so the arguments
  // are at esp + 8 and esp + 12. ebx is pushed because the caller expects it back unchanged.
  dSwvEmit(&e, SWV_X86_MOV, Ptr(3), Mem(4, 8));
  dSwvEmit(&e, SWV_X86_MOV, R32(0), Mem(4, 12));
  dSwvEmit(&e, SWV_X86_MOVE16, Xmm(0), Mem(3, ctx->alRegionOffset[SWV_RT_FLOAT] + 7 * 16));
  // A memory operand of mulps or addps must be 16-byte aligned. The copy base is aligned to 64 and
  // pool entries are 16 bytes apart, so these displacements qualify.
  dSwvEmit(&e, SWV_X86_MULPS, Xmm(0), Mem(3, 79 * 16));
  dSwvEmit(&e, SWV_X86_ADDPS, Xmm(0), Mem(3, 78 * 16));
  // The result goes out with an unaligned store, since a local float array has no 16-byte
  // alignment guarantee.
  dSwvEmit(&e, SWV_X86_MOVUPS, Mem(0, 0), Xmm(0));
  dSwvEmitDst(&e, SWV_X86_POP, Ptr(3));
  vSwvEmitNoOperand(&e, SWV_X86_RET, 0, 0);
  ASSERT_GT(dSwvEncodeList(&code, &e, &ir), 0u);
  float out[4];
  reinterpret_cast<void (*)(BYTE*, float*)>(code.pbData)(ctx->apbCopy[0], out);
  // Lane 0 is 2 * 2 + 1 = 5 and lane 3 is 5 * 2 + 1 = 11, so a wrong register or pool entry would
  // show in the result.
  EXPECT_FLOAT_EQ(out[0], 5.0f);
  EXPECT_FLOAT_EQ(out[3], 11.0f);
  vSwvBufFree(&code);
  vSwvBufFree(&ir);
  vSwvEmitterFree(&e);
}

}  // namespace

// Draw binding: entries from a variant's input map and the declaration, staging offsets, the fetch-routine
// cache, the draw record and its release, and generated fetch routines run over real vertices.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "swv_frame_rig.h"
#include "swvertex/swv_analysis.h"
#include "swvertex/swv_draw_binding.h"
#include "swvertex/swv_fetch.h"

using namespace swvtest;

namespace {

constexpr DWORD kFloat1 = 0, kFloat2 = 1, kFloat3 = 2, kFloat4 = 3, kColour = 4;

// The packed operand names one component, and the tests compare a binding entry's register with
// component 0, since the entry keeps its components in a separate mask.
DWORD In(DWORD n, DWORD c) { return ulSwvIlReg(SWV_RT_INPUT, n, c); }

// Input map rows for register n's components in `mask`, one usage, one declaration code.
void Inputs(std::vector<SwvInputDecl>& map, DWORD n, DWORD mask, WORD usage, BYTE code = 1, BYTE use = 0x3) {
  // Adds one row for each set mask bit in component order, so mask 0x7 gives three rows with the
  // same usage. Binding is expected to fold such rows back into one entry with mask 0x7.
  for (DWORD c = 0; c < 4; ++c)
    if (mask & (1u << c)) map.push_back({code, use, usage, In(n, c)});
}

// Enters a generated 32-bit routine by its own register convention: the register copy in ebx and
// the batch record in esi. The routine hands results back only through memory, hence the "memory"
// clobber.
void CallFetch(const BYTE* fn, BYTE* copy, BYTE* batch) {
  // The operands are pinned to eax, ecx and edx, so the pushes cannot shift or overwrite them, and
  // being in-out they may come back changed. The other four registers are saved by hand, because
  // the caller's compiler relies on them and ebp cannot reliably be named as a clobber.
  asm volatile(
      "push %%ebx\n push %%esi\n push %%edi\n push %%ebp\n"
      "mov %0, %%ebx\n mov %1, %%esi\n call *%2\n"
      "pop %%ebp\n pop %%edi\n pop %%esi\n pop %%ebx\n"
      : "+a"(copy), "+c"(batch), "+d"(fn)
      :
      : "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
}

// Runs each parameterised test at one CPU level. A test calls Program, then Declare, then Bind or
// Bound, and may execute the resulting routine with CallFetch on the context's first batch record.
// Program, variants, map and declaration live in the fixture because descriptors and draw records
// refer to them by address. A second Declare overwrites the same decl object that earlier records
// point at, so after it only their already computed fields can be compared.
class SwvDrawBindingTest : public ::testing::TestWithParam<Level>, public CodegenRig {
 protected:
  void SetUp() override {
    Init(GetParam().caps);
    ctx->ulOutputDirect = SWV_CTX_OUTPUT_DIRECT;
    // The analysis state must exist before the compile state, which is given its address. TearDown
    // takes them down in the opposite order.
    ASSERT_EQ(dSwvAnalysisInit(0, &an, &cb), SWV_OK);
    cs = std::make_unique<SwvCompileState>();
    memset(cs.get(), 0, sizeof(SwvCompileState));
    ASSERT_EQ(dSwvCompileStateInit(cs.get(), 0, rec, &e, ctx, &ra, &an), SWV_OK);
    // The slot is pointer-typed but carries a plain mode number, so the value is widened to
    // pointer size and stored as one.
    rec->ops.apSlot[SWV_CG_MODE] = reinterpret_cast<void*>(uintptr_t{SWV_CG_MODE_FILLED});
    memset(variants, 0, sizeof variants);
  }
  void TearDown() override {
    // Releasing a record needs the compile state, so the draws go first. A test that releases a
    // record itself must empty this list, or the record would be released twice.
    for (SwvDrawRecord* r : draws) {
      SwvDrawReleaseDesc d{nullptr, r};
      EXPECT_EQ(vSwvReleaseDrawBinding(&d, cs.get()), SWV_OK);
    }
    dSwvCompileStateFree(cs.get());
    vSwvAnalysisDestroy(&an);
    Free();
  }
  // A program whose variants in `mask` all read `map`.
  void Program(const std::vector<SwvInputDecl>& m, DWORD mask = 0x1) {
    // The variants point into this copy, so it must not be resized once the pointers below are
    // taken.
    map = m;
    memset(&prog, 0, sizeof prog);
    prog.flFlags = mask;
    // All four variants are filled in, but only those in the mask are attached. The rest stay null
    // in the program, and their slot in the draw record is expected to be null too.
    for (DWORD j = 0; j < 4; ++j) {
      variants[j].pInputMap = map.data();
      variants[j].ulInputMapCount = static_cast<DWORD>(map.size());
      // A count other than 1 keeps the default variant away from the single-matrix fast path; the
      // tests of that path set 1 themselves.
      variants[j].ulInstructionCount = 3;
      if (mask & (1u << j)) prog.apVariants[j] = &variants[j];
    }
  }
  void Declare(std::vector<SwvElement> e) {
    // The vector is moved in before its data pointer is taken for the list below. An element's
    // position here is the number a usage selects when no remap table is given.
    elements = std::move(e);
    decl = {0, nullptr, elements.data(), static_cast<DWORD>(elements.size())};
  }
  // Compiles one draw and passes back both the status and the record pointer. The pointer is
  // copied out on failure as well, so tests can check that a failed call leaves it null.
  DWORD Bind(SwvDrawRecord** ppOut, DWORD offsetMode = SWV_OFFSETS_DECLARED, const DWORD* remap = nullptr,
             DWORD cjExtra = 0) {
    SwvDrawDesc d{0, &prog, &decl, remap, cjExtra, offsetMode, nullptr};
    const DWORD st = dSwvCompileForDraw(cs.get(), &d);
    // Only successful binds are queued for release in TearDown.
    if (st == SWV_OK) draws.push_back(d.pDrawOut);
    *ppOut = d.pDrawOut;
    return st;
  }
  // A function that returns a value cannot use a fatal assertion, so a failed bind yields null
  // here and the callers check for it.
  SwvDrawRecord* Bound(DWORD offsetMode = SWV_OFFSETS_DECLARED, const DWORD* remap = nullptr) {
    SwvDrawRecord* r = nullptr;
    EXPECT_EQ(Bind(&r, offsetMode, remap), SWV_OK);
    return r;
  }
  // The cache keeps its fill level in bytes, so the number of entries comes from dividing by the
  // entry size.
  DWORD CacheEntries() const { return cs->fetchCache.cjUsed / sizeof(SwvFetchCacheEntry); }
  const BYTE* Routine(LONG off) const { return ctx->routineCode.pbData + off; }
  // Four vertices are held side by side: a component is a row of four floats, and lane picks the
  // vertex. Lane 2 is therefore 8 bytes past the component's address.
  float& Reg(DWORD n, DWORD c, DWORD lane) {
    return *reinterpret_cast<float*>(ctx->apbCopy[0] + ulSwvRegisterAddress(ctx, In(n, c)) + 4 * lane);
  }

  std::unique_ptr<SwvCompileState> cs;
  SwvAnalysisState an{};
  std::vector<SwvInputDecl> map;
  SwvCompiledVariant variants[4];
  SwvProgramRecord prog{};
  std::vector<SwvElement> elements;
  SwvElementList decl{};
  std::vector<SwvDrawRecord*> draws;
};

// Fourteen input rows on seven registers become six entries: components of a register merge, and
// register 4 yields none. A usage without a present element turns into a default whose kind is the
// row's code.
TEST_P(SwvDrawBindingTest, EntriesSortedByOffsetWithDefaultsAndStreams) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0x7, 0);         // element 0: float3 at 12
  Inputs(m, 1, 0x3, 1);         // element 1: float2 at 0
  Inputs(m, 2, 0x1, 2);         // element 2: stream 3 at 4
  Inputs(m, 3, 0xF, 7, 1);      // no element: default kind 1
  Inputs(m, 4, 0x1, 8, 3);      // no element, code 3: no entry
  Inputs(m, 5, 0x3, 9, 2);      // no element: default kind 2
  Inputs(m, 6, 0x1, 3);         // element 3 is not present: default kind 1
  Program(m);
  // The first field marks an element as present and the index is the usage. Element 3 is marked
  // absent, so its stream 5 and its float4 type must not show up anywhere in the result.
  Declare({{1, 0, 12, kFloat3}, {1, 0, 0, kFloat2}, {1, 3, 4, kFloat1}, {0, 5, 0, kFloat4}});
  SwvDrawRecord* r = Bound();
  ASSERT_NE(r, nullptr);
  const SwvBoundVariant* v = r->apBound[0];
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(r->apBound[1], nullptr);
  struct Want {
    DWORD reg;
    BYTE kind, stream, mask;
    DWORD offset, type;
  };
  // Stable by offset: the defaults (offset 0) keep their input order after the float2.
  const Want want[] = {{1, 0, 0, 0x3, 0, kFloat2},  {3, 1, 0, 0xF, 0, 0}, {5, 2, 0, 0x3, 0, 0},
                       {6, 1, 0, 0x1, 0, 0},        {2, 0, 3, 0x1, 4, kFloat1}, {0, 0, 0, 0x7, 12, kFloat3}};
  ASSERT_EQ(v->ulEntries, std::size(want));
  for (DWORD i = 0; i < v->ulEntries; ++i) {
    const SwvBindingEntry& e = v->pEntries[i];
    EXPECT_EQ(e.ulRegister, In(want[i].reg, 0)) << i;
    EXPECT_EQ(e.ucKind, want[i].kind) << i;
    EXPECT_EQ(e.ucStream, want[i].stream) << i;
    EXPECT_EQ(e.ucMask, want[i].mask) << i;
    EXPECT_EQ(e.cjOffset, want[i].offset) << i;
    EXPECT_EQ(e.ulType, want[i].type) << i;
    EXPECT_EQ(e.ulStaging, 0u) << i;
  }
  // Only the fetched entries' streams count; a default marks none.
  ASSERT_EQ(v->ulUsedStreams, 2u);
  EXPECT_EQ(v->aulUsedStreams[0], 0u);
  EXPECT_EQ(v->aulUsedStreams[1], 3u);
  // A stream needs bytes up to the end of its furthest element, not the sum of sizes. On stream 0
  // the float2 ends at 8 and the float3 at 12 + 12 = 24; on stream 3 the float ends at 4 + 4 = 8.
  EXPECT_EQ(r->acjStreamBytes[0], 24u);
  EXPECT_EQ(r->acjStreamBytes[3], 8u);
  EXPECT_EQ(r->acjStreamBytes[5], 0u);
  EXPECT_EQ(v->pCompiled, &variants[0]);
  EXPECT_EQ(v->pDeclaration, &decl);
  EXPECT_EQ(v->lRoutineOffset, cs->aBindings[0].lRoutineOffset);
  EXPECT_GE(v->lRoutineOffset, 0);
  EXPECT_EQ(r->pProgram, &prog);
  // This is the record's size with no extra area; the extra-area test adds 40 bytes and expects
  // 288.
  EXPECT_EQ(r->cjSize, 248u);
  EXPECT_EQ(r->pvExtra, nullptr);
  EXPECT_EQ(cs->ulBindingsBuilt, 1u);
}

// With a table, the usage is an index into it and the value found there is the element number.
// Usage 5 thus reaches element 1, although the declaration has only two elements.
TEST_P(SwvDrawBindingTest, RemapTableNamesTheElementAndAUsagePastItGetsADefault) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0xF, 5);
  Inputs(m, 1, 0x3, 200);  // beyond the 64-entry table
  Program(m);
  Declare({{1, 0, 0, kFloat4}, {1, 1, 8, kFloat2}});
  DWORD remap[SWV_USAGE_REMAP_ENTRIES];
  // 0xFFFF is beyond the two elements, so a lookup of any slot but 5 would find no element.
  for (DWORD& x : remap) x = 0xFFFF;
  remap[5] = 1;
  SwvDrawRecord* r = Bound(SWV_OFFSETS_DECLARED, remap);
  ASSERT_NE(r, nullptr);
  const SwvBoundVariant* v = r->apBound[0];
  ASSERT_EQ(v->ulEntries, 2u);
  EXPECT_EQ(v->pEntries[0].ucKind, 1);  // default, offset 0 first
  EXPECT_EQ(v->pEntries[0].ulRegister, In(1, 0));
  EXPECT_EQ(v->pEntries[1].ucKind, 0);
  EXPECT_EQ(v->pEntries[1].ucStream, 1);
  EXPECT_EQ(v->pEntries[1].cjOffset, 8u);
  ASSERT_EQ(v->ulUsedStreams, 1u);
  EXPECT_EQ(v->aulUsedStreams[0], 1u);
}

// The staging offset is 16 bytes for each component of the elements that come earlier in the same
// stream. On stream 0 the counts 1, 3, 4 and 2 give 16, 64, 128 and 160. The float4 on stream 1
// adds nothing to stream 0, and a colour counts as four components although it takes 4 bytes in
// the declaration.
TEST(SwvStagingOffset, SumsTheComponentsOfEarlierElementsOfTheStream) {
  const SwvElement el[] = {{1, 0, 0, kFloat1}, {1, 1, 0, kFloat4}, {1, 0, 4, kFloat3},
                           {1, 0, 16, kColour}, {1, 0, 20, kFloat2}, {1, 0, 28, kFloat4}};
  // The list holds a non-const element pointer, so the cast is needed to hand over the constant
  // table.
  const SwvElementList list{0, nullptr, const_cast<SwvElement*>(el), 6};
  const SwvDrawDesc d{0, nullptr, &list, nullptr, 0, 0, nullptr};
  struct Case {
    BYTE stream;
    DWORD offset, want;
  } cases[] = {{0, 0, 0}, {0, 4, 16}, {0, 16, 64}, {0, 20, 128}, {0, 28, 160}, {1, 0, 0}};
  for (const Case& c : cases) {
    SwvBindingEntry e{};
    e.ucStream = c.stream;
    e.cjOffset = c.offset;
    EXPECT_EQ(ulSwvStagingOffset(&d, &e), c.want) << int{c.stream} << " " << c.offset;
  }
  EXPECT_EQ(ulSwvStagingComponents(23), 0u);
  EXPECT_EQ(ulSwvStagingComponents(73), 0u);
  EXPECT_EQ(ulSwvStagingComponents(17), 1u);
}

TEST_P(SwvDrawBindingTest, Float4AfterFloat2GetsStagingOffset32) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0x3, 0);
  Inputs(m, 1, 0xF, 1);
  Program(m);
  Declare({{1, 0, 0, kFloat2}, {1, 0, 8, kFloat4}});
  // Mode 0 names no stream as declared, so both entries are staged. The float2 ahead takes two
  // 16-byte rows, which puts the float4 at 32 rather than at its declared 8.
  SwvDrawRecord* r = Bound(0);
  ASSERT_NE(r, nullptr);
  const SwvBoundVariant* v = r->apBound[0];
  ASSERT_EQ(v->ulEntries, 2u);
  EXPECT_EQ(v->pEntries[0].cjOffset, 0u);
  EXPECT_EQ(v->pEntries[1].cjOffset, 32u);
  EXPECT_EQ(v->pEntries[1].ulStaging, 1u);
  EXPECT_EQ(v->pEntries[0].ulStaging, 1u);
  // The bytes a stream needs stay the declaration's.
  EXPECT_EQ(r->acjStreamBytes[0], 24u);
}

// The element-offset mode names the streams read in their declared layout; the others are converted copies,
// read staged. The same entries declared, staged or mixed are routines of their own.
TEST_P(SwvDrawBindingTest, OnlyStreamsOutsideTheModeAreStagedEachWayItsOwnRoutine) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0x3, 0);
  Inputs(m, 1, 0xF, 1);
  Program(m);
  // Both elements start at a nonzero offset, so a staged entry at 0 can be told from a declared
  // one at 8 or 4.
  Declare({{1, 0, 8, kFloat2}, {1, 1, 4, kFloat4}});
  // Bit n of the mode keeps stream n in its declared layout. Mode 1 << 1 therefore leaves stream 1
  // at offset 4 and stages stream 0.
  const struct {
    DWORD mode, staged0, staged1;
  } rows[] = {{SWV_OFFSETS_DECLARED, 0, 0}, {0, 1, 1}, {1u << 1, 1, 0}, {1u << 0, 0, 1}};
  std::vector<LONG> routines;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    const SwvBoundVariant* v = Bound(row.mode)->apBound[0];
    ASSERT_EQ(v->ulEntries, 2u);
    for (DWORD i = 0; i < 2; ++i) {
      const SwvBindingEntry& e = v->pEntries[i];
      const DWORD staged = e.ucStream == 0 ? row.staged0 : row.staged1;
      EXPECT_EQ(e.ulStaging, staged) << int{e.ucStream};
      // Each element is the first of its stream: staged at 0, else at its own offset.
      EXPECT_EQ(e.cjOffset, staged ? 0u : (e.ucStream == 0 ? 8u : 4u)) << int{e.ucStream};
    }
    // The four binds use identical inputs and elements, so a cache key that left out the staging
    // choice would return an earlier routine here.
    for (LONG r : routines) EXPECT_NE(v->lRoutineOffset, r);
    routines.push_back(v->lRoutineOffset);
  }
  EXPECT_EQ(CacheEntries(), 4u);
}

// In the staging layout each component is one 16-byte row of four lanes, at the entry's staging offset.
TEST_P(SwvDrawBindingTest, StagedRoutineReadsRowsAtTheStagingOffsets) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0x3, 0);
  Inputs(m, 1, 0xF, 1);
  Program(m);
  Declare({{1, 0, 0, kFloat2}, {1, 0, 8, kFloat4}});
  SwvDrawRecord* r = Bound(0);
  ASSERT_NE(r, nullptr);
  alignas(16) float rows[6][4];
  // Each value names its row and lane, so a wrong row or a swapped lane shows up: row 3, lane 2
  // holds 32.
  for (DWORD k = 0; k < 6; ++k)
    for (DWORD lane = 0; lane < 4; ++lane) rows[k][lane] = 10.0f * k + lane;
  BYTE* batch = ctx->apbBatch[0];
  const void* p = rows;
  memcpy(batch, &p, sizeof p);
  // A staged group is read whole, so the vertex stride is 0 and the group stride covers six rows
  // of 16 bytes, 96 in all.
  const DWORD zero = 0, groupStride = sizeof rows;
  memcpy(batch + 0x040, &zero, 4);
  memcpy(batch + 0x080, &groupStride, 4);
  CallFetch(Routine(r->apBound[0]->lRoutineOffset), ctx->apbCopy[0], batch);
  for (DWORD lane = 0; lane < 4; ++lane) {
    // The float2 takes rows 0 and 1. The float4 starts at row 2, which is its staging offset of 32
    // bytes.
    for (DWORD c = 0; c < 2; ++c) EXPECT_EQ(Reg(0, c, lane), rows[c][lane]) << c << " " << lane;
    for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(Reg(1, c, lane), rows[2 + c][lane]) << c << " " << lane;
  }
}

TEST_P(SwvDrawBindingTest, OneDeclarationSharesOneFetchRoutine) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0x7, 0);
  Program(m, 0x5);  // variants 0 and 2
  Declare({{1, 0, 0, kFloat3}});
  SwvDrawRecord* a = Bound();
  // Variant 2 advances its streams over skipped groups: a routine of its own.
  EXPECT_EQ(CacheEntries(), 2u);
  // An unchanged fill level after the second bind proves that no code was generated again, which
  // the entry count alone would not show.
  const DWORD cjCode = ctx->routineCode.cjUsed;
  SwvDrawRecord* b = Bound();
  EXPECT_EQ(CacheEntries(), 2u);
  EXPECT_EQ(ctx->routineCode.cjUsed, cjCode);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->apBound[0]->lRoutineOffset, b->apBound[0]->lRoutineOffset);
  EXPECT_EQ(a->apBound[2]->lRoutineOffset, b->apBound[2]->lRoutineOffset);
  EXPECT_NE(a->apBound[0]->lRoutineOffset, a->apBound[2]->lRoutineOffset);
  // The second record reuses cached routines, yet it must still carry its own stream byte counts.
  EXPECT_EQ(a->acjStreamBytes[0], 12u);
  EXPECT_EQ(b->acjStreamBytes[0], 12u);
  // Another offset is another routine.
  Declare({{1, 0, 4, kFloat3}});
  SwvDrawRecord* c = Bound();
  EXPECT_EQ(CacheEntries(), 4u);
  EXPECT_NE(c->apBound[0]->lRoutineOffset, a->apBound[0]->lRoutineOffset);
  // The float3 now ends at 4 + 12 = 16 bytes.
  EXPECT_EQ(c->acjStreamBytes[0], 16u);
  // This counts successful draws, not variants: three binds with two variants each give 3.
  EXPECT_EQ(cs->ulBindingsBuilt, 3u);
}

// Variant 1 gets the fast path when it is flagged as a single matrix, has one instruction and
// reads one float3 at offset 0. Variant 0 reads the same input without the flag and serves as the
// contrast.
TEST_P(SwvDrawBindingTest, FastPathForTheLoneMatrixOverOneFloat3) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0x7, 0);
  Program(m, 0x3);
  variants[1].flFlags = SWV_CV_ONE_MATRIX;
  variants[1].ulInstructionCount = 1;
  Declare({{1, 0, 0, kFloat3}});
  SwvDrawRecord* r = Bound();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->apBound[0]->flFlags, 0u);
  EXPECT_EQ(r->apBound[1]->flFlags, SWV_BIND_FAST_PATH | SWV_BIND_FAST_VARIANT1);
  // The record's own flags repeat what its bound variants found, so the fast path can be seen
  // without looking at each variant.
  EXPECT_EQ(r->flFlags, SWV_BIND_FAST_PATH | SWV_BIND_FAST_VARIANT1);
  // The fast path is part of the key: the same entries without it are a routine of their own.
  EXPECT_EQ(CacheEntries(), 2u);
  // Not at offset 0: no fast path.
  Declare({{1, 0, 4, kFloat3}});
  EXPECT_EQ(Bound()->apBound[1]->flFlags, 0u);
}

// The fast path's fetch also gathers the box of the positions; the ordinary routine leaves the rows alone.
TEST_P(SwvDrawBindingTest, OnlyTheFastPathRoutineUpdatesTheBox) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0x7, 0);
  Program(m, 0x3);
  variants[1].flFlags = SWV_CV_ONE_MATRIX;
  variants[1].ulInstructionCount = 1;
  Declare({{1, 0, 0, kFloat3}});
  SwvDrawRecord* r = Bound();
  ASSERT_NE(r, nullptr);
  // The spare floats keep a load wider than 12 bytes at the last vertex inside the buffer.
  std::vector<float> vb(3 * 4 + 32);
  for (DWORD v = 0; v < 4; ++v)
    for (DWORD c = 0; c < 3; ++c) vb[3 * v + c] = 10.0f * v + c - 15.0f;
  BYTE* batch = ctx->apbBatch[0];
  auto set = [&](LONG off, auto val) { memcpy(batch + off, &val, sizeof val); };
  auto row = [&](LONG off, DWORD lane) {
    float f;
    memcpy(&f, batch + off + 4 * lane, 4);
    return f;
  };
  // The stream pointer is set again for each variant because a fetch moves it on. The run flag is
  // set for both, so only the choice of routine can explain a changed box.
  for (DWORD variant : {0u, 1u}) {
    set(0x000, static_cast<const void*>(vb.data()));
    set(0x040, DWORD{12});
    set(0x080, DWORD{48});
    set(SWV_BR_RUN_FLAGS, SWV_RUN_BOUNDING_BOX);
    // The box starts inverted, minimum 1000 and maximum -1000, so the first vertex in each lane
    // replaces both.
    for (DWORD c = 0; c < 3; ++c)
      for (DWORD lane = 0; lane < 4; ++lane) {
        set(SWV_BR_BOX_MIN + 16 * static_cast<LONG>(c) + 4 * static_cast<LONG>(lane), 1000.0f);
        set(SWV_BR_BOX_MAX + 16 * static_cast<LONG>(c) + 4 * static_cast<LONG>(lane), -1000.0f);
      }
    CallFetch(Routine(r->apBound[variant]->lRoutineOffset), ctx->apbCopy[0], batch);
    for (DWORD c = 0; c < 3; ++c)
      for (DWORD lane = 0; lane < 4; ++lane) {
        // The box is kept per lane and not reduced across the four. After one group, minimum and
        // maximum are both that lane's vertex: lane 2, component 1 gives 20 + 1 - 15 = 6.
        const float x = variant == 1 ? 10.0f * lane + c - 15.0f : 1000.0f;
        EXPECT_EQ(row(SWV_BR_BOX_MIN + 16 * static_cast<LONG>(c), lane), x) << variant << " " << c << " " << lane;
        EXPECT_EQ(row(SWV_BR_BOX_MAX + 16 * static_cast<LONG>(c), lane), variant == 1 ? x : -1000.0f);
      }
  }
}

TEST_P(SwvDrawBindingTest, FetchRoutineLoadsFourVerticesAndSkipsDefaults) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0x7, 0);  // float3 at 8
  Inputs(m, 1, 0x3, 1);  // float2 at 0
  Inputs(m, 2, 0xF, 9);  // default: left alone
  Program(m);
  Declare({{1, 0, 8, kFloat3}, {1, 0, 0, kFloat2}});
  SwvDrawRecord* r = Bound();
  ASSERT_NE(r, nullptr);
  const BYTE* fn = Routine(r->apBound[0]->lRoutineOffset);
  // At the SSE level the generated code may not contain SSE2 instructions. This program has a
  // single routine, so its code runs from its offset to the end of the used buffer.
  if (GetParam().caps == kSse) {
    const LONG off = r->apBound[0]->lRoutineOffset;
    const DWORD cj = ctx->routineCode.cjUsed - static_cast<DWORD>(off);
    for (const std::string& line : Disassemble(std::vector<BYTE>(fn, fn + cj), false))
      EXPECT_FALSE(NeedsSse2(line)) << line;
  }
  constexpr DWORD kStride = 20, kVertices = 8;
  std::vector<float> vb(kStride / 4 * kVertices + 64);
  // Each float names its vertex and position: vertex 3, float 4 holds 304. With a stride of 20
  // bytes a vertex has five floats.
  for (DWORD v = 0; v < kVertices; ++v)
    for (DWORD k = 0; k < 5; ++k) vb[5 * v + k] = 100.0f * v + k;
  BYTE* batch = ctx->apbBatch[0];
  auto set = [&](LONG off, auto val) { memcpy(batch + off, &val, sizeof val); };
  set(0x000, static_cast<const void*>(vb.data()));
  set(0x040, kStride);
  set(0x080, 4 * kStride);
  // Marker values in the default's register reveal any write by the routine, since a default has
  // no stream to load from.
  for (DWORD lane = 0; lane < 4; ++lane)
    for (DWORD c = 0; c < 4; ++c) Reg(2, c, lane) = -9.0f;
  // The second call gets no new pointer, so it reads vertices 4 to 7 only if the first call moved
  // the stream on.
  for (DWORD group = 0; group < 2; ++group) {
    CallFetch(fn, ctx->apbCopy[0], batch);
    for (DWORD lane = 0; lane < 4; ++lane) {
      const DWORD v = 4 * group + lane;
      // Byte offset 8 is float 2 of the vertex, hence the added 2; the float2 at offset 0 needs
      // none.
      for (DWORD c = 0; c < 3; ++c) EXPECT_EQ(Reg(0, c, lane), 100.0f * v + 2 + c) << v << " " << c;
      for (DWORD c = 0; c < 2; ++c) EXPECT_EQ(Reg(1, c, lane), 100.0f * v + c) << v << " " << c;
      for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(Reg(2, c, lane), -9.0f) << "a default was fetched";
    }
    const void* p;
    // The first word of the batch record is the stream pointer, and each fetch must advance it by
    // one group of 4 * 20 = 80 bytes.
    memcpy(&p, batch, sizeof p);
    EXPECT_EQ(p, static_cast<const void*>(reinterpret_cast<const BYTE*>(vb.data()) + 4 * kStride * (group + 1)));
  }
}

TEST_P(SwvDrawBindingTest, Variant2AdvancesOverSkippedGroups) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0x1, 0);
  Program(m, 0x4);
  Declare({{1, 0, 0, kFloat1}});
  SwvDrawRecord* r = Bound();
  ASSERT_NE(r, nullptr);
  const BYTE* fn = Routine(r->apBound[2]->lRoutineOffset);
  std::vector<float> vb(64);
  for (DWORD v = 0; v < 24; ++v) vb[v] = static_cast<float>(v);
  BYTE* batch = ctx->apbBatch[0];
  auto set = [&](LONG off, auto val) { memcpy(batch + off, &val, sizeof val); };
  set(0x000, static_cast<const void*>(vb.data()));
  set(0x040, DWORD{4});
  set(0x080, DWORD{16});
  set(SWV_BR_SKIPPED, DWORD{2});
  CallFetch(fn, ctx->apbCopy[0], batch);
  // Two skipped groups of 16 bytes move the pointer 32 bytes, or eight floats, before the load, so
  // the lanes hold 8 to 11.
  for (DWORD lane = 0; lane < 4; ++lane) EXPECT_EQ(Reg(0, 0, lane), 8.0f + lane);
  DWORD skipped;
  memcpy(&skipped, batch + SWV_BR_SKIPPED, 4);
  // The count must be used up by the fetch. Otherwise the next call would skip again instead of
  // reading vertices 12 to 15.
  EXPECT_EQ(skipped, 0u);
  CallFetch(fn, ctx->apbCopy[0], batch);
  for (DWORD lane = 0; lane < 4; ++lane) EXPECT_EQ(Reg(0, 0, lane), 12.0f + lane);
}

TEST_P(SwvDrawBindingTest, FailuresGiveStatusAndLeaveNothingAllocated) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0xF, 0);
  Program(m, 0x3);
  Declare({{1, 0, 0, kFloat4}});
  SwvDrawRecord* r = nullptr;
  // A shader type of 2 is refused before a record is handed out.
  prog.ulShaderType = 2;
  EXPECT_EQ(Bind(&r), SWV_ERR_INVALID);
  EXPECT_EQ(r, nullptr);
  prog.ulShaderType = 0;
  // The first binding makes the engine-lifetime buffers; the same one again allocates only its own blocks.
  SwvDrawRecord* first = Bound();
  ASSERT_NE(first, nullptr);
  const size_t live = pool().live.size();
  int failures = 0;
  // Lets k allocations through before one fails, so each step of the bind fails once. The loop
  // ends at the first success, which comes at k = 3.
  for (int k = 0; k < 8; ++k) {
    pool().failAfter = k;
    const DWORD st = Bind(&r);
    // Switched off before the checks, so later allocations go through normally.
    pool().failAfter = -1;
    if (st == SWV_OK) break;
    ++failures;
    EXPECT_EQ(st, SWV_ERR_NOMEMORY) << k;
    EXPECT_EQ(r, nullptr);
    // Each failed bind must give back the blocks it had already obtained, leaving the count where
    // it was after the first draw.
    EXPECT_EQ(pool().live.size(), live) << k;
  }
  EXPECT_EQ(failures, 3);  // the record and two bound variants
  // The first bind and the final successful one are counted; the failed ones are not.
  EXPECT_EQ(cs->ulBindingsBuilt, 2u);
}

TEST_P(SwvDrawBindingTest, AnElementWithoutGeneratorFailsAndLeavesNoCacheEntry) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0xF, 0);
  Program(m);
  Declare({{1, 0, 0, 79}});  // no generator at either level (three raw words)
  // Taken before the first bind of the test, so buffers created on demand by the failing draw are
  // still to come.
  const size_t live = pool().live.size();
  SwvDrawRecord* r = nullptr;
  EXPECT_EQ(Bind(&r), SWV_ERR_UNSUPPORTED);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(CacheEntries(), 0u);
  EXPECT_LE(pool().live.size(), live + 2);  // at most the fetch lists, which live with the engine
  // The emitter's status from the failure must not stick to the next draw.
  Declare({{1, 0, 0, kFloat4}});
  r = Bound();
  ASSERT_NE(r, nullptr);
  EXPECT_GE(r->apBound[0]->lRoutineOffset, 0);
  EXPECT_EQ(CacheEntries(), 1u);
}

TEST_P(SwvDrawBindingTest, ExtraAreaFollowsTheRecordAndReleaseCounts) {
  std::vector<SwvInputDecl> m;
  Inputs(m, 0, 0xF, 0);
  Program(m);
  Declare({{1, 0, 0, kFloat4}});
  SwvDrawRecord* r = nullptr;
  ASSERT_EQ(Bind(&r, SWV_OFFSETS_DECLARED, nullptr, 40), SWV_OK);
  // The extra bytes share the record's allocation and start right behind it, so one release covers
  // both: 248 + 40 = 288.
  EXPECT_EQ(r->pvExtra, static_cast<void*>(r + 1));
  EXPECT_EQ(r->cjSize, 288u);
  memset(r->pvExtra, 0xAB, 40);  // the whole area is the caller's
  // The record is released below by the test itself, so TearDown must not find it.
  draws.clear();
  SwvDrawReleaseDesc d{nullptr, r};
  EXPECT_EQ(vSwvReleaseDrawBinding(&d, cs.get()), SWV_OK);
  EXPECT_EQ(cs->ulBindingsReleased, 1u);
  EXPECT_FALSE(pool().badFree);
}

// Repeats the parameterised tests for each CPU level; the plain staging-offset test runs once.
INSTANTIATE_TEST_SUITE_P(Levels, SwvDrawBindingTest, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace

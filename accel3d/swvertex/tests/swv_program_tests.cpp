// Program registration over IL token streams: variant masks, the compiled-program cache over the device's
// hash cache, reference counts and release, failures that give back what they took, and a registered
// variant's code run over a batch.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/hash_cache.h"
#include "il/il_tokens.h"
#include "swv_frame_rig.h"
#include "swvertex/swv_analysis.h"
#include "swvertex/swv_compile.h"
#include "swvertex/swv_engine_block.h"
#include "swvertex/swv_register.h"

using namespace swvtest;

namespace {

// The device's hash cache behind the three cache slots; its entry count tells what is still cached.
void* CacheCreate(void*, DWORD cjKey, DWORD) {
  HashCacheCreate c{0, HASH_KIND_JENKINS, cjKey / 4, 0, 0, HASH_CACHE_MIN_LOG2, nullptr, nullptr};
  return pHashCacheCreate(&c, nullptr);
}
void CacheDestroy(void* pvCache, void*, DWORD) { vHashCacheDestroy(static_cast<HashCache*>(pvCache), nullptr); }
DWORD CacheInsert(void* pvCache, void*, void* pvValue, DWORD, const void* pvKey, DWORD) {
  return dHashCacheInsert(nullptr, static_cast<HashCache*>(pvCache), pvValue, static_cast<const ULONG*>(pvKey)) == 0;
}
void* CacheFind(void* pvCache, void*, const void* pvKey, DWORD) {
  return pHashCacheFind(static_cast<const ULONG*>(pvKey), static_cast<HashCache*>(pvCache), nullptr);
}
void CacheRemove(void* pvCache, void*, const void* pvKey, DWORD) {
  vHashCacheRemove(static_cast<const ULONG*>(pvKey), static_cast<HashCache*>(pvCache), nullptr);
}

constexpr DWORD O = il::kRegVOutput, V = il::kRegVertex, C = il::kRegConstFloat;

// Token assembler: declarations of v0, v5, the position o0 and the colour o1, then the body.
struct Asm {
  std::vector<DWORD> t{il::kLanguageDefault, il::kVersionVertex};
  Asm() {
    I(26).W(il::Operand(V, 0));
    I(26).W(il::Operand(V, 5));
    I(27, 0).W(il::Operand(O, 0));
    I(27, 3).W(il::Operand(O, 1));
  }
  Asm& I(DWORD op, DWORD control = 0) { return W(il::Instr(op, control)); }
  Asm& W(DWORD word) {
    t.push_back(word);
    return *this;
  }
  Asm& D(DWORD type, DWORD n, DWORD modes = il::kModesAll) {
    if (modes == il::kModesAll) return W(il::Operand(type, n));
    return W(il::Operand(type, n) | il::kOpndModifier).W(modes);
  }
  Asm& S(DWORD type, DWORD n) { return W(il::Operand(type, n)); }
  // o0 = the matrix c0-c3 times v0, as four dot products.
  Asm& Position() {
    for (DWORD r = 0; r < 4; ++r)
      I(il::kOpDp4).D(O, 0, il::Modes(r == 0, r == 1, r == 2, r == 3)).S(V, 0).S(C, r);
    return *this;
  }
  Asm& Colour(DWORD from = 5) { return I(il::kOpMov).D(O, 1).S(V, from); }
  // The value block of the program's constant blocks: one 16-byte value.
  Asm& BlockValue(DWORD x) { return W(il::Instr(118) | 0x80000000u).W(0).W(1).W(x).W(0).W(0).W(0); }
  std::vector<DWORD> End() {
    std::vector<DWORD> r = t;
    r.push_back(il::kOpEnd);
    return r;
  }
};

class SwvRegistration : public ::testing::TestWithParam<Level>, public CodegenRig {
 protected:
  void SetUp() override {
    Init(GetParam().caps);
    cb.pfnCacheCreate = CacheCreate;
    cb.pfnCacheDestroy = CacheDestroy;
    cb.pfnCacheInsert = CacheInsert;
    cb.pfnCacheFind = CacheFind;
    cb.pfnCacheRemove = CacheRemove;
    ctx->ulOutputDirect = SWV_CTX_OUTPUT_DIRECT;
    ctx->ulContextFlags = 0x8;  // colours as four floats
    engine = std::make_unique<SwvEngine>();
    memset(engine.get(), 0, sizeof(SwvEngine));
    ASSERT_EQ(dSwvAnalysisInit(0, &an, &cb), SWV_OK);
    cs = std::make_unique<SwvCompileState>();
    memset(cs.get(), 0, sizeof(SwvCompileState));
    ASSERT_EQ(dSwvCompileStateInit(cs.get(), 0, rec, &e, ctx, &ra, &an), SWV_OK);
    ASSERT_NE(cs->pvCache, nullptr);
  }
  void TearDown() override {
    for (SwvProgramRecord* r : records) Release(r);
    dSwvCompileStateFree(cs.get());
    vSwvAnalysisDestroy(&an);
    Free();
  }
  // Registers the stream: the status; the record joins those the fixture releases.
  DWORD Register(std::vector<DWORD> tokens, DWORD flags = 0, SwvProgramRecord** ppRecord = nullptr,
                 DWORD cjExtra = 0) {
    streams.push_back(std::move(tokens));
    std::vector<DWORD>& t = streams.back();
    SwvProgramDesc d{};
    d.pEngine = engine.get();
    d.flFlags = flags;
    d.pTokens = t.data();
    d.cjTokens = static_cast<DWORD>(t.size() * 4);
    d.cjExtra = cjExtra;
    const DWORD st = dSwvRegisterProgram(cs.get(), &d);
    lastFlags = d.flFlags;
    if (st == SWV_OK) records.push_back(d.pRecord);
    if (ppRecord) *ppRecord = st == SWV_OK ? d.pRecord : nullptr;
    return st;
  }
  SwvProgramRecord* Registered(std::vector<DWORD> tokens, DWORD flags = 0) {
    SwvProgramRecord* r = nullptr;
    EXPECT_EQ(Register(std::move(tokens), flags, &r), SWV_OK);
    return r;
  }
  void Release(SwvProgramRecord*& r) {
    if (!r) return;
    SwvReleaseDesc d{engine.get(), r};
    EXPECT_EQ(vSwvReleaseProgram(&d, cs.get()), SWV_OK);
    r = nullptr;
  }
  ULONG Cached() { return static_cast<HashCache*>(cs->pvCache)->ulEntries; }
  static std::vector<DWORD> Both() { return Asm().Position().Colour().End(); }

  // Runs a variant's code on four groups of vertices: v0 a position (w = 1), v5 a colour, the matrix
  // c0-c3 in `m`; the outputs land in `pos` and `col`.
  // Variant 1 leaves the positions in `aux` (one vertex after another) for variant 2, which runs with `aux`
  // kept and the vertices marked.
  void Run(const SwvCompiledVariant* v, DWORD ulMarks = 0, bool bKeepAux = false) {
    in.assign(32 * kGroups, 0.0f), pos.assign(4 * kVertices, -7.0f), col.assign(4 * kVertices, -7.0f);
    if (!bKeepAux) aux.assign(16 * kGroups, 0.0f);
    clip.assign(kVertices, ulMarks);  // the clip words are the vertex marks variant 2 reads
    for (DWORD vtx = 0; vtx < kVertices; ++vtx)
      for (DWORD c = 0; c < 4; ++c) {
        Input(vtx, 0, c) = c == 3 ? 1.0f : 0.37f * vtx - 1.1f * c;
        Input(vtx, 1, c) = 0.125f * c + 0.01f * vtx;
      }
    for (DWORD row = 0; row < 4; ++row)
      for (DWORD c = 0; c < 4; ++c) {
        m[row][c] = 0.5f * row - 0.25f * c + (row == c ? 1.0f : 0.0f);
        memcpy(ctx->apbCopy[0] + ulSwvRegisterFileAddress(ulSwvIlReg(SWV_RT_FLOAT, 0), ctx) + 16 * row + 4 * c,
               &m[row][c], 4);
      }
    // The fetch: v0 and v5 of one group, 128 bytes a group.
    SwvBuffer fetchIr{}, fetchCode{};
    ASSERT_EQ(dSwvBufInit(&fetchIr, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&fetchCode, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvEmitterInit(0, &e, &fetchIr, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
    dSwvEmit(&e, SWV_X86_MOV, Ptr(2), Mem(6, 0));
    const DWORD regs[2] = {0, 5};
    for (DWORD k = 0; k < 2; ++k)
      for (DWORD c = 0; c < 4; ++c) {
        dSwvEmit(&e, SWV_X86_MOVUPS, Xmm(0), Mem(2, static_cast<LONG>(64 * k + 16 * c)));
        dSwvEmit(&e, SWV_X86_MOVAPS,
                 Mem(3, static_cast<LONG>(ulSwvRegisterAddress(ctx, ulSwvIlReg(SWV_RT_INPUT, regs[k], c)))), Xmm(0));
      }
    vSwvEmitImm(&e, SWV_X86_ADD_IMM, Mem(6, 0), 128, 0);
    vSwvEmitNoOperand(&e, SWV_X86_RET, 0, 0);
    ASSERT_GT(dSwvEncodeList(&fetchCode, &e, &fetchIr), 0u);
    BYTE* batch = ctx->apbBatch[0];
    auto set = [&](LONG off, auto val) { memcpy(batch + off, &val, sizeof val); };
    set(0x000, static_cast<const void*>(in.data()));
    set(SWV_BR_OUT_POINTERS, static_cast<void*>(pos.data()));
    set(SWV_BR_OUT_POINTERS + 4, static_cast<void*>(col.data()));
    set(SWV_BR_OUT_STRIDES, DWORD{16});
    set(SWV_BR_OUT_STRIDES + 4, DWORD{16});
    set(0x860, static_cast<void*>(clip.data()));
    set(SWV_BR_AUX, static_cast<void*>(aux.data()));
    set(SWV_BR_AUX_STRIDE, DWORD{64});
    set(0x858, static_cast<const void*>(fetchCode.pbData));
    set(SWV_BR_SKIPPED, DWORD{0});
    ASSERT_NE(v->pCode, nullptr);
    reinterpret_cast<Routine>(const_cast<BYTE*>(v->pCode))(ctx->apbCopy[0], kVertices, batch);
    vSwvBufFree(&fetchIr);
    vSwvBufFree(&fetchCode);
  }
  // Row `row` of the matrix times v0, summed in the order the generated dot product sums.
  float Transformed(DWORD vtx, DWORD row) {
    volatile float a = Input(vtx, 0, 0) * m[row][0], b = Input(vtx, 0, 1) * m[row][1];
    volatile float c = Input(vtx, 0, 2) * m[row][2], d = Input(vtx, 0, 3) * m[row][3];
    volatile float ab = a + b, cd = c + d;
    return ab + cd;
  }
  float& Input(DWORD vtx, DWORD k, DWORD c) { return in[32 * (vtx / 4) + 16 * k + 4 * c + vtx % 4]; }
  void SetBool(DWORD word) { memcpy(ctx->apbCopy[0] + ulSwvRegisterAddress(ctx, ulSwvIlReg(SWV_RT_BOOL, 0)), &word, 4); }
  static constexpr DWORD kGroups = 4, kVertices = 4 * kGroups;
  std::vector<float> in, pos, col, aux;
  std::vector<DWORD> clip;
  float m[4][4] = {};

  std::unique_ptr<SwvEngine> engine;
  std::unique_ptr<SwvCompileState> cs;
  SwvAnalysisState an{};
  std::vector<std::vector<DWORD>> streams;
  std::vector<SwvProgramRecord*> records;
  DWORD lastFlags = 0;
};

// The constant set is in the code: the same program under another key slot shares no variant and reads
// its own bank.
TEST_P(SwvRegistration, AnotherConstantSetGetsItsOwnVariants) {
  SwvProgramRecord* a = Registered(Both(), 0);
  SwvProgramRecord* b = Registered(Both(), 1);
  ASSERT_TRUE(a && b);
  for (DWORD v = 0; v < 3; ++v) {
    EXPECT_NE(a->apVariants[v], b->apVariants[v]) << v;
    EXPECT_EQ(a->apVariants[v]->ulConstantSet, 0u) << v;
    EXPECT_EQ(b->apVariants[v]->ulConstantSet, 1u) << v;
  }
  const float other = 9.0f;
  for (DWORD k = 0; k < 16; ++k)
    memcpy(ctx->apbCopy[0] + ulSwvRegisterFileAddress(ulSwvIlReg(SWV_RT_FLOAT, 0), ctx) -
               16 * ctx->aulLimits[SWV_L_FLOAT_CONSTS] + 4 * k,
           &other, 4);  // bank 0
  Run(b->apVariants[0]);  // the matrix goes into bank 1, the bank the last registration made current
  for (DWORD vtx = 0; vtx < kVertices; ++vtx)
    for (DWORD row = 0; row < 4; ++row) EXPECT_EQ(pos[4 * vtx + row], Transformed(vtx, row)) << vtx << " " << row;
}

TEST_P(SwvRegistration, TheSameProgramTwiceSharesEachVariant) {
  SwvProgramRecord* a = Registered(Both());
  SwvProgramRecord* b = Registered(Both());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->flFlags & 0xF, 0x7u);
  for (DWORD v = 0; v < 3; ++v) {
    ASSERT_NE(a->apVariants[v], nullptr) << v;
    EXPECT_EQ(a->apVariants[v], b->apVariants[v]) << v;
    EXPECT_EQ(a->apVariants[v]->ulRefCount, 2u) << v;
    EXPECT_EQ(a->apVariants[v]->ulCacheFlag, 1u) << v;
    EXPECT_EQ(cs->aulHits[v], 1u) << v;
    EXPECT_EQ(cs->aulMisses[v], 1u) << v;
  }
  EXPECT_EQ(a->apVariants[3], nullptr);
  EXPECT_EQ(Cached(), 3u);
  // The first registration's ids carry sequence number 1 and the variant's tag.
  EXPECT_EQ(a->apVariants[0]->ulId, 0xC001u);
  EXPECT_EQ(a->apVariants[1]->ulId, 0x4001u);
  EXPECT_EQ(a->apVariants[2]->ulId, 0x8001u);
  const SwvCompiledVariant* v0 = a->apVariants[0];
  records[0] = nullptr;
  Release(a);
  EXPECT_EQ(v0->ulRefCount, 1u);
  EXPECT_EQ(Cached(), 3u);
  EXPECT_EQ(cs->ulProgramsReleased, 1u);
  // The kept variants are still found: a third registration shares them with the second.
  SwvProgramRecord* c = Registered(Both());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->apVariants[0], v0);
  EXPECT_EQ(v0->ulRefCount, 2u);
  for (SwvProgramRecord*& r : records) Release(r);
  EXPECT_EQ(Cached(), 0u);  // the last release took every variant out of the cache
  EXPECT_EQ(cs->ulProgramsRegistered, 3u);
}

TEST_P(SwvRegistration, VariantMasksFollowPositionFirstAndTheFlags) {
  struct Case {
    const char* what;
    bool bPositionFirst;
    DWORD flags;
    std::vector<DWORD> tokens;
    DWORD mask;
  } cases[] = {
      {"without position-first", false, 0, Both(), 0x1},
      {"without position-first, flag 4", false, SWV_PF_POSITION_ONLY, Both(), 0x1},
      {"position-first", true, 0, Both(), 0x7},
      {"position-first and flag 4", true, SWV_PF_POSITION_ONLY, Both(), 0x2},
      {"position only: variant 2 writes nothing", true, 0, Asm().Position().End(), 0x1},
  };
  for (const Case& c : cases) {
    cs->flFlags = c.bPositionFirst ? cs->flFlags | SWV_CS_POSITION_FIRST : cs->flFlags & ~SWV_CS_POSITION_FIRST;
    SwvProgramRecord* r = Registered(c.tokens, c.flags);
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(r->flFlags & 0xF, c.mask) << c.what;
    for (DWORD v = 0; v < 4; ++v) EXPECT_EQ(r->apVariants[v] != nullptr, ((c.mask >> v) & 1) != 0) << c.what << v;
    const SwvCompiledVariant* first = r->apVariants[c.mask == 0x2 ? 1 : 0];
    EXPECT_EQ(r->pInputMap, first->pInputMap) << c.what;
    EXPECT_EQ(r->ulOutputMapCount, first->ulOutputMapCount) << c.what;
  }
}

TEST_P(SwvRegistration, RecordAndVariantWords) {
  SwvProgramRecord* r = nullptr;
  ASSERT_EQ(Register(Asm().I(120, 3).I(124, 5).I(122, 9).Position().Colour().End(), SWV_PF_FLAG8 | 1, &r, 12),
            SWV_OK);
  EXPECT_EQ(r->pvExtra, reinterpret_cast<BYTE*>(r) + 88);
  EXPECT_EQ(r->cjExtraOffset, 88u);
  EXPECT_EQ(r->cjExtra, 12u);
  EXPECT_EQ(r->flFlags, 0x7u | 0x2000u);
  EXPECT_EQ(r->aulDeclValues[0], 3u);
  EXPECT_EQ(r->aulDeclValues[1], 5u);
  EXPECT_EQ(r->aulDeclValues[2], 9u);
  EXPECT_EQ(r->ulPositionRegister, 0u);
  EXPECT_EQ(cs->flFlags & SWV_CS_KEEP_COLOUR_CLAMP, 0u);  // flag 8 clears it
  for (DWORD k = 0; k < 4; ++k) {
    const SwvProgramKey& key = engine->aProgramKeys[k];
    EXPECT_EQ(key.ulHashXor != 0, k == 1) << k;  // slot 1 took the program's hashes
  }
  const SwvCompiledVariant* v = r->apVariants[0];
  const BYTE* base = reinterpret_cast<const BYTE*>(v);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 64, 0u);
  EXPECT_EQ(pSwvBlockHeader(const_cast<SwvCompiledVariant*>(v))->flFlags, SWV_BLOCK_SECOND_POOL);
  EXPECT_EQ(v->flFlags, 0x100u | 0x200u | 0x800u | 0x2000u);
  EXPECT_EQ(v->ulInstructionCount, 2u);  // the merged matrix and the colour
  // Variant 1 is the lone matrix instruction.
  EXPECT_EQ(r->apVariants[1]->ulInstructionCount, 1u);
  EXPECT_EQ(r->apVariants[1]->flFlags & 0x400u, 0x400u);
  for (DWORD k = 0; k < 3; ++k) EXPECT_EQ(r->apVariants[k]->ulConstantSet, 1u) << k;  // the slot's bank
  // Sections in their order behind the head, each inside the record.
  const BYTE* order[] = {reinterpret_cast<const BYTE*>(v->pOutputMap), reinterpret_cast<const BYTE*>(v->pInputMap),
                         reinterpret_cast<const BYTE*>(v->pOutputWrites), v->pCode,
                         reinterpret_cast<const BYTE*>(v->pConstBlockTable)};
  const BYTE* at = base + sizeof(SwvCompiledVariant);
  for (const BYTE* p : order) {
    ASSERT_NE(p, nullptr);
    EXPECT_GE(p, at);
    at = p;
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v->pCode) % 64, 0u);
  EXPECT_LE(reinterpret_cast<const BYTE*>(v->pConstBlockTable) + 128, base + v->cjRecord);
  EXPECT_EQ(v->pRawTokens, nullptr);  // compiled, not interpreted
  EXPECT_EQ(v->ulInputMapCount, 8u);
  EXPECT_EQ(memcmp(v->pInputMap, cs->aWork[0].aInputMap, 8 * 8), 0);
  EXPECT_EQ(v->ulOutputWriteCount, 2u);
  EXPECT_EQ(v->pOutputWrites[1].ulKind, SWV_OW_POSITION);
  EXPECT_EQ(v->aulRemap[1], ctx->aulLimits[SWV_L_TEMPS] - 28);
  EXPECT_EQ(v->aulRemap[3 * 27 + 1], ctx->aulLimits[SWV_L_TEMPS] - 1);
  EXPECT_EQ(v->ulListHash, ulSwvHashLookup2(cs->aWork[0].aBuffers[SWV_VW_INSTRUCTIONS].pbData, 2 * sizeof(SwvIlInstr)));
  // The key words it is cached under: the variant's own key, word 6 its number.
  EXPECT_EQ(v->key.ulVariant, 0u);
  EXPECT_EQ(r->apVariants[2]->key.ulVariant, 2u);
  EXPECT_EQ(CacheFind(cs->pvCache, nullptr, &r->apVariants[2]->key, 1), r->apVariants[2]);
}

TEST_P(SwvRegistration, NoCacheCompilesEveryVariantAnew) {
  CacheDestroy(cs->pvCache, nullptr, 1);
  cs->pvCache = nullptr;
  SwvProgramRecord* a = Registered(Both());
  SwvProgramRecord* b = Registered(Both());
  ASSERT_TRUE(a && b);
  for (DWORD v = 0; v < 3; ++v) {
    EXPECT_NE(a->apVariants[v], b->apVariants[v]) << v;
    EXPECT_EQ(a->apVariants[v]->ulCacheFlag, 0u) << v;
    EXPECT_EQ(b->apVariants[v]->ulRefCount, 1u) << v;
    EXPECT_EQ(cs->aulMisses[v], 2u) << v;
  }
}

// The cache key covers the constant-block values: programs that differ only there get their own variants.
TEST_P(SwvRegistration, ProgramsDifferingInBlockValuesShareNothing) {
  SwvProgramRecord* a = Registered(Asm().BlockValue(1).Position().Colour().End());
  SwvProgramRecord* b = Registered(Asm().BlockValue(2).Position().Colour().End());
  SwvProgramRecord* c = Registered(Asm().BlockValue(2).Position().Colour().End());
  ASSERT_TRUE(a && b && c);
  for (DWORD v = 0; v < 3; ++v) {
    EXPECT_NE(a->apVariants[v], b->apVariants[v]) << v;
    EXPECT_EQ(b->apVariants[v], c->apVariants[v]) << v;
  }
  EXPECT_EQ(a->apVariants[0]->pConstBlockValues[0], 1u);
  EXPECT_EQ(b->apVariants[0]->pConstBlockValues[0], 2u);
}

TEST_P(SwvRegistration, BadProgramsGetTheirStatus) {
  EXPECT_EQ(Register(Asm().End()), SWV_ERR_INVALID);  // nothing to compute
  EXPECT_EQ(Register(Both(), 3), SWV_ERR_INVALID);   // a key slot the context has no constant set for
  auto nested = [](DWORD depth) {
    Asm a;
    for (DWORD k = 0; k < depth; ++k) a.I(il::kOpLoop).S(il::kRegConstInt, 0);
    a.Position().Colour();
    for (DWORD k = 0; k < depth; ++k) a.I(il::kOpEndLoop);
    return a.End();
  };
  EXPECT_EQ(Register(nested(56)), SWV_ERR_MISSING);
  EXPECT_EQ(Register(nested(2)), SWV_OK);
  SwvProgramDesc d{};
  EXPECT_EQ(dSwvRegisterProgram(cs.get(), &d), SWV_ERR_MISSING);  // no engine
  EXPECT_EQ(dSwvRegisterProgram(cs.get(), nullptr), SWV_ERR_MISSING);
  EXPECT_EQ(cs->ulProgramsRegistered, 1u);
}

// Every allocation failing in turn: the status is 3 (or the step's own), nothing stays allocated, nothing
// stays cached, and variants the failed registration had taken from the cache keep their count.
TEST_P(SwvRegistration, EachFailedAllocationGivesBackWhatWasTaken) {
  const int otherSecondPool = pool().allocs[1] - pool().frees[1];  // the context's routine store
  SwvProgramRecord* shared = Registered(Both());
  ASSERT_NE(shared, nullptr);
  const SwvCompiledVariant* v1 = shared->apVariants[1];
  // The same position part with another colour: variant 1 comes from the cache, 0 and 2 are built.
  const std::vector<DWORD> other = Asm().Position().Colour(0).End();
  // Compiled variants are the only blocks of the second pool; program records the only ones of their size.
  auto variantsLive = [] { return pool().allocs[1] - pool().frees[1]; };
  auto recordsLive = [] {
    int k = 0;
    for (const auto& b : pool().live) k += b.second == sizeof(SwvProgramRecord) + 16 + 15;
    return k;
  };
  bool bDone = false;
  for (int n = 0; n < 400 && !bDone; ++n) {
    const int variantsBefore = variantsLive(), recordsBefore = recordsLive();
    const ULONG cachedBefore = Cached();
    pool().failAfter = n;
    SwvProgramRecord* r = nullptr;
    const DWORD st = Register(other, 0, &r);
    pool().failAfter = -1;
    if (st == SWV_OK) {
      bDone = true;
      EXPECT_EQ(r->apVariants[1], v1);
      EXPECT_EQ(v1->ulRefCount, 2u);
      break;
    }
    EXPECT_EQ(st, SWV_ERR_NOMEMORY) << n;
    EXPECT_EQ(v1->ulRefCount, 1u) << n;
    EXPECT_EQ(Cached(), cachedBefore) << n;
    EXPECT_EQ(variantsLive(), variantsBefore) << n;
    EXPECT_EQ(recordsLive(), recordsBefore) << n;
  }
  EXPECT_TRUE(bDone);
  EXPECT_EQ(recordsLive(), 2);
  for (SwvProgramRecord*& r : records) Release(r);
  EXPECT_EQ(variantsLive(), otherSecondPool);
  EXPECT_EQ(Cached(), 0u);
}

// The benchmark's diffuse-lighting program: no compiled variant holds an SSE2 instruction at the SSE level.
TEST_P(SwvRegistration, LightingProgramHoldsNoSse2AtTheSseLevel) {
  constexpr DWORD T = il::kRegTemp;
  const DWORD w = il::SelReplicate(3), x = il::SelReplicate(0);
  Asm a;
  auto sel = [&a](DWORD type, DWORD n, DWORD s) -> Asm& { return a.W(il::Operand(type, n) | il::kOpndModifier).W(s); };
  a.Position();
  a.I(il::kOpDp3).D(T, 0, il::Modes(0, 0, 0, 1)).S(V, 5).S(V, 5);
  a.I(il::kOpRsq).D(T, 0, il::Modes(0, 0, 0, 1));
  sel(T, 0, w);
  a.I(il::kOpMul).D(T, 1, il::Modes(1, 1, 1, 0)).S(V, 5);
  sel(T, 0, w);
  a.I(il::kOpDp3).D(T, 2, il::Modes(1, 0, 0, 0)).S(T, 1).S(C, 4);
  a.I(il::kOpMax).D(T, 2, il::Modes(1, 0, 0, 0)).S(T, 2);
  sel(C, 5, x);
  a.I(il::kOpMad).D(O, 1);
  sel(T, 2, x).S(C, 6).S(C, 7);
  SwvProgramRecord* r = Registered(a.End());
  ASSERT_NE(r, nullptr);
  DWORD compiled = 0;
  for (const SwvCompiledVariant* v : r->apVariants) {
    if (!v || !v->pCode) continue;
    ++compiled;
    if (GetParam().caps != kSse) continue;
    for (const std::string& line : Disassemble(std::vector<BYTE>(v->pCode, v->pCode + v->cjCode), false))
      EXPECT_FALSE(NeedsSse2(line)) << "SSE2 at the SSE level: " << line;
  }
  EXPECT_GT(compiled, 0u);
}

// A registered variant's own code (the copy inside its block) run over a batch with the test's fetch.
TEST_P(SwvRegistration, RegisteredCodeRunsTheProgram) {
  SwvProgramRecord* r = Registered(Both());
  ASSERT_NE(r, nullptr);
  const SwvCompiledVariant* v = r->apVariants[0];
  ASSERT_NE(v->pCode, nullptr);
  ASSERT_GT(v->cjCode, 0u);
  if (GetParam().caps == kSse) {
    for (const std::string& line : Disassemble(std::vector<BYTE>(v->pCode, v->pCode + v->cjCode), false))
      EXPECT_FALSE(NeedsSse2(line)) << "SSE2 at the SSE level: " << line;
  }
  // The body read the matrix from the broadcast copies the set-up fills from the file each batch.
  EXPECT_EQ(ctx->ulBroadcastSwitch, 1u);
  EXPECT_EQ(reinterpret_cast<const DWORD*>(v)[SWV_DESC_CONST_USE_COUNT], 16u);
  // The next registration overwrites the work areas; the variant's copy must not depend on them.
  Registered(Asm().Position().Colour(0).End());
  Run(v);
  for (DWORD vtx = 0; vtx < kVertices; ++vtx) {
    for (DWORD row = 0; row < 4; ++row) {
      volatile float a = Input(vtx, 0, 0) * m[row][0], b = Input(vtx, 0, 1) * m[row][1];
      volatile float c = Input(vtx, 0, 2) * m[row][2], d = Input(vtx, 0, 3) * m[row][3];
      volatile float ab = a + b, cd = c + d;
      const float expected = ab + cd;
      EXPECT_EQ(memcmp(&pos[4 * vtx + row], &expected, 4), 0) << vtx << " " << row;
    }
    for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(col[4 * vtx + c], Input(vtx, 1, c)) << vtx;
  }
}

// The set-up reads each component of the constant use list from the file once per batch; the body reads
// the broadcast copies, never the file.
TEST_P(SwvRegistration, OnlyTheSetUpReadsTheConstantFile) {
  SwvProgramRecord* r = Registered(Both());
  ASSERT_NE(r, nullptr);
  const SwvCompiledVariant* v = r->apVariants[0];
  const DWORD file = ulSwvRegisterFileAddress(ulSwvIlReg(SWV_RT_FLOAT, 0), ctx);
  const DWORD end = file + 16 * ctx->aulLimits[SWV_L_FLOAT_CONSTS];
  DWORD reads = 0;
  for (const std::string& line : Disassemble(std::vector<BYTE>(v->pCode, v->pCode + v->cjCode), false)) {
    const size_t at = line.find("[ebx+0x");
    if (at == std::string::npos) continue;
    const DWORD d = static_cast<DWORD>(std::stoul(line.substr(at + 7), nullptr, 16));
    reads += d >= file && d < end;
  }
  EXPECT_EQ(reads, 16u);  // c0-c3, four components each
}

// An if around the colour: the position's variant holds no part of it, the colour's variant the whole if.
TEST_P(SwvRegistration, AnIfStaysWithThePartItFeeds) {
  SwvProgramRecord* r = Registered(Asm()
                                       .Position()
                                       .I(il::kOpIf).S(il::kRegConstBool, 0)
                                       .Colour()
                                       .I(il::kOpElse)
                                       .Colour(0)
                                       .I(il::kOpEndIf)
                                       .End());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->flFlags & 0xF, 0x7u);
  EXPECT_EQ(r->apVariants[0]->ulInstructionCount, 6u);  // the matrix, if, mov, else, mov, end
  EXPECT_EQ(r->apVariants[1]->ulInstructionCount, 1u);
  EXPECT_EQ(r->apVariants[2]->ulInstructionCount, 5u);
  for (const SwvCompiledVariant* v : {r->apVariants[0], r->apVariants[1], r->apVariants[2]})
    EXPECT_GT(v->cjCode, 0u);
  // The whole program's code runs the arm boolean constant 0 picks.
  for (DWORD b : {1u, 0u}) {
    SetBool(b);
    Run(r->apVariants[0]);
    for (DWORD vtx = 0; vtx < kVertices; ++vtx)
      for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(col[4 * vtx + c], Input(vtx, b ? 1 : 0, c)) << "b0 " << b << " vertex " << vtx;
  }
}

// A function that writes the colour: the position's variant leaves out the call and the function.
TEST_P(SwvRegistration, AFunctionStaysWithThePartItFeeds) {
  SwvProgramRecord* r = Registered(Asm()
                                       .Position()
                                       .I(il::kOpCall).W(4)
                                       .I(il::kOpEndMain)
                                       .I(il::kOpLabel).W(4)
                                       .Colour()
                                       .I(il::kOpRet)
                                       .End());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->flFlags & 0xF, 0x7u);
  EXPECT_EQ(r->apVariants[0]->ulInstructionCount, 6u);  // the matrix, call, end of main, function, mov, end
  EXPECT_EQ(r->apVariants[1]->ulInstructionCount, 1u);
  EXPECT_EQ(r->apVariants[2]->ulInstructionCount, 5u);
  for (const SwvCompiledVariant* v : {r->apVariants[0], r->apVariants[1], r->apVariants[2]})
    EXPECT_GT(v->cjCode, 0u);
  // The whole program's code runs the function's write.
  Run(r->apVariants[0]);
  for (DWORD vtx = 0; vtx < kVertices; ++vtx)
    for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(col[4 * vtx + c], Input(vtx, 1, c)) << vtx;
}

// A function called under boolean constant 0 that replaces the colour: the position's variant leaves out
// the call, and what the colour was before the call stands when the call is not taken.
TEST_P(SwvRegistration, AConditionalCallStaysWithThePartItFeeds) {
  constexpr DWORD T = il::kRegTemp;
  auto callIf = [](Asm& a) -> Asm& { return a.I(il::kOpCallNz).S(il::kRegConstBool, 0).W(4); };
  auto function = [](Asm& a, Asm& (*body)(Asm&)) {
    return body(a.I(il::kOpEndMain).I(il::kOpLabel).W(4)).I(il::kOpRet).End();
  };
  struct Case {
    const char* what;
    std::vector<DWORD> tokens;
    DWORD counts[3];
  };
  Asm a, b;
  const Case cases[] = {
      {"the function writes the colour",
       function(callIf(a.Position().Colour(0)), [](Asm& x) -> Asm& { return x.Colour(); }),
       {7, 1, 6}},  // the matrix, mov, call, end of main, function, mov, end
      {"the function writes the temporary the colour reads",
       function(callIf(b.Position().I(il::kOpMov).D(T, 0).S(V, 0)).I(il::kOpMov).D(O, 1).S(T, 0),
                [](Asm& x) -> Asm& { return x.I(il::kOpMov).D(T, 0).S(V, 5); }),
       {8, 1, 7}},
  };
  for (const Case& c : cases) {
    SwvProgramRecord* r = Registered(c.tokens);
    ASSERT_NE(r, nullptr) << c.what;
    ASSERT_EQ(r->flFlags & 0xF, 0x7u) << c.what;
    for (DWORD v = 0; v < 3; ++v) {
      const SwvCompiledVariant* cv = r->apVariants[v];
      EXPECT_EQ(cv->ulInstructionCount, c.counts[v]) << c.what << " " << v;
      if (GetParam().caps != kSse) continue;
      const std::vector<std::string> lines = Disassemble(std::vector<BYTE>(cv->pCode, cv->pCode + cv->cjCode), false);
      EXPECT_FALSE(lines.empty()) << c.what << " " << v;
      for (const std::string& line : lines) EXPECT_FALSE(NeedsSse2(line)) << c.what << " variant " << v << ": " << line;
    }
    for (DWORD bit : {1u, 0u}) {
      SetBool(bit);
      Run(r->apVariants[0]);
      for (DWORD vtx = 0; vtx < kVertices; ++vtx)
        for (DWORD k = 0; k < 4; ++k)
          EXPECT_EQ(col[4 * vtx + k], Input(vtx, bit ? 1 : 0, k)) << c.what << " b0 " << bit << " vertex " << vtx;
    }
  }
}

// A return of the lanes whose v0.x is not zero (vertex 0 only goes on): the colour written before it stays
// for the lanes that returned.
TEST_P(SwvRegistration, ALaneMaskedReturnKeepsTheEarlierColour) {
  constexpr DWORD kRetNonZero = 117;
  SwvProgramRecord* r = Registered(Asm().Position().Colour(0).I(kRetNonZero).S(V, 0).Colour().End());
  ASSERT_NE(r, nullptr);
  Run(r->apVariants[0]);
  for (DWORD vtx = 0; vtx < kVertices; ++vtx)
    for (DWORD k = 0; k < 4; ++k) EXPECT_EQ(col[4 * vtx + k], Input(vtx, vtx == 0 ? 1 : 0, k)) << "vertex " << vtx;
}

// Each variant of a program with an if, a call or a conditional call run: the whole program, then the two
// passes. The position's variant leaves the positions in the auxiliary buffer and writes no colour; the other
// part's variant (every vertex marked) writes the colour of the arm or function boolean constant 0 picks and
// moves the positions to the output.
TEST_P(SwvRegistration, FlowVariantsRunTheirPart) {
  auto callIf = [](Asm& a) -> Asm& { return a.I(il::kOpCallNz).S(il::kRegConstBool, 0).W(4); };
  Asm a, b, c;
  const struct {
    const char* what;
    std::vector<DWORD> tokens;
    DWORD fromTaken, fromSkipped;  // the input the colour comes from with b0 set, clear
  } cases[] = {
      {"if and else", a.Position().I(il::kOpIf).S(il::kRegConstBool, 0).Colour().I(il::kOpElse).Colour(0)
                          .I(il::kOpEndIf).End(), 1, 0},
      {"call", b.Position().I(il::kOpCall).W(4).I(il::kOpEndMain).I(il::kOpLabel).W(4).Colour().I(il::kOpRet).End(),
       1, 1},
      {"conditional call", callIf(c.Position().Colour(0)).I(il::kOpEndMain).I(il::kOpLabel).W(4).Colour()
                               .I(il::kOpRet).End(), 1, 0},
  };
  for (const auto& k : cases) {
    SwvProgramRecord* r = Registered(k.tokens);
    ASSERT_NE(r, nullptr) << k.what;
    ASSERT_EQ(r->flFlags & 0xF, 0x7u) << k.what;
    for (DWORD bit : {1u, 0u}) {
      SetBool(bit);
      const DWORD from = bit ? k.fromTaken : k.fromSkipped;
      for (DWORD v = 0; v < 3; ++v) {
        Run(r->apVariants[v], v == 2 ? 1 : 0, v == 2);
        for (DWORD vtx = 0; vtx < kVertices; ++vtx) {
          for (DWORD row = 0; row < 4; ++row) {
            const float got = v == 1 ? aux[4 * vtx + row] : pos[4 * vtx + row];
            EXPECT_EQ(got, Transformed(vtx, row)) << k.what << " variant " << v << " vertex " << vtx;
          }
          if (v != 1) {
            for (DWORD q = 0; q < 4; ++q)
              EXPECT_EQ(col[4 * vtx + q], Input(vtx, from, q)) << k.what << " b0 " << bit << " variant " << v
                                                               << " vertex " << vtx;
          }
        }
        if (v == 1) {
          for (float f : col) EXPECT_EQ(f, -7.0f) << k.what;
        }
      }
    }
  }
}

// Texture calls carry their decoded record's address: the variant keeps the records its code was made from,
// the work area goes on with a copy, and the last release frees both.
TEST_P(SwvRegistration, AVariantWithTextureCallsKeepsItsRecords) {
  ASSERT_NE(Registered(Both()), nullptr);
  SwvVariantWork& w = cs->aWork[0];
  SwvBuffer& list = w.aBuffers[SWV_VW_INSTRUCTIONS];
  auto* rec = reinterpret_cast<SwvIlInstr*>(list.pbData);
  rec[1].aulWord[1] = (rec[1].aulWord[1] & ~(0x3FFFu << 10)) | 135u << 10;  // a texture lookup
  const std::vector<BYTE> before(list.pbData, list.pbData + list.cjUsed);
  BYTE* const pbOld = list.pbData;
  SwvProgramDesc d{};
  d.pEngine = engine.get();
  // The copy for the work area cannot be made: nothing changes hands and nothing stays allocated.
  const size_t live = pool().live.size();
  pool().failAfter = 1;
  EXPECT_EQ(pSwvBuildCompiledVariant(cs.get(), &d, 0), SWV_ERR_NOMEMORY);
  pool().failAfter = -1;
  EXPECT_EQ(list.pbData, pbOld);
  EXPECT_EQ(pool().live.size(), live);
  ASSERT_EQ(pSwvBuildCompiledVariant(cs.get(), &d, 0), SWV_OK);
  SwvCompiledVariant* v = cs->apLastBuilt[0];
  EXPECT_EQ(pSwvKeptRecords(v), pbOld);
  EXPECT_NE(list.pbData, pbOld);
  EXPECT_EQ(std::vector<BYTE>(list.pbData, list.pbData + list.cjUsed), before);
  EXPECT_EQ(memcmp(pbOld, before.data(), before.size()), 0);
  // Without texture calls nothing is kept.
  SwvProgramRecord* plain = Registered(Asm().Position().Colour(0).End());
  EXPECT_EQ(pSwvKeptRecords(plain->apVariants[0]), nullptr);
  void* raw = pSwvBlockHeader(pbOld)->pvRaw;
  EXPECT_EQ(pool().live.count(raw), 1u);
  vSwvReleaseVariant(cs.get(), v);
  EXPECT_EQ(pool().live.count(raw), 0u);
}

// An interpreted context: no code, the raw tokens, jump table and special inputs travel in the variant.
TEST_P(SwvRegistration, InterpretedVariantsCarryTheirTokens) {
  ctx->ulInterpreter = 1;
  cs->flFlags &= ~SWV_CS_POSITION_FIRST;
  SwvProgramRecord* r = Registered(Asm().I(il::kOpIf).S(il::kRegConstBool, 0).Colour().I(il::kOpEndIf).Position().End());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flFlags & 0xF, 0x1u);
  EXPECT_EQ(cs->flFlags & SWV_CS_KEEP_COLOUR_CLAMP, 0u);
  const SwvCompiledVariant* v = r->apVariants[0];
  const SwvVariantWork& w = cs->aWork[0];
  EXPECT_EQ(v->pCode, nullptr);
  EXPECT_EQ(v->cjCode, 0u);
  EXPECT_EQ(v->flFlags, SWV_CV_PARSED);
  ASSERT_NE(v->pRawTokens, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v->pRawTokens) % 32, 0u);
  const SwvBuffer& raw = w.aBuffers[SWV_VW_INSTRUCTIONS];
  EXPECT_EQ(memcmp(v->pRawTokens, raw.pbData, raw.cjUsed), 0);
  ASSERT_NE(v->pJumpTable, nullptr);
  const SwvBuffer& jt = w.aBuffers[SWV_VW_JUMP_TABLE];
  EXPECT_GT(jt.cjUsed, 0u);
  EXPECT_EQ(memcmp(v->pJumpTable, jt.pbData, jt.cjUsed), 0);
  ASSERT_NE(v->pSpecialInputs, nullptr);
  EXPECT_GT(reinterpret_cast<const BYTE*>(v->pSpecialInputs), reinterpret_cast<const BYTE*>(v->pJumpTable));
  EXPECT_LE(reinterpret_cast<const BYTE*>(v->pSpecialInputs) + 200, reinterpret_cast<const BYTE*>(v) + v->cjRecord);
}

// Shader type 2: four gather routines per input map and declared primitive code, found again when asked twice.
TEST_P(SwvRegistration, InputRoutinesAreGeneratedOncePerKey) {
  SwvVariantWork& w = cs->aWork[0];
  cs->ulCurrentVariant = 0;
  w.parse.ulShaderType = 2;
  w.parse.aulDeclValue[0] = 2;  // triangles
  auto map = [&](std::vector<std::pair<DWORD, DWORD>> comps) {
    w.ulInputMapCount = static_cast<DWORD>(comps.size());
    for (DWORD i = 0; i < comps.size(); ++i)
      w.aInputMap[i] = {1, 2, 0, ulSwvIlReg(SWV_RT_INPUT, comps[i].first, comps[i].second)};
  };
  auto offsets = [&] {
    std::vector<LONG> o(4);
    memcpy(o.data(), &w.aulDescription[192], 16);
    return o;
  };
  auto entries = [&] { return ctx->inputRoutines.cjUsed / sizeof(SwvInputRoutineEntry); };
  map({{0, 0}, {0, 1}, {9, 3}});
  ASSERT_EQ(dSwvRegisterInputRoutines(cs.get()), SWV_OK);
  const std::vector<LONG> first = offsets();
  EXPECT_EQ(entries(), 4u);
  for (DWORD k = 0; k < 4; ++k) {
    EXPECT_GE(first[k], 0) << k;
    for (DWORD j = 0; j < k; ++j) EXPECT_NE(first[k], first[j]) << k << j;
    const auto& e = reinterpret_cast<const SwvInputRoutineEntry*>(ctx->inputRoutines.pbData)[k];
    EXPECT_EQ(e.aulRegMask[0], 0x3u) << k;
    EXPECT_EQ(e.aulRegMask[1], 1u << (4 * 9 + 3 - 32)) << k;
    EXPECT_EQ(e.ulIndexForm, k);
    EXPECT_EQ(e.lOffset, first[k]);
  }
  const DWORD cjCode = ctx->routineCode.cjUsed;
  memset(&w.aulDescription[192], 0xFF, 16);
  ASSERT_EQ(dSwvRegisterInputRoutines(cs.get()), SWV_OK);
  EXPECT_EQ(offsets(), first);
  EXPECT_EQ(entries(), 4u);
  EXPECT_EQ(ctx->routineCode.cjUsed, cjCode);  // nothing generated again
  // Another primitive code is another key.
  w.parse.aulDeclValue[0] = 0;
  ASSERT_EQ(dSwvRegisterInputRoutines(cs.get()), SWV_OK);
  EXPECT_EQ(entries(), 8u);
  EXPECT_NE(offsets()[0], first[0]);
  // A code the gather generator has no routine for, and a register past the map: nothing added.
  w.parse.aulDeclValue[0] = 5;
  EXPECT_EQ(dSwvRegisterInputRoutines(cs.get()), SWV_ERR_MISSING);
  EXPECT_EQ(entries(), 8u);
  w.parse.aulDeclValue[0] = 2;
  map({{16, 0}});
  EXPECT_EQ(dSwvRegisterInputRoutines(cs.get()), SWV_ERR_INVALID);
  // Vertex programs have none.
  w.parse.ulShaderType = 0;
  map({{1, 0}});
  const DWORD cjList = ctx->inputRoutines.cjUsed;
  EXPECT_EQ(dSwvRegisterInputRoutines(cs.get()), SWV_OK);
  EXPECT_EQ(ctx->inputRoutines.cjUsed, cjList);
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvRegistration, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace

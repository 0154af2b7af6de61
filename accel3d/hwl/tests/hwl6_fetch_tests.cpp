// Family-6 fetch programs: the plain variant's words, mega-fetch groups and clauses, the instancing
// modes, the ALU divide by chip layout, and declarations the program cannot hold.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hwl6/fetch_program.h"
#include "hwl6_state_fixture.h"

using namespace hwl6test;

ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {

constexpr BYTE kFloat1 = 0, kFloat3 = 2, kFloat4 = 3, kColor = 4;
constexpr BYTE kPosition = 0, kTexcoord = 5, kColorUsage = 10;
constexpr HRESULT kInvalidCall = MakeDdHresult(0x86C);

// A declaration object of the layer's size. Once built it frees its programs itself when it goes, on
// the context that built them: a test's own declaration dies before the fixture's teardown, so a
// teardown that freed it would read and write a dead record.
struct Decl {
  Decl() : bytes(HWL6_DECL_OBJECT_BYTES / 8 + 1) {}
  ~Decl() { Release(); }
  Decl(const Decl&) = delete;
  Decl& operator=(const Decl&) = delete;
  void Release() {
    if (owner) vHwl6FreeFetchPrograms(owner, d());
    owner = nullptr;
  }
  VsDeclObject* d() { return reinterpret_cast<VsDeclObject*>(bytes.data()); }
  Hwl6DeclHw* hw() { return pHwl6Decl(d()); }
  Decl& Add(USHORT stream, USHORT offset, BYTE type, BYTE usage = 0, BYTE index = 0) {
    d()->aElements[d()->ulElementCount++] = {stream, offset, type, 0, usage, index};
    return *this;
  }
  std::vector<ULONGLONG> bytes;
  D3dContext* owner = nullptr;  // the context whose programs it holds
};

class Hwl6Fetch : public Hwl6State {
 protected:
  // Builds a variant and returns the program's words.
  std::vector<ULONG> Build(Decl& d, ULONG variant = FETCH6_PLAIN) {
    d.owner = ctx.get();
    EXPECT_EQ(dHwl6BuildFetchProgram(ctx.get(), d.d(), variant), S_OK);
    const Hwl6FetchProgram& p = d.hw()->aVariant[variant];
    const auto* w = static_cast<const ULONG*>(p.Alloc.pvDriver);
    return w ? std::vector<ULONG>(w, w + p.ulTotal8 * 2) : std::vector<ULONG>{};
  }
  // The fetch instructions of a plain program, four words each, from its fetch area.
  static std::vector<ULONG> Fetch(const std::vector<ULONG>& w, ULONG at, ULONG index) {
    return std::vector<ULONG>(w.begin() + at / 4 + 4 * index, w.begin() + at / 4 + 4 * index + 4);
  }
};

TEST_F(Hwl6Fetch, PositionAndColourMakeThe544BytePlainProgram) {
  Decl d;
  d.Add(0, 0, kFloat3, kPosition).Add(0, 12, kColor, kColorUsage);
  const std::vector<ULONG> w = Build(d);
  ASSERT_EQ(w.size(), 544u / 4);
  EXPECT_EQ(std::vector<ULONG>(w.begin(), w.begin() + 4), (std::vector<ULONG>{64, 0x81000400, 0, 0x8A000000}));
  EXPECT_EQ(Fetch(w, 512, 0), (std::vector<ULONG>{0x3C00A001, 0x4C151000, 0x00080000, 0}));
  EXPECT_EQ(Fetch(w, 512, 1), (std::vector<ULONG>{0x0C00A001, 0x068C140A, 0x0000000C, 0}));
  const Hwl6FetchProgram& p = d.hw()->aVariant[FETCH6_PLAIN];
  EXPECT_EQ(p.ulCfSize8, 2u);
  EXPECT_EQ(p.ulAluEnd8, 64u);
  EXPECT_EQ(p.ulTotal8, 68u);
  EXPECT_EQ(p.ulGpuAddr8, static_cast<ULONG>(p.Alloc.ullGpuAddr >> 8));
  EXPECT_EQ(p.alDivider[0], -1);
}

// A test's declaration goes before the fixture's teardown: its programs go back to the memory manager
// then, while the context that built them lives, and no teardown reads the dead record.
TEST_F(Hwl6Fetch, ADeclarationThatGoesGivesBackItsProgramsAtOnce) {
  auto held = [&] { return ks.memory.allocations.size() - ks.memory.pendingFrees.size(); };
  const size_t before = held();
  {
    Decl d;
    d.Add(0, 0, kFloat4);
    Build(d);
    Build(d, FETCH6_INSTANCED);
    ASSERT_NE(d.hw()->aVariant[FETCH6_PLAIN].Alloc.pvDriver, nullptr);
    ASSERT_GT(held(), before);
  }
  EXPECT_EQ(held(), before) << "both programs are freed (or waiting on their stamp) when the declaration goes";
}

TEST_F(Hwl6Fetch, MegaFetchGroupsFollowSpansStreamsAndTheEighthElement) {
  struct Case {
    const char* what;
    std::vector<std::pair<USHORT, USHORT>> elements;  // (stream, offset), FLOAT1 each
    std::vector<bool> starts;
  } cases[] = {
      {"12 bytes apart together, 40 apart split", {{0, 0}, {0, 12}, {0, 52}}, {true, false, true}},
      {"another stream starts a group", {{0, 0}, {1, 0}}, {true, true}},
      {"the ninth element starts a group",
       {{0, 0}, {0, 4}, {0, 8}, {0, 12}, {0, 16}, {0, 20}, {0, 24}, {0, 28}, {0, 32}},
       {true, false, false, false, false, false, false, false, true}},
  };
  for (const Case& k : cases) {
    Decl d;
    for (auto [stream, offset] : k.elements) d.Add(stream, offset, kFloat1, kTexcoord);
    std::vector<ULONG> items(k.elements.size());
    vHwl6FetchGroups(ctx.get(), d.d(), items.data(), FALSE);
    for (size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ((items[i] & HWL_GROUP_START) != 0, k.starts[i]) << k.what << " element " << i;
  }
  // "TarnForceMegaFetchAll" starts a group at every element.
  tail()->ulForceMegaFetchAll = 1;
  Decl d;
  d.Add(0, 0, kFloat1).Add(0, 4, kFloat1);
  ULONG items[2];
  vHwl6FetchGroups(ctx.get(), d.d(), items, FALSE);
  EXPECT_TRUE(items[1] & HWL_GROUP_START);
  tail()->ulForceMegaFetchAll = 0;
}

TEST_F(Hwl6Fetch, NineElementsGiveClausesOfEightAndOne) {
  Decl d;
  for (USHORT i = 0; i < 9; ++i) d.Add(0, 16 * i, kFloat4, kTexcoord, static_cast<BYTE>(i));
  const std::vector<ULONG> w = Build(d);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[1], 0x81000000u | 7u << 10) << "8 fetches";
  EXPECT_EQ(w[0], 512u / 8);
  EXPECT_EQ(w[3], 0x81000000u) << "1 fetch";
  EXPECT_EQ(w[2], (512u + 16 * 8) / 8);
  EXPECT_EQ(w[5], 0x8A000000u);
}

TEST_F(Hwl6Fetch, InstancingModesUseTwoDividersThenTheAlu) {
  auto vStreams = [&](std::initializer_list<ULONG> rates) {
    ULONG st = 0;
    for (ULONG r : rates) {
      ctx->aStreams[st].ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_INSTANCED;
      ctx->aStreams[st].ulDivider = r;
      ++st;
    }
    ctx->ulStreamsUsed = st;
  };
  Decl d;
  d.Add(0, 0, kFloat4);
  vStreams({3, 5, 7, 3});
  EXPECT_TRUE(bHwl6UpdateInstancingModes(ctx.get(), d.d()));
  const Hwl6DeclHw* hw = d.hw();
  EXPECT_EQ(hw->aulStreamWord[0], 0u | 3u << 2);
  EXPECT_EQ(hw->aulStreamWord[1], 1u | 5u << 2);
  EXPECT_EQ(hw->aulStreamWord[2], 3u | 7u << 2);
  EXPECT_EQ(hw->aulStreamWord[3], 0u | 3u << 2) << "a rate a divider holds shares it";
  EXPECT_EQ(hw->aulAluSlot[2], 1u);
  EXPECT_EQ(hw->alDivider[0], 3);
  EXPECT_EQ(hw->alDivider[1], 5);
  EXPECT_EQ(hw->ulAluStreams, 1u);
  EXPECT_FALSE(bHwl6UpdateInstancingModes(ctx.get(), d.d())) << "unchanged words: no rebuild";
  // Forced ALU instancing: every instanced stream is mode 3, step rate 1 too.
  tail()->ulForceAluInstancing = 1;
  vStreams({1, 4});
  EXPECT_TRUE(bHwl6UpdateInstancingModes(ctx.get(), d.d()));
  EXPECT_EQ(hw->aulStreamWord[0], 3u | 1u << 2);
  EXPECT_EQ(hw->aulStreamWord[1], 3u | 4u << 2);
  EXPECT_EQ(hw->ulAluStreams, 2u);
  tail()->ulForceAluInstancing = 0;
}

TEST_F(Hwl6Fetch, InstanceDivideWordsFollowTheChipsAluLayout) {
  ULONG s[HWL6_DIVIDE_SLOTS][2];
  device->ulChipFamily = 70, device->ulChipRevision = 0;
  EXPECT_EQ(ulHwl6EmitInstanceDivide(device.get(), &s[0][0], 5, 3), 15u);
  EXPECT_EQ(s[0][0], 0x800000FDu);
  EXPECT_EQ(s[0][1], 0x00A07810u);
  EXPECT_EQ(s[1][0], 3u);
  EXPECT_EQ(s[1][1], 3u);
  EXPECT_EQ(s[14][0], 0x8100A405u);
  EXPECT_EQ(s[14][1], 0x00A3CC05u);
  device->ulChipFamily = 81, device->ulChipRevision = 1;
  ulHwl6EmitInstanceDivide(device.get(), &s[0][0], 5, 3);
  EXPECT_EQ(s[0][1], 0x00A03C10u);
  EXPECT_EQ(s[14][1], 0x00A3CC05u) << "the three-operand layout is the same on all chips";
  device->ulChipFamily = 72, device->ulChipRevision = 30;
}

TEST_F(Hwl6Fetch, TheInstancedVariantCarriesTheDivideClauseAndInstanceFields) {
  Decl d;
  d.Add(0, 0, kFloat4).Add(1, 0, kFloat4, kTexcoord);
  ctx->aStreams[1].ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_INSTANCED;
  ctx->aStreams[1].ulDivider = 3;
  ctx->ulStreamsUsed = 2;
  tail()->ulForceAluInstancing = 1;
  ASSERT_TRUE(bHwl6UpdateInstancingModes(ctx.get(), d.d()));
  const std::vector<ULONG> w = Build(d, FETCH6_INSTANCED);
  ASSERT_FALSE(w.empty());
  // The ALU clause first (15 slots at 512), then the fetch clause after the ALU area on 64 bytes.
  EXPECT_EQ(w[0], 512u / 8);
  EXPECT_EQ(w[1], 0xA0000000u | 14u << 18);
  const ULONG fetchAt = (512 + 120 + 63) & ~63u;
  EXPECT_EQ(w[2], fetchAt / 8);
  EXPECT_EQ(w[3], 0x81000400u);
  EXPECT_EQ(w[5], 0x8A000000u);
  const std::vector<ULONG> second = Fetch(w, fetchAt, 1);
  EXPECT_TRUE(second[0] & 0x20) << "per-instance data";
  EXPECT_EQ((second[0] >> 16) & 0x7F, 1u) << "reads the stream's ALU slot register";
  EXPECT_EQ((second[0] >> 8) & 0xFF, 161u);
  EXPECT_EQ(d.hw()->aVariant[FETCH6_INSTANCED].ulDividedOrExtra, 1u);
  tail()->ulForceAluInstancing = 0;
}

TEST_F(Hwl6Fetch, ADeclarationTheProgramCannotHoldBuildsNothing) {
  struct Case {
    const char* what;
    BYTE type;
    USHORT stream;
  } cases[] = {{"unknown type", 17, 0}, {"stream past sixteen", kFloat1, 16}};
  for (const Case& k : cases) {
    Decl d;
    d.Add(k.stream, 0, k.type);
    EXPECT_EQ(dHwl6BuildFetchProgram(ctx.get(), d.d(), FETCH6_PLAIN), kInvalidCall) << k.what;
    EXPECT_EQ(d.hw()->aVariant[FETCH6_PLAIN].Alloc.pvDriver, nullptr) << k.what;
  }
  // A rebuild that fails leaves no program where one was.
  Decl d;
  d.Add(0, 0, kFloat4);
  Build(d);
  ASSERT_NE(d.hw()->aVariant[FETCH6_PLAIN].Alloc.pvDriver, nullptr);
  d.d()->aElements[0].bType = 99;
  EXPECT_EQ(dHwl6BuildFetchProgram(ctx.get(), d.d(), FETCH6_PLAIN), kInvalidCall);
  EXPECT_EQ(d.hw()->aVariant[FETCH6_PLAIN].Alloc.pvDriver, nullptr);
  ULONG start = 0, handle = 0;
  ctx->Vs.pCurrentDecl = d.d();
  EXPECT_FALSE(bHwl6FetchProgramStart(ctx.get(), &start, &handle)) << "draws take the null entry";
  ctx->Vs.pCurrentDecl = nullptr;
}

// ---- the tessellation variant ----

class Hwl6TessFetch : public Hwl6Fetch {
 protected:
  static ULONG Input(ULONG usage, ULONG index, ULONG reg, ULONG mask = 0xF) {
    return usage | index << 8 | reg << 16 | mask << 24 | VS_IO_USED;
  }
  void SetUp() override {
    Hwl6Fetch::SetUp();
    // POSITION0, 4 and 8 for the three corners; BLENDWEIGHT0 and BLENDINDICES0 for the copies.
    const ULONG inputs[] = {Input(kPosition, 0, 4), Input(kPosition, 4, 5), Input(kPosition, 8, 6, 0x7),
                            Input(1, 0, 2), Input(2, 0, 3)};
    for (ULONG i = 0; i < 5; ++i) vs.aInputs[i].ulWord = inputs[i];
    vs.ulInputCount = 5;
    decl.Add(0, 0, kFloat3, kPosition);
  }
  // The fixture's own declaration outlives the test: its programs go while the context is there.
  void TearDown() override {
    decl.Release();
    Hwl6Fetch::TearDown();
  }
  std::vector<ULONG> BuildTess() {
    decl.owner = ctx.get();
    EXPECT_EQ(dHwl6BuildTessFetchProgram(ctx.get(), decl.d(), &vs, FETCH6_TESS), S_OK);
    const Hwl6FetchProgram& p = decl.hw()->aVariant[FETCH6_TESS];
    const auto* w = static_cast<const ULONG*>(p.Alloc.pvDriver);
    return w ? std::vector<ULONG>(w, w + p.ulTotal8 * 2) : std::vector<ULONG>{};
  }
  VsObject vs{};
  Decl decl;
};

TEST_F(Hwl6TessFetch, ClauseSlotsByModeAndTheBlendIndicesCopy) {
  struct Case {
    ULONG flags, adaptive, slots;
  } cases[] = {{0, 0, 24},      {0, 1, 70},      {0x4000, 0, 27},      {0x4000, 1, 58},
               {0x8000, 0, 28}, {0x8000, 1, 74}, {0x4000 | 0x8000, 0, 31}, {0x4000 | 0x8000, 1, 62}};
  for (const Case& k : cases) {
    ctx->ulFlags = k.flags;
    vSetRenderState(ctx.get(), 184, k.adaptive);
    vHwl6FreeFetchPrograms(ctx.get(), decl.d());
    const std::vector<ULONG> w = BuildTess();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w[0], 64u);
    EXPECT_EQ(w[1], 0xA0000000u | (k.slots - 1) << 18) << k.flags << " adaptive " << k.adaptive;
  }
  ctx->ulFlags = 0;
  vSetRenderState(ctx.get(), 184, 0);
}

TEST_F(Hwl6TessFetch, CornersFetchByRegisterPastTheExtraRegisters) {
  const std::vector<ULONG> w = BuildTess();
  ASSERT_EQ(w.size(), (1152u + 3 * 16) / 4);
  const Hwl6FetchProgram& p = decl.hw()->aVariant[FETCH6_TESS];
  EXPECT_EQ(p.ulDividedOrExtra, 1u) << "seven input registers: one extra";
  EXPECT_EQ(p.ulCfSize8, 64u);
  EXPECT_EQ(p.ulAluEnd8, 140u);
  // One clause per corner (each element starts its group), then the return.
  for (ULONG k = 0; k < 3; ++k) {
    EXPECT_EQ(w[2 + 2 * k], (72 + k) * 2) << k;
    EXPECT_EQ(w[3 + 2 * k], 0x81000000u) << k;
  }
  EXPECT_EQ(w[9], 0x8A000000u);
  const ULONG regs[3] = {5, 6, 7}, masks[3] = {0xF, 0xF, 0x7};
  for (ULONG k = 0; k < 3; ++k) {
    const ULONG* f = &w[1152 / 4 + 4 * k];
    EXPECT_EQ(f[0] & 0x1F, 0u) << "by register";
    EXPECT_EQ((f[0] >> 24) & 3, k) << "source component of the corner";
    EXPECT_EQ(f[1] & 0xFF, regs[k]);
    EXPECT_EQ((f[1] >> 18) & 7, masks[k] & 8 ? 5u : 7u) << "w not written outside the mask";
  }
  // Built for this shader already: nothing is done.
  const ULONG address = p.ulGpuAddr8;
  EXPECT_EQ(dHwl6BuildTessFetchProgram(ctx.get(), decl.d(), &vs, FETCH6_TESS), S_OK);
  EXPECT_EQ(p.ulGpuAddr8, address);
}

TEST_F(Hwl6TessFetch, AMissingBlendWeightMakesNoCopyOverARealRegister) {
  vs.ulInputCount = 3;  // no BLENDWEIGHT0 or BLENDINDICES0
  ctx->ulFlags = 0x8000;
  const std::vector<ULONG> w = BuildTess();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[1], 0xA0000000u | (20u - 1) << 18) << "neither copy: 24 - 4, and no blend-indices copy";
  // The clause ends with the conversion into register 0, not with a copy into (127 + e) mod 128.
  for (ULONG slot = 16; slot < 20; ++slot) EXPECT_EQ((w[512 / 4 + 2 * slot + 1] >> 21) & 0x7F, 0u) << "slot " << slot;
  ctx->ulFlags = 0;
}

}  // namespace

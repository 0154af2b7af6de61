// Family-6 profiling overrides on a created context: the packets each "HwProfiling" mode and bit and
// each "HwTProfiling" texture step writes over the state just written.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/cmdbuf.h"
#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl6/context_state.h"
#include "hwl6/hwl6.h"
#include "hwl6/textures.h"
#include "hwl6/writers.h"
#include "hwl6_slots_fixture.h"

using namespace hwl6test;

// Declared outside the unnamed namespace on purpose: inside it, this would name a separate
// function with internal linkage and the calls would not reach the real one.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {

using Write = std::pair<ULONG, ULONG>;  // (context register, value)
using Words = std::vector<ULONG>;
// One decoded type-3 packet. For register writes the values after the offset go to consecutive
// registers.
struct Packet {
  ULONG header;
  Words body;  // offset first
};

// Creates a context on the base fixture's device, fills its register images with recognisable
// values and decodes what the profiling overrides append to the command buffer. Apply() runs the
// overrides and splits the new words into packets, CtxWrites() flattens those into register and
// value pairs, and Relocs() returns the relocation entries of the same run.
class Hwl6Profiling : public Hwl6Slots {
 protected:
  void SetUp() override {
    Hwl6Slots::SetUp();
    ctx = std::make_unique<D3dContext>();
    ctx->pDevice = device.get();
    ASSERT_EQ(dHwl6ContextCreate(ctx.get()), S_OK);
    s = pHwl6Block(ctx.get());
    ASSERT_NE(s, nullptr);
    ctx->pCmdBuf = device->CmdBufs.pCmdBufCur;
    vHwlEmitCtxReg(ctx->pCmdBuf, 1023, 0);  // begins the buffer, so later writes follow the mark
    // A relocation list of the test's own, so that the texture handles can be read back.
    savedMode = ctx->pCmdBuf->ulRelocMode;
    savedRelocs = ctx->pCmdBuf->pRelocCur;
    ctx->pCmdBuf->ulRelocMode = 1;
    ctx->pCmdBuf->pRelocCur = relocs;
    // Starting images that make each change visible. 0x7 has the three low bits which separate
    // flags clear, 0x12345678 has four different bytes so that a cleared byte 1 shows as
    // 0x12340078, and 0xFFFF shows which bits of 517 are dropped.
    s->aulCtxReg[512] = 0x7;
    s->aulCtxReg[514] = 0x12345678;
    s->aulCtxReg[517] = 0xFFFF;
    s->aulCtxReg[659] = 0x5;
  }
  void TearDown() override {
    // The bound program and the relocation list are members of the fixture, so both pointers are
    // taken back before the context and the device are torn down.
    s->pBoundPixelProgram = nullptr;
    ctx->pCmdBuf->ulRelocMode = savedMode;
    ctx->pCmdBuf->pRelocCur = savedRelocs;
    dHwl6ContextDestroy(ctx.get());
    Hwl6Slots::TearDown();
  }
  // The packets and the relocation entries the overrides write.
  std::vector<Packet> Apply(ULONG flags, ULONG tFlags) {
    CmdBuf* cb = ctx->pCmdBuf;
    const ULONG* from = cb->pulCur;
    // Marks where this run's entries begin. Relocs() therefore describes the latest Apply() only
    // and must be called before the next one.
    relocFrom = cb->pRelocCur;
    vHwl6ApplyProfilingOverrides(ctx.get(), flags, tFlags);
    std::vector<Packet> out;
    for (const ULONG* p = from; p < cb->pulCur;) {
      EXPECT_EQ(p[0] >> 30, 3u) << "only type-3 packets expected";
      // The count field holds the body length minus one. Header 0xC0076D00 has 7 there, so 8 words
      // follow: the offset and seven resource words.
      const ULONG n = ((p[0] >> 16) & 0x3FFF) + 1;
      out.push_back({p[0], Words(p + 1, p + 1 + n)});
      p += n + 1;
    }
    return out;
  }
  static std::vector<Write> CtxWrites(const std::vector<Packet>& packets) {
    std::vector<Write> w;
    for (const Packet& p : packets) {
      EXPECT_EQ((p.header >> 8) & 0xFF, PKT3_SET_CONTEXT_REG);
      // Expands runs: a body of {256, 0, 0, 0} becomes (256, 0), (257, 0), (258, 0). Comparisons
      // thus check order and values, but not how the writes were grouped into packets.
      for (size_t k = 1; k < p.body.size(); ++k) w.push_back({p.body[0] + ULONG(k) - 1, p.body[k]});
    }
    return w;
  }
  std::vector<CmdBufReloc> Relocs() const {
    return std::vector<CmdBufReloc>(relocFrom, ctx->pCmdBuf->pRelocCur);
  }
  Surf& Texture(ULONG slot, ULONG handle) {
    // The sampler state holds the bare address of the surface, so each one is allocated separately
    // and does not move when the vector grows.
    textures.push_back(std::make_unique<Surf>(16, 16, DDSCAPS_TEXTURE));
    Surf& t = *textures.back();
    t.s()->Alloc.hMem = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle));
    ctx->aulSampler[slot][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(t.s()));
    return t;
  }
  // A texture whose kept resource words are `words` (the texture unit's record after the surface's).
  Surf& KeptTexture(ULONG slot, ULONG handle, const ULONG (&words)[7]) {
    Surf& t = Texture(slot, handle);
    texRecords.push_back(std::vector<BYTE>(HWL6_TEXTURE_BYTES));
    auto* tex = reinterpret_cast<TexRecord*>(texRecords.back().data());
    // These are the words that the level clamp starts from; a texture made by Texture() alone has
    // no such record.
    for (ULONG k = 0; k < 7; ++k) pHwl6TexHw(tex)->aulResource[k] = words[k];
    t.s()->pTexRecord = tex;
    return t;
  }
  std::unique_ptr<D3dContext> ctx;
  Hwl6ContextState* s = nullptr;
  std::vector<std::vector<BYTE>> texRecords;
  BufRecord buffers[16] = {};
  CmdBufReloc* relocFrom = nullptr;
  // Apply() does not rewind the list, so all the runs of one test share these 128 entries.
  CmdBufReloc relocs[128] = {};
  CmdBufReloc* savedRelocs = nullptr;
  ULONG savedMode = 0;
  std::vector<std::unique_ptr<Surf>> textures;
};

// The tail common to modes 1 to 5. Mode 3 puts register 516 in front of it, and mode 1 puts
// registers 256 to 258 in front of mode 3.
const std::vector<Write> kMode5 = {{517, 3}, {640, 0}, {641, 0}, {642, 0}};
std::vector<Write> Then(std::vector<Write> head, const std::vector<Write>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(Hwl6Profiling, EachModeWritesItsRegisters) {
  const std::vector<Write> mode3 = Then({{516, 0x10000}}, kMode5);
  // Modes 8 and 9 add 0x30: register 514 without its byte 1, then register 142.
  const std::vector<Write> bits30 = {{514, 0x12340078}, {142, 0}};
  // The mode is the low four bits of the flags. Modes 10 and 15 write nothing, which is why the
  // texture and program tests pass 0xA: only the packets under test remain.
  const struct {
    ULONG mode;
    std::vector<Write> writes;
  } cases[] = {
      {1, Then({{256, 0}, {257, 0}, {258, 0}}, mode3)},
      {2, mode3},  // no stream has a descriptor image here
      {3, mode3},
      {4, mode3},
      {5, kMode5},
      {6, {{12, 0}, {13, 0}, {129, 0x80000000}, {130, 0}}},
      {7, {{132, 0}, {133, 0}, {134, 0}, {135, 0}, {136, 0}, {137, 0}, {138, 0}, {139, 0}, {131, 0}, {659, 0x7}}},
      {8, bits30},
      {9, bits30},
      {10, {}},
      {15, {}},
      {0x10 | 15, {{514, 0x12340078}}},  // the mode bits past 9 do not hide the other bits
  };
  for (const auto& c : cases) EXPECT_EQ(CtxWrites(Apply(c.mode, 0)), c.writes) << "mode " << c.mode;
}

TEST_F(Hwl6Profiling, OtherBitsRewriteDepthBlendAndSetUpWordsFromTheImages) {
  // Starting from 0x7, flag 0x80 clears bit 1, 0x100 bit 0 and 0x200 bit 2, so 0x380 leaves 0. For
  // register 517, 0xFFFF without 0x6D0 and with 0x128 is 0xF92F. Flags combine, and the registers
  // come out in ascending order.
  const struct {
    ULONG flags;
    std::vector<Write> writes;
  } cases[] = {
      {0x80, {{512, 0x5}}},
      {0x100, {{512, 0x6}}},
      {0x200, {{512, 0x3}}},
      {0x380, {{512, 0x0}}},
      {0x2000, {{517, (0xFFFFu & ~0x6D0u) | 0x128}}},
      {0x2390, {{512, 0x0}, {514, 0x12340078}, {517, (0xFFFFu & ~0x6D0u) | 0x128}}},
      {0x4000, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CtxWrites(Apply(c.flags, 0)), c.writes) << std::hex << c.flags;
  // Each run starts again from the image. Had 0x80 been stored, the next case, 0x100, would give
  // 0x4 instead of 0x6.
  EXPECT_EQ(s->aulCtxReg[512], 0x7u) << "overrides are not kept in the state";
  EXPECT_EQ(s->aulCtxReg[517], 0xFFFFu);
}

TEST_F(Hwl6Profiling, LowByteNullsTexturedSlotsFromItsSlotOn) {
  Texture(2, 0x21);
  Texture(5, 0x51);
  Texture(15, 0xF1);
  const Words null = {0, 0, 0, 0, HWL6_NULL_RESOURCE_WORD4, 0, 0};
  // The low byte is the first slot to null plus one, and 0 turns the step off. 3 starts at slot 2
  // and so includes it, 4 starts at slot 3 and skips it, 16 leaves only slot 15, and 17 is past
  // the last slot.
  const struct {
    ULONG low;
    std::vector<ULONG> slots;
    std::vector<ULONG> handles;
  } cases[] = {{1, {2, 5, 15}, {0x21, 0x51, 0xF1}}, {3, {2, 5, 15}, {0x21, 0x51, 0xF1}}, {4, {5, 15}, {0x51, 0xF1}},
               {16, {15}, {0xF1}}, {17, {}, {}}, {0xFF, {}, {}}, {0, {}, {}}};
  for (const auto& c : cases) {
    const auto packets = Apply(0xA, c.low);
    ASSERT_EQ(packets.size(), c.slots.size()) << "low byte " << c.low;
    std::vector<ULONG> handles;
    // The null packet still carries a relocation with the handle of the slot's texture; the
    // handles show which texture each packet belongs to.
    for (const CmdBufReloc& r : Relocs())
      if ((r.ulControl >> 24) == RELOC_RESOURCE_WORD2) handles.push_back(r.hAlloc);
    EXPECT_EQ(handles, c.handles) << "low byte " << c.low;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].header, 0xC0076D00u);
      EXPECT_EQ(packets[i].body[0], Hwl6TexResourceOffset[0][c.slots[i]]);
      EXPECT_EQ(Words(packets[i].body.begin() + 1, packets[i].body.end()), null) << "slot " << c.slots[i];
    }
  }
}

TEST_F(Hwl6Profiling, SamplerBitsRewriteTheBlocksOfTexturedSlots) {
  Texture(3, 0x31);
  Texture(9, 0x91);
  // Slot 4 gets a sampler block but no texture, so it must not produce a packet. The values encode
  // slot and word: word 5 of slot 3 is 0x305.
  for (ULONG slot : {3u, 9u, 4u})
    for (ULONG k = 0; k < 16; ++k) s->aulSampler[0][slot][k] = 0x100 * slot + k;
  s->aulSampler[0][9][4] = 0;  // stays below the clamp
  // Builds the expected packet body. Bit 21 sets word 3 to 1, limits word 4 to at most 1 and
  // zeroes word 6; bit 20 sets word 5 to 1. For slot 3, word 4 drops from 0x304 to 1, while the 0
  // in slot 9 stays. The offset goes in last, because it shifts the word indices by one.
  auto block = [&](ULONG slot, ULONG bits) {
    Words w(s->aulSampler[0][slot], s->aulSampler[0][slot] + 16);
    if (bits & 0x200000) w[3] = 1, w[4] = w[4] > 1 ? 1 : w[4], w[6] = 0;
    if (bits & 0x100000) w[5] = 1;
    w.insert(w.begin(), Hwl6SamplerOffset[0][slot] + 4);
    return w;
  };
  for (ULONG bits : {0x100000u, 0x200000u, 0x300000u}) {
    const auto packets = Apply(0xA, bits);
    ASSERT_EQ(packets.size(), 2u) << std::hex << bits;
    for (size_t i = 0; i < 2; ++i) {
      const ULONG slot = i ? 9 : 3;
      EXPECT_EQ(packets[i].header, 0xC0106F00u);
      EXPECT_EQ(packets[i].body, block(slot, bits)) << std::hex << bits << " slot " << slot;
    }
  }
  EXPECT_EQ(s->aulSampler[0][3][5], 0x305u) << "the state's block is left as it was";
  // Bits 20 and 21 with the null step: the nulls of slots 3 and 9 first, then their blocks.
  const auto both = Apply(0xA, 0x300001);
  ASSERT_EQ(both.size(), 4u);
  EXPECT_EQ(both[0].header, 0xC0076D00u);
  EXPECT_EQ(both[1].header, 0xC0076D00u);
  EXPECT_EQ(both[2].header, 0xC0106F00u);
}

TEST_F(Hwl6Profiling, StreamModesWriteTheStreamsInUseWithoutStride) {
  // In use: 0, 2, 3 (no buffer) and 6 are the four the count names; 7 is past it; 1 is a gap.
  ctx->ulStreamsUsed = 4;
  const ULONG image[7] = {0x11, 0x22, 0xFFFFFFFF, 0x44, 0x55, 0x66, 0x77};
  for (ULONG i : {0u, 2u, 3u, 6u, 7u}) {
    ctx->aStreams[i].ulFlags = STREAM_FLAG_USED;
    // Stream 3 has no buffer. It still uses up one of the four places, which is why stream 7 is
    // never reached, but it gets no packet.
    if (i == 3) continue;
    buffers[i].Alloc.hKmm = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x700 + i));
    ctx->aStreams[i].pBuffer = &buffers[i];
    for (ULONG k = 0; k < 7; ++k) s->aulStreamFetch[i][k] = image[k];
  }
  for (ULONG mode : {2u, 4u}) {
    const auto packets = Apply(mode, 0);
    std::vector<Packet> resources;
    for (const Packet& p : packets)
      if (((p.header >> 8) & 0xFF) == PKT3_SET_RESOURCE) resources.push_back(p);
    const ULONG streams[] = {0, 2, 6};
    // Only bits 8 to 18 of word 2 change: 0xFFFFFFFF becomes 0xFFF800FF. That eleven-bit field is
    // the stride.
    ASSERT_EQ(resources.size(), 3u) << "mode " << mode;
    for (size_t n = 0; n < 3; ++n)
      EXPECT_EQ(resources[n].body,
                (Words{Hwl6FetchResourceOffset[streams[n]], 0x11, 0x22, 0xFFF800FF, 0x44, 0x55, 0x66, 0x77}));
    std::vector<ULONG> handles;
    for (const CmdBufReloc& r : Relocs())
      if ((r.ulControl >> 24) == RELOC6_FETCH_RESOURCE) handles.push_back(r.hAlloc);
    EXPECT_EQ(handles, (std::vector<ULONG>{0x700, 0x702, 0x706}));
    EXPECT_EQ(s->aulStreamFetch[0][2], 0xFFFFFFFFu) << "the image keeps its stride";
    // The five registers come in five packets of one value each; 640 to 642 are not merged into a
    // run.
    EXPECT_EQ(packets.size(), resources.size() + 5) << "then registers 516, 517 and 640-642";
  }
}

TEST_F(Hwl6Profiling, SecondByteClampsTexturedResourcesToTheLevelLimit) {
  // Each word mixes fields that are limited with fields that must survive. Word 0 has a full
  // 13-bit size above 0x1234, word 1 has sizes 100 and 2 below six set bits, and word 5 has last
  // level 5 under 0xA0.
  const ULONG d0 = 0xFFF80000u | 0x1234, d1 = 100u | (2u << 13) | (0x3Fu << 26), d5 = 0xA5;
  // Word 2 is the texture's address when written; word 6 loses bits 5-7.
  const ULONG words[7] = {d0, d1, 0x77, 0x3, 0x4, d5, 0xE6};
  KeptTexture(4, 0x41, words).s()->ullSurfGpuAddr = 0x200;
  Texture(8, 0x81);  // no resource words kept: nothing to clamp
  // The stage pass has written slot 4, as every validation does before the overrides run.
  ctx->aulSamplerDirty[4] = HWL6_STAGE_TEXTURE;
  ctx->ulSamplerDirtyMask |= 1u << 4;
  vHwl6EmitTextureStages(ctx.get(), s, 0);
  // The limit is t = m - 1, held to 13, and sizes may not exceed (1 << t) - 1. For m = 3 that is
  // 3, so 100 becomes 3 while 2 stays; for m = 1 it is 0. Word 2 becomes 0x200 >> 8 = 2, and word
  // 6 goes from 0xE6 to 0x6.
  const struct {
    ULONG m;
    Words expected;
  } cases[] = {
      // t = 2: sizes at most 3, last level at most 2; fields already inside stay.
      {3, {(3u << 19) | 0x1234, 3u | (2u << 13) | (0x3Fu << 26), 0x2, 0x3, 0x4, 0xA2, 0x6}},
      // t = 13: the 13-bit sizes cannot exceed 8191; level 5 stays below 13.
      {0xFF, {d0, d1, 0x2, 0x3, 0x4, d5, 0x6}},
      {1, {0x1234, 0u | (0x3Fu << 26), 0x2, 0x3, 0x4, 0xA0, 0x6}},
  };
  for (const auto& c : cases) {
    const auto packets = Apply(0xA, c.m << 8);
    ASSERT_EQ(packets.size(), 1u) << "m " << c.m;
    EXPECT_EQ(packets[0].body[0], Hwl6TexResourceOffset[0][4]);
    EXPECT_EQ(Words(packets[0].body.begin() + 1, packets[0].body.end()), c.expected) << "m " << c.m;
    const auto relocs = Relocs();
    ASSERT_FALSE(relocs.empty());
    EXPECT_EQ(relocs[0].hAlloc, 0x41u);
  }
  // The cases share these words: after m = 3, the 0xFF case can only give back d0 if the clamp
  // worked on a copy.
  EXPECT_EQ(pHwl6TexHw(static_cast<TexRecord*>(textures[0]->s()->pTexRecord))->aulResource[0], d0)
      << "the kept words are left as they were";
}

// "HwProfiling" bits 16-27 with a bound program of kind 1 and 10 instructions.
class Hwl6NullProgram : public Hwl6Profiling {
 protected:
  void SetUp() override {
    Hwl6Profiling::SetUp();
    // Kind 1 is selected by flag bit 17, that is bit 16 plus the kind. Ten instructions lie
    // exactly on the threshold that the cases below try from both sides.
    ps.Info.ulShaderKind = 1;
    ps.Info.ulInstructionCount = 10;
    s->pBoundPixelProgram = &ps;
  }
  // Null until a run has replaced a program for the first time.
  const Hwl6BuiltInPixelProgram* Record() const {
    return static_cast<const Hwl6BuiltInPixelProgram*>(s->pBuiltInPixelProgram);
  }
  // The eight writes, in order, that bind the built-in program. Register 528 takes its address in
  // units of 256 bytes; only the value of register 515 depends on the flags and render states.
  std::vector<Write> Bound(ULONG r515) const {
    const ULONG start = static_cast<ULONG>(Record()->Mem.Alloc.ullGpuAddr >> 8);
    return {{528, start}, {532, 0x10000001}, {533, 2}, {143, 15}, {488, 0}, {515, r515}, {435, 0x4000001}, {436, 0}};
  }
  Hwl6Program ps{};
};

TEST_F(Hwl6NullProgram, QualifyingProgramsAreReplacedByTheBuiltInOne) {
  // Bits 20 and up hold the least instruction count: with 10 instructions bound, 10 << 20 still
  // replaces the program and 11 << 20 does not. Bit 14 adds the rule that depth-word bit 6 or an
  // enabled alpha test keeps the bound program; without that bit neither matters.
  constexpr ULONG kKind1 = 1u << 17, kAlphaRule = 1u << 14, kAlphaTest = 15;
  const struct {
    const char* name;
    ULONG flags, depthWord, alphaTest;
    bool replaced;
  } cases[] = {
      {"kind 1 selected", kKind1, 0, 0, true},
      {"only kind 0 selected", 1u << 16, 0, 0, false},
      {"all kinds", 0xF0000, 0, 0, true},
      {"alpha rule, no kill", kKind1 | kAlphaRule, 0, 0, true},
      {"alpha rule, depth word bit 6", kKind1 | kAlphaRule, 0x40, 0, false},
      {"alpha rule, alpha test on", kKind1 | kAlphaRule, 0, 1, false},
      {"no alpha rule: alpha test does not matter", kKind1, 0x40, 1, true},
      {"at least 10 instructions", kKind1 | 10u << 20, 0, 0, true},
      {"at least 11 instructions", kKind1 | 11u << 20, 0, 0, false},
  };
  for (const auto& c : cases) {
    ps.Info.ulDepthShaderWord = c.depthWord;
    // Set for every case, because the render state would otherwise carry over from the case
    // before.
    vSetRenderState(ctx.get(), kAlphaTest, c.alphaTest);
    const auto writes = CtxWrites(Apply(c.flags | 0xA, 0));
    if (!c.replaced) {
      EXPECT_TRUE(writes.empty()) << c.name;
      continue;
    }
    ASSERT_NE(Record(), nullptr) << c.name;
    EXPECT_EQ(writes, Bound(528)) << c.name;
    const auto relocs = Relocs();
    ASSERT_EQ(relocs.size(), 1u) << c.name;
    EXPECT_EQ(relocs[0].ulControl >> 24, 36u);
    EXPECT_EQ(relocs[0].hAlloc, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Record()->Mem.Alloc.hMem)));
  }
  s->pBoundPixelProgram = nullptr;
  EXPECT_TRUE(Apply(0xF000A, 0).empty()) << "no bound program: nothing to replace";
}

TEST_F(Hwl6NullProgram, IsBuiltOnceWithItsFixedCode) {
  Apply(0x2000A, 0);
  const Hwl6BuiltInPixelProgram* first = Record();
  ASSERT_NE(first, nullptr);
  Apply(0x2000A, 0);
  EXPECT_EQ(Record(), first) << "made on first use only";
  EXPECT_EQ(first->Mem.ulAlignment, 512u);
  EXPECT_EQ(first->Mem.ulSizeGranule, 4096u);
  const auto& a = mm().allocations.at(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(first->Mem.Alloc.hMem)));
  ASSERT_GE(a.storage.size(), 128u);
  const auto* code = reinterpret_cast<const ULONG*>(a.storage.data());
  // The code is four groups of eight words, 128 bytes in all, and the groups differ only in their
  // fourth word.
  const ULONG w3[4] = {0x94200002, 0x94200010, 0x94200080, 0x94200012};
  for (ULONG g = 0; g < 4; ++g)
    EXPECT_EQ(Words(code + 8 * g, code + 8 * g + 8),
              (Words{2, 0xA0040000, 0, w3[g], 0x1F00F8, 0x1910, 0x801F00F9, 0x40001910}))
        << "group " << g;
}

TEST_F(Hwl6NullProgram, ExportBitOnlyUnderFlag0x20WithColourWrites) {
  constexpr ULONG kColourWrite = 168;
  vSetRenderState(ctx.get(), kColourWrite, 0xF);
  // Bit 0x20 writes 142 and the bound program's 515 first; the built-in program's words follow.
  auto writes = CtxWrites(Apply(0x2002A, 0));
  ASSERT_GE(writes.size(), 8u);
  // Only the last eight writes are compared, since flag 0x20 puts its own in front. The export bit
  // makes register 515 528 + 2048 = 2576.
  EXPECT_EQ(std::vector<Write>(writes.end() - 8, writes.end()), Bound(528 | 1u << 11));
  EXPECT_EQ(Record()->ulReg515, 528u | 1u << 11) << "the record keeps the word written";
  // The same record serves both values: without flag 0x20 the word goes back to 528, so it is
  // worked out at each run and not fixed when the program is built.
  EXPECT_EQ(CtxWrites(Apply(0x2000A, 0)), Bound(528));
  vSetRenderState(ctx.get(), kColourWrite, 0);
  writes = CtxWrites(Apply(0x2002A, 0));
  EXPECT_EQ(std::vector<Write>(writes.end() - 8, writes.end()), Bound(528));
}

TEST_F(Hwl6NullProgram, WithoutMemoryTheStepIsSkipped) {
  // With every heap refused the program's memory cannot be had; the step must then write no packet
  // at all, not a partial binding.
  for (bool& refused : mm().refuseHeap) refused = true;
  EXPECT_TRUE(Apply(0x2000A, 0).empty());
  EXPECT_EQ(Record(), nullptr) << "nothing is kept, so a later draw tries again";
  for (bool& refused : mm().refuseHeap) refused = false;
  EXPECT_EQ(CtxWrites(Apply(0x2000A, 0)).size(), 8u);
}

TEST_F(Hwl6Profiling, NoTextureBoundWritesNoTexturePackets) {
  // All three texture steps are on here: the low byte is 0xFF, the second byte is 7 and both
  // sampler bits are set.
  EXPECT_TRUE(Apply(0xA, 0x3007FF).empty());
}

}  // namespace

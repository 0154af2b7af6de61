// Family-8 context state: creation and destruction, the shadow block, the preamble and the re-emit's
// LOAD packets, the config-register rewrite, the re-emit sizing, the small context slots and the
// dirty register groups.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "eng/eng_test.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/draw.h"
#include "hwl8/program.h"
#include "hwl8_surface_fixture.h"
#include "sim/packets.h"

// Drives the family-8 context state on a simulated device and checks the command packets it
// writes. A typical test adjusts settings, creates the context, drains the creation packets, then
// sets dirty bits or binds surfaces and programs, runs an emitter or the validation, and decodes
// what was added to the command buffer. The fixtures build on each other: a bare context, a
// created one with no re-emit pending, one with filled constant arrays, and one with shader
// programs and relocations. They share one read position in the buffer, so packets left undrained
// show up in the next check.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);


namespace {
using namespace hwl8test;

constexpr ULONG kLoadConfig = 0x60, kLoadContext = 0x61, kLoadBool = 0x63, kLoadLoop = 0x64, kLoadResource = 0x65;
constexpr ULONG kLoadSampler = 0x66, kLoadCtl = 0x67;
// The pool tag whose live allocations the destruction tests count before and after.
constexpr ULONG kTag = MakePoolTag("DZYN");

// Hands each test a context without its hardware state, so that settings and chip values can still
// be changed before dHwl8ContextCreate turns them into register images and shadow areas. A test
// may leave its context created; TearDown destroys it.
class Hwl8Context : public Hwl8Metadata {
 protected:
  void SetUp() override {
    Hwl8Metadata::SetUp();
    // 123 is 0x7B, kinds 0, 1, 3, 4, 5 and 6. Creation adds kind 7 and the set-up bit 31, which
    // gives the mask 0x800000FB that the first test expects.
    tail()->ulShadowEnable = 123;
    tail()->ulGenOpts = 6;
    ctx = std::make_unique<D3dContext>();
    ctx->pDevice = device.get();
    ctx->pCmdBuf = device->CmdBufs.pCmdBufCur;
  }
  void TearDown() override {
    // The state goes first, while the base fixture's device and settings still exist. The test for
    // null covers contexts that were never created or were already destroyed.
    if (ctx->pHwlState) dHwl8ContextDestroy(ctx.get());
    Hwl8Metadata::TearDown();
  }
  HwlContextState* state() { return pHwl8State(ctx.get()); }
  // The packets written since the last call.
  std::vector<sim::Packet3> Packets() {
    // The first call reads from the start of the buffer's storage, later ones from where the last
    // call stopped. The position is a raw pointer, so it is valid only while the context keeps the
    // same buffer.
    CmdBuf* cb = ctx->pCmdBuf;
    const ULONG* begin = from ? from : cb->Desc.pulStorage;
    std::vector<ULONG> words(begin, begin ? cb->pulCur : begin);
    from = cb->pulCur;
    sim::DecodedStream d = sim::DecodePackets(words);
    EXPECT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    return d.packets;
  }
  static std::vector<sim::Packet3> Only(const std::vector<sim::Packet3>& all, ULONG opcode) {
    std::vector<sim::Packet3> out;
    for (const sim::Packet3& p : all)
      if (p.opcode == opcode) out.push_back(p);
    return out;
  }
  // The (offset, count) pairs of a LOAD packet.
  static std::vector<ULONG> Pairs(const sim::Packet3& p) { return {p.payload.begin() + 2, p.payload.end()}; }
  // Whether a SET_CONFIG_REG for `reg` was written.
  static bool WroteConfig(const std::vector<sim::Packet3>& all, ULONG reg) {
    // The first payload dword is the offset of the packet's first register from the config base. A
    // register further inside a longer run is not found, so callers ask for registers that start a
    // run.
    for (const sim::Packet3& p : Only(all, PKT3_SET_CONFIG_REG))
      if (p.payload[0] + CONFIG_REG_BASE == reg) return true;
    return false;
  }
  // Points the context at a buffer of its own that records relocations.
  void UseRelocBuffer() {
    local.pDev = device.get();
    local.Desc.pulStorage = local.pulCur = localWords.data();
    local.Desc.ulSizeDwords = local.ulLeft = static_cast<ULONG>(localWords.size());
    local.ulRelocMode = 1;
    local.pRelocCur = localRelocs.data();
    ctx->pCmdBuf = &local;
    // The old position points into the device's buffer; keeping it would pair a start from one
    // buffer with an end from another.
    from = nullptr;
  }
  // The relocation kind is the top byte of the control word.
  ULONG RelocKind(ULONG i) const { return localRelocs[i].ulControl >> 24; }
  std::unique_ptr<D3dContext> ctx;
  const ULONG* from = nullptr;
  CmdBuf local{};
  std::vector<ULONG> localWords = std::vector<ULONG>(4096);
  std::vector<CmdBufReloc> localRelocs = std::vector<CmdBufReloc>(64);
};

TEST_F(Hwl8Context, CreationShadowsTheDefaultKindsAndNamesEachArea) {
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  HwlContextState* s = state();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Shadow.ulKindMask, 0x800000FBu);  // bits 6 and 7 come with the sampler bit
  EXPECT_EQ(s->Shadow.ulLoadMask, 0xFBu);
  EXPECT_EQ(s->Shadow.bFullShadow, 1u);
  ASSERT_NE(s->Shadow.ulFlags & HWL8_SHADOW_ALLOCATED, 0u);
  // The last area starts at 0xBEB8 and holds four control constants of 4 bytes, so the block needs
  // at least 0xBEC8 bytes; the size is kept a multiple of 256.
  EXPECT_EQ(s->Shadow.Memory.ulSize % 256, 0u);
  EXPECT_GE(s->Shadow.Memory.ulSize, 0xBEC8u);
  ASSERT_NE(s->Scratch.pvDriver, nullptr);
  EXPECT_EQ(s->Scratch.ullGpuAddr % HWL8_SCRATCH_BYTES, 0u);
  EXPECT_EQ(s->bFullEmitRequest, 1u);

  const std::vector<sim::Packet3> all = Packets();
  const auto control = Only(all, PKT3_CONTEXT_CONTROL);
  ASSERT_FALSE(control.empty());
  EXPECT_EQ(control[0].payload, (std::vector<ULONG>{0x800000FB, 0x800000FB}));
  // The preamble's empty loads: one per shadowed kind, in kind order, at consecutive areas.
  struct Area {
    // Each offset is the end of the area before it. The context area from 0x2C00 to 0x3C00 has
    // room for 1,024 registers, the boolean area for 2 dwords and the loop area for 64.
    ULONG opcode, offset;
  } areas[] = {{kLoadConfig, 0},      {kLoadContext, 0x2C00}, {kLoadBool, 0x3C00},  {kLoadLoop, 0x3C08},
               {kLoadResource, 0x3D08}, {kLoadSampler, 0xBD08}, {kLoadCtl, 0xBEB8}};
  const ULONG base = static_cast<ULONG>(s->Shadow.Memory.ullGpuAddr);
  size_t k = 0;
  for (const sim::Packet3& p : all) {
    // The scratch-base packet is not a load, so it is passed over by name and does not upset the
    // count of areas.
    if (p.opcode < kLoadConfig || p.opcode > kLoadCtl || p.opcode == PKT3_SET_SCRATCH_BASE) continue;
    ASSERT_LT(k, std::size(areas));
    EXPECT_EQ(p.opcode, areas[k].opcode);
    // The payload is the area's address, a zero upper word and one range with offset 0 and count
    // 0, so the packet names the area without loading a register.
    EXPECT_EQ(p.payload, (std::vector<ULONG>{base + areas[k].offset, 0, 0, 0})) << "kind " << k;
    ++k;
  }
  EXPECT_EQ(k, std::size(areas));
  // The whole state follows: config registers from their images, samplers, both control constants.
  EXPECT_TRUE(WroteConfig(all, 0x2300));
  EXPECT_EQ(Only(all, PKT3_SET_SAMPLER).size(), HWL8_SAMPLERS);
  EXPECT_EQ(s->Shadow.aLoop[1].usCount, 32u);
  // Ranges are counted in resources here but in dwords in the packet: 16 resources of 8 dwords are
  // the 128 of the last resource range in the re-emit test.
  EXPECT_EQ(s->Shadow.aResource[2].usCount, 16u);
}

TEST_F(Hwl8Context, InitialImagesFollowTheChipAndTheSettings) {
  struct Row {
    ULONG chip, revision, keep, config2300, reg659;
  } rows[] = {
      {100, 30, 0, 0x04000003, 0x060201B8},  // revision 20-39 of chip 100
      {100, 79, 0, 0x04000003, 0x060201A8},
      {100, 80, 0, 0, 0x060201A8},            // the variant keeps its config images 0 ...
      {100, 80, 1, 0x04000003, 0x060201A8},   // ... unless asked to keep them
      {90, 39, 0, 0x04000003, 0x060201B8},
      {91, 40, 0, 0x04000003, 0x060201A8},
  };
  for (const Row& r : rows) {
    // Creation reads the chip values, so changing them between a destroy and the next create is
    // enough to get another chip's images. Shadowing is off, and the images must be built all the
    // same.
    device->ulChipFamily = r.chip, device->ulChipRevision = r.revision;
    tail()->ulKeepConfigRegs = r.keep;
    tail()->ulShadowEnable = 0;
    ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
    const HwlContextState* s = state();
    EXPECT_EQ(s->aulConfigReg[0], r.config2300) << r.chip << "/" << r.revision;
    EXPECT_EQ(s->aulCtxReg[659], r.reg659) << r.chip << "/" << r.revision;
    // This is 1.0 as a float. Register 11 takes the depth clear value, as the depth clear test
    // shows, so the image starts at the far plane.
    EXPECT_EQ(s->aulCtxReg[11], 0x3F800000u);
    EXPECT_EQ(s->aulCtxReg[140], 0xAAAAAAAAu);
    EXPECT_EQ(s->aulCtxReg[642], 8u);
    EXPECT_EQ(s->aulSampler[0][0], 3u << 22);
    EXPECT_EQ(s->aulSampler[15][1], 0xFFFu << 12);
    EXPECT_EQ(s->aulSampler[19][1], 0xFFFu << 12) << "the first four vertex samplers";
    EXPECT_EQ(s->aulSampler[20][1], 0u);
    dHwl8ContextDestroy(ctx.get());
  }
}

TEST_F(Hwl8Context, HierarchicalSettingsClearTheirBitsOfRegister3) {
  struct Row {
    ULONG hiZ, hiS, reg3;
  } rows[] = {{0, 0, 0x2A}, {1, 0, 0x28}, {0, 1, 0x2}, {1, 1, 0}};
  // The full value 0x2A is bit 0x2 plus bits 0x28. Hierarchical Z takes away the first and
  // hierarchical stencil the other two, so with both on nothing is left.
  for (const Row& r : rows) {
    word(SET_HierarchicalZEnable) = r.hiZ;
    tail()->ulHiSEnabled = r.hiS;
    ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
    EXPECT_EQ(state()->aulCtxReg[3], r.reg3) << r.hiZ << r.hiS;
    dHwl8ContextDestroy(ctx.get());
  }
}

TEST_F(Hwl8Context, WithoutShadowingEveryReemitRewritesEveryKind) {
  tail()->ulShadowEnable = 0;
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  EXPECT_EQ(state()->Shadow.Memory.pvDriver, nullptr);
  EXPECT_EQ(state()->Shadow.ulKindMask, HWL8_SHADOW_SET_UP);
  auto first = Only(Packets(), PKT3_CONTEXT_CONTROL);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].payload, (std::vector<ULONG>{0x80000000, 0x80000000}));

  // One vertex and one pixel constant get a count of their own, so that a write from the wrong
  // array or to the wrong slot shows up among the zero entries.
  ctx->Consts.aulVertexInt[5][0] = 9;
  ctx->LoopConsts.aulPixelInt[3][0] = 4;
  vHwl8EmitStateReemit(ctx.get(), state());
  const auto all = Packets();
  for (ULONG op : {kLoadConfig, kLoadContext, kLoadBool, kLoadLoop, kLoadResource, kLoadSampler, kLoadCtl})
    EXPECT_TRUE(Only(all, op).empty()) << op;
  EXPECT_TRUE(WroteConfig(all, 0x2300));
  EXPECT_TRUE(WroteConfig(all, 0x25C5));
  EXPECT_EQ(Only(all, PKT3_SET_SAMPLER).size(), HWL8_SAMPLERS);
  EXPECT_FALSE(Only(all, PKT3_SET_BOOL_CONST).empty());
  // Both shaders' loop counts come back: vertex constants 32-63 and pixel constants 0-15.
  std::map<ULONG, ULONG> loops;
  // Keyed by register index, the map proves coverage whatever the order: 32 vertex and 16 pixel
  // constants make 48 entries, with indices 16 to 31 unused.
  for (const sim::Packet3& p : Only(all, PKT3_SET_LOOP_CONST)) loops[p.payload[0]] = p.payload[1];
  EXPECT_EQ(loops.size(), D3D_VERTEX_INT_CONSTS + D3D_PIXEL_INT_CONSTS);
  EXPECT_EQ(loops.count(16), 0u);
  EXPECT_EQ(loops[32 + 5], ulHwlPackLoopConst(ctx->Consts.aulVertexInt[5]));
  EXPECT_NE(loops[32 + 5], loops[32 + 4]);
  EXPECT_EQ(loops[3], ulHwlPackLoopConst(ctx->LoopConsts.aulPixelInt[3]));
  EXPECT_EQ(loops.rbegin()->first, 63u);
  EXPECT_GT(Only(all, PKT3_SET_CONTEXT_REG).size(), 50u);
  EXPECT_EQ(Only(all, PKT3_SURFACE_SYNC).size(), 1u) << "the scratch buffer, since config is not shadowed";
  EXPECT_EQ(state()->bFullEmitRequest, 0u);
}

// CP work-around bit 1: config registers 0x2154 and 0x2155 are written 0 whenever the config set is
// rewritten in full or after the first range (modes 0 and 1), and at creation without shadowing.
TEST_F(Hwl8Context, TheCpWorkaroundZeroesTheTwoCommandRegistersOnTheRewritesThatAskForIt) {
  // Collects one bit per register, bit 0 for 0x2154 and bit 1 for 0x2155, and wants both. A packet
  // counts only if it writes that single register with 0, so a longer run over them is not taken
  // for the work-around.
  auto zeroed = [](const std::vector<sim::Packet3>& all) {
    ULONG seen = 0;
    for (const sim::Packet3& p : Only(all, PKT3_SET_CONFIG_REG)) {
      const ULONG reg = p.payload[0] + CONFIG_REG_BASE;
      if ((reg == 0x2154 || reg == 0x2155) && p.payload.size() == 2 && p.payload[1] == 0) seen |= 1u << (reg - 0x2154);
    }
    return seen == 3;
  };
  tail()->ulShadowEnable = 0;
  tail()->ulCPworkarounds = 2;
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  EXPECT_TRUE(zeroed(Packets())) << "creation without shadowing";
  struct Case {
    ULONG cp, mode;
    bool written;
  } cases[] = {{2, 0, true}, {2, 1, true}, {2, 2, false}, {1, 0, false}};
  // The setting is a set of bits: value 1 has bit 0 alone and must not trigger the writes, and
  // mode 2 leaves them out even with bit 1 set.
  for (const Case& c : cases) {
    tail()->ulCPworkarounds = c.cp;
    vHwl8EmitConfigRegs(c.mode, ctx.get(), state());
    EXPECT_EQ(zeroed(Packets()), c.written) << "cp " << c.cp << " mode " << c.mode;
  }
  tail()->ulCPworkarounds = 0;
}

TEST_F(Hwl8Context, FullShadowReemitLoadsEachKindsRanges) {
  tail()->ulGenOpts = 4;  // bit 1 clear: the load word follows the full-emit request
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  Packets();
  HwlContextState* s = state();
  device->ulReemitRequest = 2;
  vHwl8EmitStateReemit(ctx.get(), s);
  auto all = Packets();
  EXPECT_EQ(device->ulReemitRequest, 0u);
  auto control = Only(all, PKT3_CONTEXT_CONTROL);
  // A re-emit writes two of these packets, the preamble's and its own. Later tests count two of
  // them as the sign that a re-emit took place.
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(control[0].payload, (std::vector<ULONG>{0x800000FB, 0x800000FB})) << "after the preamble";
  EXPECT_EQ(control[1].payload, (std::vector<ULONG>{0x80000000, 0x800000FB}));

  const auto config = Only(all, kLoadConfig);
  ASSERT_EQ(config.size(), 1u);
  // With the upper address half known to be 0, the second payload word of each load shows its flag
  // bits alone.
  EXPECT_EQ(s->Shadow.Memory.ullGpuAddr >> 32, 0u);
  // Worked out: packet type 3 in the top two bits, count less one, 17 or 0x11, from bit 16, and
  // opcode 0x60 from bit 8. The count of 18 is two address words plus eight pairs.
  const ULONG header = sim::Type3Header(kLoadConfig, 18);
  EXPECT_EQ(header, 0xC0116000u);
  EXPECT_EQ(config[0].count, 18u);
  EXPECT_EQ(config[0].payload[1], 1u << 31);
  EXPECT_EQ(Pairs(config[0]), (std::vector<ULONG>{0x154, 2, 0xB, 1, 0x542, 1, 0x5C5, 1, 0x300, 11, 0x363, 3,
                                                  0x388, 4, 0x367, 1}));
  const auto context = Only(all, kLoadContext);
  ASSERT_EQ(context.size(), 1u);
  EXPECT_EQ(context[0].count, 22u);
  EXPECT_EQ(context[0].payload[1], 0u);
  EXPECT_EQ(Pairs(context[0])[6], 0x187u);
  EXPECT_EQ(Pairs(context[0])[7], 0x37u);
  // Samplers take three dwords each, so 48 dwords are the 16 pixel samplers and the 12 dwords from
  // 54 are the four vertex samplers.
  EXPECT_EQ(Pairs(Only(all, kLoadSampler).at(0)), (std::vector<ULONG>{0, 48, 54, 12}));
  EXPECT_EQ(Pairs(Only(all, kLoadLoop).at(0)), (std::vector<ULONG>{0, 32, 32, 32}));
  // Offsets and counts are in dwords, eight to a resource: 128 are 16 resources from index 0, 32
  // are four from index 176, and the last 128 are 16 from index 992.
  EXPECT_EQ(Pairs(Only(all, kLoadResource).at(0)), (std::vector<ULONG>{0, 128, 1408, 32, 7936, 128}));
  EXPECT_EQ(Pairs(Only(all, kLoadCtl).at(0)), (std::vector<ULONG>{0, 4}));
  EXPECT_EQ(Pairs(Only(all, kLoadBool).at(0)), (std::vector<ULONG>{0, 2}));
  EXPECT_FALSE(WroteConfig(all, 0x2300)) << "nothing rewritten under full shadow";

  vHwl8EmitStateReemit(ctx.get(), s);
  control = Only(Packets(), PKT3_CONTEXT_CONTROL);
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(control[0].payload, (std::vector<ULONG>{0xFB, 0x800000FB})) << "the next one loads by the load mask";
}

// Adapters whose information value kept at start-up is 13 or more wait on the config load that
// starts at 0x2154 (bit 16 of its address word); the value's high half is not part of it.
TEST_F(Hwl8Context, TheAdaptersInformationValueMakesTheConfigLoadWait) {
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  struct Case {
    ULONG version;
    ULONG bit16;
  } cases[] = {{12, 0}, {13, 1u << 16}, {0x10000 | 12, 0}};
  // The last case has a high half of 1 and a low half of 12; compared as a whole it would pass 13,
  // so it shows that the high half is dropped first.
  for (const Case& c : cases) {
    device->ChipInfo.aulChipInfo[1] = c.version;
    Packets();
    vHwl8EmitStateReemit(ctx.get(), state());
    const auto config = Only(Packets(), kLoadConfig);
    ASSERT_EQ(config.size(), 1u) << c.version;
    EXPECT_EQ(config[0].payload[1] & (1u << 16), c.bit16) << c.version;
  }
  device->ChipInfo.aulChipInfo[1] = 0;
}

TEST_F(Hwl8Context, PartialConfigLoadsOnlyTheFirstRangeAndRewritesTheRest) {
  tail()->ulShadowConfigPartial = 2;
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  EXPECT_EQ(state()->Shadow.bFullShadow, 0u);
  Packets();
  vHwl8EmitStateReemit(ctx.get(), state());
  const auto all = Packets();
  const auto config = Only(all, kLoadConfig);
  ASSERT_EQ(config.size(), 1u);
  // The range of two registers from 0x2154 is the one still loaded. The registers at 0x2300 and
  // 0x2388, which start ranges of the full load, must now be written out one way or the other, as
  // the next checks show.
  EXPECT_EQ(Pairs(config[0]), (std::vector<ULONG>{0x154, 2}));
  EXPECT_TRUE(WroteConfig(all, 0x2300));
  EXPECT_TRUE(WroteConfig(all, 0x2388));
  EXPECT_FALSE(Only(all, kLoadContext).empty()) << "context registers still load";
}

TEST_F(Hwl8Context, TwoGpuDefaultsShadowOnlyConfigRegisters) {
  tail()->ulShadowEnable = 1;
  tail()->ulCPworkarounds = 4;
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  const HwlContextState* s = state();
  // Enable value 1 is kind 0 alone, with bit 31 marking the set-up as done. Kinds that are not
  // shadowed get an area size of 0.
  EXPECT_EQ(s->Shadow.ulKindMask, 0x80000001u);
  EXPECT_EQ(s->Shadow.bFullShadow, 0u);
  EXPECT_EQ(s->Shadow.aulAreaSize[0], 0x2C00u);
  EXPECT_EQ(s->Shadow.aulAreaSize[1], 0u);
}

TEST_F(Hwl8Context, AFailedShadowAllocationLeavesTheContextWithoutShadowing) {
  // The shadow block goes to local memory alone, which refuses it; the scratch buffer to non-local.
  tail()->ulHeapSelectCopy = PLACEMENT_LOCAL << 4 | PLACEMENT_NONLOCAL << 16;
  word(SET_AGPEnable) = 1;
  ks.memory.refuseHeap[sim::MemoryManagerAccel3d::kLocal] = true;
  // Creation succeeds although the shadow block is refused, because a context can rewrite its
  // registers in place of loading them. A refused scratch buffer, by contrast, makes creation
  // fail, as the destruction test shows.
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  const HwlContextState* s = state();
  EXPECT_EQ(s->Shadow.ulFlags & HWL8_SHADOW_ALLOCATED, 0u);
  EXPECT_EQ(s->Shadow.ulKindMask, HWL8_SHADOW_SET_UP);
  EXPECT_EQ(s->Shadow.ulLoadMask, 0u);
  EXPECT_EQ(s->Shadow.bFullShadow, 0u);
  const auto all = Packets();
  for (ULONG op : {kLoadConfig, kLoadContext, kLoadBool, kLoadLoop, kLoadResource, kLoadSampler, kLoadCtl})
    EXPECT_TRUE(Only(all, op).empty()) << op;
}

TEST(Hwl8ReemitSize, FollowsTheSettingsNotTheContext) {
  struct Row {
    ULONG enable, partial, cp, high, dwords, relocs;
  } rows[] = {
      {123, 0, 0, 0, 428 + 19 + 2 + 407 + 5 + 7 + 9 + 12, 77 + 1 + 1 + 1 + 1 + 2},
      {123, 0, 0, 1, 428 + 19 + 2 + 407 + 5 + 7 + 9 + 12, 77 + 2 + 2 + 2 + 2 + 4},
      {0, 0, 0, 0, 428 + 452 + 2067 + 1451 + 6 + 68 + 106, 77 + 20},
      {1, 1, 1, 0, 428 + (3 + 14 + 8) + 452 + 2067 + 1451 + 6 + 68 + 106, 77 + 1 + 20},
      {1, 0, 4, 0, 428 + 19 + 452 + 2067 + 1451 + 6 + 68 + 106, 77 + 1 + 20},
  };
  // No hardware state is created: the size is computed from the settings handed in and a context
  // that holds little more than its device pointer.
  auto device = std::make_unique<DeviceRecord>();
  device->ulChipFamily = 100, device->ulChipRevision = 30;
  D3dContext ctx{};
  ctx.pDevice = device.get();
  for (const Row& r : rows) {
    Hwl8Settings t{};
    t.ulShadowEnable = r.enable, t.ulShadowConfigPartial = r.partial, t.ulCPworkarounds = r.cp;
    t.ulHighPartRelocs = r.high;
    ULONG relocs = 0;
    // The first row comes to 889 dwords and 83 relocations. Without shadowing it is 4,578 dwords,
    // since the registers are written out and not loaded. High address parts double the six
    // relocations of the loads to twelve, giving 89, and leave the dwords unchanged.
    EXPECT_EQ(ulHwl8ReemitSize(&ctx, &t, &relocs), r.dwords) << r.enable << "/" << r.partial << "/" << r.cp;
    EXPECT_EQ(relocs, r.relocs) << r.enable << "/" << r.partial << "/" << r.cp;
  }
}

TEST_F(Hwl8Context, RenderTargetZeroSetsTheTargetSizeScale) {
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  Surf big(3200, 2400, DDSCAPS_3DDEVICE), small(800, 600, DDSCAPS_3DDEVICE), huge(1600, 100000, DDSCAPS_3DDEVICE);
  EXPECT_EQ(dHwl8SetRenderTarget(ctx.get(), 0, big.s()), S_OK);
  EXPECT_FLOAT_EQ(state()->fTargetSizeScale, 1.0f);
  EXPECT_EQ(ctx->ulStageDirtyMask, 0xFFFFu);
  EXPECT_EQ(ctx->aulStageDirty[0] & 8, 8u);
  dHwl8SetRenderTarget(ctx.get(), 0, small.s());
  // The divisor is 1598, so a width of 800 gives about 0.5006. A width of 1600 would come out just
  // above 1, which is where the clamp shows.
  EXPECT_FLOAT_EQ(state()->fTargetSizeScale, 800.0f / 1598.0f);
  dHwl8SetRenderTarget(ctx.get(), 1, big.s());
  EXPECT_FLOAT_EQ(state()->fTargetSizeScale, 800.0f / 1598.0f) << "only target 0 scales";
  dHwl8SetRenderTarget(ctx.get(), 0, huge.s());
  EXPECT_FLOAT_EQ(state()->fTargetSizeScale, 1.0f) << "clamped";
  // Targets 0 and 1 mark bits 1 and 2 of the group word; bit 5, checked next, belongs to the depth
  // target.
  EXPECT_EQ(state()->ulGroupDirty & 0x6, 0x6u);
  dHwl8SetDepthStencil(ctx.get());
  EXPECT_EQ(state()->ulGroupDirty & 0x20, 0x20u);
}

TEST_F(Hwl8Context, SpecialRenderStateCodes) {
  tail()->ulTessellationSupport = 1;
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  struct Row {
    ULONG value;
    BOOL handled;
    ULONG flagsSet, flagsClear, active, dirty;
  } rows[] = {
      {1, TRUE, 0x2000, 0, 1, 1u << 28},   {0, TRUE, 0, 0x2000, 0, 1u << 28}, {3, TRUE, 0x4000, 0, 1, 1u << 28},
      {2, TRUE, 0, 0x4000, 0, 1u << 28},   {6, TRUE, 0x8000, 0, 0, 1u << 28}, {5, TRUE, 0, 0x8000, 0, 1u << 28},
      {0x57, FALSE, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    // Codes that clear a flag start with it set and codes that set one start from 0, so the exact
    // comparison after the call proves both directions.
    ctx->ulFlags = r.flagsClear;
    ctx->ulDirtyA = 0;
    ctx->Draw.ulTessellationActive = 0;
    // Codes 0 and 1 take bit 2 out of this word, 6 to 2, and the word belongs to the device's
    // settings. It is restored for each row so that the rows stay independent.
    tail()->ulGenOpts = 6;
    EXPECT_EQ(bHwl8SetSpecialRenderState(ctx.get(), 3, r.value), r.handled) << r.value;
    EXPECT_EQ(ctx->ulFlags, r.flagsSet) << r.value;
    EXPECT_EQ(ctx->ulDirtyA, r.dirty) << r.value;
    EXPECT_EQ(ctx->Draw.ulTessellationActive, r.active) << r.value;
    EXPECT_EQ(tail()->ulGenOpts, r.value < 2 ? 2u : 6u) << r.value;
  }
  // The low nibble is the code and the bits above it the operand: 0xA4 is code 4 with stream 0xA.
  // In the same way 0x57 in the table is code 7, which is not handled.
  EXPECT_TRUE(bHwl8SetSpecialRenderState(ctx.get(), 3, 0xA4));
  EXPECT_EQ(ctx->Draw.ulLayerStream, 0xAu);
  EXPECT_EQ(ctx->Draw.bLayerStreamRequest, 1u);
  ctx->Draw.bLayerStreamRequest = 0;
  EXPECT_FALSE(bHwl8SetSpecialRenderState(ctx.get(), 9, 1));
  tail()->ulTessellationSupport = 0;
  EXPECT_FALSE(bHwl8SetSpecialRenderState(ctx.get(), 3, 1));
}

TEST_F(Hwl8Context, ApplicationWorkaroundsAndWorkerSlots) {
  device->ulGpuCount = 2;
  tail()->ulHiSEnabled = 1;
  tail()->ulRPE = 1;
  ctx->ulAppId = 320;
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  // Creation changes the device's own settings word, so later contexts on the same device see it
  // too, and destroying this context does not bring it back.
  EXPECT_EQ(tail()->ulHiSEnabled, 0u) << "device-wide from then on";
  EXPECT_EQ(state()->ulTargetWorkaround, 1u);
  EXPECT_EQ(state()->ulWorkerSlots, 1u) << "a context without workers still gets one slot";
  EXPECT_EQ(state()->aSlot[0].abOptions[8], 235);
  dHwl8ContextDestroy(ctx.get());
  ctx->ulAppId = 349;
  ctx->aWorkerSet[WORKER_SLOT_HWL].ulCount = 9;
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  EXPECT_EQ(state()->ulTargetWorkaround, 0u);
  EXPECT_EQ(state()->ulWorkerSlots, HWL8_COMPILE_SLOTS) << "capped at the slot records' room";
  dHwl8ContextDestroy(ctx.get());
  ctx->ulAppId = 338;
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  EXPECT_EQ(state()->ulTargetWorkaround, 3u);
  dHwl8ContextDestroy(ctx.get());
  ctx->ulAppId = 280;
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  EXPECT_EQ(ctx->ulLimitWord, 256u);
}

TEST_F(Hwl8Context, FogColourIsLinearisedForTheEngineFamilyAndTwoMoreApplications) {
  // The engine-family ids are the built-in list; 149 and 165 are named besides it.
  const struct {
    ULONG app, linearise;
  } cases[] = {{198, 1}, {209, 1}, {257, 1}, {365, 1}, {149, 1}, {165, 1}, {0, 0}, {197, 0}, {210, 0}, {338, 0}};
  // The ids 197 and 210 sit right beside listed ones, so a match by range in place of exact ids
  // would fail here.
  for (const auto& k : cases) {
    ctx->ulAppId = k.app;
    ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK) << k.app;
    EXPECT_EQ(state()->bFogLinearize, k.linearise) << k.app;
    dHwl8ContextDestroy(ctx.get());
  }
}

TEST_F(Hwl8Context, SoftwareVertexHooksAreTheLayersDrawsAndApplication88DropsItsFlags) {
  struct Case {
    ULONG app, afr, softVap;
    bool flagsCleared, hooks;
  } cases[] = {
      {88, 0, 1, true, true},
      {88, 1, 1, false, true},  // alternate frames at run time keep the flags
      {1, 0, 1, false, true},
      {1, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    ctx->ulAppId = c.app;
    ctx->aulSwvFlags[0] = 0xF;
    // Cleared before each create, so that the case without hooks sees what creation wrote and not
    // the pointers of the case before.
    std::memset(ctx->abSwvDrawWords, 0, sizeof(ctx->abSwvDrawWords));
    device->ulAfrMode = c.afr;
    word(SET_SoftVAPEnable) = c.softVap;
    ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
    // 0xF loses its two upper bits and becomes 0x3 in the first case; the other cases keep all
    // four.
    EXPECT_EQ(ctx->aulSwvFlags[0], c.flagsCleared ? 0x3u : 0xFu) << c.app;
    PVOID hooks[4];
    // The hooks lie in a byte array. Copying them out avoids reading the bytes through a pointer
    // of another type.
    std::memcpy(hooks, ctx->abSwvDrawWords, sizeof(hooks));
    EXPECT_EQ(hooks[0], nullptr);
    EXPECT_EQ(hooks[1], c.hooks ? reinterpret_cast<PVOID>(&dHwl8DrawImmediate) : nullptr) << c.app;
    EXPECT_EQ(hooks[2], c.hooks ? reinterpret_cast<PVOID>(&dHwl8DrawEdgeFlagLines) : nullptr) << c.app;
    EXPECT_EQ(hooks[3], hooks[1]);
    dHwl8ContextDestroy(ctx.get());
  }
  device->ulAfrMode = 0;
}

TEST_F(Hwl8Context, DestroyReleasesEverythingAndAFailedCreateCanBeDestroyed) {
  const size_t before = EngTestLiveAllocations(kTag);
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  EXPECT_GT(EngTestLiveAllocations(kTag), before);
  EXPECT_EQ(dHwl8ContextDestroy(ctx.get()), S_OK);
  EXPECT_EQ(ctx->pHwlState, nullptr);
  EXPECT_EQ(EngTestLiveAllocations(kTag), before);

  tail()->ulHeapSelectCopy = PLACEMENT_LOCAL << 16;  // the scratch buffer cannot be placed
  ks.memory.refuseHeap[sim::MemoryManagerAccel3d::kLocal] = true;
  // The failure comes after the state block was allocated, so the block is still attached to the
  // context and has to be released by a destroy.
  EXPECT_EQ(dHwl8ContextCreate(ctx.get()), kOutOfVideoMemory);
  ASSERT_NE(ctx->pHwlState, nullptr) << "the block stays for the front end's destroy";
  EXPECT_EQ(dHwl8ContextDestroy(ctx.get()), S_OK);
  EXPECT_EQ(EngTestLiveAllocations(kTag), before);

  // Fails the first allocation with this tag. Nothing is attached to the context then, so no
  // destroy is needed and the pointer must be null.
  EngTestFailAllocation(kTag, 0);
  EXPECT_EQ(dHwl8ContextCreate(ctx.get()), E_OUTOFMEMORY);
  EngTestClearAllocationFailure();
  EXPECT_EQ(ctx->pHwlState, nullptr);
}

TEST_F(Hwl8Context, DirtyGroupsWriteWhatTheirBitsName) {
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  HwlContextState* s = state();
  Packets();
  s->aulCtxReg[517] = 0x244;
  // Bit 8 names the group that writes register 517 from its image. Bit 0 is set as well, to show
  // that it writes nothing and outlives the call.
  s->ulGroupDirty = 0x101;
  vHwl8EmitDirtyGroups(ctx.get(), s);
  auto all = Packets();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].payload, (std::vector<ULONG>{517, 0x244}));
  EXPECT_EQ(s->ulGroupDirty, 1u) << "bit 0 is never cleared here";

  // Target 2 unbound: its info register is written 0 with no relocation.
  UseRelocBuffer();
  s->ulGroupDirty = 0x8;
  vHwl8EmitDirtyGroups(ctx.get(), s);
  all = Packets();
  ASSERT_EQ(all.size(), 1u);
  // Each of the first eight targets has 15 registers, so target 2's information register lies 30
  // past target 0's at 0x31C.
  EXPECT_EQ(all[0].payload, (std::vector<ULONG>{0x31C + 30, 0}));
  EXPECT_EQ(local.ulRelocCount, 0u);
  EXPECT_EQ(s->ulGroupDirty, 0u);
}

TEST_F(Hwl8Context, ValidationReemitsOnRequestAndOtherwiseWritesOnlyDirtyGroups) {
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  HwlContextState* s = state();
  // Creation leaves a full re-emit requested. Unless it is cleared, the first validation would
  // rewrite the whole state and the check for an empty stream would fail.
  s->bFullEmitRequest = 0;
  Packets();
  EXPECT_EQ(dHwl8ValidateState(ctx.get(), 0), S_OK);
  EXPECT_TRUE(Packets().empty()) << "nothing dirty, nothing asked for";

  EXPECT_EQ(dHwl8ValidateState(ctx.get(), 1), S_OK);
  EXPECT_EQ(Only(Packets(), PKT3_CONTEXT_CONTROL).size(), 2u) << "force runs the re-emit";
  EXPECT_EQ(s->bFullEmitRequest, 0u);

  device->ulReemitRequest = 2;
  dHwl8ValidateState(ctx.get(), 0);
  EXPECT_EQ(Only(Packets(), PKT3_CONTEXT_CONTROL).size(), 2u) << "so does the device's request";
  EXPECT_EQ(device->ulReemitRequest, 0u);

  s->ulGroupDirty = 0x100;
  ctx->ulDirtyB = 0x10;
  EXPECT_EQ(dHwl8FlushState(ctx.get()), S_OK);
  // The alpha test's two registers and alpha-to-mask from the pixel side, the vertex side's viewport,
  // guard band, index range and clip control (the first program choice marks every vertex group), then
  // the dirty group.
  std::vector<ULONG> regs;
  // Takes the first payload word of packets of whatever type, which is why a boolean-constant
  // packet shows up in the list as offset 0.
  for (const auto& p : Packets()) regs.push_back(p.payload[0]);
  EXPECT_EQ(regs, (std::vector<ULONG>{0x104, 0x10E, 0x2DC, 0x206, 0x10F, 0x303, 0x100, 0x101, 0x102, 0, 0x204, 517}))
      << "0: the boolean constants";
  EXPECT_EQ(ctx->ulDirtyA, 0u);
  EXPECT_EQ(ctx->ulDirtyB, 0u);
}

// Starts from a created context with no re-emit pending. A pending one would bury the few packets
// a test looks for under the complete state.
class Hwl8Validation : public Hwl8Context {
 protected:
  void SetUp() override {
    Hwl8Context::SetUp();
    ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
    state()->bFullEmitRequest = 0;
  }
  // Drops the dirty words that creation or vSetRenderState left and drains the packets, so that a
  // test can then set the one bit it is about. The group word is left alone.
  void Clean() {
    ctx->ulDirtyA = ctx->ulDirtyB = ctx->ulStageDirtyMask = ctx->ulSamplerDirtyMask = 0;
    ctx->ulVertexSamplerDirtyMask = 0;
    Packets();
  }
  // The one-register SET_CONTEXT_REG values written for `reg`.
  static std::vector<ULONG> Writes(const std::vector<sim::Packet3>& all, ULONG reg) {
    // Looks inside longer runs too: in a packet that starts at 0x100 with three values, register
    // 0x102 is payload word 3. A register written twice gives two values, so comparing with a
    // one-element list also checks that it went out once.
    std::vector<ULONG> out;
    for (const sim::Packet3& p : Only(all, PKT3_SET_CONTEXT_REG))
      if (p.payload[0] <= reg && reg < p.payload[0] + p.payload.size() - 1) out.push_back(p.payload[1 + reg - p.payload[0]]);
    return out;
  }
};

TEST_F(Hwl8Validation, DepthControlTakesTheRenderStatesAndItsCompareCode) {
  struct Row {
    ULONG z, write, func, image;
  } rows[] = {{1, 1, 4, 0x2 | 0x4 | 3 << 4}, {0, 1, 0, 0x4}, {1, 0, 8, 0x2 | 7 << 4}, {1, 0, 9, 0x2 | 3 << 4}};
  // The compare code is the Direct3D function less one: 4 gives 3 and 8 gives 7. Function 9 is out
  // of range and falls back to 3, the code for less-or-equal. With the depth test off, the second
  // row keeps just the write bit.
  for (const Row& r : rows) {
    vSetRenderState(ctx.get(), 7, r.z);
    vSetRenderState(ctx.get(), 14, r.write);
    vSetRenderState(ctx.get(), 23, r.func);
    Clean();
    // Set in the image by hand, so that rebuilding the depth part has to keep a bit that it does
    // not own.
    state()->aulCtxReg[0x200] |= 1;  // the stencil bit stays
    ctx->ulDirtyB = 0x40;
    dHwl8ValidateState(ctx.get(), 0);
    EXPECT_EQ(Writes(Packets(), 0x200), (std::vector<ULONG>{r.image | 1})) << r.func;
    EXPECT_EQ(state()->ulGroupDirty & (1u << 13), 0u) << "written and cleared at the end";
    EXPECT_EQ(ctx->ulDirtyB, 0u);
  }
}

TEST_F(Hwl8Validation, LineControlAndOcclusionControl) {
  vSetRenderState(ctx.get(), 16, 1);   // D3DRS_LASTPIXEL
  vSetRenderState(ctx.get(), 176, 0);  // D3DRS_ANTIALIASEDLINEENABLE
  Clean();
  ctx->ulDirtyB = 0x4000;
  dHwl8ValidateState(ctx.get(), 0);
  // The line register differs between chips, so its address is read from the device's private
  // table and turned into an index by taking off the context base.
  const ULONG line = pHwl8Private(device.get())->aulChipCtxReg[2] - CTX_REG_BASE;
  EXPECT_EQ(state()->aulCtxReg[line] & 0x600, 0x400u);
  const auto lineWrites = Writes(Packets(), line);
  ASSERT_EQ(lineWrites.size(), 1u) << "the chip's line register went out";
  EXPECT_EQ(lineWrites[0] & 0x600, 0x400u);
  EXPECT_EQ(state()->ulGroupDirty & 0x1000, 0u);

  // Bit 7 asks for exact counting and bit 8 for the register to be rewritten. Validation uses up
  // bit 8, as the last check shows.
  state()->ulValidation = 0x180;  // exact counting asked for, register to rewrite
  ctx->ulDirtyB = 0x1;
  Packets();
  dHwl8ValidateState(ctx.get(), 0);
  EXPECT_EQ(Writes(Packets(), 1), (std::vector<ULONG>{2}));
  EXPECT_EQ(state()->ulValidation & 0x100, 0u);
}

TEST_F(Hwl8Validation, DepthClearValuesOnlyWithADepthTarget) {
  Surf z(64, 64, DDSCAPS_ZBUFFER);
  // Bits above the low byte must not reach the stencil clear register: 0x1A5 goes out as 0xA5. The
  // depth word next to it is 0.5 as a float.
  z.w()->aulLastClear[0] = 0x1A5;  // the stencil byte is 0xA5
  z.w()->aulLastClear[1] = 0x3F000000;
  Clean();
  ctx->ulDirtyB = 0x8000000;
  dHwl8ValidateState(ctx.get(), 0);
  EXPECT_TRUE(Writes(Packets(), 10).empty());
  ctx->pDepth = z.s();
  ctx->ulDirtyB = 0x4000000;  // the other clear bit feeds only the target clear bits
  dHwl8ValidateState(ctx.get(), 0);
  EXPECT_TRUE(Writes(Packets(), 10).empty());
  ctx->ulDirtyB = 0x8000000;
  dHwl8ValidateState(ctx.get(), 0);
  const auto all = Packets();
  EXPECT_EQ(Writes(all, 10), (std::vector<ULONG>{0xA5}));
  EXPECT_EQ(Writes(all, 11), (std::vector<ULONG>{0x3F000000}));
  ctx->pDepth = nullptr;
}

TEST_F(Hwl8Validation, TargetKindCheckMarksTheTargetsWhoseKindChanged) {
  Surf r32f(64, 64, DDSCAPS_3DDEVICE, 114), g16r16(64, 64, DDSCAPS_3DDEVICE, 34);
  // The check needs a bound pixel shader but does not look into it, so the address of an int is
  // enough.
  int shader = 0;
  ctx->pCurrentPixelShader = &shader;
  ctx->apTarget[0] = r32f.s();
  ctx->apTarget[1] = g16r16.s();
  vSetRenderState(ctx.get(), 27, 0);
  vSetRenderState(ctx.get(), 15, 0);
  HwlContextState* s = state();
  struct Row {
    ULONG workaround, mask0, mask1, dirty;
  } rows[] = {{0, 0, 0, 0}, {1, 1, 0, 0x2}, {3, 1, 2, 0x4}, {2, 0, 2, 0x2}};
  // The masks carry over from row to row, and a target is marked dirty when its mask differs from
  // the row before. Row three adds target 1 and marks 0x4; row four drops target 0 and marks 0x2.
  // Reordering the rows changes the expected dirty bits.
  for (const Row& r : rows) {
    s->ulTargetWorkaround = r.workaround;
    s->ulGroupDirty = 0;
    ULONG p = 0;
    vHwl8CheckTargetKinds(s, ctx.get(), &p);
    EXPECT_EQ(s->aulTargetMask[0], r.mask0) << r.workaround;
    EXPECT_EQ(s->aulTargetMask[1], r.mask1) << r.workaround;
    EXPECT_EQ(s->ulGroupDirty, r.dirty) << r.workaround;
    EXPECT_EQ(p, r.dirty ? 0x2000u : 0u) << r.workaround;
  }
  // Blending makes neither target special.
  vSetRenderState(ctx.get(), 27, 1);
  ULONG p = 0;
  vHwl8CheckTargetKinds(s, ctx.get(), &p);
  EXPECT_EQ(s->aulTargetMask[0] | s->aulTargetMask[1], 0u);
  // The group word is not reset after the last row, so bit 0x2 may still stand from there; the
  // step from mask 2 to 0 for target 1 is what adds 0x4.
  EXPECT_EQ(s->ulGroupDirty & 0x6, 0x6u);
  ctx->pCurrentPixelShader = nullptr;
  ctx->apTarget[0] = ctx->apTarget[1] = nullptr;
}

TEST_F(Hwl8Validation, SamplerWordsAloneRunThePixelSideAndClearTheWords) {
  Clean();
  ctx->ulVertexSamplerDirtyMask = 0x3;
  // Bit 31 lies above the sixteen stage bits, so the word is non-zero and must be cleared without
  // naming a stage that has registers to write.
  ctx->ulStageDirtyMask = 0x80000000;
  dHwl8ValidateState(ctx.get(), 0);
  EXPECT_EQ(ctx->ulVertexSamplerDirtyMask, 0u);
  EXPECT_EQ(ctx->ulStageDirtyMask, 0u);
  EXPECT_TRUE(Packets().empty());
}

TEST_F(Hwl8Validation, TheDrawTableIsInstalledOnlyWhenAWordOfTheAnyDirtyValueIsSet) {
  struct Row {
    ULONG a, b, stage, pixelSampler, vertexSampler;
    bool installed;
  } rows[] = {
      {0, 0, 0, 0, 0x1, false},  // the vertex-sampler word is not part of it
      {0, 0, 0, 0, 0, false},     {0x20000, 0, 0, 0, 0, true}, {0, 0x8, 0, 0, 0, true},
      {0, 0, 0x1, 0, 0, true},    {0, 0, 0, 0x4, 0, true},
  };
  for (const Row& r : rows) {
    Clean();
    // Null serves as the marker: a pointer found after validation was installed by this row.
    ctx->pDrawTable = nullptr;
    ctx->ulDirtyA = r.a, ctx->ulDirtyB = r.b, ctx->ulStageDirtyMask = r.stage;
    ctx->ulSamplerDirtyMask = r.pixelSampler, ctx->ulVertexSamplerDirtyMask = r.vertexSampler;
    dHwl8ValidateState(ctx.get(), 0);
    EXPECT_EQ(ctx->pDrawTable != nullptr, r.installed) << r.a << " " << r.b << " " << r.stage;
    EXPECT_EQ(ctx->ulVertexSamplerDirtyMask, 0u) << "the pixel side ran its sampler emitter";
    if (ctx->pDrawTable) {
      EXPECT_EQ(ctx->pDrawTable[3](ctx.get(), 3, 1, 3), S_OK);
    }
  }
  EXPECT_TRUE(Packets().empty()) << "the null table's entries write nothing";
  ctx->pDrawTable = nullptr;
}

TEST(Hwl8WrapMask, SixteenBitsWith18Above) {
  auto ctx = std::make_unique<D3dContext>();
  EXPECT_EQ(llHwlSlotMask16(ctx.get()), 18ll << 32);
  // A bit is set for each non-zero entry whatever its value: entry 0 holds 3 and entry 15 holds 1,
  // which together give 0x8001.
  ctx->aulWrap[0] = 3, ctx->aulWrap[15] = 1;
  EXPECT_EQ(llHwlSlotMask16(ctx.get()), 18ll << 32 | 0x8001);
}

TEST_F(Hwl8Context, WholeGroupsStartWithTheTargetAndDepthGroupsInTheirOrder) {
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  HwlContextState* s = state();
  Packets();
  vHwl8EmitAllCtxGroups(s, ctx.get());
  const auto all = Only(Packets(), PKT3_SET_CONTEXT_REG);
  // Registers (first, count) of the leading packets: twelve unbound targets, the rest of the target
  // group, then the depth group without a depth surface.
  std::vector<std::pair<ULONG, ULONG>> expected;
  // Targets 0 to 7 are 15 registers apart and the last four 7 apart. The second run begins where
  // the first ends, since 0x31C plus 8 times 15 is 0x394.
  for (ULONG i = 0; i < 12; ++i) expected.push_back({i < 8 ? 0x31C + 15 * i : 0x394 + 7 * (i - 8), 1});
  for (auto r : {std::pair<ULONG, ULONG>{142, 1}, {261, 4}, {480, 8}, {514, 1}, {743, 12}, {16, 2}, {10, 2}, {3, 2},
                 {268, 2}, {512, 1}, {732, 1}, {0, 1}, {1, 1}, {12, 1}, {13, 1}, {128, 1}})
    expected.push_back(r);
  ASSERT_GE(all.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(all[i].payload[0], expected[i].first) << "packet " << i;
    EXPECT_EQ(all[i].payload.size() - 1, expected[i].second) << "packet " << i;
  }
  // Packet 14 follows the twelve targets and the packets for registers 142 and 261. It holds eight
  // equal words after its register offset.
  EXPECT_EQ(all[14].payload, (std::vector<ULONG>{480, 0x10001, 0x10001, 0x10001, 0x10001, 0x10001, 0x10001,
                                                 0x10001, 0x10001}));
  // The variant adds register 513 to the depth group and 682 after group D.
  auto has = [&](const std::vector<sim::Packet3>& ps, ULONG reg) {
    for (const sim::Packet3& p : ps)
      if (p.payload[0] == reg) return true;
    return false;
  };
  EXPECT_FALSE(has(all, 513));
  EXPECT_FALSE(has(all, 682));
  // The revision is changed after creation, so the extra registers depend on the chip at the time
  // of the emit and not on what creation stored.
  device->ulChipRevision = 80;
  vHwl8EmitAllCtxGroups(s, ctx.get());
  const auto variant = Only(Packets(), PKT3_SET_CONTEXT_REG);
  EXPECT_TRUE(has(variant, 513));
  EXPECT_TRUE(has(variant, 682));
}

TEST_F(Hwl8Context, ABoundColourTargetCarriesItsBaseAndItsAlternateInfoWord) {
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  HwlContextState* s = state();
  Surf t(64, 64, DDSCAPS_3DDEVICE);
  t.s()->ullSurfGpuAddr = 0x12345600;
  t.s()->ulTileWord = 0x21;
  t.s()->Alloc.hMem = reinterpret_cast<HANDLE>(0x77);
  // The layout words of the surface's creation: pitch, slice, view, information, attributes.
  t.w()->ulColorPitch = 7, t.w()->ulColorSlice = 0x3F, t.w()->ulColorView = 0xC0DE;
  t.w()->ulColorInfo = 26 << 2 | 1 << 8, t.w()->ulColorAttrib = 0x480;
  t.w()->ulAltWord = 0xA17;
  ctx->apTarget[1] = t.s();
  // A non-zero mask marks the target as special. That is what brings the second packet, which
  // overwrites the information register with the alternate word.
  s->aulTargetMask[1] = 2;
  UseRelocBuffer();
  s->ulGroupDirty = 0x4;
  vHwl8EmitDirtyGroups(ctx.get(), s);
  const auto all = Packets();
  ASSERT_EQ(all.size(), 2u);
  // One register offset and the target's 15 registers, starting at 792 for target 0, so the
  // information register 0x31C is the fifth of the block.
  EXPECT_EQ(all[0].payload.size(), 16u);
  EXPECT_EQ(all[0].payload[0], 792u + 15);
  // The base goes out in units of 256 bytes, 0x12345600 as 0x123456, with the tile word merged
  // into it, which gives 0x123477.
  EXPECT_EQ(all[0].payload[1], 0x123456u | 0x21);
  // Without them the target once went out with pitch, size and format 0.
  EXPECT_EQ(all[0].payload[2], 7u);
  EXPECT_EQ(all[0].payload[3], 0x3Fu);
  EXPECT_EQ(all[0].payload[4], 0xC0DEu);
  EXPECT_EQ(all[0].payload[5], 26u << 2 | 1u << 8);
  EXPECT_EQ(all[0].payload[6], 0x480u);
  ASSERT_EQ(local.ulRelocCount, 1u) << "no metadata: the base alone is relocated";
  EXPECT_EQ(RelocKind(0), RELOC_COLOR_BASE);
  EXPECT_EQ(all[1].payload, (std::vector<ULONG>{0x31C + 15, 0xA17}));
  ctx->apTarget[1] = nullptr;
}

TEST_F(Hwl8Context, ABoundDepthTargetCarriesItsLayoutWords) {
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  HwlContextState* s = state();
  Surf z(64, 64, DDSCAPS_ZBUFFER);
  z.s()->ullSurfGpuAddr = 0x12345600;
  z.s()->Alloc.hMem = reinterpret_cast<HANDLE>(0x77);
  // The layout words of the surface's creation: information, stencil information, size, slice, view.
  z.w()->ulDepthInfo = 0x80000012, z.w()->ulStencilInfo = 0x100, z.w()->ulDepthSize = 7 | 7 << 11;
  z.w()->ulDepthSlice = 0x3F, z.w()->ulDepthView = 0x2001;
  ctx->pDepth = z.s();
  UseRelocBuffer();
  s->ulGroupDirty = 0x20;
  vHwl8EmitDirtyGroups(ctx.get(), s);
  const auto all = Packets();
  const std::vector<ULONG>* regs16 = nullptr;
  std::vector<ULONG> view;
  // The eight registers from 16 on go out as one run, while the view is register 2 in a packet of
  // its own. Collecting every such packet also shows that the view is written once.
  for (const auto& p : all) {
    if (!p.payload.empty() && p.payload[0] == 16) regs16 = &p.payload;
    if (p.payload.size() == 2 && p.payload[0] == 2) view.push_back(p.payload[1]);
  }
  ASSERT_NE(regs16, nullptr);
  ASSERT_EQ(regs16->size(), 9u);
  // Once these went out as 0: no format, no size, so no depth target the GPU could use.
  EXPECT_EQ((*regs16)[1], 0x80000012u);
  EXPECT_EQ((*regs16)[2], 0x100u);
  // Payload word k belongs to register 15 + k, so the surface base, in units of 256 bytes, stands
  // in both registers 18 and 20.
  EXPECT_EQ((*regs16)[3], 0x123456u);
  EXPECT_EQ((*regs16)[5], 0x123456u);
  EXPECT_EQ((*regs16)[7], 7u | 7u << 11);
  EXPECT_EQ((*regs16)[8], 0x3Fu);
  EXPECT_EQ(view, (std::vector<ULONG>{0x2001}));
  ctx->pDepth = nullptr;
}

TEST(Hwl8DirtyGroupSize, AddsTheRowsOfTheDirtyBits) {
  struct Row {
    ULONG bits, dwords, relocs;
  } rows[] = {{0, 0, 0},         {0x2, 68, 12},     {0x1E, 68, 12},  {0x20, 24, 5},
              {0x40, 54, 1},     {0xC0, 54, 1},     {0x400, 187, 1}, {0x800, 8, 1},
              {0xFFE, 341, 20},  {0x3301, 0, 0}};
  // The four target bits share one row and so do bits 6 and 7, so 0x2 and 0x1E give the same 68
  // dwords. For 0xFFE the rows add up as 68 + 24 + 54 + 187 + 8 = 341, with 12 + 5 + 1 + 1 + 1 =
  // 20 relocations.
  for (const Row& r : rows) {
    // A value that no row expects, so the function has to store its count even when it is 0.
    ULONG relocs = 99;
    EXPECT_EQ(ulHwl8DirtyGroupSize(&relocs, r.bits), r.dwords) << std::hex << r.bits;
    EXPECT_EQ(relocs, r.relocs) << std::hex << r.bits;
  }
}

TEST_F(Hwl8Context, ShadowPlacementFollowsTheHeapNibbleAndTheNonLocalSetting) {
  struct Row {
    ULONG nibble, swClear, agp, placement;
  } rows[] = {
      {0, 0, 1, PLACEMENT_LOCAL_INVISIBLE},
      {2, 0, 1, PLACEMENT_NONLOCAL},
      {2, 0, 0, PLACEMENT_LOCAL},     // non-local off: the emptied list becomes local
      {9, 0, 1, PLACEMENT_LOCAL_INVISIBLE},  // 8-15 name no kind
      {0, 4, 1, PLACEMENT_LOCAL},
  };
  // The shadow block's nibble is bits 4 to 7 of the heap word. The second allocation tried on each
  // context must fail, because it would replace a block that is still in use.
  for (const Row& r : rows) {
    tail()->ulHeapSelectCopy = r.nibble << 4;
    tail()->ulSwClear = r.swClear;
    word(SET_AGPEnable) = r.agp;
    ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
    EXPECT_EQ(state()->Shadow.Memory.ulPlacement, r.placement) << r.nibble << "/" << r.swClear << "/" << r.agp;
    EXPECT_EQ(dHwl8ShadowAlloc(ctx.get(), state()), kInternalError) << "a second block is refused";
    dHwl8ContextDestroy(ctx.get());
  }
}

TEST_F(Hwl8Context, ScratchPlacementTakesItsNibbleAndIgnoresTheNegativeOnes) {
  struct Row {
    ULONG nibble, placement;
  } rows[] = {{0, PLACEMENT_LOCAL_INVISIBLE}, {1, PLACEMENT_LOCAL}, {9, PLACEMENT_LOCAL_INVISIBLE}};
  // The scratch buffer's nibble is bits 16 to 19. Read as a signed four-bit number, 9 is -7, and
  // it gets the same placement as 0.
  for (const Row& r : rows) {
    tail()->ulHeapSelectCopy = r.nibble << 16;
    tail()->ulSwClear = 0;
    ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK) << r.nibble;
    EXPECT_EQ(state()->Scratch.ulPlacement, r.placement) << r.nibble;
    dHwl8ContextDestroy(ctx.get());
  }
}


// ---- program registers and constant uploads ----

class Hwl8Uploads : public Hwl8Validation {
 protected:
  void SetUp() override {
    Hwl8Validation::SetUp();
    // Each word gets a value of its own, counting by one across the rows: pixel[10][0] is 0x1028.
    // The two arrays do not overlap in value, so data from the wrong source is caught.
    for (ULONG c = 0; c < 256; ++c)
      for (ULONG w = 0; w < 4; ++w) pixel[c][w] = 0x1000 + 4 * c + w, vertex[c][w] = 0x2000 + 4 * c + w;
    ctx->Consts.paulPixelFloat = pixel;
    ctx->Consts.ulPixelFloatCount = 224;
    ctx->Consts.paulVertexFloat = vertex;
    ctx->Consts.ulVertexFloatCount = 256;
    Clean();
  }
  // (dword offset, constants) of each SET_ALU_CONST, checking the values against the source array.
  std::vector<std::pair<ULONG, ULONG>> AluWrites(const std::vector<sim::Packet3>& all, const ULONG (*src)[4],
                                                 ULONG base) {
    std::vector<std::pair<ULONG, ULONG>> out;
    for (const sim::Packet3& p : Only(all, PKT3_SET_ALU_CONST)) {
      const ULONG n = static_cast<ULONG>(p.payload.size() - 1) / 4;
      // Dividing the offset from the base by 4 gives the source row. Adding k to that row's first
      // word works only because the fill counts on from row to row.
      for (ULONG k = 0; k < 4 * n; ++k)
        EXPECT_EQ(p.payload[1 + k], src[(p.payload[0] - base) / 4][0] + k) << "offset " << p.payload[0];
      out.emplace_back(p.payload[0], n);
    }
    return out;
  }
  ULONG pixel[256][4], vertex[256][4];
};

TEST_F(Hwl8Uploads, DirtyPixelRangesGoOutOnePacketEachAndAreCutToTheArray) {
  D3dConstState& k = ctx->Consts;
  // Pairs of first constant and count. Offsets go out in dwords, so constant 10 becomes 40; the
  // range from 220 keeps 4 of its 10 constants, because the array ends at 224.
  const ULONG ranges[][2] = {{0, 2}, {10, 1}, {220, 10}, {300, 1}};
  std::memcpy(k.aulPixelRange, ranges, sizeof(ranges));
  k.ulPixelRangeCount = 4;
  ctx->ulDirtyB = 0x80000;
  dHwl8ValidateState(ctx.get(), 0);
  using W = std::vector<std::pair<ULONG, ULONG>>;
  EXPECT_EQ(AluWrites(Packets(), pixel, 0), (W{{0, 2}, {40, 1}, {880, 4}})) << "224 constants; 300 is past them";
  EXPECT_EQ(k.ulPixelRangeCount, 0u);

  k.ulPixelRangeCount = 99;  // a count past the list reads no further than the list
  // Without a source array nothing may be written, yet the list is still emptied, so stale ranges
  // do not wait for a later array.
  k.paulPixelFloat = nullptr;
  vHwl8FlushPixelConstRanges(ctx.get());
  EXPECT_TRUE(Packets().empty());
  EXPECT_EQ(k.ulPixelRangeCount, 0u);
}

TEST_F(Hwl8Uploads, VertexRangesComeFromTheContextOrTheProgramAndForceAllIsOnePacket) {
  D3dConstState& k = ctx->Consts;
  k.aulVertexRange[0][0] = 3, k.aulVertexRange[0][1] = 2;
  k.ulVertexRangeCount = 1;
  using W = std::vector<std::pair<ULONG, ULONG>>;
  vHwl8FlushVertexConstRanges(ctx.get(), state());
  // Vertex constants follow the 256 pixel constants of four dwords, so they start at 1024 and
  // constant 3 lands 12 dwords further on.
  EXPECT_EQ(AluWrites(Packets(), vertex, 1024), (W{{1024 + 12, 2}}));
  EXPECT_EQ(k.ulVertexRangeCount, 0u);

  Hwl8Program program{};
  ULONG own[8][4] = {};
  for (ULONG c = 0; c < 8; ++c)
    for (ULONG w = 0; w < 4; ++w) own[c][w] = 0x2000 + 4 * c + w;  // same pattern, so the check holds
  program.paulConsts = own;
  program.ulConstCount = 8;
  program.aulRange[0][0] = 6, program.aulRange[0][1] = 5;
  program.ulRangeCount = 1;
  state()->pBoundVertexProgram = &program;
  k.ulVertexRangeCount = 1;
  vHwl8FlushVertexConstRanges(ctx.get(), state());
  EXPECT_EQ(AluWrites(Packets(), vertex, 1024), (W{{1024 + 24, 2}})) << "cut to the program's 8";
  EXPECT_EQ(program.ulRangeCount, 0u);
  EXPECT_EQ(k.ulVertexRangeCount, 1u) << "the context's list waits";

  // With this flag and the force setting the upload comes from the context's array and not from
  // the program's eight constants, as the check of vertex[255][3] confirms.
  program.Info.ulFlags = HWL8_PROGRAM_CONSTS_HERE;
  tail()->ulForceVSConstUpdateAll = 1;
  vHwl8FlushVertexConstRanges(ctx.get(), state());
  const auto all = Packets();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].opcode, PKT3_SET_ALU_CONST);
  EXPECT_EQ(all[0].payload.size() + 1, 1026u) << "header 0xC4006A00 and 1,025 payload dwords";
  EXPECT_EQ(all[0].payload[0], 1024u);
  EXPECT_EQ(all[0].payload[1 + 4 * 255 + 3], vertex[255][3]);
  state()->pBoundVertexProgram = nullptr;
}

TEST_F(Hwl8Uploads, LoopConstantsPixelFromZeroVertexFrom32) {
  D3dConstState& k = ctx->Consts;
  // Only the count is filled in, and it sits in the low bits of the packed word, so constant i
  // goes out as plain i + 1 at register 32 + i.
  for (ULONG i = 0; i < D3D_VERTEX_INT_CONSTS; ++i) k.aulVertexInt[i][0] = i + 1;
  ctx->LoopConsts.aulPixelInt[2][0] = 7;
  ctx->LoopConsts.aulDirtyRange[0][0] = 2, ctx->LoopConsts.aulDirtyRange[0][1] = 1;
  ctx->LoopConsts.ulDirtyRangeCount = 1;
  // The first range gives registers 33 and 34. The second is cut to constant 31, register 63 with
  // value 32, and the third starts past the array and is dropped.
  const ULONG ranges[][2] = {{1, 2}, {31, 4}, {40, 1}};
  std::memcpy(k.aulVertexLoopRange, ranges, sizeof(ranges));
  k.ulVertexLoopRangeCount = 3;
  ctx->ulDirtyB = 0x100000;
  ctx->ulDirtyA = 0x800000;
  dHwl8ValidateState(ctx.get(), 0);
  std::vector<std::pair<ULONG, ULONG>> loops;
  for (const sim::Packet3& p : Only(Packets(), PKT3_SET_LOOP_CONST)) loops.emplace_back(p.payload[0], p.payload[1]);
  using L = std::vector<std::pair<ULONG, ULONG>>;
  EXPECT_EQ(loops, (L{{2, 7}, {33, 2}, {34, 3}, {63, 32}})) << "pixel side first; ranges cut at 63";
  EXPECT_EQ(k.ulVertexLoopRangeCount, 0u);
  EXPECT_EQ(ctx->LoopConsts.ulDirtyRangeCount, 0u);

  tail()->ulForceVSConstUpdateAll = 1;
  vHwl8FlushVertexLoopConsts(ctx.get());
  const auto all = Only(Packets(), PKT3_SET_LOOP_CONST);
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all.front().payload[0], 32u);
  EXPECT_EQ(all.back().payload[0], 63u);
}

TEST_F(Hwl8Uploads, ReemitUploadsTheAluConstantsWhenTheSettingsAskForIt) {
  // Bit 2 of this setting asks the re-emit to write the constants out. With the word back at 0,
  // the second half expects none of them.
  tail()->ulCPworkarounds = 4;
  ctx->Consts.ulPixelFloatCount = 8;
  ctx->Consts.ulVertexFloatCount = 3;
  vHwl8EmitStateReemit(ctx.get(), state());
  using W = std::vector<std::pair<ULONG, ULONG>>;
  const auto all = Packets();
  W writes;
  for (const sim::Packet3& p : Only(all, PKT3_SET_ALU_CONST))
    writes.emplace_back(p.payload[0], static_cast<ULONG>(p.payload.size() - 1) / 4);
  // Vertex constants, the five fixed-function pixel groups at their placements, pixel constants.
  EXPECT_EQ(writes, (W{{1024, 3}, {4 * 227, 8}, {4 * 235, 8}, {4 * 243, 8}, {4 * 251, 1}, {4 * 216, 8}, {0, 8}}));
  tail()->ulCPworkarounds = 0;
  vHwl8EmitStateReemit(ctx.get(), state());
  EXPECT_TRUE(Only(Packets(), PKT3_SET_ALU_CONST).empty());
}

// Binds two hand-made programs at GPU address 0x123400, which appears in the registers as 0x1234.
// Their handles differ so that each has its own memory, and pvDriver just has to be non-null,
// since a null one counts as not resident.
class Hwl8Programs : public Hwl8Uploads {
 protected:
  void SetUp() override {
    Hwl8Uploads::SetUp();
    UseRelocBuffer();
    vs.Mem.Alloc.hMem = reinterpret_cast<HANDLE>(0x51);
    vs.Mem.Alloc.ullGpuAddr = 0x123400;
    vs.Mem.Alloc.pvDriver = this;
    ps = vs;
    ps.Mem.Alloc.hMem = reinterpret_cast<HANDLE>(0x52);
  }
  void TearDown() override {
    // The programs are members of the fixture and do not belong to the context, so they are
    // unbound before the base teardown destroys the state that points at them.
    state()->pBoundVertexProgram = state()->pBoundPixelProgram = nullptr;
    Hwl8Uploads::TearDown();
  }
  Hwl8Program vs{}, ps{};
};

TEST_F(Hwl8Programs, VertexProgramWritesOnlyDeclaredSemanticsInRange) {
  // Semantic n is written to register 223 + n for n from 1 to 32: 5 goes to 228 and 32 to 255. The
  // values 0 and 33 lie just outside at either end.
  const BYTE semantics[] = {0, 5, 33, 32};
  std::memcpy(vs.Info.abSemantic, semantics, sizeof(semantics));
  vs.Info.ulSemanticCount = 4;
  state()->aulCtxReg[228] = 0x55;
  state()->pBoundVertexProgram = &vs;
  struct Row {
    ULONG flags, before, after;
  } rows[] = {{0x4000, 0x20000, 0x210000}, {0x8000, 0x10000, 0x220000}, {0, 0x2F0000, 0x0C0000}};
  for (const Row& r : rows) {
    vs.Info.ulFlags = r.flags;
    // The old field values are chosen to share bits with none or few of the new ones, so an
    // emitter that merged the new value in without clearing the field would fail.
    state()->aulCtxReg[519] = r.before;
    state()->ulGroupDirty = 0x400;
    vHwl8EmitDirtyGroups(ctx.get(), state());
    const auto all = Packets();
    EXPECT_EQ(Writes(all, 228), (std::vector<ULONG>{0x55}));
    for (ULONG reg : {223u, 256u}) EXPECT_TRUE(Writes(all, reg).empty()) << "semantics 0 and 33";
    EXPECT_EQ(Writes(all, 255).size(), 1u) << "semantic 32";
    EXPECT_EQ(Writes(all, 519), (std::vector<ULONG>{r.after})) << r.flags;
    ASSERT_EQ(Writes(all, 535).size(), 1u);
    EXPECT_EQ(Writes(all, 535)[0], 0x1234u);
  }
  ASSERT_GE(local.ulRelocCount, 1u);
  EXPECT_EQ(RelocKind(local.ulRelocCount - 1), 35u);
}

TEST_F(Hwl8Programs, PixelInputControlsCountFromTheProgramWordAtMost32) {
  state()->pBoundPixelProgram = &ps;
  for (ULONG i = 0; i < HWL8_PS_INPUT_CONTROLS; ++i) ps.Info.aulInputControl[i] = 0x100 + i;
  struct Row {
    ULONG word, written;
  } rows[] = {{0, 0}, {0x43, 3}, {32, 32}, {40, 32}, {63, 32}};
  // The count is the low six bits of the word, cut to 32: 0x43 gives 3, while 40 and 63 give 32.
  // The check of the last value shows that the run starts with control 0.
  for (const Row& r : rows) {
    ps.Info.ulInputWord = r.word;
    state()->ulGroupDirty = 0x40;
    vHwl8EmitDirtyGroups(ctx.get(), state());
    ULONG written = 0;
    for (const sim::Packet3& p : Only(Packets(), PKT3_SET_CONTEXT_REG)) {
      if (p.payload[0] != 401) continue;
      written = static_cast<ULONG>(p.payload.size() - 1);
      EXPECT_EQ(p.payload.back(), 0x100 + written - 1);
    }
    EXPECT_EQ(written, r.written) << "word " << r.word;
  }
}

TEST_F(Hwl8Programs, PixelRegistersCarryTheStartLiteralsAndTheAdjustedWord) {
  state()->pBoundPixelProgram = &ps;
  ps.Info.aulReg440[0] = 0x00110033;
  ps.Info.ulAluLiteralCount = 1;
  ps.Info.aAluLiteral[0] = {5, {1, 2, 3, 4}};
  ps.Info.ulLoopLiteralCount = 1;
  ps.Info.aLoopLiteral[0] = {3, {5, 7, 1, 0}};
  ctx->ulFlags = 0x200;
  state()->ulGroupDirty = 0x80;
  vHwl8EmitDirtyGroups(ctx.get(), state());
  const auto all = Packets();
  EXPECT_EQ(Writes(all, 528), (std::vector<ULONG>{0x1234}));
  // Worked out, the two masks leave 0x00100010 of the program's word, and the bits added
  // afterwards make it 0x01100110.
  EXPECT_EQ(Writes(all, 440), (std::vector<ULONG>{(0x00110033 & 0xFDDCFFFF & ~0x223u) | 0x1100000 | 0x110}));
  const auto alu = Only(all, PKT3_SET_ALU_CONST);
  ASSERT_EQ(alu.size(), 1u);
  // Literal constant 5 starts at dword 20, four dwords to a constant.
  EXPECT_EQ(alu[0].payload, (std::vector<ULONG>{20, 1, 2, 3, 4}));
  const auto loop = Only(all, PKT3_SET_LOOP_CONST);
  ASSERT_EQ(loop.size(), 1u);
  // The first value fills the low bits, the second starts at bit 12 and the third at bit 24: 5, 7
  // and 1 give 0x01007005.
  EXPECT_EQ(loop[0].payload, (std::vector<ULONG>{3, 0x01007005}));
  EXPECT_EQ(RelocKind(0), 36u);

  ps.Mem.Alloc.pvDriver = nullptr;  // not resident: no start, no relocation
  const ULONG relocs = local.ulRelocCount;
  state()->ulGroupDirty = 0x80;
  vHwl8EmitDirtyGroups(ctx.get(), state());
  EXPECT_TRUE(Writes(Packets(), 528).empty());
  EXPECT_EQ(local.ulRelocCount, relocs);
}

TEST_F(Hwl8Programs, ReemitRestatesTheProgramStartsWithRelocations) {
  state()->pBoundVertexProgram = &vs;
  state()->pBoundPixelProgram = &ps;
  vHwl8EmitTargetAndProgramBases(ctx.get(), state());
  const auto all = Packets();
  EXPECT_EQ(Writes(all, 535), (std::vector<ULONG>{0x1234}));
  EXPECT_EQ(Writes(all, 528), (std::vector<ULONG>{0x1234}));
  ASSERT_EQ(local.ulRelocCount, 2u);
  EXPECT_EQ(RelocKind(0), 35u);
  EXPECT_EQ(RelocKind(1), 36u);
}

TEST_F(Hwl8Validation, GroupEmittersRunInTheTableOrder) {
  Clean();
  vSetRenderState(ctx.get(), 27, 1);  // blending on, so the blend group writes its constant
  // Blend has the lower dirty bit, so emitting in bit order would put it first; the expected order
  // must come from the emitter table.
  ctx->ulDirtyB = 0x100 | 0x10000;    // blend, then scissor, as the front end may set them
  dHwl8ValidateState(ctx.get(), 0);
  std::vector<ULONG> regs;
  for (const auto& p : Only(Packets(), PKT3_SET_CONTEXT_REG)) regs.push_back(p.payload[0]);
  const auto scissor = std::find(regs.begin(), regs.end(), 0xCu), blend = std::find(regs.begin(), regs.end(), 0x105u);
  ASSERT_NE(scissor, regs.end());
  ASSERT_NE(blend, regs.end());
  EXPECT_LT(scissor, blend) << "the screen scissor comes before the blend constant";
}

TEST_F(Hwl8Validation, FlushOnACleanContextRewritesTheStreams) {
  Clean();
  BufRecord vb{};
  vb.ulSize = 0x100;
  vb.ulGpuBase = 0x800000;
  ctx->aStreams[0].pBuffer = &vb;
  ctx->aStreams[0].ulFlags = 0x3;  // bound and used
  ctx->ulStreamsUsed = 1;
  // A flush is not a no-op on a clean context: the bound stream goes out although no dirty word
  // asks for it.
  EXPECT_EQ(dHwl8FlushState(ctx.get()), S_OK);
  const auto all = Packets();
  const auto resources = Only(all, 0x6D);
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].payload[1], 0x800000u);
  // Besides the stream, what the first program choice marks: viewport, guard band, index range, clip
  // control.
  std::vector<ULONG> regs;
  for (const auto& p : Only(all, PKT3_SET_CONTEXT_REG)) regs.push_back(p.payload[0]);
  EXPECT_EQ(regs, (std::vector<ULONG>{0x206, 0x10F, 0x303, 0x100, 0x101, 0x102, 0x204}));
  EXPECT_EQ(ctx->ulDirtyA, 0u);
  ctx->aStreams[0] = D3dStreamRecord{};
  ctx->ulStreamsUsed = 0;
}

TEST_F(Hwl8Validation, AllWordsCleanWritesOnlyTheNamedGroupsAndKeepsTheTable) {
  Clean();
  // Its entries are all null, so the table is good only for comparing pointers; a draw through it
  // would crash.
  const PFN_D3D_DRAW table[D3D_DRAW_ENTRIES] = {};
  ctx->pDrawTable = table;
  state()->aulCtxReg[517] = 0x244;
  state()->ulGroupDirty = 0x100;
  dHwl8ValidateState(ctx.get(), 0);
  const auto all = Packets();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].payload, (std::vector<ULONG>{517, 0x244}));
  EXPECT_EQ(ctx->pDrawTable, table);
  ctx->pDrawTable = nullptr;
}

// ---- creation ----

TEST_F(Hwl8Context, EachAllocationFailingInTurnLeavesNothingAfterDestroy) {
  const size_t before = EngTestLiveAllocations(kTag);
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  EXPECT_EQ(ctx->abCreated[0] & ctx->abCreated[1], 1u);
  dHwl8ContextDestroy(ctx.get());
  bool failedOnce = false;
  for (unsigned skip = 0; skip < 64; ++skip) {
    // Cleared by hand, so that a mark found afterwards can only come from this attempt.
    ctx->abCreated[0] = ctx->abCreated[1] = 0;
    EngTestFailAllocation(0, skip);
    const HRESULT hr = dHwl8ContextCreate(ctx.get());
    EngTestClearAllocationFailure();
    // Success after an earlier failure means that skip has passed the last allocation of a create,
    // so every failing position has been tried and the loop can end before its limit of 64.
    if (hr == S_OK) {
      dHwl8ContextDestroy(ctx.get());
      if (failedOnce) break;  // past the last allocation of a create
      continue;
    }
    failedOnce = true;
    EXPECT_TRUE(hr == E_OUTOFMEMORY || hr == kInternalError || hr == kOutOfVideoMemory) << skip;
    EXPECT_EQ(ctx->abCreated[0] | ctx->abCreated[1], 0u) << "a half-made context is not marked";
    // The state may be missing here when its own allocation was the one that failed; there is
    // nothing to destroy then.
    if (ctx->pHwlState) {
      EXPECT_EQ(dHwl8ContextDestroy(ctx.get()), S_OK) << skip;
    }
    EXPECT_EQ(EngTestLiveAllocations(kTag), before) << "allocation " << skip;
  }
  EXPECT_TRUE(failedOnce);
}

TEST_F(Hwl8Context, LineControlStartsWithLastPixelAndGoesOutWithGroupA) {
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  const ULONG line = pHwl8Private(device.get())->aulChipCtxReg[2] - CTX_REG_BASE;
  EXPECT_EQ(state()->aulCtxReg[line], 0x400u);
  Packets();
  vHwl8EmitAllCtxGroups(state(), ctx.get());
  const auto all = Packets();
  std::vector<ULONG> writes;
  for (const sim::Packet3& p : Only(all, PKT3_SET_CONTEXT_REG))
    if (p.payload[0] == line) writes.push_back(p.payload[1]);
  EXPECT_EQ(writes, (std::vector<ULONG>{0x400})) << "once, before the chip's base registers";
}

TEST_F(Hwl8Context, RenderTargetIndexPastSevenStoresNothing) {
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  state()->ulGroupDirty = 0;
  EXPECT_EQ(dHwl8SetRenderTarget(ctx.get(), 8, nullptr), S_OK);
  // The index is unsigned, so -1 arrives as the largest value and is caught by the same upper
  // limit as 8. Both calls still return S_OK.
  EXPECT_EQ(dHwl8SetRenderTarget(ctx.get(), 0xFFFFFFFF, nullptr), S_OK);
  EXPECT_EQ(state()->ulGroupDirty, 0u);
  dHwl8SetRenderTarget(ctx.get(), 7, nullptr);
  EXPECT_EQ(state()->ulGroupDirty, 0x100u);
}

TEST_F(Hwl8Context, TypeThreeCodeSevenChangesNothing) {
  tail()->ulTessellationSupport = 1;
  ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  // Both flags start set and the dirty word at 0, so a code wrongly taken for one that sets or
  // clears a flag would show in one of the checks.
  ctx->ulFlags = 0x6000;
  ctx->ulDirtyA = 0;
  EXPECT_FALSE(bHwl8SetSpecialRenderState(ctx.get(), 3, 7));
  EXPECT_EQ(ctx->ulFlags, 0x6000u);
  EXPECT_EQ(ctx->ulDirtyA, 0u);
  EXPECT_EQ(tail()->ulGenOpts, 6u);
}
}  // namespace

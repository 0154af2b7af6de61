// Render state: what each state stores and which dirty bits it sets, the translations and the
// point-size switches.
#include <bit>
#include <vector>

#include "d3d/d3d_shaders.h"
#include "d3d_fixture.h"
#include "ddi/ddraw_surface.h"

namespace d3dtest {
namespace {

using D3dRenderStateTest = D3dContextFixture;

// What the layer's slots 45 and 48 saw.
ULONG g_releasedShaders = 0;
extern "C" {
// Reports two passes and success, so a refusal seen by the validation test must come from the
// front end's own texture checks.
HRESULT APIENTRY TwoPassValidate(D3dContext*, ULONG* passes) {
  *passes = 2;
  return S_OK;
}
// Counts calls instead of finishing anything, which lets a test see that the layer was consulted
// before the stages were counted.
HRESULT APIENTRY CountRelease(D3dContext*, ULONG, PVOID) {
  ++g_releasedShaders;
  return S_OK;
}
}

// A video-memory texture as the runtime enters it under a handle.
struct EnteredTexture {
  SurfRecord record{};
  DD_SURFACE_GLOBAL global{};
  DD_SURFACE_LOCAL local{};
  DD_SURFACE_MORE more{};
  BYTE memory[64]{};
  EnteredTexture(ULONG handle, ULONG pixelFormatFlags) {
    more.dwSurfaceHandle = handle;
    global.fpVidMem = reinterpret_cast<ULONG_PTR>(memory);
    local.lpGbl = &global;
    local.lpSurfMore = &more;
    local.ddsCaps.dwCaps = record.ulCaps = DDSCAPS_TEXTURE | DDSCAPS_VIDEOMEMORY;
    global.wWidth = 16;
    global.wHeight = 16;
    // A row is 64 bytes: 16 pixels of 32 bits.
    global.lPitch = 64;
    global.ddpfSurface = {32, pixelFormatFlags, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    // This links the surface to its driver record, which is the record that the handle lookup is
    // later expected to return.
    global.dwReserved1 = reinterpret_cast<ULONG_PTR>(&record);
    record.PixelFormat = global.ddpfSurface;  // as surface creation made the record
  }
};

// One write and its outcome: the word read back and the exact dirty bits in both masks, so an
// additional bit fails as well as a missing one.
struct StoreRow {
  ULONG state, value, stored, dirtyA, dirtyB;
};

TEST_F(D3dRenderStateTest, StatesStoreTheirWordAndDirtyBits) {
  const StoreRow rows[] = {
      {9, 4, 2, 0x40000, 0x8},        // shade mode outside 1-3
      {9, 0, 2, 0x40000, 0x8},        {9, 3, 3, 0x40000, 0x8},
      {24, 0x1FF, 0xFF, 0, 0x10},     // alpha reference keeps its low byte
      {137, 7, 1, 0x8, 0},            // booleans
      {152, 7, 7, 0x4, 0},            {29, 5, 1, 0x1, 0x1},
      {36, 9, 9, 0x2, 0x20},          {80, 0xABC, 0xABC, 0, 0x800},
      {185, 2, 1, 0, 0x80},           {186, 2, 2, 0, 0x80},
      {157, 3, 1, 0x100000, 0},       {155, 3, 3, 0x100000, 0x400000},
      {153, 9, 1, 0, 0},              {209, 6, 6, 0, 0x100},
      {161, 2, 1, 0, 0x8000},         {162, 0xF0, 0xF0, 0, 0x20000000},
      {130, 0xF, 0xF, 0x40, 0x200},   {200, 0x3, 0x3, 0x40, 0x200},  // wrap words
      {0, 5, 0, 0, 0},                {210, 5, 0, 0, 0},             // outside the states
      {100, 5, 0, 0, 0},              {11, 5, 0, 0, 0},              // ignored
  };
  for (const StoreRow& r : rows) {
    SCOPED_TRACE(r.state);
    // Clearing per row keeps bits from piling up. The second row stores the same 2 as the first
    // and still expects its bits, so a write marks the state dirty even when the word does not
    // change.
    ctx->ulDirtyA = ctx->ulDirtyB = 0;
    // An ordinary write returns the value passed in, also when a different word is stored or the
    // state is ignored.
    EXPECT_EQ(vSetRenderState(ctx, r.state, r.value), r.value);
    EXPECT_EQ(ulGetRenderState(ctx, r.state), r.stored);
    EXPECT_EQ(ctx->ulDirtyA, r.dirtyA);
    EXPECT_EQ(ctx->ulDirtyB, r.dirtyB);
  }
  EXPECT_EQ(ulRenderStateMsaaMask(ctx), 0xF0u);
  // Wrap states fall into two number ranges: 130 lands in wrap word 2 and 200 in word 10.
  EXPECT_EQ(ctx->aulWrap[2], 0xFu);
  EXPECT_EQ(ctx->aulWrap[10], 0x3u);
}

TEST_F(D3dRenderStateTest, NeighbouringStatesKeepTheirOwnWords) {
  // Everything starts at zero and the chosen states get distinct values, so two states sharing a
  // word would show each other's number. States 147 and 12 were not written again and must still
  // read 0.
  for (ULONG s = 1; s <= 209; ++s) vSetRenderState(ctx, s, 0);
  vSetRenderState(ctx, 145, 11);
  vSetRenderState(ctx, 146, 12);
  vSetRenderState(ctx, 160, 13);
  vSetRenderState(ctx, 64, 14);
  vSetRenderState(ctx, 95, 15);
  EXPECT_EQ(ulGetRenderState(ctx, 145), 11u);
  EXPECT_EQ(ulGetRenderState(ctx, 146), 12u);
  EXPECT_EQ(ulGetRenderState(ctx, 160), 13u);
  EXPECT_EQ(ulGetRenderState(ctx, 64), 14u);
  EXPECT_EQ(ulGetRenderState(ctx, 95), 15u);
  EXPECT_EQ(ulGetRenderState(ctx, 147), 0u);
  EXPECT_EQ(ulGetRenderState(ctx, 12), 0u);
}

TEST_F(D3dRenderStateTest, FogColourIsAlsoKeptAsFloats) {
  vSetRenderState(ctx, 139, 0x80FF0000);
  EXPECT_EQ(ulGetRenderState(ctx, 139), 0x80FF0000u);
  // The components are kept in the order red, green, blue, alpha, although the packed colour has
  // alpha in its top byte: 0x80 ends up at index 3 as 128/255.
  EXPECT_FLOAT_EQ(fRenderStateFogColor(ctx, 0), 1.0f);
  EXPECT_FLOAT_EQ(fRenderStateFogColor(ctx, 1), 0.0f);
  EXPECT_FLOAT_EQ(fRenderStateFogColor(ctx, 2), 0.0f);
  EXPECT_FLOAT_EQ(fRenderStateFogColor(ctx, 3), 128.0f / 255.0f);
  EXPECT_EQ(ctx->ulDirtyA, 0x8u);
}

TEST_F(D3dRenderStateTest, TranslatedStates) {
  // While the setting is on, a request to turn state 174 off is overridden. The override applies
  // at the write, so the state is sent again after the setting changes.
  Setting(SET_UserScissorEnable) = 1;
  vSetRenderState(ctx, 174, 0);
  EXPECT_EQ(ulGetRenderState(ctx, 174), 1u);
  Setting(SET_UserScissorEnable) = 0;
  vSetRenderState(ctx, 174, 0);
  EXPECT_EQ(ulGetRenderState(ctx, 174), 0u);

  // At interface version 3 the value of state 167 is not taken over and the state reads 0.
  ctx->ulInterfaceVersion = 3;
  vSetRenderState(ctx, 167, 1);
  EXPECT_EQ(ulGetRenderState(ctx, 167), 0u);

  // The old states 5 and 6 are single bits of wrap word 0. Clearing state 5 removes bit 0 and must
  // leave the 2 that state 6 put there.
  vSetRenderState(ctx, 5, 1);
  vSetRenderState(ctx, 6, 1);
  vSetRenderState(ctx, 5, 0);
  EXPECT_EQ(ctx->aulWrap[0], 2u);

  ctx->ulDirtyB = 0;
  vSetRenderState(ctx, 144, 1);
  // State 144 affects texturing as a whole, so all 16 samplers are marked along with bit 0x2 on
  // the stages.
  EXPECT_EQ(ctx->ulSamplerDirtyMask & 0xFFFF, 0xFFFFu);
  for (ULONG d : ctx->aulStageDirty) EXPECT_EQ(d & 0x2, 0x2u);
}

TEST_F(D3dRenderStateTest, OldDepthBiasBecomesTheTwoBiasWords) {
  ctx->ulInterfaceVersion = 4;
  vSetRenderState(ctx, 23, 4);
  vSetRenderState(ctx, 47, 40);  // clamped to 16
  EXPECT_EQ(ulGetRenderState(ctx, 47), 16u);
  // The bias words depend on both states. With comparison 4 and bias 16, word 195 is -32 and word
  // 175 is -2.25.
  EXPECT_EQ(std::bit_cast<FLOAT>(ulGetRenderState(ctx, 195)), -32.0f);
  EXPECT_EQ(std::bit_cast<FLOAT>(ulGetRenderState(ctx, 175)), -2.25f);
  // Changing the comparison alone turns word 195 to +32, so state 23 has to recompute the bias
  // words without waiting for a new bias.
  vSetRenderState(ctx, 23, 1);
  EXPECT_EQ(std::bit_cast<FLOAT>(ulGetRenderState(ctx, 195)), 32.0f);
  vSetRenderState(ctx, 47, 0);
  EXPECT_EQ(ulGetRenderState(ctx, 195), 0u);
  EXPECT_EQ(ulGetRenderState(ctx, 175), 0u);

  ctx->ulInterfaceVersion = 5;  // newer runtimes send the bias words themselves
  vSetRenderState(ctx, 195, 7);
  // From version 5 on, state 47 must not derive anything, or it would overwrite the 7 that the
  // runtime has just sent.
  vSetRenderState(ctx, 47, 3);
  EXPECT_EQ(ulGetRenderState(ctx, 195), 7u);
}

TEST_F(D3dRenderStateTest, DitherIsOffWhileBlendingUnlessDitherBlendingIsOn) {
  vSetRenderState(ctx, 26, 1);
  EXPECT_EQ(ulRenderStateDither(ctx), 1u);
  Setting(SET_DitherBlending) = 0;
  ctx->ulDirtyB = 0;
  // Turning on blending changes the effective dither without a write to state 26, so this path has
  // to mark the dither bit dirty itself.
  vSetRenderState(ctx, 27, 1);
  EXPECT_EQ(ulRenderStateDither(ctx), 0u);
  EXPECT_EQ(ctx->ulDirtyB & 0x2, 0x2u);
  Setting(SET_DitherBlending) = 1;
  vSetRenderState(ctx, 26, 1);
  EXPECT_EQ(ulRenderStateDither(ctx), 1u);
}

TEST_F(D3dRenderStateTest, PointSizeSwitchesAreConsumed) {
  // Packs four characters with the first in the low byte, so A2M1 becomes 0x314D3241. The BYTE
  // casts keep a signed char from spreading its sign into the upper bytes.
  auto fourcc = [](const char* t) { return ULONG(BYTE(t[0])) | ULONG(BYTE(t[1])) << 8 | ULONG(BYTE(t[2])) << 16 | ULONG(BYTE(t[3])) << 24; };
  vSetRenderState(ctx, 154, 0x40000000);
  // A write recognised as a switch returns 1 instead of its value and leaves the stored point size
  // alone, here still 2.0.
  EXPECT_EQ(vSetRenderState(ctx, 154, fourcc("A2M1")), 1u);
  EXPECT_EQ(ulGetRenderState(ctx, 154), 0x40000000u);
  EXPECT_EQ(ulRenderStateA2m(ctx), 1u);
  EXPECT_EQ(vSetRenderState(ctx, 154, fourcc("A2M0")), 1u);
  EXPECT_EQ(ulRenderStateA2m(ctx), 0u);

  EXPECT_EQ(vSetRenderState(ctx, 154, fourcc("CENT")), 1u);
  // Unlike the A2M switches, this one does replace the point size, with 1.0, besides setting flag
  // 0x20.
  EXPECT_EQ(ulGetRenderState(ctx, 154), std::bit_cast<ULONG>(1.0f));
  EXPECT_EQ(ctx->ulFlags & 0x20, 0x20u);

  // Command words put the group at bit 20, the command at bit 12 and the argument below. This one
  // is 0x7F906000; it is not consumed, so it is stored and returned like a plain size.
  const ULONG group1Command6 = 0x7F800000 | 1u << 20 | 6u << 12;
  EXPECT_EQ(vSetRenderState(ctx, 154, group1Command6), group1Command6);
  EXPECT_EQ(ulGetRenderState(ctx, 154), group1Command6);
  EXPECT_EQ(vSetRenderState(ctx, 154, 0x7F800000 | 2u << 20 | 1u << 12 | 1), 1u);
  EXPECT_EQ(ctx->bResolveNeeded, 1u);

  Setting(SET_AppEng) = 4;
  EXPECT_EQ(vSetRenderState(ctx, 154, 0x55540103), 1u);
  // The 3 at the end of the word selects bit 3 of the mask, which is 0x8.
  EXPECT_EQ(ctx->ulSwitch5554Mask, 0x8u);
  Setting(SET_AppEng) = 0;
  EXPECT_EQ(vSetRenderState(ctx, 154, 0x55540004), 0x55540004u);  // without its setting a plain value
  EXPECT_EQ(ulGetRenderState(ctx, 154), 0x55540004u);
}

TEST_F(D3dRenderStateTest, VertexTextureSourcesMoveBetweenStreams) {
  Setting(SET_R2VB) = 1;
  // The first word turns the feature on and marks the vertex input dirty. The 0x71FF words that
  // follow name the source in bits 4 to 7 and the stream in bits 0 to 3.
  vSetRenderState(ctx, 154, 0x70FF0001);
  ASSERT_EQ(ctx->ulVertexInputDirty & 0x8000, 0x8000u);
  const BYTE* sourceStream = ctx->abVertexTextureStreams;
  // One byte array holds both directions of the mapping: streams by source first, then sources by
  // stream from D3D_VT_SOURCES on. A move has to update both halves, or they would disagree.
  const BYTE* streamSource = ctx->abVertexTextureStreams + D3D_VT_SOURCES;
  vSetRenderState(ctx, 154, 0x71FF0022);  // stream 2 takes source 2 from no stream
  EXPECT_EQ(sourceStream[2], 2u);
  EXPECT_EQ(streamSource[2], 2u);
  // Source 2 passes from stream 2 to stream 5, and stream 2 is left with source 5, so the streams
  // do not end up sharing a source.
  vSetRenderState(ctx, 154, 0x71FF0025);  // stream 5 takes it from stream 2
  EXPECT_EQ(sourceStream[2], 5u);
  EXPECT_EQ(streamSource[2], 5u);
  EXPECT_EQ(streamSource[5], 2u);
  vSetRenderState(ctx, 154, 0x71FF0035);  // stream 5 moves to source 3, source 2 has no stream
  // The value 16 marks a source without a stream. It is needed because 0 is a valid stream number.
  EXPECT_EQ(sourceStream[2], 16u);
  EXPECT_EQ(sourceStream[3], 5u);
  // The moved streams wait for re-evaluation; their bound flags stay as they were.
  EXPECT_EQ(ctx->Draw.ulVtReevalMask, (1u << 2) | (1u << 5));
  EXPECT_EQ(ctx->aStreams[5].ulFlags & STREAM_FLAG_BOUND, 0u);
}

TEST_F(D3dRenderStateTest, LegacyFilterAndBlendStatesActOnSamplerAndStageZero) {
  constexpr ULONG kMin = SS_MIN_FILTER, kMip = SS_MIP_FILTER, kAniso = SS_MAX_ANISOTROPY;
  struct Filter {
    ULONG version, value, min, mip;
  };
  // The same filter value selects a lower mip filter for the older interface: value 3 gives mip
  // filter 2 at version 5 but 1 at version 3, with the minification filter unchanged.
  for (const Filter& f : {Filter{5, 1, 1, 1}, Filter{3, 1, 1, 0}, Filter{5, 3, 1, 2}, Filter{3, 3, 1, 1},
                          Filter{5, 6, 2, 3}, Filter{5, 4, 2, 2}}) {
    SCOPED_TRACE(testing::Message() << "version " << f.version << " value " << f.value);
    ctx->ulInterfaceVersion = f.version;
    ctx->aulSamplerDirty[0] = 0;
    vSetRenderState(ctx, 18, f.value);
    EXPECT_EQ(ctx->aulSampler[0][kMin], f.min);
    EXPECT_EQ(ctx->aulSampler[0][kMip], f.mip);
    EXPECT_EQ(ctx->aulSamplerDirty[0] & 0x8, 0x8u);
  }
  vSetRenderState(ctx, 18, 9);  // not a legacy filter: nothing changes
  // The 2 is left over from the last row of the loop, which shows that the unknown value was
  // dropped and not reset to a default.
  EXPECT_EQ(ctx->aulSampler[0][kMin], 2u);

  // Blend 2 (modulate): colour op 4 over texture and diffuse, the texture decides the alpha op.
  ctx->aulStage[0][TSS_COLOR_OP] = 1;
  ctx->ulStageDirtyMask = 0;
  vSetRenderState(ctx, 21, 2);
  EXPECT_EQ(ulGetRenderState(ctx, 21), 2u);
  const ULONG* stage = ctx->aulStage[0];
  // Reads through the stage pointer on each call, so one lambda serves both blend values. The
  // order is operation, argument 1 and argument 2, for colour and then alpha.
  auto ops = [stage] {
    return std::vector<ULONG>{stage[TSS_COLOR_OP], stage[TSS_COLOR_ARG1], stage[TSS_COLOR_ARG2],
                              stage[TSS_ALPHA_OP], stage[TSS_ALPHA_ARG1], stage[TSS_ALPHA_ARG2]};
  };
  // The alpha operation is 0x7FFFFFFF, a marker for a choice that waits for the bound texture.
  EXPECT_EQ(ops(), (std::vector<ULONG>{4, 2, 0, 0x7FFFFFFF, 2, 0}));
  EXPECT_EQ(ctx->ulStageDirtyMask & 0x80000001, 0x80000001u);
  vSetRenderState(ctx, 21, 8);
  // Blend 8 leaves nothing open: colour op 7 over texture and diffuse, and an alpha op of 2 that
  // takes diffuse, so the marker has to be gone.
  EXPECT_EQ(ops(), (std::vector<ULONG>{7, 2, 0, 2, 0, 0}));

  device->D3d.Caps.MaxAnisotropy = 8;
  vSetRenderState(ctx, 49, 4);
  EXPECT_EQ(ctx->aulSampler[0][kAniso], 4u);
  vSetRenderState(ctx, 49, 16);  // above the caps
  // A degree above the device's 8 is not clamped to 8 but falls back to 1.
  EXPECT_EQ(ctx->aulSampler[0][kAniso], 1u);
  ctx->Settings.ulAnisoDegree = 8;  // the setting's degree takes over
  // The request for 2 is within the caps, so the 8 read back can only be the setting's.
  vSetRenderState(ctx, 49, 2);
  EXPECT_EQ(ctx->aulSampler[0][kAniso], 8u);
}

TEST_F(D3dRenderStateTest, LodPresetAndTextureOptimisationCommandWords) {
  // Builds the same command layout as the point-size switches: command(1, 4, 1) is 0x7F904001.
  auto command = [](ULONG group, ULONG c, ULONG a) { return 0x7F800000 | group << 20 | c << 12 | a; };
  constexpr ULONG kLodBias = SS_LOD_BIAS;
  ctx->aulSampler[3][kLodBias] = std::bit_cast<ULONG>(1.0f);
  Setting(SET_TextureLOD) = 0;
  EXPECT_EQ(vSetRenderState(ctx, 154, command(1, 4, 1)), 1u);  // argument 1: preset 2
  EXPECT_EQ(Setting(SET_TextureLOD), 2u);
  EXPECT_EQ(Setting(SET_TexLevelDiscard), 4u);
  // Preset 2 adds 0.4 to the bias of 1.0. The offsets grow by 0.2 per preset, and the argument
  // counts the other way round: argument 0 is preset 3 and argument 3 is preset 0.
  EXPECT_FLOAT_EQ(std::bit_cast<FLOAT>(ctx->aulSampler[3][kLodBias]), 1.4f);
  vSetRenderState(ctx, 154, command(1, 4, 2));  // preset 1: the bias moves back by 0.2
  // The change is relative to the preset before, 1.4 minus 0.2. Adding the new offset to the
  // current word would let repeated changes pile up.
  EXPECT_FLOAT_EQ(std::bit_cast<FLOAT>(ctx->aulSampler[3][kLodBias]), 1.2f);
  EXPECT_EQ(Setting(SET_TexLevelDiscard), 0u);
  ctx->aulSamplerDirty[7] = 0;
  vSetRenderState(ctx, 154, command(1, 4, 2));  // the same preset again changes nothing
  EXPECT_EQ(ctx->aulSamplerDirty[7], 0u);

  // A bias the application sets after a preset keeps the preset's offset, and the maximum mip level
  // follows the preset's level discard (one level per set bit for a 2048 x 2048 texture).
  SurfRecord big{};
  big.ulWidth = big.ulHeight = 2048;
  vTexBindToSampler(&big, 3, ctx);
  vSetRenderState(ctx, 154, command(1, 4, 0));  // preset 3: offset 0.6, discard 7
  // Discard 7 has three bits set, so the three largest levels are skipped.
  EXPECT_EQ(ctx->aulSampler[3][SS_MAX_MIP_LEVEL], 3u);
  vSamplerStateSet(ctx, 3, 19, std::bit_cast<ULONG>(0.5f));
  // The application's 0.5 is stored with the current offset of 0.6 on top, giving 1.1. Preset 0
  // then brings back exactly 0.5.
  EXPECT_FLOAT_EQ(std::bit_cast<FLOAT>(ctx->aulSampler[3][kLodBias]), 1.1f);
  vSetRenderState(ctx, 154, command(1, 4, 3));  // preset 0: no offset, no discard
  EXPECT_EQ(ctx->aulSampler[3][SS_MAX_MIP_LEVEL], 0u);
  EXPECT_FLOAT_EQ(std::bit_cast<FLOAT>(ctx->aulSampler[3][kLodBias]), 0.5f);
  // The record is a local, so it must be unbound before it leaves scope.
  vTexBindToSampler(nullptr, 3, ctx);

  Setting(SET_SorrelAI) = 1;
  EXPECT_EQ(vSetRenderState(ctx, 154, command(1, 3, 2)), 1u);
  EXPECT_EQ(Setting(SET_SorrelAI), 2u);
  EXPECT_EQ(ctx->aulSamplerDirty[7] & 0x8, 0x8u);
}

TEST_F(D3dRenderStateTest, SceneCallsNeedAColourTarget) {
  ctx->apTarget[0] = nullptr;
  EXPECT_EQ(vSetRenderState(ctx, 62, 1), 1u);  // no target: nothing to do, nothing to crash on
}

// Fixed function: the count ends at the first disabled stage or at a stage whose operation reads a
// texture that is not bound, colour argument 1 standing for argument 2 as well. With a pixel shader
// the layer reads the shader first and the shader's highest sampler ends the count.
TEST_F(D3dRenderStateTest, ActiveStagesEndAtADisabledStageOrAMissingTexture) {
  constexpr ULONG kDisable = 1, kSelectArg1 = 2, kModulate = 4, kDiffuse = 0, kTexture = 2;
  struct Row {
    const char* name;
    ULONG stages, op, arg1, arg2, expected;
  };
  // A stage 0 that modulates a missing texture ends the count at 0. With the texture in argument 2
  // alone the two stages still count, because argument 1 says diffuse.
  const Row rows[] = {
      {"one stage of diffuse colour", 1, kSelectArg1, kDiffuse, kDiffuse, 1},
      {"a stage modulating a missing texture", 1, kModulate, kTexture, kDiffuse, 0},
      {"the missing texture in argument 2 only", 2, kModulate, kDiffuse, kTexture, 2},
      {"every stage enabled", 8, kSelectArg1, kDiffuse, kDiffuse, 8},
  };
  for (const Row& r : rows) {
    // All stages are rewritten for each row, with the rest disabled, so an earlier row cannot
    // lengthen the count.
    for (ULONG i = 0; i < D3D_STAGES; ++i) {
      vTssSet(ctx, i, 1, i < r.stages ? r.op : kDisable);
      vTssSet(ctx, i, 2, r.arg1);
      vTssSet(ctx, i, 3, r.arg2);
    }
    vTssCountStages(ctx);
    EXPECT_EQ(ctx->ulActiveStages, r.expected) << r.name;
  }
  device->Hwl.pfnFinishShaderPrograms = reinterpret_cast<HwlOp>(&CountRelease);
  PsObject ps{};
  ps.ulSamplerMask = 0x5;  // samplers 0 and 2
  ctx->pCurrentPixelShader = &ps;
  g_releasedShaders = 0;
  vTssCountStages(ctx);
  // The highest sampler in mask 0x5 is 2, so three stages are active although sampler 1 is unused.
  EXPECT_EQ(ctx->ulActiveStages, 3u);
  EXPECT_EQ(g_releasedShaders, 1u);
  // The shader object is a local and must not stay selected after the test.
  ctx->pCurrentPixelShader = nullptr;
}

// The layer gives the passes; a bound surface flagged unusable, or a bump map that a fixed-function
// stage reads other than through the bump-map operations, refuses the stage state.
TEST_F(D3dRenderStateTest, ValidatingStagesChecksTheBoundTextures) {
  constexpr ULONG kDisable = 1, kSelectArg1 = 2, kModulate = 4, kBumpEnvMap = 22, kDiffuse = 0, kTexture = 2;
  constexpr HRESULT kWrongFormat = static_cast<HRESULT>(0x88760818);
  constexpr HRESULT kUnsupportedArg = static_cast<HRESULT>(0x8876081A);
  device->Hwl.pfnValidateTextureStageState = reinterpret_cast<HwlOp>(&TwoPassValidate);
  // The two differ in their pixel format flags: 0x40 marks plain RGB and 0x80000 a bump map.
  EnteredTexture plain(0x501, 0x40), bump(0x502, 0x80000);
  for (EnteredTexture* t : {&plain, &bump}) {
    // The result starts as E_FAIL, so an attach that never writes it is caught.
    DD_CREATESURFACEEXDATA req{0, &ddLocal, &t->local, E_FAIL};
    vSurfCreateAttach(device, &req);
    ASSERT_EQ(req.ddRVal, S_OK);
    ASSERT_EQ(pHandleToVidTexture(t->more.dwSurfaceHandle, Node()), &t->record);
  }
  struct Row {
    const char* name;
    ULONG handle, unusable, op, arg1, alphaArg1;
    bool pixelShader;
    HRESULT expected;
  };
  const Row rows[] = {
      {"a texture modulated", 0x501, 0, kModulate, kTexture, kTexture, false, S_OK},
      {"a surface flagged unusable", 0x501, 0x800, kSelectArg1, kDiffuse, kDiffuse, false, kWrongFormat},
      {"a bump map modulated", 0x502, 0, kModulate, kTexture, kDiffuse, false, kUnsupportedArg},
      {"a bump map read by the alpha side", 0x502, 0, kSelectArg1, kDiffuse, kTexture, false, kUnsupportedArg},
      {"a bump map through its own operation", 0x502, 0, kBumpEnvMap, kTexture, kTexture, false, S_OK},
      {"a bump map on a disabled stage", 0x502, 0, kDisable, kTexture, kTexture, false, S_OK},
      {"a bump map the stage does not read", 0x502, 0, kSelectArg1, kDiffuse, kDiffuse, false, S_OK},
      {"a bump map under a pixel shader", 0x502, 0, kModulate, kTexture, kTexture, true, S_OK},
  };
  PsObject ps{};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vTexSetByHandle(0, r.handle, ctx);
    // Sets or clears the unusable flag for this row alone. The other bits of the word belong to
    // the surface and are kept.
    plain.record.ulSurfFlags = (plain.record.ulSurfFlags & ~0x800u) | r.unusable;
    vTssSet(ctx, 0, 1, r.op);
    vTssSet(ctx, 0, 2, r.arg1);
    // The alpha operation passes its first argument through, so alphaArg1 alone decides whether
    // the alpha side reads the texture.
    vTssSet(ctx, 0, 4, kSelectArg1);
    vTssSet(ctx, 0, 5, r.alphaArg1);
    ctx->pCurrentPixelShader = r.pixelShader ? &ps : nullptr;
    D3dValidateTssData v{reinterpret_cast<ULONG_PTR>(ctx), 0, 0, 0, E_FAIL};
    // The call reports itself handled even for a refused state; the verdict is in ddrval. The pass
    // count is filled in either way.
    EXPECT_EQ(dValidateTextureStageState(&v), 1u);
    EXPECT_EQ(v.ddrval, r.expected);
    EXPECT_EQ(v.dwNumPasses, 2u);
  }
  ctx->pCurrentPixelShader = nullptr;
  plain.record.ulSurfFlags &= ~0x800u;
  vTexSetByHandle(0, 0, ctx);
  // The context has to release the textures while they still exist, as they are locals of this
  // test.
  DestroyLocal();  // before the textures go
}

TEST(D3dTssUsesTexture, ByOperation) {
  // Arguments are the stage, the operation and its two arguments. Operation 2 looks at the first
  // argument and operation 3 at the second, so a texture in the other place does not count.
  EXPECT_TRUE(bTssUsesTexture(0, 2, 2, 0));
  EXPECT_FALSE(bTssUsesTexture(0, 2, 0, 2));
  EXPECT_TRUE(bTssUsesTexture(0, 3, 0, 2));
  EXPECT_FALSE(bTssUsesTexture(0, 3, 2, 0));
  // Modulate reads both arguments. The 0x12 is the texture with the complement modifier, so
  // modifier bits must be masked off before the comparison.
  EXPECT_TRUE(bTssUsesTexture(0, 4, 0, 0x12));
  // Operation 13 blends by the texture's alpha, so it reads the texture whatever its arguments
  // are. Operation 25 likewise answers true here with neither argument naming a texture.
  EXPECT_TRUE(bTssUsesTexture(0, 13, 0, 0));
  EXPECT_TRUE(bTssUsesTexture(2, 25, 0, 0));
  EXPECT_FALSE(bTssUsesTexture(2, 4, 0, 0));
}

}  // namespace
}  // namespace d3dtest

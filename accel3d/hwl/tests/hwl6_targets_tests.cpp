// Family-6 target and constant writers: the group pass on a created context, read back from the
// command buffer as register writes and constant uploads.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/cmdbuf.h"
#include "d3d/d3d_context.h"
#include "hwl/dispatch.h"
#include "hwl/packets.h"
#include "hwl6/context_state.h"
#include "hwl6/hwl6.h"
#include "hwl6_state_fixture.h"

using namespace hwl6test;

namespace {

// Drives the register and constant writers on a created context and checks what they put in the
// command buffer. A test sets state on the context, on its family record `s` or on the device,
// then either runs Pass() with a mask of dirty groups or calls one writer directly and decodes
// with Read(). The outcome is an ordered list of register writes and a list of constant uploads.
// Programs are stack objects lent to `s` by pointer, so a test that binds one unbinds it at its
// end.
class Hwl6Targets : public Hwl6State {};

// Both blocks are indexed by target: target i has its base at 16 + i and its info word at 40 + i,
// so the info word of target 5 is register 45.
constexpr ULONG kBase = 16, kInfo = 40;  // colour base and info registers of target 0

// ---- colour and depth targets ----

TEST_F(Hwl6Targets, TargetsWithoutASurfaceGetOnlyTheirInfoRegister) {
  // The info word of an empty target depends on the chip: 81/1 and 85/254 give 0x8000000, while
  // 72/30 and 85/255 give 0. The 254/255 pair marks the revision boundary inside chip 85, and the
  // last row repeats chip 81 with an index below 4, where the value is the same.
  struct Case {
    ULONG chip, rev, index, info;
  } cases[] = {{72, 30, 5, 0}, {81, 1, 5, 0x8000000}, {85, 254, 5, 0x8000000}, {85, 255, 5, 0}, {81, 1, 2, 0x8000000}};
  for (const Case& c : cases) {
    device->ulChipFamily = c.chip, device->ulChipRevision = c.rev;
    // Bit 8 + index of the group word selects a target, so index 5 gives 0x2000, the mask used
    // literally further down.
    Pass(0x100u << c.index);
    EXPECT_EQ(writes, (std::vector<Write>{{kInfo + c.index, c.info}})) << c.chip << "/" << c.rev;
    EXPECT_EQ(s->ulGroupDirty, 0u);
  }
  // Target 5 stays info-only even with surfaces bound at 0 to 3.
  auto t = Target(0x100000, 7);
  for (SurfRecord*& slot : ctx->apTarget) slot = t->s();
  Pass(0x2000);
  EXPECT_EQ(Regs(), (std::vector<ULONG>{kInfo + 5}));
}

TEST_F(Hwl6Targets, ABoundTargetWritesItsBaseMetadataAndInfoWords) {
  auto t = Target(0x12345600, 9);
  t->s()->ulTileWord = 0x3;
  t->w()->ulColorSize = 0x55, t->w()->ulColorView = 0x66;
  t->hw.Meta.ullGpuAddr = 0xABC00;
  t->hw.ulCmaskSlice = 0x1234;  // bits past the 12-bit field are dropped
  t->hw.ulFmaskSlice = 0x7;
  ctx->apTarget[1] = t->s();
  Pass(0x200);
  const auto m = Last();
  // 0x12345600 >> 8 is 0x123456, whose bit 1 is already set. ORing in the tile word 3 gives
  // 0x123457, where an addition would give 0x123459.
  EXPECT_EQ(m.at(kBase + 1), 0x123456u | 0x3u);
  EXPECT_EQ(m.at(kInfo + 1), 0x1111u);
  EXPECT_EQ(m.at(24 + 1), 0x55u);
  EXPECT_EQ(m.at(32 + 1), 0x66u);
  EXPECT_EQ(m.count(144), 0u) << "registers 144-145 follow target 0 only";
  // A target the pixel program names in its mask takes the alternate info word; target 0 brings 144.
  Hwl6Program ps{};
  // The value 1 in this mask names target 0, not target 1: the pass below writes target 0 and
  // finds 0x2222 where the plain info word was 0x1111.
  ps.Info.aulTargetMask[1] = 0x1;
  s->pBoundPixelProgram = &ps;
  s->aul144[0] = 0xA, s->aul145[0] = 0xB;
  // The same surface now sits in slots 0 and 1, so the changed info word comes from the program's
  // mask and not from another surface.
  ctx->apTarget[0] = t->s();
  Pass(0x100);
  EXPECT_EQ(Last().at(kInfo), 0x2222u);
  EXPECT_EQ(Last().at(144), 0xAu);
  EXPECT_EQ(Last().at(145), 0xBu);
  // `s` holds a bare pointer to a local object, and the fixture's teardown runs after that local
  // is gone.
  s->pBoundPixelProgram = nullptr;
}

TEST_F(Hwl6Targets, ForceRenderToPrimaryPointsEveryBoundTargetAtThePrimary) {
  auto primary = Target(0x7700000, 1, DDSCAPS_PRIMARYSURFACE);
  std::vector<std::unique_ptr<Surf>> own;
  for (ULONG i = 0; i < 4; ++i) {
    own.push_back(Target(0x100000ull * (i + 1), 10 + i));
    ctx->apTarget[i] = own.back()->s();
  }
  device->pSurfCurrentPrimary = primary->s();
  // Without the setting each target shows its own address >> 8, for instance 0x300000 gives 0x3000
  // for target 2. With it all four show the primary, 0x7700000 >> 8 = 0x77000.
  for (ULONG force : {0u, 1u}) {
    tail()->ulForceRenderToPrimary = force;
    // 0xF00 is bits 8 to 11, targets 0 to 3.
    Pass(0xF00);
    const auto m = Last();
    for (ULONG i = 0; i < 4; ++i)
      EXPECT_EQ(m.at(kBase + i), force ? 0x77000u : 0x1000u * (i + 1)) << "target " << i << " force " << force;
  }
  device->pSurfCurrentPrimary = nullptr;
}

TEST_F(Hwl6Targets, ADepthPassWrites836InTheSamePass) {
  auto z = Target(0x200000, 4, DDSCAPS_ZBUFFER);
  z->w()->ulDepthInfo = 0x44;
  z->w()->ulLibPitch = 256;
  // The two words differ so that register 841 shows which one was taken: ulHtileWord.
  z->w()->ulHtileWord = 0x13, z->w()->ulHtileWord3d = 0x3;
  // Read as a little-endian dword these bytes are 0x1E280201, since 40 is 0x28 and 30 is 0x1E.
  const BYTE window[4] = {1, 2, 40, 30};
  std::memcpy(z->w()->abPreloadWindow, window, 4);
  ctx->pDepth = z->s();
  s->aulCtxReg[836] = 0x8361, s->aulCtxReg[835] = 0x8351;
  // Only the depth bit is requested, yet the stored values of 835 and 836 come out in this pass
  // too, and no bit stays behind for a later one.
  Pass(0x80);
  const auto m = Last();
  EXPECT_EQ(m.at(841), 0x13u);
  EXPECT_EQ(m.at(844), 0x1E280201u) << "the preload window, start x in the low byte";
  EXPECT_EQ(m.at(836), 0x8361u);
  EXPECT_EQ(m.at(835), 0x8351u);
  EXPECT_EQ(m.at(3), 0x2000u);  // depth base: address >> 8
  EXPECT_EQ(m.at(4), 0x44u);
  EXPECT_EQ(m.at(845), 31u);  // 256 / 8 - 1
  EXPECT_EQ(s->ulGroupDirty, 0u);
  // A pitch below 8 does not wrap; no depth surface writes register 4 = 0 and nothing of 836.
  z->w()->ulLibPitch = 4;
  Pass(0x80);
  // 4 / 8 is 0, and subtracting 1 from that in an unsigned word would give 0xFFFFFFFF; the
  // register has to hold 0 instead.
  EXPECT_EQ(Last().at(845), 0u);
  ctx->pDepth = nullptr;
  Pass(0x80);
  EXPECT_EQ(writes, (std::vector<Write>{{4, 0}}));
}

// ---- program registers ----

TEST_F(Hwl6Targets, VertexSemanticsAbove20WriteNothing) {
  Hwl6Program vs{};
  vs.Info.ulSemanticCount = 4;
  // Semantic n goes to register 223 + n, so 1 lands at 224 and 20 at 243. The other two bytes
  // would fall just outside that range, 21 at 244 and 0 at 223, and neither register may be
  // written.
  const BYTE semantics[4] = {1, 20, 21, 0};
  std::copy(semantics, semantics + 4, vs.Info.abSemantic);
  for (ULONG n = 1; n <= 32; ++n) s->aulCtxReg[223 + n] = 0x500 + n;
  s->pBoundVertexProgram = &vs;
  // Called outside a group pass, so Read() has to decode the buffer before Last() and Wrote() can
  // look at it.
  vHwl6EmitVertexProgramRegs(ctx.get(), s);
  Read();
  EXPECT_EQ(Last().at(224), 0x501u);
  EXPECT_EQ(Last().at(243), 0x514u);
  EXPECT_FALSE(Wrote(244));
  EXPECT_FALSE(Wrote(223));
  s->pBoundVertexProgram = nullptr;
}

TEST_F(Hwl6Targets, Register519FollowsTheExportMode) {
  // The mode occupies the bits 0x1230000, and old contents are removed first: 0x20000 under A
  // becomes 0x1210000, not 0x1230000. With both flags A wins. With neither the field is cleared
  // and the other bits stay, so 0xFFFFFFFF turns into 0xFEDCFFFF.
  struct Case {
    ULONG flags, before, after;
  } cases[] = {
      {HWL6_VS_EXPORT_A, 0x20000, 0x1210000},
      {HWL6_VS_EXPORT_B, 0x10000, 0x1220000},
      {HWL6_VS_EXPORT_A | HWL6_VS_EXPORT_B, 0, 0x1210000},
      {0, 0xFFFFFFFF, 0xFEDCFFFF},
  };
  Hwl6Program vs{};
  s->pBoundVertexProgram = &vs;
  for (const Case& c : cases) {
    vs.Info.ulFlags = c.flags;
    s->aulCtxReg[519] = c.before;
    vHwl6EmitVertexProgramRegs(ctx.get(), s);
    Read();
    EXPECT_EQ(Last().at(519), c.after) << std::hex << c.flags;
    // The merged value also goes back into aulCtxReg, which keeps the stored copy equal to what
    // the register was given.
    EXPECT_EQ(s->aulCtxReg[519], c.after);
  }
  s->pBoundVertexProgram = nullptr;
}

TEST_F(Hwl6Targets, PixelInputControlsStopAtTheProgramsThirtyTwoWords) {
  Hwl6Program ps{};
  for (ULONG k = 0; k < HWL6_PS_INPUT_CONTROLS; ++k) ps.Info.aulInputControl[k] = 0x900 + k;
  s->pBoundPixelProgram = &ps;
  // The count is the low six bits. 0x3F asks for 63 and is cut to 32, 0x45 has bit 6 outside the
  // count and gives 5, and 0 writes nothing.
  for (ULONG word : {0x3Fu, 0x40u | 5u, 0u}) {
    ps.Info.ulInputWord = word;
    Pass(0x2);
    const ULONG n = (word & 0x3F) > 32 ? 32 : word & 0x3F;
    // This has to be an ASSERT, because the loop below indexes `writes` up to n.
    ASSERT_EQ(writes.size(), n) << word;
    for (ULONG k = 0; k < n; ++k) EXPECT_EQ(writes[k], (Write{401 + k, 0x900 + k}));
  }
  s->pBoundPixelProgram = nullptr;
}

TEST_F(Hwl6Targets, PixelProgramRegistersAndTheirConstants) {
  Hwl6Program ps{};
  std::vector<BYTE> code(256);
  // A driver pointer is needed for the start and resource registers to be written; the last part
  // of the test clears it. The start register takes the GPU address >> 8, so 0x4400 becomes 0x44.
  ps.Mem.Alloc.pvDriver = code.data();
  ps.Mem.Alloc.ullGpuAddr = 0x4400;
  ps.Info.aulResources[0] = 0xA, ps.Info.aulResources[1] = 0xB, ps.Info.ulAltResources = 0xC;
  ps.Info.ulReg435 = 0x435, ps.Info.ulReg435Alt = 0x0C000000 | 0x35;
  ps.Info.ulFogKind = 2;
  ps.Info.ulFlags = 1;
  ps.Info.ulAluLiteralCount = 2;
  ps.Info.aAluLiteral[0] = {3, {1, 2, 3, 4}};
  ps.Info.aAluLiteral[1] = {300, {9, 9, 9, 9}};  // past the pixel constants: dropped
  for (ULONG k = 0; k < 8; ++k) s->aulFogConsts[k] = 0xF0 + k;
  for (ULONG k = 0; k < 4; ++k) s->aulAlu252[k] = 0xE0 + k;
  s->pBoundPixelProgram = &ps;
  Pass(0x4);
  auto m = Last();
  EXPECT_EQ(m.at(528), 0x44u);
  EXPECT_EQ(m.at(532), 0xAu);
  EXPECT_EQ(m.at(533), 0xBu);
  EXPECT_EQ(m.at(435), 0x435u);
  // Offsets count dwords, four to a constant. Literal 3 is at 12, the eight fog words at 1000
  // cover constants 250 and 251, and 1008 is constant 252.
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].offset, 12u);
  EXPECT_EQ(uploads[0].words, (std::vector<ULONG>{1, 2, 3, 4}));
  EXPECT_EQ(uploads[1].offset, 1000u);
  EXPECT_EQ(uploads[1].words, (std::vector<ULONG>{0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7}));
  EXPECT_EQ(uploads[2].offset, 1008u);
  EXPECT_EQ(uploads[2].words, (std::vector<ULONG>{0xE0, 0xE1, 0xE2, 0xE3}));
  // The special pass takes the alternate resources word; context flag bit 0 the alternate 435,
  // reshaped when the multisample flags ask for it.
  s->ulSpecialPass = 0x4;
  ctx->ulFlags |= 1;
  ctx->ulMsaaFlags |= 1;
  // Fog kind 1 and flags 0 drop the two extra uploads, although aulFogConsts and aulAlu252 still
  // hold their values.
  ps.Info.ulFogKind = 1;
  ps.Info.ulFlags = 0;
  Pass(0x4);
  m = Last();
  EXPECT_EQ(m.at(532), 0xCu);
  // The reshaping removes the 0x0C000000 part of the alternate word and sets 0x200.
  EXPECT_EQ(m.at(435), 0x35u | 0x200u);
  EXPECT_EQ(uploads.size(), 1u) << "only the literal: no fog or constant 252";
  // Without memory behind the program no start or resources are written.
  ps.Mem.Alloc.pvDriver = nullptr;
  Pass(0x4);
  EXPECT_FALSE(Wrote(528));
  EXPECT_FALSE(Wrote(532));
  // Register 143 still comes out, so missing memory does not hold back the whole group.
  EXPECT_TRUE(Wrote(143));
  s->pBoundPixelProgram = nullptr;
}

TEST_F(Hwl6Targets, TheGroupPassRunsInItsOrderAndClearsTheWord) {
  Hwl6Program ps{};
  // One input control, so that group 0x2 has register 401 to write; a count of 0 would leave it
  // out of the order.
  ps.Info.ulInputWord = 1;
  s->pBoundPixelProgram = &ps;
  s->aulCtxReg[514] = 1, s->aulCtxReg[517] = 2, s->aulCtxReg[437] = 3, s->aulCtxReg[768] = 4;
  // The emission order is not the bit order: 143 of group 0x4 comes before 401 of group 0x2.
  Pass(0x4 | 0x2 | 0x8 | 0x10 | 0x20 | 0x40 | 0x100 | 0x20000);
  std::vector<ULONG> order;
  for (ULONG r : Regs())
    if (r == 143 || r == 401 || r == 514 || r == 517 || r == 437 || r == 768 || r == kInfo || r == 835) order.push_back(r);
  EXPECT_EQ(order, (std::vector<ULONG>{143, 401, 514, 517, 437, 768, kInfo, 835}));
  EXPECT_EQ(s->ulGroupDirty, 0u);
  Pass(0);
  EXPECT_TRUE(writes.empty());
  s->pBoundPixelProgram = nullptr;
}

// ---- constant uploads ----

TEST_F(Hwl6Targets, PixelRangesAreCutToTheArrayAndConstant124RewritesTheTargets) {
  std::vector<ULONG> consts(4 * 130);
  // Each word holds its own index, so the first word of an upload tells where in the array it was
  // read.
  for (ULONG k = 0; k < consts.size(); ++k) consts[k] = k;
  ctx->Consts.paulPixelFloat = reinterpret_cast<const ULONG(*)[4]>(consts.data());
  ctx->Consts.ulPixelFloatCount = 130;
  // With bit 0x10 set, {120, 4} ends at 123 and leaves the targets alone, {120, 5} reaches 124 and
  // rewrites them, 125 alone does so too and 126 alone does not. Of the 130 constants {128, 9}
  // leaves two, and {200, 1} leaves none.
  struct Case {
    ULONG first, count, reduceCaps;
    ULONG uploadedConsts;
    bool targetsAgain;
  } cases[] = {
      {120, 4, 0x10, 4, false}, {120, 5, 0x10, 5, true}, {125, 1, 0x10, 1, true},
      {126, 1, 0x10, 1, false}, {120, 5, 0, 5, false},  {128, 9, 0, 2, false},
      {200, 1, 0x10, 0, false},
  };
  for (const Case& c : cases) {
    tail()->ulReduceCaps = c.reduceCaps;
    ctx->Consts.aulPixelRange[0][0] = c.first, ctx->Consts.aulPixelRange[0][1] = c.count;
    ctx->Consts.ulPixelRangeCount = 1;
    vHwl6FlushPixelConstRanges(ctx.get(), s);
    Read();
    // The list is emptied even if the whole range lay past the array, so it is not looked at again
    // by the next flush.
    EXPECT_EQ(ctx->Consts.ulPixelRangeCount, 0u);
    if (c.uploadedConsts) {
      ASSERT_EQ(uploads.size(), 1u) << c.first;
      EXPECT_EQ(uploads[0].offset, 4 * c.first);
      EXPECT_EQ(uploads[0].words.size(), 4 * c.uploadedConsts);
      EXPECT_EQ(uploads[0].words[0], 4 * c.first);
    } else {
      EXPECT_TRUE(uploads.empty()) << c.first;
    }
    // Info register 47 of target 7 is the sign of a rewrite; an unbound target writes its info
    // word too, so no surface is needed here.
    EXPECT_EQ(Wrote(kInfo + 7), c.targetsAgain) << c.first << "+" << c.count;
    Mark();
  }
}

TEST_F(Hwl6Targets, VertexConstantsUploadByRangeOrAllAtOnce) {
  std::vector<ULONG> consts(4 * 8, 7);
  ctx->Consts.paulVertexFloat = reinterpret_cast<const ULONG(*)[4]>(consts.data());
  ctx->Consts.ulVertexFloatCount = 8;
  ctx->Consts.aulVertexRange[0][0] = 2, ctx->Consts.aulVertexRange[0][1] = 3;
  ctx->Consts.ulVertexRangeCount = 1;
  vHwl6FlushVertexConstRanges(s, ctx.get());
  Read();
  ASSERT_EQ(uploads.size(), 1u);
  // Vertex constants begin at dword 1024, which is constant 256. Constant 2 is 8 dwords further
  // on, and three constants make 12 words.
  EXPECT_EQ(uploads[0].offset, 1024u + 8);
  EXPECT_EQ(uploads[0].words.size(), 12u);
  EXPECT_EQ(ctx->Consts.ulVertexRangeCount, 0u);
  // No range is pending any more, so the upload that follows comes from this setting alone.
  tail()->ulForceVSConstUpdateAll = 1;
  const ULONG* header = ctx->pCmdBuf->pulCur;
  vHwl6FlushVertexConstRanges(s, ctx.get());
  // The count field, bits 16 to 29, is 0x400 and means the dwords after the header less one: the
  // offset plus 1024 data words.
  EXPECT_EQ(header[0], 0xC4006A00u);
  Read();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].offset, 1024u);
  ASSERT_EQ(uploads[0].words.size(), 1024u);
  // The context holds 8 x 4 = 32 words, so word 31 is the last real one and the next is filled
  // with zero, not read past the array.
  EXPECT_EQ(uploads[0].words[31], 7u);
  EXPECT_EQ(uploads[0].words[32], 0u) << "past the context's constants";
}

TEST_F(Hwl6Targets, VertexLoopConstantsGoAfterThePixelOnes) {
  ctx->Consts.aulVertexInt[3][0] = 5;
  // Cut to the 32 loop constants of the vertex stage, {3, 100} leaves 3 to 31, which are written
  // at indexes 35 to 63.
  ctx->Consts.aulVertexLoopRange[0][0] = 3, ctx->Consts.aulVertexLoopRange[0][1] = 100;
  ctx->Consts.aulVertexLoopRange[1][0] = 40, ctx->Consts.aulVertexLoopRange[1][1] = 1;  // outside: dropped
  ctx->Consts.ulVertexLoopRangeCount = 2;
  vHwl6FlushVertexLoopConsts(ctx.get());
  std::vector<ULONG> indexes;
  // Steps from header to header: the count field is the payload less one, so a packet takes count
  // + 2 dwords. The index is the first payload dword.
  for (const ULONG* p = from; p < ctx->pCmdBuf->pulCur; p += ((p[0] >> 16) & 0x3FFF) + 2)
    if (((p[0] >> 8) & 0xFF) == PKT3_SET_LOOP_CONST) indexes.push_back(p[1]);
  std::vector<ULONG> expected;
  for (ULONG i = 32 + 3; i < 64; ++i) expected.push_back(i);
  EXPECT_EQ(indexes, expected);
  EXPECT_EQ(ctx->Consts.ulVertexLoopRangeCount, 0u);
}

// ---- slot 67 ----

HRESULT APIENTRY dFailingValidate(D3dContext* context, ULONG) {
  // ulDirtyB serves as a mailbox that can still be read after the flush has returned.
  context->ulDirtyB = context->ulDirtyA;  // what the check saw
  return E_FAIL;
}

TEST_F(Hwl6Targets, Slot67AnswersZeroWhateverTheStateCheckAnswers) {
  HwlOp saved = device->Hwl.pfnValidateState;
  // Ties the direct call below to the function that the device's table really holds.
  ASSERT_EQ(device->Hwl.pfnFlushState, reinterpret_cast<HwlOp>(&dHwl6FlushState));
  device->Hwl.pfnValidateState = reinterpret_cast<HwlOp>(&dFailingValidate);
  ctx->ulDirtyA = 0, ctx->ulDirtyB = 0;
  EXPECT_EQ(dHwl6FlushState(ctx.get()), S_OK);
  // Both words started at 0, so the flush itself set 0x20000 in ulDirtyA before it called the
  // check.
  EXPECT_EQ(ctx->ulDirtyB, 0x20000u);
  device->Hwl.pfnValidateState = saved;
}

}  // namespace

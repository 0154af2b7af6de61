#include "draw_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::gpu::draw {
namespace {

// Context registers, relative to 0xA000, that both families place alike.
constexpr ULONG kScreenScissor = 0x0C, kWindowScissor = 0x81, kClipRule = 0x83, kClipRects = 0x84,
                kTargetMask = 0x8E, kGenericScissor = 0x90, kViewportScissor = 0x94, kBlendConstant = 0x105,
                kViewport = 0x10F, kInterpolation = 0x1B5, kBlendControl = 0x1E0, kColourControl = 0x202,
                kSetupMode = 0x205, kVteControl = 0x206;
constexpr ULONG kPixelProgram = 0x210;

// Where each family keeps its program starts and its colour-target words.
struct FamilyLayout {
  ULONG family;
  ULONG vertexProgram, fetchProgram;
  ULONG targetBase, targetStride;        // first target's base register, registers between targets
  ULONG pitchOffset, sliceOffset, infoOffset;  // from the base register; pitch and slice may share one
  ULONG attributeOffset;                  // the tile parameters' word (0: the family has none)
  bool sizeWord;                          // family 6: pitch in bits 0-9 and slice in 10-29 of one word
  ULONG swapShift;                        // the colour information word's component-swap field
  ULONG inputSemantics;                   // the semantic register of input register 1 (0: none read)
  bool colourMode;                        // the colour-control word's bits 4-6 gate colour writes
  ULONG fetchResources;                   // the resource a vertex-stage fetch of buffer 0 reads
};

constexpr FamilyLayout kLayouts[] = {
    {8, 0x217, 0x229, 0x318, 15, 1, 2, 4, 5, false, 15, 0xE0, true, 992},
    {6, 0x216, 0x225, 0x010, 1, 8, 8, 0x18, 0, true, 16, 0xE0, false, 160},
};

float Float(ULONG u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// A scissor pair: x in bits 0-14, y in bits 16-30 of its top-left and bottom-right words.
Rect Scissor(const RegisterFile& r, ULONG first) {
  const ULONG tl = r.Reg(0xA000 + first), br = r.Reg(0xA000 + first + 1);
  return {LONG(tl & 0x7FFF), LONG((tl >> 16) & 0x7FFF), LONG(br & 0x7FFF), LONG((br >> 16) & 0x7FFF)};
}

Rect Intersect(const Rect& a, const Rect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

}  // namespace

bool ReadDrawState(const RegisterFile& regs, DrawState* s, std::string* why) {
  const FamilyLayout* l = nullptr;
  for (const FamilyLayout& f : kLayouts)
    if (f.family == regs.Family()) l = &f;
  if (!l) {
    *why = "family " + std::to_string(regs.Family()) + " has no draw-state layout";
    return false;
  }
  auto ctx = [&](ULONG reg) { return regs.Reg(0xA000 + reg); };
  *s = DrawState{};
  s->family = l->family;
  s->fetchResourceBase = l->fetchResources;
  s->vertexProgram = ULONGLONG{ctx(l->vertexProgram)} << 8;
  s->pixelProgram = ULONGLONG{ctx(kPixelProgram)} << 8;
  s->fetchProgram = ULONGLONG{ctx(l->fetchProgram)} << 8;
  s->vteControl = ctx(kVteControl);
  for (int i = 0; i < 3; ++i) s->scale[i] = Float(ctx(kViewport + 2 * i)), s->offset[i] = Float(ctx(kViewport + 2 * i + 1));
  s->scissor = Intersect(Intersect(Scissor(regs, kScreenScissor), Scissor(regs, kWindowScissor)),
                         Intersect(Scissor(regs, kGenericScissor), Scissor(regs, kViewportScissor)));
  s->clipRule = ctx(kClipRule) & 0xFFFF;
  for (ULONG i = 0; i < 4; ++i) s->clipRects[i] = Scissor(regs, kClipRects + 2 * i);
  const ULONG setup = ctx(kSetupMode);
  s->cullFront = setup & 1, s->cullBack = (setup >> 1) & 1;
  s->flatShading = ctx(kInterpolation) & 1;
  if (l->colourMode) s->colourMode = (ctx(kColourControl) >> 4) & 7;
  for (int i = 0; i < 4; ++i) s->blendConstant[i] = Float(ctx(kBlendConstant + i));
  const ULONG mask = ctx(kTargetMask);
  for (ULONG i = 0; i < kTargets; ++i) {
    ColourTarget& t = s->target[i];
    const ULONG at = l->targetBase + l->targetStride * i;
    const ULONG baseWord = ctx(at), info = ctx(at + l->infoOffset);
    t.writeMask = (mask >> (4 * i)) & 0xF;
    t.bound = baseWord != 0 || info != 0;
    if (!t.bound) continue;
    t.base = ULONGLONG{baseWord} << 8;
    ULONG pitchField, sliceField;
    if (l->sizeWord) {
      const ULONG size = ctx(at + l->pitchOffset);
      pitchField = size & 0x3FF, sliceField = (size >> 10) & 0xFFFFF;
    } else {
      pitchField = ctx(at + l->pitchOffset) & 0x7FF, sliceField = ctx(at + l->sliceOffset) & 0x3FFFFF;
    }
    t.pitch = (pitchField + 1) * 8;
    t.height = static_cast<ULONG>((ULONGLONG{sliceField} + 1) * 64 / t.pitch);
    t.format = (info >> 2) & 0x3F;
    t.arrayMode = (info >> 8) & 0xF;
    t.numberType = (info >> 12) & 7;
    t.swap = (info >> l->swapShift) & 3;
    t.baseWord = baseWord;
    if (l->attributeOffset) {
      // Bit 4 the non-displayable order; codes: split 5-8, banks 10-11, bank width 13-14, bank
      // height 16-17, macro aspect 19-20.
      const ULONG a = ctx(at + l->attributeOffset);
      t.nonDisplayOrder = (a >> 4) & 1;
      t.tileSplit = 64u << ((a >> 5) & 0xF);
      t.tileBanks = 2u << ((a >> 10) & 3);
      t.bankWidth = 1u << ((a >> 13) & 3);
      t.bankHeight = 1u << ((a >> 16) & 3);
      t.macroAspect = 1u << ((a >> 19) & 3);
    }
    const ULONG b = ctx(kBlendControl + i);
    Blend& bl = s->blend[i];
    bl.colourSrc = b & 0x1F, bl.colourFunc = (b >> 5) & 7, bl.colourDst = (b >> 8) & 0x1F;
    bl.alphaSrc = (b >> 16) & 0x1F, bl.alphaFunc = (b >> 21) & 7, bl.alphaDst = (b >> 24) & 0x1F;
    bl.separateAlpha = (b >> 29) & 1, bl.enable = (b >> 30) & 1;
  }
  for (ULONG r = 1; r <= 32; ++r) s->inputSemantic[r - 1] = l->inputSemantics ? ctx(l->inputSemantics + r - 1) & 0xFF : 0xFF;
  return true;
}

}  // namespace sim::gpu::draw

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
                kClipControl = 0x204, kSetupMode = 0x205, kVteControl = 0x206, kVertexOutput = 0x207, kPointSize = 0x280,
                kPointLimits = 0x281,
                kGuardBand = 0x303, kMovedGuardBand = 0x2FA, kLineControl = 0x300, kMovedLineControl = 0x2F7,
                kPixelInputControls = 0x191;
// Multisampling: the scan converter's mode word (family 8; family 6 at the next register), the
// anti-aliasing configuration, the sample places and the sample mask, and family 8's moved forms.
constexpr ULONG kScanMode8 = 0x292, kScanMode6 = 0x293, kAaConfig = 0x301, kSampleLocations = 0x307,
                kSampleMask8 = 0x30F, kSampleMask6 = 0x312, kMovedAaConfig = 0x2F8, kMovedSampleLocations = 0x2FE,
                kMovedSampleMask = 0x30E, kChip70SampleLocations = 0x22D0, kCentroidPriority = 0x2F5;
constexpr ULONG kPixelProgram = 0x210;
constexpr ULONG kMetaBase6 = 0x030, kClearColour6 = 0x048;  // family 6's colour metadata
constexpr ULONG kColourKeyControl6 = 0x30C, kColourKeyReference6 = 0x30E;
constexpr ULONG kRenderControl = 0x000, kStencilClear = 0x00A, kDepthClear = 0x00B, kStencilRef = 0x10C,
                kDepthControl = 0x200;

// Where each family keeps its program starts and its colour-target words.
struct FamilyLayout {
  ULONG family;
  ULONG vertexProgram, fetchProgram;
  ULONG targetBase, targetStride;        // first target's base register, registers between targets
  ULONG pitchOffset, sliceOffset, infoOffset;  // from the base register; pitch and slice may share one
  ULONG attributeOffset;                  // the tile parameters' word (0: the family has none)
  ULONG viewOffset;                       // the view word: a linear-general target's byte offset in bits 0-7
  bool sizeWord;                          // family 6: pitch in bits 0-9 and slice in 10-29 of one word
  ULONG swapShift;                        // the colour information word's component-swap field
  ULONG inputSemantics;                   // the semantic register of input register 1 (0: none read)
  ULONG userPlanes;                       // user clip plane 0's first word, plane i four words on
  ULONG outputIds;                        // the first of the vertex program's ten output-id words
  bool colourMode;                        // the colour-control word's bits 4-6 gate colour writes
  ULONG fetchResources;                   // the resource a vertex-stage fetch of buffer 0 reads
  // The depth target: information word, base, size word (family 6: the packed pitch and slice;
  // family 8: pitch and height with the slice word after it), and the information word's fields.
  ULONG depthInfo, depthBase, stencilBase, depthSize;
  ULONG depthFormatBits, depthArrayShift;
  bool depthTileWords;  // family 8: tile parameters in the information word, a stencil plane
  // Family 6 enables blending per target in bits 8-15 of the colour-control word; family 8 in bit
  // 30 of each target's blend word.
  bool blendEnablesInColourControl;
  // The program resource words: registers in bits 0-7, the declared branch-stack units in 8-15.
  ULONG vertexResources, pixelResources;
  // The pixel program's export word: the colour targets it exports in bits 1-5 (bit 0 a depth export).
  ULONG pixelExports;
};

constexpr FamilyLayout kLayouts[] = {
    {8, 0x217, 0x229, 0x318, 15, 1, 2, 4, 5, 3, false, 15, 0xE0, 0x16F, 0x187, true, 992, 0x010, 0x014, 0x015, 0x016, 3,
     4, true, false, 0x218, 0x211, 0x213},
    {6, 0x216, 0x225, 0x010, 1, 8, 8, 0x18, 0, 0x10, true, 16, 0xE0, 0x388, 0x185, false, 160, 0x004, 0x003, 0, 0x000, 7,
     15, false, true, 0x21A, 0x214, 0x215},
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

// Pitch and height from a pitch field (pitch / 8 - 1) and a slice field (pitch x height / 64 - 1).
void PitchAndHeight(ULONG pitchField, ULONG sliceField, ULONG* pitch, ULONG* height) {
  *pitch = (pitchField + 1) * 8;
  *height = static_cast<ULONG>((ULONGLONG{sliceField} + 1) * 64 / *pitch);
}

void ReadDepthTarget(const RegisterFile& regs, const FamilyLayout& l, DepthTarget* z) {
  auto ctx = [&](ULONG reg) { return regs.Reg(0xA000 + reg); };
  const ULONG info = ctx(l.depthInfo);
  z->baseWord = ctx(l.depthBase);
  z->bound = info != 0 || z->baseWord != 0;
  if (!z->bound) return;
  z->format = info & l.depthFormatBits;
  z->arrayMode = (info >> l.depthArrayShift) & 0xF;
  const ULONG size = ctx(l.depthSize);
  if (l.depthTileWords) {
    // Bits 0-10 pitch, 11-21 height, each in 8s less one; the slice word after it is not needed.
    z->pitch = ((size & 0x7FF) + 1) * 8;
    z->height = (((size >> 11) & 0x7FF) + 1) * 8;
    z->tileSplit = 64u << ((info >> 8) & 7);
    z->tileBanks = 2u << ((info >> 12) & 3);
    z->bankWidth = 1u << ((info >> 16) & 3);
    z->bankHeight = 1u << ((info >> 20) & 3);
    z->macroAspect = 1u << ((info >> 24) & 3);
    z->stencilPlane = ctx(l.depthInfo + 1) & 1;
    z->stencilBaseWord = ctx(l.stencilBase);
  } else {
    PitchAndHeight(size & 0x3FF, (size >> 10) & 0xFFFFF, &z->pitch, &z->height);
  }
}

void ReadDepthStencil(const RegisterFile& regs, bool renderControl, DepthStencil* ds) {
  auto ctx = [&](ULONG reg) { return regs.Reg(0xA000 + reg); };
  const ULONG c = ctx(kDepthControl);
  ds->stencilEnable = c & 1, ds->depthEnable = (c >> 1) & 1, ds->depthWrite = (c >> 2) & 1;
  ds->depthFunc = (c >> 4) & 7;
  ds->twoSided = (c >> 7) & 1;
  for (ULONG face = 0; face < 2; ++face) {
    StencilFace& f = face ? ds->back : ds->front;
    const ULONG at = face ? 20 : 8;
    f.func = (c >> at) & 7, f.fail = (c >> (at + 3)) & 7, f.depthPass = (c >> (at + 6)) & 7;
    f.depthFail = (c >> (at + 9)) & 7;
    const ULONG ref = ctx(kStencilRef + face);
    f.ref = ref & 0xFF, f.mask = (ref >> 8) & 0xFF, f.writeMask = (ref >> 16) & 0xFF;
  }
  ds->clearDepth = Float(ctx(kDepthClear));
  ds->clearStencil = ctx(kStencilClear) & 0xFF;
  if (renderControl) {
    const ULONG r = ctx(kRenderControl);
    ds->depthClear = r & 1, ds->stencilClear = (r >> 1) & 1;
  }
}

// A sample place: x in the low nibble, y in the high one, each signed, in 1/16 pixel.
void SamplePlace(ULONG word, ULONG k, LONG out[2]) {
  const ULONG b = (word >> (8 * (k % 4))) & 0xFF;
  out[0] = LONG(b & 0xF) - ((b & 0x8) ? 16 : 0);
  out[1] = LONG(b >> 4) - ((b & 0x80) ? 16 : 0);
}

bool ReadMultisample(const RegisterFile& regs, ULONG family, ULONG kind, DrawState* s, std::string* why) {
  auto ctx = [&](ULONG reg) { return regs.Reg(0xA000 + reg); };
  const bool moved = family == 8 && kind == 13, chip70 = family == 6 && kind == 5;
  ULONG log2 = 0, mask = 0;
  if (moved) {
    const ULONG aa = ctx(kMovedAaConfig), coverage = aa & 7, exposed = (aa >> 20) & 7;
    if (exposed != coverage) {
      *why = "anti-aliasing configuration " + std::to_string(1u << exposed) + " stored samples of " +
             std::to_string(1u << coverage) + " covered: coverage beyond the stored samples is not modelled";
      return false;
    }
    log2 = coverage, mask = ctx(kMovedSampleMask) & 0xFFFF;
  } else if (family == 8) {
    log2 = ctx(kAaConfig) & 7, mask = ctx(kSampleMask8) & 0xFF;
  } else {
    log2 = ctx(kAaConfig) & 3, mask = ctx(kSampleMask6) & 0xFF;
  }
  if (log2 > 3) {
    *why = "anti-aliasing configuration of " + std::to_string(1u << log2) + " samples has no meaning";
    return false;
  }
  s->samples = 1u << log2;
  s->sampleMask = mask & ((1u << s->samples) - 1);
  s->sampleCoverage = ctx(family == 8 ? kScanMode8 : kScanMode6) & 1;
  s->perSampleShading = family == 8 && ((ctx(kScanMode8 + 1) >> 16) & 1);
  if (moved) {
    s->centroidPriority = true;
    for (ULONG k = 0; k < 16; ++k) s->centroidOrder[k] = (ctx(kCentroidPriority + k / 8) >> (4 * (k % 8))) & 0xF;
  }
  // One sample sits at the pixel centre, whatever places the registers still hold.
  if (s->samples == 1) return true;
  for (ULONG pixel = 0; pixel < 4; ++pixel)
    for (ULONG k = 0; k < s->samples; ++k) {
      ULONG word;
      if (moved) word = ctx(kMovedSampleLocations + 4 * pixel + k / 4);
      else if (chip70) word = regs.Reg(kChip70SampleLocations + (s->samples == 2 ? 0 : s->samples == 4 ? 1 : 2 + k / 4));
      else word = ctx(kSampleLocations + k / 4);
      SamplePlace(word, k, s->sampleOffset[pixel][k]);
    }
  return true;
}

}  // namespace

bool ReadDrawState(const RegisterFile& regs, DrawState* s, std::string* why, ULONG targetKind) {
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
  // Every program is checked against the stack its resource word declares: a word never written
  // declares none.
  s->vertexStackUnits = (ctx(l->vertexResources) >> 8) & 0xFF;
  s->pixelStackUnits = (ctx(l->pixelResources) >> 8) & 0xFF;
  s->pixelColourExports = (ctx(l->pixelExports) >> 1) & 0x1F;
  s->vteControl = ctx(kVteControl);
  for (int i = 0; i < 3; ++i) s->scale[i] = Float(ctx(kViewport + 2 * i)), s->offset[i] = Float(ctx(kViewport + 2 * i + 1));
  const ULONG clip = ctx(kClipControl);
  s->clipOn = !((clip >> 16) & 1);
  s->userClipPlanes = clip & 0x3F;
  for (ULONG i = 0; i < 6; ++i)
    for (ULONG k = 0; k < 4; ++k) s->userPlane[i][k] = Float(ctx(l->userPlanes + 4 * i + k));
  const ULONG band = l->family == 8 && targetKind == 13 ? kMovedGuardBand : kGuardBand;
  for (ULONG i = 0; i < 4; ++i) s->guardBand[i] = Float(ctx(band + i));
  s->scissor = Intersect(Intersect(Scissor(regs, kScreenScissor), Scissor(regs, kWindowScissor)),
                         Intersect(Scissor(regs, kGenericScissor), Scissor(regs, kViewportScissor)));
  s->clipRule = ctx(kClipRule) & 0xFFFF;
  for (ULONG i = 0; i < 4; ++i) s->clipRects[i] = Scissor(regs, kClipRects + 2 * i);
  const ULONG setup = ctx(kSetupMode);
  s->cullFront = setup & 1, s->cullBack = (setup >> 1) & 1;
  s->flatShading = ctx(kInterpolation) & 1;
  s->pointSprites = (ctx(kInterpolation) >> 1) & 1;
  for (ULONG i = 0; i < 32; ++i) {
    s->inputControl[i] = ctx(kPixelInputControls + i);
    s->spriteInputs |= ((s->inputControl[i] >> 17) & 1) << i;
  }
  for (ULONG k = 0; k < draw::kOutputIds; ++k) {
    s->outputId[k] = ctx(l->outputIds + k);
  }
  const ULONG line = ctx(l->family == 8 && targetKind == 13 ? kMovedLineControl : kLineControl);
  s->lastPixel = (line >> 10) & 1;
  // Half sizes in 12.4 fixed point: the low half across, the high half down.
  const ULONG point = ctx(kPointSize);
  s->pointHalf[0] = float(point & 0xFFFF) / 16.0f, s->pointHalf[1] = float(point >> 16) / 16.0f;
  const ULONG limits = ctx(kPointLimits), output = ctx(kVertexOutput);
  s->pointLimit[0] = float(limits & 0xFFFF) / 16.0f, s->pointLimit[1] = float(limits >> 16) / 16.0f;
  s->vertexPointSize = (output >> 16) & 1, s->otherPointSize = (output >> 17) & 1;
  if (l->colourMode) s->colourMode = (ctx(kColourControl) >> 4) & 7;
  s->metadataExpand = ((ctx(kColourControl) >> 4) & 7) == (l->family == 8 ? 2u : 4u);
  s->fastClear = l->family == 6 && ((ctx(kColourControl) >> 4) & 7) == 2;
  if (l->family == 6) {
    // The blit library writes two forms only: its reset word (bit 25, which asks for nothing the
    // model draws) and the destination key, bits 8 and 10 with 9 clear. Any other test code, or a
    // source-side code in bits 0-7, is a key the model cannot tell the meaning of.
    const ULONG key = ctx(kColourKeyControl6), code = (key >> 8) & 7;
    if ((key & 0xFF) || (code != 0 && code != 5)) {
      *why = "colour-key control " + std::to_string(key) + " has no meaning";
      return false;
    }
    s->destinationKey = code == 5;
    s->keyReference = ctx(kColourKeyReference6);
  }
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
    PitchAndHeight(pitchField, sliceField, &t.pitch, &t.height);
    t.format = (info >> 2) & 0x3F;
    // Format 0 is no format: the layers clear a target by zeroing its information word, and the
    // blit library's depth-only passes leave colour target 0 without one. Such a target takes no colour.
    if (t.format == 0) {
      t.bound = false;
      continue;
    }
    t.arrayMode = (info >> 8) & 0xF;
    // The base word holds whole 256-byte units: a linear-general target (a buffer pass's row at an
    // element offset) carries the rest in the view word's low byte.
    if (t.arrayMode == 0) t.byteOffset = ctx(at + l->viewOffset) & 0xFF, t.base += t.byteOffset;
    t.numberType = (info >> 12) & 7;
    // Family 8 keeps each target's metadata base and clear words among its own; family 6 a base
    // register for each target and one clear colour, the first target's.
    if (l->family == 8) {
      t.metaBase = ULONGLONG{ctx(at + 7)} << 8;
      for (ULONG k = 0; k < 4; ++k) t.clearWords[k] = ctx(at + 11 + k);
    } else {
      t.metaBase = ULONGLONG{ctx(kMetaBase6 + i)} << 8;
      for (ULONG k = 0; k < 4; ++k) t.clearWords[k] = ctx(kClearColour6 + k);
    }
    t.swap = (info >> l->swapShift) & 3;
    t.truncate = l->family == 8 && !((info >> 24) & 1);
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
    bl.separateAlpha = (b >> 29) & 1;
    bl.enable = l->blendEnablesInColourControl ? (ctx(kColourControl) >> (8 + i)) & 1 : (b >> 30) & 1;
  }
  if (!ReadMultisample(regs, l->family, targetKind, s, why)) return false;
  for (ColourTarget& t : s->target) t.samples = s->samples;
  ReadDepthTarget(regs, *l, &s->depth);
  s->depth.samples = s->samples;
  ReadDepthStencil(regs, l->depthTileWords, &s->ds);
  for (ULONG r = 1; r <= 32; ++r) s->inputSemantic[r - 1] = l->inputSemantics ? ctx(l->inputSemantics + r - 1) & 0xFF : 0xFF;
  return true;
}

}  // namespace sim::gpu::draw

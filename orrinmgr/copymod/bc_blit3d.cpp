// The three-dimensional blit pass: every rectangle becomes a point sprite (or, rotated, a four-vertex
// fan) that samples the source as a texture. One call writes the whole pipeline state of a chunk, the
// draws, and commits them only when everything landed.
#include <cstdlib>
#include <cstring>

#include "bc_private.h"

namespace {

// The bit pattern of the float 1.0, for registers that take floats as raw words.
constexpr ULONG kOne = 0x3F800000;

struct KindRow {
  ULONG kind, pointSprite, texCoords, solidColor, sourceRect;
};
constexpr KindRow kBcBlitKinds[] = {{kBcKindCopy, 1, 1, 0, 1}, {kBcKindVideo, 1, 1, 0, 1}, {kBcKindFill, 1, 0, 1, 0}};

struct ShapeRow {
  // vertexDwords is both the value written to register 0x082D and the stride vBcEmitDraws uses to
  // lay out vertices, so the two cannot drift apart.
  ULONG outputs, stream, streamNoProgram, extension, control1, control2, vertexDwords;
};
// Indexed directly by the kBcShape values, so the row order must match them. The vertex sizes
// follow from the contents: position and colour make 3 dwords, position alone 2, position and
// texture coordinates 4.
constexpr ShapeRow kShapes[3] = {
    {2, 0xA2054001, 0xA2054001, 0xF688F688, 3, 0, 3},  // fill
    {1, 0x6001, 0x6001, 0xF688, 1, 0, 2},              // point
    {2, 0x6A014001, 0x66014001, 0xF688F688, 1, 2, 4},  // rotated
};

constexpr ULONG kPositionInstruction[4] = {0x00F00203, 0x00D10001, 0x01248001, 0x01248001};
constexpr ULONG kColourInstruction[4] = {0x00F02203, 0x00D10041, 0x01248041, 0x01248041};
constexpr ULONG kTexCoordInstruction[4] = {0x00F02203, 0x00D10141, 0x01248141, 0x01248141};

// Indexed by the number of clip rectangles, 0 to 4.
constexpr ULONG kClipRule[5] = {0xFFFF, 0xAAAA, 0xEEEE, 0xFEFE, 0xFFFE};

// Row r sends corner c to slot (c - r) modulo 4, so with rotation 1 corner 0 lands in slot 3 and
// corner 1 in slot 0.
constexpr BYTE kCornerSlots[4][4] = {{0, 1, 2, 3}, {3, 0, 1, 2}, {2, 3, 0, 1}, {1, 2, 3, 0}};

ULONG FloatBits(float f) {
  ULONG u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Falls back to a value-initialised table, so the emitters can read capabilities without testing
// for a missing context.
const BcChipCaps& Caps(const BcCommandWriter* w) {
  static const BcChipCaps kNone{};
  return w->context && w->context->caps ? *w->context->caps : kNone;
}

void EmitVertexControl(BcCommandWriter* w, const BcBlitState* s, const BcBlitTraits* t, ULONG v) {
  vBcWriteReg(w, 0x13C6, 3);
  vBcWriteReg(w, 0x05C8, 0x20000);
  vBcSelectWrite(w, 0, 0x1006, v);
  vBcWriteReg(w, 0x1007, 0);
  vBcWriteReg(w, 0x1002, t->shape == kBcShapePoint ? 0x10001 : 0);
  vBcWriteReg(w, 0x1393, 10);
  vBcWriteReg(w, 0x13C6, 3);
  vBcWriteReg(w, 0x05C8, 0x20000);
  vBcWriteReg(w, 0x1008, 0);
  // Leaving here keeps whatever values registers 0x1004 and 0x1005 already hold.
  if (s->opFlags & kBcOpKeepSamples) return;
  const bool fine = s->subpixelMode == 12;
  vBcWriteReg(w, 0x1393, 10);
  vBcWriteReg(w, 0x13C6, 3);
  vBcWriteReg(w, 0x1004, fine ? 0x66666666 : 0x78888888);
  vBcWriteReg(w, 0x1005, fine ? 0x06666666 : 0x08888888);
}

void EmitSetupUnit(BcCommandWriter* w, const BcBlitTraits* t) {
  vBcWriteReg(w, 0x10A2, 0x120);
  vBcWriteReg(w, 0x10A3, Caps(w).secondShaderGen ? 0x3C5 : 5);
  vBcWriteReg(w, 0x109E, 0xAAAA);
  vBcWriteReg(w, 0x10A4, 0);
  if (t->shape == kBcShapePoint) vBcWriteReg(w, 0x108C, 0x40000008);
}

void EmitVertexProcessing(BcCommandWriter* w, const BcBlitTraits* t) {
  const BcChipCaps& c = Caps(w);
  const ShapeRow& r = kShapes[t->shape];
  const bool program = !c.noVertexProgram;
  // The two capability values are masked to 4 bits so that they stay inside their fields at bits 8
  // and 18.
  const ULONG control = 0x56 | (c.vapCntlNibbleA & 0xF) << 8 | (c.vapCntlNibbleB & 0xF) << 18;
  const ULONG stream = program ? r.stream : r.streamNoProgram;
  vBcWriteReg(w, 0x0850, program ? 0 : 0x100);
  if (program) vBcWriteReg(w, 0x08A1, 0);
  vBcWriteReg(w, 0x0820, control);
  vBcWriteReg(w, 0x082C, 0x300);
  vBcWriteReg(w, 0x0877, 0);
  vBcWriteBlock(w, 0x0854, &stream, 1);
  vBcWriteBlock(w, 0x0878, &r.extension, 1);
  if (program) {
    // The output count is stored minus one in both registers: the fill and rotated shapes store 1,
    // the point shape 0.
    vBcWriteReg(w, 0x08B4, 0x400 | (r.outputs - 1) << 20);
    vBcWriteReg(w, 0x08B6, r.outputs - 1);
    ULONG instructions[8];
    std::memcpy(instructions, kPositionInstruction, sizeof kPositionInstruction);
    std::memcpy(instructions + 4, t->shape == kBcShapeFill ? kColourInstruction : kTexCoordInstruction,
                sizeof kColourInstruction);
    vBcUploadVertexProgram(w, 0, r.outputs, instructions, 0);
    vBcWriteReg(w, 0x08B7, 0);
  }
  vBcWriteReg(w, 0x0824, r.control1);
  vBcWriteReg(w, 0x0825, r.control2);
  vBcWriteReg(w, 0x082D, r.vertexDwords);
  for (ULONG reg = 0x0888; reg <= 0x088B; ++reg) vBcWriteReg(w, reg, kOne);
  vBcWriteReg(w, 0x0887, 0x10000);
}

void EmitFixedSetupAndRasteriser(BcCommandWriter* w, const BcBlitTraits* t) {
  vBcWriteReg(w, 0x10A8, 0);
  vBcWriteReg(w, 0x10AD, 0);
  vBcWriteReg(w, 0x10AE, 4);
  vBcWriteReg(w, 0x10B0, 0x4B7FFFFF);
  vBcWriteReg(w, 0x10B1, 0);
  vBcWriteReg(w, 0x10C0, t->shape == kBcShapeFill ? 0x40080 : 0x40002);
  const ULONG interpolator = Caps(w).secondShaderGen ? 0x80FFE040 : 0x1610000;
  vBcWriteInterpolators(w, 0, &interpolator, 1);
}

void EmitFogAlphaDepth(BcCommandWriter* w) {
  const BcChipCaps& c = Caps(w);
  vBcWriteReg(w, 0x12F0, 0);
  vBcWriteAlphaTest(w, 0, 0);
  if (c.alphaTail == 2) vBcWriteReg(w, 0x12FB, 1);
  if (c.secondShaderGen) vBcWriteReg(w, 0x12F9, 0);
  vBcWriteReg(w, 0x13C1, 0);
  vBcWriteReg(w, 0x13C6, 3);
  vBcWriteReg(w, 0x13C7, 0);
  vBcWriteReg(w, 0x13C0, 0);
  vBcWriteDepthControl(w, 0);
}

// Repackages the state's own source fields as a plane, so that vBcEmitTextures can treat it like
// the extra video planes.
BcPlane Plane0(const BcBlitState* s) {
  return {s->srcHandle, s->srcAddress, s->srcMacroTiled, s->srcMicroMode,
          s->srcWidth,  s->srcHeight,  s->srcPitch,      s->srcFormatWord};
}

// The destination and source rectangles of draw i.
void RectsOf(const BcBlitState* s, ULONG i, BcRect* d, float src[4]) {
  // The single rectangle in the state serves only when no list is given. Beyond that case dstRects
  // must exist, which CheckPass ensures for counts above one. Without a source list each draw
  // samples the same srcRectF.
  if (s->rectCount == 1 && !s->dstRects) {
    *d = s->dstRect;
    std::memcpy(src, s->srcRectF, 4 * sizeof(float));
    return;
  }
  *d = s->dstRects[i];
  if (s->srcRects) {
    const BcRect& r = s->srcRects[i];
    src[0] = static_cast<float>(r.left);
    src[1] = static_cast<float>(r.top);
    src[2] = static_cast<float>(r.right);
    src[3] = static_cast<float>(r.bottom);
  } else {
    std::memcpy(src, s->srcRectF, 4 * sizeof(float));
  }
}

ULONG Magnitude(LONG a, LONG b) {
  // The difference is taken in 64 bits, because two 32-bit coordinates can lie further apart than
  // a LONG holds. Swapped edges give the same size.
  const LONGLONG d = static_cast<LONGLONG>(a) - b;
  return static_cast<ULONG>(d < 0 ? -d : d);
}

// Everything the draws read, checked before the pass writes anything.
ULONG CheckPass(const BcBlitState* s, const BcBlitTraits* t) {
  if (s->clipCount > 4) return kBcBadArgument;
  if (s->rectCount > 1 && !s->dstRects) return kBcBadArgument;
  // Normalise divides by both sizes, so a zero must be refused here.
  if (t->texCoords && (s->srcWidth == 0 || s->srcHeight == 0)) return kBcBadArgument;
  // Fans carry their corners as floats, so the 16-bit size limit below concerns point sprites
  // alone.
  if (!t->pointSprite) return kBcOk;
  // At scale 8 an edge of 8191 gives 65528 and fits, while 8192 gives 65536 and is refused. The
  // whole list is checked first, so a bad rectangle late in it cannot leave earlier draws written.
  for (ULONG i = 0; i < s->rectCount; ++i) {
    BcRect d;
    float src[4];
    RectsOf(s, i, &d, src);
    // A size that does not fit its 16 bits would draw a wrong sprite.
    if (static_cast<ULONGLONG>(Magnitude(d.bottom, d.top)) * t->scale > 0xFFFF ||
        static_cast<ULONGLONG>(Magnitude(d.right, d.left)) * t->scale > 0xFFFF) {
      return kBcBadArgument;
    }
  }
  return kBcOk;
}

struct TexCoords {
  ULONG u0, v0, u1, v1;
};
// Turns texel coordinates into fractions of the source size: 128 in a 256-wide source becomes 0.5.
// The first corner multiplies by a double reciprocal and the second by one rounded to float, so
// the last bits can differ between the two; merging the expressions could change the output.
TexCoords Normalise(const BcBlitState* s, const float src[4]) {
  const double width = static_cast<double>(s->srcWidth), height = static_cast<double>(s->srcHeight);
  const float wr = static_cast<float>(1.0 / width), hr = static_cast<float>(1.0 / height);
  return {FloatBits(static_cast<float>(src[0] * (1.0 / width))), FloatBits(static_cast<float>(src[1] * (1.0 / height))),
          FloatBits(src[2] * wr), FloatBits(src[3] * hr)};
}

// Writes one draw with its vertices inline, where f is the dwords per vertex and t the number of
// vertices. The packet is a header, two words and f * t data words, and the header's count is one
// less than what follows it. A rotated fan has 16 data words, so it reserves 19 dwords and stores
// a count of 17.
void Draw(BcCommandWriter* w, const BcBlitState* s, ULONG f, ULONG t, ULONG primitive, const ULONG* vertices) {
  if (s->opFlags & kBcOpPacket21) vBcPacket21(w, s->packet21Value, f * t + 3);
  ULONG* p = pBcReserve(w, f * t + 3);
  // The reservation can fail, so the status must be tested before p is written through.
  if (w->status != 0) return;
  p[0] = 0xC0002900 | (f * t + 1) << 16;
  p[1] = 0;
  p[2] = primitive | 0x30 | t << 16;
  std::memcpy(p + 3, vertices, f * t * sizeof(ULONG));
}

}  // namespace

ULONG ulBcCornerSlot(ULONG rotation, ULONG corner) { return kCornerSlots[rotation & 3][corner & 3]; }

BcBlitTraits BcTraitsOf(const BcBlitState* s) {
  BcBlitTraits t{};
  for (const KindRow& r : kBcBlitKinds) {
    if (r.kind != s->kind) continue;
    t = {r.pointSprite, r.texCoords, r.solidColor, r.sourceRect, 0, 0};
  }
  // A sprite is described by a centre and a size and cannot express a rotation, so a rotated blit
  // falls back to four explicit vertices.
  if (s->opFlags & (kBcOpSrcRotated | kBcOpDstRotated)) t.pointSprite = 0;
  // Fill is tested first, so a rotated fill keeps its 3-dword vertices with colour and is still
  // drawn as a fan.
  t.shape = s->kind == kBcKindFill ? kBcShapeFill : t.pointSprite ? kBcShapePoint : kBcShapeRotated;
  // The factor that turns a sprite's pixel size into the units of the size register. Mode 12 gives
  // 6, and mode 0 counts as 8.
  t.scale = s->sourceCount >= 2 ? 6 : s->subpixelMode == 0 ? 8 : s->subpixelMode / 2;
  return t;
}

ULONG ulBcVapControlWord(const BcBlitState* s) {
  ULONG v = s->caps.vapControlBase;
  // Bit 16 is read again by vBcEmitScissors to choose its coordinate offset, so both must work
  // from the same control word.
  if (s->subpixelMode == 12) {
    v &= ~(1u << 16);
  } else {
    v |= 1u << 16;
  }
  // Modes are stored minus one in bits 4 and 5, so mode 3 becomes 0x20. Mode 0 keeps the base
  // value's bits.
  if (s->vapMode) v = (v & ~0x30u) | ((s->vapMode - 1) & 3) << 4;
  if (s->opFlags & kBcOpVapVariant) {
    v = (v & ~(0x180u | 1u << 15)) | 0x40 | (s->opFlags & kBcOpVapVariantB ? 1u << 15 : 0);
  } else {
    v &= ~0x1C0u;
  }
  return v;
}

void vBcEmitTextures(BcCommandWriter* w, BcBlitState* s, const BcBlitTraits* t) {
  if (!t->sourceRect) {
    vBcWriteReg(w, 0x1041, 0);
    return;
  }
  vBcWriteReg(w, 0x1040, 0);
  const ULONG code = s->srcFormatWord & 0x1F;
  // Clears the flag in the caller's state, not in a copy. ulBcEmitBlit builds the fragment program
  // after this step, so that program sees the changed flag too.
  if (code >= 24 && code <= 30) s->opFlags &= ~kBcOpBilinear;
  if (s->opFlags & kBcOpBorder) vBcWriteBorderColor(w, 0, s->borderColor);
  BcPlane planes[3] = {Plane0(s), s->planes[0], s->planes[1]};
  ULONG units = 1;
  ULONG select[3] = {0, 0, 0};
  if (s->kind == kBcKindVideo) {
    if (s->opFlags & kBcOpTwoPlanes) {
      units = 2;
      select[0] = 0x10000000, select[1] = 0x18000000;
    } else {
      units = 3;
      // When the second and third planes share one address, both units get the same select value;
      // otherwise each has its own.
      const bool shared = planes[1].address == planes[2].address;
      select[0] = 0x10000000;
      select[1] = shared ? 0x18000000 : 0x30000000;
      select[2] = shared ? 0x18000000 : 0x38000000;
    }
  }
  const ULONG filter = s->opFlags & kBcOpBilinear ? 0x1492 : 0xA92;
  for (ULONG i = 0; i < units; ++i) {
    const BcPlane& p = planes[i];
    vBcWriteTextureFilter(w, i, filter | i << 28, i == 0 && (s->opFlags & kBcOpBorder) ? 1 : 0);
    // Sizes are stored minus one in 11 bits each: 1024 by 768 gives 0x8017FBFF with the top bit
    // set.
    const ULONG size = ((p.width - 1) & 0x7FF) | ((p.height - 1) & 0x7FF) << 11 | 0x80000000;
    const ULONG format = (p.formatWord & ~0xF9000000u) | select[i];
    ULONG pitch = ((p.pitch - 1) & 0x3FFF) | ((p.formatWord >> 24) & 1) << 14;
    // Eleven bits reach 2048, so the twelfth bit of a larger size goes into the pitch word. A
    // width of 4096 stores 2047 in the size word and sets bit 15 here.
    if (i == 0) pitch |= (p.width > 2048 ? 1u : 0u) << 15 | (p.height > 2048 ? 1u : 0u) << 16;
    vBcWriteTextureSize(w, i, size, format, pitch);
    // The address loses its low five bits, and the tiling fields take up bits 2 to 4 of that
    // space.
    vBcWriteReg(w, 0x1150 + i, (p.address & ~0x1Fu) | (p.macroTiled & 1) << 2 | (p.microMode & 3) << 3);
  }
  vBcWriteReg(w, 0x1041, (1u << units) - 1);
}

void vBcEmitColorBuffer(BcCommandWriter* w, const BcBlitState* s) {
  const BcChipCaps& c = Caps(w);
  vBcWriteReg(w, 0x1386, 0);
  vBcWriteReg(w, 0x1381, 0);
  bool modeOne = false;
  if (c.extendedOutput) {
    ULONG a[7] = {}, b[10] = {};
    const ULONG* r = nullptr;
    if (((s->opFlags & kBcOpExtConstA) && s->extConstA) || ((s->opFlags & kBcOpExtConstB) && s->extConstB)) {
      r = s->extConstA ? s->extConstA : s->extConstB;
    }
    if (r && s->extConstMode == 1) {
      std::memcpy(a, r, sizeof a);
      a[0] = (a[0] & ~3u) | ((s->opFlags >> 28) & 3);
      modeOne = true;
    } else if (r && s->extConstMode == 2) {
      std::memcpy(b, r, sizeof b);
      b[0] |= 1;
    }
    vBcWriteReg(w, 0x1393, 10);
    // Written even without constants, so the zeros replace whatever an earlier pass left in these
    // registers.
    for (ULONG i = 0; i < 7; ++i) vBcWriteReg(w, 0x13B6 + i, a[i]);
    if (c.secondShaderGen) {
      vBcWriteReg(w, 0x13C6, 3);
      for (ULONG i = 0; i < 10; ++i) vBcWriteReg(w, 0x11B2 + i, b[i]);
    }
  }
  vBcWriteReg(w, 0x1393, 10);
  ULONG offset = s->dstAddress & ~0x1Fu;
  // In this mode the register takes the offset in larger units, 64 or 2048 bytes depending on the
  // chip. An offset of 0x100000 becomes 0x4000 or 0x200.
  if (modeOne) offset >>= c.secondShaderGen ? 6 : 11;
  vBcWriteReg(w, 0x138A, offset);
  vBcWriteColorBuffer(w, 0, (s->dstPitch & 0x3FFE) | (s->dstMacroTiled & 1) << 16 | (s->dstMicroMode & 3) << 17 |
                                (s->dstColorFormat & 0xF) << 21);
  vBcWriteReg(w, 0x13A2, 0);
  vBcWriteReg(w, 0x1383, s->opFlags & kBcOpChannelMask ? s->channelMask : 0xF);
  vBcWriteReg(w, 0x1393, 10);
  vBcWriteReg(w, 0x1380, 0);
  // Multiplying by 5 repeats the two-bit selection in bits 0-1 and 2-3, so 2 becomes 10. The
  // default of 5 equals selection 1.
  vBcWriteReg(w, 0x1394, s->opFlags & kBcOpBlendSelect ? (s->blendSelect & 3) * 5 : 5);
}

void vBcEmitScissors(BcCommandWriter* w, const BcBlitState* s, ULONG vapControl) {
  const BcChipCaps& c = Caps(w);
  const LONG off = c.secondShaderGen ? 0 : vapControl & (1u << 16) ? 1088 : 1440;
  vBcWriteReg(w, 0x10E9, 0);
  vBcWriteReg(w, 0x10EA, 0x0A5294A5);
  if (!s->scissorPreset) vBcWriteRegPair(w, 0x10F8, 0, 0x10F9, 0x3FFFFFF);
  BcRect rects[4];
  ULONG n = s->clipCount > 4 ? 4 : s->clipCount;
  std::memcpy(rects, s->clipRects, n * sizeof(BcRect));
  // Without clip rectangles the whole destination becomes the single one. If its size is zero as
  // well, n stays 0 and the rule for no rectangles applies.
  if (n == 0 && s->dstWidth && s->dstHeight) {
    rects[0] = {0, 0, static_cast<LONG>(s->dstWidth), static_cast<LONG>(s->dstHeight)};
    n = 1;
  }
  for (ULONG k = 0; k < n; ++k) {
    const BcRect& r = rects[k];
    const ULONG topLeft = ((r.left + off) & 0x1FFF) | ((r.top + off) & 0x1FFF) << 13;
    // The right and bottom edges are exclusive in the state but inclusive in the register, hence
    // the minus one. A right edge of 640 with the offset 1088 is written as 1727.
    const ULONG bottomRight = ((r.right + off - 1) & 0x1FFF) | ((r.bottom + off - 1) & 0x1FFF) << 13;
    vBcWriteClipRect(w, k, topLeft, bottomRight);
  }
  vBcWriteReg(w, 0x10F4, kClipRule[n]);
  vBcWriteReg(w, 0x10FA, s->sourceCount < 2 ? 0xFFFFFF : 0);
  if (c.scissorTail) vBcWriteReg(w, 0x10FB, 0);
}

void vBcEmitDraws(BcCommandWriter* w, const BcBlitState* s, const BcBlitTraits* t) {
  const ULONG f = kShapes[t->shape].vertexDwords;
  const bool sampled = t->texCoords != 0;
  for (ULONG i = 0; i < s->rectCount; ++i) {
    BcRect d;
    float src[4];
    RectsOf(s, i, &d, src);
    const TexCoords tc = sampled ? Normalise(s, src) : TexCoords{};
    ULONG v[16] = {};
    if (t->pointSprite) {
      // A sprite is placed by its centre: edges 10 and 30 give 20. The sum is taken in 64 bits so
      // that large coordinates cannot overflow.
      v[0] = FloatBits(static_cast<float>(static_cast<LONGLONG>(d.left) + d.right) * 0.5f);
      v[1] = FloatBits(static_cast<float>(static_cast<LONGLONG>(d.top) + d.bottom) * 0.5f);
      if (!sampled) v[2] = s->fillColor;
      // Height goes in the low half and width in the high half. A 20 by 10 rectangle at scale 6
      // stores 60 low and 120 high; CheckPass has already ensured that both fit.
      const ULONG size = ((Magnitude(d.bottom, d.top) * t->scale) & 0xFFFF) | (Magnitude(d.right, d.left) * t->scale)
                                                                                   << 16;
      vBcWriteReg(w, 0x1087, size);
      if (sampled) {
        vBcWriteReg(w, 0x1080, tc.u0);
        vBcWriteReg(w, 0x1082, tc.u1);
        vBcWriteReg(w, 0x1081, tc.v1);
        vBcWriteReg(w, 0x1083, tc.v0);
      }
      Draw(w, s, f, 1, 1, v);
      continue;
    }
    // Corners and texture coordinates are listed in the same order, clockwise from the top left
    // with y pointing down, so index k means the same corner in both arrays.
    const LONG corners[4][2] = {{d.left, d.top}, {d.right, d.top}, {d.right, d.bottom}, {d.left, d.bottom}};
    const ULONG uv[4][2] = {{tc.u0, tc.v0}, {tc.u1, tc.v0}, {tc.u1, tc.v1}, {tc.u0, tc.v1}};
    const ULONG pr = s->opFlags & kBcOpDstRotated ? s->dstRotation : 0;
    const ULONG tr = s->opFlags & kBcOpSrcRotated ? s->srcRotation : 0;
    for (ULONG k = 0; k < 4; ++k) {
      // Positions and texture coordinates are rotated independently by choosing different slots.
      // With destination rotation 1 and no source rotation, slot 0 holds the top right position
      // but the top left texture coordinates.
      ULONG* pv = v + f * ulBcCornerSlot(pr, k);
      pv[0] = FloatBits(static_cast<float>(corners[k][0]));
      pv[1] = FloatBits(static_cast<float>(corners[k][1]));
      if (!sampled) pv[2] = s->fillColor;
    }
    if (sampled) {
      for (ULONG k = 0; k < 4; ++k) {
        ULONG* pv = v + f * ulBcCornerSlot(tr, k);
        pv[2] = uv[k][0];
        pv[3] = uv[k][1];
      }
    }
    Draw(w, s, f, 4, 5, v);
  }
}

// Checks the pass first, then writes state, then draws. The emitters do not report errors
// themselves; a failure shows in the writer's status, which is read once at the end. A failed
// check returns before anything is written and leaves that status as it was.
ULONG ulBcEmitBlit(BcCommandWriter* w, BcBlitState* s) {
  if (!w || !s) return kBcBadArgument;
  const BcBlitTraits t = BcTraitsOf(s);
  // With no rectangles the pass state and draws are skipped, but the closing register writes and
  // the commit still happen.
  if (s->rectCount) {
    if (ULONG st = CheckPass(s, &t)) return st;
    const ULONG v = ulBcVapControlWord(s);
    EmitVertexControl(w, s, &t, v);
    EmitSetupUnit(w, &t);
    EmitVertexProcessing(w, &t);
    EmitFixedSetupAndRasteriser(w, &t);
    vBcEmitTextures(w, s, &t);
    vBcEmitFragmentProgram(w, s, &t);
    EmitFogAlphaDepth(w);
    vBcEmitColorBuffer(w, s);
    vBcEmitScissors(w, s, v);
    vBcEmitDraws(w, s, &t);
  }
  vBcWriteReg(w, 0x1393, 10);
  if (Caps(w).colorPitchWorkaround) {
    vBcWriteColorBuffer(w, 0, 0xC00000);
    vBcWriteReg(w, 0x1383, 0xF);
  }
  if (w->status == 0) vBcCommit(w);
  return w->status;
}

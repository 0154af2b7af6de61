// The state a draw runs with, read out of either family's register file into one family-neutral
// record. Each field is read from the registers the layers and the blit libraries write; where the
// two families place a field apart, the family's reader knows where.
#pragma once
#include <string>

#include "sim/gpu/register_file.h"
#include "win/types.h"

namespace sim::gpu::draw {

constexpr ULONG kTargets = 8;
constexpr ULONG kOutputIds = 10;  // parameter exports that carry an output id

struct Rect {
  LONG left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
};

struct ColourTarget {
  bool bound = false;
  ULONGLONG base = 0;
  ULONG pitch = 0;   // elements a row
  ULONG height = 0;  // rows the slice holds
  ULONG format = 0, numberType = 0, swap = 0, arrayMode = 0;
  ULONG writeMask = 0;  // four bits: red, green, blue, alpha
  ULONG samples = 1;    // samples a pixel holds, each in a plane of the layout
  ULONG baseWord = 0;   // the base register as written: a tiled surface's swizzle in its low bits
  ULONG byteOffset = 0;  // a linear-general target's bytes past the base word's 256-byte unit
  // Family 8's attribute word: the macro-tile parameters and the non-displayable order.
  ULONG tileSplit = 2048, tileBanks = 4, bankWidth = 1, bankHeight = 1, macroAspect = 1;
  bool nonDisplayOrder = false;
  // The first colour metadata (a 4-bit code each 8 x 8 tile; 0: none bound) and the fast-clear
  // colour, the element's words, that a tile whose code is not 0xF stands for.
  ULONGLONG metaBase = 0;
  ULONG clearWords[4] = {};
  // Family 8's round-mode bit (information word bit 24): set, each normalised field is rounded to
  // nearest; clear, truncated. Family 6 has no such bit and rounds.
  bool truncate = false;
};

struct Blend {
  bool enable = false, separateAlpha = false;
  ULONG colourSrc = 0, colourFunc = 0, colourDst = 0;
  ULONG alphaSrc = 0, alphaFunc = 0, alphaDst = 0;
};

// The depth target: depth in one element a pixel, stencil either in the same element (family 6's
// packed formats) or in a plane of bytes of its own (family 8's stencil part).
struct DepthTarget {
  bool bound = false;
  ULONG baseWord = 0, stencilBaseWord = 0;  // as written: a tiled surface's swizzle in the low bits
  ULONG format = 0;         // the family's depth-format code, as written
  ULONG pitch = 0, height = 0, arrayMode = 0;
  ULONG samples = 1;
  bool stencilPlane = false;  // family 8: the stencil part at its own base
  ULONG tileSplit = 2048, tileBanks = 4, bankWidth = 1, bankHeight = 1, macroAspect = 1;
};

// One face's stencil test: compare code and the operations on a stencil fail, a depth fail and a
// pass, with the reference word's reference, compare mask and write mask.
struct StencilFace {
  ULONG func = 7, fail = 0, depthPass = 0, depthFail = 0;
  ULONG ref = 0, mask = 0xFF, writeMask = 0xFF;
};

struct DepthStencil {
  bool stencilEnable = false, depthEnable = false, depthWrite = false, twoSided = false;
  ULONG depthFunc = 7;
  StencilFace front, back;
  // Family 8's render-control clear bits: the pixel takes the clear value in place of its own.
  bool depthClear = false, stencilClear = false;
  float clearDepth = 0.0f;
  ULONG clearStencil = 0;
};

struct DrawState {
  ULONG family = 0;
  ULONGLONG vertexProgram = 0, pixelProgram = 0, fetchProgram = 0;  // 0: none bound
  // The branch stack each program's resource word declares.
  ULONG vertexStackUnits = 0, pixelStackUnits = 0;
  // The colour targets the pixel program's export word declares: an export past them is refused.
  ULONG pixelColourExports = 0;
  // Viewport transform: control word, scale and offset of x, y, z.
  ULONG vteControl = 0;
  float scale[3] = {}, offset[3] = {};
  // Clipping: off for screen-space positions; the user clip planes' enables and each plane's
  // (a, b, c, d), a clip-space position (x, y, z, w) kept where a x + b y + c z + d w >= 0; the
  // guard band's adjusts (vertical clip, vertical discard, horizontal clip, horizontal discard)
  // as multiples of the viewport's half extents.
  bool clipOn = false;
  ULONG userClipPlanes = 0;
  float userPlane[6][4] = {};
  float guardBand[4] = {};
  Rect scissor;           // the screen, window, generic and viewport scissors together
  ULONG clipRule = 0xFFFF;  // which of the clip rectangles' sixteen in/out combinations draw
  Rect clipRects[4];
  bool cullFront = false, cullBack = false;  // front: clockwise on the screen
  bool flatShading = false;
  float pointHalf[2] = {0.5f, 0.5f};  // a point's half width and half height, in pixels
  // The vertex output control: bit 16, each point's size from its vertex (the x of the position
  // export at array base 61), its half kept within the point limits' half minimum and maximum;
  // bit 17, the size in the output form the model has no meaning for.
  bool vertexPointSize = false, otherPointSize = false;
  float pointLimit[2] = {0.0f, 0.0f};
  // Point sprites: the pixel inputs (bit i: input i) whose controls ask for the sprite coordinate.
  bool pointSprites = false;
  ULONG spriteInputs = 0;
  // The line control: the end pixel drawn (bit 10). Its expanded (anti-aliased) lines bit 9, which
  // the layers force on while multisampling, changes nothing the model draws.
  bool lastPixel = false;
  bool pixelCentreHalf = true;  // pixel centres at (x + 0.5, y + 0.5)
  // Multisampling: the samples a pixel of the targets holds (1, 2, 4 or 8); whether coverage is
  // found at each sample's place or at the pixel centre for all of them; the sample mask; each
  // sample's offset from the centre in 1/16 pixel, by pixel of the 2 x 2 quad (x, y).
  ULONG samples = 1;
  bool sampleCoverage = false;
  ULONG sampleMask = 1;
  LONG sampleOffset[4][8][2] = {};
  // Per-sample shading (family 8's second scan-converter mode word, bit 16): the pixel program runs
  // once a sample, its inputs at that sample's place. The centroid priority (target 13's two words
  // at 0x2F5, a sample index a nibble, most central first): the order in which a partly covered
  // pixel's centroid inputs look for a covered sample.
  bool perSampleShading = false;
  bool centroidPriority = false;
  ULONG centroidOrder[16] = {};
  ColourTarget target[kTargets];
  Blend blend[kTargets];
  float blendConstant[4] = {};
  ULONG colourMode = 1;  // 0: colour writes disabled
  // The metadata expand (family 8's colour mode 2, family 6's 4): the pixels the draw covers take
  // no colour; each in a tile whose code stands for the clear colour takes that colour instead.
  bool metadataExpand = false;
  // Family 6's fast clear (colour mode 2, the blit library's metadata clear): the pixels the draw
  // covers take no colour; each marks its tile's code cleared (0), so that a later expand writes
  // the clear colour there, as family 8's clear of the codes does.
  bool fastClear = false;
  // Family 6's destination colour key (the colour-key control's bits 8-10 = 5): a pixel is
  // written only where the target's element, every bit of it, equals the reference.
  bool destinationKey = false;
  ULONG keyReference = 0;
  DepthTarget depth;
  DepthStencil ds;
  // The vertex program's input semantic table, which fetches by semantic go through: the semantic
  // id of input register r (1-32) at r - 1.
  ULONG inputSemantic[32] = {};
  // Pixel input i takes the parameter export whose output id (word k for export k, a byte a
  // component, 0xFF none) holds the semantic byte of its control word (bits 0-7); one that no
  // export carries takes the control's default value (bits 8-9). Bit 10 asks for centroid
  // sampling, bit 17 for the sprite coordinate.
  ULONG inputControl[32] = {};
  ULONG outputId[kOutputIds] = {};
  // The constant banks' halves each stage reads (ALU constants, dword offsets into the bank).
  ULONG vertexConstOffset = 1024, pixelConstOffset = 0;
  // The vertex stage's resources start here: its fetches name buffers from this resource on.
  ULONG fetchResourceBase = 0;
};

// Reads the family's registers; false with `why` for a field the model has no meaning for.
// `targetKind`, the compiler target of the board's chip, tells the chips apart that place some
// registers elsewhere: on family 8 target 13 (chip code 100 before revision 20 or from 80) keeps
// the guard band and the multisample registers at lower numbers and gives each pixel of a quad
// sample places of its own; on family 6 target 5 (chip code 70) holds the sample places in
// configuration registers.
bool ReadDrawState(const RegisterFile& regs, DrawState* out, std::string* why, ULONG targetKind = 0);

}  // namespace sim::gpu::draw

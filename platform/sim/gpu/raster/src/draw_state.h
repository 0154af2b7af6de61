// The state a draw runs with, read out of either family's register file into one family-neutral
// record. Each field is read from the registers the layers and the blit libraries write; where the
// two families place a field apart, the family's reader knows where.
#pragma once
#include <string>

#include "sim/gpu/register_file.h"
#include "win/types.h"

namespace sim::gpu::draw {

constexpr ULONG kTargets = 8;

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
  ULONG baseWord = 0;   // the base register as written: a tiled surface's swizzle in its low bits
  // Family 8's attribute word: the macro-tile parameters and the non-displayable order.
  ULONG tileSplit = 2048, tileBanks = 4, bankWidth = 1, bankHeight = 1, macroAspect = 1;
  bool nonDisplayOrder = false;
};

struct Blend {
  bool enable = false, separateAlpha = false;
  ULONG colourSrc = 0, colourFunc = 0, colourDst = 0;
  ULONG alphaSrc = 0, alphaFunc = 0, alphaDst = 0;
};

struct DrawState {
  ULONG family = 0;
  ULONGLONG vertexProgram = 0, pixelProgram = 0, fetchProgram = 0;  // 0: none bound
  // Viewport transform: control word, scale and offset of x, y, z.
  ULONG vteControl = 0;
  float scale[3] = {}, offset[3] = {};
  Rect scissor;           // the screen, window, generic and viewport scissors together
  ULONG clipRule = 0xFFFF;  // which of the clip rectangles' sixteen in/out combinations draw
  Rect clipRects[4];
  bool cullFront = false, cullBack = false;  // front: clockwise on the screen
  bool flatShading = false;
  bool pixelCentreHalf = true;  // pixel centres at (x + 0.5, y + 0.5)
  ColourTarget target[kTargets];
  Blend blend[kTargets];
  float blendConstant[4] = {};
  ULONG colourMode = 1;  // 0: colour writes disabled
  // The vertex program's input semantic table, which fetches by semantic go through: the semantic
  // id of input register r (1-32) at r - 1. Parameter export k of the vertex program is pixel input k.
  ULONG inputSemantic[32] = {};
  // The constant banks' halves each stage reads (ALU constants, dword offsets into the bank).
  ULONG vertexConstOffset = 1024, pixelConstOffset = 0;
  // The vertex stage's resources start here: its fetches name buffers from this resource on.
  ULONG fetchResourceBase = 0;
};

// Reads the family's registers; false with `why` for a field the model has no meaning for.
bool ReadDrawState(const RegisterFile& regs, DrawState* out, std::string* why);

}  // namespace sim::gpu::draw

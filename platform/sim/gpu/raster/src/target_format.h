// Colour-target formats and the surface address of a pixel. The table holds the formats the layers
// and the blit libraries program for render targets; a format, number type or swap outside it has
// no meaning for the model. The linear array modes are laid out here, the tiled ones by the
// surface-layout module.
#pragma once
#include <string>

#include "draw_state.h"
#include "sim/gpu/surface_layout.h"
#include "win/types.h"

namespace sim::gpu::draw {

struct TargetFormat {
  ULONG format, numberType;
  ULONG bytes;     // bytes an element
  ULONG channels;  // 1 or 4 raw words; the normalised formats count their fields
  bool unorm;      // unsigned normalised fields of `bits`; otherwise raw words, one per channel
  unsigned char bits[4] = {};  // the normalised fields' widths from the lowest bit; 0: no field
};

// The format of a target, or null with `why`.
const TargetFormat* FindTargetFormat(const ColourTarget& t, std::string* why);

// Where a target's pixels lie: its base address and, for the tiled array modes, its layout.
struct TargetPlace {
  ULONGLONG base = 0;
  bool tiled = false;
  SurfaceDesc layout;
};

// The target's place on a board of `family` with `tiling`; false with `why` for a layout the
// surface-layout module gives no meaning for. `depth`: laid out in the depth sample order.
bool PlaceTarget(const ColourTarget& t, const TargetFormat& f, ULONG family, const TilingConfig& tiling,
                 TargetPlace* place, std::string* why, bool depth = false);

// A depth-target format: the depth's kind and the element that holds it.
struct DepthFormat {
  // kFloat24: no sign, a 4-bit exponent (bias 15) over a 20-bit mantissa, denormal below 2^-14;
  // 1.0 (0xF00000) is the largest value it holds.
  enum Kind { kUnorm16, kUnorm24, kFloat24, kFloat32 } kind;
  ULONG bytes;
  bool packedStencil;  // the stencil in bits 24-31 of the depth's element
  // A stencil the element has no room for (family 6's 32-bit float depth with stencil): it lies
  // in a part of the tile that no layout of the model places, so a stencil test on it is a fault.
  bool stencilApart = false;
};

// The depth target's format on a board of `family`, or null with `why`. A 24-bit depth sits in
// bits 0-23 of its 32-bit element.
const DepthFormat* FindDepthFormat(ULONG family, const DepthTarget& z, std::string* why);

// A depth as the format stores it (0-1 for the fixed-point forms, any value for a float), and
// back; the stored form keeps the element's other bits.
ULONG PackDepth(const DepthFormat& f, float depth, ULONG old);
float UnpackDepth(const DepthFormat& f, ULONG element);

// The byte offset of sample `sample` of pixel (x, y) from the place's base; false with `why`.
// A linear target keeps each sample in a plane of its own, one after another.
bool TargetAddress(const ColourTarget& t, const TargetFormat& f, const TargetPlace& place, ULONG x, ULONG y,
                   ULONG sample, ULONGLONG* offset, std::string* why);

// Packs a colour (four floats or raw words, red first) into the element; `old` keeps the channels
// the write mask leaves.
ULONG PackColour(const ColourTarget& t, const TargetFormat& f, const ULONG rgba[4], ULONG old);
// The element read back as four floats, red first (raw formats: the word in red as a float's bits).
void UnpackColour(const ColourTarget& t, const TargetFormat& f, ULONG element, float rgba[4]);

// The blend of a source colour (floats' bits, red first) with the element already there, through
// the target's blend control and the blend constant, into `out` (floats' bits); false with `why`
// for a factor, function or format the model gives no meaning for.
bool BlendColour(const Blend& b, const TargetFormat& f, const float constant[4], const ULONG source[4],
                 const float destination[4], ULONG out[4], std::string* why);

}  // namespace sim::gpu::draw

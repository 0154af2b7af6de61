// Colour-target formats and the surface address of a pixel. The table holds the formats the layers
// and the blit libraries program for render targets; a format, number type or swap outside it has
// no meaning for the model. Only the linear array modes are laid out here: the tiled layouts come
// from the surface-layout module (TargetAddress is where they plug in).
#pragma once
#include <string>

#include "draw_state.h"
#include "win/types.h"

namespace sim::gpu::draw {

struct TargetFormat {
  ULONG format, numberType;
  ULONG bytes;     // bytes an element
  ULONG channels;  // 1 or 4
  bool unorm;      // four 8-bit unsigned normalised channels; otherwise one raw 32-bit word
};

// The format of a target, or null with `why`.
const TargetFormat* FindTargetFormat(const ColourTarget& t, std::string* why);

// The byte offset of pixel (x, y) from the target's base; false with `why` for a layout the model
// does not lay out.
bool TargetAddress(const ColourTarget& t, const TargetFormat& f, ULONG x, ULONG y, ULONGLONG* offset, std::string* why);

// Packs a colour (four floats or raw words, red first) into the element; `old` keeps the channels
// the write mask leaves.
ULONG PackColour(const ColourTarget& t, const TargetFormat& f, const ULONG rgba[4], ULONG old);
// The element read back as four floats, red first (raw formats: the word in red as a float's bits).
void UnpackColour(const ColourTarget& t, const TargetFormat& f, ULONG element, float rgba[4]);

}  // namespace sim::gpu::draw

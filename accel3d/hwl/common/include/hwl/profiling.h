// The hardware profiling overrides both layers run after a draw's state is written, when
// "HwProfiling" is non-zero: one walk of the two setting words over a family table of writers.
#pragma once
#include "win/types.h"

struct D3dContext;

constexpr ULONG HWL_PROFILE_PIXEL_SLOTS = 16;

struct HwlProfilingTable {
  ULONG ulMaxLevel;  // the largest last-level value a texture clamp takes
  // The state's image of a context register (depth control 512, blend 514, set-up mode 517).
  ULONG (*pfnImage)(D3dContext* context, ULONG reg);
  // Modes 2 and 4: each stream in use written again without its stride.
  void (*pfnStreamsWithoutStride)(D3dContext* context);
  void (*pfnMode7)(D3dContext* context);
  // "HwProfiling" bits 0x10 and 0x20.
  void (*pfnBlendOff)(D3dContext* context);
  void (*pfnColorExport)(D3dContext* context, ULONG flags);
  // Pixel slot with a texture: null resource; sampler rewrite ("HwTProfiling" bits 20-21); size
  // clamp of the resource to 2^levels texels and `levels` as last level.
  void (*pfnNullTexture)(D3dContext* context, ULONG slot);
  void (*pfnSampler)(D3dContext* context, ULONG slot, ULONG tFlags);
  void (*pfnClampTexture)(D3dContext* context, ULONG slot, ULONG levels);
  // Bits 16-19: the built-in pixel program in place of the bound one; 0 where the family has none.
  void (*pfnNullProgram)(D3dContext* context, ULONG flags);
};

// Whether pixel slot `slot` (0-15) of the context has a texture bound.
BOOL bHwlProfileSlotHasTexture(const D3dContext* context, ULONG slot);
void vHwlApplyProfilingOverrides(const HwlProfilingTable* table, D3dContext* context, ULONG flags, ULONG tFlags);

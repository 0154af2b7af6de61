// The constant groups of fixed-function pixel programs both families write: bump-environment
// matrices, luminance, per-stage colours, the texture factor and colour keys, their values from the
// texture-stage state and their SET_ALU_CONST writes at the placements the translator chose.
#pragma once
#include "core/cmdbuf.h"
#include "d3d/d3d_context.h"
#include "win/types.h"

enum HwlFfGroup : ULONG { FFG_BUMP, FFG_LUMINANCE, FFG_STAGE, FFG_TEXFACTOR, FFG_KEY, FFG_GROUPS };
constexpr ULONG HWL_FF_STAGES = 8;

constexpr ULONG ulHwlFfPlacement(ULONG first, ULONG count) { return first | count << 24; }

struct HwlFfConstGroups {
  ULONG aulPlacement[FFG_GROUPS];  // bits 0-7 first ALU constant, bits 24-31 constant count
  FLOAT afBump[HWL_FF_STAGES][4];
  FLOAT afLuminance[HWL_FF_STAGES][4];
  FLOAT afStage[HWL_FF_STAGES][4];
  FLOAT afTexFactor[4];
  FLOAT afKey[HWL_FF_STAGES][4];
};

// A8R8G8B8 to red, green, blue, alpha, each byte / 255.
void vHwlFfColorToFloat4(ULONG colour, FLOAT out[4]);
void vHwlFfFillBumpLuminance(const D3dContext* context, HwlFfConstGroups* groups);
void vHwlFfFillStageColors(const D3dContext* context, HwlFfConstGroups* groups);
void vHwlFfFillTexFactor(const D3dContext* context, HwlFfConstGroups* groups);
// Each bound texture's colour key unpacked in its format; the fourth float 1.0 for a w select of
// constant 1 (5), 0.0 for constant 0 (4). Samplers without a texture keep their values.
void vHwlFfFillColorKeys(const D3dContext* context, HwlFfConstGroups* groups,
                         ULONG (*wSelect)(const SurfRecord* surface));
// One group at its placement (nothing for a count of 0); `count` constants of `values`.
void vHwlFfWriteGroup(CmdBuf* cmdbuf, ULONG placement, const FLOAT* values, ULONG count);
inline ULONG ulHwlFfGroupCount(ULONG placement) { return placement >> 24; }
// All five groups from the stored values: bump, luminance, per-stage, texture factor, colour keys.
void vHwlFfWriteAll(CmdBuf* cmdbuf, const HwlFfConstGroups& groups);
// Tells the fixed-function pixel generator where the groups lie (FFG_* order): each bump constant
// holds both matrix rows (x, y then z, w), each luminance constant its offset and scale in x and y.
struct IlFfPsOptions;
void vHwlFfPlaceOptions(const ULONG* placement, IlFfPsOptions* options);

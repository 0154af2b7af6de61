// The fixed-function pixel IL generator's interface, as the hardware layers call it: the texture-stage
// cascade, the specular add, an alpha step and fog as one IL pixel program.
#pragma once
#include "il/il_buffer.h"
#include "win/types.h"

constexpr ULONG IL_FF_PS_STAGES = 8;
constexpr ULONG IL_FF_PS_STAGE_WORDS = 35;  // the front end's texture-stage block

// Words of a stage block the generator reads (the front end's TssWord numbering).
enum IlFfStageWord : ULONG {
  ILFF_FLAGS = 16,  // effective texture-transform flags (0x100 projected)
  ILFF_COLOR_OP,
  ILFF_COLOR_ARG0,
  ILFF_COLOR_ARG1,
  ILFF_COLOR_ARG2,
  ILFF_ALPHA_OP,
  ILFF_ALPHA_ARG0,
  ILFF_ALPHA_ARG1,
  ILFF_ALPHA_ARG2,
  ILFF_RESULT_ARG,
};

// Bound-texture flags a stage reports (the texture record's flag word).
constexpr ULONG ILFF_TEX_ALPHA = 0x1;  // the texture's alpha feeds the default alpha operation
constexpr ULONG ILFF_TEX_CUBE = 0x4;
constexpr ULONG ILFF_TEX_COLOR_KEY = 0x20;

struct IlFfPsStageTexture {
  ULONG bBound;
  ULONG ulFlags;   // ILFF_TEX_*
  ULONG ulFourcc;  // of the bound texture's pixel format, 0 when none
};

// The hardware layer's state that the generator reads.
struct IlFfPsInput {
  const ULONG (*paulStage)[IL_FF_PS_STAGE_WORDS];  // IL_FF_PS_STAGES blocks
  IlFfPsStageTexture aTexture[IL_FF_PS_STAGES];
  ULONG bSpecularAdd;  // render state 29
  ULONG bColorKey;     // the layer's colour-key enable
};

constexpr ULONG ILFF_FOG_EXP = 1, ILFF_FOG_EXP2 = 2, ILFF_FOG_LINEAR = 3;
constexpr ULONG ILFF_ALPHA_STEP_NONE = 0, ILFF_ALPHA_STEP_SCALE = 1, ILFF_ALPHA_STEP_DERIVATIVE = 2;

// Filled by the hardware layer; the last two words are written by the generator. Constant bases and
// strides are register numbers.
struct IlFfPsOptions {
  ULONG ulInterpolation;  // 2: samples carry bit 24 and coordinates are declared without interpolation
  ULONG ulTexFactorConst;
  BYTE bStageConstBase, bStageConstStride;
  BYTE bBump0Base, bBump0Stride, bBump0ZW;
  BYTE bBump1Base, bBump1Stride, bBump1ZW;
  BYTE bLumBase, bLumStride, bLumZW;
  BYTE bKeyBase, bKeyStride;
  BYTE abReserved[3];
  ULONG bFog;
  ULONG bFogFromPosition;
  ULONG ulFogPositionComponent;  // 2 z, 3 w
  ULONG ulFogMode;               // ILFF_FOG_*
  ULONG ulFogParamConst;
  ULONG ulFogColorConst;
  ULONG bFogCurve;
  ULONG ulAlphaStep;  // ILFF_ALPHA_STEP_*
  ULONG ulAlphaStepConst;
  ULONG ulStagesUsed;  // out
  ULONG ulCoordMask;   // out: TEXCOORD n read, bit n
};

// Writes the IL of the fixed-function pixel program of up to `stages` texture stages into `buffer`
// from word 0 and sets its used count. `stageState` is an IlFfPsInput. A buffer that cannot hold the
// program gets none (used 0).
void vIlBuildFixedPixelShader(const void* stageState, ULONG stages, IlFfPsOptions* options, IlTokenBuffer* buffer);

// The fixed-function vertex translator: the usage map of a declaration, the program key and the IL
// program of the fixed-function vertex state.
#pragma once
#include "il/il_buffer.h"
#include "win/types.h"

constexpr DWORD IL_FF_KEY_WORDS = 22;
constexpr DWORD IL_USAGE_MAP_WORDS = 19;

// Register references: number (bits 0-15), IL register type (16-23), constant marker (30-31).
constexpr DWORD IlRef(DWORD type, DWORD number) { return type << 16 | (number & 0xFFFF); }
constexpr DWORD IL_REF_ONE = 1u << 30;   // reads 1.0 in every component
constexpr DWORD IL_REF_ZERO = 2u << 30;  // reads 0.0 in every component

// Usage map words: 0 flags, then the input references.
enum IlUsageMapWord : DWORD {
  UM_FLAGS = 0,
  UM_POSITION0,
  UM_BLENDWEIGHT,
  UM_BLENDINDICES,
  UM_NORMAL0,
  UM_PSIZE,
  UM_COLOR0,
  UM_COLOR1,
  UM_FOG,
  UM_POSITION1,
  UM_NORMAL1,
  UM_TEXCOORD0,
};
static_assert(UM_TEXCOORD0 + 8 == IL_USAGE_MAP_WORDS);
constexpr DWORD UMF_NORMAL0 = 0x1, UMF_POSITION1 = 0x2, UMF_NORMAL1 = 0x4, UMF_PSIZE = 0x8, UMF_COLOR0 = 0x10;
constexpr DWORD UMF_COLOR1 = 0x20, UMF_FOG = 0x40, UMF_UNTRANSFORMED = 0x80, UMF_BLENDINDICES = 0x1000;
constexpr DWORD UMF_PER_STAGE = 0x1000000;

// Key words.
enum IlFfKeyWord : DWORD { FFK_FEATURES = 0, FFK_TEXCOORD0 = 2, FFK_LIGHT0 = 10, FFK_FOG = 18, FFK_BLEND_COUNT = 19,
                           FFK_STAGES = 20, FFK_MATERIAL = 21 };
constexpr DWORD FFK_LIGHTING = 0x2, FFK_EYE_POSITION = 0x4, FFK_EYE_VECTOR = 0x10, FFK_EYE_NORMAL = 0x20;
constexpr DWORD FFK_NORMALIZE = 0x40, FFK_LOCAL_VIEWER = 0x80, FFK_SPECULAR = 0x100, FFK_COLOR_VERTEX = 0x200;
constexpr DWORD FFK_DIFFUSE_OUT = 0x400, FFK_SPECULAR_OUT = 0x800, FFK_VERTEX_FOG = 0x1000, FFK_RANGE_FOG = 0x2000;
constexpr DWORD FFK_POINT_SCALE = 0x4000, FFK_BLEND = 0x8000, FFK_TWEEN = 0x10000, FFK_INDEXED = 0x20000;
constexpr DWORD FFK_TEX_TRANSFORM = 0x40000, FFK_TEX_GEN = 0x80000, FFK_COLOR0 = 0x100000, FFK_COLOR1 = 0x200000;
constexpr DWORD FFK_MATERIAL_AMBIENT = 0x400000, FFK_MATERIAL_DIFFUSE = 0x800000, FFK_NORMAL = 0x1000000;
constexpr DWORD FFK_ZERO_BLEND = 0x2000000, FFK_SPECULAR_FOG = 0x4000000, FFK_PASS_THROUGH = 0x8000000;
constexpr DWORD FFK_POINT_LIST = 0x10000000, FFK_TWO_STEP = 0x20000000, FFK_TRANSFORM = 0x40000000;
constexpr DWORD FFK_PER_STAGE = 0x80000000;

// The context state the key depends on, gathered by the front end.
struct FfKeyState {
  DWORD ulFogEnable;       // render state 28
  DWORD ulSpecular;        // 29
  DWORD ulTableFog;        // 35
  DWORD ulRangeFog;        // 48
  DWORD ulLighting;        // 137
  DWORD ulVertexFogMode;   // 140
  DWORD ulColorVertex;     // 141
  DWORD ulLocalViewer;     // 142
  DWORD ulNormalize;       // 143
  DWORD aulMaterialSource[4];  // ambient (147), diffuse (145), specular (146), emissive (148)
  DWORD ulVertexBlend;     // 151
  DWORD ulPointScale;      // 157
  DWORD ulIndexedBlend;    // 167
  DWORD ulPrimitiveKind;
  DWORD ulActiveStages;
  DWORD aulCoordIndex[8];     // each stage's coordinate index word (generation in bits 16 and above)
  DWORD aulTransformCount[8];  // each stage's effective texture-transform count
  DWORD aulProjected[8];
  DWORD ulSoftwareWord;        // 1 while drawing through the software path's untransformed mode
  DWORD aulLightKind[8];       // 0 off, else the light type (1 point, 2 spot, 3 directional)
  DWORD abFalloffOne[8];       // a spot light's falloff is exactly 1.0
};

// The generator record, one per context.
struct FfVertexGen {
  DWORD aulKey[IL_FF_KEY_WORDS];
  const void* pDeclaration;
  DWORD aulUsageMap[IL_USAGE_MAP_WORDS];
  DWORD ulFogToFogX;    // fog written to FOG x instead of SECCOLOR w
  DWORD ulProjected;    // projected coordinates
  DWORD ulWriteAllTex;  // write all four texture-coordinate components
  DWORD ulOutput, ulP, ulN, ulDiffuse, ulSpecularAcc, ulL, ulA, ulE, ulT, ulW, aulLightTemp[3], ulLit, ulProj;
  DWORD aulMaterial[4];  // ambient, diffuse, specular, emissive sources
  DWORD ulFogInput;
  DWORD ulCoordSource;
  DWORD bPointSizeWritten;
};

// Usage map of a declaration's elements (a VsDeclObject); the per-set words may be null.
void vIlMapDeclUsages(DWORD* pulPerSet, DWORD* pulUsageMap, const void* pDeclaration);
// Zeroes and fills the key from the caller's declaration flags, the gathered state and the per-set words.
void vIlFfBuildKey(DWORD flCaller, DWORD* pulKey, const FfKeyState* pState, const DWORD* pulPerSet);
// Zeroes and fills the key from the context's state (the front end gathers it).
void vIlBuildFixedVertexKey(DWORD flCaller, DWORD* pulKey, const void* pContext, const DWORD* pulPerSet);
// The default register references of the generator.
void vIlInitFixedVertexState(FfVertexGen* pGen);
// Writes the program of the generator's key. FALSE, with no program, when the buffer could not hold it.
BOOL vIlBuildFixedVertexShader(FfVertexGen* pGen, const void* pDeclaration, IlTokenBuffer* pBuffer);

// Fixed-function vertex programs: the state record that names one, the cache of those built, and the
// upload of the fixed-function constants into the engine's float constant file.
#pragma once
#include "core/numeric.h"
#include "il/il_fixed_vertex.h"
#include "win/types.h"

struct D3dContext;
struct VsDeclObject;
struct SwvDeclLink;
struct SwvProgramLink;

// Fixed-function dirty bits: the context's transform-and-lighting bits, gathered at make-current into
// the pipeline's first accumulated dirty word, which the fixed-function steps read and clear.
constexpr DWORD SWV_FFD_LIGHTING_ANY = 0x4229, SWV_FFD_LIGHTING_CLEAR = 0x4029, SWV_FFD_FOG = 0x2,
                SWV_FFD_LIGHTS = 0x8, SWV_FFD_TWEEN = 0x10, SWV_FFD_VIEW = 0x200, SWV_FFD_PROJECTION = 0x400,
                SWV_FFD_TEXTURE = 0x800, SWV_FFD_MATRICES = 0x3600, SWV_FFD_MATERIAL = 0x4000,
                SWV_FFD_POINT_SIZE = 0x100000, SWV_FFD_SELECT = 0x161180BB;
// Second dirty word.
constexpr DWORD SWV_FF2_WVP = 0x1, SWV_FF2_BLEND = 0x2, SWV_FF2_PROJECTION = 0x4;

// Constant registers of the generated programs.
constexpr DWORD SWV_FFC_CONSTANTS = 0, SWV_FFC_AMBIENT = 1, SWV_FFC_MATERIAL = 2, SWV_FFC_FOG = 6,
                SWV_FFC_POINT = 7, SWV_FFC_WVP = 8, SWV_FFC_PROJECTION = 12, SWV_FFC_BLEND = 16,
                SWV_FFC_NORMAL = 92, SWV_FFC_TWEEN = 167, SWV_FFC_TEXTURE = 168, SWV_FFC_LIGHTS = 200,
                SWV_FFC_LIGHT_REGS = 7;

struct SwvFfState {
  FfVertexGen gen;  // the 22-word key first, then the declaration and its 19 description words
  void* pvCache;    // HashCache of programs by key; null under "SoftVAPDbgDis" bit 1
  SwvProgramLink* pCurrent;
  DWORD ulSecondDirty;
  // Gathered from the context's world and texture-transform masks at make-current.
  DWORD aulBlendDirty[2];  // blend matrices 0-31, 32-63
  DWORD ulTextureDirty;
  Matrix4 viewProjection;
  Matrix4 inverseViewProjection;
  // The draw's declaration object and its engine element list, set by the draw set-up.
  const VsDeclObject* pDeclaration;
  const SwvDeclLink* pDeclLink;
};

DWORD dSwvInitFixedFunctionCache(D3dContext* pContext);
void vSwvReleaseFixedFunction(D3dContext* pContext);
DWORD dSwvSelectProgram(D3dContext* pContext, SwvProgramLink** ppProgram);
DWORD dSwvUpdateConstants(D3dContext* pContext);
// Frees a cached program's output declaration and releases its record; null links are ignored.
LONG lSwvFfProgramEvict(SwvProgramLink* pLink, D3dContext* pContext);
// Scale and bias of a spot light's cone (full angles in radians).
void vSwvSpotValues(float fTheta, float fPhi, float* pfScale, float* pfBias);

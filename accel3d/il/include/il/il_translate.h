// Translators of Direct3D vertex and pixel shaders to IL token streams.
#pragma once
#include "il/il_buffer.h"
#include "win/types.h"

// A shader's tokens as its object stores them: the version token first, the end token last.
struct IlShaderCode {
  ULONG cjSize;          // bytes of tokens, the end token included
  const DWORD* pTokens;
};

// Vertex translation options, one per hardware shader slot of a context.
struct IlVsOptions {
  ULONG ulFogDest;         // working: the current instruction writes the fog folded into the specular w
  ULONG ulVersion;         // out: the shader's version token
  ULONG ulWrittenOutputs;  // out: IL_VS_WROTE_*
  ULONG ulFogOwnOutput;    // in: 1 the fog goes to FOG, 0 it is folded into the specular colour's w
  ULONG ulDeviceValue;     // in: not read by the translator
  ULONG ulOptionBits;      // in: IL_VS_OPT_*
  ULONG ulPointSizeOutputs;  // out: IL_VS_PSIZE_*
};
static_assert(sizeof(IlVsOptions) == 28);
static_assert(offsetof(IlVsOptions, ulFogOwnOutput) == 12);
static_assert(offsetof(IlVsOptions, ulPointSizeOutputs) == 24);

constexpr ULONG IL_VS_WROTE_FOG_IN_SPECULAR = 0x1;
constexpr ULONG IL_VS_WROTE_SPECULAR = 0x2;
constexpr ULONG IL_VS_OPT_SPLIT_MAD = 0x1;
constexpr ULONG IL_VS_OPT_POINT_SIZE_55 = 0x2;
constexpr ULONG IL_VS_PSIZE_SPRITE = 0x1;
constexpr ULONG IL_VS_PSIZE_55 = 0x2;

// 1 on success with cUsed set; 0 when growing the buffer failed or the tokens are malformed.
// The buffer must already hold an allocation.
DWORD dIlTranslateVertexShader(const IlShaderCode* pShader, IlVsOptions* pOptions, IlTokenBuffer* pBuffer);

// A constant that a pixel program step reads: register base + stride × stage, and a component flag.
struct IlPsConstRef {
  BYTE base;
  BYTE stride;
  BYTE flag;  // bump rows: read z, w; luminance: read w and z
  BYTE reserved;
};

constexpr ULONG IL_PS_MAX_COISSUE = 32;
constexpr ULONG IL_PS_IF_STACK = 64;
constexpr ULONG IL_PS_INPUT_SLOTS = 18;  // 0 and 1 the colours, n + 2 texture coordinate n

// Pixel translation state, one per hardware shader slot: the caller fills the inputs, the translator
// zeroes and uses the working part.
struct IlPsState {
  // ---- inputs: sampling (bit n per sampler or coordinate n) ----
  ULONG ulCompareMask;      // samples become opcode 141
  ULONG ulAltSampleMask;    // samples become opcode 199
  ULONG ulCubeMask;         // declaration dimension of shaders below 2.0
  ULONG ulCompareDeclMask;  // declaration dimension 6
  ULONG ulAltCoordMask;     // declaration bit 28
  ULONG ulThirdMask;        // declaration bit 29
  ULONG ulProjectedMask;    // shaders up to 1.3: coordinate n is divided by its w
  ULONG ulColorKeyMask;
  IlPsConstRef colorKey;    // key constant of sampler s: base + stride × (s / 4)
  // ---- inputs: interpolation: 0 follow the shader, 1 and 2 override ----
  ULONG ulInterpolation;
  // ---- inputs: legacy ----
  BYTE bLegacyFlags;  // IL_PS_TEXCOORD_KEEP_W
  BYTE bKeepDefs;     // 0 drops the shader's def instructions
  BYTE reserved0[2];
  // ---- inputs: bump environment ----
  IlPsConstRef bumpRow[2];
  IlPsConstRef luminance;
  // ---- inputs: closing steps ----
  ULONG ulAlphaSmooth;       // IL_PS_SMOOTH_*
  ULONG ulAlphaSmoothConst;
  ULONG ulAlphaTest;
  ULONG ulAlphaTestEnableBool;
  ULONG ulAlphaTestEqualBool;
  ULONG ulAlphaTestConst;    // x pass, y fail, z sign, w reference
  ULONG ulFog;
  ULONG ulFogDynamic;
  ULONG ulFogMode;           // IL_PS_FOG_*
  ULONG ulFogParamConst;     // x end, y 1/(end - start), z density, w scale
  ULONG ulFogColorConst;
  ULONG ulFogModeBools[4];   // dynamic mode: one boolean per fog mode
  ULONG ulFogFromPosition;
  ULONG ulFogPositionComponent;
  ULONG ulFogCurve;
  ULONG ulCoverageFlag;
  ULONG ulColorConvMask[2];  // colour outputs whose x holds a packed colour
  // ---- working ----
  DWORD dwVersion;
  BYTE bMainEnded;
  BYTE bDepthWritten;
  BYTE reserved1[2];
  ULONG ulTexCoordCount, ulTexCoordMask;
  ULONG ulSamplerCount, ulSamplerMask;
  struct {
    USHORT number;
    USHORT type;
  } inputs[IL_PS_INPUT_SLOTS];
  BYTE texRemapped[8];  // texture register n lives in TEMP n + 6
  ULONG coIssue[IL_PS_MAX_COISSUE][2];  // word offsets of the two instructions of each pair
  ULONG ulCoIssueCount, ulCoIssuePos;
  ULONG ulColorOutMask;
  ULONG bumpStages[4];
  ULONG ulBumpStageCount;
  struct {
    DWORD inverted;
    DWORD boolRegister;
  } ifStack[IL_PS_IF_STACK];
  ULONG ulIfDepth;
  ULONG ulFogInputType, ulFogInputNumber;
  ULONG ulInputMask;  // colour input slots marked by the pre-scan
};

constexpr BYTE IL_PS_TEXCOORD_KEEP_W = 0x1;
constexpr ULONG IL_PS_SMOOTH_OFF = 0;
constexpr ULONG IL_PS_SMOOTH_DERIVATIVE = 1;
constexpr ULONG IL_PS_SMOOTH_SCALE = 2;    // first sub-mode
constexpr ULONG IL_PS_SMOOTH_PATTERN = 3;  // second sub-mode: screen pattern, reads the position
constexpr ULONG IL_PS_FOG_NONE = 0;
constexpr ULONG IL_PS_FOG_EXP = 1;
constexpr ULONG IL_PS_FOG_EXP2 = 2;
constexpr ULONG IL_PS_FOG_LINEAR = 3;

constexpr DWORD IL_PS_OK = 0;
constexpr DWORD IL_PS_NO_MEMORY = 1;
constexpr DWORD IL_PS_MALFORMED = 2;

// Fills the pixel opcode table; idempotent.
void vIlInitPixelOpTable();
// IL_PS_OK with cUsed set, IL_PS_NO_MEMORY when growing failed, IL_PS_MALFORMED for a bad stream.
DWORD dIlTranslatePixelShader(ULONG cjSize, const DWORD* pTokens, IlPsState* pState, IlTokenBuffer* pBuffer);

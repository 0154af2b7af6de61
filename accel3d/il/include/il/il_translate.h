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

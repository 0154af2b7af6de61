// The fixed-function vertex translator: the program key and the IL program of the fixed-function vertex
// state. Declared here for the software vertex engine; the translator's own work defines them.
#pragma once
#include "il/il_buffer.h"
#include "win/types.h"

constexpr DWORD IL_FF_KEY_WORDS = 22;
constexpr DWORD IL_USAGE_MAP_WORDS = 19;

struct FfVertexGen;  // one per context, at a fixed place of the context record

// Usage map of a declaration's elements; the per-set words may be null.
void vIlMapDeclUsages(DWORD* pulPerSet, DWORD* pulUsageMap, const void* pDeclaration);
// Zeroes and fills the key from the caller's declaration flags, the context state and the per-set words.
void vIlBuildFixedVertexKey(DWORD flCaller, DWORD* pulKey, const void* pContext, const DWORD* pulPerSet);
// The default register references of the generator.
void vIlInitFixedVertexState(FfVertexGen* pGen);
// Writes the program of the generator's key into a buffer of at least its first allocation.
void vIlBuildFixedVertexShader(FfVertexGen* pGen, const void* pDeclaration, IlTokenBuffer* pBuffer);

// The growable buffer that the shader translators write IL token streams into.
#pragma once
#include <cstddef>

#include "win/types.h"

// One per D3D context for generated fixed-function programs, one per shader slot of a hardware layer.
// The stream always starts at pBegin; a writer keeps its own write pointer and stores it back into
// cUsed (in words) when it ends or grows.
struct IlTokenBuffer {
  DWORD* pBegin;  // null before the first allocation
  DWORD* pEnd;    // one byte past the allocation
  ULONG cUsed;    // words that hold the finished stream
};
static_assert(sizeof(IlTokenBuffer) == 12);
static_assert(offsetof(IlTokenBuffer, pEnd) == 4);
static_assert(offsetof(IlTokenBuffer, cUsed) == 8);

constexpr ULONG IL_BUFFER_GROWTH = 65516;   // bytes added by every growth
constexpr ULONG IL_BUFFER_RESERVE = 1024;   // bytes a writer keeps free before each instruction
constexpr ULONG IL_TOKEN_POOL_TAG = 0x4E595A44;  // "DZYN"

// Clears the buffer and makes its first allocation. 1, or 0 when the allocation fails.
BOOL bIlBufferInit(IlTokenBuffer* pBuffer);
// Grows the block by IL_BUFFER_GROWTH bytes, keeping cUsed words. 1, or 0 with the buffer unchanged.
BOOL bIlBufferGrow(IlTokenBuffer* pBuffer);
// Grows when fewer than IL_BUFFER_RESERVE bytes remain after *ppWrite; *ppWrite keeps its word offset.
BOOL bIlBufferReserve(IlTokenBuffer* pBuffer, DWORD** ppWrite);

// The Direct3D usage of an exported vertex output, with its usage index in *pIndex.
ULONG ulIlMapRegister(ULONG packed, ULONG version, ULONG* pIndex, ULONG semanticKind);

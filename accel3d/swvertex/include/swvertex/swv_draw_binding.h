// A program's binding to the draw's declaration, as far as the execution context reads it so far.
#pragma once
#include "swvertex/swv_program.h"

struct SwvBoundVariant {
  DWORD aulWords0[41];
  const SwvCompiledVariant* pCompiled;  // word 41
  const void* pDeclaration;
  DWORD ulReserved;
};
static_assert(sizeof(SwvBoundVariant) == 44 * 4 && offsetof(SwvBoundVariant, pCompiled) == 41 * 4);

// The draw record: run parameter word 3 points at it.
struct SwvDrawRecord {
  DWORD aulWords0[22];
  SwvBoundVariant* apBound[4];  // words 22-25, one per variant
  DWORD aulWords26[36];
};
static_assert(sizeof(SwvDrawRecord) == 62 * 4 && offsetof(SwvDrawRecord, apBound) == 22 * 4);

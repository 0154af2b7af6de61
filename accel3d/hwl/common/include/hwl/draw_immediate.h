// The immediate-index draw of both layers: indices read on the CPU and copied into
// DRAW_INDEX_IMMEDIATE packets sized from the buffer's room, with instances batched by the step
// rates of the instanced streams. Each family gives its primitive types and stream re-pointing.
#pragma once
#include "win/types.h"

struct D3dContext;

struct HwlImmediateFamily {
  const ULONG* pulPrimTypes;  // by draw kind
  ULONG (*pfnInstances)(const D3dContext*);
  void (*pfnOffsetInstances)(D3dContext*, ULONG firstInstance);
  void (*pfnRestoreInstances)(D3dContext*);
};

// Always 0: a draw whose index data cannot be read whole, or locked, writes nothing.
HRESULT dHwlDrawImmediate(const HwlImmediateFamily& family, D3dContext* context, ULONG kind, ULONG primitives);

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
  // A draw too big for the open buffer goes as whole draws in instance groups, or one instance a
  // packet; never as pieces that each carry every instance.
  bool bWholeDrawGroups = false;
};

// Always 0: a draw whose index data cannot be read whole, or locked, writes nothing.
HRESULT dHwlDrawImmediate(const HwlImmediateFamily& family, D3dContext* context, ULONG kind, ULONG primitives);

// The edge-flag lines of kind 1 with a fill mode that is not solid: the flagged edges of each
// triangle copied as line vertices into stream 0's ring and drawn as a generated line list.
struct HwlEdgeFlagFamily {
  ULONG* (*pfnStream0Fetch)(D3dContext*);  // stream 0's fetch-resource words, rewritten and put back
  const ULONG* (*pfnRegs256)(D3dContext*);   // the images of registers 256-258
  void (*pfnEmitStream0)(D3dContext*, ULONG handle, const ULONG* descriptor);
  HRESULT(APIENTRY* pfnDrawAuto)(D3dContext*, ULONG kind, ULONG primitives, ULONG count);
};
// Always 0: nothing is written when the index data, the streams or the ring cannot be locked.
HRESULT dHwlDrawEdgeFlagLines(const HwlEdgeFlagFamily& family, D3dContext* context, ULONG primitives);

// Family-6 draw tables and draw emitters: the tables validation installs, and the emitters their
// entries hold. Every entry answers 0; a draw that cannot be made writes nothing.
#pragma once
#include "d3d/d3d_context.h"
#include "win/types.h"

struct Hwl6ContextState;

constexpr ULONG HWL6_PKT_PRIM_TYPE = 0xC0016800;  // SET_CONFIG_REG, 0x256, type
constexpr ULONG HWL6_PRIM_TYPE_REG = 0x256;
constexpr ULONG HWL6_PKT_INDEX_TYPE = 0xC0002A00;
constexpr ULONG HWL6_PKT_NUM_INSTANCES = 0xC0002F00;
constexpr ULONG HWL6_PKT_DRAW_INDEX = 0xC0032B00;
constexpr ULONG HWL6_PKT_DRAW_AUTO = 0xC0012D00;
constexpr ULONG HWL6_PKT_DRAW_IMMEDIATE = 0xC0002E00;  // | (payload dwords - 1) << 16
constexpr ULONG HWL6_PRIM_QUADS = 19;
constexpr ULONG HWL6_RELOC_INDEX_LOW = 18, HWL6_RELOC_INDEX_HIGH = 96;

extern const ULONG kHwl6PrimTypeTable[13];

enum Hwl6DrawTableId : ULONG {
  HWL6_TABLE_SOLID_IMM,
  HWL6_TABLE_SOLID_BUF,
  HWL6_TABLE_WIRE_IMM,
  HWL6_TABLE_WIRE_BUF,
  HWL6_TABLE_TESS_BUF,  // the three tessellation tables are one run
  HWL6_TABLE_TESS_IMM,
  HWL6_TABLE_TESS_ADAPTIVE,
  HWL6_TABLE_NULL,
  HWL6_TABLE_NO_STREAMS,
  HWL6_TABLES
};
extern const PFN_D3D_DRAW kHwl6DrawTables[HWL6_TABLES][13];
// The tables by name.
using Hwl6DrawTable = const PFN_D3D_DRAW[13];
inline Hwl6DrawTable& Hwl6DrawSolidImm = kHwl6DrawTables[HWL6_TABLE_SOLID_IMM];
inline Hwl6DrawTable& Hwl6DrawSolidBuf = kHwl6DrawTables[HWL6_TABLE_SOLID_BUF];
inline Hwl6DrawTable& Hwl6DrawWireImm = kHwl6DrawTables[HWL6_TABLE_WIRE_IMM];
inline Hwl6DrawTable& Hwl6DrawWireBuf = kHwl6DrawTables[HWL6_TABLE_WIRE_BUF];
inline Hwl6DrawTable& Hwl6DrawTessBuf = kHwl6DrawTables[HWL6_TABLE_TESS_BUF];
inline Hwl6DrawTable& Hwl6DrawTessImm = kHwl6DrawTables[HWL6_TABLE_TESS_IMM];
inline Hwl6DrawTable& Hwl6DrawTessAdaptive = kHwl6DrawTables[HWL6_TABLE_TESS_ADAPTIVE];
inline Hwl6DrawTable& Hwl6DrawNull = kHwl6DrawTables[HWL6_TABLE_NULL];
inline Hwl6DrawTable& Hwl6DrawNoStreams = kHwl6DrawTables[HWL6_TABLE_NO_STREAMS];

extern "C" {
HRESULT APIENTRY dHwl6DrawNothing(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
HRESULT APIENTRY dHwl6DrawAuto(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
HRESULT APIENTRY dHwl6DrawBufferIndexed(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
HRESULT APIENTRY dHwl6DrawTessAuto(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
HRESULT APIENTRY dHwl6DrawTessBufferIndexed(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
HRESULT APIENTRY dHwl6DrawImmediate(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
HRESULT APIENTRY dHwl6DrawEdgeFlagLines(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
HRESULT APIENTRY dHwl6DrawTessAdaptive(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
}
void vHwl6SelectDrawTables(D3dContext* context, Hwl6ContextState* state);
void vHwl6DrawNullTriangle(D3dContext* context);
// Re-points the per-instance streams to the instances already drawn, and back to instance 0.
void vHwl6StreamsOffsetInstances(D3dContext* context, ULONG instancesDone);
void vHwl6StreamsRestoreInstances(D3dContext* context);

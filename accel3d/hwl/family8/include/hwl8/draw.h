// Family-8 draw tables and draw emitters: the table installed at the end of validation, the four
// emitters its entries hold, and the re-pointing of instanced streams between groups of instances.
#pragma once
#include "d3d/d3d_context.h"
#include "win/types.h"

struct HwlContextState;

// Packet headers of a draw piece.
constexpr ULONG HWL8_PKT_PRIM_TYPE = 0xC0016800;  // SET_CONFIG_REG, 0x256, type
constexpr ULONG HWL8_PRIM_TYPE_REG = 0x256;
constexpr ULONG HWL8_PKT_INDEX_TYPE = 0xC0002A00;
constexpr ULONG HWL8_PKT_NUM_INSTANCES = 0xC0002F00;
constexpr ULONG HWL8_PKT_DRAW_AUTO = 0xC0012D00;
constexpr ULONG HWL8_PKT_DRAW_INDEX = 0xC0032B00;
constexpr ULONG HWL8_PKT_DRAW_IMMEDIATE = 0xC0002E00;  // | (payload dwords - 1) << 16
constexpr ULONG HWL8_PRIM_QUADS = 19;
// Vertex stream i is fetched through resource slot 992 + i; the device core's resource writer takes the
// stream index and adds this base itself.
constexpr ULONG HWL8_STREAM_RESOURCE_BASE = 992;
constexpr ULONG HWL8_RELOC_INDEX_LOW = 18, HWL8_RELOC_INDEX_HIGH = 96;
// Limits of the immediate path: dwords of a buffer it considers, and those kept for the preamble.
constexpr ULONG HWL8_IMMEDIATE_WINDOW = 16386, HWL8_DRAW_PREAMBLE = 10;

// The primitive-type value of each draw kind; entry 12 is 0.
extern const ULONG kHwl8PrimTypeTable[13];

// The six tables, in this order in one block: each Buf table lies 13 entries after its partner.
extern const PFN_D3D_DRAW kHwl8DrawTables[6][13];
enum Hwl8DrawTableId : ULONG {
  HWL8_TABLE_SOLID,
  HWL8_TABLE_SOLID_BUF,
  HWL8_TABLE_WIRE,
  HWL8_TABLE_WIRE_BUF,
  HWL8_TABLE_NULL,
  HWL8_TABLE_NO_STREAMS,
};

// Installs the current and the system-memory-index tables of the context.
void vHwl8SelectDrawTable(D3dContext* context, HwlContextState* state);

extern "C" {
HRESULT APIENTRY dHwl8DrawAuto(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
HRESULT APIENTRY dHwl8DrawIndexBuffer(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
HRESULT APIENTRY dHwl8DrawImmediate(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
HRESULT APIENTRY dHwl8DrawEdgeFlagLines(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
}

// Re-emits the instanced streams' fetch descriptors with their base moved to a first instance, and
// back to instance 0.
void vHwl8OffsetInstancedStreams(D3dContext* context, ULONG firstInstance);
void vHwl8RestoreInstancedStreams(D3dContext* context);

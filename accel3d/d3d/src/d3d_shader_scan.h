// What the vertex and pixel shader objects share: the per-creation scratch tables of constant
// definitions, the definition-list builder, the bounded token scans and the constant store.
#pragma once
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "win/types.h"

struct AllocRecord;

struct ShaderDefEntry {
  BYTE bPresent;
  const ULONG* pValues;  // inside the token stream being created
};
// One per creation call (a device's contexts may create shaders at the same time on other devices).
struct ShaderDefScratch {
  ShaderDefEntry Float[VS_FLOAT_REGS];
  ShaderDefEntry Int[VS_INT_REGS];
  ShaderDefEntry Bool[VS_BOOL_REGS];
  ULONG ulFloat, ulInt, ulBool;
};

// A zero-filled scratch record, or null.
ShaderDefScratch* pShaderScratchAlloc();
// Enters a register once; a later definition of the same register replaces the values.
void vScratchEnter(ShaderDefEntry* table, ULONG reg, ULONG* count, const ULONG* values);
// Ranges (merged runs of one kind) then values, for registers below the class limits.
HRESULT dShaderBuildConstDefs(const ShaderDefScratch* scratch, const ULONG limits[3], ConstDefs* defs);

// Scans a vertex shader's token copy (rewriting opcodes 78 and 79 from 2.0 on); D3DERR_INVALIDCALL for
// a stream without end token, an instruction past the end, or counts or registers past the tables.
HRESULT dVsTokenScan(VsObject* shader, ShaderDefScratch* scratch);
// The pixel shader scan over its stored copy; `centroid` rewrites version-2 declarations in place.
HRESULT dPsTokenScan(PsObject* shader, ShaderDefScratch* scratch, const ULONG counts[3], BOOL centroid);

// One constant class as the shared store sees it.
struct ConstStoreDesc {
  ConstRange* pRanges;
  ULONG* pulRangeCount;
  ULONG ulLimit;
  BYTE* pShadow;
  ULONG* pulHighest;  // null: no tracking (a full list collapses to the whole class)
  ULONG ulRegisters;
  ULONG ulBytesPerRegister;
  // The layers' (first, count) upload list of D3dConstState the change is also entered in; null: none.
  ULONG (*paulUploadRanges)[2] = nullptr;
  ULONG* pulUploadRangeCount = nullptr;
};
// S_OK when the values changed (or were not stored), S_FALSE when they equal the shadow.
HRESULT dConstStoreUpdate(ConstStoreDesc* desc, ULONG first, D3dContext* context, USHORT kind, ULONG count,
                          const BYTE* values);
// The video-memory kinds a caller of pPvsBufferAlloc with an allocation record accepts.
constexpr ULONG PVS_BUFFER_NONLOCAL = 0x1, PVS_BUFFER_LOCAL = 0x2;
// A buffer of 16-byte registers: in video memory when a record is given, the flags accept a kind and
// its cap leaves room, else in kernel memory, which a given record then describes.
PVOID pPvsBufferAlloc(ULONG registers, D3dContext* context, AllocRecord* record, ULONG flags);

// Family-6 fetch programs: the GPU subroutine a vertex shader calls to load the declared elements
// from their streams, written by the layer in the GPU's words. Each declaration carries three
// variants: plain, instanced and tessellation.
#pragma once
#include <cstddef>

#include "core/alloc.h"
#include "d3d/d3d_shaders.h"
#include "hwl/fetch_common.h"
#include "win/types.h"

struct D3dContext;
struct DeviceRecord;

constexpr ULONG HWL6_FETCHES_PER_CLAUSE = 8;
constexpr ULONG HWL6_DIVIDE_SLOTS = 15;
constexpr ULONG HWL6_ALU_CLAUSE_SLOTS = 128;
constexpr ULONG HWL6_CF_RETURN = 0x8A000000;
constexpr ULONG HWL6_CF_ALU = 0xA0000000;
constexpr ULONG HWL6_CF_FETCH = 0x81000000;
constexpr ULONG HWL6_FETCH_BUFFER_BASE = 160;  // buffer id of stream 0
// The scratch areas of the context state the program is assembled in (bytes).
constexpr ULONG HWL6_FETCH_CF_BYTES = 512, HWL6_FETCH_ALU_BYTES = 1024, HWL6_FETCH_FETCH_BYTES = 7680;

enum Hwl6FetchVariant : ULONG { FETCH6_PLAIN, FETCH6_INSTANCED, FETCH6_TESS, FETCH6_VARIANTS };

struct Hwl6FetchProgram {
  AllocRecord Alloc;  // its CPU address is non-zero while the program exists
  LONG alDivider[2];  // -1 unused
  ULONG ulGpuAddr8;   // GPU address >> 8
  ULONG ulZero;
  ULONG ulCfSize8;    // sizes and ends in 8-byte units
  ULONG ulTotal8;
  ULONG ulAluEnd8;
  ULONG ulDividedOrExtra;  // divided streams (plain, instanced) or extra registers (tessellation)
  const VsObject* pBuiltFor;
  BYTE abReserved[192 - sizeof(AllocRecord) - 8 * 4 - sizeof(void*)];
};
static_assert(sizeof(Hwl6FetchProgram) == 192);

// The layer's part of a VsDeclObject.
struct Hwl6DeclHw {
  Hwl6FetchProgram aVariant[FETCH6_VARIANTS];
  ULONG ulInstancing;  // 1 while the instanced variant is in use (set by validation)
  ULONG aulStreamWord[HWL_FETCH_STREAMS];  // mode | step rate << 2; below 4 not instanced
  LONG alDivider[2];
  ULONG ulAluStreams;
  ULONG aulAluSlot[HWL_FETCH_STREAMS];  // mode 3: the ALU slot register of the stream
};
constexpr ULONG HWL6_DECL_OBJECT_BYTES = ulD3dObjectBytes<Hwl6DeclHw, VsDeclObject>();
inline Hwl6DeclHw* pHwl6Decl(VsDeclObject* decl) { return pD3dHwPart<Hwl6DeclHw>(decl); }

// 0, 0x8876017C without memory, 0x88760827 when it cannot be mapped, 0x8876086C for a declaration
// the program cannot hold; on failure the variant has no program.
HRESULT dHwl6BuildFetchProgram(D3dContext* context, VsDeclObject* decl, ULONG variant);
// The tessellation variant for the vertex shader's inputs; nothing when it was built for that shader.
HRESULT dHwl6BuildTessFetchProgram(D3dContext* context, VsDeclObject* decl, const VsObject* vs, ULONG variant);
BOOL bHwl6UpdateInstancingModes(D3dContext* context, VsDeclObject* decl);
void vHwl6FetchGroups(D3dContext* context, const VsDeclObject* decl, ULONG* items, BOOL force);
// One fetch instruction (four words) and the 15-slot ALU divide of an instance index (returns 15).
void ulHwl6EmitFetch(ULONG* slot, const VsElement& element, ULONG item, ULONG destination, BOOL bySemantic,
                     ULONG selectMask, ULONG sourceRegister, ULONG sourceComponent);
ULONG ulHwl6EmitInstanceDivide(const DeviceRecord* device, ULONG* slots, ULONG reg, ULONG stepRate);
// The variant a draw of the declaration uses: the instanced one while the declaration is marked
// instanced and the context asks for it (per-draw flag bit 3), else the tessellation one in
// tessellation mode when it exists, else the plain one. It may hold no program.
const Hwl6FetchProgram* pHwl6ChosenFetchProgram(const D3dContext* context, const VsDeclObject* decl);
// The chosen variant's words as the context-register images: 567 its first word, 550-553 its
// control-flow size, total, ALU end and divided-stream (or extra-register) count, 680-681 its two
// dividers.
void vHwl6CopyFetchProgramWords(const Hwl6FetchProgram* program, ULONG* ctxRegs);
// The fetch program of the context's current declaration (the variant the draw uses): its start word
// and allocation handle; FALSE without one.
BOOL bHwl6FetchProgramStart(D3dContext* context, ULONG* start, ULONG* hAlloc);
// Slot 65's part: every variant that holds a program goes after the fence.
void vHwl6FreeFetchPrograms(D3dContext* context, VsDeclObject* decl);

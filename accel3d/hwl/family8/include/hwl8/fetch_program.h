// Family-8 fetch programs: the GPU programs that load a vertex declaration's elements from the bound
// streams into semantic-tagged registers, written by the layer in the GPU's words.
#pragma once
#include "core/library_client.h"
#include "d3d/d3d_shaders.h"
#include "hwl/fetch_common.h"
#include "win/types.h"

struct D3dContext;
struct DeviceRecord;

constexpr ULONG HWL8_FETCH_STREAMS = 16;
constexpr ULONG HWL8_DIVIDE_SLOTS = 15;
constexpr ULONG HWL8_ALU_CLAUSE_SLOTS = 128;
constexpr ULONG HWL8_FETCHES_PER_CLAUSE = 16;

// Control-flow words.
constexpr ULONG HWL8_CF_RETURN = 0x85000000;
constexpr ULONG HWL8_CF_ALU = 0xA0000000;
constexpr ULONG HWL8_CF_FETCH = 0x80000000;
constexpr ULONG HWL8_FETCH_VERTEX_CACHE = 2;
constexpr ULONG HWL8_FETCH_TEXTURE_CACHE = 1;

// Grouping word of an element (vHwl8GroupFetches): the shared layout.
constexpr ULONG HWL8_GROUP_START = HWL_GROUP_START;
constexpr ULONG HWL8_GROUP_RUN_SHIFT = HWL_GROUP_RUN_SHIFT;
constexpr ULONG HWL8_GROUP_INSTANCE = HWL_GROUP_INSTANCE;
constexpr ULONG HWL8_GROUP_COMPONENT_SHIFT = HWL_GROUP_COMPONENT_SHIFT;
constexpr ULONG HWL8_GROUP_REGISTER_SHIFT = HWL_GROUP_REGISTER_SHIFT;


// A fetch program: like every program record it begins with the memory request and the code.
struct Hwl8FetchProgram {
  MemBlock Mem;
  ULONG ulAluStreams;  // low byte: streams whose instance index ALU code computes
  LONG alStepRate[2];
  const void* pBuiltFor;  // tessellation record: the vertex program it was built for
  ULONG ulBuiltForm;      // tessellation record: the patch form it was built for (HWL8_TESS_FORM_*)
};
// The context state that shapes a tessellation program besides the vertex program.
constexpr ULONG HWL8_TESS_FORM_BUILT = 0x1, HWL8_TESS_FORM_QUAD = 0x2, HWL8_TESS_FORM_ADAPTIVE = 0x4,
                HWL8_TESS_FORM_WRITES_R1 = 0x8;

// The layer's part of a VsDeclObject.
struct Hwl8DeclHw {
  ULONG aulStreamWord[HWL8_FETCH_STREAMS];    // (step rate << 2) | mode; 0 when not instanced
  ULONG aulRegisterWord[HWL8_FETCH_STREAMS];  // mode 3: the register the divide leaves its index in
  LONG alStepRate[2];                          // the two hardware rates, -1 unused
  ULONG ulAluStreams;
  ULONG ulInstancing;  // 1 while the instanced program is in use
  Hwl8FetchProgram Instanced;
  Hwl8FetchProgram Plain;
  Hwl8FetchProgram Tess;
};
constexpr ULONG HWL8_DECL_OBJECT_BYTES = ulD3dObjectBytes<Hwl8DeclHw, VsDeclObject>();
inline Hwl8DeclHw* pHwl8Decl(VsDeclObject* decl) { return pD3dHwPart<Hwl8DeclHw>(decl); }

extern "C" {
HRESULT APIENTRY dHwl8VertexDeclCreate(D3dContext* context, VsDeclObject* decl);
HRESULT APIENTRY dHwl8VertexDeclDestroy(D3dContext* owner, VsDeclObject* decl);
}

// 0, 0x8876017C without a code block, 0x8876086C for a declaration the program cannot hold.
HRESULT dHwl8BuildFetchProgram(Hwl8FetchProgram* record, D3dContext* context, VsDeclObject* decl);
LONG lHwl8UpdateInstancingWords(D3dContext* context, VsDeclObject* decl);
void vHwl8GroupFetches(const VsDeclObject* decl, ULONG* words, BOOL separate);
void vHwl8WriteFetchInstruction(ULONG* slot, ULONG stream, ULONG type, ULONG selectMask, ULONG offset,
                                BOOL bySemantic, ULONG destination, ULONG count, BOOL start, BOOL instanceData,
                                ULONG sourceRegister, ULONG sourceComponent, BOOL noWideFetch);
ULONG ulHwl8WriteInstanceDivide(ULONG* slots, ULONG reg, ULONG stepRate);
// The tessellation program for the vertex program's inputs; 0x8876086C when its fetches would not
// fit the program's control-flow area.
HRESULT dHwl8BuildTessFetchProgram(D3dContext* context, VsDeclObject* decl, VsObject* vs, Hwl8FetchProgram* record);
// Whether the tessellation record holds a program built for this vertex program and patch form.
BOOL bHwl8TessFetchProgramCurrent(const D3dContext* context, const VsObject* vs, const Hwl8FetchProgram* record);
// The program a draw fetches with: the instanced one while the declaration's instancing is on and the
// draw asks for it, else the tessellation one under N-patches, else the plain one.
Hwl8FetchProgram* pHwl8DrawFetchProgram(const D3dContext* context, VsDeclObject* decl);
// Whether a fetch program has its code.
inline BOOL bHwl8FetchProgramBuilt(const Hwl8FetchProgram& p) { return (p.Mem.ulState & MEMBLOCK_ALLOCATED) != 0; }
// Whether the chip band fetches every element on its own (chip 100 below revision 20 or from 80).
BOOL bHwl8FetchChipBand(const DeviceRecord* device);

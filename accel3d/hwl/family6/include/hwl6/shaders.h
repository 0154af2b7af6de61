// Family-6 shader objects: the layer's parts of the front end's vertex and pixel shaders, the shader
// slots 46-48 and 62-65, building vertex programs, the worker compiles and the finishing upload.
#pragma once
#include "d3d/d3d_shaders.h"
#include "hwl/ff_program_cache.h"
#include "hwl6/compiler.h"
#include "hwl6/program.h"
#include "il/il_translate.h"
#include "win/types.h"

struct D3dContext;
struct DeviceRecord;
struct Hwl6ContextState;

constexpr ULONG HWL6_PS_KEY_WORDS = 51;
constexpr ULONG HWL6_PS_CACHE_KEY_WORDS = 53;

struct Hwl6VsHw {
  Hwl6Program Program;
  Hwl6CompiledVertex Compiled;  // resource, output and semantic words of the compile
  DWORD* pulIlCopy;             // the kept IL, words
  ULONG ulIlWords;
  HRESULT hrWorker;             // the result of a compile a worker ran
};
constexpr ULONG HWL6_VS_OBJECT_BYTES = ulD3dObjectBytes<Hwl6VsHw, VsObject>();
inline Hwl6VsHw* pHwl6Vs(VsObject* vs) { return pD3dHwPart<Hwl6VsHw>(vs); }

// A pixel program record: the key it was built for, the program and the compile's words.
struct Hwl6PixelProgram {
  ULONG aulKey[HWL6_PS_KEY_WORDS];
  ULONG aulCacheKey[HWL6_PS_CACHE_KEY_WORDS];  // the key the variant cache holds it under
  ULONG ulFogMode;
  Hwl6Program Program;
  Hwl6CompiledPixel Compiled;
  PsObject* pShader;
  Hwl6PixelProgram* pNext;
  Hwl6PixelProgram* pPrev;
};

// Marks of a pixel shader object (Hwl6PsHw::ulMarks).
constexpr ULONG HWL6_PSM_BOOLS = 0x1, HWL6_PSM_CONSTS = 0x2, HWL6_PSM_STATE = 0x4;
constexpr ULONG HWL6_PSM_TWO_GROUPS = 0x100, HWL6_PSM_SPECIALISE = 0x400, HWL6_PSM_ONE_GROUP = 0x40000;
constexpr ULONG HWL6_PSM_NO_CONSTS = 0x100000;
constexpr ULONG HWL6_PS_KEY_ROWS = 11;  // the first row word of a key

struct ObjPool;
struct Hwl6PsHw {
  ULONG ulMarks;  // variant and shader marks
  Hwl6PixelProgram* pCurrent;
  Hwl6PixelProgram Base;
  PVOID pVariantList;
  ULONG ulVariantCount;
  ULONG ulVariantLimit;  // 1024 with flag 0x10000, else 64
  ULONG ulStageCount;
  ULONG ulDependMask;  // the programs' sampler dependences
  ObjPool* pVariantPool;
  Hwl6PixelProgram* pListHead;  // most recently used first
  Hwl6PixelProgram* pListTail;
  Hwl6PixelProgram* pGeneric;
};
constexpr ULONG HWL6_PS_OBJECT_BYTES = ulD3dObjectBytes<Hwl6PsHw, PsObject>();
inline Hwl6PsHw* pHwl6Ps(PsObject* ps) { return pD3dHwPart<Hwl6PsHw>(ps); }

extern "C" {
HRESULT APIENTRY dHwl6VertexShaderCreate(D3dContext* context, VsObject* vs);
HRESULT APIENTRY dHwl6VertexShaderDestroy(D3dContext* context, VsObject* vs);
HRESULT APIENTRY dHwl6VertexDeclCreate(D3dContext* context, VsDeclObject* decl);
HRESULT APIENTRY dHwl6VertexDeclDestroy(D3dContext* context, VsDeclObject* decl);
HRESULT APIENTRY dHwl6PixelShaderCreate(D3dContext* context, PsObject* ps);
HRESULT APIENTRY dHwl6PixelShaderDestroy(D3dContext* context, PsObject* ps);
void APIENTRY dHwl6FinishShaderPrograms(D3dContext* context, VsObject* vs, PsObject* ps);
}
// 0, 0x8007000E or 0x8876086C.
HRESULT dHwl6BuildVertexProgram(D3dContext* context, VsObject* vs, Hwl6VsHw* hw, BOOL deferred);
// Waits for a worker compile of the program and uploads code a worker left in system memory.
void vHwl6FinishProgram(D3dContext* context, Hwl6Program* program);
// Compiles now, or hands the compile to a worker when the context compiles there.
HRESULT dHwl6BuildPixelProgramAuto(D3dContext* context, PsObject* ps, const ULONG* key, Hwl6PixelProgram* record);
HRESULT dHwl6BuildPixelProgram(D3dContext* context, PsObject* ps, const ULONG* key, Hwl6PixelProgram* record,
                               BOOL deferred);
ULONG ulHwl6SelectVertexShader(D3dContext* context, Hwl6ContextState* state);
void vHwl6SelectPixelShader(D3dContext* context, Hwl6ContextState* state);
void vHwl6CollectVertexProgramState(D3dContext* context, Hwl6ContextState* state);
void vHwl6FinishVertexProgram(D3dContext* context, Hwl6ContextState* state);

// ---- pixel programs ----
struct HashCache;
PVOID pHwl6PsVariantCacheCreate(D3dContext* context);
void vHwl6PsVariantCacheDestroy(D3dContext* context);
BOOL bHwl6PsVariantListCreate(D3dContext* context, PsObject* ps);
void vHwl6PsVariantDrop(PVOID device, PVOID context, PVOID variant);
// Removes every variant of the shader from the cache and frees its list.
void vHwl6PsDropVariants(D3dContext* context, PsObject* ps);
void vHwl6PsCacheKey(const PsObject* ps, const ULONG* key, ULONG* cacheKey);
void vHwl6PsVariantKey(D3dContext* context, PsObject* ps, ULONG* key);
BOOL bHwl6PsVariantKeyMatches(D3dContext* context, Hwl6ContextState* state);
HRESULT dHwl6SelectPsVariant(D3dContext* context, Hwl6ContextState* state);
HRESULT dHwl6SelectPsVariantFor(D3dContext* context, PsObject* ps, ULONG* key);
BOOL bHwl6PsFitsOneGroup(const DeviceRecord* device, const Hwl6CompiledPixel* compiled);
BOOL bHwl6PsFitsTwoGroups(const DeviceRecord* device, const Hwl6CompiledPixel* compiled);
ULONG ulHwl6PsFogMode(D3dContext* context, const PsObject* ps);
// The key's parts: stages with projected coordinates (below 1.4), the texture-flag mask (below 2.0
// and application 143), the used booleans that are set, and the specialised float constant rows
// (five words each, at most eight; the count is returned).
ULONG ulHwl6PsProjectedMask(const D3dContext* context, const PsObject* ps);
ULONG ulHwl6PsTexFlagMask(D3dContext* context, const PsObject* ps);
ULONG ulHwl6PsBoolMask(const D3dContext* context, const PsObject* ps);
ULONG ulHwl6PsFloatConstRows(const D3dContext* context, const PsObject* ps, ULONG* rows);
// The known application streams ship without streams: the lookup works on what a table names.
void vHwl6SetKnownStreams(const struct HwlKnownStream* table, ULONG count);
// The application-88 replacement is not taken on chip 75, nor on chips 71 and 72 of revisions 41-60.
BOOL bHwl6TakesApp88Replacement(const DeviceRecord* device);

// ---- fixed-function pixel programs ----
constexpr ULONG HWL6_FF_KEY_WORDS = 16;
constexpr ULONG HWL6_FF_CACHE_LIMIT = 100;
// One cache element: its key, the program record and the shader record it stands for (version 0).
struct Hwl6FfProgram {
  ULONG aulKey[HWL6_FF_KEY_WORDS];
  Hwl6PixelProgram Record;
  alignas(8) BYTE abShader[HWL6_PS_OBJECT_BYTES];
};
struct Hwl6FfCache : HwlFfCacheCore {
  ULONG ulChip;
};
PVOID pHwl6FfCacheCreate(DeviceRecord* device);
void vHwl6FfCacheDestroy(DeviceRecord* device, PVOID cache);
void vHwl6FfPixelKey(ULONG* key, D3dContext* context);
HRESULT dHwl6SelectFfPixelProgram(D3dContext* context, Hwl6ContextState* state);

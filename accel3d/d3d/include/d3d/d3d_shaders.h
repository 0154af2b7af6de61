// Vertex and pixel shader objects, vertex declarations, the shared constant ranges and the lights of a
// Direct3D context. The front-end fields come first in each object; the hardware layer's part follows.
#pragma once
#include <cstddef>
#include <type_traits>

#include "core/obj_pool.h"
#include "il/il_fixed_vertex.h"
#include "win/types.h"

struct HashCache;
struct D3dContext;

constexpr ULONG VS_MAX_ELEMENTS = 64;
constexpr ULONG VS_MAX_IO = 64;
constexpr ULONG VS_FLOAT_REGS = 256;
constexpr ULONG VS_INT_REGS = 32;
constexpr ULONG VS_BOOL_REGS = 16;
constexpr ULONG PS_MAX_FLOAT_REGS = 224;
constexpr ULONG CONST_MAX_FLOAT_RANGES = 32;
constexpr ULONG CONST_MAX_OTHER_RANGES = 8;

// Constant range kinds.
constexpr USHORT CONST_KIND_FLOAT = 2;
constexpr USHORT CONST_KIND_INT = 7;
constexpr USHORT CONST_KIND_BOOL = 14;

// One range of a constant definition list or of a context's dirty-range list.
struct ConstRange {
  USHORT usKind;
  USHORT usReserved;
  USHORT usFirst;
  USHORT usCount;
  const BYTE* pValues;  // definition lists only
};
static_assert(sizeof(ConstRange) == 12 && offsetof(ConstRange, usFirst) == 4 && offsetof(ConstRange, pValues) == 8);

// The platform's declaration element (also op 71's payload element).
struct VsElement {
  USHORT usStream;
  USHORT usOffset;
  BYTE bType;
  BYTE bMethod;
  BYTE bUsage;
  BYTE bUsageIndex;
};
static_assert(sizeof(VsElement) == 8);

constexpr BYTE VS_TYPE_UNUSED = 17;
constexpr BYTE VS_USAGE_POSITION = 0, VS_USAGE_BLENDWEIGHT = 1, VS_USAGE_BLENDINDICES = 2, VS_USAGE_NORMAL = 3;
constexpr BYTE VS_USAGE_PSIZE = 4, VS_USAGE_TEXCOORD = 5, VS_USAGE_TESSFACTOR = 8, VS_USAGE_POSITIONT = 9;
constexpr BYTE VS_USAGE_COLOR = 10, VS_USAGE_FOG = 11, VS_USAGE_SAMPLE = 13;

struct VsLinkEntry {
  USHORT usGap;  // dwords between this element's end and the next element fetched with it
  USHORT usReserved;
  ULONG ulLink;
};
static_assert(sizeof(VsLinkEntry) == 8);
constexpr ULONG VS_LINK_INPUT_SHIFT = 8;      // bits 8-15: shader input index
constexpr ULONG VS_LINK_REGISTER_SHIFT = 18;  // bits 18-22: input register
constexpr ULONG VS_LINK_NEW_GROUP = 0x10000000;
constexpr ULONG VS_LINK_SAMPLE = 0x20000000;
constexpr ULONG VS_LINK_LINKED = 0x40000000;
constexpr ULONG VS_LINK_STREAM_BOUND = 0x80000000;

// declaration flags
constexpr ULONG VSD_FLAG_APPLICATION = 0x10000;
constexpr ULONG VSD_FLAG_FVF = 0x20000;
constexpr ULONG VSD_FLAG_PRETRANSFORMED = 0x40000;
constexpr ULONG VSD_FLAG_METHOD6 = 0x80000;
constexpr ULONG VSD_FLAG_METHOD5 = 0x100000;
constexpr ULONG VSD_FLAG_TESSFACTOR = 0x200000;
constexpr ULONG VSD_FLAG_AS_PRETRANSFORMED = 0x400000;
constexpr ULONG VSD_FLAG_CONTENT_CACHED = 0x4000000;
// The hardware layer's flags on a declaration: it flips the toggle at every creation unless the other
// bit keeps it.
constexpr ULONG VSD_FLAG_TOGGLE = 0x800000;
constexpr ULONG VSD_FLAG_KEEP_TOGGLE = 0x2000000;
constexpr ULONG VS_FLAG_BUSY = 0x80000000;  // used by a command buffer: the fence word is valid

struct VsDeclObject {
  ULONG ulHandle;
  ULONG ulLinkedSerial;
  ULONG ulFlags;
  ULONG ulFence;
  ULONG ulFvf;
  ULONG ulElementCount;
  VsElement aElements[VS_MAX_ELEMENTS];
  ULONG aulFetch[VS_MAX_ELEMENTS];  // bits 0-15 offset in dwords, 21-23 components, 26-31 dwords
  VsLinkEntry aLink[VS_MAX_ELEMENTS];
  ULONG ulStreamMask;
  ULONG ulRefCount;
  // Kept for the fixed-function programs: the usage map of the elements (the translator's layout),
  // the per-set words, and the keys of the programs generated with this declaration.
  ULONG aulUsageMap[19];
  ULONG aulPerSet[8];
  PVOID pFfKeys;
  PVOID pvEngineLink;  // the software vertex engine's element list of the declaration, or null
};
static_assert(offsetof(VsDeclObject, aElements) == 24 && offsetof(VsDeclObject, ulRefCount) == 1308);

// vertex shader flags
constexpr ULONG VS_FLAG_APPLICATION = 0x10000;
constexpr ULONG VS_FLAG_FLOW = 0x80000;
constexpr ULONG VS_FLAG_SAMPLE_INPUT = 0x100000;
constexpr ULONG VS_FLAG_PREDICATED_FLOW = 0x1000000;
constexpr ULONG VS_FLAG_BREAK = 0x2000000;
constexpr ULONG VS_FLAG_FUNCTION = 0x40000000;  // a declared shader: clear for fixed-function programs
// Set by the hardware layer from the IL translation's result.
constexpr ULONG VS_FLAG_FOG_IN_SPECULAR = 0x4000;
constexpr ULONG VS_FLAG_WROTE_SPECULAR = 0x8000;

// Input and output entries: usage bits 0-7, index 8-15, register 16-23, write mask 24-27, bit 31
// read (inputs) or written (outputs).
struct VsIoEntry {
  ULONG ulWord;
  ULONG aulReserved[2];
};
static_assert(sizeof(VsIoEntry) == 12);
constexpr ULONG VS_IO_USED = 0x80000000;
constexpr ULONG VS_OUTPUT_WORDS = 16;

// A constant definition list: the ranges, then their values, in one allocation.
struct ConstDefs {
  ConstRange* pRanges;
  ULONG ulRangeCount;
  BYTE* pValues;
  ULONG ulFloat, ulInt, ulBool;
  ULONG ulFloatHighest;  // the highest defined float register + 1
};

struct VsObject {
  ULONG ulHandle;
  ULONG ulSerial;
  ULONG ulFlags;
  ULONG ulFence;
  ULONG ulVersion;
  ULONG ulTokenBytes;
  ULONG* pulTokens;
  VsIoEntry aInputs[VS_MAX_IO];
  ULONG ulInputCount;
  VsIoEntry aOutputs[VS_MAX_IO];
  ULONG ulOutputCount;
  ULONG aulOutputWords[VS_OUTPUT_WORDS];  // bit 31 written, bits 21-23 component count
  ConstDefs Defs;
  ULONG ulSamplerMask;
  PVOID pvProgramLink;  // the software vertex engine's program of the shader, or null
};

// pixel shader flags
constexpr ULONG PS_FLAG_BOOL_IF = 0x10000;
constexpr ULONG PS_FLAG_TEXKILL = 0x20000;
constexpr ULONG PS_FLAG_KNOWN = 0x80000;
constexpr ULONG PS_FLAG_GRADIENT = 0x200000;

struct PsObject {
  ULONG ulHandle;
  ULONG ulVersion;
  ULONG ulTokenBytes;
  ULONG* pulTokens;
  BYTE* pDefValues;
  ULONG ulFloatDefs, ulIntDefs, ulBoolDefs;
  ULONG ulRangeCount;
  ConstRange* pRanges;
  ULONG ulFlags;
  ULONG ulAppBoolMask;
  ULONG ulNormaliseCount;
  ULONG ulSamplerMask;
  ULONG ulProgramId;  // written by the hardware layer
  // The last command buffer that drew with the shader (0: none yet); deleting waits for it. It fills
  // the padding before the layer's part, which stays at offset 64.
  ULONG ulFence;
};
static_assert(offsetof(PsObject, ulFlags) == 40 && offsetof(PsObject, ulFence) == 60 && sizeof(PsObject) == 64);

// One constant class of a context (float, integer or boolean vertex constants).
struct VsConstClass {
  ULONG ulRegisters;  // 0 when the class is absent
  ULONG ulHighest;    // highest register written + 1
  ULONG ulRangeCount;
  ConstRange aRanges[CONST_MAX_FLOAT_RANGES];
};

// The context's vertex shader group (D3dContext::Vs).
struct D3dVsState {
  GrowArray Shaders;  // VsObject pointers by handle
  GrowArray Decls;    // VsDeclObject pointers by handle
  ULONG cjShaderObject;
  ULONG cjDeclObject;
  ULONG ulEffectiveHandle;
  PVOID pCurrentProgram;
  VsDeclObject* pCurrentDecl;
  ULONG ulSerial;
  HashCache* pFvfCache;
  HashCache* pDeclCache;
  ULONG aulFvfVertexSize[2];
  VsConstClass* pConsts;  // three classes: float, integer, boolean
  BYTE abGap[60];
};
static_assert(sizeof(D3dVsState) == 128);

struct PsConstLists {
  ULONG aulRangeCount[3];
  ConstRange aFloat[CONST_MAX_FLOAT_RANGES];
  ConstRange aInt[CONST_MAX_OTHER_RANGES];
  ConstRange aBool[CONST_MAX_OTHER_RANGES];
};

// The context's pixel shader group (D3dContext::Ps); the current object is
// D3dContext::pCurrentPixelShader.
struct D3dPsState {
  GrowArray Shaders;  // PsObject pointers by handle
  ULONG aulRegisters[3];
  BYTE* pShadows;  // float registers (16 bytes), integer (16 bytes), boolean (4 bytes)
  BYTE* pIntShadow;
  BYTE* pBoolShadow;
  PsConstLists* pLists;
  ULONG ulCurrentHandle;
  BYTE abGap[20];
};
static_assert(sizeof(D3dPsState) == 64);

// light state flags
constexpr ULONG LIGHT_EXISTS = 0x1;
constexpr ULONG LIGHT_ENABLED = 0x2;
constexpr ULONG LIGHT_POSITIONAL = 0x4;
constexpr ULONG LIGHT_CHANGED = 0x10000;
constexpr ULONG LIGHT_SPOT_DIRTY = 0x20000;
constexpr ULONG LIGHT_NO_SLOT = 8;
constexpr ULONG LIGHT_TYPE_POINT = 1, LIGHT_TYPE_SPOT = 2, LIGHT_TYPE_DIRECTIONAL = 3;
constexpr ULONG LIGHT_SLOTS = 8;
constexpr ULONG LIGHT_SLOT_EMPTY = 0xFFFFFF;
constexpr ULONG LIGHT_MAX_INDEX = 0xFFFFFF;
constexpr ULONG LIGHT_DATA_WORDS = 26;

struct LightRecord {
  ULONG ulIndex;
  ULONG ulState;
  ULONG ulSlot;
  ULONG ulType;  // words 3-28: the light structure as the runtime passes it
  FLOAT afDiffuse[4];
  FLOAT afSpecular[4];
  FLOAT afAmbient[4];
  FLOAT afPosition[3];
  FLOAT afDirection[3];
  FLOAT fRange;
  FLOAT fFalloff;
  FLOAT afAttenuation[3];
  FLOAT fTheta, fPhi;
  FLOAT afSpot[4];  // scale, offset, 0, falloff
};
static_assert(sizeof(LightRecord) == 33 * 4 && offsetof(LightRecord, ulType) == 12 &&
              offsetof(LightRecord, fPhi) == 28 * 4);

// The context's light group (D3dContext::Lights).
struct D3dLightState {
  ObjPool Pool;
  HashCache* pTable;
  ULONG ulEnabled;
  ULONG ulPositional;
  ULONG aulSlot[LIGHT_SLOTS];  // light indices, LIGHT_SLOT_EMPTY when none
  ULONG ulSlotMask;
  BYTE abGap[256 - 64 - 12 - 32 - 4];
};
static_assert(sizeof(D3dLightState) == 256);

// A generated fixed-function program: laid out as a vertex shader object (its tokens are the IL) with
// the hardware layer's part after it, as slot 31 sizes it; the cache's own words follow the layer's
// part (`FfCacheState::ulTailOffset`), where the layer never writes.
constexpr ULONG FF_PROGRAM_FIXED = 0x10000;
constexpr ULONG FF_PROGRAM_BYPASS = 0x200000;
constexpr ULONG FF_PROGRAM_POINT_SIZE = 0x4000;
struct FfProgram {
  VsObject Base;  // flags, version, IL copy (pulTokens, ulTokenBytes), inputs
};
struct FfProgramTail {
  FfProgram* pSelf;
  ULONG ulIlWords;
  ULONG aulKey[IL_FF_KEY_WORDS];
};

constexpr ULONG FF_CONST_REGISTERS = 256;
constexpr ULONG FF_CONST_RANGES = 32;
// The fixed-function program cache of a context with the generator and the constants it uploads.
struct FfCacheState {
  FfVertexGen Gen;
  HashCache* pCache;
  ObjPool Programs;
  FLOAT (*pafConstants)[4];  // 256 registers
  ULONG ulRangeCount;
  ConstRange aRanges[FF_CONST_RANGES];  // first register and count only
  ULONG ulTailOffset;   // where a program's `FfProgramTail` begins
  ULONG ulGenerations;  // programs generated
};
inline FfProgramTail* pFfProgramTail(const FfCacheState* cache, FfProgram* program) {
  return reinterpret_cast<FfProgramTail*>(reinterpret_cast<BYTE*>(program) + cache->ulTailOffset);
}

// The context's fixed-function group (D3dContext::Ff).
struct D3dFfGroup {
  FfCacheState* pState;
  BYTE abGap[508];
};
static_assert(sizeof(D3dFfGroup) == 512);

// The hardware layer's part of an object: after the front end's record, 8-byte aligned.
template <class Part, class Object>
inline Part* pD3dHwPart(Object* object) {
  constexpr size_t at = (sizeof(Object) + 7) & ~size_t{7};
  using Byte = std::conditional_t<std::is_const_v<Object>, const BYTE, BYTE>;
  return reinterpret_cast<Part*>(reinterpret_cast<Byte*>(object) + at);
}
template <class Part, class Object>
constexpr ULONG ulD3dObjectBytes() {
  return static_cast<ULONG>(((sizeof(Object) + 7) & ~size_t{7}) + sizeof(Part));
}

// Removes the declaration's generated fixed-function programs from the context's cache.
void vFfClearShaderCache(D3dContext* context, VsDeclObject* declaration);
// The set-up a hardware layer runs once it has built a declaration's fetch program: the usage map the
// generated programs are keyed by.
void vDeclSetupGenerated(D3dContext* context, VsDeclObject* declaration);

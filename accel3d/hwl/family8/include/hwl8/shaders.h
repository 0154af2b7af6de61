// Family-8 shader objects and program building: the layer's parts of the front end's vertex and pixel
// shaders, the compiler bindings, the compile input and output as the layer fills and reads them, the
// compile jobs of the worker threads, and the shader slots 46-48 and 62-63.
#pragma once
#include <cstddef>

#include "compiler/sc_interface.h"
#include "d3d/d3d_shaders.h"
#include "hwl/known_streams.h"
#include "hwl8/program.h"
#include "il/il_translate.h"
#include "win/types.h"

struct D3dContext;
struct DeviceRecord;
struct HwlContextState;
struct HashCache;

// ---- compiler bindings ----

constexpr ULONG HWL8_VS_OUTPUT_BYTES = 2584;
constexpr ULONG HWL8_PS_OUTPUT_BYTES = 2368;
constexpr ULONG HWL8_FLOAT_LITERALS = 16;  // four rows of constants 252-255
constexpr ULONG HWL8_INT_LITERALS = 64;    // integer constants 16-31
constexpr ULONG HWL8_FLOAT_LITERAL_FIRST = 252;
constexpr ULONG HWL8_INT_LITERAL_FIRST = 16, HWL8_INT_LITERAL_LAST = 31;
constexpr ULONG HWL8_STAGE_CONST_SLOTS = 16;  // sets 1 and 2: the stage's boolean and integer constants
constexpr ULONG HWL8_COMPILE_FLAG_PIXEL_SM1 = 59;  // pixel shaders below 2.0
constexpr ULONG HWL8_COMPILE_FLAG_GEN_OPT = 32;    // "CragGenOpts" bit 2
// Fixed-function pixel programs are compiled as 2.0 programs (no flag 59).
constexpr ULONG HWL8_FF_PIXEL_VERSION = 0xFFFF0200;

// The compile extension record the compile input points at (its shader-state pointer). The compiler
// reads a whole state record there, so the record is that size, its unused words zero: the stack
// entries and the register budget sit in the words the compiler reads them from, the other values
// in words the hardware targets do not read (the flag and interpolation words before them would
// change what the compiler does).
struct Hwl8CompileExtension {
  ULONG ulFogEnable;  // pixel: dword 1 of the program's key
  ULONG ulZero0;
  ULONG ulOutputStyle;  // vertex: 1 from version 3.0, else 2
  BYTE abGap0[24 - 12];
  ULONG ulClauseTemps;  // 24: 4
  BYTE abGap1[96 - 28];
  ULONG ulStackEntries;    // 96: the stack limit
  ULONG ulRegisterBudget;  // 100: 192 pixel, 56 vertex
  BYTE abRest[sizeof(ScShaderState) - 104];
};
static_assert(sizeof(Hwl8CompileExtension) == sizeof(ScShaderState));
static_assert(offsetof(Hwl8CompileExtension, ulStackEntries) == offsetof(ScShaderState, hwParamA));
static_assert(offsetof(Hwl8CompileExtension, ulRegisterBudget) == offsetof(ScShaderState, gprBudget));
static_assert(offsetof(Hwl8CompileExtension, ulClauseTemps) == offsetof(ScShaderState, pixelInputMode));

struct Hwl8CompilerBinding {
  ScCompiler* pCompiler;
  ULONG aulRequest[3];  // {1, size, spare} handed to creation
  ScCompileInput Input;
  ULONG cjScratch;
  PVOID pScratch;
  Hwl8CompileExtension Ext;
  alignas(8) BYTE abOutput[HWL8_VS_OUTPUT_BYTES];
  ULONG aulFlags[3];  // 72 compile flags
  ScLiteralEntry aFloatLiteral[HWL8_FLOAT_LITERALS];
  ScLiteralEntry aIntLiteral[HWL8_INT_LITERALS];
  ULONG ulLastResult;  // the compiler's answer to the last compile, for diagnostics
};
// Bytes of the compile input cleared before every compile (everything before the IL pointer).
constexpr ULONG HWL8_INPUT_CLEARED_BYTES = 116;
static_assert(offsetof(ScCompileInput, ilTokens) == HWL8_INPUT_CLEARED_BYTES);

// The three constant-slot sets the layer writes into the compile input (bytes 136, 168, 200). A set
// bit is a slot the compiler may take. The compiler places a program's literals from set 1 and,
// with compile flag 4 on, its integer constants from set 2, so an empty set would fail every such
// program: both offer the stage's 16 slots, of which the compiler drops those the program's own
// constants hold. Set 3 is the pixel programs' integer literals, constants 16-31.
struct Hwl8FreeSlotSets {
  ULONG aulBool[8];
  ULONG aulSlotRegs[8];
  ULONG aulInt[8];
};
void vHwl8FreeSlotSets(BOOL pixel, Hwl8FreeSlotSets* sets);

// ---- the compile output as the layer reads it: the compiler's head, then the program information ----

// One input-map entry of a vertex compile, indexed by input register (0xFF: unused).
struct Hwl8VsInput {
  BYTE bUsage;
  BYTE bUsageIndex;
  BYTE bRegister;
  BYTE bReserved;
  ULONG ulMask;  // components the program reads, bit c component c
};
static_assert(sizeof(Hwl8VsInput) == 8);

// A vertex output record: the compiler's output row (kind, register, semantic index, the four
// component selectors), read as the compiler writes it.
using Hwl8VsOutputRecord = ScOutputRow20;

// A pixel input record (20 bytes).
// A pixel input record as the compiler writes it (20 bytes): the first word holds the input kind
// (byte 0), the register number or, from 3.0, the usage byte (byte 1), the register it lands in
// (byte 2), the interpolation bits (24-25) and the centroid bit (26).
struct Hwl8PsInputRecord {
  ULONG ulWord;
  ULONG aulSelect[4];
};
static_assert(sizeof(Hwl8PsInputRecord) == 20);

constexpr ULONG HWL8_VS_OUTPUT_RECORDS = 48;
constexpr ULONG HWL8_PS_INPUT_RECORDS = 48;

struct Hwl8VsOutput {
  ScCompileOutput Head;
  Hwl8Program* pProgram;  // 248: the record whose memory request the code goes to
  BYTE abGap0[1224 - 252];
  MemBlock* pMemRequest;  // 1224: the request the compiler hands back with the code's size
  ULONG aulGap0b[3];
  ULONG ulCodeBytes;  // 1240: the program's size in bytes
  BYTE abGap0c[1276 - 1244];
  ULONG ulExportCount;  // 1276
  ULONG ulGap1;
  Hwl8VsInput aInputMap[32];  // 1284
  ULONG ulInputCount;         // 1540
  Hwl8VsOutputRecord aOutput[HWL8_VS_OUTPUT_RECORDS];  // 1544
  ULONG ulOutputCount;  // 2504
  BYTE abGap2[2516 - 2508];
  ULONG ulResourceWord;  // 2516: registers in bits 0-7, branch-stack units in bits 8-15 (register 536)
  ULONG ulFpModeWord;    // 2520: register 537
  ULONG ulProgramWord;   // 2524
  BYTE abTail[HWL8_VS_OUTPUT_BYTES - 2528];
};
static_assert(sizeof(Hwl8VsOutput) == HWL8_VS_OUTPUT_BYTES);
static_assert(offsetof(Hwl8VsOutput, ulExportCount) == 1276 && offsetof(Hwl8VsOutput, aInputMap) == 1284);
static_assert(offsetof(Hwl8VsOutput, pMemRequest) == 1224 && offsetof(Hwl8VsOutput, ulCodeBytes) == 1240);
static_assert(offsetof(Hwl8VsOutput, ulInputCount) == 1540 && offsetof(Hwl8VsOutput, aOutput) == 1544);
static_assert(offsetof(Hwl8VsOutput, ulOutputCount) == 2504 && offsetof(Hwl8VsOutput, ulProgramWord) == 2524);
static_assert(offsetof(Hwl8VsOutput, ulResourceWord) == offsetof(ScVertexInfo2, regCount) &&
              offsetof(Hwl8VsOutput, ulFpModeWord) == offsetof(ScVertexInfo2, fpModeWord));

struct Hwl8PsOutput {
  ScCompileOutput Head;
  Hwl8Program* pProgram;  // 248
  ULONG ulGap252;
  ULONG aulRegs[9];       // 256: the nine program register words
  // The driver's own words, which the compiler leaves as they are.
  ULONG ulStageCount;   // 292
  ULONG ulSamplerMask;  // 296: samplers the program reads
  ULONG ulCubeMask;     // 300: of those, read as cube maps
  ULONG aulSize[2];     // 304
  BYTE abGap0[884 - 312];
  ULONG ulUseCount;   // 884
  ULONG ulExportWord; // 888: the shader keeps the low 16 bits
  BYTE abGap1[1224 - 892];
  MemBlock* pMemRequest;  // 1224
  ULONG aulGap1b[3];
  ULONG ulCodeBytes;  // 1240: the program's size in bytes
  BYTE abGap1c[1272 - 1244];
  Hwl8PsInputRecord aInput[HWL8_PS_INPUT_RECORDS];  // 1272
  ULONG ulInputCount;  // 2232
  ULONG ulGap2;
  ULONG ulSamplerDependence;  // 2240
  BYTE abGap3[2256 - 2244];
  ULONG ulResourceWord;  // 2256: registers in bits 0-7, branch-stack units in bits 8-15 (register 529)
  ULONG ulFpModeWord;    // 2260: register 530
  BYTE abGap4[2288 - 2264];
  ULONG ulModeWord;      // 2288
  ULONG ulExportNibbles; // 2292: the components of each colour target the program exports
  BYTE abTail[HWL8_PS_OUTPUT_BYTES - 2296];  // the resource-slot and thread words
};
static_assert(sizeof(Hwl8PsOutput) == HWL8_PS_OUTPUT_BYTES);
static_assert(offsetof(Hwl8PsOutput, ulUseCount) == 884 && offsetof(Hwl8PsOutput, aInput) == 1272);
static_assert(offsetof(Hwl8PsOutput, pMemRequest) == 1224 && offsetof(Hwl8PsOutput, ulCodeBytes) == 1240);
static_assert(offsetof(Hwl8PsOutput, ulInputCount) == 2232 && offsetof(Hwl8PsOutput, ulResourceWord) == 2256);
static_assert(offsetof(Hwl8PsOutput, ulResourceWord) == offsetof(ScPixelRows, regCount) &&
              offsetof(Hwl8PsOutput, ulFpModeWord) == offsetof(ScPixelInfo2, fpModeWord));
static_assert(offsetof(Hwl8PsOutput, ulModeWord) == offsetof(ScPixelInfo2, pixelStateWordE) &&
              offsetof(Hwl8PsOutput, ulExportNibbles) == offsetof(ScPixelInfo2, exportNibbles) &&
              offsetof(Hwl8PsOutput, abTail) == offsetof(ScPixelInfo2, resourceSlotWords));
static_assert(offsetof(Hwl8PsOutput, aulSize) + sizeof(Hwl8PsOutput::aulSize) <=
              offsetof(ScProgramInfoPrefix, driverWords) + sizeof(ScProgramInfoPrefix::driverWords));

// The export word of register 531 from the compile record's export nibbles (nibble k: the
// components of colour target k): in bits 1-5 the colour targets up to the highest one named
// (highest + 1), colour 0 at least.
ULONG ulHwl8PixelExportWord(ULONG exportNibbles);

// The compiler's three entries. The binding calls them through this table, which tests may replace.
struct Hwl8CompilerEntries {
  ScCompiler* (*pfnCreate)(const ScCreateInfo*, const void*, uint32_t);
  ScResult (*pfnCompile)(ScCompiler*, const ScCompileInput*, ScCompileOutput*);
  ScResult (*pfnDestroy)(ScCompiler*);
};
// Null puts the compiler's own entries back.
void vHwl8SetCompilerEntries(const Hwl8CompilerEntries* entries);

// ---- the layer's parts of the shader objects ----

constexpr ULONG HWL8_PS_KEY_WORDS = 56;

// Variant flags of a pixel shader.
constexpr ULONG HWL8_PSV_BOOLS = 0x1;
constexpr ULONG HWL8_PSV_CONSTS = 0x2;
constexpr ULONG HWL8_PSV_NON_DEFAULT = 0x4;
constexpr ULONG HWL8_PSV_POST_FILTER = 0x80;
constexpr ULONG HWL8_PSV_SPECIALISE = 0x400;
constexpr ULONG HWL8_PSV_MANY = 0x10000;
constexpr ULONG HWL8_PSV_NO_CONSTS = 0x100000;

struct Hwl8PixelVariant {
  ULONG aulKey[HWL8_PS_KEY_WORDS];
  Hwl8Program Program;
  PsObject* pShader;
  Hwl8PixelVariant* pNext;
  Hwl8PixelVariant* pPrev;
  ULONG ulSpecMask;     // the compiler's specialisation mask
  ULONG ulStageCount;   // texture stages the program uses
  ULONG ulSamplerMask;  // samplers the program reads
  ULONG ulCubeMask;     // of those, read as cube maps
  ULONG ulTexCoordCount;
  ULONG ulProgramWord;
  ULONG bInUse;
};

struct Hwl8PsHw {
  ULONG ulVariantFlags;
  ULONG ulSamplerCount;
  ULONG ulSamplerMask;
  ULONG ulStageCount;
  ULONG ulExportWord;
  Hwl8PixelVariant* pCurrent;
  Hwl8PixelVariant Default;
  ULONG ulVariantLimit;
  ULONG ulVariantCount;
  ObjPool* pVariantPool;        // the shader's variant records, made on first need
  Hwl8PixelVariant* pListHead;  // the variant list, most recently used first
  Hwl8PixelVariant* pListTail;
};
constexpr ULONG HWL8_PS_OBJECT_BYTES = ulD3dObjectBytes<Hwl8PsHw, PsObject>();
inline Hwl8PsHw* pHwl8Ps(PsObject* ps) { return pD3dHwPart<Hwl8PsHw>(ps); }

constexpr ULONG HWL8_VS_INPUT_PAIRS = 32;
struct Hwl8VsHw {
  Hwl8Program* pProgram;
  Hwl8Program Program;
  ULONG ulInputCount;
  Hwl8VsInput aInput[HWL8_VS_INPUT_PAIRS];  // the input semantic pairs the compiler reported
  ULONG ulExportCount;
  ULONG ulOutputCount;
};
constexpr ULONG HWL8_VS_OBJECT_BYTES = ulD3dObjectBytes<Hwl8VsHw, VsObject>();
inline Hwl8VsHw* pHwl8Vs(VsObject* vs) { return pD3dHwPart<Hwl8VsHw>(vs); }

// ---- compile jobs and the per-slot work records ----

struct Hwl8PixelJob {
  D3dContext* pContext;
  HwlContextState* pState;
  PsObject* pShader;
  ULONG aulKey[HWL8_PS_KEY_WORDS];
  Hwl8PixelVariant* pVariant;
  HRESULT hrResult;
};
static_assert(sizeof(Hwl8PixelJob) == 61 * 4);
struct Hwl8VertexJob {
  D3dContext* pContext;
  HwlContextState* pState;
  VsObject* pShader;
  Hwl8Program* pProgram;
  HRESULT hrResult;
};
static_assert(sizeof(Hwl8VertexJob) == 5 * 4);

struct Hwl8SlotWork {
  ULONG aulBool[16];
  ULONG ulBoolCount;
  IlVsOptions Vs;
  IlPsState Ps;
};

// ---- known application shader streams ----

using Hwl8KnownStream = HwlKnownStream;
// Null or a count of 0 puts the built-in table back (which holds no stream).
void vHwl8SetKnownStreams(const Hwl8KnownStream* table, ULONG count);
// The entry whose stream the shader's tokens are, word for word and length for length; or null.
const Hwl8KnownStream* pHwl8FindKnownStream(ULONG appId, const DWORD* tokens, ULONG cjTokens);

// ---- pixel-program variants ----
constexpr ULONG HWL8_PS_VARIANT_CACHE_LIMIT = 2048;
// Makes the context's variant cache; without one the shaders draw with their default variants.
HRESULT dHwl8CreatePixelVariantCache(D3dContext* context);
void vHwl8PixelVariantCacheDestroy(D3dContext* context, HashCache* cache);
BOOL bHwl8CreatePixelVariantList(D3dContext* context, PsObject* ps);
// The cache's destroy callback: frees the variant's code, unlinks it and returns it to its pool.
void vHwl8DestroyPixelVariant(PVOID device, PVOID context, PVOID variant);
// Finds or makes the variant of the shader for a built key; the shader's current variant is the one
// the draw uses. 0, or 0x8876086C with the default variant current.
HRESULT dHwl8SelectPixelVariant(D3dContext* context, PsObject* ps, ULONG* key);
// Builds the key of the current state; 1 when it matches the shader's current variant.
BOOL bHwl8BuildPixelProgramKey(ULONG* key, PsObject* ps, D3dContext* context);
void vHwl8SelectPixelVariant(D3dContext* context, HwlContextState* state);
// Removes a variant from the cache and the shader's list and frees it.
void vHwl8RemovePixelVariant(D3dContext* context, Hwl8PixelVariant* variant);

// ---- chip values ----
ULONG ulHwl8CompilerTargetKind(const DeviceRecord* device);
ULONG ulHwl8PixelStackEntries(const DeviceRecord* device);
ULONG ulHwl8VertexStackEntries(const DeviceRecord* device);

// ---- operations ----
BOOL bHwl8CompilerBindingCreate(Hwl8CompilerBinding* binding, DeviceRecord* device);
BOOL bHwl8CompilerBindingDestroy(Hwl8CompilerBinding* binding);
BOOL bHwl8CompileVertexProgram(Hwl8CompilerBinding* binding, DeviceRecord* device, VsObject* vs, const DWORD* il,
                               ULONG ilBytes, MemBlock* memRequest, BOOL onWorker);
void vHwl8TakePixelProgramInfo(Hwl8PixelVariant* variant, const Hwl8PsOutput* out, PsObject* ps);
BOOL bHwl8CompilePixelProgram(Hwl8CompilerBinding* binding, D3dContext* context, PsObject* ps,
                              Hwl8PixelVariant* variant, const DWORD* il, ULONG ilBytes, MemBlock* memRequest,
                              const ULONG* boolConsts, ULONG boolCount, const ScIndexedConstRow* rows,
                              ULONG rowCount, BOOL onWorker);
HRESULT dHwl8BuildVertexProgram(D3dContext* context, VsObject* vs, Hwl8Program* program, BOOL onWorker);
HRESULT dHwl8BuildPixelProgram(D3dContext* context, PsObject* ps, const ULONG* key, Hwl8PixelVariant* variant,
                               BOOL onWorker);
// From 3.0 the semantics come from the shader's output declarations in `vs`.
void vHwl8MapVertexOutputs(Hwl8Program* program, const Hwl8VsOutput* out, const VsObject* vs, ULONG version,
                           ULONG style);
void vHwl8MapPixelInputs(Hwl8Program* program, const Hwl8PsOutput* out, ULONG version, Hwl8PixelVariant* variant);
// Finish a pending worker compile and place the code in video memory.
void vHwl8UploadProgramRecord(D3dContext* context, Hwl8Program* program);
LONG lHwl8UploadPixelProgram(D3dContext* context, Hwl8Program* program);
void vHwl8FinishCompile(D3dContext* context, Hwl8Program* program);

extern "C" {
HRESULT APIENTRY dHwl8VertexShaderCreate(D3dContext* context, VsObject* vs);
HRESULT APIENTRY dHwl8VertexShaderDestroy(D3dContext* context, VsObject* vs);
HRESULT APIENTRY dHwl8PixelShaderCreate(D3dContext* context, PsObject* ps);
HRESULT APIENTRY dHwl8PixelShaderDestroy(D3dContext* context, PsObject* ps);
void APIENTRY dHwl8FinishShaderPrograms(D3dContext* context, VsObject* vs, PsObject* ps);
}
void vHwl8InitCompileJobs(D3dContext* context, HwlContextState* state);
LONG lHwl8VertexCompileJob(Hwl8VertexJob* job);
LONG lHwl8PixelCompileJob(Hwl8PixelJob* job);
HRESULT dHwl8QueueVertexCompile(D3dContext* context, VsObject* vs, Hwl8Program* program);
void vHwl8QueuePixelCompile(D3dContext* context, PsObject* ps, const ULONG* key, Hwl8PixelVariant* variant);
LONG lHwl8CompilePixelVariant(D3dContext* context, PsObject* ps, const ULONG* key, Hwl8PixelVariant* variant);
// The vertex and pixel programs the validation chooses.
ULONG ulHwl8SelectVertexProgram(D3dContext* context, HwlContextState* state);
ULONG ulHwl8VertexProgramFlags(const HwlContextState* state, BOOL* bound);
void vHwl8MapVertexProgramInputs(D3dContext* context, HwlContextState* state);
void vHwl8SelectPixelProgram(D3dContext* context, HwlContextState* state);
// The bound programs' uploads, as validation runs them.
void vHwl8UploadProgram(D3dContext* context, HwlContextState* state);
void vHwl8UploadPixelProgram(D3dContext* context, HwlContextState* state);
// 0 version, 1 variant flags, 2 texture use, 3 the variant in use, of the bound pixel shader.
ULONG ulHwl8PixelProgramWord(const HwlContextState* state, ULONG which);

// Family-6 compiler bindings and compile requests: one compiler instance per context thread, the
// compile input and its extension block as the layer fills them, and the compile outputs it reads.
#pragma once
#include <cstddef>

#include "compiler/sc_interface.h"
#include "core/library_client.h"
#include "d3d/d3d_shaders.h"
#include "hwl6/program.h"
#include "win/types.h"

struct D3dContext;
struct DeviceRecord;

constexpr ULONG HWL6_VS_OUTPUT_BYTES = 12864;
constexpr ULONG HWL6_PS_OUTPUT_BYTES = 2360;
constexpr ULONG HWL6_FLOAT_LITERALS = 28;  // four entries for each of constants 249-255
constexpr ULONG HWL6_INT_LITERALS = 64;    // four for each of integer entries 16-31
constexpr ULONG HWL6_FLOAT_LITERAL_FIRST = 249, HWL6_FLOAT_LITERAL_COUNT = 7;
constexpr ULONG HWL6_INT_LITERAL_FIRST = 16, HWL6_INT_LITERAL_COUNT = 16;
constexpr ULONG HWL6_MAX_FLOAT_ROWS = 8;
constexpr ULONG HWL6_EXT_BYTES = 10436;
// Branch-stack entries the compiler may use, as on the family-8 chips of the smaller stack.
constexpr ULONG HWL6_PIXEL_STACK_ENTRIES = 192, HWL6_VERTEX_STACK_ENTRIES = 64;

// The extension block the compile input points at. Its head is also the compiler's state record,
// which takes byte 100 as its register budget: the vertex output style goes to a word the hardware
// targets do not read (as on family 8), or a program of more than two registers would number its
// inputs from the top of the file.
struct Hwl6CompileExtension {
  BYTE abHead[8];
  ULONG ulOutputStyle;  // vertex: 1 from version 3.0, else 2
  BYTE abHead1[84 - 12];
  // The fog words lie over the state record's inputBaseB and inputBaseC, which no target reads.
  ULONG ulFog84;  // pixel: fog modes 1 to 3
  ULONG ulFog88;  // pixel: fog mode 1
  BYTE abGap0[96 - 92];
  ULONG ulStackEntries;    // the state record's branch-stack size: none would refuse every branch
  ULONG ulCompilerBudget;  // the state record's register budget: the registers of the shader type
  BYTE abGap1[10408 - 104];
  ULONG ulRegisterBudget;
  ULONG ulShaderGprs;  // "TarnSQGPRS" bits 0-7 (pixel) or 16-23 (vertex)
  ULONG ulClauseTemps;  // "TarnSQGPRS" bits 28-31
  BYTE abGap2[10428 - 10420];
  ULONG aulOverride[2];  // a per-application override's two values
};
static_assert(sizeof(Hwl6CompileExtension) == HWL6_EXT_BYTES);
static_assert(offsetof(Hwl6CompileExtension, ulOutputStyle) == offsetof(ScShaderState, valueB));
static_assert(offsetof(Hwl6CompileExtension, ulFog84) == offsetof(ScShaderState, inputBaseB));
static_assert(offsetof(Hwl6CompileExtension, ulStackEntries) == offsetof(ScShaderState, hwParamA));
static_assert(offsetof(Hwl6CompileExtension, ulCompilerBudget) == offsetof(ScShaderState, gprBudget));
static_assert(offsetof(Hwl6CompileExtension, ulRegisterBudget) == 10408);
static_assert(offsetof(Hwl6CompileExtension, aulOverride) == 10428);

// ---- the compile outputs as the layer reads them ----

// A vertex input semantic entry: before the compile indexed by the shader's input register (0xFF:
// unused); after it, the compiler's used rows from the first on, each with the register it reads
// the input from.
struct Hwl6VsInput {
  BYTE bUsage;
  BYTE bUsageIndex;
  BYTE bRegister;  // written by the compile
  BYTE abReserved[5];
};
static_assert(sizeof(Hwl6VsInput) == 8);

// A vertex output entry: the compiler's output row (kind, register, semantic index, the four
// component selectors), read as the compiler writes it.
using Hwl6VsOutputEntry = ScOutputRow20;

constexpr ULONG HWL6_VS_INPUT_ENTRIES = 32;
constexpr ULONG HWL6_VS_OUTPUT_ENTRIES = 48;
constexpr ULONG HWL6_PS_INPUT_ENTRIES = 48;

struct Hwl6VsOutput {
  ScCompileOutput Head;
  BYTE abGap0[1224 - 248];
  MemBlock* pRequest;  // 1224: where the program is described
  ULONG aulGap1[2];
  ULONG ulCodeBytes;    // 1236: the code size a stored fixed program gives
  ULONG ulProgramSize;  // 1240: the code size the compiler gives
  BYTE abGap2[1276 - 1244];
  ULONG ulExportCount;  // 1276
  ULONG ulWord1280;
  Hwl6VsInput aInputMap[HWL6_VS_INPUT_ENTRIES];  // 1284
  ULONG ulInputCount;                            // 1540
  Hwl6VsOutputEntry aOutput[HWL6_VS_OUTPUT_ENTRIES];  // 1544
  ULONG ulOutputCount;                                // 2504
  BYTE abGap3[2520 - 2508];
  ULONG ulResourceWord;  // 2520: registers in bits 0-7, branch-stack units in bits 8-15
  ULONG ulProgramWord;   // 2524
  BYTE abTail[HWL6_VS_OUTPUT_BYTES - 2528];
};
static_assert(sizeof(Hwl6VsOutput) == HWL6_VS_OUTPUT_BYTES);
static_assert(offsetof(Hwl6VsOutput, pRequest) == 1224 && offsetof(Hwl6VsOutput, ulCodeBytes) == 1236);
static_assert(offsetof(Hwl6VsOutput, ulProgramSize) == offsetof(ScProgramInfoPrefix, programSize));
static_assert(offsetof(Hwl6VsOutput, aInputMap) == 1284 && offsetof(Hwl6VsOutput, ulInputCount) == 1540);
static_assert(offsetof(Hwl6VsOutput, ulOutputCount) == 2504 && offsetof(Hwl6VsOutput, ulProgramWord) == 2524);
static_assert(offsetof(Hwl6VsOutput, ulResourceWord) == offsetof(ScVertexInfo1, regCount));

// A pixel input entry (20 bytes): register type, register number or semantic, interpolation slot,
// flags in bits 24-27 of the first word.
struct Hwl6PsInputEntry {
  ULONG ulWord;
  ULONG aulSpare[4];
};
static_assert(sizeof(Hwl6PsInputEntry) == 20);

struct Hwl6PsOutput {
  ScCompileOutput Head;
  BYTE abGap0[884 - 248];
  ULONG ulUseCount;    // 884
  ULONG ulExportWord;  // 888: the shader keeps the low 16 bits
  BYTE abGap1[1224 - 892];
  MemBlock* pRequest;  // 1224
  ULONG aulGap2[2];
  ULONG ulCodeBytes;    // 1236: the code size a stored fixed program gives
  ULONG ulProgramSize;  // 1240: the code size the compiler gives
  BYTE abGap3[1272 - 1244];
  Hwl6PsInputEntry aInput[HWL6_PS_INPUT_ENTRIES];  // 1272
  ULONG ulInputCount;  // 2232
  ULONG aulWords2236[3];  // 2236, 2240 (the sampler dependence), 2244
  ULONG aulGap4[2];
  ULONG ulResourceWord;  // 2256
  ULONG ulWord2260;
  ULONG ulGap5;
  ULONG aulWords2268[2];  // 2268, 2272
  ULONG ulExportNibbles;  // 2276: the components of each colour target the program exports
  ULONG aulWords2280[2];  // 2280: the colour targets the program exports, a bit each; 2284
  ULONG ulModeWord;       // 2288
  FLOAT fThreadStatistic;  // 2292: the ALU to fetch balance the thread tuning reads
  ULONG ulRegisterCount;   // 2296
  ULONG ulTempCount;       // 2300
  BYTE abTail[HWL6_PS_OUTPUT_BYTES - 2304];
};
static_assert(sizeof(Hwl6PsOutput) == HWL6_PS_OUTPUT_BYTES);
static_assert(offsetof(Hwl6PsOutput, ulUseCount) == 884 && offsetof(Hwl6PsOutput, pRequest) == 1224);
static_assert(offsetof(Hwl6PsOutput, ulProgramSize) == offsetof(ScProgramInfoPrefix, programSize));
static_assert(offsetof(Hwl6PsOutput, aInput) == 1272 && offsetof(Hwl6PsOutput, ulInputCount) == 2232);
static_assert(offsetof(Hwl6PsOutput, ulResourceWord) == 2256 && offsetof(Hwl6PsOutput, ulModeWord) == 2288);
static_assert(offsetof(Hwl6PsOutput, ulResourceWord) == offsetof(ScPixelRows, regCount) &&
              offsetof(Hwl6PsOutput, ulExportNibbles) == offsetof(ScPixelInfo1, exportNibbles) &&
              offsetof(Hwl6PsOutput, aulWords2280) == offsetof(ScPixelInfo1, exportBits) &&
              offsetof(Hwl6PsOutput, ulModeWord) == offsetof(ScPixelInfo1, pixelStateWordE));

// The fixed-program service: five words of the creation record.
struct Hwl6FixedProgramService {
  PVOID pvUserData;
  ScAllocateFn pfnAllocate;
  ScFreeFn pfnFree;
  ScServiceFn pfnService;
  ULONG ulMemBlockFn;  // the memory-block callback, as the creation record carries it
};
static_assert(sizeof(Hwl6FixedProgramService) == 20);
using Hwl6MemBlockFn = PVOID (*)(DeviceRecord*, ULONG, MemBlock*);

struct Hwl6CompilerBinding {
  ScCompiler* pCompiler;
  Hwl6FixedProgramService* pFixed;
  ULONG aulRequest[3];  // {1, scratch size, 0} handed to creation
  ScCompileInput Input;
  PVOID pScratch;
  ULONG cjScratch;
  Hwl6CompileExtension Ext;
  alignas(8) BYTE abVsOutput[HWL6_VS_OUTPUT_BYTES];
  alignas(8) BYTE abPsOutput[HWL6_PS_OUTPUT_BYTES];
  ScLiteralEntry aFloatLiteral[HWL6_FLOAT_LITERALS];
  ScLiteralEntry aIntLiteral[HWL6_INT_LITERALS];
  ULONG aulFlags[3];
  D3dContext* pContext;
};
constexpr ULONG HWL6_INPUT_CLEARED_BYTES = 116;

// The compiler's three entries, replaceable by tests.
struct Hwl6CompilerEntries {
  ScCompiler* (*pfnCreate)(const ScCreateInfo*, const void*, uint32_t);
  ScResult (*pfnCompile)(ScCompiler*, const ScCompileInput*, ScCompileOutput*);
  ScResult (*pfnDestroy)(ScCompiler*);
};
// Null puts the compiler's own entries back.
void vHwl6SetCompilerEntries(const Hwl6CompilerEntries* entries);

// The export word of register 533 from the compile record's export bits (bit k: colour target k):
// in bits 1-5 the colour targets up to the highest one named (highest + 1), colour 0 at least.
ULONG ulHwl6PixelExportWord(ULONG exportBits);

// The program-information words a compile leaves, before the register groups derive their words.
struct Hwl6CompiledVertex {
  ULONG ulProgramWord;   // 2524
  ULONG ulResourceWord;  // 2520: the image of register 538
  ULONG ulInputCount;
  ULONG aulInputPair[2 * HWL6_VS_INPUT_ENTRIES];  // (register, usage | index << 8)
  ULONG ulOutputCount;
  Hwl6VsOutputEntry aOutput[HWL6_VS_OUTPUT_ENTRIES];
  ULONG ulExportCount;
  ULONG aulSemantic[10];  // four semantic bytes each
  ULONG ulExportControl;
  ULONG aulThreadResource[2];
};
struct Hwl6CompiledPixel {
  ULONG aulWords2236[3];
  ULONG ulRegisterCount, ulTempCount;
  ULONG ulResourceWord;
  ULONG ulWord2260;
  ULONG aulWords2268[2];
  ULONG ulInputCount;
  Hwl6PsInputEntry aInput[HWL6_PS_INPUT_ENTRIES];
  ULONG aulWords2280[2];
  ULONG ulModeWord;
  ULONG ulInputWord, ulInputWordCopy;
  ULONG ulTexCoordCount;  // largest kind-5 index + 1
  ULONG ulSpecMask;       // float constants c0-c31 the program specialises on
  ULONG aulThread[2];
  ULONG bThreadTuned;
  ULONG ulMarks;  // HWL6_PS_MARK_SPECIALISE: the shader object takes it
};
constexpr ULONG HWL6_PS_MARK_SPECIALISE = 0x400;

// The per-application compile overrides.
struct Hwl6AppCompileOverride {
  ULONG ulChecksum;
  ULONG aulFlags[3];
  ULONG aulValue[2];
};
struct Hwl6AppCompileOverrides {
  ULONG ulAppProfile;
  const Hwl6AppCompileOverride* pRows;
  ULONG ulCount;
};

ULONG ulHwl6CompilerTarget(const DeviceRecord* device);
ULONG ulHwl6RegisterBudget(const DeviceRecord* device);
// Where programs live: "TarnResourceHeapSelect" bits 0-3 when they name a kind of 1-7, else the
// non-local aperture, local memory when that is off ("AGPEnable" 0).
ULONG ulHwl6ProgramPlacement(const DeviceRecord* device);
ULONG ulHwl6ShaderChecksum(const DWORD* il, ULONG words);
// The three 256-bit sets of the compile input: set 1 and 2 empty, set 3 the pixel requests' integer
// entries 16-31.
void vHwl6ReservedSets(BOOL pixel, ULONG* set1, ULONG* set2, ULONG* set3);
PVOID pHwl6CompilerBindingCreate(D3dContext* context);
BOOL bHwl6CompilerBindingInit(D3dContext* context, DeviceRecord* device, Hwl6CompilerBinding* binding);
BOOL bHwl6CompilerBindingDestroy(D3dContext* context, PVOID binding);
const Hwl6AppCompileOverrides* pHwl6FindAppCompileOverrides(ULONG appProfile);
void vHwl6FindAppCompileOverrides(D3dContext* context);

BOOL bHwl6CompileVertexProgram(Hwl6CompilerBinding* binding, DeviceRecord* device, VsObject* vs,
                               const DWORD* il, ULONG ilBytes, Hwl6Program* program,
                               Hwl6CompiledVertex* compiled, BOOL deferred);
BOOL bHwl6CompilePixelProgram(D3dContext* context, Hwl6CompilerBinding* binding, PsObject* ps,
                              Hwl6Program* program, Hwl6CompiledPixel* compiled, const DWORD* il,
                              ULONG ilBytes, const ULONG* boolConsts, ULONG boolCount,
                              const ScIndexedConstRow* rows, ULONG rowCount, ULONG fogMode,
                              BOOL deferred);
// From 3.0 the semantics come from the shader's output declarations in `vs`.
void vHwl6MapVertexExports(Hwl6CompiledVertex* compiled, const VsObject* vs, ULONG version);
void vHwl6AdjustVertexResources(const DeviceRecord* device, Hwl6CompiledVertex* compiled);
ULONG ulHwl6CollectLiterals(const ScLiteralEntry* entries, ULONG count, ULONG capacity, Hwl6AluLiteral* rows,
                            ULONG maxRows);
void vHwl6BuildPsInputControls(Hwl6Program* program, Hwl6CompiledPixel* compiled, ULONG version);
void vHwl6TunePixelThreads(const D3dContext* context, Hwl6CompiledPixel* compiled, FLOAT statistic);

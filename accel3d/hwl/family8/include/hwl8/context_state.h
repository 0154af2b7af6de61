// The family-8 hardware state block of a Direct3D context: control words of the state check, the
// shadow memory, the register and sampler images, the compile slots, the scratch buffer and the
// per-context work-around words. Made by slot 36, freed by slot 38.
#pragma once
#include "core/surf_record.h"
#include "hwl/ff_program_cache.h"
#include "hwl8/shaders.h"
#include "win/types.h"

struct D3dContext;
struct DeviceRecord;
struct HashCache;
struct ObjPool;
struct CmdBuf;
struct Hwl8Program;

constexpr ULONG HWL8_CONFIG_IMAGES = 22;
constexpr ULONG HWL8_CTX_REG_IMAGES = 1024;  // context registers 0xA000 to 0xA3FF, by relative number
constexpr ULONG HWL8_SAMPLERS = 32;          // 16 pixel samplers, then 16 vertex samplers
constexpr ULONG HWL8_SAMPLER_WORDS = 3;
constexpr ULONG HWL8_WORKER_BINDINGS = 6;
constexpr ULONG HWL8_COMPILE_SLOTS = 4;
constexpr ULONG HWL8_SHADOW_KINDS = 8;  // bit numbers of the kind mask; kind 2 has no area
constexpr ULONG HWL8_SCRATCH_BYTES = 0x20000;
constexpr ULONG HWL8_STREAM_SLOTS = 16;
constexpr ULONG HWL8_BLEND_WORDS = 12;  // one per colour-target slot; the first eight are registers 0x1E0-0x1E7

// Kind bits of the shadow mask and of CONTEXT_CONTROL.
constexpr ULONG HWL8_SHADOW_CONFIG = 0x1;
constexpr ULONG HWL8_SHADOW_CONTEXT = 0x2;
constexpr ULONG HWL8_SHADOW_BOOL = 0x8;
constexpr ULONG HWL8_SHADOW_LOOP = 0x10;
constexpr ULONG HWL8_SHADOW_RESOURCE = 0x20;
constexpr ULONG HWL8_SHADOW_SAMPLER = 0x40;
constexpr ULONG HWL8_SHADOW_CTL_CONST = 0x80;
constexpr ULONG HWL8_SHADOW_SET_UP = 0x80000000;
constexpr ULONG HWL8_SHADOW_ALLOCATED = 0x1;  // Hwl8Shadow::ulFlags

// One (first, count) load range in entries of its kind.
struct Hwl8LoadRange {
  USHORT usFirst;
  USHORT usCount;
};

struct Hwl8Shadow {
  ULONG ulFlags;
  ULONG bFullShadow;
  ULONG ulKindMask;
  ULONG ulLoadMask;
  AllocRecord Memory;
  ULONG ulLastUseFence;
  ULONG aulAreaSize[HWL8_SHADOW_KINDS];
  ULONG aulAreaOffset[HWL8_SHADOW_KINDS];
  Hwl8LoadRange aLoop[2];
  Hwl8LoadRange aResource[3];
  Hwl8LoadRange aSampler[2];
  USHORT ausBoolLoad[2];
  ULONG ulPreambleDwords;
  ULONG ulPreambleRelocs;
};

// The fixed-function pixel program's constant groups, in their placement order.
enum Hwl8FfConstGroup : ULONG { FFC_BUMP, FFC_LUMINANCE, FFC_STAGE, FFC_TEXTURE_FACTOR, FFC_COLOR_KEY, FFC_GROUPS };
// A placement word: bits 0-7 the first ALU constant, bits 24-31 the number of constants.
constexpr ULONG ulHwl8Placement(ULONG first, ULONG count) { return first | count << 24; }

// The fixed-function pixel-program cache, with the constants its programs read: where each group
// lies and the values last written (float bits, four per constant).
struct Hwl8FfPixelCache : HwlFfCacheCore {
  ULONG ulChipCode;
  BYTE abDefaultKey[28];
  ULONG aulPlacement[FFC_GROUPS];
  ULONG aulBump[8][4];
  ULONG aulLuminance[8][4];
  ULONG aulStage[8][4];
  ULONG aulTextureFactor[4];
  ULONG aulColorKey[8][4];
};

// A fixed-function pixel program's record in the cache's pool (its list keeps creation order); its
// code block is freed when it leaves the cache or with the cache.
constexpr ULONG HWL8_FF_KEY_WORDS = 16;
constexpr ULONG HWL8_FF_CACHE_LIMIT = 100;
struct Hwl8FfPixelProgram {
  ULONG aulKey[HWL8_FF_KEY_WORDS];
  Hwl8PixelVariant Variant;
};

// A worker's compile-slot record: three words, then its option bytes.
struct Hwl8CompileSlot {
  ULONG aulWord[3];
  BYTE abOptions[16];
};

struct HwlContextState {
  // control words of the state check
  ULONG ulValidation;      // requests between the two dispatchers of the state check
  ULONG ulGroupDirty;      // register groups written at the end of validation; bit i + 1 colour target i
  ULONG bFullEmitRequest;  // the whole state goes out again before the dirty groups
  // shadow memory, preamble and re-emit
  Hwl8Shadow Shadow;
  SurfRecord* pSuperSampleSurf;
  // register images
  ULONG aulConfigReg[HWL8_CONFIG_IMAGES];
  ULONG aulCtxReg[HWL8_CTX_REG_IMAGES];
  ULONG aul144[2], aul145[2];  // registers 144 and 145, one image per GPU
  ULONG aulSampler[HWL8_SAMPLERS][HWL8_SAMPLER_WORDS];
  ULONG aulBorderPending[2];  // bit i: border colour i of kind 0 or 1 still to be written
  ULONG aulBorderColor[2][16][4];
  ULONG aulBoolConst[2];
  ULONG aulCtlConst[2];
  ULONG aulDbKept[3];                    // the DB work-around's copies of registers 512, 268 and 269
  ULONG* pulPixelProgramReg203;          // the bound pixel program's image of register 0x203, or null
  const ULONG* pulAluConsts904;          // the current program's four words for offset 904, or null
  LONG alClearRect[4];                   // the clear rectangle the scissor uses while a clear overrides it
  // compile slots
  PVOID pMainBinding;
  PVOID apWorkerBinding[HWL8_WORKER_BINDINGS];
  Hwl8Program* pBoundPixelProgram;
  Hwl8FfPixelCache* pFfPixelCache;
  ULONG ulSlotCounter;
  Hwl8CompileSlot aSlot[HWL8_COMPILE_SLOTS];
  ULONG ulWorkerSlots;  // bindings made, so destroy releases exactly those
  // scratch buffer
  AllocRecord Scratch;
  ULONG ulScratchFence;
  // pixel-variant cache
  HashCache* pPixelVariants;
  // per-context words
  ULONG ulFlipClearsCMask;
  ULONG bFogLinearize;
  ULONG ulTargetWorkaround;
  ULONG aulTargetMask[2];
  FLOAT fTargetSizeScale;
  PVOID pBuiltInPixelProgram;
  // state-check words
  ULONG ulWrapMask;               // bit i: D3DRS_WRAPi is non-zero
  ULONG ulTextureUse;             // the bound pixel program's texture-use word, noted for the front end
  ULONG bConstantsRestart;        // the vertex program's class changed: its constants go out again
  ULONG ulPreviousPrimitiveKind;  // the primitive kind of the last validation (12: none yet)
  Hwl8Program* pBoundVertexProgram;
  // shader objects: the current programs, the vertex input semantics, the compile jobs and slot work
  VsObject* pCurrentVs;
  PsObject* pCurrentPs;
  ULONG aulInputSemantic[32];  // word r - 1: the semantic byte of input register r
  ULONG ulUnusedInputs;        // bit r - 1: the program does not read input register r
  Hwl8PixelJob aPixelJob[HWL8_COMPILE_SLOTS];
  Hwl8VertexJob aVertexJob[HWL8_COMPILE_SLOTS];
  Hwl8SlotWork aWork[HWL8_COMPILE_SLOTS];
  // draw state: the declaration validation saw, the instance count of the next draw (0 or 1: one
  // instance) and the vertex streams' fetch descriptors, stream i at slot i
  VsDeclObject* pDrawDecl;
  ULONG ulDrawInstances;
  ULONG aulStreamFetch[HWL8_STREAM_SLOTS][8];
  // output state: the stencil reference words before the last change, blend-control words 8-11
  ULONG aulStencilRefKept[2];
  ULONG aulBlendControlTail[HWL8_BLEND_WORDS - 8];
  // fog end, scale, density, log2(e), red, green, blue, 1.0: ALU constants 224 and 225
  FLOAT afFogConsts[8];
  ULONG ulMsaaSamples;  // the sample count the multisample state was set for
  ULONG aulAlphaSharpen[4];  // the alpha-sharpen constants, written at ALU dword 904
  // texture resources: the descriptor each sampler was last written with (16 pixel, then 16 vertex)
  ULONG aulResource[HWL8_SAMPLERS][8];
  // what the texture resources and samplers keep for the pixel-program key: bit i = sampler i
  ULONG aulBorderMask[2];  // pixel, vertex: an address mode is the border mode
  ULONG ulColorKeyMask;    // the texture is colour-keyed
  ULONG ulSurfFlagMask;    // the texture's surface holds a multisample companion
  ULONG ulCompareMask;     // a compare-format texture sampled with the compare flag
};

// ---- context state (context.cpp) ----
extern "C" {
HRESULT APIENTRY dHwl8ContextCreate(D3dContext* context);
HRESULT APIENTRY dHwl8ContextDestroy(D3dContext* context);
HRESULT APIENTRY dHwl8SetRenderTarget(D3dContext* context, ULONG index, SurfRecord* surface);
HRESULT APIENTRY dHwl8SetDepthStencil(D3dContext* context);
BOOL APIENTRY bHwl8SetSpecialRenderState(D3dContext* context, ULONG type, ULONG value);
HRESULT APIENTRY dHwl8NoteScratchUse(D3dContext* context);
}
void vHwl8InitStateImages(D3dContext* context, HwlContextState* state);
Hwl8FfPixelCache* pHwl8FfPixelCacheCreate(DeviceRecord* device);
// The fixed-function pixel program's key and its program (ff_pixel.cpp).
void vHwl8BuildFfPixelKey(D3dContext* context, ULONG* key);
HRESULT dHwl8SelectFfPixelProgram(D3dContext* context);
void vHwl8FfPixelCacheDestroy(DeviceRecord* device, Hwl8FfPixelCache* cache);
// The family's row of the shared fixed-function cache (ff_pixel.cpp).
extern const HwlFfCacheFamily kHwl8FfCacheFamily;
// The fixed-function pixel constants (ff_consts.cpp): the changed groups at validation, all of them
// on a re-emit.
void vHwl8EmitFfPixelConsts(D3dContext* context, HwlContextState* state);
void vHwl8ReemitFfPixelConsts(D3dContext* context, HwlContextState* state);

// ---- shadowing, preamble and re-emit (shadow.cpp) ----
extern "C" {
HRESULT APIENTRY dHwl8ReemitState(DeviceRecord* device);
HRESULT APIENTRY dHwl8FlushState(D3dContext* context);
}
HRESULT dHwl8ShadowSetup(HwlContextState* state, D3dContext* context);
HRESULT dHwl8ShadowAlloc(D3dContext* context, HwlContextState* state);
void vHwl8EmitPreamble(D3dContext* context, HwlContextState* state);
void vHwl8EmitStateReemit(D3dContext* context, HwlContextState* state);
ULONG ulHwl8ReemitSize(D3dContext* context, const struct Hwl8Settings* settings, ULONG* relocationsOut);
void vHwl8ResetLoadRanges(HwlContextState* state);
void vHwl8LoadShadowedState(HwlContextState* state, D3dContext* context);
void vHwl8LoadOrWriteState(D3dContext* context, HwlContextState* state);
ULONG ulHwl8LoadConfigRegs(const struct Hwl8Settings* settings, D3dContext* context, HwlContextState* state,
                           ULONG emit);
ULONG ulHwl8LoadContextRegs(HwlContextState* state, D3dContext* context, ULONG emit);
ULONG ulHwl8LoadSamplers(HwlContextState* state, ULONG emit, D3dContext* context);
ULONG ulHwl8LoadResources(HwlContextState* state, ULONG emit, D3dContext* context);
ULONG ulHwl8LoadLoopConsts(HwlContextState* state, ULONG emit, D3dContext* context);
// One LOAD packet of `count` (first, last) register ranges; 2 * count + 3 dwords.
ULONG ulHwl8EmitLoadRanges(CmdBuf* cmdbuf, const AllocRecord* allocation, ULONG header, ULONG addressLow,
                           ULONG addressHigh, ULONG waitBit, const ULONG (*ranges)[2], ULONG count, ULONG base);
void vHwl8EmitLoad(const AllocRecord* allocation, CmdBuf* cmdbuf, ULONG header, ULONG addressLow,
                   ULONG addressHigh, ULONG offset, ULONG count);
void vHwl8EmitConfigRegs(ULONG mode, D3dContext* context, HwlContextState* state);
void vHwl8EmitBorderColors(D3dContext* context, HwlContextState* state);
// Relative number of the line-control register the layer chose at set-up (the chip's base − 2).
ULONG ulHwl8LineControlReg(const D3dContext* context);
// The state block of a context, or null.
HwlContextState* pHwl8State(const D3dContext* context);
void vHwl8SetFullEmit(D3dContext* context);

// ---- register groups and constant uploads (groups.cpp) ----
void vHwl8EmitAllCtxGroups(HwlContextState* state, D3dContext* context);
void vHwl8EmitDirtyGroups(D3dContext* context, HwlContextState* state);
void vHwl8EmitAllSamplers(D3dContext* context, HwlContextState* state);
void vHwl8EmitAllResources(D3dContext* context, HwlContextState* state);
void vHwl8EmitTargetAndProgramBases(D3dContext* context, HwlContextState* state);
void vHwl8UploadAluConsts(HwlContextState* state, D3dContext* context);
void vHwl8EmitVertexProgramRegs(D3dContext* context, HwlContextState* state);
void vHwl8EmitFetchProgramRegs(D3dContext* context, HwlContextState* state);
// bits: 0x80 the program's registers, 0x40 its input controls
void vHwl8EmitPixelProgramRegs(D3dContext* context, HwlContextState* state, ULONG bits);
void vHwl8FlushPixelConstRanges(D3dContext* context);
void vHwl8FlushVertexConstRanges(D3dContext* context, HwlContextState* state);
void vHwl8FlushVertexLoopConsts(D3dContext* context);
void vHwl8EmitPixelLiteralConsts(D3dContext* context, HwlContextState* state);
ULONG ulHwl8DirtyGroupSize(ULONG* relocationsOut, ULONG dirtyBits);

// ---- state validation (validate.cpp) ----
extern "C" HRESULT APIENTRY dHwl8ValidateState(D3dContext* context, ULONG force);
void vHwl8ValidatePixelGroups(HwlContextState* state, D3dContext* context);
void vHwl8ValidateVertexGroups(D3dContext* context, HwlContextState* state);
void vHwl8CheckTargetKinds(HwlContextState* state, D3dContext* context, ULONG* pixelWord);
// The wrap mask: 16 bits, with 18 in the high half.
LONGLONG llHwlSlotMask16(const D3dContext* context);

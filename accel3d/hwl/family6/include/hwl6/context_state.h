// The family-6 hardware state block of a Direct3D context (slots 36 and 38) and the small slots that
// touch it directly: set render target (40), set depth-stencil (41) and special render states (73).
#pragma once
#include "core/alloc.h"
#include "core/library_client.h"
#include "d3d/d3d_context.h"
#include "hwl/ff_constant_groups.h"
#include "hwl6/program.h"
#include "hwl6/surface_slots.h"
#include "il/il_translate.h"

constexpr ULONG HWL6_WORKER_SLOTS = 4;     // option records, job records and the cap on workers
constexpr ULONG HWL6_WORKER_BINDINGS = 5;  // room in the block; only HWL6_WORKER_SLOTS are made
constexpr ULONG HWL6_CTX_REG_IMAGES = 1024;
constexpr ULONG HWL6_TILE_GPUS = 2;        // the adapter has at most two GPUs

struct Hwl6Rect {
  LONG left, top, right, bottom;
};
struct Hwl6ScratchRects {
  Hwl6Rect* pRects;
  ULONG ulCount;
};

struct Hwl6OptionRecord {
  ULONG aulWord[3];
  BYTE abOption[12];
};

// The per-slot work of a compile: IL-translation options and the boolean constants it was asked with.
struct Hwl6SlotWork {
  IlVsOptions Vs;
  IlPsState Ps;
  ULONG aulBool[16];
};

struct Hwl6JobRecord {
  D3dContext* pContext;
  PVOID pState;
  PVOID pWork;  // the variant key or the shader object
  PVOID pProgram;
  ULONG ulPending;
};

// Shadow kinds: bits of the kind mask and of the CONTEXT_CONTROL words.
enum Hwl6ShadowKind : ULONG {
  SHADOW6_CONFIG, SHADOW6_CONTEXT, SHADOW6_ALU, SHADOW6_BOOL, SHADOW6_LOOP, SHADOW6_RESOURCE, SHADOW6_SAMPLER,
  SHADOW6_CTL, SHADOW6_KINDS
};
constexpr ULONG HWL6_SHADOW_SET_UP = 0x80000000;
// Full-emit request word: bit 1 a full re-emit (the blit paths ask for it too), bit 4 the
// "TarnPreambleOnce" pass.
constexpr ULONG HWL6_EMIT_FULL = 0x2, HWL6_EMIT_ONCE = 0x10;

struct Hwl6LoadRange {
  ULONG ulStart, ulEnd;
};
// The preamble's load ranges: pixel half, then vertex (and fetch) halves.
struct Hwl6LoadRanges {
  Hwl6LoadRange aAlu[2], aLoop[2], aResource[3], aSampler[2];
  ULONG aulBoolLoad[2];
};
struct Hwl6Shadow {
  ULONG ulKindMask;
  ULONG ulLoadMask;
  ULONG bFullShadow;
  ULONG ulReemitDwords;
  ULONG aulAreaSize[SHADOW6_KINDS];
  ULONG aulAreaOffset[SHADOW6_KINDS];
  ULONG ulCtlAreaSize;
  Hwl6LoadRanges Load;
};

// The surface slots' words first (hwl6::ContextState), then the block's own groups.
struct Hwl6ContextState : hwl6::ContextState {
  // control words
  ULONG ulValidation;
  ULONG ulGroupDirty;
  // configuration-register images
  ULONG aulConfig2300[6];
  ULONG ulConfig2542, ulConfig2363, ulConfig25C5;
  ULONG aulConfig260C[HWL6_TILE_GPUS], aulConfig260E[HWL6_TILE_GPUS];
  ULONG aulTile22C8[HWL6_TILE_GPUS];
  ULONG aulSamplePosMode[2];
  ULONG aulNine[16];
  PVOID pBorderColours;  // aulBorderColour once the state is made
  // context-register images, relative to 0xA000, and the per-GPU words of 144 and 145
  ULONG aulCtxReg[HWL6_CTX_REG_IMAGES];
  ULONG aul144[2], aul145[2];
  ULONG ulDepthMetaWord;
  // sampler blocks: pixel and vertex, 16 stages, 16 words
  ULONG aulSampler[2][16][16];
  // pixel-stage masks the texture unit keeps for the pixel-variant key and the draw
  ULONG ulHasTextureMask;    // stage bound with a texture whose flags have bit 5
  ULONG ulDepthReadMask;     // stage reads a texture as depth
  ULONG ulAnisoMagMask;      // stage magnifies anisotropically
  ULONG aulStageResource[2][16][7];  // the resource words each stage was last written with
  ULONG aulBorderColour[2][16][4];   // the colour registers each stage wrote, for the config rewrite
  ULONG aulCtlWord[2];
  FLOAT afAlphaSharpen[4];
  // compile area
  Hwl6OptionRecord aOption[HWL6_WORKER_SLOTS];
  PVOID pFfPixelCache;
  PVOID pPixelVariants;
  PVOID pMainBinding;
  PVOID apWorkerBinding[HWL6_WORKER_BINDINGS];
  ULONG ulWorkerBindings;  // the bindings made, so that destroy releases exactly those
  // shadow memory
  ULONG ulShadowFlags;  // bit 0: allocated
  AllocRecord ShadowMemory;
  ULONG ulShadowFence;
  // fetch-program work buffers
  BYTE* apbFetchWork[3];
  // texture-stage tuning factors
  FLOAT afTune[2][16];
  // surface words
  SurfRecord* pLastDepth;
  FLOAT fTargetSizeScale;
  Hwl6ScratchRects* pScratchRects;
  ULONG ulVOM;
  PVOID pBuiltInPixelProgram;
  // per-context words
  ULONG ulShaderResourceMode;
  ULONG ulFlipClear;
  ULONG bFogLinearize;
  ULONG aulBalance[8];
  FLOAT afGuardBand[2];
  ULONG ulTargetWorkaround;
  ULONG aulTargetMask[2];
  // job records
  Hwl6JobRecord aPixelJob[HWL6_WORKER_SLOTS];
  Hwl6JobRecord aVertexJob[HWL6_WORKER_SLOTS];
  ULONG ulNextWorkerSlot;
  // target and constant writers
  Hwl6Program* pBoundPixelProgram;
  Hwl6Program* pBoundVertexProgram;
  ULONG ulSpecialPass;  // bit 1: the blend and target-mask step first; bit 2: alternate resources word
  ULONG ulMultiGpu;     // non-zero: registers 144-145 per GPU
  ULONG ulVertexStart;  // the vertex program's start image
  ULONG aulFogConsts[8];  // ALU constants 250-251
  ULONG aulAlu252[4];
  // depth-shader control and work-around words
  ULONG ulLast515;         // the last register-515 word written
  ULONG ulLastSampleCode;  // bits 0-1 of register 769 when 515 was last computed
  ULONG ulLastDepthBits;   // depth-control image & 0x76 at the last pre-draw step
  ULONG ulStencilWriteUse;
  ULONG ulRecorded841;     // bits 0-1 of the bound depth target's register-841 word
  // shadowing and re-emit
  Hwl6Shadow Shadow;
  // validation
  ULONG ulTextureUse;     // the bound pixel program's texture-use word, kept for the draw
  ULONG bConstantsRestart;  // the vertex program's class changed: every vertex constant again
  ULONG ulPreviousPrimitiveKind;  // of the last validation; D3D_PRIMITIVE_NONE before the first
  ULONG ulWrapMask;
  ULONG ulApp88Trick;     // bit 0 substitute scissor in use, bit 1 the single-pass depth trick
  ULONG aulBoolConst[2];  // the pixel and vertex boolean-constant words
  struct Hwl6MipChain* pStage0MipChain;         // the texture unit's, freed with the block
  // compile requests
  const struct Hwl6AppCompileOverrides* pCompileOverrides;  // the application's table, or null
  // shader objects
  struct VsObject* pCurrentVs;
  struct PsObject* pCurrentPs;
  ULONG bCurrentVsSeen;  // a vertex shader choice has been made
  ULONG ulCurrentVsKind;  // 1 generated, 0 application
  Hwl6SlotWork aSlotWork[HWL6_WORKER_SLOTS];
  ULONG ulVsProgramAddr8;
  ULONG ulVsResource;
  BYTE abVsSemantic[20];
  ULONG ulVsUnusedMask;
  ULONG aulPsKey[51];  // the pixel shader's key of the last validation
  // draws
  ULONG aulStreamFetch[16][7];  // the vertex streams' fetch-resource records
  // multisampling
  ULONG ulResolveCount;
  // instancing: the count the draws use, 1 when not instancing
  ULONG ulInstanceCount;
  // multisample emitter: the sample count, the log2 code last written, the four sample-position
  // words per GPU (the whole-state writers write them again with aulSamplePosMode[0])
  ULONG ulMsaaSamples;
  ULONG ulMsaaCode;
  ULONG aulSampleLoc[4][HWL6_TILE_GPUS];
  ULONG aulCentroid[2];
  // application 88: the substitute scissor rectangle (left, top, right, bottom)
  LONG alApp88Scissor[4];
  // fixed-function pixel constants: placements and the values last written
  HwlFfConstGroups FfConsts;
};

inline Hwl6ContextState* pHwl6Block(const D3dContext* context) {
  return static_cast<Hwl6ContextState*>(pHwl6ContextState(context));
}

extern "C" {
HRESULT APIENTRY dHwl6ContextDestroy(D3dContext* context);
HRESULT APIENTRY dHwl6SetRenderTarget(D3dContext* context, ULONG index, SurfRecord* surface);
HRESULT APIENTRY dHwl6SetDepthStencil(D3dContext* context);
BOOL APIENTRY bHwl6SetSpecialRenderState(D3dContext* context, ULONG type, ULONG value);
}
// 0 or 0x8876017C; the rectangles of a 2048 x 1024 area by pipe count.
HRESULT dHwl6BuildScratchRects(Hwl6ContextState* state, ULONG pipeCount);
// The balancing record of a chip (eight words).
const ULONG* pHwl6BalancingRow(ULONG chip, ULONG revision);
// Word i of the per-GPU tile words for n GPUs a frame from `start`; 0 for n outside 1 to 2.
ULONG ulHwl6GpuTileWord(ULONG n, ULONG start, ULONG i, ULONG backendCfg);
// The per-GPU 0x22C8 tile words from `start` while the device splits frames by tiles or samples.
void vHwl6InitGpuTileWords(const DeviceRecord* device, ULONG* words, ULONG start);
void vHwl6InitStateImages(D3dContext* context, Hwl6ContextState* state);
// Parts of the state images: the context registers, the sampler blocks' words 12-13, and the
// worker slots' job records.
void vHwl6InitCtxImages(Hwl6ContextState* state, D3dContext* context);
void vHwl6InitSamplerImages(Hwl6ContextState* state);
void vHwl6InitJobRecords(Hwl6ContextState* state, D3dContext* context);
// 0 or 0x88760827 (no shadow set-up); the images are made either way.
HRESULT dHwl6InitShadowAndImages(Hwl6ContextState* state, D3dContext* context);

// ---- target and constant writers (targets.cpp) ----
void vHwl6EmitTargetGroups(Hwl6ContextState* state, D3dContext* context);
void vHwl6EmitColorTarget(ULONG index, D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitDepthTarget(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitPixelProgramRegs(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitPixelInputControls(Hwl6ContextState* state, D3dContext* context);
void vHwl6EmitVertexProgramRegs(D3dContext* context, Hwl6ContextState* state);
void vHwl6FlushPixelConstRanges(D3dContext* context, Hwl6ContextState* state);
void vHwl6FlushVertexConstRanges(Hwl6ContextState* state, D3dContext* context);
void vHwl6FlushVertexLoopConsts(D3dContext* context);
void vHwl6EmitPixelLiteralConsts(Hwl6ContextState* state, D3dContext* context);
void vHwl6EmitAluConsts1008(Hwl6ContextState* state, D3dContext* context);
// Owned by the default-state, work-around, profiling and program units.
void vHwl6EmitAllTargets(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitBlendAndTargetMask(D3dContext* context, Hwl6ContextState* state);
void vHwl6ApplyProfilingOverrides(D3dContext* context, ULONG profiling, ULONG tProfiling);
void vHwl6FinishPixelProgram(D3dContext* context, Hwl6ContextState* state);
extern "C" HRESULT APIENTRY dHwl6FlushState(D3dContext* context);

// ---- records of the texture and program units that the context block owns ----
// The stage-0 mip chain: the chain's work buffer and its four internal surfaces.
struct Hwl6MipChain {
  PVOID pBuffer;
  SurfRecord* apSurf[4];
};
// The built-in pixel program of the profiling overrides: its GPU memory block comes first, then the
// register words it is bound with (515 as last written).
struct Hwl6BuiltInPixelProgram {
  MemBlock Mem;
  ULONG ulReg143, ulReg488, ulReg515, ulReg435, ulReg436;
};
// Made on first use; FALSE (nothing kept) when its record or memory cannot be had.
BOOL bHwl6BuildNullPixelProgram(D3dContext* context, Hwl6ContextState* state);
// Binds the built-in program in place of the bound one; nothing when it cannot be built.
void vHwl6EmitNullPixelProgram(D3dContext* context, Hwl6ContextState* state, ULONG flags);
// The profiling step of "HwProfiling" bits 16-19: the built-in program when the bound one qualifies.
void vHwl6ProfileNullPixelProgram(D3dContext* context, Hwl6ContextState* state, ULONG flags);
// Owned by the program units.
PVOID pHwl6FfCacheCreate(DeviceRecord* device);
void vHwl6FfCacheDestroy(DeviceRecord* device, PVOID cache);
PVOID pHwl6PsVariantCacheCreate(D3dContext* context);
void vHwl6FindAppCompileOverrides(D3dContext* context);
extern "C" {
HRESULT APIENTRY dHwl6DrawImmediate(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
HRESULT APIENTRY dHwl6DrawEdgeFlagLines(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
}
void vHwl6InstallSwvHooks(D3dContext* context);
// The layer's fenced release: at once for fence 0, else after that fence, the current buffer
// submitted first when the fence is its own.
void vHwl6FreeAfterFence(D3dContext* context, AllocRecord* record, ULONG fenceIndex);
// The same for a record that keeps the submission stamp of its last use rather than a fence.
void vHwl6FreeAfterStamp(D3dContext* context, AllocRecord* record, ULONGLONG stamp);
// The context's eight software-vertex hook words and the hook flags (bits 2 and 3) beside them.
constexpr ULONG HWL6_SWV_HOOKS = 8;
inline void vHwl6ClearHookFlags(D3dContext* context) { context->aulSwvFlags[0] &= ~(1u << 2 | 1u << 3); }

// The Direct3D context record: one zero-filled allocation per context, its groups in record order.
// Groups that later work lays out are kept as named gaps of a fixed size, so the record's size and
// the offsets of the groups after them do not move.
#pragma once
#include <cstddef>

#include "core/numeric.h"
#include "core/obj_pool.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_shaders.h"
#include "d3d/d3d_msaa.h"
#include "d3d/d3d_workers.h"
#include "ddi/d3dhal.h"
#include "il/il_buffer.h"
#include "win/types.h"

struct D3dCtxStats;

struct DeviceRecord;
struct CmdBuf;
struct SurfRecord;
struct D3dContext;
struct Dp2OpEntry;
struct VsObject;
struct VsDeclObject;

constexpr ULONG D3D_CONTEXT_BYTES = 16384;
constexpr ULONG D3D_STREAMS = 16;
constexpr ULONG D3D_VT_SOURCES = 5;  // vertex-texture sources a stream can feed
constexpr ULONG D3D_DRAW_ENTRIES = 12;
constexpr ULONG D3D_COLOR_TARGETS = 4;
constexpr ULONG D3D_IL_BUFFERS = 5;
constexpr ULONG D3D_STAGES = 8;
constexpr ULONG D3D_STAGE_WORDS = 35;
constexpr ULONG D3D_SAMPLERS = 21;  // 0-15, the displacement sampler 256, the vertex samplers 257-260
constexpr ULONG D3D_SAMPLER_WORDS = 27;
constexpr ULONG D3D_CLIP_PLANES = 6;
constexpr ULONG D3D_WORKER_KINDS = 8;
constexpr ULONG D3D_APP_ERROR_POLICY_IGNORE = 2;
constexpr ULONG D3D_PRIMITIVE_NONE = 12;

// Words of a texture-stage block (the stage's texture matrix is kept in Transform.afTexture).
enum TssWord : ULONG {
  TSS_MATRIX = 0,
  TSS_FLAGS = 16,  // effective texture-transform flags
  TSS_COLOR_OP,
  TSS_COLOR_ARG0,
  TSS_COLOR_ARG1,
  TSS_COLOR_ARG2,
  TSS_ALPHA_OP,
  TSS_ALPHA_ARG0,
  TSS_ALPHA_ARG1,
  TSS_ALPHA_ARG2,
  TSS_RESULT_ARG,
  TSS_TEXCOORD_INDEX,
  TSS_BUMP00,
  TSS_BUMP01,
  TSS_BUMP10,
  TSS_BUMP11,
  TSS_LUMINANCE_SCALE,
  TSS_LUMINANCE_OFFSET,
  TSS_CONSTANT,
  TSS_FLAGS_AS_SET,
};
static_assert(TSS_FLAGS_AS_SET == 34);

// Words of a sampler block; the effective words first, then the values as set.
enum SsWord : ULONG {
  SS_HANDLE = 0,
  SS_TEXTURE,  // the video-memory texture's SurfRecord, or 0
  SS_LEGACY_ADDRESS,
  SS_ADDRESS_U,
  SS_ADDRESS_V,
  SS_ADDRESS_W,
  SS_MAG_FILTER,
  SS_MIN_FILTER,
  SS_MIP_FILTER,
  SS_LOD_BIAS,  // float, with the per-sampler offset
  SS_MAX_MIP_LEVEL,
  SS_MAX_ANISOTROPY,
  SS_BORDER_COLOR,
  SS_STATE29,
  SS_STATE31,
  SS_FETCH4,
  SS_ADDRESS_U_SET,
  SS_ADDRESS_V_SET,
  SS_ADDRESS_W_SET,
  SS_MAG_FILTER_SET,
  SS_MIN_FILTER_SET,
  SS_MIP_FILTER_SET,
  SS_LOD_BIAS_SET,
  SS_MAX_MIP_LEVEL_SET,
  SS_MAX_ANISOTROPY_SET,
  SS_MAG_REQUESTED,  // after the forced-filter settings
  SS_MIN_REQUESTED,
};
static_assert(SS_MIN_REQUESTED == 26);
// Sampler numbers and their blocks: pixel 0-15, the displacement sampler, vertex samplers 257-260.
constexpr ULONG D3D_SAMPLER_DISPLACEMENT = 256;
constexpr ULONG D3D_SAMPLER_VERTEX0 = 257;
constexpr ULONG D3D_SAMPLER_NONE = ~0u;
constexpr ULONG ulSamplerBlock(ULONG sampler) {
  if (sampler < 16) return sampler;
  if (sampler >= D3D_SAMPLER_DISPLACEMENT && sampler <= D3D_SAMPLER_VERTEX0 + 3) return sampler - 240;
  return D3D_SAMPLER_NONE;
}
constexpr ULONG ulSamplerNumber(ULONG block) { return block < 16 ? block : block + 240; }

// context flags
constexpr ULONG CTX_FLAG_DESTROYING = 0x1;
constexpr ULONG CTX_FLAG_NO_CALL_VB = 0x2;  // the call's vertex buffer needs no release step
constexpr ULONG CTX_FLAG_DREW = 0x4;
constexpr ULONG CTX_FLAG_W_RANGE = 0x10;
constexpr ULONG CTX_FLAG_INTERNAL_VB = 0x40;
constexpr ULONG CTX_FLAG_SUPER_SAMPLE = 0x200;
constexpr ULONG CTX_FLAG_ALPHA_TO_MASK = 0x1000;

// vertex-input dirty bits
constexpr ULONG VI_DIRTY_USER_STREAM0 = 0x1;
constexpr ULONG VI_DIRTY_INLINE_INDICES = 0x2;
constexpr ULONG VI_DIRTY_COPY_IN_USE = 0x4;
constexpr ULONG VI_DIRTY_INDEXED = 0x8;
constexpr ULONG VI_DIRTY_INDEX_BOUND = 0x10;
constexpr ULONG VI_DIRTY_DEINDEXED = 0x20;
constexpr ULONG VI_DIRTY_STREAMS = 0x100;
constexpr ULONG VI_DIRTY_RANGE = 0x200;
constexpr ULONG VI_DIRTY_USAGE = 0x800;
constexpr ULONG VI_DIRTY_INSTANCE_COUNT = 0x2000;
constexpr ULONG VI_DIRTY_FREQUENCY = 0x4000;
constexpr ULONG VI_DIRTY_DRAW_BITS = 0x6F00;  // cleared once a draw has set up its streams
constexpr ULONG STREAM_MEM_STREAMS_VIDMEM = 0x1;
constexpr ULONG STREAM_MEM_INDEX_VIDMEM = 0x2;

// main dirty word A and render-state dirty word B bits set here
constexpr ULONG DIRTY_A_CLIP_PLANES = 0x4;
constexpr ULONG DIRTY_A_VIEWPORT = 0x100;
constexpr ULONG DIRTY_A_VIEW = 0x200;
constexpr ULONG DIRTY_A_PROJECTION = 0x400;
constexpr ULONG DIRTY_A_TEXTURE_MATRIX = 0x800;
constexpr ULONG DIRTY_A_WORLD_LOW = 0x1000;
constexpr ULONG DIRTY_A_WORLD_HIGH = 0x2000;
constexpr ULONG DIRTY_A_MATERIAL = 0x4000;
constexpr ULONG DIRTY_B_TEMPORAL_AA = 0x8000;
constexpr ULONG DIRTY_B_SCISSOR = 0x10000;
constexpr ULONG DIRTY_B_W_RANGE = 0x20000;
constexpr ULONG DIRTY_B_VIEWPORT = 0x10000000;

// draw-source flags
constexpr ULONG DRAW_SOURCE_STREAMS_GPU = 0x1;  // the bound vertex streams are usable by the GPU
constexpr ULONG DRAW_SOURCE_INDEX_GPU = 0x2;    // the bound index buffer lies in GPU-usable memory
// context flags the family-8 special render state sets
constexpr ULONG CTX_FLAG_TESSELLATION = 0x2000;
constexpr ULONG CTX_FLAG_QUAD_PATCH = 0x4000;

// multisample flag word
constexpr ULONG MSAA_FLAG_ON = 0x1;             // companions stand in the target slots
constexpr ULONG MSAA_FLAG_DEFERRED_CLEAR = 0x2;
constexpr ULONG MSAA_FLAG_REBIND = 0x4;         // the targets are re-set at the next clear or draw
constexpr ULONG MSAA_FLAG_TEMPORAL = 0x8;
constexpr ULONG MSAA_FLAG_REFUSED = 0x20;
constexpr ULONG MSAA_FLAG_AT_NEXT_DRAW = 0x40;
constexpr ULONG MSAA_FLAG_OWNS_COMPANIONS = 0x80;

extern "C" {
// One entry of a per-primitive draw table: (context, kind, primitive count, vertex or index count).
using PFN_D3D_DRAW = HRESULT(APIENTRY*)(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
}

// A stream or the index record. Stride and offset are dwords (the index record: index size and start
// byte offset). The fetch words are what the hardware layer reads for the draw: GPU address (low,
// high), placement and size in bytes; they are zeroed whenever the binding changes.
struct D3dStreamRecord {
  BufRecord* pBuffer;
  ULONG ulHandle;
  ULONG ulOffset;
  ULONG ulStride;
  ULONG ulFrequency;  // the raw value as set
  ULONG ulFlags;
  ULONG ulDivider;  // 1 when not instanced
  ULONG ulAddress;  // the buffer's GPU base + offset x 4 + the draw's byte offset
  ULONG aulFetch[4];
  BufRecord* pCopy;       // the internal copy buffer
  PVOID pvLocked;         // CPU pointer while the bound streams are locked
  SurfRecord* pVertexTexture;
  ULONG ulReserved;
};
constexpr ULONG STREAM_FLAG_BOUND = 0x1;
constexpr ULONG STREAM_FLAG_USED = 0x2;  // the current declaration reads the stream
constexpr ULONG STREAM_FLAG_INSTANCED = 0x4;
constexpr ULONG STREAM_FLAG_VERTEX_TEXTURE = 0x8;
constexpr ULONG STREAM_FLAG_LAYER_SELECTED = 0x10;  // the layer's selected stream: adaptive-tessellation data
constexpr ULONG STREAM_FLAG_COPY = 0x80000000;  // the data comes from the internal copy
constexpr ULONG FETCH_GPU_LOW = 0, FETCH_GPU_HIGH = 1, FETCH_PLACEMENT = 2, FETCH_SIZE = 3;
static_assert(sizeof(D3dStreamRecord) == 64);

// Per-context copies of settings, in record order; the work-arounds change them after the copy.
struct D3dCtxSettings {
  ULONG ulAnisoType, ulCMipLevel, ulSoftVapEnable, ulSoftVapLbBits, ulSoftVapLbParam;
  ULONG ulAdaptiveAa, ulAdaptiveAaMode, ulAstt, ulAsbt, ulAse, ulAfterAse;
  ULONG ulDrawPasses, ulSuperSamplePasses, ulCentroid, ulIboBits, ulVbMemLoader, ulAppEng, ulMas;
  ULONG ulAfterMas;  // enables the substitute colour target for some applications
  ULONG ulAtmf, ulSharpen, ulAaf, ulCfaaOn, ulCfaaCaps, ulAnisoDegree, ulForceIlOnDynamic;
  ULONG ulAfterForceIl;
  ULONG ulAntiAlias, ulAfterAntiAlias, ulPerSurfAa, ulBoolConstOpt, ulFloatConstOpt, ulEpvd;
  ULONG ulCMipCompanion;
};

struct D3dViewport {
  ULONG ulX, ulY, ulWidth, ulHeight;
  FLOAT fMinZ, fMaxZ;
};

// One block's slot: its recorded DrawPrimitives2 commands in stream format. A slot without a buffer
// holds no block.
struct StateBlock {
  ULONG ulId;
  BYTE* pbBuffer;
  ULONG ulCapacity;  // bytes
  ULONG ulUsed;
};
static_assert(sizeof(PVOID) != 4 || sizeof(StateBlock) == 16);

struct D3dStateBlockTable {
  GrowArray Handles;  // StateBlock slots by block id
  StateBlock* pRecording;
  const Dp2OpEntry* pOpTable;  // the execute half, or the recording half while a block records
};

struct D3dFrameTiming {
  ULONG ulWord;
  ULONG ulTaaEnableCount;
  ULONG ulTaaDisableCount;
  ULONGLONG ullLastStamp;
  ULONG ulAverageInterval;  // in units of 1,024 time-stamp ticks
};

// A query record: the front end's part; the hardware layer's part follows it when its slot-33 size is
// larger. The record's pool trailer links it into the pending list.
struct D3dQuery {
  ULONG cjRecord;
  ULONG ulId;
  ULONG ulFlags;  // QUERY_FLAG_*
  ULONG ulType;
  ULONG ulResultBytes;
  ULONG ulCleared;
  ULONG bLag;             // an event query reporting the fence of its previous issue
  ULONG ulReportedFence;
  ULONG ulIssuedFence;
  ULONG ulReserved;
  BYTE abResult[16];
};
static_assert(sizeof(D3dQuery) == 56);
constexpr ULONG QUERY_FLAG_PENDING = 0x1;
constexpr ULONG QUERY_FLAG_READY = 0x2;
constexpr ULONG QUERY_FLAG_BEGUN = 0x4;

// The query records (the pool's list holds the pending ones) and the id table of record pointers.
struct D3dQueryTable {
  ObjPool Pool;
  GrowArray Handles;
};

constexpr ULONG D3D_WORLD_MATRICES = 64;
// Fixed-function transform state: view, projection and world matrices kept transposed with their kind
// word; texture matrices in Direct3D order; the masks of the world and texture matrices that changed.
struct D3dTransformState {
  Matrix4 View;
  Matrix4 Projection;
  Matrix4 aWorld[D3D_WORLD_MATRICES];
  FLOAT afTexture[D3D_STAGES][16];
  ULONG aulWorldDirtyMask[2];  // matrices 0-31, 32-63
  ULONG ulTextureDirtyMask;
};

struct D3dDrawBatch {
  ULONG bEnabled, ulPendingCount, ulPendingType, ulPendingStart, ulPendingOffset, ulLastStart, bFlushing, ulWord;
};

// Per-draw words of the draw routine and the stream set-up.
struct D3dDrawWords {
  ULONG ulPasses;              // passes of the current draw (1 unless super-sample passes run)
  ULONG ulVtReevalMask;        // streams whose vertex-texture source waits for re-evaluation
  // Set by the layers' special render state (its sampler-select bits and bit 0 of the request); the
  // stream set-up flags the selected stream, which holds the adaptive-tessellation factors.
  ULONG bLayerStreamRequest;
  ULONG ulLayerStream;
  ULONG ulDeclFence;           // the command buffer fence of the last draw with the declaration
  ULONG ulTessellationActive;  // set by the layers' special render state
};

// The pixel integer constants (count, start, step, unused) and the dirty (first, count) ranges the
// hardware layers flush as loop constants.
constexpr ULONG D3D_PIXEL_INT_CONSTS = 16;
struct D3dLoopConstState {
  ULONG aulPixelInt[D3D_PIXEL_INT_CONSTS][4];
  ULONG aulDirtyRange[D3D_PIXEL_INT_CONSTS][2];
  ULONG ulDirtyRangeCount;
};

// The float and vertex integer constants the hardware layers upload, and their dirty (first, count)
// ranges. The float arrays are the front end's (four dwords per constant), held by pointer with
// their lengths; a null array uploads nothing.
constexpr ULONG D3D_CONST_RANGES = 16;
constexpr ULONG D3D_VERTEX_INT_CONSTS = 32;  // loop constants 32 to 63
struct D3dConstState {
  const ULONG (*paulPixelFloat)[4];
  ULONG ulPixelFloatCount;  // 224, 32 or 8 by shader model
  const ULONG (*paulVertexFloat)[4];
  ULONG ulVertexFloatCount;
  ULONG aulPixelRange[D3D_CONST_RANGES][2];
  ULONG ulPixelRangeCount;
  ULONG aulVertexRange[D3D_CONST_RANGES][2];
  ULONG ulVertexRangeCount;
  ULONG aulVertexInt[D3D_VERTEX_INT_CONSTS][4];
  ULONG aulVertexLoopRange[D3D_CONST_RANGES][2];
  ULONG ulVertexLoopRangeCount;
};

struct D3dContext {
  // 1-12 header
  ULONG ulProcessId;
  ULONG ulInterfaceVersion;
  PVOID pAllocation;
  DeviceRecord* pDevice;
  CmdBuf* pCmdBuf;
  ULONG ulLastDrawFence;
  ULONG ulFlags;
  ULONG ulVertexInputDirty;
  BYTE abSwvDrawWords[32];
  ULONG ulStreamMemory;
  ULONG ulDrawStartVertex;
  ULONG ulDrawVertexOffset;
  ULONG ulStreamsWithBuffer;
  ULONG ulStreamsUsed;
  ULONG ulStreamMask;
  // 13-15 streams, index record, vertex range, scratch records
  D3dStreamRecord aStreams[D3D_STREAMS];
  D3dStreamRecord Index;
  ULONG ulRangeLow;
  ULONG ulRangeCount;  // the call's vertex count, or the highest index
  ULONG ulInstanceCount;
  BYTE abVertexTextureStreams[28];  // the stream of each source (16: none), then each stream's source (5: none)
  BufRecord* pScratchVertices;
  BufRecord* pScratchIndices;
  BYTE abImmediateFan[40];  // stream 0 as it was while it reads vertices inside the command stream
  // 16-18 vertex shaders, IL buffers, fixed-function and constant bookkeeping
  D3dVsState Vs;
  IlTokenBuffer aIlBuffers[D3D_IL_BUFFERS];
  D3dFfGroup Ff;
  // 19 per-primitive draw table
  const PFN_D3D_DRAW* pDrawTable;
  PFN_D3D_DRAW apfnOwnDraw[D3D_DRAW_ENTRIES];
  // 20 colour targets and depth-stencil
  ULONG ulColorTargets;
  ULONG aulTargetHandle[D3D_COLOR_TARGETS];
  ULONG aulTargetLevel[D3D_COLOR_TARGETS];
  SurfRecord* apTarget[D3D_COLOR_TARGETS];
  ULONG ulDepthHandle;
  SurfRecord* pDepth;
  // 21-22 multisample companions
  ULONG ulMsaaFlags;
  ULONG ulSampleCount;
  D3dMsaaState Msaa;
  ObjPool CompanionPool;
  PVOID pCompanionList;
  // 23-24 creation errors, resolve flag, the DirectDraw local's words
  ULONG ulErrorPolicy;
  HRESULT hrDeferredError;
  ULONG bResolveNeeded;
  PVOID pSurfNode;  // the SurfHandleNode of the DirectDraw local
  ULONG_PTR ulLocalAddressWord;
  // 25 pixel shaders
  D3dPsState Ps;
  // 26 dirty words
  ULONG ulDirtyA;
  ULONG ulDirtyB;
  ULONG ulStageDirtyMask;
  ULONG ulSamplerDirtyMask;
  ULONG ulDisplacementDirty;
  ULONG ulVertexSamplerDirtyMask;
  ULONG ulClipPlaneDirtyMask;
  BYTE abGroupDirty[28];
  ULONG aulStageDirty[D3D_STAGES];
  ULONG aulSamplerDirty[16];
  ULONG aulVertexSamplerDirty[4];
  ULONG ulActiveStages;
  ULONG ulVertexSamplerMask;
  ULONG ulSingleLevelMask;
  // 27-32 material, lights, viewport, scissor, W range, clip planes
  ULONG aulMaterial[17];
  D3dLightState Lights;
  D3dViewport Viewport;
  D3dViewport ViewportAsSet;
  RECTL Scissor;
  FLOAT fNearW;
  FLOAT fFarW;
  FLOAT afClipPlanes[D3D_CLIP_PLANES][4];
  // 33 render-state block
  BYTE abRenderStates[1024];
  // 34-37 primitive kind, wrap words, texture stages, samplers
  ULONG ulPrimitiveKind;
  ULONG ulPrimitiveCompanion;
  ULONG aulWrap[16];
  ULONG aulStage[D3D_STAGES][D3D_STAGE_WORDS];
  ULONG aulSampler[D3D_SAMPLERS][D3D_SAMPLER_WORDS];
  // 38-39 pixel shader handles and the shader binding block
  PVOID pPixelShaderHandles;
  ULONG bFixedPixel;
  PVOID pCurrentPixelShader;
  ULONG ulVsFunctionHandle;
  ULONG ulVsHandle;
  PVOID apVsConstShadow[3];
  ULONG aul574C[2];
  ULONG ulBindingWord;
  ULONG ulSwitch5554Mask;
  ULONG bRenderState26;
  ULONG ulRenderState47;
  // 40-45 hardware state, state blocks, frame timing, application id, queries, software vertex area
  PVOID pHwlState;
  D3dStateBlockTable StateBlocks;
  D3dFrameTiming Timing;
  ULONG ulAppId;
  D3dQueryTable Queries;
  ULONG aulSwvFlags[2];
  PVOID pSwvPipeline;
  ULONG bSwvOwnsDraw;
  ULONG bSwvStatsReinstall;
  // 46 setting copies
  D3dCtxSettings Settings;
  // 47-49 mip-check table, workers, registration and owned records
  PVOID pMipCheck;
  ULONG ulMipCheckEntries;
  WorkerSetEntry aWorkerSet[D3D_WORKER_KINDS];
  D3dWorkerSet Workers;
  ULONG bRegistered;
  SurfRecord* pSubstituteTarget;
  PVOID pAppProfile;
  PVOID pReorder;
  // 50-51 list link and draw batching
  D3dContext* pNext;
  D3dDrawBatch Batch;
  // 52 fixed-function transform state
  D3dTransformState Transform;
  // 53 per-draw words
  D3dDrawWords Draw;
  // 54 pixel loop constants
  D3dLoopConstState LoopConsts;
  // 55 statistics counters, only while the capture is on
  D3dCtxStats* pStats;
  // 56 float and vertex integer constants; the two creation flags the hardware layer sets
  D3dConstState Consts;
  ULONG abCreated[2];
  ULONG ulLimitWord;  // the guard-band limit
  // 57 the shader objects the hardware layers read
  ULONG bPixelShaderInUse;
  ULONG aulPixelBool[16];  // the pixel boolean constants, one word each
  // 58 what the hardware layers' draw tables read: the table the software vertex engine draws its own
  // indices with, where the draw's data lies, the per-draw flags and the base vertex
  const PFN_D3D_DRAW* pSysIndexDrawTable;
  ULONG ulDrawSources;   // DRAW_SOURCE_*
  ULONG ulPerDrawFlags;  // bit 3: the declaration's instanced fetch program
  LONG lBaseVertex;
  ULONG ulAlphaToMaskRequest;  // non-zero: alpha to coverage while multisampling
  ULONG bUnitDepthRange;       // both depth-range values derived from the projection are 1.0
  ULONG ulMsaaOverride;        // 2: multisample antialiasing forced on
  ULONG ulPerSampleShading;    // 1: shading per sample was asked for
  ULONG ulMinVertexIndex;      // the draw's vertex range, before the base vertex
  ULONG ulMaxVertexIndex;
  USHORT ausPixelBoolRange[16][2];  // dirty (first, count) ranges of aulPixelBool
  ULONG ulPixelBoolRangeCount;
  ULONG aulVertexBool[16];          // the vertex boolean constants, one word each
  ULONG ulVertexBoolCount;
  ULONG ulClearStencil;  // the last stencil clear value, for depth-only clears of unwritten stencil
  FLOAT afDepthRange[2];  // the two depth-range values derived from the projection (legacy depth bias)
  ULONG ulMgpuTargetFlags;  // multi-GPU target flags: 0x10 super-sampling target, bits 24/25 depth sync
  // What the per-application multi-GPU rules read of the bound state: the pending-state word, the
  // first bound texture with its stage setting, and the bound state record (handle, kind, next kind).
  ULONG ulMgpuPendingState;
  SurfRecord* pMgpuFirstTexture;
  ULONG ulMgpuFirstTextureStage;
  ULONG aulMgpuBoundState[3];
  ULONG ulResolveMode;  // how multisample surfaces are resolved: 0 the library's own choice
  const PFN_D3D_DRAW* pSavedDrawTable;  // the layer's own table choice, kept for the front end's hooks
  BufRecord* pEdgeLines;  // the driver's own ring for edge-flag line vertices
  BYTE abReservedTail[D3D_CONTEXT_BYTES - 8100 - 32 - 8 - 64 - 4 - 64 - 4 - 4 - 8 - 4 - 24 - 4 - 2 * sizeof(PVOID) -
                      sizeof(D3dTransformState) - sizeof(D3dDrawWords) - sizeof(D3dLoopConstState) -
                      sizeof(D3dConstState)];
};
static_assert(sizeof(D3dContext) == D3D_CONTEXT_BYTES);
static_assert(offsetof(D3dContext, ulProcessId) == 0 && offsetof(D3dContext, pDevice) == 12);

// Execution context: the register files generated code addresses by fixed displacements (one copy per
// worker part), their batch records, stream bindings and constant writes.
#pragma once
#include "d3d/d3d_workers.h"
#include "swvertex/swv_batch.h"
#include "swvertex/swv_clipper.h"
#include "swvertex/swv_emit.h"
#include "swvertex/swv_texture.h"

// Limits, in creation-record order.
enum SwvLimit : DWORD {
  SWV_L_IN_BINDINGS, SWV_L1, SWV_L_INPUTS, SWV_L_TEMPS, SWV_L_ADDRESS, SWV_L_FLOAT_CONSTS, SWV_L_OUTPUTS,
  SWV_L_OUT_BINDINGS, SWV_L_INT_CONSTS, SWV_L_BOOL_CONSTS, SWV_L_LOOPS, SWV_L11, SWV_L_BANKS
};

constexpr DWORD SWV_MAX_COPIES = 4;
constexpr DWORD SWV_MAX_BINDINGS = 16;
constexpr DWORD SWV_REGION_TYPES = 64;
constexpr DWORD SWV_POOL_ENTRIES = 352;  // the pool region spans 0 to 0x15FF
constexpr DWORD SWV_POOL_BYTES = SWV_POOL_ENTRIES * 16;
constexpr DWORD SWV_BATCH_RECORD_BYTES = 2496;
constexpr DWORD SWV_BATCH_SHARED_BYTES = 2432;  // copied from part 0 to the others before a run
constexpr DWORD SWV_LITERAL_REGION_BYTES = 16384;
constexpr DWORD SWV_RUN_PARAM_WORDS = 71;
constexpr DWORD SWV_ROUTINE_COUNT = 80;
constexpr DWORD SWV_ZERO_INPUT_BYTES = 256;

// Register types with regions.
constexpr DWORD SWV_RT_BOOL = 0, SWV_RT_FLOAT = 1, SWV_RT_INT = 2, SWV_RT_ADDRESS = 3, SWV_RT_TEMP = 4,
                SWV_RT_INPUT = 5, SWV_RT_LOOP = 6, SWV_RT_OUTPUT = 11, SWV_RT_LITERAL = 32, SWV_RT_POOL = 62,
                SWV_RT_NUMBER = 63;

// Batch record offsets used here.
constexpr DWORD SWV_BR_GUARD_BAND = 0x540;
constexpr DWORD SWV_BR_VIEWPORT = 0x580;
constexpr DWORD SWV_BR_LANE_MASK = 0x820;
constexpr DWORD SWV_BR_PLANE_COUNT = 0x950;

// Clip-code word.
constexpr DWORD SWV_CLIP_MARKER = 0x1;
constexpr DWORD SWV_CLIP_REJECT_MASK = 0x1F87E;
constexpr DWORD SWV_CLIP_CLIP_MASK = 0x1FFE0;

// Run parameter words read here (pointers are one word on the target).
constexpr DWORD SWV_RP_BINDING = 3;       // the draw record
constexpr DWORD SWV_RP_SECOND_STAGE = 4;  // compiled variant of the second stage, or null
constexpr DWORD SWV_VARIANT_SECOND_STAGE = 4;  // variant indices from here on run the second stage

// Copied whole from a bind request.
struct SwvStreamBinding {
  DWORD ulBound;
  DWORD ulConstant;  // read with stride 0
  const BYTE* pbBase;
  DWORD cjStride;
  DWORD cjOffset;
  DWORD aulCaller[2];
  const float* pfCachedBox;
  float* pfRunBox;
  DWORD* pulBoxValid;
  DWORD* pulCullHistory;
};
static_assert(sizeof(SwvStreamBinding) == 44);

struct SwvExecContext;
struct SwvJob {
  DWORD ulBusy;
  DWORD ulPart;
  SwvExecContext* pContext;
  DWORD ulVertexCount;
};

// The engine's entry of the context's worker set.
struct SwvWorkerInfo {
  const WorkerSetEntry* pWorkerTable;
  DWORD ulWorkerCount;
  DWORD ulThreadParam;
};

struct SwvExecContext {
  DWORD aulLimits[13];
  DWORD ulComponentOffsetSwitch;
  const DWORD* pCompilerTable;
  DWORD ulInterpreter;
  DWORD ulFloatBank;
  LONG alRegionOffset[SWV_REGION_TYPES];
  DWORD cjEntry;
  DWORD ulComponentShift;
  DWORD ulRoutineError;
  DWORD ulCopies;
  SwvBuffer workerBlock;
  BYTE* apbCopy[SWV_MAX_COPIES];
  DWORD cjCopy;
  BYTE* apbBatch[SWV_MAX_COPIES];
  SwvJob aJobs[SWV_MAX_COPIES];
  SwvPrimJob aPrimJobs[SWV_MAX_COPIES];
  const WorkerSetEntry* pWorkerTable;
  void* pProgramEntry;
  DWORD ulVerticesPerPart;
  DWORD ulPrimitivesPerPart;
  DWORD ulSplit;
  const DWORD* pBroadcastList;
  DWORD ulBroadcastCount;
  DWORD ulBroadcastSwitch;
  SwvStreamBinding aInputs[SWV_MAX_BINDINGS];
  SwvStreamBinding aOutputs[SWV_MAX_BINDINGS];
  DWORD aulActiveInputs[SWV_MAX_BINDINGS];
  DWORD aulActiveOutputs[SWV_MAX_BINDINGS];
  DWORD ulActiveInputs;
  DWORD ulActiveOutputs;
  SwvBuffer aMarkers[SWV_MAX_COPIES];  // copy 0: the clip codes of the current run
  SwvBuffer auxOutput;
  DWORD ulRunFlags;
  SwvBuffer tailStaging;
  DWORD ulLaneCount;
  DWORD cjInputStride;
  DWORD ulVariantIndex;
  DWORD ulVertexCount;
  const SwvBatchTable* pBatchTable;
  DWORD ulContextFlags;
  DWORD ulPositionOutput;
  DWORD aulRunParams[SWV_RUN_PARAM_WORDS + 2];  // SwvRunParams
  SwvBuffer indexList;
  DWORD ulIndexListReplaced;
  DWORD ulOutputMode;
  DWORD ulClipAnd;
  DWORD ulClipOr;
  SwvBuffer packedOutput;
  DWORD cjPackedStride;
  float afBox[6];
  SwvClipper clipper;
  const SwvCallbacks* pCallbacks;
  void* pInterpreter;
  SwvEmitter* pEmitter;
  DWORD aulExtents[2];
  DWORD ulOutputDirect;
  DWORD ulModeFlags;
  void* pfnClipIndexed;
  LONG alRoutineOffsets[SWV_ROUTINE_COUNT];
  SwvBuffer routineCode;  // from allocator slot 1
  BYTE abZeroInput[SWV_ZERO_INPUT_BYTES];
  DWORD ulConstantsWritten;  // a re-layout that would drop written constants is refused
  SwvBuffer inputRoutines;   // SwvInputRoutineEntry list of shader type 2; made on first use
  void* pCodegen;            // the engine's code-generator record
  DWORD ulStreamRemainder;   // binding word 5 of the last stream bind: vertices a run over converted copies
                             // reads before the draw's first vertex
  SwvTextureServices textureServices;  // copied into every copy's pool at each layout
};

// One registered gather routine of shader type 2: the input words it reads, the declared primitive code,
// its offset in the pre-generated code and its index form.
struct SwvInputRoutineEntry {
  DWORD aulRegMask[2];
  DWORD ulValue;
  LONG lOffset;
  DWORD ulIndexForm;
};
static_assert(sizeof(SwvInputRoutineEntry) == 20);

struct SwvConstantWrite {
  void* pEngine;
  DWORD ulBank;
  DWORD ulFirst;
  DWORD ulCount;
  const void* pvData;
};

struct SwvBindRequest {
  void* pEngine;
  DWORD ulKind;  // 0 input, 1 output
  DWORD ulIndex;
  SwvStreamBinding binding;
};
static_assert(sizeof(SwvBindRequest) == 56);

DWORD dSwvInitCompileContext(void* pInterpreter, DWORD ulModeFlags, SwvExecContext* pContext, const DWORD* pLimits,
                             const SwvCallbacks* pCallbacks, SwvEmitter* pEmitter, const SwvWorkerInfo* pWorkers);
void vSwvFreeExecContext(SwvExecContext* pContext);
DWORD dSwvWriteConstants(const SwvConstantWrite* pRequest, SwvExecContext* pContext);
DWORD dSwvWriteConstantsInt(const SwvConstantWrite* pRequest, SwvExecContext* pContext);
DWORD dSwvWriteConstantsBool(const SwvConstantWrite* pRequest, SwvExecContext* pContext);
DWORD dSwvBindInput(SwvExecContext* pContext, const SwvBindRequest* pRequest);
// Copy the current variant's constant-block values and literal table into every copy.
DWORD dSwvLoadProgramTable(SwvExecContext* pContext);
DWORD dSwvLoadProgramLiterals(SwvExecContext* pContext);
DWORD dSwvAllocRegisterFiles(SwvExecContext* pContext);
DWORD dSwvLayoutRegisterFiles(SwvExecContext* pContext, const DWORD* pExtentRequest);
DWORD dSwvComputeRegionOffsets(SwvExecContext* pContext);
DWORD ulSwvWorkerBlockSize(const SwvExecContext* pContext, const DWORD* pExtentRequest, DWORD* pcjBatch,
                           DWORD* pcjCopy);
void vSwvFillConstPool(SwvExecContext* pContext);

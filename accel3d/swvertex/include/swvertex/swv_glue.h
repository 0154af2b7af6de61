// The glue between one Direct3D context and its software vertex engine: the per-context pipeline record,
// the decision at context creation, the engine's services, caps adjustment and the constant hooks.
#pragma once
#include "il/il_buffer.h"
#include "swvertex/swv_capture.h"
#include "swvertex/swv_create.h"
#include "swvertex/swv_draw.h"
#include "swvertex/swv_fixed_function.h"
#include "swvertex/swv_load_balance.h"
#include "swvertex/swv_output_buffers.h"
#include "swvertex/swv_reduce.h"
#include "swvertex/swv_vb_copy.h"

struct BufRecord;
struct D3dContext;
struct DeviceRecord;
struct HwlD3dCapsRequest;

// Enable bits of the context's "SoftVAPEnable" copy.
constexpr DWORD SWV_ENABLE_DIRECT_FF = 0x1, SWV_ENABLE_DIRECT_VS = 0x2, SWV_ENABLE_COPY_FF = 0x4,
                SWV_ENABLE_COPY_VS = 0x8, SWV_ENABLE_DIRECT = 0x3;
constexpr DWORD SWV_PIPE_DEDICATED = 0x30000;
constexpr DWORD SWV_PIPE_DEDICATED_WORKER = 0x20000;
constexpr DWORD SWV_WORKER_KIND = 0;  // the context's worker-set entry the engine's jobs use
constexpr DWORD SWV_STAGING_ELEMENTS = 64;
constexpr DWORD SWV_CONST_FLOAT = 2, SWV_CONST_INT = 7, SWV_CONST_BOOL = 14;

// A constant range still to be written into the engine.
struct SwvPendingConsts {
  WORD usKind;
  WORD usFirst;
  WORD usCount;
  const void* pvData;
};

// The load-balancing words (their consumers are the copy-mode tests).
struct SwvLoadBalance {
  DWORD ulBits;
  DWORD ulLagLimit;
  DWORD ulBaseLagLimit;
  DWORD ulSpecialLagLimit;
  DWORD ulNormalLagLimit;
  DWORD ulSizeClassLimit;
  DWORD ulMirrorLog2;
  DWORD cjChunkCopy;
  BYTE ucOutputMode;
  DWORD ulSpecialState;
  DWORD ulDrawWord;
  BufRecord* pFirstStream;  // the draw's first stream buffer, for its culling statistic
  SwvQueueAccount queue;
  SwvBufferStats* apStats[SWV_STATS_RECORDS];
  DWORD ulNextStats;  // the table slot a new statistic replaces when the table is full
};

struct SwvPipeline {
  DWORD flFlags;  // bits 0-7 the enable bits after the reductions
  DWORD ulDeferredDraw;
  DWORD ulPrimitivesWritten;
  SwvEngine* pEngine;
  DWORD ulCpuCaps;  // the mask and type the engine was created for
  DWORD ulCpuType;
  SwvElement aStaging[SWV_STAGING_ELEMENTS];
  void* pvDrawBinding;       // the {draw record, engine} pair of the current draw
  void* pvBindingCache;      // HashCache of draw bindings; null under "SoftVAPDbgDis" bit 3
  SwvPendingConsts aPending[3];
  DWORD ulNextDeclSerial;
  DWORD ulNextProgramSerial;
  DWORD ulLastDeclSerial;
  DWORD ulLastProgramSerial;
  DWORD ulLastVariantBits;
  DWORD ulFetchSwitch;
  DWORD aulDirty[4];  // accumulated at make-current
  IlTokenBuffer ilBuffer;
  DWORD aulIlState[2];
  SwvFfState ff;
  SwvLoadBalance lb;
  SwvReduceState reduce;
  DWORD ulNothingVisible;  // the reduction's last visibility answer
  DWORD ulQueryMode;
  DWORD cjMaxVBCopies;
  SwvCopyStore copies;
  SwvOutputBuffers output;
  SwvDrawState draw;
  SwvCaptureState cap;
};

// The caller areas the glue asks the engine to keep behind its program records and element lists.
struct SwvProgramLink {
  SwvProgramRecord* pRecord;
  SwvEngine* pEngine;
  DWORD ulSerial;
  DWORD flOutputs;  // bit 0 point size, bit 1 other outputs
  DWORD ulTexCoords;
  void* pOutputDecl;
  BYTE abOutputRegs[16];
  DWORD cjOutputStride;
  DWORD ulStreamMask;
  DWORD ulUsedPairs;
  WORD ausUsedPairs[16];  // usage, usage index
  DWORD ulAllPairs;
  WORD ausAllPairs[16];
};
struct SwvDeclLink {
  SwvElementList* pList;
  SwvEngine* pEngine;
  DWORD ulSerial;
  DWORD aulUsageMap[19];
};

// Registers IL as a program of the kind (bit 0 fixed function, bit 1 shader, bit 2 flag 8): the link is
// the record's caller area.
DWORD dSwvBuildProgram(const DWORD* pulTokens, DWORD cjTokens, SwvEngine* pEngine, SwvPipeline* pPipeline,
                       SwvProgramLink** ppLink, DWORD ulKind);
DWORD dSwvReleaseProgramLink(SwvProgramLink* pLink);
struct VsDeclObject;
// The link's output declaration object from its program's output map: 0, 2 for more than sixteen output
// elements, or 3.
DWORD dSwvBuildVertexFetch(D3dContext* pContext, SwvProgramLink* pLink, DWORD ulVersionToken, DWORD flExtra);
void vSwvFreeOutputDecl(VsDeclObject* pDeclaration, D3dContext* pContext);

// Frees a cached {draw record, engine} pair's binding.
LONG lSwvProgramCacheEvict(void* pvEntry);

// The engine's services.
void* pSwvMemAlloc(DWORD cjSize);
void vSwvMemFree(void* pvBlock, DWORD cjSize);
void* pSwvAllocRetry(SwvPipeline* pPipeline, DWORD cjSize);
void* pSwvHashCreate(void* pvDevice, DWORD cjKey, DWORD);
void vSwvHashDestroy(void* pvCache, void* pvDevice, DWORD);
DWORD bSwvHashInsert(void* pvCache, void* pvDevice, void* pvValue, DWORD cjValue, const void* pvKey, DWORD);
void* pSwvHashFind(void* pvCache, void* pvDevice, const void* pvKey, DWORD);
void vSwvHashRemove(void* pvCache, void* pvDevice, const void* pvKey, DWORD);
void* pSwvCompilerCreate(void* pCreate, void* pReply, DWORD ulFlags);
DWORD dSwvCompilerCompile(void* hCompiler, void* pInput, void* pOutput);
DWORD dSwvCompilerDestroy(void* hCompiler);

// The mask of what the engine may use on the device's processor; also its type into the record.
DWORD ulSwvCpuCaps(const DeviceRecord* pDevice, SwvCreateParams* pParams);

DWORD dSwvContextInit(D3dContext* pContext);
void vSwvContextDestroy(D3dContext* pContext);
void vSwvContextFreeBuffers(D3dContext* pContext);
// After the front end wrote length bytes at the offset of the written record into the buffer: a system
// copy of the buffer takes them (a plain copy from the written memory, a converted one is made again).
DWORD dSwvUpdateBufferCopy(D3dContext* pContext, BufRecord* pWritten, BufRecord* pBuffer, DWORD ulUnused,
                           DWORD cjOffset, DWORD cjLength);
DWORD vSwvAdjustCaps(DeviceRecord* pDevice, HwlD3dCapsRequest* pCaps);
void vSwvContextMakeCurrent(D3dContext* pContext);
DWORD vSwvInstallDrawHooks(D3dContext* pContext);

void vSwvNoteFloatConstants(D3dContext* pContext, ULONG ulFirst, ULONG ulCount);
DWORD dSwvSetIntConstants(DWORD ulFirst, D3dContext* pContext, DWORD ulCount, const void* pvData);
DWORD dSwvSetBoolConstants(DWORD ulFirst, D3dContext* pContext, DWORD ulCount, const void* pvData);
DWORD dSwvFlushConstants(D3dContext* pContext, const SwvPendingConsts* pPending);

// The engine's element list of a declaration, kept in its engine link: 0, 2 for more elements than the
// staging area holds, 3.
HRESULT dSwvCreateDeclaration(D3dContext* pContext, VsDeclObject* pDeclaration);
HRESULT dSwvDeleteDeclaration(D3dContext* pContext, VsDeclObject* pDeclaration);
struct VsObject;
// The engine's program of a vertex shader, with its output declaration, kept in the shader's program link:
// 0, 1 when the shader cannot be translated, or the registration's status.
HRESULT dSwvCreateVertexShader(D3dContext* pContext, VsObject* pShader);
HRESULT dSwvDeleteVertexShader(D3dContext* pContext, VsObject* pShader);

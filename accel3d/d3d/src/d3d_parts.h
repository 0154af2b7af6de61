// Operations of the front end's other units that the HAL, the contexts and the parser call, grouped by
// the file that holds each. Many still do only what the built paths need (see each file).
#pragma once
#include "core/d3d_calls.h"
#include "core/device_lock.h"
#include "d3d/d3d_context.h"
#include "hwl/d3d_caps_request.h"
#include "win/types.h"

struct DeviceRecord;
struct SurfRecord;
struct DD_SURFACE_LOCAL;
struct DD_DIRECTDRAW_LOCAL;
struct DD_DIRECTDRAW_GLOBAL;
struct DrawPrimitives2Data;

// ---- draw.cpp: the central draw routine ----
// Drops (result 0) a draw of no primitives, more than the caps allow (a caps word of 0 sets no
// limit), or without a declaration or colour target 0.
HRESULT dDrawDispatch(D3dContext* context, ULONG kind, ULONG primitives, ULONG count, ULONG start, ULONG byteOffset);
HRESULT dDrawPrimitive(ULONG type, D3dContext* context, ULONG primitives, ULONG start, ULONG byteOffset);
HRESULT dDrawIndexedPrimitive(ULONG minIndex, ULONG type, D3dContext* context, ULONG baseVertex, ULONG vertexCount,
                              ULONG startIndex, ULONG primitives);
HRESULT dDrawIndexedPrimitive2(ULONG minIndex, ULONG type, D3dContext* context, ULONG baseByteOffset,
                               ULONG vertexCount, ULONG startByte, ULONG primitives);
BOOL bDrawBatchTry(ULONG type, D3dContext* context, ULONG start, ULONG word, ULONG byteOffset, ULONG primitives);
void vDrawBatchFlush(D3dContext* context);
ULONG ulDrawKindForType(ULONG type);
ULONG ulDrawIndexedKindForType(ULONG type);
// Vertex or index count of a draw of a kind; 0xFFFFFFFF when it passes 32 bits.
ULONG ulDrawCount(ULONG kind, ULONG primitives);
void vDrawSetKind(D3dContext* context, ULONG kind);
void vDrawMarkAllDirty(D3dContext* context);
void vDrawMarkSurfacesUsed(D3dContext* context);
void vDrawMarkPixelProgram(D3dContext* context);
HRESULT dDp2DrawRecord(D3dContext* context, BYTE op, const BYTE* record);  // ops 52, 53, 59, 60

// ---- render_state.cpp ----
// Stores a render state with its dirty bits; answers the value, or the point-size switch's answer.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);
// A state's word in the packed block (0 for states that are not kept).
ULONG ulGetRenderState(const D3dContext* context, ULONG state);
// 1 when the point-size value was a recognised switch (consumed), else 0.
ULONG ulRenderStateFourcc(ULONG value, D3dContext* context);
void vFourccBindSelect(D3dContext* context, ULONG low);
void vFourccStreamSource(D3dContext* context, ULONG low);
// The texture-LOD preset: LOD offsets 0.2, 0.4, 0.6 for presets 1-3 with their level discard.
void vTexLodPreset(ULONG preset, D3dContext* context);
// The block's derived words: fog colour as floats (red, green, blue, alpha), the A2M flag, the
// effective dither flag, the working multisample mask and the flag that is 1 while near and far W
// both equal 1.0.
FLOAT fRenderStateFogColor(const D3dContext* context, ULONG component);
ULONG ulRenderStateA2m(const D3dContext* context);
ULONG ulRenderStateDither(const D3dContext* context);
ULONG ulRenderStateMsaaMask(const D3dContext* context);
ULONG ulRenderStateWBothOne(const D3dContext* context);
void vRenderStateSetWBothOne(D3dContext* context, BOOL bothOne);
void vRenderStateSetMsaaMask(D3dContext* context, ULONG mask);
BOOL bTssUsesTexture(ULONG arg0, ULONG op, ULONG arg1, ULONG arg2);
// Stores the number of active texture stages.
void vTssCountStages(D3dContext* context);
// Marks all 8 stages for re-derivation (a pixel shader change across version 1.4).
void vTssRederiveStages(D3dContext* context);

// ---- texture_stage.cpp: stages, samplers and bound textures ----
// Sampler numbers: 0-15, 256 (displacement), 257-260 (vertex); any other number is ignored.
// The texture bound to a sampler block, or null.
SurfRecord* pBound(const D3dContext* ctx, ULONG block);
// The vertex-texture sources (bit 0 the displacement sampler, bits 1-4 the vertex samplers) a draw
// reads: those the current declared vertex shader samples and those whose stream reads a vertex texture.
ULONG ulVsSampledSources(D3dContext* ctx);
// The layer's slot 48: gives back what it holds for the shader's resources (kind 0, pixel shader).
void vHwlReleaseShaderResources(D3dContext* context, PVOID shader);
void vTexSetByHandle(ULONG sampler, ULONG handle, D3dContext* context);
void vTexBindToSampler(SurfRecord* record, ULONG sampler, D3dContext* context);
// Stages above 7 and sampler-type states go on to vSamplerStateSet.
void vTssSet(D3dContext* context, ULONG stage, ULONG state, ULONG value);
void vSamplerStateSet(D3dContext* context, ULONG sampler, ULONG state, ULONG value);
ULONG ulMaxMipLevel(ULONG sampler, D3dContext* context, const SurfRecord* texture);
// The effective mip filter of pixel sampler `block` for mip value m.
ULONG ulTexMipRule(D3dContext* context, ULONG block, ULONG m);
// Before a draw whose samplers changed: make the bound textures ready; promote anisotropic filters.
void vTexFlushForDraw(D3dContext* context);
void vTexAnisoPromote(D3dContext* context);
// SurfRecord::ulMgpuNeedsUpdate: bit 0 the update flag, bits 8-15 the GPUs whose copy is stale, bits
// 16-23 the per-GPU byte the stale set starts from.
BOOL bMgpuTexNeedsUpdate(DeviceRecord* device, const SurfRecord* texture);
void vMgpuTexClearStale(DeviceRecord* device, SurfRecord* texture);
ULONG ulSurfMipLevelOffset(const SurfRecord* surface);
ULONG ulSurfCubeBaseSwizzle(const SurfRecord* surface, ULONG flag);
ULONG ulSurfMip1Swizzle(const SurfRecord* surface);
ULONG ulCubeFaceFromCaps(ULONG caps2);

// ---- streams.cpp ----
HRESULT dStreamsInit(D3dContext* context);
void vStreamsReleaseCopies(D3dContext* context);
// Offset and stride arrive in bytes and are kept in dwords; E_INVALIDARG past the caps' streams.
HRESULT dStreamsSetSource(D3dContext* context, ULONG stream, ULONG handle, ULONG offsetBytes, ULONG strideBytes);
// E_INVALIDARG for a buffer whose index size is not 2 or 4.
HRESULT dStreamsSetIndices(D3dContext* context, ULONG handle, ULONG indexSize);
HRESULT dStreamSetFrequency(D3dContext* context, ULONG stream, ULONG value);
// Stream 0 reads the application's memory (op 50); `count` vertices bound what copies read of it.
void vStreamBindUserMemory(ULONG strideBytes, PVOID address, D3dContext* context, ULONG count);
// Stream 0 for the call's own vertices: also the vertex range {0, count} and index start offset 0.
void vStreamBindCallVertices(ULONG count, D3dContext* context, BufRecord* buffer, PVOID address, ULONG strideDwords,
                             ULONG offsetBytes);
void vStreamsSetupDraw(ULONG start, D3dContext* context, ULONG byteOffset, ULONG count);
void vStreamsRaisePriority(D3dContext* context);  // step 6 of the set-up: the buffers' dynamic priority
void vDrawSetBaseVertex(D3dContext* context);
// Copies system-memory vertex data into the context's copy buffers (de-indexing it when that pays);
// 1 when copies were made. A copy stays inside its copy buffer, its source and the probed user range.
BOOL bStreamsInternalCopy(ULONG count, D3dContext* context, ULONG start);
void vStreamsNoteDrawSources(D3dContext* context);  // draw-source bits 0 and 1 from where the data lies
void vStreamsMarkUsed(D3dContext* context);
void vStreamsLockBound(D3dContext* context);
void vStreamsUnlockBound(D3dContext* context);
void vStreamsBeginImmediate(ULONG count, PVOID vertices, D3dContext* context);
void vStreamsEndImmediate(D3dContext* context);
void vStreamsDropUsage(D3dContext* context);
BOOL bStreamVertexTextureSource(ULONG stream, D3dContext* context);

// ---- workers.cpp ----
void vWorkerSetCreate(D3dContext* context);
void vWorkerSetDestroy(D3dContext* context);
// TRUE when the tail from *split (start when the whole buffer goes) is copied for a worker; the caller
// parses [start, *split) and then hands off with vWorkerHandOffCall.
BOOL dDp2SplitToWorker(D3dContext* context, DrawPrimitives2Data* data, BYTE* start, BYTE* end, BYTE** split);
// Starts the worker on the copied tail; it finishes `entry` (marks and lock) when done.
void vWorkerHandOffCall(D3dContext* context, const DxCallbackState& entry);
// Drops the copied tail and its ranges when the caller's head failed.
void vWorkerAbandonSplit(D3dContext* context);
// Waits until no worker parses for the context (for calls that run without the device lock).
void vWorkerWaitDp2Idle(D3dContext* context);
// "NullDriver": the pre-scan alone runs, executing the query operations.
HRESULT dDp2WorkerPrescan(D3dContext* context, BYTE* start, BYTE* end, BOOL nullDriver);
// The pre-scan's step for op 91's {id, issue flags} records: an occlusion query still pending that is
// begun again leaves the pending list, since the worker's issue starts it afresh.
void vJobQueryRebegin(D3dContext* context, const BYTE* records, ULONG count);

// ---- surf_handles.cpp: surface handle tables and texture records ----
struct LocalSurfList;
struct SurfHandleNode;
struct TexRecord;
struct CmdBuf;
struct DD_CREATESURFACEEXDATA;
SurfRecord* pSurfFromLocal(const DD_SURFACE_LOCAL* local);
// The DirectDraw object's list, made on first use; null when it cannot be.
LocalSurfList* pLocalSurfListCreate(DD_DIRECTDRAW_GLOBAL* dd, DeviceRecord* device);
// The local's node, made (linked at the list's head) when it has none.
SurfHandleNode* pSurfHandleNodeGet(DeviceRecord* device, DD_DIRECTDRAW_LOCAL* local);
// FALSE when the table cannot grow to the handle; the table is then as it was.
BOOL bHandleTableSet(SurfHandleNode* node, ULONG handle, PVOID record);
// The record of a handle (a SurfRecord, its alias, or a BufRecord), or null.
PVOID pHandleToSurface(ULONG handle, SurfHandleNode* node);
BufRecord* pHandleToBuffer(ULONG handle, SurfHandleNode* node);
SurfRecord* pHandleToTextureLevel(ULONG handle, SurfHandleNode* node, ULONG level);
// The record when it is a video-memory texture with a texture record; null for handle 0.
SurfRecord* pHandleToVidTexture(ULONG handle, SurfHandleNode* node);
BOOL bCtxNodeAdd(SurfHandleNode* node, D3dContext* context);
D3dContext* pCtxNodeNext(D3dContext* context, SurfHandleNode* node);
void vCtxNodeRemove(SurfHandleNode* node, D3dContext* context);
// Mip chains stop at the level table's 15 levels per face.
HRESULT dTexRecordCreate(DeviceRecord* device, SurfHandleNode* node, DD_SURFACE_LOCAL* local, SurfRecord* record);
SurfRecord* pTexSublevelRecord(DeviceRecord* device, SurfHandleNode* node, const SurfRecord* top, ULONG level);
void vTexRecordRelease(SurfHandleNode* node, SurfRecord* record);
void vTexSetColorKey(TexRecord* texture, const DD_SURFACE_LOCAL* local);
void vTexRebindHandle(D3dContext* context, ULONG handle, SurfRecord* record);
// The fence of a buffer holding commands (or the last issued one while pending) on each record's chain top.
void vCmdBufMarkSurfacesUsed(CmdBuf* cmdbuf, ULONG count, SurfRecord* const* records);
BOOL bMsaaResolveSurface2(SurfRecord* record);

// ---- buffers.cpp: buffer records ----
constexpr ULONG BUF_REQ_APPLICATION = 0x1;
constexpr ULONG BUF_REQ_EXEMPT = 0x8;  // not under the internal-buffer placement bits
struct BufAllocRequest {
  ULONG ulSize;
  PVOID pvAddress;
  ULONG ulKindFlags;
  ULONG ulCaps, ulCaps2, ulCaps3, ulCaps4;
  ULONG ulFvf;
  BOOL bTooSmall;  // out: below "MinVBSize"
};
struct BufWrapDesc {
  ULONG ulSize;
  PVOID pvAddress;
  ULONG ulCaps;
  ULONG ulCaps2;
};
ULONG ulBufRecordBytes(const DeviceRecord* device);
BufRecord* pSurfAllocVidMem(DeviceRecord* device, ObjPool* pool, BufAllocRequest* request);
BufRecord* pBufRecordAlloc(DeviceRecord* device, ObjPool* pool, ULONG placementFlags, BufAllocRequest* request);
HRESULT dBufRecordPlace(BufRecord* record, DeviceRecord* device, ULONG placementFlags, const BufAllocRequest* request);
BufRecord* pResMemWrapUser(const BufWrapDesc* desc, DeviceRecord* device, ObjPool* pool);
void vResMemFree(BufRecord* record, DeviceRecord* device);
void dResMemFree(DeviceRecord* device, BufRecord* record);
void vBufRecordDestroy(ULONG placementWord, BufRecord* record, DeviceRecord* device);
void vBufRecordFreeMem(BufRecord* record, DeviceRecord* device, BOOL freeMemory);
void vPoolReleaseBuffers(ObjPool* pool, DeviceRecord* device);
BOOL bSurfIsBusy(DeviceRecord* device, BufRecord* record);
BOOL bBufFenceWait(DeviceRecord* device, ULONG which, BufRecord* record, BOOL wait);
PVOID pSurfLock(DeviceRecord* device, BufRecord* record, BufLockRequest* request);
BOOL bSurfUnlock(BufRecord* record, DeviceRecord* device);
PVOID pSurfLockRange(ULONG bytes, BufRecord* record, D3dContext* context, ULONGLONG* gpuAddress);
void vSurfUnlockRange(ULONG used, D3dContext* context, BufRecord* record);
void vSurfDiscardReset(BufRecord* record, DeviceRecord* device);
// Renames a busy record's memory for a discard; the record stays busy when no memory could be had
// and the GPU never let it go.
void vBufRename(DeviceRecord* device, BufRecord* record);
// Doubles a record's memory for ring use (nothing when it cannot be had).
void vBufGrowRing(DeviceRecord* device, BufRecord* record);
// The discard fast path of a ring buffer; null when the normal lock path is to run.
PVOID pSurfLockRingFast(DeviceRecord* device, BufRecord* record, BufLockRequest* request);
BufRecord* pBufReplace(BufRecord* record, DeviceRecord* device, ULONG size);
// A zero-filled system shadow of the record's size, when it has none (flag 0x40).
BOOL bBufShadowAlloc(BufRecord* record);
BOOL bBufShadowFill(ULONG bytes, BufRecord* record, DeviceRecord* device);
PVOID pBufferGetCpuPtr(BufRecord* record, ULONG access, DeviceRecord* device);
void vBufferReleaseCpuPtr(BufRecord* record, DeviceRecord* device);
void vBufCopy(ULONG flags, ULONG bytes, DeviceRecord* device, BufRecord* source, BufRecord* destination,
              ULONG sourceOffset, ULONG destinationOffset);
// The blit engine's copy of a byte range (from `shadow` when given); its failure is returned and
// nothing is copied then.
LONG lBufCopyByBlit(DeviceRecord* device, BufRecord* source, BufRecord* destination, const BYTE* shadow, ULONG bytes,
                    ULONG sourceOffset, ULONG destinationOffset);
BOOL bResMemIsNonLocal(const BufRecord* record, const DeviceRecord* device);
BOOL vCtxUnbindBuffer(D3dContext* context, BufRecord* record);
void vWorkerSnapshotForget(D3dContext* context, BufRecord* record);
// FALSE when a buffer could not be entered (list full, larger than 1 MB, no memory for its copy).
BOOL bWorkerSnapshotAdd(WorkerRangeList* list, const WorkerDraw* draw);
// Copies each entered range; CPU access to those buffers then reads the copies.
BOOL bWorkerSnapshotCopy(WorkerRangeList* list, DeviceRecord* device);
void vWorkerSnapshotReset(WorkerRangeList* list);
// A host-memory copy buffer of `bytes` owned by the context.
BufRecord* pBufAllocVidMem(D3dContext* context, ULONG bytes);
ObjPool* pContextBufferPool(const D3dContext* context);  // the DirectDraw local's BufRecord pool
void vCtxBufferFree(BufRecord** record);
void vCtxFreeScratch(D3dContext* context);
BOOL bBufIsDriverRing(const BufRecord* record);
BufRecord* pCtxEdgeLineBuffer(D3dContext* context, ULONG bytes);
HRESULT dCtxAllocStats(D3dContext* context);
void vCtxFlushStats(D3dContext* context);

// ---- buffer_callbacks.cpp: the Direct3D buffer callbacks and small resource routines ----
struct DDSURFACEDESC;
struct DD_LOCKDATA;
BOOL bBufferBoundMark(D3dContext* context, const BufRecord* record);
void vStreamRecordUnbind(D3dContext* context, D3dStreamRecord* stream);
// The vertex range a draw reads, with dirty bit 0x200 when it changes ({0, 0xFFFFFF} under
// "ForceMaxIndexRange").
void vCtxSetIndexRange(D3dContext* context, ULONG low, ULONG high);
void vCtxDropSwvRefs(D3dContext* context);
void vStatsCountResolve(D3dContext* context);
void vStatsCountPsCreate(D3dContext* context, ULONG tokenBytes);
void vStatsCountPsDelete(D3dContext* context);
// One of the capture's change marks (STATS_MARK_*), inside its window only.
void vStatsMarkChange(D3dContext* context, ULONG mark);
void vStatsAddBufferUpload(D3dContext* context, ULONG bytes);
// The level sizes of a texture upload (each level half the one above), by the rectangle's share of
// the top level.
void vStatsAddTextureUpload(D3dContext* context, const SurfRecord* top, ULONG levels, const RECTL* rect);

// ---- vertex_shaders.cpp ----
HRESULT dCtxVsInit(D3dContext* context);
void vCtxVsDestroy(D3dContext* context);
HRESULT dVsCreate(D3dContext* context, const BYTE* record, ULONG bytes);
HRESULT dVsDeclCreate(D3dContext* context, const BYTE* record, ULONG bytes);
HRESULT dVsCreateFunction(D3dContext* context, const BYTE* record, ULONG bytes);
HRESULT dVsDeclDelete(D3dContext* context, ULONG handle);
HRESULT dVsDeleteFunction(D3dContext* context, ULONG handle);
BOOL bVsHandleIsShader(D3dContext* context, ULONG handle);
HRESULT dVsSetShader(D3dContext* context, ULONG handle, ULONG apply);
HRESULT dVsSetShaderHandle(D3dContext* context, ULONG handle, ULONG apply);
HRESULT dVsSetShaderLegacy(D3dContext* context, ULONG fvf);
ULONG ulFvfVertexSize(ULONG fvf);
void vVsSetFloatConstants(D3dContext* context, ULONG start, ULONG count, const BYTE* values);
void vVsSetIntConstants(D3dContext* context, ULONG start, ULONG count, const BYTE* values);
void vVsSetBoolConstants(D3dContext* context, ULONG start, ULONG count, const BYTE* values);
void vFfSelectVertexProgram(D3dContext* context);
BOOL bVsHasDeclaration(const D3dContext* context);
// Before a draw: links the current declaration's elements to the shader's inputs (once per shader),
// then marks the streams its linked elements read.
void vVsLinkDeclInputs(D3dContext* context, ULONG* vertexInputDirty);
void vVsMarkStreamsUsed(D3dContext* context, D3dStreamRecord* streams, ULONG* vertexInputDirty, ULONG* usedCount,
                        ULONG* usedMask);
// The streams the current declaration reads (bit n: stream n).
ULONG ulVsDeclStreamMask(const D3dContext* context);

// ---- pixel_shaders.cpp ----
void vCtxPsInit(D3dContext* context);
void vCtxPsDestroy(D3dContext* context);
HRESULT dPsCreate(D3dContext* context, const BYTE* record, ULONG bytes);
HRESULT dPsDelete(D3dContext* context, ULONG handle);
void vPsSetShader(D3dContext* context, ULONG handle);
void vPsSetFloatConstants(D3dContext* context, ULONG start, ULONG count, const BYTE* values);
void vPsSetIntConstants(D3dContext* context, ULONG start, ULONG count, const BYTE* values);
void vPsSetBoolConstants(D3dContext* context, ULONG start, ULONG count, const BYTE* values);
// The context's application's known streams, in the order they are tried: the reference stream with
// the dwords compared, and the replacement (null: the stream is kept and flagged as known).
struct PsCandidate {
  const ULONG* pReference;
  ULONG ulCompared;
  const ULONG* pReplacement;
  ULONG ulReplacementBytes;
};
BOOL bPsCandidate(D3dContext* context, ULONG index, PsCandidate* candidate);

// ---- queries.cpp ----
void vCtxQueryTableInit(D3dContext* context);
void vCtxQueryTableDestroy(D3dContext* context);
HRESULT dQueryCreate(D3dContext* context, ULONG id, ULONG type);
void vQueryDelete(ULONG id, D3dContext* context);
HRESULT dQueryIssue(D3dContext* context, ULONG id, ULONG flags);
// TRUE once the query's result is ready; the result stays until `ulQueryPoll` answers it.
BOOL bQueryCheckReady(D3dContext* context, D3dQuery* query);
// 0 with the result bytes copied to `destination` and the query off the pending list; 1 when not ready.
ULONG ulQueryPoll(D3dContext* context, D3dQuery* query, BYTE* destination);
// The query of an id, or null; taking a query off the pending list.
D3dQuery* pQueryFind(D3dContext* context, ULONG id);
void vQueryUnpend(D3dContext* context, D3dQuery* query);
// The first pending query and the one after `query` (null at the end).
D3dQuery* pQueryPendingFirst(D3dContext* context);
D3dQuery* pQueryPendingNext(D3dContext* context, D3dQuery* query);

// ---- state_blocks.cpp ----
// Op 39's record {operation, block id, predefined type}.
HRESULT dSbStateSet(D3dContext* context, const BYTE* record);
// Room for `bytes` more in the block; the capacity grows in 4,096-byte steps.
HRESULT dSbBufferReserve(ULONG bytes, StateBlock* block);
// Appends to the block being recorded; on failure its used length is unchanged.
HRESULT dSbAppend(D3dContext* context, ULONG bytes, const void* data);
// The recording half of the op table: the command goes into the block being recorded.
HRESULT dSbRecordCommand(D3dContext* context, const Dp2Command* command);
void vSbTableDestroy(D3dContext* context);
// The block under `id`, or null.
const StateBlock* pSbLookup(D3dContext* context, ULONG id);

// ---- tex_content.cpp: texture content tests for the filter optimisation ----
struct TexRecord;
// Sums the channels of w x h texels at (x, y) in the routine's units (4 x 4 blocks for block formats)
// into four sums, alpha last (the count for formats without alpha); answers the texel count.
using PFN_TEX_SUM = ULONG (*)(const BYTE* bits, ULONG pitch, ULONG x, ULONG y, ULONG w, ULONG h, FLOAT* sums);
// Compares w x h texels with the reference, taken from the first texel when flag bit 0 is clear.
using PFN_TEX_ROWS = BOOL (*)(const BYTE* bits, ULONG pitch, ULONG w, ULONG h, ULONG* reference, ULONG* flags);
BOOL bTexIsUniform(D3dContext* context, SurfRecord* texture);
BOOL bTexMipChainConsistent(SurfRecord* texture, D3dContext* context);
BOOL bTexTileLevelsConsistent(D3dContext* context, const TexRecord* texture, ULONG face, ULONG first, ULONG count,
                              ULONG width, ULONG height, ULONG x, ULONG y, ULONG lastStep, ULONG block,
                              const FLOAT* maxima, ULONG shift, FLOAT colourTerm, FLOAT alphaTerm, PFN_TEX_SUM sum,
                              BOOL stored, BOOL accumulate);
BOOL bLevelAveragesClose(FLOAT colourTolerance, FLOAT alphaTolerance, const FLOAT* current, const FLOAT* previous);
PFN_TEX_SUM pTexSumRoutine(FLOAT* colourTerm, FLOAT* alphaTerm, FLOAT* maxima, ULONG* shift, const SurfRecord* level);
PFN_TEX_ROWS pTexUniformRowTest(const SurfRecord* level);

// ---- msaa.cpp: companions and target binding ----
struct AllocRequest;
struct MsaaCompanion;
void vMgpuMarkResolved(DeviceRecord* device, PVOID companion, ULONG all);
BOOL bMgpuIsValid(DeviceRecord* device, PVOID companion);
// Whether a resolve is due; the mask receives the GPUs that need it.
BOOL bMgpuNeedsSync(DeviceRecord* device, ULONG* mask, PVOID companion);
// Clears the load-pending bit and the current GPUs' (every GPU's with `all`) load-pending byte bits.
void vMsaaClearLoadPending(DeviceRecord* device, PVOID companion, ULONG all);
// The common part (the front end's fields), or with `whole` the whole record and its hardware part.
void vSurfRecordCopy(SurfRecord* destination, BOOL whole, DeviceRecord* device, const SurfRecord* source);
HRESULT dMsaaResolveInto(PVOID companion, D3dContext* context, SurfRecord* surface);
void vMsaaPrepareDraw(D3dContext* context);
// The draw's companion step: missing companions are made (dMsaaRevalidate), then vMsaaPrepareDraw.
void vMsaaDrawCompanionStep(D3dContext* context);
// The draw's adaptive anti-aliasing: super-sample passes or alpha to mask for the draw about to run.
void vDrawAdaptiveAaPasses(D3dContext* context);
HRESULT dMsaaCompanionGet(D3dContext* context, SurfRecord* surface);
HRESULT dMsaaCompanionCreate(D3dContext* context, SurfRecord* surface, MsaaCompanion* companion);
HRESULT dMsaaCompanionPlace(D3dContext* context, SurfRecord* surface, MsaaCompanion* companion,
                            const AllocRequest* candidates);
void vMsaaCompanionInitialClear(D3dContext* context, SurfRecord* multisample);
void vMsaaCompanionBind(D3dContext* context, MsaaCompanion* companion, SurfRecord* surface, ULONG handle, ULONG key2);
void vMsaaCompanionBindSurface(SurfRecord* surface, MsaaCompanion* companion, D3dContext* context);
void vMsaaCompanionRelease(SurfRecord* surface, D3dContext* context, BOOL markResolved);
void vMsaaCompanionFreeSurface(D3dContext* context, MsaaCompanion* companion);
HRESULT dMsaaRevalidate(D3dContext* context);
void vMsaaSurfaceSetSamples(SurfRecord* surface, D3dContext* context);
BOOL bMsaaTargetsUpdate(D3dContext* context);
void vMsaaTargetsUseCompanions(D3dContext* context);
void vMsaaTargetsUseSingles(D3dContext* context);
void vMsaaUpdateAdaptiveState(D3dContext* context);
BOOL bMsaaCompanionCompatible(const SurfRecord* multisample, const SurfRecord* surface, const D3dContext* context);
BOOL bMsaaNeedsOwnCompanion(const D3dContext* context, const SurfRecord* surface);
BOOL bMsaaTextureTargetAllowed(D3dContext* context, SurfRecord* surface);
BOOL bFormatSupportsSamples(DeviceRecord* device, ULONG formatCode, ULONG samples);
BOOL bMsaaForcedQualifies(const SurfRecord* surface, const D3dContext* context);
BOOL bMsaaProfileRuleQualifies(const SurfRecord* surface, const D3dContext* context);
HRESULT dCtxSetColorTarget(SurfRecord* surface, D3dContext* context, ULONG index);
HRESULT dCtxApplyColorTarget(D3dContext* context, ULONG index);
HRESULT dCtxApplyDepthTarget(D3dContext* context);
// A bound surface's record was replaced (or removed: null).
void vCtxTargetReplaced(D3dContext* context, ULONG handle, SurfRecord* record);
void vMsaaPoolInit(D3dContext* context);
void vMsaaDisable(D3dContext* context);
void vMsaaReleaseAll(D3dContext* context);
// Waits while colour target 0 is still busy with a pending flip.
void vCtxWaitTargetIdle(D3dContext* context);
HRESULT dCtxSetRenderTargetHandle(D3dContext* context, ULONG index, ULONG handle, ULONG level);
HRESULT dCtxSetDepthHandle(D3dContext* context, ULONG handle);
// Resolves a multisample companion into its single-sample surface.
HRESULT dMsaaResolve(D3dContext* context, PVOID companion);
// Loads a companion from its single-sample surface before a partial write; the companion step before
// each clear pass (non-zero ends the clear).
void vMsaaCompanionLoad(PVOID companion, D3dContext* context);
HRESULT dMsaaClearPrepare(D3dContext* context, ULONG flags, ULONG colour, FLOAT depth, ULONG stencil,
                          const RECTL* rects, ULONG count);

// ---- upload_compression.cpp: upload-time texture compression ----
// Switches a texture on its compressed backing back to its own format (keeping its content when
// asked); TRUE when it is not, or no longer, on the backing.
BOOL bSurfSwapBacking(DeviceRecord* device, SurfRecord* surface, BOOL keepContent);
// Frees the backing records of a texture's levels (the texture is being released).
void vTexFreeBackings(TexRecord* texture);

// ---- surface_ops.cpp: DrawPrimitives2 surface operations ----
HRESULT dDp2SurfaceOp(D3dContext* context, BYTE op, const BYTE* record, ULONG count);
// Ops 81 and 96: a rectangle of one surface level into another, both named by handle.
HRESULT dDp2SurfaceBlt(ULONG dstLevel, D3dContext* context, ULONG srcHandle, ULONG srcLevel, ULONG dstHandle,
                       const RECTL* srcRect, const RECTL* dstRect, ULONG flags);
// Op 64: bytes of one buffer into another, both named by handle.
HRESULT dDp2BufferBlt(ULONG dstHandle, D3dContext* context, ULONG srcHandle, ULONG srcOffset, ULONG dstOffset, ULONG bytes);

// ---- ff_state.cpp: fixed-function transform, lights and program cache ----
// Viewport record: x, y, width, height; transform records: type word, then 16 floats (Direct3D order).
void vFfSetViewport(D3dContext* context, const BYTE* record);
void vFfSetTransform(D3dContext* context, const BYTE* record);
void vFfMultiplyTransform(D3dContext* context, const BYTE* record);
void vFfDeriveWRange(D3dContext* context);
// Stores 16 Direct3D-order floats transposed; TRUE when any element changed (bit patterns compared).
BOOL bFfMatrixStore(const FLOAT* source, Matrix4* record);
void vFfMatrixIdentity(FLOAT* matrix);
void vFfMatrixMultiplySafe(const Matrix4* a, Matrix4* out, const Matrix4* b);
// out = b x a on plain row-major 4x4 arrays; the safe form allows out to be a or b.
void vFfMatrixMul4x4(const FLOAT* a, FLOAT* out, const FLOAT* b);
void vFfMatrixMul4x4Safe(const FLOAT* a, FLOAT* out, const FLOAT* b);
// The fixed-function program cache (ff_program.cpp).
HRESULT dFfCacheCreate(D3dContext* context);
void vFfCacheDestroy(D3dContext* context);
PVOID pFfVertexProgramGet(D3dContext* context);
PVOID pFfVertexProgramBuild(D3dContext* context);
void vFfConstantsUpdate(D3dContext* context);
// Drops the programs generated with a declaration before it goes.
// Adds a range of written fixed-function constants (overflow: one range {0, overflow}).
void vFfConstRangeAdd(D3dContext* context, ULONG start, ULONG count, ULONG overflow);
FLOAT flFastSqrt(FLOAT x);
FLOAT flFastRecip(FLOAT x);
void vMatTransformPoint(const Matrix4* record, FLOAT* out, const FLOAT* v);
void vVec3Normalize(FLOAT* v);
HRESULT dLightTableCreate(D3dContext* context);
void vLightTableDestroy(D3dContext* context);
HRESULT dLightEnable(D3dContext* context, ULONG index);
HRESULT dLightDisable(D3dContext* context, ULONG index);
HRESULT dLightSetData(D3dContext* context, ULONG index, const BYTE* data);
HRESULT dLightCreate(D3dContext* context, ULONG index);
// The enabled light of an active slot, or null.
const LightRecord* pLightForSlot(D3dContext* context, ULONG slot);
// The light of an index, or null; the context's lights in list order (null: the first).
const LightRecord* pLightByIndex(D3dContext* context, ULONG index);
const LightRecord* pLightListNext(D3dContext* context, const LightRecord* light);

// ---- ibo_reorder.cpp: index reordering for the vertex cache (records in ibo_reorder.h) ----
HRESULT dIboReorderCreate(D3dContext* context);
void vIboReorderDestroy(D3dContext* context);
// May point the index record at the reordered copy; `vIboReorderDrawDone` puts the application's back.
void vIboReorderDrawHook(D3dContext* context, ULONG kind, ULONG triangles);
void vIboReorderDrawDone(D3dContext* context);
// Frees the buffer's reorder record and all it owns; nothing without one.
void vIboReorderRelease(DeviceRecord* device, BufRecord* buffer);

// ---- format_tables.cpp ----
// The format code of a pixel format (0 when none matches) and back (1 for a supported code; the record
// may be written either way).
// (bD3dFormatToPixelFormat and ulDepthFourccFormat are in core/d3d_calls.h: surface creation calls them.)
ULONG ulPixelFormatToD3dFormat(const DDPIXELFORMAT* pf);
BOOL bFormatHasAlpha(const DDPIXELFORMAT* pf);
ULONG ulFormatChannelMask(ULONG code);

// Surface words kept in the surface's side record (core/surf_side.h): the user-memory mirror stops
// being current after a write; the height a clear is held to (the alternate one when flagged); the fill
// values behind the known-clear flag (0x20 of the driver flag word): recording sets the flag, or clears
// it when no side record can be had; reading answers FALSE without the flag.
void vSurfMirrorStale(const SurfRecord* surface);
ULONG ulSurfClearHeight(const SurfRecord* surface);
BOOL bSurfHasStencil(const SurfRecord* depth);
BOOL bSurfRecordKnownClear(SurfRecord* surface, FLOAT depth, ULONG stencil);
BOOL bSurfKnownClear(const SurfRecord* surface, FLOAT* depth, ULONG* stencil);

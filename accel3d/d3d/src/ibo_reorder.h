// Index reordering for the post-transform vertex cache: the per-context state, the record an index
// buffer owns while its ranges are rebuilt, one result per range tried, and the FIFO simulation and
// reorder that the rebuild runs chunk by chunk.
#pragma once
#include "core/hash_cache.h"
#include "core/obj_pool.h"
#include "d3d/d3d_buffer.h"
#include "win/types.h"

struct D3dContext;
struct DeviceRecord;

constexpr ULONG IBO_FIFO_SIZE = 13;
constexpr ULONG IBO_SCRATCH_BYTES = 4064;
constexpr ULONG IBO_SCRATCH_STEP = 4096;
constexpr ULONG IBO_MIN_TRIANGLES = 512;  // a draw must have more to be reordered
constexpr ULONG IBO_COPY_SLACK = 3072;
constexpr ULONG IBO_RESULT_BLOCKS = 4;
constexpr ULONG IBO_CACHE_LIMIT = 1024;

// "iboBits"
constexpr ULONG IBO_BIT_ON = 0x1;
constexpr ULONG IBO_BIT_NO_MAPPING_CAP = 0x2;
constexpr ULONG IBO_BIT_NO_PACING = 0x4;
constexpr ULONG IBO_BIT_WHOLE_CHUNK = 0x8;

// Buffer flag the draw hook consumes: the buffer's record is to be dropped.
constexpr ULONG BUF_FLAG_IBO_DROP = 0x400;

constexpr ULONG IBO_RESULT_PARTIAL = 1;
constexpr ULONG IBO_RESULT_READY = 2;
constexpr ULONG IBO_RESULT_FAILED = 3;

struct IboScratch {
  BYTE* pb;
  ULONG cb;
};

struct IboChunk {
  ULONG ulFlags;  // bit 0: 32-bit indices
  ULONG ulWord;
  ULONG ulTriangles;
  ULONG ulVertexBound;
  const BYTE* pSource;
  BYTE* pDestination;
};
constexpr ULONG IBO_CHUNK_32BIT = 0x1;

struct IboPass {
  const BYTE* pSourceBase;
  BYTE* pDestinationBase;
  ULONG ulSourceOffset;
  ULONG ulDestinationOffset;
  ULONG ulTriangles;
  ULONG ulFirstOrDone;  // the first chunk's size, or the triangles already done
};

struct IboResult {
  ULONG ulState;
  ULONG ulCopyOffset;
  ULONG ulDone;
  ULONG ulSourceOffset;  // the key words: source start and byte count
  ULONG ulByteCount;
  ULONG ulHash;  // of the source bytes at build time, user-memory sources only
};
static_assert(sizeof(IboResult) == 24);

struct IboReorderState {
  ULONG ulFifoSize;
  FLOAT fThreshold;
  IboScratch Output;  // one chunk's reordered indices
  IboScratch Work;    // the reorder's work area
  IboScratch Vertex;  // one word per vertex
  IboChunk Chunk;
  IboPass Pass;
  BufRecord* pSavedIndex;  // the application's buffer while a draw reads the copy
  ULONG ulSavedOffset;
  IboResult* pLastResult;
  ULONG ulDrawnTriangles;
  ULONG ulIboBits;
  HashCache* pCache;
  ULONG ulUserMemory;  // 1: buffers in user memory may be reordered
  ObjPool Records;     // one-word elements: the buffers that have a record
};

struct IboRecord {
  BufRecord* pCopy;
  PVOID pvMap;  // persistent CPU mapping of the copy
  ULONG ulUsed;
  ULONG ulDdLockCount;
  IboResult* apBlocks[IBO_RESULT_BLOCKS];
  ULONG ulTaken;
  ULONG ulBlock;  // 4: no more results
  ULONG ulTakenInBlock;
  D3dContext* pOwner;
  IboReorderState* pState;
  BYTE* pbSysCopy;  // the memory a user-memory source's copy wraps
  ULONG ulWasted;
  PVOID pElement;
};

// 0, or E_FAIL when memory runs out; no state unless "iboBits" bit 0 is set.
HRESULT dIboReorderCreate(D3dContext* context);
void vIboReorderDestroy(D3dContext* context);
void vIboReorderDrawHook(D3dContext* context, ULONG kind, ULONG triangles);
// Puts the application's index buffer back after a draw that read the copy.
void vIboReorderDrawDone(D3dContext* context);
void vIboReorderRelease(DeviceRecord* device, BufRecord* buffer);

IboResult* pIboReorderLookup(D3dContext* context);
BOOL bIboRecordCreate(D3dContext* context, BufRecord* buffer);
IboResult* pIboResultAlloc(IboRecord* record);
IboResult* pIboResultBuild(D3dContext* context, ULONG firstChunk, const ULONG* key);
void vIboResultContinue(D3dContext* context, IboResult* result);
ULONG ulIboReorderBudget(ULONG triangles, D3dContext* context, ULONG scale);
// Grows to at least `bytes`, keeping the contents; on failure the buffer is gone (size 0).
BOOL bIboScratchGrow(ULONGLONG bytes, IboScratch* scratch);
BOOL bIboReorderFirst(IboReorderState* state);
BOOL bIboReorderNext(IboReorderState* state);
BOOL bIboReorderChunk(IboReorderState* state);

// FIFO misses of `triangles` triangles in a cache of `fifoSize` entries (at most 32); 0 when an index
// is not below the vertex bound. The presence table has `vertexBound` words, zeroed by the caller.
ULONG ulVcacheSimulate(const BYTE* indices, ULONG fifoSize, BOOL is32, ULONG vertexBound, ULONG triangles,
                       ULONG* presence);
// Writes the triangles in cache-friendly order. The work area holds 7 x triangles words, then one word
// per vertex; every index must be below that bound. It is left zeroed.
void vVcacheReorder(ULONG fifoSize, const BYTE* indices, BYTE* output, ULONG triangles, ULONG* work, BOOL is32);

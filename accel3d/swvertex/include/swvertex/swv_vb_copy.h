// System-memory copies of the vertex buffers that copy-mode draws read on the CPU: plain copies of the
// bytes, or converted copies of one stream's elements as 32-bit floats four vertices at a time; chunked,
// refreshed on write, capped in total and evicted by the copy policy.
#pragma once
#include "core/obj_pool.h"
#include "swvertex/swv_engine.h"

struct BufRecord;
struct D3dContext;
struct SwvPipeline;

// Buffer-record flags the copies own.
constexpr ULONG SWV_BUF_HAS_COPY = 0x100, SWV_BUF_COPY_COMPLETE = 0x200, SWV_BUF_NO_COPY = 0x20000,
                SWV_BUF_COPY_FRESH = 0x40000;
constexpr DWORD SWV_COPY_CONVERTED = 0x1;
constexpr DWORD SWV_COPY_SERIALS = 32;
constexpr DWORD SWV_COPY_STREAMS = 16;
constexpr DWORD SWV_COPY_ELEMENTS = 16;  // elements of its stream a converted copy keeps
// Policy tests: frame, draw, time, kept ratio.
constexpr DWORD SWV_POLICY_FRAME = 0x1, SWV_POLICY_DRAW = 0x2, SWV_POLICY_TIME = 0x4, SWV_POLICY_KEPT = 0x8;

struct SwvVBCopy {
  DWORD cjAlloc;
  DWORD flFlags;
  DWORD ulDeclCount;
  DWORD aulDeclSerials[SWV_COPY_SERIALS];
  // The copy's own list of the elements it was converted for: a declaration may be deleted while its
  // buffers keep their copies.
  SwvElementList elements;
  SwvElement aElements[SWV_COPY_ELEMENTS];
  DWORD cjSourceStride;
  DWORD cjConvertedStride;
  DWORD ulStream;
  DWORD cjDataLength;
  DWORD cjDone;
  BYTE* pbData;
  void* pvAlloc;
  BufRecord* pBuffer;
  DWORD ulLastFrame;
  DWORD ulLastDraw;
  alignas(8) ULONGLONG ullLastTime;
  DWORD ulKept;
  DWORD ulTotal;
};

struct SwvCopyPolicy {
  DWORD flFlags;  // only the low byte counts; 0 switches the policy off
  DWORD ulCurrentFrame;
  DWORD ulTicksPerUs;
  DWORD ulDrawCount;
  DWORD ulFrameLimit;
  DWORD ulDrawLimit;
  alignas(8) ULONGLONG ullTimeLimitMs;
  DWORD ulKeptLimit;  // per mille
};

struct SwvCopyStream {
  DWORD flFlags;  // bit 1 bound
  BufRecord* pBuffer;
};

// The pipeline's copies.
struct SwvCopyStore {
  DWORD cjCopyBytes;
  DWORD cjCopyLimit;
  DWORD cjChunk;
  ObjPool pool;  // SwvVBCopy records, linked in the pool's list
  DWORD bPoolReady;
  SwvCopyStream aStreams[SWV_COPY_STREAMS];
  DWORD ulBoundStreams;
  const SwvElementList* pDeclList;  // the draw's declaration
  DWORD ulDeclSerial;
  SwvCopyPolicy policy;
};

void vSwvInitCopyStore(SwvCopyStore* pStore, D3dContext* pContext);
void vSwvInitCopyPolicy(SwvCopyPolicy* pPolicy, D3dContext* pContext);
BOOL bSwvCopyPolicyActive(const SwvPipeline* pPipeline);
// The copy of a buffer, or null.
SwvVBCopy* pSwvFindVBCopy(const SwvPipeline* pPipeline, const BufRecord* pBuffer);

BOOL bSwvCreateVBCopy(D3dContext* pContext, BufRecord* pBuffer, DWORD cjSourceStride, DWORD cjConvertedStride);
// 0 complete, 1 more remains, 2 no copy possible or the buffer cannot be read.
DWORD dSwvCopyVBChunk(D3dContext* pContext, BufRecord* pBuffer, DWORD cjConvertedStride, DWORD cjChunk,
                      DWORD cjSourceStride);
// 1 when this chunk completed the converted copy.
BOOL bSwvConvertVBChunk(BufRecord* pBuffer, D3dContext* pContext);
// 0 usable, 1 more to copy, 2 not usable for this draw.
DWORD dSwvUpdateVBCopy(D3dContext* pContext, BufRecord* pBuffer, DWORD cjSourceStride, DWORD ulStream);
// The front end wrote cj bytes at the offset of a buffer.
void vSwvCopyVertexData(BufRecord* pBuffer, DWORD cjOffset, const void* pvSource, DWORD cj);
// The buffer's copy is no longer its contents: the next draw that reads it takes it again from the start.
void vSwvInvalidateVBCopy(BufRecord* pBuffer);
// Answers null, for the caller's copy pointer.
SwvVBCopy* pSwvFreeVBCopy(BufRecord* pBuffer, SwvPipeline* pPipeline);
void vSwvFreeAllVBCopies(SwvPipeline* pPipeline);
void vSwvStampVBCopies(SwvPipeline* pPipeline, DWORD ulKept, DWORD ulTotal);
void vSwvEvictVBCopies(SwvPipeline* pPipeline);

// One group of four vertices of the copy's stream converted to float lanes at pbOut; pabSource[i] is
// vertex i. The bytes written: the converted stride times four.
DWORD cjSwvConvertGroup(const SwvVBCopy* pCopy, const BYTE* const pabSource[4], BYTE* pbOut);

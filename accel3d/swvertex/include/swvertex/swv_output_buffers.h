// The per-context output buffers of direct-mode draws and the routines around them: the 16-bit index
// range scan, the auxiliary system-memory vertex buffer, the sizing of a draw's output index list and the
// place it is reserved (a ring of four 1 MB index buffers, or one system buffer grown to fit).
#pragma once
#include "win/types.h"

struct BufRecord;
struct D3dContext;
struct SwvPipeline;

constexpr DWORD SWV_RING_SLOTS = 4;
constexpr DWORD SWV_RING_BYTES = 0x100000;
constexpr DWORD SWV_PIPE_INDEX_RING = 0x10000;
constexpr DWORD SWV_PIPE_COPY_MODE = 0x200;
constexpr ULONG SWV_BUF_ENGINE_OUTPUT = 0x200000;

struct SwvOutputBuffers {
  BufRecord* pOutputVB;
  DWORD cjWritten;
  DWORD cjUsed;
  DWORD cjStride;
  BYTE* pbLockedOutput;
  BufRecord* pSysIndex;  // system-memory record of the output index lists off the ring
  BufRecord* apRing[SWV_RING_SLOTS];  // video-memory index buffers, made on first use
  DWORD ulRingPos;
  BufRecord* pAuxVB;
  DWORD ulPointExpansion;
  void* pvOutputIndex;  // where the engine writes the draw's index list
  DWORD ulIndexSize;    // of that list
};

// The vertex range [first, end) of a 16-bit index list.
struct SwvVertexRange {
  DWORD ulFirst;
  DWORD ulEnd;
};
// 0 without writing for fewer than 32 indices or an odd address (the caller's plain scan runs then).
BOOL bSwvScanIndexRange16(SwvVertexRange* pRange, const WORD* pusIndices, DWORD ulCount);

// Byte size of the draw's output index list; the context's index size is settled. 0 when the list cannot
// be indexed: a span past 65,535 on a device whose largest index is 0xFFFF, or a size past 32 bits.
DWORD ulSwvOutputIndexBytes(DWORD ulCode, DWORD ulCount, D3dContext* pContext);
// 0 with the space locked and its pointer in the pipeline's output index word, or 3.
DWORD dSwvAllocOutputSpace(DWORD ulCode, DWORD ulCount, D3dContext* pContext);
// The output vertex buffer for the draw's vertex range at the output stride, locked and bound as stream 0:
// 0, 1 when no buffer could be had, 3 when its range cannot be locked.
DWORD dSwvPrepareOutputVB(D3dContext* pContext);
// 0, or 3 when the buffer of the byte size cannot be had.
DWORD dSwvPrepareAuxVB(D3dContext* pContext, DWORD cjSize);
// What the context's creation makes: the output vertex buffer of "DefaultVBSize" bytes (direct modes),
// the auxiliary record (direct modes, or copy mode under "SoftVAPDbgDis" bit 7) and the system index
// record (without a dedicated worker). 0 or 3; what was made stays for vSwvFreeOutputBuffers.
DWORD dSwvCreateOutputBuffers(D3dContext* pContext, SwvPipeline* pPipeline);
void vSwvFreeOutputBuffers(D3dContext* pContext, SwvPipeline* pPipeline);

// The packets the layer writes itself. Writers taking a position write into the caller's
// buffer and return the position after the packet; the others reserve and commit or submit.
#pragma once
#include "cmmqs_objects.h"

struct CmmqsChip;

constexpr ULONG CMMQS_END_OF_PIPE_EVENT = 0x514;

ULONG* pCmmqsWriteIndirectBufferPacket(ULONG* at, ULONGLONG gpuAddress, ULONG dwords);
// Nine dwords: the command processor waits for the head's scanline window (head 1 or 2).
ULONG* pCmmqsWriteScanlineWait(CmmqsChip* chip, ULONG head, ULONG* at);
// Cache flush: eleven dwords on lines A and B, five on line C; `first` is the flush word.
ULONG* pCmmqsWriteCacheFlushWords(const CmmqsChip* chip, ULONG* at, ULONG first);
ULONG* pCmmqsWriteScratchTimestamp(ULONG* at, LONGLONG timestamp);
ULONG* pCmmqsWriteEndOfPipe(ULONG* at, ULONGLONG writeBackGpuAddress, LONGLONG timestamp);

// Ring writers; false when the ring gave no room.
bool bCmmqsChipWriteMeInitialize(CmmqsChip* chip);
bool bCmmqsChipWriteContextControl(CmmqsChip* chip, ULONG context);
bool bCmmqsChipWriteCacheFlush(CmmqsChip* chip);
// The timestamp packet for `timestamp`, submitted; the retire wait is the caller's.
bool bCmmqsChipEmitTimestamp(CmmqsChip* chip, LONGLONG timestamp);

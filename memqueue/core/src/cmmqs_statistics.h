// The memory statistics records: the summary report, a heap source's block listing, the version
// record and the record-chunk list. Each writer puts a record only where the bytes used plus its
// size stay below the limit; the headers tell how much was written.
#pragma once
#include "cmmqs_heap.h"

struct CmmqsMemoryManager;

constexpr ULONG CMMQS_STATS_HEAP_IDS = 19;  // 0 to 18
constexpr ULONG CMMQS_STATS_IB_HEAP = 12;
constexpr ULONG CMMQS_STATS_ZMASK_POOL = 11;

ULONG ulCmmqsWriteMemoryReport(CmmqsMemoryManager* manager, void* buffer, ULONG limit);
ULONG ulCmmqsWriteHeapListing(CmmqsMemoryManager* manager, void* buffer, ULONG heapIndex, ULONG limit);
ULONG ulCmmqsWriteVersionRecord(ULONG limit, void* buffer, ULONG value);
ULONG ulCmmqsWriteChunkListing(CmmqsMemoryManager* manager, void* buffer, ULONG limit);
// One heap's header, record and block records from `used` on; the bytes used after it. False
// (nothing of the heap after what did not fit) when its header or record does not fit.
bool bCmmqsListHeap(ULONGLONG* runningBase, ULONG* used, BYTE* buffer, ULONG limit, const CmmqsHeap* heap,
                    ULONG heapIndex);

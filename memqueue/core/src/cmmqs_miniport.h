// The miniport interface object: the device's copy of the miniport's interface table and the
// twenty operations that turn the memory manager's records into the miniport's request layouts.
#pragma once
#include "cmmqs_heap.h"
#include "cmmqs_miniport_table.h"
#include "cmmqs_settings.h"

struct CmmqsDevice;
struct CmmqsContext;
struct CmmqsMiniportInterface;

// Operation 1: three values for the miniport, the caller's buffer and its capacity in words; the
// miniport's rows and columns come back.
struct CmmqsTableRequest {
  ULONG values[3];
  ULONG* buffer;
  ULONG capacity;
  ULONG rows;
  ULONG columns;
};

// A client's view of a heap as operations 12 and 13 map and unmap it.
struct CmmqsMiniportView {
  CmmqsHeap* heap;
  ULONGLONG offset;  // in the heap
  ULONGLONG size;
  ULONG mappingHandle;
  ULONG mappedAddress;
  ULONG process;  // of the view's client
};

// Operations 18 and 19: words 2-3 and 4-5 are the range's two 64-bit values.
struct CmmqsPageRange {
  ULONG words[2];
  ULONGLONG first;
  ULONGLONG second;
};
static_assert(offsetof(CmmqsPageRange, first) == 8 && offsetof(CmmqsPageRange, second) == 16);

// Request 21's 64-byte answer: backing memory when its backing handle (fifth word) is set, else
// the largest size the miniport could have supplied (ninth and tenth words).
struct CmmqsApertureAnswer {
  ULONG size;
  ULONG reserved;
  ULONGLONG secondAddress;
  ULONG backingHandle;
  ULONG cpuAddress;
  ULONG backing1;
  ULONG backing2;
  ULONGLONG largest;
  ULONG backing3;
  ULONG zeros[5];
};
static_assert(sizeof(CmmqsApertureAnswer) == 64);
static_assert(offsetof(CmmqsApertureAnswer, backingHandle) == 16 && offsetof(CmmqsApertureAnswer, largest) == 32);

// Entry 40's eight words: the size asked in the sixth; memory when the fourth is set.
struct CmmqsBackingRecord {
  ULONGLONG secondAddress;
  ULONG cpuAddress;
  ULONG backing2;
  ULONG backing3;
  ULONG value;
  ULONG backingHandle;
  ULONG backing1;
};
static_assert(sizeof(CmmqsBackingRecord) == 32 && offsetof(CmmqsBackingRecord, backing2) == 12 &&
              offsetof(CmmqsBackingRecord, value) == 20);

// Entry 44's record.
struct CmmqsBackingRelease {
  ULONGLONG secondAddress;
  ULONG cpuAddress;
  ULONG backing2;
  ULONG backing3;
  ULONGLONG size;
  ULONG zero;
};
static_assert(sizeof(CmmqsBackingRelease) == 32);

constexpr ULONG CMMQS_TABLE_REQUEST_SIZE = 128;
constexpr ULONG CMMQS_TABLE_ANSWER_SIZE = 1152;
constexpr ULONG CMMQS_TABLE_ANSWER_WORDS = (CMMQS_TABLE_ANSWER_SIZE - 12) / 4;  // 285
constexpr ULONG CMMQS_HEAP_INFO_SIZE = 352;
constexpr ULONG CMMQS_MEMORY_CONFIG_SIZE = 1848;
constexpr ULONG CMMQS_ESCAPE_CALL = 0x7306;
constexpr ULONG CMMQS_ESCAPE_CLIENT_OPENED = 0x40011E;
constexpr ULONG CMMQS_ESCAPE_CLIENT_CLOSED = 0x40011F;
constexpr ULONG CMMQS_DIRECT_SET_MODE = 0x14001B;
constexpr ULONG CMMQS_DIRECT_RESET = 0x140009;
constexpr ULONG CMMQS_EVENT_ENGINE_HALT = 2;
constexpr ULONG CMMQS_EVENT_MEMORY_REPORT = 3;

// The 2D display driver's escape entry (element 16 of a context's value array).
using PFN_CMMQS_ESCAPE = ULONG(STDCALL*)(ULONG callCode, ULONG inputSize, void* input, ULONG outputSize, void* output);

// The operations table, in its order.
struct CmmqsMiniportOps {
  void(CDECLCALL* destroy)(CmmqsMiniportInterface*, ULONG);
  bool (*readTable)(const CmmqsMiniportInterface*, void*, CmmqsTableRequest*);
  void* (*allocate)(const CmmqsMiniportInterface*, ULONG);
  void (*free)(const CmmqsMiniportInterface*, void*);
  ULONG (*forwardA)(const CmmqsMiniportInterface*, ULONG);
  ULONG (*forwardB)(const CmmqsMiniportInterface*, ULONG);
  bool (*request18)(const CmmqsMiniportInterface*, const void*, void*);
  bool (*request20)(const CmmqsMiniportInterface*, const void*);
  bool (*obtainApertureMemory)(const CmmqsMiniportInterface*, CmmqsHeap*, const ULONG*, ULONG, ULONG*);
  bool (*announceHeap)(const CmmqsMiniportInterface*, const CmmqsHeap*);
  bool (*obtainBacking)(const CmmqsMiniportInterface*, CmmqsHeap*, ULONG);
  bool (*releaseBacking)(const CmmqsMiniportInterface*, CmmqsHeap*);
  ULONG (*mapMemory)(const CmmqsMiniportInterface*, ULONG, const CmmqsMiniportView*, ULONG*);
  void (*unmapMemory)(const CmmqsMiniportInterface*, const CmmqsMiniportView*);
  ULONG (*readSetting)(const CmmqsMiniportInterface*, const CmmqsSettingsRow*, CmmqsReadResult*, void*);
  ULONG (*request23)(const CmmqsMiniportInterface*, const CmmqsHeap*, const void*);
  bool (*reportMemory)(const CmmqsMiniportInterface*, CmmqsDevice*, ULONG);
  ULONG (*forwardCount)(const CmmqsMiniportInterface*, ULONG, ULONG);
  bool (*programPages)(const CmmqsMiniportInterface*, const CmmqsHeap*, ULONG, ULONG, const CmmqsHeap*,
                       const CmmqsPageRange*);
  bool (*releasePages)(const CmmqsMiniportInterface*, const CmmqsHeap*, ULONG, ULONG, const CmmqsHeap*,
                       const CmmqsPageRange*);
};
constexpr ULONG CMMQS_MINIPORT_OPERATIONS = sizeof(CmmqsMiniportOps) / sizeof(void*);
static_assert(CMMQS_MINIPORT_OPERATIONS == 20);
extern const CmmqsMiniportOps g_CmmqsMiniportOps;

struct CmmqsMiniportInterface {
  const CmmqsMiniportOps* ops;
  HANDLE miniportDevice;
  CmmqsMiniportTable table;
};
static_assert(offsetof(CmmqsMiniportInterface, table) == 8);

// The image-wide log routine, taken from the interface table.
extern PFN_CMMQS_MP_LOG g_pfnCmmqsLog;

// Asks the miniport for its interface table (I/O control 0x232260); false when it refuses or
// answers a table that lacks the entries the device calls.
bool bCmmqsQueryMiniportTable(HANDLE miniportDevice, CmmqsMiniportTable* table);

void vCmmqsMiniportConstruct(CmmqsMiniportInterface* mp, HANDLE miniportDevice, const CmmqsMiniportTable& table);
void vCmmqsMiniportDestroy(CmmqsMiniportInterface* mp);

// Operation 1: false, with rows and columns 0, when the answer does not fit the caller's capacity
// or the answer's own 285 words.
bool bCmmqsMiniportReadTable(const CmmqsMiniportInterface* mp, void* callerContext, CmmqsTableRequest* request);
// Operations 2 and 3: zero-filled; size 0 answers null; a null block is ignored.
void* pvCmmqsMiniportAllocate(const CmmqsMiniportInterface* mp, ULONG size);
void vCmmqsMiniportFree(const CmmqsMiniportInterface* mp, void* block);
// Operations 4 and 5: the forward entries 32 and 36, which carry the paged allocation (size ->
// block) and its free (block).
ULONG ulCmmqsMiniportForwardA(const CmmqsMiniportInterface* mp, ULONG value);
ULONG ulCmmqsMiniportForwardB(const CmmqsMiniportInterface* mp, ULONG value);
void* pvCmmqsMiniportPagedAllocate(const CmmqsMiniportInterface* mp, ULONG size);
void vCmmqsMiniportPagedFree(const CmmqsMiniportInterface* mp, void* block);
// Operations 6 and 7.
bool bCmmqsMiniportRequest18(const CmmqsMiniportInterface* mp, const void* input56, void* output64);
bool bCmmqsMiniportRequest20(const CmmqsMiniportInterface* mp, const void* input48);
// Operation 8 (request 21): system pages for the heap; `values` are the size and the GPU address
// (64-bit each). With backing the heap takes it; else the largest size goes to `answerPair`.
bool bCmmqsMiniportObtainApertureMemory(const CmmqsMiniportInterface* mp, CmmqsHeap* heap, const ULONG values[4],
                                        ULONG poolId, ULONG answerPair[2]);
// Operation 9 (request 22).
bool bCmmqsMiniportAnnounceHeap(const CmmqsMiniportInterface* mp, const CmmqsHeap* heap);
// Operations 10 and 11 (entries 40 and 44): AGP memory for a heap of `size` bytes and its release.
bool bCmmqsMiniportObtainBacking(const CmmqsMiniportInterface* mp, CmmqsHeap* heap, ULONG size);
bool bCmmqsMiniportReleaseBacking(const CmmqsMiniportInterface* mp, CmmqsHeap* heap);
// Operations 12 and 13, by the attribute of the view's heap; the answer record has 14 words.
ULONG ulCmmqsMiniportMapMemory(const CmmqsMiniportInterface* mp, ULONG process, const CmmqsMiniportView* view,
                               ULONG answer[14]);
void vCmmqsMiniportUnmapMemory(const CmmqsMiniportInterface* mp, const CmmqsMiniportView* view);
// Operation 14: a context of null reads through the table's own context.
ULONG ulCmmqsMiniportReadSetting(const CmmqsMiniportInterface* mp, const CmmqsSettingsRow* row,
                                 CmmqsReadResult* result, void* context);
CmmqsSettingsSource CmmqsMiniportSettingsSource(const CmmqsMiniportInterface* mp, void* context);
// Operation 15 (request 23, the heap's second backing word as context); it carries the release
// of a heap's system pages. The miniport's status unchanged.
ULONG ulCmmqsMiniportRequest23(const CmmqsMiniportInterface* mp, const CmmqsHeap* heap, const void* input48);
bool bCmmqsMiniportReleaseSystemPages(const CmmqsMiniportInterface* mp, const CmmqsHeap* heap);
// Operation 16 (entry 164).
bool bCmmqsMiniportReportMemory(const CmmqsMiniportInterface* mp, CmmqsDevice* device, ULONG deviceValue);
// Operation 17 (entry 152): the count goes as bytes; it carries the 40-byte mapping requests.
ULONG ulCmmqsMiniportForwardCount(const CmmqsMiniportInterface* mp, ULONG value, ULONG count);
// Operations 18 and 19 (requests 29 and 30): only for a heap B of attribute 13 or 14 and a
// page-aligned range; nothing is sent otherwise.
bool bCmmqsMiniportProgramPages(const CmmqsMiniportInterface* mp, const CmmqsHeap* heapA, ULONG value1,
                                ULONG value2, const CmmqsHeap* heapB, const CmmqsPageRange* range);
bool bCmmqsMiniportReleasePages(const CmmqsMiniportInterface* mp, const CmmqsHeap* heapA, ULONG value1,
                                ULONG value2, const CmmqsHeap* heapB, const CmmqsPageRange* range);

// The miniport's request entry: status 1 for success.
ULONG ulCmmqsMiniportRequest(const CmmqsMiniportInterface* mp, ULONG function, void* input, ULONG inputSize,
                             void* output, ULONG outputSize);
void* pvCmmqsMiniportSharedLock(const CmmqsMiniportInterface* mp);
// Query state: request 8 answers 2.
bool bCmmqsMiniportQueryState(const CmmqsMiniportInterface* mp, void* callerContext, ULONG value);
// Engine request 31: the answer's second and third words into the cells.
bool bCmmqsMiniportEngineRequest31(const CmmqsMiniportInterface* mp, void* callerContext, ULONG* first,
                                   ULONG* second);
// The device event notice (entry 156) when bit 5 of the queue server's notice byte is set.
void vCmmqsMiniportEventNotice(const CmmqsMiniportInterface* mp, CmmqsDevice* device, void* context, ULONG event);

// Direct requests (I/O control 0x2320DC to the miniport device).
bool bCmmqsDirectSetMode(const CmmqsMiniportInterface* mp, const ULONG record[5]);
DWORD ulCmmqsDirectReset(const CmmqsMiniportInterface* mp, ULONG value);

// The 2D display driver's notice of a client opened (event 1) or closed (event 2), for client
// kinds 1, 5 and 6; nothing for others.
void vCmmqsNotifyDisplayDriver(const CmmqsContext* context, ULONG event, ULONG clientKind);

/*
 * Wraps the routine table that a miniport hands over, turning heaps, views and ranges into the
 * dword records its functions take and copying the answers back. The table is queried and checked
 * first, then copied into the interface record, and later calls go through that copy with its
 * stored context unless a caller or a heap supplies another. Most work passes through one request
 * routine selected by function code; backing, frame buffer mapping, settings and reports have
 * table entries of their own. Two direct requests bypass the table and go to the device handle.
 */
#include "cmmqs_miniport.h"

#include <cstring>

#include "eng/eng.h"

#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_queries.h"
#include "cmmqs_events.h"
#include "cmmqs_pool_kinds.h"

// Until a device hands over the miniport's routine, logging goes to the empty operation.
PFN_CMMQS_MP_LOG g_pfnCmmqsLog =
    reinterpret_cast<PFN_CMMQS_MP_LOG>(reinterpret_cast<void (*)()>(&vCmmqsEmptyOperation));

namespace {

constexpr ULONG kPageSize = 4096;
constexpr ULONG kAnnounceFlagRemapped = 0x200;

// Carries an integer, such as a heap's 32-bit backing value, in a pointer-sized context argument;
// 0 becomes a null context.
template <typename T>
void* asContext(T value) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

// Records hold 64-bit values as two dwords, low first: 0x180000000 is sent as 0x80000000, then 1.
ULONG lo(ULONGLONG v) { return static_cast<ULONG>(v); }
ULONG hi(ULONGLONG v) { return static_cast<ULONG>(v >> 32); }

// A table without a request routine gives 0 and leaves the output buffer as the caller prepared
// it.
ULONG requestWith(const CmmqsMiniportInterface* mp, void* context, ULONG function, void* in, ULONG inSize, void* out,
                  ULONG outSize) {
  if (!mp->table.request) return 0;
  return mp->table.request(context, function, in, inSize, out, outSize);
}

// The object is embedded in the device record: destroy only resets it.
void CDECLCALL vDestroyOp(CmmqsMiniportInterface* mp, ULONG flags) {
  // Bit 0 breaks into the debugger; vCmmqsMiniportDestroy passes 0 and so does not trigger it.
  if (flags & 1) EngDebugBreak();
  mp->ops = &g_CmmqsMiniportOps;
}

// The memory an answer describes becomes the heap's backing.
void giveBacking(CmmqsHeap* heap, ULONGLONG secondAddress, ULONG cpuAddress, const ULONG (&backing)[4]) {
  // Taking the array by reference keeps its length in the type, so sizeof below is 16 bytes and
  // not the size of a pointer.
  heap->secondAddress = secondAddress;
  heap->cpuAddress = cpuAddress;
  std::memcpy(heap->backing, backing, sizeof backing);
}

// Page requests apply only to heaps of the two system pools, and both values of the range must be
// multiples of 4096: 0x3000 passes, 0x3800 is refused, 0 passes.
bool pagesApply(const CmmqsHeap* heapB, const CmmqsPageRange* range) {
  if (!heapB || !range) return false;
  if (heapB->attribute != CMMQS_POOL_SYSTEM_USWC && heapB->attribute != CMMQS_POOL_SYSTEM_CACHEABLE) return false;
  return range->first % kPageSize == 0 && range->second % kPageSize == 0;
}

// Reads heapB and range without a check, so pagesApply must have passed first. Ten of the 42
// dwords are filled and the rest are zero; the range's second value goes ahead of its first. heapA
// only supplies the context and may be null.
bool sendPages(const CmmqsMiniportInterface* mp, ULONG function, ULONG code, const CmmqsHeap* heapA, ULONG value1,
               ULONG value2, const CmmqsHeap* heapB, const CmmqsPageRange* range) {
  ULONG in[42] = {sizeof in, code, value1, value2, heapB->backing[1], heapB->cpuAddress,
                  lo(range->second), hi(range->second), lo(range->first), hi(range->first)};
  void* context = asContext(heapA ? heapA->backing[1] : 0);
  return requestWith(mp, context, function, in, sizeof in, nullptr, 0) == CMMQS_MINIPORT_SUCCESS;
}

}  // namespace

// The entries are matched to the structure by position, so their order must follow the declaration
// of CmmqsMiniportOps.
const CmmqsMiniportOps g_CmmqsMiniportOps = {
    vDestroyOp,
    bCmmqsMiniportReadTable,
    pvCmmqsMiniportAllocate,
    vCmmqsMiniportFree,
    ulCmmqsMiniportForwardA,
    ulCmmqsMiniportForwardB,
    bCmmqsMiniportRequest18,
    bCmmqsMiniportRequest20,
    bCmmqsMiniportObtainApertureMemory,
    bCmmqsMiniportAnnounceHeap,
    bCmmqsMiniportObtainBacking,
    bCmmqsMiniportReleaseBacking,
    ulCmmqsMiniportMapMemory,
    vCmmqsMiniportUnmapMemory,
    ulCmmqsMiniportReadSetting,
    ulCmmqsMiniportRequest23,
    bCmmqsMiniportReportMemory,
    ulCmmqsMiniportForwardCount,
    bCmmqsMiniportProgramPages,
    bCmmqsMiniportReleasePages,
};

// Allocate, free and request are mandatory. The other routines may be null and are tested where
// they are called. After a false return the table can hold a partial answer and should not be
// used.
bool bCmmqsQueryMiniportTable(HANDLE miniportDevice, CmmqsMiniportTable* table) {
  std::memset(table, 0, sizeof *table);
  table->size = CMMQS_MINIPORT_TABLE_SIZE;
  DWORD returned = 0;
  DWORD rc = EngDeviceIoControl(miniportDevice, CMMQS_IOCTL_QUERY_INTERFACE, nullptr, 0, table, sizeof *table,
                                &returned);
  // Both the returned byte count and the size the miniport left in the table must agree, so a
  // table of another layout is refused.
  if (rc != 0 || returned < sizeof *table || table->size != CMMQS_MINIPORT_TABLE_SIZE) return false;
  return table->allocate && table->free && table->request;
}

void vCmmqsMiniportConstruct(CmmqsMiniportInterface* mp, HANDLE miniportDevice, const CmmqsMiniportTable& table) {
  mp->ops = &g_CmmqsMiniportOps;
  mp->miniportDevice = miniportDevice;
  mp->table = table;
}

void vCmmqsMiniportDestroy(CmmqsMiniportInterface* mp) { vDestroyOp(mp, 0); }

// A failed request leaves the caller's rows and columns unchanged, while an answer that does not
// fit sets both to 0.
bool bCmmqsMiniportReadTable(const CmmqsMiniportInterface* mp, void* callerContext, CmmqsTableRequest* request) {
  ULONG in[CMMQS_TABLE_REQUEST_SIZE / 4] = {CMMQS_TABLE_REQUEST_SIZE, 7, 0, request->values[0], request->values[1],
                                            0, request->values[2]};
  static_assert(sizeof in == CMMQS_TABLE_REQUEST_SIZE);
  ULONG out[CMMQS_TABLE_ANSWER_SIZE / 4] = {CMMQS_TABLE_ANSWER_SIZE};
  void* context = callerContext ? callerContext : mp->table.context;
  if (requestWith(mp, context, CMMQS_MPFN_READ_TABLE, in, sizeof in, out, sizeof out) != CMMQS_MINIPORT_SUCCESS)
    return false;
  // The miniport's product is bounded by its own answer as well as by the caller's capacity.
  ULONGLONG words = ULONGLONG{out[1]} * out[2];
  // The product is formed in 64 bits, so 0x10000 rows by 0x10000 columns stays 0x100000000 and is
  // refused; in 32 bits it would wrap to 0 and pass.
  if (!request->buffer || words > request->capacity || words > CMMQS_TABLE_ANSWER_WORDS) {
    request->rows = 0;
    request->columns = 0;
    return false;
  }
  std::memcpy(request->buffer, &out[3], static_cast<size_t>(words) * 4);
  request->rows = out[1];
  request->columns = out[2];
  return true;
}

// Blocks come back zeroed, so callers may rely on null pointers and zero counts in a fresh record.
// Size 0 gives null without a call.
void* pvCmmqsMiniportAllocate(const CmmqsMiniportInterface* mp, ULONG size) {
  if (size == 0 || !mp->table.allocate) return nullptr;
  void* block = mp->table.allocate(mp->table.context, size);
  if (block) std::memset(block, 0, size);
  return block;
}

void vCmmqsMiniportFree(const CmmqsMiniportInterface* mp, void* block) {
  if (block && mp->table.free) mp->table.free(mp->table.context, block);
}

ULONG ulCmmqsMiniportForwardA(const CmmqsMiniportInterface* mp, ULONG value) {
  return mp->table.forwardA ? mp->table.forwardA(mp->table.context, value) : 0;
}

ULONG ulCmmqsMiniportForwardB(const CmmqsMiniportInterface* mp, ULONG value) {
  return mp->table.forwardB ? mp->table.forwardB(mp->table.context, value) : 0;
}

// Paged memory goes through forwardA, whose 32-bit answer becomes the pointer. Unlike
// pvCmmqsMiniportAllocate it does not clear the block here, and without the routine the result is
// null.
void* pvCmmqsMiniportPagedAllocate(const CmmqsMiniportInterface* mp, ULONG size) {
  if (size == 0) return nullptr;
  return asContext(ulCmmqsMiniportForwardA(mp, size));
}

// Returns the block through forwardB as the same 32-bit value forwardA gave.
void vCmmqsMiniportPagedFree(const CmmqsMiniportInterface* mp, void* block) {
  if (block) ulCmmqsMiniportForwardB(mp, static_cast<ULONG>(reinterpret_cast<uintptr_t>(block)));
}

// The caller must supply 56 readable and 64 writable bytes. The answer is collected locally with
// its size in the first dword, so output64 changes only on success.
bool bCmmqsMiniportRequest18(const CmmqsMiniportInterface* mp, const void* input56, void* output64) {
  BYTE in[56], out[64] = {};
  std::memcpy(in, input56, sizeof in);
  *reinterpret_cast<ULONG*>(out) = sizeof out;
  if (requestWith(mp, mp->table.context, CMMQS_MPFN_REQUEST18, in, sizeof in, out, sizeof out) != CMMQS_MINIPORT_SUCCESS)
    return false;
  std::memcpy(output64, out, sizeof out);
  return true;
}

bool bCmmqsMiniportRequest20(const CmmqsMiniportInterface* mp, const void* input48) {
  BYTE in[48];
  // The copy gives the request routine a writable buffer while the caller's input stays const.
  std::memcpy(in, input48, sizeof in);
  return requestWith(mp, mp->table.context, CMMQS_MPFN_REQUEST20, in, sizeof in, nullptr, 0) ==
         CMMQS_MINIPORT_SUCCESS;
}

// True means the request was answered, not that memory was obtained.
bool bCmmqsMiniportObtainApertureMemory(const CmmqsMiniportInterface* mp, CmmqsHeap* heap, const ULONG values[4],
                                        ULONG poolId, ULONG answerPair[2]) {
  ULONG in[8] = {values[0], values[1], values[2], values[3], ulCmmqsPoolKindCode(poolId)};
  CmmqsApertureAnswer answer{};
  answer.size = sizeof answer;
  if (requestWith(mp, mp->table.context, CMMQS_MPFN_APERTURE_MEMORY, in, sizeof in, &answer, sizeof answer) !=
      CMMQS_MINIPORT_SUCCESS)
    return false;
  // A non-zero handle hands the described memory to the heap. With a zero handle the heap is left
  // untouched and the caller gets the answer's largest value in answerPair, low dword first, if it
  // passed one.
  if (answer.backingHandle != 0) {
    giveBacking(heap, answer.secondAddress, answer.cpuAddress,
                {answer.backingHandle, answer.backing1, answer.backing2, answer.backing3});
  } else if (answerPair) {
    answerPair[0] = lo(answer.largest);
    answerPair[1] = hi(answer.largest);
  }
  return true;
}

bool bCmmqsMiniportAnnounceHeap(const CmmqsMiniportInterface* mp, const CmmqsHeap* heap) {
  ULONG kind = heap->attribute, flags = 0;
  // The two system pools are announced under the matching GART kind, and the flag 0x200 tells them
  // apart from real GART heaps.
  if (kind == CMMQS_POOL_SYSTEM_USWC || kind == CMMQS_POOL_SYSTEM_CACHEABLE) {
    kind = kind == CMMQS_POOL_SYSTEM_USWC ? CMMQS_POOL_GART_USWC : CMMQS_POOL_GART_CACHEABLE;
    flags = kAnnounceFlagRemapped;
  }
  ULONG in[16] = {sizeof in,         kind,           lo(heap->secondAddress), hi(heap->secondAddress),
                  heap->cpuAddress,  heap->backing[1], lo(heap->gpuAddress),  hi(heap->gpuAddress),
                  lo(heap->size),    hi(heap->size), flags};
  return requestWith(mp, mp->table.context, CMMQS_MPFN_ANNOUNCE_HEAP, in, sizeof in, nullptr, 0) ==
         CMMQS_MINIPORT_SUCCESS;
}

// The record's value is both request and answer: it goes in as the wanted size and the heap takes
// whatever comes back, so callers must read heap->size afterwards. A zero backing2 counts as
// failure and leaves the heap unchanged.
bool bCmmqsMiniportObtainBacking(const CmmqsMiniportInterface* mp, CmmqsHeap* heap, ULONG size) {
  if (!mp->table.obtainBacking) return false;
  CmmqsBackingRecord record{};
  record.value = size;
  mp->table.obtainBacking(mp->table.context, &record);
  if (record.backing2 == 0) return false;
  heap->size = record.value;
  giveBacking(heap, record.secondAddress, record.cpuAddress,
              {record.backingHandle, record.backing1, record.backing2, record.backing3});
  return true;
}

// Needs both backing[2] and backing[3]. They are cleared after the call, so a second release of
// the same heap returns false and does not reach the miniport; the addresses and size stay in the
// heap.
bool bCmmqsMiniportReleaseBacking(const CmmqsMiniportInterface* mp, CmmqsHeap* heap) {
  if (!mp->table.releaseBacking || heap->backing[2] == 0 || heap->backing[3] == 0) return false;
  CmmqsBackingRelease record{heap->secondAddress, heap->cpuAddress, heap->backing[2], heap->backing[3], heap->size, 0};
  mp->table.releaseBacking(mp->table.context, &record);
  heap->backing[2] = 0;
  heap->backing[3] = 0;
  return true;
}

// The pool of the view's heap selects the function. answer[4] is cleared first, so a pool without
// a mapping function returns 0 with 0 there.
ULONG ulCmmqsMiniportMapMemory(const CmmqsMiniportInterface* mp, ULONG process, const CmmqsMiniportView* view,
                               ULONG answer[14]) {
  answer[4] = 0;
  const CmmqsHeap* heap = view->heap;
  ULONG function = 0;
  switch (heap->attribute) {
    case CMMQS_POOL_AGP: function = CMMQS_MPFN_MAP_AGP; break;
    case CMMQS_POOL_GART_USWC:
    case CMMQS_POOL_SHARED_GART_USWC: function = CMMQS_MPFN_MAP_GART_USWC; break;
    case CMMQS_POOL_PCI_GART:
    case CMMQS_POOL_GART_CACHEABLE:
    case CMMQS_POOL_SHARED_GART_CACHEABLE: function = CMMQS_MPFN_MAP_GART; break;
    // The frame buffer has its own routine with three-dword records and takes only the low halves
    // of offset and size. Its three results are spread over dwords 0, 2 and 4 with zeros between
    // them, so callers read one layout for every pool.
    case CMMQS_POOL_FRAME_BUFFER: {
      if (!mp->table.mapFrameBuffer) return 0;
      ULONG in[3] = {process, lo(view->offset), lo(view->size)};
      ULONG out[3] = {};
      ULONG status = mp->table.mapFrameBuffer(mp->table.context, in, out);
      answer[0] = out[0];
      answer[1] = 0;
      answer[2] = out[1];
      answer[3] = 0;
      answer[4] = out[2];
      return status;
    }
    default: return 0;
  }
  ULONG in[12] = {lo(view->offset), hi(view->offset), lo(view->size), hi(view->size), process,
                  heap->cpuAddress, view->mappingHandle, heap->backing[2]};
  // The answer carries its own size in front, 14 dwords or 56 bytes.
  answer[0] = 56;
  return requestWith(mp, mp->table.context, function, in, sizeof in, answer, 56);
}

void vCmmqsMiniportUnmapMemory(const CmmqsMiniportInterface* mp, const CmmqsMiniportView* view) {
  const CmmqsHeap* heap = view->heap;
  ULONG process = view->process;
  // A view of the process that processOwner names for 0xFFFFFFFF is unmapped with process 0; this
  // applies to both the frame buffer record and the general request.
  if (mp->table.processOwner && process == mp->table.processOwner(mp->table.context, 0xFFFFFFFFu)) process = 0;
  ULONG function = 0;
  // All five GART pools share one unmap function, although mapping uses separate ones for the USWC
  // pools and the rest.
  switch (heap->attribute) {
    case CMMQS_POOL_AGP: function = CMMQS_MPFN_UNMAP_AGP; break;
    case CMMQS_POOL_GART_USWC:
    case CMMQS_POOL_SHARED_GART_USWC:
    case CMMQS_POOL_PCI_GART:
    case CMMQS_POOL_GART_CACHEABLE:
    case CMMQS_POOL_SHARED_GART_CACHEABLE: function = CMMQS_MPFN_UNMAP_GART; break;
    case CMMQS_POOL_FRAME_BUFFER: {
      ULONG record[4] = {view->mappingHandle, process, lo(view->offset), lo(view->size)};
      if (mp->table.unmapFrameBuffer) mp->table.unmapFrameBuffer(mp->table.context, record);
      return;
    }
    default: return;
  }
  ULONG in[12] = {lo(view->offset), hi(view->offset), lo(view->size), hi(view->size), process,
                  view->mappedAddress, view->mappingHandle, heap->backing[2]};
  // The status is dropped, so callers do not learn whether the unmap succeeded.
  requestWith(mp, mp->table.context, function, in, sizeof in, nullptr, 0);
}

ULONG ulCmmqsMiniportReadSetting(const CmmqsMiniportInterface* mp, const CmmqsSettingsRow* row,
                                 CmmqsReadResult* result, void* context) {
  if (!mp->table.readSetting) return 0;
  return mp->table.readSetting(context ? context : mp->table.context, row, result);
}

// Bundles the read routine with the resolved context so settings can be read without the interface
// record. The routine is null when the table has none.
CmmqsSettingsSource CmmqsMiniportSettingsSource(const CmmqsMiniportInterface* mp, void* context) {
  return CmmqsSettingsSource{mp->table.readSetting, context ? context : mp->table.context};
}

// Uses the heap's backing[1] as context, not the table's, and returns the raw status for the
// caller to compare.
ULONG ulCmmqsMiniportRequest23(const CmmqsMiniportInterface* mp, const CmmqsHeap* heap, const void* input48) {
  BYTE in[48];
  std::memcpy(in, input48, sizeof in);
  return requestWith(mp, asContext(heap->backing[1]), CMMQS_MPFN_REQUEST23, in, sizeof in, nullptr, 0);
}

bool bCmmqsMiniportReleaseSystemPages(const CmmqsMiniportInterface* mp, const CmmqsHeap* heap) {
  // The record fills the 48 bytes that request 23 copies: its size, eight dwords in use, and zeros
  // behind them.
  ULONG in[12] = {48, ulCmmqsPoolKindCode(heap->attribute), lo(heap->gpuAddress), hi(heap->gpuAddress),
                  lo(heap->size), hi(heap->size), heap->cpuAddress, heap->backing[0]};
  return ulCmmqsMiniportRequest23(mp, heap, in) == CMMQS_MINIPORT_SUCCESS;
}

// The miniport takes bytes while callers pass a count of dwords: 5 is sent as 20. The count must
// stay below 0x40000000 for the product to fit.
ULONG ulCmmqsMiniportForwardCount(const CmmqsMiniportInterface* mp, ULONG value, ULONG count) {
  return mp->table.forwardCount ? mp->table.forwardCount(mp->table.context, value, count * 4) : 0;
}

bool bCmmqsMiniportProgramPages(const CmmqsMiniportInterface* mp, const CmmqsHeap* heapA, ULONG value1,
                                ULONG value2, const CmmqsHeap* heapB, const CmmqsPageRange* range) {
  if (!pagesApply(heapB, range)) return false;
  // These codes pair with the release codes, which add 0x400: 14 becomes 0x40E and 13 becomes
  // 0x40D.
  ULONG code = heapB->attribute == CMMQS_POOL_SYSTEM_USWC ? 14 : 13;
  return sendPages(mp, CMMQS_MPFN_PROGRAM_PAGES, code, heapA, value1, value2, heapB, range);
}

bool bCmmqsMiniportReleasePages(const CmmqsMiniportInterface* mp, const CmmqsHeap* heapA, ULONG value1,
                                ULONG value2, const CmmqsHeap* heapB, const CmmqsPageRange* range) {
  if (!pagesApply(heapB, range)) return false;
  ULONG code = heapB->attribute == CMMQS_POOL_SYSTEM_USWC ? 0x40E : 0x40D;
  return sendPages(mp, CMMQS_MPFN_RELEASE_PAGES, code, heapA, value1, value2, heapB, range);
}

ULONG ulCmmqsMiniportRequest(const CmmqsMiniportInterface* mp, ULONG function, void* input, ULONG inputSize,
                             void* output, ULONG outputSize) {
  return requestWith(mp, mp->table.context, function, input, inputSize, output, outputSize);
}

void* pvCmmqsMiniportSharedLock(const CmmqsMiniportInterface* mp) {
  return mp->table.sharedLock ? mp->table.sharedLock(mp->table.context) : nullptr;
}

// The answer starts as its own size, 4, so a miniport that succeeds without writing it still gives
// false; only a written 2 gives true.
bool bCmmqsMiniportQueryState(const CmmqsMiniportInterface* mp, void* callerContext, ULONG value) {
  ULONG answer = sizeof answer;
  void* context = callerContext ? callerContext : mp->table.context;
  return requestWith(mp, context, CMMQS_MPFN_QUERY_STATE, &value, 4, &answer, 4) == CMMQS_MINIPORT_SUCCESS &&
         answer == 2;
}

// Both outputs are written only on success, from dwords 1 and 2 of the 44-byte answer.
bool bCmmqsMiniportEngineRequest31(const CmmqsMiniportInterface* mp, void* callerContext, ULONG* first,
                                   ULONG* second) {
  ULONG out[11] = {sizeof out};
  void* context = callerContext ? callerContext : mp->table.context;
  if (requestWith(mp, context, CMMQS_MPFN_ENGINE_REQUEST31, nullptr, 0, out, sizeof out) != CMMQS_MINIPORT_SUCCESS)
    return false;
  *first = out[1];
  *second = out[2];
  return true;
}

// Goes straight to the device, so it works from miniportDevice alone. Only the return code decides
// success; the output dwords are not examined.
bool bCmmqsDirectSetMode(const CmmqsMiniportInterface* mp, const ULONG record[5]) {
  ULONG in[14] = {sizeof in, CMMQS_DIRECT_SET_MODE, 0, 0, 40, record[0], record[1], record[2], record[3], record[4]};
  ULONG out[2] = {};
  DWORD returned = 0;
  return EngDeviceIoControl(mp->miniportDevice, CMMQS_IOCTL_DIRECT_REQUEST, in, sizeof in, out, sizeof out,
                            &returned) == 0;
}

// Returns the device call's own code, where 0 is success, the reverse of the boolean that
// bCmmqsDirectSetMode gives.
DWORD ulCmmqsDirectReset(const CmmqsMiniportInterface* mp, ULONG value) {
  ULONG in[4] = {sizeof in, CMMQS_DIRECT_RESET, value, 0};
  DWORD returned = 0;
  return EngDeviceIoControl(mp->miniportDevice, CMMQS_IOCTL_DIRECT_REQUEST, in, sizeof in, nullptr, 0, &returned);
}

// Only events 1 and 2 and client kinds 1, 5 and 6 are reported, the kinds as codes 4, 2 and 1.
// Anything else leaves a zero code and ends without a call, as does a context whose values[16]
// holds no escape routine.
void vCmmqsNotifyDisplayDriver(const CmmqsContext* context, ULONG event, ULONG clientKind) {
  if (!context) return;
  ULONG subFunction = event == 1 ? CMMQS_ESCAPE_CLIENT_OPENED : event == 2 ? CMMQS_ESCAPE_CLIENT_CLOSED : 0;
  ULONG kindCode = clientKind == 1 ? 4 : clientKind == 5 ? 2 : clientKind == 6 ? 1 : 0;
  auto escape = reinterpret_cast<PFN_CMMQS_ESCAPE>(static_cast<uintptr_t>(context->values[16]));
  if (!subFunction || !kindCode || !escape) return;
  ULONG request[12] = {16, subFunction, 0, 0, 32, 1, kindCode, context->values[0]};
  escape(CMMQS_ESCAPE_CALL, sizeof request, request, 0, nullptr);
}

// Sent only when bit 5 (0x20) of the queue server's notice byte is set and the miniport has the
// routine; the answer is ignored.
void vCmmqsMiniportEventNotice(const CmmqsMiniportInterface* mp, CmmqsDevice* device, void* context, ULONG event) {
  CmmqsQueueServer* server = device ? device->queueServer : nullptr;
  if (!server || !(server->noticeByte & (1u << 5)) || !mp->table.eventNotice) return;
  ULONG in[4] = {1, 1, event, 0};
  ULONG answer[2] = {};
  mp->table.eventNotice(context, in, answer);
}

// Without a reporting context the report still goes out, with both records all zero and no event
// notice.
bool bCmmqsMiniportReportMemory(const CmmqsMiniportInterface* mp, CmmqsDevice* device, ULONG deviceValue) {
  if (!mp->table.reportMemory) return false;
  CmmqsContext* context = pCmmqsReportingContext(device);
  BYTE heapInfo[CMMQS_HEAP_INFO_SIZE] = {};
  BYTE memoryConfig[CMMQS_MEMORY_CONFIG_SIZE] = {};
  if (context) {
    // A record whose query failed goes with its size word 0.
    if (!bCmmqsQueryHeapInformation(context, heapInfo)) std::memset(heapInfo, 0, 4);
    if (!bCmmqsQueryMemoryConfiguration(context, memoryConfig)) std::memset(memoryConfig, 0, 4);
    vCmmqsMiniportEventNotice(mp, device, context, CMMQS_EVENT_MEMORY_REPORT);
  }
  // The report carries the addresses of two stack buffers as 32-bit values, so they are valid only
  // until this call returns.
  ULONG report[4] = {static_cast<ULONG>(reinterpret_cast<uintptr_t>(device ? device->queueServer : nullptr)),
                     deviceValue, static_cast<ULONG>(reinterpret_cast<uintptr_t>(heapInfo)),
                     static_cast<ULONG>(reinterpret_cast<uintptr_t>(memoryConfig))};
  return mp->table.reportMemory(mp->table.context, deviceValue, report) == 1;
}

// The memory statistics records.
#include "cmmqs_statistics.h"

#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_device.h"
#include "cmmqs_engine_queue.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"

namespace {

// Bytes 0 to 3 of the outer header hold the record kind 1, bytes 4 to 7 the bytes written in all,
// bytes 12 to 15 the entry count where a writer fills it.
constexpr ULONG kOuterHeader = 16;
constexpr ULONG kInnerHeader = 16;
constexpr ULONG kEngineEntry = 72;
constexpr ULONG kUsageBits = 0xFF00FBFFu;  // bits 0-9, 11, 12-15 and 24-31

// The comparison is strict, so a record that would end exactly at the limit is refused: 16 used
// plus 16 more needs a limit of at least 33. The sum is made in 64 bits, so a large `used` cannot
// wrap past the check.
bool fits(ULONG used, ULONG size, ULONG limit) { return ULONGLONG{used} + size < limit; }

// The put helpers copy bytes because the caller's buffer need not be aligned for the type written.
void put32(BYTE* at, ULONG value) { std::memcpy(at, &value, 4); }
void put64(BYTE* at, ULONGLONG value) { std::memcpy(at, &value, 8); }
void put16(BYTE* at, USHORT value) { std::memcpy(at, &value, 2); }

struct Totals {
  ULONGLONG used = 0, free = 0, pending = 0;
  void Add(const CmmqsHeap* heap) {
    used += heap->usedList.total;
    free += heap->freeList.total;
    pending += heap->pendingList.total;
  }
};

// The heap of the queue server's command buffers, or of the primary engine's queue of a kind.
const CmmqsHeap* engineHeap(CmmqsMemoryManager* manager, ULONG id) {
  CmmqsDevice* device = manager ? manager->device : nullptr;
  if (!device) return nullptr;
  if (id == CMMQS_STATS_IB_HEAP) return device->queueServer ? device->queueServer->commandBuffers : nullptr;
  if (id < 15 || id > 18 || !device->chip) return nullptr;
  // Ids 15 to 18 become queue kinds 1 to 4.
  CmmqsQueue* queue = FindQueue(&device->chip->engineQueues, id - 14);
  return queue ? queue->ibMemory.heap : nullptr;
}

// The pool behind a heap id; the pool table's ids only up to its first empty entry.
CmmqsPool* poolOf(CmmqsMemoryManager* manager, ULONG id) {
  if (!manager) return nullptr;
  if (id < CMMQS_POOL_TABLE_SIZE) return manager->poolTable[id];
  if (id == CMMQS_STATS_ZMASK_POOL || id == 13 || id == 14) return pCmmqsPoolFromId(manager, id);
  return nullptr;
}

// The name starts at byte 48, and the size grows in steps of 8 with room for the terminator: 7
// characters give 64 bytes and end at 56, 8 characters give 72 and end at 57.
ULONG entrySize(const char* name) { return 64 + (static_cast<ULONG>(std::strlen(name)) & ~7u); }

void fillEntry(BYTE* at, ULONG size, ULONG id, ULONGLONG gpu, ULONGLONG total, const Totals& t, const char* name) {
  // The entry is cleared first, so the bytes after the name's terminator are zero and do not carry
  // old buffer contents to the reader.
  std::memset(at, 0, size);
  put32(at, size);
  put32(at + 4, id);
  put64(at + 8, gpu);
  put64(at + 16, total);
  put64(at + 24, t.used);
  put64(at + 32, t.free);
  put64(at + 40, t.pending);
  std::memcpy(at + 48, name, std::strlen(name) + 1);
}

// `used` is both the write position and the running length. Once one entry does not fit, `full`
// stays set, so the report is an unbroken run from the first entry, even if a later, smaller one
// would have fitted.
struct Report {
  BYTE* buffer;
  ULONG limit;
  ULONG used;
  ULONG entries = 0;
  bool full = false;
  // Writes one entry unless an earlier one was left out.
  void Entry(ULONG size, ULONG id, ULONGLONG gpu, ULONGLONG total, const Totals& t, const char* name) {
    if (full || !fits(used, size, limit)) {
      full = true;
      return;
    }
    fillEntry(buffer + used, size, id, gpu, total, t, name);
    used += size;
    ++entries;
  }
  void Pool(CmmqsMemoryManager* manager, ULONG id) {
    CmmqsPool* pool = poolOf(manager, id);
    if (!pool) return;
    // The used, free and pending totals are summed over all heaps of the pool, while address and
    // size come from the pool itself.
    Totals t;
    for (const CmmqsHeap* h = pool->firstHeap; h; h = h->nextHeap) t.Add(h);
    if (id == CMMQS_STATS_ZMASK_POOL) t.pending = 0;
    Entry(entrySize(pool->name), id, pool->gpuAddress, pool->TotalSize(), t, pool->name);
  }
  void Heap(CmmqsMemoryManager* manager, ULONG id, const char* name) {
    const CmmqsHeap* heap = engineHeap(manager, id);
    Totals t;
    if (heap) t.Add(heap);
    // The fixed 72 bytes equal what entrySize gives for names of 8 to 15 characters, which covers
    // the four engine names.
    ULONG size = id == CMMQS_STATS_IB_HEAP ? entrySize(name) : kEngineEntry;
    // A missing heap still gets an entry, with zero address, size and totals.
    Entry(size, id, heap ? heap->gpuAddress : 0, heap ? heap->size : 0, t, name);
  }
};

void writeOuterHeader(BYTE* buffer, ULONG limit) {
  if (!fits(0, kOuterHeader, limit)) return;
  put32(buffer, 1);
  put32(buffer + 4, kOuterHeader);
}

}  // namespace

ULONG ulCmmqsWriteMemoryReport(CmmqsMemoryManager* manager, void* out, ULONG limit) {
  auto* buffer = static_cast<BYTE*>(out);
  if (!buffer || !fits(0, kOuterHeader, limit)) return 0;
  writeOuterHeader(buffer, limit);
  // The count is zeroed now because the next check may return with the outer header alone.
  put32(buffer + 12, 0);
  if (!fits(kOuterHeader, kInnerHeader, limit)) return kOuterHeader;
  // Entries start at byte 32. The inner header's 16 bytes are skipped here and filled in last,
  // when the length is known.
  Report r{buffer, limit, kOuterHeader + kInnerHeader};
  for (ULONG id = 0; id < CMMQS_POOL_TABLE_SIZE && manager && manager->poolTable[id]; ++id) r.Pool(manager, id);
  r.Pool(manager, CMMQS_STATS_ZMASK_POOL);
  if (engineHeap(manager, CMMQS_STATS_IB_HEAP)) r.Heap(manager, CMMQS_STATS_IB_HEAP, "IB Heap");
  r.Heap(manager, 15, "Vidblk Heap");
  r.Heap(manager, 16, "IDCT Heap");
  r.Heap(manager, 17, "AVP Heap");
  r.Heap(manager, 18, "DRMDMA Heap");
  r.Pool(manager, 13);
  r.Pool(manager, 14);
  put32(buffer + 16, 2);
  // The inner length leaves out both headers: one 64-byte entry makes `used` 96 and this word 64.
  put32(buffer + 20, r.used - kOuterHeader - kInnerHeader);
  put32(buffer + 28, r.entries);
  put32(buffer + 4, r.used);
  put32(buffer + 12, r.entries);
  return r.used;
}

bool bCmmqsListHeap(ULONGLONG* runningBase, ULONG* used, BYTE* buffer, ULONG limit, const CmmqsHeap* heap,
                    ULONG heapIndex) {
  if (!fits(*used, 16, limit)) return false;
  BYTE* header = buffer + *used;
  put32(header, 4);
  put32(header + 4, 24);
  put32(header + 8, heapIndex);
  put32(header + 12, 0);
  *used += 16;
  if (!fits(*used, 24, limit)) return false;
  BYTE* record = buffer + *used;
  // The CPU address is a 32-bit pointer; the report widens it with its sign.
  put64(record, static_cast<ULONGLONG>(static_cast<LONGLONG>(static_cast<LONG>(heap->cpuAddress))) + *runningBase);
  put64(record + 8, heap->gpuAddress + *runningBase);
  put64(record + 16, heap->size);
  *used += 24;
  // Only for this pool does the base move on, so each later heap's addresses are reported shifted
  // by the sizes of the heaps before it.
  if (heapIndex == CMMQS_STATS_ZMASK_POOL) *runningBase += heap->size;

  // `number` counts the blocks walked, `headers` the block headers written. A header counts even
  // when its 24-byte record did not fit, and the function still answers true then.
  ULONG headers = 0, number = 0;
  auto block = [&](const CmmqsHeapBlock* b, ULONG kind, ULONG word2, ULONG word3) {
    ++number;
    if (!fits(*used, 16, limit)) return;
    BYTE* h = buffer + *used;
    put32(h, kind);
    put32(h + 4, 24);
    put32(h + 8, word2);
    put32(h + 12, word3);
    *used += 16;
    ++headers;
    if (!fits(*used, 24, limit)) return;
    BYTE* r = buffer + *used;
    put64(r, b->size);
    put64(r + 8, b->offset);
    put32(r + 16, b->usage & kUsageBits);
    put32(r + 20, 0xFFFFFFFFu);
    *used += 24;
  };
  // Numbering starts at 1 and runs on from the free list into the used list; the third word tells
  // them apart, 0 for free and 1 for used.
  for (auto* b = static_cast<const CmmqsHeapBlock*>(heap->freeList.links.first); b; b = b->next)
    block(b, 5, 0, number + 1);
  for (auto* b = static_cast<const CmmqsHeapBlock*>(heap->usedList.links.first); b; b = b->next)
    block(b, 5, 1, number + 1);
  for (auto* bin = static_cast<const CmmqsPendingBin*>(heap->pendingList.links.first); bin; bin = bin->next) {
    // Pending blocks carry their bin's 64-bit key, low word first, in the place of the list mark
    // and number.
    ULONGLONG key = static_cast<ULONGLONG>(bin->key);
    for (auto* b = static_cast<const CmmqsHeapBlock*>(bin->blocks.links.first); b; b = b->next)
      block(b, 6, static_cast<ULONG>(key), static_cast<ULONG>(key >> 32));
  }
  put32(header + 12, headers);
  return true;
}

ULONG ulCmmqsWriteHeapListing(CmmqsMemoryManager* manager, void* out, ULONG heapIndex, ULONG limit) {
  auto* buffer = static_cast<BYTE*>(out);
  if (!buffer || !fits(0, kOuterHeader, limit)) return 0;
  writeOuterHeader(buffer, limit);
  ULONG used = kOuterHeader;
  ULONGLONG base = 0;
  // An id of 19 or more, or one with no heap or pool behind it, leaves just the outer header, and
  // the answer is 16.
  if (heapIndex == CMMQS_STATS_IB_HEAP || (heapIndex >= 15 && heapIndex < CMMQS_STATS_HEAP_IDS)) {
    if (const CmmqsHeap* heap = engineHeap(manager, heapIndex)) bCmmqsListHeap(&base, &used, buffer, limit, heap, heapIndex);
  } else if (CmmqsPool* pool = heapIndex < CMMQS_STATS_HEAP_IDS ? poolOf(manager, heapIndex) : nullptr) {
    for (const CmmqsHeap* h = pool->firstHeap; h; h = h->nextHeap)
      if (!bCmmqsListHeap(&base, &used, buffer, limit, h, heapIndex)) break;
  }
  put32(buffer + 4, used);
  return used;
}

ULONG ulCmmqsWriteVersionRecord(ULONG limit, void* out, ULONG value) {
  auto* buffer = static_cast<BYTE*>(out);
  // The answer is 16 even when nothing was written, so it gives the size needed and does not prove
  // success.
  if (!buffer || !fits(0, 16, limit)) return 16;
  put32(buffer, 7);
  put32(buffer + 4, 16);
  put16(buffer + 8, 4);
  put16(buffer + 10, 5);
  put16(buffer + 12, 469);
  put16(buffer + 14, static_cast<USHORT>(value));
  return 16;
}

ULONG ulCmmqsWriteChunkListing(CmmqsMemoryManager* manager, void* out, ULONG limit) {
  auto* buffer = static_cast<BYTE*>(out);
  if (!buffer || !fits(0, kOuterHeader, limit)) return 0;
  writeOuterHeader(buffer, limit);
  ULONG used = kOuterHeader;
  if (fits(used, kInnerHeader, limit)) {
    put32(buffer + 16, 8);
    put32(buffer + 20, 0);
    used += kInnerHeader;
    ULONG total = 0;
    // The walk stops at the first chunk that does not fit; `total` then holds the length of those
    // written, 16 bytes each.
    for (const CmmqsRecordChunk* c = manager ? manager->chunks : nullptr; c && fits(used, 16, limit); c = c->next) {
      BYTE* e = buffer + used;
      put32(e, 9);
      put32(e + 4, 0);
      put32(e + 8, c->bytes);
      put32(e + 12, c->kind);
      used += 16;
      total += 16;
    }
    put32(buffer + 20, total);
  }
  put32(buffer + 4, used);
  return used;
}

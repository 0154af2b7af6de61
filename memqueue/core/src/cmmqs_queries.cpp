/*
 * Reports memory pools, pool usage and surface layouts as records with fixed byte offsets. For the
 * heap and memory configuration reports, `picture` first gathers pool values, start-up usage,
 * corrected free sizes and the places of the ring and command heap; a build function then only
 * lays them out. Their procedures, like the pool usage one, check sizes, fill a zeroed record on
 * the stack and copy it out, so a refusal leaves the reply alone. Pool usage follows a table of
 * rows and can first retire deferred releases, which changes device state. The layout procedures
 * share one chip call through `computeLayout`.
 */
#include "cmmqs_queries.h"

#include <algorithm>
#include <iterator>
#include <cstring>

#include "cmmqs_parts.h"
#include "cmmqs_ring.h"
#include "memqueue/cmmqs_status.h"

namespace {

void put16(BYTE* record, ULONG offset, USHORT value) { std::memcpy(record + offset, &value, 2); }
// Takes 64 bits and stores the low half: 0x100001000 is written as 0x1000. The parameter list
// equals put64's so that the pool usage loop can choose between the two with one expression.
void put32(BYTE* record, ULONG offset, ULONGLONG value) {
  ULONG low = static_cast<ULONG>(value);
  std::memcpy(record + offset, &low, 4);
}
void put64(BYTE* record, ULONG offset, ULONGLONG value) { std::memcpy(record + offset, &value, 8); }
ULONG low(ULONGLONG value) { return static_cast<ULONG>(value); }

// What the reports read of one pool.
struct PoolValues {
  // `free` is what the pool itself reports; `freePrime` adds the bytes the surface manager counts
  // for that pool. The reports use `freePrime` except for the two shared GART pools.
  ULONGLONG total, free, freePrime, gpu, second, initial, code2;
  ULONG cpu;
};

PoolValues valuesOf(CmmqsDevice* device, ULONG poolId) {
  CmmqsPool* pool = pCmmqsPoolFromId(device->memoryManager, poolId);
  // A pool the device lacks yields zeros throughout, so the reports can write its fields without a
  // special case.
  if (!pool) return PoolValues{};
  PoolValues v{};
  v.total = pool->TotalSize();
  v.free = pool->FreeSize();
  v.freePrime = v.free + ullCmmqsSurfMgrPoolSurfaceBytes(device->surfaceManager, poolId);
  v.gpu = pool->gpuAddress;
  v.second = pool->secondAddress;
  v.cpu = pool->cpuAddress;
  v.initial = pool->initial;
  v.code2 = ullCmmqsUsedBytesOfCode2(pool);
  return v;
}

// Deducts the pool's initial part only when the pool shows start-up usage. With a total of 256 and
// an initial part of 16 the answer is 240 when used, otherwise 256.
ULONGLONG lessInitialWhen(const PoolValues& v, bool used) { return used ? v.total - v.initial : v.total; }

// A block of the GPU: the pool id of its heap, its size and its GPU address.
struct PlacedBlock {
  ULONG poolId;
  ULONGLONG size, gpu;
};

// The size comes from the ring's dword count, not from its block, so 4096 dwords give 16384 bytes.
// Without a placed ring the pool id is CMMQS_POOL_NONE, which matches no location row.
PlacedBlock ringBlockOf(CmmqsDevice* device) {
  CmmqsChip* chip = device->chip;
  if (!chip || !chip->ringBlock.block || !chip->ringBlock.heap) return PlacedBlock{CMMQS_POOL_NONE, 0, 0};
  const CmmqsHeap* heap = chip->ringBlock.heap;
  ULONGLONG dwords = chip->ring ? chip->ring->sizeDwords : 0;
  return PlacedBlock{ulCmmqsPoolOfHeap(heap), dwords * 4, heap->gpuAddress + chip->ringBlock.block->offset};
}

// Unlike the ring, the command heap reports the size of its block.
PlacedBlock commandHeapOf(CmmqsDevice* device) {
  CmmqsQueueServer* server = device->queueServer;
  if (!server || !server->commandHeap.block || !server->commandHeap.heap) return PlacedBlock{CMMQS_POOL_NONE, 0, 0};
  const CmmqsHeap* heap = server->commandHeap.heap;
  const CmmqsHeapBlock* block = server->commandHeap.block;
  return PlacedBlock{ulCmmqsPoolOfHeap(heap), block->size, heap->gpuAddress + block->offset};
}

struct LocationRow {
  ULONG poolId;
  ULONG ringFlags;   // the heap information's word 4 when the ring lies in the pool
  ULONG heapFlags;   // ORed in when the command-buffer heap lies in the pool
  ULONG configCode;  // the memory configuration's location code
};
// One row serves both reports, so a new pool location needs its flags and its code here. The first
// match wins.
constexpr LocationRow kLocations[] = {
    {CMMQS_POOL_AGP, 0x7A01, 0x210, 2},
    {CMMQS_POOL_FRAME_BUFFER, 0x7802, 0x20, 1},
    {CMMQS_POOL_GART_USWC, 0x7A00, 0x400, 7},
    {CMMQS_POOL_PCI_GART, 0x57804, 0xA0040, 3},
    {CMMQS_POOL_GART_CACHEABLE, 0x57800, 0xA0000, 8},
    {CMMQS_POOL_NON_PAGEABLE, 0x7808, 0x80, 0},
};
constexpr ULONG kNoRingFlags = 0x7800;

const LocationRow* locationOf(ULONG poolId) {
  for (const LocationRow& r : kLocations)
    if (r.poolId == poolId) return &r;
  return nullptr;
}

// The ring chooses the base value and the command heap adds its bits. A ring in the Frame Buffer
// with a command heap in AGP gives 0x7802 | 0x210 = 0x7A12; an unplaced ring starts from 0x7800.
ULONG heapInfoLocationFlags(const PlacedBlock& ring, const PlacedBlock& heap) {
  const LocationRow* r = locationOf(ring.poolId);
  ULONG flags = r ? r->ringFlags : kNoRingFlags;
  if (const LocationRow* h = locationOf(heap.poolId)) flags |= h->heapFlags;
  return flags;
}

// Zero stands both for the non-pageable pool and for a pool without a row, so a reader of the code
// alone cannot tell them apart.
ULONG configLocationCode(ULONG poolId) {
  const LocationRow* r = locationOf(poolId);
  return r ? r->configCode : 0;
}

// Adds up the heaps' own free lists, which may differ from what the pool's FreeSize reports. The
// reports use that difference to correct the AGP total, and call this only when AGP is present.
ULONGLONG agpHeapFreeTotals(CmmqsDevice* device) {
  ULONGLONG sum = 0;
  for (CmmqsHeap* h = device->memoryManager->agp.firstHeap; h; h = h->nextHeap) sum += h->freeList.total;
  return sum;
}

// Everything both reports derive from the pools before they lay it out.
struct MemoryPicture {
  bool agp, pciGart;
  PoolValues fb, agpPool, pci, nonPageable, pageable, invisible, uswc, cacheable, sharedCacheable, sharedUswc;
  // `p` and `q` point at members of the same object. A copied MemoryPicture would still refer to
  // the original's pools, so pass it by reference or pointer, as the build functions do.
  const PoolValues* p;  // AGP when present, else GART USWC
  const PoolValues* q;  // PCI GART when present, else GART Cacheable
  CmmqsFreeAdjustment adjust;
  ULONGLONG startup[6];  // the surface manager's start-up usage totals
  ULONGLONG r;           // the Frame Buffer's start-up usage with the part records and X
  PlacedBlock ring, commandHeap;
  ULONG op85, visibleUnits, otherUnits, displays, startupWord;
};

void picture(CmmqsDevice* device, MemoryPicture* m) {
  // Without capability bytes neither AGP nor PCI GART counts as present, and the GART pools take
  // their place.
  const BYTE* caps = device->activeCaps;
  m->agp = caps && caps[0];
  m->pciGart = caps && caps[5];
  m->fb = valuesOf(device, CMMQS_POOL_FRAME_BUFFER);
  m->agpPool = valuesOf(device, CMMQS_POOL_AGP);
  m->pci = valuesOf(device, CMMQS_POOL_PCI_GART);
  m->nonPageable = valuesOf(device, CMMQS_POOL_NON_PAGEABLE);
  m->pageable = valuesOf(device, CMMQS_POOL_PAGEABLE);
  m->invisible = valuesOf(device, CMMQS_POOL_INVISIBLE_FRAME_BUFFER);
  m->uswc = valuesOf(device, CMMQS_POOL_GART_USWC);
  m->cacheable = valuesOf(device, CMMQS_POOL_GART_CACHEABLE);
  m->sharedCacheable = valuesOf(device, CMMQS_POOL_SHARED_GART_CACHEABLE);
  m->sharedUswc = valuesOf(device, CMMQS_POOL_SHARED_GART_USWC);
  m->p = m->agp ? &m->agpPool : &m->uswc;
  m->q = m->pciGart ? &m->pci : &m->cacheable;
  // Must follow the choice of `p` and `q`, whose free sizes it spreads the code-2 bytes over.
  m->adjust = CmmqsAdjustFreeSizes(m->fb.code2, m->p->code2, m->p->freePrime, m->q->freePrime);

  const CmmqsSurfaceManager* sm = device->surfaceManager;
  // Cleared first because a device without a surface manager has no start-up totals to copy.
  std::fill(std::begin(m->startup), std::end(m->startup), 0);
  m->visibleUnits = m->otherUnits = m->startupWord = 0;
  ULONGLONG parts = 0;
  if (sm) {
    std::copy(std::begin(sm->startupUsage), std::end(sm->startupUsage), m->startup);
    m->visibleUnits = sm->visibleUnits;
    m->otherUnits = sm->otherUnits;
    m->startupWord = sm->startupWord;
    // Each value is cut to 32 bits, but the sum is made in 64 bits and so cannot wrap.
    parts = ULONGLONG(low(sm->displays[0].first)) + low(sm->displays[1].first);
  }
  // Whatever the GART pools could not absorb is charged to the Frame Buffer here.
  m->r = m->startup[0] + parts + m->adjust.overflow;
  m->ring = ringBlockOf(device);
  m->commandHeap = commandHeapOf(device);
  m->op85 = device->chip ? static_cast<ULONG>(ulCmmqsChipCall(device->chip, kChipReserved85)) : 0;
  m->displays = ulCmmqsCurrentDisplays(device->contextList);
}

// Writes into a record its caller has already zeroed. Fields skipped below, such as the AGP ones
// on a device without AGP, therefore read as zero. Sizes and most addresses are stored as 32-bit
// low halves.
void buildHeapInformation(CmmqsDevice* device, BYTE* rec) {
  MemoryPicture m;
  picture(device, &m);
  const CmmqsFreeAdjustment& a = m.adjust;
  put32(rec, 0, CMMQS_HEAP_INFO_RECORD_SIZE);
  put32(rec, 4, heapInfoLocationFlags(m.ring, m.commandHeap));
  put32(rec, 8, m.fb.total);
  put32(rec, 12, m.fb.freePrime + a.frameBufferAdd);
  put32(rec, 16, m.fb.gpu);
  if (m.agp) {
    put32(rec, 20, m.agpPool.total);
    put32(rec, 24, a.pFree);
    put32(rec, 28, m.agpPool.gpu);
    put32(rec, 72, m.agpPool.cpu);
    put64(rec, 80, m.agpPool.second);
  }
  if (m.pciGart) {
    put32(rec, 32, m.pci.total);
    put32(rec, 36, a.qFree);
    put32(rec, 40, m.pci.gpu);
    put32(rec, 88, m.pci.cpu);
    put64(rec, 96, m.pci.second);
  }
  put32(rec, 44, m.nonPageable.total);
  put32(rec, 48, m.nonPageable.freePrime);
  put32(rec, 56, m.fb.cpu);
  put64(rec, 64, m.fb.second);
  put32(rec, 104, m.nonPageable.cpu);
  put32(rec, 120, m.op85);
  put32(rec, 124, m.ring.size);
  put32(rec, 128, m.ring.gpu);
  put32(rec, 132, m.commandHeap.size);
  put32(rec, 136, m.commandHeap.gpu);
  put32(rec, 140, m.visibleUnits);
  put32(rec, 152, m.r);
  // The charge belongs to whichever pool `p` selects: here with AGP, and in `o` below when GART
  // USWC stands in.
  const ULONGLONG agpStartup = m.agp ? m.startup[2] + a.charge : 0;
  put32(rec, 156, agpStartup);
  put32(rec, 160, m.startup[3]);
  // The pool total corrected by the gap between the two free counts: total 64, heap lists 40 and
  // pool 48 give 56. Unsigned wrap in the bracket cancels out in the sum.
  if (m.agp) put32(rec, 164, m.agpPool.total + (agpHeapFreeTotals(device) - m.agpPool.free));
  put32(rec, 168, m.pageable.total);
  put32(rec, 172, m.pageable.freePrime);
  put32(rec, 176, m.pageable.cpu);
  put32(rec, 180, m.displays);
  put16(rec, 184, CMMQS_HEAP_INFO_VERSION);
  // The field has only 16 bits, so larger values are held at 0xFFFF instead of losing their high
  // bits.
  put16(rec, 186, static_cast<USHORT>(std::min<ULONG>(m.startupWord, 0xFFFF)));
  put32(rec, 188, m.invisible.total);
  put32(rec, 192, m.invisible.freePrime);
  put32(rec, 196, m.invisible.gpu);
  // From here on the record repeats the selected `p` and `q` pools, so a reader finds the active
  // pair at the same offsets whichever kind the device has.
  put32(rec, 200, m.p->total);
  put32(rec, 204, a.pFree);
  const ULONGLONG o = m.agp ? agpStartup : m.startup[4] + a.charge;
  put32(rec, 216, o);
  put32(rec, 220, m.p->gpu);
  put32(rec, 224, m.p->cpu);
  put32(rec, 228, m.q->total);
  put32(rec, 232, a.qFree);
  put32(rec, 236, m.pciGart ? m.startup[3] : m.startup[5]);
  put32(rec, 248, m.q->gpu);
  put32(rec, 252, m.q->cpu);
  // Stays zero with PCI GART, where the cacheable fields below are left out as well.
  const ULONGLONG cacheableLess = m.pciGart ? 0 : lessInitialWhen(m.cacheable, m.startup[5] != 0);
  if (!m.pciGart) {
    put32(rec, 260, m.cacheable.total);
    put32(rec, 264, m.cacheable.freePrime);
    put32(rec, 268, m.startup[5]);
    put32(rec, 272, m.cacheable.gpu);
    put32(rec, 276, m.cacheable.cpu);
  }
  put32(rec, 280, m.otherUnits);
  const ULONGLONG agpLess = m.agp ? lessInitialWhen(m.agpPool, agpStartup != 0) : 0;
  put32(rec, 284, agpLess);
  put32(rec, 288, m.fb.total - m.r);
  put32(rec, 292, m.invisible.total);
  put32(rec, 296, m.agp ? agpLess : lessInitialWhen(m.uswc, o != 0));
  const ULONGLONG pciLess = lessInitialWhen(m.pci, m.startup[3] != 0);
  put32(rec, 300, pciLess);
  // Takes the figure of whichever pool `q` selects.
  put32(rec, 304, m.pciGart ? pciLess : cacheableLess);
  put32(rec, 308, cacheableLess);
  put32(rec, 312, m.pageable.total);
  put32(rec, 316, m.sharedCacheable.total);
  put32(rec, 320, m.sharedCacheable.free);
  put32(rec, 324, m.sharedCacheable.gpu);
  put32(rec, 328, m.sharedCacheable.cpu);
  put32(rec, 332, m.sharedUswc.total);
  put32(rec, 336, m.sharedUswc.free);
  put32(rec, 340, m.sharedUswc.gpu);
  put32(rec, 344, m.sharedUswc.cpu);
  put32(rec, 348, m.startup[1]);
}

// One 104-byte pool block of the memory configuration.
struct ConfigBlock {
  // These fields take 52 bytes of a block; the rest keeps the zeros of the cleared record.
  ULONGLONG total, free, startup, less, gpu, second;
  ULONG cpu;
};

void putBlock(BYTE* rec, ULONG index, const ConfigBlock& b) {
  BYTE* at = rec + CMMQS_MEMORY_CONFIG_BLOCKS_AT + index * CMMQS_MEMORY_CONFIG_BLOCK;
  put64(at, 0, b.total);
  put64(at, 8, b.free);
  put64(at, 16, b.startup);
  put64(at, 24, b.less);
  put64(at, 32, b.gpu);
  put64(at, 40, b.second);
  put32(at, 48, b.cpu);
}

void buildMemoryConfiguration(CmmqsDevice* device, BYTE* rec) {
  MemoryPicture m;
  picture(device, &m);
  const CmmqsFreeAdjustment& a = m.adjust;
  put32(rec, 0, CMMQS_MEMORY_CONFIG_RECORD_SIZE);

  // Total minus start-up usage goes in directly for the Frame Buffer, whereas other blocks use
  // lessInitialWhen.
  putBlock(rec, 0, {m.fb.total, m.fb.freePrime + a.frameBufferAdd, m.r, m.fb.total - m.r, m.fb.gpu, m.fb.second,
                    m.fb.cpu});
  // P's and Q's blocks: the AGP and PCI GART ones when present, else GART USWC and GART Cacheable.
  const ULONGLONG pStartup = (m.agp ? m.startup[2] : m.startup[4]) + a.charge;
  const ConfigBlock pBlock{m.p->total, a.pFree,  pStartup, lessInitialWhen(*m.p, pStartup != 0),
                           m.p->gpu,   m.agp ? m.p->second : 0, m.p->cpu};
  const ULONGLONG qStartup = m.pciGart ? m.startup[3] : m.startup[5];
  const ConfigBlock qBlock{m.q->total, a.qFree, qStartup, lessInitialWhen(*m.q, qStartup != 0),
                           m.q->gpu,   m.pciGart ? m.q->second : 0, m.q->cpu};
  // Blocks 1 and 2 exist only for real AGP and PCI GART, while 6 and 7 always carry the selected
  // pair. With AGP present, blocks 1 and 6 are thus identical; block 8 repeats block 7 when GART
  // Cacheable was selected.
  if (m.agp) putBlock(rec, 1, pBlock);
  if (m.pciGart) putBlock(rec, 2, qBlock);
  putBlock(rec, 3, {m.nonPageable.total, m.nonPageable.freePrime, 0, 0, 0, 0, m.nonPageable.cpu});
  putBlock(rec, 4, {m.pageable.total, m.pageable.freePrime, 0, m.pageable.total, 0, 0, m.pageable.cpu});
  putBlock(rec, 5, {m.invisible.total, m.invisible.freePrime, m.startup[1], m.invisible.total, m.invisible.gpu, 0, 0});
  putBlock(rec, 6, pBlock);
  putBlock(rec, 7, qBlock);
  if (!m.pciGart) putBlock(rec, 8, qBlock);
  putBlock(rec, 9, {m.sharedCacheable.total, m.sharedCacheable.free, 0, 0, m.sharedCacheable.gpu, 0,
                    m.sharedCacheable.cpu});
  putBlock(rec, 10, {m.sharedUswc.total, m.sharedUswc.free, 0, 0, m.sharedUswc.gpu, 0, m.sharedUswc.cpu});

  // The ring and command heap each get a location code and full 64-bit size and address, where the
  // heap report folds both locations into one flag word.
  put32(rec, 1576, configLocationCode(m.ring.poolId));
  put64(rec, 1584, m.ring.size);
  put64(rec, 1592, m.ring.gpu);
  put32(rec, 1632, configLocationCode(m.commandHeap.poolId));
  put64(rec, 1640, m.commandHeap.size);
  put64(rec, 1648, m.commandHeap.gpu);
  if (m.agp) put32(rec, 1688, agpHeapFreeTotals(device) + m.agpPool.total - m.agpPool.free);
  put32(rec, 1692, m.op85);
  put32(rec, 1696, m.visibleUnits);
  put32(rec, 1700, m.otherUnits);
  put32(rec, 1704, m.displays);
  put32(rec, 1708, m.startupWord);
}

// Pool usage: one row per pool choice bit, in the order the pools are filled.
struct UsageRow {
  // `bit` is the request's choice bit, `totalAt` and `freeAt` are byte offsets in the reply, and
  // `wide` selects 8-byte fields over 4-byte ones. Offsets are part of the reply format, so a row
  // may move within the table but its numbers must stay.
  ULONG bit;
  ULONG totalAt, freeAt;
  bool wide;
  ULONG poolId;
  ULONG altPoolId;  // taken when the device lacks the pool (capability byte capsByte), else none
  ULONG capsByte;
};
constexpr ULONG kAlways = ~0u;
constexpr UsageRow kUsageRows[] = {
    {0, 8, 16, true, CMMQS_POOL_FRAME_BUFFER, 0, kAlways},
    {1, 24, 32, true, CMMQS_POOL_INVISIBLE_FRAME_BUFFER, 0, kAlways},
    {2, 40, 44, false, CMMQS_POOL_AGP, 0, kAlways},
    {3, 48, 52, false, CMMQS_POOL_NON_PAGEABLE, 0, kAlways},
    {4, 56, 60, false, CMMQS_POOL_PCI_GART, 0, kAlways},
    {7, 100, 108, true, CMMQS_POOL_GART_CACHEABLE, CMMQS_POOL_PCI_GART, 6},
    {8, 116, 124, true, CMMQS_POOL_GART_CACHEABLE, 0, kAlways},
    {5, 64, 72, true, CMMQS_POOL_GART_USWC, CMMQS_POOL_AGP, 3},
    {9, 132, 136, false, CMMQS_POOL_SHARED_GART_USWC, 0, kAlways},
    {10, 140, 144, false, CMMQS_POOL_SHARED_GART_CACHEABLE, 0, kAlways},
    {6, 80, 84, false, CMMQS_POOL_PAGEABLE, 0, kAlways},
};
constexpr ULONG kAllPools = (1u << CMMQS_POOL_TABLE_SIZE) - 1;

// Bits 5 and 7 can fall back: bit 7 asks for GART Cacheable but reports PCI GART if capability
// byte 6 is zero or there are no capability bytes. Bit 8 reports GART Cacheable regardless.
ULONG usagePool(const CmmqsDevice* device, const UsageRow& row) {
  if (row.capsByte == kAlways) return row.poolId;
  const BYTE* caps = device->activeCaps;
  return caps && caps[row.capsByte] ? row.poolId : row.altPoolId;
}

// Deferred releases by pool class: bit 0 from choice bit 2, bit 1 from bit 0, bit 2 from bit 1.
ULONG retireMask(ULONG flags) { return ((flags >> 2) & 1) | ((flags & 1) << 1) | (((flags >> 1) & 1) << 2); }

}  // namespace

// Spreads the demand e + f over the free sizes t and s + f, in that order. The comparisons come
// before the subtractions, so none of them can go below zero.
CmmqsFreeAdjustment CmmqsAdjustFreeSizes(ULONGLONG e, ULONGLONG f, ULONGLONG s, ULONGLONG t) {
  CmmqsFreeAdjustment a{e, 0, 0, 0, 0};
  const ULONGLONG g = e + f;
  // `q` alone covers the demand. With e 10, f 5, s 20 and t 30, g is 15, which leaves qFree 15 and
  // pFree 25.
  if (t >= g) {
    a.qFree = t - g;
    a.pFree = s + f;
    return a;
  }
  const ULONGLONG d = g - t;
  const ULONGLONG h = s + f;
  // `q` is used up and `p` covers the remainder. With t at 8 instead, d is 7 and h is 25, so
  // charge is 7, pFree is 18 and qFree stays 0.
  if (h >= d) {
    a.charge = d;
    a.pFree = h - d;
    return a;
  }
  // Both run out. With e 10, f 5, s 1 and t 4, d is 11 and h is 6: charge is 6, overflow is 5 and
  // frameBufferAdd is 5. Both free sizes remain 0.
  a.charge = h;
  a.overflow = d - h;
  a.frameBufferAdd = t + s;
  return a;
}

// The buffer must hold CMMQS_HEAP_INFO_RECORD_SIZE bytes; no size is passed in to check. On false
// it has not been touched.
bool bCmmqsQueryHeapInformation(CmmqsContext* context, void* record) {
  if (!context || !context->device || !record) return false;
  std::memset(record, 0, CMMQS_HEAP_INFO_RECORD_SIZE);
  buildHeapInformation(context->device, static_cast<BYTE*>(record));
  return true;
}

bool bCmmqsQueryMemoryConfiguration(CmmqsContext* context, void* record) {
  if (!context || !context->device || !record) return false;
  std::memset(record, 0, CMMQS_MEMORY_CONFIG_RECORD_SIZE);
  buildMemoryConfiguration(context->device, static_cast<BYTE*>(record));
  return true;
}

ULONG CMMQS_PROC ulCmmqsQueryHeapInfo(CmmqsContext* context, ULONG* reply) {
  if (!reply || reply[0] < CMMQS_HEAP_INFO_MIN_SIZE) return CMMQS_BAD_REPLY;
  BYTE record[CMMQS_HEAP_INFO_RECORD_SIZE];
  if (!bCmmqsQueryHeapInformation(context, record)) return CMMQS_NO_CONTEXT;
  // Word 0 of the reply carries the caller's size in and the copied size out. A shorter reply gets
  // the front part of the record, a longer one keeps its tail unchanged.
  const ULONG copied = std::min(reply[0], CMMQS_HEAP_INFO_RECORD_SIZE);
  put32(record, 0, copied);
  std::memcpy(reply, record, copied);
  return CMMQS_OK;
}

ULONG CMMQS_PROC ulCmmqsQueryMemoryConfig(CmmqsContext* context, ULONG* reply) {
  // No shortened form here: a reply below the full record is refused, and a larger one still
  // receives exactly one record.
  if (!reply || reply[0] < CMMQS_MEMORY_CONFIG_RECORD_SIZE) return CMMQS_BAD_REPLY;
  BYTE record[CMMQS_MEMORY_CONFIG_RECORD_SIZE];
  if (!bCmmqsQueryMemoryConfiguration(context, record)) return CMMQS_NO_CONTEXT;
  std::memcpy(reply, record, sizeof record);
  return CMMQS_OK;
}

ULONG CMMQS_PROC ulCmmqsQueryPoolUsage(CmmqsContext* context, const ULONG* request, ULONG* reply) {
  if (!request || request[0] < CMMQS_POOL_USAGE_REQUEST_SIZE) return CMMQS_BAD_REQUEST;
  if (!reply || reply[0] < CMMQS_POOL_USAGE_MIN_REPLY) return CMMQS_BAD_REPLY;
  if (!context || !context->device) return CMMQS_NO_CONTEXT;
  CmmqsDevice* device = context->device;
  ULONG flags = request[1];
  // No pool bit means all pools. The other flag bits survive, so a request with only the retire
  // flag retires all three classes and reports everything.
  if (!(flags & kAllPools)) flags |= kAllPools;
  // Retiring comes before the pools are read, so memory it gives back already counts as free. Only
  // the classes of the chosen pools are retired: choice bit 0 alone gives mask 2.
  if ((flags & CMMQS_USAGE_RETIRE_FIRST) && device->surfaceManager)
    bCmmqsRetireDeferred(device->surfaceManager, retireMask(flags));

  BYTE record[CMMQS_POOL_USAGE_RECORD_SIZE] = {};
  for (const UsageRow& row : kUsageRows) {
    // Pools that were not asked for stay zero, which a reader cannot tell from an empty pool
    // except by its own request.
    if (!(flags & (1u << row.bit))) continue;
    ULONGLONG freeBytes = 0, total = 0;
    vCmmqsPoolUsage(device->memoryManager, usagePool(device, row), flags, &freeBytes, &total);
    (row.wide ? put64 : put32)(record, row.totalAt, total);
    (row.wide ? put64 : put32)(record, row.freeAt, freeBytes);
  }
  const ULONG copied = std::min(reply[0], CMMQS_POOL_USAGE_RECORD_SIZE);
  put32(record, 0, copied);
  std::memcpy(reply, record, copied);
  return CMMQS_OK;
}

ULONG CMMQS_PROC ulCmmqsProc122(CmmqsContext* context, ULONG* reply) {
  if (!context || !context->device) return CMMQS_NO_CONTEXT;
  // The size has to match exactly, and the reply is edited in place: bits already set in word 4
  // and words not written below keep the caller's values.
  if (!reply || reply[0] != CMMQS_OP23_RECORD_SIZE) return CMMQS_NOTHING_PRODUCED;
  CmmqsDevice* device = context->device;
  BYTE* rec = reinterpret_cast<BYTE*>(reply);
  reply[4] |= 7;
  reply[6] = CMMQS_HEAP_INFO_VERSION;
  // The aperture word is reported only if neither flag turns timestamp write-back off and the wait
  // setting is on; otherwise the field is zero.
  const bool timestampsOnSignal =
      !(device->settings.flags & (CMMQS_SF_NO_TIMESTAMP_WRITEBACK_USE | CMMQS_SF_DISABLE_TIMESTAMP_WRITEBACK)) &&
      device->settings.EnableWaitTSonSignal;
  const CmmqsQueueServer* server = device->queueServer;
  const LONG word = timestampsOnSignal && server ? static_cast<LONG>(server->apertureWords[0]) : 0;
  // Sign-extended on purpose of the two casts: 0x80000000 becomes 0xFFFFFFFF80000000. Offset 28 is
  // not a multiple of 8, which the byte copy in put64 allows for.
  put64(rec, 28, static_cast<ULONGLONG>(static_cast<LONGLONG>(word)));
  put64(rec, 36, 0);
  return CMMQS_OK;
}

// --- Surface layout ------------------------------------------------------------------------

namespace {

struct LayoutAnswer {
  ULONG alignment, pitchBytes, pitchElements, height, tileWord;
};

// `givenHeight` is the layout operation's last argument, a height that takes precedence over
// the computed one (0: none). The chip reads the pitch and height pair through a pointer, so the
// caller's word goes into a pair here and is never read as an address.
LayoutAnswer computeLayout(CmmqsChip* chip, ULONG width, ULONG height, ULONG bitsPerElement, ULONG layoutMode,
                           ULONG givenHeight) {
  CmmqsSurfaceLayoutRequest rq{};
  rq.width = width;
  rq.height = height;
  rq.bitsPerElement = bitsPerElement;
  rq.tileMode = layoutMode;
  const ULONG pitchAndHeight[2] = {0, givenHeight};
  // The chip fills its results into `rq`, so the fields below are read only after the call. Both
  // addresses point to locals and hold only while it runs.
  ulCmmqsChipCall(chip, kChipComputeSurfaceLayout, reinterpret_cast<ULONG_PTR>(&rq),
                  reinterpret_cast<ULONG_PTR>(pitchAndHeight));
  // Elements under 8 bits give zero bytes, and the pitch in elements is then reported as 0 to
  // avoid a division by zero. At 32 bits a pitch of 1024 bytes is 256 elements.
  const ULONG bytesPerElement = bitsPerElement / 8;
  return LayoutAnswer{rq.alignment, rq.pitch, bytesPerElement ? rq.pitch / bytesPerElement : 0, rq.layoutHeight,
                      rq.tileWord};
}

// The device that a procedure-48 or -129 request names, with its chip; null when it is none.
CmmqsDevice* namedDevice(const ULONG* request) {
  auto* device = reinterpret_cast<CmmqsDevice*>(static_cast<ULONG_PTR>(request[2]));
  return bCmmqsIsDeviceRecord(device) && device->chip ? device : nullptr;
}

}  // namespace

// The only layout procedure that passes on a caller's height, from word 5; the other two pass 0.
// Reply word 0 is left as the caller set it.
ULONG CMMQS_PROC ulCmmqsComputeSurfaceInfo(CmmqsContext* context, const ULONG* request, ULONG* reply) {
  if (!request || request[0] < CMMQS_SURFACE_INFO_MIN_SIZE) return CMMQS_BAD_REQUEST;
  if (!reply || reply[0] < CMMQS_SURFACE_INFO_MIN_SIZE) return CMMQS_BAD_REPLY;
  if (!context || !context->device) return CMMQS_NO_CONTEXT;
  CmmqsChip* chip = context->device->chip;
  if (!chip) return CMMQS_NOTHING_PRODUCED;
  const LayoutAnswer a = computeLayout(chip, request[1], request[2], request[3], request[4], request[5]);
  reply[1] = a.alignment;
  reply[2] = a.pitchBytes;
  reply[3] = a.pitchElements;
  reply[4] = a.height;
  reply[5] = a.tileWord;
  return CMMQS_OK;
}

// Answers 1 for success and 0 for any refusal, not a status code. Both size words must match
// exactly.
ULONG CMMQS_PROC ulCmmqsProc48(const ULONG* request, ULONG* reply) {
  if (!request || !reply || request[0] != CMMQS_PROC48_REQUEST_SIZE || reply[0] != CMMQS_PROC48_REPLY_SIZE) return 0;
  if (request[4] != 1) return 0;
  CmmqsDevice* device = namedDevice(request);
  if (!device) return 0;
  // Asks for a surface of 1 by 1, so the answer shows the smallest layout the mode allows. The
  // reply puts the pitch in elements before the pitch in bytes, the reverse of
  // ulCmmqsComputeSurfaceInfo.
  const LayoutAnswer a = computeLayout(device->chip, 1, 1, request[5], request[3], 0);
  reply[1] = a.alignment;
  reply[2] = a.pitchElements;
  reply[3] = a.pitchBytes;
  reply[4] = a.height;
  return 1;
}

// Works like procedure 48, but with the caller's width and height from words 4 and 5, and it also
// returns the tile word.
ULONG CMMQS_PROC ulCmmqsProc129(const ULONG* request, ULONG* reply) {
  if (!request || !reply || request[0] != CMMQS_PROC129_REQUEST_SIZE || reply[0] != CMMQS_PROC129_REPLY_SIZE)
    return 0;
  if (request[6] != 1) return 0;
  CmmqsDevice* device = namedDevice(request);
  if (!device) return 0;
  const LayoutAnswer a = computeLayout(device->chip, request[4], request[5], request[7], request[3], 0);
  reply[1] = a.alignment;
  reply[2] = a.pitchElements;
  reply[3] = a.pitchBytes;
  reply[4] = a.height;
  reply[5] = a.tileWord;
  return 1;
}

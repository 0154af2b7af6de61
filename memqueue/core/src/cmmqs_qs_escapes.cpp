// The queue server's escape services: size checks, the operation they select, and the
// diagnostic requests they serve themselves. No output is written before the checks pass.
#include "cmmqs_qs_escapes.h"

#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_engine_queue.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_manager.h"
#include "cmmqs_wait.h"
#include "eng/eng.h"
#include "memqueue/cmmqs_status.h"

namespace {

constexpr ULONG kBad = CMMQS_QS_BAD_ARGUMENT;  // 4096
// Refusals of the diagnostic service: 64 when the request is not recognised as one, 2048 when a
// payload or output size is wrong, 4 for a type the switch does not handle. Type 8 also answers 4
// when its copy fails.
constexpr ULONG kDiagRefused = 64;
constexpr ULONG kDiagSize = 2048;
constexpr ULONG kDiagUnknown = 4;
// 1480 bytes are 370 words: two header words plus eight blocks of 46. chipInformation fills at
// most four blocks, and the rest stays zero.
constexpr ULONG kChipInfoBytes = 1480;
constexpr ULONG kChipBlockWords = 46;
// The type 5 reply has 66 words. Entries start at word 2, so 63 of them end at word 64 and still
// fit.
constexpr ULONG kMaxPendingEntries = 63;

CmmqsDevice* deviceOf(const CmmqsQueueServer* server) { return server ? server->header.device : nullptr; }

// A chip without linked chips answers for index 0 only. Otherwise the index goes into the linked
// list, and every slot up to it must be filled: with slots A, B, null, D, index 3 yields null, not
// D. Callers can therefore stop at the first null.
CmmqsChip* engineAt(CmmqsDevice* device, ULONG i) {
  CmmqsChip* first = device ? device->chip : nullptr;
  if (!first) return nullptr;
  if (!first->linked[0]) return i == 0 ? first : nullptr;
  for (ULONG k = 0; k <= i; ++k)
    if (k >= CMMQS_CHIP_MAX_LINKED || !first->linked[k]) return nullptr;
  return first->linked[i];
}

// Walks all possible indices and skips null results, so a device without a chip is left alone and
// an unlinked chip is flushed once, at index 0.
void flushEveryChip(CmmqsDevice* device) {
  for (ULONG i = 0; i < CMMQS_CHIP_MAX_LINKED; ++i)
    if (CmmqsChip* chip = engineAt(device, i)) ulCmmqsChipCall(chip, kChipFlushHostPathDirect);
}

// Type 4: the first five pools' total, free and used bytes (low words).
void memorySummary(CmmqsDevice* device, ULONG* out) {
  std::memset(out, 0, 64);
  out[0] = 64;
  CmmqsMemoryManager* manager = device->memoryManager;
  // Each pool takes three words after the size word, so pool 4 ends at word 15 and fills the 64
  // bytes exactly. A missing pool or manager leaves zeros.
  for (ULONG id = 0; id < 5 && manager; ++id) {
    CmmqsPool* pool = manager->poolTable[id];
    if (!pool) continue;
    ULONGLONG used = 0, free = 0;
    for (const CmmqsHeap* h = pool->firstHeap; h; h = h->nextHeap) {
      used += h->usedList.total;
      free += h->freeList.total;
    }
    out[1 + id * 3] = static_cast<ULONG>(pool->TotalSize());
    out[2 + id * 3] = static_cast<ULONG>(free);
    out[3 + id * 3] = static_cast<ULONG>(used);
  }
}

// Type 5: the queue's timestamps issued but not yet retired, one low word each.
ULONG pendingEntries(CmmqsQueue* queue, ULONG* out) {
  const LONGLONG issued = queue->GetTimestampRecord()->issued;
  const LONGLONG* retiredWord = queue->GetRetiredTimestamp();
  // Without a retired word the queue counts as fully retired, which gives zero entries.
  LONGLONG retired = retiredWord ? *retiredWord : issued;
  // A retired value ahead of the issued one is cut back; the difference would otherwise turn
  // negative and become a huge unsigned count.
  if (retired > issued) retired = issued;
  const ULONGLONG count = static_cast<ULONGLONG>(issued - retired);
  // Too many entries are refused before anything is stored, not truncated.
  if (count > kMaxPendingEntries) return 256;
  out[1] = static_cast<ULONG>(count);
  // With 10 issued and 7 retired, count is 3 and the words become 8, 9 and 10.
  for (ULONG i = 0; i < count; ++i) out[2 + i] = static_cast<ULONG>(retired + 1 + i);
  return CMMQS_OK;
}

void chipInformation(CmmqsDevice* device, ULONG* out) {
  std::memset(out, 0, kChipInfoBytes);
  out[0] = kChipInfoBytes;
  ULONG n = 0;
  for (ULONG i = 0; i < 4; ++i) {
    CmmqsChip* chip = engineAt(device, i);
    if (!chip) break;
    ULONG* b = out + 2 + n * kChipBlockWords;
    ULONG w = 0;
    b[w++] = chip->familyCode;
    b[w++] = chip->revision;
    b[w++] = static_cast<ULONG>(chip->line);
    b[w++] = chip->lineCode;
    b[w++] = chip->maxContextIndex;
    b[w++] = chip->surfaceWord;
    b[w++] = chip->tileAlignment;
    // Families up to 69 leave these two words zero. Skipping them keeps the later words at the
    // same positions for every family.
    if (chip->familyCode > 69) {
      b[w++] = chip->sizeField;
      b[w++] = chip->eventCount;
    } else {
      w += 2;
    }
    b[w++] = chip->scratchWord;
    b[w++] = static_cast<ULONG>(ulCmmqsChipCall(chip, kChipReserved75));
    b[w++] = static_cast<ULONG>(ulCmmqsChipCall(chip, kChipReserved76));
    b[w++] = static_cast<ULONG>(ulCmmqsChipCall(chip, kChipReserved85));
    // Thirteen words are used by now, so 46 - 13 - 1 leaves 32 for settings. Longer settings are
    // cut there, since the copy would otherwise run into the next chip's block; the stored count
    // tells the reader how many words are present.
    const ULONG room = kChipBlockWords - w - 1;
    ULONG count = static_cast<ULONG>(sizeof chip->config.settings / 4);
    if (count > room) count = room;
    b[w++] = count;
    std::memcpy(b + w, &chip->config.settings, count * 4);
    ++n;
  }
  out[1] = n;
}

// The surface of the calling process's clients under the handle; null for any other.
CmmqsSurface* ownSurface(CmmqsDevice* device, ULONG handle) {
  // Requires a client and a backing block as well as the right process, so callers may dereference
  // both without a test of their own.
  CmmqsSurfaceManager* m = device->surfaceManager;
  auto* s = m ? static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&m->surfaces, handle)) : nullptr;
  if (!s || !s->client || !s->main.block) return nullptr;
  return s->client->process == ulCmmqsCallingProcess(device) ? s : nullptr;
}

// Whether [start, start + size) lies wholly inside one surface of the calling process.
bool ownGpuRange(CmmqsDevice* device, ULONGLONG start, ULONGLONG size) {
  // Refuses an empty range and one whose end wraps past the top of the address space.
  if (size == 0 || start + size < start) return false;
  CmmqsSurfaceManager* m = device->surfaceManager;
  if (!m || !m->surfaces.slots) return false;
  for (ULONG h = 1; h < m->surfaces.slotCount; ++h) {
    CmmqsSurface* s = ownSurface(device, h);
    if (!s) continue;
    ULONGLONG base = ullCmmqsBlockGpuAddress(s->main.block, s->main.heap);
    ULONGLONG bytes = s->main.block->size;
    // Compares by subtraction so that no sum can overflow. For a surface at 0x1000 of 0x100 bytes,
    // a range at 0x10C0 has offset 0xC0 and 0x40 bytes left: size 0x40 passes, 0x41 does not.
    if (start >= base && start - base <= bytes && size <= bytes - (start - base)) return true;
  }
  return false;
}

// Relies on the caller having checked for a 40-byte request: words 4, 6, 8 and 9 are read here.
ULONG fillSurface(CmmqsDevice* device, const ULONG* rq) {
  CmmqsSurface* s = ownSurface(device, rq[4]);
  if (!s) return kBad;
  // The kernel's view of the surface stands for its CPU mapping.
  auto* base = reinterpret_cast<BYTE*>(static_cast<ULONG_PTR>(s->cpuAddress));
  if (!base) return 1;
  const ULONG element = rq[6];
  // The smaller of the two sizes bounds the fill, so it stays within both the surface and its
  // block.
  const ULONGLONG bytes = s->size < s->main.block->size ? s->size : s->main.block->size;
  switch (element) {
    case 1: std::memset(base, static_cast<BYTE>(rq[8]), static_cast<size_t>(bytes)); return CMMQS_OK;
    case 2: case 4: case 8: {
      BYTE pattern[8];
      std::memcpy(pattern, rq + 8, 8);
      // Whole elements only: 10 bytes with element size 4 get two copies, and the last 2 bytes
      // keep their contents.
      const ULONGLONG count = bytes / element;
      for (ULONGLONG i = 0; i < count; ++i) std::memcpy(base + i * element, pattern, element);
      return CMMQS_OK;
    }
  }
  return 1;
}

ULONG registerCopy(CmmqsDevice* device, const ULONG* rq, ULONG* out) {
  ULONGLONG source, destination, size;
  // The 64-bit values are copied out because the request is only known to be aligned for 32-bit
  // words.
  std::memcpy(&source, rq + 4, 8);
  std::memcpy(&destination, rq + 6, 8);
  std::memcpy(&size, rq + 8, 8);
  const ULONG repeat = rq[10];
  // A copy by registers reaches any GPU address: both ranges must be the caller's own.
  if (!ownGpuRange(device, source, size) || !ownGpuRange(device, destination, size)) return 1;
  // Queued work has to finish and the host path be flushed before the copy. Both happen before the
  // first counter reading, so their cost stays out of the measured time.
  QuiesceAllChipsAndQueues(device->chip);
  ulCmmqsChipCall(device->chip, kChipFlushHostPathDirect);
  LONGLONG frequency = 0, before = 0, after = 0;
  EngQueryPerformanceFrequency(&frequency);
  EngQueryPerformanceCounter(&before);
  bool ok = bCmmqsChipCopyMemoryByRegisters(device->chip, source, destination, size, repeat);
  EngQueryPerformanceCounter(&after);
  if (!ok) return 4;
  // The reply is written only after a successful copy. Words 2 and 3 take the counter frequency,
  // words 4 and 5 the elapsed ticks; 5,000 ticks at 10,000,000 per second are 0.5 ms.
  std::memset(out, 0, 104);
  out[0] = 104;
  LONGLONG elapsed = after - before;
  std::memcpy(out + 2, &frequency, 8);
  std::memcpy(out + 4, &elapsed, 8);
  return CMMQS_OK;
}

}  // namespace

ULONG ulCmmqsProc75On(CmmqsContext* context, ULONG subfunction, ULONG* record, const CmmqsMmCaller& caller) {
  CmmqsDevice* device = context ? context->device : nullptr;
  if (!device || !device->queueServer || !device->chip) return kBad;
  return IdctOperation(subfunction, &device->chip->engineQueues, context, record, caller);
}

// The table's entry point has no caller description to pass on, so it names the kernel path
// itself.
ULONG CMMQS_PROC ulCmmqsProc75(CmmqsContext* context, ULONG subfunction, ULONG* record) {
  return ulCmmqsProc75On(context, subfunction, record, CmmqsMmCaller{CmmqsCallPath::kernel, nullptr});
}

ULONG ulCmmqsMmBufferOps(ULONG* output, ULONG outputSize, const ULONG* payload, CmmqsQueueServer* server,
                         const ULONG* header, ULONG payloadSize, const CmmqsMmCaller& caller) {
  if (!header || !server) return kBad;
  struct Rule {
    ULONG in, out;
  };
  // Exact payload and output sizes in bytes, indexed by the operation in header word 2.
  static const Rule kRules[] = {{32, 32}, {32, 0}, {176, 88}, {28, 0}, {72, 64}};
  const ULONG op = header[2];
  // The range test on op must come first, as the table is indexed with it next.
  if (op >= 5 || !payload || payloadSize != kRules[op].in) return kBad;
  // An operation without a reply accepts a null output or a size of zero, but not a buffer with a
  // size.
  if (kRules[op].out ? (!output || outputSize != kRules[op].out) : (output && outputSize != 0)) return kBad;
  switch (op) {
    case 0:
      output[0] = 32;
      return ulCmmqsMmAlloc(server, reinterpret_cast<const CmmqsMmAllocRequest*>(payload),
                            reinterpret_cast<CmmqsMmAllocReply*>(output), caller);
    case 1:
      if (!pCmmqsPrimaryQueue(server, payload[3])) return 1;
      return ulCmmqsMmFree(server, reinterpret_cast<const CmmqsMmFreeRequest*>(payload), caller);
    case 2:
      output[0] = 88;
      return ulCmmqsMmSubmit(server, reinterpret_cast<const CmmqsMmSubmitRequest*>(payload),
                             reinterpret_cast<CmmqsMmSubmitReply*>(output), caller);
    case 3: return ulCmmqsMmFlush(server, reinterpret_cast<const CmmqsMmFlushRequest*>(payload));
    // Only operation 4 gets here, as larger numbers were refused above.
    default:
      output[0] = 64;
      return ulCmmqsMmQuery(server, reinterpret_cast<const CmmqsMmQueryRequest*>(payload),
                            reinterpret_cast<CmmqsMmQueryReply*>(output));
  }
}

ULONG ulCmmqsSubmitMmAndQueue(CmmqsQueueServer* server, ULONG* output, ULONG payloadSize, const ULONG* payload,
                              ULONG outputSize, const CmmqsMmCaller& caller) {
  if (!server || !payload || payloadSize != 296 || payload[0] != 296 || !output || outputSize != 208) return kBad;
  // The submission works on a local copy, so the caller's payload is not handed on.
  BYTE request[296];
  std::memcpy(request, payload, sizeof request);
  // The reply holds two nested records with their own size words: 88 bytes at byte 16 and 104
  // bytes at byte 104. 16 + 88 is 104, and 104 + 104 is the full 208.
  output[0] = 208;
  output[4] = 88;
  output[26] = 104;
  return SubmitMmAndQueueBuffer(request, server, reinterpret_cast<BYTE*>(output), caller);
}

ULONG ulCmmqsDiagnostics(ULONG* output, ULONG outputSize, ULONG payloadSize, CmmqsQueueServer* server,
                         const ULONG* rq, const CmmqsMmCaller& caller) {
  (void)caller;
  CmmqsDevice* device = deviceOf(server);
  if (!rq || !device || payloadSize < 4) return kDiagRefused;
  if (payloadSize <= 16) {
    // A short request needs one of three signs: its own size in word 0, a 1 in word 2, or the
    // marker in word 1. Each test reads a word only if the payload reaches it. Requests over 16
    // bytes skip the test.
    bool accepted = rq[0] == payloadSize || (payloadSize >= 12 && rq[2] == 1) ||
                    (payloadSize >= 8 && rq[1] == CMMQS_DIAG_MARKER);
    if (!accepted) return kDiagRefused;
  }
  if (payloadSize < 16) return kDiagSize;  // no type word
  auto outputIs = [&](ULONG size) { return output && outputSize == size; };
  switch (rq[3]) {
    case 0:
      if (payloadSize != 16 || !outputIs(8)) return kDiagSize;
      output[0] = 8;
      output[1] = device->chip ? device->chip->state : 0;
      return CMMQS_OK;
    case 3: {
      if (payloadSize != 20) return kDiagSize;
      CmmqsContext* reporting = pCmmqsReportingContext(device);
      if (!reporting) return 1;
      // Engines are idled and flushed before surfaces are evicted, so no queued work still uses
      // memory that is about to move.
      QuiesceAllChipsAndQueues(device->chip);
      flushEveryChip(device);
      vCmmqsEvictContextSurfaces(device->surfaceManager, reporting);
      return CMMQS_OK;
    }
    case 4:
      if (!outputIs(64)) return kDiagSize;
      memorySummary(device, output);
      return CMMQS_OK;
    case 5: {
      if (payloadSize != 24 || !outputIs(264)) return kDiagSize;
      CmmqsQueue* queue = pCmmqsPrimaryQueue(server, rq[4]);
      if (!queue) return 1;
      // Built locally so that a refusal leaves the caller's output untouched.
      ULONG entries[66] = {};
      ULONG status = pendingEntries(queue, entries);
      if (status != CMMQS_OK) return status;
      entries[0] = output[0];
      // Copies from word 1 on, so word 0 of the output keeps the caller's value.
      std::memcpy(output + 1, entries + 1, 65 * 4);
      return CMMQS_OK;
    }
    case 6:
      if (payloadSize != 40) return kDiagSize;
      return fillSurface(device, rq);
    case 7:
      if (!outputIs(kChipInfoBytes)) return kDiagSize;
      chipInformation(device, output);
      return CMMQS_OK;
    case 8:
      if (payloadSize != 88 || !outputIs(104)) return kDiagSize;
      return registerCopy(device, rq, output);
  }
  return kDiagUnknown;
}

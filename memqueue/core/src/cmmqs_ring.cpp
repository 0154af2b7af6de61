/*
 * Writes packets into a circular dword buffer and tells the command processor how far it may read.
 * A caller reserves room, writes at the returned address and passes the end of its words to commit
 * or submit; submit also hands the write index to the hardware. With staging, the caller writes to
 * the copy and commit moves the words into the ring. When room runs out, the reservation waits on
 * the read pointer and, near the end, fills the tail with NOPs and restarts behind the head. The
 * indices live in the write-back block, so attach must come before any of this.
 */
#include "cmmqs_ring.h"

#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_device.h"
#include "cmmqs_surface_manager.h"
#include "cmmqs_wait.h"

namespace {

constexpr ULONG kCommitDwords = 16;         // every commit ends on a 64-byte boundary
constexpr ULONG kRetireOnSpaceMask = 0x36B;  // pool classes whose deferred releases free ring space

ULONG index(const CmmqsRing* ring, const ULONG* at) { return static_cast<ULONG>(at - ring->base); }

// The staging address of a ring address, or the ring address itself without staging.
ULONG* front(CmmqsRing* ring, ULONG* at) { return ring->staging ? ring->staging + index(ring, at) : at; }

// Writes both copies, so padding and NOPs put into the ring also show in the staging copy.
void put(CmmqsRing* ring, ULONG at, ULONG word) {
  ring->base[at] = word;
  if (ring->staging) ring->staging[at] = word;
}

ULONG writeIndex(const CmmqsRing* ring) { return ring->writeBack->writeIndex; }

void setWriteIndex(CmmqsRing* ring, ULONG at) {
  ring->writeBack->writeIndex = at;
  ring->writePosition = ring->base + at;
}

ULONG readPointer(CmmqsRing* ring) {
  CmmqsWriteBackBlock* wb = ring->writeBack;
  if (!(wb->flags & CMMQS_WB_READ_POINTER_WRITEBACK))
    wb->readPointer = ulCmmqsChipReadRegister(ring->chip, CMMQS_REG_RING_READ_POINTER);
  // The volatile read makes each poll of a wait loop fetch the word from memory again, as the GPU
  // may change it meanwhile.
  return *static_cast<volatile ULONG*>(&wb->readPointer);
}

// Rounds dwords + 2 up to the alignment, leaving at least two dwords beyond the request. With a
// mask of 15, 14 dwords need 16 and 15 dwords need 32.
ULONG need(const CmmqsRing* ring, ULONG dwords) {
  return (ring->alignMask + dwords + 2) & ~ring->alignMask;
}

// The command processor has read past the ring's end and beyond the head: the start may be reused.
bool wrapDone(void* context) {
  auto* ring = static_cast<CmmqsRing*>(context);
  ULONG rp = readPointer(ring);
  return rp <= writeIndex(ring) && rp > ring->writeBack->headSize;
}

// Strictly greater, because a write index placed right behind the head would otherwise equal the
// read pointer, and equal indices mean an empty ring.
bool headDone(void* context) {
  auto* ring = static_cast<CmmqsRing*>(context);
  return readPointer(ring) > ring->writeBack->headSize;
}

struct SpaceWait {
  CmmqsRing* ring;
  ULONG need;
};

bool spaceDone(void* context) {
  auto* wait = static_cast<SpaceWait*>(context);
  return ulCmmqsRingFreeDwords(wait->ring) >= wait->need;
}

void coverHead(CmmqsRing* ring) {
  ULONG head = ring->writeBack->headSize;
  if (!head) return;
  vCmmqsRingFillNop(ring, ring->base, head);
  ring->readBack = ring->base[head - 1];
  setWriteIndex(ring, head);
}

ULONG* headSizeWord(CmmqsRing* ring) { return &ring->writeBack->headSize; }
ULONG* readPointerWord(CmmqsRing* ring) { return &ring->writeBack->readPointer; }
ULONG* writeIndexWord(CmmqsRing* ring) { return &ring->writeBack->writeIndex; }
ULONG* spareWord(CmmqsRing* ring) { return &ring->writeBack->spare; }

}  // namespace

// The entries are positional and must keep the member order of CmmqsRingOps.
const CmmqsRingOps g_CmmqsRingOps = {
    vCmmqsDestroyRing, pCmmqsRingReserve,   vCmmqsRingCommit,
    ulCmmqsRingSubmit, vCmmqsRingReset,     headSizeWord,
    readPointerWord,   writeIndexWord,      spareWord,
    bCmmqsRingWaitForSpace,
};

CmmqsRing* pCmmqsCreateRing(CmmqsChip* chip) {
  CmmqsDevice* device = chip->header.device;
  auto* ring = pCmmqsNewObject<CmmqsRing>(device, chip->header.heap, CMMQS_KIND_RING, &g_CmmqsRingOps);
  if (ring) vCmmqsRingInit(ring, chip);
  return ring;
}

void vCmmqsRingInit(CmmqsRing* ring, CmmqsChip* chip) {
  ring->chip = chip;
  ring->alignMask = kCommitDwords - 1;
  for (ULONG& f : ring->fillers) f = CMMQS_PACKET_FILLER;
}

void vCmmqsDestroyRing(CmmqsRing* ring, ULONG flags) {
  if (ring && (flags & CMMQS_DESTROY_FREE)) vCmmqsDeleteObject(ring);
}

void vCmmqsRingAttach(CmmqsRing* ring, ULONG* base, ULONG sizeDwords, ULONG* staging, CmmqsWriteBackBlock* writeBack,
                      ULONG headSize) {
  ring->base = base;
  ring->sizeDwords = sizeDwords;
  ring->staging = staging;
  ring->writeBack = writeBack;
  writeBack->headSize = headSize;
  writeBack->readPointer = headSize;
  setWriteIndex(ring, headSize);
  ring->pending = 0;
  // The head counts as taken here: 4096 dwords with a head of 16 start with 4079 free. The read
  // pointer equals the write index, so the ring starts empty.
  ring->freeDwords = sizeDwords - headSize - 1;
}

ULONG ulCmmqsRingFreeDwords(CmmqsRing* ring) {
  ULONG rp = readPointer(ring);
  ULONG wi = writeIndex(ring);
  // One dword always stays unused, so that a full ring differs from an empty one. With size 1024,
  // read pointer 100 and write index 1000, 123 dwords are free.
  ring->freeDwords = rp > wi ? rp - wi - 1 : rp + ring->sizeDwords - wi - 1;
  return ring->freeDwords;
}

void vCmmqsRingFillNop(CmmqsRing* ring, ULONG* at, ULONG dwords) {
  ULONG i = index(ring, at);
  while (dwords > CMMQS_NOP_MAX_DWORDS) {
    put(ring, i, CMMQS_NOP_MAX_HEADER);
    i += CMMQS_NOP_MAX_DWORDS;
    dwords -= CMMQS_NOP_MAX_DWORDS;
  }
  // A type-3 packet has at least one payload dword, so a single leftover dword takes a filler.
  // Only headers are written; the payload keeps its old words. 0x4000 dwords become one packet of
  // 0x3FFF and one filler.
  if (dwords == 1) put(ring, i, CMMQS_PACKET_FILLER);
  else if (dwords >= 2) put(ring, i, 0xC0001000 | (dwords - 2) << 16);
}

// A time-out fails the reservation: going on would overwrite words the processor has not read.
bool bCmmqsRingWaitForSpace(CmmqsRing* ring, ULONG dwords) {
  CmmqsDevice* device = ring->header.device;
  if (device && device->surfaceManager) bCmmqsRetireDeferred(device->surfaceManager, kRetireOnSpaceMask);
  SpaceWait wait{ring, need(ring, dwords)};
  // A request this large is refused at once, before any waiting.
  if (wait.need >= ring->sizeDwords - ring->writeBack->headSize) return false;
  ULONG wi = writeIndex(ring);
  ring->writePosition = ring->base + wi;
  // A reservation is never split across the end. In a ring of 1024 with the write index at 1008,
  // 20 dwords need 32, so the last 16 become NOPs and writing restarts behind the head.
  if (wi + wait.need >= ring->sizeDwords) {
    if (!bCmmqsWaitUntil(ring->chip, wrapDone, ring, &ring->hangReports)) return false;
    vCmmqsChipCheckSignatures(ring->chip, 0);
    vCmmqsRingFillNop(ring, ring->writePosition, ring->sizeDwords - wi);
    ring->readBack = ring->base[ring->sizeDwords - 1];
    setWriteIndex(ring, 0);
    ring->freeDwords = 0;
    coverHead(ring);
    // The processor gets the new index before the wait below, as it may have to read through the
    // tail before enough room appears.
    vCmmqsChipWriteRingWritePointer(ring->chip, writeIndex(ring));
  }
  return bCmmqsWaitUntil(ring->chip, spaceDone, &wait, &ring->hangReports);
}

ULONG* pCmmqsRingReserve(CmmqsRing* ring, ULONG dwords) {
  if (!ring->base || !ring->sizeDwords) return nullptr;  // a ring that got no memory takes nothing
  CmmqsChip* chip = ring->chip;
  bool flush = chip->state & CMMQS_CHIP_FLUSH_PENDING;
  // A pending flush is placed in front of the caller's words, so its packet must be part of the
  // same reservation.
  ULONG n = dwords + (flush ? ulCmmqsChipFlushPacketDwords(chip) : 0);
  ULONG needed = need(ring, ring->pending + n);
  ULONG* at;
  // freeDwords is the cached count, so a reservation that fits does not look at the read pointer;
  // the wait refreshes it.
  if (writeIndex(ring) + needed >= ring->sizeDwords || ring->freeDwords < needed) {
    if (!bCmmqsRingWaitForSpace(ring, n)) return nullptr;
    ring->pending = 0;
    at = ring->writePosition;
  } else {
    at = ring->base + writeIndex(ring) + ring->pending;
  }
  ring->pending += n;
  if (ring->staging) ring->stagedDwords = ring->pending;
  if (flush) at = pCmmqsChipWriteHostPathFlush(chip, at);
  return front(ring, at);
}

void vCmmqsRingCommit(CmmqsRing* ring, ULONG* end) {
  ULONG last = ring->staging ? static_cast<ULONG>(end - ring->staging) : index(ring, end);
  ULONG first = index(ring, ring->writePosition);
  if (ring->staging && last > first)
    std::memcpy(ring->base + first, ring->staging + first, (last - first) * sizeof(ULONG));
  // With last at 35, padded is 48 and dwords 35 to 47 take fillers 3 to 15.
  ULONG padded = (last + kCommitDwords - 1) & ~(kCommitDwords - 1);
  for (ULONG i = last; i < padded; ++i) put(ring, i, ring->fillers[i % kCommitDwords]);
  ULONG used = padded - first;
  ring->freeDwords = ring->freeDwords > used ? ring->freeDwords - used : 0;
  // The index moves only after the words and the padding are in the ring.
  setWriteIndex(ring, padded);
  ring->pending = 0;
  ring->stagedDwords = 0;
  ring->chip->state &= ~CMMQS_CHIP_FLUSH_PENDING;
  if ((ring->chip->state & CMMQS_CHIP_READ_BACK) && padded) ring->readBack = ring->base[padded - 1];
}

ULONG ulCmmqsRingSubmit(CmmqsRing* ring, ULONG* end, bool force) {
  if ((ring->deviceState & CMMQS_RING_LOST) && !force) {
    // Only the reservation is dropped: nothing is copied, padded or published.
    vCmmqsRingReset(ring);
    return CMMQS_RING_LOST;
  }
  ring->chip->state &= ~CMMQS_CHIP_QUIESCED;
  vCmmqsRingCommit(ring, end);
  // An index equal to the size lies one past the last dword, so it is folded back to the head
  // size, or to 0 without a head, before the hardware gets it.
  if (writeIndex(ring) == ring->sizeDwords) {
    bCmmqsWaitUntil(ring->chip, headDone, ring, &ring->hangReports);
    if (ring->writeBack->headSize) coverHead(ring);
    else setWriteIndex(ring, 0);
  }
  vCmmqsChipWriteRingWritePointer(ring->chip, writeIndex(ring));
  return 0;
}

// The write index is untouched, so the next reservation starts again at the last committed
// position.
void vCmmqsRingReset(CmmqsRing* ring) { ring->pending = 0; }

bool bCmmqsRingSubmitWords(CmmqsRing* ring, const ULONG* words, ULONG dwords) {
  if (!dwords || !ring->base || !ring->writeBack) return false;
  if (need(ring, dwords) >= ring->sizeDwords - ring->writeBack->headSize) return false;
  ULONG* at = pCmmqsRingReserve(ring, dwords);
  if (!at) return false;
  std::memcpy(at, words, dwords * sizeof(ULONG));
  ulCmmqsRingSubmit(ring, at + dwords, false);
  return true;
}

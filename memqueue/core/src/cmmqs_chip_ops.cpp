// The chip's operation table, slot by slot. Line differences are decided inside the operations;
// line A's table ends before slot 103.
#include "cmmqs_chip_ops.h"

#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_microcode.h"
#include "cmmqs_packets.h"
#include "cmmqs_queue_classes.h"
#include "cmmqs_ring.h"
#include "cmmqs_wait.h"

// Counts calls that land in a base-table slot with no operation of its own, summed over all chips.
ULONG g_ulCmmqsChipDebugBreaks;

namespace {

using P = ULONG_PTR;

// Table operations share one signature with two integer arguments. ptr and word convert between
// those and pointers, and an argument of 0 becomes a null pointer, which several operations accept
// as "not given".
template <typename T>
T* ptr(P a) {
  return reinterpret_cast<T*>(a);
}
P word(const void* p) { return reinterpret_cast<P>(p); }

bool lineA(const CmmqsChip* c) { return c->line == CmmqsChipLine::A; }
bool lineC(const CmmqsChip* c) { return c->line == CmmqsChipLine::C; }
bool bit(ULONG w, unsigned n) { return (w >> n) & 1u; }
ULONG reg(const CmmqsChip* c, ULONG address) { return ulCmmqsChipReadRegister(c, address); }
void put(CmmqsChip* c, ULONG address, ULONG value) { vCmmqsChipWriteRegister(c, address, value); }

// Fixed answers of the reserved slots.
template <P Value>
P fixed(CmmqsChip*, P, P) {
  return Value;
}

P debugBreak(CmmqsChip*, P, P) {
  ++g_ulCmmqsChipDebugBreaks;
  return 0;
}

// Cleanup runs in both cases, but the object is deleted only with CMMQS_DESTROY_FREE. After that
// the chip pointer must not be used again.
P destroy(CmmqsChip* c, P flags, P) {
  vCmmqsChipCleanup(c);
  if (flags & CMMQS_DESTROY_FREE) vCmmqsDeleteObject(c);
  return 0;
}

// The record is optional and takes three words. The line code is returned either way.
P microcodeInfo(CmmqsChip* c, P record, P) {
  if (auto* r = ptr<ULONG>(record)) {
    r[0] = 64;
    r[1] = c->meVersion;
    r[2] = c->pfpVersion;
  }
  return c->lineCode;
}

P maxContextIndex(CmmqsChip* c, P, P) { return c->maxContextIndex; }
// 0 means accepted. Codes 16, 32, 63 and everything from 64 up give 207, so 17 passes and 32 does
// not.
P checkCode(CmmqsChip*, P code, P) { return code >= 64 || code == 16 || code == 32 || code == 63 ? 207 : 0; }
P capsFlagClear(CmmqsChip* c, P, P) { return !bit(c->caps[7], 31); }

// Only kinds 1, 3 and 4 pass the table. A follow of -1 asks about the kind alone; any other value
// names a pool that must also be available, and without a device the answer is 203.
P checkPoolKind(CmmqsChip* c, P kind, P follow) {
  constexpr ULONG kStatus[8] = {203, 0, 203, 0, 0, 203, 203, 203};
  ULONG status = kind < 8 ? kStatus[kind] : 203;
  if (status || follow == static_cast<P>(-1)) return status;
  CmmqsDevice* device = c->header.device;
  return device && bCmmqsPoolAvailable(device->memoryManager, static_cast<ULONG>(follow)) ? 0 : 203;
}

P tileAlignment(CmmqsChip* c, P, P) { return c->tileAlignment; }
P writeRegister8554(CmmqsChip* c, P, P) {
  put(c, 0x8554, c->register8554);
  return 0;
}

// in: entry index, offset, size, divisor.
P encodeApertureWord(CmmqsChip* c, P in, P) {
  const ULONG* r = ptr<const ULONG>(in);
  ULONG divisor = r[3] ? r[3] : 1;
  // The offset in 4096-byte pages fills the low 20 bits, the masked size starts right above, and
  // both move up by 2, which leaves bit 31 free. Offset 0x10000 with size 0x2000 and divisor 1
  // gives 0x40000040.
  ULONG w = ((((r[2] / divisor) & 0x3FE0) << 15) | r[1] / 4096) << 2;
  // An entry index past the table counts as 255, no location code. With a code, and for any entry
  // but 1, bit 31 is added: the word above becomes 0xC0000040.
  ULONG code = r[0] < sizeof c->entryLocationCodes ? c->entryLocationCodes[r[0]] : 255;
  if (code != 255 && r[0] != 1) w |= 0x80000000;
  return w;
}

// A setting of 0 selects the built-in value. Line A holds two 7-bit thresholds in the upper half
// of 0x8764, so 0x4040 yields 0x40400000, the same as its default; the other lines take a single
// 6-bit number.
P setQueueThresholds(CmmqsChip* c, P, P) {
  const CmmqsChipSettings& s = c->config.settings;
  if (lineA(c)) {
    put(c, 0x8760, s.CsqFifoSizes ? s.CsqFifoSizes & 0x3F3F : 0x2C10);
    put(c, 0x8764, s.Meqthreshold ? (s.Meqthreshold & 0x7F7F) << 16 : 0x40400000);
  } else {
    put(c, 0x8760, s.CsqFifoSizes ? s.CsqFifoSizes & 0x3F3F : 0x2C16);
    put(c, 0x8764, s.Meqthreshold ? s.Meqthreshold & 0x3F : 48);
  }
  return 0;
}

P createAddressLibrary(CmmqsChip* c, P, P) { return bCmmqsChipCreateAddressLibrary(c); }
P destroyAddressLibrary(CmmqsChip* c, P, P) {
  vCmmqsChipDestroyAddressLibrary(c);
  return 0;
}

bool guiIdle(void* context) { return !bit(reg(static_cast<CmmqsChip*>(context), 0x8010), 31); }
bool cpIdle(void* context) { return !bit(reg(static_cast<CmmqsChip*>(context), 0x8010), 29); }

P waitGuiIdle(CmmqsChip* c, P, P) { return bCmmqsWaitUntil(c, guiIdle, c, &c->hangReports); }
P waitCpIdle(CmmqsChip* c, P, P) { return bCmmqsWaitUntil(c, cpIdle, c, &c->hangReports); }

// Read, change and write back, so that the other bits of 0x86D8 survive. Line A has one halt bit
// (0x10000000), the other lines two (0x14000000).
P haltMicroEngine(CmmqsChip* c, P halt, P) {
  ULONG bits = lineA(c) ? 1u << 28 : (1u << 26 | 1u << 28);
  ULONG v = reg(c, 0x86D8);
  put(c, 0x86D8, halt ? v | bits : v & ~bits);
  return 0;
}

P loadMicrocode(CmmqsChip* c, P, P) {
  vCmmqsLoadMicrocode(c);
  return 1;
}
P writeMeInitialize(CmmqsChip* c, P, P) { return bCmmqsChipWriteMeInitialize(c); }

// The order matters: work is drained, the engine is halted while its microcode is replaced, and
// only after the halt is lifted can it take the start packets.
P initMicroEngine(CmmqsChip* c, P, P) {
  vCmmqsChipEnsureQuiesced(c);
  haltMicroEngine(c, 1, 0);
  // Goes through the chip's table rather than straight to loadMicrocode, so the table in use
  // decides which loader runs.
  ulCmmqsChipCall(c, kChipLoadMicrocode);
  haltMicroEngine(c, 0, 0);
  bool ok = bCmmqsChipWriteMeInitialize(c);
  if (lineA(c)) put(c, 0x803C, 0);
  put(c, 0x85BC, 0);
  return ok;
}

void pin(CmmqsChip* c) { ++c->ringPins; }
// Stops at zero instead of wrapping. That is needed when runPinned stops a ring: it pins once,
// stopRing unpins, and runPinned unpins again.
void unpin(CmmqsChip* c) {
  if (c->ringPins) --c->ringPins;
}

// The ring stays pinned while its registers are rewritten. The engine is halted here and this
// function does not lift the halt; initMicroEngine does that.
P startRing(CmmqsChip* c, P, P) {
  vCmmqsChipEnsureQuiesced(c);
  pin(c);
  waitCpIdle(c, 0, 0);
  haltMicroEngine(c, 1, 0);
  // With this capability bit, bit 0 of 0x8020 is pulsed, set and then cleared, before the ring is
  // programmed.
  if (bit(c->caps[7], 29)) {
    put(c, 0x8020, reg(c, 0x8020) | 1);
    put(c, 0x8020, reg(c, 0x8020) & ~1u);
  }
  // The size is passed in bytes: 0x4000 dwords become 65536. Before a ring exists the chip's
  // configured ringBytes is used.
  vCmmqsChipProgramRing(c, c->ring ? c->ring->sizeDwords * 4 : c->ringBytes);
  unpin(c);
  return 1;
}

P stopRing(CmmqsChip* c, P, P) {
  vCmmqsChipEnsureQuiesced(c);
  unpin(c);
  // With ME_INIT gone, later quiesce calls fall back to the plain register poll and no longer wait
  // on the ring.
  c->state &= ~(CMMQS_CHIP_ME_INIT | CMMQS_CHIP_RUNNING);
  c->state |= CMMQS_CHIP_QUIESCED;
  return 0;
}

// Returns 1 once the flush is written to a register or committed to the ring, and 0 when there is
// no ring or no room in it.
P flushHostPath(CmmqsChip* c, P position, P) {
  if (c->directFlush) {
    put(c, lineA(c) ? 0x5480 : 0x2F34, lineA(c) ? 1 : c->flushValue);
    return 1;
  }
  if (!c->ring) return 0;
  ULONG* at = ptr<ULONG>(position);
  // A caller that has already reserved space passes its position; otherwise space for exactly one
  // flush packet is reserved here.
  if (!at && !(at = pCmmqsRingReserve(c->ring, ulCmmqsChipFlushPacketDwords(c)))) return 0;
  vCmmqsRingCommit(c->ring, pCmmqsChipWriteHostPathFlush(c, at));
  return 1;
}

P scanline1(CmmqsChip* c, P at, P) { return word(pCmmqsWriteScanlineWait(c, 1, ptr<ULONG>(at))); }
P scanline2(CmmqsChip* c, P at, P) { return word(pCmmqsWriteScanlineWait(c, 2, ptr<ULONG>(at))); }

// at: the caller's buffer; b: the 64-bit timestamp.
P scratchTimestamp(CmmqsChip* c, P at, P b) {
  LONGLONG stamp = *ptr<const LONGLONG>(b);
  // Without scratch registers the stamp is written to the write-back address by an end-of-pipe
  // packet instead. Both writers return the position after their packet.
  if (c->scratchTimestamps) return word(pCmmqsWriteScratchTimestamp(ptr<ULONG>(at), stamp));
  return word(pCmmqsWriteEndOfPipe(ptr<ULONG>(at), c->writeBackGpuAddress, stamp));
}

P completeDeferred(CmmqsChip* c, P, P) {
  vCmmqsChipCompleteDeferred(c);
  return 0;
}
P cacheFlush(CmmqsChip* c, P, P) { return bCmmqsChipWriteCacheFlush(c); }
P contextControl(CmmqsChip* c, P context, P) { return bCmmqsChipWriteContextControl(c, static_cast<ULONG>(context)); }
P surfaceLayout(CmmqsChip* c, P rq, P pitchAndHeight) {
  const ULONG* ph = ptr<const ULONG>(pitchAndHeight);
  // The pitch and height pair is optional; a null pointer passes 0 for both.
  vCmmqsChipComputeSurfaceLayout(c, ptr<CmmqsSurfaceLayoutRequest>(rq), ph ? ph[0] : 0, ph ? ph[1] : 0);
  return 0;
}
P record40(CmmqsChip* c, P r, P) {
  vCmmqsChipSetClientRecord40(c, ptr<const ULONG>(r));
  return 0;
}
P record64(CmmqsChip* c, P r, P) {
  vCmmqsChipSetClientRecord64(c, ptr<const ULONG>(r));
  return 0;
}

// Other GPUs' command streams come from the device service; this board offers none, so every
// kind stores 0, 0.
P prepareCrossGpu(CmmqsChip* c, P, P) {
  if (lineA(c)) return 1;
  CmmqsDevice* device = c->header.device;
  // An existing block is kept, so repeated calls allocate once. Line A needs no block and reports
  // success before this point.
  if (!c->crossGpuBlock && device) c->crossGpuBlock = pvCmmqsMiniportAllocate(&device->miniport, 4096);
  std::memset(c->crossGpuStreams, 0, sizeof c->crossGpuStreams);
  return c->crossGpuBlock != nullptr;
}
P releaseCrossGpu(CmmqsChip* c, P, P) {
  CmmqsDevice* device = c->header.device;
  if (c->crossGpuBlock && device) vCmmqsMiniportFree(&device->miniport, c->crossGpuBlock);
  // Clearing the pointer makes a second release do nothing and lets prepareCrossGpu allocate
  // afresh.
  c->crossGpuBlock = nullptr;
  return 0;
}
P runCrossGpu(CmmqsChip* c, P, P) {
  if (lineA(c) || !c->crossGpuBlock || !c->ring) return 1;
  const ULONG* words = static_cast<const ULONG*>(c->crossGpuBlock);
  ULONG used = 0;
  bool ok = true;
  for (ULONG kind = 0; kind < 4; ++kind) {  // kind 5 belongs to an engine queue
    // A stream's length is the product of its two words, and the streams lie back to back: 2 by 8
    // for kind 0 is 16 words, so kind 1 starts at word 16.
    ULONG n = c->crossGpuStreams[kind][0] * c->crossGpuStreams[kind][1];
    // 1024 dwords is the whole 4096-byte block. A stream that would run past it is not sent, and a
    // failed submit does not keep the later streams from being tried.
    if (n && used + n <= 1024) ok = bCmmqsRingSubmitWords(c->ring, words + used, n) && ok;
    used += n;
  }
  return ok;
}

// kind 1 or 3, two words of the request.
P setApertureWindow(CmmqsChip* c, P kind, P words) {
  if (kind != 1 && kind != 3) return 0;
  const ULONG* w = ptr<const ULONG>(words);
  // Kind 1 uses window 0 and kind 3 window 1. Null words store zeros beside the kind.
  ULONG* slot = c->apertureWindows[kind == 3];
  slot[0] = static_cast<ULONG>(kind);
  slot[1] = w ? w[0] : 0;
  slot[2] = w ? w[1] : 0;
  return 1;
}

P fillSurface(CmmqsChip* c, P fill, P) { return ulCmmqsChipFillSurface(c, ptr<const CmmqsChipFill>(fill)); }
P copySurface(CmmqsChip* c, P copy, P) { return ulCmmqsChipCopySurface(c, ptr<const CmmqsChipFill>(copy)); }

P writeRingWritePointer(CmmqsChip* c, P index, P) {
  vCmmqsChipWriteRingWritePointer(c, static_cast<ULONG>(index));
  return 0;
}
P enableReadPointerWb(CmmqsChip* c, P, P) {
  vCmmqsChipEnableReadPointerWriteBack(c);
  return 0;
}
P disableReadPointerWb(CmmqsChip* c, P, P) {
  vCmmqsChipDisableReadPointerWriteBack(c);
  return 0;
}
P refreshReadPointer(CmmqsChip* c, P, P) {
  // Fetches the pointer by register for when the chip does not write it back itself. runPinned
  // does this after stopping the ring and before resetting it.
  if (c->writeBack) c->writeBack->readPointer = reg(c, CMMQS_REG_RING_READ_POINTER);
  return 0;
}

P packetOverhead(CmmqsChip* c, P, P) { return 3 * c->constructorWords[0] + 6; }

// A header with zero in its upper half writes a single register. Like the packet writers below,
// this returns the position after its last word so that calls can be chained.
P registerWord(CmmqsChip* c, P at, P value) {
  ULONG* p = ptr<ULONG>(at);
  *p++ = c->registerIndices[0] & 0xFFFF;
  *p++ = static_cast<ULONG>(value);
  return word(p);
}

// b: entry, first corner word, second corner word.
P rectPair(CmmqsChip* c, P at, P b) {
  // Each entry covers two registers, so entry 3 starts 6 past the base index. The 1 in the
  // header's upper half means two registers follow.
  const ULONG* r = ptr<const ULONG>(b);
  ULONG* p = ptr<ULONG>(at);
  *p++ = 1u << 16 | ((c->registerIndices[1] + 2 * r[0]) & 0xFFFF);
  *p++ = r[1];
  *p++ = r[2];
  return word(p);
}

// Same packing as the clip rectangles: right 1920 and bottom 1080 give 0x04380780.
ULONG corner(LONG x, LONG y) { return (static_cast<ULONG>(y) << 16 & 0x7FFF0000) | (static_cast<ULONG>(x) & 0x7FFF); }

// Sends the two corners as two single-register packets, four words in all. The rectangle is not
// clamped or checked here.
P screenScissor(CmmqsChip*, P at, P b) {
  const CmmqsRect* r = ptr<const CmmqsRect>(b);
  ULONG* p = ptr<ULONG>(at);
  *p++ = 0xA00C;
  *p++ = corner(r->left, r->top);
  *p++ = 0xA00D;
  *p++ = corner(r->right, r->bottom);
  return word(p);
}

// b: GPU address low, high, dwords.
P indirectBuffer(CmmqsChip*, P at, P b) {
  const ULONG* r = ptr<const ULONG>(b);
  // The high word is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  return word(pCmmqsWriteIndirectBufferPacket(ptr<ULONG>(at), ULONGLONG(r[1]) << 32 | r[0], r[2]));
}

P writeBackBlock(CmmqsChip* c, P, P) { return word(c->writeBack); }
// The base table hands out the block from byte 8 on. The null test keeps a missing block at 0
// rather than turning it into address 8.
P baseWriteBackBlock(CmmqsChip* c, P, P) { return c->writeBack ? word(reinterpret_cast<BYTE*>(c->writeBack) + 8) : 0; }

bool scratchUsable(const CmmqsChip* c) { return c->scratchTimestamps; }
bool lost(const CmmqsChip* c) { return c->ring && (c->ring->deviceState & CMMQS_RING_LOST); }

P saveTimestampScratch(CmmqsChip* c, P, P) {
  // Each condition is a reason to leave the registers unread: a lost ring, reduced mode, the
  // feature bit being off, or nowhere to read from or save to.
  if (lost(c) || c->reducedMode || !(c->writeBackFlags & 0x04) || !scratchUsable(c) || !c->writeBack) return 0;
  auto* w = reinterpret_cast<ULONG*>(&c->writeBack->retiredTimestamp);
  w[0] = reg(c, 0x8504);
  w[1] = reg(c, 0x8500);
  return 1;
}
P restoreTimestampScratch(CmmqsChip* c, P, P) {
  // Writes back whatever retiredTimestamp holds, in the same word order as the save, so a
  // successful save has to come first.
  if (!scratchUsable(c) || !c->writeBack) return 0;
  auto* w = reinterpret_cast<ULONG*>(&c->writeBack->retiredTimestamp);
  put(c, 0x8504, w[0]);
  put(c, 0x8500, w[1]);
  return 1;
}
P saveThrottleScratch(CmmqsChip* c, P flags, P) {
  // Both the caller's flag 0x10 and the chip's write-back flag 0x80 are needed; the restore checks
  // neither.
  if (!(flags & 0x10) || !(c->writeBackFlags & 0x80) || !scratchUsable(c) || !c->writeBack) return 0;
  c->writeBack->scratch[0] = reg(c, 0x8510);
  return 1;
}
P restoreThrottleScratch(CmmqsChip* c, P, P) {
  if (!scratchUsable(c) || !c->writeBack) return 0;
  put(c, 0x8510, c->writeBack->scratch[0]);
  return 1;
}

// The device service object belongs to the display driver, which hands none to this image yet.
P forwardToService(CmmqsChip*, P, P) { return 0; }

P enableScratchWb(CmmqsChip* c, P, P) {
  vCmmqsChipEnableScratchWriteBack(c);
  return 0;
}
P disableScratchWb(CmmqsChip* c, P, P) {
  put(c, 0x8540, 0);
  return 0;
}

P checkRingPlacement(CmmqsChip* c, P, P) {
  if (c->ring && c->writeBack) ulCmmqsRingFreeDwords(c->ring);
  // The flush is left unarmed only when ring and write-back block both have placement kind 1; one
  // of another kind is enough to arm it.
  c->flushArmed = !(c->ringPlacementKind == 1 && c->writeBackPlacementKind == 1);
  return 1;
}

P createRing(CmmqsChip* c, P, P) {
  // An existing ring is kept, so a second call succeeds without creating another.
  if (!c->ring) c->ring = pCmmqsCreateRing(c);
  return c->ring != nullptr;
}

// The ring body: start writes the start packets and marks the chip running; stop stops the ring.
P runPinned(CmmqsChip* c, P start, P) {
  pin(c);
  vCmmqsChipEnsureQuiesced(c);
  bool ok = true;
  if (start) {
    ok = bCmmqsChipWriteMeInitialize(c);
    // Setting ME_INIT switches vCmmqsChipEnsureQuiesced from the register poll to the full wait on
    // the ring.
    c->state |= CMMQS_CHIP_ME_INIT | CMMQS_CHIP_RUNNING;
  } else {
    // Stop first, then fetch the final read pointer, then reset, so the ring is never reset while
    // the chip still counts as running.
    stopRing(c, 0, 0);
    refreshReadPointer(c, 0, 0);
    if (c->ring) vCmmqsRingReset(c->ring);
  }
  unpin(c);
  return ok;
}

// Only a force of exactly 1 counts; any other value gives the ordinary wait with its leading
// timestamp.
P waitIdle(CmmqsChip* c, P force, P) { return bCmmqsChipWaitIdle(c, force == 1); }

bool displayStatus(void* context) {
  auto* c = static_cast<CmmqsChip*>(context);
  bool value = !bit(reg(c, 0x6880), 0) || bit(reg(c, 0x689C), 0);
  // The wait callback gets just the chip pointer, so the wanted value travels in bit 0 of
  // scratchWord. postingRead overwrites that word and must not run during this wait.
  return value == bit(c->scratchWord, 0);
}
P waitDisplayStatus(CmmqsChip* c, P truth, P) {
  c->scratchWord = truth ? 1 : 0;
  return bCmmqsWaitUntil(c, displayStatus, c, &c->hangReports);
}

// Size must be a multiple of 1024 and offset a multiple of 32: 4096 with 64 passes, 4096 with 16
// does not.
P isAligned(CmmqsChip*, P size, P offset) { return size % 1024 == 0 && offset % 32 == 0; }
P createEngineQueues(CmmqsChip* c, P, P) { return bCmmqsCreateEngineQueues(c); }

P setCopyCallback(CmmqsChip* c, P r, P) {
  vCmmqsChipSetClientCopyCallback(c, ptr<const ULONG>(r));
  return 0;
}

using CopyCallback = ULONG(STDCALL*)(ULONG clientContext, ULONG argument);
P callCopyCallback(CmmqsChip* c, P argument, P) {
  // Other lines, and a record without a function address, answer 0 without calling anything.
  if (!lineC(c) || !c->clientCopyRecord[2]) return 0;
  // The client's record is made of 32-bit words, so the function address in word 2 has to fit in
  // 32 bits. Word 1 is handed back as the client's context.
  auto fn = reinterpret_cast<CopyCallback>(static_cast<ULONG_PTR>(c->clientCopyRecord[2]));
  return fn(c->clientCopyRecord[1], static_cast<ULONG>(argument));
}

// a: source, destination, bytes (64-bit each) and the repeat count.
P copyByRegisters(CmmqsChip* c, P in, P) {
  if (!lineC(c)) return 0;
  const auto* r = ptr<const ULONGLONG>(in);
  return bCmmqsChipCopyMemoryByRegisters(c, r[0], r[1], r[2], static_cast<ULONG>(r[3]));
}

P surfaceRegisters(CmmqsChip* c, P in, P image) {
  return ulCmmqsChipComputeSurfaceRegisters(c, ptr<const CmmqsSurfaceRegisterRequest>(in), ptr<ULONG>(image));
}

// a: six-word sets, b: how many.
P copyRegisterSets(CmmqsChip* c, P source, P count) {
  const ULONG* s = ptr<const ULONG>(source);
  // Sets beyond the chip's own count are dropped. This fills the chip's copies only;
  // programRegisterSet is what reaches the hardware.
  for (ULONG i = 0; i < count && i < CMMQS_CHIP_REGISTER_SETS; ++i) std::memcpy(c->registerSets[i], s + 6 * i, 24);
  return 0;
}

P registerSetAddress(CmmqsChip* c, P n, P) { return n < CMMQS_CHIP_REGISTER_SETS ? word(c->registerSets[n]) : 0; }
P recordAddress(CmmqsChip* c, P, P) { return word(c->extraRecord); }
P postingRead(CmmqsChip* c, P, P) {
  // The read itself is the purpose: it pushes earlier posted register writes through to the chip.
  // The value is kept but has no meaning to the caller.
  c->scratchWord = reg(c, 0x2C00);
  return 0;
}
P programRegisterSet(CmmqsChip* c, P n, P image) {
  vCmmqsChipProgramSurfaceRegisterSet(c, static_cast<ULONG>(n), ptr<const ULONG>(image));
  return 0;
}

// Any non-zero value in bits 6 and 7 selects 64 KB, so 0x40 gives 0x10000 and 0x3F gives 0x8000.
ULONG tileAlignmentFrom(ULONG config) { return (config >> 6) & 3 ? 0x10000 : 0x8000; }
P refreshTileConfig(CmmqsChip* c, P, P) {
  if (lineA(c)) c->tileAlignment = tileAlignmentFrom(reg(c, 0x98F0));
  return 0;
}
P adjustSurfaceFlags(CmmqsChip* c, P record, P) {
  // Clears bits 6, 7, 9 and 11 and sets 8 and 10, leaving the others: 0xFFF becomes 0x53F. A null
  // record or line A changes nothing.
  if (auto* r = ptr<ULONG>(record); r && !lineA(c)) r[1] = (r[1] & ~0xAC0u) | 0x500;
  return 0;
}
// a: set n, b: the record whose flags word is written.
P surfaceSetFlags(CmmqsChip* c, P n, P record) {
  // Sets lie 24 bytes apart, six registers each, so set 2 is written at 0x2C58.
  if (lineA(c) && record) put(c, 0x2C28 + 24 * static_cast<ULONG>(n), *ptr<const ULONG>(record));
  return 0;
}
P computeMaxContextIndex(CmmqsChip* c, P, P) { return ulCmmqsChipComputeMaxContextIndex(c); }
// The limit itself already counts as beyond.
P atOrBeyondLimit(CmmqsChip* c, P value, P) { return value >= c->constructorWords[2]; }
P emitTimestamp(CmmqsChip* c, P stamp, P) {
  // Without a stamp the next value after the last completed one is used.
  return bCmmqsChipEmitTimestamp(c, stamp ? *ptr<const LONGLONG>(stamp) : c->completedTimestamps[0] + 1);
}
P flushHostPathDirect(CmmqsChip* c, P, P) {
  if (lineC(c)) {
    put(c, 0x5480, 1);
  } else {
    put(c, 0x2F34, c->flushValue);
    if (c->ring && c->ring->base && c->ring->sizeDwords) c->ring->readBack = c->ring->base[0];
  }
  return 0;
}
// Takes the packet route even when directFlush is set, which is where it differs from
// flushHostPath.
P hostPathFlushPacket(CmmqsChip* c, P position, P) {
  if (!c->ring) return 0;
  ULONG* at = ptr<ULONG>(position);
  if (!at && !(at = pCmmqsRingReserve(c->ring, ulCmmqsChipFlushPacketDwords(c)))) return 0;
  vCmmqsRingCommit(c->ring, pCmmqsChipWriteHostPathFlush(c, at));
  return 1;
}

// Position is the slot number, five to a row: startRing opens the fifth row and is slot 20. Adding
// or removing an entry in the middle shifts every later slot, and missing entries at the end would
// be null pointers that ulCmmqsChipCall does not test for.
constexpr CmmqsChipOp kOps[CMMQS_CHIP_SLOTS] = {
    destroy, microcodeInfo, maxContextIndex, checkCode, fixed<0>,
    capsFlagClear, checkPoolKind, checkPoolKind, fixed<1>, tileAlignment,
    fixed<256>, fixed<1024>, writeRegister8554, encodeApertureWord, setQueueThresholds,
    createAddressLibrary, destroyAddressLibrary, fixed<0>, fixed<0>, initMicroEngine,
    startRing, stopRing, flushHostPath, fixed<0>, scanline1,
    scanline2, scratchTimestamp, fixed<0>, completeDeferred, cacheFlush,
    contextControl, surfaceLayout, record40, record64, prepareCrossGpu,
    releaseCrossGpu, runCrossGpu, setApertureWindow, fixed<0>, fixed<0>,
    fillSurface, copySurface, writeRingWritePointer, enableReadPointerWb, disableReadPointerWb,
    waitGuiIdle, waitCpIdle, refreshReadPointer, fixed<1>, packetOverhead,
    registerWord, rectPair, screenScissor, indirectBuffer, fixed<1>,
    fixed<1>, fixed<0>, fixed<0>, writeBackBlock, saveTimestampScratch,
    forwardToService, restoreTimestampScratch, enableScratchWb, disableScratchWb, saveThrottleScratch,
    restoreThrottleScratch, checkRingPlacement, fixed<0>, createRing, runPinned,
    waitIdle, fixed<0>, waitDisplayStatus, isAligned, fixed<2>,
    fixed<0>, fixed<31>, createEngineQueues, setCopyCallback, callCopyCallback,
    copyByRegisters, fixed<1>, fixed<0>, surfaceRegisters, copyRegisterSets,
    fixed<32>, registerSetAddress, recordAddress, postingRead, programRegisterSet,
    fixed<0>, fixed<0>, fixed<0>, fixed<0>, loadMicrocode,
    refreshTileConfig, adjustSurfaceFlags, haltMicroEngine, surfaceSetFlags, writeMeInitialize,
    computeMaxContextIndex, atOrBeyondLimit, emitTimestamp, flushHostPathDirect, hostPathFlushPacket,
};

constexpr auto makeBase() {
  // The array is wrapped in a struct because a function cannot return a plain array.
  struct Table {
    CmmqsChipOp ops[CMMQS_CHIP_SLOTS];
  } t{};
  // Every slot is filled before the real ones are put in, so a call to an unimplemented slot is
  // counted and returns 0 instead of jumping through null.
  for (auto& op : t.ops) op = debugBreak;
  t.ops[kChipDestroy] = destroy;
  t.ops[kChipGetMicrocodeInfo] = microcodeInfo;
  t.ops[kChipCompleteDeferred] = completeDeferred;
  t.ops[kChipComputeSurfaceLayout] = surfaceLayout;
  t.ops[kChipGetWriteBackBlock] = baseWriteBackBlock;
  t.ops[kChipCheckRingPlacement] = checkRingPlacement;
  t.ops[kChipCreateRing] = createRing;
  t.ops[kChipRunPinned] = runPinned;
  t.ops[kChipReserved76] = fixed<7>;
  return t;
}
// Built at compile time with static storage, so the pointer from pCmmqsChipBaseOps stays valid for
// the life of the program.
constexpr auto kBase = makeBase();

}  // namespace

// The argument is ignored and all lines get the same table; a shorter table for a line comes from
// the chip's opCount.
const CmmqsChipOp* pCmmqsChipOps(ULONG) { return kOps; }
const CmmqsChipOp* pCmmqsChipBaseOps() { return kBase.ops; }

ULONG_PTR ulCmmqsChipCall(CmmqsChip* chip, ULONG slot, ULONG_PTR a, ULONG_PTR b) {
  // A missing chip, a missing table or a slot at or past opCount gives 0, which looks the same as
  // an operation that returned 0. With an opCount of 103, slot 102 is called and slot 103 is not.
  if (!chip || !chip->ops || slot >= chip->opCount) return 0;
  return chip->ops[slot](chip, a, b);
}

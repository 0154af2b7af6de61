// Register-programmed DMA copies: the processor feeds the GPU's copy unit chunk by chunk through its
// registers, the host-path flushes around processor access to the frame buffer, and the linear DMA
// transfer of the transfer engine.
#include <utility>

#include "eng/eng.h"
#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

namespace {

// One family group's copy unit.
struct DmaRegisters {
  // Registers are indexes of 32-bit words, not byte offsets: 484 is byte 1936 of the register
  // block.
  ULONG status;
  ULONG busyBit;
  ULONG sourceLow, sourceHigh;  // high 0: the group has no upper address bits
  ULONG destinationLow, destinationHigh;
  ULONG count;
  // Combined with the chunk size by OR, so the two must not share bits. The largest chunks in the
  // tables below stay clear of their flags.
  ULONG countFlags;
  ULONG largestChunk;
};
constexpr DmaRegisters kDma35{484, 0x200000, 456, 0, 457, 0, 458, 0xC0000000u, 0x1FFFFF};
constexpr DmaRegisters kDma6{8584, 0x200000, 8576, 0, 8577, 0, 8578, 0xC0200000u, 0x100000};
constexpr DmaRegisters kDma7{8584, 0x200000, 8576, 8589, 8577, 8588, 8578, 0xC0200000u, 0x100000};
constexpr DmaRegisters kDma8{8608, 0x80000000u, 8576, 8577, 8578, 8579, 8580, 0, 0x100000};

// A unit that never goes idle must not hang the caller under the device lock: after a short spin the
// poll waits a millisecond between reads, and gives up after this many waits.
constexpr ULONG kSpinReads = 16;
// The first 16 busy reads only spin; each later one sleeps once, up to 200 times, so a stuck unit
// costs about 200 ms or more before the caller gets a failure.
constexpr ULONG kIdleWaits = 200;
constexpr LONGLONG kIdleWait = -10000;  // 1 ms, relative, in 100 ns units

bool WaitIdle(OrrinCallScope* scope, const DmaRegisters& r) {
  ULONG waits = 0, reads = 0;
  PEVENT event = nullptr;
  bool idle = true;
  while (ulOrrinEngineRead(scope, r.status) & r.busyBit) {
    // The queue is kicked on each busy read, during the spin as well as between the sleeps.
    ulOrrinKickQueue(scope);
    if (++reads <= kSpinReads) continue;
    // The event is created only when the first sleep is due, so a short wait needs none. If it
    // cannot be created, the unit is reported as not idle instead of being polled without pause.
    if (waits++ == kIdleWaits || (!event && !EngCreateEvent(&event))) {
      idle = false;
      break;
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = kIdleWait;
    // Nothing signals this event; it exists so that the wait runs into its timeout.
    EngWaitForSingleObject(event, &timeout);
  }
  // Both ways out of the loop pass here, so the event is freed on success and on giving up.
  if (event) EngDeleteEvent(event);
  return idle;
}

// Keeps address bits 32 to 39: 0x123456789 gives 1.
ULONG High(ULONGLONG address) { return static_cast<ULONG>(address >> 32) & 0xFF; }

// Upper address bits are written once when the whole range keeps them, else before every chunk.
BOOL DmaCopy(OrrinCallScope* scope, const DmaRegisters& r, ULONGLONG count, ULONGLONG source,
             ULONGLONG destination) {
  bool sourcePerChunk = false, destinationPerChunk = false;
  if (r.sourceHigh) {
    // Compares the upper halves of the start and of the end just past the range. Source 0xFFF00000
    // with count 0x200000 ends at 0x100100000, so the upper register has to be rewritten as the
    // copy advances.
    sourcePerChunk = ((source + count) >> 32) != (source >> 32);
    destinationPerChunk = ((destination + count) >> 32) != (destination >> 32);
    if (!sourcePerChunk) {
      if (!WaitIdle(scope, r)) return FALSE;
      vOrrinEngineWrite(scope, r.sourceHigh, High(source));
    }
    if (!destinationPerChunk) {
      if (!WaitIdle(scope, r)) return FALSE;
      vOrrinEngineWrite(scope, r.destinationHigh, High(destination));
    }
  }
  do {
    // The registers are shared by all chunks, so the previous chunk must be finished before its
    // addresses are overwritten.
    if (!WaitIdle(scope, r)) return FALSE;
    const ULONG chunk = count <= r.largestChunk ? static_cast<ULONG>(count) : r.largestChunk;
    vOrrinEngineWrite(scope, r.sourceLow, static_cast<ULONG>(source));
    if (sourcePerChunk) vOrrinEngineWrite(scope, r.sourceHigh, High(source));
    vOrrinEngineWrite(scope, r.destinationLow, static_cast<ULONG>(destination));
    if (destinationPerChunk) vOrrinEngineWrite(scope, r.destinationHigh, High(destination));
    // The count is written after both addresses are in place. On kDma6, 0x180000 bytes go as
    // 0x100000 and 0x80000, written as 0xC0300000 and 0xC0280000.
    vOrrinEngineWrite(scope, r.count, chunk | r.countFlags);
    source += chunk;
    destination += chunk;
    count -= chunk;
  } while (count > 0);
  // TRUE means that the last chunk has finished too, not merely that it was programmed.
  return WaitIdle(scope, r) ? TRUE : FALSE;
}

ULONG Family(const OrrinCallScope* scope) { return scope->root->info ? scope->root->info->family : 0; }

ULONGLONG Stamp(const OrrinMemoryBlock& b) { return static_cast<ULONGLONG>(b.lockWords[1]) << 32 | b.lockWords[0]; }

// One side of a linear DMA transfer: a GPU address, or a system address mapped chunk by chunk.
struct DmaSide {
  // For a mapped side this is replaced for each chunk, while system keeps the running processor
  // address.
  ULONGLONG gpu = 0;
  ULONG system = 0;
  bool mapped = false;
};

DmaSide SideOfCopy(const OrrinMemoryBlock* copy) {
  DmaSide side;
  // A block with kBlockScanned is reached through its own GPU address; the others are mapped piece
  // by piece in bOrrinDmaTransfer.
  if (copy->flags & kBlockScanned) {
    side.gpu = copy->gpuAddress;
  } else {
    side.mapped = true;
    side.system = reinterpret_cast<ULONG>(copy->cpuAddress);
  }
  return side;
}

}  // namespace

// ---- register access ----

ULONG ulOrrinEngineRead(OrrinCallScope* scope, ULONG reg) {
  const OrrinAdapterInfo* info = scope->root->info;
  // The volatile access makes each poll in WaitIdle a real read. Without a register block the
  // access goes through ulOrrinReadRegister.
  if (info && info->registerBlock) return static_cast<volatile ULONG*>(info->registerBlock)[reg];
  return ulOrrinReadRegister(scope, reg);
}

void vOrrinEngineWrite(OrrinCallScope* scope, ULONG reg, ULONG value) {
  const OrrinAdapterInfo* info = scope->root->info;
  if (info && info->registerBlock) {
    static_cast<volatile ULONG*>(info->registerBlock)[reg] = value;
    return;
  }
  ulOrrinWriteRegister(scope, reg, value);
}

// ---- the four copy routines ----

BOOL bOrrinDmaCopy35(OrrinCallScope* scope, ULONGLONG count, ULONGLONG source, ULONGLONG destination) {
  // The four routines differ only in their register table. This one and the next have no upper
  // address registers, so only the low 32 address bits reach the unit.
  return DmaCopy(scope, kDma35, count, source, destination);
}

BOOL bOrrinDmaCopy6(OrrinCallScope* scope, ULONGLONG count, ULONGLONG source, ULONGLONG destination) {
  return DmaCopy(scope, kDma6, count, source, destination);
}

BOOL bOrrinDmaCopy7(OrrinCallScope* scope, ULONGLONG count, ULONGLONG source, ULONGLONG destination) {
  return DmaCopy(scope, kDma7, count, source, destination);
}

BOOL bOrrinDmaCopy8(OrrinCallScope* scope, ULONGLONG count, ULONGLONG source, ULONGLONG destination) {
  return DmaCopy(scope, kDma8, count, source, destination);
}

// ---- host-path flushes ----

ULONG ulOrrinReadBackFlush(OrrinCallScope* scope) {
  const OrrinAdapterInfo* info = scope->root->info;
  // The reads are made for their effect and the values dropped; volatile keeps them from being
  // removed. The result is the block's address, or 0 when there is none and nothing was read.
  const auto* block = info ? static_cast<const volatile ULONG*>(info->readBackBlock) : nullptr;
  if (block) {
    (void)block[0];
    (void)block[16];
  }
  return reinterpret_cast<ULONG>(block);
}

void vOrrinWriteFlushReg1(OrrinCallScope* scope, ULONG value) {
  const OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  // A zero slot means the engine has no such register, and the write is skipped.
  if (e && e->registerSlots[0]) vOrrinEngineWrite(scope, e->registerSlots[0], value);
}

void vOrrinWriteFlushReg3(OrrinCallScope* scope, ULONG value) {
  const OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  if (e && e->registerSlots[2]) vOrrinEngineWrite(scope, e->registerSlots[2], value);
}

void vOrrinRefreshFlushValue2(OrrinCallScope* scope, BOOL kickFirst) {
  OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  if (!e) return;
  if (kickFirst) ulOrrinKickQueue(scope);
  // Keeps the old value when the engine has no such register. The optional kick comes first, so
  // the value is read after it.
  if (e->registerSlots[1]) e->ulFlushValue2 = ulOrrinEngineRead(scope, e->registerSlots[1]);
}

void vOrrinHostPathFlush(OrrinCallScope* scope, ULONG direction) {
  const OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  if (!e) return;
  const ULONG family = Family(scope);
  // Writes by the processor on family 6 and up have their own flush. Reads, and both directions on
  // older families, use the saved value or the read-back below.
  if (direction == kFlushAfterCpuWrite && family >= 6) {
    if (family == 7) {
      vOrrinWriteFlushReg1(scope, 1);
      const OrrinAdapterInfo* info = scope->root->info;
      // info needs no null test here: without it Family returns 0 and this branch is not reached.
      // The read follows the register write, so the order matters.
      if (info->readBackBlock) (void)static_cast<const volatile ULONG*>(info->readBackBlock)[0];
    } else {
      vOrrinWriteFlushReg3(scope, 0);
    }
    return;
  }
  if (e->BcFlags & kBcFlushByValue) {
    vOrrinWriteFlushReg1(scope, e->ulSavedFlush);
  } else {
    ulOrrinReadBackFlush(scope);
  }
}

// ---- the linear DMA transfer ----

BOOL bOrrinDmaTransfer(ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* source, OrrinView*,
                       OrrinAllocation* destination, OrrinView*) {
  const OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  if (!e || !e->pfnDmaCopy || !source) return FALSE;
  const ULONG gpu = (flags >> kXferIndexShift) & 7;
  DmaSide from, to;
  ULONGLONG count = 0;
  // Fences start out with the allocation as source; the copy-to-allocation case swaps them once
  // the copy's stamp is known.
  ULONGLONG fromStamp = Stamp(source->current), toStamp = 0;
  ULONG fromKind = source->commandBufferKind, toKind = 0;
  ULONG frameBufferKind = 0;
  if (type == ORRIN_XFER_ALLOC_TO_ALLOC) {
    if (!destination) return FALSE;
    from.gpu = source->current.gpuAddress;
    to.gpu = destination->current.gpuAddress;
    count = source->size < destination->size ? source->size : destination->size;
    toStamp = Stamp(destination->current);
    toKind = destination->commandBufferKind;
    frameBufferKind = source->pool;
  } else if (type == ORRIN_XFER_ALLOC_TO_COPY || type == ORRIN_XFER_COPY_TO_ALLOC) {
    const OrrinMemoryBlock* copy = pOrrinGpuCopy(source, gpu);
    if (!copy) return FALSE;
    DmaSide allocation;
    allocation.gpu = source->current.gpuAddress;
    count = source->size;
    toStamp = Stamp(*copy);
    if (type == ORRIN_XFER_ALLOC_TO_COPY) {
      from = allocation;
      to = SideOfCopy(copy);
      frameBufferKind = source->pool;
    } else {
      from = SideOfCopy(copy);
      to = allocation;
      std::swap(fromStamp, toStamp);
      std::swap(fromKind, toKind);
    }
  } else {
    return FALSE;
  }
  // Both sides must be reached before anything is flushed, mapped or copied, whatever the fence
  // modes in the flags say.
  if (!bOrrinBufferFenceReachedEx(scope, fromKind, fromStamp) || !bOrrinBufferFenceReachedEx(scope, toKind, toStamp)) {
    return FALSE;
  }
  // The after-write flush comes before the copy, so that what the processor wrote to a pool 1
  // source is pushed out before the GPU reads it.
  if (frameBufferKind == 1) vOrrinHostPathFlush(scope, kFlushAfterCpuWrite);
  // At most one side is mapped, since only the system copy goes through SideOfCopy. With none
  // mapped, chunk stays equal to count and the loop runs once.
  DmaSide* mapped = from.mapped ? &from : to.mapped ? &to : nullptr;
  ULONGLONG chunk = count;
  BOOL result = FALSE;
  ULONGLONG done = 0;
  do {
    ULONG block = 0;
    if (mapped) {
      if (chunk > count - done) chunk = count - done;
      ULONGLONG address = 0;
      // Halves the piece until a mapping succeeds, and later pieces start from the reduced size.
      // For 12 MB where only 3 MB can be mapped, 12 and 6 fail, then four pieces of 3 MB follow.
      while (chunk > 0 && ulOrrinAllocMemoryBlock(scope, mapped->system, static_cast<ULONG>(chunk),
                                                   static_cast<ULONG>(chunk >> 32), e->ulLinearAlignment, 2, &block,
                                                   &address) != kOrrinOk) {
        chunk /= 2;
      }
      // Not even one byte could be mapped; pieces copied earlier stay in the destination.
      if (chunk == 0) return FALSE;
      mapped->gpu = address;
      mapped->system += static_cast<ULONG>(chunk);
    }
    result = e->pfnDmaCopy(scope, chunk, from.gpu, to.gpu);
    done += chunk;
    // Advances the side with a fixed GPU address; for the mapped side the next mapping overwrites
    // the sum.
    from.gpu += chunk;
    to.gpu += chunk;
    // Done after each piece, also when its copy failed, so a mapping does not outlast its piece.
    if (block) ulOrrinPlaceMemoryBlock(scope, 1, block, 0, 0);
  } while (result && done < count);
  return result;
}

// Queue-server control (procedure 71): engine start value and register reads, timed waits off
// and on, engine notifications, miniport device notices, suspend and resume, flush after submit.
#include "cmmqs_chip_ops.h"
#include "cmmqs_context.h"
#include "cmmqs_escape.h"
#include "cmmqs_hpq.h"
#include "cmmqs_engine_queue.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_ring.h"
#include "cmmqs_surface_manager.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Answers queue-server requests by reading or changing bits in the server's notice byte, which the
// three sections below share. Suspending quiesces the chips, saves the two retired stamps and puts
// the largest possible stamp in their place; resuming puts the saved stamps back, so the two must
// alternate. The capability record reports the resulting state in packed words. The fence waits
// take a list's head stamp and wait for it on one chip after another, but return success at once
// while the server is suspended or halted.
constexpr ULONG kRequestSize = 32;
// This value and the six after it are compared as whole words, because their bits overlap:
// 0x3000000 is 0x1000000 and 0x2000000 together, so a bit test would mistake one request for
// another. The k...Bit constants are tested singly and may be combined.
constexpr ULONG kStartValue = 0x8000000;
constexpr ULONG kRegisterRead = 0x10000000;
constexpr ULONG kQueryState = 0x1000000;
constexpr ULONG kNotificationsOn = 0x2000000;
constexpr ULONG kNotificationsOff = 0x3000000;
constexpr ULONG kNoticeThree = 0x4000000;
constexpr ULONG kNoticeFour = 0x5000000;
constexpr ULONG kWindowBit = 1u << 15;
constexpr ULONG kTimedWaitsOffBit = 1u << 18;
constexpr ULONG kTimedWaitsOnBit = 1u << 19;
constexpr ULONG kTimedWaitsOnly = 256;
// The largest signed 64-bit value. Stored as a retired stamp, it is at or beyond whatever stamp a
// waiter compares it with.
constexpr LONGLONG kNever = 0x7FFFFFFFFFFFFFFFll;

// Request words.
enum : ULONG { kFunction = 1, kHandle = 2, kArgA = 3, kArgB = 4, kWindow = 6, kState = 7 };

// The miniport's device notice {1, code, a, b}; true when it accepted, with its first answer word.
bool deviceNotice(CmmqsDevice* device, ULONG code, ULONG a, ULONG b, ULONG* first) {
  const CmmqsMiniportTable& table = device->miniport.table;
  // On failure the caller's word stays untouched, whether the miniport has no notice entry or
  // refuses the notice.
  if (!table.eventNotice) return false;
  ULONG in[4] = {1, code, a, b};
  ULONG answer[2] = {};
  if (table.eventNotice(table.context, in, answer) != CMMQS_MINIPORT_SUCCESS) return false;
  *first = answer[0];
  return true;
}

// Does nothing when the waits are already off. The copy of the wait configuration is refreshed
// last so that it picks up the new values.
void timedWaitsOff(CmmqsQueueServer* server) {
  if (server->noticeByte & CMMQS_QSB_TIMED_WAITS_OFF) return;
  server->noticeByte |= CMMQS_QSB_TIMED_WAITS_OFF;
  CmmqsWaitState& w = server->waitState;
  w.timestampTimeout = -1;
  w.timestampInfinite = 1;
  w.pollingCount = 0;
  w.pollAheadCount = 0;
  vCmmqsCopyWaitConfig(w, &server->waitConfigCopy);
}

// Reloads the timeout and polling counts from the device settings, since timedWaitsOff overwrote
// them without saving them. Without the guard, a stray request would reset a wait state that was
// never turned off.
void timedWaitsOn(CmmqsDevice* device, CmmqsQueueServer* server) {
  if (!(server->noticeByte & CMMQS_QSB_TIMED_WAITS_OFF)) return;
  server->noticeByte &= ~CMMQS_QSB_TIMED_WAITS_OFF;
  CmmqsWaitState& w = server->waitState;
  SetTimestampTimeout(&w, device->settings.QSPM4TSTimeout);
  w.pollingCount = device->settings.QSPM4TSPollingCount;
  w.pollAheadCount = device->settings.QSPM4TSPollAheadCount;
  vCmmqsCopyWaitConfig(w, &server->waitConfigCopy);
}

LONGLONG* writeBackStamp(CmmqsChip* chip) { return chip && chip->writeBack ? &chip->writeBack->retiredTimestamp : nullptr; }

// Must not run on a suspended server: a second pass would save kNever as the stamps to restore,
// and the real ones would be lost. The chips are quiesced first, so the saved stamps are those
// left once that has been done.
void suspend(CmmqsDevice* device, CmmqsQueueServer* server) {
  QuiesceAllChips(device->chip);
  server->noticeByte |= CMMQS_QSB_SUSPENDED;
  LONGLONG* wb = writeBackStamp(device->chip);
  server->suspendedStamps[0] = wb ? *wb : 0;
  server->suspendedStamps[1] = server->timestamps.retired;
  if (wb) *wb = kNever;
  server->timestamps.retired = kNever;
}

// Valid only after suspend, which filled suspendedStamps; both callers test the suspended bit
// first. Without a write-back block, slot 0 holds 0 and is not used.
void resume(CmmqsDevice* device, CmmqsQueueServer* server) {
  server->noticeByte &= ~CMMQS_QSB_SUSPENDED;
  if (LONGLONG* wb = writeBackStamp(device->chip)) *wb = server->suspendedStamps[0];
  server->timestamps.retired = server->suspendedStamps[1];
}

// Matches the whole function word, so a value combined with any flag bit falls through and changes
// nothing.
ULONG wholeValue(CmmqsDevice* device, CmmqsQueueServer* server, ULONG* rq) {
  ULONG first = 0;
  switch (rq[kFunction]) {
    case kNotificationsOn:
      server->noticeByte |= CMMQS_QSB_NOTIFICATIONS;
      deviceNotice(device, 2, 0, 0, &first);
      vCmmqsChipNotifyEngineState(device, 1);
      rq[kState] = 0;
      break;
    case kNotificationsOff:
      server->noticeByte &= ~CMMQS_QSB_NOTIFICATIONS;
      rq[kState] = 0;
      break;
    case kNoticeThree:
      if (deviceNotice(device, 3, 0, 0, &first)) rq[kArgA] = first;
      break;
    case kNoticeFour:
      // Both arguments must be non-zero, otherwise the request is left as it came. A refused
      // notice is reported by clearing the second argument.
      if (!rq[kArgA] || !rq[kArgB]) break;
      if (deviceNotice(device, 4, rq[kArgA], rq[kArgB], &first)) rq[kArgA] = first;
      else rq[kArgB] = 0;
      break;
  }
  return CMMQS_OK;
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsQueueControl(CmmqsContext* context, ULONG* rq) {
  // The size must be exactly 32 bytes, which is eight words and so just covers kState, word 7.
  if (!rq || rq[0] != kRequestSize) return CMMQS_ESC_TS_BUFFERS;
  CmmqsDevice* device = context ? context->device : nullptr;
  CmmqsQueueServer* server = device ? device->queueServer : nullptr;
  CmmqsChip* engine = device ? device->chip : nullptr;
  const ULONG function = rq[kFunction];
  if (function == kStartValue) {
    if (!server || !engine) return CMMQS_NOTHING_PRODUCED;
    rq[kArgA] = engine->startValue;
    return CMMQS_OK;
  }
  // Needs a chip, but neither a server nor a list handle. The number is scaled by four: 0x10 reads
  // byte offset 0x40, and the value comes back in kArgB.
  if (function == kRegisterRead) {
    if (!engine) return CMMQS_NOTHING_PRODUCED;
    // Register numbers are byte offsets; the aperture drops what lies past its end.
    rq[kArgB] = ulCmmqsChipReadRegister(engine, rq[kArgA] * 4);
    return CMMQS_OK;
  }
  // From here on a non-zero handle is required, though only the window query looks it up.
  if (!server || !rq[kHandle]) return CMMQS_ESC_TS_BUFFERS;
  // Returns before the other bits are looked at, so a window query combined with them changes no
  // state.
  if (function & kWindowBit) {
    void* list = pCmmqsQueueListOf(server, rq[kHandle]);
    if (!list) return CMMQS_NOTHING_PRODUCED;
    rq[kWindow] = ulCmmqsQueueListWindow(list);
    return CMMQS_OK;
  }
  // Off wins when both timed-wait bits are set. If no other bit is present the call ends here with
  // 256 instead of the usual success value; a request with only the on bit carries on to the end.
  if (function & kTimedWaitsOffBit) {
    timedWaitsOff(server);
    if (!(function & ~(kTimedWaitsOffBit | kTimedWaitsOnBit))) return kTimedWaitsOnly;
  } else if (function & kTimedWaitsOnBit) {
    timedWaitsOn(device, server);
  }
  wholeValue(device, server, rq);
  // Bit 1 wins over bit 0, so a function of 3 resumes. The tests of the suspended bit keep suspend
  // and resume alternating when a request is repeated.
  if ((function & 2) && (server->noticeByte & CMMQS_QSB_SUSPENDED)) resume(device, server);
  else if ((function & 1) && !(function & 2) && !(server->noticeByte & CMMQS_QSB_SUSPENDED)) suspend(device, server);
  // The multimedia queues stop and only count submissions while suspended; without the multimedia
  // interface they are left alone.
  const ULONG multimedia = device->settings.MultiMediaAPISupport;
  if (CmmqsEngineQueueList* queues = engine && (multimedia == 1 || multimedia == 2) ? &engine->engineQueues : nullptr) {
    if ((function & 1) && !(function & 2)) {
      // Nothing is saved for these queues: RetireAllQueues gives them the largest submit stamp,
      // and ResyncQueues later takes the stamp from each queue's own issued record.
      queues->countOnly = 1;
      RetireAllQueues(queues);
    } else if ((function & 2) && queues->countOnly) {
      queues->countOnly = 0;
      ResyncQueues(queues);
    }
  }
  // Answers 1 for suspended and 2 for running. The query value has neither bit 0 nor bit 1 set, so
  // asking never changes the state.
  if (function == kQueryState) rq[kState] = (server->noticeByte & CMMQS_QSB_SUSPENDED) ? 1 : 2;
  // Bit 5 clears the flag and wins over bit 4, which sets it.
  if (function & (1u << 5)) server->noticeByte &= ~CMMQS_QSB_FLUSH_AFTER_SUBMIT;
  else if (function & (1u << 4)) server->noticeByte |= CMMQS_QSB_FLUSH_AFTER_SUBMIT;
  return CMMQS_OK;
}

// Procedure 123: every engine runs the command streams other GPUs left for it, then a suspended
// server takes work again (as function 2 of procedure 71 resumes it).
ULONG CMMQS_PROC ulCmmqsProc123(CmmqsContext* context) {
  CmmqsDevice* device = context ? context->device : nullptr;
  CmmqsQueueServer* server = device ? device->queueServer : nullptr;
  if (!server) return 0;
  // The streams run before the stamps are restored and the queues resynchronised, and they run
  // even when the server is not suspended.
  if (device->chip) ulCmmqsChipCallAll(device->chip, kChipRunCrossGpuStreams);
  if (!(server->noticeByte & CMMQS_QSB_SUSPENDED)) return 0;
  resume(device, server);
  if (device->chip && device->chip->engineQueues.countOnly) {
    device->chip->engineQueues.countOnly = 0;
    ResyncQueues(&device->chip->engineQueues);
  }
  return 0;
}

// --- The capability record (procedure 76) ----------------------------------------------------

namespace {

constexpr ULONG kSmallRecord = 48;
constexpr ULONG kLargeRecord = 112;
constexpr ULONG kAlwaysA = 0x1801180 | 0x4000 | 0x200000 | 0x14000000;
constexpr ULONG kNotRunning = 0x40000;
constexpr ULONG kSfNoRptrWriteBack = 1u << 4;
constexpr ULONG kSfNoMultiClip = 1u << 18;
constexpr ULONG kSfNoSubtractiveClip = 1u << 19;
constexpr ULONG kSfNoLockMemory = 1u << 20;

// Bits 0 to 2 describe the command heap and stay clear when there is none. The settings flags are
// negative, so a clear flag reports the feature as present.
ULONG bitsA(CmmqsDevice* device, CmmqsQueueServer* server) {
  const ULONG sf = device->settings.flags;
  ULONG a = kAlwaysA;
  if (!(server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES)) a |= 0x800;
  if (const CmmqsHeap* heap = server->commandHeap.heap) {
    if (heap->backing[0] == 1) a |= 0x4;
    if (heap->attribute == CMMQS_POOL_AGP) a |= 0x2;
    if (heap->attribute == CMMQS_POOL_PCI_GART) a |= 0x1;
  }
  if (device->adapterInfo && (device->adapterInfo[1] & (1u << 14))) a |= 0x20000;
  if (!(sf & kSfNoMultiClip) && device->chip && ulCmmqsChipClipListMaximum(device->chip, 1) > 1) a |= 0x2000000;
  if (!(sf & kSfNoSubtractiveClip)) a |= 0x8000000;
  if (!(sf & kSfNoLockMemory)) a |= 0x20000000;
  // timedWaitsOff makes the timeout infinite, so the first test alone would drop this bit after
  // procedure 71 turned the waits off; the second test keeps it reported.
  if (!server->waitState.timestampInfinite || (server->noticeByte & CMMQS_QSB_TIMED_WAITS_OFF)) a |= 0x80000000;
  return a;
}

// Bits 5 and 7 are valid before the server has started; the others are added only afterwards.
ULONG bitsB(CmmqsDevice* device, CmmqsQueueServer* server, bool started) {
  ULONG b = 1u << 5;
  if (bCmmqsHpqAlternateInUse(device->chip)) b |= 1u << 7;
  if (!started) return b;
  if (server->currentEvent && *server->currentEvent) b |= 1;
  b |= 0x6;
  if (device->surfaceManager && device->surfaceManager->placementWords[1]) b |= 1u << 6;
  return b;
}

ULONG bitsC(CmmqsContext* context, CmmqsDevice* device, CmmqsQueueServer* server, bool started, bool large) {
  const ULONG sf = device->settings.flags;
  ULONG c = (1u << 8) | (1u << 10);
  if (started) c |= (bCmmqsShowContextHeads(context, device->displaySurface) ? 1u : 0u) | (1u << 9);
  if (!(sf & kSfNoRptrWriteBack)) c |= 1u << 2;
  ULONG engines = 0;
  for (void* e : server->engines)
    if (e) ++engines;
  // The engine count sits from bit 3 upwards: one engine adds 0x8, two add 0x10.
  c |= engines << 3;
  if (ulCmmqsEngineQueueMask(server, 0) & (1u << 3)) c |= 1u << 7;
  if (large) {
    if (device->chip && !ulCmmqsChipCall(device->chip, kChipIsCapsFlagClear)) c |= 1u << 11;
    if (!(sf & (CMMQS_SF_NO_TIMESTAMP_WRITEBACK_USE | CMMQS_SF_DISABLE_TIMESTAMP_WRITEBACK)) &&
        device->settings.EnableWaitTSonSignal)
      c |= 1u << 12;
  }
  return c;
}

}  // namespace

// Accepts just the two record sizes, 12 or 28 words. On a server that is not ready, words 1, 2, 3
// and 6 stay zero.
ULONG ulCmmqsProc76On(CmmqsContext* context, ULONG* record, CmmqsCallPath path) {
  if (!record || (record[0] != kSmallRecord && record[0] != kLargeRecord)) return CMMQS_ESC_TS_BUFFERS;
  CmmqsDevice* device = context ? context->device : nullptr;
  CmmqsQueueServer* server = device ? device->queueServer : nullptr;
  if (!server) return CMMQS_ESC_TS_BUFFERS;
  const ULONG size = record[0];
  const bool large = size == kLargeRecord;
  // Clears word 0 too, which is why the size was read beforehand and is written back afterwards.
  for (ULONG i = 0; i < size / 4; ++i) record[i] = 0;
  record[0] = size;
  const bool started = server->ready != 0;
  CmmqsChip* chip = device->chip;
  CmmqsPool* frameBuffer = pCmmqsPoolFromId(device->memoryManager, CMMQS_POOL_FRAME_BUFFER);
  if (started) {
    record[1] = bitsA(device, server);
    record[2] = server->commandHeap.block ? static_cast<ULONG>(server->commandHeap.block->size) : 0;
    record[3] = 1;
    const ULONGLONG fbTotal = frameBuffer ? frameBuffer->TotalSize() : 0;
    // The small record keeps only the low half of the total: 6 GB gives 0x80000000 here, and the
    // large record adds 1 in word 7.
    record[6] = static_cast<ULONG>(fbTotal);
    if (large) record[7] = static_cast<ULONG>(fbTotal >> 32);
  }
  record[4] = chip ? chip->classArgument : 0;
  // The chip argument is a kernel address: only kernel callers see it.
  if (path == CmmqsCallPath::kernel)
    record[5] = chip ? static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(chip->chipArgument)) : 0;
  // The large record's extra word 7 moves these two words up by one place.
  record[large ? 9 : 8] = bitsB(device, server, started);
  record[large ? 10 : 9] = bitsC(context, device, server, started, large);
  // The record is already filled in when kNotRunning is returned, so the caller can still read it.
  return bCmmqsPrimaryEngineRunning(server) ? CMMQS_OK : kNotRunning;
}

ULONG CMMQS_PROC ulCmmqsProc76(CmmqsContext* context, ULONG* record) {
  return ulCmmqsProc76On(context, record, CmmqsCallPath::kernel);
}

// --- Per-engine fence waits (procedures 83, 82 and 81) ----------------------------------------

namespace {

constexpr ULONG kNoList = 128;

// The handle is checked before the server's state, so an unknown list answers 128 even while
// suspended. The target stamp is read once; work queued later does not lengthen the wait.
ULONG fenceWait(CmmqsContext* context, ULONG handle, ULONG flags, void* interrupt) {
  CmmqsDevice* device = context ? context->device : nullptr;
  if (!device) return CMMQS_ESC_TS_BUFFERS;
  if (!handle) return kNoList;
  CmmqsQueueServer* server = device->queueServer;
  void* list = server ? pCmmqsQueueListOf(server, handle) : nullptr;
  if (!list) return kNoList;
  const LONGLONG target = llCmmqsQueueListHeadStamp(list);
  if ((server->noticeByte & CMMQS_QSB_SUSPENDED) || server->halted) return CMMQS_OK;
  if (!bCmmqsPrimaryEngineRunning(server)) return kNotRunning;
  // The engines are the device's chips: the primary alone, or its linked chips in index order.
  CmmqsChip* first = device->chip;
  if (!first) return CMMQS_OK;
  if (!first->linked[0]) return ulCmmqsTimestampWait(first, target, flags, interrupt);
  for (CmmqsChip* chip : first->linked) {
    if (!chip) break;
    // The chips are waited on in turn for the same stamp. The first non-zero answer ends the call,
    // leaving later chips unchecked.
    if (ULONG answer = ulCmmqsTimestampWait(chip, target, flags, interrupt)) return answer;
  }
  return CMMQS_OK;
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsProc83(CmmqsContext* context, ULONG handle, ULONG flags, void* interrupt, ULONG) {
  return fenceWait(context, handle, flags | 0x800, interrupt);
}
ULONG CMMQS_PROC ulCmmqsProc82(CmmqsContext* context, ULONG handle, ULONG flags, void* interrupt, ULONG) {
  return fenceWait(context, handle, flags | 0x1000, interrupt);
}
// Takes no flags from the caller and passes both bits that procedures 83 and 82 add separately:
// 0x800 | 0x1000 = 0x1800.
ULONG CMMQS_PROC ulCmmqsProc81(CmmqsContext* context, ULONG handle, void* interrupt, ULONG) {
  return fenceWait(context, handle, 0x1800, interrupt);
}

/*
 * Waiting for the chip is done here by one polling loop, Run, which a CmmqsWait drives through a
 * table of operations: a test and a step between polls. The CmmqsWaitFor functions and
 * ulCmmqsTimestampWait build such a wait with the chip, the device's wait state and a target, then
 * run it or hand it back for the caller to run. Run watches for a lost chip and for the hang
 * deadline, at which it reports to a registered client and may ask for a recovery. Timestamp waits
 * choose spinning, sleeping or the interrupt style from the settings and share a global count of
 * misses. The functions at the end apply timestamps, waits and quiescing to a chip and its linked
 * chips.
 */
#include "cmmqs_wait.h"

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_device.h"
#include "cmmqs_packets.h"
#include "cmmqs_parts.h"
#include "cmmqs_queries.h"
#include "cmmqs_ring.h"
#include "cmmqs_settings.h"

// Misses since the last reset, shared by every chip and by blocking and non-blocking calls. A
// target found passed sets it back to 0.
ULONG g_ulCmmqsTimestampMisses;
// Clock reading taken when the count stands at 1 in a non-blocking call; the eighth and later
// misses measure from it.
LONGLONG g_llCmmqsTimestampMissStart;

namespace {

// A reload with 32,767 plus the miss that does the reloading makes the 32,768 misses between clock
// reads.
constexpr ULONG kPollCountdown = 0x7FFF;
constexpr ULONG kNonBlockingFreeMisses = 7;

LONGLONG now() {
  LONGLONG t = 0;
  EngQueryPerformanceCounter(&t);
  return t;
}

void pause() { __builtin_ia32_pause(); }

bool chipLost(const CmmqsChip* chip) { return chip && chip->ring && (chip->ring->deviceState & CMMQS_RING_LOST); }
// Either the whole wait state or the chip's own ring can be marked lost. A null state or chip
// counts as not lost.
bool lost(const CmmqsWait* w) { return (w->state && w->state->lost) || chipLost(w->chip); }

void noDestroy(CmmqsWait*) {}
void pauseBetween(CmmqsWait*) { pause(); }

// The 40-byte report, handed to the first registered client when both records could be had.
void sendHangReport(CmmqsWait* w) {
  CmmqsWaitState* s = w->state;
  ++s->hangReports;
  CmmqsHangClient* client = nullptr;
  for (CmmqsHangClient& c : s->clients)
    if (c.registered) {
      client = &c;
      break;
    }
  if (!client || !client->report) return;
  CmmqsChip* chip = w->chip;
  if (chip) ulCmmqsChipCall(chip, kChipSaveTimestampScratch);
  CmmqsDevice* device = chip ? chip->header.device : nullptr;
  CmmqsContext* context = pCmmqsReportingContext(device);
  // Both records live on this stack frame and the report carries their addresses, so a client must
  // copy what it wants to keep before its callback returns.
  ULONG heapInfo[352 / 4] = {};
  ULONG memoryConfig[1848 / 4] = {};
  if (!context || !bCmmqsQueryHeapInformation(context, heapInfo) ||
      !bCmmqsQueryMemoryConfiguration(context, memoryConfig))
    return;
  const ULONG* wb = chip && chip->writeBack ? reinterpret_cast<const ULONG*>(chip->writeBack) : nullptr;
  ULONG report[CMMQS_HANG_REPORT_SIZE / 4] = {
      CMMQS_HANG_REPORT_SIZE,
      0,
      wb ? wb[0] : 0,
      wb ? wb[1] : 0,
      static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(heapInfo)),
      static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(wb)),
      device ? device->creationValue : 0,
      chip ? chip->ringBytes : 0,
      static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(memoryConfig)),
      0};
  ++s->reportsHanded;
  client->report(client->context, report);
}

// Asks the first registered client alone; the loop never reaches a second one. True means the
// client agreed and the chip's engine state has been reset. With no client, no callback or a
// refusal it returns false and the engine state is left as it was.
bool recover(CmmqsWait* w) {
  CmmqsWaitState* s = w->state;
  for (CmmqsHangClient& c : s->clients) {
    if (!c.registered) continue;
    ++s->recoveries;
    if (!c.recover || !c.recover(c.context, s->recoveryLimit)) return false;
    ++s->engineResets;
    if (w->chip) vCmmqsResetChipEngineState(w->chip);
    return true;
  }
  return false;
}

// A wait outside a device has no hang time-out: it gives up at its first time-out.
CmmqsWait base(const CmmqsWaitOps* ops, CmmqsChip* chip, CmmqsWaitState* state) {
  CmmqsWait w{};
  w.ops = ops;
  w.chip = chip;
  w.state = state;
  w.timeout = state ? state->hangTimeout : 0;
  w.giveUp = state ? 0 : 1;
  return w;
}

bool testFunction(CmmqsWait* w) { return w->done(w->context); }
const CmmqsWaitOps kFunctionOps = {noDestroy, testFunction, pauseBetween};

// Set waits need every bit of the mask and clear waits need none of them. With mask 6, a value of
// 2 satisfies neither test, so the wait goes on.
bool testRegisterSet(CmmqsWait* w) { return (ulCmmqsChipReadRegister(w->chip, w->address) & w->mask) == w->mask; }
bool testRegisterClear(CmmqsWait* w) { return (ulCmmqsChipReadRegister(w->chip, w->address) & w->mask) == 0; }
const CmmqsWaitOps kRegisterSetOps = {noDestroy, testRegisterSet, pauseBetween};
const CmmqsWaitOps kRegisterClearOps = {noDestroy, testRegisterClear, pauseBetween};

bool testWordSet(CmmqsWait* w) { return (*w->word & w->mask) == w->mask; }
bool testWordClear(CmmqsWait* w) { return (*w->word & w->mask) == 0; }
bool testWordEquals(CmmqsWait* w) { return *w->word == w->expected; }
const CmmqsWaitOps kWordSetOps = {noDestroy, testWordSet, pauseBetween};
const CmmqsWaitOps kWordClearOps = {noDestroy, testWordClear, pauseBetween};
const CmmqsWaitOps kWordEqualsOps = {noDestroy, testWordEquals, pauseBetween};

// Maps the selectors 16, 32, 64 and 128 to scratch words 0 to 3. Another selector, or a chip
// without write-back memory, can never match, so such a wait ends only by loss, recovery or giving
// up.
bool testWriteBackWord(CmmqsWait* w) {
  ULONG index;
  switch (w->mask) {
    case 16: index = 0; break;
    case 32: index = 1; break;
    case 64: index = 2; break;
    case 128: index = 3; break;
    default: return false;
  }
  if (!w->chip || !w->chip->writeBack) return false;
  // Must come before the scratch word is read, so that the comparison sees the result of this
  // call.
  if (w->chip->writeBackFlags & w->mask) ulCmmqsChipCall(w->chip, kChipSaveThrottleScratch, w->mask);
  return w->chip->writeBack->scratch[index] == w->expected;
}
const CmmqsWaitOps kWriteBackWordOps = {noDestroy, testWriteBackWord, pauseBetween};

// Timestamps: the polled tests read the clock once per 32,768 misses.
void countDown(CmmqsWait* w) {
  if (!w->start) w->start = now();
  w->pollCountdown = w->pollCountdown ? w->pollCountdown - 1 : kPollCountdown;
}
bool testPolled(CmmqsWait* w) {
  if (bCmmqsTimestampPassed(w->chip, w->target)) return true;
  countDown(w);
  return false;
}
bool testPolledGiveUp(CmmqsWait* w) {
  if (bCmmqsTimestampPassed(w->chip, w->target)) return true;
  countDown(w);
  return w->timedOut && w->pollCountdown == 0;
}
const CmmqsWaitOps kPolledOps = {noDestroy, testPolled, pauseBetween};
const CmmqsWaitOps kPolledGiveUpOps = {noDestroy, testPolledGiveUp, pauseBetween};

bool testSleep(CmmqsWait* w) { return bCmmqsTimestampPassed(w->chip, w->target) || w->timedOut; }
// Needs a non-null state, which ulCmmqsTimestampWait checks before it builds this wait.
void sleepBetween(CmmqsWait* w) {
  LARGE_INTEGER relative;
  // Negative values are relative times in units of 100 ns, so sleepDelay is in microseconds: 500
  // gives -5000. The cast comes before the multiplication to keep the product signed and 64 bits
  // wide.
  relative.QuadPart = -10 * static_cast<LONGLONG>(w->state->sleepDelay);
  if (w->state->waitEvent) EngWaitForSingleObject(w->state->waitEvent, &relative);
  else pause();
}
const CmmqsWaitOps kSleepOps = {noDestroy, testSleep, sleepBetween};

bool testInterrupt(CmmqsWait* w) {
  // The first test runs before any sleep, so it is not counted as a wake-up.
  if (!w->firstRound && w->slept) ++w->state->interruptWakeups;
  w->firstRound = 0;
  return bCmmqsTimestampPassed(w->chip, w->target) || w->timedOut;
}
// The chip lines carry no interrupt object: a target that is not close sleeps on the wait event
// for the timestamp time-out, or spins without one.
void interruptBetween(CmmqsWait* w) {
  CmmqsWaitState* s = w->state;
  if (w->slept && w->timedOut) {
    pause();
    return;
  }
  LONGLONG distance = w->target - llCmmqsChipRetiredTimestamp(w->chip);
  // A staged ring counts its submissions in hundreds, so the distance is measured in them too.
  const bool staged = w->chip && w->chip->ring && w->chip->ring->staging;
  const LONGLONG ahead = static_cast<LONGLONG>(s->pollAheadCount) * (staged ? 100 : 1);
  // With pollAheadCount 2, a distance of 2 spins and 3 sleeps; on a staged ring 200 spins and 201
  // sleeps.
  if (distance <= ahead || !s->waitEvent) {
    ++s->spins;
    pause();
    return;
  }
  LARGE_INTEGER relative;
  // An infinite time-out is stored as -1, which negated would be an absolute time of 1, so that
  // case sleeps in slices of 10,000,000 units, one second, instead.
  relative.QuadPart = -(s->timestampInfinite ? 10000000LL : s->timestampTimeout);
  w->slept = 1;
  EngWaitForSingleObject(s->waitEvent, &relative);
}
const CmmqsWaitOps kInterruptOps = {noDestroy, testInterrupt, interruptBetween};

// From the eighth consecutive miss the loop measures the time since the first one.
bool testNonBlocking(CmmqsWait* w) {
  if (w->marked) return true;
  if (g_ulCmmqsTimestampMisses == 1) {
    g_llCmmqsTimestampMissStart = now();
    return true;
  }
  if (g_ulCmmqsTimestampMisses <= kNonBlockingFreeMisses) return true;
  w->start = g_llCmmqsTimestampMissStart;
  w->marked = 1;
  return false;
}
const CmmqsWaitOps kNonBlockingOps = {noDestroy, testNonBlocking, pauseBetween};

CmmqsWait timestampWait(const CmmqsWaitOps* ops, CmmqsChip* chip, CmmqsWaitState* state, LONGLONG target) {
  CmmqsWait w = base(ops, chip, state);
  w.target = target;
  w.firstRound = 1;
  return w;
}

}  // namespace

// Zero means no time-out. The -1 stored with it is a marker, so timestampInfinite has to be
// checked before timestampTimeout is used.
void SetTimestampTimeout(CmmqsWaitState* state, ULONG value) {
  state->timestampInfinite = value == 0;
  state->timestampTimeout = value ? static_cast<LONGLONG>(value) : -1;
}

void vCmmqsRefreshWaitState(CmmqsWaitState* s, const CmmqsSettings& settings, LONGLONG frequency,
                            ULONG interfaceVersion) {
  // Values other than 1 to 3 become 0, which TimestampWaitLogic replaces with a default. A setting
  // of 0x0302 gives blocking logic 3 and other logic 2; 0x0501 gives 0 and 1.
  auto logic = [](ULONG b) { return static_cast<BYTE>(b >= 1 && b <= 3 ? b : 0); };
  s->flags = settings.flags;
  s->smartSaveTimeout = settings.SmartSaveTimeout;
  // Counted in ticks of the performance counter, because Run adds it directly to a reading of that
  // clock.
  s->hangTimeout = frequency * static_cast<LONGLONG>(settings.SmartSaveTimeout);
  SetTimestampTimeout(s, settings.QSPM4TSTimeout);
  s->pollingCount = settings.QSPM4TSPollingCount;
  s->pollAheadCount = settings.QSPM4TSPollAheadCount;
  s->retryCount = settings.QSPM4TSWaitRetryCount + 1;
  s->priorityBoost = settings.QSPM4TSPriorityBoost;
  // Blocking waits take the second byte, the others the first (see the design notes).
  s->blockingLogic = logic((settings.QSTS_WaitLogic >> 8) & 0xFF);
  s->otherLogic = logic(settings.QSTS_WaitLogic & 0xFF);
  s->sleepDelay = settings.QSTS_WaitSleepDelay;
  s->recoveryLimit = settings.AsicResponseTimeOutLimit;
  s->interruptsOff = interfaceVersion < CMMQS_QS_FULL_INTERFACE || (settings.flags & (1u << 21));
}

void vCmmqsCopyWaitConfig(const CmmqsWaitState& s, CmmqsWaitConfig* copy) {
  copy->timestampTimeout = s.timestampTimeout;
  copy->timestampInfinite = s.timestampInfinite;
  copy->pollingCount = s.pollingCount;
  copy->pollAheadCount = s.pollAheadCount;
  copy->retryCount = s.retryCount;
  copy->priorityBoost = s.priorityBoost;
  // Packs the filtered values, so a setting of 0x0501 reads back as 0x0001.
  copy->waitLogic = static_cast<ULONG>(s.blockingLogic) << 8 | s.otherLogic;
}

CmmqsWait CmmqsWaitForFunction(CmmqsChip* chip, CmmqsWaitState* state, bool (*done)(void*), void* context) {
  CmmqsWait w = base(&kFunctionOps, chip, state);
  w.done = done;
  w.context = context;
  return w;
}

CmmqsWait CmmqsWaitForRegisterBits(CmmqsChip* chip, CmmqsWaitState* state, ULONG address, ULONG mask, bool set) {
  CmmqsWait w = base(set ? &kRegisterSetOps : &kRegisterClearOps, chip, state);
  w.address = address;
  w.mask = mask;
  return w;
}

CmmqsWait CmmqsWaitForWordBits(CmmqsChip* chip, CmmqsWaitState* state, const volatile ULONG* word, ULONG mask,
                               bool set) {
  CmmqsWait w = base(set ? &kWordSetOps : &kWordClearOps, chip, state);
  w.word = word;
  w.mask = mask;
  return w;
}

CmmqsWait CmmqsWaitForWordEquals(CmmqsChip* chip, CmmqsWaitState* state, const volatile ULONG* word,
                                 ULONG expected) {
  CmmqsWait w = base(&kWordEqualsOps, chip, state);
  w.word = word;
  w.expected = expected;
  return w;
}

CmmqsWait CmmqsWaitForWriteBackWord(CmmqsChip* chip, CmmqsWaitState* state, ULONG selector, ULONG expected) {
  CmmqsWait w = base(&kWriteBackWordOps, chip, state);
  w.mask = selector;
  w.expected = expected;
  return w;
}

// Returns true when the test is met, and false on loss, on a successful recovery or on giving up.
// Loss is checked before the test, so a lost chip yields false even if the condition already
// holds.
bool CmmqsWait::Run() {
  if (lost(this)) return false;
  if (ops->test(this)) return true;
  for (;;) {
    if (lost(this)) return false;
    // Waits that do not use the countdown leave it at 0 and come through here every round.
    if (pollCountdown == 0) {
      bool compare = true;
      if (!deadlineSet) {
        deadline = (start ? start : now()) + timeout;
        deadlineSet = 1;
        // A wait without a start has just taken its deadline from the current clock, so this round
        // skips the comparison and the pause and tests again. One with a start is compared at
        // once, as it may already be overdue.
        compare = start != 0;
      }
      if (compare) {
        if (now() > deadline) {
          timedOut = 1;
          if (chip) ++chip->hangReports;
          if (state) {
            sendHangReport(this);
            // The report ran client code, so loss is checked again before a recovery is attempted.
            if (lost(this)) return false;
            if (!(state->flags & CMMQS_SF_DISABLE_SMART_SAVE) && recover(this)) return false;
          }
          // The next round sets a new deadline. A wait that has no start and does not give up
          // therefore reports again after each further time-out.
          deadlineSet = 0;
          if (giveUp) return false;
        }
        ops->betweenPolls(this);
      }
    }
    if (ops->test(this)) return true;
  }
}

CmmqsWaitState* pCmmqsWaitStateOf(const CmmqsChip* chip) {
  CmmqsDevice* device = chip ? chip->header.device : nullptr;
  return device && device->queueServer ? &device->queueServer->waitState : nullptr;
}

// Gives up at the first time-out, unlike a plain function wait on a device, which goes on after an
// unrecovered one. The caller's counter is skipped when it is the chip's own, because Run has
// already raised that one.
bool bCmmqsWaitUntil(CmmqsChip* chip, bool (*done)(void*), void* context, ULONG* hangReports) {
  CmmqsWait w = CmmqsWaitForFunction(chip, pCmmqsWaitStateOf(chip), done, context);
  w.giveUp = 1;
  bool met = w.Run();
  if (w.timedOut && hangReports && (!chip || hangReports != &chip->hangReports)) ++*hangReports;
  return met;
}

// Reads the write-back memory when there is one and the chip's own record otherwise. A null chip
// gives 0, so targets of 0 or below count as passed for it.
LONGLONG llCmmqsChipRetiredTimestamp(const CmmqsChip* chip) {
  if (!chip) return 0;
  return chip->writeBack ? chip->writeBack->retiredTimestamp : chip->completedTimestamps[0];
}

bool bCmmqsTimestampPassed(const CmmqsChip* chip, LONGLONG target) {
  return llCmmqsChipRetiredTimestamp(chip) >= target;
}

// Zero is replaced first, by 2 for blocking waits and 1 for others, so the defaults go through the
// same checks as configured values. Sleeping without a wait event falls back to 1, as does the
// interrupt style without a handle, in reduced mode or with interrupts off.
ULONG TimestampWaitLogic(const CmmqsWaitState* s, void* interruptHandle, bool forced) {
  bool blocking = forced || s->alwaysBlocking;
  ULONG logic = blocking ? s->blockingLogic : s->otherLogic;
  if (logic == 0) logic = blocking ? 2 : 1;
  if (logic == 2 && !s->waitEvent) logic = 1;
  if (logic == 3 && (!interruptHandle || s->reducedMode || s->interruptsOff)) logic = 1;
  return logic;
}

ULONG ulCmmqsTimestampWait(CmmqsChip* chip, LONGLONG target, ULONG flags, void* interruptHandle) {
  CmmqsWaitState* s = pCmmqsWaitStateOf(chip);
  // Without a wait state there are no settings to wait by, so the target is checked once and
  // neither counters nor misses change.
  if (!s) return bCmmqsTimestampPassed(chip, target) ? CMMQS_TS_PASSED : CMMQS_TS_PENDING;
  ++s->calls;
  if (bCmmqsTimestampPassed(chip, target)) {
    ++s->passed;
    g_ulCmmqsTimestampMisses = 0;
    return CMMQS_TS_PASSED;
  }
  ++s->misses;
  ++g_ulCmmqsTimestampMisses;
  bool blocking = (flags & CMMQS_TS_BLOCKING) || s->noNonBlocking || (flags & CMMQS_TS_BLOCKING_TOO);
  if (!blocking) {
    CmmqsWait w = timestampWait(&kNonBlockingOps, chip, s, target);
    // False here means the chip was lost or a recovery was done. The caller is told the target
    // passed and the count of misses starts over.
    if (!w.Run()) {
      g_ulCmmqsTimestampMisses = 0;
      return CMMQS_TS_PASSED;
    }
    return CMMQS_TS_PENDING;
  }
  ++s->blockingWaits;
  bool met;
  CmmqsWait w{};
  switch (TimestampWaitLogic(s, interruptHandle, true)) {
    case 2:
      w = timestampWait(&kSleepOps, chip, s, target);
      break;
    case 3:
      ++s->interruptWaits;
      w = timestampWait(&kInterruptOps, chip, s, target);
      w.interruptHandle = interruptHandle;
      break;
    default:
      if (s->timestampInfinite) {
        w = timestampWait(&kPolledOps, chip, s, target);
        // The result is dropped on purpose of the contract: an infinite wait reports passed even
        // when it ended by loss or recovery.
        w.Run();
        return CMMQS_TS_PASSED;
      }
      w = timestampWait(&kPolledGiveUpOps, chip, s, target);
      break;
  }
  // Needed because the tests for these waits also turn true after a time-out. Without it Run could
  // return true for a target that was never reached, and the caller would be told it passed.
  w.giveUp = 1;
  met = w.Run();
  // A lost chip is reported as passed too, but the miss count is cleared only when the target was
  // met.
  if (met || lost(&w)) {
    if (met) g_ulCmmqsTimestampMisses = 0;
    return CMMQS_TS_PASSED;
  }
  return CMMQS_TS_TIMED_OUT;
}

namespace {
template <typename F>
void eachChip(CmmqsChip* first, F f) {
  if (!first) return;
  if (!first->linked[0]) {
    f(first);
    return;
  }
  for (CmmqsChip* c : first->linked) {
    if (!c) break;
    f(c);
  }
}
}  // namespace

LONGLONG MinRetiredTimestamp(CmmqsChip* first, bool refresh) {
  LONGLONG least = 0;
  // Tells an empty walk from a real minimum, since least starts at 0: timestamps 7, 5 and 9 give
  // 5, and a null first chip gives 0.
  bool any = false;
  eachChip(first, [&](CmmqsChip* c) {
    if (refresh) ulCmmqsChipCall(c, kChipSaveTimestampScratch);
    LONGLONG t = llCmmqsChipRetiredTimestamp(c);
    if (!any || t < least) least = t;
    any = true;
  });
  return least;
}

void EmitTimestampOnAllChips(CmmqsChip* first, LONGLONG stamp) {
  eachChip(first, [&](CmmqsChip* c) { bCmmqsChipEmitTimestamp(c, stamp); });
}

// Chips are waited on in turn until one gives a nonzero result, which is returned; the rest are
// then not waited on. A null first chip gives 0.
ULONG WaitTimestampOnAnyChip(CmmqsChip* first, LONGLONG target, ULONG flags, void* interruptHandle) {
  ULONG result = 0;
  eachChip(first, [&](CmmqsChip* c) {
    if (result == 0) result = ulCmmqsTimestampWait(c, target, flags, interruptHandle);
  });
  return result;
}

bool TimestampPassedOnAllChips(CmmqsChip* first, LONGLONG target, ULONG) {
  // A null first chip yields false, so having no chips does not count as all of them having
  // passed.
  bool all = first != nullptr;
  eachChip(first, [&](CmmqsChip* c) { all = all && bCmmqsTimestampPassed(c, target); });
  return all;
}

void QuiesceAllChips(CmmqsChip* first) {
  if (CmmqsWaitState* s = pCmmqsWaitStateOf(first)) ++s->quiesces;
  eachChip(first, [](CmmqsChip* c) {
    // The idle wait comes before the quiesce of the same chip, and each is skipped when its state
    // bit is already set.
    if (!(c->state & CMMQS_CHIP_ME_INIT)) ulCmmqsChipCall(c, kChipWaitGuiIdle);
    if (!(c->state & CMMQS_CHIP_QUIESCED)) vCmmqsChipEnsureQuiesced(c);
  });
}

void vCmmqsWaitEngineIdle(CmmqsDevice* device) {
  eachChip(device ? device->chip : nullptr, [](CmmqsChip* c) { ulCmmqsChipCall(c, kChipWaitIdle, 1); });
}

// Works in two passes, so every visited chip has been through the quiesce step before the first
// engine queue is touched.
void QuiesceAllChipsAndQueues(CmmqsChip* first) {
  QuiesceAllChips(first);
  eachChip(first, [](CmmqsChip* c) { vCmmqsQuiesceEngineQueues(c); });
}

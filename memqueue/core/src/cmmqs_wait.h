// Timed waits on the GPU: one polling loop over a wait record with a pluggable condition, bounded
// by the device's hang time-out, with the hang report, the optional recovery and the timestamp
// wait policy (polling, sleeping, interrupt).
#pragma once
#include "cmmqs_objects.h"
#include "eng/eng.h"

struct CmmqsChip;
struct CmmqsDevice;
struct CmmqsSettings;

// A client of the display driver that takes hang reports and recovers the device.
struct CmmqsHangClient {
  BYTE registered;
  void (*report)(void* context, const ULONG* report40);
  BOOL (*recover)(void* context, ULONG limit);
  void* context;
};
constexpr ULONG CMMQS_HANG_CLIENTS = 3;
constexpr ULONG CMMQS_HANG_REPORT_SIZE = 40;

// The device state the waits read, refreshed from the device whenever the queue server starts.
struct CmmqsWaitState {
  BYTE lost;
  ULONG flags;  // the device's setting flags
  LONGLONG hangTimeout;  // performance-counter ticks
  ULONG smartSaveTimeout;  // seconds
  LONGLONG timestampTimeout;
  BYTE timestampInfinite;
  ULONG pollingCount, pollAheadCount, retryCount, priorityBoost;
  BYTE blockingLogic, otherLogic;  // 0 .. 3
  ULONG sleepDelay;                // microseconds
  ULONG recoveryLimit;             // AsicResponseTimeOutLimit
  BYTE alwaysBlocking;             // every timestamp wait blocks
  BYTE noNonBlocking;              // the device allows no non-blocking checks
  BYTE interruptsOff;              // flag 0x200000 of the queue server
  BYTE reducedMode;
  PEVENT waitEvent;
  CmmqsHangClient clients[CMMQS_HANG_CLIENTS];
  // What the waits counted.
  ULONG calls, passed, misses, blockingWaits, interruptWaits, interruptWakeups, spins;
  ULONG hangReports, reportsHanded, recoveries, engineResets, quiesces;
};

constexpr ULONG CMMQS_QS_INTERRUPTS_OFF = 0x200000;
constexpr ULONG CMMQS_QS_FULL_INTERFACE = 1296;

// The 32 bytes of the state's configuration the queue server keeps a second copy of.
struct CmmqsWaitConfig {
  LONGLONG timestampTimeout;
  ULONG timestampInfinite;
  ULONG pollingCount, pollAheadCount, retryCount, priorityBoost;
  ULONG waitLogic;  // blocking logic << 8 | other logic
};
static_assert(sizeof(CmmqsWaitConfig) == 32);
void vCmmqsCopyWaitConfig(const CmmqsWaitState& state, CmmqsWaitConfig* copy);

// Fills the state from the settings; `frequency` is the performance counter's, `interfaceVersion`
// the queue server's (below 1296 switches interrupt-driven waits off).
void vCmmqsRefreshWaitState(CmmqsWaitState* state, const CmmqsSettings& settings, LONGLONG frequency,
                            ULONG interfaceVersion);
// 0 makes the timestamp time-out infinite.
void SetTimestampTimeout(CmmqsWaitState* state, ULONG value);

struct CmmqsWait;
struct CmmqsWaitOps {
  void (*destroy)(CmmqsWait*);
  bool (*test)(CmmqsWait*);
  void (*betweenPolls)(CmmqsWait*);
};

struct CmmqsWait {
  const CmmqsWaitOps* ops;
  CmmqsChip* chip;
  CmmqsWaitState* state;
  LONGLONG timeout;
  LONGLONG start;  // 0: the loop takes the current time
  LONGLONG deadline;
  BYTE deadlineSet;
  ULONG pollCountdown;
  BYTE timedOut;
  BYTE giveUp;
  // The condition's fields.
  const volatile ULONG* word;
  ULONG address;  // register conditions: byte address
  ULONG mask;
  ULONG expected;
  LONGLONG target;
  bool (*done)(void* context);
  void* context;
  BYTE marked;
  BYTE slept;
  BYTE firstRound;
  void* interruptHandle;

  bool Run();
};

// Condition constructors: the chip (null for none), the device state (null: the wait gives up at
// its first time-out) and the condition's fields.
CmmqsWait CmmqsWaitForFunction(CmmqsChip* chip, CmmqsWaitState* state, bool (*done)(void*), void* context);
CmmqsWait CmmqsWaitForRegisterBits(CmmqsChip* chip, CmmqsWaitState* state, ULONG address, ULONG mask, bool set);
CmmqsWait CmmqsWaitForWordBits(CmmqsChip* chip, CmmqsWaitState* state, const volatile ULONG* word, ULONG mask,
                               bool set);
CmmqsWait CmmqsWaitForWordEquals(CmmqsChip* chip, CmmqsWaitState* state, const volatile ULONG* word, ULONG expected);
// Selector 16, 32, 64 or 128: the write-back word at byte 16, 20, 24 or 28; others never match.
CmmqsWait CmmqsWaitForWriteBackWord(CmmqsChip* chip, CmmqsWaitState* state, ULONG selector, ULONG expected);

// The device state of a chip's device, or null for a chip outside a device.
CmmqsWaitState* pCmmqsWaitStateOf(const CmmqsChip* chip);

// Polls `done` until it holds, giving up at the first time-out (counted in *hangReports).
bool bCmmqsWaitUntil(CmmqsChip* chip, bool (*done)(void* context), void* context, ULONG* hangReports);

// Timestamps.
struct CmmqsTimestampSource {
  LONGLONG counter;
  BYTE reserved[56];
  LONGLONG retired;  // 64 bytes in
  LONGLONG Next() { return ++counter; }
  LONGLONG* RetiredAddress() { return &retired; }
};
static_assert(offsetof(CmmqsTimestampSource, retired) == 64);

// The chip's retired timestamp (its write-back block, else its completed stamp).
LONGLONG llCmmqsChipRetiredTimestamp(const CmmqsChip* chip);
bool bCmmqsTimestampPassed(const CmmqsChip* chip, LONGLONG target);

// 1 poll, 2 sleep, 3 interrupt.
ULONG TimestampWaitLogic(const CmmqsWaitState* state, void* interruptHandle, bool forced);

constexpr ULONG CMMQS_TS_PASSED = 0;
constexpr ULONG CMMQS_TS_PENDING = 0x10000;
constexpr ULONG CMMQS_TS_TIMED_OUT = 0x4000000;
constexpr ULONG CMMQS_TS_BLOCKING = 1u << 29;
constexpr ULONG CMMQS_TS_BLOCKING_TOO = 1u << 16;
// The timestamp wait of the queue server's procedures.
ULONG ulCmmqsTimestampWait(CmmqsChip* chip, LONGLONG target, ULONG flags, void* interruptHandle);
// The image-wide miss counter and its start time (reset whenever a timestamp is seen passed).
extern ULONG g_ulCmmqsTimestampMisses;
extern LONGLONG g_llCmmqsTimestampMissStart;

// Device-wide timestamp operations over the linked chips, in index order.
LONGLONG MinRetiredTimestamp(CmmqsChip* first, bool refresh);
void EmitTimestampOnAllChips(CmmqsChip* first, LONGLONG stamp);
ULONG WaitTimestampOnAnyChip(CmmqsChip* first, LONGLONG target, ULONG flags, void* interruptHandle);
// `flagWord` names the fence kind the caller tests (2048 or 4096); every chip keeps one stamp.
bool TimestampPassedOnAllChips(CmmqsChip* first, LONGLONG target, ULONG flagWord);
void QuiesceAllChips(CmmqsChip* first);
// Until every engine of the device has drained its ring and gone idle.
void vCmmqsWaitEngineIdle(CmmqsDevice* device);
void QuiesceAllChipsAndQueues(CmmqsChip* first);

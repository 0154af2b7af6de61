// Engine queues of the auxiliary engines (Vidblk, IDCT, AVP, DRMDMA): the sizes their rings and
// indirect-buffer heaps start from and how a size that does not fit is tried again.
#pragma once
#include <new>
#include <utility>

#include "cmmqs_handle_table.h"
#include "cmmqs_objects.h"

enum : ULONG {
  CMMQS_QUEUE_VIDBLK = 1,
  CMMQS_QUEUE_IDCT = 2,
  CMMQS_QUEUE_AVP = 3,
  CMMQS_QUEUE_DRMDMA = 4,
};

constexpr ULONG CMMQS_RING_SIZE_MIN = 128;
constexpr ULONG CMMQS_RING_SIZE_MAX = 0x2000000;
constexpr ULONG CMMQS_RING_SIZE_DEFAULT = 0x10000;
constexpr ULONG CMMQS_DRMDMA_RING_SIZE_MAX = 0x10000;
constexpr ULONG CMMQS_IB_SIZE_DEFAULT = 0x40000;

// The base rule: a power of two between 128 and 0x2000000 bytes, the largest not above the size;
// `exponent` (7 to 25) receives its power.
ULONG ulCmmqsNormalizeRingSize(ULONG size, ULONG* exponent);
// The DRMDMA rule: at most 0x10000 bytes, rounded up to a power of two.
ULONG ulCmmqsNormalizeDrmdmaRingSize(ULONG size, ULONG* exponent);
// The sizes set-up starts from: a ring below 4096 bytes takes 0x10000 (DRMDMA's configured size
// of 15 or less too), an indirect-buffer heap of 4095 bytes or less takes 0x40000.
ULONG ulCmmqsStartRingSize(ULONG configured);
ULONG ulCmmqsDrmdmaConfiguredRingSize(ULONG configured);
ULONG ulCmmqsStartIbSize(ULONG configured);

// Tries `place` with the size, halving it after each refusal while it stays above `floor`; the
// size that was placed, or 0. Indirect-buffer heaps stop above 4095, rings above 8191.
constexpr ULONG CMMQS_IB_HALVING_FLOOR = 4095;
constexpr ULONG CMMQS_RING_HALVING_FLOOR = 8191;
ULONG ulCmmqsPlaceHalving(ULONG size, ULONG floor, bool (*place)(void* context, ULONG size), void* context);

struct CmmqsChip;
struct CmmqsDevice;
struct CmmqsEngineQueueList;
struct CmmqsMultimediaBuffer;
class CmmqsQueue;

// The ring an engine reads: its CPU address and block, the write index and the dwords left
// before the end (all counts in dwords).
struct CmmqsQueueRing {
  CmmqsQueue* owner;
  ULONG* cpu;
  CmmqsMemHandle memory;
  ULONG writeIndex;
  ULONG freeDwords;
};

struct CmmqsQueueTimestamps {
  LONGLONG issued;
  ULONG state[2];
};

// Status words of a submission.
constexpr ULONG CMMQS_SUBMIT_OK = 0;
constexpr ULONG CMMQS_SUBMIT_REFUSED = 1;
constexpr ULONG CMMQS_SUBMIT_TOO_LARGE = 4096;
constexpr ULONG CMMQS_SUBMIT_BAD_BUFFER = 0x20000;

// Base class of every engine queue; the hardware-facing operations are left to the per-chip classes.
class CmmqsQueue {
 public:
  explicit CmmqsQueue(ULONG kind);
  virtual ~CmmqsQueue();
  virtual void NoOp() {}
  virtual void GetIbLocations(ULONG* codes);  // seven codes ending with 11
  virtual bool GetIbPlacement(void* placement) { (void)placement; return false; }
  virtual void GetRingLocations(ULONG* codes);
  virtual bool GetRingPlacement(void* placement) { (void)placement; return false; }
  // Sets up the indirect-buffer heap and the ring block; false when either is missing.
  virtual bool Initialize(CmmqsEngineQueueList* list);
  virtual void Kick() = 0;
  virtual void Stop() = 0;
  virtual ULONG GetReadIndex() = 0;
  virtual void SetWriteIndex(ULONG index) = 0;
  virtual const LONGLONG* GetRetiredTimestamp() = 0;
  virtual void FillRing(ULONG* from, ULONG dwords) = 0;
  // On a secondary engine, the record of the primary engine's queue of the same kind.
  virtual CmmqsQueueTimestamps* GetTimestampRecord();
  virtual ULONG NormalizeRingSize(ULONG size, ULONG* exponent) { return ulCmmqsNormalizeRingSize(size, exponent); }
  virtual bool KeepsRingHead() { return false; }
  virtual bool CanStart() { return true; }
  virtual void ApplyState() {}
  virtual bool BeginSubmit() { return true; }
  virtual void EndSubmit() {}
  virtual void WriteIndirectBuffer(ULONG* at, const CmmqsMultimediaBuffer* buffer) { (void)at; (void)buffer; }
  virtual ULONG* WriteFence(ULONG* at, LONGLONG timestamp) = 0;  // returns the address after the fence
  virtual LONGLONG NextTimestamp();
  virtual void SetSubmitTimestamp(LONGLONG timestamp) = 0;
  virtual void SetEnabled(ULONG on) = 0;
  // entryFlags: bits 0-1 of a multimedia submission entry, for the chip classes to read.
  virtual ULONG SubmitBuffer(CmmqsMultimediaBuffer* buffer, ULONG dwords, LONGLONG timestamp, ULONG entryFlags = 0);
  virtual ULONG SubmitCommands(const ULONG* words, ULONG count, LONGLONG timestamp, ULONG entryFlags = 0);

  // Hands the queue its ring (write index 0, the whole ring free).
  void AttachRing(ULONG* cpu, CmmqsMemHandle memory);
  void ReleaseMemory();
  // A fence alone, for an engine that takes no part in a submission: 0 written, 1 refused.
  ULONG WriteFenceOnly(LONGLONG timestamp);
  // Ring reservation and commit (dwords; the address returned is where the caller writes).
  ULONG* Reserve(ULONG dwords);
  void Commit(ULONG* end);
  ULONG RingDwords() const;

  CmmqsMemHandle allocation{};
  CmmqsMemoryManager* heap = nullptr;  // the device heap
  CmmqsDevice* device = nullptr;
  ULONG reserved = 0;
  CmmqsQueue* next = nullptr;
  CmmqsQueue* previous = nullptr;
  ULONG ibMode = 0;
  ULONG fenceSize = 4;
  ULONG packetSize = 4;
  ULONG fillerSize = 2;
  ULONG syncExtra = 1;
  BYTE active = 0;
  struct {
    CmmqsQueue* owner;
    CmmqsHeap* heap;
  } ibMemory{this, nullptr};
  ULONG ibLocation = 3;
  ULONG ibSize = 0;
  ULONG lengthAlignment = 64;
  ULONG addressAlignment = 32;
  ULONG chipByteCount = 0x100000;
  CmmqsQueueRing ring{this, nullptr, {}, 0, 0};
  ULONG ringLocation = 3;
  ULONG ringSize = 0;
  ULONG ringAlignment = 16;
  ULONG ringBlockAlignment = 4096;
  BYTE local = 0;
  BYTE started = 0;
  ULONG kind;
  CmmqsEngineQueueList* list = nullptr;
  CmmqsQueueTimestamps timestamps{};

 protected:
  // Dwords added to fences and packets while the queue server synchronises.
  ULONG SyncExtra() const;
  // Waits (timed) until the engine's read index satisfies `done`; false on a time-out.
  bool WaitForEngine(bool (*done)(CmmqsQueue* queue, ULONG a, ULONG b), ULONG a, ULONG b);
  bool SetUpIbHeap();
  bool SetUpRing();
  ULONG RoundToRing(ULONG dwords) const { return (dwords + ringAlignment - 1) / ringAlignment * ringAlignment; }
};

// The video decoder block's queue: a longer fence, and one extra memory block released with it.
class CmmqsVidblkQueue : public CmmqsQueue {
 public:
  explicit CmmqsVidblkQueue(CmmqsDevice* device);
  ~CmmqsVidblkQueue() override;
  void Stop() override { active = 0; }
  void SetSubmitTimestamp(LONGLONG timestamp) override { submitTimestamp = timestamp; }

  struct ExtraBlock {
    virtual ~ExtraBlock();
    CmmqsMemHandle memory{};
  } extra;
  LONGLONG submitTimestamp = 0;
};

// The DRMDMA engine's queue: rings of at most 0x10000 bytes on 256-byte boundaries.
class CmmqsDrmdmaQueue : public CmmqsQueue {
 public:
  explicit CmmqsDrmdmaQueue(CmmqsDevice* device);
  ULONG NormalizeRingSize(ULONG size, ULONG* exponent) override {
    return ulCmmqsNormalizeDrmdmaRingSize(size, exponent);
  }
  virtual void DrmdmaOperation() = 0;
};

// The queues of one command-processor engine.
struct CmmqsEngineQueueList {
  CmmqsQueue* first;
  CmmqsQueue* last;
  ULONG count;
  struct CmmqsQueueCursor* firstIterator;
  struct CmmqsQueueCursor* lastIterator;
  ULONG iteratorCount;
  CmmqsChip* engine;
  CmmqsHandleTable handleTable;  // "QS_MMHLIST", made at the first start
  BYTE started;
  // Set while the queue server is suspended (procedure 71): multimedia submissions only count.
  BYTE countOnly;
  ULONG pendingFreeCount;
  struct PendingFree {
    CmmqsMemHandle memory;
    LONGLONG timestamp;
  } pendingFrees[8];
};
static_assert(sizeof(CmmqsEngineQueueList::PendingFree) == 16);

constexpr ULONG CMMQS_KIND_ENGINE_QUEUE = 0xAA;

// A queue object from the device heap, its allocation recorded in the queue; null when the heap
// has no room.
template <typename T, typename... Args>
T* pCmmqsNewQueue(CmmqsMemoryManager* heap, Args&&... args) {
  CmmqsMemHandle memory{};
  void* place = pvCmmqsHeapAlloc(heap, sizeof(T), CMMQS_KIND_ENGINE_QUEUE, &memory);
  if (!place) return nullptr;
  T* queue = new (place) T(std::forward<Args>(args)...);
  queue->allocation = memory;
  queue->heap = heap;
  return queue;
}
// Destroys a queue and gives its object back to the heap it came from.
void vCmmqsDeleteQueue(CmmqsQueue* queue);

void vCmmqsAppendQueue(CmmqsEngineQueueList* list, CmmqsQueue* queue);
// Unlinking moves every registered walk whose next queue is the unlinked one on to the queue
// after it, so a walk survives the removal of any queue.
void vCmmqsUnlinkQueue(CmmqsEngineQueueList* list, CmmqsQueue* queue);

// A walk registered on a queue list (usually on the walker's stack): the current queue may be
// removed or destroyed inside a step.
struct CmmqsQueueCursor {
  CmmqsQueueCursor* next;
  CmmqsQueueCursor* previous;
  CmmqsQueue* current;
  CmmqsQueue* after;
  CmmqsEngineQueueList* list;
};
static_assert(sizeof(void*) != 4 || sizeof(CmmqsQueueCursor) == 20);
CmmqsQueue* pCmmqsBeginQueueWalk(CmmqsQueueCursor* cursor, CmmqsEngineQueueList* list);
CmmqsQueue* pCmmqsStepQueueWalk(CmmqsQueueCursor* cursor);
void vCmmqsEndQueueWalk(CmmqsQueueCursor* cursor);
// The first queue of the kind, or null.
CmmqsQueue* FindQueue(CmmqsEngineQueueList* list, ULONG kind);
// Unlinks and destroys every queue; the list is no longer started.
void DestroyEngineQueues(CmmqsEngineQueueList* list);
// Sets up the memory of every queue of the engine, destroying those that cannot run on it (a
// secondary engine runs no Vidblk or AVP queue and no kind the primary engine lacks) or whose
// memory cannot be had; false when any was destroyed for want of memory or the handle table failed.
bool StartEngineQueues(CmmqsEngineQueueList* list, CmmqsChip* engine);
// Gives every queue's ring block and indirect-buffer heap back; `Initialize` sets them up again.
void ReleaseQueueMemory(CmmqsEngineQueueList* list);
// Starts the queue's kind on every engine of the device and makes the started ones active; true
// when any is started.
bool EnableQueueOnAllEngines(CmmqsQueue* queue);
// The smallest retired timestamp of the queue's kind over the engines; all ones when none.
ULONGLONG OldestRetiredTimestamp(CmmqsQueue* queue);
// Starts (1) or stops (0) every active queue whose started flag differs.
void SetQueuesStarted(CmmqsEngineQueueList* list, BYTE state);
// Kicks every active queue and frees what the engines have retired.
bool KickAndReclaim(CmmqsEngineQueueList* list);
bool ReclaimQueueHeaps(CmmqsEngineQueueList* list);
// The engine-queue quiesce of a chip: every active queue kicked (each waits for its engine's last
// fence) and what the engines retired given back.
void vCmmqsQuiesceEngineQueues(CmmqsChip* chip);
// Until every started multimedia queue of every engine has retired its last fence and is idle.
void vCmmqsWaitMultimediaIdle(CmmqsDevice* device);
// Frees the pending entries retired by the IDCT queue; true when any was freed.
bool RetirePendingFrees(CmmqsEngineQueueList* list);
struct CmmqsQueueServer;
// The queue kinds engine `engine` of the server's device runs (bit k for kind k: 1 Vidblk, 2 IDCT,
// 3 AVP, 4 DRMDMA); 0 for an engine the device does not have.
ULONG ulCmmqsEngineQueueMask(const CmmqsQueueServer* server, ULONG engine);
// Parks a queue list's multimedia buffer until the IDCT engine has passed the last timestamp it
// issued: 0, 2 without an IDCT queue, 1 for a buffer that is not the list's or holds no block,
// 1280 when no pending entry came free in time.
constexpr ULONG CMMQS_DEFER_NO_IDCT = 2;
constexpr ULONG CMMQS_DEFER_NOT_LISTED = 1;
constexpr ULONG CMMQS_DEFER_TIMED_OUT = 1280;
ULONG DeferFree(CmmqsEngineQueueList* list, ULONG queueListHandle, CmmqsMultimediaBuffer* buffer);

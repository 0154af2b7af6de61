// High-priority queue markers: on a single-engine server every batch on the primary ring starts
// with an eight-dword marker that links to its neighbours; a batch of a higher level turns the
// waiting lower-level batches into skips, runs first, and writes their commands again behind it.
#pragma once
#include "cmmqs_heap.h"

struct CmmqsChip;
struct CmmqsContext;
struct CmmqsQueueList;
struct CmmqsQueueServer;
struct CmmqsHpqHolder;

constexpr ULONG CMMQS_MARKER_HEADER = 0xC0061000;  // type-3 no-operation, count 6
constexpr ULONG CMMQS_MARKER_MAGIC = 0x0BADBADE;
constexpr ULONG CMMQS_MARKER_DWORDS = 8;
constexpr ULONG CMMQS_MARKER_MAX_LINK = 0x3FFF;
constexpr ULONG CMMQS_HPQ_MIN_RING_DWORDS = 0xFFFC;  // the ring must be larger
constexpr ULONG CMMQS_OPCODE_MEMORY_WRITE = 0x3D;    // the sequence write: address, value
constexpr ULONG CMMQS_KIND_HPQ = 0xA8;
constexpr ULONG CMMQS_QS_FLAG_HPQ_ALTERNATE = 1u << 30;  // server flags word: an alternate may be used

// The issued counter's step of a batch of the level.
inline ULONG ulCmmqsLevelStep(ULONG level) { return level == 1 ? 20 : level == 2 ? 2 : 100; }

// What the batch bracket drives: the marker object, or an implementation the command-processor
// layer supplies in its place.
class CmmqsHpqImplementation {
 public:
  virtual ~CmmqsHpqImplementation() = default;
  virtual void ForgetChain() = 0;
  virtual bool BeginBatch() = 0;
  virtual void EndBatch() = 0;
  virtual bool IsReady() = 0;
  virtual LONGLONG GetBatchTimestamp() = 0;
};

// Owned by the engine that supplies it; taken only when its own check passes.
class CmmqsHpqAlternate : public CmmqsHpqImplementation {
 public:
  virtual bool Check() = 0;
};

class CmmqsHpqMarker : public CmmqsHpqImplementation {
 public:
  ~CmmqsHpqMarker() override;
  virtual bool Initialize();
  void ForgetChain() override;
  bool BeginBatch() override;
  void EndBatch() override;
  bool IsReady() override { return ready; }
  LONGLONG GetBatchTimestamp() override { return batchTimestamp; }

  CmmqsMemHandle memory{};
  CmmqsChip* chip = nullptr;
  CmmqsHpqHolder* holder = nullptr;
  BYTE ready = 0;
  LONGLONG batchTimestamp = 0;
  ULONG sequence = 0;
  LONG current = -1;   // dword index of the open batch's marker
  LONG previous = -1;  // the marker before it; -1 when forgotten
  BYTE preempting = 0;
  ULONG* record = nullptr;  // the sequence record: the GPU writes the sequence at word 4
  ULONGLONG recordGpu = 0;
  CmmqsMemHandle recordBlock{};
};

struct CmmqsHpqHolder {
  CmmqsHpqMarker* marker;
  CmmqsHpqAlternate* alternate;  // from the engine; dropped unless the server allows it
  CmmqsHpqImplementation* inUse;
  struct {
    BYTE valid;
    ULONG* buffer;
    ULONG* end;
    CmmqsMemHandle memory;
  } shadow;
  CmmqsQueueServer* server;
  BYTE created, open;
  ULONG level;
  ULONG nesting;
  ULONG openerWord;
  const CmmqsQueueList* list;
  CmmqsContext* context;
  BYTE suspended;
  CmmqsMemHandle memory;
};

// Sets up the primary engine's high-priority queue; false when the ring is too small or memory
// is missing (submissions then run at level 0).
bool CreateHpq(CmmqsChip* engine, CmmqsQueueServer* server);
void vCmmqsDestroyHpq(CmmqsChip* engine);
bool OpenBatch(CmmqsHpqHolder* holder, const CmmqsQueueList* list, CmmqsContext* context, ULONG level, ULONG openerWord);
void CloseBatch(CmmqsHpqHolder* holder);
LONGLONG BatchTimestamp(CmmqsHpqHolder* holder);
// Whether the implementation in use is the engine's alternate one.
bool bCmmqsHpqAlternateInUse(const CmmqsChip* engine);
// Whether submissions go through the markers: created and switched on by procedure 102.
bool bCmmqsHpqInUse(const CmmqsQueueServer* server);

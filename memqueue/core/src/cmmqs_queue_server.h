// The queue server's command buffers: queue lists of the server's clients, the command-buffer
// heap they are carved from, and the request record of allocate, free and submit.
#pragma once
#include "cmmqs_heap.h"
#include "cmmqs_objects.h"

struct CmmqsContext;
struct CmmqsDevice;
struct CmmqsQueueServer;

// Statuses of the queue-server procedures.
constexpr ULONG CMMQS_QS_DONE = 0;
constexpr ULONG CMMQS_QS_NOTHING_DONE = 1;
constexpr ULONG CMMQS_QS_NOT_NOW = 4;
constexpr ULONG CMMQS_QS_ENGINE_REFUSES = 7;
constexpr ULONG CMMQS_QS_LIST_NOT_CREATED = 112;
constexpr ULONG CMMQS_QS_UNKNOWN_LIST = 128;
constexpr ULONG CMMQS_QS_SLOTS_FULL = 160;
constexpr ULONG CMMQS_QS_NO_BLOCK = 256;
constexpr ULONG CMMQS_QS_TIMED_OUT = 1280;
constexpr ULONG CMMQS_QS_WINDOW_CHANGED = 9;
constexpr ULONG CMMQS_QS_BAD_ARGUMENT = 4096;
constexpr ULONG CMMQS_QS_NOT_MAPPED = 8192;
constexpr ULONG CMMQS_QS_BAD_COMMAND_SIZE = 0x20000;
constexpr ULONG CMMQS_QS_ENGINE_STOPPED = 0x40000;
constexpr ULONG CMMQS_QS_WINDOW_GONE = 0x400000;
constexpr ULONG CMMQS_QS_RAN_SEVERAL_TIMES = 0x8000000;

constexpr ULONG CMMQS_QS_BUFFER_SLOTS = 50;
constexpr ULONG CMMQS_QS_BUFFER_GRANULE = 4096;
constexpr ULONG CMMQS_QS_GUARD_WORD = 0xFEFEFEFE;
constexpr ULONG CMMQS_KIND_QUEUE_LIST = 0x9F;

// Request flags.
constexpr ULONG CMMQS_QBF_KEEP = 1u << 0;
constexpr ULONG CMMQS_QBF_NEXT = 1u << 1;
constexpr ULONG CMMQS_QBF_AFTER_SUBMITTED = 1u << 2;
constexpr ULONG CMMQS_QBF_AFTER_NORMAL_STAMP = 1u << 3;
constexpr ULONG CMMQS_QBF_SHRINK_TO_FIT = 1u << 4;
constexpr ULONG CMMQS_QBF_TRIM = 1u << 5;
constexpr ULONG CMMQS_QBF_HIGH_RING = 1u << 11;
constexpr ULONG CMMQS_QBF_NORMAL_RING = 1u << 12;
constexpr ULONG CMMQS_QBF_ALTERNATE_HEAP = 1u << 13;
constexpr ULONG CMMQS_QBF_MAY_WAIT = 1u << 16;
constexpr ULONG CMMQS_QBF_AFTER_HIGH_STAMP = 1u << 17;
constexpr ULONG CMMQS_QBF_REPORT_EVENT = 1u << 28;
constexpr ULONG CMMQS_QBF_SINGLE_PASS = 1u << 31;
// Request options.
constexpr ULONG CMMQS_QBO_EMPTY_ONCE = 1u << 0;
constexpr ULONG CMMQS_QBO_CHECK_WINDOW_STATE = 1u << 2;
constexpr ULONG CMMQS_QBO_PRIORITY_SHIFT = 5;
constexpr ULONG CMMQS_QBO_REPORT_WINDOW_CHANGE = 1u << 9;
constexpr ULONG CMMQS_QBO_KERNEL_ADDRESS = 1u << 11;
constexpr ULONG CMMQS_QBO_NEEDS_CAPABILITY = 1u << 13;

struct CmmqsQueueBufferRequest {
  ULONG size;  // 104
  ULONG flags;
  ULONG queue;      // QS_HCLIENT handle
  ULONG buffer;     // QS_HLIST handle; 0 none
  ULONG bufferOut;
  ULONG bytes;
  LONGLONG timestamp;
  ULONG cpuAddress;
  ULONG reserved36;
  ULONGLONG gpuAddress;
  ULONG reserved48;
  ULONG options;
  ULONG engineMask;
  ULONG window;
  ULONG valueOut;
  ULONG nextBytes;
  ULONG reserved72[8];
};
static_assert(offsetof(CmmqsQueueBufferRequest, timestamp) == 24);
static_assert(offsetof(CmmqsQueueBufferRequest, cpuAddress) == 32);
static_assert(offsetof(CmmqsQueueBufferRequest, gpuAddress) == 40);
static_assert(offsetof(CmmqsQueueBufferRequest, options) == 52);
static_assert(offsetof(CmmqsQueueBufferRequest, window) == 60);
static_assert(offsetof(CmmqsQueueBufferRequest, nextBytes) == 68);
static_assert(sizeof(CmmqsQueueBufferRequest) == 104);

// One command-buffer slot of a list.
struct CmmqsQueueBufferSlot {
  ULONG marker;
  CmmqsHeap* heap;
  CmmqsHeapBlock* block;  // null while free
  ULONG dwords;           // the padded length of the last submission
  ULONG index;            // QS_HLIST handle
};
static_assert(sizeof(void*) != 4 || sizeof(CmmqsQueueBufferSlot) == 20);

// One multimedia command buffer of a list, registered in the primary engine's QS_MMHLIST.
class CmmqsQueue;
struct CmmqsMmBufferSlot {
  ULONG marker;
  CmmqsHeap* heap;
  CmmqsHeapBlock* block;  // null while free
  ULONG reserved;
  ULONG index;
  CmmqsQueue* queue;
};
static_assert(sizeof(void*) != 4 || sizeof(CmmqsMmBufferSlot) == 24);
constexpr ULONG CMMQS_QS_MM_SLOTS = 50;

// A clip rectangle of a tracked window (window tracking keeps the lists; a list without a
// window submits once, unclipped).
struct CmmqsQueueClipRect {
  LONG left, top, right, bottom;
};
struct CmmqsTrackedWindow;

// List state flags, first byte.
constexpr ULONG CMMQS_QL_VALID = 1u << 0;
constexpr ULONG CMMQS_QL_REBIND_WINDOW = 1u << 1;
constexpr ULONG CMMQS_QL_MAPPED = 1u << 4;
constexpr ULONG CMMQS_QL_KERNEL_ADDRESS = 1u << 5;
constexpr ULONG CMMQS_QL_ATTACHED = 1u << 6;
// Second byte (bits 8-15 of the flags word).
constexpr ULONG CMMQS_QL_WINDOW_OPTION = 1u << 8;
constexpr ULONG CMMQS_QL_OPEN_BITS = (1u << 1 | 1u << 2 | 1u << 4 | 1u << 6) << 8;
constexpr ULONG CMMQS_QL_CLOSING = 1u << 11;
constexpr ULONG CMMQS_QL_WINDOW_MODE = 1u << 15;

struct CmmqsQueueList {
  CmmqsObjectHeader header;
  CmmqsQueueServer* server;
  ULONG stateFlags;  // first and second flag byte
  BYTE synchronised;
  ULONG handle;      // QS_HCLIENT
  ULONG submissionState[8];
  CmmqsQueueBufferSlot slots[CMMQS_QS_BUFFER_SLOTS];
  CmmqsQueueList* next;
  CmmqsQueueList* previous;
  const void* owner;       // the client: the context that made the list
  ULONG alternateCpu;      // the client's view of the alternate heap, 0 until first used
  ULONG heapCpu;           // the client's view of the command-buffer heap
  CmmqsTrackedWindow* window;
  ULONG windowHandle;
  CmmqsMmBufferSlot mmSlots[CMMQS_QS_MM_SLOTS];
  ULONG mmHeapCpu[5];  // the client's view of each multimedia kind's heap, 0 until first used
  BYTE hold;           // the queue-server client's hold byte: submissions wait for the display driver
};

// Words of a submission state (the server's seven, a list's eight): the head stamp the fence
// waits read, then the submission surface and its geometry.
constexpr ULONG CMMQS_SUBMIT_STATE_SURFACE = 2;  // CMM_HSURF handle
constexpr ULONG CMMQS_SUBMIT_STATE_BYTES = 3;
constexpr ULONG CMMQS_SUBMIT_STATE_PITCH = 4;
constexpr ULONG CMMQS_SUBMIT_STATE_COUNT = 5;  // surfaces; 0: the state is empty

// Procedure 86: the request, and the reply whose parts 1, 2 and 4 the masks name.
struct CmmqsQueueStateRequest {
  ULONG size;        // at least 12; 32 to update part 2
  ULONG queue;       // QS_HCLIENT handle, not 0
  ULONG updateMask;  // 0, or parts 2 and 4
  ULONG flags;       // bit 0: keep the server's submission surface
  ULONG surface;     // CMM_HSURF handle of the caller's client
  ULONG bytes;
  ULONG pitch;
  ULONG count;
};
static_assert(sizeof(CmmqsQueueStateRequest) == 32);
struct CmmqsQueueStateReply {
  ULONG size;   // at least 4; a part is written only when the size covers it
  ULONG parts;  // 0, or bits 0-2
  LONGLONG issued;    // part 1
  LONGLONG distance;  // issued less the server's base count
  ULONG empty;        // part 2
  ULONG bytes;
  ULONG count;
  ULONG pitch;
  ULONG surface;
  ULONG zero[2];  // part 4
  ULONG reserved[3];
};
static_assert(offsetof(CmmqsQueueStateReply, issued) == 8);
static_assert(offsetof(CmmqsQueueStateReply, empty) == 24);
static_assert(offsetof(CmmqsQueueStateReply, zero) == 44);
static_assert(sizeof(CmmqsQueueStateReply) == 64);

// Queue-server operations.
bool bCmmqsQueueServerSetUpCommandHeap(CmmqsQueueServer* server, ULONG size);
// Lets the engines retire work in the command-buffer heap: true when anything came back.
bool bCmmqsReclaimCommandBuffers(CmmqsQueueServer* server);
void vCmmqsQueueServerReleaseCommandHeap(CmmqsQueueServer* server);
bool bCmmqsStartServer(CmmqsQueueServer* server);
CmmqsQueueList* pCmmqsCreateQueueList(CmmqsQueueServer* server, CmmqsContext* context, bool open, bool synchronised);
void vCmmqsDestroyQueueList(CmmqsQueueServer* server, CmmqsQueueList* list);
// The lists a context made (the context is going).
void vCmmqsDestroyContextQueueLists(CmmqsQueueServer* server, const CmmqsContext* context);
// Every list, the command-buffer heap and the handle tables (the server is going).
void vCmmqsDestroyQueueLists(CmmqsQueueServer* server);
// A synchronised list joins (false: not granted) or leaves the engine synchronisation; the first
// to join fetches the display driver's engine-notification interface, the last to leave tells it
// every engine is gone.
bool bCmmqsJoinEngineSynchronisation(CmmqsQueueServer* server);
void vCmmqsLeaveEngineSynchronisation(CmmqsQueueServer* server);
// The caller's list of that handle; null for an unknown handle or one of another client.
CmmqsQueueList* pCmmqsFindQueueList(CmmqsQueueServer* server, const CmmqsContext* context, ULONG handle);
// The list's slot registered under the buffer index; null when the index is not this list's.
CmmqsQueueBufferSlot* pCmmqsFindQueueBuffer(CmmqsQueueServer* server, CmmqsQueueList* list, ULONG index);
// Whether the primary engine can take work: started, with a ring.
bool bCmmqsQueueEngineRunning(const CmmqsQueueServer* server);
// The sizes the heap set-up starts from: halving ends at this floor for locations that have none.
constexpr ULONG CMMQS_QS_HEAP_FLOOR_OTHER = 4096;

// Engine-wide services of the queue server.
struct CmmqsChip;
struct CmmqsEngineQueueList;
void HaltEngines(CmmqsQueueServer* server);
void RecoverEngines(CmmqsQueueServer* server, ULONG viewIndex);
// Ring flags 0x1000 (normal ring) and 0x800 (high-priority ring).
bool TimestampPassed(CmmqsChip* engine, LONGLONG timestamp, ULONG ringFlags);
bool WithinThrottle(CmmqsChip* engine, ULONG count, LONGLONG timestamp);
void AnnounceEngine(ULONG index, CmmqsQueueServer* server, CmmqsChip* engine);
void RetireAllQueues(CmmqsEngineQueueList* list);
void ResyncQueues(CmmqsEngineQueueList* list);
// The engine's rebind operation: it takes a display's surface again after a recovery.
void vCmmqsRebindEngineSurface(CmmqsChip* engine, const struct CmmqsSurface* surface, ULONG index);
// The engine's pause operation: 0 waits for it to go idle and holds it, 1 lets it go on.
void vCmmqsPauseEngine(CmmqsChip* engine, ULONG resume);
// The engine of another adapter for engine slot `index`, from a link descriptor.
CmmqsChip* pCmmqsCreateLinkedEngine(CmmqsDevice* device, const ULONG* descriptor, ULONG index);

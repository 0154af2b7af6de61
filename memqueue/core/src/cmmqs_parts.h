// The device's parts whose own layers are not in the image yet: each is created and destroyed in
// its place in device creation, with the least state the device record needs.
#pragma once
#include "cmmqs_client.h"
#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_surface_manager.h"
#include "cmmqs_wait.h"
#include "cmmqs_display_surface.h"
#include "cmmqs_queue_server.h"

struct CmmqsLayoutSlotMasks {
  CmmqsObjectHeader header;
  ULONG masks[2];
};

constexpr ULONG CMMQS_QUEUE_ENGINES = 4;

// The engine-address table that procedure 130 fills: an enable word, a mode bit and each
// engine's first 64-bit address.
struct CmmqsEngineAddressTable {
  ULONG enable;
  ULONG mode;
  ULONGLONG addresses[CMMQS_QUEUE_ENGINES];
  ULONGLONG secondAddresses[CMMQS_QUEUE_ENGINES];
};

// The engine-notification interface the display driver hands over (miniport function 0x21).
using PFN_CMMQS_ENGINE_BRACKET = void(STDCALL*)(ULONG user, ULONG value);
using PFN_CMMQS_ENGINE_ANNOUNCE = void(STDCALL*)(ULONG user, ULONG primaryId, ULONG engineId, const ULONG* record);
struct CmmqsEngineNotification {
  ULONG flags;
  PFN_CMMQS_ENGINE_BRACKET enter;
  PFN_CMMQS_ENGINE_BRACKET leave;
  PFN_CMMQS_ENGINE_ANNOUNCE announceEngine;
  PFN_CMMQS_ENGINE_ANNOUNCE announceDrmdma;
  ULONG user;
};

struct CmmqsQueueServer {
  CmmqsObjectHeader header;
  ULONG flags;
  BYTE noticeByte;  // bit 5: the miniport wants event notices
  BYTE firstState;
  ULONG options;    // bit 5: subkind-2 clients replace older kind-7 ones
  void* engines[CMMQS_QUEUE_ENGINES];  // engine slots: the first three carry engine copies
  ULONG knownIdKinds;                  // bit k: the device knows id kind k
  ULONG ready;  // 0 until the queue server's command buffers exist
  ULONG apertureWords[CMMQS_QUEUE_ENGINES];  // the chip word of each engine's aperture
  LONGLONG counterFrequency;
  ULONG counters[28];
  ULONG interfaceVersion;  // 1296, or 1280 when the display driver lowered it
  CmmqsWaitState waitState;
  CmmqsWaitConfig waitConfigCopy;  // kept in step with the wait state's configuration
  CmmqsTimestampSource timestamps;
  ULONG flushes;
  // The command heap, the submission state the display driver hands over at start, and the
  // engine event.
  CmmqsMemHandle commandHeap;
  ULONG submissionState[7];
  PEVENT eventSlot;
  PEVENT* eventRecord;
  PEVENT* currentEvent;
  ULONG eventPoolClass;  // the class the last set-up asked for
  CmmqsEngineAddressTable engineAddresses;
  BYTE highPriorityEnable;  // bit 0 answers procedure 101's sub-kind 0
  // The primary engine's write-back and timestamp-record stamps, kept while the server is
  // suspended (procedure 71).
  LONGLONG suspendedStamps[2];
  // Non-zero while the server synchronises engines: fences and packets take extra dwords.
  ULONG syncCount;
  // Set when an engine stopped answering: every timestamp then reads as passed.
  BYTE halted;
  // The command-buffer heap (a sub-heap; `commandHeap` is its block in the pool), the queue
  // lists in creation order with their QS_HCLIENT table, and the QS_HLIST table of their buffers.
  CmmqsHeap* commandBuffers;
  CmmqsQueueList* firstList;
  CmmqsQueueList* lastList;
  ULONG listCount;
  CmmqsHandleTable lists;
  CmmqsHandleTable buffers;
  LONGLONG commandTimeout;  // 100-ns units: how long an allocation waits for heap space
  ULONG holdWord;           // not 0: allocations never wait
  BYTE started;
  // Engine-wide state of the queue-engine procedures: each engine's adapter id, the word pinned
  // into the submission state, the option byte cleared while idle waits run, and the
  // engine-notification interface once the display driver gave one.
  ULONG engineIds[CMMQS_QUEUE_ENGINES];
  ULONG pinnedSubmission;
  BYTE idleOption;
  const CmmqsEngineNotification* notification;
  // The issued count when the server first started (procedure 86 answers distances to it), and
  // whether the server keeps the submission geometry of its state against the lists' updates.
  LONGLONG baseCount;
  BYTE fixedSubmissionGeometry;
  // Procedure 74's waits the server does not offer, in that procedure's flag bits: bits 0-3 the
  // two idle waits, bits 4-7 the engine's condition waits.
  BYTE unsupportedWaits;
};
constexpr BYTE CMMQS_QS_CONDITION_WAITS = 0xF0;
// Server flags word.
constexpr ULONG CMMQS_QS_NO_WAIT = 1u << 24;
// Bits of the server flags byte (`noticeByte`) that procedure 71 changes.
constexpr BYTE CMMQS_QSB_SUSPENDED = 1u << 0;
constexpr BYTE CMMQS_QSB_FLUSH_AFTER_SUBMIT = 1u << 1;
constexpr BYTE CMMQS_QSB_TIMED_WAITS_OFF = 1u << 2;
constexpr BYTE CMMQS_QSB_NOTIFICATIONS = 1u << 5;
constexpr BYTE CMMQS_QSB_SEVERAL_ENGINES = 1u << 7;  // the flags byte, not the flags word the display driver sets

struct CmmqsSurface;
// What the display-surface object is told of a display object: a new value, a change.
void vCmmqsDisplaySurfaceNewValue(CmmqsDisplaySurfaceObject* object, CmmqsSurface* surface, ULONG value);
void vCmmqsDisplaySurfaceChanged(CmmqsDisplaySurfaceObject* object, CmmqsSurface* surface);
// The queue list a QS_HCLIENT handle names (any client's), and the window attached to it.
void* pCmmqsQueueListOf(CmmqsQueueServer* server, ULONG handle);
ULONG ulCmmqsQueueListWindow(const void* list);
// The 64-bit time stamp at the head of the list's submission state.
LONGLONG llCmmqsQueueListHeadStamp(const void* list);
// Whether the primary engine runs (its queue list is made once the server is ready).
bool bCmmqsPrimaryEngineRunning(const CmmqsQueueServer* server);
// Whether the primary engine's high-priority queue holder was created.
bool bCmmqsHighPriorityQueueCreated(const CmmqsQueueServer* server);
// The queue-server object's flush of its pending work.
void vCmmqsQueueServerFlush(CmmqsQueueServer* server);
// The queue server's display update with a display object's first value.
void vCmmqsQueueServerDisplayUpdate(CmmqsQueueServer* server, ULONG value);
// After a display's driver objects were made again: the flag bits cleared in every queue list of
// the display, and the per-surface flags of the queue server's surfaces of it brought up to date.
void vCmmqsClearQueueListFlags(CmmqsQueueServer* server, ULONG displayIndex, ULONG bits);
void vCmmqsUpdateDisplaySurfaceFlags(CmmqsQueueServer* server, ULONG displayIndex);
// Every entry of the queue server's mapping list that has the flag `has` gets the flag `gets`.
void vCmmqsQueueServerMarkMappings(CmmqsQueueServer* server, ULONG has, ULONG gets);
// The chip's two surface reports to its client callback (procedures 49 and 128).
ULONG ulCmmqsChipReportSurfaceA(CmmqsDevice* device, const ULONG* request);
ULONG ulCmmqsChipReportSurfaceB(CmmqsDevice* device, const ULONG* request);

CmmqsLayoutSlotMasks* pCmmqsCreateLayoutSlotMasks(CmmqsDevice* device);
CmmqsQueueServer* pCmmqsCreateQueueServer(CmmqsDevice* device);
CmmqsDisplaySurfaceObject* pCmmqsCreateDisplaySurfaceObject(CmmqsDevice* device, bool callbackEntries);

void vCmmqsDestroyLayoutSlotMasks(CmmqsLayoutSlotMasks* object);
void vCmmqsDestroyQueueServer(CmmqsQueueServer* object);
void vCmmqsDestroyDisplaySurfaceObject(CmmqsDisplaySurfaceObject* object);

// What the memory manager and the miniport interface object need of the parts above, as far as
// those parts are built.
// The device's first tracked context, else its second, else its third; null without one.
CmmqsContext* pCmmqsReportingContext(CmmqsDevice* device);
// Brings each running multimedia engine queue of the server to a halt.
void vCmmqsHaltRunningQueues(CmmqsQueueServer* server);
// Retires what the engines have completed in the pool; true when anything was freed.
bool bCmmqsSurfMgrRetireCompleted(CmmqsSurfaceManager* manager, ULONG poolId);
// The sizes of the surfaces the surface manager counts for a pool id.
ULONGLONG ullCmmqsSurfMgrPoolSurfaceBytes(const CmmqsSurfaceManager* manager, ULONG poolId);

// Resource ids of the queue server's engines: whether the device knows the kind, the engine
// that offers it, and its ids on behalf of a client.
bool bCmmqsIdKindKnown(const CmmqsQueueServer* server, ULONG kind);

// The eviction of a client's display surfaces at a restart.
bool bCmmqsEvictDisplaySurfaces(CmmqsSurfaceManager* manager, CmmqsContext* context, CmmqsClient* client);
// The engines' halt: stop the queue server's work on an engine.
void vCmmqsStopEngineWork(CmmqsQueueServer* server, ULONG engine);
// The chip's engine-copy flag: whether evicted local surfaces move to aperture memory.
bool bCmmqsEngineCopiesEnabled(const CmmqsDevice* device);
// After a successful recovery: the chip's engine state is reset.
void vCmmqsResetChipEngineState(CmmqsChip* chip);
// The wait fields of the device state, from the device's settings; at every queue-server start.
void vCmmqsQueueServerRefreshWaitState(CmmqsDevice* device);
// Timed waits on memory words and chip conditions; true when the condition held in time.
bool bCmmqsWaitMemoryWord(CmmqsDevice* device, const volatile ULONG* word, ULONG mask, bool set);
bool bCmmqsWaitChipCondition(CmmqsDevice* device, ULONG condition, ULONG argument);


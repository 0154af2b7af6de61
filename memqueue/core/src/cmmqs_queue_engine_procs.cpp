// Queue-engine procedures: counting a device's clients of one kind (13) and the engine reset
// after a hang (15).
#include "cmmqs_chip.h"
#include "cmmqs_client.h"
#include "cmmqs_client_items.h"
#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_manager.h"
#include "cmmqs_queue_server.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_wait.h"
#include "cmmqs_ring.h"
#include "cmmqs_engine_queue.h"
#include "cmmqs_mm_buffers.h"
#include <cstring>

namespace {

constexpr ULONG kKindWithHiddenClients = 5;
constexpr ULONG kHiddenClient = 1u << 0;  // flags byte bit 0: not counted among kind 5

}  // namespace

ULONG CMMQS_PROC ulCmmqsCountClients(CmmqsContext* context, ULONG kind) {
  CmmqsDevice* device = context ? context->device : nullptr;
  CmmqsClientTable* table = device ? device->clientTable : nullptr;
  if (!table) return 0;
  ULONG count = 0;
  for (void* e = table->list.first; e; e = CmmqsClientLinks::next(e)) {
    auto* c = static_cast<CmmqsClient*>(e);
    if (c->kind != kind) continue;
    if (kind == kKindWithHiddenClients && (c->flags & 0xFF & kHiddenClient)) continue;
    ++count;
  }
  return count;
}

namespace {

template <typename F>
void eachDeviceEngine(CmmqsDevice* device, F f) {
  CmmqsChip* first = device ? device->chip : nullptr;
  for (ULONG i = 0; first && i < CMMQS_CHIP_MAX_LINKED; ++i) {
    CmmqsChip* engine = first->linked[0] ? first->linked[i] : (i == 0 ? first : nullptr);
    if (!engine) break;
    f(engine);
  }
}

void resetEngine(CmmqsChip* engine) {
  engine->busy = 0;
  vCmmqsResetChipEngineState(engine);
}

// The device on the other end of this device's GPU link, when another device owns the link.
CmmqsDevice* peerDevice(CmmqsDevice* device) {
  const auto* link = reinterpret_cast<const CmmqsLinkBlock*>(device->linkBlock);
  if (!link->linked || !link->owner || link->owner == device || !bCmmqsIsDeviceRecord(link->owner)) return nullptr;
  return link->owner;
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsProc15(CmmqsDevice* device, ULONG force, ULONG release) {
  if (!bCmmqsIsDeviceRecord(device)) return 0;
  CmmqsQueueServer* server = device->queueServer;
  if ((server && server->halted) || force) {
    const ULONG multimedia = device->settings.MultiMediaAPISupport;
    eachDeviceEngine(device, [&](CmmqsChip* engine) {
      resetEngine(engine);
      if (multimedia == 1 || multimedia == 2)
        for (CmmqsQueue* q = engine->engineQueues.first; q; q = q->next) q->active = q->started = 0;
    });
    eachDeviceEngine(peerDevice(device), resetEngine);
  }
  // The device heap gives back what the engines have passed.
  if (release && device->memoryManager)
    bCmmqsRetirePools(device->memoryManager, CMMQS_SHUTDOWN_RETIRE_MASK, llCmmqsEngineTimestamp(device, 0),
                      llCmmqsEngineTimestamp(device, 1));
  return 0;
}

// --- Engines of the queue server -------------------------------------------------------------

namespace {

constexpr ULONG kEngineRunning = 0x400000;  // CMMQS_CHIP_RUNNING
constexpr ULONG kEngineDown = 0x200000;
constexpr LONGLONG kMaxTimestamp = 0x7FFFFFFFFFFFFFFFll;
constexpr ULONG kStartRecordBytes = 64;
constexpr ULONG kStartFunction = 0x20;
constexpr ULONG kNormalRing = 0x1000;
constexpr ULONG kResetStarting = 5, kResetSucceeded = 6, kResetFinished = 7;
constexpr ULONG kHighRing = 0x800;
constexpr ULONG kNoViewChecks = 1u << 4;
constexpr ULONG kNoWindowUpdates = 1u << 6;
constexpr ULONG kViewCheckPending = 1u << 2;
constexpr ULONG kListConditionPending = 1u << 13;  // second byte, bit 5
constexpr ULONG kListOpenedForClient = 1u << 12;   // second byte, bit 4

CmmqsQueueServer* serverOfDevice(CmmqsDevice* device) {
  return bCmmqsIsDeviceRecord(device) ? device->queueServer : nullptr;
}
CmmqsQueueServer* serverOfContext(CmmqsContext* context) {
  return context && context->device ? context->device->queueServer : nullptr;
}

// The engines in index order: the device's chip alone, or its linked group.
template <typename F>
void eachEngine(CmmqsQueueServer* server, F f) {
  CmmqsChip* first = server->header.device ? server->header.device->chip : nullptr;
  for (ULONG i = 0; first && i < CMMQS_CHIP_MAX_LINKED; ++i) {
    CmmqsChip* engine = first->linked[0] ? first->linked[i] : (i == 0 ? first : nullptr);
    if (!engine) break;
    f(engine, i);
  }
}

// The retired stamp the waits read: the write-back block's, or the chip's own without one.
void setRetired(CmmqsChip* engine, LONGLONG stamp) {
  if (engine->writeBack) engine->writeBack->retiredTimestamp = stamp;
  else engine->completedTimestamps[0] = engine->completedTimestamps[1] = stamp;
}

bool readLinkRequest(const ULONG* request, ULONG countOffset, ULONG firstOffset, ULONG* count) {
  if (!request || request[0] < firstOffset) return false;
  *count = request[countOffset / 4];
  ULONG entries = *count < CMMQS_QUEUE_ENGINES ? *count : CMMQS_QUEUE_ENGINES;
  return request[0] >= firstOffset + 64 * entries;
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsProc130(CmmqsDevice* device, const ULONG* request) {
  CmmqsQueueServer* server = serverOfDevice(device);
  if (!server || !request || request[0] < 24) return 0;
  CmmqsEngineAddressTable& t = server->engineAddresses;
  const ULONG count = request[5];
  if (count == 0) {
    t.enable = 0;
    return 1;
  }
  // One entry more than the count; only four engines have a pair.
  const ULONG entries = count + 1 < CMMQS_QUEUE_ENGINES ? count + 1 : CMMQS_QUEUE_ENGINES;
  if (request[0] < 24 + 64 * entries) return 0;
  t.enable = 1;
  bool every = true;
  for (ULONG i = 0; i < entries; ++i) {
    const ULONG* e = request + 6 + 16 * i;
    if (!e[0]) {
      t.addresses[i] = t.secondAddresses[i] = 0;
      every = false;
      continue;
    }
    t.addresses[i] = e[2] | ULONGLONG{e[3]} << 32;
    ULONGLONG second = e[14] | ULONGLONG{e[15]} << 32;
    t.secondAddresses[i] = second == ~0ull ? 0 : second;
  }
  if (every) t.mode = (request[1] >> 25) & 1;
  return 1;
}

ULONG CMMQS_PROC ulCmmqsProc102(CmmqsContext* context, const ULONG* request) {
  CmmqsQueueServer* server = serverOfContext(context);
  if (!server || !request || request[0] <= 11) return CMMQS_QS_BAD_ARGUMENT;
  if (!pCmmqsFindQueueList(server, context, request[1])) return CMMQS_QS_BAD_ARGUMENT;
  if (request[2] != 0) return CMMQS_QS_NOT_NOW;
  if (!bCmmqsHighPriorityQueueCreated(server)) return CMMQS_QS_DONE;
  const ULONG state = request[0] > 15 ? request[3] : 0;
  if (state == 1) server->highPriorityEnable |= 1;
  else server->highPriorityEnable &= ~1u;
  return CMMQS_QS_DONE;
}

// The command-processor layer creates the engine of another adapter from its id once the
// display driver's adapter lookup is there; until then no such engine can be made.
CmmqsChip* pCmmqsCreateLinkedEngine(CmmqsDevice*, const ULONG*, ULONG) { return nullptr; }

namespace {

// The two link procedures differ in where the count and the descriptors lie, in the count that
// means unlink, and in whether engines that come and go are announced.
struct LinkForm {
  ULONG countOffset;
  ULONG firstOffset;
  ULONG unlinkBelow;
  bool announces;
};
constexpr LinkForm kLink53{4, 20, 2, false};
constexpr LinkForm kLink107{20, 24, 1, true};

void unlinkEngines(CmmqsQueueServer* server, bool announce) {
  CmmqsDevice* device = server->header.device;
  CmmqsChip* primary = device->chip;
  eachEngine(server, [&](CmmqsChip* engine, ULONG i) {
    ulCmmqsChipCall(engine, kChipStopRing);
    if (i == 0) return;
    if (announce && server->syncCount) AnnounceEngine(i, server, nullptr);
    primary->linked[i] = nullptr;
    server->engines[i] = nullptr;
    server->engineIds[i] = 0;
    vCmmqsDestroyChip(engine);
  });
  server->noticeByte &= ~CMMQS_QSB_SEVERAL_ENGINES;
  SetQueuesStarted(&primary->engineQueues, 1);
  ulCmmqsChipCall(primary, kChipStartRing);
}

ULONG linkEngines(CmmqsDevice* device, const ULONG* request, const LinkForm& form) {
  CmmqsQueueServer* server = serverOfDevice(device);
  ULONG count = 0;
  if (!server || !device->chip || !readLinkRequest(request, form.countOffset, form.firstOffset, &count)) return 0;
  if (count < form.unlinkBelow) {
    unlinkEngines(server, form.announces);
    return 1;
  }
  CmmqsChip* primary = device->chip;
  server->noticeByte |= CMMQS_QSB_SEVERAL_ENGINES;
  const ULONG entries = count < CMMQS_QUEUE_ENGINES ? count : CMMQS_QUEUE_ENGINES;
  for (ULONG i = 0; i < entries; ++i) {
    const ULONG* d = request + form.firstOffset / 4 + 16 * i;
    if (!d[0]) {
      if (form.announces && server->syncCount) AnnounceEngine(i, server, nullptr);
      continue;
    }
    if (d[0] == server->engineIds[0]) {
      ulCmmqsChipCall(primary, kChipStartRing);
      SetQueuesStarted(&primary->engineQueues, 1);
      continue;
    }
    if (i == 0 || primary->linked[i]) continue;
    CmmqsChip* engine = pCmmqsCreateLinkedEngine(device, d, i);
    if (!engine) return 0;  // the engines linked so far stay
    primary->linked[i] = engine;
    server->engines[i] = engine;
    server->engineIds[i] = d[0];
    ulCmmqsChipCall(engine, kChipStartRing);
    if (form.announces && server->syncCount) AnnounceEngine(i, server, engine);
  }
  vCmmqsQueueServerFlush(server);
  return 1;
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsProc53(CmmqsDevice* device, const ULONG* request) {
  return linkEngines(device, request, kLink53);
}

ULONG CMMQS_PROC ulCmmqsProc107(CmmqsQueueServer* server, const ULONG* request) {
  return server ? linkEngines(server->header.device, request, kLink107) : 0;
}

ULONG CMMQS_PROC ulCmmqsProc54(CmmqsContext* context, ULONG* record) {
  CmmqsQueueServer* server = serverOfContext(context);
  CmmqsDevice* device = context ? context->device : nullptr;
  if (!server || !record || record[0] < 40 || !device->chip) return 0;
  CmmqsChip* primary = device->chip;
  ULONG start[kStartRecordBytes / 4] = {kStartRecordBytes};
  start[1] = server->engineIds[0];
  start[8] = primary->ring ? 1 : 0;  // the primary engine's answer: whether its ring exists
  ulCmmqsMiniportRequest(&device->miniport, kStartFunction, start, sizeof start, nullptr, 0);
  if (!server->engineIds[0]) server->engineIds[0] = device->creationValue;
  if (!server->engines[0]) server->engines[0] = primary;
  if (!bCmmqsStartServer(server)) return 0;
  record[1] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(server));
  record[3] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(&primary->state));
  record[5] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(primary->writeBack));
  record[7] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(&server->flags));
  record[9] = static_cast<ULONG>(ulCmmqsChipCall(primary, kChipGetMicrocodeInfo));
  return 1;
}

void RetireAllQueues(CmmqsEngineQueueList* list) {
  for (CmmqsQueue* q = list ? list->first : nullptr; q; q = q->next) q->SetSubmitTimestamp(kMaxTimestamp);
}

void ResyncQueues(CmmqsEngineQueueList* list) {
  for (CmmqsQueue* q = list ? list->first : nullptr; q; q = q->next)
    q->SetSubmitTimestamp(q->GetTimestampRecord()->issued);
}

void AnnounceEngine(ULONG index, CmmqsQueueServer* server, CmmqsChip* engine) {
  const CmmqsEngineNotification* n = server ? server->notification : nullptr;
  if (!n || !n->enter || !n->leave || !n->announceEngine || !n->announceDrmdma || !n->user) return;
  const ULONG primaryId = server->engineIds[0];
  ULONG record[5] = {};
  const ULONG slot = 1 + (index < CMMQS_QUEUE_ENGINES ? index : 0);
  n->enter(n->user, 0);
  if (engine) {
    record[slot] = static_cast<ULONG>(engine->writeBackGpuAddress);
    n->announceEngine(n->user, primaryId, server->engineIds[index < CMMQS_QUEUE_ENGINES ? index : 0], record);
    if (CmmqsQueue* drmdma = FindQueue(&engine->engineQueues, CMMQS_QUEUE_DRMDMA)) {
      record[slot] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(drmdma->GetRetiredTimestamp()));
      n->announceDrmdma(n->user, primaryId, server->engineIds[index < CMMQS_QUEUE_ENGINES ? index : 0], record);
    }
  } else {
    record[slot] = 1;
    n->announceEngine(n->user, primaryId, 0, record);
    n->announceDrmdma(n->user, primaryId, 0, record);
  }
  n->leave(n->user, 0);
}

void HaltEngines(CmmqsQueueServer* server) {
  if (!server || server->halted) return;
  server->halted = 1;
  eachEngine(server, [&](CmmqsChip* engine, ULONG i) {
    AnnounceEngine(i, server, nullptr);
    // The device still has the engine, so recovery may bring it back.
    engine->state = (engine->state & ~kEngineRunning) & ~kEngineDown;
    setRetired(engine, kMaxTimestamp);
    RetireAllQueues(&engine->engineQueues);
    for (CmmqsQueue* q = engine->engineQueues.first; q; q = q->next) q->active = q->started = 0;
  });
}

// Procedure 17's stop of one engine's work: the server halts (once), so every waiter returns and
// no submission reaches an engine that no longer runs; recovery brings the engines back.
void vCmmqsStopEngineWork(CmmqsQueueServer* server, ULONG engine) {
  if (!server || engine >= CMMQS_QUEUE_ENGINES || !server->engines[engine]) return;
  HaltEngines(server);
}

void vCmmqsRebindEngineSurface(CmmqsChip* engine, const CmmqsSurface* surface, ULONG index) {
  if (!engine) return;
  engine->reboundSurface = surface;
  engine->reboundIndex = index;
}

namespace {

constexpr ULONG kContextPrimaryElement = 2;
constexpr ULONG kSurfaceKeepsBinding = 1u << 3;

// The surface that display `index`'s current context names, unless it asks to be left alone.
CmmqsSurface* displaySurfaceToRebind(CmmqsDevice* device, ULONG index) {
  CmmqsContextList* list = device->contextList;
  if (!index || index >= CMMQS_CONTEXT_SLOTS || !list || !list->slots[index] || !device->surfaceManager) return nullptr;
  const ULONG handle = list->slots[index]->values[kContextPrimaryElement];
  auto* s = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&device->surfaceManager->surfaces, handle));
  return s && !(s->flags & kSurfaceKeepsBinding) ? s : nullptr;
}

}  // namespace

void RecoverEngines(CmmqsQueueServer* server, ULONG viewIndex) {
  if (!server || !server->header.device) return;
  CmmqsDevice* device = server->header.device;
  if (CmmqsSurface* s = displaySurfaceToRebind(device, viewIndex))
    eachEngine(server, [&](CmmqsChip* engine, ULONG) { vCmmqsRebindEngineSurface(engine, s, viewIndex); });
  eachDeviceEngine(peerDevice(device), vCmmqsResetChipEngineState);
  if (!server->halted) return;
  server->halted = 0;
  bool down = false;
  const LONGLONG issued = server->timestamps.counter;
  // The device hears of each restart when it asked for engine-reset notices.
  const bool notices = server->noticeByte & CMMQS_QSB_NOTIFICATIONS;
  eachEngine(server, [&](CmmqsChip* engine, ULONG) {
    if (engine->state & kEngineDown) {
      down = true;
      return;
    }
    if (notices) vCmmqsChipNotifyEngineState(device, kResetStarting);
    if (ulCmmqsChipCall(engine, kChipStartRing)) {
      // Everything issued before the halt counts as retired.
      setRetired(engine, issued);
      engine->state |= kEngineRunning;
      if (notices) vCmmqsChipNotifyEngineState(device, kResetSucceeded);
    } else {
      setRetired(engine, kMaxTimestamp);
      engine->state |= kEngineDown;
      down = true;
    }
    if (notices) vCmmqsChipNotifyEngineState(device, kResetFinished);
  });
  if (down) {
    server->halted = 1;
    eachEngine(server, [](CmmqsChip* engine, ULONG) {
      engine->state &= ~kEngineRunning;
      RetireAllQueues(&engine->engineQueues);
    });
    return;
  }
  CmmqsChip* primary = server->header.device->chip;
  ResyncQueues(&primary->engineQueues);
  vCmmqsQueueServerFlush(server);
}

bool TimestampPassed(CmmqsChip* engine, LONGLONG timestamp, ULONG ringFlags) {
  if (!engine) return false;
  // One ring on these boards: the high-priority ring's retired copy is the normal one.
  if (!(ringFlags & (kNormalRing | kHighRing))) return false;
  return llCmmqsChipRetiredTimestamp(engine) >= timestamp;
}

bool WithinThrottle(CmmqsChip* engine, ULONG count, LONGLONG timestamp) {
  if (!engine) return false;
  CmmqsQueueServer* server = engine->header.device ? engine->header.device->queueServer : nullptr;
  LONGLONG distance = timestamp - llCmmqsChipRetiredTimestamp(engine);
  bool highPriority = server && !(server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES) && (server->highPriorityEnable & 1) &&
                      bCmmqsHighPriorityQueueCreated(server);
  // High-priority submissions count in steps of 100.
  return distance <= static_cast<LONGLONG>(highPriority ? 100ll * count : count);
}

ULONG CMMQS_PROC ulCmmqsProc46(CmmqsQueueServer* server) {
  if (!server) return 0;
  vCmmqsQueueServerFlush(server);
  eachEngine(server, [](CmmqsChip* engine, ULONG) { KickAndReclaim(&engine->engineQueues); });
  return 0;
}

ULONG CMMQS_PROC vCmmqsNop2(CmmqsContext*, const void*) { return 0; }

ULONG CMMQS_PROC ulCmmqsProc52(CmmqsContext* context, ULONG on) {
  CmmqsQueueServer* server = serverOfContext(context);
  if (!server) return 0;
  server->submissionState[0] = on ? server->pinnedSubmission : 0;
  return 0;
}

ULONG CMMQS_PROC ulCmmqsProc55(CmmqsContext* context) {
  CmmqsQueueServer* server = serverOfContext(context);
  if (!server || (server->noticeByte & kNoViewChecks)) return 0;
  for (CmmqsQueueList* l = server->firstList; l; l = l->next)
    if (l->stateFlags & CMMQS_QL_MAPPED) l->stateFlags |= kViewCheckPending;
  return 0;
}

ULONG CMMQS_PROC ulCmmqsProc58(CmmqsQueueServer* server) {
  if (!server) return 0;
  if (server->halted) return server->halted;
  const BYTE option = server->idleOption;
  server->idleOption = 0;
  bool idle = true;
  eachEngine(server, [&](CmmqsChip* engine, ULONG) { idle = bCmmqsChipWaitIdle(engine, false) && idle; });
  server->idleOption = option;
  return idle ? 1 : 0;
}

ULONG CMMQS_PROC ulCmmqsProc61(CmmqsDevice* device, const void* request, const ULONG* record, ULONG flag) {
  CmmqsQueueServer* server = serverOfDevice(device);
  if (!server || !request || !record || !flag) return 0;
  server->idleOption = (record[152 / 4] & 1) ? static_cast<BYTE>((record[156 / 4] >> 5) & 1) : 0;
  return 0;
}

ULONG CMMQS_PROC ulCmmqsProc100(CmmqsContext* context) {
  CmmqsQueueServer* server = serverOfContext(context);
  if (!server || (server->noticeByte & kNoWindowUpdates)) return 0;
  for (CmmqsQueueList* l = server->firstList; l; l = l->next)
    if (l->stateFlags & kListOpenedForClient) l->stateFlags |= kListConditionPending;
  return 0;
}

// --- Ring operations forwarded to the primary engine ------------------------------------------

namespace {

CmmqsRing* primaryRing(CmmqsQueueServer* server) {
  CmmqsChip* primary = server && server->header.device ? server->header.device->chip : nullptr;
  return primary ? primary->ring : nullptr;
}

// The dword index of a position handed out by the ring, in the view the caller writes (the
// staging copy when there is one).
bool indexInView(const CmmqsRing* ring, const ULONG* at, ULONG* index) {
  const ULONG* view = ring->staging ? ring->staging : ring->base;
  if (!view || at < view || at > view + ring->sizeDwords) return false;
  *index = static_cast<ULONG>(at - view);
  return true;
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsProc56(CmmqsQueueServer* server, ULONG dwords, ULONG** position) {
  CmmqsRing* ring = primaryRing(server);
  if (position) *position = nullptr;
  // A count the ring cannot hold would wrap the reservation's arithmetic.
  if (!ring || dwords == 0 || dwords >= ring->sizeDwords) return 0;
  CmmqsChip* primary = ring->chip;
  // The deferred operation runs again with the next commit.
  if (primary->state & CMMQS_CHIP_DEFERRED_DONE)
    primary->state = (primary->state & ~CMMQS_CHIP_DEFERRED_DONE) | CMMQS_CHIP_DEFERRED;
  ULONG* at = pCmmqsRingReserve(ring, dwords);
  if (position) *position = at;
  return static_cast<ULONG>(reinterpret_cast<uintptr_t>(at));
}

ULONG CMMQS_PROC ulCmmqsProc59(CmmqsQueueServer* server) {
  CmmqsRing* ring = primaryRing(server);
  if (!ring) return 0;
  vCmmqsRingReset(ring);
  return 0;
}

ULONG CMMQS_PROC ulCmmqsProc60(CmmqsQueueServer* server, ULONG* end) {
  CmmqsRing* ring = primaryRing(server);
  if (!ring || !ring->writeBack) return CMMQS_QS_BAD_ARGUMENT;
  ring->chip->lastQueueList = nullptr;
  // The caller's end must lie within what it reserved; anything else would publish words the
  // caller never wrote, or run the write index past the ring.
  ULONG first = 0, last = 0;
  const ULONG* from = ring->staging ? ring->staging + (ring->writePosition - ring->base) : ring->writePosition;
  if (!indexInView(ring, from, &first) || !indexInView(ring, end, &last) || last < first ||
      last - first > ring->pending) {
    vCmmqsRingReset(ring);
    return CMMQS_QS_BAD_ARGUMENT;
  }
  return ulCmmqsRingSubmit(ring, end, false);
}

// --- Placement change (procedure 16) ---------------------------------------------------------

void vCmmqsPauseEngine(CmmqsChip* engine, ULONG resume) {
  if (!engine) return;
  if (resume) {
    engine->paused = 0;
    return;
  }
  // Nothing may still fetch from memory about to move.
  if (engine->ring) ulCmmqsChipCall(engine, kChipWaitIdle, 1);
  engine->paused = 1;
}

namespace {

constexpr ULONG kPlacementRequestMinimum = 20;
constexpr ULONG kKeepsDeviceFlagWords = 1u << 4 | 1u << 10;
constexpr ULONG kFlagWordsWhileMoving = 0xFD;
constexpr ULONG kChangeToFirst = 7, kChangeToSecond = 8;  // flags bits 0 and 3
constexpr ULONG kOfferedAlways = CMMQS_POOL_FRAME_BUFFER;
constexpr ULONG kOfferedByBit0 = 0, kOfferedByBit3 = 5;

// The locations the memory manager offers now: the Frame Buffer, and AGP and PCI GART when its
// availability word lets them be used.
bool offered(const CmmqsMemoryManager* manager, ULONG location) {
  if (location == kOfferedAlways) return true;
  if (location == kOfferedByBit0) return manager->availability & 1u;
  if (location == kOfferedByBit3) return manager->availability & 1u << 3;
  return false;
}

bool onlyFrameBufferOffered(const CmmqsMemoryManager* manager) { return !(manager->availability & (1u | 1u << 3)); }

bool mustMove(const CmmqsMemoryManager* manager, ULONG where, ULONG configured) {
  if (offered(manager, where) && offered(manager, configured)) return false;
  if (!offered(manager, configured) && offered(manager, where)) return false;
  if (where == kOfferedAlways && onlyFrameBufferOffered(manager)) return false;
  return true;
}

bool heapIdle(const CmmqsHeap* heap) { return !heap->pendingList.links.first && !heap->usedList.links.first; }

// The command-buffer heap leaves only when nothing in it is in use; deferred blocks are reclaimed
// first, and a heap that still holds work stays where it is.
bool releaseCommandHeapWhenIdle(CmmqsQueueServer* server) {
  CmmqsHeap* heap = server->commandBuffers;
  if (!heapIdle(heap)) {
    const LONGLONG retired = llCmmqsChipRetiredTimestamp(server->header.device->chip);
    if (!bCmmqsHeapRetire(heap, retired, retired) || !heapIdle(heap)) return false;
  }
  vCmmqsQueueServerReleaseCommandHeap(server);
  return true;
}

// The multimedia queues' heaps go with the ring: the lists' buffers in them are given up first
// (the engine is idle) and the lists look the heaps up again on next use.
void releaseRingMemory(CmmqsQueueServer* server, CmmqsChip* engine) {
  for (CmmqsQueueList* list = server->firstList; list; list = list->next) {
    vCmmqsFreeListMmBuffers(server, list);
    std::memset(list->mmHeapCpu, 0, sizeof list->mmHeapCpu);
  }
  ReleaseQueueMemory(&engine->engineQueues);
  engine->engineQueues.started = 0;
  if (engine->ringBlock.block) vCmmqsFreeEngineBuffer(engine);
  if (engine->ring) engine->ring->base = nullptr;
}

// Lists see the command-buffer heap where it now lies.
void rebindListViews(CmmqsQueueServer* server) {
  const ULONG cpu = server->commandBuffers ? server->commandBuffers->cpuAddress : 0;
  for (CmmqsQueueList* list = server->firstList; list; list = list->next) list->heapCpu = cpu;
}

void moveEngineMemory(CmmqsDevice* device, bool ring, bool heap) {
  CmmqsQueueServer* server = device->queueServer;
  CmmqsChip* primary = device->chip;
  vCmmqsPauseEngine(primary, 0);
  if (ring) releaseRingMemory(server, primary);
  bool heapReleased = heap && releaseCommandHeapWhenIdle(server);
  if (ring || heapReleased) {
    ULONG saved[7];
    std::memcpy(saved, server->submissionState, sizeof saved);
    const BYTE ready = primary->ready;
    primary->ready = 0;
    if (ring && !primary->ringBlock.block) bCmmqsChipPlaceRing(primary);
    if (bCmmqsQueueServerSetUpCommandHeap(server, device->settings.QSindirectBufferSizeBytes)) {
      std::memcpy(server->submissionState, saved, sizeof saved);
      rebindListViews(server);
      ulCmmqsChipCall(primary, kChipStartRing);
      primary->ready = ready;
    }
  }
  vCmmqsPauseEngine(primary, 1);
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsProc16(ULONG* request) {
  if (!request || request[0] < kPlacementRequestMinimum) return CMMQS_QS_BAD_ARGUMENT;
  auto* device = reinterpret_cast<CmmqsDevice*>(static_cast<ULONG_PTR>(request[1]));
  if (!bCmmqsIsDeviceRecord(device) || !device->queueServer || !device->memoryManager) return CMMQS_QS_BAD_ARGUMENT;
  CmmqsSurface* surface = nullptr;
  if (request[2]) {
    surface = pCmmqsKnownSurface(device, reinterpret_cast<const void*>(static_cast<ULONG_PTR>(request[2])));
    if (!surface) return CMMQS_QS_BAD_ARGUMENT;
  }
  const ULONG flags = request[3];
  CmmqsQueueServer* server = device->queueServer;
  CmmqsMemoryManager* manager = device->memoryManager;
  CmmqsChip* primary = device->chip;

  bool moveRing = false, moveHeap = false;
  if (surface && manager->initialised) {
    moveRing = primary && primary->ringBlock.block &&
               mustMove(manager, primary->ringBlock.heap->attribute, device->settings.QSringBufferLocation);
    moveHeap = server->commandBuffers &&
               mustMove(manager, server->commandBuffers->attribute, device->settings.QSindirectBufferLocation);
  }
  if (flags & kKeepsDeviceFlagWords) {
    server->flags = device->queueFlagWords[0];
    server->options = device->queueFlagWords[1];
  } else {
    server->flags |= kFlagWordsWhileMoving;
  }
  if (primary && primary->ring) ulCmmqsChipCall(primary, kChipRefreshReadPointer);
  if (moveRing || moveHeap) moveEngineMemory(device, moveRing, moveHeap);
  if (!surface) return CMMQS_QS_DONE;

  manager->placementChange = flags & 1u ? kChangeToFirst : flags & 1u << 3 ? kChangeToSecond : 0;
  if (primary) ulCmmqsChipCall(primary, kChipCheckRingPlacement);
  request[4] = surface->main.block ? 1 : 0;
  return CMMQS_QS_DONE;
}

// --- Engine operations by flags (procedure 63) -----------------------------------------------

namespace {

constexpr ULONG kOpFlushHostPath = 1u << 0, kOpCacheFlush = 1u << 1, kOpWaitIdle = 1u << 2;
constexpr ULONG kOpNoCrossEngineRun = 1u << 6;

void runSelected(CmmqsChip* engine, ULONG flags) {
  if (flags & kOpFlushHostPath) ulCmmqsChipCall(engine, kChipFlushHostPath);
  if (flags & kOpCacheFlush) ulCmmqsChipCall(engine, kChipWriteCacheFlush);
  // What was written goes to the processor before anyone waits for it.
  if (flags & (kOpFlushHostPath | kOpCacheFlush)) ulCmmqsRingSubmit(engine->ring, engine->ring->writePosition, false);
  if (flags & kOpWaitIdle) ulCmmqsChipCall(engine, kChipWaitIdle, 1);
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsProc63(CmmqsContext* context, ULONG flags) {
  CmmqsQueueServer* server = serverOfContext(context);
  // Nothing reaches an engine that cannot take work, nor one whose server is halted.
  if (!server || server->halted || !bCmmqsQueueEngineRunning(server)) return flags & 0xFF;
  ULONG handled = 0;
  eachEngine(server, [&](CmmqsChip* engine, ULONG i) {
    if (!engine->ring || !engine->ring->base) return;
    runSelected(engine, flags);
    handled |= 1u << i;
  });
  // A flush that waited on every engine lets the primary engine run what crosses between them.
  const ULONG both = kOpFlushHostPath | kOpWaitIdle;
  if ((flags & both) == both && !(flags & kOpNoCrossEngineRun))
    ulCmmqsChipCall(server->header.device->chip, kChipRunCrossGpuStreams, handled);
  return flags & 0xFF;
}

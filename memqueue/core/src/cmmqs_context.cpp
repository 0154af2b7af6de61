// Opening, making current, handing over and closing contexts: the device is created by the first
// open on its slot and destroyed with its last context.
#include "cmmqs_context.h"
#include "cmmqs_queue_server.h"

#include "cmmqs_binding.h"
#include "cmmqs_lock.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"

namespace {

constexpr ULONG kContextUsage = 0x89;
constexpr ULONG kKindRebound = 7;
// Set while a display driver object goes, so that the queue server holds its work for it.
constexpr ULONG kQsFlagsDriverObjectGoing = 0x10 | 0x40;
constexpr ULONG kQueueListFlagRebound = 1u << 1;

CmmqsContext* newContext(CmmqsDevice* device) {
  CmmqsMemHandle memory{};
  auto* context = static_cast<CmmqsContext*>(pvCmmqsHeapAlloc(device->memoryManager, sizeof(CmmqsContext), kContextUsage, &memory));
  if (!context) return nullptr;
  context->memory = memory;
  context->memoryManager = device->memoryManager;
  context->device = device;
  return context;
}

void freeContext(CmmqsContext* context) {
  CmmqsMemHandle memory = context->memory;
  vCmmqsHeapFree(&memory);
}

bool onList(const CmmqsContextList* list, const CmmqsContext* context) {
  for (void* e = list->contexts.first; e; e = CmmqsContextLinks::next(e))
    if (e == context) return true;
  return false;
}

// The window follows the number of current displays once the device has started: it is raised
// when both displays have a context and lowered when one of them goes.
void followDisplayCount(CmmqsDevice* device, ULONG before) {
  ULONG after = ulCmmqsCurrentDisplays(device->contextList);
  if (!device->started || !device->deviceLock) return;
  if (before < 2 && after == 2) vCmmqsLockWindowRaise(device->deviceLock);
  if (before == 2 && after < 2) vCmmqsLockWindowLower(device->deviceLock);
}

// A context of another device, or one already gone, is not touched.
bool belongs(const CmmqsDevice* device, const CmmqsContext* context) {
  return device && context && device->contextList && context->device == device && onList(device->contextList, context);
}

void destroyContext(CmmqsDevice* device, CmmqsContext* context) {
  CmmqsContextList* list = device->contextList;
  if (list->slots[1] == context || list->slots[2] == context) ulCmmqsHandOverContext(device, context);
  CmmqsContextLinks::Unlink(&list->contexts, context);
  for (CmmqsContext*& slot : list->slots)
    if (slot == context) slot = nullptr;
  vCmmqsReleaseContextSurfaces(device->surfaceManager, context);
  // Its queue lists go with it: a later context at the same address must not find them.
  vCmmqsDestroyContextQueueLists(device->queueServer, context);
  if (CmmqsClient* client = pCmmqsContextClient(context)) vCmmqsDestroyClient(client, context);
  context->values[CMMQS_CTX_CLIENT] = 0;
  freeContext(context);
}

}  // namespace

CmmqsContextList* pCmmqsCreateContextList(CmmqsDevice* device) {
  return pCmmqsNewObject<CmmqsContextList>(device, device->memoryManager, CMMQS_KIND_CONTEXT_LIST, nullptr);
}

void vCmmqsDestroyContextList(CmmqsContextList* list) {
  if (!list) return;
  // Contexts that the display driver never closed go with the list.
  while (list->contexts.first) {
    auto* context = static_cast<CmmqsContext*>(list->contexts.first);
    CmmqsContextLinks::Unlink(&list->contexts, context);
    freeContext(context);
  }
  vCmmqsDeleteObject(list);
}

ULONG ulCmmqsCurrentDisplays(const CmmqsContextList* list) {
  return list ? (list->slots[1] ? 1u : 0u) + (list->slots[2] ? 1u : 0u) : 0;
}

CmmqsContext* pCmmqsPickContext(const CmmqsContextList* list, ULONG kind) {
  if (!list) return nullptr;
  CmmqsContext* first = kind == 1 ? list->slots[1] : list->slots[2];
  CmmqsContext* second = kind == 1 ? list->slots[2] : list->slots[1];
  if (first) return first;
  if (second) return second;
  return kind == 2 ? list->slots[5] : list->slots[4];
}

void vCmmqsLeaveDisplay(CmmqsDevice* device, CmmqsContext* context) {
  CmmqsContextList* list = device->contextList;
  ULONG d = context->displayIndex;
  if (d == 0 || d > 2 || list->slots[d] != context) return;
  ULONG before = ulCmmqsCurrentDisplays(list);
  list->slots[d + 3] = context;
  list->slots[d] = nullptr;
  followDisplayCount(device, before);
}

BOOL CMMQS_PROC ulCmmqsOpenContext(CmmqsOpenRequest* request) {
  if (!request || !request->deviceSlot) return FALSE;
  request->context = nullptr;
  if (!*request->deviceSlot && !bCmmqsCreateDevice(request)) return FALSE;
  CmmqsDevice* device = *request->deviceSlot;

  CmmqsContext* context = newContext(device);
  if (!context) return FALSE;
  CmmqsContextLinks::Append(&device->contextList->contexts, context);
  for (ULONG i = 0; i < 4; ++i) context->values[9 + i] = request->values9to12[i];
  context->values[15] = request->value15;
  context->values[16] = request->value16;
  request->context = context;
  // Kept for the display driver's readers; the image's own lock calls take the device's lock.
  g_pCmmqsCurrentLock = device->deviceLock;
  return TRUE;
}

ULONG CMMQS_PROC ulCmmqsMakeContextCurrent(CmmqsDevice* device, CmmqsContext* context) {
  if (!belongs(device, context)) return 0;
  CmmqsContextList* list = device->contextList;
  ULONG d = context->displayIndex;
  if (d >= CMMQS_CONTEXT_SLOTS) return 0;
  ULONG before = ulCmmqsCurrentDisplays(list);
  CmmqsContext* p = list->slots[d];
  if (p && p != context) {
    ULONG e = p->displayIndex;
    if (e > 0 && e <= 2 && list->slots[e] == p) {
      list->slots[e + 3] = p;
      list->slots[e] = nullptr;
    }
  }
  list->slots[d] = context;
  followDisplayCount(device, before);
  return 1;
}

namespace {

// A kind-7 client's binding B goes over to a device-owned replacement B', with B's heap-view
// record, so the display's mappings outlive the process that made them; every later kind-7 client
// on B follows it and becomes kind 0.
void rebindKind7(CmmqsDevice* device, CmmqsContext* context, CmmqsClient* first) {
  CmmqsClientTable* table = device->clientTable;
  CmmqsProcessBinding* b = first->binding;
  CmmqsProcessBinding* replacement = pCmmqsReplaceBinding(table, b);
  if (!replacement) return;
  replacement->deviceOwned = 1;
  if (CmmqsHeapView* view = b->heapViewRecord) {
    vCmmqsSetHeapViewRecord(replacement, view);
    view->binding = replacement;
  }
  replacement->secondRefs = b->secondRefs;
  vCmmqsSetHeapViewRecord(b, nullptr);
  b->secondRefs = 0;
  bool noDriverObject = false;
  for (void* e = first; e; e = CmmqsClientLinks::next(e)) {
    auto* c = static_cast<CmmqsClient*>(e);
    if (c->kind != kKindRebound || c->binding != b) continue;
    noDriverObject |= (c->flags & CMMQS_OPEN_NO_DRIVER_OBJECT) != 0;
    c->binding = replacement;
    --b->clients;
    ++replacement->clients;
    c->kind = 0;
  }
  if (!noDriverObject && !replacement->driverObject) bCmmqsBindDriverObject(replacement, context);
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsHandOverContext(CmmqsDevice* device, CmmqsContext* context) {
  if (!belongs(device, context)) return 0;
  vCmmqsLeaveDisplay(device, context);
  CmmqsClientTable* table = device->clientTable;
  if (!table) return 1;
  ULONG d = context->displayIndex;
  for (void* e = table->list.first; e; e = CmmqsClientLinks::next(e)) {
    auto* c = static_cast<CmmqsClient*>(e);
    if (c->kind == kKindRebound && c->displayIndex == d && c->binding && c->binding != table->defaultBinding)
      rebindKind7(device, context, c);
  }
  return 1;
}

ULONG CMMQS_PROC ulCmmqsReleaseClientDriverObjects(CmmqsDevice* device, CmmqsContext* a, CmmqsContext* b) {
  if (!belongs(device, a) || !belongs(device, b) || a == b || !device->clientTable) return 0;
  CmmqsClientTable* table = device->clientTable;
  CmmqsQueueServer* server = device->queueServer;
  CmmqsRecursiveLock* lock = device->deviceLock;
  for (void* e = table->list.first; e; e = CmmqsClientLinks::next(e)) {
    auto* c = static_cast<CmmqsClient*>(e);
    CmmqsProcessBinding* binding = c->binding;
    if (c->displayIndex != a->displayIndex || !binding || !binding->driverObject || binding->deviceOwned) continue;
    BOOL kind = lock ? bCmmqsLockEnterExclusive(lock, CMMQS_MARK_DRIVER_OBJECT_CLEANUP) : FALSE;
    ULONG before = server ? server->flags : 0;
    if (server) server->flags |= kQsFlagsDriverObjectGoing;
    // Without the callback: the binding and its clients stay, only the object is made again.
    BOOL deleted = EngDeleteDriverObj(binding->driverObject, FALSE, FALSE);
    if (server) server->flags = (server->flags & ~kQsFlagsDriverObjectGoing) | (before & kQsFlagsDriverObjectGoing);
    if (lock) vCmmqsLockLeaveExclusive(lock, CMMQS_MARK_DRIVER_OBJECT_CLEANUP, kind);
    if (!deleted) continue;
    binding->driverObject = nullptr;
    binding->needsDriverObject = 1;
    pCmmqsLookupClient(table, c->handle, b, CmmqsCallPath::kernel);
  }
  vCmmqsClearQueueListFlags(server, a->displayIndex, kQueueListFlagRebound);
  vCmmqsUpdateDisplaySurfaceFlags(server, a->displayIndex);
  return 0;
}

ULONG CMMQS_PROC ulCmmqsDestroyContext(CmmqsDevice* device, CmmqsContext* context) {
  if (!belongs(device, context)) return 0;
  destroyContext(device, context);
  return 1;
}

ULONG CMMQS_PROC ulCmmqsCloseContext(CmmqsDevice* device, CmmqsContext* context) {
  if (!device || !device->contextList) return 0;
  CmmqsList& contexts = device->contextList->contexts;
  bool mine = belongs(device, context);
  bool others = contexts.count > (mine ? 1u : 0u);
  if (others) {
    if (mine) destroyContext(device, context);
    return 0;
  }
  if (mine) destroyContext(device, context);
  vCmmqsTeardownDevice(device, nullptr);
  device->ops->destroy(device, CMMQS_DESTROY_FREE);
  return 1;
}

// Clients of the memory manager: open, close, destroy, look-up with the owner check, and the
// engines' resource ids.
#include "cmmqs_client.h"
#include "cmmqs_client_items.h"
#include "cmmqs_process_cleanup.h"

#include "cmmqs_binding.h"
#include "cmmqs_parts.h"
#include "cmmqs_resource_providers.h"
#include "cmmqs_surface_ops.h"
#include "memqueue/cmmqs_status.h"

namespace {

constexpr ULONG kSubkindKind4 = 4;
// The client record, grown by its item list.
constexpr ULONG kClientSize = sizeof(CmmqsClient) > 128 ? sizeof(CmmqsClient) : 128;
// createClient allocates kind-4 clients with the literal size 160. If the record grew past that,
// its last fields would lie outside the block, so the build stops here instead.
static_assert(sizeof(CmmqsClient) <= 160, "kind-4 clients are 160 bytes");

ULONG subkindOf(ULONG flags) { return (flags >> CMMQS_OPEN_SUBKIND_SHIFT) & 0xF; }
ULONG typeOf(ULONG flags) { return (flags >> CMMQS_OPEN_TYPE_SHIFT) & 0xF; }

// Type 1 stands only with subkind 1 or 10, and type 4 only with subkind 2 or 10; otherwise both
// become type 2, as does type 0. Type 4 with subkind 3 thus ends as type 2, and the remaining
// types pass unchanged.
ULONG normaliseType(ULONG t, ULONG s) {
  if (t == 0) return 2;
  if (t == 1) return s == 1 || s == 10 ? 1 : 2;
  if (t == 4) return s == 2 || s == 10 ? 4 : 2;
  return t;
}

// A requested kind from 1 to 7 wins over the subkind. Otherwise the subkind decides, so subkind 2
// with no request gives kind 5, and a subkind not listed gives no kind.
ULONG kindFor(ULONG requested, ULONG s) {
  if (requested >= 1 && requested <= 7) return requested;
  switch (s) {
    case 1: return 6;
    case 2: return 5;
    case 3: return 1;
    case 4: return 4;
    case 10: return 7;
    default: return CMMQS_CLIENT_KIND_NONE;
  }
}

// With anyDisplay set, the first binding of the process in list order is taken, whatever its
// display.
CmmqsProcessBinding* findBinding(CmmqsClientTable* table, ULONG process, ULONG displayIndex, bool anyDisplay) {
  for (void* e = table->bindings.first; e; e = CmmqsBindingLinks::next(e)) {
    auto* b = static_cast<CmmqsProcessBinding*>(e);
    if (b->process == process && (anyDisplay || b->displayIndex == displayIndex)) return b;
  }
  return nullptr;
}

// The release kind that lowers the count a client of this subkind raised when it was accepted.
ULONG holdKindOf(ULONG subkind) { return subkind == 7 ? 7 : subkind == 8 ? 8 : 1; }

// Gives back one client's hold, and the last one out deletes the binding. The default binding is
// neither counted down nor freed here, since it belongs to the table and goes with it.
void dropBinding(CmmqsClientTable* table, CmmqsProcessBinding* b) {
  if (!b || b == table->defaultBinding || --b->clients > 0) return;
  vCmmqsReleaseBindingRecords(b);
  // The first FALSE stops the engine from calling bCmmqsProcessCleanup for this object; the
  // records were already released just above.
  if (b->driverObject) EngDeleteDriverObj(b->driverObject, FALSE, FALSE);
  CmmqsBindingLinks::Unlink(&table->bindings, b);
  vCmmqsDeleteObject(b);
}

}  // namespace

// Links a binding without counting a client on it: the caller raises the count, as createClient
// does. The set needsDriverObject mark lets a later open or look-up attach the driver object.
CmmqsProcessBinding* pCmmqsAddBinding(CmmqsClientTable* table, ULONG process, ULONG displayIndex) {
  auto* b = pCmmqsNewObject<CmmqsProcessBinding>(table->header.device, table->header.heap, CMMQS_KIND_BINDING, nullptr);
  if (!b) return nullptr;
  b->process = process;
  b->displayIndex = displayIndex;
  b->needsDriverObject = 1;
  CmmqsBindingLinks::Append(&table->bindings, b);
  return b;
}

CmmqsProcessBinding* pCmmqsCreateBinding(CmmqsClientTable* table, ULONG process, const CmmqsContext* context,
                                         bool noDriverObject) {
  CmmqsProcessBinding* b = pCmmqsAddBinding(table, process, context->displayIndex);
  // A binding made without a driver object is still a success, because the mark set by
  // pCmmqsAddBinding stays for a later attempt. Only a failed attempt undoes the binding.
  if (!b || noDriverObject || bCmmqsBindDriverObject(b, context)) return b;
  // Without its driver object the binding would never be cleaned up at the process's end.
  CmmqsBindingLinks::Unlink(&table->bindings, b);
  vCmmqsDeleteObject(b);
  return nullptr;
}

// Adds a fresh binding for the same process and display but leaves the old one linked and its
// clients where they are. The new one has no driver object yet.
CmmqsProcessBinding* pCmmqsReplaceBinding(CmmqsClientTable* table, const CmmqsProcessBinding* old) {
  return table && old ? pCmmqsAddBinding(table, old->process, old->displayIndex) : nullptr;
}

namespace {

// A subkind-2 client of a process takes the place of the process's subkind-7 clients when the
// adapter and the queue server both ask for it and the open does not keep them.
bool replacesSubkind7(const CmmqsDevice* device, ULONG flags, ULONG subkind) {
  const CmmqsQueueServer* server = device->queueServer;
  return subkind == 2 && !(flags & CMMQS_OPEN_KEEP_KIND7) && device->adapterInfo &&
         (device->adapterInfo[1] & (1u << 14)) && server && (server->options & (1u << 5));
}

void destroySubkind7Clients(CmmqsClientTable* table, ULONG process, CmmqsContext* context) {
  for (void* e = table->list.first; e;) {
    auto* c = static_cast<CmmqsClient*>(e);
    // The next link is read before the client can be destroyed, because vCmmqsDestroyClient
    // unlinks and frees it.
    e = CmmqsClientLinks::next(e);
    if (c->subkind == 7 && c->binding && c->binding->process == process) vCmmqsDestroyClient(c, context);
  }
}

// Checks the owner, takes memory and a handle, settles the binding, and puts the client on the
// list only when all of that worked. Each earlier failure undoes what was done and answers null.
CmmqsClient* createClient(CmmqsContext* context, ULONG flags, ULONG process, ULONG requestedKind,
                          ULONG kind7Value, CmmqsCallPath path) {
  CmmqsDevice* device = context->device;
  CmmqsClientTable* table = device->clientTable;
  ULONG caller = ulCmmqsCallingProcess(device);
  ULONG owner = caller;
  if (process != 0) {
    // The named process is turned into its owner and compared with the caller's, so an ordinary
    // open can name only its own process. A process of 0 skips this and means the caller.
    owner = ulCmmqsOwnerOfProcess(device, process);
    // Skipping the process check is the kernel paths' right only.
    bool skip = (flags & CMMQS_OPEN_SKIP_PROCESS_CHECK) && path == CmmqsCallPath::kernel;
    if (!skip && owner != caller) return nullptr;
  }
  ULONG s = subkindOf(flags);
  ULONG t = normaliseType(typeOf(flags), s);
  // The normalised type goes back into the flags, so the flags kept in the client and returned to
  // the opener agree with its type field.
  flags = (flags & ~(0xFu << CMMQS_OPEN_TYPE_SHIFT)) | (t << CMMQS_OPEN_TYPE_SHIFT);
  bCmmqsReleaseLetGoSurfaces(device->surfaceManager, nullptr, 1);

  bool kind4 = s == kSubkindKind4;
  CmmqsMemHandle memory{};
  auto* client = static_cast<CmmqsClient*>(pvCmmqsHeapAlloc(
      device->memoryManager, kind4 ? 160 : kClientSize, kind4 ? CMMQS_KIND_CLIENT_KIND4 : CMMQS_KIND_CLIENT, &memory));
  if (!client) return nullptr;
  // This memory comes straight from the heap, so the header is filled by hand. That has to happen
  // before the first failure path below hands the client to vCmmqsDeleteObject.
  client->header.memory = memory;
  client->header.heap = device->memoryManager;
  client->header.device = device;
  client->kind = CMMQS_CLIENT_KIND_NONE;
  client->subkind = s;
  client->type = t;
  client->flags = flags;
  client->displayIndex = context->displayIndex;
  client->process = owner;
  client->open = 1;
  client->handle = ulCmmqsHandleInsert(&table->clients, client);
  if (!client->handle) {
    vCmmqsDeleteObject(client);
    return nullptr;
  }

  bool bound = true;
  // Types 2 and 4, and type 5 when flagged, share a binding per process; the other types use the
  // table's default binding and raise no count.
  if (t == 2 || t == 4 || (t == 5 && (flags & CMMQS_OPEN_BIND_TYPE5))) {
    // Subkind 2 accepts the process's binding from any display, while the others need one for this
    // context's display.
    CmmqsProcessBinding* b = findBinding(table, owner, context->displayIndex, s == 2);
    if (!b) {
      // The driver object is put off when the open asks for that or when this context is not
      // current; a later look-up may then attach it.
      const bool noObject = (flags & CMMQS_OPEN_NO_DRIVER_OBJECT) || !bCmmqsIsCurrentContext(device, context);
      b = pCmmqsCreateBinding(table, owner, context, noObject);
      // Only the client whose open created the binding carries this mark. vCmmqsDestroyClient
      // tests it before it calls vCmmqsReleaseBinding.
      client->bindingOwned = b ? 1 : 0;
    }
    bound = b != nullptr;
    if (b) {
      // The client is counted before it is accepted, so a refusal can be undone by dropBinding,
      // which also deletes a binding that was made just for this open.
      b->clients++;
      client->binding = b;
      // Type 5 clients are counted on the binding but do not go through acceptance.
      if (t != 5 && !bCmmqsAcceptClient(b, client, process, context)) {
        client->binding = nullptr;
        dropBinding(table, b);
        b = nullptr;
        bound = false;
      }
    }
    if (b) {
      // A binding found for the process gets the driver object it still lacks.
      if (b->needsDriverObject && !(flags & CMMQS_OPEN_NO_DRIVER_OBJECT) && bCmmqsIsCurrentContext(device, context))
        bCmmqsBindDriverObject(b, context);
    }
  } else {
    client->binding = table->defaultBinding;
  }
  if (!bound) {
    // The handle was given out before the binding was known. Its slot must be cleared before the
    // client is freed, or a look-up would return freed memory.
    table->clients.slots[client->handle] = nullptr;
    vCmmqsDeleteObject(client);
    return nullptr;
  }
  // The new client is already counted on its binding at this point, which keeps dropBinding from
  // deleting a binding it shares with the clients destroyed here.
  if (replacesSubkind7(device, flags, s)) destroySubkind7Clients(table, owner, context);
  CmmqsClientLinks::Append(&table->list, client);
  client->kind = kindFor(requestedKind, s);
  if (client->kind == 7) client->kind7Value = kind7Value;
  // Kinds 1, 5 and 6 are announced to the display driver with code 1 here and with code 2 when the
  // client is destroyed.
  if (client->kind == 1 || client->kind == 5 || client->kind == 6) vCmmqsNotifyDisplayDriver(context, 1, client->kind);
  return client;
}

}  // namespace

// Answers false when a driver object already exists, so a binding never gets a second one. The
// binding itself is the object's payload, so it must not be freed before the object is deleted.
bool bCmmqsBindDriverObject(CmmqsProcessBinding* b, const CmmqsContext* context) {
  if (!b || !context || b->driverObject) return false;
  HANDLE device = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(context->values[CMMQS_CTX_GRAPHICS_DEVICE]));
  HANDLE object = EngCreateDriverObj(b, &bCmmqsProcessCleanup, device);
  // A failed creation stores null and leaves needsDriverObject set, so a later look-up can try
  // again.
  vCmmqsSetDriverObject(b, object);
  return object != nullptr;
}

// The all-ones process number stands for the caller.
ULONG ulCmmqsCallingProcess(const CmmqsDevice* device) { return ulCmmqsOwnerOfProcess(device, 0xFFFFFFFFu); }

// Without a miniport routine the number comes back unchanged. The caller then reads as 0xFFFFFFFF,
// and an open that names another process passes the owner check only on the kernel path with the
// skip flag.
ULONG ulCmmqsOwnerOfProcess(const CmmqsDevice* device, ULONG process) {
  const CmmqsMiniportTable& t = device->miniport.table;
  return t.processOwner ? t.processOwner(t.context, process) : process;
}

CmmqsClientTable* pCmmqsCreateClientTable(CmmqsDevice* device) {
  auto* table = pCmmqsNewObject<CmmqsClientTable>(device, device->memoryManager, CMMQS_KIND_CLIENT_TABLE, nullptr);
  if (!table) return nullptr;
  // The handle table is constructed before anything below can fail, because the failure path runs
  // vCmmqsDestroyClientTable, which tears it down.
  vCmmqsHandleTableConstruct(&table->clients);
  table->defaultBinding = pCmmqsNewObject<CmmqsProcessBinding>(device, device->memoryManager, CMMQS_KIND_BINDING, nullptr);
  if (!table->defaultBinding || !bCmmqsCreateHClientTable(&table->clients, device->memoryManager)) {
    vCmmqsDestroyClientTable(table, nullptr);
    return nullptr;
  }
  table->defaultBinding->deviceOwned = 1;
  return table;
}

// Clients go first, because destroying one still uses its binding and its handle slot. The
// bindings, the default binding, the handle table and the table itself follow in that order.
void vCmmqsDestroyClientTable(CmmqsClientTable* table, CmmqsContext* context) {
  if (!table) return;
  while (table->list.first) vCmmqsDestroyClient(static_cast<CmmqsClient*>(table->list.first), context);
  // dropBinding frees a binding only when its last client leaves, so one that no client was
  // counted on, such as a replacement, may still be linked here.
  while (table->bindings.first) {
    auto* b = static_cast<CmmqsProcessBinding*>(table->bindings.first);
    vCmmqsReleaseBindingRecords(b);
    if (b->driverObject) EngDeleteDriverObj(b->driverObject, FALSE, FALSE);
    CmmqsBindingLinks::Unlink(&table->bindings, b);
    vCmmqsDeleteObject(b);
  }
  vCmmqsReleaseBindingRecords(table->defaultBinding);
  vCmmqsDeleteObject(table->defaultBinding);
  vCmmqsHandleTableDestroy(&table->clients);
  vCmmqsDeleteObject(table);
}

// Only slots 1 and 2 of the context list make a context current; a missing device, list or context
// answers false.
bool bCmmqsIsCurrentContext(const CmmqsDevice* device, const CmmqsContext* context) {
  const CmmqsContextList* list = device ? device->contextList : nullptr;
  return list && context && (list->slots[1] == context || list->slots[2] == context);
}

// A null object clears the handle but leaves the needsDriverObject mark as it was, so the binding
// does not pass for complete.
void vCmmqsSetDriverObject(CmmqsProcessBinding* binding, HANDLE driverObject) {
  binding->driverObject = driverObject;
  if (driverObject) binding->needsDriverObject = 0;
}

// A type 5 client opened without the bind flag counts for every process, while one with the flag
// counts only for the process of its binding.
bool bCmmqsProcessHasType5Client(CmmqsClientTable* table, ULONG process) {
  for (void* e = table->list.first; e; e = CmmqsClientLinks::next(e)) {
    auto* c = static_cast<CmmqsClient*>(e);
    if (c->type != 5) continue;
    if (!(c->flags & CMMQS_OPEN_BIND_TYPE5) || (c->binding && c->binding->process == process)) return true;
  }
  return false;
}

// Builds a client without the checks of createClient and without raising the default binding's
// count. It is not put on the client list, so vCmmqsDestroyClientTable does not reach it and its
// creator has to release it with vCmmqsDestroyOwnClient.
CmmqsClient* pCmmqsCreateOwnClient(CmmqsDevice* device, ULONG displayIndex) {
  CmmqsClientTable* table = device ? device->clientTable : nullptr;
  if (!table) return nullptr;
  auto* client = pCmmqsNewObject<CmmqsClient>(device, device->memoryManager, CMMQS_KIND_CLIENT, nullptr);
  if (!client) return nullptr;
  client->subkind = 6;
  client->type = 3;
  client->flags = 0x361;
  client->kind = 0;
  client->displayIndex = displayIndex;
  client->binding = table->defaultBinding;
  client->process = ulCmmqsCallingProcess(device);
  client->open = 1;
  client->handle = ulCmmqsHandleInsert(&table->clients, client);
  if (!client->handle) {
    vCmmqsDeleteObject(client);
    return nullptr;
  }
  return client;
}

// The own client is on no client list: its surfaces go back here, and its slot with the table.
void vCmmqsDestroyOwnClient(CmmqsClient* client, CmmqsSurfaceManager* manager) {
  if (!client) return;
  // The loop always takes the head of the list, so it relies on each release taking the surface
  // off the client's list.
  while (client->surfaces.first)
    g_CmmqsSurfaceManagerOps.releaseSurface(manager, nullptr, static_cast<CmmqsSurface*>(client->surfaces.first));
  CmmqsClientTable* table = client->header.device->clientTable;
  // The slot is cleared only if the handle still leads to this very client, so a slot that now
  // belongs to another client is left alone.
  if (table && client->handle && pvCmmqsHandleLookup(&table->clients, client->handle) == client)
    table->clients.slots[client->handle] = nullptr;
  vCmmqsDeleteObject(client);
}

// Resolves the handle stored in the context itself and makes no owner check, unlike
// pCmmqsLookupClient.
CmmqsClient* pCmmqsContextClient(const CmmqsContext* context) {
  if (!context || !context->device || !context->device->clientTable) return nullptr;
  return static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&context->device->clientTable->clients,
                                                        context->values[CMMQS_CTX_CLIENT]));
}

// Besides finding the client, this may attach the driver object its binding lacks, so it is not a
// pure read.
CmmqsClient* pCmmqsLookupClient(CmmqsClientTable* table, ULONG handle, CmmqsContext* context, CmmqsCallPath path) {
  if (!table || !context) return nullptr;
  auto* client = static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&table->clients, handle));
  if (!client) return nullptr;
  CmmqsDevice* device = context->device;
  ULONG caller = ulCmmqsCallingProcess(device);
  // An escape may reach only clients of its own process; other call paths may use any valid
  // handle.
  if (path == CmmqsCallPath::escape && client->process != caller) return nullptr;
  CmmqsProcessBinding* b = client->binding;
  // The object is created only while the binding's own process is calling through a current
  // context on the client's display, because the engine ties its cleanup to that process. The
  // default binding never gets one.
  if (b && b->needsDriverObject && b != table->defaultBinding && b->process == caller &&
      client->displayIndex == context->displayIndex && bCmmqsIsCurrentContext(device, context))
    bCmmqsBindDriverObject(b, context);
  return client;
}

// Takes the client apart from its contents outwards: surfaces, items and blocks first, then the
// binding, the handle and the list entry. The memory goes last, since the listeners still receive
// the client.
void vCmmqsDestroyClient(CmmqsClient* client, CmmqsContext* context) {
  CmmqsDevice* device = client->header.device;
  CmmqsClientTable* table = device->clientTable;
  CmmqsSurfaceManager* manager = device->surfaceManager;
  client->open = 0;
  bCmmqsRetireDeferred(manager, CMMQS_SHUTDOWN_RETIRE_MASK);
  CmmqsListCursor cursor{};
  // The walk uses a cursor because the body removes the current surface from the list. The End
  // call after the loop must match this Begin, so the loop should not be left by a return.
  for (void* e = CmmqsSurfaceLinks::Begin(&cursor, &client->surfaces); e; e = CmmqsSurfaceLinks::Step(&cursor)) {
    auto* surface = static_cast<CmmqsSurface*>(e);
    // An alias only gives back its surface object, whereas other surfaces go through the manager's
    // full release.
    if (surface->stateByte & CMMQS_STATE_ALIAS) {
      CmmqsSurfaceLinks::Unlink(&client->surfaces, surface);
      vCmmqsReturnSurfaceObject(manager, surface);
    } else {
      manager->header.ops ? static_cast<const CmmqsSurfaceManagerOps*>(manager->header.ops)->releaseSurface(
                                manager, context, surface)
                          : void();
    }
  }
  CmmqsSurfaceLinks::End(&cursor);
  vCmmqsDestroyClientItems(client);
  vCmmqsReleaseClientBlocks(client);
  // Only what accepting the client counted is given back: its subkind picks the count, as there.
  bool counted = client->bindingOwned && (client->type == 2 || client->type == 4) && client->binding;
  // The mark is cleared only after the line above has read it.
  client->bindingOwned = 0;
  if (counted) vCmmqsReleaseBinding(table, client->binding, holdKindOf(client->subkind));
  // A type 5 client with a binding of its own was counted but never accepted, so it skips the
  // release above and only gives up its count here.
  if (client->type == 2 || client->type == 4 || client->binding != table->defaultBinding) dropBinding(table, client->binding);
  client->binding = nullptr;
  if (client->handle) table->clients.slots[client->handle] = nullptr;
  CmmqsClientLinks::Unlink(&table->list, client);
  // The listeners run when the handle no longer resolves and the client is off the list, but its
  // record is still valid to read.
  for (ULONG i = 0; i < CMMQS_CLIENT_LISTENERS; ++i)
    if (table->listeners[i]) table->listeners[i](table->listenerObjects[i], client);
  // The kind is saved because the driver is told only after the client has been freed.
  ULONG kind = client->kind;
  vCmmqsDeleteObject(client);
  if (kind == 1 || kind == 5 || kind == 6) vCmmqsNotifyDisplayDriver(context, 2, kind);
}

// Checks the records before anything is created, hands the work to createClient and fills the
// reply only on success. Records larger than expected are accepted.
ULONG ulCmmqsOpenClientOn(CmmqsContext* context, const CmmqsOpenClientRequest* request,
                          CmmqsOpenClientReply* reply, CmmqsCallPath path) {
  if (!request || request->size < sizeof *request) return CMMQS_BAD_REQUEST;
  if (!reply || reply->size < sizeof *reply) return CMMQS_BAD_REPLY;
  if (!context || !context->device || !context->device->clientTable) return CMMQS_NO_CONTEXT;
  ULONG flags = request->flags;
  if (flags & CMMQS_OPEN_FORBIDDEN) return CMMQS_BAD_FLAGS;
  ULONG s = subkindOf(flags);
  // A kind-7 client carries a routine that the kernel calls at process end: not from an escape.
  bool requestedKind = request->requestedKind >= 1 && request->requestedKind <= 7;
  // Kind 7 can be reached by asking for it or through subkind 10, which kindFor turns into 7 when
  // no valid kind is requested. Both ways are refused, while subkind 10 with a request of 3 passes
  // and becomes kind 3.
  if (path == CmmqsCallPath::escape && (request->requestedKind == 7 || (s == 10 && !requestedKind)))
    return CMMQS_BAD_FLAGS;
  ULONG t = typeOf(flags);
  // The added flag makes createClient give this client a process binding instead of the default
  // one.
  if (t == 5 && s == 2) flags |= CMMQS_OPEN_BIND_TYPE5;
  ULONG process = 0;
  // Types 3 and 5 pass 0, which createClient takes as the caller. The others name a process only
  // if the flag says the field is valid; otherwise they pass all ones, which also resolves to the
  // caller.
  if (t != 3 && t != 5) process = (flags & CMMQS_OPEN_PROCESS_VALID) ? request->process : 0xFFFFFFFFu;
  CmmqsClient* client = createClient(context, flags, process, request->requestedKind, request->kind7Value, path);
  if (!client) return CMMQS_NO_CLIENT;
  // The mark is set before the reply is filled, so the opener sees it in the returned flags.
  client->flags |= CMMQS_OPEN_OPENED;
  reply->size = sizeof *reply;
  reply->flags = client->flags;
  reply->handle = client->handle;
  reply->one = 1;
  return CMMQS_OK;
}

// The look-up applies the owner check, so an escape can't close another process's client: it gets
// the same answer as for an unknown handle.
ULONG ulCmmqsCloseClientOn(CmmqsContext* context, const CmmqsCloseClientRequest* request, CmmqsCallPath path) {
  if (!request || request->size < 32) return CMMQS_BAD_REQUEST;
  if (!context || !context->device) return CMMQS_NO_CONTEXT;
  CmmqsClient* client = pCmmqsLookupClient(context->device->clientTable, request->handle, context, path);
  if (!client) return CMMQS_NO_CLIENT;
  vCmmqsDestroyClient(client, context);
  return CMMQS_OK;
}

ULONG ulCmmqsAllocResourceIdsOn(CmmqsContext* context, CmmqsResourceIdRequest* request, CmmqsCallPath path) {
  if (!request || request->size < sizeof *request) return CMMQS_BAD_REQUEST;
  if (!context || !context->device) return CMMQS_NO_CONTEXT;
  CmmqsClient* client = pCmmqsLookupClient(context->device->clientTable, request->client, context, path);
  if (!client || client->kind > 7) return CMMQS_NO_CLIENT;
  if (!request->ids || request->count > CMMQS_MAX_RESOURCE_IDS) return CMMQS_BAD_REPLY;
  CmmqsQueueServer* server = context->device->queueServer;
  if (!bCmmqsIdKindKnown(server, request->kind)) return CMMQS_NO_ID_KIND;
  // A count of 0 is served as 1, so the id array needs room for at least one entry.
  ULONG count = request->count ? request->count : 1;
  // The free ids are counted before any is taken, so a request for more than are left fails
  // without using some of them up.
  ULONG status = !ProviderExists(server, request->kind)                      ? CMMQS_NO_ID_ENGINE
                 : ulCmmqsFreeProviderIds(server, request->kind) < count ? CMMQS_TOO_FEW_IDS
                                                                            : CMMQS_OK;
  // On failure each requested entry is set to -1, so the caller finds no stale ids in the array.
  for (ULONG i = 0; i < count; ++i)
    request->ids[i] = status == CMMQS_OK ? ProviderAllocate(server, request->kind, client->handle) : -1;
  return status;
}

// An engine that does not exist is no error here: nothing is freed and the answer is still
// success. The outcome of single ids is not reported either.
ULONG ulCmmqsFreeResourceIdsOn(CmmqsContext* context, CmmqsResourceIdRequest* request, CmmqsCallPath path) {
  if (!request || request->size < sizeof *request) return CMMQS_BAD_REQUEST;
  if (!context || !context->device) return CMMQS_NO_CONTEXT;
  CmmqsClient* client = pCmmqsLookupClient(context->device->clientTable, request->client, context, path);
  if (!client || client->kind > 7) return CMMQS_NO_CLIENT;
  if (!request->ids || request->count > CMMQS_MAX_RESOURCE_IDS) return CMMQS_BAD_REQUEST;
  ULONG count = request->count ? request->count : 1;
  CmmqsQueueServer* server = context->device->queueServer;
  // The client's handle goes along with each id, as it did when the id was allocated.
  if (ProviderExists(server, request->kind))
    for (ULONG i = 0; i < count; ++i) ProviderFree(server, request->kind, request->ids[i], client->handle);
  return CMMQS_OK;
}

/*
 * Ends a process's use of the device: its clients go, then the bindings that held its views and
 * mappings, either from a driver object callback or through procedures 42 and 43. A binding
 * carries two reference counts and a client count, and its memory may go only when they are zero,
 * no driver object is attached and it isn't the table's default. The callback takes the device
 * lock, destroys the clients bound to the ending binding, then sweeps the process's device-owned
 * bindings. Procedure 42 finds or opens a client to answer with an address valid in a process, and
 * procedure 43 destroys such a client, leaving the heap view in a device-owned binding for that
 * sweep.
 */
#include "cmmqs_process_cleanup.h"

#include "cmmqs_binding.h"
#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_lock.h"
#include "cmmqs_parts.h"
#include "cmmqs_resource_providers.h"
#include "cmmqs_surface_ops.h"
#include "cmmqs_wait.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Process-end clean-up skips clients with this bit. kProc42BindingFlags contains it (0x11271 &
// 0x1000 is nonzero), kProc42AddressFlags does not.
constexpr ULONG kNoCleanupCallback = 1u << 12;
constexpr ULONG kNotSearchedBy42 = 1u << 20;
constexpr ULONG kProc42AddressFlags = 0xA211;
constexpr ULONG kProc42BindingFlags = 0x11271;

// Compares pointers only and never reads through client, so it may be asked about a client that
// has already been freed.
bool listed(CmmqsClientTable* table, CmmqsClient* client, ULONG handle) {
  return pvCmmqsHandleLookup(&table->clients, handle) == client;
}

bool boundSubkind8(CmmqsClientTable* table, const CmmqsProcessBinding* b) {
  for (void* e = table->list.first; e; e = CmmqsClientLinks::next(e)) {
    auto* c = static_cast<CmmqsClient*>(e);
    if (c->binding == b && c->subkind == 8) return true;
  }
  return false;
}

// A binding can gain a driver object while its own clean-up runs (a kind-7 routine's close looks its
// client up as the ending process): it goes with the binding, or the process end would call it later
// on freed memory.
void destroyBinding(CmmqsClientTable* table, CmmqsProcessBinding* b) {
  // The first FALSE suppresses the clean-up callback, which would otherwise run again for a
  // binding already being destroyed.
  if (b->driverObject) EngDeleteDriverObj(b->driverObject, FALSE, FALSE);
  CmmqsBindingLinks::Unlink(&table->bindings, b);
  vCmmqsDeleteObject(b);
}

// The tracked context of a display: slot 1 or 2, slot 0 for display index 0.
CmmqsContext* trackedContext(CmmqsDevice* device, ULONG displayIndex) {
  CmmqsContextList* list = device->contextList;
  return list && displayIndex <= 2 ? list->slots[displayIndex] : nullptr;
}

// Every id provider gives back the client's ids.
void providersRelease(CmmqsDevice* device, ULONG handle) {
  ProvidersRelease(device->queueServer, handle);
}

CmmqsClient* clientOfProcess(CmmqsClientTable* table, ULONG process, ULONG kind) {
  for (void* e = table->list.first; e; e = CmmqsClientLinks::next(e)) {
    auto* c = static_cast<CmmqsClient*>(e);
    if (c->process == process && c->kind == kind) return c;
  }
  return nullptr;
}

// Reuses the process's client of this kind if there is one; flags matter only when a new client
// has to be opened. Null means the open failed.
CmmqsClient* findOrOpen(CmmqsContext* context, ULONG processHandle, ULONG flags, ULONG kind) {
  CmmqsDevice* device = context->device;
  CmmqsClientTable* table = device->clientTable;
  ULONG process = ulCmmqsOwnerOfProcess(device, processHandle);
  if (CmmqsClient* c = clientOfProcess(table, process, kind)) return c;
  CmmqsOpenClientRequest rq{sizeof rq, flags, processHandle, kind, 0, {}};
  CmmqsOpenClientReply rp{sizeof rp, 0, 0, 0, {}};
  if (ulCmmqsOpenClientOn(context, &rq, &rp, CmmqsCallPath::kernel) != CMMQS_OK) return nullptr;
  return static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&table->clients, rp.handle));
}

ULONG callersAddress(CmmqsContext* context, ULONG processHandle, ULONG surface, ULONG address) {
  CmmqsClient* client = findOrOpen(context, processHandle, kProc42AddressFlags, 6);
  if (!client) return 0;
  CmmqsSurfaceRequest rq{};
  rq.size = sizeof rq;
  rq.client = client->handle;
  rq.surface = surface;
  CmmqsSurfaceDescription d{};
  d.size = sizeof d;
  if (ulCmmqsQuerySurfaceOn(context, &rq, &d, CmmqsCallPath::kernel) != CMMQS_OK) return 0;
  // Carries the offset within the surface over to the CPU mapping: address 0x5100 with
  // secondAddress 0x5000 and cpuAddress 0x9000 gives 0x9100. Address 0 asks for the start of the
  // surface.
  return address ? address + d.cpuAddress - d.secondAddress : d.cpuAddress;
}

}  // namespace

// Kinds 0 and 7 drop a second reference, kind 8 drops none, and other kinds drop a first
// reference. Counts stop at zero, and the teardown below goes by the resulting counts, so a call
// that lowers nothing can still free what is no longer referenced. The caller must not use b
// afterwards, as it may be gone.
void vCmmqsReleaseBinding(CmmqsClientTable* table, CmmqsProcessBinding* b, ULONG kind) {
  if (!table || !b) return;
  if (kind == 0 || kind == 7) {
    if (b->secondRefs) --b->secondRefs;
  } else if (kind != 8) {
    if (b->firstRefs) --b->firstRefs;
  }
  if (b->firstRefs == 0)
    for (ULONG id = 0; id < CMMQS_POOL_TABLE_SIZE; ++id) vCmmqsReleasePoolViews(b, id);
  if (b->secondRefs == 0) vCmmqsDropHeapViewRecord(b);
  if (b->firstRefs || b->secondRefs) return;
  vCmmqsReleaseMappingRecords(b);
  // Clients still pointing at it keep it too; the default binding is the table's own.
  if (b->driverObject || b->clients || b == table->defaultBinding) return;
  // A client of subkind 8 can point here without being included in b->clients, so the list is
  // searched before the memory goes.
  if (kind != 8 && boundSubkind8(table, b)) return;
  destroyBinding(table, b);
}

void vCmmqsReleaseProcessBindings(CmmqsClientTable* table, ULONG process, bool check) {
  if (!table) return;
  CmmqsDevice* device = table->header.device;
  CmmqsListCursor cursor{};
  // The body can free b, so the walk advances through the cursor and not through b's own links.
  for (void* e = CmmqsBindingLinks::Begin(&cursor, &table->bindings); e; e = CmmqsBindingLinks::Step(&cursor)) {
    auto* b = static_cast<CmmqsProcessBinding*>(e);
    if (!b->deviceOwned || b->secondRefs || b == table->defaultBinding) continue;
    // Without check, only bindings of the given process are touched. With it, a binding without a
    // driver object whose process no longer resolves to itself is torn down too, whichever process
    // was passed.
    if (!check || b->driverObject || ulCmmqsOwnerOfProcess(device, b->process) == b->process) {
      // secondRefs is already 0 here, so kind 7 lowers no count; the binding goes only if
      // firstRefs is 0 as well.
      if (b->process == process) vCmmqsReleaseBinding(table, b, 7);
      continue;
    }
    if (b->heapViewRecord) {
      b->heapViewRecord->closing = 1;
      vCmmqsDropHeapViewRecord(b);
    }
    if (!b->clients) destroyBinding(table, b);
  }
  CmmqsBindingLinks::End(&cursor);
}

BOOL APIENTRY bCmmqsProcessCleanup(DRIVEROBJ* driverObject) {
  auto* b = static_cast<CmmqsProcessBinding*>(driverObject ? driverObject->pvObj : nullptr);
  CmmqsDevice* device = b ? b->header.device : nullptr;
  if (!device || !device->clientTable) return TRUE;
  CmmqsRecursiveLock* lock = device->deviceLock;
  // The value from entering must be handed back on leaving. The lock is held over the whole
  // clean-up because it changes the client and binding lists.
  BOOL kind = lock ? bCmmqsLockEnterExclusive(lock, CMMQS_MARK_DRIVER_OBJECT_CLEANUP) : FALSE;
  vCmmqsCleanupBinding(device->clientTable, b);
  if (lock) vCmmqsLockLeaveExclusive(lock, CMMQS_MARK_DRIVER_OBJECT_CLEANUP, kind);
  return TRUE;
}

void vCmmqsCleanupBinding(CmmqsClientTable* table, CmmqsProcessBinding* b) {
  CmmqsDevice* device = table->header.device;
  // Copied now because b may be freed before the final sweep needs it.
  ULONG process = b->process;
  // Cleared first: the driver object is already being cleaned up, so destroyBinding must not
  // delete it again, and a remaining pointer would make vCmmqsReleaseBinding keep the binding.
  b->driverObject = nullptr;
  b->needsDriverObject = 1;
  ++b->clients;  // held while its clients go
  bool handled = false, quiesced = false;
  CmmqsListCursor cursor{};
  for (void* e = CmmqsClientLinks::Begin(&cursor, &table->list); e; e = CmmqsClientLinks::Step(&cursor)) {
    auto* c = static_cast<CmmqsClient*>(e);
    CmmqsContext* tracked = trackedContext(device, c->displayIndex);
    if (!tracked || c->binding != b || (c->flags & kNoCleanupCallback)) continue;
    ULONG handle = c->handle;
    // Only kernel-path opens carry a kind-7 routine.
    if (c->kind == 7 && c->kind7Value) {
      // The routine may close the client itself, so the handle was saved beforehand and c is not
      // read again until listed confirms that the handle still leads to it.
      reinterpret_cast<PFN_CMMQS_KIND7_ROUTINE>(static_cast<ULONG_PTR>(c->kind7Value))(tracked->values[0], handle);
      if (!listed(table, c, handle)) {
        handled = true;
        continue;
      }
    }
    // The chips are quiesced once, before the first client is destroyed, and not at all if there
    // is none to destroy here.
    if (!quiesced) {
      QuiesceAllChips(device->chip);
      quiesced = true;
    }
    providersRelease(device, handle);
    vCmmqsDestroyClient(c, tracked);
    handled = true;
  }
  CmmqsClientLinks::End(&cursor);
  --b->clients;
  // With no client handled, one second reference is dropped here. Otherwise no further count is
  // lowered, and the binding is destroyed only if nothing holds it; a driver object gained
  // meanwhile doesn't keep it, since destroyBinding deletes that too.
  if (!handled) vCmmqsReleaseBinding(table, b, 7);
  else if (!b->clients && !b->firstRefs && !b->secondRefs && b != table->defaultBinding) destroyBinding(table, b);
  vCmmqsReleaseProcessBindings(table, process, false);
}

// Answers in one of three ways: a surface handle gives that surface's address for the process, an
// address alone is first resolved to its surface, and neither gives the process address of the
// heap view. 0 means failure or nothing found.
ULONG CMMQS_PROC ulCmmqsProc42(CmmqsContext* context, ULONG, ULONG address, ULONG surface, ULONG processHandle) {
  if (!context || !context->device || !context->device->clientTable) return 0;
  CmmqsDevice* device = context->device;
  if (surface) return callersAddress(context, processHandle, surface, address);
  if (address) {
    ULONG found = device->surfaceManager ? ulCmmqsFindSurfaceByAddress(device->surfaceManager, address) : 0;
    return found ? callersAddress(context, processHandle, found, address) : 0;
  }
  CmmqsClientTable* table = device->clientTable;
  ULONG process = ulCmmqsOwnerOfProcess(device, processHandle);
  CmmqsQueueServer* server = device->queueServer;
  if (device->chip && (device->chip->caps[1] & (1u << 14)) && server && (server->noticeByte & (1u << 5)) && process) {
    for (void* e = table->list.first; e; e = CmmqsClientLinks::next(e)) {
      auto* c = static_cast<CmmqsClient*>(e);
      // Under these capability and notice bits, a kind-5 client already bound for the process
      // makes the answer 0 and no kind-8 client is opened.
      if (c->kind == 5 && c->binding && c->binding->process == process && !(c->flags & kNotSearchedBy42)) return 0;
    }
  }
  CmmqsClient* client = findOrOpen(context, processHandle, kProc42BindingFlags, 8);
  if (!client) return 0;
  ULONG value = client->binding && client->binding->heapViewRecord ? client->binding->heapViewRecord->processAddress : 0;
  // On success the client stays open and keeps the view in use; without an address it is of no use
  // and is destroyed.
  if (!value) vCmmqsDestroyClient(client, context);
  return value;
}

// Destroys the process's client of the given kind and returns 1. Without such a client the answer
// is 1 if capability bit 14 is set, else 0.
ULONG CMMQS_PROC ulCmmqsProc43(CmmqsContext* context, CmmqsDevice*, ULONG kind, ULONG processHandle) {
  if (!context || !context->device || !context->device->clientTable) return 0;
  CmmqsDevice* device = context->device;
  CmmqsClientTable* table = device->clientTable;
  bool bit14 = device->chip && (device->chip->caps[1] & (1u << 14));
  CmmqsClient* client = clientOfProcess(table, ulCmmqsOwnerOfProcess(device, processHandle), kind);
  if (!client) return bit14 ? 1 : 0;
  if (CmmqsProcessBinding* b = client->binding; b && b != table->defaultBinding) {
    vCmmqsReleaseStaleEntries(b);
    // This is the last second reference. Zeroing it on a device-owned binding makes that binding
    // eligible for vCmmqsReleaseProcessBindings, which skips those with secondRefs left.
    if (b->secondRefs == 1) {
      if (b->deviceOwned) {
        b->secondRefs = 0;
      } else {
        // The device keeps the process's heap view in a binding of its own.
        if (CmmqsProcessBinding* kept = pCmmqsReplaceBinding(table, b)) {
          kept->deviceOwned = 1;
          if (CmmqsHeapView* view = b->heapViewRecord) {
            vCmmqsSetHeapViewRecord(kept, view);
            view->binding = kept;
            // The view now belongs to kept; if b still pointed at it, releasing b would drop the
            // view from under the new binding.
            vCmmqsSetHeapViewRecord(b, nullptr);
          }
          b->secondRefs = 0;
          client->subkind = 0;
          // Gives kept its own driver object, so that the end of the process reaches it through
          // bCmmqsProcessCleanup.
          if (!(client->flags & kNoCleanupCallback)) bCmmqsBindDriverObject(kept, context);
        }
      }
    }
  }
  client->bindingOwned = 0;
  vCmmqsDestroyClient(client, context);
  return 1;
}

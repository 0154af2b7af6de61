// The per-device kernel-services binding: the table, the device's queue and memory-manager client, how
// a device is bound and unbound, and the client and queue of each context.
#include <atomic>
#include <cstring>

#include "eng/eng.h"
#include "services.h"
#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

// Gives each adapter root two kernel-service bindings and finds the right one from the device pair
// in a call scope. A device is brought up by recording its handle with ulOrrinSetBindingDevice and
// then calling ulOrrinBindServices, which fetches the services table, opens the device queue
// through it and last opens the memory-manager client. Unbinding closes the client before the
// queue. The default context's client and queue live in the binding, while other contexts hold
// their own, and the close routines take 0 to mean the scope's own identity.
struct BindingPair {
  OrrinKernelBinding bindings[2];  // primary, secondary
};

// Atomic because it is set separately from bring-up. FetchServicesTable loads it once, so the null
// test and the call see the same pointer.
std::atomic<OrrinServicesQuery> g_servicesQuery{nullptr};

constexpr ULONG kOpOpenClient = 1;
constexpr ULONG kOpCloseClient = 2;
constexpr ULONG kServiceQueueRefused = 96;

bool IsDefaultContext(const OrrinCallScope* scope) {
  return scope->context && scope->root && scope->context == scope->root->defaultContext;
}

// Builds the open flags from the adapter bit, the binding's options and the context kind. With
// adapter bit 0x4 and the wide option set, kind 0 drops 0x1000 from 0x4010A1 and adds 0x80500,
// giving 0x4805A1; kind 2 keeps 0x1000 and gives 0x4815A1.
ULONG ClientFlags(const OrrinAdapterRoot* root, const OrrinKernelBinding* binding, ULONG kind) {
  ULONG flags = (root->adapterFlags & 0x4) ? 0x4010A1 : 0x10A1;
  const ULONG options = binding->optionWord;
  switch (kind) {
    case 0:
      flags &= ~0x1000u;
      flags |= (options & kOptionWideClient) ? 0x80500 : 0x400;
      break;
    case 1:
      flags |= (options & kOptionKind1Client) ? 0x500 : 0x100;
      break;
    case 2:
      flags |= (options & kOptionWideClient) ? 0x80500 : 0x400;
      break;
    default:
      flags |= 0x300;
      break;
  }
  return flags;
}

}  // namespace

void vOrrinSetServicesQuery(OrrinServicesQuery query) { g_servicesQuery.store(query); }

// Both bindings share one allocation. It is zeroed because a zero deviceQueue or deviceClient is
// what tells ulOrrinBindServices that this half still has to be opened.
BOOL bOrrinCreateBindings(ULONG hDevice, OrrinAdapterRoot* root) {
  auto* block = static_cast<BindingPair*>(OrrinAllocate(hDevice, 0, sizeof(BindingPair)));
  if (!block) return FALSE;
  std::memset(block, 0, sizeof *block);
  root->bindings[0] = &block->bindings[0];
  root->bindings[1] = &block->bindings[1];
  return TRUE;
}

BOOL bOrrinFreeBindings(ULONG hDevice, OrrinAdapterRoot* root) {
  // The first binding is the start of the shared block, so this one call releases both, and the
  // second pointer must not be freed by itself.
  const ULONG freed = OrrinFree(hDevice, 0, root->bindings[0]);
  root->bindings[0] = root->bindings[1] = nullptr;
  return freed != 0;
}

// Matches both words of the scope's pair against each slot whose bit is set in slotFlags. An
// all-zero pair is turned away first, so it cannot match a slot whose pair is still zero.
OrrinKernelBinding* pOrrinKernelBinding(const OrrinCallScope* scope) {
  const OrrinAdapterRoot* root = scope ? scope->root : nullptr;
  if (!root || (scope->pair[0] == 0 && scope->pair[1] == 0)) return nullptr;
  for (int slot = 0; slot < 2; ++slot) {
    if ((root->slotFlags & (1u << slot)) && root->pairs[slot][0] == scope->pair[0] &&
        root->pairs[slot][1] == scope->pair[1]) {
      return root->bindings[slot];
    }
  }
  return nullptr;
}

ULONG ulOrrinSetBindingDevice(const OrrinCallScope* scope, ULONG bringUpValue) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  binding->hDevice = scope->pair[0];
  binding->bringUpValue = bringUpValue;
  return kOrrinOk;
}

// Returns 0 when there is no client. The default context has to be tested first, because its
// client is stored in the binding and not in the context.
ULONG ulOrrinScopeClient(const OrrinCallScope* scope) {
  if (IsDefaultContext(scope)) {
    const OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
    return binding ? binding->deviceClient : 0;
  }
  return scope && scope->context ? reinterpret_cast<ULONG>(scope->context->clientObject) : 0;
}

ULONG ulOrrinScopeQueue(const OrrinCallScope* scope) {
  if (IsDefaultContext(scope)) {
    const OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
    return binding ? binding->deviceQueue : 0;
  }
  return scope && scope->context ? scope->context->queueIdentity : 0;
}

// ---- device bring-up and teardown ----

namespace {

ULONG FetchServicesTable(OrrinKernelBinding* binding) {
  // Clear first, then stamp size and version: entries that the query does not fill stay zero, and
  // the query receives the two header values.
  std::memset(&binding->services, 0, sizeof binding->services);
  binding->services.size = sizeof(KernelServicesTable);
  binding->services.version = 4;
  const OrrinServicesQuery query = g_servicesQuery.load();
  // Without the routine the table stays empty and bring-up goes on.
  if (!query) return kOrrinOk;
  return ulOrrinMapServiceStatus(query(binding->hDevice, &binding->services, kKernelServicesId));
}

}  // namespace

// Each half runs only while its identity is 0, so calling this again on a bound device opens
// nothing twice.
ULONG ulOrrinBindServices(OrrinCallScope* scope, ULONG* clientRevision, ULONG* bufferRevision) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  if (binding->deviceQueue == 0) {
    // The table has to be filled before the queue is created, since ulOrrinCreateQueue takes its
    // entry points from it.
    const ULONG table = FetchServicesTable(binding);
    if (table != kOrrinOk) return table;
    ULONG queue = 0;
    const ULONG status = ulOrrinCreateQueue(scope, 1, &queue, bufferRevision);
    if (status != kOrrinOk) {
      binding->deviceQueue = 0;
      // The handle is dropped too, so ulOrrinSetBindingDevice must run again before another
      // attempt.
      binding->hDevice = 0;
      return status;
    }
    binding->deviceQueue = queue;
    if (scope->root->info && scope->root->info->family >= 6) ulOrrinQueryEngineInterface(scope);
  }
  if (binding->deviceClient == 0) {
    // Word 0 is the request size in bytes, 16 words of 4; word 1 is the context kind that
    // ulOrrinOpenClient reads back at byte 4.
    ULONG request[16] = {64, kContextDefault};
    ULONG client = 0;
    const ULONG status = ulOrrinOpenClient(scope, request, &client, clientRevision);
    // The queue stays open when only the client fails. A later call then skips the first half and
    // tries just the client.
    if (status != kOrrinOk) {
      binding->deviceClient = 0;
      binding->bringUpValue = 0;
      return status;
    }
    binding->deviceClient = client;
  }
  return kOrrinOk;
}

ULONG ulOrrinUnbindServices(OrrinCallScope* scope) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  if (binding->deviceClient) {
    // A nonzero client makes ulOrrinCloseClient leave the stored identity alone, so it is cleared
    // here, whatever the close returned. The queue below follows the same pattern.
    ulOrrinCloseClient(scope, binding->deviceClient);
    binding->deviceClient = 0;
  }
  if (binding->deviceQueue) {
    ulOrrinDestroyQueue(scope, binding->deviceQueue);
    binding->deviceQueue = 0;
  }
  return kOrrinOk;
}

// ---- memory-manager clients ----

ULONG ulOrrinOpenClient(OrrinCallScope* scope, const void* contextRequest, ULONG* client, ULONG* revision2) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  // Outputs are zeroed before the checks, so every failure path leaves the caller with no client
  // and no second revision.
  if (client) *client = 0;
  if (revision2) *revision2 = 0;
  if (!binding || !contextRequest) return kOrrinFailure;
  ULONG kind;
  std::memcpy(&kind, static_cast<const BYTE*>(contextRequest) + 4, sizeof kind);
  ULONG request[8] = {32, ClientFlags(scope->root, binding, kind), 0xFFFFFFFFu, 7,
                      reinterpret_cast<ULONG>(&vOrrinClientNotify)};
  ULONG reply[8];
  const ULONG status =
      ulOrrinMapStatus(ulOrrinMmRequest(binding, kOpOpenClient, sizeof request, request, sizeof reply, reply));
  // The reply is not initialised, so its words may be read only after a successful request.
  if (status != kOrrinOk) return status;
  if (client) *client = reply[2];
  // The second revision only when both sides agree: asked with 0x400000, granted with 0x800000.
  if (revision2) *revision2 = (scope->root->adapterFlags & 0x4) && (reply[1] & 0x800000) ? 1 : 0;
  return kOrrinOk;
}

// Passing 0 closes the scope's own client and, on success, forgets it. An explicit client leaves
// the stored identity untouched, since it may not be the scope's, and a failed close keeps the
// identity.
ULONG ulOrrinCloseClient(OrrinCallScope* scope, ULONG client) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  ULONG request[8] = {32, 0, client ? client : ulOrrinScopeClient(scope)};
  const ULONG status = ulOrrinMapStatus(ulOrrinMmRequest(binding, kOpCloseClient, sizeof request, request, 0, nullptr));
  if (status == kOrrinOk && client == 0) {
    if (IsDefaultContext(scope)) {
      binding->deviceClient = 0;
    } else if (scope->context) {
      scope->context->clientObject = nullptr;
    }
  }
  return status;
}

// ---- queues ----

ULONG ulOrrinCreateQueue(OrrinCallScope* scope, ULONG anyClass, ULONG* queue, ULONG* bufferRevision) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding || !queue) return kOrrinFailure;
  *queue = 0;
  const bool wantsSecond = scope->root->adapterFlags & 0x4;
  // The newer entry point is preferred. The older one takes only the device and the output
  // pointer, so no class or revision can be asked for through it.
  auto open = OrrinServiceSlot<OrrinOpenQueueSlot>(binding, kSlotOpenQueue);
  if (!open) {
    auto openOld = OrrinServiceSlot<OrrinOpenQueueOldSlot>(binding, kSlotOpenQueueOld);
    if (!openOld) return kOrrinFailure;
    return ulOrrinMapServiceStatus(openOld(binding->hDevice, queue));
  }
  // Word 2 asks for class 2 unless any class will do, and for the second revision with 0x8. A
  // caller that insists on the class, on an adapter with bit 0x4, sends 0xA.
  ULONG request[16] = {64, 0, (anyClass ? 0u : 2u) | (wantsSecond ? 0x8u : 0u)};
  ULONG reply[16] = {64};
  const ULONG answer = open(binding->hDevice, request, reply);
  if (answer != 0) return ulOrrinMapServiceStatus(answer);
  // The low three bits of the reply give the class granted. The queue is already open at this
  // point, so a wrong class has to be closed again before the refusal is returned.
  if (!anyClass && (reply[2] & 7) != 2) {
    if (auto close = OrrinServiceSlot<OrrinCloseQueueSlot>(binding, kSlotCloseQueue)) close(binding->hDevice, reply[1]);
    return ulOrrinMapServiceStatus(kServiceQueueRefused);
  }
  *queue = reply[1];
  if (bufferRevision) *bufferRevision = wantsSecond && (reply[2] & 0x8) ? 1 : 0;
  return kOrrinOk;
}

// Queue 0 stands for the scope's own queue, whose stored identity is cleared only when the close
// succeeds. Without a close entry point the call fails and the identity is kept.
ULONG ulOrrinDestroyQueue(OrrinCallScope* scope, ULONG queue) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  auto close = OrrinServiceSlot<OrrinCloseQueueSlot>(binding, kSlotCloseQueue);
  if (!close) return kOrrinFailure;
  const ULONG status = ulOrrinMapServiceStatus(close(binding->hDevice, queue ? queue : ulOrrinScopeQueue(scope)));
  if (status == kOrrinOk && queue == 0) {
    if (IsDefaultContext(scope)) {
      binding->deviceQueue = 0;
    } else if (scope->context) {
      scope->context->queueIdentity = 0;
    }
  }
  return status;
}

void vOrrinReleaseContextClient(OrrinCallScope* scope, OrrinContext* context) {
  if (!scope || !context) return;
  // Works on a copy of the scope, so the caller's scope keeps its own context while the close
  // routines act on the one being released.
  OrrinCallScope own = *scope;
  own.context = context;
  // The default context's identities are the device's own, kept in the binding.
  if (ulOrrinScopeClient(&own)) ulOrrinCloseClient(&own, 0);
  if (ulOrrinScopeQueue(&own)) ulOrrinDestroyQueue(&own, 0);
  // Other contexts lose their identities even when a close failed. For the default context a
  // failed close leaves the value in the binding.
  if (context != scope->root->defaultContext) {
    context->clientObject = nullptr;
    context->queueIdentity = 0;
  }
}

// ---- notifications from the memory manager ----

extern "C" void APIENTRY vOrrinClientNotify(ULONG hDevice, ULONG client) {
  const ULONG pair[2] = {hDevice, 0};
  OrrinContext* context = pOrrinFindContextByClient(pair, reinterpret_cast<const void*>(client));
  if (!context) return;
  OrrinCallScope scope{};
  if (bOrrinLookupDevice(hDevice, 0, context->handle, &scope) != kOrrinOk) return;
  // Kind 1 gives up only the current process's user memory and the context itself is not released
  // here; kind 0 releases the whole context. Other kinds are ignored.
  if (context->kind == 1) {
    vOrrinReleaseProcessUserMemory(&scope, reinterpret_cast<ULONG>(EngGetCurrentProcessId()));
  } else if (context->kind == 0) {
    ulOrrinReleaseContext(&scope, context->handle);
  }
}

// ---- memory blocks of the manager itself ----

void* pOrrinAllocateMemoryBlock(OrrinCallScope* scope, ULONG size, ULONG alignment) {
  if (alignment == 0) alignment = 1;
  // The alignment word comes from the display driver: take only powers of two up to a page.
  if ((alignment & (alignment - 1)) || alignment > 4096 || size > 0x7FFFF000u) return nullptr;
  // The extra bytes leave room to move the start up. With the limits above the sum is at most
  // 0x7FFFF000 + 0x1000 = 0x80000000, so it cannot wrap.
  auto* raw = static_cast<BYTE*>(OrrinAllocate(scope->pair[0], scope->pair[1], size + alignment));
  if (!raw) return nullptr;
  // Rounds up to the alignment: raw 0x1004 with alignment 16 becomes 0x1013 and then 0x1010.
  auto* block = reinterpret_cast<BYTE*>((reinterpret_cast<ULONG>(raw) + alignment - 1) & ~(alignment - 1));
  // The record keeps the raw address, which vOrrinFreeMemoryBlock needs because the returned block
  // may lie past the start of the allocation. Without a record the memory could not be given back,
  // so it is freed at once.
  if (!pOrrinNewMemoryBlockRecord(scope, nullptr, block, reinterpret_cast<ULONG>(raw))) {
    OrrinFree(scope->pair[0], scope->pair[1], raw);
    return nullptr;
  }
  return block;
}

void vOrrinFreeMemoryBlock(OrrinCallScope* scope, void* block) {
  ULONG raw = 0;
  // Memory is freed only when the record is released successfully, and then through the raw
  // address it held.
  if (ulOrrinReleaseMemoryBlockRecord(scope, block, &raw) == kOrrinOk) {
    OrrinFree(scope->pair[0], scope->pair[1], reinterpret_cast<void*>(raw));
  }
}

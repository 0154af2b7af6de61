// Command buffers from the device's kernel services (104- or 64-byte records) or from the engine
// interface, for an allocation or for the device's own buffer, and the placeholder that stands in when
// no buffer could be had.
#include <cstring>

#include "eng/eng.h"
#include "orrin/core.h"
#include "orrin/parts.h"
#include "services.h"

namespace {

// One block stands in for each owner that got no buffer, the device's own and allocations alike.
// It is recognised by its address alone, so what is written there is shared and must not be read
// back as anyone's commands.
alignas(16) BYTE g_placeholder[kOrrinPlaceholderBytes];

// A busy get is asked again after a short wait, but not for ever: the driver may never free a buffer.
constexpr ULONG kBusyTries = 50;
// A negative QuadPart is a relative wait: 20000 units of 100 ns are 2 ms. With kBusyTries at 50, a
// get that stays busy waits about 100 ms or more before it gives up.
constexpr LONGLONG kBusyWait = -20000;  // 2 ms, relative, in 100 ns units

// These sizes also go into the first word of their records, so a record's array and its size word
// must change together.
constexpr ULONG kSecondRecordBytes = 104;
constexpr ULONG kFirstRecordBytes = 64;
constexpr ULONG kGetMapping = 0x800;
constexpr ULONG kSubmitMark = 0x2000;
constexpr ULONG kEngineGetBytes = 32;
constexpr ULONG kEngineSubmitBytes = 176;
constexpr ULONG kEngineSubmitReplyBytes = 88;
constexpr ULONG kEngineFenceBytes = 72;
constexpr ULONG kEngineFenceReplyBytes = 64;

// Matches only the start of the block; a pointer advanced into it would not be recognised.
bool IsPlaceholder(const void* address) { return address == g_placeholder; }

// Calls once, then up to kBusyTries more times while the answer is kServiceBusy, so at most 51
// calls. Any other answer, success or failure, ends the loop at once. The last answer is returned
// unmapped and the callers pass it to ulOrrinMapServiceStatus.
template <typename Call>
ULONG RetryWhileBusy(Call call) {
  ULONG answer = call();
  PEVENT event = nullptr;
  for (ULONG tries = 0; answer == kServiceBusy && tries < kBusyTries; ++tries) {
    // The event is made on the first busy answer, so a get that succeeds at once costs no event.
    // If it can't be made, the busy answer goes back to the caller instead of the loop spinning
    // without a wait.
    if (!event && !EngCreateEvent(&event)) break;
    LARGE_INTEGER timeout;
    timeout.QuadPart = kBusyWait;
    // Nothing sets this event, so the wait always runs to its timeout and serves as a sleep.
    EngWaitForSingleObject(event, &timeout);
    answer = call();
  }
  if (event) EngDeleteEvent(event);
  return answer;
}

// The device queue serves the root's default context and also, from any context, an allocation
// marked kAllocSystemKind1. PlanGet and QueueOf both ask here, so the queue and the mapping rule
// stay in step.
bool UsesDeviceQueue(const OrrinCallScope* scope, const OrrinAllocation* allocation) {
  return scope->context == scope->root->defaultContext || (allocation && (allocation->stateFlags & kAllocSystemKind1));
}

// Reads scope->context without a check, so callers must have refused a null context first.
ULONG QueueOf(const OrrinCallScope* scope, const OrrinKernelBinding* binding, const OrrinAllocation* allocation) {
  return UsesDeviceQueue(scope, allocation) ? binding->deviceQueue : scope->context->queueIdentity;
}

// A placement holds its address in one of two fields, and kBlockUserAddress says which.
// StoreGotBuffer and StorePlaceholder set the flag together with the field; changing one without
// the other would make this return null or a stale address.
void* BufferAddress(const OrrinKernelBinding* binding, const OrrinAllocation* allocation) {
  if (!allocation) return binding->bufferAddress;
  return (allocation->current.flags & kBlockUserAddress) ? allocation->current.mappedAddress
                                                         : allocation->current.cpuAddress;
}

ULONG BufferHandle(const OrrinKernelBinding* binding, const OrrinAllocation* allocation) {
  return allocation ? allocation->current.mmObject : binding->bufferHandle;
}

// Without an allocation the device's buffer capacity doubles as the submit length, which is why
// ulOrrinSubmitBytes changes it for the length of one call.
ULONG BytesToSubmit(const OrrinKernelBinding* binding, const OrrinAllocation* allocation) {
  return allocation ? static_cast<ULONG>(allocation->current.size) : binding->bufferCapacity;
}

ULONG EngineKindWord(ULONG kind) { return kind == 1 ? 4 : 0; }

// Takes the GPU choice from bits 3 to 10 of the caller's flags and keeps only GPUs present in the
// root's mask. With flags 0x18 and a mask of 0x1, 0x18 >> 3 is 3 and the result is 1. Zero when no
// flags are given or the adapter's feature bit is off.
ULONG GpuMaskWord(const OrrinCallScope* scope, const ULONG* flags) {
  const OrrinAdapterInfo* info = scope->root->info;
  if (!flags || !info || !(info->featureWord & 0x40000)) return 0;
  return (*flags >> 3) & scope->root->gpuMask & 0xFF;
}

// Steps 1 and 2 of a get: the binding, the queue and the mapping flag, or the status that refuses.
struct GetPlan {
  OrrinKernelBinding* binding = nullptr;
  ULONG queue = 0;
  ULONG mapping = 0;
};

// Refuses a get before the driver is asked. On the device queue a kernel address is required and
// the mapping flag stays 0. Elsewhere, a context with kContextNotKind0 clear may ask either way
// and gets mapping 1 for a kernel address; one with it set must ask for a kernel address and gets
// 0.
ULONG PlanGet(OrrinCallScope* scope, ULONG kernelAddress, void** outAddress, OrrinAllocation* allocation,
              GetPlan* plan) {
  // With an allocation the address is stored in its placement, so outAddress may be null;
  // ullOrrinNextBufferAddress relies on this.
  if (!outAddress && !allocation) return kOrrinFailure;
  plan->binding = pOrrinKernelBinding(scope);
  if (!plan->binding || !scope->context) {
    if (outAddress) *outAddress = nullptr;
    return kOrrinFailure;
  }
  plan->queue = QueueOf(scope, plan->binding, allocation);
  if (UsesDeviceQueue(scope, allocation)) {
    if (!kernelAddress) return kOrrinWrongKind;
    plan->mapping = 0;
    return kOrrinOk;
  }
  const bool kind0 = !(scope->context->contextFlags & kContextNotKind0);
  if (!kernelAddress && !kind0) return kOrrinWrongKind;
  plan->mapping = kernelAddress && kind0 ? 1 : 0;
  return kOrrinOk;
}

// Records a granted buffer in the allocation's placement, or in the binding when there is no
// allocation. kernelAddress picks the address field; the other is nulled so that no earlier
// address survives beside the new one.
void StoreGotBuffer(OrrinKernelBinding* binding, OrrinAllocation* allocation, ULONG handle, void* address, ULONG size,
                    ULONG kernelAddress, bool kernelPath, ULONG kind) {
  if (allocation) {
    OrrinPlacement& p = allocation->current;
    p.mmObject = handle;
    if (kernelAddress) {
      p.cpuAddress = address;
      p.mappedAddress = nullptr;
      p.flags &= ~kBlockUserAddress;
    } else {
      p.mappedAddress = address;
      p.cpuAddress = nullptr;
      p.flags |= kBlockUserAddress;
    }
    // Only the services path writes the size here. For an allocation on the engine path the
    // placement keeps the size it had, and ulOrrinSubmitBytes sets it before a submit.
    if (kernelPath) p.size = size;
    return;
  }
  binding->bufferHandle = handle;
  binding->bufferAddress = address;
  binding->bufferCapacity = size;
  binding->bufferKind = kernelPath ? 0 : kind;
}

// The owner goes on writing into the placeholder; nothing it writes there is ever submitted.
void StorePlaceholder(OrrinKernelBinding* binding, OrrinAllocation* allocation, void** outAddress) {
  if (outAddress) *outAddress = g_placeholder;
  if (allocation) {
    OrrinPlacement& p = allocation->current;
    p.cpuAddress = g_placeholder;
    p.mappedAddress = nullptr;
    p.mmObject = 0;
    p.size = 0;
    // BufferAddress must look at cpuAddress, where the placeholder was just put; with the flag
    // left set it would return the null mappedAddress.
    p.flags &= ~kBlockUserAddress;
    return;
  }
  binding->bufferAddress = g_placeholder;
  binding->bufferHandle = 0;
  binding->bufferCapacity = 0;
}

// Forgets the buffer once it has been handed back, so that a second release finds a null address
// and answers kOrrinOk without calling the driver. The placement's flags stay, and
// ullOrrinNextBufferAddress reads kBlockUserAddress from them to ask for the same sort of address
// again.
void ClearBuffer(OrrinKernelBinding* binding, OrrinAllocation* allocation) {
  if (allocation) {
    OrrinPlacement& p = allocation->current;
    p.mmObject = 0;
    p.cpuAddress = nullptr;
    p.mappedAddress = nullptr;
    p.size = 0;
    return;
  }
  binding->bufferHandle = 0;
  binding->bufferAddress = nullptr;
  binding->bufferCapacity = 0;
}

// Without a get entry nothing was asked, and nothing is there to write into.
ULONG NoGetEntry(void** outAddress) {
  if (outAddress) *outAddress = nullptr;
  return kOrrinFailure;
}

// ---- the kernel-services path ----

struct ServiceRecord {
  // The array has room for the larger record in both cases; words[0] tells the driver how much of
  // it counts. Word 14 lies inside the 64-byte form too, but is filled only for the 104-byte one.
  ULONG words[kSecondRecordBytes / 4] = {};
  ULONG flagWord;  // the word of the 0x800 and 0x2000 bits

  // The flag word sits at index 13 in the 104-byte record and at 11 in the 64-byte one, so code
  // must go through flagWord and not a fixed index.
  explicit ServiceRecord(bool second) : flagWord(second ? 13 : 11) {
    words[0] = second ? kSecondRecordBytes : kFirstRecordBytes;
  }
};

// Asks the get service for a buffer and stores the result. The same record carries the request in
// and the reply out: queue in word 2 and size in word 5 go in, handle in word 4 and address in
// word 8 come back.
ULONG ServicesGet(OrrinCallScope* scope, ULONG size, ULONG kernelAddress, void** outAddress,
                  OrrinAllocation* allocation, bool second) {
  GetPlan plan;
  const ULONG planned = PlanGet(scope, kernelAddress, outAddress, allocation, &plan);
  if (planned != kOrrinOk) return planned;
  OrrinKernelBinding* binding = plan.binding;
  auto get = OrrinServiceSlot<OrrinRecordSlot>(binding, kSlotGetBuffer);
  if (!get) return NoGetEntry(outAddress);
  ServiceRecord record(second);
  const ULONG answer = RetryWhileBusy([&] {
    // Built afresh for each try, because the driver writes its reply into the record and leftovers
    // of a busy answer must not go back in as a request.
    record = ServiceRecord(second);
    record.words[2] = plan.queue;
    record.words[5] = size;
    if (plan.mapping) record.words[record.flagWord] |= kGetMapping;
    return get(binding->hDevice, record.words);
  });
  if (ulOrrinMapServiceStatus(answer) != kOrrinOk) {
    StorePlaceholder(binding, allocation, outAddress);
    // A failed get still answers kOrrinOk here, so the caller can go on writing. The loss shows at
    // ServicesSubmit, which answers kOrrinCreateFailed for the placeholder.
    return kOrrinOk;
  }
  // Addresses travel as 32-bit words, so this cast depends on 32-bit pointers.
  void* address = reinterpret_cast<void*>(record.words[8]);
  if (outAddress) *outAddress = address;
  StoreGotBuffer(binding, allocation, record.words[4], address, size, kernelAddress, true, 0);
  return kOrrinOk;
}

// Step 1 of a release, for both paths: 1 when there is nothing to hand back (no buffer, or the
// placeholder, which was never the driver's), 0 to go on; 23 without a binding.
ULONG NothingToRelease(OrrinCallScope* scope, OrrinAllocation* allocation, OrrinKernelBinding** binding,
                       void** address) {
  *binding = pOrrinKernelBinding(scope);
  // The context is checked here because QueueOf, called later in both releases, reads through it.
  if (!*binding || !scope->context) return kOrrinFailure;
  *address = BufferAddress(*binding, allocation);
  if (!*address) return kOrrinOk;
  if (IsPlaceholder(*address)) {
    // The placeholder has no handle the driver would know, so forgetting it is the whole release.
    ClearBuffer(*binding, allocation);
    return kOrrinOk;
  }
  return 0;
}

// Hands the buffer back by queue, handle and address. The owner's words are cleared only on
// success; after a refusal they stay and the release can be repeated.
ULONG ServicesRelease(OrrinCallScope* scope, OrrinAllocation* allocation, bool second) {
  OrrinKernelBinding* binding;
  void* address;
  if (const ULONG done = NothingToRelease(scope, allocation, &binding, &address)) return done;
  auto release = OrrinServiceSlot<OrrinRecordSlot>(binding, kSlotReleaseBuffer);
  if (!release) return kOrrinFailure;
  ServiceRecord record(second);
  record.words[2] = QueueOf(scope, binding, allocation);
  record.words[3] = BufferHandle(binding, allocation);
  record.words[8] = reinterpret_cast<ULONG>(address);
  const ULONG status = ulOrrinMapServiceStatus(release(binding->hDevice, record.words));
  if (status == kOrrinOk) ClearBuffer(binding, allocation);
  return status;
}

// Sends the buffer's whole recorded length, so a caller with fewer bytes goes through
// ulOrrinSubmitBytes. The stamp is 0 on every refusal, since it is cleared before the first check.
ULONG ServicesSubmit(OrrinCallScope* scope, const ULONG* flags, OrrinAllocation* allocation, ULONGLONG* outStamp,
                     bool second) {
  if (outStamp) *outStamp = 0;
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding || !scope->context) return kOrrinFailure;
  void* address = BufferAddress(binding, allocation);
  if (!address) return kOrrinFailure;
  // Commands written into the placeholder are dropped; the caller learns it from the status.
  if (IsPlaceholder(address)) return kOrrinCreateFailed;
  auto submit = OrrinServiceSlot<OrrinRecordSlot>(binding, kSlotSubmitBuffer);
  if (!submit) return kOrrinFailure;
  ServiceRecord record(second);
  record.words[1] = (flags && (*flags & 0x2)) ? 0x4001800 : 0x1800;
  record.words[2] = QueueOf(scope, binding, allocation);
  record.words[3] = BufferHandle(binding, allocation);
  record.words[5] = BytesToSubmit(binding, allocation);
  record.words[8] = reinterpret_cast<ULONG>(address);
  if (flags) {
    if (*flags & 0x4) record.words[record.flagWord] |= kSubmitMark;
    if (second) record.words[14] = GpuMaskWord(scope, flags);
  }
  const ULONG status = ulOrrinMapServiceStatus(submit(binding->hDevice, record.words));
  ULONGLONG stamp = 0;
  // The 64-bit stamp spans words 6 and 7. It is copied bytewise because the array is only sure to
  // be aligned for 32-bit words.
  if (status == kOrrinOk) std::memcpy(&stamp, &record.words[6], sizeof stamp);
  if (outStamp) *outStamp = stamp;
  binding->lastFence = stamp;
  return status;
}

// The operation table's entries take no record size, so these small functions fix it: First means
// the 64-byte record, Second the 104-byte one.
ULONG GetFirst(OrrinCallScope* s, ULONG size, ULONG kernel, void** out, OrrinAllocation* a) {
  return ServicesGet(s, size, kernel, out, a, false);
}
ULONG GetSecond(OrrinCallScope* s, ULONG size, ULONG kernel, void** out, OrrinAllocation* a) {
  return ServicesGet(s, size, kernel, out, a, true);
}
ULONG ReleaseFirst(OrrinCallScope* s, OrrinAllocation* a) { return ServicesRelease(s, a, false); }
ULONG ReleaseSecond(OrrinCallScope* s, OrrinAllocation* a) { return ServicesRelease(s, a, true); }
ULONG SubmitFirst(OrrinCallScope* s, const ULONG* f, OrrinAllocation* a, ULONGLONG* stamp) {
  return ServicesSubmit(s, f, a, stamp, false);
}
ULONG SubmitSecond(OrrinCallScope* s, const ULONG* f, OrrinAllocation* a, ULONGLONG* stamp) {
  return ServicesSubmit(s, f, a, stamp, true);
}

// ---- the engine path ----

ULONG EngineGet(OrrinCallScope* scope, ULONG size, ULONG kernelAddress, ULONG kind, void** outAddress,
                OrrinAllocation* allocation) {
  GetPlan plan;
  const ULONG planned = PlanGet(scope, kernelAddress, outAddress, allocation, &plan);
  if (planned != kOrrinOk) return planned;
  OrrinKernelBinding* binding = plan.binding;
  const OrrinEngineInterface& engine = binding->engine;
  if (!engine.getBuffer) return NoGetEntry(outAddress);
  ULONG reply[kEngineGetBytes / 4] = {};
  const ULONG answer = RetryWhileBusy([&] {
    // The engine counts in 32-bit words, not bytes: a size of 4096 is asked for as 1024.
    // EngineSubmit divides by 4 in the same way.
    ULONG request[kEngineGetBytes / 4] = {kEngineGetBytes, plan.queue, size / 4, EngineKindWord(kind), plan.mapping};
    std::memset(reply, 0, sizeof reply);
    // The reply is cleared and its size word set again before each try, so nothing from a busy
    // answer is taken for a result.
    reply[0] = kEngineGetBytes;
    return engine.getBuffer(engine.engineContext, request, reply);
  });
  if (ulOrrinMapServiceStatus(answer) != kOrrinOk) {
    StorePlaceholder(binding, allocation, outAddress);
    // Unlike ServicesGet, this reports the failure at once, though the placeholder is stored and
    // outAddress points to it.
    return kOrrinCreateFailed;
  }
  void* address = reinterpret_cast<void*>(reply[2]);
  if (outAddress) *outAddress = address;
  StoreGotBuffer(binding, allocation, reply[1], address, size, kernelAddress, false, kind);
  return kOrrinOk;
}

ULONG EngineRelease(OrrinCallScope* scope, ULONG kind, OrrinAllocation* allocation) {
  OrrinKernelBinding* binding;
  void* address;
  if (const ULONG done = NothingToRelease(scope, allocation, &binding, &address)) return done;
  const OrrinEngineInterface& engine = binding->engine;
  if (!engine.releaseBuffer) return kOrrinFailure;
  ULONG request[kEngineGetBytes / 4] = {kEngineGetBytes, QueueOf(scope, binding, allocation),
                                         BufferHandle(binding, allocation), EngineKindWord(kind)};
  // A refused release keeps the buffer's words, so that a later release can try again.
  if (engine.releaseBuffer(engine.engineContext, request, nullptr) == 0) ClearBuffer(binding, allocation);
  return kOrrinOk;
}

// Fills a separate request and reply instead of one shared record. The stamp comes from reply
// words 4 and 5 and stays 0 when the engine refuses.
ULONG EngineSubmit(OrrinCallScope* scope, const ULONG* flags, ULONG kind, OrrinAllocation* allocation,
                   ULONGLONG* outStamp) {
  if (outStamp) *outStamp = 0;
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding || !scope->context) return kOrrinFailure;
  const OrrinEngineInterface& engine = binding->engine;
  if (!engine.submit) return kOrrinFailure;
  const ULONG f = flags ? *flags : 0;
  ULONG request[kEngineSubmitBytes / 4] = {kEngineSubmitBytes};
  request[4] = QueueOf(scope, binding, allocation);
  request[5] = GpuMaskWord(scope, flags);
  request[8] = EngineKindWord(kind);
  // Moves flag bits 11 and 12 down to bits 2 and 3: 0x800 becomes 0x4 and 0x1000 becomes 0x8. Bit
  // 0x1000 also makes word 14 carry the buffer's address instead of its handle, so the two words
  // must agree.
  request[12] = (f >> 9) & 0xC;
  request[14] = (f & 0x1000) ? reinterpret_cast<ULONG>(BufferAddress(binding, allocation))
                             : BufferHandle(binding, allocation);
  request[16] = BytesToSubmit(binding, allocation) / 4;
  ULONG reply[kEngineSubmitReplyBytes / 4] = {kEngineSubmitReplyBytes};
  const ULONG status = ulOrrinMapServiceStatus(engine.submit(engine.engineContext, request, reply));
  ULONGLONG stamp = 0;
  if (status == kOrrinOk) std::memcpy(&stamp, &reply[4], sizeof stamp);
  if (outStamp) *outStamp = stamp;
  // Only a submit of the device's own buffer touches lastFence here, and a refused one sets it to
  // 0.
  if (!allocation) binding->lastFence = stamp;
  return status;
}

}  // namespace

// Sets all three entries from the same choice, because a get, release and submit on one context
// must agree on the record layout.
void vOrrinInstallBufferOps(OrrinMemoryOperations* ops, bool second) {
  ops->pfnGetCommandBuffer = second ? GetSecond : GetFirst;
  ops->pfnReleaseCommandBuffer = second ? ReleaseSecond : ReleaseFirst;
  ops->pfnSubmitCommandBuffer = second ? SubmitSecond : SubmitFirst;
}

const void* pOrrinPlaceholderBuffer() { return g_placeholder; }

// Kind 0 goes through the context's operation table; any other kind goes straight to the engine
// interface, which needs no table entry. Release and submit split the same way, so a buffer must
// be released and submitted with the kind it was got with.
ULONG ulOrrinGetCommandBuffer(OrrinCallScope* scope, ULONG size, ULONG kernelAddress, ULONG kind, void** outAddress,
                              OrrinAllocation* allocation) {
  if (!scope || !scope->root) return kOrrinFailure;
  if (kind != 0) return EngineGet(scope, size, kernelAddress, kind, outAddress, allocation);
  auto get = scope->context ? scope->context->operations.pfnGetCommandBuffer : nullptr;
  if (!get) {
    if (outAddress) *outAddress = nullptr;
    return kOrrinFailure;
  }
  return get(scope, size, kernelAddress, outAddress, allocation);
}

ULONG ulOrrinReleaseCommandBuffer(OrrinCallScope* scope, ULONG kind, OrrinAllocation* allocation) {
  if (!scope || !scope->root) return kOrrinFailure;
  if (kind != 0) return EngineRelease(scope, kind, allocation);
  auto release = scope->context ? scope->context->operations.pfnReleaseCommandBuffer : nullptr;
  return release ? release(scope, allocation) : kOrrinFailure;
}

ULONG ulOrrinSubmitCommandBuffer(OrrinCallScope* scope, const ULONG* flags, ULONG kind, OrrinAllocation* allocation,
                                 ULONGLONG* outStamp) {
  if (outStamp) *outStamp = 0;
  if (!scope || !scope->root) return kOrrinFailure;
  if (kind != 0) return EngineSubmit(scope, flags, kind, allocation, outStamp);
  auto submit = scope->context ? scope->context->operations.pfnSubmitCommandBuffer : nullptr;
  return submit ? submit(scope, flags, allocation, outStamp) : kOrrinFailure;
}

// Submits only the first bytes of a buffer. The submit paths take their length from the placement
// or the binding, so the count is written there first.
ULONG ulOrrinSubmitBytes(OrrinCallScope* scope, const ULONG* flags, ULONG kind, OrrinAllocation* allocation,
                         ULONG bytes, ULONGLONG* outStamp) {
  if (outStamp) *outStamp = 0;
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  if (allocation) {
    // The limit is the allocation's full size, not current.size, which an earlier short submit may
    // have lowered. After submitting 256 bytes of a 4096-byte allocation, the next submit may
    // again use 4096.
    if (bytes > static_cast<ULONG>(allocation->size)) return kOrrinFailure;
    allocation->current.size = bytes;
    return ulOrrinSubmitCommandBuffer(scope, flags, kind, allocation, outStamp);
  }
  // The placeholder is stored with capacity 0, so its real size is used as the limit. Otherwise a
  // caller that wrote into it would fail this check and never reach the submit that reports the
  // missing buffer.
  const ULONG capacity = IsPlaceholder(binding->bufferAddress) ? kOrrinPlaceholderBytes : binding->bufferCapacity;
  if (bytes > capacity) return kOrrinFailure;
  const ULONG kept = binding->bufferCapacity;
  binding->bufferCapacity = bytes;
  const ULONG status = ulOrrinSubmitCommandBuffer(scope, flags, kind, nullptr, outStamp);
  // The capacity is put back whatever the submit answered; without this the next submit would be
  // limited to this one's length.
  binding->bufferCapacity = kept;
  return status;
}

ULONGLONG ullOrrinNextBufferAddress(OrrinAllocation* allocation, OrrinCallScope* scope) {
  if (!allocation || !scope) return 0;
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return 0;
  // A block with kBlockClientCommands skips the get and answers the address it already has. Others
  // get a new buffer of the allocation's full size, with the sort of address their flags show.
  if (!(allocation->current.flags & kBlockClientCommands)) {
    const ULONG kernelAddress = (allocation->current.flags & kBlockUserAddress) ? 0 : 1;
    const ULONG status = ulOrrinGetCommandBuffer(scope, static_cast<ULONG>(allocation->size), kernelAddress,
                                                 allocation->commandBufferKind, nullptr, allocation);
    if (status != kOrrinOk) return 0;
  }
  const void* address = BufferAddress(binding, allocation);
  // The client is never handed the placeholder as its next buffer.
  return IsPlaceholder(address) ? 0 : reinterpret_cast<ULONG>(address);
}

// Asks the engine whether a stamp has been reached. *reached is cleared first, so it reads 0 on
// each failure. A mapped status of 9 counts as reached and is turned into kOrrinOk; otherwise
// reply word 4 decides, and only when the query succeeded.
ULONG ulOrrinEngineFenceQuery(OrrinCallScope* scope, ULONGLONG stamp, ULONG queryFlag, ULONG kind, ULONG* reached) {
  if (reached) *reached = 0;
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  const OrrinEngineInterface& engine = binding->engine;
  if (!engine.fenceQuery) return kOrrinFailure;
  ULONG request[kEngineFenceBytes / 4] = {kEngineFenceBytes};
  request[4] = queryFlag & 3;
  // The 64-bit stamp is split with the low half first: 0x100000002 gives 2 in word 6 and 1 in word
  // 7.
  request[6] = static_cast<ULONG>(stamp);
  request[7] = static_cast<ULONG>(stamp >> 32);
  request[8] = EngineKindWord(kind);
  ULONG reply[kEngineFenceReplyBytes / 4] = {kEngineFenceReplyBytes};
  const ULONG status = ulOrrinMapServiceStatus(engine.fenceQuery(engine.engineContext, request, reply));
  if (status == 9) {
    if (reached) *reached = 1;
    return kOrrinOk;
  }
  if (reached) *reached = status == kOrrinOk && reply[4] != 0;
  return status;
}

// The context, heap and memory entries: contexts, their operations, the service-control pass-through,
// the heap query, table objects, blocks of the adapter's default pool, and the idle query.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "eng/eng.h"
#include "entries.h"

namespace {

// Kept in contextFlags and mirrored in bit 0 of the creation reply. It can be earned in two ways:
// by the memory-size rule or by kFeatureWide in the adapter's feature word.
constexpr ULONG kContextMemoryMark = 0x1;
constexpr ULONG kFeatureWide = 0x40000;

bool Family7Or8(const OrrinAdapterRoot* root) { return root->info && (root->info->familyFlags & 1); }

// Pools 1 and 2 together, in MB.
ULONGLONG PoolMegabytes(const OrrinCallScope* scope) {
  // The byte sizes are added in 64 bits before the shift, so fractions of a megabyte combine: two
  // pools of 1.5 MB give 3, not 2. A pool without a record counts as nothing.
  ULONGLONG total = 0;
  for (ULONG pool : {1u, 2u}) {
    if (const OrrinPoolRecord* r = pOrrinPoolRecord(scope, pool)) total += r->sizes[0];
  }
  return total >> 20;
}

// The memory-size rule; answers whether the context is marked.
bool MemorySizeMark(OrrinCallScope* scope, ULONGLONG megabytes) {
  // Three tests in order, the first that holds marking the context. Bit 3 of the first word marks
  // it whatever the size. Without capability 2, the low ten bits of the second word are an
  // inclusive limit. Last, bits 4 to 15 of the first word are an exclusive limit: a first word of
  // 0x800 gives 128, so 128 MB stays unmarked here and 129 MB is marked.
  const ULONG* cv = pOrrinSubmissionFlags(scope->root);
  if (!cv) return false;
  const ULONG c = cv[0], x = cv[1];
  if (c & 0x8) return true;
  if (!ulOrrinHasCapability(scope, 2) && megabytes >= (x & 0x3FF)) return true;
  return megabytes > ((c >> 4) & 0xFFF);
}

// The common checks, a context named at request +4 (7 for none) and the scope resolved with it.
ULONG NamedContextScope(ULONG hDevice, ULONG second, const void* request, ULONG requestMinimum, const void* reply,
                        ULONG replyMinimum, OrrinCallScope* scope) {
  // The checks come before the handle is read from the request, and a zero handle is refused here
  // rather than passed on to the scope lookup.
  const ULONG status = ulOrrinEntryChecks(hDevice, second, request, requestMinimum, reply, replyMinimum);
  if (status != kOrrinOk) return status;
  const ULONG contextHandle = OrrinWord(request, 4);
  if (contextHandle == 0) return kOrrinBadContext;
  return ulOrrinEntryScope(hDevice, second, contextHandle, scope);
}

// Unwinds a creation that stopped before a context existed. The caller passes 0 for whatever was
// not yet made, so only what was opened is closed, and the reply goes back with a zero handle and
// zero flags.
ULONG CreateFailed(const OrrinReply& reply, OrrinCallScope* scope, ULONG client, ULONG queue) {
  reply.Put(0, 64);
  reply.Put(4, 0);
  reply.Put(8, 0);
  if (client) ulOrrinCloseClient(scope, client);
  if (queue) ulOrrinDestroyQueue(scope, queue);
  return kOrrinOpenFailed;
}

}  // namespace

// Builds a context in stages: client, queue, then the context record that ties them together.
// Afterwards it settles the memory mark and the wide mode, which depend on the request, the
// adapter's flags and the revisions reported by the client and queue. Up to the context record,
// failures go through CreateFailed; after it, releasing the context is the way back.
extern "C" ULONG APIENTRY ulOrrinCreateContext(ULONG hDevice, ULONG second, void* request, void* replyPointer) {
  ULONG status = ulOrrinEntryChecks(hDevice, second, request, 64, replyPointer, 64);
  if (status != kOrrinOk) return status;
  const ULONG kind = OrrinWord(request, 4);
  const ULONG flags = OrrinWord(request, 8);
  if (kind >= kContextDefault) return kOrrinBadContext;
  OrrinCallScope scope{};
  if (bOrrinLookupDevice(hDevice, second, 0, &scope) != kOrrinOk) return kOrrinFailure;
  OrrinAdapterRoot* root = scope.root;
  const OrrinReply reply(replyPointer);
  const ULONG rootFlags = root->adapterFlags;
  // Such an adapter takes only wide contexts, so a request without bit 2 is refused before
  // anything is opened that would need undoing. Asking is not enough: the grant is tested again at
  // the end.
  if ((rootFlags & 0x4) && Family7Or8(root) && !(flags & 0x4)) return kOrrinBadContext;

  ULONG client = 0, flagA = 0, queue = 0, flagB = 0;
  if (ulOrrinOpenClient(&scope, request, &client, &flagA) != kOrrinOk) return CreateFailed(reply, &scope, 0, 0);
  if (ulOrrinCreateQueue(&scope, 1, &queue, &flagB) != kOrrinOk) return CreateFailed(reply, &scope, client, 0);
  const OrrinContextRequest contextRequest{sizeof contextRequest, kind, flags};
  OrrinContext* context = pOrrinNewContext(&scope, &contextRequest);
  if (!context) return CreateFailed(reply, &scope, client, queue);

  // CallerOwnsIds later compares this with the process behind an escape, so it must be the
  // creating process.
  context->ownerProcess = reinterpret_cast<ULONG>(EngGetCurrentProcessId());
  context->contextFlags |= (flagA ? kContextSecondRevision : 0) | (flagB ? kContextSecondBufferRevision : 0);
  vOrrinInstallMemOps(context);
  reply.Put(0, 64);
  reply.Put(4, context->handle);
  // The scope was looked up without a context; from here on, calls that take it work on the new
  // one.
  scope.context = context;
  // With client and queue recorded in the context, the late failure below calls only
  // ulOrrinReleaseContext and closes neither itself.
  context->clientObject = reinterpret_cast<void*>(client);
  context->queueIdentity = queue;
  ulOrrinSetQueueMode(&scope, queue, flags & 1);

  OrrinWorkQueue* work = root->workQueue;
  // The work queue belongs to the adapter, not to the context. Its state word is reloaded from
  // ciuFlags1 at each creation, so adjustments made for an earlier context are dropped and the
  // latest creation decides.
  if (work) work->stateWord = work->ciuFlags1;
  const ULONGLONG megabytes = PoolMegabytes(&scope);
  ULONG replyFlags = 0;
  // The size rule is consulted only if the request asks for it with bit 1 and the adapter has
  // submission data.
  if ((flags & 0x2) && root->submission && MemorySizeMark(&scope, megabytes)) {
    replyFlags |= 1;
    context->contextFlags |= kContextMemoryMark;
    if (work) work->stateWord &= ~0xEu;
  } else {
    context->contextFlags &= ~kContextMemoryMark;
    // Bits 4 to 8 are replaced by the value 1, the rest being kept: 0x1F0 becomes 0x10. Below 128
    // MB the reloaded word stands as it is.
    if (work && megabytes >= 128) work->stateWord = (work->stateWord & ~0x1E0u) | 0x10;
  }

  if (kind != 0) context->contextFlags |= kContextNotKind0;
  if (rootFlags & kRootOptionalMmOp) replyFlags |= 0x4;
  if (rootFlags & 0x4) {
    replyFlags |= 0x8;
    // Wide needs the request's bit 2. If the adapter also has bit 3, both second revisions and
    // adapter bit 1 are needed too: adapter flags 0xC never grant it, while 0xE grants it when
    // flagA and flagB are both set.
    const bool wide = (flags & 0x4) && (!(rootFlags & 0x8) || (flagA && flagB && (rootFlags & 0x2)));
    if (wide) {
      context->contextFlags |= kContextWide;
    } else {
      context->contextFlags &= ~kContextWide;
    }
    // This marks the context even where the size rule has just cleared the mark, so reply bit 0
    // and the context flag are set again together. Clearing bits 1 to 3 leaves the bit 4 that the
    // unmarked branch may have set.
    if ((rootFlags & 0x10) && root->info && (root->info->featureWord & kFeatureWide)) {
      replyFlags |= 0x10 | 0x1;
      if (work) work->stateWord &= ~0xEu;
      context->contextFlags |= kContextMemoryMark;
    } else {
      replyFlags |= 0x2;
    }
  } else {
    replyFlags |= 0x2;
    context->contextFlags &= ~kContextWide;
  }
  // Catches a request that asked for wide but did not get it on an adapter that requires it. The
  // handle is already in the reply, so it is withdrawn once the context is released.
  if ((rootFlags & 0x4) && Family7Or8(root) && !(context->contextFlags & kContextWide)) {
    ulOrrinReleaseContext(&scope, context->handle);
    reply.Put(4, 0);
    return kOrrinOpenFailed;
  }
  reply.Put(8, replyFlags);
  return kOrrinOk;
}

extern "C" ULONG APIENTRY ulOrrinDestroyContext(ULONG hDevice, ULONG second, void* request, void*) {
  ULONG status = ulOrrinEntryChecks(hDevice, second, request, 64, nullptr, 0);
  if (status != kOrrinOk) return status;
  const ULONG handle = OrrinWord(request, 4);
  const ULONG pair[2] = {hDevice, second};
  // The context is looked up first so that its kind can be tested: kinds from kContextDefault up,
  // which ulOrrinCreateContext refuses to make, cannot be destroyed through this entry either.
  const OrrinContext* context = handle ? pOrrinFindContext(pair, handle) : nullptr;
  if (!context || context->kind >= kContextDefault) return kOrrinBadContext;
  OrrinCallScope scope{};
  status = ulOrrinEntryScope(hDevice, second, handle, &scope);
  // Only a bad context keeps its own status; other scope failures are reported as the general
  // failure.
  if (status != kOrrinOk) return status == kOrrinBadContext ? status : kOrrinFailure;
  return ulOrrinReleaseContext(&scope, handle);
}

extern "C" ULONG APIENTRY ulOrrinContextOperation(ULONG hDevice, ULONG second, void* request, void* reply) {
  if ((hDevice == 0 && second == 0) || !request) return kOrrinNullRequest;
  ULONG status = ulOrrinEntryChecks(hDevice, second, request, 64, reply, 64);
  if (status != kOrrinOk) return status;
  OrrinCallScope scope{};
  // Unlike NamedContextScope, a zero handle is not refused here but left to the scope call, and
  // the wide test below allows for a scope without a context.
  status = ulOrrinEntryScope(hDevice, second, OrrinWord(request, 4), &scope);
  if (status != kOrrinOk) return status;
  const ULONG argument = OrrinWord(request, 8);
  const ULONG choice = OrrinWord(request, 12);
  // The second revision's queries fill the whole 104-byte record, 64-bit fields included, while the
  // caller's reply may be as small as 64 bytes: they fill a copy, and the reply gets what fits in it.
  // A wide context reads its answer from the 64-bit fields, so its reply must hold them.
  OrrinPoolSizes sizes{};
  const ULONG fits = std::min<ULONG>(OrrinWord(reply, 0), sizeof sizes);
  if (scope.context && (scope.context->contextFlags & kContextWide) && fits < sizeof sizes) return kOrrinShortReply;
  std::memcpy(&sizes, reply, fits);
  // Bit 0 of the choice selects the usage query, and bit 1 matters only to that one: 3 asks for
  // usage with the option set, while 2 is a plain size query.
  status = (choice & 1) ? ulOrrinQueryPoolUsage(&scope, argument, (choice >> 1) & 1, &sizes)
                        : ulOrrinQueryPoolSizes(&scope, argument, &sizes);
  // The caller's size word at +0 is left alone. A 64-byte reply gets 60 bytes back from +4 on, and
  // they are copied whatever the query's status.
  std::memcpy(static_cast<BYTE*>(reply) + 4, reinterpret_cast<const BYTE*>(&sizes) + 4, fits - 4);
  return status;
}

namespace {

// Through an escape, the client named at input +4 must be one of the caller's contexts, and the
// identifier array at +16 the caller's memory over every identifier (one for a count of 0).
bool CallerOwnsIds(const OrrinCallScope* scope, const BYTE* in) {
  const OrrinEscapeCaller* caller = pOrrinEscapeCaller();
  // Without an escape caller there is nobody to check against, so the call passes, even with a
  // count that the limit below would refuse.
  if (!caller) return true;
  const OrrinContext* owner = pOrrinFindContextByClient(scope->pair, reinterpret_cast<const void*>(OrrinWord(in, 4)));
  if (!owner || owner->kind >= kContextDefault || owner->ownerProcess != caller->process) return false;
  const ULONG count = OrrinWord(in, 12);
  // The largest count whose byte size fits in 32 bits: 0x3FFFFFFF gives 0xFFFFFFFC, while one more
  // would wrap to 0 and make the range check cover nothing.
  if (count > 0x3FFFFFFF) return false;
  return bOrrinCallerRange(reinterpret_cast<const void*>(OrrinWord(in, 16)), 4 * (count ? count : 1));
}

}  // namespace

// Type 3 allocates resource identifiers and type 4 frees them, both with a 32-byte input. An
// unknown device, another type or a mismatched size does nothing and still answers kOrrinOk, so
// that status alone does not prove that work was done.
extern "C" ULONG APIENTRY ulOrrinServiceControl(ULONG type, ULONG hDevice, ULONG second, ULONG inSize, void* in,
                                                 ULONG outSize, void* out) {
  OrrinCallScope scope{};
  if (bOrrinLookupDevice(hDevice, second, 0, &scope) != kOrrinOk) return kOrrinOk;
  if ((type == 3 || type == 4) && in && inSize == 32) {
    const auto* input = static_cast<const BYTE*>(in);
    if (!CallerOwnsIds(&scope, input)) return kOrrinNullRequest;
    if (type == 4) return ulOrrinFreeResourceIds(&scope, inSize, in);
    const ULONG count = OrrinWord(input, 12);
    // The count is bounded again because CallerOwnsIds returns early without an escape caller. The
    // output size must match exactly: 20 bytes for a count of 5, 4 bytes for a count of 0.
    if (out && count <= 0x3FFFFFFF && outSize == 4 * (count ? count : 1)) {
      return ulOrrinAllocResourceIds(&scope, inSize, in, outSize, out);
    }
  }
  // Type 5 asks for a third kernel service that no service slot or record names: it answers 1 as every
  // other case does.
  return kOrrinOk;
}

extern "C" ULONG APIENTRY ulOrrinQueryHeap(ULONG hDevice, ULONG second, void* request, void* replyPointer) {
  OrrinCallScope scope{};
  ULONG status = NamedContextScope(hDevice, second, request, 64, replyPointer, 128, &scope);
  if (status != kOrrinOk) return status;
  if (!bOrrinEnsureHeaps(&scope)) return kOrrinFailure;
  const bool primary = OrrinScopeSlot(&scope) == 0;
  const ULONG kind = OrrinWord(request, 8);
  ULONG mask;
  // The same kind selects a different heap on each slot. Kinds 2 and 4 trade masks between the
  // slots, as do kind 3 and the default: 0x4000 is kind 2 on the primary and kind 4 elsewhere.
  // Unlisted kinds take the default.
  switch (kind) {
    case 2: mask = primary ? 0x4000 : 0x8000; break;
    case 3: mask = primary ? 0x2000 : 0x1000; break;
    case 4: mask = primary ? 0x8000 : 0x4000; break;
    default: mask = primary ? 0x1000 : 0x2000; break;
  }
  const OrrinAllocation* heap = pOrrinFindHeap(&scope, mask);
  // A heap that was found still counts as missing if it is empty, its state lacks the requested
  // bit or it has no record, since the record is read below.
  if (!heap || heap->size == 0 || !(heap->stateFlags & mask) || !heap->heapRecord) return kOrrinMissing;
  const OrrinReply reply(replyPointer);
  const auto* record = static_cast<const ULONG*>(heap->heapRecord);
  reply.Put(4, heap->handle);
  reply.Put(8, heap->pool);
  for (ULONG i = 0; i < 8; ++i) reply.Put(12 + 4 * i, record[5 + i]);
  reply.PutKernelAddress(48, heap->current.cpuAddress);
  reply.Put(52, 0);
  reply.Put(56, reinterpret_cast<ULONG>(heap->current.mappedAddress));
  reply.Put(60, 0);
  vOrrinReplyGpuAddress(&scope, reply, heap, 64, 128);
  if (scope.root->info && scope.root->info->family >= 8) reply.Put(200, record[42]);
  return kOrrinOk;
}

extern "C" ULONG APIENTRY ulOrrinCreateTableObject(ULONG hDevice, ULONG second, void* request, void* replyPointer) {
  OrrinCallScope scope{};
  ULONG status = NamedContextScope(hDevice, second, request, 64, replyPointer, 64, &scope);
  if (status != kOrrinOk) return status;
  // Bit 1 of the word at +8 is refused to callers that come through an escape.
  if (pOrrinEscapeCaller() && (OrrinWord(request, 8) & 0x2)) return kOrrinContextRefused;
  // The request is read at whatever alignment the caller gave it, as every other request is.
  OrrinTableObjectRequest head;
  std::memcpy(&head, request, sizeof head);
  OrrinTableObject* object = pOrrinNewTableObject(&scope, &head);
  if (!object) return kOrrinFailure;
  status = ulOrrinCreateTableBuffer(&scope, request, object);
  if (status != kOrrinOk) {
    // The object exists before its buffer does, so a failed buffer must give the object's index
    // back.
    ulOrrinReleaseTableObject(&scope, object->owner, object->index);
    return status;
  }
  const OrrinReply reply(replyPointer);
  reply.Put(4, object->index);
  reply.Put(8, object->mmWords[0]);
  for (ULONG i = 0; i < 3; ++i) reply.Put(12 + 4 * i, object->mmWords[3 + i]);
  return kOrrinOk;
}

extern "C" ULONG APIENTRY ulOrrinDestroyTableObject(ULONG hDevice, ULONG second, void* request, void*) {
  ULONG status = ulOrrinEntryChecks(hDevice, second, request, 64, nullptr, 0);
  if (status != kOrrinOk) return status;
  OrrinCallScope scope{};
  // In this request the context handle is at +8, because +4 holds the object's index.
  status = ulOrrinEntryScope(hDevice, second, OrrinWord(request, 8), &scope);
  if (status != kOrrinOk) return status == kOrrinBadContext && pOrrinEscapeCaller() ? status : kOrrinFailure;
  // Index 0 is the adapter's own table object, which only teardown releases.
  const ULONG index = OrrinWord(request, 4);
  auto** element = index ? static_cast<OrrinTableObject**>(pOrrinTableElement(scope.root->tableObjectTable, index))
                         : nullptr;
  const OrrinTableObject* object = element ? *element : nullptr;
  if (!object) return kOrrinFailure;
  const bool adapterOwned = object->flags & 1;
  const bool own = scope.context && object->owner == scope.context->handle;
  // An escape caller may destroy only its own context's objects, and not those flagged
  // adapter-owned. Other callers may destroy either sort, so a flagged object of another context
  // is refused to the first and allowed to the second.
  if (pOrrinEscapeCaller() ? !own || adapterOwned : !(own || adapterOwned)) return kOrrinFailure;
  // The buffer is evicted before the object is released; if that fails, the object stays in the
  // table.
  status = ulOrrinEvictTableBuffer(&scope, object);
  if (status != kOrrinOk) return status;
  // The object's recorded owner is passed, not the caller's handle, since an adapter-owned object
  // may belong to another context.
  return ulOrrinReleaseTableObject(&scope, object->owner, index);
}

extern "C" ULONG APIENTRY ulOrrinAllocateMemory(ULONG hDevice, ULONG second, void* request, void* replyPointer) {
  OrrinCallScope scope{};
  ULONG status = NamedContextScope(hDevice, second, request, 64, replyPointer, 64, &scope);
  if (status != kOrrinOk) return status;
  const ULONG alignment = scope.root->info ? scope.root->info->allocationAlignment : 0;
  OrrinPlacement block{};
  // The size comes from +12 of the request. Any failure is reported as lack of memory, and the
  // reply is then left unwritten.
  if (ulOrrinAllocRecordedMemory(&scope, OrrinWord(request, 12), 0, alignment, &block) != kOrrinOk) {
    return kOrrinNoMemory;
  }
  const OrrinReply reply(replyPointer);
  reply.Put(0, 64);
  reply.Put(4, OrrinWord(request, 4));
  // Low word at +8 and high word at +12, the same places where ulOrrinFreeMemory reads the
  // address, so a caller can hand the pair back unchanged.
  reply.Put(8, static_cast<ULONG>(block.gpuAddress));
  reply.Put(12, 0);
  return kOrrinOk;
}

extern "C" ULONG APIENTRY ulOrrinFreeMemory(ULONG hDevice, ULONG second, void* request, void*) {
  ULONG status = ulOrrinEntryChecks(hDevice, second, request, 64, nullptr, 0);
  if (status != kOrrinOk) return status;
  const ULONG contextHandle = OrrinWord(request, 4);
  if (contextHandle == 0) return kOrrinBadContext;
  const ULONG low = OrrinWord(request, 8), high = OrrinWord(request, 12);
  // An address of zero names no block and is refused before the scope is resolved.
  if (low == 0 && high == 0) return kOrrinNullRequest;
  OrrinCallScope scope{};
  status = ulOrrinEntryScope(hDevice, second, contextHandle, &scope);
  if (status != kOrrinOk) return status == kOrrinBadContext && pOrrinEscapeCaller() ? status : kOrrinFailure;
  return ulOrrinFreeRecordedMemory(&scope, low, high);
}

// The adapter is idle when its list holds no context of kind 0, 1 or 2; other kinds do not count,
// and a missing or empty list is idle. Being busy is reported as kOrrinFailure, so here that
// status is an answer rather than an error.
ULONG ulOrrinQueryIdle(OrrinCallScope* scope) {
  const OrrinListHead* list = pOrrinList(scope->root, kContextList);
  bool first = false, second = false;
  for (const OrrinListNode* n = list ? list->first : nullptr; n && !(first && second); n = n->next) {
    const auto* c = static_cast<const OrrinContext*>(n->object);
    if (c->kind == 0 || c->kind == 2) first = true;
    if (c->kind == 1) second = true;
  }
  return first || second ? kOrrinFailure : kOrrinOk;
}

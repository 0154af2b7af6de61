// Escape 0x900300: direct access to transfers, allocations, views, memory blocks and a few queries,
// run with the floating-point state saved.
//
// The only road here is the 2D driver's escape, so every caller is treated as the calling process:
// contexts and allocations must be its own, caller buffers are checked over their whole length,
// kernel addresses are zeroed in what goes back, and records are replaced only in the words no copy
// path takes as an address or size.
#include <cstring>

#include "eng/eng.h"
#include "entries.h"
#include "orrin/transfer.h"

namespace {

constexpr ULONG kAllocationRecordBytes = 296;  // the record as the escape shows it
constexpr ULONG kViewRequestBytes = 128;
constexpr ULONG kCreationRequestBytes = 128;

struct Diagnostic {
  OrrinCallScope* scope;
  const BYTE* in;
  ULONG inSize;
  BYTE* reply;
  ULONG replySize;

  ULONG Word(ULONG offset) const { return OrrinWord(in, offset); }
  void* Pointer(ULONG offset) const { return reinterpret_cast<void*>(Word(offset)); }
  void Put(ULONG offset, ULONG value) const { std::memcpy(reply + offset, &value, 4); }
};

// Caller buffers are probed over their whole length before the first byte is touched, and must lie
// in the calling process's own memory (the engine's user ranges) even when only read.
bool CallerMemory(const void* address, ULONG bytes) {
  return bOrrinCallerRange(address, bytes) && EngProbeUserWrite(const_cast<void*>(address), bytes);
}
bool CallerWritable(void* address, ULONG bytes) {
  return bOrrinCallerRange(address, bytes) && EngProbeUserWrite(address, bytes);
}

OrrinAllocation* Allocation(const Diagnostic& d, ULONG handle, ULONG* status) {
  return pOrrinEntryAllocation(d.scope, handle, status);
}

// The inline view for index 1, a view table element of the allocation otherwise.
OrrinView* ViewOf(const Diagnostic& d, const OrrinAllocation* a, ULONG index) {
  OrrinView* v = pOrrinViewByIndex(d.scope, a, index);
  return v && v->allocationHandle == a->handle ? v : nullptr;
}

void ScrubPlacement(OrrinPlacement* p) {
  p->cpuAddress = nullptr;
  p->rawBacking = nullptr;
}

// ---- 0x100: a transfer between two allocations ----

ULONG Transfer(const Diagnostic& d) {
  OrrinTransferRequest request{d.scope, d.Word(8), d.Word(12)};
  const ULONG handles[2] = {d.Word(16), d.Word(24)};
  const ULONG views[2] = {d.Word(20), d.Word(28)};
  OrrinAllocation* allocations[2] = {};
  OrrinView* found[2] = {};
  const ULONG capacity = ulOrrinAllocationCapacity(d.scope);
  for (int side = 0; side < 2; ++side) {
    // A handle of 0 or beyond the table leaves that side empty.
    if ((handles[side] & kHandleIndexMask) == 0 || (handles[side] & kHandleIndexMask) >= capacity) continue;
    ULONG status = kOrrinOk;
    allocations[side] = Allocation(d, handles[side], &status);
    if (!allocations[side]) return status;
    if (views[side]) found[side] = ViewOf(d, allocations[side], views[side]);
  }
  request.first = allocations[0];
  request.firstView = found[0];
  request.second = allocations[1];
  request.secondView = found[1];
  d.Put(0, ulOrrinTransferRoute(&request));
  return kOrrinOk;
}

// ---- 0x201, 0x202: memory blocks of the context ----

ULONG AllocateBlock(const Diagnostic& d) {
  OrrinPlacement block{};
  const ULONG status = ulOrrinAllocRecordedMemory(d.scope, d.Word(8), 0, d.Word(12), &block, 0x600);
  if (status != kOrrinOk) return status;
  ScrubPlacement(&block);
  std::memcpy(d.reply, &block, sizeof block);
  return kOrrinOk;
}

// ---- 0x300 to 0x303: allocations and views ----

ULONG NewAllocation(const Diagnostic& d) {
  const void* source = d.Pointer(8);
  if (!CallerMemory(source, kCreationRequestBytes)) return kOrrinNullRequest;
  BYTE request[kCreationRequestBytes];
  std::memcpy(request, source, sizeof request);
  // The allocation belongs to the caller's context, never to the adapter; only state 8 (no memory
  // yet) is made, since a record in another state would be read as holding memory.
  if (OrrinWord(request, 4) != d.scope->context->handle) return kOrrinBadContext;
  if (OrrinWord(request, 8) & 0x80000000u) return kOrrinContextRefused;
  if (d.Word(12) != 8) return kOrrinNullRequest;
  OrrinAllocation* a = pOrrinNewAllocation(d.scope->pair, request, 8);
  if (!a) return kOrrinCreateFailed;
  d.Put(0, a->handle);
  return kOrrinOk;
}

ULONG ReleaseAllocation(const Diagnostic& d) {
  const void* source = d.Pointer(8);
  if (!CallerMemory(source, sizeof(OrrinReleaseRequest))) return kOrrinNullRequest;
  OrrinReleaseRequest request;
  std::memcpy(&request, source, sizeof request);
  ULONG status = kOrrinOk;
  if (!Allocation(d, request.handle, &status)) return status;
  return ulOrrinReleaseAllocation(d.scope, &request);
}

ULONG NewView(const Diagnostic& d) {
  const void* source = d.Pointer(8);
  if (!CallerMemory(source, kViewRequestBytes)) return kOrrinNullRequest;
  BYTE request[kViewRequestBytes];
  std::memcpy(request, source, sizeof request);
  ULONG status = kOrrinOk;
  OrrinAllocation* a = Allocation(d, OrrinWord(request, 8), &status);
  if (!a) return status;
  // The same rectangle checks as a lock: a view never reaches past its allocation.
  OrrinView* v = pOrrinFindOrCreateView(d.scope, request, a);
  if (!v) return kOrrinNoView;
  if (v->index == 0) return kOrrinMissing;
  d.Put(0, v->index);
  return kOrrinOk;
}

ULONG DestroyView(const Diagnostic& d) {
  const void* source = d.Pointer(8);
  if (!CallerMemory(source, sizeof(OrrinViewRequest))) return kOrrinNullRequest;
  OrrinViewRequest request;
  std::memcpy(&request, source, sizeof request);
  ULONG status = kOrrinOk;
  if (!Allocation(d, request.handle, &status)) return status;
  return bOrrinDestroyView(d.scope, &request) ? kOrrinOk : kOrrinFailure;
}

// ---- 0x304, 0x305, 0x307: record copies, kernel addresses zeroed ----

ULONG CopyPlacement(const Diagnostic& d) {
  const ULONG mode = d.Word(8), handle = d.Word(12), index = d.Word(16);
  if (mode > 2 || (handle & kHandleIndexMask) == 0 || (mode == 2 && index == 0)) return kOrrinNullRequest;
  ULONG status = kOrrinOk;
  OrrinAllocation* a = Allocation(d, handle, &status);
  if (!a) return status;
  OrrinPlacement copy;
  if (mode == 2) {
    const OrrinView* v = ViewOf(d, a, index);
    if (!v) return kOrrinMissing;
    copy = v->backing;
  } else {
    copy = mode == 0 ? a->current : a->gpu0;
  }
  ScrubPlacement(&copy);
  std::memcpy(d.reply, &copy, sizeof copy);
  return kOrrinOk;
}

ULONG CopyAllocation(const Diagnostic& d) {
  ULONG status = kOrrinOk;
  const OrrinAllocation* a = Allocation(d, d.Word(8), &status);
  if (!a) return status;
  OrrinAllocation copy = *a;
  ScrubPlacement(&copy.current);
  ScrubPlacement(&copy.gpu0);
  copy.inlineView = nullptr;
  copy.heapRecord = nullptr;
  copy.gpuAddresses = nullptr;
  for (OrrinPlacement*& p : copy.placements) p = nullptr;
  std::memcpy(d.reply, &copy, kAllocationRecordBytes);
  return kOrrinOk;
}

// Only the words no copy path uses as an address or size are taken from the caller's record.
ULONG ReplaceAllocation(const Diagnostic& d) {
  ULONG status = kOrrinOk;
  OrrinAllocation* a = Allocation(d, d.Word(8), &status);
  if (!a) return status;
  const void* source = d.Pointer(12);
  if (!CallerMemory(source, kAllocationRecordBytes)) return kOrrinNullRequest;
  OrrinAllocation given;
  std::memcpy(&given, source, kAllocationRecordBytes);
  a->ageStamp = given.ageStamp;
  a->residencyWord = given.residencyWord;
  a->fieldValue = given.fieldValue;
  a->creationWordA = given.creationWordA;
  a->creationWordB = given.creationWordB;
  return kOrrinOk;
}

ULONG CopyView(const Diagnostic& d) {
  ULONG status = kOrrinOk;
  const OrrinAllocation* a = Allocation(d, d.Word(8), &status);
  if (!a) return status;
  const OrrinView* v = d.Word(12) ? ViewOf(d, a, d.Word(12)) : nullptr;
  if (!v) return kOrrinMissing;
  OrrinView copy = *v;
  ScrubPlacement(&copy.backing);
  std::memcpy(d.reply, &copy, sizeof copy);
  return kOrrinOk;
}

// ---- 0x401, 0x402: searches and the layout letter ----

ULONG FindByContent(const Diagnostic& d) {
  const auto* bytes = static_cast<const BYTE*>(d.Pointer(8));
  const ULONG length = d.Word(12);
  if (bytes && !CallerMemory(bytes, length)) return kOrrinNullRequest;
  ULONG visited = 0;
  const OrrinAllocation* match = pOrrinFindByContent(d.scope, 2, bytes, length, &visited);
  d.Put(0, match ? visited : 0);
  d.Put(4, match ? match->handle : 0);
  return kOrrinOk;
}

ULONG LayoutLetter(const Diagnostic& d) {
  auto* text = static_cast<char*>(d.Pointer(8));
  if (!CallerWritable(text, 4)) return kOrrinNullRequest;
  const OrrinLayoutObject* layout = d.scope->root->layoutObject;
  const ULONG mode = layout ? layout->mode & 3 : 0;
  text[0] = ',';
  text[1] = ' ';
  text[2] = mode == 1 ? 'L' : mode == 2 ? 'C' : '?';
  text[3] = 0;
  return kOrrinOk;
}

// ---- 0x701, 0x702: fill and compare over caller memory ----

ULONG Fill(const Diagnostic& d) {
  auto* destination = static_cast<BYTE*>(d.Pointer(8));
  const ULONG count = d.Word(12);
  const auto* pattern = static_cast<const BYTE*>(d.Pointer(16));
  const ULONG length = d.Word(20);
  if (count == 0) return kOrrinOk;
  if (!CallerWritable(destination, count) || length == 0 || !CallerMemory(pattern, length)) return kOrrinNullRequest;
  if (length == 1) {
    const ULONG word = 0x01010101u * pattern[0];
    ULONG n = 0;
    for (; count - n >= 4; n += 4) std::memcpy(destination + n, &word, 4);
    for (; n < count; ++n) destination[n] = pattern[0];
    return kOrrinOk;
  }
  ULONG n = 0;
  for (; count - n >= length; n += length) std::memmove(destination + n, pattern, length);
  std::memmove(destination + n, pattern, count - n);
  return kOrrinOk;
}

ULONG Compare(const Diagnostic& d) {
  const void* a = d.Pointer(8);
  const void* b = d.Pointer(12);
  const ULONG length = d.Word(16);
  if ((!a && !b) || !d.reply || d.replySize < 4) return kOrrinNullRequest;
  if (length && (!CallerMemory(a, length) || !CallerMemory(b, length))) return kOrrinNullRequest;
  d.Put(0, length == 0 || std::memcmp(a, b, length) == 0 ? 1 : 0);
  return kOrrinOk;
}

// ---- 0x800, 0x801: per-GPU processor addresses ----

ULONG GpuAddress(const Diagnostic& d, bool unmap) {
  const ULONG gpu = d.Word(12);
  const OrrinAdapterRoot* root = d.scope->root;
  if (!unmap && (!d.reply || d.replySize < 4)) return kOrrinNullRequest;
  if (gpu >= (root->gpuCount ? root->gpuCount : 1)) return kOrrinNullRequest;
  ULONG status = kOrrinOk;
  OrrinAllocation* a = Allocation(d, d.Word(8), &status);
  if (!a) return status;
  if (unmap) {
    if (gpu != 0) vOrrinUnmapForGpu(d.scope, gpu, a);
    return kOrrinOk;
  }
  void* address = gpu == 0 ? a->current.cpuAddress : pOrrinMapForGpu(d.scope, gpu, a, nullptr, nullptr);
  // An address goes back only when it is the calling process's own memory.
  const bool user = address && EngProbeUserWrite(address, 1);
  d.Put(0, user ? reinterpret_cast<ULONG>(address) : 0);
  return kOrrinOk;
}

struct SubOperation {
  ULONG code;
  ULONG inMinimum;
  ULONG replyMinimum;
  bool needsContext;  // allocations, views and blocks belong to the named context
};
constexpr SubOperation kSubOperations[] = {
    {0x100, 32, 4, true},    {0x201, 20, 64, true},  {0x202, 20, 0, true},   {0x203, 16, 0, true},
    {0x204, 16, 0, true},    {0x300, 16, 4, true},   {0x301, 12, 0, true},   {0x302, 12, 4, true},
    {0x303, 12, 0, true},    {0x304, 20, 64, true},  {0x305, 12, 296, true}, {0x306, 16, 0, true},
    {0x307, 16, 168, true},  {0x308, 16, 0, true},   {0x400, 8, 4, false},   {0x401, 16, 8, false},
    {0x402, 12, 0, false},   {0x500, 12, 0, true},   {0x600, 8, 4, false},   {0x601, 12, 0, false},
    {0x701, 24, 0, false},   {0x702, 20, 0, false},  {0x800, 16, 0, true},   {0x801, 16, 0, true},
};

ULONG Run(ULONG code, const Diagnostic& d) {
  switch (code) {
    case 0x100: return Transfer(d);
    case 0x201: return AllocateBlock(d);
    case 0x202: return ulOrrinFreeRecordedSurface(d.scope, d.Word(16));
    case 0x300: return NewAllocation(d);
    case 0x301: return ReleaseAllocation(d);
    case 0x302: return NewView(d);
    case 0x303: return DestroyView(d);
    case 0x304: return CopyPlacement(d);
    case 0x305: return CopyAllocation(d);
    case 0x306: return ReplaceAllocation(d);
    case 0x307: return CopyView(d);
    case 0x308: return kOrrinContextRefused;  // every view word is a size, offset or pointer
    case 0x400:
      d.Put(0, pOrrinEscapeCaller() ? 0 : reinterpret_cast<ULONG>(d.scope->root));
      return kOrrinOk;
    case 0x401: return FindByContent(d);
    case 0x402: return LayoutLetter(d);
    case 0x500: {
      // The residency lists' operation on one allocation is its eviction: 1, or 13 when it stays.
      ULONG status = kOrrinOk;
      OrrinAllocation* a = Allocation(d, d.Word(8), &status);
      return a ? ulOrrinEvictStatus(d.scope, a) : status;
    }
    case 0x600: d.Put(0, 0); return kOrrinOk;
    case 0x601: return kOrrinOk;
    case 0x701: return Fill(d);
    case 0x702: return Compare(d);
    case 0x800: return GpuAddress(d, false);
    case 0x801: return GpuAddress(d, true);
    default:
      // 0x203 and 0x204 name no operation the context has.
      return kOrrinNullRequest;
  }
}

}  // namespace

ULONG ulOrrinDiagnosticInterface(ULONG hDevice, ULONG second, ULONG inSize, const void* in, ULONG replySize,
                                 void* reply) {
  if (inSize < 8 || !in) return kOrrinShortRequest;
  const ULONG code = OrrinWord(in, 0), contextHandle = OrrinWord(in, 4);
  const SubOperation* row = nullptr;
  for (const SubOperation& r : kSubOperations) {
    if (r.code == code) row = &r;
  }
  OrrinCallScope scope{};
  // A named context must be the caller's own.
  ULONG status = contextHandle ? ulOrrinEntryScope(hDevice, second, contextHandle, &scope)
                               : bOrrinLookupDevice(hDevice, second, 0, &scope);
  if (status != kOrrinOk) return status;
  if (!row) return kOrrinNullRequest;
  if (inSize < row->inMinimum) return kOrrinShortRequest;
  if (row->replyMinimum && (!reply || replySize < row->replyMinimum)) return kOrrinShortReply;
  if (row->needsContext && (contextHandle == 0 || !scope.context)) return kOrrinBadContext;
  OrrinAdapterRoot* root = scope.root;
  const bool saved = root->saveArea && root->saveAreaSize &&
                     EngSaveFloatingPointState(root->saveArea, root->saveAreaSize);
  const Diagnostic d{&scope, static_cast<const BYTE*>(in), inSize, static_cast<BYTE*>(reply), replySize};
  status = Run(code, d);
  if (saved) EngRestoreFloatingPointState(root->saveArea);
  return status;
}

// The entry-point table, the escape dispatcher with its framing and size checks, and the checks that
// every entry shares.
#include <cstring>

#include "eng/eng.h"
#include "entries.h"

namespace {

// Offers one set of entries by two routes: a table of function pointers for direct calls, and an
// escape that takes a code and the caller's buffers. For an escaped entry the output's first word
// receives the entry's status, while the return value tells only whether the buffers were
// accepted. During such a call a thread-local record names the calling process. The shared scope
// and allocation lookups read it and then require ownership, which they don't ask of table calls.
// The scope must be resolved before an allocation, because the allocation check compares owners
// with the scope's context.
constexpr ULONG kEntryPointsSize = 248;
constexpr ULONG kEntryCount = 21;
// One bit for each of the 21 entries; it has to change together with kEntryCount.
constexpr ULONG kEntryMask = 0x1FFFFF;
// Results share their numbers with escape codes: 0x900001 returned means done, but passed in as a
// code it selects the interface query.
constexpr ULONG kEscapeDone = 0x900001;
constexpr ULONG kEscapeRefused = 0x900002;
constexpr ULONG kEscapeBadInput = 0x900003;
constexpr ULONG kEscapeBadOutput = 0x900004;
constexpr ULONG kEscapeNullInput = 0x900005;
constexpr ULONG kEscapeNullOutput = 0x900006;
constexpr ULONG kEscapeVersion = 0x00010000;

// Entry n sits at index n - 1. The null keeps later entries at their numbers, so removing it would
// shift every entry after 11.
constexpr OrrinEntry kEntries[kEntryCount] = {
    ulOrrinCreateContext,    ulOrrinDestroyContext,
    ulOrrinCreateAllocation, ulOrrinSetAllocationInfo,
    ulOrrinDestroyAllocation, ulOrrinQueryAllocation,
    ulOrrinLockAllocation,   ulOrrinUnlockAllocation,
    ulOrrinOpenAllocation,   ulOrrinSubmitCommands,
    ulOrrinContextOperation, nullptr,  // entry 12 has its own arguments
    ulOrrinCreateSystemAllocation, ulOrrinLookupMapping,
    ulOrrinQueryHeap,        ulOrrinMakeResident,
    ulOrrinCreateTableObject, ulOrrinDestroyTableObject,
    ulOrrinAllocateMemory,   ulOrrinFreeMemory,
    ulOrrinSetAllocationField,
};

// How the reply's size word is handled: written stores the real room over whatever the caller put
// there, none passes the entry a null reply, and kept leaves the caller's word but checks it
// against the buffer.
enum class ReplySize { written, none, kept };
struct EscapeRow {
  ULONG code;
  ULONG entry;
  ULONG inMinimum;
  ULONG outMinimum;
  ReplySize reply;
};
// Output minimums include the status word, so 68 is 4 bytes of status and a 64-byte reply. No row
// may name entry 12, since its slot in kEntries is null and RunEntry calls the slot unchecked.
constexpr EscapeRow kEscapes[] = {
    {0x900100, 1, 64, 68, ReplySize::written},  {0x900101, 2, 64, 4, ReplySize::none},
    {0x900111, 3, 128, 68, ReplySize::written}, {0x900110, 4, 128, 68, ReplySize::written},
    {0x900112, 5, 64, 4, ReplySize::none},      {0x900113, 6, 64, 68, ReplySize::written},
    {0x900120, 7, 128, 68, ReplySize::written}, {0x900121, 8, 72, 4, ReplySize::none},
    {0x900123, 9, 64, 68, ReplySize::kept},     {0x900130, 10, 64, 4, ReplySize::written},
    {0x900140, 11, 64, 68, ReplySize::written}, {0x900131, 13, 64, 68, ReplySize::written},
    {0x900132, 14, 72, 68, ReplySize::written}, {0x900150, 15, 64, 132, ReplySize::written},
    {0x900114, 16, 64, 68, ReplySize::written}, {0x900160, 17, 64, 68, ReplySize::written},
    {0x900161, 18, 64, 4, ReplySize::none},     {0x900170, 19, 64, 68, ReplySize::written},
    {0x900171, 20, 64, 4, ReplySize::none},
};

// Per thread, so an escape on one thread doesn't make a table call on another look escaped.
thread_local const OrrinEscapeCaller* t_caller = nullptr;

// Marks the entries run below as reached through the escape.
struct EscapeCallerScope {
  OrrinEscapeCaller caller;
  // Put back on exit, so a nested escape returns to the outer caller's record instead of clearing
  // it.
  const OrrinEscapeCaller* saved;
  EscapeCallerScope() : caller{reinterpret_cast<ULONG>(EngGetCurrentProcessId())}, saved(t_caller) { t_caller = &caller; }
  ~EscapeCallerScope() { t_caller = saved; }
};

void PutWord(void* out, ULONG offset, ULONG value) { std::memcpy(static_cast<BYTE*>(out) + offset, &value, 4); }

ULONG InterfaceQuery(ULONG hDevice, ULONG inSize, void* in, ULONG outSize, void* out) {
  if (inSize < 4) return kEscapeBadInput;
  if (!in) return kEscapeNullInput;
  const ULONG sub = OrrinWord(in, 0);
  if (sub == 0x900002 || sub == 0x900003) return kEscapeDone;
  if (sub != 0x900001) return kEscapeRefused;
  // The 4-byte sub-code plus a 64-byte request, which starts right after it.
  if (inSize != 68) return kEscapeBadInput;
  // Must match exactly here, whereas OrrinInitEntryPoints itself also takes a larger table.
  if (outSize != kEntryPointsSize) return kEscapeBadOutput;
  if (!out) return kEscapeNullOutput;
  // The table's size word is the output size the dispatcher checked.
  PutWord(out, 0, kEntryPointsSize);
  return OrrinInitEntryPoints(hDevice, 0, static_cast<BYTE*>(in) + 4, out) == kOrrinOk ? kEscapeDone : kEscapeRefused;
}

ULONG RunEntry(const EscapeRow& row, ULONG hDevice, ULONG inSize, void* in, ULONG outSize, void* out) {
  if (inSize < row.inMinimum) return kEscapeBadInput;
  if (!in) return kEscapeNullInput;
  if (outSize < row.outMinimum) return kEscapeBadOutput;
  if (!out) return kEscapeNullOutput;
  // A reply whose size is written needs room for that word.
  if (row.reply == ReplySize::written && outSize < 8) return kEscapeBadOutput;
  // With 68 bytes of output the reply has 64, so a size word of 65 is refused. The row's minimum
  // of 68 guarantees that the word at offset 4 can be read.
  if (row.reply == ReplySize::kept && OrrinWord(out, 4) > outSize - 4) return kEscapeBadOutput;
  // OrrinReply bounds its writes by this word, so it must come from the actual buffer size and be
  // set before the entry runs.
  if (row.reply == ReplySize::written) PutWord(out, 4, outSize - 4);
  EscapeCallerScope caller;
  void* reply = row.reply == ReplySize::none ? nullptr : static_cast<BYTE*>(out) + 4;
  const ULONG status = kEntries[row.entry - 1](hDevice, 0, in, reply);
  // Stored last and outside the reply, which begins at offset 4, so the entry's own writes there
  // don't collide with it.
  PutWord(out, 0, status);
  return kEscapeDone;
}

ULONG ServiceControl(ULONG hDevice, ULONG inSize, void* in, ULONG outSize, void* out) {
  if (inSize < 4) return kEscapeBadInput;
  if (!in) return kEscapeNullInput;
  if (outSize < 4) return kEscapeBadOutput;
  if (!out) return kEscapeNullOutput;
  EscapeCallerScope caller;
  // The first input word is the operation type and isn't part of the payload; an input of exactly
  // 4 bytes gives a null payload of length 0.
  BYTE* input = inSize > 4 ? static_cast<BYTE*>(in) + 4 : nullptr;
  BYTE* output = outSize > 4 ? static_cast<BYTE*>(out) + 4 : nullptr;
  const ULONG status = ulOrrinServiceControl(OrrinWord(in, 0), hDevice, 0, inSize - 4, input, outSize - 4, output);
  PutWord(out, 0, status);
  return kEscapeDone;
}

ULONG Diagnostic(ULONG hDevice, ULONG inSize, void* in, ULONG outSize, void* out) {
  if (!in) return kEscapeNullInput;
  if (outSize < 4) return kEscapeBadOutput;
  if (!out) return kEscapeNullOutput;
  EscapeCallerScope caller;
  BYTE* reply = static_cast<BYTE*>(out) + 4;
  // This is also the reply's first word, so an operation that puts a result at offset 0 replaces
  // the size. With only 4 bytes of output the handler gets a null reply, which operations without
  // a reply minimum accept.
  if (outSize >= 8) PutWord(out, 4, outSize - 4);
  const ULONG status = ulOrrinDiagnosticInterface(hDevice, 0, inSize, in, outSize - 4, outSize > 4 ? reply : nullptr);
  PutWord(out, 0, status);
  return kEscapeDone;
}

ULONG IdleQuery(ULONG hDevice, ULONG outSize, void* out) {
  if (outSize < 4) return kEscapeBadOutput;
  if (!out) return kEscapeNullOutput;
  OrrinCallScope scope{};
  if (bOrrinLookupDevice(hDevice, 0, 0, &scope) != kOrrinOk) {
    PutWord(out, 0, kOrrinFailure);
    return kEscapeNullInput;
  }
  const ULONG status = ulOrrinQueryIdle(&scope);
  PutWord(out, 0, status);
  // Unlike the other handlers that store a status, a failing one here also changes the escape's
  // own result.
  return status == kOrrinOk ? kEscapeDone : kEscapeRefused;
}

}  // namespace

const OrrinEscapeCaller* pOrrinEscapeCaller() { return t_caller; }

// The range must lie in the calling application's own memory: the engine's probe stands for the
// checked access that would fault on anything else.
bool bOrrinCallerRange(const void* address, ULONG bytes) {
  const ULONG start = reinterpret_cast<ULONG>(address);
  // The sum is 32 bits wide: 0xFFFFF000 + 0x2000 wraps to 0x1000, below the start, and is refused
  // before the probe.
  return start != 0 && start + bytes >= start && EngProbeUserRead(address, bytes);
}

extern "C" EXPORT_API ULONG APIENTRY OrrinInitEntryPoints(ULONG, ULONG, const void* request, void* table) {
  if (!request) return kOrrinNullRequest;
  if (OrrinWord(request, 0) < 64) return kOrrinShortRequest;
  WORD version;
  std::memcpy(&version, static_cast<const BYTE*>(request) + 6, sizeof version);
  if (version != 1) return kOrrinBadVersion;
  if (!table) return kOrrinNullReply;
  if (OrrinWord(table, 0) < kEntryPointsSize) return kOrrinShortReply;
  auto* bytes = static_cast<BYTE*>(table);
  // Entries lie 8 bytes apart, from 8 to 168, so this leaves the word after each pointer and the
  // tail of the table zero. It also wipes the caller's size word, which is why that is read first
  // and stored again at the end.
  std::memset(bytes, 0, kEntryPointsSize);
  PutWord(bytes, 4, kEntryMask);
  for (ULONG n = 1; n <= kEntryCount; ++n) {
    const ULONG pointer = n == 12 ? reinterpret_cast<ULONG>(&ulOrrinServiceControl)
                                  : reinterpret_cast<ULONG>(kEntries[n - 1]);
    PutWord(bytes, 8 * n, pointer);
  }
  PutWord(bytes, 0, kEntryPointsSize);
  return kOrrinOk;
}

extern "C" EXPORT_API ULONG APIENTRY ulOrrinEscape(ULONG hDevice, ULONG code, ULONG inSize, void* in, ULONG outSize,
                                                    void* out) {
  switch (code) {
    case 0x900001:
      return InterfaceQuery(hDevice, inSize, in, outSize, out);
    case 0x900002:
      if (outSize != 4) return kEscapeBadOutput;
      if (!out) return kEscapeNullOutput;
      PutWord(out, 0, kEscapeVersion);
      return kEscapeDone;
    case 0x900003:
      return kEscapeDone;
    case 0x900200:
      return ServiceControl(hDevice, inSize, in, outSize, out);
    case 0x900300:
      return Diagnostic(hDevice, inSize, in, outSize, out);
    case 0x900400:
      return IdleQuery(hDevice, outSize, out);
    default:
      break;
  }
  for (const EscapeRow& row : kEscapes) {
    if (row.code == code) return RunEntry(row, hDevice, inSize, in, outSize, out);
  }
  return kEscapeRefused;
}

// ---- the common entry checks ----

ULONG ulOrrinEntryChecks(ULONG hDevice, ULONG second, const void* request, ULONG requestMinimum, const void* reply,
                         ULONG replyMinimum) {
  if (hDevice == 0 && second == 0) return kOrrinNoDevice;
  if (!request) return kOrrinNullRequest;
  if (OrrinWord(request, 0) < requestMinimum) return kOrrinShortRequest;
  // A minimum of 0 marks an entry without a reply, whose pointer is then not looked at.
  if (replyMinimum == 0) return kOrrinOk;
  if (!reply) return kOrrinNullReply;
  if (OrrinWord(reply, 0) < replyMinimum) return kOrrinShortReply;
  return kOrrinOk;
}

ULONG ulOrrinEntryScope(ULONG hDevice, ULONG second, ULONG contextHandle, OrrinCallScope* scope) {
  const OrrinEscapeCaller* caller = pOrrinEscapeCaller();
  if (caller && contextHandle == 0) return kOrrinBadContext;
  const ULONG status = bOrrinLookupDevice(hDevice, second, contextHandle, scope);
  if (status != kOrrinOk) return status;
  // The scope is already filled in when this refuses, so callers must go by the status and not by
  // scope->context. A default context is refused even when the process owns it.
  if (caller && (!scope->context || scope->context->ownerProcess != caller->process ||
                 scope->context->kind == kContextDefault)) {
    return kOrrinBadContext;
  }
  return kOrrinOk;
}

OrrinAllocation* pOrrinEntryAllocation(const OrrinCallScope* scope, ULONG handle, ULONG* status) {
  OrrinAllocation* a = (handle & kHandleIndexMask) ? pOrrinAllocationByHandle(scope->root, handle) : nullptr;
  // Another context's allocation gives the same status as a missing one, so the caller can't tell
  // them apart.
  if (a && pOrrinEscapeCaller() && (!scope->context || a->owner != scope->context->handle)) a = nullptr;
  // Status is written only on failure; callers set it to kOrrinOk beforehand.
  if (!a) *status = kOrrinBadAllocation;
  return a;
}

bool bOrrinWideContext(const OrrinCallScope* scope) {
  return scope->context && (scope->context->contextFlags & kContextWide);
}

void vOrrinReplyGpuAddress(const OrrinCallScope* scope, const OrrinReply& reply, const OrrinAllocation* a,
                           ULONG narrowOffset, ULONG wideOffset) {
  if (!bOrrinWideContext(scope)) {
    reply.Put(narrowOffset, static_cast<ULONG>(a->current.gpuAddress));
    return;
  }
  reply.Put64(wideOffset, a->current.gpuAddress);
  if (!a->gpuAddresses) return;
  const ULONG count = scope->root->gpuCount < kOrrinMaxGpus ? scope->root->gpuCount : kOrrinMaxGpus;
  // With a wide offset of 64, GPU 0 goes to 72 and GPU 1 to 80. Put drops words past the reply's
  // size, so a 64-byte reply gets none of these.
  for (ULONG g = 0; g < count; ++g) reply.Put64(wideOffset + 8 + 8 * g, a->gpuAddresses[g]);
}

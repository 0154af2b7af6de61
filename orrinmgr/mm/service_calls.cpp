// The memory-manager request, the two status maps and the small kernel-services calls: queue control,
// registers, kick, fences, the engine interface and the optional memory-manager operations.
#include <cstring>

#include "orrin/core.h"
#include "orrin/blit.h"
#include "orrin/parts.h"
#include "services.h"

// ---- status maps ----

namespace {

// Wraps the kernel-services and memory-manager functions in calls that take a scope and give back
// driver results. A typical call gets the binding from the scope, fetches a function through
// OrrinServiceSlot, fills a small record and sends it with the device handle; queue-control and
// fence answers are then mapped through a range table. OrrinServiceSlot gives null for a null
// binding, so testing the slot also covers the binding before hDevice is read. Engine and option
// state lives in the binding: ulOrrinQueryEngineInterface fills what bOrrinEngineInterfaceUsable
// tests, together with an option bit that ulOrrinSetDeviceOptions can set.
struct StatusRow {
  ULONG from;
  ULONG to;  // inclusive range from..to
  ULONG status;
};

// Rows ascend and do not overlap. Lookup stops at the first match, so an overlapping row would
// make the result depend on row order.
constexpr StatusRow kMmStatus[] = {
    {0, 0, 1},       {10, 16, 13},    {17, 17, 14},    {18, 20, 13},    {100, 100, 2},   {101, 101, 7},
    {103, 103, 15},  {104, 104, 4},   {105, 105, 6},   {106, 106, 8},   {107, 107, 27},  {108, 108, 20},
    {111, 111, 19},  {112, 112, 10},  {113, 113, 18},  {114, 114, 17},  {200, 200, 9},   {202, 202, 12},
    {203, 204, 15},  {205, 205, 12},  {206, 207, 15},  {211, 211, 15},  {212, 213, 19},
};

// The answer 0x40000 becomes 9, which FenceReached and ulOrrinFenceControl accept alongside
// kOrrinOk, so a change to that row changes what counts as a passed fence.
constexpr StatusRow kServiceStatus[] = {
    {0, 0, 1},          {4, 4, 8},           {6, 6, 12},          {32, 32, 26},        {96, 96, 24},
    {112, 112, 7},      {128, 129, 7},       {256, 256, 13},      {512, 512, 13},      {1280, 1280, 13},
    {2048, 2048, 4},    {4096, 4096, 3},     {8192, 8192, 18},    {0x10000, 0x10000, 29},
    {0x40000, 0x40000, 9}, {0x4000000, 0x4000000, 28}, {0x70000000, 0x70000000, 2},
};

// A value that falls in no row becomes kOrrinFailure, so a code without a row reads as a failure.
// With kMmStatus, 204 lies in 203..204 and gives 15, while 1 has no row.
template <size_t N>
ULONG Lookup(const StatusRow (&rows)[N], ULONG value) {
  for (const StatusRow& r : rows) {
    if (value >= r.from && value <= r.to) return r.status;
  }
  return kOrrinFailure;
}

}  // namespace

ULONG ulOrrinMapStatus(ULONG result) { return Lookup(kMmStatus, result); }

ULONG ulOrrinMapServiceStatus(ULONG answer) { return Lookup(kServiceStatus, answer); }

// ---- the memory-manager request ----

ULONG ulOrrinMmRequest(OrrinKernelBinding* binding, ULONG operation, ULONG requestSize, void* request,
                       ULONG replySize, void* reply) {
  auto call = OrrinServiceSlot<OrrinMmSlot>(binding, kSlotMemoryManager);
  if (!call) return kOrrinFailure;
  // The reply goes out zeroed with its own byte size in word 0. A reply shorter than 4 bytes
  // cannot hold that word and is passed on untouched.
  if (reply && replySize >= 4) {
    std::memset(reply, 0, replySize);
    std::memcpy(reply, &replySize, sizeof replySize);
  }
  return call(binding->hDevice, operation, requestSize, request, replySize, reply);
}

// ---- queue control and registers ----

namespace {

// Word 0 of the record must be 32, its size in bytes (8 x 4), and words a caller leaves out are
// zeroed by its initializer. The record is passed by pointer so that the service can write into
// it, which is how ulOrrinReadRegister gets its value.
ULONG QueueControl(OrrinCallScope* scope, ULONG record[8]) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  auto call = OrrinServiceSlot<OrrinRecordSlot>(binding, kSlotQueueControl);
  if (!call) return kOrrinFailure;
  return ulOrrinMapServiceStatus(call(binding->hDevice, record));
}

}  // namespace

// Word 1 is 1 for a nonzero flag and 2 for zero. The queue is the caller's argument here, while
// the register calls take it from the scope.
ULONG ulOrrinSetQueueMode(OrrinCallScope* scope, ULONG queue, ULONG flag) {
  ULONG record[8] = {32, flag ? 1u : 2u, queue};
  return QueueControl(scope, record);
}

ULONG ulOrrinWriteRegister(OrrinCallScope* scope, ULONG reg, ULONG value) {
  ULONG record[8] = {32, 0x100, ulOrrinScopeQueue(scope), 0, reg, value};
  return QueueControl(scope, record);
}

// Word 5 starts at 0 through the initializer, so a missing slot reads as 0.
ULONG ulOrrinReadRegister(OrrinCallScope* scope, ULONG reg) {
  ULONG record[8] = {32, 0x80, ulOrrinScopeQueue(scope), 0, reg};
  // The word is read back whatever the call answered.
  QueueControl(scope, record);
  return record[5];
}

// A scope without a binding counts as success, but a binding whose table lacks the slot is a
// failure.
ULONG ulOrrinKickQueue(OrrinCallScope* scope) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinOk;
  auto kick = OrrinServiceSlot<OrrinKickSlot>(binding, kSlotKickQueue);
  return kick ? kick(binding->hDevice) : kOrrinFailure;
}

ULONG ulOrrinQueryQueueValue(OrrinCallScope* scope, ULONG* value) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  ULONG record[4] = {binding->deviceQueue, 3, 0, 0};
  auto call = OrrinServiceSlot<OrrinRecordSlot>(binding, kSlotQueueValue);
  // Word 3 is used only when the service answers 0. Otherwise the caller gets a value of 0 and
  // still kOrrinOk, because kOrrinFailure is kept for a missing binding.
  const bool answered = call && call(binding->hDevice, record) == 0;
  if (value) *value = answered ? record[3] : 0;
  return kOrrinOk;
}

// ---- fences ----

namespace {

// A stamp of 0 or with a negative high word has nothing to wait for.
bool TriviallyReached(ULONGLONG stamp) { return stamp == 0 || static_cast<LONG>(stamp >> 32) < 0; }

// The 64-bit stamp crosses the interface as two words: 0x0000000500000010 goes out as low 0x10 and
// high 5.
ULONG AskFence(OrrinCallScope* scope, ULONG slot, ULONG mode, ULONGLONG stamp) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  auto call = OrrinServiceSlot<OrrinFenceService>(binding, slot);
  if (!call) return kOrrinFailure;
  return ulOrrinMapServiceStatus(call(binding->hDevice, ulOrrinScopeQueue(scope), mode,
                                      static_cast<ULONG>(stamp), static_cast<ULONG>(stamp >> 32)));
}

BOOL FenceReached(OrrinCallScope* scope, ULONG mode, ULONGLONG stamp) {
  if (TriviallyReached(stamp)) return TRUE;
  const ULONG status = AskFence(scope, kSlotFenceB, mode, stamp);
  return status == kOrrinOk || status == 9;
}

// Kind 0 asks the fence service, with the Ex flag turned into mode 0x10000; other kinds go through
// ulOrrinEngineFenceQuery. Because reached starts at 0, an engine query that writes nothing reads
// as not reached.
BOOL BufferFenceReached(OrrinCallScope* scope, ULONG kind, ULONG exFlag, ULONGLONG stamp) {
  if (TriviallyReached(stamp)) return TRUE;
  if (kind == 0) return FenceReached(scope, exFlag ? 0x10000 : 0, stamp);
  ULONG reached = 0;
  ulOrrinEngineFenceQuery(scope, stamp, exFlag, kind, &reached);
  return reached ? TRUE : FALSE;
}

}  // namespace

BOOL bOrrinFenceReached(OrrinCallScope* scope, ULONGLONG stamp) { return FenceReached(scope, 0, stamp); }

BOOL bOrrinFenceReachedEx(OrrinCallScope* scope, ULONGLONG stamp) { return FenceReached(scope, 0x10000, stamp); }

BOOL bOrrinBufferFenceReached(OrrinCallScope* scope, ULONG kind, ULONGLONG stamp) {
  return BufferFenceReached(scope, kind, 0, stamp);
}

BOOL bOrrinBufferFenceReachedEx(OrrinCallScope* scope, ULONG kind, ULONGLONG stamp) {
  return BufferFenceReached(scope, kind, 1, stamp);
}

// Flag 0x2 picks slot B instead of A and flag 0x1 sets mode 0x10000, so flags of 3 ask slot B in
// that mode. Where the BOOL calls answer just yes or no, this one hands back the mapped failure.
ULONG ulOrrinFenceControl(OrrinCallScope* scope, ULONG flags, ULONGLONG stamp) {
  if (TriviallyReached(stamp)) return kOrrinOk;
  const ULONG status = AskFence(scope, (flags & 0x2) ? kSlotFenceB : kSlotFenceA, (flags & 0x1) ? 0x10000 : 0, stamp);
  return status == 9 ? kOrrinOk : status;
}

// ---- the engine interface ----

ULONG ulOrrinQueryEngineInterface(OrrinCallScope* scope) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  auto query = OrrinServiceSlot<OrrinRequestReplySlot>(binding, kSlotEngineQuery);
  if (!query) return kOrrinFailure;
  ULONG request[3] = {12, binding->deviceQueue, 1};
  ULONG reply[10] = {40};
  if (query(binding->hDevice, request, reply) != 0) {
    // With the flags cleared, bOrrinEngineInterfaceUsable answers FALSE even if an earlier query
    // filled the engine record.
    binding->engineFlags = 0;
    return kOrrinFailure;
  }
  binding->engineFlags = reply[2];
  auto fill = OrrinServiceSlot<OrrinEngineInterfaceSlot>(binding, kSlotEngineInterface);
  if (binding->engineFlags && fill) {
    // Clearing the record first means engineContext stays zero unless the service sets it. The
    // answer of the fill call is not looked at; bOrrinEngineInterfaceUsable tests engineContext
    // instead.
    std::memset(&binding->engine, 0, sizeof binding->engine);
    binding->engine.size = sizeof binding->engine;
    fill(binding->hDevice, 0, &binding->engine);
  }
  return kOrrinOk;
}

BOOL bOrrinEngineInterfaceUsable(const OrrinCallScope* scope) {
  const OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  return binding && (binding->optionWord & kOptionEngine) && (binding->engineFlags & 0x10) &&
         binding->engine.engineContext;
}

// ---- optional memory-manager operations ----

ULONG ulOrrinQueryOptionalOps(OrrinCallScope* scope) {
  if (!scope || !scope->root) return 0;
  ULONG answer = bOrrinQuerySupport(scope, kSubMemqueueSupport, 0x600417) ? 1 : 0;
  // The second operation is asked about only when adapter flag 0x20 is set. The two bits are
  // independent, so an answer of 2 without 1 is possible.
  if ((scope->root->adapterFlags & 0x20) && bOrrinQuerySupport(scope, kSubMemqueueSupport, 0x600425)) answer |= 2;
  return answer;
}

ULONG ulOrrinProbeRelocation(OrrinCallScope* scope) {
  if (!scope || !scope->root) return kOrrinContextRefused;
  OrrinAdapterRoot* root = scope->root;
  // Cleared before the questions are asked, so a repeated probe withdraws an earlier yes when the
  // support or the option bit is gone.
  root->adapterFlags &= ~kRootOptionalMmOp;
  const OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (bOrrinQuerySupport(scope, kSubMemqueueSupport, 0x600415) && binding &&
      (binding->optionWord & kOptionProbeRelocation)) {
    root->adapterFlags |= kRootOptionalMmOp;
    return kOrrinOk;
  }
  return kOrrinContextRefused;
}

// ---- device options ----

OrrinKernelBinding* ulOrrinSetDeviceOptions(const OrrinCallScope* scope, const ULONG* word) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  // A null word leaves the options as they are. The binding is returned either way, and is null
  // when the scope has none.
  if (binding && word) binding->optionWord = *word;
  return binding;
}

BOOL bOrrinDeviceOption2(const OrrinCallScope* scope) {
  const OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  return binding && (binding->optionWord & 0x2);
}

BOOL bOrrinDeviceOption4(const OrrinCallScope* scope) {
  const OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  return binding && (binding->optionWord & 0x4);
}

// 0x28 (binary 101000) gives 3. Bits above 7 are not looked at, so 0 and 0x100 both give 8, the
// answer for no bit found.
ULONG ulOrrinLowestBit(ULONG byte) {
  for (ULONG bit = 0; bit < 8; ++bit) {
    if (byte & (1u << bit)) return bit;
  }
  return 8;
}

// ---- layout callbacks ----

ULONG ulOrrinRegisterCallbacks(OrrinCallScope* scope, ULONG set, BOOL registering) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  const OrrinLayoutObject* object = pOrrinLayoutObject(scope);
  if (!binding || !object) return kOrrinFailure;
  // The pointers go into 32-bit words: the memory manager shares this address space.
  auto word = [](const void* p) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(p)); };
  if (set == 1) {
    // Withdrawal sends the same request with just the size word (16 x 4 = 64) filled in, so the
    // callback words go out as zero.
    ULONG request[16] = {64};
    if (registering) {
      request[1] = word(object);
      request[2] = word(reinterpret_cast<const void*>(&ulOrrinBltMmTileCopy));
      request[4] = word(reinterpret_cast<const void*>(&vOrrinBltRestoreState));
    }
    return ulOrrinMapStatus(ulOrrinMmRequest(binding, 0x26, sizeof request, request, 0, nullptr));
  }
  if (!object->engine) return kOrrinFailure;  // withdrawal too: it goes before the reference is cleared
  ULONG request[10] = {40};
  if (registering) {
    request[1] = word(object->engine);
    request[2] = word(reinterpret_cast<const void*>(&ulOrrinLayoutSurfaceInfo));
    request[4] = word(reinterpret_cast<const void*>(&ulOrrinLayoutTileInfo));
    request[6] = word(reinterpret_cast<const void*>(&ulOrrinLayoutElementAddress));
    request[8] = word(reinterpret_cast<const void*>(&ulOrrinLayoutRetile));
  }
  return ulOrrinMapStatus(ulOrrinMmRequest(binding, 0x18, sizeof request, request, 0, nullptr));
}

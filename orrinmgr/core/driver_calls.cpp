// The display driver's calls as the whole image uses them. The image-wide copy is shared by every
// adapter, and one adapter's teardown replaces it while another adapter may be calling through it, so
// it is read and written under a short spin lock that is never held across a call.
#include <atomic>
#include <cstring>

#include "eng/eng.h"
#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

struct ImageCalls {
  decltype(OrrinDriverCalls::pfnOrrinQueryKernelServices) query = nullptr;
  decltype(OrrinDriverCalls::pfnOrrinEscape) escape = nullptr;
  decltype(OrrinDriverCalls::pfnOrrinAllocate) allocate = nullptr;
  decltype(OrrinDriverCalls::pfnOrrinFree) free = nullptr;
  decltype(OrrinDriverCalls::pfnOrrinLookupAdapter) lookup = nullptr;
  void* verbatim[8] = {};
};

ImageCalls g_calls;
std::atomic_flag g_callsLock = ATOMIC_FLAG_INIT;

struct CallsGuard {
  CallsGuard() {
    while (g_callsLock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~CallsGuard() { g_callsLock.clear(std::memory_order_release); }
};

ImageCalls Snapshot() {
  CallsGuard g;
  return g_calls;
}

// The manager's memory routines: every record is allocated and freed through this pair. Called with
// the calls lock held.
void vOrrinSetMemoryRoutines(decltype(OrrinDriverCalls::pfnOrrinAllocate) allocate,
                             decltype(OrrinDriverCalls::pfnOrrinFree) free) {
  g_calls.allocate = allocate;
  g_calls.free = free;
}

// Installs the calls in their order (lookup, the memory pair, escape, kernel services); the first
// missing one and every later one are cleared, the earlier ones stay installed.
BOOL InstallCalls(const OrrinDriverCalls* calls) {
  const bool sized = calls->size == kOrrinDriverCallsSize;
  if (sized) std::memcpy(g_calls.verbatim, calls, sizeof g_calls.verbatim);
  const bool lookup = sized && calls->pfnOrrinLookupAdapter;
  const bool memory = lookup && calls->pfnOrrinAllocate && calls->pfnOrrinFree;
  const bool escape = memory && calls->pfnOrrinEscape;
  const bool query = escape && calls->pfnOrrinQueryKernelServices;
  g_calls.lookup = lookup ? calls->pfnOrrinLookupAdapter : nullptr;
  vOrrinSetMemoryRoutines(memory ? calls->pfnOrrinAllocate : nullptr, memory ? calls->pfnOrrinFree : nullptr);
  g_calls.escape = escape ? calls->pfnOrrinEscape : nullptr;
  g_calls.query = query ? calls->pfnOrrinQueryKernelServices : nullptr;
  return query ? TRUE : FALSE;
}

}  // namespace

extern "C" EXPORT_API BOOL APIENTRY bOrrinSetDriverCallsEx(const OrrinDriverCalls* calls) {
  if (!calls) return FALSE;
  BOOL installed;
  OrrinServicesQuery query;
  {
    CallsGuard g;
    installed = InstallCalls(calls);
    query = g_calls.query;
  }
  vOrrinSetServicesQuery(query);
  return installed;
}

void OrrinCopyDriverCalls(void* out[8]) {
  const ImageCalls c = Snapshot();
  std::memcpy(out, c.verbatim, sizeof c.verbatim);
}

void* OrrinAllocate(ULONG hDevice, ULONG, ULONG size) {
  const auto allocate = Snapshot().allocate;
  if (!allocate || size == 0) return nullptr;
  return allocate(hDevice, size);
}

ULONG OrrinFree(ULONG hDevice, ULONG, void* block) {
  const auto free = Snapshot().free;
  if (!free || !block) return 0;
  return free(hDevice, block);
}

OrrinAdapterRoot* OrrinLookupAdapter(ULONG hDevice) {
  const auto lookup = Snapshot().lookup;
  return lookup ? lookup(hDevice) : nullptr;
}

void* OrrinAllocUserMemory(ULONG size) { return size ? EngAllocUserMem(size, kOrrinUserPoolTag) : nullptr; }

void OrrinFreeUserMemory(void* p) {
  if (p) EngFreeUserMem(p);
}

ULONG OrrinCallEscape(ULONG hDevice, ULONG inSize, void* in, ULONG outSize, void* out) {
  const auto escape = Snapshot().escape;
  // Without an escape call nothing was asked: the request is not done.
  if (!escape) return 1;
  const ULONG deviceRef[4] = {0, 0, hDevice, 0};
  return escape(deviceRef, 0x7306, inSize, in, outSize, out);
}

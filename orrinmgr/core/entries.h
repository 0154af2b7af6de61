// The 21 entries of the entry-point table and what they share: the escape caller, the checked scope
// and allocation lookups, and a reply that is never written past its size word.
#pragma once
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"

// Entries take (device, second device word, request, reply); those without a reply ignore the fourth
// argument, which accel3d passes as null.
using OrrinEntry = ULONG(APIENTRY*)(ULONG hDevice, ULONG second, void* request, void* reply);
using OrrinServiceEntry = ULONG(APIENTRY*)(ULONG type, ULONG hDevice, ULONG second, ULONG inSize, void* in,
                                           ULONG outSize, void* out);

extern "C" {
ULONG APIENTRY ulOrrinCreateContext(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinDestroyContext(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinCreateAllocation(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinSetAllocationInfo(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinDestroyAllocation(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinQueryAllocation(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinLockAllocation(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinUnlockAllocation(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinOpenAllocation(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinSubmitCommands(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinContextOperation(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinServiceControl(ULONG type, ULONG hDevice, ULONG second, ULONG inSize, void* in, ULONG outSize,
                                     void* out);
ULONG APIENTRY ulOrrinCreateSystemAllocation(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinLookupMapping(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinQueryHeap(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinMakeResident(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinCreateTableObject(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinDestroyTableObject(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinAllocateMemory(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinFreeMemory(ULONG, ULONG, void*, void*);
ULONG APIENTRY ulOrrinSetAllocationField(ULONG, ULONG, void*, void*);
}
ULONG ulOrrinQueryIdle(OrrinCallScope* scope);
// Escape 0x900300's handler: (device, 0, input size, input, reply size, reply) -> status.
ULONG ulOrrinDiagnosticInterface(ULONG hDevice, ULONG second, ULONG inSize, const void* in, ULONG replySize,
                                 void* reply);

// Set while an escape runs an entry: its calling process. Table calls run without one.
struct OrrinEscapeCaller {
  ULONG process;
};
const OrrinEscapeCaller* pOrrinEscapeCaller();
// True when the range is usable as the caller's own memory (non-null, not wrapping).
bool bOrrinCallerRange(const void* address, ULONG bytes);

inline ULONG OrrinWord(const void* record, ULONG offset) {
  ULONG v;
  std::memcpy(&v, static_cast<const BYTE*>(record) + offset, sizeof v);
  return v;
}

// A caller's reply: fields beyond its size word are left out.
struct OrrinReply {
  BYTE* bytes;
  ULONG size;
  explicit OrrinReply(void* reply) : bytes(static_cast<BYTE*>(reply)), size(reply ? OrrinWord(reply, 0) : 0) {}
  void Put(ULONG offset, ULONG value) const {
    if (bytes && offset <= size && size - offset >= 4) std::memcpy(bytes + offset, &value, 4);
  }
  void Put64(ULONG offset, ULONGLONG value) const {
    Put(offset, static_cast<ULONG>(value));
    Put(offset + 4, static_cast<ULONG>(value >> 32));
  }
  // Kernel-space addresses never travel back through an escape.
  void PutKernelAddress(ULONG offset, const void* address) const {
    Put(offset, pOrrinEscapeCaller() ? 0 : reinterpret_cast<ULONG>(address));
  }
};

// The common checks: device words, request and reply presence and sizes. 1 when they pass.
ULONG ulOrrinEntryChecks(ULONG hDevice, ULONG second, const void* request, ULONG requestMinimum, const void* reply,
                         ULONG replyMinimum);
// Resolves the scope with the request's context; through an escape the context must be named and
// belong to the calling process (7).
ULONG ulOrrinEntryScope(ULONG hDevice, ULONG second, ULONG contextHandle, OrrinCallScope* scope);
// The allocation by its low 24 bits; through an escape it must belong to the scope's context. Null
// with *status = 10 otherwise.
OrrinAllocation* pOrrinEntryAllocation(const OrrinCallScope* scope, ULONG handle, ULONG* status);
// GPU address of an allocation into a reply: +12, or +64/+68 and the per-GPU array at +72 for 64-bit
// contexts.
void vOrrinReplyGpuAddress(const OrrinCallScope* scope, const OrrinReply& reply, const OrrinAllocation* a,
                           ULONG narrowOffset, ULONG wideOffset);
bool bOrrinWideContext(const OrrinCallScope* scope);

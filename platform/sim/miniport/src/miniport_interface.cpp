// The 520-byte interface table and the entries behind it. Every entry takes the miniport's
// context (the Miniport object) first.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "eng/eng.h"
#include "miniport_internal.h"

namespace sim {
namespace {

void CDECLCALL LogEntry(ULONG, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (Miniport* m = LastTableOwner()) m->Log(text);
}

void* STDCALL AllocateEntry(void* context, ULONG size) { return static_cast<Miniport*>(context)->Allocate(size); }
void STDCALL FreeEntry(void* context, void* block) { static_cast<Miniport*>(context)->Free(block); }
ULONG STDCALL ReadSettingEntry(void* context, const void* row, void* result) {
  static_cast<Miniport*>(context)->ReadSetting(row, result);
  return 0;
}
ULONG STDCALL PerfStartEntry(void*, void*) { return kMiniportSuccess; }
ULONG STDCALL PerfStopEntry(void*) { return kMiniportSuccess; }
void* STDCALL SharedLockEntry(void* context) { return static_cast<Miniport*>(context)->SharedLock(); }
ULONG STDCALL ProcessOwnerEntry(void*, ULONG) {
  return static_cast<ULONG>(reinterpret_cast<uintptr_t>(EngGetCurrentProcessId()));
}
ULONG STDCALL RequestEntry(void* context, ULONG function, void* in, ULONG inSize, void* out, ULONG outSize) {
  return static_cast<Miniport*>(context)->Request(function, in, inSize, out, outSize);
}

template <typename T>
void put(BYTE* table, ULONG offset, T value) {
  std::memcpy(table + offset, &value, sizeof value);
}

}  // namespace

void Miniport::FillInterfaceTable(BYTE* table) {
  std::memset(table, 0, kInterfaceTableSize);
  put<ULONG>(table, TableOffset::kSize, kInterfaceTableSize);
  put(table, TableOffset::kLog, &LogEntry);
  put(table, TableOffset::kAllocate, &AllocateEntry);
  put(table, TableOffset::kFree, &FreeEntry);
  put(table, TableOffset::kReadSetting, &ReadSettingEntry);
  put(table, TableOffset::kPerfStart, &PerfStartEntry);
  put(table, TableOffset::kPerfStop, &PerfStopEntry);
  put(table, TableOffset::kSharedLock, &SharedLockEntry);
  put(table, TableOffset::kProcessOwner, &ProcessOwnerEntry);
  put<void*>(table, TableOffset::kContext, this);
  put(table, TableOffset::kRequest, &RequestEntry);
  SetLastTableOwner(this);
}

}  // namespace sim

// The 520-byte interface table and the entries behind it. Every entry takes the miniport's
// context (the Miniport object) first.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "eng/eng.h"
#include "miniport_internal.h"

namespace sim {
namespace {

// Text longer than 255 characters is cut to fit the buffer, and a message is dropped when no
// miniport owns a table.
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
// The setting is delivered through result; the return value is 0 whatever ReadSetting does.
ULONG STDCALL ReadSettingEntry(void* context, const void* row, void* result) {
  static_cast<Miniport*>(context)->ReadSetting(row, result);
  return 0;
}
ULONG STDCALL PerfStartEntry(void*, void*) { return kMiniportSuccess; }
ULONG STDCALL PerfStopEntry(void*) { return kMiniportSuccess; }
void* STDCALL SharedLockEntry(void* context) { return static_cast<Miniport*>(context)->SharedLock(); }
// -1 names the calling process; any other process owns itself.
ULONG STDCALL ProcessOwnerEntry(void*, ULONG process) {
  if (process != 0xFFFFFFFFu) return process;
  return static_cast<ULONG>(reinterpret_cast<uintptr_t>(EngGetCurrentProcessId()));
}
Miniport* owner(void* context) { return static_cast<Miniport*>(context); }
// The single argument is passed by address as a one-word record, which EntryCall reads as the size
// to allocate. Entry 36 does the same with the block's address.
ULONG STDCALL ForwardAEntry(void* c, ULONG value) { return owner(c)->EntryCall(32, c, &value, 1, nullptr, 0); }
ULONG STDCALL ForwardBEntry(void* c, ULONG value) { return owner(c)->EntryCall(36, c, &value, 1, nullptr, 0); }
ULONG STDCALL ObtainBackingEntry(void* c, void* record) {
  // One record serves as input and answer. EntryCall copies the words into its log before it
  // overwrites them, so the log shows the request as it was sent.
  return owner(c)->EntryCall(40, c, static_cast<ULONG*>(record), 8, static_cast<ULONG*>(record), 8);
}
ULONG STDCALL ReleaseBackingEntry(void* c, void* record) {
  // The fourth word names the memory to release; it is the address ObtainBackingEntry left in that
  // position.
  return owner(c)->EntryCall(44, c, static_cast<ULONG*>(record), 8, nullptr, 0);
}
ULONG STDCALL ForwardCountEntry(void* c, ULONG value, ULONG bytes) {
  // The value names a record of `bytes` bytes (the mapping requests).
  return owner(c)->EntryCall(152, c, reinterpret_cast<ULONG*>(static_cast<uintptr_t>(value)), bytes / 4, nullptr, 0);
}
ULONG STDCALL EventNoticeEntry(void* c, void* in, void* out) {
  // The last table owner handles and records the notice; c is only noted as the context of the
  // call.
  return LastTableOwner()->EntryCall(156, c, static_cast<ULONG*>(in), 4, static_cast<ULONG*>(out), 2);
}
ULONG STDCALL ReportMemoryEntry(void* c, ULONG deviceValue, void* report) {
  // Joins the device value and the 16-byte report into one five-word record, so a single logged
  // call holds both.
  ULONG words[5] = {deviceValue};
  std::memcpy(words + 1, report, 16);
  return owner(c)->EntryCall(164, c, words, 5, nullptr, 0);
}
ULONG STDCALL MapFrameBufferEntry(void* c, void* in, void* out) {
  // The answer's address is 0x7000000 plus the offset in the second input word, so offset 0x1000
  // gives 0x7001000.
  return owner(c)->EntryCall(172, c, static_cast<ULONG*>(in), 3, static_cast<ULONG*>(out), 3);
}
ULONG STDCALL UnmapFrameBufferEntry(void* c, void* record) {
  return owner(c)->EntryCall(176, c, static_cast<ULONG*>(record), 4, nullptr, 0);
}
ULONG STDCALL RequestEntry(void* context, ULONG function, void* in, ULONG inSize, void* out, ULONG outSize) {
  // Requests made with another context (a heap's backing word) reach the miniport that handed
  // out the table last.
  Miniport* m = LastTableOwner();
  // With no owner the context itself must be the miniport. Otherwise the owner serves the request,
  // and the original context is still passed on so that the log shows who asked.
  if (context == m || !m) m = static_cast<Miniport*>(context);
  return m->RequestWithContext(context, function, in, inSize, out, outSize);
}

// Function pointers are written at their own size; slots 40 and 44 are neighbours, so the table
// needs 32-bit pointers.
template <typename T>
void put(BYTE* table, ULONG offset, T value) {
  std::memcpy(table + offset, &value, sizeof value);
}

}  // namespace

void Miniport::FillInterfaceTable(BYTE* table) {
  // Slots not filled below stay null. The caller must provide kInterfaceTableSize bytes, which
  // IoControl checks before calling.
  std::memset(table, 0, kInterfaceTableSize);
  put<ULONG>(table, TableOffset::kSize, kInterfaceTableSize);
  put(table, TableOffset::kLog, &LogEntry);
  put(table, TableOffset::kAllocate, &AllocateEntry);
  put(table, TableOffset::kFree, &FreeEntry);
  // The slot offset must equal the one the entry passes to EntryCall, because that number selects
  // the behaviour and the code under which the call is logged or made to fail.
  put(table, 32, &ForwardAEntry);
  put(table, 36, &ForwardBEntry);
  put(table, 40, &ObtainBackingEntry);
  put(table, 44, &ReleaseBackingEntry);
  put(table, 152, &ForwardCountEntry);
  put(table, 156, &EventNoticeEntry);
  put(table, 164, &ReportMemoryEntry);
  put(table, 172, &MapFrameBufferEntry);
  put(table, 176, &UnmapFrameBufferEntry);
  put(table, TableOffset::kReadSetting, &ReadSettingEntry);
  put(table, TableOffset::kPerfStart, &PerfStartEntry);
  put(table, TableOffset::kPerfStop, &PerfStopEntry);
  put(table, TableOffset::kSharedLock, &SharedLockEntry);
  put(table, TableOffset::kProcessOwner, &ProcessOwnerEntry);
  // Callers hand this value back as the first argument, and the entries cast it straight to
  // Miniport.
  put<void*>(table, TableOffset::kContext, this);
  put(table, TableOffset::kRequest, &RequestEntry);
  // From here on, log messages and requests with a foreign context go to this miniport.
  SetLastTableOwner(this);
}

}  // namespace sim

// Sleeps, the current process's image name and the system worker threads the miniport starts for us.
#include <cstring>

#include "core/cpu.h"
#include "eng/eng.h"

namespace {

constexpr ULONG kEspAskDisplayDriver = 0x4;
constexpr ULONG kReplyFlagName = 0x8;
constexpr ULONG kReplyNameOffset = 64;
constexpr ULONG kReplyNameChars = PROCESS_IMAGE_REPLY_BYTES - kReplyNameOffset;  // 256
constexpr ULONG kParamsPathBytes = 0x38;
constexpr ULONG kParamsPathPointer = 0x3C;

// The target system keeps the block at a fixed user address; this host has no such block unless one is set.
PFN_PROCESS_PARAMETERS ProcessParametersLookup = nullptr;

// Copies at most `size` - 1 characters and terminates.
void vCopyBounded(char* out, ULONG size, const char* in, ULONG length) {
  // `size` must be at least 1, because a 0 would wrap `size` - 1 to the largest ULONG and remove
  // the bound; the callers test for that first. With `size` 8 and `length` 11, seven characters
  // are copied and out[7] gets the terminator.
  const ULONG n = length < size - 1 ? length : size - 1;
  std::memcpy(out, in, n);
  out[n] = '\0';
}

// The result points into `text` and carries its own length, since the tail need not be terminated
// there. For "C:\app\x.exe" (12 characters) the last backslash is at 6, so the tail starts at 7
// and is 5 long. A path ending in a backslash gives length 0.
const char* pTail(const char* text, ULONG length, ULONG* tailLength) {
  ULONG start = 0;
  for (ULONG i = 0; i < length; ++i) {
    if (text[i] == '\\') start = i + 1;
  }
  *tailLength = length - start;
  return text + start;
}

// strnlen stops at the end of the reply, so a name that fills the whole field without a terminator
// is measured as 256 and nothing past the buffer is read.
ULONG ulReplyNameLength(const BYTE* reply) {
  const char* text = reinterpret_cast<const char*>(reply + kReplyNameOffset);
  return static_cast<ULONG>(strnlen(text, kReplyNameChars));
}

char* pNameFromProcessParameters(char* name, ULONG nameSize) {
  const BYTE* block = ProcessParametersLookup ? ProcessParametersLookup() : nullptr;
  if (!block) return nullptr;
  USHORT bytes = 0;
  const WCHAR* path = nullptr;
  std::memcpy(&bytes, block + kParamsPathBytes, sizeof(bytes));
  std::memcpy(&path, block + kParamsPathPointer, sizeof(path));
  // An odd address cannot hold aligned WCHARs, so it counts as no path at all.
  if (!path || (reinterpret_cast<ULONG_PTR>(path) & 1)) return nullptr;
  // The block gives the length in bytes: 24 bytes are 12 characters, and an odd last byte is
  // dropped by the division.
  const ULONG chars = bytes / sizeof(WCHAR);
  ULONG start = 0;
  for (ULONG i = 0; i < chars; ++i) {
    if (path[i] == u'\\') start = i + 1;
  }
  // The conversion writes at most the room before the terminator.
  ULONG written = 0;
  EngUnicodeToMultiByteN(name, nameSize - 1, &written, path + start, (chars - start) * sizeof(WCHAR));
  name[written < nameSize ? written : nameSize - 1] = '\0';
  return name;
}

}  // namespace

// The event is private and stays unsignalled, so the wait ends by its timeout. If no event can be
// made, the function returns at once without any delay.
void vSleepMicroseconds(ULONG microseconds) {
  if (microseconds == 0) return;
  PEVENT event = nullptr;
  if (!EngCreateEvent(&event) || !event) return;
  // Whole milliseconds are rounded down, with 1 as the minimum: 2500 becomes 2 ms and 300 becomes
  // 1 ms.
  const ULONG ms = microseconds / 1000 ? microseconds / 1000 : 1;
  LARGE_INTEGER timeout;
  // A negative timeout is relative and counts units of 100 ns, so 1 ms is -10000.
  timeout.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  EngWaitForSingleObject(event, &timeout);
  EngDeleteEvent(event);
}

void vSetProcessParametersLookup(PFN_PROCESS_PARAMETERS lookup) { ProcessParametersLookup = lookup; }

// Three sources are tried in turn: the tail query, the stored-name query and the process
// parameters. An empty name from a query counts as no answer and moves on to the next source.
char* pGetProcessImageNameFrom(ULONG esp, PFN_PROCESS_IMAGE_QUERY query, void* queryContext, ULONG fullSize,
                               char* fullName, char* name, ULONG nameSize) {
  if (!name || nameSize == 0) return nullptr;
  if ((esp & kEspAskDisplayDriver) && query) {
    // Replies land in a buffer of their own size, whatever room the caller's buffers have.
    BYTE reply[PROCESS_IMAGE_REPLY_BYTES];
    if (fullName && fullSize) {
      std::memset(reply, 0, sizeof(reply));
      const bool answered = query(queryContext, PROCESS_IMAGE_KIND_TAIL, reply) == 0;
      ULONG flags = 0;
      std::memcpy(&flags, reply + 4, sizeof(flags));
      if (answered && (flags & kReplyFlagName)) {
        const char* text = reinterpret_cast<const char*>(reply + kReplyNameOffset);
        const ULONG length = ulReplyNameLength(reply);
        vCopyBounded(fullName, fullSize, text, length);
        ULONG tailLength = 0;
        const char* tail = pTail(text, length, &tailLength);
        vCopyBounded(name, nameSize, tail, tailLength);
        if (name[0]) return name;
      } else {
        fullName[0] = '\0';
      }
    }
    // Cleared again so that text left by the first query cannot pass for the second one's answer.
    std::memset(reply, 0, sizeof(reply));
    if (query(queryContext, PROCESS_IMAGE_KIND_STORED, reply) == 0) {
      vCopyBounded(name, nameSize, reinterpret_cast<const char*>(reply + kReplyNameOffset), ulReplyNameLength(reply));
      if (name[0]) return name;
    }
  }
  return pNameFromProcessParameters(name, nameSize);
}

LONG lStartSystemThread(const ThreadStartRequest* request, HANDLE miniport) {
  if (!request) return 0;
  // The request is copied so that the size sent is this build's own, whatever size the caller
  // filled in. The result of the control call is not looked at: `answer` simply stays 0 if nothing
  // was written to it.
  ThreadStartRequest r{sizeof(ThreadStartRequest), request->pfnRoutine, request->pvContext, request->pvArgument};
  ULONG answer = 0;
  DWORD returned = 0;
  EngDeviceIoControl(miniport, IOCTL_MINIPORT_START_THREAD, &r, sizeof(r), &answer, sizeof(answer), &returned);
  return static_cast<LONG>(answer);
}

// The thread receives the address of lRun and steps back to the record that holds it. To stop the
// loop, lRun must be cleared and the wake event set, since the flag is tested only between waits.
// A job still in place then runs once more before the exit event is set.
extern "C" ULONG APIENTRY ulWorkerThreadLoop(PVOID runFlag) {
  if (!runFlag) return 0;
  auto* worker = reinterpret_cast<WorkerRecord*>(static_cast<BYTE*>(runFlag) - offsetof(WorkerRecord, lRun));
  while (worker->lRun) {
    EngWaitForSingleObject(worker->pWakeEvent, nullptr);
    if (worker->pfnJob) worker->pfnJob(worker->pvJobArgument);
    EngSetEvent(worker->pIdleEvent);
  }
  EngSetEvent(worker->pExitEvent);
  return 0;
}

BOOL bHasEngReadStateEvent() {
  static const BOOL present = EngFindImageProcAddress(nullptr, "EngReadStateEvent") ? TRUE : FALSE;
  return present;
}

// Floating-point state, device I/O control, string conversion.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "eng/eng_test.h"

namespace {
// Layout of the caller's save buffer: 4 + 2 + 2 + 4 + 4 = 16 bytes, held to kFpSaveSize by the
// assertion below.
struct FpSave {
  uint32_t magic;
  uint16_t x87Control;
  uint16_t pad;
  uint32_t mxcsr;
  uint32_t reserved;
};
constexpr uint32_t kFpMagic = 0x46505356u;
constexpr ULONG kFpSaveSize = 16;
static_assert(sizeof(FpSave) == kFpSaveSize);

struct Device {
  EngIoControlHandler handler;
  void* context;
};
std::mutex g_devMutex;
std::map<HANDLE, Device> g_devices;
}  // namespace

extern "C" {

// The result has two meanings: with no buffer or a zero size it is the number of bytes needed, 16;
// otherwise it is TRUE or FALSE. Only the x87 and SSE control words are saved, not the register
// contents.
ULONG APIENTRY EngSaveFloatingPointState(PVOID pBuffer, ULONG cjBufferSize) {
  if (!pBuffer || cjBufferSize == 0) return kFpSaveSize;
  if (cjBufferSize < kFpSaveSize) return FALSE;
  FpSave s{};
  s.magic = kFpMagic;
  __asm__ volatile("fnstcw %0" : "=m"(s.x87Control));
  __asm__ volatile("stmxcsr %0" : "=m"(s.mxcsr));
  // Copied bytewise, so the caller's buffer needs no particular alignment.
  std::memcpy(pBuffer, &s, sizeof s);
  return TRUE;
}

BOOL APIENTRY EngRestoreFloatingPointState(PVOID pBuffer) {
  if (!pBuffer) return FALSE;
  FpSave s;
  std::memcpy(&s, pBuffer, sizeof s);
  // Checked before anything is loaded, because ldmxcsr faults when reserved bits are set, as they
  // could be in a buffer that was never saved to.
  if (s.magic != kFpMagic) return FALSE;
  __asm__ volatile("fldcw %0" : : "m"(s.x87Control));
  __asm__ volatile("ldmxcsr %0" : : "m"(s.mxcsr));
  return TRUE;
}

DWORD APIENTRY EngDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                  LPVOID lpOutBuffer, DWORD nOutBufferSize, DWORD* lpBytesReturned) {
  Device d{};
  {
    std::lock_guard<std::mutex> g(g_devMutex);
    auto it = g_devices.find(hDevice);
    if (it == g_devices.end()) return 6;  // ERROR_INVALID_HANDLE
    // The copy lets the handler run without the lock, so it may register or unregister devices
    // itself. A call already under way can therefore outlast EngTestUnregisterDevice, and the
    // context must stay valid until it returns.
    d = it->second;
  }
  DWORD returned = 0;
  DWORD rc = d.handler(d.context, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, &returned);
  if (lpBytesReturned) *lpBytesReturned = returned;
  return rc;
}

void EngTestRegisterDevice(HANDLE hDevice, EngIoControlHandler handler, void* context) {
  std::lock_guard<std::mutex> g(g_devMutex);
  g_devices[hDevice] = Device{handler, context};
}

void EngTestUnregisterDevice(HANDLE hDevice) {
  std::lock_guard<std::mutex> g(g_devMutex);
  g_devices.erase(hDevice);
}

// Code page 1252 is not needed here: the product passes ASCII names.
void APIENTRY EngMultiByteToUnicodeN(PWSTR UnicodeString, ULONG MaxBytesInUnicodeString, ULONG* BytesInUnicodeString,
                                     PCSTR MultiByteString, ULONG BytesInMultiByteString) {
  ULONG n = 0;
  if (UnicodeString && MultiByteString) {
    // Whole 16-bit units only: a limit of 7 bytes gives room for 3 characters and reports 6 bytes.
    // No terminator is written.
    ULONG cap = MaxBytesInUnicodeString / 2;
    for (; n < BytesInMultiByteString && n < cap; ++n)
      UnicodeString[n] = static_cast<unsigned char>(MultiByteString[n]);
  }
  // Reports the bytes written, not the bytes needed: 0 when either string is null.
  if (BytesInUnicodeString) *BytesInUnicodeString = n * 2;
}

void APIENTRY EngUnicodeToMultiByteN(PSTR MultiByteString, ULONG MaxBytesInMultiByteString,
                                     ULONG* BytesInMultiByteString, PCWSTR UnicodeString,
                                     ULONG BytesInUnicodeString) {
  ULONG n = 0;
  if (MultiByteString && UnicodeString) {
    ULONG count = BytesInUnicodeString / 2;
    // Units below 0x100 keep their low byte, the reverse of the widening above, so 0xE9 survives a
    // round trip; 0x20AC becomes '?'. No terminator is added here either.
    for (; n < count && n < MaxBytesInMultiByteString; ++n)
      MultiByteString[n] = UnicodeString[n] < 0x100 ? static_cast<char>(UnicodeString[n]) : '?';
  }
  if (BytesInMultiByteString) *BytesInMultiByteString = n;
}

namespace {
std::mutex g_debugMutex;
std::vector<std::string> g_debugLines;
}  // namespace

void APIENTRY EngDebugPrint(char* prefix, char* format, va_list arguments) {
  char text[512];
  // Formatted text beyond 511 characters is cut off; the prefix is added afterwards and does not
  // count towards that limit.
  std::vsnprintf(text, sizeof text, format ? format : "", arguments);
  std::string line = std::string(prefix ? prefix : "") + text;
  std::lock_guard<std::mutex> lock(g_debugMutex);
  g_debugLines.push_back(line);
}

size_t EngTestDebugLineCount() {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  return g_debugLines.size();
}

// The pointer refers into the stored list, so it holds only until a line is added, which may move
// the strings, or the list is cleared. An index past the end gives null.
const char* EngTestDebugLine(size_t index) {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  return index < g_debugLines.size() ? g_debugLines[index].c_str() : nullptr;
}

void EngTestClearDebugLines() {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  g_debugLines.clear();
}

void APIENTRY EngDebugBreak() {
  std::fprintf(stderr, "engine: debug break\n");
  std::abort();
}
}

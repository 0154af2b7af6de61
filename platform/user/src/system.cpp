// Errors, time, memory, system facts and text conversion of the model machine.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "../../eng/src/checked_pool.h"
#include "machine.h"
#include "user/user_checked.h"

namespace {
// Kept per thread, so a failing call on one thread cannot overwrite the error another is about to
// read.
thread_local DWORD t_lastError = 0;

std::atomic<bool> g_virtual{false};
// Milliseconds, used only while g_virtual is on. Atomic because the clock functions read and
// advance it without taking the model's lock.
std::atomic<DWORD> g_virtualNow{100000};

// Negative means no failure is planned; otherwise it is the number of LocalAlloc calls still to
// succeed before one fails.
std::atomic<int> g_failAfter{-1};
std::atomic<size_t> g_liveLocal{0};

// The constructor of this global names the pool's owner during static initialisation, so no
// explicit setup call is needed.
struct CheckedSetup {
  CheckedSetup() { checkedpool::setOwnerName("user"); }
} g_checkedSetup;

// The member defaults are the reset state: resetSystem assigns a fresh OsVersion, so a new field
// needs a sensible default here.
struct OsVersion {
  DWORD major = 6, minor = 1;
  BYTE productType = VER_NT_WORKSTATION;
  DWORD platformId = VER_PLATFORM_WIN32_NT;
  bool serverR2 = false;
  bool fail = false;
} g_os;

DWORD realTicks() {
  using namespace std::chrono;
  // Narrowing to 32 bits makes the count wrap about every 49.7 days, so compare two readings by
  // unsigned subtraction, not by size.
  return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

namespace usermodel {
// Being a local static, the mutex is built on first use and is ready even for calls made during
// static initialisation. It is recursive so that code holding it can call another function that
// takes it.
std::recursive_mutex& lock() {
  static std::recursive_mutex m;
  return m;
}
// Reads the time without moving it, unlike GetTickCount.
DWORD clockNow() { return g_virtual.load() ? g_virtualNow.load() : realTicks(); }
// The virtual clock, its switch and the count of live blocks are not touched; a test that turns
// virtual time on has to turn it off itself.
void resetSystem() {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_os = OsVersion{};
  g_failAfter = -1;
}
}  // namespace usermodel

extern "C" {

DWORD WINAPI GetLastError() { return t_lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

// Each virtual reading advances the clock by 1 ms, so a loop that only polls the time still
// reaches its deadline. From 100000 the first call returns 100001, and after Sleep(50) the next
// returns 100052.
DWORD WINAPI GetTickCount() { return g_virtual.load() ? g_virtualNow.fetch_add(1) + 1 : realTicks(); }

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (g_virtual.load()) {
    g_virtualNow.fetch_add(dwMilliseconds);
    // A thread polling for another's work must give that thread a short real chance to do it.
    if (usermodel::threadsLive()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

// A planned failure is handled before the pool is asked, so it leaves g_liveLocal unchanged. With
// g_failAfter at 2, two calls go through, the third fails and resets it to -1, and later calls
// work again.
HANDLE WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  int fail = g_failAfter.load();
  if (fail >= 0) {
    if (fail == 0) {
      g_failAfter = -1;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    g_failAfter = fail - 1;
  }
  const bool zero = (uFlags & LMEM_ZEROINIT) != 0;
  // The return address identifies the code that called LocalAlloc, not this wrapper; LocalFree
  // passes its own caller likewise.
  void* p = checkedpool::obtain(uBytes, 0, checkedpool::kLocal, zero, false, __builtin_return_address(0));
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  g_liveLocal++;
  return p;
}

HANDLE WINAPI LocalFree(HANDLE hMem) {
  // Null must leave before the count is lowered, since no allocation stands behind it.
  if (!hMem) return nullptr;
  checkedpool::giveBack(hMem, checkedpool::kLocal, 0, __builtin_return_address(0));
  g_liveLocal--;
  return nullptr;
}

BOOL WINAPI GetVersionExW(OSVERSIONINFOEXW* info) {
  // Two sizes are accepted: the full structure and the shorter 276-byte form, which ends before
  // the product type.
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW) && info->dwOSVersionInfoSize != 276)) {
    SetLastError(122);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (g_os.fail) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // The size is saved first because memset wipes it too. Clearing and filling stay within that
  // size, so a caller with the short form has nothing written past its end.
  DWORD size = info->dwOSVersionInfoSize;
  std::memset(info, 0, size);
  info->dwOSVersionInfoSize = size;
  info->dwMajorVersion = g_os.major;
  info->dwMinorVersion = g_os.minor;
  info->dwBuildNumber = 1000;
  info->dwPlatformId = g_os.platformId;
  if (size == sizeof(OSVERSIONINFOEXW)) info->wProductType = g_os.productType;
  return TRUE;
}

int WINAPI GetSystemMetrics(int nIndex) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return nIndex == SM_SERVERR2 && g_os.serverR2 ? 1 : 0;
}

// The model's code page is Latin-1: every character below 0x100 maps to one byte, others to '?'.
int WINAPI WideCharToMultiByte(UINT, DWORD, LPCWSTR src, int cch, PSTR dst, int cb, PCSTR, BOOL*) {
  if (!src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative length means a terminated string and counts the terminator: "ab" with -1 gives 3,
  // but with 2 gives 2 and no terminator is written. Each character becomes one byte, so n is also
  // the size returned when cb is 0.
  size_t n = cch < 0 ? std::char_traits<char16_t>::length(src) + 1 : static_cast<size_t>(cch);
  if (cb == 0) return static_cast<int>(n);
  if (!dst || static_cast<size_t>(cb) < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (size_t i = 0; i < n; ++i) dst[i] = src[i] < 0x100 ? static_cast<char>(src[i]) : '?';
  return static_cast<int>(n);
}

int WINAPI MultiByteToWideChar(UINT, DWORD, PCSTR src, int cb, LPWSTR dst, int cch) {
  if (!src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = cb < 0 ? std::strlen(src) + 1 : static_cast<size_t>(cb);
  if (cch == 0) return static_cast<int>(n);
  if (!dst || static_cast<size_t>(cch) < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Going through unsigned char keeps byte 0xE9 as 0x00E9; a signed char would extend it to
  // 0xFFE9.
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
  return static_cast<int>(n);
}
}

void UserTestReset() {
  usermodel::resetRegistry();
  usermodel::resetDisplays();
  usermodel::resetDisplayConfig();
  usermodel::resetOutputs();
  usermodel::resetSystem();
  usermodel::resetAdapter();
  usermodel::resetLibraries();
  usermodel::resetProfiles();
  usermodel::resetServices();
  usermodel::resetFiles();
  usermodel::resetShell();
  usermodel::resetSetup();
  usermodel::resetThreads();
  usermodel::resetToken();
  usermodel::resetWindows();
  usermodel::resetDialogs();
  // Comes last so that no error set by the steps above survives; it clears the calling thread's
  // value only.
  SetLastError(0);
}

void UserTestSetOsVersion(DWORD major, DWORD minor, BYTE productType) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_os.major = major;
  g_os.minor = minor;
  g_os.productType = productType;
}

void UserTestSetOsPlatform(DWORD platformId) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_os.platformId = platformId;
}

void UserTestSetServerR2(bool r2) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_os.serverR2 = r2;
}

// Stays in force until switched off or reset, whereas UserTestFailAllocation causes a single
// failure.
void UserTestFailGetVersion(bool fail) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_os.fail = fail;
}

void UserTestFailAllocation(unsigned skip) { g_failAfter = static_cast<int>(skip); }
size_t UserTestLiveLocalAllocations() { return g_liveLocal.load(); }
void UserTestSetVirtualTime(bool on) { g_virtual = on; }

// Widens byte by byte as Latin-1; a null pointer gives an empty string.
std::u16string U16(const char* s) {
  std::u16string w;
  for (; s && *s; ++s) w.push_back(static_cast<unsigned char>(*s));
  return w;
}

// Stricter than WideCharToMultiByte: only ASCII survives, so 0xE9 becomes '?' here but stays one
// byte there.
std::string Narrow(const std::u16string& s) {
  std::string n;
  for (char16_t c : s) n.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return n;
}

int UserTestCheckedPoolMode() { return static_cast<int>(checkedpool::mode()); }
void UserTestSetCheckedPoolMode(int mode) { checkedpool::setMode(static_cast<checkedpool::Mode>(mode)); }

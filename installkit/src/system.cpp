// System facts: the Windows version code, 64-bit and administrator tests, signing and decorated-model
// settings, restart, the program files folder and shared-file counts.
#include <vector>

#include "internal.h"

namespace {
constexpr char16_t kSigningKey[] = u"Software\\Microsoft\\Driver Signing";
constexpr char16_t kSetupKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Setup";
constexpr char16_t kDecoratedValue[] = u"DisableDecoratedModelsRequirement";
constexpr char16_t kSharedKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";

using SystemInfoFn = void(WINAPI*)(SYSTEM_INFO*);

// The token's groups, in a buffer of the size the token asks for.
bool tokenGroups(HANDLE token, std::vector<BYTE>* buffer) {
  DWORD need = 0;
  // This call is expected to fail; it only delivers the size needed.
  GetTokenInformation(token, TokenGroups, nullptr, 0, &need);
  // A smaller answer, or the 0 left by a failed call, would not even cover the header that holds
  // the group count.
  if (need < sizeof(TOKEN_GROUPS)) return false;
  buffer->assign(need, 0);
  return GetTokenInformation(token, TokenGroups, buffer->data(), need, &need);
}

bool limitedToken(HANDLE token) {
  // Tokens have an elevation type only from Windows Vista on. The comparison relies on the version
  // codes being in ascending order.
  if (GetWindowsOSVersion() <= WINDOWS_OS_SERVER_2003) return false;
  DWORD type = 0, size = 0;
  return GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &size) &&
         type == TokenElevationTypeLimited;
}
}  // namespace

extern "C" {

// The codes are compared with < and > throughout the kit, so their order matters as much as their
// names.
WindowsOSVersionCode WINAPI GetWindowsOSVersion() {
  OSVERSIONINFOEXW v{};
  // GetVersionExW fails unless the structure's size is set first.
  v.dwOSVersionInfoSize = sizeof(v);
  if (!GetVersionExW(&v)) return WINDOWS_OS_UNKNOWN;
  bool workstation = v.wProductType == VER_NT_WORKSTATION;
  if (v.dwMajorVersion == 4 && v.dwMinorVersion == 0) return WINDOWS_OS_NT4;
  if (v.dwMajorVersion == 5 && v.dwMinorVersion == 0) return WINDOWS_OS_2000;
  if (v.dwMajorVersion == 5 && v.dwMinorVersion == 1) return workstation ? WINDOWS_OS_XP : WINDOWS_OS_SERVER_2003;
  // 64-bit Windows XP reports 5.2 like Server 2003, so product type and processor together decide.
  // Is64BitOS must therefore never ask for the version, or the two would call each other without
  // end.
  if (v.dwMajorVersion == 5 && v.dwMinorVersion == 2)
    return workstation && Is64BitOS() ? WINDOWS_OS_XP : WINDOWS_OS_SERVER_2003;
  if (v.dwMajorVersion == 6 && v.dwMinorVersion == 0) return workstation ? WINDOWS_OS_VISTA : WINDOWS_OS_SERVER_2008;
  // From 6.1 on, workstations and servers share one code.
  if (v.dwMajorVersion == 6) return WINDOWS_OS_7_OR_LATER;
  return WINDOWS_OS_UNKNOWN;
}

BOOL WINAPI Is64BitOS() {
  SYSTEM_INFO info{};
  HMODULE kernel32 = ik::loadSystemLibrary(u"kernel32.dll");
  // GetSystemInfo tells a 32-bit process on 64-bit Windows that the processor is x86; the native
  // call tells the truth. It is looked up at run time because the oldest systems lack it.
  auto native = kernel32 ? reinterpret_cast<SystemInfoFn>(GetProcAddress(kernel32, "GetNativeSystemInfo")) : nullptr;
  if (native)
    native(&info);
  else
    GetSystemInfo(&info);
  // Released only after the call, since the function's code lies in the library.
  if (kernel32) FreeLibrary(kernel32);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

// TRUE only when the Administrators group is in the process token and enabled. On FALSE the last
// error can tell more: ERROR_SPECIAL_ACCOUNT marks an administrator running with a limited token,
// who could still elevate.
BOOL WINAPI IsAdministrator() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return FALSE;
  std::vector<BYTE> buffer;
  bool haveGroups = tokenGroups(token, &buffer);
  bool limited = haveGroups && limitedToken(token);
  CloseHandle(token);
  PSID admins = nullptr;
  if (!haveGroups || !AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                               DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins))
    return FALSE;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  bool present = false, enabled = false;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (!EqualSid(groups->Groups[i].Sid, admins)) continue;
    present = true;
    // A limited token still lists the group but without the enabled bit, so finding it is not
    // enough.
    enabled = (groups->Groups[i].Attributes & SE_GROUP_ENABLED) != 0;
    break;
  }
  FreeSid(admins);
  // Set after FreeSid so that no later call here can replace it.
  SetLastError(present && !enabled && limited ? ERROR_SPECIAL_ACCOUNT : ERROR_SUCCESS);
  return present && enabled;
}

// The buffer must hold four bytes despite its type. TRUE says that the key could be opened; if the
// value is absent, the buffer keeps what the caller put in it.
BOOL WINAPI GetDriverSigningPolicy(BYTE* policy) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSigningKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  if (policy) {
    DWORD size = sizeof(DWORD);
    RegQueryValueExW(key, u"Policy", nullptr, nullptr, policy, &size);
  }
  RegCloseKey(key);
  return TRUE;
}

DWORD WINAPI GetDisabledDecoratedModelsRequirement(DWORD* out) {
  DWORD value = 0;
  // An absent or unreadable value counts as 0, and any other number than 0 becomes 1.
  if (out) *out = GetRegistryDWORD(kSetupKey, kDecoratedValue, &value) == ERROR_SUCCESS && value != 0 ? 1 : 0;
  return 1;
}

BOOL WINAPI SetDisableDecoratedModelsRequirement(BOOL on) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSetupKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return FALSE;
  // Switching off writes 0 instead of deleting the value; the getter above reads both the same
  // way.
  DWORD value = on ? 1 : 0;
  LONG rc = RegSetValueExW(key, kDecoratedValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}
// Without force the user is asked and may decline. With force the system restarts and applications
// are closed without a chance to object.
void WINAPI Reboot(BOOL force) {
  if (!force) {
    SetupPromptReboot(nullptr, nullptr, FALSE);
    return;
  }
  HANDLE token = nullptr;
  // A process holds the shutdown privilege switched off, and ExitWindowsEx refuses without it.
  // Failures here are not reported; they show only in that refusal.
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, u"SeShutdownPrivilege", &privileges.Privileges[0].Luid))
      AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    CloseHandle(token);
  }
  ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0);
  // ExitWindowsEx returns before the restart happens, so the pause keeps the caller from carrying
  // on meanwhile.
  Sleep(10000);
}


// The full file path is the name of the value and the count is its data. A null path, no entry or
// a count of 0 all mean not shared.
BOOL WINAPI FileIsShared(PCWSTR filePath) {
  DWORD count = 0;
  return filePath && GetRegistryDWORD(kSharedKey, filePath, &count) == ERROR_SUCCESS && count != 0;
}

BOOL WINAPI AdjustSharedFileRefCount(PCWSTR filePath, LONG change) {
  if (!filePath || !*filePath) return FALSE;
  DWORD count = 0;
  // Computed in 64 bits so that both ends can be limited: a count of 1 changed by -3 gives -2 and
  // is stored as 0, where 32-bit arithmetic would wrap to a huge count.
  LONGLONG next = change;
  // A count that falls to 0 is stored as 0 and the entry remains. A file without an entry can only
  // gain one: a change of 2 stores 2, while 0 or less returns FALSE.
  if (GetRegistryDWORD(kSharedKey, filePath, &count) == ERROR_SUCCESS) {
    next = static_cast<LONGLONG>(count) + change;
    if (next < 0) next = 0;
  } else if (change <= 0) {
    return FALSE;
  }
  if (next > 0xFFFFFFFFll) next = 0xFFFFFFFFll;
  return SetRegistryDWORD(kSharedKey, filePath, static_cast<DWORD>(next)) == ERROR_SUCCESS;
}

BOOL WINAPI Get32BitProgramFilesFolder(PWSTR out, DWORD sizeChars) {
  if (!out || !sizeChars) return FALSE;
  // This variable exists only on 64-bit Windows; elsewhere the plain one names the same folder.
  // When the text does not fit, the needed size with terminator is returned: "C:\Program Files
  // (x86)" has 22 characters, so a buffer of 22 yields 23 and is refused, while one of 23 yields
  // 22 and passes.
  DWORD n = GetEnvironmentVariableW(u"ProgramFiles(x86)", out, sizeChars);
  if (n == 0) n = GetEnvironmentVariableW(u"ProgramFiles", out, sizeChars);
  // A value that does not fit is no answer: the caller gets an empty text.
  if (n == 0 || n >= sizeChars) {
    out[0] = 0;
    return FALSE;
  }
  return TRUE;
}

}

// The library entry: nothing to set up.
BOOL installkitDllMain(HMODULE, DWORD, void*) { return TRUE; }

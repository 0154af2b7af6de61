// The processor, the process token with its Administrators group and privileges, restarts, the
// environment of the model process and kernel32's redirection switch.
#include <cstring>
#include <map>

#include "machine.h"

namespace {
// Answers Windows calls about the processor, the process token, restarts, the environment and file
// system redirection from a few file-level variables, without touching the real system. The
// UserTest functions set or read those variables, the API functions act on them, and resetToken
// puts the defaults back. Code that reads or changes this state holds the shared recursive lock.
// SIDs travel as ModelSid records: AllocateAndInitializeSid makes one on the heap,
// GetTokenInformation writes others into the caller's buffer, and EqualSid compares the two kinds.
struct ModelSid {
  BYTE revision;
  BYTE count;
  SID_IDENTIFIER_AUTHORITY authority;
  DWORD sub[8];
};

// UserTestSetToken fills this by position, so the order of the members matters.
struct Token {
  bool adminPresent = true, adminEnabled = true;
  DWORD elevationType = 1;
} g_token;
WORD g_nativeArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
UserRestarts g_restarts;
std::map<std::u16string, std::u16string> g_environment = {{u"ProgramFiles", u"C:\\Program Files"}};
// Ties LookupPrivilegeValueW, which hands this number out in a LUID, to AdjustTokenPrivileges,
// which looks for it.
constexpr DWORD kShutdownPrivilege = 19;
// The redirection switch exists only on a 64-bit system; a 32-bit one answers ERROR_INVALID_FUNCTION.
struct Redirection {
  // off is the modelled state; the other two make the next calls fail on request and leave off
  // alone.
  bool off = false, failDisable = false, failRevert = false;
} g_redirection;

// Gives S-1-5-32-544. The six unused sub-authorities stay zero from the initialiser.
ModelSid adminsSid() {
  ModelSid s{};
  s.revision = 1;
  s.count = 2;
  s.authority = SECURITY_NT_AUTHORITY;
  s.sub[0] = SECURITY_BUILTIN_DOMAIN_RID;
  s.sub[1] = DOMAIN_ALIAS_RID_ADMINS;
  return s;
}

void fillInfo(SYSTEM_INFO* info, WORD architecture) {
  if (!info) return;
  std::memset(info, 0, sizeof(*info));
  info->wProcessorArchitecture = architecture;
  info->dwPageSize = 4096;
  info->dwNumberOfProcessors = 1;
  info->dwAllocationGranularity = 65536;
}
}  // namespace

namespace usermodel {
// Whole objects are assigned, so a new member with a default initialiser is reset without a change
// here; a new global has to be added by hand.
void resetToken() {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_token = Token{};
  g_nativeArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
  g_restarts = UserRestarts{};
  g_environment = {{u"ProgramFiles", u"C:\\Program Files"}};
  g_redirection = Redirection{};
}
}  // namespace usermodel

extern "C" {
// Keeps answering Intel when a test sets another native processor. The difference from
// GetNativeSystemInfo is how a 32-bit program can tell that it runs on a 64-bit system.
void WINAPI GetSystemInfo(SYSTEM_INFO* info) { fillInfo(info, PROCESSOR_ARCHITECTURE_INTEL); }
void WINAPI GetNativeSystemInfo(SYSTEM_INFO* info) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  fillInfo(info, g_nativeArchitecture);
}

HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// Accepts just the pseudo handle from GetCurrentProcess. The other functions here test the token
// handle for null and nothing more, since there is one modelled token.
BOOL WINAPI OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (process != GetCurrentProcess() || !token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *token = usermodel::newHandle();
  return TRUE;
}

// The groups: the user's own group, then the Administrators group when the token holds it. The SIDs
// live in the caller's buffer after the array, as Windows lays them out.
BOOL WINAPI GetTokenInformation(HANDLE token, DWORD infoClass, void* info, DWORD size, DWORD* returned) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (!token || !returned) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The size is stored before the buffer is checked, so a first call with no buffer fails but
  // still tells the caller how much to allocate. The groups below work the same way.
  if (infoClass == TokenElevationType) {
    *returned = sizeof(DWORD);
    if (!info || size < sizeof(DWORD)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    *static_cast<DWORD*>(info) = g_token.elevationType;
    return TRUE;
  }
  if (infoClass != TokenGroups) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD groups = g_token.adminPresent ? 2 : 1;
  // With 4-byte pointers a group entry takes 8 bytes and a ModelSid 40, so two groups need 4 + 16
  // + 80 = 100 bytes and one group needs 4 + 8 + 40 = 52.
  DWORD need = static_cast<DWORD>(sizeof(DWORD) + groups * sizeof(SID_AND_ATTRIBUTES) + groups * sizeof(ModelSid));
  *returned = need;
  if (!info || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* out = static_cast<TOKEN_GROUPS*>(info);
  // For two groups the SIDs start at byte 20. The group entries point into this same buffer, so a
  // copy of it would still refer to the original, which must outlive every use of the SIDs.
  auto* sids = reinterpret_cast<ModelSid*>(reinterpret_cast<BYTE*>(info) + sizeof(DWORD) +
                                           groups * sizeof(SID_AND_ATTRIBUTES));
  out->GroupCount = groups;
  sids[0] = adminsSid();
  sids[0].sub[1] = 545;  // users
  out->Groups[0] = {&sids[0], SE_GROUP_ENABLED};
  if (g_token.adminPresent) {
    sids[1] = adminsSid();
    // A disabled Administrators group is still listed with the same SID, so a caller has to look
    // at the attributes as well as at EqualSid.
    out->Groups[1] = {&sids[1], g_token.adminEnabled ? SE_GROUP_ENABLED : 0x10u};  // else deny-only
  }
  return TRUE;
}

BOOL WINAPI AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1,
                                     DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (!authority || !sid || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The caller owns the record and gives it back through FreeSid. The limit of 8 on count matches
  // the size of sub.
  auto* s = new ModelSid{1, count, *authority, {s0, s1, s2, s3, s4, s5, s6, s7}};
  // Drops arguments beyond count: with count 2, s0 and s1 are kept and sub[2] to sub[7] become
  // zero.
  for (BYTE i = count; i < 8; ++i) s->sub[i] = 0;
  *sid = s;
  return TRUE;
}

// Takes only pointers from AllocateAndInitializeSid; the SIDs inside a GetTokenInformation buffer
// were not allocated singly and must not come here.
void* WINAPI FreeSid(PSID sid) {
  delete static_cast<ModelSid*>(sid);
  return nullptr;
}

BOOL WINAPI EqualSid(PSID a, PSID b) {
  if (!a || !b) return FALSE;
  const auto* x = static_cast<const ModelSid*>(a);
  const auto* y = static_cast<const ModelSid*>(b);
  // Equal counts are settled first, so the length used in the next comparison holds for both
  // records.
  if (x->count != y->count || std::memcmp(&x->authority, &y->authority, sizeof(x->authority)) != 0) return FALSE;
  return std::memcmp(x->sub, y->sub, x->count * sizeof(DWORD)) == 0;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR, LPCWSTR name, LUID* luid) {
  if (!luid || usermodel::text(name) != u"SeShutdownPrivilege") {
    SetLastError(1313);  // no such privilege
    return FALSE;
  }
  *luid = {kShutdownPrivilege, 0};
  return TRUE;
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL, TOKEN_PRIVILEGES* privileges, DWORD, TOKEN_PRIVILEGES*, DWORD*) {
  if (!token || !privileges) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  for (DWORD i = 0; i < privileges->PrivilegeCount && i < 1; ++i)
    if (privileges->Privileges[i].Luid.LowPart == kShutdownPrivilege)
      g_restarts.shutdownPrivilege = (privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
  // Callers of the real function read the last error even after TRUE, because a partial assignment
  // is reported there; a stale error would look like a refusal.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI ExitWindowsEx(UINT flags, DWORD) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // The flags are only recorded, whatever the privilege state; a test checks both through
  // UserTestRestarts.
  g_restarts.exitFlags.push_back(flags);
  return TRUE;
}

// The user declines: nothing restarts.
int WINAPI SetupPromptReboot(void*, HWND, BOOL) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  ++g_restarts.prompts;
  return 0;
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  auto it = g_environment.find(usermodel::text(name));
  if (it == g_environment.end()) {
    SetLastError(203);  // ERROR_ENVVAR_NOT_FOUND
    return 0;
  }
  DWORD need = static_cast<DWORD>(it->second.size() + 1);
  // The result has two meanings. The default ProgramFiles value has 16 characters: a buffer under
  // 17 gets 17, the size with terminator, and a large enough one gets 16, the length without it.
  if (!buffer || size < need) return need;
  usermodel::copyOut(buffer, size, it->second);
  return need - 1;
}

BOOL WINAPI Wow64DisableWow64FsRedirection(void** oldValue) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (!oldValue || g_redirection.failDisable || g_nativeArchitecture != PROCESSOR_ARCHITECTURE_AMD64) {
    SetLastError(1);  // ERROR_INVALID_FUNCTION
    return FALSE;
  }
  *oldValue = reinterpret_cast<void*>(static_cast<uintptr_t>(g_redirection.off ? 1 : 0));
  g_redirection.off = true;
  return TRUE;
}

BOOL WINAPI Wow64RevertWow64FsRedirection(void* oldValue) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (g_redirection.failRevert || g_nativeArchitecture != PROCESSOR_ARCHITECTURE_AMD64) {
    SetLastError(1);
    return FALSE;
  }
  // Restores what the matching disable saved, so pairs can nest: the first disable saves null, the
  // second saves 1, the inner revert keeps redirection off and the outer one turns it on again.
  g_redirection.off = oldValue != nullptr;
  return TRUE;
}
}

void UserTestSetNativeArchitecture(WORD architecture) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_nativeArchitecture = architecture;
}
void UserTestSetToken(bool adminPresent, bool adminEnabled, DWORD elevationType) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_token = {adminPresent, adminEnabled, elevationType};
}
UserRestarts UserTestRestarts() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_restarts;
}
void UserTestSetEnvironment(const std::u16string& name, const std::u16string& value) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // An empty value removes the variable, and a lookup then fails with error 203.
  if (value.empty())
    g_environment.erase(name);
  else
    g_environment[name] = value;
}

bool UserTestWow64RedirectionOff() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_redirection.off;
}
void UserTestFailWow64Redirection(bool disable, bool revert) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_redirection.failDisable = disable;
  g_redirection.failRevert = revert;
}

// The operating system from the platform's version record.
#include "modehelper/talen_os.h"

#include "frame.h"

using mh::Fail;
using mh::Frame;
using mh::Require;

// Takes the platform's version record, reduces the R2 metric to 0 or 1, and looks both up in a
// constant table of known systems. Rows can add conditions on product type and R2, so one version
// number can stand for two systems. The caller's output is set to unknown before the lookup, so a
// system outside the table fails with that value left in place.
#define TOS(text) MH_TEXT("CTalenOS::", "GetOSVersion", text)

namespace {
constexpr DWORD kAnyProduct = 0xFFFFFFFFu;
constexpr DWORD kServer = 0xFFFFFFFEu;  // any product type but workstation

struct OsRow {
  DWORD platform, major, minor;
  DWORD productType;  // VER_NT_WORKSTATION, kServer or kAnyProduct
  int serverR2;       // -1 any, 0 or 1 as GetSystemMetrics(SM_SERVERR2) must say
  TalenOSVersion code;
};

// No two rows accept the same record, since rows that share a version differ in product type or
// R2. Their order therefore does not affect the result.
constexpr OsRow kOsRows[] = {
    {VER_PLATFORM_WIN32_WINDOWS, 4, 0, kAnyProduct, -1, TALEN_OS_WINDOWS_95},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 10, kAnyProduct, -1, TALEN_OS_WINDOWS_98},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 90, kAnyProduct, -1, TALEN_OS_WINDOWS_ME},
    {VER_PLATFORM_WIN32_NT, 5, 0, kAnyProduct, -1, TALEN_OS_WINDOWS_2000},
    {VER_PLATFORM_WIN32_NT, 5, 1, kAnyProduct, -1, TALEN_OS_WINDOWS_XP},
    {VER_PLATFORM_WIN32_NT, 5, 2, kAnyProduct, 0, TALEN_OS_SERVER_2003},
    {VER_PLATFORM_WIN32_NT, 5, 2, kAnyProduct, 1, TALEN_OS_SERVER_2003_R2},
    {VER_PLATFORM_WIN32_NT, 6, 0, VER_NT_WORKSTATION, -1, TALEN_OS_VISTA},
    {VER_PLATFORM_WIN32_NT, 6, 0, kServer, -1, TALEN_OS_SERVER_2008},
    {VER_PLATFORM_WIN32_NT, 6, 1, VER_NT_WORKSTATION, -1, TALEN_OS_WINDOWS_7},
    {VER_PLATFORM_WIN32_NT, 6, 1, kServer, -1, TALEN_OS_SERVER_2008_R2},
};

bool productMatches(DWORD want, BYTE productType) {
  if (want == kAnyProduct) return true;
  if (want == kServer) return productType != VER_NT_WORKSTATION;
  return productType == want;
}
}  // namespace

DWORD CTalenOS::GetOSVersion(TalenOSVersion* peOSVersion, DWORD destination) {
  return Frame(destination, TOS("Exception Encountered!"), [&]() -> DWORD {
    Require(peOSVersion != nullptr, destination, TOS("peOSVersion is NULL"));
    *peOSVersion = TALEN_OS_UNKNOWN;
    OSVERSIONINFOEXW info{};
    // The size must be set before the call: it tells GetVersionExW that the extended record is
    // wanted, which is the one holding wProductType.
    info.dwOSVersionInfoSize = sizeof(info);
    Require(GetVersionExW(&info), destination, TOS("GetVersionEx Failed"), ERROR_GEN_FAILURE);
    int r2 = GetSystemMetrics(SM_SERVERR2) != 0 ? 1 : 0;
    // A 6.1 record with a server product type skips the Windows 7 row and stops at Server 2008 R2,
    // while 6.2 matches no row.
    for (const auto& row : kOsRows) {
      if (row.platform != info.dwPlatformId || row.major != info.dwMajorVersion || row.minor != info.dwMinorVersion)
        continue;
      if (!productMatches(row.productType, info.wProductType)) continue;
      if (row.serverR2 >= 0 && row.serverR2 != r2) continue;
      *peOSVersion = row.code;
      return ERROR_SUCCESS;
    }
    Fail(destination, TOS("Unknown OS"), ERROR_GEN_FAILURE);
  });
}

// Both codes come from the 6.0 rows, so this asks for version 6.0 whatever the product type.
bool CTalenOS::IsVistaOrServer2008(TalenOSVersion version) {
  return version == TALEN_OS_VISTA || version == TALEN_OS_SERVER_2008;
}

// Internal helpers of installkit shared between its source files.
#pragma once
#include <string>
#include <vector>

#include "installkit/installkit.h"

namespace ik {
using wstr = std::u16string;

constexpr size_t kPathChars = 260;

inline wstr text(PCWSTR p) { return p ? wstr(p) : wstr(); }
// Copies with truncation to cch characters, the terminator included.
void copyOut(PWSTR out, size_t cch, const wstr& s);
bool sameNoCase(const wstr& a, const wstr& b);
std::string narrow(const wstr& s);  // for diagnostics only
void debug(const char* message);   // to the debugger output
void report(DWORD level, const wstr& message);  // through the error output (event log)

// Registry reads; a size is in characters and counts the terminator.
LONG readString(const wstr& keyPath, const wstr& valueName, size_t maxChars, wstr* out);
bool keyExists(const wstr& keyPath);
// Subkey names of a key under HKEY_LOCAL_MACHINE, each at most maxChars characters (longer ones
// are passed over); rc, when given, gets the status of opening the key.
std::vector<wstr> subkeyNames(const wstr& keyPath, DWORD maxChars, LONG* rc = nullptr);

constexpr char16_t kPciEnumPath[] = u"SYSTEM\\CurrentControlSet\\Enum\\PCI";

// "%s failed with error %d: %s" with the last error and its system text, at level 3.
void reportWindowsError(const wstr& operation);
wstr format(const char16_t* pattern, const wstr& a, const wstr& b = wstr(), const wstr& c = wstr());
void freeSaved(SavedRegistryValue*& list);
// A driver's INF path and description from its detail record, whose size is asked first.
bool driverDetail(HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DRVINFO_DATA_W* driver, wstr* infPath, wstr* description);
// A library from the system directory, by full path.
HMODULE loadSystemLibrary(const wstr& name);

// Display device list of EnumDisplayDevicesW (adapter level).
bool displayDevice(DWORD index, DISPLAY_DEVICEW* out);
}  // namespace ik

// Shared text helpers.
size_t CountMultiStringItems(PCWSTR list);
PWSTR SplitKeyValue(PWSTR line);  // the value, or null; the equals sign becomes a NUL
PWSTR TrimBlanks(PWSTR text);
PCWSTR SkipProgramToken(PCWSTR commandLine);  // the rest after the program, or null
void CutProgramToken(PWSTR text);
PCWSTR FileNameOfPath(PCWSTR path);

// Device registry paths.
PCWSTR GetShortRegistryPathFromLongPath(PCWSTR deviceKey);
BOOL ChopDeviceNumberFromRegPath(PCWSTR path, ik::wstr* adapterKey);
BOOL bRegPathsPointToSameHaldenBoard(PCWSTR shortKey1, PCWSTR shortKey2);
BOOL RegistryKeyExists(PCWSTR path);
BOOL ReadRegistryValue(PCWSTR keyPath, PCWSTR valueName, BYTE* buffer, DWORD sizeBytes);
// "...;(1,0,0)" becomes "PCI bus 1, device 0, function 0"; malformed text stays as read.
ik::wstr RewritePciLocation(const ik::wstr& location);

// From Windows Vista on: the record's device gets the INF's driver of its description through newdev.
BOOL InstallDriverWithDiInstallDevice(const DisplayControllerInfo* info, PCWSTR infPath);

// Service control with waiting; an error number, 0 on success.
DWORD DoStartService(PCWSTR name);
DWORD DoStopService(PCWSTR name);
BOOL WaitForServiceState(SC_HANDLE service, DWORD state, SERVICE_STATUS* status, DWORD timeoutMs);

// The Win32 user-mode functions the user-mode components call, as they use them on this 32-bit host.
// One shared library serves every user-mode image, the host demonstration and the tests, so a process
// has one model machine: one registry, one set of display devices, one event log.
#pragma once
#include "win/status.h"
#include "win/types.h"

using HKEY = struct UserKey*;
using HDC = struct UserDc*;
using HWND = struct UserWindow*;
using HDEVINFO = struct UserDevInfoSet*;
using FARPROC = void*;
using REGSAM = DWORD;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;

// The root keys are reserved numbers dressed as handles, so they are compared by value and must
// not be dereferenced as a UserKey. The cast through uintptr_t rules out constexpr, hence an
// inline const object shared by the including units.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u));
// The numbering jumps from 0x80000003 to 0x80000006, so code that maps roots to a table must not
// treat them as a dense range.
inline HKEY const HKEY_DYN_DATA = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000006u));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
// KEY_READ is 0x20000 plus query (1), enumerate (8) and notify (0x10), which gives 0x20019. It
// holds no write right, so a key opened with it cannot be used to set values.
constexpr REGSAM KEY_READ = 0x20019;
// 0x20000 plus set value (2) and create subkey (4). It lacks the query right, so code that reads a
// value back needs KEY_READ or'ed in.
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
// The two disposition answers tell a caller of RegCreateKeyExW whether the key was there before.
// Both are nonzero, so compare with the names and do not test for truth.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
// The same four bytes as REG_DWORD with the most significant first: the number 1 is stored as 00
// 00 00 01, where REG_DWORD stores 01 00 00 00. Reading one as the other gives 0x01000000.
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
// A run of terminated strings closed by one more terminator, so a walk stops at an empty string
// and an empty entry cannot stand in the middle.
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;

constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

// Zero, so it adds no bit: the button choice sits in the low four bits and the icon in the next
// four. MB_OK | MB_ICONINFORMATION is therefore plain 0x40.
constexpr UINT MB_OK = 0;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;

constexpr UINT CP_ACP = 0;

// State flags are bits to be tested with a mask. The first head of the shared-key board has 5,
// attached (1) plus primary (4), so a comparison for equality with 1 would miss it.
constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x1;
constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x4;
constexpr DWORD DISPLAY_DEVICE_MIRRORING_DRIVER = 0x8;

struct DISPLAY_DEVICEW {
  // The caller stores the record's size, 840, here before the call; Windows uses it to tell which
  // form of the record it may fill.
  DWORD cb;
  // The array lengths count 16-bit characters and include the terminator, so a name has at most 31
  // characters of text.
  WCHAR DeviceName[32];
  WCHAR DeviceString[128];
  DWORD StateFlags;
  WCHAR DeviceID[128];
  WCHAR DeviceKey[128];
};
// 4 + 64 + 256 + 4 + 256 + 256 bytes make 840. The assertion fails if WCHAR were four bytes wide,
// as the host's own wchar_t may be.
static_assert(sizeof(DISPLAY_DEVICEW) == 840);
// The flags follow the size and both texts: 4 + 64 + 256 = 324. The key follows the flags and the
// id: 324 + 4 + 256 = 584.
static_assert(offsetof(DISPLAY_DEVICEW, StateFlags) == 324 && offsetof(DISPLAY_DEVICEW, DeviceKey) == 584);

// Mode record, display form of its union.
struct DEVMODEW {
  WCHAR dmDeviceName[32];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  // Holds the size of the public part, 220. Data private to a driver would follow it,
  // dmDriverExtra bytes long, so the two together give the full length of a mode in memory.
  WORD dmSize;
  WORD dmDriverExtra;
  // Says which of the members below carry a value. A width stored without its DM_PELSWIDTH bit is
  // ignored by a mode change, so set the member and its bit together.
  DWORD dmFields;
  // The top left corner on the virtual desktop. The coordinates are signed, since a display left
  // of or above the primary one has negative values.
  POINTL dmPosition;
  DWORD dmDisplayOrientation;
  DWORD dmDisplayFixedOutput;
  SHORT dmColor;
  SHORT dmDuplex;
  SHORT dmYResolution;
  SHORT dmTTOption;
  SHORT dmCollate;
  WCHAR dmFormName[32];
  // This WORD ends at offset 168, already a multiple of four, so the DWORDs after it start without
  // padding.
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  // On Windows a zero width and height, sent with the size and position bits set in dmFields, ask
  // for the display to be detached from the desktop.
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  DWORD dmDisplayFlags;
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
};
// The thirteen DWORDs from dmBitsPerPel to the end take 52 bytes, and 168 + 52 = 220.
static_assert(sizeof(DEVMODEW) == 220);
static_assert(offsetof(DEVMODEW, dmSize) == 68 && offsetof(DEVMODEW, dmFields) == 72 &&
              offsetof(DEVMODEW, dmPosition) == 76 && offsetof(DEVMODEW, dmDisplayOrientation) == 84 &&
              offsetof(DEVMODEW, dmBitsPerPel) == 168 && offsetof(DEVMODEW, dmPelsWidth) == 172 &&
              offsetof(DEVMODEW, dmPelsHeight) == 176 && offsetof(DEVMODEW, dmDisplayFlags) == 180 &&
              offsetof(DEVMODEW, dmDisplayFrequency) == 184);

// Bits for dmFields. A change of depth, width, height and refresh rate needs 0x40000 | 0x80000 |
// 0x100000 | 0x400000 = 0x5C0000; with a new position it becomes 0x5C0020.
constexpr DWORD DM_POSITION = 0x20;
constexpr DWORD DM_DISPLAYORIENTATION = 0x80;
constexpr DWORD DM_BITSPERPEL = 0x40000;
constexpr DWORD DM_PELSWIDTH = 0x80000;
constexpr DWORD DM_PELSHEIGHT = 0x100000;
constexpr DWORD DM_DISPLAYFLAGS = 0x200000;
constexpr DWORD DM_DISPLAYFREQUENCY = 0x400000;

// The narrow mode record, as far as the product fills and reads it (display form of its union).
struct DEVMODEA {
  // One byte a character here. The two 32-character texts make this record 64 bytes shorter than
  // DEVMODEW (156 against 220), so a pointer to one must not be cast to the other.
  char dmDeviceName[32];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  // Must hold 156 in this form. The wide record's 220 would claim bytes beyond the end of this
  // one.
  WORD dmSize;
  WORD dmDriverExtra;
  DWORD dmFields;
  POINTL dmPosition;
  DWORD dmDisplayOrientation;
  DWORD dmDisplayFixedOutput;
  SHORT dmColor;
  SHORT dmDuplex;
  SHORT dmYResolution;
  SHORT dmTTOption;
  SHORT dmCollate;
  char dmFormName[32];
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  DWORD dmDisplayFlags;
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
};
// The shift against the wide record grows along the way: dmSize lies 32 bytes earlier (36 against
// 68), and the members after the second text lie 64 earlier (104 against 168).
static_assert(sizeof(DEVMODEA) == 156 && offsetof(DEVMODEA, dmSize) == 36 && offsetof(DEVMODEA, dmPosition) == 44 &&
              offsetof(DEVMODEA, dmBitsPerPel) == 104 && offsetof(DEVMODEA, dmDisplayFrequency) == 120);

// Passed in place of a mode index. The two special values sit at the top of the DWORD range, out
// of the way of a walk that counts modes up from 0.
constexpr DWORD ENUM_CURRENT_SETTINGS = 0xFFFFFFFFu;
constexpr DWORD ENUM_REGISTRY_SETTINGS = 0xFFFFFFFEu;
// A flag for the last argument of EnumDisplaySettingsExW; EnumDisplaySettingsW has no such
// argument and cannot ask for the raw list.
constexpr DWORD EDS_RAWMODE = 0x2;
constexpr DWORD CDS_UPDATEREGISTRY = 0x1;
// Used with CDS_UPDATEREGISTRY (together 0x10000001) to store a mode without applying it. After
// storing one for several displays, a last call with a null device and mode applies them in a
// single switch.
constexpr DWORD CDS_NORESET = 0x10000000;
constexpr DWORD CDS_SET_PRIMARY = 0x10;
// Forces the mode to be set even when it equals the current one; without it Windows may skip a
// change that looks like none.
constexpr DWORD CDS_RESET = 0x40000000;
// Compare results with DISP_CHANGE_SUCCESSFUL and not by sign: Windows also has the positive
// answer 1, a restart is needed, which is neither a failure nor a finished change.
constexpr LONG DISP_CHANGE_BADMODE = -2;
constexpr LONG DISP_CHANGE_SUCCESSFUL = 0;
constexpr LONG DISP_CHANGE_FAILED = -1;

// Needed beside the version number, because Windows Server 2003 and its R2 release both report
// 5.2.
constexpr int SM_SERVERR2 = 89;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// With this flag the module's reference count stays as it was, so the handle must not be passed to
// FreeLibrary.
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
// Changes the meaning of the name argument: it is then an address inside the wanted module, cast
// to a text pointer. Together with the flag above the value is 6.
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

// Kernel-thunk records of gdi32 (WDDM), as far as the product fills and reads them.
using D3DKMT_HANDLE = UINT;
// A 64-bit identifier in two halves, and the high half is signed. Two adapters are the same one
// when both halves match.
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct D3DKMT_OPENADAPTERFROMHDC {
  // The one input of this record; the members below it are answers. The adapter handle among them
  // belongs to the caller, who gives it back through D3DKMTCloseAdapter.
  HDC hDc;
  D3DKMT_HANDLE hAdapter;
  LUID AdapterLuid;
  UINT VidPnSourceId;
};
// A four-byte handle, 4, 8 and 4 make 20. This holds with 32-bit pointers, so a 64-bit build stops
// here and at the other records that hold pointers.
static_assert(sizeof(D3DKMT_OPENADAPTERFROMHDC) == 20);
struct D3DKMT_CLOSEADAPTER {
  D3DKMT_HANDLE hAdapter;
};
struct D3DKMT_ESCAPE {
  D3DKMT_HANDLE hAdapter;
  D3DKMT_HANDLE hDevice;
  UINT Type;  // 0: driver-private
  UINT Flags;
  // The buffer works both ways: the call takes the escape record as const, but the data it points
  // to is not, so a driver can write its answer over the request. Keep a copy if the request is
  // needed afterwards.
  void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
  D3DKMT_HANDLE hContext;
};
// Seven members of four bytes each. The pointer comes after four of them, at 16.
static_assert(sizeof(D3DKMT_ESCAPE) == 28 && offsetof(D3DKMT_ESCAPE, pPrivateDriverData) == 16);
struct D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME {
  // Input, a display name such as \\.\DISPLAY1 with its terminator. This way to the adapter needs
  // no device context; the answers below match those of the other open call.
  WCHAR DeviceName[32];
  D3DKMT_HANDLE hAdapter;
  LUID AdapterLuid;
  UINT VidPnSourceId;
};
static_assert(sizeof(D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME) == 80);
struct D3DKMT_INVALIDATEACTIVEVIDPN {
  D3DKMT_HANDLE hAdapter;
  // Driver-private bytes whose length travels separately in the next member, so both must be
  // changed together.
  void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
};
static_assert(sizeof(D3DKMT_INVALIDATEACTIVEVIDPN) == 12);

// user32's display-configuration interface, as far as the product fills and reads its records: a
// path's source adapter and id and both mode indices, a source mode's position.
struct DISPLAYCONFIG_PATH_SOURCE_INFO {
  LUID adapterId;
  UINT id;
  // An index into the mode array delivered with the paths, or DISPLAYCONFIG_PATH_MODE_IDX_INVALID.
  // Check for that value and against the mode count before using it.
  UINT modeInfoIdx;
  UINT statusFlags;
};
struct DISPLAYCONFIG_PATH_TARGET_INFO {
  LUID adapterId;
  UINT id;
  UINT modeInfoIdx;
  // Eight words kept as raw numbers. They must go back unchanged when a queried path is handed to
  // SetDisplayConfig, and they also keep the record at its full 48 bytes.
  UINT words[8];  // output, rotation, scaling, refresh rate (2), scan lines, availability, status
};
struct DISPLAYCONFIG_PATH_INFO {
  DISPLAYCONFIG_PATH_SOURCE_INFO sourceInfo;
  DISPLAYCONFIG_PATH_TARGET_INFO targetInfo;
  UINT flags;
};
// The source part takes 20 bytes, the target part 48 and the flags 4, which makes 72. The target's
// mode index lies 12 bytes into its part: 20 + 12 = 32.
static_assert(sizeof(DISPLAYCONFIG_PATH_INFO) == 72 && offsetof(DISPLAYCONFIG_PATH_INFO, sourceInfo.id) == 8 &&
              offsetof(DISPLAYCONFIG_PATH_INFO, sourceInfo.modeInfoIdx) == 12 &&
              offsetof(DISPLAYCONFIG_PATH_INFO, targetInfo.modeInfoIdx) == 32);
struct DISPLAYCONFIG_SOURCE_MODE {
  UINT width;
  UINT height;
  UINT pixelFormat;
  POINTL position;
};
struct DISPLAYCONFIG_MODE_INFO {
  // Decides which member of the union is meaningful. Read sourceMode after finding 1 here; with 2
  // the same bytes are the target's words.
  UINT infoType;  // 1 source, 2 target
  UINT id;
  LUID adapterId;
  union {
    DISPLAYCONFIG_SOURCE_MODE sourceMode;
    // Twelve words are 48 bytes, more than the 20 of a source mode, so this member sets the size
    // of the union.
    UINT targetWords[12];
  };
};
// 16 bytes of header plus the 48-byte union are 64, the stride of the mode array. The position
// comes after the header and three words: 16 + 12 = 28.
static_assert(sizeof(DISPLAYCONFIG_MODE_INFO) == 64 &&
              offsetof(DISPLAYCONFIG_MODE_INFO, sourceMode.position) == 28);
constexpr UINT DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE = 1;
constexpr UINT DISPLAYCONFIG_MODE_INFO_TYPE_TARGET = 2;
constexpr UINT DISPLAYCONFIG_PATH_MODE_IDX_INVALID = 0xFFFFFFFFu;
// Give the buffer-size call and the query the same flag, or the counts belong to a different set
// of paths than the one delivered.
constexpr UINT QDC_ONLY_ACTIVE_PATHS = 0x2;
constexpr UINT SDC_TOPOLOGY_SUPPLIED = 0x10;
// Takes both paths and modes from the caller; SDC_TOPOLOGY_SUPPLIED takes the paths and leaves the
// modes to stored settings. One call uses one of the two.
constexpr UINT SDC_USE_SUPPLIED_DISPLAY_CONFIG = 0x20;
constexpr UINT SDC_VALIDATE = 0x40;
// Applies the configuration, where SDC_VALIDATE just tests it, so a call carries one or the other.
// Applying supplied modes, saving them and allowing adjustments is 0x20 | 0x80 | 0x200 | 0x400 =
// 0x6A0.
constexpr UINT SDC_APPLY = 0x80;
constexpr UINT SDC_SAVE_TO_DATABASE = 0x200;
constexpr UINT SDC_ALLOW_CHANGES = 0x400;
constexpr UINT SDC_FORCE_MODE_ENUMERATION = 0x1000;
constexpr UINT SDC_ALLOW_PATH_ORDER_CHANGES = 0x2000;
using PFN_GetDisplayConfigBufferSizes = LONG(WINAPI*)(UINT flags, UINT* numPathArrayElements,
                                                      UINT* numModeInfoArrayElements);
using PFN_QueryDisplayConfig = LONG(WINAPI*)(UINT flags, UINT* numPathArrayElements,
                                             DISPLAYCONFIG_PATH_INFO* pathArray, UINT* numModeInfoArrayElements,
                                             DISPLAYCONFIG_MODE_INFO* modeInfoArray, UINT* currentTopologyId);
using PFN_SetDisplayConfig = LONG(WINAPI*)(UINT numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                                           UINT numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray,
                                           UINT flags);
extern "C" {
// The counts describe the moment of this call. Displays can change before the query runs, which
// then answers ERROR_INSUFFICIENT_BUFFER, so callers ask for the counts again and retry.
LONG WINAPI GetDisplayConfigBufferSizes(UINT flags, UINT* numPathArrayElements, UINT* numModeInfoArrayElements);
// Both counts go in as array capacities and come back as the numbers of entries filled, so set
// them anew before a retry. The topology pointer is null for a query of the active paths.
LONG WINAPI QueryDisplayConfig(UINT flags, UINT* numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                               UINT* numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray,
                               UINT* currentTopologyId);
// Here the counts are plain numbers. Like the two calls above it returns a Win32 error number, 0
// for success, and not a BOOL.
LONG WINAPI SetDisplayConfig(UINT numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                             UINT numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray, UINT flags);
}
constexpr NTSTATUS STATUS_SUCCESS = 0;
// NTSTATUS failures have the top bit set and so are negative once cast to the signed type; a check
// for success is therefore status >= 0. The literal itself is unsigned, hence the cast.
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
using PFND3DKMT_OPENADAPTERFROMHDC = NTSTATUS(WINAPI*)(D3DKMT_OPENADAPTERFROMHDC*);
using PFND3DKMT_OPENADAPTERFROMGDIDISPLAYNAME = NTSTATUS(WINAPI*)(D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME*);
using PFND3DKMT_CLOSEADAPTER = NTSTATUS(WINAPI*)(const D3DKMT_CLOSEADAPTER*);
using PFND3DKMT_ESCAPE = NTSTATUS(WINAPI*)(const D3DKMT_ESCAPE*);
using PFND3DKMT_INVALIDATEACTIVEVIDPN = NTSTATUS(WINAPI*)(const D3DKMT_INVALIDATEACTIVEVIDPN*);

struct OSVERSIONINFOEXW {
  // Set to 284 before the call. The size tells Windows that the members after szCSDVersion are
  // there to be filled.
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);
// 20 bytes of numbers, 256 of text and three WORDs put the product type at 282; the reserved byte
// after it completes 284.
static_assert(offsetof(OSVERSIONINFOEXW, wProductType) == 282);
constexpr BYTE VER_NT_WORKSTATION = 1;
// Windows uses 2 for a domain controller, so a test for server systems should ask for "not
// VER_NT_WORKSTATION" and not for this value.
constexpr BYTE VER_NT_SERVER = 3;

// SetupAPI: the present PCI devices and two of their properties.
struct SP_DEVINFO_DATA {
  // Set to 28 (4 + 16 + 4 + 4) before the record is first passed to an enumeration; a wrong size
  // makes SetupAPI refuse it.
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 28);
constexpr DWORD DIGCF_PRESENT = 0x2;
// Makes the class GUID argument irrelevant, so it can be null. Without DIGCF_PRESENT beside it the
// set also holds devices that are no longer plugged in.
constexpr DWORD DIGCF_ALLCLASSES = 0x4;
// Delivered as a multi-string with the most specific id first. A match against one id has to walk
// the list, as comparing the start of the buffer checks the first entry alone.
constexpr DWORD SPDRP_HARDWAREID = 0x1;
constexpr DWORD SPDRP_LOCATION_INFORMATION = 0xD;
// A failed SetupDiGetClassDevsW answers this value and not null, so a null test would let the
// failure through to the enumeration.
inline HDEVINFO const INVALID_HANDLE_VALUE_DEVINFO = reinterpret_cast<HDEVINFO>(static_cast<intptr_t>(-1));

constexpr UINT LMEM_FIXED = 0x0;
// Without this bit the block's content is undefined. LMEM_FIXED makes the returned handle the
// memory's address, so it can be used directly and passed to LocalFree.
constexpr UINT LMEM_ZEROINIT = 0x40;

extern "C" {

// ---- errors ----
DWORD WINAPI GetLastError();
// Needed before calls whose zero result is ambiguous: clear the error first, then a nonzero
// GetLastError tells failure from an empty answer.
void WINAPI SetLastError(DWORD dwErrCode);

// ---- registry (LONG results are Win32 error numbers) ----
LONG WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult);
// Opens the key if it exists and creates it otherwise, so success does not mean the key is new;
// the disposition tells.
LONG WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                            REGSAM samDesired, void* lpSecurityAttributes, HKEY* phkResult, DWORD* lpdwDisposition);
LONG WINAPI RegCloseKey(HKEY hKey);
// The size is in bytes, goes in as the buffer's capacity and comes back as the length stored. A
// string may have been stored without its terminator, so a reader must add one or check before
// treating the data as text.
LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                             DWORD* lpcbData);
// The size is in bytes and covers the terminator: the text "AB" is three characters and takes 6.
LONG WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                           DWORD cbData);
LONG WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// On NT systems a key that still has subkeys is refused, so a tree is removed from its leaves
// upwards.
LONG WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// The name length is in characters: capacity with the terminator going in, length without it
// coming out. Reset it before the next index, or a short name shrinks the room for a longer one.
// Deleting keys during the walk shifts the indices.
LONG WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved,
                          LPWSTR lpClass, DWORD* lpcchClass, void* lpftLastWriteTime);
// Mixed units: the name's length counts characters while the data's length counts bytes. Both are
// overwritten and must be reset before the next index.
LONG WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                          DWORD* lpType, BYTE* lpData, DWORD* lpcbData);

// ---- display devices and device contexts ----
BOOL WINAPI EnumDisplayDevicesW(LPCWSTR lpDevice, DWORD iDevNum, DISPLAY_DEVICEW* lpDisplayDevice, DWORD dwFlags);
// Null means failure. A context obtained here is released with DeleteDC.
HDC WINAPI CreateDCW(LPCWSTR pwszDriver, LPCWSTR pwszDevice, LPCWSTR pszPort, const void* pdm);
BOOL WINAPI DeleteDC(HDC hdc);
BOOL WINAPI EnumDisplaySettingsW(LPCWSTR lpszDeviceName, DWORD iModeNum, DEVMODEW* lpDevMode);
BOOL WINAPI EnumDisplaySettingsExW(LPCWSTR lpszDeviceName, DWORD iModeNum, DEVMODEW* lpDevMode, DWORD dwFlags);
// The result is one of the DISP_CHANGE values, where 0 means success, so testing it like a BOOL
// turns the meaning round. A null mode asks for the settings stored in the registry.
LONG WINAPI ChangeDisplaySettingsExW(LPCWSTR lpszDeviceName, DEVMODEW* lpDevMode, HWND hwnd, DWORD dwflags,
                                     void* lParam);

// ---- gdi32's kernel thunks (found through "gdi32.dll" in the system directory) ----
NTSTATUS WINAPI D3DKMTOpenAdapterFromHdc(D3DKMT_OPENADAPTERFROMHDC* pData);
// Closes a handle from either of the two open calls; one close belongs to one successful open,
// also when an escape in between failed.
NTSTATUS WINAPI D3DKMTCloseAdapter(const D3DKMT_CLOSEADAPTER* pData);
NTSTATUS WINAPI D3DKMTEscape(const D3DKMT_ESCAPE* pData);
NTSTATUS WINAPI D3DKMTOpenAdapterFromGdiDisplayName(D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME* pData);
NTSTATUS WINAPI D3DKMTInvalidateActiveVidPn(const D3DKMT_INVALIDATEACTIVEVIDPN* pData);

// ---- event log, message boxes, debugger output ----
HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
// The string count must match the pointers in the array, since there is no end marker. The data
// size belongs to the raw bytes in the last argument and is 0 when there are none.
BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, void* lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, void* lpRawData);
int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);

// ---- libraries loaded by name ----
// Names are matched case-insensitively among the project's own binaries by full path; a ".dll" name
// finds the ".so" of the same base name. A full path is accepted in the system directory and in the
// folder of the project's binaries; "gdi32", "newdev" and "kernel32" are the stand-in itself. A name
// that is a number below 0x10000 is an export ordinal.
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE WINAPI LoadLibraryA(PCSTR lpLibFileName);
// The result is an untyped pointer that the caller casts to a function type such as
// PFN_QueryDisplayConfig. The compiler cannot check that cast, so the signature and calling
// convention have to agree with the export.
FARPROC WINAPI GetProcAddress(HMODULE hModule, PCSTR lpProcName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// A null module means the program itself. A result equal to the buffer size signals a truncated
// path, so compare the length with the size before use.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
// Returns the length without the terminator when the text fits, and the needed size with it when
// it does not. For a directory of 19 characters that is 19 or 20, so a result above uSize means
// the buffer was not filled.
UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);

// ---- time, memory, system facts, text conversion ----
DWORD WINAPI GetTickCount();
void WINAPI Sleep(DWORD dwMilliseconds);
HANDLE WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Success answers null and failure answers the handle, the reverse of most calls here.
HANDLE WINAPI LocalFree(HANDLE hMem);
BOOL WINAPI GetVersionExW(OSVERSIONINFOEXW* lpVersionInformation);
int WINAPI GetSystemMetrics(int nIndex);
// With a length of -1 the terminator is converted and counted, so "AB" answers 3; with an explicit
// length no terminator is added. An output size of 0 asks for the needed size.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               PSTR lpMultiByteStr, int cbMultiByte, PCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, PCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);

// ---- SetupAPI ----
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR Enumerator, HWND hwndParent, DWORD Flags);
// The index counts from 0 until the call answers false. Set the record's cbSize before the first
// call.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, SP_DEVINFO_DATA* DeviceInfoData);
// Sizes are in bytes, also for texts. A device can lack the property, so a failure for one device
// should not end the walk over the set.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, SP_DEVINFO_DATA* DeviceInfoData,
                                              DWORD Property, DWORD* PropertyRegDataType, BYTE* PropertyBuffer,
                                              DWORD PropertyBufferSize, DWORD* RequiredSize);
// Ends the set and the device records taken from it, so it comes last and also on the paths that
// leave the walk early.
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
}

// ---- profile (INI) files: the model's files set by the tests, matched by path case-insensitively ----
extern "C" {
// Fills the buffer with "key=value" strings, each with its terminator and one more after the last.
// When the section does not fit, the result is nSize - 2: a buffer of 256 characters then answers
// 254.
DWORD WINAPI GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);

// ---- service control: services of the model machine ----
using SC_HANDLE = struct UserService*;
struct SERVICE_STATUS {
  DWORD dwServiceType, dwCurrentState, dwControlsAccepted, dwWin32ExitCode, dwServiceSpecificExitCode,
      dwCheckPoint, dwWaitHint;
};
struct SERVICE_STATUS_PROCESS {
  // The first seven members repeat SERVICE_STATUS in the same order (28 bytes), and the process id
  // and flags bring the record to 36.
  DWORD dwServiceType, dwCurrentState, dwControlsAccepted, dwWin32ExitCode, dwServiceSpecificExitCode,
      dwCheckPoint, dwWaitHint, dwProcessId, dwServiceFlags;
};
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
// Rights are bits and are fixed when the service is opened. Code that stops a service, waits for
// it and starts it again needs 0x4 | 0x20 | 0x10 = 0x34.
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
// A request code for ControlService. It has the same number as the state SERVICE_STOPPED, so
// mixing up the two compiles without complaint.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_STOPPED = 1;
// In a pending state the check point and wait hint show progress. A waiting loop goes on while the
// state is pending and needs a time limit, as a service can stay there.
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SC_STATUS_PROCESS_INFO = 0;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
// A start that fails with this number, or a stop that fails with ERROR_SERVICE_NOT_ACTIVE, found
// the service already in the wanted state; callers can take both as success.
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SPECIAL_ACCOUNT = 1371;

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
// Closes service handles and the manager's handle alike; each needs a call of its own.
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);
// Returning true means the stop was accepted, not that the service has stopped. Poll the status
// until SERVICE_STOPPED before touching its files or starting it again.
BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, SERVICE_STATUS* lpServiceStatus);
BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, SERVICE_STATUS* lpServiceStatus);
// The buffer is typed as bytes: pass a SERVICE_STATUS_PROCESS cast to BYTE* and its size, 36, with
// the level SC_STATUS_PROCESS_INFO.
BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, DWORD InfoLevel, BYTE* lpBuffer, DWORD cbBufSize,
                                 DWORD* pcbBytesNeeded);
BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
}

// ---- files of the model machine (by path, case-insensitively), their version records, processes ----
extern "C" {
// CreateFileW reports failure with this value, while CreateThread answers null. A check written
// for one of them misses the failures of the other.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// The same number as WAIT_FAILED, but this one is a timeout that goes in and the other a result
// that comes out.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// A base and not just a success code: a wait for one of several handles answers WAIT_OBJECT_0 plus
// the index of the handle that ended it.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// Declared without members, so code relying on this header can pass a pointer but cannot fill in a
// record; null asks for the defaults.
struct SECURITY_ATTRIBUTES;
struct VS_FIXEDFILEINFO {
  DWORD dwSignature, dwStrucVersion, dwFileVersionMS, dwFileVersionLS, dwProductVersionMS, dwProductVersionLS,
      dwFileFlagsMask, dwFileFlags, dwFileOS, dwFileType, dwFileSubtype, dwFileDateMS, dwFileDateLS;
};
struct STARTUPINFOW {
  // Set to the record's size, 68 on this host, and zero the rest, since leftover values in dwFlags
  // would make Windows read members nobody filled.
  DWORD cb;
  LPWSTR lpReserved, lpDesktop, lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow, cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
struct PROCESS_INFORMATION {
  // Both handles belong to the caller after a successful start. Closing the thread's handle at
  // once is fine; the process handle is needed for the wait and the exit code.
  HANDLE hProcess, hThread;
  DWORD dwProcessId, dwThreadId;
};

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, SECURITY_ATTRIBUTES* sa,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI CloseHandle(HANDLE hObject);
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, DWORD* lpdwHandle);
BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, void* lpData);
// The answer points into the version block, so it must not be freed and ends with the block. Check
// the length too, as a record can exist without the requested entry.
BOOL WINAPI VerQueryValueW(const void* pBlock, LPCWSTR lpSubBlock, void** lplpBuffer, UINT* puLen);
// The command line is a writable pointer because Windows may modify it during the call; hand over
// a buffer and not a string literal.
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, SECURITY_ATTRIBUTES* lpProcessAttributes,
                           SECURITY_ATTRIBUTES* lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                           void* lpEnvironment, LPCWSTR lpCurrentDirectory, STARTUPINFOW* lpStartupInfo,
                           PROCESS_INFORMATION* lpProcessInformation);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode);
}

// ---- shell: folders, shell links over the stand-in's COM objects ----
extern "C++" {
struct IUnknown {
  // The interfaces are called through their virtual tables, so the order of the declarations is
  // part of the contract. Derived interfaces begin with these three entries.
  virtual HRESULT WINAPI QueryInterface(const GUID& iid, void** out) = 0;
  virtual ULONG WINAPI AddRef() = 0;
  // Gives back one reference. There is no virtual destructor, so objects are ended through this
  // call and not with delete.
  virtual ULONG WINAPI Release() = 0;
};
struct IShellLinkW : IUnknown {
  virtual HRESULT WINAPI SetPath(LPCWSTR path) = 0;
  virtual HRESULT WINAPI SetDescription(LPCWSTR text) = 0;
  virtual HRESULT WINAPI SetArguments(LPCWSTR args) = 0;
  virtual HRESULT WINAPI SetIconLocation(LPCWSTR path, int index) = 0;
  virtual HRESULT WINAPI SetWorkingDirectory(LPCWSTR dir) = 0;
  virtual HRESULT WINAPI SetShowCmd(int show) = 0;
  virtual HRESULT WINAPI SetHotkey(WORD hotkey) = 0;
};
struct IShellLinkDataList : IUnknown {
  // Read the flags first, add a bit such as SLDF_RUNAS_USER and write the result back; setting the
  // bit alone would clear the others.
  virtual HRESULT WINAPI GetFlags(DWORD* flags) = 0;
  virtual HRESULT WINAPI SetFlags(DWORD flags) = 0;
};
struct IPersistFile : IUnknown {
  virtual HRESULT WINAPI Save(LPCWSTR fileName, BOOL remember) = 0;
  virtual HRESULT WINAPI SaveCompleted(LPCWSTR fileName) = 0;
};
}
// The stand-in's own identifiers for the shell link class and its interfaces.
inline constexpr GUID CLSID_ShellLink = {0x7A010001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
// The id must agree with the type of the pointer that receives the answer. The out argument is a
// void**, so a mismatch compiles and then calls through the wrong table.
inline constexpr GUID IID_IShellLinkW = {0x7A010002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
inline constexpr GUID IID_IShellLinkDataList = {0x7A010003, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
inline constexpr GUID IID_IPersistFile = {0x7A010004, 0, 0, {0, 0, 0, 0, 0, 0, 0, 4}};
constexpr DWORD CLSCTX_INPROC_SERVER = 1;
constexpr DWORD SLDF_RUNAS_USER = 0x2000;
constexpr int CSIDL_COMMON_PROGRAMS = 0x17;
// CreateDirectoryW fails with this number when the folder is there already, which code that just
// needs the folder can accept.
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;

extern "C" {
// A repeated call on the same thread answers S_FALSE, which still counts as success and needs its
// own CoUninitialize. A failed call needs none.
HRESULT WINAPI CoInitialize(void* reserved);
void WINAPI CoUninitialize();
HRESULT WINAPI CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD context, const GUID& iid, void** out);
// There is no size argument: the buffer must hold 260 characters. The result is an HRESULT, where
// 0 is success.
HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE token, DWORD flags, LPWSTR path);
BOOL WINAPI CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* sa);
BOOL WINAPI RemoveDirectoryW(LPCWSTR path);
BOOL WINAPI DeleteFileW(LPCWSTR path);
}

// ---- SetupAPI driver lists and installs, newdev (served by the stand-in itself) ----
struct FILETIME {
  // Two halves of one 64-bit time. Join them as (high << 32) | low in 64 bits before comparing;
  // the record itself is not an integer to cast.
  DWORD dwLowDateTime, dwHighDateTime;
};
struct SP_DEVINSTALL_PARAMS_W {
  // Read the parameters, change the flags and write them back, so that bits set by others survive.
  // The size member must hold 556 before the read.
  DWORD cbSize, Flags, FlagsEx;
  HWND hwndParent;
  void* InstallMsgHandler;
  void* InstallMsgHandlerContext;
  void* FileQueue;
  ULONG_PTR ClassInstallReserved;
  DWORD Reserved;
  // Names the INF when DI_ENUMSINGLEINF is set in Flags. Both must be in place before the driver
  // list is built, as the list is made from them.
  WCHAR DriverPath[260];
};
// Nine members of four bytes take 36, and the path's 260 characters take 520.
static_assert(sizeof(SP_DEVINSTALL_PARAMS_W) == 556);
// The driver records are byte-packed on 32-bit systems.
#pragma pack(push, 1)
struct SP_DRVINFO_DATA_W {
  DWORD cbSize, DriverType;
  ULONG_PTR Reserved;
  WCHAR Description[256], MfgName[256], ProviderName[256];
  FILETIME DriverDate;
  // Lies at 8 + 4 + 1536 + 8 = 1556, which is not a multiple of eight. Eight-byte alignment would
  // move it to 1560, so the packing must stay.
  ULONGLONG DriverVersion;
};
struct SP_DRVINFO_DETAIL_DATA_W {
  DWORD cbSize;
  FILETIME InfDate;
  DWORD CompatIDsOffset, CompatIDsLength;
  ULONG_PTR Reserved;
  // HardwareID is the first character of a text that runs on past the record. The caller allocates
  // more than the record's size to receive it, while cbSize keeps the fixed 1570.
  WCHAR SectionName[256], InfFileName[260], DrvDescription[256], HardwareID[1];
};
#pragma pack(pop)
static_assert(sizeof(SP_DRVINFO_DATA_W) == 1564 && offsetof(SP_DRVINFO_DATA_W, DriverVersion) == 1556);
// 24 bytes of numbers and the 512-byte section name put the INF name at 536. The total of 1570 is
// no multiple of four, so without packing it would be rounded up to 1572.
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA_W) == 1570 && offsetof(SP_DRVINFO_DETAIL_DATA_W, InfFileName) == 536);

constexpr DWORD SPDRP_DEVICEDESC = 0x0;
constexpr DWORD SPDRP_SERVICE = 0x4;
constexpr DWORD SPDRP_DRIVER = 0x9;
constexpr DWORD SPDIT_COMPATDRIVER = 2;
// Read after an installation; either this bit or DI_NEEDREBOOT means the change is not complete
// yet, so test with the mask 0x180.
constexpr DWORD DI_NEEDRESTART = 0x80;
constexpr DWORD DI_NEEDREBOOT = 0x100;
constexpr DWORD DI_ENUMSINGLEINF = 0x10000;
constexpr DWORD DI_DONOTCALLCONFIGMG = 0x20000;
constexpr DWORD DI_QUIETINSTALL = 0x800000;
constexpr DWORD SPOST_PATH = 1;
constexpr DWORD SP_COPY_NEWER = 0x4;
// Copying an INF that is already in the store then fails with ERROR_FILE_EXISTS, which tells the
// caller it is present and is not a real fault.
constexpr DWORD SP_COPY_NOOVERWRITE = 0x8;
constexpr DWORD SUOI_FORCEDELETE = 1;
constexpr DWORD DICS_FLAG_GLOBAL = 1;
constexpr DWORD DICS_FLAG_CONFIGSPECIFIC = 2;
constexpr DWORD DIREG_BOTH = 4;
constexpr DWORD DIIDFLAG_NOFINISHINSTALLUI = 2;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
// A setup code with the high bits set, outside the ordinary Win32 range. Keep it in a DWORD: in a
// signed variable it is negative.
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020Bu;
// The two class ids differ in one digit of the first part, E for monitors and 8 for displays.
inline constexpr GUID GUID_DEVCLASS_MONITOR = {0x4D36E96E, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVCLASS_DISPLAY = {0x4D36E968, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

extern "C" {
BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DEVINSTALL_PARAMS_W* params);
BOOL WINAPI SetupDiSetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* dev, const SP_DEVINSTALL_PARAMS_W* params);
// Builds the list that the enumeration below walks. Set the install parameters before it and
// destroy the list after use, before the device set goes.
BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD driverType);
BOOL WINAPI SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD driverType, DWORD index,
                                   SP_DRVINFO_DATA_W* driver);
// The size argument is that of the whole buffer, not the fixed cbSize. Windows can answer
// ERROR_INSUFFICIENT_BUFFER when the trailing ids do not fit, with the fixed members filled.
BOOL WINAPI SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DRVINFO_DATA_W* driver,
                                        SP_DRVINFO_DETAIL_DATA_W* detail, DWORD size, DWORD* required);
BOOL WINAPI SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD driverType);
BOOL WINAPI SetupDiSetSelectedDevice(HDEVINFO set, SP_DEVINFO_DATA* dev);
// Marks the driver that a following install call uses, so it comes after the enumeration that
// found the driver and before the install.
BOOL WINAPI SetupDiSetSelectedDriverW(HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DRVINFO_DATA_W* driver);
BOOL WINAPI SetupDiDeleteDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD scope, DWORD profile, DWORD keyType);
BOOL WINAPI SetupDiRemoveDevice(HDEVINFO set, SP_DEVINFO_DATA* dev);
// Takes the device out of the set only; the devices after it move up one index.
BOOL WINAPI SetupDiDeleteDeviceInfo(HDEVINFO set, SP_DEVINFO_DATA* dev);
constexpr DWORD INSTALLFLAG_FORCE = 0x1;
// Works by hardware id and not on one chosen device, so matching devices are updated together. The
// reboot answer is separate from the result: success can still need a restart.
BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND owner, LPCWSTR hardwareId, LPCWSTR infPath, DWORD flags,
                                               BOOL* rebootRequired);
// The copy gets a new name in the store, returned in destName. Keep it, because removal goes by
// that name and not by the source path.
BOOL WINAPI SetupCopyOEMInfW(LPCWSTR source, LPCWSTR mediaLocation, DWORD mediaType, DWORD style, LPWSTR destName,
                             DWORD destSize, DWORD* required, LPWSTR* component);
BOOL WINAPI SetupUninstallOEMInfW(LPCWSTR infName, DWORD flags, void* reserved);
// newdev.dll's two entries.
BOOL WINAPI DiInstallDevice(HWND parent, HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DRVINFO_DATA_W* driver, DWORD flags,
                            BOOL* needReboot);
// The reboot answer is a DWORD here and a BOOL in DiInstallDevice. The driver is not an argument,
// so it must have been selected in the set beforehand.
BOOL WINAPI InstallSelectedDriver(HWND parent, HDEVINFO set, LPCWSTR reserved, BOOL backup, DWORD* reboot);
BOOL WINAPI SetFileAttributesW(LPCWSTR path, DWORD attributes);
BOOL WINAPI MoveFileW(LPCWSTR from, LPCWSTR to);
UINT WINAPI GetWindowsDirectoryW(LPWSTR buffer, UINT size);
}

// ---- threads and top-level windows ----
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(void* parameter);
// An exit code query answers this while the thread or process still runs. A program that really
// ends with 259 looks the same, so wait on the handle to find out whether it has ended.
constexpr DWORD STILL_ACTIVE = 259;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
extern "C" {
// The parameter is handed on as a bare pointer, so what it points to must outlive its use by the
// thread. Closing the handle does not stop the thread.
HANDLE WINAPI CreateThread(SECURITY_ATTRIBUTES* sa, SIZE_T stack, LPTHREAD_START_ROUTINE start, void* parameter,
                           DWORD flags, DWORD* threadId);
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
// Ends the thread where it stands: its locks stay held and its clean-up code does not run, so this
// is a last resort.
BOOL WINAPI TerminateThread(HANDLE thread, DWORD exitCode);
BOOL WINAPI GetExitCodeThread(HANDLE thread, DWORD* exitCode);
DWORD WINAPI GetCurrentThreadId();
DWORD WINAPI GetCurrentProcessId();
// Passing the previous result as `after` continues the search behind it; null starts at the
// beginning. This is how windows sharing a class and title are told apart.
HWND WINAPI FindWindowExW(HWND parent, HWND after, LPCWSTR className, LPCWSTR title);
DWORD WINAPI GetWindowThreadProcessId(HWND window, DWORD* processId);
BOOL WINAPI IsWindowVisible(HWND window);
// 0 can mean an empty title as well as a failure, and a longer title is cut to maxChars - 1
// characters.
int WINAPI GetWindowTextW(HWND window, LPWSTR text, int maxChars);
BOOL WINAPI ShowWindow(HWND window, int command);
}

// ---- system message texts ----
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
extern "C" DWORD WINAPI FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                                       LPWSTR buffer, DWORD size, void* arguments);

// ---- processor, process token, restart, environment ----
struct SYSTEM_INFO {
  WORD wProcessorArchitecture, wReserved;
  DWORD dwPageSize;
  void* lpMinimumApplicationAddress;
  void* lpMaximumApplicationAddress;
  ULONG_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors, dwProcessorType, dwAllocationGranularity;
  WORD wProcessorLevel, wProcessorRevision;
};
static_assert(sizeof(SYSTEM_INFO) == 36);
constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;

using PSID = void*;
struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  // Declared with one entry but GroupCount entries long. Ask for the needed size first, allocate
  // that many bytes and walk up to GroupCount; sizeof covers just the first.
  SID_AND_ATTRIBUTES Groups[1];
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  // One entry fits the declared record: 4 + 12 = 16 bytes, enough for enabling a single privilege
  // on the stack.
  LUID_AND_ATTRIBUTES Privileges[1];
};
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD TokenGroups = 2;
constexpr DWORD TokenElevationType = 18;
constexpr DWORD TokenElevationTypeLimited = 3;
// A group can be listed in a token without being enabled, as Administrators is in a limited token,
// so finding the SID is not enough; this bit must be set as well.
constexpr DWORD SE_GROUP_ENABLED = 0x4;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
// Together with the authority 5 and the domain number 32 this spells the Administrators group,
// S-1-5-32-544. It is the same on every Windows system, where the group's name is translated.
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
constexpr DWORD EWX_REBOOT = 0x2;
constexpr DWORD EWX_FORCE = 0x4;

extern "C" {
void WINAPI GetSystemInfo(SYSTEM_INFO* info);
// Answers for the real processor even in a 32-bit program on a 64-bit system, where GetSystemInfo
// reports x86.
void WINAPI GetNativeSystemInfo(SYSTEM_INFO* info);
HANDLE WINAPI GetCurrentProcess();
BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL WINAPI GetTokenInformation(HANDLE token, DWORD infoClass, void* info, DWORD size, DWORD* returned);
// The count says how many of the eight numbers are used; for Administrators it is 2, and the
// others are 0. Release the result with FreeSid.
BOOL WINAPI AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1,
                                     DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
void* WINAPI FreeSid(PSID sid);
BOOL WINAPI EqualSid(PSID a, PSID b);
BOOL WINAPI LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, LUID* luid);
// Can answer true although the privilege was not granted. GetLastError must be checked too, and it
// is 0 when the change took effect.
BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* privileges, DWORD size,
                                  TOKEN_PRIVILEGES* previous, DWORD* returned);
BOOL WINAPI ExitWindowsEx(UINT flags, DWORD reason);
int WINAPI SetupPromptReboot(void* fileQueue, HWND owner, BOOL scanOnly);
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
}

// ---- windows, window classes and messages; the notification area; the command line ----
using HINSTANCE = HMODULE;
using HICON = struct UserIcon*;
using HCURSOR = struct UserIcon*;
using HBRUSH = struct UserBrush*;
using HMENU = struct UserMenu*;
using ATOM = WORD;
using WPARAM = ULONG_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using COLORREF = DWORD;
using WNDPROC = LRESULT(WINAPI*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
struct WNDCLASSEXW {
  // The size must be 48 on this host: twelve members of four bytes.
  UINT cbSize, style;
  WNDPROC lpfnWndProc;
  int cbClsExtra, cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName, lpszClassName;
  HICON hIconSm;
};
static_assert(sizeof(WNDCLASSEXW) == 48);
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr int SW_SHOWDEFAULT = 10;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
// Priorities include negative numbers, so failure needs a value far outside their range; a test
// for a result below 0 would be wrong.
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
constexpr UINT MB_ICONERROR = 0x10;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
// A number in the place of a text pointer. Values below 0x10000 are identifiers, so such a pointer
// must not be read as a string.
inline LPCWSTR const IDC_ARROW = reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(32512));

// The notification-area record at its full size (the newest form of the structure).
struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  // Window and uID together identify an icon, so a delete has to repeat the pair used for the add.
  // uFlags says which of the other members are valid.
  UINT uID, uFlags, uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
  DWORD dwState, dwStateMask;
  WCHAR szInfo[256];
  UINT uTimeoutOrVersion;
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
};
static_assert(sizeof(NOTIFYICONDATAW) == 956);
constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_DELETE = 2;

extern "C" {
ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* windowClass);
HWND WINAPI CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y, int width,
                            int height, HWND parent, HMENU menu, HINSTANCE instance, void* parameter);
BOOL WINAPI DestroyWindow(HWND window);
BOOL WINAPI IsWindow(HWND window);
LRESULT WINAPI DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window's procedure on the calling thread; 0 for a null or unknown window.
LRESULT WINAPI SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void WINAPI PostQuitMessage(int exitCode);
HCURSOR WINAPI LoadCursorW(HINSTANCE instance, LPCWSTR name);
HBRUSH WINAPI CreateSolidBrush(COLORREF colour);
HANDLE WINAPI GetCurrentThread();
BOOL WINAPI SetThreadPriority(HANDLE thread, int priority);
int WINAPI GetThreadPriority(HANDLE thread);
// An add can fail while the shell is still starting, so callers repeat it after a pause and do not
// give up at once.
BOOL WINAPI Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);
LPWSTR WINAPI GetCommandLineW();
// kernel32's file-system redirection switch of 32-bit programs on a 64-bit system.
BOOL WINAPI Wow64DisableWow64FsRedirection(void** oldValue);
// Takes the value that the disabling call stored. Revert after a successful disable, on the same
// thread and soon, because library loads in between are affected as well.
BOOL WINAPI Wow64RevertWow64FsRedirection(void* oldValue);
}

// ---- dialogs, the message pump, the program's string table, the process heap ----
using INT_PTR = intptr_t;
using DLGPROC = INT_PTR(WINAPI*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
struct POINT {
  LONG x, y;
};
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT PM_REMOVE = 0x0001;
// Control messages start at WM_USER, so this is 0x401. Other controls use the same numbers for
// their own messages, so the target must be a progress bar.
constexpr UINT PBM_SETRANGE = WM_USER + 1;
constexpr UINT PBM_SETSTEP = WM_USER + 4;
constexpr UINT PBM_STEPIT = WM_USER + 5;
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr DWORD HEAP_ZERO_MEMORY = 0x8;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
// Puts a number where a name is expected: id 101 becomes the pointer value 101. The WORD argument
// keeps it below 0x10000, the limit by which the two are told apart.
inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(id)); }
// Packs two 16-bit numbers, the second in the upper half. A progress range of 0 to 100 becomes 100
// << 16 = 0x00640000. The widening to DWORD comes before the shift, so a high word of 0x8000 or
// more does not overflow a signed int.
inline LPARAM MAKELPARAM(WORD low, WORD high) {
  return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

extern "C" {
void WINAPI InitCommonControls();
// A modeless dialog: the procedure gets WM_INITDIALOG with the parameter before this returns.
HWND WINAPI CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC proc, LPARAM parameter);
// A modal dialog: WM_INITDIALOG, then the buttons a test chose as WM_COMMAND until EndDialog.
INT_PTR WINAPI DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner, DLGPROC proc, LPARAM parameter);
// Sets the value DialogBoxParamW returns. It ends modal dialogs; a modeless one is closed with
// DestroyWindow.
BOOL WINAPI EndDialog(HWND dialog, INT_PTR result);
BOOL WINAPI SetDlgItemTextW(HWND dialog, int item, LPCWSTR text);
// Progress-bar messages (range, step, step it) are kept per control; others answer 0.
LRESULT WINAPI SendDlgItemMessageW(HWND dialog, int item, UINT message, WPARAM wParam, LPARAM lParam);
// The flags switch arguments off: with SWP_NOSIZE | SWP_NOZORDER (5) cx, cy and `after` are
// ignored and the window just moves.
BOOL WINAPI SetWindowPos(HWND window, HWND after, int x, int y, int cx, int cy, UINT flags);
// Windows have no queue: nothing is ever waiting.
BOOL WINAPI PeekMessageW(MSG* message, HWND window, UINT first, UINT last, UINT remove);
BOOL WINAPI IsDialogMessageW(HWND dialog, MSG* message);
BOOL WINAPI TranslateMessage(const MSG* message);
LRESULT WINAPI DispatchMessageW(const MSG* message);
// The string of the module's table (see UserRegisterStringTable); 0 when there is none.
int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);
HANDLE WINAPI GetProcessHeap();
void* WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// Takes blocks from HeapAlloc with the same heap. LocalAlloc blocks go to LocalFree, and the two
// pairs must not be mixed.
BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, void* memory);
}

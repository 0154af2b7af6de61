// The graphics engine's services for display drivers, as the kernel images of this system use them.
// One shared library serves every image, the host demonstration and the tests: one set of pool-tag
// counts, one clock, one set of events.
#pragma once
#include <cstdarg>
#include "win/types.h"

extern "C" {

// ---- kernel and user memory ----
constexpr ULONG FL_ZERO_MEMORY = 0x1;
constexpr ULONG FL_NONPAGED_MEMORY = 0x2;

PVOID APIENTRY EngAllocMem(ULONG flags, ULONG cjMemSize, ULONG ulTag);
void APIENTRY EngFreeMem(PVOID pv);
PVOID APIENTRY EngAllocUserMem(SIZE_T cj, ULONG ulTag);
void APIENTRY EngFreeUserMem(PVOID pv);
// TRUE when the application's memory at pv can be read for cj bytes (the checked read that stands in
// for a caught access fault).
BOOL APIENTRY EngProbeUserRead(const void* pv, SIZE_T cj);
// Whether [pv, pv + cj) lies whole inside the calling process's writable user memory.
BOOL APIENTRY EngProbeUserWrite(PVOID pv, SIZE_T cj);

// ---- events, semaphores and waits ----
struct ENG_EVENT;
using PEVENT = ENG_EVENT*;
struct ENG_SEMAPHORE;
using HSEMAPHORE = ENG_SEMAPHORE*;

// Synchronization events: a set event releases one waiter and clears again.
BOOL APIENTRY EngCreateEvent(PEVENT* ppEvent);
BOOL APIENTRY EngDeleteEvent(PEVENT pEvent);
LONG APIENTRY EngSetEvent(PEVENT pEvent);  // previous state
void APIENTRY EngClearEvent(PEVENT pEvent);
LONG APIENTRY EngReadStateEvent(PEVENT pEvent);
// pTimeOut null: wait without time-out. Negative: relative, in 100 ns units. TRUE when the event was set.
BOOL APIENTRY EngWaitForSingleObject(PEVENT pEvent, PLARGE_INTEGER pTimeOut);

// Recursive exclusive semaphores.
HSEMAPHORE APIENTRY EngCreateSemaphore();
void APIENTRY EngAcquireSemaphore(HSEMAPHORE hsem);
void APIENTRY EngReleaseSemaphore(HSEMAPHORE hsem);
void APIENTRY EngDeleteSemaphore(HSEMAPHORE hsem);

// ---- threads and processes ----
PVOID APIENTRY EngGetCurrentThread();  // a distinct pointer per thread, stable for its life
HANDLE APIENTRY EngGetCurrentProcessId();

// ---- clocks ----
void APIENTRY EngQueryPerformanceCounter(LONGLONG* pPerformanceCount);
void APIENTRY EngQueryPerformanceFrequency(LONGLONG* pFrequency);
ULONGLONG APIENTRY EngReadTimeStampCounter();  // the processor's time-stamp counter, through the clock

// ---- floating-point state ----
// With a null buffer or a size of 0 answers the size of the save area; otherwise TRUE when saved.
ULONG APIENTRY EngSaveFloatingPointState(PVOID pBuffer, ULONG cjBufferSize);
BOOL APIENTRY EngRestoreFloatingPointState(PVOID pBuffer);

// ---- kernel images ----
// Images are found case-insensitively by file name among the project's own binaries.
HANDLE APIENTRY EngLoadImage(PCWSTR pwszDriver);
// A null image names the engine itself.
PVOID APIENTRY EngFindImageProcAddress(HANDLE hModule, PCSTR lpProcName);
void APIENTRY EngUnloadImage(HANDLE hModule);

// ---- device I/O control to a miniport ----
// 0 on success, else a Win32 error.
DWORD APIENTRY EngDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                  LPVOID lpOutBuffer, DWORD nOutBufferSize, DWORD* lpBytesReturned);

// ---- strings ----
void APIENTRY EngMultiByteToUnicodeN(PWSTR UnicodeString, ULONG MaxBytesInUnicodeString, ULONG* BytesInUnicodeString,
                                     PCSTR MultiByteString, ULONG BytesInMultiByteString);
void APIENTRY EngUnicodeToMultiByteN(PSTR MultiByteString, ULONG MaxBytesInMultiByteString,
                                     ULONG* BytesInMultiByteString, PCWSTR UnicodeString,
                                     ULONG BytesInUnicodeString);

// ---- driver objects ----
// A per-process object whose clean-up routine runs when it is deleted or its process ends.
struct DRIVEROBJ;
using FREEOBJPROC = BOOL(APIENTRY*)(DRIVEROBJ* pDriverObj);
struct DRIVEROBJ {
  PVOID pvObj;
  FREEOBJPROC pFreeProc;
  HANDLE hdev;
  PVOID dhpdev;
};
HANDLE APIENTRY EngCreateDriverObj(PVOID pvObj, FREEOBJPROC pFreeObjProc, HANDLE hdev);
BOOL APIENTRY EngDeleteDriverObj(HANDLE hdo, BOOL bCallBack, BOOL bLocked);

// ---- device attributes ----
constexpr ULONG QDA_ACCELERATION_LEVEL = 1;
BOOL APIENTRY EngQueryDeviceAttribute(HANDLE hdev, ULONG devAttr, PVOID pvIn, ULONG ulSizeIn, PVOID pvOut,
                                      ULONG ulSizeOut);

void APIENTRY EngDebugBreak();
// Formats a line for an attached kernel debugger (the stand-in keeps the lines for tests).
void APIENTRY EngDebugPrint(char* prefix, char* format, va_list arguments);
}

// Pool tags read in memory order: MakePoolTag("DZYN") is the tag a pool dump shows as "DZYN".
constexpr ULONG MakePoolTag(const char (&s)[5]) {
  return static_cast<ULONG>(static_cast<uint8_t>(s[0])) | static_cast<ULONG>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<ULONG>(static_cast<uint8_t>(s[2])) << 16 | static_cast<ULONG>(static_cast<uint8_t>(s[3])) << 24;
}

// CPU identification, the process-wide block copy, microsecond sleeps and the miniport's system worker
// threads.
#pragma once
#include <cstddef>

#include "d3d/d3d_workers.h"
#include "win/types.h"

// ---- CPU identification ----
constexpr ULONG CPU_CMOV = 0x1;
constexpr ULONG CPU_MMX = 0x2;
constexpr ULONG CPU_SSE = 0x4;
constexpr ULONG CPU_SSE2 = 0x8;
constexpr ULONG CPU_SSE3 = 0x10;
constexpr ULONG CPU_SSSE3 = 0x20;
constexpr ULONG CPU_SSE41 = 0x40;
constexpr ULONG CPU_SSE42 = 0x80;
constexpr ULONG CPU_EXT_ECX6 = 0x100;
constexpr ULONG CPU_EXT_ECX11 = 0x200;
constexpr ULONG CPU_STD_ECX23 = 0x4000;
constexpr ULONG CPU_MORE_LOGICAL = 0x8000;
constexpr ULONG CPU_EXT_EDX31 = 0x10000;
constexpr ULONG CPU_EXT_EDX22 = 0x20000;
constexpr ULONG CPU_EXT_EDX30 = 0x40000;
constexpr ULONG CPU_SSE_USABLE = 0x1000000;
constexpr ULONG CPU_SSE2_USABLE = 0x2000000;

struct CpuidWords {
  ULONG eax, ebx, ecx, edx;
};

// Where identification gets its answers: the processor itself, or a test's table.
struct CpuidSource {
  BOOL (*pfnHasCpuid)(void* context);                           // the flags register's bit 21 toggles
  void (*pfnCpuid)(void* context, ULONG leaf, CpuidWords* out);
  BOOL (*pfnSseRuns)(void* context);                            // an SSE instruction runs without a fault
  BOOL (*pfnSse2Runs)(void* context);
  void* pvContext;
};
const CpuidSource* pHostCpuidSource();

struct CpuInfo {
  ULONG ulKind;  // 0 = not identified
  ULONG ulFeatures;
  ULONG ulClockMhz;
  ULONG ulProcessorCount[3];  // first, second, their minimum
};
// Kind and feature bits; counts start at 1 and the clock is left alone.
void vCpuIdentify(const CpuidSource* source, CpuInfo* info);
// The display driver's answer to the processor-count query (words 9 and 10 of its 64-byte reply).
void vCpuApplyProcessorCounts(CpuInfo* info, LONG status, const ULONG reply[16]);
// Cycles per microsecond, from the time-stamp counter against the performance counter.
ULONG ulCpuClockMhz();

// ---- block copy ----
using PFN_FAST_COPY = void (*)(void* destination, const void* source, size_t bytes);
// The process-wide block copy: the standard copy until detection finds MMX.
extern PFN_FAST_COPY pfnFastCopy;
void vCopyMmx64(void* destination, const void* source, size_t bytes);
void vCpuChooseFastCopy(const CpuInfo* info);

// ---- sleeps ----
void vSleepMicroseconds(ULONG microseconds);

// ---- process names ----
constexpr ULONG PROCESS_IMAGE_REPLY_BYTES = 320;
constexpr ULONG PROCESS_IMAGE_KIND_TAIL = 4;
constexpr ULONG PROCESS_IMAGE_KIND_STORED = 1;
// The display driver's answer for the current process (status 0 = success) into a 320-byte reply.
using PFN_PROCESS_IMAGE_QUERY = LONG (*)(void* context, ULONG kind, BYTE* reply);
// The current process's parameters block (image path length in bytes at +0x38, wide path at +0x3C), or null.
using PFN_PROCESS_PARAMETERS = const BYTE* (*)();
void vSetProcessParametersLookup(PFN_PROCESS_PARAMETERS lookup);
// `esp` is the setting of that name: with bit 2 the display driver is asked first.
char* pGetProcessImageNameFrom(ULONG esp, PFN_PROCESS_IMAGE_QUERY query, void* queryContext, ULONG fullSize,
                               char* fullName, char* name, ULONG nameSize);

// ---- system worker threads ----
constexpr DWORD IOCTL_MINIPORT_START_THREAD = 0x23217C;
constexpr DWORD IOCTL_MINIPORT_CLOSE_THREAD = 0x232180;

using PFN_SYSTEM_THREAD = ULONG(APIENTRY*)(PVOID argument);
// The 16-byte request of I/O control 0x23217C.
struct ThreadStartRequest {
  ULONG cjSize;  // 16
  PFN_SYSTEM_THREAD pfnRoutine;
  PVOID pvContext;
  PVOID pvArgument;
};
static_assert(sizeof(ThreadStartRequest) == 16);
static_assert(offsetof(ThreadStartRequest, pvArgument) == 12);

// Routine, context and argument come from the caller's request; the answer is the miniport's (0 on failure).
LONG lStartSystemThread(const ThreadStartRequest* request, HANDLE miniport);
// The body of every worker thread; its argument is the address of a WorkerRecord's run flag.
extern "C" ULONG APIENTRY ulWorkerThreadLoop(PVOID runFlag);
BOOL bHasEngReadStateEvent();

// The 520-byte interface table that the video miniport fills in answer to device I/O control
// 0x232260. Every entry takes the table's own context value (offset 268) first.
#pragma once
#include "win/types.h"

constexpr DWORD CMMQS_IOCTL_QUERY_INTERFACE = 0x232260;
constexpr DWORD CMMQS_IOCTL_DIRECT_REQUEST = 0x2320DC;
constexpr ULONG CMMQS_MINIPORT_TABLE_SIZE = 520;

// Request-entry function codes and record sizes used by the device.
constexpr ULONG CMMQS_MPFN_MEMORY_REPORT = 14;
constexpr ULONG CMMQS_MEMORY_REPORT_SIZE = 848;
constexpr ULONG CMMQS_MPFN_QUERY15 = 15;
constexpr ULONG CMMQS_QUERY15_IN_SIZE = 4;
constexpr ULONG CMMQS_QUERY15_OUT_SIZE = 24;
constexpr ULONG CMMQS_MINIPORT_SUCCESS = 1;

struct CmmqsSettingsRow;
struct CmmqsReadResult;

using PFN_CMMQS_MP_LOG = void(CDECLCALL*)(ULONG level, const char* format, ...);
using PFN_CMMQS_MP_ALLOCATE = void*(STDCALL*)(void* context, ULONG size);
using PFN_CMMQS_MP_FREE = void(STDCALL*)(void* context, void* block);
using PFN_CMMQS_MP_READ_SETTING = ULONG(STDCALL*)(void* context, const CmmqsSettingsRow* row,
                                                  CmmqsReadResult* result);
using PFN_CMMQS_MP_PERF_START = ULONG(STDCALL*)(void* context, void* counterRecord);
using PFN_CMMQS_MP_PERF_STOP = ULONG(STDCALL*)(void* context);
using PFN_CMMQS_MP_SHARED_LOCK = void*(STDCALL*)(void* context);
using PFN_CMMQS_MP_PROCESS_OWNER = ULONG(STDCALL*)(void* context, ULONG process);
using PFN_CMMQS_MP_REQUEST = ULONG(STDCALL*)(void* context, ULONG function, void* input, ULONG inputSize,
                                             void* output, ULONG outputSize);

struct CmmqsMiniportTable {
  ULONG size;                            // 0
  PFN_CMMQS_MP_LOG log;                  // 4
  BYTE reserved8[16];                    // 8
  PFN_CMMQS_MP_ALLOCATE allocate;        // 24
  PFN_CMMQS_MP_FREE free;                // 28
  BYTE reserved32[32];                   // 32: entries of the miniport interface object
  PFN_CMMQS_MP_READ_SETTING readSetting; // 64
  BYTE reserved68[36];                   // 68
  PFN_CMMQS_MP_PERF_START perfStart;     // 104
  PFN_CMMQS_MP_PERF_STOP perfStop;       // 108
  BYTE reserved112[28];                  // 112
  PFN_CMMQS_MP_SHARED_LOCK sharedLock;   // 140
  BYTE reserved144[36];                  // 144: entries of the miniport interface object
  PFN_CMMQS_MP_PROCESS_OWNER processOwner;  // 180
  BYTE reserved184[84];                  // 184
  void* context;                         // 268
  PFN_CMMQS_MP_REQUEST request;          // 272
  BYTE reserved276[244];                 // 276
};
static_assert(sizeof(CmmqsMiniportTable) == CMMQS_MINIPORT_TABLE_SIZE);
static_assert(offsetof(CmmqsMiniportTable, log) == 4);
static_assert(offsetof(CmmqsMiniportTable, allocate) == 24);
static_assert(offsetof(CmmqsMiniportTable, free) == 28);
static_assert(offsetof(CmmqsMiniportTable, readSetting) == 64);
static_assert(offsetof(CmmqsMiniportTable, perfStart) == 104);
static_assert(offsetof(CmmqsMiniportTable, perfStop) == 108);
static_assert(offsetof(CmmqsMiniportTable, sharedLock) == 140);
static_assert(offsetof(CmmqsMiniportTable, processOwner) == 180);
static_assert(offsetof(CmmqsMiniportTable, context) == 268);
static_assert(offsetof(CmmqsMiniportTable, request) == 272);

// The miniport's memory report (function 14): the fields the device reads.
constexpr ULONG CMMQS_MEMREPORT_GART_USWC_SIZE = 0x18;       // 64-bit
constexpr ULONG CMMQS_MEMREPORT_GART_CACHEABLE_SIZE = 0x28;  // 64-bit

// The 520-byte interface table that the video miniport fills in answer to device I/O control
// 0x232260. Every entry takes the table's own context value (offset 268) first.
#pragma once
#include "win/types.h"

// Fixes the binary layout through which the device calls the video miniport. The device sends the
// query I/O control, receives the table, and then calls its function pointers, handing back the
// table's `context` as their first argument. The log entry differs: it is a variadic cdecl call
// without a context. Work that has no pointer of its own goes through the single `request` entry,
// which takes one of the function codes below and two sized buffers. Offsets assume 4-byte
// pointers, and the assertions at the end stop a build in which they move.
constexpr DWORD CMMQS_IOCTL_QUERY_INTERFACE = 0x232260;
constexpr DWORD CMMQS_IOCTL_DIRECT_REQUEST = 0x2320DC;
constexpr ULONG CMMQS_MINIPORT_TABLE_SIZE = 520;

// Request-entry function codes and record sizes used by the device.
constexpr ULONG CMMQS_MPFN_MEMORY_REPORT = 14;
// Byte size of the record that belongs to function 14.
constexpr ULONG CMMQS_MEMORY_REPORT_SIZE = 848;
constexpr ULONG CMMQS_MPFN_QUERY15 = 15;
constexpr ULONG CMMQS_QUERY15_IN_SIZE = 4;
constexpr ULONG CMMQS_QUERY15_OUT_SIZE = 24;
// Success is 1, so a status of 0 is a failure here, the reverse of the usual Win32 and kernel
// convention.
constexpr ULONG CMMQS_MINIPORT_SUCCESS = 1;
// Further request functions of the miniport interface object.
constexpr ULONG CMMQS_MPFN_QUERY_STATE = 8;
constexpr ULONG CMMQS_MPFN_READ_TABLE = 13;
// Function codes and the operation numbers of the interface object are separate series: code 18 is
// sent by operation 6, while operation 18 sends code 29.
constexpr ULONG CMMQS_MPFN_REQUEST18 = 18;
constexpr ULONG CMMQS_MPFN_REQUEST20 = 20;
constexpr ULONG CMMQS_MPFN_APERTURE_MEMORY = 21;
constexpr ULONG CMMQS_MPFN_ANNOUNCE_HEAP = 22;
constexpr ULONG CMMQS_MPFN_REQUEST23 = 23;
constexpr ULONG CMMQS_MPFN_MAP_AGP = 24;
constexpr ULONG CMMQS_MPFN_MAP_GART_USWC = 25;
constexpr ULONG CMMQS_MPFN_MAP_GART = 26;
constexpr ULONG CMMQS_MPFN_UNMAP_AGP = 27;
constexpr ULONG CMMQS_MPFN_UNMAP_GART = 28;
constexpr ULONG CMMQS_MPFN_PROGRAM_PAGES = 29;
constexpr ULONG CMMQS_MPFN_RELEASE_PAGES = 30;
constexpr ULONG CMMQS_MPFN_ENGINE_REQUEST31 = 31;
// Engine aperture mappings of CPU locks, and the backing of memory blocks.
constexpr ULONG CMMQS_MPFN_MAP_APERTURE = 32;
constexpr ULONG CMMQS_MPFN_UNMAP_APERTURE = 33;
constexpr ULONG CMMQS_MPFN_BACK_BLOCK = 34;
constexpr ULONG CMMQS_MPFN_RELEASE_BLOCK = 35;

// Forward declarations are enough because the signatures below use these types only through
// pointers.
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
using PFN_CMMQS_MP_VALUE = ULONG(STDCALL*)(void* context, ULONG value);
using PFN_CMMQS_MP_RECORD = ULONG(STDCALL*)(void* context, void* record);
using PFN_CMMQS_MP_RECORD_SIZE = ULONG(STDCALL*)(void* context, ULONG value, ULONG bytes);
using PFN_CMMQS_MP_IN_OUT = ULONG(STDCALL*)(void* context, void* input, void* output);
using PFN_CMMQS_MP_REPORT = ULONG(STDCALL*)(void* context, ULONG deviceValue, void* report);
using PFN_CMMQS_MP_VIEW_RELEASE = ULONG(STDCALL*)(void* context, ULONG a, ULONG b, ULONG c);
using PFN_CMMQS_MP_REQUEST = ULONG(STDCALL*)(void* context, ULONG function, void* input, ULONG inputSize,
                                             void* output, ULONG outputSize);

// Fields must keep their order and width. The reserved arrays hold the place of unnamed entries,
// so naming one means splitting its array without changing the total: `reserved8` starts at 8 and
// has 16 bytes, which puts `allocate` at 24.
struct CmmqsMiniportTable {
  ULONG size;                            // 0
  PFN_CMMQS_MP_LOG log;                  // 4
  BYTE reserved8[16];                    // 8
  PFN_CMMQS_MP_ALLOCATE allocate;        // 24
  PFN_CMMQS_MP_FREE free;                // 28
  // Input and answer are plain 32-bit values. When the entry carries a paged allocation, the size
  // goes in and the block's address comes back as a ULONG.
  PFN_CMMQS_MP_VALUE forwardA;           // 32
  PFN_CMMQS_MP_VALUE forwardB;           // 36
  PFN_CMMQS_MP_RECORD obtainBacking;     // 40: 32-byte backing request
  PFN_CMMQS_MP_RECORD releaseBacking;    // 44: 32-byte backing release record
  BYTE reserved48[16];                   // 48
  PFN_CMMQS_MP_READ_SETTING readSetting; // 64
  BYTE reserved68[36];                   // 68
  PFN_CMMQS_MP_PERF_START perfStart;     // 104
  PFN_CMMQS_MP_PERF_STOP perfStop;       // 108
  BYTE reserved112[28];                  // 112
  PFN_CMMQS_MP_SHARED_LOCK sharedLock;   // 140
  PFN_CMMQS_MP_VIEW_RELEASE viewRelease;  // 144
  PFN_CMMQS_MP_IN_OUT shareEvent;        // 148: 24-byte request, 12-byte answer
  // The last argument is a length in bytes, so a caller holding a count has to convert it first.
  PFN_CMMQS_MP_RECORD_SIZE forwardCount; // 152
  PFN_CMMQS_MP_IN_OUT eventNotice;       // 156: {1, 1, event, 0}, two-word answer
  BYTE reserved160[4];                   // 160
  PFN_CMMQS_MP_REPORT reportMemory;      // 164
  BYTE reserved168[4];                   // 168
  PFN_CMMQS_MP_IN_OUT mapFrameBuffer;    // 172: 12-byte request, 12-byte answer
  PFN_CMMQS_MP_RECORD unmapFrameBuffer;  // 176: 16-byte record
  PFN_CMMQS_MP_PROCESS_OWNER processOwner;  // 180
  BYTE reserved184[84];                  // 184
  // Opaque to the device, which only hands it back. A settings read may be given another context
  // in its place.
  void* context;                         // 268
  // Input and output each travel with their byte size, and the function code decides what the
  // buffers hold.
  PFN_CMMQS_MP_REQUEST request;          // 272
  BYTE reserved276[244];                 // 276
};
// The total and selected offsets are checked. Entries between two checked ones are pinned by
// order: `forwardA` at 32 and `releaseBacking` at 44 leave exactly 36 and 40 for the two pointers
// between them.
static_assert(sizeof(CmmqsMiniportTable) == CMMQS_MINIPORT_TABLE_SIZE);
static_assert(offsetof(CmmqsMiniportTable, log) == 4);
static_assert(offsetof(CmmqsMiniportTable, allocate) == 24);
static_assert(offsetof(CmmqsMiniportTable, free) == 28);
static_assert(offsetof(CmmqsMiniportTable, forwardA) == 32);
static_assert(offsetof(CmmqsMiniportTable, releaseBacking) == 44);
static_assert(offsetof(CmmqsMiniportTable, readSetting) == 64);
static_assert(offsetof(CmmqsMiniportTable, viewRelease) == 144);
static_assert(offsetof(CmmqsMiniportTable, forwardCount) == 152);
static_assert(offsetof(CmmqsMiniportTable, eventNotice) == 156);
static_assert(offsetof(CmmqsMiniportTable, reportMemory) == 164);
static_assert(offsetof(CmmqsMiniportTable, mapFrameBuffer) == 172);
static_assert(offsetof(CmmqsMiniportTable, unmapFrameBuffer) == 176);
static_assert(offsetof(CmmqsMiniportTable, perfStart) == 104);
static_assert(offsetof(CmmqsMiniportTable, perfStop) == 108);
static_assert(offsetof(CmmqsMiniportTable, sharedLock) == 140);
static_assert(offsetof(CmmqsMiniportTable, processOwner) == 180);
static_assert(offsetof(CmmqsMiniportTable, context) == 268);
static_assert(offsetof(CmmqsMiniportTable, request) == 272);


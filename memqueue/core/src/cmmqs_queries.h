// Memory information queries: heap information (procedure 11), memory configuration (121), pool
// usage (118) and the 152-byte record of operation 0x23 (122). Each record is built whole on the
// stack and copied to the caller once.
#pragma once
#include "cmmqs_context.h"
#include "cmmqs_procedures.h"

constexpr ULONG CMMQS_HEAP_INFO_MIN_SIZE = 256;
constexpr ULONG CMMQS_HEAP_INFO_RECORD_SIZE = 352;
constexpr ULONG CMMQS_MEMORY_CONFIG_RECORD_SIZE = 1848;
constexpr ULONG CMMQS_POOL_USAGE_REQUEST_SIZE = 16;
constexpr ULONG CMMQS_POOL_USAGE_MIN_REPLY = 88;
constexpr ULONG CMMQS_POOL_USAGE_RECORD_SIZE = 212;
constexpr ULONG CMMQS_OP23_RECORD_SIZE = 152;
constexpr ULONG CMMQS_MEMORY_CONFIG_BLOCK = 104;
constexpr ULONG CMMQS_MEMORY_CONFIG_BLOCKS_AT = 16;
constexpr USHORT CMMQS_HEAP_INFO_VERSION = 469;
constexpr ULONG CMMQS_SURFACE_INFO_MIN_SIZE = 64;
constexpr ULONG CMMQS_PROC48_REQUEST_SIZE = 24;
constexpr ULONG CMMQS_PROC48_REPLY_SIZE = 20;
constexpr ULONG CMMQS_PROC129_REQUEST_SIZE = 68;
constexpr ULONG CMMQS_PROC129_REPLY_SIZE = 64;

// Pool-usage flags besides the pool choice in bits 0-10.
constexpr ULONG CMMQS_USAGE_ADD_SURFACES = 1u << 28;
constexpr ULONG CMMQS_USAGE_RETIRE_FIRST = 1u << 30;
constexpr ULONG CMMQS_USAGE_LARGEST_EXTENT = 1u << 31;

// The usage-code-2 blocks of the Frame Buffer (E) and of P (F) are charged to Q: P is AGP when
// present, else GART USWC; Q is PCI GART when present, else GART Cacheable.
struct CmmqsFreeAdjustment {
  ULONGLONG frameBufferAdd;  // E, or T + S when Q and P could not take it all
  ULONGLONG pFree;
  ULONGLONG qFree;
  ULONGLONG charge;    // C, added to P's start-up usage
  ULONGLONG overflow;  // X, added to the Frame Buffer's R
};
// e, f: code-2 bytes of the Frame Buffer and of P; s, t: free' of P and of Q.
CmmqsFreeAdjustment CmmqsAdjustFreeSizes(ULONGLONG e, ULONGLONG f, ULONGLONG s, ULONGLONG t);

// Whole records for the device's own reports (hang report, memory report): false without a
// context. The heap information's size word reads 352.
bool bCmmqsQueryHeapInformation(CmmqsContext* context, void* record);
bool bCmmqsQueryMemoryConfiguration(CmmqsContext* context, void* record);


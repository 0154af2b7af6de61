// The escape dispatcher (procedure 68) and the memory-manager call (procedure 124): the code
// table with its buffer rules, the encoded answers and the operation-to-code table.
#pragma once
#include "cmmqs_client.h"

struct CmmqsContext;

struct CmmqsEscapeCall {
  CmmqsContext* context;
  ULONG code;
  ULONG inSize;
  void* in;
  ULONG outSize;
  void* out;
  CmmqsCallPath path;
};

constexpr ULONG CMMQS_ESCAPE_ENCODE = 0x7FFFFFFF;
constexpr ULONG CMMQS_ESC_NOT_SUPPORTED = 4;
constexpr ULONG CMMQS_ESC_QS_BUFFERS = 2048;
constexpr ULONG CMMQS_ESC_TS_BUFFERS = 4096;
constexpr ULONG CMMQS_KERNEL_SERVICES_ID = 0x11010;
constexpr ULONG CMMQS_MEMMGR_LAST_OPERATION = 39;

// The answer to one escape, as procedure 68 gives it.
ULONG ulCmmqsDispatchEscape(const CmmqsEscapeCall& call);
// The escape code of a memory-manager operation (1 to 39), 0 for any other.
ULONG ulCmmqsOperationCode(ULONG operation);
// The number of codes the table handles.
ULONG ulCmmqsHandledEscapeCount();

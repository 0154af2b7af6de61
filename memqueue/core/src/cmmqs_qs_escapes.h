// The queue server's escape services: procedure 75, the multimedia buffer operations, the
// combined submission and the diagnostic requests of escape 0x600501.
#pragma once
#include "cmmqs_mm_buffers.h"

// The marker a diagnostic client puts at byte 4 of a short request.
constexpr ULONG CMMQS_DIAG_MARKER = 0x47414944;

ULONG ulCmmqsProc75On(CmmqsContext* context, ULONG subfunction, ULONG* record, const CmmqsMmCaller& caller);
ULONG ulCmmqsMmBufferOps(ULONG* output, ULONG outputSize, const ULONG* payload, CmmqsQueueServer* server,
                         const ULONG* header, ULONG payloadSize, const CmmqsMmCaller& caller);
ULONG ulCmmqsSubmitMmAndQueue(CmmqsQueueServer* server, ULONG* output, ULONG payloadSize, const ULONG* payload,
                              ULONG outputSize, const CmmqsMmCaller& caller);
ULONG ulCmmqsDiagnostics(ULONG* output, ULONG outputSize, ULONG payloadSize, CmmqsQueueServer* server,
                         const ULONG* request, const CmmqsMmCaller& caller);

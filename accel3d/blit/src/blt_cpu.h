// The CPU paths that five entries select by a request bit: the work is done through the client's
// locks and the format table; what a path cannot do it refuses with "not supported", so the caller
// can fall back further.
#pragma once
#include "blit/bltlib.h"

class BltContext;

uint32_t dBltCpuCopy(BltContext* context, BltCopyDesc* request);
uint32_t dBltCpuFill(BltContext* context, BltFillDesc* request);
uint32_t dBltCpuFillMetadata(BltContext* context, BltMetadataFillRequest* request);
uint32_t dBltCpuBufferCopy(BltContext* context, BltBufferCopyRequest* request);
uint32_t dBltCpuTransfer(BltContext* context, const BltTransferRequest* request);

// The CPU paths that five entries select by a request bit. Not built yet: each answers
// "not supported", so the caller does the work itself.
#pragma once
#include "blit/bltlib.h"

class BltContext;

uint32_t dBltCpuCopy(BltContext* context, BltCopyDesc* request);
uint32_t dBltCpuFill(BltContext* context, BltFillDesc* request);
uint32_t dBltCpuFillMetadata(BltContext* context, BltMetadataFillRequest* request);
uint32_t dBltCpuBufferCopy(BltContext* context, BltBufferCopyRequest* request);
uint32_t dBltCpuTransfer(BltContext* context, const BltTransferRequest* request);

#include "blt_cpu.h"

uint32_t dBltCpuCopy(BltContext*, BltCopyDesc*) { return BLT_UNSUPPORTED; }
uint32_t dBltCpuFill(BltContext*, BltFillDesc*) { return BLT_UNSUPPORTED; }
uint32_t dBltCpuFillMetadata(BltContext*, BltMetadataFillRequest*) { return BLT_UNSUPPORTED; }
uint32_t dBltCpuBufferCopy(BltContext*, BltBufferCopyRequest*) { return BLT_UNSUPPORTED; }
uint32_t dBltCpuTransfer(BltContext*, const BltTransferRequest*) { return BLT_UNSUPPORTED; }

// Multisampling pieces both layers share: the cross-GPU super-sampling surface and the resolve that is
// retried once as a plain copy after the source's metadata was expanded.
#pragma once
#include "blit/bltlib.h"
#include "core/device_record.h"
#include "core/surf_record.h"

// The internal colour surface the two GPUs' halves of a super-sampled frame are combined in: the
// single-sample surface's size and format, placement kinds 1 and 4, then 2 when `nonLocal` allows
// and "AGPEnable" is neither 0 nor 2. Null when it cannot be made.
SurfRecord* pHwlMakeSuperSampleSurface(DeviceRecord* device, const SurfRecord* single, BOOL nonLocal);

// How a failed resolve is tried again.
struct HwlResolveRetry {
  ULONG (*ulResolve)(const BltResolveRequest* request, PVOID context);  // the library's status
  BOOL (*bRetry)(const BltResolveRequest* request, ULONG status, PVOID context);
  BOOL (*bExpand)(PVOID context);  // expands the source's metadata; FALSE: no second try
  PVOID pContext;
};
// Resolves `request` unless `status` already failed; a failure the retry allows is resolved once
// more with mode 2 and filter 0 after the expand. The last library status.
ULONG ulHwlResolveWithRetry(BltResolveRequest* request, ULONG status, const HwlResolveRetry& retry);

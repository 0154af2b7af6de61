// The thin frame of both layers' GDI slots: take a request buffer, let the device core's builder fill
// it, run the blit-library entry on a built request, release the buffer. The families add their words
// in the build step and decide the re-emit and the status they report.
#pragma once
#include <algorithm>
#include <cstring>

#include "blit/bltlib.h"
#include "hwl/helpers.h"
#include "win/types.h"

struct DeviceRecord;

constexpr ULONG HWL_GDI_STRETCH_MODE_WORD = 27;  // the stretch record's 28th word
constexpr ULONG HWL_GDI_STRETCH_FILTERED = 102;
constexpr ULONG HWL_GDI_FLAG_WORD = 1, HWL_GDI_KIND_WORD = 2, HWL_GDI_PASS_COUNT_WORD = 10;
constexpr ULONG HWL_GDI_ROTATE_FLAG = 0x2;
constexpr ULONG HWL_GDI_AATEXT_BYTES = 744, HWL_GDI_PALETTE_BYTES = 680;
constexpr ULONG HWL_BLT_NO_CONTEXT = 1;  // the library's generic failure

// FALSE when no buffer could be had (nothing built). Otherwise *status is the builder's refusal or the
// library's answer, and `ran` is called after the library ran, before the buffer goes back.
template <class Request, class Build, class Run, class Ran>
BOOL bHwlGdiRun(DeviceRecord* d, ULONG bytes, BltLibHandle h, ULONG* status, Build&& build, Run&& run, Ran&& ran) {
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(d, std::max<ULONG>(bytes, sizeof(Request)), &buf)) return FALSE;
  auto* q = static_cast<Request*>(buf.pv);
  std::memset(q, 0, sizeof(Request));
  *status = build(q);
  // A record the builder refused is not drawn: the library would read what was never built.
  if (*status == 0) {
    *status = h ? run(h, q) : HWL_BLT_NO_CONTEXT;
    ran();
  }
  vHwlReleaseRequest(d, &buf);
  return TRUE;
}

// The gradient fill in passes: each build takes as many items as one library request holds, from item
// s on, and the first failing pass ends the run. FALSE when no buffer could be had.
template <class Build, class Run>
BOOL bHwlGdiGradientPasses(DeviceRecord* d, const ULONG* gdi, BltLibHandle h, ULONG* status, Build&& build,
                           Run&& run) {
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(d, sizeof(BltGradientRequest), &buf)) return FALSE;
  auto* q = static_cast<BltGradientRequest*>(buf.pv);
  *status = 0;
  for (ULONG pass = 0, s = 0; pass < gdi[HWL_GDI_PASS_COUNT_WORD] && *status == 0; ++pass) {
    std::memset(q, 0, sizeof(*q));
    const LONG used = build(q, s);
    // A pass that takes no items would repeat for ever: the record is refused.
    if (used <= 0) {
      *status = 3;
      break;
    }
    *status = h ? run(h, q) : HWL_BLT_NO_CONTEXT;
    s += static_cast<ULONG>(used);
  }
  vHwlReleaseRequest(d, &buf);
  return TRUE;
}

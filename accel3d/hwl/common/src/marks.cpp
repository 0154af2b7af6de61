// The render-target mark model both layers share (hwl/marks.h).
#include "hwl/marks.h"

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "hwl/helpers.h"

namespace {
// Clears GPU-written marks on surface chains and tests whether a surface is bound to a sampler.
// The pending member is recorded on the chain's head, so a reset finds the head first and then
// chooses between the whole chain and one member.
SurfRecord* pHead(SurfRecord* s) { return s->pMemOwner ? s->pMemOwner : s; }

ULONG ulCurrentGpus(const DeviceRecord* device) {
  const GpuMaskStack& st = device->MaskStack;
  if (bMgpuModeOn(device) && st.lDepth >= 0 && st.lDepth < static_cast<LONG>(GPU_MASK_STACK_ENTRIES) &&
      st.aulEntry[st.lDepth]) {
    return st.aulEntry[st.lDepth];
  }
  return 1;
}
}  // namespace

void vHwlResetGpuMarksWith(DeviceRecord* device, SurfRecord* s, PFN_HWL_MARK_WORDS words, ULONG chainCap) {
  SurfRecord* head = pHead(s);
  const bool afr = device->ulAfrMode == 1;
  const ULONG gpus = ulCurrentGpus(device);
  HwlMarkWords* hw = words(head);
  // Resetting the pending member clears the whole chain and its recorded addresses. Another
  // non-head member loses only its own marks, and a head that is not pending keeps its marks.
  if (hw->pPendingMember == s) {
    hw->pPendingMember = nullptr;
    ULONG n = 0;
    // chainCap bounds the walk even if the links form a loop.
    for (SurfRecord* m = head; m && n < chainCap; m = m->pChainNext, ++n) {
      m->ulSurfFlags3 &= ~HWL_SURF3_GPU_WRITTEN;
      if (afr) vHwlClearGpuExpand(m, gpus);
      words(m)->ulRecordedAddr = words(m)->ulRecordedHigh = 0;
    }
  } else if (s != head) {
    s->ulSurfFlags3 &= ~HWL_SURF3_GPU_WRITTEN;
    if (afr) vHwlClearGpuExpand(s, gpus);
  }
}

bool bHwlSampledBy(const D3dContext* context, const SurfRecord* head) {
  constexpr ULONG kDisplacementSampler = 16;
  for (ULONG i = 0; i < D3D_SAMPLERS; ++i) {
    if (i == kDisplacementSampler) continue;
    if (reinterpret_cast<const SurfRecord*>(static_cast<ULONG_PTR>(context->aulSampler[i][SS_TEXTURE])) == head)
      return true;
  }
  return false;
}

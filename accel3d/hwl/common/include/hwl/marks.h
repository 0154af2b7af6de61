// The render-target mark model both layers share: a surface bound as a target records the address it
// was bound at and becomes its chain head's pending member; a reader's flush resets the marks.
#pragma once
#include "core/device_record.h"
#include "core/surf_record.h"

// The four mark words, in this order, inside each family's surface words.
struct HwlMarkWords {
  ULONG ulMarkState;  // 1 while bound as a target
  SurfRecord* pPendingMember;
  ULONG ulRecordedAddr;  // address word (low | swizzle << 8) and high word at binding
  ULONG ulRecordedHigh;
};
using PFN_HWL_MARK_WORDS = HwlMarkWords* (*)(SurfRecord* surf);

constexpr ULONG HWL_SURF3_GPU_WRITTEN = 0x1;  // third flags word

// The pending member's marks cleared along its chain (at most `chainCap` members), or a member's own;
// in alternate-frame rendering the current GPUs' expand bits (byte 1 of the multi-GPU valid word) go.
void vHwlResetGpuMarksWith(DeviceRecord* device, SurfRecord* surf, PFN_HWL_MARK_WORDS words, ULONG chainCap);

struct D3dContext;
// Whether one of the context's 16 pixel or 4 vertex samplers (not the displacement sampler) holds
// the chain head as its texture.
bool bHwlSampledBy(const D3dContext* context, const SurfRecord* head);

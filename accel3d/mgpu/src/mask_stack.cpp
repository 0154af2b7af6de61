// The GPU-mask stack, the frame masks and the multi-GPU mode test the device core and the layers read.
#include <cstring>

#include "core/cmdbuf.h"
#include "core/device_core.h"

namespace {
constexpr ULONG kFrameGroupSize = 2;  // the settings record's frame-group size, at its default

// Frames take the slots in turn: with 2 slots, frame 5 uses entry 1. A slot count of 0 is taken as
// 1 to keep the modulo defined, and a slot past the two stored masks gives 0, which vMgpuPushMask
// ignores.
ULONG ulFrameMaskAt(const DeviceRecord* device, ULONG frame) {
  ULONG slots = device->ulFrameSlots ? device->ulFrameSlots : 1;
  ULONG i = frame % slots;
  return i < 2 ? device->aulFrameMask[i] : 0;
}
}  // namespace

BOOL bMgpuModeOn(const DeviceRecord* device) { return device->ulMgpuMode || device->ulAfrMode ? TRUE : FALSE; }

ULONG ulMgpuAllMask(const DeviceRecord* device) {
  // Shifting a 32-bit value by 32 is undefined, so 32 or more GPUs get the full mask directly. Two
  // GPUs give 3.
  return device->ulGpuCount >= 32 ? ~0u : (1u << device->ulGpuCount) - 1;
}

// With no mode on the result is 1, whatever the kind. Kinds 6 and 7 are commands of vMgpuResetMask
// without a mask of their own, so they give 0 here.
ULONG ulMgpuMask(DeviceRecord* device, ULONG kind) {
  if (!bMgpuModeOn(device)) return 1;
  const GpuMaskStack& s = device->MaskStack;
  switch (kind) {
    case 1:
      return ulMgpuAllMask(device);
    case 2:
      return ulFrameMaskAt(device, device->ulFrameIndex);
    case 3:
      return ulFrameMaskAt(device, device->ulFrameIndex + 1);
    case 4:
      return 1;
    case 5:
      return ulMgpuAllMask(device) & ~1u;
    case 8:
      return s.lDepth < 0 || s.aulEntry[s.lDepth] == 0 ? 1 : s.aulEntry[s.lDepth];
    default:
      return 0;
  }
}

// A zero mask is neither stored nor sent, so a caller that pushes zero must not pop for it. A mask
// that finds the stack full still takes effect in the command buffer.
void vMgpuPushMask(DeviceRecord* device, ULONG mask) {
  if (mask == 0) return;
  GpuMaskStack& s = device->MaskStack;
  // lDepth is the index of the top entry, and -1 means empty.
  if (s.lDepth + 1 < GPU_MASK_STACK_ENTRIES) {
    s.aulEntry[++s.lDepth] = mask;
  } else {
    // Not stored: remember it, so that its pop leaves the stored entries alone.
    s.ulDropped++;
  }
  vCmdBufSetGpuMask(device, mask);
}

// Returns the mask to go back to but does not send it: the caller passes it to vCmdBufSetGpuMask,
// as vMgpuResetMask does for kind 6. Dropped pushes are the newest, so they are undone first.
// Entry 0 is not removed.
ULONG ulMgpuPopMask(DeviceRecord* device) {
  GpuMaskStack& s = device->MaskStack;
  if (s.ulDropped) {
    s.ulDropped--;
    return s.lDepth >= 0 ? s.aulEntry[s.lDepth] : 1;
  }
  if (s.lDepth <= 0) return 1;
  s.lDepth--;
  return s.aulEntry[s.lDepth];
}

void vMgpuStackReset(DeviceRecord* device, ULONG baseMask) {
  GpuMaskStack& s = device->MaskStack;
  std::memset(s.aulEntry, 0, sizeof(s.aulEntry));
  // The depth goes to -1 before the push, so that the base mask lands in entry 0.
  s.lDepth = -1;
  s.ulDropped = 0;
  vMgpuPushMask(device, baseMask);
}

void vMgpuResetMask(DeviceRecord* device, ULONG kind) {
  GpuMaskStack& s = device->MaskStack;
  switch (kind) {
    case 1:
    case 2:
    case 4:
    case 5:
      vMgpuPushMask(device, ulMgpuMask(device, kind));
      break;
    case 3:
      vMgpuStackReset(device, ulMgpuMask(device, 3));
      break;
    case 6:
      vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
      break;
    case 7:
      // The top becomes the new base and the entries below it are forgotten. Nothing is sent to
      // the command buffer.
      if (s.lDepth > 0) {
        s.aulEntry[0] = s.aulEntry[s.lDepth];
        s.lDepth = 0;
        s.ulDropped = 0;
      }
      break;
    default:
      break;
  }
}

BOOL bMgpuMaskIsCurrent(DeviceRecord* device, ULONG kind) {
  ULONG m = ulMgpuMask(device, kind);
  if (!bMgpuModeOn(device)) return m == 1 ? TRUE : FALSE;
  // This wants the same set of GPUs, while bMgpuMaskSharesCurrent wants one in common: against a
  // current mask of 2, mask 3 fails here and passes there.
  return m == ulMgpuMask(device, 2) ? TRUE : FALSE;
}

BOOL bMgpuMaskSharesCurrent(DeviceRecord* device, ULONG kind) {
  ULONG m = ulMgpuMask(device, kind);
  if (!bMgpuModeOn(device)) return m & 1 ? TRUE : FALSE;
  return m & ulMgpuMask(device, 2) ? TRUE : FALSE;
}

// __builtin_ctz is undefined for zero, so an empty mask gives 0, the same answer as mask 1. Mask 6
// gives 1.
ULONG ulLowestSetBit(ULONG mask) { return mask ? static_cast<ULONG>(__builtin_ctz(mask)) : 0; }

// Needs ulAfrMode, ulMgpuMode and ulGpuCount set beforehand, and may lower the GPU count to what
// the masks can cover.
void vMgpuBuildFrameMasks(DeviceRecord* device, ULONG limit) {
  const ULONG g = kFrameGroupSize;
  ULONG written = 0;
  if (device->ulAfrMode == 1 && device->ulMgpuMode) {
    device->ulGpuCount -= device->ulGpuCount % g;
    device->ulGpusPerFrame = g;
    device->ulFrameSlots = device->ulGpuCount / g;
    if (device->ulFrameSlots > limit) {
      device->ulFrameSlots = limit;
      device->ulGpuCount = limit * g;
    }
    for (; written < device->ulFrameSlots && written < 2; ++written) {
      // With 4 GPUs in groups of two, slot 0 gets mask 3 and slot 1 gets 3 << 2 = 12.
      device->aulFrameMask[written] = ((1u << g) - 1) << (written * g);
    }
  } else if (device->ulAfrMode == 1) {
    device->ulFrameSlots = device->ulGpuCount;
    device->ulGpusPerFrame = 1;
    if (device->ulGpuCount > limit) device->ulFrameSlots = device->ulGpuCount = limit;
    for (; written < device->ulFrameSlots && written < 2; ++written) device->aulFrameMask[written] = 1u << written;
  } else if (device->ulMgpuMode >= 2 && device->ulMgpuMode <= 4) {
    if (device->ulGpuCount > g) device->ulGpuCount = g;
    device->aulFrameMask[0] = (1u << device->ulGpuCount) - 1;
    device->ulFrameSlots = 1;
    device->ulGpusPerFrame = device->ulGpuCount;
    written = 1;
  } else {
    device->ulFrameSlots = 1;
    device->ulGpusPerFrame = 1;
  }
  // Fewer GPUs than one group leave no slot, and frame numbers are divided by this count.
  if (device->ulFrameSlots == 0) device->ulFrameSlots = 1;
  // Entries not filled above fall back to the first GPU, so that no mask of an earlier mode
  // survives.
  for (; written < 2; ++written) device->aulFrameMask[written] = 1;
}

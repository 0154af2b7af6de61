// The multi-GPU services the hardware layers call: the context's GPU mask, the companion's valid
// mark and the peer-write test. The per-mode rules live in rules.cpp, surf_sync.cpp and afr.cpp.
#include <cstring>

#include "d3d/d3d_context.h"
#include "d3d/d3d_msaa.h"
#include "mgpu/mgpu.h"

namespace {
constexpr ULONG kAfrActive = 1;

bool bAfrOn(const DeviceRecord* device) { return device->ulAfrMode == kAfrActive; }
}  // namespace

// Outside alternate-frame mode, and for a null context, the answer is mask 1, the first GPU alone.
ULONG ulMgpuContextGpuMask(const D3dContext* context) {
  DeviceRecord* device = context ? context->pDevice : nullptr;
  if (!device || !bMgpuModeOn(device) || !bAfrOn(device)) return 1;
  return ulMgpuMask(device, 2);
}

ULONG ulMgpuCurrentGpuIndex(DeviceRecord* device) {
  if (!device || !bMgpuModeOn(device)) return 0;
  // Turns a mask into an index: mask 4 gives 2.
  return ulLowestSetBit(ulMgpuMask(device, 2));
}

BOOL bMgpuCompanionBytesOn(const DeviceRecord* device) {
  return device && bMgpuModeOn(device) && ulSettingOf(device, SET_GemelEnableAAMasks) ? TRUE : FALSE;
}

ULONG ulMgpuCompanionGpus(DeviceRecord* device, ULONG all) {
  if (!device || !bMgpuModeOn(device)) return 1;
  // Cut to eight bits because the companion keeps its resolved GPUs in one byte.
  return (all ? ulMgpuAllMask(device) : ulMgpuMask(device, 8)) & 0xFF;
}

// The resolved flag is dropped for the companion as a whole, while the per-GPU byte loses only the
// selected GPUs: with bits 3 and a mask of 1, bit 2 stays set. The byte is left alone when
// companion bytes are off.
void vMgpuClearValid(DeviceRecord* device, PVOID companion, ULONG all) {
  if (!companion) return;
  auto* c = static_cast<MsaaCompanion*>(companion);
  c->ulFlags &= ~MSAA_COMPANION_RESOLVED;
  if (bMgpuCompanionBytesOn(device)) c->bResolvedGpus &= static_cast<BYTE>(~ulMgpuCompanionGpus(device, all));
}

SurfRecord* pMgpuCompanionMsSurface(const SurfRecord* s) {
  const auto* companion = s ? static_cast<const MsaaCompanion*>(s->pMsaaCompanion) : nullptr;
  return companion ? companion->pMsaaSurface : nullptr;
}

BOOL bMgpuPeerWriteOn(const DeviceRecord* device) {
  constexpr ULONG kAdapterPeerWrites = 1u << 25;
  // Needs both a multi-GPU mode and the adapter's own capability bit, so the bit alone does not
  // turn peer writes on.
  return device && bMgpuModeOn(device) && (device->aulAdapterWords[0] & kAdapterPeerWrites) ? TRUE : FALSE;
}

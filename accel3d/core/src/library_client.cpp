// Library creation and client services. The address and blit libraries are not built yet: their
// objects here are place-holding pool blocks, so creation and release pair up and leaks show.
#include "core/library_client.h"

#include "eng/eng.h"
#include "win/status.h"

namespace {
constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG kScratchRequestBytes = 512;
PVOID pAllocToken() { return EngAllocMem(FL_ZERO_MEMORY, 16, kTag); }
}  // namespace

HRESULT dHwCreateSurfAddrCalc(DeviceRecord*, const ULONG*, ULONG, HANDLE* handle) {
  *handle = pAllocToken();
  return *handle ? S_OK : E_OUTOFMEMORY;
}

void vHwReleaseSurfAddrCalc(DeviceRecord*, HANDLE handle) {
  if (handle) EngFreeMem(handle);
}

HRESULT dHwCreateBltLib(DeviceRecord* device, const ULONG*, HANDLE* bltDevice, HANDLE* bltContext) {
  device->pScratchRequest = EngAllocMem(FL_ZERO_MEMORY, kScratchRequestBytes, kTag);
  *bltDevice = pAllocToken();
  *bltContext = pAllocToken();
  if (device->pScratchRequest && *bltDevice && *bltContext) return S_OK;
  vHwDestroyBltLib(device, *bltDevice, *bltContext);
  *bltDevice = *bltContext = nullptr;
  return E_FAIL;
}

void vHwDestroyBltLib(DeviceRecord* device, HANDLE bltDevice, HANDLE bltContext) {
  if (bltContext) EngFreeMem(bltContext);
  if (bltDevice) EngFreeMem(bltDevice);
  if (device->pScratchRequest) EngFreeMem(device->pScratchRequest);
  device->pScratchRequest = nullptr;
}

BOOL bHwCommandManagerActive(const DeviceRecord* device) { return device->Ks.bKmmInUse ? TRUE : FALSE; }
ULONG ulHwCommandManagerRelocMode(const DeviceRecord* device) { return device->Regs.ulHighPartRelocs; }

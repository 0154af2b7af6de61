// Creation of the layers' library objects and the register access the layers use.
#pragma once
#include "core/device_record.h"
#include "win/types.h"

// The address library object: `params` is the layer's creation record, `words` its count.
HRESULT dHwCreateSurfAddrCalc(DeviceRecord* device, const ULONG* params, ULONG words, HANDLE* handle);
void vHwReleaseSurfAddrCalc(DeviceRecord* device, HANDLE handle);
// The blit library's device and context from the layer's 42-word parameter record; also makes the
// device's scratch request buffer.
HRESULT dHwCreateBltLib(DeviceRecord* device, const ULONG* params, HANDLE* bltDevice, HANDLE* bltContext);
void vHwDestroyBltLib(DeviceRecord* device, HANDLE bltDevice, HANDLE bltContext);
BOOL bHwCommandManagerActive(const DeviceRecord* device);
// The family's high-part relocation word: non-zero pairs every address relocation with one for its high
// part. The layer sets it at set-up; the one place it is read.
ULONG ulHwCommandManagerRelocMode(const DeviceRecord* device);

// Chip code and revision as the chip information reported them.
inline ULONG ulChipCode(const DeviceRecord* device) { return device->ulChipFamily; }
inline ULONG ulChipRevision(const DeviceRecord* device) { return device->ulChipRevision; }

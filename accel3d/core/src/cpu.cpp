// CPU detection for a device, and the device's forms of the kernel helpers.
#include <cstring>

#include "core/cpu.h"
#include "core/device_core.h"

namespace {

constexpr ULONG kSubProcessorCounts = 0x400102;
constexpr ULONG kSubProcessImage = 0x400136;

LONG lQueryProcessImage(void* context, ULONG kind, BYTE* reply) {
  // The request is as long as the reply; the words after the first three are zero.
  ULONG payload[PROCESS_IMAGE_REPLY_BYTES / 4] = {PROCESS_IMAGE_REPLY_BYTES, 1, kind};
  return lEscSend(static_cast<DeviceRecord*>(context), kSubProcessImage, payload, sizeof(payload), reply,
                  PROCESS_IMAGE_REPLY_BYTES);
}

}  // namespace

void vQueryProcessorCounts(DeviceRecord* device, CpuInfo* info) {
  // Zeroed so that an unfilled reply has 0 in word 9, which vCpuApplyProcessorCounts rejects,
  // leaving the counts at 1.
  ULONG reply[16] = {};
  const LONG status = lEscSend(device, kSubProcessorCounts, nullptr, 0, reply, sizeof(reply));
  vCpuApplyProcessorCounts(info, status, reply);
}

void vCpuDetect(DeviceRecord* device) {
  CpuInfo info{};
  info.ulClockMhz = ulCpuClockMhz();
  // Identification resets the features and counts, so it must come before the count query, which
  // can add a feature bit, and before the copy choice, which reads the features. It leaves the
  // clock alone.
  vCpuIdentify(pHostCpuidSource(), &info);
  vQueryProcessorCounts(device, &info);
  vCpuChooseFastCopy(&info);
  device->ulCpuKind = info.ulKind;
  device->ulCpuFeatures = info.ulFeatures;
  device->ulCpuClockMhz = info.ulClockMhz;
  std::memcpy(device->aulProcessorCounts, info.ulProcessorCount, sizeof(device->aulProcessorCounts));
}

char* pGetProcessImageName(ULONG fullSize, char* fullName, DeviceRecord* device, char* name, ULONG nameSize) {
  // Without a device the lookup gets 0 here and no query function, so no escape is sent.
  const ULONG esp = device && device->pSettings ? device->pSettings->aulWord[SET_ESP] : 0;
  return pGetProcessImageNameFrom(esp, device ? &lQueryProcessImage : nullptr, device, fullSize, fullName, name,
                                  nameSize);
}

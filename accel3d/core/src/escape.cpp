// Escapes to the display driver: the request format and the start-up queries device creation sends.
#include <cstring>

#include "core/device_core.h"
#include "core/driver_calls.h"
#include "win/status.h"

namespace {

constexpr ULONG kSubSupported = 0x400001;
constexpr ULONG kSubVersion = 0x400002;
constexpr ULONG kSubChipInfo = 0x400103;
constexpr ULONG kSubAdapter = 0x400104;
constexpr ULONG kSubCaps = 0x400105;
constexpr ULONG kSubHeadBlock = 0x400146;
constexpr ULONG kSubChipInfoExt = 0x400150;
constexpr ULONG kSubEventRegister = 0x400405;
constexpr ULONG kSubEventUnregister = 0x400406;
constexpr ULONG kMinVersion = 0x10003;
constexpr ULONG kMaxPayload = 640;

constexpr ULONG kMainMask = 0x1187F;
constexpr ULONG kMainMaskFallback = 0x1007F;
constexpr ULONG kModeMask = 0x40000;

struct EventRegistration {
  ULONG cjSize;  // 64
  ULONG ulKind;  // 2
  ULONG ulZero;
  PVOID pfnCallback;
  ULONG ulZero2;
  PVOID pArea1;
  ULONG ulMask;
  PVOID pArea2;
  PVOID pContext;
  ULONG aulZero[7];
};
static_assert(sizeof(EventRegistration) == 64);

ULONG& sizeWord(BYTE* area) { return *reinterpret_cast<ULONG*>(area); }

}  // namespace

// The display driver calls it with the event record; handling the events is not built yet.
extern "C" void APIENTRY vDisplayEventCallback(PVOID) {}

LONG lEscSend(DeviceRecord* device, ULONG subFunction, const void* payload, ULONG payloadSize, void* reply,
              ULONG replySize, ULONG parameter, ULONG target) {
  if (!DriverCalls.pfnEscape) return 0;
  if (payloadSize > kMaxPayload) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  BYTE request[sizeof(EscapeHeader) + kMaxPayload];
  EscapeHeader header{sizeof(EscapeHeader), subFunction, parameter, target};
  std::memcpy(request, &header, sizeof(header));
  if (payloadSize) std::memcpy(request + sizeof(header), payload, payloadSize);
  if (reply && replySize >= 4) *static_cast<ULONG*>(reply) = replySize;
  return static_cast<LONG>(DriverCalls.pfnEscape(device->hDev2D, ESCAPE_CODE, sizeof(header) + payloadSize, request,
                                                 replySize, reply));
}

BOOL bEscSupported(DeviceRecord* device, ULONG subFunction) {
  return lEscSend(device, kSubSupported, &subFunction, sizeof(subFunction), nullptr, 0) == 0;
}

BOOL bDisplayEventRegister(ULONG mask, DeviceRecord* device, BYTE* area1, BYTE* area2) {
  EventRegistration r{};
  r.cjSize = sizeof(r);
  r.ulKind = 2;
  r.pfnCallback = reinterpret_cast<PVOID>(&vDisplayEventCallback);
  r.pArea1 = area1;
  r.ulMask = mask;
  r.pArea2 = area2;
  r.pContext = device;
  if (lEscSend(device, kSubEventRegister, &r, sizeof(r), nullptr, 0) != 0) return FALSE;
  return TRUE;
}

BOOL bDisplayEventRegisterMain(DeviceRecord* device) {
  BYTE* a = device->abDisplayEvent160a;
  BYTE* b = device->abDisplayEvent160b;
  sizeWord(a) = sizeWord(b) = 160;
  if (bDisplayEventRegister(kMainMask, device, a, b) || bDisplayEventRegister(kMainMaskFallback, device, a, b)) {
    return TRUE;
  }
  sizeWord(a) = sizeWord(b) = 0;
  return FALSE;
}

// Registers the 532-byte mode area; what the mode data is used for comes with the display events.
BOOL bDisplayEventRegisterMode(DeviceRecord* device) {
  BYTE* area = device->abDisplayEvent532;
  sizeWord(area) = sizeof(device->abDisplayEvent532);
  if (bDisplayEventRegister(kModeMask, device, area, nullptr)) return TRUE;
  sizeWord(area) = 0;
  return FALSE;
}

// One unregistration removes the device's registration as a whole: only the first area sends it.
void vDisplayEventsUnregisterAll(DeviceRecord* device) {
  bool sent = false;
  auto unregister = [&](BYTE* area, BYTE* pair) {
    if (sizeWord(area) == 0) return;
    if (!sent) {
      ULONG payload[16] = {64, 2, 0, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&vDisplayEventCallback))};
      lEscSend(device, kSubEventUnregister, payload, sizeof(payload), nullptr, 0);
      sent = true;
    }
    sizeWord(area) = 0;
    if (pair) sizeWord(pair) = 0;
  };
  unregister(device->abDisplayEvent160a, device->abDisplayEvent160b);
  unregister(device->abDisplayEvent64, nullptr);
  unregister(device->abDisplayEvent32, nullptr);
  unregister(device->abDisplayEvent532, nullptr);
}

BOOL bQueryHeadBlocks(DeviceRecord* device) {
  ULONG (&heads)[2][32] = device->ChipInfo.aulHead;
  std::memset(heads, 0, sizeof(heads));
  if (!bEscSupported(device, kSubHeadBlock)) return TRUE;
  if (lEscSend(device, kSubHeadBlock, nullptr, 0, heads[0], sizeof(heads[0])) != 0) {
    std::memset(heads[0], 0, sizeof(heads[0]));
  }
  return TRUE;
}

// The topology query is not built yet: one GPU on the adapter.
void vTopologyInit(DeviceRecord* device) { device->ulGpuCount = 1; }

// The adapter block and its consumer are not built yet.
BOOL bQueryAdapterBlock(DeviceRecord*) { return TRUE; }

BOOL bQueryChipInfo(DeviceRecord* device) {
  ChipInfoBlocks& ci = device->ChipInfo;
  ULONG version[1] = {};
  if (lEscSend(device, kSubVersion, nullptr, 0, version, sizeof(version)) != 0) return FALSE;
  if (version[0] < kMinVersion || (version[0] >> 16) != 1) return TRUE;  // the chip stays unknown
  if (lEscSend(device, kSubChipInfo, nullptr, 0, ci.aulChipInfo, sizeof(ci.aulChipInfo)) != 0) return FALSE;
  device->ulChipFamily = ci.aulChipInfo[CHIPINFO_FAMILY_ID_WORD];
  device->ulChipFamilyCompanion = ci.aulChipInfo[CHIPINFO_COMPANION_WORD];
  device->ulChipRevision = ci.aulChipInfo[CHIPINFO_REVISION_WORD];
  if (device->bEmuChipFamilySet) {
    device->ulChipFamily = device->ulEmuChipFamily;
    device->ulChipFamilyCompanion = 0;
  }
  device->ullLocalMemSize = ULONGLONG{ci.aulChipInfo[5]} + ci.aulChipInfo[10];
  bool adapterOk = lEscSend(device, kSubAdapter, nullptr, 0, ci.aulAdapter, sizeof(ci.aulAdapter)) == 0;
  if (adapterOk) {
    device->aulAdapterWords[0] = ci.aulAdapter[4];
    device->aulAdapterWords[1] = ci.aulAdapter[6];
    device->ullHeapBase[0] = ci.aulAdapter[7];
    device->ullHeapBase[1] = ci.aulAdapter[8];
  }
  if (bEscSupported(device, kSubChipInfoExt)) {
    if (lEscSend(device, kSubChipInfoExt, nullptr, 0, ci.aulChipInfoExt, sizeof(ci.aulChipInfoExt)) != 0) {
      return FALSE;
    }
    device->aulAdapterWords[0] = ci.aulChipInfoExt[18];
    device->aulAdapterWords[1] = ci.aulChipInfoExt[22];
    device->ullHeapBase[0] = ULONGLONG{ci.aulChipInfoExt[3]} << 32 | ci.aulChipInfoExt[2];
    device->ullHeapBase[1] = ULONGLONG{ci.aulChipInfoExt[5]} << 32 | ci.aulChipInfoExt[4];
  } else if (!adapterOk) {
    return FALSE;
  }
  if (lEscSend(device, kSubCaps, nullptr, 0, ci.aulCaps, sizeof(ci.aulCaps)) != 0) return FALSE;
  bQueryHeadBlocks(device);
  ULONGLONG headMem = ULONGLONG{ci.aulHead[0][15]} << 32 | ci.aulHead[0][14];
  if (headMem > 0) device->ullLocalMemSize = headMem + (ULONGLONG{ci.aulHead[0][17]} << 32 | ci.aulHead[0][16]);
  return TRUE;
}

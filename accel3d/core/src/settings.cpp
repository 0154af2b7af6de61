// Registry settings of the device: values read as strings through the display driver's escape.
#include <cstdlib>
#include <cstring>

#include "core/device_core.h"
#include "eng/eng.h"
#include "mgpu/mode.h"
#include "win/status.h"

namespace {

// Fills the device's settings record from the registry, with each value fetched as text by an
// escape to the display driver. lReadSettings allocates the record, packs device state into a
// SettingsInputs and runs the defaults, the early read, the hardware layer's hook and the common
// read over one word array. The rules change GPU and link values only in that SettingsInputs copy,
// so they are written back to the device afterwards. The reads share the reply buffer inside the
// device record, so a reply must be copied out before the next read.
constexpr ULONG kSubRegistryRead = 0x40010D;
constexpr ULONG kKindString = 1;
constexpr ULONG kLocalMachine = 0x80000002;
constexpr ULONG kTag = MakePoolTag("DZYN");

struct RegistryReadPayload {
  ULONG cjSize;  // 64
  ULONG ulKind;
  PCSTR pszValueName;
  ULONG cjBuffer;
  PVOID pBuffer;
  PCSTR pszKeyPath;
  ULONG ulHive;
  ULONG aulReserved[9];
};
// The size goes out both in cjSize and as the escape's length. Three members are pointers, so 64
// holds only while a pointer takes 4 bytes.
static_assert(sizeof(RegistryReadPayload) == 64);

}  // namespace

// An empty value returns FALSE just like a missing one, so callers keep their default in both
// cases.
BOOL bRegReadString(DeviceRecord* device, PCSTR name, char* text, ULONG chars) {
  if (!device || !name || !text || chars == 0) return FALSE;
  // Zeroing first ends a short reply cleanly, with no tail of the previous value behind it.
  std::memset(device->awcRegReply, 0, sizeof(device->awcRegReply));
  RegistryReadPayload payload{};
  payload.cjSize = sizeof(payload);
  payload.ulKind = kKindString;
  payload.pszValueName = name;
  payload.cjBuffer = sizeof(device->awcRegReply);
  payload.pBuffer = device->awcRegReply;
  payload.pszKeyPath = reinterpret_cast<PCSTR>(device->abRegKeyPath);
  payload.ulHive = kLocalMachine;
  if (lEscSend(device, kSubRegistryRead, &payload, sizeof(payload), nullptr, 0) != 0) return FALSE;
  const ULONG limit = sizeof(device->awcRegReply) / sizeof(WCHAR);
  ULONG n = 0;
  // n + 1 < chars keeps room for the terminator: 32 chars give at most 31 characters. The limit
  // test comes before the array access, so a reply without a terminator is not overrun.
  for (; n + 1 < chars && n < limit && device->awcRegReply[n]; ++n) {
    WCHAR c = device->awcRegReply[n];
    text[n] = c < 0x80 ? static_cast<char>(c) : '?';
  }
  text[n] = '\0';
  return n > 0 ? TRUE : FALSE;
}

namespace {

BOOL bReadThroughDevice(void* context, PCSTR key, char* text, ULONG chars) {
  return bRegReadString(static_cast<DeviceRecord*>(context), key, text, chars);
}

ULONG ulFrameRate(const DeviceRecord* device) {
  const auto* main = reinterpret_cast<const ULONG*>(device->abDisplayEvent160a);
  return (main[11] & 0x1) ? device->aulHeadInfo[0][14] : device->aulHeadInfo[1][14];
}

SettingsInputs inputsOf(DeviceRecord* device) {
  SettingsInputs in{};
  in.pfnRead = &bReadThroughDevice;
  in.pvReadContext = device;
  in.ulCapsWord2 = device->ChipInfo.aulCaps[2];
  in.ullLocalMemSize = device->ullLocalMemSize;
  in.ulChipRefClock = device->ChipInfo.aulChipInfo[8] & 0xFFFF;
  // ulFrameRate is computed whether or not this holds; vApplyTemporalAa uses the rate only when it
  // does.
  in.bMainEventsRegistered = *reinterpret_cast<const ULONG*>(device->abDisplayEvent160a) == 160;
  in.ulFrameRate = ulFrameRate(device);
  in.ulSuperAaCaps = device->Topology.ulSuperAaCaps;
  in.ulMemMgrFlags[0] = ulMemMgrConnFlags(device, 0);
  in.ulMemMgrFlags[1] = ulMemMgrConnFlags(device, 1);
  in.ulGpuCount = device->ulGpuCount;
  in.lLinkWord = device->lLinkWord;
  in.ulLinkMask = device->ulLinkMask;
  in.ulTiledLayoutMode = device->ulTiledLayoutMode;
  return in;
}

}  // namespace

BOOL bRegReadTyped(DeviceRecord* device, PCSTR name, ULONG kind, PVOID out) {
  if (!device || !name) return FALSE;
  SettingsInputs in{};
  in.pfnRead = &bReadThroughDevice;
  in.pvReadContext = device;
  // The video image's form names the boolean 3 as well.
  return bSettingsReadValue(&in, name, kind == REG_KIND_BOOL ? REG_VALUE_BOOL : kind, out);
}

BOOL bSettingEnableAADescribeSurface(const DeviceRecord* device) {
  return device->pSettings && device->pSettings->aulWord[SET_EnableAADescribeSurface] ? TRUE : FALSE;
}

HRESULT lReadSettings(DeviceRecord* device) {
  const ULONG bytes = device->Hwl.cjSettings;
  // The hardware layer may ask for a longer record with words of its own, but not for one too
  // short for the common words.
  if (bytes < sizeof(HwlSettings)) return E_FAIL;
  auto* settings = static_cast<HwlSettings*>(EngAllocMem(FL_ZERO_MEMORY, bytes, kTag));
  if (!settings) return E_OUTOFMEMORY;
  // The record is attached before the hook can fail, so after an error vFreeSettings can still
  // release it.
  device->pSettings = settings;
  ULONG* words = settings->aulWord;
  words[SET_cjSize] = bytes;
  SettingsInputs in = inputsOf(device);
  vSettingsDefaults(words, &in);
  vSettingsReadEarly(words, &in);
  // The hook runs between the defaults and the common read: a word it sets acts as the default,
  // and a registry key read later replaces it.
  if (device->Hwl.pfnReadSettings) {
    const HRESULT hr = device->Hwl.pfnReadSettings(device, settings);
    if (hr != S_OK) return hr;
  }
  vSettingsReadCommon(words, &in);
  // The saved count is the one from before GemelActiveVPUS lowered it; ulGpuCount is the lowered
  // one.
  device->ulSavedGpuCount = in.ulSavedGpuCount;
  device->ulGpuCount = in.ulGpuCount;
  device->lLinkWord = in.lLinkWord;
  device->ulLinkMask = in.ulLinkMask;
  device->ulTiledLayoutMode = in.ulTiledLayoutMode;
  device->Topology.ulActiveGpuCount = in.ulGpuCount;
  device->Topology.ulChipFamily = device->ulChipFamily;
  device->Topology.ulChipFamilyCompanion = device->ulChipFamilyCompanion;
  device->Topology.aulLinkWords[0] = device->aulAdapterWords[0];
  device->Topology.aulLinkWords[1] = device->aulAdapterWords[1];
  device->Present.ulFlipQueueLenImmediate = device->Present.ulFlipQueueLenVsync = words[SET_FlipQueueSize];
  // The multi-GPU state starts from these settings, and the display driver learns the mode.
  vMgpuResetState(device);
  lMgpuReportMode(device);
  return S_OK;
}

void vFreeSettings(DeviceRecord* device) {
  if (device->pSettings) EngFreeMem(device->pSettings);
  device->pSettings = nullptr;
}

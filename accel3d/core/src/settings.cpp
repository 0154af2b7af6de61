// Registry settings of the device: values read as strings through the display driver's escape.
#include <cstdlib>
#include <cstring>

#include "core/device_core.h"
#include "eng/eng.h"
#include "win/status.h"

namespace {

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
static_assert(sizeof(RegistryReadPayload) == 64);

// Decimal, 0x hexadecimal or leading-0 octal.
bool bParseInteger(const char* text, ULONG* value) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 0);
  if (end == text) return false;
  *value = static_cast<ULONG>(v);
  return true;
}

}  // namespace

BOOL bRegReadString(DeviceRecord* device, PCSTR name, char* text, ULONG chars) {
  if (!device || !name || !text || chars == 0) return FALSE;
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
  for (; n + 1 < chars && n < limit && device->awcRegReply[n]; ++n) {
    WCHAR c = device->awcRegReply[n];
    text[n] = c < 0x80 ? static_cast<char>(c) : '?';
  }
  text[n] = '\0';
  return n > 0 ? TRUE : FALSE;
}

BOOL bRegReadTyped(DeviceRecord* device, PCSTR name, ULONG kind, PVOID out) {
  char text[64];
  if (!bRegReadString(device, name, text, sizeof(text))) return FALSE;
  ULONG value = 0;
  switch (kind) {
    case REG_KIND_INT:
      if (!bParseInteger(text, &value)) return FALSE;
      if (out) *static_cast<ULONG*>(out) = value;
      return TRUE;
    case REG_KIND_FLOAT:
      if (out) *static_cast<FLOAT*>(out) = std::strtof(text, nullptr);
      return TRUE;
    case REG_KIND_BOOL0:
    case REG_KIND_BOOL:
      if (!bParseInteger(text, &value)) return FALSE;
      if (out) *static_cast<ULONG*>(out) = value ? 1 : 0;
      return TRUE;
    default:
      return TRUE;  // read, nothing stored
  }
}

BOOL bSettingEnableAADescribeSurface(const DeviceRecord* device) {
  return device->pSettings && device->pSettings->ulEnableAADescribeSurface ? TRUE : FALSE;
}

// Only the defaults this core reads and the family's slot are applied so far; the common registry
// values come with the settings table.
HRESULT lReadSettings(DeviceRecord* device) {
  ULONG bytes = device->Hwl.cjSettings;
  if (bytes < sizeof(HwlSettings)) return E_FAIL;
  auto* settings = static_cast<HwlSettings*>(EngAllocMem(FL_ZERO_MEMORY, bytes, kTag));
  if (!settings) return E_OUTOFMEMORY;
  device->pSettings = settings;
  settings->cjSize = bytes;
  settings->ulEnableAADescribeSurface = 1;
  settings->ulFBINVEnable = 31;
  return device->Hwl.pfnReadSettings(device, settings);
}

void vFreeSettings(DeviceRecord* device) {
  if (device->pSettings) EngFreeMem(device->pSettings);
  device->pSettings = nullptr;
}

// The family-8 tail of the settings record (slot 2 writes it) and the work-around words.
#pragma once
#include <cstddef>

#include "core/device_core.h"
#include "win/types.h"

struct D3dContext;
struct HwlContextState;

// Fields in record order; a comment names the registry value that sets a field.
struct Hwl8Settings {
  ULONG ulDepthCompareFormats;     // "CragDepthCompareFormats"
  ULONG ulSMaskEnabled;            // "CragSMaskEnabled"
  ULONG ulHighPartRelocs;          // from the device's relocation capability
  ULONG ulForceRenderToPrimary;    // "CragForceRenderToPrimary"
  ULONG ulForceVSConstUpdateAll;   // "CragForceVSConstUpdateAll"
  ULONG ulBltCopyPath;             // copy-path selector handed to the blit library
  ULONG ulShadowEnable;            // "CragShadowEnable"
  ULONG ulShadowConfigPartial;     // "CragShadowConfigPartial"
  ULONG ulHiSEnabled;              // "CragHiSEnabled"
  ULONG ulReduceCaps;              // "CragReduceCaps"
  ULONG ulSWBlt;                   // "CragSWBlt"
  ULONG ulSwClear;                 // "CragSwClear"
  ULONG ulPendingFlipWaitInterval; // "CragPendingFlipWaitInterval"
  ULONG ulSyncWaitInterval;        // "CragSyncWaitInterval"
  ULONG ulSyncEngine;              // "CragSyncEngine"
  ULONG ulEnableTimeStampQueries;  // "CragEnableTimeStampQueries"
  ULONG ulGenOpts;                 // "CragGenOpts"
  ULONG ulHeapSelectCopy;          // "CragResourceHeapSelect" as read
  ULONG ulResourceHeapSelect;      // "CragResourceHeapSelect"
  ULONG ulHtilePreload;            // "CragHtilePreload"
  ULONG ulHtilePrefetchOverride;   // "CragHtilePrefetchOverride"
  ULONG ulHtilePrefetchWidth;      // "CragHtilePrefetchWidth"
  ULONG ulHtilePrefetchHeight;     // "CragHtilePrefetchHeight"
  ULONG ulHtileCacheSelect;        // "CragHtileCacheSelect"
  ULONG ulHtileWidthScale;         // "CragHtileWidthScale"
  ULONG ulHtileUsePreloadWin;      // "CragHtileUsePreloadWin"
  ULONG ulHtileSizeScale;          // "CragHtileSizeScale"
  ULONG ulSurfDumpEnable;          // "CragSurfDumpEnable"
  ULONG ulDbReadSize;              // "CragDbReadSize"
  ULONG ulForceAluInstancing;      // "CragForceAluInstancing"
  ULONG ulRPE;                     // "CragRPE"
  ULONG ulFlipClearsCMask;         // "CragFlipClearsCMask"
  ULONG ulExtendedFormats;         // "CragExtendedFormats"
  ULONG ulDBworkarounds;           // "CragDBworkarounds"
  ULONG ulCPworkarounds;           // "CragCPworkarounds"
  ULONG ulTCworkarounds;           // "CragTCworkarounds"
  ULONG ulPAworkarounds;           // "CragPAworkarounds"
  ULONG ulMiscworkarounds;         // "CragMiscworkarounds"
  ULONG ulSQworkarounds;           // "CragSQworkarounds"
  ULONG ulEnableBFC;               // "CragEnableBFC"
  ULONG ulForceVFetchFrmTCache;    // "CragForceVFetchFrmTCache"
  ULONG ulF16F11;                  // "CragF16F11"
  ULONG ulGemelEnable;             // "CragGemelEnable"
  ULONG ulGemelShadowEnable;       // "CragGemelShadowEnable"
  ULONG ulGemelAFRVLineWAR;        // "CragGemelAFRVLineWAR"
  ULONG ulGemelAFRHLineWAR;        // "CragGemelAFRHLineWAR"
  ULONG ulBankPipeSwizzle;         // "CragBankPipeSwizzle"
  ULONG aulTesDataBlock[32];       // what a "TES1" private surface returns when locked
  ULONG ulMTE;                     // "CragMTE"
  ULONG ulEnableMsaaRTFormats;     // "CragEnableMsaaRTFormats"
  ULONG ulUDGPRS;                  // "CragUDGPRS"
  ULONG ulKeepConfigRegs;          // "MoorKeepConfigRegs"
  ULONG ulSQThreadResMgmt;         // "CragSQThreadResMgmt"
  // Words of the common record that it has no room for yet; the family keeps them here.
  ULONG ulTessellationSupport;     // the common tessellation-support word
  ULONG* pulDataBlock;             // the common data-block pointer and size
  ULONG ulDataBlockBytes;
  ULONG ulKernelFeatureState;      // enables the kernel-feature render state
};

constexpr ULONG HWL8_SETTINGS_BYTES = 1840;
static_assert(SETTINGS_COMMON_BYTES + sizeof(Hwl8Settings) == HWL8_SETTINGS_BYTES);
static_assert(offsetof(Hwl8Settings, aulTesDataBlock) == 47 * 4);

inline Hwl8Settings* pHwl8Settings(HwlSettings* settings) {
  return reinterpret_cast<Hwl8Settings*>(reinterpret_cast<BYTE*>(settings) + SETTINGS_COMMON_BYTES);
}
// Null unless the device's record was made with the family tail.
inline const Hwl8Settings* pHwl8Settings(const DeviceRecord* device) {
  HwlSettings* s = device->pSettings;
  return s && s->aulWord[SET_cjSize] >= SETTINGS_COMMON_BYTES + sizeof(Hwl8Settings) ? pHwl8Settings(s) : nullptr;
}

// What slot 2 depends on beyond the registry. Gathered from the device by vHwl8DeviceFacts.
struct Hwl8DeviceFacts {
  ULONG ulChipCode;
  ULONG ulRevision;
  ULONG ulGpuCount;           // 1 or 2
  ULONG ulChipInfoVersion;    // the adapter's 16-bit chip-information version word
  ULONG bEmulated;            // the device runs an emulated chip
  ULONG ulCapsWord;           // bit 16: registers only by escape; bit 17: ask for the kernel features
  ULONG aulAdapterCaps[2];    // bit 6 or 14 of the first: non-local multisampled surfaces; bit 23 of either
  ULONG ulOverrideFlags;      // bits 4-6: the override's first two words replace the adapter words
  ULONG aulOverride[2];
  ULONG ulCpuKind;
  ULONG ulCpuMhz;
  ULONG aulTimestampFreq[2];  // per GPU
  ULONG bKernelFeature17;     // the kernel services report feature bit 17
};
void vHwl8DeviceFacts(DeviceRecord* device, Hwl8DeviceFacts* facts);

// Slot 2 from given facts and a value reader; dHwl8ReadSettings gathers both from the device.
void vHwl8ReadSettingsFrom(DeviceRecord* device, HwlSettings* settings, const Hwl8DeviceFacts& facts,
                           const SettingsInputs* reader);

// Chip bands.
bool bHwl8InBandW(ULONG chipCode, ULONG revision);
bool bHwl8IsBfcChip(ULONG chipCode, ULONG revision);

// ---- work-arounds ----
constexpr ULONG HWL8_DB_WORKAROUND = 0x1;
constexpr ULONG HWL8_MISC_WORKAROUND = 0x1;
constexpr ULONG HWL8_CP_WORKAROUND = 0x2;
void vHwl8WorkaroundDefaults(Hwl8Settings* tail, const Hwl8DeviceFacts& facts);
void vHwl8ApplyDbWorkaround(D3dContext* context, HwlContextState* state);
void vHwl8ApplyMiscWorkaround(SurfRecord* surface, DeviceRecord* device, ULONG beginning);
void vHwl8ApplyCpWorkaround(D3dContext* context);

// The family-6 tail of the settings record (slot 2 writes it) and the chip rules the layer shares.
#pragma once
#include <cstddef>

#include "core/device_core.h"
#include "core/settings.h"
#include "hwl/settings_common.h"
#include "win/types.h"

// Fields in record order. The set-up words come first, then the common words the common record has
// no room for yet, then the registry values in the order of their table (a comment names the value).
struct Hwl6Settings {
  // ---- derived at set-up ----
  ULONG ulTilingConfig;
  ULONG ulPipeCount;
  ULONG ulBankCount;
  ULONG ulGroupBytes;
  ULONG ulSimdCount;
  ULONG ulQuadCount;
  ULONG ulMaxBackends;
  ULONG ulRenderBackendCount;
  ULONG ulBackendMask;
  ULONG ulBackendCfg;
  ULONG aulSeqConfig[10];
  ULONG ulHeapSelectCopy;
  ULONG ulChipUnitCount;
  ULONG ulHybridGemel;
  ULONG ulHighPartRelocs;
  ULONG bCpuGate;
  ULONG aulTesDataBlock[HWL_TES_DATA_WORDS];
  ULONG aulChipWord[6];            // c1 to c6
  // ---- common words kept here ----
  ULONG ulTessellationSupport;     // "TarnTesselationSupport"
  ULONG ulForceMMIOPerfCounters;   // "ForceMMIOPerfCounters"
  ULONG* pulDataBlock;             // the common data-block pointer and size
  ULONG ulDataBlockBytes;
  ULONG ulKernelFeatureState;      // enables the kernel-feature render state
  ULONG ulTexSwizzleCounter;       // "TarnBankPipeSwizzle" counters, modulo 8: textures
  ULONG ulTargetSwizzleCounter;    // targets and depth buffers
  ULONG ulReserved;
  // ---- registry values ----
  ULONG ulShaderCompilerEnable;    // "TarnShaderCompilerEnable"
  ULONG ulAALineEnable;            // "TarnAALineEnable"
  ULONG ulShadowEnable;            // "TarnShadowEnable"
  ULONG ulReduceCaps;              // "TarnReduceCaps"
  ULONG ulForceMegaFetchAll;       // "TarnForceMegaFetchAll"
  ULONG ulForceAluInstancing;      // "TarnForceAluInstancing"
  ULONG ulForceVFetchFrmTCache;    // "TarnForceVFetchFrmTCache"
  ULONG ulForceRenderToPrimary;    // "TarnForceRenderToPrimary"
  ULONG ulForceVSConstUpdateAll;   // "TarnForceVSConstUpdateAll"
  ULONG ulSMaskEnabled;            // "TarnSMaskEnabled"
  ULONG ulFastStencilClearEnabled; // "TarnFastStencilClearEnabled"
  ULONG ulHiSEnabled;              // "TarnHiSEnabled"
  ULONG ulSWBlt;                   // "TarnSWBlt"
  ULONG ulSwClear;                 // "TarnSwClear"
  ULONG ulDepthCompareFormats;     // "TarnDepthCompareFormats"
  ULONG ulPreambleOnce;            // "TarnPreambleOnce"
  ULONG ulAFRStateShadowEnable;    // "TarnAFRStateShadowEnable"
  ULONG ulSFRStateShadowEnable;    // "TarnSFRStateShadowEnable"
  ULONG ulGemelAFRVLineWAR;        // "TarnGemelAFRVLineWAR"
  ULONG ulGemelAFRHLineWAR;        // "TarnGemelAFRHLineWAR"
  ULONG ulGemelNonLocalMaskRam;    // "TarnGemelNonLocalMaskRam"
  ULONG ulHtileUsePreloadWin;      // "TarnHtileUsePreloadWin"
  ULONG ulSurfDumpEnable;          // "TarnSurfDumpEnable"
  ULONG ulHtileCacheSelect;        // "TarnHtileCacheSelect"
  ULONG ulDEE;                     // "TarnDEE"
  ULONG ulForceNoZImport;          // "TarnForceNoZImport"
  ULONG ulForceFogBlendInPS;       // "TarnForceFogBlendInPS"
  ULONG ulBankPipeSwizzle;         // "TarnBankPipeSwizzle"
  ULONG ulHTDO;                    // "TarnHTDO"
  ULONG ulHTW;                     // "TarnHTW"
  ULONG ulHTH;                     // "TarnHTH"
  ULONG ulHTPL;                    // "TarnHTPL"
  ULONG ulHTPF;                    // "TarnHTPF"
  ULONG ulHTPFW;                   // "TarnHTPFW"
  ULONG ulHTPFH;                   // "TarnHTPFH"
  ULONG ulHTSS;                    // "TarnHTSS"
  ULONG ulHTWS;                    // "TarnHTWS"
  ULONG ulHTPrefetchPreload3D;     // "TarnHTPrefetchPreload3D"
  ULONG ulREZT;                    // "TarnREZT"
  ULONG ulResourceHeapSelect;      // "TarnResourceHeapSelect"
  ULONG ulCbWorkArounds;           // "TarnCbWorkArounds"
  ULONG ulDbWorkArounds;           // "TarnDbWorkArounds"
  ULONG ulShaderWorkArounds;       // "TarnShaderWorkArounds"
  ULONG ulMiscWorkArounds;         // "TarnMiscWorkArounds"
  ULONG ulWorkaroundMaxClkCnt;     // "TarnWorkaroundMaxClkCnt"
  ULONG ulWorkAroundSxExportCBSizes;  // "TarnWorkAroundSxExportCBSizes"
  ULONG aulDbDebug[2];             // "TarnDB_DEBUG" (GPU 0), GPU 1's image
  ULONG aulDbWatermarks[2];        // "TarnDB_WATERMARKS" (GPU 0), GPU 1's image
  ULONG ulDbDebug8x;               // "TarnDB_DEBUG_8X"
  ULONG ulDbWatermarks8x;          // "TarnDB_WATERMARKS_8X"
  ULONG ulDbRenderOverride;        // "TarnDB_RENDER_OVERRIDE"
  ULONG ulDBWorkaroundExperiments; // "TarnDBWorkaroundExperiments"
  ULONG ulCacheFlushAndInvExtraNop;   // "TarnCacheFlushAndInvExtraNopInUCode"
  ULONG ulInitializeFmask;         // "TarnInitializeFmask"
  ULONG ul2XAASpecialHybridResolve;   // "Tarn2XAASpecialHybridResolve"
  ULONG ulAllowDepthClearEnable;   // "TarnAllowDepthClearEnable"
  ULONG ulAllowStencilClearEnable; // "TarnAllowStencilClearEnable"
  ULONG ulUseColorClearOpt;        // "TarnUseColorClearOpt"
  ULONG ulWalkOrderEnable;         // "TarnPaScModeCntlWalkOrderEnable"
  ULONG ulSuperTileWalkOrderEnable;   // "TarnPaScModeCntlSuperTileWalkOrderEnable"
  ULONG ulWalkSize;                // "TarnPaScModeCntlWalkSize"
  ULONG ulWalkAlignment;           // "TarnPaScModeCntlWalkAlignment"
  ULONG ulWalkAlign8PrimFitsSt;    // "TarnPaScModeCntlWalkAlign8PrimFitsSt"
  ULONG ulPFWI;                    // "TarnPFWI"
  ULONG ulAEN;                     // "TarnAEN"
  ULONG ulSQGPRS;                  // "TarnSQGPRS"
  ULONG ulSQTHREADMGMT;            // "TarnSQTHREADMGMT"
  ULONG ulDBReqSize;               // "TarnDBReqSize"
  ULONG ulCBReqSize;               // "TarnCBReqSize"
  ULONG ulTXReqSize;               // "TarnTXReqSize"
  ULONG ulUDGPRS;                  // "TarnUDGPRS"
  ULONG ulFP32FP;                  // "TarnFP32FP"
  ULONG ulVOM;                     // "TarnVOM"
  ULONG ulOHQR;                    // "TarnOHQR"
  ULONG ulF16F11;                  // "TarnF16F11"
  ULONG ulBrillDbWorkArounds;      // "BrillDbWorkArounds"
  ULONG ulBrillMiscWorkArounds;    // "BrillMiscWorkArounds"
  ULONG ulBrillShaderWorkArounds;  // "BrillShaderWorkArounds"
  ULONG ulForceDXTToNonlocal;      // "ForceDXTToNonlocal"
  ULONG ulExportL6V5U5TexFmt;      // "ExportL6V5U5TexFmt"
  ULONG ulBrillSpiThreadGrouping;  // "BrillSpiThreadGrouping"
  ULONG ulBrillTruncateTxCoord;    // "BrillTruncateTxCoord"
  ULONG ulTimeStampQueries;        // "TarnTimeStampQueries"
  ULONG ulRPE;                     // "TarnRPE"
  ULONG ulExtendedFormats;         // "TarnExtendedFormats"
  ULONG ulExDF;                    // "TarnExDF"
  ULONG ulEnableMsaaRTZFormats;    // "TarnEnableMsaaRT_ZFormats"
  ULONG ulMTE;                     // "TarnMTE"
  ULONG ulStereoTileWorkaround;    // "StereoTileWorkaround"
};

constexpr ULONG HWL6_SETTINGS_BYTES = 2136;
static_assert(SETTINGS_COMMON_BYTES + sizeof(Hwl6Settings) == HWL6_SETTINGS_BYTES);
static_assert(offsetof(Hwl6Settings, ulStereoTileWorkaround) == sizeof(Hwl6Settings) - 4);

inline Hwl6Settings* pHwl6Settings(HwlSettings* settings) {
  return reinterpret_cast<Hwl6Settings*>(reinterpret_cast<BYTE*>(settings) + SETTINGS_COMMON_BYTES);
}
// Null unless the device's record was made with the family tail.
inline Hwl6Settings* pHwl6Settings(const DeviceRecord* device) {
  HwlSettings* s = device ? device->pSettings : nullptr;
  return s && s->aulWord[SET_cjSize] >= SETTINGS_COMMON_BYTES + sizeof(Hwl6Settings) ? pHwl6Settings(s) : nullptr;
}

// ---- chip rules ----
inline bool bHwl6Rev(ULONG rev, ULONG lo, ULONG hi) { return rev >= lo && rev <= hi; }
// Chip codes 81 and 82 from revision 1, chip code 85 in revisions 1 to 254.
inline bool bHwl6LateChip(ULONG chip, ULONG rev) {
  return ((chip == 81 || chip == 82) && rev >= 1) || (chip == 85 && bHwl6Rev(rev, 1, 254));
}
// The band routine (0-6 for A to G) of a chip code and revision, from the settings' band table.
constexpr ULONG HWL6_BAND_A = 0, HWL6_NO_BAND = 0xFFFFFFFF;
ULONG ulHwl6ChipBand(ULONG chip, ULONG rev);
// Chip codes 71/72 in revisions 0-20 or 61-80, and chip code 75: band routine A's chips.
inline bool bHwl6BandA(ULONG chip, ULONG rev) { return ulHwl6ChipBand(chip, rev) == HWL6_BAND_A; }

// What slot 2 depends on beyond the registry. Gathered from the device by vHwl6DeviceFacts.
struct Hwl6DeviceFacts {
  ULONG aulChip[2][2];        // (chip code, revision) of GPU 0 and GPU 1
  ULONG ulGpuCount;           // 1 or 2
  ULONG bEmulated;            // the device runs an emulated chip
  ULONG ulCapsWord;           // bit 16: registers only by escape; bit 17: ask for the kernel features
  ULONG aulAdapterCaps[2];    // first: bits 6 and 14 (non-local multisampling), bit 23 of either: relocations
  ULONG ulAdapterCapsByte;    // bit 3
  ULONG ulMemoryWord;         // the adapter's memory word (32 or 64)
  ULONGLONG ullLocalMem;
  ULONG ulChipInfoVersion;
  ULONG ulOverrideFlags;      // bit 0 quads, bit 2 units, bits 4-6 back ends
  ULONG ulOverrideQuads;
  ULONG ulOverrideUnits;
  ULONG aulOverrideBackends[3];  // mask, count, maximum
  ULONG ulCpuKind;
  ULONG ulCpuMhz;
  ULONG aulTimestampFreq[2];
  ULONG bKernelFeature17;
  // registers 0x263C, 0x0902, 0x0901, 0x0801, 0x2255, 0x2254, 0x263D, 0x22C8
  ULONG ulReg263C, ulReg0902, ulReg0901, ulReg0801, ulReg2255, ulReg2254, ulReg263D, ulReg22C8;
};
void vHwl6DeviceFacts(DeviceRecord* device, Hwl6DeviceFacts* facts);

// Slot 2 from given facts and a value reader; dHwl6ReadSettings gathers both from the device.
void vHwl6ReadSettingsFrom(DeviceRecord* device, HwlSettings* settings, Hwl6DeviceFacts& facts,
                           const SettingsInputs* reader);

void vHwl6ReadHwConfig(Hwl6Settings* tail, const ULONG* words, const Hwl6DeviceFacts& facts);
// The "TES1" data block, pointed at by the common data-block words.
void vHwl6InitTesData(Hwl6Settings* tail);
ULONG ulHwl6ChipUnitCount(const Hwl6DeviceFacts& facts, ULONG quadCount);
bool bHwl6HybridGemel(const Hwl6DeviceFacts& facts);
void vHwl6SetGemelChip(ULONG* pair, ULONG kind);
void vHwl6WorkaroundDefaults(Hwl6Settings* tail, const Hwl6DeviceFacts& facts, ULONG chip, ULONG rev);

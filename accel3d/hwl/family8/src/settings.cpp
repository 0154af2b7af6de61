// Slot 2: the family-8 defaults of common settings, the family tail's defaults by chip, GPU count
// and adapter, its 49 registry values and what is derived from them. Common registry values are
// read after this slot, so they still override the family's defaults of common words.
#include <cstddef>
#include <cstring>
#include <iterator>

#include "core/cmdbuf.h"
#include "core/library_client.h"
#include "eng/eng.h"
#include "hwl/settings_common.h"
#include "hwl8/hwl8.h"
#include "win/status.h"

namespace {

using Tail = Hwl8Settings;

// ---- chip bands ----
bool bChip100Variant(const Hwl8DeviceFacts& f) { return bHwl8IsChip100Variant(f.ulChipCode, f.ulRevision); }

// ---- step 4: defaults ----
struct CommonDefault {
  ULONG ulWord;
  ULONG ulValue;
};
// Only a starting point: later steps replace some of these, such as SET_UseDrmDmaVSBlt, which goes
// back to 0 with two GPUs.
constexpr CommonDefault kCommonDefaults[] = {
    {SET_VertexShaderVersion, 30},    {SET_PixelShaderVersion, 30},    {SET_MaxAgpPVS, 0x100000},
    {SET_DefaultVBSize, 0x100000},    {SET_IntLVB, 3},                 {SET_HwIB, 3},
    {SET_VSyncBlt, 1},                {SET_VertexShaderConstMax, 256}, {SET_MaxLocalPVS, 0},
    {SET_POW2TextureCaps, 0},         {SET_PartialIntLVBCopy, 1},      {SET_GI, 1},
    {SET_GISupport, 1},               {SET_DTex, 1},                   {SET_R2VB, 1},
    {SET_GemelRendSemaRingSize, 255}, {SET_VBHostBltUseSurfHostBlt, 1}, {SET_GemelVBHostBltUseSurfHostBlt, 1},
    {SET_OffscreenPlainTiling, 1},    {SET_LocalTextureMicroTiling, 1}, {SET_LocalTextureTiling, 1},
    {SET_AGPTextureTiling, 1},        {SET_AGPTextureMicroTiling, 1},  {SET_ZMaskEnable, 1},
    {SET_CMaskEnable, 1},             {SET_HierarchicalZEnable, 1},    {SET_FastZClearEnabled, 1},
    {SET_FastColorClear, 1},          {SET_ForceClampOnCubeMap, 0},    {SET_AARM, 0},
    {SET_TemporalAAMultiplier, 0},    {SET_TclGuardbandClipAcceptX, 0x7FFF}, {SET_TclGuardbandClipAcceptY, 0x7FFF},
    {SET_UseDrmDmaVSBlt, 1},          {SET_VBMemCopyUseHostBlt, 0},    {SET_iboBits, 0},
    {SET_SoftVAPEnable, 0},           {SET_ATMF, 1},                   {SET_EnableCoDOpt, 1},
};

struct TailDefault {
  // Byte offset inside Hwl8Settings, so one loop can fill members that are not next to each other.
  size_t offset;
  ULONG ulValue;
};
// The field must be a ULONG, because the default is written through a ULONG reference at that
// offset.
#define TAIL(field, value) {offsetof(Tail, field), value}
// Covers only part of the tail. The workaround words, the BFC and UDGPRS switches and the
// relocation capability depend on the chip or adapter and are set elsewhere.
constexpr TailDefault kTailDefaults[] = {
    TAIL(ulDepthCompareFormats, 1),   TAIL(ulSMaskEnabled, 1),         TAIL(ulForceRenderToPrimary, 0),
    TAIL(ulForceVSConstUpdateAll, 0), TAIL(ulBltCopyPath, 2),          TAIL(ulShadowEnable, 123),
    TAIL(ulShadowConfigPartial, 0),   TAIL(ulHiSEnabled, 1),           TAIL(ulReduceCaps, 0),
    TAIL(ulSWBlt, 0),                 TAIL(ulSwClear, 0),              TAIL(ulPendingFlipWaitInterval, 0),
    TAIL(ulSyncWaitInterval, 10),     TAIL(ulSyncEngine, 1),           TAIL(ulEnableTimeStampQueries, 1),
    TAIL(ulGenOpts, 6),               TAIL(ulResourceHeapSelect, 0),   TAIL(ulHtilePreload, 0),
    TAIL(ulHtilePrefetchOverride, 1), TAIL(ulHtilePrefetchWidth, 0),   TAIL(ulHtilePrefetchHeight, 0),
    TAIL(ulHtileCacheSelect, 1),      TAIL(ulHtileWidthScale, 512),    TAIL(ulHtileUsePreloadWin, 0),
    TAIL(ulHtileSizeScale, 0x80000),  TAIL(ulSurfDumpEnable, 0),       TAIL(ulDbReadSize, 0),
    TAIL(ulForceAluInstancing, 0),    TAIL(ulRPE, 1),                  TAIL(ulFlipClearsCMask, 0),
    TAIL(ulExtendedFormats, 1),       TAIL(ulForceVFetchFrmTCache, 1), TAIL(ulF16F11, 1),
    TAIL(ulGemelEnable, 1),           TAIL(ulGemelShadowEnable, 1),    TAIL(ulGemelAFRVLineWAR, 1),
    TAIL(ulGemelAFRHLineWAR, 1),      TAIL(ulBankPipeSwizzle, 13),     TAIL(ulMTE, 1),
    TAIL(ulEnableMsaaRTFormats, 1),   TAIL(ulKeepConfigRegs, 0),       TAIL(ulSQThreadResMgmt, 0),
};

// Trusts the offset without a check; it must come from offsetof on a ULONG member of Tail.
ULONG& field(Tail* t, size_t offset) { return *reinterpret_cast<ULONG*>(reinterpret_cast<BYTE*>(t) + offset); }

// Writes over whatever the listed words held before, so it has to run ahead of every chip, GPU
// count and registry adjustment.
void vFamilyDefaults(ULONG* words, Tail* t, const Hwl8DeviceFacts& f) {
  for (const CommonDefault& d : kCommonDefaults) words[d.ulWord] = d.ulValue;
  constexpr ULONG kNonLocalAaBits = 1u << 6 | 1u << 14;
  // Either bit is enough. When both are clear the word keeps the value it came in with instead of
  // being set to 0.
  if (f.aulAdapterCaps[0] & kNonLocalAaBits) words[SET_NonLocalAASurfEnable] = 1;
  for (const TailDefault& d : kTailDefaults) field(t, d.offset) = d.ulValue;
  t->ulTessellationSupport = 1;
}

// ---- step 5 ----
void vHwl8EmulationDefaults(ULONG* words, Tail* t, const Hwl8DeviceFacts& f) {
  if (f.bEmulated) {
    // Turns each of the five lowest hex digits into 1 and keeps the bits above them: the default 0
    // becomes 0x11111, and 0x300042 would become 0x311111.
    t->ulResourceHeapSelect = (t->ulResourceHeapSelect & ~0xEEEEEu) | 0x11111;
    t->ulSWBlt = 31;
    t->ulSwClear = 7;
    words[SET_HostBltViaTempSurf] = 0;
  }
  // Applies to real and emulated devices alike; bit 16 is set when the device record forces
  // register reads through the escape.
  if (f.ulCapsWord & (1u << 16)) words[SET_ESP] &= ~0x4u;
}

// ---- step 9: the registry values in the order they are read ----
using FamilyValue = HwlSettingValue;
// Each entry ties a registry name to a kind and a member offset, so a new value needs a table row
// and a new total in the static_assert below, but no reading code.
#define BOOL_VALUE(key, f) {key, REG_VALUE_BOOL, offsetof(Tail, f)}
#define INT_VALUE(key, f) {key, REG_VALUE_INT, offsetof(Tail, f)}
// Kept out of the tables because it must be read first: its value decides whether the overrides
// run before the other values are read.
constexpr FamilyValue kReduceCaps = INT_VALUE("CragReduceCaps", ulReduceCaps);
constexpr FamilyValue kFamilyValues[] = {
    INT_VALUE("CragShadowEnable", ulShadowEnable),
    INT_VALUE("CragShadowConfigPartial", ulShadowConfigPartial),
    BOOL_VALUE("CragForceRenderToPrimary", ulForceRenderToPrimary),
    INT_VALUE("CragSWBlt", ulSWBlt),
    INT_VALUE("CragSwClear", ulSwClear),
    INT_VALUE("CragHiSEnabled", ulHiSEnabled),
    BOOL_VALUE("CragSMaskEnabled", ulSMaskEnabled),
    BOOL_VALUE("CragDepthCompareFormats", ulDepthCompareFormats),
    INT_VALUE("CragBankPipeSwizzle", ulBankPipeSwizzle),
    INT_VALUE("CragResourceHeapSelect", ulResourceHeapSelect),
    INT_VALUE("CragForceVSConstUpdateAll", ulForceVSConstUpdateAll),
    INT_VALUE("CragEnableTimeStampQueries", ulEnableTimeStampQueries),
    INT_VALUE("CragHtileSizeScale", ulHtileSizeScale),
    INT_VALUE("CragHtileWidthScale", ulHtileWidthScale),
    BOOL_VALUE("CragHtilePreload", ulHtilePreload),
    BOOL_VALUE("CragHtilePrefetchOverride", ulHtilePrefetchOverride),
    INT_VALUE("CragHtilePrefetchWidth", ulHtilePrefetchWidth),
    INT_VALUE("CragHtilePrefetchHeight", ulHtilePrefetchHeight),
    BOOL_VALUE("CragHtileUsePreloadWin", ulHtileUsePreloadWin),
    INT_VALUE("CragHtileCacheSelect", ulHtileCacheSelect),
    BOOL_VALUE("CragSurfDumpEnable", ulSurfDumpEnable),
    INT_VALUE("CragDbReadSize", ulDbReadSize),
    INT_VALUE("CragSyncWaitInterval", ulSyncWaitInterval),
    INT_VALUE("CragSyncEngine", ulSyncEngine),
    INT_VALUE("CragGenOpts", ulGenOpts),
    BOOL_VALUE("CragForceAluInstancing", ulForceAluInstancing),
    BOOL_VALUE("CragFlipClearsCMask", ulFlipClearsCMask),
    INT_VALUE("CragPendingFlipWaitInterval", ulPendingFlipWaitInterval),
    BOOL_VALUE("CragExtendedFormats", ulExtendedFormats),
    BOOL_VALUE("CragForceVFetchFrmTCache", ulForceVFetchFrmTCache),
    INT_VALUE("CragRPE", ulRPE),
    INT_VALUE("CragF16F11", ulF16F11),
    BOOL_VALUE("CragGemelEnable", ulGemelEnable),
    BOOL_VALUE("CragGemelShadowEnable", ulGemelShadowEnable),
    BOOL_VALUE("CragGemelAFRVLineWAR", ulGemelAFRVLineWAR),
    BOOL_VALUE("CragGemelAFRHLineWAR", ulGemelAFRHLineWAR),
};
// Read over the chip's workaround defaults, so a registry value replaces the whole word instead of
// adding bits to it.
constexpr FamilyValue kWorkaroundValues[] = {
    INT_VALUE("CragDBworkarounds", ulDBworkarounds),   INT_VALUE("CragMiscworkarounds", ulMiscworkarounds),
    INT_VALUE("CragCPworkarounds", ulCPworkarounds),   INT_VALUE("CragTCworkarounds", ulTCworkarounds),
    INT_VALUE("CragPAworkarounds", ulPAworkarounds),   INT_VALUE("CragSQworkarounds", ulSQworkarounds),
};
// These come last in the reading order, after the workaround words.
constexpr FamilyValue kLateValues[] = {
    BOOL_VALUE("CragMTE", ulMTE),
    BOOL_VALUE("CragEnableMsaaRTFormats", ulEnableMsaaRTFormats),
    BOOL_VALUE("CragEnableBFC", ulEnableBFC),
    BOOL_VALUE("CragUDGPRS", ulUDGPRS),
    BOOL_VALUE("MoorKeepConfigRegs", ulKeepConfigRegs),
    INT_VALUE("CragSQThreadResMgmt", ulSQThreadResMgmt),
};
// 1 for kReduceCaps plus 36, 6 and 6 make 49. Adding or dropping a table row stops the build until
// the total is changed as well.
static_assert(1 + std::size(kFamilyValues) + std::size(kWorkaroundValues) + std::size(kLateValues) == 49);

template <size_t N>
void vReadValues(const SettingsInputs* reader, Tail* t, const FamilyValue (&values)[N]) {
  vHwlReadSettingValues(reader, t, values);
}

// Runs before the family values are read, so a registry entry such as CragSWBlt can still switch a
// single item back. The non-zero ulSWBlt and ulSwClear also make vDerived clear SET_FBINVEnable,
// unless the registry sets both to 0.
void vHwl8ReduceCapsOverrides(ULONG* words, Tail* t) {
  t->ulSwClear = 7;
  t->ulSWBlt = 31;
  words[SET_DisableSurfTiling] = 0;
  words[SET_ZMaskEnable] = words[SET_CMaskEnable] = words[SET_HierarchicalZEnable] = 0;
  t->ulSMaskEnabled = 0;
  t->ulHiSEnabled = 0;
  t->ulBankPipeSwizzle = 0;
  t->ulShadowEnable = 0;
}

void vHwl8ReadWorkarounds(const SettingsInputs* reader, Tail* t) { vReadValues(reader, t, kWorkaroundValues); }

// The order decides who wins: the overrides replace the defaults, and the values read after them
// replace the overrides.
void vHwl8ReadFamilyValues(ULONG* words, Tail* t, const SettingsInputs* reader) {
  bHwlReadSettingValue(reader, kReduceCaps.pszKey, kReduceCaps.ulKind, &t->ulReduceCaps);
  // Only bit 0x100 triggers the overrides; other bits of the value are stored without effect here.
  if (t->ulReduceCaps & 0x100) vHwl8ReduceCapsOverrides(words, t);
  vReadValues(reader, t, kFamilyValues);
  vHwl8ReadWorkarounds(reader, t);
  vReadValues(reader, t, kLateValues);
}

// ---- steps 10 to 16 ----
void vTimestamps(Tail* t, Hwl8Private* priv, const Hwl8DeviceFacts& f) {
  // Has to follow the registry read, which can switch the queries off; then the clocks are left
  // alone.
  if (!t->ulEnableTimeStampQueries) return;
  // Limits the count to the size of the per-GPU arrays, for facts that were not filled by
  // vHwl8DeviceFacts.
  const ULONG gpus = f.ulGpuCount < HWL8_MAX_GPUS ? f.ulGpuCount : HWL8_MAX_GPUS;
  // Without a private record the output pointers are null and only the success result is of use. A
  // failure turns the queries off, so nothing later relies on clocks that were not set up.
  if (!bHwlTimestampClocks(gpus, f.aulTimestampFreq, priv ? priv->aulGpuTimestampFreq : nullptr,
                           priv ? priv->adGpuTimestampRatio : nullptr)) {
    t->ulEnableTimeStampQueries = 0;
  }
}

bool bFastCpu(const Hwl8DeviceFacts& f) { return bHwlFastCpu(f.ulCpuKind, f.ulCpuMhz); }

// pulDataBlock points into the same structure, so a plain copy of the settings would still point
// at the original's block and must have the pointer set again.
void vHwl8InitTesData(Tail* t) {
  if (!t->ulTessellationSupport) return;
  vHwlInitTesData(t->aulTesDataBlock);
  t->pulDataBlock = t->aulTesDataBlock;
  t->ulDataBlockBytes = sizeof(t->aulTesDataBlock);
}

// Works from the final values, so it must run after the registry read; called earlier, it would
// derive words from defaults that the registry then changes.
void vDerived(ULONG* words, Tail* t, const Hwl8DeviceFacts& f) {
  // Both are needed: on a slow processor the SoftVAP words keep their values even when ulEnableBFC
  // is set.
  if (t->ulEnableBFC && bFastCpu(f)) {
    words[SET_SoftVAPEnable] |= 0xC;
    words[SET_SoftVAPLbBits] = 0xA0CB8;
    words[SET_SoftVAPLbParam] = 0;
  }
  if (t->ulMTE) words[SET_MTTemp1] |= 0x20;
  vHwl8InitTesData(t);
  // Copied only now so that it includes both the emulation change and any registry value.
  t->ulHeapSelectCopy = t->ulResourceHeapSelect;
  // Only bit 30 depends on the SMask setting; bit 31 is set in either case.
  if (!t->ulSMaskEnabled) words[SET_ZCompressionMode] &= ~(1u << 30);
  words[SET_ZCompressionMode] |= 1u << 31;
  // One non-zero word is enough, whether it came from emulation, the reduced caps or the registry.
  if (t->ulSWBlt || t->ulSwClear) words[SET_FBINVEnable] = 0;
  words[SET_CMipLevel] = 5;
  words[SET_AnalyseTDis] = 1;
  // vHwl8DeviceFacts sets bit 17 for every device, so with facts from there the kernel feature
  // alone decides.
  if ((f.ulCapsWord & (1u << 17)) && f.bKernelFeature17) t->ulKernelFeatureState = 1;
}

// The context must be the DeviceRecord that dHwl8ReadSettings stores next to this callback; the
// cast does not check it.
BOOL bReadThroughDevice(void* context, PCSTR key, char* text, ULONG chars) {
  return bRegReadString(static_cast<DeviceRecord*>(context), key, text, chars);
}

}  // namespace

// Chips 90 and 91 count at any revision, while 95 and 100 need one in range: chip 100 is in at 20
// and 79 but out at 19 and 80.
bool bHwl8InBandW(ULONG chip, ULONG rev) {
  return chip == 90 || chip == 91 || (chip == 95 && rev >= 1 && rev <= 254) || (chip == 100 && rev >= 20 && rev <= 79);
}

// Every chip and revision accepted here is also inside bHwl8InBandW; the revision limits are just
// tighter.
bool bHwl8IsBfcChip(ULONG chip, ULONG rev) {
  return ((chip == 90 || chip == 91) && rev >= 60) || (chip == 95 && rev >= 17 && rev <= 254) ||
         (chip == 100 && rev >= 60 && rev <= 79);
}

// Clears all six words first, so a chip outside the band ends with none set, whatever the
// structure held before.
void vHwl8WorkaroundDefaults(Tail* t, const Hwl8DeviceFacts& f) {
  const ULONG chip = f.ulChipCode, rev = f.ulRevision;
  t->ulDBworkarounds = t->ulMiscworkarounds = t->ulPAworkarounds = t->ulTCworkarounds = 0;
  t->ulCPworkarounds = t->ulSQworkarounds = 0;
  if (!bHwl8InBandW(chip, rev)) return;
  t->ulDBworkarounds = t->ulMiscworkarounds = t->ulPAworkarounds = 1;
  // Revisions 1 and 20 are the exception, but not for chip 100: chip 95 at revision 20 gives 0,
  // chip 100 at revision 20 gives 1.
  t->ulTCworkarounds = (chip != 100 && (rev == 1 || rev == 20)) ? 0 : 1;
  t->ulCPworkarounds = f.ulChipInfoVersion <= 10 ? 1 : 0;
  // Chip 90 gets 0 at revision 39 and 2 at revision 40. Chip 95 has no such range, so it gets 2
  // throughout the band.
  const bool noSq = ((chip == 90 || chip == 91) && rev < 40) || (chip == 100 && rev >= 20 && rev <= 39);
  t->ulSQworkarounds = noSq ? 0 : 2;
}

void vHwl8DeviceFacts(DeviceRecord* device, Hwl8DeviceFacts* f) {
  *f = {};
  f->ulChipCode = ulChipCode(device);
  f->ulRevision = ulChipRevision(device);
  // Kept between 1 and HWL8_MAX_GPUS: a count of 0 is taken as one GPU.
  f->ulGpuCount = device->ulGpuCount == 0 ? 1 : device->ulGpuCount > HWL8_MAX_GPUS ? HWL8_MAX_GPUS : device->ulGpuCount;
  f->bEmulated = device->Ks.bEmuActive;
  f->ulCapsWord = (device->ulForceReadRegByEscape ? 1u << 16 : 0) | 1u << 17;
  f->aulAdapterCaps[0] = device->aulAdapterWords[0];
  f->aulAdapterCaps[1] = device->aulAdapterWords[1];
  f->ulCpuKind = device->ulCpuKind;
  f->ulCpuMhz = device->ulCpuClockMhz;
  // The device core keeps no per-GPU time-stamp clock yet: every GPU counts at the host's
  // performance-counter rate, the clock the timestamp queries are read against.
  LONGLONG freq = 0;
  EngQueryPerformanceFrequency(&freq);
  f->aulTimestampFreq[0] = f->aulTimestampFreq[1] = static_cast<ULONG>(freq);
  f->bKernelFeature17 = bKmmHasFeature(device);
  HwlAdapterFacts a;
  vHwlAdapterFacts(device, &a);
  f->ulChipInfoVersion = a.ulChipInfoVersion;
  f->ulOverrideFlags = a.ulOverrideFlags;
  f->aulOverride[0] = a.aulOverride[0];
  f->aulOverride[1] = a.aulOverride[1];
}

// Steps run from general to specific, and a later one wins: family defaults, emulation, GPU count,
// chip, registry, then derived words. A null device skips the per-device record and a null reader
// leaves the defaults in place, so the result can be worked out from facts alone.
void vHwl8ReadSettingsFrom(DeviceRecord* device, HwlSettings* settings, const Hwl8DeviceFacts& f,
                           const SettingsInputs* reader) {
  ULONG* words = settings->aulWord;
  Tail* t = pHwl8Settings(settings);
  Hwl8Private* priv = device ? pHwl8Private(device) : nullptr;
  // Any one of the three flag bits brings in both override words; an emulated device keeps its own
  // values.
  if (priv && !f.bEmulated && (f.ulOverrideFlags & 0x70)) {
    priv->ulAdapterCfgA = f.aulOverride[0];
    priv->ulRenderBackendCount = f.aulOverride[1];
  }
  words[SET_ConstantCompareEnable] = words[SET_Orrin] = words[SET_KessaAllowed] = 1;
  vHwl8WorkaroundDefaults(t, f);
  vFamilyDefaults(words, t, f);
  vHwl8EmulationDefaults(words, t, f);
  words[SET_UseDrmDmaVSBlt] = 1;
  t->ulEnableTimeStampQueries = 1;
  // Several GPUs replace the shadow default of 123 with 1 and add bit 0x4 to the CP word, so this
  // must follow the step that sets that word. With SET_UseDrmDmaVSBlt at 0, read-backs end in a
  // blit and a flush, unless a later registry value turns it on again.
  if (f.ulGpuCount >= 2) {
    t->ulShadowEnable = 1;
    t->ulCPworkarounds |= 0x4;
    words[SET_UseDrmDmaVSBlt] = 0;
  }
  // Set before the registry is read, so CragEnableBFC can force the feature on or off on any chip.
  t->ulEnableBFC = bHwl8IsBfcChip(f.ulChipCode, f.ulRevision) ? 1 : 0;
  t->ulHighPartRelocs = ulHwlRelocCapability(f.aulAdapterCaps[0], f.aulAdapterCaps[1]);
  // Comes after the GPU count step and also turns the DMA read-back off, so a single GPU of this
  // variant loses it too.
  if (bChip100Variant(f)) {
    t->ulKeepConfigRegs = 0;
    t->ulShadowConfigPartial = 2;
    words[SET_UseDrmDmaVSBlt] = 0;
  }
  t->ulUDGPRS = f.ulChipInfoVersion >= 12 ? 1 : 0;
  t->ulSQThreadResMgmt = 0;
  // Everything above is a default that a registry value may replace; the two calls below use the
  // outcome, so they have to stay after this line.
  if (reader) vHwl8ReadFamilyValues(words, t, reader);
  vTimestamps(t, priv, f);
  vDerived(words, t, f);
}

// Collects the facts, sets up a registry reader for this device and passes both on. It returns
// S_OK even for a null argument, in which case no setting has been written.
extern "C" HRESULT APIENTRY dHwl8ReadSettings(DeviceRecord* device, PVOID settings) {
  if (!device || !settings) return S_OK;
  Hwl8DeviceFacts facts;
  vHwl8DeviceFacts(device, &facts);
  SettingsInputs reader{};
  reader.pfnRead = &bReadThroughDevice;
  reader.pvReadContext = device;
  vHwl8ReadSettingsFrom(device, static_cast<HwlSettings*>(settings), facts, &reader);
  return S_OK;
}

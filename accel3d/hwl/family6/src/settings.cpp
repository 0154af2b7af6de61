// Slot 2: the family-6 hardware configuration from device registers, the family defaults of common
// settings and of the family tail (by chip band, and per GPU on hybrid boards), the multi-GPU
// override values, the 91 registry values and what is derived from them. Common registry values are
// read after this slot, so they still override the family's defaults of common words.
#include <bit>
#include <cstddef>
#include <iterator>

#include "core/cmdbuf.h"
#include "core/library_client.h"
#include "core/packet_writers.h"
#include "eng/eng.h"
#include "hwl6/hwl6.h"
#include "win/status.h"

namespace {

using Tail = Hwl6Settings;
// A row pairs a registry key and its type with a default and the byte offset of a Tail field, so
// the shared setting routines can fill the field without knowing the struct. FIELD_ROW has a null
// key: it supplies a default and is not read from the registry.
#define BOOL_ROW(key, value, f) {key, REG_VALUE_BOOL, value, offsetof(Tail, f)}
#define INT_ROW(key, value, f) {key, REG_VALUE_INT, value, offsetof(Tail, f)}
#define FIELD_ROW(value, f) {nullptr, 0, value, offsetof(Tail, f)}

bool b7172(ULONG chip) { return chip == 71 || chip == 72; }

// A mistyped value keeps the family's default, and a number too wide for its field is cut to it.
constexpr ULONG kRules = HWL_READ_KEEP_BAD_TEXT;

// ---- step 1: hardware configuration ----
ULONG ulSimdCount(ULONG v) {
  // Matches whole patterns rather than counting bits, so 0 and 0xFFF0 both mean 4. An unlisted
  // pattern falls back to 1, which keeps the count from reaching zero.
  switch (v) {
    case 0xFC00: return 10;
    case 0xFF00: return 8;
    case 0: case 0xF0: case 0xFFF0: return 4;
    case 0xF8: case 0xFFF8: return 3;
    case 0xFC: case 0xFFFC: return 2;
    default: return 1;
  }
}

ULONG ulQuadCount(ULONG v) {
  switch (v) {
    case 0: case 0xF0: return 4;
    case 0xF8: return 3;
    case 0xFC: return 2;
    default: return 1;
  }
}

}  // namespace

void vHwl6ReadHwConfig(Tail* t, const ULONG* words, const Hwl6DeviceFacts& f) {
  // Uses GPU 0's chip alone, even on two-GPU boards. It runs before vHwl6ReadGemelKeys, so a chip
  // forced through the registry does not change the configuration derived here.
  const ULONG chip = f.aulChip[0][0], rev = f.aulChip[0][1];
  ULONG tiling = f.ulReg263C;
  // Emulated devices get a fixed word instead of the register. For 81/82 at revisions 1 to 20 it
  // works out to 0xFA50CB16, which decodes below to 8 pipes, 8 banks and 256-byte groups; the
  // plain 0x8A06 gives 8 pipes, 4 banks and 256 bytes.
  if (f.bEmulated) tiling = (chip == 81 || chip == 82) && bHwl6Rev(rev, 1, 20) ? (0x8A06 & 0x38CF) | 0xFA50C310 : 0x8A06;
  t->ulTilingConfig = tiling;
  t->ulPipeCount = 1u << ((tiling >> 1) & 7);
  t->ulBankCount = (tiling >> 4) & 3 ? 8 : 4;
  t->ulGroupBytes = (tiling >> 6) & 3 ? 512 : 256;

  ULONG* seq = t->aulSeqConfig;
  // The flag word is tested before vFamilyDefaults runs, so it must already be in the record when
  // this slot is called. These defaults do not set it.
  if (f.bEmulated || (words[SET_TCoreDxFlags] & 8)) {
    constexpr ULONG kFixed[10] = {8, 1, 8, 9, 10, 11, 8, 9, 10, 8};
    for (ULONG i = 0; i < 10; ++i) seq[i] = kFixed[i];
  } else {
    seq[0] = f.ulReg0902 & 1 ? 8 : 4;
    seq[1] = f.ulReg0902 & 2 ? 2 : 1;
    // Four-bit fields, lowest first, offset by 8: a register value of 0x3210 gives 8, 9, 10 and
    // 11, the same as the fixed table. The next loop does this for three more fields.
    for (ULONG i = 0; i < 4; ++i) seq[2 + i] = ((f.ulReg0901 >> (4 * i)) & 0xF) + 8;
    for (ULONG i = 0; i < 3; ++i) seq[6 + i] = ((f.ulReg0801 >> (4 * i)) & 0xF) + 8;
    // Two bits hold a power of two, so the result is 1, 2, 4 or 8.
    seq[9] = 1u << ((f.ulReg0801 >> 12) & 3);
  }

  // The two registers are merged, so a bit set in either one counts. The upper 16 bits select the
  // SIMD count and bits 8 to 15 the quad count.
  const ULONG units = f.ulReg2255 | f.ulReg2254;
  t->ulSimdCount = ulSimdCount(units >> 16);
  t->ulQuadCount = ulQuadCount((units >> 8) & 0xFF);

  const ULONG r = f.ulReg263D;
  ULONG rb;
  // Bits 16 to 23 of rb mark disabled backends. These chips have one: bit 16 is cleared and bits
  // 17 to 23 are set, so the count is 1 whatever the register says. The other branches keep the
  // low two or four bits as read and force the rest to disabled.
  if ((b7172(chip) && !bHwl6Rev(rev, 41, 60)) || chip == 75 || ((chip == 81 || chip == 82) && bHwl6Rev(rev, 41, 60)) ||
      (chip == 85 && bHwl6Rev(rev, 1, 254))) {
    rb = (r & ~0x10000u) | 0xFE0000;
    t->ulMaxBackends = 1;
  } else if ((chip == 81 || chip == 82) && bHwl6Rev(rev, 21, 40)) {
    rb = r | 0xFC0000;
    t->ulMaxBackends = 2;
  } else {
    rb = r | 0xF00000;
    t->ulMaxBackends = 4;
  }
  const ULONG disabled = (rb >> 16) & 0xFF;
  // With four possible backends and backend 1 disabled, the field is 0xF2: five set bits leave a
  // count of 3, and the inverted mask is 0x0D. Queries use this mask and count through ulBackends
  // and bBackendRead.
  t->ulRenderBackendCount = 8 - std::popcount(disabled);
  t->ulBackendMask = disabled ^ 0xFF;
  t->ulBackendCfg = (f.ulReg22C8 >> 3) & 3;

  // Overrides come last so that they replace the derived values. Each flag replaces one word and
  // nothing is recomputed, so changing the backend mask without flag 0x20 leaves the count as
  // derived from the register.
  if (f.ulOverrideFlags & 0x1) t->ulQuadCount = f.ulOverrideQuads;
  if (f.ulOverrideFlags & 0x10) t->ulBackendMask = f.aulOverrideBackends[0];
  if (f.ulOverrideFlags & 0x20) t->ulRenderBackendCount = f.aulOverrideBackends[1];
  if (f.ulOverrideFlags & 0x40) t->ulMaxBackends = f.aulOverrideBackends[2];
}

namespace {

// ---- step 2: defaults ----
struct CommonDefault {
  ULONG ulWord;
  ULONG ulValue;
};
// Written first, so later steps may replace an entry: SET_HierarchicalZEnable starts at 1 and
// vBandA turns it off.
constexpr CommonDefault kCommonDefaults[] = {
    {SET_VertexShaderVersion, 30},     {SET_PixelShaderVersion, 30},      {SET_MaxAgpPVS, 0x100000},
    {SET_DefaultVBSize, 0x100000},     {SET_IntLVB, 3},                   {SET_HwIB, 3},
    {SET_ConstantCompareEnable, 1},    {SET_Orrin, 1},                    {SET_KessaAllowed, 1},
    {SET_VSyncBlt, 1},                 {SET_VertexShaderConstMax, 256},   {SET_MaxLocalPVS, 0},
    {SET_POW2TextureCaps, 0},          {SET_SubmitOnDraw, 0},             {SET_PartialIntLVBCopy, 1},
    {SET_HwIbMinSize, 0},              {SET_GI, 1},                       {SET_GISupport, 1},
    {SET_DTex, 1},                     {SET_R2VB, 1},                     {SET_GemelRendSemaRingSize, 255},
    {SET_VBHostBltUseSurfHostBlt, 1},  {SET_GemelVBHostBltUseSurfHostBlt, 1}, {SET_OrrinTiledNonLocalSurfSize, 0},
    {SET_OffscreenPlainTiling, 1},     {SET_AGPTextureTiling, 1},         {SET_AGPTextureMicroTiling, 1},
    {SET_ZMaskEnable, 1},              {SET_CMaskEnable, 0},              {SET_HierarchicalZEnable, 1},
    {SET_FastZClearEnabled, 1},        {SET_FastColorClear, 0},           {SET_SoftVAPEnable, 0},
    {SET_VBMemCopyUseHostBlt, 0},      {SET_FCCM, 0},                     {SET_ATMF, 1},
    {SET_EnableCoDOpt, 1},
};

// ---- the 91 registry values in the order step 11 reads them, with their step-2 defaults ----
// Defaults before the chip rules of steps 6 to 9 change some.
constexpr HwlSettingRow kFirstValues[] = {
    INT_ROW("TarnReduceCaps", 2, ulReduceCaps),
    INT_ROW("TarnPreambleOnce", 0, ulPreambleOnce),
};
// Read after vHwl6ReduceCapsOverrides, so a registry value for one of these fields wins over the
// reduced settings. A row that those overrides depend on has to stand in kFirstValues instead.
constexpr HwlSettingRow kFamilyValues[] = {
    INT_ROW("TarnShaderCompilerEnable", 0, ulShaderCompilerEnable),
    INT_ROW("TarnAALineEnable", 0, ulAALineEnable),
    INT_ROW("TarnShadowEnable", 127, ulShadowEnable),
    BOOL_ROW("TarnForceMegaFetchAll", 1, ulForceMegaFetchAll),
    BOOL_ROW("TarnForceAluInstancing", 0, ulForceAluInstancing),
    BOOL_ROW("TarnForceVFetchFrmTCache", 0, ulForceVFetchFrmTCache),
    BOOL_ROW("TarnForceRenderToPrimary", 0, ulForceRenderToPrimary),
    BOOL_ROW("TarnForceVSConstUpdateAll", 0, ulForceVSConstUpdateAll),
    INT_ROW("TarnSWBlt", 0, ulSWBlt),
    INT_ROW("TarnSwClear", 0, ulSwClear),
    INT_ROW("TarnHiSEnabled", 1, ulHiSEnabled),
    BOOL_ROW("TarnSMaskEnabled", 1, ulSMaskEnabled),
    BOOL_ROW("TarnFastStencilClearEnabled", 0, ulFastStencilClearEnabled),
    BOOL_ROW("TarnDepthCompareFormats", 1, ulDepthCompareFormats),
    INT_ROW("TarnBankPipeSwizzle", 5, ulBankPipeSwizzle),
    INT_ROW("TarnResourceHeapSelect", 0, ulResourceHeapSelect),
    INT_ROW("TarnShaderWorkArounds", 0, ulShaderWorkArounds),
    INT_ROW("TarnDbWorkArounds", 0, ulDbWorkArounds),
    INT_ROW("TarnCbWorkArounds", 0, ulCbWorkArounds),
    INT_ROW("TarnMiscWorkArounds", 0, ulMiscWorkArounds),
    INT_ROW("TarnWorkaroundMaxClkCnt", 0xFFF, ulWorkaroundMaxClkCnt),
    INT_ROW("TarnWorkAroundSxExportCBSizes", 30, ulWorkAroundSxExportCBSizes),
    BOOL_ROW("TarnForceNoZImport", 0, ulForceNoZImport),
    BOOL_ROW("TarnForceFogBlendInPS", 0, ulForceFogBlendInPS),
    BOOL_ROW("TarnHTDO", 1, ulHTDO),
    INT_ROW("TarnHTW", 1, ulHTW),
    INT_ROW("TarnHTH", 1, ulHTH),
    INT_ROW("TarnHTSS", 0x80000, ulHTSS),
    INT_ROW("TarnHTWS", 0x200, ulHTWS),
    BOOL_ROW("TarnHTPL", 1, ulHTPL),
    BOOL_ROW("TarnHTPF", 0, ulHTPF),
    INT_ROW("TarnHTPFW", 0, ulHTPFW),
    INT_ROW("TarnHTPFH", 0, ulHTPFH),
    INT_ROW("TarnHTPrefetchPreload3D", 0, ulHTPrefetchPreload3D),
    INT_ROW("TarnREZT", 0xFFFFFFFF, ulREZT),
    BOOL_ROW("TarnHtileUsePreloadWin", 0, ulHtileUsePreloadWin),
    INT_ROW("TarnHtileCacheSelect", 1, ulHtileCacheSelect),
    BOOL_ROW("TarnSurfDumpEnable", 0, ulSurfDumpEnable),
    INT_ROW("TarnSQGPRS", 0, ulSQGPRS),
    INT_ROW("TarnSQTHREADMGMT", 0, ulSQTHREADMGMT),
    BOOL_ROW("TarnDEE", 1, ulDEE),
    BOOL_ROW("TarnAEN", 1, ulAEN),
    INT_ROW("TarnDB_DEBUG", 0x82200000, aulDbDebug[0]),
    INT_ROW("TarnDB_WATERMARKS", 0x01020204, aulDbWatermarks[0]),
    INT_ROW("TarnDB_DEBUG_8X", 0x82200000, ulDbDebug8x),
    INT_ROW("TarnDB_WATERMARKS_8X", 0x11FF801F, ulDbWatermarks8x),
    INT_ROW("TarnDB_RENDER_OVERRIDE", 0, ulDbRenderOverride),
    INT_ROW("TarnDBWorkaroundExperiments", 0, ulDBWorkaroundExperiments),
    INT_ROW("TarnCacheFlushAndInvExtraNopInUCode", 0, ulCacheFlushAndInvExtraNop),
    BOOL_ROW("TarnAFRStateShadowEnable", 0, ulAFRStateShadowEnable),
    BOOL_ROW("TarnSFRStateShadowEnable", 0, ulSFRStateShadowEnable),
    BOOL_ROW("TarnGemelAFRVLineWAR", 1, ulGemelAFRVLineWAR),
    BOOL_ROW("TarnGemelAFRHLineWAR", 1, ulGemelAFRHLineWAR),
    BOOL_ROW("TarnGemelNonLocalMaskRam", 0, ulGemelNonLocalMaskRam),
    INT_ROW("TarnInitializeFmask", 1, ulInitializeFmask),
    INT_ROW("TarnCBReqSize", 1, ulCBReqSize),
    INT_ROW("TarnDBReqSize", 1, ulDBReqSize),
    INT_ROW("TarnTXReqSize", 2, ulTXReqSize),
    BOOL_ROW("Tarn2XAASpecialHybridResolve", 0, ul2XAASpecialHybridResolve),
    BOOL_ROW("TarnAllowDepthClearEnable", 1, ulAllowDepthClearEnable),
    BOOL_ROW("TarnAllowStencilClearEnable", 0, ulAllowStencilClearEnable),
    INT_ROW("TarnUDGPRS", 0, ulUDGPRS),
    BOOL_ROW("TarnFP32FP", 0, ulFP32FP),
    INT_ROW("TarnVOM", 0, ulVOM),
    BOOL_ROW("TarnPaScModeCntlWalkOrderEnable", 0, ulWalkOrderEnable),
    BOOL_ROW("TarnPaScModeCntlSuperTileWalkOrderEnable", 0, ulSuperTileWalkOrderEnable),
    BOOL_ROW("TarnPaScModeCntlWalkSize", 0, ulWalkSize),
    BOOL_ROW("TarnPaScModeCntlWalkAlignment", 0, ulWalkAlignment),
    BOOL_ROW("TarnPaScModeCntlWalkAlign8PrimFitsSt", 0, ulWalkAlign8PrimFitsSt),
    BOOL_ROW("TarnOHQR", 0, ulOHQR),
    INT_ROW("TarnF16F11", 1, ulF16F11),
    INT_ROW("TarnPFWI", 0, ulPFWI),
    INT_ROW("TarnTesselationSupport", 1, ulTessellationSupport),
    INT_ROW("ForceMMIOPerfCounters", 0, ulForceMMIOPerfCounters),
    BOOL_ROW("ForceDXTToNonlocal", 0, ulForceDXTToNonlocal),
    BOOL_ROW("ExportL6V5U5TexFmt", 0, ulExportL6V5U5TexFmt),
    INT_ROW("BrillDbWorkArounds", 0, ulBrillDbWorkArounds),
    INT_ROW("BrillMiscWorkArounds", 0, ulBrillMiscWorkArounds),
    INT_ROW("BrillShaderWorkArounds", 0, ulBrillShaderWorkArounds),
    INT_ROW("BrillSpiThreadGrouping", 0, ulBrillSpiThreadGrouping),
    BOOL_ROW("BrillTruncateTxCoord", 0, ulBrillTruncateTxCoord),
    INT_ROW("TarnUseColorClearOpt", 1, ulUseColorClearOpt),
    BOOL_ROW("TarnTimeStampQueries", 1, ulTimeStampQueries),
    INT_ROW("TarnRPE", 0, ulRPE),
    BOOL_ROW("TarnExtendedFormats", 0, ulExtendedFormats),
    BOOL_ROW("TarnExDF", 1, ulExDF),
    BOOL_ROW("TarnEnableMsaaRT_ZFormats", 1, ulEnableMsaaRTZFormats),
    BOOL_ROW("TarnMTE", 1, ulMTE),
    BOOL_ROW("StereoTileWorkaround", 1, ulStereoTileWorkaround),
};
// The second GPU's words of "TarnDB_DEBUG" and "TarnDB_WATERMARKS": no value of their own.
constexpr HwlSettingRow kUnreadFields[] = {
    FIELD_ROW(0x82200000, aulDbDebug[1]),
    FIELD_ROW(0x01020204, aulDbWatermarks[1]),
};
// kUnreadFields is left out of the sum because its rows have no key.
static_assert(std::size(kFirstValues) + std::size(kFamilyValues) == 91);

// Lays down the tables first and then the chip corrections, because the tables would overwrite
// them in the other order. Runs before the registry is read for the family rows.
void vFamilyDefaults(ULONG* words, Tail* t, const Hwl6DeviceFacts& f) {
  const ULONG chip = f.aulChip[0][0], rev = f.aulChip[0][1];
  for (const CommonDefault& d : kCommonDefaults) words[d.ulWord] = d.ulValue;
  words[SET_ForceClampOnCubeMap] = bHwl6LateChip(chip, rev) ? 0 : 1;
  constexpr ULONG kNonLocalAaBits = 1u << 6 | 1u << 14;
  // Either capability bit is enough. Without one the word keeps what it held before.
  if (f.aulAdapterCaps[0] & kNonLocalAaBits) words[SET_NonLocalAASurfEnable] = 1;
  if (f.ulGpuCount <= 1) words[SET_iboBits] = 1;
  vHwlSettingDefaults(t, kFirstValues);
  vHwlSettingDefaults(t, kFamilyValues);
  vHwlSettingDefaults(t, kUnreadFields);
  // This leaves the default of 1 for revisions up to 20 and from 61 to 80, and clears it for 21 to
  // 60 and from 81 on.
  if (b7172(chip) && !(rev <= 20 || bHwl6Rev(rev, 61, 80))) t->ulForceMegaFetchAll = 0;
  if ((b7172(chip) && !bHwl6Rev(rev, 41, 60)) || chip == 75) t->ulVOM = 1;
}

// ---- step 4 ----
void vEmulationDefaults(ULONG* words, Tail* t, const Hwl6DeviceFacts& f) {
  if (f.bEmulated) {
    // Forces the low four hex digits to 1 and keeps the upper half, so the default of 0 becomes
    // 0x1111.
    t->ulResourceHeapSelect = (t->ulResourceHeapSelect & 0xFFFF1111) | 0x1111;
    t->ulReduceCaps |= 0x8;
    t->ulSWBlt = 15;
    words[SET_HostBltViaTempSurf] = 0;
    words[SET_ESP] &= ~0x4u;
  }
  // Applies to real devices too, not just emulated ones. The registry row for this field is read
  // later and can turn it back on.
  if (f.ulGpuCount >= 2) t->ulShadowEnable = 0;
}

// ---- step 5: hybrid two-GPU boards ----
void vHwl6ReadGemelKeys(Tail* t, Hwl6DeviceFacts& f, const SettingsInputs* reader) {
  ULONG force = 0;
  // A missing key leaves the detection by bHwl6HybridGemel as it was. A nonzero value takes effect
  // with exactly two GPUs.
  if (bHwlReadSettingValue(reader, "GemelForceHybridCF", REG_VALUE_BOOL, &force, kRules)) {
    if (f.ulGpuCount == 2 && force) {
      t->ulHybridGemel = 1;
    } else if (t->ulHybridGemel == 1) {
      // Turning a detected hybrid off makes GPU 1 a copy of GPU 0, so the facts again describe two
      // equal chips.
      f.aulChip[1][0] = f.aulChip[0][0];
      f.aulChip[1][1] = f.aulChip[0][1];
      t->ulHybridGemel = 0;
    }
  }
  if (t->ulHybridGemel != 1 || !reader) return;
  ULONG kind = 0;
  // These rewrite the chip pairs in the caller's facts, which is why f is not const here.
  // vChipDefaults, the work-arounds and the family values run afterwards and see the forced chips;
  // the hardware configuration and family defaults have already used the detected ones.
  if (bHwlReadSettingValue(reader, "GemelForceAsicFamily1", REG_VALUE_INT, &kind, kRules)) vHwl6SetGemelChip(f.aulChip[0], kind);
  if (bHwlReadSettingValue(reader, "GemelForceAsicFamily2", REG_VALUE_INT, &kind, kRules)) vHwl6SetGemelChip(f.aulChip[1], kind);
}

// ---- step 7: chip defaults and the band routines ----
void vSetDbImages(Tail* t, ULONG debug, ULONG watermarks, ULONG debug8x, ULONG watermarks8x) {
  // Gives both GPUs the same images. vBandA writes its own pair because it treats the two GPUs
  // separately.
  t->aulDbDebug[0] = t->aulDbDebug[1] = debug;
  t->aulDbWatermarks[0] = t->aulDbWatermarks[1] = watermarks;
  t->ulDbDebug8x = debug8x;
  t->ulDbWatermarks8x = watermarks8x;
}
void vChipWords(Tail* t, ULONG c1, ULONG c2, ULONG c3) {
  t->aulChipWord[0] = c1;
  t->aulChipWord[1] = c2;
  t->aulChipWord[2] = c3;
}

void vBandA(ULONG* words, Tail* t, const Hwl6DeviceFacts& f, ULONG, ULONG) {
  words[SET_HierarchicalZEnable] = 0;
  t->ulHiSEnabled = 0;
  t->ulREZT = 2;
  vChipWords(t, 1, 2, 2);
  // On a hybrid board each GPU's images follow its own chip. Otherwise GPU 1's slot is filled from
  // GPU 0's chip, so both entries hold a value in either case.
  const ULONG gpus = t->ulHybridGemel == 1 ? 2 : 1;
  for (ULONG g = 0; g < 2; ++g) {
    const ULONG (&chip)[2] = f.aulChip[g < gpus ? g : 0];
    // Chip 75 at any revision but 1 and 17 sets one more bit: 0x88000000 instead of 0x80000000,
    // and 0x81020204 instead of 0x01020204.
    const bool wide = chip[0] == 75 && chip[1] != 1 && chip[1] != 17;
    t->aulDbDebug[g] = wide ? 0x88000000 : 0x80000000;
    t->aulDbWatermarks[g] = wide ? 0x81020204 : 0x01020204;
  }
  // The 8x images exist once, not per GPU, and follow GPU 0.
  t->ulDbDebug8x = t->aulDbDebug[0];
  t->ulDbWatermarks8x = t->aulDbWatermarks[0];
  t->ulTXReqSize = 1;
  constexpr ULONGLONG k128Mb = 128ull << 20;
  // Boards with at most 128 MB of local memory (the limit itself included), a memory word of 64
  // and no capability bit 14 move DXT textures out of local memory.
  if (!(f.aulAdapterCaps[0] & (1u << 14)) && f.ulMemoryWord == 64 && f.ullLocalMem <= k128Mb) {
    t->ulForceDXTToNonlocal = 1;
  }
  t->ulHTPrefetchPreload3D = 1;
  t->aulChipWord[3] = 128;
  if (f.ulMemoryWord == 32) words[SET_SeparateHeaps] = 1;
}

void vBandB(ULONG*, Tail* t, const Hwl6DeviceFacts&, ULONG, ULONG rev) {
  t->ulForceMegaFetchAll = 0;
  vChipWords(t, 2, 6, 2);
  t->aulChipWord[3] = 128;
  // The current 8x debug word is passed back in and so survives the call. The two revision ranges
  // below cover the whole of band B, 21 to 40, and then give it its final value.
  vSetDbImages(t, 0x90000000, 0x01020204, t->ulDbDebug8x, 0x01020204);
  if (bHwl6Rev(rev, 21, 24)) {
    t->ulDbDebug8x = 0x90400000;
    t->ulHTPL = 0;
    t->ulHTPF = 1;
    t->ulHTPFW = t->ulHTPFH = 0;
  } else if (bHwl6Rev(rev, 25, 40)) {
    t->ulDbDebug8x = 0x98000000;
    t->ulHTPrefetchPreload3D = 1;
  }
}

void vBandC(ULONG* words, Tail* t, const Hwl6DeviceFacts&, ULONG, ULONG) {
  t->ulForceMegaFetchAll = 0;
  vChipWords(t, 2, 8, 4);
  vSetDbImages(t, 0x80000000, 0x01020204, 0x80000000, 0x01020204);
  t->ulHTPrefetchPreload3D = 1;
  t->aulChipWord[3] = 192;
  // Undoes the 1 that vFamilyDefaults stores for single-GPU devices.
  words[SET_iboBits] = 0;
}

void vBandD(ULONG*, Tail* t, const Hwl6DeviceFacts&, ULONG, ULONG) {
  t->ulForceMegaFetchAll = 0;
  vChipWords(t, 2, 6, 2);
  vSetDbImages(t, 0x80000000, 0x01020204, 0x88000000, 0x01020204);
  t->ulHTPrefetchPreload3D = 1;
  t->aulChipWord[3] = 128;
}

// What band routines E, F and G share.
void vLateBandCommon(ULONG* words, Tail* t) {
  // Bands E, F and G call this partway through, so what they assign after the call wins, while a
  // field set both before it and here would be lost.
  vSetDbImages(t, 0, 0x00420204, 0, 0x00420204);
  words[SET_TemporalAAMultiplier] = 1;
  t->aulChipWord[5] = 16;
  t->ulFastStencilClearEnabled = t->ulAllowStencilClearEnable = 1;
  t->aulChipWord[4] = 0x2000;
  words[SET_TclGuardbandClipAcceptX] = words[SET_TclGuardbandClipAcceptY] = 0x3FFF;
  t->ulForceFogBlendInPS = 1;
  t->ulHTPrefetchPreload3D = 1;
  // A request at this point: vHwl6ReadSettingsFrom later replaces it with what
  // ulHwlRelocCapability reports for the adapter.
  t->ulHighPartRelocs = 1;
  t->ulBrillSpiThreadGrouping = t->ulBrillTruncateTxCoord = 1;
}

// Routine E, or F with `f` set.
void vBandEF(ULONG* words, Tail* t, ULONG rev, bool f) {
  t->ulSQGPRS = f ? 0x40240054 : 0x403800C0;
  t->ulSQTHREADMGMT = 0x3CBC;
  t->aulChipWord[3] = f ? 128 : 256;
  if (f) {
    vChipWords(t, 2, 6, 2);
  } else {
    vChipWords(t, 2, 8, 4);
  }
  vLateBandCommon(words, t);
  t->ulForceMegaFetchAll = 0;
  words[SET_iboBits] = 0;
  // Closes the fast-CPU step in vHwl6ReadSettingsFrom for bands E and F. Band G leaves the gate
  // open.
  t->bCpuGate = 0;
  // What follows is for band E alone.
  if (f) return;
  t->ulForceVFetchFrmTCache = 1;
  t->ulRPE = 1;
  // Band E also covers revisions from 61 on, so the early range needs its own test.
  if (bHwl6Rev(rev, 1, 20)) {
    t->ulHTPL = 0;
    words[SET_EPVD] = 1;
  }
}

void vBandE(ULONG* words, Tail* t, const Hwl6DeviceFacts&, ULONG, ULONG rev) { vBandEF(words, t, rev, false); }
void vBandF(ULONG* words, Tail* t, const Hwl6DeviceFacts&, ULONG, ULONG rev) { vBandEF(words, t, rev, true); }

void vBandG(ULONG* words, Tail* t, const Hwl6DeviceFacts& f, ULONG chip, ULONG rev) {
  // Band G joins two groups: 81/82 at revisions 41 to 60, called early here, and chip 85. They
  // share the chip words but differ in the three values below.
  const bool early = (chip == 81 || chip == 82) && bHwl6Rev(rev, 41, 60);
  t->ulSQGPRS = early ? 0x403800C0 : 0x40240054;
  t->ulSQTHREADMGMT = early ? 0x3090 : 0x2060;
  t->aulChipWord[3] = early ? 256 : 128;
  vChipWords(t, 1, 2, 2);
  vLateBandCommon(words, t);
  // Bands B to F clear this flag; band G sets it explicitly.
  t->ulForceMegaFetchAll = 1;
  t->ulTXReqSize = 1;
  const ULONG caps = f.aulAdapterCaps[0];
  if (f.ulMemoryWord == 32 && (caps & (1u << 6)) && !(caps & (1u << 14))) words[SET_SeparateHeaps] = 1;
}

using BandRoutine = void (*)(ULONG* words, Tail* t, const Hwl6DeviceFacts& f, ULONG chip, ULONG rev);
// Indexed directly by the result of ulHwl6ChipBand, so the order must match the constants A = 0 to
// G = 6.
constexpr BandRoutine kBandRoutines[] = {vBandA, vBandB, vBandC, vBandD, vBandE, vBandF, vBandG};

void vChipDefaults(ULONG* words, Tail* t, const Hwl6DeviceFacts& f) {
  const ULONG chip = f.aulChip[0][0], rev = f.aulChip[0][1];
  // Chip 70 belongs to no band, so its words are completed here and no band routine runs for it.
  if (chip == 70) {
    t->ulSQGPRS = 0x403800C0;
    t->ulSQTHREADMGMT = 0x04043088;
    vChipWords(t, 2, 8, 4);
    t->aulChipWord[3] = 256;
  } else if (b7172(chip) || chip == 75) {
    // Base values for the chips of bands A to D. The band routine runs afterwards and adds chip
    // words and debug images on top.
    t->ulSQTHREADMGMT = 0x04043088;
    if (b7172(chip) && bHwl6Rev(rev, 41, 60)) {
      t->ulSQGPRS = 0x40280090;
      t->ulWalkOrderEnable = 1;
    } else {
      t->ulSQGPRS = 0x40240054;
      t->ulVOM = 1;
    }
  }
  const ULONG band = ulHwl6ChipBand(chip, rev);
  // The test is needed because HWL6_NO_BAND is not an index into the table.
  if (band != HWL6_NO_BAND) kBandRoutines[band](words, t, f, chip, rev);
  if (chip == 81 || chip == 82 || chip == 85) t->ulExtendedFormats = 1;
  // Depends on the value the band routine has just stored, so it must stay after that call. Bands
  // B, D, F and chip 85 hold 128 and get 2; band C with 192 stays at 0, and band A is excluded
  // although it also holds 128.
  if (t->aulChipWord[3] == 128 && !bHwl6BandA(chip, rev)) t->ulUDGPRS = 2;
}

void vReduceCapsTail(ULONG* words, Tail* t) {
  t->ulShadowEnable = 0;
  words[SET_LocalTextureMicroTiling] = words[SET_LocalTextureTiling] = words[SET_BackBufTiling] = 0;
  t->ulBankPipeSwizzle = 0;
}

void vHwl6ReduceCapsOverrides(ULONG* words, Tail* t, ULONG chip, ULONG rev) {
  // Reads ulReduceCaps after its registry value has been applied, including the bit emulation may
  // have added as the default.
  const bool bit8 = (t->ulReduceCaps & 0x100) != 0;
  if (b7172(chip) && rev <= 20) {
    if (!bit8) return;
    // Turns each of the low three hex digits into 2 and keeps the digits above them, so 0x1111
    // becomes 0x1222.
    t->ulResourceHeapSelect = (t->ulResourceHeapSelect & ~0xDDDu) | 0x222;
    t->ulSWBlt |= 1;
    words[SET_MaxLocalVb] = words[SET_MaxLocalVbHigh] = 0;
    t->ulSwClear = 7;
    words[SET_HierarchicalZEnable] = words[SET_ZMaskEnable] = 0;
    t->ulSMaskEnabled = 0;
    vReduceCapsTail(words, t);
    return;
  }
  // 71/72 above revision 20 and chip 75 are left alone, whatever the two controlling values say.
  if (b7172(chip) || chip == 75) return;
  // Setting ulPreambleOnce alone brings in the software clear and blit paths; the wider cuts in
  // vReduceCapsTail still need bit 8.
  if (bit8 || t->ulPreambleOnce) {
    t->ulSwClear = 7;
    t->ulSWBlt = 15;
  }
  if (bit8) vReduceCapsTail(words, t);
}

void vHwl6ReadFamilyValues(ULONG* words, Tail* t, const SettingsInputs* reader, ULONG chip, ULONG rev) {
  // The order of the three calls matters. The controlling values are read first, the overrides act
  // on them, and the remaining rows are read last so that a user's explicit value survives.
  vHwlReadSettingRows(reader, t, kFirstValues, kRules);
  vHwl6ReduceCapsOverrides(words, t, chip, rev);
  vHwlReadSettingRows(reader, t, kFamilyValues, kRules);
}

// ---- steps 13 to 17 ----
void vDerived(DeviceRecord* device, ULONG* words, Tail* t, const Hwl6DeviceFacts& f) {
  // Runs after the family's registry values, so the derived words follow what the user set rather
  // than the defaults.
  const ULONG chip = f.aulChip[0][0];
  if (t->ulMTE) words[SET_MTTemp1] |= 0x20;
  if (t->ulDBWorkaroundExperiments & 0x2) {
    // Bit 25 goes on top of the chip's image, so 0x80000000 becomes 0x82000000. The second GPU's
    // word changes just on hybrid boards.
    t->aulDbDebug[0] |= 1u << 25;
    if (t->ulHybridGemel == 1) t->aulDbDebug[1] |= 1u << 25;
    t->ulDbDebug8x |= 1u << 25;
  }
  if (t->ulTessellationSupport) vHwl6InitTesData(t);
  if (t->ulTimeStampQueries) {
    Hwl6Private* priv = device ? pHwl6Private(device) : nullptr;
    const ULONG gpus = f.ulGpuCount < 2 ? 1 : 2;
    // Without a device there is no private block and null outputs are passed. If the clocks cannot
    // be set up, timestamp queries are switched off even when the registry asked for them.
    if (!bHwlTimestampClocks(gpus, f.aulTimestampFreq, priv ? priv->aulGpuTimestampFreq : nullptr,
                             priv ? priv->adGpuTimestampRatio : nullptr)) {
      t->ulTimeStampQueries = 0;
    }
  }
  // Replaces word 4 for the older chips; bands E to G keep the 0x2000 from vLateBandCommon.
  if (chip == 70 || b7172(chip) || chip == 75) t->aulChipWord[4] = 0x1E00;
  if (t->ulSWBlt || t->ulSwClear) words[SET_FBINVEnable] = 0;
  words[SET_CMipLevel] = 5;
  // vHwl6DeviceFacts sets capability bit 17 unconditionally, so for facts gathered there the
  // kernel feature alone decides.
  if ((f.ulCapsWord & (1u << 17)) && f.bKernelFeature17) t->ulKernelFeatureState = 1;
  // The register is the one hardware write in this step and is skipped when settings are derived
  // without a device.
  if (device) vHwWriteReg(HWL6_REG_CACHE_FLUSH_NOP, t->ulCacheFlushAndInvExtraNop, device);
  // Copied here, after emulation, reduced settings and registry have had their turn, so the copy
  // holds the final selection.
  t->ulHeapSelectCopy = t->ulResourceHeapSelect;
  if (f.ulGpuCount == 1) words[SET_OptimizeVSBlt] = 1;
}

// Adapts the reader's untyped callback to the device registry call. The context must be the
// DeviceRecord that dHwl6ReadSettings stored in pvReadContext.
BOOL bReadThroughDevice(void* context, PCSTR key, char* text, ULONG chars) {
  return bRegReadString(static_cast<DeviceRecord*>(context), key, text, chars);
}

}  // namespace

// The chip codes and revision ranges (inclusive) of the band routines A to G.
namespace {
// A row for a single chip repeats its code in both chip members, so the lookup needs no special
// case.
struct BandRow {
  ULONG ulChip, ulChip2;  // one chip code, or two that share the row
  ULONG ulRevLo, ulRevHi;
  ULONG ulBand;
};
constexpr ULONG kAnyRev = 0xFFFFFFFF;
// These numbers index kBandRoutines and have to change together with it.
constexpr ULONG A = 0, B = 1, C = 2, D = 3, E = 4, F = 5, G = 6;
// The ranges do not overlap, so the order of rows has no effect on the first-match search. Chips
// 71/72 are covered from revision 0 upward: revision 20 is A, 21 is B, 41 is C, 61 is A again and
// 81 is D.
constexpr BandRow kBands[] = {
    {71, 72, 0, 20, A},  {71, 72, 61, 80, A}, {75, 75, 0, kAnyRev, A},
    {71, 72, 21, 40, B}, {71, 72, 41, 60, C}, {71, 72, 81, kAnyRev, D},
    {81, 82, 1, 20, E},  {81, 82, 61, kAnyRev, E},
    {81, 82, 21, 40, F},
    {81, 82, 41, 60, G}, {85, 85, 1, 254, G},
};
}  // namespace

ULONG ulHwl6ChipBand(ULONG chip, ULONG rev) {
  for (const BandRow& b : kBands)
    if ((chip == b.ulChip || chip == b.ulChip2) && bHwl6Rev(rev, b.ulRevLo, b.ulRevHi)) return b.ulBand;
  return HWL6_NO_BAND;
}

ULONG ulHwl6ChipUnitCount(const Hwl6DeviceFacts& f, ULONG quadCount) {
  // The override gives units per quad, so 4 quads with an override of 4 make 16. The quad count
  // passed in may itself be overridden, since vHwl6ReadHwConfig runs first.
  if (f.ulOverrideFlags & 0x4) return quadCount * f.ulOverrideUnits;
  const ULONG chip = f.aulChip[0][0], rev = f.aulChip[0][1];
  if (bHwl6BandA(chip, rev)) return 8;
  if (chip == 70 || b7172(chip) || bHwl6LateChip(chip, rev)) return 16;
  // A chip outside every band (81/82 at revision 0, 85 at 0 or from 255, an unknown code) gets
  // one unit rather than a guessed band's count.
  return 1;
}

bool bHwl6HybridGemel(const Hwl6DeviceFacts& f) {
  // A hybrid needs exactly two GPUs, both from band A, and at least one of them chip 75. Two chips
  // 75 therefore also count.
  if (f.ulGpuCount != 2) return false;
  bool any75 = false;
  for (const auto& chip : f.aulChip) {
    if (!bHwl6BandA(chip[0], chip[1])) return false;
    any75 = any75 || chip[0] == 75;
  }
  return any75;
}

void vHwl6SetGemelChip(ULONG* pair, ULONG kind) {
  static constexpr ULONG kPairs[4][2] = {{75, 18}, {71, 5}, {71, 61}, {75, 52}};
  // Kinds are numbered from 1, so kind 2 selects the second row, chip 71 revision 5. Any other
  // number leaves the pair as detected.
  if (kind < 1 || kind > 4) return;
  pair[0] = kPairs[kind - 1][0];
  pair[1] = kPairs[kind - 1][1];
}

void vHwl6WorkaroundDefaults(Tail* t, const Hwl6DeviceFacts& f, ULONG chip, ULONG rev) {
  // Saved so that a chip branch can start again from the incoming bits instead of adding to the
  // common ones set just below.
  const ULONG db0 = t->ulDbWorkArounds, shader0 = t->ulShaderWorkArounds;
  // On a hybrid board this function runs twice, first for GPU 0 and then for GPU 1. Words built
  // with |= then gather the bits of both chips, while plainly assigned ones such as
  // ulCbWorkArounds keep the second chip's value.
  t->ulDbWorkArounds |= 0x0124B31C;
  t->ulDBWorkaroundExperiments = 3;
  t->ulMiscWorkArounds |= f.ulAdapterCapsByte & 0x8 ? 0x1 : 0x21;
  t->ulCbWorkArounds = 1;
  t->ulShaderWorkArounds |= 0x2C;
  t->ulBrillDbWorkArounds = t->ulBrillMiscWorkArounds = t->ulBrillShaderWorkArounds = 0;
  if (chip == 70) {
    t->ulDbWorkArounds = db0 | 0x01A6FB5C;
    t->ulCbWorkArounds = 13;
    t->ulShaderWorkArounds = shader0 | 0x3D;
    t->ulMiscWorkArounds |= 0x16;
    if (rev > 2) t->ulForceMegaFetchAll = 0;
  } else if (b7172(chip)) {
    if (f.ulChipInfoVersion) t->ulMiscWorkArounds |= 0x40;
    if (bHwl6Rev(rev, 41, 60)) {
      // The mask clears the common bits 0x0124B31C and the OR puts them back without bit 2, so the
      // net change is that bit 2 is off.
      t->ulDbWorkArounds = (t->ulDbWorkArounds & 0xFEDB4CE3) | 0x0124B318;
    } else {
      t->ulDbWorkArounds |= 0x0134B31C;
    }
    // Revisions 21 to 60 and above 80, which are bands B, C and D; the band A revisions are left
    // out.
    const bool mid = bHwl6Rev(rev, 21, 60) || rev > 80;
    if (mid) t->ulCbWorkArounds = 17;
    if (bHwl6Rev(rev, 3, 20) || rev == 24 || rev == 25) t->ulDbWorkArounds |= 0x10000;
    if (mid) t->ulDbWorkArounds |= 0x800000;
    // Up to revision 40 the word restarts from the saved bits with 0x3C; later ones add 0x40 to
    // the common 0x2C and end up with at least 0x6C.
    if (rev <= 40) t->ulShaderWorkArounds = shader0 | 0x3C;
    else t->ulShaderWorkArounds |= 0x40;
  } else if (chip == 75) {
    t->ulShaderWorkArounds = shader0 | 0x6C;
  } else if (chip == 81 || chip == 82 || chip == 85) {
    // The late chips assign outright instead of OR-ing, which discards the common bits and
    // whatever came in. Their own work-arounds go into the Brill words.
    t->ulDbWorkArounds = 0x01000000;
    t->ulCbWorkArounds = 0;
    t->ulShaderWorkArounds = 24;
    t->ulMiscWorkArounds = 0;
    t->ulDBWorkaroundExperiments = 0;
    t->ulBrillDbWorkArounds = 8;
    // Separates 81/82 from 85, whose revision numbers overlap with theirs. Revisions 21 to 40 of
    // 81/82 match no branch and keep the base value of 8.
    const bool e = chip != 85;
    if (e && bHwl6Rev(rev, 1, 20)) {
      t->ulBrillDbWorkArounds = 11;
      t->ulBrillMiscWorkArounds = 3;
    } else if (e && bHwl6Rev(rev, 41, 60)) {
      t->ulBrillDbWorkArounds = 9;
    } else if ((e && rev >= 61) || (chip == 85 && bHwl6Rev(rev, 1, 254))) {
      t->ulBrillShaderWorkArounds = 1;
      t->ulBrillMiscWorkArounds = 2;
    }
  }
}

void vHwl6DeviceFacts(DeviceRecord* device, Hwl6DeviceFacts* f) {
  *f = {};
  // Both entries start as GPU 0's chip and the second is replaced when the chip information names
  // another one, so boards with equal GPUs need no special handling.
  f->aulChip[0][0] = f->aulChip[1][0] = ulChipCode(device);
  f->aulChip[0][1] = f->aulChip[1][1] = ulChipRevision(device);
  const ULONG* info = device->ChipInfo.aulChipInfo;
  if (info[CHIPINFO_GPU1_CHIP_WORD]) {
    f->aulChip[1][0] = info[CHIPINFO_GPU1_CHIP_WORD];
    f->aulChip[1][1] = info[CHIPINFO_GPU1_REVISION_WORD];
  }
  // Reduced to 1 or 2: a count of 0 becomes 1, and 3 or more becomes 2, which matches the
  // two-entry arrays in the facts.
  f->ulGpuCount = device->ulGpuCount == 0 ? 1 : device->ulGpuCount > 2 ? 2 : device->ulGpuCount;
  f->bEmulated = device->Ks.bEmuActive;
  f->ulCapsWord = (device->ulForceReadRegByEscape ? 1u << 16 : 0) | 1u << 17;
  f->aulAdapterCaps[0] = device->aulAdapterWords[0];
  f->aulAdapterCaps[1] = device->aulAdapterWords[1];
  f->ullLocalMem = device->ullLocalMemSize;
  f->ulCpuKind = device->ulCpuKind;
  f->ulCpuMhz = device->ulCpuClockMhz;
  // As on family 8: every GPU counts at the host's performance-counter rate.
  LONGLONG freq = 0;
  EngQueryPerformanceFrequency(&freq);
  // The 64-bit frequency is cut to its low 32 bits to fit the ULONG fields.
  f->aulTimestampFreq[0] = f->aulTimestampFreq[1] = static_cast<ULONG>(freq);
  f->bKernelFeature17 = bKmmHasFeature(device);
  HwlAdapterFacts a;
  vHwlAdapterFacts(device, &a);
  f->ulChipInfoVersion = a.ulChipInfoVersion;
  f->ulMemoryWord = a.ulMemoryWord;
  f->ulAdapterCapsByte = a.ulCapsByte;
  f->ulOverrideFlags = a.ulOverrideFlags;
  f->ulOverrideQuads = a.aulOverride[0];
  f->ulOverrideUnits = a.aulOverride[1];
  // The override array holds quads, units and then the three backend words, hence the offset of 2.
  for (ULONG i = 0; i < 3; ++i) f->aulOverrideBackends[i] = a.aulOverride[2 + i];
  const struct {
    ULONG reg;
    ULONG* out;
  } kRegs[] = {{0x263C, &f->ulReg263C}, {0x0902, &f->ulReg0902}, {0x0901, &f->ulReg0901}, {0x0801, &f->ulReg0801},
               {0x2255, &f->ulReg2255}, {0x2254, &f->ulReg2254}, {0x263D, &f->ulReg263D}, {0x22C8, &f->ulReg22C8}};
  for (const auto& r : kRegs) bHwReadReg(device, r.out, r.reg);
}

void vHwl6InitTesData(Hwl6Settings* t) {
  vHwlInitTesData(t->aulTesDataBlock);
  // The pointer refers to an array inside the same struct. A copied settings block would still
  // point at the original, so this has to be called again after a copy.
  t->pulDataBlock = t->aulTesDataBlock;
  t->ulDataBlockBytes = sizeof(t->aulTesDataBlock);
}

// Runs the configuration steps in a fixed order, each building on the last: hardware, family
// defaults, hybrid detection, chip defaults, work-arounds, registry values, derived values. The
// facts are changed along the way, because the hybrid keys can replace chip codes.
void vHwl6ReadSettingsFrom(DeviceRecord* device, HwlSettings* settings, Hwl6DeviceFacts& f,
                           const SettingsInputs* reader) {
  ULONG* words = settings->aulWord;
  Tail* t = pHwl6Settings(settings);
  vHwl6ReadHwConfig(t, words, f);
  vFamilyDefaults(words, t, f);
  // Needs the quad count that vHwl6ReadHwConfig has just stored.
  t->ulChipUnitCount = ulHwl6ChipUnitCount(f, t->ulQuadCount);
  vEmulationDefaults(words, t, f);
  t->ulHybridGemel = bHwl6HybridGemel(f) ? 1 : 0;
  vHwl6ReadGemelKeys(t, f, reader);
  // These resets replace some table defaults and must come before vChipDefaults, which switches
  // several of them for particular chips. Moving them below it would wipe out the chip's choice.
  t->ulHighPartRelocs = 0;
  t->bCpuGate = 1;
  t->ulUseColorClearOpt = 1;
  t->ulBrillSpiThreadGrouping = t->ulBrillTruncateTxCoord = 0;
  t->ulUDGPRS = 0;
  t->ulRPE = 0;
  t->ulExtendedFormats = 0;
  t->ulExDF = 1;
  t->ulEnableMsaaRTZFormats = 1;
  vChipDefaults(words, t, f);
  vHwl6WorkaroundDefaults(t, f, f.aulChip[0][0], f.aulChip[0][1]);
  // The second pass adds GPU 1's work-arounds, since one settings block serves both chips.
  if (t->ulHybridGemel == 1) vHwl6WorkaroundDefaults(t, f, f.aulChip[1][0], f.aulChip[1][1]);
  if (t->ulHighPartRelocs) t->ulHighPartRelocs = ulHwlRelocCapability(f.aulAdapterCaps[0], f.aulAdapterCaps[1]);
  // Runs after the chip defaults because a band routine may have closed the gate. A fast enough
  // processor then gets both bits of 0xC on top of the current setting.
  if (t->bCpuGate && bHwlFastCpu(f.ulCpuKind, f.ulCpuMhz)) {
    words[SET_SoftVAPEnable] |= 0xC;
    words[SET_SoftVAPLbBits] = 0xA0CB8;
    words[SET_SoftVAPLbParam] = 0;
  }
  t->ulMTE = 1;
  t->ulStereoTileWorkaround = 1;
  // Read after the defaults above so that a registry value overrides them, and before vDerived,
  // which depends on the final values.
  vHwl6ReadFamilyValues(words, t, reader, f.aulChip[0][0], f.aulChip[0][1]);
  vDerived(device, words, t, f);
}

extern "C" HRESULT APIENTRY dHwl6ReadSettings(DeviceRecord* device, PVOID settings) {
  // A missing device or record is not an error: the call succeeds and changes nothing.
  if (!device || !settings) return S_OK;
  auto* record = static_cast<HwlSettings*>(settings);
  // The caller must store the record's size beforehand. One too small for the family tail is left
  // untouched, because writing the tail would run past its end.
  if (record->aulWord[SET_cjSize] < HWL6_SETTINGS_BYTES) return S_OK;
  Hwl6DeviceFacts facts;
  vHwl6DeviceFacts(device, &facts);
  SettingsInputs reader{};
  reader.pfnRead = &bReadThroughDevice;
  reader.pvReadContext = device;
  vHwl6ReadSettingsFrom(device, record, facts, &reader);
  return S_OK;
}

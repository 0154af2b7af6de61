// The settings record's common part: defaults, the typed reads of value text and the rules that tie keys
// to each other and to the chip.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"

namespace {

// Turns the table kRows into the array of setting words, reading each value as text through the
// callback in SettingsInputs. vSettingsDefaults fills the array and derives some words from chip
// capabilities and memory size; the later reads replace a word only when its key exists.
// vSettingsReadCommon walks the table in order, with vBeforeKey and vAfterKey around each key, so
// a rule sees later keys as not yet read and the order of the key list matters. Multi-GPU and
// texture optimisation keys are held out of that walk and read by their own routines, because
// their rules depend on a fixed order.
constexpr ULONG kValueChars = 32;  // the value text's buffer: 31 characters and the terminator

// Each macro turns one line of the key list into a row. Floats are stored as bit patterns because
// the words are ULONG: 1.0 becomes 0x3F800000. W rows have no key, so the walk cannot read them; A
// rows write to another setting's word; D rows read a key whose name differs from the setting's.
constexpr SettingRow kRows[] = {
#define B(n, d) {#n, ROW_BOOL, SET_##n, static_cast<ULONG>(d)},
#define I(n, d) {#n, ROW_INT, SET_##n, static_cast<ULONG>(d)},
#define F(n, d) {#n, ROW_FLOAT, SET_##n, std::bit_cast<ULONG>(static_cast<FLOAT>(d))},
#define W(n, d) {nullptr, ROW_WORD, SET_##n, static_cast<ULONG>(d)},
#define A(n, t) {#n, ROW_ALIAS, SET_##t, 0},
#define Q(n, d) {#n, ROW_INT64, SET_##n, static_cast<ULONG>(d)},
#define D(n, k, d) {#k, ROW_INT, SET_##n, static_cast<ULONG>(d)},
#include "core/settings_keys.def"
#undef B
#undef I
#undef F
#undef W
#undef A
#undef Q
#undef D
};
constexpr ULONG kRowCount = sizeof(kRows) / sizeof(kRows[0]);

// Copies the value text into a terminated buffer of its own, so a value that filled its buffer with no
// terminator is cut there.
struct BoundedText {
  char text[kValueChars + 1];
  // A null input gives an empty text, which the parsers turn into zero. The array has one char
  // more than the limit, so even 32 copied characters leave room for the terminator.
  BoundedText(const char* in, ULONG chars) {
    ULONG n = 0;
    if (in) {
      const ULONG limit = chars < kValueChars ? chars : kValueChars;
      while (n < limit && in[n]) {
        text[n] = in[n];
        ++n;
      }
    }
    text[n] = '\0';
  }
};

// Relies on the multi-GPU words being numbered without a break between these two. A word outside
// the range would be read by the ordinary walk and miss the rules of vReadMgpuKeys.
bool bInMgpuGroup(ULONG word) { return word >= SET_GemelMode && word <= SET_GemelSFRSplitBlts; }

// These keys stay out of the walk because TextureOPT first chooses presets that the other keys may
// then override.
bool bTexOptKey(ULONG word) {
  return word == SET_TextureOPT || word == SET_AnisotropyOptimise || word == SET_TrilinearOptimise ||
         word == SET_AnalyseTDis || word == SET_tcflag;
}

ULONG ulClamp(ULONG v, ULONG lo, ULONG hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Reads one row's key into its word by the row's kind; TRUE when the key was there.
BOOL bReadRow(ULONG* words, const SettingsInputs* in, const SettingRow& row) {
  // A missing key returns before any word is written, so the default or the value an earlier rule
  // left stays in place.
  ULONG value = 0;
  switch (row.kind) {
    case ROW_BOOL:
      if (!bSettingsReadValue(in, row.pszKey, REG_VALUE_BOOL, &value)) return FALSE;
      break;
    case ROW_FLOAT:
      if (!bSettingsReadValue(in, row.pszKey, REG_VALUE_FLOAT, &value)) return FALSE;
      break;
    case ROW_INT:
    case ROW_ALIAS:
      if (!bSettingsReadValue(in, row.pszKey, REG_VALUE_INT, &value)) return FALSE;
      break;
    case ROW_INT64: {
      if (!bSettingsReadValue(in, row.pszKey, REG_VALUE_INT, &value)) return FALSE;
      // The key gives megabytes; the whole 64-bit field takes the product.
      const ULONGLONG bytes = ULONGLONG{value} << 20;
      // The field takes two neighbouring words, low half first: 8192 megabytes is 0x200000000
      // bytes, stored as 0 and 2.
      words[row.ulWord] = static_cast<ULONG>(bytes);
      words[row.ulWord + 1] = static_cast<ULONG>(bytes >> 32);
      return TRUE;
    }
    default:
      return FALSE;
  }
  words[row.ulWord] = value;
  return TRUE;
}

// Alias rows are skipped because they share the target's word under another name. FALSE means that
// the key is missing or that no keyed row exists for the word.
BOOL bReadKey(ULONG* words, const SettingsInputs* in, ULONG word) {
  for (const SettingRow& row : kRows) {
    if (row.ulWord == word && row.pszKey && row.kind != ROW_ALIAS) return bReadRow(words, in, row);
  }
  return FALSE;
}

// For keys that steer a rule instead of filling a word by themselves. The fallback survives
// because bSettingsReadValue writes the result only when the key was found.
ULONG ulReadLocal(const SettingsInputs* in, PCSTR key, ULONG kind, ULONG fallback) {
  ULONG value = fallback;
  bSettingsReadValue(in, key, kind, &value);
  return value;
}

void vClearLinkAndSuperAa(ULONG* words) {
  words[SET_GemelLinkUsable] = 0;
  words[SET_GemelSuperAAHw] = 0;
}

// The keys of the multi-GPU list that the rules below do not read themselves, in list order.
void vReadMgpuRest(ULONG* words, SettingsInputs* in) {
  // Reading these again here would undo decisions of vReadMgpuKeys, such as a GemelSuperAAHw
  // cleared for want of a link.
  static constexpr ULONG kOwnReads[] = {SET_GemelMode,          SET_GemelDongle,         SET_GemelSuperAAHw,
                                        SET_GemelSCCF,          SET_GemelEnableSLS,      SET_GemelEnableOrrinCF,
                                        SET_GemelAllowQuad1StepP2P, SET_GemelAllow1StepP2PInvisible,
                                        SET_GemelEnableSWAFRSkip, SET_GemelSWAFRMaxFrameRate,
                                        SET_GemelEnableSWAFRCondAbort};
  const ULONG r = in->ulChipRefClock;
  for (const SettingRow& row : kRows) {
    if (!bInMgpuGroup(row.ulWord)) continue;
    switch (row.ulWord) {
      case SET_GemelSplitTextureX:
      case SET_GemelSplitTextureY:
      case SET_GemelSplitRTargetX:
      case SET_GemelSplitRTargetY: {
        static constexpr PCSTR kSplitKeys[] = {"GemelSplitTexture_X", "GemelSplitTexture_Y", "GemelSplitRTarget_X",
                                               "GemelSplitRTarget_Y"};
        // The index works only while the four split words are numbered in the order of kSplitKeys.
        // A missing key reads as 100 and fails the test below, so just 0 to 99 replace the
        // default.
        const ULONG v = ulReadLocal(in, kSplitKeys[row.ulWord - SET_GemelSplitTextureX], REG_VALUE_INT, 100);
        if (v < 100) words[row.ulWord] = v;
        continue;
      }
      case SET_GemelSplitThresholdW: {
        // The key can only raise the threshold; a missing key reads as 0 and changes nothing.
        const ULONG v = ulReadLocal(in, "GemelSplitThreshold_W", REG_VALUE_INT, 0);
        if (v > words[row.ulWord]) words[row.ulWord] = v;
        continue;
      }
      case SET_GemelSplitThresholdH: {
        const ULONG v = ulReadLocal(in, "GemelSplitThreshold_H", REG_VALUE_INT, 0);
        if (v >= words[row.ulWord]) words[row.ulWord] = v;
        continue;
      }
      case SET_GemelFrameSkipInterval: {
        const ULONG f = ulReadLocal(in, "GemelAFRSkipFrameRate", REG_VALUE_INT, 0);
        // The same formula as the default, which divides by 120. With r = 2700 and a key of 60 the
        // result is 27000000 / 60 = 450000. r has at most 16 bits, so the product fits in a ULONG,
        // and a key of 0 is skipped before the division.
        if (f) words[row.ulWord] = r * 10000 / f;
        continue;
      }
      default:
        break;
    }
    if (!row.pszKey) continue;
    bool own = false;
    for (ULONG w : kOwnReads) own = own || w == row.ulWord;
    if (own) continue;
    bReadRow(words, in, row);
    switch (row.ulWord) {
      case SET_GemelAFRFlipQueueSize:
      case SET_GemelAFRFlipQueueSizeVsync:
        // Applied even when the key is missing, so the default is held to the range too: 0 becomes
        // 2 and 15 becomes 10.
        words[row.ulWord] = ulClamp(words[row.ulWord], 2, 10);
        break;
      case SET_GemelAFRSkip:
        if (words[row.ulWord] >= 3) words[row.ulWord] = 0;
        break;
      default:
        break;
    }
  }
}

// Settles the GPU count first, then the mode, then the remaining keys. Only the path with a
// nonzero GemelMode returns early; all others fall through to the end, which sets the mode to 0
// and clears the link words.
void vReadMgpuKeys(ULONG* words, SettingsInputs* in) {
  bReadKey(words, in, SET_GemelSCCF);
  // The key can lower the count but not raise it. With 4 GPUs, a key of 2 gives 2, a key of 8
  // leaves 4, and a key of 0 gives 1, which also drops the link. A missing key reads as the full
  // count.
  const ULONG active = ulReadLocal(in, "GemelActiveVPUS", REG_VALUE_INT, in->ulSavedGpuCount);
  if (in->ulGpuCount > 1 && active < in->ulGpuCount) {
    in->ulGpuCount = active > 1 ? active : 1;
    if (in->ulGpuCount == 1) {
      in->lLinkWord = -1;
      in->ulLinkMask = 0;
    }
  }
  bool enabled = false;
  if (in->ulGpuCount > 1 || words[SET_GemelSCCF]) {
    const ULONG gemel = ulReadLocal(in, "Gemel", REG_VALUE_INT, 1);
    enabled = gemel != 0;
    // Gemel 1 gives mode 100, 2 gives mode 4, and 3 gives mode 4 with GemelSuperAA2XSS. A value
    // above 3 sets mode 0 but leaves enabled true, so a GemelMode key can still choose a mode
    // below; 0 rules that out.
    if (gemel == 1) {
      words[SET_GemelMode] = 100;
    } else if (gemel == 2) {
      words[SET_GemelMode] = 4;
    } else if (gemel == 3) {
      words[SET_GemelMode] = 4;
      words[SET_GemelSuperAA2XSS] = 1;
    } else if (gemel > 3) {
      words[SET_GemelMode] = 0;
    }
  }
  if (words[SET_SorrelAI] && enabled) {
    // Set before its own key is read, so it is on unless the registry turns it off.
    words[SET_GemelEnableOrrinCF] = 1;
    bReadKey(words, in, SET_GemelMode);
    bReadKey(words, in, SET_GemelEnableSLS);
    bReadKey(words, in, SET_GemelEnableOrrinCF);
    if (in->ulGpuCount >= 3) bReadKey(words, in, SET_GemelAllowQuad1StepP2P);
    bReadKey(words, in, SET_GemelAllow1StepP2PInvisible);
    if (words[SET_GemelMode]) {
      words[SET_MaxLocalPVS] = 0;
      if (!words[SET_GemelEnableOrrinCF]) words[SET_Orrin] = 0;
      bReadKey(words, in, SET_GemelDongle);
      bReadKey(words, in, SET_GemelSuperAAHw);
      // Must follow the two reads above, so that the registry cannot switch these words on when
      // there is no link.
      if (in->lLinkWord == -1 || words[SET_GemelDongle] == 0) vClearLinkAndSuperAa(words);
      vReadMgpuRest(words, in);
      // Comes after vReadMgpuRest so that these zeros win over the keys just read.
      if (words[SET_GemelSCCF]) {
        vClearLinkAndSuperAa(words);
        words[SET_GemelP2PEnable] = 0;
        words[SET_GemelWaitSemaphoreEnable] = 0;
        words[SET_GemelAFRSkip] = 0;
      }
      bReadKey(words, in, SET_GemelEnableSWAFRSkip);
      bReadKey(words, in, SET_GemelSWAFRMaxFrameRate);
      bReadKey(words, in, SET_GemelEnableSWAFRCondAbort);
      return;
    }
  }
  // Reached when multi-GPU is off or its mode came out as 0.
  if (ulReadLocal(in, "GemelMallocModeInSolo", REG_VALUE_BOOL, 0)) {
    ULONG second = words[SET_GemelModeSecond];
    if (bSettingsReadValue(in, "GemelMode", REG_VALUE_INT, &second)) {
      // Mode 100 is stored as 0; other values are kept as they are. Without the key the word keeps
      // its earlier value.
      words[SET_GemelModeSecond] = second == 100 ? 0 : second;
    }
    if (words[SET_Orrin]) {
      words[SET_Orrin] = 0;
      // With Orrin switched off, the tiled layout follows bit 0x800000, and one connection having
      // it is enough. lReadSettings copies the result to the device.
      in->ulTiledLayoutMode = ((in->ulMemMgrFlags[0] | in->ulMemMgrFlags[1]) & 0x800000) ? 1 : 0;
    }
    words[SET_MaxLocalPVS] = 0;
    words[SET_GemelAFRSkip] = 0;
  }
  words[SET_GemelMode] = 0;
  vClearLinkAndSuperAa(words);
}

// The bias of a stage is the sum of the TextureLOD preset, LODAdj and the stage's own key.
// TextureLOD 2 with LODAdj 0.5 and LODAdj03 at -0.1 gives stage 3 a bias of 0.8. A TextureLOD of 4
// or more counts as no preset.
void vApplyTextureLod(ULONG* words, const SettingsInputs* in) {
  static constexpr struct {
    FLOAT fBias;
    ULONG ulDiscard;
  } kLod[] = {{0.0f, 0}, {0.2f, 0}, {0.4f, 4}, {0.6f, 7}};
  const ULONG lod = words[SET_TextureLOD];
  FLOAT bias = lod < 4 ? kLod[lod].fBias : 0.0f;
  words[SET_TexLevelDiscard] = lod < 4 ? kLod[lod].ulDiscard : 0;
  FLOAT adj = 0.0f;
  if (bSettingsReadValue(in, "LODAdj", REG_VALUE_FLOAT, &adj)) bias += adj;
  for (ULONG i = 0; i < 16; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "LODAdj%02u", static_cast<unsigned>(i));
    FLOAT each = 0.0f;
    bSettingsReadValue(in, name, REG_VALUE_FLOAT, &each);
    // Needs the sixteen LODAdj words to be numbered in sequence from SET_LODAdj00.
    vSetSettingFloat(words, SET_LODAdj00 + i, each + bias);
  }
}

// The multiplier survives only if it is at least 2 and AntiAlias is 2; otherwise it becomes 1.
// AntiAlias must have been read by now, and a VSync key read later would replace the 3 set here.
void vApplyTemporalAa(ULONG* words, const SettingsInputs* in) {
  if (words[SET_TemporalAAMultiplier] == 0) words[SET_TemporalAAMultiplier] = 1;
  words[SET_AAForcing] = words[SET_AntiAlias] == 2 ? 1 : 0;
  if (words[SET_TemporalAAMultiplier] >= 2 && words[SET_AAForcing]) {
    words[SET_VSync] = 3;
  } else {
    words[SET_TemporalAAMultiplier] = 1;
  }
  ULONG rate = 60;
  // The floor of 30 keeps rate - 2 from wrapping when the reported rate is 0. A rate of 75 gives a
  // threshold of 73 and an enable count of 75.
  if (in->bMainEventsRegistered) rate = in->ulFrameRate > 30 ? in->ulFrameRate : 30;
  words[SET_TemporalAAFrameThreshold] = rate - 2;
  words[SET_TemporalAAFrameDisableCount] = 1;
  words[SET_TemporalAAFrameEnableCount] = rate;
}

// Local keys whose value chooses the defaults of the key that follows them.
void vBeforeKey(ULONG* words, const SettingsInputs* in, ULONG word) {
  if (word == SET_AARM) {
    const ULONG aaf = ulReadLocal(in, "AAF", REG_VALUE_INT, 0);
    // AAF 1 to 3 become 4 to 6; anything else takes AADefaultMode. This is only the default, since
    // the AARM key is read right after.
    words[SET_AARM] = (aaf >= 1 && aaf <= 3) ? aaf + 3 : words[SET_AADefaultMode];
  } else if (word == SET_ATMAlphaSharpenScale) {
    static constexpr FLOAT kAtm[4][2] = {{1.1f, 0.55f}, {1.4f, 0.7f}, {1.7f, 0.85f}, {2.0f, 1.0f}};
    // A missing key reads as the largest ULONG and fails the test below, so both words keep their
    // defaults. ATMS 1 sets the scale to 1.4 and the bias to 0.7.
    const ULONG atms = ulReadLocal(in, "ATMS", REG_VALUE_INT, static_cast<ULONG>(-1));
    if (atms < 4) {
      vSetSettingFloat(words, SET_ATMAlphaSharpenScale, kAtm[atms][0]);
      vSetSettingFloat(words, SET_ATMAlphaSharpenBias, kAtm[atms][1]);
    }
  }
}

void vAfterKey(ULONG* words, const SettingsInputs* in, ULONG word) {
  switch (word) {
    case SET_FlipQueueSize:
      words[word] = ulClamp(words[word], 2, 10);
      break;
    case SET_VSync:
      if (words[word] == 2) words[word] = 3;
      break;
    case SET_TextureLOD:
      vApplyTextureLod(words, in);
      break;
    case SET_AGPEnable:
      if (words[word] == 2) words[SET_VBMemLoader] = static_cast<ULONG>(-1);
      break;
    case SET_Orrin:
      if (words[word] == 0) words[SET_VBLockOpt] = 0;
      break;
    case SET_TemporalAAMultiplier:
      vApplyTemporalAa(words, in);
      break;
    case SET_Dozeplan:
      if (words[word] >= 3) words[word] = 1;
      break;
    case SET_ForceMagFilter:
    case SET_ForceMinFilter:
    case SET_ForceMipFilter:
      if (words[word] >= 7) words[word] = 0;
      break;
    case SET_UserScissorHeight:
      if (!(words[SET_FastZClearEnabled] && words[SET_ZMaskEnable])) words[SET_ZCompressionMode] = 0;
      if (!words[SET_CMaskEnable]) words[SET_FastColorClear] = 0;
      break;
    case SET_CCTexDetect:
      if ((words[SET_OemTweak] & 0x1) || words[word] >= 4) words[word] = 0;
      break;
    case SET_CFAACaps:
      if (words[SET_DisableSurfTiling]) {
        // Clears a whole range of words, so it depends on the tiling settings being numbered
        // together.
        for (ULONG w = SET_LocalTextureTiling; w <= SET_InternalSurfTiling; ++w) words[w] = 0;
      }
      if (!words[SET_TCLEnable]) words[SET_PureDevice] = 0;
      if (!words[SET_AGPEnable]) words[SET_AGPTexture] = words[SET_MaxAgpVb] = 0;
      // Drops bits 2 and 3 and keeps the rest: 0xF becomes 0x3.
      if (words[SET_OemTweak] & 0x2) words[SET_SoftVAPEnable] &= ~0xCu;
      if (words[SET_OemTweak] & 0x4) words[SET_iboBits] = 0;
      break;
    default:
      break;
  }
}

// Keys read only when another key allows it.
bool bKeyGated(const ULONG* words, ULONG word) {
  // A gated key is not read and its word keeps the default. The display keys need DisplayEnable to
  // be exactly 1, while the scissor keys accept any nonzero UserScissorEnable.
  if (word == SET_DisplayColor || word == SET_DisplayStartX || word == SET_DisplayStartY) {
    return words[SET_DisplayEnable] != 1;
  }
  if (word >= SET_UserScissorStartX && word <= SET_UserScissorHeight) return !words[SET_UserScissorEnable];
  return false;
}

}  // namespace

const SettingRow* pSettingRows(ULONG* count) {
  if (count) *count = kRowCount;
  return kRows;
}

const SettingRow* pSettingRowByKey(PCSTR key) {
  if (!key) return nullptr;
  for (const SettingRow& row : kRows) {
    if (row.pszKey && std::strcmp(row.pszKey, key) == 0) return &row;
  }
  return nullptr;
}

// Base 10 only: "1" and "-1" give 1, while "0x1" and "true" give 0 because parsing stops at the
// first character that is not a digit.
ULONG ulParseRegBool(const char* text, ULONG chars) {
  BoundedText t(text, chars);
  return std::strtol(t.text, nullptr, 10) != 0 ? 1 : 0;
}

// Base 0 lets the prefix choose: "0x10" is 16, "010" is octal 8 and "10" is ten. Text with no
// number gives 0.
ULONG ulParseRegInteger(const char* text, ULONG chars) {
  BoundedText t(text, chars);
  return static_cast<ULONG>(std::strtoul(t.text, nullptr, 0));
}

FLOAT fParseRegFloat(const char* text, ULONG chars) {
  BoundedText t(text, chars);
  return std::strtof(t.text, nullptr);
}

BOOL bSettingsReadValue(const SettingsInputs* in, PCSTR key, ULONG kind, PVOID out) {
  if (!in || !in->pfnRead || !key) return FALSE;
  char text[kValueChars] = {};
  if (!in->pfnRead(in->pvReadContext, key, text, sizeof(text))) {
    // A failed read gets one more try, with the buffer cleared of whatever the first one may have
    // left.
    std::memset(text, 0, sizeof(text));
    if (!in->pfnRead(in->pvReadContext, key, text, sizeof(text))) return FALSE;
  }
  // A null out turns the call into a test of whether the key exists.
  if (!out) return TRUE;
  switch (kind) {
    case REG_VALUE_BOOL:
      *static_cast<ULONG*>(out) = ulParseRegBool(text, sizeof(text));
      break;
    case REG_VALUE_INT:
      *static_cast<ULONG*>(out) = ulParseRegInteger(text, sizeof(text));
      break;
    case REG_VALUE_FLOAT:
      *static_cast<FLOAT*>(out) = fParseRegFloat(text, sizeof(text));
      break;
    default:
      break;
  }
  return TRUE;
}

void vSettingsDefaults(ULONG* words, const SettingsInputs* in) {
  for (const SettingRow& row : kRows) {
    // An alias row carries a default of 0 and would wipe out the default of the word it shares.
    if (row.kind == ROW_ALIAS) continue;
    words[row.ulWord] = row.ulDefault;
    if (row.kind == ROW_INT64) words[row.ulWord + 1] = 0;
  }
  const ULONG caps = in->ulCapsWord2;
  const ULONGLONG mem = in->ullLocalMemSize;
  ULONG agp = 2;
  // Without 0x1 or 0x80 the result is 0. With one of them it is 1 if 0x2 or 0x100 is set too,
  // otherwise 2: caps 0x3 gives 1 and 0x81 gives 2.
  if (!(caps & (0x1 | 0x80))) {
    agp = 0;
  } else if (caps & (0x2 | 0x100)) {
    agp = 1;
  }
  words[SET_AGPEnable] = agp;
  words[SET_GemelSuperAAHw] = (in->ulSuperAaCaps >> 4) & 1;
  words[SET_GemelFrameSkipInterval] = (in->ulChipRefClock & 0xFFFF) * 10000 / 120;
  // 1 MB buffers need at least 64 MB of local memory and an AGP value of 1; otherwise the size is
  // 64 KB.
  words[SET_DefaultVBSize] = (mem >= 0x4000000 && agp == 1) ? 0x100000 : 0x10000;
  // Exactly 256 MB leaves this at 21, as the test is strict; anything above gives 85. VBLockOpt
  // below does accept exactly 256 MB.
  words[SET_VBMemLoader] = 21 | (mem > 0x10000000 ? 0x40 : 0);
  words[SET_MaxLocalVb] = static_cast<ULONG>(mem);
  words[SET_MaxLocalVbHigh] = static_cast<ULONG>(mem >> 32);
  words[SET_VBMemCopyUseHostBlt] = agp == 1 ? 1 : 0;
  words[SET_VBLockOpt] = ((caps & 0x40) && mem >= 0x10000000) ? 0x10070001 : 0;
}

void vSettingsReadEarly(ULONG* words, const SettingsInputs* in) { bReadKey(words, in, SET_QuixExtAPMode); }

// SorrelAI 1 lets TextureOPT pick the preset, so TextureOPT 2 gives 0x5017, 3 and 2. SorrelAI 2
// uses one fixed preset, and other values leave all three at zero.
void vSettingsDeriveTexOpt(ULONG* words) {
  ULONG tc = 0, aniso = 0, tri = 0;
  if (words[SET_SorrelAI] == 1) {
    switch (words[SET_TextureOPT]) {
      case 1: tc = 0x5007, aniso = 1, tri = 1; break;
      case 2: tc = 0x5017, aniso = 3, tri = 2; break;
      case 3: tc = 0x5027, aniso = 4, tri = 3; break;
      default: tc = 1; break;
    }
  } else if (words[SET_SorrelAI] == 2) {
    tc = 0x5017, aniso = 4, tri = 2;
  }
  words[SET_tcflag] = tc;
  words[SET_AnisotropyOptimise] = aniso;
  words[SET_TrilinearOptimise] = tri;
}

void vSettingsReadCommon(ULONG* words, SettingsInputs* in) {
  // Must be taken before vReadMgpuKeys lowers the count, as that routine uses it as the fallback
  // for GemelActiveVPUS.
  in->ulSavedGpuCount = in->ulGpuCount;
  for (const SettingRow& row : kRows) {
    const ULONG word = row.ulWord;
    if (bInMgpuGroup(word)) {
      // The whole group is read at this one row, with SorrelAI and Orrin as the walk has left them
      // so far. The kind test keeps an alias of the same word from starting it again.
      if (word == SET_GemelMode && row.kind == ROW_INT) vReadMgpuKeys(words, in);
      continue;
    }
    if (!row.pszKey || bTexOptKey(word) || bKeyGated(words, word)) {
      // The compression and fast clear rules hang on this row but do not concern the scissor, so
      // they must run even when the scissor keys are gated.
      if (word == SET_UserScissorHeight) vAfterKey(words, in, word);
      continue;
    }
    vBeforeKey(words, in, word);
    bReadRow(words, in, row);
    // The rules hold for the value the key leaves, read or default; an alias only overwrites.
    if (row.kind != ROW_ALIAS) vAfterKey(words, in, word);
  }
  words[SET_tcflag] = words[SET_TrilinearOptimise] = words[SET_AnisotropyOptimise] = 0;
  bReadKey(words, in, SET_TextureOPT);
  // The presets go in before the single keys are read, so that an explicit key wins over its
  // preset.
  vSettingsDeriveTexOpt(words);
  bReadKey(words, in, SET_AnisotropyOptimise);
  bReadKey(words, in, SET_TrilinearOptimise);
  bReadKey(words, in, SET_AnalyseTDis);
  // Runs after both keys were read and so overrides them. tcflag is read last and is not affected.
  if (words[SET_AnalyseTDis]) {
    words[SET_TrilinearOptimise] = words[SET_AnisotropyOptimise] = 0;
  }
  bReadKey(words, in, SET_tcflag);
}

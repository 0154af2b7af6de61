/*
 * Checks how registry text becomes numbers and how a settings record, an array of words, is filled
 * from it. The SettingsRecord fixture feeds a map to the reader through Registry::read, and
 * build() runs defaults, early keys and common keys in that order over the same words. Later
 * passes see and may overwrite what earlier ones stored, so many tests are about which write wins.
 * SettingsInputs is changed by the reading too, for example its GPU count, so tests that build
 * more than once set the affected fields again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/settings.h"

namespace {

// ---- value text ----

struct IntCase {
  const char* text;
  ULONG value;
};

// A 0x prefix selects hexadecimal and a leading zero octal, so "010" is 8, and "08" stops at the 8
// and gives 0. Parsing ends at the first character that does not fit, and text without digits
// gives 0. "-1" wraps to all ones.
TEST(SettingsParse, IntegersTakeTheirBaseFromTheText) {
  const IntCase cases[] = {
      {"0", 0},          {"42", 42},           {"0x10", 16},         {"0X1f", 31},    {"010", 8},
      {"08", 0},         {"-1", 0xFFFFFFFF},   {"  7", 7},           {"12abc", 12},   {"abc", 0},
      {"", 0},           {"True", 0},          {"0x", 0},            {"4294967295", 0xFFFFFFFF},
      {"0x40000007", 0x40000007},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(ulParseRegInteger(c.text, 32), c.value) << '"' << c.text << '"';
  }
}

TEST(SettingsParse, BooleansAreTheDecimalValueNonZero) {
  // Decimal only: "0x1" stops at the x and counts as 0, unlike in the integer parser. Words such
  // as "True" have no digits and are also false.
  const IntCase cases[] = {{"1", 1}, {"0", 0}, {"2", 1}, {"-1", 1}, {"True", 0}, {"yes", 0}, {"0x1", 0}, {"", 0}};
  for (const IntCase& c : cases) EXPECT_EQ(ulParseRegBool(c.text, 32), c.value) << '"' << c.text << '"';
}

TEST(SettingsParse, Floats) {
  const struct {
    const char* text;
    FLOAT value;
  } cases[] = {{"1.4", 1.4f}, {"-0.25", -0.25f}, {"2", 2.0f}, {"abc", 0.0f}, {"1e-1", 0.1f}, {"", 0.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(fParseRegFloat(c.text, 32), c.value) << '"' << c.text << '"';
}

TEST(SettingsParse, TextThatFillsItsBufferIsCutAtTheBuffer) {
  char text[32];
  std::memset(text, '1', sizeof(text));  // no terminator
  // Sentinel digits after the buffer must not be parsed.
  char guarded[40];
  std::memcpy(guarded, text, sizeof(text));
  std::memset(guarded + 32, '9', 8);
  // The second argument is the buffer length and the only thing that ends the parse here, as the
  // text has no terminator: three characters of ones give 111.
  EXPECT_EQ(ulParseRegInteger(guarded, 3), 111u);
  EXPECT_FLOAT_EQ(fParseRegFloat(guarded, 4), 1111.0f);
  EXPECT_EQ(ulParseRegBool(guarded, 1), 1u);
}

// ---- the record ----

struct Registry {
  std::map<std::string, std::string> values;
  std::vector<std::string> asked;
  static BOOL read(void* ctx, PCSTR key, char* text, ULONG chars) {
    auto* r = static_cast<Registry*>(ctx);
    r->asked.emplace_back(key);
    auto it = r->values.find(key);
    // A missing key returns before the buffer is touched, and the reader then keeps the default.
    if (it == r->values.end()) return FALSE;
    // As the display driver's escape delivers it: at most `chars` bytes, terminated only when it fits.
    std::memset(text, 0, chars);
    std::memcpy(text, it->second.data(), it->second.size() < chars ? it->second.size() : chars);
    return TRUE;
  }
};

class SettingsRecord : public ::testing::Test {
 protected:
  Registry reg;
  SettingsInputs in{};
  // The fill is a value no setting is expected to have, so a word that no pass wrote stays
  // recognisable.
  std::vector<ULONG> words = std::vector<ULONG>(SET_CommonWords, 0xCDCDCDCD);

  void SetUp() override {
    in.pfnRead = &Registry::read;
    in.pvReadContext = &reg;
    // The machine most tests start from: a single GPU, 256 MiB of local memory and two capability
    // bits set. Tests change single fields before they build.
    in.ulCapsWord2 = 0x3;
    in.ullLocalMemSize = 0x10000000;
    in.ulGpuCount = 1;
  }
  void build() {
    // The defaults must come first, because they would otherwise write over the values the two
    // reading passes store.
    vSettingsDefaults(words.data(), &in);
    vSettingsReadEarly(words.data(), &in);
    vSettingsReadCommon(words.data(), &in);
  }
  ULONG operator[](ULONG w) const { return words[w]; }
};

// Guards the table against gaps and doubled words when rows are added. Word 0 is left out because
// it holds the size, which the caller sets.
TEST_F(SettingsRecord, TableRowsCoverEveryWordOnce) {
  ULONG count = 0;
  const SettingRow* rows = pSettingRows(&count);
  std::vector<int> seen(SET_CommonWords, 0);
  for (ULONG i = 0; i < count; ++i) {
    // An alias is a second key for a word that already has its own row, so counting it would show
    // the word twice.
    if (rows[i].kind == ROW_ALIAS) continue;
    seen[rows[i].ulWord]++;
    // A 64-bit row fills two words, its own and the next.
    if (rows[i].kind == ROW_INT64) seen[rows[i].ulWord + 1]++;
  }
  for (ULONG w = 1; w < SET_CommonWords; ++w) EXPECT_EQ(seen[w], 1) << "word " << w;
  EXPECT_EQ(SET_CommonWords * 4, 1488u);
}

TEST_F(SettingsRecord, DefaultsWithAnEmptyRegistry) {
  build();
  EXPECT_EQ(words[SET_FlipQueueSize], 3u);
  EXPECT_EQ(words[SET_ZCompressionMode], 0x40000007u);
  EXPECT_EQ(words[SET_DisplayColor], 0xFFFFFFFFu);
  EXPECT_EQ(words[SET_TilingWord3], 32u);
  EXPECT_EQ(words[SET_StateValidateWord15], 16u);
  EXPECT_EQ(words[SET_AllocMaxCached], 256u);
  EXPECT_FLOAT_EQ(fSettingWord(words.data(), SET_ATMAlphaSharpenScale), 1.4f);
  EXPECT_FLOAT_EQ(fSettingWord(words.data(), SET_ATMAlphaSharpenBias), 0.7f);
  EXPECT_EQ(words[SET_AARM], 2u);
  EXPECT_EQ(words[SET_TemporalAAFrameThreshold], 58u);
  EXPECT_EQ(words[SET_TemporalAAFrameEnableCount], 60u);
  // Single GPU, no SCCF: the multi-GPU mode is off.
  EXPECT_EQ(words[SET_GemelMode], 0u);
  EXPECT_EQ(words[SET_GemelLinkUsable], 0u);
  // SorrelAI 1 with TextureOPT 0.
  EXPECT_EQ(words[SET_tcflag], 1u);
  EXPECT_EQ(words[0], 0xCDCDCDCDu) << "the size word is the caller's";
}

// Each row sets one key and shows the rule applied to it as it is read. FlipQueueSize is held
// between 2 and 10, so "junk" parses to 0 and ends as 2. "0100" is octal and gives 64.
// Out-of-range filter and detect values fall back to 0, and Dozeplan to 1. Some keys act on
// another word, as ZMaskEnable does on the compression mode.
TEST_F(SettingsRecord, ValuesReadByKindAndRulesAppliedWhileReading) {
  const struct {
    const char* key;
    const char* text;
    ULONG word;
    ULONG expect;
  } cases[] = {
      {"FlipQueueSize", "1", SET_FlipQueueSize, 2},
      {"FlipQueueSize", "12", SET_FlipQueueSize, 10},
      {"FlipQueueSize", "0x5", SET_FlipQueueSize, 5},
      {"FlipQueueSize", "junk", SET_FlipQueueSize, 2},
      {"BltQueueSync", "True", SET_BltQueueSync, 0},
      {"BltQueueSync", "7", SET_BltQueueSync, 1},
      {"SleepInUS", "0100", SET_SleepInUS, 64},
      {"VSync", "2", SET_VSync, 3},
      {"Dozeplan", "5", SET_Dozeplan, 1},
      {"Dozeplan", "2", SET_Dozeplan, 2},
      {"ForceMinFilter", "7", SET_ForceMinFilter, 0},
      {"ForceMinFilter", "6", SET_ForceMinFilter, 6},
      {"CCTexDetect", "4", SET_CCTexDetect, 0},
      {"CCTexDetect", "3", SET_CCTexDetect, 3},
      {"AAF", "2", SET_AARM, 5},
      {"AAF", "9", SET_AARM, 2},
      {"DisplayColor", "5", SET_DisplayColor, 0xFFFFFFFF},  // not read without DisplayEnable 1
      {"UserScissorWidth", "5", SET_UserScissorWidth, 0},
      {"ZMaskEnable", "0", SET_ZCompressionMode, 0},
      {"CMaskEnable", "0", SET_FastColorClear, 0},
      {"TCLEnable", "0", SET_PureDevice, 0},
      {"AGPEnable", "0", SET_MaxAgpVb, 0},
      {"AGPEnable", "2", SET_VBMemLoader, 0xFFFFFFFF},
      {"Gemel2StepP2PBuffer_H", "48", SET_Gemel2StepP2PBuffer_H2, 32},  // single GPU: not read
  };
  for (const auto& c : cases) {
    reg.values = {{c.key, c.text}};
    words.assign(SET_CommonWords, 0);
    // Reading can change the GPU count, so every row starts again from one GPU.
    in.ulGpuCount = 1;
    build();
    EXPECT_EQ(words[c.word], c.expect) << c.key << " = \"" << c.text << '"';
  }
}

// The map is sorted by name, so the order that decides here is the one in which the reader asks
// for its keys. AGPEnable 2 first sets VBMemLoader to all ones, and the later VBMemLoader key
// replaces that with 7. The same holds for AAF and AARM, and for ATMS and the sharpen bias.
TEST_F(SettingsRecord, LaterKeysWinOverRules) {
  reg.values = {{"AGPEnable", "2"}, {"VBMemLoader", "7"}, {"VSync", "2"}, {"VSyncControl", "2"},
                {"AAF", "1"},       {"AARM", "9"},        {"ATMS", "0"},  {"ATMAlphaSharpenBias", "0.5"}};
  build();
  EXPECT_EQ(words[SET_VBMemLoader], 7u);
  EXPECT_EQ(words[SET_VSync], 2u) << "VSyncControl overwrites without the VSync rule";
  EXPECT_EQ(words[SET_AARM], 9u);
  EXPECT_FLOAT_EQ(fSettingWord(words.data(), SET_ATMAlphaSharpenScale), 1.1f);
  EXPECT_FLOAT_EQ(fSettingWord(words.data(), SET_ATMAlphaSharpenBias), 0.5f);
}

TEST_F(SettingsRecord, GatedKeysReadWhenAllowed) {
  // The colour and the scissor width are asked for only after their enable keys have been read as
  // 1; without those, both keep their defaults.
  reg.values = {{"DisplayEnable", "1"}, {"DisplayColor", "0x00FF00"}, {"UserScissorEnable", "1"},
                {"UserScissorWidth", "640"}};
  build();
  EXPECT_EQ(words[SET_DisplayColor], 0xFF00u);
  EXPECT_EQ(words[SET_UserScissorWidth], 640u);
}

TEST_F(SettingsRecord, DisableSurfTilingClearsExplicitTilingKeys) {
  reg.values = {{"DisableSurfTiling", "1"}, {"PrimaryTiling", "1"}, {"AGPTextureTiling", "1"}};
  build();
  // Relies on the tiling words being neighbours in the enumeration, from the first to the last
  // named here. A word moved out of that range would no longer be checked.
  for (ULONG w = SET_LocalTextureTiling; w <= SET_InternalSurfTiling; ++w) EXPECT_EQ(words[w], 0u) << w;
  EXPECT_EQ(words[SET_EnableFastVSBlt], 1u);
}

TEST_F(SettingsRecord, MaxLocalVbIsMegabytesOverTheWholeField) {
  in.ullLocalMemSize = 0x100000000ull;  // 4 GiB: the default has a high half
  vSettingsDefaults(words.data(), &in);
  EXPECT_EQ(ullSettingMaxLocalVb(words.data()), 0x100000000ull);
  // The key is in megabytes: 512 << 20 is 0x20000000. The 4 GiB default has a 1 in its high word,
  // so both words must be written or the old high half would remain.
  reg.values = {{"MaxLocalVb", "512"}};
  build();
  EXPECT_EQ(ullSettingMaxLocalVb(words.data()), 0x20000000ull);
  // 8192 << 20 is 0x200000000, which needs more than 32 bits, so the multiplication has to be done
  // in 64.
  reg.values = {{"MaxLocalVb", "8192"}};
  build();
  EXPECT_EQ(ullSettingMaxLocalVb(words.data()), 0x200000000ull);
}

// Runs the defaults pass alone, since the later passes alter some of these words. Capability bit
// 0x1 by itself gives AGPEnable 2, and the rows that add 0x2 or 0x100 give 1. The last two rows
// differ by a single byte of memory: only above 256 MiB does the loader word gain 0x40.
TEST_F(SettingsRecord, DerivedDefaultsFollowCapabilitiesAndMemory) {
  const struct {
    ULONG caps;
    ULONGLONG mem;
    ULONG agp, defaultVb, loader, lockOptBeforeOrrin;
  } cases[] = {
      {0x0, 0x4000000, 0, 0x10000, 21, 0},
      {0x1, 0x4000000, 2, 0x10000, 21, 0},
      {0x81, 0x4000000, 2, 0x10000, 21, 0},
      {0x3, 0x4000000, 1, 0x100000, 21, 0},
      {0x101, 0x2000000, 1, 0x10000, 21, 0},
      {0x43, 0x10000000, 1, 0x100000, 21, 0x10070001},
      {0x43, 0x10000001, 1, 0x100000, 21 | 0x40, 0x10070001},
  };
  for (const auto& c : cases) {
    in.ulCapsWord2 = c.caps;
    in.ullLocalMemSize = c.mem;
    vSettingsDefaults(words.data(), &in);
    EXPECT_EQ(words[SET_AGPEnable], c.agp) << std::hex << c.caps;
    EXPECT_EQ(words[SET_DefaultVBSize], c.defaultVb) << std::hex << c.caps;
    EXPECT_EQ(words[SET_VBMemLoader], c.loader) << std::hex << c.mem;
    EXPECT_EQ(words[SET_VBLockOpt], c.lockOptBeforeOrrin) << std::hex << c.caps;
    EXPECT_EQ(words[SET_VBMemCopyUseHostBlt], c.agp == 1 ? 1u : 0u);
  }
  in.ulSuperAaCaps = 0x10;
  // The upper half is there to be masked off: 2700 * 10000 / 120 = 225000.
  in.ulChipRefClock = 0x10000 | 2700;  // only the low 16 bits count
  vSettingsDefaults(words.data(), &in);
  EXPECT_EQ(words[SET_GemelSuperAAHw], 1u);
  EXPECT_EQ(words[SET_GemelFrameSkipInterval], 2700u * 10000 / 120);
}

// The defaults already hold the lock options for these capabilities. The reading passes clear them
// unless Orrin is on, so the final value depends on both.
TEST_F(SettingsRecord, OrrinOffClearsVbLockOpt) {
  in.ulCapsWord2 = 0x43;
  build();
  EXPECT_EQ(words[SET_VBLockOpt], 0u);
  reg.values = {{"Orrin", "1"}};
  build();
  EXPECT_EQ(words[SET_VBLockOpt], 0x10070001u);
}

// TextureLOD 2 adds 0.5 to the adjustments after their own keys are read: LODAdj03 becomes 1.0 +
// 0.5, and the words without a key 0 + 0.5. The 0.1 of LODAdj does not show in them.
TEST_F(SettingsRecord, TextureLodBiasesEveryAdjustment) {
  reg.values = {{"TextureLOD", "2"}, {"LODAdj", "0.1"}, {"LODAdj03", "1.0"}};
  build();
  EXPECT_EQ(words[SET_TexLevelDiscard], 4u);
  EXPECT_NEAR(fSettingWord(words.data(), SET_LODAdj00), 0.5f, 1e-6);
  EXPECT_NEAR(fSettingWord(words.data(), SET_LODAdj03), 1.5f, 1e-6);
  EXPECT_NEAR(fSettingWord(words.data(), SET_LODAdj15), 0.5f, 1e-6);
}

// Without the AntiAlias key the multiplier falls back to 1 and VSync stays as it was. Once
// accepted, it also moves VSync to 3.
TEST_F(SettingsRecord, TemporalAaNeedsForcedAntiAliasing) {
  reg.values = {{"TemporalAAMultiplier", "2"}};
  build();
  EXPECT_EQ(words[SET_TemporalAAMultiplier], 1u);
  EXPECT_EQ(words[SET_VSync], 1u);
  reg.values = {{"TemporalAAMultiplier", "2"}, {"AntiAlias", "2"}};
  in.bMainEventsRegistered = TRUE;
  in.ulFrameRate = 20;  // up to 30 counts as 30
  build();
  EXPECT_EQ(words[SET_TemporalAAMultiplier], 2u);
  EXPECT_EQ(words[SET_VSync], 3u);
  // The threshold is two below the enable count: 30 - 2 here, 75 - 2 further down and 60 - 2 by
  // default.
  EXPECT_EQ(words[SET_TemporalAAFrameThreshold], 28u);
  EXPECT_EQ(words[SET_TemporalAAFrameEnableCount], 30u);
  in.ulFrameRate = 75;
  build();
  EXPECT_EQ(words[SET_TemporalAAFrameThreshold], 73u);
  in.bMainEventsRegistered = FALSE;
  build();
  EXPECT_EQ(words[SET_TemporalAAFrameEnableCount], 60u) << "60 without the main display events";
}

// TextureOPT picks the row while SorrelAI is 1. SorrelAI 2 gives strong settings even with
// TextureOPT 0, and SorrelAI 0 turns everything off whatever TextureOPT says.
TEST_F(SettingsRecord, TextureOptimisationTable) {
  const struct {
    const char* sorrel;
    const char* opt;
    ULONG tc, aniso, tri;
  } cases[] = {
      {"1", "1", 0x5007, 1, 1}, {"1", "2", 0x5017, 3, 2}, {"1", "3", 0x5027, 4, 3}, {"1", "0", 1, 0, 0},
      {"2", "0", 0x5017, 4, 2}, {"0", "3", 0, 0, 0},
  };
  for (const auto& c : cases) {
    reg.values = {{"SorrelAI", c.sorrel}, {"TextureOPT", c.opt}};
    build();
    EXPECT_EQ(words[SET_tcflag], c.tc) << c.sorrel << "/" << c.opt;
    EXPECT_EQ(words[SET_AnisotropyOptimise], c.aniso) << c.sorrel << "/" << c.opt;
    EXPECT_EQ(words[SET_TrilinearOptimise], c.tri) << c.sorrel << "/" << c.opt;
  }
  // AnalyseTDis clears both optimisation words after the table has set them, while an explicit
  // tcflag replaces the value from the table.
  reg.values = {{"TextureOPT", "2"}, {"AnalyseTDis", "1"}, {"tcflag", "9"}};
  build();
  EXPECT_EQ(words[SET_TrilinearOptimise], 0u);
  EXPECT_EQ(words[SET_AnisotropyOptimise], 0u);
  EXPECT_EQ(words[SET_tcflag], 9u);
}

// ---- multi-GPU keys ----

TEST_F(SettingsRecord, GemelChoosesTheModeAndAnExplicitModeWins) {
  in.ulGpuCount = 2;
  reg.values = {{"Gemel", "3"}};
  build();
  // Gemel is a shorthand that sets several words at once: 3 selects mode 4, turns on the 2x
  // supersampling word and clears MaxLocalPVS.
  EXPECT_EQ(words[SET_GemelMode], 4u);
  EXPECT_EQ(words[SET_GemelSuperAA2XSS], 1u);
  EXPECT_EQ(words[SET_MaxLocalPVS], 0u);
  // Set again because the previous build works on the same inputs and may change the count.
  in.ulGpuCount = 2;
  reg.values = {{"Gemel", "3"}, {"GemelMode", "7"}, {"GemelSuperAA2XSS", "0"}};
  build();
  // Keys read after Gemel replace single words of its choice, so a user can start from the
  // shorthand and still override a part of it.
  EXPECT_EQ(words[SET_GemelMode], 7u);
  EXPECT_EQ(words[SET_GemelSuperAA2XSS], 0u);
}

// Values out of range are not all treated alike: a queue size of 1 is raised to 2, whereas a skip
// of 3 and a split of 100 are dropped to 0. A split of 40 is accepted as it is.
TEST_F(SettingsRecord, GemelRestAppliesItsClampsAndSplits) {
  in.ulGpuCount = 2;
  reg.values = {{"GemelAFRFlipQueueSize", "1"}, {"GemelAFRSkip", "3"}, {"GemelSplitTexture_X", "100"},
                {"GemelSplitTexture_Y", "40"},  {"GemelSplitThreshold_W", "16"}, {"Gemel2StepP2PBuffer_H", "48"}};
  build();
  EXPECT_EQ(words[SET_GemelAFRFlipQueueSize], 2u);
  EXPECT_EQ(words[SET_GemelAFRSkip], 0u);
  EXPECT_EQ(words[SET_GemelSplitTextureX], 0u);
  EXPECT_EQ(words[SET_GemelSplitTextureY], 40u);
  EXPECT_EQ(words[SET_GemelSplitThresholdW], 16u);
  EXPECT_EQ(words[SET_Gemel2StepP2PBuffer_H], 48u);
  // With two GPUs one key fills both buffer heights; with one GPU it is not read and the second
  // keeps 32.
  EXPECT_EQ(words[SET_Gemel2StepP2PBuffer_H2], 48u);
}

TEST_F(SettingsRecord, FewerActiveGpusDropTheLink) {
  in.ulGpuCount = 2;
  in.lLinkWord = 3;
  in.ulLinkMask = 3;
  reg.values = {{"GemelActiveVPUS", "0"}};
  build();
  // A request for 0 active GPUs leaves one, never none. The original count is saved first, and the
  // link word and mask are reset because a single GPU has no partner.
  EXPECT_EQ(in.ulGpuCount, 1u);
  EXPECT_EQ(in.lLinkWord, -1);
  EXPECT_EQ(in.ulLinkMask, 0u);
  EXPECT_EQ(in.ulSavedGpuCount, 2u);
  EXPECT_EQ(words[SET_GemelMode], 0u);
}

TEST_F(SettingsRecord, SccfClearsTheLinkWords) {
  in.ulGpuCount = 2;
  // This bit would make the defaults switch on GemelSuperAAHw, so the zero below proves that SCCF
  // cleared it.
  in.ulSuperAaCaps = 0x10;
  reg.values = {{"GemelSCCF", "1"}};
  build();
  EXPECT_EQ(words[SET_GemelMode], 100u);
  EXPECT_EQ(words[SET_GemelLinkUsable], 0u);
  EXPECT_EQ(words[SET_GemelSuperAAHw], 0u);
  EXPECT_EQ(words[SET_GemelP2PEnable], 0u);
  EXPECT_EQ(words[SET_GemelWaitSemaphoreEnable], 0u);
}

TEST_F(SettingsRecord, MallocModeInSoloKeepsTheModeApart) {
  in.ulMemMgrFlags[1] = 0x800000;
  reg.values = {{"GemelMallocModeInSolo", "1"}, {"GemelMode", "100"}};
  vSettingsDefaults(words.data(), &in);
  // Written between the two passes, so the common pass finds Orrin on although no key sets it. The
  // early pass is left out here.
  words[SET_Orrin] = 1;  // as a family slot may set it
  vSettingsReadCommon(words.data(), &in);
  EXPECT_EQ(words[SET_GemelModeSecond], 0u);
  EXPECT_EQ(words[SET_GemelMode], 0u);
  // The mode words stay 0 although the registry asks for mode 100, yet the effects of the malloc
  // mode are applied: MaxLocalPVS is cleared and the tiled layout mode is set in the inputs.
  EXPECT_EQ(words[SET_MaxLocalPVS], 0u);
  EXPECT_EQ(in.ulTiledLayoutMode, 1u);
}

TEST_F(SettingsRecord, AFailedReadIsTriedOnceMoreAndKindsStoreOnlyTheirType) {
  struct Flaky {
    int calls = 0;
    static BOOL read(void* ctx, PCSTR, char* text, ULONG) {
      auto* f = static_cast<Flaky*>(ctx);
      // Fails on the first call only, so a reader that gave up at once would return FALSE and
      // leave the output at 5.
      if (++f->calls == 1) return FALSE;
      std::strcpy(text, "0x20");
      return TRUE;
    }
  } flaky;
  SettingsInputs fin{};
  fin.pfnRead = &Flaky::read;
  fin.pvReadContext = &flaky;
  ULONG out = 5;
  EXPECT_TRUE(bSettingsReadValue(&fin, "K", REG_VALUE_INT, &out));
  EXPECT_EQ(out, 0x20u);
  EXPECT_EQ(flaky.calls, 2);
  out = 5;
  // A kind that is not known still reports that the text was read, but stores nothing, so TRUE
  // alone does not promise a new value.
  EXPECT_TRUE(bSettingsReadValue(&fin, "K", 9, &out));
  EXPECT_EQ(out, 5u);
  // Uses the empty map of the fixture: both attempts fail and the output keeps its old value,
  // which is what lets defaults survive.
  EXPECT_FALSE(bSettingsReadValue(&in, "Missing", REG_VALUE_INT, &out));
  EXPECT_EQ(out, 5u);
}

TEST_F(SettingsRecord, AValueOf31CharactersArrivesWholeAndLongerIsCut) {
  // 31 characters plus a terminator just fill the buffer of 32. The leading zeros select octal, in
  // which 7 is still 7.
  reg.values = {{"HwIbMaxPrims", std::string(30, '0') + "7"}};
  build();
  EXPECT_EQ(words[SET_HwIbMaxPrims], 7u);
  reg.values = {{"HwIbMaxPrims", std::string(31, '0') + "79"}};  // 33 characters: the 32nd is kept, no more
  build();
  EXPECT_EQ(words[SET_HwIbMaxPrims], 7u);
}

}  // namespace

/*
 * Selects the two program images a chip class needs and feeds them word by word into the chip's
 * loader registers. The class picks a row of the loader table, the row's numbers pick the stored
 * images, and the generation decides how many micro-engine words are written. Version numbers take
 * a separate path: they are parsed from fixed texts chosen by the chip's line, so loading another
 * image does not change them.
 */
#include "cmmqs_microcode.h"

namespace {

struct Loader {
  CmmqsChipClass chipClass;
  BYTE generation;
  BYTE me, pfp;
};

// One loader per class; both family-70 classes share the first parser program.
constexpr Loader kLoaders[CMMQS_MICROCODE_LOADERS] = {
    {CmmqsChipClass::Family70Base, 1, 1, 1},    {CmmqsChipClass::Family70Variant, 1, 2, 1},
    {CmmqsChipClass::Family71A, 1, 3, 3},       {CmmqsChipClass::Family71B, 1, 4, 4},
    {CmmqsChipClass::Family71C, 1, 5, 5},       {CmmqsChipClass::Family71D, 1, 6, 6},
    {CmmqsChipClass::Family71E, 1, 7, 7},       {CmmqsChipClass::Family75, 1, 8, 8},
    {CmmqsChipClass::Family81A, 2, 9, 9},       {CmmqsChipClass::Family81B, 2, 10, 10},
    {CmmqsChipClass::Family81C, 2, 11, 11},     {CmmqsChipClass::Family85, 2, 12, 12},
    {CmmqsChipClass::Family90A, 3, 13, 13},     {CmmqsChipClass::Family90B, 3, 14, 14},
    {CmmqsChipClass::Family90C, 3, 15, 15},     {CmmqsChipClass::Family90D, 3, 16, 16},
    {CmmqsChipClass::Family95, 3, 17, 17},      {CmmqsChipClass::Family100A, 4, 18, 18},
    {CmmqsChipClass::Family100B, 3, 19, 19},    {CmmqsChipClass::Family100C, 3, 20, 20},
    {CmmqsChipClass::Family100D, 3, 21, 21},    {CmmqsChipClass::Family100E, 4, 22, 22},
};

// Matches program and number together, since both programs use the same numbers: 3 names one
// micro-engine image and one parser image.
const CmmqsMicrocodeImage* findImage(CmmqsMicrocodeProgram program, ULONG number) {
  for (ULONG i = 0; i < g_ulCmmqsMicrocodeImageCount; ++i)
    if (g_pCmmqsMicrocodeImages[i].program == program && g_pCmmqsMicrocodeImages[i].number == number)
      return &g_pCmmqsMicrocodeImages[i];
  return nullptr;
}

void put(CmmqsChip* chip, ULONG address, ULONG value) { vCmmqsChipWriteRegister(chip, address, value); }

}  // namespace

// Fills *pair only on success. A class without a row and a row whose image is not stored both give
// false, and the loader then leaves the chip alone.
bool bCmmqsMicrocodePair(CmmqsChipClass chipClass, CmmqsMicrocodePair* pair) {
  for (const Loader& l : kLoaders) {
    if (l.chipClass != chipClass) continue;
    const CmmqsMicrocodeImage* me = findImage(CmmqsMicrocodeProgram::MicroEngine, l.me);
    const CmmqsMicrocodeImage* pfp = findImage(CmmqsMicrocodeProgram::PrefetchParser, l.pfp);
    if (!me || !pfp) return false;
    *pair = CmmqsMicrocodePair{l.generation, g_pulCmmqsMicrocodeWords + me->offset, me->dwords,
                               g_pulCmmqsMicrocodeWords + pfp->offset, pfp->dwords, l.me, l.pfp};
    return true;
  }
  return false;
}

void vCmmqsLoadMicrocode(CmmqsChip* chip) {
  CmmqsMicrocodePair pair;
  if (!bCmmqsMicrocodePair(chip->chipClass, &pair)) return;
  vCmmqsChipEnsureQuiesced(chip);
  // All words go through one data register in image order, so the address is set to 0 before the
  // first word and again after the last.
  put(chip, CMMQS_REG_PFP_ADDRESS, 0);
  for (ULONG i = 0; i < pair.pfpDwords; ++i) put(chip, CMMQS_REG_PFP_DATA, pair.pfp[i]);
  put(chip, CMMQS_REG_PFP_ADDRESS, 0);
  put(chip, CMMQS_REG_ME_ADDRESS, 0);
  // A later generation without engine words ends here, with both addresses at 0.
  if (pair.generation > 1 && pair.meDwords == 0) return;
  // Generation 1 holds whole triples; a trailing part of one is not written.
  ULONG count = pair.generation == 1 ? pair.meDwords / 3 * 3 : pair.meDwords;
  for (ULONG i = 0; i < count; ++i) put(chip, CMMQS_REG_ME_DATA, pair.me[i]);
  put(chip, CMMQS_REG_ME_ADDRESS, 0);
}

// Stops at the first character that is not a digit, so "q19_me.data.temp.uc#86" gives 86. Null
// text, no '#', or no digit right after it gives 0.
ULONG ParseVersionNumber(const char* text) {
  if (!text) return 0;
  while (*text && *text != '#') ++text;
  if (*text != '#') return 0;
  ULONG value = 0;
  for (++text; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<ULONG>(*text - '0');
  return value;
}

void vCmmqsSetMicrocodeVersions(CmmqsChip* chip) {
  static const char* const kTexts[3][2] = {
      {"microengine source revision #187", "prefetch parser source revision #93"},
      {"q19_me.data.temp.uc#86", "q19_pfp.data.temp.uc#67"},
      {"#86", "#88"},
  };
  const char* const* t = kTexts[static_cast<ULONG>(chip->line)];
  chip->meVersion = ParseVersionNumber(t[0]);
  chip->pfpVersion = ParseVersionNumber(t[1]);
}

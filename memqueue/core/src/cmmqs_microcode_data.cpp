// The microcode image set. These are placeholder images of the product's exact sizes: every word
// names its image (0x4D for a micro-engine image, 0x50 for a parser image, then the image number,
// then the word's index). A real image set replaces this file whole: the same three definitions,
// with the images back to back in the same order.
#include <array>

#include "cmmqs_microcode.h"

namespace {

using Program = CmmqsMicrocodeProgram;
constexpr Program ME = Program::MicroEngine;
constexpr Program PFP = Program::PrefetchParser;

// Dwords by generation: parser, engine (generation 1's engine program is 1792 triples).
constexpr ULONG kPfp[5] = {0, 576, 848, 1120, 2176};
constexpr ULONG kMe[5] = {0, 1792 * 3, 1360, 1376, 2176};

struct Stored {
  Program program;
  BYTE number;
  BYTE generation;
};

// Storage order: each pair engine first, parser second; family 75's pair the other way round;
// the second family-70 class has no parser image of its own.
constexpr Stored kOrder[] = {
    {ME, 1, 1},  {PFP, 1, 1},  {ME, 2, 1},  {ME, 3, 1},  {PFP, 3, 1},  {ME, 4, 1},  {PFP, 4, 1},  {ME, 5, 1},
    {PFP, 5, 1}, {ME, 6, 1},   {PFP, 6, 1}, {ME, 7, 1},  {PFP, 7, 1},  {PFP, 8, 1}, {ME, 8, 1},   {ME, 9, 2},
    {PFP, 9, 2}, {ME, 10, 2},  {PFP, 10, 2}, {ME, 11, 2}, {PFP, 11, 2}, {ME, 12, 2}, {PFP, 12, 2}, {ME, 13, 3},
    {PFP, 13, 3}, {ME, 14, 3}, {PFP, 14, 3}, {ME, 15, 3}, {PFP, 15, 3}, {ME, 16, 3}, {PFP, 16, 3}, {ME, 17, 3},
    {PFP, 17, 3}, {ME, 18, 4}, {PFP, 18, 4}, {ME, 19, 3}, {PFP, 19, 3}, {ME, 20, 3}, {PFP, 20, 3}, {ME, 21, 3},
    {PFP, 21, 3}, {ME, 22, 4}, {PFP, 22, 4},
};
constexpr ULONG kImages = sizeof kOrder / sizeof kOrder[0];
static_assert(kImages == 43);

constexpr ULONG dwordsOf(const Stored& s) { return s.program == ME ? kMe[s.generation] : kPfp[s.generation]; }

constexpr ULONG totalDwords() {
  ULONG n = 0;
  for (const Stored& s : kOrder) n += dwordsOf(s);
  return n;
}

constexpr std::array<CmmqsMicrocodeImage, kImages> makeTable() {
  std::array<CmmqsMicrocodeImage, kImages> t{};
  ULONG offset = 0;
  for (ULONG i = 0; i < kImages; ++i) {
    t[i] = CmmqsMicrocodeImage{kOrder[i].program, kOrder[i].number, offset, dwordsOf(kOrder[i])};
    offset += t[i].dwords;
  }
  return t;
}

constexpr std::array<ULONG, totalDwords()> makeWords() {
  std::array<ULONG, totalDwords()> w{};
  ULONG at = 0;
  for (const Stored& s : kOrder) {
    ULONG tag = (s.program == ME ? 0x4Du : 0x50u) << 24 | ULONG(s.number) << 16;
    for (ULONG i = 0; i < dwordsOf(s); ++i) w[at++] = tag | (i & 0xFFFF);
  }
  return w;
}

constexpr auto kTable = makeTable();
constexpr auto kWords = makeWords();

}  // namespace

// The version texts that travel with the last five pairs (not read by the loader).
const char* const g_apszCmmqsMicrocodeTexts[5][4] = {
    {"q19_me.data.temp.uc#64", "undefined", "q19_pfp.data.temp.uc#48", "undefined"},  // 100, revisions 0-19
    {"#85", "247466", "#85", "247466"},                                              // 100, 20-39
    {"#85", "247466", "#85", "247466"},                                              // 100, 40-59
    {"#85", "247466", "#85", "247466"},                                              // 100, 60-79
    {"q19_me.data.temp.uc#31", "undefined", "q19_pfp.data.temp.uc#28", "undefined"},  // 100, 80 and above
};

const ULONG g_ulCmmqsMicrocodeImageCount = kImages;
const CmmqsMicrocodeImage* const g_pCmmqsMicrocodeImages = kTable.data();
const ULONG* const g_pulCmmqsMicrocodeWords = kWords.data();

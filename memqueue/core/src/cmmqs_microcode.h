// The command processor's two microcode programs (micro engine and prefetch parser): the image
// pair of each chip class, the load through the chip's registers and the version numbers.
#pragma once
#include "cmmqs_chip.h"

// One stored image: which program, its number among that program's images, and its words.
enum class CmmqsMicrocodeProgram : BYTE { MicroEngine, PrefetchParser };
struct CmmqsMicrocodeImage {
  CmmqsMicrocodeProgram program;
  BYTE number;  // 1 .. 22
  ULONG offset;  // dwords into g_pulCmmqsMicrocodeWords
  ULONG dwords;
};
// The image set: every image back to back, and where each one starts. Supplied by the data file.
extern const ULONG* const g_pulCmmqsMicrocodeWords;
extern const CmmqsMicrocodeImage* const g_pCmmqsMicrocodeImages;
extern const ULONG g_ulCmmqsMicrocodeImageCount;
extern const char* const g_apszCmmqsMicrocodeTexts[5][4];

constexpr ULONG CMMQS_MICROCODE_LOADERS = 22;

// The pair a class loads. Generation 1 stores its micro-engine program as triples.
struct CmmqsMicrocodePair {
  ULONG generation;  // 1 .. 4
  const ULONG* me;
  ULONG meDwords;
  const ULONG* pfp;
  ULONG pfpDwords;
  ULONG meNumber, pfpNumber;
};
// False for a class that loads nothing.
bool bCmmqsMicrocodePair(CmmqsChipClass chipClass, CmmqsMicrocodePair* pair);

// The loader registers (byte addresses).
constexpr ULONG CMMQS_REG_PFP_ADDRESS = 0xC150;
constexpr ULONG CMMQS_REG_PFP_DATA = 0xC154;
constexpr ULONG CMMQS_REG_ME_ADDRESS = 0xC15C;
constexpr ULONG CMMQS_REG_ME_DATA = 0xC160;

// Quiesces the chip and writes its class's pair: the parser's program, then the engine's.
void vCmmqsLoadMicrocode(CmmqsChip* chip);

// The decimal number after the first '#' of a version text; 0 without one.
ULONG ParseVersionNumber(const char* text);
// The version texts of a chip line, and the numbers the chip keeps from them.
void vCmmqsSetMicrocodeVersions(CmmqsChip* chip);

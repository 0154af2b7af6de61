// The statistics a hardware target gathers for the program information, the declaration record's
// words, and the score the record carries.
#pragma once

#include <cstdint>

// Words of a declaration record (`exportDecls`, `outputDecls`), 14 words each.
enum DeclWord : uint32_t {
  kDeclKind = 0,
  kDeclReg,
  kDeclSecondIndex,
  kDeclComponentMask,
  kDeclInUse,
  kDeclWordF,
  kDeclFlagZero,
  kDeclWordG,
  kDeclDefaultPattern,
  kDeclWordE,
  kDeclExportSlot,
  kDeclSemanticIndex,    // four bytes, the index repeated
  kDeclComponentSelect,  // four bytes: i for a component in the mask, else 8
};

// Filled by the IR build, the pre-schedule passes and the emitter; cleared by the per-compile reset.
struct ProgramInfoStats {
  uint8_t posInput, usage18Input, posZWritten, posNotFlat, posQualified;
  int32_t posInputReg, usage18Reg;
  uint8_t usage9Input, usage21Input, usage19Input;
  int32_t usage9Reg, usage9Component, usage21Reg, usage19Reg;
  uint32_t emitterFlagA, emitterWordA, emitterWordF;
  uint32_t stackDepthB;
  uint32_t stateWordA, stateWordC;
  uint8_t usesComponent12, usesComponent13, usesSpecialComponent, memExportFallback;
  uint8_t pixelFlagA, pixelFlagB, pixelFlagC;
  uint32_t pixelExportCounter;
  uint32_t pixelStateWord;
  uint32_t cfEnd, aluEnd, fetchEnd;
  uint32_t cfEndB, aluEndB, fetchEndB;
  uint32_t memExportLo, memExportHi;
  uint32_t typeTwoWord;
  // The main program's fetch instructions and ALU groups, handed over by the emitter at its end.
  uint32_t fetchCount, aluCount;
};

// Score parameters, in order: groupCount, ratioThreshold, minFetch, minAlu, lowMargin, highMargin,
// aluPerFetch, baseLatency.
float ExportScore(const float* params, float avgWeight, uint32_t fetchCount, uint32_t aluCount, uint32_t latency);
// The weighted mean of the five level counters, 0 when they are all 0.
float AverageLevelWeight(const uint32_t* levelCounts);

// Literal classes of the inline constants: 0 for 0.0, 1 for 1.0, 2 for 1.5, 4 for any other value.
constexpr uint32_t kLiteralClassOther = 4;
// Classifies the used components (selector byte other than 4) of a four-component literal; a
// component flagged in notPlain (may be null) makes the answer false. Unused components take the
// common value and lose their flag.
bool ClassifyLiteral(uint32_t* values, uint8_t* notPlain, uint32_t selector, uint32_t* kind, uint32_t* common);

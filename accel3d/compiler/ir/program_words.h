// The graph words the program information reads: gathered while the IR is built, scheduled and
// emitted, read once when the target writes the record. Words no phase sets yet stay 0.
#pragma once

#include <cstdint>

struct IrInst;

// A resource as the records' slot words see it.
struct ProgramResourceWords {
  uint32_t usesMemoryPath;
  uint32_t slotWord;
  uint32_t kind;
  uint32_t format;
};

struct GraphProgramWords {
  uint32_t levelCounts[5] = {};  // instructions per scheduling level 1-5
  uint32_t latencyCount = 0;
  uint32_t inputCount = 0;       // pixel inputs
  IrInst* pixelInputs[3] = {};   // the special pixel inputs A, B, C
  uint32_t paramWord = 0;
  uint32_t countWord = 0;
  uint32_t pixelFlagWords[3] = {};  // A, B, C
  int32_t highestRenderTarget = -1;  // -1 to 7
  int32_t outputRegHigh = -1;
  uint32_t hsWords[9] = {};  // the type-4 declaration values A-I
  uint32_t strideTable0 = 0;
  uint32_t modeWord = 0;
  int32_t maxVertexCount = 0;
  int32_t maxEmitCount = 0;  // a geometry program's output-vertex limit
  uint32_t pixelSizeWord = 0;
  uint32_t threadWords[2] = {};
  // Thread groups and rings.
  uint32_t groupWords[6] = {};  // groupX and the five that follow it
  uint32_t dimensionWord = 0;
  uint32_t ringSize = 0;
  uint32_t ringFlags[2] = {};
  uint32_t ringKind = 0;
  uint32_t ringItemSize = 0;
  int32_t ringFixed = 0;
  uint32_t groupFlags[2] = {};
  uint32_t layoutWord = 0;
  uint32_t reservedTemps = 0;
  bool hasFetchSideEffects = false;
  bool hasAluSideEffects = false;
  ProgramResourceWords resources[12] = {};
  uint32_t secondSlotWords[3] = {};
};

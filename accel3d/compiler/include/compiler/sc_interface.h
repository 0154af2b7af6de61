// The shader compiler's interface: create, compile and destroy, with the records that the hardware
// layers and the software vertex engine fill. The compiler allocates only through the creation
// record's callbacks and takes no locks; one handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

using ScAllocateFn = void* (*)(void* userData, uint32_t byteCount);
using ScFreeFn = uint32_t (*)(void* userData, void* block);
using ScServiceFn = uint32_t (*)(void* userData, ...);
// service0: the driver's named-setting lookup (0 found, 1 not found, 3 no device).
using ScReadSettingFn = uint32_t (*)(void* userData, const char* name, uint32_t* value);

// Read only during ScCompilerCreate; 21 words.
struct ScCreateInfo {
  uint32_t callerWord0;
  uint32_t callerWord1;
  uint32_t targetKind;   // 5 to 14
  uint32_t vertexLimit;  // 0 stands for 0x3FFFFFFF
  uint32_t pixelLimit;   // likewise
  uint32_t unread5[5];
  uint32_t unread10;     // the device core writes 1
  void* userData;
  ScAllocateFn allocate;
  ScFreeFn free;
  ScReadSettingFn service0;
  ScServiceFn service1;  // may be null
  ScServiceFn service2;
  ScServiceFn service3;
  ScServiceFn service4;
  ScServiceFn service5;
  uint32_t callerWord2;
};
static_assert(sizeof(ScCreateInfo) == 21 * 4);
static_assert(offsetof(ScCreateInfo, targetKind) == 8);
static_assert(offsetof(ScCreateInfo, unread10) == 40);
static_assert(offsetof(ScCreateInfo, userData) == 44);
static_assert(offsetof(ScCreateInfo, allocate) == 48);
static_assert(offsetof(ScCreateInfo, free) == 52);
static_assert(offsetof(ScCreateInfo, service0) == 56);
static_assert(offsetof(ScCreateInfo, service5) == 76);
static_assert(offsetof(ScCreateInfo, callerWord2) == 80);

struct ScVecConstRow {
  uint32_t value[4];
};
static_assert(sizeof(ScVecConstRow) == 16);

struct ScIndexedConstRow {
  uint16_t fieldA;
  uint16_t fieldB;
  uint32_t value[4];
};
static_assert(sizeof(ScIndexedConstRow) == 20);
static_assert(offsetof(ScIndexedConstRow, value) == 4);

// Owned by the caller. Of each constant array the compiler reads entry 0 (the first constant set)
// and entry 1 (the second set) only.
struct ScCompileInput {
  const ScVecConstRow* vecConstRows[4];
  uint32_t vecConstCounts[4];
  const uint32_t* boolConstRows[4];
  uint32_t boolConstCounts[4];
  const ScIndexedConstRow* indexedConstRows[4];
  uint32_t indexedConstCounts[4];
  uint32_t targetBits[4];      // bit array read by the targets
  const struct ScShaderState* shaderState;  // read by the targets
  const uint32_t* ilTokens;
  uint32_t ilByteSize;
  uint32_t compileFlags[3];    // 72 flags, bit n of word n / 32
  // Constant slots the driver lets the shader use, one bit per slot 0-255.
  uint32_t freeBoolSlots[8];
  uint32_t freeSlotRegs[8];
  uint32_t freeIntSlots[8];
  // Number of 32-bit tokens at ilTokens: the reader never reads past it.
  uint32_t ilTokenCount;
};
static_assert(offsetof(ScCompileInput, vecConstCounts) == 16);
static_assert(offsetof(ScCompileInput, boolConstRows) == 32);
static_assert(offsetof(ScCompileInput, boolConstCounts) == 48);
static_assert(offsetof(ScCompileInput, indexedConstRows) == 64);
static_assert(offsetof(ScCompileInput, indexedConstCounts) == 80);
static_assert(offsetof(ScCompileInput, shaderState) == 112);
static_assert(offsetof(ScCompileInput, ilTokens) == 116);
static_assert(offsetof(ScCompileInput, ilByteSize) == 120);
static_assert(offsetof(ScCompileInput, compileFlags) == 124);
static_assert(offsetof(ScCompileInput, freeBoolSlots) == 136);
static_assert(offsetof(ScCompileInput, freeSlotRegs) == 168);
static_assert(offsetof(ScCompileInput, freeIntSlots) == 200);
static_assert(offsetof(ScCompileInput, ilTokenCount) == 232);
static_assert(sizeof(ScCompileInput) == 236);

// One stream-output declaration of the state record.
struct ScStreamOutDecl {
  uint32_t reg;
  uint32_t value[3];
  uint32_t stream;
};

// The driver's per-shader state record, pointed to by ScCompileInput::shaderState; read only.
struct ScShaderState {
  uint32_t flagWord;
  uint32_t valueA;
  uint32_t valueB;
  uint32_t flagA;
  uint32_t flagB;
  uint32_t interpSelect;
  uint32_t pixelInputMode;
  uint32_t exportMode;
  uint32_t exportModeB;
  uint32_t streamOutEnabled;
  uint32_t soDeclCount;
  const ScStreamOutDecl* soDecls;  // soDeclCount entries
  uint32_t soTableWord;
  uint32_t soExtraA;
  uint32_t soExtraB;
  uint32_t soExtraC;
  uint32_t streamSelectValid;
  uint32_t streamSelect;
  uint32_t gsOutputWord;
  uint32_t exportFlagWord;
  uint32_t inputBaseA;
  uint32_t inputBaseB;
  uint32_t inputBaseC;
  uint32_t maskWord;
  uint32_t hwParamA;
  uint32_t gprBudget;
  uint32_t reservedRegs;
  uint32_t hwParamB;
  uint32_t hwParamC;
  uint32_t intConstCbSlot;
  uint32_t opcodeSubstFlags;
  uint32_t resourceMaskWord;
  uint32_t wavefrontSize;
  uint32_t slotCount;
  uint32_t driverCbTable[17];
  uint32_t specialCbSlot;
};

struct ScLiteralEntry {
  uint32_t key;        // the register or instruction the literal belongs to
  uint32_t component;  // 0 to 3
  uint32_t kind;
  uint32_t word3;
  uint32_t word4;
  uint32_t word5;
  uint32_t value;
  uint32_t word7;
  uint32_t word8;
  uint32_t word9;
  uint32_t word10;
};
static_assert(sizeof(ScLiteralEntry) == 44);
static_assert(offsetof(ScLiteralEntry, value) == 24);

struct ScConstRow {
  uint32_t key;
  uint32_t value[4];
};
static_assert(sizeof(ScConstRow) == 20);

enum ScLiteralList : uint32_t { kScFloatList = 0, kScIntList = 1, kScBoolList = 2 };

// Owned and zeroed by the caller, which sets the capacities; the program information and code that
// the targets write follow these fields in the caller's (larger) record.
struct ScCompileOutput {
  uint32_t recordSize;
  uint32_t literalCapacity[3];
  uint32_t literalCount[3];
  ScLiteralEntry* literalEntries[3];
  uint32_t constRowCapacity[3];
  uint32_t constRowCount[3];
  ScConstRow* constRows[3];
  uint32_t usedMask1[8];
  uint32_t usedMask2[8];
  uint32_t usedMask3[8];
  uint32_t usedMask4[8];
  uint32_t usedMask5[8];
  uint32_t shaderType;
  uint32_t targetKind;
  uint32_t usedSlotCount;
};
static_assert(offsetof(ScCompileOutput, literalCapacity) == 4);
static_assert(offsetof(ScCompileOutput, literalEntries) == 28);
static_assert(offsetof(ScCompileOutput, constRows) == 64);
static_assert(offsetof(ScCompileOutput, usedMask1) == 76);
static_assert(offsetof(ScCompileOutput, usedMask5) == 204);
static_assert(offsetof(ScCompileOutput, shaderType) == 236);
static_assert(offsetof(ScCompileOutput, usedSlotCount) == 244);
static_assert(sizeof(ScCompileOutput) == 248);

// The IL-output target (kind 14) hands its instruction records over in the caller's record: after
// the head and 25 words of the caller's own, the address of the records (a block of the create
// record's allocate callback, the caller's to free) and their byte size. A record whose size word
// leaves no room for them gets no program.
struct ScIlOutput {
  ScCompileOutput head;
  uint32_t callerWords[25];
  const void* program;
  uint32_t programBytes;
};
static_assert(offsetof(ScIlOutput, program) == 348);
static_assert(sizeof(ScIlOutput) == 356);

// ---- Program information: the records the hardware targets write after the head ----
// Each record starts with the head; its first word is the record's size as the target stores it.
// Bytes the targets never write (the driver's own words) are named gaps.

// Usage fields, filled by the usage marks during the compile.
struct ScUsageFields {
  uint32_t tempUsage[4];  // one bit per temporary below 128
  uint32_t usageSetB[4];
  uint32_t usageMaskA;
  uint32_t usageMaskB;
  uint32_t indexedUsage[32][4];
  uint32_t useCounter;
  uint32_t shaderUsage[4];
  uint16_t usageCounters[128];
  uint32_t componentUsage[4][4];
};
static_assert(sizeof(ScUsageFields) == 892);
static_assert(offsetof(ScUsageFields, useCounter) == 552);
static_assert(offsetof(ScUsageFields, usageCounters) == 572);

// The fields every hardware record shares, through byte 1272.
struct ScProgramInfoPrefix {
  ScCompileOutput head;
  uint32_t driverWords[21];  // 248: the driver's program words
  ScUsageFields usage;       // 332
  void* programBufferTag;    // 1224: the driver's
  uint32_t programBufferWords[3];
  uint32_t programSize;  // 1240
  uint32_t emitterWordF;
  uint32_t cfSize;  // section ends in 8-byte units
  uint32_t aluSize;
  uint32_t fetchSize;
  float avgWeight;
  uint32_t latencyCount;
  float score;
};
static_assert(offsetof(ScProgramInfoPrefix, driverWords) == 248);
static_assert(offsetof(ScProgramInfoPrefix, usage) == 332);
static_assert(offsetof(ScProgramInfoPrefix, usage) + offsetof(ScUsageFields, useCounter) == 884);
static_assert(offsetof(ScProgramInfoPrefix, programBufferTag) == 1224);
static_assert(offsetof(ScProgramInfoPrefix, programSize) == 1240);
static_assert(offsetof(ScProgramInfoPrefix, score) == 1268);
static_assert(sizeof(ScProgramInfoPrefix) == 1272);

struct ScExportRow8 {  // vertex-type export rows, over the driver's semantic map
  uint8_t kind, reg, secondIndex, semanticIndex, exportSlot, spare[3];
};
static_assert(sizeof(ScExportRow8) == 8);
struct ScOutputRow20 {
  uint8_t kind, reg, semanticIndex, spare;
  uint32_t select[4];
};
static_assert(sizeof(ScOutputRow20) == 20);
struct ScPixelExportRow20 {
  uint32_t packed;  // kind, reg, semantic index, pattern and flag bits
  uint32_t select[4];
};
static_assert(sizeof(ScPixelExportRow20) == 20);
struct ScExportRow4 {
  uint8_t kind, reg, secondIndex, spare;
};
struct ScStreamOutSlot {
  uint32_t words[4];
  uint32_t spare;
};
static_assert(sizeof(ScStreamOutSlot) == 20);
constexpr uint32_t kScStreamOutSlots = 512;
constexpr uint32_t kScResourceSlotWords = 12;

// Vertex-type shaders (types 0, 4, 5) share the rows through byte 2508.
struct ScVertexRows {
  ScProgramInfoPrefix prefix;
  uint32_t exportRegBytes;  // 1272
  uint32_t emitterWordA;    // 1276: the exported parameter count
  uint32_t interpMode;
  ScExportRow8 exportRows[32];  // 1284
  uint32_t exportRowCount;      // 1540
  ScOutputRow20 outputRows[48];  // 1544
  uint32_t outputRowCount;       // 2504
};
static_assert(offsetof(ScVertexRows, emitterWordA) == 1276);
static_assert(offsetof(ScVertexRows, exportRows) == 1284);
static_assert(offsetof(ScVertexRows, exportRowCount) == 1540);
static_assert(offsetof(ScVertexRows, outputRows) == 1544);
static_assert(offsetof(ScVertexRows, outputRowCount) == 2504);
static_assert(sizeof(ScVertexRows) == 2508);

struct ScVertexInfo1 {  // first generation, 12864 bytes
  ScVertexRows rows;
  uint32_t exportModeCode;  // 2508
  uint32_t typedInputUsedB;
  uint32_t exportFlagB;
  uint8_t regCount;  // 2520
  uint8_t stackUnits;
  uint8_t spare[2];
  uint32_t memExportWord;  // 2524: the program word
  uint32_t exportFlags;
  uint32_t streamOut;
  uint32_t spareWord;
  ScStreamOutSlot soTable[kScStreamOutSlots];  // 2540
  uint32_t soDeclCount;                        // 12780
  uint32_t soTableWord;
  uint32_t soExtra[3];
  uint32_t exportPairs[16];  // 12800
};
static_assert(offsetof(ScVertexInfo1, regCount) == 2520);
static_assert(offsetof(ScVertexInfo1, memExportWord) == 2524);
static_assert(offsetof(ScVertexInfo1, soTable) == 2540);
static_assert(offsetof(ScVertexInfo1, soDeclCount) == 12780);
static_assert(offsetof(ScVertexInfo1, exportPairs) == 12800);
static_assert(sizeof(ScVertexInfo1) == 12864);

struct ScVertexInfo2 {  // second and third generation, 2584 bytes
  ScVertexRows rows;
  uint32_t exportModeCode;  // 2508
  uint32_t typedInputUsedB;
  uint8_t regCount;  // 2516
  uint8_t stackUnits;
  uint8_t spare[2];
  uint32_t fpModeWord;     // 2520
  uint32_t memExportWord;  // 2524: the program word
  uint32_t streamOutWord;
  uint32_t positionBytes;  // 2532: type 0
  uint32_t hsWords[5];     // 2536: type 4, words A-E (D times 16)
  uint32_t hsTableValue;
  uint32_t hsSmall;
  uint32_t hsWordsB[4];  // words F-I
  uint32_t spareWord;
};
static_assert(offsetof(ScVertexInfo2, regCount) == 2516);
static_assert(offsetof(ScVertexInfo2, memExportWord) == 2524);
static_assert(offsetof(ScVertexInfo2, positionBytes) == 2532);
static_assert(offsetof(ScVertexInfo2, hsWordsB) == 2564);
static_assert(sizeof(ScVertexInfo2) == 2584);

// Pixel shaders (type 1) share the rows through byte 2256.
struct ScPixelRows {
  ScProgramInfoPrefix prefix;
  ScPixelExportRow20 exportRows[48];  // 1272
  uint32_t exportRowCount;            // 2232
  uint32_t paramCount;
  uint32_t tempUsageWord;  // 2240
  uint32_t exportSlotMask;
  uint32_t pixelFlagWord;
  uint32_t graphWord;
  uint8_t regCount;  // 2256: the resource word
  uint8_t stackUnits;
  uint8_t spare[2];
};
static_assert(offsetof(ScPixelRows, exportRowCount) == 2232);
static_assert(offsetof(ScPixelRows, tempUsageWord) == 2240);
static_assert(offsetof(ScPixelRows, regCount) == 2256);
static_assert(sizeof(ScPixelRows) == 2260);

struct ScPixelInfo1 {  // first generation, 2360 bytes
  ScPixelRows rows;
  uint32_t pixelStateWordA;  // 2260
  uint32_t pixelStateWordB;
  uint32_t pixelStateWordC;
  uint32_t pixelStateWordD;
  uint32_t exportNibbles;  // 2276
  uint32_t exportBits;
  uint32_t spareWord;
  uint32_t pixelStateWordE;  // 2288: the mode word
  uint32_t exportPairs[16];  // 2292
  uint32_t spareTail;
};
static_assert(offsetof(ScPixelInfo1, pixelStateWordE) == 2288);
static_assert(offsetof(ScPixelInfo1, exportPairs) == 2292);
static_assert(sizeof(ScPixelInfo1) == 2360);

struct ScPixelInfo2 {  // second and third generation, 2368 bytes
  ScPixelRows rows;
  uint32_t fpModeWord;  // 2260
  uint32_t pixelStateWordA;
  uint32_t pixelStateWordF;
  uint32_t pixelStateWordB;  // 2272
  uint32_t pixelStateWordC;
  uint32_t pixelStateWordD;
  uint32_t pixelOnce;        // 2284
  uint32_t pixelStateWordE;  // 2288: the mode word
  uint32_t exportNibbles;
  uint32_t resourceSlotWords[kScResourceSlotWords];  // 2296
  uint32_t copiedSlotWords[3];                       // 2344
  uint32_t threadWordA;                              // 2356
  uint32_t threadWordB;
  uint32_t spareWord;
};
static_assert(offsetof(ScPixelInfo2, pixelStateWordB) == 2272);
static_assert(offsetof(ScPixelInfo2, pixelStateWordE) == 2288);
static_assert(offsetof(ScPixelInfo2, resourceSlotWords) == 2296);
static_assert(offsetof(ScPixelInfo2, threadWordA) == 2356);
static_assert(sizeof(ScPixelInfo2) == 2368);

// Geometry-type shaders (type 2) share the rows through byte 2272.
struct ScGeometryRows {
  ScProgramInfoPrefix prefix;
  uint32_t exportRegBytes;  // 1272
  uint32_t firstTableWord;
  uint32_t emitterWordA;
  uint32_t interpMode;
  ScOutputRow20 outputRows[48];  // 1288
  uint32_t outputRowCount;       // 2248
  uint32_t programSizeB;
  uint32_t cfSizeB;
  uint32_t aluSizeB;
  uint32_t fetchSizeB;
  uint32_t typedInputUsed;  // 2268
};
static_assert(offsetof(ScGeometryRows, outputRows) == 1288);
static_assert(offsetof(ScGeometryRows, outputRowCount) == 2248);
static_assert(sizeof(ScGeometryRows) == 2272);

struct ScGeometryInfo1 {  // first generation, 12640 bytes
  ScGeometryRows rows;
  uint8_t regCount;  // 2272
  uint8_t stackUnits;
  uint8_t spare[2];
  uint32_t interpBits;
  uint32_t typeTwoWord;
  uint32_t memExportWord;
  uint32_t streamOut;
  ScStreamOutSlot soTable[kScStreamOutSlots];  // 2292
  uint32_t soDeclCount;                        // 12532
  uint32_t soTableWord;
  uint32_t soExtra[3];
  uint32_t stateWord;  // 12552
  uint32_t maskWord;
  uint32_t exportPairs[16];  // 12560
  uint32_t spareTail[4];
};
static_assert(offsetof(ScGeometryInfo1, soTable) == 2292);
static_assert(offsetof(ScGeometryInfo1, soDeclCount) == 12532);
static_assert(offsetof(ScGeometryInfo1, exportPairs) == 12560);
static_assert(sizeof(ScGeometryInfo1) == 12640);

struct ScGeometryInfo2 {  // second and third generation, 2324 bytes
  ScGeometryRows rows;
  uint8_t regCount;  // 2272
  uint8_t stackUnits;
  uint8_t typeTwoByte;
  uint8_t stackUnitsB;
  uint32_t fpModeWord;
  uint32_t fpModeWordB;
  uint32_t memExportWord;  // 2284
  uint32_t interpBits;
  uint32_t vertexCountWord;
  uint32_t streamMaskWord;  // 2296
  uint32_t streamRegBytes[4];
  uint32_t spareTail[2];
};
static_assert(offsetof(ScGeometryInfo2, memExportWord) == 2284);
static_assert(offsetof(ScGeometryInfo2, streamMaskWord) == 2296);
static_assert(sizeof(ScGeometryInfo2) == 2324);

// Thread-group shaders (type 3).
struct ScComputeRows {
  ScProgramInfoPrefix prefix;
  ScExportRow4 exportRows[32];  // 1272
  uint32_t exportRowCount;      // 1400
  uint8_t regCount;             // 1404
  uint8_t stackUnits;
  uint8_t spare[2];
};
static_assert(offsetof(ScComputeRows, exportRowCount) == 1400);
static_assert(sizeof(ScComputeRows) == 1408);

struct ScComputeInfo1 {  // first generation, 1504 bytes
  ScComputeRows rows;
  uint32_t exportPairs[16];  // 1408
  uint32_t groupX;           // 1472
  uint32_t groupXRing;
  uint32_t ringMode;
  uint32_t threadCount;
  uint32_t dimensionWord;
  uint32_t ringSize;
  uint32_t ringFlag;
  uint32_t layoutFlag;
};
static_assert(offsetof(ScComputeInfo1, groupX) == 1472);
static_assert(sizeof(ScComputeInfo1) == 1504);

struct ScComputeInfo2 {  // second and third generation, 1516 bytes
  ScComputeRows rows;
  uint32_t fpModeWord;  // 1408
  uint32_t threadWord;
  uint32_t resourceSlotWords[kScResourceSlotWords];  // 1416
  uint32_t copiedSlotWords[3];                       // 1464
  uint32_t groupX;                                   // 1476
  uint32_t groupXAgain;
  uint32_t groupWords[5];
  uint32_t layoutFlag;  // 1504
  uint32_t threadWordA;
  uint32_t threadWordB;
};
static_assert(offsetof(ScComputeInfo2, groupX) == 1476);
static_assert(offsetof(ScComputeInfo2, layoutFlag) == 1504);
static_assert(sizeof(ScComputeInfo2) == 1516);

// External result of ScCompilerCompile and ScCompilerDestroy.
using ScResult = uint32_t;
constexpr ScResult kScOk = 0;
constexpr ScResult kScNoContext = 2;  // also internal out-of-memory
constexpr ScResult kScNullHandle = 3;

struct ScCompiler;

// reserved must not be null and is not read; version is not read.
ScCompiler* ScCompilerCreate(const ScCreateInfo* createInfo, const void* reserved, uint32_t version);
ScResult ScCompilerCompile(ScCompiler* handle, const ScCompileInput* input, ScCompileOutput* output);
ScResult ScCompilerDestroy(ScCompiler* handle);

uint32_t ScBitTest(const uint32_t* words, uint32_t n);
void ScBitSet(uint32_t* words, uint32_t n, bool on);
ScResult ScMapResult(uint32_t internalCode);

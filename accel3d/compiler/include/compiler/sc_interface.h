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

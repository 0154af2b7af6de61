// The per-engine compile state with its four variant work areas and draw bindings, as far as the
// code-generator record sets them up, resets and releases them. Their contents are filled by the IL
// parser, the analysis, program registration and the draw binding.
#pragma once
#include "swvertex/swv_codegen.h"
#include "swvertex/swv_output.h"
#include "swvertex/swv_program.h"

constexpr DWORD SWV_VARIANTS = 4;
constexpr DWORD SWV_VW_BUFFERS = 12;
constexpr DWORD SWV_VW_FIRST_EMPTY = 6;  // buffers from here on allocate on first growth
// Buffers of a work area by role, as far as roles are fixed so far.
constexpr DWORD SWV_VW_INSTRUCTIONS = 0, SWV_VW_TOKEN_COUNTS = 1, SWV_VW_IR = 2, SWV_VW_CODE = 3;
constexpr DWORD SWV_VW_LITERALS = 4;       // SwvLiteralRecord per opcode 28 or 29
constexpr DWORD SWV_VW_LITERAL_TABLE = 5;  // 16 bytes per literal register
constexpr DWORD SWV_VW_RANGES = 6;         // SwvRangeRecord
constexpr DWORD SWV_VW_BLOCK_VALUES = 7;   // the value block of the bit-31 form of opcode 118
constexpr DWORD SWV_VW_SAMPLERS = 8;       // one word per sampler
constexpr DWORD SWV_VW_FLOW_STACK = 9;     // instruction indices
constexpr DWORD SWV_VW_FLOW_RECORDS = 10;  // SwvFlowRecord
constexpr DWORD SWV_VW_JUMP_TABLE = 11;    // interpreted mode: one word per instruction
constexpr DWORD SWV_CACHE_KEY_BYTES = 36;  // one SwvVariantKey

constexpr DWORD SWV_DECL_REGISTERS = 16;  // input and output registers with declaration entries
constexpr DWORD SWV_SPECIAL_INPUTS = 25;
constexpr DWORD SWV_CONST_BLOCKS = 32;  // 2n + s
constexpr DWORD SWV_INDEX_REGISTERS = 256;

// Register references: number in bits 0-15, type 16-21, component 22-23.
struct SwvInputDecl {
  BYTE ucCode;
  BYTE ucUse;  // filled by the analysis
  WORD usUsage;
  DWORD ulReg;
};
struct SwvOutputDecl {
  BYTE ucCode;
  BYTE ucUsage;
  BYTE ucUsageIndex;
  BYTE ucRegister;
  DWORD ulReg;
};
struct SwvSpecialInput {
  BYTE ucPresent;
  BYTE ucMask;
  WORD usZero;
  DWORD ulReg;
};
static_assert(sizeof(SwvInputDecl) == 8 && sizeof(SwvOutputDecl) == 8 && sizeof(SwvSpecialInput) == 8);

struct SwvLiteralRecord {
  DWORD ulRegToken;
  DWORD aulValue[4];  // opcode 29 sets the first
};
struct SwvRangeRecord {
  DWORD ulId;
  DWORD ulLength;
  DWORD ulBase;
};
struct SwvFlowRecord {
  DWORD ulKind;  // 4 opcode 105, 1 opcode 108, 2 opcode 109
  DWORD ulIndex;
  DWORD aulToken[2];
  DWORD aulZero[2];
};
static_assert(sizeof(SwvLiteralRecord) == 20 && sizeof(SwvRangeRecord) == 12 && sizeof(SwvFlowRecord) == 24);

// What the parser reads from the stream's declarations besides the tables; zeroed by every reset.
struct SwvParseResults {
  const DWORD* pTokens;
  DWORD ulTokenCount;  // tokens at pTokens
  DWORD ulLanguage;
  DWORD ulVersion;
  DWORD ulShaderType;  // byte 2 of the version: 2 uses the second half of the constant blocks
  DWORD ulInputCount;
  DWORD ulOutputCount;
  DWORD ulPositionRegister;
  DWORD ulPositionMask;
  DWORD aulConstBlock[SWV_CONST_BLOCKS];
  DWORD ulBlockValueCount;  // 16-byte values of the bit-31 form
  BYTE abIndexValue[SWV_INDEX_REGISTERS];
  BYTE abIndexList[SWV_INDEX_REGISTERS];
  DWORD ulIndexCount;
  DWORD aulDeclValue[3];  // opcodes 120, 122, 124
  DWORD ulIndexedBase;
  DWORD bIndexedBaseSet;
  DWORD ulHash;  // lookup2 of the instruction list
};

struct SwvVariantWork {
  SwvBuffer aBuffers[SWV_VW_BUFFERS];
  // Declaration tables, zeroed by every reset.
  DWORD aulDescription[196];  // becomes the head of the compiled variant
  SwvInputDecl aInputDecl[SWV_DECL_REGISTERS * 4];
  BYTE abInputUse[256];
  SwvOutputDecl aOutputDecl[SWV_DECL_REGISTERS * 4];
  SwvSpecialInput aSpecialInputs[SWV_SPECIAL_INPUTS];
  SwvParseResults parse;
  DWORD ulInstructionCount;
  DWORD ulWrittenComponents;
  DWORD flFlags;  // 0x100 parsed or built
  DWORD flFlags2;
  DWORD ulId;
  DWORD ulConstantSet;  // the float-constant bank the variant's constant reads address
  // Filled by the analysis, zeroed by every reset.
  WORD ausInputReads[SWV_DECL_REGISTERS * 4];  // per input register and component
  SwvInputDecl aInputMap[SWV_DECL_REGISTERS * 4];
  DWORD ulInputMapCount;
  SwvOutputDecl aOutputMap[SWV_DECL_REGISTERS * 4];
  DWORD ulOutputMapCount;
  SwvOutputWrite aOutputWrites[SWV_DECL_REGISTERS * 4];
  DWORD ulOutputWriteCount;
  DWORD aulUsedSlots[SWV_DECL_REGISTERS];
  DWORD ulUsedSlotCount;
};
// Description words of the constant use list.
constexpr DWORD SWV_DESC_CONST_USE = 127, SWV_DESC_CONST_USE_COUNT = 191, SWV_CONST_USE_MAX = 64;

// One entry of a draw binding: the fetch generators' input.
struct SwvBindingEntry {
  BYTE ucStream;
  BYTE ucKind;  // 0 fetched; 1 or 2 a default value
  BYTE ucMask;
  BYTE ucUseFlags;
  DWORD cjOffset;
  DWORD ulType;
  DWORD ulRegister;
  DWORD ulStaging;
};
static_assert(sizeof(SwvBindingEntry) == 20);

constexpr DWORD SWV_MAX_BINDING_ENTRIES = 64;

struct SwvDrawBinding {
  const SwvCompiledVariant* pCompiled;
  DWORD aulStreamUsed[16];
  DWORD aulUsedStreams[16];
  DWORD ulUsedStreams;
  SwvBindingEntry aEntries[SWV_MAX_BINDING_ENTRIES];
  DWORD ulEntries;
  LONG lRoutineOffset;  // -1 until known
  DWORD ulCacheEntry;   // fetch-cache entry number + 1
  DWORD flFlags;
  DWORD acjStreamBytes[16];
  const DWORD* pulUsageRemap;  // the draw's, or null
};

struct SwvAnalysisState;

struct SwvCompileState {
  DWORD flFlags;  // engine mode flags; bit 2 position-first
  DWORD ulCurrentVariant;
  SwvVariantWork aWork[SWV_VARIANTS];
  SwvDrawBinding aBindings[SWV_VARIANTS];
  SwvIlInstr defaultInstr;
  SwvBuffer fetchIr;    // the two lists every reset empties
  SwvBuffer fetchCode;
  SwvBuffer fetchCache;  // made last, with the list after it
  SwvBuffer lastList;
  DWORD ulProgramsRegistered;
  DWORD ulProgramsReleased;
  DWORD ulBindingsBuilt;
  DWORD ulBindingsReleased;
  DWORD cjCode;
  DWORD cjCodePeak;
  DWORD aulHits[SWV_VARIANTS];
  DWORD aulMisses[SWV_VARIANTS];
  SwvCodegen* pCodegen;
  SwvEmitter* pEmitter;
  SwvExecContext* pContext;
  const SwvCallbacks* pCallbacks;
  void* pvCache;  // null: the engine runs without a program cache
  SwvRegAlloc* pAlloc;
  SwvAnalysisState* pAnalysis;
  DWORD flOutFlags;
  DWORD ulSequence;  // 13 bits
  SwvCompiledVariant* apLastBuilt[SWV_VARIANTS];
  DWORD aulControlFlow[2];  // 0: the program has control flow; 1: it writes legacy outputs
  DWORD ulKeySlot;          // of the registration under way: the variants' constant set
  DWORD flProgramFlags;     // of the registration under way
  void* pvCurrentDraw;      // the draw record being bound
};

constexpr DWORD SWV_CS_POSITION_FIRST = 0x4;
constexpr DWORD SWV_CS_KEEP_COLOUR_CLAMP = 0x1000;  // cleared per program by its flag 8
constexpr DWORD SWV_VW_PARSED = 0x100;
// Execution-context mode flags read at set-up.
constexpr DWORD SWV_MODE_ONE_VARIANT = 0x200000;
constexpr DWORD SWV_MODE_FIXED_STRATEGY = 0x10000;
constexpr DWORD SWV_MODE_TWO_PASS = 0x20000;
constexpr DWORD SWV_MODE_NO_CACHE = 0x800000;

DWORD dSwvCompileStateInit(SwvCompileState* pState, DWORD ulModeFlags, SwvCodegen* pRecord, SwvEmitter* pEmitter,
                           SwvExecContext* pContext, SwvRegAlloc* pAlloc, SwvAnalysisState* pAnalysis);
DWORD dSwvCompileStateReset(SwvCompileState* pState);
DWORD dSwvCompileStateFree(SwvCompileState* pState);
DWORD dSwvVariantWorkInit(SwvCompileState* pState, SwvVariantWork* pWork);
void vSwvVariantWorkReset(SwvVariantWork* pWork);
void vSwvVariantWorkFree(SwvVariantWork* pWork);

// The per-engine compile state with its four variant work areas and draw bindings, as far as the
// code-generator record sets them up, resets and releases them. Their contents are filled by the IL
// parser, the analysis, program registration and the draw binding.
#pragma once
#include "swvertex/swv_codegen.h"
#include "swvertex/swv_program.h"

constexpr DWORD SWV_VARIANTS = 4;
constexpr DWORD SWV_VW_BUFFERS = 12;
constexpr DWORD SWV_VW_FIRST_EMPTY = 6;  // buffers from here on allocate on first growth
// Buffers of a work area by role, as far as roles are fixed so far.
constexpr DWORD SWV_VW_INSTRUCTIONS = 0, SWV_VW_TOKEN_COUNTS = 1, SWV_VW_IR = 2, SWV_VW_CODE = 3;
constexpr DWORD SWV_CACHE_KEY_BYTES = 36;  // one SwvVariantKey

struct SwvVariantWork {
  SwvBuffer aBuffers[SWV_VW_BUFFERS];
  // Declaration tables, zeroed by every reset.
  DWORD aulDescription[196];  // becomes the head of the compiled variant
  BYTE abInputDecl[512];
  BYTE abInputUse[256];
  BYTE abOutputDecl[512];
  BYTE abSpecialInputs[200];
  DWORD ulInstructionCount;
  DWORD ulWrittenComponents;
  DWORD flFlags;  // 0x100 parsed or built
  DWORD flFlags2;
  DWORD ulId;
};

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
  const SwvCompiledVariant* apLastBuilt[SWV_VARIANTS];
  DWORD aulControlFlow[2];
};

constexpr DWORD SWV_CS_POSITION_FIRST = 0x4;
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

// Code-generator record: every generator is reached through its slots and receives it first; the
// per-variant generation loop; the store that keeps finished routines.
#pragma once
#include "swvertex/swv_il.h"
#include "swvertex/swv_regalloc.h"

constexpr DWORD SWV_CG_SLOTS = 509;
constexpr DWORD SWV_CG_FETCH = 0;        // 82 fetch generators by element type
constexpr DWORD SWV_CG_FETCH_COUNT = 82;
constexpr DWORD SWV_CG_NOOPS = 82;       // 82-88
constexpr DWORD SWV_CG_OUTPUT = 91;      // 91-94 by output-write kind
constexpr DWORD SWV_CG_OPCODE = 95;      // 95 + IL opcode
constexpr DWORD SWV_CG_OPCODE_COUNT = 390;
constexpr DWORD SWV_CG_COPY_ELEMENT = 485;
constexpr DWORD SWV_CG_PROGRAM_ID = 486;
constexpr DWORD SWV_CG_MODE = 487;
constexpr DWORD SWV_CG_PRIMITIVES = 488;  // 18 primitives of the level
constexpr DWORD SWV_CG_PRIMITIVE_COUNT = 18;
constexpr DWORD SWV_CG_REGALLOC = 506;
constexpr DWORD SWV_CG_EMITTER = 507;
constexpr DWORD SWV_CG_CONTEXT = 508;
constexpr DWORD SWV_CG_MODE_FILLED = 0x2;
constexpr DWORD SWV_CTX_NO_GENERATION = 0x2000;  // execution-context flag: routine bodies stay empty
constexpr DWORD SWV_LOAD_CACHE_ENTRIES = 128;

struct SwvCodegenOps {
  void* apSlot[SWV_CG_SLOTS];
};
static_assert(sizeof(SwvCodegenOps) == 509 * 4);

using PFN_SwvGen = void (*)(SwvCodegenOps* pOps, const void* pArg);
using PFN_SwvOpGen = void (*)(SwvCodegenOps* pOps, const SwvIlInstr* pInstr);

// A relatively addressed constant load kept in pool entry 191 + n.
struct SwvRelConstLoad {
  DWORD ulInUse;
  DWORD ulUsed;  // used since recorded
  DWORD ulType, ulNumber, ulComponent;                 // the loaded register
  DWORD ulIndexType, ulIndexNumber, ulIndexComponent;  // its index register
  DWORD ulKey;
  DWORD ulListPos;
};
static_assert(sizeof(SwvRelConstLoad) == 40);

// A computed index kept in the 32-bit pool slot at 0x13F0 + 4n.
struct SwvIndexLoad {
  DWORD ulInUse;
  DWORD ulUsed;
  DWORD ulLane;
  DWORD ulOffset;  // immediate offset
  DWORD ulIndexType, ulIndexNumber, ulIndexComponent;
  DWORD ulKey;
  DWORD ulListPos;
};
static_assert(sizeof(SwvIndexLoad) == 36);

struct SwvCodegen {
  SwvCodegenOps ops;
  SwvRelConstLoad aConstLoads[SWV_LOAD_CACHE_ENTRIES];
  SwvIndexLoad aRegLoads[SWV_LOAD_CACHE_ENTRIES];
  DWORD ulGenerating;
  const SwvIlInstr* pList;
  DWORD ulIndex;
  DWORD ulCount;
  // Shader-compiler bridge.
  DWORD ulBridgeEnabled;
  void* hCompiler;
  void* pfnCompilerCreate;
  void* pfnCompilerCompile;
  void* pfnCompilerDestroy;
  DWORD aaulBridgeTables[3][32];  // handed to the compiler in mode 0
  // The sampler that texture instructions call (dSwvSampleTexture unless a test records the calls).
  void* pfnSampleTexture;
};

// The shared two-argument generator that does nothing.
void StubNoOp2(SwvCodegenOps* pOps, const void* pArg);

DWORD dSwvInitCodegenOps(SwvRegAlloc* pAlloc, SwvEmitter* pEmitter, SwvCodegen* pRecord);
DWORD dSwvGenerateInstructions(SwvCodegen* pRecord, const SwvIlInstr* pList, DWORD ulCount);
LONG lSwvAppendRoutineData(SwvExecContext* pContext, const void* pvBytes, DWORD cj);

// Opcode generator sets, installed in this order.
void vSwvSetOpGenerators(SwvCodegenOps* pOps);
void vSwvSetOpGenerators2(SwvCodegenOps* pOps);

// Engine creation and destruction, the stream requests, the run entry every draw goes through, and the
// bridge to the GPU shader compiler that rewrites IL into the engine's decoded instructions.
#pragma once
#include "swvertex/swv_engine_block.h"

constexpr DWORD SWV_MODE_INTERPRETED = 0x1;
constexpr DWORD SWV_MODE_BRIDGE = 0x2000000;
constexpr DWORD SWV_DRAW_FLAT = 0x10;
constexpr DWORD SWV_DRAW_FLAGS_LIMIT = 0x200;

DWORD dSwvCreate(SwvCreateParams* pParams);
DWORD dSwvDestroy(SwvEngine* pEngine);
DWORD dSwvSetStream(SwvBindRequest* pRequest);
DWORD vSwvResetStreams(SwvEngine* pEngine);
DWORD dSwvRunProgram(SwvRunParams* pRequest);

// The records the bridge hands the compiler: its compile input, and an output that carries, behind the
// compiler's own output words, the register map, the mode-0 tables and the rewritten instruction list.
constexpr DWORD SWV_BRIDGE_REGS = 32;
struct SwvBridgeOutput {
  DWORD aulCompilerWords[62];  // the compiler's output record
  BYTE aabRegMap[SWV_BRIDGE_REGS][2];
  DWORD* apTables[3];
  DWORD ulFirstReg;
  DWORD ulLastReg;
  DWORD aulZero[4];
  const SwvIlInstr* pInstrs;
  DWORD cjInstrs;
};
struct SwvBridgeInput {
  DWORD aulCompilerWords[59];  // the compiler's input record
  const void* pOwner;
  const void* pSide;
  DWORD ulRegMask;
};
// The side record of the input: per-shader state words, the last two 128 and 0.
struct SwvBridgeSide {
  DWORD aulWords[62];
};

DWORD bSwvBridgeCreate(SwvCodegen* pRecord);
DWORD dSwvBridgeCompile(SwvCodegen* pRecord, const DWORD* pulIl, DWORD ulTokenCount, DWORD ulMode, DWORD* pulCount,
                        const SwvIlInstr** ppList);
void* pSwvBridgeAlloc(void* pvOwner, DWORD cjSize);
DWORD dSwvBridgeFree(void* pvOwner, void* pvData);

// Do-nothing services for compiler create records.
EXPORT_API DWORD pDD4DISPDeriveSurface(DWORD, DWORD, DWORD);
DWORD dSwvNullCallback5(DWORD, DWORD, DWORD, DWORD, DWORD);
DWORD dSwvNullCallback4(DWORD, DWORD, DWORD, DWORD);

// The processor's time-stamp counter as the triangle-list strategy trials read it; tests replace it.
using PFN_SwvTimeStamp = ULONGLONG (*)();
extern PFN_SwvTimeStamp pfnSwvReadTimeStamp;

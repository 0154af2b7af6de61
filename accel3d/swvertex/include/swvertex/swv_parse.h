// The IL parser: one program's token stream into the decoded instruction list and declaration tables of
// variant 0's work area.
#pragma once
#include "swvertex/swv_compile_state.h"

constexpr DWORD SWV_REMAP_SLOTS = 28;
constexpr DWORD SWV_REMAP_FIRST = 4096;  // temporaries from here on live in the remap slots
constexpr DWORD SWV_TEMP_SPARE = 32;     // spare temporaries at the top of the file
constexpr DWORD SWV_TEMP_SCRATCH = 31;   // file size - 31: the copy of a split instruction

struct SwvRemapSlot {
  DWORD ulUsed;
  DWORD ulPhysical;
  DWORD ulNumber;
};

// Handed to the decoders with each instruction.
struct SwvParseContext {
  DWORD* pulPositionRegister;
  SwvRemapSlot* pRemap;  // SWV_REMAP_SLOTS
  const SwvBuffer* pRanges;
  const DWORD* pulConstBlock;  // SWV_CONST_BLOCKS values, or null
  DWORD ulShaderType;
  DWORD ulTokensLeft;  // the decoder reads no further
  DWORD ulTempFileSize;
  const DWORD* pulLimits;  // the execution context's, or null: register numbers are then not bounded
  DWORD ulStatus;  // why a decoder gave up: 2 malformed, 1 otherwise
};

// Status 0 done; 1 no tokens or a handler failed; 2 malformed or rejected; 3 out of memory; 4 opcode >= 210.
DWORD dSwvParseIl(SwvCompileState* pState, DWORD* pulTokens, DWORD cjTokens);
// Tokens consumed, or -1 with the reason in the context's status.
LONG lSwvDecodeIlInstr(SwvCompileState* pState, DWORD* pulTokens, SwvIlInstr* pRecord, SwvParseContext* pCtx);
LONG lSwvDecodeBareInstr(SwvCompileState* pState, DWORD* pulTokens, SwvIlInstr* pRecord, SwvParseContext* pCtx);
LONG lSwvParseDeclaration(SwvCompileState* pState, const DWORD* pulTokens, SwvParseContext* pCtx);
LONG lSwvParseLiteral(const DWORD* pulTokens, SwvCompileState* pState, SwvParseContext* pCtx);
DWORD ulSwvIlInstrBytes(const SwvCompileState* pState, const DWORD* pulTokens, DWORD ulTokenCount, bool bCopy);
// Applies the temporary, range, constant-bank and output remaps of the parser to one decoded record.
LONG lSwvRemapRecord(SwvIlInstr* pRecord, SwvParseContext* pCtx);

// All zero but write codes 1 and the identity swizzle in every source.
void vSwvInitDefaultInstr(SwvIlInstr* pRecord);

// The x86 encoder: one table row per IR opcode, and the routines that turn an IR list into machine code.
#pragma once
#include "swvertex/swv_emit.h"

constexpr DWORD SWV_X86_ROW_COUNT = 186;

// Flags word of a row.
constexpr DWORD SWV_X86_CLASS_MASK = 0xFF;
constexpr DWORD SWV_X86_CLASS_GENERAL = 1;
constexpr DWORD SWV_X86_CLASS_SSE = 2;
constexpr DWORD SWV_X86_CLASS_REG_IN_OPCODE = 3;
constexpr DWORD SWV_X86_CLASS_MMX = 4;
constexpr DWORD SWV_X86_CLASS_SSE2 = 7;
constexpr DWORD SWV_X86_IMM = 0x00010000;
constexpr DWORD SWV_X86_STORE_XOR1 = 0x00020000;
constexpr DWORD SWV_X86_STORE_XOR2 = 0x00040000;
constexpr DWORD SWV_X86_STORE_XOR10 = 0x00080000;
constexpr DWORD SWV_X86_STORE_MASK = 0x000E0000;
constexpr DWORD SWV_X86_SINGLE = 0x00100000;
constexpr DWORD SWV_X86_NO_OPERANDS = 0x00200000;
constexpr DWORD SWV_X86_NO_MODRM = 0x00400000;
constexpr DWORD SWV_X86_NO_REXW = 0x01000000;
constexpr DWORD SWV_X86_NO_DST_WRITE = 0x02000000;
constexpr DWORD SWV_X86_PURE_WRITE = 0x04000000;
constexpr DWORD SWV_X86_BRANCH = 0x08000000;
constexpr DWORD SWV_X86_PARTIAL_WRITE = 0x10000000;
constexpr DWORD SWV_X86_SSE_VECTOR = 0x20000000;

// Implicit-resource mask bits.
constexpr DWORD SWV_RES_FLAGS = 0x1;
constexpr DWORD SWV_RES_STACK = 0x2;
constexpr DWORD SWV_RES_CONTROL = 0x4;
constexpr DWORD SWV_RES_MXCSR = 0x8;
constexpr DWORD SWV_RES_EDI = 0x10;
constexpr DWORD SWV_RES_ESI = 0x20;
constexpr DWORD SWV_RES_ECX = 0x40;
constexpr DWORD SWV_RES_EAX = 0x80;
constexpr DWORD SWV_RES_EDX = 0x100;

struct SwvX86Row {
  BYTE ucBytes;     // opcode bytes including mandatory prefixes
  BYTE ucPrefixes;  // mandatory prefixes among them, emitted before any REX
  BYTE aucOpcode[18];  // then the ModRM digit (bits 3-5) of the single-operand forms
  DWORD ulReads;
  DWORD ulWrites;
  DWORD ulFlags;
};
static_assert(sizeof(SwvX86Row) == 32 && offsetof(SwvX86Row, ulReads) == 20);

extern const SwvX86Row SwvX86OpTable[SWV_X86_ROW_COUNT];

// IR opcodes the code generators name directly.
enum SwvX86Op : WORD {
  SWV_X86_MOV = 0, SWV_X86_MOV_IMM = 1, SWV_X86_MOV_REG_IMM = 2, SWV_X86_LEA = 4, SWV_X86_ADD = 5,
  SWV_X86_XOR = 7, SWV_X86_SUB = 9, SWV_X86_CMP = 13, SWV_X86_RET = 16, SWV_X86_PUSH = 17, SWV_X86_POP = 18,
  SWV_X86_JCC = 19, SWV_X86_ADD_IMM = 37, SWV_X86_SUB_IMM = 38, SWV_X86_INC = 39, SWV_X86_DEC = 40,
  SWV_X86_CMP_IMM = 41, SWV_X86_CALL_REL = 42, SWV_X86_RET_IMM = 43, SWV_X86_JMP = 44, SWV_X86_NOP = 47,
  SWV_X86_ADDPS = 53, SWV_X86_SUBPS = 54, SWV_X86_MULPS = 55, SWV_X86_MAXPS = 57, SWV_X86_MINPS = 58,
  SWV_X86_SHUFPS = 59, SWV_X86_ANDPS = 62, SWV_X86_ANDNPS = 63, SWV_X86_ORPS = 64, SWV_X86_XORPS = 65,
  SWV_X86_MOVE16 = 66, SWV_X86_MOVAPS = 67, SWV_X86_MOVUPS = 68, SWV_X86_MOVHLPS = 77, SWV_X86_MOVLHPS = 78,
  SWV_X86_UNPCKHPS = 79, SWV_X86_UNPCKLPS = 80, SWV_X86_STMXCSR = 88, SWV_X86_LDMXCSR = 89, SWV_X86_EMMS = 91,
  SWV_X86_MOVQ_STORE = 117, SWV_X86_MOVQ_LOAD = 118, SWV_X86_PSHUFD = 147,
};

// Condition codes of jcc, cmovcc and setcc.
constexpr DWORD SWV_CC_B = 2, SWV_CC_AE = 3, SWV_CC_E = 4, SWV_CC_NE = 5, SWV_CC_L = 0xC, SWV_CC_GE = 0xD,
                SWV_CC_LE = 0xE, SWV_CC_G = 0xF;

// Padding forms, n = 1 to 15 bytes.
struct SwvNop {
  BYTE ucLength;
  BYTE aucBytes[15];
};
extern const SwvNop SwvNopTable[16];

struct SwvInstrOffset {
  BYTE* pbStart;
  DWORD cjLength;
};
static_assert(sizeof(SwvInstrOffset) == 8);

DWORD dSwvEncodeInstr(SwvEmitter* pEmitter, BYTE* pbOut, const SwvIrInstr* pInstr, DWORD ulPassFlags);
DWORD dSwvEncodeList(SwvBuffer* pCode, SwvEmitter* pEmitter, SwvBuffer* pIrList);
void vSwvFixBranches(SwvBuffer* pIrList, SwvEmitter* pEmitter);

// The x86 instruction list of the code generator: growable aligned buffers, operands, IR instructions,
// the per-engine emitter with its instruction-set level, and the emit operations generators append with.
#pragma once
#include "swvertex/swv_engine.h"

struct SwvExecContext;  // the emitter's owner
struct SwvRegAlloc;

// ---- growable 64-byte-aligned buffer ----
constexpr DWORD SWV_BUF_ALIGN = 64;
constexpr DWORD SWV_BUF_FIRST_BLOCK = 4039;  // gives a capacity of 3960
constexpr DWORD SWV_BUF_FIRST_CAPACITY = SWV_BUF_FIRST_BLOCK - SWV_BUF_ALIGN - 15;
constexpr DWORD SWV_BUF_GROW_STEP = 4096;

struct SwvBuffer {
  BYTE* pbData;
  DWORD cjCapacity;
  DWORD cjUsed;
  DWORD ulAlign;
  DWORD ulGrowthKind;  // 0 keeps the contents when growing, else drops them
  const SwvCallbacks* pCallbacks;
};
static_assert(sizeof(SwvBuffer) == 24);

DWORD dSwvBufInit(SwvBuffer* pBuf, const SwvCallbacks* pCallbacks, DWORD ulGrowthKind);
DWORD dSwvBufReserve(DWORD cjNeeded, SwvBuffer* pBuf);
bool bSwvBufHasRoom(const SwvBuffer* pBuf, DWORD cj);
void vSwvBufFree(SwvBuffer* pBuf);

// ---- operands ----
// Register values: bits 0-2 number, bit 3 registers 8-15 (64-bit target), bits 6-7 class.
constexpr DWORD SWV_REG_GP32 = 0x00;
constexpr DWORD SWV_REG_PTR = 0x40;  // pointer-size general register
constexpr DWORD SWV_REG_MMX = 0x80;
constexpr DWORD SWV_REG_XMM = 0xC0;
constexpr DWORD SWV_REG_CLASS_MASK = 0xC0;
constexpr DWORD SWV_REG_VIRTUAL = 0x80000000;
constexpr DWORD SWV_REG_FILE_BASE = SWV_REG_PTR | 3;  // generated code keeps the register-file base there
constexpr DWORD SWV_REG_BATCH = SWV_REG_PTR | 6;      // and the batch record there

// Addressing modes (kind byte 0).
constexpr DWORD SWV_AM_BASE = 0;
constexpr DWORD SWV_AM_BASE_DISP8 = 1;
constexpr DWORD SWV_AM_BASE_DISP = 2;
constexpr DWORD SWV_AM_INDEX2_DISP32 = 5;
constexpr DWORD SWV_AM_INDEX4_DISP32 = 8;
constexpr DWORD SWV_AM_INDEX8_DISP32 = 11;
constexpr DWORD SWV_AM_REG = 12;
constexpr DWORD SWV_AM_ABS = 13;
constexpr DWORD SWV_AM_SIB1 = 14;  // 14-16 [base + index], no disp, disp8, disp32; 17-19 x2; 20-22 x4; 23-25 x8
constexpr DWORD SWV_AM_SIB8_DISP32 = 25;
constexpr DWORD SWV_AM_NONE = 26;
constexpr DWORD SWV_NO_INDEX = 16;

struct SwvOperand {
  DWORD ulValue;
  DWORD ulKind;  // byte 0 mode, byte 1 annotation, byte 2 index register, byte 3 zero
  LONG lDisp;
};
static_assert(sizeof(SwvOperand) == 12);

inline DWORD ulSwvMode(const SwvOperand& op) { return op.ulKind & 0xFF; }
inline DWORD ulSwvIndexReg(const SwvOperand& op) { return (op.ulKind >> 16) & 0xFF; }
void vSwvSetOperand(SwvOperand* pOp, DWORD ulValue, DWORD ulIndex, DWORD ulMode, LONG lDisp);
constexpr SwvOperand SwvNoOperand() { return {0, SWV_AM_NONE, 0}; }
constexpr SwvOperand SwvRegOperand(DWORD ulReg) { return {ulReg, SWV_AM_REG, 0}; }
constexpr SwvOperand SwvMemOperand(DWORD ulBase, LONG lDisp) { return {ulBase, SWV_AM_BASE_DISP, lDisp}; }

// ---- IR instructions ----
constexpr WORD SWV_IR_SWIZZLE = 206;
constexpr WORD SWV_IR_ANDNOT = 207;
constexpr WORD SWV_IR_LAST_REAL = 205;
constexpr WORD SWV_IR_NO_INDEX = 0xFFFF;
constexpr DWORD SWV_LINK_PENDING = 0x2;  // link flag: branch target still to be set

struct SwvIrInstr {
  WORD usOpcode;
  WORD usIndex;
  SwvOperand src;  // branch rows: bits 0-15 target index, bits 16-31 link flags
  SwvOperand dst;  // conditional jump: the condition code
  DWORD ulImm;
  DWORD ulExtra;
};
static_assert(sizeof(SwvIrInstr) == 36 && offsetof(SwvIrInstr, dst) == 16 && offsetof(SwvIrInstr, ulImm) == 28);

inline DWORD ulSwvIrCount(const SwvBuffer* pList) { return pList->cjUsed / sizeof(SwvIrInstr); }
inline SwvIrInstr* pSwvIrAt(SwvBuffer* pList, DWORD ulPos) {
  return reinterpret_cast<SwvIrInstr*>(pList->pbData) + ulPos;
}

// ---- level opcodes ----
enum SwvLevelOp : DWORD {
  SWV_OP_ADD, SWV_OP_SUB, SWV_OP_MUL, SWV_OP_MIN, SWV_OP_MAX,
  SWV_OP_MOVE, SWV_OP_AND, SWV_OP_OR, SWV_OP_XOR, SWV_OP_SHUFFLE, SWV_LEVEL_OP_COUNT
};
struct SwvLevelOps {
  DWORD aulOp[SWV_LEVEL_OP_COUNT];
};

// ISA level word.
constexpr DWORD SWV_ISA_SSE = 0x2;
constexpr DWORD SWV_ISA_SSE2 = 0x4;
constexpr DWORD SWV_ISA_CHOSEN = 0x20000;
constexpr DWORD SWV_ISA_TARGET64 = 0x40000;
constexpr DWORD SWV_PASS_FIXUP = 0x80000;  // added to the pass flags by the branch fix-up

// Tuning bits the emitter itself reads.
constexpr DWORD SWV_TUNE_PSHUFD = 0x8;
constexpr DWORD SWV_TUNE_BROADCAST_UNPACK = 0x10;
constexpr DWORD SWV_TUNE_LONG_NOPS = 0x40;

// Emitter status.
constexpr DWORD SWV_EMIT_READY = 0;
constexpr DWORD SWV_EMIT_IDLE = 1;  // initialised, no variant begun (or no physical register found)

// The constant pool starts at the register-file base; entry 94 holds four all-ones words.
constexpr LONG SWV_POOL_ALL_ONES = 94 * 16;

// Work area of the IR passes; its buffer lives and dies with the emitter.
struct SwvIrPassWork {
  struct SwvEmitter* pEmitter;
  SwvBuffer blockStarts;
  DWORD ulLoopHead;
  DWORD ulMainEnd;
  DWORD ulBackEdge;
};

constexpr DWORD SWV_SIDE_LIST_COUNT = 5;
constexpr DWORD SWV_CF_STATE_WORDS = 8;
// Side lists, 8-byte entries each.
constexpr DWORD SWV_SIDE_IF_STACK = 0;       // {branch index, kind: 1 boolean if, 2 compare if}
constexpr DWORD SWV_SIDE_LOOP_STACK = 1;     // {kind: 1 break, 2 continue, 0/3/4 loop entries, index}
constexpr DWORD SWV_SIDE_LABELS = 2;         // {label, first instruction index}
constexpr DWORD SWV_SIDE_PENDING_CALLS = 3;  // {label, call index}
constexpr DWORD SWV_SIDE_FUNCTIONS = 4;      // {label, flags: bit 0 called at a non-zero nesting depth}
// Control-flow state words.
constexpr DWORD SWV_CF_END_MAIN = 0;  // index of the jump over the function bodies; 0 none
constexpr DWORD SWV_CF_FUNCTION_LABEL = 1;  // -2 while the main program is generated
constexpr DWORD SWV_CF_MAIN_MASKED_RETURN = 2;
constexpr DWORD SWV_CF_FUNCTION_MASKED_RETURN = 3;
constexpr DWORD SWV_CF_LOOP_TOP = 4;
constexpr LONG SWV_LABEL_MAIN = -2;

struct SwvEmitter {
  DWORD ulIsaLevel;  // 0 until a level is chosen
  DWORD ulCpuType;
  DWORD ulTuning;
  DWORD ulStatus;
  const SwvCallbacks* pCallbacks;
  SwvExecContext* pOwner;
  SwvIrPassWork passWork;
  SwvIrInstr staged;
  SwvLevelOps levelOps;
  SwvBuffer* pIrList;
  SwvBuffer aSideLists[SWV_SIDE_LIST_COUNT];  // control-flow stacks and tables of the generators
  SwvBuffer instrOffsets;                     // SwvInstrOffset per instruction index
  LONG alCfState[SWV_CF_STATE_WORDS];         // reset per variant by the compile driver
  const void* pLiterals;                      // program literals: IL register word and four values
  DWORD ulLiteralCount;
  const void* pLiteralTable;  // four values per literal register
  DWORD ulLiteralRegs;
  SwvRegAlloc* pRegAlloc;  // notes every append once the allocator is set up
};

DWORD dSwvInitCpuLevel(DWORD ulCaps, SwvEmitter* pEmitter, const SwvCallbacks* pCallbacks, DWORD ulTypeValue,
                       SwvExecContext* pOwner);
DWORD dSwvEmitterInit(DWORD ulIlCount, SwvEmitter* pEmitter, SwvBuffer* pIrList, const void* pLiterals,
                      DWORD ulLiteralCount, const SwvBuffer* pLiteralTable, const DWORD* pConstUse,
                      DWORD ulConstUseCount);
void vSwvEmitterFree(SwvEmitter* pEmitter);

DWORD dSwvEmit(SwvEmitter* pEmitter, DWORD ulOpcode, SwvOperand dst, SwvOperand src);
DWORD dSwvEmit3(SwvEmitter* pEmitter, DWORD ulOpcode, SwvOperand dst, SwvOperand src, DWORD ulImm, DWORD ulExtra);
void vSwvEmitImm(SwvEmitter* pEmitter, DWORD ulOpcode, SwvOperand dst, DWORD ulImm, DWORD ulExtra);
DWORD dSwvEmitDst(SwvEmitter* pEmitter, DWORD ulOpcode, SwvOperand dst);
void vSwvEmitNoOperand(SwvEmitter* pEmitter, DWORD ulOpcode, DWORD ulImm, DWORD ulExtra);

DWORD dSwvIrSubmit(SwvEmitter* pEmitter);
DWORD dSwvIrAppend(SwvEmitter* pEmitter);
DWORD dSwvIrExpand(SwvEmitter* pEmitter);

SwvIrInstr* pSwvFindIrInstr(SwvBuffer* pList, DWORD ulIndex);
void vSwvIrErase(SwvEmitter* pEmitter, DWORD ulPosOrIndex, BOOL bByIndex);
void vSwvSetIrLink(SwvIrInstr* pInstr, DWORD ulTarget, DWORD ulLinkFlags);

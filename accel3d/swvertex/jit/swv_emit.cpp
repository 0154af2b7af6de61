// Emitter: instruction-set level, level opcodes, staged instruction, append, expansion and list edits.
#include <cstring>

#include "swvertex/swv_regalloc.h"
#include "swvertex/swv_x86.h"

namespace {

// Chooses an instruction-set level and collects IR instructions in a list. dSwvInitCpuLevel sets
// the emitter up for a processor, and dSwvEmitterInit then starts a list and makes the emitter
// ready. Each emit call fills the single staged instruction and submits it: real opcodes are
// appended, pseudo-opcodes are first expanded into real ones that take the same path. A failed
// append stays in ulStatus and blocks later ones, so callers may emit a whole sequence and test
// once. The find, erase and link functions edit the finished list.
struct LevelChoice {
  DWORD ulCapBit;
  DWORD ulRequires;
  DWORD ulLevel;
};
// The first capability bit set in this order decides, when its prerequisites come with it.
constexpr LevelChoice kLevels[] = {
    {0x100, 0x87, 414}, {0x80, 0x07, 142}, {0x40, 0x2F, 126}, {0x20, 0x0F, 62},
    {0x08, 0x07, 30},   {0x04, 0x03, 14},  {0x02, 0x01, 6},   {0x01, 0x00, 2},
};

// Entries are fetched by the SWV_OP_ constants, so their order must match those. SSE2 levels start
// from this table too, and only the shuffle entry may be replaced later.
constexpr SwvLevelOps kSseLevelOps = {{SWV_X86_ADDPS, SWV_X86_SUBPS, SWV_X86_MULPS, SWV_X86_MINPS, SWV_X86_MAXPS,
                                       SWV_X86_MOVAPS, SWV_X86_ANDPS, SWV_X86_ORPS, SWV_X86_XORPS, SWV_X86_SHUFPS}};

// Default tuning bits, used when the caller supplies none and the level includes SSE2. An unlisted
// type gets no tuning.
DWORD TuningForCpuType(DWORD ulCpuType) {
  switch (ulCpuType) {
    case 1: return 2;
    case 3: return 9;
    case 4: return 16;
    case 5: return 109;
    default: return 0;
  }
}

// Compares the mode and index fields rather than the whole kind word, because bits 8 to 15 hold
// marks that say nothing about the location.
bool SameOperand(const SwvOperand& a, const SwvOperand& b) {
  return a.ulValue == b.ulValue && ulSwvMode(a) == ulSwvMode(b) && ulSwvIndexReg(a) == ulSwvIndexReg(b) &&
         a.lDisp == b.lDisp;
}

void Stage(SwvEmitter* pEmitter, DWORD ulOpcode, const SwvOperand& dst, const SwvOperand& src, DWORD ulImm,
           DWORD ulExtra) {
  SwvIrInstr& s = pEmitter->staged;
  s.usOpcode = static_cast<WORD>(ulOpcode);
  // Placeholder only; dSwvIrAppend assigns the real index.
  s.usIndex = 0;
  s.dst = dst;
  s.src = src;
  s.ulImm = ulImm;
  s.ulExtra = ulExtra;
}

DWORD StageAndSubmit(SwvEmitter* pEmitter, DWORD ulOpcode, const SwvOperand& dst, const SwvOperand& src,
                     DWORD ulImm, DWORD ulExtra) {
  if (!pEmitter) return SWV_ERR_INVALID;
  Stage(pEmitter, ulOpcode, dst, src, ulImm, ulExtra);
  return dSwvIrSubmit(pEmitter);
}

// The range test must come first, since pseudo-opcodes lie beyond the end of the table.
bool IsBranchRow(DWORD ulOpcode) {
  return ulOpcode < SWV_X86_ROW_COUNT && (SwvX86OpTable[ulOpcode].ulFlags & SWV_X86_BRANCH);
}

}  // namespace

// Packs the mode into the low bits and the index register from bit 16 up: mode 2 with index 3
// gives the kind word 0x00030002.
void vSwvSetOperand(SwvOperand* pOp, DWORD ulValue, DWORD ulIndex, DWORD ulMode, LONG lDisp) {
  if (pOp) *pOp = {ulValue, ulMode | ulIndex << 16, lDisp};
}

// Must run before dSwvEmitterInit and leaves the emitter idle. The list headers are overwritten,
// so an emitter that was set up before has to go through vSwvEmitterFree first.
DWORD dSwvInitCpuLevel(DWORD ulCaps, SwvEmitter* pEmitter, const SwvCallbacks* pCallbacks, DWORD ulTypeValue,
                       SwvExecContext* pOwner) {
  if (!pEmitter || !pCallbacks) return SWV_ERR_INVALID;
  pEmitter->ulIsaLevel = 0;
  DWORD ulLevel = 0;
  for (const LevelChoice& c : kLevels) {
    if (!(ulCaps & c.ulCapBit)) continue;
    // There is no fall-back to a lower level. Capabilities 0x0F select 30 by way of bit 0x08,
    // whereas 0x0A has that bit but lacks part of 0x07 and is refused.
    if ((ulCaps & c.ulRequires) != c.ulRequires) return SWV_ERR_INVALID;
    ulLevel = c.ulLevel;
    break;
  }
  if (!(ulLevel & SWV_ISA_SSE)) return SWV_ERR_INVALID;
  pEmitter->levelOps = kSseLevelOps;
  ulLevel |= SWV_ISA_CHOSEN;
  if (ulCaps & SWV_CAP_TARGET64) {
    // A 64-bit target is accepted only together with SSE2, which every x86-64 processor has.
    if (!(ulLevel & SWV_ISA_SSE2)) return SWV_ERR_INVALID;
    ulLevel |= SWV_ISA_TARGET64;
  }
  pEmitter->ulIsaLevel = ulLevel;
  pEmitter->pCallbacks = pCallbacks;
  pEmitter->pOwner = pOwner;
  pEmitter->ulCpuType = ulTypeValue & 0xFF;
  // The low byte of the type value is the processor type and the rest is the tuning. 0x905 means
  // type 5 with tuning 9, while plain 5 has tuning 0 and takes 109 from the table. The shift is
  // signed, so a negative value gives tuning with its high bits set.
  DWORD ulTuning = static_cast<DWORD>(static_cast<LONG>(ulTypeValue) >> 8);
  // Below SSE2 all tuning is dropped, even if the caller asked for it; PSHUFD, for one, is an SSE2
  // instruction.
  if (!(ulLevel & SWV_ISA_SSE2)) ulTuning = 0;
  else if (ulTuning == 0) ulTuning = TuningForCpuType(pEmitter->ulCpuType);
  pEmitter->ulTuning = ulTuning;
  if (ulTuning & SWV_TUNE_PSHUFD) pEmitter->levelOps.aulOp[SWV_OP_SHUFFLE] = SWV_X86_PSHUFD;

  pEmitter->passWork.pEmitter = pEmitter;
  if (dSwvBufInit(&pEmitter->passWork.blockStarts, pCallbacks, 0) != SWV_OK) return SWV_ERR_NOMEMORY;
  for (SwvBuffer& list : pEmitter->aSideLists)
    if (dSwvBufInit(&list, pCallbacks, 0) != SWV_OK) return SWV_ERR_NOMEMORY;
  if (dSwvBufInit(&pEmitter->instrOffsets, pCallbacks, 0) != SWV_OK) return SWV_ERR_NOMEMORY;
  pEmitter->ulStatus = SWV_EMIT_IDLE;
  return SWV_OK;
}

// Starts a new list in a buffer that belongs to the caller and must already have a block. The
// status turns ready only at the end, so appends are refused after a failed start.
DWORD dSwvEmitterInit(DWORD ulIlCount, SwvEmitter* pEmitter, SwvBuffer* pIrList, const void* pLiterals,
                      DWORD ulLiteralCount, const SwvBuffer* pLiteralTable, const DWORD* pConstUse,
                      DWORD ulConstUseCount) {
  if (!pEmitter) return SWV_ERR_INVALID;
  pEmitter->ulStatus = SWV_EMIT_IDLE;
  pEmitter->pIrList = pIrList;
  if (!pIrList || !pIrList->pbData) return SWV_ERR_NOMEMORY;
  // Eight bytes for each full group of four instructions: 10 instructions give 2 * 8 = 16 bytes.
  // Fewer than four ask for 0, which the existing block already meets.
  const DWORD cjSide = ulIlCount / 4 * 8;
  for (SwvBuffer& list : pEmitter->aSideLists) {
    if (dSwvBufReserve(cjSide, &list) != SWV_OK) return SWV_ERR_NOMEMORY;
    list.cjUsed = 0;
  }
  pIrList->cjUsed = 0;
  for (LONG& w : pEmitter->alCfState) w = 0;
  pEmitter->alCfState[SWV_CF_FUNCTION_LABEL] = SWV_LABEL_MAIN;
  pEmitter->pLiterals = pLiterals;
  pEmitter->ulLiteralCount = ulLiteralCount;
  // A raw pointer into the table's block is kept, so the table must not grow or be freed while
  // this emitter is in use.
  pEmitter->pLiteralTable = pLiteralTable ? pLiteralTable->pbData : nullptr;
  // One register is 16 bytes, four floats, so a table with 48 bytes in use holds 3 registers.
  pEmitter->ulLiteralRegs = pLiteralTable ? pLiteralTable->cjUsed / 16 : 0;
  // The execution context keeps the constant-use list for the register addressing of float constants.
  if (pEmitter->pOwner) {
    pEmitter->pOwner->pBroadcastList = pConstUse;
    pEmitter->pOwner->ulBroadcastCount = pConstUse ? ulConstUseCount : 0;
  }
  pEmitter->ulStatus = SWV_EMIT_READY;
  return SWV_OK;
}

// Frees only the emitter's own buffers; the instruction list and the literal table remain with the
// caller.
void vSwvEmitterFree(SwvEmitter* pEmitter) {
  if (!pEmitter) return;
  for (SwvBuffer& list : pEmitter->aSideLists) vSwvBufFree(&list);
  vSwvBufFree(&pEmitter->instrOffsets);
  vSwvBufFree(&pEmitter->passWork.blockStarts);
}

DWORD dSwvEmit(SwvEmitter* pEmitter, DWORD ulOpcode, SwvOperand dst, SwvOperand src) {
  return StageAndSubmit(pEmitter, ulOpcode, dst, src, 0, 0);
}

DWORD dSwvEmit3(SwvEmitter* pEmitter, DWORD ulOpcode, SwvOperand dst, SwvOperand src, DWORD ulImm, DWORD ulExtra) {
  return StageAndSubmit(pEmitter, ulOpcode, dst, src, ulImm, ulExtra);
}

// Returns nothing, so a failure shows only in the emitter's ulStatus.
void vSwvEmitImm(SwvEmitter* pEmitter, DWORD ulOpcode, SwvOperand dst, DWORD ulImm, DWORD ulExtra) {
  StageAndSubmit(pEmitter, ulOpcode, dst, SwvNoOperand(), ulImm, ulExtra);
}

DWORD dSwvEmitDst(SwvEmitter* pEmitter, DWORD ulOpcode, SwvOperand dst) {
  return StageAndSubmit(pEmitter, ulOpcode, dst, SwvNoOperand(), 0, 0);
}

void vSwvEmitNoOperand(SwvEmitter* pEmitter, DWORD ulOpcode, DWORD ulImm, DWORD ulExtra) {
  StageAndSubmit(pEmitter, ulOpcode, SwvNoOperand(), SwvNoOperand(), ulImm, ulExtra);
}

// Expansion comes back through here with real opcodes, so the recursion ends after one level. On
// success the result is the list's length in bytes, not SWV_OK.
DWORD dSwvIrSubmit(SwvEmitter* pEmitter) {
  if (!pEmitter) return SWV_ERR_INVALID;
  return pEmitter->staged.usOpcode > SWV_IR_LAST_REAL ? dSwvIrExpand(pEmitter) : dSwvIrAppend(pEmitter);
}

DWORD dSwvIrAppend(SwvEmitter* pEmitter) {
  if (!pEmitter) return SWV_ERR_INVALID;
  SwvBuffer* pList = pEmitter->pIrList;
  SwvIrInstr& s = pEmitter->staged;
  // Once the status is no longer ready every further append is refused, so a list never carries on
  // past an instruction that was dropped.
  if (pEmitter->ulStatus != SWV_EMIT_READY || !pList || !pList->pbData) {
    pEmitter->ulStatus = SWV_ERR_NOMEMORY;
    return SWV_ERR_NOMEMORY;
  }
  if (s.usOpcode >= SWV_X86_ROW_COUNT) {
    pEmitter->ulStatus = SWV_ERR_INVALID;  // pseudo-opcodes reach here only unexpanded
    return SWV_ERR_INVALID;
  }
  if (dSwvBufReserve(pList->cjUsed + sizeof(SwvIrInstr), pList) != SWV_OK) {
    pEmitter->ulStatus = SWV_ERR_NOMEMORY;
    return SWV_ERR_NOMEMORY;
  }
  // The index is the position at the time of the append. It stays with the instruction afterwards,
  // and branch targets and pSwvFindIrInstr refer to it.
  s.usIndex = static_cast<WORD>(ulSwvIrCount(pList));
  // Operands may be copied from an earlier instruction, so old marks in bits 8 to 15 are cleared
  // before this instruction gets its own.
  s.src.ulKind &= ~0xFF00u;
  s.dst.ulKind &= ~0xFF00u;
  SwvRegAlloc* pAlloc = pEmitter->pRegAlloc;
  vSwvRegNote(pAlloc, &s);
  if (bSwvInConditionalRegion(pAlloc)) s.dst.ulKind |= 0x20u << 8;
  // A branch keeps its target in the low 16 bits of the source value and link flags in the high
  // 16. The pending flag stays until vSwvSetIrLink supplies the target.
  if (IsBranchRow(s.usOpcode)) s.src.ulValue = (s.src.ulValue & 0xFFFF) | SWV_LINK_PENDING << 16;
  memcpy(pList->pbData + pList->cjUsed, &s, sizeof(SwvIrInstr));
  pList->cjUsed += sizeof(SwvIrInstr);
  return pList->cjUsed;
}

DWORD dSwvIrExpand(SwvEmitter* pEmitter) {
  if (!pEmitter) return SWV_ERR_INVALID;
  // This has to be a copy: each StageAndSubmit below overwrites the staged instruction, while D is
  // still needed for the second one.
  const SwvIrInstr s = pEmitter->staged;
  const SwvOperand& D = s.dst;
  const bool bSse2 = (pEmitter->ulIsaLevel & SWV_ISA_SSE2) != 0;
  if (s.usOpcode == SWV_IR_SWIZZLE) {
    // Only an in-place swizzle may be replaced. SHUFPS takes its low two elements from the
    // destination and its high two from the source, so the single-source forms match it only when
    // both are the same register.
    if (bSse2 && SameOperand(s.src, D)) {
      if (pEmitter->ulTuning & SWV_TUNE_PSHUFD) return StageAndSubmit(pEmitter, SWV_X86_PSHUFD, D, D, s.ulImm, 0);
      if ((pEmitter->ulTuning & SWV_TUNE_BROADCAST_UNPACK) && s.ulExtra == 0) {
        WORD usUnpack = 0, usMove = 0;
        // The unpack doubles two elements and the move spreads one of them. For 0x55, (x,y,z,w)
        // becomes (x,x,y,y) and MOVHLPS then copies the high half down, giving (y,y,y,y). Patterns
        // that are not a broadcast fall through to SHUFPS.
        switch (s.ulImm) {
          case 0x00: usUnpack = SWV_X86_UNPCKLPS; usMove = SWV_X86_MOVLHPS; break;
          case 0x55: usUnpack = SWV_X86_UNPCKLPS; usMove = SWV_X86_MOVHLPS; break;
          case 0xAA: usUnpack = SWV_X86_UNPCKHPS; usMove = SWV_X86_MOVLHPS; break;
          case 0xFF: usUnpack = SWV_X86_UNPCKHPS; usMove = SWV_X86_MOVHLPS; break;
          default: break;
        }
        if (usUnpack) {
          StageAndSubmit(pEmitter, usUnpack, D, D, 0, 0);
          return StageAndSubmit(pEmitter, usMove, D, D, 0, 0);
        }
      }
    }
    return StageAndSubmit(pEmitter, SWV_X86_SHUFPS, D, s.src, s.ulImm, s.ulExtra);
  }
  // The result is ~D & src. The two-step form inverts D with an all-ones constant and then masks:
  // D 1100 and src 1010 give 0011, then 0010.
  if (s.usOpcode == SWV_IR_ANDNOT) {
    if (bSse2) return StageAndSubmit(pEmitter, SWV_X86_ANDNPS, D, s.src, 0, 0);
    StageAndSubmit(pEmitter, SWV_X86_XORPS, D, SwvMemOperand(SWV_REG_FILE_BASE, SWV_POOL_ALL_ONES), 0, 0);
    return StageAndSubmit(pEmitter, pEmitter->levelOps.aulOp[SWV_OP_AND], D, s.src, 0, 0);
  }
  return dSwvIrAppend(pEmitter);  // an unknown pseudo-opcode is refused by the append
}

// An instruction's index equals its position until the list is edited, so the search starts there.
// It looks forward past entries without an index, stops at a larger index and then walks back.
// With indexes 0, 1, 3, 4 a search for 3 meets 4 at position 3 and finds 3 one step back. An empty
// list gives null.
SwvIrInstr* pSwvFindIrInstr(SwvBuffer* pList, DWORD ulIndex) {
  if (!pList || !pList->pbData) return nullptr;
  const LONG lCount = static_cast<LONG>(ulSwvIrCount(pList));
  // The clamp keeps a huge index from turning negative in the cast.
  LONG lPos = static_cast<LONG>(ulIndex < 0x7FFFFFFF ? ulIndex : 0x7FFFFFFF);
  if (lPos >= lCount) lPos = lCount - 1;
  else {
    for (; lPos < lCount; ++lPos) {
      SwvIrInstr* p = pSwvIrAt(pList, lPos);
      if (p->usIndex == ulIndex) return p;
      if (p->usIndex != SWV_IR_NO_INDEX && p->usIndex > ulIndex) break;
    }
    if (lPos >= lCount) lPos = lCount - 1;
  }
  for (; lPos >= 0; --lPos) {
    SwvIrInstr* p = pSwvIrAt(pList, lPos);
    if (p->usIndex == ulIndex) return p;
  }
  return nullptr;
}

// Turns the instruction into an empty NOP instead of closing the gap, so positions, indexes and
// branches to it stay valid. With immediate and extra both 0 the encoder leaves out its opcode
// byte.
void vSwvIrErase(SwvEmitter* pEmitter, DWORD ulPosOrIndex, BOOL bByIndex) {
  if (!pEmitter || pEmitter->ulStatus != SWV_EMIT_READY || !pEmitter->pIrList || !pEmitter->pIrList->pbData) return;
  SwvBuffer* pList = pEmitter->pIrList;
  SwvIrInstr* pInstr = nullptr;
  if (bByIndex) pInstr = pSwvFindIrInstr(pList, ulPosOrIndex);
  else if (ulPosOrIndex < ulSwvIrCount(pList)) pInstr = pSwvIrAt(pList, ulPosOrIndex);
  if (!pInstr) return;
  pInstr->usOpcode = SWV_X86_NOP;
  pInstr->src = SwvNoOperand();
  pInstr->dst = SwvNoOperand();
  pInstr->ulImm = 0;
  pInstr->ulExtra = 0;
}

void vSwvSetIrLink(SwvIrInstr* pInstr, DWORD ulTarget, DWORD ulLinkFlags) {
  if (!pInstr) return;
  // Clears the pending mark and keeps the other link flags already set, adding the new ones.
  const DWORD ulFlags = ((pInstr->src.ulValue >> 16) & ~SWV_LINK_PENDING) | ulLinkFlags;
  pInstr->src.ulValue = (ulTarget & 0xFFFF) | (ulFlags & 0xFFFF) << 16;
}

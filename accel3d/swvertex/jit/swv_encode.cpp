// Encoder: one IR instruction at a time from its table row; a list into a code buffer; branch fix-up.
#include <cstring>

#include "swvertex/swv_x86.h"

namespace {

// Turns IR instructions into x86 machine code in two passes. dSwvEncodeList reserves room for the
// worst case, encodes each instruction and records where it starts; branches get a distance of
// zero for now. vSwvFixBranches then encodes the branches again in place, with real distances
// taken from those records. The records are raw addresses, so the code buffer must not move
// between the passes. The four constants here are the REX bits: 64-bit operand, then the fourth
// bit of the ModRM reg, index, and base or r/m register numbers.
constexpr BYTE kRexW = 0x8, kRexR = 0x4, kRexX = 0x2, kRexB = 0x1;

bool IsReg(const SwvOperand& op) { return ulSwvMode(op) == SWV_AM_REG; }
bool IsVirtual(DWORD ulValue) { return (ulValue & SWV_REG_VIRTUAL) != 0; }
DWORD ClassOf(DWORD ulValue) { return ulValue & SWV_REG_CLASS_MASK; }
// A pointer-class register is what asks for a 64-bit operand, through REX.W.
bool IsPtrReg(DWORD ulValue) { return !IsVirtual(ulValue) && ClassOf(ulValue) == SWV_REG_PTR; }
bool IsGeneralReg(DWORD ulValue) { return !IsVirtual(ulValue) && ClassOf(ulValue) <= SWV_REG_PTR; }
bool IsVectorOrVirtual(DWORD ulValue) { return IsVirtual(ulValue) || ClassOf(ulValue) >= SWV_REG_MMX; }
// Bit 3 of a register number does not fit the three-bit fields of ModRM and SIB, so it travels in
// a REX bit.
bool IsHigh(DWORD ulValue) { return (ulValue & 0x8) != 0; }

// Scaled forms with a base: 14 + 3 × scale + {0 none, 1 disp8, 2 disp32}.
bool IsSibWithBase(DWORD ulMode) { return ulMode >= SWV_AM_SIB1 && ulMode <= SWV_AM_SIB8_DISP32; }
// Mode 21, for example, is 7 past the first scaled form: 7 / 3 = 2 means scale 4, and 7 % 3 = 1
// means an 8-bit displacement.
DWORD SibScale(DWORD ulMode) { return (ulMode - SWV_AM_SIB1) / 3; }
DWORD SibDispKind(DWORD ulMode) { return (ulMode - SWV_AM_SIB1) % 3; }
bool IsDisp8Form(DWORD ulMode) { return ulMode == SWV_AM_BASE_DISP8 || (IsSibWithBase(ulMode) && SibDispKind(ulMode) == 1); }
bool IsDisp32Form(DWORD ulMode) { return ulMode == SWV_AM_BASE_DISP || (IsSibWithBase(ulMode) && SibDispKind(ulMode) == 2); }
bool IsNoDispForm(DWORD ulMode) { return ulMode == SWV_AM_BASE || (IsSibWithBase(ulMode) && SibDispKind(ulMode) == 0); }

void SetMode(SwvOperand& op, DWORD ulMode) { op.ulKind = (op.ulKind & ~0xFFu) | ulMode; }

// Shortest correct addressing for a memory operand.
void NormaliseMemory(SwvOperand& m) {
  DWORD ulMode = ulSwvMode(m);
  // Only the low three bits count, as in the hardware, so r12 follows the rule for esp and r13 the
  // rule for ebp.
  const DWORD ulBase = m.ulValue & 7;
  if (ulMode <= SWV_AM_BASE_DISP && ulBase == 4) {
    // Works because the plain base modes and the scale-1 modes list their displacement sizes in
    // the same order.
    ulMode += SWV_AM_SIB1;  // esp as a base needs a SIB byte
    m.ulKind = (m.ulKind & ~0x00FF0000u) | (SWV_NO_INDEX << 16);
  }
  const bool bBaseForm = ulMode <= SWV_AM_BASE_DISP || IsSibWithBase(ulMode);
  if (bBaseForm && m.lDisp == 0 && ulBase != 5) {
    // A zero displacement is dropped by stepping the mode back to the form without one, by one
    // step from 8 bits and by two from 32.
    if (IsDisp8Form(ulMode)) ulMode -= 1;
    if (IsDisp32Form(ulMode)) ulMode -= 2;
  }
  // mod 00 with base ebp means no base at all, so ebp always carries a displacement.
  if (bBaseForm && ulBase == 5 && IsNoDispForm(ulMode)) {
    ulMode += 1;
    m.lDisp = 0;
  }
  // An 8-bit displacement is sign-extended, so 127 and -128 fit in one byte while 128 keeps four.
  if (IsDisp32Form(ulMode) && m.lDisp >= -128 && m.lDisp <= 127) ulMode -= 1;
  SetMode(m, ulMode);
}

// Padding so that the instruction after the alignment row's own 90 byte starts at a multiple of A.
DWORD WritePadding(BYTE* pbOut, DWORD ulAlign, DWORD ulTuning) {
  // The remainder comes from the real address, so the alignment holds where the bytes are written.
  // For alignment 16 and an address ending in 5 it is 15 - 5 = 10 bytes; the closing 90 lands on
  // 15 and the next instruction on 16.
  const DWORD cjPad = ulAlign - 1 - static_cast<DWORD>(reinterpret_cast<uintptr_t>(pbOut) % ulAlign);
  DWORD n = 0;
  if (ulTuning & SWV_TUNE_LONG_NOPS) {
    while (n < cjPad) {
      // One NOP is at most 15 bytes long, the x86 limit, so a padding of 20 becomes 15 + 5.
      const DWORD k = cjPad - n < 15 ? cjPad - n : 15;
      memcpy(pbOut + n, SwvNopTable[k].aucBytes, k);
      n += k;
    }
    return n;
  }
  // Groups of up to seven 66 prefixes, each closed by 90; the row's own 90 closes the last group.
  DWORD cjLeft = cjPad + 1;
  // For a padding of 10 the count starts at 11: seven prefixes and a 90 make 8 bytes, then two
  // more prefixes make 10, and the row's own 90 closes that group.
  while (cjLeft) {
    const DWORD cjPrefixes = cjLeft - 1 < 7 ? cjLeft - 1 : 7;
    for (DWORD i = 0; i < cjPrefixes; ++i) pbOut[n++] = 0x66;
    cjLeft -= cjPrefixes + 1;
    if (cjLeft) pbOut[n++] = 0x90;
  }
  return n;
}

const SwvInstrOffset* OffsetsOf(const SwvEmitter* pEmitter, DWORD* pCount) {
  *pCount = 0;
  if (!pEmitter || !pEmitter->instrOffsets.pbData) return nullptr;
  *pCount = pEmitter->instrOffsets.cjUsed / sizeof(SwvInstrOffset);
  return reinterpret_cast<const SwvInstrOffset*>(pEmitter->instrOffsets.pbData);
}

}  // namespace

// Returns the number of bytes written, or 0 for null input or an opcode beyond the table. pbOut
// needs room for 15 bytes plus the padding of an alignment row. Without an emitter there is no
// tuning, no recorded start and no branch distance.
DWORD dSwvEncodeInstr(SwvEmitter* pEmitter, BYTE* pbOut, const SwvIrInstr* pInstr, DWORD ulPassFlags) {
  if (!pbOut || !pInstr || pInstr->usOpcode >= SWV_X86_ROW_COUNT) return 0;
  DWORD ulRow = pInstr->usOpcode;
  const SwvX86Row* pRow = &SwvX86OpTable[ulRow];
  DWORD F = pRow->ulFlags;
  const DWORD ulTuning = pEmitter ? pEmitter->ulTuning : 0;

  // 1. Which operand is ModRM reg (R) and which r/m (M).
  const SwvOperand dst = pInstr->dst;
  // A branch keeps its link target in the source field, and those bits must not be taken for a
  // register.
  const SwvOperand src = (F & SWV_X86_BRANCH) ? SwvNoOperand() : pInstr->src;
  SwvOperand R, M;
  DWORD ulStoreXor = 0;
  // The 64-bit moves and the non-temporal stores are already store forms: their r/m is the destination.
  if (ulRow == SWV_X86_MOVQ_STORE && !IsReg(src)) ulRow = SWV_X86_MOVQ_LOAD;
  else if (ulRow == SWV_X86_MOVQ_LOAD && !IsReg(dst)) ulRow = SWV_X86_MOVQ_STORE;
  pRow = &SwvX86OpTable[ulRow];
  const bool bStoreOnly = ulRow == 69 || ulRow == SWV_X86_MOVQ_STORE || (ulRow >= 153 && ulRow <= 155);
  if ((F & (SWV_X86_SINGLE | SWV_X86_NO_OPERANDS)) || bStoreOnly) {
    M = dst;
    R = src;
  } else if ((F & SWV_X86_STORE_MASK) &&
             (!IsReg(dst) || (IsReg(src) && IsGeneralReg(dst.ulValue) && IsVectorOrVirtual(src.ulValue)))) {
    // In the store form the r/m field is the destination. This also covers a vector register
    // copied to a general one, where the vector register has to sit in the reg field. x86 tells
    // the directions apart by opcode bits: MOV is 8B or 89, a difference of 02, and MOVD is 6E or
    // 7E, a difference of 10.
    M = dst;
    R = src;
    ulStoreXor = (F & SWV_X86_STORE_XOR1) ? 0x01 : (F & SWV_X86_STORE_XOR2) ? 0x02 : 0x10;
  } else {
    R = dst;
    M = src;
  }

  // 2. Shortest addressing.
  if (!(F & SWV_X86_NO_OPERANDS) && !IsReg(M) && ulSwvMode(M) != SWV_AM_NONE) NormaliseMemory(M);

  // 3. Rows that use the immediate for something other than a trailing field.
  DWORD ulOpXor = ulStoreXor;
  DWORD n = 0;
  if (F & SWV_X86_IMM) {
    if (ulRow == 20 || ulRow == 21) {
      // For these rows the immediate picks the opcode variant and no trailing bytes are written
      // for it.
      ulOpXor = pInstr->ulImm & 0xF;
    } else if (ulRow == SWV_X86_MOVE16) {
      // MOVAPS faults on an address that is not a multiple of 16. The choice looks at the
      // displacement alone, 32 giving MOVAPS and 20 MOVUPS, so it relies on a base that is itself
      // 16-byte aligned.
      ulRow = (IsReg(M) || M.lDisp % 16 == 0) ? SWV_X86_MOVAPS : SWV_X86_MOVUPS;
      pRow = &SwvX86OpTable[ulRow];
      // The flags must follow the new row, because the steps below read them.
      F = pRow->ulFlags;
    } else if (ulRow == SWV_X86_NOP && pInstr->ulImm != 0) {
      // Padding counts towards n, so the instruction itself is written after it.
      n = WritePadding(pbOut, pInstr->ulImm, ulTuning);
    }
  }
  // This is the form vSwvIrErase leaves behind: it keeps its place in the list, but its opcode
  // byte is not written.
  const bool bEmpty = ulRow == SWV_X86_NOP && pInstr->ulImm == 0 && pInstr->ulExtra == 0;

  // 4. Register or condition in the opcode byte.
  BYTE rex = 0;
  if ((F & SWV_X86_CLASS_MASK) == SWV_X86_CLASS_REG_IN_OPCODE) {
    if (ulRow == SWV_X86_JCC) {
      ulOpXor = M.ulValue & 0xF;  // a condition code, not a register
    } else {
      ulOpXor = M.ulValue & 7;
      if (IsPtrReg(M.ulValue)) rex |= kRexW;
      if (IsHigh(M.ulValue)) rex |= kRexB;
    }
  }

  // 5. ModRM, SIB and displacement.
  BYTE modrm = 0, sib = 0;
  bool bModrm = false, bSib = false;
  DWORD cjDisp = 0;
  LONG lDisp = M.lDisp;
  const bool bTarget64 = (ulPassFlags & SWV_ISA_TARGET64) != 0;
  if (!(F & SWV_X86_NO_MODRM)) {
    bModrm = true;
    // One-operand rows use the reg field as an opcode extension. It is stored right after the
    // row's opcode bytes, already shifted into place.
    const BYTE reg = (F & SWV_X86_SINGLE) ? pRow->aucOpcode[pRow->ucBytes] : static_cast<BYTE>((R.ulValue & 7) << 3);
    if (!(F & SWV_X86_SINGLE)) {
      if (IsPtrReg(R.ulValue)) rex |= kRexW;
      if (IsReg(R) && IsHigh(R.ulValue)) rex |= kRexR;
    }
    const DWORD ulMode = ulSwvMode(M);
    const BYTE rm = M.ulValue & 7;
    if (ulMode == SWV_AM_REG || ulMode == SWV_AM_NONE) {
      modrm = 0xC0 | reg | rm;
      if (ulMode == SWV_AM_REG) {
        if (IsHigh(M.ulValue)) rex |= kRexB;
        if (IsPtrReg(M.ulValue)) rex |= kRexW;
      }
    } else if (ulMode == SWV_AM_ABS) {
      if (bTarget64) {  // r/m 101 would be relative to the instruction pointer there
        modrm = 0x04 | reg;
        sib = 0x25;
        bSib = true;
      } else {
        modrm = 0x05 | reg;
      }
      cjDisp = 4;
    } else if (ulMode == SWV_AM_INDEX2_DISP32 || ulMode == SWV_AM_INDEX4_DISP32 || ulMode == SWV_AM_INDEX8_DISP32) {
      // Forms with an index and no base: SIB base 101 under mod 00 means a bare 32-bit
      // displacement. Index register 1 at scale 4 gives 2 << 6 | 1 << 3 | 5 = 0x8D.
      const BYTE scale = ulMode == SWV_AM_INDEX2_DISP32 ? 1 : ulMode == SWV_AM_INDEX4_DISP32 ? 2 : 3;
      modrm = 0x04 | reg;
      sib = static_cast<BYTE>(scale << 6 | rm << 3 | 5);
      bSib = true;
      cjDisp = 4;
      // The operand's value is the index register here, so its high bit goes to REX.X and not to
      // REX.B.
      if (IsHigh(M.ulValue)) rex |= kRexX;
    } else if (IsSibWithBase(ulMode)) {
      const DWORD ulIndex = ulSwvIndexReg(M);
      // Index 100 in a SIB byte means no index.
      const BYTE index = ulIndex == SWV_NO_INDEX ? 4 : (ulIndex & 7);
      const DWORD ulKind = SibDispKind(ulMode);
      modrm = static_cast<BYTE>((ulKind == 1 ? 0x40 : ulKind == 2 ? 0x80 : 0x00) | reg | 4);
      sib = static_cast<BYTE>(SibScale(ulMode) << 6 | index << 3 | rm);
      bSib = true;
      cjDisp = ulKind == 1 ? 1 : ulKind == 2 ? 4 : 0;
      if (IsHigh(M.ulValue)) rex |= kRexB;
      if (ulIndex != SWV_NO_INDEX && IsHigh(ulIndex)) rex |= kRexX;  // else r8-r15 would index as rax-rdi
    } else {
      const BYTE mod = ulMode == SWV_AM_BASE ? 0x00 : ulMode == SWV_AM_BASE_DISP8 ? 0x40 : 0x80;
      modrm = mod | reg | rm;
      cjDisp = ulMode == SWV_AM_BASE ? 0 : ulMode == SWV_AM_BASE_DISP8 ? 1 : 4;
      if (IsHigh(M.ulValue)) rex |= kRexB;
    }
  }

  // 6. Output.
  BYTE* const pbStart = pbOut;
  // Mandatory prefixes go out first, since a REX byte only works directly in front of the opcode.
  const DWORD cjPrefixes = pRow->ucPrefixes < pRow->ucBytes ? pRow->ucPrefixes : pRow->ucBytes;
  for (DWORD i = 0; i < cjPrefixes; ++i) pbOut[n++] = pRow->aucOpcode[i];
  if (F & SWV_X86_NO_REXW) rex &= ~kRexW;
  const bool bRexW = bTarget64 && (rex & kRexW);
  // On a 32-bit target the collected bits are dropped, because 40 to 4F are INC and DEC there. The
  // target bit arrives in ulPassFlags, so both passes must be given the same level.
  if (rex && bTarget64) pbOut[n++] = 0x40 | rex;
  if (pRow->ucBytes > cjPrefixes) {
    for (DWORD i = cjPrefixes; i + 1 < pRow->ucBytes; ++i) pbOut[n++] = pRow->aucOpcode[i];
    // Only the last opcode byte takes the changes for store direction, condition or register
    // number.
    if (!bEmpty) pbOut[n++] = pRow->aucOpcode[pRow->ucBytes - 1] ^ static_cast<BYTE>(ulOpXor);
  }
  if (bModrm) pbOut[n++] = modrm;
  if (bSib) pbOut[n++] = sib;
  if (cjDisp == 1) pbOut[n++] = static_cast<BYTE>(lDisp);
  if (cjDisp == 4) {
    memcpy(pbOut + n, &lDisp, 4);
    n += 4;
  }

  if (F & SWV_X86_IMM) {
    const DWORD ulImm = pInstr->ulImm;
    // The row number decides how wide the trailing immediate is; a row not listed here writes
    // none.
    switch (ulRow) {
      case 1: case 31: case 33: case 34: case 35: case 36: case 37: case 38: case 41:
        memcpy(pbOut + n, &ulImm, 4);
        n += 4;
        break;
      case 2:
        memcpy(pbOut + n, &ulImm, 4);
        n += 4;
        // With REX.W this row takes an eight-byte immediate, low half first: 0x112345678 is passed
        // as ulImm 0x12345678 and ulExtra 1.
        if (bRexW) {
          memcpy(pbOut + n, &pInstr->ulExtra, 4);
          n += 4;
        }
        break;
      case SWV_X86_JCC: case SWV_X86_CALL_REL: case SWV_X86_JMP: {
        // The distance counts from the end of the four-byte field. A jump at 0x120 with one opcode
        // byte ends at 0x125, so a target at 0x100 gives -0x25. On the first pass later targets
        // have no address yet, so zero is written to hold the space.
        LONG lRel = 0;
        DWORD ulCount = 0;
        const SwvInstrOffset* pOffsets = OffsetsOf(pEmitter, &ulCount);
        const DWORD ulTarget = pInstr->src.ulValue & 0xFFFF;
        if ((ulPassFlags & SWV_PASS_FIXUP) && pOffsets && ulTarget < ulCount && pOffsets[ulTarget].pbStart)
          lRel = static_cast<LONG>(pOffsets[ulTarget].pbStart - (pbStart + n + 4));
        memcpy(pbOut + n, &lRel, 4);
        n += 4;
        break;
      }
      case 22: case 23: case 24: case 25: case 59: case 70: case 87: case 113: case 114: case 115:
      case 142: case 143: case 144: case 145: case 146: case 147: case 148: case 149: case 162: case 177:
        pbOut[n++] = static_cast<BYTE>(ulImm);
        break;
      case SWV_X86_RET_IMM:
        pbOut[n++] = static_cast<BYTE>(ulImm);
        pbOut[n++] = static_cast<BYTE>(ulImm >> 8);
        break;
      default:
        break;
    }
  }

  // 7. Where the instruction landed, for the branch fix-up.
  if (!(ulPassFlags & SWV_PASS_FIXUP) && pInstr->usIndex != SWV_IR_NO_INDEX) {
    DWORD ulCount = 0;
    auto* pOffsets = const_cast<SwvInstrOffset*>(OffsetsOf(pEmitter, &ulCount));
    if (pOffsets && pInstr->usIndex < ulCount) pOffsets[pInstr->usIndex] = {pbStart, n};
  }
  return n;
}

// Appends the encoded list to pCode and returns the number of bytes added. Zero can mean a failure
// or a list that produced no code.
DWORD dSwvEncodeList(SwvBuffer* pCode, SwvEmitter* pEmitter, SwvBuffer* pIrList) {
  if (!pEmitter || pEmitter->ulStatus != SWV_EMIT_READY || !pCode || !pIrList) return 0;
  const DWORD ulCount = pIrList->pbData ? ulSwvIrCount(pIrList) : 0;
  SwvBuffer* pOffsets = &pEmitter->instrOffsets;
  pOffsets->cjUsed = 0;
  const uint64_t cjOffsets = uint64_t{ulCount} * sizeof(SwvInstrOffset);
  if (cjOffsets > 0xFFFFFFFFu || dSwvBufReserve(static_cast<DWORD>(cjOffsets), pOffsets) != SWV_OK) return 0;
  // A null start marks an index that has not been encoded, and the fix-up pass tests for it.
  memset(pOffsets->pbData, 0, static_cast<size_t>(cjOffsets));
  pOffsets->cjUsed = static_cast<DWORD>(cjOffsets);

  // 15 bytes cover any ordinary row; alignment rows may pad by up to their alignment.
  uint64_t cjCode = uint64_t{pCode->cjUsed} + 15ull * ulCount;
  for (DWORD i = 0; i < ulCount; ++i) {
    const SwvIrInstr* pInstr = pSwvIrAt(pIrList, i);
    if (pInstr->usOpcode == SWV_X86_NOP) cjCode += pInstr->ulImm;
  }
  // All room is reserved before the loop because the recorded starts are pointers: growth in the
  // middle would invalidate them. Ten instructions, one of them aligning to 16, reserve 150 + 16
  // bytes beyond what is in use.
  if (cjCode > 0xFFFFFFFFu || dSwvBufReserve(static_cast<DWORD>(cjCode), pCode) != SWV_OK) return 0;

  const DWORD cjBefore = pCode->cjUsed;
  for (DWORD i = 0; i < ulCount; ++i)
    pCode->cjUsed += dSwvEncodeInstr(pEmitter, pCode->pbData + pCode->cjUsed, pSwvIrAt(pIrList, i),
                                     pEmitter->ulIsaLevel);
  return pCode->cjUsed - cjBefore;
}

// Run this after dSwvEncodeList on the same list, and before the code buffer grows or another list
// is encoded, since that call resets the recorded starts.
void vSwvFixBranches(SwvBuffer* pIrList, SwvEmitter* pEmitter) {
  if (!pEmitter || pEmitter->ulStatus != SWV_EMIT_READY || !pIrList || !pIrList->pbData) return;
  DWORD ulOffsets = 0;
  const SwvInstrOffset* pOffsets = OffsetsOf(pEmitter, &ulOffsets);
  if (!pOffsets) return;
  const DWORD ulCount = ulSwvIrCount(pIrList);
  for (DWORD i = 0; i < ulCount; ++i) {
    const SwvIrInstr* pInstr = pSwvIrAt(pIrList, i);
    if (pInstr->usOpcode >= SWV_X86_ROW_COUNT || !(SwvX86OpTable[pInstr->usOpcode].ulFlags & SWV_X86_BRANCH)) continue;
    if (pInstr->usIndex >= ulOffsets || !pOffsets[pInstr->usIndex].pbStart) continue;
    // Rewriting in place works because the distance field is always four bytes wide, so a branch
    // keeps its length and its neighbours stay untouched.
    dSwvEncodeInstr(pEmitter, pOffsets[pInstr->usIndex].pbStart, pInstr, pEmitter->ulIsaLevel | SWV_PASS_FIXUP);
  }
}

// Decoding one IL instruction into its 19-word record, and the register remap applied to every record.
// Every token read is counted against what is left of the stream first.
#include <cstring>

#include "swvertex/swv_operands.h"
#include "swvertex/swv_parse.h"

namespace {

constexpr DWORD kBit22 = 1u << 22, kBit25 = 1u << 25, kBit26 = 1u << 26, kBit29 = 1u << 29, kBit31 = 1u << 31;
constexpr DWORD RelMode(DWORD token) { return (token >> 23) & 3; }
// Word 6 and source word 3 from a mode-1 address token.
constexpr DWORD AddressWord(DWORD token) {
  return (token & 0x7F) | ((token >> 17) & 7) << 7 | ((token >> 16) & 1) << 10;
}

enum class Nest { None, Dest, Source };  // where an address register token belongs

struct Decoder {
  DWORD* pTok;
  DWORD ulLeft;
  DWORD ulUsed = 0;
  bool Take(DWORD& t) {
    if (ulUsed >= ulLeft) return false;
    t = pTok[ulUsed++];
    return true;
  }
};

bool HasDestination(DWORD ulOpcode) { return ulSwvOpClass(ulOpcode) != SWV_OPC_FLOW; }

// The implicit third source of opcode 12: the destination's own value where it is not computed.
void FillPredicateSource(SwvIlInstr& r, DWORD* src) {
  src[0] = r.aulWord[0] & 0x3FFFFF;
  DWORD sw = 0;
  for (DWORD c = 0; c < 4; ++c) {
    const DWORD code = (r.aulWord[1] >> (2 * c)) & 3;
    const DWORD sel = code == 1 ? c : code == 3 ? 5 : 4;
    sw |= sel << (2 + 4 * c);
  }
  src[1] = sw;
  src[2] = r.aulWord[5] & 3;
  src[3] = r.aulWord[6] & 0x7FFFFFFF;
}

}  // namespace

void vSwvInitDefaultInstr(SwvIlInstr* pRecord) {
  if (!pRecord) return;
  memset(pRecord, 0, sizeof *pRecord);
  pRecord->aulWord[1] = 0x55;
  for (DWORD k = 0; k < SWV_IL_SOURCES; ++k) pSwvIlSource(*pRecord, k)[1] = SWV_IL_IDENTITY_SWIZZLE;
}

LONG lSwvDecodeBareInstr(SwvCompileState*, DWORD* pulTokens, SwvIlInstr* pRecord, SwvParseContext* pCtx) {
  if (!pulTokens || !pRecord || !pCtx || pCtx->ulTokensLeft < 1) return -1;
  memset(pRecord, 0, sizeof *pRecord);
  pRecord->aulWord[1] = (pulTokens[0] & 0xFFFF) << 10;
  pRecord->aulWord[2] = (pulTokens[0] >> 16) & 0x3FFF;
  return 1;
}

LONG lSwvDecodeIlInstr(SwvCompileState*, DWORD* pulTokens, SwvIlInstr* pRecord, SwvParseContext* pCtx) {
  if (!pulTokens || !pRecord || !pCtx) return -1;
  pCtx->ulStatus = SWV_ERR_INVALID;  // every early end below is a stream that stops inside the instruction
  SwvIlInstr& r = *pRecord;
  Decoder d{pulTokens, pCtx->ulTokensLeft};
  DWORD t0;
  if (!d.Take(t0)) return -1;
  if ((t0 & 0xFFFF) == 189) {
    t0 = (t0 & ~0xFFFFu) | 71;
    pulTokens[0] = t0;
  }
  const DWORD op = t0 & 0xFFFF;
  if (op >= SWV_IL_OPCODES) return -1;
  const SwvOpInfo& info = SwvOpInfoTable[op];
  DWORD ulSources = info.ulSources + ((info.flFlags & SWV_OPF_EXTRA_SOURCE) && (t0 & kBit29) ? 1 : 0);
  if (ulSources > SWV_IL_SOURCES) ulSources = SWV_IL_SOURCES;
  r.aulWord[1] = (r.aulWord[1] & 0x3FF) | op << 10;
  r.aulWord[2] = (t0 >> 16) & 0x3FFF;
  r.aulWord[3] = 0;

  // Extension token.
  if ((t0 & kBit31) || (info.flFlags & SWV_OPF_EXTENSION)) {
    const bool bTexture = op == 138 || op == 139 || op == 141;
    DWORD t;
    if (!bTexture) {
      if (!d.Take(t)) return -1;
    } else if (t0 & kBit29) {
      if (!d.Take(t)) return -1;
      r.aulWord[3] = t;
    }
  }

  DWORD ulDest = 0;
  if (HasDestination(op)) {
    if (!d.Take(ulDest)) return -1;
    r.aulWord[0] = ulDest & 0x3FFFFF;
    r.aulWord[5] = RelMode(ulDest);
    DWORD t;
    if (ulDest & kBit31 && !d.Take(t)) return -1;
    if (ulDest & kBit22) {
      if (!d.Take(t)) return -1;
      r.aulWord[1] = (r.aulWord[1] & ~0x1FFu) | (t & 0x1FF);
      r.aulWord[2] |= ((t >> 9) & 0xF) << 14;
    }
    if (RelMode(ulDest) == 1) {
      if (!d.Take(t)) return -1;
      r.aulWord[6] |= AddressWord(t);
    }
  }

  // One operand: optional prefixes, the register, then its extension, modifier and address tokens. The
  // offset of a mode-2 source follows its address register, so the caller reads that one.
  auto sourceTokens = [&](DWORD* src, Nest where, DWORD& reg) -> bool {
    DWORD t;
    for (;;) {
      if (!d.Take(t)) return false;
      if (!(t & kBit25)) break;
      if (where == Nest::None) {
        src[0] = (src[0] & ~(7u << 24)) | (t & 7) << 24;
        src[2] |= 1u << 14;
      }
    }
    reg = t;
    if (where == Nest::None) {
      src[0] = (src[0] & (7u << 24)) | (reg & 0x3FFFFF);
      src[2] = (src[2] & ~3u) | RelMode(reg);
    } else if (RelMode(reg) == 2) {
      return false;  // an address register addressed through another one
    }
    DWORD m;
    if ((reg & kBit31) && !d.Take(m)) return false;
    if (reg & kBit22) {
      if (!d.Take(m)) return false;
      if (where == Nest::None) {
        src[1] = (m & 0xFFFF) << 2 | ((m >> 16) & 3) | (m & 0x1FC0000);
      } else {
        DWORD& addr = where == Nest::Dest ? r.aulWord[6] : src[3];
        addr = (addr & ~0x7FFFFu) | (m & 7) << 16 | (reg & 0xFFFF);
      }
    }
    if (RelMode(reg) == 1) {
      if (!d.Take(m)) return false;
      if (where == Nest::None) src[3] |= AddressWord(m);
    }
    if (where != Nest::None && (reg & kBit26) && !d.Take(m)) return false;
    return true;
  };
  auto offsetToken = [&](DWORD& word, DWORD shift) -> bool {
    DWORD t;
    if (!d.Take(t)) return false;
    word = (word & ~(0xFFFu << shift)) | (t & 0xFFF) << shift;
    return true;
  };
  if (HasDestination(op)) {
    DWORD reg;
    DWORD unused[4] = {};
    if (RelMode(ulDest) == 2 && !sourceTokens(unused, Nest::Dest, reg)) return -1;
    if ((ulDest & kBit26) && !offsetToken(r.aulWord[6], 19)) return -1;
  }
  for (DWORD k = 0; k < ulSources; ++k) {
    DWORD* src = pSwvIlSource(r, k);
    if (op == 12 && k == 2) {
      FillPredicateSource(r, src);
      break;
    }
    DWORD reg;
    if (!sourceTokens(src, Nest::None, reg)) return -1;
    DWORD addrReg;
    if (RelMode(reg) == 2 && !sourceTokens(src, Nest::Source, addrReg)) return -1;
    if ((reg & kBit26) && !offsetToken(src[2], 2)) return -1;
  }
  if (lSwvRemapRecord(&r, pCtx) < 0) return -1;
  pCtx->ulStatus = SWV_OK;
  return static_cast<LONG>(d.ulUsed);
}

namespace {

constexpr DWORD kNumber = 0xFFFF;
DWORD Type(DWORD reg) { return (reg >> 16) & 0x3F; }
DWORD Number(DWORD reg) { return reg & kNumber; }
DWORD WithTypeNumber(DWORD reg, DWORD type, DWORD number) {
  return (reg & ~0x3FFFFFu) | (type & 0x3F) << 16 | (number & kNumber);
}

// A temporary read from a remap slot frees it: remapped temporaries are values read once.
bool ReadRemapped(SwvParseContext* c, DWORD& number) {
  if (number < SWV_REMAP_FIRST) return true;
  for (DWORD i = 0; i < SWV_REMAP_SLOTS; ++i) {
    SwvRemapSlot& slot = c->pRemap[i];
    if (slot.ulUsed && slot.ulNumber == number) {
      slot.ulUsed = 0;
      number = slot.ulPhysical;
      return true;
    }
  }
  number = 0;
  return true;
}

bool WriteRemapped(SwvParseContext* c, DWORD& number) {
  if (number < SWV_REMAP_FIRST) return true;
  SwvRemapSlot* pFree = nullptr;
  for (DWORD i = 0; i < SWV_REMAP_SLOTS; ++i) {
    SwvRemapSlot& slot = c->pRemap[i];
    if (slot.ulUsed && slot.ulNumber == number) pFree = &slot;  // written again before it was read
    if (!slot.ulUsed && !pFree) pFree = &slot;
  }
  if (!pFree) return false;  // more values live at once than there are slots
  *pFree = {1, pFree->ulPhysical, number};
  number = pFree->ulPhysical;
  return true;
}

bool RangeBase(const SwvParseContext* c, DWORD id, DWORD& base) {
  const SwvBuffer* ranges = c->pRanges;
  if (!ranges || !ranges->pbData) return false;
  const auto* p = reinterpret_cast<const SwvRangeRecord*>(ranges->pbData);
  for (DWORD i = 0; i < ranges->cjUsed / sizeof(SwvRangeRecord); ++i)
    if (p[i].ulId == id) {
      base = p[i].ulBase;
      return true;
    }
  return false;
}

// The value declared for constant block (n, s), 0 without a table; false when 2n + s is past the table.
bool BlockValue(const SwvParseContext* c, DWORD n, DWORD& value) {
  const uint64_t index = uint64_t{n} * 2 + (c->ulShaderType == 2 ? 1 : 0);
  if (index >= SWV_CONST_BLOCKS) return false;
  value = c->pulConstBlock ? c->pulConstBlock[index] : 0;
  return true;
}

DWORD BankBase(const SwvParseContext* c, DWORD number) {
  return ((number & 7) * 8192 + (c->ulShaderType == 2 ? 4096 : 0) + 5120) & kNumber;
}

// Numbers that index a per-vertex file or a constant file directly must lie inside it.
bool InFile(const SwvParseContext* c, DWORD type, DWORD number) {
  if (!c->pulLimits) return true;
  const DWORD* L = c->pulLimits;
  switch (type) {
    case SWV_RT_TEMP: return number < L[SWV_L_TEMPS];
    case SWV_RT_INPUT: return number < L[SWV_L_INPUTS];
    case SWV_RT_OUTPUT: return number < L[SWV_L_OUTPUTS];
    case SWV_RT_ADDRESS: return number < L[SWV_L_ADDRESS];
    case SWV_RT_FLOAT: return number < L[SWV_L_FLOAT_CONSTS];
    case SWV_RT_INT: return number < L[SWV_L_INT_CONSTS];
    case SWV_RT_BOOL: return number < L[SWV_L_BOOL_CONSTS];
    case SWV_RT_LOOP: return number < L[SWV_L_LOOPS];
    case SWV_RT_LITERAL: return number < SWV_LITERAL_REGION_BYTES / 16;
    default: return true;
  }
}

bool RemapAddressRegister(SwvParseContext* c, DWORD mode, DWORD& addr) {
  if (mode != 2) return true;
  DWORD number = addr & kNumber;
  if (!ReadRemapped(c, number)) return false;
  addr = (addr & ~kNumber) | (number & kNumber);
  return true;
}

// Type 30: a temporary of a declared range.
bool FromRange(const SwvParseContext* c, DWORD& type, DWORD& number, DWORD& offset) {
  DWORD base;
  if (!RangeBase(c, number, base)) return false;
  type = SWV_RT_TEMP;
  number = base + offset;
  offset = 0;
  return true;
}

// Types 33 and 34: the input and output files, which carry the offset of a per-lane access in the number.
void Retyped(DWORD newType, DWORD mode, DWORD& type, DWORD& number, DWORD& offset) {
  type = newType;
  if (mode == 2) {
    number += offset;
    offset = 0;
  }
}

bool Usable(const SwvParseContext* c, DWORD mode, DWORD type, DWORD number) {
  return (mode != 0 || InFile(c, type, number)) && number <= kNumber;
}

bool RemapSource(SwvParseContext* c, DWORD* src) {
  DWORD reg = src[0];
  const DWORD mode = src[2] & 3;
  DWORD offset = (src[2] >> 2) & 0xFFF;
  DWORD type = Type(reg), number = Number(reg);
  DWORD value = 0;
  switch (type) {
    case SWV_RT_TEMP:
      if (!ReadRemapped(c, number)) return false;
      break;
    case 30:
      if (!FromRange(c, type, number, offset)) return false;
      break;
    case 31:
      if (mode == 0) {
        number = (BankBase(c, number) + offset) & kNumber;
        offset = 0;
      } else if (mode == 2) {
        if (!BlockValue(c, number, value)) return false;
        number = BankBase(c, number);
        src[3] = (src[3] & ~(0xFFFu << 19)) | (value & 0xFFF) << 19;
      }
      break;
    case SWV_RT_LITERAL:
    case 35:
      if (mode == 2) {
        value = 0;
        BlockValue(c, number, value);  // a literal array past the block table has no bank value
        src[3] = (src[3] & ~(0xFFFu << 19)) | (value & 0xFFF) << 19;
      }
      number = type == SWV_RT_LITERAL ? number + 1 : mode == 0 ? 1024 + offset : 1024;
      if (mode == 0) offset = 0;
      break;
    case 33:
      Retyped(SWV_RT_INPUT, mode, type, number, offset);
      break;
    default:
      break;
  }
  if (!Usable(c, mode, type, number)) return false;
  src[0] = WithTypeNumber(reg, type, number);
  src[2] = (src[2] & ~(0xFFFu << 2)) | offset << 2;
  return RemapAddressRegister(c, mode, src[3]);
}

bool RemapDest(SwvParseContext* c, SwvIlInstr& r) {
  const DWORD reg = r.aulWord[0];
  const DWORD mode = r.aulWord[5] & 3;
  DWORD type = Type(reg), number = Number(reg);
  DWORD offset = (r.aulWord[6] >> 19) & 0xFFF;
  switch (type) {
    case SWV_RT_TEMP:
      if (!WriteRemapped(c, number)) return false;
      break;
    case 30:
      if (!FromRange(c, type, number, offset)) return false;
      break;
    case SWV_RT_OUTPUT:
      if (number == 99 && c->pulPositionRegister) number = *c->pulPositionRegister;
      break;
    case 34:
      Retyped(SWV_RT_OUTPUT, mode, type, number, offset);
      break;
    default:
      break;
  }
  if (!Usable(c, mode, type, number)) return false;
  r.aulWord[0] = WithTypeNumber(reg, type, number);
  r.aulWord[6] = (r.aulWord[6] & ~(0xFFFu << 19)) | offset << 19;
  return RemapAddressRegister(c, mode, r.aulWord[6]);
}

}  // namespace

LONG lSwvRemapRecord(SwvIlInstr* pRecord, SwvParseContext* pCtx) {
  if (!pRecord || !pCtx || !pCtx->pRemap) return -1;
  SwvIlInstr& r = *pRecord;
  const DWORD op = ulSwvIlOpcode(r);
  const DWORD ulSources = op < SWV_IL_OPCODES ? SwvOpInfoTable[op].ulSources : 0;
  const DWORD ulRead = ulSources + ((op == 138 || op == 139) && (r.aulWord[2] & 0x2000) ? 1 : 0);
  // Sources first: an instruction that reads and writes one remapped temporary frees and takes its slot.
  for (DWORD k = 0; k < ulRead && k < SWV_IL_SOURCES; ++k) {
    if (op == 12 && k == 2) break;  // the implicit source is the destination, remapped with it
    if (!RemapSource(pCtx, pSwvIlSource(r, k))) {
      pCtx->ulStatus = SWV_ERR_INVALID;
      return -1;
    }
  }
  if (ulSwvOpClass(op) != SWV_OPC_FLOW && !RemapDest(pCtx, r)) {
    pCtx->ulStatus = SWV_ERR_INVALID;
    return -1;
  }
  if (op == 12) {
    DWORD* src = pSwvIlSource(r, 2);
    src[0] = (src[0] & ~0x3FFFFFu) | (r.aulWord[0] & 0x3FFFFF);
  }
  return 0;
}

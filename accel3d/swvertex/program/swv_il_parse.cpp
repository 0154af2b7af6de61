// The parse loop over one program's token stream, its declaration and literal handlers, the temporary
// copy of instructions that overwrite what they still read, and the legacy-output rewrite.
#include <cstring>
#include <initializer_list>

#include "swvertex/swv_operands.h"
#include "swvertex/swv_parse.h"

namespace {

// The same bit means different things by opcode. Bit 31 of token 0 puts the codes ahead of the
// register (26, 27), gives a constant block its values inline (118) and clears bit 24 of a sampler
// record (128). Bit 22 of a register token says that a codes token follows (125, 126), and bit 25
// marks a link of the 126 chain.
constexpr DWORD kBit22 = 1u << 22, kBit25 = 1u << 25, kBit31 = 1u << 31;
constexpr DWORD kRecordBytes = sizeof(SwvIlInstr);

// Everything the parser stores goes to the variant that ulCurrentVariant selects. The index isn't
// checked here, so it must be below SWV_VARIANTS before parsing starts.
SwvVariantWork& Work(SwvCompileState* s) { return s->aWork[s->ulCurrentVariant]; }
SwvBuffer& Buf(SwvCompileState* s, DWORD role) { return Work(s).aBuffers[role]; }
bool Interpreted(const SwvCompileState* s) { return s->pContext && s->pContext->ulInterpreter; }

// The target address is worked out after the reserve, since growing may give the buffer another
// block; a pointer taken into pbData earlier must not be used after an append that can grow. On
// failure cjUsed stays as it was.
bool Append(SwvBuffer& b, const void* pv, DWORD cj) {
  if (dSwvBufReserve(b.cjUsed + cj, &b) != SWV_OK) return false;
  memcpy(b.pbData + b.cjUsed, pv, cj);
  b.cjUsed += cj;
  return true;
}

// Declaration codes: four 2-bit codes, x first; 0 leaves the component undeclared.
DWORD Code(DWORD codes, DWORD c) { return (codes >> (2 * c)) & 3; }
// Keeps the register's number and type (22 bits) and puts the component in bits 22 and 23: token
// 0x10003 with component 2 gives 0x810003.
DWORD Ref(DWORD token, DWORD c) { return (token & 0x3FFFFF) | c << 22; }

// The entry index is register * 4 + component. A component with code 0 is passed over, so an
// earlier declaration of it stays; a repeated one is overwritten but counted once. Codes 0x0F
// declare x and y, each with code 3.
bool SetInput(SwvVariantWork& w, DWORD regToken, DWORD codes, DWORD usage) {
  const DWORD r = regToken & 0xFFFF;
  if (r >= SWV_DECL_REGISTERS) return false;
  for (DWORD c = 0; c < 4; ++c) {
    if (!Code(codes, c)) continue;
    SwvInputDecl& e = w.aInputDecl[r * 4 + c];
    if (!e.ucCode) ++w.parse.ulInputCount;
    // The old ucUse is read before the assignment takes effect, so declaring an input again keeps
    // its use mark.
    e = {static_cast<BYTE>(Code(codes, c)), e.ucUse, static_cast<WORD>(usage), Ref(regToken, c)};
  }
  return true;
}

// Same counting rule as SetInput. outReg picks the entry while regRef supplies the stored
// reference, and usage and index are cut to a byte on the way in.
bool SetOutput(SwvVariantWork& w, DWORD outReg, DWORD regRef, DWORD codes, DWORD usage, DWORD usageIndex) {
  if (outReg >= SWV_DECL_REGISTERS) return false;
  for (DWORD c = 0; c < 4; ++c) {
    if (!Code(codes, c)) continue;
    SwvOutputDecl& e = w.aOutputDecl[outReg * 4 + c];
    if (!e.ucCode) ++w.parse.ulOutputCount;
    e = {static_cast<BYTE>(Code(codes, c)), static_cast<BYTE>(usage), static_cast<BYTE>(usageIndex),
         static_cast<BYTE>(outReg), Ref(regRef, c)};
  }
  return true;
}

// Turns 2-bit codes into one bit per component: 0x33 has codes 3, 0, 3, 0 and gives mask 5, which
// is x and z.
DWORD NonZeroMask(DWORD codes) {
  DWORD m = 0;
  for (DWORD c = 0; c < 4; ++c) m |= Code(codes, c) ? 1u << c : 0;
  return m;
}

// Tokens 1 and 2 of the 26 and 27 forms: with bit 31 the codes come first.
void CodesAndRegister(const DWORD* t, DWORD& codes, DWORD& reg, LONG& len) {
  // Reads up to t[2] without a length check, so the caller must have made sure of three tokens
  // with bit 31 set and two without.
  if (t[0] & kBit31) {
    codes = t[1] & 0xFF;
    reg = t[2];
    len = 3;
  } else {
    // 0xFF is code 3 for all four components, the default when no codes token is present.
    codes = 0xFF;
    reg = t[1];
    len = 2;
  }
}

// Constant block (n, s): the execution context must hold block n of its half.
LONG ConstantBlock(SwvCompileState* s, const DWORD* t, DWORD left, SwvParseContext* c) {
  SwvVariantWork& w = Work(s);
  if (left < 3) return -1;
  // Inline form: t[2] counts the four-word values that start at t[3]. A count of 2 takes 2 * 4 + 3
  // = 11 tokens.
  if (t[0] & kBit31) {
    const DWORD ulCount = t[2];
    // The limit on ulCount comes first so that ulCount * 4 can't overflow in the second test, and
    // left is at least 3 here, so left - 3 can't wrap.
    if (ulCount > SWV_CONST_BLOCK_WORDS / 4 || left - 3 < ulCount * 4) return -1;
    SwvBuffer& b = Buf(s, SWV_VW_BLOCK_VALUES);
    // A later inline block replaces the values of an earlier one; they don't add up.
    b.cjUsed = 0;
    if (!Append(b, t + 3, ulCount * 16)) {
      c->ulStatus = SWV_ERR_NOMEMORY;
      return -1;
    }
    w.parse.ulBlockValueCount = ulCount;
    return static_cast<LONG>(ulCount * 4 + 3);
  }
  const DWORD n = t[1] & 0xFFFF;
  // The two halves are interleaved in aulConstBlock: shader type 2 takes the odd entries, other
  // types the even ones. Block 3 of a type 2 program is entry 7.
  const DWORD half = w.parse.ulShaderType == 2 ? 1 : 0;
  if (n * 2 + half >= SWV_CONST_BLOCKS) return -1;
  if (SwvExecContext* ctx = s->pContext) {
    if (ctx->aulExtents[half] <= n) {
      // The request repeats both current extents and raises just this half to n + 1, so the other
      // half keeps its size. The table entry is written after this succeeds, and a failure is
      // reported as SWV_ERR_MISSING instead of the preset SWV_ERR_INVALID.
      DWORD request[3] = {0, ctx->aulExtents[0], ctx->aulExtents[1]};
      request[1 + half] = n + 1;
      if (dSwvLayoutRegisterFiles(ctx, request) != SWV_OK) {
        c->ulStatus = SWV_ERR_MISSING;
        return -1;
      }
    }
  }
  w.parse.aulConstBlock[n * 2 + half] = t[2];
  return 3;
}

// Ranges are handed out downwards from the spare registers at the top of the temporary file, so
// each base is the top minus all lengths so far, this one included. With a top of 100, a first
// range of 10 starts at 90 and a second of 4 starts at 86.
LONG RegisterRange(SwvCompileState* s, const DWORD* t, DWORD left, SwvParseContext* c) {
  if (left < 3) return -1;
  SwvBuffer& b = Buf(s, SWV_VW_RANGES);
  // Summed in 64 bits because the lengths come straight from the tokens and could wrap a DWORD,
  // which would let an oversized range pass the test below.
  uint64_t ulSum = t[2];
  const auto* p = reinterpret_cast<const SwvRangeRecord*>(b.pbData);
  for (DWORD i = 0; p && i < b.cjUsed / sizeof(SwvRangeRecord); ++i) ulSum += p[i].ulLength;
  const uint64_t ulTop = uint64_t{c->ulTempFileSize} >= SWV_TEMP_SPARE ? c->ulTempFileSize - SWV_TEMP_SPARE : 0;
  if (ulSum > ulTop) return -1;  // the ranges would reach below temporary 0
  const SwvRangeRecord rec{t[1] & 0xFFFF, t[2], static_cast<DWORD>(ulTop - ulSum)};
  if (!Append(b, &rec, sizeof rec)) {
    c->ulStatus = SWV_ERR_NOMEMORY;
    return -1;
  }
  return 3;
}

// Stores four words at entry r and grows the table to reach it. Register 2 in an empty table makes
// it 48 bytes long and fills bytes 32 to 47. The result is a fixed 6 tokens, so callers check for
// six first. A second literal for the same register overwrites the first.
LONG LiteralIntoTable(SwvCompileState* s, DWORD regToken, const DWORD* values, SwvParseContext* c) {
  const DWORD r = regToken & 0xFFFF;
  if (r >= SWV_LITERAL_REGION_BYTES / 16 - 1) return -1;  // register 0 of the region is not the table's
  SwvBuffer& b = Buf(s, SWV_VW_LITERAL_TABLE);
  const DWORD cjEnd = (r + 1) * 16;
  if (b.cjUsed < cjEnd) {
    if (dSwvBufReserve(cjEnd, &b) != SWV_OK) {
      c->ulStatus = SWV_ERR_NOMEMORY;
      return -1;
    }
    // Registers skipped over must read as 0. The parse start resets cjUsed but leaves the block's
    // contents, so without this they could show values from an earlier program.
    memset(b.pbData + b.cjUsed, 0, cjEnd - b.cjUsed);
    b.cjUsed = cjEnd;
  }
  memcpy(b.pbData + r * 16, values, 16);
  return 6;
}

// Opcode 126: a chain of bit-25 tokens ending in the register.
LONG InputChain(SwvCompileState* s, const DWORD* t, DWORD left) {
  SwvVariantWork& w = Work(s);
  DWORD i = 1, codes = 0xFF;
  bool bCodesTaken = false, bFirst = true;
  for (;; ++i) {
    if (i >= left) return -1;
    if (!(t[i] & kBit25)) break;
    // The low 16 bits of the first link give the indexed base, unless opcode 120 or an earlier
    // chain has already set it: the first one in the stream wins.
    if (bFirst && !w.parse.bIndexedBaseSet) {
      w.parse.ulIndexedBase = t[i] & 0xFFFF;
      w.parse.bIndexedBaseSet = 1;
    }
    bFirst = false;
    if ((t[i] & kBit22) && !bCodesTaken) {
      if (i + 1 >= left) return -1;
      // The extra ++i steps over the codes token so that the loop doesn't test it as the next
      // link.
      codes = t[++i] & 0xFF;
      bCodesTaken = true;
    }
  }
  const DWORD reg = t[i];
  const DWORD kind = (t[0] >> 16) & 0x1F;
  // Kinds 9 to 11 are kept in aSpecialInputs by kind and don't touch the input declarations or
  // their count. The other kinds become ordinary inputs whose usage is the register number itself.
  if (kind >= 9 && kind <= 11) {
    const DWORD mask = NonZeroMask(codes);
    w.aSpecialInputs[kind] = {1, static_cast<BYTE>(mask ? mask : 0xF), 0,
                              (reg & 0xFFFF) | SWV_RT_INPUT << 16};
  } else if (!SetInput(w, reg, codes, reg & 0xFFFF)) {
    return -1;
  }
  // i stands on the register token, so one link without codes gives i = 2 and a length of 3.
  return static_cast<LONG>(i + 1);
}

}  // namespace

// Returns how many tokens the declaration took, or -1 with the reason in c->ulStatus.
// SWV_ERR_INVALID is set up front, so a plain return of -1 in a handler reports that, and the
// helpers overwrite it for memory or register layout failures.
LONG lSwvParseDeclaration(SwvCompileState* pState, const DWORD* t, SwvParseContext* c) {
  if (!pState || !t || !c || c->ulTokensLeft < 1) return -1;
  c->ulStatus = SWV_ERR_INVALID;
  SwvVariantWork& w = Work(pState);
  const DWORD left = c->ulTokensLeft;
  const DWORD op = t[0] & 0xFFFF;
  const DWORD control = (t[0] >> 16) & 0x3FFF;
  DWORD codes, reg;
  LONG len = 1;
  switch (op) {
    case 22: {
      if (left < 2) return -1;
      const DWORD n = t[1] & 0xFFFF;
      // Uses the same place as RewriteLegacyOutput's default case: number n becomes output
      // register 8 + n with usage 6 and index n, so n = 2 is register 10.
      if (!SetOutput(w, 8 + n, ulSwvIlReg(SWV_RT_OUTPUT, 8 + n), (t[0] >> 16) & 0xFF, 6, n & 0xFF)) return -1;
      return 2;
    }
    case 25: {
      const DWORD r = (t[0] >> 16) & 0xFF;
      // The list records declarations in stream order and has a fixed size. A register declared
      // twice takes two places in it, while abIndexValue holds its last value.
      if (w.parse.ulIndexCount >= SWV_INDEX_REGISTERS) return -1;
      w.parse.abIndexValue[r] = static_cast<BYTE>((t[0] >> 24) & 7);
      w.parse.abIndexList[w.parse.ulIndexCount++] = static_cast<BYTE>(r);
      return 1;
    }
    case 26:
      if (left < ((t[0] & kBit31) ? 3u : 2u)) return -1;
      CodesAndRegister(t, codes, reg, len);
      return SetInput(w, reg, codes, (t[0] >> 16) & 0x3F) ? len : -1;
    case 27: {
      if (left < ((t[0] & kBit31) ? 3u : 2u)) return -1;
      CodesAndRegister(t, codes, reg, len);
      const DWORD usage = (t[0] >> 16) & 0x1F;
      // The shift leaves bit 31 in the argument, but SetOutput's cast to BYTE keeps just bits 21
      // to 28, so the form flag can't reach the usage index.
      if (!SetOutput(w, reg & 0xFFFF, reg, codes, usage, t[0] >> 21)) return -1;
      // Replaces the defaults of register 0 and mask 15 that dSwvParseIl set; a later declaration
      // with usage 0 wins.
      if (usage == 0) {
        w.parse.ulPositionRegister = reg & 0xFFFF;
        w.parse.ulPositionMask = NonZeroMask(codes);
      }
      return len;
    }
    case 118:
      return ConstantBlock(pState, t, left, c);
    case 119:
      return RegisterRange(pState, t, left, c);
    case 120:
      w.parse.aulDeclValue[0] = control;
      if (!w.parse.bIndexedBaseSet) {
        // The compiler's fixed table of indexed-register bases.
        static constexpr DWORD kBases[12] = {0, 1, 2, 3, 5, 8, 8, 1, 2, 3, 4, 6};
        if (control < 12) w.parse.ulIndexedBase = kBases[control];
        // A control value outside the table leaves the base unset, so a following 126 chain can
        // still supply it. Control 4 gives base 5.
        w.parse.bIndexedBaseSet = control < 12;
      }
      return 1;
    case 121:
      if (left < 6) return -1;
      return LiteralIntoTable(pState, t[1], t + 2, c);
    case 122:
    case 124:
      // Opcode 122 goes to slot 1 and 124 to slot 2; the program record later stores these two in
      // the opposite order.
      w.parse.aulDeclValue[op == 122 ? 1 : 2] = control;
      return 1;
    case 125: {
      if (left < 2) return -1;
      const bool bCodes = (t[1] & kBit22) != 0;
      if (bCodes && left < 3) return -1;
      codes = bCodes ? t[2] & 0xFF : 0xFF;
      if (!SetOutput(w, t[1] & 0xFFFF, t[1], codes, control, 0)) return -1;
      return bCodes ? 3 : 2;
    }
    case 126:
      return InputChain(pState, t, left);
    case 128: {
      if (left < 2) return -1;
      // Packs the sampler into 25 bits: bits 0 to 7 and 8 to 11 from token 0, bits 12 to 23 from
      // the top 12 bits of token 1, and bit 24 set when token 0 has bit 31 clear.
      const DWORD rec = ((t[0] >> 16) & 0xFF) | ((t[0] >> 24) & 0xF) << 8 | ((t[1] >> 20) & 0xFFF) << 12 |
                        ((t[0] & kBit31) ? 0 : 1u << 24);
      if (!Append(Buf(pState, SWV_VW_SAMPLERS), &rec, 4)) {
        c->ulStatus = SWV_ERR_NOMEMORY;
        return -1;
      }
      return 2;
    }
    default:
      // Declarations without a case of their own, such as 20, 21 or 127, are stepped over as a
      // single token.
      return 1;
  }
}

// Opcode 28 carries four values in six tokens, other opcodes one value in three. A literal
// register goes straight into the table by number, and any other register type is appended as a
// record with the unused values at 0.
LONG lSwvParseLiteral(const DWORD* t, SwvCompileState* pState, SwvParseContext* c) {
  if (!pState || !t || !c) return -1;
  c->ulStatus = SWV_ERR_INVALID;
  const bool bFour = (t[0] & 0xFFFF) == 28;
  const DWORD len = bFour ? 6 : 3;
  if (c->ulTokensLeft < len) return -1;
  if (((t[1] >> 16) & 0x3F) == SWV_RT_LITERAL) {
    // The table path copies four words whichever opcode is used, so the short form has to have six
    // tokens left here too.
    if (c->ulTokensLeft < 6) return -1;
    return LiteralIntoTable(pState, t[1], t + 2, c);
  }
  SwvLiteralRecord rec{t[1], {t[2], 0, 0, 0}};
  if (bFour) memcpy(rec.aulValue, t + 2, 16);
  if (!Append(Buf(pState, SWV_VW_LITERALS), &rec, sizeof rec)) {
    c->ulStatus = SWV_ERR_NOMEMORY;
    return -1;
  }
  return static_cast<LONG>(len);
}

// Must agree with what EmitInstruction appends, since that reserves this size once and then
// writes. The interpreter's list holds raw tokens, so opcode 103 with 3 tokens takes 12 + 8 = 20
// bytes; the compiler's list holds fixed records, two when a copy is needed.
DWORD ulSwvIlInstrBytes(const SwvCompileState* pState, const DWORD* pulTokens, DWORD ulTokenCount, bool bCopy) {
  if (!pState || !Interpreted(pState)) return bCopy ? 2 * kRecordBytes : kRecordBytes;
  const DWORD op = pulTokens ? pulTokens[0] & 0xFFFF : 0;
  return 4 * ulTokenCount + (bCopy ? 16 : 0) + (op == 103 || op == 104 ? 8 : 0);
}

namespace {

// Components whose write code is not 0.
DWORD Written(const SwvIlInstr& r) {
  DWORD m = 0;
  for (DWORD c = 0; c < 4; ++c) m |= ((r.aulWord[1] >> (2 * c)) & 3) ? 1u << c : 0;
  return m;
}

// A component computed after an earlier one that it reads through a source naming the destination.
bool NeedsCopy(const SwvIlInstr& r) {
  // Components are taken to be computed in the order x to w. In a move of r0.yxzw to r0, y reads x
  // after x has been overwritten, so a copy is needed; with r0.xyzw each component reads just
  // itself and none is.
  const DWORD op = ulSwvIlOpcode(r);
  const DWORD dst = r.aulWord[0] & 0x3FFFFF;
  const DWORD written = Written(r);
  const SwvOpInfo& info = SwvOpInfoTable[op];
  for (DWORD k = 0; k < info.ulSources && k < SWV_IL_SOURCES; ++k) {
    const DWORD* src = pSwvIlSource(r, k);
    // The register that supplies the relative address is the one being written, so the copy is
    // made whatever components are involved.
    if (ulSwvIlSourceRelMode(src) == 2 && (src[3] & 0xFFFF) == (dst & 0xFFFF) &&
        ((dst >> 16) & 0x3F) == SWV_RT_TEMP)
      return true;
    if ((src[0] & 0x3FFFFF) != dst) continue;
    // Starts at y because x has no earlier component that could have spoiled its inputs.
    for (DWORD c = 1; c < 4; ++c) {
      if (!(written & (1u << c))) continue;
      // The read mask has four bits per source, source 0 lowest. Each bit is a position in the
      // swizzle, and the selector turns it into the register component really read.
      const DWORD reads = (info.aulReadMask[c] >> (4 * k)) & 0xF;
      for (DWORD j = 0; j < 4; ++j) {
        if (!(reads & (1u << j))) continue;
        const DWORD e = ulSwvIlSelector(src, j);
        if (e < c && (written & (1u << e))) return true;
      }
    }
  }
  return false;
}

struct LegacyOutput {
  DWORD ulType, ulBase, ulUsage, ulIndex;
};

// Legacy output registers become output registers; each written component is declared.
void RewriteLegacyOutput(SwvCompileState* s, SwvIlInstr& r, DWORD* pulDestToken) {
  // Maps types 13 to 19 onto one flat set of output registers, both in the decoded record and,
  // when given, in the raw token. Type 18 number 1 becomes output register 4 with usage 3, and
  // type 15 number 2 becomes register 10 with usage 6 and index 2.
  const DWORD type = (r.aulWord[0] >> 16) & 0x3F;
  if (type < 13 || type > 19) return;
  const DWORD number = r.aulWord[0] & 0xFFFF;
  const DWORD n = number & 0xFF;
  const DWORD colourUsage = number ? 3 : 2;
  DWORD outReg = 0, usage = 0, index = 0;
  switch (type) {
    // Usage and index stay 0, and output register 0 matches the default position register set by
    // dSwvParseIl.
    case 14: outReg = 0; break;
    case 16: outReg = 1; usage = 4; break;
    case 13: outReg = 2; usage = 1; break;
    case 18: outReg = 3 + n; usage = colourUsage; break;
    case 19: outReg = 5 + n; usage = colourUsage; index = 1; break;
    default: outReg = 8 + n; usage = 6; index = n; break;  // 15 and 17
  }
  s->aulControlFlow[1] = 1;
  // With this flag set, bit 8 (saturate) is taken off writes to types 18 and 19.
  // dSwvRegisterProgram sets or clears the flag for each program.
  if ((type == 18 || type == 19) && (s->flFlags & SWV_CS_KEEP_COLOUR_CLAMP)) r.aulWord[1] &= ~0x100u;
  const DWORD written = Written(r);
  if (outReg < SWV_DECL_REGISTERS) {
    SwvVariantWork& w = Work(s);
    for (DWORD c = 0; c < 4; ++c) {
      if (!(written & (1u << c))) continue;
      SwvOutputDecl& e = w.aOutputDecl[outReg * 4 + c];
      if (!e.ucCode) ++w.parse.ulOutputCount;
      e = {3, static_cast<BYTE>(usage), static_cast<BYTE>(index), static_cast<BYTE>(outReg),
           ulSwvIlReg(SWV_RT_OUTPUT, outReg, c)};
    }
  }
  // The bits above the 22-bit register field are kept, so the destination's other modifiers
  // survive the renaming.
  r.aulWord[0] = (r.aulWord[0] & ~0x3FFFFFu) | ulSwvIlReg(SWV_RT_OUTPUT, outReg);
  if (pulDestToken) *pulDestToken = (*pulDestToken & ~0x3FFFFFu) | ulSwvIlReg(SWV_RT_OUTPUT, outReg);
}

// The move that copies the scratch temporary into the instruction's own destination.
SwvIlInstr CopyMove(const SwvCompileState* s, const SwvIlInstr& r, DWORD scratch) {
  SwvIlInstr m = s->defaultInstr;
  m.aulWord[0] = r.aulWord[0];
  for (DWORD i = 3; i <= 6; ++i) m.aulWord[i] = r.aulWord[i];
  // Takes the write codes (bits 0 to 7) and saturate (bit 8) from the instruction and puts opcode
  // 71 above them. The move then writes the same components the instruction would have, and the
  // next line brings the shift along.
  m.aulWord[1] = (r.aulWord[1] & 0x1FF) | 71u << 10;
  m.aulWord[2] = r.aulWord[2] & (0xFu << 14);
  DWORD* src = pSwvIlSource(m, 0);
  src[0] = scratch;
  src[1] = SWV_IL_IDENTITY_SWIZZLE;
  src[2] = src[3] = 0;
  return m;
}

// ulIndex must be the instruction's own place in the list, so the caller passes the count before
// raising it. Opcode 114 just pushes; 105, 108 and 109 leave a record of kind 4, 1 or 2, with
// missing operand tokens stored as 0.
void FlowSideLists(SwvCompileState* s, const DWORD* t, DWORD ulTokens, DWORD ulIndex, DWORD& ulStatus) {
  const DWORD op = t[0] & 0xFFFF;
  SwvBuffer& stack = Buf(s, SWV_VW_FLOW_STACK);
  DWORD kind = 0;
  if (op == 114) {
    if (!Append(stack, &ulIndex, 4)) ulStatus = SWV_ERR_NOMEMORY;
    return;
  }
  if (op == 105) kind = 4;
  if (op == 108) kind = 1;
  if (op == 109) {
    if (stack.cjUsed < 4) {
      ulStatus = SWV_ERR_INVALID;  // a block end with nothing open
      return;
    }
    stack.cjUsed -= 4;
    kind = 2;
  }
  if (!kind) return;
  const SwvFlowRecord rec{kind, ulIndex, {ulTokens > 1 ? t[1] : 0, ulTokens > 2 ? t[2] : 0}, {0, 0}};
  if (!Append(Buf(s, SWV_VW_FLOW_RECORDS), &rec, sizeof rec)) ulStatus = SWV_ERR_NOMEMORY;
}

// One decoded instruction (classes 0, 1, 2 and 6) into the list.
DWORD EmitInstruction(SwvCompileState* s, DWORD* t, LONG lLen, SwvIlInstr& r, SwvParseContext* c) {
  SwvVariantWork& w = Work(s);
  SwvBuffer& list = Buf(s, SWV_VW_INSTRUCTIONS);
  const bool bInterp = Interpreted(s);
  const DWORD ulTokens = static_cast<DWORD>(lLen);
  const DWORD op = ulSwvIlOpcode(r);
  const bool bCopy = ulSwvOpClass(op) != SWV_OPC_BARE && ulSwvOpClass(op) != SWV_OPC_FLOW && NeedsCopy(r);
  const DWORD cj = ulSwvIlInstrBytes(s, t, ulTokens, bCopy);
  // Room for the whole instruction, move and extras included, is reserved at once. The appends to
  // the list below then stay within it, which keeps pRaw valid across them and is why some of
  // their results aren't tested.
  if (dSwvBufReserve(list.cjUsed + cj, &list) != SWV_OK) return SWV_ERR_NOMEMORY;
  const DWORD scratch = ulSwvIlReg(SWV_RT_TEMP, c->ulTempFileSize - SWV_TEMP_SCRATCH);
  DWORD ulStatus = SWV_OK;
  if (bInterp) {
    BYTE* pbFirst = list.pbData + list.cjUsed;
    if (!Append(list, t, ulTokens * 4)) return SWV_ERR_NOMEMORY;
    // Edits are made on the copy in the list, so the caller's token stream stays unchanged.
    DWORD* pRaw = reinterpret_cast<DWORD*>(pbFirst);
    if (op == 103 || op == 104) pRaw[0] = (pRaw[0] & ~0xFFFFu) | (op == 103 ? 111 : 112);
    if (ulSwvOpClass(op) != SWV_OPC_FLOW && ulTokens > 1) RewriteLegacyOutput(s, r, &pRaw[1]);
    if (!Append(Buf(s, SWV_VW_TOKEN_COUNTS), &ulTokens, 4)) return SWV_ERR_NOMEMORY;
    if (bCopy) {
      const DWORD original = pRaw[1];
      pRaw[1] = (pRaw[1] & ~(0x3FFFFFu | 3u << 23)) | scratch;
      const DWORD move[4] = {71, (original & 0x3FFFFF), scratch | kBit22,
                             (SWV_IL_IDENTITY_SWIZZLE >> 2) & 0xFFFF};
      if (!Append(list, move, sizeof move)) return SWV_ERR_NOMEMORY;
      // The move is an instruction of its own, so it gets its own entry in the token counts.
      const DWORD four = 4;
      if (!Append(Buf(s, SWV_VW_TOKEN_COUNTS), &four, 4)) return SWV_ERR_NOMEMORY;
    }
    if (op == 103 || op == 104) {
      // Two one-token instructions follow 103 and 104: opcode 8 with the original's bits 16 to 29,
      // then opcode 41. With the increment at the end, such an instruction raises the count by
      // three.
      const DWORD extra[2] = {8u | (t[0] & 0x3FFF0000u), 41};
      Append(list, extra, sizeof extra);
      w.ulInstructionCount += 2;
    }
  } else {
    if (ulSwvOpClass(op) != SWV_OPC_FLOW) RewriteLegacyOutput(s, r, nullptr);
    if (bCopy) {
      // The instruction now writes the scratch temporary, so its sources stay intact until it has
      // finished, and the move then fills the real destination.
      SwvIlInstr first = r;
      first.aulWord[0] = (r.aulWord[0] & ~0x3FFFFFu) | scratch;
      first.aulWord[5] = first.aulWord[6] = 0;
      // Shift and saturate belong to the final value, so only the move applies them.
      first.aulWord[1] &= ~0x100u;
      first.aulWord[2] &= ~(0xFu << 14);
      const SwvIlInstr move = CopyMove(s, r, scratch);
      Append(list, &first, kRecordBytes);
      Append(list, &move, kRecordBytes);
    } else {
      Append(list, &r, kRecordBytes);
    }
  }
  // Flow and bare opcodes can't get here with bCopy set, so leaving early skips no flow record.
  if (bCopy) {
    w.ulInstructionCount += 2;
    return SWV_OK;
  }
  FlowSideLists(s, t, ulTokens, w.ulInstructionCount, ulStatus);
  ++w.ulInstructionCount;
  return ulStatus;
}

}  // namespace

// Reads a header of two tokens, then hands each opcode to the handler for its class, which reports
// its length. Results land in the current variant's work area. SWV_OK is returned solely at the
// end opcode, and anything after that opcode is not read.
DWORD dSwvParseIl(SwvCompileState* pState, DWORD* pulTokens, DWORD cjTokens) {
  if (!pState || !pulTokens) return SWV_ERR_MISSING;
  if (cjTokens <= 3) return SWV_ERR_INVALID;
  const DWORD ulTotal = cjTokens / 4;
  if (ulTotal < 2) return SWV_ERR_INVALID;
  SwvVariantWork& w = Work(pState);
  SwvParseResults& p = w.parse;
  p.pTokens = pulTokens;
  p.ulTokenCount = ulTotal;
  p.ulLanguage = pulTokens[0];
  p.ulVersion = pulTokens[1];
  p.ulShaderType = (pulTokens[1] >> 16) & 0xFF;
  w.ulInstructionCount = 0;
  // The buffers are emptied but keep their memory for the next program. Handlers append to them,
  // so leftovers would become part of this one.
  for (DWORD role : {SWV_VW_INSTRUCTIONS, SWV_VW_TOKEN_COUNTS, SWV_VW_LITERALS, SWV_VW_LITERAL_TABLE, SWV_VW_RANGES,
                     SWV_VW_BLOCK_VALUES, SWV_VW_SAMPLERS, SWV_VW_FLOW_STACK, SWV_VW_FLOW_RECORDS})
    w.aBuffers[role].cjUsed = 0;
  p.ulBlockValueCount = 0;
  p.ulPositionRegister = 0;
  p.ulPositionMask = 15;

  // Without a context the file is just the spare registers, which leaves no room for a register
  // range of non-zero length.
  const DWORD ulTemps = pState->pContext ? pState->pContext->aulLimits[SWV_L_TEMPS] : SWV_TEMP_SPARE;
  // The scratch and range calculations subtract from this size, and a smaller file would wrap
  // them.
  if (ulTemps < SWV_TEMP_SPARE) return SWV_ERR_INVALID;
  SwvRemapSlot remap[SWV_REMAP_SLOTS];
  // The slots stand for the top registers of the file, the last one being ulTemps - 1. The array
  // lives on this stack frame, so c must not outlive the call.
  for (DWORD i = 0; i < SWV_REMAP_SLOTS; ++i) remap[i] = {0, ulTemps - SWV_REMAP_SLOTS + i, 0};
  SwvParseContext c{&p.ulPositionRegister, remap, &w.aBuffers[SWV_VW_RANGES], p.aulConstBlock, p.ulShaderType,
                    0, ulTemps, pState->pContext ? pState->pContext->aulLimits : nullptr, SWV_OK};

  for (DWORD pos = 2;;) {
    if (pos >= ulTotal) return SWV_ERR_INVALID;  // the stream ends without its end opcode
    DWORD* t = pulTokens + pos;
    const DWORD op = t[0] & 0xFFFF;
    // Has to come before the class lookup, which indexes a table of SWV_IL_OPCODES rows.
    if (op >= SWV_IL_OPCODES) return SWV_ERR_UNSUPPORTED;
    const DWORD cls = ulSwvOpClass(op);
    c.ulTokensLeft = ulTotal - pos;
    c.ulStatus = SWV_ERR_MISSING;
    LONG lLen = 0;
    switch (cls) {
      case SWV_OPC_ARITH:
      case SWV_OPC_FLOW:
      case SWV_OPC_ARITH2:
      case SWV_OPC_BARE: {
        if (cls == SWV_OPC_FLOW) pState->aulControlFlow[0] = 1;
        SwvIlInstr r = pState->defaultInstr;
        lLen = cls == SWV_OPC_BARE ? lSwvDecodeBareInstr(pState, t, &r, &c) : lSwvDecodeIlInstr(pState, t, &r, &c);
        if (lLen < 0) return c.ulStatus;
        const DWORD ulStatus = EmitInstruction(pState, t, lLen, r, &c);
        if (ulStatus != SWV_OK) return ulStatus;
        break;
      }
      case SWV_OPC_DECL:
        lLen = lSwvParseDeclaration(pState, t, &c);
        break;
      case SWV_OPC_LITERAL:
        lLen = lSwvParseLiteral(t, pState, &c);
        break;
      case SWV_OPC_SKIP:
        if (c.ulTokensLeft < 2) return SWV_ERR_INVALID;
        // The second token's low 16 bits give the payload length, to which the two leading tokens
        // are added: 5 means 7 tokens.
        lLen = static_cast<LONG>((t[1] & 0xFFFF) + 2);
        if (static_cast<DWORD>(lLen) > c.ulTokensLeft) return SWV_ERR_INVALID;
        break;
      case SWV_OPC_END: {
        const SwvBuffer& list = w.aBuffers[SWV_VW_INSTRUCTIONS];
        w.flFlags |= SWV_VW_PARSED;
        p.ulHash = ulSwvHashLookup2(list.pbData, list.cjUsed);
        return SWV_OK;
      }
      default:
        return SWV_ERR_INVALID;
    }
    // A length of 0 would leave pos where it is and repeat the same token for ever, so it ends the
    // parse as well.
    if (lLen <= 0) return c.ulStatus;
    pos += static_cast<DWORD>(lLen);
  }
}

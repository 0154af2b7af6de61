// The bounded token scans of vertex and pixel shaders and their constant definitions. Every read is
// checked against the byte count the shader came with, not only against the end token.
#include <algorithm>
#include <cstring>

#include "d3d_private.h"
#include "d3d_shader_scan.h"

namespace {

// Walks vertex and pixel shader token streams once, recording on the shader object which inputs,
// outputs, samplers and flow features the code uses. Constant definitions met on the way go into a
// zeroed scratch table, as pointers into the token stream rather than copies.
// dShaderBuildConstDefs then packs that table into one block of values and ranges, so it has to
// run after the scan and while the tokens are still alive. Both scans also rewrite a few tokens in
// place. A scan that fails leaves the object and the scratch table partly filled.
constexpr ULONG kEnd = 0x0000FFFF;
constexpr ULONG kComment = 0xFFFE;
constexpr ULONG kPredicated = 0x10000000;
constexpr ULONG kRelative = 0x2000;

// The type is split across the token: bits 28 to 30 give its low three bits and bits 11 and 12 its
// high two. For example 0x30001000 gives 3 | 0x10 = 19.
ULONG ulRegType(ULONG token) { return ((token >> 28) & 0x7) | ((token >> 8) & 0x18); }
ULONG ulRegNumber(ULONG token) { return token & 0x7FF; }

// Operand tokens after the instruction token.
ULONG ulVsOperands(ULONG op, ULONG version) {
  // The counts leave out the extra tokens for predicates and relative addressing, which
  // dVsTokenScan consumes itself. A wrong count would make the scan read an operand as the next
  // instruction.
  switch (op) {
    case 2: case 3: case 5: case 8: case 9: case 10: case 11: case 12: case 13: case 17: case 32: case 33:
    case 94: case 95: case 20: case 21: case 22: case 23: case 24:
      return 3;
    case 4: case 18: case 34: return 4;
    case 1: case 6: case 7: case 14: case 15: case 16: case 19: case 35: case 36: case 46: case 78: case 79:
    case 26: case 27: case 31: case 41: case 45: case 47:
      return 2;
    // The same opcode carries two more source operands below version 0x300.
    case 37: return version < 0x300 ? 4 : 2;
    case 0: case 28: case 29: case 39: case 42: case 43: case 44: return 0;
    case 48: case 81: return 5;
    default: return 1;
  }
}
bool bVsHasDestination(ULONG op) {
  switch (op) {
    case 0: case 25: case 26: case 27: case 28: case 29: case 30: case 31: case 38: case 39: case 40: case 41:
    case 42: case 43: case 44: case 45: case 47: case 48: case 81: case 96:
      return false;
    default: return true;
  }
}
bool bFlow(ULONG op) { return (op >= 25 && op <= 30) || (op >= 38 && op <= 45) || op == 96; }

// Registers a source names: the matrix opcodes' matrix operand (the source after the vector, its
// first row) covers consecutive rows.
ULONG ulSourceSpan(ULONG op, ULONG source) {
  // Indexed by opcode 20 to 24. With opcode 21 and v4 as the matrix operand, the span is 3 and the
  // instruction reads v4, v5 and v6.
  static constexpr ULONG kRows[5] = {4, 3, 4, 3, 2};
  return op >= 20 && op <= 24 && source == 1 ? kRows[op - 20] : 1;
}

ULONG ulPopCount4(ULONG mask) { return (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1) + ((mask >> 3) & 1); }

// Marks the declared output entries of register `reg` that cover the written components.
void vMarkDeclaredOutputs(VsObject* vs, ULONG reg, ULONG mask, bool all) {
  for (ULONG k = 0; k < vs->ulOutputCount; ++k) {
    ULONG& w = vs->aOutputs[k].ulWord;
    const ULONG r = (w >> 16) & 0xFF, declared = (w >> 24) & 0xF;
    // A relative write may reach any output, so `all` skips both the register and the component
    // test.
    if (!all && r != reg) continue;
    for (ULONG c = 0; c < 4; ++c) {
      if (!(declared >> c & 1) || (!all && !(mask >> c & 1))) continue;
      w |= VS_IO_USED;
      if (r < VS_OUTPUT_WORDS) {
        ULONG& slot = vs->aulOutputWords[r];
        if (all) {
          // The old three-bit count is cleared before the OR, since leftover bits would mix with
          // the new value. Here it becomes the full number of declared components, which is why
          // one turn per entry is enough.
          slot = (slot & ~(7u << 21)) | (ulPopCount4(declared) << 21) | 0x80000000;
        } else {
          slot = (slot & ~(7u << 21)) | ((((slot >> 21) + 1) & 7) << 21) | 0x80000000;
        }
      }
      if (all) break;
    }
  }
}

}  // namespace

ShaderDefScratch* pShaderScratchAlloc() {
  // The zero fill matters: vScratchEnter relies on bPresent and the counters starting at zero. The
  // caller owns the block and has to check it for null.
  return static_cast<ShaderDefScratch*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(ShaderDefScratch), D3D_TAG));
}

// A register defined twice is counted once and the later definition wins. The caller checks `reg`
// against the table size beforehand.
void vScratchEnter(ShaderDefEntry* table, ULONG reg, ULONG* count, const ULONG* values) {
  if (!table[reg].bPresent) ++*count;
  table[reg].bPresent = 1;
  table[reg].pValues = values;
}

// Leaves `defs` empty when there are no definitions or the allocation fails. On success a single
// allocation holds both arrays, with pRanges as its start, so pValues must not be freed
// separately.
HRESULT dShaderBuildConstDefs(const ShaderDefScratch* s, const ULONG limits[3], ConstDefs* defs) {
  *defs = {};
  const ULONG total = s->ulFloat + s->ulInt + s->ulBool;
  if (total == 0) return S_OK;
  // Each definition gets 12 bytes for a range, the worst case where nothing merges, plus 16 bytes
  // of value, or 4 for a bool. Two floats and one bool need 2 * 28 + 16 = 72 bytes: 36 of ranges,
  // then 36 of values.
  const ULONG bytes = 28 * (s->ulFloat + s->ulInt) + 16 * s->ulBool;
  auto* base = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, bytes, D3D_TAG));
  if (!base) return E_OUTOFMEMORY;
  defs->pRanges = reinterpret_cast<ConstRange*>(base);
  // The 12 has to match the size of ConstRange and the sums in `bytes`, or the ranges would run
  // into the values.
  defs->pValues = base + 12 * total;
  defs->ulFloat = s->ulFloat;
  defs->ulInt = s->ulInt;
  defs->ulBool = s->ulBool;
  BYTE* values = defs->pValues;
  const ShaderDefEntry* tables[3] = {s->Float, s->Int, s->Bool};
  static constexpr ULONG kSizes[3] = {VS_FLOAT_REGS, VS_INT_REGS, VS_BOOL_REGS};
  static constexpr USHORT kKinds[3] = {CONST_KIND_FLOAT, CONST_KIND_INT, CONST_KIND_BOOL};
  static constexpr ULONG kBytes[3] = {16, 16, 4};
  for (ULONG c = 0; c < 3; ++c) {
    const ULONG limit = std::min(limits[c], kSizes[c]);
    for (ULONG r = 0; r < limit; ++r) {
      if (!tables[c][r].bPresent) continue;
      std::memcpy(values, tables[c][r].pValues, kBytes[c]);
      ConstRange* last = defs->ulRangeCount ? &defs->pRanges[defs->ulRangeCount - 1] : nullptr;
      // Registers are visited in ascending order and their values are stored back to back, so a
      // neighbour of the same kind only lengthens the last range. Floats 3, 4 and 7 give two
      // ranges: first 3 with count 2, and first 7 with count 1.
      if (last && last->usKind == kKinds[c] && ULONG{last->usFirst} + last->usCount == r) {
        last->usCount++;
      } else {
        defs->pRanges[defs->ulRangeCount++] = {kKinds[c], 0, static_cast<USHORT>(r), 1, values};
      }
      values += kBytes[c];
      // One past the highest float register stored, so 0 means none.
      if (c == 0) defs->ulFloatHighest = r + 1;
    }
  }
  return S_OK;
}

// Input and declared output entries are appended and flags are ORed in, so the object's tables,
// counts and flags must be clear before the call.
HRESULT dVsTokenScan(VsObject* vs, ShaderDefScratch* scratch) {
  ULONG* t = vs->pulTokens;
  const ULONG n = vs->ulTokenBytes / 4;
  if (n == 0) return D3DERR_INVALIDCALL;
  const ULONG version = t[0] & 0xFFFF;
  vs->ulVersion = version;
  ULONG i = 1;
  for (;;) {
    if (i >= n) return D3DERR_INVALIDCALL;  // no end token within the given bytes
    const ULONG tok = t[i];
    if (tok == kEnd) return S_OK;
    ULONG op = tok & 0xFFFF;
    if (op == kComment) {
      // The comment's length in tokens sits in bits 16 to 30. Its body is skipped whole because it
      // may contain anything, even the end token's value.
      const ULONGLONG next = ULONGLONG{i} + 1 + ((tok >> 16) & 0x7FFF);
      if (next > n) return D3DERR_INVALIDCALL;
      i = static_cast<ULONG>(next);
      continue;
    }
    if (version >= 0x200 && (op == 78 || op == 79)) {
      // Opcodes 78 and 79 become 14 and 15, and the change is written back so that later readers
      // of the stream see it too.
      op -= 64;
      t[i] = (tok & 0xFFFF0000) | op;
    }
    if (bFlow(op)) vs->ulFlags |= VS_FLAG_FLOW;
    if (op == 41 || op == 44 || op == 45 || op == 96) vs->ulFlags |= VS_FLAG_PREDICATED_FLOW;
    if (op == 44 || op == 45 || op == 96) vs->ulFlags |= VS_FLAG_BREAK;

    ULONG pos = i + 1;
    const ULONG operands = ulVsOperands(op, version);
    // Operand reads go through this check, so an instruction cut off by the end of the stream
    // fails instead of reading past it.
    auto take = [&](ULONG* out) {
      if (pos >= n) return false;
      *out = t[pos++];
      return true;
    };
    // Declarations and constant definitions are handled apart because their payload is not made of
    // ordinary operands; a constant's raw values could look like any token.
    if (op == 31 || op == 81 || op == 48 || op == 47) {
      if (ULONGLONG{pos} + operands > n) return D3DERR_INVALIDCALL;
      const ULONG* p = &t[pos];
      pos += operands;
      if (op == 31) {
        const ULONG usageTok = p[0], reg = p[1], type = ulRegType(reg), number = ulRegNumber(reg);
        const ULONG usage = usageTok & 0xF, index = (usageTok >> 16) & 0xF;
        if (type == 1 || type == 6) {
          // Below version 0x200 an input declaration's own mask is ignored and all four components
          // count as declared.
          const ULONG mask = (type == 1 && version < 0x200) ? 0xF : (reg >> 16) & 0xF;
          VsIoEntry* table = type == 1 ? vs->aInputs : vs->aOutputs;
          ULONG& count = type == 1 ? vs->ulInputCount : vs->ulOutputCount;
          if (count >= VS_MAX_IO || number > 0xFF) return D3DERR_INVALIDCALL;
          // Usage is in bits 0 to 3, index from bit 8, register from bit 16 and mask from bit 24.
          // Usage 5, index 1, register 3 and a full mask give 0x0F030105. The register field has
          // eight bits, hence the 0xFF limit above.
          ULONG w = usage | (index << 8) | (number << 16) | (mask << 24);
          // Usages 0 and 3 with index 0 count as used even if no instruction reads them.
          if (type == 1 && (usage == 0 || usage == 3) && index == 0) w |= VS_IO_USED;
          if (type == 1 && usage == VS_USAGE_SAMPLE) vs->ulFlags |= VS_FLAG_SAMPLE_INPUT;
          table[count++].ulWord = w;
        } else if (number < 32) {
          vs->ulSamplerMask |= 1u << number;
        }
      } else {
        const ULONG reg = ulRegNumber(p[0]);
        if (op == 81) {
          if (reg >= VS_FLOAT_REGS) return D3DERR_INVALIDCALL;
          vScratchEnter(scratch->Float, reg, &scratch->ulFloat, p + 1);
        } else if (op == 48) {
          if (reg >= VS_INT_REGS) return D3DERR_INVALIDCALL;
          vScratchEnter(scratch->Int, reg, &scratch->ulInt, p + 1);
        } else {
          if (reg >= VS_BOOL_REGS) return D3DERR_INVALIDCALL;
          vScratchEnter(scratch->Bool, reg, &scratch->ulBool, p + 1);
        }
      }
      i = pos;
      continue;
    }

    ULONG remaining = operands;
    if (remaining && bVsHasDestination(op)) {
      ULONG dst;
      if (!take(&dst)) return D3DERR_INVALIDCALL;
      --remaining;
      const ULONG type = ulRegType(dst), number = ulRegNumber(dst), mask = (dst >> 16) & 0xF;
      const bool relative = version >= 0x300 && type == 6 && (dst & kRelative);
      ULONG extra;
      if (relative && !take(&extra)) return D3DERR_INVALIDCALL;
      // Up to version 0x200 these output registers have fixed meanings, so each maps to a fixed
      // slot: type 4 to slots 0, 4 and 1, type 5 to 2 and 3, type 6 to 5 through 12. Writing
      // components x and y of type 6 register 2 fills slot 7 with usage 5, index 2, and a
      // component count of 2.
      if (version <= 0x200 && (type == 4 || type == 5 || type == 6)) {
        ULONG slot, usage, index = 0;
        if (type == 4) {
          static constexpr ULONG kSlot[3] = {0, 4, 1}, kUsage[3] = {0, 11, 4};
          if (number > 2) return D3DERR_INVALIDCALL;
          slot = kSlot[number];
          usage = kUsage[number];
        } else if (type == 5) {
          if (number > 1) return D3DERR_INVALIDCALL;
          slot = 2 + number, usage = 10, index = number;
        } else {
          if (number > 7) return D3DERR_INVALIDCALL;
          slot = 5 + number, usage = 5, index = number;
        }
        ULONG& w = vs->aOutputs[slot].ulWord;
        // The mask is merged with that of earlier writes to the same slot, while the other fields
        // come out the same each time.
        w = usage | (index << 8) | (slot << 16) | (((w >> 24) | mask) & 0xF) << 24 | VS_IO_USED;
        // The count reaches up to the highest slot written, so entries below it may be untouched.
        vs->ulOutputCount = std::max(vs->ulOutputCount, slot + 1);
        ULONG highest = 0;
        for (ULONG c = 0; c < 4; ++c) {
          if (mask >> c & 1) highest = c + 1;
        }
        ULONG& word = vs->aulOutputWords[slot];
        // Keeps the highest component written so far, not the number written: a write to z alone
        // gives 3.
        word = (word & ~(7u << 21)) | (std::max((word >> 21) & 7, highest) << 21) | 0x80000000;
      } else if (version > 0x200 && type == 6) {
        // A relative write skips the range check because its register number is not used as an
        // index; every declared output is marked instead.
        if (!relative && number >= VS_OUTPUT_WORDS) return D3DERR_INVALIDCALL;
        vMarkDeclaredOutputs(vs, number, mask, relative);
      }
      // The predicate token follows the destination and is not in the operand count. Left unread,
      // it would be taken for the first source.
      if (tok & kPredicated) {
        ULONG pred;
        if (!take(&pred)) return D3DERR_INVALIDCALL;
      }
    }
    for (ULONG k = 0; k < remaining; ++k) {
      ULONG src;
      if (!take(&src)) return D3DERR_INVALIDCALL;
      const ULONG type = ulRegType(src);
      // Below version 0x200 relative addressing has no token of its own, so nothing extra is
      // consumed.
      const bool relative = version >= 0x200 && (src & kRelative);
      if (relative) {
        ULONG extra;
        if (!take(&extra)) return D3DERR_INVALIDCALL;
      }
      // These two opcodes can test either a constant or the predicate register, type 19; only the
      // latter sets the flag.
      if ((op == 26 || op == 40) && type == 19) vs->ulFlags |= VS_FLAG_PREDICATED_FLOW;
      if (type != 1) continue;
      const ULONG number = ulRegNumber(src);
      const ULONG span = ulSourceSpan(op, k);
      for (ULONG e = 0; e < vs->ulInputCount; ++e) {
        ULONG& w = vs->aInputs[e].ulWord;
        // With a relative source the register is unknown until the shader runs, so every input is
        // marked used.
        if (relative) {
          w |= VS_IO_USED;
          continue;
        }
        const ULONG declared = (w >> 16) & 0xFF;
        // Testing `declared < number` first keeps the unsigned subtraction from wrapping.
        if (declared < number || declared - number >= span) continue;
        for (ULONG c = 0; c < 4; ++c) {
          // Each two-bit swizzle field names the component really read. An input declared with
          // only x and y stays unmarked when the source reads .zzzz.
          const ULONG comp = (src >> (16 + 2 * c)) & 3;
          if ((w >> (24 + comp)) & 1) w |= VS_IO_USED;
        }
      }
    }
    i = pos;
  }
}

HRESULT dPsTokenScan(PsObject* ps, ShaderDefScratch* scratch, const ULONG counts[3], BOOL centroid) {
  ULONG* t = ps->pulTokens;
  const ULONG n = ps->ulTokenBytes / 4;
  const ULONG major = (t[0] >> 8) & 0xFF;
  ULONG i = 1;
  for (;;) {
    if (i >= n) return D3DERR_INVALIDCALL;  // no end token within the given bytes
    const ULONG tok = t[i];
    // Parameter tokens have the top bit set, so one found where an instruction should start also
    // ends the scan, with success.
    if (tok == kEnd || (tok & 0x80000000)) return S_OK;
    const ULONG op = tok & 0xFFFF;
    if (op == kComment) {
      const ULONGLONG next = ULONGLONG{i} + 1 + ((tok >> 16) & 0x7FFF);
      if (next > n) return D3DERR_INVALIDCALL;
      i = static_cast<ULONG>(next);
      continue;
    }
    if (op == 81 || op == 48 || op == 47) {
      const ULONG length = op == 47 ? 2 : 5;
      if (ULONGLONG{i} + 1 + length > n) return D3DERR_INVALIDCALL;
      const ULONG reg = t[i + 1], type = ulRegType(reg), number = ulRegNumber(reg);
      const ULONG* values = &t[i + 2];
      if (op == 81 && (type == 2 || (type >= 11 && type <= 13))) {
        // Types 11 to 13 continue the float registers in banks of 2048, so type 11 number 5 is
        // register 2053. For them counts[0] is the only bound, so it must not exceed the size of
        // the Float table.
        const ULONG r = type == 2 ? number : number + 2048 * (type - 10);
        if (type == 2 && r >= PS_MAX_FLOAT_REGS) return D3DERR_INVALIDCALL;
        // Definitions at or above the caller's count are dropped without an error.
        if (r < counts[0]) vScratchEnter(scratch->Float, r, &scratch->ulFloat, values);
      } else if (op == 48 && type == 7) {
        if (number >= VS_INT_REGS) return D3DERR_INVALIDCALL;
        if (number < counts[1]) vScratchEnter(scratch->Int, number, &scratch->ulInt, values);
      } else if (op == 47 && type == 14) {
        if (number >= VS_BOOL_REGS) return D3DERR_INVALIDCALL;
        if (number < counts[2]) vScratchEnter(scratch->Bool, number, &scratch->ulBool, values);
      }
      i += 1 + length;
      continue;
    }
    if (op == 31 || op == 36 || op == 40) {
      const ULONG length = (tok >> 24) & 0xF;
      if (ULONGLONG{i} + 1 + length > n) return D3DERR_INVALIDCALL;
      if (op == 36) ps->ulNormaliseCount++;
      if (op == 31 && centroid && major == 2 && length >= 2) {
        ULONG& reg = t[i + 2];
        // Swaps the partial-precision modifier for the centroid one in the shader's own tokens.
        if (ulRegType(reg) == 3 && (reg & 0x200000)) reg = (reg & ~0x200000u) | 0x400000;
      }
      if (op == 40 && length >= 1 && ulRegType(t[i + 1]) == 14) {
        ps->ulFlags |= PS_FLAG_BOOL_IF;
        const ULONG number = ulRegNumber(t[i + 1]);
        // Only bools with no definition so far are recorded as supplied by the application, which
        // relies on definitions coming before the code that tests them.
        if (number < counts[2] && number < VS_BOOL_REGS && !scratch->Bool[number].bPresent) {
          ps->ulAppBoolMask |= 1u << number;
        }
      }
      i += 1 + length;
      continue;
    }
    if (op == 65) ps->ulFlags |= PS_FLAG_TEXKILL;
    if (op == 93) ps->ulFlags |= PS_FLAG_GRADIENT;
    ULONG k = i + 1;
    const bool fetch = op == 66 || op == 93 || op == 95;
    // No operand table is needed here: parameters are the tokens with the top bit set, and the run
    // ends at the next instruction.
    for (bool first = true; k < n && (t[k] & 0x80000000); ++k, first = false) {
      if (!fetch) continue;
      const ULONG number = ulRegNumber(t[k]);
      // Above major version 1 the sampler is a source operand of type 10. Up to version 1 the
      // destination's number selects it, so a fetch into register 2 sets bit 2.
      if (major > 1 && !first && ulRegType(t[k]) == 10 && number < 32) ps->ulSamplerMask |= 1u << number;
      if (major <= 1 && first && number < 32) ps->ulSamplerMask |= 1u << number;
    }
    i = k;
  }
}

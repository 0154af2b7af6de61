// Field positions of the control-flow, ALU and fetch words, per encoding.
#include "sim/gpu/shader_core.h"

namespace sim::gpu {
namespace {

// Turns raw machine words into decoded records, and maps a target kind to its encoding and
// stack-unit size. Each decoder fills a fresh local record through Bits and Bit, whose bounds are
// inclusive bit numbers, then copies it to the caller, so fields that a form lacks keep their
// defaults. Field positions depend on the encoding, which must be known first, except for memory
// reads. Opcodes are not validated here, and where export or fetch layouts share bits, both
// readings are stored for the caller to choose from.
inline ULONG Bits(ULONG w, unsigned hi, unsigned lo) {
  const unsigned width = hi - lo + 1;
  // Shifting 1u by 32 is undefined, so a full-width field skips the mask. Bits 11 to 10 give width
  // 2 and mask 3.
  return width >= 32 ? w : (w >> lo) & ((1u << width) - 1u);
}
inline bool Bit(ULONG w, unsigned b) { return ((w >> b) & 1u) != 0; }
inline bool FirstGeneration(ShaderEncoding e) { return e == ShaderEncoding::A || e == ShaderEncoding::B; }

}  // namespace

bool ShaderEncodingOfKind(ULONG targetKind, ShaderEncoding* out) {
  switch (targetKind) {
    case 5: case 6: case 7: case 9: *out = ShaderEncoding::A; return true;
    case 8: case 10: *out = ShaderEncoding::B; return true;
    case 11: case 12: *out = ShaderEncoding::C; return true;
    case 13: *out = ShaderEncoding::D; return true;
    default: return false;
  }
}

ULONG StackEntriesPerUnit(ULONG targetKind, ULONG wavefrontSize) {
  ShaderEncoding enc;
  if (!ShaderEncodingOfKind(targetKind, &enc)) return 0;
  switch (wavefrontSize) {
    case 16: return 8;
    case 32: return enc == ShaderEncoding::D ? 4 : 8;
    case 64: return 4;
    default: return 0;
  }
}

// For a 16-wide wave, a unit of 8 entries holds four calls at 2 each.
ULONG StackEntriesPerCall(ULONG wavefrontSize) {
  return wavefrontSize == 16 ? 2 : wavefrontSize == 32 || wavefrontSize == 64 ? 1 : 0;
}

bool DecodeCfWord(ShaderEncoding enc, const ULONG* w, CfRecord* out) {
  CfRecord r;
  const bool g1 = FirstGeneration(enc);
  r.kind = Bits(w[1], 29, 28);
  r.wholeQuadMode = Bit(w[1], 30);
  r.barrier = Bit(w[1], 31);
  if (r.kind >= 2) {
    // These bits include the kind in bits 28 and 29, so kind 2 gives clause opcodes 8 to 11 and
    // kind 3 gives 12 to 15.
    r.opcode = Bits(w[1], 29, 26);
    r.address = Bits(w[0], 21, 0);
    r.kcache[0] = {Bits(w[0], 25, 22), Bits(w[0], 31, 30), Bits(w[1], 9, 2)};
    r.kcache[1] = {Bits(w[0], 29, 26), Bits(w[1], 1, 0), Bits(w[1], 17, 10)};
    r.count = Bits(w[1], 24, 18);
    *out = r;
    return true;
  }
  // The kind bits are part of this field too: export opcodes start at 32 in the first generation's
  // seven bits and at 64 in the later eight.
  r.opcode = g1 ? Bits(w[1], 29, 23) : Bits(w[1], 29, 22);
  r.endOfProgram = Bit(w[1], 21);
  if (r.kind == 1) {
    r.arrayBase = Bits(w[0], 12, 0);
    r.exportType = Bits(w[0], 14, 13);
    r.rwGpr = Bits(w[0], 21, 15);
    r.indexGpr = Bits(w[0], 29, 23);
    r.elemSize = Bits(w[0], 31, 30);
    r.arraySize = Bits(w[1], 11, 0);
    r.compMask = Bits(w[1], 15, 12);
    // The selects reuse the twelve bits just read as arraySize, so only one of the two readings is
    // meaningful for a given word.
    for (unsigned c = 0; c < 4; ++c) r.sel[c] = Bits(w[1], 3 * c + 2, 3 * c);
    r.burstCount = g1 ? Bits(w[1], 20, 17) : Bits(w[1], 19, 16);
    r.validPixelMode = g1 ? Bit(w[1], 22) : Bit(w[1], 20);
    *out = r;
    return true;
  }
  r.address = g1 ? w[0] : Bits(w[0], 23, 0);
  r.popCount = Bits(w[1], 2, 0);
  r.cfConst = Bits(w[1], 7, 3);
  r.cond = Bits(w[1], 9, 8);
  switch (enc) {
    case ShaderEncoding::A: r.count = Bits(w[1], 12, 10); break;
    // Bit 19 is the count's fourth bit: low bits of 5 with bit 19 set give 13, while encoding A
    // stops at 7.
    case ShaderEncoding::B: r.count = Bits(w[1], 12, 10) | (Bits(w[1], 19, 19) << 3); break;
    default: r.count = Bits(w[1], 15, 10); break;
  }
  // Later encodings take this from the same bits as count, so the opcode decides which one
  // applies.
  r.callCount = g1 ? Bits(w[1], 18, 13) : Bits(w[1], 15, 10);
  r.validPixelMode = g1 ? Bit(w[1], 22) : Bit(w[1], 20);
  *out = r;
  return true;
}

void DecodeAluWord(ShaderEncoding enc, const ULONG* w, AluRecord* out) {
  AluRecord r;
  r.srcSel[0] = Bits(w[0], 8, 0);
  r.srcRel[0] = Bit(w[0], 9);
  r.srcChan[0] = Bits(w[0], 11, 10);
  r.srcNeg[0] = Bit(w[0], 12);
  r.srcSel[1] = Bits(w[0], 21, 13);
  r.srcRel[1] = Bit(w[0], 22);
  r.srcChan[1] = Bits(w[0], 24, 23);
  r.srcNeg[1] = Bit(w[0], 25);
  r.indexMode = Bits(w[0], 28, 26);
  r.predSel = Bits(w[0], 30, 29);
  r.last = Bit(w[0], 31);
  r.bankSwizzle = Bits(w[1], 20, 18);
  r.dstGpr = Bits(w[1], 27, 21);
  r.dstRel = Bit(w[1], 28);
  r.dstChan = Bits(w[1], 30, 29);
  r.clamp = Bit(w[1], 31);
  // Bits 15 to 17 are the top of the three-source opcode, so those opcodes start at 4. Two-source
  // words keep them zero, which limits their opcodes to 127 on A and 255 elsewhere.
  r.threeSource = Bits(w[1], 17, 15) != 0;
  if (r.threeSource) {
    r.srcSel[2] = Bits(w[1], 8, 0);
    r.srcRel[2] = Bit(w[1], 9);
    r.srcChan[2] = Bits(w[1], 11, 10);
    r.srcNeg[2] = Bit(w[1], 12);
    r.opcode = Bits(w[1], 17, 13);
    r.writeMask = true;  // the three-source form has no write-mask bit
  } else {
    r.srcAbs[0] = Bit(w[1], 0);
    r.srcAbs[1] = Bit(w[1], 1);
    r.updateExecMask = Bit(w[1], 2);
    r.updatePred = Bit(w[1], 3);
    r.writeMask = Bit(w[1], 4);
    if (enc == ShaderEncoding::A) {
      r.omod = Bits(w[1], 7, 6);
      r.opcode = Bits(w[1], 17, 8);
    } else {
      r.omod = Bits(w[1], 6, 5);
      r.opcode = Bits(w[1], 17, 7);
    }
  }
  *out = r;
}

// Reads three dwords and fills vertex and texture fields together without looking at the opcode.
// samplerId overlaps offset at bit 15 and megaFetch at bit 19, and coordNormalised shares bits
// with numFormat and formatSigned, so use only the fields of the layout that the opcode selects.
void DecodeFetchWord(ShaderEncoding enc, const ULONG* w, FetchRecord* out) {
  FetchRecord r;
  const bool hasMega = enc != ShaderEncoding::D;
  r.opcode = Bits(w[0], 4, 0);
  r.fetchType = Bits(w[0], 6, 5);
  r.resourceId = Bits(w[0], 15, 8);
  r.srcGpr = Bits(w[0], 22, 16);
  r.srcRel = Bit(w[0], 23);
  r.dstGpr = Bits(w[1], 6, 0);
  r.dstRel = Bit(w[1], 7);
  for (unsigned c = 0; c < 4; ++c) r.dstSel[c] = Bits(w[1], 11 + 3 * c, 9 + 3 * c);
  r.useConstFields = Bit(w[1], 21);
  r.dataFormat = Bits(w[1], 27, 22);
  r.numFormat = Bits(w[1], 29, 28);
  r.formatSigned = Bit(w[1], 30);
  r.offset = Bits(w[2], 15, 0);
  r.megaFetchCount = hasMega ? Bits(w[0], 31, 26) : 0;
  r.megaFetch = hasMega && Bit(w[2], 19);
  // The vertex layout's index channel; the texture layout's coordinate selects and sampler.
  r.srcSel[0] = Bits(w[0], 25, 24);
  r.samplerId = Bits(w[2], 19, 15);
  for (unsigned c = 0; c < 4; ++c) {
    r.texSrcSel[c] = Bits(w[2], 22 + 3 * c, 20 + 3 * c);
    r.coordNormalised[c] = Bit(w[1], 28 + c);
  }
  for (unsigned c = 0; c < 3; ++c) {
    const ULONG v = Bits(w[2], 5 * c + 4, 5 * c);
    // Five-bit two's complement: 0x1F becomes -1 and 0x10 becomes -16, so the range is -16 to 15.
    r.texOffset[c] = (v & 0x10) ? LONG(v) - 32 : LONG(v);
  }
  r.instMod = FirstGeneration(enc) ? 0 : Bits(w[0], 6, 5);
  *out = r;
}

// memOp lies in bits that DecodeFetchWord reads as resourceId, so the caller must recognise the
// opcode before picking a decoder.
void DecodeMemReadWord(const ULONG* w, MemReadRecord* out) {
  MemReadRecord r;
  r.elemSize = Bits(w[0], 6, 5);
  r.memOp = Bits(w[0], 10, 8);
  r.indexed = Bit(w[0], 12);
  r.srcGpr = Bits(w[0], 22, 16);
  r.srcRel = Bit(w[0], 23);
  r.srcSel = Bits(w[0], 25, 24);
  r.burstCount = Bits(w[0], 29, 26);
  r.dstGpr = Bits(w[1], 6, 0);
  r.dstRel = Bit(w[1], 7);
  for (unsigned c = 0; c < 4; ++c) r.dstSel[c] = Bits(w[1], 11 + 3 * c, 9 + 3 * c);
  r.dataFormat = Bits(w[1], 27, 22);
  r.arrayBase = Bits(w[2], 12, 0);
  r.arraySize = Bits(w[2], 31, 20);
  *out = r;
}

}  // namespace sim::gpu

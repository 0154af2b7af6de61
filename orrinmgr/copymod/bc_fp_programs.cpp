// The fragment programs of the blit passes: a fill, a texture copy and the video conversions of two or
// three planes. Each is built once per context into the scratch list, assembled with the encoder of the
// chip's shader generation and kept in the context's caches; every pass loads the cached words.
#include <cstring>

#include "bc_private.h"

namespace {

// Rows R, G, B of Y, U, V coefficient and offset.
constexpr ULONG kFullRange[12] = {0x3F800002, 0x00000000, 0x3FAF7CEC, 0xBF302D19, 0x3F800002, 0xBEAC084A,
                                  0xBF32B00C, 0x3F04DEF7, 0x3F800002, 0x3FDDB234, 0x00000000, 0xBF5E90C5};
// Same row layout as kFullRange. pBcVideoProgram takes it only when the chip has studioRangeYuv
// set and the request lacks kBcOpNoMatrix.
constexpr ULONG kStudioRange[12] = {0x3F950A85, 0x00000000, 0x3FCC4A9E, 0xBF5FCBBB, 0x3F950A85, 0xBEC894FA,
                                    0xBF501EAC, 0x3F081B5F, 0x3F950A85, 0x40011A50, 0x00000000, 0xBF8AF5EE};

// The builders and bBcAssembleProgram clear this many bytes, so a list passed to them must be a
// buffer of the full size, however few records it uses.
constexpr ULONG kScratchBytes = kBcFpListRecords * sizeof(BcFpInstr);

// A writer without context or caps gets an all-zero record, whose fpGeneration of 0 follows the
// path of generations 1 and 2.
const BcChipCaps& Caps(const BcCommandWriter* w) {
  static const BcChipCaps kNone{};
  return w->context && w->context->caps ? *w->context->caps : kNone;
}

// The buffer of the context's program cache, allocated on first use; null without memory.
void* Buffer(BcCommandWriter* w, ULONG which, ULONG bytes) {
  if (!w->context || !w->context->programCache) return nullptr;
  void*& b = w->context->programCache->buffers[which];
  // Stored through the reference, so the buffer stays with the context until FreeContext. The
  // callers read valid flags from a fresh cache buffer and so rely on pBcAlloc returning zeroed
  // memory.
  if (!b) b = pBcAlloc(bytes);
  return b;
}

BcFpInstr* Scratch(BcCommandWriter* w) { return static_cast<BcFpInstr*>(Buffer(w, kBcScratchBuffer, kScratchBytes)); }

// instr counts the records after the header: raster, texture and ALU. The lists have a single
// node, so aluTotal equals aluCount.
void SetCounts(BcFpHeader& h, ULONG instr, ULONG tex, ULONG alu, ULONG temps) {
  h.instrCount = instr;
  h.analysed = 1;
  h.nodeCount = 1;
  h.rsCount = 1;
  h.texCount = static_cast<USHORT>(tex);
  h.aluCount = h.aluTotal = static_cast<USHORT>(alu);
  h.tempCount = static_cast<USHORT>(temps);
}

BcFpAlu& Alu(BcFpInstr* p, ULONG k) {
  p[k].alu.type = kBcFpAlu;
  return p[k].alu;
}

// Generations 1 and 2 take texture words and four parallel ALU arrays in separate register ranges.
// The clamped counts keep the block writes inside the cached arrays.
void Load12(BcCommandWriter* w, const BcFpProgram* p) {
  const BcFpCode& c = p->code;
  const ULONG rs = p->rsCount > 16 ? 16 : p->rsCount;
  const ULONG tex = p->texCount > kBcFpTexWords ? kBcFpTexWords : p->texCount;
  const ULONG alu = p->aluCount > kBcFpAluWords ? kBcFpAluWords : p->aluCount;
  vBcWriteReg(w, 0x10C1, p->rsWords[0]);
  vBcWriteRasterInstructions(w, 0, p->rsWords + 1, rs);
  vBcWriteReg(w, 0x1180, c.usConfig);
  vBcWriteReg(w, 0x1181, c.usTemps);
  // ALU count from bit 6, texture count from bit 18: 5 ALU and 3 texture instructions give 0x140 |
  // 0xC0000 = 0xC0140.
  vBcWriteProgramEnd(w, (p->aluCount & 0x7Fu) << 6 | (p->texCount & 0x3Fu) << 18);
  vBcWriteReg(w, 0x1184, 0);
  vBcWriteReg(w, 0x1185, 0);
  vBcWriteReg(w, 0x1186, 0);
  vBcWriteReg(w, 0x1187, c.nodeWord3);
  vBcWriteBlock(w, 0x1188, c.g12.tex, tex);
  vBcWriteBlock(w, 0x11B0, c.g12.rgbAddress, alu);
  vBcWriteBlock(w, 0x1230, c.g12.rgbInstruction, alu);
  vBcWriteBlock(w, 0x11F0, c.g12.alphaAddress, alu);
  vBcWriteBlock(w, 0x1270, c.g12.alphaInstruction, alu);
  vBcWriteReg(w, 0x12F6, c.usFlags);
}

void Load3(BcCommandWriter* w, const BcFpProgram* p) {
  const BcFpCode& c = p->code;
  const ULONG rs = p->rsCount > 16 ? 16 : p->rsCount;
  // Generation 3 holds texture and ALU instructions in one array, so a single upload covers the
  // sum of both counts.
  ULONG n = p->texCount + p->aluCount;
  if (n > kBcFpGen3Instructions) n = kBcFpGen3Instructions;
  vBcWriteReg(w, 0x10C1, p->rsWords[0]);
  vBcWriteRasterInstructions(w, 0, p->rsWords + 1, rs);
  vBcWriteReg(w, 0x1180, c.usConfig);
  vBcWriteReg(w, 0x1181, c.usTemps);
  vBcWriteReg(w, 0x1393, 10);
  vBcWriteReg(w, 0x13C6, 3);
  vBcWriteReg(w, 0x05C8, 0x8000);
  vBcWriteReg(w, 0x1046, 0);
  vBcWriteReg(w, 0x05C8, 0x8000);
  vBcWriteReg(w, 0x118C, c.usWord4);
  vBcWriteReg(w, 0x118D, c.usWord5);
  vBcWriteReg(w, 0x118E, 0);
  vBcWriteReg(w, 0x1189, c.usWord3);
  vBcWriteProgramInstructions(w, 0, c.g3, n);
  vBcWriteReg(w, 0x12F6, c.usFlags);
}

// An error already recorded stays, so the first cause is the one reported.
void Fail(BcCommandWriter* w) {
  if (w->status == 0) w->status = kBcNoMemory;
}

}  // namespace

// Turns IEEE single bits into a 24-bit float with 1 sign, 7 exponent and 16 mantissa bits;
// generation 3 takes the IEEE bits unchanged. The shift drops 7 mantissa bits and subtracting
// 0x400000 lowers the exponent bias by 64. For 1.0, 0x3F800000 >> 7 is 0x7F0000 and the result is
// 0x3F0000.
ULONG ulBcShaderFloat(ULONG generation, ULONG bits) {
  if (generation == 3) return bits;
  const ULONG e = (bits >> 23) & 0xFF;
  const ULONG sign = (bits >> 31) << 23;
  // An exponent field of 64 maps to 0; a smaller one would wrap the subtraction below, so such
  // values become plain zero without a sign.
  if (e < 64) return 0;
  // From 192 on the exponent would run into the sign bit, so the value saturates at the largest
  // magnitude. Infinity and NaN end here too.
  if (e >= 192) return sign | 0x7FFFFF;
  return sign | (((bits >> 7) & 0xFFFFFF) - 0x400000);
}

// Lays out header, raster, texture and ALU records at indexes 0 to 3. Fields not set here count as
// zero through the memset, so the scratch list needs no preparation.
void vBcBuildBlitProgram(BcFpInstr* p, ULONG slot, const BcBlitTraits* t) {
  std::memset(p, 0, kScratchBytes);
  const bool sourceRect = slot == 1;
  SetCounts(p[0].header, 3, 1, 1, 0);
  p[0].header.rsMode = sourceRect ? 6 : 0;
  p[1].rs.type = kBcFpRs;
  p[1].rs.texEnable = t && t->texCoords ? 1 : 0;
  p[1].rs.colorEnable = slot == 0 ? 1 : 0;
  p[2].tex.type = kBcFpTex;
  p[2].tex.opcode = sourceRect ? 1 : 0;
  BcFpAlu& a = Alu(p, 3);
  a.rgbWriteMask = a.rgbOutMask = 7;
  a.rgbSelB = 21;
  a.rgbSelC = 20;
  a.alphaWriteMask = a.alphaOutMask = 1;
  a.alphaSelA = 9;
  a.alphaSelB = 17;
  a.alphaSelC = 16;
}

// The list is header, raster record, one fetch per plane, then the ALU steps that multiply the
// gathered Y, U, V by the three matrix rows. How the planes are gathered and the result is output
// depends on the generation.
void vBcBuildVideoProgram(BcFpInstr* p, ULONG planes, ULONG generation) {
  std::memset(p, 0, kScratchBytes);
  const bool g3 = generation == 3;
  const ULONG three = planes == 3 ? 1 : 0;
  BcFpHeader& h = p[0].header;
  // Two planes give 1 raster + 2 texture + 4 ALU = 7 records; three planes give 1 + 3 + 5 = 9, the
  // extra ALU being one more merge.
  SetCounts(h, 7 + 2 * three, planes, 4 + three, 2);
  h.rsMode = 6;
  if (g3) {
    SetCounts(h, 7 + three, planes, 4, 1);
    h.rsMode = 6;
  }
  ULONG k = 1;
  p[k].rs.type = kBcFpRs;
  p[k++].rs.texEnable = 1;
  for (ULONG plane = 0; plane < planes; ++plane, ++k) {
    BcFpTex& t = p[k].tex;
    t.type = kBcFpTex;
    t.unit = static_cast<BYTE>(plane);
    t.opcode = 1;
    t.dst = static_cast<USHORT>(plane);
    if (g3) {
      // Here the fetches themselves gather the planes in register 1 under disjoint masks: 1 and 6
      // for two planes, 1, 4 and 2 for three. Both sets add up to 7, so no merge steps are needed.
      t.dst = 1;
      t.swzA = t.swzB = 0xE4;
      t.rgbWriteMask = plane == 0 ? 1 : plane == 1 ? (planes == 2 ? 6 : 4) : 2;
      t.alphaWriteMask = plane == 0 ? 1 : 0;
    }
  }
  if (!g3) {
    // The fetches went to registers 0, 1 and 2. These moves put plane 0 into component mask 1 of
    // register 1 and, with three planes, plane 2 into mask 2; the rest of register 1 keeps plane
    // 1.
    for (ULONG m = 0; m <= three; ++m) {
      BcFpAlu& a = Alu(p, k++);
      a.rgbDst = 1;
      a.rgbSrcA = static_cast<USHORT>(2 * m);
      a.rgbSelA = a.rgbSelB = 20;
      a.rgbWriteMask = static_cast<BYTE>(1 + m);
    }
  }
  // One step per matrix row: step c uses constant c and writes only component c, so c = 2 has mask
  // 4. Results go to register 0, which leaves the input in register 1 intact for the next row.
  for (ULONG c = 0; c < 3; ++c) {
    BcFpAlu& a = Alu(p, k++);
    a.rgbSrcA = a.alphaSrcA = 1;
    a.rgbSrcB = a.alphaSrcB = static_cast<USHORT>(c | 0x8000);
    a.rgbSelB = 4;
    a.rgbSelC = 20;
    a.rgbOpcode = 2;
    a.alphaSelA = 17;
    a.alphaSelB = 10;
    a.alphaSelC = 17;
    a.alphaOpcode = 1;
    a.rgbWriteMask = static_cast<BYTE>(1u << c);
    if (!g3) a.rgbOutMask = static_cast<BYTE>(1u << c);
  }
  // The generation 3 rows set no output mask, so this last step sends the finished register 0 out
  // in one go.
  if (g3) {
    BcFpAlu& a = Alu(p, k++);
    a.rgbSelA = a.rgbSelB = 20;
    a.rgbOutMask = 7;
  }
}

BOOL bBcAssembleProgram(BcFpInstr* scratch, BcFpProgram* slot, ULONG generation) {
  // Clearing first also drops valid, so a failed encoding leaves the slot empty and the next
  // request builds it again.
  std::memset(slot, 0, sizeof *slot);
  const ULONG st = generation == 3 ? ulBcEncodeFpGen3(scratch, slot->rsWords, &slot->code)
                                   : ulBcEncodeFpGen12(scratch, slot->rsWords, &slot->code);
  if (st == kBcOk) {
    // The counts must be taken before the scratch list is cleared below.
    slot->rsCount = scratch[0].header.rsCount;
    slot->texCount = scratch[0].header.texCount;
    slot->aluCount = scratch[0].header.aluCount;
    slot->valid = 1;
  }
  std::memset(scratch, 0, kScratchBytes);
  return st == kBcOk;
}

BcFpProgram* pBcBlitProgram(BcCommandWriter* w, const BcBlitTraits* t) {
  auto* cache = static_cast<BcFpProgram*>(Buffer(w, kBcBlitCacheBuffer, kBcBlitSlots * sizeof(BcFpProgram)));
  BcFpInstr* scratch = Scratch(w);
  if (!cache || !scratch) return nullptr;
  // Solid colour wins over the other traits, and without texture coordinates the source rectangle
  // trait is ignored as well.
  const ULONG slot = t->solidColor || !t->texCoords ? 0 : t->sourceRect ? 1 : 2;
  BcFpProgram* p = cache + slot;
  if (p->valid) return p;
  vBcBuildBlitProgram(scratch, slot, t);
  return bBcAssembleProgram(scratch, p, Caps(w).fpGeneration) ? p : nullptr;
}

BcFpProgram* pBcVideoProgram(BcCommandWriter* w, const BcBlitState* s, const BcBlitTraits*) {
  const ULONG slot = s->opFlags & kBcOpTwoPlanes ? 0 : 1;
  const ULONG generation = Caps(w).fpGeneration;
  // A request that names no matrix gets the full-range one.
  const ULONG* matrix = Caps(w).studioRangeYuv && !(s->opFlags & kBcOpNoMatrix) ? kStudioRange : kFullRange;
  ULONG constants[12];
  for (ULONG i = 0; i < 12; ++i) constants[i] = ulBcShaderFloat(generation, matrix[i]);
  auto* cache = static_cast<BcFpProgram*>(Buffer(w, kBcVideoCacheBuffer, kBcVideoSlots * sizeof(BcFpProgram)));
  BcFpInstr* scratch = Scratch(w);
  if (!cache || !scratch) return nullptr;
  BcFpProgram* p = cache + slot;
  if (!p->valid) {
    vBcBuildVideoProgram(scratch, slot == 0 ? 2 : 3, generation);
    if (!bBcAssembleProgram(scratch, p, generation)) return nullptr;
  }
  // The matrix is not part of the cached program, so it is written on each use, cached or fresh,
  // as three rows of four.
  vBcWriteProgramConstants(w, 0, 0, constants, 3);
  return p;
}

void vBcEmitFragmentProgram(BcCommandWriter* w, const BcBlitState* s, const BcBlitTraits* t) {
  if (Caps(w).extendedOutput) {
    vBcWriteReg(w, 0x11AE, 0);
    vBcWriteReg(w, 0x11AF, 0);
  }
  vBcWriteReg(w, 0x11AD, 0);
  vBcWriteReg(w, 0x11AA, 0x1B0F);
  vBcWriteReg(w, 0x11AB, 0x1B0F);
  vBcWriteReg(w, 0x11AC, 0x1B0F);
  vBcWriteReg(w, 0x11A9, s->opFlags & kBcOpOutputFormat ? s->fragmentOutputFormat : 0x1B01);
  // For video this call also writes the constants, ahead of the program words.
  const BcFpProgram* p = s->kind == kBcKindVideo ? pBcVideoProgram(w, s, t) : pBcBlitProgram(w, t);
  // The output registers are already written by now; the failure travels only in the writer's
  // status.
  if (!p) return Fail(w);
  if (Caps(w).fpGeneration == 3) {
    Load3(w, p);
  } else {
    Load12(w, p);
  }
}

// Hand-built images for the shader-core tests: words written field by field at the positions the
// word formats give, independent of the model's decoder and of the compiler's codec.
#pragma once

#include <cstring>
#include <initializer_list>
#include <vector>

#include "sim/gpu/shader_core.h"

namespace shadertest {

using sim::gpu::ShaderEncoding;

// Replaces bits hi to lo of `w` with `v`, keeping the other bits and cutting `v` to the field's
// width: Put(0, 9, 8, 5) has the mask 0x300, and 5 << 8 = 0x500 is cut to 0x100. The full-width
// case stands apart because shifting a 32-bit one by 32 is undefined.
inline ULONG Put(ULONG w, unsigned hi, unsigned lo, ULONG v) {
  const ULONG m = (hi - lo == 31) ? 0xFFFFFFFFu : (((1u << (hi - lo + 1)) - 1u) << lo);
  return (w & ~m) | ((v << lo) & m);
}
// Copies the bits rather than converting the value, so Fl(1.0f) is 0x3F800000; Fv is the inverse.
inline ULONG Fl(float f) { ULONG u; std::memcpy(&u, &f, 4); return u; }
inline float Fv(ULONG u) { float f; std::memcpy(&f, &u, 4); return f; }
// A and B share the opcode numbers, the control-flow opcode field and the burst position. They
// still differ in the count field and the two-source ALU word, so those places test the encoding
// itself.
inline bool G1(ShaderEncoding e) { return e == ShaderEncoding::A || e == ShaderEncoding::B; }

// Opcodes that differ between the first generation and the second and third.
struct Ops {
  ULONG exportOp, exportDone, mad, cnde, rcp, vtxClause;
};
// The numbers fill Ops by position, so their order must follow the field order.
inline Ops OpsOf(ShaderEncoding e) {
  if (G1(e)) return {39, 40, 16, 24, 102, 2};
  return {83, 84, 20, 25, 134, e == ShaderEncoding::D ? 1u : 2u};
}

// A default operand has selector 248, which Alu2 uses for a second source the caller leaves out.
struct Src {
  ULONG sel = 248, chan = 0;
  bool neg = false, abs = false, rel = false;
};
inline Src R(ULONG reg, ULONG chan) { Src s; s.sel = reg; s.chan = chan; return s; }

struct AluOpts {
  bool writeMask = true, last = true, clamp = false, dstRel = false, updatePred = false, updateExec = false;
  ULONG omod = 0, predSel = 0, indexMode = 0;
};

class Image {
 public:
  // A unit is 64 bits, two words of `d`, so the default 96 units make 192 words. Units that no
  // call writes stay zero.
  Image(ShaderEncoding e, ULONG units = 96) : enc(e), d(units * 2, 0) {}

  ShaderEncoding enc;
  std::vector<ULONG> d;

  // `unit` must be below the count given to the constructor, since the index is not checked.
  // Writing a unit again replaces both words.
  void Word(ULONG unit, ULONG w0, ULONG w1) { d[unit * 2] = w0; d[unit * 2 + 1] = w1; }

  // The field is seven bits from bit 23 in A and B, and eight bits from bit 22 in C and D, so
  // opcode 32 becomes 0x10000000 or 0x08000000.
  ULONG CfOpField(ULONG w1, ULONG op) const { return G1(enc) ? Put(w1, 29, 23, op) : Put(w1, 29, 22, op); }

  // A plain control-flow word.
  void Cf(ULONG unit, ULONG op, ULONG addr = 0, ULONG cond = 0, ULONG pop = 0, ULONG cfConst = 0, ULONG count = 0,
          bool eop = false) {
    ULONG w0 = G1(enc) ? addr : Put(0, 23, 0, addr);
    ULONG w1 = Put(0, 2, 0, pop);
    w1 = Put(w1, 7, 3, cfConst);
    w1 = Put(w1, 9, 8, cond);
    // A has three bits for the count. B adds a fourth at bit 19, away from the rest: a count of 9
    // puts 1 in bits 12-10 and 1 in bit 19. C and D hold six bits in one run.
    if (enc == ShaderEncoding::A) w1 = Put(w1, 12, 10, count);
    else if (enc == ShaderEncoding::B) w1 = Put(Put(w1, 12, 10, count & 7), 19, 19, count >> 3);
    else w1 = Put(w1, 15, 10, count);
    w1 = Put(w1, 21, 21, eop ? 1 : 0);
    w1 = Put(w1, 31, 31, 1);
    Word(unit, w0, CfOpField(w1, op));
  }

  // An ALU-clause word: `words` 64-bit words from unit `addr`, constant-cache sets 0 and 1.
  void CfAlu(ULONG unit, ULONG addr, ULONG words, ULONG op = 8, ULONG bank0 = 0, ULONG mode0 = 0, ULONG kaddr0 = 0,
             ULONG bank1 = 0, ULONG mode1 = 0, ULONG kaddr1 = 0) {
    ULONG w0 = Put(0, 21, 0, addr);
    w0 = Put(w0, 25, 22, bank0);
    w0 = Put(w0, 29, 26, bank1);
    w0 = Put(w0, 31, 30, mode0);
    ULONG w1 = Put(0, 1, 0, mode1);
    w1 = Put(w1, 9, 2, kaddr0);
    w1 = Put(w1, 17, 10, kaddr1);
    // The length is stored less one, so seven bits cover 1 to 128 words; `words` must not be zero,
    // which would wrap to the field's largest value.
    w1 = Put(w1, 24, 18, words - 1);
    // This opcode has four bits at the same place in all encodings, which is why it does not go
    // through CfOpField.
    w1 = Put(w1, 29, 26, op);
    w1 = Put(w1, 31, 31, 1);
    Word(unit, w0, w1);
  }

  void Export(ULONG unit, ULONG op, ULONG type, ULONG base, ULONG gpr, std::initializer_list<ULONG> sel = {0, 1, 2, 3},
              ULONG burst = 0, bool eop = false) {
    ULONG w0 = Put(0, 12, 0, base);
    w0 = Put(w0, 14, 13, type);
    w0 = Put(w0, 21, 15, gpr);
    ULONG w1 = 0;
    unsigned c = 0;
    // Each selector takes three bits from bit 0 up, so {0, 1, 2, 3} packs to 0x688.
    for (ULONG s : sel) w1 = Put(w1, 3 * c + 2, 3 * c, s), ++c;
    w1 = G1(enc) ? Put(w1, 20, 17, burst) : Put(w1, 19, 16, burst);
    w1 = Put(w1, 21, 21, eop ? 1 : 0);
    w1 = Put(w1, 31, 31, 1);
    Word(unit, w0, CfOpField(w1, op));
  }

  // The program's last export, with the program end as the encoding marks it.
  void FinalExport(ULONG unit, ULONG type, ULONG base, ULONG gpr) {
    // D marks the end with a separate control-flow word, so the caller must keep unit + 1 free
    // there. The other encodings set the end bit in the export itself.
    const Ops o = OpsOf(enc);
    if (enc == ShaderEncoding::D) {
      Export(unit, o.exportDone, type, base, gpr);
      Cf(unit + 1, 32);
    } else {
      Export(unit, o.exportDone, type, base, gpr, {0, 1, 2, 3}, 0, true);
    }
  }

  // The first word is the same for two-source and three-source instructions. It has no place for
  // `abs`, which Alu2 puts in its second word.
  static ULONG Dword0(const Src& a, const Src& b, const AluOpts& o) {
    ULONG w0 = Put(0, 8, 0, a.sel);
    w0 = Put(w0, 9, 9, a.rel);
    w0 = Put(w0, 11, 10, a.chan);
    w0 = Put(w0, 12, 12, a.neg);
    w0 = Put(w0, 21, 13, b.sel);
    w0 = Put(w0, 22, 22, b.rel);
    w0 = Put(w0, 24, 23, b.chan);
    w0 = Put(w0, 25, 25, b.neg);
    w0 = Put(w0, 28, 26, o.indexMode);
    w0 = Put(w0, 30, 29, o.predSel);
    return Put(w0, 31, 31, o.last);
  }
  // Adds the destination fields from bit 21 up and keeps the lower bits, which the caller has
  // already filled with the opcode and the fields of its own form.
  static ULONG DstBits(ULONG w1, ULONG dst, ULONG chan, const AluOpts& o) {
    w1 = Put(w1, 27, 21, dst);
    w1 = Put(w1, 28, 28, o.dstRel);
    w1 = Put(w1, 30, 29, chan);
    return Put(w1, 31, 31, o.clamp);
  }

  void Alu2(ULONG unit, ULONG op, ULONG dst, ULONG chan, Src a, Src b = Src{}, AluOpts o = AluOpts{}) {
    ULONG w1 = Put(0, 0, 0, a.abs);
    w1 = Put(w1, 1, 1, b.abs);
    w1 = Put(w1, 2, 2, o.updateExec);
    w1 = Put(w1, 3, 3, o.updatePred);
    w1 = Put(w1, 4, 4, o.writeMask);
    // A has a ten-bit opcode from bit 8; the others have eleven bits from bit 7, which moves the
    // output modifier down by one bit as well.
    if (enc == ShaderEncoding::A) w1 = Put(Put(w1, 7, 6, o.omod), 17, 8, op);
    else w1 = Put(Put(w1, 6, 5, o.omod), 17, 7, op);
    Word(unit, Dword0(a, b, o), DstBits(w1, dst, chan, o));
  }

  // The third source fills bits 0-12, where Alu2 keeps its flags and output modifier. So `abs`,
  // `writeMask`, `omod`, `updatePred` and `updateExec` have no effect here.
  void Alu3(ULONG unit, ULONG op, ULONG dst, ULONG chan, Src a, Src b, Src c, AluOpts o = AluOpts{}) {
    ULONG w1 = Put(0, 8, 0, c.sel);
    w1 = Put(w1, 9, 9, c.rel);
    w1 = Put(w1, 11, 10, c.chan);
    w1 = Put(w1, 12, 12, c.neg);
    w1 = Put(w1, 17, 13, op);
    Word(unit, Dword0(a, b, o), DstBits(w1, dst, chan, o));
  }

  // A vertex fetch (two units).
  void VtxFetch(ULONG unit, ULONG buffer, ULONG srcGpr, ULONG dstGpr, ULONG format, ULONG offset,
                std::initializer_list<ULONG> sel = {0, 1, 2, 3}, ULONG numFormat = 0, bool isSigned = false) {
    ULONG w0 = Put(0, 4, 0, 0);
    w0 = Put(w0, 15, 8, buffer);
    w0 = Put(w0, 22, 16, srcGpr);
    ULONG w1 = Put(0, 6, 0, dstGpr);
    unsigned c = 0;
    for (ULONG s : sel) w1 = Put(w1, 11 + 3 * c, 9 + 3 * c, s), ++c;
    w1 = Put(w1, 27, 22, format);
    w1 = Put(w1, 29, 28, numFormat);
    w1 = Put(w1, 30, 30, isSigned);
    Word(unit, w0, w1);
    Word(unit + 1, Put(0, 15, 0, offset), 0x0DEADFEC);
  }

  // A texture fetch (two units): coordinates from srcGpr through `srcSel`, result into dstGpr.
  void TexFetch(ULONG unit, ULONG op, ULONG resource, ULONG sampler, ULONG srcGpr, ULONG dstGpr,
                std::initializer_list<ULONG> srcSel = {0, 1, 2, 3}, std::initializer_list<ULONG> dstSel = {0, 1, 2, 3},
                ULONG normalised = 0xF, LONG offX = 0, LONG offY = 0) {
    ULONG w0 = Put(0, 4, 0, op);
    w0 = Put(w0, 15, 8, resource);
    w0 = Put(w0, 22, 16, srcGpr);
    ULONG w1 = Put(0, 6, 0, dstGpr);
    unsigned c = 0;
    for (ULONG s : dstSel) w1 = Put(w1, 11 + 3 * c, 9 + 3 * c, s), ++c;
    w1 = Put(w1, 31, 28, normalised);
    // Offsets are five-bit two's complement, so -1 is stored as 31.
    ULONG w2 = Put(0, 4, 0, ULONG(offX) & 31);
    w2 = Put(w2, 9, 5, ULONG(offY) & 31);
    w2 = Put(w2, 19, 15, sampler);
    // The destination loop leaves `c` at 4; without the reset the first coordinate selector would
    // start at bit 32, outside the word.
    c = 0;
    for (ULONG s : srcSel) w2 = Put(w2, 22 + 3 * c, 20 + 3 * c, s), ++c;
    Word(unit, w0, w1);
    Word(unit + 1, w2, 0x0DEADFEC);
  }
};

// A run over `lanes` lanes whose registers 0-3 come from `regs` (lane-major, four words each).
struct Runner {
  // Construct, set inputs through Reg, call Go, then read with Find or Out. `run` points into the
  // image's words and into `regs`, so the image must outlive the runner, neither vector may be
  // resized, and a copied Runner would still point at the original's `regs`.
  sim::gpu::ShaderRun run;
  std::vector<ULONG> regs;
  sim::gpu::ShaderResult result;

  Runner(const Image& img, ULONG lanes = 1, ULONG inputRegisters = 4) {
    run.targetKind = img.enc == ShaderEncoding::A ? 5 : img.enc == ShaderEncoding::B ? 8
                     : img.enc == ShaderEncoding::C ? 11 : 13;
    run.image = img.d.data();
    run.imageBytes = ULONG(img.d.size() * 4);
    run.laneCount = lanes;
    regs.assign(lanes * inputRegisters * 4, 0);
    run.inputs = regs.data();
    run.inputRegisters = inputRegisters;
    run.stepBudget = 10000;
    run.stackUnits = 8;  // room for every hand-built image but those that test the stack's depth
  }
  // With four input registers, lane 1, register 2, channel 3 is word (1 * 4 + 2) * 4 + 3 = 27.
  ULONG& Reg(ULONG lane, ULONG reg, ULONG chan) { return regs[(lane * run.inputRegisters + reg) * 4 + chan]; }
  bool Go() { return sim::gpu::RunShader(run, &result); }
  // The first export of a kind and index.
  const sim::gpu::ShaderExport* Find(sim::gpu::ExportKind kind, ULONG index) const {
    for (const auto& e : result.exports)
      if (e.kind == kind && e.index == index) return &e;
    return nullptr;
  }
  // A missing export reads as 0xDEADDEAD, so a test's comparison fails with a recognisable value
  // and no null pointer is followed.
  ULONG Out(ULONG lane, ULONG chan, ULONG param = 0) const {
    const auto* e = Find(sim::gpu::ExportKind::kParameter, param);
    return e ? e->values[lane * 4 + chan] : 0xDEADDEADu;
  }
};

constexpr ShaderEncoding kAllEncodings[] = {ShaderEncoding::A, ShaderEncoding::B, ShaderEncoding::C, ShaderEncoding::D};

}  // namespace shadertest

// The fragment program encoders: one intermediate list of records becomes the shader words of
// generations 1-2 (nodes with separate texture, RGB and alpha arrays) or of generation 3 (six-dword
// instructions). Both complete the counts of a program that does not carry them and refuse a program
// past their generation's limits before writing.
#include <algorithm>
#include <cstring>

#include "bc_private.h"

namespace {

// Record 0 is the header, so this is also the index of the last record. The clamp keeps loops that
// run up to it inside the list, even if the header claims more.
ULONG Count(const BcFpInstr* p) { return std::min<ULONG>(p[0].header.instrCount, kBcFpListRecords - 1); }

// Index of the first record after the interpolators that directly follow the header.
ULONG FirstAfterRs(const BcFpInstr* p) {
  // When nothing follows the interpolators the result is Count + 1, and loops from here to the
  // last record don't run.
  ULONG k = 1;
  while (k <= Count(p) && p[k].type == kBcFpRs) ++k;
  return k;
}

// The two generations pack the same fields at different widths and positions. Every field is
// masked first, so an oversized value is cut off and can't spill into its neighbour.
ULONG RsWordGen12(const BcFpInterp& r) {
  return (r.texSource & 7u) | (r.texEnable & 7u) << 3 | (r.texDest & 0x1Fu) << 6 | (r.colorSource & 7u) << 11 |
         (r.colorEnable & 7u) << 14 | (r.colorDest & 0x1Fu) << 17 | (r.rsFlagA & 1u) << 22 | (r.rsFlagB & 3u) << 23;
}
ULONG RsWordGen3(const BcFpInterp& r) {
  return (r.texSource & 0xFu) | (r.texEnable & 1u) << 4 | (r.texDest & 0x7Fu) << 5 | (r.colorSource & 0xFu) << 12 |
         (r.colorEnable & 3u) << 16 | (r.colorDest & 0x7Fu) << 18 | (r.rsFlagA & 1u) << 25;
}

// The count word, then one word for every enabled interpolator (one zero word without any).
ULONG RasterWords(const BcFpInstr* p, ULONG* rsWords, bool gen3) {
  ULONG words = 0;
  for (ULONG k = 1; k < FirstAfterRs(p); ++k) {
    const BcFpInterp& r = p[k].rs;
    if (!r.texEnable && !r.colorEnable) continue;
    // Word 0 is kept for the count, which leaves kBcFpRsWords - 1 words for interpolators.
    if (words == kBcFpRsWords - 1) return kBcFpTooManyRs;
    rsWords[1 + words++] = gen3 ? RsWordGen3(r) : RsWordGen12(r);
  }
  // The count is stored less one, so at least one word must exist or the subtraction would wrap.
  // Three enabled interpolators store 2.
  if (words == 0) rsWords[1 + words++] = 0;
  const BcFpHeader& h = p[0].header;
  rsWords[0] = ((words - 1) & 0xF) | (h.rsFlag & 1u) << 4 | (h.rsMode & 7u) << 5;
  return kBcOk;
}

// Tracks the highest register index, not a number of registers: a program that uses only register
// 5 ends with 5.
void RaiseTemp(ULONG& max, ULONG reg) { max = std::max<ULONG>(max, reg & 0x7F); }

// Reads the header's counts only, so vBcAnalyseFp has to run first. Since tempCount and constCount
// hold highest indices, register 31 passes and 32 is refused.
ULONG CheckGen12(const BcFpHeader& h) {
  if (h.nodeCount > 4) return kBcFpTooManyNodes;
  if (h.tempCount >= 32) return kBcFpTooManyTemps;
  if (h.constCount >= 32) return kBcFpTooManyConsts;
  if (h.rsCount > 16) return kBcFpTooManyRs;
  if (h.texCount > 32) return kBcFpTooManyTex;
  if (h.aluTotal > 64) return kBcFpTooManyAlu;
  if (h.flowCount) return kBcFpHasFlow;
  return kBcOk;
}

ULONG CheckGen3(const BcFpHeader& h) {
  if (h.tempCount > 127) return kBcFpTooManyTemps;
  if (h.constCount > 255) return kBcFpTooManyConsts;
  if (h.rsCount > 16) return kBcFpTooManyRs;
  // ALU, flow and texture records each take one six-dword instruction, so they share a single
  // limit.
  if (ULONG{h.aluCount} + h.flowCount + h.texCount > 512) return kBcFpTooLong;
  return kBcOk;
}

// ---- generations 1-2 ----

ULONG D1(ULONG v) { return (v & 0x1F) | ((v >> 15) & 1) << 5; }

// Running state of the node being built. texStart and aluStart are the node's first slots in the
// shared arrays, tex and alu the slots it has used so far. CloseNode turns these into a node word
// and moves the starts on; texWritten is not reset, so it covers the whole program.
struct Node {
  ULONG texStart = 0, aluStart = 0, tex = 0, alu = 0, out = 0, alpha = 0;
  ULONG index = 0;  // nodes closed so far
  bool texWritten = false, lastWasAlu = false, open = false;
};

// j must be 0 to 3; CloseNode checks this before it calls.
ULONG* NodeWord(BcFpCode* c, ULONG j) {
  ULONG* words[4] = {&c->usWord3, &c->usWord4, &c->usWord5, &c->nodeWord3};
  return words[j];
}

// The four arrays are parallel: one ALU instruction takes the same index in each. A null record
// writes an all-zero instruction, which CloseNode uses as filler.
ULONG WriteAlu(BcFpCode* c, ULONG at, const BcFpAlu* a) {
  if (at >= kBcFpAluWords) return kBcFpTooManyAlu;
  if (!a) {
    c->g12.rgbAddress[at] = c->g12.alphaAddress[at] = c->g12.rgbInstruction[at] = c->g12.alphaInstruction[at] = 0;
    return kBcOk;
  }
  // D1 keeps a five-bit register index and moves the constant mark from bit 15 to bit 5, so source
  // 0x8003 becomes 0x23.
  c->g12.rgbAddress[at] = D1(a->rgbSrcA) | D1(a->rgbSrcB) << 6 | D1(a->rgbSrcC) << 12 | (a->rgbDst & 0x1Fu) << 18 |
                          (a->rgbWriteMask & 7u) << 23 | (a->rgbOutMask & 7u) << 26 | (a->rgbTarget & 3u) << 29;
  c->g12.alphaAddress[at] = D1(a->alphaSrcA) | D1(a->alphaSrcB) << 6 | D1(a->alphaSrcC) << 12 |
                            (a->alphaDst & 0x1Fu) << 18 | (a->alphaWriteMask & 1u) << 23 |
                            (a->alphaOutMask & 1u) << 24 | (a->alphaTarget & 3u) << 25 | (a->alphaFlag & 1u) << 27;
  c->g12.rgbInstruction[at] = (a->rgbSelA & 0x1Fu) | (a->rgbModA & 3u) << 5 | (a->rgbSelB & 0x1Fu) << 7 |
                              (a->rgbModB & 3u) << 12 | (a->rgbSelC & 0x1Fu) << 14 | (a->rgbModC & 3u) << 19 |
                              (a->rgbExtra & 3u) << 21 | (a->rgbOpcode & 0xFu) << 23 | (a->rgbOutMod & 7u) << 27 |
                              (a->rgbClamp & 1u) << 30 | (a->rgbFlag & 1u) << 31;
  c->g12.alphaInstruction[at] = (a->alphaSelA & 0x1Fu) | (a->alphaModA & 3u) << 5 | (a->alphaSelB & 0x1Fu) << 7 |
                                (a->alphaModB & 3u) << 12 | (a->alphaSelC & 0x1Fu) << 14 |
                                (a->alphaModC & 3u) << 19 | (a->alphaExtra & 3u) << 21 |
                                (a->alphaOpcode & 0xFu) << 23 | (a->alphaOutMod & 7u) << 27 |
                                (a->alphaClamp & 1u) << 30;
  return kBcOk;
}

ULONG CloseNode(BcFpCode* c, const BcFpHeader& h, Node& n) {
  // Nodes fill the last words of the four: with a nodeCount of 2 they land in words 2 and 3. If
  // more nodes are closed than the header counted, j passes 3 and the program is refused.
  const ULONG j = 4 - h.nodeCount + n.index;
  if (h.nodeCount == 0 || j > 3) return kBcFpTooManyNodes;
  // The node word stores its counts less one, so an empty node must claim one texture slot or the
  // field would wrap. No texture word is written for it.
  if (n.tex == 0) n.tex = 1;
  // A node without ALU work gets a real zero instruction, and the aluTotal from vBcAnalyseFp
  // already allows for it.
  if (n.alu == 0) {
    if (ULONG st = WriteAlu(c, n.aluStart, nullptr)) return st;
    n.alu = 1;
  }
  *NodeWord(c, j) = (n.aluStart & 0x3F) | ((n.alu - 1) & 0x3F) << 6 | (n.texStart & 0x1F) << 12 |
                    ((n.tex - 1) & 0x1F) << 17 | (n.out ? 1u : 0u) << 22 | (n.alpha ? 1u : 0u) << 23 |
                    ((n.texStart >> 5) & 0xF) << 24 | ((n.tex - 1) >> 5) << 28;
  if (n.alpha) c->usFlags |= 1;
  // The node word has room for six bits of start and count; bits 6 to 8 of each go here, in a
  // six-bit field per node. For j of 3 the start's bits land at 24-26 and the count's at 27-29.
  c->aluHighAddress |= (((n.aluStart >> 6) & 7) | (((n.alu - 1) >> 6) & 7) << 3) << (6 + 6 * j);
  // A first node without texture words leaves texStart at 0, as its claimed slot was never filled.
  // Later nodes move it on even when their slot was only claimed.
  if (n.index > 0 || n.texWritten) n.texStart += n.tex;
  n.aluStart += n.alu;
  n.tex = n.alu = n.out = n.alpha = 0;
  n.lastWasAlu = n.open = false;
  ++n.index;
  return kBcOk;
}

// ---- generation 3 ----

ULONG D3(ULONG v) {
  // Bit 13 overrides bits 14 and 15. Examples: 0x2005 becomes 0x85, 0x4005 becomes 0x205, and the
  // constant 0x8085 becomes 0x185, with its bit 7 kept.
  const bool b13 = v & 0x2000;
  const bool constant = (v & 0x8000) && !b13;
  return (v & 0x7F) | ((b13 || (constant && (v & 0x80))) ? 1u : 0u) << 7 | (constant ? 1u : 0u) << 8 |
         ((v & 0x4000) && !b13 ? 1u : 0u) << 9;
}

// Source and three components of an RGB select code.
struct RgbSel {
  ULONG source, c[3];
};
// Each row holds a source followed by three component codes. The row number is the select code, so
// rows can't be reordered.
constexpr BYTE kRgbTable[32][4] = {
    {0, 0, 1, 2}, {0, 0, 0, 0}, {0, 1, 1, 1}, {0, 2, 2, 2}, {1, 0, 1, 2}, {1, 0, 0, 0}, {1, 1, 1, 1}, {1, 2, 2, 2},
    {2, 0, 1, 2}, {2, 0, 0, 0}, {2, 1, 1, 1}, {2, 2, 2, 2}, {0, 3, 3, 3}, {1, 3, 3, 3}, {2, 3, 3, 3}, {3, 0, 1, 2},
    {3, 0, 0, 0}, {3, 1, 1, 1}, {3, 2, 2, 2}, {3, 3, 3, 3}, {0, 4, 4, 4}, {0, 6, 6, 6}, {0, 5, 5, 5}, {0, 1, 2, 0},
    {1, 1, 2, 0}, {2, 1, 2, 0}, {0, 2, 0, 1}, {1, 2, 0, 1}, {2, 2, 0, 1}, {0, 3, 2, 1}, {1, 3, 2, 1}, {2, 3, 2, 1}};
constexpr BYTE kAlphaTable[19][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}, {0, 3},
                                     {1, 3}, {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {0, 4}, {0, 6}, {0, 5}};

RgbSel Rgb(ULONG code, ULONG swz) {
  const RgbSel own{0, {swz & 7, (swz >> 3) & 7, (swz >> 6) & 7}};
  // Bit 7 asks for the record's own components, three bits each in swz. Code 0x81 with swz 0x88
  // gives source 1 and components 0, 1, 2, the same as table code 4; RgbBits packs both as 0x221.
  if (code & 0x80) return {code & 0x7F & 3, {own.c[0], own.c[1], own.c[2]}};
  if (code < 32) return {kRgbTable[code][0], {kRgbTable[code][1], kRgbTable[code][2], kRgbTable[code][3]}};
  // Codes 32 to 127 have no table row and are handled like those with bit 7 set.
  return {code & 3, {own.c[0], own.c[1], own.c[2]}};
}
ULONG RgbBits(ULONG code, ULONG swz) {  // source in bits 0-1, components in 2-4, 5-7, 8-10
  const RgbSel s = Rgb(code, swz);
  return s.source | s.c[0] << 2 | s.c[1] << 5 | s.c[2] << 8;
}
ULONG AlphaBits(ULONG code, ULONG comp) {  // source in bits 0-1, component in 2-4
  if (code & 0x80) return (code & 3) | (comp & 7) << 2;
  // Code 9 reads the row {0, 3} and gives 12: source 0 with component 3 shifted up by two. Codes
  // past the table use the record's own component.
  if (code < 19) return kAlphaTable[code][0] | ULONG{kAlphaTable[code][1]} << 2;
  return (code & 3) | (comp & 7) << 2;
}

// Keeps a seven-bit register index and moves the mark in bit 14 down to bit 7, so 0x4003 becomes
// 0x83.
ULONG Reg7(ULONG v) { return (v & 0x7F) | ((v >> 14) & 1) << 7; }

// The low two bits of the first word tell the instruction kinds apart: 3 here, 2 in EncodeFlow3,
// and 1 or 0 in EncodeAlu3.
void EncodeTex3(const BcFpTex& t, ULONG* w) {
  w[0] = 3 | (t.waitMark & 1u) << 2 | (t.ctrlB & 7u) << 3 | (t.ctrlC & 1u) << 6 | (t.ctrlF & 1u) << 7 |
         (t.ctrlH & 1u) << 10 | (t.rgbWriteMask & 7u) << 11 | (t.alphaWriteMask & 1u) << 14 | (t.ctrlE & 1u) << 22 |
         (t.ctrlD & 7u) << 25;
  w[1] = (t.unit & 0xFu) << 16 | (t.opcode & 7u) << 22 | (t.acquireMark & 1u) << 25 | (t.texFlagB & 1u) << 26 |
         (t.texFlagA & 1u) << 27;
  w[2] = Reg7(t.src) | ULONG{t.swzB} << 8 | Reg7(t.dst) << 16 | ULONG{t.swzA} << 24;
  w[3] = Reg7(t.regC) | ULONG{t.swzC} << 8 | Reg7(t.regD) << 16 | ULONG{t.swzD} << 24;
  w[4] = w[5] = 0;
}

ULONG Sources3(ULONG a, ULONG b, ULONG c, ULONG extra) {
  // D3 yields ten bits per source. The third is written in two pieces that together fill bits
  // 20-29, which leaves the top two bits for extra.
  const ULONG dc = D3(c);
  return D3(a) | D3(b) << 10 | (dc & 0xFF) << 20 | (dc >> 8) << 28 | (extra & 3) << 30;
}

// Bit 0 separates kBcFpAlu from kBcFpAluOpen, so vBcAdjustFpGen3 has to settle the record types
// before this runs.
void EncodeAlu3(const BcFpAlu& a, ULONG* w) {
  w[0] = (a.type == kBcFpAlu ? 1u : 0u) | (a.waitMark & 1u) << 2 | (a.ctrlB & 7u) << 3 | (a.ctrlC & 1u) << 6 |
         (a.ctrlF & 1u) << 7 | (a.ctrlG & 1u) << 8 | (a.rgbFlag & 1u) << 9 | (a.rgbWriteMask & 7u) << 11 |
         (a.alphaWriteMask & 1u) << 14 | (a.rgbOutMask & 7u) << 15 | (a.alphaOutMask & 1u) << 18 |
         (a.rgbClamp & 1u) << 19 | (a.alphaClamp & 1u) << 20 | (a.aluFlagA & 1u) << 21 | (a.ctrlE & 1u) << 22 |
         (a.aluFlagB & 3u) << 23 | (a.ctrlD & 7u) << 25;
  w[1] = Sources3(a.rgbSrcA, a.rgbSrcB, a.rgbSrcC, a.rgbExtra);
  w[2] = Sources3(a.alphaSrcA, a.alphaSrcB, a.alphaSrcC, a.alphaExtra);
  w[3] = RgbBits(a.rgbSelA, a.rgbSwzA) | (a.rgbModA & 3u) << 11 | RgbBits(a.rgbSelB, a.rgbSwzB) << 13 |
         (a.rgbModB & 3u) << 24 | (a.rgbOutMod & 7u) << 26 | (a.rgbTarget & 3u) << 29 | (a.aluFlagC & 1u) << 31;
  w[4] = (a.alphaOpcode & 0xFu) | Reg7(a.alphaDst) << 4 | AlphaBits(a.alphaSelA, a.alphaCompA) << 12 |
         (a.alphaModA & 3u) << 17 | AlphaBits(a.alphaSelB, a.alphaCompB) << 19 | (a.alphaModB & 3u) << 24 |
         (a.alphaOutMod & 7u) << 26 | (a.alphaTarget & 3u) << 29 | (a.alphaFlag & 1u) << 31;
  // Words 3 and 4 are full with the first two operands, so the third operand of both the RGB and
  // the alpha half goes here.
  w[5] = (a.rgbOpcode & 0xFu) | Reg7(a.rgbDst) << 4 | RgbBits(a.rgbSelC, a.rgbSwzC) << 12 | (a.rgbModC & 3u) << 23 |
         AlphaBits(a.alphaSelC, a.alphaCompC) << 25 | (a.alphaModC & 3u) << 30;
}

void EncodeFlow3(const BcFpFlow& f, ULONG* w) {
  w[0] = 2 | (f.waitMark & 1u) << 2 | (f.ctrlB & 7u) << 3 | (f.ctrlC & 1u) << 6 | (f.ctrlH & 1u) << 10;
  w[1] = 0;
  w[2] = (f.flowA & 7u) | (f.flowB & 1u) << 4 | (f.flowC & 1u) << 5 | (f.flowD & 3u) << 6 | ULONG{f.flowE} << 8 |
         (f.flowF & 0x1Fu) << 16 | (f.flowG & 3u) << 24 | (f.flowH & 3u) << 26 | (f.flowI & 1u) << 28;
  w[3] = (f.flowJ & 0x1Fu) | (f.flowK & 0x1Fu) << 8 | (f.address & 0x1FFu) << 16 | (f.flowL & 1u) << 31;
  w[4] = w[5] = 0;
}

bool IsAlu(ULONG type) { return type == kBcFpAlu || type == kBcFpAluOpen; }

}  // namespace

// Returns at once if the header is marked analysed, so counts supplied by the caller stand as they
// are. After changing the records of an analysed program, clear that mark or the old counts are
// used.
void vBcAnalyseFp(BcFpInstr* p) {
  BcFpHeader& h = p[0].header;
  if (h.analysed) return;
  ULONG rs = 0, tex = 0, alu = 0, flow = 0, nodes = 0, breaks = 0, temps = 0, consts = 0, rgbFlags = 0;
  ULONG units[16] = {};
  // Starts true so that the first texture record opens a node.
  bool afterAlu = true;
  ULONG lastType = 0;
  for (ULONG k = 1; k <= Count(p); ++k) {
    const ULONG type = p[k].type;
    if (type == kBcFpRs) {
      const BcFpInterp& r = p[k].rs;
      ++rs;
      if (r.colorEnable) RaiseTemp(temps, r.colorDest);
      if (r.texEnable) RaiseTemp(temps, r.texDest);
    } else if (type == kBcFpTex) {
      const BcFpTex& t = p[k].tex;
      // These node rules must match those in ulBcEncodeFpGen12: a texture record after ALU work,
      // or one with nodeBreak, starts a new node. A break also means the previous node had no ALU
      // work and will need a filler instruction, which is why breaks is added to aluTotal.
      if (afterAlu) {
        ++nodes;
      } else if (t.nodeBreak) {
        ++nodes;
        ++breaks;
      }
      ++tex;
      const ULONG op = t.opcode;
      if (op == 2) RaiseTemp(temps, t.src);
      if (op == 6) {
        RaiseTemp(temps, t.regC);
        RaiseTemp(temps, t.regD);
      }
      if (op == 1 || (op >= 3 && op <= 7)) {
        RaiseTemp(temps, t.src);
        RaiseTemp(temps, t.dst);
        // Stops at 255 because the header keeps each counter in a byte.
        if (t.unit < 16 && units[t.unit] < 255) ++units[t.unit];
      }
      afterAlu = false;
    } else if (IsAlu(type)) {
      const BcFpAlu& a = p[k].alu;
      if (nodes == 0) nodes = 1;
      if (a.rgbWriteMask) RaiseTemp(temps, a.rgbDst);
      if (a.alphaWriteMask) RaiseTemp(temps, a.alphaDst);
      for (ULONG s : {a.rgbSrcA, a.rgbSrcB, a.rgbSrcC, a.alphaSrcA, a.alphaSrcB, a.alphaSrcC}) {
        // Bit 15 marks a constant, so 0x8005 raises the constant maximum to 5 and leaves the
        // temporaries alone.
        if (s & 0x8000) {
          consts = std::max<ULONG>(consts, s & 0x7FFF);
        } else {
          RaiseTemp(temps, s);
        }
      }
      if (a.rgbFlag) ++rgbFlags;
      ++alu;
      afterAlu = true;
    } else if (type == kBcFpFlow) {
      ++flow;
    }
    lastType = type;
  }
  if (rs == 0) rs = 1;
  // A program without texture or ALU records still gets one node holding one filler instruction.
  if (nodes == 0) {
    nodes = 1;
    alu = std::max<ULONG>(alu, 1);
  }
  // Both encoders add an ALU instruction after a final texture record. Two texture records, the
  // second with nodeBreak, give 2 nodes, 1 break and an aluTotal of 2: one filler for each node.
  if (lastType == kBcFpTex) ++alu;
  h.rsCount = static_cast<USHORT>(rs);
  h.texCount = static_cast<USHORT>(tex);
  h.aluCount = static_cast<USHORT>(alu);
  h.aluTotal = static_cast<USHORT>(alu + breaks);
  h.flowCount = static_cast<USHORT>(flow);
  h.slotCount = static_cast<USHORT>(std::max({rgbFlags + alu + breaks, tex, flow, rs}));
  h.nodeCount = static_cast<USHORT>(nodes);
  h.tempCount = static_cast<USHORT>(temps);
  h.constCount = static_cast<USHORT>(consts);
  for (ULONG u = 0; u < 16; ++u) h.unitCounters[u] = static_cast<BYTE>(units[u]);
  h.killFlag = 0;
  h.analysed = 1;
}

// The checks run before any shader word is written and need the analysed counts. The records are
// then walked once, and CloseNode is called at each node boundary.
ULONG ulBcEncodeFpGen12(BcFpInstr* p, ULONG* rsWords, BcFpCode* c) {
  vBcAnalyseFp(p);
  const BcFpHeader& h = p[0].header;
  if (ULONG st = CheckGen12(h)) return st;
  if (ULONG st = RasterWords(p, rsWords, false)) return st;
  c->usConfig = (h.nodeCount - 1u) & 7;
  c->usTemps = h.tempCount & 0x3F;
  // CloseNode only ORs into aluHighAddress and usFlags, so old bits would survive without this.
  // Node words that are not used stay zero.
  c->usWord3 = c->usWord4 = c->usWord5 = c->nodeWord3 = c->aluHighAddress = 0;
  c->usFlags = 0;
  Node n;
  const ULONG last = Count(p);
  for (ULONG k = FirstAfterRs(p); k <= last; ++k) {
    const ULONG type = p[k].type;
    if (type == kBcFpTex) {
      const BcFpTex& t = p[k].tex;
      // The open test keeps the first texture record from closing a node that hasn't begun.
      if (n.open && (n.lastWasAlu || t.nodeBreak)) {
        if (ULONG st = CloseNode(c, h, n)) return st;
      }
      n.open = true;
      // A texture record with opcode 0 still opens a node or ends the one before, but takes no
      // texture word.
      if (t.opcode != 0) {
        const ULONG at = n.texStart + n.tex;
        if (at >= kBcFpTexWords) return kBcFpTooManyTex;
        // Register indices are six bits wide here; the sixth bit of src and dst goes to bits 19
        // and 20.
        c->g12.tex[at] = (t.src & 0x1Fu) | (t.dst & 0x1Fu) << 6 | (t.unit & 0xFu) << 11 | (t.opcode & 7u) << 15 |
                         ((t.src >> 5) & 1u) << 19 | ((t.dst >> 5) & 1u) << 20;
        ++n.tex;
        n.texWritten = true;
        c->usConfig |= 8;
      }
      n.lastWasAlu = false;
    } else if (IsAlu(type)) {
      const BcFpAlu& a = p[k].alu;
      n.open = true;
      if (ULONG st = WriteAlu(c, n.aluStart + n.alu, &a)) return st;
      ++n.alu;
      n.out |= a.rgbOutMask | a.alphaOutMask;
      n.alpha |= a.alphaFlag;
      n.lastWasAlu = true;
    }
  }
  // The last node has no following record to close it. An empty program also comes here, to get
  // its one filler node.
  if (n.open || n.index == 0) return CloseNode(c, h, n);
  return kBcOk;
}

// Only level 1 does anything. The low four bits of adjustState record the level reached, so a
// second call leaves the records alone.
void vBcAdjustFpGen3(BcFpInstr* p, ULONG level) {
  BcFpHeader& h = p[0].header;
  if (level != 1 || (h.adjustState & 0xF) >= level) return;
  const ULONG first = FirstAfterRs(p), last = Count(p);
  // u tells that some record already carries wait or acquire marks, t that some texture record
  // already has a write mask. Either one turns off the matching defaults below, for the whole
  // program and not per record.
  bool u = false, t = false;
  for (ULONG k = first; k <= last; ++k) {
    const ULONG type = p[k].type;
    if (type == kBcFpTex) {
      const BcFpTex& x = p[k].tex;
      u |= x.waitMark || x.acquireMark;
      t |= x.opcode && (x.rgbWriteMask || x.alphaWriteMask);
    } else if (IsAlu(type)) {
      u |= p[k].alu.waitMark != 0;
    } else if (type == kBcFpFlow) {
      u |= p[k].flow.waitMark != 0;
    }
  }
  LONG sum = 0;
  for (ULONG k = first; k <= last && !h.killFlag; ++k) {
    if (p[k].type != kBcFpFlow) continue;
    const BcFpFlow& f = p[k].flow;
    const ULONG index = k - first;
    // The flag is set at once for flowA or flowD, and for a record with flowE or flowC whose
    // address lies before its own index or that has flowL. Addresses count from the first record
    // after the interpolators.
    if (f.flowA || f.flowD || ((f.flowE || f.flowC) && (f.address < index || f.flowL))) {
      h.killFlag = 1;
      break;
    }
    ULONG c = f.flowG, b = f.flowH;
    // Reduces the two fields to the one that counts. With neither flowE nor flowC, a flowG of 2
    // makes both 2 and adds one to the sum; a fifth such record, with nothing taken off between,
    // passes 4 and sets killFlag.
    if (!f.flowE && !f.flowC) {
      b = c;
    } else if (f.flowE == 255 && f.flowC == 1) {
      c = b;
    }
    if (c != 0 && c != 1) b = c;
    if (!(c == 0 && b != 2)) {
      if (b == 2) {
        ++sum;
      } else if (b == 1) {
        sum -= f.flowF;
      }
    }
    if (sum > 4) h.killFlag = 1;
  }
  if (h.killFlag && h.tempCount == 0) h.tempCount = 1;
  // lastAlu is an index from the first record after the interpolators and defaults to the final
  // record. It must be set before the loop below, which compares with it. The test on last keeps
  // an empty program from wrapping.
  if (!h.flowCount && !h.lastAlu && last >= first) h.lastAlu = static_cast<USHORT>(last - first);
  BcFpTex* prevTex = nullptr;
  for (ULONG k = first; k <= last; ++k) {
    const ULONG type = p[k].type;
    const ULONG index = k - first;
    if (type == kBcFpTex) {
      BcFpTex& x = p[k].tex;
      if (!t) {
        x.rgbWriteMask = 7;
        x.alphaWriteMask = 1;
        // 0xE4 selects components 0, 1, 2, 3 in order, two bits each. Each replicate bit from 1 to
        // 3 then copies component 0's selection over that component: replicate 2 turns 0xE4 into
        // 0xE0.
        x.swzA = x.swzB = 0xE4;
        const ULONG low = x.swzB & 3;
        for (ULONG bit = 1; bit <= 3; ++bit) {
          if (x.replicate & (1u << bit)) x.swzB = static_cast<BYTE>((x.swzB & ~(3u << 2 * bit)) | low << 2 * bit);
        }
      }
      // A nodeBreak makes this record wait for the texture record directly before it, which takes
      // the acquire mark.
      if (!u && x.nodeBreak && prevTex) {
        prevTex->acquireMark = prevTex->waitMark = 1;
        x.waitMark = 1;
      }
      prevTex = &x;
      continue;
    }
    if (IsAlu(type)) {
      BcFpAlu& a = p[k].alu;
      // An ALU record that outputs nothing becomes the open type, except the one at lastAlu, which
      // keeps its type even without output.
      if (!a.rgbOutMask && !a.alphaOutMask && !a.alphaFlag && index != h.lastAlu) a.type = kBcFpAluOpen;
    }
    // prevTex is set only when the record directly before is a texture record, so just the first
    // ALU or flow record after a run of them waits.
    if (!u && prevTex && (IsAlu(type) || type == kBcFpFlow)) {
      prevTex->acquireMark = prevTex->waitMark = 1;
      if (IsAlu(type)) {
        p[k].alu.waitMark = 1;
      } else {
        p[k].flow.waitMark = 1;
      }
    }
    prevTex = nullptr;
  }
  if (!u) {
    // The final ALU record waits as well, even if no texture record comes just before it.
    const ULONG k = first + h.lastAlu;
    if (k <= last && p[k].type == kBcFpAlu) p[k].alu.waitMark = 1;
  }
  h.adjustState = static_cast<BYTE>(1 | (u || t || h.flowCount ? 0x10 : 0));
}

// The order matters: the adjustment needs the analysed flowCount, and it may change tempCount,
// lastAlu and killFlag, which are read for the closing words.
ULONG ulBcEncodeFpGen3(BcFpInstr* p, ULONG* rsWords, BcFpCode* c) {
  vBcAnalyseFp(p);
  BcFpHeader& h = p[0].header;
  if (ULONG st = CheckGen3(h)) return st;
  if ((h.adjustState & 0xF) < 1) vBcAdjustFpGen3(p, 1);
  if (ULONG st = RasterWords(p, rsWords, true)) return st;
  const ULONG first = FirstAfterRs(p), last = Count(p);
  ULONG e = 0, lastType = 0;
  bool alphaFlag = false;
  for (ULONG k = first; k <= last; ++k, ++e) {
    ULONG* w = c->g3 + 6 * e;
    const ULONG type = p[k].type;
    if (type == kBcFpTex) {
      EncodeTex3(p[k].tex, w);
    } else if (IsAlu(type)) {
      EncodeAlu3(p[k].alu, w);
      alphaFlag |= type == kBcFpAlu && p[k].alu.alphaFlag;
    } else if (type == kBcFpFlow) {
      EncodeFlow3(p[k].flow, w);
    } else {
      // Other record types still take up an instruction, so the indices in lastAlu and the flow
      // addresses keep matching the records.
      std::memset(w, 0, 6 * sizeof(ULONG));
    }
    lastType = type;
  }
  // An empty program, or one that ends in a texture record, gets a closing ALU instruction. The
  // value 5 is the ALU type in bit 0 plus the wait mark in bit 2.
  if (e == 0 || lastType == kBcFpTex) {
    if (e >= kBcFpGen3Instructions) return kBcFpTooLong;
    ULONG* w = c->g3 + 6 * e;
    std::memset(w, 0, 6 * sizeof(ULONG));
    w[0] = 5;
    // If lastAlu named the final record, it moves on to the added instruction: three texture
    // records have lastAlu 2, and the new one is 3.
    if (e != 0 && e == h.lastAlu + 1u) h.lastAlu = static_cast<USHORT>(e);
    ++e;
  }
  // e is at least 1 by now, so the index of the last instruction can't wrap.
  c->usWord5 = ((e - 1) & 0x1FF) << 16;
  // The mask cuts lastAlu to nine bits, 16 to 24, the same place and width as the last index in
  // usWord5.
  c->usWord4 = ((ULONG{h.lastAlu} << 16) & 0x1FFFFFF) | (h.pixelBase & 0x1FFu);
  c->usWord3 = ULONG{h.killFlag & 1u} << 31;
  c->usTemps = h.tempCount & 0x7F;
  c->usConfig = h.outFlag & 1u;
  c->usFlags = alphaFlag ? 1 : 0;
  // These two words are filled only for generations 1-2; clearing them keeps values from an
  // earlier use of the structure out.
  c->nodeWord3 = c->aluHighAddress = 0;
  return kBcOk;
}

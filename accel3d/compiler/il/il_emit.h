// Small emitters shared by the translation routines: instructions go to a list (operand
// translation) or are appended to a block (per-graph set-ups).
#pragma once

#include <cstdint>

#include "chip_info.h"
#include "compile_context.h"
#include "il_translate.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ir_list.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

constexpr uint32_t kIrMov = 48, kIrAdd = 17, kIrMul = 18, kIrMad = 19, kIrIadd = 199, kIrIshr = 248, kIrIshl = 249,
                   kIrImul = 250, kIrConstLoad = 274, kIrRead = 101, kIrReadWord = 371, kIrAndBits = 195,
                   kIrCmovLogical = 256;
constexpr uint32_t kMaskX = 0x01010100u;

inline uint32_t Splat(uint32_t c) { return 0x01010101u * (c & 3); }
inline uint32_t OnlyLane(uint32_t c) { return 0x01010101u & ~(0xFFu << (8 * (c & 3))); }

// An index value: a register lane (plus an immediate offset) or a literal.
struct IlIndexTerm {
  VirtualReg* reg = nullptr;
  uint32_t sel = 0;
  int32_t offset = 0;
  int32_t literal = 0;
};

struct IlEmit {
  ShaderGraph* g;
  InstrList* list;
  IrBlock* block;

  CompileContext& C() const { return *g->context; }
  IrInst* Put(IrInst* i) const {
    if (block) g->AppendInstrToBlock(i, block);
    else list->Append(i);
    return i;
  }
  IrInst* Mov(VirtualReg* d, uint32_t mask, VirtualReg* s, uint32_t sel) const {
    return Put(IrInst::CreateDestSrc(kIrMov, d, mask, s, sel, C()));
  }
  IrInst* MovInt(VirtualReg* d, uint32_t mask, int32_t v) const {
    IrInst* i = IrInst::CreateDestSrc(kIrMov, d, mask, nullptr, kSelIdentity, C());
    SetInt(i, 1, v);
    return Put(i);
  }
  IrInst* Op2(uint32_t op, VirtualReg* d, uint32_t mask, VirtualReg* a, uint32_t sa, VirtualReg* b,
              uint32_t sb) const {
    return Put(IrInst::CreateDestSrc2(op, d, mask, a, sa, b, sb, C()));
  }
  IrInst* Op2Int(uint32_t op, VirtualReg* d, uint32_t mask, VirtualReg* a, uint32_t sa, int32_t v) const {
    IrInst* i = IrInst::CreateDestSrc2(op, d, mask, a, sa, nullptr, kSelXXXX, C());
    SetInt(i, 2, v);
    return Put(i);
  }
  // Option 170: a byte address that is not a multiple of 4 gives the element address -16, which no
  // access reaches, in place of the truncated one.
  void MisalignedToInvalid(VirtualReg* element, VirtualReg* bytes, VirtualReg* low) const {
    Op2Int(kIrAndBits, low, kMaskX, bytes, kSelXXXX, 3);
    IrInst* i = IrInst::CreateDestSrc3(kIrCmovLogical, element, kMaskX, low, kSelXXXX, element, kSelXXXX, nullptr,
                                       kSelXXXX, C());
    SetInt(i, 3, -16);
    Put(i);
  }
  void SetInt(IrInst* i, uint32_t slot, int32_t v) const {
    const uint32_t values[4] = {uint32_t(v), uint32_t(v), uint32_t(v), uint32_t(v)};
    i->SetSourceLiteralInt(g, slot, values);
  }
  void SetFloat(IrInst* i, uint32_t slot, uint32_t bits) const {
    const uint32_t values[4] = {bits, bits, bits, bits};
    i->SetSourceLiteralBits(g, slot, values);
  }
  // The constant-buffer load of element e of slot into a fresh register.
  VirtualReg* LoadParam(uint32_t slot, uint32_t element) const {
    VirtualReg* r = g->TakeFresh();
    Op2Int(kIrConstLoad, r, kMaskAll, g->Reg(66, int32_t(slot)), kSelIdentity, int32_t(element));
    return r;
  }
  // d ← d + term (iadd); a literal term of 0 adds nothing.
  void AddTerm(VirtualReg* d, uint32_t mask, const IlIndexTerm& t) const {
    if (t.reg) Op2(kIrIadd, d, mask, d, kSelXXXX, t.reg, t.sel);
    else if (t.literal) Op2Int(kIrIadd, d, mask, d, kSelXXXX, t.literal);
  }
  // The term shifted left by s bits, its offset added first; registers go through a fresh one.
  IlIndexTerm Scaled(const IlIndexTerm& t, uint32_t s) const {
    if (!t.reg) return IlIndexTerm{nullptr, 0, 0, t.literal << s};
    VirtualReg* r = g->TakeFresh();
    VirtualReg* from = t.reg;
    uint32_t sel = t.sel;
    if (t.offset) {
      Op2Int(kIrIadd, r, kMaskX, from, sel, t.offset);
      from = r;
      sel = kSelXXXX;
    }
    if (s) Op2Int(kIrIshl, r, kMaskX, from, sel, int32_t(s));
    else if (from != r) Mov(r, kMaskX, from, sel);
    return IlIndexTerm{r, kSelXXXX, 0, 0};
  }
  // v.x ← the term (mov, iadd with its offset, or a literal move).
  void SetTerm(VirtualReg* v, const IlIndexTerm& t) const {
    if (!t.reg) MovInt(v, kMaskX, t.literal);
    else if (t.offset) Op2Int(kIrIadd, v, kMaskX, t.reg, t.sel, t.offset);
    else Mov(v, kMaskX, t.reg, t.sel);
  }
};

// Index part k of a parsed operand: an index operand (relative addressing 2) or its literal number.
IlIndexTerm IlIndexPart(ShaderGraph* g, const IlOperandParts* parts, uint32_t k);
// The block that per-graph set-ups go to: the entry block's successor, else the entry block.
IrBlock* IlSetupBlock(ShaderGraph* g);

// Special pixel inputs: the first generation's fix-ups of the inputs that arrive in other components,
// as absolute values or as sign bits, and the window-position correction that every generation runs.
#include "chip_gen.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr int32_t kRegPrimc = 38, kRegPrimt = 39, kRegPivo = 40, kRegIns = 27, kRegSprite = 30, kRegAv = 20;
constexpr int32_t kRegEm = 10;
constexpr uint32_t kOpMove = 48, kOpAdd = 17, kOpAnd = 195, kOpFixedDefAdjust = 179;
constexpr uint32_t kMaskXY = 0x01010000u;
constexpr uint32_t kMaskY = 0x01010001u;
constexpr uint32_t kPosFlagOffset = 0x10, kPosFlagNegY = 0x20, kPosFlagHalf = 0x40;

bool IsLive(const IrInst* i) { return i && i->TestFlag(kInstLinked); }

VirtualReg* Declared(ShaderGraph* g, int32_t type) { return g->regTable ? g->regTable->Find(type, 0, 0) : nullptr; }

IrInst* DefOf(const VirtualReg* r) {
  if (!r || !r->defs || r->defs->size == 0) return nullptr;
  return reinterpret_cast<IrInst*>(r->defs->data[0]);
}

void Append(ShaderGraph* g, IrInst* inst) {
  g->BindInstrRegisters(inst);
  g->entryBlock->AppendInstr(inst);
}

void SetAllChannels(IrInst* decl, uint8_t kind, uint8_t usage) {
  for (uint32_t c = 0; c < 4; ++c) decl->SetChannelWordFull(c, kind, usage, 0);
}

}  // namespace

IrInst* ChipInfoGen1::FindUsageDeclaration(uint32_t usage, ShaderGraph* g, uint8_t* flags) {
  for (uint32_t c = 0; c < 4; ++c) flags[c] = 1;
  if (!g || !g->entryBlock || !g->entryBlock->startMarker) return nullptr;
  IrBlock* b = g->entryBlock;
  for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst()) {
    if (!IsLive(i) || !i->DescHas(kFb2, 0x10)) continue;
    bool found = false;
    for (uint32_t c = 0; c < 4; ++c) {
      if (!i->DestWritesComponent(c) || i->ChannelThirdByte(c) != usage || i->ChannelTopByte(c) == 0) continue;
      flags[c] = 0;
      found = true;
    }
    if (found) return i;
  }
  return nullptr;
}

void ChipInfoGen1::RedirectRegisterUses(VirtualReg* old, VirtualReg* reg, ShaderGraph*, CompileContext& c) {
  if (!old || !reg || !old->uses) return;
  for (uint32_t u = 0; u < old->uses->size; ++u) {
    auto* inst = reinterpret_cast<IrInst*>(old->uses->data[u]);
    if (!IsLive(inst)) continue;
    // Every operand counts, those held outside the inline slots included.
    for (uint32_t s = 1; s <= inst->SourceCount(); ++s) {
      if (inst->OperandReg(s) != old) continue;
      inst->BindOperandReg(s, reg);
      reg->AddUse(s, inst, c);
    }
  }
  old->uses->size = 0;
}

void ChipInfoGen1::SetUseSelectors(VirtualReg* old, VirtualReg* reg, uint32_t selector, ShaderGraph* g,
                                   CompileContext& c) {
  if (!reg) return;
  if (old != reg) RedirectRegisterUses(old, reg, g, c);
  if (!reg->uses) return;
  for (uint32_t u = 0; u < reg->uses->size; ++u) {
    auto* inst = reinterpret_cast<IrInst*>(reg->uses->data[u]);
    if (!IsLive(inst)) continue;
    for (uint32_t s = 1; s <= inst->SourceCount(); ++s)
      if (inst->OperandReg(s) == reg) inst->EnsureOperand(s)->SetSelector(selector);
  }
}

void ChipInfoGen1::FixUpWindowPosition(ShaderGraph* g, CompileContext& c) {
  VirtualReg* pos = Declared(g, kRegPrimc);
  IrInst* decl = DefOf(pos);
  if (!pos) {
    uint8_t flags[4];
    decl = FindUsageDeclaration(0, g, flags);
    pos = decl ? decl->OperandReg(0) : nullptr;
  }
  if (!decl || !pos) return;
  const uint32_t fix = g->programWords.positionFixFlags & (kPosFlagOffset | kPosFlagNegY | kPosFlagHalf);
  if (!fix) return;
  VirtualReg* t = g->TakeFresh();
  RedirectRegisterUses(pos, t, g, c);
  Append(g, IrInst::CreateDestSrc(kOpMove, t, kMaskAll, pos, kSelIdentity, c));
  if (fix & kPosFlagOffset) {
    IrInst* add = IrInst::CreateDestSrc2(kOpAdd, t, kMaskXY, t, kSelIdentity, nullptr, kSelIdentity, c);
    const uint32_t refs[4] = {11, 12, 11, 12};
    add->SetSourceLiteralRef(g, 2, refs);
    Append(g, add);
  }
  if (fix & kPosFlagNegY) {
    IrInst* neg = IrInst::CreateDestSrc(kOpMove, t, kMaskY, t, kSelYYYY, c);
    neg->EnsureOperand(1)->SetFlags(kModNegate, true);
    Append(g, neg);
  }
  if (fix & kPosFlagHalf) {
    IrInst* half = IrInst::CreateDestSrc2(kOpAdd, t, kMaskXY, t, kSelIdentity, nullptr, kSelIdentity, c);
    const uint32_t bits[4] = {0x3F000000u, 0x3F000000u, 0x3F000000u, 0x3F000000u};
    half->SetSourceLiteralBits(g, 2, bits);
    half->EnsureOperand(2)->SetFlags(kModNegate, true);
    Append(g, half);
  }
}

void ChipInfoGen1::FixUpPixelInputs(ShaderGraph* g) {
  if (!g || !g->entryBlock || !context) return;
  CompileContext& c = *context;
  VirtualReg* primt = Declared(g, kRegPrimt);
  if (IrInst* d = DefOf(primt)) {
    SetAllChannels(d, 3, 19);
    VirtualReg* p = g->TakeFresh();
    RedirectRegisterUses(primt, p, g, c);
    IrInst* mov = IrInst::CreateDestSrc(kOpMove, p, kMaskXY, primt, 0x03030302u, c);  // .zwww
    mov->EnsureOperand(1)->SetFlags(kModAbsolute, true);
    Append(g, mov);
  } else {
    primt = nullptr;
  }
  VirtualReg* pivo = Declared(g, kRegPivo);
  if (IrInst* d = DefOf(pivo)) {
    SetAllChannels(d, 3, 20);
    VirtualReg* v = g->TakeFresh();
    RedirectRegisterUses(pivo, v, g, c);
    // The face bits come from the position-and-face register when that one is declared.
    VirtualReg* s = primt ? primt : pivo;
    IrInst* sign = IrInst::CreateDestSrc2(kOpAnd, v, kMaskXY, s, 0x02020201u, nullptr, kSelIdentity, c);  // .yzzz
    const uint32_t signBit[4] = {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u};
    sign->SetSourceLiteralInt(g, 2, signBit);
    Append(g, sign);
  }
  if (CompileInputBit(0, c)) {
    if (CompileInputBit(1, c) && g->fixedRegList) {
      for (uint32_t k = 0; k < g->fixedRegList->size; ++k) {
        auto* f = reinterpret_cast<IrInst*>(g->fixedRegList->data[k]);
        if (!IsLive(f) || f->OperandRegType(0) != kRegEm || f->OperandRegNumber(0) != 0 || !f->block) continue;
        VirtualReg* r = f->OperandReg(1);
        IrInst* adjust = IrInst::CreateDestSrc(kOpFixedDefAdjust, r, kMaskAll, r, kSelIdentity, c);
        g->BindInstrRegisters(adjust);
        f->block->InsertInstrBefore(f, adjust);
      }
    }
    VirtualReg* ins = Declared(g, kRegIns);
    if (IrInst* d = DefOf(ins)) {
      d->SetChannelWordFull(0, 3, 4, 0);
      SetUseSelectors(ins, ins, kSelXXXX, g, c);
    }
  }
  VirtualReg* sprite = Declared(g, kRegSprite);
  if (IrInst* d = DefOf(sprite)) {
    d->SetChannelWordFull(3, 3, 9, 0);
    SetUseSelectors(sprite, sprite, kSelWWWW, g, c);
  }
  if (IrInst* d = DefOf(Declared(g, kRegAv))) SetAllChannels(d, 3, 21);
  FixUpWindowPosition(g, c);
}

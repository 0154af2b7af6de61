// Special pixel inputs: the first generation's fix-ups of the inputs that arrive in other components,
// as absolute values or as sign bits, and the window-position correction that every generation runs.
#include "chip_gen.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

constexpr int32_t kRegPrimc = 38, kRegPrimt = 39, kRegPivo = 40, kRegIns = 27, kRegSprite = 30, kRegAv = 20;
constexpr int32_t kRegEm = 10;
constexpr uint32_t kOpMove = 48, kOpAdd = 17, kOpAnd = 195, kOpFixedDefAdjust = 179;
// In a write mask a zero byte means the component is written and a one means it is left alone,
// lowest byte first, so 0x01010000 writes x and y.
constexpr uint32_t kMaskXY = 0x01010000u;
constexpr uint32_t kMaskY = 0x01010001u;
constexpr uint32_t kPosFlagOffset = 0x10, kPosFlagNegY = 0x20, kPosFlagHalf = 0x40;

bool IsLive(const IrInst* i) { return i && i->TestFlag(kInstLinked); }

VirtualReg* Declared(ShaderGraph* g, int32_t type) { return g->regTable ? g->regTable->Find(type, 0, 0) : nullptr; }

// The position fix-ups the IL declared, which the translator leaves in the declaration's qualifier word.
uint32_t PositionFixFlags(const IrInst* decl) {
  return decl->spareBytes[0] & (kPosFlagOffset | kPosFlagNegY | kPosFlagHalf);
}

void Append(ShaderGraph* g, IrInst* inst) {
  g->BindInstrRegisters(inst);
  g->entryBlock->AppendInstr(inst);
}

void SetAllChannels(IrInst* decl, uint8_t kind, uint8_t usage) {
  for (uint32_t c = 0; c < 4; ++c) decl->SetChannelWordFull(c, kind, usage, 0);
}

}  // namespace

// On return flags holds 0 for the components of the found declaration that carry the usage and 1
// for the rest, the same sense as a write mask. The first live declaration that matches wins; with
// no match the flags stay 1 and the result is null.
IrInst* ChipInfoGen1::FindUsageDeclaration(uint32_t usage, ShaderGraph* g, uint8_t* flags) {
  for (uint32_t c = 0; c < 4; ++c) flags[c] = 1;
  if (!g || !g->entryBlock || !g->entryBlock->startMarker) return nullptr;
  IrBlock* b = g->entryBlock;
  for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst()) {
    if (!IsLive(i) || !i->DescHas(kFb2, 0x10)) continue;
    bool found = false;
    for (uint32_t c = 0; c < 4; ++c) {
      // A channel with a zero top byte counts as undeclared; SplitDeclaredComponents gives that
      // form to the channels it moves away.
      if (!i->DestWritesComponent(c) || i->ChannelThirdByte(c) != usage || i->ChannelTopByte(c) == 0) continue;
      flags[c] = 0;
      found = true;
    }
    if (found) return i;
  }
  return nullptr;
}

// Rebinds source operands and leaves operand 0, the definition, on the old register. The two
// registers must differ, because the old use list is emptied at the end; SetUseSelectors makes
// that check before calling. Code that afterwards adds a read of the old register must do so after
// this call, or that read would be redirected too.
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
    // The selector replaces whatever swizzle the operand had; it is not composed with it.
    for (uint32_t s = 1; s <= inst->SourceCount(); ++s)
      if (inst->OperandReg(s) == reg) inst->EnsureOperand(s)->SetSelector(selector);
  }
}

namespace {

// One flag bit per component that the selector's used bytes read.
uint32_t ComponentsRead(uint32_t selector) {
  // Selector 0x03030302 reads z once and w three times and gives 0xC. Bytes of 4 and above name no
  // component and add nothing.
  uint32_t read = 0;
  for (uint32_t k = 0; k < 4; ++k)
    if (uint32_t b = (selector >> (8 * k)) & 0xFFu; b < 4) read |= 1u << b;
  return read;
}

// The write mask of the components whose flag bit is set.
uint32_t MaskOfComponents(uint32_t bits) {
  // Bits 0x3 give 0x01010000, since a zero byte is what enables a write.
  uint32_t mask = 0;
  for (uint32_t k = 0; k < 4; ++k)
    if (!(bits & (1u << k))) mask |= 1u << (8 * k);
  return mask;
}

}  // namespace

// Moves the components whose mask byte is zero from the declared register to reg, where selector
// tells in which component each one now lives. With w moved and x and y kept, a read of w goes to
// reg, a read of xy stays as it is, and a read of xw goes to a merged temporary. One temporary
// serves all such mixed reads.
void ChipInfoGen1::SplitDeclaredComponents(IrInst* decl, VirtualReg* reg, uint32_t mask, uint32_t selector,
                                           ShaderGraph* g, CompileContext& c) {
  VirtualReg* declared = decl ? decl->OperandReg(0) : nullptr;
  if (!declared || !reg || !g || !g->entryBlock) return;
  uint32_t moved = 0, kept = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    if (((mask >> (8 * k)) & 0xFFu) != 0) continue;
    moved |= 1u << k;
    decl->SetChannelWordFull(k, 0, 6, 0);
  }
  for (uint32_t k = 0; k < 4; ++k)
    if (decl->ChannelTopByte(k) != 0) kept |= 1u << k;
  VirtualReg* merged = nullptr;
  // The walk runs backwards because RemoveUse shrinks the list under it, and the index is tested
  // again in case the list is now shorter than u.
  for (uint32_t u = declared->uses ? declared->uses->size : 0; u-- > 0;) {
    if (u >= declared->uses->size) continue;
    auto* inst = reinterpret_cast<IrInst*>(declared->uses->data[u]);
    if (!inst || inst->SourceCount() == 0) {
      declared->RemoveUse(inst);
      continue;
    }
    bool stillReads = false;
    for (uint32_t s = 1; s <= inst->SourceCount(); ++s) {
      if (inst->OperandReg(s) != declared) continue;
      const uint32_t sel = inst->GetOperandSwizzle(s);
      const uint32_t read = ComponentsRead(sel);
      if ((read & ~moved) == 0) {
        inst->BindOperandReg(s, reg);
        // The old swizzle picked components of the declared register, so it is mapped through
        // selector to find them in reg.
        inst->EnsureOperand(s)->SetSelector(Swizzle::Compose(selector, sel));
        reg->AddUse(s, inst, c);
      } else if ((read & ~kept) == 0) {
        stillReads = true;
      } else {
        // A use that needs both halves reads a temporary that the entry block fills from both.
        if (!merged) merged = g->TakeFresh();
        inst->BindOperandReg(s, merged);
        merged->AddUse(s, inst, c);
      }
    }
    if (!stillReads) declared->RemoveUse(inst);
  }
  if (!merged) return;
  IrBlock* entry = g->entryBlock;
  IrInst* after = entry->insertionPoint ? entry->insertionPoint : entry->startMarker;
  IrInst* fromKept =
      kept ? IrInst::CreateDestSrc(kOpMove, merged, MaskOfComponents(kept), declared, kSelIdentity, c) : nullptr;
  // The moves are built after the loop, so their own reads of the declared register are not
  // rewritten to the temporary they fill. Both go in right after the same instruction, which puts
  // the second one first; that is harmless because they write different components.
  IrInst* fromMoved = IrInst::CreateDestSrc(kOpMove, merged, mask, reg, selector, c);
  for (IrInst* m : {fromKept, fromMoved}) {
    if (!m) continue;  // nothing is kept: only the moved half fills the temporary
    g->BindInstrRegisters(m);
    entry->InsertInstrAfter(after, m);
  }
}

// The steps work in place on one temporary, so their order matters: offset, then negated y, then
// minus one half. With all three flags, y = 3 and an offset of -10 it runs 3, -7, 7, 6.5, while x
// takes the offset and the half but no negation.
void ChipInfoGen1::FixUpWindowPosition(ShaderGraph* g, CompileContext& c) {
  VirtualReg* pos = Declared(g, kRegPrimc);
  IrInst* decl = g->InputDeclarationOf(pos);
  // Without a register of the expected type, the declaration is looked up by usage 0 instead.
  if (!pos) {
    uint8_t flags[4];
    decl = FindUsageDeclaration(0, g, flags);
    pos = decl ? decl->OperandReg(0) : nullptr;
  }
  if (!decl || !pos) return;
  const uint32_t fix = PositionFixFlags(decl);
  if (!fix) return;
  VirtualReg* t = g->TakeFresh();
  // Uses are redirected before the copy is created; the other way round the copy would read the
  // temporary instead of the input.
  RedirectRegisterUses(pos, t, g, c);
  Append(g, IrInst::CreateDestSrc(kOpMove, t, kMaskAll, pos, kSelIdentity, c));
  if (fix & kPosFlagOffset) {
    // The second source starts out null and is filled by the literal call that follows.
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

// Each input that needs work gets its declaration channels rewritten, its readers moved to a fresh
// temporary or given a new selector, and the fix-up code appended to the entry block. An input
// that was not declared is skipped.
void ChipInfoGen1::FixUpPixelInputs(ShaderGraph* g) {
  if (!g || !g->entryBlock || !context) return;
  CompileContext& c = *context;
  VirtualReg* primt = Declared(g, kRegPrimt);
  if (IrInst* d = g->InputDeclarationOf(primt)) {
    SetAllChannels(d, 3, 19);
    VirtualReg* p = g->TakeFresh();
    RedirectRegisterUses(primt, p, g, c);
    IrInst* mov = IrInst::CreateDestSrc(kOpMove, p, kMaskXY, primt, 0x03030302u, c);  // .zwww
    mov->EnsureOperand(1)->SetFlags(kModAbsolute, true);
    Append(g, mov);
  } else {
    // Cleared so that the choice of the sign source below falls back to the other register.
    primt = nullptr;
  }
  VirtualReg* pivo = Declared(g, kRegPivo);
  if (IrInst* d = g->InputDeclarationOf(pivo)) {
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
        // The adjustment reads and writes the same register and must stand directly before the
        // instruction that uses it, so it goes into that instruction's block and not the entry
        // block.
        IrInst* adjust = IrInst::CreateDestSrc(kOpFixedDefAdjust, r, kMaskAll, r, kSelIdentity, c);
        g->BindInstrRegisters(adjust);
        f->block->InsertInstrBefore(f, adjust);
      }
    }
    VirtualReg* ins = Declared(g, kRegIns);
    if (IrInst* d = g->InputDeclarationOf(ins)) {
      d->SetChannelWordFull(0, 3, 4, 0);
      // Old and new register are the same, so nothing is redirected and just the selectors change:
      // the value is in x, whichever component the reader named.
      SetUseSelectors(ins, ins, kSelXXXX, g, c);
    }
  }
  VirtualReg* sprite = Declared(g, kRegSprite);
  if (IrInst* d = g->InputDeclarationOf(sprite)) {
    d->SetChannelWordFull(3, 3, 9, 0);
    SetUseSelectors(sprite, sprite, kSelWWWW, g, c);
  }
  if (IrInst* d = g->InputDeclarationOf(Declared(g, kRegAv))) SetAllChannels(d, 3, 21);
  FixUpWindowPosition(g, c);
}

// Operand helpers the family rules share: literal reads per written component and re-reading
// through an inner instruction.
#pragma once

#include <cstdint>

#include "compile_context.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"

namespace family_support {

// The component byte p of a selector names, kept inside the four components.
inline uint32_t SelAt(uint32_t sel, uint32_t p) { return ((sel >> (8 * p)) & 0xFFu) & 3u; }

// The selector with every component the destination mask does not write unread.
inline uint32_t WrittenOnly(uint32_t sel, uint32_t destMask) {
  for (uint32_t p = 0; p < 4; ++p)
    if ((destMask >> (8 * p)) & 0xFFu) sel = (sel & ~(0xFFu << (8 * p))) | (4u << (8 * p));
  return sel;
}

// The literal definition of a source, read without modifiers.
inline const LiteralWords* PlainLiteral(const IrInst* i, uint32_t slot) {
  const IrInst* l = i->SourceDef(slot);
  if (!l || !l->IsLiteralDef() || i->SourceHasModifier(slot)) return nullptr;
  return reinterpret_cast<const LiteralWords*>(l->classData);
}

// The integer literal values a source reads at every written component (by position).
inline bool IntLiterals(const IrInst* i, uint32_t slot, uint32_t* out) {
  const LiteralWords* w = PlainLiteral(i, slot);
  if (!w) return false;
  const IrInst* l = i->SourceDef(slot);
  const uint32_t sel = i->GetOperandSwizzle(slot);
  for (uint32_t p = 0; p < 4; ++p) {
    out[p] = 0;
    if (!i->DestWritesComponent(p)) continue;
    const uint32_t c = (sel >> (8 * p)) & 0xFFu;
    if (c > 3 || !l->HasLiteralComponent(c) || w->pairs[c].kind != kLitInt) return false;
    out[p] = w->pairs[c].value;
  }
  return true;
}

// Every written component reads the literal v; of integer kind unless v is 0.
inline bool UniformInt(const IrInst* i, uint32_t slot, uint32_t v) {
  const LiteralWords* w = PlainLiteral(i, slot);
  if (!w) return false;
  const IrInst* l = i->SourceDef(slot);
  const uint32_t sel = i->GetOperandSwizzle(slot);
  bool any = false;
  for (uint32_t p = 0; p < 4; ++p) {
    if (!i->DestWritesComponent(p)) continue;
    const uint32_t c = (sel >> (8 * p)) & 0xFFu;
    if (c > 3 || !l->HasLiteralComponent(c) || w->pairs[c].value != v) return false;
    if (v != 0 && w->pairs[c].kind != kLitInt) return false;
    any = true;
  }
  return any;
}

// Slot of u reads what inner's innerSlot reads, through the link selector; the use moves from
// u's old definition to the new one.
inline void ReadThrough(IrInst* u, uint32_t slot, const IrInst* inner, uint32_t innerSlot, uint32_t link) {
  IrInst* def = inner->SourceDef(innerSlot);
  const bool neg = inner->SourceNeg(innerSlot), abs = inner->SourceAbs(innerSlot);
  const uint32_t sel = Swizzle::Compose(inner->GetOperandSwizzle(innerSlot), link);
  u->SetSourceDef(slot, def, true);
  if (def) u->SetOperandNumberType(slot, def->OperandRegNumber(0), def->OperandRegType(0));
  u->SetOperandSwizzle(slot, sel);
  u->SetSourceNeg(slot, neg);
  u->SetSourceAbs(slot, abs);
}

// A literal of the four values for the components the destination mask writes, with the selector
// that reads it; null when none could be had.
inline IrInst* MakeLiteral(const uint32_t* values, uint32_t kind, uint32_t destMask, CompileContext& c,
                           uint32_t* selector) {
  *selector = WrittenOnly(kSelIdentity, destMask);
  return c.graph ? c.graph->FindOrCreateLiteralDef(values, kind, selector) : nullptr;
}

// Slot of i reads the literal through the selector, without modifiers; the use moves to it.
inline void BindLiteral(IrInst* i, uint32_t slot, IrInst* literal, uint32_t selector) {
  i->SetSourceDef(slot, literal, true);
  i->SetOperandNumberType(slot, literal->OperandRegNumber(0), literal->OperandRegType(0));
  i->SetOperandSwizzle(slot, selector);
  i->SetSourceNeg(slot, false);
  i->SetSourceAbs(slot, false);
}

}  // namespace family_support

// The memory rule: an access whose last address component is a known zero takes the base form,
// which does not read that component.
#include "chip_info.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"

namespace {

// The memory opcodes whose last address component the rule looks at.
bool IsMemoryRuleOp(uint32_t op) {
  switch (op) {
    case 169: case 278: case 282: case 299: case 303: case 314: case 318: return true;
    default: return false;
  }
}

// Component comp of the definition's value is a move of a literal zero (of either sign).
bool KnownZero(IrInst* def, uint32_t comp) {
  uint32_t at = 0;
  IrInst* w = def ? IrInst::FindChannelDef(def, comp, &at) : nullptr;
  if (!w || !w->IsMoveLike() || w->sourceCount < 1) return false;
  const IrInst* l = w->SourceDef(1);
  const uint32_t k = (w->GetOperandSwizzle(1) >> (8 * at)) & 0xFFu;
  if (!l || !l->IsLiteralDef() || k > 3 || !l->HasLiteralComponent(k)) return false;
  return (reinterpret_cast<const LiteralWords*>(l->classData)->pairs[k].value & 0x7FFFFFFFu) == 0;
}

}  // namespace

namespace family_rules {

bool MemoryUseLinkRule(IrInst* d, CompileContext& c, uint32_t* bits) {
  if (!IsMemoryRuleOp(d->Opcode())) return false;
  const uint32_t base = IrOpcodeBaseMemOp(d->Opcode());
  *bits = 0;
  if (!c.target || !c.target->HasHardwareOpcode(base, c) || d->sourceCount < 1) return true;
  const uint32_t sel = d->GetOperandSwizzle(1);
  const uint32_t comp = sel >> 24;
  if (comp > 3 || !KnownZero(d->SourceDef(1), comp)) return true;
  d->SetOpcode(base);
  d->SetOperandSwizzle(1, (sel & 0x00FFFFFFu) | (4u << 24));
  return true;
}

}  // namespace family_rules

// The opcode routines of IL rows of category 0 and 1.
#include "chip_info.h"
#include "compile_context.h"
#include "il_emit.h"
#include "il_translate.h"
#include "il_translator.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

// IL 114: the switch value goes into a fresh temporary that every case compares with.
void Switch(Translator& t) {
  VirtualReg* value = t.g->TakeFresh();
  IrInst* copy = IrInst::Create(kIrMov, t.c);
  copy->BindOperandReg(0, value);
  copy->ops[0].SetSelector(kMaskAll);
  IlExpansion::BindOperand(t.g, 5, 1, copy, t.r, t.current, nullptr);
  t.g->AppendInstrToBlock(copy, t.current);
  auto* record = ArenaNew<IlSwitchRecord>(t.c.PassArena());
  record->value = value;
  t.g->openSwitches->Append(reinterpret_cast<uintptr_t>(record));
}

}  // namespace

void Translator::Routine(const IlOpRow& row) {
  switch (Opcode()) {
    case 114: AppendBefore(); return Switch(*this);
    default: break;
  }
  // Category 0 holds IL 79, which builds nothing.
  if (row.category == 0) return;
  c.Fail(kIcNoTableEntry, int32_t(Opcode()));
}

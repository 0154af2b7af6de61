// Prologue and epilogue work of the hardware targets: the special pixel inputs combined into one
// register.
#include "chip_gen.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kOpMove = 48;

// The component the input's value is read from: the first lane its selector names.
uint32_t ReadComponent(const IrInst* inst) {
  const uint32_t sel = inst->GetOperandSwizzle(1);
  for (uint32_t lane = 0; lane < 4; ++lane) {
    const uint32_t comp = (sel >> (8 * lane)) & 0xFFu;
    if (comp < 4) return comp;
  }
  return 0;
}

uint32_t OnlyComponent(uint32_t k) { return 0x01010101u & ~(0xFFu << (8 * k)); }

}  // namespace

void ChipInfoGen1::BuildEpilogueHook(ShaderGraph* g) { CombinePixelInputs(g); }

void ChipInfoGen1::CombinePixelInputs(ShaderGraph* g) {
  if (!g || !context) return;
  CompileContext& c = *context;
  IrInst** inputs = g->programWords.pixelInputs;
  IrInst* first = nullptr;
  uint32_t present = 0;
  for (uint32_t k = 0; k < 3; ++k) {
    if (!inputs[k] || !inputs[k]->TestFlag(kInstLinked) || !inputs[k]->block) {
      inputs[k] = nullptr;
      continue;
    }
    if (!first) first = inputs[k];
    ++present;
  }
  if (present < 2) return;
  VirtualReg* t = g->TakeFresh();
  uint32_t written = 0x01010101u;
  for (uint32_t k = 0; k < 3; ++k) {
    IrInst* in = inputs[k];
    if (!in) continue;
    const uint32_t comp = ReadComponent(in);
    IrInst* mov = IrInst::CreateDestSrc(kOpMove, t, OnlyComponent(k), in->OperandReg(1), comp * 0x01010101u, c);
    g->BindInstrRegisters(mov);
    first->block->InsertInstrBefore(first, mov);
    written &= OnlyComponent(k);
    if (in == first) continue;
    in->Remove(c);
    inputs[k] = nullptr;
  }
  if (VirtualReg* old = first->OperandReg(1)) old->RemoveUse(first);
  first->BindOperandReg(1, t);
  first->EnsureOperand(1)->SetSelector(kSelIdentity);
  t->AddUse(1, first, c);
  first->EnsureOperand(0)->SetSelector(written);
}

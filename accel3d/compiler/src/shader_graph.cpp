#include "shader_graph.h"

#include "compile_context.h"
#include "ir_inst.h"

void ShaderGraph::ReleaseArrayIndex(const IrInst*) {}

uint32_t ContextBlockCounter(const ShaderGraph* graph) { return graph->context->blockCounter; }

// ---- block instruction lists ----

void IrBlock::InitInstrList(CompileContext& context) {
  instrs.Init();
  startMarker = IrInst::Create(kIrOpStartMarker, context);
  endMarker = IrInst::Create(kIrOpEndMarker, context);
  IrListNode::LinkAfter(startMarker, &instrs.head);
  instrs.Append(endMarker);
  startMarker->block = this;
  endMarker->block = this;
}

void IrBlock::AppendInstr(IrInst* instruction) {
  IrListNode::LinkBefore(instruction, endMarker);
  instruction->block = this;
}

void IrBlock::PrependInstr(IrInst* instruction) {
  IrListNode::LinkAfter(instruction, startMarker);
  instruction->block = this;
}

void IrBlock::InsertInstrAfter(IrInst* position, IrInst* instruction) {
  IrListNode::LinkAfter(instruction, position);
  instruction->block = this;
}

void IrBlock::InsertInstrBefore(IrInst* position, IrInst* instruction) {
  IrListNode::LinkBefore(instruction, position);
  instruction->block = this;
}

void IrBlock::DeleteInstr(IrInst* instruction) { IrListNode::UnlinkAndDelete(instruction); }

bool IrBlock::HasMoreThanTwoInstrs() const {
  uint32_t n = 0;
  for (const IrListNode* node = instrs.head.next; node && node->next; node = node->next)
    if (++n > 2) return true;
  return false;
}

uint32_t IrBlock::CountExportLike() const {
  uint32_t n = 0;
  for (const IrListNode* node = instrs.head.next; node && node->next; node = node->next) {
    auto* i = static_cast<const IrInst*>(node);
    if (i->TestFlag(kInstLinked) && (i->DescHas(kFb1, 0x20) || i->DescHas(kFb1, 0x80))) ++n;
  }
  return n;
}

bool IrBlock::HasOpcode116() const {
  if (flags & kBlockHasOpcode116) return true;
  for (const IrListNode* node = instrs.head.next; node && node->next; node = node->next) {
    auto* i = static_cast<const IrInst*>(node);
    if (i->TestFlag(kInstLinked) && i->Opcode() == kIrOp116) return true;
  }
  return false;
}

// ---- dominator chain ----

bool IrBlock::Dominates(const IrBlock* other) const {
  for (const IrBlock* b = other; b; b = b->immediateDominator)
    if (b == this) return true;
  return false;
}

IrBlock* IrBlock::NearestCommonDominator(IrBlock* a, IrBlock* b) {
  while (a && b && a != b) {
    if (a->Dominates(b)) return a;
    if (b->Dominates(a)) return b;
    a = a->immediateDominator;
    b = b->immediateDominator;
  }
  return a == b ? a : nullptr;
}

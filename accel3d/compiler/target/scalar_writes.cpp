// Scalar-lane results on the targets that have a scalar lane: the lane writes one channel of its
// register, so an operation whose single result is replicated to several components would leave
// all but one of them unwritten in the image. Its readers take that one component instead, or,
// where one takes the value whole, a move replicates the component.
#include "chip_gen.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"

namespace {

constexpr uint32_t kPropReplicated = 0x100;  // one result replicated to every written component
constexpr uint32_t kInstLiveBit = 0, kInstFixedBit = 1, kInstPrecolouredBit = 6, kInstTrailingBit = 8;
constexpr uint32_t kInstFixedBit2 = 29;
constexpr uint32_t kOpMove = 48;

template <typename F>
void ForEachInstr(ShaderGraph* g, F f) {
  for (IrListNode* b = g->blocks.head.next; b && b->next; b = b->next) {
    auto* block = static_cast<IrBlock*>(b);
    for (IrListNode* n = block->instrs.head.next; n && n->next; n = n->next) {
      auto* i = static_cast<IrInst*>(n);
      if (i->Opcode() != kIrOpStartMarker && i->Opcode() != kIrOpEndMarker) f(i);
    }
  }
}

bool IsWideScalarWrite(const IrInst* i, const CompileContext& c) {
  if (!i->TestFlag(kInstLiveBit) || i->TestFlag(kInstFixedBit) || i->TestFlag(kInstFixedBit2) ||
      i->TestFlag(kInstPrecolouredBit))
    return false;
  const uint32_t op = i->Opcode();
  if (!c.OpIsTransUnit(op) || !c.OpPropHasAny(op, kPropReplicated) || !i->IsAllocatableDef()) return false;
  uint32_t written = 0;
  for (uint32_t k = 0; k < 4; ++k) written += i->DestWritesComponent(k) ? 1 : 0;
  return written > 1;
}

// Readers that see the value as a whole (a phi, a partial write continuing it) keep it wide.
bool ReadersTakeOneComponent(ShaderGraph* g, const IrInst* def) {
  bool ok = true;
  ForEachInstr(g, [&](IrInst* user) {
    for (uint32_t k = 1; k <= user->sourceCount && ok; ++k) {
      if (user->SourceDef(k) != def) continue;
      if (user->IsPhi() || (user->TestFlag(kInstTrailingBit) && k == user->sourceCount)) ok = false;
    }
  });
  return ok;
}

void NarrowTo(ShaderGraph* g, IrInst* def) {
  uint32_t first = 0;
  while (!def->DestWritesComponent(first)) ++first;
  ForEachInstr(g, [&](IrInst* user) {
    for (uint32_t k = 1; k <= user->sourceCount; ++k) {
      if (user->SourceDef(k) != def) continue;
      uint32_t sel = user->GetOperandSwizzle(k);
      for (uint32_t b = 0; b < 4; ++b) {
        const uint32_t s = (sel >> (8 * b)) & 0xFFu;
        if (s < 4 && def->DestWritesComponent(s)) sel = (sel & ~(0xFFu << (8 * b))) | (first << (8 * b));
      }
      user->SetOperandSwizzle(k, sel);
    }
  });
  for (uint32_t k = first + 1; k < 4; ++k) def->ops[0].selector[k] = 1;
}

// A reader takes the value whole: the scalar lane computes its first component into a value of
// its own, and the instruction, with its readers and uses, becomes a move that replicates it.
void SplitOffScalarLane(ShaderGraph* g, IrInst* def, CompileContext& c) {
  uint32_t first = 0;
  while (!def->DestWritesComponent(first)) ++first;
  IrInst* lane = IrInst::Clone(def, c, false);
  lane->ClearFlag(kInstInFixedList);
  lane->ClearFlag(kInstPinnedDef);
  lane->SetOperandNumberType(0, int32_t(lane->id), def->OperandRegType(0));
  lane->ops[0].SetSelector(0x01010101u & ~(0xFFu << (8 * first)));
  // A partial write keeps its previous value on the move; the lane computes only its component.
  const bool trailing = def->TestFlag(kInstTrailingBit) && def->sourceCount > 1;
  if (trailing) {
    lane->sourceCount -= 1;
    lane->ClearFlag(kInstTrailingBit);
  }
  lane->counter = g->passCounter + 1;  // the move's read
  lane->uses = nullptr;
  if (g->KeepsUseLists()) {
    lane->uses = GrowArray::Create(c.ShaderArena(), 2);
    lane->uses->Append(reinterpret_cast<uintptr_t>(def));
  }
  // The lane now reads what the instruction read.
  for (uint32_t k = 1; k <= lane->sourceCount; ++k) {
    IrInst* d = lane->SourceDef(k);
    if (!d || !d->uses) continue;
    for (uint32_t u = 0; u < d->uses->size; ++u)
      if (d->uses->data[u] == reinterpret_cast<uintptr_t>(def)) {
        d->uses->data[u] = reinterpret_cast<uintptr_t>(lane);
        break;
      }
  }
  def->block->InsertInstrBefore(def, lane);
  IrOperand previous{};
  if (trailing) previous = *def->Operand(def->sourceCount);
  for (uint32_t k = 1; k <= def->sourceCount - (trailing ? 1 : 0); ++k) {
    if (IrOperand* op = def->Operand(k)) op->def = nullptr;  // the lane holds these uses now
    def->ClearOperand(k);
  }
  def->SetOpcode(kOpMove);
  def->clamp = 0;
  def->outputScale = 0;
  def->sourceCount = 1;
  if (trailing) {
    *def->EnsureOperand(2) = previous;
    def->sourceCount = 2;
  }
  def->SetSourceDefRaw(1, lane);
  def->SetOperandNumberType(1, int32_t(lane->id), lane->OperandRegType(0));
  uint32_t replicate = 0;
  for (uint32_t k = 0; k < 4; ++k) replicate |= (def->DestWritesComponent(k) ? first : 4u) << (8 * k);
  def->SetOperandSwizzle(1, replicate);
  def->SetSourceNeg(1, false);
  def->SetSourceAbs(1, false);
}

}  // namespace

void NarrowReplicatedScalarWrites(ShaderGraph* graph, CompileContext& c) {
  ForEachInstr(graph, [&](IrInst* i) {
    if (!IsWideScalarWrite(i, c)) return;
    if (ReadersTakeOneComponent(graph, i)) NarrowTo(graph, i);
    else SplitOffScalarLane(graph, i, c);
  });
}

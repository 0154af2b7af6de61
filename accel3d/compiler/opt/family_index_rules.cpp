// The index offset rule of the indexed load and store: an index that is an allocatable base plus
// a non-negative literal becomes the base with a constant offset in the instruction's words.
#include "arena.h"
#include "compile_context.h"
#include "family_rules.h"
#include "family_support.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"

namespace {

using namespace family_support;

constexpr uint32_t kOptionIndexOffset = 155;
constexpr uint32_t kOpIndexedLoad = 176, kOpIndexedStore = 177;
constexpr uint32_t kOpIadd = 199, kOpImul = 250, kOpMov = 48;
constexpr uint32_t kAddressingBasePlusOffset = 109;
// Instructions behind an index the non-negativity check looks at.
constexpr uint32_t kIndexWalkBound = 256;

bool ReplicatesX(uint32_t sel) {
  bool any = false;
  for (uint32_t p = 0; p < 4; ++p) {
    const uint32_t b = (sel >> (8 * p)) & 0xFFu;
    if (b == 4) continue;
    if (b != 0) return false;
    any = true;
  }
  return any;
}

uint32_t SelByte(uint32_t sel, uint32_t p) { return (sel >> (8 * p)) & 0xFFu; }

bool IsPlainMove(const IrInst* i) {
  return i->Opcode() == kOpMov && i->SourceCount() == 1 && !i->SourceHasModifier(1) && !i->HasOutputModifier();
}

// Every value the index is computed from, followed through the component each reads, is a
// non-negative literal or comes from a phi, an integer add or multiply or a plain move.
bool NonNegativeTree(IrInst* d, CompileContext& c) {
  GrowArray* seen = GrowArray::Create(c.PassArena(), 16);
  GrowArray* work = GrowArray::Create(c.PassArena(), 16);
  work->Append(reinterpret_cast<uintptr_t>(d));
  work->Append(0);
  while (work->size) {
    const uint32_t comp = uint32_t(work->data[--work->size]);
    auto* n = reinterpret_cast<IrInst*>(work->data[--work->size]);
    bool visited = false;
    for (uint32_t k = 0; k < seen->size && !visited; ++k) visited = seen->data[k] == reinterpret_cast<uintptr_t>(n);
    if (visited) continue;
    if (seen->size >= kIndexWalkBound) return false;
    seen->Append(reinterpret_cast<uintptr_t>(n));
    if (n->TestFlag(kInstTrailingSource)) return false;
    if (n->IsLiteralDef()) {
      if (comp > 3 || !n->HasLiteralComponent(comp)) return false;
      if (int32_t(reinterpret_cast<const LiteralWords*>(n->classData)->pairs[comp].value) < 0) return false;
      continue;
    }
    const uint32_t op = n->Opcode();
    if (!n->IsPhi() && op != kOpIadd && op != kOpImul && !IsPlainMove(n)) return false;
    for (uint32_t s = 1; s <= n->sourceCount; ++s) {
      IrInst* def = n->SourceDef(s);
      const uint32_t next = SelByte(n->GetOperandSwizzle(s), comp);
      if (!def || next > 3 || !def->DestWritesComponent(next)) return false;
      work->Append(reinterpret_cast<uintptr_t>(def));
      work->Append(next);
    }
  }
  return true;
}

}  // namespace

namespace family_rules {

bool IndexOffsetRule(IrInst* u, CompileContext& c, uint32_t* bits) {
  if (u->Opcode() != kOpIndexedLoad && u->Opcode() != kOpIndexedStore) return false;
  *bits = 0;
  if (!c.OptionOn(kOptionIndexOffset) || u->classData[4] == kAddressingBasePlusOffset) return true;
  IrInst* d = u->SourceDef(2);
  if (!d || d->Opcode() != kOpIadd || !ReplicatesX(u->GetOperandSwizzle(2)) || u->SourceHasModifier(2)) return true;
  uint32_t baseSlot = 0;
  for (uint32_t s : {2u, 1u})
    if (IrInst* b = d->SourceDef(s); b && b->IsAllocatableDef()) {
      baseSlot = s;
      break;
    }
  if (!baseSlot || !ReplicatesX(d->GetOperandSwizzle(baseSlot)) || d->SourceHasModifier(baseSlot)) return true;
  // Without a literal the other term would be lost: the words hold a base and a constant only.
  const uint32_t other = 3 - baseSlot;
  IrInst* lit = d->SourceDef(other);
  if (!lit || !lit->IsLiteralDef() || d->SourceHasModifier(other)) return true;
  const uint32_t comp = SelByte(d->GetOperandSwizzle(other), 0);
  if (comp > 3 || !lit->HasLiteralComponent(comp)) return true;
  const int32_t offset = int32_t(reinterpret_cast<const LiteralWords*>(lit->classData)->pairs[comp].value);
  if (offset < 0 || !NonNegativeTree(d, c)) return true;
  ReadThrough(u, 2, d, baseSlot, u->GetOperandSwizzle(2));
  u->classData[5] = uint32_t(offset);
  u->classData[4] = kAddressingBasePlusOffset;
  d->RemoveIfDead(c, false);
  *bits = 1;
  return true;
}

}  // namespace family_rules

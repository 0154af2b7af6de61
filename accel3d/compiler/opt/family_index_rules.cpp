// The index rules of the indexed load and store: an index that is an allocatable base plus a
// non-negative literal becomes the base with a constant offset in the instruction's words, and an
// index computed in another lane is narrowed so that its value is computed in x.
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

// Walks past this many moves at most.
constexpr uint32_t kNarrowWalkBound = 64;

// A move that passes its source's value on unchanged.
bool IsIdentityMove(const IrInst* i) {
  return i->IsMoveLike() && i->sourceCount >= 1 && !i->SourceHasModifier(1) && !i->HasOutputModifier() &&
         !i->TestFlag(kInstTrailingSource);
}

// Computes (not only passes or sets) component comp.
bool Computes(const IrInst* i, uint32_t comp) { return comp < 4 && i->ops[0].selector[comp] == 0; }

// Reads of i's source s: the component at position p.
uint32_t ReadAt(const IrInst* i, uint32_t s, uint32_t p) { return SelByte(i->GetOperandSwizzle(s), p); }

// Every source selects at x what it selects at comp: a lane-wise result is the same in both.
bool SameReadsAtXAnd(const IrInst* r, uint32_t comp) {
  for (uint32_t s = 1; s <= r->sourceCount; ++s)
    if (ReadAt(r, s, 0) != ReadAt(r, s, comp)) return false;
  return true;
}

// r computes only x, from what it read at comp.
void ShiftToX(IrInst* r, uint32_t comp, bool laneWise) {
  r->SetOperandSwizzle(0, MakeSelector(0, 1, 1, 1));
  if (!laneWise) return;
  for (uint32_t s = 1; s <= r->sourceCount; ++s) {
    const uint32_t b = ReadAt(r, s, comp);
    r->SetOperandSwizzle(s, MakeSelector(b, 4, 4, 4));
  }
}

}  // namespace

bool IrInst::UsersReadOnlyComponent(const IrInst* r, const IrInst* link, uint32_t comp, CompileContext& c,
                                    bool allowAnyAlu) {
  // Only a complete use list tells who else reads r.
  if (!c.graph || !c.graph->KeepsUseLists() || !r->uses || r->uses->size != r->PendingUses()) return false;
  for (uint32_t k = 0; k < r->uses->size; ++k) {
    const auto* u = reinterpret_cast<const IrInst*>(r->uses->data[k]);
    if (!u) return false;
    // The link is bypassed: only the chain reads it.
    if (u == link && link->PendingUses() <= 1) continue;
    if (u->TestFlag(kInstTrailingSource) && u->TrailingSourceDef() == r) return false;
    if (!allowAnyAlu && !c.InstrIsPlainAluOp(u)) return false;
    for (uint32_t s = 1; s <= u->sourceCount; ++s) {
      if (u->SourceDef(s) != r) continue;
      for (uint32_t p = 0; p < 4; ++p) {
        const uint32_t b = ReadAt(u, s, p);
        if (b != comp && b != 4) return false;
      }
    }
  }
  return true;
}

void IrInst::ClearUserSelectsOf(IrInst* r, uint32_t comp) {
  if (!r->uses) return;
  for (uint32_t k = 0; k < r->uses->size; ++k) {
    auto* u = reinterpret_cast<IrInst*>(r->uses->data[k]);
    if (!u) continue;
    // Every read of the component, not only the first: after the shift nothing else is there.
    for (uint32_t s = 1; s <= u->sourceCount; ++s) {
      if (u->SourceDef(s) != r) continue;
      uint32_t sel = u->GetOperandSwizzle(s);
      for (uint32_t p = 0; p < 4; ++p)
        if (SelByte(sel, p) == comp) sel &= ~(0xFFu << (8 * p));
      u->SetOperandSwizzle(s, sel);
    }
  }
}

IrInst* IrInst::NarrowIndexChain(IrInst* d, CompileContext& c) {
  if (!d) return d;
  uint32_t comp = 0;
  IrInst* node = d;
  IrInst* link = nullptr;  // the instruction that reads node on the way
  IrInst* add = nullptr;
  uint32_t followed = 0, literalSlot = 0, position = 0;
  bool shared = false;     // a walked instruction above the end has another reader
  for (uint32_t n = 0; n < kNarrowWalkBound; ++n) {
    if (IsIdentityMove(node) && node->SourceDef(1)) {
      shared = shared || node->PendingUses() > 1;
      comp = ReadAt(node, 1, comp);
      if (comp > 3) return d;
      link = node;
      node = node->SourceDef(1);
      continue;
    }
    if (node->Opcode() == kOpIadd && !add && node->sourceCount >= 2 && !node->TestFlag(kInstTrailingSource)) {
      if (node->PendingUses() != 1 && !Computes(node, 0)) return d;
      uint32_t next = 0;
      for (uint32_t lit : {1u, 2u}) {
        const uint32_t other = 3 - lit;
        IrInst* l = node->SourceDef(lit);
        if (!l || !l->IsLiteralDef() || node->SourceHasModifier(lit) || !node->SourceDef(other)) continue;
        if (!l->HasLiteralComponent(ReadAt(node, lit, comp))) continue;
        if (Computes(node, 0) && node->GetOperandSwizzle(other) == kSelIdentity) continue;
        followed = other;
        literalSlot = lit;
        next = ReadAt(node, other, comp);
        break;
      }
      if (followed && next <= 3) {
        shared = shared || node->PendingUses() > 1;
        add = node;
        position = comp;
        comp = next;
        link = node;
        node = node->SourceDef(followed);
        continue;
      }
      followed = 0;
    }
    break;
  }
  IrInst* r = node;
  if (!Computes(r, comp) || r->TestFlag(kInstTrailingSource)) return d;
  // A replicated result (a dot product among them) is the same in every lane, whatever it reads.
  const bool scalar = c.OpHasScalarResult(r->Opcode());
  const bool laneWise = c.InstrIsPlainAluOp(r) && !scalar;
  if (!laneWise && !scalar) return d;
  // r's value at comp is already its value at x.
  const bool inX = Computes(r, 0) && (!laneWise || SameReadsAtXAnd(r, comp));
  // Another reader above r would lose the lanes the narrowing drops.
  if (shared && (add || !inX)) return d;
  if (!inX) {
    if (!link || !UsersReadOnlyComponent(r, link, comp, c, true)) return d;
    if (laneWise && Computes(r, 0)) return d;
    IrInst::ClearUserSelectsOf(r, comp);
    ShiftToX(r, comp, laneWise);
  }
  if (!add) return r;
  // The add now reads r in x and computes x from its literal at the tracked position.
  add->SetSourceDef(followed, r, true);
  add->SetOperandNumberType(followed, r->OperandRegNumber(0), r->OperandRegType(0));
  add->SetOperandSwizzle(followed, MakeSelector(0, 4, 4, 4));
  add->SetOperandSwizzle(literalSlot, MakeSelector(ReadAt(add, literalSlot, position), 4, 4, 4));
  add->SetOperandSwizzle(0, MakeSelector(0, 1, 1, 1));
  return add;
}

namespace family_rules {

bool RewriteInstr(OpcodeInfo*, IrInst* u, CompileContext& c) {
  if (!u || (u->Opcode() != kOpIndexedLoad && u->Opcode() != kOpIndexedStore)) return false;
  if (!c.OptionOn(kOptionIndexOffset) || u->sourceCount < 2 || ReadAt(u, 2, 0) != 0) return false;
  IrInst* d = u->SourceDef(2);
  IrInst* narrowed = IrInst::NarrowIndexChain(d, c);
  if (!narrowed || narrowed == d) return false;
  u->SetSourceDef(2, narrowed, true);
  u->SetOperandNumberType(2, narrowed->OperandRegNumber(0), narrowed->OperandRegType(0));
  d->RemoveIfDead(c, false);
  return true;
}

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

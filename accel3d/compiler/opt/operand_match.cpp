// Operand matching and chain analysis: the depth of same-opcode chains with each node's deeper
// side marked, operand and value equality across trailing definitions, and source pairing under
// concatenated selectors.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "swizzle.h"

namespace {

// A trailing chain is followed at most this far; a longer one does not match.
constexpr uint32_t kTrailingChainBound = 64;

// A phi is reported as not negated without asking SourceNeg, so callers can pass any user.
bool SlotNegate(const IrInst* user, uint32_t slot) { return !user->IsPhi() && user->SourceNeg(slot); }

uint32_t ReadComponents(const IrInst* user, uint32_t slot) {
  return Swizzle::ToComponentFlags(user->GetOperandSwizzle(slot));
}

// The flags hold one byte per component, the form ReadComponents returns: 0x0000FF00 asks about
// component 1 only.
bool WritesAnyOf(const IrInst* d, uint32_t componentFlags) {
  for (uint32_t c = 0; c < 4; ++c)
    if (((componentFlags >> (8 * c)) & 0xFF) && d->DestWritesComponent(c)) return true;
  return false;
}

// The trailing chain from x reaches y, and no definition before y writes what the slot reads.
bool ChainSuppliesFrom(const IrInst* x, const IrInst* y, uint32_t read) {
  // The walk starts at x itself, and each node is compared with y before its writes are tested.
  // What y writes therefore never counts against the match, while a write by x does unless x is y.
  const IrInst* d = x;
  for (uint32_t step = 0; d && step < kTrailingChainBound; ++step) {
    if (d == y) return true;
    if (WritesAnyOf(d, read)) return false;
    d = d->TrailingSourceDef();
  }
  return false;
}

using ContinuesFn = bool (*)(const IrInst* node, const IrInst* child, uint32_t slot);

bool SameOpcodeChild(const IrInst* node, const IrInst* child, uint32_t) { return child->Opcode() == node->Opcode(); }

// An opcode 204 node is followed through slot 1 only; an opcode 199 node is followed through both
// slots.
bool IntAddChild(const IrInst* node, const IrInst* child, uint32_t slot) {
  if (slot == 2 && node->Opcode() != 199) return false;
  return child->Opcode() == 199 || child->Opcode() == 204;
}

bool Continues(IrInst* node, uint32_t slot, IrInst* child, const ShaderGraph* g, ContinuesFn fn) {
  return child && fn(node, child, slot) && IrInst::IsChainLink(node, slot, child, g) &&
         node->OperandAllocValue(slot) == 0 && child->block == node->block;
}

// Both sides start at depth + 1, the value of a side with no link. A followed child always reports
// at least depth + 2, so a side still at depth + 1 was not followed.
struct ChainFrame {
  IrInst* node;
  int32_t depth;
  uint32_t stage;  // 0 left to do, 1 right to do, 2 both known
  int32_t left;
  int32_t right;
};

// Iterative so that a long chain cannot exhaust the stack; every frame is a node of a tree of
// single-use links, so the walk ends.
int32_t Depth(IrInst* top, int32_t depth, ShaderGraph* g, IrInst** bestNode, int32_t* bestDepth, ContinuesFn fn) {
  CompileContext& c = *top->context;
  GrowArray* stack = GrowArray::Create(c.PassArena(), 16);
  auto push = [&](IrInst* n, int32_t d) {
    // The stack stores frame pointers, not frames, so a frame stays where it is when the array
    // grows. Popped frames are left to the pass arena.
    auto* f = static_cast<ChainFrame*>(c.PassArena()->AllocZeroed(1, sizeof(ChainFrame)));
    *f = {n, d, 0, d + 1, d + 1};
    stack->Append(reinterpret_cast<uintptr_t>(f));
  };
  push(top, depth);
  int32_t result = 0;
  bool returning = false;
  while (stack->size) {
    auto* f = reinterpret_cast<ChainFrame*>(stack->data[stack->size - 1]);
    IrInst* q = f->node->SourceDef(1);
    IrInst* r = f->node->SourceDef(2);
    // The stage was advanced before the child was pushed, so stage 1 here means the left child has
    // just finished and stage 2 the right one.
    if (returning) {
      (f->stage == 1 ? f->left : f->right) = result;
      returning = false;
    }
    if (f->stage == 0) {
      f->stage = 1;
      // When both slots read the same definition, or both have none, neither side is followed and
      // the node counts as a leaf.
      if (q == r) {
        f->stage = 2;
      } else if (Continues(f->node, 1, q, g, fn)) {
        push(q, f->depth + 1);
        continue;
      }
    }
    if (f->stage == 1) {
      f->stage = 2;
      if (Continues(f->node, 2, r, g, fn)) {
        push(r, f->depth + 1);
        continue;
      }
    }
    const int32_t leaf = f->depth + 1;
    if (f->left == leaf && f->right == leaf) {
      // A leaf no deeper than the best so far reports the best depth instead of its own, and its
      // mark is not touched. With top at depth 0, a best depth of 0 and two leaf children at depth
      // 1, the left child sets the best to 2, the right one also reports 2, and the tie marks top
      // as deeper on the left.
      if (leaf <= *bestDepth) {
        result = *bestDepth;
      } else {
        *bestNode = f->node;
        *bestDepth = leaf;
        IrInst::MarkDeeperLeft(f->node);
        result = leaf;
      }
    } else if (f->left < f->right) {
      IrInst::MarkDeeperRight(f->node);
      result = f->right;
    } else {
      IrInst::MarkDeeperLeft(f->node);
      result = f->left;
    }
    --stack->size;
    // The parent takes the result on the side it was waiting for.
    returning = stack->size != 0;
  }
  return result;
}

}  // namespace

// A clamp or scale on the definition, or a negate or absolute value on the read, would change the
// value between the two operations, so any of them ends the chain. The definition must not be
// null.
bool IrInst::IsChainLink(const IrInst* user, uint32_t slot, const IrInst* d, const ShaderGraph*) {
  return d->IsVisitedOrPinned() && !d->clamp && !d->outputScale && !d->TestFlag(kInstTrailingSource) &&
         !SlotNegate(user, slot) && !user->SourceAbs(slot);
}

// The caller must set *bestDepth beforehand, since it is compared before it is written. If no leaf
// goes deeper, *bestNode keeps its old value and the preset depth is returned.
int32_t IrInst::ChainDepth(IrInst* node, int32_t depth, ShaderGraph* g, IrInst** bestNode, int32_t* bestDepth) {
  return Depth(node, depth, g, bestNode, bestDepth, SameOpcodeChild);
}

int32_t IrInst::IntAddChainDepth(IrInst* node, int32_t depth, ShaderGraph* g, IrInst** bestNode,
                                 int32_t* bestDepth) {
  return Depth(node, depth, g, bestNode, bestDepth, IntAddChild);
}

// Sources are compared by identity of their definitions, not recursively, and selectors and write
// masks are not compared. Two nulls give false here but true in SameValue.
bool IrInst::SameConstOp(const IrInst* a, const IrInst* b) {
  if (!a || !b || !a->IsConstantClass() || !b->IsConstantClass()) return false;
  if (a->Opcode() != b->Opcode() || a->SourceCount() != b->SourceCount()) return false;
  if (a->SourceDef(1) != b->SourceDef(1)) return false;
  return a->SourceCount() != 2 || a->SourceDef(2) == b->SourceDef(2);
}

bool IrInst::SameValue(const IrInst* a, const IrInst* b) { return a == b || SameConstOp(a, b); }

bool IrInst::OperandsMatch(IrInst* a, uint32_t slotA, IrInst* b, uint32_t slotB, ShaderGraph* g, bool apply,
                           bool* forced) {
  IrInst* x = a->SourceDef(slotA);
  IrInst* y = b->SourceDef(slotB);
  if (!x || !y) return false;
  // The rebinding is only noted here and carried out after the modifier and register checks, so a
  // failed match leaves both operands as they were.
  enum { kNone, kRebindB, kRebindA } rebind = kNone;
  if (x != y) {
    const bool cx = x->IsConstantClass(), cy = y->IsConstantClass();
    if (cx && cy) {
      // Distinct but equal constants match without a rebinding, so each instruction keeps its own
      // definition.
      if (!SameConstOp(x, y)) return false;
    } else if (cx || cy) {
      ChipInfo* t = a->context->target;
      IrInst* other = cx ? y : x;
      IrInst* stand = t ? t->FindEquivalentConst(other, g) : nullptr;
      if (!stand || !SameConstOp(stand, cx ? x : y)) return false;
      // Set only when the non-constant side belongs to a. The checks below can still fail, so the
      // flag means something only when the result is true.
      if (forced && other == x) *forced = true;
    } else if (x->TestFlag(kInstTrailingSource)) {
      if (!ChainSuppliesFrom(x, y, ReadComponents(a, slotA))) return false;
      rebind = kRebindB;
    } else {
      IrInst* t = y->TrailingSourceDef();
      if (t != x || !b->SourceReadsOnlyUnwritten(slotB)) return false;
      rebind = kRebindA;
    }
  }
  if (x->clamp != y->clamp || x->outputScale != y->outputScale) return false;
  // These checks also apply when both slots read the same definition: a negated and a plain read
  // of one value do not match.
  if (SlotNegate(a, slotA) != SlotNegate(b, slotB) || a->SourceAbs(slotA) != b->SourceAbs(slotB)) return false;
  if (a->OperandRegTypeClass(slotA) != b->OperandRegTypeClass(slotB)) return false;
  if (a->OperandAllocValue(slotA) != b->OperandAllocValue(slotB)) return false;
  if (apply && rebind == kRebindB) b->SetSourceDef(slotB, x, true);
  if (apply && rebind == kRebindA) a->SetSourceDef(slotA, y, true);
  return true;
}

// Packs the used selector bytes of a, then those of b, from the lowest byte up. Words 0x04040100
// and 0x04040402 give 0x020100 in the low three bytes, and the top byte stays as in kSelNoneRead.
// Selectors beyond the fourth are dropped.
uint32_t IrInst::ConcatUsedSelectors(const IrInst* a, uint32_t slotA, const IrInst* b, uint32_t slotB) {
  uint32_t out = kSelNoneRead;
  uint32_t n = 0;
  for (uint32_t word : {a->GetOperandSwizzle(slotA), b->GetOperandSwizzle(slotB)})
    for (uint32_t p = 0; p < 4 && n < 4; ++p) {
      uint32_t byte = (word >> (8 * p)) & 0xFF;
      if (byte == 4) continue;
      out = (out & ~(0xFFu << (8 * n))) | byte << (8 * n);
      ++n;
    }
  return out;
}

bool IrInst::AcceptSelectorFor(uint32_t selector, const IrInst* definition, bool force, CompileContext& c) {
  ChipInfo* t = c.target;
  // Without a target there is no restriction, so every selector is accepted.
  if (!t) return true;
  return t->AcceptSwizzle(selector, force || (definition && definition->IsConstantClass()));
}

bool IrInst::MatchOperandPairs(IrInst* a, IrInst* b, ShaderGraph* g, uint32_t* selector1, uint32_t* selector2,
                               bool* straight) {
  bool f11 = false, f12 = false, f22 = false, f21 = false;
  // All four pairings are only tested here, with apply false. If both the straight and the crossed
  // pairing hold, the straight one wins.
  const bool m11 = OperandsMatch(a, 1, b, 1, g, false, &f11);
  const bool m12 = OperandsMatch(a, 1, b, 2, g, false, &f12);
  const bool m22 = OperandsMatch(a, 2, b, 2, g, false, &f22);
  const bool m21 = OperandsMatch(a, 2, b, 1, g, false, &f21);
  bool isStraight;
  if (m11 && m22) isStraight = true;
  else if (m12 && m21) isStraight = false;
  else return false;
  const uint32_t b1 = isStraight ? 1 : 2, b2 = isStraight ? 2 : 1;
  const bool force1 = isStraight ? f11 : f12, force2 = isStraight ? f22 : f21;
  CompileContext& c = *a->context;
  uint32_t s1 = ConcatUsedSelectors(a, 1, b, b1);
  uint32_t s2 = ConcatUsedSelectors(a, 2, b, b2);
  if (!AcceptSelectorFor(s1, a->SourceDef(1), force1, c) || !AcceptSelectorFor(s2, a->SourceDef(2), force2, c)) {
    // The order is reversed for both sources together; reversing only one would set components of
    // a against components of b.
    s1 = ConcatUsedSelectors(b, b1, a, 1);
    s2 = ConcatUsedSelectors(b, b2, a, 2);
    if (!AcceptSelectorFor(s1, a->SourceDef(1), force1, c) || !AcceptSelectorFor(s2, a->SourceDef(2), force2, c))
      return false;
  }
  // Operands are rebound only after both selectors are accepted, so a false return leaves the
  // sources of a and b unchanged.
  OperandsMatch(a, 1, b, b1, g, true, nullptr);
  OperandsMatch(a, 2, b, b2, g, true, nullptr);
  if (selector1) *selector1 = s1;
  if (selector2) *selector2 = s2;
  if (straight) *straight = isStraight;
  return true;
}

// The sources are not compared here, so the caller must already know that both constants have the
// same opcode and sources. A non-constant a is left unchanged.
void IrInst::MergeConstInto(IrInst* a, const IrInst* b) {
  if (!a->IsConstantClass()) return;
  a->SetOperandSwizzle(0, WriteMask::SetWrittenFrom(a->DestMask(), b->DestMask()));
  a->SetOperandSwizzle(1, Swizzle::FillUnusedFrom(a->GetOperandSwizzle(1), b->GetOperandSwizzle(1)));
  if (a->SourceCount() == 2)
    a->SetOperandSwizzle(2, Swizzle::FillUnusedFrom(a->GetOperandSwizzle(2), b->GetOperandSwizzle(2)));
}

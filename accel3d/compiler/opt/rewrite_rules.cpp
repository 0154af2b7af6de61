// Per-instruction rewrite rules: output-scale folding, merging of equal adds and multiplies,
// reassociation of add and multiply chains and the merges of fixed writes of one register.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "output_scale.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"

namespace {

// Bit patterns of the floats 1.0, 2.0 and 0.5. They are compared as raw bits, so the sign bit has
// to be masked off wherever a negative literal may match too.
constexpr uint32_t kOne = 0x3F800000u;
constexpr uint32_t kTwo = 0x40000000u;
constexpr uint32_t kHalf = 0x3F000000u;
// Limits two walks down the trailing chain: how far MergeFixedWrite looks for a value, and how
// many links CanTakeFixedWrite accepts between the move's source and that value.
constexpr uint32_t kFixedWriteSteps = 4;
constexpr uint32_t kPhiCleanupBound = 64;
// Readers of one shared value that the partner search looks at: a value read by every link of a
// long chain would otherwise make the search quadratic in the chain.
constexpr uint32_t kPartnerReaderBound = 32;
constexpr uint32_t kSinkWalkBound = 256;

using Position = IrInst::Position;

using Entry = IrInst::TripleEntry;

// Phis are not asked for a sign; their operands count as not negated.
bool SlotNeg(const IrInst* u, uint32_t i) { return !u->IsPhi() && u->SourceNeg(i); }

// The slot is read afresh on each call, so once a rotation or SwapIntoSubexpr has changed the
// instruction, the same Position yields the new subexpression.
IrInst* Sub(const Position& p) { return p.instruction->SourceDef(p.slot); }

bool IsAddOrMul(const IrInst* i) { return i->Opcode() == 17 || i->Opcode() == 18; }

// Two operands are the same only if definition, selector, negation and absolute value all agree; a
// and -a differ.
bool SameOperand(const IrInst* a, uint32_t i, const IrInst* b, uint32_t j) {
  return a->SourceDef(i) == b->SourceDef(j) && a->GetOperandSwizzle(i) == b->GetOperandSwizzle(j) &&
         SlotNeg(a, i) == SlotNeg(b, j) && a->SourceAbs(i) == b->SourceAbs(j);
}

// Shared: not a single use without the kept mark.
bool IsShared(const IrInst* d) { return !d->IsVisitedOrPinned(); }

void Bind(IrInst* u, uint32_t i, const Entry& e) {
  // An operand holds its own register number and type beside the definition, so both have to be
  // copied from the new definition's destination whenever the definition changes.
  u->SetSourceDef(i, e.def, true);
  u->SetOperandNumberType(i, e.def->OperandRegNumber(0), e.def->OperandRegType(0));
  u->SetSourceNeg(i, e.neg);
  u->SetSourceAbs(i, e.abs);
  u->SetOperandSwizzle(i, e.sel);
}

// A user's first regular source reading old, or its trailing source, is rebound to def.
bool RebindUser(IrInst* user, IrInst* old, IrInst* def) {
  // Only one source changes per call, and true is returned only for a regular source. False
  // therefore means either that the trailing source was rebound or that nothing matched.
  if (user->TrailingSourceDef() == old) {
    user->SetSourceDef(user->sourceCount, def, true);
    user->SetOperandNumberType(user->sourceCount, def->OperandRegNumber(0), def->OperandRegType(0));
    return false;
  }
  const uint32_t n = user->SourceCount();
  for (uint32_t k = 1; k <= n; ++k)
    if (user->SourceDef(k) == old) {
      user->SetSourceDef(k, def, true);
      user->SetOperandNumberType(k, def->OperandRegNumber(0), def->OperandRegType(0));
      return true;
    }
  return false;
}

// The two operands of the subexpression at p, as p's instruction sees them, and p's outer operand.
void Triple(const Position& p, Entry out[3]) {
  IrInst* w = p.instruction;
  IrInst* x = Sub(p);
  const bool add = w->Opcode() == 17;
  for (uint32_t k = 0; k < 2; ++k) {
    out[k].def = x->SourceDef(k + 1);
    // For an add, a negation on the outer slot is spread over both inner operands: in c - (a - b)
    // they become -a and +b. For a multiply it stays on the outer slot, since spreading it over
    // both factors would cancel it.
    out[k].neg = add ? (x->SourceNeg(k + 1) != SlotNeg(w, p.slot)) : x->SourceNeg(k + 1);
    out[k].abs = x->SourceAbs(k + 1);
    // The inner selector is passed through the outer one, so each entry names the component that
    // finally reaches p's instruction. Entries from different instructions can be compared only in
    // this form.
    out[k].sel = Swizzle::Compose(x->GetOperandSwizzle(k + 1), w->GetOperandSwizzle(p.slot));
  }
  const uint32_t o = 3 - p.slot;
  out[2] = {w->SourceDef(o), SlotNeg(w, o), w->SourceAbs(o), w->GetOperandSwizzle(o)};
}

// The subexpression's own operands, read where its value is read without a selector of its own.
void OwnOperands(const Position& p, Entry out[2]) {
  IrInst* x = Sub(p);
  for (uint32_t k = 0; k < 2; ++k)
    out[k] = {x->SourceDef(k + 1), x->SourceNeg(k + 1), x->SourceAbs(k + 1), x->GetOperandSwizzle(k + 1)};
}

bool EntryEqual(const Entry& a, const Entry& b, bool compareNeg) {
  // The selector test is not symmetric: a's selector has to cover b's, so the order of the
  // arguments matters.
  return a.def == b.def && a.abs == b.abs && (!compareNeg || a.neg == b.neg) && Swizzle::Covers(a.sel, b.sel);
}

}  // namespace

// X computes e1 op e2; W reads it with the default selector and takes e3 as its other operand.
void IrInst::RewireRotation(const Position& p, const Entry& e1, const Entry& e2, const Entry& e3, ShaderGraph*) {
  IrInst* w = p.instruction;
  IrInst* x = Sub(p);
  const Entry a = e1, b = e2, c = e3;  // the entries may name operands about to change
  Bind(x, 1, a);
  Bind(x, 2, b);
  Bind(w, 3 - p.slot, c);
  // X must write each component that either of its new operands feeds, so its write mask is built
  // from the first selector with the unused places filled from the second.
  uint32_t both = a.sel;
  Swizzle::FillUnusedInPlace(&both, b.sel);
  x->SetOperandSwizzle(0, WriteMask::FromSwizzle(both));
  // The old selector of this slot is already composed into the entries by Triple; keeping it here
  // would apply it twice. The slot's negation is left for the caller to clear.
  w->SetOperandSwizzle(p.slot, Swizzle::DefaultForMask(w->DestMask()));
}

namespace {

bool IsOnRegionChain(IrBlock* from, const IrBlock* target, const ShaderGraph* g) {
  // The bound ends the walk even if the header links form a cycle. The starting block counts as
  // part of its own chain.
  uint32_t bound = ContextBlockCounter(g) + 1;
  for (IrBlock* b = from; b && bound--; b = IrBlock::EnclosingHeader(b)) {
    if (b == target) return true;
    if (b == g->entryBlock) return false;
  }
  return false;
}

bool IsEntryAnchor(const IrInst* i) {
  return i->DescHas(kFb2, 0x08 | 0x10 | 0x40) || i->DescHas(kFb1, 0x80) || i->DescHas(kFb4, 0x04);
}

bool IsSourceOf(const IrInst* w, const IrInst* d) {
  for (uint32_t k = 1; k <= w->sourceCount; ++k)
    if (w->SourceDef(k) == d) return true;
  return false;
}

}  // namespace

IrInst* IrInst::FoldScaleIntoOutput(IrInst* w, CompileContext& c) {
  if (w->TestFlag(kInstPinned)) return w;
  ChipInfo* t = c.target;
  ShaderGraph* g = c.graph;
  const int32_t q = w->outputScale;
  int32_t code = q;
  uint32_t kept = 0;
  bool negateKept = false;
  uint32_t kind = 0, v = 0, v3 = 0;
  switch (w->Opcode()) {
    case 17:
      if (!SameOperand(w, 1, w, 2)) return w;
      // x + x is 2x, so one step of the scale code stands for a doubling, and the add can become a
      // move of x with the code raised by one.
      code = q + 1;
      kept = 1;
      break;
    case 18:
      if (!t || !t->ScaleFoldOfMulAllowed()) return w;
      for (uint32_t k = 1; k <= 2 && !kept; ++k) {
        int32_t lit = 0;
        // Only the magnitude of the literal has to be a scale; its sign moves to the kept source.
        // A code of zero changes nothing and is not worth a fold.
        if (w->SourceUniformLiteral(k, &kind, &v, 0) && kind == kLitFloat &&
            OutputScaleCodeChecked(v & 0x7FFFFFFFu, &lit) && lit != 0) {
          code = q + lit;
          kept = 3 - k;
          negateKept = (v & 0x80000000u) != 0;
        }
      }
      if (!kept) return w;
      break;
    case 19: {
      if (!t || !t->ScaleFoldOfMulAllowed()) return w;
      // The addend may be 1.0 or -1.0, while the factor below must be exactly 2.0, sign included.
      if (!w->SourceUniformLiteral(3, &kind, &v3, 0) || kind != kLitFloat || (v3 & 0x7FFFFFFFu) != kOne) return w;
      uint32_t twoAt = 0;
      for (uint32_t k = 1; k <= 2 && !twoAt; ++k)
        if (w->SourceUniformLiteral(k, &kind, &v, 0) && kind == kLitFloat && v == kTwo) twoAt = k;
      if (!twoAt) return w;
      code = q + 1;
      kept = twoAt;
      break;
    }
    default:
      return w;
  }
  // Nothing has been changed up to here, so a scale the target does not accept leaves the
  // instruction as it was.
  if (t && !t->AcceptsOutputScale(code, w->Opcode(), c)) return w;
  if (g) ++g->scaleFoldCount;
  if (w->Opcode() == 19) {
    w->outputScale = code;
    // a * 2 + 1 becomes (a * 1 + 0.5) with the output doubled. For a = 3 both give 7; with an
    // addend of -1 both give 5. The literal is stored as positive 0.5 and its sign as the
    // operand's negate modifier.
    const uint32_t kinds[4] = {kLitFloat, kLitFloat, kLitFloat, kLitFloat};
    const uint32_t ones[4] = {kOne, kOne, kOne, kOne};
    const uint32_t halves[4] = {kHalf, kHalf, kHalf, kHalf};
    const bool minus = (v3 & 0x80000000u) != 0;
    w->SetSourceNeg(kept, false);
    w->SetSourceLiteral(g, kept, kinds, ones);
    w->SetSourceLiteral(g, 3, kinds, halves);
    w->SetSourceNeg(3, minus);
    return w;
  }
  // Rebuilt in place as a move of the kept source; the storage keeps its readers.
  const IrOperand dest = w->ops[0];
  IrOperand source = *w->Operand(kept);
  const bool hasTrailing = w->TestFlag(kInstTrailingSource);
  const IrOperand trailing = hasTrailing ? *w->Operand(w->sourceCount) : IrOperand{};
  const bool fixed = w->TestFlag(kInstFixedA);
  const bool inList = w->TestFlag(kInstInFixedList);
  const bool pinned = w->TestFlag(kInstPinned);
  const uint32_t clampFlag = w->clamp;
  // The use count is read before Construct resets the instruction and is later added to the
  // current pass counter, so the count of pending uses carries over.
  const uint32_t pending = w->PendingUses();
  const uint32_t id = w->id;
  GrowArray* uses = w->uses;
  // The list neighbour has to be saved before unlinking, because it is what puts the move back in
  // the same place.
  IrListNode* before = w->prev;
  IrBlock* home = w->block;
  // The old sources are released while the instruction still has its old shape, so that no
  // definition goes on listing it as a reader.
  for (uint32_t k = 1; k <= w->sourceCount; ++k) w->SetSourceDef(k, nullptr, true);
  w->UnlinkFromBlock();
  w->Construct(48, c);
  w->id = id;
  w->uses = uses;
  w->defFlag = 1;
  w->ops[0] = dest;
  if (fixed) w->SetFlag(kInstFixedA);
  if (inList) w->SetFlag(kInstInFixedList);
  if (pinned) w->SetFlag(kInstPinned);
  w->counter = (g ? g->passCounter : 0) + pending;
  w->clamp = clampFlag;
  w->outputScale = code;
  IrInst* keptDef = source.def;
  // The operand is copied without its definition, and SetSourceDef then attaches it, so that the
  // use is recorded in the ordinary way.
  source.def = nullptr;
  w->SetOperand(1, source);
  w->sourceCount = 1;
  if (keptDef) w->SetSourceDef(1, keptDef, true);
  // The literal's sign is combined with the source's own: (-x) * -2.0 becomes a move of plain x
  // with a doubled output, and x * -2.0 a move of -x.
  w->SetSourceNeg(1, source.modifiers & kModNegate ? !negateKept : negateKept);
  if (hasTrailing) {
    IrOperand tr = trailing;
    IrInst* td = tr.def;
    tr.def = nullptr;
    w->SetOperand(2, tr);
    w->sourceCount = 2;
    w->SetFlag(kInstTrailingSource);
    if (td) w->SetSourceDef(2, td, true);
  }
  IrListNode::LinkAfter(w, before);
  w->block = home;
  w->SetFlag(kInstLinked);
  return w;
}

constexpr uint32_t kPlacementChain = 64;  // enclosing regions followed outward

void IrInst::PlaceMergedInstr(IrInst* w, ShaderGraph* g) {
  if (w->IsPhi() || w->DescHas(kFb1, 0x20) || w->DescHas(kFb1, 0x40) || !w->sourceCount ||
      w->TestFlag(kInstPinnedDef) || !w->block)
    return;
  // The enclosing-region chain from the instruction's block outward; the target is its first block
  // that defines a source.
  IrBlock* chain[kPlacementChain];
  uint32_t length = 0;
  uint32_t bound = ContextBlockCounter(g) + 1;
  // The chain holds the instruction's own block followed by the if headers around it.
  // EnclosingHeader gives null on reaching an entry, so when all sources come from the entry block
  // and the instruction stands elsewhere, no target is found and it stays put.
  for (IrBlock* b = w->block; b && bound-- && length < kPlacementChain; b = IrBlock::EnclosingHeader(b)) {
    chain[length++] = b;
    if (b == g->entryBlock) break;
  }
  uint32_t at = length;
  // The innermost block that defines a source is the furthest out the instruction can go, because
  // all its sources must already be computed there.
  for (uint32_t j = 0; j < length && at == length; ++j)
    for (uint32_t k = 1; k <= w->sourceCount; ++k)
      if (IrInst* d = w->SourceDef(k); d && d->block == chain[j]) at = j;
  if (at == length) return;
  IrBlock* target = chain[at];
  // Every source defined in a block must be defined there, further out on the chain or in the entry
  // block: a value from a block beside the chain (an earlier block of the same arm) is not ready
  // in the target.
  for (uint32_t k = 1; k <= w->sourceCount; ++k) {
    IrInst* d = w->SourceDef(k);
    if (!d || !d->block || !d->TestFlag(kInstLinked) || d->block == g->entryBlock) continue;
    bool onChain = false;
    for (uint32_t j = at; j < length && !onChain; ++j) onChain = d->block == chain[j];
    if (!onChain) return;
  }
  // In a loop header the phis come first, so the place after the last source or phi is also the
  // earliest one there.
  // The last source or phi before the instruction, found walking back from it (or from the end of
  // an enclosing block).
  IrInst* last = nullptr;
  IrListNode* from = target == w->block ? w->prev : target->endMarker->prev;
  for (IrListNode* n = from; n && n != target->startMarker && !last; n = n->prev) {
    auto* i = static_cast<IrInst*>(n);
    if (IsSourceOf(w, i) || i->IsPhi() || (target == g->entryBlock && IsEntryAnchor(i))) last = i;
  }
  // Either there is nothing to anchor the instruction to, or it already stands directly after its
  // last source.
  if (!last || last->NextInst() == w) return;
  w->UnlinkFromBlock();
  target->InsertInstrAfter(last, w);
  w->SetFlag(kInstLinked);
}

void IrInst::MergeEqualInstr(IrInst* w, IrInst* v, ShaderGraph* g) {
  CompileContext& c = *g->context;
  if (w == v || !v->TestFlag(kInstLinked) || !w->TestFlag(kInstLinked)) return;
  // v is the duplicate and w the survivor. Clamp, output scale and write mask belong to the
  // result, so a difference in one of them means a different value even with equal operands.
  if (w->DestMask() != v->DestMask() || w->clamp != v->clamp || w->outputScale != v->outputScale ||
      w->sourceCount != v->sourceCount || w->Opcode() != v->Opcode())
    return;
  // Sources past the regular ones, such as the trailing source, have no interchangeable order and
  // must match position by position.
  for (uint32_t k = w->SourceCount() + 1; k <= w->sourceCount; ++k)
    if (w->SourceDef(k) != v->SourceDef(k)) return;
  // Add and multiply commute, so a + b also matches b + a.
  if (!(SameOperand(w, 1, v, 1) && SameOperand(w, 2, v, 2)) && !(SameOperand(w, 1, v, 2) && SameOperand(w, 2, v, 1)))
    return;
  // A value of a loop header reads one thing inside the loop and another after it: both
  // instructions must stand on the same side of the loop's exit.
  for (uint32_t k = 1; k <= w->sourceCount; ++k) {
    const IrInst* d = w->SourceDef(k);
    if (!d || !d->block || !d->block->IsLoopHeader()) continue;
    const IrBlock* after = static_cast<const LoopHeaderBlock*>(d->block)->postFooter;
    if (!after) continue;
    if (IrBlock::IsInsideRegion(after, w->block) != IrBlock::IsInsideRegion(after, v->block)) return;
  }
  // The survivor must come before every reader of the duplicate.
  if (!IrInst::Precedes(w, v)) return;
  if (!v->uses) return;
  const uint32_t n = v->uses->size;
  GrowArray* remembered = GrowArray::Create(c.PassArena(), n + 1);
  // Rebinding a user takes entries off v's use list, so the list is walked from the back to leave
  // the entries still to be visited in place.
  for (uint32_t k = n; k-- > 0;) {
    auto* user = reinterpret_cast<IrInst*>(v->uses->data[k]);
    if (RebindUser(user, v, w)) remembered->Append(reinterpret_cast<uintptr_t>(user));
  }
  // The survivor takes over the mark, since v's readers now depend on it.
  if (v->TestFlag(kInstPinned)) w->SetFlag(kInstPinned);
  ++g->equalMergeCount;
  v->RemoveIfDead(c, false);
  // Phis that now read one value through every source pass it on.
  for (uint32_t step = 0; remembered->size && step < kPhiCleanupBound; ++step) {
    auto* phi = reinterpret_cast<IrInst*>(remembered->data[--remembered->size]);
    if (!phi->IsPhi() || !phi->uses) continue;
    IrInst* only = phi->UniquePhiSource();
    if (!only) continue;
    for (uint32_t k = phi->uses->size; k-- > 0;) {
      auto* user = reinterpret_cast<IrInst*>(phi->uses->data[k]);
      // A phi in a loop may read itself. That use vanishes with the phi and must not be rebound to
      // the outer value.
      if (user == phi) continue;
      while (RebindUser(user, phi, only)) {}
      remembered->Append(reinterpret_cast<uintptr_t>(user));
    }
  }
  PlaceMergedInstr(w, g);
}

void IrInst::MergeEqualAddMul(IrInst* w, ShaderGraph* g) {
  if (!IsAddOrMul(w) || !w->TestFlag(kInstLinked)) return;
  IrInst* a = w->SourceDef(1);
  IrInst* b = w->SourceDef(2);
  if (!a || !b) return;
  // An equal instruction would have to read both operands as well, so an operand with a single
  // reader rules out any duplicate.
  for (IrInst* d : {a, b})
    if (d->IsNotVisited() || d->IsVisitedOrPinned()) return;
  if (!a->uses) return;
  CompileContext& c = *g->context;
  // Matches are gathered first because merging edits the very use list being scanned. The second
  // loop tests the linked flag again, as an earlier merge may have removed a candidate.
  GrowArray* found = GrowArray::Create(c.PassArena(), a->uses->size + 1);
  for (uint32_t k = a->uses->size; k-- > 0;) {
    auto* v = reinterpret_cast<IrInst*>(a->uses->data[k]);
    if (v == w || v->Opcode() != w->Opcode()) continue;
    if ((v->SourceDef(1) == a && v->SourceDef(2) == b) || (v->SourceDef(1) == b && v->SourceDef(2) == a))
      found->Append(reinterpret_cast<uintptr_t>(v));
  }
  for (uint32_t k = found->size; k-- > 0;) {
    auto* v = reinterpret_cast<IrInst*>(found->data[k]);
    if (v->TestFlag(kInstLinked)) MergeEqualInstr(w, v, g);
  }
}

// True when a is computed ahead of b. Within one block that means a is met walking back from b
// with no barrier instruction on the way; across blocks, a's block must be on the region chain of
// b's.
bool IrInst::CanSinkBetween(const IrInst* a, const IrInst* b, const ShaderGraph* g) {
  if (!a || !b || !a->block || !b->block) return false;
  if (a->block == b->block) {
    // A longer stretch counts as a barrier: the rotation is then not tried.
    uint32_t steps = 0;
    for (const IrListNode* n = b->prev; n && steps++ < kSinkWalkBound; n = n->prev) {
      auto* i = static_cast<const IrInst*>(n);
      if (i->DescHas(kFb1, 0x08)) return false;
      if (i == a) return true;
      if (n == a->block->startMarker) return false;
    }
    return false;
  }
  if (b->block == g->entryBlock) return false;
  return IsOnRegionChain(b->block, a->block, g);
}

bool IrInst::IsRotatableSide(const Position& p, const ShaderGraph*) {
  IrInst* x = Sub(p);
  if (!x || x->TestFlag(kInstTrailingSource)) return false;
  // A rotation rewrites the subexpression in place, which would change the value for any other
  // reader. It must therefore have this one reader or no pending use.
  if (!(x->IsVisitedOrPinned() || x->PendingUses() == 0)) return false;
  // An absolute value around the subexpression blocks the rotation: |a + b| + c cannot be
  // regrouped.
  return p.instruction->IsPhi() || !p.instruction->SourceAbs(p.slot);
}

bool IrInst::RotateOneSide(const Position& p1, const Position& p2, ShaderGraph* g, bool apply, bool merge) {
  IrInst* w1 = p1.instruction;
  IrInst* w2 = p2.instruction;
  if (Sub(p2) == w1 || Sub(p1) == w2 || Sub(p1) == Sub(p2)) return false;
  Entry ops1[2], tri[3];
  OwnOperands(p1, ops1);
  Triple(p2, tri);
  // Signs are ignored for a multiply because SwapIntoSubexpr corrects the product's sign
  // afterwards. In a sum each sign belongs to its own term and must match.
  const bool compareNeg = w2->Opcode() != 18;
  // Each pair out of p2's three operands is held against the pair p1's subexpression already
  // computes. With a + b there and p2 as (a + c) + b, the match comes at k = 2, and p2 is
  // regrouped to (a + b) + c so that it can read the existing sum.
  for (uint32_t k = 0; k < 3; ++k) {
    const Entry& e0 = tri[k];
    const Entry& e1 = tri[(k + 1) % 3];
    const Entry& e2 = tri[(k + 2) % 3];
    const Entry* first = nullptr;
    const Entry* second = nullptr;
    if (EntryEqual(ops1[0], e0, compareNeg) && EntryEqual(ops1[1], e1, compareNeg)) first = &e0, second = &e1;
    else if (EntryEqual(ops1[0], e1, compareNeg) && EntryEqual(ops1[1], e0, compareNeg)) first = &e1, second = &e0;
    if (!first) continue;
    // With apply false this is a pure question; callers ask it before they let anything be
    // rewritten.
    if (!apply) return true;
    const Entry a = *first, b = *second, o = e2;
    RewireRotation(p2, a, b, o, g);
    // For an add Triple has already moved the slot's sign into the operands, so leaving it here
    // would negate the sum a second time.
    if (w2->Opcode() == 17) w2->SetSourceNeg(p2.slot, false);
    // p1's subexpression is the one that will be shared, so it is moved up to just after its last
    // source, where it is more likely to stand ahead of p2's instruction.
    PlaceMergedInstr(Sub(p1), g);
    if (CanSinkBetween(Sub(p2), Sub(p1), g) && !CanSinkBetween(Sub(p1), w2, g)) return false;
    if (merge) SwapIntoSubexpr(p1, p2, g);
    return true;
  }
  return false;
}

// Needed when neither subexpression exists yet as a pair of the other: (a + c) + b and (a + d) + b
// share a + b only once both have been regrouped.
bool IrInst::RotateBothSides(const Position& p1, const Position& p2, ShaderGraph* g, bool apply, bool merge) {
  if (Sub(p1) == Sub(p2) || Sub(p2) == p1.instruction || Sub(p1) == p2.instruction) return false;
  Entry t1[3], t2[3];
  Triple(p1, t1);
  Triple(p2, t2);
  const bool compareNeg = p1.instruction->Opcode() == 17;
  // All nine combinations of one pair from each side are tried, each straight and crossed, and the
  // first match is taken.
  for (uint32_t k = 0; k < 3; ++k)
    for (uint32_t m = 0; m < 3; ++m) {
      const Entry& a0 = t2[k];
      const Entry& a1 = t2[(k + 1) % 3];
      const Entry& b0 = t1[m];
      const Entry& b1 = t1[(m + 1) % 3];
      const bool same = EntryEqual(a0, b0, compareNeg) && EntryEqual(a1, b1, compareNeg);
      const bool crossed = !same && EntryEqual(a0, b1, compareNeg) && EntryEqual(a1, b0, compareNeg);
      if (!same && !crossed) continue;
      if (!apply) return true;
      const Entry r2[3] = {a0, a1, t2[(k + 2) % 3]};
      // The crossed case swaps the pair so that both subexpressions list the common operands in
      // the same order.
      const Entry r1[3] = {same ? b0 : b1, same ? b1 : b0, t1[(m + 2) % 3]};
      RewireRotation(p2, r2[0], r2[1], r2[2], g);
      if (p2.instruction->Opcode() == 17) p2.instruction->SetSourceNeg(p2.slot, false);
      PlaceMergedInstr(Sub(p2), g);
      RewireRotation(p1, r1[0], r1[1], r1[2], g);
      if (p1.instruction->Opcode() == 17) p1.instruction->SetSourceNeg(p1.slot, false);
      PlaceMergedInstr(Sub(p1), g);
      Position first = p1, second = p2;
      if (!(Swizzle::Covers(r2[0].sel, r1[0].sel) && Swizzle::Covers(r2[1].sel, r1[1].sel))) std::swap(first, second);
      if (CanSinkBetween(Sub(second), Sub(first), g) && !CanSinkBetween(Sub(first), second.instruction, g))
        return false;
      if (merge) SwapIntoSubexpr(first, second, g);
      return true;
    }
  return false;
}

void IrInst::SwapIntoSubexpr(const Position& p1, const Position& p2, ShaderGraph* g) {
  IrInst* x1 = Sub(p1);
  IrInst* x2 = Sub(p2);
  IrInst* w2 = p2.instruction;
  if (!x1 || !x2 || x1 == x2) return;
  w2->SetSourceDef(p2.slot, x1, true);
  w2->SetOperandNumberType(p2.slot, x1->OperandRegNumber(0), x1->OperandRegType(0));
  // Products were matched without signs, so the difference is settled here. If the dropped product
  // was (-a) * b and the shared one is a * b, the negations differ in parity and the reader's sign
  // is flipped.
  if (x2->Opcode() == 18) {
    const bool parity2 = x2->SourceNeg(1) != x2->SourceNeg(2);
    const bool parity1 = x1->SourceNeg(1) != x1->SourceNeg(2);
    if (parity1 != parity2) w2->SetSourceNeg(p2.slot, !w2->SourceNeg(p2.slot));
  }
  // The old subexpression may still have readers elsewhere; it is removed only when none are
  // pending.
  if (!x2->PendingUses()) x2->RemoveIfDead(*g->context, false);
}

bool IrInst::FindReassocPartner(const Position& p, Position* partner, ShaderGraph* g) {
  IrInst* w = p.instruction;
  IrInst* x = Sub(p);
  IrInst* cand[3] = {w->SourceDef(3 - p.slot), x->SourceDef(1), x->SourceDef(2)};
  uint32_t shared = 0;
  for (IrInst* a : cand) shared += a && IsShared(a) ? 1 : 0;
  // A common subexpression needs two values that both instructions read, so with fewer than two
  // shared operands among the three there can be no partner.
  if (shared < 2) return false;
  const bool e = IsRotatableSide(p, g);
  const uint32_t op = w->Opcode();
  for (IrInst* a : cand) {
    if (!a || !a->PendingUses() || !IsShared(a) || !a->uses) continue;
    for (uint32_t k = 0; k < a->uses->size && k < kPartnerReaderBound; ++k) {
      auto* h = reinterpret_cast<IrInst*>(a->uses->data[k]);
      if (h == w || h == x || h->Opcode() != op || !h->TestFlag(kInstLinked)) continue;
      Position q{nullptr, 0};
      for (uint32_t s = 1; s <= 2 && !q.instruction; ++s) {
        IrInst* y = h->SourceDef(3 - s);
        // A clamp or output scale on the inner result acts before the outer operation, so the
        // operands can no longer be regrouped across it.
        if (h->SourceDef(s) != a || !y || y->Opcode() != op || y->clamp || y->outputScale) continue;
        if (!CanSinkBetween(h->SourceDef(s), y, g)) continue;
        // The partner reads the shared value directly in slot s, so its subexpression sits in the
        // other slot, and that is the slot the position names.
        q = {h, 3 - s};
      }
      if (!q.instruction) continue;
      const bool t = IsRotatableSide(q, g);
      // In each trial the second position is the one rewritten, which is why its own rotatable
      // flag guards the call. Rewriting both needs both flags.
      if ((e && RotateOneSide(q, p, g, false, false)) || (t && RotateOneSide(p, q, g, false, false)) ||
          (e && t && RotateBothSides(p, q, g, false, false))) {
        *partner = q;
        return true;
      }
    }
  }
  return false;
}

void IrInst::ApplyReassoc(const Position& q, const Position& p, ShaderGraph* g) {
  // Rewriting q alone is tried first, then p alone, then both. Each form is probed before it is
  // applied, so a failed match leaves the instructions untouched.
  const bool a = IsRotatableSide(q, g);
  const bool b = IsRotatableSide(p, g);
  if (a && RotateOneSide(p, q, g, false, false)) {
    RotateOneSide(p, q, g, true, true);
  } else if (b && RotateOneSide(q, p, g, false, false)) {
    RotateOneSide(q, p, g, true, true);
  } else if (a && b && RotateBothSides(q, p, g, false, false)) {
    RotateBothSides(q, p, g, true, true);
  } else {
    return;
  }
  // The regrouped subexpression may now equal further adds or multiplies of the same operands, so
  // those are merged as well.
  if (IrInst* s = Sub(q); s && IsAddOrMul(s)) MergeEqualAddMul(s, g);
}

bool IrInst::Reassociate(IrInst* w, ShaderGraph* g) {
  if (!IsAddOrMul(w) || !w->TestFlag(kInstLinked)) return false;
  bool rotated = false;
  // Either slot can hold the inner operation. The source is fetched anew for slot 2 because a
  // rotation through slot 1 may have replaced it.
  for (uint32_t s = 1; s <= 2; ++s) {
    IrInst* x = w->SourceDef(s);
    if (!x || x->Opcode() != w->Opcode() || !x->TestFlag(kInstLinked)) continue;
    IrInst* checked = s == 1 ? x : w->SourceDef(w->Opcode() == 17 ? 2 : 1);
    if (!checked || checked->clamp || checked->outputScale) continue;
    Position p{w, s};
    Position q{nullptr, 0};
    if (FindReassocPartner(p, &q, g)) {
      ++g->reassocCount;
      ApplyReassoc(q, p, g);
      rotated = true;
    }
  }
  return rotated;
}

namespace {

// Apart from the first test these are the conditions of IsEntryAnchor, so the walk does not go
// past an instruction of that kind.
bool StopsFixedWalk(const IrInst* v) {
  return v->DescHas(kFb0, 0x01) || v->DescHas(kFb2, 0x08 | 0x10 | 0x40) || v->DescHas(kFb1, 0x80) ||
         v->DescHas(kFb4, 0x04);
}

// F writes the register D writes, from value v, which D's source reaches down its trailing chain:
// D can write F's components itself when it reads them from the same place and nothing between
// its source and v writes them.
bool CanTakeFixedWrite(const IrInst* d, const IrInst* f, const IrInst* v) {
  if (f == d || !f->TestFlag(kInstLinked) || !f->TestFlag(kInstFixedA) || f->Opcode() != d->Opcode() ||
      !d->IsMoveLike() || f->OperandRegType(0) != d->OperandRegType(0) ||
      f->OperandRegNumber(0) != d->OperandRegNumber(0) || f->SourceDef(1) != v || f->sourceCount != 1 ||
      d->TestFlag(kInstTrailingSource) || f->PendingUses() || f->clamp != d->clamp ||
      f->outputScale != d->outputScale || f->SourceNeg(1) != d->SourceNeg(1) || f->SourceAbs(1) != d->SourceAbs(1))
    return false;
  const uint32_t read = Swizzle::ToComponentFlags(f->GetOperandSwizzle(1));
  // A selector has one byte per component, and 4 marks a component that is not read. Each
  // component f writes must be unwritten and unread in d, so that taking it over overwrites
  // nothing.
  for (uint32_t p = 0; p < 4; ++p)
    if (f->DestWritesComponent(p) && (d->DestWritesComponent(p) || ((d->GetOperandSwizzle(1) >> (8 * p)) & 0xFF) != 4))
      return false;
  uint32_t steps = 0;
  // Each link from d's source down to v may overwrite components of v. If f reads x from v and a
  // link writes x, d would see the newer x, so the move cannot be taken over.
  for (const IrInst* m = d->SourceDef(1); m != v; m = m->TrailingSourceDef()) {
    if (!m || ++steps > kFixedWriteSteps) return false;
    for (uint32_t c = 0; c < 4; ++c)
      if (((read >> (8 * c)) & 0xFF) && m->DestWritesComponent(c)) return false;
  }
  return true;
}

void TakeFixedWrite(IrInst* d, IrInst* f, ShaderGraph* g) {
  d->SetOperandSwizzle(0, WriteMask::SetWrittenFrom(d->DestMask(), f->DestMask()));
  uint32_t merged = d->GetOperandSwizzle(1);
  // f's selector fills only the places d leaves unused, which CanTakeFixedWrite has checked
  // beforehand.
  Swizzle::FillUnusedInPlace(&merged, f->GetOperandSwizzle(1));
  d->SetOperandSwizzle(1, merged);
  // f is about to be removed, so the graph's special slots and its fixed list must stop pointing
  // at it first.
  for (IrInst*& slot : g->special)
    if (slot == f) slot = nullptr;
  if (f->TestFlag(kInstInFixedList) && g->fixedRegList) g->RemoveFixedDef(f);
  f->SetSourceDef(1, nullptr, true);
  f->Remove(*g->context);
  ++g->fixedWriteMerges;
}

template <class Candidates>
void MergeFixedWrite(IrInst* d, ShaderGraph* g, Candidates each) {
  if (!d->TestFlag(kInstFixedA) || !Swizzle::HasThreeOrMore(d->DestMask())) return;
  IrInst* v = d->SourceDef(1);
  for (uint32_t step = 0; v && step < kFixedWriteSteps && !StopsFixedWalk(v); ++step) {
    if (IrInst* f = each(v)) {
      // Taking the write over edits the lists the search runs on, so the walk ends here, with one
      // merge per call at most.
      TakeFixedWrite(d, f, g);
      return;
    }
    v = v->TrailingSourceDef();
  }
}

}  // namespace

void IrInst::MergeFixedWriteAmongUsers(IrInst* d, ShaderGraph* g) {
  // Candidates are the readers of each value on the chain, while MergeFixedWriteAmongRoots draws
  // them from the graph's fixed list. Both leave the decision to CanTakeFixedWrite, which also
  // requires the candidate to read exactly that value.
  MergeFixedWrite(d, g, [&](IrInst* v) -> IrInst* {
    if (!v->uses) return nullptr;
    for (uint32_t k = 0; k < v->uses->size; ++k) {
      auto* f = reinterpret_cast<IrInst*>(v->uses->data[k]);
      if (CanTakeFixedWrite(d, f, v)) return f;
    }
    return nullptr;
  });
}

void IrInst::MergeFixedWriteAmongRoots(IrInst* d, ShaderGraph* g) {
  // Without a fixed list there are no candidates, and the search below would read through a null
  // pointer.
  if (!g->fixedRegList) return;
  MergeFixedWrite(d, g, [&](IrInst* v) -> IrInst* {
    for (uint32_t k = 0; k < g->fixedRegList->size; ++k) {
      auto* f = reinterpret_cast<IrInst*>(g->fixedRegList->data[k]);
      if (CanTakeFixedWrite(d, f, v)) return f;
    }
    return nullptr;
  });
}

// Counted-loop recognition in SSA form. The walk only collects the components; they are matched
// and converted after it, so that no conversion deletes what the walk still holds on its stacks.
#include "phi_loop_rewrite.h"

#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "loop_edits.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

using loop_edit::DetachAndDelete;
using loop_edit::RebindUses;
using loop_edit::Retarget;

constexpr uint32_t kIrOpLiteral = 118, kIrOpWhileControl = 273, kIrOpIf = 135;
// indexed_cb as the register-type table numbers it; kc_al loads are written as 74 by the constant
// index lowering and 75 by the table, and both are taken, as the kc_al rules take them.
constexpr int32_t kRegTypeIntLiteral = 14, kRegTypeSmi = 65, kRegTypeIndexedCb = 67;
constexpr uint32_t kIrOpIndexLoad = 129, kIrOpBufferSlot = 181;
constexpr uint32_t kKindInt = 3;
// A count read at run time: the literal points to {limit register, limit slot, through a
// conversion, limit component, loop count, start register, start slot, start slot byte, start
// component}.
constexpr uint32_t kKindRunTimeCount = 5;
constexpr uint32_t kRunTimeCountWords = 9;
constexpr int32_t kTripLimit = 4096;
constexpr uint32_t kChainLimit = 64;  // moves followed before a chain is given up

uintptr_t Word(const void* p) { return reinterpret_cast<uintptr_t>(p); }
bool Live(const IrInst* i) { return i && i->TestFlag(kInstLinked) && i->block; }
bool IsAdd(uint32_t op) { return op == 17 || op == 50 || op == 199; }
uint32_t LiteralValue(const IrInst* l, uint32_t c) { return l->classData[2 + 2 * c]; }

float AsFloat(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
bool IsNan(uint32_t w) { return (w & 0x7F800000u) == 0x7F800000u && (w & 0x7FFFFFu); }

// The compares an exit test may read: integer ones for an integer counter, float ones for a
// float counter. Unsigned compares are left alone: a counter stepping below zero wraps there.
bool IsIntCompare(uint32_t op) { return op == 205 || op == 206 || op == 207 || op == 210; }
bool IsFloatCompare(uint32_t op) { return (op >= 38 && op <= 40) || (op >= 186 && op <= 189); }

// Whether compare op holds for (a, b), as the evaluator and the folds compute it.
bool CompareHolds(uint32_t op, uint32_t a, uint32_t b) {
  const float fa = AsFloat(a), fb = AsFloat(b);
  const bool nan = IsNan(a) || IsNan(b);
  switch (op) {
    case 205: return a == b;
    case 206: return int32_t(a) > int32_t(b);
    case 207: return int32_t(a) >= int32_t(b);
    case 210: return a != b;
    case 38: case 186: return !nan && fa == fb;
    case 39: case 187: return !nan && fa > fb;
    case 40: case 188: return !nan && fa >= fb;
    case 189: return nan || a != b;
    case 195: return (a & b) != 0;  // an exit test through an and
    // A sum tested against zero: true while it is not zero (NaN is not zero).
    case 17: return !(fa + fb == 0.0f);
    case 50: case 199: return a + b != 0;
    default: return false;
  }
}

// Follows plain moves back from (definition, component) as long as keep allows.
template <class Keep>
IrInst* ThroughMoves(IrInst* d, uint32_t* component, Keep keep) {
  for (uint32_t n = 0; d && n < kChainLimit && d->IsPlainMove() && keep(d); ++n) {
    if (*component > 3) return nullptr;
    *component = d->Operand(1)->selector[*component];
    d = d->SourceDef(1);
  }
  return *component <= 3 ? d : nullptr;
}

bool BlockIsEmpty(const IrBlock* b) {
  for (IrListNode* n = b->startMarker->next; n && n != b->endMarker; n = n->next)
    if (static_cast<IrInst*>(n)->TestFlag(kInstLinked)) return false;
  return true;
}

void DropSources(ShaderGraph* g, IrInst* i) {
  if (!g->KeepsUseLists())
    for (uint32_t s = 1; s <= i->sourceCount; ++s)
      if (IrInst* d = i->SourceDef(s)) d->DropUse();
  i->Remove(*g->context);
}

// The value a phi receives along the edge from pred: its source by the edge's position.
IrInst* PhiSourceFrom(IrInst* phi, IrBlock* pred) {
  int32_t k = phi->block->PredecessorIndex(pred);
  return k < 0 || uint32_t(k) >= phi->sourceCount ? nullptr : phi->SourceDef(uint32_t(k) + 1);
}

}  // namespace

bool IrInst::IsPlainMove() const {
  return IsMoveLike() && !clamp && !outputScale && sourceCount >= 1 && !SourceHasModifier(1);
}

PhiLoopRewritePass::PhiLoopRewritePass(ShaderGraph* g) : InstrWorklistPass(g) {
  candidates = GrowArray::Create(context->PassArena(), 4);
}

bool PhiLoopRewritePass::AcceptEdge(uintptr_t item, uint32_t k) {
  auto* i = reinterpret_cast<IrInst*>(item);
  const uint32_t op = i->Opcode();
  if (op == 131) return false;
  if ((op == 36 || op == 256) && k == 1) return false;
  return k <= i->sourceCount;
}

void PhiLoopRewritePass::VisitComponent() {
  if (members->size < 2) return;
  GrowArray* copy = GrowArray::Create(context->PassArena(), members->size);
  for (uint32_t k = 0; k < members->size; ++k) copy->Append(members->data[k]);
  candidates->Append(Word(copy));
}

void PhiLoopRewritePass::RunAll() {
  WorklistPass::RunAll();
  for (uint32_t k = 0; k < candidates->size; ++k)
    if (VisitMembers(reinterpret_cast<GrowArray*>(candidates->data[k]))) changed = true;
}

void PhiLoopRewritePass::ResetState() {
  loop = nullptr;
  phi = increment = compare = loopInstr = nullptr;
  traced = backComponent = startComponent = limitComponent = limitSide = compareOpcode = 0;
  step = 0x7FFFFFFE;
  stepKind = knownStart = literalLimit = invert = testReadsIncrement = usedElsewhere = 0;
  conversion = limitConversion = nullptr;
  startAlu = nullptr;
  start = limit = 0;
  limitRegister = -1;
  startRegister = startSlot = -1;
  startSlotByte = 0;
  exitIf = nullptr;
  breakBlock = nullptr;
  increments = GrowArray::Create(context->PassArena(), 2);
  secondPhi = nullptr;
  equalSteps = 0;
}

bool PhiLoopRewritePass::IsMember(const IrInst* i, GrowArray* list) const {
  for (uint32_t k = 0; k < list->size; ++k)
    if (reinterpret_cast<const IrInst*>(list->data[k]) == i) return true;
  return false;
}

bool PhiLoopRewritePass::IsInvariant(IrInst* d) const {
  if (!d) return false;
  if (loop && d->block == loop->immediateDominator) return true;
  uint32_t c = 0;
  d = ThroughMoves(d, &c, [](IrInst*) { return true; });
  return d && d->IsLiteralDef();
}

bool PhiLoopRewritePass::MatchInductionCycle(GrowArray* list) {
  if (list->size < 2) return false;
  for (uint32_t k = 0; k < list->size; ++k) {
    auto* m = reinterpret_cast<IrInst*>(list->data[k]);
    if (!Live(m)) return false;
    if (m->PendingUses() > 1) usedElsewhere = 1;
    if (m->IsPhi() && !m->block->IsLoopHeader()) {
      // With option 60 one further phi may choose between two steps.
      if (!context->OptionOn(60) || secondPhi || m->block->IsPostLoopFooter() || m->HasOutputModifier()) return false;
      for (uint32_t s = 1; s <= m->sourceCount; ++s)
        if (!IsMember(m->SourceDef(s), list) && !IsInvariant(m->SourceDef(s))) return false;
      secondPhi = m;
      continue;
    }
    if (m->Opcode() == 36 || m->Opcode() == 256) {
      // A select between two adds, under a condition that does not change in the loop.
      if (secondPhi || m->sourceCount != 3 || m->HasOutputModifier() || m->SourceHasModifier(2) ||
          m->SourceHasModifier(3))
        return false;
      const IrInst* a = m->SourceDef(2);
      const IrInst* b = m->SourceDef(3);
      if (!a || !b || !IsAdd(a->Opcode()) || !IsAdd(b->Opcode())) return false;
      if (!IsMember(a, list) || !IsMember(b, list)) return false;
      if (!IsMember(m->SourceDef(1), list) && !IsInvariant(m->SourceDef(1))) return false;
      secondPhi = m;
      continue;
    }
    if (m->IsPhi()) {
      // One loop-header phi per component.
      if (phi) return false;
      phi = m;
      loop = static_cast<LoopHeaderBlock*>(m->block);
      if (m->DestWriteCount() != 1 || m->sourceCount != 2) return false;
      const uint8_t* sel = m->Operand(2)->selector;
      if (sel[0] > 3 || sel[1] != sel[0] || sel[2] != sel[0] || sel[3] != sel[0]) return false;
      if (!IsMember(m->SourceDef(2), list)) return false;
      continue;
    }
    if (m->IsPlainMove()) {
      if (!IsMember(m->SourceDef(1), list)) return false;
      continue;
    }
    if (!IsAdd(m->Opcode()) || m->sourceCount != 2 || m->HasOutputModifier()) return false;
    const bool in1 = IsMember(m->SourceDef(1), list), in2 = IsMember(m->SourceDef(2), list);
    if (in1 == in2 || !IsInvariant(m->SourceDef(in1 ? 2 : 1))) return false;
    increments->Append(Word(m));
  }
  if (!phi || !increments->size) return false;
  for (uint32_t c = 0; c < 4; ++c)
    if (phi->DestWritesComponent(c)) traced = c;
  return true;
}

bool PhiLoopRewritePass::MatchLoop(LoopHeaderBlock* l) {
  if (l->PredecessorCount() != 2 || l->continueCount || l->breakCount != 1 || !l->control) return false;
  if (l->Predecessor(1) != l->footer) return false;
  IrInst* ctl = l->control;
  if (!Live(ctl)) return false;
  if (ctl->Opcode() == kIrOpWhileControl) {
    loopInstr = ctl;
    return true;
  }
  if (ctl->Opcode() != kIrOpLoopControl) return false;
  IrInst* count = ctl->SourceDef(1);
  if (!count || !count->IsLiteralDef() || !count->HasLiteralComponent(0) || count->classData[1] != kKindInt)
    return false;
  const uint32_t n = LiteralValue(count, 0);
  if (n != 255 && n != 65535) return false;
  loopInstr = ctl;
  return true;
}

bool PhiLoopRewritePass::FindStep() {
  if (increments->size == 0 || increments->size > 2) return false;
  auto* first = reinterpret_cast<IrInst*>(increments->data[0]);
  if (increments->size == 2) {
    // Two steps only through the second phi (or select) choosing between exactly these two.
    auto* other = reinterpret_cast<IrInst*>(increments->data[1]);
    if (!context->OptionOn(60) || !secondPhi || first->DestMask() != other->DestMask()) return false;
    const bool select = !secondPhi->IsPhi();
    if (!select && secondPhi->sourceCount != 2) return false;
    const IrInst* a = secondPhi->SourceDef(select ? 2 : 1);
    const IrInst* b = secondPhi->SourceDef(select ? 3 : 2);
    if (!((a == first && b == other) || (a == other && b == first))) return false;
  }
  // The back edge's component, followed to the first add: through source 1 of a move, through
  // source 2 of anything else (the second phi or select).
  uint32_t c = phi->Operand(2)->selector[0];
  IrInst* d = phi->SourceDef(2);
  for (uint32_t n = 0; d && !IsAdd(d->Opcode()); ++n) {
    const uint32_t k = d->IsMoveLike() ? 1 : 2;
    if (n >= kChainLimit || c > 3 || d->sourceCount < k) return false;
    c = d->Operand(k)->selector[c];
    d = d->SourceDef(k);
  }
  if (!d || c > 3 || !IsMember(d, increments)) return false;
  // The other increment and the second phi still read the header phi: they are left to dead code.
  if (increments->size == 2) usedElsewhere = 1;
  bool chosen = false;
  for (uint32_t e = 0; e < increments->size; ++e) {
    auto* inc = reinterpret_cast<IrInst*>(increments->data[e]);
    if (!inc->DestWritesComponent(c)) return false;
    if (inc->DestWriteCount() > 1 || inc->PendingUses() > 1) usedElsewhere = 1;
    IrInst* s2 = inc->SourceDef(2);
    const uint32_t k = s2 && s2->IsLiteralDef() ? 2 : 1;
    uint32_t lc = inc->Operand(k)->selector[c];
    IrInst* lit = ThroughMoves(inc->SourceDef(k), &lc, [](IrInst*) { return true; });
    if (!lit || !lit->IsLiteralDef() || !lit->HasLiteralComponent(lc)) return false;
    // The other source must lead back to the phi's own component.
    uint32_t pc = inc->Operand(3 - k)->selector[c];
    if (ThroughMoves(inc->SourceDef(3 - k), &pc, [](IrInst*) { return true; }) != phi || pc != traced) return false;
    uint32_t v = LiteralValue(lit, lc);
    const uint8_t kind = inc->Opcode() == 17 ? 2 : 1;
    if (kind == 2) {
      if (inc->SourceAbs(k)) v &= 0x7FFFFFFFu;
      if (inc->SourceNeg(k)) v ^= 0x80000000u;
    } else {
      if (inc->SourceAbs(k) && int32_t(v) < 0) v = 0u - v;
      if (inc->SourceNeg(k)) v = 0u - v;
    }
    // Both steps must count the same way.
    if (chosen && kind != stepKind) return false;
    const bool larger = !chosen || (kind == 2 ? AsFloat(v) > AsFloat(uint32_t(step)) : int32_t(v) > step);
    if (chosen && kind == 1 && int32_t(v) == step) equalSteps = 1;
    if (larger) {
      if (chosen) equalSteps = 0;
      stepKind = kind;
      step = int32_t(v);
      increment = inc;
      chosen = true;
    }
  }
  backComponent = c;
  return chosen;
}

bool PhiLoopRewritePass::FindStart() {
  startComponent = phi->Operand(1)->selector[traced];
  uint32_t c = startComponent;
  IrInst* d = ThroughMoves(phi->SourceDef(1), &c, [](IrInst*) { return true; });
  // An integer start computed by an ALU instruction counts only against a limit of that start
  // plus a literal (the test matches it). Float starts are left out: s + K and the repeated
  // steps round apart, so the count from 0 could be one off.
  if (d && !d->IsLiteralDef() && d->DescHas(kFb0, 0x80) && stepKind == 1) {
    startAlu = d;
    startComponent = c;
    return true;
  }
  if (!d) return false;
  startComponent = c;
  // A start read from the indexed constant buffer: an index-register load of a kc_al register
  // from that buffer's slot.
  const int32_t loadType = d->OperandRegType(0);
  if (d->Opcode() == kIrOpIndexLoad && d->DescHas(kFb4, 0x02) && (loadType == 74 || loadType == 75)) {
    const IrInst* buffer = d->SourceDef(1);
    if (!Live(buffer) || buffer->Opcode() != kIrOpBufferSlot || buffer->OperandRegType(0) != kRegTypeIndexedCb)
      return false;
    startSlot = buffer->OperandRegNumber(0);
    startSlotByte = 1;
    startRegister = d->OperandAllocValue(0);
    return true;
  }
  if (!d->IsLiteralDef()) return false;
  // A constant register whose value the literal does not know: the start is read at run time.
  if (!d->HasLiteralComponent(c)) {
    startRegister = d->OperandRegNumber(0);
    return true;
  }
  if (d->OperandRegType(0) == kRegTypeSmi) return false;  // a literal of this type gives no known start
  knownStart = 1;
  start = LiteralValue(d, c);
  return true;
}

bool PhiLoopRewritePass::MatchExitTest(IrInst* cond, IfHeaderBlock* x, bool* breakInElse) {
  // Only a one-source test is read: the targets' if-condition hook answers no for any other if,
  // a two-source compare (IR 134) too, and a test it does not read is refused.
  if (!Live(cond) || cond->Opcode() != kIrOpIf) return false;
  // A test the target does not read as a compare may still be an integer counter's and.
  if (!context->target->SimplifyIfCondition(cond, graph)) {
    const IrInst* a = cond->SourceDef(1);
    if (IrInst::CompareCode(cond) != 7 || stepKind != 1 || !Live(a) || a->Opcode() != 195) return false;
  }
  if (cond->Opcode() != kIrOpIf || cond->SourceHasModifier(1)) return false;
  const uint32_t code = IrInst::CompareCode(cond);
  if (code > 7 || (code >= 2 && code <= 5)) return false;
  invert = code == 0 || code == 6;
  IrInst* d = cond->SourceDef(1);
  const uint32_t cd = cond->Operand(1)->selector[0];
  if (!Live(d) || cd > 3 || d->HasOutputModifier() || d->sourceCount != 2 || !d->DestWritesComponent(cd)) return false;
  compareOpcode = d->Opcode();
  // An integer counter may be compared as a float through an int-to-float conversion of it.
  const bool floatOfInt = stepKind == 1 && IsFloatCompare(compareOpcode);
  // The and form only for a counter stepping by exactly 1.
  const bool andForm = compareOpcode == 195 && stepKind == 1 && step == 1;
  // The sum of the counter and a literal compared with zero by the if itself.
  const bool addForm = stepKind == 1 ? compareOpcode == 50 || compareOpcode == 199 : compareOpcode == 17;
  if (!floatOfInt && !andForm && !addForm && (stepKind == 1 ? !IsIntCompare(compareOpcode) : !IsFloatCompare(compareOpcode)))
    return false;
  // The sum goes with the test: it must be the test's own, never the counter's step.
  if (addForm && (d == increment || d->block != x)) return false;
  for (uint32_t pass = 0; pass < 2 && !limitSide; ++pass)
    for (uint32_t side = 1; side <= 2 && !limitSide; ++side) {
      if (d->SourceHasModifier(side) || pass != uint32_t(floatOfInt)) continue;
      IrInst* s = d->SourceDef(side);
      uint32_t sc = d->Operand(side)->selector[cd];
      if (floatOfInt) {
        // The conversion reads the counter's component plainly and is read by the test alone.
        if (!Live(s) || s->Opcode() != 245 || sc > 3 || !s->DestWritesComponent(sc) || s->HasOutputModifier() ||
            s->SourceHasModifier(1))
          continue;
        conversion = s;
        sc = s->Operand(1)->selector[sc];
        s = s->SourceDef(1);
      }
      if (s == phi && sc == traced) testReadsIncrement = 0;
      else if (s == increment && sc == backComponent) testReadsIncrement = 1;
      else continue;
      limitSide = 3 - side;
    }
  if (floatOfInt && !limitSide) conversion = nullptr;
  if (!limitSide || d->SourceHasModifier(limitSide)) return false;
  uint32_t lc = d->Operand(limitSide)->selector[cd];
  IrInst* ls = d->SourceDef(limitSide);
  if (Live(ls) && ls->Opcode() == 245 && lc <= 3) {
    // The limit read through an int-to-float conversion: the integer behind it is the limit. On
    // the scalar lane the conversion's unread selector bytes stand for its first read one.
    if (ls->HasOutputModifier() || ls->SourceHasModifier(1)) return false;
    const uint8_t* sel = ls->Operand(1)->selector;
    uint32_t m = sel[lc];
    for (uint32_t k = 0; m > 3 && k < 4 && context->OpIsTransUnit(245); ++k)
      if (sel[k] <= 3) m = sel[k];
    if (m > 3) return false;
    limitConversion = ls;
    lc = m;
    ls = ls->SourceDef(1);
  }
  IrInst* l = ThroughMoves(ls, &lc, [](IrInst*) { return true; });
  if (l && l->Opcode() == 274 && context->OptionOn(93)) {
    // An indexed constant read with a literal index is lowered for the passes after this one.
    const IrInst* index = l->SourceDef(2);
    if (index && (index->OperandRegType(0) == 13 || index->OperandRegType(0) == 56))
      context->target->LowerConstIndexedMove(d, l, graph);
    return false;
  }
  if (startAlu) {
    // The limit is that start plus a literal: a count from 0 to the literal.
    const uint32_t op = l ? l->Opcode() : 0;
    if ((op != 50 && op != 199) || l->HasOutputModifier() || l->SourceHasModifier(1) || l->SourceHasModifier(2)) return false;
    const IrInst* s2 = l->SourceDef(2);
    const uint32_t side = s2 && s2->IsLiteralDef() ? 2 : 1;
    IrInst* lit = l->SourceDef(side);
    if (!lit || !lit->IsLiteralDef()) return false;
    uint32_t oc = l->Operand(3 - side)->selector[lc];
    if (ThroughMoves(l->SourceDef(3 - side), &oc, [](IrInst*) { return true; }) != startAlu || oc != startComponent)
      return false;
    knownStart = 1;
    start = 0;
    lc = l->Operand(side)->selector[lc];
    l = lit;
    if (lc > 3) return false;
  }
  if (!l || !l->IsLiteralDef()) return false;
  limitComponent = lc;
  const uint32_t relation = IrInst::CompareCode(d);
  // A float count at run time needs a rounding rule; with the limit converted too, the test
  // compares two converted integers, exact up to the loop's own count of at most 65535.
  if (conversion && !l->HasLiteralComponent(lc) && (!limitConversion || loopInstr->Opcode() != kIrOpLoopControl))
    return false;
  if (limitConversion && !conversion && stepKind != 2) return false;
  // A limit of 0 would forget the addend: the sum is counted with its literal instead.
  if (addForm && !l->HasLiteralComponent(lc)) return false;
  if (andForm) {
    // A known count through a literal of 0 or a power of two.
    if (!l->HasLiteralComponent(lc)) return false;
    const uint32_t k = LiteralValue(l, lc);
    if (k & (k - 1)) return false;
  }
  if (l->HasLiteralComponent(lc) && limitConversion) {
    // The test sees the integer limit as a single-precision float.
    literalLimit = 1;
    limit = Bits(float(int32_t(LiteralValue(l, lc))));
  } else if (l->HasLiteralComponent(lc) && !((stepKind == 2 || conversion) && IsNan(LiteralValue(l, lc)))) {
    literalLimit = 1;
    limit = LiteralValue(l, lc);
  } else {
    // A limit read at run time: the hardware counts to it, so only an integer counter from 0 by 1
    // that breaks once it reaches the limit qualifies (a float count would need a rounding rule).
    if (stepKind != 1 || relation == 0 || (conversion && !limitConversion)) return false;
    limitRegister = l->OperandRegNumber(0);
    const bool e = limitSide == 2;
    if (relation != (e ? 3u : 2u)) return false;
    *breakInElse = e;
  }
  if (d->PendingUses() != 1 || (conversion && conversion->PendingUses() != 1)) usedElsewhere = 1;
  if (limitConversion && limitConversion->block == x && limitConversion->PendingUses() != 1) return false;
  compare = d;
  if (literalLimit) {
    // With a known count the break is in the else arm when that arm leads to a BREAK.
    *breakInElse = x->elseArm && x->elseArm->HasSuccessors() && x->elseArm->Successor(0) &&
                   x->elseArm->Successor(0)->IsBreak();
  } else if (!invert) {
    *breakInElse = !*breakInElse;
  }
  IrBlock* arm = *breakInElse ? x->elseArm : x->thenArm;
  if (!arm || !BlockIsEmpty(arm) || arm->SuccessorCount() != 1 || arm->Successor(0) != breakBlock) return false;
  exitIf = x;
  return true;
}

int32_t PhiLoopRewritePass::TripCount(bool breakInElse) const {
  uint32_t v = start;
  auto advance = [&]() {
    if (stepKind == 1) v += uint32_t(step);
    else v = Bits(AsFloat(v) + AsFloat(uint32_t(step)));
  };
  if (testReadsIncrement) advance();
  for (int32_t n = 0; n < kTripLimit; ++n) {
    // Through the conversion the test sees the counter as a single-precision float.
    const uint32_t seen = conversion ? Bits(float(int32_t(v))) : v;
    const bool holds = limitSide == 2 ? CompareHolds(compareOpcode, seen, limit) : CompareHolds(compareOpcode, limit, seen);
    const bool thenTaken = invert ? !holds : holds;
    if (thenTaken != breakInElse) return n;
    advance();
  }
  return -1;
}

bool PhiLoopRewritePass::ConvertToCountedLoop(bool breakInElse) {
  CompileContext& c = *context;
  ShaderGraph* g = graph;
  // A start read at run time counts only to a limit read at run time: the hardware takes both.
  if (!knownStart && literalLimit) return false;
  int32_t n = 0;
  if (literalLimit) {
    n = TripCount(breakInElse);
    if (n < 0 || n > kTripLimit - 1) return false;
    // A loop of count 255 ends there even when its break has not fired.
    if (loopInstr->Opcode() == kIrOpLoopControl && uint32_t(n) > LiteralValue(loopInstr->SourceDef(1), 0)) return false;
  } else if (knownStart) {
    const uint32_t first = testReadsIncrement ? start + uint32_t(step) : start;
    if (step != 1 || first != 0) return false;
  }
  // Two different steps give no count: the loop keeps its test and only learns its trip data.
  if (increments->size == 2 && !equalSteps) {
    loop->tripKind = stepKind;
    loop->SetTripInfo(uint32_t(step), start, uint32_t(n));
    return false;
  }
  IfHeaderBlock* x = exitIf;
  if (x->PredecessorCount() != 1) return false;
  // Code between the header and the test runs once more on the last pass: it is copied after
  // the loop. The test must then stand at the body's top level, after a plain block.
  IrBlock* front = x->Predecessor(0);
  GrowArray* head = GrowArray::Create(c.PassArena(), 4);
  if (front != loop) {
    if (!front->IsSimple() || ShaderGraph::OuterRegionHeader(x) != loop) return false;
    uint32_t limit = ContextBlockCounter(g) + 1;
    for (IrListNode* n = loop->next; n && n->next && limit--; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      if (b == x || b->IsCallBlock() || b->IsJumpTable() || b->IsAny() || b->IsMirror() || b->IsSubrEntry() ||
          b->IsBreak() || b->IsContinue())
        return false;
      head->Append(Word(b));
      if (b == front) break;
    }
    if (!head->size || reinterpret_cast<IrBlock*>(head->data[head->size - 1]) != front) return false;
  }
  IrBlock* cont = breakInElse ? x->thenArm : x->elseArm;
  IrBlock* arm = breakInElse ? x->elseArm : x->thenArm;
  IrBlock* footer = x->footer;
  if (!cont || !footer || cont->PredecessorCount() != 1 || cont == footer) return false;
  if (!BlockIsEmpty(footer) || footer->PredecessorCount() != 1 || footer->SuccessorCount() != 1) return false;
  if (breakBlock->PredecessorCount() != 1 || !BlockIsEmpty(breakBlock)) return false;
  // The if header holds the test and nothing else that a later pass would miss.
  for (IrListNode* m = x->startMarker->next; m != x->endMarker; m = m->next) {
    auto* i = static_cast<IrInst*>(m);
    if (!i->TestFlag(kInstLinked) || i == x->condition) continue;
    if (i == conversion && conversion->PendingUses() == 1) continue;
    if (i == limitConversion && limitConversion->PendingUses() == 1) continue;
    if (i != compare || compare->PendingUses() != 1) return false;
  }
  PostLoopFooterBlock* plf = loop->postFooter;
  for (IrListNode* m = plf->startMarker->next; m != plf->endMarker; m = m->next) {
    auto* i = static_cast<IrInst*>(m);
    if (!i->TestFlag(kInstLinked) || !i->IsPhi()) continue;
    IrInst* v = PhiSourceFrom(i, breakBlock);
    if (!v || v->block == x || v->block == arm || v->block == breakBlock) return false;
  }
  const int32_t r = c.target->ReserveRegister(kRegTypeIntLiteral, 3, -1, 1, c);
  if (r < 0) return false;

  --loop->breakCount;
  IrInst* lit = IrInst::Create(kIrOpLiteral, c);
  lit->SetOperandNumberType(0, r, kRegTypeIntLiteral);
  lit->ops[0].SetSelector(kSelAllWritten);
  lit->classData[0] = 1;
  lit->classData[1] = kKindInt;
  lit->classData[2] = uint32_t(n);
  if (!literalLimit) {
    const IrInst* oldCount = loopInstr->SourceDef(1);
    const int32_t count = loopInstr->Opcode() == kIrOpWhileControl ? -1 : int32_t(LiteralValue(oldCount, 0));
    auto* record = static_cast<int32_t*>(c.ShaderArena()->Alloc(kRunTimeCountWords * sizeof(int32_t)));
    const int32_t words[kRunTimeCountWords] = {limitRegister,
                                               -1,
                                               limitConversion ? 1 : 0,
                                               int32_t(limitComponent),
                                               count,
                                               knownStart ? -1 : startRegister,
                                               knownStart ? -1 : startSlot,
                                               knownStart ? 0 : int32_t(startSlotByte),
                                               knownStart ? -1 : int32_t(startComponent)};
    std::memcpy(record, words, sizeof(words));
    lit->classData[1] = kKindRunTimeCount;
    lit->classData[2] = uint32_t(reinterpret_cast<uintptr_t>(record));
  }
  lit->counter = g->passCounter;
  VirtualReg* reg = g->regTable->FindOrCreate(kRegTypeIntLiteral, r, 0);
  lit->ops[0].reg = reg;
  reg->AddDef(lit, c);
  g->entryBlock->InsertSpecialInstr(lit);
  if (loopInstr->Opcode() == kIrOpWhileControl) {
    loopInstr->ChangeOpcode(kIrOpLoopControl);
    loop->whileForm = 0;
    loop->repByte = 1;
    loop->intLiteralControl = 0;
  }
  loopInstr->SetSourceDef(1, lit, true);
  loopInstr->SetOperandNumberType(1, r, kRegTypeIntLiteral);
  loopInstr->BindOperandReg(1, reg);
  loopInstr->SetOperandSwizzle(1, kSelReplicateX);
  loop->SetTripInfo(uint32_t(step), start, uint32_t(n));

  // The continuing arm follows the header directly, and its end the block after the footer.
  IrBlock* after = footer->Successor(0);
  IrBlock* contEnd = footer->Predecessor(0);
  IrBlock::RemoveSuccessor(x, cont);
  Retarget(front, x, cont);
  cont->immediateDominator = front;
  Retarget(contEnd, footer, after);
  if (after->immediateDominator == footer) after->immediateDominator = contEnd;
  GrowArray* copied = GrowArray::Create(c.PassArena(), 64);
  if (head->size) {
    IrBlock* next = plf->Successor(0);
    IrBlock::RemoveSuccessor(plf, next);
    IrBlock* last = g->CopyLoopIteration(loop, head, plf, 0, nullptr, copied);
    IrBlock::AddSuccessor(last, next);
    next->immediateDominator = last;
    for (uint32_t k = 0; k < head->size; ++k) {
      IrBlock* copy = plf;
      for (uint32_t j = 0; j <= k; ++j) copy = static_cast<IrBlock*>(copy->next);
      if (copy->loopDepth) --copy->loopDepth;
    }
  }
  for (IrListNode* m = plf->startMarker->next; m != plf->endMarker;) {
    auto* i = static_cast<IrInst*>(m);
    m = m->next;
    if (!i->TestFlag(kInstLinked) || !i->IsPhi()) continue;
    IrInst* v = PhiSourceFrom(i, breakBlock);
    IrInst* inCopy = v->id < copied->size ? reinterpret_cast<IrInst*>(copied->data[v->id]) : nullptr;
    RebindUses(g, i, inCopy ? inCopy : v);
    DropSources(g, i);
  }
  DropSources(g, x->condition);
  if (Live(compare)) DropSources(g, compare);
  if (Live(conversion) && conversion->block == x) DropSources(g, conversion);
  if (Live(limitConversion) && limitConversion->block == x) DropSources(g, limitConversion);
  for (IrBlock* b : {static_cast<IrBlock*>(breakBlock), arm, footer, static_cast<IrBlock*>(x)}) DetachAndDelete(b);
  if (!usedElsewhere) {
    DropSources(g, increment);
    DropSources(g, phi);
  }
  g->InvalidateOrders();
  return true;
}

bool PhiLoopRewritePass::VisitMembers(GrowArray* list) {
  ResetState();
  if (!MatchInductionCycle(list) || !MatchLoop(loop)) return false;
  if (phi->PendingUses() != 2) usedElsewhere = 1;
  if (!FindStep() || !FindStart()) return false;
  PostLoopFooterBlock* plf = loop->postFooter;
  if (!plf || plf->PredecessorCount() < 1) return false;
  breakBlock = plf->Predecessor(0) && plf->Predecessor(0)->IsBreak() ? plf->Predecessor(0)
               : plf->PredecessorCount() > 1                          ? plf->Predecessor(1)
                                                                      : nullptr;
  if (!breakBlock || !breakBlock->IsBreak()) return false;
  IrBlock* x = ShaderGraph::OuterRegionHeader(breakBlock);
  if (!x || !x->IsIfHeader()) return false;
  bool breakInElse = false;
  if (!MatchExitTest(static_cast<IfHeaderBlock*>(x)->condition, static_cast<IfHeaderBlock*>(x), &breakInElse))
    return false;
  if (!ConvertToCountedLoop(breakInElse)) return false;
  ++graph->convertedLoops;
  if (!literalLimit) ++graph->runtimeCountLoops;
  return true;
}

bool ShaderGraph::RunPhiLoopRewrite() {
  PhiLoopRewritePass pass(this);
  pass.RunAll();
  if (!pass.changed) return false;
  InvalidateOrders();
  RemoveDeadCode(false);
  InsertRegionPadBlocks(entryBlock, exitBlock);
  return true;
}

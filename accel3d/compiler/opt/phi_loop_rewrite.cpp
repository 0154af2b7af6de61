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
constexpr int32_t kRegTypeIntLiteral = 14;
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
  conversion = nullptr;
  startAlu = nullptr;
  start = limit = 0;
  limitRegister = -1;
  exitIf = nullptr;
  breakBlock = nullptr;
  increments = GrowArray::Create(context->PassArena(), 2);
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
    if (m->IsPhi()) {
      // One loop-header phi per component; any other phi would be a conditional step.
      if (phi || !m->block->IsLoopHeader()) return false;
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
  // A second increment needs the second phi of option 60, which is not matched.
  if (increments->size != 1) return false;
  backComponent = phi->Operand(2)->selector[0];
  uint32_t c = backComponent;
  IrInst* d = ThroughMoves(phi->SourceDef(2), &c, [](IrInst*) { return true; });
  IrInst* inc = reinterpret_cast<IrInst*>(increments->data[0]);
  if (d != inc || !inc->DestWritesComponent(c)) return false;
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
  if (inc->Opcode() == 17) {
    stepKind = 2;
    if (inc->SourceAbs(k)) v &= 0x7FFFFFFFu;
    if (inc->SourceNeg(k)) v ^= 0x80000000u;
  } else {
    stepKind = 1;
    if (inc->SourceAbs(k) && int32_t(v) < 0) v = 0u - v;
    if (inc->SourceNeg(k)) v = 0u - v;
  }
  step = int32_t(v);
  increment = inc;
  backComponent = c;
  return true;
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
  // Otherwise only a literal start gives a count; a start read at run time is not converted here.
  if (!d || !d->IsLiteralDef() || !d->HasLiteralComponent(c)) return false;
  knownStart = 1;
  start = LiteralValue(d, c);
  startComponent = c;
  return true;
}

bool PhiLoopRewritePass::MatchExitTest(IrInst* cond, IfHeaderBlock* x, bool* breakInElse) {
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
  IrInst* l = ThroughMoves(d->SourceDef(limitSide), &lc, [](IrInst*) { return true; });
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
  if (conversion && !l->HasLiteralComponent(lc)) return false;  // a float count at run time needs a rounding rule
  // The Part's limit of 0 would forget the addend: the sum is counted with its literal instead.
  if (addForm && !l->HasLiteralComponent(lc)) return false;
  if (andForm) {
    // A known count through a literal of 0 or a power of two.
    if (!l->HasLiteralComponent(lc)) return false;
    const uint32_t k = LiteralValue(l, lc);
    if (k & (k - 1)) return false;
  }
  if (l->HasLiteralComponent(lc) && !((stepKind == 2 || conversion) && IsNan(LiteralValue(l, lc)))) {
    literalLimit = 1;
    limit = LiteralValue(l, lc);
  } else {
    // A limit read at run time: the hardware counts to it, so only an integer counter from 0 by 1
    // that breaks once it reaches the limit qualifies (a float count would need a rounding rule).
    if (stepKind != 1 || relation == 0) return false;
    limitRegister = l->OperandRegNumber(0);
    const bool e = limitSide == 2;
    if (relation != (e ? 3u : 2u)) return false;
    *breakInElse = e;
  }
  if (d->PendingUses() != 1 || (conversion && conversion->PendingUses() != 1)) usedElsewhere = 1;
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
  if (!knownStart) return false;
  int32_t n = 0;
  if (literalLimit) {
    n = TripCount(breakInElse);
    if (n < 0 || n > kTripLimit - 1) return false;
    // A loop of count 255 ends there even when its break has not fired.
    if (loopInstr->Opcode() == kIrOpLoopControl && uint32_t(n) > LiteralValue(loopInstr->SourceDef(1), 0)) return false;
  } else {
    const uint32_t first = testReadsIncrement ? start + uint32_t(step) : start;
    if (step != 1 || first != 0) return false;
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
    const int32_t words[kRunTimeCountWords] = {limitRegister, -1, 0, int32_t(limitComponent), count, -1, -1, 0, -1};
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

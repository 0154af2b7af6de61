// The targets' rewrite hooks: the order in which the rewrite rules run for one instruction and for
// one use link, the if-condition inversion and the lowering of constant-indexed moves. The three
// hardware generations share the bodies; the IL target runs fewer of the rules.
#include "arena.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

// These numbers are option slots asked through OptionOn. Slots 38 and 72 work as a pair: the late
// partial merge runs only with 38 on and 72 off.
constexpr uint32_t kOptionReassociate = 27;
constexpr uint32_t kOptionUseLinkExtras = 36;
constexpr uint32_t kOptionScalePushDown = 37;
constexpr uint32_t kOptionPartialMerge = 38;
constexpr uint32_t kOptionNoPartialMerge = 72;
constexpr uint32_t kOptionSwizzleFold = 78;
constexpr uint32_t kOptionCombine = 80;
constexpr uint32_t kOptionConstIndex = 93;
// A descriptor rule asking to run again keeps the walk on one link at most this often.
constexpr uint32_t kRuleRepeatBound = 64;

OpcodeInfo* DescOf(IrInst* i) { return const_cast<OpcodeInfo*>(i->desc); }

// Covers only 186 to 189 and 205 to 210. The 38 to 41 compares are left out, so
// SimplifyIfCondition lists them separately and never inverts them.
bool IsAnyCompare(uint32_t op) { return (op >= 186 && op <= 189) || (op >= 205 && op <= 210); }

// The descriptor use-link loop: bit 1 of an answer reports a change, bit 0 asks for another run
// with the (possibly new) opcode's descriptor. Answers the last bits.
uint32_t RunUseLinkRules(IrInst* u, uint32_t i, IrInst* d, CompileContext& c, bool* result) {
  uint32_t bits = 0;
  // The bound ends the walk even if a rule asks for another run every time. A definition without a
  // descriptor gets no run, and the answer is then 0.
  for (uint32_t n = 0; n < kRuleRepeatBound && d->desc; ++n) {
    bits = DescOf(d)->UseLinkRule(u, i, d, c);
    // The flag is only ever set, so a change noted by the caller or by an earlier round survives a
    // later round that changes nothing.
    if (bits & 2) *result = true;
    if (!(bits & 1)) break;
  }
  return bits;
}

// D is read again from the user after a rule replaced it; null when the user reads nothing there.
IrInst* Reread(IrInst* u, uint32_t i, IrInst* d) { return IrInst::SourceDefOrDefault(u, i, d); }

// The single value a literal source reads in every used component.
bool ReadsUniform(const IrInst* i, uint32_t slot, uint32_t* kind, uint32_t* value) {
  const IrInst* d = i->SourceDef(slot);
  return d && d->IsLiteralDef() && i->SourceUniformLiteral(slot, kind, value, 0);
}

// Recognizes the literal that turns a compare of a 0 or -1 truth value into its negation: zero of
// either kind for opcode 205, an integer with all bits set for opcode 210.
bool IsNegationLiteral(const IrInst* c, uint32_t slot, bool minusOne) {
  uint32_t kind = 0, value = 0;
  if (!ReadsUniform(c, slot, &kind, &value)) return false;
  return minusOne ? (value == 0xFFFFFFFFu && kind == kLitInt) : value == 0;
}

}  // namespace

void ChipInfoGen1::ControlFlowHook(CompileContext& c) {
  if (c.graph) c.graph->RelinkRegionEdges();
}

// Memory and resource accesses count one each; ALU instructions a quarter of a group's lanes
// per written component, over the whole block.
uint32_t ChipInfoGen1::BlockCost(const IrBlock* block) const {
  if (!block || !block->startMarker) return 0;
  uint32_t accesses = 0, components = 0;
  // The walk starts behind the start marker and stops at the end marker, so neither marker is
  // weighed.
  for (const IrListNode* n = block->startMarker->next; n && n != block->endMarker; n = n->next) {
    auto* i = static_cast<const IrInst*>(n);
    if (!i->TestFlag(kInstLinked) || !i->desc) continue;
    // The two flags are tested independently: an instruction carrying both adds to both sums.
    if (i->DescHas(kFb0, 0x20)) ++accesses;
    if (i->DescHas(kFb0, 0x80)) components += i->DestWriteCount();
  }
  // The division is applied to the block's total, not per instruction. Two accesses and 7 written
  // components cost 2 + 7 / 4 = 3, while 3 components alone cost 0.
  return accesses + components / 4;
}

// Each rule may take the instruction out of its block, so the linked flag is tested again before
// the next rule touches it.
void ChipInfoGen1::RewriteInstruction(IrInst* instruction, ShaderGraph* g) {
  CompileContext& c = *g->context;
  if (!instruction->TestFlag(kInstLinked) || !instruction->desc) return;
  DescOf(instruction)->RewriteInstr(instruction, c);
  if (!instruction->TestFlag(kInstLinked)) return;
  if (!c.CanUseFeature106() && c.OptionOn(kOptionReassociate)) IrInst::Reassociate(instruction, g);
  if (instruction->TestFlag(kInstLinked)) IrInst::MergeEqualAddMul(instruction, g);
  if (instruction->TestFlag(kInstLinked)) IrInst::CompareToSetRelation(instruction, g);
}

// Runs the rules in a fixed order on the link from source i of u to d. A rule may replace the
// definition, so d is read again after such a rule, and the walk ends with true once nothing is
// left to read there.
bool ChipInfoGen1::RewriteUseLink(IrInst* u, uint32_t i, IrInst* d, ShaderGraph* g) {
  CompileContext& c = *g->context;
  if (!d || !d->desc) return false;
  bool result = false;
  if (DescOf(d)->FoldIntoUser(d, c)) {
    d = Reread(u, i, d);
    if (!d) return true;
  }
  uint32_t bits = RunUseLinkRules(u, i, d, c, &result);
  if (c.OptionOn(kOptionSwizzleFold) && u && !u->IsMoveLike() && IrInst::FoldSwizzleIntoDef(u, i, g)) result = true;
  // Bit 2 of the last rule answer opens the move clean-up, so most of the work below depends on
  // what the descriptor said about d.
  if (c.OptionOn(kOptionUseLinkExtras) && (bits & 4)) {
    // Only a merge that happened counts as a change: a walk revisits changed links.
    if (d->IsMoveLike() && IrInst::MergePartialWrite(d, g)) result = true;
    bool changed = false;
    bool again = false;
    if (IrInst::CleanUpMove(d, g, &changed)) {
      result = true;
      again = true;
      d = Reread(u, i, d);
      if (!d) return true;
    }
    if (u) {
      bool propagated = false;
      // Either the return value or the out flag is enough to count as a change.
      if (IrInst::PropagateCopyAtLink(u, i, d, g, &propagated) || propagated) {
        result = true;
        d = Reread(u, i, d);
        if (!d) return true;
      }
    }
    // After a clean-up d may be another instruction, so the descriptor rules get a second run. Its
    // answer bits are dropped, which keeps the clean-up from being entered twice.
    if (again) RunUseLinkRules(u, i, d, c, &result);
  }
  if (c.OptionOn(kOptionScalePushDown) && IrInst::PushOutputScaleDown(d, g)) result = true;
  if (c.OptionOn(kOptionPartialMerge) && !c.OptionOn(kOptionNoPartialMerge)) IrInst::MergePartialWrite(d, g);
  if (c.OptionOn(kOptionCombine)) {
    // The limit is compared as signed, so a limit of 0 or below turns this rule off from the
    // start. The source rule that follows does not consult the limit.
    if (int32_t(g->combineCount) < c.combineLimit && IrInst::CombineTiedDef(u, i, d, g)) {
      result = true;
      d = Reread(u, i, d);
      if (!d) return true;
    }
    if (IrInst::CombineTiedSource(u, i, d, g)) {
      result = true;
      d = Reread(u, i, d);
      if (!d) return true;
    }
  }
  if (c.OptionOn(kOptionConstIndex) && d->Opcode() == kIrOpMove2) {
    IrInst* a = d->SourceDef(1);
    IrInst* b = d->SourceDef(2);
    // The base must be a type 66 register numbered below the indexed constant buffer limit, or a
    // type 93 register of any number.
    const bool base = a && ((a->OperandRegType(0) == 66 && a->OperandRegNumber(0) < IndexedConstBufferLimit()) ||
                            a->OperandRegType(0) == 93);
    if (base && b && (b->OperandRegType(0) == 13 || b->OperandRegType(0) == 56)) {
      // Both forms of the lowering keep d's storage, so d stays usable below without being read
      // again.
      LowerConstIndexedMove(u, d, g);
      result = true;
    }
  }
  if (u && u->IsPhi() && d->IsDestKcAlOrCk()) {
    IrInst::IsolateKcAlPhiSource(u, i, d, g);
    result = true;
  }
  if (!d->IsDestKcAlOrCk()) return result;
  if (u && u->block != d->block && !u->IsPhi() && u->block) {
    // A kc_al value is read in the block that loads it: the reader in another block gets its own.
    IrInst* clone = IrInst::Clone(d, c, false);
    // The clone's own id becomes its register number, which keeps its value apart from d's while
    // the register type stays the same.
    clone->SetOperandNumberType(0, int32_t(clone->id), d->OperandRegType(0));
    clone->counter = g->passCounter;
    clone->uses = g->KeepsUseLists() ? GrowArray::Create(c.PassArena(), 2) : nullptr;
    clone->ClearFlag(kInstInFixedList);
    // The clone reads the same sources as d, so each of them gains one reader, in the count and,
    // where one exists, in the use list.
    for (uint32_t k = 1; k <= clone->sourceCount; ++k)
      if (IrInst* s = clone->SourceDef(k)) {
        s->AddUse();
        if (s->uses) s->uses->Append(reinterpret_cast<uintptr_t>(clone));
      }
    u->block->InsertInstrBefore(u, clone);
    clone->SetFlag(kInstLinked);
    // Remembered before the source is replaced and set again afterwards, so that relinking cannot
    // lose the trailing-source mark.
    const bool trailing = u->TestFlag(kInstTrailingSource) && i == u->sourceCount;
    u->SetSourceDef(i, clone, true);
    u->SetOperandNumberType(i, int32_t(clone->id), clone->OperandRegType(0));
    if (trailing) u->SetFlag(kInstTrailingSource);
    d->RemoveIfDead(c, false);
  }
  return true;
}

// Answers whether the condition comes from an opcode accepted here. When the condition negates a
// compare, the negation is bypassed and the compare itself inverted.
bool ChipInfoGen1::SimplifyIfCondition(IrInst* instruction, ShaderGraph* g) {
  CompileContext& c = *g->context;
  if (instruction->Opcode() != 135) return false;
  IrInst* cond = instruction->SourceDef(1);
  if (!cond) return false;
  const uint32_t op = cond->Opcode();
  bool negation = false;
  if (op == 205 || op == 210) {
    const bool minusOne = op == 210;
    if (IsNegationLiteral(cond, 2, minusOne)) {
      negation = true;
    } else if (IsNegationLiteral(cond, 1, minusOne)) {
      // Puts the tested value into source 1, where the code below looks for the inner compare.
      IrInst::SwapOperands(cond, 1, 2);
      negation = true;
    }
  }
  if (op == 198 || negation) {
    IrInst* p = cond->SourceDef(1);
    if (p && IsAnyCompare(p->Opcode())) {
      // The compare is inverted in place, so it may feed nothing but this condition.
      if (!p->IsVisitedInPass() || !cond->IsVisitedInPass() || cond->SourceHasModifier(1)) return false;
      // The branch will skip one instruction, so both swizzles are composed into one. This must
      // happen before the branch's source is replaced.
      const uint32_t sel = Swizzle::Compose(cond->GetOperandSwizzle(1), instruction->GetOperandSwizzle(1));
      instruction->SetSourceDef(1, p, true);
      instruction->SetOperandNumberType(1, p->OperandRegNumber(0), p->OperandRegType(0));
      instruction->SetOperandSwizzle(1, sel);
      cond->RemoveIfDead(c, false);
      IrInst::SwapOperands(p, 1, 2);
      IrInst::InvertCompare(p, c);
      return true;
    }
    // Opcode 198 without a compare beneath it is refused, whereas 205 and 210 are compares
    // themselves and go on to the test below.
    if (op == 198) return false;
  }
  const uint32_t now = cond->Opcode();
  return IsAnyCompare(now) || (now >= 38 && now <= 41) || (now >= 89 && now <= 92) || now == 17 || now == 50 ||
         now == 199;
}

// Turns a move with a literal index into opcode 129 holding the index as a constant. Over a 327
// base a separate load is inserted and d becomes a plain move; otherwise d itself is rebuilt as
// the load.
void ChipInfoGen1::LowerConstIndexedMove(IrInst* u, IrInst* d, ShaderGraph* g) {
  CompileContext& c = *g->context;
  IrInst* l = d->SourceDef(2);
  IrInst* base = d->SourceDef(1);
  // The index must select one single component; a negative answer leaves the move untouched.
  const int32_t comp = Swizzle::ReplicatedComponent(d->GetOperandSwizzle(2));
  if (!l || !base || comp < 0 || !l->IsLiteralDef() || !l->HasLiteralComponent(uint32_t(comp))) return;
  const uint32_t raw = reinterpret_cast<const LiteralWords*>(l->classData)->pairs[comp].value;
  int32_t n = 0;
  // Type 13 gives the word as an integer. Otherwise 0x3F800000, the bits of 1.0f, gives 1, and
  // both +0.0f and -0.0f give 0. Any other word of type 56 is taken as it stands, so 5 gives 5.
  if (l->OperandRegType(0) == 13) n = int32_t(raw);
  else if (raw == 0x3F800000u) n = 1;
  else if ((raw & 0x7FFFFFFFu) == 0) n = 0;
  else if (l->OperandRegType(0) == 56) n = int32_t(raw);
  const uint32_t indexField = d->classData[1];
  if (base->Opcode() == 327) {
    IrInst* load = IrInst::Create(129, c);
    load->defFlag = 1;
    load->SetOperandNumberType(0, int32_t(load->id), 74);
    load->SetOperandSwizzle(0, kSelAllWritten);
    load->allocValue = n;
    load->classData[1] = indexField;
    load->sourceCount = 1;
    load->SetSourceDefRaw(1, base);
    load->SetOperandNumberType(1, base->OperandRegNumber(0), base->OperandRegType(0));
    load->SetOperandSwizzle(1, d->GetOperandSwizzle(1));
    // One pending use, since d is the load's only reader.
    load->counter = g->passCounter + 1;
    if (g->KeepsUseLists()) {
      load->uses = GrowArray::Create(c.PassArena(), 2);
      load->uses->Append(reinterpret_cast<uintptr_t>(d));
      // The load takes d's place among the readers of base, so the number of readers stays the
      // same.
      if (base->uses) {
        base->uses->RemoveValue(reinterpret_cast<uintptr_t>(d));
        base->uses->Append(reinterpret_cast<uintptr_t>(load));
      }
    }
    d->block->InsertInstrBefore(d, load);
    load->SetFlag(kInstLinked);
    d->SetSourceDef(2, nullptr, true);
    d->SetOpcodeAndTrim(48);
    d->SetSourceDefRaw(1, load);
    d->SetOperandNumberType(1, int32_t(load->id), 74);
    // The load already applies d's old source swizzle, so applying it here again would permute the
    // components twice.
    d->SetOperandSwizzle(1, kSelIdentity);
    l->RemoveIfDead(c, false);
    return;
  }
  // Rebuilt in place with a new id: the storage keeps its readers.
  const uint32_t pending = d->PendingUses();
  IrBlock* home = d->block;
  IrListNode* before = d->prev;
  const uint32_t baseSel = d->GetOperandSwizzle(1);
  const uint32_t mask = d->DestMask();
  GrowArray* uses = d->uses;
  d->SetSourceDef(1, nullptr, true);
  d->SetSourceDef(2, nullptr, true);
  d->UnlinkFromBlock();
  d->Construct(129, c);
  d->uses = uses;
  d->defFlag = 1;
  d->SetOperandNumberType(0, int32_t(d->id), 74);
  d->SetOperandSwizzle(0, mask);
  d->allocValue = n;
  d->classData[1] = indexField;
  d->sourceCount = 1;
  d->SetSourceDef(1, base, true);
  d->SetOperandNumberType(1, base->OperandRegNumber(0), base->OperandRegType(0));
  d->SetOperandSwizzle(1, baseSel);
  // The readers still point at this storage, so their pending count is carried over to the new
  // instruction.
  d->counter = g->passCounter + pending;
  // With at most one pending use and a non-phi reader in another block, the load moves to that
  // block. Otherwise it returns to its old position, where it still precedes its other readers.
  if (u && !u->IsPhi() && u->block && u->block != home && pending <= 1) {
    u->block->InsertAfterPhis(d);
  } else {
    IrListNode::LinkAfter(d, before);
    d->block = home;
  }
  d->SetFlag(kInstLinked);
  l->RemoveIfDead(c, false);
}

// Option 27 gates both rules here, while the hardware version runs the add-mul merge regardless of
// it.
void ChipInfoIl::RewriteInstruction(IrInst* instruction, ShaderGraph* g) {
  CompileContext& c = *g->context;
  if (!instruction->TestFlag(kInstLinked) || !c.OptionOn(kOptionReassociate)) return;
  IrInst::Reassociate(instruction, g);
  if (instruction->TestFlag(kInstLinked)) IrInst::MergeEqualAddMul(instruction, g);
}

// Follows the hardware order without the definition fold, the swizzle fold, the combines, the
// constant-index lowering and the kc_al handling. The descriptor rules are not run again after a
// clean-up.
bool ChipInfoIl::RewriteUseLink(IrInst* u, uint32_t i, IrInst* d, ShaderGraph* g) {
  CompileContext& c = *g->context;
  if (!d || !d->desc) return false;
  bool result = false;
  const uint32_t bits = RunUseLinkRules(u, i, d, c, &result);
  if (c.OptionOn(kOptionUseLinkExtras) && (bits & 4)) {
    // Only a merge that happened counts as a change: a walk revisits changed links.
    if (d->IsMoveLike() && IrInst::MergePartialWrite(d, g)) result = true;
    bool changed = false;
    if (IrInst::CleanUpMove(d, g, &changed)) {
      result = true;
      d = Reread(u, i, d);
      if (!d) return true;
    }
    bool propagated = false;
    if (u && (IrInst::PropagateCopyAtLink(u, i, d, g, &propagated) || propagated)) {
      result = true;
      d = Reread(u, i, d);
      if (!d) return true;
    }
  }
  if (c.OptionOn(kOptionScalePushDown) && IrInst::PushOutputScaleDown(d, g)) result = true;
  if (c.OptionOn(kOptionPartialMerge) && !c.OptionOn(kOptionNoPartialMerge)) IrInst::MergePartialWrite(d, g);
  return result;
}

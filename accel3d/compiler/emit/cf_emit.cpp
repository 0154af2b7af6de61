// Structured control flow: IF regions, loops, breaks and continues, jump tables, calls and
// barriers, either on the hardware's control-flow stack or flattened into predicated code whose
// per-lane nesting counter lives in component w of the scratch register.
#include <cstdint>
#include <cstring>

#include "arena.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "hw_assembler.h"
#include "inst_word_codec.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ir_list.h"
#include "opcode_info.h"
#include "reg_assigner.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

// BeginIf emits the jump past the then arm when the header carries this bit; without it, lanes
// with a false condition still walk through the arm's words.
constexpr uint32_t kBlockIfSkip = 0x400;
// Chooses the flattened path. DepthCheck sets it on an IF or loop header as the hardware stack
// nears its limit, and the matching else, end, break and continue code reads it back, so it must
// not change once the header has been emitted.
constexpr uint32_t kBlockFlat = 0x1000;
// RemoveCondition copies this from the condition before deleting it, because ValidPixelRule needs
// the answer for jumps emitted after the condition is gone.
constexpr uint32_t kBlockNoValidPixel = 0x8000;
constexpr uint32_t kInstAllLanes = 12;   // 0x1000: runs for invalid pixels too
constexpr int32_t kRegTypePredicate = 58;
constexpr uint32_t kIfNesting = kIcNotImplemented;  // 14: neither the stack nor flattening holds it
constexpr uint32_t kOne = 0x3F800000u;
constexpr uint32_t kIrOpLiteralDef = 118;

bool Bit14(const IrBlock* b) { return (b->flags & kBlockEmitFlag) != 0; }
bool Nested(const IrBlock* b) { return b->nestLevel > 0; }

uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Finds the loop that owns a break, continue, footer or header block. Callers use the result
// without a null test, so they depend on Fail not returning.
LoopHeaderBlock* LoopOf(IrBlock* b, CompileContext& c) {
  IrBlock* h = nullptr;
  if (b->IsBreak()) h = static_cast<BreakBlock*>(b)->target;
  else if (b->IsContinue()) h = static_cast<ContinueBlock*>(b)->target;
  else if (b->IsLoopFooter()) h = static_cast<LoopFooterBlock*>(b)->header;
  else if (b->IsPostLoopFooter()) h = static_cast<PostLoopFooterBlock*>(b)->header;
  else if (b->IsLoopHeader()) h = b;
  if (!h || !h->IsLoopHeader()) c.Fail(kIcInternalCheck);
  return static_cast<LoopHeaderBlock*>(h);
}

// Constant-count loops are the ones BeginLoop may flatten; a loop with a computed counter has to
// use the hardware loop words.
bool ConstLoop(const LoopHeaderBlock* h) { return h->intLiteralControl != 0; }
bool IsRep(const LoopHeaderBlock* h) { return h->repByte == 1; }

// Negates a compare code, in pairs 0-1, 2-5, 3-4 and 6-7, so applying it twice gives the code
// back. The pairs fit the swap in BuildPredicateSetFor: code 2 is opcode 83 on (a, b), and its
// inverse 5 is opcode 84 on (b, a).
uint32_t InverseCode(uint32_t code) {
  static const uint8_t kInverse[8] = {1, 0, 5, 4, 3, 2, 7, 6};
  return code < 8 ? kInverse[code] : code;
}

}  // namespace

// ---- Small services ----

int32_t HwAssembler::RegionTop() const {
  // Gives the predicate the current code runs under. 0 means not predicated, 3 selects lanes whose
  // counter is zero, and 2, set by BeginElse, selects lanes whose counter is not zero.
  return regionStack->size ? int32_t(uint32_t(regionStack->data[regionStack->size - 1])) : 0;
}

void HwAssembler::PopRegion() {
  // The bottom entry stands for code that is not predicated; it is never removed.
  if (regionStack->size <= 1) context->Fail(kIcInternalCheck);
  --regionStack->size;
}

// Rounds the current depth plus the depth reserved by callers up to whole units. With a unit of 4,
// a depth of 5 and a reserve of 2, the result is (7 + 3) / 4 = 2.
int32_t HwAssembler::DepthMeasure() const {
  const int32_t unit = int32_t(target->threadsPerGroupUnit);
  if (unit <= 0) context->Fail(kIcInternalCheck);
  const int32_t n = stackDepth + stackReserve;
  return n <= 0 ? 0 : (n + unit - 1) / unit;
}

// Leaves one step between flattening and failure. With a limit of 16, a measure of 13 stays on the
// stack, 14 flattens the region and 15 fails with the caller's code. It has to run before the
// header's kBlockFlat bit is tested.
void HwAssembler::DepthCheck(IrBlock* header, uint32_t code) {
  const int32_t d = DepthMeasure(), limit = target->DriverParamA(*context);
  if (d >= limit - 1) context->Fail(code, d);
  if (d >= limit - 2) header->flags |= kBlockFlat;
}

void HwAssembler::ValidPixelRule(uint32_t* word, const IrBlock* header) {
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  if (g && g->shaderType == 1 && context->OptionOn(84) && !(header->flags & kBlockNoValidPixel))
    Codec().SetCfValidPixelMode(word, 1);
}

// Drops the state of the group being built, so that an instruction sent through EmitAlone right
// afterwards does not share lanes with leftovers.
void HwAssembler::ClearGroup() {
  std::memset(groupWords, 0, sizeof groupWords);
  laneUseMask = 0;
  scalarLaneVector = 0;
}

// Gives the instruction a group of its own. The clause stays pending, so a caller that wants to
// fold a stack operation into it must call FlushPending before FoldIntoLastClause.
void HwAssembler::EmitAlone(IrInst* inst) {
  EmitAluOp(inst);
  ++Graph().controlOpCount;
  pendingKind = kPendingAlu;
  CloseGroup();
}

// Works on the newest control-flow word, so pending ALU work has to be flushed first; otherwise
// the operation would land on an earlier clause.
void HwAssembler::FoldIntoLastClause(uint32_t aluInst) {
  uint32_t* w = LastCfWord();
  const uint32_t kind = Codec().GetCfKindBits(w);
  // Only an ALU clause word carries a folded stack operation.
  if (kind != 2 && kind != 3) context->Fail(kIcInternalCheck, int32_t(kind));
  Codec().SetCfAluInst(w, aluInst);
}

void HwAssembler::SetCfPatch(uint32_t index, uint32_t target) {
  if (index >= cfWords.count) context->Fail(kIcInternalCheck, int32_t(index));
  Codec().SetCfAddr(cfWords.Item(index), target);
}

// ---- Auxiliary instructions ----

IrInst* HwAssembler::NewAuxInstr(uint32_t op, bool toPredicate) {
  // Builds an instruction outside the shader's own code. Its result goes either to the predicate
  // or to the nesting counter; the counter form is marked precoloured because its register is
  // already fixed to the scratch register.
  IrInst* i = IrInst::Create(op, *context);
  i->ClearFlags();
  i->sourceCount = 0;
  i->defFlag = 1;
  if (toPredicate) {
    i->SetOperandNumberType(0, 0, kRegTypePredicate);
    i->ops[0].SetSelector(MakeSelector(0, 1, 1, 1));
  } else {
    IrInst* s = GetScratchInstr();
    i->SetOperandNumberType(0, s->ops[0].number, 0);
    // A 0 in the selector marks the written component, so this writes w alone. Component x stays
    // free for the compare result that BuildPredicateSetFor keeps there.
    i->ops[0].SetSelector(MakeSelector(1, 1, 1, 0));
    i->SetFlag(kInstPrecoloured);
  }
  return i;
}

void HwAssembler::AuxScratchSource(IrInst* i, uint32_t k) {
  IrInst* s = GetScratchInstr();
  i->EnsureOperand(k);
  i->SetSourceDefRaw(k, s);
  i->SetOperandNumberType(k, s->ops[0].number, 0);
  i->SetOperandSwizzle(k, kSelReplicateW);
  // The count only grows, so sources may be attached in either order.
  if (i->sourceCount < k) i->sourceCount = k;
}

void HwAssembler::AuxLiteralSource(IrInst* i, uint32_t k, uint32_t bits) {
  // A definition of the emitter's own, read only for its encoding (inline constant or literal word).
  IrInst* l = IrInst::Create(kIrOpLiteralDef, *context);
  l->ClearFlags();
  l->sourceCount = 0;
  l->SetOperandNumberType(0, -1, kRegTypeEnc);
  l->ops[0].SetSelector(kSelAllWritten);
  auto* w = reinterpret_cast<LiteralWords*>(l->classData);
  std::memset(w, 0, sizeof *w);
  w->mask = 0xF;
  // Both the mask and the pairs are filled completely, so the identity swizzle below reads the
  // same value in whichever component the instruction uses.
  for (LiteralPair& p : w->pairs) p = {kLitFloat, bits};
  i->EnsureOperand(k);
  i->SetSourceDefRaw(k, l);
  i->SetOperandNumberType(k, -1, kRegTypeEnc);
  i->SetOperandSwizzle(k, kSelIdentity);
  if (i->sourceCount < k) i->sourceCount = k;
}

// Release f: the counter drops by f, leaving f nested levels at once.
IrInst* HwAssembler::ReleaseInstr(float f) {
  IrInst* i = NewAuxInstr(86, false);
  AuxScratchSource(i, 1);
  AuxLiteralSource(i, 2, FloatBits(f));
  i->SetFlag(kInstGroupHead);
  return i;
}

// Tests the counter, or the constant 1.0, against 0 and puts the outcome in the predicate. The
// constant form gives the same answer in all lanes, which is what an exit outside a predicated
// region needs.
IrInst* HwAssembler::CounterInstr(uint32_t op, bool fromScratch) {
  IrInst* i = NewAuxInstr(op, true);
  if (fromScratch) AuxScratchSource(i, 1);
  else AuxLiteralSource(i, 1, kOne);
  AuxLiteralSource(i, 2, 0);
  return i;
}

// Overwrites the counter instead of adding to it. The value is the number of levels that must be
// released before the lane runs again, as worked out by Break and Continue.
IrInst* HwAssembler::ExitCountInstr(float v) {
  IrInst* i = NewAuxInstr(48, false);
  AuxLiteralSource(i, 1, FloatBits(v));
  i->SetFlag(kInstGroupHead);
  return i;
}

// Deletes the condition, so the predicate instructions must have been built from it before this
// call. The header's condition pointer is cleared as well, so later code cannot reach the freed
// instruction.
void HwAssembler::RemoveCondition(IfHeaderBlock* h) {
  IrInst* cond = h->condition;
  if (cond->TestFlag(kInstAllLanes)) h->flags |= kBlockNoValidPixel;
  cond->ClearFlag(kInstLinked);
  h->condition = nullptr;
  // Its definitions must not keep a use that points at freed memory.
  cond->RemoveFromSourceUseLists();
  IrListNode::UnlinkAndDelete(cond);
}

// ---- IF support ----

IrInst* HwAssembler::BuildPredicateSet(IrInst* cond, IrBlock* block) {
  return BuildPredicateSetFor(cond, block, IrInst::CompareCode(cond));
}

// Turns a condition into the instruction that starts a region. On the stack path it sets the
// predicate directly. On the flattened path it updates the counter, with the old counter as source
// 1 and the tested value as source 2, so lanes already off stay off.
IrInst* HwAssembler::BuildPredicateSetFor(IrInst* cond, IrBlock* block, uint32_t code) {
  if (code > 7) context->Fail(kIcInternalCheck, int32_t(code));
  // Despite its name, this is true for flattened headers, whether or not a loop is involved.
  const bool inLoop = (block->flags & kBlockFlat) != 0;
  const bool outer = RegionTop() != 0;
  // Codes 4 and 5 have no opcodes of their own: they use those of 2 and 3 with the two sources
  // exchanged.
  const bool swap = code == 4 || code == 5;
  auto copySource = [&](IrInst* to, uint32_t k, uint32_t from) {
    const IrOperand* s = cond->Operand(from);
    if (!s) context->Fail(kIcInternalCheck);
    to->EnsureOperand(k);
    to->SetOperand(k, *s);
    if (to->sourceCount < k) to->sourceCount = k;
  };
  auto counterSource = [&](IrInst* to) {
    // An outermost region starts from the literal 0, so whatever value an earlier region left in
    // the counter does not matter. EndIf and EndLoop rely on this when they skip the final
    // release.
    if (outer) AuxScratchSource(to, 1);
    else AuxLiteralSource(to, 1, 0);
  };
  // The counter operation has room for just one tested value beside the counter. A two-source
  // compare is therefore split: the compare writes scratch x, and the counter operation then tests
  // x.
  if (inLoop && cond->SourceCount() != 1) {
    static const uint16_t kCompare[8] = {38, 41, 39, 40, 39, 40, 205, 210};
    IrInst* cmp = IrInst::Create(kCompare[code], *context);
    cmp->ClearFlags();
    cmp->sourceCount = 0;
    cmp->defFlag = 1;
    copySource(cmp, 1, swap ? 2 : 1);
    copySource(cmp, 2, swap ? 1 : 2);
    IrInst* s = GetScratchInstr();
    cmp->SetOperandNumberType(0, s->ops[0].number, 0);
    cmp->ops[0].SetSelector(MakeSelector(0, 1, 1, 1));
    cmp->SetFlag(kInstPrecoloured);
    // The compare goes in front of the condition, which is rewritten below to read its result.
    if (cond->block) cond->block->InsertInstrBefore(cond, cmp);
    // The old sources must lose their use entries before the operands are replaced; afterwards
    // there would be no way to find them from here.
    cond->RemoveFromSourceUseLists();
    cond->SetOpcode(135);
    cond->classData[0] = code >= 6 ? 7 : 1;
    cond->ClearOperand(2);
    cond->sourceCount = 1;
    cond->SetSourceDefRaw(1, cmp);
    // The compare has already applied the code, so what remains is a test of its result. Codes 6
    // and 7 use entry 7 of the kInLoop table below (224) and the others entry 1 (44), matching the
    // 7 or 1 stored in the condition above.
    IrInst* p = NewAuxInstr(code >= 6 ? 224 : 44, false);
    counterSource(p);
    p->EnsureOperand(2);
    p->SetSourceDefRaw(2, cmp);
    p->SetOperandNumberType(2, s->ops[0].number, 0);
    p->SetOperandSwizzle(2, kSelReplicateX);
    p->sourceCount = 2;
    return p;
  }
  static const uint16_t kInLoop[8] = {43, 44, 45, 46, 45, 46, 223, 224};
  static const uint16_t kOutside[8] = {81, 82, 83, 84, 83, 84, 215, 218};
  if (inLoop) {
    IrInst* p = NewAuxInstr(kInLoop[code], false);
    counterSource(p);
    copySource(p, 2, 1);
    // Only the definition, the selector and the negate flag carry over.
    const bool negate = !cond->IsPhi() && (cond->Operand(1)->modifiers & kModNegate);
    p->Operand(2)->modifiers = negate ? kModNegate : 0;
    return p;
  }
  IrInst* p = NewAuxInstr(kOutside[code], true);
  const uint32_t first = swap ? 2 : 1, other = swap ? 1 : 2;
  // Source 1 of the condition goes to slot 2 when swapped. Code 4 with a single source a becomes
  // opcode 83 on (0, a), since a missing second source is replaced by the literal 0.
  copySource(p, first, 1);
  if (cond->SourceCount() >= 2) copySource(p, other, 2);
  else AuxLiteralSource(p, other, 0);
  return p;
}

// Tries to make inst the new start of the block's first group, which saves a group of its own. It
// returns false before changing anything, so the caller can still place inst elsewhere.
bool HwAssembler::HoistIntoBlock(IrBlock* block, IrInst* inst) {
  for (uint32_t k = 1; k <= inst->SourceCount(); ++k) {
    const IrInst* d = inst->SourceDef(k);
    if (d && d->IsDestKcAlOrCk()) return false;
  }
  // Start and end markers are passed over, so that n is the first real instruction.
  IrListNode* n = block->instrs.head.next;
  while (n && n != &block->instrs.tail) {
    const uint32_t op = static_cast<IrInst*>(n)->Opcode();
    if (op != kIrOpStartMarker && op != kIrOpEndMarker) break;
    n = n->next;
  }
  // The first group: members chained by flag 0x4, its live members not allowed to lose the head.
  for (IrListNode* m = n; m && m != &block->instrs.tail; m = m->next) {
    auto* i = static_cast<IrInst*>(m);
    if (i->TestFlag(kInstLinked) && i->DescHas(kFb0, 0x20)) return false;
    // Tested after the member itself has been checked, because the last member of a group does not
    // carry the chain flag.
    if (!i->TestFlag(2)) break;
  }
  // A separate pass, run once the whole group has been accepted. Clearing head flags during the
  // check could leave the block half changed on a refusal. The old head must lose its flag, or
  // inst would form a group alone.
  for (IrListNode* m = n; m && m != &block->instrs.tail; m = m->next) {
    auto* i = static_cast<IrInst*>(m);
    if (i->TestFlag(kInstLinked)) i->ClearFlag(kInstGroupHead);
    if (!i->TestFlag(2)) break;
  }
  block->PrependInstr(inst);
  inst->SetFlag(kInstGroupHead);
  return true;
}

bool HwAssembler::IsShortBlock(IrBlock* b) const {
  // A count of two or less is treated as an empty block, here and in the shape tests below.
  if (b->instrs.Count() <= 2) return true;
  for (IrListNode* n = b->instrs.head.next; n && n != &b->instrs.tail; n = n->next) {
    auto* i = static_cast<IrInst*>(n);
    if (!i->TestFlag(kInstLinked) || i->IsPhi()) continue;
    if (!i->DescHas(kFb1, 0x08) && !i->DescHas(kFb1, 0x10)) return false;
  }
  return true;
}

namespace {

// Accepts null and returns null for a block that is not an IF footer, so results of the shape
// tests can be passed in unchecked.
IfHeaderBlock* HeaderOfFooter(IrBlock* f) {
  return f && f->IsIfFooter() ? static_cast<IfFooterBlock*>(f)->header : nullptr;
}

// b lies in the region that starts with arm block `arm` when walking back from b through
// predecessor 0 reaches arm before the arm's header.
bool InsideArm(IrBlock* b, IrBlock* arm, IrBlock* header) {
  for (uint32_t guard = 0; b && guard < 4096; ++guard) {
    if (b == arm) return true;
    if (b == header || !b->PredecessorCount()) return false;
    // A block that closes an inner region jumps straight to that region's header, so the inner
    // arms are not walked. The h != b test keeps a block that is its own region header from
    // holding the walk in place.
    if (IrBlock* h = b->RegionHeader(); h && h != b) b = h;
    else b = b->Predecessor(0);
  }
  return false;
}

}  // namespace

// Looks inward from a footer for an inner IF footer with nothing but empty blocks between the two.
// EndIf uses it to collect releases that inner footers left out. It is the counterpart of
// ShortIfThenShape, and the two must accept the same shapes, or a level would be released twice or
// not at all.
IrBlock* HwAssembler::ShortIfElseShape(IrBlock* footer) {
  IfHeaderBlock* h = HeaderOfFooter(footer);
  if (!h || !h->elseArm) return nullptr;
  IrBlock* e = h->elseArm;
  const uint32_t n = footer->PredecessorCount();
  if (!n) return nullptr;
  IrBlock* p = footer->Predecessor(n == 1 ? 0 : 1);
  IrBlock* q = n == 1 ? nullptr : footer->Predecessor(0);
  if (n == 1 && !InsideArm(p, e, h)) return nullptr;
  // The order of the footer's predecessors is not relied on: the pair is exchanged when the first
  // choice does not come from the else arm.
  if (n >= 2 && !InsideArm(p, e, h)) std::swap(p, q);
  if (!p || p->instrs.Count() > 2 || !p->PredecessorCount()) return nullptr;
  IrBlock* s = p->Predecessor(0);
  if (!s->IsIfFooter()) {
    // Reaching the header directly means the else arm is empty, so the inner footer is looked for
    // at the end of the then arm instead.
    if (s != h || !q || q->instrs.Count() > 2 || !q->PredecessorCount()) return nullptr;
    s = q->Predecessor(0);
    if (!s->IsIfFooter()) return nullptr;
  }
  return IsShortBlock(s) ? s : nullptr;
}

// Looks outward from a footer: if an empty block leads to an enclosing IF footer, that footer can
// release both levels at once. This holds when the block is in the outer else arm, or when the
// outer else arm is empty and no flip stands between the two footers.
IrBlock* HwAssembler::ShortIfThenShape(IrBlock* block) {
  if (!IsShortBlock(block) || !block->SuccessorCount()) return nullptr;
  IrBlock* n = block->Successor(0);
  if (!n || !n->IsSimple() || n->instrs.Count() > 2 || !n->SuccessorCount()) return nullptr;
  IrBlock* s = n->Successor(0);
  IfHeaderBlock* h = HeaderOfFooter(s);
  if (!h || !h->elseArm) return nullptr;
  IrBlock* e = h->elseArm;
  if (InsideArm(block, e, h)) return s;
  if (e->instrs.Count() <= 2 && e->SuccessorCount() && e->Successor(0) == s) return s;
  return nullptr;
}

// Returns how many flattened IFs are still open around the block inside its loop. A break inside
// two flattened IFs gives 2, even if other IFs were opened and closed earlier in the body.
uint32_t HwAssembler::CountLoopBreakBlocks(IrBlock* block) {
  // Walk back from the block to the loop header; IF regions passed on the way are skipped whole.
  LoopHeaderBlock* loop = LoopOf(block, *context);
  uint32_t count = 0;
  IrBlock* b = block->PredecessorCount() ? block->Predecessor(0) : nullptr;
  for (uint32_t guard = 0; b && b != loop && guard < 4096; ++guard) {
    // Meeting a footer means that region was closed before the block, so its levels must not be
    // counted; the walk resumes in front of its header.
    if (b->IsIfFooter() || b->IsPostLoopFooter()) {
      IrBlock* h = b->RegionHeader();
      b = h && h->PredecessorCount() ? h->Predecessor(0) : nullptr;
      continue;
    }
    // IFs on the hardware stack do not touch the counter and are left out.
    if (b->IsIfHeader() && (b->flags & kBlockFlat)) ++count;
    b = b->PredecessorCount() ? b->Predecessor(0) : nullptr;
  }
  return count;
}

// ---- IF regions ----

void HwAssembler::BeginIf(IrBlock* header, InstrList* list, CompileContext*) {
  // Opens an IF in one of two ways. Flattened, it pushes a predicate region and emits no
  // control-flow words of its own. Otherwise it pushes the hardware stack and leaves a record on
  // ifStack that BeginElse updates and EndIf consumes.
  auto* h = static_cast<IfHeaderBlock*>(header);
  if (!h->condition) context->Fail(kIcInternalCheck);
  FlushPending();
  SetBlockPredicate(list, RegionTop());
  DepthCheck(header, kIfNesting);
  if (header->flags & kBlockFlat) {
    IrInst* p = BuildPredicateSet(h->condition, header);
    RemoveCondition(h);
    // Hoisting lets the counter update share the then arm's first group. If that is refused, it
    // ends the header instead. When hoisting leaves the header empty, the test below emits nothing
    // for it.
    if (!h->thenArm || !HoistIntoBlock(h->thenArm, p)) header->AppendInstr(p);
    ++Graph().controlOpCount;
    if (list->Count() > 2) {
      EmitInstrList(list, Bit14(header));
      FlushPending();
    }
    // Pushed after the header's list has been emitted, so the header still runs under the outer
    // predicate and the arms under the new one.
    regionStack->Append(3);
    return;
  }
  IrInst* p = BuildPredicateSet(h->condition, header);
  header->AppendInstr(p);
  RemoveCondition(h);
  ++Graph().controlOpCount;
  // {push, jump}; -1 for none, as a push may sit at index 0.
  auto* r = static_cast<int32_t*>(context->PassArena()->Alloc(2 * sizeof(int32_t)));
  r[0] = r[1] = -1;
  // Folding makes the clause that sets the predicate do the push as well, saving a control-flow
  // word. Without it, the separate push must come before that clause, so the choice is made before
  // the list is emitted.
  const bool fold = context->OptionOn(103) && !StackNearLimit();
  if (!fold) r[0] = EmitPushWord(Nested(header));
  ifStack->Append(reinterpret_cast<uintptr_t>(r));
  EmitInstrList(list, Bit14(header));
  FlushPending();
  if (fold) {
    FoldIntoLastClause(9);
    ++Graph().cfFoldCount;
    // No EmitPushWord ran on this path, so the stack depth is raised here.
    PushStackEntries(int32_t(target->emitParamA), Nested(header));
  }
  if (header->flags & kBlockIfSkip) {
    // The target is not known yet. The index is kept in the record, and BeginElse or EndIf patches
    // it.
    r[1] = EmitCondJump(false, 0, true);
    ValidPixelRule(cfWords.Item(uint32_t(r[1])), header);
  }
}

void HwAssembler::BeginElse(IrBlock* header, InstrList*, CompileContext*) {
  auto* h = static_cast<IfHeaderBlock*>(header);
  IrBlock* e = h->elseArm;
  if (!e) context->Fail(kIcInternalCheck);
  IrBlock* footer = h->footer;
  // An else arm that reaches the footer directly, or through one empty mirror block, needs no
  // code. The header's jump stays in the record and EndIf sends it to the end.
  if (e->instrs.Count() <= 2 && e->SuccessorCount()) {
    IrBlock* s = e->Successor(0);
    if (s == footer) return;
    if (s->IsMirror() && s->instrs.Count() <= 2 && s->SuccessorCount() && s->Successor(0) == footer) return;
  }
  if (header->IsSVariant()) {
    FlushPending();
    IrInst* cond = h->condition;
    IrInst* def = cond ? cond->SourceDef(1) : nullptr;
    ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
    if (!def || !g || !codeGen || !codeGen->ifJumpStack || !codeGen->ifJumpStack->size) context->Fail(kIcInternalCheck);
    // Ends the then arm by jumping over the else arm. Its index replaces the header's jump on
    // ifJumpStack, where EndIfS picks it up.
    const int32_t j = EmitCondJump(IrInst::CompareCode(cond) == 1, g->AssignedRegister(def), false);
    GrowArray* s = codeGen->ifJumpStack;
    // The header's own jump skips the then arm: it lands on the else arm, after this jump.
    const uint32_t c = uint32_t(s->data[--s->size]);
    PatchJumpToHere(c);
    s->Append(uint32_t(j));
    return;
  }
  if (header->flags & kBlockFlat) {
    // In an outermost region, the predicate can simply switch from zero to nonzero counters
    // without changing the counter. A nested region cannot do this, because lanes switched off by
    // an outer level also hold nonzero counters and would wake up. The size of 2 is the
    // unpredicated bottom entry plus this region.
    if (context->OptionOn(92) && e->SuccessorCount() && e->Successor(0) == footer && regionStack->size == 2) {
      regionStack->data[regionStack->size - 1] = 2;
      return;
    }
    IrInst* flip = NewAuxInstr(85, false);
    AuxScratchSource(flip, 1);
    // The flip must also reach the lanes that are off at this point, since they are the ones that
    // run the else arm, so it is not predicated.
    flip->SetPredicateSelect(0);
    if (!HoistIntoBlock(e, flip)) {
      e->PrependInstr(flip);
      flip->SetFlag(kInstGroupHead);
    }
    ++Graph().controlOpCount;
    return;
  }
  FlushPending();
  if (!ifStack->size) context->Fail(kIcInternalCheck);
  auto* r = reinterpret_cast<int32_t*>(ifStack->data[ifStack->size - 1]);
  // Patched before the else operation is emitted, so lanes that skipped the then arm arrive at
  // that operation and not behind it.
  if (r[1] >= 0) PatchJumpToHere(uint32_t(r[1]));
  // The else may be folded into a plain clause, kind 8, which becomes 15. No jump may be waiting
  // to land here: it would pass over that clause and miss the folded operation.
  if (context->OptionOn(103) && !StackNearLimit() && cfWords.count && !jumpsToHere->size) {
    uint32_t* w = LastCfWord();
    const uint32_t kind = Codec().GetCfKindBits(w);
    if ((kind == 2 || kind == 3) && Codec().GetCfAluInst(w) == 8) {
      Codec().SetCfAluInst(w, 15);
      ++Graph().cfFoldCount;
      return;
    }
  }
  // Takes the place of the header's jump in the record, so EndIf patches the else word to the end
  // of the region.
  r[1] = EmitElseWord();
  ValidPixelRule(cfWords.Item(uint32_t(r[1])), header);
}

void HwAssembler::EndIf(IrBlock* footer, InstrList* list, CompileContext*) {
  IfHeaderBlock* h = HeaderOfFooter(footer);
  if (!h) context->Fail(kIcInternalCheck);
  FlushPending();
  if (h->flags & kBlockFlat) {
    // Popped before the footer's list gets its predicate, because the footer belongs to the
    // enclosing region.
    PopRegion();
    const int32_t c = RegionTop();
    SetBlockPredicate(list, c);
    IrBlock* s = ShortIfThenShape(footer);
    IfHeaderBlock* sh = HeaderOfFooter(s);
    // With option 92, the release is left out in two cases: nothing encloses the region, so the
    // next one starts from 0 anyway, or an enclosing flattened footer follows directly and will
    // release this level too.
    if (!context->OptionOn(92) || (c != 0 && (!sh || !(sh->flags & kBlockFlat)))) {
      uint32_t f = 1;
      if (context->OptionOn(92)) {
        IrBlock* o = footer;
        // Counts the inner footers that deferred their release to this one. With three nested IFs
        // ending together inside a further region, the inner two emit nothing and this one
        // releases 3.
        for (uint32_t guard = 0; guard < 64; ++guard) {
          o = ShortIfElseShape(o);
          IfHeaderBlock* oh = HeaderOfFooter(o);
          if (!oh || !(oh->flags & kBlockFlat)) break;
          ++f;
        }
      }
      footer->PrependInstr(ReleaseInstr(float(f)));
      ++Graph().controlOpCount;
    }
    EmitInstrList(list, Bit14(footer));
    return;
  }
  if (!ifStack->size) context->Fail(kIcInternalCheck);
  auto* r = reinterpret_cast<int32_t*>(ifStack->data[--ifStack->size]);
  if (r[1] >= 0) PatchJumpToHere(uint32_t(r[1]));
  const InstWordCodec& cd = Codec();
  uint32_t* w = cfWords.count ? LastCfWord() : nullptr;
  bool candidate = false;
  const uint32_t kind = w ? cd.GetCfKindBits(w) : 0;
  if (w && context->OptionOn(103) && (kind == 2 || kind == 3)) {
    // A clause can take one pop (8 becomes 10) or a second one (10 becomes 11). When three IFs end
    // after the same clause, the third finds 11, which is not accepted here, and gets its own pop.
    const uint32_t op = cd.GetCfAluInst(w);
    candidate = (op == 8 || op == 10) && !PrevClauseBlocksMerge(w);
  } else if (w && context->OptionOn(102)) {
    candidate = kind == 0 && cd.GetCfInst(w) == cd.GetCfPopOpcode() && cd.GetCfPopCount(w) < MaxPopCount(w);
  }
  // Jumps waiting to land here skip the word that would carry the merged pop, so each has to do
  // that pop itself. If one already pops the maximum, merging is given up.
  if (candidate)
    for (uint32_t k = 0; k < jumpsToHere->size; ++k) {
      const uint32_t* j = cfWords.Item(uint32_t(jumpsToHere->data[k]));
      if (cd.GetCfPopCount(j) == MaxPopCount(j)) candidate = false;
    }
  if (candidate) {
    LowerStack(int32_t(target->emitParamA));
    for (uint32_t k = 0; k < jumpsToHere->size; ++k) {
      uint32_t* j = cfWords.Item(uint32_t(jumpsToHere->data[k]));
      cd.SetCfPopCount(j, cd.GetCfPopCount(j) + 1);
    }
    if (kind == 0) {
      cd.SetCfPopCount(w, cd.GetCfPopCount(w) + 1);
    } else {
      cd.SetCfAluInst(w, cd.GetCfAluInst(w) == 8 ? 10 : 11);
      ++Graph().cfFoldCount;
    }
  } else {
    EndPredicatedClause(1);
  }
  if (r[0] >= 0) {
    // The push word skips the whole region, so its target lies behind the pop. Recording it in
    // jumpsToHere lets an enclosing EndIf see it and add its own pop to it.
    SetCfPatch(uint32_t(r[0]), cfWords.count);
    jumpsToHere->Append(uint32_t(r[0]));
  }
  context->PassArena()->Free(r);
  SetBlockPredicate(list, RegionTop());
  EmitInstrList(list, false);
}

void HwAssembler::EndIfS() {
  FlushPending();
  if (!codeGen || !codeGen->ifJumpStack || !codeGen->ifJumpStack->size) context->Fail(kIcInternalCheck);
  // This is the jump from BeginElse if the else arm had code, or the header's own jump if not;
  // either way it now lands behind the region.
  const uint32_t c = uint32_t(codeGen->ifJumpStack->data[--codeGen->ifJumpStack->size]);
  SetCfPatch(c, cfWords.count);
  jumpsToHere->Append(c);
}

bool HwAssembler::EmitShortIf(IrBlock* header, InstrList* list, uint32_t* isContinueWord, CodeGenContext*,
                              CompileContext*) {
  // Handles an IF whose then arm does nothing but break or continue. The cheapest forms fold the
  // exit into a clause without a push and pop; the general form opens a region around Break or
  // Continue and closes it again.
  auto* h = static_cast<IfHeaderBlock*>(header);
  IrInst* cond = h->condition;
  if (!cond || !h->thenArm || !h->thenArm->SuccessorCount()) context->Fail(kIcInternalCheck);
  const bool isContinue = isContinueWord && *isContinueWord;
  // Recognises a value compared with itself: same definition, swizzle, negate and absolute flags,
  // with code 0. The exit is then emitted without a condition.
  const bool degenerate = cond->SourceCount() == 2 && cond->SourceDef(1) && cond->SourceDef(1) == cond->SourceDef(2) &&
                          cond->GetOperandSwizzle(1) == cond->GetOperandSwizzle(2) &&
                          (cond->IsPhi() || cond->SourceNeg(1) == cond->SourceNeg(2)) &&
                          cond->SourceAbs(1) == cond->SourceAbs(2) && IrInst::CompareCode(cond) == 0;
  IrInst* p = nullptr;
  IrInst* q = nullptr;
  if (!degenerate) {
    const uint32_t code = IrInst::CompareCode(cond);
    // Both senses are built now because the condition is deleted below. p selects the lanes that
    // leave and q the lanes that stay.
    p = BuildPredicateSetFor(cond, header, code);
    q = BuildPredicateSetFor(cond, header, InverseCode(code));
  }
  RemoveCondition(h);
  SetBlockPredicate(list, RegionTop());
  FlushPending();
  IrBlock* t = h->thenArm->Successor(0);
  InstrList* tl = &t->instrs;
  auto send = [&] {
    if (isContinue) Continue(t, tl, context);
    else Break(t, tl, context);
  };
  if (degenerate) {
    send();
    return true;
  }
  LoopHeaderBlock* loop = LoopOf(t, *context);
  // A folded exit needs both the IF and the loop on the hardware path. A continue also needs a
  // loop footer without plain instructions, since Continue would have to repeat those for the
  // leaving lanes.
  if (context->OptionOn(103) && !StackNearLimit() && !(header->flags & kBlockFlat) && !(loop->flags & kBlockFlat) &&
      (!isContinue || !loop->footer || loop->footer->CountPlainInstrs() == 0)) {
    if (target->HasAluExecMaskOps()) {
      EmitInstrList(tl, Bit14(t));
      EmitInstrList(list, Bit14(header));
      EmitMaskOpGroup(q, isContinue);
      return true;
    }
    EmitInstrList(tl, Bit14(t));
    FlushPending();
    // The inverse condition is used because the folded break or continue takes out the lanes whose
    // predicate is false.
    header->AppendInstr(q);
    EmitInstrList(list, Bit14(header));
    CloseGroup();
    FlushPending();
    ++Graph().controlOpCount;
    FoldIntoLastClause(isContinue ? 13 : 14);
    ++Graph().cfFoldCount;
    return true;
  }
  int32_t g = -1;
  const bool flat = (header->flags & kBlockFlat) != 0;
  if (flat) {
    if (target->HasAluExecMaskOps()) {
      EmitInstrList(list, Bit14(header));
      EmitMaskOpGroup(p, isContinue);
    } else {
      if (!HoistIntoBlock(t, p)) header->AppendInstr(p);
      ++Graph().controlOpCount;
      if (list->Count() > 2) {
        EmitInstrList(list, Bit14(header));
        FlushPending();
      }
    }
    ++Graph().controlOpCount;
    // Must happen before send: Break and Continue read RegionTop to decide whether the exit
    // depends on the counter.
    regionStack->Append(3);
  } else {
    g = EmitPushWord(Nested(header));
    header->AppendInstr(p);
    EmitInstrList(list, Bit14(header));
    ++Graph().controlOpCount;
    CloseGroup();
    FlushPending();
  }
  send();
  if (flat) {
    PopRegion();
    // Closes the level opened for this IF. Lanes that left hold a larger count and stay off after
    // the drop by 1.
    EmitAlone(ReleaseInstr(1.0f));
  } else {
    EndPredicatedClause(1);
    PatchJumpToHere(uint32_t(g));
  }
  return true;
}

// ---- Loops ----

void HwAssembler::BeginLoop(IrBlock* header, InstrList* list, CompileContext*) {
  // Starts a loop in one of three ways: hardware loop with a computed counter, hardware loop with
  // a constant, or, for constant loops near the stack limit, a flattened loop built from the
  // counter and a backward jump.
  LoopHeaderBlock* h = LoopOf(header, *context);
  ShaderGraph* gr = codeGen ? codeGen->graph : context->graph;
  const bool validPixel =
      gr && gr->shaderType == 1 && context->OptionOn(84) && !(h->control && h->control->TestFlag(kInstAllLanes));
  auto* breaks = GrowArray::Create(context->PassArena(), 2);
  // Pushed for flattened loops too, because AfterLoop pops one entry whichever form was used.
  loopStack->Append(reinterpret_cast<uintptr_t>(breaks));
  SetBlockPredicate(list, RegionTop());
  const int32_t d = DepthMeasure(), limit = target->DriverParamA(*context);
  if (!ConstLoop(h)) {
    // A loop with a computed counter has no flattened form, so reaching the limit is an error
    // here.
    if (d >= limit - 1 || (!IsRep(h) && d > 31)) context->Fail(kIcTargetLimit, d);
    AddStackDepth(int32_t(target->emitParamC));
    EmitInstrList(list, Bit14(header));
    EmitLoopStart(h->LoopCounterSource(), IsRep(h), false, validPixel);
    return;
  }
  DepthCheck(header, kIcTargetLimit);
  if (!(header->flags & kBlockFlat)) {
    AddStackDepth(int32_t(target->emitParamC));
    EmitInstrList(list, Bit14(header));
    EmitLoopStart(LoopConstant(h), false, true, validPixel);
    return;
  }
  // Opens a counter level for the loop. The tested value is the literal 0 with the entry for code
  // 0, so running lanes pass and keep running, while lanes already off go one level deeper.
  IrInst* entry = NewAuxInstr(43, false);
  if (RegionTop()) AuxScratchSource(entry, 1);
  else AuxLiteralSource(entry, 1, 0);
  AuxLiteralSource(entry, 2, 0);
  header->AppendInstr(entry);
  ++Graph().controlOpCount;
  EmitInstrList(list, Bit14(header));
  FlushPending();
  if (!codeGen || !codeGen->loopBodyStarts) context->Fail(kIcInternalCheck);
  // Recorded after the flush, so the backward jump lands behind the entry operation, which must
  // run once and not per iteration.
  codeGen->loopBodyStarts->Append(cfWords.count);
  regionStack->Append(3);
  // Loops with continues get a second level. It lies after the recorded body start, so it is
  // opened again in each iteration, and EndLoop releases it before testing for another round.
  if (h->continueCount >= 1) {
    regionStack->Append(3);
    IrInst* level = NewAuxInstr(43, false);
    AuxScratchSource(level, 1);
    AuxLiteralSource(level, 2, 0);
    EmitAlone(level);
  }
}

uint32_t HwAssembler::TakeLoopBodyStart() {
  GrowArray* s = codeGen ? codeGen->loopBodyStarts : nullptr;
  if (!s || !s->size) context->Fail(kIcInternalCheck);
  return uint32_t(s->data[--s->size]);
}

void HwAssembler::EndLoop(IrBlock* footer, InstrList* list, CompileContext*) {
  LoopHeaderBlock* h = LoopOf(footer, *context);
  const InstWordCodec& cd = Codec();
  // On the hardware path, the start and end words point past each other. With the start at 10, the
  // body at 11 and the end at 20, the end word jumps to 11 and the start word to 21.
  if (!(h->flags & kBlockFlat)) {
    stackDepth -= int32_t(target->emitParamC);
    SetBlockPredicate(list, RegionTop());
    EmitInstrList(list, Bit14(footer));
    const uint32_t b = TakeLoopBodyStart();
    FlushPending();
    // The loop start word sits directly before the body, so a body start of 0 would leave no such
    // word to patch.
    if (!loopStack->size || b == 0) context->Fail(kIcInternalCheck);
    // Every break and continue word of the loop goes to the loop-end word: a continue left at 0
    // would jump to the program's start.
    auto* words = reinterpret_cast<GrowArray*>(loopStack->data[loopStack->size - 1]);
    while (words->size) SetCfPatch(uint32_t(words->data[--words->size]), cfWords.count);
    uint32_t w[2] = {};
    cd.SetCfInst(w, CheckedHwOpcode(12));
    const int32_t counter = ConstLoop(h) ? LoopConstant(h) : h->LoopCounterSource();
    if (counter < 0) context->Fail(kIcInternalCheck, counter);
    cd.SetCfConst(w, uint32_t(counter));
    cd.SetCfCond2(w, 0);
    cd.SetCfBarrier(w, 1);
    cd.SetCfAddr(w, b);
    AppendCf(w);
    SetCfPatch(b - 1, cfWords.count);
    jumpsToHere->Append(b - 1);
    return;
  }
  // Releasing the continue level brings back the lanes that continued, in time for the footer and
  // the loop test. Lanes that broke out have one more level and stay off.
  if (h->continueCount > 0) {
    PopRegion();
    EmitAlone(ReleaseInstr(1.0f));
  }
  SetBlockPredicate(list, RegionTop());
  EmitInstrList(list, Bit14(footer));
  FlushPending();
  ClearGroup();
  // Selects the lanes whose counter is zero, those that go round again; the push folded in below
  // saves the current state for them.
  EmitAlone(CounterInstr(81, true));
  FlushPending();
  ++Graph().controlOpCount;
  FoldIntoLastClause(9);
  PushStackEntries(int32_t(target->emitParamA), true);
  const int32_t j = EmitCondJump(false, 0, true);
  // If no lane is left, j leaves the loop by stepping over k. With j at 20 and k at 21, j goes to
  // 22 and k back to the body start. Both pop one entry, so the stack has the same depth on either
  // route.
  SetCfPatch(uint32_t(j), uint32_t(j + 2));
  cd.SetCfPopCount(cfWords.Item(uint32_t(j)), 1);
  const uint32_t b = TakeLoopBodyStart();
  const int32_t k = EmitCondJump(false, 0, true);
  SetCfPatch(uint32_t(k), b);
  cd.SetCfCond2(cfWords.Item(uint32_t(k)), 1);
  cd.SetCfPopCount(cfWords.Item(uint32_t(k)), 1);
  LowerStack(int32_t(target->emitParamA));
  PopRegion();
  // After an outermost loop the counter may keep its value, because the next region starts from
  // the literal 0.
  if (RegionTop()) {
    ClearGroup();
    EmitAlone(ReleaseInstr(1.0f));
  }
}

void HwAssembler::AfterLoop(IrBlock* block, InstrList* list, CompileContext*) {
  SetBlockPredicate(list, RegionTop());
  EmitInstrList(list, Bit14(block));
  if (!loopStack->size) context->Fail(kIcInternalCheck);
  // Removes the list that BeginLoop pushed, so this must come after EndLoop, which still reads it
  // to patch the loop's exits.
  --loopStack->size;
}

void HwAssembler::Break(IrBlock* block, InstrList* list, CompileContext*) {
  LoopHeaderBlock* h = LoopOf(block, *context);
  FlushPending();
  if (h->flags & kBlockFlat) {
    // The count covers the open flattened IFs, the continue level if there is one, and the loop
    // itself. A break inside one flattened IF gives 1 + 0 + 1 = 2: the IF's release leaves 1, the
    // loop test fails, and the release after the loop brings it to 0.
    const float v = float(CountLoopBreakBlocks(block) + (h->continueCount > 0 ? 1 : 0) + 1);
    block->AppendInstr(ExitCountInstr(v));
    SetBlockPredicate(list, RegionTop());
    EmitInstrList(list, Bit14(block));
    FlushPending();
    return;
  }
  const int32_t r = RegionTop();
  if (target->HasAluExecMaskOps() || r) {
    // The exit takes lanes whose predicate is false, so the test is the opposite of the region's
    // own. Under 3 the running lanes have a zero counter and opcode 82 fails for them; under 2 it
    // is 81. Outside a region, 81 compares 1.0 with 0 and fails everywhere.
    IrInst* x = CounterInstr(r == 3 ? 82 : 81, r != 0);
    if (target->HasAluExecMaskOps()) {
      EmitMaskOpGroup(x, false);
      return;
    }
    block->AppendInstr(x);
    EmitInstrList(list, Bit14(block));
    CloseGroup();
    FlushPending();
    ++Graph().controlOpCount;
    FoldIntoLastClause(14);
    return;
  }
  EmitInstrList(list, Bit14(block));
  // The block's own instructions run before the loop is left.
  FlushPending();
  EmitLoopControlWord(0, false);
}

void HwAssembler::Continue(IrBlock* block, InstrList* list, CompileContext*) {
  LoopHeaderBlock* h = LoopOf(block, *context);
  FlushPending();
  if (h->flags & kBlockFlat) {
    // The loop's own level is not counted, because a continuing lane must be back when the loop
    // test runs. Inside one flattened IF the value is 2: the IF releases one and EndLoop the
    // other.
    const float v = float(CountLoopBreakBlocks(block) + 1);
    block->AppendInstr(ExitCountInstr(v));
    SetBlockPredicate(list, RegionTop());
    EmitInstrList(list, Bit14(block));
    FlushPending();
    return;
  }
  EmitInstrList(list, Bit14(block));
  // The continue word is patched to the loop-end word, which lies behind the footer's
  // instructions, so the leaving lanes run a copy of them here first.
  if (h->footer) EmitInstrList(&h->footer->instrs, Bit14(h->footer));
  const int32_t r = RegionTop();
  if (!target->HasAluExecMaskOps() && !r) {
    FlushPending();
    EmitLoopControlWord(0, true);
    return;
  }
  // The same choice of test as in Break, for the same reason: lanes that fail it are the ones that
  // continue.
  IrInst* x = CounterInstr(r == 3 ? 82 : 81, r != 0);
  ++Graph().controlOpCount;
  if (target->HasAluExecMaskOps()) {
    EmitMaskOpGroup(x, true);
    return;
  }
  FlushPending();
  ClearGroup();
  EmitAlone(x);
  FlushPending();
  FoldIntoLastClause(13);
}

// ---- Jump tables ----

void HwAssembler::BeginSwitch(IrBlock* block, InstrList* list, CompileContext*) {
  // Emits a dense table with one word per value from 0 to the largest case, so that a word's place
  // equals its case value. Cases 0 and 2 give a jump, a nop and a jump.
  FlushPending();
  SetBlockPredicate(list, RegionTop());
  EmitInstrList(list, Bit14(block));
  const uint32_t count = block->SuccessorCount();
  int32_t n = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t v = CaseValue(block, i);
    // Case values index the table: negative or huge ones would write outside it.
    if (v < 0 || v > int32_t(kMaxCaseValue)) context->Fail(kIcNoTableEntry, v);
    if (v > n) n = v;
  }
  BumpArena* a = context->PassArena();
  // The spare four bytes keep the size above zero when the block has no successors and n is still
  // -1.
  auto* caseOf = static_cast<int32_t*>(a->Alloc(uint32_t(n + 1) * 4 + 4));
  auto* jumpOf = static_cast<int32_t*>(a->Alloc(count * 4 + 4));
  for (int32_t v = 0; v <= n; ++v) caseOf[v] = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t v = CaseValue(block, i);
    // A second successor with the same value would leave the first without a jump.
    if (caseOf[v] >= 0) context->Fail(kIcNoTableEntry, v);
    caseOf[v] = int32_t(i);
  }
  const InstWordCodec& cd = Codec();
  for (int32_t v = 0; v <= n; ++v) {
    if (caseOf[v] < 0) {
      uint32_t w[2] = {};
      cd.SetCfInst(w, cd.GetCfNopOpcode());
      AppendCf(w);
    } else {
      jumpOf[caseOf[v]] = EmitJumpWord();
    }
  }
  // Pushed in reverse, so popping switchJumps yields the jumps in successor order.
  for (uint32_t i = count; i-- > 0;) switchJumps->Append(uint32_t(jumpOf[i]));
  a->Free(jumpOf);
  a->Free(caseOf);
}

void HwAssembler::EndSwitch(IrBlock* footer, InstrList* list, CompileContext*) {
  FlushPending();
  // Takes one exit jump per predecessor, so the arms must have pushed exactly that many for this
  // switch; a surplus would be taken by an enclosing one.
  for (uint32_t k = 0; k < footer->PredecessorCount(); ++k) {
    if (!switchExits->size) context->Fail(kIcInternalCheck);
    const uint32_t e = uint32_t(switchExits->data[--switchExits->size]);
    SetCfPatch(e, cfWords.count);
    jumpsToHere->Append(e);
  }
  SetBlockPredicate(list, RegionTop());
  EmitInstrList(list, false);
}

// ---- Calls and subroutines ----

int32_t HwAssembler::EmitPredicateMove(int32_t r) {
  // Moves the region's predicate onto the hardware stack for a call. Unlike in Break, the test
  // passes for the running lanes: 81 when they have a zero counter, 82 otherwise. The returned
  // word index is patched by Call to land behind the call.
  EmitAlone(CounterInstr(r == 3 ? 81 : 82, true));
  FlushPending();
  ++Graph().controlOpCount;
  FoldIntoLastClause(9);
  PushStackEntries(int32_t(target->emitParamA), true);
  return EndPredicatedClause(1);
}

void HwAssembler::Call(IrBlock* block, InstrList* list, CompileContext*) {
  auto* call = static_cast<CallBlock*>(block);
  SubrEntryBlock* entry = call->callee;
  if (!entry) context->Fail(kIcInternalCheck);
  const int32_t r = RegionTop();
  int32_t c = -1;
  if (r) {
    SetBlockPredicate(list, r);
    EmitInstrList(list, Bit14(block));
    FlushPending();
    c = EmitPredicateMove(r);
  } else {
    // A flattened callee predicates its body on a zero counter, so the counter is cleared when the
    // caller has not set one up. Inside a region it already holds the right value.
    if (entry->flags & kBlockFlat) {
      IrInst* reset = NewAuxInstr(48, false);
      AuxLiteralSource(reset, 1, 0);
      block->AppendInstr(reset);
    }
    EmitInstrList(list, Bit14(block));
    FlushPending();
  }
  const int32_t units = int32_t(target->groupsPerUnit);
  // The call's own stack cost is added just long enough to record the callee's need. With a
  // reserve of 0, a depth of 6 and a cost of 2, the entry records 8. The largest need over the
  // call sites is kept.
  AddStackDepth(units);
  // The entry's recorded stack need is its first word.
  if (int32_t(entry->words[0]) < stackReserve + stackDepth) entry->words[0] = uint32_t(stackReserve + stackDepth);
  stackDepth -= units;
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  // Correct at once if the callee has already been emitted; otherwise SubroutineEntry patches this
  // word through call->index.
  cd.SetCfAddr(w, call->word2);
  cd.SetCfInst(w, CheckedHwOpcode(13));
  cd.SetCfCond2(w, 0);
  cd.SetCfBarrier(w, 1);
  cd.SetCfCallCount(w, call->count);
  call->index = AppendCf(w);
  if (c >= 0) {
    SetCfPatch(uint32_t(c), cfWords.count);
    jumpsToHere->Append(uint32_t(c));
  }
}

void HwAssembler::SubroutineEntry(IrBlock* block, InstrList* list, CompileContext*) {
  auto* entry = static_cast<SubrEntryBlock*>(block);
  // Makes DepthMeasure count what the callers may already hold, so call sites emitted later than
  // this entry do not raise the figure used for this body.
  stackReserve = int32_t(entry->words[0]);
  if (GrowArray* callers = entry->callers)
    for (uint32_t k = 0; k < callers->size; ++k) {
      auto* call = reinterpret_cast<CallBlock*>(callers->data[k]);
      if (!call) continue;
      call->word2 = cfWords.count;
      // A negative index marks a call that has no word yet; it will read its address from word2
      // when it is emitted. Calls already emitted are patched directly.
      if (call->index < 0) {
        usesCalls = 1;
      } else {
        SetCfPatch(uint32_t(call->index), cfWords.count);
        jumpsToHere->Append(uint32_t(call->index));
      }
    }
  if (block->flags & kBlockFlat) {
    regionStack->Append(3);
    SetBlockPredicate(list, 3);
  }
  EmitInstrList(list, Bit14(block));
  FlushPending();
}

void HwAssembler::SubroutineExit(IrBlock* block, InstrList* list, CompileContext*) {
  if (RegionTop()) {
    // The predicate is taken before the pop, so the exit block still runs under the region opened
    // by SubroutineEntry.
    SetBlockPredicate(list, RegionTop());
    PopRegion();
  }
  EmitInstrList(list, Bit14(block));
  FlushPending();
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetCfAddr(w, 0);
  cd.SetCfInst(w, CheckedHwOpcode(14));
  cd.SetCfCond2(w, 0);
  cd.SetCfBarrier(w, 1);
  AppendCf(w);
}

// ---- Barriers and single control-flow operations ----

void HwAssembler::Barrier(IrBlock* block, InstrList*, CompileContext*) {
  IrInst* i = static_cast<BarrierBlock*>(block)->BarrierInstr();
  if (!i) context->Fail(kIcInternalCheck);
  FlushPending();
  // Clears the register record of the last two groups, so that the code after the barrier does not
  // build on results from before it.
  for (uint32_t j = 0; j < 5; ++j) prevGroupRegs[j] = curGroupRegs[j] = -1;
  if (i->Opcode() == 438) {
    EmitInstr(i, 0, *context);
    CloseGroup();
    return;
  }
  if (i->DescHas(kFb4, 0x40) && i->classData[0]) context->opcodeTable[i->Opcode()]->Accept(i, this, 0, *context);
  const InstWordCodec& cd = Codec();
  // Such targets need one barrier instruction in a clause of its own; the others get the counting
  // loop of EmitSpinBarrier.
  if (target->SkipsRingReservation()) {
    uint32_t a[2] = {};
    cd.SetAluInst(a, CheckedHwOpcode(348));
    cd.SetAluLast(a, 1);
    aluWords.Push(a[0], a[1]);
    ++aluWordTotal;
    ++Graph().emittedBarrierCount;
    uint32_t w[2] = {};
    cd.SetCfAluInst(w, 8);
    cd.SetCfAluAddr(w, uint32_t(aluAddress));
    // The field holds the number of instructions minus one, so 0 stands for the single word pushed
    // above, and aluAddress advances by 1.
    cd.SetCfAluCount(w, 0);
    cd.SetCfAluBarrier(w, 1);
    AppendCf(w);
    ++aluAddress;
    prevInstrMask.Clear();
    prevInstrMask.Set(0);
    return;
  }
  EmitSpinBarrier(i);
}

void HwAssembler::EmitSpinBarrier(IrInst* i) {
  // Builds a barrier from register counters: arriving waves are counted, and those that are not
  // the last wait in a loop until the count releases them. The words are encoded directly,
  // bypassing the group scheduler.
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  if (!g) context->Fail(kIcInternalCheck);
  const InstWordCodec& cd = Codec();
  int32_t s[3], chan, neg;
  for (uint32_t c = 0; c < 3; ++c) SourceOperand(i, 1, c, &s[c], &chan, &neg);
  // Component x is written back: it must name a register, not a constant or an inline value.
  CheckedRegister(s[0]);
  const int32_t reg = CheckedRegister(int32_t(g->programWords.reservedTemps));
  const uint32_t w = target->WavefrontSize(&ChipInfo::StateRecord(*context), *context);
  if (!w) context->Fail(kIcInternalCheck);
  // Waves per thread group, rounded up: 100 threads in waves of 64 make 2.
  const uint32_t n = (g->threadsPerGroup + w - 1) / w;
  const bool wide = int32_t(n) < ResidentWaveCount();
  const uint32_t m = wide ? 6 : 5;
  // The jump targets below are fixed offsets from k, so adding or removing a control-flow word
  // means renumbering them.
  const uint32_t k = cfWords.count;
  const int32_t loopConst = LoopConstant(nullptr);
  const uint32_t paramA = target->emitParamA;
  // Encodes one ALU word. A negative dst leaves the destination register unset, and the index mode
  // is written when either the destination or source 0 is relative.
  auto alu = [&](uint32_t op, int32_t mask, int32_t dst, uint32_t dchan, uint32_t s0, uint32_t c0, bool rel0,
                 uint32_t s1, uint32_t c1, uint32_t swz, bool pred, bool last, bool relDst = false, uint32_t psel = 0) {
    uint32_t a[2] = {};
    cd.SetAluInst(a, CheckedHwOpcode(op));
    cd.SetAluWriteMask(a, uint32_t(mask));
    if (dst >= 0) cd.SetAluDstGpr(a, uint32_t(dst));
    cd.SetAluDstChan(a, dchan);
    if (relDst) cd.SetAluDstRel(a, 1);
    cd.SetAluSrc0Sel(a, s0);
    cd.SetAluSrc0Chan(a, c0);
    if (rel0) cd.SetAluSrc0Rel(a, 1);
    cd.SetAluSrc1Sel(a, s1);
    cd.SetAluSrc1Chan(a, c1);
    if (rel0 || relDst) cd.SetAluIndexMode(a, m);
    cd.SetAluBankSwizzle(a, swz);
    if (pred) {
      cd.SetAluUpdatePred(a, 1);
      cd.SetAluUpdateExecMask(a, 1);
    }
    if (psel) cd.SetAluPredSel(a, psel);
    cd.SetAluLast(a, last);
    aluWords.Push(a[0], a[1]);
    ++aluWordTotal;
  };
  auto cf = [&](uint32_t op, uint32_t cond, uint32_t pop, uint32_t addr, int32_t cnst) {
    uint32_t c[2] = {};
    cd.SetCfInst(c, op);
    if (cnst >= 0) cd.SetCfConst(c, uint32_t(cnst));
    cd.SetCfCond2(c, cond);
    cd.SetCfPopCount(c, pop);
    cd.SetCfAddr(c, addr);
    cd.SetCfBarrier(c, 1);
    AppendCf(c);
  };
  // Here count is the number of words minus one. It must match what was pushed since the last
  // clause, literal included, or aluAddress would drift from the real position of the later
  // clauses.
  auto clause = [&](uint32_t op, uint32_t count) {
    uint32_t c[2] = {};
    cd.SetCfAluInst(c, op);
    cd.SetCfAluAddr(c, uint32_t(aluAddress));
    cd.SetCfAluCount(c, count);
    cd.SetCfAluBarrier(c, 1);
    AppendCf(c);
    aluAddress += int32_t(count) + 1;
  };
  // A: is this wave the group's first to arrive?
  alu(215, 0, -1, 0, uint32_t(s[2]), 2, false, 248, 0, 0, true, true);
  ++Graph().emittedBarrierCount;
  PushStackEntries(int32_t(paramA), false);
  clause(9, 0);                                                 // k
  // This jump pops one entry because the second push has not happened yet on its route; the normal
  // route pops both at k+8. Either way the stack is level at k+9.
  cf(CheckedHwOpcode(15), 0, 1, k + 9, -1);                     // k+1
  PushStackEntries(int32_t(paramA), false);
  cf(cd.GetCfPushOpcode(), 0, 0, k + 3, -1);                    // k+2
  if (wide) alu(194, 0, -1, 0, uint32_t(s[1]), 1, false, 248, 0, 0, false, true);
  alu(198, 1, s[0], 0, uint32_t(reg), 0, true, 248, 0, 5, false, false);
  alu(86, 1, reg, 1, uint32_t(reg), 1, true, 249, 1, 5, true, true, true);
  alu(48, 1, reg, 0, uint32_t(s[0]), 0, false, 248, 0, 0, false, false, true, 3);
  alu(48, 1, reg, 1, 253, 0, false, 248, 0, 0, false, true, true, 3);
  // Literal data belonging to the group just closed, holding the wave count as a float; 4 waves
  // give 0x40800000. It takes a slot in the clause and is counted in its length.
  aluWords.Push(FloatBits(float(n)), 0);
  ++aluWordTotal;
  alu(48, 1, s[0], 0, uint32_t(s[0]), 0, false, 0, 0, 0, false, true);
  clause(8, wide ? 6 : 5);                                      // k+3
  cf(cd.GetCfElseOpcode(), 0, 0, k + 8, -1);                    // k+4
  AddStackDepth(int32_t(target->emitParamC));
  // The loop start leaves to k+8, and the end word at k+7 returns to k+6, so the clause there is
  // the whole wait loop.
  cf(cd.GetCfLoopStartOpcode2(), 0, 0, k + 8, loopConst);       // k+5
  if (wide) alu(194, 0, -1, 0, uint32_t(s[1]), 1, false, 248, 0, 0, false, true);
  alu(218, 0, -1, 0, uint32_t(reg), 0, true, uint32_t(s[0]), 0, 5, true, true);
  clause(14, wide ? 1 : 0);                                     // k+6
  stackDepth -= int32_t(target->emitParamC);
  cf(CheckedHwOpcode(12), 0, 0, k + 6, loopConst);              // k+7
  // Matches the two pushes at k and k+2, which the single word below removes together.
  LowerStack(2 * int32_t(paramA));
  cf(cd.GetCfPopOpcode(), 0, 2, k + 9, -1);                     // k+8
}

void HwAssembler::EmitCfOp(IrInst* inst) {
  // Pending ALU work is written first, so it keeps its place ahead of this operation.
  FlushPending();
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  const uint32_t op = inst->Opcode();
  cd.SetCfInst(w, CheckedHwOpcode(op));
  if (op == 270 || op == 287 || op == 289) cd.SetCfCount(w, inst->classData[0]);
  cd.SetCfCond(w, 0);
  cd.SetCfBarrier(w, 1);
  AppendCf(w);
}

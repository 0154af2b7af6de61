// Trailing-source ties for the IL emitter: in IL an instruction keeps the components it does not
// write only when its trailing definition sits in the same register, so where the allocator gave
// them different registers, moves carry the kept components across.
#include <cstring>
#include <vector>

#include "asm_emitter.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ir_list.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "walk_bound.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kDroppable = 1;       // 0x2
constexpr uint32_t kGroupNext = 2;       // 0x4
constexpr uint32_t kCarryA = 5;          // 0x20
constexpr uint32_t kCarryB = 6;          // 0x40
constexpr uint32_t kOutputTie = 19;      // 0x80000
constexpr uint32_t kResolved = 23;       // 0x800000
constexpr uint32_t kNoPredicate = 25;    // 0x2000000
constexpr uint32_t kIrMove = 48;

// A destination selector holds one byte per component, 0 for written and 1 for left alone, so
// 0x00000001 writes y, z and w. R gives -1 for a null instruction, which lets a missing tie be
// compared like a register number.
struct Ties {
  CompileContext& c;
  ShaderGraph* g;

  int32_t R(const IrInst* i) const { return i ? g->AssignedRegister(i) : -1; }
  static IrInst* T(const IrInst* i) { return i->TrailingSourceDef(); }

  // The tie is the last source, at index sourceCount, so its slot is cleared before the count
  // shrinks. On an instruction without a tie this would take away a regular source.
  static void DropTie(IrInst* i) {
    i->SetSourceDef(i->sourceCount, nullptr, false);
    --i->sourceCount;
    i->ClearFlag(kInstTrailingSource);
  }

  // The mask for a move that restores what src leaves alone: the components defined along value's
  // trailing chain, less those src writes itself. If the chain fills all four and src writes x,
  // the result is 0x00000001. A null value gives 0x01010101, a move that writes nothing.
  static uint32_t Kept(const IrInst* src, const IrInst* value) {
    uint32_t chain = 0x01010101u;  // nothing written
    if (!value) return chain;
    WalkBound bound = WalkBound::Instructions(*value->context);
    for (const IrInst* v = value; v; v = v->TrailingSourceDef()) {
      bound.Step();
      chain = WriteMask::SetWrittenFrom(chain, v->ops[0].Selector());
    }
    for (uint32_t k = 0; k < 4; ++k)
      if (src->DestWritesComponent(k)) chain = (chain & ~(0xFFu << (8 * k))) | (1u << (8 * k));
    return chain;
  }

  // A move of IR 48 that writes (reg, type) from `value`; predicate select and output ties as `src`.
  IrInst* NewMove(IrInst* src, int32_t reg, int32_t type, IrInst* value) {
    IrInst* m = IrInst::Create(kIrMove, c);
    m->SetOperandNumberType(0, reg, type);
    m->sourceCount = 1;
    m->EnsureOperand(1);
    m->SetSourceDef(1, value, false);
    m->SetOperandNumberType(1, value->ops[0].number, value->OperandRegType(0));
    m->SetOperandSwizzle(1, kSelIdentity);
    if (src->TestFlag(kCarryA)) m->SetFlag(kCarryA);
    if (src->TestFlag(kCarryB)) m->SetFlag(kCarryB);
    if (!src->TestFlag(kOutputTie) && !src->TestFlag(kNoPredicate) && src->PredicateSelect() &&
        !m->DescHas(kFb3, 0x20) && !m->DescHas(kFb4, 0x01))
      m->SetPredicateSelect(src->PredicateSelect());
    const uint32_t regular = src->SourceCount();
    // The last source is src's own trailing tie, so the loop stops short of it. Of the extra
    // sources in between, those whose definition carries kOutputTie are repeated on the move.
    for (uint32_t k = regular + 1; k < src->sourceCount; ++k) {
      IrInst* d = src->SourceDef(k);
      if (!d || !d->TestFlag(kOutputTie)) continue;
      const uint32_t n = ++m->sourceCount;
      m->EnsureOperand(n);
      m->SetSourceDef(n, d, false);
      m->SetOperandSwizzle(n, src->GetOperandSwizzle(k));
    }
    return m;
  }
  IrInst* MakeCopy(IrInst* src, IrInst* value) {
    IrInst* m = NewMove(src, src->ops[0].number, src->OperandRegType(0), value);
    m->ops[0].SetSelector(Kept(src, value));
    return m;
  }
  // Besides building the move, this points src's destination at the same register, so src's
  // partial write lands on top of the components the move put there. The move therefore has to be
  // linked ahead of src.
  IrInst* MakeCopyTo(IrInst* src, int32_t reg, int32_t type, IrInst* value) {
    IrInst* m = NewMove(src, reg, type, value);
    src->SetOperandNumberType(0, reg, type);
    return m;
  }
  bool TrailingInSameRegister(const IrInst* i, int32_t reg) const { return R(T(i)) == reg; }
  bool UsesRegisterOf(const IrInst* i, int32_t reg) const {
    const uint32_t n = i->SourceCount();
    for (uint32_t k = 1; k <= n && k <= i->sourceCount; ++k) {
      const IrInst* d = i->SourceDef(k);
      if (d && R(d) == reg && d->OperandRegType(0) != 13) return true;
    }
    return false;
  }
};

}  // namespace

// Returns a move it inserted, or null when the group needs none. changed turns true where a move
// went in front of the group; a move placed behind the group comes back with changed still false,
// so the two results have to be read together.
IrInst* CodeGenContext::ResolveTrailingTies(InstrList* list, IrInst* first, bool* changed) {
  *changed = false;
  if (!list || !first || !graph || !context) return nullptr;
  // A group is resolved from its head. If the previous instruction continues into this one, first
  // sits in the middle of a group and is left alone.
  if (first->prev != &list->head && static_cast<IrInst*>(first->prev)->TestFlag(kGroupNext)) return nullptr;
  Ties t{*context, graph};
  std::vector<IrInst*> group;
  for (IrListNode* n = first; n && n != &list->tail; n = n->next) {
    auto* i = static_cast<IrInst*>(n);
    group.push_back(i);
    if (!i->TestFlag(kGroupNext)) break;
  }
  IrInst* last = group.back();
  IrInst* point = last;
  IrInst* collected[2] = {};
  uint32_t count = 0;
  for (IrInst* i : group) {
    if (!i->TestFlag(kInstLinked) || !i->TestFlag(kInstTrailingSource)) continue;
    if (i->TestFlag(kDroppable)) {
      Ties::DropTie(i);
      continue;
    }
    IrInst* tie = Ties::T(i);
    if (!tie || tie->DescHas(kFb4, 0x04) || i->TestFlag(kResolved) || t.TrailingInSameRegister(i, t.R(i))) continue;
    // More than two ties in one group have no form of their own: rather than leave one unresolved,
    // the compile ends.
    if (count == 2) context->Fail(kIcNoTableEntry);
    // The mark makes a later call skip this instruction, whose tie may still name a value in
    // another register after the move is in place.
    i->SetFlag(kResolved);
    collected[count++] = i;
  }
  if (!count) return nullptr;
  IrBlock* block = first->block;
  if (!block) context->Fail(kIcInternalCheck);
  auto linkAfter = [&](IrInst* at, IrInst* m) { block->InsertInstrAfter(at, m); };
  auto linkBefore = [&](IrInst* at, IrInst* m) { block->InsertInstrBefore(at, m); };

  IrInst* second = nullptr;
  IrInst* c = collected[0];
  bool rebuild = count == 1;
  bool scratch = false;
  if (count == 2) {
    IrInst* a = collected[0];
    IrInst* b = collected[1];
    if (t.R(a) == t.R(b) && Ties::T(a) == Ties::T(b)) {
      IrInst* m = t.MakeCopy(a, Ties::T(a));
      IrInst::MergeDestMask(m, a, b);
      // The shared move keeps only what neither instruction writes.
      m->ops[0].SetSelector(Ties::Kept(a, Ties::T(a)));
      for (uint32_t k = 0; k < 4; ++k)
        if (b->DestWritesComponent(k)) m->ops[0].selector[k] = 1;
      linkAfter(last, m);
      return m;
    }
    IrInst* m = nullptr;
    // The two tied values sit in each other's destinations. Say a writes r1 and keeps from r2, b
    // writes r2 and keeps from r1, with r9 as scratch: r9 = r2 goes in front, a writes r9, b
    // writes r2, then r2 takes its kept parts from r1, and last r1 = r9.
    if (t.R(Ties::T(a)) == t.R(b) && t.R(Ties::T(b)) == t.R(a)) {
      if (Ties::T(a) == b) {
        m = t.MakeCopy(a, b);
        c = b;
        rebuild = false;
      } else if (Ties::T(b) == a) {
        m = t.MakeCopy(b, a);
        c = a;
        rebuild = false;
      } else {
        c = a;
        second = b;
        rebuild = true;
        scratch = true;
      }
    } else if (t.R(Ties::T(a)) == t.R(b)) {
      // b overwrites the register a keeps from, but b's own kept value is not in a's register, so
      // b's move can wait until after the group. That leaves a as the harder case for the code
      // below.
      m = t.MakeCopy(b, Ties::T(b));
      c = a;
      rebuild = true;
    } else {
      m = t.MakeCopy(a, Ties::T(a));
      c = b;
      rebuild = true;
    }
    if (m) {
      linkAfter(last, m);
      point = m;
    }
  }
  if (!scratch) {
    const int32_t rc = t.R(c);
    const int32_t rt = t.R(Ties::T(c));
    uint32_t mask = c->ops[0].Selector();
    bool clobbered = false;
    bool readsOwn = false;
    for (IrInst* i : group) {
      if (!i->TestFlag(kInstLinked)) continue;
      // The instruction itself counts among the readers: a move in front of the group would
      // overwrite a source it reads from its own register.
      if (t.UsesRegisterOf(i, rc) || (Ties::T(i) && t.R(Ties::T(i)) == rc)) readsOwn = true;
      if (i == c) continue;
      // Another member may write other components of the same register. They join the mask so that
      // the move behind the group does not overwrite them.
      if (t.R(i) == rc) mask = WriteMask::SetWrittenFrom(mask, i->ops[0].Selector());
      if (i != Ties::T(c) && t.R(i) == rt) clobbered = true;
    }
    // The tied value is still in its register after the group, so one move behind it, limited to
    // components no member wrote, is enough.
    if (!clobbered) {
      IrInst* m = t.MakeCopy(c, Ties::T(c));
      for (uint32_t k = 0; k < 4; ++k)
        if (((mask >> (8 * k)) & 0xFFu) != 1) m->ops[0].selector[k] = 1;
      linkAfter(point, m);
      return m;
    }
    // The tied value is lost during the group, but no member reads c's register. The kept
    // components can be put there beforehand, and the new move becomes c's tie, now in the same
    // register.
    if (!readsOwn) {
      IrInst* m = t.MakeCopy(c, Ties::T(c));
      linkBefore(first, m);
      Ties::DropTie(c);
      c->SetTrailingSource(m, false);
      *changed = true;
      return m;
    }
    second = nullptr;
  }
  // The scratch register takes the tied value; the instruction's result joins it afterwards.
  if (scratchRegister == -1) scratchRegister = graph->AllocNextPhysReg(c->OperandRegType(0) != 0 ? 1 : 0);
  const int32_t keptReg = c->ops[0].number;
  const int32_t keptType = c->OperandRegType(0);
  IrInst* x = t.MakeCopyTo(c, scratchRegister, keptType, Ties::T(c));
  linkBefore(first, x);
  if (second) {
    // This must precede the final move into c's register, because second's tied value still sits
    // there. It is free to stay so long because c now writes the scratch register.
    IrInst* m = t.MakeCopy(second, Ties::T(second));
    linkAfter(point, m);
    Ties::DropTie(second);
    point = m;
  }
  // The clone does the work into the scratch register, while the original object becomes the
  // closing move into the old register. Instructions that hold c as a source definition thus keep
  // pointing at the final value.
  if (rebuild) {
    IrInst* clone = IrInst::Clone(c, *context, false);
    linkBefore(c, clone);
    if (point == c) point = clone;
    Ties::DropTie(clone);
    c->UnlinkFromBlock();
    // The carry flags are read before Construct sets the instruction up afresh as a move, and are
    // put back afterwards.
    const bool carryA = c->TestFlag(kCarryA), carryB = c->TestFlag(kCarryB);
    c->Construct(kIrMove, *context);
    c->SetOperandNumberType(0, keptReg, keptType);
    c->sourceCount = 1;
    c->EnsureOperand(1);
    c->SetSourceDef(1, clone, false);
    c->SetOperandNumberType(1, clone->ops[0].number, clone->OperandRegType(0));
    c->SetOperandSwizzle(1, kSelIdentity);
    if (carryA) c->SetFlag(kCarryA);
    if (carryB) c->SetFlag(kCarryB);
    linkAfter(point, c);
  }
  *changed = true;
  return x;
}

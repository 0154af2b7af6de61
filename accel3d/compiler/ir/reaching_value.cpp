// The value of a register that reaches a block while SSA form is built.
#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kIrOpCopy = 131;

// The CALL_BLOCK at a subroutine entry's caller index, or null.
CallBlock* CallerAt(const IrBlock* entry, int32_t index) {
  if (!entry || !entry->IsSubrEntry()) return nullptr;
  auto* s = static_cast<const SubrEntryBlock*>(entry);
  if (!s->callers || index < 0 || uint32_t(index) >= s->callers->size) return nullptr;
  return reinterpret_cast<CallBlock*>(s->callers->data[index]);
}

// True when the entry's caller at the index makes no call of its own (a call word of 0 or less).
bool PassesThrough(const IrBlock* entry, int32_t index) {
  const CallBlock* f = CallerAt(entry, index);
  return f && int32_t(f->word) <= 0;
}

IrBlock* FunctionEntryOf(const ValueContext* v) {
  const IrBlock* b = v && v->instruction ? v->instruction->block : nullptr;
  return b ? b->functionEntry : nullptr;
}

}  // namespace

ValueContext* VirtualReg::ReachingValue(IrBlock* b, CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!b || !g || !g->entryBlock) c.Fail(kIcInternalCheck);
  IrBlock* entry = g->entryBlock;
  ValueContext* cur;
  IrBlock* x;
  if (!values || values->size == 0) {
    cur = CreateEntryDef(entry, c);
    entry->AddLiveReg(this, cur);
    if (!IsValue() || entry == b->functionEntry) return cur;
    x = entry;
  } else {
    uint32_t n = values->size - 1;
    cur = reinterpret_cast<ValueContext*>(values->data[n]);
    if (!IsValue()) return cur;
    x = FunctionEntryOf(cur);
    // Only the entry's own phi of this register stands for the caller's value; a phi further in
    // the body (a loop's, a join's), or another register's entry phi that a copy made this one's,
    // is the subroutine's own value and must be carried out.
    while (x && PassesThrough(x, x->callerIndex) && cur->instruction->IsPhi() && cur->instruction->block == x &&
           cur->instruction->OperandReg(0) == this && n > 0) {
      cur = reinterpret_cast<ValueContext*>(values->data[--n]);
      x = FunctionEntryOf(cur);
    }
    if (!x) c.Fail(kIcInternalCheck);
  }
  int32_t d = x->callerIndex;
  CallBlock* last = nullptr;
  while (x->IsSubrEntry() && PassesThrough(x, d)) {
    last = CallerAt(x, d);
    x = last->functionEntry;
    d = last->callerIndex;
    if (!x) c.Fail(kIcInternalCheck);
  }
  if (last) {
    IrBlock* at = last->FirstPlainSuccessor();
    if (!at || !cur) c.Fail(kIcInternalCheck);
    IrInst* copy = IrInst::Create(kIrOpCopy, c);
    copy->ops[0].reg = this;
    copy->ops[0].SetSelector(0);
    copy->SetOperandNumberType(0, int32_t(copy->id), 0);
    copy->SetSourceDefRaw(1, cur->instruction);
    copy->SetOperandSwizzle(1, kSelIdentity);
    at->PrependInstr(copy);
    AddDef(copy, c);
    cur = ValueContext::Create(copy, kSelIdentity, c);
    // Recorded for the block that holds the copy: the walk is inside it whenever a read after the
    // call gets here, so its pop takes the copy off again in order.
    at->AddRegisterWithValue(this, cur);
  }
  if (x == b->functionEntry && d == b->callerIndex) return cur;

  // The call chain from b's function back to X; a chain that never reaches X is a broken graph.
  GrowArray* chain = GrowArray::Create(c.PassArena(), 4);  // (block, caller index) pairs
  IrBlock* l = b->functionEntry;
  int32_t m = b->callerIndex;
  while (!(l == x && m == d)) {
    CallBlock* f = CallerAt(l, m);
    if (!f || chain->size > 2 * c.blockCounter) c.Fail(kIcInternalCheck);
    chain->Append(reinterpret_cast<uintptr_t>(l));
    chain->Append(uintptr_t(uint32_t(m)));
    l = f->functionEntry;
    m = f->callerIndex;
  }
  for (uint32_t k = chain->size; k >= 2; k -= 2) {
    auto* t = reinterpret_cast<SubrEntryBlock*>(chain->data[k - 2]);
    int32_t slot = int32_t(uint32_t(chain->data[k - 1]));
    IrInst* phi = t->startMarker->NextInst();
    if (phi == t->endMarker) phi = nullptr;
    if (!phi || !phi->IsPhi() || phi->OperandReg(0) != this) {
      phi = IrInst::Create(kIrOpPhi, c);
      uint32_t callers = t->callers->size;
      phi->ops[0].reg = this;
      phi->ops[0].SetSelector(0);
      phi->SetOperandNumberType(0, int32_t(phi->id), 0);
      for (uint32_t s = 1; s <= callers; ++s) phi->EnsureOperand(s);
      phi->sourceCount = callers;
      t->PrependInstr(phi);
      AddDef(phi, c);
    }
    phi->SetSourceDefRaw(uint32_t(slot) + 1, cur ? cur->instruction : nullptr);
    cur = ValueContext::Create(phi, kSelIdentity, c);
    t->AddRegisterWithValue(this, cur);
  }
  return cur;
}

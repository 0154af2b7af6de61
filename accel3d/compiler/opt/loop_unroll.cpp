// Loop unrolling: a loop whose count is a known literal is laid out once per iteration (full),
// n times with its count divided by n (partial), or removed when it never runs. Counts, starts and
// steps come from the shader, so every size is worked out in 64 bits before it is compared.
#include <cstdint>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "loop_edits.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kGraphNoUnroll = 27;  // graph flag 0x8000000: only option 5 unrolls
constexpr uint32_t kIrOp127 = 127;
constexpr int32_t kRegTypeTri = 77;
constexpr int32_t kRegTypeCli = 44, kRegTypeVli = 45, kRegTypeOli = 46, kRegTypeAddr = 47, kRegTypeCk = 75,
                  kRegTypeOmsk = 78;
constexpr int64_t kCostCeilingSsa = 256, kCostCeiling = 4096;

uintptr_t Word(const void* p) { return reinterpret_cast<uintptr_t>(p); }
IrBlock* BlockAt(GrowArray* list, uint32_t i) { return reinterpret_cast<IrBlock*>(*list->At(i)); }

bool IsCounterType(int32_t type) {
  return type == kRegTypeCli || type == kRegTypeVli || type == kRegTypeOli || type == kRegTypeAddr ||
         type == kRegTypeCk || type == kRegTypeOmsk;
}

template <class F>
void ForEachInstr(IrBlock* b, F f) {
  for (IrListNode* n = b->startMarker->next; n && n != b->endMarker;) {
    IrListNode* next = n->next;
    f(static_cast<IrInst*>(n));
    n = next;
  }
}

// The count of a loop whose control reads a known integer literal; a count read at run time
// (a constant register) is no count at all, and such a loop is never unrolled or removed.
bool KnownCount(const LoopHeaderBlock* loop, int64_t* count) {
  if (loop->whileForm) return false;
  if (!loop->HasIntegerControl()) return false;
  *count = int32_t(loop->CountValue());
  return true;
}

IrBlock* BlockInFront(LoopHeaderBlock* loop) {
  for (uint32_t i = 0; i < loop->PredecessorCount(); ++i) {
    IrBlock* p = loop->Predecessor(i);
    if (p && p != loop->footer) return p;
  }
  return nullptr;
}

// The blocks after the header up to the footer's predecessor 0; null when the layout does not
// hold them in one run or a block kind this pass does not copy stands among them.
GrowArray* CollectBody(ShaderGraph* g, LoopHeaderBlock* loop) {
  if (!loop->footer || !loop->footer->HasPredecessors()) return nullptr;
  IrBlock* last = loop->footer->Predecessor(0);
  GrowArray* body = GrowArray::Create(g->context->PassArena(), 8);
  uint32_t limit = ContextBlockCounter(g) + 1;
  for (IrListNode* n = loop->next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (b == loop->footer || body->size > limit) return nullptr;
    // A call's copies join its callee's caller list; one without that list has nowhere to go.
    if (b->IsCallBlock()) {
      const SubrEntryBlock* callee = static_cast<CallBlock*>(b)->callee;
      if (!callee || !callee->callers) return nullptr;
    }
    // A jump table goes along only with its footer in the body.
    if (b->IsJumpTable()) {
      const JumpTableFooterBlock* f = static_cast<JumpTableBlock*>(b)->footer;
      if (!f || f->table != b) return nullptr;
    }
    if (b->IsAny() || b->IsMirror() ||
        b->IsSubrEntry() || b->IsSubrExit() || b->IsEntry() || b->IsExit() || b->IsContinue())
      return nullptr;
    body->Append(Word(b));
    if (b == last) return body;
  }
  return nullptr;
}

// A block's place in the numbered body (`ShaderGraph::NumberLoopBody`); a position left from an
// earlier loop does not name this body's block.
int32_t PositionOf(GrowArray* body, const IrBlock* b) {
  const int32_t k = b ? b->regionPosition : -1;
  return k >= 0 && uint32_t(k) < body->size && BlockAt(body, uint32_t(k)) == b ? k : -1;
}

// A body costs at least 1: the hardware weighs a few scalar instructions as nothing, and a cost of
// 0 would let any count from the shader through the size limits.
int64_t BodyCost(ShaderGraph* g, GrowArray* body) {
  int64_t cost = 0;
  for (uint32_t i = 0; i < body->size; ++i) cost += g->context->target->BlockCost(BlockAt(body, i));
  return cost > 0 ? cost : 1;
}

// A constant or input read through the loop counter outside SSA form names its value register
// (62 or 63); the address register of the same number (VLI or OLI) holds the derivation.
VirtualReg* AddressRegisterOf(const ShaderGraph* g, const VirtualReg* r) {
  if (!r || (r->type != 62 && r->type != 63) || (r->defs && r->defs->size)) return nullptr;
  return g->regTable->Find(r->type == 62 ? kRegTypeVli : kRegTypeOli, r->number, r->ownerKey);
}

// The counter type a source reads: in SSA form its definition's destination type, outside it
// the operand's own, a loop-indexed read counting as its address register's.
int32_t CounterSourceType(const ShaderGraph* g, const IrInst* i, uint32_t s, int32_t* base) {
  *base = 0;
  if (const IrInst* d = i->SourceDef(s)) {
    if (const VirtualReg* a = d->OperandReg(0)) *base = a->recordedNumber;
    return d->OperandRegType(0);
  }
  if (const VirtualReg* a = AddressRegisterOf(g, i->OperandReg(s))) {
    *base = a->recordedNumber;
    return a->type;
  }
  return i->OperandRegType(s);
}

bool HasInputType(const ShaderGraph* g) {
  const ChipInfo* t = g->context->target;
  return t && t->ilRegTypeMap && t->ilRegTypeMap[5].regType != -1;
}

// The counter's start and step are known: from the control literal, or stored for an integer
// loop. Without them a copy's counter value would be made up.
bool CounterKnown(const LoopHeaderBlock* loop) {
  if (loop->tripKind == 1) return true;
  const IrInst* l = loop->ControlLiteral();
  return l && l->HasLiteralComponent(1) && l->HasLiteralComponent(2);
}

// Whether every counter operand of a non-REP loop's body has a replacement in each copy, counter
// values start, start + step, ... (count of them): the loop counter becomes a literal, a constant
// or input read through it the register it names. A destination of a counter type, ADDR and CK
// reads, an index outside the target's counter range or an input of a shader type other than
// vertex keep the loop.
bool CounterReadsReplaceable(ShaderGraph* g, const LoopHeaderBlock* loop, GrowArray* body, int64_t count) {
  const int64_t start = loop->StartConstant(), step = loop->StepConstant();
  const int64_t last = start + step * (count > 0 ? count - 1 : 0);
  const int64_t low = start < last ? start : last, high = start < last ? last : start;
  const int64_t limit = g->context->target->highestCounterValue;
  bool ok = true;
  for (uint32_t k = 0; k < body->size && ok; ++k) {
    // A nested loop with a counter of its own: its counter reads are not this loop's.
    const IrBlock* b = BlockAt(body, k);
    if (b->IsLoopHeader() && !static_cast<const LoopHeaderBlock*>(b)->repByte) return false;
    ForEachInstr(BlockAt(body, k), [&](IrInst* i) {
      if (!i->TestFlag(kInstLinked) || i->Opcode() == kIrOpLoopControl) return;
      if (IsCounterType(i->OperandRegType(0))) ok = false;
      for (uint32_t s = 1; s <= i->sourceCount; ++s) {
        int32_t base = 0;
        const int32_t t = CounterSourceType(g, i, s, &base);
        if (!IsCounterType(t)) continue;
        if (!CounterKnown(loop)) ok = false;
        if (t == kRegTypeCli || t == kRegTypeOmsk) continue;
        if (t == kRegTypeAddr || t == kRegTypeCk || base < 0 || low + base < 0 || high + base >= limit) ok = false;
        // An input read needs the vertex input type of the target's map.
        if (t == kRegTypeOli && (g->shaderType != 0 || !HasInputType(g))) ok = false;
      }
    });
  }
  return ok;
}

// A clone outside SSA form joins its registers' definition and use lists as the model did.
void BindClone(IrInst* clone, CompileContext& c) {
  if (VirtualReg* d = clone->OperandReg(0)) d->AddDef(clone, c);
  for (uint32_t s = 1; s <= clone->sourceCount; ++s) {
    if (clone->OperandRegType(s) == kRegTypeLiteral) continue;
    if (VirtualReg* r = clone->OperandReg(s)) r->AddUse(s, clone, c);
  }
}

void DeleteLiveInstr(ShaderGraph* g, IrBlock* b, IrInst* i) {
  if (g->InSsa()) {
    if (!g->KeepsUseLists())
      for (uint32_t s = 1; s <= i->sourceCount; ++s)
        if (IrInst* d = i->SourceDef(s)) d->DropUse();
    i->Remove(*g->context);
  } else {
    b->DeleteInstrAndUses(i);
  }
}

// The block after the post-loop footer: where the program goes on.
IrBlock* BlockAfterLoop(LoopHeaderBlock* loop) {
  PostLoopFooterBlock* plf = loop->postFooter;
  return plf && plf->HasSuccessors() ? plf->Successor(0) : nullptr;
}

// Iteration maps of SSA copying: by a body instruction's id, the instruction that holds its value
// in one iteration.
IrInst* Mapped(GrowArray* map, const IrInst* i) {
  return i && i->id < map->size ? reinterpret_cast<IrInst*>(map->data[i->id]) : nullptr;
}
void MapTo(GrowArray* map, const IrInst* i, IrInst* value) { *map->At(i->id) = Word(value); }

bool IsHeaderPhi(const IrInst* i, const LoopHeaderBlock* loop) { return i && i->IsPhi() && i->block == loop; }

// The value a phi of the loop has in the iteration after the one the map describes.
IrInst* NextPhiValue(IrInst* phi, GrowArray* map) {
  IrInst* v = phi->SourceDef(2);
  IrInst* m = Mapped(map, v);
  return m ? m : v;
}

void Rebind(IrInst* user, uint32_t s, IrInst* to) {
  if (user->SourceDef(s) == to) return;
  user->SetSourceDef(s, to, true);
  if (to) user->SetOperandNumberType(s, to->OperandRegNumber(0), to->OperandRegType(0));
}

// An index derivation (IR 127) from the loop's own counter: a counted non-REP loop's, whose
// copies each read the register the index names instead.
bool OwnCounterIndex(const LoopHeaderBlock* loop, const IrInst* i) {
  if (loop->repByte || loop->whileForm || i->Opcode() != kIrOp127 || !loop->control) return false;
  if (const IrInst* d = i->SourceDef(1)) return d == loop->control;
  return i->OperandRegType(1) == loop->control->OperandRegType(0);
}

// Header instructions other than phis and the loop control would run once per iteration; the
// copies do not repeat them. An index register the header derives from this loop's own counter
// (IR 127) stands for the counter's value in every copy; a REP loop's derivations from the
// enclosing loop's counter are carried along.
bool HeaderHoldsOnlyControl(LoopHeaderBlock* loop) {
  const bool outerCounter = loop->repByte && loop->enclosingLoop && loop->enclosingLoop->control;
  bool only = true;
  ForEachInstr(loop, [&](IrInst* i) {
    if (!i->TestFlag(kInstLinked) || i->IsPhi() || i == loop->control) return;
    if (i->Opcode() != kIrOp127 || (!outerCounter && !OwnCounterIndex(loop, i))) only = false;
  });
  return only;
}

// A non-REP loop's own index derivations go with its shell once every copy reads the register
// they name; a reader outside the body would be left reading nothing.
bool OwnIndexReadOutsideBody(ShaderGraph* g, LoopHeaderBlock* loop, GrowArray* body) {
  bool outside = false;
  for (IrListNode* n = g->blocks.head.next; n && n->next && !outside; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker || b == loop || PositionOf(body, b) >= 0) continue;
    ForEachInstr(b, [&](IrInst* i) {
      if (!i->TestFlag(kInstLinked)) return;
      for (uint32_t s = 1; s <= i->sourceCount; ++s) {
        IrInst* d = i->SourceDef(s);
        if (!d) {
          VirtualReg* a = AddressRegisterOf(g, i->OperandReg(s));
          if (a && a->defs && a->defs->size) d = reinterpret_cast<IrInst*>(a->defs->data[0]);
        }
        if (d && d->block == loop && d->Opcode() == kIrOp127 && OwnCounterIndex(loop, d)) outside = true;
      }
    });
  }
  return outside;
}

// Blocks that run inside the loop: its header, body and the header's exit path.
bool InsideLoop(LoopHeaderBlock* loop, GrowArray* body, const IrBlock* b) {
  if (b == loop || PositionOf(body, b) >= 0) return true;
  // The header's exit path runs before the post-loop footer.
  for (uint32_t s = 0; s < loop->SuccessorCount(); ++s)
    if (loop->Successor(s) == b && b != loop->postFooter) return true;
  return false;
}

int32_t CallerIndex(const SubrEntryBlock* callee, const IrBlock* call) {
  for (uint32_t k = 0; callee->callers && k < callee->callers->size; ++k)
    if (reinterpret_cast<const IrBlock*>(callee->callers->data[k]) == call) return int32_t(k);
  return -1;
}

// A deleted call leaves its callee's caller list: in SSA form the entry phis' inputs for the later
// callers move down with it.
void DropCallSite(CallBlock* call, bool ssa) {
  SubrEntryBlock* callee = call->callee;
  const int32_t at = callee ? CallerIndex(callee, call) : -1;
  if (!ssa || at < 0) return;
  ForEachInstr(callee, [&](IrInst* phi) {
    if (!phi->TestFlag(kInstLinked) || !phi->IsPhi() || uint32_t(at) + 1 > phi->sourceCount) return;
    phi->ClearOperand(uint32_t(at) + 1);
    phi->RemoveOperand(uint32_t(at) + 1);
  });
}

}  // namespace

// The loop counter's value in one copy: a counter source becomes the integer literal, a constant
// read through it the constant register base + value, an input read the vertex input register.
void IrInst::ReplaceCounterOperands(int64_t value, ShaderGraph* g) {
  IrInst* clone = this;
  CompileContext& c = *g->context;
  const bool ssa = g->InSsa();
  for (uint32_t s = 1; s <= clone->sourceCount; ++s) {
    int32_t base = 0;
    const int32_t t = CounterSourceType(g, clone, s, &base);
    if (!IsCounterType(t)) continue;
    if (t == kRegTypeCli || t == kRegTypeOmsk) {
      if (!ssa)
        if (VirtualReg* r = clone->OperandReg(s)) r->RemoveUse(clone);
      uint32_t v = uint32_t(value + clone->OperandAllocValue(s));
      const uint32_t values[4] = {v, v, v, v};
      clone->SetSourceLiteralInt(g, s, values);
      continue;
    }
    if (t != kRegTypeVli && t != kRegTypeOli) continue;
    const int32_t number = int32_t(value + base);
    const int32_t type = t == kRegTypeVli ? kRegTypeConst : g->TargetTableEntry(5);
    VirtualReg* r = g->regTable->FindOrCreate(type, number, 0);
    if (!ssa) {
      if (VirtualReg* old = clone->OperandReg(s)) old->RemoveUse(clone);
      clone->BindOperandReg(s, r);
      r->AddUse(s, clone, c);
      continue;
    }
    // In SSA form the register's value is its one entry definition.
    IrInst* def = nullptr;
    for (uint32_t d = 0; r->defs && d < r->defs->size && !def; ++d) {
      auto* x = reinterpret_cast<IrInst*>(r->defs->data[d]);
      if (x && x->TestFlag(kInstLinked) && x->block == g->entryBlock) def = x;
    }
    if (!def) {
      ValueContext* v = r->CreateEntryDef(g->entryBlock, c);
      def = v ? v->instruction : nullptr;
      if (!def) c.Fail(kIcInternalCheck);
      def->counter = g->passCounter;
      def->uses = g->KeepsUseLists() ? GrowArray::Create(c.ShaderArena(), 2) : nullptr;
    }
    const bool keep = g->KeepsUseLists();
    clone->SetSourceDef(s, def, keep);
    if (!keep) def->BumpUseMark(g->passCounter);
    clone->SetOperandNumberType(s, def->OperandRegNumber(0), def->OperandRegType(0));
  }
}

// A value that leaves through a break in SSA form: each copy's break carries the value its own
// iteration holds, so a use after the loop that read a header phi directly (both exits carried
// the phi) reads a post-loop-footer phi instead, one source per edge into that footer.
void ShaderGraph::AddExitPhis(LoopHeaderBlock* loop, GrowArray* body) {
  ShaderGraph* g = this;
  CompileContext& c = *context;
  PostLoopFooterBlock* plf = loop->postFooter;
  ForEachInstr(loop, [&](IrInst* phi) {
    if (!phi->TestFlag(kInstLinked) || !phi->IsPhi()) return;
    IrInst* exitPhi = nullptr;
    for (IrListNode* bn = g->blocks.head.next; bn && bn->next; bn = bn->next) {
      auto* b = static_cast<IrBlock*>(bn);
      if (!b->startMarker || InsideLoop(loop, body, b)) continue;
      ForEachInstr(b, [&](IrInst* i) {
        if (!i->TestFlag(kInstLinked) || i == exitPhi || (b == plf && i->IsPhi())) return;
        const GrowArray* callers = b->IsSubrEntry() && i->IsPhi() ? static_cast<SubrEntryBlock*>(b)->callers : nullptr;
        for (uint32_t s = 1; s <= i->sourceCount; ++s) {
          if (i->SourceDef(s) != phi) continue;
          // A callee's entry phi takes the value at its caller: a call in the loop passes the
          // iteration's own.
          if (callers && s <= callers->size &&
              InsideLoop(loop, body, reinterpret_cast<const IrBlock*>(callers->data[s - 1])))
            continue;
          if (!exitPhi) {
            exitPhi = IrInst::Create(kIrOpPhi, c);
            exitPhi->SetOperandNumberType(0, int32_t(exitPhi->id), phi->OperandRegType(0));
            exitPhi->ops[0].SetSelector(phi->DestMask());
            exitPhi->counter = g->passCounter;
            exitPhi->uses = g->KeepsUseLists() ? GrowArray::Create(c.ShaderArena(), 2) : nullptr;
            plf->PrependInstr(exitPhi);
            exitPhi->SetFlag(kInstLinked);
            for (uint32_t k = 1; k <= plf->PredecessorCount(); ++k) {
              exitPhi->EnsureOperand(k);
              exitPhi->sourceCount = k;
              exitPhi->SetSourceDef(k, phi, true);
              exitPhi->SetOperandNumberType(k, phi->OperandRegNumber(0), phi->OperandRegType(0));
              exitPhi->SetOperandSwizzle(k, kSelIdentity);
            }
          }
          const uint32_t selector = i->GetOperandSwizzle(s);
          Rebind(i, s, exitPhi);
          i->SetOperandSwizzle(s, selector);
        }
      });
    }
  });
}

// A copied break is one more edge into the post-loop footer: each of its phis takes the value the
// model break carried, as this iteration holds it (a clone, or for a header phi the value the
// previous iteration handed on).
void ShaderGraph::ExtendExitPhis(LoopHeaderBlock* loop, const IrBlock* model, GrowArray* previous, GrowArray* current) {
  PostLoopFooterBlock* plf = loop->postFooter;
  const int32_t from = plf->PredecessorIndex(model);
  const uint32_t k = plf->PredecessorCount();
  ForEachInstr(plf, [&](IrInst* phi) {
    if (!phi->TestFlag(kInstLinked) || !phi->IsPhi()) return;
    IrInst* d = from >= 0 ? phi->SourceDef(uint32_t(from) + 1) : nullptr;
    IrInst* to = Mapped(current, d);
    if (!to) to = IsHeaderPhi(d, loop) && previous ? NextPhiValue(d, previous) : d;
    const uint32_t selector = from >= 0 ? phi->GetOperandSwizzle(uint32_t(from) + 1) : kSelIdentity;
    phi->EnsureOperand(k);
    phi->sourceCount = k;
    phi->SetSourceDefRaw(k, nullptr);
    if (to) {
      phi->SetSourceDef(k, to, true);
      phi->SetOperandNumberType(k, to->OperandRegNumber(0), to->OperandRegType(0));
    }
    phi->SetOperandSwizzle(k, selector);
  });
}

// A copied call is one more caller: each phi of the callee's entry takes, at the copy's place in
// the caller list, what the model call passed in, as this iteration holds it.
void ShaderGraph::AddCallSitePhiInputs(LoopHeaderBlock* loop, const CallBlock* model, const CallBlock* copy,
                                       GrowArray* previous, GrowArray* current) {
  SubrEntryBlock* callee = copy->callee;
  const int32_t from = CallerIndex(callee, model), at = CallerIndex(callee, copy);
  if (at < 0) return;
  ForEachInstr(callee, [&](IrInst* phi) {
    if (!phi->TestFlag(kInstLinked) || !phi->IsPhi()) return;
    const uint32_t k = uint32_t(at) + 1;
    IrInst* d = from >= 0 && uint32_t(from) < phi->sourceCount ? phi->SourceDef(uint32_t(from) + 1) : nullptr;
    IrInst* to = Mapped(current, d);
    if (!to) to = IsHeaderPhi(d, loop) && previous ? NextPhiValue(d, previous) : d;
    const uint32_t selector = d ? phi->GetOperandSwizzle(uint32_t(from) + 1) : kSelIdentity;
    phi->EnsureOperand(k);
    if (phi->sourceCount < k) phi->sourceCount = k;
    phi->SetSourceDefRaw(k, nullptr);
    if (to) {
      phi->SetSourceDef(k, to, true);
      phi->SetOperandNumberType(k, to->OperandRegNumber(0), to->OperandRegType(0));
    }
    phi->SetOperandSwizzle(k, selector);
  });
}

namespace loop_edit {

void DetachAndDelete(IrBlock* b) {
  while (b->SuccessorCount()) {
    IrBlock* s = b->Successor(b->SuccessorCount() - 1);
    if (s) IrBlock::RemoveSuccessor(b, s);
    else b->RemoveSuccessorAt(b->SuccessorCount() - 1);
  }
  while (b->PredecessorCount()) {
    IrBlock* p = b->Predecessor(b->PredecessorCount() - 1);
    if (p) IrBlock::RemoveSuccessor(p, b);
    else b->RemovePredecessorAt(b->PredecessorCount() - 1);
  }
  IrBlock::Delete(b);
}

void Retarget(IrBlock* a, IrBlock* from, IrBlock* to) {
  int32_t s = a->SuccessorIndex(from);
  if (s < 0) a->context->Fail(kIcInternalCheck);
  IrBlock::RemoveSuccessor(a, from);
  *a->successors->InsertAt(uint32_t(s)) = Word(to);
  to->predecessors->Append(Word(a));
}

void RebindUses(ShaderGraph* g, IrInst* from, IrInst* to) {
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    ForEachInstr(b, [&](IrInst* i) {
      for (uint32_t s = 1; s <= i->sourceCount; ++s)
        if (i->SourceDef(s) == from) i->SetSourceDef(s, to, true);
    });
  }
}

bool ReadCounterAsFirstIteration(ShaderGraph* g, LoopHeaderBlock* loop, IrBlock* first, IrBlock* last) {
  // Another header instruction than the control and this loop's own derivations (a REP loop's
  // from the enclosing counter, say) has no place once the header goes.
  bool headerOwn = true;
  ForEachInstr(loop, [&](IrInst* i) {
    if (i->TestFlag(kInstLinked) && !i->IsPhi() && i != loop->control && !OwnCounterIndex(loop, i)) headerOwn = false;
  });
  if (!headerOwn) return false;
  // A REP or while loop has no counter of its own: the prefix's counter reads are an enclosing
  // loop's and stay.
  if (loop->repByte || loop->whileForm) return true;
  const int64_t start = loop->StartConstant();
  const int64_t limit = g->context->target->highestCounterValue;
  bool ok = true;
  for (IrListNode* n = first; ok && n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    // A nested counted loop's reads are of its own counter.
    if (b->IsLoopHeader() && !static_cast<LoopHeaderBlock*>(b)->repByte) return false;
    if (b->startMarker)
      ForEachInstr(b, [&](IrInst* i) {
        if (!i->TestFlag(kInstLinked)) return;
        const int32_t d = i->OperandRegType(0);
        if (d == kRegTypeCli || d == kRegTypeVli || d == kRegTypeOli || d == kRegTypeOmsk) ok = false;
        for (uint32_t k = 1; k <= i->sourceCount; ++k) {
          int32_t base = 0;
          const int32_t t = CounterSourceType(g, i, k, &base);
          if (t != kRegTypeCli && t != kRegTypeOmsk && t != kRegTypeVli && t != kRegTypeOli) continue;
          if (!CounterKnown(loop)) ok = false;
          const bool indexed = t == kRegTypeVli || t == kRegTypeOli;
          if (indexed && (base < 0 || start + base < 0 || start + base >= limit)) ok = false;
          if (t == kRegTypeOli && (g->shaderType != 0 || !HasInputType(g))) ok = false;
        }
      });
    if (b == last) break;
  }
  if (!ok) return false;
  for (IrListNode* n = first; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (b->startMarker)
      ForEachInstr(b, [&](IrInst* i) {
        if (i->TestFlag(kInstLinked)) i->ReplaceCounterOperands(start, g);
      });
    if (b == last) break;
  }
  return true;
}

}  // namespace loop_edit

using loop_edit::DetachAndDelete;
using loop_edit::RebindUses;
using loop_edit::Retarget;

bool CompileContext::UnrollExceedsLimits(const LoopHeaderBlock* loop, int64_t size, int64_t total,
                                         int64_t bodyCost) const {
  const bool ssa = graph && graph->InSsa();
  if (loop->counterIndexing && loop->FinalCounterValue() > target->highestCounterValue) return true;
  if (retry.attemptCount > 0 && size > retry.budget) return true;
  if (total > int64_t(target->retryBudget) * (ssa ? 1 : 2)) return true;
  return bodyCost > (ssa ? kCostCeilingSsa : kCostCeiling);
}

int32_t ShaderGraph::ChooseUnrollCount(LoopHeaderBlock* loop, int64_t c, bool* full) {
  CompileContext& ctx = *context;
  int64_t program = 0;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next)
    program += ctx.target->BlockCost(static_cast<IrBlock*>(n));
  int64_t count;
  if (loop->whileForm) {
    *full = false;
    if (InSsa() && int32_t(loop->ExtraWord()) > 0) count = int32_t(loop->ExtraWord());
    else if (!InSsa() && ctx.OptionOn(59)) count = 4;
    else return -1;
  } else {
    if (!KnownCount(loop, &count)) return -1;
    if (loop->breakCount) *full = false;
  }
  if (count < 0) return -1;
  const int64_t size = count * c;
  int32_t result = int32_t(count);
  if (count > 0 && ctx.UnrollExceedsLimits(loop, size, program + (count - 1) * c, c)) {
    *full = false;
    bool byFour = (loop->repByte || loop->whileForm) && count > 4 && count % 4 == 0 &&
                  (ctx.OptionOn(59) || ctx.OptionOn(60)) && !ctx.UnrollExceedsLimits(loop, 4 * c, program + 3 * c, c);
    return byFour ? 4 : -1;
  }
  if (*full && result > 0 && size > ctx.retry.countdown) ctx.retry.countdown = int32_t(size);
  return result;
}

void ShaderGraph::NumberLoopBody(GrowArray* body) {
  for (uint32_t k = 0; k < body->size; ++k) BlockAt(body, k)->regionPosition = int32_t(k);
}

void ShaderGraph::CopyBlockInstrs(LoopHeaderBlock* loop, IrBlock* model, IrBlock* copy, int64_t counter,
                                  GrowArray* current) {
  CompileContext& c = *context;
  const bool ssa = InSsa();
  const bool replaceCounter = !loop->repByte && !loop->whileForm;
  ForEachInstr(model, [&](IrInst* i) {
    if (!i->TestFlag(kInstLinked)) return;
    IrInst* clone = IrInst::Clone(i, c, false);
    copy->AppendInstr(clone);
    clone->SetFlag(kInstLinked);
    if (ssa) {
      if (i->IsAllocatableDef() && !i->TestFlag(kInstFixedB)) clone->ops[0].number = int32_t(clone->id);
      clone->counter = passCounter;
      clone->uses = KeepsUseLists() ? GrowArray::Create(c.ShaderArena(), 2) : nullptr;
      MapTo(current, i, clone);
    } else {
      BindClone(clone, c);
      // In SSA form the counter is replaced once the sources name this iteration's values.
      if (replaceCounter) clone->ReplaceCounterOperands(counter, this);
    }
    if (model->IsIfHeader() && static_cast<IfHeaderBlock*>(model)->condition == i)
      static_cast<IfHeaderBlock*>(copy)->condition = clone;
    if (model->IsLoopHeader() && static_cast<LoopHeaderBlock*>(model)->control == i)
      static_cast<LoopHeaderBlock*>(copy)->control = clone;
    if (model->IsJumpTable() && static_cast<JumpTableBlock*>(model)->control == i)
      static_cast<JumpTableBlock*>(copy)->control = clone;
    if (i->TestFlag(kInstInFixedList)) {
      clone->ClearFlag(kInstInFixedList);
      AddFixedDef(clone);
    }
  });
}

void ShaderGraph::CopyBodyEdges(GrowArray* body, GrowArray* copies, IrBlock* after) {
  for (uint32_t k = 1; k < body->size; ++k) {
    IrBlock* model = BlockAt(body, k);
    for (uint32_t p = 0; p < model->PredecessorCount(); ++p) {
      const int32_t from = PositionOf(body, model->Predecessor(p));
      if (from >= 0) IrBlock::AddSuccessor(BlockAt(copies, uint32_t(from)), BlockAt(copies, k));
    }
  }
  IrBlock::AddSuccessor(after, BlockAt(copies, 0));
}

void ShaderGraph::CopyBodyDominators(GrowArray* body, GrowArray* copies, IrBlock* after) {
  for (uint32_t k = 0; k < body->size; ++k) {
    const int32_t p = PositionOf(body, BlockAt(body, k)->immediateDominator);
    BlockAt(copies, k)->immediateDominator = k == 0 || p < 0 ? after : BlockAt(copies, uint32_t(p));
  }
}

void ShaderGraph::RemapCopiedSources(LoopHeaderBlock* loop, GrowArray* copies, int64_t counter, GrowArray* previous,
                                     GrowArray* current) {
  const bool replaceCounter = !loop->repByte && !loop->whileForm;
  // Sources name this iteration's clones, or for a header phi its value from the last one; the
  // clone's source counts were never raised, so each binding counts afresh.
  for (uint32_t k = 0; k < copies->size; ++k)
    ForEachInstr(BlockAt(copies, k), [&](IrInst* clone) {
      for (uint32_t s = 1; s <= clone->sourceCount; ++s) {
        IrInst* d = clone->SourceDef(s);
        if (!d) continue;
        IrInst* to = Mapped(current, d);
        // Without a previous iteration (a copy after the loop) the header phis keep their values.
        if (!to) to = IsHeaderPhi(d, loop) && previous ? NextPhiValue(d, previous) : d;
        clone->SetSourceDefRaw(s, nullptr);
        clone->SetSourceDef(s, to, true);
        if (to != d) clone->SetOperandNumberType(s, to->OperandRegNumber(0), to->OperandRegType(0));
      }
      if (replaceCounter) clone->ReplaceCounterOperands(counter, this);
    });
}

void ShaderGraph::CopyRegionLinks(LoopHeaderBlock* loop, GrowArray* body, GrowArray* copies, IrBlock* after,
                                  GrowArray* previous, GrowArray* current) {
  CompileContext& c = *context;
  const bool ssa = InSsa();
  auto copyOf = [&](IrBlock* b) -> IrBlock* {
    const int32_t k = PositionOf(body, b);
    return k < 0 ? b : BlockAt(copies, uint32_t(k));
  };
  for (uint32_t k = 0; k < body->size; ++k) {
    IrBlock* model = BlockAt(body, k);
    IrBlock* copy = BlockAt(copies, k);
    if (model->IsIfHeader()) {
      auto* m = static_cast<IfHeaderBlock*>(model);
      auto* h = static_cast<IfHeaderBlock*>(copy);
      h->thenArm = copyOf(m->thenArm);
      h->elseArm = copyOf(m->elseArm);
      h->footer = copyOf(m->footer);
      h->enclosing = copyOf(m->enclosing);
    } else if (model->IsIfFooter()) {
      static_cast<IfFooterBlock*>(copy)->header = static_cast<IfHeaderBlock*>(copyOf(static_cast<IfFooterBlock*>(model)->header));
    } else if (model->IsLoopHeader()) {
      auto* m = static_cast<LoopHeaderBlock*>(model);
      auto* h = static_cast<LoopHeaderBlock*>(copy);
      h->partner = copyOf(m->partner);
      h->footer = static_cast<LoopFooterBlock*>(copyOf(m->footer));
      h->postFooter = static_cast<PostLoopFooterBlock*>(copyOf(m->postFooter));
      h->enclosingLoop = static_cast<LoopHeaderBlock*>(copyOf(m->enclosingLoop));
      h->start = m->start;
      h->step = m->step;
      h->tripKind = m->tripKind;
      h->whileForm = m->whileForm;
      h->countWord = m->countWord;
      h->intLiteralControl = m->intLiteralControl;
      h->noPartialUnroll = m->noPartialUnroll;
      h->counterIndexing = m->counterIndexing;
    } else if (model->IsLoopFooter()) {
      static_cast<LoopFooterBlock*>(copy)->header = static_cast<LoopHeaderBlock*>(copyOf(static_cast<LoopFooterBlock*>(model)->header));
    } else if (model->IsPostLoopFooter()) {
      static_cast<PostLoopFooterBlock*>(copy)->header =
          static_cast<LoopHeaderBlock*>(copyOf(static_cast<PostLoopFooterBlock*>(model)->header));
    } else if (model->IsJumpTable()) {
      static_cast<JumpTableBlock*>(copy)->footer =
          static_cast<JumpTableFooterBlock*>(copyOf(static_cast<JumpTableBlock*>(model)->footer));
    } else if (model->IsJumpTableFooter()) {
      static_cast<JumpTableFooterBlock*>(copy)->table =
          static_cast<JumpTableBlock*>(copyOf(static_cast<JumpTableFooterBlock*>(model)->table));
    } else if (model->IsBreak()) {
      auto* m = static_cast<BreakBlock*>(model);
      auto* b = static_cast<BreakBlock*>(copy);
      b->target = copyOf(m->target);
      if (m->target == loop) {
        IrBlock::AddSuccessor(b, loop->postFooter);
        ++loop->breakCount;
        if (ssa) ExtendExitPhis(loop, m, previous, current);
        // Break lowering finds the loop's breaks in its list: the copies join it, and on the first
        // copy so does the model when no exit flag stands for it.
        GrowArray* list = loop->pending;
        if (!ssa && list && c.OptionOn(57) && c.OptionOn(59)) {
          const bool firstCopy = after == BlockAt(body, body->size - 1);
          bool listed = false;
          for (uint32_t e = 0; e < list->size && !listed; ++e) listed = list->data[e] == Word(m);
          if (firstCopy && !loop->exitFlagBreak && !listed) list->Append(Word(m));
          list->Append(Word(b));
        }
      } else {
        // A break out of a nested loop keeps the edge to that loop's copied post-loop footer.
        for (uint32_t s = 0; s < m->SuccessorCount(); ++s)
          if (IrBlock* t = m->Successor(s)) IrBlock::AddSuccessor(b, copyOf(t));
      }
    }
  }
}

IrBlock* ShaderGraph::CopyLoopIteration(LoopHeaderBlock* loop, GrowArray* body, IrBlock* after, int64_t counter,
                                        GrowArray* previous, GrowArray* current) {
  const bool ssa = InSsa();
  GrowArray* copies = GrowArray::Create(context->PassArena(), body->size);
  IrListNode* place = after;
  for (uint32_t k = 0; k < body->size; ++k) {
    IrBlock* model = BlockAt(body, k);
    IrBlock* copy = model->Clone();
    *copies->At(k) = Word(copy);
    copy->loopDepth = model->loopDepth;
    CopyBlockInstrs(loop, model, copy, counter, current);
    if (copy->IsCallBlock()) static_cast<CallBlock*>(copy)->callee->callers->Append(Word(copy));
    InsertBlockAfter(place, copy);
    place = copy;
  }
  CopyBodyEdges(body, copies, after);
  if (ssa) CopyBodyDominators(body, copies, after);
  CopyRegionLinks(loop, body, copies, after, previous, current);
  if (ssa) {
    RemapCopiedSources(loop, copies, counter, previous, current);
    for (uint32_t k = 0; k < body->size; ++k)
      if (BlockAt(body, k)->IsCallBlock())
        AddCallSitePhiInputs(loop, static_cast<CallBlock*>(BlockAt(body, k)),
                             static_cast<CallBlock*>(BlockAt(copies, k)), previous, current);
  }
  return BlockAt(copies, body->size - 1);
}

void ShaderGraph::RemoveZeroTripLoop(LoopHeaderBlock* loop, GrowArray* body) {
  IrBlock* front = BlockInFront(loop);
  IrBlock* next = BlockAfterLoop(loop);
  if (!front || !next) context->Fail(kIcInternalCheck);
  if (InSsa()) {
    ForEachInstr(loop, [&](IrInst* i) {
      if (i->TestFlag(kInstLinked) && i->IsPhi() && i->SourceDef(1)) RebindUses(this, i, i->SourceDef(1));
    });
    ForEachInstr(loop->postFooter, [&](IrInst* i) {
      if (i->TestFlag(kInstLinked) && i->IsPhi() && i->SourceDef(1)) RebindUses(this, i, i->SourceDef(1));
    });
  }
  for (uint32_t k = body->size; k-- > 0;) {
    IrBlock* b = BlockAt(body, k);
    if (b->IsCallBlock()) DropCallSite(static_cast<CallBlock*>(b), InSsa());
    ForEachInstr(b, [&](IrInst* i) {
      if (i->TestFlag(kInstLinked)) DeleteLiveInstr(this, b, i);
    });
    DetachAndDelete(b);
  }
  IrBlock::RemoveSuccessor(loop->postFooter, next);
  Retarget(front, loop, next);
  next->immediateDominator = front;
}

void ShaderGraph::RemoveLoopShell(LoopHeaderBlock* loop, IrBlock* next) {
  CompileContext& c = *context;
  if (!next) c.Fail(kIcInternalCheck);
  IrInst* position = next->FirstNonPhi();
  auto moveBefore = [&](IrInst* i) {
    i->Unlink();
    if (position) next->InsertInstrBefore(position, i);
    else next->AppendInstr(i);
  };
  ForEachInstr(loop, [&](IrInst* i) {
    if (!i->TestFlag(kInstLinked)) return;
    if (i->Opcode() == kIrOpLoopControl) {
      DeleteLiveInstr(this, loop, i);
    } else if (i->Opcode() == kIrOp127 && loop->repByte && loop->enclosingLoop && loop->enclosingLoop->control) {
      i->Unlink();
      loop->enclosingLoop->InsertInstrBefore(loop->enclosingLoop->endMarker, i);
      if (InSsa()) i->SetSourceDef(1, loop->enclosingLoop->control, true);
    } else if (i->Opcode() == kIrOp127 || i->IsPhi()) {
      DeleteLiveInstr(this, loop, i);
    } else {
      moveBefore(i);
    }
  });
  // The header's exit edge leads through a plain block to the post-loop footer.
  IrBlock* exitBlock = nullptr;
  for (uint32_t s = 0; s < loop->SuccessorCount(); ++s) {
    IrBlock* b = loop->Successor(s);
    if (b && b->IsSimple() && b != next) exitBlock = b;
  }
  for (IrBlock* b : {exitBlock, static_cast<IrBlock*>(loop->postFooter)}) {
    if (!b) continue;
    ForEachInstr(b, [&](IrInst* i) {
      if (!i->TestFlag(kInstLinked)) return;
      if (b == loop->postFooter && i->IsPhi()) DeleteLiveInstr(this, b, i);
      else moveBefore(i);
    });
  }
  for (IrBlock* b : {static_cast<IrBlock*>(loop->footer), static_cast<IrBlock*>(loop->postFooter), exitBlock,
                     static_cast<IrBlock*>(loop)})
    if (b) DetachAndDelete(b);
  InvalidateOrders();
}

void ShaderGraph::SpliceOutLoopShell(LoopHeaderBlock* loop, GrowArray* body, IrBlock* last) {
  IrBlock* front = BlockInFront(loop);
  IrBlock* first = BlockAt(body, 0);
  IrBlock* bodyLast = BlockAt(body, body->size - 1);
  IrBlock* next = BlockAfterLoop(loop);
  if (!front || !next) context->Fail(kIcInternalCheck);
  IrBlock::RemoveSuccessor(loop, first);
  Retarget(front, loop, first);
  IrBlock::RemoveSuccessor(bodyLast, loop->footer);
  IrBlock::RemoveSuccessor(loop->postFooter, next);
  IrBlock::AddSuccessor(last, next);
  IrListNode::Unlink(next);
  InsertBlockAfter(last, next);
  next->immediateDominator = last;
}

void ShaderGraph::CopyBackEdgeValues(LoopHeaderBlock* loop, GrowArray* body) {
  CompileContext& c = *context;
  IrBlock* last = BlockAt(body, body->size - 1);
  ForEachInstr(loop, [&](IrInst* phi) {
    if (!phi->TestFlag(kInstLinked) || !phi->IsPhi() || !IsHeaderPhi(phi->SourceDef(2), loop)) return;
    // A header phi read by another's back edge would be read after its own update in the copies.
    IrInst* value = phi->SourceDef(2);
    IrInst* mov = IrInst::Create(48, c);
    mov->SetOperandNumberType(0, int32_t(mov->id), value->OperandRegType(0));
    mov->ops[0].SetSelector(value->DestMask());
    mov->counter = passCounter;
    mov->uses = KeepsUseLists() ? GrowArray::Create(c.ShaderArena(), 2) : nullptr;
    last->AppendInstr(mov);
    mov->SetSourceDef(1, value, true);
    mov->SetOperandNumberType(1, value->OperandRegNumber(0), value->OperandRegType(0));
    mov->SetOperandSwizzle(1, kSelIdentity);
    mov->sourceCount = 1;
    Rebind(phi, 2, mov);
  });
}

void ShaderGraph::ChainTriWrites(IrBlock* first, IrBlock* end) {
  CompileContext& c = *context;
  IrInst* previous = nullptr;
  uint32_t limit = ContextBlockCounter(this) + 1;
  for (IrBlock* b = first; b && b != end && limit--;) {
    ForEachInstr(b, [&](IrInst* i) {
      if (!i->TestFlag(kInstLinked) || i->OperandRegType(0) != kRegTypeTri) return;
      if (previous) {
        if (InSsa()) {
          if (i->AppendSourceBeforeTrailing(previous)) {
            const uint32_t slot = i->TestFlag(kInstTrailingSource) ? i->sourceCount - 1 : i->sourceCount;
            i->SetOperandNumberType(slot, previous->OperandRegNumber(0), previous->OperandRegType(0));
            i->SetOperandSwizzle(slot, kSelIdentity);
            previous->AddUse();
          }
        } else if (VirtualReg* r = previous->OperandReg(0)) {
          if (i->AppendSourceRegBeforeTrailing(r)) {
            const uint32_t slot = i->TestFlag(kInstTrailingSource) ? i->sourceCount - 1 : i->sourceCount;
            i->SetOperandNumberType(slot, previous->OperandRegNumber(0), previous->OperandRegType(0));
            i->SetOperandSwizzle(slot, kSelIdentity);
            r->AddUse(slot, i, c);
          }
        }
      }
      previous = i;
    });
    // Nested regions keep their own order.
    IrBlock* close = b->IsIfHeader() || b->IsLoopHeader() ? b->RegionClose() : nullptr;
    IrBlock* from = close ? close : b;
    b = from->next && from->next->next ? static_cast<IrBlock*>(from->next) : nullptr;
  }
}

void ShaderGraph::LowerBodyDepth(LoopHeaderBlock* loop, GrowArray* body) {
  for (uint32_t k = 0; k < body->size; ++k) {
    IrBlock* b = BlockAt(body, k);
    if (b->loopDepth) --b->loopDepth;
    if (b->IsLoopHeader() && static_cast<LoopHeaderBlock*>(b)->enclosingLoop == loop)
      static_cast<LoopHeaderBlock*>(b)->enclosingLoop = loop->enclosingLoop;
  }
}

bool ShaderGraph::UnrollLoop(LoopHeaderBlock* loop) {
  CompileContext& c = *context;
  const bool ssa = InSsa();
  if ((loop->breakCount || loop->continueCount) && !c.OptionOn(59) && !c.OptionOn(60)) return false;
  // A continue's edge to the footer is not copied.
  if (loop->continueCount) return false;
  if (!loop->footer || !loop->footer->HasPredecessors() || !loop->postFooter) return false;
  if (!ssa && loop->breakCount == 1) return false;
  bool full = !loop->breakCount && !loop->whileForm;
  if (!loop->whileForm && !loop->HasIntegerControl()) return false;
  GrowArray* body = CollectBody(this, loop);
  if (!body) return false;
  // Numbered at once: the checks below find body blocks by position too.
  NumberLoopBody(body);
  // The edges the rewiring takes apart must be there, or it would fail half-way.
  if (!BlockInFront(loop) || !BlockAfterLoop(loop) || !IrBlock::HasEdge(loop, BlockAt(body, 0))) return false;
  int64_t known = -1;
  if (KnownCount(loop, &known) && known == 0) {
    IrBlock* next = BlockAfterLoop(loop);
    RemoveZeroTripLoop(loop, body);
    RemoveLoopShell(loop, next);
    return true;
  }
  // A while loop whose exits were lowered into one flag leaves through that flag's break alone.
  if (ssa && loop->whileForm && loop->exitFlagBreak) return false;
  if (!HeaderHoldsOnlyControl(loop)) return false;
  const int64_t cost = BodyCost(this, body);
  const int32_t n = ChooseUnrollCount(loop, cost, &full);
  if (n < 0) return false;
  if (!full && (n == 1 || (!loop->repByte && !loop->whileForm) || loop->noPartialUnroll)) return false;
  if (!full && ssa && !c.OptionOn(60)) return false;
  if (n == 0) return false;
  if (!loop->repByte && !loop->whileForm &&
      (!CounterReadsReplaceable(this, loop, body, n) ||
       OwnIndexReadOutsideBody(this, loop, body)))
    return false;
  if (full && ssa) CopyBackEdgeValues(loop, body);
  if (full) LowerBodyDepth(loop, body);
  if (ssa && !full && loop->breakCount) AddExitPhis(loop, body);
  // Iteration maps (SSA form): the uncopied body maps to itself.
  GrowArray* previous = GrowArray::Create(c.PassArena(), 64);
  GrowArray* current = GrowArray::Create(c.PassArena(), 64);
  for (uint32_t k = 0; ssa && k < body->size; ++k)
    ForEachInstr(BlockAt(body, k), [&](IrInst* i) {
      if (i->TestFlag(kInstLinked)) MapTo(previous, i, i);
    });
  const int64_t step = loop->StepConstant();
  int64_t v = loop->StartConstant();
  IrBlock* cur = BlockAt(body, body->size - 1);
  for (int32_t k = 1; k < n; ++k) {
    v += step;
    cur = CopyLoopIteration(loop, body, cur, v, previous, current);
    GrowArray* t = previous;
    previous = current;
    current = t;
    current->size = 0;
  }
  // previous now maps to the last iteration's values.
  FinishFirstIteration(loop, body, previous, full);
  if (!full) {
    if (n > 1) ChainTriWrites(BlockAt(body, 0), loop->footer);
    if (ssa) loop->footer->immediateDominator = cur;
    if (!loop->whileForm) loop->SetCountLiteral(uint32_t(known / n));
    IrBlock::RemoveSuccessor(BlockAt(body, body->size - 1), loop->footer);
    IrBlock::AddSuccessor(cur, loop->footer);
    InvalidateOrders();
    return true;
  }
  IrBlock* next = BlockAfterLoop(loop);
  // The block in front, which may be any kind of block (a region's footer, say), not only a
  // plain one.
  if (ssa) BlockAt(body, 0)->immediateDominator = BlockInFront(loop);
  SpliceOutLoopShell(loop, body, cur);
  ResolveHeaderPhisAfterUnroll(loop, previous);
  RemoveLoopShell(loop, next);
  if (n > 1) ChainTriWrites(BlockAt(body, 0), next);
  return true;
}

// Whether a use of a header phi by i (in block b, source s) belongs to the first iteration: the
// uncopied body's, or a callee entry phi's input for a call site in it.
static bool UseInFirstIteration(GrowArray* body, IrBlock* b, const IrInst* i, uint32_t s) {
  if (b->IsSubrEntry() && i->IsPhi()) {
    GrowArray* callers = static_cast<SubrEntryBlock*>(b)->callers;
    return callers && s <= callers->size && PositionOf(body, BlockAt(callers, s - 1)) >= 0;
  }
  return PositionOf(body, b) >= 0;
}

// Each use of a phi of the loop for which first(block, instruction, source) holds reads to.
template <class F>
static void RebindHeaderPhiUses(ShaderGraph* g, LoopHeaderBlock* loop, IrInst* phi, IrInst* to, F first) {
  for (IrListNode* bn = g->blocks.head.next; bn && bn->next; bn = bn->next) {
    auto* b = static_cast<IrBlock*>(bn);
    if (!b->startMarker || b == loop) continue;
    ForEachInstr(b, [&](IrInst* i) {
      for (uint32_t s = 1; s <= i->sourceCount; ++s)
        if (i->SourceDef(s) == phi && first(b, i, s)) Rebind(i, s, to);
    });
  }
}

// The uncopied body is the first iteration: its counter reads take the start. In SSA form a
// partial unroll's header phis take their back-edge value from the last copy, and a full unroll's
// first iteration reads the phis' entry values.
void ShaderGraph::FinishFirstIteration(LoopHeaderBlock* loop, GrowArray* body, GrowArray* last, bool full) {
  if (InSsa())
    ForEachInstr(loop, [&](IrInst* phi) {
      if (!phi->TestFlag(kInstLinked) || !phi->IsPhi()) return;
      if (!full) {
        Rebind(phi, 2, NextPhiValue(phi, last));
        return;
      }
      RebindHeaderPhiUses(this, loop, phi, phi->SourceDef(1),
                          [&](IrBlock* b, const IrInst* i, uint32_t s) { return UseInFirstIteration(body, b, i, s); });
    });
  if (!loop->repByte && !loop->whileForm)
    for (uint32_t k = 0; k < body->size; ++k)
      ForEachInstr(BlockAt(body, k), [&](IrInst* i) {
        if (i->TestFlag(kInstLinked)) i->ReplaceCounterOperands(loop->StartConstant(), this);
      });
}

// After a full unroll in SSA form the other uses of the header phis read the last iteration's
// value (a call after the loop included), and those of the post-loop footer's phis their first
// source.
void ShaderGraph::ResolveHeaderPhisAfterUnroll(LoopHeaderBlock* loop, GrowArray* last) {
  if (!InSsa()) return;
  ForEachInstr(loop, [&](IrInst* phi) {
    if (!phi->TestFlag(kInstLinked) || !phi->IsPhi()) return;
    RebindHeaderPhiUses(this, loop, phi, NextPhiValue(phi, last), [](IrBlock*, const IrInst*, uint32_t) { return true; });
  });
  ForEachInstr(loop->postFooter, [&](IrInst* i) {
    if (i->TestFlag(kInstLinked) && i->IsPhi() && i->SourceDef(1)) RebindUses(this, i, i->SourceDef(1));
  });
}

bool ShaderGraph::UnrollLoops() {
  CompileContext& c = *context;
  if (c.retry.budget < 1) return false;
  if (!c.OptionOn(5) && TestFlag(kGraphNoUnroll)) return false;
  if (InSsa() ? !c.OptionOn(42) : !c.OptionOn(3)) return false;
  GrowArray* loops = GrowArray::Create(c.PassArena(), 8);
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next)
    if (static_cast<IrBlock*>(n)->IsLoopHeader()) loops->Append(Word(n));
  const bool countLoops = loopCount <= 0;
  bool any = false;
  for (uint32_t k = loops->size; k-- > 0;) {
    auto* loop = static_cast<LoopHeaderBlock*>(BlockAt(loops, k));
    if (countLoops) ++loopCount;
    if (InSsa() && int64_t(ssaUnrolledLoops) >= c.ssaUnrollLimit) continue;
    if (!UnrollLoop(loop)) continue;
    any = true;
    if (InSsa()) ++ssaUnrolledLoops;
    else ++unrolledLoops;
  }
  return any;
}

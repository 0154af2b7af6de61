// Preparation before the first block: which values live beyond their block, identity-copy
// classes, and the physical registers read in or live through each block.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "list_scheduler.h"
#include "sched_internal.h"
#include "sched_types.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

template <class F>
void ForEachInstr(ShaderGraph* g, F f) {
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    for (IrListNode* p = b->instrs.head.next; p && p->next; p = p->next) f(b, static_cast<IrInst*>(p));
  }
}

bool PassThrough(const IrInst* d) { return d->DescHas(kFb4, 0x01) || d->DescHas(kFb3, 0x20); }

void MarkBeyond(IrInst* d) {
  if (d) d->flags[0] |= kIfBeyondBlock;
}

// Union-find over instruction ids: the smaller index becomes the root; finds compress paths.
struct IdClasses {
  uint32_t* parent;
  uint8_t* cross;
  uint32_t count;
  uint32_t Find(uint32_t x) {
    uint32_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
      uint32_t next = parent[x];
      parent[x] = root;
      x = next;
    }
    return root;
  }
  void Unite(uint32_t a, uint32_t b, bool beyond) {
    uint32_t ra = Find(a), rb = Find(b);
    uint8_t c = cross[ra] | cross[rb] | uint8_t(beyond);
    uint32_t root = ra < rb ? ra : rb;
    parent[ra] = parent[rb] = root;
    cross[root] = c;
  }
};

uint32_t WrittenComponents(const IrInst* d) {
  uint32_t m = 0;
  for (uint32_t c = 0; c < 4; ++c)
    if (d->DestWritesComponent(c)) m |= 1u << c;
  return m;
}

}  // namespace

void ListScheduler::PrepareGraph() {
  CompileContext& c = *context;
  uint32_t count = c.nextInstrId + 1;
  IdClasses classes{static_cast<uint32_t*>(Arena()->AllocZeroed(count, 4)),
                    static_cast<uint8_t*>(Arena()->AllocZeroed(count, 1)), count};
  auto valid = [&](const IrInst* i) { return i && i->id < count; };
  constUseCount = 0;
  const int32_t buffers = int32_t(Target()->ConstBufferCount());
  ForEachInstr(graph, [&](IrBlock* b, IrInst* i) {
    if (valid(i)) classes.parent[i->id] = i->id;
    // The destination's link to a later partial write is the scheduler's own from here on.
    i->ops[0].def = nullptr;
    if (b->IsAny()) i->flags[0] |= kIfBeyondBlock;
    if (i->Opcode() == 131) i->ChangeOpcode(48);
    // A buffer number past the target's count is refused when the read is locked.
    if (i->IsDestKcAlOrCk()) {
      const int32_t buffer = ConstReadBuffer(i);
      if (buffer >= constUseCount && buffer < buffers) constUseCount = buffer + 1;
    }
  });
  // A value read outside its block, by a phi, or through a pass-through from outside lives beyond it.
  ForEachInstr(graph, [&](IrBlock* b, IrInst* i) {
    uint32_t n = i->SourceCount();
    if (i->IsPhi()) {
      i->flags[0] |= kIfBeyondBlock;
      for (uint32_t s = 1; s <= n; ++s) MarkBeyond(i->SourceDef(s));
      return;
    }
    if (i->Opcode() == 49) {
      if (!Target()->SchedulerQueryB()) i->flags[0] |= kIfBeyondBlock;
      return;
    }
    for (uint32_t s = 1; s <= n; ++s) {
      IrInst* d = i->SourceDef(s);
      if (!d) continue;
      if (d->block != b) MarkBeyond(d);
      if (!PassThrough(d)) continue;
      uint32_t m = d->SourceCount();
      for (uint32_t k = 1; k <= m; ++k) {
        IrInst* e = d->SourceDef(k);
        if (e && e->block != b) MarkBeyond(e);
      }
    }
    // The trailing source is read too (the components the write leaves), though the descriptor's
    // count leaves it out: written in another block, it must outlive that block's schedule, or a
    // hoisted constant that a partial write in a branch keeps is dropped as dead.
    IrInst* t = i->TrailingSourceDef();
    if (t && n < i->sourceCount && t->block != b) MarkBeyond(t);
  });
  ForEachInstr(graph, [&](IrBlock*, IrInst* i) {
    if (!valid(i)) return;
    bool beyond = i->flags[0] & kIfBeyondBlock;
    IrInst* trailing = i->TestFlag(kInstTrailingSource) ? i->TrailingSourceDef() : nullptr;
    if (trailing) {
      if (valid(trailing)) classes.Unite(i->id, trailing->id, beyond || (trailing->flags[0] & kIfBeyondBlock));
      return;
    }
    IrInst* first = i->SourceDef(1);
    int32_t dt = i->OperandRegType(0), st = i->OperandRegType(1);
    bool copy = i->DescHas(kFb3, 0x40) && i->IsPlainIdentityDef() && !(i->flags[0] & (kIfFixedA | kIfFixedB)) &&
                dt != kRtITid && dt != kRtUav && st != kRtITid && st != kRtUav && valid(first);
    if (copy)
      classes.Unite(i->id, first->id, beyond || (first->flags[0] & kIfBeyondBlock));
    else if (beyond)
      classes.cross[classes.Find(i->id)] = 1;
  });
  ForEachInstr(graph, [&](IrBlock*, IrInst* i) {
    if (!valid(i)) return;
    if (classes.cross[classes.Find(i->id)])
      i->flags[0] |= kIfBeyondBlock;
    else
      i->flags[0] &= ~kIfBeyondBlock;
  });
  Arena()->Free(classes.cross);
  Arena()->Free(classes.parent);
  GrowArray* queued = GrowArray::Create(Arena(), 4);
  ForEachInstr(graph, [&](IrBlock*, IrInst* i) {
    if (i->DescHas(kFb5, 0x40) || i->OperandRegType(0) == kRtGds) queued->Append(uintptr_t(i));
  });
  for (uint32_t k = 0; k < queued->size; ++k) SplitQueueResult(reinterpret_cast<IrInst*>(queued->data[k]));
  Arena()->Free(queued->data);
  Arena()->Free(queued);
  if (c.OptionOn(84) && graph->shaderType == 1) MarkFetchAddresses();
}

namespace {

// Identity for the written components, none read elsewhere.
uint32_t WrittenIdentity(const IrInst* i) {
  uint8_t s[4];
  for (uint8_t c = 0; c < 4; ++c) s[c] = i->DestWritesComponent(c) ? c : 4;
  return MakeSelector(s[0], s[1], s[2], s[3]);
}

// A clone of i placed before it, writing a new value of the type, numbered with its own id.
IrInst* NewValueBefore(IrInst* i, int32_t type, CompileContext& c) {
  IrInst* clone = IrInst::Clone(i, c, false);
  clone->ops[0].reg = nullptr;
  clone->SetOperandNumberType(0, int32_t(clone->id), type);
  clone->flags[0] &= ~kIfBeyondBlock;
  clone->clamp = 0;
  clone->outputScale = 0;
  clone->SetFlag(kInstLinked);
  i->block->InsertInstrBefore(i, clone);
  clone->AddToSourceUseLists();
  return clone;
}

// The instruction's only source becomes definition d, read with the selector and operand flags.
void ReadOnly(IrInst* i, IrInst* d, uint32_t selector, uint32_t modifiers, bool keepUses) {
  i->DropUses();
  for (uint32_t s = 2; s <= i->sourceCount; ++s) i->ClearOperand(s);
  i->SetSourceDefRaw(1, nullptr);
  i->sourceCount = 1;
  i->SetSourceDef(1, d, keepUses);
  IrOperand* op = i->Operand(1);
  op->reg = nullptr;
  op->number = d->ops[0].number;
  op->type = d->OperandRegType(0);
  op->modifiers = modifiers;
  op->SetSelector(selector);
}

}  // namespace

// A result that comes back through a queue: the producer writes an LDS_PARAM value and the
// instruction itself becomes the move that reads it out.
void ListScheduler::SplitQueueResult(IrInst* i) {
  CompileContext& c = *context;
  if (!i->block) return;
  bool keep = graph->KeepsUseLists();
  IrSourceInfo trailing{nullptr, kSelNoneRead};
  bool hadTrailing = i->TestFlag(kInstTrailingSource) && i->sourceCount > 0;
  if (hadTrailing) {
    i->GetLastSourceInfo(&trailing);
    i->SetSourceDef(i->sourceCount, nullptr, keep);
    i->ClearOperand(i->sourceCount);
    --i->sourceCount;
    i->ClearFlag(kInstTrailingSource);
  }
  IrInst* producer = NewValueBefore(i, kRtLdsParam, c);
  producer->ops[0].SetSelector(kMaskOnlyX);
  i->SetOpcode(48);
  i->flags[0] &= ~(kIfNoLane | kIfNoComponent);
  ReadOnly(i, producer, WrittenIdentity(i), kModForwarded, keep);
  if (i->flags[0] & kIfBeyondBlock) {
    // A value living beyond the block is read out into a block-local copy first.
    IrInst* copy = NewValueBefore(i, 0, c);
    ReadOnly(i, copy, WrittenIdentity(i), 0, keep);
  }
  if (hadTrailing) i->SetTrailingSourceFrom(&trailing, keep);
}

// The definitions that compute fetch addresses, and everything they read, carry flag 0x1000.
void ListScheduler::MarkFetchAddresses() {
  GrowArray* marked = GrowArray::Create(Arena(), 8);
  GrowArray* blocks = GrowArray::Create(Arena(), 2);
  ForEachInstr(graph, [&](IrBlock*, IrInst* i) {
    IrInst* d = i->IsMemoryOrFlagged() ? i->SourceDef(1) : nullptr;
    if (!d || (d->flags[0] & kIfFetchAddress)) return;
    d->flags[0] |= kIfFetchAddress;
    marked->Append(uintptr_t(d));
  });
  graph->PropagateMark(marked, 12, blocks, 0x8000);
}

void ListScheduler::MarkRegisterRead(IrInst* d, uint32_t components, IrBlock* b, int32_t phiOperand) {
  if (!d || !RegTypeIsAllocatable(d->OperandRegType(0))) return;
  for (uint32_t guard = 0; !(d->flags[0] & kIfHasRegister); ++guard) {
    components &= ~WrittenComponents(d);
    if (components == 0 || guard > 64) return;
    d = d->TrailingSourceDef();
    if (!d) return;
  }
  int32_t r = d->OperandRegNumber(0);
  // Registers of the reserved classes lie past the tables.
  if (r < 0 || r >= regRange) return;
  IrBlock* into = b;
  if (phiOperand >= 0) {
    GrowArray* preds = b->IsSubrEntry() ? static_cast<SubrEntryBlock*>(b)->callers : b->predecessors;
    uintptr_t* p = preds ? preds->AtOrNull(uint32_t(phiOperand)) : nullptr;
    into = p ? reinterpret_cast<IrBlock*>(*p) : nullptr;
    if (!into) return;
    if (auto* set = static_cast<BitVector*>(into->liveOut)) set->Set(uint32_t(r));
    return;
  }
  if (auto* set = static_cast<BitVector*>(into->liveIn)) set->Set(uint32_t(r));
}

void ListScheduler::ComputeBlockLiveRegisters() {
  for (IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    b->liveIn = BitVector::Create(uint32_t(regRange), Arena());
    b->liveOut = BitVector::Create(uint32_t(regRange), Arena());
    b->visitStamp = graph->traversalStamp;
  }
  ++graph->traversalStamp;
  ForEachInstr(graph, [&](IrBlock* b, IrInst* i) {
    uint32_t n = i->SourceCount();
    for (uint32_t s = 1; s <= n; ++s) {
      IrInst* d = i->SourceDef(s);
      if (!d) continue;
      uint32_t read = 0;
      for (uint32_t k = 0; k < 4; ++k) {
        uint32_t e = i->Operand(s) ? i->Operand(s)->selector[k] : 4;
        if (e <= 3 && i->DestWritesComponent(k)) read |= 1u << e;
      }
      if (read == 0) read = 0xF;
      int32_t phi = i->IsPhi() ? int32_t(s - 1) : -1;
      if (!PassThrough(d)) {
        MarkRegisterRead(d, read, b, phi);
        continue;
      }
      uint32_t m = d->SourceCount();
      for (uint32_t k = 1; k <= m; ++k) MarkRegisterRead(d->SourceDef(k), 0xF, b, phi);
    }
  });
  // Live-in never drops a register: it only gains what lives out. Calls bring a second pass in
  // which a subroutine's exit takes what lives in after each of its callers.
  bool secondPass = false;
  for (uint32_t pass = 0; pass < 2; ++pass) {
    if (pass == 1 && !secondPass) break;
    for (bool changed = true; changed;) {
      changed = false;
      for (IrListNode* n = graph->blocks.tail.prev; n && n->prev; n = n->prev) {
        auto* b = static_cast<IrBlock*>(n);
        if (b->IsExit() || (pass == 1 && b->IsSubrEntry())) continue;
        auto* out = static_cast<BitVector*>(b->liveOut);
        auto* in = static_cast<BitVector*>(b->liveIn);
        if (!b->IsSubrExit()) {
          for (uint32_t k = 0; b->successors && k < b->successors->size; ++k)
            if (auto* s = reinterpret_cast<IrBlock*>(b->successors->data[k]))
              if (s->liveIn) out->OrWith(static_cast<BitVector*>(s->liveIn));
        } else if (pass == 1) {
          IrBlock* entry = b->functionEntry;
          GrowArray* callers = entry && entry->IsSubrEntry() ? static_cast<SubrEntryBlock*>(entry)->callers : nullptr;
          for (uint32_t k = 0; callers && k < callers->size; ++k) {
            auto* caller = reinterpret_cast<IrBlock*>(callers->data[k]);
            IrBlock* after = caller ? caller->Successor(0) : nullptr;
            if (after && after->liveIn) out->OrWith(static_cast<BitVector*>(after->liveIn));
          }
        }
        if (b->IsCallBlock()) {
          if (SubrEntryBlock* callee = static_cast<CallBlock*>(b)->callee)
            if (callee->liveIn) out->OrWith(static_cast<BitVector*>(callee->liveIn));
          secondPass = true;
        }
        for (uint32_t w = 0; w < out->wordCount; ++w) {
          if ((out->words[w] & ~in->words[w]) == 0) continue;
          in->words[w] |= out->words[w];
          changed = true;
        }
      }
    }
  }
}

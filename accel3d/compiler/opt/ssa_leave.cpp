// SSA destruction: the phis of each join edge become ordinary copies at the end of the edge's
// source block, ordered so that no value is overwritten before every copy that reads it has run;
// a cycle of copies goes through one fresh temporary. The phis stay, each with its copies
// writing its own register.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kIrOpCopy = 48;
constexpr uint32_t kGraphLeftSsa = 0x20;
constexpr uint32_t kGraphRenamed = 0x2;

uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
IrBlock* BlockAt(const GrowArray* a, uint32_t i) { return reinterpret_cast<IrBlock*>(a->data[i]); }

bool IsFixedDef(const IrInst* i) {
  return i->TestFlag(kInstFixedA) || i->TestFlag(kInstNotAllocatable) || i->DescHas(kFb4, 0x04);
}

bool WritesAll(const IrInst* i) {
  for (uint32_t k = 0; k < 4; ++k)
    if (!i->DestWritesComponent(k)) return false;
  return true;
}

uint32_t Pack(uint32_t d, uint32_t f) { return d | f << 16; }
uint32_t DestOf(uintptr_t e) { return uint32_t(e) & 0xFFFF; }
uint32_t SourceOf(uintptr_t e) { return uint32_t(e) >> 16; }

}  // namespace

// Working lists of one edge, made once per LeaveSsa and cleared per block.
struct PhiCopyArrays {
  GrowArray* slots;     // instructions by slot
  GrowArray* pending;   // (destination slot, source slot) pairs
  GrowArray* ready;
  GrowArray* location;  // per slot: the slot whose instruction holds its value now
  GrowArray* readMark;  // per slot: 1 when some copy reads its value
  GrowArray* targets;   // the blocks that receive the edge's copies
  // Cycle temporaries by (slot, receiving block): where an edge's copies go to two blocks, each
  // block saves the value in a temporary of its own and its copies read that one.
  GrowArray* temps;
  CompileContext* context;

  void Clear() {
    for (GrowArray* a : {slots, pending, ready, location, readMark, targets, temps}) a->size = 0;
  }
  // An edge holds a few phis, so a linear search over its slots is all that is needed.
  uint32_t SlotOf(IrInst* i) {
    for (uint32_t s = 0; s < slots->size; ++s)
      if (slots->data[s] == W(i)) return s;
    // The pairs keep slots in 16 bits.
    if (slots->size >= 0xFFFF) context->Fail(kIcInternalCheck);
    slots->Append(W(i));
    *location->At(slots->size - 1) = slots->size - 1;
    *readMark->At(slots->size - 1) = 0;
    return slots->size - 1;
  }
  IrInst* At(uint32_t slot) const { return reinterpret_cast<IrInst*>(slots->data[slot]); }
  // The instruction that holds the value of a slot in receiving block t.
  IrInst* ValueIn(uint32_t slot, uint32_t t) const {
    const uint32_t at = uint32_t(location->data[slot]);
    for (uint32_t k = 0; k + 3 <= temps->size; k += 3)
      if (temps->data[k] == at && temps->data[k + 1] == t) return reinterpret_cast<IrInst*>(temps->data[k + 2]);
    return At(at);
  }
};

namespace {

constexpr uint32_t kInstGroupNextBit = 2;     // 0x4: the next instruction shares the ALU group
constexpr uint32_t kInstGroupStartBit = 10;   // 0x400: the instruction starts a group
constexpr uint32_t kPhiCopyGroupFlag = 1u << 29;

bool WritesComponent(const IrInst* i, uint32_t k) { return i->ops[0].selector[k] == 0; }

// Consecutive phi copies share an ALU group where the target packs them: with option 70 a copy of
// w alone after one that leaves w free; under target flag bit 29 copies of one value into
// components no other copy of the group writes.
void GroupWithPrevious(IrInst* copy, const IrInst* source, CompileContext& c) {
  IrInst* prev = copy->PrevInst();
  const IrBlock* b = copy->block;
  if (!prev || !b || prev == b->startMarker || !prev->TestFlag(kInstPhiCopy)) return;
  if (c.OptionOn(70)) {
    const bool onlyW =
        WritesComponent(copy, 3) && !WritesComponent(copy, 0) && !WritesComponent(copy, 1) && !WritesComponent(copy, 2);
    if (onlyW && !WritesComponent(prev, 3)) prev->SetFlag(kInstGroupNextBit);
    return;
  }
  if (!c.target || !(c.target->capabilityFlags & kPhiCopyGroupFlag)) return;
  for (IrInst* m = IrInst::GroupHead(prev); m && m != b->endMarker; m = m->NextInst()) {
    if (m->TestFlag(kInstLinked)) {
      if (!m->TestFlag(kInstPhiCopy) || m->SourceDef(1) != source) return;
      for (uint32_t k = 0; k < 4; ++k)
        if (WritesComponent(m, k) && WritesComponent(copy, k)) return;
    }
    if (m == prev) break;
  }
  prev->SetFlag(kInstGroupNextBit);
}

}  // namespace

// The copy of one value into a phi's register (or a cycle temporary) in every receiving block;
// a phi takes the copy as its source for the edge, a temporary (record mode) takes a slot of its
// own that the destination slot's value now lives in.
IrInst* ShaderGraph::EmitPhiCopy(PhiCopyArrays& a, int32_t number, uint32_t mask, bool fixed, uint32_t sourceSlot,
                                 uint32_t edgeSource, bool record, uint32_t destSlot) {
  CompileContext& c = *context;
  IrInst* copy = nullptr;
  const uint32_t recordSlot = record ? a.slots->size : 0;
  for (uint32_t t = 0; t < a.targets->size; ++t) {
    IrInst* source = a.ValueIn(sourceSlot, t);
    copy = IrInst::Create(kIrOpCopy, c);
    copy->SetOperandNumberType(0, number, 0);
    copy->EnsureOperand(1);
    copy->sourceCount = 1;
    copy->SetSourceDefRaw(1, source);
    copy->SetOperandSwizzle(1, kSelIdentity);
    if (fixed) copy->SetFlag(kInstFixedB);
    if (c.target && c.target->IsSpecialGroupDef(source)) copy->SetFlag(kInstGroupStartBit);
    BlockAt(a.targets, t)->AppendInstr(copy);
    copy->SetFlag(kInstPhiCopy);
    copy->ops[0].SetSelector(mask);
    for (uint32_t k = 0; k < 4; ++k)
      if (copy->ops[0].selector[k] == 1) copy->ops[1].selector[k] = 4;
    GroupWithPrevious(copy, source, c);
    if (record) {
      a.temps->Append(recordSlot);
      a.temps->Append(t);
      a.temps->Append(W(copy));
    }
  }
  if (record) {
    a.SlotOf(copy);
    a.location->data[destSlot] = recordSlot;
  } else {
    a.At(destSlot)->SetSourceDefRaw(edgeSource, copy);
  }
  return copy;
}

void ShaderGraph::SequentializePhiCopies(IrBlock* b, PhiCopyArrays& a) {
  CompileContext& c = *context;
  a.Clear();
  if (b->IsExit() || b->IsSubrExit()) return;
  IrBlock* join = nullptr;
  uint32_t s = 0;
  if (b->IsCallBlock()) {
    SubrEntryBlock* callee = static_cast<CallBlock*>(b)->callee;
    int32_t at = callee && callee->callers ? callee->callers->size : 0;
    for (int32_t k = 0; callee && callee->callers && uint32_t(k) < callee->callers->size; ++k)
      if (callee->callers->data[k] == W(b)) at = k;
    if (!callee || !callee->callers || uint32_t(at) >= callee->callers->size) return;
    join = callee;
    s = uint32_t(at) + 1;
  } else {
    for (uint32_t k = 0; k < b->successors->size; ++k) {
      IrBlock* succ = BlockAt(b->successors, k);
      if (succ && succ->PredecessorCount() > 1) join = succ;
    }
    if (!join) return;
    s = uint32_t(join->PredecessorIndex(b)) + 1;
  }

  for (IrInst* p = join->startMarker->NextInst(); p && p != join->endMarker; p = p->NextInst()) {
    if (!p->IsPhi()) break;
    if (!p->TestFlag(kInstLinked) || s > p->sourceCount) continue;
    IrInst* d = p->SourceDef(s);
    if (!d || d == p) continue;
    const int32_t type = d->OperandRegType(0);
    const bool plain = d->Operand(0) && type != kRegTypeNone && RegTypeIsAllocatable(type) && !IsFixedDef(d);
    if (!plain && (type == 49 || !d->DescHas(kFb3, 0x20))) continue;
    const uint32_t dest = a.SlotOf(p);
    const uint32_t from = a.SlotOf(d);
    a.pending->Append(Pack(dest, from));
    // The copy reads every component of d's value where it lives: a partial write reads the
    // rest from its trailing definition, whose copy must then wait for this one.
    const uint32_t sel = p->GetOperandSwizzle(1);
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t comp = (sel >> (8 * k)) & 0xFF;
      if (comp >= 4) continue;
      uint32_t at = 0;
      IrInst* w = IrInst::FindChannelDef(d, comp, &at);
      if (!w) continue;
      // Giving w a slot may move the array.
      const uint32_t slot = a.SlotOf(w);
      a.readMark->data[slot] = 1;
    }
  }
  if (!a.pending->size) return;

  // Where the copies go.
  IrBlock* first = b->PredecessorCount() ? b->Predecessor(0) : nullptr;
  IrBlock* firstSucc = b->SuccessorCount() ? b->Successor(0) : nullptr;
  if (first && first->IsLoopHeader() && firstSucc && firstSucc->IsPostLoopFooter()) {
    if (IrBlock* p0 = first->PredecessorCount() ? first->Predecessor(0) : nullptr) a.targets->Append(W(p0));
    if (first->PredecessorCount() >= 2) a.targets->Append(W(first->Predecessor(1)));
  } else if (b->IsBreak()) {
    if (first) a.targets->Append(W(first));
  } else {
    a.targets->Append(W(b));
  }
  if (!a.targets->size) c.Fail(kIcInternalCheck);

  for (uint32_t k = a.pending->size; k-- > 0;) {
    uintptr_t e = a.pending->data[k];
    if (a.readMark->data[DestOf(e)]) continue;
    a.ready->Append(e);
    a.pending->RemoveAt(k);
  }
  for (;;) {
    while (a.ready->size) {
      uintptr_t e = a.ready->data[--a.ready->size];
      const uint32_t d = DestOf(e), f = SourceOf(e);
      IrInst* phi = a.At(d);
      EmitPhiCopy(a, phi->OperandRegNumber(0), phi->DestMask(), phi->TestFlag(kInstFixedB), f, s, false, d);
      ++phiCopyCount;
      if (WritesAll(phi)) a.location->data[f] = d;
      // The register of f is free now: the copy that writes it can run.
      for (uint32_t k = a.pending->size; k-- > 0;) {
        if (DestOf(a.pending->data[k]) != f) continue;
        a.ready->Append(a.pending->data[k]);
        a.pending->RemoveAt(k);
        break;
      }
    }
    if (!a.pending->size) break;
    // A cycle: save the value of the last pending copy's destination in a fresh temporary, in
    // each receiving block before the copy that reads it.
    uintptr_t e = a.pending->data[a.pending->size - 1];
    const uint32_t d = DestOf(e);
    // A fresh temporary from the counter the other fresh registers come from; the number is
    // taken before the counter rises, as every other taker does, so no two registers share it.
    EmitPhiCopy(a, c.freshCounter++, kSelAllWritten, false, d, s, true, d);
    ++phiCopyCount;
    ++phiCopyCycles;
    a.ready->Append(e);
    a.pending->RemoveAt(a.pending->size - 1);
  }
}

void ShaderGraph::LeaveSsa() {
  CompileContext& c = *context;
  ssaLeaveInstrId = c.nextInstrId;
  IrBlock** order = LayoutOrder();
  const uint32_t n = orderCount;
  BumpArena* arena = c.PassArena();
  PhiCopyArrays a;
  GrowArray** lists[] = {&a.slots, &a.pending, &a.ready, &a.location, &a.readMark, &a.targets, &a.temps};
  for (GrowArray** list : lists) *list = GrowArray::Create(arena, 8);
  a.context = &c;
  // The copies change no edge, so the order taken at the start holds throughout.
  GrowArray* blocksInOrder = GrowArray::Create(arena, n + 1);
  for (uint32_t i = 1; i <= n; ++i) blocksInOrder->Append(W(order[i]));
  for (uint32_t i = 0; i < blocksInOrder->size; ++i) SequentializePhiCopies(BlockAt(blocksInOrder, i), a);
  for (GrowArray** list : lists) {
    arena->Free((*list)->data);
    arena->Free(*list);
  }
  arena->Free(blocksInOrder->data);
  arena->Free(blocksInOrder);
  flags[0] |= kGraphLeftSsa;
  flags[0] &= ~kGraphRenamed;
}

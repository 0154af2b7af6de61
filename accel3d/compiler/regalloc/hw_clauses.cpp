// Clause legalisation of the hardware generations after allocation changed the program: clause
// sizes (slots, literals, fetch runs), values of the clause-temporary and driver-reserved classes
// read where their register no longer holds them, and the marks of reads from the preceding group.
#include "chip_gen.h"
#include "compile_context.h"
#include "hw_regalloc.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ra_walk.h"
#include "reg_assigner.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"

using namespace regalloc;

namespace {

constexpr uint32_t kClauseSlotLimit = 128;
constexpr uint32_t kClauseSlotReserve = 5;
constexpr uint32_t kClauseInstrLimit = 128;
constexpr uint32_t kOperandPrevGroup = 0x4;
constexpr uint32_t kInstMarkedReads = 36;  // flag word B 0x10
constexpr uint32_t kInstCopyGroup = 37;    // flag word B 0x20
constexpr uint32_t kInstKeepMove = 28;     // 0x10000000
constexpr uint32_t kIrOpFetch274 = 274;
constexpr uint32_t kIrOpMove = 48;
constexpr int32_t kRegTypeOri = 76;
// Lanes x, y, z, w, t with up to three sources each.
constexpr uint32_t kGroupReadMax = 15;

bool Live(const IrInst* i) { return i->TestFlag(kInstLinked); }

bool IsAluMember(const IrInst* m) { return Live(m) && m->DescHas(kFb0, 0x80) && !m->TestFlag(kInstAuxiliary); }

bool IsFetchGroup(const IrInst* head) { return head->DescHas(kFb0, 0x20) || head->Opcode() == kIrOpFetch274; }

bool IsExamined(const IrInst* head) {
  if (head->OperandRegType(0) == kRegTypeOri) return true;
  return !head->DescHas(kFb2, 0x58) && !head->DescHas(kFb1, 0x80) && !head->DescHas(kFb4, 0x04);
}

uint32_t ReadSourceCount(const IrInst* m) {
  return m->TestFlag(kInstTrailingSource) && m->sourceCount ? m->sourceCount - 1 : m->sourceCount;
}

template <typename F>
void ForMembers(IrInst* head, F f) {
  IrInst* tail = IrInst::GroupTailRaw(head);
  for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(m->block, m)) f(m);
}

bool GroupHasAlu(IrInst* head) {
  bool any = false;
  ForMembers(head, [&](IrInst* m) { any = any || IsAluMember(m); });
  return any;
}

bool HasPrevGroupRead(const IrInst* m) {
  for (uint32_t s = 1; s <= m->sourceCount; ++s)
    if (const IrOperand* op = m->Operand(s); op && (op->modifiers & kOperandPrevGroup)) return true;
  return false;
}

// Whether the literal word is encoded inline in the instruction rather than taking a slot.
bool IsInlineLiteral(const IrInst* m, uint32_t kind, uint32_t w, CompileContext& c) {
  const bool integer = (m->IsMoveLike() && kind == kLitInt) || c.OpPropHasAny(m->Opcode(), 0x4000);
  if (integer) return w == 0 || w == 1 || w == 0xFFFFFFFFu;
  if (w == 0 || w == 0x3F800000u || w == 0x3F000000u) return true;
  return (w == 0xBF800000u || w == 0xBF000000u) && !m->DescHas(kFb5, 0x08);
}

void Renumber(ShaderGraph* g, int32_t from, int32_t to) {
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    for (IrInst* i = b->startMarker ? NextIn(b, b->startMarker) : nullptr; i; i = NextIn(b, i))
      if (i->IsAllocatableDef() && i->ops[0].number == from) {
        i->ops[0].number = to;
        i->ClearFlag(kInstPrecoloured);
      }
  }
}

}  // namespace

// Slots one member takes in its clause.
uint32_t AluSlotCount(const IrInst* m, const ChipInfo& t, CompileContext& c) {
  uint32_t n = 0;
  if (c.OpUnitClass(m->Opcode()) == 3) {
    n = 4;
  } else {
    for (uint32_t k = 0; k < 4; ++k) n += m->DestWritesComponent(k) ? 1 : 0;
  }
  if (!t.UsesFourLaneRanges() && c.OpIsTransUnit(m->Opcode())) n = m->Opcode() >= 250 && m->Opcode() <= 253 ? 4 : 3;
  if (t.IsOpcode259(m->Opcode())) n += 2;
  return n;
}

// Slots the group's distinct literal words take: two words share one slot.
uint32_t GroupLiteralSlots(IrInst* head, CompileContext& c) {
  uint32_t words[4];
  uint32_t count = 0;
  ForMembers(head, [&](IrInst* m) {
    if (!IsAluMember(m)) return;
    for (uint32_t s = 1; s <= m->sourceCount; ++s) {
      const IrInst* d = m->SourceDef(s);
      if (!d || !d->IsLiteralDef()) continue;
      const int32_t type = d->OperandRegType(0);
      if (type != 13 && type != 73 && type != 56) continue;
      const IrOperand* op = m->Operand(s);
      for (uint32_t p = 0; p < 4; ++p) {
        const uint32_t k = op->selector[p];
        if (k > 3 || !d->HasLiteralComponent(k)) continue;
        const auto& pair = reinterpret_cast<const LiteralWords*>(d->classData)->pairs[k];
        if (IsInlineLiteral(m, pair.kind, pair.value, c)) continue;
        bool seen = false;
        for (uint32_t j = 0; j < count; ++j) seen = seen || words[j] == pair.value;
        if (!seen && count < 4) words[count++] = pair.value;
      }
    }
  });
  return (count + 1) / 2;
}

uint32_t GroupSlotCount(IrInst* head, const ChipInfo& t, CompileContext& c) {
  bool marked = false;
  ForMembers(head, [&](IrInst* m) { marked = marked || (Live(m) && m->TestFlag(kInstMarkedReads)); });
  uint32_t n = 0;
  ForMembers(head, [&](IrInst* m) {
    if (!IsAluMember(m)) return;
    n += AluSlotCount(m, t, c);
    if (marked && HasPrevGroupRead(m)) ++n;
  });
  return n + GroupLiteralSlots(head, c);
}

void ChipInfoGen1::MarkPreviousGroupReads(IrInst* instruction, CompileContext& c) {
  if (!instruction) return;
  IrInst* h = IrInst::GroupHead(instruction);
  IrInst* p = IrInst::PrevGroupHead(h);
  if (!p || !GroupHasAlu(h) || !GroupHasAlu(p) || p->TestFlag(kInstCopyGroup) || IrInst::GroupHasHead(h) ||
      h->TestFlag(kInstMarkedReads))
    return;
  const uint32_t watermark = c.graph ? c.graph->ssaLeaveInstrId : 0;
  ForMembers(h, [&](IrInst* m) {
    if (!Live(m) || m->id > watermark) return;
    for (uint32_t s = 1; s <= m->sourceCount; ++s) {
      IrInst* d = m->SourceDef(s);
      if (!d || !RegTypeIsAllocatable(d->OperandRegType(0))) continue;
      const uint32_t mask = ReadMask(m, s);
      for (uint32_t k = 0; k < 4; ++k) {
        uint32_t comp = 0;
        IrInst* w = (mask >> k & 1) ? IrInst::FindChannelDef(d, k, &comp) : nullptr;
        if (!w || !w->IsAllocatableDef() || !IrInst::FindGroupWriter(p, w, comp)) continue;
        m->Operand(s)->SetFlags(kOperandPrevGroup, true);
        h->SetFlag(kInstMarkedReads);
      }
    }
  });
}

bool ChipInfoGen1::ClauseIsFull(const IrInst* instruction) const {
  if (!instruction) return false;
  if (instruction->DescHas(kFb1, 0x08)) return true;
  uint32_t counted = 0;
  for (IrInst* head = IrInst::GroupHead(const_cast<IrInst*>(instruction)); head; head = IrInst::PrevGroupHead(head)) {
    if (head->DescHas(kFb1, 0x08)) return false;
    bool stop = false;
    ForMembers(head, [&](IrInst* m) {
      if (stop || !Live(m)) return;
      if (m->TestFlag(kInstGroupHead)) stop = true;
      else ++counted;
    });
    if (stop) return false;
    if (counted >= kClauseInstrLimit) return true;
  }
  return false;
}

bool ChipInfoGen1::IsRedundantMove(const IrInst* move, const ShaderGraph* g) const {
  if (!move->IsScalarResultOfThreadId() || !move->IsAllocatableDef()) return false;
  for (int32_t t : {move->OperandRegType(0), move->SourceDef(1) ? move->SourceDef(1)->OperandRegType(0) : -1})
    if (t == 83 || t == 95) return false;
  IrInst* d = move->SourceDef(1);
  if (!d) return false;
  const uint32_t mask = ReadMask(move, 1);
  const int32_t reg = g->AssignedRegister(move);
  for (uint32_t k = 0; k < 4; ++k) {
    if (!(mask >> k & 1)) continue;
    uint32_t comp = 0;
    IrInst* w = IrInst::FindChannelDef(d, k, &comp);
    if (!w) return false;
    if (w->DescHas(kFb4, 0x04)) continue;
    if (!w->IsAllocatableDef() || g->AssignedRegister(w) != reg) return false;
  }
  return true;
}

int32_t ChipInfoGen1::LegaliseAluClauses(ShaderGraph* g, RegAssigner* a, int32_t, int32_t) {
  CompileContext& c = *g->context;
  int32_t created = 0;
  // Clause sizes.
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker || b->IsIfHeader() || b->IsLoopHeader()) continue;
    uint32_t f = 0, r = 0;
    bool afterFetch = false;
    for (IrInst* head = NextIn(b, b->startMarker); head;) {
      IrInst* after = NextIn(b, IrInst::GroupTailRaw(head));
      if (head->DescHas(kFb1, 0x18) || !IsExamined(head)) {
        head = after;
        continue;
      }
      if (IsFetchGroup(head)) {
        ++r;
        f = 0;
        if (r > ClauseGroupParam()) {
          IrInst::NormaliseGroupHead(head);
          r = 1;
        } else if (!afterFetch && !IrInst::GroupHasHead(head)) {
          IrInst::NormaliseGroupHead(head);
        }
        afterFetch = true;
      } else {
        r = 0;
        if (IrInst::GroupHasHead(head)) {
          f = 0;
        } else if (afterFetch) {
          IrInst::NormaliseGroupHead(head);
          f = 0;
        }
        afterFetch = false;
        const uint32_t s = GroupSlotCount(head, *this, c);
        if (f + s + kClauseSlotReserve < kClauseSlotLimit) {
          f += s;
        } else {
          MarkPreviousGroupReads(head, c);
          IrInst::NormaliseGroupHead(head);
          f = s;
        }
      }
      head = after;
    }
  }
  // Clause-local register classes: a clause temporary holds its value only into the next group of
  // the clause, a driver-reserved register only after the clause wrote it.
  const uint32_t localBits = uint32_t(g->fixedValueCount + g->valueCount) * 4 + 4;
  BitVector* written = BitVector::Create(localBits, c.PassArena());
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrInst* head = NextIn(b, b->startMarker); head;) {
      IrInst* after = NextIn(b, IrInst::GroupTailRaw(head));
      if (head->IsPhi() || head->DescHas(kFb1, 0x18) || !IsExamined(head)) {
        head = after;
        continue;
      }
      const bool clauseHead = IrInst::GroupHasHead(head);
      if (clauseHead) written->ClearAll();
      IrInst* previous = IrInst::PrevGroupHead(head);
      ForMembers(head, [&](IrInst* m) {
        if (!Live(m)) return;
        for (uint32_t s = 1; s <= ReadSourceCount(m); ++s) {
          IrInst* d = m->SourceDef(s);
          if (!d) continue;
          const uint32_t mask = ReadMask(m, s);
          for (uint32_t k = 0; k < 4; ++k) {
            uint32_t comp = 0;
            IrInst* w = (mask >> k & 1) ? IrInst::FindChannelDef(d, k, &comp) : nullptr;
            if (!w || !w->IsAllocatableDef()) continue;
            const int32_t cls = g->AssignedClass(w);
            if (cls != 2 && cls != 3) continue;
            bool bad = false;
            if (cls == 2) {
              const int32_t reg = g->AssignedRegister(w);
              bad = reg < 0 || uint32_t(reg) * 4 + comp >= localBits || !written->Test(uint32_t(reg) * 4 + comp);
            } else if (cls == 3) {
              bad = !previous || !IrInst::IsInGroupOf(w, previous) || clauseHead;
            }
            if (!bad || !a) continue;
            // The next attempt gives the value an ordinary register; every partial write of it
            // moves along, so the parts stay in one register.
            Renumber(g, w->ops[0].number, a->NewTempValue(g));
            ++created;
          }
        }
      });
      ForMembers(head, [&](IrInst* m) {
        if (!Live(m) || !m->IsAllocatableDef() || g->AssignedClass(m) != 2) return;
        const int32_t reg = g->AssignedRegister(m);
        for (uint32_t k = 0; reg >= 0 && k < 4; ++k)
          if (m->DestWritesComponent(k) && uint32_t(reg) * 4 + k < localBits) written->Set(uint32_t(reg) * 4 + k);
      });
      head = after;
    }
  }
  c.PassArena()->Free(written);
  return created;
}

uint32_t IrInst::CopyPreviousGroupReads(IrInst* head, CompileContext& c) {
  struct Copy {
    IrInst* definition;
    uint32_t mask;
    IrInst* copy;
  } table[kGroupReadMax];
  uint32_t count = 0;
  IrBlock* b = head->block;
  const bool wasHead = GroupHasHead(head);
  IrInst* first = nullptr;
  IrInst* last = nullptr;
  ForMembers(head, [&](IrInst* m) {
    if (!Live(m)) return;
    for (uint32_t s = 1; s <= m->sourceCount; ++s) {
      IrOperand* op = m->Operand(s);
      IrInst* d = m->SourceDef(s);
      if (!op || !d || !(op->modifiers & kOperandPrevGroup)) continue;
      const uint32_t sel = op->Selector();
      uint32_t mask = 0;
      if (d->DescHas(kFb0, 0x20)) {
        mask = WriteMask::FromSelectors(sel);
      } else if (Swizzle::ReplicatedComponent(sel) < 0) {
        mask = d->ops[0].Selector();
      } else {
        const uint32_t k = uint32_t(Swizzle::ReplicatedComponent(sel));
        uint32_t comp = 0;
        if (IrInst* w = FindChannelDef(d, k, &comp)) d = w;
        mask = 0x01010101u & ~(0xFFu << (8 * k));
      }
      IrInst* copy = nullptr;
      for (uint32_t j = 0; j < count && !copy; ++j)
        if (table[j].definition == d && table[j].mask == mask) copy = table[j].copy;
      if (!copy) {
        // Every source of five lanes fits; more marked reads than that are malformed input.
        if (count == kGroupReadMax) c.Fail(kIcInternalCheck);
        copy = IrInst::Create(kIrOpMove, c);
        copy->ClearFlags();
        copy->SetOperandNumberType(0, d->OperandRegNumber(0), 0);
        copy->ops[0].SetSelector(mask);
        copy->EnsureOperand(1);
        copy->sourceCount = 1;
        copy->SetSourceDefRaw(1, d);
        copy->SetOperandNumberType(1, d->OperandRegNumber(0), d->OperandRegType(0));
        copy->SetOperandSwizzle(1, Swizzle::DefaultForMask(d->ops[0].Selector()));
        copy->defFlag = 1;
        copy->SetFlag(kInstLinked);
        copy->SetFlag(kInstKeepMove);
        copy->SetFlag(kInstSpillCode);
        copy->SetFlag(kInstCopyGroup);
        copy->SetTrailingSource(d, true);
        b->InsertInstrBefore(head, copy);
        if (last) last->SetFlag(kInstGroupNext);
        if (!first) first = copy;
        last = copy;
        table[count++] = {d, mask, copy};
      }
      m->SetSourceDef(s, copy, false);
    }
  });
  if (first && wasHead) {
    ClearGroupHeads(head);
    NormaliseGroupHead(first);
  }
  return count;
}

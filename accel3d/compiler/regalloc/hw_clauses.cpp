// Clause legalisation of the hardware generations after allocation changed the program: clause
// sizes (slots, literals, fetch runs), values of the clause-temporary and driver-reserved classes
// read where their register no longer holds them, and the marks of reads from the preceding group.
#include <vector>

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

// The slot test is strict: a group stays in the clause only while the slots used, its own and the
// reserve add up to less than the limit. With 119 used, a group of 3 gives 119 + 3 + 5 = 127 and
// stays; with 120 used it gives 128 and opens a new clause.
constexpr uint32_t kClauseSlotLimit = 128;
constexpr uint32_t kClauseSlotReserve = 5;
// Counts live instructions rather than slots; ClauseIsFull applies it.
constexpr uint32_t kClauseInstrLimit = 128;
// Bit in an operand's modifiers. MarkPreviousGroupReads sets it, GroupSlotCount charges a slot for
// it, and CopyPreviousGroupReads redirects such an operand to a copy.
constexpr uint32_t kOperandPrevGroup = 0x4;
constexpr uint32_t kInstMarkedReads = 36;  // flag word B 0x10
constexpr uint32_t kInstCopyGroup = 37;    // flag word B 0x20
constexpr uint32_t kInstKeepMove = 28;     // 0x10000000
constexpr uint32_t kIrOpFetch274 = 274;
constexpr uint32_t kIrOpMove = 48;
constexpr int32_t kRegTypeOri = 76;
// Lanes x, y, z, w, t with up to three sources each.
constexpr uint32_t kGroupReadMax = 15;

// An instruction can stay in its block's list with this flag cleared, as coalescing leaves the
// moves it drops, so walks over a list have to test it.
bool Live(const IrInst* i) { return i->TestFlag(kInstLinked); }

bool IsAluMember(const IrInst* m) { return Live(m) && m->DescHas(kFb0, 0x80) && !m->TestFlag(kInstAuxiliary); }

bool IsFetchGroup(const IrInst* head) { return head->DescHas(kFb0, 0x20) || head->Opcode() == kIrOpFetch274; }

bool IsExamined(const IrInst* head) {
  if (head->OperandRegType(0) == kRegTypeOri) return true;
  return !head->DescHas(kFb2, 0x58) && !head->DescHas(kFb1, 0x80) && !head->DescHas(kFb4, 0x04);
}

uint32_t ReadSourceCount(const IrInst* m) {
  // The test of sourceCount keeps an instruction without sources from wrapping round to a huge
  // unsigned count.
  return m->TestFlag(kInstTrailingSource) && m->sourceCount ? m->sourceCount - 1 : m->sourceCount;
}

// The tail is fixed before the first call, but the successor of m is looked up after f(m) has run.
// So f must not unlink m or move it elsewhere; code that does so collects the members in a vector
// first. Dead members are passed to f too.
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
  // The same word can be inline in one context and cost a literal in the other: 1 is inline only
  // for integer use, 0x3F800000 (1.0 as a float) only for the rest. The two negative float words
  // also depend on the instruction's descriptor.
  const bool integer = (m->IsMoveLike() && kind == kLitInt) || c.OpPropHasAny(m->Opcode(), 0x4000);
  if (integer) return w == 0 || w == 1 || w == 0xFFFFFFFFu;
  if (w == 0 || w == 0x3F800000u || w == 0x3F000000u) return true;
  return (w == 0xBF800000u || w == 0xBF000000u) && !m->DescHas(kFb5, 0x08);
}

// Walks the whole graph because a value may be written in parts by several definitions, and these
// must keep one number. The precoloured flag goes as well, since it belonged to the old number.
// Both numbers are taken by value, so a caller may pass the field of a definition that this loop
// rewrites.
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

constexpr uint32_t kOperandForwarded = 0x8;

// A definition that loads an index register; its readers name the index component they use.
bool IsIndexLoad(const IrInst* d) { return d && d->DescHas(kFb5, 0x40); }

// The index component (x or y) source s reads from an index load; -1 for anything else, which has
// no counter.
int32_t IndexComponent(const IrInst* m, uint32_t s) {
  // The result indexes the two-entry counted arrays of the callers, so nothing but 0, 1 or -1 may
  // leave here.
  if (!IsIndexLoad(m->SourceDef(s)) || !m->Operand(s)) return -1;
  const int32_t k = Swizzle::ReplicatedComponent(m->Operand(s)->Selector());
  return k == 0 || k == 1 ? k : -1;
}

bool IsPhaseBClauseHead(IrInst* head) {
  if (!IrInst::GroupHasHead(head)) return false;
  // For a fetch group the mark must sit on the first instruction itself; one on a later member, as
  // the size walk puts on a barrier, does not count here.
  return GroupHasAlu(head) || (head->DescHas(kFb0, 0x20) && head->TestFlag(kInstGroupHead));
}

// Moves the index reads of the clause starting at head to the end of the clause before it, until
// the demand left over from that clause is met. Answers the last placed instruction (null when
// nothing was placed) and counts the new values in *created.
IrInst* MoveIndexWork(ShaderGraph* g, RegAssigner* a, IrInst* head, int32_t& demand, int32_t& created,
                      CompileContext& c) {
  IrBlock* b = head->block;
  // d is the last instruction of the clause before, and new work is chained behind it. When head
  // opens its block there is nothing to append to, and the caller handles the group as usual.
  IrInst* d = PrevIn(b, head);
  if (!d) return nullptr;
  IrInst* lastPlaced = nullptr;
  for (IrInst* group = head; group && demand > 0;) {
    if (group != head && IsPhaseBClauseHead(group)) break;  // the next clause answers for itself
    IrInst* tail = IrInst::GroupTailRaw(group);
    IrInst* next = NextIn(b, tail);
    // Taken as a snapshot because moves are unlinked from the group while it is walked.
    std::vector<IrInst*> members;
    for (IrInst* m = group; m; m = m == tail ? nullptr : NextIn(b, m)) members.push_back(m);
    // Demand falls at most once per component and group: a group that reads x three times and y
    // once lowers it by 2, although each of those reads is moved or copied.
    bool counted[2] = {};
    IrInst* chainEnd = nullptr;
    auto place = [&](IrInst* x, int32_t k) {
      // kInstGroupNext ties an instruction to the one after it. Whatever is placed for one source
      // group thus forms one new group, and the last instruction placed keeps the flag clear so
      // that the group ends there.
      if (chainEnd) chainEnd->SetFlag(kInstGroupNext);
      x->ClearFlag(kInstGroupNext);
      b->InsertInstrAfter(chainEnd ? chainEnd : d, x);
      x->SetFlag(kInstLinked);
      chainEnd = x;
      if (k >= 0 && !counted[k]) {
        counted[k] = true;
        if (demand > 0) --demand;
      }
    };
    for (IrInst* m : members) {
      if (!Live(m)) continue;
      if (m->IsMoveLike() && m->sourceCount >= 1 && IsIndexLoad(m->SourceDef(1))) {
        const int32_t k = IndexComponent(m, 1);
        // The marks for the following group are set while m is still in place: they are found by
        // looking for writers in the group directly before, where m would be missing after the
        // move.
        IrInst* after = NextIn(b, IrInst::GroupTailRaw(IrInst::GroupHead(m)));
        c.target->MarkPreviousGroupReads(after, c);
        // The group loses m: its marks and the clause head go to the instruction after it.
        if (IrInst* heir = NextIn(b, m)) {
          if (m->TestFlag(kInstMarkedReads)) heir->SetFlag(kInstMarkedReads);
          if (m->TestFlag(kInstGroupHead)) heir->SetFlag(kInstGroupHead);
        }
        m->ClearFlag(kInstMarkedReads);
        m->ClearFlag(kInstGroupHead);
        // When m closed its group, the instruction before it becomes the last member and must stop
        // pointing onward, or the group would run into the next one. If that instruction is d or
        // chainEnd, m had no member in front of it and there is nothing to shorten.
        if (!m->TestFlag(kInstGroupNext))
          if (IrInst* p = PrevIn(b, m); p && p != d && p != chainEnd) p->ClearFlag(kInstGroupNext);
        m->Unlink();
        // A precoloured destination is bound to a fixed register; a fresh value number leaves the
        // choice to the assigner again. The caller has to learn of the number through created.
        if (m->TestFlag(kInstPrecoloured)) {
          m->ops[0].number = a->NewTempValue(g);
          m->ClearFlag(kInstPrecoloured);
          ++created;
        }
        place(m, k);
        continue;
      }
      for (uint32_t s = 1; s <= ReadSourceCount(m); ++s) {
        const int32_t k = IndexComponent(m, s);
        if (k < 0) continue;
        IrInst* load = m->SourceDef(s);
        // A reader that is not itself a move stays where it is and gets its index through a new
        // move placed in the earlier clause.
        IrInst* mov = IrInst::Create(kIrOpMove, c);
        mov->ClearFlags();
        mov->SetOperandNumberType(0, a->NewTempValue(g), 0);
        ++created;
        // In a destination selector, byte 0 means written and 1 means not written; in a source
        // swizzle, 4 means not read. For k = 1 the mask is 0x01010001 and the swizzle 0x04040104.
        // The value stays in its own component, so the selector of m needs no change.
        mov->ops[0].SetSelector(0x01010101u & ~(0xFFu << (8 * k)));
        mov->EnsureOperand(1);
        mov->sourceCount = 1;
        mov->SetSourceDefRaw(1, load);
        mov->SetOperandNumberType(1, load->OperandRegNumber(0), load->OperandRegType(0));
        mov->SetOperandSwizzle(1, (0x04040404u & ~(0xFFu << (8 * k))) | uint32_t(k) << (8 * k));
        mov->defFlag = 1;
        IrOperand* from = m->Operand(s);
        // The forwarded mark describes the read of the load, which the new move now performs, so
        // it travels from m's operand to the move's.
        if (from->modifiers & kOperandForwarded) {
          mov->Operand(1)->SetFlags(kOperandForwarded, true);
          from->SetFlags(kOperandForwarded, false);
        }
        m->SetSourceDef(s, mov, false);
        place(mov, k);
      }
    }
    if (chainEnd) {
      // The next group's work goes behind this one, which keeps the moved groups in their program
      // order.
      d = chainEnd;
      lastPlaced = chainEnd;
    }
    group = next;
  }
  return lastPlaced;
}

constexpr uint32_t kLockBase = 2;  // class data of a lock: first constant of its line
constexpr uint32_t kLockLength = 0, kLockBuffer = 1, kLockKind = 3;

bool SameLine(const IrInst* a, const IrInst* b) {
  // All four words have to agree; two locks with the same base but another buffer lock different
  // lines.
  for (uint32_t w : {kLockLength, kLockBuffer, kLockBase, kLockKind})
    if (a->classData[w] != b->classData[w]) return false;
  return true;
}

// Every clause reads its constants through locks of its own: a clause head that allocation added
// would leave a read behind, reading through a lock of the clause before.
struct ConstLockWalk {
  CompileContext& c;
  // Must be declared before the vectors: members are initialised in declaration order, and the
  // vectors take their sizes from these two.
  uint32_t locks, line;
  // State of the current clause. lock[r] is the lock in force for lock register r; clone[r * line
  // + offset] is the read that already fetches that constant in this clause.
  std::vector<IrInst*> lock, clone;
  // Reads routed through each lock register in this clause; a lock still at zero when the next
  // clause opens is removed.
  std::vector<int32_t> uses;

  explicit ConstLockWalk(CompileContext& context)
      : c(context), locks(context.target->ConstantCacheSetCount()),
        line(context.target->ConstantCacheLineSize()), lock(locks), clone(size_t(locks) * line), uses(locks) {}

  void Clear() {
    std::fill(lock.begin(), lock.end(), nullptr);
    std::fill(clone.begin(), clone.end(), nullptr);
    std::fill(uses.begin(), uses.end(), 0);
  }

  void AtClauseHead() {
    for (uint32_t r = 0; r < locks; ++r)
      if (lock[r] && uses[r] == 0 && Live(lock[r])) lock[r]->Remove(c);
    Clear();
  }

  // The lock register and clone index of a constant read through a lock, false when it has none.
  bool CloneIndex(const IrInst* n, uint32_t* reg, uint32_t* index) const {
    const IrInst* l = n->SourceDef(1);
    if (!l || !l->IsOpcode181WithOri()) return false;
    const int32_t r = l->ops[0].number;
    // Computed in 64 bits so that a constant below the lock's base gives a negative offset, which
    // is refused, instead of wrapping. With 16 constants to a line, base 32, constant 37 and
    // register 1, the offset is 5 and the index 5 + 1 * 16 = 21.
    const int64_t off = int64_t(n->allocValue) - int64_t(l->classData[kLockBase]);
    if (r < 0 || uint32_t(r) >= locks || off < 0 || off >= int64_t(line)) return false;
    *reg = uint32_t(r);
    *index = uint32_t(off) + uint32_t(r) * line;
    return true;
  }

  // Setting kInstGroupNext makes x a member of the group of at. The head mark is cleared because a
  // cloned x may have copied it; Group settles the clause head afterwards.
  static IrInst* PlaceBefore(IrInst* at, IrInst* x) {
    x->SetFlag(kInstLinked);
    x->ClearFlag(kInstGroupHead);
    x->SetFlag(kInstGroupNext);
    at->block->InsertInstrBefore(at, x);
    return x;
  }

  // Records the locks and constant reads that the group already holds. The first lock of a
  // register wins, while a later read of the same constant replaces the earlier one.
  void Register(IrInst* m) {
    if (m->IsOpcode181WithOri()) {
      const int32_t r = m->ops[0].number;
      if (r >= 0 && uint32_t(r) < locks && !lock[uint32_t(r)]) lock[uint32_t(r)] = m;
    }
    uint32_t r = 0, idx = 0;
    if (m->IsDestKcAlOrCk() && CloneIndex(m, &r, &idx)) clone[idx] = m;
  }

  // Makes source s of m read its constant through a read and a lock of the current clause. An
  // existing read is reused if it goes through the lock in force; otherwise n is cloned in front
  // of m, and its lock is cloned in front of that when the clause has none for the register.
  void ConstRead(IrInst* head, IrInst* m, uint32_t s, IrInst* n) {
    uint32_t r = 0, idx = 0;
    if (!CloneIndex(n, &r, &idx)) return;
    IrInst* own = n->SourceDef(1);
    // A lock of this register for another line would make the read name another constant.
    if (lock[r] && !SameLine(lock[r], own)) return;
    IrInst* e = clone[idx];
    if (e && e->SourceDef(1) != lock[r] && lock[r]) e = nullptr;
    if (!e) {
      c.target->MarkPreviousGroupReads(head, c);
      e = IrInst::Clone(n, c, false);
      PlaceBefore(m, e);
      clone[idx] = e;
    }
    if (!lock[r]) {
      IrInst* l = own;
      if (e != n || !Live(own) || own->block != m->block) {
        l = IrInst::Clone(own, c, false);
        PlaceBefore(e, l);
      }
      lock[r] = l;
    }
    // A cloned or reused read may still name the lock of an earlier clause; from here on it
    // depends on the one in force.
    if (e->SourceDef(1) != lock[r]) e->SetSourceDef(1, lock[r], false);
    ++uses[r];
    if (e != n) m->SetSourceDef(s, e, false);
  }

  // head is passed by reference because clones may be placed in front of it; the caller needs the
  // new first instruction to find the group's tail and go on.
  void Group(IrInst*& head) {
    const bool wasHead = IrInst::GroupHasHead(head);
    if (wasHead) AtClauseHead();
    std::vector<IrInst*> members;
    ForMembers(head, [&](IrInst* m) {
      if (Live(m)) members.push_back(m);
    });
    // The whole group is registered before any read is resolved, so a lock or read that sits later
    // in the same group is found rather than cloned a second time.
    for (IrInst* m : members) Register(m);
    for (IrInst* m : members) {
      const uint32_t counted = m->SourceCount();
      for (uint32_t s = 1; s <= ReadSourceCount(m); ++s) {
        IrInst* n = m->SourceDef(s);
        if (!n || !Live(n)) continue;
        if (n->IsDestKcAlOrCk() && s <= counted) ConstRead(head, m, s, n);
      }
    }
    // Reads placed in front of the group's first member join it; the clause opens with them.
    if (members.empty()) return;
    IrInst* first = members.front();
    while (IrInst* p = PrevIn(first->block, first)) {
      if (!p->TestFlag(kInstGroupNext)) break;
      first = p;
    }
    if (wasHead) IrInst::NormaliseGroupHead(first);
    head = first;
  }
};

}  // namespace

// Slots one member takes in its clause.
uint32_t AluSlotCount(const IrInst* m, const ChipInfo& t, CompileContext& c) {
  // A unit class 3 operation counts 4 slots, another one slot per component written, so a write of
  // x and z costs 2. On chips without four-lane ranges a trans-unit operation replaces that figure
  // by 3, or by 4 for opcodes 250 to 253. The extra 2 for opcode 259 are added on top.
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
  // At most four distinct words are recorded; the count stays at four beyond that.
  uint32_t words[4];
  uint32_t count = 0;
  bool shared = false;
  const VirtualReg* zero = c.graph ? c.graph->zeroLiteral : nullptr;
  ForMembers(head, [&](IrInst* m) {
    if (!IsAluMember(m)) return;
    for (uint32_t s = 1; s <= m->sourceCount; ++s) {
      const IrInst* d = m->SourceDef(s);
      // The shared zero keeps no known components, yet it is emitted as one literal word.
      if (d && zero && d->OperandReg(0) == zero) {
        shared = true;
        continue;
      }
      if (!d || !d->IsLiteralDef()) continue;
      const int32_t type = d->OperandRegType(0);
      if (type != 13 && type != 73 && type != 56) continue;
      const IrOperand* op = m->Operand(s);
      for (uint32_t p = 0; p < 4; ++p) {
        const uint32_t k = op->selector[p];
        // Selector values above 3 read no component, so they need no literal.
        if (k > 3 || !d->HasLiteralComponent(k)) continue;
        const auto& pair = reinterpret_cast<const LiteralWords*>(d->classData)->pairs[k];
        if (IsInlineLiteral(m, pair.kind, pair.value, c)) continue;
        bool seen = false;
        for (uint32_t j = 0; j < count; ++j) seen = seen || words[j] == pair.value;
        if (!seen && count < 4) words[count++] = pair.value;
      }
    }
  });
  // Rounds up to whole pairs: no words give 1 / 2 = 0, three words give 4 / 2 = 2, and three words
  // with the shared zero give 5 / 2 = 2.
  return (count + (shared ? 1 : 0) + 1) / 2;
}

// Adds up the members, one more slot for each member with a read marked as coming from the
// preceding group, and the literals. That extra is charged once per member, however many of its
// sources are marked. A lone member writing x and y with such a read and three literal words costs
// 2 + 1 + 2 = 5.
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
  // A group that already opens a clause is left alone, so callers about to turn a group into a
  // clause head have to mark first. Groups behind a copy group are skipped because the copies
  // there were made for exactly these reads.
  if (!p || !GroupHasAlu(h) || !GroupHasAlu(p) || p->TestFlag(kInstCopyGroup) || IrInst::GroupHasHead(h) ||
      h->TestFlag(kInstMarkedReads))
    return;
  // Instructions numbered above this id were created later and are not examined. Without a graph
  // the mark is 0, which leaves out every id above it.
  const uint32_t watermark = c.graph ? c.graph->ssaLeaveInstrId : 0;
  ForMembers(h, [&](IrInst* m) {
    if (!Live(m) || m->id > watermark) return;
    for (uint32_t s = 1; s <= m->sourceCount; ++s) {
      IrInst* d = m->SourceDef(s);
      if (!d || !RegTypeIsAllocatable(d->OperandRegType(0))) continue;
      const uint32_t mask = ReadMask(m, s);
      for (uint32_t k = 0; k < 4; ++k) {
        // Each component is traced separately, since one source may be put together from several
        // writers of which just one sits in the preceding group.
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
  // Walks backwards group by group until the clause head is met. Dead members and the instruction
  // carrying the head mark are not counted, and an earlier group whose head has the 0x08
  // descriptor bit ends the search with false.
  for (IrInst* head = IrInst::GroupHead(const_cast<IrInst*>(instruction)); head; head = IrInst::PrevGroupHead(head)) {
    if (head->DescHas(kFb1, 0x08)) return false;
    bool stop = false, full = false;
    ForMembers(head, [&](IrInst* m) {
      if (stop || full || !Live(m)) return;
      if (m->TestFlag(kInstGroupHead)) stop = true;
      else full = ++counted >= kClauseInstrLimit;
    });
    if (full) return true;
    if (stop) return false;
  }
  return false;
}

bool ChipInfoGen1::IsRedundantMove(const IrInst* move, const ShaderGraph* g) const {
  if (!move->IsScalarResultOfThreadId() || !move->IsAllocatableDef()) return false;
  IrInst* d = move->SourceDef(1);
  if (!d) return false;
  const uint32_t mask = ReadMask(move, 1);
  const int32_t reg = g->AssignedRegister(move);
  // The move does nothing when the writer of each component it reads already sits in the move's
  // own register. A component without a writer speaks against removal; one whose writer has the
  // 0x04 descriptor bit is passed over.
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

// Four walks in a fixed order. The first settles where clauses begin, and the index, constant-lock
// and register-class walks all rely on those heads. The result is the number of new values, by
// which the caller must grow the assigner. With a null assigner, index work is not moved and no
// value is renumbered.
int32_t ChipInfoGen1::LegaliseAluClauses(ShaderGraph* g, RegAssigner* a, int32_t, int32_t) {
  CompileContext& c = *g->context;
  int32_t created = 0;
  // Clause sizes.
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker || b->IsIfHeader() || b->IsLoopHeader()) continue;
    // f is the number of slots used in the current ALU clause, r the number of fetch groups in the
    // current run. Both start afresh in each block.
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
        // With a limit of 2, the third fetch group in a row opens a new clause and counts as its
        // first. Below the limit, the first fetch group after ALU work, or in the block, opens one
        // unless it is marked already.
        if (r > ClauseGroupParam()) {
          IrInst::NormaliseGroupHead(head);
          r = 1;
        } else if (!afterFetch && !IrInst::GroupHasHead(head)) {
          IrInst::NormaliseGroupHead(head);
        }
        // A barrier reading the reload that heads its own group opens a clause of its own.
        ForMembers(head, [&](IrInst* m) {
          if (!Live(m) || m == head || m->TestFlag(kInstGroupHead) || !m->IsGroupBarrier()) return;
          for (uint32_t s = 1; s <= m->sourceCount; ++s)
            if (m->SourceDef(s) == head && head->IsFlaggedNot274Marked()) {
              m->SetFlag(kInstGroupHead);
              r = 1;
              return;
            }
        });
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
          // Has to come before the head mark is set, because marking returns at once for a group
          // that opens a clause.
          MarkPreviousGroupReads(head, c);
          IrInst::NormaliseGroupHead(head);
          f = s;
        }
      }
      head = after;
    }
  }
  // Index loads: an index register does not survive into the next clause, so reads of one loaded
  // in the clause before are moved (or copied) to that clause's end.
  for (IrListNode* n = g->blocks.head.next; a && n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker || b->IsIfHeader() || b->IsLoopHeader()) continue;
    // Index components that were loaded but not yet read. If a load adds 2 and its clause reads
    // only x, 1 is left when the next clause opens, and MoveIndexWork looks for the missing read
    // there.
    int32_t demand = 0;
    for (IrInst* head = NextIn(b, b->startMarker); head;) {
      if (head->DescHas(kFb1, 0x18) || !IsExamined(head)) {
        head = NextIn(b, IrInst::GroupTailRaw(head));
        continue;
      }
      if (demand > 0 && IsPhaseBClauseHead(head))
        if (IrInst* last = MoveIndexWork(g, a, head, demand, created, c)) {
          // head itself may have been moved, so the walk resumes behind the last placed
          // instruction. Reads already redirected no longer name an index load, so a repeated call
          // does not move them again.
          head = NextIn(b, last);
          continue;
        }
      bool counted[2] = {};
      ForMembers(head, [&](IrInst* m) {
        if (!Live(m)) return;
        if (m->DescHas(kFb5, 0x40)) demand += (m->DescHas(kFb5, 0x80) ? 1 : 0) + (m->DescHas(kFb6, 0x01) ? 2 : 0);
        for (uint32_t s = 1; s <= ReadSourceCount(m); ++s)
          if (const int32_t k = IndexComponent(m, s); k >= 0 && !counted[k]) {
            counted[k] = true;
            if (demand > 0) --demand;
          }
      });
      head = NextIn(b, IrInst::GroupTailRaw(head));
    }
  }
  // Constant-cache locks of each clause.
  if (ConstantCacheSetCount() && ConstantCacheLineSize()) {
    ConstLockWalk w(c);
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      if (!b->startMarker) continue;
      w.Clear();
      for (IrInst* head = NextIn(b, b->startMarker); head;) {
        if (head->DescHas(kFb1, 0x18) || !IsExamined(head)) {
          head = NextIn(b, IrInst::GroupTailRaw(head));
          continue;
        }
        w.Group(head);
        head = NextIn(b, IrInst::GroupTailRaw(head));
      }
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
      // Cleared at clause heads only; the start of a block does not clear it.
      if (clauseHead) written->ClearAll();
      IrInst* previous = IrInst::PrevGroupHead(head);
      // Reads are checked before the group's own writes are recorded below, because members of a
      // group read the values from before the group. Merging the two loops would let a write
      // satisfy a read beside it.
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
            // A class 2 read needs its component written earlier in this clause. A class 3 read
            // needs its writer in the group directly before, with no clause head in between.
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

// Inserts one group of moves in front of head that take over the reads marked as coming from the
// preceding group, points the sources at them and returns their number. Reads of the same
// definition with the same mask share one move.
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
      // The mask covers what the copy must write, with byte 0 for a written component. A fetch
      // result is copied as far as the selector reads it, a mixed selector takes all that d
      // writes, and a replicated one takes the single component from its actual writer: for z,
      // 0x01000101.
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
        // MarkPreviousGroupReads looks for this flag on the group before, so reads of these copies
        // are not marked in their turn.
        copy->SetFlag(kInstCopyGroup);
        copy->SetTrailingSource(d, true);
        b->InsertInstrBefore(head, copy);
        // Links the copies into one group. The last one gets no link, which keeps them apart from
        // the group they serve.
        if (last) last->SetFlag(kInstGroupNext);
        if (!first) first = copy;
        last = copy;
        table[count++] = {d, mask, copy};
      }
      m->SetSourceDef(s, copy, false);
    }
  });
  // If head opened a clause, the copies have to open it instead; otherwise they would fall into
  // the clause before.
  if (first && wasHead) {
    ClearGroupHeads(head);
    NormaliseGroupHead(first);
  }
  return count;
}

// Bursts of the hardware generations: neighbouring exports merge into one export of several
// consecutive registers, their data gathered by moves into fresh values that a copy group keeps
// together in allocation.
#include <utility>
#include <vector>

#include "chip_gen.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ra_walk.h"
#include "reg_assigner.h"
#include "shader_graph.h"
#include "swizzle.h"

using namespace regalloc;

namespace {

// Gathers exports and indexed writes to neighbouring registers into single burst instructions
// before allocation. RunTargetRegisterHooks chooses the export pass by shader type and then runs
// the indexed passes. A pass draws fresh numbers from its own NumberSource, copies each member's
// data with a DataMove, lets the burst read the first move and append the others as sources, then
// removes the members. The moves are also entered in a CopyGroup, which RenumberCopyGroups can
// later bring up to date. A nonzero burst count word marks a finished burst, and the passes here
// leave such an instruction alone.
constexpr uint32_t kIrOpExport = 272;
constexpr uint32_t kIrOpMove = 48;
constexpr uint32_t kOptionPairExports = 122;
constexpr uint32_t kOptionPixelBursts = 123;
constexpr uint32_t kOptionIndexedBursts = 125;
constexpr uint32_t kIrOpExportSelect179 = 179;
constexpr uint32_t kIrOpExportSelect180 = 180;
// Indexed writes and loads cover consecutive four-component registers.
constexpr int32_t kIndexedStride = 4;

bool Live(const IrInst* i) { return i->TestFlag(kInstLinked); }

// A burst never outgrows its copy-group record, and a limit below 2 leaves every write alone.
uint32_t BurstCap(const CompileContext& c) {
  // The test for values below 1 has to come before the unsigned casts: a limit of -1 would
  // otherwise convert to a huge number and yield kCopyGroupMax.
  if (c.burstLimit < 1) return 1;
  return uint32_t(c.burstLimit) < kCopyGroupMax ? uint32_t(c.burstLimit) : kCopyGroupMax;
}

// New register numbers above every destination the program names.
struct NumberSource {
  // One past the highest number in use. The burst passes read it directly before their Take calls
  // to learn the first number of the consecutive run they are about to draw.
  int32_t next = 0;
  explicit NumberSource(ShaderGraph* g) {
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      for (IrInst* i = b->startMarker ? NextIn(b, b->startMarker) : nullptr; i; i = NextIn(b, i))
        if (i->IsAllocatableDef() && i->ops[0].number >= next) next = i->ops[0].number + 1;
    }
  }
  int32_t Take() { return next++; }
};

// The export's register address: its base index, plus the literal offset of a second source that
// no allocatable value defines. False when the offset is a computed value.
bool ExportAddress(const IrInst* e, int32_t* address) {
  *address = e->ops[0].number;
  if (e->sourceCount < 3) return true;
  const IrInst* d = e->SourceDef(2);
  if (d && d->IsAllocatableDef()) return false;
  // A base of 4 with a literal offset of 3 gives address 7, so it can be compared with an export
  // that names 7 directly.
  if (d && d->HasLiteralComponent(0)) *address += int32_t(d->classData[2]);
  return true;
}

// A selector holds one byte per component, and the value 1 means that component is not written.
// 0x01010000 and 0x00000101 are disjoint, while two zero selectors both write all four components
// and collide.
bool MasksDisjoint(uint32_t a, uint32_t b) {
  for (uint32_t k = 0; k < 4; ++k)
    if (uint8_t(a >> (8 * k)) != 1 && uint8_t(b >> (8 * k)) != 1) return false;
  return true;
}

// A move of e's data (source 1 with its selector) into register number r, writing e's mask.
IrInst* DataMove(const IrInst* e, int32_t r, CompileContext& c) {
  // The move belongs to no block yet, so the caller must insert it. It has to be built while e
  // still has its original source, because everything it reads is taken from there.
  IrInst* m = IrInst::Create(kIrOpMove, c);
  m->ClearFlags();
  m->SetOperandNumberType(0, r, 0);
  m->ops[0].SetSelector(e->ops[0].Selector());
  m->EnsureOperand(1);
  m->sourceCount = 1;
  IrInst* d = e->SourceDef(1);
  m->SetSourceDefRaw(1, d);
  m->SetOperandNumberType(1, e->OperandRegNumber(1), e->OperandRegType(1));
  // Negate and absolute travel with the data into the move. ReadWhole clears them on the export,
  // so they are applied once and not twice.
  m->Operand(1)->CopyModifiersAndSwizzle(*e->Operand(1));
  m->defFlag = 1;
  m->SetFlag(kInstLinked);
  m->SetFlag(kInstInsertedCopy);
  m->SetFlag(kInstSpillCode);
  return m;
}

void ReadWhole(IrInst* e, uint32_t s, IrInst* d, uint32_t mask) {
  e->SetSourceDefRaw(s, d);
  e->SetOperandNumberType(s, d->ops[0].number, 0);
  // Starts from the identity and puts 4 in the byte of each component the mask leaves unwritten.
  // For mask 0x01010000 the low two bytes stay as they are and the top two become 4, so the export
  // does not read components that the moves did not fill.
  uint32_t sel = kSelIdentity;
  for (uint32_t k = 0; k < 4; ++k)
    if (uint8_t(mask >> (8 * k)) == 1) sel = (sel & ~(0xFFu << (8 * k))) | (4u << (8 * k));
  e->SetOperandSwizzle(s, sel);
  e->Operand(s)->modifiers &= ~(kModNegate | kModAbsolute);
}

void AddExportRecord(IrInst* burst, uint32_t channel, uint32_t slot, CompileContext& c) {
  auto* r = static_cast<ExportRecord*>(c.ShaderArena()->AllocZeroed(1, sizeof(ExportRecord)));
  r->channel = channel;
  r->slot = slot;
  // The emission relies on list order, so callers append records from the lowest register upwards.
  IrRecord::AppendToLazyList(&burst->records, reinterpret_cast<uintptr_t>(r), c);
}

CopyGroup* NewCopyGroup(ShaderGraph* g, int32_t first, uint32_t count, GrowArray* groups, CompileContext& c) {
  auto* group = static_cast<CopyGroup*>(c.PassArena()->AllocZeroed(1, sizeof(CopyGroup)));
  // Group values lie above the registers already counted: with 10 used registers, first 40 and
  // count 3 the values are 50, 51 and 52. They hold only while that count and the moves' numbers
  // stay the same; RenumberCopyGroups recomputes them.
  const int32_t base = int32_t(g->CountUsedRegsInFile());
  for (uint32_t k = 0; k < count && k < kCopyGroupMax; ++k) group->values[k] = uint32_t(base + first + int32_t(k));
  group->count = count < kCopyGroupMax ? count : kCopyGroupMax;
  // The zeroed record has null definitions until SetGroupDef fills them, and renumbering skips the
  // null ones.
  groups->Append(reinterpret_cast<uintptr_t>(group));
  return group;
}

// The copy group's value k is the one that move defines.
void SetGroupDef(CopyGroup* group, uint32_t k, const IrInst* move) {
  if (k < kCopyGroupMax) group->defs[k] = move;
}

// Two exports to one register with disjoint masks: the kept one exports both parts from one
// fresh value that two moves fill.
void MergeSameAddress(IrInst* kept, IrInst* other, NumberSource& numbers, CompileContext& c) {
  // Callers pass the later of the two instructions as kept, so both moves and the combined export
  // sit at the later position.
  IrBlock* b = kept->block;
  const int32_t r = numbers.Take();
  IrInst* first = DataMove(other, r, c);
  // Joins this move to the instruction after it in one ALU group, which is why the second move
  // must be inserted directly behind it.
  first->SetFlag(kInstGroupNext);
  b->InsertInstrBefore(kept, first);
  IrInst* second = DataMove(kept, r, c);
  // The export will name only the second move as its source, so this link is what ties the
  // components written by the first move to the same value.
  second->SetTrailingSource(first, true);
  b->InsertInstrAfter(first, second);
  // Both masks are read before the other export is removed.
  uint32_t mask = kept->ops[0].Selector();
  WriteMask::Merge(&mask, other->ops[0].Selector());
  other->Remove(c);
  kept->ops[0].SetSelector(mask);
  // The value holds each part at its export position, so the export reads it unswizzled.
  ReadWhole(kept, 1, second, mask);
}

// Members of an indexed-write run with their addresses (constant, or offsets over one shared
// base); -1 where the address is not known.
struct IndexedMember {
  IrInst* write;
  int32_t address;
  uint32_t order;  // collection order: smaller is later in the program
};

// Insertion sort that swaps only on strictly greater addresses, so equal ones keep their
// collection order. Unknown addresses (-1) gather at the front, where both merging loops step over
// them.
void SortByAddress(std::vector<IndexedMember>& run) {
  for (size_t i = 1; i < run.size(); ++i)
    for (size_t j = i; j > 0 && run[j - 1].address > run[j].address; --j) std::swap(run[j - 1], run[j]);
}

}  // namespace

void RenumberCopyGroups(ShaderGraph* g, GrowArray* groups) {
  // The register count is read afresh, and each value follows its move's present number. An entry
  // with no definition or a negative number keeps its old value.
  const int32_t base = int32_t(g->CountUsedRegsInFile());
  for (uint32_t n = 0; n < groups->size; ++n) {
    auto* group = reinterpret_cast<CopyGroup*>(groups->data[n]);
    for (uint32_t k = 0; k < group->count && k < kCopyGroupMax; ++k)
      if (const IrInst* d = group->defs[k]; d && d->ops[0].number >= 0) group->values[k] = uint32_t(base + d->ops[0].number);
  }
}

void ShaderGraph::RunTargetRegisterHooks(GrowArray* copyGroups) {
  CompileContext& c = *context;
  ChipInfo& t = *c.target;
  // Type 1 takes the pixel path and types 0, 2, 4 and 5 the pairing path; any other type gets just
  // the two indexed passes.
  if (shaderType == 1) t.GroupPixelExports(copyGroups, c);
  else if (shaderType == 0 || shaderType == 2 || shaderType == 4 || shaderType == 5) t.PairExportWrites(copyGroups, c);
  t.GroupIndexedWrites(copyGroups, c);
  t.MergeIndexedLoads(copyGroups, c);
}

void ChipInfoGen1::PairExportWrites(GrowArray* groups, CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g || !c.OptionOn(kOptionPairExports)) return;
  NumberSource numbers(g);
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrInst* cur = NextIn(b, b->startMarker); cur;) {
      IrInst* next = NextIn(b, cur);
      // Looked up anew for each instruction because a merge removes the previous one and inserts
      // moves. After a same-address merge the surviving export becomes the next one's predecessor,
      // so a third part or the neighbouring register can still join it.
      IrInst* prev = PrevIn(b, cur);
      int32_t pa = 0, na = 0;
      if (!prev || !Live(prev) || !Live(cur) || prev->Opcode() != kIrOpExport || cur->Opcode() != kIrOpExport ||
          prev->sourceCount < 1 || cur->sourceCount < 1 || !ExportAddress(prev, &pa) || !ExportAddress(cur, &na) ||
          prev->classData[kBurstCountWord] || cur->classData[kBurstCountWord]) {
        cur = next;
        continue;
      }
      const uint32_t pm = prev->ops[0].Selector(), nm = cur->ops[0].Selector();
      if (pa == na && prev->ChannelThirdByte(0) == cur->ChannelThirdByte(0) && MasksDisjoint(pm, nm)) {
        MergeSameAddress(cur, prev, numbers, c);
      } else if (na == pa + 1 && pa % 2 == 0 && pm == nm) {
        // A pair starts at an even address and shares one mask: 4 and 5 combine, 5 and 6 do not.
        // The second Take reserves r + 1 for the high move, keeping the two numbers adjacent.
        const int32_t r = numbers.Take();
        numbers.Take();
        CopyGroup* group = NewCopyGroup(g, r, 2, groups, c);
        IrInst* low = DataMove(prev, r, c);
        IrInst* high = DataMove(cur, r + 1, c);
        SetGroupDef(group, 0, low);
        SetGroupDef(group, 1, high);
        b->InsertInstrBefore(prev, low);
        b->InsertInstrBefore(prev, high);
        // Safe to redirect only now that the high move has copied this export's own data.
        ReadWhole(cur, 1, low, nm);
        // Register order: the lower address's export first.
        AddExportRecord(cur, prev->ChannelThirdByte(0), uint32_t(prev->ops[0].number), c);
        AddExportRecord(cur, cur->ChannelThirdByte(0), uint32_t(cur->ops[0].number), c);
        // Must follow the record above, which still needs the higher register number. From here on
        // the export is addressed by the lower one.
        cur->ops[0].number = prev->ops[0].number;
        // The burst starts at the lower address, so the address sources must also come from the
        // export that had it.
        for (uint32_t s = 2; s <= prev->sourceCount && s <= 3; ++s) {
          cur->EnsureOperand(s);
          cur->SetSourceDefRaw(s, prev->SourceDef(s));
          cur->Operand(s)->CopyFrom(*prev->Operand(s));
        }
        // Drops this export's own surplus sources before the high move is appended: a predecessor
        // with one source leaves 1, with two leaves 2, with three or more leaves 3.
        cur->sourceCount = prev->sourceCount < 3 ? 2 : 3;
        if (prev->sourceCount < 2) cur->sourceCount = 1;
        // The second register is read by the burst too, so it stays live up to the export.
        cur->AppendSourceBeforeTrailing(high);
        // Counts the registers beyond the first, so 1 means two registers. It also keeps the next
        // export from being paired with this one.
        cur->classData[kBurstCountWord] = 1;
        prev->Remove(c);
      }
      cur = next;
    }
  }
}

void ChipInfoGen1::GroupPixelExports(GrowArray* groups, CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g || !c.OptionOn(kOptionPixelBursts)) return;
  NumberSource numbers(g);
  // A record holds 16 values; a longer run would write past it.
  const uint32_t cap = BurstCap(c);
  BumpArena* arena = c.PassArena();
  GrowArray* run = GrowArray::Create(arena, 2);
  auto at = [&](uint32_t k) { return reinterpret_cast<IrInst*>(run->data[k]); };
  auto flush = [&](IrBlock* b) {
    if (run->size < 2) {
      run->size = 0;
      return;
    }
    // Collected backwards: the first member is the run's last instruction.
    IrInst* anchor = at(0)->NextInst();
    // The anchor is read before sorting because afterwards the first entry need no longer be the
    // run's last instruction. It lies outside the run, so it survives the removals and every burst
    // of this run can be placed before it.
    for (uint32_t i = 1; i < run->size; ++i)
      for (uint32_t j = i; j > 0 && at(j - 1)->ops[0].number > at(j)->ops[0].number; --j) {
        const uintptr_t t = run->data[j - 1];
        run->data[j - 1] = run->data[j];
        run->data[j] = t;
      }
    for (uint32_t from = 0; from < run->size;) {
      IrInst* m0 = at(from);
      // Extends over consecutive registers with equal masks, up to the cap. Registers 5, 6 and 8
      // give a burst of 5 and 6 and leave 8 alone; with a cap of 4, registers 0 to 5 give bursts
      // of four and two.
      uint32_t k = 1;
      while (from + k < run->size && k < cap && at(from + k)->ops[0].number == m0->ops[0].number + int32_t(k) &&
             at(from + k)->ops[0].Selector() == m0->ops[0].Selector())
        ++k;
      if (k < 2) {
        ++from;
        continue;
      }
      const int32_t first = numbers.next;
      // Cloning the lowest member gives the burst its target register and mask. The clone's record
      // list is dropped so that the burst builds its own.
      IrInst* burst = IrInst::Clone(m0, c, false);
      burst->SetFlag(kInstLinked);
      burst->records = nullptr;
      IrInst* moves[kCopyGroupMax] = {};
      for (uint32_t j = 0; j < k; ++j) {
        IrInst* mj = at(from + j);
        // Each member's own channel and slot: the emission writes one export per register.
        AddExportRecord(burst, mj->ChannelThirdByte(0), uint32_t(mj->ops[0].number), c);
        IrInst* move = DataMove(mj, numbers.Take(), c);
        moves[j] = move;
        // The copy is made where the member stood, while the burst itself goes behind the whole
        // run, after all its moves.
        b->InsertInstrBefore(mj, move);
        if (j == 0) ReadWhole(burst, 1, move, burst->ops[0].Selector());
        else burst->AppendSourceBeforeTrailing(move);
        // The burst exports the member's target now: the record's export fields still name it.
        for (IrInst*& e : exportTable)
          if (e == mj) e = burst;
        mj->Remove(c);
      }
      burst->classData[kBurstCountWord] = k - 1;
      if (anchor == b->endMarker) b->AppendInstr(burst);
      else b->InsertInstrBefore(anchor, burst);
      CopyGroup* group = NewCopyGroup(g, first, k, groups, c);
      for (uint32_t j = 0; j < k; ++j) SetGroupDef(group, j, moves[j]);
      from += k;
    }
    run->size = 0;
  };
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrInst* i = PrevIn(b, b->endMarker); i;) {
      // Fetched first because i may be collected now and removed by a later flush.
      IrInst* before = PrevIn(b, i);
      if (Live(i) && i->IsMovToType10() && i->sourceCount >= 1 && !i->classData[kBurstCountWord]) run->Append(reinterpret_cast<uintptr_t>(i));
      else flush(b);
      i = before;
    }
    // Closes the run at the block's start, so a burst does not gather members from two blocks.
    flush(b);
  }
  arena->Free(run);
}

void ChipInfoGen1::GroupIndexedWrites(GrowArray* groups, CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g || !c.OptionOn(kOptionIndexedBursts)) return;
  NumberSource numbers(g);
  const uint32_t cap = BurstCap(c);
  std::vector<IndexedMember> run;
  IrInst* after = nullptr;  // the instruction after the run
  // This flag, the base, the address state and the following instruction describe the open run.
  // They are set when its first member is taken and mean nothing while the run is empty.
  bool constant = false;
  const IrInst* base = nullptr;
  IndexedAddressState state;
  auto flush = [&](IrBlock* b) {
    if (run.size() < 2) {
      run.clear();
      return;
    }
    SortByAddress(run);
    // Same register, disjoint components: one write of both parts, kept where the later one was.
    for (size_t j = 0; j + 1 < run.size();) {
      IndexedMember& x = run[j];
      IndexedMember& y = run[j + 1];
      if (x.address < 0 || x.address != y.address || !MasksDisjoint(x.write->ops[0].Selector(), y.write->ops[0].Selector())) {
        ++j;
        continue;
      }
      // Copied by value because x and y refer to slots that are overwritten and erased below. The
      // index does not advance afterwards, so a third part at the same address can merge into the
      // result.
      IndexedMember kept = x.order < y.order ? x : y;
      IrInst* other = x.order < y.order ? y.write : x.write;
      // The other write is about to be removed, so its third source passes to the kept one, unless
      // that source is the kept write itself.
      if (IrInst* third = other->SourceDef(3); third && third != kept.write) kept.write->SetSourceDefRaw(3, third);
      MergeSameAddress(kept.write, other, numbers, c);
      run[j] = kept;
      run.erase(run.begin() + std::ptrdiff_t(j) + 1);
    }
    for (size_t from = 0; from < run.size();) {
      IrInst* s0 = run[from].write;
      // A burst needs full writes (selector 0) and a known start that is a multiple of four.
      // Addresses 8, 12 and 16 give k = 3, while a write at 6 cannot start one. The comparison
      // uses 64 bits so the sum cannot overflow.
      const int32_t a0 = run[from].address;
      size_t k = 1;
      if (a0 >= 0 && a0 % kIndexedStride == 0 && s0->ops[0].Selector() == 0)
        while (from + k < run.size() && k < cap && run[from + k].write->ops[0].Selector() == 0 &&
               int64_t(run[from + k].address) == int64_t(a0) + int64_t(kIndexedStride) * int64_t(k))
          ++k;
      if (k < 2) {
        ++from;
        continue;
      }
      // Read before the moves draw their numbers, so the group covers exactly first to first + k -
      // 1.
      const int32_t first = numbers.next;
      IrInst* burst = IrInst::Clone(s0, c, false);
      burst->SetFlag(kInstLinked);
      burst->records = nullptr;
      IrInst* moves[kCopyGroupMax] = {};
      for (size_t j = 0; j < k; ++j) {
        IrInst* w = run[from + j].write;
        IrInst* move = DataMove(w, numbers.Take(), c);
        moves[j] = move;
        b->InsertInstrBefore(w, move);
        if (j == 0) ReadWhole(burst, 1, move, 0);
        else burst->AppendSourceBeforeTrailing(move);
        w->Remove(c);
      }
      burst->classData[kBurstCountWord] = uint32_t(k - 1);
      // BuildInterference takes this flag as the start of a clause when it decides whether a move
      // must be kept for the preceding group's result.
      burst->SetFlag(kInstGroupHead);
      if (!after || after == b->endMarker) b->AppendInstr(burst);
      else b->InsertInstrBefore(after, burst);
      CopyGroup* group = NewCopyGroup(g, first, uint32_t(k), groups, c);
      for (size_t j = 0; j < k; ++j) SetGroupDef(group, uint32_t(j), moves[j]);
      from += k;
    }
    run.clear();
  };
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrInst* i = PrevIn(b, b->endMarker); i;) {
      IrInst* before = PrevIn(b, i);
      if (!Live(i) || i->classData[kBurstCountWord]) {
        flush(b);
        i = before;
        continue;
      }
      // Exports in between do not end an open run; they are stepped over and stay where they are.
      if (!run.empty() && (i->IsMovToType10() || i->Opcode() == kIrOpExportSelect179 ||
                           i->Opcode() == kIrOpExportSelect180)) {
        i = before;
        continue;
      }
      if (!i->IsSource3FromType81()) {
        flush(b);
        i = before;
        continue;
      }
      const bool isConstant = i->HasConstIndexSource();
      // An open run passes its own base to be matched. An empty run passes null, and the base
      // found becomes the run's base below.
      const IrInst* itsBase = run.empty() ? nullptr : base;
      const bool sameBase = !isConstant && i->IndexBaseOf(&itsBase) && (run.empty() || !constant);
      if (!run.empty() && !(constant ? isConstant : sameBase)) {
        flush(b);
        // Goes round again with the same instruction. The run is now empty, so this branch cannot
        // be taken twice in a row.
        continue;  // i may open the next run
      }
      if (run.empty()) {
        if (!isConstant && !sameBase) {
          i = before;
          continue;
        }
        constant = isConstant;
        base = itsBase;
        state = IndexedAddressState{};
        // The walk goes backwards, so the first member taken is the last in the program and its
        // successor marks where the bursts go.
        after = i->NextInst();
      }
      int32_t address = -1;
      // A write with an unknown address still joins the run, but its -1 keeps it out of both kinds
      // of merging.
      if (constant ? !i->ConstAddressValue(&address) : !i->AddressBaseAndOffset(&state, &address)) address = -1;
      run.push_back({i, address, uint32_t(run.size())});
      i = before;
    }
    flush(b);
  }
}

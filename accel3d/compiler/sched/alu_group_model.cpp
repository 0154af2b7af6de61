// The ALU-group models: lane classes, group trials and placement, clause slots, forwarding and
// the scheduler's heuristics.
#include "alu_group_model.h"

#include "chip_gen.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "sched_node.h"
#include "sched_types.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

bool HasFlag(const IrInst* inst, uint32_t mask) { return (inst->flags[0] & mask) != 0; }
bool Fixed(const IrInst* inst) { return HasFlag(inst, kIfFixedA | kIfFixedB) || inst->DescHas(kFb4, 0x04); }
bool HasUses(const IrInst* inst) { return inst->uses && inst->uses->size > 0; }

uint32_t WrittenCount(const IrInst* inst) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < 4; ++c) n += inst->DestWritesComponent(c);
  return n;
}

// Answers -1 when nothing is written, so a caller must test the result before using it as a lane
// index.
int32_t FirstWritten(const IrInst* inst) {
  for (uint32_t c = 0; c < 4; ++c)
    if (inst->DestWritesComponent(c)) return int32_t(c);
  return -1;
}

// On targets with this bit, opcode 193 placed in lane t occupies lane x as well; Fits and Place
// both have to honour it.
constexpr uint32_t kTargetFlagOp193OnX = 1u << 25;

}  // namespace

bool AluGroupModel::WritesExportRegister(const IrInst* inst) const {
  return RegTypeIsExportLike(inst->OperandRegType(0));
}

void AluGroupModel::ClearReadyCounters() {
  vectorReady = scalarReady = flexibleReady = 0;
  for (int32_t& n : componentReady) n = 0;
}

// Counts an instruction under each component it writes, but only if its result is used, goes to an
// allocatable register and isn't fixed. With hardware set, two further destination types count
// regardless. Adding and removing must see the same instruction state, or the counters drift.
void AluGroupModel::AddComponentReady(const IrInst* inst, int32_t sign, bool hardware) {
  int32_t type = inst->OperandRegType(0);
  bool counted = HasUses(inst) && RegTypeIsAllocatable(type) && !Fixed(inst);
  if (hardware && (type == kRtITid || (type == kRtUav && inst->DescHas(kFb3, 0x40)))) counted = true;
  if (!counted) return;
  for (uint32_t c = 0; c < 4; ++c)
    if (inst->DestWritesComponent(c)) componentReady[c] += sign;
}

// Kind 3 needs both units and is tested before flexible, so it counts on both sides even when
// flexible is set. A flexible instruction counts in its own total only, whatever its kind; kind 0
// reaches just the component counters.
void AluGroupModel::AddReadyBase(const IrInst* inst, int32_t kind, bool flexible, int32_t sign) {
  if (kind == 3) {
    vectorReady += sign;
    scalarReady += sign;
  } else if (flexible) {
    flexibleReady += sign;
  } else if (kind == 1) {
    vectorReady += sign;
  } else if (kind == 2) {
    scalarReady += sign;
  }
  AddComponentReady(inst, sign, false);
}

// The counters are sums, so each node counted here has to be uncounted with the same unitKind and
// flexible values.
void AluGroupModel::CountReady(const SchedNode* node) { AddReadyBase(node->inst, node->unitKind, node->flexible, 1); }
void AluGroupModel::UncountReady(const SchedNode* node) { AddReadyBase(node->inst, node->unitKind, node->flexible, -1); }
void AluGroupModel::CountInstruction(const IrInst* inst) { AddReadyBase(inst, UnitKind(inst), HasFreeComponents(inst), 1); }

// An instruction passed in is returned untouched; only a missing one is created.
IrInst* AluGroupModel::MakeAddressLoad(IrInst* inst, bool a, bool, bool) {
  if (inst) return inst;
  return IrInst::Create(a ? 42 : 161, *context);
}

// ---- Hardware models ----

AluGroupModelHw::AluGroupModelHw(CompileContext& c, ChipInfoGen1* t) : AluGroupModel(c), target(t) {
  // Reset clears the group and clause state but not the ready counters, so those are cleared
  // separately.
  Reset();
  ClearReadyCounters();
  SetForwarding(true);
}

// Drops what belongs to one group. The clause totals and the previous group's lanes survive,
// because the next group of the same clause needs them. Old literal values stay in their slots;
// the zero count marks them as not in use.
void AluGroupModelHw::ClearGroupState() {
  breakClause = false;
  for (IrInst*& l : lane) l = nullptr;
  reads.constReadCount = 0;
  reads.literalCount = 0;
  for (LiteralSlot& s : reads.literal) s.sharedZero = false;
  hasIndexWriter = false;
  classWord = 0;
  indexSource = nullptr;
  hasQueueOp = false;
}

void AluGroupModelHw::Reset() {
  ClearGroupState();
  clauseOpen = false;
  clauseSlots = 0;
  pendingReads = 0;
  for (IrInst*& p : prevLane) p = nullptr;
  prevScalar = nullptr;
}

// The class decides the lanes: 0 takes the whole group, 1 none, 2 lane t, 3 all four vector lanes,
// 4 the lanes of the written components, 5 one or both halves of the vector lanes, and 6 the first
// lane. An opcode without a group row falls to 0 and so gets a group to itself.
int32_t AluGroupModelHw::LaneClass(const IrInst* inst) const {
  if (HasFlag(inst, kIfNoLane)) return 1;
  if (HasFlag(inst, kIfFixedA)) return 0;
  const OpcodeHwRow* row = target->HwRow(inst->Opcode());
  if (!row || !(row->flags & kRowGroupInst)) return 0;
  if (row->flags & kRowScalarOnly) return 2;
  if (!(row->flags & kRowAlu)) return 1;
  uint32_t op = inst->Opcode();
  if (row->unitClass == 3 || op == 333 || op == 335 || op == 343) return 3;
  if (row->unitClass == 10 || op == 365 || op == 366) return 5;
  return inst->DescHas(kFb5, 0x08) ? 6 : 4;
}

int32_t AluGroupModelHw3::LaneClass(const IrInst* inst) const {
  if (HasFlag(inst, kIfNoLane)) return 1;
  if (HasFlag(inst, kIfFixedA)) return 0;
  const OpcodeHwRow* row = target->HwRow(inst->Opcode());
  if (!row || !(row->flags & kRowGroupInst)) return 0;
  uint32_t op = inst->Opcode();
  // This model has no lane t, so scalar-only opcodes spread over vector lanes: 250 to 253 take
  // four, the others three, or four when they write w. The base class never sees them and can't
  // answer 2 here.
  if (row->flags & kRowScalarOnly) return op >= 250 && op <= 253 ? 3 : 7;
  return AluGroupModelHw::LaneClass(inst);
}

// Folds the lane classes into the kinds the ready counters use: 3 fills the group, 0 needs no
// unit, 2 is scalar and 1 is vector.
int32_t AluGroupModelHw::UnitKind(const IrInst* inst) const {
  switch (LaneClass(inst)) {
    case 0: return 3;
    case 1: return 0;
    case 2: return 2;
    default: return 1;
  }
}

// Gives an inclusive range. Class 5 writing only x and y gets 0 to 1, only z and w gets 2 to 3,
// and a mix gets 0 to 3. Other classes have last = -1, so a loop over the range does nothing.
void AluGroupModelHw::LaneRange(const IrInst* inst, int32_t cls, int32_t* first, int32_t* last) const {
  *first = 0;
  switch (cls) {
    case 3: *last = 3; break;
    case 6: *last = 0; break;
    case 7: *last = inst->DestWritesW() ? 3 : 2; break;
    case 5:
      *first = !inst->DestWritesComponent(0) && !inst->DestWritesComponent(1) ? 2 : 0;
      *last = !inst->DestWritesComponent(2) && !inst->DestWritesComponent(3) ? 1 : 3;
      break;
    default: *last = -1; break;
  }
}

uint32_t AluGroupModelHw::WrittenLaneMask(const IrInst* inst) const {
  uint32_t mask = 0;
  for (uint32_t c = 0; c < 4; ++c)
    if (inst->DestWritesComponent(c)) mask |= 1u << c;
  return mask;
}

// Puts inst into the lanes of the mask, runs the trial and takes it out again.
bool AluGroupModelHw::TrialInLanes(IrInst* inst, uint32_t laneMask) {
  for (uint32_t l = 0; l < kLaneCount; ++l)
    if (laneMask & (1u << l)) lane[l] = inst;
  bool fits = TryOperandReads(inst, true);
  // The lanes are set to null rather than restored, so a caller must have found them empty before
  // the trial.
  for (uint32_t l = 0; l < kLaneCount; ++l)
    if (laneMask & (1u << l)) lane[l] = nullptr;
  return fits;
}

bool AluGroupModelHw::IsGroupFull() const {
  for (IrInst* l : lane)
    if (!l) return false;
  return true;
}

bool AluGroupModelHw::IsGroupEmpty() const {
  for (IrInst* l : lane)
    if (l) return false;
  return true;
}

// Lane t isn't looked at in this model: four filled vector lanes make a full group.
bool AluGroupModelHw3::IsGroupFull() const { return lane[0] && lane[1] && lane[2] && lane[3]; }
bool AluGroupModelHw3::IsGroupEmpty() const { return !lane[0] && !lane[1] && !lane[2] && !lane[3]; }

// Tests whether inst can join the open group and counts each refusal by reason. Apart from the
// scalar-lane mark it leaves on inst, the lanes are as before. Place relies on that mark, so call
// Fits for an instruction right before placing it.
bool AluGroupModelHw::Fits(IrInst* inst) {
  auto refuse = [&](uint32_t reason) {
    ++refusals[reason];
    return false;
  };
  // Such an operation needs 8 units of headroom below 128: with clauseSlots at 118 and 2 pending
  // reads the sum is 128 and it fits, with 119 it is refused.
  if (inst->DescHas(kFb5, 0x08) && !inst->DescHas(kFb5, 0x10) && pendingReads + clauseSlots + 8 > 128) return refuse(kRefuseClause);
  int32_t cls = LaneClass(inst);
  if (cls == 1) return true;
  if (cls == 0) return IsGroupEmpty() || refuse(kRefuseLanes);
  if (cls == 2) {
    if (lane[kLaneT]) return refuse(kRefuseLanes);
    if (inst->Opcode() == 193 && (target->capabilityFlags & kTargetFlagOp193OnX) && lane[kLaneX]) return refuse(kRefuseLanes);
    if (!CheckIndexing(inst)) return refuse(kRefuseIndexing);
    return TrialInLanes(inst, 1u << kLaneT) || refuse(kRefuseReads);
  }
  // The remaining classes need a contiguous range, and a single occupied lane in it refuses the
  // instruction.
  if (cls != 4) {
    int32_t first, last;
    LaneRange(inst, cls, &first, &last);
    uint32_t mask = 0;
    for (int32_t l = first; l <= last; ++l) {
      if (lane[l]) return refuse(kRefuseLanes);
      mask |= 1u << l;
    }
    if (!CheckIndexing(inst)) return refuse(kRefuseIndexing);
    return TrialInLanes(inst, mask) || refuse(kRefuseReads);
  }
  // Class 4 first tries the lanes of its own components and turns to lane t only when a lane is
  // taken or the operand reads don't fit there.
  if (!CheckIndexing(inst)) return refuse(kRefuseIndexing);
  uint32_t mask = WrittenLaneMask(inst);
  bool lanesFree = true;
  for (uint32_t l = 0; l < 4; ++l)
    if ((mask & (1u << l)) && lane[l]) lanesFree = false;
  if (lanesFree && TrialInLanes(inst, mask)) {
    // A scalar-lane mark left by an earlier trial would send the placement to lane t.
    inst->flags[0] &= ~kIfScalarLane;
    return true;
  }
  // If the component lanes were free, the reads must have failed, and that is the reason to count.
  if (lane[kLaneT] || !CanUseScalarLane(inst)) return refuse(lanesFree ? kRefuseReads : kRefuseLanes);
  if (!TrialInLanes(inst, 1u << kLaneT)) return refuse(kRefuseReads);
  // Tells Place, AssignToGroupRecord and CloseGroup that this instruction sits in lane t and not
  // in the lane of its component.
  inst->flags[0] |= kIfScalarLane;
  return true;
}

// Puts inst into the lanes without checking them, so Fits must have accepted it in the current
// group state. Class 1 returns at once and changes neither lanes nor clause.
void AluGroupModelHw::Place(IrInst* inst) {
  int32_t cls = LaneClass(inst);
  // Has to be read before the lanes are filled; the clause-start mark below depends on it.
  bool wasEmpty = IsGroupEmpty();
  if (cls == 1) return;
  if (cls == 0) {
    // Filling every lane makes the group full, so nothing that needs a lane can join.
    for (IrInst*& l : lane) l = inst;
  } else if (cls == 2) {
    lane[kLaneT] = inst;
    if (inst->Opcode() == 193 && (target->capabilityFlags & kTargetFlagOp193OnX)) lane[kLaneX] = inst;
  } else if (cls == 4) {
    if (HasFlag(inst, kIfScalarLane)) {
      lane[kLaneT] = inst;
    } else {
      uint32_t mask = WrittenLaneMask(inst);
      for (uint32_t l = 0; l < 4; ++l)
        if (mask & (1u << l)) lane[l] = inst;
    }
  } else {
    int32_t first, last;
    LaneRange(inst, cls, &first, &last);
    for (int32_t l = first; l <= last; ++l) lane[l] = inst;
  }
  if (inst->DescHas(kFb3, 0x80)) hasIndexWriter = true;
  // pendingReads rises with each queue operation that lacks the second bit and falls with an
  // instruction that has a source of type 101. The two must balance within a clause, because Fits
  // and CloseGroup add the count to the slots used.
  if (inst->DescHas(kFb5, 0x08)) {
    hasQueueOp = true;
    if (!inst->DescHas(kFb5, 0x10)) ++pendingReads;
  } else if (inst->FindSourceOfType101() != 0) {
    --pendingReads;
    hasQueueOp = true;
  } else if (inst->Opcode() >= 400 && inst->Opcode() <= 402) {
    hasQueueOp = true;
  }
  uint32_t n = inst->SourceCount();
  // Operand 0 is the destination: it may supply classWord, which keeps the first nonzero class
  // seen, but never indexSource, which is the definition behind the first matching source.
  for (uint32_t i = 0; i <= n; ++i) {
    uint32_t w = inst->OperandRegTypeClass(i);
    if (classWord == 0) classWord = w;
    if (i > 0 && SwizzleIsKind2Or1536(w) && !indexSource) indexSource = inst->SourceDef(i);
  }
  uint32_t op = inst->Opcode();
  // These instructions don't belong in an ALU clause. With clauseOpen false, CloseGroup resets the
  // slot count and the forwarding state.
  if (inst->DescHas(kFb0, 0x20) || inst->DescHas(kFb1, 0x60) || inst->DescHas(kFb5, 0x05) || op == 176 || op == 177) {
    clauseOpen = false;
    return;
  }
  if (!inst->DescHas(kFb0, 0x80)) return;
  // Fits passed true for a trial; this call passes false, now that inst has its lanes. An
  // instruction that owns the whole group skips it.
  if (cls != 0) TryOperandReads(inst, false);
  // Only the first instruction of the first group in a clause gets the start mark.
  if (clauseSlots == 0 && wasEmpty) inst->flags[0] |= kIfClauseStart;
  clauseOpen = true;
}

// Frees just the lanes. The operand reads, pending count and class word that Place recorded stay
// as they are.
void AluGroupModelHw::Remove(IrInst* inst) {
  for (IrInst*& l : lane)
    if (l == inst) l = nullptr;
}

// Charges the finished group to its clause, decides whether the clause ends, and keeps the lanes
// the next group may forward from. With x, y and t filled and three literals, the charge is 2 + 1
// + 2 = 5 slots.
void AluGroupModelHw::CloseGroup() {
  if (clauseOpen) {
    // Gets the reads by pointer, so it has to run before the literals are counted below.
    CheckConstReads(&reads, target);
    bool wide = false;
    if (context->OptionOn(158)) {
      // With this option each group costs a flat five slots, however many lanes it fills.
      clauseSlots += 5;
    } else {
      for (uint32_t l = 0; l < 4; ++l) {
        if (!lane[l]) continue;
        ++clauseSlots;
        wide = target->IsOpcode259(lane[l]->Opcode());
      }
      if (IrInst* t = lane[kLaneT]) {
        ++clauseSlots;
        int32_t first = FirstWritten(t);
        // An instruction moved to lane t while the lane of its own component stays empty costs one
        // slot more.
        if (HasFlag(t, kIfScalarLane) && first >= 0 && !lane[first]) ++clauseSlots;
      }
    }
    // Literals travel two to a slot.
    if (reads.literalCount > 0) ++clauseSlots;
    if (reads.literalCount > 2) ++clauseSlots;
    if (wide) clauseSlots += 2;
    // The limit covers slots and pending reads together: 118 slots and 3 pending reads reach 121.
    // The counts then restart at zero, and the previous lanes are dropped so that nothing is
    // forwarded into the new clause.
    if (clauseSlots + pendingReads >= 121 || breakClause) {
      breakClause = false;
      clauseSlots = 0;
      pendingReads = 0;
      for (IrInst*& p : prevLane) p = nullptr;
      prevScalar = nullptr;
    } else if (forwarding) {
      for (uint32_t l = 0; l < 4; ++l) {
        IrInst* u = lane[l];
        // An index writer isn't kept as a forwarding source, and an operation of unit class 3
        // other than opcode 26 is kept in lane x only, although it fills several lanes.
        bool keep = u && !u->DescHas(kFb3, 0x80) && !wide &&
                    !(context->OpUnitClass(u->Opcode()) == 3 && u->Opcode() != 26 && l != kLaneX);
        prevLane[l] = keep ? u : nullptr;
      }
      IrInst* t = lane[kLaneT];
      prevScalar = t && !t->DescHas(kFb3, 0x80) ? t : nullptr;
    }
  } else {
    // No clause is open behind this group, so neither slots nor forwarding sources carry over.
    clauseSlots = 0;
    pendingReads = 0;
    for (IrInst*& p : prevLane) p = nullptr;
    prevScalar = nullptr;
  }
  // Comes last, since the slot count and the forwarding lanes above are read from the group being
  // cleared.
  ClearGroupState();
}

// Tells whether the group has a free lane while all its constant reads could be literals instead.
// The lane fields of the record are filled in first, so they hold even when the answer is false.
bool AluGroupModelHw::FreeLaneInfo(FreeLaneRecord* record) {
  bool anyVectorFree = false;
  record->allMayUseScalar = true;
  for (uint32_t l = 0; l < 4; ++l) {
    record->laneFree[l] = lane[l] == nullptr;
    anyVectorFree |= record->laneFree[l];
    if (lane[l] && !CanUseScalarLane(lane[l])) record->allMayUseScalar = false;
  }
  record->scalarFree = lane[kLaneT] == nullptr;
  // Every constant read must be servable as a literal, on a copy of the slots.
  LiteralSlot slots[kMaxLiterals];
  int32_t used = reads.literalCount;
  for (uint32_t i = 0; i < kMaxLiterals; ++i) slots[i] = reads.literal[i];
  for (int32_t i = 0; i < reads.constReadCount; ++i) {
    // A constant without a known literal value can't be replaced, so the whole group fails.
    if (!reads.constHasLiteral[i]) return false;
    int32_t v = reads.constLiteral[i];
    if (used < int32_t(kMaxLiterals)) {
      slots[used++] = {v, false};
      continue;
    }
    // With all literal slots taken, the value must equal one already there, and a slot marked
    // sharedZero doesn't count as a match.
    bool found = false;
    for (uint32_t s = 0; s < kMaxLiterals; ++s) found |= !slots[s].sharedZero && slots[s].value == v;
    if (!found) return false;
  }
  return record->scalarFree || anyVectorFree;
}

// The base answer may be true because of an empty lane t alone, which this model can't use, so a
// free vector lane is required again.
bool AluGroupModelHw3::FreeLaneInfo(FreeLaneRecord* record) {
  bool ok = AluGroupModelHw::FreeLaneInfo(record);
  record->scalarFree = false;
  record->allMayUseScalar = false;
  if (!ok) return false;
  return record->laneFree[0] || record->laneFree[1] || record->laneFree[2] || record->laneFree[3];
}

bool AluGroupModelHw::IsComponentSplittable(const IrInst* inst) const {
  uint32_t op = inst->Opcode();
  return LaneClass(inst) == 4 && context->InstrIsPlainAluOp(inst) && op != 179 && op != 42 && op != 161 &&
         op != 194;
}

// Only exactly x and y or exactly z and w count; a class 5 instruction writing all four components
// is not a half.
bool AluGroupModelHw::IsHalfDouble(const IrInst* inst) const {
  if (LaneClass(inst) != 5) return false;
  uint32_t mask = WrittenLaneMask(inst);
  return mask == 0x3 || mask == 0xC;
}

// Lane t takes a single result, so a splittable instruction may write at most one component. The
// listed opcodes and any instruction with a source of type 101 stay out as well.
bool AluGroupModelHw::CanUseScalarLane(const IrInst* inst) const {
  if (!IsComponentSplittable(inst) || WrittenCount(inst) > 1) return false;
  uint32_t op = inst->Opcode();
  static constexpr uint16_t kNotScalar[] = {229, 230, 231, 232, 235, 236, 238, 239, 243, 244, 259, 260, 405,
                                            406, 411, 412, 413, 414, 415, 416, 417, 418, 419, 471};
  for (uint16_t n : kNotScalar)
    if (op == n) return false;
  if (context->OptionOn(168) && context->OpPropHasAny(op, 0x40000)) return false;
  if (inst->FindSourceOfType101() != 0) return false;
  uint32_t n = inst->SourceCount();
  // With three or more sources, at least one must lack bit 7 in its register-type flags.
  if (n >= 3) {
    bool anyRegister = false;
    for (uint32_t i = 1; i <= n; ++i) anyRegister |= !inst->SourceRegTypeFlagBit7(i);
    if (!anyRegister) return false;
  }
  return true;
}

void AluGroupModelHw::AddReadyHw(const IrInst* inst, int32_t kind, bool flexible, int32_t sign) {
  if (kind == 3) {
    vectorReady += sign;
    scalarReady += sign;
  } else if (flexible) {
    // Counted by components, since each could fill a lane by itself: a flexible instruction
    // writing x, y and z adds 3.
    flexibleReady += sign * int32_t(WrittenCount(inst));
  } else if (kind == 1) {
    vectorReady += sign;
  } else if (kind == 2) {
    scalarReady += sign;
  }
  AddComponentReady(inst, sign, true);
}

void AluGroupModelHw::CountReady(const SchedNode* node) { AddReadyHw(node->inst, node->unitKind, node->flexible, 1); }
void AluGroupModelHw::UncountReady(const SchedNode* node) { AddReadyHw(node->inst, node->unitKind, node->flexible, -1); }
void AluGroupModelHw::CountInstruction(const IrInst* inst) {
  AddReadyHw(inst, UnitKind(inst), HasFreeComponents(inst), 1);
}

// Without a scalar unit there are two totals: flexible work by component, and everything else as
// vector, whatever its kind. scalarReady is not touched.
void AluGroupModelHw3::AddReadyHw3(const IrInst* inst, bool flexible, int32_t sign) {
  if (flexible)
    flexibleReady += sign * int32_t(WrittenCount(inst));
  else
    vectorReady += sign;
  AddComponentReady(inst, sign, true);
}

void AluGroupModelHw3::CountReady(const SchedNode* node) { AddReadyHw3(node->inst, node->flexible, 1); }
void AluGroupModelHw3::UncountReady(const SchedNode* node) { AddReadyHw3(node->inst, node->flexible, -1); }
void AluGroupModelHw3::CountInstruction(const IrInst* inst) { AddReadyHw3(inst, HasFreeComponents(inst), 1); }

// ---- Heuristics ----

int32_t AluGroupModelHw::GroupEstimate() const {
  // Estimates the groups the ready work needs. If flexible work can't fill the scalar lanes beside
  // the surplus vector work, the vector count decides: v = 10, s = 2, f = 4 gives 10. Otherwise
  // all components share five lanes: v = 4, s = 2, f = 9 gives (9 + 16 + 2) / 5 = 5.
  int32_t v = vectorReady, s = scalarReady, f = flexibleReady;
  if (v > s) return v - s > f ? v : (f + 4 * v + s) / 5;
  // A surplus of s - v scalar operations leaves four vector lanes open in each of those groups,
  // hence the factor 4. With v = 1, s = 4 and f = 5, 12 exceeds 5 and the answer is 4.
  return 4 * (s - v) > f ? s : (f + 4 * v + s) / 5;
}

// Four lanes to a group: two vector operations and six flexible components give 14 / 4 = 3.
int32_t AluGroupModelHw3::GroupEstimate() const { return (flexibleReady + 4 * vectorReady) / 4; }

// Uses the same three cases as GroupEstimate. When one unit has surplus work, successors of the
// other class count for more, as they would fill the idle lanes; in balance, class 1 weighs four
// times class 2.
int32_t AluGroupModelHw::SuccessorWeight(const SchedNode* node) const {
  int32_t v = vectorReady, s = scalarReady, f = flexibleReady;
  if (v - s > f) return node->nearSuccClass2 + node->nearSuccFlagged;
  if (4 * (s - v) > f) return node->nearSuccFlagged / 4 + node->nearSuccClass1;
  return (node->nearSuccClass2 + 4 * node->nearSuccClass1 + node->nearSuccFlagged) / 5;
}

// Rates a node by the unit that limits the schedule. With v = 6, s = 1 and f = 2, vector and
// whole-group nodes get 6, flexible and scalar ones get 1, and the rest 0. In balance all nodes
// get the same weight.
int32_t AluGroupModelHw::NodeWeight(const SchedNode* node) const {
  int32_t v = vectorReady, s = scalarReady, f = flexibleReady;
  int32_t kind = node->unitKind;
  if (v - s > f) {
    if (node->flexible) return s;
    if (kind == 3 || kind == 1) return v;
    return kind == 2 ? s : 0;
  }
  if (4 * (s - v) > f) {
    if (node->flexible) return v;
    if (kind == 3 || kind == 2) return s;
    return kind == 1 ? v : 0;
  }
  return (f + 4 * v + s) / 5;
}

// The limits depend on fetchB, and from 8 on the last entries apply. With cycles = 40, fetchA = 6
// and fetchB = 3, the remaining 31 is within 37 and 6 is within 11, so the program is short. No
// fetchB at all answers false.
bool AluGroupModelHw::IsShortProgram(int32_t cycles, int32_t fetchA, int32_t fetchB) const {
  static constexpr int32_t kT1[9] = {0, 10, 21, 37, 52, 72, 94, 119, 142};
  static constexpr int32_t kT2[9] = {0, 3, 7, 11, 16, 22, 29, 37, 44};
  if (fetchB <= 0) return false;
  int32_t k = fetchB < 8 ? fetchB : 8;
  return cycles - fetchA - fetchB <= kT1[k] && fetchA <= kT2[k];
}

namespace {

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Copies the bit pattern, which gives an exact constant and avoids reading an integer through a
// float pointer.
float FloatBits(uint32_t bits) {
  float f;
  __builtin_memcpy(&f, &bits, 4);
  return f;
}

// Weights of the pixel-shader scoring rule, index 1 first.
constexpr float kW1[25] = {-4.1629972f, -3.277534f,  -3.3992774f, -1.873221f,  -0.9569303f, 0.85009664f, 0.6106167f,
                           0.8013065f,  0.47868913f, 0.85781866f, 0.9076665f,  1.0926583f,  2.7627208f,  3.74355f,
                           3.5204065f,  3.74355f,    2.8272593f,  2.1341121f,  2.8272593f,  3.2327244f,  2.1341121f,
                           2.1341121f,  1.4409649f,  1.4409649f,  2.8272593f};
constexpr float kW2[10] = {-2.3566523f, -1.7751616f, -0.9836032f, 0.13298419f, 2.1972246f,
                           2.8390784f,  2.8033605f,  3.701302f,   3.8066626f,  3.988984f};
const float kW3[20] = {-3.3028586f,  -3.370856f,  -2.2997503f, -1.2011381f, -0.06843554f,
                       FloatBits(0x3ED408F2u), 0.03433338f, 0.010935785f, 0.396739f,    0.30877024f,
                       0.20868677f,  2.2599576f,  1.723814f,   4.2340384f,  1.7491318f,
                       2.606582f,    3.9463563f,  3.4073598f,  4.1005073f,  4.9271855f};
constexpr float kW4[10] = {-0.9607005f, -0.83532166f, -0.33897537f, -0.3227734f, 0.11778303f,
                           -0.16251893f, 0.51669073f, 1.1611327f,   2.698f,      3.9019728f};
// Subtracted from the sum so that the decision lies at zero: PreferPressureOrder asks for a score
// above 0.
constexpr float kScoreBias = 2.2422519f;

}  // namespace

// The scoring rule's sum in double precision; exposed for its boundary tests.
double PressureScore(int32_t a1, int32_t a2, int32_t a3, int32_t a4) {
  // Keeps the division for i2 away from zero when a2 is 0 or negative.
  int32_t q = a2 > 1 ? a2 : 1;
  // Each input is rounded and clamped to a table row. a1 = 8, a2 = 20, a3 = 47, a4 = 3 gives i1 =
  // 52 / 10 = 5, i2 = 208 / 40 = 5, i3 = 8 and i4 = 3. The weights minus the bias come to about
  // -1.33, a no.
  int32_t i1 = Clamp((a3 + 5) / 10, 1, 25);
  int32_t i2 = Clamp((q + 4 * a3) / (2 * q), 1, 10);
  int32_t i3 = Clamp(a1, 1, 20);
  int32_t i4 = Clamp(a4, 1, 10);
  return double(kW1[i1 - 1]) + double(kW2[i2 - 1]) + double(kW3[i3 - 1]) + double(kW4[i4 - 1]) - double(kScoreBias);
}

// The retry marks override the heuristics, and s52 wins when both are set. Without a graph the
// type is 0 and the final rule applies.
bool AluGroupModelHw::PreferPressureOrder(int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5,
                                          int32_t*) const {
  if (context->retry.s52) return false;
  if (context->retry.s51) return true;
  uint32_t type = context->graph ? context->graph->shaderType : 0;
  int32_t r = target->TempRegisterLimit(*context);
  // With a limit r of 128 the first half holds from a1 = 19 on, since 7 * 19 = 133 while 7 * 18 =
  // 126.
  auto vertexRule = [&] { return 7 * a1 >= r || (a2 >= 16 && 6 * a2 < a3); };
  if (type == 1) {
    if (a3 > 32 && 5 * a5 > a2 && 4 * a5 > a3) return true;
    // The score decides only where fewer than 90 registers are available; above that, type 1 uses
    // the same rule as type 2.
    if (r < 90) return PressureScore(a1, a2, a3, a4) > 0.0;
    return vertexRule();
  }
  if (type == 2) return vertexRule();
  return a3 >= 85 || a1 + a4 >= 18;
}

// A zero in the control block means not set and selects the default, as it does for the register
// limit below.
int32_t AluGroupModelHw::PressureFetchBatch() const {
  return control && control->pressureFetchBatch ? int32_t(control->pressureFetchBatch) : 4;
}

int32_t AluGroupModelHw::PressureRegisterLimit() const {
  return control && control->pressureRegisterLimit ? int32_t(control->pressureRegisterLimit) : 60;
}

int32_t AluGroupModelHw::RegisterBudget() const { return target->TempRegisterLimit(*context) / 12; }

bool AluGroupModelHw::HasDriverMask() const { return control && control->maskTableFollows != 0; }

// One word per i and one bit per b. Anything outside 16 words of 32 bits, or a missing control
// block, reads as a clear bit.
bool AluGroupModelHw::DriverMaskBit(uint32_t i, uint32_t b) const {
  if (!control || i >= 16 || b >= 32) return false;
  return (control->maskWords[i] >> b) & 1u;
}

// Returns true only when it has set out; on false, out is untouched and the caller's own latency
// has to stand.
bool AluGroupModelHw::EdgeLatency(const IrInst* def, const IrInst* user, uint32_t operand, int32_t* out) const {
  int32_t type = def->OperandRegType(0);
  if (def->IsDestLoopCounterType() || def->DescHas(kFb5, 0x40) || type == kRtGds) {
    *out = 5;
    return true;
  }
  if (type == kRtHWid) {
    *out = 4;
    return true;
  }
  // From here on the edge can only become a zero-latency chain, which needs the option, a target
  // that supports it, and matching opcode bits on both ends.
  if (!context->OptionOn(97) || !target->HasZeroLatencyChain()) return false;
  if (!def->DescHas(kFb6, 0x80) || !user->DescHas(kFb7, 0x01)) return false;
  if (HasFlag(def, kIfBeyondBlock | kIfFixedA) || def->HasOutputModifier()) return false;
  uint32_t dm = WrittenLaneMask(def), um = WrittenLaneMask(user);
  // The chain runs from the upper half to the lower: a definition writing only z feeds a user
  // writing only x, or only w feeds only y.
  if (!((dm == 0x4 && um == 0x1) || (dm == 0x8 && um == 0x2))) return false;
  uint32_t uop = user->Opcode(), dop = def->Opcode();
  if ((uop == 19 || uop == 262) && operand != 3) return false;
  if ((uop == 18 || uop == 183) && dop != 18 && dop != 183) return false;
  uint32_t n = user->SourceCount();
  // A modifier on any source rules the chain out, not just one on the operand this edge feeds.
  for (uint32_t i = 1; i <= n; ++i)
    if (user->SourceHasModifier(i)) return false;
  *out = 0;
  return true;
}

// Records a node in the lane that stands for it, once even if it covers several. Nodes that take
// no lane, or write no component, go to the member list instead.
void AluGroupModelHw::AssignToGroupRecord(SchedNode* node, SchedGroup* group) {
  IrInst* inst = node->inst;
  auto member = [&] {
    if (group->members) group->members->Append(uintptr_t(node));
  };
  int32_t cls = LaneClass(inst);
  if (node->unitKind == 0) return member();
  if (inst->DescHas(kFb0, 0x20) || node->unitKind == 3) {
    group->lane[kLaneX] = node;
    return;
  }
  if (cls == 2 || HasFlag(inst, kIfScalarLane)) {
    group->lane[kLaneT] = node;
    // Sets the mark for scalar-only instructions too, so later readers of the flag find lane t
    // without asking for the lane class again.
    inst->flags[0] |= kIfScalarLane;
    return;
  }
  if (FirstWritten(inst) < 0) {
    inst->flags[0] |= kIfNoComponent;
    return member();
  }
  if (inst->DescHas(kFb5, 0x08)) {
    group->lane[kLaneX] = node;
    return;
  }
  // An empty entry doesn't prove a lane free, because a node writing x and y is recorded under x
  // alone. The occupied lanes are therefore rebuilt from the recorded instructions, and unit class
  // 3 counts as all four.
  uint32_t taken = 0;
  for (uint32_t l = 0; l < 4; ++l) {
    SchedNode* o = group->lane[l];
    if (!o) continue;
    if (context->OpUnitClass(o->inst->Opcode()) == 3)
      taken |= 0xF;
    else if (o->inst->DescHas(kFb5, 0x08))
      taken |= 0x1;
    else
      taken |= WrittenLaneMask(o->inst);
  }
  // If x and y are covered, taken is 0x3: a node writing z goes under z, while one writing y
  // overlaps and goes to lane t with the mark set.
  if ((WrittenLaneMask(inst) & taken) == 0) {
    group->lane[FirstWritten(inst)] = node;
  } else {
    group->lane[kLaneT] = node;
    inst->flags[0] |= kIfScalarLane;
  }
}

void AluGroupModelHw3::AssignToGroupRecord(SchedNode* node, SchedGroup* group) {
  IrInst* inst = node->inst;
  int32_t cls = LaneClass(inst);
  if (cls == 1) {
    if (group->members) group->members->Append(uintptr_t(node));
    return;
  }
  if (inst->DescHas(kFb0, 0x20) || cls == 0) {
    group->lane[kLaneX] = node;
    return;
  }
  // There is no lane t to fall back on, so the first written component alone picks the entry.
  int32_t first = FirstWritten(inst);
  if (first >= 0) {
    group->lane[first] = node;
    return;
  }
  inst->flags[0] |= kIfNoComponent;
  if (group->members) group->members->Append(uintptr_t(node));
}

// Unlike the base model, this one also gives an existing instruction the new opcode, so the
// caller's instruction changes in place.
IrInst* AluGroupModelHw::MakeAddressLoad(IrInst* inst, bool a, bool b, bool c) {
  uint32_t op = b ? (c ? target->IndexedTempOpcode() : 194) : (a ? 42 : 161);
  if (!inst)
    inst = IrInst::Create(op, *context);
  else
    inst->ChangeOpcode(op);
  // Only the low byte takes a; the other 24 bits of the word are kept.
  inst->classData[0] = (inst->classData[0] & ~0xFFu) | uint32_t(a);
  return inst;
}

// ---- IL model ----

AluGroupModelIl::AluGroupModelIl(CompileContext& c, ChipInfo* t) : AluGroupModel(c), target(t) {
  // Reset clears the lanes alone, so the ready counters need their own call.
  Reset();
  ClearReadyCounters();
}

void AluGroupModelIl::Reset() {
  for (IrInst*& l : lane) l = nullptr;
}

int32_t AluGroupModelIl::UnitKind(const IrInst* inst) const { return HasFlag(inst, kIfNoLane) ? 0 : 3; }

// A group holds one instruction that takes lanes: Place fills all of them, after which only kind 0
// fits.
bool AluGroupModelIl::Fits(IrInst* inst) { return UnitKind(inst) == 0 || IsGroupEmpty(); }

void AluGroupModelIl::Place(IrInst* inst) {
  if (UnitKind(inst) != 3) return;
  for (IrInst*& l : lane) l = inst;
}

bool AluGroupModelIl::IsGroupFull() const { return lane[0] && lane[1] && lane[2] && lane[3]; }
bool AluGroupModelIl::IsGroupEmpty() const { return !lane[0] && !lane[1] && !lane[2] && !lane[3]; }

// Works like the hardware estimate but with two equal units: v = 3, s = 1, f = 4 gives 8 / 2 = 4
// groups, while v = 8 with the same s and f gives 8.
int32_t AluGroupModelIl::GroupEstimate() const {
  int32_t v = vectorReady, s = scalarReady, f = flexibleReady;
  if (v > s) return v - s > f ? v : (s + f + v) / 2;
  return s - v > f ? s : (s + f + v) / 2;
}

// When one unit has more work than the other two totals together, only successors of the opposite
// class and flagged ones count; otherwise all three do.
int32_t AluGroupModelIl::SuccessorWeight(const SchedNode* node) const {
  int32_t v = vectorReady, s = scalarReady, f = flexibleReady;
  if (v > s + f) return node->nearSuccClass2 + node->nearSuccFlagged;
  if (s > v + f) return node->nearSuccClass1 + node->nearSuccFlagged;
  return node->nearSuccClass1 + node->nearSuccClass2 + node->nearSuccFlagged;
}

int32_t AluGroupModelIl::NodeWeight(const SchedNode* node) const {
  int32_t v = vectorReady, s = scalarReady, f = flexibleReady;
  int32_t h = v > s ? v : s, l = v > s ? s : v;
  // The 2 leans the choice towards the busier unit: v = 3, s = 2, f = 4 gives 3, not above 4, so
  // the balanced value (4 + 3 + 2 + 1) / 2 = 5 applies. With f = 2 a kind 3 node would get 3.
  if (h - l + 2 > f) {
    if (node->unitKind == 3) return h;
    if (node->flexible) return l;
    if (node->unitKind == 1) return v == h ? h : l;
    if (node->unitKind == 2) return s == h ? h : l;
    return 0;
  }
  return (f + v + s + 1) / 2;
}

// UnitKind of this model yields only 0 or 3, so lane x stands for the whole group.
void AluGroupModelIl::AssignToGroupRecord(SchedNode* node, SchedGroup* group) {
  if (node->unitKind == 0) {
    if (group->members) group->members->Append(uintptr_t(node));
  } else if (node->inst->DescHas(kFb0, 0x20) || node->unitKind == 3) {
    group->lane[kLaneX] = node;
  }
}

IrInst* AluGroupModelIl::MakeAddressLoad(IrInst* inst, bool a, bool b, bool c) {
  // An existing instruction is returned as it is, with neither opcode nor class word changed.
  if (inst) return inst;
  uint32_t op = b ? (c ? 193 : 194) : (a ? 42 : 161);
  inst = IrInst::Create(op, *context);
  inst->classData[0] = (inst->classData[0] & ~0xFFu) | uint32_t(a);
  return inst;
}

int32_t ConstReadBuffer(const IrInst* read) { return read->ops[0].number; }

// Null means the first source isn't defined by opcode 327. Two such reads compare equal in
// SimulateLock, so they can share a lock on the same buffer.
const IrInst* ConstReadResource(const IrInst* read) {
  const IrInst* s = read->SourceDef(1);
  return s && s->Opcode() == 327 ? s : nullptr;
}

// Answers whether the clause's constant locks can serve this read, and updates slots when that
// takes a wider or a new lock. A constant with no assigned position answers false.
bool AluGroupModel::SimulateLock(const IrInst* d, uint32_t count, ConstLockSlot* slots) const {
  const ChipInfo* t = context->target;
  const int32_t buffer = ConstReadBuffer(d);
  // Buffer numbers come from the shader's declarations.
  if (buffer < 0 || uint32_t(buffer) >= t->ConstBufferCount()) context->Fail(1, buffer);
  const int32_t c = d->allocValue;
  if (c < 0) return false;
  const int32_t kind = d->OperandRegType(0) == kRtCk ? 2 : 1;
  const IrInst* resource = ConstReadResource(d);
  const int32_t line = int32_t(t->ConstantCacheLineSize());
  if (count > 4) count = 4;
  for (uint32_t s = 0; s < count; ++s) {
    ConstLockSlot& l = slots[s];
    if (l.buffer < 0 || l.kind != kind) continue;
    bool usable = true;
    if (l.buffer != buffer || l.resource != resource) {
      // A lock on another buffer or resource is passed over unless the driver mask links the two
      // buffers. If the bit is set but no mask table follows, a lock covering the constant makes
      // the answer false.
      if (!DriverMaskBit(uint32_t(l.buffer), uint32_t(buffer))) continue;
      usable = HasDriverMask();
    }
    if (c >= l.first && c < l.first + l.length) return usable;
    // With 32-constant lines a 16-long lock can double. From first = 32, constant 50 extends it to
    // 32-63, and constant 20 moves it down to 16-47. This costs no further slot, so it is tried
    // before a new lock.
    if (kind == 1 && l.length == 16 && line == 32) {
      if (c >= l.first && c < l.first + 32) {
        if (usable) l.length = 32;
        return usable;
      }
      if (l.first >= 16 && c >= l.first - 16 && c < l.first + 16) {
        if (usable) {
          l.first -= 16;
          l.length = 32;
        }
        return usable;
      }
    }
  }
  auto take = [&](ConstLockSlot& l) {
    // A new lock starts at a multiple of 16 and covers 16 constants: constant 37 locks 32 to 47.
    l = {buffer, c / 16 * 16, 16, kind, resource};
    return true;
  };
  const bool low = context->OptionOn(161);
  // Slot 0 is only taken when free: a lock there may serve other reads of this clause.
  if (low && c <= 7) return count > 0 && slots[0].buffer < 0 && take(slots[0]);
  // With the option on, slot 0 is kept for constants 0 to 7 and other reads start at slot 1. False
  // means that no slot is left for this clause.
  for (uint32_t s = low ? 1 : 0; s < count; ++s)
    if (slots[s].buffer < 0) return take(slots[s]);
  return false;
}

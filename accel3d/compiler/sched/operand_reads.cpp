// Operand-read checks of one tentative ALU group: constants, literals, read slots and the bank
// swizzle. Fixed arrays only: a trial restores the list counts instead of copying the lists.
#include "alu_group_model.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "sched_types.h"
#include "shader_graph.h"
#include "virtual_reg.h"

// Decides whether the operands of one ALU group can be read within three read cycles.
// TryOperandReads first adds the instruction's constants and literals to the shared `reads` lists
// and checks those lists against their limits. It then turns the register reads of the whole group
// into slots and searches for swizzle options under which no channel has to deliver two different
// registers in one cycle. The search sees nothing but the record AssignReadSlots fills, so slots
// must be assigned first. CheckIndexing stands apart: it tests an instruction's register classes
// and index use against the group's state.
const uint8_t kVectorSwizzleCycles[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}};
// In both tables the row is the swizzle option, the column the operand position and the value the
// read cycle. Scalar option 1, for instance, reads its first operand in cycle 1 and the other two
// in cycle 2.
const uint8_t kScalarSwizzleCycles[4][3] = {{2, 1, 0}, {1, 2, 2}, {2, 1, 2}, {2, 2, 1}};

namespace {

constexpr uint32_t kHalf = 0x3F000000u, kOne = 0x3F800000u, kMinusHalf = 0xBF000000u, kMinusOne = 0xBF800000u;

// Valid only for a definition whose classData really holds literal words, so callers test the
// register type or HasLiteralComponent before they use it.
const LiteralWords& Words(const IrInst* d) { return *reinterpret_cast<const LiteralWords*>(d->classData); }

// Destination type of the source's definition, else the operand's own type.
int32_t SourceTypeOf(const IrInst* u, uint32_t s) {
  const IrInst* d = u->SourceDef(s);
  return d ? d->OperandRegType(0) : u->OperandRegType(s);
}

// The range test comes first so that a type outside the table is never looked up.
bool ConstantLike(int32_t type) { return type >= 0 && type < kRegTypeCount && RegTypeFlagBit7(type); }

// Compares bit patterns, so the mode matters: 0x3F800000 is free as a float but needs a literal in
// integer mode, and negative zero is not free. The negative values are free only while the user
// lacks bit 0x08 of kFb5.
bool IsInline(uint32_t v, const IrInst* u, bool integer) {
  bool negativesFree = !u->DescHas(kFb5, 0x08);
  if (integer) return v == 0 || v == 1 || (v == 0xFFFFFFFFu && negativesFree);
  return v == 0 || v == kHalf || v == kOne || ((v == kMinusHalf || v == kMinusOne) && negativesFree);
}

bool IntegerModeByRow(const IrInst* u) { return u->context && u->context->OpPropHasAny(u->Opcode(), 0x4000); }

bool IsSharedZero(const IrInst* d) {
  const ShaderGraph* g = d->context ? d->context->graph : nullptr;
  return g && g->zeroLiteral && d->OperandReg(0) == g->zeroLiteral;
}

// A definition whose component e has a value known at compile time, as a literal slot would carry it.
bool LiteralValued(const IrInst* d, uint32_t e, uint32_t* value, bool* integerKind) {
  int32_t type = d->OperandRegType(0);
  // The first type needs both its flag and the mask bit of component e; the other two carry a
  // value for whichever component is asked. On false the outputs stay untouched.
  bool literal = (type == kRtLiteralKi && d->DescHas(kFb2, 0x08) && ((d->classData[0] >> e) & 1u)) ||
                 type == kRtFp || type == kRtKc;
  if (!literal) return false;
  *value = Words(d).pairs[e].value;
  *integerKind = Words(d).pairs[e].kind == 3;
  return true;
}

// Shared-zero entries are passed over, so they never stand in for an ordinary literal. Returns the
// index, or -1 if the value is not listed.
int32_t FindLiteral(const AluGroupModel::OperandReadState* st, int32_t v) {
  for (int32_t i = 0; i < st->literalCount; ++i)
    if (!st->literal[i].sharedZero && st->literal[i].value == v) return i;
  return -1;
}

bool AddLiteral(AluGroupModel::OperandReadState* st, int32_t v, bool sharedZero) {
  if (st->literalCount >= int32_t(kMaxLiterals)) return false;
  st->literal[st->literalCount++] = {v, sharedZero};
  return true;
}

// Slots 0 to 11 come from the pool, three to a channel, so slot 7 lies in channel 2. Higher slots
// are parameter slots and must stay below 16, because the result indexes a grid of four columns.
int32_t SlotChannel(int32_t slot) { return slot < 12 ? slot / 3 : slot - 12; }

// Up to three distinct registers per channel; a read key is the definition (or the register).
struct ReadPool {
  const void* entry[4][3] = {};
  // Reuses the entry of a key already held by the channel, otherwise takes the first free one. A
  // fourth distinct key gives -1. The second register in channel 2 gets slot 3 * 2 + 1 = 7.
  int32_t SlotFor(const void* key, uint32_t c) {
    for (int32_t k = 0; k < 3; ++k) {
      if (!entry[c][k]) entry[c][k] = key;
      if (entry[c][k] == key) return int32_t(3 * c) + k;
    }
    return -1;
  }
};

const void* ReadKey(const IrInst* u, uint32_t s) {
  const IrInst* d = u->SourceDef(s);
  return d ? static_cast<const void*>(d) : static_cast<const void*>(u->OperandReg(s));
}

// True when the value was written by the previous group, either by the scalar lane or by the
// vector lane of the same component; such a read takes no slot. The test on c also guards the
// index into prevLane.
bool Forwarded(const IrInst* d, uint32_t c, IrInst* const* prevLane, const IrInst* prevScalar) {
  if (!d || c > 3) return false;
  return (d == prevScalar && d->DestWritesComponent(c)) || (d == prevLane[c] && d->DestWritesComponent(c));
}

}  // namespace

// The slot checks walk `lane`, not `inst`, so the instruction must already be in its lane for its
// register reads to count. Without `trial`, whatever was added to the lists stays, even when the
// result is false.
bool AluGroupModelHw::TryOperandReads(IrInst* inst, bool trial) {
  int32_t savedConsts = reads.constReadCount, savedLiterals = reads.literalCount;
  bool fits = GatherConstReads(inst);
  if (trial) {
    // Resetting the counts is enough: entries past a count are never looked at and get overwritten
    // by later additions. It happens before the early return, so a failed trial leaves no
    // additions behind either.
    reads.constReadCount = savedConsts;
    reads.literalCount = savedLiterals;
  }
  if (!fits) return false;
  ReadSlotRecord record;
  return AssignReadSlots(lane, prevLane, prevScalar, &record) && FindBankSwizzle(&record, nullptr);
}

bool AluGroupModelHw::GatherConstReads(IrInst* u) {
  uint32_t n = u->SourceCount();
  for (uint32_t b = 0; b < 4; ++b) {
    for (uint32_t s = 1; s <= n; ++s) {
      const IrOperand* op = u->Operand(s);
      if (!op) continue;
      uint32_t e = op->selector[b];
      if (e > 3) continue;
      const IrInst* d = u->SourceDef(s);
      // A component select is looked through: its inner selector is applied to the outer one, so
      // the constant behind it is recorded and not the select.
      if (d && d->IsComponentSelect()) {
        const IrOperand* inner = d->Operand(1);
        if (!inner || inner->selector[e] > 3) continue;
        if (!ConstantLike(SourceTypeOf(d, 1))) continue;
        e = inner->selector[e];
        d = d->SourceDef(1);
      } else if (!ConstantLike(SourceTypeOf(u, s))) {
        continue;
      }
      // The shared zero takes at most one literal entry, however many operands read it.
      if (d && IsSharedZero(d)) {
        bool have = false;
        for (int32_t i = 0; i < reads.literalCount; ++i) have |= reads.literal[i].sharedZero;
        if (!have && !AddLiteral(&reads, 0, true)) return false;
        continue;
      }
      uint32_t v = 0;
      bool integerKind = false;
      if (d && LiteralValued(d, e, &v, &integerKind)) {
        // A literal's own integer kind counts only if the user has bit 0x40 of kFb3; the opcode's
        // property can force integer mode without it.
        bool integer = (u->DescHas(kFb3, 0x40) && integerKind) || IntegerModeByRow(u);
        if (IsInline(v, u, integer)) continue;
        if (FindLiteral(&reads, int32_t(v)) < 0 && !AddLiteral(&reads, int32_t(v), false)) return false;
        continue;
      }
      // This constant has a known value, so it can be served as a constant read or as a literal.
      // It is listed with its value, and CheckConstReads picks the way.
      bool hasLiteral = false;
      if (d && d->OperandRegType(0) == kRtConstB && d->HasLiteralComponent(e)) {
        v = Words(d).pairs[e].value;
        if (IsInline(v, u, IntegerModeByRow(u))) continue;
        hasLiteral = true;
      }
      int32_t r;
      if (d) {
        int32_t type = d->OperandRegType(0);
        // The offsets keep the three kinds apart in one list: an allocValue of 3 becomes 259 or
        // 515 and does not match constant register 3.
        r = type == kRtLoop ? d->allocValue + 256 : type == kRtVli ? d->allocValue + 512 : d->OperandRegNumber(0);
      } else {
        r = u->OperandRegNumber(s);
      }
      // The same register and component read twice costs one entry, which lets CheckConstReads
      // count entries as distinct reads.
      bool listed = false;
      for (int32_t i = 0; i < reads.constReadCount; ++i)
        listed |= reads.constReg[i] == r && reads.constComp[i] == int32_t(e);
      if (listed) continue;
      // A sixteenth distinct read has no place in the list: the group cannot read it.
      if (reads.constReadCount >= int32_t(kMaxConstReads)) return false;
      int32_t i = reads.constReadCount++;
      reads.constReg[i] = r;
      reads.constComp[i] = int32_t(e);
      reads.constHasLiteral[i] = hasLiteral;
      reads.constLiteral[i] = int32_t(v);
    }
  }
  return CheckConstReads(&reads, target);
}

// Allows four plain constant reads and, on targets that pair them, two distinct pair keys. Reads
// without a known value are placed first since they have no alternative; known values then use
// what is left and fall back to literals. That fallback appends to `st`, so this is more than a
// test. A null target means no pairing.
bool AluGroupModel::CheckConstReads(OperandReadState* st, const ChipInfoGen1* target) {
  bool pairs = target && target->PairsConstantReads();
  int32_t keys[2];
  int32_t keyCount = 0;
  int32_t plain = 0;
  auto takeKey = [&](int32_t key) {
    for (int32_t k = 0; k < keyCount; ++k)
      if (keys[k] == key) return true;
    if (keyCount == 2) return false;
    keys[keyCount++] = key;
    return true;
  };
  int32_t order[kMaxConstReads];
  int32_t literalReads = 0;
  int32_t count = st->constReadCount < int32_t(kMaxConstReads) ? st->constReadCount : int32_t(kMaxConstReads);
  for (int32_t i = 0; i < count; ++i) {
    if (st->constHasLiteral[i]) {
      order[literalReads++] = i;
      continue;
    }
    if (++plain > 4) return false;
    // The key joins a register with one half of its components: register 5 gives 10 for components
    // 0 and 1, and 11 for 2 and 3. A key already taken costs nothing.
    if (pairs && !takeKey(2 * st->constReg[i] + st->constComp[i] / 2)) return false;
  }
  // Known-literal reads by register, then component; insertion sort keeps it stable.
  for (int32_t a = 1; a < literalReads; ++a) {
    int32_t x = order[a], b = a - 1;
    auto less = [&](int32_t p, int32_t q) {
      return st->constReg[p] < st->constReg[q] || (st->constReg[p] == st->constReg[q] && st->constComp[p] < st->constComp[q]);
    };
    while (b >= 0 && less(x, order[b])) {
      order[b + 1] = order[b];
      --b;
    }
    order[b + 1] = x;
  }
  for (int32_t k = 0; k < literalReads; ++k) {
    int32_t i = order[k];
    // A value already among the literals needs neither a constant read nor a new entry.
    if (FindLiteral(st, st->constLiteral[i]) >= 0) continue;
    // The count is tested first so that takeKey does not use up a key for a read that has no room
    // anyway.
    if (plain < 4 && (!pairs || takeKey(2 * st->constReg[i] + st->constComp[i] / 2))) {
      ++plain;
      continue;
    }
    if (!AddLiteral(st, st->constLiteral[i], false)) return false;
  }
  return true;
}

// Scalar operands take slots first, then the vector lanes share the same pool, so equal reads
// across lanes get the same slot. A slot of -1 means that nothing has to be fetched; the function
// fails when a channel would need a fourth register.
bool AluGroupModel::AssignReadSlots(IrInst* const* lanes, IrInst* const* prevLane, const IrInst* prevScalar,
                                      ReadSlotRecord* out) {
  ReadPool pool;
  out->scalarConstCount = 0;
  for (uint32_t p = 0; p < 3; ++p) {
    out->scalarSlot[p] = -1;
    out->scalarForwarded[p] = false;
  }
  if (const IrInst* u = lanes[kLaneT]) {
    uint32_t n = u->SourceCount();
    for (uint32_t p = 0; p < 3; ++p) {
      uint32_t s = p + 1;
      const IrOperand* op = s <= n ? u->Operand(s) : nullptr;
      if (!op) continue;
      uint32_t c = 4;
      // The scalar lane reads one component per source, taken from the first selector in the range
      // 0 to 3.
      for (uint32_t k = 0; k < 4 && c > 3; ++k)
        if (op->selector[k] <= 3) c = op->selector[k];
      if (c > 3) continue;
      const IrInst* d = u->SourceDef(s);
      const void* key = ReadKey(u, s);
      bool constant = ConstantLike(SourceTypeOf(u, s));
      if (d && d->IsComponentSelect()) {
        const IrOperand* inner = d->Operand(1);
        if (!inner || inner->selector[c] > 3 || ConstantLike(SourceTypeOf(d, 1))) {
          constant = true;
        } else {
          c = inner->selector[c];
          key = ReadKey(d, 1);
          d = d->SourceDef(1);
        }
      }
      if (constant) {
        ++out->scalarConstCount;
        if (p == 0 && lanes[kLaneX] && lanes[kLaneX]->DescHas(kFb5, 0x08) && d &&
            ScalarConstOperandNeedsLiteral(d, u, c))
          return false;
        continue;
      }
      if (Forwarded(d, c, prevLane, prevScalar)) {
        // A forwarded operand needs no slot but is still marked, because CheckBankSwizzle keeps it
        // out of the cycles held by constants.
        out->scalarForwarded[p] = true;
        continue;
      }
      out->scalarSlot[p] = pool.SlotFor(key, c);
      if (out->scalarSlot[p] < 0) return false;
    }
  }
  for (uint32_t l = 0; l < 4; ++l) {
    for (uint32_t j = 0; j < 3; ++j) out->vecSlot[l][j] = -1;
    const IrInst* u = lanes[l];
    if (!u) continue;
    uint32_t n = u->SourceCount(), opc = u->Opcode();
    bool twoPerLane = opc == 268 || opc == 269;
    uint32_t unitClass = u->context ? u->context->OpUnitClass(opc) : 0;
    uint32_t o0 = 0;
    for (uint32_t j = 0; j < 3; ++j) {
      if (twoPerLane && j == 2) continue;
      // The two opcodes spread their sources over the lanes, two each: lane 0 reads sources 1 and
      // 2, lane 3 reads 7 and 8.
      uint32_t s = twoPerLane ? 2 * l + 1 + j : 1 + j;
      const IrOperand* op = s <= n ? u->Operand(s) : nullptr;
      if (!op) continue;
      const IrInst* d = u->SourceDef(s);
      if (ConstantLike(SourceTypeOf(u, s))) continue;
      if (d && d->IsComponentSelect() && ConstantLike(SourceTypeOf(d, 1))) continue;
      uint32_t o;
      if (unitClass == 10) {
        o = (s == 1 && opc == 337) || (s == 2 && opc == 338) ? 0 : (l == 0 || l == 2 ? 1 : 0);
      } else {
        uint32_t written = 0;
        for (uint32_t c = 0; c < 4; ++c) written += u->DestWritesComponent(c);
        o = l;
        // An instruction whose single written component is not this lane's takes its first live
        // selector, since the selector at the lane's own position need not be the one in use.
        if (!u->DestWritesComponent(l) && written == 1 && unitClass != 3) {
          for (uint32_t k = 0; k < 4; ++k)
            if (op->selector[k] <= 3) {
              o = k;
              break;
            }
        }
      }
      uint32_t m = op->selector[o];
      if (j == 0) o0 = o;
      if (m > 3) continue;
      if (d && d->OperandRegType(0) == kRtLdsParam) {
        out->vecSlot[l][j] = m == 0 ? kSlotParamX : kSlotParamOther;
        continue;
      }
      if (Forwarded(d, m, prevLane, prevScalar)) continue;
      if (j == 1) {
        const IrOperand* first = u->Operand(s - 1);
        // A second operand that repeats the first one's register and component keeps slot -1, so
        // it claims no cycle of its own and does not narrow the search.
        if (first && ReadKey(u, s - 1) == ReadKey(u, s) && o0 == o && first->selector[o] == m) continue;
      }
      out->vecSlot[l][j] = pool.SlotFor(ReadKey(u, s), m);
      if (out->vecSlot[l][j] < 0) return false;
    }
  }
  return true;
}

// Each cell of the grid is one channel in one cycle and holds one slot; claiming it again with the
// same slot is fine. Slots 3 and 4 both lie in channel 1, so they must fall in different cycles.
bool AluGroupModel::CheckBankSwizzle(int32_t scalarOption, const ReadSlotRecord* rec, const int32_t* vectorOptions) {
  int32_t grid[3][4];
  for (auto& row : grid)
    for (int32_t& cell : row) cell = -1;
  auto claim = [&](int32_t cycle, int32_t slot) {
    int32_t& cell = grid[cycle][SlotChannel(slot)];
    if (cell != -1 && cell != slot) return false;
    cell = slot;
    return true;
  };
  for (uint32_t p = 0; p < 3; ++p) {
    int32_t cycle = kScalarSwizzleCycles[scalarOption][p];
    int32_t slot = rec->scalarSlot[p];
    // Constants hold the lowest cycles. With two of them, a register in the second position fails
    // under option 0, which reads it in cycle 1, but passes under option 1, which reads it in
    // cycle 2.
    if ((slot >= 0 || rec->scalarForwarded[p]) && cycle < rec->scalarConstCount) return false;
    if (slot >= 0 && !claim(cycle, slot)) return false;
  }
  for (uint32_t l = 0; l < 4; ++l) {
    for (uint32_t p = 0; p < 3; ++p) {
      int32_t slot = rec->vecSlot[l][p];
      if (slot < 0) continue;
      int32_t cycle = kVectorSwizzleCycles[vectorOptions[l]][p];
      if ((slot == kSlotParamX && cycle != 0) || (slot == kSlotParamOther && cycle != 1)) return false;
      if (!claim(cycle, slot)) return false;
    }
  }
  return true;
}

// Tries the combinations in a fixed order and keeps the first that fits, at most 4 * 6^4 = 5184.
// If `out` is given it needs room for five values: four vector options, then the scalar one.
bool AluGroupModel::FindBankSwizzle(const ReadSlotRecord* rec, int32_t* out) {
  bool scalarReads = false;
  for (uint32_t p = 0; p < 3; ++p) scalarReads |= rec->scalarSlot[p] >= 0 || rec->scalarForwarded[p];
  int32_t limit[4];
  for (uint32_t l = 0; l < 4; ++l) {
    bool any = rec->vecSlot[l][0] >= 0 || rec->vecSlot[l][1] >= 0 || rec->vecSlot[l][2] >= 0;
    // With no slot in the lane, its option changes nothing, so one try is enough. The same holds
    // for the scalar option when there are no register or forwarded reads.
    limit[l] = any ? 6 : 1;
  }
  int32_t v[4];
  for (int32_t t = 0; t < (scalarReads ? 4 : 1); ++t)
    for (v[0] = 0; v[0] < limit[0]; ++v[0])
      for (v[1] = 0; v[1] < limit[1]; ++v[1])
        for (v[2] = 0; v[2] < limit[2]; ++v[2])
          for (v[3] = 0; v[3] < limit[3]; ++v[3]) {
            if (!CheckBankSwizzle(t, rec, v)) continue;
            if (out) {
              for (uint32_t l = 0; l < 4; ++l) out[l] = v[l];
              out[4] = t;
            }
            return true;
          }
  return false;
}

// The shared zero counts as a literal here although the value 0 is otherwise inline, so it must be
// tested before the values are compared.
bool AluGroupModel::ScalarConstOperandNeedsLiteral(const IrInst* d, const IrInst* t, uint32_t c) {
  if (c > 3) return false;
  if (IsSharedZero(d)) return true;
  uint32_t v = 0;
  bool integerKind = false;
  if (LiteralValued(d, c, &v, &integerKind))
    return !IsInline(v, t, (t->DescHas(kFb3, 0x40) && integerKind) || IntegerModeByRow(t));
  if (d->OperandRegType(0) == kRtConstB && d->HasLiteralComponent(c))
    return !IsInline(Words(d).pairs[c].value, t, IntegerModeByRow(t));
  return false;
}

bool AluGroupModelHw::CheckIndexing(const IrInst* u) const {
  bool groupIndexed = SwizzleIsKind2Or1536(classWord);
  if (u->DescHas(kFb3, 0x80)) {
    if (groupIndexed) return false;
    if (hasIndexWriter && !target->AllowsTwoIndexWriters()) return false;
  }
  uint32_t op = u->Opcode();
  if ((u->DescHas(kFb5, 0x08) || (op >= 400 && op <= 402) || u->FindSourceOfType101() != 0) && groupIndexed) return false;
  uint32_t n = u->SourceCount();
  // Starts at 0 so that the destination's class is checked along with the sources.
  for (uint32_t i = 0; i <= n; ++i) {
    uint32_t w = u->OperandRegTypeClass(i);
    bool k = SwizzleIsKind2Or1536(w);
    // A class word of 0, in the operand or in the group, sets no restriction; two different
    // nonzero words cannot share a group.
    if (w != 0 && classWord != 0 && w != classWord) return false;
    if (k && (hasIndexWriter || hasQueueOp)) return false;
    if (k && i > 0 && indexSource) {
      const IrInst* a = u->SourceDef(i);
      // Two separate index definitions count as the same when their first source has the same
      // definition and the same swizzle.
      bool same = a == indexSource || (a && a->SourceDef(1) == indexSource->SourceDef(1) &&
                                       a->GetOperandSwizzle(1) == indexSource->GetOperandSwizzle(1));
      if (!same) return false;
    }
  }
  return true;
}

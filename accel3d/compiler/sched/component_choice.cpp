// Component choice and operation splits of the hardware ALU-group models: which values may take
// other components, the start lane and its commitment, and the partial products of dot products.
#include "alu_group_model.h"
#include "arena.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "list_scheduler.h"
#include "reg_table.h"
#include "sched_internal.h"
#include "sched_node.h"
#include "sched_types.h"
#include "virtual_reg.h"

namespace {

// Bit pattern of the float 1.0. The multiply-by-one test compares raw bits, so only this exact
// encoding counts.
constexpr uint32_t kOneBits = 0x3F800000u;

uint32_t WrittenCount(const IrInst* i) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < 4; ++c) n += i->DestWritesComponent(c);
  return n;
}

// Callers take the written components as one run that starts here and has WrittenCount members.
// The result is -1 when nothing is written, so check it before using it as an index or shift.
int32_t FirstWritten(const IrInst* i) {
  for (uint32_t c = 0; c < 4; ++c)
    if (i->DestWritesComponent(c)) return int32_t(c);
  return -1;
}

// Fixed, beyond its block, already holding a register, or never moved by its descriptor.
bool PinnedWrite(const IrInst* i) {
  return (i->flags[0] & (kIfFixedA | kIfFixedB | kIfBeyondBlock | kIfHasRegister)) || i->DescHas(kFb4, 0x04);
}

// In the destination selector 0 means written and 1 means left alone, the reverse of the bit mask
// passed in. Mask 0b0100 gives selectors 1, 1, 0, 1, a write of z alone.
void SetWrites(IrInst* i, uint32_t bits) {
  for (uint32_t c = 0; c < 4; ++c) i->ops[0].selector[c] = (bits >> c & 1u) ? 0 : 1;
}

// Swizzles pack one byte per position, lowest byte first. Bytes 0 to 3 name components; callers
// must treat larger values as naming none.
uint8_t SelectorByte(const IrInst* i, uint32_t s, uint32_t position) {
  return uint8_t(i->GetOperandSwizzle(s) >> (8 * position));
}

// The literal that source s of a type-56 definition holds at selector position p.
bool FpLiteral(const IrInst* i, uint32_t s, uint32_t p, uint32_t* value) {
  if (s > i->sourceCount) return false;
  const IrInst* d = i->SourceDef(s);
  if (!d) return false;
  uint8_t e = SelectorByte(i, s, p);
  // A byte above 3 names no component and would index past the four pairs.
  if (e > 3) return false;
  const LiteralPair& pair = reinterpret_cast<const LiteralWords*>(d->classData)->pairs[e];
  // A pool literal of float values is as good as a type-56 definition.
  if (d->OperandRegType(0) != kRtFp && !(d->IsLiteralDef() && pair.kind == kLitFloat)) return false;
  *value = pair.value;
  return true;
}

// Lane p of a four-lane dot product adds nothing only when a finite literal meets 0.0: a register
// value could be an infinity or NaN, whose product with zero is NaN.
bool DotLaneEmpty(const IrInst* i, uint32_t p) {
  // Lane p multiplies sources 2p+1 and 2p+2, both read at position p, so lane 3 uses sources 7 and
  // 8. The first mask drops the sign so that -0.0 counts as zero; the second finds the all-ones
  // exponent of infinities and NaNs. A zero is looked for only in the second source.
  uint32_t a = 0, b = 0;
  return FpLiteral(i, 2 * p + 2, p, &b) && (b & 0x7FFFFFFFu) == 0 && FpLiteral(i, 2 * p + 1, p, &a) &&
         (a & 0x7F800000u) != 0x7F800000u;
}

bool DotLaneTimesOne(const IrInst* i, uint32_t p) {
  uint32_t b = 0;
  return FpLiteral(i, 2 * p + 2, p, &b) && b == kOneBits;
}

// Lanes of a four-lane dot product that still multiply (trailing empty lanes dropped).
uint32_t DotLanes(const IrInst* i) {
  // An empty lane below a working one still counts: if lanes 0 and 2 multiply and lanes 1 and 3
  // are empty, the result is 3.
  uint32_t a = 4;
  while (a > 0 && DotLaneEmpty(i, a - 1)) --a;
  return a;
}

bool IsDot4Lane(uint32_t op) { return op == 268 || op == 269; }

bool IsStreamExportOf(const IrInst* s, CompileContext& c) {
  // The compile input's resource list is not read here: every stream-output export keeps its
  // components, which is never wrong.
  return s->DescHas(kFb1, 0x60) && s->spareBytes[1] == 0 && c.target && c.target->HasStreamOutput(c);
}

// A successor whose reads name fixed components.
bool KeepsComponents(const IrInst* s, CompileContext& c) {
  uint32_t op = s->Opcode();
  return op == 176 || op == 177 || op == 272 || s->DescHas(kFb5, 0x01) || IsStreamExportOf(s, c);
}

// Puts source `from` of i, read at selector position p, into operand `to` of w, replicated.
void CopyReplicated(IrInst* w, uint32_t to, const IrInst* i, uint32_t from, uint32_t p) {
  w->CopyOperandFrom(to, i, from);
  uint32_t b = SelectorByte(i, from, p);
  w->SetOperandSwizzle(to, b * 0x01010101u);
}

// d is i, or a later partial write whose older writes lead to i: a reader of d reads i's components.
bool ReachesThroughChain(const IrInst* d, const IrInst* i) {
  // The bound stops the walk after 64 definitions; a longer chain is reported as not reaching i,
  // so its reader would not be rewritten.
  for (uint32_t guard = 0; d && guard < 64; ++guard) {
    if (d == i) return true;
    d = d->TrailingSourceDef();
  }
  return false;
}

}  // namespace

// The first case needs neither uses nor an unpinned write. For the rest, a write of all four
// components has nowhere to move, so a splittable instruction qualifies only below four.
bool AluGroupModelHw::HasFreeComponents(const IrInst* i) const {
  if (i->DescHas(kFb2, 0x01) && i->OperandRegType(0) == kRtMfn) return true;
  if (!SchedHasUses(i) || !RegTypeIsAllocatable(i->OperandRegType(0)) || PinnedWrite(i) || WrittenCount(i) == 0)
    return false;
  if (IsComponentSplittable(i) && WrittenCount(i) < 4) return true;
  return IsHalfDouble(i);
}

// Looks outward from the node before asking about the instruction itself: a web that already uses
// all four components leaves no room, and one data reader with fixed components is enough to
// forbid a move.
bool AluGroupModelHw::MayChooseComponents(const SchedNode* node) const {
  if (const RegWeb* w = node->web)
    if (w->componentMask[0] && w->componentMask[1] && w->componentMask[2] && w->componentMask[3]) return false;
  for (uint32_t e = 0; e < node->outCount(); ++e) {
    const SchedEdge* edge = node->outEdges()[e];
    if (edge->kind == kEdgeData && KeepsComponents(edge->to->inst, *context)) return false;
  }
  return HasFreeComponents(node->inst);
}

// Only clears entries of mask, so the caller must fill it first and may combine it with limits of
// its own.
void AluGroupModelHw::ComponentAvailability(const SchedNode* node, uint8_t* mask) const {
  for (uint32_t e = 0; e < node->outCount(); ++e) {
    const SchedEdge* edge = node->outEdges()[e];
    const IrInst* s = edge->to->inst;
    if (edge->kind != kEdgeData || !IsDot4Lane(s->Opcode())) continue;
    // A four-lane dot product reads each register component at most twice per group.
    uint32_t named[5] = {};
    // Sources come in pairs per lane, so source j is read at position (j - 1) / 2: sources 1 and 2
    // at position 0, 7 and 8 at position 3. If sources 1, 3 and 5 all name x, its count is 3 and x
    // is closed to this node.
    for (uint32_t j = 1; j <= s->sourceCount && j <= 8; ++j) {
      const IrInst* d = s->SourceDef(j);
      int32_t type = d ? d->OperandRegType(0) : s->OperandRegType(j);
      if (type >= 0 && type < kRegTypeCount && RegTypeFlagBit7(type)) continue;
      uint8_t b = SelectorByte(s, j, (j - 1) / 2);
      if (b < 4) ++named[b];
    }
    for (uint32_t c = 0; c < 4; ++c)
      if (named[c] > 2) mask[c] = 0;
  }
}

// Returns the first component the write should have, or -1 if it does not fit. The caller still
// has to pass the result to CommitComponents, since nothing but the scalar-lane flag is changed on
// the instruction here.
int32_t AluGroupModelHw::ChooseStartLane(IrInst* inst, const uint8_t* mask) {
  const int32_t n = int32_t(WrittenCount(inst));
  const int32_t f = FirstWritten(inst);
  if (n == 0 || f < 0) return -1;
  auto lanesFree = [&](int32_t s) {
    if (s + n > 4) return false;
    for (int32_t l = s; l < s + n; ++l)
      if (lane[l]) return false;
    return true;
  };
  int32_t start = -1;
  // The instruction's present lanes are tried first and without consulting mask, because staying
  // put claims no new component.
  if (lanesFree(f)) {
    start = f;
  } else {
    // Stepping by n keeps pairs aligned: a two-component write may start at x or z, never at y.
    // Here mask matters, since the value would move to components that others may hold.
    for (int32_t s = 0; s + n <= 4 && start < 0; s += n) {
      bool allowed = lanesFree(s);
      for (int32_t l = s; l < s + n && allowed; ++l) allowed = mask[l] != 0;
      if (allowed) start = s;
    }
  }
  if (start >= 0 && CheckIndexing(inst) && TrialInLanes(inst, ((1u << n) - 1) << start)) {
    inst->flags[0] &= ~kIfScalarLane;
    return start;
  }
  // The scalar lane can write any component, so f is returned rather than the lane number.
  // CommitComponents then sees an unchanged start and leaves the readers as they are.
  if (!lane[kLaneT] && CanUseScalarLane(inst) && TrialInLanes(inst, 1u << kLaneT)) {
    inst->flags[0] |= kIfScalarLane;
    return f;
  }
  return -1;
}

// Moves the written run from f to s and carries the change through everything that names the old
// components: edge masks, remaining use counts, readers' swizzles, the node's own sources, its web
// and the per-component totals. An unchanged or out-of-range start returns before anything is
// touched.
void AluGroupModelHw::CommitComponents(SchedNode* node, int32_t s) {
  IrInst* i = node->inst;
  const int32_t n = int32_t(WrittenCount(i));
  const int32_t f = FirstWritten(i);
  if (f < 0 || s == f || s < 0 || s + n > 4) return;
  // Shifts components inside the run and leaves others alone. With f = 0, n = 2 and s = 2, x
  // becomes z and y becomes w, so a reader's selector byte 1 turns into 3.
  auto moved = [&](uint32_t c) { return int32_t(c) >= f && int32_t(c) < f + n ? uint32_t(int32_t(c) - f + s) : c; };
  // Each reading source is rewritten once, however many edges name it: the old and new ranges
  // may overlap, so a second rewrite would move a byte twice.
  GrowArray* done = GrowArray::Create(context->PassArena(), 8);
  // The done array holds pairs of user and source number, hence the step of two in its search.
  auto rewrite = [&](IrInst* user, uint32_t k) {
    for (uint32_t d = 0; d + 1 < done->size; d += 2)
      if (done->data[d] == uintptr_t(user) && done->data[d + 1] == k) return;
    done->Append(uintptr_t(user));
    done->Append(k);
    uint32_t sel = user->GetOperandSwizzle(k);
    for (uint32_t p = 0; p < 4; ++p) {
      uint32_t b = sel >> (8 * p) & 0xFFu;
      if (int32_t(b) >= f && int32_t(b) < f + n) sel = (sel & ~(0xFFu << (8 * p))) | (moved(b) << (8 * p));
    }
    user->SetOperandSwizzle(k, sel);
  };
  // The counts are rebuilt from the edges instead of shifted, and only readers not yet placed are
  // counted.
  for (int32_t& u : node->usesLeft) u = 0;
  for (uint32_t e = 0; e < node->out.count; ++e) {
    SchedEdge* edge = node->out.data[e];
    if (edge->kind != kEdgeData) continue;
    // The new mask is gathered apart from the old one, as writing in place could overwrite an
    // entry before it is read when the ranges overlap.
    uint8_t m[4] = {};
    for (uint32_t c = 0; c < 4; ++c)
      if (edge->mask[c]) m[moved(c)] = 1;
    for (uint32_t c = 0; c < 4; ++c) {
      edge->mask[c] = m[c];
      if (m[c] && edge->to->cycle < 0) ++node->usesLeft[c];
    }
    IrInst* user = edge->to->inst;
    uint32_t k = uint32_t(edge->operand);
    if (k == 0 || k > user->sourceCount) continue;
    if (edge->subOperand == 0) {
      if (ReachesThroughChain(user->SourceDef(k), i)) rewrite(user, k);
      continue;
    }
    // Read through a pass-through definition: its own source names the value.
    IrInst* through = user->SourceDef(k);
    uint32_t b = uint32_t(edge->subOperand);
    if (through && b <= through->sourceCount && ReachesThroughChain(through->SourceDef(b), i)) rewrite(through, b);
  }
  SchedFreeArray(done);
  uint32_t bits = ((1u << n) - 1) << s;
  SetWrites(i, bits);
  for (uint32_t c = 0; c < 4; ++c) node->fixedComponent[c] = (bits >> c) & 1u;
  // For this class the source selectors are positional, so they must shift along with the writes.
  // Moving a write from x to z takes the selector byte at position 0 to position 2; the unwritten
  // positions get 4, which names no component. The trailing source is skipped because it stands
  // for the older writes, not for an input of this one.
  if (i->desc && i->desc->InstrClass(i, *context) == 0) {
    for (uint32_t k = 1; k <= i->sourceCount; ++k) {
      if (i->TestFlag(kInstTrailingSource) && k == i->sourceCount) continue;
      uint32_t old = i->GetOperandSwizzle(k), sel = 0x04040404u;
      for (int32_t l = 0; l < n; ++l) {
        uint32_t b = old >> (8 * (f + l)) & 0xFFu;
        sel = (sel & ~(0xFFu << (8 * (s + l)))) | (b << (8 * (s + l)));
      }
      i->SetOperandSwizzle(k, sel);
    }
  }
  for (int32_t l = 0; l < n; ++l) {
    if (RegWeb* w = node->web) {
      if (--w->writerCount[f + l] <= 0) {
        w->writerCount[f + l] = 0;
        w->componentMask[f + l] = 0;
      }
      w->writerCount[s + l] = 1;
      w->componentMask[s + l] = 1;
    }
    // Keeps the per-component totals in step with the move, so the node must already be counted
    // under its old components.
    --componentReady[f + l];
    ++componentReady[s + l];
  }
}

// Returns the node that was placed, which may be a new one holding a single component peeled from
// the argument. In that case the original node still waits with its remaining components. A null
// result means nothing was placed.
SchedNode* AluGroupModelHw::PlaceChoosingComponents(SchedNode* node, ListScheduler* scheduler, int32_t) {
  IrInst* i = node->inst;
  if (!scheduler || !CheckIndexing(i)) return nullptr;
  uint8_t mask[4] = {1, 1, 1, 1};
  if (RegWeb* w = node->web) {
    // Components the web already uses are closed, and so are those where its register is occupied
    // by a value with reads outstanding. Without a web, the node's own fixed components are closed
    // as move targets.
    for (uint32_t c = 0; c < 4; ++c) mask[c] = w->componentMask[c] ? 0 : 1;
    if (w->reg >= 0 && w->reg < scheduler->occupantCount)
      for (uint32_t c = 0; c < 4; ++c) {
        const SchedNode* o = scheduler->occupant[c] ? scheduler->occupant[c][w->reg] : nullptr;
        if (o && o->usesLeft[c] > 0) mask[c] = 0;
      }
  } else {
    for (uint32_t c = 0; c < 4; ++c) mask[c] = node->fixedComponent[c] ? 0 : 1;
  }
  ComponentAvailability(node, mask);
  // A single component or a half double cannot be divided further, so it is placed whole or not at
  // all.
  if (WrittenCount(i) < 2 || IsHalfDouble(i)) {
    int32_t s = ChooseStartLane(i, mask);
    if (s < 0) return nullptr;
    CommitComponents(node, s);
    return node;
  }
  const uint32_t written = SchedWriteBits(i);
  bool lanesFree = true;
  for (uint32_t l = 0; l < 4; ++l)
    if ((written >> l & 1u) && lane[l]) lanesFree = false;
  if (lanesFree && TrialInLanes(i, written)) {
    i->flags[0] &= ~kIfScalarLane;
    return node;
  }
  // Such a write is not divided: if it did not fit whole, it is refused before a clone is made.
  for (uint32_t k = 1; k <= i->sourceCount; ++k)
    if (const IrInst* d = i->SourceDef(k))
      if (d->IsDestKcAlOrCk()) return nullptr;
  // Peel one component, w first, into a clone of its own.
  IrInst* clone = nullptr;
  // Each failed attempt is overwritten from the original, so changes made for one component do not
  // leak into the next. For a write of xyz, z is tried first, then y, then x.
  for (int32_t k = 3; k >= 0; --k) {
    if (!(written >> k & 1u)) continue;
    if (!clone) clone = IrInst::Clone(i, *context, false);
    else clone->CopyFrom(*i);
    clone->uses = nullptr;
    clone->flags[0] &= ~(kIfJoinsNext | kIfClauseStart);
    clone->SetFlag(kInstLinked);
    SetWrites(clone, 1u << k);
    if (clone->TestFlag(kInstTrailingSource)) {
      // The clone starts no partial-write chain of its own: the move sets its tie.
      clone->ClearFlag(kInstTrailingSource);
      --clone->sourceCount;
    }
    clone->ClearUnwrittenSourceSelects();
    int32_t s = ChooseStartLane(clone, mask);
    if (s < 0) continue;
    // The new node inherits the scheduling priorities. The original is untracked while it loses
    // the component, so that it is tracked again in its reduced form. CommitComponents comes last
    // because it works from the out edges of x.
    SchedNode* x = scheduler->NewNode(clone, node, node->earliest);
    x->topDepth = node->topDepth;
    x->critical = node->critical;
    scheduler->Untrack(node);
    scheduler->MoveComponent(node, x, uint32_t(k));
    scheduler->Retrack(node);
    CommitComponents(x, s);
    return x;
  }
  if (clone) ArenaDelete(clone);
  return nullptr;
}

// Unlike ChooseStartLane, this tests one given start and does not fall back to the scalar lane. A
// node in a web, or one whose components are not free, is accepted only if it already starts at l.
bool AluGroupModelHw::PlaceInLane(SchedNode* node, uint32_t l) {
  IrInst* i = node->inst;
  if (l >= 4) return false;
  if ((node->web || !MayChooseComponents(node)) && FirstWritten(i) != int32_t(l)) return false;
  if (!CheckIndexing(i)) return false;
  uint8_t mask[4] = {1, 1, 1, 1};
  ComponentAvailability(node, mask);
  const uint32_t n = WrittenCount(i);
  if (!mask[l] || n == 0 || l + n > 4) return false;
  for (uint32_t k = l; k < l + n; ++k)
    if (lane[k]) return false;
  if (!TrialInLanes(i, ((1u << n) - 1) << l)) return false;
  i->flags[0] &= ~kIfScalarLane;
  CommitComponents(node, int32_t(l));
  return true;
}

namespace {
bool IsMul(uint32_t op) { return op == 18 || op == 183; }
bool IsMad(uint32_t op) { return op == 19 || op == 262; }

// Whether user reads def in a way the same-group chain carries: an add through any source, a
// multiply-add through its addend, a multiply from a multiply; the reading sources unmodified.
bool ChainsOnto(const IrInst* def, const IrInst* user) {
  const uint32_t op = user->Opcode();
  if (IsMad(op) && (user->sourceCount < 3 || user->SourceDef(3) != def)) return false;
  if (IsMul(op) && !IsMul(def->Opcode())) return false;
  if (op != 17 && !IsMad(op) && !IsMul(op)) return false;
  for (uint32_t k = 1; k <= user->sourceCount; ++k)
    if (user->SourceDef(k) == def && user->SourceHasModifier(k)) return false;
  return true;
}

// The one component written, or -1.
int32_t OnlyComponent(const IrInst* i) {
  return WrittenCount(i) == 1 ? FirstWritten(i) : -1;
}
}  // namespace

// The start a same-group chain asks for, or -1: as its definition, the lane that feeds the chosen
// reader (z feeds x, w feeds y); as its user, the lane its definition feeds.
int32_t AluGroupModelHw::ChainStart(SchedNode* node, uint32_t n, uint32_t limit, int32_t* best) const {
  const IrInst* i = node->inst;
  CompileContext& c = *context;
  // The role as definition takes precedence. Once a suitable reader is found, a start that does
  // not fit yields -1 at once and the role as user is not tried.
  if (i->DescHas(kFb6, 0x80) && !i->HasOutputModifier()) {
    const SchedNode* chosen = nullptr;
    int32_t lane = -1;
    for (uint32_t e = 0; e < node->out.count; ++e) {
      const SchedEdge* edge = node->out.data[e];
      if (edge->kind != kEdgeData) continue;
      const IrInst* u = edge->to->inst;
      const int32_t k = OnlyComponent(u);
      if (!u->DescHas(kFb7, 0x01) || (k != 0 && k != 1) || !ChainsOnto(i, u)) continue;
      // Among several suitable readers the one with the greatest height wins, and a tie keeps the
      // first. If it writes y, the lane is 1 + 2 = 3, which a single component can use under limit
      // 4 but not under limit 3.
      if (chosen && edge->to->height <= chosen->height) continue;
      chosen = edge->to;
      lane = k + 2;
    }
    // A pair cannot start at w, nor anything beyond the lane class's limit.
    if (chosen) return uint32_t(lane) + n <= limit ? lane : -1;
  }
  if (WrittenCount(i) != 1 || !i->DescHas(kFb7, 0x01)) return -1;
  int32_t start = -1;
  for (uint32_t e = 0; e < node->in.count; ++e) {
    const SchedEdge* edge = node->in.data[e];
    if (edge->kind != kEdgeData) continue;
    const IrInst* p = edge->from->inst;
    if (!p->DescHas(kFb6, 0x80) || p->HasOutputModifier() || !ChainsOnto(p, i)) continue;
    const int32_t k = OnlyComponent(p);
    // This definition's component is taken as it stands, so z asks for x and w asks for y. For
    // other definitions either x or y will do, and the one with the lower total is chosen, x on a
    // tie.
    if (p->IsAllocatableDef() && p->TestFlag(kInstTrailingSource) && !(p->flags[0] & (kIfBeyondBlock | kIfHasRegister | kIfFixedA)) &&
        c.OptionOn(48)) {
      if (k == 2 || k == 3) start = k - 2;
    } else if (k >= 0) {
      for (int32_t s = 0; s <= 1; ++s) {
        const int32_t sum = componentReady[s];
        if (sum < *best) {
          *best = sum;
          start = s;
        }
      }
    }
  }
  return start;
}

// Spreads single components and half-double pairs over the four components ahead of placement, by
// giving each node the start with the lowest total so far. Nodes in a web, or with a reader that
// fixes components, are left alone.
void AluGroupModelHw::PrepareNode(SchedNode* node) {
  IrInst* i = node->inst;
  CompileContext& c = *context;
  if (!i->DescHas(kFb0, 0x80) || !SchedHasUses(i) || !RegTypeIsAllocatable(i->OperandRegType(0)) || PinnedWrite(i))
    return;
  if (i->TestFlag(kInstTrailingSource) && !(c.OptionOn(48) && c.OptionOn(47))) return;
  const uint32_t n = WrittenCount(i);
  const bool half = IsHalfDouble(i);
  if (n == 0 || node->web || (!half && c.OpIsDoubleFamily(i->Opcode())) || n > (half ? 2u : 1u)) return;
  for (uint32_t e = 0; e < node->out.count; ++e) {
    const SchedEdge* edge = node->out.data[e];
    if (edge->kind != kEdgeData) continue;
    if (KeepsComponents(edge->to->inst, c) || IsDot4Lane(edge->to->inst->Opcode())) return;
  }
  // With limit 3 a single component may take x, y or z, and a pair only xy, since a pair from z
  // would end at 4.
  const uint32_t limit = LaneClass(i) == 7 ? 3 : 4;
  int32_t start = -1, best = 0x7FFFFFFF;
  if (c.OptionOn(97)) start = ChainStart(node, n, limit, &best);
  const bool chained = start >= 0;
  // The strict comparison favours the lower start. With totals 2, 1, 1, 3 a single component goes
  // to y; a pair compares 2 + 1 with 1 + 3 and goes to x.
  for (uint32_t s = 0; !chained && s + n <= limit; s += n) {
    int32_t sum = 0;
    for (uint32_t k = s; k < s + n; ++k) sum += componentReady[k];
    if (sum < best) {
      best = sum;
      start = int32_t(s);
    }
  }
  if (start < 0) return;
  // Counts the node under its present components first, since CommitComponents transfers these
  // counts to the new ones. If the start does not change, that call returns early and the counts
  // are already right.
  for (uint32_t k = 0; k < 4; ++k)
    if (i->DestWritesComponent(k)) ++componentReady[k];
  CommitComponents(node, start);
}

// Folds the second move into the head by changing the head's opcode and adding a source. The
// second instruction itself is not modified, so on success the caller has to retire it.
bool AluGroupModelHw::TryMergeMove(SchedNode* headNode, SchedNode* node) {
  IrInst* head = headNode->inst;
  const IrInst* i = node->inst;
  if (head->Opcode() != 371 || i->Opcode() != 371 || head->sourceCount < 1 || head->sourceCount > 2 ||
      i->sourceCount < 1 || !i->Operand(1))
    return false;
  if (clauseSlots + pendingReads + 8 > 128) return false;
  // The added source goes in at position 2 and an existing second source moves to 3. That operand
  // is copied by value beforehand because its place is overwritten, and the copy also serves the
  // rollback.
  const uint32_t had = head->sourceCount;
  const IrOperand second = had == 2 ? *head->Operand(2) : IrOperand{};
  head->SetOpcode(373);
  *head->EnsureOperand(2) = *i->Operand(1);
  if (had == 2) *head->EnsureOperand(3) = second;
  head->sourceCount = had + 1;
  // The read check may change this state, so a failure has to restore it together with the opcode,
  // operands and source count.
  const OperandReadState saved = reads;
  if (TryOperandReads(head, false)) {
    head->ops[0].selector[1] = 0;
    headNode->fixedComponent[1] = 1;
    ++pendingReads;
    return true;
  }
  reads = saved;
  head->SetOpcode(371);
  if (had == 2) *head->Operand(2) = second;
  head->ClearOperand(had + 1);
  head->sourceCount = had;
  return false;
}

// For a split it allows, the result equals the highest part index that SplitInstruction starts
// from, so the two switches must change together. Zero or less means there is nothing to split
// off.
int32_t AluGroupModelHw::SplitWidth(const IrInst* i) const {
  if ((i->sourceCount >= 1 && i->SourceAbs(1)) || (i->sourceCount >= 2 && i->SourceAbs(2))) return 0;
  const uint32_t op = i->Opcode();
  // The check looks at opcode 262 because that is what a part of 269 becomes when its last lane
  // multiplies by one.
  if (op == 269 && i->outputScale != 0) {
    const OpcodeHwRow* row = target->HwRow(262);
    if (row && (row->flags & 0x800)) return 0;
  }
  switch (op) {
    case 27:
    case 158: return 2;
    case 28: return 3;
    case 29: return i->sourceCount >= 3 && !i->SourceNeg(3) ? 1 : 0;
    case 268:
    case 269: {
      if (i->sourceCount < 8) return 0;
      uint32_t a = DotLanes(i);
      if (a == 0) return 0;
      return DotLaneTimesOne(i, a - 1) ? int32_t(a) - 2 : int32_t(a) - 1;
    }
    default: return 0;
  }
}

// Builds one partial product that fits the current group and reports which product and which
// component it took. The outputs are written only on success, and inst is left as it was, so
// removing the product from it is up to the caller.
IrInst* AluGroupModelHw::SplitInstruction(IrInst* inst, int32_t* part, int32_t* component) {
  const uint32_t op = inst->Opcode();
  uint32_t partOp = 0;
  int32_t top = -1;
  uint32_t addend = 0, addendPosition = 0;  // the multiply-add part's third source
  bool onlyTop = false;
  switch (op) {
    case 27:
    case 28:
      if (inst->sourceCount < 2) return nullptr;
      partOp = 18;
      top = op == 27 ? 2 : 3;
      break;
    case 29:
    case 158:
      if (inst->sourceCount < 3) return nullptr;
      partOp = 19;
      top = op == 29 ? 1 : 2;
      addend = 3;
      addendPosition = op == 158 ? 3 : 2;
      break;
    case 268:
    case 269: {
      if (inst->sourceCount < 8) return nullptr;
      uint32_t a = DotLanes(inst), b = a;
      // A last lane that multiplies by 1.0 needs no multiply: its first source becomes the addend
      // of the part below. With four lanes and source 8 equal to 1.0, the addend is source 7 at
      // position 3 and the highest product left is lane 2.
      if (a > 0 && DotLaneTimesOne(inst, a - 1)) {
        partOp = op == 269 ? 262 : 19;
        addend = 2 * (a - 1) + 1;
        addendPosition = a - 1;
        b = a - 1;
      } else {
        partOp = op == 269 ? 183 : 18;
      }
      top = int32_t(b) - 1;
      onlyTop = op == 269;
      break;
    }
    default: return nullptr;
  }
  if (top < 0) return nullptr;
  const bool dot4 = IsDot4Lane(op);
  IrInst* w = IrInst::Create(partOp, *context);
  w->ClearFlags();
  w->SetFlag(kInstLinked);
  w->defFlag = 1;
  w->sourceCount = addend ? 3 : 2;
  SchedGiveFreshNumber(*context, w);
  w->ops[0].type = 0;
  // One instruction is reused for every trial, with components in the outer loop, so all permitted
  // products are tried in x before y is considered. For 269 only the highest product is tried in
  // each component.
  for (uint32_t c = 0; c < 4; ++c) {
    SetWrites(w, 1u << c);
    for (int32_t k = top; k >= 0; --k) {
      // A four-lane dot product has its own source pair per lane, so k = 2 reads sources 5 and 6.
      // The other opcodes read sources 1 and 2 at position k.
      const uint32_t s1 = dot4 ? 2 * uint32_t(k) + 1 : 1, s2 = s1 + 1;
      CopyReplicated(w, 1, inst, s1, uint32_t(k));
      CopyReplicated(w, 2, inst, s2, uint32_t(k));
      if (addend) CopyReplicated(w, 3, inst, addend, addendPosition);
      // Cleared before each trial so that a scalar-lane choice from an earlier one cannot carry
      // over.
      w->flags[0] &= ~kIfScalarLane;
      if (Fits(w)) {
        *part = k;
        *component = int32_t(c);
        return w;
      }
      if (onlyTop) break;
    }
  }
  ArenaDelete(w);
  return nullptr;
}

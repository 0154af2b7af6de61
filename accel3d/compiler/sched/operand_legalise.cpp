// Operand legalisation before scheduling: register copies for operands an ALU group cannot read in
// the combination asked for, dot products in their four-lane form, and component splits. Every
// copy is an ordinary move the scheduler and the allocator treat like any other instruction.
#include <cstring>

#include "alu_group_model.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "sched_types.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"
#include "walk_bound.h"

namespace {

constexpr uint32_t kNegZero = 0x80000000u, kPlusOne = 0x3F800000u;

int32_t SourceTypeOf(const IrInst* u, uint32_t s) {
  const IrInst* d = u->SourceDef(s);
  return d ? d->OperandRegType(0) : u->OperandRegType(s);
}
bool ConstantLikeSource(const IrInst* u, uint32_t s) {
  int32_t t = SourceTypeOf(u, s);
  return t >= 0 && t < kRegTypeCount && RegTypeFlagBit7(t);
}
bool SourceWritesLoopCounter(const IrInst* u, uint32_t s) {
  const IrInst* d = u->SourceDef(s);
  return d && d->IsDestLoopCounterType();
}
bool IsAlu(const IrInst* i) { return i->DescHas(kFb0, 0x80); }
bool IsNonAlu(const IrInst* i) { return i->DescHas(kFb0, 0x20); }
uint32_t ClassWordOf(int32_t type) { return RegTypeClassWord(type); }
uint32_t SourceClassWord(const IrInst* u, uint32_t s) { return ClassWordOf(SourceTypeOf(u, s)); }
uint32_t WrittenCount(const IrInst* i) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < 4; ++c) n += i->DestWritesComponent(c);
  return n;
}
// Components read by a selector, as bits x=1 .. w=8.
uint32_t ReadBits(uint32_t sel) {
  uint32_t m = 0;
  for (uint32_t p = 0; p < 4; ++p) {
    uint32_t e = (sel >> (8 * p)) & 0xFF;
    if (e < 4) m |= 1u << e;
  }
  return m;
}
uint32_t WriteMaskOfBits(uint32_t bits) {
  uint8_t b[4];
  for (uint32_t c = 0; c < 4; ++c) b[c] = (bits >> c & 1) ? 0 : 1;
  return MakeSelector(b[0], b[1], b[2], b[3]);
}
uint32_t IdentityOfBits(uint32_t bits) {
  uint8_t b[4];
  for (uint32_t c = 0; c < 4; ++c) b[c] = (bits >> c & 1) ? uint8_t(c) : 4;
  return MakeSelector(b[0], b[1], b[2], b[3]);
}
uint32_t SelByte(uint32_t sel, uint32_t p) { return (sel >> (8 * p)) & 0xFF; }
uint32_t WithByte(uint32_t sel, uint32_t p, uint32_t v) { return (sel & ~(0xFFu << (8 * p))) | (v & 0xFF) << (8 * p); }

bool KeepUses(const IrInst* i) {
  const ShaderGraph* g = i->context ? i->context->graph : nullptr;
  return g && g->KeepsUseLists();
}

// Source s of u reads d with the given selector and modifiers, keeping use counts.
void Bind(IrInst* u, uint32_t s, IrInst* d, uint32_t sel, uint32_t modifiers) {
  u->SetSourceDef(s, d, KeepUses(u));
  IrOperand* op = u->Operand(s);
  op->reg = nullptr;
  op->number = d->ops[0].number;
  op->type = d->OperandRegType(0);
  op->modifiers = modifiers;
  op->SetSelector(sel);
}

// A non-ALU instruction's copies go before the whole run of non-ALU instructions it ends.
IrInst* CopyPosition(IrInst* inst) {
  if (!IsNonAlu(inst)) return inst;
  IrInst* at = inst;
  for (IrListNode* p = inst->prev; p && p->prev; p = p->prev) {
    auto* q = static_cast<IrInst*>(p);
    if (q == inst->block->startMarker || !IsNonAlu(q)) break;
    at = q;
  }
  return at;
}

bool SameCopy(const IrInst* a, const IrInst* b) {
  if (a->Opcode() != b->Opcode() || a->sourceCount != 1 || !a->TestFlag(kInstLinked)) return false;
  return a->SourceDef(1) == b->SourceDef(1) && a->GetOperandSwizzle(1) == b->GetOperandSwizzle(1) &&
         a->Operand(1)->modifiers == b->Operand(1)->modifiers && a->DestMask() == b->DestMask() &&
         a->clamp == 0 && a->outputScale == 0;
}

// An identical copy standing before inst in its block.
IrInst* EarlierCopy(IrInst* inst, const IrInst* probe) {
  if (!inst->block) return nullptr;
  for (IrListNode* p = inst->prev; p && p->prev; p = p->prev) {
    auto* q = static_cast<IrInst*>(p);
    if (q == inst->block->startMarker) break;
    if (SameCopy(q, probe)) return q;
  }
  return nullptr;
}

// A new graph-form value, numbered by its own id, whose one operand reads `source`'s value.
IrInst* NewReaderOf(uint32_t opcode, IrInst* source, CompileContext& c) {
  IrInst* r = IrInst::Create(opcode, c);
  r->ClearFlags();
  r->SetOperandNumberType(0, int32_t(r->id), 0);
  r->defFlag = 1;
  r->sourceCount = 1;
  r->EnsureOperand(1);
  r->SetSourceDefRaw(1, source);
  r->SetOperandNumberType(1, source->ops[0].number, source->OperandRegType(0));
  return r;
}

}  // namespace

// Definition d of u's source s stands directly before u afterwards: moved there when u is its
// only reader in the same block (a clone would leave the original unread), else cloned there.
static IrInst* ReadBeforeUser(IrInst* u, uint32_t s, IrInst* d) {
  if (d->block == u->block && d->uses && d->uses->size == 1 && reinterpret_cast<IrInst*>(d->uses->data[0]) == u) {
    d->UnlinkFromBlock();
    u->block->InsertInstrBefore(u, d);
    d->SetFlag(kInstLinked);
    return d;
  }
  IrInst* clone = IrInst::Clone(d, *u->context, false);
  u->block->InsertInstrBefore(u, clone);
  clone->SetFlag(kInstLinked);
  clone->AddToSourceUseLists();
  const IrOperand* op = u->Operand(s);
  Bind(u, s, clone, op->Selector(), op->modifiers);
  return clone;
}

// The copy reads source i's definition at the components source i uses; with moveSelector the
// copy takes the selector itself and inst reads it through the identity.
static IrInst* CopySource(AluGroupModel* m, IrInst* inst, uint32_t i, bool moveSelector) {
  CompileContext& c = *m->context;
  IrInst* d = inst->SourceDef(i);
  IrOperand* op = inst->Operand(i);
  if (!d || !op || !inst->block) return nullptr;
  const uint32_t sel = op->Selector();
  const ChipInfo* t = c.target;
  const bool dbl = t && t->opcodeHwTable && t->opcodeHwTable[inst->Opcode()].unitClass == 10;
  IrInst* copy = NewReaderOf(dbl ? 431 : 48, d, c);
  copy->Operand(1)->modifiers = op->modifiers & (kModNegate | kModAbsolute);
  uint32_t userSel = sel;
  if (moveSelector) {
    uint32_t positions = 0;
    for (uint32_t p = 0; p < 4; ++p) positions |= uint32_t(SelByte(sel, p) < 4) << p;
    uint32_t moved = sel;
    for (uint32_t p = 0; p < 4; ++p)
      if (!(positions >> p & 1)) moved = WithByte(moved, p, 4);
    copy->SetOperandSwizzle(1, moved);
    copy->ops[0].SetSelector(WriteMaskOfBits(positions));
    userSel = IdentityOfBits(positions);
  } else if (inst->TestFlag(kInstTrailingSource) && i == inst->sourceCount) {
    // The trailing source supplies the components inst does not write; inst reads it as before.
    uint32_t passed = 0;
    for (uint32_t c = 0; c < 4; ++c) passed |= uint32_t(!inst->DestWritesComponent(c)) << c;
    copy->SetOperandSwizzle(1, IdentityOfBits(passed));
    copy->ops[0].SetSelector(WriteMaskOfBits(passed));
  } else {
    uint32_t used = ReadBits(sel);
    if (dbl && used && !(used & 0x3)) {
      // A double's upper half moves to the lower half of the copy.
      copy->SetOperandSwizzle(1, MakeSelector(2, 3, 4, 4));
      copy->ops[0].SetSelector(WriteMaskOfBits(0x3));
      for (uint32_t p = 0; p < 4; ++p) {
        uint32_t e = SelByte(sel, p);
        if (e == 2 || e == 3) userSel = WithByte(userSel, p, e - 2);
      }
    } else {
      copy->SetOperandSwizzle(1, IdentityOfBits(used));
      copy->ops[0].SetSelector(WriteMaskOfBits(used));
    }
  }
  if (inst->TestFlag(kInstPinned)) copy->SetFlag(kInstPinned);
  IrInst* use = EarlierCopy(inst, copy);
  if (!use) {
    use = copy;
    if (c.graph) ++c.graph->copyCount;
    inst->block->InsertInstrBefore(CopyPosition(inst), copy);
    copy->SetFlag(kInstLinked);
    copy->AddToSourceUseLists();
  }
  Bind(inst, i, use, userSel, op->modifiers & ~(kModNegate | kModAbsolute));
  return use;
}

IrInst* AluGroupModel::InsertSourceCopy(IrInst* inst, uint32_t i) { return CopySource(this, inst, i, false); }

IrInst* AluGroupModel::InsertSourceCopyWithSwizzle(IrInst* inst, uint32_t i) { return CopySource(this, inst, i, true); }

IrInst* AluGroupModel::SplitByComponent(IrInst* inst, uint32_t n) {
  CompileContext& c = *context;
  const bool keep = KeepUses(inst);
  IrInst* first = nullptr;
  for (uint32_t comp = 0; comp < 4 && n > 1; ++comp) {
    if (!inst->DestWritesComponent(comp)) continue;
    IrInst* piece = IrInst::Clone(inst, c, false);
    piece->SetOperandNumberType(0, int32_t(piece->id), inst->OperandRegType(0));
    piece->ops[0].SetSelector(WriteMaskOfBits(1u << comp));
    // A piece reads only the position it writes, so that its reads count as one lane's.
    piece->ClearUnwrittenSourceSelects();
    inst->block->InsertInstrBefore(inst, piece);
    piece->SetFlag(kInstLinked);
    piece->AddToSourceUseLists();
    // inst's trailing source (if any) now belongs to the piece; inst reads the piece there.
    if (inst->TrailingSourceDef()) inst->SetSourceDef(inst->sourceCount, nullptr, keep);
    inst->SetTrailingSource(piece, keep);
    inst->SetOperandNumberType(inst->sourceCount, piece->ops[0].number, piece->OperandRegType(0));
    inst->ops[0].selector[comp] = 1;
    if (!first) first = piece;
    --n;
  }
  if (first) inst->ClearUnwrittenSourceSelects();
  return first;
}

namespace {
struct Lane {
  IrInst* def = nullptr;
  uint32_t comp = 0;
  uint32_t modifiers = 0;
  uint32_t literal = 0;  // used when def is null
};

// The component source s of u selects at position k, looked through a component select.
Lane LaneSource(const IrInst* u, uint32_t s, uint32_t k, uint32_t forcedComp = 4) {
  Lane l;
  const IrOperand* op = u->Operand(s);
  l.def = u->SourceDef(s);
  // The addend of dp2add is read through its selector's lane-2 byte, as the emitter reads it.
  l.comp = SelByte(op->Selector(), forcedComp < 4 ? forcedComp : k);
  if (l.comp > 3) l.comp = k;
  l.modifiers = op->modifiers & (kModNegate | kModAbsolute);
  const IrInst* d = l.def;
  if (d && d->IsComponentSelect()) {
    for (uint32_t j = 1; j <= d->SourceCount(); ++j) {
      const IrOperand* in = d->Operand(j);
      if (!in || SelByte(in->Selector(), l.comp) > 3) continue;
      if ((in->modifiers & (kModNegate | kModAbsolute)) == 0 && d->SourceDef(j)) {
        l.comp = SelByte(in->Selector(), l.comp);
        l.def = d->SourceDef(j);
      }
      break;
    }
  }
  return l;
}
}  // namespace

void AluGroupModel::ExpandDotProduct(IrInst* u) {
  const uint32_t op = u->Opcode();
  uint32_t lanes;
  bool addend = false;
  switch (op) {
    case 27: case 241: lanes = 3; break;
    case 28: case 240: lanes = 4; break;
    case 29: case 261: lanes = 2; addend = true; break;
    default: return;
  }
  ShaderGraph* g = context->graph;
  if (!g || !u->SourceDef(1) || !u->SourceDef(2) || (addend && !u->SourceDef(3))) return;
  const bool keep = KeepUses(u);
  Lane a[4], b[4];
  uint32_t k = 0;
  for (; k < lanes; ++k) {
    a[k] = LaneSource(u, 1, k);
    b[k] = LaneSource(u, 2, k);
  }
  if (addend) {
    a[k] = LaneSource(u, 3, k, 2);
    b[k].literal = kPlusOne;
    ++k;
  }
  for (; k < 4; ++k) {
    a[k].literal = kNegZero;
    b[k].literal = 0;
  }
  IrSourceInfo trailing{nullptr, kSelNoneRead};
  const bool hadTrailing = u->TrailingSourceDef() != nullptr;
  if (hadTrailing) u->GetLastSourceInfo(&trailing);
  for (uint32_t s = 1; s <= u->sourceCount; ++s) u->SetSourceDef(s, nullptr, keep);
  for (uint32_t s = 1; s <= u->sourceCount; ++s) u->ClearOperand(s);
  u->ClearFlag(kInstTrailingSource);
  u->SetOpcode(op == 240 || op == 241 || op == 261 ? 269 : 268);
  u->sourceCount = 8;
  const uint32_t floatKinds[4] = {kLitFloat, kLitFloat, kLitFloat, kLitFloat};
  for (uint32_t lane = 0; lane < 4; ++lane) {
    for (uint32_t side = 0; side < 2; ++side) {
      const Lane& l = side ? b[lane] : a[lane];
      const uint32_t s = 2 * lane + 1 + side;
      u->EnsureOperand(s);
      const uint32_t sel = WithByte(kSelNoneRead, lane, l.def ? l.comp : lane);
      if (l.def) {
        Bind(u, s, l.def, sel, l.modifiers);
      } else {
        u->SetOperandSwizzle(s, sel);
        const uint32_t v[4] = {l.literal, l.literal, l.literal, l.literal};
        // The pool answers the selector that finds the value in the literal it hands out.
        u->SetSourceLiteral(g, s, floatKinds, v);
        u->Operand(s)->modifiers = 0;
      }
    }
  }
  if (hadTrailing && trailing.def) {
    u->SetTrailingSource(trailing.def, keep);
    u->SetOperandNumberType(u->sourceCount, trailing.def->ops[0].number, trailing.def->OperandRegType(0));
  }
}

// The operation moves into a clone placed before u; u becomes a clamping move of the clone, so
// every reader keeps reading u, and u keeps its trailing source.
static void SplitOffClamp(IrInst* u) {
  CompileContext& c = *u->context;
  const bool keep = KeepUses(u);
  IrInst* op = IrInst::Clone(u, c, false);
  op->SetOperandNumberType(0, int32_t(op->id), u->OperandRegType(0));
  op->clamp = 0;
  if (op->TestFlag(kInstTrailingSource) && op->sourceCount) {
    op->SetSourceDefRaw(op->sourceCount, nullptr);
    op->ClearOperand(op->sourceCount);
    --op->sourceCount;
    op->ClearFlag(kInstTrailingSource);
  }
  u->block->InsertInstrBefore(u, op);
  op->SetFlag(kInstLinked);
  op->AddToSourceUseLists();
  IrSourceInfo trailing{nullptr, kSelNoneRead};
  const bool hadTrailing = u->TrailingSourceDef() != nullptr;
  if (hadTrailing) u->GetLastSourceInfo(&trailing);
  for (uint32_t s = 1; s <= u->sourceCount; ++s) u->SetSourceDef(s, nullptr, keep);
  for (uint32_t s = 1; s <= u->sourceCount; ++s) u->ClearOperand(s);
  u->ClearFlag(kInstTrailingSource);
  u->SetOpcode(48);
  u->sourceCount = 1;
  u->outputScale = 0;
  uint32_t written = 0;
  for (uint32_t k = 0; k < 4; ++k) written |= uint32_t(u->DestWritesComponent(k)) << k;
  Bind(u, 1, op, IdentityOfBits(written), 0);
  if (hadTrailing && trailing.def) {
    u->SetTrailingSource(trailing.def, keep);
    u->SetOperandNumberType(u->sourceCount, trailing.def->ops[0].number, trailing.def->OperandRegType(0));
  }
}

bool AluGroupModelHw::LegalizeInstruction(IrInst* u) {
  bool changed = false;
  auto copy = [&](uint32_t i) {
    if (InsertSourceCopy(u, i)) changed = true;
  };
  auto copyMoving = [&](uint32_t i) {
    if (InsertSourceCopyWithSwizzle(u, i)) changed = true;
  };
  uint32_t n = u->SourceCount();
  // 1-2: export-like and memory operations, loop-counter writes.
  if (n >= 1 && u->DescHas(kFb1, 0x60) && (ConstantLikeSource(u, 1) || SourceWritesLoopCounter(u, 1))) copy(1);
  // With the driver's flagB set, a whole-register export of an IR 179/180 value takes that value
  // through the identity: the selector moves into the definition. Only when u is its one reader,
  // since every reader would see the moved components.
  if (n >= 1 && u->DescHas(kFb1, 0x60)) {
    IrInst* d = u->SourceDef(1);
    const uint32_t sel = u->GetOperandSwizzle(1);
    if (d && (d->Opcode() == 179 || d->Opcode() == 180) && d->SourceCount() >= 1 && d->uses && d->uses->size == 1 &&
        ChipInfo::StateRecord(*context).flagB != 0 && WrittenCount(u) == 4 && !Swizzle::Compatible(sel, kSelIdentity)) {
      d->SetOperandSwizzle(1, Swizzle::Compose(d->GetOperandSwizzle(1), sel));
      d->ops[0].SetSelector(WriteMaskOfBits(0xF));
      u->SetOperandSwizzle(1, kSelIdentity);
      changed = true;
    }
  }
  if (n >= 1 && u->IsDestLoopCounterType() && SourceWritesLoopCounter(u, 1)) copy(1);
  // 3: register classes and constant-cache locks.
  if (!u->DescHas(kFb4, 0x02) && !u->DescHas(kFb2, 0x80)) {
    ConstLockSlot slots[4];
    uint32_t count = target->ConstantCacheSetCount();
    if (count > 4) count = 4;
    uint32_t classWord = ClassWordOf(u->OperandRegType(0));
    const IrInst* indexDef = nullptr;
    if ((classWord & 0xF) == 2) {
      for (uint32_t s = n + 1; s <= u->sourceCount && !indexDef; ++s)
        if (SourceWritesLoopCounter(u, s)) indexDef = u->SourceDef(s);
    }
    for (uint32_t i = 1; i <= n; ++i) {
      IrInst* d = u->SourceDef(i);
      if (d && d->OperandRegType(0) == kRtVli && ClassWordOf(kRtVli) == 1025) {
        target->InsertStreamCut(u, *context);
        d = u->SourceDef(i);
      }
      if (d && d->IsDestKcAlOrCk()) {
        if (u->PrevInst() != d) {
          d = ReadBeforeUser(u, i, d);
          changed = true;
        }
        if (!SimulateLock(d, count, slots)) copy(i);
      }
      const uint32_t w = SourceClassWord(u, i);
      if (w && classWord) {
        const IrInst* si = u->SourceDef(i);
        if (w != classWord) {
          copy(i);
        } else if (indexDef && si &&
                   !(si->SourceDef(1) == indexDef->SourceDef(1) &&
                     si->GetOperandSwizzle(1) == indexDef->GetOperandSwizzle(1))) {
          copy(i);
        }
      }
      if (SourceClassWord(u, i)) {
        classWord = SourceClassWord(u, i);
        indexDef = u->SourceDef(i);
      }
    }
    if (IrInst* t = u->TrailingSourceDef(); t && t->IsDestKcAlOrCk()) {
      // A trailing constant-cache value passes through a move of the components it supplies.
      IrInst* mov = NewReaderOf(48, t, *context);
      uint32_t supplied = 0;
      for (uint32_t c = 0; c < 4; ++c) supplied |= uint32_t(!u->DestWritesComponent(c)) << c;
      mov->SetOperandSwizzle(1, IdentityOfBits(supplied));
      mov->ops[0].SetSelector(WriteMaskOfBits(supplied));
      if (u->TestFlag(kInstPinned)) mov->SetFlag(kInstPinned);
      u->block->InsertInstrBefore(u, mov);
      mov->SetFlag(kInstLinked);
      mov->AddToSourceUseLists();
      Bind(u, u->sourceCount, mov, kSelNoneRead, 0);
      changed = true;
    }
  }
  // 4: a literal second source read at one component becomes that value replicated.
  if (n >= 2 && (u->DescHas(kFb3, 0x02) || u->DescHas(kFb3, 0x08))) {
    const uint32_t sel = u->GetOperandSwizzle(2);
    const bool plain = u->Opcode() == 274 ? Swizzle::IsReplicated(sel)
                                          : sel == kSelReplicateX || sel == MakeSelector(0, 4, 4, 4);
    IrInst* d = u->SourceDef(2);
    const int32_t e = Swizzle::FirstUsed(sel);
    if (!plain && d && ConstantLikeSource(u, 2) && d->IsLiteralDef() && e >= 0 && d->HasLiteralComponent(uint32_t(e))) {
      const LiteralWords& w = *reinterpret_cast<const LiteralWords*>(d->classData);
      const uint32_t v = w.pairs[e].value;
      if (v != w.pairs[0].value) {
        const uint32_t values[4] = {v, v, v, v};
        u->SetSourceLiteralInt(context->graph, 2, values);
      }
      u->SetOperandSwizzle(2, kSelReplicateX);
      changed = true;
    }
  }
  // 5: a store's value is read through the identity.
  if (u->Opcode() == 177 && n >= 1 && !Swizzle::Compatible(u->GetOperandSwizzle(1), kSelIdentity)) copyMoving(1);
  // 6: no source modifiers where the unit has none.
  if (u->DescHas(kFb5, 0x08) || u->DescHas(kFb6, 0x04))
    for (uint32_t i = 1; i <= n; ++i)
      if (u->SourceDef(i) && u->SourceHasModifier(i)) copy(i);
  // 7: three-source and non-ALU operand limits.
  if (n > 2 || IsNonAlu(u)) {
    for (uint32_t i = 1; i <= n; ++i) {
      if (!u->SourceDef(i)) continue;
      if (IsNonAlu(u)) {
        if (u->SourceHasModifier(i)) {
          copy(i);
        } else if (ConstantLikeSource(u, i)) {
          const IrInst* d = u->SourceDef(i);
          uint32_t x = 0;
          const bool smallLiteral = d->IsLiteralDef() && d->HasLiteralComponent(0) &&
                                    (x = reinterpret_cast<const LiteralWords*>(d->classData)->pairs[0].value) <= 8191;
          const bool exempt = i == 2 && (u->IsFlaggedNot274() || u->DescHas(kFb3, 0x08)) && smallLiteral;
          if (!exempt) copy(i);
        }
      } else if (u->SourceAbs(i)) {
        copy(i);
      }
    }
  }
  // 8: a non-ALU operation cannot clamp: a move behind it does, in its place.
  if (IsNonAlu(u) && u->clamp && u->block) {
    SplitOffClamp(u);
    n = u->SourceCount();
    changed = true;
  }
  // 9: indexed (SMB) first sources.
  if (n >= 1 && ((u->DescHas(kFb0, 0x08) && n > 0) || u->DescHas(kFb3, 0x04) || u->DescHas(kFb4, 0xB0) ||
                 u->DescHas(kFb6, 0x04) || u->DescHas(kFb5, 0x02)) &&
      u->SourceDef(1) && u->SourceDef(1)->OperandRegType(0) == kRtSmb)
    copy(1);
  // 11: thread-id and UAV values.
  if (!u->DescHas(kFb0, 0x80) && !u->DescHas(kFb4, 0x30)) {
    for (uint32_t i = 1; i <= n; ++i) {
      const IrInst* d = u->SourceDef(i);
      if (d && (d->OperandRegType(0) == kRtITid || d->OperandRegType(0) == kRtUav)) copy(i);
    }
    const IrInst* t = u->TrailingSourceDef();
    const int32_t own = u->OperandRegType(0);
    if (t && (t->OperandRegType(0) == kRtITid || t->OperandRegType(0) == kRtUav) &&
        !(own == kRtITid || (own == kRtUav && u->IsMoveLike())))
      copy(u->sourceCount);
  }
  // 12: sources read plainly.
  if (u->DescHas(kFb5, 0x01))
    for (uint32_t i = 1; i <= n; ++i)
      if (u->SourceDef(i) && (ConstantLikeSource(u, i) || u->SourceHasModifier(i) ||
                              !Swizzle::Compatible(u->GetOperandSwizzle(i), kSelIdentity)))
        copyMoving(i);
  // 13: ALU instructions.
  if (IsAlu(u)) {
    const uint32_t op = u->Opcode();
    if (op == 27 || op == 28 || op == 29 || op == 240 || op == 241 || op == 261) {
      ExpandDotProduct(u);
      changed = true;
    }
    const uint32_t m = u->SourceCount();
    const uint32_t written = WrittenCount(u);
    const bool splittable = IsComponentSplittable(u);
    const bool pairs = target->PairsConstantReads();
    if (pairs || !splittable || written > 1) {
      OperandReadState saved = reads;
      reads.constReadCount = 0;
      reads.literalCount = 0;
      const bool fits = GatherConstReads(u);
      reads = saved;
      if (!fits) {
        if (splittable && written > 1) {
          if (pairs) {
            uint32_t seen = 0;
            for (uint32_t i = 1; i <= m; ++i)
              if (u->SourceDef(i) && ConstantLikeSource(u, i) && ++seen > 2) copy(i);
          }
          SplitByComponent(u, written);
          changed = true;
        } else if (op == 268 || op == 269 || u->Opcode() == 268 || u->Opcode() == 269) {
          for (uint32_t i = 1; i <= 2; ++i) {
            IrInst* d = u->SourceDef(i);
            if (!d || !ConstantLikeSource(u, i)) continue;
            const uint32_t mods = u->Operand(i)->modifiers;
            uint32_t sels[4] = {u->GetOperandSwizzle(i), 0, 0, 0};
            uint32_t others = 0;
            for (uint32_t j = i + 2, k = 1; j <= i + 6 && j <= m; j += 2, ++k)
              if (u->SourceDef(j) == d && u->Operand(j)->modifiers == mods) {
                sels[k] = u->GetOperandSwizzle(j);
                others |= 1u << k;
              }
            // One copy holds every lane's component; each lane reads its own through it.
            uint32_t merged = sels[0];
            for (uint32_t k = 1; k < 4; ++k)
              if (others >> k & 1)
                for (uint32_t p = 0; p < 4; ++p)
                  if (SelByte(sels[k], p) < 4 && SelByte(merged, p) > 3) merged = WithByte(merged, p, SelByte(sels[k], p));
            u->SetOperandSwizzle(i, merged);
            IrInst* cp = InsertSourceCopy(u, i);
            u->SetOperandSwizzle(i, sels[0]);
            for (uint32_t k = 1; k < 4; ++k)
              if (others >> k & 1) Bind(u, i + 2 * k, cp, sels[k], 0);
            changed = true;
            break;
          }
        } else {
          bool first = true;
          for (uint32_t i = 1; i <= m; ++i) {
            if (!u->SourceDef(i) || !ConstantLikeSource(u, i)) continue;
            if (first) first = false;
            else copy(i);
          }
        }
      }
    }
    if (u->SourceCount() >= 3 && LaneClass(u) == 2) {
      uint32_t seen = 0;
      for (uint32_t i = 1; i <= u->SourceCount(); ++i)
        if (u->SourceDef(i) && ConstantLikeSource(u, i) && ++seen > 2) copy(i);
    }
  }
  return changed;
}

void AluGroupModel::LegaliseAfterRules(IrInst* inst, bool indexSources) {
  const uint32_t op = inst->Opcode();
  // 6: a move of a value that writes nothing itself writes nothing.
  if ((op == 47 || op == 48) && inst->SourceDef(1) && inst->SourceDef(1)->DescHas(kFb4, 0x04))
    inst->ops[0].SetSelector(MakeSelector(1, 1, 1, 1));
  // 7: an index register read as a trailing source stands right before its reader.
  if (indexSources && (ClassWordOf(inst->OperandRegType(0)) & 0xF) == 2 && !inst->DescHas(kFb4, 0x02)) {
    const uint32_t n = inst->SourceCount();
    for (uint32_t s = n + 1; s <= inst->sourceCount; ++s) {
      IrInst* d = inst->SourceDef(s);
      if (!d || !d->IsDestLoopCounterType()) continue;
      if (inst->PrevInst() != d) ReadBeforeUser(inst, s, d);
      break;
    }
  }
}

using AddressPhis = PhisEntered<64>;

// The copies an address travels through: moves, and IR 131, the copy that carries a subroutine's
// value out of a kept call.
static bool IsAddressCopy(const IrInst* v) { return v->Opcode() == 48 || v->Opcode() == 131; }

// A folded conversion: the constant step writes the converted integer as an integer literal (zero
// reads the same either way, and the pool may hold it as a float). A constant the application
// uploads has no known component and holds a float still to convert, and a float literal is one
// (the fold below turns folded conversions back into floats). Only the components read count
// (bit c for component c): a row may hold an integer index beside floats it is not read for.
static bool IsIntegerLiteral(const IrInst* v, uint32_t read = 0xFu) {
  const auto* words = reinterpret_cast<const LiteralWords*>(v->classData);
  if (!v->IsLiteralDef() || (words->mask & 0xFu) == 0) return false;
  for (uint32_t c = 0; c < 4; ++c)
    if (((words->mask & read) >> c & 1u) && words->pairs[c].kind != kLitInt && words->pairs[c].value != 0) return false;
  return true;
}

// The components source k reads, bit c for component c.
static uint32_t ComponentsRead(const IrInst* reader, uint32_t k) {
  const uint32_t sel = reader->GetOperandSwizzle(k);
  uint32_t read = 0;
  for (uint32_t p = 0; p < 4; ++p)
    if (SelByte(sel, p) < 4) read |= 1u << SelByte(sel, p);
  return read;
}

// Whether source k of the reader is one of the translation's integer conversions of an address
// (IR 243, 244), also through copies and the phis that join them, around a loop's cycle of phis
// too. Bounded: too many joins count as not an integer.
static bool IsIntegerIndex(const IrInst* reader, uint32_t k, uint32_t depth, AddressPhis& entered) {
  const IrInst* v = reader->SourceDef(k);
  if (!v || depth > 64) return false;
  const uint32_t op = v->Opcode();
  if (op == 243 || op == 244) return true;
  if (v->IsLiteralDef()) return IsIntegerLiteral(v, ComponentsRead(reader, k));
  if (IsAddressCopy(v)) return IsIntegerIndex(v, 1, depth + 1, entered);
  if (!v->IsPhi() || v->SourceCount() == 0) return false;
  if (entered.Has(v)) return true;
  if (entered.n == AddressPhis::kMax) return false;
  entered.at[entered.n++] = v;
  for (uint32_t s = 1; s <= v->SourceCount(); ++s)
    if (!IsIntegerIndex(v, s, depth + 1, entered)) return false;
  return true;
}

// A constant read through the address register whose index is already an integer is loaded with
// the integer move: class byte 1 makes the index slot's load IR 194. The float loads (42, 161)
// have no instruction on the later generations, and on the first would convert a second time.
static void MarkIntegerIndex(IrInst* i) {
  if (i->Opcode() != 129 || ClassWordOf(i->OperandRegType(0)) != 0x402) return;
  AddressPhis entered;
  if (IsIntegerIndex(i, 1, 0, entered)) i->classData[0] |= 0x100u;
}

// The conversions (IR 243, 244) a value comes from through copies and the phis that join them,
// around a loop's cycle of phis too. A path may also end at a conversion the constant step folded
// (its integer literal), and the copy or phi source that reads it is noted. Not whole when a path ends at anything else, runs through too
// many joins or the conversions round differently.
struct AddressConversions {
  static constexpr uint32_t kMax = 32;
  struct LiteralRead {
    IrInst* reader;
    uint32_t source;
  };
  IrInst* at[kMax];
  uint32_t n = 0;
  LiteralRead literals[kMax];
  uint32_t literalCount = 0;
  bool whole = true;
  AddressPhis entered;
  bool Has(const IrInst* c) const {
    for (uint32_t k = 0; k < n; ++k)
      if (at[k] == c) return true;
    return false;
  }
  bool HasLiteral(const LiteralRead& r) const {
    for (uint32_t k = 0; k < literalCount; ++k)
      if (literals[k].reader == r.reader && literals[k].source == r.source) return true;
    return false;
  }
  void AddLiteral(const LiteralRead& r) {
    if (HasLiteral(r)) return;
    if (literalCount == kMax) {
      whole = false;
      return;
    }
    literals[literalCount++] = r;
  }
  void Add(IrInst* c) {
    if (Has(c)) return;
    if (n == kMax) {
      whole = false;
      return;
    }
    if (n && at[0]->Opcode() != c->Opcode()) whole = false;
    at[n++] = c;
  }
};

// The selector positions source k does not read, one byte each (the literal queries' skip word).
static uint32_t UnusedPositions(const IrInst* reader, uint32_t k) {
  const uint32_t sel = reader->GetOperandSwizzle(k);
  uint32_t skip = 0;
  for (uint32_t p = 0; p < 4; ++p) skip = WithByte(skip, p, SelByte(sel, p) > 3 ? 1 : 0);
  return skip;
}

// Source k of a copy or phi reads a folded conversion in the components its selector names.
static bool IsFoldedConversionRead(const IrInst* reader, uint32_t k) {
  const IrInst* d = reader->SourceDef(k);
  return d && IsIntegerLiteral(d, ComponentsRead(reader, k));
}

static void GatherConversions(IrInst* v, uint32_t depth, AddressConversions& s);

// Source k of a copy or phi on an address's path. A folded conversion read with a modifier, or in a
// component it does not know, leaves the path not whole.
static void GatherSource(IrInst* reader, uint32_t k, uint32_t depth, AddressConversions& s) {
  if (!IsFoldedConversionRead(reader, k)) {
    GatherConversions(reader->SourceDef(k), depth + 1, s);
    return;
  }
  uint32_t values[4];
  if (reader->SourceHasModifier(k) || !reader->SourceLiteralValues(k, UnusedPositions(reader, k), false, values)) {
    s.whole = false;
    return;
  }
  s.AddLiteral({reader, k});
}

static void GatherConversions(IrInst* v, uint32_t depth, AddressConversions& s) {
  if (!v || depth > 64) {
    s.whole = false;
    return;
  }
  const uint32_t op = v->Opcode();
  if (op == 243 || op == 244) {
    s.Add(v);
  } else if (IsAddressCopy(v)) {
    GatherSource(v, 1, depth, s);
  } else if (v->IsPhi() && v->SourceCount() > 0) {
    if (s.entered.Has(v)) return;
    if (s.entered.n == AddressPhis::kMax) {
      s.whole = false;
      return;
    }
    s.entered.at[s.entered.n++] = v;
    for (uint32_t k = 1; k <= v->SourceCount(); ++k) GatherSource(v, k, depth, s);
  } else {
    s.whole = false;
  }
}

static AddressConversions ConversionsOf(IrInst* v) {
  AddressConversions s;
  const uint32_t op = v ? v->Opcode() : 0;
  if (v && (op == 243 || op == 244 || IsAddressCopy(v) || v->IsPhi())) GatherConversions(v, 0, s);
  return s;
}

// A folded conversion joined with conversions that become moves of their floats: the literal's
// integers go back to floats, so the join carries floats alone and the load converts once after
// it (exact for any index the constant file holds, under either rounding).
static void ReadFoldedConversionAsFloat(ShaderGraph* g, const AddressConversions::LiteralRead& r) {
  uint32_t values[4] = {}, bits[4] = {};
  if (!r.reader->SourceLiteralValues(r.source, UnusedPositions(r.reader, r.source), false, values)) return;
  const uint32_t sel = r.reader->GetOperandSwizzle(r.source);
  for (uint32_t p = 0; p < 4; ++p) {
    if (SelByte(sel, p) > 3) continue;
    const float f = float(int32_t(values[p]));
    std::memcpy(&bits[p], &f, 4);
  }
  r.reader->SetSourceLiteralBits(g, r.source, bits);
}

static bool IsAddressRead(const IrInst* i) {
  return i->Opcode() == 129 && ClassWordOf(i->OperandRegType(0)) == 0x402;
}

template <typename Visit>
static void ForEachLinked(ShaderGraph* g, Visit visit) {
  for (IrListNode* bn = g->blocks.head.next; bn && bn->next; bn = bn->next) {
    auto* b = static_cast<IrBlock*>(bn);
    if (!b->startMarker) continue;
    for (IrListNode* p = b->startMarker->next; p && p != b->endMarker && p->next; p = p->next) {
      auto* i = static_cast<IrInst*>(p);
      if (i->TestFlag(kInstLinked)) visit(i);
    }
  }
}

// A conversion turned move whose only readers are address reads' indices costs an ALU slot of
// its own for nothing: the reads take its source through its selector and the move goes.
static void ForwardToAddressReads(ShaderGraph* g, IrInst* move) {
  IrInst* source = move->SourceDef(1);
  if (!source || move->SourceCount() != 1 || move->SourceHasModifier(1) || move->clamp || move->outputScale) return;
  bool onlyIndices = true;
  uint32_t readers = 0;
  ForEachLinked(g, [&](IrInst* i) {
    for (uint32_t k = 1; k <= i->sourceCount; ++k)
      if (i->SourceDef(k) == move) {
        onlyIndices = onlyIndices && k == 1 && IsAddressRead(i) && !i->SourceHasModifier(1);
        ++readers;
      }
  });
  if (!onlyIndices || readers == 0) return;
  const uint32_t through = move->Operand(1)->Selector();
  ForEachLinked(g, [&](IrInst* i) {
    if (i->SourceDef(1) != move) return;
    const IrOperand* op = i->Operand(1);
    Bind(i, 1, source, Swizzle::Compose(through, op->Selector()), op->modifiers);
  });
  move->UnlinkFromBlock();
}

// Where the conversions have no instruction (the first generation) the address load converts the
// float itself: IR 161 floors it, IR 42 rounds it to nearest. Conversions whose values only reach
// address reads (through copies and phis that join conversions of one rounding, and folded ones)
// become moves of their floats, the folded ones joined with them read floats too, and each read
// asks for the load of that rounding. A conversion read anywhere else, and every conversion joined
// with it, keeps its instruction (and the emitter's clear failure).
static void FoldAddressConversions(ShaderGraph* g, CompileContext& c) {
  if (c.OpHwOpcode(243) >= 0 && c.OpHwOpcode(244) >= 0) return;
  if (c.OpHwOpcode(42) < 0 || c.OpHwOpcode(161) < 0) return;
  AddressConversions all, kept;
  ForEachLinked(g, [&](IrInst* i) {
    if (i->Opcode() == 243 || i->Opcode() == 244) all.Add(i);
  });
  if (all.n == 0) return;
  if (all.n == AddressConversions::kMax) return;
  // A use that is neither an address read's index nor a join keeps what it reads.
  auto keep = [&](const AddressConversions& s) {
    for (uint32_t k = 0; k < s.n; ++k) kept.Add(s.at[k]);
    for (uint32_t k = 0; k < s.literalCount; ++k) kept.AddLiteral(s.literals[k]);
  };
  ForEachLinked(g, [&](IrInst* i) {
    const bool join = IsAddressCopy(i) || i->IsPhi();
    const bool joinWhole = join && ConversionsOf(i).whole;
    for (uint32_t k = 1; k <= i->sourceCount; ++k) {
      const AddressConversions s = ConversionsOf(i->SourceDef(k));
      if (s.n == 0 && s.literalCount == 0) continue;
      const bool index = k == 1 && IsAddressRead(i) && s.whole;
      if (!(index || (joinWhole && k <= i->SourceCount()))) keep(s);
    }
  });
  // Values joined with a kept conversion keep theirs too.
  for (bool grew = true; grew;) {
    const uint32_t before = kept.n + kept.literalCount;
    ForEachLinked(g, [&](IrInst* i) {
      if (!(IsAddressRead(i) || IsAddressCopy(i) || i->IsPhi())) return;
      const AddressConversions s = ConversionsOf(IsAddressRead(i) ? i->SourceDef(1) : i);
      bool joinsKept = false;
      for (uint32_t k = 0; k < s.n && !joinsKept; ++k) joinsKept = kept.Has(s.at[k]);
      for (uint32_t k = 0; k < s.literalCount && !joinsKept; ++k) joinsKept = kept.HasLiteral(s.literals[k]);
      if (joinsKept) keep(s);
    });
    grew = kept.n + kept.literalCount != before;
  }
  auto folded = [&](const AddressConversions& s) { return s.n > 0 && s.whole && !kept.Has(s.at[0]); };
  // Too many folded literals to note: nothing changes, and the conversions keep the clear failure.
  AddressConversions floatReads;
  ForEachLinked(g, [&](IrInst* read) {
    if (!IsAddressRead(read)) return;
    const AddressConversions s = ConversionsOf(read->SourceDef(1));
    if (folded(s))
      for (uint32_t k = 0; k < s.literalCount; ++k) floatReads.AddLiteral(s.literals[k]);
  });
  // A read whose path holds folded literals alone takes integers, unless a literal on it is also on
  // a folded read's path: rebound to a float there, it is a float here too, and so is the read.
  auto sharesFloat = [&](const AddressConversions& s) {
    if (s.n != 0 || !s.whole) return false;
    for (uint32_t k = 0; k < s.literalCount; ++k)
      if (floatReads.HasLiteral(s.literals[k])) return true;
    return false;
  };
  for (bool grew = floatReads.literalCount != 0; grew && floatReads.whole;) {
    const uint32_t before = floatReads.literalCount;
    ForEachLinked(g, [&](IrInst* read) {
      if (!IsAddressRead(read)) return;
      const AddressConversions s = ConversionsOf(read->SourceDef(1));
      if (sharesFloat(s))
        for (uint32_t k = 0; k < s.literalCount; ++k) floatReads.AddLiteral(s.literals[k]);
    });
    grew = floatReads.literalCount != before;
  }
  if (!floatReads.whole) return;
  ForEachLinked(g, [&](IrInst* read) {
    if (!IsAddressRead(read)) return;
    const AddressConversions s = ConversionsOf(read->SourceDef(1));
    if (folded(s)) read->classData[0] = (read->classData[0] & ~0xFFFFu) | (s.at[0]->Opcode() == 243 ? 1u : 0u);
    // Whole numbers: either rounding of the load gives them back.
    else if (sharesFloat(s)) read->classData[0] &= ~0xFFFFu;
  });
  // Rebound only now: the walks above read these literals as folded conversions.
  for (uint32_t k = 0; k < floatReads.literalCount; ++k) ReadFoldedConversionAsFloat(g, floatReads.literals[k]);
  for (uint32_t k = 0; k < all.n; ++k)
    if (!kept.Has(all.at[k])) {
      all.at[k]->ChangeOpcode(48);
      ForwardToAddressReads(g, all.at[k]);
    }
}

void AluGroupModelHw::BeginGraph(ShaderGraph* g) {
  FoldAddressConversions(g, *context);
  for (IrListNode* bn = g->blocks.head.next; bn && bn->next; bn = bn->next) {
    auto* b = static_cast<IrBlock*>(bn);
    if (!b->startMarker) continue;
    for (IrListNode* p = b->startMarker->next; p && p != b->endMarker && p->next;) {
      auto* i = static_cast<IrInst*>(p);
      IrListNode* next = p->next;
      if (!i->TestFlag(kInstLinked)) {
        p = next;
        continue;
      }
      const IrInst* s1 = i->SourceDef(1);
      if ((i->DescHas(kFb4, 0x10) && s1 && s1->OperandRegType(0) == kRtGds) ||
          ((i->DescHas(kFb4, 0x20) || i->IsPhi()) && i->OperandRegType(0) == kRtGds))
        b->flags |= 0x20000;
      // Component splits chosen by option, before the per-instruction rules.
      if (IsAlu(i) && IsComponentSplittable(i) && i->uses && i->uses->size > 0 &&
          RegTypeIsAllocatable(i->OperandRegType(0)) && !i->TestFlag(kInstFixedA) && !i->TestFlag(kInstFixedB) &&
          WrittenCount(i) > 1 && (context->OptionOn(72) || context->OptionOn(96)))
        SplitByComponent(i, WrittenCount(i));
      if (i->Opcode() == 400 || i->Opcode() == 401) target->FixReplicatedSelector(i);
      if (i->Opcode() == 327) i->ops[0].SetSelector(WriteMaskOfBits(0x1));
      MarkIntegerIndex(i);
      if (!i->IsPhi()) LegalizeInstruction(i);
      LegaliseAfterRules(i, true);
      p = next;
    }
  }
}

void AluGroupModelIl::BeginGraph(ShaderGraph* g) {
  for (IrListNode* bn = g->blocks.head.next; bn && bn->next; bn = bn->next) {
    auto* b = static_cast<IrBlock*>(bn);
    if (!b->startMarker) continue;
    for (IrListNode* p = b->startMarker->next; p && p != b->endMarker && p->next;) {
      auto* i = static_cast<IrInst*>(p);
      IrListNode* next = p->next;
      if (i->TestFlag(kInstLinked)) {
        if (!i->IsPhi()) LegalizeInstruction(i);
        LegaliseAfterRules(i, false);
      }
      p = next;
    }
  }
}

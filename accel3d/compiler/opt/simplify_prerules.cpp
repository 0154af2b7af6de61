// Rewrites before an instruction is numbered (the dot-product expansion and the split of w) and
// the operand clean-ups of moves and modifiers that the simplifier and the hashed pass share.
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "swizzle.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kOnlyW = 0x00010101u;      // write mask: w alone
constexpr uint32_t kReadW = 0x03030303u;      // selector: w in every position

uint32_t Replicated(uint32_t selector, uint32_t position) {
  const uint32_t b = (selector >> (8 * position)) & 0xFFu;
  const uint32_t c = b < 4 ? b : position;
  return c * 0x01010101u;
}


// A free definition of an allocatable register: its constant sources may be reshaped freely.
bool WritesFreeRegister(const IrInst* I) {
  return I->OperandReg(0) && RegTypeIsAllocatable(I->OperandRegType(0)) && !I->TestFlag(kInstFixedA) &&
         !I->TestFlag(kInstNotAllocatable) && !I->DescHas(kFb4, 0x04);
}

// The one constant every read component of source j carries, as its definition holds it (before
// the source's modifiers).
bool SingleRawConstant(const ValueContext* v, uint32_t j, uint32_t* pattern) {
  const ValueContext* P = SourceContext(v, j);
  if (!P) return false;
  const uint32_t sel = v->instruction->GetOperandSwizzle(j);
  int32_t number = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!v->Written(k)) continue;
    const uint32_t s = (sel >> (8 * k)) & 0xFFu;
    if (s > 3) continue;
    const int32_t n = P->dest.value[s];
    if (!v->IsConst(n) || (number && n != number)) return false;
    number = n;
  }
  if (!number) return false;
  *pattern = v->Pattern(number);
  return *pattern != kNoPattern;
}

// |c| and -c of a known constant written as plain flags: -0.0 is negative here (its sign bit), and
// -0.0 from 0.0 is only dropped where the target does not tell the two apart.
bool FoldConstantSign(ValueContext* v, uint32_t j) {
  IrInst* I = v->instruction;
  uint32_t c = 0;
  if (!SingleRawConstant(v, j, &c)) return false;
  if (I->SourceAbs(j)) {
    I->SetSourceAbs(j, false);
    if (int32_t(c) < 0) I->SetSourceNeg(j, !I->SourceNeg(j));
    return true;
  }
  if (c == 0 && I->SourceNeg(j) && !v->context->CanUseFeature106For(I)) {
    I->SetSourceNeg(j, false);
    return true;
  }
  return false;
}

bool BelowLimit(const CompileContext& c) { return !c.graph || c.graph->simplifyCount < c.simplifyLimit; }

bool ReadsComponent(uint32_t flags, uint32_t k) { return (flags >> (8 * k)) & 0xFFu; }

// The one constant a source stands for, by the opcode's way of reading it.
bool SourceSingleConst(const ValueContext* v, uint32_t j, uint32_t* pattern) {
  const IrInst* I = v->instruction;
  const CompileContext& c = *v->context;
  switch (I->Opcode()) {
    case 272: return false;
    case 30: case 49: case 162: case 163: return v->LitSourceConst(j, pattern);
    default: break;
  }
  if (c.OpPropBit7(I->Opcode()) && c.OpHasScalarResult(I->Opcode())) return v->DotSourceConst(j, pattern);
  if (c.OpIsTransUnit(I->Opcode())) return v->ScalarSourceConst(j, pattern);
  return v->SourceUniformConst(j, pattern);
}

// A source whose read components are known constants reads them from a literal the target
// supplies instead. The key's constants already carry the source's modifiers, so the new source
// has none of its own but the negate of the negated attempt.
bool RebindConstantSource(ValueContext* v, uint32_t j) {
  IrInst* I = v->instruction;
  CompileContext& c = *v->context;
  ShaderGraph* g = c.graph;
  ChipInfo* t = c.target;
  if (!g || !t || j >= v->slotCount || c.OpIsDoubleFamily(I->Opcode())) return false;
  // The trailing source supplies the unwritten components, and extra operands are no values.
  if (j > I->SourceCount() || (I->TestFlag(kInstTrailingSource) && j == I->sourceCount)) return false;
  const int32_t type = I->OperandRegType(j);
  if (type == 56 || type == 13) return false;
  IrInst* d = j < v->slotCapacity && v->sourceDefs[j] ? v->sourceDefs[j] : I->SourceDef(j);
  // Memory chain operands name earlier memory operations, not values.
  if (d && (d->Opcode() == 176 || d->Opcode() == 181 || d->Opcode() == 371)) return false;
  if (!(d && WritesFreeRegister(d)) && !t->AllowsConstSourceRebind()) return false;
  if (I->TestFlag(kInstFixedA) && !t->AllowsConstSourceRebindFixed()) return false;
  const uint32_t read = I->SourceReadMask(j, g, I->DestMask());
  if (!read) return false;
  uint32_t single = 0;
  const bool hasSingle = SourceSingleConst(v, j, &single);
  ComponentValues record;
  std::memset(&record, 0, sizeof(record));
  uint32_t selector = kSelIdentity;
  bool all = true;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!ReadsComponent(read, k)) {
      selector = (selector & ~(0xFFu << (8 * k))) | (4u << (8 * k));
      continue;
    }
    const int32_t n = v->values[j][k];
    if (v->IsConst(n) && v->Pattern(n) != kNoPattern) record.values[k] = v->Pattern(n);
    else all = false;
  }
  if (!all && !hasSingle) return false;
  if (!all)
    for (uint32_t k = 0; k < 4; ++k)
      if (ReadsComponent(read, k)) record.values[k] = single;
  for (uint32_t attempt = 0; attempt < 2; ++attempt) {
    const bool negate = attempt == 1;
    ComponentValues asked = record;
    if (negate)
      for (uint32_t k = 0; k < 4; ++k)
        if (ReadsComponent(read, k)) asked.values[k] ^= 0x80000000u;
    uint32_t sel = selector;
    IrInst* l = t->MaterializeConstant(g, &asked, &sel);
    if (!l || l == d || l->OperandRegType(0) == type) continue;
    if (!t->AcceptSourceRebind(I, j, l, false, negate, c)) continue;
    v->SetSourceDefWithSelector(j, l, sel, negate, false);
    if (g->InSsa() && !g->KeepsUseLists()) l->BumpUseMark(g->passCounter);  // the use dead-code removal counts
    if (!g->InSsa()) {
      I->SetSourceDefRaw(j, l);  // the register's definition, as its readers find it
      if (I->OperandReg(j)) I->OperandReg(j)->AddUse(j, I, c);
    }
    for (uint32_t k = 0; k < 4; ++k)
      if (!v->Written(k)) v->foldedConst[k] = nullptr;
    return true;
  }
  return false;
}

}  // namespace

bool ValueContext::PreRules() {
  CompileContext& c = *context;
  bool changed = false;
  if (c.OptionOn(18) && ExpandDotProduct()) changed = true;
  if (c.OptionOn(11) && c.OptionOn(70) && SplitLastComponent()) changed = true;
  if (changed) RebuildKey();
  return changed;
}

// dp3 = x1*x2 + (y1*y2 + z1*z2), summed from the last component up in the w of a temporary, so that
// each piece reads single components; clamp and output scale belong to the final sum only.
bool ValueContext::ExpandDotProduct() {
  IrInst* I = instruction;
  CompileContext& c = *context;
  ShaderGraph* g = c.graph;
  const uint32_t op = I->Opcode();
  const bool three = op == 29 || op == 261;
  const bool dp4 = op == 28 || op == 240;
  if (!(op == 27 || op == 241 || dp4 || three) || !g || !g->regTable || !I->block) return false;
  if (I->sourceCount < (three ? 3u : 2u)) return false;
  // In SSA form this runs while renaming numbers the instruction: its sources are bound already,
  // its destination is not yet the value of its register, and the walk goes on through the pieces,
  // which read the register of the partial sums and write the destination register as any
  // instruction it has not reached. A fixed destination stays a dot product: its place in the
  // fixed list and its register's number belong to the instruction itself.
  const bool ssa = g->InSsa();
  VirtualReg* destReg = I->OperandReg(0);
  if (ssa && (!destReg || (destReg->flags & kRegFixed) || I->TestFlag(kInstInFixedList) || I->TestFlag(kInstFixedB) ||
              !RegTypeIsAllocatable(I->OperandRegType(0))))
    return false;
  const bool keepUses = g->KeepsUseLists();
  const bool variant = op == 241 || op == 240;
  const uint32_t mulOp = variant ? 183 : 18;
  const uint32_t madOp = variant || op == 261 ? 262 : 19;
  const IrOperand s1 = *I->Operand(1), s2 = *I->Operand(2);
  IrOperand s3{};
  if (three) s3 = *I->Operand(3);
  const IrOperand dest = *I->Operand(0);
  const bool trailing = I->TestFlag(kInstTrailingSource) && I->sourceCount > (three ? 3u : 2u);
  IrOperand tail{};
  IrInst* tailDef = nullptr;
  if (trailing) {
    tail = *I->Operand(I->sourceCount);
    // The previous value's use goes over to the last piece.
    tailDef = I->SourceDef(I->sourceCount);
    if (ssa) I->SetSourceDef(I->sourceCount, nullptr, keepUses);
  }
  const uint32_t clamp = I->clamp;
  const int32_t scale = I->outputScale;
  VirtualReg* t = g->regTable->Create(0, c.freshCounter++, 0);

  // Components summed, the first piece's first.
  uint32_t order[4];
  uint32_t count = 0;
  if (three) {
    order[count++] = 1;
    order[count++] = 0;
  } else {
    for (int32_t k = dp4 ? 3 : 2; k >= 0; --k) order[count++] = uint32_t(k);
  }
  auto pick = [](IrOperand o, uint32_t k) {
    o.SetSelector(Replicated(o.Selector(), k));
    return o;
  };
  auto readT = [&](IrInst* piece, uint32_t slot) {
    piece->EnsureOperand(slot);
    piece->BindOperandReg(slot, t);
    piece->SetOperandSwizzle(slot, kReadW);
  };

  // The first piece is the instruction itself, rebuilt in place.
  const uint32_t firstOp = three ? madOp : mulOp;
  I->ChangeOpcode(firstOp);
  I->SetOperand(1, pick(s1, order[0]));
  I->SetOperand(2, pick(s2, order[0]));
  if (three) {
    IrOperand third = pick(s3, 2);
    I->SetOperand(3, third);
  }
  I->sourceCount = three ? 3 : 2;
  I->ClearFlag(kInstTrailingSource);
  if (ssa) destReg->RemoveDef(I);
  I->BindOperandReg(0, t);
  I->ops[0].SetSelector(kOnlyW);
  I->clamp = 0;
  I->outputScale = 0;
  g->BindInstrRegisters(I);
  // Renamed already: the partial sums are this instruction's own value.
  if (ssa) I->SetOperandNumberType(0, int32_t(I->id), 0);
  // A copied source names its definition; in SSA form the piece counts the use.
  auto bindCopied = [&](IrInst* piece, uint32_t slot, IrInst* d) {
    if (!ssa) return;
    piece->SetSourceDefRaw(slot, nullptr);
    if (d) piece->SetSourceDef(slot, d, keepUses);
  };

  IrInst* previous = I;
  for (uint32_t n = 1; n < count; ++n) {
    const uint32_t k = order[n];
    const bool last = n + 1 == count;
    IrInst* piece = IrInst::Create(madOp, c);
    piece->SetOperand(1, pick(s1, k));
    piece->SetOperand(2, pick(s2, k));
    bindCopied(piece, 1, s1.def);
    bindCopied(piece, 2, s2.def);
    readT(piece, 3);
    piece->sourceCount = 3;
    if (last) {
      piece->SetOperand(0, dest);
      piece->clamp = clamp;
      piece->outputScale = scale;
      if (trailing) {
        piece->SetOperand(4, tail);
        piece->sourceCount = 4;
        piece->SetFlag(kInstTrailingSource);
        bindCopied(piece, 4, tailDef);
      }
    } else {
      piece->BindOperandReg(0, t);
      piece->ops[0].SetSelector(kOnlyW);
    }
    previous->block->InsertInstrAfter(previous, piece);
    g->BindInstrRegisters(piece);
    previous = piece;
  }
  RebuildKey();
  return true;
}

bool ValueContext::SplitLastComponent() {
  IrInst* I = instruction;
  CompileContext& c = *context;
  if (I->OperandRegType(0) == 49 || !c.InstrIsPlainAluOp(I) || !Written(3)) return false;
  if (!Written(0) && !Written(1) && !Written(2)) return false;
  const uint32_t before = I->DestWriteCount();
  SplitComponent(3);
  return I->DestWriteCount() != before;
}

// ---- operand phases ----

// A kill component reading a constant is decided: >= 0.0 (-0.0 too) never kills, below 0.0 or NaN
// always does. Where the target allows dropping kill components, the never-killing ones go and
// one always-killing component is enough.
bool ValueContext::NarrowKill() {
  IrInst* I = instruction;
  const ChipInfo* t = context->target;
  if (I->Opcode() != 116 || I->sourceCount < 1 || !t || !(t->featureWord & 0x1000)) return false;
  IrOperand* src = I->Operand(1);
  if (!src) return false;
  uint8_t sel[4], mask[4];
  std::memcpy(sel, src->selector, 4);
  std::memcpy(mask, I->ops[0].selector, 4);
  bool killing = false;
  for (uint32_t j = 0; j < 4; ++j) {
    if (sel[j] > 3 || !IsConst(values[1][j])) continue;
    const uint32_t p = Pattern(values[1][j]);
    if (p == kNoPattern) continue;
    float f;
    std::memcpy(&f, &p, 4);
    const bool never = f >= 0.0f;
    if (never || killing) {
      sel[j] = 4;
      mask[j] = 1;
    } else {
      killing = true;
    }
  }
  if (!std::memcmp(sel, src->selector, 4)) return false;
  std::memcpy(src->selector, sel, 4);
  std::memcpy(I->ops[0].selector, mask, 4);
  return true;
}

namespace {

// A value number two components can share: markers and missing values name nothing comparable.
bool Comparable(int32_t v) { return v >= kFirstComputedValue || v <= kFirstConstValue; }

bool Reads(uint32_t flags, uint32_t k) { return (flags >> (8 * k)) & 0xFFu; }

}  // namespace

// The one component of source j that carries the value all its read components carry: first among
// the components its producer writes, else the first one the source already selects; 4 when the
// read components differ or none carries it.
uint32_t ValueContext::SingleValueComponent(uint32_t j, uint32_t read) const {
  const IrInst* I = instruction;
  if (j == 0 || j >= slotCapacity) return 4;
  int32_t v = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!Reads(read, k)) continue;
    if (!Comparable(values[j][k]) || (v && values[j][k] != v)) return 4;
    v = values[j][k];
  }
  if (!v) return 4;
  const uint32_t sel = I->GetOperandSwizzle(j);
  // Constants are numbered after the source's modifiers, so only a plain source finds them again
  // in its producer's destination values.
  const bool plain = !I->SourceNeg(j) && !I->SourceAbs(j);
  if (const ValueContext* P = SourceContext(this, j); P && P->instruction && plain)
    for (uint32_t l = 0; l < 4; ++l)
      if (P->instruction->DestWritesComponent(l) && P->dest.value[l] == v) return l;
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t s = (sel >> (8 * k)) & 0xFFu;
    if (Reads(read, k) && s < 4 && values[j][k] == v) return s;
  }
  return 4;
}

// Sources that read one value in several components read it from one component, and components
// that repeat an earlier one's value take its selector byte, so that equal operations get equal keys.
bool ValueContext::CanonicaliseSelectors() {
  IrInst* I = instruction;
  CompileContext& c = *context;
  const ChipInfo* t = c.target;
  bool changed = NarrowKill();
  if (!t) return changed;
  const bool canonical = t->featureWord & 0x800;
  const bool kill = I->Opcode() == 116;
  const bool writes = I->DestWriteCount() != 0 && WritesFreeRegister(I);
  const bool exportLike = I->DescHas(kFb1, 0x20 | 0x40 | 0x04);
  if (kill ? !canonical : (!(writes || exportLike) || (I->DescHas(kFb0, 0x20) && !canonical))) return changed;
  const bool scalarLane = c.OpIsTransUnit(I->Opcode());
  // The sources proper: a trailing source supplies the unwritten components and keeps its selector.
  uint32_t n = I->SourceCount();
  if (I->TestFlag(kInstTrailingSource) && n >= I->sourceCount) n = I->sourceCount - 1;
  for (uint32_t i = 1; i <= n && i < slotCapacity && i < slotCount; ++i) {
    if (!RegTypeFlagBit9(I->OperandRegType(i))) continue;
    const IrInst* d = I->SourceDef(i);
    if (d && d->IsPhi()) {
      const ValueContext* P = SourceContext(this, i);
      if (!P || P->slotCount == 0) continue;  // a phi whose key is not built yet
    }
    const uint32_t current = I->GetOperandSwizzle(i);
    const uint32_t read = I->SourceReadMask(i, c.graph, I->DestMask());
    if (!read) continue;
    // Bytes of components the source does not read stay as they are: later steps that move a
    // computation to another lane read them.
    uint32_t next = current;
    const uint32_t l = SingleValueComponent(i, read);
    for (uint32_t j = 0; j < 4; ++j) {
      if (!Reads(read, j)) continue;
      uint32_t b = l;
      if (l >= 4) {
        b = (current >> (8 * j)) & 0xFFu;
        if (Comparable(values[i][j]))
          for (uint32_t k = 0; k < j; ++k)
            if (Reads(read, k) && values[i][k] == values[i][j]) {
              b = (current >> (8 * k)) & 0xFFu;
              break;
            }
      }
      next = (next & ~(0xFFu << (8 * j))) | (b << (8 * j));
    }
    // A scalar-lane opcode reads its one component from every position alike.
    if (scalarLane && l < 4) next = l * 0x01010101u;
    if (next == current || !t->AcceptSelector(I, i, &next, d)) continue;
    I->SetOperandSwizzle(i, next);
    changed = true;
  }
  return changed;
}

// ---- operand phases shared with the hashed pass ----

bool ValueContext::CleanMoveAndClamp() {
  IrInst* I = instruction;
  CompileContext& c = *context;
  if (!I->DescHas(kFb3, 0x40) || !BelowLimit(c) || I->sourceCount < 1) return false;
  const ValueContext* P = SourceContext(this, 1);
  if (!P) return false;
  bool changed = false;
  const uint32_t sel = I->GetOperandSwizzle(1);
  if (!Swizzle::IsIdentity(sel)) {
    bool same = P->instruction && c.OpUnitClass(P->instruction->Opcode()) != 5;
    for (uint32_t k = 0; k < 4 && same; ++k) {
      if (!Written(k)) continue;
      const uint32_t s = (sel >> (8 * k)) & 0xFFu;
      same = s < 4 && P->dest.value[s] == P->dest.value[k] && P->dest.value[k] != 0 &&
             (P->instruction->DestWritesComponent(k) || P->instruction->TestFlag(kInstTrailingSource));
    }
    if (same) {
      I->SetOperandSwizzle(1, kSelIdentity);
      changed = true;
    }
  }
  if (I->clamp && I->outputScale == 0 && !I->SourceNeg(1)) {
    const uint32_t now = I->GetOperandSwizzle(1);
    bool unit = true;
    for (uint32_t k = 0; k < 4 && unit; ++k) {
      if (!Written(k)) continue;
      const uint32_t s = (now >> (8 * k)) & 0xFFu;
      unit = s < 4 && IrInst::IsUnitRangeClass(P, s);
    }
    if (unit) {
      I->clamp = 0;
      changed = true;
    }
  }
  if (!WritesFreeRegister(I) && !I->TestFlag(kInstFixedA) && !I->DescHas(kFb1, 0x01 | 0x04)) return changed;
  for (uint32_t j = 1; j <= I->sourceCount; ++j) changed |= FoldConstantSign(this, j);
  return changed;
}

// |x| of a value known not negative is x; -|x| of a negative value is x.
bool ValueContext::SimplifyModifiersAndConstants() {
  IrInst* I = instruction;
  CompileContext& c = *context;
  if (!BelowLimit(c) || I->IsPhi()) return false;
  bool changed = false;
  for (uint32_t j = 1; j <= I->sourceCount; ++j) {
    if (!I->SourceAbs(j)) continue;
    const ValueContext* P = SourceContext(this, j);
    if (!P) continue;
    const uint32_t sel = I->GetOperandSwizzle(j);
    bool nonNegative = true, negative = true, any = false;
    for (uint32_t k = 0; k < 4; ++k) {
      if (!Written(k)) continue;
      const uint32_t s = (sel >> (8 * k)) & 0xFFu;
      if (s > 3) continue;
      any = true;
      nonNegative = nonNegative && IrInst::IsNonNegativeClass(P, s);
      negative = negative && IrInst::IsAbsFoldable(P, s);
    }
    if (!any) continue;
    if (nonNegative) {
      I->SetSourceAbs(j, false);
      changed = true;
    } else if (negative && I->SourceNeg(j)) {
      I->SetSourceAbs(j, false);
      I->SetSourceNeg(j, false);
      changed = true;
    }
  }
  if (!WritesFreeRegister(I) && !I->TestFlag(kInstFixedA) && !I->DescHas(kFb1, 0x01 | 0x04)) return changed;
  for (uint32_t j = 1; j <= I->sourceCount; ++j) {
    changed |= RebindConstantSource(this, j);
    changed |= FoldConstantSign(this, j);
  }
  return changed;
}

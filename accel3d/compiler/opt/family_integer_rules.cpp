// Use-link rules of the integer adds and subtract, "ior", "and" and the shifts: negations fold into
// the add or subtract, shifts by literals combine, and masks absorb shifts that only move bits.
#include "compile_context.h"
#include "family_rules.h"
#include "family_support.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "value_context.h"

namespace {

using namespace family_support;

// Option 65 gates the mask and shift folds only; the negation folds of iadd and isub run whether
// it is on or off.
constexpr uint32_t kOptionIntRules = 65;
constexpr uint32_t kOpAnd = 195, kOpIor = 196, kOpIadd = 199, kOpIsub = 204;
constexpr uint32_t kOpAshr = 247, kOpShr = 248, kOpShl = 249;

// 0 - y: a subtract whose source 1 is the uniform literal 0.
bool IsNegation(const IrInst* n) { return n && n->Opcode() == kOpIsub && UniformInt(n, 1, 0); }

// A fold may compose selectors through d only when this holds: a component d does not write has no
// source behind it to read. A null d answers false, so callers can pass an unchecked source.
bool ReadsWritten(const IrInst* u, uint32_t slot, const IrInst* d, CompileContext& c) {
  return d && u->SourceReadsOnlyWrittenBy(slot, d, c.graph);
}

// Answers 3 when a negation was folded, otherwise whatever ChainGate answers. Either source may
// hold the negation, and only the first one found is folded per call.
uint32_t IntAddRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c) {
  for (uint32_t s = 1; s <= 2; ++s) {
    IrInst* n = d->SourceDef(s);
    if (!IsNegation(n) || !ReadsWritten(d, s, n, c)) continue;
    // x + (0 - y) becomes x - y, the subtrahend in source 2.
    ReadThrough(d, s, n, 2, d->GetOperandSwizzle(s));
    d->SetOpcode(kOpIsub);
    // For (0 - y) + x the read-through leaves y in source 1 and x in source 2, which as an isub
    // would be y - x; the swap makes it x - y.
    if (s == 1) IrInst::SwapOperands(d, 1, 2);
    n->RemoveIfDead(c, false);
    return 3;
  }
  return family_rules::ChainGate(info, u, i, d, c);
}

// Only the subtrahend is examined, since a nested subtract in source 1 has no sign to cancel.
// Answers 3 for a fold, as the add rule does.
uint32_t IntSubRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c) {
  IrInst* n = d->SourceDef(2);
  if (n && n->Opcode() == kOpIsub && ReadsWritten(d, 2, n, c)) {
    const bool zeroFirst = UniformInt(d, 1, 0);
    const uint32_t link = d->GetOperandSwizzle(2);
    // Tested before zeroFirst because 0 - (0 - z) satisfies both; taken here it ends as a plain
    // move instead of z - 0.
    if (IsNegation(n)) {
      ReadThrough(d, 2, n, 2, link);
      if (zeroFirst) {
        // 0 - (0 - z) is z.
        IrInst::TurnIntoMovOfSource(d, 2, false, c);
      } else {
        // x - (0 - z) is x + z.
        d->SetOpcode(kOpIadd);
      }
      n->RemoveIfDead(c, false);
      return 3;
    }
    if (zeroFirst) {
      // 0 - (a - b) is b - a.
      ReadThrough(d, 1, n, 2, link);
      // Both a and b were reached through d's source 2, so both use the selector saved from that
      // slot, and the literal 0 in source 1 is dropped. With a = 7 and b = 3, 0 - 4 becomes 3 - 7;
      // the opcode stays isub.
      ReadThrough(d, 2, n, 1, link);
      n->RemoveIfDead(c, false);
      return 3;
    }
  }
  // An isub read by an iadd stops here with no change reported and never reaches ChainGate.
  if (u && u->Opcode() == kOpIadd) return 0;
  return family_rules::ChainGate(info, u, i, d, c);
}

// (v and m1) ior (v and m2) over one value and selector is v and (m1 | m2).
bool MergeMasks(IrInst* d, CompileContext& c) {
  IrInst* a[2] = {d->SourceDef(1), d->SourceDef(2)};
  for (uint32_t k = 0; k < 2; ++k)
    if (!a[k] || a[k]->Opcode() != kOpAnd || !ReadsWritten(d, k + 1, a[k], c)) return false;
  // The shared value must be source 1 of both ands and the literal source 2; an and with its
  // operands the other way round is not matched.
  if (!a[0]->SourceDef(1) || a[0]->SourceDef(1) != a[1]->SourceDef(1)) return false;
  // Only the first and's read of v survives the merge, so the second must read it with the same
  // modifiers.
  if (a[0]->SourceHasModifier(1) != a[1]->SourceHasModifier(1) || a[0]->SourceNeg(1) != a[1]->SourceNeg(1))
    return false;
  const uint32_t written = d->DestMask();
  // Selectors are compared after composing them through the ior, and only where it writes: two
  // ands may hold v in different lanes and still deliver the same component to each written one.
  const uint32_t sel1 = WrittenOnly(Swizzle::Compose(a[0]->GetOperandSwizzle(1), d->GetOperandSwizzle(1)), written);
  const uint32_t sel2 = WrittenOnly(Swizzle::Compose(a[1]->GetOperandSwizzle(1), d->GetOperandSwizzle(2)), written);
  if (sel1 != sel2) return false;
  uint32_t m[2][4];
  for (uint32_t k = 0; k < 2; ++k)
    if (!IntLiterals(a[k], 2, m[k])) return false;
  uint32_t masks[4] = {0, 0, 0, 0};
  bool allOnes = true;
  int32_t first = -1;
  for (uint32_t p = 0; p < 4; ++p) {
    if (!d->DestWritesComponent(p)) continue;
    // Each mask is looked up in the lane of its and that the ior reads at p, not at p itself.
    // 0xFF00 and 0x00FF merge to 0xFFFF; 0xFFFF0000 and 0x0000FFFF give all ones, which masks
    // nothing and ends as a move.
    masks[p] = m[0][SelAt(d->GetOperandSwizzle(1), p)] | m[1][SelAt(d->GetOperandSwizzle(2), p)];
    allOnes = allOnes && masks[p] == 0xFFFFFFFFu;
    if (first < 0) first = int32_t(p);
  }
  if (first < 0) return false;
  for (uint32_t p = 0; p < 4; ++p)
    if (!d->DestWritesComponent(p)) masks[p] = masks[first];
  uint32_t litSel = 0;
  // The literal is built before d is touched, so a failure leaves the ior as it was.
  IrInst* lit = allOnes ? nullptr : MakeLiteral(masks, kLitInt, written, c, &litSel);
  if (!allOnes && !lit) return false;
  ReadThrough(d, 1, a[0], 1, d->GetOperandSwizzle(1));
  if (allOnes) {
    // The move reads source 1 alone, so the second and is released here; otherwise it would keep a
    // reader and could not die.
    d->SetSourceDef(2, nullptr, true);
    IrInst::TurnIntoMovOfSource(d, 1, false, c);
  } else {
    BindLiteral(d, 2, lit, litSel);
    d->SetOpcode(kOpAnd);
  }
  a[0]->RemoveIfDead(c, false);
  a[1]->RemoveIfDead(c, false);
  return true;
}

// ((x shl s) ashr s) and m is x and m when m keeps none of the s sign-extended top bits.
bool MaskedSignExtension(IrInst* d, CompileContext& c) {
  uint32_t m[4], s[4], t[4];
  if (!IntLiterals(d, 2, m)) return false;
  IrInst* n = d->SourceDef(1);
  // m, s and t hold the literals of the and, the ashr and the shl, each indexed by its own
  // instruction's lanes.
  if (!n || n->Opcode() != kOpAshr || c.OpIsTransUnit(kOpAshr) || !ReadsWritten(d, 1, n, c)) return false;
  if (!IntLiterals(n, 2, s)) return false;
  IrInst* k = n->SourceDef(1);
  if (!k || k->Opcode() != kOpShl || !ReadsWritten(n, 1, k, c) || !IntLiterals(k, 2, t)) return false;
  if (n->SourceHasModifier(1) || d->SourceHasModifier(1)) return false;
  for (uint32_t p = 0; p < 4; ++p) {
    if (!d->DestWritesComponent(p)) continue;
    // Lane p of the and reads lane q of the ashr, which in turn reads its own selected lane of the
    // shl; the two amounts must agree along that path.
    const uint32_t q = SelAt(d->GetOperandSwizzle(1), p);
    const uint32_t amount = s[q] & 31;
    if (amount != (t[SelAt(n->GetOperandSwizzle(1), q)] & 31)) return false;
    // With an amount of 24 the shift pair alters only the top 24 bits, so m may use no bit of
    // 0xFFFFFF00: 0xFF passes, 0x1FF is refused.
    if (amount && (m[p] & ~(0xFFFFFFFFu >> amount))) return false;
  }
  const uint32_t through = Swizzle::Compose(n->GetOperandSwizzle(1), d->GetOperandSwizzle(1));
  ReadThrough(d, 1, k, 1, through);
  n->RemoveIfDead(c, false);
  return true;
}

// The sign-extension fold does not end the rule: step remembers it, so the change is still
// reported when the constant combining below is skipped or finds nothing.
uint32_t AndRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c) {
  if (info->ExtraUseLinkRule(d, c)) return 1;
  const uint32_t step = c.OptionOn(kOptionIntRules) && MaskedSignExtension(d, c) ? 1 : 0;
  if (d->sourceCount < i || (u && u->Opcode() == d->Opcode())) return step;
  return family_rules::CombineChainConstants(info, u, d, c) ? 1 : step;
}

// A shift of a shift by literals is one shift by the summed amounts.
bool ShiftOfShift(IrInst* d, CompileContext& c) {
  const uint32_t op = d->Opcode();
  uint32_t outer[4], inner[4], sum[4];
  if (c.OpIsTransUnit(op) || !IntLiterals(d, 2, outer)) return false;
  IrInst* n = d->SourceDef(1);
  // An inner shift with another reader would have to stay, so combining would not save an
  // instruction.
  if (!n || n->Opcode() != op || !ReadsWritten(d, 1, n, c) || n->PendingUses() > 1) return false;
  if (!IntLiterals(n, 2, inner) || d->SourceHasModifier(1) || n->SourceHasModifier(1)) return false;
  int32_t first = -1;
  for (uint32_t p = 0; p < 4; ++p) {
    if (!d->DestWritesComponent(p)) continue;
    // Amounts count modulo 32, the inner one taken from the lane d reads: a shl by 5 under a shl
    // by 3 becomes a shl by 8.
    sum[p] = (inner[SelAt(d->GetOperandSwizzle(1), p)] & 31) + (outer[p] & 31);
    if (sum[p] >= 32) {
      // Past 31 an arithmetic shift keeps only sign bits; the others would lose the value.
      if (op != kOpAshr) return false;
      // For 20 + 15 = 35 the cap matters: as a literal amount, 35 would count as 3 in its low five
      // bits.
      sum[p] = 31;
    }
    if (first < 0) first = int32_t(p);
  }
  if (first < 0) return false;
  // Lanes d does not write were never computed; they repeat a written amount so that the literal
  // holds no undefined values.
  for (uint32_t p = 0; p < 4; ++p)
    if (!d->DestWritesComponent(p)) sum[p] = sum[first];
  uint32_t litSel = 0;
  IrInst* lit = MakeLiteral(sum, kLitInt, d->DestMask(), c, &litSel);
  if (!lit) return false;
  ReadThrough(d, 1, n, 1, d->GetOperandSwizzle(1));
  BindLiteral(d, 2, lit, litSel);
  n->RemoveIfDead(c, false);
  return true;
}

// ((x shr s) and m) shl s is x and (m shl s).
bool MaskedShiftPair(IrInst* d, CompileContext& c) {
  uint32_t s2[4], m[4], s1[4], masks[4];
  if (c.OpIsTransUnit(kOpShl) || !IntLiterals(d, 2, s2)) return false;
  IrInst* a = d->SourceDef(1);
  if (!a || a->Opcode() != kOpAnd || !ReadsWritten(d, 1, a, c) || !IntLiterals(a, 2, m)) return false;
  IrInst* r = a->SourceDef(1);
  // Either right shift will do: the bits where they differ, the top s, are pushed out again by the
  // shl.
  if (!r || (r->Opcode() != kOpAshr && r->Opcode() != kOpShr) || !ReadsWritten(a, 1, r, c)) return false;
  if (!IntLiterals(r, 2, s1) || d->SourceHasModifier(1) || a->SourceHasModifier(1)) return false;
  int32_t first = -1;
  for (uint32_t p = 0; p < 4; ++p) {
    if (!d->DestWritesComponent(p)) continue;
    const uint32_t q = SelAt(d->GetOperandSwizzle(1), p);
    const uint32_t amount = s2[p] & 31;
    if (amount != (s1[SelAt(a->GetOperandSwizzle(1), q)] & 31)) return false;
    // With s = 4 and m = 0x0F the new mask is 0xF0: x = 0xAB gives 0xA0 both ways. Mask bits lost
    // off the top here belong to value bits the shl would have dropped too.
    masks[p] = m[q] << amount;
    if (first < 0) first = int32_t(p);
  }
  if (first < 0) return false;
  for (uint32_t p = 0; p < 4; ++p)
    if (!d->DestWritesComponent(p)) masks[p] = masks[first];
  const uint32_t through = Swizzle::Compose(a->GetOperandSwizzle(1), d->GetOperandSwizzle(1));
  uint32_t litSel = 0;
  IrInst* lit = MakeLiteral(masks, kLitInt, d->DestMask(), c, &litSel);
  if (!lit) return false;
  ReadThrough(d, 1, r, 1, through);
  BindLiteral(d, 2, lit, litSel);
  d->SetOpcode(kOpAnd);
  a->RemoveIfDead(c, false);
  return true;
}

// The components the simplifier still leaves open for a per-component rule.
bool Open(const ValueContext* v, const ComponentValues* frame, uint32_t k) {
  // Without a frame every written component is open.
  return v->Written(k) && (!frame || (frame->flags[k] & 1));
}

// imul and umul: constant factors of one, powers of two, and (imul, option 13) products of constants.
int32_t IntMulHook(ValueContext* v, ComponentValues* frame, CompileContext& c, bool signedForm) {
  // Whole-instruction rewrites come first and return at once; the component loop then visits all
  // four lanes, and 3 remains the answer if nothing applied.
  if (signedForm && c.OptionOn(13)) {
    v->MarkMultiplicativeForm();
    if (v->MergeMulChain()) return 1;
  }
  if (v->IntMulByOne()) return 0;
  if (v->IntMulByPowerOfTwo()) return 2;
  int32_t result = 3;
  for (uint32_t k = 0; k < 4; ++k)
    if (Open(v, frame, k) && v->IntMulPowerOfTwoComponent(k)) result = 2;
  return result;
}

// Without a constant divisor the quotient or remainder is the general result its third source holds.
int32_t GeneralResult(ValueContext* v) {
  IrInst* i = v->instruction;
  // An instruction without its general result has nothing to become.
  const uint32_t last = i->sourceCount - (i->TestFlag(kInstTrailingSource) ? 1 : 0);
  // The trailing source is not an operand: three sources with the last one trailing leave two, so
  // there is no general result and the answer is 3.
  if (last < 3 || !i->Operand(3) || (!i->SourceDef(3) && !i->Operand(3)->reg)) return 3;
  v->ReplaceByMovOfSource(3);
  return 0;
}

// The general result is used only if no component was rewritten, because replacing the whole
// instruction by a move would discard those rewrites.
int32_t UdivHook(ValueContext* v, ComponentValues* frame) {
  if (v->UdivByZeroOrOne()) return 0;
  if (v->UdivByMagic()) return 1;
  int32_t result = 3;
  for (uint32_t k = 0; k < 4; ++k)
    if (Open(v, frame, k) && (v->UdivByConstComponent(k) || v->UdivMagicComponent(k))) result = 0;
  return result == 3 ? GeneralResult(v) : result;
}

int32_t UremHook(ValueContext* v, ComponentValues* frame) {
  if (v->UremByZeroOrOne()) return 0;
  if (v->UremByPowerOfTwo() || v->UremByConst()) return 2;
  int32_t result = 3;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!Open(v, frame, k)) continue;
    // When components take different paths, the last one rewritten decides the answer.
    if (v->UremByConstComponent(k)) result = 0;
    else if (v->UremPowerOfTwoComponent(k) || v->UremGeneralComponent(k)) result = 2;
  }
  return result == 3 ? GeneralResult(v) : result;
}

}  // namespace

namespace family_rules {

// Returns whether the opcode is one handled here; answer is written only in that case. The opcode
// comes from info when there is one, else from the instruction.
bool SimplifyHook(OpcodeInfo* info, ValueContext* v, ComponentValues* frame, CompileContext& c, int32_t* answer) {
  if (!v || !v->instruction) return false;
  switch (info ? uint32_t(info->opcode) : v->instruction->Opcode()) {
    case 250: *answer = IntMulHook(v, frame, c, true); return true;
    case 252: *answer = IntMulHook(v, frame, c, false); return true;
    case 434: *answer = UdivHook(v, frame); return true;
    case 435: *answer = UremHook(v, frame); return true;
    default: return false;
  }
}

// True means the opcode belongs to this family, even when bits is 0 because nothing changed.
bool IntegerUseLinkRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits) {
  switch (d->Opcode()) {
    case kOpIadd: *bits = IntAddRule(info, u, i, d, c); return true;
    case kOpIsub: *bits = IntSubRule(info, u, i, d, c); return true;
    case kOpIor:
      *bits = c.OptionOn(kOptionIntRules) && MergeMasks(d, c) ? 1 : ChainGate(info, u, i, d, c);
      return true;
    case kOpAnd: *bits = AndRule(info, u, i, d, c); return true;
    case kOpAshr:
    // Right shifts have no ChainGate fallback, and the masked pair is tried only for shl, whose
    // outer shift it needs.
    case kOpShr: *bits = c.OptionOn(kOptionIntRules) && ShiftOfShift(d, c) ? 1 : 0; return true;
    case kOpShl:
      *bits = c.OptionOn(kOptionIntRules) && (ShiftOfShift(d, c) || MaskedShiftPair(d, c)) ? 1 : 0;
      return true;
    default: return false;
  }
}

}  // namespace family_rules

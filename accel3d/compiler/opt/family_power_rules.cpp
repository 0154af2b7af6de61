// The power pattern exp(k * log y): for k of 0, 1, 2, 4 and (with a square root) 0.5 the
// exponential becomes a constant, a copy, multiplies or a square root of y.
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "family_rules.h"
#include "family_support.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "swizzle.h"

namespace {

using namespace family_support;

constexpr uint32_t kOptionPower = 39;
constexpr uint32_t kOpAdd = 17, kOpMul = 18, kOpMov = 48, kOpExp = 53, kOpSqrt = 66, kOpAdd150 = 150;
constexpr uint32_t kOneBits = 0x3F800000u;

float F(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

uint32_t Replicate(uint32_t c) { return c * 0x01010101u; }

// The one component the instruction writes; 4 when it writes none or several.
uint32_t OnlyWritten(const IrInst* i) {
  uint32_t found = 4;
  for (uint32_t p = 0; p < 4; ++p) {
    if (!i->DestWritesComponent(p)) continue;
    if (found != 4) return 4;
    found = p;
  }
  return found;
}

// Slot of e reads component c of y through its replicate, with the absolute flag given.
void ReadY(IrInst* e, uint32_t slot, IrInst* y, uint32_t c, bool absolute) {
  e->SetSourceDef(slot, y, true);
  e->SetOperandNumberType(slot, y->OperandRegNumber(0), y->OperandRegType(0));
  e->SetOperandSwizzle(slot, Replicate(c));
  e->SetSourceNeg(slot, false);
  e->SetSourceAbs(slot, absolute);
}

// e keeps only its first source, ready to be rebuilt as the opcode with n sources.
void Reshape(IrInst* e, uint32_t opcode, uint32_t n, CompileContext& c) {
  IrInst::TurnIntoMovOfSource(e, 1, false, c);
  if (opcode == kOpMov) return;
  e->ChangeOpcode(opcode);
  e->sourceCount = n;
}

bool PowerReduction(IrInst* e, CompileContext& c) {
  // A trailing source would need carrying through every rewritten form.
  if (!c.graph || e->TestFlag(kInstTrailingSource) || e->SourceHasModifier(1)) return false;
  const uint32_t p = OnlyWritten(e);
  IrInst* q = e->SourceDef(1);
  if (p > 3 || !q || q->clamp) return false;
  const bool qIsLog = q->Opcode() == 56 || q->Opcode() == 57;
  if (!qIsLog)
    for (uint32_t s = 1; s <= q->SourceCount() && s <= q->sourceCount; ++s)
      if (q->SourceHasModifier(s)) return false;
  // The exponential and the log are scalar: each reads its first used selector wherever it writes.
  uint32_t comp = SelAt(Swizzle::FillUnusedWithFirst(e->GetOperandSwizzle(1)), p);
  float k = 1.0f;
  int32_t g = 0;
  IrInst* candidate = q;
  if (q->IsMoveLike()) {
    candidate = q->SourceDef(1);
    comp = SelAt(q->GetOperandSwizzle(1), comp);
    g = q->outputScale;
  } else if (q->Opcode() == kOpMul) {
    g = q->outputScale;
    uint32_t kind = 0, value = 0, slot = 0;
    for (uint32_t s = 1; s <= 2 && !slot; ++s) {
      const IrInst* l = q->SourceDef(s);
      if (l && l->IsLiteralDef() && q->SourceUniformLiteral(s, &kind, &value, q->DestMask())) slot = s;
    }
    if (!slot) return false;
    k = F(value);
    candidate = q->SourceDef(3 - slot);
    comp = SelAt(q->GetOperandSwizzle(3 - slot), comp);
  } else if (q->Opcode() == kOpAdd || q->Opcode() == kOpAdd150) {
    // The add's own output scale doubles or halves the exponent as a multiply's does.
    g = q->outputScale;
    if (!q->SourceDef(1) || q->SourceDef(1) != q->SourceDef(2) || q->GetOperandSwizzle(1) != q->GetOperandSwizzle(2))
      return false;
    k = 2.0f;
    candidate = q->SourceDef(1);
    comp = SelAt(q->GetOperandSwizzle(1), comp);
  }
  IrInst* log = candidate;
  if (!log || !IrInst::FindLogForComponent(&log, comp, c)) return false;
  IrInst* y = log->SourceDef(1);
  if (!y) return false;
  const int32_t scale = g + log->outputScale;
  if (scale < -3 || scale > 3) return false;
  k *= scale >= 0 ? float(1u << scale) : 1.0f / float(1u << -scale);
  const bool root = k == 0.5f && c.target && c.target->HasHardwareOpcode(kOpSqrt, c);
  if (k != 0.0f && k != 1.0f && k != 2.0f && k != 4.0f && !root) return false;
  const uint32_t yc = SelAt(Swizzle::FillUnusedWithFirst(log->GetOperandSwizzle(1)), comp);
  const bool absolute = log->SourceAbs(1);
  // A constant is read through a copy of its own rather than gaining a use; the copy starts with
  // the one use of its first read.
  const bool copied = k != 0.0f && y->IsConstantClass();
  if (copied) y = y->CloneNextTo(c);
  IrInst* product = nullptr;
  if (k == 0.0f) {
    const uint32_t ones[4] = {kOneBits, kOneBits, kOneBits, kOneBits};
    uint32_t sel = 0;
    IrInst* one = MakeLiteral(ones, kLitFloat, kSelAllWritten, c, &sel);
    if (!one) return false;
    Reshape(e, kOpMov, 1, c);
    BindLiteral(e, 1, one, Replicate(SelAt(sel, 0)));
  } else if (k == 4.0f) {
    // (y * y) * (y * y), the square made once.
    product = IrInst::Create(kOpMul, c);
    product->defFlag = 1;
    product->SetOperandNumberType(0, int32_t(product->id), 0);
    product->SetOperandSwizzle(0, e->DestMask());
    product->counter = c.graph->passCounter;
    if (c.graph->KeepsUseLists()) product->uses = GrowArray::Create(c.PassArena(), 2);
    if (e->TestFlag(kInstPinned)) product->SetFlag(kInstPinned);
    product->sourceCount = 2;
    ReadY(product, 1, y, yc, absolute);
    ReadY(product, 2, y, yc, absolute);
    e->block->InsertInstrBefore(e, product);
    product->SetFlag(kInstLinked);
    Reshape(e, kOpMul, 2, c);
    for (uint32_t s = 1; s <= 2; ++s) {
      e->SetSourceDef(s, product, true);
      e->SetOperandNumberType(s, int32_t(product->id), 0);
      e->SetOperandSwizzle(s, Replicate(p));
      e->SetSourceNeg(s, false);
      e->SetSourceAbs(s, false);
    }
  } else {
    const uint32_t opcode = k == 1.0f ? kOpMov : k == 2.0f ? kOpMul : kOpSqrt;
    const uint32_t n = opcode == kOpMul ? 2 : 1;
    Reshape(e, opcode, n, c);
    for (uint32_t s = 1; s <= n; ++s) ReadY(e, s, y, yc, absolute);
  }
  if (copied) y->DropUse();
  // What the exponential read before goes when nothing else reads it.
  q->RemoveIfDead(c, false);
  if (candidate != q && candidate->TestFlag(kInstLinked)) candidate->RemoveIfDead(c, false);
  return true;
}

// The first component the instruction writes; 4 when none.
uint32_t FirstWritten(const IrInst* i) {
  for (uint32_t p = 0; p < 4; ++p)
    if (i->DestWritesComponent(p)) return p;
  return 4;
}

// e is exp(table * log y) with a literal table that is not one value: the table and the log.
bool TablePower(IrInst* e, const IrInst** table, IrInst** log, CompileContext& c) {
  IrInst* m = e->Opcode() == kOpExp && e->sourceCount >= 1 ? e->SourceDef(1) : nullptr;
  const uint32_t p = FirstWritten(e);
  if (!m || p > 3 || m->Opcode() != kOpMul || !m->IsSimpleDef() || m->sourceCount < 2) return false;
  const uint32_t comp = SelAt(e->GetOperandSwizzle(1), p);
  for (uint32_t s = 1; s <= 2; ++s) {
    const IrInst* l = m->SourceDef(s);
    uint32_t kind = 0, value = 0;
    if (!l || !l->IsLiteralDef() || m->SourceUniformLiteral(s, &kind, &value, m->DestMask())) continue;
    IrInst* found = m->SourceDef(3 - s);
    if (!found || !IrInst::FindLogForComponent(&found, SelAt(m->GetOperandSwizzle(3 - s), comp), c)) continue;
    *table = l;
    *log = found;
    return true;
  }
  return false;
}

// Two exponentials of one table and one log source write the halves of one register: its slot is
// marked used in the compile output.
void SharedPowerMark(IrInst* e, CompileContext& c) {
  // Only the last write of the register marks it: a continued one leaves that to its continuation.
  if (e->TestFlag(kInstContinued) || !e->TestFlag(kInstTrailingSource)) return;
  IrInst* p = e->TrailingSourceDef();
  if (!p || p->PendingUses() != 1 || p->clamp != e->clamp || p->outputScale != e->outputScale) return;
  const IrInst* tableE = nullptr;
  const IrInst* tableP = nullptr;
  IrInst* logE = nullptr;
  IrInst* logP = nullptr;
  if (!TablePower(e, &tableE, &logE, c) || !TablePower(p, &tableP, &logP, c) || tableE != tableP) return;
  const IrInst* yE = logE->SourceDef(1);
  const IrInst* yP = logP->SourceDef(1);
  if (!yE || !(yE == yP || IrInst::SameValue(yE, yP)) || logE->GetOperandSwizzle(1) != logP->GetOperandSwizzle(1) ||
      logE->SourceNeg(1) != logP->SourceNeg(1) || logE->SourceAbs(1) != logP->SourceAbs(1))
    return;
  const int32_t reg = e->OperandRegNumber(0);
  if (reg >= 0) c.MarkOutputSlotUsed(uint32_t(reg));
}

}  // namespace

bool IrInst::FindLogForComponent(IrInst** slot, uint32_t c, CompileContext& context) {
  IrInst* l = slot ? *slot : nullptr;
  // A log's trailing source chain is finite; the bound guards a malformed cycle.
  for (uint32_t steps = 0; l && steps < 64; ++steps) {
    const uint32_t op = l->Opcode();
    if (op != 56 && !(op == 57 && !context.CanUseFeature106For(l))) return false;
    if (l->SourceNeg(1) || l->clamp) return false;
    if (l->DestMask() == MakeSelector(c == 0 ? 0 : 1, c == 1 ? 0 : 1, c == 2 ? 0 : 1, c == 3 ? 0 : 1)) {
      *slot = l;
      return true;
    }
    if (!l->TestFlag(kInstTrailingSource)) return false;
    l = l->TrailingSourceDef();
  }
  return false;
}

namespace family_rules {

bool PowerUseLinkRule(IrInst* d, CompileContext& c, uint32_t* bits) {
  if (d->Opcode() != kOpExp) return false;
  *bits = 0;
  if (d->TestFlag(kInstPinned) || !c.OptionOn(kOptionPower)) return true;
  if (PowerReduction(d, c)) *bits = 1;
  else SharedPowerMark(d, c);
  return true;
}

}  // namespace family_rules

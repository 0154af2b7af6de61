// Predicates and small rewrites that the optimisation rules, the graph clean-ups and the
// translator share.
#include <cmath>
#include <cstring>

#include "chip_info.h"
#include "ir_block.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "output_scale.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

// Entry k holds 2 to the power k - 3, so a scale code is the table index less 3: 4.0 sits at index
// 5 and has code 2, 1.0 sits at index 3 and has code 0.
constexpr float kScaleValues[7] = {0.125f, 0.25f, 0.5f, 1.0f, 2.0f, 4.0f, 8.0f};
constexpr uint32_t kSignBit = 0x80000000u;

// The bytes are copied because reading a float through a uint32_t pointer would break the aliasing
// rules.
float FloatOf(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint32_t BitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Infinity has the same full exponent but a zero mantissa, so 0x7F800000 is not a NaN here while
// 0x7FC00000 is. The sign bit plays no part.
bool IsNanPattern(uint32_t bits) { return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0; }

// Index into the scale table, -1 when none matches (NaN never compares equal).
int32_t ScaleIndex(uint32_t bits) {
  if (IsNanPattern(bits)) return -1;
  float f = FloatOf(bits);
  // Exact comparison is enough, since powers of two have exact float forms. Zero, negative scales
  // and values such as 3.0 match nothing.
  for (int32_t k = 0; k < 7; ++k)
    if (f == kScaleValues[k]) return k;
  return -1;
}

bool IsUnitOrTwo(uint32_t bits) {
  float f = FloatOf(bits);
  return f == 1.0f || f == -1.0f || f == 2.0f || f == -2.0f;
}

}  // namespace

bool OutputScaleIsPow2(uint32_t bits) { return ScaleIndex(bits) >= 0; }

// Code 0 comes back both for 1.0 and for a value that is no table entry, so 3.0 and 1.0 look
// alike. A caller that must tell them apart needs OutputScaleCodeChecked.
int32_t OutputScaleCode(uint32_t bits) {
  int32_t k = ScaleIndex(bits);
  return k < 0 ? 0 : k - 3;
}

// On failure *out keeps what it held before the call.
bool OutputScaleCodeChecked(uint32_t bits, int32_t* out) {
  int32_t k = ScaleIndex(bits);
  if (k < 0) return false;
  *out = k - 3;
  return true;
}

// A code outside -3 to 3 scales by nothing rather than reading past the table.
float OutputScaleValue(int32_t code) { return code >= -3 && code <= 3 ? kScaleValues[code + 3] : 1.0f; }

// With code 0 the bits pass through with no float arithmetic, so a NaN pattern stays as it was.
// With code 1, 0x3F800000 (1.0) becomes 0x40000000 (2.0).
void IrInst::ApplyOutputScale(uint32_t* out, const IrInst* instruction, uint32_t bits) {
  int32_t code = instruction->outputScale;
  *out = code != 0 ? BitsOf(FloatOf(bits) * OutputScaleValue(code)) : bits;
}

// The sign is flipped as a bit, so it works for zero and NaN patterns too: 0 becomes 0x80000000. A
// phi's sources are taken as unmodified.
void IrInst::ApplySourceNeg(uint32_t* out, const IrInst* instruction, uint32_t i, uint32_t bits) {
  *out = !instruction->IsPhi() && instruction->SourceNeg(i) ? bits ^ kSignBit : bits;
}

// Where a source has both modifiers, this step has to run before ApplySourceNeg to give -|x|; the
// other way round would wipe the negate.
void IrInst::ApplySourceAbs(uint32_t* out, const IrInst* instruction, uint32_t i, uint32_t bits) {
  *out = !instruction->IsPhi() && instruction->SourceAbs(i) && (bits & kSignBit) ? bits & ~kSignBit : bits;
}

bool IrInst::NegatePatternAllowsFold(const IrInst* instruction) {
  switch (instruction->Opcode()) {
    // An add needs one source without a negate, because OperandValueYielding puts the value there
    // and zero in the other.
    case 17:
      return !(instruction->SourceNeg(1) && instruction->SourceNeg(2));
    // Two negates cancel in a product, so value * 1 keeps its sign only when both sources agree.
    case 18:
      return instruction->SourceNeg(1) == instruction->SourceNeg(2);
    case 19:
      return instruction->SourceNeg(1) == instruction->SourceNeg(2) || instruction->SourceNeg(3);
    default:
      return false;
  }
}

// Tells what the source at the given position must hold for the whole instruction to yield value.
// PushSwizzleIntoSources asks this for each source in turn to make a literal come out of an
// arithmetic instruction.
void IrInst::OperandValueYielding(uint32_t* out, const IrInst* instruction, uint32_t position, uint32_t value) {
  const uint32_t one = BitsOf(1.0f);
  switch (instruction->Opcode()) {
    case 17: {
      // The other operand adds nothing; which one carries the value follows source 1's negate.
      uint32_t valuePos = instruction->SourceNeg(1) ? 2 : 1;
      *out = position == valuePos ? value : 0;
      return;
    }
    // A product passes the value on as value * 1.
    case 18:
      *out = position == 1 ? value : one;
      return;
    case 19:
      // With source 3 negated the value travels through the product as value * 1 + 0; otherwise
      // the product is 0 * 0 and source 3 carries the value.
      if (instruction->SourceNeg(3))
        *out = position == 1 ? value : position == 2 ? one : 0;
      else
        *out = position == 3 ? value : 0;
      return;
    // These opcodes give back the value when all their sources hold it, so the position does not
    // matter.
    case 21:
    case 22:
    case 24:
    case 48:
      *out = value;
      return;
    // The bits returned for an opcode without a rule form a NaN pattern.
    default:
      *out = 0x7FFFFFFDu;
      return;
  }
}

// Sorts compare opcodes by relation. The opcode groups give only 0 to 3; codes 4 to 7 can come
// only from the word kept by 134 to 136. The result 8 means no compare, and RewriteAsOpcodePair
// relies on it lying above 7.
uint32_t IrInst::CompareCode(const IrInst* instruction) {
  switch (instruction->Opcode()) {
    case 31: case 35: case 38: case 186: case 205: case 221: case 256:
      return 0;
    case 34: case 41: case 189: case 210: case 222:
      return 1;
    case 32: case 37: case 39: case 187: case 206: case 208: case 211: case 213: case 257:
      return 2;
    case 33: case 36: case 40: case 188: case 207: case 209: case 212: case 214: case 258:
      return 3;
    case 134: case 135: case 136:
      return instruction->classData[0];
    default:
      return 8;
  }
}

// Only the ifs keep their relation in a word; every other compare names it by its opcode.
void IrInst::SetCompareCode(IrInst* instruction, uint32_t code) {
  // For other opcodes the call silently changes nothing.
  const uint32_t op = instruction->Opcode();
  if (op >= 134 && op <= 136) instruction->classData[0] = code;
}

// Whole operands trade places, each with its definition, selector and modifiers. The instruction
// still reads the same two definitions, so no use count needs changing.
void IrInst::SwapOperands(IrInst* instruction, uint32_t a, uint32_t b) {
  if (a == b) return;
  IrOperand* x = instruction->EnsureOperand(a);
  IrOperand* y = instruction->EnsureOperand(b);
  IrOperand t = *x;
  *x = *y;
  *y = t;
  // Only the inline slots carry a per-operand word.
  if (a < kInlineOperands && b < kInlineOperands) {
    uint32_t w = instruction->operandWords[a];
    instruction->operandWords[a] = instruction->operandWords[b];
    instruction->operandWords[b] = w;
  }
}

// Settles the order of sources 1 and 2 so that later rules need to look for a literal in fewer
// places. A lone literal in source 1 moves to source 2: 2.0 * x becomes x * 2.0.
void IrInst::CanonicalizeCommutative(IrInst* instruction, CompileContext& context) {
  uint32_t op = instruction->Opcode();
  if (op == 176 || op == 177 || !context.OpIsCommutative(op)) return;
  if (instruction->SourceCount() < 2) return;
  uint32_t kind1 = 0, kind2 = 0, v1 = 0, v2 = 0;
  bool lit1 = instruction->SourceUniformLiteral(1, &kind1, &v1, 0);
  bool lit2 = instruction->SourceUniformLiteral(2, &kind2, &v2, 0);
  // An instruction with a NaN literal keeps its order.
  if ((lit1 && IsNanPattern(v1)) || (lit2 && IsNanPattern(v2))) return;
  bool swap;
  // Without a literal in source 1 only the register type flag decides. With two literals, one of
  // magnitude 1 or 2 goes second: (2.0, 3.0) becomes (3.0, 2.0), while (3.0, 2.0) stays.
  if (!lit1)
    swap = instruction->SourceRegTypeFlagBit7(1) && !instruction->SourceRegTypeFlagBit7(2);
  else if (!lit2)
    swap = true;
  else
    swap = IsUnitOrTwo(v1) && !IsUnitOrTwo(v2);
  if (swap) SwapOperands(instruction, 1, 2);
}

namespace {

// Empties slot i without touching its definition's uses: the caller has settled them.
void ClearSlotRaw(IrInst* instruction, uint32_t i) {
  if (IrOperand* op = instruction->Operand(i)) {
    // The definition is detached first, so ClearOperand finds none to act on.
    op->def = nullptr;
    instruction->ClearOperand(i);
  }
}

// Drops this instruction's use of the definition, from its use list as well when the graph keeps them.
void ReleaseSourceDef(IrInst* instruction, IrInst* definition, CompileContext& context) {
  // The list entry has to go before the count is lowered, because that last call may remove the
  // definition. Callers clear their own pointer to it beforehand for the same reason.
  ShaderGraph* g = context.graph;
  if (g && g->KeepsUseLists() && definition->uses)
    definition->uses->RemoveValue(reinterpret_cast<uintptr_t>(instruction));
  definition->ReleaseUseAndRemoveIfDead(context);
}

void SetLiteralSource(IrInst* instruction, uint32_t i, float value, CompileContext& context) {
  uint32_t b = BitsOf(value);
  uint32_t bits[4] = {b, b, b, b};
  instruction->SetSourceLiteralBits(context.graph, i, bits);
}

}  // namespace

// Turns the instruction into opcode 48 reading only its old source k. With keepOthers set, the
// other definitions are detached without giving up their uses, which are then the caller's to
// settle.
void IrInst::TurnIntoMovOfSource(IrInst* instruction, uint32_t k, bool keepOthers, CompileContext& context) {
  // The operand is copied out first because the loop below empties slot k along with the rest.
  const IrOperand* kept = instruction->Operand(k);
  IrOperand saved = kept ? *kept : IrOperand{};
  uint32_t n = instruction->sourceCount;
  for (uint32_t i = 1; i <= n; ++i) {
    IrOperand* op = instruction->Operand(i);
    if (!op) continue;
    IrInst* d = op->def;
    op->def = nullptr;
    if (i != k && d && !keepOthers) ReleaseSourceDef(instruction, d, context);
    ClearSlotRaw(instruction, i);
  }
  instruction->SetOpcodeAndTrim(48);
  // The kept definition's use moves with it from slot k to slot 1, so its counts stay.
  instruction->SetOperand(1, saved);
  instruction->sourceCount = 1;
}

// Rewrites 148, 149 and 151 in terms of the basic arithmetic opcodes 17 (add) and 19
// (multiply-add). Any other opcode becomes a 17 with its sources as they are.
void IrInst::LowerToAddOrMad(IrInst* instruction, CompileContext& context) {
  uint32_t op = instruction->Opcode();
  instruction->ChangeOpcode(op == 148 ? 19 : 17);
  // The new opcode can take more sources than the old one stored, so the count is raised before
  // literals go into slots 2 and 3.
  if (instruction->sourceCount < instruction->SourceCount()) instruction->sourceCount = instruction->SourceCount();
  // All flags are dropped here, so the linked flag has to be set again: the instruction keeps its
  // place in the block.
  instruction->ClearFlags();
  instruction->SetFlag(kInstLinked);
  instruction->SetOperandNumberType(0, int32_t(instruction->id), 0);
  if (op == 148) {
    // (-x * 1 + 0.5) * 2 = 1 - 2x
    instruction->SetSourceNeg(1, true);
    SetLiteralSource(instruction, 2, 1.0f, context);
    SetLiteralSource(instruction, 3, 0.5f, context);
    instruction->outputScale = 1;
  } else if (op == 151) {
    // Opcode 151 becomes -x + 1.0, so x = 0.25 gives 0.75.
    SetLiteralSource(instruction, 2, 1.0f, context);
    instruction->SetSourceNeg(1, true);
  } else if (op == 149) {
    // Opcode 149 is a subtraction, written as a + (-b).
    instruction->SetSourceNeg(2, true);
  }
}

// Makes the instruction choose between its sources 1 and 2 by component c of condition: nonzero
// takes source 1, zero takes source 2. A literal condition settles the choice now and leaves a
// plain move; any other becomes a select with opcode 35.
void IrInst::RewriteWithSourceFold(IrInst* instruction, IrInst* condition, uint32_t c, CompileContext& context) {
  ShaderGraph* g = context.graph;
  bool pinned = instruction->TestFlag(kInstPinned);
  if (c < 4 && condition->HasLiteralComponent(c)) {
    // Masking off the sign makes -0.0 (0x80000000) count as zero, so it picks source 2 like 0.0
    // does.
    uint32_t v = reinterpret_cast<const LiteralWords*>(condition->classData)->pairs[c].value;
    TurnIntoMovOfSource(instruction, (v & 0x7FFFFFFFu) ? 1 : 2, false, context);
    if (g) ++g->sourceFoldMoves;
  } else {
    IrOperand s1 = *instruction->EnsureOperand(1);
    IrOperand s2 = *instruction->EnsureOperand(2);
    // The trailing source must stay last. It is lifted out before the slots are rebuilt, since old
    // source 1 needs slot 3, and goes back in slot 4.
    bool trailing = instruction->TestFlag(kInstTrailingSource) && instruction->sourceCount > 2;
    IrOperand t = trailing ? *instruction->Operand(instruction->sourceCount) : IrOperand{};
    if (trailing) ClearSlotRaw(instruction, instruction->sourceCount);
    instruction->SetOpcode(35);
    IrOperand cond{};
    cond.reg = condition->OperandReg(0);
    cond.number = condition->OperandRegNumber(0);
    cond.type = condition->OperandRegType(0);
    instruction->SetOperand(1, cond);
    instruction->SetOperandSwizzle(1, MakeSelector(uint8_t(c), 0, 0, 0));
    // The operand built above has no definition yet; this step binds it to condition.
    instruction->SetSourceDef(1, condition, true);
    // The old sources go in reversed, because opcode 35 takes slot 2 when the condition is zero.
    // Both are still read by this instruction, so their uses carry over.
    instruction->SetOperand(2, s2);
    instruction->SetOperand(3, s1);
    instruction->sourceCount = 3;
    if (trailing) {
      instruction->SetOperand(4, t);
      instruction->sourceCount = 4;
    }
    if (g) ++g->sourceFoldSelects;
  }
  // The pinned flag ends as it was on entry, whatever the rewrite did to it.
  if (pinned)
    instruction->SetFlag(kInstPinned);
  else
    instruction->ClearFlag(kInstPinned);
}

// Rebuilds a compare as the two-source opcode that the table gives for its relation code. An
// instruction with code 8 is left untouched.
void IrInst::RewriteAsOpcodePair(IrInst* instruction, CompileContext& context) {
  static constexpr uint32_t kOpcodes[8] = {38, 41, 39, 40, 39, 40, 205, 210};
  uint32_t code = CompareCode(instruction);
  if (code > 7) return;
  IrOperand s1 = *instruction->EnsureOperand(1);
  IrOperand s2 = *instruction->EnsureOperand(2);
  // Codes 4 and 5 are the mirrored forms of 2 and 3 and share their opcodes, so the sources are
  // swapped: code 5 on (a, b) becomes opcode 40 on (b, a).
  if (code == 4 || code == 5) {
    IrOperand t = s1;
    s1 = s2;
    s2 = t;
  }
  IrBlock* b = instruction->block;
  // The if header must not go on treating this instruction as its condition once it is an ordinary
  // compare.
  if (b && b->IsIfHeader() && static_cast<IfHeaderBlock*>(b)->condition == instruction)
    static_cast<IfHeaderBlock*>(b)->condition = nullptr;
  // Nothing below links the instruction in again, so it is outside the block on return.
  if (instruction->prev && instruction->next) instruction->UnlinkFromBlock();
  // Construction takes a fresh id; the rewrite keeps its own, its uses and their count.
  uint32_t id = instruction->id, counter = instruction->counter;
  GrowArray* uses = instruction->uses;
  instruction->Construct(kOpcodes[code], context);
  // Gives back the id that Construct took, which keeps the numbering free of gaps.
  --context.nextInstrId;
  instruction->id = id;
  instruction->counter = counter;
  instruction->uses = uses;
  // In a destination selector 1 marks a lane that is not written, so the result goes to the first
  // lane only.
  instruction->ops[0].SetSelector(MakeSelector(0, 1, 1, 1));
  instruction->SetOperandNumberType(0, int32_t(id), 0);
  instruction->SetOperand(1, s1);
  instruction->SetOperand(2, s2);
  instruction->sourceCount = 2;
  if (context.graph) ++context.graph->opcodePairRewrites;
}

// Looks for a source that already supplies the value in a lane the instruction writes. Returns its
// 1-based position, or 0 with *outComponent unchanged. Values are compared as bits, so 0.0 and
// -0.0 differ and equal NaN patterns match.
uint32_t IrInst::FindSourceWithLiteral(const IrInst* instruction, uint32_t value, uint32_t* outComponent) {
  uint32_t n = instruction->SourceCount();
  for (uint32_t c = 0; c < 4; ++c) {
    if (!instruction->DestWritesComponent(c)) continue;
    for (uint32_t i = 1; i <= n; ++i) {
      const IrInst* d = instruction->SourceDef(i);
      const IrOperand* op = instruction->Operand(i);
      if (!d || !op || d->OperandRegType(0) != 56) continue;
      // The selector maps the lane to a component of the literal; a value above 3 means the lane
      // takes nothing from this source.
      uint32_t k = op->selector[c];
      if (k > 3 || !d->HasLiteralComponent(k)) continue;
      if (reinterpret_cast<const LiteralWords*>(d->classData)->pairs[k].value != value) continue;
      *outComponent = k;
      return i;
    }
  }
  return 0;
}

// Removes the sources whose selector reads no component and closes the gaps, keeping the order of
// the rest. Only the selector is tested, not the value behind it.
void IrInst::DropConstZeroSources(IrInst* instruction, CompileContext& context) {
  uint32_t n = instruction->sourceCount;
  uint32_t i = 1;
  while (i <= n) {
    IrOperand* op = instruction->Operand(i);
    if (!op || op->Selector() != kSelNoneRead) {
      ++i;
      continue;
    }
    // The dropped source's use goes with it, so the counts stay exact.
    if (IrInst* d = op->def) {
      op->def = nullptr;
      ReleaseSourceDef(instruction, d, context);
    }
    // The next source moves into slot i, so i must not advance. With A, unread, C the second is
    // dropped, C lands in slot 2 and is tested there, and the count becomes 2.
    for (uint32_t j = i; j < n; ++j) *instruction->EnsureOperand(j) = *instruction->Operand(j + 1);
    // After the shift the last slot duplicates its neighbour, so it is emptied without releasing a
    // use.
    ClearSlotRaw(instruction, n);
    --n;
  }
  instruction->sourceCount = n;
}

// Narrows a three-source compare-select to a compare with one value source. The kind is the
// position of the source left out: 3 keeps sources 1 and 2, 2 keeps sources 1 and 3.
void IrInst::ReduceCompareSelect(IrInst* instruction, uint32_t kind, CompileContext& context) {
  uint32_t op = instruction->Opcode();
  if ((op != 35 && op != 36 && op != 37) || (kind != 2 && kind != 3)) return;
  bool k3 = kind == 3;
  // Leaving out source 2 keeps the value of the failed test, so the test is inverted: 36 and 37
  // trade 172 for 173. It works as not (x >= 0) being the same as -x > 0.
  uint32_t newOp = op == 35 ? (k3 ? 171 : 174) : op == 36 ? (k3 ? 172 : 173) : (k3 ? 173 : 172);
  uint32_t n = instruction->sourceCount;
  bool trailing = instruction->TestFlag(kInstTrailingSource) && n > 3;
  IrOperand s1 = *instruction->EnsureOperand(1);
  IrOperand s2 = *instruction->EnsureOperand(2);
  IrOperand s3 = *instruction->EnsureOperand(3);
  IrOperand t = trailing ? *instruction->Operand(n) : IrOperand{};
  // The negate is toggled rather than set, so a source that was already negated becomes plain.
  // Opcode 35 needs no negate, as x and -x are zero together.
  if (op != 35 && !k3) s1.SetFlags(kModNegate, !(s1.modifiers & kModNegate));
  // Refers to the local copy, so it stays valid when the slots are emptied below.
  IrOperand& dropped = k3 ? s3 : s2;
  for (uint32_t i = 1; i <= n; ++i) ClearSlotRaw(instruction, i);
  instruction->SetOpcode(newOp);
  instruction->SetOperand(1, s1);
  instruction->SetOperand(2, k3 ? s2 : s3);
  instruction->sourceCount = 2;
  if (trailing) {
    instruction->SetOperand(3, t);
    instruction->sourceCount = 3;
    // The trailing definition now also feeds source 3; the dropped source lets go of its use.
    if (dropped.def) ReleaseSourceDef(instruction, dropped.def, context);
    IrInst* appended = t.def;
    // Two slots now read this definition, so a second use is entered in both the list and the
    // count. A null definition has no use to enter.
    if (appended) {
      ShaderGraph* g = context.graph;
      if (g && g->KeepsUseLists() && appended->uses) appended->uses->Append(reinterpret_cast<uintptr_t>(instruction));
      appended->AddUse();
    }
    instruction->AppendSourceBeforeTrailing(appended);
  } else {
    // The dropped source moves to slot 3 whole, its use with it.
    instruction->ClearFlag(kInstTrailingSource);
    instruction->SetOperand(3, dropped);
    instruction->sourceCount = 3;
  }
}

namespace {

// Every user of from, last use first, has its first source that reads from rebound to to.
void RebindUsers(IrInst* from, IrInst* to) {
  GrowArray* uses = from->uses;
  if (!uses) return;
  // Rebinding can take entries off this very list. Walking from the end keeps the entries still to
  // come in place, and k is clamped again in case the list shrank by more than one.
  for (uint32_t k = uses->size; k > 0; --k) {
    if (k > uses->size) k = uses->size;
    if (k == 0) break;
    IrInst* user = reinterpret_cast<IrInst*>(uses->data[k - 1]);
    uint32_t n = user->sourceCount;
    for (uint32_t i = 1; i <= n; ++i) {
      if (user->SourceDef(i) == from) {
        user->SetSourceDef(i, to, true);
        // One source is rebound per list entry, so a user entered twice has its second source
        // handled on its other turn.
        break;
      }
    }
  }
}

// Null gives false, so a missing source can be passed straight in.
bool IsExportClass(const IrInst* d) { return d && d->DescHas(kFb2, 0x10); }

}  // namespace

// In pixel shaders, lets the users of some instructions read an export-class value directly. This
// covers a multiply of that value by a literal and a move with an output modifier. The users then
// get the value without the factor or modifier, and the bypassed instruction stays in its block.
void ShaderGraph::RewireMulUsers() {
  if (!IsPixelShader()) return;
  for (IrListNode* bn = blocks.head.next; bn && bn != &blocks.tail; bn = bn->next) {
    IrBlock* b = static_cast<IrBlock*>(bn);
    // The walk runs strictly between the markers, so neither is examined, and a block without a
    // start marker is passed over.
    for (IrListNode* n = b->startMarker ? b->startMarker->next : nullptr; n && n != b->endMarker; n = n->next) {
      IrInst* inst = static_cast<IrInst*>(n);
      if (inst->Opcode() == 18) {
        IrInst* d1 = inst->SourceDef(1);
        IrInst* d2 = inst->SourceDef(2);
        IrInst* exp = nullptr;
        if (IsExportClass(d1) && d2 && d2->IsLiteralDef()) exp = d1;
        else if (IsExportClass(d2) && d1 && d1->IsLiteralDef()) exp = d2;
        if (exp) RebindUsers(inst, exp);
      } else if (inst->IsMoveLike() && inst->HasOutputModifier() && IsExportClass(inst->SourceDef(1))) {
        RebindUsers(inst, inst->SourceDef(1));
      }
    }
  }
}

namespace {

// Far more than any real move chain; it only guards against a malformed cycle.
constexpr uint32_t kMoveWalkLimit = 4096;

// Follows component c back through moves to a literal and asks whether it is zero there. Negates
// and scales met on the way are ignored, since they leave zero as zero.
bool ComponentLeadsToZero(const IrInst* d, uint32_t c) {
  for (uint32_t step = 0; d && d->IsMoveLike(); ++step) {
    // This range test comes before c is used as an index, because a selector read in the previous
    // step may have given 4 or more.
    if (step == kMoveWalkLimit || c > 3) return false;
    if (d->DestWritesComponent(c)) {
      const IrOperand* op = d->Operand(1);
      if (!op) return false;
      c = op->selector[c];
      d = d->SourceDef(1);
    } else {
      // A lane the move does not write keeps the value of its last source, so the walk goes on
      // there with the same component.
      d = d->sourceCount ? d->SourceDef(d->sourceCount) : nullptr;
    }
  }
  if (!d || c > 3 || !d->HasLiteralComponent(c)) return false;
  // The sign bit is masked off, so -0.0 counts as zero.
  return (reinterpret_cast<const LiteralWords*>(d->classData)->pairs[c].value & 0x7FFFFFFFu) == 0;
}

bool IsFoldableDefOpcode(const IrInst* d) {
  switch (d->Opcode()) {
    case 17: case 18: case 19: case 21: case 22: case 24: case 48:
      return true;
    default:
      return d->IsConstantClass();
  }
}

}  // namespace

// Only lanes the instruction writes are tested. With none written, the answer is true as long as
// the operand and its definition exist.
bool IrInst::SourceReadsLiteralZero(const IrInst* instruction, uint32_t i) {
  const IrOperand* op = instruction->Operand(i);
  const IrInst* d = instruction->SourceDef(i);
  if (!op || !d) return false;
  for (uint32_t c = 0; c < 4; ++c) {
    if (!instruction->DestWritesComponent(c)) continue;
    if (!ComponentLeadsToZero(d, op->selector[c])) return false;
  }
  return true;
}

// Asks whether the definition behind source 1 may be merged into this reader. It is not a pure
// query: a constant-class definition is lowered on the way and stays lowered even if the answer is
// no.
bool IrInst::CanFoldIntoUser(IrInst* instruction, CompileContext& context) {
  IrInst* d = instruction->SourceDef(1);
  const IrOperand* op = instruction->Operand(1);
  if (!d || !op || !IsFoldableDefOpcode(d)) return false;
  // Lowering keeps the value, so the checks below see the form that would be merged.
  if (d->IsConstantClass()) LowerToAddOrMad(d, context);
  uint32_t made = context.graph ? context.graph->opcode157Made : 0;
  // Merging makes one opcode 157 per source of d, so those are added to the number already made.
  // With a limit of 10 and 7 made, two sources pass (9) and three do not (10). A limit of zero or
  // less turns folding off.
  uint64_t wanted = uint64_t(d->SourceCount()) + made;
  int32_t limit = context.limits[kLimitFoldIntoUser];
  if (limit <= 0 || wanted >= uint64_t(limit)) return false;
  uint32_t selector = op->Selector();
  if (WriteMask::SetUnusedFrom(d->DestMask(), WriteMask::FromSelectors(selector)) != d->DestMask()) return false;
  if (d->TrailingSourceDef()) {
    // An unwritten lane of d holds the trailing value, which the merged form would not carry.
    for (uint32_t lane = 0; lane < 4; ++lane) {
      uint32_t k = op->selector[lane];
      if (k < 4 && !d->DestWritesComponent(k)) return false;
    }
  }
  bool literalsZero = true;
  uint32_t n = d->SourceCount();
  for (uint32_t j = 2; j <= n; ++j) {
    const IrInst* s = d->SourceDef(j);
    // Literal sources from the second on that are not zero in the written lanes make the answer
    // depend on the negate pattern.
    if (s && s->OperandRegType(0) == 56 && !SourceReadsLiteralZero(d, j)) literalsZero = false;
  }
  return literalsZero || NegatePatternAllowsFold(d);
}

// Makes source i read past a component select, straight from the source that supplies its first
// written lane. Only the definition is rebound here; the matching selector is returned for the
// caller to store. If nothing can be bypassed, the current selector comes back.
uint32_t IrInst::SourceThroughSelect(IrInst* instruction, uint32_t i, ShaderGraph* graph) {
  IrOperand* op = instruction->Operand(i);
  if (!op) return kSelNoneRead;
  uint32_t selector = op->Selector();
  IrInst* select = op->def;
  if (!select || !select->IsComponentSelect()) return selector;
  int32_t lane = WriteMask::FirstWritten(instruction->DestMask());
  if (lane < 0) return selector;
  uint32_t k = op->selector[lane];
  if (k > 3) return selector;
  for (uint32_t j = 1; j <= select->sourceCount; ++j) {
    const IrOperand* from = select->Operand(j);
    // Selector value 4 means this source does not supply component k.
    if (!from || !from->def || from->selector[k] == 4) continue;
    // The selectors are combined while the select still exists, since it may be removed a few
    // lines below.
    uint32_t composed = Swizzle::Compose(from->Selector(), selector);
    instruction->SetSourceDef(i, from->def, true);
    CompileContext* context = graph ? graph->context : instruction->context;
    if (context && !select->PendingUses()) select->RemoveIfDead(*context, false);
    return composed;
  }
  return selector;
}

// Builds a select that mixes a definition with one or two replicated literals. No source is read
// at first; the selectors are opened lane by lane later.
IrInst* IrInst::CreateOpcode157(uint32_t count, uint32_t selector, IrInst* definition, ShaderGraph* graph,
                                CompileContext& context, uint32_t value) {
  if (count < 2 || count > 3 || !definition || !graph) context.Fail(kIcInternalCheck, int32_t(count));
  IrInst* select = Create(157, context);
  select->SetOperandNumberType(0, int32_t(select->id), 59);
  select->ops[0].SetSelector(selector);
  select->sourceCount = count;
  // The literals are entered whole; the selectors are narrowed to none read once they are bound.
  for (uint32_t i = 1; i <= count; ++i) select->EnsureOperand(i)->SetSelector(kSelIdentity);
  // The raw binding counts no use, so the list entry and the count follow by hand.
  select->SetSourceDefRaw(1, definition);
  if (graph->KeepsUseLists() && definition->uses) definition->uses->Append(reinterpret_cast<uintptr_t>(select));
  definition->AddUse();
  // Bits throughout: a NaN pattern must arrive unchanged.
  const uint32_t literal2[4] = {value, value, value, value};
  select->SetSourceLiteralBits(graph, 2, literal2);
  if (count == 3) {
    // The third source complements the second: 1.0 when the value is 0, otherwise 0.
    uint32_t b = value == 0 ? BitsOf(1.0f) : 0;
    const uint32_t literal3[4] = {b, b, b, b};
    select->SetSourceLiteralBits(graph, 3, literal3);
  }
  for (uint32_t i = 1; i <= count; ++i) select->SetOperandSwizzle(i, kSelNoneRead);
  if (definition->TestFlag(kInstPinned)) select->SetFlag(kInstPinned);
  // Counts are kept relative to the pass counter, so plus one stands for a single use by the
  // reader it is made for.
  select->counter = graph->passCounter + 1;
  // CanFoldIntoUser weighs this tally against its limit.
  ++graph->opcode157Made;
  return select;
}

// Puts a replicated literal in slot c as the last source and leaves it unread. Existing sources
// from c on are released; passing the source count plus one simply appends.
void IrInst::SetTrailingLiteralSource(IrInst* instruction, uint32_t c, uint32_t value, CompileContext& context) {
  ShaderGraph* g = context.graph;
  if (c == 0 || !g) context.Fail(kIcInternalCheck, int32_t(c));
  // Sources past the new count go, and their uses with them.
  for (uint32_t i = instruction->sourceCount; i >= c && i > 0; --i) {
    IrOperand* op = instruction->Operand(i);
    if (!op) continue;
    if (IrInst* d = op->def) {
      op->def = nullptr;
      ReleaseSourceDef(instruction, d, context);
    }
    ClearSlotRaw(instruction, i);
  }
  instruction->sourceCount = c;
  // The selector is opened so that the literal is entered with all its components, then closed
  // again until a lane asks for it.
  instruction->SetOperandSwizzle(c, kSelIdentity);
  const uint32_t bits[4] = {value, value, value, value};
  instruction->SetSourceLiteralBits(g, c, bits);
  instruction->SetOperandSwizzle(c, kSelNoneRead);
  // Outside SSA the source is known by its register, so the literal is traced through that
  // register and bound only if it has exactly one definition.
  if (g->InSsa()) return;
  const VirtualReg* reg = instruction->OperandReg(c);
  IrInst* literal = reg && reg->defs && reg->defs->size == 1 ? reinterpret_cast<IrInst*>(reg->defs->data[0]) : nullptr;
  if (!literal) return;
  ValueContext* v = ValueContext::Create(literal, kSelIdentity, context);
  if (!literal->valueContexts[0]) literal->valueContexts[0] = GrowArray::Create(context.PassArena(), 2);
  literal->valueContexts[0]->Append(reinterpret_cast<uintptr_t>(v));
  instruction->SetSourceDefRaw(c, literal);
}

// Gives instruction the content of other while it keeps its own place and id, then removes other
// unless it belongs to the fixed list. Copying onto itself is refused, since the last step would
// remove the result.
void IrInst::ReplaceWithCopy(IrInst* instruction, IrInst* other, ShaderGraph* graph) {
  if (!other || other == instruction) return;
  CompileContext& context = *(graph && graph->context ? graph->context : instruction->context);
  // The old content stops reading its sources and the copy starts reading other's: the counts
  // move with the readers, as Remove moves them for other.
  if (instruction->GraphKeepsUses()) instruction->DropUses();
  // The position is remembered by the node before it, because the instruction is unlinked while
  // its content is replaced.
  IrListNode* before = instruction->prev;
  bool linked = instruction->TestFlag(kInstLinked) && before;
  if (linked) instruction->UnlinkFromBlock();
  instruction->CopyFrom(*other);
  // The copy brought the destination number of other along; restoring its own id keeps the result
  // distinct.
  instruction->SetOperandNumberType(0, int32_t(instruction->id), 0);
  if (linked) {
    IrListNode::LinkAfter(instruction, before);
    instruction->SetFlag(kInstLinked);
  }
  // The new uses are entered before other goes, so definitions they share do not drop to zero uses
  // in between.
  instruction->AddToSourceUseLists();
  if (!other->TestFlag(kInstInFixedList)) other->Remove(context);
}

// Gives a constant-class instruction a separate copy just before the original; anything else is
// returned as it is.
IrInst* IrInst::MaterializeCopy(IrInst* instruction, ShaderGraph* graph, bool withUseList) {
  if (!instruction->IsConstantClass()) return instruction;
  CompileContext& context = *(graph && graph->context ? graph->context : instruction->context);
  IrInst* clone = Clone(instruction, context, false);
  clone->ops[0].number = int32_t(clone->id);
  // The clone starts at the base count, meaning no uses yet, while its sources each gain one
  // below.
  clone->counter = instruction->PassCounter();
  clone->uses = withUseList ? GrowArray::Create(context.PassArena(), 2) : nullptr;
  for (uint32_t i = 1; i <= clone->sourceCount; ++i) {
    IrInst* d = clone->SourceDef(i);
    if (!d) continue;
    if (withUseList && d->uses) d->uses->Append(reinterpret_cast<uintptr_t>(clone));
    d->AddUse();
  }
  if (instruction->block && instruction->TestFlag(kInstLinked)) {
    instruction->block->InsertInstrBefore(instruction, clone);
    clone->SetFlag(kInstLinked);
  }
  return clone;
}

// ---- reading through copies and pushing a select into its definition ----

namespace {

// Lane 0 is the lowest byte of a packed selector: in 0x03020100, lane 2 gives 2.
uint32_t Byte(uint32_t word, uint32_t lane) { return (word >> (8 * lane)) & 0xFFu; }

// The value a literal source of a component mix holds for component k; false when the source
// supplies no such component.
bool LiteralOfComponent(const IrInst* copy, uint32_t source, uint32_t k, uint32_t* value) {
  const IrInst* d = copy->SourceDef(source);
  const IrOperand* op = copy->Operand(source);
  if (!d || !op || k > 3 || d->OperandRegType(0) != kRegTypeEnc) return false;
  uint32_t c = op->selector[k];
  if (c > 3 || !d->HasLiteralComponent(c)) return false;
  *value = reinterpret_cast<const LiteralWords*>(d->classData)->pairs[c].value;
  return true;
}

// Lane j of the user reads the literal value from one of its literal sources, appending one
// when none holds it.
void ServeLaneFromLiteral(IrInst* user, uint32_t lane, uint32_t value, CompileContext& context) {
  uint32_t component = 0;
  uint32_t source = IrInst::FindSourceWithLiteral(user, value, &component);
  if (!source) {
    source = user->sourceCount + 1;
    // The new source arrives unread, so after the last line of this function only the requested
    // lane reads it.
    IrInst::SetTrailingLiteralSource(user, source, value, context);
    // The pool may keep a replicated value in fewer components than four.
    component = lane;
    const IrInst* literal = user->SourceDef(source);
    for (uint32_t k = 0; literal && k < 4; ++k)
      if (literal->HasLiteralComponent(k) && reinterpret_cast<const LiteralWords*>(literal->classData)->pairs[k].value == value) {
        component = k;
        break;
      }
  }
  user->Operand(source)->selector[lane] = uint8_t(component);
}

}  // namespace

// Holds only if the literal has each component the selector reads and the target takes them all
// inline. A selector that reads nothing gives false.
bool IrInst::LiteralsAcceptedByTarget(const IrInst* literal, uint32_t selector, CompileContext& context) {
  if (!literal || literal->OperandRegType(0) != kRegTypeEnc || !context.target) return false;
  bool any = false;
  for (uint32_t lane = 0; lane < 4; ++lane) {
    const uint32_t k = Byte(selector, lane);
    if (k > 3) continue;
    if (!literal->HasLiteralComponent(k) || !context.target->LiteralFitsInline(literal->classData[2 + 2 * k]))
      return false;
    any = true;
  }
  return any;
}

// Makes source 1 of user read what the copy reads, so the copy can go. A first source the target
// takes inline is served as literals; otherwise the read is rebound and the two selectors are
// combined. Nothing happens when source 1 does not read this copy.
void IrInst::BypassCopy(IrInst* copy, IrInst* user, CompileContext& context) {
  IrOperand* use = user->Operand(1);
  if (!copy || !use || use->def != copy) return;
  uint32_t old = use->Selector();
  IrInst* value = copy->SourceDef(1);
  const IrOperand* copySource = copy->Operand(1);
  ShaderGraph* g = context.graph;
  uint32_t n = copy->sourceCount;
  if (value && value->OperandRegType(0) == kRegTypeEnc && LiteralsAcceptedByTarget(value, copySource->Selector(), context)) {
    // The read of the copy is dropped and later sources move down one slot. The old selector was
    // saved beforehand, because the lanes below still need it.
    for (uint32_t i = 1; i < user->sourceCount; ++i) *user->Operand(i) = *user->Operand(i + 1);
    ClearSlotRaw(user, user->sourceCount);
    --user->sourceCount;
    for (uint32_t lane = 0; lane < 4; ++lane) {
      uint32_t k = Byte(old, lane);
      uint32_t literal = 0;
      for (uint32_t s = 1; k < 4 && s <= n; ++s)
        if (LiteralOfComponent(copy, s, k, &literal)) {
          ServeLaneFromLiteral(user, lane, literal, context);
          break;
        }
    }
    // The copy is released last, since the loop above reads its literal sources.
    ReleaseSourceDef(user, copy, context);
    return;
  }
  if (!value) return;
  if (value->IsConstantClass()) {
    // The user gets its own constant next to the original instead of sharing it.
    IrInst* clone = Clone(value, context, false);
    clone->SetOperandNumberType(0, int32_t(clone->id), 54);
    if (value->block) value->block->InsertInstrAfter(value, clone);
    clone->counter = g ? g->passCounter : 0;  // its one use is the user's, counted below
    value = clone;
  }
  uint32_t copySelector = copySource->Selector();
  uint32_t selector = kSelNoneRead;
  uint32_t lanesFromLiterals[4] = {};
  bool fromLiteral[4] = {};
  for (uint32_t lane = 0; lane < 4; ++lane) {
    uint32_t k = Byte(old, lane);
    if (k > 3) continue;
    // The lane goes through both selectors: if it read component 2 of the copy, and the copy takes
    // component 1 there, it now reads component 1 of the value. A result of 4 or more means one of
    // the copy's later literal sources fills it.
    uint32_t from = Byte(copySelector, k);
    if (from < 4) {
      selector = (selector & ~(0xFFu << (8 * lane))) | from << (8 * lane);
      continue;
    }
    for (uint32_t s = 2; s <= n; ++s)
      if (LiteralOfComponent(copy, s, k, &lanesFromLiterals[lane])) {
        fromLiteral[lane] = true;
        break;
      }
  }
  if (g && g->InSsa()) {
    user->SetSourceDef(1, value, true);
    use = user->Operand(1);
    use->reg = value->OperandReg(0);
    use->type = value->OperandRegType(0);
    use->number = value->OperandRegNumber(0);
    if (g->KeepsUseLists() && copy->uses) copy->uses->RemoveValue(reinterpret_cast<uintptr_t>(user));
    copy->RemoveIfDead(context, false);
  } else {
    use->def = value;
    use->reg = copySource->reg;
    use->type = copySource->type;
    use->number = copySource->number;
  }
  use->modifiers = copySource->modifiers;
  use->SetSelector(selector);
  // These lanes come after the selector is stored, which would otherwise overwrite them.
  for (uint32_t lane = 0; lane < 4; ++lane)
    if (fromLiteral[lane]) ServeLaneFromLiteral(user, lane, lanesFromLiterals[lane], context);
}

// Moves the swizzle of a move back through the arithmetic before it. Each source of d gets an
// opcode 157 that reorders its lanes, d then writes the lanes the move wrote, and d takes its
// place. For a move of .y into x over a + b, d becomes a.y + b.y in x.
IrInst* IrInst::PushSwizzleIntoSources(IrInst* move, CompileContext& context) {
  IrInst* d = move ? move->SourceDef(1) : nullptr;
  ShaderGraph* g = context.graph;
  if (!d || !g) context.Fail(kIcInternalCheck);
  // The extra use keeps d alive when the move lets go of it at the end, and remains for the reader
  // that takes d instead.
  d->AddUse();
  IrOperand* read = move->Operand(1);
  if (d->TrailingSourceDef())
    for (uint32_t lane = 0; lane < 4; ++lane) {
      uint32_t k = read->selector[lane];
      if (k < 4 && !d->DestWritesComponent(k)) {
        // A lane that d does not write would read its trailing value, so the move stops writing
        // it. The mask below is taken after this to leave such lanes out.
        move->ops[0].selector[lane] = 1;
        read->selector[lane] = 4;
      }
    }
  uint32_t mask = move->DestMask();
  uint32_t n = d->SourceCount();
  // Slot 0 is the destination, so this also keeps the made array within bounds.
  if (n > kInlineOperands - 1) context.Fail(kIcInternalCheck, int32_t(n));
  IrInst* made[kInlineOperands] = {};
  for (uint32_t i = 1; i <= n; ++i) {
    const IrOperand* from = d->Operand(i);
    IrInst* source = from->def;
    IrInst* s = Create(157, context);
    s->SetOperandNumberType(0, int32_t(s->id), 59);
    s->ops[0].SetSelector(mask);
    s->classData[0] = 1;
    s->sourceCount = 1;
    IrOperand op = *from;
    for (uint32_t lane = 0; lane < 4; ++lane) {
      uint32_t k = read->selector[lane];
      // Both selectors are combined: if the move reads component 2 and d's source has 3 there, the
      // new select reads 3. Lanes the move takes from elsewhere are left unread.
      op.selector[lane] = k < 4 ? from->selector[k] : 4;
    }
    s->SetOperand(1, op);
    if (source && source->uses) {
      // One reader replaces another, so the list entry changes but the count does not.
      source->uses->RemoveValue(reinterpret_cast<uintptr_t>(d));
      source->uses->Append(reinterpret_cast<uintptr_t>(s));
    }
    if (d->block) d->block->InsertInstrBefore(d, s);
    // A source that is itself a select is read through at once, so that selects do not stack up.
    if (source && source->IsComponentSelect()) BypassCopy(source, s, context);
    IrOperand* into = d->Operand(i);
    into->def = s;
    into->reg = nullptr;
    into->type = 59;
    into->number = int32_t(s->id);
    // The modifiers went along to the new select, and keeping them here would apply them twice.
    into->modifiers = 0;
    s->counter = g->passCounter + 1;
    // Read again here, as the bypass may have put another definition behind the select.
    IrInst* behind = s->SourceDef(1);
    if (behind && behind->TestFlag(kInstPinned)) s->SetFlag(kInstPinned);
    ++g->opcode157Made;
    made[i] = s;
  }
  for (uint32_t lane = 0; lane < 4; ++lane) {
    // What remains are lanes the move writes from its own literal sources; d now has to produce
    // those values itself.
    if (move->ops[0].selector[lane] == 1 || read->selector[lane] < 4) continue;
    uint32_t literal = 0;
    bool found = false;
    for (uint32_t m = 2; m <= move->sourceCount && !found; ++m) {
      const IrInst* l = move->SourceDef(m);
      const IrOperand* op = move->Operand(m);
      uint32_t k = op ? op->selector[lane] : 4;
      if (!l || k > 3 || !l->HasLiteralComponent(k)) continue;
      literal = reinterpret_cast<const LiteralWords*>(l->classData)->pairs[k].value;
      found = true;
    }
    if (!found) continue;
    for (uint32_t i = 1; i <= n; ++i) {
      uint32_t value = 0;
      // For an add without negates and the literal 0.5, the first source gets 0.5 in this lane and
      // the second gets 0, so the sum is right.
      OperandValueYielding(&value, d, i, literal);
      ServeLaneFromLiteral(made[i], lane, value, context);
    }
  }
  d->ops[0].SetSelector(mask);
  for (uint32_t i = 1; i <= n; ++i) {
    uint32_t selector = kSelIdentity;
    // The selects already deliver the lanes in order, so d reads lane for lane. With only the
    // first lane written its selectors become 0, 4, 4, 4.
    for (uint32_t lane = 0; lane < 4; ++lane)
      if (Byte(mask, lane) == 1) selector = (selector & ~(0xFFu << (8 * lane))) | 4u << (8 * lane);
    d->SetOperandSwizzle(i, selector);
  }
  // Released last, because the loops above still read the move's selectors and literals.
  move->ReleaseUseAndRemoveIfDead(context);
  return d;
}

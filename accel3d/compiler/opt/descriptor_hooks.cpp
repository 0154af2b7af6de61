// The simplify hooks and use-link rules of the add, integer logic, shift, compare, negation, ifc and
// indexed-load descriptors: which of the simplifier's tests apply to the opcode, and the in-place
// rewrites of an instruction whose source is a compare.
#include "descriptor_hooks.h"

#include "compile_context.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "value_context.h"

namespace {

// Dispatches on raw opcode numbers for two optimizer stages: ClassSimplifyHook runs zero, doubling
// and compare tests through a ValueContext, and ClassUseLinkRule runs rewrites that look at a
// source's definition. Both return false and leave the answer untouched for opcodes they do not
// handle. Among the simplify answers 3 means that no test applied. Per-component tests touch a
// component only while the instruction writes it and bit 0 of its frame flag is set, as
// ComponentValues::Clear leaves it. The inot and ifc rewrites pull a compare's operands up through
// CopySource before they release the compare.
bool Open(const ValueContext* v, const ComponentValues* frame, uint32_t k) {
  return v->Written(k) && (frame->flags[k] & 1);
}

int32_t FloatAddHook(ValueContext* v, ComponentValues* frame, CompileContext& c) {
  // With strict set the zero identities are skipped, whole and per component, and only the
  // doubling tests under option 16 can still apply.
  const bool strict = c.CanUseFeature106For(v->instruction);
  if (!strict && (v->AddOppositeIsZero() || v->FloatAddZero())) return 0;
  if (c.OptionOn(16) && v->AddSameIsDouble()) return 0;
  int32_t result = 3;
  // The loop goes on after a hit so that all four components get their turn. Within one component
  // the tests short-circuit, so one folded by a zero test is not also tried for doubling.
  for (uint32_t k = 0; k < 4; ++k) {
    if (!Open(v, frame, k)) continue;
    if ((!strict && (v->AddOppositeIsZeroComponent(k) || v->IsAddZeroPerComponent(k, false))) ||
        (c.OptionOn(16) && v->AddSameIsDoubleComponent(k)))
      result = 0;
  }
  return result;
}

int32_t IntAddHook(ValueContext* v, ComponentValues* frame, CompileContext& c) {
  if (v->IntAddZero()) return 0;
  int32_t result = 3;
  for (uint32_t k = 0; k < 4; ++k)
    if (Open(v, frame, k) && v->IsAddZeroPerComponent(k, true)) result = 0;
  // The chain merge runs last, and its 1 replaces a 0 earned in the loop above.
  if (c.OptionOn(13) && v->MarkAdditiveForm() && v->MergeAddChain()) return 1;
  return result;
}

int32_t CompareHook(ValueContext* v, ComponentValues* frame, CompileContext& c) {
  if (v->FoldCompareByClasses() || v->FoldCompareOfSame()) return 0;
  int32_t result = 3;
  const ShaderGraph* g = c.graph;
  for (uint32_t k = 0; k < 4; ++k) {
    // Checked before each component, since the limit can be reached between two of them; a 0
    // already earned is kept. The whole-instruction folds above run without this check.
    if (g && g->simplifyCount >= c.simplifyLimit) break;
    if (Open(v, frame, k) && (v->CompareConstSources(k) || v->CompareOfSameComponent(k))) result = 0;
  }
  return result;
}

// Counts a new read of definition d in the current pass.
void CountUse(IrInst* d, const CompileContext& c) {
  if (d && c.graph) d->BumpUseMark(c.graph->passCounter);
}

void CopySource(IrInst* I, uint32_t to, const IrInst* from, uint32_t slot, uint32_t selector, CompileContext& c) {
  IrInst* d = from->SourceDef(slot);
  const IrOperand* src = from->Operand(slot);
  IrOperand* dst = I->EnsureOperand(to);
  if (src) dst->CopyFrom(*src);
  I->SetOperandSwizzle(to, Swizzle::Compose(from->GetOperandSwizzle(slot), selector));
  CountUse(d, c);
}

// The caller must swap the operands as well: opcode 206 on (a, b) inverts to 207 on (b, a). 0
// means no inverse, and 100 is the one result that takes a single source.
uint32_t InvertedCompare(uint32_t op) {
  switch (op) {
    case 38: return 41;
    case 39: return 40;
    case 40: return 39;
    case 41: return 38;
    case 186: return 189;
    case 187: return 188;
    case 188: return 187;
    case 189: return 186;
    case 205: return 210;
    case 206: return 207;
    case 207: return 206;
    case 208: return 209;
    case 209: return 208;
    case 210: return 205;
    case 198: return 100;
    default: return 0;
  }
}

// inot(compare a, b) is the inverse compare of b, a; inot(inot x) reads x.
uint32_t NegationUseLinkRule(IrInst* I, CompileContext& c) {
  IrInst* D = I->SourceDef(1);
  if (!D || I->sourceCount < 1) return 0;
  const uint32_t op = D->Opcode();
  // Not rewritten: a set compare's 1.0 or 0.0 whose bits inot flips is no compare result, and an
  // unordered pair makes a float order compare and its swapped inverse both false.
  if ((op >= 38 && op <= 41) || op == 187 || op == 188) return 0;
  const uint32_t next = InvertedCompare(op);
  if (!next || !I->SourceReadsWritten(1)) return 0;
  if (next != 100 && D->sourceCount < 2) return 0;
  if (c.graph) ++c.graph->addFoldCount;
  // Read before operand 1 is overwritten, because both copied sources need it.
  const uint32_t s = I->GetOperandSwizzle(1);
  I->ChangeOpcode(next);
  if (next == 100) {
    CopySource(I, 1, D, 1, s, c);
    I->sourceCount = 1;
  } else {
    CopySource(I, 1, D, 2, s, c);
    CopySource(I, 2, D, 1, s, c);
    I->sourceCount = 2;
  }
  // Released last: the copies read D's operands, and their new reads are counted before D's own go
  // away.
  D->ReleaseUseAndRemoveIfDead(c);
  return 1;
}

}  // namespace

bool ClassSimplifyHook(uint32_t opcode, ValueContext* v, ComponentValues* frame, CompileContext& c, int32_t* answer) {
  if (!v || !v->instruction) return false;
  switch (opcode) {
    case 17: case 50: *answer = FloatAddHook(v, frame, c); return true;
    case 199: *answer = IntAddHook(v, frame, c); return true;
    case 247: case 248: case 249: *answer = v->ShiftByZero() ? 0 : 3; return true;
    case 196: case 197: *answer = v->IntAddZero() ? 0 : 3; return true;
    case 204: *answer = 3; return true;
    case 169: case 278: case 282: case 299: case 303: case 314: case 318:
      *answer = v->DropZeroAddressComponent() ? 1 : 3;
      return true;
    case 205: case 206: case 207: case 208: case 209: case 210:
      *answer = CompareHook(v, frame, c);
      return true;
    case 38: case 39: case 40: case 41: case 89: case 90: case 91: case 92:
    case 186: case 187: case 188: case 189:
      *answer = c.CanUseFeature106For(v->instruction) ? 3 : CompareHook(v, frame, c);
      return true;
    default: return false;
  }
}

bool ClassUseLinkRule(uint32_t opcode, const OpcodeInfo& d, IrInst* instruction, CompileContext& c, uint32_t* answer) {
  if (!instruction) return false;
  OpcodeInfo& self = const_cast<OpcodeInfo&>(d);
  switch (opcode) {
    case 198: *answer = NegationUseLinkRule(instruction, c); return true;
    case 222: *answer = c.OptionOn(132) && self.ExtraUseLinkRule(instruction, c) ? 1 : 0; return true;
    case 205: *answer = self.ExtraUseLinkRule(instruction, c) ? 1 : 0; return true;
    case 135:
      *answer = c.OptionOn(133) && !c.OptionOn(91) && self.ExtraUseLinkRule(instruction, c) ? 1 : 0;
      return true;
    case 374:
      if (c.OptionOn(144)) IrInst::TryPairIndexedLoads(instruction, c.graph);
      *answer = 0;
      return true;
    default: return false;
  }
}

// ifc on a set_relop or mask-compare result becomes the two-source conditional with the compare's
// code and operands.
bool IfcTestsCompare(IrInst* I, CompileContext& c) {
  IrInst* D = I->SourceDef(1);
  if (!D || D->sourceCount < 2) return false;
  const uint32_t a = I->classData[0];
  const uint32_t op = D->Opcode();
  const bool mask = op >= 186 && op <= 189, relop = op >= 38 && op <= 41;
  // A mask result answers to the integer test 7 and a 1.0 or 0.0 result to the float tests 0 and
  // 1; other pairings are left alone.
  if (!((a == 7 && mask) || ((a == 0 || a == 1) && relop)) || !D->IsVisitedInPass()) return false;
  for (uint32_t j = 1; j <= 2; ++j) {
    const IrInst* s = D->SourceDef(j);
    if (s && s->DescHas(kFb4, 0x02) && !(s->OperandRegType(0) == 74 || s->OperandRegType(0) == 75)) return false;
  }
  uint32_t code = IrInst::CompareCode(D);
  uint32_t first = 1, second = 2;
  if (a == 0) {
    switch (op) {
      case 38: code = 1; break;
      case 39: code = 3, first = 2, second = 1; break;
      case 40: code = 2, first = 2, second = 1; break;
      default: code = 0; break;
    }
  }
  const uint32_t s = I->GetOperandSwizzle(1);
  I->ChangeOpcode(134);
  I->classData[0] = code;
  CopySource(I, 1, D, first, s, c);
  CopySource(I, 2, D, second, s, c);
  I->sourceCount = 2;
  D->ReleaseUseAndRemoveIfDead(c);
  return true;
}

// True when both adds read an opcode 18 result or neither does, false when just one does. A source
// without a definition counts as not reading one.
bool IrInst::AddsShareMulForm(const IrInst* a, const IrInst* b) {
  if (!a || !b || a->Opcode() != 17 || b->Opcode() != 17) return false;
  auto readsMul = [](const IrInst* add) {
    for (uint32_t j = 1; j <= 2 && j <= add->sourceCount; ++j)
      if (const IrInst* d = add->SourceDef(j); d && d->Opcode() == 18) return true;
    return false;
  };
  return readsMul(a) == readsMul(b);
}

void ComponentValues::Clear(ComponentValues* record) {
  for (uint32_t k = 0; k < 4; ++k) {
    record->values[k] = 0;
    record->flags[k] = 1;
  }
}

// The rule hooks of the opcode descriptors; their folds are in constant_folds.cpp. The family
// rules answer first, then the class hooks; an opcode neither knows gives the base answers, which
// leave the IR unchanged and send the callers on to their generic rules.
#include "family_rules.h"
#include "opcode_info.h"

#include "descriptor_hooks.h"

namespace {
// Chain and select rules never look through this opcode's use links.
constexpr uint32_t kIrOpStopsUseLinks = 441;
}  // namespace

int32_t OpcodeInfo::SimplifyHook(ValueContext* v, ComponentValues* frame, CompileContext& c) {
  int32_t answer = 3;
  if (family_rules::SimplifyHook(this, v, frame, c, &answer)) return answer;
  return ClassSimplifyHook(uint32_t(opcode), v, frame, c, &answer) ? answer : 3;
}

bool OpcodeInfo::RewriteInstr(IrInst* instruction, CompileContext& c) {
  return family_rules::RewriteInstr(this, instruction, c);
}

bool OpcodeInfo::FoldIntoUser(IrInst* instruction, CompileContext& c) {
  return family_rules::FoldIntoUser(this, instruction, c);
}

uint32_t OpcodeInfo::UseLinkRule(IrInst* user, uint32_t operand, IrInst* instruction, CompileContext& c) {
  uint32_t bits = 0;
  if (family_rules::UseLinkRule(this, user, operand, instruction, c, &bits)) return bits;
  uint32_t answer = 4;
  if (ClassUseLinkRule(uint32_t(opcode), *this, instruction, c, &answer)) return answer;
  return uint32_t(opcode) == kIrOpStopsUseLinks ? 0 : 4;
}

bool OpcodeInfo::ExtraUseLinkRule(IrInst* instruction, CompileContext& c) {
  bool applied = false;
  if (family_rules::ExtraUseLinkRule(this, instruction, c, &applied) && applied) return true;
  return uint32_t(opcode) == 135 && instruction && IfcTestsCompare(instruction, c);
}

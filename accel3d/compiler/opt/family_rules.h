// The opcode-family rules behind the descriptors' rule hooks: integer, shift and logic rules,
// minimum/maximum and truncation. opcode_rules.cpp hands a descriptor's hook here first.
#pragma once

#include <cstdint>

struct CompileContext;
struct ComponentValues;
struct IrInst;
struct OpcodeInfo;
struct ValueContext;

namespace family_rules {

// The family's use-link answer (result bits) in *bits; false when the opcode has no family rule.
bool UseLinkRule(OpcodeInfo* info, IrInst* user, uint32_t operand, IrInst* definition, CompileContext& c,
                 uint32_t* bits);
// The family's extra use-link rule (whether it rewrote in *applied); false when it has none.
bool ExtraUseLinkRule(OpcodeInfo* info, IrInst* instruction, CompileContext& c, bool* applied);
// The family's instruction rewrite; false when the opcode has none or it changed nothing.
bool RewriteInstr(OpcodeInfo* info, IrInst* instruction, CompileContext& c);
// The family's simplify hook on the value context (its answer in *answer); false when it has none.
bool SimplifyHook(OpcodeInfo* info, ValueContext* value, ComponentValues* frame, CompileContext& c, int32_t* answer);
// The family's literal fold; false when the opcode has none or it did not fold.
bool FoldIntoUser(OpcodeInfo* info, IrInst* instruction, CompileContext& c);

// The literal leaves of an associative chain topped by the definition fold into one; true only
// when the top itself became a copy or a literal.
bool CombineChainConstants(OpcodeInfo* info, IrInst* user, IrInst* definition, CompileContext& c);
// A literal or import operand of the outer instruction moves into the like instruction it reads
// through slot a, so that two constants meet there; true when the exchange was made.
bool ExchangeNestedOperand(IrInst* outer, uint32_t a, bool allowAbs, bool allowNeg, CompileContext& c);
// The chain gate the associative rules share: 0 when the definition is not its chain's top.
uint32_t ChainGate(OpcodeInfo* info, IrInst* user, uint32_t operand, IrInst* definition, CompileContext& c);

}  // namespace family_rules

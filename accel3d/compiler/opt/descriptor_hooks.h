// The descriptor-class hooks of the add, logic, compare, negation, ifc and indexed-load opcodes,
// which the descriptor's own operations hand over to.
#pragma once

#include <cstdint>

struct CompileContext;
struct ComponentValues;
struct IrInst;
struct OpcodeInfo;
struct ValueContext;

// False when the opcode keeps the base answer.
bool ClassSimplifyHook(uint32_t opcode, ValueContext* value, ComponentValues* frame, CompileContext& c, int32_t* answer);
bool ClassUseLinkRule(uint32_t opcode, const OpcodeInfo& descriptor, IrInst* instruction, CompileContext& c,
                      uint32_t* answer);
// The extra use-link rule of ifc.
bool IfcTestsCompare(IrInst* instruction, CompileContext& c);

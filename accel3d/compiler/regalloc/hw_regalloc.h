// Counting helpers of the hardware generations' clause legalisation, shared with the tests.
#pragma once

#include <cstdint>

struct ChipInfo;
struct CompileContext;
struct IrInst;

// Slots one ALU member takes in its clause.
uint32_t AluSlotCount(const IrInst* member, const ChipInfo& target, CompileContext& c);
// Slots the distinct literal words of the group at head take (two words to a slot, at most four).
uint32_t GroupLiteralSlots(IrInst* head, CompileContext& c);

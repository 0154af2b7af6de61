// The fetch expansions (codes 49 to 52 and the fetch-state codes of the interpreter).
#pragma once

#include <cstdint>

#include "opcode_info.h"

struct IrInst;
struct Translator;

namespace IlFetch {

// The fetch-state record is the FetchControl that a fetch-class set-up attaches: sixteen fields
// (addressing, filter, offsets, flags) and the 32-bit sampler number in the last two entries.
using State = FetchControl;
inline uint16_t* Fields(State* s) { return s->entries; }
void SetSampler(State* s, uint32_t sampler);

// Whether the instruction's class carries a fetch-state record.
bool HasState(const IrInst* instruction);
// The record of a fetch-class instruction; any other instruction has none (internal code 13).
State* StateOf(Translator& t, IrInst* instruction);
// The resource id of the control field on the instruction (codes 87 and 88); marked used and
// given its kind by the resource table when asked.
void RecordResource(Translator& t, IrInst* instruction, uint32_t id, bool markUsed);
// Code 49: the general fetch through the fetch-opcode table; current is the interpreter's
// instruction (unused, the code builds its own).
void Fetch(Translator& t, IrInst* current);
// Codes 50 and 51 (IR 115, or 169 with token bit 25 under code 51) and code 52 (IR 117).
void FetchSimple(Translator& t, uint32_t code);
void FetchGradient(Translator& t);

}  // namespace IlFetch

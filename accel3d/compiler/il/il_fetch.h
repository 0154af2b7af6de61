// The fetch expansions (codes 49 to 52 and the fetch-state codes of the interpreter).
#pragma once

#include <cstdint>

struct IrInst;
struct Translator;

namespace IlFetch {

// One per fetch instruction: sixteen fields (addressing, filter, offsets, flags) and the sampler.
struct State {
  uint16_t field[16];
  uint32_t sampler;
};

// The record of the instruction, made with its defaults on first use.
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

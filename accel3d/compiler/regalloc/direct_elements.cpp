// Elements of the direct allocator: component c of value v is element 4v + c.
#include "ir_inst.h"
#include "reg_assigner.h"

namespace {

// Translates the component reads and writes of an instruction into element numbers, looking
// through definitions until it finds the one that really writes a channel. SourceComponentElements
// does the lookup and keeps one entry per lane; SourceElements removes its repeats, and
// AllSourceElements joins those lists for the whole instruction. The chain walkers return
// definitions rather than elements.
constexpr uint32_t kReadsNoSources = 0x10000u;   // instruction flag: its sources hold no values to keep
constexpr uint32_t kSplitCopy = 0x80000000u;     // instruction flag: a copy the allocator made to join classes
constexpr uint32_t kChainLimit = 4096;           // chains are short; the bound stops a malformed cycle

bool Trailing(const IrInst* i, uint32_t s) { return i->TestFlag(kInstTrailingSource) && s == i->sourceCount; }

int32_t ElementOf(const IrInst* h, uint32_t component) {
  if (!h || !h->IsAllocatableDef() || component > 3) return -1;
  const int32_t v = ValueOf(h);
  // The limit keeps the last component in range: 0x1FFFFFFF * 4 + 3 is exactly 0x7FFFFFFF, the
  // largest int32_t.
  return v >= 0 && v <= 0x1FFFFFFF ? v * 4 + int32_t(component) : -1;
}

}  // namespace

uint32_t IrInst::SourceComponentElements(int32_t* out, IrInst* instruction, uint32_t s) {
  for (uint32_t k = 0; k < 4; ++k) out[k] = -1;
  if (!instruction || s < 1 || s > instruction->sourceCount) return 0;
  IrInst* d = instruction->SourceDef(s);
  const IrOperand* o = instruction->Operand(s);
  if (!d || !o) return 0;
  uint32_t n = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    // A selector above 3 reads no component, so its lane stays -1. FindChannelDef may land on
    // another component, so the element uses at, not c.
    uint32_t c = o->selector[k], at = 0;
    IrInst* h = c < 4 ? FindChannelDef(d, c, &at) : nullptr;
    out[k] = ElementOf(h, at);
    n += out[k] >= 0;
  }
  return n;
}

uint32_t IrInst::SourceElements(int32_t* out, IrInst* instruction, uint32_t s) {
  int32_t lanes[4];
  SourceComponentElements(lanes, instruction, s);
  uint32_t n = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    if (lanes[k] < 0) continue;
    bool seen = false;
    // Lanes 20, 20, 21, -1 become 20, 21 with a count of 2.
    for (uint32_t j = 0; j < n && !seen; ++j) seen = out[j] == lanes[k];
    if (!seen) out[n++] = lanes[k];
  }
  return n;
}

uint32_t IrInst::DefElements(int32_t* out, const IrInst* instruction) {
  if (!instruction || !instruction->IsAllocatableDef()) return 0;
  uint32_t n = 0;
  for (uint32_t c = 0; c < 4; ++c)
    if (instruction->DestWritesComponent(c))
      if (int32_t e = ElementOf(instruction, c); e >= 0) out[n++] = e;
  return n;
}

// Elements shared by two sources appear once for each, and out needs room for four entries per
// source counted.
uint32_t IrInst::AllSourceElements(int32_t* out, IrInst* instruction) {
  if (!instruction || instruction->IsPhi() || (instruction->flags[0] & kReadsNoSources)) return 0;
  uint32_t n = 0;
  for (uint32_t s = 1; s <= instruction->sourceCount; ++s)
    if (!Trailing(instruction, s)) n += SourceElements(out + n, instruction, s);
  return n;
}

// One component of mask is enough for a match; a zero mask matches nothing and gives null.
IrInst* IrInst::ChainWriterOf(IrInst* definition, uint32_t mask) {
  for (uint32_t steps = 0; definition && steps < kChainLimit; ++steps) {
    for (uint32_t c = 0; c < 4; ++c)
      if ((mask >> c & 1) && definition->DestWritesComponent(c)) return definition;
    definition = definition->TestFlag(kInstTrailingSource) ? definition->TrailingSourceDef() : nullptr;
  }
  return nullptr;
}

IrInst* IrInst::FindChannelDefThroughSplits(IrInst* definition, uint32_t c, uint32_t* component) {
  uint32_t at = 0;
  IrInst* h = FindChannelDef(definition, c, &at);
  for (uint32_t steps = 0; h && (h->flags[0] & kSplitCopy) && steps < kChainLimit; ++steps) {
    const IrOperand* o = h->sourceCount >= 1 ? h->Operand(1) : nullptr;
    IrInst* from = o ? h->SourceDef(1) : nullptr;
    if (!from || at > 3 || o->selector[at] > 3) return nullptr;
    // The copy's selector renames the component: with at 2 and selector[2] 0, the search goes on
    // in component 0 of the copied value.
    h = FindChannelDef(from, o->selector[at], &at);
  }
  if (h) *component = at;
  return h;
}

// Also true for an index out of range or a missing operand, since both count zero elements.
bool IrInst::SourceHasNoAllocatableDef(IrInst* instruction, uint32_t s) {
  int32_t lanes[4];
  return SourceComponentElements(lanes, instruction, s) == 0;
}

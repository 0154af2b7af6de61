// The later kinds' fetch-run marking after allocation: a run of memory reads or writes is closed
// by asking its last access for an acknowledgement, and the instruction that must see the memory
// settled waits for it and opens a clause of its own.
#include "arena.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"

namespace {

// The class words the marks go to are the ones the emitter reads (emit/emit_words.h): the wait
// word (the first value word) and the acknowledge word (a resource instruction's first kind word,
// IR 177's third value word). A barrier's first kind word is the one the clause policy reads.
constexpr uint32_t kWaitWord = 8;
constexpr uint32_t kAckWord = 11;
constexpr uint32_t kBarrierKindWord = 0;
constexpr uint32_t kClauseStart = 10;  // instruction flag 0x400

enum RunState : uintptr_t { kUnvisited = 0, kClosed = 1, kInitial = 2, kInRun = 3 };

bool IsResourceInstr(const IrInst* i) { return i->DescHas(kFb5, 0x01); }
bool IsPlainFetch(const IrInst* i) { return i->DescHas(kFb3, 0x08); }

bool UsesMemoryPath(int32_t resource, const ShaderGraph* g) {
  const GraphProgramWords& w = g->programWords;
  constexpr int32_t kEntries = int32_t(sizeof(w.resources) / sizeof(w.resources[0]));
  return resource >= 0 && resource < kEntries && w.resources[resource].usesMemoryPath != 0;
}

bool PassesFetchTest(const IrInst* i, uint32_t selection, const ShaderGraph* g) {
  const bool path = IsResourceInstr(i) && UsesMemoryPath(int32_t(i->classData[0]), g);
  if (selection == 0) return IsPlainFetch(i) || (IsResourceInstr(i) && !path);
  return IsResourceInstr(i) && path;
}

// Resource numbers 8-10 split a run when they change.
bool IsSplittingResource(const IrInst* i) {
  return IsResourceInstr(i) && i->classData[0] >= 8 && i->classData[0] <= 10;
}

void Close(IrInst* fetch) {
  if (IsPlainFetch(fetch) || IsResourceInstr(fetch)) fetch->classData[kAckWord] = 1;
}

void Break(IrInst* i) {
  i->SetFlag(kClauseStart);
  // An instruction with descriptor byte 19 bit 2 would mark its fourth kind word instead; no row
  // of the property table has that bit, so every break waits.
  if ((i->DescHas(kFb4, 0x40) && i->classData[kBarrierKindWord]) || !i->DescHas(kFb3, 0x04))
    i->classData[kWaitWord] |= 1;
}

// The pending access is acknowledged before another of the resources 8-10 is touched.
void ResourceSplit(IrInst* pending, IrInst* at) {
  if (pending) pending->classData[kAckWord] = 1;
  at->classData[kWaitWord] |= 1;
}

bool Live(const IrInst* i) {
  return i->TestFlag(kInstLinked) && i->Opcode() != kIrOpStartMarker && i->Opcode() != kIrOpEndMarker;
}

template <class F>
void ForEachLive(IrBlock* b, F f) {
  for (IrListNode* n = b->instrs.head.next; n && n->next; n = n->next) {
    auto* i = static_cast<IrInst*>(n);
    if (Live(i)) f(i);
  }
}

template <class F>
void ForEachBlock(ShaderGraph* g, F f) {
  for (IrListNode* b = g->blocks.head.next; b && b->next; b = b->next) f(static_cast<IrBlock*>(b));
}

bool Contains(const GrowArray* set, uintptr_t v) {
  for (uint32_t k = 0; k < set->size; ++k)
    if (set->data[k] == v) return true;
  return false;
}

// Per-block state of the iterative form, indexed by the block's position in the list.
struct BlockRun {
  uintptr_t state;
  GrowArray* pending;
};

}  // namespace

bool ChipInfoGen1::FetchRunBreakTest(const IrInst* i, uint32_t selection, const ShaderGraph* g) const {
  const bool path = UsesMemoryPath(i->ResourceSlotIndex(), g);
  if (selection == 0 ? i->DescHas(kFb3, 0x04) : i->DescHas(kFb5, 0x02)) return true;
  if (i->DescHas(kFb4, 0x40) && i->classData[kBarrierKindWord]) return true;
  return i->DescHas(kFb4, 0x80) && (selection == 0 ? !path : path);
}

void ChipInfoGen1::FetchRunMark(ShaderGraph* g, uint32_t selection) {
  ForEachBlock(g, [&](IrBlock* b) {
    bool inRun = true;
    IrInst* pending = nullptr;
    ForEachLive(b, [&](IrInst* i) {
      if (PassesFetchTest(i, selection, g)) {
        if (IsSplittingResource(i)) ResourceSplit(pending, i);
        pending = i;
        inRun = true;
      } else if (inRun && FetchRunBreakTest(i, selection, g)) {
        if (pending) Close(pending);
        pending = nullptr;
        Break(i);
        inRun = false;
      }
    });
    if (inRun && pending) Close(pending);
  });
}

void ChipInfoGen1::MergeBlockSets(GrowArray* into, const GrowArray* from) {
  if (!from) return;
  for (uint32_t k = 0; k < from->size; ++k)
    if (!Contains(into, from->data[k])) into->Append(from->data[k]);
}

void ChipInfoGen1::FetchRunMarkIterative(ShaderGraph* g, uint32_t selection) {
  CompileContext& c = *g->context;
  uint32_t count = 0;
  ForEachBlock(g, [&](IrBlock* b) { b->workWords[0] = count++; });
  auto* runs = static_cast<BlockRun*>(c.PassArena()->AllocZeroed(count ? count : 1, sizeof(BlockRun)));
  for (uint32_t k = 0; k < count; ++k) runs[k].pending = GrowArray::Create(c.PassArena(), 2);
  GrowArray* in = GrowArray::Create(c.PassArena(), 2);
  auto outOf = [&](IrBlock* p, uintptr_t* state) {
    const uint32_t k = p ? p->workWords[0] : count;
    if (k >= count) return;  // a block outside the list counts as closed with nothing pending
    const uintptr_t s = runs[k].state == kUnvisited ? uintptr_t(kClosed) : runs[k].state;
    if (s > *state) *state = s;
    MergeBlockSets(in, runs[k].pending);
  };
  // The states only rise towards a fixed point, but a bound keeps a malformed graph from looping.
  const uint32_t passLimit = 4 * count + 8;
  bool changed = true;
  for (uint32_t pass = 0; changed && pass < passLimit; ++pass) {
    changed = false;
    ForEachBlock(g, [&](IrBlock* b) {
      in->size = 0;
      uintptr_t state = kUnvisited;
      if (b->IsSubrEntry()) {
        const GrowArray* callers = static_cast<SubrEntryBlock*>(b)->callers;
        for (uint32_t k = 0; callers && k < callers->size; ++k) outOf(reinterpret_cast<IrBlock*>(callers->data[k]), &state);
      } else {
        for (uint32_t k = 0; k < b->PredecessorCount(); ++k) {
          IrBlock* p = b->Predecessor(k);
          outOf(p, &state);
          if (p && p->IsCallBlock()) {
            const SubrEntryBlock* callee = static_cast<CallBlock*>(p)->callee;
            if (callee && callee->partner) outOf(callee->partner, &state);
          }
        }
      }
      if (state == kUnvisited) state = kInitial;
      int32_t lastResource = -1;
      ForEachLive(b, [&](IrInst* i) {
        if (PassesFetchTest(i, selection, g)) {
          if (IsSplittingResource(i)) {
            if (lastResource >= 0 && uint32_t(lastResource) != i->classData[0]) {
              for (uint32_t k = 0; k < in->size; ++k) ResourceSplit(reinterpret_cast<IrInst*>(in->data[k]), i);
              if (!in->size) ResourceSplit(nullptr, i);
            }
            lastResource = int32_t(i->classData[0]);
          }
          in->size = 0;
          in->Append(reinterpret_cast<uintptr_t>(i));
          state = kInRun;
        } else if (state == kInRun && FetchRunBreakTest(i, selection, g)) {
          for (uint32_t k = 0; k < in->size; ++k) Close(reinterpret_cast<IrInst*>(in->data[k]));
          in->size = 0;
          Break(i);
          state = kClosed;
        }
      });
      BlockRun& r = runs[b->workWords[0]];
      bool same = r.state == state && r.pending->size == in->size;
      for (uint32_t k = 0; same && k < in->size; ++k) same = Contains(r.pending, in->data[k]);
      if (same) return;
      changed = true;
      r.state = state;
      r.pending->size = 0;
      MergeBlockSets(r.pending, in);
    });
  }
}

void ChipInfoGen1::LatePassB(ShaderGraph* g) {
  if (!g || !g->context || !IsLaterKind()) return;
  const bool perBlock = g->context->OptionOn(150);
  for (uint32_t s = 0; s < (HasResourceTable() ? 2u : 1u); ++s) {
    if (perBlock)
      FetchRunMark(g, s);
    else
      FetchRunMarkIterative(g, s);
  }
}

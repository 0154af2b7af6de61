// Dead-code removal, the roots pass and mark propagation. Use counts live above the graph's
// moving base (passCounter): raising the base retires every old count at once, so a run recounts
// without clearing anything per instruction.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

// The mark shares its bit with kInstPinned, so an instruction pinned elsewhere already looks
// marked, and MarkInst neither pushes it nor walks its sources.
constexpr uint32_t kKeptMarkBit = kInstPinned;  // 0x2000
constexpr uint32_t kRootsBlockMask = 0x10000;
constexpr uint32_t kBlockNoPropagation = 0x40;
constexpr uint32_t kSelNoneWritten = MakeSelector(1, 1, 1, 1);

IrInst* InstAt(const GrowArray* list, uint32_t i) { return reinterpret_cast<IrInst*>(list->data[i]); }

void PushInst(GrowArray* list, IrInst* i) { list->Append(reinterpret_cast<uintptr_t>(i)); }
void PushBlock(GrowArray* list, IrBlock* b) { list->Append(reinterpret_cast<uintptr_t>(b)); }

// Both pop helpers decrement size without a test, so the caller must know the list is not empty.
IrInst* PopInst(GrowArray* list) { return reinterpret_cast<IrInst*>(list->data[--list->size]); }
IrBlock* PopBlock(GrowArray* list) { return reinterpret_cast<IrBlock*>(list->data[--list->size]); }

bool Live(const IrInst* i) { return i && i->TestFlag(kInstLinked); }

// The comparison comes before the subtraction so that the unsigned result cannot wrap. With base
// 500, a counter of 503 reads as 3 and a stale 480 reads as 0.
uint32_t LiveCount(const IrInst* i, uint32_t base) { return i->counter > base ? i->counter - base : 0; }

// Marks and pushes when the mark is new.
void MarkInst(GrowArray* list, IrInst* i, uint32_t bit) {
  if (!i || i->TestFlag(bit)) return;
  i->SetFlag(bit);
  PushInst(list, i);
}

void MarkBlock(GrowArray* list, IrBlock* b, uint32_t mask) {
  if (!b || (b->flags & mask)) return;
  b->flags |= mask;
  PushBlock(list, b);
}

// The descriptor's source count, or the instruction's own when the descriptor gives none.
uint32_t DescSourceCount(const IrInst* i) {
  // A missing descriptor is treated like one that answers with a negative count: both fall back to
  // sourceCount.
  int32_t k = i->desc ? i->desc->SourceCount(i) : -1;
  return k < 0 ? i->sourceCount : uint32_t(k);
}

void ReplaceDescriptor(IrInst* i, uint32_t opcode, const CompileContext& c) {
  if (const OpcodeInfo* d = c.OpcodeInfoOf(opcode)) i->desc = d;
}

// Per-instruction pass stamps, indexed by id: the pinned instruction layout has no word for
// them. An id at or past the count cannot be stamped and reads as reached, so it is kept.
struct Stamps {
  uint32_t* words;
  uint32_t count;
  bool Reached(const IrInst* i) const { return i->id >= count || words[i->id]; }
  void Stamp(const IrInst* i) { if (i->id < count) words[i->id] = 1; }
};

}  // namespace

// Opcodes 388 to 397 map to 377 to 386, while 398 and 399 go to 374 and 387. Anything else comes
// back unchanged, so callers need no range check.
uint32_t PartnerOpcodeForType91(uint32_t op) {
  if (op >= 388 && op <= 397) return op - 11;
  if (op == 398) return 374;
  if (op == 399) return 387;
  return op;
}

// The gaps matter: 456 to 458 become 442 to 444 and 461 to 467 become 447 to 453, but 459, 460 and
// 468 are returned as they are.
uint32_t PartnerOpcodeForType92(uint32_t op) {
  if (op >= 456 && op <= 458) return op - 14;
  if (op >= 461 && op <= 467) return op - 14;
  if (op == 469) return 441;
  if (op == 470) return 455;
  return op;
}

// Asks for one outer header and climbs no further: a header that is neither an if nor a loop gives
// null, which PropagateMark handles like having no enclosing region.
IrBlock* IrBlock::EnclosingIfOrLoop() {
  IrBlock* h = ShaderGraph::OuterRegionHeader(this);
  return h && (h->IsIfHeader() || h->IsLoopHeader()) ? h : nullptr;
}

// Works as mark and sweep: walks sources from the roots, stamping and counting what it reaches,
// then removes unstamped instructions that no exemption protects. With check set, it returns false
// if a compared use count differs from the one before the run; without check it returns true.
bool ShaderGraph::RemoveDeadCode(bool check) {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  uint32_t run = deadCodeRuns++;
  uint32_t n = c.nextInstrId;

  uint32_t* before = nullptr;
  if (check) {
    // The old counts must be copied while passCounter is still the old base, because raising it
    // below makes them unreadable.
    before = static_cast<uint32_t*>(arena->AllocZeroed(n ? n : 1, sizeof(uint32_t)));
    uint32_t base = passCounter;
    for (IrListNode* bn = blocks.head.next; bn && bn->next; bn = bn->next)
      for (IrListNode* in = static_cast<IrBlock*>(bn)->instrs.head.next; in && in->next; in = in->next) {
        auto* i = static_cast<IrInst*>(in);
        if (Live(i) && i->id < n) before[i->id] = LiveCount(i, base);
      }
  }

  // Kept roots first, in their order.
  GrowArray* roots = fixedRegList;
  uint32_t rootCount = roots ? roots->size : 0;
  for (uint32_t i = 0; i < rootCount; ++i) {
    if (InstAt(roots, i)->TestFlag(kKeptMarkBit)) continue;
    uint32_t j = i + 1;
    while (j < rootCount && !InstAt(roots, j)->TestFlag(kKeptMarkBit)) ++j;
    // No marked root is left to bring forward. Marked roots keep their relative order, but
    // unmarked ones may not: U1 U2 K1 becomes K1 U2 U1.
    if (j == rootCount) break;
    uintptr_t t = roots->data[i];
    roots->data[i] = roots->data[j];
    roots->data[j] = t;
  }

  ++traversalStamp;
  // With n = 100 the base rises by 500. A counter at or below the new base then reads as zero and
  // restarts at base + 1 on its first use.
  passCounter += 5 * n;
  const uint32_t base = passCounter;
  Stamps stamps{static_cast<uint32_t*>(arena->AllocZeroed(n ? n : 1, sizeof(uint32_t))), n};

  GrowArray* stack = GrowArray::Create(arena, 2);
  for (uint32_t r = 0; r < rootCount; ++r) {
    IrInst* root = InstAt(roots, r);
    // A root skipped for its mask is not stamped, so it survives the sweep only if another root
    // reaches it or one of the sweep's exemptions applies.
    if (!Live(root) || root->DestMask() == kSelNoneWritten || stamps.Reached(root)) continue;
    stamps.Stamp(root);
    PushInst(stack, root);
    while (stack->size) {
      IrInst* i = PopInst(stack);
      for (uint32_t s = 1; s <= i->sourceCount; ++s) {
        IrInst* d = i->SourceDef(s);
        if (!d) continue;
        // Counting precedes the stamp test, so each source slot of a visited instruction adds one,
        // even when the definition was reached before. An instruction reading d in two slots adds
        // two. The stamp alone decides whether d is walked, which ends cycles.
        d->counter = d->counter > base ? d->counter + 1 : base + 1;
        if (!stamps.Reached(d)) {
          stamps.Stamp(d);
          PushInst(stack, d);
        }
      }
    }
  }

  bool unchanged = true;
  // Runs 0 to 30 have their own slot; all later runs add to slot 31.
  uint32_t slot = run < 31 ? run : 31;
  for (IrListNode* bn = blocks.head.next; bn && bn->next; bn = bn->next) {
    IrBlock* b = static_cast<IrBlock*>(bn);
    IrListNode* in = b->instrs.head.next;
    while (in && in->next) {
      // The cursor advances before i can be removed, so the loop does not depend on the links of a
      // removed node.
      IrInst* i = static_cast<IrInst*>(in);
      in = in->next;
      if (!Live(i) || i->DescHas(kFb1, 0x08) || i->DescHas(kFb1, 0x10)) continue;
      // This comparison comes before the removal tests, so an instruction about to be removed also
      // clears the result if it had uses before.
      if (check && (!i->DescHas(kFb2, 0x08) || i->OperandRegType(0) == 65) && i->id < n &&
          LiveCount(i, base) != before[i->id])
        unchanged = false;
      if (stamps.Reached(i) || i->TestFlag(kInstPinnedDef) || i->TestFlag(kInstInFixedList)) continue;
      // The reader is going away, so the definition it read through source 1 is switched to its
      // partner opcode first, while that source can still be fetched. ReplaceDescriptor keeps the
      // old descriptor if the lookup finds none.
      if (i->IsDestType91()) {
        if (IrInst* d = i->SourceDef(1)) ReplaceDescriptor(d, PartnerOpcodeForType91(d->Opcode()), c);
      } else if (i->IsFirstSourceType92()) {
        if (IrInst* d = i->SourceDef(1)) ReplaceDescriptor(d, PartnerOpcodeForType92(d->Opcode()), c);
      }
      // The type is read before removal and used afterwards. Types 2 and 56 are removed but left
      // out of the statistics.
      int32_t type = i->OperandRegType(0);
      i->RemoveFromBlock(c);
      if (type != 2 && type != 56) ++deadCodeRemovals[slot];
    }
  }

  arena->Free(stack);
  arena->Free(stamps.words);
  if (before) arena->Free(before);
  return unchanged;
}

void ShaderGraph::MarkRootsPass() {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  ChipInfo* t = c.target;
  GrowArray* instrs = GrowArray::Create(arena, 2);
  GrowArray* blockList = GrowArray::Create(arena, 2);
  // Pushes even when the bit is already set, unlike MarkInst, so that a seed marked earlier still
  // has its sources walked.
  auto mark = [&](IrInst* i) {
    if (!i) return;
    i->SetFlag(kKeptMarkBit);
    PushInst(instrs, i);
  };

  uint32_t rootCount = fixedRegList ? fixedRegList->size : 0;
  for (uint32_t r = 0; r < rootCount; ++r) {
    IrInst* root = InstAt(fixedRegList, r);
    if (!Live(root)) continue;
    uint32_t op = root->Opcode();
    if (RegTypeIsExportLike(root->OperandRegType(0))) {
      mark(root);
    } else if (op == 370 || (op == 272 && t && (t->InputModeIs1() || t->Type5InputModeIs1())) ||
               ((root->DescHas(kFb1, 0x20) || root->DescHas(kFb1, 0x40)) && shaderType == 0 && t &&
                t->InputFlagSet())) {
      mark(root);
    }
    if (root->DescHas(kFb4, 0x40) && root->classData[1] != 0 && t && t->InputModeIs3()) {
      // The chain is bounded by the instructions there are, so a malformed cycle ends.
      uint32_t steps = c.nextInstrId + 1;
      // Sources 2 to k are marked, and the next link is sought past k. With k = 3 and four
      // sources, 2 and 3 are marked and source 4 may continue the chain.
      for (IrInst* link = root->SourceDef(1); link && link->DescHas(kFb5, 0x10) && steps--;) {
        uint32_t k = DescSourceCount(link);
        for (uint32_t s = 2; s <= k && s <= link->sourceCount; ++s) mark(link->SourceDef(s));
        IrInst* next = nullptr;
        for (uint32_t s = k + 1; s <= link->sourceCount && !next; ++s) {
          IrInst* d = link->SourceDef(s);
          if (d && d->DescHas(kFb5, 0x10)) next = d;
        }
        link = next;
      }
    }
    if (root->OperandRegType(0) == 49) {
      uint32_t steps = c.nextInstrId + 1;
      // This chain starts at the root itself rather than at its first source, and follows the
      // first type 49 definition found past the descriptor's count.
      for (IrInst* link = root; link && steps--;) {
        if (link->Opcode() == 272 && ((link->classData[0] >> 16) & 0xFF) == 0) mark(link->SourceDef(1));
        uint32_t k = DescSourceCount(link);
        IrInst* next = nullptr;
        for (uint32_t s = k + 1; s <= link->sourceCount && !next; ++s) {
          IrInst* d = link->SourceDef(s);
          if (d && d->OperandRegType(0) == 49) next = d;
        }
        link = next;
      }
    }
  }

  for (uint32_t i = 0; pendingList && i < pendingList->size; ++i) {
    // Pending instructions are queued without being marked here; propagation marks what they
    // depend on.
    IrInst* kept = InstAt(pendingList, i);
    if (Live(kept)) PushInst(instrs, kept);
  }

  PropagateMark(instrs, kKeptMarkBit, blockList, kRootsBlockMask);
  arena->Free(blockList);
  arena->Free(instrs);
}

// Drains two worklists that feed each other: instructions mark their sources and blocks, and
// blocks mark the conditions that control them. It ends because something is pushed only when its
// mark is new, so marks already present stop the walk there.
void ShaderGraph::PropagateMark(GrowArray* instrs, uint32_t bit, GrowArray* blockList, uint32_t mask) {
  while (instrs->size || blockList->size) {
    if (blockList->size) {
      IrBlock* b = PopBlock(blockList);
      IrBlock* h = b->EnclosingIfOrLoop();
      if (!h) {
        // Outside any if or loop, whether the block runs depends on the subroutine being called,
        // so the calling blocks are marked instead.
        IrBlock* entry = b->IsSubrEntry() ? b : b->functionEntry;
        if (!entry) entry = IrBlock::FindSubroutineEntry(b);
        if (entry && entry->IsSubrEntry()) {
          GrowArray* callers = static_cast<SubrEntryBlock*>(entry)->callers;
          for (uint32_t i = 0; callers && i < callers->size; ++i)
            MarkBlock(blockList, reinterpret_cast<IrBlock*>(callers->data[i]), mask);
        }
      } else if (h->IsIfHeader()) {
        MarkInst(instrs, static_cast<IfHeaderBlock*>(h)->condition, bit);
      } else {
        // Breaks and continues also decide how often the body runs. Marking their blocks leads, on
        // a later round, to the conditions of the ifs around them.
        auto* loop = static_cast<LoopHeaderBlock*>(h);
        MarkInst(instrs, loop->control, bit);
        if (IrBlock* post = loop->postFooter)
          for (uint32_t i = 0; i < post->PredecessorCount(); ++i) {
            IrBlock* p = post->Predecessor(i);
            if (p && p->IsBreak()) MarkBlock(blockList, p, mask);
          }
        if (IrBlock* foot = loop->footer)
          for (uint32_t i = 0; i < foot->PredecessorCount(); ++i) {
            IrBlock* p = foot->Predecessor(i);
            if (p && p->IsContinue()) MarkBlock(blockList, p, mask);
          }
      }
    }
    if (instrs->size) {
      IrInst* i = PopInst(instrs);
      for (uint32_t s = 1; s <= i->sourceCount; ++s) MarkInst(instrs, i->SourceDef(s), bit);
      auto reach = [&](IrBlock* b) {
        if (b && !b->IsAny() && !(b->flags & kBlockNoPropagation)) MarkBlock(blockList, b, mask);
      };
      // A phi's value depends on which predecessor control came from, so the predecessors are
      // marked rather than the phi's own block.
      if (i->IsPhi()) {
        IrBlock* b = i->block;
        for (uint32_t p = 0; b && p < b->PredecessorCount(); ++p) reach(b->Predecessor(p));
      } else {
        reach(i->block);
      }
    }
  }
}

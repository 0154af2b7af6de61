// Direct register allocation on SSA form: next-use distances and the register-file picture.
#include "direct_alloc.h"

#include <algorithm>

#include "arena.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "ra_walk.h"

namespace {

// Both marks are negative so that a value of zero or more in Solve's per-block table can be read
// directly as the position of a read that comes before any definition.
constexpr int32_t kNotSeen = -1;
// An element defined first gets no live-in distance, even if reads of it follow later in the
// block.
constexpr int32_t kDefinedFirst = -2;

// The sum is formed in 64 bits and capped at kNoNextUse - 1, so a very distant use stays distinct
// from no use at all. An operand of kNoNextUse passes through unchanged.
int32_t AddSaturated(int32_t a, int32_t b) {
  if (a == kNoNextUse || b == kNoNextUse) return kNoNextUse;
  int64_t s = int64_t(a) + b;
  return s >= kNoNextUse ? kNoNextUse - 1 : int32_t(s);
}

// One extra slot is requested so that n == 0 still asks for a non-empty block; the fill covers
// just the first n.
int32_t* FilledArray(BumpArena* arena, int32_t n, int32_t value) {
  auto* a = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(n) + 1, sizeof(int32_t)));
  std::fill(a, a + n, value);
  return a;
}

}  // namespace

namespace {

// Calls f for every set bit of a bit set of n bits.
template <class F>
void ForSetBits(const uint32_t* set, int32_t n, F f) {
  for (int32_t w = 0; w < (n + 31) / 32; ++w)
    for (uint32_t bits = set[w]; bits; bits &= bits - 1) {
      const int32_t x = 32 * w + __builtin_ctz(bits);
      if (x < n) f(x);
    }
}

}  // namespace

// Without a set the array is dense and indexed by element. With one it is packed: the index is the
// number of set bits before the element, taken as the word's rank plus a popcount of the lower
// bits. For element 37 with bits 2 and 5 set in word 1 and inRank[1] == 3, the index is 3 + 1 = 4.
// The element is not range-checked here.
int32_t NextUseBlock::InDistance(int32_t element) const {
  if (!inSet) return liveIn[element];
  const uint32_t word = inSet[element >> 5], bit = 1u << (element & 31);
  return word & bit ? liveIn[inRank[element >> 5] + __builtin_popcount(word & (bit - 1))] : kNoNextUse;
}

// Same lookup as InDistance, on the block's live-out set, ranks and distances.
int32_t NextUseBlock::OutDistance(int32_t element) const {
  if (!outSet) return liveOut[element];
  const uint32_t word = outSet[element >> 5], bit = 1u << (element & 31);
  return word & bit ? liveOut[outRank[element >> 5] + __builtin_popcount(word & (bit - 1))] : kNoNextUse;
}

namespace {

// The distances of a block's live elements, in element order, and the set's ranks.
int32_t* SparseDistances(BumpArena* arena, const uint32_t* set, int32_t words, int32_t** rank) {
  *rank = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(words) + 1, sizeof(int32_t)));
  // rank[w] counts the set bits in the words before w: words with 3, 0 and 2 bits give ranks 0, 3,
  // 3 and a final 5, which is also the length of the packed array.
  int32_t count = 0;
  for (int32_t w = 0; w < words; ++w) {
    (*rank)[w] = count;
    count += __builtin_popcount(set[w]);
  }
  (*rank)[words] = count;
  return FilledArray(arena, count, kNoNextUse);
}

}  // namespace

// With the live sets known, only live elements have a distance: a block's reads before any
// definition fix its live-in distance, the other live-in elements take the live-out distance plus
// the block's groups, and every other distance is kNoNextUse.
void NextUseTable::SolveLive(BumpArena* arena) {
  const int32_t e = elementCount;
  const int32_t words = (e + 31) / 32;
  // Holds the last block in which an element was met. Stamping with the block index avoids
  // clearing the array between blocks; -1 matches no block.
  int32_t* firstSeen = FilledArray(arena, e, -1);
  auto** readFirst = static_cast<uint32_t**>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(uint32_t*)));
  for (int32_t b = 0; b < blockCount; ++b) {
    NextUseBlock& blk = blocks[b];
    // Bits past the elements would be read as elements.
    if (e % 32) {
      // The caller's sets are trimmed in place. With e == 40 there are two words and the last
      // keeps its low 8 bits (mask 0xFF). This must precede SparseDistances, whose ranks count
      // whatever bits are set.
      liveInSets[b][words - 1] &= (1u << (e % 32)) - 1;
      liveOutSets[b][words - 1] &= (1u << (e % 32)) - 1;
    }
    blk.inSet = liveInSets[b];
    blk.outSet = liveOutSets[b];
    blk.liveIn = SparseDistances(arena, blk.inSet, words, &blk.inRank);
    blk.liveOut = SparseDistances(arena, blk.outSet, words, &blk.outRank);
    readFirst[b] = static_cast<uint32_t*>(arena->AllocZeroed(uint32_t(words) + 1, sizeof(uint32_t)));
    for (int32_t k = 0; k < blk.eventCount; ++k) {
      const NextUseEvent& ev = blk.events[k];
      // The first event of an element in the block decides its state, so later ones are passed
      // over. The stamp is set even for a definition, which keeps a following read from being
      // taken as live in.
      if (ev.element < 0 || ev.element >= e || firstSeen[ev.element] == b) continue;
      firstSeen[ev.element] = b;
      if (ev.isDef) continue;
      const uint32_t word = blk.inSet[ev.element >> 5], bit = 1u << (ev.element & 31);
      // A read before any definition is live in: the sets come from the same events.
      if (!(word & bit)) continue;
      blk.liveIn[blk.inRank[ev.element >> 5] + __builtin_popcount(word & (bit - 1))] = ev.position;
      // Marks this live-in distance as final: the sweep below must not replace it with a distance
      // that runs through the block.
      readFirst[b][ev.element >> 5] |= bit;
    }
  }
  // A block is looked at again only when a successor's live-in distances fell, always the latest
  // such block first: forward edges settle in one sweep, and a loop's body is swept whole before
  // the blocks ahead of it.
  int32_t* predCount = FilledArray(arena, blockCount + 1, 0);
  // Predecessor counts go one slot to the right, so the running sum turns them into start offsets.
  // Edges 0→1, 0→2 and 1→2 give 0, 0, 1, 3: block 1 owns preds[0..1) and block 2 owns preds[1..3).
  for (int32_t b = 0; b < blockCount; ++b)
    for (int32_t s = 0; s < blocks[b].successorCount; ++s)
      if (blocks[b].successors[s] >= 0 && blocks[b].successors[s] < blockCount) ++predCount[blocks[b].successors[s] + 1];
  for (int32_t b = 0; b < blockCount; ++b) predCount[b + 1] += predCount[b];
  int32_t* preds = FilledArray(arena, predCount[blockCount], -1);
  // Number of predecessors already written per block, added to its start offset to find the next
  // free slot.
  int32_t* fill = FilledArray(arena, blockCount, 0);
  for (int32_t b = 0; b < blockCount; ++b)
    for (int32_t s = 0; s < blocks[b].successorCount; ++s)
      if (const int32_t si = blocks[b].successors[s]; si >= 0 && si < blockCount) preds[predCount[si] + fill[si]++] = b;
  auto* queued = static_cast<uint8_t*>(arena->AllocZeroed(uint32_t(blockCount) + 1, 1));
  // All blocks start queued, so each is computed at least once before changes alone drive the
  // work.
  for (int32_t b = 0; b < blockCount; ++b) queued[b] = 1;
  int32_t top = blockCount - 1;
  // Distances only fall, so this ends; the bound only guards against a malformed table.
  for (int64_t budget = int64_t(blockCount + 2) * (blockCount + 2); budget > 0; --budget) {
    while (top >= 0 && !queued[top]) --top;
    if (top < 0) break;
    const int32_t b = top;
    // Cleared before the block is processed, so a block that is its own successor can queue itself
    // again below.
    queued[b] = 0;
    NextUseBlock& blk = blocks[b];
    // Set bits are visited in ascending element order, the same order in which the distances are
    // packed, so a running counter replaces the rank lookup.
    int32_t at = 0;
    ForSetBits(blk.outSet, e, [&](int32_t x) {
      int32_t out = kNoNextUse;
      for (int32_t s = 0; s < blk.successorCount; ++s) {
        const int32_t si = blk.successors[s];
        if (si < 0 || si >= blockCount) continue;
        const NextUseBlock& succ = blocks[si];
        // Leaving loops adds kLoopExitDistance per level left, so a use after the loop looks
        // farther than one inside it. Going from depth 2 to depth 0 adds it twice; entering a loop
        // or staying level adds nothing.
        const int32_t penalty = succ.loopDepth < blk.loopDepth ? (blk.loopDepth - succ.loopDepth) * kLoopExitDistance : 0;
        out = std::min(out, AddSaturated(succ.InDistance(x), penalty));
      }
      blk.liveOut[at++] = out;
    });
    bool changed = false;
    at = 0;
    ForSetBits(blk.inSet, e, [&](int32_t x) {
      // The counter must move before the early return, or the indices of the elements after a
      // skipped one would be off.
      const int32_t k = at++;
      if (readFirst[b][x >> 5] >> (x & 31) & 1) return;
      // Reads the live-out distance stored just above, so the live-out pass has to run first. With
      // 5 groups and a use 2 groups into the next block, the live-in distance is 7.
      const int32_t in = AddSaturated(blk.OutDistance(x), blk.groupCount);
      changed |= in != blk.liveIn[k];
      blk.liveIn[k] = in;
    });
    // Predecessors read this block's live-in distances and nothing else of its results, so
    // unchanged ones need no further work.
    if (!changed) continue;
    for (int32_t k = predCount[b]; k < predCount[b + 1]; ++k) {
      queued[preds[k]] = 1;
      top = std::max(top, preds[k]);
    }
  }
  // Just the working arrays are returned. The ranks and distances stay allocated because the
  // blocks point to them and Distance reads them later.
  arena->Free(queued);
  arena->Free(fill);
  arena->Free(preds);
  arena->Free(predCount);
  for (int32_t b = 0; b < blockCount; ++b) arena->Free(readFirst[b]);
  arena->Free(readFirst);
  arena->Free(firstSeen);
}

// Chooses between two solvers. With both live sets present the packed form is built; otherwise
// every block gets dense arrays over all elements, which InDistance and OutDistance expect when
// inSet and outSet are null. Both routes end in MakePending, which Distance needs for its fast
// lookup.
void NextUseTable::Solve(BumpArena* arena) {
  const int32_t e = elementCount;
  if (liveInSets && liveOutSets) {
    SolveLive(arena);
    MakePending(arena);
    return;
  }
  int32_t** local = static_cast<int32_t**>(arena->AllocZeroed(uint32_t(blockCount) + 1, sizeof(int32_t*)));
  for (int32_t b = 0; b < blockCount; ++b) {
    NextUseBlock& blk = blocks[b];
    local[b] = FilledArray(arena, e, kNotSeen);
    for (int32_t k = 0; k < blk.eventCount; ++k) {
      const NextUseEvent& ev = blk.events[k];
      if (ev.element < 0 || ev.element >= e || local[b][ev.element] != kNotSeen) continue;
      // Events list a group's reads ahead of its definitions, so an element read and redefined in
      // one group counts as read first.
      local[b][ev.element] = ev.isDef ? kDefinedFirst : ev.position;
    }
    blk.liveIn = FilledArray(arena, e, kNoNextUse);
    blk.liveOut = FilledArray(arena, e, kNoNextUse);
    for (int32_t x = 0; x < e; ++x)
      if (local[b][x] >= 0) blk.liveIn[x] = local[b][x];
  }
  // Distances only fall and every path adds groups, so the minimum settles within blockCount rounds;
  // taking the blocks from the last, a block sees its successors' new distances in the same round.
  for (int32_t round = 0; round <= blockCount + 1; ++round) {
    bool changed = false;
    for (int32_t b = blockCount; b-- > 0;) {
      NextUseBlock& blk = blocks[b];
      for (int32_t x = 0; x < e; ++x) {
        int32_t out = kNoNextUse;
        for (int32_t s = 0; s < blk.successorCount; ++s) {
          int32_t si = blk.successors[s];
          if (si < 0 || si >= blockCount) continue;
          const NextUseBlock& succ = blocks[si];
          int32_t penalty = succ.loopDepth < blk.loopDepth ? (blk.loopDepth - succ.loopDepth) * kLoopExitDistance : 0;
          out = std::min(out, AddSaturated(succ.liveIn[x], penalty));
        }
        // Three cases: a read before any definition fixes the distance, a definition first cuts
        // off whatever lies beyond, and an element the block does not mention carries the live-out
        // distance across all its groups.
        int32_t in = local[b][x] >= 0 ? local[b][x] : local[b][x] == kDefinedFirst ? kNoNextUse : AddSaturated(out, blk.groupCount);
        changed |= out != blk.liveOut[x] || in != blk.liveIn[x];
        blk.liveOut[x] = out;
        blk.liveIn[x] = in;
      }
    }
    // A round without change means every block already agrees with its successors.
    if (!changed) break;
  }
  for (int32_t b = 0; b < blockCount; ++b) arena->Free(local[b]);
  arena->Free(local);
  MakePending(arena);
}

// Links the events of each element within a block into a forward chain through nextSame, with
// pending as temporary list heads. Walking backwards makes each event point to the next later one:
// events 1, 4 and 6 of an element become 1→4→6→-1.
void NextUseTable::MakePending(BumpArena* arena) {
  const int32_t e = elementCount;
  pending = FilledArray(arena, e, -1);
  for (int32_t b = 0; b < blockCount; ++b) {
    NextUseBlock& blk = blocks[b];
    blk.nextSame = FilledArray(arena, std::max(0, blk.eventCount), -1);
    for (int32_t k = blk.eventCount; k-- > 0;) {
      const int32_t x = blk.events[k].element;
      if (x < 0 || x >= e) continue;
      blk.nextSame[k] = pending[x];
      pending[x] = k;
    }
    // Resets just the heads this block touched, so the next block starts with all -1 without a
    // full clear over the elements.
    for (int32_t k = 0; k < blk.eventCount; ++k)
      if (blk.events[k].element >= 0 && blk.events[k].element < e) pending[blk.events[k].element] = -1;
  }
}

// Makes a block current and puts the cursor before its first group. The old block's heads are
// wiped first, because a stale index would refer to events of the wrong block. An index out of
// range leaves no current block, and Distance then reports kNoNextUse.
void NextUseTable::EnterBlock(int32_t block) {
  if (pending && current)
    for (int32_t k = 0; k < current->eventCount; ++k)
      if (current->events[k].element >= 0 && current->events[k].element < elementCount) pending[current->events[k].element] = -1;
  current = block >= 0 && block < blockCount ? &blocks[block] : nullptr;
  cursor = 0;
  eventIndex = 0;
  if (pending && current && current->nextSame)
    for (int32_t k = current->eventCount; k-- > 0;)
      if (current->events[k].element >= 0 && current->events[k].element < elementCount) pending[current->events[k].element] = k;
}

// Moves one instruction group on. Skipping passed events relies on their being sorted by position,
// as CollectNextUseEvents writes them.
void NextUseTable::Advance() {
  ++cursor;
  while (current && eventIndex < current->eventCount && current->events[eventIndex].position < cursor) ++eventIndex;
}

// Groups from the cursor to the next read of the element; a read in the current group gives 0. If
// a definition comes first, the present content is not needed and the answer is kNoNextUse. With
// no event left, the rest of the block is added to the live-out distance: 10 groups, cursor 4 and
// live-out 3 give 9.
int32_t NextUseTable::Distance(int32_t element) const {
  if (!current || element < 0 || element >= elementCount) return kNoNextUse;
  if (pending && current->nextSame) {
    int32_t k = pending[element];
    while (k >= 0 && current->events[k].position < cursor) k = current->nextSame[k];
    // The head is moved forward for good, even though the method is const. This holds because the
    // cursor only grows within a block; setting it back without EnterBlock would lose events.
    pending[element] = k;
    if (k >= 0) return current->events[k].isDef ? kNoNextUse : current->events[k].position - cursor;
    return AddSaturated(current->OutDistance(element), std::max(0, current->groupCount - cursor));
  }
  // Fallback without chains: scans the remaining events in order, with the same result.
  for (int32_t k = eventIndex; k < current->eventCount; ++k) {
    const NextUseEvent& ev = current->events[k];
    if (ev.element != element || ev.position < cursor) continue;
    return ev.isDef ? kNoNextUse : ev.position - cursor;
  }
  return AddSaturated(current->OutDistance(element), std::max(0, current->groupCount - cursor));
}

// ---- the register file ----

void DirectRegisterState::Construct(int32_t r, int32_t values, int32_t* parents, const NextUseTable* table, BumpArena* arena) {
  entryCount = std::max(0, r);
  valueCount = values;
  unionFind = parents;
  nextUse = table;
  entries = static_cast<RegEntry*>(arena->AllocZeroed(uint32_t(entryCount) + 1, sizeof(RegEntry)));
  Clear();
}

// Empties the entries but leaves highestEntry and the eviction count as they are, so these carry
// on across Restore and EnterFromPredecessors.
void DirectRegisterState::Clear() {
  for (int32_t k = 0; k < entryCount; ++k) entries[k] = RegEntry{0, {-1, -1, -1, -1}, -1};
}

// Follows parents to the root of the value's class. The step limit stops the walk if the parents
// form a cycle, and a value out of range comes back unchanged.
int32_t DirectRegisterState::ClassOf(int32_t v) const {
  // Halving the path on the way keeps later look-ups short; the roots stay as they are.
  for (int32_t steps = 0; unionFind && v >= 0 && v < valueCount && unionFind[v] != v && steps < valueCount; ++steps) {
    const int32_t up = unionFind[v];
    if (up >= 0 && up < valueCount && unionFind[up] != up) unionFind[v] = unionFind[up];
    v = up;
  }
  return v;
}

// The root of intoClass stays the root of the merged class, so an entry whose owner is that root
// keeps a valid owner.
void DirectRegisterState::Join(int32_t value, int32_t intoClass) {
  int32_t a = ClassOf(value), b = ClassOf(intoClass);
  if (!unionFind || a < 0 || b < 0 || a >= valueCount || b >= valueCount || a == b) return;
  unionFind[a] = b;
}

int32_t DirectRegisterState::FindElement(int32_t element) const {
  for (int32_t k = 0; k < entryCount; ++k)
    for (int32_t c = 0; c < 4; ++c)
      if ((entries[k].mask >> c & 1) && entries[k].element[c] == element) return k;
  return -1;
}

// Nearest use among the entry's elements in the masked components. It also changes the entry:
// elements with no further use are dropped on the way, which frees their components. If nothing
// live remains under the mask the result is kNoNextUse, so the entry counts as the best place.
int32_t DirectRegisterState::EntryNextUse(int32_t entry, int32_t mask) {
  RegEntry& r = entries[entry];
  int32_t best = kNoNextUse;
  for (int32_t c = 0; c < 4; ++c) {
    if (!(mask >> c & 1) || !(r.mask >> c & 1)) continue;
    int32_t el = r.element[c];
    // Pinned elements and those defined by the current group count as used at once. Otherwise a
    // fresh definition with no later use could be dropped while its group is still being handled.
    bool definedNow = pinned && el >= 0 && pinned[el];
    for (int32_t k = 0; k < groupDefCount && !definedNow; ++k) definedNow = groupDefs[k] == el;
    int32_t d = definedNow ? 0 : nextUse ? nextUse->Distance(Logical(el)) : kNoNextUse;
    if (d == kNoNextUse) {
      r.mask &= ~(1 << c);
      r.element[c] = -1;
      continue;
    }
    best = std::min(best, d);
  }
  if (!r.mask) r.owner = -1;
  return best;
}

// First looks for an entry already holding the preferred class; with anyComponent it may overlap
// the request, and the caller then evicts. Failing that, it takes the entry whose occupants under
// the mask are used farthest away.
int32_t DirectRegisterState::ChooseEntry(const PlaceRequest& request, int32_t preferredOwner, bool anyComponent) {
  if (preferredOwner >= 0)
    for (int32_t k = 0; k < entryCount; ++k) {
      const RegEntry& r = entries[k];
      if (r.mask && r.owner == ClassOf(preferredOwner) && (anyComponent || !(r.mask & request.mask))) return k;
    }
  int32_t chosen = -1, farthest = -1;
  for (int32_t k = 0; k < entryCount; ++k) {
    int32_t d = EntryNextUse(k, request.mask);
    // Strictly greater, so the lowest-numbered entry wins a tie. Starting from -1 lets even a
    // distance of 0 be chosen; -1 is returned only when there are no entries.
    if (d > farthest) {
      farthest = d;
      chosen = k;
    }
  }
  return chosen;
}

// Places all requested components in one entry and returns its index, or -1 if there is none or
// the comparison is lost. The displaced elements are in evicted[0..evictedCount) until the next
// call resets the count.
int32_t DirectRegisterState::PlaceInRegister(const PlaceRequest& request, bool compare, int32_t preferredOwner, bool anyComponent) {
  evictedCount = 0;
  int32_t k = ChooseEntry(request, preferredOwner, anyComponent);
  if (k < 0) return -1;
  RegEntry& r = entries[k];
  if (r.mask & request.mask) {
    if (compare) {
      int32_t own = kNoNextUse;
      for (int32_t c = 0; c < 4; ++c)
        if (request.mask >> c & 1) own = std::min(own, nextUse ? nextUse->Distance(Logical(request.element[c])) : kNoNextUse);
      // The request gives way only to an occupant with a strictly nearer use; on a tie the
      // occupant is evicted.
      if (EntryNextUse(k, request.mask) < own) return -1;
    }
    // The evicted elements stay available through their spill slots.
    for (int32_t c = 0; c < 4; ++c)
      if ((request.mask >> c & 1) && (r.mask >> c & 1)) {
        evicted[evictedCount++] = r.element[c];
        r.mask &= ~(1 << c);
        r.element[c] = -1;
        ++evictions;
      }
    // An emptied entry loses its owner, so the new value is not joined to the class of one that
    // has just left.
    if (!r.mask) r.owner = -1;
  }
  highestEntry = std::max(highestEntry, k);
  // Values sharing an entry must be in one class. The join comes before the new mask is merged,
  // while r.mask still tells whether others remain, and before ClassOf below, which then yields
  // the shared root.
  if (r.mask) Join(request.owner, r.owner);
  for (int32_t c = 0; c < 4; ++c)
    if (request.mask >> c & 1) r.element[c] = request.element[c];
  r.mask |= request.mask;
  r.owner = ClassOf(request.owner);
  return k;
}

// ---- block entry and exit pictures ----

int32_t BlockSnapshot::Find(int32_t element) const {
  // Binary search for the first element not below the wanted one; it depends on the order made by
  // TakeSnapshot. An empty snapshot gives -1.
  int32_t lo = 0, hi = count;
  while (lo < hi) {
    int32_t mid = (lo + hi) / 2;
    if (elements[mid] < element) lo = mid + 1;
    else hi = mid;
  }
  return lo < count && elements[lo] == element ? lo : -1;
}

// Resetting the whole snapshot clears the pointers and valid, so a second release frees nothing.
void BlockSnapshot::Release(BumpArena* arena) {
  if (elements) arena->Free(elements);
  if (entries) arena->Free(entries);
  if (reloads) arena->Free(reloads);
  *this = BlockSnapshot{};
}

void DirectRegisterState::TakeSnapshot(BlockSnapshot* snapshot, IrInst* const* reloadOf, BumpArena* arena) const {
  // Releasing first also sets count back, which the loop below uses as its write index.
  snapshot->Release(arena);
  int32_t n = 0;
  for (int32_t k = 0; k < entryCount; ++k)
    for (int32_t c = 0; c < 4; ++c) n += entries[k].mask >> c & 1;
  snapshot->elements = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(n) + 1, sizeof(int32_t)));
  snapshot->entries = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(n) + 1, sizeof(int32_t)));
  snapshot->reloads = static_cast<IrInst**>(arena->AllocZeroed(uint32_t(n) + 1, sizeof(IrInst*)));
  // Sorted by element for the agreement look-ups.
  struct Held {
    int32_t element, entry;
  };
  auto* held = static_cast<Held*>(arena->AllocZeroed(uint32_t(n) + 1, sizeof(Held)));
  for (int32_t k = 0; k < entryCount; ++k)
    for (int32_t c = 0; c < 4; ++c)
      if (entries[k].mask >> c & 1) held[snapshot->count++] = Held{entries[k].element[c], k};
  // If an element sits in two entries, the stable sort keeps the lower entry first, and Find
  // returns that one.
  std::stable_sort(held, held + snapshot->count, [](const Held& a, const Held& b) { return a.element < b.element; });
  for (int32_t i = 0; i < snapshot->count; ++i) {
    const int32_t e = held[i].element;
    snapshot->elements[i] = e;
    snapshot->entries[i] = held[i].entry;
    snapshot->reloads[i] = reloadOf && e >= 0 && e < 4 * valueCount ? reloadOf[e] : nullptr;
  }
  arena->Free(held);
  // Set even when nothing is held: a valid empty snapshot vetoes agreement in
  // EnterFromPredecessors, while an invalid one is skipped there.
  snapshot->valid = 1;
}

// Rebuilds the file with the same entry numbers as when the snapshot was taken. An element is 4 *
// value + component, so 27 is component 3 of value 6.
void DirectRegisterState::Restore(const BlockSnapshot& snapshot, IrInst** reloadOf) {
  Clear();
  for (int32_t i = 0; i < snapshot.count; ++i) {
    int32_t e = snapshot.elements[i], k = snapshot.entries[i], c = e & 3;
    if (e < 0 || e >= 4 * valueCount || k < 0 || k >= entryCount) continue;
    RegEntry& r = entries[k];
    r.mask |= 1 << c;
    r.element[c] = e;
    r.owner = ClassOf(e / 4);
    highestEntry = std::max(highestEntry, k);
    if (reloadOf) reloadOf[e] = snapshot.reloads[i];
  }
}

// Builds the file at a block entry from what the predecessors hold, then adds the phis. Distances
// are measured from the table's current block, so EnterBlock must have been called for this block
// first. Returns how many phis did not stay in registers and writes their owners to unplacedPhis,
// which needs room for phiCount.
int32_t DirectRegisterState::EnterFromPredecessors(const BlockSnapshot* const* predecessors, int32_t predecessorCount,
                                                   const int32_t* liveIn, int32_t liveInCount, const PlaceRequest* phis,
                                                   int32_t phiCount, IrInst** reloadOf, int32_t* unplacedPhis,
                                                   BumpArena* arena) {
  Clear();
  // Requests: agreed live-in elements grouped by value, then the phis; each with its nearest use.
  const int32_t most = std::max(0, liveInCount) + std::max(0, phiCount);
  auto* requests = static_cast<PlaceRequest*>(arena->AllocZeroed(uint32_t(most) + 1, sizeof(PlaceRequest)));
  auto* reloads = static_cast<IrInst**>(arena->AllocZeroed(uint32_t(most) * 4 + 1, sizeof(IrInst*)));
  auto* distance = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(most) + 1, sizeof(int32_t)));
  int32_t n = 0;
  for (int32_t i = 0; i < liveInCount; ++i) {
    int32_t e = liveIn[i];
    if (e < 0 || e >= 4 * valueCount) continue;
    IrInst* agreed = nullptr;
    int32_t walked = 0;
    bool agree = true;
    for (int32_t p = 0; p < predecessorCount && agree; ++p) {
      const BlockSnapshot* s = predecessors[p];
      if (!s || !s->valid) continue;
      int32_t at = s->Find(e);
      // All valid predecessors must hold the element with the same reload instruction. The entry
      // it sits in may differ, since the element is placed anew here.
      agree = at >= 0 && (walked == 0 || s->reloads[at] == agreed);
      if (agree && walked++ == 0) agreed = s->reloads[at];
    }
    // With no valid predecessor nothing is known to be in a register, so the element is left out.
    if (!agree || walked == 0) continue;
    int32_t v = e / 4, c = e & 3, r = 0;
    while (r < n && requests[r].owner != v) ++r;
    // Components of one value share a request and so land in one entry: elements 24 and 27 become
    // value 6 with mask 0b1001.
    if (r == n) requests[n++] = PlaceRequest{0, {-1, -1, -1, -1}, v};
    requests[r].mask |= 1 << c;
    requests[r].element[c] = e;
    reloads[r * 4 + c] = agreed;
  }
  const int32_t firstPhi = n;
  // Phis follow the live-in requests, and their reload slots stay null from the zeroed allocation.
  for (int32_t i = 0; i < phiCount; ++i)
    if (phis[i].mask > 0 && phis[i].mask <= 0xF && phis[i].owner >= 0 && phis[i].owner < valueCount) requests[n++] = phis[i];
  for (int32_t r = 0; r < n; ++r) {
    distance[r] = kNoNextUse;
    for (int32_t c = 0; c < 4; ++c)
      if (requests[r].mask >> c & 1) distance[r] = std::min(distance[r], nextUse ? nextUse->Distance(requests[r].element[c]) : kNoNextUse);
  }
  // Nearest use first: a later, farther request cannot push out a nearer one when compared.
  auto* order = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(n) + 1, sizeof(int32_t)));
  // Insertion sort on indices, so requests and reloads keep their places. Equal distances keep
  // their order, with live-in values ahead of phis.
  for (int32_t r = 0; r < n; ++r) {
    int32_t at = r;
    while (at > 0 && distance[order[at - 1]] > distance[r]) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = r;
  }
  for (int32_t i = 0; i < n; ++i) {
    int32_t r = order[i];
    if (PlaceInRegister(requests[r], true, -1, false) < 0) continue;
    for (int32_t c = 0; c < 4; ++c)
      if ((requests[r].mask >> c & 1) && reloadOf) reloadOf[requests[r].element[c]] = reloads[r * 4 + c];
  }
  int32_t unplaced = 0;
  // Tests the finished file rather than the earlier return values, because a later request with an
  // equal distance can push out a phi already placed. One missing component makes the phi
  // unplaced.
  for (int32_t r = firstPhi; r < n; ++r) {
    bool held = true;
    for (int32_t c = 0; c < 4; ++c)
      if (requests[r].mask >> c & 1) held &= FindElement(requests[r].element[c]) >= 0;
    if (!held && unplacedPhis) unplacedPhis[unplaced++] = requests[r].owner;
  }
  arena->Free(order);
  arena->Free(distance);
  arena->Free(reloads);
  arena->Free(requests);
  return unplaced;
}

// ---- next-use events of a block ----

void CollectNextUseEvents(IrBlock* block, NextUseBlock* out, BumpArena* arena) {
  using regalloc::NextIn;
  *out = NextUseBlock{};
  // Set even for a block without instructions, since the loop-exit penalty of its neighbours
  // depends on it.
  out->loopDepth = block ? int32_t(block->loopDepth) : 0;
  if (!block || !block->startMarker) return;
  // The first pass sizes the buffers: four components per source plus four for the definition of
  // each instruction.
  uint32_t most = 0, widest = 0;
  for (IrInst* i = NextIn(block, block->startMarker); i; i = NextIn(block, i)) {
    most += 4 * (i->sourceCount + 1);
    widest = std::max(widest, 4 * (i->sourceCount + 1));
  }
  auto* elements = static_cast<int32_t*>(arena->AllocZeroed(widest + 1, sizeof(int32_t)));
  out->events = static_cast<NextUseEvent*>(arena->AllocZeroed(most + 1, sizeof(NextUseEvent)));
  int32_t position = 0, n = 0;
  auto add = [&](const int32_t* elements, uint32_t count, int32_t isDef) {
    // The position is captured by reference, so events get the number of the group being walked at
    // the time of the call.
    for (uint32_t k = 0; k < count && uint32_t(n) < most; ++k) out->events[n++] = NextUseEvent{elements[k], position, isDef};
  };
  // Positions count groups, not instructions, and a group with no linked instruction still takes
  // one.
  for (IrInst* head = NextIn(block, block->startMarker); head; ++position) {
    IrInst* tail = IrInst::GroupTailRaw(head);
    IrInst* after = NextIn(block, tail);
    // The reads of the entire group go in before its definitions, so an element read by one member
    // and written by another counts as read first.
    for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m))
      if (m->TestFlag(kInstLinked)) add(elements, IrInst::AllSourceElements(elements, m), 0);
    for (IrInst* m = head; m; m = m == tail ? nullptr : NextIn(block, m))
      if (m->TestFlag(kInstLinked)) add(elements, IrInst::DefElements(elements, m), 1);
    head = after;
  }
  arena->Free(elements);
  out->eventCount = n;
  out->groupCount = position;
}

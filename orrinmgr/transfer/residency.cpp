// Residency lists: where an allocation lives, placement by priority, the fallbacks, the eviction
// passes with victim search, moves under a depth limit, and the placement statistics.
#include <algorithm>
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

namespace {

// Set on every allocation of a batch while ulOrrinPlaceBatch works through it and cleared again on
// success and on failure.
constexpr ULONG kInBatch = 0x400000;
// Keeps an allocation that is being moved from being picked as a victim by the placement its own
// move starts; both pOrrinFindVictim and RunMember test it.
constexpr ULONG kBeingMoved = 0x20000000;
constexpr ULONG kNotMovable = 0x6B0300;
// Moves nest: a demotion places a second object, which may need room and demote another
// allocation. LimitedMove refuses once five are under way.
constexpr ULONG kMoveDepthLimit = 5;
constexpr ULONG kMaxCandidates = 256;

OrrinWorkQueue* Queue(const OrrinCallScope* scope) { return scope && scope->root ? scope->root->workQueue : nullptr; }
bool ResidencyOn(const OrrinCallScope* scope) {
  const OrrinWorkQueue* q = Queue(scope);
  return q && (q->flags & 1);
}
bool SmallBudget(const OrrinCallScope* scope) { return scope->context && (scope->context->contextFlags & 1); }
// The residency word packs the number of kinds in bits 0-2, the number of heaps in bits 3-6 and
// the allocation's own priority in bits 7-14. Three kinds, two heaps and priority 128 make 0x4013.
ULONG ListCount(const OrrinAllocation* a) { return a->residencyWord & 7; }
ULONG HeapCount(const OrrinAllocation* a) { return (a->residencyWord >> 3) & 0xF; }
bool HasList(const OrrinAllocation* a) { return (a->stateFlags & kAllocDescription) && ListCount(a) != 0; }

// Asks whether the last use of the allocation is done; the callers go on whatever the answer.
void AskLastUse(OrrinCallScope* scope, const OrrinAllocation* a) {
  bOrrinBufferFenceReachedEx(scope, a->commandBufferKind,
                             a->current.lockWords[0] | static_cast<ULONGLONG>(a->current.lockWords[1]) << 32);
}

// Without a list of its own an allocation takes the kinds its creation flags permit.
ULONG PermittedMask(const OrrinAllocation* a) {
  // A list with an empty mask permits nothing; the creation flags count only when there is neither
  // a list nor a mask. 0xDF drops bit 5, which ListFromFlags does not use either.
  return HasList(a) || a->placementMask ? a->placementMask : (a->creationFlags & 0xDF);
}

// The kinds an allocation without a list may use, from creation flags bits 0-4, 6, 7.
ULONG ListFromFlags(const OrrinAllocation* a, BYTE* kinds) {
  // A kind is its bit number plus one, so flags 0x45 (bits 0, 2 and 6) give kinds 1, 3 and 7, in
  // that order. The caller's array needs room for seven entries.
  static const BYTE kBits[7] = {0, 1, 2, 3, 4, 6, 7};
  ULONG n = 0;
  for (BYTE bit : kBits) {
    if (a->creationFlags & (1u << bit)) kinds[n++] = static_cast<BYTE>(bit + 1);
  }
  return n;
}

// Switches the scope to the peer named by the item's entry for as long as the object lives. Items
// without an entry, or a root without a valid link, leave the scope alone, and only a switch that
// succeeded is undone.
struct ScopeSwitch {
  OrrinCallScope* scope;
  bool switched = false;
  ScopeSwitch(OrrinCallScope* s, const OrrinPatchItem* item) : scope(s) {
    if (!item->entry || !ulOrrinLinkValid(s->root)) return;
    const ULONG code = item->entry->code;
    switched = bOrrinSwitchToPeer(s, code & 2, (code >> 2) & 0xF, item->entry->handle) != FALSE;
  }
  ~ScopeSwitch() {
    if (switched) bOrrinSwitchBack(scope);
  }
};

void ReleasePlacementWords(OrrinAllocation* a) {
  a->current = OrrinPlacement{};
  if (a->gpuAddresses && a->placements[0] == &a->gpu0) a->gpu0 = OrrinPlacement{};
}

// Writes the new placement into a->current. The caller must then set the pool and call
// vOrrinAfterPlacement, in that order.
bool AllocateKind(OrrinCallScope* scope, OrrinAllocation* a, ULONG kind, ULONG options, ULONG selector) {
  const ULONG alignment = a->creationWordA;
  return ulOrrinAllocBuffer(scope, kind, selector, options, alignment, a->creationWordB, static_cast<ULONG>(a->size),
                            static_cast<ULONG>(a->size >> 32), &a->current, a) == kOrrinOk;
}

}  // namespace

// One-based position of the current pool in the list, or 0 when the allocation is not placed, has
// no list or sits in a pool outside it. With kinds {1, 2, 3}, pools 1 and 2 both give 1 and pool 3
// gives 3.
ULONG ulOrrinPlacementIndex(const OrrinAllocation* a) {
  if (!a || !(a->stateFlags & kAllocPlaced) || !HasList(a)) return 0;
  const ULONG n = ListCount(a);
  for (ULONG i = 0; i < n; ++i) {
    if (a->kinds[i] != a->pool) continue;
    // Kinds 1 and 2 are one tier.
    if (i > 0 && ((a->kinds[i] == 2 && a->kinds[i - 1] == 1) || (a->kinds[i] == 1 && a->kinds[i - 1] == 2))) return i;
    return i + 1;
  }
  return 0;
}

const BYTE* ulOrrinResidencyKinds(const OrrinAllocation* a) { return a && HasList(a) ? a->kinds : nullptr; }

ULONG ulOrrinIsLarge(OrrinCallScope* scope, const BYTE* kinds, ULONG count, ULONGLONG size, ULONG* large) {
  if (!scope || !scope->root || !scope->root->info || !large) return kOrrinFailure;
  *large = 0;
  if (!kinds || count == 0) return kOrrinOk;
  ULONGLONG largest = 0;
  for (ULONG i = 0; i < count && i < 7; ++i) {
    if (kinds[i] < kOrrinPoolRecords && scope->root->info->poolFigures1[kinds[i]] > largest) {
      largest = scope->root->info->poolFigures1[kinds[i]];
    }
  }
  // The limit is 65 percent of the largest pool figure, capped at 32 MiB. A figure of 256 MiB
  // makes sizes from 21810380 bytes large, one of 16 MiB sizes from 10905190. If no kind has a
  // figure the limit is 0 and everything is large.
  const ULONGLONG cap = largest < 0x2000000 ? largest : 0x2000000;
  *large = size >= cap * 65 / 100 || size > largest;
  return kOrrinOk;
}

void vOrrinPlacementStats(OrrinCallScope* scope, OrrinAllocation* a, ULONG add) {
  OrrinWorkQueue* q = Queue(scope);
  if (!q || !a) return;
  if (add) {
    const ULONG index = ulOrrinPlacementIndex(a);
    if (index > 1) ++q->belowFirstChoice;
    if (index <= 8) ++q->byIndex[index];
    // The index is stored so that removal lowers the same counters that were raised, even if pool
    // or list have changed in between.
    a->placementIndex = index;
  } else {
    const ULONG index = a->placementIndex;
    // The tests for zero keep the unsigned counters from wrapping.
    if (index > 1 && q->belowFirstChoice) --q->belowFirstChoice;
    if (index <= 8 && q->byIndex[index]) --q->byIndex[index];
    a->placementIndex = 0;
  }
}

void vOrrinAfterPlacement(OrrinCallScope* scope, OrrinAllocation* a, const OrrinPatchItem* item) {
  a->lastUse = 0;
  // States 2 and 6 have their contents brought back by a type 5 transfer, first by the route and
  // then staged. Code bit 0x100 suppresses it, which pOrrinMove uses for its temporary object. The
  // allocation counts as placed whether or not the transfer succeeds.
  if ((a->state == 2 || a->state == 6) && !(item->code & 0x100)) {
    const OrrinTransferRequest r{scope, 5, 0, a};
    if (ulOrrinTransferRoute(&r) == kOrrinOk || ulOrrinTransferStaged(scope, 5, 0, a) == kOrrinOk) a->stateFlags |= 0x808;
  }
  a->stateFlags |= kAllocPlaced;
  ulOrrinRecomputeState(a);
  const OrrinWorkQueue* q = Queue(scope);
  // Comes last because the placement index is read from the pool, which the caller has set, and
  // from the placed flag set above.
  if (q && (q->stateWord & 2)) vOrrinPlacementStats(scope, a, 1);
}

BOOL bOrrinAllocateInHeaps(ULONG options, OrrinPatchItem* item, OrrinCallScope* scope, ULONG kind,
                           const BYTE* heaps, ULONG heapWord) {
  OrrinAllocation* a = item->allocation;
  if (ulOrrinLinkValid(scope->root) && (a->handle & kAllocLinkHandle) && !bOrrinIsFirstAdapter(scope->root)) {
    return FALSE;
  }
  const ULONG mode = (heapWord & 0x8000) ? 0x20000 : 0x10000;
  // Heaps are tried in list order and the first that accepts wins. FALSE leaves the pool
  // untouched, so the caller can go on to allocate without naming a heap.
  for (ULONG h = 0; h < ((heapWord >> 3) & 0xF); ++h) {
    if (!AllocateKind(scope, a, kind, options | mode | 0x8000600, heaps[h])) continue;
    a->pool = kind;
    vOrrinAfterPlacement(scope, a, item);
    return TRUE;
  }
  return FALSE;
}

ULONG ulOrrinPlaceByList(OrrinPatchItem* item, OrrinCallScope* scope, const BYTE* kinds, ULONG placementWord,
                         const BYTE* heaps, ULONG heapWord) {
  OrrinAllocation* a = item->allocation;
  const ULONG count = placementWord & 7;
  const ULONG mask = PermittedMask(a);
  for (ULONG i = 0; i < count && !(a->stateFlags & kAllocPlaced); ++i) {
    // The mask's bits stand for positions in the list passed in, not for kinds.
    if (a->excludedMask & (1u << i)) continue;
    const ULONG kind = kinds[i];
    ULONG options = ((placementWord & 0x8000) ? 0x20000 : 0x10000) | 0x600;
    if ((item->code & 0x80) && !a->pool && kind < kOrrinPoolRecords && bOrrinLockBudgetExceeded(scope, kind, a->size)) {
      continue;
    }
    const bool noLocal = item->code & 0x2;
    bool permitted = false;
    // Kind k needs bit k - 1 of the mask, so a mask of 5 admits kinds 1 and 3. Code bit 0x2 rules
    // out kinds 2, 4 and 5 and only changes the options for kind 1. Kinds without a case are
    // skipped.
    switch (kind) {
      case 1:
        permitted = mask & 1;
        if ((placementWord & 0x10000) || noLocal) options |= 0x2000080;
        if (permitted && ((heapWord >> 3) & 0xF) && bOrrinAllocateInHeaps(options, item, scope, kind, heaps, heapWord)) {
          return 1;
        }
        break;
      case 2: permitted = (mask & 2) && !noLocal; break;
      case 3: permitted = mask & 4; break;
      case 4: permitted = (mask & 8) && !noLocal; break;
      case 5: permitted = (mask & 0x10) && !noLocal; break;
      case 7: permitted = mask & 0x40; break;
      case 8: permitted = mask & 0x80; break;
      default: break;
    }
    if (!permitted) continue;
    if (ulOrrinLinkValid(scope->root) && (a->handle & kAllocLinkHandle) && !bOrrinIsFirstAdapter(scope->root)) return 0;
    if (AllocateKind(scope, a, kind, options, 0)) {
      a->pool = kind;
      vOrrinAfterPlacement(scope, a, item);
      return 1;
    }
    const bool pinned = a->priority == 255;
    const ULONG usage = item->entry ? item->entry->code >> 24 : 0;
    // Room is made only for the first choice, and only for items with an entry whose usage or
    // pinned priority asks for it. Other failures just move on to the next kind.
    if (i == 0 && item->entry && !(item->code & 0x8000) && ResidencyOn(scope) &&
        ((usage == 3 || (usage == 1 && pinned)) || (pinned && count == 1)) && ulOrrinMakeRoom(kind, item, scope)) {
      // Set before the nested call so that it cannot make room again. That call gets this one kind
      // and no heaps, and its answer is returned directly, so the rest of the list is not tried
      // here.
      item->code |= 0x8000;
      const BYTE one[1] = {static_cast<BYTE>(kind)};
      return ulOrrinPlaceByList(item, scope, one, (placementWord & ~7u) | 1, heaps, heapWord & ~0x78u);
    }
  }
  return (a->stateFlags & kAllocPlaced) ? 1 : 0;
}

ULONG ulOrrinPlaceWithHeaps(OrrinCallScope* scope, const BYTE* kinds, ULONG placementWord, OrrinPatchItem* item) {
  OrrinAllocation* a = item->allocation;
  if ((a->stateFlags & kAllocDescription) && HeapCount(a) &&
      ulOrrinPlaceByList(item, scope, kinds, placementWord, a->heapList, a->residencyWord)) {
    return 1;
  }
  // The second round goes through the whole list again with the heap count cleared, so a full heap
  // does not keep the allocation out of its kinds.
  return ulOrrinPlaceByList(item, scope, kinds, placementWord, a->heapList, a->residencyWord & ~0x78u);
}

// Raises the victim threshold and slack by a third of their headroom between eviction passes.
void vOrrinRaiseThresholds(ULONG* ciuFlags2, ULONG t0, ULONG s0) {
  // The steps are taken from the starting values and so stay equal. A threshold of 60 goes to 125,
  // 190 and 255, a slack of 10 to 40, 70 and 100, which are the values of the last three of the
  // four passes.
  ULONG t = ((*ciuFlags2 >> 1) & 0xFF) + (255 - t0) / 3;
  ULONG s = ((*ciuFlags2 >> 16) & 0xFF) + (100 - s0) / 3;
  if (t > 255) t = 255;
  if (s > 255) s = 255;
  *ciuFlags2 = (*ciuFlags2 & ~0x1FEu & ~0xFF0000u) | (t << 1) | (s << 16);
}

ULONG ulOrrinPlacePasses(OrrinPatchItem* item, OrrinCallScope* scope) {
  OrrinAllocation* a = item->allocation;
  BYTE built[7] = {};
  const BYTE* kinds = a->kinds;
  ULONG word = a->residencyWord;
  if (!HasList(a)) {
    const ULONG n = ListFromFlags(a, built);
    kinds = built;
    // The low 15 bits are rebuilt: n kinds, no heaps and priority 128.
    word = (word & ~0x7FFFu) | n | (128u << 7);
  }
  if ((word & 7) == 0) return 0;
  // With a small budget both eviction bits are dropped, so only the plain attempt below is made.
  if (SmallBudget(scope)) item->code &= ~0xCu;
  OrrinWorkQueue* q = Queue(scope);
  const ULONG* cv = pOrrinSubmissionFlags(scope->root);
  if (cv && !(cv[0] & 0x80000) && q && ((q->stateWord >> 4) & 0x1F) == 1 && ResidencyOn(scope) &&
      scope->root->contextCount <= 2 && item->entry && (PermittedMask(a) & 4) && a->priority > 129 && kinds[0] != 3) {
    for (ULONG i = 0; i < (word & 7); ++i) {
      if (kinds[i] == 3) {
        // Holds kind 3 back for an allocation of high priority whose first choice is another kind.
        // The eviction passes then try to make room in the better kinds first, and the block after
        // them lifts the exclusion.
        item->code |= 0x80000;
        a->excludedMask |= 1u << i;
      }
    }
  }
  ulOrrinPlaceWithHeaps(scope, kinds, word, item);
  if (!(a->stateFlags & kAllocPlaced) && (item->code & 0xC) && q) {
    // Bit 0x40 allows bOrrinEvictRange when no single victim is found, and bit 0x200 selects its
    // search by runs.
    if (q->ciuFlags2 & (1u << 25)) item->code |= 0x240;
    if (!(item->code & 0x10000)) item->code |= 0x10;
    // The passes raise the threshold and slack in the shared queue word; the saved value is put
    // back afterwards so that later placements start from the original settings.
    const ULONG saved = q->ciuFlags2;
    const ULONG t0 = (saved >> 1) & 0xFF, s0 = (saved >> 16) & 0xFF;
    for (ULONG pass = 0; pass < 4 && !(a->stateFlags & kAllocPlaced); ++pass) {
      if (pass > 0 && ResidencyOn(scope) && (q->ciuFlags2 & 1) && (q->ciuFlags2 & (1u << 26)) &&
          !(item->code & 0x10000)) {
        vOrrinRaiseThresholds(&q->ciuFlags2, t0, s0);
      }
      for (ULONG i = 0; i < (word & 7) && !(a->stateFlags & kAllocPlaced); ++i) {
        if (a->excludedMask & (1u << i)) continue;
        // While kind 3 is held back, eviction stops once the threshold reaches the allocation's
        // own priority. Priority 200 still evicts at thresholds 125 and 190 but not at 255.
        if ((item->code & 0x80000) && ((q->ciuFlags2 >> 1) & 0xFF) >= a->priority) continue;
        bool room = false;
        if (OrrinAllocation* victim = pOrrinFindVictim(kinds[i], scope, item)) {
          room = pOrrinDemote(scope, victim, 0, 0, item->code) != 0;
        } else if (item->code & 0x40) {
          room = bOrrinEvictRange(scope, kinds[i], item) != FALSE;
        }
        // With bit 0x20 set, room is made but nothing is placed here.
        if (room && !(item->code & 0x20)) {
          const BYTE one[1] = {kinds[i]};
          ulOrrinPlaceByList(item, scope, one, (word & ~0x7Fu) | 1, a->heapList, 0);
        }
      }
    }
    q->ciuFlags2 = saved;
  }
  if (item->code & 0x80000) {
    item->code &= ~0x80000u;
    a->excludedMask = 0;
    if (!(a->stateFlags & kAllocPlaced)) ulOrrinPlaceWithHeaps(scope, kinds, word, item);
  }
  // Exclusions last for one call only, including those a move has copied into the allocation.
  a->excludedMask = 0;
  return (a->stateFlags & kAllocPlaced) ? 1 : 0;
}

ULONG ulOrrinPlaceWithFallbacks(OrrinPatchItem* item, OrrinCallScope* scope) {
  OrrinAllocation* a = item->allocation;
  if (ulOrrinPlacePasses(item, scope) || !(item->code & 0x4)) return (a->stateFlags & kAllocPlaced) ? 1 : 0;
  const bool allowed = ResidencyOn(scope) && !SmallBudget(scope);
  // An allocation of priority 0 that lists only kind 1 gets kind 3 as a second choice. The mask
  // bit 4 and the count of 2 belong together, because ulOrrinPlaceByList checks both, and the
  // change stays in the allocation afterwards.
  if (allowed && a->priority == 0 && HasList(a) && ListCount(a) == 1 && a->kinds[0] == 1) {
    a->placementMask |= 4;
    a->kinds[1] = 3;
    a->residencyWord = (a->residencyWord & ~7u) | 2;
    if (ulOrrinPlacePasses(item, scope)) return 1;
  }
  OrrinWorkQueue* q = Queue(scope);
  // One more attempt in which the search by runs accepts only allocations of the caller's own
  // process (bit 0x200000). The queue's flag is cleared afterwards, so each setting of it pays for
  // one attempt.
  if (allowed && q && (q->flags & 2)) {
    item->code |= 0x200000;
    ulOrrinPlacePasses(item, scope);
    item->code &= ~0x200000u;
    q->flags &= ~2u;
  }
  return (a->stateFlags & kAllocPlaced) ? 1 : 0;
}

ULONG ulOrrinPlaceBatch(OrrinCallScope* scope, OrrinPatchItem* items, ULONG end, ULONG start) {
  if (!scope || !items) return kOrrinPlacementBatchFailed;
  ULONG pending = 0, only = 0;
  for (ULONG i = start; i < end; ++i) {
    // Placed and locked allocations need no work; a batch with nothing else succeeds without
    // touching anything.
    const OrrinAllocation* a = items[i].allocation;
    if (a && !(a->stateFlags & (kAllocPlaced | kAllocLocked))) {
      ++pending;
      only = i;
    }
  }
  if (pending == 0) return kOrrinOk;
  auto clearBatch = [&] {
    for (ULONG i = start; i < end; ++i) {
      if (items[i].allocation) items[i].allocation->stateFlags &= ~kInBatch;
    }
  };
  if (pending == 1 && end < 2) {
    ScopeSwitch sw(scope, &items[only]);
    if (ulOrrinPlaceWithFallbacks(&items[only], scope)) return kOrrinOk;
    clearBatch();
    return kOrrinPlacementBatchFailed;
  }
  for (ULONG i = start; i < end; ++i) {
    if (items[i].allocation) items[i].allocation->stateFlags |= kInBatch;
  }
  // Goes through the whole batch once per priority, highest first, so important allocations get
  // space before others can take it. The loop ends at 1 because priority 0, like a missing list,
  // is handled as 128.
  for (ULONG p = 255; p >= 1; --p) {
    for (ULONG i = start; i < end; ++i) {
      OrrinAllocation* a = items[i].allocation;
      // A pool that is already set skips the item, so an allocation listed twice is placed only
      // once.
      if (!a || a->pool || (a->stateFlags & kAllocLocked)) continue;
      const ULONG priority = !HasList(a) || a->priority == 0 ? 128 : a->priority;
      if (priority != p) continue;
      ScopeSwitch sw(scope, &items[i]);
      if (!ulOrrinPlaceWithFallbacks(&items[i], scope)) {
        // The first failure ends the batch. Allocations placed before it keep their placement.
        clearBatch();
        return kOrrinPlacementBatchFailed;
      }
    }
  }
  clearBatch();
  for (ULONG i = start; i < end; ++i) {
    OrrinAllocation* a = items[i].allocation;
    if (a && a->pool && !(a->stateFlags & kAllocPlaced)) vOrrinAfterPlacement(scope, a, &items[i]);
  }
  return kOrrinOk;
}

ULONG ulOrrinPlaceAllocation(OrrinCallScope* scope, OrrinAllocation* allocation, ULONG requestFlags) {
  if (!scope || !allocation) return kOrrinPlacementBatchFailed;
  // The item has no entry, so there is no switch to a peer, and ulOrrinPlaceByList does not make
  // room for a first choice; eviction is left to the passes.
  OrrinPatchItem item{};
  item.code = requestFlags;
  item.allocation = allocation;
  return ulOrrinPlaceBatch(scope, &item, 1, 0);
}

// The mask says which groups of usage types may leave. Type 18 always may, type 1 may below
// priority 255 or with bit 8, and types without a case never do.
BOOL bOrrinEvictableClass(const OrrinAllocation* a, ULONG mask) {
  switch (a->usageType) {
    case 1: return a->priority <= 254 || (mask & 8);
    case 18: return TRUE;
    case 2: case 4: case 22: case 23: case 54: case 55: return (mask & 8) != 0;
    case 3: case 24: case 51: return (mask & 0x10) != 0;
    case 5: case 32: return (mask & 1) != 0;
    case 15: case 48: case 98: return (mask & 2) != 0;
    case 96: return (mask & 4) != 0;
    case 12: return (mask & 0x20) != 0;
    default: return FALSE;
  }
}

OrrinAllocation* pOrrinFindVictim(ULONG kind, OrrinCallScope* scope, OrrinPatchItem* item) {
  OrrinWorkQueue* q = Queue(scope);
  const OrrinAllocation* want = item->allocation;
  if (!q || !want) return nullptr;
  // Without the victim search or residency the choice is left to pOrrinFindBestFit, and none of
  // the age and slack rules below apply.
  if (!((q->ciuFlags2 & 1) && (q->flags & 1))) return pOrrinFindBestFit(scope, kind, want);
  OrrinAllocation* found[kMaxCandidates];
  const ULONG n = ulOrrinCollectBySize(scope, kind, want->size, found, kMaxCandidates);
  // Age priorities as of now (mode 0 gives 0 without storing it, so the results are kept here).
  struct Candidate {
    OrrinAllocation* allocation;
    ULONG age;
  } c[kMaxCandidates];
  const ULONG mode = (q->stateWord >> 24) & 3;
  for (ULONG i = 0; i < n; ++i) c[i] = Candidate{found[i], ulOrrinAgePriority(q->counters[0], mode, found[i])};
  // Size ascending, then age priority ascending; insertion sort keeps the second pass stable.
  auto sortBy = [&](auto key) {
    for (ULONG i = 1; i < n; ++i) {
      const Candidate x = c[i];
      ULONG j = i;
      for (; j > 0 && key(c[j - 1]) > key(x); --j) c[j] = c[j - 1];
      c[j] = x;
    }
  };
  sortBy([](const Candidate& k) { return k.allocation->size; });
  // Because the sort is stable, candidates of equal age stay in order of size. The first one to
  // pass the tests is therefore the one with the lowest age priority and, among equals, the
  // smallest.
  sortBy([](const Candidate& k) { return static_cast<ULONGLONG>(k.age); });
  const ULONG threshold = (q->ciuFlags2 >> 1) & 0xFF, slack = (q->ciuFlags2 >> 16) & 0xFF;
  // Slack is a percentage: with 10, a request of 1048576 bytes accepts victims of up to 1153433
  // bytes.
  const ULONGLONG limit = want->size * (100 + slack) / 100;
  const ULONG alignment = want->creationWordA ? want->creationWordA : 1;
  for (ULONG i = 0; i < n; ++i) {
    OrrinAllocation* candidate = c[i].allocation;
    if (candidate == want || c[i].age > threshold || candidate->size > limit || candidate->priority > want->priority) {
      continue;
    }
    if (candidate->stateFlags & kBeingMoved) continue;
    // An allocation in pool 1 with a single kind in its list has no other kind to be demoted to.
    if (candidate->pool == 1 && HasList(candidate) && ListCount(candidate) == 1) continue;
    // A tight fit must start on an aligned address. For 0x10000 bytes aligned to 0x1000, a victim
    // of 0x10800 bytes has to be aligned itself, while one of 0x11000 bytes leaves room to move
    // the start up.
    if (candidate->size < want->size + alignment && candidate->current.gpuAddress % alignment) continue;
    if (!bOrrinEvictableClass(candidate, (q->ciuFlags2 >> 9) & 0x7F)) continue;
    return candidate;
  }
  return nullptr;
}

namespace {
// Positions in the array sorted by address. The addresses and the largest age are filled only by
// the search by runs; the other search leaves them 0, since eviction needs just first and count.
struct Run {
  ULONG first = 0, count = 0, largestAge = 0;
  ULONGLONG start = 0, end = 0;
};

bool RunMember(const OrrinCallScope* scope, const OrrinAllocation* c, ULONG age, const OrrinPatchItem* item,
               ULONG classMask) {
  if (c->stateFlags & (kNotMovable | kBeingMoved)) return false;
  const bool typeZero = (item->code & 0x2000) && c->usageType == 0;
  const bool evictable = typeZero || bOrrinEvictableClass(c, classMask);
  if (!evictable) return false;
  if (c->pool == 1 && c->priority == 255 && HasList(c) && ListCount(c) == 1) return false;
  // An allocation of higher priority than the one being placed is kept unless its age priority is
  // 0 or bit 0x4000 is set. bOrrinEvictRange sets that bit together with 0x2000 before it asks.
  if (c->priority > item->allocation->priority && age != 0 && !((item->code & 0x4000) && evictable)) {
    return false;
  }
  if ((item->code & 0x200000) && scope->context && c->current.ownerProcess != scope->context->ownerProcess) {
    return false;
  }
  return true;
}

BOOL EvictMember(OrrinCallScope* scope, OrrinAllocation* c, const OrrinPatchItem* item) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    BOOL done;
    if (item->code & 0x10000) {
      // Bit 0x400 makes pOrrinMove release the old memory, and clearing 0x20 keeps the placement
      // from being held in the queue's cache, where it would not become free space.
      done = pOrrinDemote(scope, c, 0, 0, (item->code | 0x400) & ~0x28u) != 0;
      if (done && Queue(scope)) c->lastUse = static_cast<ULONG>(Queue(scope)->lastMove);
    } else {
      done = bOrrinEvict(c, scope);
    }
    if (done) return TRUE;
    // Only state 11 earns a second attempt, after asking about the last use; any other failure is
    // final.
    if (c->state != 11) return FALSE;
    AskLastUse(scope, c);
  }
  return FALSE;
}
}  // namespace

BOOL bOrrinEvictRange(OrrinCallScope* scope, ULONG kind, OrrinPatchItem* item) {
  OrrinWorkQueue* q = Queue(scope);
  OrrinAllocation* want = item->allocation;
  if (!q || !want) return FALSE;
  OrrinAllocation* found[kMaxCandidates];
  ULONG n;
  if (item->code & 0x200) {
    n = ulOrrinCollectPlacedBySize(scope, kind, 0, found, kMaxCandidates);
    item->code |= 0x6000;
  } else {
    n = ulOrrinCollectBySize(scope, kind, 0, found, kMaxCandidates);
  }
  if (n < 2) return FALSE;
  // Sorted by address, because both searches below look for neighbours in memory.
  for (ULONG i = 1; i < n; ++i) {
    OrrinAllocation* x = found[i];
    ULONG j = i;
    for (; j > 0 && found[j - 1]->current.gpuAddress > x->current.gpuAddress; --j) found[j] = found[j - 1];
    found[j] = x;
  }
  const ULONG alignment = want->creationWordA ? want->creationWordA : 1;
  // Rounded up to whole alignment units: 0x10001 bytes aligned to 0x1000 need 0x11000.
  const ULONGLONG needed = (want->size + alignment - 1) / alignment * alignment;
  const ULONG threshold = (q->ciuFlags2 >> 1) & 0xFF, classMask = (q->ciuFlags2 >> 9) & 0x7F;
  const bool victimSearch = q->ciuFlags2 & 1;
  // With victim search on, the members' age priorities as of now, not those a former pass stored.
  ULONG ages[kMaxCandidates];
  const ULONG mode = (q->stateWord >> 24) & 3;
  for (ULONG i = 0; i < n; ++i) {
    ages[i] = victimSearch ? ulOrrinAgePriority(q->counters[0], mode, found[i]) : found[i]->agePriority;
  }
  Run chosen;
  bool have = false;
  if (item->code & 0x200) {
    Run runs[16];
    ULONG count = 0;
    Run open;
    bool inRun = false;
    auto close = [&] {
      // Room for 16 runs; later ones are dropped, so the choice is among those with the lowest
      // addresses.
      if (inRun && count < 16) runs[count++] = open;
      inRun = false;
    };
    for (ULONG i = 0; i < n; ++i) {
      const OrrinAllocation* c = found[i];
      if (!RunMember(scope, c, ages[i], item, classMask)) {
        close();
        continue;
      }
      if (!inRun) {
        open = Run{i, 0, 0, c->current.gpuAddress, c->current.gpuAddress};
        inRun = true;
      }
      ++open.count;
      if (ages[i] > open.largestAge) open.largestAge = ages[i];
      // Measured from the first member's start to the last one's end, so gaps between members
      // count as usable. Members at 0-0x1000 and 0x3000-0x4000 make a run of 0x4000 bytes.
      open.end = c->current.gpuAddress + c->size;
    }
    close();
    for (ULONG r = 0; r < count; ++r) {
      if (runs[r].end - runs[r].start < needed) continue;
      if (kind == 3 && r == 0 && scope->root->directory &&
          runs[r].start >= scope->root->directory->pools[3].sizes[1]) {
        continue;
      }
      // The run whose largest age priority is lowest wins; among equals the first found stays.
      if (!have || runs[r].largestAge < chosen.largestAge) chosen = runs[r];
      have = true;
    }
    if (have) item->code |= 0x800;
  } else {
    for (ULONG i = 0; i < n && !have; ++i) {
      ULONGLONG total = 0;
      for (ULONG j = i; j < n; ++j) {
        const OrrinAllocation* c = found[j];
        // Here only allocations that touch each other count. Of three neighbours of 1 MiB each, a
        // need of 2 MiB takes the first two; a gap ends the attempt and the next start is tried.
        if (j > i && found[j - 1]->current.gpuAddress + found[j - 1]->size != c->current.gpuAddress) break;
        if (victimSearch && ages[j] > threshold) break;
        total += c->size;
        if (total >= needed) {
          chosen = Run{i, j - i + 1, 0, 0, 0};
          have = true;
          break;
        }
      }
    }
  }
  if (!have) return FALSE;
  BOOL all = TRUE;
  for (ULONG i = chosen.first; i < chosen.first + chosen.count; ++i) {
    // Eviction goes on after a failure, so some members may have left even when the answer is
    // FALSE.
    if (!EvictMember(scope, found[i], item)) all = FALSE;
  }
  return all;
}

ULONG ulOrrinMakeRoom(ULONG kind, OrrinPatchItem* item, OrrinCallScope* scope) {
  if (OrrinAllocation* victim = pOrrinFindVictim(kind, scope, item)) {
    // A failed demotion is answered with 0 straight away; the eviction by range is tried only when
    // no victim was found.
    return pOrrinDemote(scope, victim, 0, 0, item->code) ? 1 : 0;
  }
  if (item->code & 0x40) return bOrrinEvictRange(scope, kind, item) ? 1 : 0;
  return 0;
}

BOOL bOrrinEvict(OrrinAllocation* a, OrrinCallScope* scope) {
  if (!a || !scope) return FALSE;
  vOrrinRefreshBusy(scope, a);
  if (a->state == 1 || a->state == 5) {
    // States 1 and 5 first need a copy to hold the contents. Each failed attempt frees space and
    // tries again, until less than the allocation's size could be freed.
    while (ulOrrinAllocGpuCopies(scope, a->size, a->creationWordA, a, 1) != kOrrinOk) {
      if (ullOrrinEvictForSpace(scope, a->size) < a->size) return FALSE;
    }
    a->stateFlags |= kAllocBackingCopy;
    ulOrrinRecomputeState(a);
  }
  if (a->state != 1 && a->state != 3 && a->state != 5 && a->state != 7) return FALSE;
  if (a->commandBufferKind) AskLastUse(scope, a);
  const OrrinTransferRequest r{scope, 2, 1, a};
  // The memory is released only after the transfer has been accepted; the other way round the
  // contents would be lost.
  if (ulOrrinTransferRoute(&r) == kOrrinOk && ulOrrinReleaseMemory(scope, a) == kOrrinOk) {
    a->stateFlags |= kAllocContentsSaved;
    ulOrrinRecomputeState(a);
    return TRUE;
  }
  ulOrrinRecomputeState(a);
  return FALSE;
}

ULONG ulOrrinEvictStatus(OrrinCallScope* scope, OrrinAllocation* a) {
  return bOrrinEvict(a, scope) ? kOrrinOk : kOrrinNoMemory;
}

ULONG ulOrrinReleaseMemory(OrrinCallScope* scope, OrrinAllocation* allocation) {
  if (!scope || !allocation) return kOrrinFailure;
  ULONG status = kOrrinOk;
  if (allocation->current.mmObject) {
    if ((allocation->stateFlags & 0x400) && allocation->commandBufferKind) AskLastUse(scope, allocation);
    // A deferred free passes the block's stamp along. With a command buffer kind the last use is
    // asked about above and the free carries no stamp.
    const bool deferred = (allocation->stateFlags & 0x400) && !allocation->commandBufferKind;
    status = ulOrrinFreeSurface(scope, allocation->current.mmObject, deferred ? 1 : 0,
                                deferred ? allocation->current.lockWords[0] : 0,
                                deferred ? allocation->current.lockWords[1] : 0);
  }
  // On failure the flags, the pool and the statistics stay as they are, still describing the
  // memory that was not freed.
  if (status != kOrrinOk) return status;
  vOrrinPlacementStats(scope, allocation, 0);
  allocation->stateFlags &= ~(kAllocPlaced | kAllocContentsRestored);
  allocation->pool = 0;
  ReleasePlacementWords(allocation);
  ulOrrinRecomputeState(allocation);
  return kOrrinOk;
}

// Marks list positions the move must not use and answers FALSE with a cleared mask when none is
// left. With kinds {1, 2, 3} and current kind 2, demotion leaves kind 3 and promotion leaves kind
// 1. A current kind outside the list bars every demotion but no promotion. On TRUE the caller
// clears the mask.
BOOL bOrrinMoveTargets(ULONG excludedKind, OrrinAllocation* a, ULONG currentKind, ULONG targetKind, BOOL promote) {
  const ULONG n = ListCount(a);
  ULONG current = n;
  for (ULONG i = 0; i < n; ++i) {
    if (a->kinds[i] == currentKind) {
      current = i;
      break;
    }
  }
  for (ULONG i = 0; i < n; ++i) {
    bool out;
    if (targetKind) out = a->kinds[i] != targetKind || currentKind == targetKind;
    else if (promote) out = i >= current;
    else out = i <= current;
    if (excludedKind && a->kinds[i] == excludedKind) out = true;
    if (out) a->excludedMask |= 1u << i;
  }
  const ULONG all = n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
  if ((a->excludedMask & all) == all) {
    a->excludedMask = 0;
    return FALSE;
  }
  return TRUE;
}

ULONG pOrrinMove(OrrinCallScope* scope, OrrinAllocation* a, ULONG targetKind, ULONG excludedKind, ULONG flags) {
  OrrinWorkQueue* q = Queue(scope);
  if (!q || !a || !(a->stateFlags & kAllocPlaced) || !HasList(a) || (a->stateFlags & kNotMovable)) return 0;
  const bool promote = flags & 0x20000;
  if (!bOrrinMoveTargets(excludedKind, a, a->pool, targetKind, promote)) return 0;
  BYTE request[128] = {};
  const ULONG head[4] = {128, a->owner, a->creationFlags & 0x7FFFFFFF, static_cast<ULONG>(a->size)};
  std::memcpy(request, head, sizeof head);
  std::memcpy(request + 16, &a->creationWordA, 4);
  std::memcpy(request + 24, a->description, sizeof a->description);
  std::memcpy(request + 88, &a->creationWordB, 4);
  // A temporary object takes the new placement while the original keeps its own, so a failed
  // placement or copy leaves the original where it was.
  OrrinAllocation* second = pOrrinNewAllocation(scope->pair, request, 8);
  ULONG moved = 0;
  if (second) {
    second->residencyWord = a->residencyWord;
    std::memcpy(second->kinds, a->kinds, sizeof a->kinds);
    std::memcpy(second->heapList, a->heapList, sizeof a->heapList);
    second->placementMask = a->placementMask;
    second->excludedMask = a->excludedMask;
    second->priority = a->priority;
    second->usageType = a->usageType;
    second->usageWord = a->usageWord;
    // The creation request above carries only the low 32 bits of the size, so the full value is
    // set here.
    second->size = a->size;
    second->stateFlags |= kAllocDescription;
    a->stateFlags |= kBeingMoved;
    OrrinPatchItem item{};
    item.code = flags | 0x100;  // the second object has nothing to restore
    item.allocation = second;
    if (ulOrrinPlaceWithFallbacks(&item, scope)) {
      if (promote && q->cacheKind) {
        // Taking over the cached placement: the one just made would otherwise stay open.
        ulOrrinReleaseMemory(scope, second);
        second->pool = q->cacheKind;
        second->current = q->cachePlacement;
        second->stateFlags |= kAllocPlaced;
        q->cacheKind = 0;
      }
      const ULONG copyFlags = (promote || (flags & 0x420)) ? 0x180 : 0x185;
      const OrrinTransferRequest r{scope, 1, copyFlags, a, nullptr, second};
      if (ulOrrinTransferRoute(&r) == kOrrinOk) {
        (promote ? q->promotedBytes : q->demotedBytes) += a->size;
        a->stateFlags |= (promote ? 0x8000000u : 0x4000000u) | 0x800;
        if (promote || (flags & 0x400)) {
          // This flag makes ulOrrinReleaseMemory hand over the block's stamp when there is no
          // command buffer kind, because the copy just queued may still be reading the old memory.
          a->stateFlags |= 0x400;
          ulOrrinReleaseMemory(scope, a);
          q->cacheKind = 0;
        } else if (flags & 0x20) {
          // The old placement goes to the queue's cache and not through ulOrrinReleaseMemory, so
          // the statistics have to be lowered here.
          vOrrinPlacementStats(scope, a, 0);
          q->cacheKind = a->pool;
          q->cachePlacement = a->current;
          a->stateFlags &= ~kAllocPlaced;
        } else {
          ulOrrinReleaseMemory(scope, a);
        }
        a->current = second->current;
        a->pool = second->pool;
        // The original now owns the new memory. Clearing the temporary object's placement, pool
        // and placed flag keeps its release below from freeing that memory.
        second->current = OrrinPlacement{};
        second->pool = 0;
        second->stateFlags &= ~kAllocPlaced;
        a->stateFlags |= 0x9;
        ulOrrinRecomputeState(a);
        vOrrinPlacementStats(scope, a, 1);
        moved = 1;
      } else {
        ulOrrinReleaseMemory(scope, second);
      }
    }
    a->stateFlags &= ~kBeingMoved;
    const OrrinReleaseRequest release{64, second->owner, second->handle};
    ulOrrinReleaseAllocation(scope, &release);
  }
  a->excludedMask = 0;
  // A demotion that found no other kind may still save the contents and give up the memory, if
  // flag 0x4 allows it. Flag 0x10 adds a second attempt for state 11. Eviction counts as a
  // successful move.
  if (!moved && !promote && (flags & 0x4)) {
    moved = bOrrinEvict(a, scope) ? 1 : 0;
    if (!moved && (flags & 0x10) && a->state == 11) {
      AskLastUse(scope, a);
      moved = bOrrinEvict(a, scope) ? 1 : 0;
    }
  }
  return moved;
}

namespace {
ULONG LimitedMove(OrrinCallScope* scope, OrrinAllocation* a, ULONG target, ULONG excluded, ULONG flags) {
  OrrinWorkQueue* q = Queue(scope);
  if (!q || q->moveDepth >= kMoveDepthLimit) return 0;
  // The counter is in the work queue and so covers all nested moves; it has to go down on every
  // way out of the move.
  ++q->moveDepth;
  const ULONG moved = pOrrinMove(scope, a, target, excluded, flags);
  --q->moveDepth;
  return moved;
}
}  // namespace

ULONG pOrrinDemote(OrrinCallScope* scope, OrrinAllocation* a, ULONG target, ULONG excluded, ULONG flags) {
  // The caller's flags may be an item's code with either direction bit set. Bit 0x20000 is the one
  // pOrrinMove reads as promotion, so it is cleared here and set in pOrrinPromote.
  return LimitedMove(scope, a, target, excluded, (flags & ~0x20000u) | 0x40000);
}

ULONG pOrrinPromote(OrrinCallScope* scope, OrrinAllocation* a, ULONG target, ULONG excluded, ULONG flags) {
  return LimitedMove(scope, a, target, excluded, (flags & ~0x40000u) | 0x20000);
}

void vOrrinPriorityByte(OrrinAllocation* a) {
  // A priority in the residency word wins. Without one, the usage type decides for allocations
  // with a description, and the rest keep the priority they have.
  const ULONG own = (a->residencyWord >> 7) & 0xFF;
  if (!(a->stateFlags & kAllocDescription) || own) {
    if (own) a->priority = own;
    return;
  }
  switch (a->usageType) {
    case 1: case 3: case 51: case 54: case 55: a->priority = 255; break;
    case 5: case 32: a->priority = 129; break;
    case 15: case 48: a->priority = 128; break;
    case 18: a->priority = 112; break;
    default: a->priority = 104; break;
  }
}

ULONG ulOrrinAgePriority(ULONG now, ULONG mode, OrrinAllocation* a) {
  if (mode == 0) return 0;
  // The signed difference still works when the counter wraps. Ages outside 0-31 give 0, which also
  // keeps the shifts below within 32 bits.
  const LONG age = static_cast<LONG>(now - a->lastUse);
  ULONG value = 0;
  if (age >= 0 && age <= 31) {
    vOrrinPriorityByte(a);
    // In mode 1 the priority halves with each tick: 200 becomes 100 after one and 25 after three.
    // Otherwise the shifted usage word scales it: word 255, priority 129 and age 1 give 127 x 129
    // / 255 = 64.
    value = mode == 1 ? a->priority >> age : (a->usageWord >> age) * a->priority / 255;
  }
  a->agePriority = value;
  return value;
}

// Largest placement index x 128 + age priority first; equal keys keep their order.
void vOrrinSortByAgePriority(OrrinAllocation** array, ULONG count) {
  if (!array) return;
  std::stable_sort(array, array + count, [](const OrrinAllocation* x, const OrrinAllocation* y) {
    // A high age priority can outweigh the index: index 2 with 255 gives 511 and comes before
    // index 3 with 100, which gives 484.
    return x->placementIndex * 128 + x->agePriority > y->placementIndex * 128 + y->agePriority;
  });
}

// The history is fence ring 0: entry n steps back from the ring's last slot.
namespace {
OrrinFenceSlot* HistoryEntry(OrrinCallScope* scope, ULONG back) {
  const ULONG current = static_cast<ULONG>(ullOrrinLastFenceSlot(scope));
  if (current == 0) return nullptr;
  // Slots run from 1 to 199 and wrap: from slot 5, going back 7 gives -2 and so slot 197, and
  // going back 5 gives slot 199.
  LONG slot = static_cast<LONG>(current) - static_cast<LONG>(back % 199);
  if (slot <= 0) slot += 199;
  OrrinFenceSlot* entry = pOrrinFenceSlot(scope, static_cast<ULONG>(slot));
  return entry && (entry->flags & 1) ? entry : nullptr;
}
}  // namespace

ULONG ulOrrinHistoryLag(OrrinCallScope* scope) {
  OrrinWorkQueue* q = Queue(scope);
  if (!q || !(q->stateWord & 4)) return 0;
  // Walks back from the newest submission to the first finished one. The steps taken are the
  // number still pending, and the age is how many ticks ago the finished one was recorded. Both
  // are left in the queue for ulOrrinPromotionPass.
  for (ULONG steps = 0; steps < 200; ++steps) {
    OrrinFenceSlot* entry = HistoryEntry(scope, steps);
    if (!entry) return 0;
    if ((entry->flags & 4) || bOrrinFenceReached(scope, entry->stamp)) {
      q->lag = steps;
      q->age = q->counters[0] - entry->time;
      return 1;
    }
  }
  return 0;
}

// How far the newest submission's stamp runs ahead of the adapter's 8-byte value; the lookup
// escape reports it, so an unreadable value or no submission yet reads as no backlog.
ULONG ulOrrinHistoryBacklog(OrrinCallScope* scope) {
  const OrrinFenceSlot* entry = HistoryEntry(scope, 0);
  BYTE raw[8];
  if (!entry || ulOrrinAdapterIdentifier(scope, raw) != kOrrinOk) return 0;
  ULONGLONG value;
  std::memcpy(&value, raw, sizeof value);
  return entry->stamp > value ? static_cast<ULONG>(entry->stamp - value) : 0;
}

BOOL bOrrinHistoryEntryPending(OrrinCallScope* scope, ULONG back) {
  OrrinFenceSlot* entry = HistoryEntry(scope, back);
  if (!entry || (entry->flags & 4)) return FALSE;
  if (!bOrrinFenceReached(scope, entry->stamp)) return TRUE;
  // Remembers that the stamp was reached, so later questions about the entry are answered without
  // asking the fence.
  entry->flags |= 4;
  return FALSE;
}

BOOL bOrrinHistoryOlderPending(OrrinCallScope* scope, ULONG age) {
  const OrrinWorkQueue* q = Queue(scope);
  if (!q) return FALSE;
  for (ULONG steps = 0; steps < 200; ++steps) {
    OrrinFenceSlot* entry = HistoryEntry(scope, steps);
    if (!entry) return FALSE;
    // The first entry at least that old decides; anything further back is not looked at.
    if (q->counters[0] - entry->time >= age) return !(entry->flags & 4) && !bOrrinFenceReached(scope, entry->stamp);
  }
  return FALSE;
}

// Answers 0 when promotion is off, nothing sits below its first choice, the last move is still
// under way or the history shows no finished entry. Answers 1 once these are passed, even if
// nothing is promoted.
ULONG ulOrrinPromotionPass(OrrinCallScope* scope) {
  OrrinWorkQueue* q = Queue(scope);
  if (!q || !(q->flags & 1) || q->belowFirstChoice == 0 || !(q->stateWord & 8)) return 0;
  if (q->lastMove && !bOrrinFenceReached(scope, q->lastMove)) return 0;
  if (!ulOrrinHistoryLag(scope)) return 0;
  const bool lagMode = q->stateWord & (1u << 30);
  const bool pacing = q->stateWord & (1u << 26);
  const ULONG threshold = (q->stateWord >> 4) & 0x1F;
  // The budget words: the submitted bytes of demoted and of promoted allocations, as last snapshotted.
  const bool open = lagMode ? q->lag >= q->lagThreshold
                            : q->age >= threshold || (q->demotedSnapshot > q->promotedSnapshot &&
                                                      q->demotedSnapshot - q->promotedSnapshot > 0x100000);
  if (!open) return 1;
  const ULONG capacity = ulOrrinAllocationCapacity(scope);
  auto* grown = static_cast<OrrinAllocation**>(pOrrinGrowArray(scope, &q->arrayC, capacity ? capacity - 1 : 0));
  if (!grown) return 1;
  const ULONG n = ulOrrinCollectEvictable(scope, grown, capacity);
  // With pacing, promotion goes on only while the entry half the lag threshold back is still
  // pending, so that the GPU has work queued during the moves.
  if (pacing && !bOrrinHistoryEntryPending(scope, q->lagThreshold / 2)) return 1;
  if (n == 0) return 1;
  const ULONG mode = (q->stateWord >> 24) & 3;
  for (ULONG i = 0; i < n; ++i) ulOrrinAgePriority(q->counters[0], mode, grown[i]);
  vOrrinSortByAgePriority(grown, n);
  const ULONG least = (q->stateWord >> 9) & 0xFF, classMask = (q->stateWord >> 17) & 0x7F;
  ULONGLONG smallestFailed = 0x7FFFFFFFFull;
  for (ULONG i = 0; i < n; ++i) {
    OrrinAllocation* c = grown[i];
    if (c->agePriority < least || !bOrrinEvictableClass(c, classMask)) continue;
    if (pacing && lagMode && !bOrrinHistoryEntryPending(scope, q->lagThreshold / 2)) break;
    // Once a size has failed, allocations as large or larger are skipped. After a failure at 8
    // MiB, one of 4 MiB is still tried.
    if (c->size >= smallestFailed) continue;
    c->stateFlags |= kBeingMoved;
    // Bit 0x8 lets ulOrrinPlacePasses evict, bit 0x10000 keeps its thresholds from being raised,
    // and the absence of 0x4 keeps the fallbacks out.
    const ULONG moved = pOrrinPromote(scope, c, 0, 0, 0x10028);
    c->stateFlags &= ~kBeingMoved;
    if (!moved && c->size < smallestFailed) smallestFailed = c->size;
    if (pacing && !bOrrinHistoryOlderPending(scope, (q->stateWord >> 27) & 7)) break;
  }
  return 1;
}

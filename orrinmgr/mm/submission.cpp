// The adapter's submission state: settings words, patch writer, the two fence rings.
#include <cstring>

#include "eng/eng.h"
#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"
#include "../core/entries.h"
#include "submission_state.h"

// Keeps the adapter's submission state and turns a client's command buffer and patch list into a
// submission to the device. The main path checks the patch entries while collecting their
// allocations, has those placed, writes their addresses into the commands, submits, and records a
// fence for the reply; if placement fails it hands over to the piecewise path. The item array in
// the state is working space refilled by each patched submission, while the fence rings and
// counters carry over from one to the next. The state must exist before a staging block, a patch
// writer or a fence can be set.
BOOL bOrrinCreateSubmissionState(ULONG hDevice, OrrinAdapterRoot* root) {
  root->submission = static_cast<OrrinSubmissionState*>(OrrinAllocate(hDevice, 0, sizeof(OrrinSubmissionState)));
  if (!root->submission) return FALSE;
  std::memset(root->submission, 0, sizeof(OrrinSubmissionState));
  root->submission->items.elementSize = sizeof(OrrinPatchItem);
  root->submission->splits.elementSize = sizeof(OrrinPatchItem);
  return TRUE;
}

BOOL bOrrinFreeSubmissionState(ULONG hDevice, OrrinAdapterRoot* root) {
  if (!root) return FALSE;
  if (root->submission) {
    // The arrays and the staging block are released first, because the pointers to them live in
    // the state block freed below.
    const ULONG pair[2] = {hDevice, 0};
    vOrrinArrayFree(pair, &root->submission->items);
    vOrrinArrayFree(pair, &root->submission->splits);
    OrrinFree(hDevice, 0, root->submission->staging.cpuAddress);
  }
  OrrinFree(hDevice, 0, root->submission);
  root->submission = nullptr;
  return TRUE;
}

// The staging block holds the commands a piecewise submission has yet to send, at their own offsets:
// it grows to the largest command buffer made. Only the processor touches it, so pool memory serves.
ULONG ulOrrinGrowStagingBlock(OrrinCallScope* scope, ULONG size) {
  OrrinSubmissionState* state = scope && scope->root ? scope->root->submission : nullptr;
  if (!state) return kOrrinFailure;
  // The block does not shrink: with 64 KB held, a request for 32 KB keeps it as it is.
  if (state->staging.cpuAddress && state->staging.size >= size) return kOrrinOk;
  OrrinFree(scope->pair[0], 0, state->staging.cpuAddress);
  // Emptied before the new allocation, so a failure leaves no stale address behind, and
  // ulOrrinSubmitInPieces then declines to cut. The old contents are not carried over.
  state->staging = OrrinMemoryBlock{};
  void* block = size ? OrrinAllocate(scope->pair[0], 0, size) : nullptr;
  if (!block) return kOrrinNoMemory;
  state->staging.cpuAddress = block;
  state->staging.size = size;
  return kOrrinOk;
}

// Hands out the queue only while bit 0 of its state word is set; callers take null to mean that
// there are no counters to use.
OrrinWorkQueue* pOrrinWorkQueueState(const OrrinCallScope* scope) {
  OrrinWorkQueue* q = scope && scope->root ? scope->root->workQueue : nullptr;
  return q && (q->stateWord & 1) ? q : nullptr;
}

ULONG* pOrrinSubmissionFlags(OrrinAdapterRoot* root) { return root->submission ? root->submission->cvFlags : nullptr; }

BOOL bOrrinSelectPatchWriter(OrrinCallScope* scope) {
  OrrinSubmissionState* state = scope && scope->root ? scope->root->submission : nullptr;
  if (!state) return FALSE;
  const OrrinAdapterInfo* info = scope->root->info;
  // Without adapter info the 32-bit writer is chosen. Until this has run the writer is null, and
  // both patch loops fall back to the same 32-bit writer.
  state->writer = info && (info->familyFlags & 1) ? ulOrrinPatchWord64 : ulOrrinPatchWord32;
  return TRUE;
}

OrrinPatchWriter pOrrinPatchWriter(OrrinCallScope* scope) {
  return scope && scope->root && scope->root->submission ? scope->root->submission->writer : nullptr;
}

// Slots run from 1 to kOrrinFenceSlots - 1; slot 0 is skipped here and refused by pOrrinRingSlot.
// Stepping past the last slot goes back to 1 and raises the generation, so slot and generation
// together tell a reused slot from its earlier fence.
void vOrrinRecordFence(OrrinCallScope* scope, OrrinSubmissionState* state, ULONG ring, ULONG stampLow,
                       ULONG stampHigh, OrrinFencePosition* out, ULONG allocationHandle) {
  if (!state || ring > 1) return;
  OrrinFencePosition& at = state->positions[ring];
  ULONG slot = at.slot + 1;
  if (slot >= kOrrinFenceSlots) {
    ++at.generation;
    slot = 1;
  }
  OrrinFenceSlot& s = state->rings[ring][slot];
  if ((s.flags & 1) && !(s.flags & 4)) bOrrinBufferFenceReachedEx(scope, ring, s.stamp);
  const OrrinWorkQueue* q = pOrrinWorkQueueState(scope);
  s.stamp = stampLow | static_cast<ULONGLONG>(stampHigh) << 32;
  s.generation = at.generation;
  s.time = q ? q->counters[0] : 0;
  s.flags = 1;
  s.allocationHandle = allocationHandle;
  // Counts fences of both rings until Pace uses the number and resets it.
  ++state->fenceCounter;
  at.slot = slot;
  if (out) *out = OrrinFencePosition{slot, at.generation};
}

// Slot in the low word, generation in the high: slot 5 of generation 2 reads as
// 0x0000000200000005. Ring 1 is not reported.
ULONGLONG ullOrrinLastFenceSlot(OrrinCallScope* scope) {
  const OrrinSubmissionState* state = scope && scope->root ? scope->root->submission : nullptr;
  if (!state) return 0;
  return state->positions[0].slot | static_cast<ULONGLONG>(state->positions[0].generation) << 32;
}

OrrinFenceSlot* pOrrinRingSlot(OrrinCallScope* scope, ULONG ring, ULONG number) {
  OrrinSubmissionState* state = scope && scope->root ? scope->root->submission : nullptr;
  if (!state || ring > 1 || number == 0 || number >= kOrrinFenceSlots) return nullptr;
  return &state->rings[ring][number];
}

OrrinFenceSlot* pOrrinFenceSlot(OrrinCallScope* scope, ULONG slot) { return pOrrinRingSlot(scope, 0, slot); }

// The placement as the memory manager describes it now: the context's surface query.
ULONG ulOrrinPlacementQuery(OrrinCallScope* scope, OrrinAllocation* allocation) {
  return ulOrrinRequerySurface(scope, allocation);
}

namespace {
// Strikes pool type t from the first count entries of a description's preferred-pool list.
void StrikePreferredPool(BYTE* description, ULONG pool) {
  // The low three bits of byte 0 give the list length, and the list starts at byte 4. A struck
  // entry becomes 0 and the others keep their places, so striking 2 from 3, 2, 1 leaves 3, 0, 1.
  const ULONG count = description[0] & 7;
  for (ULONG i = 0; i < count; ++i) {
    if (description[4 + i] == pool) {
      description[4 + i] = 0;
      return;
    }
  }
}
// Pool 1 is bit 0, so pool 3 gives 0x4. Pool 6 and numbers outside 1 to 8 give 0, which clears
// nothing when used as a mask.
ULONG CreationBit(ULONG pool) { return pool >= 1 && pool <= 8 && pool != 6 ? 1u << (pool - 1) : 0; }
}  // namespace

// Moves an allocation out of pool type t by asking set-info for the same allocation without that pool;
// the record keeps the creation flags and description it had, so the next placement may choose t again.
ULONG ulOrrinReplaceOutOfPool(OrrinCallScope* scope, ULONG pool, OrrinAllocation* a) {
  if (!scope || !scope->root || !a) return kOrrinFailure;
  // With capability 2 nothing is moved and the result is still kOrrinOk, so success alone does not
  // prove that the allocation left the pool.
  if (ulOrrinHasCapability(scope, 2)) return kOrrinOk;
  const ULONG savedFlags = a->creationFlags;
  BYTE savedDescription[sizeof a->description];
  std::memcpy(savedDescription, a->description, sizeof savedDescription);
  BYTE request[128] = {};
  BYTE* description = request + 24;
  ULONG flags = a->creationFlags & ~CreationBit(pool);
  std::memcpy(description, a->description, sizeof a->description);
  StrikePreferredPool(description, pool);
  // An allocation with a mapped address has to give up pool 2 as well.
  if (a->current.mappedAddress) {
    StrikePreferredPool(description, 2);
    flags &= ~CreationBit(2);
  }
  // Bits 0 to 4 stand for pools 1 to 5. Flags 0x6 (pools 2 and 3) without pool 3 leave 0x2; if a
  // mapped address rules out pool 2 too, nothing is left and no request is sent.
  if (!(flags & 0x1F)) return kOrrinWrongKind;
  const ULONG head[4] = {128, a->owner, a->handle, flags};
  std::memcpy(request, head, sizeof head);
  // A wide context passes the size as 64 bits at byte 96, a narrow one as 32 bits at byte 16.
  if (bOrrinWideContext(scope)) {
    std::memcpy(request + 96, &a->size, 8);
  } else {
    const ULONG narrow = static_cast<ULONG>(a->size);
    std::memcpy(request + 16, &narrow, 4);
  }
  std::memcpy(request + 20, &a->creationWordA, 4);
  std::memcpy(request + 92, &a->creationWordB, 4);
  ULONG reply[48] = {192};
  const ULONG status = ulOrrinSetAllocationInfo(scope->pair[0], scope->pair[1], request, reply);
  if (status != kOrrinOk) return status;
  // The record is looked up by the handle in the reply, which covers the case that it is no longer
  // the record passed in.
  OrrinAllocation* moved = pOrrinAllocationByHandle(scope->root, reply[1]);
  if (moved) {
    moved->creationFlags = savedFlags;
    std::memcpy(moved->description, savedDescription, sizeof savedDescription);
    vOrrinTakePlacementList(moved);
  }
  return kOrrinOk;
}

namespace {

// Tells a first meeting from a repeat while one list is walked. It must be cleared before the next
// submission, or the allocation would pass for a repeat there and be left out of the distinct
// ones.
constexpr ULONG kMarked = 0x80;
constexpr ULONG kBadHandle = 20;
constexpr ULONG kMalformedPair = 30;

ULONG Word(const BYTE* p, ULONG offset) {
  ULONG v;
  std::memcpy(&v, p + offset, 4);
  return v;
}

// A field is written whole or not at all. A 24-byte reply gets the slot at 8 and the generation at
// 12 but not the address at 24.
void Put(BYTE* reply, ULONG replySize, ULONG offset, const void* value, ULONG bytes) {
  if (offset + bytes <= replySize) std::memcpy(reply + offset, value, bytes);
}

}  // namespace

void vOrrinSubmissionReply(OrrinCallScope* scope, OrrinSubmissionState* state, ULONG kind, ULONGLONG stamp,
                           BYTE* reply, ULONG replySize, OrrinAllocation* buffer) {
  OrrinFencePosition at{};
  // Kind 0 uses ring 0, and the other kinds share ring 1.
  vOrrinRecordFence(scope, state, kind == 0 ? 0 : 1, static_cast<ULONG>(stamp), static_cast<ULONG>(stamp >> 32), &at,
                    buffer->handle);
  Put(reply, replySize, 8, &at.slot, 4);
  Put(reply, replySize, 12, &at.generation, 4);
  const ULONGLONG next = ullOrrinNextBufferAddress(buffer, scope);
  Put(reply, replySize, 24, &next, 8);
}

namespace {

// Does nothing without flag 1 or a usable queue. Half the fences recorded since the last time,
// held between 12 and 198, become the new pacing: 10 fences give 12, 100 give 50 and 500 give 198.
void Pace(OrrinCallScope* scope, OrrinSubmissionState* state, ULONG flags) {
  OrrinWorkQueue* q = pOrrinWorkQueueState(scope);
  if (!(flags & 1) || !q) return;
  ++q->counters[0];
  ULONG pacing = state->fenceCounter / 2;
  q->pacing = pacing < 12 ? 12 : pacing > 198 ? 198 : pacing;
  state->fenceCounter = 0;
}

}  // namespace

// Commands the client wrote in its own memory go to a fresh device buffer.
ULONG ulOrrinSubmitCopied(OrrinCallScope* scope, const ULONG* flags, OrrinAllocation* buffer, const void* commands,
                          ULONG bytes, ULONGLONG* stamp) {
  void* device = nullptr;
  if (ulOrrinGetCommandBuffer(scope, bytes, 1, buffer->commandBufferKind, &device, nullptr) != kOrrinOk || !device) {
    return kOrrinNoMemory;
  }
  std::memcpy(device, commands, bytes);
  // The commands now sit in the device buffer just obtained for this kind, so the client's
  // allocation is not passed on. If the submit fails, that device buffer has to be given back.
  const ULONG status = ulOrrinSubmitBytes(scope, flags, buffer->commandBufferKind, nullptr, bytes, stamp);
  if (status != kOrrinOk) ulOrrinReleaseCommandBuffer(scope, buffer->commandBufferKind, nullptr);
  return status;
}

BYTE* pOrrinCommandBytes(const OrrinAllocation* buffer) {
  return static_cast<BYTE*>((buffer->current.flags & kBlockUserAddress) ? buffer->current.mappedAddress
                                                                          : buffer->current.cpuAddress);
}

// The patch list lies in the gpu0 block, yet the flags of the current block decide which address
// is used, as they do for the commands.
BYTE* pOrrinPatchListBytes(const OrrinAllocation* buffer) {
  return static_cast<BYTE*>((buffer->current.flags & kBlockUserAddress) ? buffer->gpu0.mappedAddress
                                                                          : buffer->gpu0.cpuAddress);
}

namespace {

// Every return after the first pass unmarks the submission's allocations.
struct Marks {
  OrrinArray* items;
  // Length of the leading run of items whose unique slot is filled. Setting it to 0 disarms the
  // destructor once the marks have been cleared by other means.
  ULONG count = 0;
  ~Marks() { vOrrinUnmarkAllocations(static_cast<OrrinPatchItem*>(items->data), count); }
};

// Through the escape only the caller's own allocations may be named.
bool CallerOwns(OrrinCallScope* scope, const OrrinAllocation* a) {
  const OrrinEscapeCaller* caller = pOrrinEscapeCaller();
  // Without an escape caller the ownership rule does not apply.
  if (!caller) return true;
  if (a->stateFlags & kAllocAdapterOwned) return false;
  const OrrinContext* owner = pOrrinFindContext(scope->pair, a->owner);
  return owner && owner->ownerProcess == caller->process;
}

// A word whose allocation lies on another linked adapter is written in that adapter's window.
bool Remote(OrrinCallScope* scope, const OrrinPatchItem& it) {
  return ulOrrinLinkValid(scope->root) && bOrrinPeerIsRemote(scope, it.entry->handle, (it.code >> 2) & 0xF);
}

// With the adapter link valid, the entry's code names the member whose table holds the handle.
OrrinAllocation* LookUp(OrrinCallScope* scope, const OrrinPatchEntry& e) {
  const bool switched = ulOrrinLinkValid(scope->root) && bOrrinSwitchToPeer(scope, e.code & 2, (e.code >> 2) & 0xF,
                                                                            e.handle);
  OrrinAllocation* a = pOrrinAllocationByHandle(scope->root, e.handle);
  // The switch lasts just for the table lookup and is undone before returning, so the steps that
  // follow see the scope as it was.
  if (switched) bOrrinSwitchBack(scope);
  return a;
}

}  // namespace

// A position-dependent hash of the backing store: a plain word sum missed changes that keep the sum
// (two words swapped).
BOOL bOrrinShadowChanged(OrrinView* view) {
  if (!view) return FALSE;
  const BYTE* p = static_cast<const BYTE*>(view->backing.cpuAddress);
  // Only whole dwords are hashed, so a store of 10 bytes counts as 8.
  const LONG words = static_cast<LONG>(view->backing.size / 4);
  ULONG hash = 1;
  if (p && words > 0) {
    hash = 2166136261u;
    // This is the 32-bit FNV-1a hash, taken byte by byte.
    for (ULONG i = 0; i < static_cast<ULONG>(words) * 4; ++i) hash = (hash ^ p[i]) * 16777619u;
    // The hash is kept off 0, so a stored checksum of 0 always reads as changed.
    if (hash == 0) hash = 1;
  }
  if (hash == view->shadowChecksum) return FALSE;
  // Storing the new hash means that the same change is reported once.
  view->shadowChecksum = hash;
  return TRUE;
}

void vOrrinUploadShadow(OrrinCallScope* scope, OrrinAllocation* a, ULONG process) {
  OrrinView* view = a ? a->inlineView : nullptr;
  if (!view) return;
  // A store with another owner process is left alone, and an owner of 0 sets no restriction. The
  // test stays ahead of bOrrinShadowChanged because that call reads the store's bytes.
  if (view->backing.ownerProcess != 0 && view->backing.ownerProcess != process) return;
  if (!bOrrinShadowChanged(view) || !(view->viewFlags & kViewBacking)) return;
  const OrrinTransferRequest r{scope, ORRIN_XFER_BLOCK_TO_VIEW, 0x60, a, view};
  if (ulOrrinTransferRoute(&r) == kOrrinOk) a->stateFlags |= kAllocContentsRestored;
}

void vOrrinUnmarkAllocations(OrrinPatchItem* items, ULONG count) {
  for (ULONG i = 0; items && i < count; ++i) {
    if (items[i].unique) items[i].unique->stateFlags &= ~kMarked;
  }
}

// Unpatched commands leave early, either because the context has flag 1 or because the list is
// empty. For the rest, a first pass checks the list without touching the commands, placement
// follows, and a second pass writes the words. Placement has to come between the two because it
// can change the addresses being written.
ULONG ulOrrinSubmitBody(OrrinCallScope* scope, const BYTE* request, BYTE* reply, ULONG replySize,
                        OrrinAllocation* buffer) {
  OrrinSubmissionState* state = scope && scope->root ? scope->root->submission : nullptr;
  OrrinWorkQueue* q = state ? scope->root->workQueue : nullptr;
  if (!q || !request || !buffer) return kOrrinFailure;
  const ULONG bytes = Word(request, 12);
  const ULONG* flags = reinterpret_cast<const ULONG*>(request + 16);
  const ULONG kind = buffer->commandBufferKind;
  ULONGLONG stamp = 0;
  OrrinContext* context = scope->context;
  // The byte count comes from the request and later serves as copy length and patch limit, so it
  // must fit both the allocation and its current block.
  if (bytes > buffer->size || bytes > buffer->current.size) return kBadHandle;
  const bool copied = buffer->current.flags & kBlockClientCommands;
  if (context && (context->contextFlags & 1)) {
    // Context flag 2 makes one kind-0 submission fail and is cleared by it, so the next one goes
    // ahead.
    if (kind == 0 && (context->contextFlags & 2)) {
      context->contextFlags &= ~2u;
      return kOrrinPlacementFailed;
    }
    ULONG status = copied ? ulOrrinSubmitCopied(scope, flags, buffer, buffer->current.cpuAddress, bytes, &stamp)
                          : ulOrrinSubmitBytes(scope, flags, kind, buffer, bytes, &stamp);
    if (status != kOrrinOk) return status;
    vOrrinSubmissionReply(scope, state, kind, stamp, reply, replySize, buffer);
    return kOrrinOk;
  }
  const OrrinAdapterInfo* info = scope->root->info;
  if (!info || info->family == 0) return kOrrinFailure;
  const OrrinPatchRule* rules = pOrrinPatchRules(info->family);
  if (!(buffer->current.flags & 0x8)) return kOrrinFailure;
  BYTE* commands = pOrrinCommandBytes(buffer);
  const BYTE* list = pOrrinPatchListBytes(buffer);
  // Entries are 16 bytes, so 4096 bytes of list memory allow 256 of them, and the first pass stops
  // there.
  const ULONG capacity = static_cast<ULONG>(buffer->gpu0.size / 16);
  if (!commands || !list || capacity == 0) return kBadHandle;
  OrrinPatchEntry first;
  std::memcpy(&first, list, sizeof first);
  // A list that opens with a zero code and offset has nothing to patch, so both passes and the
  // placement are skipped.
  if (first.code == 0 && first.offset == 0) {
    ULONG status = copied ? ulOrrinSubmitCopied(scope, flags, buffer, commands, bytes, &stamp)
                          : ulOrrinSubmitBytes(scope, flags, kind, buffer, bytes, &stamp);
    if (!copied && (q->flags & 1)) Pace(scope, state, *flags);
    if (status != kOrrinOk) return status;
    vOrrinSubmissionReply(scope, state, kind, stamp, reply, replySize, buffer);
    return kOrrinOk;
  }
  ++state->patchedSubmissions;
  // First pass: every entry is copied before use; the list must end within its memory.
  // The distinct allocations sit in the items' unique slots: the k-th distinct one in the k-th item.
  Marks marks{&state->items};
  ULONG count = 0, resident = 0, lastHandle = 0;
  OrrinAllocation* last = nullptr;
  bool ended = false;
  for (ULONG i = 0; i < capacity && !ended; ++i) {
    auto* grown = static_cast<OrrinPatchItem*>(pOrrinGrowArray(scope, &state->items, i));
    if (!grown) return kOrrinFailure;
    OrrinPatchItem* item = grown + i;
    OrrinPatchEntry e;
    std::memcpy(&e, list + 16 * i, sizeof e);
    // An offset of 0 ends the list, but that last entry is still processed if its code is not 0.
    // It counts as an item, so count is at least 1.
    ended = e.offset == 0;
    *item = OrrinPatchItem{e.code, e.templateWord, e.offset, 4, nullptr,
                           reinterpret_cast<const OrrinPatchEntry*>(list + 16 * i), nullptr, 0};
    count = i + 1;
    if (e.code == 0) continue;
    // The patched word must lie wholly inside the commands: with 1024 bytes the last offset
    // accepted is 1020. The subtraction avoids the wrap that offset + 4 could have.
    if (e.offset > bytes || bytes - e.offset < 4 || (e.handle & kHandleIndexMask) == 0) return kBadHandle;
    OrrinAllocation* a = e.handle == lastHandle && last ? last : LookUp(scope, e);
    if (!a || !CallerOwns(scope, a)) return kBadHandle;
    lastHandle = e.handle;
    last = a;
    if (rules[e.code >> 24].type == 0) {
      // A rule of type 0 writes no word. Zeroing the item's code makes the second pass skip it,
      // after the handle has been checked all the same.
      item->code = 0;
      continue;
    }
    item->allocation = a;
    if (!(a->stateFlags & kMarked)) {
      a->stateFlags |= kMarked;
      // marks.count is at most i, so this slot belongs to an item already filled in, and later
      // rounds, which reset higher items, cannot wipe it. For allocations A, A, B the unique slots
      // of items 0 and 1 hold A and B.
      grown[marks.count++].unique = a;
      if (a->stateFlags & 0x301) ++resident;
      item->firstFlags = a->stateFlags;
    } else {
      for (const OrrinPatchItem* p = static_cast<OrrinPatchItem*>(state->items.data); p != item; ++p) {
        if (p->allocation == a) {
          // A repeat takes over the flags seen at the first meeting, so the entries of one
          // allocation agree on them even if its state changes in between.
          item->firstFlags = p->firstFlags;
          break;
        }
      }
    }
    // An allocation in pool 3 with state bit 0 set must leave that pool when its access class is
    // not 1. The move is judged by its effect as well as its status: afterwards the record has to
    // show a pool other than 3 and 0.
    if (!ulOrrinHasCapability(scope, 2) && a->pool == 3 && (a->stateFlags & 1) &&
        ulOrrinPatchAccessClass(e.code) != 1) {
      if (ulOrrinReplaceOutOfPool(scope, 3, a) != kOrrinOk || a->pool == 3 || a->pool == 0) return kBadHandle;
    }
  }
  // The list filled its memory without an offset of 0, so its end is unknown and it is refused.
  if (!ended) return kBadHandle;
  auto* items = static_cast<OrrinPatchItem*>(state->items.data);
  ulOrrinPromotionPass(scope);
  if (q->stateWord & 2) {
    // Sets aside the byte totals gathered so far and restarts them; the loop after the submit adds
    // to them again.
    q->demotedSnapshot = q->demotedSubmitted;
    q->promotedSnapshot = q->promotedSubmitted;
    q->demotedSubmitted = q->promotedSubmitted = 0;
  }
  const ULONG distinct = marks.count;
  if (resident < distinct) {
    ULONG placed = ulOrrinPlaceBatch(scope, items, count, 0);
    // The second try runs with the splitting bit set. It is made only when the bit was clear, so
    // clearing it afterwards restores the earlier setting.
    if (placed != kOrrinOk && !(state->cvFlags[0] & 0x80000)) {
      state->cvFlags[0] |= 0x80000;
      placed = ulOrrinPlaceBatch(scope, items, count, 0);
      state->cvFlags[0] &= ~0x80000u;
    }
    if (placed != kOrrinOk) {
      // ulOrrinSubmitInPieces sorts this same array, which can scatter the unique slots out of its
      // leading part. The marks are therefore cleared while that part is still intact, and the
      // zero count keeps the destructor from walking the reordered items.
      vOrrinUnmarkAllocations(items, distinct);
      marks.count = 0;
      // This bit rules out cutting, and the caller gets the placement failure instead.
      if (state->cvFlags[0] & 0x10000) return kOrrinPlacementBatchFailed;
      // The pieces leave pacing to the whole submission, as one counted submission.
      const ULONG status = ulOrrinSubmitInPieces(scope, request, reply, replySize, buffer, count);
      if (status == kOrrinOk) Pace(scope, state, *flags);
      return status;
    }
  }
  // Second pass: the words.
  const OrrinPatchWriter writer = state->writer ? state->writer : ulOrrinPatchWord32;
  const ULONGLONG base = info->frameBufferBase;
  const OrrinPatchItem* pending = nullptr;
  for (ULONG i = 0; i < count; ++i) {
    const OrrinPatchItem& it = items[i];
    if (it.code == 0) continue;
    const OrrinPatchRule* rule = &rules[it.code >> 24];
    OrrinAllocation* a = it.allocation;
    if (pending) {
      if (!a || a != pending->allocation || rule->type < 16 || rule->type > 24) return kMalformedPair;
    } else if (rule->type == 4) {
      continue;
    }
    ULONGLONG address = base;
    if (a) {
      address = (it.firstFlags & kAllocLocked) ? a->gpu0.gpuAddress : a->current.gpuAddress;
      // Bit 1 of the code asks for the address on one GPU, with the index in bits 2 to 5. An index
      // is refused from 4 up, or from gpuCount up if that is lower.
      if ((it.code & 2) && a->gpuAddresses) {
        const ULONG index = (it.code >> 2) & 0xF;
        if (index >= 4 || index >= scope->root->gpuCount) return kBadHandle;
        address = a->gpuAddresses[index];
      }
      a->usageType = it.code >> 24;
      if ((it.firstFlags & 0x20) && ulOrrinPatchAccessClass(it.code) != 1) a->stateFlags &= ~0x20u;
    }
    if (!pending && (it.code & 0x1000)) {
      // A pair starts here: the next entry must complete it before either word is written.
      if (i + 1 >= count || items[i + 1].code == 0) return kMalformedPair;
      pending = &it;
      continue;
    }
    const ULONG low = static_cast<ULONG>(address), high = static_cast<ULONG>(address >> 32);
    ULONG word = 0;
    // Both words come from the single address worked out for the second entry. The first is
    // written only after the pair, and any peer translation, has succeeded.
    if (pending) {
      ULONG firstWord = 0;
      if (!ulOrrinPatchPair(&rules[pending->code >> 24], pending->templateWord, rule, &word, it.templateWord,
                            &firstWord, low, high)) {
        return kOrrinFailure;
      }
      if (a && Remote(scope, it) &&
          !bOrrinTranslatePeerAddress64(scope, it.code & 2, (it.code >> 2) & 0xF, it.entry->handle, a->pool,
                                        rules[pending->code >> 24].mask, firstWord, &firstWord, rule->mask, word,
                                        &word)) {
        return kOrrinFailure;
      }
      std::memcpy(commands + pending->offset, &firstWord, 4);
      pending = nullptr;
    } else if (!writer(rule, &word, it.templateWord, a, it.code, base, low, high)) {
      return kOrrinFailure;
    } else if (a && Remote(scope, it) &&
               !bOrrinTranslatePeerAddress(scope, it.code & 2, (it.code >> 2) & 0xF, it.entry->handle, a->pool,
                                           rule->type, word, &word)) {
      return kOrrinFailure;
    }
    // The offset is the one copied and checked in the first pass, not read again from the list, so
    // no second range check is needed.
    std::memcpy(commands + it.offset, &word, 4);
  }
  if (pending) return kMalformedPair;
  // Changed backing stores are uploaded ahead of the submit, so that the commands find the new
  // contents. Bit 0x20000 of cvFlags turns the step off, and a locked count of 0 saves the walk.
  if (!(state->cvFlags[0] & 0x20000) && scope->root->backingLockedCount != 0) {
    const ULONG process = reinterpret_cast<ULONG>(EngGetCurrentProcessId());
    for (ULONG i = 0; i < count; ++i) {
      OrrinAllocation* a = items[i].allocation;
      // Once per allocation: only its first item carries the first-met flags with the mark.
      if (!a || !(items[i].firstFlags & 0x20000) || a->viewCount != 1) continue;
      bool earlier = false;
      // Looks back for an earlier item of the same allocation. The cost grows with i, but just for
      // items that passed the flag and view tests.
      for (ULONG j = 0; j < i && !earlier; ++j) earlier = items[j].allocation == a;
      if (!earlier) vOrrinUploadShadow(scope, a, process);
    }
  }
  ULONG status = copied ? ulOrrinSubmitCopied(scope, flags, buffer, commands, bytes, &stamp)
                        : ulOrrinSubmitBytes(scope, flags, kind, buffer, bytes, &stamp);
  if (status != kOrrinOk) return status;
  vOrrinSubmissionReply(scope, state, kind, stamp, reply, replySize, buffer);
  for (ULONG k = 0; k < distinct; ++k) {
    OrrinAllocation* a = items[k].unique;
    // These totals are what a later submission moves into the snapshots when bit 2 of the queue's
    // state word is set.
    if (a->stateFlags & 0x4000000) q->demotedSubmitted += a->size;
    if (a->stateFlags & 0x8000000) q->promotedSubmitted += a->size;
    a->commandBufferKind = kind;
    // The mark goes and the busy bit comes in one assignment, ahead of ulOrrinRecomputeState, so
    // the recomputation works from the final bits.
    a->stateFlags = (a->stateFlags & ~kMarked) | kAllocBusy;
    ulOrrinRecomputeState(a);
    a->current.lockWords[0] = static_cast<ULONG>(stamp);
    a->current.lockWords[1] = static_cast<ULONG>(stamp >> 32);
    if (const OrrinWorkQueue* valid = pOrrinWorkQueueState(scope)) a->lastUse = valid->counters[0];
  }
  // The loop above has already cleared the marks, so the destructor is left with nothing to do.
  marks.count = 0;
  // Pace comes last because vOrrinSubmissionReply has just raised the fence count that it reads
  // and resets. The lastUse values above hold the counter from before Pace advances it.
  Pace(scope, state, *flags);
  return kOrrinOk;
}

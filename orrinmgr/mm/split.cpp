// Submission in pieces: the packet scan that finds the cut points and writes their split records, the
// order of the items, the patching of one piece, the marker packet, the replayed state packet and the
// piecewise loop that sends a buffer whose allocations do not fit at once.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"
#include "submission_state.h"

namespace {

// Cuts a command buffer into pieces that are placed, patched and sent one after another. A packet
// scan appends a cut item to the patch items wherever a piece may end; once the items are sorted
// by offset, each cut item closes the run of patches before it. The first piece is patched and
// sent from the buffer's own commands, the later ones from the staging block, where the commands
// keep their original offsets. Pieces holds what the steps share, and its destructor puts the
// adapter flags back. The scan must come before the sort, and the sort before the sending loop.
constexpr ULONG kSplitCode = 0x19000000;
// Goes into itemFlags, not into an entry's code, where the same bit value opens a pair of words.
constexpr ULONG kCutItem = 0x1000;
constexpr ULONG kCutAfterState = 0x100000;
constexpr ULONG kMalformedPair = 30;

// Bits 16 to 29 of a header hold the count, bits 8 to 15 the opcode and the top two bits the type.
// 0xC0021000 is type 3, opcode 0x10, count 2, and count + 2 gives its 4 dwords, header included.
ULONG Count(ULONG header) { return (header >> 16) & 0x3FFF; }
ULONG Opcode(ULONG header) { return (header >> 8) & 0xFF; }
bool Type3(ULONG header) { return (header >> 30) == 3; }

bool Any(ULONG value, std::initializer_list<ULONG> list) {
  for (ULONG v : list) {
    if (v == value) return true;
  }
  return false;
}

// Length of the packet at i in dwords, and whether a piece may end after it.
ULONG Packet(const ULONG* d, ULONG i, ULONG n, ULONG family, bool* cut, bool* state) {
  const ULONG h = d[i];
  *cut = *state = false;
  switch (h >> 30) {
    case 0: {
      ULONG length = Count(h) + 2;
      // Below family 6, a type-0 packet whose low 13 bits are in this list may end a piece. If the
      // next packet is type 0 with 1520 to 1527 or 1529 there, it is counted into the length, so
      // the cut does not fall between the two.
      if (family < 6 && Any(h & 0x1FFF, {1283, 1295, 1378, 1379, 1382, 1383})) {
        *cut = true;
        if (i + length < n && (d[i + length] >> 30) == 0) {
          const ULONG r = d[i + length] & 0x1FFF;
          if ((r >= 1520 && r <= 1527) || r == 1529) length += Count(d[i + length]) + 2;
        }
      }
      return length;
    }
    case 1: return 3;
    case 2: return 1;
    default: break;
  }
  const ULONG op = Opcode(h);
  ULONG length = Count(h) + 2;
  // From family 6 on, cuts depend on type-3 opcodes alone, and opcode 40 is reported as state.
  // Older families never report state, so their later pieces start without a replayed packet.
  if (family >= 6) {
    *cut = Any(op, {25, 29, 41, 43, 45, 46, 58, 145, 146, 148, 149, 152, 154, 155, 156});
    *state = op == 40;
    return length;
  }
  if ((op >= 17 && op <= 21) || (op >= 24 && op <= 29) || op == 40 || op == 52) {
    *cut = true;
  } else if (op == 41 || op == 42) {
    *cut = true;
    // A type-3 packet with opcode 0x33 directly behind stays in the same piece. The lengths add up
    // as 3 + (count + 2), hence count + 5; in the branch below they are 2 + (count + 2), hence
    // count + 4.
    if (length == 3 && i + 3 < n && Type3(d[i + 3]) && Opcode(d[i + 3]) == 0x33) length = Count(d[i + 3]) + 5;
  } else if (op == 53 || op == 54 || op == 57) {
    *cut = true;
    if (length == 2 && i + 2 < n && Type3(d[i + 2]) && Opcode(d[i + 2]) == 0x33) length = Count(d[i + 2]) + 4;
  }
  return length;
}

}  // namespace

// Adds one item and one 16-byte record for each cut, raises itemCount along with them and returns
// the number of cuts. 0 stands both for no cut and for running out of room, and
// ulOrrinSubmitInPieces gives up on either. The walk goes from header to header by packet length,
// so a wrong length would make it read packet data as headers.
ULONG ulOrrinFindSplitPoints(ULONG* itemCount, OrrinCallScope* scope, OrrinAllocation* buffer, OrrinArray* items,
                             const ULONG* commands, BYTE* records, ULONG dwords) {
  if (!itemCount || !scope || !scope->root || !scope->root->info || !buffer || !items || !commands || !records) {
    return 0;
  }
  const ULONG family = scope->root->info->family;
  const ULONG capacity = static_cast<ULONG>(buffer->gpu0.size);
  // Until a state packet is met, cuts remember the values 1 and 0 and lack kCutAfterState. After
  // that the flag stays on, and each cut remembers the latest values seen before it.
  ULONG cuts = 0, flags = kCutItem, value1 = 1, value2 = 0;
  for (ULONG i = 0; i < dwords;) {
    bool cut = false, state = false;
    const ULONG length = Packet(commands, i, dwords, family, &cut, &state);
    if (state && i + 2 < dwords) {
      value1 = commands[i + 1];
      value2 = commands[i + 2];
      flags |= kCutAfterState;
    }
    // A packet that runs past the commands ends the scan there.
    i = length > dwords - i ? dwords : i + length;
    if (!cut) continue;
    auto* grown = static_cast<OrrinPatchItem*>(pOrrinGrowArray(scope, items, *itemCount));
    // Client entries and split records share the patch-list memory at 16 bytes each. With 4096
    // bytes, an itemCount of 255 still leaves room for one record (256 x 16), and 256 does not.
    if (!grown || (*itemCount + 1) * 16 > capacity) return 0;
    BYTE* record = records + cuts * 16;
    // Laid out to be read as a patch entry, with the byte offset just past the cut packet in the
    // last word. Pieces::Replay takes the two values back from byte 4.
    const ULONG words[4] = {kSplitCode, value1, value2, i * 4};
    std::memcpy(record, words, sizeof words);
    grown[*itemCount] = OrrinPatchItem{kSplitCode, value1, i * 4, flags, nullptr,
                                       reinterpret_cast<const OrrinPatchEntry*>(record), nullptr, 0};
    ++*itemCount;
    ++cuts;
  }
  return cuts;
}

// Stable by offset: a merge sort gives the insertion sort's order without its quadratic cost on
// submissions of thousands of patches.
void vOrrinSortPatchItems(OrrinPatchItem* items, ULONG count) {
  if (!items || count < 2) return;
  std::stable_sort(items, items + count,
                   [](const OrrinPatchItem& x, const OrrinPatchItem& y) { return x.offset < y.offset; });
}

// The entries are read again from the client's memory, so every offset is checked against the target.
ULONG bOrrinApplyPatchRange(const OrrinPatchItem* items, OrrinCallScope* scope, ULONG end, ULONG start,
                            const OrrinPatchRule* rules, ULONG baseLow, ULONG baseHigh, BYTE* target,
                            ULONG targetBytes) {
  // The result is 1 when the range was patched, kMalformedPair for a broken pair and 0 for other
  // refusals; Pieces::Patch turns these into statuses.
  if (!items || !scope || !scope->root || !rules || !target) return 0;
  const OrrinPatchWriter writer = pOrrinPatchWriter(scope) ? pOrrinPatchWriter(scope) : ulOrrinPatchWord32;
  const ULONGLONG base = baseLow | static_cast<ULONGLONG>(baseHigh) << 32;
  const bool linked = ulOrrinLinkValid(scope->root);
  OrrinPatchEntry held{};
  const OrrinPatchItem* pending = nullptr;
  for (ULONG i = start; i < end; ++i) {
    const OrrinPatchItem& it = items[i];
    if (!it.entry) continue;
    OrrinPatchEntry e;
    std::memcpy(&e, it.entry, sizeof e);
    const OrrinPatchRule* rule = &rules[e.code >> 24];
    OrrinAllocation* a = it.allocation;
    // A rule of type 0 writes no word, but it may not stand between the two halves of a pair.
    if (rule->type == 0) {
      if (pending) return kMalformedPair;
      continue;
    }
    // Written as a subtraction because offset + 4 could wrap for a huge offset. With 256 target
    // bytes, 252 passes and 253 does not.
    if (e.offset > targetBytes || targetBytes - e.offset < 4) return 0;
    // Both words of a pair are built from one address, so the second half must name the same
    // allocation, with a rule of type 16 to 24.
    if (pending && (!a || a != pending->allocation || rule->type < 16 || rule->type > 24)) return kMalformedPair;
    ULONGLONG address = base;
    if (a) {
      address = (a->stateFlags & kAllocLocked) ? a->gpu0.gpuAddress : a->current.gpuAddress;
      // Bit 1 of the code asks for a per-GPU address and bits 2 to 5 give its index. Code bits
      // 0x0A mean index 2, which needs a gpuCount of at least 3.
      if ((e.code & 2) && a->gpuAddresses) {
        const ULONG index = (e.code >> 2) & 0xF;
        if (index >= 4 || index >= scope->root->gpuCount) return 0;
        address = a->gpuAddresses[index];
      }
    }
    const bool remote = a && linked && bOrrinPeerIsRemote(scope, e.handle, (e.code >> 2) & 0xF);
    if (!pending && (e.code & 0x1000)) {
      // Neither word of a pair is written until its second entry is seen.
      if (i + 1 >= end) return kMalformedPair;
      pending = &it;
      held = e;
      continue;
    }
    const ULONG low = static_cast<ULONG>(address), high = static_cast<ULONG>(address >> 32);
    ULONG word = 0;
    if (pending) {
      const OrrinPatchRule* first = &rules[held.code >> 24];
      ULONG firstWord = 0;
      if (!ulOrrinPatchPair(first, held.templateWord, rule, &word, e.templateWord, &firstWord, low, high)) return 0;
      if (remote && !bOrrinTranslatePeerAddress64(scope, e.code & 2, (e.code >> 2) & 0xF, e.handle, a->pool,
                                                  first->mask, firstWord, &firstWord, rule->mask, word, &word)) {
        return 0;
      }
      std::memcpy(target + held.offset, &firstWord, 4);
      pending = nullptr;
    } else if (!writer(rule, &word, e.templateWord, a, e.code, base, low, high)) {
      return 0;
    } else if (remote && !bOrrinTranslatePeerAddress(scope, e.code & 2, (e.code >> 2) & 0xF, e.handle, a->pool,
                                                     rule->type, word, &word)) {
      return 0;
    }
    std::memcpy(target + e.offset, &word, 4);
  }
  // A pair can still be open here when the items after its first half had no entry and were
  // skipped.
  return pending ? kMalformedPair : 1;
}

// Gives the position behind the packet, or the unchanged position when nothing was written, so a
// caller starting at 0 knows success by 16. Two values share each of the last words: x 240 and y 5
// become 0x00F00005.
ULONG pOrrinWriteMarkerPacket(OrrinAllocation* a, ULONG position, ULONG value, ULONG x, ULONG y, ULONG z, ULONG w) {
  if (!a) return position;
  BYTE* base = static_cast<BYTE*>((a->current.flags & kBlockUserAddress) ? a->current.mappedAddress
                                                                          : a->current.cpuAddress);
  const ULONG capacity = static_cast<ULONG>(a->size);
  if (!base || position > capacity || capacity - position < 16) return position;
  const ULONG words[4] = {0xC0021000, value, (x << 16) | (y & 0xFFFF), (z << 16) | (w & 0xFFFF)};
  std::memcpy(base + position, words, sizeof words);
  return position + 16;
}

namespace {

// The same cvFlags bit that ulOrrinSubmitBody sets for its second placement try.
constexpr ULONG kOptionSplitting = 0x80000;
constexpr ULONG kReplayBytes = 12;

bool Resident(const OrrinAllocation* a) { return a->stateFlags & 0x301; }

// One run of the piecewise loop: what it keeps between pieces and what it gives back on every exit.
struct Pieces {
  OrrinCallScope* scope;
  OrrinSubmissionState* state;
  OrrinAllocation* buffer;
  const ULONG* flags;
  ULONG kind;
  const OrrinPatchRule* rules;
  ULONG bytes;
  BYTE* reply;
  ULONG replySize;
  ULONG savedBc = 0;
  ULONG savedOption = 0;

  OrrinPatchItem* Items() const { return static_cast<OrrinPatchItem*>(state->items.data); }

  // Runs on each return once the object exists. savedBc and savedOption must be filled before the
  // first such return, or the zeros they start with would be restored instead.
  ~Pieces() {
    state->cvFlags[0] = (state->cvFlags[0] & ~kOptionSplitting) | savedOption;
    vOrrinRestoreBcFlags(scope, savedBc);
  }

  // A failed placement is tried once more with work-queue flag 2 set. The flag is dropped right
  // after that call, and without a work queue the first status stands.
  ULONG Place(ULONG start, ULONG end) {
    ULONG status = ulOrrinPlaceBatch(scope, Items(), end, start);
    OrrinWorkQueue* q = scope->root->workQueue;
    if (status != kOrrinOk && q) {
      q->flags |= 2;
      status = ulOrrinPlaceBatch(scope, Items(), end, start);
      q->flags &= ~2u;
    }
    return status;
  }

  // Item offsets count from the start of the whole submission, so the limit is its full byte count
  // even though one piece is patched.
  ULONG Patch(ULONG start, ULONG end, BYTE* target) {
    const ULONGLONG base = scope->root->info->frameBufferBase;
    const ULONG result = bOrrinApplyPatchRange(Items(), scope, end, start, rules, static_cast<ULONG>(base),
                                               static_cast<ULONG>(base >> 32), target, bytes);
    return result == 1 ? kOrrinOk : result == kMalformedPair ? kMalformedPair : kOrrinFailure;
  }

  // The state packet with the values its split record remembered.
  const ULONG* Replay(const OrrinPatchItem* opening) {
    ULONG values[2];
    std::memcpy(values, reinterpret_cast<const BYTE*>(opening->entry) + 4, sizeof values);
    ulOrrinEmitTwoWordPacket(replay, values[0], values[1]);
    return replay;
  }
  // Backs the pointer that Replay returns. The next Replay overwrites it, so callers copy the
  // packet out at once.
  ULONG replay[3] = {};

  // The piece from the staging block, after the replayed state packet when its opening cut saw one.
  ULONG SubmitStaged(const OrrinPatchItem* opening, ULONG from, ULONG to, ULONGLONG* stamp) {
    // A piece from 4096 to 8192 with a replayed packet is 4108 bytes long: the packet at 0 and the
    // commands from 12 on.
    const ULONG replayed = opening && (opening->itemFlags & kCutAfterState) ? kReplayBytes : 0;
    const ULONG length = to - from + replayed;
    const auto* staged = static_cast<const BYTE*>(state->staging.cpuAddress);
    if (buffer->current.flags & kBlockClientCommands) {
      // An empty piece asks for 1 byte so that no zero-size allocation is made.
      // ulOrrinSubmitCopied copies the commands before it submits them, so the block is freed here
      // whatever the status.
      BYTE* piece = static_cast<BYTE*>(OrrinAllocate(scope->pair[0], 0, length ? length : 1));
      if (!piece) return kOrrinNoMemory;
      if (replayed) {
        const ULONG* packet = Replay(opening);
        std::memcpy(piece, packet, kReplayBytes);
      }
      std::memcpy(piece + replayed, staged + from, to - from);
      const ULONG status = ulOrrinSubmitCopied(scope, flags, buffer, piece, length, stamp);
      OrrinFree(scope->pair[0], 0, piece);
      return status;
    }
    BYTE* fresh = pOrrinCommandBytes(buffer);
    // The replayed packet counts towards the length, so a piece within 12 bytes of the buffer's
    // size can be refused although its commands alone would fit.
    if (!fresh || length > buffer->size) return kOrrinFailure;
    if (replayed) std::memcpy(fresh, Replay(opening), kReplayBytes);
    std::memcpy(fresh + replayed, staged + from, to - from);
    return ulOrrinSubmitBytes(scope, flags, kind, buffer, length, stamp);
  }

  // The piece's allocations carry its stamp from now on.
  void MarkSent(ULONG start, ULONG end, ULONGLONG stamp) {
    const OrrinWorkQueue* q = pOrrinWorkQueueState(scope);
    for (ULONG i = start; i < end; ++i) {
      OrrinAllocation* a = Items()[i].allocation;
      if (!a) continue;
      a->current.lockWords[0] = static_cast<ULONG>(stamp);
      a->current.lockWords[1] = static_cast<ULONG>(stamp >> 32);
      a->commandBufferKind = kind;
      // The busy bit goes in before ulOrrinRecomputeState, so the recomputation sees it.
      a->stateFlags |= kAllocBusy;
      ulOrrinRecomputeState(a);
      a->usageType = Items()[i].code >> 24;
      if (q) a->lastUse = q->counters[0];
    }
  }

  void PutNextBuffer() {
    const ULONGLONG next = ullOrrinNextBufferAddress(buffer, scope);
    // The address takes bytes 24 to 31, so a reply shorter than 32 bytes goes without it.
    if (replySize >= 32) std::memcpy(reply + 24, &next, sizeof next);
  }
};

}  // namespace

ULONG ulOrrinSubmitInPieces(OrrinCallScope* scope, const BYTE* request, BYTE* reply, ULONG replySize,
                            OrrinAllocation* buffer, ULONG items) {
  OrrinSubmissionState* state = scope && scope->root ? scope->root->submission : nullptr;
  if (!state || !request || !reply || !buffer || !scope->root->info) return kOrrinFailure;
  ULONG bytes;
  std::memcpy(&bytes, request + 12, 4);
  BYTE* commands = pOrrinCommandBytes(buffer);
  BYTE* list = pOrrinPatchListBytes(buffer);
  if (!commands || !list) return kOrrinPlacementBatchFailed;
  ULONG count = items;
  const ULONG cuts = ulOrrinFindSplitPoints(&count, scope, buffer, &state->items, reinterpret_cast<ULONG*>(commands),
                                            list + 16 * items, bytes / 4);
  // Nothing has been sent at this point, so the whole batch can still be reported as not placed.
  // The staging block has to be large enough beforehand, as it is not grown here.
  if (cuts == 0 || !state->staging.cpuAddress || state->staging.size < bytes) return kOrrinPlacementBatchFailed;
  Pieces run{scope, state, buffer, reinterpret_cast<const ULONG*>(request + 16), buffer->commandBufferKind,
             pOrrinPatchRules(scope->root->info->family), bytes, reply, replySize};
  run.savedBc = ulOrrinForceDmaOnly(scope);
  // Moves the appended cut items in among the patches they close. This function adds no items
  // after the sort, which keeps the opening pointer in step with the array.
  vOrrinSortPatchItems(run.Items(), count);
  run.savedOption = state->cvFlags[0] & kOptionSplitting;
  state->cvFlags[0] |= kOptionSplitting;
  BYTE* staged = static_cast<BYTE*>(state->staging.cpuAddress);

  ULONG startItem = 0, startOffset = 0, reached = 0;
  bool allResident = true;
  const OrrinPatchItem* opening = nullptr;
  ULONGLONG stamp = 0;
  ULONG status = kOrrinOk;
  bool last = false;
  for (ULONG i = 0; i < count && status == kOrrinOk && !last; ++i) {
    const OrrinPatchItem& it = run.Items()[i];
    // Items made from client entries carry itemFlags 4, so an entry whose code happens to be
    // 0x19000000 is still not taken for a cut.
    if (!(it.itemFlags & kCutItem) || it.code != kSplitCode) {
      // Tested as the walk arrives here, after the earlier pieces were placed, so an allocation
      // that lost its place to them is noticed.
      if (it.allocation && !Resident(it.allocation)) allResident = false;
      continue;
    }
    ++reached;
    const ULONG x = it.offset;
    if (!allResident) status = run.Place(startItem, i + 1);
    if (status != kOrrinOk) break;
    // A cut lies at least one dword into the commands, so a startOffset of 0 can only mean the
    // first piece.
    if (startOffset == 0) {
      status = run.Patch(startItem, i + 1, commands);
      if (status != kOrrinOk) break;
      last = x >= bytes;
      // The rest is saved before the first submit because later pieces of a device buffer are
      // written from the start of its command bytes. With 8192 bytes and a cut at 4096, bytes 4096
      // to 8191 go to staged + 4096, so item offsets still fit.
      if (!last) std::memcpy(staged + x, commands + x, bytes - x);
      status = buffer->current.flags & kBlockClientCommands
                   ? ulOrrinSubmitCopied(scope, run.flags, buffer, commands, last ? bytes : x, &stamp)
                   : ulOrrinSubmitBytes(scope, run.flags, run.kind, buffer, last ? bytes : x, &stamp);
    } else {
      // A cut at the very end makes this the last piece, as for the first one: nothing is left to send.
      last = x >= bytes;
      status = run.Patch(startItem, i + 1, staged);
      if (status == kOrrinOk) status = run.SubmitStaged(opening, startOffset, last ? bytes : x, &stamp);
    }
    if (status != kOrrinOk) break;
    run.MarkSent(startItem, i + 1, stamp);
    startItem = i + 1;
    startOffset = x;
    opening = &it;
    allResident = true;
    if (!last) run.PutNextBuffer();
  }
  if (status == kOrrinOk && !last) {
    // After the last cut: whatever follows it, from the staging block.
    for (ULONG i = startItem; i < count; ++i) {
      if (run.Items()[i].allocation && !Resident(run.Items()[i].allocation)) allResident = false;
    }
    if (!allResident) status = run.Place(startItem, count);
    if (status == kOrrinOk) status = run.Patch(startItem, count, staged);
    if (status == kOrrinOk) status = run.SubmitStaged(opening, startOffset, bytes, &stamp);
    if (status == kOrrinOk) run.MarkSent(startItem, count, stamp);
  }
  if (status == kOrrinOk) {
    // One reply covers the whole submission, with the stamp of the last piece.
    vOrrinSubmissionReply(scope, state, run.kind, stamp, reply, replySize, buffer);
    return kOrrinOk;
  }
  // Once cutting has begun only a kind-0 context sees the failure; the rest is dropped, and before the
  // second cut a marker goes out in its place.
  if (!scope->context || scope->context->kind == 0) return status;
  if (reached <= 1) {
    const ULONG end = pOrrinWriteMarkerPacket(buffer, 0, state->patchedSubmissions, 240, count, cuts, reached);
    // An end other than 16 means that the marker was not written, and then nothing is submitted in
    // its place.
    if (end == 16) ulOrrinSubmitBytes(scope, run.flags, run.kind, buffer, 16, &stamp);
    run.PutNextBuffer();
  }
  return kOrrinOk;
}

// The state packet replayed at the head of a later piece: header, then the two remembered values.
ULONG ulOrrinEmitTwoWordPacket(ULONG* out, ULONG value1, ULONG value2) {
  if (!out) return 0;
  // Type 3, count 1 and opcode 0x28, which is the opcode 40 that Packet reports as state. The
  // three dwords match kReplayBytes.
  out[0] = 0xC0012800;
  out[1] = value1;
  out[2] = value2;
  return 3;
}

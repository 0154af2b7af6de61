// Base operations of the chip's common part: quiesce, the submission body, deferred work, the
// engine-state notice, layout slots, clip rectangles, linked chips, idle waits and the maximum
// context index.
#include <cstring>
#include <initializer_list>

#include "cmmqs_chip.h"
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_packets.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_ring.h"
#include "cmmqs_wait.h"

// Shared by all chips, not kept per chip. It is raised when a lone empty rectangle is refused or a
// whole list has been taken, and a later list with a free entry picks it up.
bool g_bCmmqsClipPending;
CmmqsRect g_CmmqsClipSaved;

// Before the micro engine is initialised a register poll is enough, and it runs on each call.
// After that the full idle wait runs once, and CMMQS_CHIP_QUIESCED short-cuts later calls until
// something clears it.
void vCmmqsChipEnsureQuiesced(CmmqsChip* chip) {
  if (!(chip->state & CMMQS_CHIP_ME_INIT)) {
    ulCmmqsChipCall(chip, kChipWaitGuiIdle);
    chip->state |= CMMQS_CHIP_QUIESCED;
  }
  if (chip->state & CMMQS_CHIP_QUIESCED) return;
  chip->state |= CMMQS_CHIP_FLUSH_PENDING;
  // force = true keeps the wait from putting its leading timestamp into a ring that is being
  // drained.
  bCmmqsChipWaitIdle(chip, true);
  chip->state |= CMMQS_CHIP_QUIESCED;
  if (chip->ring && chip->ring->writeBack) ulCmmqsRingFreeDwords(chip->ring);
}

bool bCmmqsChipSubmitBody(CmmqsChip* chip, ULONG flags, const ULONG* words, ULONG dwords) {
  // A pending mismatch is settled before any words go out, even when the call has nothing for the
  // ring. The engine is quiesced first so the check does not run beside older work.
  if (chip->state & CMMQS_CHIP_SIGNATURE_MISMATCH) {
    vCmmqsChipEnsureQuiesced(chip);
    // The engine value goes to the display driver's device service, which this image does not
    // reach yet: it is kept in the chip.
    vCmmqsChipCheckSignatures(chip, 1);
    chip->state &= ~CMMQS_CHIP_SIGNATURE_MISMATCH;
  }
  // Every bit of the mask has to be set for the ring path. Without it, or with zero dwords, there
  // is nothing to send, and that counts as success.
  if ((flags & CMMQS_SUBMIT_THROUGH_RING) != CMMQS_SUBMIT_THROUGH_RING || !dwords) return true;
  return chip->ring && bCmmqsRingSubmitWords(chip->ring, words, dwords);
}

// The flags change after the callback returns, so the callback still sees CMMQS_CHIP_DEFERRED, and
// a new request it raises on the same chip is cleared with the old one. With no callback the work
// simply counts as done.
void vCmmqsChipCompleteDeferred(CmmqsChip* chip) {
  if (!(chip->state & CMMQS_CHIP_DEFERRED)) return;
  if (chip->deferred) chip->deferred(chip);
  chip->state = (chip->state & ~CMMQS_CHIP_DEFERRED) | CMMQS_CHIP_DEFERRED_DONE;
}

void vCmmqsChipNotifyEngineState(CmmqsDevice* device, ULONG state) {
  if (device) vCmmqsMiniportEventNotice(&device->miniport, device, device->miniport.table.context, state);
}

// --- Layout slots ----------------------------------------------------------------------------

namespace {

// A slot's register image: enable word, base >> 8, then the pitch word with the tile mode.
void layoutImage(const CmmqsChip::LayoutSlot& l, ULONG image[7]) {
  std::memset(image, 0, 7 * sizeof(ULONG));
  image[0] = 7;
  image[1] = static_cast<ULONG>(l.gpuAddress >> 8);
  // The pitch is stored in units of 8, less one: pitch 1024 with tile mode 4 gives 0x0400007F. A
  // pitch below 8 would wrap to 0x3FFF, so the caller filters it out first.
  image[2] = (l.tileMode & 0xF) << 24 | ((l.pitch / 8 - 1) & 0x3FFF);
}

}  // namespace

// Returns 17 for a slot out of range, otherwise 0. A null layout is the way to reset a slot, and
// the registers are programmed in that case too, with zeros.
ULONG ulCmmqsChipSetLayoutSlot(CmmqsChip* chip, ULONG slot, const CmmqsChip::LayoutSlot* layout) {
  if (slot >= CMMQS_CHIP_LAYOUT_SLOTS) return 17;
  ULONG* record = chip->registerSets[slot];
  std::memset(record, 0, sizeof chip->registerSets[slot]);
  chip->layouts[slot] = CmmqsChip::LayoutSlot{};
  // A layout the chip cannot describe (no pitch) leaves the slot reset.
  if (layout && layout->pitch >= 8) {
    layoutImage(*layout, record);
    chip->layouts[slot] = *layout;
  }
  vCmmqsChipProgramSurfaceRegisterSet(chip, slot, record);
  return 0;
}

void vCmmqsChipReprogramLayoutSlots(CmmqsChip* chip, const ULONG masks[2], ULONG externalFlags) {
  for (ULONG slot = 0; slot < CMMQS_CHIP_LAYOUT_SLOTS; ++slot) {
    bool reserved = false;
    // Bits 4 and 5 of externalFlags say that display 0 or 1 owns its layout slot from outside.
    // Such a slot is left untouched.
    for (ULONG which = 0; which < 2; ++which)
      if (externalFlags & (1u << (4 + which)) && ulCmmqsChipDisplayLayoutSlot(chip, which) == slot) reserved = true;
    if (reserved) continue;
    bool used = (masks[0] | masks[1]) & (1u << slot);
    // The copy is needed: ulCmmqsChipSetLayoutSlot clears chip->layouts[slot] before it reads its
    // argument, so a pointer to the stored layout would read back as empty.
    CmmqsChip::LayoutSlot kept = chip->layouts[slot];
    ulCmmqsChipSetLayoutSlot(chip, slot, used ? &kept : nullptr);
  }
  chip->committedSlotCount = CMMQS_CHIP_LAYOUT_SLOTS;
  // The read comes last so that the register writes above have reached the chip before the caller
  // goes on.
  ulCmmqsChipCall(chip, kChipPostingRead);
}

// --- Clip rectangles -------------------------------------------------------------------------

namespace {

constexpr CmmqsRect kFullScreen = {0, 0, 0x2000, 0x2000};
constexpr ULONG kClipRegister = 0xA0E0;  // the first rectangle pair of the list

bool acceptable(const CmmqsRect& r) { return r.right > r.left && r.bottom > r.top; }

// y sits in bits 16 to 30 and x in bits 0 to 14, so x = 16, y = 32 gives 0x00200010. Higher bits
// of a coordinate are dropped.
ULONG cornerWord(LONG x, LONG y) {
  return (static_cast<ULONG>(y) << 16 & 0x7FFF0000) | (static_cast<ULONG>(x) & 0x7FFF);
}

ULONG* writeRect(ULONG* at, const CmmqsRect& r) {
  *at++ = cornerWord(r.left, r.top);
  *at++ = cornerWord(r.right, r.bottom);
  return at;
}

}  // namespace

// Zero for an unknown kind makes pCmmqsChipWriteClipRects return without writing anything.
ULONG ulCmmqsChipClipListMaximum(const CmmqsChip* chip, ULONG kind) {
  if (kind == 1) return chip->line == CmmqsChipLine::A ? 4 : 8;
  if (kind == 2) return 1;
  return kind == 3 ? 1 : 0;
}

// Writes one packet at *target and advances it. The result is the first rectangle that did not
// fit, for the caller to pass in again, or null when none is left. The buffer needs room for the
// header and two words per rectangle.
const CmmqsRect* pCmmqsChipWriteClipRects(CmmqsChip* chip, ULONG kind, ULONG** target, const CmmqsRect* rects,
                                          ULONG count, const CmmqsRect& bounds) {
  bool fixedRect = kind == 3;
  ULONG maximum = ulCmmqsChipClipListMaximum(chip, kind);
  if (!maximum) return nullptr;
  if (fixedRect) {
    rects = &kFullScreen;
    count = 1;
  }
  if (!rects) count = 0;
  // A lone empty rectangle writes no packet and leaves *target alone; it is only remembered.
  if (count == 1 && !fixedRect && !acceptable(rects[0])) {
    g_bCmmqsClipPending = true;
    g_CmmqsClipSaved = rects[0];
    return nullptr;
  }
  ULONG sent = count < maximum ? count : maximum;
  // The pending rectangle goes only where the list has room for it: one more than the maximum
  // runs into the next list's registers. The full-screen rectangle already covers it.
  bool withPending = g_bCmmqsClipPending && !fixedRect && sent < maximum;
  ULONG total = sent + (withPending ? 1 : 0);
  ULONG* at = *target;
  // The header has to count the pending rectangle as well: three rectangles in total are six
  // registers, so seven words with the header.
  if (total) *at++ = ulCmmqsType0(kClipRegister + (kind == 2 ? 0x40 : 0), 2 * total);
  for (ULONG i = 0; i < sent; ++i) {
    CmmqsRect r = rects[i];
    if (!fixedRect) {
      r.left = r.left > bounds.left ? r.left : bounds.left;
      r.top = r.top > bounds.top ? r.top : bounds.top;
      r.right = r.right < bounds.right ? r.right : bounds.right;
      r.bottom = r.bottom < bounds.bottom ? r.bottom : bounds.bottom;
    }
    at = writeRect(at, r);
    g_CmmqsClipSaved = r;
  }
  if (withPending) {
    at = writeRect(at, g_CmmqsClipSaved);
    g_bCmmqsClipPending = false;
  }
  *target = at;
  // With kind 1 and a maximum of 8, ten rectangles send eight and return rects + 8. The pending
  // flag is changed only once the list is finished.
  if (count > sent) return rects + sent;
  g_bCmmqsClipPending = true;
  return nullptr;
}

// --- Linked chips ----------------------------------------------------------------------------

bool bCmmqsChipLink(CmmqsChip* first, CmmqsChip* chip) {
  // The first chip takes entry 0 of its own table, so the others start at 1 and use that index as
  // deviceIdShift. There is no search for an earlier entry: link each chip once.
  if (!first || !chip || first == chip) return false;
  first->linked[0] = first;
  for (ULONG i = 1; i < CMMQS_CHIP_MAX_LINKED; ++i)
    if (!first->linked[i]) {
      first->linked[i] = chip;
      chip->linked[0] = first;
      chip->deviceIdShift = i;
      return true;
    }
  return false;
}

// Pass the first chip of the group. A chip linked behind it holds only that first chip in entry 0,
// so the loop would not reach the rest.
ULONG_PTR ulCmmqsChipCallAll(CmmqsChip* first, ULONG slot, ULONG_PTR a, ULONG_PTR b) {
  if (!first) return 0;
  if (!first->linked[0]) return ulCmmqsChipCall(first, slot, a, b);
  ULONG_PTR result = 0;
  for (CmmqsChip* chip : first->linked) {
    if (!chip) break;
    ULONG_PTR r = ulCmmqsChipCall(chip, slot, a, b);
    // Every linked chip is called regardless; the first non-zero result is the one kept.
    if (!result) result = r;
  }
  return result;
}

// --- Idle waits and the context index --------------------------------------------------------

namespace {

// Needs a ring with a write-back block, which bCmmqsChipWaitIdle checks beforehand. Without
// pointer write-back nobody updates the block, so the register is read into it first.
bool ringDrained(void* context) {
  auto* chip = static_cast<CmmqsChip*>(context);
  CmmqsRing* ring = chip->ring;
  CmmqsWriteBackBlock* wb = ring->writeBack;
  if (!(wb->flags & CMMQS_WB_READ_POINTER_WRITEBACK))
    wb->readPointer = ulCmmqsChipReadRegister(chip, CMMQS_REG_RING_READ_POINTER);
  return wb->readPointer == wb->writeIndex;
}

bool engineIdle(void* context) {
  return !(ulCmmqsChipReadRegister(static_cast<CmmqsChip*>(context), 0x8010) & 0x80000000);
}

}  // namespace

bool bCmmqsChipWaitIdle(CmmqsChip* chip, bool force) {
  bool ok = true;
  bool haveRing = chip->ring && chip->ring->writeBack && chip->ring->base;
  if (haveRing) {
    // Unless forced, a ring that still has work gets one more timestamp behind that work before
    // the wait.
    if (!force && !ringDrained(chip)) bCmmqsChipEmitTimestamp(chip, chip->completedTimestamps[0] + 1);
    ok = bCmmqsWaitUntil(chip, ringDrained, chip, &chip->hangReports);
  }
  // The wait stands left of && so that the engine is waited for even when the ring wait failed.
  ok = bCmmqsWaitUntil(chip, engineIdle, chip, &chip->hangReports) && ok;
  if (haveRing) bCmmqsChipEmitTimestamp(chip, chip->completedTimestamps[0] + 1);
  if (ok) chip->busy = 0;  // drained: nothing left for a reset to forget
  return ok;
}

ULONG ulCmmqsChipComputeMaxContextIndex(CmmqsChip* chip) {
  const ULONG* caps = chip->caps;
  ULONG maximum = chip->config.settings.MaximumContexts;
  bool word0 = caps[0] & 0x80000000;
  bool bit30 = caps[7] & (1u << 30);
  bool bit3 = caps[7] & (1u << 3);
  ULONG index;
  switch (chip->line) {
    case CmmqsChipLine::A: {
      ULONGLONG local = 0;
      if (CmmqsDevice* device = chip->header.device; device && device->memoryManager)
        for (ULONG pool : {ULONG(CMMQS_POOL_FRAME_BUFFER), ULONG(CMMQS_POOL_INVISIBLE_FRAME_BUFFER)}) {
          ULONGLONG freeBytes = 0, total = 0;
          vCmmqsPoolUsage(device->memoryManager, pool, 0, &freeBytes, &total);
          local += total;
        }
      // On this line bit 30 counts only with at most 0x8000000 bytes (128 MB) in the two pools.
      // With 256 MB and bits 30 and 3 set the index is 3. Without a memory manager the sum stays
      // 0, so bit 30 alone gives 0.
      index = word0 || (bit30 && local <= 0x8000000) ? 0 : bit3 ? 3 : 7;
      if (index > maximum) index = maximum;
      break;
    }
    case CmmqsChipLine::B:
      index = word0 ? 0 : 3;
      if (index > maximum) index = maximum;
      break;
    default:
      index = word0 || bit30 ? 1 : bit3 ? 3 : 7;
      // Here a setting of 0 means no limit, while on lines A and B it forces the index to 0.
      if (maximum && index > maximum) index = maximum;
  }
  chip->maxContextIndex = index;
  return index;
}

// The family-6 filler of the blit library's surface descriptor: the device core's common words, then
// the family's slice, format, sample, metadata and clear-value words.
#include <cstring>

#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "hwl6/surface_slots.h"

// Turns a surface record into the descriptor the blit library works from. vHwl6FillBltSurfaceDesc
// zeroes the descriptor, runs the common filler, then adds the family words, ending in
// vDepthFields for a depth surface or vColourFields for the rest. Both copy the last clear values
// out of the surface's words, so a clear has to store its new values before it asks for a
// descriptor. Sample positions are handed out as pointers into one constant block, not as copies.
// In the table below, tile modes 0-15 map to themselves and 16-31 fold onto 0, 1 or 2.
const BYTE Hwl6BltArrayMode[32] = {0, 1, 2,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15,
                                   0, 0, 0,  0,  0,  0,  0,  0,  0, 0, 1,  2,  1,  2,  2,  1};

namespace {
constexpr ULONG kCaps2Volume = 0x200000;  // fifth flags word bit 21

// Sample-location codes by sample count 0-8.
constexpr BYTE kPlainCode[9] = {0, 0, 4, 6, 6, 8, 8, 8, 8};
constexpr BYTE kSuperCode[9] = {0, 0, 6, 8, 8, 8, 8, 8, 8};

// Every position set in one block, so that a pointer past an entry's own tables (the blit library
// may read table 1 of the plain set) still reads the driver's storage.
constexpr BltPoint kPositions[] = {
    // plain: 2, 4, 8
    {-4, 4}, {4, -4},
    {-6, -2}, {-2, 6}, {2, -6}, {6, 2},
    {-2, -8}, {-6, -6}, {6, -4}, {0, -2}, {4, 0}, {-8, 2}, {-4, 4}, {2, 6},
    // super-sampling (and temporal): 2, 4, 8, two tables each
    {-6, -2}, {-2, 6}, {2, -6}, {6, 2},
    {-2, -8}, {6, -4}, {4, 0}, {-4, 4}, {-6, -6}, {0, -2}, {-8, 2}, {2, 6},
    {-2, -8}, {-6, -6}, {6, -4}, {0, -2}, {4, 0}, {-8, 2}, {-4, 4}, {2, 6},
    {3, -7}, {-1, -5}, {-7, -3}, {7, -1}, {-3, 1}, {1, 3}, {5, 5}, {-5, 7},
    // super-sampling with "GemelSuperAA2XSS": 2, 4, 8, two tables each
    {-4, 4}, {4, -4}, {4, 4}, {-4, -4},
    {-2, -2}, {2, 2}, {-6, 6}, {6, -6}, {-2, 2}, {2, -2}, {6, 6}, {-6, -6},
    {-2, -5}, {4, -4}, {1, 6}, {-6, -2}, {6, 1}, {0, 0}, {-5, 4}, {7, -8},
    {-2, -5}, {4, -4}, {1, 6}, {-6, -2}, {6, 1}, {0, 0}, {-5, 4}, {7, -8},
};
// Starts are counted in points: one plain set is 2 + 4 + 8 = 14, and a set with two tables per
// entry is 28, giving 0, 14 and 42. In the set at 14, the two 2-sample tables together hold the
// plain 4-sample points, and the two 4-sample tables the plain 8-sample points.
constexpr ULONG kPlainStart = 0, kSuperStart = 14, kGemelStart = 42;
static_assert(sizeof(kPositions) / sizeof(kPositions[0]) == kGemelStart + 28);

// Offset of the entry for n samples inside a set of `tables` tables per entry; -1 for other counts.
LONG lEntry(ULONG n, ULONG tables) {
  // Entries lie in the order 2, 4, 8, so each starts after the points of the smaller counts: with
  // two tables, 4 samples start at 4 and 8 samples at 12.
  switch (n) {
    case 2: return 0;
    case 4: return static_cast<LONG>(2 * tables);
    case 8: return static_cast<LONG>(6 * tables);
    default: return -1;
  }
}
bool bSuper(const SurfRecord* s) { return (s->ulSurfFlags2 & HWL6_SURF2_SUPERSAMPLE) != 0; }
bool bTemporal(const SurfRecord* s, const DeviceRecord* device) {
  const hwl6::ContextState* st = pHwl6ContextState(static_cast<const D3dContext*>(s->pOwnerContext));
  return st && (st->ulResolveWord & 0x8) && ulSettingOf(device, SET_TemporalAAMultiplier) == 2;
}
bool bIsDepth(const SurfRecord* s) { return (s->ulCaps & DDSCAPS_ZBUFFER) != 0; }

void vDepthFields(BltSurfaceDesc* d, SurfRecord* s, DeviceRecord* device) {
  const Hwl6SurfWords* w = pHwl6Words(s);
  hwl6::SurfHwRecord* hw = pHwl6Hw(s);
  if (hw && hw->Meta.pvDriver) {
    d->MetaAllocation = &hw->Meta;
    d->MetaAddress.Set(hw->Meta.ullGpuAddr);
    // For depth the pitch is derived from the allocation size; vColourFields takes it from a
    // stored slice value instead.
    d->MetaPitch = hw->Meta.ulSize / 4;
    d->MetaFlags = ((w->ulHtileWord >> 2) & 1) | ((w->ulDepthInfo >> 31) & 1) << 1;
    d->MetaBlockWidth = (w->ulHtileWord & 1) ? 8 : 4;
    d->MetaBlockHeight = (w->ulHtileWord & 2) ? 8 : 4;
  }
  d->ClearValue[0] = w->aulLastClear[0];
  d->ClearValue[1] = w->aulLastClear[1] & 0xFF;
  // Bits 16-23 hold the value vHwl6ClearDepthStencil stores beside the stencil: a clear to 10
  // leaves 0x0003000A, read here as 10 and 3.
  d->ClearValue[2] = (w->aulLastClear[1] >> 16) & 0xFF;
  const Hwl6Settings* t = pHwl6Settings(device);
  if ((s->ulSurfFlags & HWL6_SURF_METADATA) && t && t->ulHiSEnabled) d->Flags |= 1u << 4;
}

void vColourFields(BltSurfaceDesc* d, SurfRecord* s) {
  hwl6::SurfHwRecord* hw = pHwl6Hw(s);
  if (!hw) return;
  if (hw->Meta.pvDriver) {
    d->MetaAllocation = &hw->Meta;
    d->MetaAddress.Set(hw->Meta.ullGpuAddr);
    d->MetaPitch = hw->ulCmaskSlice;
  }
  if (hw->Fmask.pvDriver) {
    d->Meta2Allocation = &hw->Fmask;
    d->Meta2Address.Set(hw->Fmask.ullGpuAddr);
    d->Meta2Size = hw->ulFmaskSlice;
  }
  const Hwl6SurfWords* w = pHwl6Words(s);
  for (ULONG k = 0; k < 4; ++k) d->ClearValue[k] = w->aulLastClear[k];
  // Only multisampled surfaces have this bit decided here, and it needs both allocations; one
  // alone clears it.
  if (bHwl6Msaa(s)) {
    if (hw->Meta.pvDriver && hw->Fmask.pvDriver) {
      d->Flags |= BLT_DESC_BOTH_META;
    } else {
      d->Flags &= ~BLT_DESC_BOTH_META;
    }
  }
}
}  // namespace

// Depth counts as compressed until the expanded mark is set. The descriptor's IsDepth takes this
// answer, so an expanded depth surface reports FALSE there yet still gets its fields from
// vDepthFields.
BOOL bHwl6DepthCompressed(const SurfRecord* s) {
  if (!bIsDepth(s)) return FALSE;
  const auto* w = reinterpret_cast<const Hwl6SurfWords*>(reinterpret_cast<const BYTE*>(s) + HWL6_SURF_WORDS_OFFSET);
  return (w->ulFormatMarks & HWL6_MARK_DEPTH_EXPANDED) ? FALSE : TRUE;
}

ULONG ulHwl6SampleLocCode(SurfRecord* s, DeviceRecord* device) {
  const ULONG n = s->ulSampleCount;
  // The code tables end at 8 samples: a larger count has no code.
  if (n > 8) return 0;
  if (bSuper(s) || bTemporal(s, device)) return kSuperCode[n];
  return kPlainCode[n];
}

const BltPoint* pHwl6SamplePositions(DeviceRecord* device, SurfRecord* s, ULONG table) {
  const ULONG n = s->ulSampleCount;
  if (table > 1) return nullptr;
  if (bSuper(s)) {
    const LONG e = lEntry(n, 2);
    if (e < 0) return nullptr;
    const ULONG start = ulSettingOf(device, SET_GemelSuperAA2XSS) ? kGemelStart : kSuperStart;
    return &kPositions[start + static_cast<ULONG>(e) + table * n];
  }
  if (bTemporal(s, device)) {
    const LONG e = lEntry(n, 2);
    if (e < 0) return nullptr;
    // No null test is needed: bTemporal answers true only when the state exists.
    const hwl6::ContextState* st = pHwl6ContextState(static_cast<const D3dContext*>(s->pOwnerContext));
    // The frame's parity picks the table: for table 0, even frames read the entry's first table
    // and odd frames its second.
    const ULONG p = st->ulTemporalFrame & 1;
    return &kPositions[kSuperStart + static_cast<ULONG>(e) + (p + table) * n];
  }
  const LONG e = lEntry(n, 1);
  if (e < 0) return nullptr;
  return &kPositions[kPlainStart + static_cast<ULONG>(e) + table * n];
}

void vHwl6FillBltSurfaceDesc(SurfRecord* s, BltSurfaceDesc* d, DeviceRecord* device, ULONG offsetLow,
                             ULONG offsetHigh) {
  std::memset(d, 0, sizeof(*d));
  vHwFillSurfInfo(device, d, s);
  const Hwl6SurfWords* w = pHwl6Words(s);
  // A slice size of 0 names no slice: the offset cannot be divided.
  const ULONGLONG offset = ULONGLONG{offsetHigh} << 32 | offsetLow;
  // With offsetHigh 1, offsetLow 0 and a slice size of 0x1000000, the index is 256. Other surfaces
  // keep the index they already have.
  if ((s->ulCaps2 & kCaps2Volume) && s->ulSliceWord) d->SliceIndex = static_cast<ULONG>(offset / s->ulSliceWord);
  d->Format = w->ulHwFormat;
  // The mask keeps the index inside the 32-entry table.
  d->TileMode = Hwl6BltArrayMode[w->ulLibTileMode & 31];
  d->IsDepth = bHwl6DepthCompressed(s);
  if (bHwl6Msaa(s)) {
    d->SampleCount = s->ulSampleCount;
    d->SampleCode = ulHwl6SampleLocCode(s, device);
    d->SamplePattern[0] = pHwl6SamplePositions(device, s, 0);
    d->SamplePattern[1] = pHwl6SamplePositions(device, s, 1);
  }
  if (bIsDepth(s)) {
    vDepthFields(d, s, device);
  } else {
    vColourFields(d, s);
  }
}

// Looks positions up by set number rather than by surface: 1 is plain, 2 super-sampling, 3 the
// "GemelSuperAA2XSS" set. Set 1 has one table per entry, so passes 0 and 1 give the same pointer.
// An unknown set, a pass above 1 or a count other than 2, 4 or 8 gives null.
const BltPoint* pHwl6PositionSet(ULONG set, ULONG n, ULONG pass) {
  if (pass > 1) return nullptr;
  if (set == 1) {
    const LONG e = lEntry(n, 1);
    return e < 0 ? nullptr : &kPositions[kPlainStart + static_cast<ULONG>(e)];
  }
  const LONG e = lEntry(n, 2);
  if (e < 0 || (set != 2 && set != 3)) return nullptr;
  // Set 3 with 4 samples and pass 1 lands on 42 + 4 + 4 = 50.
  return &kPositions[(set == 3 ? kGemelStart : kSuperStart) + static_cast<ULONG>(e) + pass * n];
}

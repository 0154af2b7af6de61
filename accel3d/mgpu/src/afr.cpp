// Alternate-frame rendering's slot ring: frame k renders on the GPUs of frame slot (k mod slots),
// while the application's chain has its own length, so the pairing of GPUs with chain surfaces
// repeats only after the least common multiple of the two.
#include "mgpu/afr.h"

#include <cstring>
#include <initializer_list>

#include "core/blt.h"
#include "core/cmdbuf.h"
#include "core/d3d_calls.h"
#include "ddi/ddraw_driverinfo.h"
#include "ddi/ddraw_surface.h"
#include "eng/eng.h"
#include "d3d/d3d_context.h"
#include "mgpu/mgpu.h"
#include "mgpu/mode.h"
#include "mgpu/rules.h"
#include "mgpu/sync.h"

// Keeps a ring that says which chain surface a frame renders to and on which GPUs, and applies it
// at flips, locks and handle lookups. bAfrAllocChain makes empty tables, bAfrSetupSlots numbers
// the ring, and lAfrInitRing derives the lock plans from the numbered ring, so they run in that
// order. Around a flip, vAfrFlipPrepare queues the wait of the next frame's GPU; vAfrFlipDone
// queues the release, moves to the next slot and re-points the application's handles. The shared
// state is the device's Afr record together with Mgpu.ulAfrSlot, the position in the ring.
struct SurfHandleNode;
BOOL bHandleTableSet(SurfHandleNode* node, ULONG handle, PVOID record);  // the front end's

namespace {
constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG kCell = 64;

ULONG ulSet(const DeviceRecord* device, ULONG word) { return ulSettingOf(device, word); }
bool bAfrOn(const DeviceRecord* device) { return device->ulAfrMode == 1; }

// Euclid's algorithm: (6, 4) becomes (4, 2), then (2, 0), and answers 2. With a nonzero argument
// the result is nonzero, which the division in bAfrSetupSlots relies on.
ULONG ulGcd(ULONG a, ULONG b) {
  while (b) {
    const ULONG t = a % b;
    a = b;
    b = t;
  }
  return a;
}

template <class T>
T* pAllocZeroed(ULONG count) {
  // The cap also bounds the ring: 4096 surfaces with 17 frame slots ask for 69632 entries, get
  // null here, and bAfrAllocChain then undoes everything.
  if (count == 0 || count > 0x10000) return nullptr;
  return static_cast<T*>(EngAllocMem(FL_ZERO_MEMORY, count * sizeof(T), kTag));
}

// The ring entry of the frame being rendered, or null when there is no ring, the slot lies past
// the count, or the entry was never numbered. Callers treat null as "no mapping".
const AfrSlotEntry* pCurrentEntry(const DeviceRecord* device) {
  const AfrState& a = device->Afr;
  if (!a.aSlotRing || device->Mgpu.ulAfrSlot >= a.ulSlotCount) return nullptr;
  const AfrSlotEntry* e = &a.aSlotRing[device->Mgpu.ulAfrSlot];
  return e->ulFrameSlot == AFR_UNFILLED ? nullptr : e;
}

// The GPUs of a frame slot as consecutive bits: with two GPUs per frame, slot 1 gives 3 << 2 =
// 0xC. Zero GPUs per frame counts as one, and a shift of 32 or more, undefined in C++, gives an
// empty mask instead.
ULONG ulSlotMask(const DeviceRecord* device, ULONG frameSlot) {
  const ULONG per = device->ulGpusPerFrame ? device->ulGpusPerFrame : 1;
  if (per >= 32 || per * frameSlot >= 32) return 0;
  return ((1u << per) - 1) << (per * frameSlot);
}

bool bFilled(const AfrSlotEntry& e) { return e.ulSlot != AFR_UNFILLED && e.ulFrameSlot != AFR_UNFILLED; }
}  // namespace

ULONG AfrSlotColours[12] = {0xFF0000, 0xFFFF00, 0x00FF00, 0xFF00FF, 0xFFFFFF, 0x00FFFF,
                            0x808000, 0xC0C0C0, 0xA52A2A, 0xFF8C00, 0x4B0082, 0x800000};

// Drops the tables and zeroes the counts with them, since other functions test the counts as well
// as the pointers. Handles that lAfrCheckChain re-pointed are not given back here; only
// vAfrChainRemove does that, and it needs the chain still in place.
void vAfrFreeTables(DeviceRecord* device) {
  if (!device) return;
  AfrState& a = device->Afr;
  for (PVOID p : {static_cast<PVOID>(a.aChain), static_cast<PVOID>(a.aSlotRing), static_cast<PVOID>(a.aLockPlanA),
                  static_cast<PVOID>(a.aLockPlanB)}) {
    if (p) EngFreeMem(p);
  }
  a.aChain = nullptr;
  a.aSlotRing = nullptr;
  a.aLockPlanA = a.aLockPlanB = nullptr;
  a.ulChainLen = a.ulSlotCount = a.ulRingMapped = a.ulRepointed = 0;
}

// Starts from nothing on each call, so surfaces and handles stored earlier are lost even when the
// call fails. The ring is sized for the worst case, surfaces times frame slots; bAfrSetupSlots may
// shorten the count later.
BOOL bAfrAllocChain(DeviceRecord* device, ULONG surfaces) {
  if (!device) return FALSE;
  vAfrFreeTables(device);
  AfrState& a = device->Afr;
  const ULONG slots = device->ulFrameSlots ? device->ulFrameSlots : 1;
  if (surfaces == 0 || surfaces > 0x1000) return FALSE;
  const ULONG count = surfaces * slots;
  a.aChain = pAllocZeroed<AfrChainEntry>(surfaces);
  a.aSlotRing = pAllocZeroed<AfrSlotEntry>(count);
  a.aLockPlanA = static_cast<ULONG(*)[AFR_LOCK_PLAN_WORDS]>(
      EngAllocMem(FL_ZERO_MEMORY, count * sizeof(*a.aLockPlanA), kTag));
  a.aLockPlanB = static_cast<ULONG(*)[AFR_LOCK_PLAN_WORDS]>(
      EngAllocMem(FL_ZERO_MEMORY, count * sizeof(*a.aLockPlanB), kTag));
  if (!a.aChain || !a.aSlotRing || !a.aLockPlanA || !a.aLockPlanB) {
    vAfrFreeTables(device);
    return FALSE;
  }
  a.ulChainLen = surfaces;
  a.ulSlotCount = count;
  // Zeroed memory would read as a valid slot 0, so the entries are marked unfilled explicitly;
  // pCurrentEntry and bAfrSetupSlots test for that mark.
  for (ULONG i = 0; i < count; ++i) a.aSlotRing[i].ulSlot = a.aSlotRing[i].ulFrameSlot = AFR_UNFILLED;
  return TRUE;
}

BOOL bAfrChainStore(DeviceRecord* device, ULONG index, SurfRecord* surface) {
  if (!device || !device->Afr.aChain || index >= device->Afr.ulChainLen) return FALSE;
  device->Afr.aChain[index].pSurface = surface;
  return TRUE;
}

// Numbers the ring once per allocation. Without a ring there is nothing to do and it answers TRUE;
// a second call on the same tables fails because the entries are already filled.
BOOL bAfrSetupSlots(DeviceRecord* device) {
  if (!device) return FALSE;
  AfrState& a = device->Afr;
  if (a.ulSlotCount == 0) return TRUE;
  const ULONG n = a.ulChainLen;
  const ULONG s = device->ulFrameSlots ? device->ulFrameSlots : 1;
  if (n == 0 || !a.aSlotRing) return FALSE;
  // The least common multiple of chain length and frame slots, dividing first to keep the product
  // small: 3 surfaces and 2 slots give 3 / 1 * 2 = 6.
  const ULONG l = n / ulGcd(n, s) * s;
  // The multiple equals the slot count only when the chain length divides it. Otherwise, or when a
  // setting demands it, the ring is unmapped and keeps the application's own order: 4 surfaces and
  // 2 slots shorten 8 entries to 4. A mapped ring keeps all its entries.
  if (l > s || ulSet(device, SET_GemelSCCF) || ulSet(device, SET_GemelAFRNeverAlterFC)) {
    if (l < a.ulSlotCount) a.ulSlotCount = l;
    a.ulRingMapped = 0;
  } else {
    a.ulRingMapped = 1;
  }
  for (ULONG i = 0; i < a.ulSlotCount; ++i) {
    AfrSlotEntry& e = a.aSlotRing[i];
    if (e.ulFrameSlot != AFR_UNFILLED) return FALSE;
    e.ulSlot = i;
    e.ulFrameSlot = i % s;
    // In a mapped ring the target changes only after every frame slot has had its turn. With 2
    // surfaces and 2 slots the targets run 1, 1, 0, 0 while ulNext, the application's view, runs
    // 1, 0, 1, 0. Unmapped, both are the same.
    e.ulTarget = a.ulRingMapped ? (i / s + 1) % n : (i + 1) % n;
    e.ulNext = (i + 1) % n;
  }
  return TRUE;
}

// Precomputes for each ring position where lAfrLockSurface finds and puts surface content. Plan A
// describes the current frame and plan B the one before it. Needs the ring numbered by
// bAfrSetupSlots; the answer is 1 in every case, so it tells nothing about success.
LONG lAfrInitRing(DeviceRecord* device) {
  if (!device) return 1;
  AfrState& a = device->Afr;
  const ULONG count = a.ulSlotCount;
  const ULONG n = a.ulChainLen;
  if (!a.aSlotRing || !a.aLockPlanA || !a.aLockPlanB || count == 0 || n == 0) return 1;
  // Reduces k first so the unsigned subtraction cannot wrap, even when the chain is longer than
  // the ring.
  auto back = [&](ULONG i, ULONG k) -> const AfrSlotEntry& { return a.aSlotRing[(i + count - k % count) % count]; };
  auto base = [&](const AfrSlotEntry& e) { return (ulSlotMask(device, e.ulFrameSlot) & 1) != 0; };
  for (ULONG i = 0; i < count; ++i) {
    const AfrSlotEntry& e = a.aSlotRing[i];
    const AfrSlotEntry& next = a.aSlotRing[(i + 1) % count];
    const AfrSlotEntry& prev = back(i, 1);
    const AfrSlotEntry& far = back(i, n);
    const AfrSlotEntry& farB = back(i, n + 1);
    // Stops at the first gap; the rows from there on stay zero from the allocation.
    if (!bFilled(e) || !bFilled(next) || !bFilled(prev) || !bFilled(far) || !bFilled(farB)) break;
    ULONG* pa = a.aLockPlanA[i];
    ULONG* pb = a.aLockPlanB[i];
    pa[0] = pb[0] = e.ulTarget;
    // Words 0 and 1 are chain positions: the frame's target, and the surface GPU 0 uses for the
    // lock. Word 1 steps aside when the previous frame rendered the same position on GPU 0. With 2
    // surfaces, 2 slots and one GPU per slot, position 1 follows such a frame on target 1, so word
    // 1 becomes 0.
    pa[1] = base(prev) && prev.ulTarget == e.ulTarget ? (e.ulTarget + 1) % n : e.ulTarget;
    pb[1] = e.ulTarget;
    pa[2] = ulSlotMask(device, e.ulFrameSlot);
    pb[2] = ulSlotMask(device, prev.ulFrameSlot);
    // Words 3 and 4 are a position and the GPUs holding it; they are zero when GPU 0 is among
    // those GPUs, because its content then needs no transfer. Word 4, not word 3, tells the cases
    // apart, as position 0 is also a real surface.
    pa[3] = (pa[2] & 1) ? 0 : e.ulTarget;
    pb[3] = (pb[2] & 1) ? 0 : prev.ulTarget;
    pa[4] = (pa[2] & 1) ? 0 : pa[2];
    pb[4] = (pb[2] & 1) ? 0 : pb[2];
    // Words 5 and 6 serve a read when the target has not been written this frame: they name the
    // entry one chain length back. In the example above, position 1 looks back to position 3,
    // target 0 on mask 2.
    pa[5] = far.ulTarget;
    pa[6] = ulSlotMask(device, far.ulFrameSlot);
    pb[5] = pb[3];
    pb[6] = pb[4];
    pa[7] = pa[3];
    pa[8] = pa[4];
    pb[7] = pb[3];
    pb[8] = pb[4];
    pa[9] = far.ulTarget;
    pa[10] = ulSlotMask(device, far.ulFrameSlot);
    pb[9] = farB.ulTarget;
    pb[10] = ulSlotMask(device, farB.ulFrameSlot);
  }
  return 1;
}

// Translates the surface the application believes it uses into the one this frame really renders,
// by shifting its chain position by target minus next. With 2 surfaces, target 1 and next 0, the
// two swap. Surfaces outside the chain, and unmapped rings, come back unchanged.
SurfRecord* pAfrMapSurface(DeviceRecord* device, SurfRecord* surface) {
  if (!device) return surface;
  const AfrState& a = device->Afr;
  const AfrSlotEntry* e = pCurrentEntry(device);
  if (!a.ulRingMapped || !e || !a.aChain || a.ulChainLen == 0) return surface;
  const ULONG n = a.ulChainLen, t = e->ulTarget, x = e->ulNext;
  if (t == x) return surface;
  for (ULONG k = 0; k < n; ++k) {
    const ULONG d = (x + k) % n;
    if (a.aChain[d].pSurface == surface) return a.aChain[(d + n + t - x) % n].pSurface;
  }
  return surface;
}

// Copies the presented image to the targets of other ring entries with the same ulNext, so frames
// on other GPUs that expect that surface find its content. With 3 surfaces and 2 slots, positions
// 0 and 3 share next 1 but render on frame slots 0 and 1, so the image crosses GPUs.
void vAfrFlipAdvance(DeviceRecord* device, SurfRecord* presented) {
  if (!device || !presented) return;
  const AfrState& a = device->Afr;
  const AfrSlotEntry* e = pCurrentEntry(device);
  if (!e || !a.aChain) return;
  // Also bounds the index into same, which holds MGPU_MAX_GPUS entries.
  const ULONG limit = device->ulGpuCount < MGPU_MAX_GPUS ? device->ulGpuCount : MGPU_MAX_GPUS;
  const AfrSlotEntry* same[MGPU_MAX_GPUS] = {};
  ULONG found = 0;
  for (ULONG i = 0; i < a.ulSlotCount && found < limit; ++i) {
    const AfrSlotEntry& c = a.aSlotRing[i];
    if (bFilled(c) && c.ulNext == e->ulNext) same[found++] = &c;
  }
  for (ULONG k = 0; k < found; ++k) {
    const AfrSlotEntry* c = same[k];
    if (c == e || c->ulTarget >= a.ulChainLen) continue;
    SurfRecord* to = a.aChain[c->ulTarget].pSurface;
    if (!to) continue;
    if (c->ulFrameSlot == e->ulFrameSlot) {
      // The copy runs on the GPUs that presented, which hold the content.
      vMgpuPushMask(device, ulSlotMask(device, e->ulFrameSlot));
      lSurfCopyWhole(presented, device, to);
      vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
    } else {
      const ULONG from = 1u << e->ulFrameSlot, onto = 1u << c->ulFrameSlot;
      const MgpuTransfer t{0, 0, from, onto, presented, to};
      // Only S_OK marks the copy valid; a skipped or failed transfer must leave the target GPU's
      // bit alone, or stale content would pass as current.
      if (hMgpuTransfer(device, &t) == S_OK) to->ulMgpuValid |= onto;
      // Both GPUs must run the buffer for the predicated signal and wait to reach them.
      vMgpuPushMask(device, from | onto);
      lMgpuSync(device, 0, from, onto);
      vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
    }
  }
}

void vAfrFlipPrepare(DeviceRecord* device, SurfRecord* presented) {
  if (!device || !bMgpuModeOn(device) || !bAfrOn(device)) return;
  MgpuState& m = device->Mgpu;
  if (m.ulSwAfrSkip) bSwAfrFrameSkip(device);
  // Slot 85 (the frame markers) is armed only by the software-skip abort buffer, which is not made.
  // The next frame's GPU waits until this frame's GPU has released it after its flip. The wait is
  // predicated on that GPU, so the buffer must reach it as well as the presenting one.
  const ULONG next = ulMgpuMask(device, 3);
  vMgpuPushMask(device, ulMgpuMask(device, 2) | next);
  lMgpuSync(device, 2, next, next);
  vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  // The chain copies run only when asked for, or once after the draw hint asked for them.
  if (ulSet(device, SET_GemelSyncFlipChainSurfaces) || (m.ulMgpuAppFlags & MGPU_APP_DRAW_HINT)) {
    // Cleared before the copies, so one hint causes one round of them.
    m.ulMgpuAppFlags &= ~MGPU_APP_DRAW_HINT;
    vAfrFlipAdvance(device, presented);
  }
}

void vAfrFlipDone(DeviceRecord* device, SurfRecord*) {
  if (!device || !bMgpuModeOn(device)) return;
  const bool afr = bAfrOn(device);
  if (afr) {
    // Written before the stack moves on, so the presenting GPU itself runs the release.
    const ULONG current = ulMgpuMask(device, 2);
    lMgpuSync(device, 3, current, current);
    // The next frame's GPUs take the stack's base.
    vMgpuResetMask(device, 3);
  }
  device->ulFrameIndex++;
  // The slot must move before lAfrCheckChain runs, since the handles are re-pointed for the frame
  // that now begins.
  if (afr && device->Afr.ulSlotCount) {
    device->Mgpu.ulAfrSlot = device->ulFrameIndex % device->Afr.ulSlotCount;
  }
  // Safe since the chain removal gives the handles back and names the surface the front end frees.
  if (afr) lAfrCheckChain(device);
}

// Makes the application's handles name the surfaces the new frame renders, the same shift as in
// pAfrMapSurface seen from the surface's side. Answers the chain length, or 0 when nothing was
// touched.
LONG lAfrCheckChain(DeviceRecord* device) {
  if (!device || !device->Afr.ulRingMapped || !device->Afr.aChain) return 0;
  const AfrSlotEntry* e = pCurrentEntry(device);
  const ULONG n = device->Afr.ulChainLen;
  if (!e || n == 0 || e->ulTarget >= n || e->ulNext >= n) return 0;
  // A chain with a removed surface is left alone: its handle must not come back.
  for (ULONG i = 0; i < n; ++i) {
    if (!device->Afr.aChain[i].pSurface || !device->Afr.aChain[i].ulValue) return 0;
  }
  // The handles the application names are re-pointed from the stored values, which stay as they
  // were, so the chain can always be given back.
  const D3dContext* ctx = device->D3d.pCurrentContext;
  auto* node = ctx ? static_cast<SurfHandleNode*>(ctx->pSurfNode) : nullptr;
  for (ULONG i = 0; i < n; ++i) {
    // The handle position whose surface is i this frame. With n 2, target 1 and next 0, surface 0
    // gets the handle of (0 + 2 + 0 - 1) % 2 = 1; adding n keeps the unsigned sum from wrapping.
    const ULONG from = (i + n + e->ulNext - e->ulTarget) % n;
    SurfRecord* s = device->Afr.aChain[i].pSurface;
    // A failed growth leaves the entry as it was; the next flip tries again.
    if (node && s) bHandleTableSet(node, device->Afr.aChain[from].ulValue, s);
  }
  device->Afr.ulRepointed = 1;
  return static_cast<LONG>(n);
}

namespace {
// Picks the marker's cell from the ring entry when the visual setting is 2, and otherwise from the
// frame counter alone, which also works without a ring.
void vSlotCell(const DeviceRecord* device, ULONG* column, ULONG* row) {
  const AfrSlotEntry* e = pCurrentEntry(device);
  const ULONG slots = device->ulFrameSlots ? device->ulFrameSlots : 1;
  if (e && ulSet(device, SET_GemelVisualConfirm) == 2) {
    *column = e->ulFrameSlot;
    *row = e->ulTarget;
  } else {
    *column = device->ulFrameIndex % slots;
    *row = device->Mgpu.ulAfrSlot / slots;
  }
}
}  // namespace

ULONG* pAfrSlotInfo(DeviceRecord* device, ULONG* rect) {
  if (!rect) return rect;
  std::memset(rect, 0, 4 * sizeof(ULONG));
  if (!device || !bAfrOn(device)) return rect;
  ULONG column = 0, row = 0;
  vSlotCell(device, &column, &row);
  // Cells are 64 pixels square: column 1, row 2 gives 64, 128, 128, 192. Outside alternate frames
  // the rectangle stays empty.
  rect[0] = kCell * column;
  rect[1] = kCell * row;
  rect[2] = rect[0] + kCell;
  rect[3] = rect[1] + kCell;
  return rect;
}

ULONG ulAfrSlotColour(ULONG colour, DeviceRecord* device) {
  if (!device || !bAfrOn(device)) return colour;
  ULONG column = 0, row = 0;
  vSlotCell(device, &column, &row);
  ULONG index = 3 * column + row;
  // Indices from 7 up fall back to entry 5, so column 2, row 1 (index 7) shares the colour of
  // column 1, row 2, and the index stays inside the table.
  if (index >= 7) index = 3 * 1 + 2;
  return AfrSlotColours[index];
}

namespace {
// The active head's refresh rate (at least 30) once the device's display events are registered and
// it knows its heads; 60 before.
ULONG ulHeadRefreshRate(const DeviceRecord* device) {
  constexpr ULONG kEventsRegistered = 160, kRateWord = 14, kMainIsHead0 = 0x1;
  const auto* main = reinterpret_cast<const ULONG*>(device->abDisplayEvent160a);
  if (main[0] != kEventsRegistered) return 60;
  const ULONG rate = device->aulHeadInfo[(main[11] & kMainIsHead0) ? 0 : 1][kRateWord];
  return rate > 30 ? rate : 30;
}
}  // namespace

void vSwAfrSkipInit(ULONG rate, DeviceRecord* device) {
  if (!device) return;
  AfrState& a = device->Afr;
  if (rate == 0) rate = ulHeadRefreshRate(device);
  a.ulSkip = a.ulSkipCounter = a.ulSkipGpuBits = 0;
  const ULONG maxRate = ulSet(device, SET_GemelSWAFRMaxFrameRate);
  // The interval is a number of frames, not a time: bSwAfrFrameSkip measures how long that many
  // calls take.
  a.ulSkipInterval = maxRate ? maxRate : rate;
  LONGLONG v = 0;
  EngQueryPerformanceFrequency(&v);
  a.ullSkipFrequency = static_cast<ULONGLONG>(v);
  EngQueryPerformanceCounter(&v);
  a.ullSkipLast = static_cast<ULONGLONG>(v);
}

// Decides once per interval whether frames come faster than the interval per second, and keeps
// that answer until the next measurement. Nothing is measured before vSwAfrSkipInit has set the
// frequency, or while the link is usable.
BOOL bSwAfrFrameSkip(DeviceRecord* device) {
  if (!device) return FALSE;
  AfrState& a = device->Afr;
  if (ulSet(device, SET_GemelEnableSWAFRSkip) && a.ullSkipFrequency && !device->ulLinkUsable) {
    if (++a.ulSkipCounter >= a.ulSkipInterval) {
      LONGLONG now = 0;
      EngQueryPerformanceCounter(&now);
      // The counter's frequency is one second in ticks. At interval 60 and 10,000,000 ticks per
      // second, 60 calls within 9,000,000 ticks turn skipping on; 60 calls in 11,000,000 turn it
      // off.
      a.ulSkip = static_cast<ULONGLONG>(now) - a.ullSkipLast < a.ullSkipFrequency ? 1 : 0;
      a.ulSkipCounter = 0;
      a.ullSkipLast = static_cast<ULONGLONG>(now);
    }
    if (bMgpuModeOn(device)) {
      const ULONG mask = ulMgpuMask(device, 2);
      // GPUs not being skipped have their bits set and skipped ones cleared; a mask of GPU 0 alone
      // is never recorded.
      if (mask != 1) a.ulSkipGpuBits = a.ulSkip ? a.ulSkipGpuBits & ~mask : a.ulSkipGpuBits | mask;
    }
  }
  return a.ulSkip;
}

namespace {
// A whole-surface copy on GPU 0 between kicks of both buffers.
void vCopyOnGpu0(DeviceRecord* device, SurfRecord* from, SurfRecord* to) {
  if (!from || !to || from == to) return;
  vCmdBufKick(device);
  vMgpuPushMask(device, 1);
  lSurfCopyWhole(from, device, to);
  vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  vCmdBufKick(device);
}

SurfRecord* pChainAt(const DeviceRecord* device, ULONG position) {
  const AfrState& a = device->Afr;
  return position < a.ulChainLen ? a.aChain[position].pSurface : nullptr;
}
}  // namespace

// Says where a lock's content comes from and where it goes, and does the copies it can itself.
// Answers 0 when no mapped ring applies and 1 when the request was filled, if only with the
// surface itself. A transfer still owed by the caller is reported in ulTransferNeeded.
LONG lAfrLockSurface(AfrLockRequest* request, SurfRecord* surface, DeviceRecord* device, ULONG read) {
  if (!request || !surface || !device) return 0;
  const AfrState& a = device->Afr;
  if (!a.ulRingMapped || !a.aChain || !a.aLockPlanA || !a.aLockPlanB) return 0;
  *request = AfrLockRequest{0, 0, 0, surface, surface};
  const AfrSlotEntry* e = pCurrentEntry(device);
  if (!e) return 1;
  // Bit 0 of the surface's flags is compared with the parity of the frame counter: with the bit
  // clear, frame 8 uses plan A and frame 7 plan B.
  const bool planB = ((surface->ulMgpuFlags ^ device->ulFrameIndex) & 1) != 0;
  const ULONG* w = planB ? a.aLockPlanB[device->Mgpu.ulAfrSlot] : a.aLockPlanA[device->Mgpu.ulAfrSlot];
  SurfRecord* r = pChainAt(device, w[0]);
  ULONG remembered = 0;  // the GPUs R's multisample image is resolved on
  if (read) {
    request->pTarget = pChainAt(device, w[1]);
    request->ulTargetMask = 1;
    // Written this frame, the content is on the plan's own GPUs; otherwise the newest copy is the
    // one a chain length back.
    if (r && r->ulMgpuLastWrite == device->ulFrameIndex) {
      request->pSource = pChainAt(device, w[3]);
      request->ulSourceMask = w[4];
      remembered = w[2];
    } else {
      request->pSource = pChainAt(device, w[5]);
      request->ulSourceMask = w[6];
    }
    // Source and target are both on GPU 0 here, so a local copy does and no transfer is reported.
    // A mask of 0 means GPU 0 needs nothing from elsewhere.
    if (request->ulSourceMask == 1) {
      vCopyOnGpu0(device, request->pSource, request->pTarget);
      if (request->pTarget && (request->pTarget->ulSurfFlags & SURF_FLAG_MSAA_COMPANION)) remembered = 1;
    } else if (request->ulSourceMask != 0) {
      request->ulTransferNeeded = 1;  // the caller transfers between the GPUs
    }
  } else {
    if (surface->ulSurfFlags & 0x100) return 1;
    request->pSource = pChainAt(device, w[1]);
    request->pTarget = pChainAt(device, w[7]);
    request->ulSourceMask = 1;
    request->ulTargetMask = w[8];
    request->ulTransferNeeded = w[8] != 0;
    remembered = w[2];
    // The second destination, a chain length back, is served at once, while the first is left to
    // the caller through the request.
    if (w[10] == 1) {
      vCopyOnGpu0(device, pChainAt(device, w[1]), pChainAt(device, w[9]));
    } else if (w[10] != 0) {
      SurfRecord* from = pChainAt(device, w[1]);
      SurfRecord* to = pChainAt(device, w[9]);
      if (from && to) {
        const MgpuTransfer t{0, 0, 1, w[10], from, to};
        hMgpuTransfer(device, &t);
      }
    }
  }
  if (remembered && r) {
    vMgpuPushMask(device, remembered);
    if (read) {
      pMsaaResolveSurface(r);
    } else {
      bMsaaResolveSurface2(r);
    }
    vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
    vCmdBufKick(device);
  }
  // A removed chain entry yields null, so both ends fall back to the surface itself and the caller
  // gets usable pointers.
  if (!request->pSource) request->pSource = surface;
  if (!request->pTarget) request->pTarget = surface;
  return 1;
}

// Keeps a byte of GPU bits in bits 8 to 15 of ulMgpuValid. Without check it is loaded, with all
// GPUs for a renderable texture; with check, the active GPUs are struck off and TRUE means bits
// remain there or in the upper half. From 0x0300, mask 1 leaves 0x0200 and TRUE; mask 2 then
// leaves 0 and FALSE.
BOOL bMgpuSwAfrSync(DeviceRecord* device, SurfRecord* s, ULONG check) {
  if (!device || !s || !bAfrOn(device)) return FALSE;
  const ULONG top = ulMgpuMask(device, 8) & 0xFF;
  ULONG byte;
  if (check) {
    byte = ((s->ulMgpuValid >> 8) & 0xFF) & ~top;
    s->ulMgpuValid = (s->ulMgpuValid & ~0xFF00u) | (byte << 8);
    return (byte | (s->ulMgpuValid & 0xFFFF0000u)) != 0 ? TRUE : FALSE;
  }
  const bool texTarget = (s->ulCaps & DDSCAPS_TEXTURE) && (s->ulCaps & (DDSCAPS_3DDEVICE | DDSCAPS_ZBUFFER));
  byte = texTarget ? ulMgpuAllMask(device) & 0xFF : top;
  s->ulMgpuValid = (s->ulMgpuValid & ~0xFF00u) | (byte << 8);
  return byte != 0 ? TRUE : FALSE;
}

BOOL bAfrPrevSlotTarget(DeviceRecord* device, SurfRecord** surface, ULONG* mask) {
  if (!device || !device->Afr.aSlotRing || !device->Afr.aChain || device->Afr.ulSlotCount == 0) return FALSE;
  const AfrState& a = device->Afr;
  // Adding the count before subtracting 1 lets position 0 wrap to the last entry.
  const AfrSlotEntry& p = a.aSlotRing[(device->Mgpu.ulAfrSlot + a.ulSlotCount - 1) % a.ulSlotCount];
  if (!bFilled(p) || p.ulTarget >= a.ulChainLen) return FALSE;
  if (surface) *surface = a.aChain[p.ulTarget].pSurface;
  if (mask) *mask = ulSlotMask(device, p.ulFrameSlot);
  return TRUE;
}

// Offers the previous frame's target in place of a flip surface that is not the current target,
// for a chain of exactly two and surfaces of equal size. Use *mask only on TRUE: it can be written
// before the last test fails.
BOOL bAfrCanReuseBackBuffer(DeviceRecord* device, SurfRecord* surface, SurfRecord* other, SurfRecord** reuse,
                            ULONG* mask) {
  if (!device || !surface || !other || !(surface->ulCaps & DDSCAPS_FLIP)) return FALSE;
  const AfrSlotEntry* e = pCurrentEntry(device);
  const AfrState& a = device->Afr;
  if (!e || a.ulChainLen != 2 || pChainAt(device, e->ulTarget) == surface) return FALSE;
  if (!bAfrOn(device) || !device->Mgpu.ulCompatAfr) return FALSE;
  if (surface->ulWidth != other->ulWidth || surface->ulHeight != other->ulHeight) return FALSE;
  if (!(other->ulCaps & DDSCAPS_VIDEOMEMORY) || !(other->ulCaps & 0x40)) return FALSE;
  SurfRecord* previous = nullptr;
  if (!bAfrPrevSlotTarget(device, &previous, mask) || !previous) return FALSE;
  if (reuse) *reuse = previous;
  return TRUE;
}

// Records the handle value of a chain surface. lAfrCheckChain leaves the chain alone until every
// entry has a nonzero one.
void vAfrChainSetEntry(DeviceRecord* device, ULONG value, SurfRecord* surface) {
  if (!device || !surface || !device->Afr.aChain) return;
  for (ULONG i = 0; i < device->Afr.ulChainLen; ++i) {
    if (device->Afr.aChain[i].pSurface == surface) device->Afr.aChain[i].ulValue = value;
  }
}

void vAfrChainRemove(DeviceRecord* device, SurfRecord** surface, ULONG value, PVOID handleNode) {
  if (!device || !surface || !*surface || !device->Afr.aChain) return;
  AfrState& a = device->Afr;
  auto* node = static_cast<SurfHandleNode*>(handleNode);
  // Handles go back to their own surfaces before any entry is cleared, because the clearing
  // discards the pairing needed to do it.
  if (a.ulRepointed) {
    // The entries exist (the front end entered every chain surface), so no growth can fail here.
    for (ULONG i = 0; i < a.ulChainLen; ++i) {
      const AfrChainEntry& e = a.aChain[i];
      if (node && e.pSurface && e.ulValue) bHandleTableSet(node, e.ulValue, e.pSurface);
    }
    a.ulRepointed = 0;
  }
  // A nonzero handle overrides the caller's pointer, which may have come from a re-pointed handle;
  // *surface then names the surface that really belongs to it.
  for (ULONG i = 0; value && i < a.ulChainLen; ++i) {
    if (a.aChain[i].pSurface && a.aChain[i].ulValue == value) *surface = a.aChain[i].pSurface;
  }
  for (ULONG i = 0; i < a.ulChainLen; ++i) {
    if (a.aChain[i].pSurface == *surface) a.aChain[i] = AfrChainEntry{};
  }
}

void vMgpuTrackResource(ULONG* flags, DeviceRecord* device, ULONG kindFlags, BOOL dynamic, BOOL steady, BOOL index,
                        ULONG, ULONG size) {
  if (!flags || !device || (!device->Mgpu.ulHwSplitMode && !device->Mgpu.ulHwAfrMode)) return;
  constexpr ULONG kApplication = 0x1, kExempt = 0x8, kNonLocal = 0x2;
  const bool application = (kindFlags & kApplication) != 0;
  const D3dContext* ctx = device->D3d.pCurrentContext;
  // Drops the non-local flag for exempt driver buffers, for dynamic ones unless the setting allows
  // them, and for application buffers of interface version 3 or lower. The size rule then runs on
  // the adjusted flags in all cases.
  if ((!application && (kindFlags & kExempt)) || (dynamic && !ulSet(device, SET_GemelDynamicLVB)) ||
      (application && ctx && ctx->ulInterfaceVersion <= 3)) {
    *flags &= ~kNonLocal;
  }
  vMgpuTrackResourceRule(device, index ? 1 : 0, size, flags, steady);
}

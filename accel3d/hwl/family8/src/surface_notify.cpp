// Render-target marks and the SURFACE_SYNC packets they decide: a surface bound as a target is
// marked with the address it was bound at; a later reader flushes the caches over that range.
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "hwl/marks.h"
#include "hwl8/writers.h"
#include "mgpu/mgpu.h"
#include "surface_internal.h"

using namespace hwl8;

namespace {
// Bounds the chain walks below: a chain that loops back on itself ends the walk after 90 steps
// instead of hanging it.
constexpr ULONG kChainWalkLimit = 90;
constexpr ULONG kFlags3GpuWritten = 0x1;
constexpr ULONG kActFlushColor = 1, kActFlushTexture = 2, kActFlushDepth = 4, kActWaitIdle = 0x100;
constexpr ULONG kCohColor = 0x3C0, kCohColorDone = 0x2000000, kCohDepth = 0x4000, kCohDepthDone = 0x4000000;
constexpr ULONG kCohTexture = 0x800000;

// Mark table: [mode][mark state].
constexpr ULONG kMarkAction[4][2] = {{0, 7}, {0, 0}, {0, 3}, {kActWaitIdle, 1}};

// A chain member names its owner in pMemOwner; a surface without one is its own head, so a
// non-null surface gives a non-null head.
SurfRecord* pHead(SurfRecord* s) { return s->pMemOwner ? s->pMemOwner : s; }
// Low half of the address with the tile word laid over it from bit 8 up. Binding records this same
// word, so a changed tile word counts as a changed address in vHwl8SyncSurface.
ULONG ulAddressWord(const SurfRecord* s) { return static_cast<ULONG>(s->ullSurfGpuAddr) | s->ulTileWord << 8; }
ULONG ulAddressHigh(const SurfRecord* s) { return static_cast<ULONG>(s->ullSurfGpuAddr >> 32); }
ULONG ulHandle(const SurfRecord* s) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Alloc.hMem)); }

HwlMarkWords* pMarks(SurfRecord* s) { return reinterpret_cast<HwlMarkWords*>(&pHwl8Words(s)->ulMarkState); }
// pMarks views the words from ulMarkState on as HwlMarkWords. Moving a field in one struct alone
// would send the reset code to the wrong words, so the offsets of two later fields are pinned
// here.
static_assert(offsetof(Hwl8SurfWords, pPendingMember) - offsetof(Hwl8SurfWords, ulMarkState) ==
                  offsetof(HwlMarkWords, pPendingMember) &&
              offsetof(Hwl8SurfWords, ulRecordedHigh) - offsetof(Hwl8SurfWords, ulMarkState) ==
                  offsetof(HwlMarkWords, ulRecordedHigh));

void vBind(SurfRecord* s, DeviceRecord* device) {
  if (!s) return;
  vHwl8SurfaceMarkAction(1, s, device);
  vHwl8RecordTargetUse(s, device, ulAddressWord(s), ulAddressHigh(s));
  pHwl8Words(s)->ulMarkState = 1;
}
}  // namespace

extern "C" HRESULT APIENTRY dHwl8SurfaceNotify(DeviceRecord* device, SurfRecord* s, ULONG flags) {
  // Flag 4 wins over flag 1 and needs no surface; flag 1 with a null surface does nothing and
  // still returns S_OK.
  if (flags & 4) {
    pHwl8EmitPendingFlipWait(device);
  } else if ((flags & 1) && s) {
    vHwl8SurfaceChainSync(device, s);
  }
  return S_OK;
}

void vHwl8MarkColorTargets(D3dContext* context) {
  for (ULONG i = 0; i < 4; ++i) vBind(context->apTarget[i], context->pDevice);
}

void vHwl8MarkDepthTarget(D3dContext* context) { vBind(context->pDepth, context->pDevice); }

// A surface that heads its own chain is its own pending member, so that a reader still flushes it.
void vHwl8RecordTargetUse(SurfRecord* s, DeviceRecord* device, ULONG addressWord, ULONG addressHigh) {
  SurfRecord* head = pHead(s);
  s->ulSurfFlags3 |= kFlags3GpuWritten;
  head->ulSurfFlags3 |= kFlags3GpuWritten;
  Hwl8SurfWords* w = pHwl8Words(s);
  // The address of this binding is kept because the surface may have another one by the time a
  // reader flushes it.
  w->ulRecordedAddr = addressWord;
  w->ulRecordedHigh = addressHigh;
  // A context that samples the chain it renders into must look at its textures again.
  if (auto* user = static_cast<D3dContext*>(s->pOwnerContext); user && bHwlSampledBy(user, head))
    user->ulStageDirtyMask |= 1u << 31;
  bMgpuSwAfrSync(device, s, 0);
  pHwl8Words(head)->pPendingMember = s;
  if (head != s) bMgpuSwAfrSync(device, head, 0);
}

void vHwl8SurfaceChainSync(DeviceRecord* device, SurfRecord* s) {
  SurfRecord* head = pHead(s);
  ULONG n = 0;
  for (SurfRecord* m = head; m && n < kChainWalkLimit; m = m->pChainNext, ++n) dHwl8ExpandMetadata(device, m);
  SurfRecord* pending = pHwl8Words(head)->pPendingMember;
  if (!pending) return;
  n = 0;
  for (SurfRecord* m = head; m && n < kChainWalkLimit; m = m->pChainNext, ++n) {
    // The other members lose their marks without a flush; the flush below goes to the pending
    // member.
    if (m != pending) pHwl8Words(m)->ulMarkState = 0;
  }
  // The action is looked up from the mark, so the mark is cleared after this call, not before it.
  vHwl8SurfaceMarkAction(0, pending, device);
  pHwl8Words(pending)->ulMarkState = 0;
}

void vHwl8SurfaceMarkAction(ULONG mode, SurfRecord* s, DeviceRecord* device) {
  if (mode > 3) return;
  // Mode 0 on a marked surface gives 7: a colour surface drops the depth bit and keeps 3, a depth
  // surface drops the colour bit and keeps 6. On an unmarked surface it gives 0, and nothing is
  // emitted.
  ULONG action = kMarkAction[mode][pHwl8Words(s)->ulMarkState ? 1 : 0];
  if (!action) return;
  if (action == kActWaitIdle) {
    vHwl8WaitIdle(device->CmdBufs.pCmdBufCur);
  } else {
    action &= (s->ulCaps & DDSCAPS_ZBUFFER) ? ~kActFlushColor : ~kActFlushDepth;
    vHwl8SyncSurface(s, device, action);
  }
  vHwlSurfaceResetGpuMarks(device, s);
}

void vHwl8SyncSurface(SurfRecord* s, DeviceRecord* device, ULONG action) {
  CmdBuf* cmdbuf = device->CmdBufs.pCmdBufCur;
  const Hwl8SurfWords* w = pHwl8Words(s);
  ULONG c = ((action & kActFlushColor) ? kCohColor : 0) | ((action & kActFlushDepth) ? kCohDepth : 0);
  ULONG low = w->ulRecordedAddr, high = w->ulRecordedHigh, size = s->ulSize, handle = ulHandle(s);
  SurfRecord* ranged = s;
  // A chain member, or a surface whose address changed since it was bound, gets two packets: the
  // action bits over the recorded range, then the done bits over the head's allocation. Otherwise
  // one packet carries both. For action 3 that is 0x3C0 and then 0x2000000, or 0x20003C0 at once.
  if (s->pMemOwner || ulAddressWord(s) != low || ulAddressHigh(s) != high) {
    vHwl8EmitSurfaceSync(size, cmdbuf, low, high, handle, c);
    ranged = pHead(s);
    low = ulAddressWord(ranged), high = ulAddressHigh(ranged), handle = ulHandle(ranged);
    size = ranged->Alloc.ulSize ? ranged->Alloc.ulSize : ranged->ulSize;
    c = 0;
  }
  c |= ((action & kActFlushColor) ? kCohColorDone : 0) | ((action & kActFlushDepth) ? kCohDepthDone : 0);
  vHwl8EmitSurfaceSync(size, cmdbuf, low, high, handle, c);
  if (action & kActFlushTexture) {
    vHwl8EmitSurfaceSync(size, cmdbuf, static_cast<ULONG>(ranged->ullSurfGpuAddr), ulAddressHigh(ranged), handle,
                         kCohTexture);
  }
}

void vHwlSurfaceResetGpuMarks(DeviceRecord* device, SurfRecord* s) {
  vHwlResetGpuMarksWith(device, s, pMarks, kChainWalkLimit);
}

// Register 5408 takes a pair of 1s to flush the host write path.
void vHwl8FlushHostWrites(DeviceRecord* device) {
  constexpr ULONG kHostFlushReg = 5408;
  for (int i = 0; i < 2; ++i) {
    // Without the escape path the write needs a mapped window of more than 5408 words; otherwise
    // it is skipped.
    if (device->ulForceReadRegByEscape) {
      vHwWriteReg(kHostFlushReg, 1, device);
    } else if (device->Regs.pulWindow && device->Regs.ulWindowWords > kHostFlushReg) {
      device->Regs.pulWindow[kHostFlushReg] = 1;
    }
  }
}

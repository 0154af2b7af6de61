// Alternate-frame rendering: the pairing of frame slots with the application's flip chain, the
// copies after a flip, the visual-confirmation marker and the software frame skip.
#pragma once
#include "core/device_core.h"
#include "win/types.h"

// The chain of `surfaces` flip surfaces: tables sized, entries unfilled. FALSE when memory is short.
BOOL bAfrAllocChain(DeviceRecord* device, ULONG surfaces);
void vAfrFreeTables(DeviceRecord* device);
// Enters the chain surface at position `index` (creation order).
BOOL bAfrChainStore(DeviceRecord* device, ULONG index, SurfRecord* surface);
BOOL bAfrSetupSlots(DeviceRecord* device);
LONG lAfrInitRing(DeviceRecord* device);
SurfRecord* pAfrMapSurface(DeviceRecord* device, SurfRecord* surface);
// Copies the presented surface to the chain surfaces that the same content is shown from.
void vAfrFlipAdvance(DeviceRecord* device, SurfRecord* presented);
// The flip's steps before it is programmed: the skip decision, the next frame's acquire and the
// chain copies.
void vAfrFlipPrepare(DeviceRecord* device, SurfRecord* presented);
// The flip's steps after it: the release by the presenting GPUs, then the stack, the frame index and
// the ring entry move on to the next frame.
void vAfrFlipDone(DeviceRecord* device, SurfRecord* presented);
ULONG ulMgpuCurrentGpuIndex(DeviceRecord* device);
// The driver-wide colour table of the visual-confirmation marker.
extern ULONG AfrSlotColours[12];

void vSwAfrSkipInit(ULONG rate, DeviceRecord* device);
BOOL bSwAfrFrameSkip(DeviceRecord* device);

// The five words of a prepared CPU lock of a chain surface.
struct AfrLockRequest {
  ULONG ulTransferNeeded;  // the caller moves the content between the GPUs
  ULONG ulSourceMask;
  ULONG ulTargetMask;
  SurfRecord* pSource;
  SurfRecord* pTarget;
};
// `read` 1 for a lock that reads, 0 for one that writes; 1 when the surface was handled.
LONG lAfrLockSurface(AfrLockRequest* request, SurfRecord* surface, DeviceRecord* device, ULONG read);
// The chain surface and GPU mask of the ring entry before the current one.
BOOL bAfrPrevSlotTarget(DeviceRecord* device, SurfRecord** surface, ULONG* mask);
// Whether a copy from chain surface `surface` onto `other` can read the previous slot's back buffer
// instead; that surface and the GPUs that rendered it go to `reuse` and `mask`.
BOOL bAfrCanReuseBackBuffer(DeviceRecord* device, SurfRecord* surface, SurfRecord* other, SurfRecord** reuse,
                            ULONG* mask);

// The front end's value for a chain surface entered under a handle, and its removal. `surface` comes
// in as the record found under `value` and goes out as the chain surface whose stored value it is
// (after a re-pointing the two differ): the front end frees that one. Every chain surface is first
// written back into `handleNode` under its stored value; the answered surface then leaves the chain,
// so no flip copies onto a record that is gone.
void vAfrChainSetEntry(DeviceRecord* device, ULONG value, SurfRecord* surface);
void vAfrChainRemove(DeviceRecord* device, SurfRecord** surface, ULONG value, PVOID handleNode);

// At a flip with a mapped ring: each chain surface i is entered in the current context's handle
// table under the stored value of chain surface (i + n + next - target) mod n. The chain length, or 0.
LONG lAfrCheckChain(DeviceRecord* device);

// A buffer created while a hardware-mode pair is set: which placement classes it keeps (bit 1, the
// non-local class, is dropped by the rules). The front end's order: classes in/out, device, request
// kind word (bit 0 application, bit 3 exempt), dynamic and steady hints, index buffer, the extended
// caps bit, size.
void vMgpuTrackResource(ULONG* placementFlags, DeviceRecord* device, ULONG kindFlags, BOOL dynamic, BOOL steady,
                        BOOL index, ULONG caps2Bit, ULONG size);

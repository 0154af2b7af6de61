// The multi-GPU packets both layers write for the multi-GPU code: the semaphore signal and wait, and
// the alternate-frame markers. One implementation; the families pass their poll interval.
#pragma once
#include "core/cmdbuf.h"
#include "win/types.h"

struct DeviceRecord;
struct MgpuSignalRequest;
struct MgpuWaitRequest;

constexpr ULONG RELOC_WAIT_MEMORY = 64, RELOC_WAIT_MEMORY_HIGH = 104;
constexpr ULONG HWL_WAIT_EQUAL_MEMORY = 0x115;  // compare "equal", memory space, engine bit 8

// WAIT_REG_MEM until the word at the address equals 1 (mask 0xFFFFFFFF), predicated on the GPU when
// asked; begins a fresh buffer without re-emit.
void vHwlEmitWaitMemory(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                        ULONG addressHigh, ULONG pollInterval);
// Slot 79: an end-of-pipe write of 1 (reset flag 0) or 0 to the request's address.
void vHwlMgpuSignal(DeviceRecord* device, const MgpuSignalRequest* request);
// Slot 80.
void vHwlMgpuWait(DeviceRecord* device, const MgpuWaitRequest* request, ULONG pollInterval);
// The alternate-frame markers of the current frame's GPU; nothing without a marker block or with a
// current GPU outside the device's count.
void vHwlMgpuFlipMarks(DeviceRecord* device);
// The flip's per-GPU register block: for a non-zero GPU select mask, the device's list a (0 for mask 1,
// 1 for mask 2, the rounded-up log2 above) of the set the frame number picks (0, 1, 1, 0 over frames mod
// 4), predicated on the mask. Nothing for an unusable answer or a list outside the record.
void vHwlEmitFlipGpuBlock(ULONG gpuSelect, DeviceRecord* device);

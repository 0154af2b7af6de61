// Command buffers, fences, the kernel-services table and the command-manager client: the records
// that cross to the 2D display driver and to the command manager keep their sizes and offsets.
#pragma once
#include <cstddef>

#include "win/types.h"

struct DeviceRecord;

// ---- records shared with the kernel services and the command manager ----

// A relocation entry as the command manager reads it.
struct CmdBufReloc {
  ULONG ulControl;     // bits 14-22 slot, 24-31 kind, 12 first of a pair, 1 and 2-5 sub-code
  ULONG hAlloc;
  ULONG ulValue;
  ULONG ulByteOffset;  // from the start of the storage
};
static_assert(sizeof(CmdBufReloc) == 16);
constexpr ULONG CMDBUF_MAX_RELOCS = 8192;
constexpr ULONG CMDBUF_CAPACITY_BYTES = 0x10000;
constexpr ULONG CMDBUF_SCRATCH_DWORDS = CMDBUF_CAPACITY_BYTES / 4 + 1;

extern "C" {
// Kernel-services slots: the callee removes its arguments.
using PFN_KS_BUFFER = ULONG(APIENTRY*)(HANDLE hDev, PVOID request);
using PFN_KS_NONE = ULONG(APIENTRY*)(HANDLE hDev);
using PFN_KS_INFO = ULONG(APIENTRY*)(HANDLE hDev, PVOID info);
using PFN_KS_CREATE_OLD = ULONG(APIENTRY*)(HANDLE hDev, ULONG* context);
using PFN_KS_CONTEXT = ULONG(APIENTRY*)(HANDLE hDev, ULONG context);
using PFN_KS_FENCE = ULONG(APIENTRY*)(HANDLE hDev, ULONG context, ULONG flags, ULONG stampLow, ULONG stampHigh);
using PFN_KS_PROPERTY = ULONG(APIENTRY*)(HANDLE hDev, PVOID property);
using PFN_KS_MEMMGR = ULONG(APIENTRY*)(HANDLE hDev, ULONG operation, ULONG inSize, PVOID in, ULONG outSize, PVOID out);
using PFN_KS_CREATE = ULONG(APIENTRY*)(HANDLE hDev, PVOID request, PVOID reply);
// Command-manager entries: (first handle, second handle, request, reply); 1 is success.
using PFN_ORRIN_ENTRY = ULONG(APIENTRY*)(HANDLE hA, HANDLE hB, PVOID request, PVOID reply);
}

constexpr ULONG KS_TABLE_BYTES = 116;
constexpr ULONG KS_TABLE_VERSION = 4;
constexpr ULONG KS_REQUEST_ID = 0x11010;
constexpr ULONG KS_RETRY = 256;
constexpr ULONG KS_FENCE_PENDING = 0x10000;
constexpr ULONG KS_INFO_OLDER = 0x1000;

// Slot k at byte 4k; slots 2 to 28.
struct KernelServicesTable {
  ULONG cjSize;
  ULONG ulVersion;
  ULONG_PTR aSlot[27];
  ULONG_PTR slot(ULONG k) const { return k >= 2 && k <= 28 ? aSlot[k - 2] : 0; }
  ULONG_PTR& slot(ULONG k) { return aSlot[k - 2]; }
};
static_assert(sizeof(KernelServicesTable) == KS_TABLE_BYTES);

struct KsInfoRecord {
  ULONG cjSize;  // 112, or 48 for the older form
  ULONG ulFeatures;
  ULONG aulWords2to9[8];
  ULONG ulFlags;  // bit 10: the 104-byte buffer request is allowed
  ULONG aulRest[17];
};
static_assert(sizeof(KsInfoRecord) == 112);
static_assert(offsetof(KsInfoRecord, ulFlags) == 40);
constexpr ULONG KS_FEATURE_EMU_FAMILY = 0x10000;
constexpr ULONG KS_FEATURE_KMM = 0x20000;
constexpr ULONG KS_INFO_LONG_REQUEST = 0x400;

struct KsContextRequest {
  ULONG cjSize;  // 64
  ULONG ulReserved;
  ULONG ulFlags;  // bit 3
  ULONG aulRest[13];
};
struct KsContextReply {
  ULONG cjSize;
  ULONG hContext;
  ULONG ulFlags;  // bit 3: the 104-byte buffer request may be used
  ULONG aulRest[13];
};
static_assert(sizeof(KsContextRequest) == 64 && sizeof(KsContextReply) == 64);

struct KsProperty {
  ULONG cjSize;  // 32
  ULONG ulProperty;
  ULONG hContext;
  ULONG ulValue;
  ULONG aulRest[4];
};
static_assert(sizeof(KsProperty) == 32);

struct KsBufferRequest64 {
  ULONG cjSize;
  ULONG ulFlags;
  ULONG hContext;
  ULONG hBufferIn;
  ULONG hBufferOut;
  ULONG cjBytes;
  ULONGLONG ullStamp;
  ULONG* pulStorage;
  ULONG ulExtra0;  // +36
  ULONG ulReserved40;
  ULONG ulClassBits;  // +44
  ULONG ulGpuMask;    // +48
  ULONG aulRest[3];
};
static_assert(sizeof(KsBufferRequest64) == 64);
static_assert(offsetof(KsBufferRequest64, ullStamp) == 24 && offsetof(KsBufferRequest64, pulStorage) == 32);
static_assert(offsetof(KsBufferRequest64, ulGpuMask) == 48);

struct KsBufferRequest104 {
  ULONG cjSize;
  ULONG ulFlags;
  ULONG hContext;
  ULONG hBufferIn;
  ULONG hBufferOut;
  ULONG cjBytes;
  ULONGLONG ullStamp;
  ULONG* pulStorage;
  ULONG ulReserved36;
  ULONG ulExtra0;  // +40
  ULONG ulExtra1;  // +44
  ULONG aulReserved48[1];
  ULONG ulClassBits;  // +52
  ULONG ulGpuMask;    // +56
  ULONG aulRest[11];
};
static_assert(sizeof(KsBufferRequest104) == 104);
static_assert(offsetof(KsBufferRequest104, ulExtra0) == 40 && offsetof(KsBufferRequest104, ulClassBits) == 52);
static_assert(offsetof(KsBufferRequest104, ulGpuMask) == 56);
constexpr ULONG KS_SUBMIT_FLAGS = 0x1800;

// The command manager's entry table: entry k in the 8-byte cell at byte 8k.
constexpr ULONG ORRIN_ENTRY_BYTES = 248;
constexpr ULONG ORRIN_ENTRY_COUNT = 30;
struct OrrinEntryCell {
  PFN_ORRIN_ENTRY pfn;
  ULONG ulReserved;
};
struct OrrinEntryPoints {
  ULONG cjSize;
  ULONG ulAvailable;  // bit k-1 for entry k
  OrrinEntryCell aEntry[ORRIN_ENTRY_COUNT];  // entry k at aEntry[k - 1]
  PFN_ORRIN_ENTRY entry(ULONG k) const {
    return k >= 1 && k <= ORRIN_ENTRY_COUNT && (ulAvailable & (1u << (k - 1))) ? aEntry[k - 1].pfn : nullptr;
  }
};
static_assert(sizeof(OrrinEntryPoints) == ORRIN_ENTRY_BYTES);
static_assert(offsetof(OrrinEntryPoints, aEntry) == 8);
enum OrrinEntry : ULONG {
  ORRIN_CREATE_CONTEXT = 1,
  ORRIN_DESTROY_CONTEXT = 2,
  ORRIN_CREATE_ALLOCATION = 3,
  ORRIN_DESTROY_ALLOCATION = 5,
  ORRIN_LOCK_ALLOCATION = 7,
  ORRIN_UNLOCK_ALLOCATION = 8,
  ORRIN_OPEN_ALLOCATION = 9,
  ORRIN_SUBMIT_COMMANDS = 10,
  ORRIN_CONTEXT_OPERATION = 11,
  ORRIN_CREATE_SYSTEM_ALLOCATION = 13,
  ORRIN_LOOKUP_MAPPING = 14,
  ORRIN_QUERY_HEAP = 15,
  ORRIN_MAKE_RESIDENT = 16,
  ORRIN_SET_ALLOCATION_FIELD = 21,
};
constexpr ULONG ORRIN_OK = 1;
constexpr ULONG ORRIN_ABSENT = 8;
constexpr ULONG ORRIN_INIT_VERSION = 0x10002;
constexpr ULONG ORRIN_FENCE_COMPLETE = 2;

// Settings these units read, with their registry defaults.
struct CmdBufSettings {
  ULONG ulIFH;
  ULONG ulOrrin;
  ULONG ulOrrinTrackMem;
  ULONG ulGemelEnableOrrinCF;
  ULONG ulUseQSWait;
  ULONG ulQSWaitTimeStamp;
  ULONG ulDozeplan;
  ULONG ulSleepInUS;
  ULONG ulUseDrmDmaVVBlt;
  ULONG ulUseDrmDmaVSBlt;
  ULONG ulOptimizeVSBlt;
};

// The kernel-services and command-manager state of a device.
struct KernelServicesState {
  KsInfoRecord Info;
  ULONG hKsContext;
  KsProperty Property;
  KsBufferRequest64 Req64;
  KsBufferRequest104 Req104;
  HANDLE hKmmA;
  HANDLE hKmmB;
  ULONG hKmmContext;
  ULONG bKmmInUse;
  ULONG aulKmmCaps[5];
  ULONG bEmuActive;
  ULONG ulSubmitFailures;   // submissions the services refused
  ULONG ulDroppedBuffers;   // buffers written into the scratch area and dropped
  ULONG ulAcquireGiveUps;   // storage requests still answered "retry" after the bound
  ULONG ulRelocOverflows;   // relocation entries refused for want of room
  ULONG ulFenceUnanswered;  // fence queries the services did not answer
  ULONG ulFenceGiveUps;     // waits ended because the services stopped answering
  ULONG bLastSubmitLost;    // the last submission was refused or dropped
  CmdBufSettings Settings;
};

// ---- command buffers ----

struct CmdBufDesc {
  ULONG* pulStorage;
  ULONG ulSizeDwords;
  ULONG aulExtra[2];
  ULONG hBuffer;
  CmdBufReloc* pRelocBase;
};
static_assert(sizeof(CmdBufDesc) == 24);

struct CmdBuf {
  ULONG* pulCur;
  ULONG ulLeft;
  DeviceRecord* pDev;
  ULONG ulFence;
  ULONG ulGpuMask;
  ULONGLONG aullLastStamp[2];
  ULONG* pulScratch;
  ULONG bStateNotEmitted;
  CmdBufReloc* pRelocCur;
  ULONG ulRelocCount;
  ULONG bPresentMark;
  ULONG ulRelocMode;
  ULONG ulWhich;
  CmdBufDesc* pDesc;
  CmdBufDesc Desc;
};
static_assert(offsetof(CmdBuf, aullLastStamp) == 20 && offsetof(CmdBuf, Desc) == 68);
static_assert(sizeof(CmdBuf) == 92);

struct CmdBufGroup {
  CmdBuf* pCmdBufCur;
  CmdBuf* pCmdBufSecond;
  CmdBuf Cur;
  CmdBuf Second;
  ULONG bSecondCmdBuf;
  ULONGLONG ullSecondStamp;
  ULONG ulSubmitCount;
};

// ---- fences ----
struct FenceEntry {
  ULONG ulGeneration;
  ULONG bRetired;
  ULONGLONG aullStamp[2];
  ULONG ulGpuMask;
  ULONG ulReserved;
};
static_assert(sizeof(FenceEntry) == 32);
constexpr ULONG FENCE_SLOTS = 200;  // slot 0 unused

// ---- GPU-mask stack ----
constexpr LONG GPU_MASK_STACK_ENTRIES = 16;
struct GpuMaskStack {
  ULONG aulEntry[GPU_MASK_STACK_ENTRIES];
  LONG lDepth;  // -1 empty
  ULONG ulDropped;  // pushes made while full, not stored: their pops pop nothing
};

// ---- operations (all under the device lock) ----
// command buffers (cmdbuf.cpp)
void vCmdBufInit(DeviceRecord* device);
void vCmdBufTeardown(DeviceRecord* device);
void vCmdBufBegin(CmdBuf* cmdbuf, BOOL bEmitState);
// FALSE when the request can never fit in one buffer, or no storage could be had; nothing is then
// handed out and the buffer is left as it was begun (or idle).
BOOL vCmdBufReserveSlow(CmdBuf* cmdbuf, ULONG nDwords, ULONG nRelocs, BOOL bEmitState);
// Null when the dwords cannot be had (see vCmdBufReserve); the caller then writes nothing.
ULONG* pCmdBufReserveDwordsSlow(CmdBuf* cmdbuf, ULONG nDwords);
ULONG vCmdBufSubmit(CmdBuf* cmdbuf);
ULONG vCmdBufSubmitCurrent(CmdBuf* cmdbuf);
void vCmdBufSetGpuMaskOf(ULONG mask, CmdBuf* cmdbuf);
ULONG* pCmdBufAddReloc(ULONG flags, ULONG slot, CmdBuf* cmdbuf, ULONG* pPos, ULONG handle, ULONG value, ULONG kind,
                       ULONG dwordOffset);
ULONG* pCmdBufAddRelocPair(ULONG flags, ULONG slot, CmdBuf* cmdbuf, ULONG* pPos, ULONG handle, ULONG value, ULONG kind,
                           ULONG dwordOffset, ULONG value2, ULONG kind2, ULONG dwordOffset2, ULONG bPair);
void vCmdBufAddRelocPairAtCur(ULONG flags, ULONG slot, CmdBuf* cmdbuf, ULONG handle, ULONG value, ULONG kind,
                              ULONG dwordOffset, ULONG value2, ULONG kind2, ULONG dwordOffset2, ULONG bPair);
CmdBuf* pCmdBufCurrent(DeviceRecord* device);
CmdBuf* pCmdBufSecond(DeviceRecord* device);
// The relocation limit of a buffer: one entry stays free for the list's terminator.
constexpr ULONG CMDBUF_USABLE_RELOCS = CMDBUF_MAX_RELOCS - 1;

// Writers reserve once per packet: the common case, room in a begun buffer, stays inline.
inline BOOL vCmdBufReserve(CmdBuf* cmdbuf, ULONG nDwords, ULONG nRelocs, BOOL bEmitState) {
  if (cmdbuf->pulCur && cmdbuf->ulLeft >= nDwords &&
      (cmdbuf->ulRelocMode != 1 || (nRelocs <= CMDBUF_USABLE_RELOCS &&
                                    cmdbuf->ulRelocCount + nRelocs <= CMDBUF_USABLE_RELOCS))) {
    return TRUE;
  }
  return vCmdBufReserveSlow(cmdbuf, nDwords, nRelocs, bEmitState);
}
inline ULONG* pCmdBufReserveDwords(CmdBuf* cmdbuf, ULONG nDwords) {
  if (!cmdbuf->pulCur || cmdbuf->ulLeft < nDwords) return pCmdBufReserveDwordsSlow(cmdbuf, nDwords);
  ULONG* at = cmdbuf->pulCur;
  cmdbuf->pulCur += nDwords;
  cmdbuf->ulLeft -= nDwords;
  return at;
}
// The room check of vCmdBufReserve, fields read once into locals.
inline bool bCmdBufHasRoom(const CmdBuf* cmdbuf, ULONG nDwords, ULONG nRelocs) {
  const ULONG* cur = cmdbuf->pulCur;
  ULONG left = cmdbuf->ulLeft;
  if (!cur || left < nDwords) return false;
  if (cmdbuf->ulRelocMode != 1) return true;
  return nRelocs <= CMDBUF_USABLE_RELOCS && cmdbuf->ulRelocCount + nRelocs <= CMDBUF_USABLE_RELOCS;
}
// A packet of nDwords written whole under one reservation: fill(at) writes its header and payload at
// the handed-out dwords, before the write pointer and the count move. One room check and one update
// a packet; FALSE, with nothing written, whenever vCmdBufReserve would answer FALSE.
template <class Fill>
inline BOOL bCmdBufWritePacketWith(CmdBuf* cmdbuf, ULONG nDwords, ULONG nRelocs, BOOL bEmitState, Fill&& fill) {
  if (!bCmdBufHasRoom(cmdbuf, nDwords, nRelocs)) [[unlikely]] {
    if (!vCmdBufReserveSlow(cmdbuf, nDwords, nRelocs, bEmitState)) return FALSE;
  }
  ULONG* at = cmdbuf->pulCur;
  ULONG left = cmdbuf->ulLeft;
  fill(at);
  cmdbuf->pulCur = at + nDwords;
  cmdbuf->ulLeft = left - nDwords;
  return TRUE;
}
// The same with the payload from an array: header, then nPayload dwords.
inline BOOL bCmdBufWritePacket(CmdBuf* cmdbuf, ULONG header, const ULONG* payload, ULONG nPayload, ULONG nRelocs,
                               BOOL bEmitState) {
  if (nPayload >= CMDBUF_CAPACITY_BYTES / 4) return FALSE;  // never fits; nor may the count wrap
  return bCmdBufWritePacketWith(cmdbuf, nPayload + 1, nRelocs, bEmitState, [=](ULONG* at) {
    at[0] = header;
    for (ULONG k = 0; k < nPayload; ++k) at[1 + k] = payload[k];
  });
}
constexpr ULONG CMDBUF_UNANSWERED_LIMIT = 64;  // unanswered fence queries before a wait ends
constexpr ULONG CMDBUF_RETRY_LIMIT = 4096;     // "retry" answers to a storage request before the scratch area

// fences (fence.cpp)
void vFenceRecord(ULONG mask, ULONG index, CmdBuf* cmdbuf, DeviceRecord* device, ULONGLONG stamp);
LONGLONG llFenceGpu(ULONG index, const DeviceRecord* device);
// 1 complete, 0 pending, -1 not answered (bFenceStampDone: TRUE only for complete).
LONG lFenceStampState(ULONG waitMode, ULONG mask, const ULONGLONG* stamps, DeviceRecord* device, CmdBuf* cmdbuf);
BOOL bFenceStampDone(ULONG waitMode, ULONG mask, const ULONGLONG* stamps, DeviceRecord* device, CmdBuf* cmdbuf);
ULONG ulFenceWait(ULONG index, DeviceRecord* device, BOOL bWait, ULONG flags);
ULONG ulFenceAdvance(DeviceRecord* device);
// TRUE for a fence whose buffer the services refused: it retired without being executed.
BOOL bFenceLost(ULONG index, const DeviceRecord* device);
void vBusyBackoff(DeviceRecord* device);

// kernel services and the command manager (kernel_services.cpp)
BOOL bKernelServicesQuery(DeviceRecord* device);
BOOL bKmmOpen(DeviceRecord* device);
ULONG bKmmCreateContext(DeviceRecord* device);
void vKmmDestroyContext(DeviceRecord* device);
void vCmdBufRecordInit(CmdBuf* cmdbuf, DeviceRecord* device);
void vCmdBufRecordDestroy(CmdBuf* cmdbuf, DeviceRecord* device);
void vCmdBufAcquireDirect(CmdBuf* cmdbuf);
void vCmdBufAcquireKmm(CmdBuf* cmdbuf);
ULONGLONG ullCmdBufSubmitDirect(CmdBuf* cmdbuf);
ULONGLONG ullCmdBufSubmitKmm(CmdBuf* cmdbuf);
void vCmdBufReleaseDirect(CmdBuf* cmdbuf);
void vCmdBufReleaseKmm(CmdBuf* cmdbuf);
// Fence queries: 1 complete, 0 pending, -1 not answered.
LONG lKmmFenceDone(ULONGLONG stamp, DeviceRecord* device, CmdBuf* cmdbuf, ULONG waitMode);
LONG lKsFenceDone(DeviceRecord* device, ULONGLONG stamp, ULONG waitMode);
void vKsStartGpu(DeviceRecord* device);
// One command-manager entry with the device's handles; ORRIN_ABSENT when the entry is not offered.
ULONG ulKmmEntry(DeviceRecord* device, ULONG entry, PVOID request, PVOID reply);
ULONG vKmmFreeAllocation(DeviceRecord* device, ULONG handle, ULONGLONG value);
ULONG ulKmmUnlock(DeviceRecord* device, ULONG handle, ULONG lockWord);
ULONG ulKmmMakeResident(DeviceRecord* device, ULONG handle, PVOID reply);
ULONG vKmmSetAllocationField(DeviceRecord* device, ULONG handle, ULONG value);
ULONG ulKmmQueryHeap(DeviceRecord* device, PVOID request, PVOID reply);
ULONG ulKmmLookupMapping(DeviceRecord* device);
BOOL bKmmHasFeature(DeviceRecord* device);
void vCmdBufReadSettings(DeviceRecord* device);

// GPU-mask stack (mgpu.cpp)
ULONG ulMgpuMask(DeviceRecord* device, ULONG kind);
BOOL bMgpuMaskIsCurrent(DeviceRecord* device, ULONG kind);
BOOL bMgpuMaskSharesCurrent(DeviceRecord* device, ULONG kind);
ULONG ulLowestSetBit(ULONG mask);
void vMgpuBuildFrameMasks(DeviceRecord* device, ULONG slotLimit);
void vMgpuStackReset(DeviceRecord* device, ULONG baseMask);

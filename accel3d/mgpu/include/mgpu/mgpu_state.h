// The device record's multi-GPU mode state and the adapter topology it is chosen from. The device
// record embeds both; the mode state is cleared as one block at every reset, the topology is kept.
#pragma once
#include "core/alloc.h"
#include "win/types.h"

// What device creation learnt of the adapter: the topology reply, the chip family and the link.
struct MgpuTopology {
  ULONG ulAdapterGpuCount;  // before "GemelActiveVPUS" limits it
  ULONG ulActiveGpuCount;   // after it
  ULONG ulLinkPresent;      // the topology reports the inter-board display link
  ULONG ulLinkHeadMask;     // heads the link serves; 0 counts as head 0
  ULONG ulSuperAaCaps;      // bit 4: super-sampling can be blended in hardware
  ULONG aulGpuEntry[16];    // the per-GPU entry of the topology reply
  ULONG ulChipFamily;
  ULONG ulChipFamilyCompanion;
  ULONG aulLinkWords[2];    // the adapter's two link words
};

// Where the display driver's topology replies carry what the device keeps (its own layout).
constexpr ULONG TOPOLOGY_LINK_WORD = 6;
constexpr ULONG TOPOLOGY_LINK_HEADS_WORD = 7;
constexpr ULONG TOPOLOGY_SUPER_AA_WORD = 8;
constexpr ULONG TOPOLOGY_GPU_ENTRY_BYTE = 84;

constexpr ULONG MGPU_STATE_ACTIVE = 0x4;  // bit 2 of the state flags
constexpr ULONG MGPU_APP_FLIP_LOCK_WAR = 0x8;
constexpr ULONG MGPU_APP_SEMAPHORES = 0x10;
constexpr ULONG MGPU_APP_DRAW_HINT = 0x20;  // set by vMgpuAppDetectHint

struct MgpuState {
  ULONG ulHwSplitMode;  // the pair handed to the hardware layer
  ULONG ulHwAfrMode;
  ULONG ulSuperAaHw;
  ULONG ulAfrSlot;
  ULONG ulAfrAppId;
  ULONG ulSwAfrSkip;
  ULONG ulAfrSkipMode;
  ULONG ulMgpuAppFlags;
  ULONG ulCompatAfr;
  ULONG ulAfrCopySkip;
  ULONG ulDeferredBufferP2P;
  ULONG ulAfrThresholdsOn;
  ULONG ulAfrUpperW, ulAfrUpperH, ulAfrLowerW, ulAfrLowerH;
  ULONG ulNonLocalStaticVb;
  ULONG ulP2PFlags;
  ULONG ulP2PBufAlign, ulP2PBufMinH, ulP2PStBufMinH;
  LONG lP2PBufMinHNeg, lP2PStBufMinHNeg;
  AllocRecord aStaging[2];
  ULONG ulCompatAfrFlags;
  ULONG ulSurfHeapFlags;
  ULONG* pulLogoColour;
  ULONG aulGroupMask[2];  // indexed below MGPU_MAX_GPUS
  ULONG ulAppSettingsMark;  // an application row of the alternate-frame tables applied
  ULONG ulHostBltUseSurf;   // the host-blit choice for vertex buffers
  ULONG ulStateFlags;       // MGPU_STATE_ACTIVE while a mode is on
  ULONG ulReason;           // the reason bits of the last choice, for the status text
  ULONG ulHwShadowOn;       // the hardware layer runs its state shadow for multi-GPU (slots 75, 76)
};

// The GPU count is capped at two (the per-GPU arrays below and the frame masks have two entries).
constexpr ULONG MGPU_MAX_GPUS = 2;

// Semaphores in GPU-visible memory and the device staging's companions (sync.cpp). Kept across mode
// resets: the memory is freed by sync command 5.
struct MgpuSyncState {
  AllocRecord SemAlloc;
  ULONGLONG ullSem0, ullSem1;    // the two frame semaphores
  ULONGLONG ullRing0, ullRing1;  // the two semaphore rings
  ULONG aulRingIndex[MGPU_MAX_GPUS];
  ULONG ulRingSize;
  ULONG ulStride;
  ULONG ulFailedTransfers;  // transfers stopped for want of memory (E_OUTOFMEMORY inside)
  ULONG ulOverlayFlipped;   // the primary was flipped again for a first overlay
  // The alternate-frame markers: one 32-bit word per GPU from ullMarkerBase in hMarkerAlloc, for the
  // GPUs of ulMarkerGpuMask, and the state block conditional transfers hand the blit library.
  ULONG ulMarkerGpuMask;
  ULONGLONG ullMarkerBase;
  ULONG hMarkerAlloc;
  PVOID pCondTransferState;
};
static_assert(sizeof(MgpuSyncState::aulRingIndex) / sizeof(ULONG) == MGPU_MAX_GPUS);

// Alternate-frame rendering's chain, slot ring, lock plans and software frame skip (afr.cpp).
struct AfrChainEntry {
  SurfRecord* pSurface;
  ULONG ulValue;  // what the front end keeps for the surface
};
struct AfrSlotEntry {
  ULONG ulSlot;       // -1 while unfilled
  ULONG ulFrameSlot;  // -1 while unfilled
  ULONG ulTarget;     // chain index the slot renders into
  ULONG ulNext;       // chain index that follows
};
constexpr ULONG AFR_UNFILLED = 0xFFFFFFFF;
constexpr ULONG AFR_LOCK_PLAN_WORDS = 11;
struct AfrState {
  AfrChainEntry* aChain;
  ULONG ulChainLen;
  AfrSlotEntry* aSlotRing;
  ULONG ulSlotCount;
  ULONG ulRingMapped;
  ULONG (*aLockPlanA)[AFR_LOCK_PLAN_WORDS];
  ULONG (*aLockPlanB)[AFR_LOCK_PLAN_WORDS];
  ULONG ulRepointed;  // the chain's stored values are re-pointed (lAfrCheckChain)
  // software frame skip
  ULONG ulSkip;
  ULONG ulSkipInterval;
  ULONG ulSkipCounter;
  ULONG ulSkipGpuBits;
  ULONGLONG ullSkipLast;
  ULONGLONG ullSkipFrequency;
  // the multi-GPU logo (rules.cpp)
  SurfRecord* pSurfLogo;
};

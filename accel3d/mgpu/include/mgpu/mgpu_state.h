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
  ULONG aulGroupMask[2];
  ULONG ulAppSettingsMark;  // an application row of the alternate-frame tables applied
  ULONG ulHostBltUseSurf;   // the host-blit choice for vertex buffers
  ULONG ulStateFlags;       // MGPU_STATE_ACTIVE while a mode is on
  ULONG ulReason;           // the reason bits of the last choice, for the status text
};

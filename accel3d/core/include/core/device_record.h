// accel3d's per-device record: one zero-filled allocation of a fixed size, read by fixed fields.
// Groups appear in record order; room that later work fills is kept as named gaps in its group.
#pragma once
#include <cstddef>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/private_surface.h"
#include "d3d/d3d_device.h"
#include "ddi/ddraw.h"
#include "hwl/dispatch.h"
#include "hwl/perf_counters.h"
#include "mgpu/app.h"
#include "mgpu/mgpu_state.h"
#include "mgpu/stats.h"
#include "win/types.h"

struct SurfRecord;
struct HwlSettings;

constexpr ULONG DEVICE_RECORD_BYTES = 92'704;
constexpr ULONG FENCE_TABLE_ENTRIES = 200;
constexpr ULONG STATS_AREA_BYTES = 816;

// The statistics capture's state, with the slots it may swap as the table fill left them.
struct StatsArea {
  ULONG aulCaptureState[133];
  ULONG aulSavedSlots4to26[23];
  ULONG aulSavedSlots27to74[48];
};
static_assert(sizeof(StatsArea) == STATS_AREA_BYTES);

// Chip-information blocks as the display driver's escapes return them.
struct ChipInfoBlocks {
  ULONG aulChipInfo[16];
  ULONG aulAdapter[24];
  ULONG aulChipInfoExt[48];
  ULONG aulCaps[22];
  ULONG aulHead[2][32];
};
static_assert(sizeof(ChipInfoBlocks) == 64 + 96 + 192 + 88 + 256);
// Where the display driver reports the display's rotation (its own records, its own choice).
constexpr ULONG CHIPINFO_ROTATION_WORD = 12;
constexpr ULONG CHIPINFO_EXT_ROTATION_WORD = 30;

// What the HAL information keeps beyond the FourCC list and the surface-caps words.
struct HalState {
  PVOID pHalInfo;            // the HAL information handed to device creation
  ULONG aulNonLocalCaps[13]; // the 52-byte non-local memory caps record
  ULONG bFpSaveArea;         // the floating-point save area exists
};
// The device's surface-record state.
struct SurfState {
  ULONG ulSurfaceCount;      // counted surfaces
  ULONG bWantHwRecords;      // records are taken with hardware sub-records
  ULONG_PTR ulpLocalMemBase; // subtracted from driver addresses of local surfaces
  ULONG ulSliceLayoutApart;  // layouts carry slice count and pitch apart from the rows
};
// Register access outside the command stream, and the layers' relocation word.
struct RegisterAccess {
  volatile ULONG* pulWindow;  // the mapped register window, or null
  ULONG ulWindowWords;
  ULONG ulHighPartRelocs;     // the family's high-part relocation word, set by the layer
  // Set when the GPU is reached through the kernel's alternative access path: the layers then neither
  // flip nor read display registers. Not the escape-only settings word, which is 1 on every device.
  ULONG ulNoRegisterAccess;
};

struct DeviceRecord;
// What the blit library's client services keep: the two command-buffer records handed to its
// context (buffer index 0 the current buffer, 1 the second) and the request scratch's in-use word.
struct BltClientCmdBuf {
  DeviceRecord* pDevice;
  ULONG ulIndex;
  CmdBuf* pCmdBuf;  // resolved at first use
};
struct LibClientState {
  BltClientCmdBuf aCmdBuf[2];
  ULONG bScratchInUse;
};

// Where the desktop primary lies: its rows, driver address, both GPU addresses (low, high) and the
// command manager's handle (0 on the memory-manager path).
struct PrimaryDesc {
  ULONG ulRows;
  ULONG ulDriverAddr;
  ULONG aulGpuAddr[2];
  ULONG aulGpuAddr2[2];
  ULONG hKmm;
};
static_assert(sizeof(PrimaryDesc) == 28);

// The per-GPU register writes the display driver's flip-configuration answer gives: two sets (chosen by
// the frame number) of one list per GPU, each list a count and up to four two-dword packets.
constexpr ULONG FLIP_GPU_LISTS = 4;
constexpr ULONG FLIP_GPU_LIST_PACKETS = 4;
struct FlipGpuList {
  ULONG ulCount;
  ULONG aulPacket[FLIP_GPU_LIST_PACKETS][2];
};
struct FlipGpuLists {
  ULONG bUnusable;  // the answer was marked unusable
  FlipGpuList aSet[2][FLIP_GPU_LISTS];
};

// Blits, flips and the system-memory transfers: presentation marks, the flip queue and its pending
// flip (ulFlipPending and pSurfFlipAway stay with the surfaces group), and the staging memory.
constexpr ULONG FLIP_QUEUE_ENTRIES = 10;  // "FlipQueueSize" is at most 10
struct PresentState {
  SurfRecord* pSurfLastPresented;
  SurfRecord* pSurfPrevPresented;
  ULONG ulPresentedTwice;
  ULONG ulFlipQueueRead;   // the entry whose fence the next flip waits for
  ULONG ulFlipQueueWrite;  // the entry that receives the pending flip's fence
  ULONG aulFlipFence[FLIP_QUEUE_ENTRIES];
  ULONG ulFlipQueueLenImmediate;
  ULONG ulFlipQueueLenVsync;
  ULONG ulDisplayExtFormat;  // 1 while the display shows the extended-format primary
  ULONG aulFlipCount[2];     // flips without and with vertical sync
  ULONG ulAdapterPowerWord;  // bit 0x20: the adapter runs on reduced power
  AllocRecord StagingAlloc;  // the staged upload's 256 KB
  ULONG ulStagingFence;
  FlipGpuLists FlipGpu;      // from the flip-configuration answer; empty until the device core reads it
};

// What the video image's state service keeps.
struct VideoImageState {
  ULONG ulStateWord;     // bit 1: told to the display driver as state 16
  ULONG ulSecondWord;    // bit 0
  ULONG ulPlaybackMark;  // 1 while video plays with "MMRRAllowed": surface scaling is honoured
  FLOAT fToldScaleX;     // the factors last told to the image at a flip (0 when none)
  FLOAT fToldScaleY;
};

struct DeviceRecord {
  // identity
  HANDLE hDev2D;  // for escapes
  ULONG ulForceReadRegByEscape;
  // display format
  DDPIXELFORMAT ddpfDisplay;
  ULONG ulFourCcCount;
  ULONG* pulFourCc;
  ULONG aulExtSurfCaps[4];
  ULONGLONG ullTotalLocalMem;
  ULONGLONG ullTotalNonLocalMem;
  ULONG aulDisplayFormat[4];
  ULONG aulDisplayWords[2];
  PVOID pDisplayGroupBuffer;
  // primary and internal surfaces
  SurfRecord* pSurfCurrentPrimary;
  SurfRecord* pSurfFlipPrimary;
  SurfRecord* pSurfPlainPrimary;
  ULONG ulFlipModeOn;
  ULONG ulDesktopFormatWord;
  ULONG ulPrimaryTileParams;
  SurfRecord* pSurfStatusText;
  ULONG ulGdiAccessMark;
  SurfRecord* pSurfDesktopPrimary;  // describes the desktop primary when surfaces cannot address it
  ULONG ulFlipChainCount;           // back buffers of the primary's size that hold memory
  ULONG ulTextureCount;             // textures that hold memory
  ULONG ulAdditionalPrimaryOn;
  ULONG ulPrimarySamples;
  PrimaryDesc Primary;              // where the desktop primary lies, as last read
  ULONG ulFlipPending;              // 1 from a flip until the busy test finds it done
  SurfRecord* pSurfFlipAway;        // the surface that flip left
  BYTE abSurfacesGap[64 - 20 - sizeof(PrimaryDesc) - 8];
  // object pools
  PVOID pSurfPool;
  PVOID pSurfHwPool;
  // hardware dispatch, with the statistics area behind it
  HwlDispatchTable Hwl;
  StatsArea Stats;
  // Direct3D front end (its own group, laid out in d3d/d3d_device.h)
  D3dDeviceData D3d;
  // fences
  ULONG ulFenceCounter;
  FenceEntry aFences[FENCE_TABLE_ENTRIES];
  // chip family
  ULONG ulChipFamily;
  ULONG ulChipFamilyCompanion;
  ULONG ulFamilyCode;
  ULONG ulChipRevision;
  ULONGLONG ullHeapBase[2];  // first (local) and second (non-local) heap
  ULONGLONG ullLocalMemSize;
  ULONG aulAdapterWords[2];
  // EmuChipFamily override and CPU information
  ULONG bEmuChipFamilySet;
  ULONG ulEmuChipFamily;
  ULONG ulCpuKind;  // 0 = not identified
  ULONG ulCpuFeatures;
  ULONG ulCpuClockMhz;
  ULONG aulProcessorCounts[3];  // first, second, their minimum
  BYTE abCpuGap[36];
  // kernel services
  HANDLE hDev2DServices;  // second copy, for kernel services and video objects
  KernelServicesTable KernelServices;
  BYTE abMemMgrConn[2][32];
  ULONG ulTiledLayoutMode;
  OrrinEntryPoints OrrinEntries;
  ULONG ulOrrinContext;
  ULONG aulOrrinCaps[2];  // the command manager's capability words
  KernelServicesState Ks;
  BYTE abKernelServicesGap[512 - sizeof(KernelServicesState)];
  // multi-GPU
  ULONG ulMgpuMode;  // the two mode words
  ULONG ulAfrMode;
  ULONG ulGpuCount;
  ULONG ulLinkUsable;
  GpuMaskStack MaskStack;
  ULONG aulFrameMask[2];
  ULONG ulGpusPerFrame;
  ULONG ulFrameSlots;
  ULONG ulFrameIndex;  // advanced at every flip
  MgpuState Mgpu;       // cleared with the words above at every reset
  MgpuTopology Topology;
  AppDetectState AppDetect;  // application detection (subsystem 2 too)
  MgpuSyncState MgpuSync;    // semaphores (kept across mode resets)
  AfrState Afr;              // alternate-frame chain and slot ring
  StatsState Capture;        // the statistics capture (the saved slots are in Stats)
  PrivChannelState Channel;  // the stereo words of the private command channel
  PerfDeviceWords Perf;      // the hardware counters: records, layer state, results
  BYTE abMgpuGap[8192 - 4 - 20 - sizeof(MgpuState) - sizeof(MgpuTopology) - sizeof(AppDetectState) -
                 sizeof(MgpuSyncState) - sizeof(AfrState) - sizeof(StatsState) -
                 sizeof(PrivChannelState) - sizeof(PerfDeviceWords)];
  // command buffers
  CmdBufGroup CmdBufs;
  ULONG ulReemitRequest;  // bit 1: the next state check writes the whole state again
  BYTE abCmdBufsGap[2048 - sizeof(CmdBufGroup) - 4];
  // settings
  HwlSettings* pSettings;
  PVOID pHwlPrivate;
  PVOID pScratchRequest;  // the blit requests' buffer, made with the blit library
  ULONG ulDmaAvailable;   // 1 while the second command buffer serves DMA copies
  // display events
  ULONG ulDisplayEventMark;
  BYTE abDisplayEvent160a[160];
  BYTE abDisplayEvent160b[160];
  BYTE abDisplayEvent64[64];
  BYTE abDisplayEvent32[32];
  BYTE abDisplayEvent532[532];
  // what the escapes keep
  ULONG aulHeadInfo[2][24];  // per-head information, re-read on display events
  ULONG aulHeadAddress[2];   // the heads' address words from their head blocks
  ULONG ulBlitNoticeSent;
  ULONG ulGameGammaSaved;
  LONG lLinkWord;  // -1: no usable link between the adapter's GPUs
  ULONG ulLinkMask;
  ULONG ulSavedGpuCount;
  ULONG aulPanRects[16];  // four rectangles: left, top, right, bottom
  ULONG ulDisplayFormatWord;
  // video image
  HANDLE hVideoImage;
  ULONG_PTR ulVideoContext;
  HANDLE hDev2DLive;  // valid while the device lives
  PVOID pVideoObjA;
  PVOID pVideoObjB;
  PVOID pVideoObjC;
  // floating-point save area
  ULONG cjFpSave;
  AllocRecord FpSaveAlloc;
  // chip information
  ChipInfoBlocks ChipInfo;
  // registry
  BYTE abRegKeyPath[256];
  WCHAR awcRegReply[256];
  // buffer pools
  PVOID pPool80;  // allocation records
  PVOID pPool4;
  PVOID pPool112;
  // profile
  PVOID pAppProfile;
  // command-buffer scratch area (the fence table above grew to 32-byte entries; taken from here)
  ULONG aScratchCmd[CMDBUF_SCRATCH_DWORDS];
  // video-memory allocations, HAL information, surface records and register access (taken from the tail)
  AllocState Alloc;
  HalState Hal;
  SurfState Surf;
  RegisterAccess Regs;
  LibClientState LibClient;
  PresentState Present;
  VideoImageState Video;
  PrivSurfState Priv;  // private surface commands
  // The tail also takes back the 8 bytes of a memory-size word that was dropped above.
  BYTE abReservedTail[71'700 - CMDBUF_SCRATCH_DWORDS * 4 - FENCE_TABLE_ENTRIES * 16 - sizeof(AllocState) -
                      sizeof(HalState) - sizeof(SurfState) - sizeof(RegisterAccess) - sizeof(LibClientState) -
                      sizeof(PresentState) - sizeof(VideoImageState) - sizeof(PrivSurfState)];
};
static_assert(sizeof(DeviceRecord) == DEVICE_RECORD_BYTES);
static_assert(offsetof(DeviceRecord, hDev2D) == 0);

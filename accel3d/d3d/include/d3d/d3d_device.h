// The Direct3D front end's group of the device record: its contexts and the HAL data built when the
// device is made. The group has a fixed size inside the device record; later work fills the gap.
#pragma once
#include <cstddef>

#include "ddi/d3dhal.h"
#include "win/types.h"

struct D3dContext;

constexpr ULONG D3D_DEVICE_GROUP_BYTES = 2056;
constexpr ULONG D3D_LIST_C_SLOTS = 6;
constexpr ULONG D3D_MSAA_LIST_SLOTS = 8;
constexpr ULONG D3D_CAPS_TAIL_WORDS = 6;

// The six words copied from the caps query record after the layer filled it.
struct D3dCapsTail {
  ULONG ulMarker;
  ULONG ulFormatEntryCount;  // GetDriverState codes 2 and 3
  ULONG ulDepth24Format;
  PVOID pFormatBase;  // the layer's format list: base, stride, count
  ULONG ulFormatStride;
  ULONG ulFormatCount;
};
static_assert(sizeof(D3dCapsTail) == D3D_CAPS_TAIL_WORDS * 4);

// The per-context statistics record (692 bytes): groups of a count, a 64-bit total and a maximum,
// added into the device's totals of the same form when the context flushes them.
constexpr ULONG D3D_STATS_GROUPS = 43;
// D3dDeviceData::aulStatsChangeMark
enum D3dStatsMark : ULONG { STATS_MARK_VS, STATS_MARK_VS_CONSTANTS, STATS_MARK_PS, STATS_MARK_PS_CONSTANTS, D3D_STATS_MARKS };
struct D3dStatsGroup {
  ULONG ulCount;
  ULONGLONG ullTotal;
  ULONG ulMax;
};
struct D3dCtxStats {
  D3dStatsGroup aGroup[D3D_STATS_GROUPS];
  const void* pSavedDrawTable;  // the context's own draw table while the timing table stands in
};
static_assert(sizeof(D3dStatsGroup) == 16 && offsetof(D3dStatsGroup, ullTotal) == 4);
static_assert(sizeof(D3dCtxStats) == 692);

struct D3dDeviceData {
  // contexts
  D3dContext* pCurrentContext;  // the context whose state the command buffer reflects
  D3dContext* pContextList;
  ULONG ulContextCount;
  ULONG ulRegisteredContexts;
  ULONG ulWorkerCounter;
  ULONG ulCallbacksSinceFrame;
  PFN_D3D_PARSE_UNKNOWN pfnParseUnknown;  // the runtime's
  // driver-state words: code 4's value (kept here, not in the record's first word, which holds the
  // escape handle) and the adapter-group word of code 19
  ULONG ulDriverStateSize;
  ULONG ulAdapterGroupWord;
  // HAL data, in build order
  D3dCaps9 Caps;
  ULONG ulListBCount;
  D3dDisplayMode* pListB;  // the layer's table
  ULONG ulListCCount;
  ULONG aulListC[D3D_LIST_C_SLOTS];
  D3dCapsTail CapsTail;
  D3dExtendedCaps ExtCaps;
  D3dGlobalDriverData GlobalData;
  ULONG ulZFormatCount;
  DDPIXELFORMAT* pZFormats;
  ULONG ulTexFormatCount;
  D3dSurfaceDesc* pTexFormats;
  ULONG ulMsaaCount;
  ULONG aulMsaaSamples[D3D_MSAA_LIST_SLOTS];
  D3dHalCallbacks Callbacks;
  BYTE abCapsDx8[D3D_CAPS8_BYTES];  // the version-8 caps (GetDriverState code 1)
  PVOID pExtraHalBuffer;
  // buffer records: bytes in non-local and local memory (kept while the multi-GPU memory mode word
  // is 0), ring growth, and the statistics totals of the contexts
  ULONGLONG ullBufNonLocalBytes;
  ULONGLONG ullBufLocalBytes;
  ULONG ulRingGrowthBytes;
  ULONG ulResolveCount;
  ULONG ulPsCreated;
  ULONG ulPsDeleted;
  ULONG ulPsLargestTokens;
  ULONG ulBufferUploadBytes;
  ULONGLONG ullTextureUploadBytes;
  // set when discards rename through the memory manager (a discard lock with the use fence's stamp)
  // rather than by exchanging the record's memory
  ULONG bRenameByMemMgr;
  D3dCtxStats StatsTotals;
  // The draw's multi-GPU mask check: its switch (a settings word no key sets; the settings record's
  // common part has no free word, so it is kept here, off by default) and the mask of the last draw.
  ULONG ulMgpuDrawMaskCheck;
  ULONG ulMgpuLastDrawMask;
  // Set while the layer shadows state: a target change then also dirties the second word's 0x100.
  ULONG ulStateShadowing;
  // Set and cleared by the surface code: while set the software vertex engine's lag limit follows the
  // submissions per frame.
  ULONG ulAdaptiveLag;
  // Upload-time compression: the encode scratch buffer (maximum texture width x height bytes, made on
  // first need) and the count of textures compressed, which only grows.
  BYTE* pbCompressScratch;
  ULONG ulCompressScratchBytes;
  ULONG ulCompressedTextures;
  // Register buffers placed in video memory, by kind, against "MaxAgpPVS" and "MaxLocalPVS".
  ULONG ulPvsNonLocalBytes;
  ULONG ulPvsLocalBytes;
  // The capture's per-frame change marks, set to 1 by the set operations inside its window; the
  // capture reads and clears them.
  ULONG aulStatsChangeMark[D3D_STATS_MARKS];
  BYTE abGap[D3D_DEVICE_GROUP_BYTES - 1116 - 48 - 4 - sizeof(D3dCtxStats) - 16 - 12 - 8 - 4 * D3D_STATS_MARKS];
};
static_assert(sizeof(D3dDeviceData) == D3D_DEVICE_GROUP_BYTES);
static_assert(offsetof(D3dDeviceData, pCurrentContext) == 0 && offsetof(D3dDeviceData, pContextList) == 4);

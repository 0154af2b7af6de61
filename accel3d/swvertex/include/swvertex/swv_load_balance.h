// Load balancing: how far the GPU lags behind the CPU, the per-frame lag adaptation, the test that lets a
// draw use copy mode, and the per-buffer culling statistic that stops copy mode for buffers whose
// triangles are rarely culled.
#pragma once
#include "win/types.h"

struct BufRecord;
struct D3dContext;
struct D3dStreamRecord;
struct DeviceRecord;
struct SwvPipeline;

constexpr DWORD SWV_FENCE_SLOTS = 199;   // fence slots 1-199 of the device's table
constexpr DWORD SWV_STATS_SAMPLES = 7;
constexpr DWORD SWV_STATS_RECORDS = 32;  // buffers whose statistic the pipeline keeps at once

// Load-balancing bits ("SoftVAPLbBits").
constexpr DWORD SWV_LB_ALWAYS_BEHIND = 0x1, SWV_LB_SPECIAL = 0x2, SWV_LB_APP_ONLY = 0x4, SWV_LB_BUFFER_STATS = 0x20,
                SWV_LB_NO_CULL_OK = 0x40, SWV_LB_FETCH_PER_STREAM = 0x400, SWV_LB_ADAPT = 0x800,
                SWV_LB_SPECIAL_ONLY = 0x1000;

// A buffer's culling statistic: the share of triangles kept by recent copy-mode draws.
struct SwvBufferStats {
  FLOAT fAverage;
  FLOAT fSum;
  FLOAT afSample[SWV_STATS_SAMPLES];
  DWORD ulIndex;
  const BufRecord* pBuffer;  // the owner; the pipeline's table is keyed by it
};

// The queue accounting of the lag estimate.
struct SwvQueueAccount {
  DWORD bNewFrame;
  DWORD ulMark;
  DWORD ulTotal;
  DWORD ulManagerCount;
};

// The fence index `ulLag` submissions before `ulFence` (generation << 16 | slot 1-199).
DWORD ulSwvFenceBehind(DWORD ulFence, DWORD ulLag);

BOOL bSwvGpuBehind(D3dContext* pContext);
DWORD ulSwvQueuedBuffers(D3dContext* pContext);
BOOL bSwvQueueBehind(D3dContext* pContext);
void vSwvFrameStats(D3dContext* pContext);
BOOL bSwvSpecialStateTest(D3dContext* pContext);
BOOL bSwvCopyModeAccept(D3dContext* pContext, DWORD ulCode, DWORD ulPrimitives);
void vSwvRestoreDirtyBits(SwvPipeline* pPipeline, D3dContext* pContext);
SwvBufferStats* pSwvBufferStats(SwvPipeline* pPipeline, const BufRecord* pBuffer);
void vSwvStatsAddSample(SwvBufferStats* pStats, FLOAT fSample);
// The statistic of a buffer that is being destroyed starts over for whatever record takes its address.
void vSwvDropBufferStats(SwvPipeline* pPipeline, const BufRecord* pBuffer);
void vSwvFreeBufferStats(SwvPipeline* pPipeline);
void vSwvRetireDrawBuffers(DWORD ulStreams, const D3dStreamRecord* pStreams, DeviceRecord* pDevice);

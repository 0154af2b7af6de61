// Statistics capture: the window of frames a diagnostics tool asks for, the per-frame bookkeeping,
// the counting hooks and the timing wrappers put in place of dispatch slots and draw tables.
#pragma once
#include "win/types.h"

struct DeviceRecord;
struct D3dContext;
struct SurfRecord;
struct BufRecord;

constexpr ULONG STATS_MAX_SAMPLES = 4096;
constexpr ULONG STATS_SHORT_SAMPLES = 10;
constexpr ULONG STATS_HISTORIES = 16;
constexpr ULONG STATS_DEVICE_TIMINGS = 9;  // slots 11, 13, 14, 15, 16, 17, 20, (spare), 25
constexpr ULONG STATS_CTX_SLOTS = 5;       // slots 39, 44, 45, 46, 47
constexpr ULONG STATS_DRAW_ENTRIES = 13;   // entries of the timing draw table
constexpr ULONG STATS_RUNNING_AVERAGES = 6;
constexpr float STATS_MIN_RATE_START = 1e9f;

// A context's statistics record keeps its slot timings in groups 0-4 and its draw entries after them.
constexpr ULONG STATS_CTX_GROUP_SLOTS = 0;
constexpr ULONG STATS_CTX_GROUP_DRAW = STATS_CTX_GROUP_SLOTS + STATS_CTX_SLOTS;

struct StatsTiming {
  ULONG ulCalls;
  ULONG ulReserved0;
  ULONGLONG ullStart;
  ULONGLONG ullEnd;
  ULONGLONG ullTotal;
  ULONG ulLongest;
  ULONG ulReserved1;
};
static_assert(sizeof(StatsTiming) == 40);

// One set for vertex buffers, one for index buffers.
struct StatsBufferSet {
  ULONG ulLocalBytes;
  ULONG ulNonLocalBytes;
  ULONG ulMarkedBytes;  // buffers the front end marks 0x40
  ULONG ulLargestBytes;  // local + non-local, with its frame
  ULONG ulLargestBytesFrame;
  ULONG ulMostAlive;
  ULONG ulAlive;
  ULONG ulCreated;
  ULONG ulDestroyed;
  ULONG ulLargest;
  ULONG ulSmallest;
};
constexpr ULONG STATS_VERTEX_BUFFERS = 0;
constexpr ULONG STATS_INDEX_BUFFERS = 1;

// Draw counters kept by the front end per frame, in the order of the histories.
enum StatsDrawCounter : ULONG {
  STATS_PRIMS_PER_RS,
  STATS_PRIMS_PER_TS,
  STATS_PRIMS_PER_VS,
  STATS_PRIMS_PER_PS,
  STATS_PRIMS_PER_VSC,
  STATS_PRIMS_PER_PSC,
  STATS_STALLS_FLIP,
  STATS_STALLS_VB,
  STATS_DRAW_COUNTERS
};

// A running average the front end marks dirty; the state-emission wrapper refreshes it.
struct StatsRunningAverage {
  ULONG bDirty;
  ULONG ulCount;
  double dAverage;
};

// The hardware counters of a capture: the layer's table (slot 93), the programs made, the samples
// taken, each history's length, and the results ring the GPUs write (10 slots per GPU).
constexpr ULONG PERF_RESULT_SLOTS = 10;
constexpr ULONG PERF_RESULT_MARKER = 0xFEDCBA98;
struct PerfBlockTable;
struct PerfCaptureState {
  const PerfBlockTable* pTable;
  ULONG ulPrograms;
  ULONG ulSamples;
  ULONG ulSampleLength;  // samples each history holds
  ULONG bResultsMode;    // the GPUs write into the results ring; else the counters are read directly
  PVOID pResultsAlloc;   // its allocation record
  ULONG ulWritePos;
  ULONG ulReadPos;
};

struct StatsState {
  // window
  ULONG bOn;
  ULONG ulStartFrame;
  ULONG ulEndFrame;
  ULONG ulStep;
  ULONG bContinuous;
  ULONG bShort;
  ULONG bHistories;
  ULONG bCarriedOver;
  // frame
  ULONG ulFrame;
  ULONGLONG ullFrameBegin;
  ULONGLONG ullFrameEnd;
  ULONGLONG ullTotalTicks;
  double dAverageRate;
  float fMinRate;
  ULONG ulMinRateFrame;
  float fMaxRate;
  ULONG ulMaxRateFrame;
  ULONG ulSampleIndex;
  // timing
  StatsTiming aTiming[STATS_DEVICE_TIMINGS];
  ULONGLONG ullPrimitives;  // summed by the draw-table wrapper
  ULONG ulDrawCalls;
  StatsRunningAverage aAverages[STATS_RUNNING_AVERAGES];
  // textures
  ULONG ulTexCreatedFrame;
  ULONG ulTexDestroyedFrame;
  ULONG ulTexUploadedFrame;
  ULONG ulTexCreatedTotal;
  ULONG ulTexDestroyedTotal;
  ULONG ulTexLocalBytes;
  ULONG ulTexNonLocalBytes;
  ULONG ulMostCreated;
  ULONG ulMostCreatedFrame;
  ULONG ulMostDestroyed;
  ULONG ulMostDestroyedFrame;
  ULONG ulLargestTexBytes;
  ULONG ulLargestTexBytesFrame;
  ULONG ulFrontEndFrameCount;
  ULONG ulFrontEndFrameMax;
  ULONG ulFrontEndFrameMaxFrame;
  ULONG ulBufferUploadsFrame;
  // buffers and totals
  StatsBufferSet aBuffers[2];
  ULONG ulLargestMarkedBytes;
  ULONG ulLargestLocalBytes;
  ULONG ulLargestNonLocalBytes;
  ULONG aulDraw[STATS_DRAW_COUNTERS];
  // histories
  ULONG aulAccum[STATS_HISTORIES];
  ULONG* apulHistory[STATS_HISTORIES];
  ULONG ulHistoryEntries;
  PerfCaptureState Perf;  // the hardware counters (the records are the device's Perf.pRecords)
};

// The time-stamp source every capture read goes through; tests put a virtual one in its place.
using PFN_STATS_TIME_STAMP = ULONGLONG (*)();
void vStatsSetTimeSource(PFN_STATS_TIME_STAMP source);  // null: the processor's counter

LONG lStatsStart(ULONG endFrame, DeviceRecord* device, ULONG startFrame, ULONG step, ULONG continuous,
                 ULONG shortCapture, ULONG histories);
LONG lStatsStop(DeviceRecord* device);
LONG lStatsFrameBegin(DeviceRecord* device);
LONG lStatsFrameEnd(DeviceRecord* device);
void vStatsBufferCreated(DeviceRecord* device, ULONG size, ULONG marked, ULONG index, ULONG nonLocal);
void vStatsBufferDestroyed(DeviceRecord* device, ULONG nonLocal, ULONG size, ULONG marked, ULONG index);
void vStatsMaxUpdate(DeviceRecord* device);
void vStatsHooksInstall(DeviceRecord* device);
void vStatsHooksRemove(DeviceRecord* device);
LONG lPerfHookReinstall(D3dContext* context);
// TRUE while a capture runs and the context's current frame lies in its window.
BOOL bStatsWindowOpen(D3dContext* context);
// The draw table the hooks give contexts while a capture runs.
const void* pStatsTimingDrawTable();

// Hardware performance-counter records, set up with the capture.
LONG lPerfRecordsAlloc(DeviceRecord* device);
void lPerfRecordsFree(DeviceRecord* device);
LONG lPerfSample(DeviceRecord* device);
LONG lPerfBegin(DeviceRecord* device);
// The reply's counter sections: descriptions (32 and 64) and values (128); the writers answer their
// sub-section count and set the bytes written.
ULONG ulPerfDescribeBytes(DeviceRecord* device);
ULONG ulPerfDescribeWrite(DeviceRecord* device, BYTE* out, ULONG* bytes);
ULONG ulPerfValuesBytes(DeviceRecord* device);
ULONG ulPerfValuesWrite(DeviceRecord* device, BYTE* out, ULONG* bytes);
void vPerfReplyPrepare(DeviceRecord* device);
void vPerfReplyDone(DeviceRecord* device);

// ---- the private command channel of the "ZYNC"/"TES1" surfaces ----
constexpr ULONG STEREO_MAGIC = 0x53544552;  // "RETS"
constexpr ULONG STATS_CMD_END = 4096;
constexpr ULONG STATS_REPLY_HEADER_BYTES = 24;

// Device words the stereo commands keep (the active word is the settings record's).
struct PrivChannelState {
  ULONG ulStereoMode;
  ULONG ulStereoFlags;      // bit 0, bit 1: set by commands 7 and 8
  ULONG ulStereoStateWord;  // what command 5 reports
  ULONG ulStereoRequest;    // command 10
  D3dContext* pStereoContext;  // the context command 9 marked
  ULONG ulStereoContextFlags;  // its stereo flags (4: marked)
};

// Runs the command block a tool wrote into a surface of `blockBytes`; the status of the unlock.
LONG lSurfCmdChannel(DeviceRecord* device, const void* block, ULONG blockBytes);
LONG lStatsReplySize(DeviceRecord* device, ULONG requestBits, ULONG* size);
// Writes the reply at *address (the caller has checked room for its size); *address moves past it.
LONG lStatsReplyWrite(DeviceRecord* device, ULONG requestBits, ULONG_PTR* address);
LONG lPerfCounterProgram(DeviceRecord* device, ULONG instance, ULONG counterIndex, ULONG counterId, ULONG mode,
                         const BYTE* data);

// The "TES1"/"ZYNC" surfaces' callbacks.
struct DD_CREATESURFACEDATA;
struct DD_SURFACE_GLOBAL;
LONG lTes1SurfCanCreate(DeviceRecord* device, ULONG fourcc);
LONG lTes1SurfCreate(DeviceRecord* device, DD_CREATESURFACEDATA* data);
LONG lTes1SurfLock(DeviceRecord* device, DD_SURFACE_GLOBAL* global);
LONG lTes1SurfDestroy(DeviceRecord* device, DD_SURFACE_GLOBAL* global);

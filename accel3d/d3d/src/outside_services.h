// Services of other subsystems that the front end calls and whose units are not built yet. Their
// least behaviour (outside_services.cpp) is weak: the real units, once linked, replace it.
#pragma once
#include "win/types.h"

struct DeviceRecord;
struct D3dContext;
struct SurfRecord;
struct HwlD3dCapsRequest;

// ---- device core: allocations and internal surfaces ----
void vAllocFreeProcessDeferred(DeviceRecord* device, ULONG processId);
void vProcessListAdd(DeviceRecord* device, ULONG processId);
void vProcessListRemove(DeviceRecord* device, ULONG processId);
void vAllocCacheTrim(DeviceRecord* device);
void vSurfDestroyInternal(SurfRecord* surface, DeviceRecord* device);

// ---- multi-GPU coordination ----
// The alternate-frame flip-chain table: a flip surface entered under a handle, and its removal, which
// answers in `record` the chain surface really named by the handle (the one to free).
void vAfrChainSetEntry(DeviceRecord* device, ULONG handle, SurfRecord* record);
void vAfrChainRemove(DeviceRecord* device, SurfRecord** record, ULONG handle, PVOID handleNode);
// Adjusts a buffer's placement classes for the multi-GPU mode (single GPU: unchanged); `kindFlags`
// is the request's kind word (bit 0 application buffer, bit 3 exempt internal buffer).
void vMgpuTrackResource(ULONG* placementFlags, DeviceRecord* device, ULONG kindFlags, BOOL dynamic, BOOL steady,
                        BOOL index, ULONG caps2Bit, ULONG size);

// ---- software vertex engine ----
DWORD vSwvAdjustCaps(DeviceRecord* device, HwlD3dCapsRequest* request);
ULONG dSwvContextInit(D3dContext* context);
void vSwvContextDestroy(D3dContext* context);
void vSwvContextMakeCurrent(D3dContext* context);
HRESULT dSwvCaptureDraw(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
HRESULT dSwvSetupDraw(D3dContext* context);
struct SwvPipeline;
void vSwvRestoreContextState(D3dContext* context, SwvPipeline* pipeline);
void vSwvFrameStats(D3dContext* context);
// Drop the engine's references to a context's buffers, and its copy of one buffer.
void vSwvContextFreeBuffers(D3dContext* context);
struct BufRecord;
struct SwvPipeline;
struct SwvVBCopy;
SwvVBCopy* pSwvFreeVBCopy(BufRecord* buffer, SwvPipeline* pipeline);
// After the front end wrote bytes into a buffer: the engine's copy of it takes them (written record,
// buffer, unused word, offset, length).
DWORD dSwvUpdateBufferCopy(D3dContext* context, BufRecord* written, BufRecord* buffer, DWORD unused, DWORD offset,
                           DWORD length);
// The engine's copies of declarations and vertex shaders, and the constants it keeps; 0 accepts.
struct VsDeclObject;
struct VsObject;
HRESULT dSwvCreateDeclaration(D3dContext* context, VsDeclObject* declaration);
HRESULT dSwvDeleteDeclaration(D3dContext* context, VsDeclObject* declaration);
HRESULT dSwvCreateVertexShader(D3dContext* context, VsObject* shader);
HRESULT dSwvDeleteVertexShader(D3dContext* context, VsObject* shader);
void vSwvNoteFloatConstants(D3dContext* context, ULONG first, ULONG count);
DWORD dSwvSetIntConstants(DWORD first, D3dContext* context, DWORD count, const void* values);
DWORD dSwvSetBoolConstants(DWORD first, D3dContext* context, DWORD count, const void* values);

// ---- statistics capture ----
// TRUE while the capture is on and the current frame lies in its window.
BOOL bStatsWindowOpen(D3dContext* context);
// Buffer creation and destruction counted by memory kind.
// The statistics capture's buffer counts (size, the 0x40 mark, index or vertex kind, non-local memory).
void vStatsBufferCreated(DeviceRecord* device, ULONG size, ULONG marked, ULONG index, ULONG nonLocal);
void vStatsBufferDestroyed(DeviceRecord* device, ULONG nonLocal, ULONG size, ULONG marked, ULONG index);

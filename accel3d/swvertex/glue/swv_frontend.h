// The front end's buffer services the glue reads vertex and index data through. Internal to the glue.
#pragma once
#include "win/types.h"

struct BufRecord;
struct D3dContext;
struct DeviceRecord;

PVOID pBufferGetCpuPtr(BufRecord* record, ULONG access, DeviceRecord* device);
void vBufferReleaseCpuPtr(BufRecord* record, DeviceRecord* device);
BOOL bSurfIsBusy(DeviceRecord* device, BufRecord* record);
void vSurfDiscardReset(BufRecord* record, DeviceRecord* device);
// A buffer the context owns, of the front end's record size; and its release.
BufRecord* pBufAllocVidMem(D3dContext* context, ULONG bytes);
void vCtxBufferFree(BufRecord** record);
ULONG vCmdBufSubmitCurrent(struct CmdBuf* cmdbuf);

inline void* pSwvBufferCpu(BufRecord* b, DWORD ulKind, DeviceRecord* device) { return pBufferGetCpuPtr(b, ulKind, device); }
inline void vSwvBufferRelease(BufRecord* b, DeviceRecord* device) { vBufferReleaseCpuPtr(b, device); }
inline bool bSwvBufferBusy(DeviceRecord* device, BufRecord* b) { return bSurfIsBusy(device, b) != FALSE; }
inline void vSwvBufferWaitReset(BufRecord* b, DeviceRecord* device) { vSurfDiscardReset(b, device); }

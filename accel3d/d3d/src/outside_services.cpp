// Least behaviour of services whose own units are not built yet: no deferred allocations, no
// client-process list, no application profiles (id 0), no application detection, a single GPU, no
// software vertex processing, no statistics capture.
#include "outside_services.h"

#define OUTSIDE_LEAST __attribute__((weak))

OUTSIDE_LEAST void vAllocFreeProcessDeferred(DeviceRecord*, ULONG) {}
OUTSIDE_LEAST void vProcessListAdd(DeviceRecord*, ULONG) {}
OUTSIDE_LEAST void vProcessListRemove(DeviceRecord*, ULONG) {}
OUTSIDE_LEAST void vAllocCacheTrim(DeviceRecord*) {}
OUTSIDE_LEAST void vSurfDestroyInternal(SurfRecord*, DeviceRecord*) {}

OUTSIDE_LEAST ULONG ulAppProfileGet(DeviceRecord*, D3dContext*) { return 0; }
OUTSIDE_LEAST void vAppProfileAddRef(PVOID) {}
OUTSIDE_LEAST void vAppProfileRelease(PVOID) {}
OUTSIDE_LEAST BOOL bAppAaForcingOff(DeviceRecord*, D3dContext*, ULONG) { return FALSE; }
OUTSIDE_LEAST BOOL bAppCfaaOn(DeviceRecord*, D3dContext*, ULONG) { return FALSE; }
OUTSIDE_LEAST BOOL bAppProfileCfaaCaps(PVOID, ULONG*) { return FALSE; }
OUTSIDE_LEAST void vAppDetectOnDrawBatch(D3dContext*) {}
OUTSIDE_LEAST void vAppDetectClearBatchWord(DeviceRecord*) {}
OUTSIDE_LEAST void vAppDetectContextStart(DeviceRecord*) {}
OUTSIDE_LEAST void vAppDetectContextEnd(DeviceRecord*, ULONG) {}
OUTSIDE_LEAST void vAppDetectOnSurfaceCreate(DeviceRecord*, D3dContext*, PVOID) {}
OUTSIDE_LEAST void vAppDetectOnTextureCreate(DeviceRecord*, D3dContext*, SurfRecord*) {}
OUTSIDE_LEAST LONG lAppDetectOnBufferCreate(DeviceRecord*, D3dContext*, const void*) { return 0; }

OUTSIDE_LEAST void vAfrChainSetEntry(DeviceRecord*, ULONG, SurfRecord*) {}
OUTSIDE_LEAST void vAfrChainRemove(DeviceRecord*, ULONG, SurfRecord*) {}
OUTSIDE_LEAST void vMgpuTrackResource(ULONG*, DeviceRecord*, BOOL, BOOL, BOOL, BOOL, ULONG, ULONG) {}

OUTSIDE_LEAST void vSwvAdjustCaps(HwlD3dCapsRequest*) {}
OUTSIDE_LEAST ULONG dSwvContextInit(D3dContext*) { return 0; }
OUTSIDE_LEAST void vSwvContextDestroy(D3dContext*) {}
OUTSIDE_LEAST void vSwvContextMakeCurrent(D3dContext*) {}
OUTSIDE_LEAST void vSwvFrameStats(D3dContext*) {}
OUTSIDE_LEAST void vSwvContextFreeBuffers(D3dContext*) {}
OUTSIDE_LEAST void pSwvFreeVBCopy(DeviceRecord*, BufRecord*) {}

OUTSIDE_LEAST BOOL bStatsWindowOpen(D3dContext*) { return FALSE; }
OUTSIDE_LEAST void vStatsBufferCreated(DeviceRecord*, const BufRecord*, ULONG) {}
OUTSIDE_LEAST void vStatsBufferDestroyed(DeviceRecord*, const BufRecord*, ULONG) {}

// Least behaviour of services whose own units are not built yet: no deferred allocations, no
// client-process list, a single GPU, no software vertex processing, no statistics capture.
#include "outside_services.h"

// Gives the front end something to link against: each function ignores its arguments and either
// does nothing or returns a fixed zero, FALSE or null. No state is kept, so the order of calls
// does not matter. The weak attribute lets an ordinary definition with the same signature win at
// link time without a duplicate-symbol error.
#define OUTSIDE_LEAST __attribute__((weak))

OUTSIDE_LEAST void vAllocFreeProcessDeferred(DeviceRecord*, ULONG) {}
OUTSIDE_LEAST void vProcessListAdd(DeviceRecord*, ULONG) {}
OUTSIDE_LEAST void vProcessListRemove(DeviceRecord*, ULONG) {}
OUTSIDE_LEAST void vAllocCacheTrim(DeviceRecord*) {}
OUTSIDE_LEAST void vSurfDestroyInternal(SurfRecord*, DeviceRecord*) {}

OUTSIDE_LEAST void vAfrChainSetEntry(DeviceRecord*, ULONG, SurfRecord*) {}
// Leaves `*record` as the caller set it, so the surface passed in stays the one the caller goes on
// with.
OUTSIDE_LEAST void vAfrChainRemove(DeviceRecord*, SurfRecord**, ULONG, PVOID) {}
OUTSIDE_LEAST void vMgpuTrackResource(ULONG*, DeviceRecord*, ULONG, BOOL, BOOL, BOOL, ULONG, ULONG) {}

OUTSIDE_LEAST DWORD vSwvAdjustCaps(DeviceRecord*, HwlD3dCapsRequest*) { return 0; }
OUTSIDE_LEAST ULONG dSwvContextInit(D3dContext*) { return 0; }
OUTSIDE_LEAST void vSwvContextDestroy(D3dContext*) {}
OUTSIDE_LEAST void vSwvContextMakeCurrent(D3dContext*) {}
// Zero is S_OK, so a caller that tests the result carries on as after a successful capture.
OUTSIDE_LEAST HRESULT dSwvCaptureDraw(D3dContext*, ULONG, ULONG, ULONG) { return 0; }
OUTSIDE_LEAST HRESULT dSwvSetupDraw(D3dContext*) { return 0; }
OUTSIDE_LEAST void vSwvRestoreContextState(D3dContext*, SwvPipeline*) {}
OUTSIDE_LEAST void vSwvFrameStats(D3dContext*) {}
OUTSIDE_LEAST void vSwvContextFreeBuffers(D3dContext*) {}
// No copy is ever made here, so there is none to hand back.
OUTSIDE_LEAST SwvVBCopy* pSwvFreeVBCopy(BufRecord*, SwvPipeline*) { return nullptr; }
OUTSIDE_LEAST DWORD dSwvUpdateBufferCopy(D3dContext*, BufRecord*, BufRecord*, DWORD, DWORD, DWORD) { return 0; }
OUTSIDE_LEAST HRESULT dSwvCreateDeclaration(D3dContext*, VsDeclObject*) { return 0; }
OUTSIDE_LEAST HRESULT dSwvDeleteDeclaration(D3dContext*, VsDeclObject*) { return 0; }
OUTSIDE_LEAST HRESULT dSwvCreateVertexShader(D3dContext*, VsObject*) { return 0; }
OUTSIDE_LEAST HRESULT dSwvDeleteVertexShader(D3dContext*, VsObject*) { return 0; }
OUTSIDE_LEAST void vSwvNoteFloatConstants(D3dContext*, ULONG, ULONG) {}
OUTSIDE_LEAST DWORD dSwvSetIntConstants(DWORD, D3dContext*, DWORD, const void*) { return 0; }
OUTSIDE_LEAST DWORD dSwvSetBoolConstants(DWORD, D3dContext*, DWORD, const void*) { return 0; }

// A constant FALSE keeps the window shut for every frame, whatever the context holds.
OUTSIDE_LEAST BOOL bStatsWindowOpen(D3dContext*) { return FALSE; }
OUTSIDE_LEAST void vStatsBufferCreated(DeviceRecord*, ULONG, ULONG, ULONG, ULONG) {}
OUTSIDE_LEAST void vStatsBufferDestroyed(DeviceRecord*, ULONG, ULONG, ULONG, ULONG) {}

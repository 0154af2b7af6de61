// Process bindings of the client table: release by kind, the clean-up when a process ends (the
// driver object's clean-up routine), procedures 42 and 43.
#pragma once
#include "cmmqs_client.h"
#include "eng/eng.h"
#include "memqueue/cmmqs_procs.h"

struct CmmqsContext;

// Kinds 0 and 7 lower the second count, 8 neither, the others the first.
void vCmmqsReleaseBinding(CmmqsClientTable* table, CmmqsProcessBinding* binding, ULONG kind);
// The device-owned bindings of a process no longer used by mappings; with `check`, a binding
// without driver object whose process is gone is closed outright.
void vCmmqsReleaseProcessBindings(CmmqsClientTable* table, ULONG process, bool check);
// The routine the graphics engine runs when a process's driver object goes.
BOOL APIENTRY bCmmqsProcessCleanup(DRIVEROBJ* driverObject);
void vCmmqsCleanupBinding(CmmqsClientTable* table, CmmqsProcessBinding* binding);
// A kind-7 client's routine, called at its process's end with the tracked context's key and the
// client's handle.
using PFN_CMMQS_KIND7_ROUTINE = void(STDCALL*)(ULONG key, ULONG client);

ULONG CMMQS_PROC ulCmmqsProc42(CmmqsContext* context, ULONG unused, ULONG address, ULONG surface, ULONG process);
ULONG CMMQS_PROC ulCmmqsProc43(CmmqsContext* context, CmmqsDevice* device, ULONG kind, ULONG process);

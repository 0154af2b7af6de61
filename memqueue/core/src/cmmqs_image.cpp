// Image entry and the procedure table handed out by id.
#include <cstring>

#include "cmmqs_events.h"
#include "cmmqs_procedures.h"
#include "memqueue/cmmqs_procs.h"

// Written at every first start and restart of the surface manager; never reset.
CmmqsCopyRoutine g_pfnCmmqsBlockCopy = pvCmmqsCopyPlain;

BOOL APIENTRY bCmmqsEnableDriverStub(ULONG, ULONG, void*) { return TRUE; }

extern "C" {

// The stack-protection cookie is the build's business (the compiler's own guard).
EXPORT_API BOOL APIENTRY GsDrvEnableDriver(ULONG iEngineVersion, ULONG cj, void* pded) {
  return bCmmqsEnableDriverStub(iEngineVersion, cj, pded);
}

EXPORT_API void* APIENTRY CMMQS_GetProcAddress(ULONG id) {
  if (id < CMMQS_PROC_FIRST || id > CMMQS_PROC_LAST) return nullptr;
  if (id == CMMQS_PROC_91) return reinterpret_cast<void*>(g_pfnCmmqsBlockCopy);
  return g_apvCmmqsProcedures[id];
}
}

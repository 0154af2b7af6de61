// Image entry and the procedure table handed out by id.
#include <cstring>

#include "cmmqs_procedures.h"
#include "memqueue/cmmqs_procs.h"

namespace {

void* CDECLCALL pvCmmqsByteCopy(void* destination, const void* source, size_t count) {
  auto* d = static_cast<unsigned char*>(destination);
  const auto* s = static_cast<const unsigned char*>(source);
  for (size_t i = 0; i < count; ++i) d[i] = s[i];
  return destination;
}

}  // namespace

// Written at every first start and restart of the surface manager; never reset.
CmmqsCopyRoutine g_pfnCmmqsBlockCopy = pvCmmqsByteCopy;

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

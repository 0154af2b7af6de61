// Object pools. Only the pool's header exists so far; its pages come with the pools themselves.
#include "core/device_core.h"
#include "eng/eng.h"

namespace {
struct ObjPoolHeader {
  ULONG ulElementSize;
  ULONG ulPagePayload;
  ULONG ulGrowth;
  ULONG ulCheck;
};
}  // namespace

PVOID pPoolCreate(ULONG elementSize, ULONG pagePayload, ULONG growth, ULONG checkFlag) {
  auto* pool = static_cast<ObjPoolHeader*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(ObjPoolHeader), MakePoolTag("DZYN")));
  if (!pool) return nullptr;
  *pool = ObjPoolHeader{elementSize, pagePayload, growth, checkFlag};
  return pool;
}

void vPoolDestroy(PVOID pool) {
  if (pool) EngFreeMem(pool);
}

// The device's pools: one ObjPool record each, from the kernel pool.
#include "core/device_core.h"
#include "core/obj_pool.h"
#include "eng/eng.h"

// A page payload of 0 lets the pool pick the page size that wastes least for its elements. The
// page table grows by doubling, which covers the growth step the callers name.
PVOID pPoolCreate(ULONG elementSize, ULONG pagePayload, ULONG /*growth*/, ULONG checkFlag) {
  if (pagePayload != 0 && pagePayload != OBJ_POOL_PAGE_BASE) return nullptr;
  auto* pool = static_cast<ObjPool*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(ObjPool), MakePoolTag("DZYN")));
  if (!pool) return nullptr;
  vPoolInit(pagePayload == 0, elementSize, pool, checkFlag);
  return pool;
}

void vDevicePoolDestroy(PVOID pool) {
  if (!pool) return;
  vPoolDestroy(static_cast<ObjPool*>(pool));
  EngFreeMem(pool);
}

// Video-memory allocations.
#include "core/device_core.h"

// Bringing an allocation's data up to date needs the memory manager: not built yet, the record stays.
void vAllocRefresh(DeviceRecord*, AllocRecord*) {}

// The connection handle is the third word of the primary connection's reply record.
ULONG ulMemMgrPrimaryConnection(const DeviceRecord* device) {
  ULONG words[8];
  static_assert(sizeof(words) == sizeof(device->abMemMgrConn[0]));
  __builtin_memcpy(words, device->abMemMgrConn[0], sizeof(words));
  return words[2];
}

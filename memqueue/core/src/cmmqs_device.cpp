// Device creation, teardown and the device operations.
#include "cmmqs_device.h"
#include "cmmqs_surface_start.h"

#include <cstring>

#include "cmmqs_parts.h"

// The row number is the value ulCmmqsActiveCapsBlock returns, so the rows cannot be reordered
// without changing that function. Each device works on its own copy.
const BYTE g_abCmmqsInitialCaps[3][CMMQS_CAPS_BYTES] = {
    {1, 1, 1, 0, 0, 1, 0, 0, 1, 1, 1},
    {1, 1, 1, 0, 0, 0, 1, 0, 1, 1, 1},
    {0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1},
};

namespace {

// Must stay a power of two, as recordSize uses it as a mask.
constexpr ULONG kRecordAlign = 64;

void CDECLCALL vDeviceDestroy(CmmqsDevice* device, ULONG flags);

// The report must have room for CMMQS_MEMORY_REPORT_SIZE bytes. It is zeroed and its size put in
// the first word before the miniport sees it, so no stale bytes of the caller's are passed on.
ULONG CDECLCALL ulDeviceMemoryReport(CmmqsDevice* device, void* report) {
  std::memset(report, 0, CMMQS_MEMORY_REPORT_SIZE);
  *static_cast<ULONG*>(report) = CMMQS_MEMORY_REPORT_SIZE;
  return ulCmmqsMiniportRequest(&device->miniport, CMMQS_MPFN_MEMORY_REPORT, nullptr, 0, report,
                                CMMQS_MEMORY_REPORT_SIZE);
}

// Prepared like the memory report. The miniport gets the address of the by-value parameter, which
// is valid for the length of this call.
ULONG CDECLCALL ulDeviceQuery15(CmmqsDevice* device, ULONG input, void* output) {
  std::memset(output, 0, CMMQS_QUERY15_OUT_SIZE);
  *static_cast<ULONG*>(output) = CMMQS_QUERY15_OUT_SIZE;
  return ulCmmqsMiniportRequest(&device->miniport, CMMQS_MPFN_QUERY15, &input, CMMQS_QUERY15_IN_SIZE, output,
                                CMMQS_QUERY15_OUT_SIZE);
}

// Without external flags the answer is false.
bool CDECLCALL bDeviceExternalFlagTest(const CmmqsDevice* device) {
  return device->externalFlags && (*device->externalFlags & (1u << 1));
}

CmmqsQueueServer* CDECLCALL pDeviceCreateQueueServer(CmmqsDevice* device) { return pCmmqsCreateQueueServer(device); }

CmmqsMiniportInterface* CDECLCALL pDeviceMiniport(CmmqsDevice* device) { return &device->miniport; }

// Filled by position, so the order must match the members of CmmqsDeviceOps.
const CmmqsDeviceOps g_deviceOps = {vDeviceDestroy,          ulDeviceMemoryReport, ulDeviceQuery15,
                                    bDeviceExternalFlagTest, pDeviceCreateQueueServer, pDeviceMiniport};

// A lock record the device made itself goes with the device; the miniport's shared one stays.
void releaseLocalLock(CmmqsDevice* device) {
  CmmqsRecursiveLock* lock = device->deviceLock;
  if (!lock || lock == pvCmmqsMiniportSharedLock(&device->miniport)) return;
  // The global may by now name the lock of a device opened later, so it is cleared only if it
  // still points here, and before the memory goes.
  if (g_pCmmqsCurrentLock == lock) g_pCmmqsCurrentLock = nullptr;
  vCmmqsLockFreeLocal(lock);
  vCmmqsMiniportFree(&device->miniport, lock);
  device->deviceLock = nullptr;
}

// Expects the parts to be gone: callers run vCmmqsTeardownDevice first. The lock is released while
// the miniport interface in the record is still usable. Without CMMQS_DESTROY_FREE the record's
// memory stays.
void CDECLCALL vDeviceDestroy(CmmqsDevice* device, ULONG flags) {
  releaseLocalLock(device);
  // An empty slot makes the next open create a new device.
  if (device->ownerSlot) *device->ownerSlot = nullptr;
  device->externalFlags = nullptr;
  if (!(flags & CMMQS_DESTROY_FREE)) return;
  // The free entry comes from a copy: the table goes away with the record.
  CmmqsMiniportInterface mp = device->miniport;
  vCmmqsMiniportFree(&mp, device);
}

// Rounds up to a multiple of 64: 1000 would give 1063 with the low six bits cleared, which is
// 1024.
ULONG recordSize() { return (sizeof(CmmqsDevice) + kRecordAlign - 1) & ~(kRecordAlign - 1); }

// Fills a record that is already zeroed. It sets all that destroying needs (operations, owner
// slot, miniport interface), so a device whose setup fails later can be destroyed the normal way.
void construct(CmmqsDevice* device, const CmmqsOpenRequest* request, HANDLE miniportDevice,
               const CmmqsMiniportTable& table) {
  std::memcpy(device->capabilityBlocks, g_abCmmqsInitialCaps, sizeof device->capabilityBlocks);
  std::memset(device->linkBlock, 0, sizeof device->linkBlock);
  device->ops = &g_deviceOps;
  device->secondCreationValue = request->secondCreationValue;
  device->ownerSlot = request->deviceSlot;
  device->externalFlags = request->externalFlags;
  vCmmqsMiniportConstruct(&device->miniport, miniportDevice, table);
  // The log routine is shared by all devices: the latest table that has one wins, and a table
  // without one leaves it alone.
  if (table.log) g_pfnCmmqsLog = table.log;
  device->started = 0;
}

// Bit 4 of the external flags reserves the slot of display 0 and bit 5 that of display 1; flags of
// 0x20 reserve the second alone.
void reserveDisplaySlots(CmmqsDevice* device) {
  ULONG flags = device->externalFlags ? *device->externalFlags : 0;
  for (ULONG which = 0; which < 2; ++which) {
    if (!(flags & (1u << (4 + which)))) continue;
    ULONG slot = ulCmmqsChipDisplayLayoutSlot(device->chip, which);
    // A slot of 32 or more has no bit in the mask, and shifting by it would be undefined.
    if (slot < 32)
      for (ULONG& mask : device->layoutSlotMasks->masks) mask |= 1u << slot;
  }
}

// The miniport's shared lock when it offers a ready one, else a local record of the device.
bool chooseDeviceLock(CmmqsDevice* device) {
  auto* shared = static_cast<CmmqsRecursiveLock*>(pvCmmqsMiniportSharedLock(&device->miniport));
  // A shared record that is not ready is passed over for a local one.
  if (shared && shared->kind == CMMQS_LOCK_KIND_READY) {
    device->deviceLock = shared;
    return true;
  }
  auto* local = static_cast<CmmqsRecursiveLock*>(pvCmmqsMiniportAllocate(&device->miniport, CMMQS_LOCK_RECORD_SIZE));
  if (!local) return false;
  if (!bCmmqsLockInitLocal(local)) {
    // The device's lock pointer is still null here, so the later destroy will not free this record
    // again.
    vCmmqsMiniportFree(&device->miniport, local);
    return false;
  }
  device->deviceLock = local;
  return true;
}

// Makes the parts in order of need and stops at the first failure. Parts not reached stay null,
// and the caller tears down the rest.
bool setUp(CmmqsDevice* device, const CmmqsOpenRequest* request) {
  device->creationValue = request->creationValue;
  device->adapterInfo = request->adapterInfo;
  // Selects from the device's own copy, which construct has filled.
  device->activeCaps = device->capabilityBlocks[ulCmmqsActiveCapsBlock(request->adapterInfo)];

  // Comes first because other parts are built on it: the context list, for one, is allocated from
  // it.
  device->memoryManager = pCmmqsCreateMemoryManager(device);
  if (!device->memoryManager) return false;
  if (!bCmmqsMemMgrInit(device->memoryManager, device, request->memMgrValue, request->memMgrSettingsSource,
                        request->memMgrChunkSize))
    return false;

  device->chip = pCmmqsCreateChip(device, request->adapterInfo, request->chipFamilyCode, request->chipRevision,
                                  request->chipClassArgument, request->chipArgument, 0);
  if (!device->chip) return false;

  device->layoutSlotMasks = pCmmqsCreateLayoutSlotMasks(device);
  if (!device->layoutSlotMasks) return false;
  // Needs both the chip, which names the slots, and the masks that record them.
  reserveDisplaySlots(device);

  device->queueServer = device->ops->createQueueServer(device);
  if (!device->queueServer) return false;
  device->contextList = pCmmqsCreateContextList(device);
  if (!device->contextList) return false;
  device->surfaceManager = pCmmqsCreateSurfaceManager(device);
  if (!device->surfaceManager) return false;
  device->clientTable = pCmmqsCreateClientTable(device);
  if (!device->clientTable) return false;
  device->displaySurface =
      pCmmqsCreateDisplaySurfaceObject(device, bCmmqsChipDrivesTwoDisplaySurfaces(device->chip));
  if (!device->displaySurface) return false;
  return chooseDeviceLock(device);
}

}  // namespace

// Word 0 is tested first: with bit 9 set there the answer is 1, even if word 2 or 4 would give 2.
// Null gives block 0; otherwise the array must reach word 4.
ULONG ulCmmqsActiveCapsBlock(const ULONG* a) {
  if (!a) return 0;
  if (a[0] & (1u << 9)) return 1;
  if ((a[4] & (1u << 9)) || (a[2] & (1u << 2))) return 2;
  return 0;
}

// On success the device is in the request's slot; on failure no device is left behind.
bool bCmmqsCreateDevice(const CmmqsOpenRequest* request) {
  if (!request->miniportDevice || !request->deviceSlot) return false;
  HANDLE miniportDevice = *request->miniportDevice;
  CmmqsMiniportTable table;
  if (!bCmmqsQueryMiniportTable(miniportDevice, &table)) return false;
  ULONG size = recordSize();
  // Allocated straight from the table, as the device has no miniport interface yet.
  auto* device = static_cast<CmmqsDevice*>(table.allocate(table.context, size));
  if (!device) return false;
  // Teardown after a failed setup relies on this: a null pointer means that the part was not made.
  std::memset(device, 0, size);
  construct(device, request, miniportDevice, table);
  *request->deviceSlot = device;

  // The slot already names the device at this point; destroying it empties the slot again through
  // the owner slot.
  if (!setUp(device, request)) {
    vCmmqsTeardownDevice(device, nullptr);
    device->ops->destroy(device, CMMQS_DESTROY_FREE);
    return false;
  }
  return true;
}

// Takes the parts down but keeps the record, the lock and the miniport interface for the destroy
// that follows. Each pointer is cleared once its part is gone. The context may be null, as it is
// when the last context closes.
void vCmmqsTeardownDevice(CmmqsDevice* device, CmmqsContext* context) {
  // Stopping comes first, while the other parts still exist.
  if (device->surfaceManager && device->surfaceManager->started) vCmmqsStop(device->surfaceManager, context);
  if (context) vCmmqsReleaseContextSurfaces(device->surfaceManager, context);
  // Clients give their surfaces back to the surface manager, so they go first.
  vCmmqsDestroyClientTable(device->clientTable, context);
  device->clientTable = nullptr;
  vCmmqsDestroySurfaceManager(device->surfaceManager);
  device->surfaceManager = nullptr;
  vCmmqsDestroyContextList(device->contextList);
  device->contextList = nullptr;
  vCmmqsDestroyQueueServer(device->queueServer);
  device->queueServer = nullptr;
  vCmmqsDestroyLayoutSlotMasks(device->layoutSlotMasks);
  device->layoutSlotMasks = nullptr;
  vCmmqsDestroyDisplaySurfaceObject(device->displaySurface);
  device->displaySurface = nullptr;
  vCmmqsDestroyChip(device->chip);
  device->chip = nullptr;
  // Last, because contexts left on the list are freed to its heap when the list is destroyed
  // above.
  vCmmqsDestroyMemoryManager(device->memoryManager);
  device->memoryManager = nullptr;
}

// A request names the record by a bare address: one off the record's alignment was never a device, and
// its first word must not be read as one.
bool bCmmqsIsDeviceRecord(const CmmqsDevice* device) {
  if (!device || reinterpret_cast<uintptr_t>(device) % alignof(CmmqsDevice) != 0) return false;
  // construct stores this table's address in each record, which makes it the mark of a device.
  return device->ops == &g_deviceOps;
}

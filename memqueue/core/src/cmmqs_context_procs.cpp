// The queue-server procedures of contexts: start, halt, waits, sizes and the small answers.
#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_client.h"
#include "cmmqs_context.h"
#include "cmmqs_events.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_ops.h"
#include "cmmqs_surface_start.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Bits 0 and 2 to 7: the low byte without bit 1.
constexpr ULONG kQsFlagsNoWriteBack = 0xFD;
constexpr ULONG kQsFlagLowRevision = 0x200000;
constexpr ULONG kQsFlagHaltBlocked = 1u << 26;
constexpr ULONG kMemMgrFlagBit10 = 1u << 10;
constexpr ULONG kEventHalt = 2;
constexpr ULONG kSurfaceSizeRow = 256;
constexpr ULONG kSurfaceSizeRows = 8;
constexpr ULONG kReservedGranule = 4096;
constexpr ULONG kThrottleSelector = 16;
constexpr ULONG kThrottleWordOffset = 16;
constexpr ULONG kPlacementKindNoWriteBack = 3;

// Bytes a surface takes. The width is widened to 64 bits before multiplying, and 15 bits per pixel
// counts as 16. For 100 x 10 at 15 the row is 200 bytes, aligned to 256, the height becomes 16,
// and the result is 4096.
ULONGLONG entrySize(ULONG width, ULONG height, ULONG bpp) {
  if (bpp == 15) bpp = 16;
  ULONGLONG row = ullCmmqsAlign64((ULONGLONG(width) * bpp) / 8, kSurfaceSizeRow);
  return row * ullCmmqsAlign64(height, kSurfaceSizeRows);
}

// Stores null on failure too, so the caller's variable is set either way.
bool deviceOf(CmmqsContext* context, CmmqsDevice** device) {
  *device = context ? context->device : nullptr;
  return *device != nullptr;
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsReturnZero(ULONG) { return 0; }
ULONG CMMQS_PROC ulCmmqsReturnZero2(ULONG, ULONG, ULONG) { return 0; }

// Answers 0 whether or not anything was halted, so the result tells the caller nothing. The device
// lock is held exclusively over the whole loop.
ULONG CMMQS_PROC ulCmmqsHaltEngines(CmmqsContext* context, ULONG, ULONG) {
  CmmqsDevice* device;
  if (!deviceOf(context, &device) || !device->deviceLock) return 0;
  CmmqsRecursiveLock* lock = device->deviceLock;
  BOOL kind = bCmmqsLockEnterExclusive(lock, CMMQS_MARK_HALT);
  CmmqsQueueServer* server = device->queueServer;
  // Bit 26, kept up to date by vCmmqsDeviceRereadDisableSmartSave, turns the halt off, and so does
  // a nonzero first state.
  if (server && !(server->flags & kQsFlagHaltBlocked) && server->firstState == 0) {
    for (ULONG e = 0; e < CMMQS_QUEUE_ENGINES; ++e) {
      if (!server->engines[e]) continue;
      // Sent once for each engine present, before that engine's work is stopped.
      vCmmqsMiniportEventNotice(&device->miniport, device, context, kEventHalt);
      vCmmqsStopEngineWork(server, e);
      // Both timestamps are read afresh after each stop, whichever engine it was.
      bCmmqsRetirePools(device->memoryManager, CMMQS_SHUTDOWN_RETIRE_MASK, llCmmqsEngineTimestamp(device, 0),
                        llCmmqsEngineTimestamp(device, 1));
    }
  }
  // The value from entering must be handed back here, so each way out after the enter has to pass
  // this line.
  vCmmqsLockLeaveExclusive(lock, CMMQS_MARK_HALT, kind);
  return 0;
}

// Copies bit 26 of the re-read setting into the queue server's flags and keeps the other bits.
// Missing external flags count as 0, and without a queue server the setting is still read.
void vCmmqsDeviceRereadDisableSmartSave(CmmqsDevice* device) {
  ULONG external = device->externalFlags ? *device->externalFlags : 0;
  ULONG bit26 = ulCmmqsRereadDisableSmartSave(&device->settings, CmmqsMiniportSettingsSource(&device->miniport, nullptr), external);
  if (CmmqsQueueServer* server = device->queueServer)
    server->flags = (server->flags & ~kQsFlagHaltBlocked) | (bit26 & kQsFlagHaltBlocked);
}

// Starts or restarts the device and answers 1 on success. The size checks come first and change
// nothing when they fail; a failure further down leaves the revision, pool availability and server
// flags as already altered.
ULONG CMMQS_PROC ulCmmqsSettleRevision(CmmqsDevice* device, const ULONG* request, ULONG* reply) {
  if (!request || request[7] != CMMQS_START_REQUEST_SIZE) return 0;
  if (!reply || reply[0] != CMMQS_START_REPLY_SIZE) return 0;
  if (!device || !device->queueServer || !device->memoryManager) return 0;
  ULONG r = request[CMMQS_START_REVISION_OFFSET / 4];
  // The revision is global, so lowering it affects all devices. This step moves it from full to
  // reduced and not back; another differing value in the request is ignored.
  if (r != g_ulCmmqsInterfaceRevision && g_ulCmmqsInterfaceRevision == CMMQS_REVISION_FULL && r == CMMQS_REVISION_REDUCED)
    g_ulCmmqsInterfaceRevision = CMMQS_REVISION_REDUCED;
  vCmmqsSetPoolAvailability(device->memoryManager, request[CMMQS_START_AVAILABILITY_OFFSET / 4]);
  CmmqsQueueServer* server = device->queueServer;
  // Tests the manager's own field, so the availability has to be handed over first. These flags
  // are set here but not cleared, so they outlast a later start that has bit 10.
  if (!(device->memoryManager->availability & kMemMgrFlagBit10)) server->flags |= kQsFlagsNoWriteBack | kQsFlagLowRevision;
  CmmqsSurfaceManager* manager = device->surfaceManager;
  bool restart = manager && manager->started;
  // A restart does not take the flag from the revision; it keeps what the server already has.
  if (!restart && g_ulCmmqsInterfaceRevision < CMMQS_REVISION_FULL) server->flags |= kQsFlagLowRevision;
  if (!manager) return 0;
  if (restart ? !bCmmqsRestart(reinterpret_cast<CmmqsContext*>(static_cast<ULONG_PTR>(request[CMMQS_START_CONTEXT / 4])),
                               request)
              : !bCmmqsFirstStart(manager, request))
    return 0;
  // Filled after the start has succeeded; on failure this procedure leaves the reply alone.
  vCmmqsFillStartReply(manager, reply);
  // From here on, changes in the number of current displays raise or lower the lock window.
  device->started = 1;
  vCmmqsDeviceRereadDisableSmartSave(device);
  // Copied last so that the words include bit 26 as just re-read.
  device->queueFlagWords[0] = server->flags;
  device->queueFlagWords[1] = server->options;
  return 1;
}

// Answers 1 when the surfaces fit together in the room for type t, and also when there is nothing
// to check: no device, no surface manager or no entries. An entry is four words: width, height,
// bits per pixel, and nonzero to apply the manager's alignment.
ULONG CMMQS_PROC ulCmmqsSumSurfaceSizes(CmmqsDevice* device, ULONG t, const ULONG* entries, ULONG count) {
  if (!device || !device->surfaceManager || !entries || count == 0) return 1;
  ULONGLONG sum = 0;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG* e = entries + 4 * i;
    ULONGLONG size = entrySize(e[0], e[1], e[2]);
    if (e[3]) size = ullCmmqsAlign64(size, ulCmmqsRoundUpPow2(device->surfaceManager->surfaceAlignment));
    sum += size;
  }
  return ullCmmqsRoomForType(device->surfaceManager, t) >= sum ? 1 : 0;
}

// Returns the size even without a device, cut to 32 bits, while the slot keeps all 64. For 800 x
// 600 at 16 the row is 1600 bytes, aligned to 1792; 1792 * 600 = 1075200, which goes up to
// 1077248, or 263 granules.
ULONG CMMQS_PROC ulCmmqsSetReservedSize(CmmqsDevice* device, ULONG width, ULONG height, ULONG bpp, ULONG selector) {
  ULONGLONG size = ullCmmqsAlign64(entrySize(width, height, bpp), kReservedGranule);
  CmmqsSurfaceManager* manager = device ? device->surfaceManager : nullptr;
  if (manager) {
    ULONGLONG& slot = manager->reservedSizes[selector == 1 ? 0 : 1];
    // Must compare before the store below; setting the same size again keeps the known visible
    // range.
    if (slot != size) manager->visibleRangeKnown = 0;
    slot = size;
  }
  return static_cast<ULONG>(size);
}

// The outcome of the wait is dropped: 0 means that there was a context, not that the bits were
// seen set.
ULONG CMMQS_PROC ulCmmqsWaitBitsSet(CmmqsContext* context, const volatile ULONG* word, ULONG mask) {
  if (!context) return 1;
  bCmmqsWaitMemoryWord(context->device, word, mask, true);
  return 0;
}

// The counterpart of ulCmmqsWaitBitsSet, with the same meaning of the result.
ULONG CMMQS_PROC ulCmmqsWaitBitsClear(CmmqsContext* context, const volatile ULONG* word, ULONG mask) {
  if (!context) return 1;
  bCmmqsWaitMemoryWord(context->device, word, mask, false);
  return 0;
}

// A missing chip is no error here: the answer is still 0, and 1 is kept for a null context.
ULONG CMMQS_PROC ulCmmqsProc66(CmmqsContext* context, ULONG flag) {
  if (!context) return 1;
  if (CmmqsChip* chip = context->device ? context->device->chip : nullptr)
    ulCmmqsChipCall(chip, kChipWaitDisplayStatus, flag != 0);
  return 0;
}

ULONG CMMQS_PROC ulCmmqsWaitEngine(CmmqsContext* context, ULONG condition, ULONG argument) {
  if (!context) return 1;
  // One condition at a time: a combination such as 48 (16 and 32) is refused with 1.
  if (condition != 16 && condition != 32 && condition != 64 && condition != 128) return 1;
  bCmmqsWaitChipCondition(context->device, condition, argument);
  return 0;
}

// The throttle word's GPU address, when the write-back block has memory the GPU can write
// (placement kind 3 is not such memory).
static bool bCmmqsThrottleWordAddress(CmmqsContext* context, ULONG selector, ULONGLONG* address) {
  CmmqsChip* chip = context && context->device ? context->device->chip : nullptr;
  // On refusal the address is left unwritten, so both callers start theirs at 0.
  if (!chip || !chip->writeBackBlock.block || chip->writeBackPlacementKind == kPlacementKindNoWriteBack ||
      selector != kThrottleSelector)
    return false;
  *address = chip->writeBackGpuAddress + kThrottleWordOffset;
  return true;
}

// Gives the low 32 bits of the address, with 0 for none; ulCmmqsProc109 gives both halves.
ULONG CMMQS_PROC ulCmmqsProc62(CmmqsContext* context, ULONG selector) {
  ULONGLONG address = 0;
  return bCmmqsThrottleWordAddress(context, selector, &address) ? static_cast<ULONG>(address) : 0;
}

// Here 0 means success, unlike in ulCmmqsProc62. Address 0x100000010 gives reply[2] = 0x10 and
// reply[3] = 1; the first two words are not written.
ULONG CMMQS_PROC ulCmmqsProc109(CmmqsContext* context, ULONG selector, ULONG* reply) {
  ULONGLONG address = 0;
  if (!reply || !bCmmqsThrottleWordAddress(context, selector, &address)) return 1;
  reply[2] = static_cast<ULONG>(address);
  reply[3] = static_cast<ULONG>(address >> 32);
  return 0;
}

// Describes the first surface of the context's client with the requested type. Words 0 hold the
// record sizes, and a wrong one answers 1; no client and no match both answer CMMQS_UNSUPPORTED.
ULONG CMMQS_PROC ulCmmqsFindSurface(CmmqsContext* context, const ULONG* request, ULONG* reply) {
  if (!request || request[0] != 48 || !reply || reply[0] != 256 || !context) return 1;
  CmmqsClient* client = pCmmqsContextClient(context);
  if (!client) return CMMQS_UNSUPPORTED;
  for (void* e = client->surfaces.first; e; e = CmmqsSurfaceLinks::next(e)) {
    auto* s = static_cast<CmmqsSurface*>(e);
    if ((s->flags & CMMQS_SURF_RELEASED) || s->perDisplayTag) continue;
    // Other bits in the request's word are ignored.
    if ((s->flags & CMMQS_SURF_TYPE_MASK) != (request[1] & CMMQS_SURF_TYPE_MASK)) continue;
    // The surface's description from byte 8 on, without its handle fields.
    auto* d = reinterpret_cast<CmmqsSurfaceDescription*>(reply + 2);
    vCmmqsDescribeSurface(s, d, CmmqsCallPath::kernel);
    // Has to follow the describe call, which writes to the same record.
    d->handle = 0;
    d->cpuAddress = 0;
    return CMMQS_OK;
  }
  return CMMQS_UNSUPPORTED;
}

// This and the three procedures below fix the call path to kernel and pass the status of the
// shared routine back unchanged.
ULONG CMMQS_PROC ulCmmqsOpenClient(CmmqsContext* context, const CmmqsOpenClientRequest* request,
                                   CmmqsOpenClientReply* reply) {
  return ulCmmqsOpenClientOn(context, request, reply, CmmqsCallPath::kernel);
}
ULONG CMMQS_PROC ulCmmqsCloseClient(CmmqsContext* context, const CmmqsCloseClientRequest* request) {
  return ulCmmqsCloseClientOn(context, request, CmmqsCallPath::kernel);
}
ULONG CMMQS_PROC ulCmmqsAllocResourceIds(CmmqsContext* context, CmmqsResourceIdRequest* request) {
  return ulCmmqsAllocResourceIdsOn(context, request, CmmqsCallPath::kernel);
}
ULONG CMMQS_PROC ulCmmqsFreeResourceIds(CmmqsContext* context, CmmqsResourceIdRequest* request) {
  return ulCmmqsFreeResourceIdsOn(context, request, CmmqsCallPath::kernel);
}

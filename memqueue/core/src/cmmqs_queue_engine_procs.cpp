// Queue-engine procedures: counting a device's clients of one kind (13) and the engine reset
// after a hang (15).
#include "cmmqs_chip.h"
#include "cmmqs_client.h"
#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_manager.h"

namespace {

constexpr ULONG kKindWithHiddenClients = 5;
constexpr ULONG kHiddenClient = 1u << 0;  // flags byte bit 0: not counted among kind 5

}  // namespace

ULONG CMMQS_PROC ulCmmqsCountClients(CmmqsContext* context, ULONG kind) {
  CmmqsDevice* device = context ? context->device : nullptr;
  CmmqsClientTable* table = device ? device->clientTable : nullptr;
  if (!table) return 0;
  ULONG count = 0;
  for (void* e = table->list.first; e; e = CmmqsClientLinks::next(e)) {
    auto* c = static_cast<CmmqsClient*>(e);
    if (c->kind != kind) continue;
    if (kind == kKindWithHiddenClients && (c->flags & 0xFF & kHiddenClient)) continue;
    ++count;
  }
  return count;
}

ULONG CMMQS_PROC ulCmmqsProc15(CmmqsDevice* device, ULONG force, ULONG release) {
  if (!bCmmqsIsDeviceRecord(device)) return 0;
  CmmqsQueueServer* server = device->queueServer;
  if ((server && server->halted) || force) {
    const ULONG multimedia = device->settings.MultiMediaAPISupport;
    CmmqsChip* first = device->chip;
    for (ULONG i = 0; first && i < CMMQS_CHIP_MAX_LINKED; ++i) {
      CmmqsChip* engine = first->linked[0] ? first->linked[i] : (i == 0 ? first : nullptr);
      if (!engine) break;
      vCmmqsResetChipEngineState(engine);
      if (multimedia == 1 || multimedia == 2)
        for (CmmqsQueue* q = engine->engineQueues.first; q; q = q->next) q->active = q->started = 0;
    }
  }
  // The device heap gives back what the engines have passed.
  if (release && device->memoryManager)
    bCmmqsRetirePools(device->memoryManager, CMMQS_SHUTDOWN_RETIRE_MASK, llCmmqsEngineTimestamp(device, 0),
                      llCmmqsEngineTimestamp(device, 1));
  return 0;
}

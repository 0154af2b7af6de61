#include "cmmqs_miniport.h"

#include <cstring>

#include "eng/eng.h"

#include "cmmqs_events.h"

// Until a device hands over the miniport's routine, logging goes to the empty operation.
PFN_CMMQS_MP_LOG g_pfnCmmqsLog = 
    reinterpret_cast<PFN_CMMQS_MP_LOG>(reinterpret_cast<void (*)()>(&vCmmqsEmptyOperation));

namespace {
void CDECLCALL vDestroyOp(CmmqsMiniportInterface* mp, ULONG flags);
// The object is embedded in the device record: destroy only resets it.
const struct {
  void(CDECLCALL* destroy)(CmmqsMiniportInterface*, ULONG);
} g_miniportOps = {vDestroyOp};

void CDECLCALL vDestroyOp(CmmqsMiniportInterface* mp, ULONG flags) {
  if (flags & 1) EngDebugBreak();
  mp->ops = &g_miniportOps;
}
}  // namespace

bool bCmmqsQueryMiniportTable(HANDLE miniportDevice, CmmqsMiniportTable* table) {
  std::memset(table, 0, sizeof *table);
  table->size = CMMQS_MINIPORT_TABLE_SIZE;
  DWORD returned = 0;
  DWORD rc = EngDeviceIoControl(miniportDevice, CMMQS_IOCTL_QUERY_INTERFACE, nullptr, 0, table, sizeof *table,
                                &returned);
  if (rc != 0 || returned < sizeof *table || table->size != CMMQS_MINIPORT_TABLE_SIZE) return false;
  return table->allocate && table->free && table->request;
}

void vCmmqsMiniportConstruct(CmmqsMiniportInterface* mp, HANDLE miniportDevice, const CmmqsMiniportTable& table) {
  mp->ops = &g_miniportOps;
  mp->miniportDevice = miniportDevice;
  mp->table = table;
}

void vCmmqsMiniportDestroy(CmmqsMiniportInterface* mp) { vDestroyOp(mp, 0); }

void* pvCmmqsMiniportAllocate(const CmmqsMiniportInterface* mp, ULONG size) {
  if (size == 0 || !mp->table.allocate) return nullptr;
  void* block = mp->table.allocate(mp->table.context, size);
  if (block) std::memset(block, 0, size);
  return block;
}

void vCmmqsMiniportFree(const CmmqsMiniportInterface* mp, void* block) {
  if (block && mp->table.free) mp->table.free(mp->table.context, block);
}

CmmqsSettingsSource CmmqsMiniportSettingsSource(const CmmqsMiniportInterface* mp, void* context) {
  return CmmqsSettingsSource{mp->table.readSetting, context ? context : mp->table.context};
}

ULONG ulCmmqsMiniportRequest(const CmmqsMiniportInterface* mp, ULONG function, void* input, ULONG inputSize,
                             void* output, ULONG outputSize) {
  if (!mp->table.request) return 0;
  return mp->table.request(mp->table.context, function, input, inputSize, output, outputSize);
}

void* pvCmmqsMiniportSharedLock(const CmmqsMiniportInterface* mp) {
  return mp->table.sharedLock ? mp->table.sharedLock(mp->table.context) : nullptr;
}

// The miniport interface object: the device's copy of the miniport's interface table, and the
// operations the device and settings reader use through it.
#pragma once
#include "cmmqs_miniport_table.h"
#include "cmmqs_settings.h"

struct CmmqsMiniportInterface {
  const void* ops;
  HANDLE miniportDevice;
  CmmqsMiniportTable table;
};
static_assert(offsetof(CmmqsMiniportInterface, table) == 8);

// The image-wide log routine, taken from the interface table.
extern PFN_CMMQS_MP_LOG g_pfnCmmqsLog;

// Asks the miniport for its interface table (I/O control 0x232260); false when it refuses or
// answers a table that lacks the entries the device calls.
bool bCmmqsQueryMiniportTable(HANDLE miniportDevice, CmmqsMiniportTable* table);

void vCmmqsMiniportConstruct(CmmqsMiniportInterface* mp, HANDLE miniportDevice, const CmmqsMiniportTable& table);
void vCmmqsMiniportDestroy(CmmqsMiniportInterface* mp);
// Zero-filled; size 0 answers null.
void* pvCmmqsMiniportAllocate(const CmmqsMiniportInterface* mp, ULONG size);
void vCmmqsMiniportFree(const CmmqsMiniportInterface* mp, void* block);
// A context of null reads through the table's own context.
CmmqsSettingsSource CmmqsMiniportSettingsSource(const CmmqsMiniportInterface* mp, void* context);
ULONG ulCmmqsMiniportRequest(const CmmqsMiniportInterface* mp, ULONG function, void* input, ULONG inputSize,
                             void* output, ULONG outputSize);
void* pvCmmqsMiniportSharedLock(const CmmqsMiniportInterface* mp);

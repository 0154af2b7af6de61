// Handle tables: a handle is the slot of its object; 0 never names one. Callers hold the owner
// lock; the tables take none of their own.
#pragma once
#include "cmmqs_heap.h"

struct CmmqsHandleTable;
struct CmmqsMemoryManager;

struct CmmqsHandleTableOps {
  void(CDECLCALL* destroy)(CmmqsHandleTable* table, ULONG flags);
  bool(CDECLCALL* isReady)(const CmmqsHandleTable* table);
};

struct CmmqsHandleSideEntry {
  ULONG currentKey;
  ULONG previousKey;
};
static_assert(sizeof(CmmqsHandleSideEntry) == 8);

struct CmmqsHandleTable {
  const CmmqsHandleTableOps* ops;
  CmmqsMemoryManager* heap;
  void** slots;
  CmmqsMemHandle slotBlock;
  ULONG slotCount;
  ULONG lastHandle;
  ULONG growCount;
  const char* typeName;
  // QS_HLIST and QS_MMHLIST only.
  CmmqsHandleSideEntry* side;
  CmmqsMemHandle sideBlock;
  ULONG sideCount;
};
static_assert(offsetof(CmmqsHandleTable, slots) == 8);
static_assert(offsetof(CmmqsHandleTable, slotBlock) == 12);
static_assert(offsetof(CmmqsHandleTable, slotCount) == 20);
static_assert(offsetof(CmmqsHandleTable, lastHandle) == 24);
static_assert(offsetof(CmmqsHandleTable, growCount) == 28);
static_assert(offsetof(CmmqsHandleTable, typeName) == 32);
static_assert(offsetof(CmmqsHandleTable, side) == 36);
static_assert(offsetof(CmmqsHandleTable, sideCount) == 48);
static_assert(sizeof(CmmqsHandleTable) == 52);

constexpr ULONG CMMQS_HSURF_SLOTS = 8192;
constexpr ULONG CMMQS_HLIST_SIDE_ENTRIES = 64;

// Sets up the operations of an embedded table that has no array yet.
void vCmmqsHandleTableConstruct(CmmqsHandleTable* table);
bool bCmmqsHandleTableCreate(CmmqsHandleTable* table, CmmqsMemoryManager* heap, ULONG slotCount);
void vCmmqsHandleTableDestroy(CmmqsHandleTable* table);

bool bCmmqsCreateHClientTable(CmmqsHandleTable* table, CmmqsMemoryManager* heap);   // "CMM_HCLIENT", 128
bool bCmmqsCreateHSurfTable(CmmqsHandleTable* table, CmmqsMemoryManager* heap);     // "CMM_HSURF", 8192
bool bCmmqsCreateHLockTable(CmmqsHandleTable* table, CmmqsMemoryManager* heap);     // "CMM_HLOCK", 32
bool bCmmqsCreateQsHClientTable(CmmqsHandleTable* table, CmmqsMemoryManager* heap); // "QS_HCLIENT", 32
bool bCmmqsCreateQsHListTable(CmmqsHandleTable* table, CmmqsMemoryManager* heap);   // "QS_HLIST", 64 + side 64
bool bCmmqsCreateQsMmHListTable(CmmqsHandleTable* table, CmmqsMemoryManager* heap); // "QS_MMHLIST", 64 + side 64

ULONG ulCmmqsHandleInsert(CmmqsHandleTable* table, void* object);
ULONG ulCmmqsHandleInsertWithKey(CmmqsHandleTable* table, void* object, ULONG key);
void vCmmqsHandleRemoveWithKey(CmmqsHandleTable* table, ULONG handle, ULONG key);

// The object named by the handle, or null when the handle names none.
inline void* pvCmmqsHandleLookup(const CmmqsHandleTable* table, ULONG handle) {
  if (!table->slots || handle == 0 || handle >= table->slotCount) return nullptr;
  return table->slots[handle];
}

/*
 * Maps small integer handles to object pointers through a heap-allocated slot array that doubles
 * when full. Insertion searches onward from the last handle given out, wraps to slot 1 and grows
 * only when no slot is free. List tables also carry a side array, indexed by the same handle,
 * whose key must match before a handle is removed. Arrays come from the memory manager's heap, and
 * each is released through the block handle stored beside it.
 */
#include "cmmqs_handle_table.h"

#include <cstring>

namespace {

constexpr ULONG kHandleTableUsage = 0x8F;

void CDECLCALL vTableDestroyOp(CmmqsHandleTable* table, ULONG) { vCmmqsHandleTableDestroy(table); }
bool CDECLCALL bTableIsReadyOp(const CmmqsHandleTable* table) { return table->slots != nullptr; }

const CmmqsHandleTableOps g_handleTableOps = {vTableDestroyOp, bTableIsReadyOp};

template <typename T>
T* allocArray(CmmqsMemoryManager* heap, ULONG count, CmmqsMemHandle* handle) {
  // The limit keeps count * sizeof(T) below 1 GiB, so the 32-bit byte size cannot wrap.
  if (count == 0 || count > 0x3FFFFFFFu / sizeof(T)) return nullptr;
  void* p = pvCmmqsHeapAlloc(heap, count * sizeof(T), kHandleTableUsage, handle);
  if (p) vCmmqsHeapMarkHandleTableBlock(*handle);
  return static_cast<T*>(p);
}

// Returns 0 for a full table, which is unambiguous because the search starts at 1 or higher and
// slot 0 is reserved.
ULONG firstFree(const CmmqsHandleTable* table, ULONG from) {
  for (ULONG h = from; h < table->slotCount; ++h)
    if (!table->slots[h]) return h;
  return 0;
}

bool grow(CmmqsHandleTable* table) {
  if (table->slotCount > 0x0FFFFFFFu) return false;
  CmmqsMemHandle block{};
  ULONG newCount = table->slotCount * 2;
  void** slots = allocArray<void*>(table->heap, newCount, &block);
  // Until the new array exists the table is unchanged, so a failed growth leaves every present
  // handle valid.
  if (!slots) return false;
  std::memcpy(slots, table->slots, table->slotCount * sizeof(void*));
  vCmmqsHeapFree(&table->slotBlock);
  table->slots = slots;
  table->slotBlock = block;
  table->slotCount = newCount;
  table->growCount++;
  // Restarts the search position; the insert that caused the growth then looks again from slot 1.
  table->lastHandle = 0;
  return true;
}

bool growSide(CmmqsHandleTable* table) {
  // A table without a side array has a count of 0, which doubling could never raise, so it is
  // refused here.
  if (table->sideCount == 0 || table->sideCount > 0x0FFFFFFFu) return false;
  CmmqsMemHandle block{};
  ULONG newCount = table->sideCount * 2;
  auto* side = allocArray<CmmqsHandleSideEntry>(table->heap, newCount, &block);
  if (!side) return false;
  std::memcpy(side, table->side, table->sideCount * sizeof(CmmqsHandleSideEntry));
  vCmmqsHeapFree(&table->sideBlock);
  table->side = side;
  table->sideBlock = block;
  table->sideCount = newCount;
  return true;
}

bool createTyped(CmmqsHandleTable* table, CmmqsMemoryManager* heap, const char* name, ULONG count) {
  table->typeName = name;
  return bCmmqsHandleTableCreate(table, heap, count);
}

}  // namespace

void vCmmqsHandleTableConstruct(CmmqsHandleTable* table) {
  std::memset(table, 0, sizeof *table);
  table->ops = &g_handleTableOps;
}

bool bCmmqsHandleTableCreate(CmmqsHandleTable* table, CmmqsMemoryManager* heap, ULONG slotCount) {
  if (!table->ops) table->ops = &g_handleTableOps;
  // Creating over a live table first releases its arrays, so the old blocks are not lost; its
  // former handles become meaningless.
  if (table->slots) vCmmqsHandleTableDestroy(table);
  table->heap = heap;
  CmmqsMemHandle block{};
  void** slots = allocArray<void*>(heap, slotCount, &block);
  if (!slots) return false;
  slots[0] = nullptr;
  table->slots = slots;
  table->slotBlock = block;
  table->slotCount = slotCount;
  table->lastHandle = 0;
  return true;
}

void vCmmqsHandleTableDestroy(CmmqsHandleTable* table) {
  vCmmqsHeapFree(&table->slotBlock);
  table->slots = nullptr;
  table->slotCount = 0;
  table->lastHandle = 0;
  if (table->side) {
    vCmmqsHeapFree(&table->sideBlock);
    table->side = nullptr;
    table->sideCount = 0;
  }
}

bool bCmmqsCreateHClientTable(CmmqsHandleTable* t, CmmqsMemoryManager* h) { return createTyped(t, h, "CMM_HCLIENT", 128); }
bool bCmmqsCreateHSurfTable(CmmqsHandleTable* t, CmmqsMemoryManager* h) {
  return createTyped(t, h, "CMM_HSURF", CMMQS_HSURF_SLOTS);
}
bool bCmmqsCreateHLockTable(CmmqsHandleTable* t, CmmqsMemoryManager* h) { return createTyped(t, h, "CMM_HLOCK", 32); }
bool bCmmqsCreateQsHClientTable(CmmqsHandleTable* t, CmmqsMemoryManager* h) { return createTyped(t, h, "QS_HCLIENT", 32); }

bool bCmmqsCreateQsHListTable(CmmqsHandleTable* table, CmmqsMemoryManager* heap) {
  if (!createTyped(table, heap, "QS_HLIST", 64)) return false;
  table->side = allocArray<CmmqsHandleSideEntry>(heap, CMMQS_HLIST_SIDE_ENTRIES, &table->sideBlock);
  if (!table->side) {
    vCmmqsHandleTableDestroy(table);
    // Destroy resets the side count only when a side array exists, so this path clears it itself.
    table->sideCount = 0;
    return false;
  }
  table->sideCount = CMMQS_HLIST_SIDE_ENTRIES;
  return true;
}

bool bCmmqsCreateQsMmHListTable(CmmqsHandleTable* table, CmmqsMemoryManager* heap) {
  if (!bCmmqsCreateQsHListTable(table, heap)) return false;
  table->typeName = "QS_MMHLIST";
  return true;
}

ULONG ulCmmqsHandleInsert(CmmqsHandleTable* table, void* object) {
  if (!table->slots || !object) return 0;
  // Starting after the last handle delays reuse of freed ones. With 32 slots, last handle 5 and
  // slot 3 just freed, the next insert gives 6 if it is free; 3 comes back only once 6 to 31 are
  // taken.
  ULONG h = firstFree(table, table->lastHandle + 1);
  if (!h) h = firstFree(table, 1);
  if (!h) {
    if (!grow(table)) return 0;
    h = firstFree(table, 1);
    if (!h) return 0;
  }
  table->slots[h] = object;
  table->lastHandle = h;
  return h;
}

ULONG ulCmmqsHandleInsertWithKey(CmmqsHandleTable* table, void* object, ULONG key) {
  ULONG h = ulCmmqsHandleInsert(table, object);
  if (!h) return 0;
  // A handle past the side array doubles it; its key is recorded after the doubling, or the handle
  // is given back when the side array cannot grow, so that every keyed handle can be removed.
  while (h >= table->sideCount) {
    if (!growSide(table)) {
      table->slots[h] = nullptr;
      return 0;
    }
  }
  table->side[h].currentKey = key;
  return h;
}

void vCmmqsHandleRemoveWithKey(CmmqsHandleTable* table, ULONG handle, ULONG key) {
  if (handle >= table->sideCount || !table->side || handle >= table->slotCount) return;
  CmmqsHandleSideEntry& e = table->side[handle];
  // A caller holding an outdated key cannot remove the object that now occupies the slot.
  if (e.currentKey != key) return;
  table->slots[handle] = nullptr;
  e.previousKey = e.currentKey;
  e.currentKey = 0;
}

// Handle tables (24-bit handles to records through a free ring), plain growable arrays and lists.
#include <cstring>

#include "orrin/core.h"

namespace {

// Provides index-addressed storage that grows by swapping in a larger zeroed block, and doubly
// linked lists searched by two keys. A handle table keeps its elements and a ring of free indices
// in one block: taking reads the ring at `take`, releasing writes it at `put`, and growth rebuilds
// both. Growth moves the storage, so element pointers must be fetched again after a call that may
// grow. Memory comes from OrrinAllocate with the caller's pair, and the same pair should be passed
// when freeing.
constexpr ULONG kPage = 4096;

// Byte size that holds index n: from capacity x element size + 4096 rounded down to a page, doubled.
ULONG GrownBytes(ULONG capacity, ULONG elementSize, ULONG n) {
  // The 64-bit arithmetic keeps n + 1 from wrapping when n is 0xFFFFFFFF.
  const ULONGLONG wanted = (static_cast<ULONGLONG>(n) + 1) * elementSize;
  // With 12-byte elements, capacity 0 and n = 1000, 12012 bytes are wanted: 4096 doubles to 16384,
  // which holds 1365 elements.
  ULONGLONG bytes = (static_cast<ULONGLONG>(capacity) * elementSize + kPage) / kPage * kPage;
  while (bytes < wanted) bytes *= 2;
  // The ring takes 4 bytes per element on top: keep the whole block within 32 bits.
  if (bytes > 0x40000000u) return 0;
  return static_cast<ULONG>(bytes);
}

}  // namespace

BOOL bOrrinTableGrow(const ULONG pair[2], OrrinHandleTable* table, ULONG index) {
  if (!table || table->elementSize == 0) return FALSE;
  if (index < table->capacity) return TRUE;
  const ULONG bytes = GrownBytes(table->capacity, table->elementSize, index);
  if (bytes == 0) return FALSE;
  const ULONG capacity = bytes / table->elementSize;
  auto* block = static_cast<BYTE*>(OrrinAllocate(pair[0], pair[1], bytes + 4 * capacity));
  if (!block) return FALSE;
  const ULONG oldCapacity = table->capacity;
  std::memset(block, 0, bytes);
  if (oldCapacity) std::memcpy(block, table->elements, oldCapacity * table->elementSize);
  auto* ring = reinterpret_cast<ULONG*>(block + bytes);
  // Only the new indices go in here; slots below oldCapacity receive the indices that are still
  // free.
  for (ULONG i = oldCapacity; i < capacity; ++i) ring[i] = i;
  ULONG moved = 0;
  if (oldCapacity == 0) {
    // Index capacity - 1 is held back, because equal `put` and `take` would count as a full ring.
    table->put = capacity - 1;
    table->take = 0;
  } else {
    const ULONG* old = table->ring;
    // The free entries are one run, or two when they wrap past the end; their order may change,
    // since any free index will do.
    if (table->take < table->put) {
      for (ULONG i = table->take; i < table->put; ++i) ring[moved++] = old[i];
    } else {
      for (ULONG i = 0; i < table->put; ++i) ring[moved++] = old[i];
      for (ULONG i = table->take; i < oldCapacity; ++i) ring[moved++] = old[i];
    }
    table->put = moved;
    // Growing from 256 to 512 with 128 free gives put = 128 and take = 256, so 512 - 256 + 128 =
    // 384 are free.
    table->take = oldCapacity;  // the new indices are handed out first
  }
  void* oldBlock = table->elements;
  table->elements = block;
  table->ring = ring;
  table->capacity = capacity;
  OrrinFree(pair[0], pair[1], oldBlock);
  return TRUE;
}

BOOL bOrrinTableTake(const ULONG pair[2], OrrinHandleTable* table, ULONG* index) {
  if (!table || !index) return FALSE;
  const ULONG freeCount =
      table->put > table->take ? table->put - table->take : table->capacity - table->take + table->put;
  // Growth starts while 128 indices remain, so taking never empties the ring; if it fails, the
  // call fails despite those left.
  if (freeCount <= 128 && !bOrrinTableGrow(pair, table, table->capacity)) return FALSE;
  *index = table->ring[table->take];
  table->take = table->take + 1 == table->capacity ? 0 : table->take + 1;
  return TRUE;
}

// Pass only an index that is currently taken: just its range is checked, and a repeated release
// would queue it twice.
BOOL bOrrinTableRelease(const ULONG*, OrrinHandleTable* table, ULONG index) {
  if (!table || index >= table->capacity) return FALSE;
  // Clearing here means the next taker finds a zeroed element, as in a fresh block.
  std::memset(static_cast<BYTE*>(table->elements) + index * table->elementSize, 0, table->elementSize);
  table->ring[table->put] = index;
  table->put = table->put + 1 == table->capacity ? 0 : table->put + 1;
  return TRUE;
}

void* pOrrinTableElement(const OrrinHandleTable* table, ULONG index) {
  if (!table || index >= table->capacity) return nullptr;
  return static_cast<BYTE*>(table->elements) + index * table->elementSize;
}

void vOrrinTableFree(const ULONG pair[2], OrrinHandleTable* table) {
  if (!table) return;
  OrrinFree(pair[0], pair[1], table->elements);
  // The element size survives the reset, so the next take can build the table anew.
  const ULONG elementSize = table->elementSize;
  *table = OrrinHandleTable{};
  table->elementSize = elementSize;
}

// Returns the array's base, not the element at index; on failure the old data stays in place.
void* pOrrinGrowArray(const OrrinCallScope* scope, OrrinArray* array, ULONG index) {
  if (!scope || !array || array->elementSize == 0) return nullptr;
  if (index < array->capacity) return array->data;
  const ULONG bytes = GrownBytes(array->capacity, array->elementSize, index);
  if (bytes == 0) return nullptr;
  auto* block = static_cast<BYTE*>(OrrinAllocate(scope->pair[0], scope->pair[1], bytes));
  if (!block) return nullptr;
  std::memset(block, 0, bytes);
  if (array->capacity) std::memcpy(block, array->data, array->capacity * array->elementSize);
  OrrinFree(scope->pair[0], scope->pair[1], array->data);
  array->data = block;
  array->capacity = bytes / array->elementSize;
  return block;
}

void vOrrinArrayFree(const ULONG pair[2], OrrinArray* array) {
  if (!array) return;
  OrrinFree(pair[0], pair[1], array->data);
  array->data = nullptr;
  array->capacity = 0;
}

// Duplicate keys are accepted, and as insertion is at the front, a search finds the newest.
BOOL bOrrinListInsert(const ULONG pair[2], OrrinListHead* list, ULONG key1, ULONG key2, void* object) {
  if (!list) return FALSE;
  auto* node = static_cast<OrrinListNode*>(OrrinAllocate(pair[0], pair[1], sizeof(OrrinListNode)));
  if (!node) return FALSE;
  *node = OrrinListNode{key1, key2, object, nullptr, list->first, 0};
  if (list->first) list->first->previous = node;
  list->first = node;
  ++list->count;
  return TRUE;
}

OrrinListNode* pOrrinListFind(const OrrinListHead* list, ULONG key1, ULONG key2) {
  if (!list) return nullptr;
  for (OrrinListNode* n = list->first; n; n = n->next) {
    if (n->key1 == key1 && n->key2 == key2) return n;
  }
  return nullptr;
}

// The node must belong to this list; its object is left to the caller.
BOOL bOrrinListRemove(const ULONG pair[2], OrrinListHead* list, OrrinListNode* node) {
  if (!list || !node) return FALSE;
  if (node->previous) {
    node->previous->next = node->next;
  } else {
    list->first = node->next;
  }
  if (node->next) node->next->previous = node->previous;
  --list->count;
  OrrinFree(pair[0], pair[1], node);
  return TRUE;
}

// Null means either no such node or a node stored with a null object.
void* pOrrinListFindObject(const OrrinListHead* list, ULONG key1, ULONG key2) {
  const OrrinListNode* n = pOrrinListFind(list, key1, key2);
  return n ? n->object : nullptr;
}

void vOrrinListFreeAll(const ULONG pair[2], OrrinListHead* list, bool freeObjects) {
  if (!list) return;
  while (OrrinListNode* n = list->first) {
    // The head advances first because n->next can't be read once n is freed.
    list->first = n->next;
    if (freeObjects) OrrinFree(pair[0], pair[1], n->object);
    OrrinFree(pair[0], pair[1], n);
  }
  list->count = 0;
}

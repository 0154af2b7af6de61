// Heap blocks as the handle tables and objects of this image use them. The heaps themselves are
// not in the image yet: a block is plain image memory carrying the record a heap block would
// have (its flag word and usage code), so the callers already speak the heap's interface.
#pragma once
#include "win/types.h"

struct CmmqsHeap;

struct CmmqsHeapBlock {
  ULONG flags;  // type bits 0x370; fourth byte cleared for handle-table blocks
  ULONG usage;  // kind code of the object in the block
};

struct CmmqsMemHandle {
  CmmqsHeap* heap;
  CmmqsHeapBlock* block;
};
static_assert(sizeof(CmmqsMemHandle) == 8);

// Zero-filled memory of `size` bytes, or null; the handle names the block for the free.
void* pvCmmqsHeapAlloc(CmmqsHeap* heap, ULONG size, ULONG usage, CmmqsMemHandle* handle);
void vCmmqsHeapFree(CmmqsMemHandle* handle);
// Marks the block as holding a handle table's slot or side array.
void vCmmqsHeapMarkHandleTableBlock(const CmmqsMemHandle& handle);

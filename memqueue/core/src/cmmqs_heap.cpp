#include "cmmqs_heap.h"

#include "cmmqs_alloc.h"

namespace {
struct alignas(8) BlockPrefix {
  CmmqsHeapBlock block;
};
}  // namespace

void* pvCmmqsHeapAlloc(CmmqsHeap* heap, ULONG size, ULONG usage, CmmqsMemHandle* handle) {
  if (handle) *handle = CmmqsMemHandle{};
  if (size > 0xFFFF0000u) return nullptr;
  auto* prefix = static_cast<BlockPrefix*>(pCmmqsPlainAllocMem(size + sizeof(BlockPrefix)));
  if (!prefix) return nullptr;
  prefix->block.usage = usage;
  if (handle) *handle = CmmqsMemHandle{heap, &prefix->block};
  return prefix + 1;
}

void vCmmqsHeapFree(CmmqsMemHandle* handle) {
  if (!handle || !handle->block) return;
  bCmmqsPlainFreeMem(reinterpret_cast<BlockPrefix*>(handle->block));
  *handle = CmmqsMemHandle{};
}

void vCmmqsHeapMarkHandleTableBlock(const CmmqsMemHandle& handle) {
  if (!handle.block) return;
  handle.block->flags = ((handle.block->flags & ~0x370u) | 0x8Fu) & 0x00FFFFFFu;
}

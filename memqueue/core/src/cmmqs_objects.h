// The header every object of the image but the device record starts with, and the kind codes
// that tag their heap blocks.
#pragma once
#include "cmmqs_heap.h"

struct CmmqsMemoryManager;

struct CmmqsDevice;

struct CmmqsObjectHeader {
  const void* ops;  // first operation: destroy (flags); bit 0 of flags also frees the memory
  CmmqsMemHandle memory;
  CmmqsMemoryManager* heap;
  CmmqsDevice* device;
  BYTE pooled;
};
static_assert(offsetof(CmmqsObjectHeader, memory) == 4);
static_assert(offsetof(CmmqsObjectHeader, heap) == 12);
static_assert(offsetof(CmmqsObjectHeader, device) == 16);
static_assert(offsetof(CmmqsObjectHeader, pooled) == 20);

constexpr ULONG CMMQS_DESTROY_FREE = 1;

constexpr ULONG CMMQS_KIND_SURFACE_MANAGER = 0x86;
constexpr ULONG CMMQS_KIND_CLIENT = 0x87;
constexpr ULONG CMMQS_KIND_CLIENT_TABLE = 0x88;
constexpr ULONG CMMQS_KIND_CONTEXT_LIST = 0x8A;
constexpr ULONG CMMQS_KIND_METADATA_NODE = 0x8C;
constexpr ULONG CMMQS_KIND_SURFACE = 0x8D;
constexpr ULONG CMMQS_KIND_BLOCK_RANGE = 0x91;
constexpr ULONG CMMQS_KIND_RESERVE_RANGE_LIST = 0x93;
constexpr ULONG CMMQS_KIND_CHIP = 0x9A;
constexpr ULONG CMMQS_KIND_RING = 0x9E;
constexpr ULONG CMMQS_KIND_CLIENT_KIND4 = 0xA2;
constexpr ULONG CMMQS_KIND_RESERVED_BLOCK = 0xA6;

// An object of `size` bytes from the device's memory, header filled; null when memory ran out.
template <typename T>
T* pCmmqsNewObject(CmmqsDevice* device, CmmqsMemoryManager* heap, ULONG kind, const void* ops) {
  CmmqsMemHandle memory{};
  auto* object = static_cast<T*>(pvCmmqsHeapAlloc(heap, sizeof(T), kind, &memory));
  if (!object) return nullptr;
  object->header.ops = ops;
  object->header.memory = memory;
  object->header.heap = heap;
  object->header.device = device;
  return object;
}

template <typename T>
void vCmmqsDeleteObject(T* object) {
  if (!object) return;
  CmmqsMemHandle memory = object->header.memory;
  vCmmqsHeapFree(&memory);
}

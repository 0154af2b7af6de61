/*
 * Hands out and takes back the image's memory, either plain engine memory or blocks of a device's
 * heap. Having a device decides the source when allocating; when freeing, the marker word directly
 * before the block decides, so no caller has to remember the source. Both kinds of header must
 * therefore end with their marker.
 */
#include "cmmqs_alloc.h"

#include <cstring>

#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_procedures.h"

void* pCmmqsPlainAllocMem(ULONG size) {
  // Adding the 16-byte header to a size above 0xFFFFFFEF would wrap around to a tiny allocation.
  if (size > 0xFFFFFFFFu - sizeof(CmmqsPlainHeader)) return nullptr;
  auto* header = static_cast<CmmqsPlainHeader*>(EngAllocMem(0, size + sizeof(CmmqsPlainHeader), CMMQS_POOL_TAG));
  if (!header) return nullptr;
  // The engine's zero-fill flag is not relied on: the image clears its own blocks.
  std::memset(header, 0, size + sizeof(CmmqsPlainHeader));
  header->marker = CMMQS_PLAIN_MARKER;
  return header + 1;
}

bool bCmmqsPlainFreeMem(void* block) {
  if (!block) return false;
  auto* header = static_cast<CmmqsPlainHeader*>(block) - 1;
  if (header->marker != CMMQS_PLAIN_MARKER) return false;
  // The marker is cleared before the release, so a header that was given back no longer passes the
  // check.
  header->marker = 0;
  EngFreeMem(header);
  return true;
}

void* CMMQS_PROC pCmmqsAllocMem(CmmqsContext*, CmmqsDevice* device, ULONG, ULONG, ULONG size, ULONG type) {
  if (device) return pCmmqsHeapAllocMem(device->memoryManager, type, size);
  return pCmmqsPlainAllocMem(size);
}

ULONG CMMQS_PROC bCmmqsFreeMem(CmmqsContext*, ULONG, void* block, ULONG) {
  // Freeing null succeeds here, while bCmmqsPlainFreeMem answers false for it.
  if (!block) return 1;
  ULONG marker = static_cast<const ULONG*>(block)[-1];
  if (marker == CMMQS_PLAIN_MARKER) return bCmmqsPlainFreeMem(block) ? 1 : 0;
  if (marker != CMMQS_HEAP_MARKER) return 0;
  auto* header = static_cast<CmmqsHeapAllocHeader*>(block) - 1;
  // Heap and block are copied out first, because the header goes away together with the block it
  // describes.
  CmmqsMemHandle handle{header->heap, header->block};
  header->marker = 0;
  vCmmqsHeapFreeBlock(&handle);
  return 1;
}

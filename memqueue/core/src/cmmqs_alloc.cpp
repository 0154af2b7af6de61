#include "cmmqs_alloc.h"

#include <cstring>

void* pCmmqsPlainAllocMem(ULONG size) {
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
  header->marker = 0;
  EngFreeMem(header);
  return true;
}

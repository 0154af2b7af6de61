// The library-wide allocator: one pair shared by every device of this image, replaced at each
// device creation. All library objects are allocated and freed through it.
#pragma once
#include <cstdint>
#include "blit/bltlib.h"

void vBltLibSetAllocator(PFN_BLT_SYSMEM_ALLOC alloc, PFN_BLT_SYSMEM_FREE free);
void* pBltLibAlloc(uint32_t bytes);  // zero-filled by the client, or null
void vBltLibFree(void* p);

/*
 * Keeps one image-wide pair of client allocation callbacks and forwards to it; until a pair is
 * installed, allocation answers null and freeing does nothing.
 */
#include "blt_alloc.h"

namespace {
PFN_BLT_SYSMEM_ALLOC g_SysMemAlloc = nullptr;
PFN_BLT_SYSMEM_FREE g_SysMemFree = nullptr;
}  // namespace

void vBltLibSetAllocator(PFN_BLT_SYSMEM_ALLOC alloc, PFN_BLT_SYSMEM_FREE free) {
    g_SysMemAlloc = alloc;
    g_SysMemFree = free;
}

void* pBltLibAlloc(uint32_t bytes) {
    if (g_SysMemAlloc == nullptr) return nullptr;
    BltSysAllocRecord record = {0, bytes};
    return g_SysMemAlloc(&record);
}

void vBltLibFree(void* p) {
    if (p != nullptr && g_SysMemFree != nullptr) g_SysMemFree(p);
}

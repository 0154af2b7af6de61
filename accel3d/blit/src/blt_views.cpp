// View caches: release of every view and scratch allocation of a context's layout object.
#include "blt_views.h"
#include "blt_alloc.h"
#include "blt_device.h"

namespace {
// Cache position of each view kind (the caches are kept in the order 1, 2, 3, 4, 5, 10, 6, 7, 8, 9).
constexpr uint32_t kCacheOfKind[BLT_VIEW_KINDS + 1] = {0, 0, 1, 2, 3, 4, 6, 7, 8, 9, 5};
}  // namespace

void BltSurfaceLayout::Destroy(uint32_t deleteFlag) {
    this->~BltSurfaceLayout();
    if (deleteFlag) vBltLibFree(this);
}

void BltSurfaceLayout::Release() { Destroy(1); }

void BltSurfaceLayout::ReleaseView(uint32_t kind, BltView* entry) {
    switch (kind) {
        case 1: ReleaseView1(entry); break;
        case 2: ReleaseView2(entry); break;
        case 3: ReleaseView3(entry); break;
        case 4: ReleaseView4(entry); break;
        case 5: ReleaseView5(entry); break;
        case 6: ReleaseView6(entry); break;
        case 7: ReleaseView7(entry); break;
        case 8: ReleaseView8(entry); break;
        case 9: ReleaseView9(entry); break;
        case 10: ReleaseView10(entry); break;
        default: break;
    }
}

void BltSurfaceLayout::ReleaseAllViews() {
    static constexpr uint32_t kReleaseOrder[BLT_VIEW_KINDS] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 9};
    for (uint32_t kind : kReleaseOrder) {
        BltViewCache& cache = Caches[kCacheOfKind[kind]];
        if (cache.Block) {
            for (uint32_t i = 0; i < cache.Capacity; ++i) ReleaseView(kind, &cache.Entries()[i]);
            vBltLibFree(cache.Block);
        }
        cache = {};
    }
    static constexpr uint32_t kScratchOrder[BLT_SCRATCH_ALLOCS] = {0, 1, 2, 3, 5, 4};
    for (uint32_t i : kScratchOrder) {
        if (Scratch[i].Allocation && Device) Device->VidMemFree(Scratch[i].Allocation);
        Scratch[i] = {};
    }
}

// The view-based resolves are not built yet: callers see "not supported" and fall back.
uint32_t dBltResolveThroughMetadata(BltOpState*) { return BLT_UNSUPPORTED; }
uint32_t dBltResolveThroughMask(BltOpState*) { return BLT_UNSUPPORTED; }
uint32_t dBltFilteredResolve(BltOpState*) { return BLT_UNSUPPORTED; }

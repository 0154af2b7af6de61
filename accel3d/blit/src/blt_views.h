// Surface views: the per-context caches of derived surface descriptors, and the multi-pass
// operations that go through them.
#pragma once
#include <cstdint>
#include "blit/bltlib.h"

class BltDevice;
class BltContext;
struct BltOpState;

struct BltView {
    BltSurfaceDesc Desc;
    uint32_t KeyPitch;   // Pitch and PaddedHeight of the surface it was made for; 0, 0 = free
    uint32_t KeyHeight;
    uint32_t LastUse;
    uint32_t Spare;
};
static_assert(sizeof(BltView) == 58 * 4);

// One cache: a block of a count word followed by Capacity entries, from the library allocator.
struct BltViewCache {
    uint32_t* Block;
    uint32_t Capacity;
    BltView* Entries() const { return reinterpret_cast<BltView*>(Block + 1); }
};

struct BltScratchAlloc {
    void* Allocation;
    uint32_t Reserved;
    BltQword GpuAddress;
    uint32_t FamilyWords[2];
};
static_assert(sizeof(BltScratchAlloc) == 24);

constexpr uint32_t BLT_VIEW_KINDS = 10;
constexpr uint32_t BLT_SCRATCH_ALLOCS = 6;

class BltSurfaceLayout {
public:
    virtual void Destroy(uint32_t deleteFlag);  // slot 0
    virtual void Release();                     // slot 1
    virtual uint32_t OnInit() = 0;              // slot 2
    // Slots 3 to 22: CreateView and ReleaseView for view kinds 1 to 10.
    virtual uint32_t CreateView1(BltView* entry, const BltSurfaceDesc* surface) = 0;
    virtual void ReleaseView1(BltView* entry) = 0;
    virtual uint32_t CreateView2(BltView* entry, const BltSurfaceDesc* surface) = 0;
    virtual void ReleaseView2(BltView* entry) = 0;
    virtual uint32_t CreateView3(BltView* entry, const BltSurfaceDesc* surface) = 0;
    virtual void ReleaseView3(BltView* entry) = 0;
    virtual uint32_t CreateView4(BltView* entry, const BltSurfaceDesc* surface) = 0;
    virtual void ReleaseView4(BltView* entry) = 0;
    virtual uint32_t CreateView5(BltView* entry, const BltSurfaceDesc* surface) = 0;
    virtual void ReleaseView5(BltView* entry) = 0;
    virtual uint32_t CreateView6(BltView* entry, const BltSurfaceDesc* surface) = 0;
    virtual void ReleaseView6(BltView* entry) = 0;
    virtual uint32_t CreateView7(BltView* entry, const BltSurfaceDesc* surface) = 0;
    virtual void ReleaseView7(BltView* entry) = 0;
    virtual uint32_t CreateView8(BltView* entry, const BltSurfaceDesc* surface) = 0;
    virtual void ReleaseView8(BltView* entry) = 0;
    virtual uint32_t CreateView9(BltView* entry, const BltSurfaceDesc* surface) = 0;
    virtual void ReleaseView9(BltView* entry) = 0;
    virtual uint32_t CreateView10(BltView* entry, const BltSurfaceDesc* surface) = 0;
    virtual void ReleaseView10(BltView* entry) = 0;

    void ReleaseView(uint32_t kind, BltView* entry);
    void ReleaseAllViews();

    uint32_t UseCounter = 0;
    BltViewCache Caches[BLT_VIEW_KINDS] = {};  // kinds 1, 2, 3, 4, 5, 10, 6, 7, 8, 9
    BltScratchAlloc Scratch[BLT_SCRATCH_ALLOCS] = {};  // kinds 4 and 5, 6, 7, 8, 9, 10
    BltDevice* Device = nullptr;

protected:
    ~BltSurfaceLayout() = default;
};

// The resolves that run through views (resolve modes 3, 4 and the filtered sub-modes).
uint32_t dBltResolveThroughMetadata(BltOpState* op);
uint32_t dBltResolveThroughMask(BltOpState* op);
uint32_t dBltFilteredResolve(BltOpState* op);

// The layout every family starts from until its views are built: each CreateView answers
// "not supported" and each ReleaseView has nothing to release.
class BltSurfaceLayoutNoViews : public BltSurfaceLayout {
public:
    uint32_t OnInit() override { return BLT_OK; }
    uint32_t CreateView1(BltView*, const BltSurfaceDesc*) override { return BLT_UNSUPPORTED; }
    void ReleaseView1(BltView*) override {}
    uint32_t CreateView2(BltView*, const BltSurfaceDesc*) override { return BLT_UNSUPPORTED; }
    void ReleaseView2(BltView*) override {}
    uint32_t CreateView3(BltView*, const BltSurfaceDesc*) override { return BLT_UNSUPPORTED; }
    void ReleaseView3(BltView*) override {}
    uint32_t CreateView4(BltView*, const BltSurfaceDesc*) override { return BLT_UNSUPPORTED; }
    void ReleaseView4(BltView*) override {}
    uint32_t CreateView5(BltView*, const BltSurfaceDesc*) override { return BLT_UNSUPPORTED; }
    void ReleaseView5(BltView*) override {}
    uint32_t CreateView6(BltView*, const BltSurfaceDesc*) override { return BLT_UNSUPPORTED; }
    void ReleaseView6(BltView*) override {}
    uint32_t CreateView7(BltView*, const BltSurfaceDesc*) override { return BLT_UNSUPPORTED; }
    void ReleaseView7(BltView*) override {}
    uint32_t CreateView8(BltView*, const BltSurfaceDesc*) override { return BLT_UNSUPPORTED; }
    void ReleaseView8(BltView*) override {}
    uint32_t CreateView9(BltView*, const BltSurfaceDesc*) override { return BLT_UNSUPPORTED; }
    void ReleaseView9(BltView*) override {}
    uint32_t CreateView10(BltView*, const BltSurfaceDesc*) override { return BLT_UNSUPPORTED; }
    void ReleaseView10(BltView*) override {}
};

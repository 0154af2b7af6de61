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
    uint32_t CreateView(uint32_t kind, BltView* entry, const BltSurfaceDesc* surface);
    void ReleaseAllViews();
    // The cached view of `kind` (1 to 10) for a surface: 0 and the view, 1 for a null surface or
    // result pointer (2 for both in kind 5), 2 when no entry could be had, else CreateView's status.
    uint32_t GetView(uint32_t kind, const BltSurfaceDesc* surface, const BltSurfaceDesc** view);

    // Scratch `index` (0 to 5) holds at least `size` bytes: it is reallocated only when smaller,
    // and a failed allocation leaves its kept size 0 so the next request tries again.
    uint32_t GrowScratch(uint32_t index, uint32_t flags, uint32_t size, uint32_t alignment);
    static uint32_t ScratchSize(const BltScratchAlloc& s) { return s.FamilyWords[0]; }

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

// Small routines on an operation state and on descriptors, shared by the family layers.
uint32_t IsLinearCode(uint32_t v);
uint32_t IsThinTiledCode(uint32_t v);
uint32_t IsBufferPass(const BltOpState& op);
// The elements a buffer pass moves from its destination rectangle's left edge, its source read
// from `sourceLeft`: cut to the target row's width and to what the source row holds from there.
uint32_t BufferPassElements(const BltOpState& op, const BltRect& r, int32_t sourceLeft);
uint32_t IsBufferOrForced(const BltOpState& op);
uint32_t SourceIsLinearGeneral(const BltOpState& op);
uint32_t TargetIsLinearGeneral(const BltOpState& op);
uint32_t WantsSrgbRead(const BltOpState& op, uint32_t flag);
BltRect RotateRect(uint32_t turns, int32_t width, int32_t height, const BltRect& rect);
uint32_t RectCoversSurface(const BltRect& rect, const BltSurfaceDesc& desc);
float TexelStep(uint32_t n, uint32_t mode);
float TentWeight(float rx, float ry, BltPoint position);
// Taps of four words (dx, dy, sample index, weight bits); answers the pixel's sample count.
uint32_t OrderFilterTaps(const BltOpState& op, uint32_t count, float radius, uint32_t* out, uint32_t set);
// Centred positions (16 floats), moments and inverse (4 floats each) of one sample set.
void ComputeFilterFit(const BltOpState& op, float scale, uint32_t set, float* offsets, float* moments, float* inverse);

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

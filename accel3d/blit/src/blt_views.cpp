// View caches and the multi-pass resolves that run through them, with the filter data those
// resolves hand to the family layers.
#include "blt_views.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include "blt_alloc.h"
#include "blt_device.h"
#include "blt_ops.h"

namespace {
// Cache position of each view kind (the caches are kept in the order 1, 2, 3, 4, 5, 10, 6, 7, 8, 9).
constexpr uint32_t kCacheOfKind[BLT_VIEW_KINDS + 1] = {0, 0, 1, 2, 3, 4, 6, 7, 8, 9, 5};
// Scratch allocation of each view kind that uses one (kinds 4 and 5 share the first).
constexpr int kScratchOfKind[BLT_VIEW_KINDS + 1] = {-1, -1, -1, -1, 0, 0, 1, 2, 3, 4, 5};
// A kind keeps up to 16 pitch and height pairs; the next new pair replaces the entry used longest
// ago.
constexpr uint32_t kMaxViewsPerKind = 16;
}  // namespace

// The defaulted destructor frees neither the view blocks nor the scratch, so ReleaseAllViews has
// to run beforehand for that memory to be returned. A nonzero flag hands the object itself to
// vBltLibFree, so it must come from the library allocator.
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

uint32_t BltSurfaceLayout::CreateView(uint32_t kind, BltView* entry, const BltSurfaceDesc* surface) {
    switch (kind) {
        case 1: return CreateView1(entry, surface);
        case 2: return CreateView2(entry, surface);
        case 3: return CreateView3(entry, surface);
        case 4: return CreateView4(entry, surface);
        case 5: return CreateView5(entry, surface);
        case 6: return CreateView6(entry, surface);
        case 7: return CreateView7(entry, surface);
        case 8: return CreateView8(entry, surface);
        case 9: return CreateView9(entry, surface);
        case 10: return CreateView10(entry, surface);
        default: return BLT_INVALID;
    }
}

// Returns the layout to its empty state: views first, then the scratch memory whose addresses
// their descriptors carry. Descriptor pointers handed out by GetView dangle afterwards. A later
// GetView allocates its cache block anew.
void BltSurfaceLayout::ReleaseAllViews() {
    static constexpr uint32_t kReleaseOrder[BLT_VIEW_KINDS] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 9};
    for (uint32_t kind : kReleaseOrder) {
        BltViewCache& cache = Caches[kCacheOfKind[kind]];
        if (cache.Block) {
            // Free entries are passed too, so a ReleaseView implementation has to accept a zeroed
            // entry.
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

// Looks an entry up by pitch and padded height, builds it through CreateView when it is stale,
// then writes the addresses again on each successful call. The result points into the cache: a
// later lookup of the same kind can change it, even for another surface of equal pitch and height,
// so callers that need it longer copy the descriptor.
uint32_t BltSurfaceLayout::GetView(uint32_t kind, const BltSurfaceDesc* surface, const BltSurfaceDesc** view) {
    if (kind == 0 || kind > BLT_VIEW_KINDS) return BLT_INVALID;
    if (surface == nullptr || view == nullptr) return kind == 5 ? BLT_OUT_OF_MEMORY : BLT_FAILED;
    // 0 x 0 is the key of a free entry: an empty surface would be handed a blank view.
    if (surface->Pitch == 0 || surface->PaddedHeight == 0) return kind == 5 ? BLT_OUT_OF_MEMORY : BLT_INVALID;
    // The depth scratch copies the metadata words of the surface's scratch-metadata view; taken
    // first so that a wrap of the use counter inside it cannot free the entry we hand out.
    const BltSurfaceDesc* view5 = nullptr;
    if (kind == 9) {
        const uint32_t status = GetView(5, surface, &view5);
        if (status != BLT_OK) return status;
    }
    // Once the 32-bit counter wraps to 0, old LastUse values would look newer than fresh ones and
    // the replacement below would evict the wrong entries. Dropping every view restarts the ages
    // together.
    if (++UseCounter == 0) ReleaseAllViews();

    BltViewCache& cache = Caches[kCacheOfKind[kind]];
    const uint32_t keyPitch = surface->Pitch, keyHeight = surface->PaddedHeight;
    BltView* entry = nullptr;
    // Takes the first entry that matches or is free, so a new block fills from the front.
    for (uint32_t i = 0; i < cache.Capacity && !entry; ++i) {
        BltView& e = cache.Entries()[i];
        if ((e.KeyPitch == keyPitch && e.KeyHeight == keyHeight) || (e.KeyPitch == 0 && e.KeyHeight == 0)) entry = &e;
    }
    // The block is allocated on the kind's first use: 4 + 16 * 232 = 3716 bytes. Zeroing it gives
    // every entry the 0 x 0 key that means free. If the allocation fails, Capacity stays 0, the
    // search below finds nothing and the call answers BLT_OUT_OF_MEMORY.
    if (!entry && cache.Capacity == 0) {
        const uint32_t bytes = 4 + kMaxViewsPerKind * (uint32_t)sizeof(BltView);
        uint32_t* block = static_cast<uint32_t*>(pBltLibAlloc(bytes));
        if (block) {
            std::memset(block, 0, bytes);
            block[0] = kMaxViewsPerKind;
            cache.Block = block;
            cache.Capacity = kMaxViewsPerKind;
            entry = &cache.Entries()[0];
        }
    }
    // The cache is full and nothing matched, so the entry with the smallest LastUse is reused; its
    // old view is released in the stale branch.
    if (!entry) {
        for (uint32_t i = 0; i < cache.Capacity; ++i) {
            BltView& e = cache.Entries()[i];
            if (!entry || e.LastUse < entry->LastUse) entry = &e;
        }
    }
    if (!entry) return BLT_OUT_OF_MEMORY;

    entry->LastUse = UseCounter;
    // The mask view also depends on the sample count; the spare word keeps the one it was made for.
    // A scratch view is made again once a failed growth has left its scratch empty.
    const int scratch = kScratchOfKind[kind];
    const bool stale = entry->KeyPitch != keyPitch || entry->KeyHeight != keyHeight ||
                       (kind == 2 && entry->Spare != surface->SampleCount) ||
                       (scratch >= 0 && Scratch[scratch].Allocation == nullptr);
    if (stale) {
        ReleaseView(kind, entry);
        // The key is cleared before CreateView so that a failure leaves the entry free. With the
        // old key in place, the next lookup could match a view that has already been released.
        entry->KeyPitch = entry->KeyHeight = 0;
        const uint32_t status = CreateView(kind, entry, surface);
        if (status != BLT_OK) return kind == 5 ? BLT_OUT_OF_MEMORY : status;
        entry->KeyPitch = keyPitch;
        entry->KeyHeight = keyHeight;
        entry->Spare = kind == 2 ? surface->SampleCount : 0;
    }

    // The key holds only pitch and padded height, so two surfaces of the same size share an entry.
    // Whatever belongs to the particular surface or to the current scratch is therefore written on
    // hits as well as after a rebuild.
    BltSurfaceDesc& d = entry->Desc;
    switch (kind) {
        case 1:
            d.Allocation = surface->MetaAllocation;
            d.GpuAddress = surface->MetaAddress;
            break;
        case 2:
            d.Allocation = surface->Meta2Allocation;
            d.GpuAddress = surface->Meta2Address;
            d.BaseTileSwizzle = surface->Meta2TileSwizzle;
            break;
        case 3:
            break;
        case 5:
            d.Allocation = surface->Allocation;
            d.GpuAddress = surface->GpuAddress;
            d.BaseTileSwizzle = surface->BaseTileSwizzle;
            d.Width = surface->Width;
            d.Height = surface->Height;
            d.AuxAllocation = surface->Allocation;
            d.AuxAddress = surface->GpuAddress;
            d.AuxTileSwizzle = surface->BaseTileSwizzle;
            // Scratch 0 is also the memory behind view 4, so what DecodeMetadata writes into view
            // 4 is the metadata this view refers to.
            d.MetaAllocation = Scratch[0].Allocation;
            d.MetaAddress = Scratch[0].GpuAddress;
            break;
        case 9: {
            // Copies every field from MetaFlags up to, but not including, Reserved1 as raw bytes.
            // It relies on the order of the fields in BltSurfaceDesc: a field moved into or out of
            // that range changes what is copied.
            std::memcpy(&d.MetaFlags, &view5->MetaFlags,
                        offsetof(BltSurfaceDesc, Reserved1) - offsetof(BltSurfaceDesc, MetaFlags));
            constexpr uint32_t kCopied = 0x1B;  // bits 0, 1, 3 and 4
            // Own flags of 0x24 with view 5 flags of 0x0F give 0x24 | 0x0B = 0x2F: bit 2 of view 5
            // is masked out and the view's own bits 2 and 5 survive.
            d.Flags = (d.Flags & ~kCopied) | (view5->Flags & kCopied);
            d.Allocation = Scratch[scratch].Allocation;
            d.GpuAddress = Scratch[scratch].GpuAddress;
            break;
        }
        // Kinds 4, 6, 7, 8 and 10 arrive here. Each has a scratch number in kScratchOfKind, so the
        // index is not -1.
        default:
            d.Allocation = Scratch[scratch].Allocation;
            d.GpuAddress = Scratch[scratch].GpuAddress;
            break;
    }
    *view = &d;
    return BLT_OK;
}

// ---- small routines ----

uint32_t IsLinearCode(uint32_t v) { return v <= 1; }
uint32_t IsThinTiledCode(uint32_t v) { return v == 2 || v == 3; }

namespace {
bool IsOneRowBuffer(const BltSurfaceDesc& d) { return d.TileMode == 0 && d.PaddedHeight == 1; }
}  // namespace

// Needs exactly one target and at most one source, each a single row with tile mode 0. Without a
// source the target alone decides; two or more sources answer 0.
uint32_t IsBufferPass(const BltOpState& op) {
    if (op.TargetCount != 1 || !op.Targets || !IsOneRowBuffer(op.Targets[0])) return 0;
    if (op.SourceCount == 0) return 1;
    return op.SourceCount == 1 && op.Sources && IsOneRowBuffer(op.Sources[0]);
}

// Reads Targets[0] unchecked, so it is meant for an operation that IsBufferPass accepted. With a
// rectangle from 10 to 100, a target width of 64 and a source width of 50 read from 0, the counts
// are 90, then 54, then 50. The 64-bit differences cannot overflow, and an empty or negative
// result becomes 0.
uint32_t BufferPassElements(const BltOpState& op, const BltRect& r, int32_t sourceLeft) {
    // The pass draws rows as wide as the engine allows, so no scissor stops it at the row's end.
    int64_t n = std::min<int64_t>((int64_t)r.right - r.left, (int64_t)op.Targets[0].Width - r.left);
    if (op.SourceCount && op.Sources) n = std::min<int64_t>(n, (int64_t)op.Sources[0].Width - sourceLeft);
    return n > 0 ? (uint32_t)n : 0;
}

// Bit 17 of OpFlags or bit 7 of OpFlags2 gives the same answer as a real buffer pass, whatever the
// surfaces look like.
uint32_t IsBufferOrForced(const BltOpState& op) {
    if (IsBufferPass(op)) return 1;
    if (op.OpFlags & (1u << 17)) return 1;
    return (op.OpFlags2 >> 7) & 1;
}

uint32_t SourceIsLinearGeneral(const BltOpState& op) {
    return op.SourceCount && op.Sources && op.Sources[0].TileMode == 0;
}
uint32_t TargetIsLinearGeneral(const BltOpState& op) {
    return op.TargetCount && op.Targets && op.Targets[0].TileMode == 0;
}

// The answer is bit 8 of OpFlags, except that for kinds 19, 22, 23 and 24 a nonzero `flag` turns
// it off.
uint32_t WantsSrgbRead(const BltOpState& op, uint32_t flag) {
    const uint32_t bit = (op.OpFlags >> 8) & 1;
    const uint32_t k = op.Kind;
    if (k == 19 || k == 22 || k == 23 || k == 24) return flag == 0 ? bit : 0;
    return bit;
}

// w and h are the extents of the rotated space, since a quarter turn subtracts y edges from w and
// x edges from h. With one turn and w = 100, the rectangle (10, 20, 30, 50) becomes (50, 10, 80,
// 30), so its 20 x 30 size turns into 30 x 20. A turn count of 0 or above 3 leaves the position
// alone.
BltRect RotateRect(uint32_t turns, int32_t w, int32_t h, const BltRect& r) {
    BltRect o = r;
    switch (turns) {
        case 1: o = {w - r.bottom, r.left, w - r.top, r.right}; break;
        case 2: o = {w - r.right, h - r.bottom, w - r.left, h - r.top}; break;
        case 3: o = {r.top, h - r.right, r.bottom, h - r.left}; break;
        default: break;
    }
    // The corners are put in order even when no turn is made, so a mirrored input rectangle comes
    // back unmirrored.
    if (o.left > o.right) std::swap(o.left, o.right);
    if (o.top > o.bottom) std::swap(o.top, o.bottom);
    return o;
}

// A rectangle reaching past the surface still counts: (-1, -1, 65, 65) covers a 64 x 64 surface.
uint32_t RectCoversSurface(const BltRect& rect, const BltSurfaceDesc& desc) {
    return rect.left <= 0 && rect.top <= 0 && (int64_t)rect.right >= desc.Width && (int64_t)rect.bottom >= desc.Height;
}

// n = 4 gives 0.25, or 0.125 in mode 2. n must not be 0.
float TexelStep(uint32_t n, uint32_t mode) {
    const float step = 1.0f / (float)n;
    return mode == 2 ? step * 0.5f : step;
}

// The weight is a product of two slopes and is not normalised: radii of 8 and the point (2, -4)
// give 6 * 4 = 24. Each factor is clamped before multiplying, because two negative factors would
// otherwise give a point outside both radii a positive weight.
float TentWeight(float rx, float ry, BltPoint p) {
    const float wx = rx - std::fabs((float)p.x), wy = ry - std::fabs((float)p.y);
    return (wx > 0.0f ? wx : 0.0f) * (wy > 0.0f ? wy : 0.0f);
}

// The pixel's own samples come first, then neighbour samples are added one at a time, each chosen
// for being far from the taps already taken and near the centre. `out` needs four words for each
// tap, up to the smaller of count and 64. The return value is the sample count, not the number of
// taps written.
uint32_t OrderFilterTaps(const BltOpState& op, uint32_t count, float radius, uint32_t* out, uint32_t set) {
    const BltPoint* s = op.Context ? op.Context->Device->SamplePositions(op, set) : nullptr;
    const uint32_t n = op.SampleCount;
    // Without own samples there is neither a neighbour candidate nor a previous tap to measure from.
    if (s == nullptr || out == nullptr || n == 0) return 0;
    // h is the distance between adjacent pixels in the units of the sample positions, as used when
    // a sample is shifted into a neighbour below. A SampleCode of 8 gives 17.
    const int32_t h = 2 * (int32_t)op.SampleCode + 1;
    BltPoint chosen[64];
    const uint32_t total = count < 64 ? count : 64;
    auto store = [&](uint32_t t, int32_t dx, int32_t dy, uint32_t index, BltPoint p) {
        const float w = TentWeight(radius, radius, p);
        out[4 * t + 0] = (uint32_t)dx;
        out[4 * t + 1] = (uint32_t)dy;
        out[4 * t + 2] = index;
        std::memcpy(&out[4 * t + 3], &w, 4);
        chosen[t] = p;
    };
    uint32_t t = 0;
    // When count is smaller than the sample count only the first own samples are stored and the
    // neighbour loop does not run. Otherwise at least one tap exists before that loop, which
    // chosen[t - 1] relies on.
    for (; t < n && t < total; ++t) store(t, 0, 0, t, s[t]);

    static constexpr int32_t kDir[5][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}};
    const bool odd = (op.OpFlags & (1u << 27)) && (op.OpFlags & (1u << 28));
    // Entry 0 of kDir is the pixel itself and is not visited again. k cycles 1, 2, 3, 4 and so
    // begins with the vertical neighbours; starting at 3 gives 3, 4, 1, 2, horizontal ones first.
    uint32_t k = odd || ((op.OpFlags & (1u << 25)) && (set & 1)) ? 3 : 1;
    const int64_t limit = (int64_t)(h / 2) * (h / 2);
    for (; t < total; ++t) {
        const int32_t dx = kDir[k][0], dy = kDir[k][1];
        int best = -1;
        float bestScore = 0.0f;
        int64_t bestFar = 0;
        for (uint32_t l = 0; l < n; ++l) {
            const BltPoint p = {s[l].x + h * dx, s[l].y + h * dy};
            // Spacing becomes the smallest squared distance from this candidate to any tap already
            // chosen; the starting value is just a large number.
            int64_t spacing = 10 * (int64_t)h * h + 1;
            for (uint32_t c = 0; c < t; ++c) {
                const int64_t ex = p.x - chosen[c].x, ey = p.y - chosen[c].y;
                if (ex * ex + ey * ey < spacing) spacing = ex * ex + ey * ey;
            }
            // With h = 17 the cap is 8 * 8 = 64: candidates at least 8 units from every tap count
            // as equally well spaced, and the weight alone ranks them.
            if (spacing > limit) spacing = limit;
            const float score = (float)spacing * TentWeight(radius, radius, p);
            const int64_t fx = p.x - chosen[t - 1].x, fy = p.y - chosen[t - 1].y;
            const int64_t far = fx * fx + fy * fy;
            // Equal scores go to the candidate farther from the previous tap. Candidates outside
            // the radius all score 0, so this rule also picks among them, and the winner is stored
            // with weight 0.
            if (best < 0 || score > bestScore || (score == bestScore && far > bestFar)) {
                best = (int)l;
                bestScore = score;
                bestFar = far;
            }
        }
        if (best < 0) break;
        store(t, dx, dy, (uint32_t)best, {s[best].x + h * dx, s[best].y + h * dy});
        k = k % 4 + 1;
    }
    return n;
}

// Centres up to 8 sample positions on their mean, sums their second moments over the 3 x 3 pixel
// neighbourhood and inverts that symmetric 2 x 2 matrix. Without sample positions all outputs are
// zero.
void ComputeFilterFit(const BltOpState& op, float scale, uint32_t set, float* offsets, float* moments, float* inverse) {
    std::memset(offsets, 0, 16 * sizeof(float));
    const BltPoint* s = op.Context ? op.Context->Device->SamplePositions(op, set) : nullptr;
    const uint32_t n = op.SampleCount > 8 ? 8 : op.SampleCount;
    double x[8] = {}, y[8] = {}, mx = 0.0, my = 0.0;
    for (uint32_t i = 0; s && i < n; ++i) {
        // The scale brings positions to pixel units, matching the whole-pixel steps dx and dy
        // below: at a scale of 16, a position of 4 becomes 0.25.
        x[i] = s[i].x / (double)scale;
        y[i] = s[i].y / (double)scale;
        mx += x[i] / n;
        my += y[i] / n;
    }
    double sxx = 0.0, sxy = 0.0, syy = 0.0;
    for (uint32_t i = 0; s && i < n; ++i) {
        x[i] -= mx;
        y[i] -= my;
        offsets[2 * i] = (float)x[i];
        offsets[2 * i + 1] = (float)y[i];
        // A single sample is centred to (0, 0), so its nine offsets sum to sxx = 6, syy = 6 and
        // sxy = 0. The determinant is then 36 and the inverse has 1/6 on its diagonal.
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                sxx += (dx + x[i]) * (dx + x[i]);
                sxy += (dx + x[i]) * (dy + y[i]);
                syy += (dy + y[i]) * (dy + y[i]);
            }
        }
    }
    moments[0] = (float)sxx;
    moments[1] = moments[2] = (float)sxy;
    moments[3] = (float)syy;
    const double det = sxx * syy - sxy * sxy;
    const double inv = det != 0.0 ? 1.0 / det : 0.0;  // a degenerate set gives a zero inverse
    inverse[0] = (float)(syy * inv);
    inverse[1] = inverse[2] = (float)(-sxy * inv);
    inverse[3] = (float)(sxx * inv);
}

// ---- the multi-pass resolves ----

namespace {

constexpr uint32_t kOpBit6 = 1u << 6;
constexpr uint32_t kOpSrgbPair = (1u << 7) | (1u << 8);
constexpr uint32_t kOpBit25 = 1u << 25;
constexpr uint32_t kOpBit31 = 1u << 31;

BltRect Whole(const BltSurfaceDesc& d) { return {0, 0, (int32_t)d.Width, (int32_t)d.Height}; }
BltRect WholeAllocation(const BltSurfaceDesc& d) { return {0, 0, (int32_t)d.Pitch, (int32_t)d.PaddedHeight}; }
// Leaves out a border of one texel. A width of 2 gives left 1 and right 1, an empty rectangle.
BltRect Inner(const BltSurfaceDesc& d) { return {1, 1, (int32_t)d.Width - 1, (int32_t)d.Height - 1}; }

BltSurfaceLayout& Layout(const BltOpState& op) { return *op.Context->SurfaceLayout; }
BltDevice& Device(const BltOpState& op) { return *op.Context->Device; }

// A pass on the request's context with one rectangle pair and every channel written.
BltOpState Pass(const BltOpState& request, uint32_t kind, const BltRect* src, const BltRect* dst) {
    BltOpState op;
    vBltInitOpState(&op, request.Context);
    op.Kind = kind;
    op.WriteMask = 15;
    op.RectCount = 1;
    // The rectangles are kept by address, so the caller's variables must live until dBltExecute
    // has returned.
    op.SrcRects = src;
    op.DstRects = dst;
    return op;
}

// Views 1 and 3 decoded side by side into view 4.
uint32_t DecodeMetadata(const BltOpState& request, const BltSurfaceDesc& src) {
    const BltSurfaceDesc *v1, *v3, *v4;
    uint32_t status = Layout(request).GetView(1, &src, &v1);
    if (status == BLT_OK) status = Layout(request).GetView(3, &src, &v3);
    if (status == BLT_OK) status = Layout(request).GetView(4, &src, &v4);
    if (status != BLT_OK) return status;
    // Sources takes an array, so the two cached descriptors are copied next to each other, view 1
    // first.
    const BltSurfaceDesc sources[2] = {*v1, *v3};
    const BltRect srcRect = WholeAllocation(*v1), dstRect = WholeAllocation(*v4);
    BltOpState op = Pass(request, BLT_KIND_META_DECODE, &srcRect, &dstRect);
    op.Sources = sources;
    op.SourceCount = 2;
    op.Targets = v4;
    op.TargetCount = 1;
    op.SampleCount = 1;
    return dBltExecute(&op);
}

// The first stage of the filtered resolve: expand the mask and clear the edge marks of view 6.
uint32_t ExpandMaskAndClear(const BltOpState& request, const BltSurfaceDesc& src) {
    const BltSurfaceDesc *v5, *v6;
    uint32_t status = Layout(request).GetView(6, &src, &v6);
    if (status == BLT_OK) status = DecodeMetadata(request, src);
    // A view 5 lookup reads the current address of scratch 0, which view 4 shares. Looking it up
    // after the decode picks up that address as the decode left it.
    if (status == BLT_OK) status = Layout(request).GetView(5, &src, &v5);
    if (status != BLT_OK) return status;
    const bool extended = Device(request).ExtendedFilterPath == 1;
    const BltRect rect = Whole(src);
    BltOpState op = Pass(request, BLT_KIND_META_EXPAND, &rect, &rect);
    op.Targets = &src;
    op.TargetCount = 1;
    vBltSetSampleInfo(&op, src);
    op.OpFlags = request.OpFlags & kOpBit25;
    if (extended) {
        op.DepthTarget = v5;
        op.OpFlags = (op.OpFlags | kOpBit31) & ~kOpBit6;
    }
    // Only a surface flagged with colour metadata gets this pass; the mask expand after it runs in
    // either case, reusing the same operation with another Kind. On the extended path bit 6 is
    // clear for the first pass and set for the second.
    if (src.Flags & BLT_DESC_COLOR_META) {
        status = dBltExecute(&op);
        if (status != BLT_OK) return status;
    }
    op.Kind = request.ResolveSubMode == 4 ? BLT_KIND_THIRD_EXPAND : BLT_KIND_MASK_EXPAND;
    if (extended) op.OpFlags |= kOpBit6;
    status = dBltExecute(&op);
    if (status != BLT_OK) return status;

    static const uint32_t kZero[4] = {};
    const BltRect clear = Whole(*v6);
    BltOpState fill = Pass(request, BLT_KIND_FILL, &clear, &clear);
    fill.Targets = v6;
    fill.TargetCount = 1;
    fill.OpFlags = BLT_OP_FILL_COLOR;
    fill.SampleCount = 1;
    fill.FillColor = kZero;
    return dBltExecute(&fill);
}

struct FilterRecords {
    float Offsets[4][16];
    float Moments[4][4];
    float Inverse[4][4];
};

// Runs the filtered resolve as a fixed sequence: expand and clear, split, gather, edges, fit,
// apply. Each pass reads views that earlier ones wrote, so the order matters. The first failure
// ends the chain, and what earlier passes wrote to the destination stays there.
uint32_t FilteredResolveChain(BltOpState* request) {
    BltSurfaceLayout& layout = Layout(*request);
    const BltSurfaceDesc& src = request->Sources[0];
    const BltSurfaceDesc& dst = request->Targets[0];
    const bool mask = request->ResolveSubMode == 4;
    const bool extended = Device(*request).ExtendedFilterPath == 1;
    // Each view is taken by value at once: a later lookup may rebuild an entry in place.
    BltSurfaceDesc view2 = {}, view6, view7, view8, view9, view10 = {};
    auto get = [&](uint32_t kind, BltSurfaceDesc* out) {
        const BltSurfaceDesc* v = nullptr;
        const uint32_t s = layout.GetView(kind, &src, &v);
        if (s == BLT_OK) *out = *v;
        return s;
    };
    uint32_t status = get(6, &view6);
    if (status == BLT_OK) status = get(7, &view7);
    if (status == BLT_OK) status = get(8, &view8);
    if (status == BLT_OK) status = get(9, &view9);
    if (status == BLT_OK) status = ExpandMaskAndClear(*request, src);
    // view2 and view10 stay zeroed unless the mask sub-mode or the extended path needs them, and
    // the code below uses them only under those same conditions.
    if (status == BLT_OK && mask) status = get(2, &view2);
    if (status == BLT_OK && extended) status = get(10, &view10);
    if (status != BLT_OK) return status;
    const uint32_t carried = request->OpFlags & (kOpSrgbPair | kOpBit25);
    const BltRect whole = Whole(src);

    // Plain resolve into the destination, edge marks into view 7.
    const BltSurfaceDesc split[2] = {dst, view7};
    BltOpState op = Pass(*request, BLT_KIND_FILTER_SPLIT, &whole, &whole);
    op.Sources = &src;
    op.SourceCount = 1;
    op.Targets = split;
    op.TargetCount = 2;
    op.DepthTarget = &view9;
    vBltSetSampleInfo(&op, src);
    // Set after vBltSetSampleInfo so that the request's own sample count is the one that stands.
    op.SampleCount = request->SampleCount;
    op.ResolveMode = 2;
    op.ResolveSamples = request->ResolveSamples;
    op.OpFlags = carried;
    if ((status = dBltExecute(&op)) != BLT_OK) return status;

    // The gather pass reuses `op`, so the depth target, rectangles and sample settings of the
    // split pass still apply. Without a mask the second array slot merely repeats src, and
    // SourceCount 1 leaves it out.
    const BltSurfaceDesc gatherSources[2] = {src, mask ? view2 : src};
    const BltSurfaceDesc gather[3] = {dst, view6, view7};
    op.Kind = mask ? BLT_KIND_FILTER_GATHER_MASK : BLT_KIND_FILTER_GATHER;
    op.Sources = gatherSources;
    op.SourceCount = mask ? 2 : 1;
    op.Targets = gather;
    op.TargetCount = 3;
    // Bit 6 is clear for the split pass and set for this pass and all that follow.
    op.OpFlags = carried | kOpBit6;
    if ((status = dBltExecute(&op)) != BLT_OK) return status;

    const BltRect inner9 = Inner(view9);
    BltOpState edges = Pass(*request, BLT_KIND_FILTER_EDGES, &inner9, &inner9);
    edges.Sources = &view6;
    edges.SourceCount = 1;
    // Outside the extended path this pass is given no colour target, and view 9 as depth target is
    // the only surface it can update.
    if (extended) {
        edges.Targets = &view10;
        edges.TargetCount = 1;
    }
    edges.DepthTarget = &view9;
    edges.OpFlags = (request->OpFlags & kOpBit25) | kOpBit6;
    if ((status = dBltExecute(&edges)) != BLT_OK) return status;

    // `fit` and `apply` both point into these records, so they have to live until the last
    // dBltExecute returns.
    FilterRecords records;
    std::memset(&records, 0, sizeof(records));
    // With bit 25 there are four sample sets, each with its own offsets and matrices; otherwise
    // only set 0 is computed.
    const uint32_t sets = (request->OpFlags & kOpBit25) ? 4 : 1;
    const BltRect inner8 = Inner(view8);
    BltOpState fit = Pass(*request, BLT_KIND_FILTER_FIT, &inner8, &inner8);
    fit.Sources = &view7;
    fit.SourceCount = 1;
    fit.Targets = &view8;
    fit.TargetCount = 1;
    fit.DepthTarget = &view9;
    fit.OpFlags = (request->OpFlags & kOpBit25) | kOpBit6;
    for (uint32_t s = 0; s < sets; ++s) {
        ComputeFilterFit(*request, 16.0f, s, records.Offsets[s], records.Moments[s], records.Inverse[s]);
        fit.FilterMoments[s] = records.Moments[s];
        fit.FilterInverse[s] = records.Inverse[s];
        fit.FilterOffsets[s] = records.Offsets[s];
    }
    if ((status = dBltExecute(&fit)) != BLT_OK) return status;

    // The position of view 8 depends on the mode: the list is src, view 8 at its shortest and src,
    // view 2, view 8, view 10 at its longest. The apply Kind is chosen by the same mask flag, so
    // the two must change together.
    BltSurfaceDesc applySources[4];
    uint32_t count = 0;
    applySources[count++] = src;
    if (mask) applySources[count++] = view2;
    applySources[count++] = view8;
    if (extended) applySources[count++] = view10;
    // Only the interior is filtered; the outermost pixels of the destination keep what the earlier
    // passes wrote.
    const BltRect innerDst = Inner(dst);
    BltOpState apply = Pass(*request, mask ? BLT_KIND_FILTER_APPLY_MASK : BLT_KIND_FILTER_APPLY, &innerDst, &innerDst);
    apply.Sources = applySources;
    apply.SourceCount = count;
    apply.Targets = &dst;
    apply.TargetCount = 1;
    apply.DepthTarget = &view9;
    // These are arrays of pointers, so the apply pass reads the very records computed for the fit
    // pass.
    std::memcpy(apply.FilterMoments, fit.FilterMoments, sizeof(fit.FilterMoments));
    std::memcpy(apply.FilterInverse, fit.FilterInverse, sizeof(fit.FilterInverse));
    std::memcpy(apply.FilterOffsets, fit.FilterOffsets, sizeof(fit.FilterOffsets));
    apply.OpFlags = carried | kOpBit6;
    return dBltExecute(&apply);
}

}  // namespace

// Resolves in two passes over the request's own rectangles, working on a copy so the request is
// unchanged. The first uses resolve mode 2 with one sample and bit 6 clear, the second mode 1 with
// the request's sample count and bit 6 set. Both use view 5 as depth target, so the metadata has
// to be decoded first.
uint32_t dBltResolveThroughMetadata(BltOpState* request) {
    const BltSurfaceDesc& src = request->Sources[0];
    const BltSurfaceDesc* v5;
    uint32_t status = Layout(*request).GetView(5, &src, &v5);
    if (status == BLT_OK) status = DecodeMetadata(*request, src);
    if (status != BLT_OK) return status;
    BltOpState op = *request;
    op.Kind = BLT_KIND_RESOLVE;
    op.DepthTarget = v5;
    op.SampleCount = 1;
    op.ResolveMode = 2;
    op.WriteMask = 15;
    op.OpFlags = request->OpFlags & (kOpSrgbPair | kOpBit25);
    if ((status = dBltExecute(&op)) != BLT_OK) return status;
    op.ResolveMode = 1;
    op.OpFlags |= kOpBit6;
    op.SampleCount = request->SampleCount;
    return dBltExecute(&op);
}

uint32_t dBltResolveThroughMask(BltOpState* request) {
    const BltSurfaceDesc& src = request->Sources[0];
    const BltSurfaceDesc* v2;
    const uint32_t status = Layout(*request).GetView(2, &src, &v2);
    if (status != BLT_OK) return status;
    const BltSurfaceDesc sources[2] = {src, *v2};
    // The request's rectangles are replaced by one that spans the full pitch and padded height of
    // the source, used for both source and destination.
    const BltRect rect = WholeAllocation(src);
    BltOpState op = *request;
    op.Kind = BLT_KIND_MASK_RESOLVE;
    op.Sources = sources;
    op.SourceCount = 2;
    op.RectCount = 1;
    op.SrcRects = op.DstRects = &rect;
    op.WriteMask = 15;
    return dBltExecute(&op);
}

uint32_t dBltFilteredResolve(BltOpState* request) {
    const uint32_t status = FilteredResolveChain(request);
    // Gives back all cached views and scratch memory so that a later request can start afresh;
    // this one is not retried and still reports the failure. GetView answers BLT_OUT_OF_MEMORY for
    // any failure of kind 5, so those lead here as well.
    if (status == BLT_OUT_OF_MEMORY) Layout(*request).ReleaseAllViews();
    return status;
}

// ---- scratch allocations of the family layouts ----

uint32_t BltSurfaceLayout::GrowScratch(uint32_t index, uint32_t flags, uint32_t size, uint32_t alignment) {
    if (index >= BLT_SCRATCH_ALLOCS || Device == nullptr) return BLT_INVALID;
    BltScratchAlloc& s = Scratch[index];
    // Only the size decides on reuse; flags and alignment matter just when a new allocation is
    // made.
    if (s.Allocation && ScratchSize(s) >= size) return BLT_OK;
    // The old memory is freed before the new is requested, so its contents are lost and the two
    // are not held at once. Views built on it pick up the new address at their next GetView.
    if (s.Allocation) Device->VidMemFree(s.Allocation);
    s = {};
    BltVidAllocation a = {};
    const uint32_t status = Device->VidMemAlloc({flags, size, alignment}, &a);
    // A success status without an allocation is reported as BLT_OUT_OF_MEMORY, so BLT_OK always
    // means the scratch is usable.
    if (status != BLT_OK || a.Allocation == nullptr) return status != BLT_OK ? status : BLT_OUT_OF_MEMORY;
    s.Allocation = a.Allocation;
    s.Reserved = a.Reserved;
    s.GpuAddress = a.GpuAddress;
    s.FamilyWords[0] = size;
    return BLT_OK;
}

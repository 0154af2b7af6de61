// Operation-state preparation shared by every entry: corner orders, plane views, the row split and
// the rectangle completion rule.
#include <cstring>
#include <initializer_list>
#include "blt_alloc.h"
#include "blt_ops.h"

// Prepares the operation state before a pass and judges the result afterwards. vBltInitOpState
// must come first, because it zeroes all that the setters for samples, pattern and corners fill
// in. dBltRowSplit then may replace the rectangles and surface sizes with its own, and
// dBltComplete compares the counts of finished rectangles with those asked for.
void vBltInitOpState(BltOpState* op, BltContext* context) {
    std::memset(op, 0, sizeof(*op));
    op->Context = context;
    for (uint32_t i = 0; i < 4; ++i) op->SrcCornerOrder[i] = op->CornerOrder[i] = i;
}

// A single rectangle with clips is counted by its clips: with 5 clips and 3 done, notDone is 2 and
// the result BLT_FAILED even if the pass succeeded. A failed pass keeps its own status, but
// notDone is set in either case.
uint32_t dBltComplete(const BltOpState& op, uint32_t passStatus, uint32_t* notDone) {
    const bool clipped = op.RectCount == 1 && op.ClipCount != 0;
    const uint32_t total = clipped ? op.ClipCount : op.RectCount;
    const uint32_t done = clipped ? op.ClipRectsDone : op.RectsDone;
    *notDone = total > done ? total - done : 0;
    if (passStatus != BLT_OK) return passStatus;
    return *notDone ? BLT_FAILED : BLT_OK;
}

// A null list and empty rectangles pass; only reversed edges are refused.
bool bBltRectsOrdered(const BltRect* rects, uint32_t count) {
    for (uint32_t i = 0; rects && i < count; ++i)
        if (rects[i].right < rects[i].left || rects[i].bottom < rects[i].top) return false;
    return true;
}

void vBltSetSampleInfo(BltOpState* op, const BltSurfaceDesc& desc) {
    op->SampleCount = desc.SampleCount;
    op->SampleWords[0] = (uint32_t)(uintptr_t)desc.SamplePattern[0];
    op->SampleWords[1] = (uint32_t)(uintptr_t)desc.SamplePattern[1];
    op->SampleWords[2] = desc.SampleWords[0];
    op->SampleWords[3] = desc.SampleWords[1];
    op->SampleCode = desc.SampleCode;
}

void vBltSetPattern(BltOpState* op, uint32_t patternCount, const BltPatternFields& pattern) {
    op->PatternCount = patternCount;
    op->PatternMode = pattern.PatternMode;
    op->PatternData = pattern.PatternData;
    op->PatternWidth = pattern.PatternWidth;
    op->PatternHeight = pattern.PatternHeight;
    op->PatternPositions = pattern.PatternPositions;
}

// Flag a adds a half turn, and exactly one flag set reverses the direction. For r = 0, neither
// flag gives 0 1 2 3, a alone 1 0 3 2, b alone 3 2 1 0, and both 2 3 0 1.
void vBltSourceCornerOrder(uint32_t order[4], uint32_t r, bool a, bool b) {
    if (r > 3) r = 0;
    const uint32_t start = (r + (a ? 2 : 0)) % 4;
    for (uint32_t k = 0; k < 4; ++k) order[(start + k) % 4] = a == b ? k : 3 - k;
}

// The inverse turn of the index: t = 1 gives 3 0 1 2.
void vBltDestCornerOrder(uint32_t order[4], uint32_t t) {
    if (t > 3) t = 0;
    for (uint32_t k = 0; k < 4; ++k) order[(t + k) % 4] = k;
}

void vBltAddAddress(BltSurfaceDesc* desc, uint64_t bytes) { desc->GpuAddress.Set(desc->GpuAddress.Value() + bytes); }

namespace {
void HalvePlane(BltSurfaceDesc* d) {
    d->Width /= 2;
    d->Height /= 2;
    d->Pitch /= 2;
    d->PaddedHeight /= 2;
}
}  // namespace

void vBltPlaneViews(const BltSurfaceDesc& desc, int64_t o, bool viewOption, BltSurfaceDesc views[3]) {
    views[0] = views[1] = views[2] = desc;
    const uint64_t plane = (uint64_t)desc.Pitch * desc.Height;
    switch (desc.Format) {
        case BLT_FMT_YV12:
            // For pitch 64, height 32 and o = 0, the view at index 2 starts 2048 bytes in and the
            // one at index 1 at 2560. The latter copies the adjusted address, so o moves both; a
            // negative o moves them forward, through unsigned wraparound.
            vBltAddAddress(&views[2], plane - (uint64_t)(o >> 1));
            HalvePlane(&views[2]);
            views[1].GpuAddress = views[2].GpuAddress;
            vBltAddAddress(&views[1], plane / 4);
            HalvePlane(&views[1]);
            break;
        case BLT_FMT_NV12:
        case BLT_FMT_NV21:
            vBltAddAddress(&views[1], plane);
            HalvePlane(&views[1]);
            break;
        case BLT_FMT_AYUV:
            views[1].Width = views[0].Width;
            views[1].Pitch = views[0].Pitch;
            break;
        case BLT_FMT_YUY2:
        case BLT_FMT_UYVY:
        case BLT_FMT_YVYU:
        case BLT_FMT_VYUY: {
            // Both views keep the same address. The halved one has one element for two pixels, the
            // other stays at full width.
            BltSurfaceDesc& halved = viewOption ? views[0] : views[1];
            halved.Width /= 2;
            halved.Pitch /= 2;
            break;
        }
        default:
            break;
    }
}

// Folds one long row into rectangles at most m wide and high. All refusals come before the first
// write, so on failure the state and both surfaces are unchanged. DstRects must hold a rectangle,
// since it is read before the count is tested.
uint32_t dBltRowSplit(BltOpState* op, BltSurfaceDesc* target, BltSurfaceDesc* source, BltRect rects[8]) {
    const BltRect& dst = op->DstRects[0];
    const int64_t w = (int64_t)dst.right - dst.left;
    if (target->GpuAddress.Value() % 256 || (source && source->GpuAddress.Value() % 256)) return BLT_UNSUPPORTED;
    if (op->RectCount != 1 || w < 0) return BLT_UNSUPPORTED;
    if (op->SrcRects && (int64_t)op->SrcRects[0].right - op->SrcRects[0].left != w) return BLT_UNSUPPORTED;
    const uint32_t m = op->Context->Device->MaxRowWidth();
    if (m == 0) return BLT_UNSUPPORTED;

    // With m = 16384 and a width of 40000 there are 2 full rows and a rest of 7232, giving
    // rectangles of 16384 x 2 and 7232 x 1.
    const uint64_t fullRows = (uint64_t)w / m;
    const uint64_t blocks = fullRows / m;
    const uint32_t restRows = (uint32_t)(fullRows % m);
    const uint32_t lastRow = (uint32_t)((uint64_t)w % m);
    // The caller's array holds 8 rectangles.
    if (blocks + (restRows ? 1 : 0) + (lastRow ? 1 : 0) > 8) return BLT_FAILED;

    uint32_t n = 0;
    const int32_t sm = (int32_t)m;
    for (uint64_t i = 0; i < blocks; ++i) rects[n++] = {0, 0, sm, sm};
    if (restRows) rects[n++] = {0, 0, sm, (int32_t)restRows};
    if (lastRow) rects[n++] = {0, 0, (int32_t)lastRow, 1};

    bool multiplesOf8 = true;
    // A last partial row is 1 high, so its presence alone selects tile mode 1.
    for (uint32_t i = 0; i < n; ++i) multiplesOf8 = multiplesOf8 && rects[i].right % 8 == 0 && rects[i].bottom % 8 == 0;
    for (BltSurfaceDesc* d : {target, source}) {
        if (d == nullptr) continue;
        d->Width = d->Height = d->Pitch = d->PaddedHeight = m;
        d->TileMode = multiplesOf8 ? 2 : 1;
    }
    op->OpFlags2 |= BLT_OP2_ROW_SPLIT;
    op->RectCount = n;
    // The state now points into the caller's array, which must outlive its use.
    op->DstRects = rects;
    if (op->SrcRects) op->SrcRects = rects;
    return BLT_OK;
}

BltRectScratch::BltRectScratch(uint32_t count) : m_inline{}, m_rects(m_inline) {
    if (count <= 8) return;
    // From 0x10000000 rectangles of 16 bytes the 32-bit byte count would wrap, so the pointer is
    // null instead.
    m_rects = count < 0x10000000 ? static_cast<BltRect*>(pBltLibAlloc(count * (uint32_t)sizeof(BltRect))) : nullptr;
}

BltRectScratch::~BltRectScratch() {
    if (m_rects != m_inline) vBltLibFree(m_rects);
}

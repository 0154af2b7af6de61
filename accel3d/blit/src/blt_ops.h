// The hardware-independent bodies of the operation entries and the helpers they share. The entries
// have checked the handle and the request pointer and chosen the GPU path.
#pragma once
#include <cstdint>
#include "blit/bltlib.h"
#include "blt_device.h"

uint32_t dBltOpCopy(BltContext* context, BltCopyDesc* request);
uint32_t dBltOpBufferCopy(BltContext* context, BltBufferCopyRequest* request);
uint32_t dBltOpTransfer(BltContext* context, const BltTransferRequest* request);
uint32_t dBltOpFill(BltContext* context, BltFillDesc* request);
uint32_t dBltOpFillMetadata(BltContext* context, BltMetadataFillRequest* request);
uint32_t dBltOpResolve(BltContext* context, const BltResolveRequest* request);
uint32_t dBltOpDecompress(BltContext* context, const BltDecompressRequest* request);
uint32_t dBltOpSelfCopy(BltContext* context, const BltSelfCopyRequest* request);
uint32_t dBltOpGradientFill(BltContext* context, BltGradientRequest* request);
uint32_t dBltOpAATextOut(BltContext* context, BltAATextRequest* request);
uint32_t dBltOpDesktopComposition(BltContext* context, const BltCompositionRequest* request);
uint32_t dBltOpEncode(BltContext* context, const BltEncodeRequest* request);
uint32_t dBltOpTranslatePalette(BltContext* context, const BltPaletteRequest* request);

// ---- shared by the bodies ----

inline uint32_t dBltExecute(BltOpState* op) { return op->Context->Device->Execute(op); }
inline uint32_t ulBltWriteMask(uint32_t mask) { return mask ? mask : 15; }
inline uint32_t ulBltCount(uint32_t count) { return count ? count : 1; }

void vBltSetSampleInfo(BltOpState* op, const BltSurfaceDesc& desc);
// No rectangle of the list has its right left of its left or its bottom above its top. A draw
// takes an inverted rectangle's corners as they come and fills the area between them.
bool bBltRectsOrdered(const BltRect* rects, uint32_t count);
void vBltSetPattern(BltOpState* op, uint32_t patternCount, const BltPatternFields& pattern);
// Quarter turns r with mirror bits a and b; a != b writes the order reversed.
void vBltSourceCornerOrder(uint32_t order[4], uint32_t r, bool a, bool b);
// Entry t becomes 0, t + 1 becomes 1, and so on (t read as 0 unless 1..3).
void vBltDestCornerOrder(uint32_t order[4], uint32_t t);
// The three-entry plane view array of a planar descriptor; o is the byte offset added to it.
void vBltPlaneViews(const BltSurfaceDesc& desc, int64_t o, bool viewOption, BltSurfaceDesc views[3]);
void vBltAddAddress(BltSurfaceDesc* desc, uint64_t bytes);

// Splits a one-row buffer pass into at most eight rectangles of MaxRowWidth rows (3D engine only).
uint32_t dBltRowSplit(BltOpState* op, BltSurfaceDesc* target, BltSurfaceDesc* source, BltRect rects[8]);

// A working copy of a rectangle list: on the stack for short lists, else from the library allocator.
class BltRectScratch {
public:
    explicit BltRectScratch(uint32_t count);
    ~BltRectScratch();
    BltRectScratch(const BltRectScratch&) = delete;
    BltRectScratch& operator=(const BltRectScratch&) = delete;
    BltRect* Rects() const { return m_rects; }  // null when the allocation failed

private:
    BltRect m_inline[8];
    BltRect* m_rects;
};

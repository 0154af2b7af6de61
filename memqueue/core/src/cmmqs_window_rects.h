// The rectangle routines of window tracking: intersection, clipping a list to bounds,
// subtracting a rectangle from a list, and a window's visible rectangles once the other tracked
// windows are taken out. Rectangles are half-open.
#pragma once
#include "cmmqs_heap.h"
#include "cmmqs_queue_server.h"

using CmmqsRect4 = CmmqsQueueClipRect;

// True and the intersection when both rectangles, normalised, are non-empty and overlap.
bool bCmmqsIntersectRects(const CmmqsRect4& a, const CmmqsRect4& b, CmmqsRect4* out);
// Normalises each rectangle, clips it to the bounds and drops the empty ones; the count left.
ULONG ulCmmqsClipRectList(const CmmqsRect4& bounds, ULONG count, CmmqsRect4* list);

constexpr ULONG CMMQS_SUBTRACT_DONE = 0;
constexpr ULONG CMMQS_SUBTRACT_FULL = 1;  // the list is as it was
constexpr ULONG CMMQS_SUBTRACT_NO_OVERLAP = 2;
// Replaces each rectangle that `r` overlaps by its pieces outside `r`, appended at the end.
ULONG ulCmmqsSubtractRect(CmmqsRect4* list, ULONG capacity, ULONG* count, const CmmqsRect4& r);

// A working list from the device's heap that grows by 50 rectangles when a subtraction does not fit.
constexpr ULONG CMMQS_RECT_GROWTH = 50;
struct CmmqsRectBuffer {
  CmmqsMemHandle memory;
  CmmqsRect4* rects;
  ULONG capacity;
  ULONG count;
};
// The window's visible rectangles: `client` less every rectangle of `others`. On false (no
// memory) the list is empty, never wrong.
bool bCmmqsVisibleRects(CmmqsMemoryManager* heap, const CmmqsRect4& client, const CmmqsRect4* others, ULONG otherCount,
                        CmmqsRectBuffer* out);
void vCmmqsFreeRectBuffer(CmmqsRectBuffer* buffer);

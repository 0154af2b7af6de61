// The rectangle routines of window tracking.
#include "cmmqs_window_rects.h"

#include <cstring>
#include <utility>

namespace {

// Computes what stays visible of a window rectangle once other rectangles are taken away. The list
// starts as the one client rectangle, and each covering rectangle in turn splits the entries it
// overlaps into the pieces left outside it. Intersection is the common step: clipping keeps its
// result, subtraction cuts around it. When the pieces do not fit, the subtraction reports a full
// list, and its caller enlarges the buffer and repeats the same step.
constexpr ULONG kRectKind = 0x90;  // the block type of rectangle lists

CmmqsRect4 normalised(const CmmqsRect4& r) {
  CmmqsRect4 n = r;
  if (n.left > n.right) std::swap(n.left, n.right);
  if (n.top > n.bottom) std::swap(n.top, n.bottom);
  return n;
}

bool empty(const CmmqsRect4& r) { return r.left >= r.right || r.top >= r.bottom; }

// Marks a replaced rectangle until the list is closed up.
constexpr LONG kGoneCoordinate = -0x7FFFFFFF - 1;
constexpr CmmqsRect4 kGone{kGoneCoordinate, kGoneCoordinate, kGoneCoordinate, kGoneCoordinate};
bool isGone(const CmmqsRect4& r) {
  return r.left == kGoneCoordinate && r.top == kGoneCoordinate && r.right == kGoneCoordinate &&
         r.bottom == kGoneCoordinate;
}

// The old block is freed only after the new one is filled, so a failed allocation leaves the list
// usable. The capacity must be at least the current count.
bool grow(CmmqsMemoryManager* heap, CmmqsRectBuffer* b, ULONG capacity) {
  CmmqsMemHandle memory{};
  auto* rects = static_cast<CmmqsRect4*>(pvCmmqsHeapAlloc(heap, capacity * sizeof(CmmqsRect4), kRectKind, &memory));
  if (!rects) return false;
  if (b->count) std::memcpy(rects, b->rects, b->count * sizeof(CmmqsRect4));
  if (b->memory.block) vCmmqsHeapFree(&b->memory);
  b->memory = memory;
  b->rects = rects;
  b->capacity = capacity;
  return true;
}

}  // namespace

// Right and bottom edges are exclusive: {0,0,10,10} and {10,0,20,10} only touch and give false. On
// false, *out is left unwritten.
bool bCmmqsIntersectRects(const CmmqsRect4& a, const CmmqsRect4& b, CmmqsRect4* out) {
  const CmmqsRect4 x = normalised(a), y = normalised(b);
  if (empty(x) || empty(y)) return false;
  CmmqsRect4 i{x.left > y.left ? x.left : y.left, x.top > y.top ? x.top : y.top,
               x.right < y.right ? x.right : y.right, x.bottom < y.bottom ? x.bottom : y.bottom};
  if (empty(i)) return false;
  if (out) *out = i;
  return true;
}

ULONG ulCmmqsClipRectList(const CmmqsRect4& bounds, ULONG count, CmmqsRect4* list) {
  ULONG kept = 0;
  for (ULONG i = 0; i < count; ++i) {
    CmmqsRect4 clipped;
    // Compacts in place: kept never passes i, so no unread entry is overwritten.
    if (bCmmqsIntersectRects(list[i], bounds, &clipped)) list[kept++] = clipped;
  }
  return kept;
}

ULONG ulCmmqsSubtractRect(CmmqsRect4* list, ULONG capacity, ULONG* count, const CmmqsRect4& rect) {
  const CmmqsRect4 r = normalised(rect);
  const ULONG n = *count;
  // The pieces go on the end while the rectangles they replace still count, so a split needs
  // room for all its pieces; counted first, so that a list that cannot take them stays as it is.
  ULONG needed = 0;
  bool overlapped = false;
  for (ULONG i = 0; i < n; ++i) {
    CmmqsRect4 cut;
    const CmmqsRect4 x = normalised(list[i]);
    if (!bCmmqsIntersectRects(x, r, &cut)) continue;
    overlapped = true;
    needed += (cut.top > x.top) + (cut.bottom < x.bottom) + (cut.left > x.left) + (cut.right < x.right);
    if (n + needed > capacity) return CMMQS_SUBTRACT_FULL;
  }
  if (!overlapped) return CMMQS_SUBTRACT_NO_OVERLAP;
  ULONG end = n;
  for (ULONG i = 0; i < n; ++i) {
    CmmqsRect4 cut;
    const CmmqsRect4 x = normalised(list[i]);
    if (!bCmmqsIntersectRects(x, r, &cut)) continue;
    // Top and bottom pieces take the full width, left and right only the cut's height, so pieces
    // never overlap. Taking {3,3,6,6} from {0,0,10,10} gives {0,0,10,3}, {0,6,10,10}, {0,3,3,6}
    // and {6,3,10,6}; this needs capacity 5 although 4 remain.
    if (cut.top > x.top) list[end++] = {x.left, x.top, x.right, cut.top};
    if (cut.bottom < x.bottom) list[end++] = {x.left, cut.bottom, x.right, x.bottom};
    if (cut.left > x.left) list[end++] = {x.left, cut.top, cut.left, cut.bottom};
    if (cut.right < x.right) list[end++] = {cut.right, cut.top, x.right, cut.bottom};
    list[i] = kGone;
  }
  ULONG kept = 0;
  for (ULONG i = 0; i < end; ++i)
    if (!isGone(list[i])) list[kept++] = list[i];
  *count = kept;
  return CMMQS_SUBTRACT_DONE;
}

bool bCmmqsVisibleRects(CmmqsMemoryManager* heap, const CmmqsRect4& client, const CmmqsRect4* others, ULONG otherCount,
                        CmmqsRectBuffer* out) {
  out->count = 0;
  if (!out->rects && !grow(heap, out, CMMQS_RECT_GROWTH)) return false;
  const CmmqsRect4 c = normalised(client);
  // An empty client is a success with no rectangles, not a failure.
  if (empty(c)) return true;
  out->rects[out->count++] = c;
  for (ULONG i = 0; i < otherCount && out->count; ++i) {
    // Repeating is sound because a full result leaves the list unchanged.
    while (ulCmmqsSubtractRect(out->rects, out->capacity, &out->count, others[i]) == CMMQS_SUBTRACT_FULL) {
      if (!grow(heap, out, out->capacity + CMMQS_RECT_GROWTH)) {
        out->count = 0;
        return false;
      }
    }
  }
  return true;
}

void vCmmqsFreeRectBuffer(CmmqsRectBuffer* buffer) {
  // A buffer without a block only has its fields reset.
  if (buffer->memory.block) vCmmqsHeapFree(&buffer->memory);
  *buffer = CmmqsRectBuffer{};
}

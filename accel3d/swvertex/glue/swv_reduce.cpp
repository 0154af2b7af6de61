// Copy-mode index-list reduction: the GPU draws the application's own vertices, the CPU only drops the
// triangles that lie wholly outside one clip plane; and the visibility answer of the kept triangles.
#include "swvertex/swv_reduce.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "d3d/d3d_context.h"
#include "swvertex/swv_glue.h"

namespace {

// The product is formed in 64 bits, so a large vertex number times a large stride cannot wrap at
// 32 bits before it is added to the base.
const FLOAT* Pos(const SwvReduceState& s, DWORD cjStride, DWORD v) {
  return reinterpret_cast<const FLOAT*>(s.pbPositions + static_cast<uint64_t>(v) * cjStride);
}

// The comparison is bitwise: +0.0 and -0.0 differ here, while two NaNs with the same bits match.
bool SamePosition(const FLOAT* a, const FLOAT* b) { return std::memcmp(a, b, 16) == 0; }

// Tests the sign bit rather than f < 0, so -0.0 counts as outside a plane and +0.0 as inside.
bool Negative(FLOAT f) { return std::signbit(f); }

// A distance with a clear sign bit is on the inner side. There is no w - z entry, so nothing is
// clipped against the far plane.
void Distances(SwvReduceVertex* v) {
  const FLOAT x = v->afPos[0], y = v->afPos[1], z = v->afPos[2], w = v->afPos[3];
  v->afDist[0] = w + x;
  v->afDist[1] = w - x;
  v->afDist[2] = w + y;
  v->afDist[3] = w - y;
  v->afDist[4] = z;
}

// Pixel position in 1/16 units, rounded to nearest.
void Screen(const SwvReduceState& s, const FLOAT* p, LONG* sx, LONG* sy) {
  auto fixed = [](FLOAT f) -> LONG {
    const FLOAT v = std::nearbyint(f * 16.0f);
    // Far-off or undefined positions saturate instead of overflowing the conversion.
    if (!(v > -1073741824.0f)) return -1073741824;
    if (v > 1073741824.0f) return 1073741824;
    return static_cast<LONG>(v);
  };
  *sx = fixed(p[0] / p[3] * s.fScaleX + s.fOffsetX);
  *sy = fixed(p[1] / p[3] * s.fScaleY + s.fOffsetY);
}

// Returns twice the signed area in 1/256 pixel units; the sign follows the winding. Corners (0,0),
// (16,0) and (0,16) in 1/16 units give 16 * 16 - 0 * 0 = 256, a half-pixel triangle doubled.
LONG DoubledArea(const SwvReduceState& s, const FLOAT* a, const FLOAT* b, const FLOAT* c) {
  LONG x0, y0, x1, y1, x2, y2;
  Screen(s, a, &x0, &y0);
  Screen(s, b, &x1, &y1);
  Screen(s, c, &x2, &y2);
  const uint32_t r = static_cast<uint32_t>(x1 - x0) * static_cast<uint32_t>(y2 - y0) -
                     static_cast<uint32_t>(x0 - x2) * static_cast<uint32_t>(y0 - y1);
  return static_cast<LONG>(r);  // 32-bit integer arithmetic, wrapping
}

// Sutherland-Hodgman against the five planes; the polygon's fan is added to the area sum.
void ClippedArea(SwvReduceState& s, const FLOAT* const tri[3]) {
  SwvReduceVertex* pool = s.pPool;
  // Each plane adds at most one corner to a convex polygon, so three corners and five planes need
  // up to eight entries.
  SwvReduceVertex* a[8];
  SwvReduceVertex* b[8];
  SwvReduceVertex** cur = a;
  SwvReduceVertex** next = b;
  DWORD n = 3, used = 3;
  for (DWORD k = 0; k < 3; ++k) {
    // The corners are copied into pool slots 0 to 2 and new ones start at slot 3, so the
    // application's vertices are not written.
    std::memcpy(pool[k].afPos, tri[k], 16);
    Distances(&pool[k]);
    cur[k] = &pool[k];
  }
  for (DWORD plane = 0; plane < 5 && n >= 3; ++plane) {
    bool any = false;
    for (DWORD k = 0; k < n; ++k) any |= Negative(cur[k]->afDist[plane]);
    if (!any) continue;
    DWORD m = 0;
    for (DWORD k = 0; k < n && m < 8; ++k) {
      SwvReduceVertex* p = cur[k];
      SwvReduceVertex* q = cur[(k + 1) % n];
      const bool pin = !Negative(p->afDist[plane]), qin = !Negative(q->afDist[plane]);
      if (pin) next[m++] = p;
      if (pin != qin && m < 8 && used < SWV_REDUCE_POOL) {
        SwvReduceVertex* v = &pool[used++];
        const FLOAT dp = p->afDist[plane], dq = q->afDist[plane];
        // The signs differ here, so equal distances can only be +0.0 and -0.0; dividing would give
        // 0/0.
        if (dp == dq) {
          *v = pin ? *p : *q;
        } else {
          // With dp = 1 and dq = -3, t is 1/4: the new corner lies a quarter of the way from p to
          // q.
          const FLOAT t = dp / (dp - dq);
          for (int j = 0; j < 4; ++j) v->afPos[j] = p->afPos[j] + t * (q->afPos[j] - p->afPos[j]);
          // Distances are linear in the position, so they are interpolated along with it instead
          // of being computed again for the later planes.
          for (int j = 0; j < 5; ++j) v->afDist[j] = p->afDist[j] + t * (q->afDist[j] - p->afDist[j]);
        }
        next[m++] = v;
      }
    }
    SwvReduceVertex** t = cur;
    cur = next;
    next = t;
    n = m;
  }
  // Five corners give the three triangles (0,1,2), (0,2,3) and (0,3,4).
  for (DWORD i = 0; n >= 3 && i + 2 < n; ++i)
    s.llAreaSum += DoubledArea(s, cur[0]->afPos, cur[i + 1]->afPos, cur[i + 2]->afPos);
}

}  // namespace

void vSwvInitIndexReduce(SwvReduceState* s, DWORD bSse2) {
  if (!s) return;
  std::memset(s, 0, sizeof *s);
  s->bSse2 = bSse2 ? 1 : 0;
  // Rounds up to a 32-byte boundary: an address ending in 0x28 becomes 0x40. The pool pointer
  // leads into the structure itself, so a copied or moved structure needs this call again.
  const uintptr_t at = (reinterpret_cast<uintptr_t>(s->abPoolArea) + 31) & ~uintptr_t{31};
  s->pPool = reinterpret_cast<SwvReduceVertex*>(at);
}

// Returns 1 when the kept triangles add up to no area, and leaves the same answer in
// ulNothingVisible. An empty list or a missing array also gives 1. Each triangle is read before
// anything is written and the output does not overtake the input, so both index pointers may name
// the same array.
DWORD dSwvClipIndexedTriangles(D3dContext* ctx, const BYTE* pbPositions, const DWORD* pulCodes, WORD* pusOut,
                               const WORD* pusIn, DWORD* pulOutCount, DWORD ulIndexCount, DWORD ulLargest,
                               DWORD cjStride) {
  auto* p = ctx ? static_cast<SwvPipeline*>(ctx->pSwvPipeline) : nullptr;
  if (!p) {
    if (pulOutCount) *pulOutCount = 0;
    return 0;
  }
  SwvReduceState& s = p->reduce;
  if (!cjStride) cjStride = 16;
  s.pbPositions = pbPositions;
  s.pulCodes = pulCodes;
  s.pusOut = pusOut;
  s.pusIn = pusIn;
  s.ulIndexCount = ulIndexCount;
  s.ulLargest = ulLargest;
  s.ulOutCount = 0;
  s.llAreaSum = 0;
  bool stopped = false;
  const bool usable = pbPositions && pulCodes && pusOut && pusIn;
  // One or two indices left at the end are ignored: a count of 8 handles two triangles.
  for (DWORD k = 0; usable && k + 3 <= ulIndexCount; k += 3) {
    DWORD* t = s.aulTriangle;
    t[0] = pusIn[k], t[1] = pusIn[k + 1], t[2] = pusIn[k + 2];
    // An index past the largest vertex ends the walk. Triangles kept so far stay in the output,
    // and the stop forces the answer to "something may be visible".
    if (t[0] > ulLargest || t[1] > ulLargest || t[2] > ulLargest) {
      stopped = true;
      break;
    }
    const DWORD c0 = pulCodes[t[0]], c1 = pulCodes[t[1]], c2 = pulCodes[t[2]];
    const FLOAT* v[3] = {Pos(s, cjStride, t[0]), Pos(s, cjStride, t[1]), Pos(s, cjStride, t[2])};
    if ((c0 & c1 & c2) & SWV_REDUCE_REJECT) {
      // A triangle with two bit-identical vertices is kept all the same.
      if (!SamePosition(v[0], v[1]) && !SamePosition(v[1], v[2]) && !SamePosition(v[0], v[2])) continue;
    }
    for (DWORD j = 0; j < 3; ++j) s.pusOut[s.ulOutCount + j] = static_cast<WORD>(t[j]);
    s.ulOutCount += 3;
    // Only a triangle with a corner outside some plane goes through the clipper; the others can be
    // divided by w and measured directly.
    if ((c0 | c1 | c2) & SWV_REDUCE_REJECT) ClippedArea(s, v);
    else s.llAreaSum += DoubledArea(s, v[0], v[1], v[2]);
  }
  if (pulOutCount) *pulOutCount = s.ulOutCount;
  const DWORD nothing = (!stopped && s.llAreaSum == 0) ? 1 : 0;
  p->ulNothingVisible = nothing;
  return nothing;
}

// Untyped form of the reduction that dSwvSetupDraw hands to the engine. The result is dropped
// because it is also stored in the pipeline.
void vSwvClipIndexedCallback(void* pvContext, const BYTE* pbPositions, const DWORD* pulCodes, void* pvOut,
                             const void* pvIndices, DWORD* pulOutCount, DWORD ulIndexCount, DWORD ulLargest,
                             DWORD cjStride) {
  dSwvClipIndexedTriangles(static_cast<D3dContext*>(pvContext), pbPositions, pulCodes, static_cast<WORD*>(pvOut),
                           static_cast<const WORD*>(pvIndices), pulOutCount, ulIndexCount, ulLargest, cjStride);
}

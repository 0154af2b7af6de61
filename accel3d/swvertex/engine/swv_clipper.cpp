// Primitive clipper: runs of unclipped primitives go to the range callback; each crossing primitive is
// clipped against near, far, the guard band and the user planes and handed over as a polygon.
#include "swvertex/swv_clipper.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "swvertex/swv_draw_binding.h"
#include "swvertex/swv_engine.h"
#include "swvertex/swv_exec_context.h"
#include "swvertex/swv_program.h"

namespace {

// Takes the primitives of a run and passes them on in order: dSwvClipPrimitives groups neighbours
// that need no clipping into ranges and gives each crossing line or triangle to vSwvClipPolygon.
// There the vertices become a linked list that is cut plane by plane, in the order of this mask
// table. fDistance finds the cut, pfnLerp and ulSwvLerpColor fill the new vertex, and the
// survivors are packed into abStaging for the polygon callback. Nodes, slots and staging are
// shared by all calls on one clipper, so dSwvClipInit must run first and each polygon must leave
// the list empty.
constexpr DWORD kPlaneMask[SWV_CLIP_PLANES] = {0x20,  0x40,  0x80,   0x100,  0x200,  0x400,
                                               0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000};

// Pre-generated routines take their argument record in ecx.
using PFN_SwvRoutine = void(__attribute__((fastcall)) *)(void* pvRecord);

PFN_SwvRoutine pfnRoutine(const SwvExecContext* pContext, DWORD ulIndex) {
  if (!pContext || ulIndex >= SWV_ROUTINE_COUNT) return nullptr;
  LONG lOffset = pContext->alRoutineOffsets[ulIndex];
  if (lOffset < 0 || !pContext->routineCode.pbData || DWORD(lOffset) >= pContext->routineCode.cjCapacity)
    return nullptr;
  return reinterpret_cast<PFN_SwvRoutine>(pContext->routineCode.pbData + lOffset);
}

// Returns how far along the way from a to b the edge meets z = 0. With z = 1 at a and z = -3 at b
// it gives 1 / 4 = 0.25. The ends must lie on different sides, or the divisor can be zero.
float fNearDistance(const float* a, const float* b, const float*) { return a[2] / (a[2] - b[2]); }
float fFarDistance(const float* a, const float* b, const float*) {
  float da = a[2] - a[3];
  return da / (da + (b[3] - b[2]));
}
// Both arguments are signed distances, positive inside the guard band and negative outside, so the
// subtraction adds their sizes. For 3 and -1 the cut lies 3 / 4 = 0.75 of the way to the outer
// vertex.
float fGuardDistance(float da, float db) { return da / (da - db); }
float fLeftDistance(const float* a, const float* b, const float* g) {
  return fGuardDistance(g[0] * a[3] + a[0], g[0] * b[3] + b[0]);
}
float fRightDistance(const float* a, const float* b, const float* g) {
  return fGuardDistance(g[1] * a[3] - a[0], g[1] * b[3] - b[0]);
}
float fBottomDistance(const float* a, const float* b, const float* g) {
  return fGuardDistance(g[2] * a[3] + a[1], g[2] * b[3] + b[1]);
}
float fTopDistance(const float* a, const float* b, const float* g) {
  return fGuardDistance(g[3] * a[3] - a[1], g[3] * b[3] - b[1]);
}
float fPlaneDot(const float* p, const float* plane) {
  long double d = (long double)p[3] * plane[3];
  d += (long double)p[2] * plane[2];
  d += (long double)p[1] * plane[1];
  d += (long double)p[0] * plane[0];
  return float(d);
}
float fUserDistance(const float* a, const float* b, const float* plane) {
  float A = std::fabs(fPlaneDot(a, plane));
  float B = std::fabs(fPlaneDot(b, plane));
  return A / (A + B);
}

// A node from the free list linked after pAfter (or as the only node), without a slot.
SwvClipVertex* pTakeNode(SwvClipVertex* pAfter, SwvClipper* c) {
  SwvClipVertex* n = c->pFree;
  if (!n) return nullptr;
  c->pFree = n->pNext;
  // Clearing the node also clears SWV_CLIP_SLOT_BIT, so vRemoveNode will not release slot 0 on
  // behalf of an input vertex that never owned a slot.
  std::memset(n, 0, sizeof(*n));
  if (!pAfter) {
    c->pHead = c->pTail = n;
  } else {
    n->pPrev = pAfter;
    n->pNext = pAfter->pNext;
    if (pAfter->pNext) pAfter->pNext->pPrev = n;
    pAfter->pNext = n;
    if (c->pTail == pAfter) c->pTail = n;
  }
  ++c->ulVertexCount;
  return n;
}

// Gives back the node's temp slot if it owns one and pushes the node on the free list. Its pNext
// then points into that list, so a loop has to fetch the successor before calling this, as
// vSwvClipPolygon does with s.
void vRemoveNode(SwvClipVertex* n, SwvClipper* c) {
  if (n->pPrev) n->pPrev->pNext = n->pNext; else c->pHead = n->pNext;
  if (n->pNext) n->pNext->pPrev = n->pPrev; else c->pTail = n->pPrev;
  if ((n->ulCode & SWV_CLIP_SLOT_BIT) && n->ulSlot < SWV_CLIP_SLOTS) c->ulSlotMask &= ~(1u << n->ulSlot);
  n->pPrev = nullptr;
  n->pNext = c->pFree;
  c->pFree = n;
  --c->ulVertexCount;
}

void vFreeAll(SwvClipper* c) {
  while (c->pHead) vRemoveNode(c->pHead, c);
  c->ulSlotMask = 0;
}

bool bWholeVertex(const SwvExecContext* pContext) {
  const SwvDrawRecord* pDraw = reinterpret_cast<const SwvDrawRecord*>(pContext->aulRunParams[SWV_RP_BINDING]);
  return pDraw && pDraw->pProgram && (pDraw->pProgram->flFlags & SWV_PROGRAM_FLAG_WHOLE_VERTEX);
}

DWORD ulPositionOffset(const SwvExecContext* pContext) {
  return pContext->ulPositionOutput < SWV_MAX_BINDINGS ? pContext->aOutputs[pContext->ulPositionOutput].cjOffset
                                                        : 0;
}

// An entry in apfnDistance wins. A null one, which dSwvClipInit leaves for the first six planes on
// SSE2, sends the call to generated code, and that writes its answer through the fourth record
// entry. The guard factors start four floats into pfQ, behind the four that the outcode test
// reads.
float fDistance(SwvExecContext* pContext, SwvClipper* c, DWORD j, const float* a, const float* b) {
  const float* pfG = c->pfQ + 4;
  if (j >= 6) return c->apfnDistance[j] ? c->apfnDistance[j](a, b, c->aafUserPlanes[j - 6])
                                        : fUserDistance(a, b, c->aafUserPlanes[j - 6]);
  if (c->apfnDistance[j]) return c->apfnDistance[j](a, b, pfG);
  if (PFN_SwvRoutine pfn = pfnRoutine(pContext, SWV_ROUTINE_CLIP_NEAR + j)) {
    float t = 0.0f;
    const void* apv[4] = {a, b, pfG, &t};
    pfn(apv);
    return t;
  }
  // Without the routine the portable form stands in.
  return SwvClipDistancePortable[j](a, b, pfG);
}

}  // namespace

// Indexed by the same plane number as kPlaneMask and the routines from SWV_ROUTINE_CLIP_NEAR on,
// so the three orders must change together.
const PFN_SwvClipDistance SwvClipDistancePortable[SWV_CLIP_PLANES] = {
    fNearDistance,  fFarDistance,   fLeftDistance,  fRightDistance, fBottomDistance, fTopDistance,
    fUserDistance,  fUserDistance,  fUserDistance,  fUserDistance,  fUserDistance,   fUserDistance};

// Chains the node pool into the free list and picks the math by CPU level: SSE2 selects generated
// code for interpolation, outcodes and the first six planes, SSE alone just for interpolation. A
// null emitter counts as a CPU with neither.
DWORD dSwvClipInit(SwvClipper* c, const SwvEmitter* pEmitter) {
  for (DWORD i = 0; i < SWV_CLIP_NODES; ++i) {
    std::memset(&c->aNodes[i], 0, sizeof(SwvClipVertex));
    c->aNodes[i].pNext = i + 1 < SWV_CLIP_NODES ? &c->aNodes[i + 1] : nullptr;
  }
  c->pFree = &c->aNodes[0];
  c->pHead = c->pTail = nullptr;
  c->ulVertexCount = 0;
  c->pbTempArea = c->abTempArea;
  c->ulSlotMask = 0;
  c->ulCombinedCode = 0;
  DWORD ulIsa = pEmitter ? pEmitter->ulIsaLevel : 0;
  for (DWORD j = 0; j < SWV_CLIP_PLANES; ++j)
    c->apfnDistance[j] = (ulIsa & SWV_ISA_SSE2) && j < 6 ? nullptr : SwvClipDistancePortable[j];
  if (ulIsa & SWV_ISA_SSE2) {
    c->pfnLerp = vSwvClipLerpFast;
    c->pfnOutcode = vSwvClipOutcodeFast;
  } else {
    c->pfnOutcode = vSwvClipOutcode;
    c->pfnLerp = (ulIsa & SWV_ISA_SSE) ? vSwvClipLerpFast : vSwvClipLerp;
  }
  c->pfQ = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(c->afQArea) + 15) & ~uintptr_t(15));
  return 0;
}

// Links a node after pAfter and reserves the lowest free slot of the temp area for it. When all
// slots are taken the node still comes back, but without SWV_CLIP_SLOT_BIT, so callers must test
// that bit as well as null before writing vertex data.
SwvClipVertex* pSwvClipNewVertex(SwvClipVertex* pAfter, SwvClipper* c) {
  SwvClipVertex* n = pTakeNode(pAfter, c);
  if (!n) return nullptr;
  for (DWORD s = 0; s < SWV_CLIP_SLOTS; ++s) {
    if (!(c->ulSlotMask & (1u << s))) {
      c->ulSlotMask |= 1u << s;
      n->ulSlot = s;
      n->ulCode = SWV_CLIP_SLOT_BIT;
      break;
    }
  }
  return n;
}

// Adds bits to ulCode instead of replacing it, because the slot bit is already there. Bits 0x80 to
// 0x400 are guard band sides that the clip loop cuts by, while 0x2 to 0x10 have no entry in
// kPlaneMask. The factors q[0] and q[2] must be negative for their tests to mean the left and
// bottom side: with q[0] = -0.5, x has to fall below -2w.
void vSwvClipOutcode(SwvExecContext*, SwvClipVertex* n, const float* p, const float* q) {
  float x = p[0], y = p[1], z = p[2], w = p[3];
  DWORD ul = 0;
  if (-w > x) ul |= 0x2;
  if (x > w) ul |= 0x4;
  if (-w > y) ul |= 0x8;
  if (y > w) ul |= 0x10;
  if (z > w) ul |= 0x40;
  if (x * q[0] > w) ul |= 0x80;
  if (q[1] * x > w) ul |= 0x100;
  if (q[2] * y > w) ul |= 0x200;
  if (q[3] * y > w) ul |= 0x400;
  n->ulCode |= ul;
}

void vSwvClipOutcodeFast(SwvExecContext* pContext, SwvClipVertex* n, const float* p, const float* q) {
  if (PFN_SwvRoutine pfn = pfnRoutine(pContext, SWV_ROUTINE_OUTCODE)) {
    const void* apv[3] = {&n->ulCode, p, q};
    pfn(apv);
    return;
  }
  vSwvClipOutcode(pContext, n, p, q);
}

// Plane i gets bit 11 + i, so plane 0 yields 0x800, the same as kPlaneMask[6]. The sign bit
// decides, which makes a product of -0.0 count as outside and 0.0 as inside.
DWORD ulSwvClipUserCodes(const float* p, const SwvClipper* c) {
  DWORD ul = 0;
  DWORD ulCount = c->ulUserPlanes < SWV_MAX_USER_PLANES ? c->ulUserPlanes : SWV_MAX_USER_PLANES;
  for (DWORD i = 0; i < ulCount; ++i)
    if (std::signbit(fPlaneDot(p, c->aafUserPlanes[i]))) ul |= 1u << (11 + i);
  return ul;
}

void vSwvClipLerp(SwvExecContext*, float* out, const float* a, const float* b, float t) {
  for (int i = 0; i < 4; ++i) out[i] = float((long double)a[i] + ((long double)b[i] - a[i]) * t);
}

void vSwvClipLerpFast(SwvExecContext* pContext, float* out, const float* a, const float* b, float t) {
  if (PFN_SwvRoutine pfn = pfnRoutine(pContext, SWV_ROUTINE_LERP_POSITION)) {
    DWORD ulT;
    std::memcpy(&ulT, &t, 4);
    const void* apv[4] = {out, a, b, reinterpret_cast<const void*>(uintptr_t(ulT))};
    pfn(apv);
    return;
  }
  vSwvClipLerp(pContext, out, a, b, t);
}

// Blends packed colours channel by channel, from ulA at t = 0 towards ulB at t = 1; note that ulB
// comes first in the arguments. Generated code gets t as fixed point, 0.25 becoming 8192. The
// portable path drops the fraction, so 0 and 255 at t = 0.5 give 127. Equal colours return at once
// and pick up no rounding.
DWORD ulSwvLerpColor(float t, DWORD ulB, SwvExecContext* pContext, DWORD ulA) {
  if (ulA == ulB) return ulA;
  if (PFN_SwvRoutine pfn = pfnRoutine(pContext, SWV_ROUTINE_LERP_COLOR)) {
    // The routine reads the factor as signed 16 bits: t = 1.0 would turn into -1.
    LONG lFactor = LONG(t * 32768.0f);
    if (lFactor > 32767) lFactor = 32767;
    if (lFactor < 0) lFactor = 0;
    DWORD ulResult = 0;
    const void* apv[4] = {reinterpret_cast<const void*>(uintptr_t(ulA)), reinterpret_cast<const void*>(uintptr_t(ulB)),
                          reinterpret_cast<const void*>(uintptr_t(lFactor)), &ulResult};
    pfn(apv);
    return ulResult;
  }
  float fScale;
  DWORD ulScale = 0x3B808081;
  std::memcpy(&fScale, &ulScale, 4);
  static const int kShift[4] = {16, 8, 0, 24};  // R, G, B, A
  DWORD ulOut = 0;
  for (int k = 0; k < 4; ++k) {
    float a = float((ulA >> kShift[k]) & 0xFF) * fScale;
    float b = float((ulB >> kShift[k]) & 0xFF) * fScale;
    float cf = a + (b - a) * t;
    float v = cf * 255.0f;
    LONG l = v >= 0.0f ? (v < 255.0f ? LONG(v) : 255) : 0;  // NaN lands at 0
    ulOut |= DWORD(l) << kShift[k];
  }
  return ulOut;
}

// Records where colours and attributes sit in the output vertices, for vSwvClipPolygon to use. A
// whole-vertex program has its vertex treated as one block of cjStride / 4 words. A refusal can
// leave the clipper partly updated, so the layout must not be used after an error.
DWORD dSwvClipSetupOutput(SwvExecContext* pContext, SwvClipper* c) {
  DWORD ulPos = pContext->ulPositionOutput;
  if (ulPos >= SWV_MAX_BINDINGS) return SWV_ERR_INVALID;
  const SwvStreamBinding& pos = pContext->aOutputs[ulPos];
  DWORD cjStride = pos.cjStride;
  // The fixed areas are sized for strides up to the maximum; larger vertices are refused.
  if (cjStride > SWV_CLIP_MAX_STRIDE || cjStride < 16) return SWV_ERR_INVALID;
  if (bWholeVertex(pContext)) {
    if (pos.cjOffset > cjStride - 16) return SWV_ERR_INVALID;
    c->pbOutputBase = const_cast<BYTE*>(pos.pbBase);
    c->cjOutputStride = cjStride;
    for (DWORD k = 0; k < 4; ++k) c->acjColourOffset[k] = 0;
    c->cjAttributeOffset = 0;
    c->ulAttributeWords = cjStride / 4;
    return 0;
  }
  DWORD ulColours = 0;
  for (DWORD k = 0; k < 4; ++k) {
    const SwvStreamBinding& b = pContext->aOutputs[3 + k];
    c->acjColourOffset[k] = b.ulBound ? b.cjOffset : 0;
    if (b.ulBound) {
      if (b.cjOffset > cjStride - 4) return SWV_ERR_INVALID;
      ++ulColours;
    }
  }
  // A staged vertex is the position, the colours present, then the attributes: all within one stride.
  DWORD cjAttr = pContext->aOutputs[1].ulBound ? pContext->aOutputs[1].cjOffset : 16 + 4 * ulColours;
  // With two colours and no bound attribute output the attributes begin at 16 + 8 = 24, and a
  // stride of 40 leaves four words. An earlier start would overlap the colours and make the packed
  // vertex longer than its stride.
  if (cjAttr > cjStride || cjAttr < 16 + 4 * ulColours) return SWV_ERR_INVALID;
  c->pbOutputBase = const_cast<BYTE*>(pos.pbBase);
  c->cjOutputStride = cjStride;
  c->cjAttributeOffset = cjAttr;
  c->ulAttributeWords = (cjStride - cjAttr) / 4;
  return 0;
}

// Clips one line or triangle on the node list, in the manner of Sutherland-Hodgman. It needs an
// empty list and a layout from dSwvClipSetupOutput; each code carries the outcode plus the flag of
// the edge that starts at that vertex. Every exit after nodes are taken frees them, and a
// primitive that runs out of nodes, slots or staging space is dropped without an error.
void vSwvClipPolygon(const DWORD* pulCodes, SwvExecContext* pContext, SwvClipper* c, const BYTE* const* ppbVertices,
                     const float* const* ppfPositions, DWORD ulCount) {
  if (ulCount < 2 || ulCount > 3) return;
  bool bWhole = bWholeVertex(pContext);
  bool bAux = (pContext->ulRunFlags & 0x0C) != 0;
  DWORD ulWords = c->ulAttributeWords;
  DWORD cjStride = c->cjOutputStride;
  DWORD cjPosOffset = ulPositionOffset(pContext);
  // Slots and copies must hold a vertex: the output description is checked in the set-up.
  if (cjStride > SWV_CLIP_MAX_STRIDE || ulWords * 4 > SWV_CLIP_MAX_STRIDE ||
      (bWhole ? cjPosOffset + 16 > cjStride : c->cjAttributeOffset + ulWords * 4 > cjStride))
    return;

  c->ulCombinedCode = 0;
  for (DWORD i = 0; i < ulCount; ++i) c->ulCombinedCode |= pulCodes[i];
  DWORD aulFlat[4] = {};
  // Under flat shading the first vertex supplies the colours. For the third and fourth colour just
  // the low 24 bits are shared and each vertex keeps its top byte: a flat 0x11223344 and an own
  // 0xAABBCCDD give 0xAA223344.
  if (!bWhole && c->ulFlatColour) {
    for (DWORD k = 0; k < 4; ++k)
      if (c->acjColourOffset[k]) std::memcpy(&aulFlat[k], ppbVertices[0] + c->acjColourOffset[k], 4);
    aulFlat[2] &= 0x00FFFFFF;
    aulFlat[3] &= 0x00FFFFFF;
  }

  BYTE* pbCopy = c->abInputCopy;
  for (DWORD i = 0; i < ulCount; ++i) {
    SwvClipVertex* n = pTakeNode(c->pTail, c);
    if (!n) {
      vFreeAll(c);
      return;
    }
    if (bAux) {
      n->pfPosition = const_cast<float*>(ppfPositions[i]);
    } else {
      std::memcpy(pbCopy, ppfPositions[i], 16);
      n->pfPosition = reinterpret_cast<float*>(pbCopy);
      pbCopy += 16;
    }
    n->ulCode = pulCodes[i];
    if (!bWhole) {
      for (DWORD k = 0; k < 4; ++k) {
        if (!c->acjColourOffset[k]) continue;
        DWORD ulOwn;
        std::memcpy(&ulOwn, ppbVertices[i] + c->acjColourOffset[k], 4);
        if (c->ulFlatColour)
          n->aulColour[k] = k >= 2 ? aulFlat[k] | (ulOwn & 0xFF000000) : aulFlat[k];
        else
          n->aulColour[k] = ulOwn;
      }
    }
    std::memcpy(pbCopy, ppbVertices[i] + c->cjAttributeOffset, ulWords * 4);
    n->pfAttributes = reinterpret_cast<float*>(pbCopy);
    pbCopy += ulWords * 4;
  }

  DWORD ulPlanes = 6 + (c->ulUserPlanes < SWV_MAX_USER_PLANES ? c->ulUserPlanes : SWV_MAX_USER_PLANES);
  bool bPolygon = ulCount == 3;
  for (DWORD j = 0; j < ulPlanes && c->pHead; ++j) {
    DWORD m = kPlaneMask[j];
    if (!(c->ulCombinedCode & m)) continue;
    SwvClipVertex* r = c->pHead;
    for (;;) {
      SwvClipVertex* s = r->pNext ? r->pNext : c->pHead;
      bool rOut = (r->ulCode & m) != 0, sOut = (s->ulCode & m) != 0;
      if (rOut != sOut) {
        // Coming back from outside, the new vertex starts the rest of the original edge and
        // inherits its flag. Going outside, it starts an edge along the clip plane, which is no
        // edge of the primitive and so gets no flag.
        DWORD ulEdge = rOut ? (r->ulCode & SWV_CLIP_EDGE_BIT) : 0;
        // Interpolation runs from the inside vertex to the outside one whichever way the edge is
        // walked, so two triangles sharing an edge with equal vertex data compute the same cut
        // point.
        SwvClipVertex* in = rOut ? s : r;
        SwvClipVertex* out = rOut ? r : s;
        float t = fDistance(pContext, c, j, in->pfPosition, out->pfPosition);
        // The slot is reserved while both ends still hold theirs, so writing the new vertex cannot
        // overwrite data being read. Outside nodes must therefore be removed after the
        // interpolation.
        SwvClipVertex* v = pSwvClipNewVertex(r, c);
        if (!v || !(v->ulCode & SWV_CLIP_SLOT_BIT)) {
          vFreeAll(c);
          return;
        }
        BYTE* pbSlot = c->pbTempArea + v->ulSlot * cjStride;
        if (bWhole) {
          v->pfAttributes = reinterpret_cast<float*>(pbSlot);
          v->pfPosition = reinterpret_cast<float*>(pbSlot + cjPosOffset);
        } else {
          v->pfPosition = reinterpret_cast<float*>(pbSlot);
          v->pfAttributes = reinterpret_cast<float*>(pbSlot + 16);
        }
        c->pfnLerp(pContext, v->pfPosition, in->pfPosition, out->pfPosition, t);
        if (bWhole) {
          for (DWORD w = 0; w < ulWords; ++w) {
            if (w * 4 >= cjPosOffset && w * 4 < cjPosOffset + 16) continue;
            float a = in->pfAttributes[w], b = out->pfAttributes[w];
            v->pfAttributes[w] = a + (b - a) * t;
          }
        } else {
          for (DWORD k = 0; k < 4; ++k)
            if (c->acjColourOffset[k])
              v->aulColour[k] = ulSwvLerpColor(t, out->aulColour[k], pContext, in->aulColour[k]);
          for (DWORD w = 0; w < ulWords; ++w) {
            float a = in->pfAttributes[w], b = out->pfAttributes[w];
            v->pfAttributes[w] = a + (b - a) * t;
          }
        }
        c->pfnOutcode(pContext, v, v->pfPosition, c->pfQ);
        v->ulCode |= ulSwvClipUserCodes(v->pfPosition, c) | ulEdge;
      }
      if (!bPolygon) {
        // A line has one edge: its outside end goes and the cut point takes that place, keeping
        // the direction. With both ends outside one node is removed here, and the vertex count
        // check before staging drops the other.
        if (rOut) vRemoveNode(r, c);
        else if (sOut) vRemoveNode(s, c);
        break;
      }
      // An outside head has to stay until the walk closes, because the last edge still ends there;
      // it is removed once s has come round to it.
      if (rOut && r != c->pHead) vRemoveNode(r, c);
      if (s == c->pHead) {
        if (s->ulCode & m) vRemoveNode(s, c);
        break;
      }
      r = s;
    }
    if (j == 0 && (c->ulCombinedCode & SWV_CLIP_NEAR_BIT)) {
      // Keeps the reject bits that all remaining vertices share. One shared bit puts the whole
      // polygon beyond one side, so it is dropped without cutting the other planes.
      DWORD ulAnd = SWV_CLIP_REJECT_MASK;
      for (SwvClipVertex* n = c->pHead; n; n = n->pNext) ulAnd &= n->ulCode;
      if (ulAnd) vFreeAll(c);
    }
  }

  DWORD ulOut = c->ulVertexCount;
  if (ulOut < ulCount || DWORD(ulOut) * cjStride > SWV_CLIP_AREA_BYTES) {
    vFreeAll(c);
    return;
  }
  BYTE* pb = c->abStaging;
  DWORD ulEdgeMask = 0, i = 0;
  for (SwvClipVertex* n = c->pHead; n; n = n->pNext, ++i, pb += cjStride) {
    if (bWhole) {
      std::memcpy(pb, n->pfAttributes, ulWords * 4);
    } else {
      BYTE* pbw = pb;
      std::memcpy(pbw, n->pfPosition, 16);
      pbw += 16;
      for (DWORD k = 0; k < 4; ++k)
        if (c->acjColourOffset[k]) {
          std::memcpy(pbw, &n->aulColour[k], 4);
          pbw += 4;
        }
      std::memcpy(pbw, n->pfAttributes, ulWords * 4);
    }
    if (n->ulCode & SWV_CLIP_EDGE_BIT) ulEdgeMask |= 1u << i;
  }
  // The nodes go back before the callback, which works on the staged copy alone. The next polygon
  // overwrites abStaging, so the callback must be done with it when it returns.
  vFreeAll(c);
  if (c->pfnPolygon)
    c->pfnPolygon(c->pvUser, c->abStaging, pContext->aulRunParams[2], ulOut, cjStride, ulEdgeMask);
}

DWORD dSwvClipPrimitives(SwvExecContext* pContext, SwvClipper* c, const DWORD* pulCodes) {
  const DWORD* rp = pContext->aulRunParams;
  DWORD ulKind = rp[2];
  if (ulKind > 3) return SWV_ERR_INVALID;
  DWORD ulPer = ulKind == 0 ? 3 : ulKind == 1 ? 2 : 1;
  DWORD ulTotal = rp[SWV_RUN_PARAM_WORDS], ulToClip = rp[SWV_RUN_PARAM_WORDS + 1];
  if (ulToClip == 0) {
    if (ulTotal > 0 && c->pfnRange) c->pfnRange(c->pvUser, ulKind, 0, ulTotal);
    return 0;
  }
  DWORD st = dSwvClipSetupOutput(pContext, c);
  if (st) return st;
  DWORD cjIndex = rp[8];
  if (cjIndex != 2 && cjIndex != 4) return SWV_ERR_INVALID;
  const BYTE* pbList = reinterpret_cast<const BYTE*>(rp[10]);
  const BYTE* pbEdges = reinterpret_cast<const BYTE*>(rp[12]);
  if (!pbList || !pulCodes) return SWV_ERR_INVALID;
  bool bAux = (pContext->ulRunFlags & 0x0C) != 0;
  bool bWhole = bWholeVertex(pContext);
  DWORD cjPosOffset = bWhole ? ulPositionOffset(pContext) : 0;
  DWORD ulVertices = pContext->ulVertexCount;
  if (bAux && (!pContext->auxOutput.pbData || pContext->auxOutput.cjCapacity / 16 < ulVertices))
    ulVertices = pContext->auxOutput.pbData ? pContext->auxOutput.cjCapacity / 16 : 0;

  DWORD cjPrim = ulPer * cjIndex;
  DWORD ulRunFirst = 0, ulClipped = 0, p = 0;
  for (; p < ulTotal && ulClipped < ulToClip; ++p) {
    DWORD aulIdx[3], aulCode[3] = {0, 0, 0};
    bool bBad = false;
    for (DWORD k = 0; k < ulPer; ++k) {
      const BYTE* pbI = pbList + p * cjPrim + k * cjIndex;
      aulIdx[k] = cjIndex == 2 ? DWORD(*reinterpret_cast<const WORD*>(pbI)) : *reinterpret_cast<const DWORD*>(pbI);
      if (aulIdx[k] >= ulVertices) bBad = true;
      else aulCode[k] = pulCodes[aulIdx[k]];
    }
    DWORD ulOr = aulCode[0] | aulCode[1] | aulCode[2];
    if (!bBad && !(ulOr & SWV_CLIP_CLIP_MASK)) continue;
    // The pending range is flushed before the polygon to keep primitive order. With 16-bit
    // triangle indices, ten primitives and number 4 crossing, the calls are offset 0 with 4
    // primitives, the polygon, then offset 30 with 5.
    if (p > ulRunFirst && c->pfnRange) c->pfnRange(c->pvUser, ulKind, ulRunFirst * cjPrim, p - ulRunFirst);
    ulRunFirst = p + 1;
    ++ulClipped;
    // A primitive naming a vertex the run did not produce is dropped.
    if (bBad || ulPer == 1) continue;
    const BYTE* apbV[3];
    const float* apfP[3];
    // One byte per primitive, where bit k marks the edge starting at vertex k; without the array
    // all edges count as marked.
    DWORD ulEdges = pbEdges ? pbEdges[p] : 0x7;
    for (DWORD k = 0; k < ulPer; ++k) {
      apbV[k] = c->pbOutputBase + aulIdx[k] * c->cjOutputStride;
      if (bAux)
        apfP[k] = reinterpret_cast<const float*>(pContext->auxOutput.pbData + 16 * aulIdx[k]);
      else
        apfP[k] = reinterpret_cast<const float*>(apbV[k] + cjPosOffset);
      if (ulEdges & (1u << k)) aulCode[k] |= SWV_CLIP_EDGE_BIT;
    }
    vSwvClipPolygon(aulCode, pContext, c, apbV, apfP, ulPer);
  }
  if (ulRunFirst < ulTotal && c->pfnRange)
    c->pfnRange(c->pvUser, ulKind, ulRunFirst * cjPrim, ulTotal - ulRunFirst);
  return 0;
}

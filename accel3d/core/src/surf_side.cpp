// Side records of surfaces, in one list for the image: few surfaces carry one (command surfaces,
// bound and placed private surfaces, tagged video surfaces), so a walk is cheap.
#include "core/surf_side.h"

#include "eng/eng.h"

namespace {
constexpr ULONG kTag = MakePoolTag("DZYN");
SurfSideRecord* g_pSideList = nullptr;
}  // namespace

SurfSideRecord* pSurfSide(const SurfRecord* surface, BOOL bCreate) {
  if (!surface) return nullptr;
  for (SurfSideRecord* r = g_pSideList; r; r = r->pNext) {
    if (r->pSurface == surface) return r;
  }
  if (!bCreate) return nullptr;
  auto* r = static_cast<SurfSideRecord*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(SurfSideRecord), kTag));
  if (!r) return nullptr;
  r->pSurface = surface;
  r->pNext = g_pSideList;
  g_pSideList = r;
  return r;
}

void vSurfSideFree(const SurfRecord* surface) {
  for (SurfSideRecord** p = &g_pSideList; *p; p = &(*p)->pNext) {
    SurfSideRecord* r = *p;
    if (r->pSurface != surface) continue;
    *p = r->pNext;
    if (r->pulInfoBlock) EngFreeMem(r->pulInfoBlock);
    EngFreeMem(r);
    return;
  }
}

ULONG ulSurfSideCount() {
  ULONG n = 0;
  for (SurfSideRecord* r = g_pSideList; r; r = r->pNext) ++n;
  return n;
}

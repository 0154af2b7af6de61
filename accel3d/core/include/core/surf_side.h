// Per-surface words that the family-8 record (744 bytes, its last bytes taken by the scale factors)
// has no room for, kept in a side record found by the surface record's address.
#pragma once
#include "core/surf_record.h"

constexpr ULONG PRIV_INFO_WORDS = 18;        // the 72-byte surface information block

struct SurfSideRecord {
  SurfSideRecord* pNext;
  const SurfRecord* pSurface;
  // Private surface commands: the information block of a command surface (ulSurfFlags2 0x1000), the
  // allocation words a bound surface had before (0x2000), the selector and adapter it was placed or
  // bound by, and the Direct3D context that made it a command surface.
  ULONG* pulInfoBlock;
  struct {
    ULONG ulAdapterId;
    HANDLE hMem;
    ULONGLONG ullAllocGpuAddr;
    ULONGLONG ullSurfGpuAddr;
    ULONG ulAllocOffset;
    ULONG ulKind;
  } SavedAlloc;
  ULONG bSavedAlloc;
  ULONG ulSelector;
  ULONG ulAdapterId;
  PVOID pContext;
  // The video image's tag word (service 0xA4, query item 3).
  ULONG ulVideoTag;
  // The Direct3D front end's words. A user-memory mirror: kept only with `bKeepsMirror` (the fourth
  // flag word's 0x400, whose place in the multi-GPU flag word the repeat counter's mark holds) and a
  // mirror surface; `bMirrorCurrent` says the mirror still holds the surface's image.
  SurfRecord* pMirror;
  ULONG bKeepsMirror;
  ULONG bMirrorCurrent;
  // The alternate height and its flag: with the flag, clears and companions take that height.
  ULONG bAltHeight;
  ULONG ulAltHeight;
  // The fill values a known clear (driver flag 0x20) stands for.
  FLOAT fKnownClearDepth;
  ULONG ulKnownClearStencil;
};

// The side record of a surface: null when it has none and `bCreate` is FALSE or memory ran out.
// Side records are touched only under the device lock (one lock for every device of the image).
SurfSideRecord* pSurfSide(const SurfRecord* surface, BOOL bCreate);
// Drops the side record with its information block; called when the record goes back to its pool.
void vSurfSideFree(const SurfRecord* surface);
ULONG ulSurfSideCount();

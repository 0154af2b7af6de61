// Window tracking: a record per tracked window with its client and visible rectangles, kept up to
// date from the graphics engine's window objects; procedure 27 sets it up, the change callback
// and the pending-change processing keep it, and queue submissions clip to its visible list.
#pragma once
#include "cmmqs_window_rects.h"
#include "eng/eng_window.h"
#include "memqueue/cmmqs_procs.h"

struct CmmqsSurfaceManager;
struct CmmqsContext;

constexpr ULONG CMMQS_ENUM_RECTS = 50;
struct CmmqsEnumBuffer {
  ULONG count;
  CmmqsRect4 rects[CMMQS_ENUM_RECTS];
};
static_assert(sizeof(CmmqsEnumBuffer) == 804);

// State byte.
constexpr BYTE CMMQS_TW_SPRITE = 0x01;
constexpr BYTE CMMQS_TW_LIVE = 0x02;
constexpr BYTE CMMQS_TW_OFFSET_STALE = 0x04;
constexpr BYTE CMMQS_TW_CHANGED = 0x08;
constexpr BYTE CMMQS_TW_TRACKED_BEFORE = 0x10;
constexpr BYTE CMMQS_TW_REUSED = 0x20;
constexpr BYTE CMMQS_TW_OFFSET = 0x40;
constexpr BYTE CMMQS_TW_RECREATE = 0x80;
constexpr ULONG CMMQS_KIND_TRACKED_WINDOW = 0xA7;
// Client-region delta, surface-region delta, update-all, sprite notification, desktop coordinates.
constexpr ULONG CMMQS_WINDOW_OBJECT_FLAGS = 0x18B;

struct CmmqsTrackedWindow {
  CmmqsMemHandle memory;
  CmmqsDevice* device;
  CmmqsTrackedWindow* next;
  CmmqsTrackedWindow* previous;
  WNDOBJ* window;
  // The visible, client, alternative and enumeration lists.
  CmmqsRectBuffer visible, client, alternative, enumeration;
  BYTE clientChosen;  // of the visible and client lists, the one with fewer rectangles
  CmmqsRect4 clientRect;
  CmmqsRect4 visibleBounds;
  CmmqsEnumBuffer enumBuffer;
  ULONG key;
  BYTE state;
  BYTE handOver;
  ULONG displayIndex;
  CmmqsRect4 offset;
  LONG originX, originY;
  ULONG chunkCapacity;
  // The client rectangle the last repaint pass saw (the one kept from before a new set-up).
  CmmqsRect4 paintedRect;
};
using CmmqsTrackedWindowLinks = CmmqsListLinks<offsetof(CmmqsTrackedWindow, next)>;

inline bool bCmmqsWindowLive(const CmmqsTrackedWindow* w) {
  return w && (w->state & (CMMQS_TW_LIVE | CMMQS_TW_RECREATE));
}

// Procedure 27: 1 when the window is tracked afterwards.
BOOL CMMQS_PROC bCmmqsSetWindowConsumer(ULONG unused, CmmqsContext* context, HANDLE window);
// Procedure 50: the clipped screen copy of R from P; the number of rectangles copied.
ULONG CMMQS_PROC pCmmqsEnumClipRects(CmmqsContext* context, void* destination, void* source, CLIPOBJ* clip, ULONG unused,
                                      const RECTL* rect, const POINTL* point, ULONG firstHandle, ULONG lastHandle);
// The live record of the key, or null.
CmmqsTrackedWindow* pCmmqsFindTrackedWindow(CmmqsSurfaceManager* manager, ULONG key);
void vCmmqsStopTracking(CmmqsSurfaceManager* manager, CmmqsTrackedWindow* window);
void vCmmqsStopTrackingAll(CmmqsSurfaceManager* manager);
// The change callback handed to the engine with each window object.
void APIENTRY vCmmqsWindowChanged(WNDOBJ* window, ULONG flags);
// Visible lists of every tracked window of the manager: its client list less the other windows'.
void vCmmqsProcessWindowChanges(CmmqsSurfaceManager* manager);
// The per-window surfaces (those `pCmmqsMakeWindowSurface` made): all released (before a display
// surface stops being shown), or those the engine can no longer lock (true when any went).
void vCmmqsReleaseWindowSurfaces(CmmqsSurfaceManager* manager);
bool bCmmqsReleaseUnlockableWindowSurfaces(CmmqsSurfaceManager* manager);

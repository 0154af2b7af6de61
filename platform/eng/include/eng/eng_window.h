// The engine's window and clip objects as display drivers use them: a window object per tracked
// window with its client area and visible rectangles, change notifications through the driver's
// callback, and rectangle enumeration of window and clip objects. Tests set the windows' regions
// and fire the notifications (eng_test.h).
#pragma once
#include "eng/eng.h"

extern "C" {

struct CLIPOBJ {
  ULONG iUniq;
  RECTL rclBounds;
  BYTE iDComplexity;
  BYTE iFComplexity;
  BYTE iMode;
  BYTE fjOptions;
};
struct WNDOBJ {
  CLIPOBJ coClient;
  PVOID pvConsumer;
  RECTL rclClient;
  PVOID psoOwner;
};
using WNDOBJCHANGEPROC = void(APIENTRY*)(WNDOBJ* pwo, ULONG fl);

// Change flags of the callback.
constexpr ULONG WOC_RGN_CLIENT_DELTA = 0x1;
constexpr ULONG WOC_RGN_CLIENT = 0x2;
constexpr ULONG WOC_CHANGED = 0x10;
constexpr ULONG WOC_DELETE = 0x20;
constexpr ULONG WOC_SPRITE_OVERLAP = 0x80;
constexpr ULONG WOC_SPRITE_NO_OVERLAP = 0x100;

// Enumeration.
constexpr ULONG CT_RECTANGLES = 0;
constexpr ULONG CD_RIGHTDOWN = 0;
constexpr ULONG CD_LEFTDOWN = 1;
constexpr ULONG CD_RIGHTUP = 2;
constexpr ULONG CD_LEFTUP = 3;
constexpr ULONG CD_ANY = 4;
struct ENUMRECTS {
  ULONG c;
  RECTL arcl[1];
};

// A window object for the window on the surface; null without memory, (WNDOBJ*)-1 when the window
// no longer exists.
WNDOBJ* APIENTRY EngCreateWnd(PVOID pso, HANDLE hwnd, WNDOBJCHANGEPROC pfn, ULONG fl, int iPixelFormat);
void APIENTRY EngDeleteWnd(WNDOBJ* pwo);
void APIENTRY WNDOBJ_vSetConsumer(WNDOBJ* pwo, PVOID pvConsumer);
ULONG APIENTRY WNDOBJ_cEnumStart(WNDOBJ* pwo, ULONG iType, ULONG iDirection, ULONG cLimit);
// Fills up to (cj - 4) / 16 rectangles; TRUE while more remain.
BOOL APIENTRY WNDOBJ_bEnum(WNDOBJ* pwo, ULONG cj, ULONG* pul);
// Sprites over the window: taken down before the driver draws under them, redrawn after.
constexpr ULONG ECS_TEARDOWN = 0x1;
constexpr ULONG ECS_REDRAW = 0x2;
BOOL APIENTRY EngControlSprites(WNDOBJ* pwo, ULONG fl);

ULONG APIENTRY CLIPOBJ_cEnumStart(CLIPOBJ* pco, BOOL bAll, ULONG iType, ULONG iDirection, ULONG cLimit);
BOOL APIENTRY CLIPOBJ_bEnum(CLIPOBJ* pco, ULONG cj, ULONG* pul);

// ---- test controls ----
// The window's client rectangle and the visible rectangles of its client region.
void EngTestSetWindow(HANDLE hwnd, const RECTL* client, const RECTL* rects, ULONG count);
// EngCreateWnd answers -1 for the window (gone) until it is set again.
void EngTestRemoveWindow(HANDLE hwnd);
// Calls the change callback of every live window object of the window; the number called. With
// WOC_DELETE the objects are freed after their callbacks, as the engine does.
ULONG EngTestFireWindowChange(HANDLE hwnd, ULONG flags);
size_t EngTestLiveWindowObjects();
// Called by EngDeleteWnd before it frees a live object (null: none); the engine may call change
// callbacks on other threads meanwhile.
void EngTestOnDeleteWnd(void (*hook)(void* context), void* context);
// EngCreateWnd fails (null) while set.
void EngTestFailWindowObjects(BOOL fail);
// A clip object over the rectangles, its enumeration order recorded.
CLIPOBJ* EngTestCreateClip(const RECTL* rects, ULONG count);
void EngTestDeleteClip(CLIPOBJ* pco);
ULONG EngTestClipDirection(const CLIPOBJ* pco);  // as the last CLIPOBJ_cEnumStart asked
// The EngControlSprites calls since the last clear, as their flags in order.
size_t EngTestSpriteCallCount();
ULONG EngTestSpriteCall(size_t index);  // 0 past the last call
void EngTestClearSpriteCalls();
}
